// The channel-width manager: width mode from the current channel, the 2 s
// extension-channel sampling, the three-state machine run in OS work items,
// the MAC and PHY width switches and the 16 width methods of the radio.
#include "umac/adapter/kel_cwm.h"

#include "kdl/os/win_nwf/mp_services.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/rates/ieee80211_rates.h"

// Periodic samples of the extension channel become events, and a state table turns each event into
// a next state and an optional width switch. Control runs from cwm_timer through cwm_queueevent
// into a work item, where cwm_statetransition looks up the table and calls the action. What the
// parts share lives in the context at kr->cwm, which kel_cwm_attach must create first. cwm_init
// then derives mode and width from the current channel, and cwm_start arms the timer if the mode
// is dynamic and 40 MHz is allowed. Scan, radio and vap hooks stop the machine, recompute the
// width or start it again through the same few functions.
#define CWM_PRINT(kr, ...) IEEE80211_IC_DPRINTF(&(kr)->radio, IEEE80211_MSG_DEBUG, __VA_ARGS__)

// Both name arrays are indexed directly by cwm_state and cwm_event, so their order must follow the
// enums in the header.
static const char* const cwm_state_names[CWM_STATE_MAX] = {"EXT CLEAR", "EXT BUSY", "EXT UNAVAIL"};
static const char* const cwm_event_names[CWM_EVENT_MAX] = {"TXTIMEOUT",   "EXTCHCLEAR", "EXTCHBUSY", "EXTCHSTOP",
                                                           "EXTCHRESUME", "DESTCW20",   "DESTCW40"};

// The node is set for the peer events from kel_cwm_chwidth_change and null for timer events and
// direct calls; cwm_action_requeue is the action that reads it.
typedef void (*cwm_action_fn)(cwm_context* cwm, ieee80211_node* arg);

static void cwm_action_invalid(cwm_context* cwm, ieee80211_node* arg);
static void cwm_action_mac40to20(cwm_context* cwm, ieee80211_node* arg);
static void cwm_action_mac20to40(cwm_context* cwm, ieee80211_node* arg);
static void cwm_action_phy40to20(cwm_context* cwm, ieee80211_node* arg);
static void cwm_action_phy20to40(cwm_context* cwm, ieee80211_node* arg);
static void cwm_action_requeue(cwm_context* cwm, ieee80211_node* arg);

// One cell of the table, found by position as [state][event]. Adding a state or an event means
// adding a row or column in enum order.
struct cwm_transition {
    uint32_t next_state;
    cwm_action_fn action;   // null: no action
};

/* The transition table (a design choice within what the timer posts): the
   MAC drops to 20 MHz when the extension channel turns busy and returns when
   it clears; a channel busy for 10 s moves the PHY to 20 MHz, and 10 s later
   it is tried at 40 MHz again with the MAC still at 20. A peer's width change
   re-runs its rate set-up; one back at 40 MHz also retries the PHY. Timeouts
   change nothing. */
static const cwm_transition cwm_transitions[CWM_STATE_MAX][CWM_EVENT_MAX] = {
    /* EXT CLEAR */
    {
        {CWM_STATE_EXT_CLEAR, nullptr},                     // TXTIMEOUT
        {CWM_STATE_EXT_CLEAR, nullptr},                     // EXTCHCLEAR
        {CWM_STATE_EXT_BUSY, cwm_action_mac40to20},         // EXTCHBUSY
        {CWM_STATE_EXT_UNAVAILABLE, cwm_action_phy40to20},  // EXTCHSTOP
        {CWM_STATE_EXT_CLEAR, cwm_action_invalid},          // EXTCHRESUME
        {CWM_STATE_EXT_CLEAR, cwm_action_requeue},          // DESTCW20
        {CWM_STATE_EXT_CLEAR, cwm_action_requeue},          // DESTCW40
    },
    /* EXT BUSY */
    {
        {CWM_STATE_EXT_BUSY, nullptr},
        {CWM_STATE_EXT_CLEAR, cwm_action_mac20to40},
        {CWM_STATE_EXT_BUSY, nullptr},
        {CWM_STATE_EXT_UNAVAILABLE, cwm_action_phy40to20},
        {CWM_STATE_EXT_BUSY, cwm_action_invalid},
        {CWM_STATE_EXT_BUSY, cwm_action_requeue},
        {CWM_STATE_EXT_BUSY, cwm_action_requeue},
    },
    /* EXT UNAVAIL */
    {
        {CWM_STATE_EXT_UNAVAILABLE, nullptr},
        {CWM_STATE_EXT_UNAVAILABLE, nullptr},
        {CWM_STATE_EXT_UNAVAILABLE, nullptr},
        {CWM_STATE_EXT_UNAVAILABLE, nullptr},
        {CWM_STATE_EXT_BUSY, cwm_action_phy20to40},
        {CWM_STATE_EXT_UNAVAILABLE, cwm_action_requeue},
        {CWM_STATE_EXT_BUSY, cwm_action_phy20to40},
    },
};

