// The Wi-Fi Direct client's power machine: states STOPPED, GO_PRESENT,
// GO_ABSENT and GO_ABSENT_TBTT; absences from the presence schedule, the
// owner's CTWindow after its TBTTs on a TSF timer, the client's PM=1 and PM=0
// completions from the vap's transmit events. Every source only posts; the
// machine's events run from its queue's worker.
#include "umac/p2p/ieee80211_p2p_client_power.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

// Pauses the vap, with network sleep where the power save mode allows it, while the group owner is
// away or the client dozes under opportunistic power save, and undoes both on waking. Callbacks
// first record what they learned in one atomic flags word and then post, so a handler that runs
// later on the worker picks the next state from current flags. Entering a state does the sleeping
// or waking, through one routine under a lock. The TSF timer re-arms itself from TBTT to TBTT
// while the doze conditions hold. START has to come first, because STOPPED drops every other
// event.
#define PS_SM_QUEUE_DEPTH 4
#define PS_SM_DELIVERY 1          /* PASSIVE, from the queue's work item */
#define PS_MESGQ_COUNT 5
#define PS_MESGQ_DELIVERY 2       /* DISPATCH, from the queue's timer */
#define PS_TBTT_TIMER_ARG 0
#define PS_MIN_CTWINDOW_END_MS 10  /* below, the CTWindow ends before a timer could */
// Taken off the CTWindow's end and also the least time that must remain to arm for it: a 20 ms
// window gets its end timer at 18 ms after the TBTT.
#define PS_CTWINDOW_MARGIN_MS 2
#define PS_TXRX_MASK_UAPSD (IEEE80211_VAP_INPUT_EVENT_SP_END | IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL)

/* Access categories of ieee80211_send_qosnulldata. */
#define AC_BE 0
#define AC_BK 1
#define AC_VI 2
#define AC_VO 3
/* U-APSD flag bits of the vap, per category. */
#define UAPSD_VO 0x1
#define UAPSD_VI 0x2
#define UAPSD_BK 0x4
#define UAPSD_BE 0x8

// Handed to the state machine as a table with its count, so the order must follow the event
// numbers.
static const char* const kEventNames[P2P_CLI_PS_EVENT_COUNT] = {
    "START", "STOP", "GO_PRESENT", "GO_ABSENT", "TBTT", "EOF_CTWINDOW", "POWER_SAVE", "PEND_TX_PS_NULL",
    "TX_PS_NULL_FAIL",
};

/* ---- flags: the handlers below run in several contexts at once ---- */

static uint32_t flags_of(const struct ieee80211_p2p_client_power* ps)
{
    return __atomic_load_n(&ps->flags, __ATOMIC_SEQ_CST);
}
// True when any one of the bits is set. A caller that needs several together has to compare the
// masked word, as in_ps_with_oppps does.
static bool has(const struct ieee80211_p2p_client_power* ps, uint32_t bits) { return (flags_of(ps) & bits) != 0; }
static void set_flags(struct ieee80211_p2p_client_power* ps, uint32_t bits)
{
    __atomic_fetch_or(&ps->flags, bits, __ATOMIC_SEQ_CST);
}
static void clear_flags(struct ieee80211_p2p_client_power* ps, uint32_t bits)
{
    __atomic_fetch_and(&ps->flags, ~bits, __ATOMIC_SEQ_CST);
}
/* Clears the bits; true when any was set (one caller wins). */
static bool take_flags(struct ieee80211_p2p_client_power* ps, uint32_t bits)
{
    return (__atomic_fetch_and(&ps->flags, ~bits, __ATOMIC_SEQ_CST) & bits) != 0;
}
static bool dozing_or_down(const struct ieee80211_p2p_client_power* ps)
{
    // One load serves all three tests, so they describe the same moment. Without OPPPS the result
    // is false. A vap that is not up counts as dozing, which keeps the TBTT timer running for a
    // machine that a beacon started before the up event.
    const uint32_t f = flags_of(ps);
    return (f & P2P_CLI_PS_OPPPS) && ((f & P2P_CLI_PS_IN_PS) || !(f & P2P_CLI_PS_VAP_UP));
}

static void post(struct ieee80211_p2p_client_power* ps, uint32_t event)
{
    // Only the event number travels. Whatever a handler needs to decide with must already be in
    // the flags, so callers update them before posting.
    ieee80211_sm_post_event(ps->sm, (uint16_t)event, 0, nullptr);
}

static void sm_print(void* ctx, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    ieee80211_vap_vprint_on(((struct ieee80211_p2p_client_power*)ctx)->vap, IEEE80211_MSG_P2P, format, ap);
    va_end(ap);
}

/* ---- sleep and wake ---- */

static void release_node_pause(struct ieee80211_p2p_client_power* ps)
{
    // Taking the bit makes one caller the owner of the release, so a pause is not released twice
    // when several paths get here.
    if (!take_flags(ps, P2P_CLI_PS_NODE_PAUSED))
        return;
    struct ieee80211_node* ni = ieee80211_vap_get_bss_node_ref(ps->vap);
    if (ni) {
        ieee80211_node_pause_release(ni);
        ieee80211_node_unref(ni);
    }
}