// Callers compare the result with 0 to recognise a station, and with <= 1 in hook_applies to leave
// out the other operating modes.
uint32_t kel_cwm_opmode_index(uint32_t opmode)
{
    if (opmode == IEEE80211_M_HOSTAP)
        return 1;
    if (opmode == IEEE80211_M_STA)
        return 0;
    return 2;
}

static cwm_context* cwm_of(ieee80211_radio* ic) { return KEL_RADIO(ic)->cwm; }

/* ---- hardware state, HT40 test ---------------------------------------------- */

static void cwm_update_mac_flags(cwm_context* cwm)
{
    // The lock is taken here, so callers must not hold it; cwm_init releases it before calling.
    kdl_os_spin_lock(&cwm->ac_lock);
    cwm->ac_hwstate.ht_macmode = cwm->cw_width == 1;
    cwm->ac_hwstate.ht_extprotspacing = cwm->cw_extprotspacing != 0;
    os_spin_unlock(&cwm->ac_lock);
}

// The result follows the channel's current flags. After cwm_action_phy40to20 has replaced the HT40
// flags with HT20 this returns 0, although the channel itself has not changed.
uint32_t kel_cwm_ht40allowed(kel_net80211_radio* kr)
{
    ieee80211_chan* c = kr->radio.ic_curchan;
    if (!c || c == IEEE80211_CHAN_ANYC)
        return 0;
    CWM_PRINT(kr, "%s: IC channel: chfreq %d, chflags 0x%X\n", __func__, c->ic_freq, c->ic_flags);
    // The radio's capability, the channel and the peer's permission must all agree. kr->cwm is
    // read without a test, so the context must exist; kel_cwm_is_mac40 tests it beforehand.
    return (kr->radio.ic_htcap & 0x2) && (c->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) &&
           kr->cwm->cw_ht40_permitted == 1;
}

uint32_t kel_cwm_is_mac40(kel_net80211_radio* kr)
{
    return kr->cwm && kel_cwm_ht40allowed(kr) && kr->cwm->ac_hwstate.ht_macmode == 1;
}

/* ---- life cycle -------------------------------------------------------------- */

void cwm_init(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    ieee80211_chan* c = kr->radio.ic_curchan;
    // Without a usable channel the mode stays AUTO, which matches neither HT40 test below and so
    // ends in plain 20 MHz.
    int mode = (c && c != IEEE80211_CHAN_ANYC) ? ieee80211_chan_phymode(c) : IEEE80211_MODE_AUTO;
    bool above = mode == IEEE80211_MODE_11NA_HT40PLUS || mode == IEEE80211_MODE_11NG_HT40PLUS;
    bool below = mode == IEEE80211_MODE_11NA_HT40MINUS || mode == IEEE80211_MODE_11NG_HT40MINUS;

    kdl_os_spin_lock(&cwm->ac_lock);
    if (above || below) {
        // On an HT40PLUS channel with cw_enable set this gives CWM_MODE2040, offset 1 and width 1.
        // With cw_enable 0 the mode is CWM_MODE40 instead, and cwm_start then refuses to run the
        // machine.
        cwm->cw_mode = cwm->cw_enable ? CWM_MODE2040 : CWM_MODE40;
        cwm->cw_extoffset = above ? 1 : -1;
        cwm->cw_width = 1;
    } else {
        cwm->cw_mode = CWM_MODE20;
        cwm->cw_extoffset = 0;
        cwm->cw_width = 0;
    }
    os_spin_unlock(&cwm->ac_lock);
    cwm_update_mac_flags(cwm);
    CWM_PRINT(kr, "%s: cw_mode %d\n", __func__, cwm->cw_mode);
    CWM_PRINT(kr, "%s: cw_extoffset %d\n", __func__, cwm->cw_extoffset);
    CWM_PRINT(kr, "%s: cw_extprotmode %d\n", __func__, cwm->cw_extprotmode);
    CWM_PRINT(kr, "%s: cw_extprotspacing %d\n", __func__, cwm->cw_extprotspacing);
    CWM_PRINT(kr, "%s: cw_enable %d\n", __func__, cwm->cw_enable);
}