/* The machine's entries (its worker) and a TSF change (the timer's deferred
   routine) may sleep and wake at once; each pause must meet its unpause. */
static void ieee80211_p2p_client_power_set_sleep(struct ieee80211_p2p_client_power* ps, bool sleep)
{
    // The lock covers the test of SLEEPING as well as the pause calls; with the test outside, two
    // callers could both see the old state and pause or unpause twice.
    kdl_os_spin_lock(&ps->sleep_lock);
    // Already in the wanted state. Moving from GO_ABSENT to GO_ABSENT_TBTT ends here, so the two
    // sleeping states share one force pause.
    if (sleep == has(ps, P2P_CLI_PS_SLEEPING)) {
        os_spin_unlock(&ps->sleep_lock);
        return;
    }
    wlan_if_t vap = ps->vap;
    if (sleep) {
        // The vap is paused before the node is released. The other order would leave a gap in
        // which data held on the node could go out just as the client goes to sleep.
        ieee80211_vap_force_pause(vap);
        release_node_pause(ps);
        LONG awake = 0;
        // Network sleep is entered only from mode 2 up. The exchange from 0 to 1 claims it before
        // the call, and a refusal puts the 0 back.
        if (wlan_get_powersave_mode(vap) >= 2 &&
            __atomic_compare_exchange_n(&ps->nwsleep, &awake, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
            ieee80211_power_enter_nwsleep(vap) != 0)
            __atomic_store_n(&ps->nwsleep, 0, __ATOMIC_SEQ_CST);   /* refused: no exit owed */
        set_flags(ps, P2P_CLI_PS_SLEEPING);
    } else {
        release_node_pause(ps);
        LONG asleep = 1;
        // The wake goes by nwsleep and not by the power save mode, so a mode changed during the
        // sleep still gets the exit it owes.
        if (__atomic_compare_exchange_n(&ps->nwsleep, &asleep, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            ieee80211_power_exit_nwsleep(vap);
        /* What the station sent while the vap was force-paused (its PM=0 and
           PM=1 nulls, PS-Polls) waits on the BSS node; the station power save
           holds that node paused until its null completes, so the node's own
           release would never send them. */
        if (ieee80211_vap_force_unpause(vap) == 0) {
            struct ieee80211_node* ni = ieee80211_vap_get_bss_node_ref(vap);
            if (ni) {
                ieee80211_node_saveq_send_mgmt(ni);
                ieee80211_node_unref(ni);
            }
        }
        clear_flags(ps, P2P_CLI_PS_SLEEPING);
    }
    os_spin_unlock(&ps->sleep_lock);
}

/* The highest category the vap's U-APSD flags name. */
static int uapsd_trigger_ac(uint8_t uapsd)
{
    // BE ranks above BK although its bit is the higher one. 0x6 (VI and BK) gives AC_VI, 0xC (BK
    // and BE) gives AC_BE, 0x4 alone gives AC_BK, and no bits at all fall through to AC_BE.
    if (uapsd & UAPSD_VO)
        return AC_VO;
    if (uapsd & UAPSD_VI)
        return AC_VI;
    if ((uapsd & UAPSD_BK) && !(uapsd & UAPSD_BE))
        return AC_BK;
    return AC_BE;
}

/* ---- states ---- */

static void stopped_entry(void* ctx)
{
    // STOPPED is an awake state: a stop that arrives during an absence has to give the vap back.
    ieee80211_p2p_client_power_set_sleep((struct ieee80211_p2p_client_power*)ctx, false);
}

static void go_present_entry(void* ctx)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    // Waking comes first, because a null sent while the vap is still force-paused would be held
    // back.
    ieee80211_p2p_client_power_set_sleep(ps, false);
    // A service period that is still open when the owner can hear again is resumed with a trigger
    // frame. The bit is cleared by the end of the period or by a completed unicast frame that
    // shows the station awake.
    if (!has(ps, P2P_CLI_PS_UAPSD_SP))
        return;
    struct ieee80211_node* ni = ieee80211_vap_get_bss_node_ref(ps->vap);
    if (!ni)
        return;
    P2P_CLIENT_DPRINTF(ps->vap, "%s: UAPSD send qos null \n", __func__);
    ieee80211_send_qosnulldata(ni, uapsd_trigger_ac(ps->vap->iv_uapsd));
    ieee80211_node_unref(ni);
}

static void absent_entry(void* ctx)
{
    ieee80211_p2p_client_power_set_sleep((struct ieee80211_p2p_client_power*)ctx, true);
}

static bool in_ps_with_oppps(const struct ieee80211_p2p_client_power* ps)
{
    // Both bits must be set. Unlike dozing_or_down, a vap that is not up does not count here, so
    // the START, POWER_SAVE and GO_PRESENT paths doze only after a PM=1 null has completed.
    return (flags_of(ps) & (P2P_CLI_PS_IN_PS | P2P_CLI_PS_OPPPS)) == (P2P_CLI_PS_IN_PS | P2P_CLI_PS_OPPPS);
}

static int stopped_event(void* ctx, uint16_t event, uint16_t, void*)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    // Absences and returns reported while stopped are dropped as events, but their effect on
    // GO_IS_PRESENT remains, and START reads it below.
    if (event != P2P_CLI_PS_EVENT_START)
        return 0;
    // A scheduled absence goes before the doze: with GO_IS_PRESENT clear the state is GO_ABSENT
    // even if the client is in power save with OppPS.
    if (!has(ps, P2P_CLI_PS_GO_IS_PRESENT))
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT);
    else if (in_ps_with_oppps(ps))
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT_TBTT);
    else
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_PRESENT);
    return 1;
}

static int go_present_event(void* ctx, uint16_t event, uint16_t, void*)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    switch (event) {
    case P2P_CLI_PS_EVENT_STOP:
        // The entry of STOPPED would not do this. GO_PRESENT is already awake, so set_sleep(false)
        // returns before it reaches the release, and a node paused for a pending null would stay
        // paused.
        release_node_pause(ps);
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_STOPPED);
        return 1;
    case P2P_CLI_PS_EVENT_GO_ABSENT:
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT);
        return 1;
    case P2P_CLI_PS_EVENT_EOF_CTWINDOW:
        // Tested again on the worker, since the client may have left power save between the post
        // and now.
        if (dozing_or_down(ps))
            ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT_TBTT);
        return 1;
    case P2P_CLI_PS_EVENT_POWER_SAVE:
        // With OppPS off, power save alone does not put the vap to sleep; the event is consumed
        // and the state stays.
        if (in_ps_with_oppps(ps))
            ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT_TBTT);
        return 1;
    case P2P_CLI_PS_EVENT_PEND_TX_PS_NULL:
        // Data is held on the node while the PM=1 null is on its way. The NODE_PAUSED test keeps a
        // second pending null from adding a pause that the single flag could not account for.
        if (has(ps, P2P_CLI_PS_OPPPS) && !has(ps, P2P_CLI_PS_NODE_PAUSED)) {
            struct ieee80211_node* ni = ieee80211_vap_get_bss_node_ref(ps->vap);
            if (ni) {
                P2P_CLIENT_DPRINTF(ps->vap, "%s: with Opp PS and Pending Tx Null PS=1 frame. Do node-pause.\n",
                                   __func__);
                ieee80211_node_pause(ni);
                // Set only once the pause is in place. Going to sleep, a failed null or a stop
                // takes the bit again and releases the node.
                set_flags(ps, P2P_CLI_PS_NODE_PAUSED);
                ieee80211_node_unref(ni);
            }
        }
        return 1;
    case P2P_CLI_PS_EVENT_TX_PS_NULL_FAIL:
        if (has(ps, P2P_CLI_PS_NODE_PAUSED)) {
            P2P_CLIENT_DPRINTF(ps->vap,
                               "%s: Tx Null PS=1 frame is unsuccessful. Unpause the data now by node-unpause.\n",
                               __func__);
            release_node_pause(ps);
        }
        return 1;
    default:
        return 0;
    }
}

static int go_absent_event(void* ctx, uint16_t event, uint16_t, void*)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    // TBTT and EOF_CTWINDOW are not handled here, so a beacon time that falls inside a scheduled
    // absence does not wake the vap.
    switch (event) {
    case P2P_CLI_PS_EVENT_STOP:
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_STOPPED);
        return 1;
    case P2P_CLI_PS_EVENT_GO_PRESENT:
        // The end of the absence does not always wake: a client in power save with OppPS goes on
        // sleeping in GO_ABSENT_TBTT until the next TBTT.
        ieee80211_sm_change_state(ps->sm, in_ps_with_oppps(ps) ? P2P_CLI_PS_GO_ABSENT_TBTT : P2P_CLI_PS_GO_PRESENT);
        return 1;
    default:
        return 0;
    }
}

static int go_absent_tbtt_event(void* ctx, uint16_t event, uint16_t, void*)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    // GO_PRESENT from the schedule is left unhandled on purpose of the state's rule: this doze
    // ends with a TBTT or a stop, or turns into a scheduled absence.
    switch (event) {
    case P2P_CLI_PS_EVENT_STOP:
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_STOPPED);
        return 1;
    case P2P_CLI_PS_EVENT_GO_ABSENT:
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_ABSENT);
        return 1;
    case P2P_CLI_PS_EVENT_TBTT:
        ieee80211_sm_change_state(ps->sm, P2P_CLI_PS_GO_PRESENT);
        return 1;
    default:
        return 0;
    }
}