// Expects cwm_init to have chosen the mode. A second call while running returns at once, so
// several vaps on one radio can each call it.
void cwm_start(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    if (cwm->ac_running)
        return;
    if (cwm->cw_mode != CWM_MODE2040) {
        CWM_PRINT(kr, "%s: CWM is not in dynamic 2040mode \n", __func__);
        return;
    }
    if (!kel_cwm_ht40allowed(kr)) {
        CWM_PRINT(kr, "%s: CWM state machine disabled because of BSS/regulatory restrictions\n", __func__);
        return;
    }
    kdl_os_spin_lock(&cwm->ac_lock);
    // Must be set before the timer starts, because cwm_timer returns 1 and ends the sampling when
    // it finds ac_running clear.
    cwm->ac_running = 1;
    // The first state has to match the present MAC width. At 20 MHz the machine begins in EXT
    // BUSY, so the first clear sample raises the MAC to 40; beginning in EXT CLEAR would leave it
    // at 20 until a busy spell had come and gone.
    cwm->ac_state = cwm->cw_width == 1 ? CWM_STATE_EXT_CLEAR : CWM_STATE_EXT_BUSY;
    os_spin_unlock(&cwm->ac_lock);
    CWM_PRINT(kr, "%s: state %s\n", __func__, cwm_state_names[cwm->ac_state]);
    kel_internal_timer_set_period(&cwm->ac_timer, CWM_TIMER_PERIOD_MS);
    kel_internal_timer_start(&cwm->ac_timer);
}

void cwm_stop(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    if (!cwm->ac_running)
        return;
    // Cleared ahead of the cancel, so a timer callback that still gets in sees it and returns
    // without posting an event.
    cwm->ac_running = 0;
    kel_internal_timer_cancel(&cwm->ac_timer);
}

// Re-evaluates the width for the two 40 MHz modes and updates the context alone: it makes no
// device call and does not start the timer. Since it works on the whole radio, running it once per
// vap gives the same result each time.
void cwm_join(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    if (cwm->cw_mode != CWM_MODE2040 && cwm->cw_mode != CWM_MODE40)
        return;
    if (kel_cwm_ht40allowed(kr)) {
        cwm->cw_width = 1;
    } else {
        CWM_PRINT(kr, "%s: BSS/Regulatory does not allow 40MHz.\n", __func__);
        cwm->cw_width = 0;
        cwm->cw_extoffset = 0;
    }
    cwm_update_mac_flags(cwm);
}

/* ---- events ------------------------------------------------------------------ */

struct cwm_queued_event {
    uint32_t event;
    ieee80211_node* arg;   // one reference, dropped after the transition
    cwm_context* cwm;
};

static void cwm_queued_event_handler(void* arg)
{
    auto* rec = static_cast<cwm_queued_event*>(arg);
    cwm_context* cwm = rec->cwm;
    // The transition comes before the unref because the action may still use the node, as
    // cwm_action_requeue does for the rate set-up.
    cwm_statetransition(cwm, rec->event, rec->arg);
    if (rec->arg)
        ieee80211_node_unref(rec->arg);
    OS_FREE(ieee80211_ic_mem(&cwm->kr->radio), rec);
}

// Packs the event into a heap record for a work item; once queued, the record and its node
// reference belong to cwm_queued_event_handler. The event must be below CWM_EVENT_MAX, as it
// indexes the name array here.
static void cwm_queueevent(cwm_context* cwm, uint32_t event, ieee80211_node* arg)
{
    kel_net80211_radio* kr = cwm->kr;
    auto* rec = (cwm_queued_event*)OS_MALLOC(ieee80211_ic_mem(&kr->radio), sizeof(cwm_queued_event), nullptr);
    // The event is dropped when memory is short. For a timer event the next tick posts it again if
    // the condition still holds.
    if (!rec)
        return;
    rec->event = event;
    rec->arg = ieee80211_node_addref(arg);   // the work item may run after the caller let go
    rec->cwm = cwm;
    CWM_PRINT(kr, "%s: %s\n", __func__, cwm_event_names[event]);
    // A nonzero result means the handler will not run, so the reference and the record are
    // released here instead.
    if (OsCwmNotify(cwm->osdev, cwm_queued_event_handler, rec) != 0) {
        if (rec->arg)
            ieee80211_node_unref(rec->arg);
        OS_FREE(ieee80211_ic_mem(&kr->radio), rec);
        CWM_PRINT(kr, "queue %s: %s failed\n", __func__, cwm_event_names[event]);
    }
}

void cwm_statetransition(cwm_context* cwm, uint32_t event, ieee80211_node* arg)
{
    kel_net80211_radio* kr = cwm->kr;
    if (!cwm->ac_running)
        kel_assert_noop("%s: event received but cwm fsm not running\n", __func__);
    if (event >= CWM_EVENT_MAX) {
        kel_assert_noop("%s: invalid event %d\n", __func__, event);
        return;
    }
    // A state outside the table is treated as EXT CLEAR, which keeps the lookup within bounds.
    uint32_t state = cwm->ac_state < CWM_STATE_MAX ? cwm->ac_state : CWM_STATE_EXT_CLEAR;
    // A copy, so that the access-point exception below can replace it without touching the shared
    // constant table.
    cwm_transition entry = cwm_transitions[state][event];
    // An access point stays in EXT UNAVAIL when a peer returns to 40 MHz, where the table would
    // retry the PHY. It leaves that state through the timer's EXTCHRESUME.
    if (kr->radio.ic_opmode == IEEE80211_M_HOSTAP && state == CWM_STATE_EXT_UNAVAILABLE &&
        event == CWM_EVENT_DESTCW40)
        entry = {CWM_STATE_EXT_UNAVAILABLE, nullptr};
    CWM_PRINT(kr, "%s: Event %s. State %s => %s\n", __func__, cwm_event_names[event], cwm_state_names[state],
              cwm_state_names[entry.next_state]);
    // Stored before the action runs, so a timer tick during a slow channel switch already sees the
    // new state.
    cwm->ac_state = entry.next_state;
    if (entry.action)
        entry.action(cwm, arg);
    else
        CWM_PRINT(kr, "%s: no associated action\n", __func__);
}