// The states are flat, with no parent or initial substate. Sleep and wake hang on the entry
// functions alone, so a new state must choose one of them or it inherits whatever the previous
// state left.
static const struct ieee80211_sm_state_desc kStates[P2P_CLI_PS_STATE_COUNT] = {
    {P2P_CLI_PS_STOPPED, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "STOPPED", stopped_entry, nullptr,
     stopped_event},
    {P2P_CLI_PS_GO_PRESENT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "GO_PRESENT", go_present_entry,
     nullptr, go_present_event},
    {P2P_CLI_PS_GO_ABSENT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "GO_ABSENT", absent_entry, nullptr,
     go_absent_event},
    {P2P_CLI_PS_GO_ABSENT_TBTT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "GO_ABSENT_TBTT",
     absent_entry, nullptr, go_absent_tbtt_event},
};

/* ---- the TBTT timer ---- */

void ieee80211_p2p_client_power_oppps_timer_reset(struct ieee80211_p2p_client_power* ps)
{
    // This test ends the timer's cycle: once the client is awake with its vap up, or OppPS is off,
    // the timer is not armed again. A timer that is already armed is not stopped here.
    if (!dozing_or_down(ps)) {
        P2P_CLIENT_DPRINTF(ps->vap, "IGNORE %s  %d %d %d \n", __func__, has(ps, P2P_CLI_PS_OPPPS) ? 1 : 0,
                           has(ps, P2P_CLI_PS_IN_PS) ? 1 : 0, has(ps, P2P_CLI_PS_VAP_UP) ? 1 : 0);
        return;
    }
    const uint32_t tbtt = ieee80211_p2p_client_next_tbtt(ps->vap);
    // The handler computes the window's end from this value and picks its branch by the phase, so
    // both are stored before the timer can fire.
    __atomic_store_n(&ps->next_tbtt, tbtt, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ps->tbtt_phase, (uint32_t)P2P_CLI_PS_PHASE_TBTT, __ATOMIC_SEQ_CST);
    const int rc = ieee80211_tsftimer_start(ps->tbtt_timer, tbtt, 0);
    if (rc != 0)
        P2P_CLIENT_DPRINTF(ps->vap, "%s: ERROR: ieee80211_tsftimer_start returns error=%d \n", __func__, rc);
}

static void ieee80211_p2p_client_power_tbtt_handler(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    wlan_dev_t ic = ps->vap->iv_ic;
    // The timer alternates between two meanings. The end of the window sends a dozing client back
    // to sleep, and the reset then aims at the next TBTT.
    if (__atomic_load_n(&ps->tbtt_phase, __ATOMIC_SEQ_CST) == P2P_CLI_PS_PHASE_CTWINDOW_END) {
        if (dozing_or_down(ps))
            post(ps, P2P_CLI_PS_EVENT_EOF_CTWINDOW);
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        return;
    }
    const uint32_t ctwindow = __atomic_load_n(&ps->ctwindow_ms, __ATOMIC_SEQ_CST);
    // A short or absent window gets the wake-up at its TBTT and no end event. This test also keeps
    // the subtraction of the margin below from wrapping.
    if (ctwindow < PS_MIN_CTWINDOW_END_MS) {
        post(ps, P2P_CLI_PS_EVENT_TBTT);
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        return;
    }
    // Measured from the planned TBTT and not from now, so a late callback does not stretch the
    // window. With a TBTT at 1000000 and a 20 ms window the end is 1018000.
    const uint32_t end = __atomic_load_n(&ps->next_tbtt, __ATOMIC_SEQ_CST) +
                         (ctwindow - PS_CTWINDOW_MARGIN_MS) * 1000u;
    const uint32_t now = ic->ic_gettsf32 ? ic->ic_gettsf32(ic) : 0;
    // Unsigned subtraction survives the wrap of the 32-bit TSF. A difference in the upper half
    // means that the end has passed: 500 us late gives 0xFFFFFE0C, and left becomes 0.
    const uint32_t ahead = end - now;
    uint32_t left = ahead < 0x80000000u ? ahead / 1000u : 0;
    P2P_CLIENT_DPRINTF(ps->vap, "curr_tsf32=%d, ctwindow_tsf32=%d\n", (int)now, (int)end);
    if (left > ctwindow - PS_CTWINDOW_MARGIN_MS)
        left = ctwindow - PS_CTWINDOW_MARGIN_MS;
    // Too little of the window remains to be worth waking for. The TBTT event is skipped and the
    // timer moves on to the next beacon.
    if (left < PS_CTWINDOW_MARGIN_MS) {
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        return;
    }
    post(ps, P2P_CLI_PS_EVENT_TBTT);
    // Switched before the timer is started, so that the next call takes the window-end branch.
    __atomic_store_n(&ps->tbtt_phase, (uint32_t)P2P_CLI_PS_PHASE_CTWINDOW_END, __ATOMIC_SEQ_CST);
    const int rc = ieee80211_tsftimer_start(ps->tbtt_timer, end, 0);
    if (rc != 0)
        P2P_CLIENT_DPRINTF(ps->vap, "%s: ERROR: ieee80211_tsftimer_start returns error=%d \n", __func__, rc);
}