/* ---- the timer ----------------------------------------------------------------- */

/* 1 busy, 0 clear, -1 unknown (the chip sleeps, or no such operation). */
static int cwm_extch_busy(cwm_context* cwm)
{
    kel_net80211_radio* kr = cwm->kr;
    // The -1 is the fallback result, which lets a missing operation take the same path as a
    // negative reading.
    int32_t pct = KEL_DEV_CALL(kr, get_ext_busy, -1);
    if (pct < 0)
        return -1;
    cwm->ac_extbusy = (uint32_t)pct;
    return cwm->cw_extbusythreshold < (uint32_t)pct ? 1 : 0;
}

// Takes one sample, works out how long the state has lasted and posts at most one event. The state
// itself changes later in the work item, so a tick may post the same event twice; the table
// absorbs this, since a repeated EXTCHBUSY in EXT BUSY, for example, has no action.
int cwm_timer(cwm_context* cwm)
{
    if (!cwm->ac_running || cwm->cw_mode != CWM_MODE2040 || cwm->cw_ht40_permitted == 0)
        return 1;
    int busy = 0;
    // In EXT UNAVAIL the decision rests on elapsed time alone, so the channel is not sampled and
    // busy stays 0.
    if (cwm->ac_state != CWM_STATE_EXT_UNAVAILABLE) {
        busy = cwm_extch_busy(cwm);
        // An unknown reading keeps the timer going but leaves the hold time as it was, so these
        // ticks do not count towards the limit.
        if (busy < 0)
            return 0;
    }
    bool held;
    // The first tick that sees a new state sets the time to 0 and each later one adds 2000. The
    // fifth of those reaches 10000, which exceeds CWM_HOLD_MS (9999), so held becomes true 10 s
    // after the state was first seen.
    if (cwm->ac_state == cwm->ac_timer_prevstate) {
        cwm->ac_timer_statetime += CWM_TIMER_PERIOD_MS;
        held = cwm->ac_timer_statetime > CWM_HOLD_MS;
    } else {
        cwm->ac_timer_statetime = 0;
        cwm->ac_timer_prevstate = cwm->ac_state;
        held = false;
    }
    // CWM_EVENT_MAX stands for "nothing to post".
    uint32_t event = CWM_EVENT_MAX;
    switch (cwm->ac_state) {
    case CWM_STATE_EXT_CLEAR:
        if (busy)
            event = CWM_EVENT_EXTCHBUSY;
        break;
    case CWM_STATE_EXT_BUSY:
        if (!busy)
            event = CWM_EVENT_EXTCHCLEAR;
        else if (held)
            event = CWM_EVENT_EXTCHSTOP;
        break;
    case CWM_STATE_EXT_UNAVAILABLE:
        if (held)
            event = CWM_EVENT_EXTCHRESUME;
        break;
    default:
        CWM_PRINT(cwm->kr, "%s: invalid state, %d\n", __func__, cwm->ac_state);
        break;
    }
    if (event != CWM_EVENT_MAX)
        cwm_queueevent(cwm, event, nullptr);
    return 0;
}

static int cwm_timer_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    return cwm_timer(static_cast<cwm_context*>(arg));
}

/* ---- actions -------------------------------------------------------------------- */

static void notify_chwidth_vap(void* arg, ieee80211_vap* vap, int)
{
    (void)arg;
    ieee80211_action_args args{};
    args.category = IEEE80211_ACTION_CAT_HT;
    args.action = IEEE80211_ACTION_HT_TXCHWIDTH;
    // An access point announces the change once to the broadcast address through a temporary node,
    // which is released after the send. Other modes tell their iv_bss node, if they have one.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_node* ni = ieee80211_node_alloc_temp(vap, vap->iv_ic->ic_broadcast);
        if (ni) {
            ieee80211_send_action(ni, &args, nullptr);
            ieee80211_node_unref(ni);
        }
    } else if (vap->iv_bss) {
        ieee80211_send_action(vap->iv_bss, &args, nullptr);
    }
}

static void kel_cwm_notify_chwidth_all(kel_net80211_radio* kr)
{
    wlan_for_each_vap(&kr->radio, notify_chwidth_vap, nullptr);
}

static void select_mode_tables_vap(void* arg, ieee80211_vap* vap, int)
{
    auto* kr = static_cast<kel_net80211_radio*>(arg);
    KEL_DEV_CALL_VOID(kr, rate_select_mode_tables, kel_if_id_of(vap), 1);
}

// Common path for both MAC switches; width is 0 or 1 and doubles as the macmode value. The context
// is updated first, so whatever asks for the width during the later calls gets the new one. The
// rate tables are reselected before the peers are told.
static void cwm_set_mac_width(cwm_context* cwm, uint32_t width)
{
    kel_net80211_radio* kr = cwm->kr;
    cwm->cw_width = width;
    cwm->ac_hwstate.ht_macmode = width;
    KEL_DEV_CALL_VOID(kr, set_macmode, width);
    wlan_for_each_vap(&kr->radio, select_mode_tables_vap, kr);
    kel_cwm_notify_chwidth_all(kr);
}

static void cwm_action_invalid(cwm_context* cwm, ieee80211_node*) { CWM_PRINT(cwm->kr, "%s\n", __func__); }
static void cwm_action_mac40to20(cwm_context* cwm, ieee80211_node*) { cwm_set_mac_width(cwm, 0); }
static void cwm_action_mac20to40(cwm_context* cwm, ieee80211_node*) { cwm_set_mac_width(cwm, 1); }

static void cwm_action_phy40to20(cwm_context* cwm, ieee80211_node*)
{
    kel_net80211_radio* kr = cwm->kr;
    ieee80211_chan* c = kr->radio.ic_curchan;
    if (!c || c == IEEE80211_CHAN_ANYC)
        return;
    // This edits the channel entry that ic_curchan points to, so the change outlasts this call and
    // kel_cwm_ht40allowed returns 0 until the HT40 flag is put back.
    c->ic_flags = (c->ic_flags & ~(uint32_t)(IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) |
                  IEEE80211_CHAN_HT20;
    kel_net80211_set_current_channel(kr, c);
    kel_cwm_notify_chwidth_all(kr);
}

static void cwm_action_phy20to40(cwm_context* cwm, ieee80211_node*)
{
    kel_net80211_radio* kr = cwm->kr;
    ieee80211_chan* c = kr->radio.ic_curchan;
    if (!c || c == IEEE80211_CHAN_ANYC)
        return;
    // The side of the extension channel comes from extchan_flags, which must hold the saved HT40
    // flag by now, as the channel's own copy was cleared on the way down. The MAC width is left
    // alone; from EXT BUSY a clear sample raises it.
    c->ic_flags = (c->ic_flags & ~(uint32_t)IEEE80211_CHAN_HT20) |
                  (kr->extchan_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS));
    kel_cwm_notify_chwidth_all(kr);
    kel_net80211_set_current_channel(kr, c);
}

// Despite its name this queues nothing: it repeats the peer's rate set-up once the transition has
// been made.
static void cwm_action_requeue(cwm_context* cwm, ieee80211_node* arg)
{
    if (arg)
        kel_cwm_node_rate_setup(cwm->kr, arg);
}

// Builds the flag word for rate control from the node's capabilities, the radio's present width
// and the key in use. For a 40 MHz HT node with ni_htcap 0x140 on a wide radio, the steps give
// 0x2, 0x4, 0x8 and 0x40, together 0x4E, plus whatever kel_net80211_node_ht_flags adds.
void kel_cwm_node_rate_setup(kel_net80211_radio* kr, ieee80211_node* ni)
{
    cwm_context* cwm = kr->cwm;
    uint32_t flags = 0;
    bool wide = cwm->cw_width == 1;

    // Both ends must be at 40 MHz; one narrow side is enough to leave the flag out.
    if (ni->ni_chwidth == 1 && wide)
        flags |= 0x2;
    // The capability bit consulted depends on the radio's width, so the same node can gain or lose
    // this flag when the width changes.
    if ((wide && (ni->ni_htcap & 0x40)) || (!wide && (ni->ni_htcap & 0x20)))
        flags |= 0x4;
    if (ni->ni_flags & IEEE80211_NODE_HT)
        flags |= 0x8 | kel_net80211_node_ht_flags(kr, ni, ni->ni_vap);

    // The node's own key decides if it has a real cipher. Otherwise the vap's default transmit key
    // is used, and an index outside the key array yields null, meaning no key.
    const ieee80211_crypto_key* key = &ni->ni_ucastkey;
    if (!key->wk_cipher || key->wk_cipher->ic_cipher == IEEE80211_CIPHER_NONE) {
        ieee80211_vap* vap = ni->ni_vap;
        key = (vap && vap->iv_def_txkey < IEEE80211_NWEP_KEYS) ? &vap->iv_nw_keys[vap->iv_def_txkey] : nullptr;
    }
    if (key && key->wk_cipher &&
        (key->wk_cipher->ic_cipher == IEEE80211_CIPHER_WEP || key->wk_cipher->ic_cipher == IEEE80211_CIPHER_TKIP)) {
        flags |= 0x100;
        // Set on the node itself and not cleared again in this function, so the mark outlives this
        // call.
        if (!ieee80211_node_ht40_capable(ni))
            ni->ni_flags |= IEEE80211_NODE_NOHT;
    }
    // Moves bits 8 and 9 of ni_htcap to bits 6 and 7: 0x100 becomes 0x40 and 0x300 becomes 0xC0.
    flags |= ((ni->ni_htcap >> 8) & 0x3) << 6;
    if (ni->ni_flags & 0x40)
        flags |= 0x400;
    KEL_DEV_CALL(kr, rate_node_assoc_setup, 0u, kel_an_of(ni), 1, flags, &ni->ni_rates, &ni->ni_htrates);
}