static void ieee80211_p2p_client_power_tsf_changed_handler(struct ieee80211_tsftimer*, uint32_t, void* ctx,
                                                           uint32_t tsf_lo)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    P2P_CLIENT_DPRINTF(ps->vap, "%s: called: curr_tsf=0x%x\n", __func__, tsf_lo);
    // A changed TSF makes the armed target stale, so it is computed afresh. The vap is then woken
    // directly, without an event; the machine keeps its state, and the next entry into an absence
    // sleeps again.
    ieee80211_p2p_client_power_oppps_timer_reset(ps);
    ieee80211_p2p_client_power_set_sleep(ps, false);
}

static void ctwindow_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    auto* ps = (struct ieee80211_p2p_client_power*)context;
    // The flags are read when the timer fires, not when it was set, as the client may have woken
    // or OppPS may have been turned off meanwhile.
    if (dozing_or_down(ps))
        post(ps, P2P_CLI_PS_EVENT_EOF_CTWINDOW);
}

static void ps_null_fail_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    post((struct ieee80211_p2p_client_power*)context, P2P_CLI_PS_EVENT_TX_PS_NULL_FAIL);
}

static void mesgq_handler(void* ctx, uint16_t type, uint16_t, void*)
{
    // The message type is the machine's event number, passed on unchanged.
    post((struct ieee80211_p2p_client_power*)ctx, type);
}

/* ---- start and stop ---- */

void ieee80211_p2p_client_power_sm_start(struct ieee80211_p2p_client_power* ps)
{
    // Beacons and probe responses can call this repeatedly before the up event; one start holds
    // until sm_stop takes the bit.
    if (has(ps, P2P_CLI_PS_STARTED))
        return;
    set_flags(ps, P2P_CLI_PS_STARTED);
    if (has(ps, P2P_CLI_PS_OPPPS)) {
        wlan_dev_t ic = ps->vap->iv_ic;
        const uint64_t tsf = ic->ic_gettsf64 ? ic->ic_gettsf64(ic) : 0;
        // The position within the beacon interval, taking TBTTs as multiples of it. With an
        // interval of 102400 us, a TSF of 1034000 leaves 10000, so 10 ms have passed. Without a
        // TSF reader the result is 0, which counts as inside the window.
        const uint32_t since_tbtt_ms = (uint32_t)((tsf % ieee80211_p2p_client_bss_interval_us(ps->vap)) / 1000u);
        const uint32_t ctwindow = __atomic_load_n(&ps->ctwindow_ms, __ATOMIC_SEQ_CST);
        // At 10 ms into the interval, a window of 5 ms is over and the owner counts as absent; a
        // window of 20 ms leaves the owner present with 10 ms on the timer.
        if (ctwindow < since_tbtt_ms) {
            clear_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
            P2P_CLIENT_DPRINTF(ps->vap, "%s  GO absent(opppPS, outside ctwindow) \n", __func__);
        } else {
            set_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
            MpTimerSet(&ps->ctwindow_timer, ctwindow - since_tbtt_ms);
            P2P_CLIENT_DPRINTF(ps->vap, "%s  GO present(oppPS, inside ctwindow) reamining ctwin %d msec \n", __func__,
                               (int)(ctwindow - since_tbtt_ms));
        }
    } else {
        set_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
    }
    // Posted after GO_IS_PRESENT is settled, since STOPPED picks the first state from that flag.
    post(ps, P2P_CLI_PS_EVENT_START);
    ieee80211_p2p_client_power_oppps_timer_reset(ps);
}

void ieee80211_p2p_client_power_sm_stop(struct ieee80211_p2p_client_power* ps)
{
    if (!take_flags(ps, P2P_CLI_PS_STARTED))
        return;
    P2P_CLIENT_DPRINTF(ps->vap, "%s: Clear all P2P client PS settings\n", __func__);
    // The window and OppPS belong to the group just left and have to be announced again after the
    // next start. Clearing OPPPS also keeps a late timer callback from re-arming.
    __atomic_store_n(&ps->ctwindow_ms, 0u, __ATOMIC_SEQ_CST);
    clear_flags(ps, P2P_CLI_PS_OPPPS);
    post(ps, P2P_CLI_PS_EVENT_STOP);
}

/* ---- event sources ---- */

static void ieee80211_p2p_client_power_go_schedule_event_handler(struct ieee80211_p2p_go_schedule*,
                                                                 const uint32_t* state, void* ctx, uint32_t one_shot)
{
    auto* ps = (struct ieee80211_p2p_client_power*)ctx;
    if (!*state) {
        // The flag changes even when the machine is stopped and will drop the event, so a later
        // START knows where the owner stands.
        clear_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
        post(ps, P2P_CLI_PS_EVENT_GO_ABSENT);
        /* The owner's silence in a one-shot absence is no beacon loss. */
        if (one_shot) {
            // Remembers that the beacon-miss timer was disabled here, so the return enables it
            // once, and only if this handler had turned it off.
            set_flags(ps, P2P_CLI_PS_SWBMISS_OFF);
            wlan_mlme_sta_swbmiss_timer_disable(ps->vap, ps->swbmiss_id);
        }
        return;
    }
    set_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
    if (take_flags(ps, P2P_CLI_PS_SWBMISS_OFF))
        wlan_mlme_sta_swbmiss_timer_enable(ps->vap, ps->swbmiss_id);
    post(ps, P2P_CLI_PS_EVENT_GO_PRESENT);
}