/* ---- direct switches and hooks ------------------------------------------------------- */

void cwm_switch_to20(kel_net80211_radio* kr)
{
    CWM_PRINT(kr, "%s: Switching MAC from 20/40 to 20\n", __func__);
    // The machine is stopped first, as a clear sample could otherwise bring the MAC straight back
    // to 40 MHz.
    cwm_stop(kr);
    cwm_action_mac40to20(kr->cwm, nullptr);
}

void cwm_switch_to40(kel_net80211_radio* kr)
{
    CWM_PRINT(kr, "%s: Switching MAC from 20 to 20/40\n", __func__);
    // The width goes up before cwm_start because that function derives its first state from
    // cw_width; in the opposite order the machine would begin in EXT BUSY.
    cwm_action_mac20to40(kr->cwm, nullptr);
    cwm_start(kr);
}

void kel_cwm_extchan_busy(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    ieee80211_chan* c = kr->radio.ic_curchan;
    // The HT40 flag has to be saved before cwm_action_phy40to20 removes it from the channel;
    // cwm_action_phy20to40 reads it back from here.
    if (c && c != IEEE80211_CHAN_ANYC)
        kr->extchan_flags = c->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS);
    if (cwm->cw_width == 1) {
        cwm->cw_width = 0;
        // Leaving CWM_MODE2040 also ends the sampling, since cwm_timer returns 1 in any other
        // mode.
        cwm->cw_mode = CWM_MODE20;
        cwm_action_phy40to20(cwm, nullptr);
        cwm_action_mac40to20(cwm, nullptr);
    }
}

void kel_cwm_extchan_clear(kel_net80211_radio* kr)
{
    cwm_context* cwm = kr->cwm;
    // Acts only from 20 MHz, so a repeated call does nothing. The PHY is widened before the MAC.
    if (cwm->cw_width == 0) {
        cwm->cw_width = 1;
        cwm->cw_mode = CWM_MODE2040;
        cwm_action_phy20to40(cwm, nullptr);
        cwm_action_mac20to40(cwm, nullptr);
    }
}

void kel_cwm_chwidth_change(ieee80211_node* ni)
{
    kel_net80211_radio* kr = KEL_RADIO(ni->ni_ic);
    cwm_context* cwm = kr->cwm;
    uint32_t width = ni->ni_chwidth == 1;
    uint32_t index = ni->ni_vap ? kel_cwm_opmode_index(ni->ni_vap->iv_opmode) : 2;

    CWM_PRINT(kr, "%s: chwidth = %d\n", __func__, width);
    cwm->cw_width = width;
    // For a station the peer's width also decides whether 40 MHz is permitted. At 0,
    // kel_cwm_ht40allowed returns 0 and the next timer tick ends the sampling.
    if (index == 0)
        cwm->cw_ht40_permitted = (uint8_t)width;
    // The event lets the state machine react, for instance by retrying the PHY from EXT UNAVAIL.
    // The direct call below sets the rates at once, and also when the machine is stopped.
    if (cwm->ac_running)
        cwm_queueevent(cwm, width ? CWM_EVENT_DESTCW40 : CWM_EVENT_DESTCW20, ni);
    kel_cwm_node_rate_setup(kr, ni);
}

// True for access points and stations; vaps in other modes neither stop nor start the machine
// through the hooks.
static bool hook_applies(ieee80211_vap* vap) { return kel_cwm_opmode_index(vap->iv_opmode) <= 1; }

void kel_cwm_vap_notify(ieee80211_vap* vap)
{
    if (!hook_applies(vap))
        return;
    kel_net80211_radio* kr = KEL_RADIO(vap->iv_ic);
    // Stopping first keeps the timer from sampling while cwm_init rewrites mode and width. The
    // machine then stays stopped until a later cwm_start, such as the one in
    // kel_cwm_vap_post_set_channel.
    cwm_stop(kr);
    cwm_init(kr);
}

void kel_cwm_vap_join(ieee80211_vap* vap) { cwm_join(KEL_RADIO(vap->iv_ic)); }

void kel_cwm_vap_post_set_channel(ieee80211_vap* vap)
{
    if (hook_applies(vap))
        cwm_start(KEL_RADIO(vap->iv_ic));
}

static void scan_start_vap(void* arg, ieee80211_vap* vap, int)
{
    auto* kr = static_cast<kel_net80211_radio*>(arg);
    if (!hook_applies(vap))
        return;
    // Makes kel_cwm_is_mac40 report 0 during the scan. cwm_join recomputes the flag at the end of
    // the scan for the 40 MHz modes.
    kr->cwm->ac_hwstate.ht_macmode = 0;
    cwm_stop(kr);
}

static void join_vap(void* arg, ieee80211_vap*, int) { cwm_join(static_cast<kel_net80211_radio*>(arg)); }
static void post_set_channel_vap(void*, ieee80211_vap* vap, int) { kel_cwm_vap_post_set_channel(vap); }

void kel_cwm_scan_start(kel_net80211_radio* kr) { wlan_for_each_vap(&kr->radio, scan_start_vap, kr); }
void kel_cwm_scan_end(kel_net80211_radio* kr) { wlan_for_each_vap(&kr->radio, join_vap, kr); }

void kel_cwm_radio_disable(kel_net80211_radio* kr)
{
    CWM_PRINT(kr, "%s\n", __func__);
    cwm_stop(kr);
}

void kel_cwm_radio_enable(kel_net80211_radio* kr)
{
    // All joins finish before the first start, because cwm_start reads the width that cwm_join
    // settles.
    wlan_for_each_vap(&kr->radio, join_vap, kr);
    wlan_for_each_vap(&kr->radio, post_set_channel_vap, nullptr);
}

/* ---- the 16 width methods ------------------------------------------------------------- */

static uint32_t fold3(uint32_t v) { return v <= 2 ? v : 3; }

static void ic_cwm_switch_to40(ieee80211_radio* ic)
{
    ieee80211_chan* c = ic->ic_curchan;
    // A channel marked HT20 cannot carry 40 MHz. The same test refuses the switch while
    // cwm_action_phy40to20 has the PHY narrowed.
    if (c && c != IEEE80211_CHAN_ANYC && (c->ic_flags & IEEE80211_CHAN_HT20))
        return;
    cwm_switch_to40(KEL_RADIO(ic));
}
static void ic_cwm_switch_to20(ieee80211_radio* ic) { cwm_switch_to20(KEL_RADIO(ic)); }
static int ic_cwm_get_extprotmode(ieee80211_radio* ic) { return (int)fold3(cwm_of(ic)->cw_extprotmode); }
static int ic_cwm_get_extprotspacing(ieee80211_radio* ic)
{
    uint32_t v = cwm_of(ic)->cw_extprotspacing;
    return v <= 1 ? (int)v : 2;
}
static int ic_cwm_get_mode(ieee80211_radio* ic) { return (int)fold3(cwm_of(ic)->cw_mode); }
// Accepts a missing context and reports 20 MHz, whereas the other getters need kr->cwm to be set.
static int kel_cwm_get_cwwidth(ieee80211_radio* ic) { return cwm_of(ic) && cwm_of(ic)->cw_width ? 1 : 0; }
static int ic_cwm_get_enable(ieee80211_radio* ic) { return (int)cwm_of(ic)->cw_enable; }
static int ic_cwm_get_extbusythreshold(ieee80211_radio* ic) { return (int)cwm_of(ic)->cw_extbusythreshold; }
static int ic_cwm_get_extoffset(ieee80211_radio* ic) { return cwm_of(ic)->cw_extoffset; }

// Like the setters after it, this only stores the value and logs it as passed in. Negative input
// turns into a large unsigned number, so -1 is stored as 3.
static void ic_cwm_set_extprotmode(ieee80211_radio* ic, int value)
{
    cwm_of(ic)->cw_extprotmode = fold3((uint32_t)value);
    CWM_PRINT(KEL_RADIO(ic), "cwextprotmode = %d", value);
}
static void ic_cwm_set_extprotspacing(ieee80211_radio* ic, int value)
{
    // The hardware-state copy follows at the next cwm_update_mac_flags, that is, from cwm_init or
    // cwm_join.
    cwm_of(ic)->cw_extprotspacing = (uint32_t)value <= 1 ? (uint32_t)value : 2;
    CWM_PRINT(KEL_RADIO(ic), "cwextprotspacing = %d", value);
}
static void ic_cwm_set_enable(ieee80211_radio* ic, int value)
{
    // Takes effect at the next cwm_init, which uses it to choose between dynamic and static 40
    // MHz.
    cwm_of(ic)->cw_enable = (uint32_t)value;
    CWM_PRINT(KEL_RADIO(ic), "cwenable = %d", value);
}
static void ic_cwm_set_extoffset(ieee80211_radio* ic, int value)
{
    cwm_of(ic)->cw_extoffset = (int8_t)value;
    CWM_PRINT(KEL_RADIO(ic), "cwextoffset = %d", value);
}
static void ic_cwm_set_extbusythreshold(ieee80211_radio* ic, int value)
{
    // A negative value becomes a very large unsigned limit, so no sample would count as busy.
    cwm_of(ic)->cw_extbusythreshold = (uint32_t)value;
    CWM_PRINT(KEL_RADIO(ic), "cwextbusythreshold= %d", value);
}
static void ic_cwm_set_mode(ieee80211_radio* ic, int value)
{
    cwm_of(ic)->cw_mode = fold3((uint32_t)value);
    CWM_PRINT(KEL_RADIO(ic), "cwmode = %d", value);
}
static void ic_cwm_set_width(ieee80211_radio* ic, int value)
{
    // Changes the recorded width without switching the MAC; cwm_set_mac_width is the path that
    // calls the device.
    cwm_of(ic)->cw_width = value ? 1 : 0;
    CWM_PRINT(KEL_RADIO(ic), "cwwidth = %d", value);
}