static void ieee80211_p2p_client_power_p2p_event_handler(struct ieee80211_p2p_client*,
                                                         const struct ieee80211_p2p_client_event* ev, void* arg)
{
    auto* ps = (struct ieee80211_p2p_client_power*)arg;
    wlan_if_t vap = ps->vap;
    switch (ev->type) {
    case IEEE80211_P2P_CLIENT_EVENT_BEACON:
    case IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP:
        /* A vap started before its up event. */
        if (!has(ps, P2P_CLI_PS_VAP_UP) && ieee80211_vap_not_joining(vap) && ieee80211_vap_started(vap))
            ieee80211_p2p_client_power_sm_start(ps);
        break;
    case IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW:
        // Turns units of 1024 us into whole milliseconds, multiplying first to keep the fraction:
        // 50 becomes 51200 / 1000 = 51, and 10 becomes 10.
        __atomic_store_n(&ps->ctwindow_ms, ev->u.ctwindow * 1024u / 1000u, __ATOMIC_SEQ_CST);
        break;
    case IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS:
        P2P_CLIENT_DPRINTF(vap, "%s: oppps %s \n", __func__, (ev->u.oppps & 1) ? "ON" : "OFF");
        if (ev->u.oppps & 1)
            set_flags(ps, P2P_CLI_PS_OPPPS);
        else
            clear_flags(ps, P2P_CLI_PS_OPPPS);
        // Turning OppPS on can start the timer. Turning it off leaves an armed timer alone, and
        // its next TBTT can still bring the machine from GO_ABSENT_TBTT to GO_PRESENT.
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        break;
    default:
        break;
    }
}

/* The U-APSD bit of a QoS frame's category, 0 for another frame. */
static uint8_t uapsd_bit_of(const uint8_t* hdr)
{
    const bool qos_data = hdr[0] >= 0x80 && hdr[0] <= 0x8F;
    const bool qos_null = hdr[0] >= 0xC0 && hdr[0] <= 0xCF;
    if (!qos_data && !qos_null)
        return 0;
    // With both DS bits set the header carries a fourth address of 6 bytes, which moves the QoS
    // control field from offset 24 to 30.
    const bool four_addr = (hdr[1] & 0x03) == 0x03;
    // The low four bits are the TID. A QoS null starting 0xC8 0x01 with 0x05 at offset 24 has TID
    // 5 and returns UAPSD_VI; TIDs 0 and 3 fall through to UAPSD_BE.
    const uint8_t tid = hdr[four_addr ? 30 : 24] & 0x0F;
    if (tid == 1 || tid == 2)
        return UAPSD_BK;
    if (tid == 4 || tid == 5)
        return UAPSD_VI;
    if (tid >= 6)
        return UAPSD_VO;
    return UAPSD_BE;
}

static void ieee80211_p2p_client_power_txrx_event_handler(struct ieee80211_vap* vap, struct ieee80211_txrx_event* ev,
                                                          void* arg)
{
    auto* ps = (struct ieee80211_p2p_client_power*)arg;
    switch (ev->type) {
    case IEEE80211_VAP_INPUT_EVENT_SP_END:
        P2P_CLIENT_DPRINTF(vap, "%s: EOSP: UAPSD SP end \n", __func__);
        clear_flags(ps, P2P_CLI_PS_UAPSD_SP);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL: {
        uint32_t mask = 0;
        // Runs before the IN_PS test below, so a null that completes while the client already
        // dozes can open a service period too.
        if (ev->u == 0 && vap->iv_uapsd && ev->frame) {
            mask = IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL;
            const uint8_t bit = uapsd_bit_of(ev->frame);
            P2P_CLIENT_DPRINTF(vap, "%s: UAPSD check uapsd 0x%x acinfo 0x%x \n", __func__, vap->iv_uapsd, bit);
            // Only a category enabled for U-APSD triggers delivery: with iv_uapsd 0x1, a
            // best-effort null gives bit 0x8 and opens nothing.
            if (bit & vap->iv_uapsd) {
                set_flags(ps, P2P_CLI_PS_UAPSD_SP);
                ieee80211_vap_txrx_register_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps,
                                                    PS_TXRX_MASK_UAPSD | IEEE80211_VAP_OUTPUT_EVENT_COMPLETE);
                P2P_CLIENT_DPRINTF(vap, "%s: UAPSD SP start \n", __func__);
                mask = PS_TXRX_MASK_UAPSD;
            }
        }
        // Power save was entered by an earlier null, so there is no transition to report.
        if (has(ps, P2P_CLI_PS_IN_PS))
            break;
        if (ev->u != 0) {
            P2P_CLIENT_DPRINTF(vap, "%s: indicated failed to send NULL frame with PS=1.\n", __func__);
            // The zero delay hands the failure to the timer's handler, which posts it; the machine
            // then unpauses the node and stays in GO_PRESENT.
            MpTimerSet(&ps->ps_null_fail_timer, 0);
            break;
        }
        // Set before the message is sent and before the timer reset, because the POWER_SAVE
        // handler and the reset both test it.
        set_flags(ps, P2P_CLI_PS_IN_PS);
        P2P_CLIENT_DPRINTF(vap, "%s: sta ps state ON \n", __func__);
        // From here completed frames are watched for the sign that the station is awake again. The
        // mask keeps the U-APSD events only where the code above asked for them.
        ieee80211_vap_txrx_register_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps,
                                            mask | IEEE80211_VAP_OUTPUT_EVENT_COMPLETE);
        if (OS_MESGQ_SEND(&ps->mesgq, P2P_CLI_PS_EVENT_POWER_SAVE, 0, nullptr) != 0)
            P2P_CLIENT_DPRINTF(vap, "%s: message queue send failed \n", __func__);
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        break;
    }
    case IEEE80211_VAP_OUTPUT_EVENT_COMPLETE:
        // Failed frames tell nothing, and the group bit in the first byte of address 1 rules out
        // broadcast and multicast.
        if (ev->u != 0 || !ev->frame || (ev->frame[4] & 0x01))
            break;
        clear_flags(ps, P2P_CLI_PS_IN_PS);
        P2P_CLIENT_DPRINTF(vap, "%s: sta ps state OFF \n", __func__);
        // Back to waiting for the next PM=1 null alone. No event is posted for waking; the machine
        // learns of it through the cleared IN_PS.
        ieee80211_vap_txrx_register_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps,
                                            IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL);
        clear_flags(ps, P2P_CLI_PS_UAPSD_SP);
        P2P_CLIENT_DPRINTF(vap, "%s: STA awake, UAPSD SP end \n", __func__);
        break;
    default:
        break;
    }
}

void ieee80211_p2p_client_power_vap_event_handler(struct ieee80211_p2p_client_power* ps, uint32_t event)
{
    wlan_if_t vap = ps->vap;
    switch (event) {
    case IEEE80211_VAP_UP:
        // Set ahead of the start, whose timer reset reads it: an up vap outside power save needs
        // no TBTT timer.
        set_flags(ps, P2P_CLI_PS_VAP_UP);
        if (ieee80211_vap_txrx_register_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps,
                                                IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL) == 0)
            ps->txrx_registered = 1;
        ieee80211_p2p_client_power_sm_start(ps);
        // Repeated because sm_start returns early, without a reset, when a beacon has already
        // started the machine.
        ieee80211_p2p_client_power_oppps_timer_reset(ps);
        P2P_CLIENT_DPRINTF(vap, "%s: VAP UP \n", __func__);
        break;
    case IEEE80211_VAP_DOWN:
    case IEEE80211_VAP_FULL_SLEEP:
        clear_flags(ps, P2P_CLI_PS_VAP_UP | P2P_CLI_PS_IN_PS);
        // The next start should not begin with an absence left over from this connection.
        set_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
        ieee80211_tsftimer_stop(ps->tbtt_timer);
        if (ps->txrx_registered)
            ieee80211_vap_txrx_unregister_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps);
        ps->txrx_registered = 0;
        ieee80211_p2p_client_power_sm_stop(ps);
        P2P_CLIENT_DPRINTF(vap, "%s: VAP DOWN \n", __func__);
        // A POWER_SAVE message still waiting would otherwise reach the machine after the STOP just
        // posted.
        os_mesgq_drain(&ps->mesgq, nullptr);
        break;
    default:
        break;
    }
}

int ieee80211_p2p_client_power_pending_tx_ps_null(struct ieee80211_p2p_client_power* ps, struct wbuf*)
{
    // A cheap filter on the caller's side. The state may change before the worker runs, so the
    // pause itself is decided in go_present_event, and the return value is 0 in either case.
    if (ps && ieee80211_sm_current_state(ps->sm) == P2P_CLI_PS_GO_PRESENT)
        post(ps, P2P_CLI_PS_EVENT_PEND_TX_PS_NULL);
    return 0;
}

/* ---- creation and deletion ---- */