// The radio's context with its timer; null when memory is short.
static cwm_context* cwm_attach(kel_net80211_radio* kr, const ieee80211_reg_params* cfg)
{
    // Fields not assigned below, such as ac_running, ac_state and the timer bookkeeping, rely on
    // the zero fill.
    auto* cwm = (cwm_context*)OS_MALLOC(ieee80211_ic_mem(&kr->radio), sizeof(cwm_context), kdl_os_mem_zero_cb);
    if (!cwm)
        return nullptr;
    cwm->osdev = kr->osdev;
    cwm->kr = kr;
    cwm->cw_ht40_permitted = 1;
    cwm->cw_extprotspacing = 1;
    cwm->cw_enable = cfg ? cfg->rp_cwm_enable : 0;
    // The comparison in cwm_extch_busy is strict: a sample of 30 still counts as clear and 31 as
    // busy.
    cwm->cw_extbusythreshold = 30;
    kdl_os_spin_lock_init(&cwm->ac_lock);
    if (!kel_internal_timer_init(kr->osdev, &cwm->ac_timer, CWM_TIMER_PERIOD_MS, cwm_timer_cb, cwm)) {
        OS_FREE(ieee80211_ic_mem(&kr->radio), cwm);
        return nullptr;
    }
    return cwm;
}

static void cwm_detach(kel_net80211_radio* kr, cwm_context* cwm)
{
    // The timer goes first because its callback works on this context; the lock and the memory can
    // be released after that.
    kel_internal_timer_cancel(&cwm->ac_timer);
    kel_internal_timer_free(&cwm->ac_timer);
    kdl_os_spin_lock_destroy(&cwm->ac_lock);
    OS_FREE(ieee80211_ic_mem(&kr->radio), cwm);
}

int kel_cwm_attach(kel_net80211_radio* kr, const ieee80211_reg_params* cfg)
{
    ieee80211_radio* ic = &kr->radio;
    ic->ic_cwm_switch_to40 = ic_cwm_switch_to40;
    ic->ic_cwm_switch_to20 = ic_cwm_switch_to20;
    ic->ic_cwm_get_extprotmode = ic_cwm_get_extprotmode;
    ic->ic_cwm_get_extprotspacing = ic_cwm_get_extprotspacing;
    ic->ic_cwm_get_mode = ic_cwm_get_mode;
    ic->ic_cwm_get_width = kel_cwm_get_cwwidth;
    ic->ic_cwm_get_enable = ic_cwm_get_enable;
    ic->ic_cwm_get_extbusythreshold = ic_cwm_get_extbusythreshold;
    ic->ic_cwm_get_extoffset = ic_cwm_get_extoffset;
    ic->ic_cwm_set_extprotmode = ic_cwm_set_extprotmode;
    ic->ic_cwm_set_extprotspacing = ic_cwm_set_extprotspacing;
    ic->ic_cwm_set_enable = ic_cwm_set_enable;
    ic->ic_cwm_set_extoffset = ic_cwm_set_extoffset;
    ic->ic_cwm_set_extbusythreshold = ic_cwm_set_extbusythreshold;
    ic->ic_cwm_set_mode = ic_cwm_set_mode;
    ic->ic_cwm_set_width = ic_cwm_set_width;

    // On failure kr->cwm is null while the methods stay installed, and kel_cwm_detach accepts that
    // state.
    kr->cwm = cwm_attach(kr, cfg);
    return kr->cwm ? 0 : IEEE80211_E_NOMEM;
}

void kel_cwm_detach(kel_net80211_radio* kr)
{
    if (!kr->cwm)
        return;
    cwm_detach(kr, kr->cwm);
    // Clearing the pointer makes a second detach a no-op and lets kel_cwm_get_cwwidth and
    // kel_cwm_is_mac40 return 0 afterwards.
    kr->cwm = nullptr;
}