void ieee80211_p2p_client_power_delete(struct ieee80211_p2p_client_power* ps)
{
    if (!ps)
        return;
    wlan_if_t vap = ps->vap;
    // The sources go first, then the timers, the message queue and last the machine, since each of
    // the earlier ones can still post into a later one. The registration marks let a half-built
    // object pass through here.
    if (ps->client_registered)
        ieee80211_p2p_client_unregister_event_handler(ps->client, ieee80211_p2p_client_power_p2p_event_handler, ps);
    if (ps->sched_registered)
        ieee80211_p2p_go_schedule_unregister_event_handler(ps->schedule,
                                                           ieee80211_p2p_client_power_go_schedule_event_handler, ps);
    if (ps->txrx_registered)
        ieee80211_vap_txrx_unregister_handler(vap, ieee80211_p2p_client_power_txrx_event_handler, ps);
    MpTimerCancel(&ps->ctwindow_timer);
    MpTimerCancel(&ps->ps_null_fail_timer);
    if (ps->tbtt_timer) {
        if (ieee80211_tsftimer_stop(ps->tbtt_timer) != 0)
            P2P_CLIENT_DPRINTF(vap, "%s: ERROR: ieee80211_tsftimer_stop returns error \n", __func__);
        if (ieee80211_tsftimer_free(ps->tbtt_timer, 1) != 0)
            P2P_CLIENT_DPRINTF(vap, "%s: ERROR: ieee80211_tsftimer_free returns error \n", __func__);
    }
    if (ps->mesgq_ready)
        OS_MESGQ_DESTROY(&ps->mesgq);
    if (ps->sm)
        ieee80211_sm_free(ps->sm);
    /* Deleted asleep: the vap's pause and the radio's network sleep are
       given back. */
    ieee80211_p2p_client_power_set_sleep(ps, false);
    MpTimerFree(&ps->ctwindow_timer);
    MpTimerFree(&ps->ps_null_fail_timer);
    // An id of 0 counts as none allocated.
    if (ps->swbmiss_id)
        wlan_mlme_sta_swbmiss_timer_free_id(vap, ps->swbmiss_id);
    kdl_os_spin_lock_destroy(&ps->sleep_lock);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), ps);
}

struct ieee80211_p2p_client_power* ieee80211_p2p_client_power_create(void* osdev, struct ieee80211_p2p_client* client,
                                                                     wlan_if_t vap,
                                                                     struct ieee80211_p2p_go_schedule* schedule)
{
    wlan_dev_t ic = vap->iv_ic;
    auto* ps = (struct ieee80211_p2p_client_power*)OS_MALLOC(ieee80211_ic_mem(ic),
                                                             sizeof(struct ieee80211_p2p_client_power),
                                                             kdl_os_mem_zero_cb);
    if (!ps)
        return nullptr;
    kdl_os_spin_lock_init(&ps->sleep_lock);
    ps->vap = vap;
    ps->client = client;
    ps->schedule = schedule;
    // Created before the timers and handlers, because their callbacks post to it.
    ps->sm = ieee80211_sm_create(osdev, "p2p_client_power", ps, P2P_CLI_PS_STOPPED, kStates, P2P_CLI_PS_STATE_COUNT,
                                 PS_SM_QUEUE_DEPTH, 0, PS_SM_DELIVERY, 0, sm_print, kEventNames,
                                 P2P_CLI_PS_EVENT_COUNT);
    // A failed machine, a missing TSF timer and a failed allocation all end as a null tbtt_timer,
    // so the single test below covers the three.
    ps->tbtt_timer = ps->sm && ic->ic_tsf_timer[0]
                         ? ieee80211_tsftimer_alloc(ic->ic_tsf_timer[0], 0, ieee80211_p2p_client_power_tbtt_handler,
                                                    PS_TBTT_TIMER_ARG, ps, ieee80211_p2p_client_power_tsf_changed_handler)
                         : nullptr;
    if (!ps->tbtt_timer)
        goto fail;
    if (OS_MESGQ_INIT(osdev, &ps->mesgq, 0, PS_MESGQ_COUNT, mesgq_handler, ps, PS_MESGQ_DELIVERY, 0) != 0) {
        P2P_CLIENT_DPRINTF(vap, "%s : OS_MESGQ_INIT  failed.\n", __func__);
        goto fail;
    }
    // Tells delete that there is a queue to destroy; the zeroed allocation makes this and the
    // other marks start as not done.
    ps->mesgq_ready = 1;
    ps->swbmiss_id = wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "P2P_CLI_NOA_SM");
    if (MpTimerCreateCtx(osdev, &ps->ctwindow_timer, ctwindow_timer_handler, ps) != NDIS_STATUS_SUCCESS ||
        MpTimerCreateCtx(osdev, &ps->ps_null_fail_timer, ps_null_fail_timer_handler, ps) != NDIS_STATUS_SUCCESS)
        goto fail;
    // Set before the schedule handler is registered. Set afterwards, it could overwrite an absence
    // that the handler had already recorded.
    set_flags(ps, P2P_CLI_PS_GO_IS_PRESENT);
    if (ieee80211_p2p_go_schedule_register_event_handler(schedule, ieee80211_p2p_client_power_go_schedule_event_handler,
                                                         ps) != 0)
        goto fail;
    ps->sched_registered = 1;
    if (ieee80211_p2p_client_register_event_handler(
            client, ieee80211_p2p_client_power_p2p_event_handler, ps,
            IEEE80211_P2P_CLIENT_EVENT_BEACON | IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP |
                IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW | IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS) != 0)
        goto fail;
    ps->client_registered = 1;
    __atomic_store_n(&ps->nwsleep, 0, __ATOMIC_SEQ_CST);
    return ps;

fail:
    ieee80211_p2p_client_power_delete(ps);
    return nullptr;
}
