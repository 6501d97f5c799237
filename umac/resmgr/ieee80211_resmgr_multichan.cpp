// Several channels sharing the radio: when the scheduler is switched on and
// off (the channel check), the layer that sees BSSCHAN's events first while
// the scheduler matters, and the state OC_CHANSWITCH that pauses the vaps of
// the channel being left, retunes and unpauses those of the channel entered.
#include <cstdio>

#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_pause.h"

#define MC_DPRINTF(resmgr, ...) IEEE80211_IC_DPRINTF((resmgr)->rm_ic, IEEE80211_RESMGR_MSG, __VA_ARGS__)

/* iv_flags_ext2 bits the channel check reads. */
#define IEEE80211_FEXT2_OCS_SCAN 0x0020      /* a group owner: its scans go through the scheduler */
#define IEEE80211_FEXT2_P2P_DEVICE 0x0040    /* the Wi-Fi Direct device port: no channel of its own */
/* Creation flag of a group-owner vap. */
#define IEEE80211_CREATE_P2P_GO 0x40
/* Node-pause reason of a multi-channel pause. */
#define RESMGR_NODES_PAUSE_OC 16
/* ic_ocs_control command: the device layer's multi-channel-running mark. */
#define RESMGR_OCS_CONTROL_MULTICHAN 2
/* Off-channel estimates below this many ms are urgent. */
#define RESMGR_URGENT_ESTIMATE_MS 24
// Bounds the stack arrays that oc_pause_vaps and oc_unpause_vaps pass to the scheduler together
// with this limit. The count that comes back is also stored in the 8-bit rm_vaps_to_pause.
#define RESMGR_MAX_CHAN_VAPS 8

static int ieee80211_vap_extflag_0x20(wlan_if_t vap)
{
    return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_OCS_SCAN) != 0;
}
static int ieee80211_vap_extflag_0x40(wlan_if_t vap)
{
    return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_P2P_DEVICE) != 0;
}

/* Result of ieee80211_resmgr_oc_check_and_change_state. */
enum { OC_STATE_UNCHANGED = 0, OC_STATE_ON = 1, OC_STATE_OFF = 2 };

// Relies on the numeric order of the vap states: whatever lies below VAP_STARTING counts as
// stopped. The place a new state gets in that order therefore decides how the channel check, the
// start of scheduling and the pause code treat it.
static bool stopped(int32_t state)
{
    return state < VAP_STARTING;
}

// Gives a real bool, not the masked bit, because ieee80211_resmgr_oc_scheduler_change_state
// compares the result with on != 0.
static bool multichan_active(struct ieee80211_resmgr* resmgr)
{
    return (ieee80211_resmgr_flags(resmgr) & IEEE80211_RESMGR_F_MULTICHAN) != 0;
}

static bool is_sta(wlan_if_t vap)
{
    return vap->iv_opmode == IEEE80211_M_STA;
}

/* ---- names (debug) ----------------------------------------------------------------------- */

const char* ieee80211_resmgr_oc_op_name(int32_t type)
{
    static const char* const names[] = {"NONE", "VAP", "SCAN", "UNKNOWN", "INVALID"};
    // A type outside 0 to 4 is shown as entry 4, "INVALID", so a damaged operation can still be
    // printed.
    return names[type >= 0 && type <= 4 ? type : 4];
}

// Returns the caller's buffer so that the call can stand directly among print arguments. Two calls
// in one print need two buffers, as the exit of OC_CHANSWITCH does with before and now.
const char* ieee80211_resmgr_oc_op_to_string(const struct ieee80211_resmgr_oc_op* op, char* buf, size_t size)
{
    if (op->vap)
        snprintf(buf, size, "%s vap-%d", ieee80211_resmgr_oc_op_name(op->type), (int)op->vap->iv_unit);
    else
        snprintf(buf, size, "%s", ieee80211_resmgr_oc_op_name(op->type));
    return buf;
}

/* ---- the channel check --------------------------------------------------------------------- */

void ieee80211_vap_iter_check_channel(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct ieee80211_resmgr_chan_check* c = (struct ieee80211_resmgr_chan_check*)arg;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    // A vap is skipped as stopped only when its record says so; one without a record still takes
    // part with its iv_bsschan.
    if (priv && stopped(priv->rv_state))
        return;
    // Collected before the test of c->multichan, so the mark is set in single-channel operation
    // too. Whoever reads go has to combine it with multichan, as the off-channel case of the state
    // check does.
    if (ieee80211_vap_extflag_0x20(vap))
        c->go = 1;
    if (!c->multichan || ieee80211_vap_extflag_0x40(vap))
        return;
    // The first vap to get this far becomes the yardstick for the later ones, so a single running
    // vap can never produce a conflict. Once conflict is set no later vap clears it.
    if (!c->ref_vap) {
        c->ref_vap = vap;
        c->ref_chan = vap->iv_bsschan;
        return;
    }
    struct ieee80211_chan* chan = vap->iv_bsschan;
    if (!ieee80211_chan_is_real(chan))
        return;
    const bool owner = (wlan_vap_get_create_flags(vap) & IEEE80211_CREATE_P2P_GO) != 0;
    if (ieee80211_resmgr_chan_same_freq(chan, c->ref_chan)) {
        /* The group owner's beacons set the channel's timing. */
        if (owner) {
            c->ref_vap = vap;
            c->ref_chan = chan;
        }
        return;
    }
    const bool ref_owner = (wlan_vap_get_create_flags(c->ref_vap) & IEEE80211_CREATE_P2P_GO) != 0;
    // Two vaps on different frequencies, neither of them a group owner, cannot be brought
    // together: each has to stay where it is, so the radio must be shared in time.
    if (!owner && !ref_owner) {
        c->conflict = 1;
        return;
    }
    /* A group owner that may follow the other channel does not need a second one. */
    wlan_if_t go = ref_owner ? c->ref_vap : vap;
    // The group owner is asked about the channel of the other vap. With a station on 2412 MHz as
    // reference and a group owner on 2437 MHz, the owner is asked about 2412, and there is a
    // conflict only if it cannot move there. If both are group owners, the reference one is asked
    // about the new vap's channel.
    struct ieee80211_chan* other = ref_owner ? chan : c->ref_chan;
    if (!wlan_p2p_prot_go_support_bss_channel_change(go, other))
        c->conflict = 1;
}

/* Multi-channel operation only in mode 1 and with a scheduler to run it. */
static int32_t multichan_allowed(struct ieee80211_resmgr* resmgr)
{
    return resmgr->rm_mode == 1 && resmgr->rm_oc_scheduler != nullptr;
}

// Starts from a zeroed result on each run. When multi-channel operation is not allowed the
// iterator returns before any comparison, so conflict stays 0 and the callers that act on it leave
// the scheduler off or switch it off.
static void check_channels(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_chan_check* c)
{
    memset(c, 0, sizeof(*c));
    c->multichan = multichan_allowed(resmgr);
    wlan_for_each_vap(resmgr->rm_ic, ieee80211_vap_iter_check_channel, c);
}

// Answers whether granting a start or channel switch would need several channels, without granting
// it. The request is written into the vap, the ordinary channel check is run over all vaps, and
// the old values are put back. Nothing between the writes and the restore may return early, or the
// vap would keep a channel it was never given. Other events, and a vap without a record, give 0.
int ieee80211_resmgr_needs_oc_scheduler(struct ieee80211_resmgr* resmgr, uint16_t event,
                                        struct ieee80211_resmgr_event* record)
{
    if (event != IEEE80211_RESMGR_EVENT_VAP_START_REQUEST && event != IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST)
        return 0;
    wlan_if_t vap = record->vap;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv)
        return 0;
    /* As if the vap ran on the channel it asks for. */
    const int32_t state = priv->rv_state;
    struct ieee80211_chan* bsschan = priv->rv_bsschan;
    struct ieee80211_chan* own = vap->iv_bsschan;
    // The iterator skips stopped vaps, so a vap that is about to start must look like a starting
    // one or its new channel would not be compared at all.
    priv->rv_state = VAP_STARTING;
    priv->rv_bsschan = (struct ieee80211_chan*)record->data;
    vap->iv_bsschan = (struct ieee80211_chan*)record->data;
    struct ieee80211_resmgr_chan_check c;
    check_channels(resmgr, &c);
    priv->rv_state = state;
    priv->rv_bsschan = bsschan;
    vap->iv_bsschan = own;
    return c.conflict;
}

// Switches multi-channel operation on or off as a whole: the flag, the scheduler, the device
// layer's mark and the power state change together. Returns 1 only when something changed and 0
// when the wanted state already held, which lets the caller tell a switch-on from an unchanged
// state and build the schedule just once.
int ieee80211_resmgr_oc_scheduler_change_state(struct ieee80211_resmgr* resmgr, int on)
{
    wlan_dev_t ic = resmgr->rm_ic;
    if (multichan_active(resmgr) == (on != 0))
        return 0;
    if (on)
        ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_MULTICHAN);
    else
        ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_MULTICHAN);
    ieee80211_resmgr_oc_sched_set_state(resmgr, on ? OC_SCHED_ON : OC_SCHED_OFF);
    uint32_t flag = on ? 1 : 0;
    if (ic->ic_ocs_control)
        ic->ic_ocs_control(ic, RESMGR_OCS_CONTROL_MULTICHAN, &flag);
    /* The chip stays awake while several channels share it. */
    ieee80211_resmgr_reset_power_state(resmgr);
    return 1;
}

// Runs the channel check and brings the scheduler into line with it. An event not listed in the
// switch leaves desired at 0 and would turn running multi-channel operation off, so a new caller
// needs its event added here. On OC_STATE_ON the caller still has to feed the vaps to the
// scheduler with start_scheduling.
int ieee80211_resmgr_oc_check_and_change_state(struct ieee80211_resmgr* resmgr, uint16_t event)
{
    struct ieee80211_resmgr_chan_check c;
    check_channels(resmgr, &c);
    int desired = 0;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        desired = c.conflict;
        break;
    // A lone group owner with the scan flag, in mode 1 with a scheduler, has conflict 0 but go 1
    // and multichan 1, so an off-channel request switches the scheduler on. The home-channel
    // request that follows looks at conflict alone, gets 0 and switches it off again.
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        /* A group owner's scans are scheduled around its beacons. */
        desired = c.conflict || (c.go && c.multichan);
        break;
    default:
        break;
    }
    if (!ieee80211_resmgr_oc_scheduler_change_state(resmgr, desired))
        return OC_STATE_UNCHANGED;
    MC_DPRINTF(resmgr, "%s: multi-channel operation %s\n", __func__, desired ? "on" : "off");
    return desired ? OC_STATE_ON : OC_STATE_OFF;
}

/* ---- start of scheduling --------------------------------------------------------------------- */

void ieee80211_vap_iter_start_scheduling_vaps(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)arg;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv)
        return;
    // The BSSCHAN layer sends no transitions while the scheduler is off, so each vap's present
    // state is replayed as the transition that leads to it. The range test depends on the order of
    // the states from VAP_ACTIVE to VAP_SWITCHING; a state outside the three cases is not
    // reported.
    int transition;
    if (stopped(priv->rv_state))
        transition = OC_SCHED_VAP_TRANSITION_STOP;
    else if (priv->rv_state == VAP_STARTING)
        transition = OC_SCHED_VAP_TRANSITION_START;
    else if (priv->rv_state >= VAP_ACTIVE && priv->rv_state <= VAP_SWITCHING)
        transition = OC_SCHED_VAP_TRANSITION_ACTIVE;
    else
        return;
    ieee80211_resmgr_oc_sched_vap_transition_priv(resmgr, vap, priv, transition);
}

// Reports all vaps first and runs the scheduler once afterwards, so that the schedule is computed
// from the full set and not from the first few vaps.
static void start_scheduling(struct ieee80211_resmgr* resmgr)
{
    wlan_for_each_vap(resmgr->rm_ic, ieee80211_vap_iter_start_scheduling_vaps, resmgr);
    ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_VAP_TRANSITION);
}

// Compares the operation the scheduler wants now with what the radio is doing. No scheduled
// operation means no change, and so does a vap operation without a vap or with a channel that is
// not a real one.
int ieee80211_resmgr_oc_needs_channel_change(struct ieee80211_resmgr* resmgr)
{
    if (!multichan_active(resmgr))
        return 0;
    struct ieee80211_resmgr_oc_op op = resmgr->rm_cur_op;
    ieee80211_resmgr_oc_sched_get_scheduled_operation(resmgr, &op);
    // A scheduled scan goes through OC_CHANSWITCH even when a scan is already the current
    // operation, because the exit of that state is where the radio is moved to rm_pending_chan.
    if (op.type == OC_SCHED_OP_SCAN)
        return 1;
    if (op.type != OC_SCHED_OP_VAP)
        return 0;
    // Coming from a scan the change is needed even if the frequency happens to match, since the
    // scan is ended in the device layer by tune_to_vap on the way out of OC_CHANSWITCH.
    if (resmgr->rm_cur_op.type == OC_SCHED_OP_SCAN)
        return 1;
    struct ieee80211_chan* cur = resmgr->rm_ic->ic_curchan;
    struct ieee80211_chan* own = op.vap ? op.vap->iv_bsschan : nullptr;
    // Frequencies are compared, not channel pointers: two channel entries with the same frequency
    // need no switch.
    return ieee80211_chan_is_real(cur) && ieee80211_chan_is_real(own) &&
           wlan_channel_frequency(cur) != wlan_channel_frequency(own);
}

/* ---- the scheduler's off-channel request ----------------------------------------------------- */

/* The scan request takes the off-channel request's time; one held before is
   replaced. */
static void hold_offchan_request(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_event* record)
{
    struct ieee80211_resmgr_oc_sched_req* req = resmgr->rm_scan_req;
    resmgr->rm_pending_chan = (struct ieee80211_chan*)record->data;
    resmgr->rm_canpause_budget = record->wait ? record->wait : IEEE80211_RESMGR_BUDGET_UNLIMITED;
    if (req) {
        // The estimate is in milliseconds and the scheduler gets it times 1000. An estimate of 20
        // becomes 20000 and is urgent, being below 24; an estimate of 24 becomes 24000 and is not.
        ieee80211_resmgr_oc_sched_req_duration_set(req, record->estimate * 1000u);
        ieee80211_resmgr_oc_sched_req_priority_set(req, OC_REQ_PRIORITY_HIGH);
        req->urgent = record->estimate < RESMGR_URGENT_ESTIMATE_MS;
    }
    ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_OFFCHAN_HELD);
    // Copied because the request may outlive this event: if the scheduler is switched off before
    // the scan gets its slot, the copy is deferred as an ordinary off-channel request. The
    // record's node pointer is not kept in the copy.
    resmgr->rm_saved_offchan = *record;
    resmgr->rm_saved_offchan.node = nullptr;
    ieee80211_resmgr_oc_sched_req_start(resmgr, req);
    ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_START_REQUEST);
}

// Flag and saved copy are dropped together, so the copy is meaningful only while the flag is set.
// rm_pending_chan is not touched here.
static void drop_held_offchan(struct ieee80211_resmgr* resmgr)
{
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_OFFCHAN_HELD);
    memset(&resmgr->rm_saved_offchan, 0, sizeof(resmgr->rm_saved_offchan));
}

/* ---- the layer in front of BSSCHAN ---------------------------------------------------------- */

static void transition(struct ieee80211_resmgr* resmgr, wlan_if_t vap, int t)
{
    ieee80211_resmgr_oc_sched_vap_transition(resmgr, vap, ieee80211_resmgr_priv_of(vap), t);
}

/* A station that needs no key exchange is active once up. */
static bool active_when_up(wlan_if_t vap)
{
    // A vap for which this is false is not reported active at VAP_UP. Its ACTIVE transition comes
    // with VAP_AUTH_COMPLETE instead.
    return is_sta(vap) && !wlan_vap_is_key_mgmt_auth(vap);
}

/* The first live vap as the current operation, or none. */
static wlan_if_t current_op_first_live(struct ieee80211_resmgr* resmgr)
{
    wlan_if_t live = ieee80211_resmgr_find_vap(resmgr, 0);
    resmgr->rm_cur_op.type = live ? OC_SCHED_OP_VAP : OC_SCHED_OP_NONE;
    resmgr->rm_cur_op.vap = live;
    return live;
}

// Returns 1 when the event is finished here and 0 when it is left to BSSCHAN. A 0 does not mean
// nothing happened: the vap's state, its channel and the scheduler may have been updated already.
// After the event the schedule is compared with the radio, and OC_CHANSWITCH is entered if they
// differ.
int ieee80211_resmgr_off_chan_scheduler_bsschan_event_handler(struct ieee80211_resmgr* resmgr, uint16_t event,
                                                             struct ieee80211_resmgr_event* record)
{
    wlan_if_t vap = record->vap;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    bool handled = false, forced = false;

    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_VAP_UP:
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (!priv)
            return 0;
        break;
    default:
        break;
    }

    switch (event) {
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        resmgr->rm_pending_chan = (struct ieee80211_chan*)record->data;
        resmgr->rm_canpause_budget = record->wait ? record->wait : IEEE80211_RESMGR_BUDGET_UNLIMITED;
        // On a switch-on the vaps enter the schedule before the scan request does, so the scan is
        // placed among them and not into an empty schedule.
        if (ieee80211_resmgr_oc_check_and_change_state(resmgr, event) == OC_STATE_ON)
            start_scheduling(resmgr);
        if (multichan_active(resmgr)) {
            hold_offchan_request(resmgr, record);
            handled = true;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        // A zero result ends the event here, with the vap's state and channel left as they were.
        if (!ieee80211_resmgr_handle_vap_start_request(resmgr, vap)) {
            handled = true;
            break;
        }
        // State and channel must be set before the check below: it skips stopped vaps and reads
        // iv_bsschan, so otherwise the starting vap would be missed or judged by its old channel.
        priv->rv_state = VAP_STARTING;
        priv->rv_bsschan = (struct ieee80211_chan*)record->data;
        vap->iv_bsschan = (struct ieee80211_chan*)record->data;
        ieee80211_resmgr_oc_check_and_change_state(resmgr, event);
        if (multichan_active(resmgr)) {
            start_scheduling(resmgr);
            // The switch is forced even if the radio is already on the vap's frequency.
            // VAP_START_COMPLETE is sent by oc_unpause_vaps when OC_CHANSWITCH is left, so without
            // the detour the starter would get no answer from this path.
            forced = true;
            handled = true;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_UP:
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_pass_refresh_beacon_interval(resmgr);
        if (multichan_active(resmgr)) {
            if (active_when_up(vap))
                transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_ACTIVE);
            handled = true;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        // Read before the state is overwritten, so that a repeated stop event does not send the
        // scheduler a second STOP transition.
        const bool changed = priv->rv_state != VAP_STOPPED;
        priv->rv_state = VAP_STOPPED;
        if (ieee80211_resmgr_oc_check_and_change_state(resmgr, event) == OC_STATE_OFF)
            ieee80211_resmgr_vap_stopped_off_chan_scheduler_turned_off(resmgr, vap);
        // With one channel in use, the current operation follows the first vap still alive or
        // becomes none; otherwise rm_cur_op could go on naming the vap that has just stopped.
        if (!multichan_active(resmgr) && resmgr->rm_cur_op.type == OC_SCHED_OP_VAP)
            current_op_first_live(resmgr);
        if (multichan_active(resmgr)) {
            if (changed)
                transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_STOP);
            handled = true;
        }
        break;
    }
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
        break;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        handled = multichan_active(resmgr);
        break;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_oc_check_and_change_state(resmgr, event);
        if (multichan_active(resmgr)) {
            // The scan request is withdrawn and the schedule recomputed before the scheduler is
            // asked what comes next. If nothing is due, the next slot is pulled in and the timer
            // event is run by hand. BSSCHAN_SWITCH_COMPLETE is sent before the change to
            // OC_CHANSWITCH further down, so it does not wait for the retune.
            ieee80211_resmgr_oc_sched_req_stop(resmgr, resmgr->rm_scan_req);
            ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_START_REQUEST);
            struct ieee80211_resmgr_oc_op op = {OC_SCHED_OP_NONE, nullptr};
            ieee80211_resmgr_oc_sched_get_scheduled_operation(resmgr, &op);
            if (op.type == OC_SCHED_OP_NONE) {
                /* The radio goes home now, not at the scan slot's end. */
                ieee80211_resmgr_oc_sched_pull_in_next_slot(resmgr);
                ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_TSF_TIMER_EXPIRED);
            }
            ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
            handled = true;
        }
        drop_held_offchan(resmgr);
        break;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        // The new channel is stored first because the check reads iv_bsschan. The move can turn
        // the scheduler on, when the vap leaves a shared channel, or off, when it joins the
        // others.
        priv->rv_bsschan = (struct ieee80211_chan*)record->data;
        vap->iv_bsschan = (struct ieee80211_chan*)record->data;
        if (ieee80211_resmgr_oc_check_and_change_state(resmgr, event) == OC_STATE_ON)
            start_scheduling(resmgr);
        if (multichan_active(resmgr)) {
            ieee80211_resmgr_notify(resmgr, CHAN_SWITCH_COMPLETE, 0, vap);
            handled = true;
        }
        break;
    // During a scan slot the event is swallowed by the early return, which also bypasses the
    // channel-change test at the end, so a vap slot falling due cannot take the radio off the scan
    // channel.
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED:
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED:
    case IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST:
        /* The scan slot in progress keeps the radio until the scan gives it back. */
        if (multichan_active(resmgr) && resmgr->rm_cur_op.type == OC_SCHED_OP_SCAN &&
            ieee80211_resmgr_oc_sched_get_req_status(resmgr, resmgr->rm_scan_req) == OC_SCHED_REQ_SCHEDULED)
            return 1;
        ieee80211_resmgr_oc_sched_event(resmgr, event);
        handled = true;
        break;
    case IEEE80211_RESMGR_EVENT_MEDIA_STREAM_STATE_CHANGE:
        if (multichan_active(resmgr)) {
            ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE);
            handled = true;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE:
        // A station with key exchange was not reported active at VAP_UP, so it is now. If its
        // first request still has its slot, that request is stopped before the transition.
        if (multichan_active(resmgr) && priv) {
            struct ieee80211_resmgr_oc_sched_req* start = priv->rv_sched_req[0];
            if (is_sta(vap) && wlan_vap_is_key_mgmt_auth(vap) &&
                ieee80211_resmgr_oc_sched_get_req_status(resmgr, start) == OC_SCHED_REQ_SCHEDULED)
                ieee80211_resmgr_oc_sched_req_stop(resmgr, start);
            transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_ACTIVE);
            handled = true;
        }
        break;
    default:
        return 0;
    }

    if (forced || ieee80211_resmgr_oc_needs_channel_change(resmgr))
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    return handled ? 1 : 0;
}

/* ---- pausing and unpausing the vaps of a channel ---------------------------------------------- */

int ieee80211_resmgr_oc_pause_vaps(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    struct ieee80211_resmgr* resmgr = ic->ic_resmgr;
    if (!resmgr->rm_oc_scheduler)
        return 0;
    wlan_if_t vaps[RESMGR_MAX_CHAN_VAPS];
    int n = ieee80211_resmgr_oc_sched_get_vaps_on_chan(resmgr->rm_oc_scheduler, vap->iv_bsschan, vaps,
                                                       RESMGR_MAX_CHAN_VAPS);
    // Zero tells the entry of OC_CHANSWITCH that there is nothing to wait for, and it then posts
    // the switch event itself.
    if (n == 0)
        return 0;
    // Reset before the first pause is asked for, because pause_done ends the switch when failed
    // plus completed equals rm_vaps_to_pause. With three vaps, two completions and one failure
    // make 2 + 1 = 3 and the radio moves on.
    resmgr->rm_pauses_failed = 0;
    resmgr->rm_pauses_completed = 0;
    resmgr->rm_vaps_to_pause = (uint8_t)n;

    wlan_if_t failed = nullptr;
    for (int i = 0; i < n; i++) {
        wlan_if_t v = vaps[i];
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(v);
        if (!priv)
            return 0;
        priv->rv_data_paused = is_sta(v) && priv->rv_state == VAP_ACTIVE && priv->rv_data_paused == 0 &&
                               ieee80211_vap_pause_data(v) == 0;
        int status = ieee80211_vap_pause(v, ic->ic_vap_pause_option);
        if (ic->ic_ocs_node_pause) {
            kdl_os_spin_lock(&v->iv_lock);
            // The mark is tested and set under the vap's lock so that one caller alone issues the
            // device-layer pause; the device calls themselves are made after the lock is released.
            bool first = priv->rv_lmac_paused == 0;
            if (first)
                priv->rv_lmac_paused = 1;
            os_spin_unlock(&v->iv_lock);
            if (first) {
                ic->ic_vap_lmac_pause_control(ic, v, 1);
                if (is_sta(v)) {
                    // Counts the node pauses still to be taken back. The call with 0 takes the
                    // pause, and pause_done matches it with a call with 1 when the vap's own pause
                    // completes.
                    priv->rv_node_pause_count++;
                    ic->ic_vap_nodes_pause_control(ic, v, 0, RESMGR_NODES_PAUSE_OC);
                }
            }
        }
        priv->rv_pause_kind = 0;
        // A starting vap keeps its state, because oc_unpause_vaps recognises it by VAP_STARTING
        // and reports its start as complete. A stopped one must not come back to life as paused.
        if (!stopped(priv->rv_state) && priv->rv_state != VAP_STARTING)
            priv->rv_state = VAP_PAUSE_REQUESTED;
        if (status != 0) {
            resmgr->rm_pauses_failed++;
            failed = v;
        }
    }
    // Covers the case where every pause was refused at once and no completion will arrive to end
    // the switch. With two vaps both refused, 2 + 0 equals 2 and the event is posted here. With
    // one refused, 1 + 0 does not match, and the other vap's outcome ends the switch in
    // pause_done.
    if (resmgr->rm_pauses_failed &&
        resmgr->rm_pauses_failed + resmgr->rm_pauses_completed == resmgr->rm_vaps_to_pause) {
        struct ieee80211_resmgr_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.vap = failed;
        ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL, &ev);
    }
    return 1;
}

/* A paused vap goes back to work: forced pauses are undone by force. */
static void unpause_one(wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv)
{
    // rv_pause_kind tells how the vap was paused: 0 for a pause that was requested or completed
    // normally, 1 for a forced one, -1 for none. The undo must match the kind.
    if (priv->rv_pause_kind == 1) {
        ieee80211_vap_force_unpause(vap);
    } else {
        ieee80211_vap_unpause(vap);
        /* A forced pause taken meanwhile keeps the device layer paused. */
        kdl_os_spin_lock(&vap->iv_lock);
        bool forced = (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) != 0;
        os_spin_unlock(&vap->iv_lock);
        if (!forced)
            ieee80211_resgmr_lmac_vap_pause_control(vap, 0);
    }
    priv->rv_pause_kind = -1;
    priv->rv_state = VAP_ACTIVE;
    if (is_sta(vap) && priv->rv_data_paused) {
        ieee80211_vap_unpause_data(vap);
        priv->rv_data_paused = 0;
    }
}

void ieee80211_resmgr_oc_unpause_vaps(wlan_if_t vap)
{
    struct ieee80211_resmgr* resmgr = vap->iv_ic->ic_resmgr;
    if (!resmgr->rm_oc_scheduler)
        return;
    wlan_if_t vaps[RESMGR_MAX_CHAN_VAPS];
    int n = ieee80211_resmgr_oc_sched_get_vaps_on_chan(resmgr->rm_oc_scheduler, vap->iv_bsschan, vaps,
                                                       RESMGR_MAX_CHAN_VAPS);
    for (int i = 0; i < n; i++) {
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vaps[i]);
        if (!priv)
            continue;
        // A starting vap has no pause to undo. What it waits for is the radio reaching its
        // channel, so its start is reported as successful here, while its state stays VAP_STARTING
        // until VAP_UP arrives.
        if (priv->rv_state == VAP_STARTING)
            ieee80211_resmgr_notify_vap_start_complete(resmgr, vaps[i], 0);
        else if (priv->rv_state == VAP_PAUSE_REQUESTED || priv->rv_state == VAP_PAUSED)
            unpause_one(vaps[i], priv);
    }
}

/* Makes the vap's own channel the radio's, after a scan slot or when the
   radio is elsewhere. */
static void tune_to_vap(struct ieee80211_resmgr* resmgr, wlan_if_t vap, bool after_scan)
{
    wlan_dev_t ic = resmgr->rm_ic;
    // The current channel is set before the scan is ended and the hardware retuned, so both calls
    // already find the vap's channel in ic_curchan. The comparison below then matches and no
    // second tune follows.
    if (after_scan && ieee80211_chan_is_real(vap->iv_bsschan)) {
        ic->ic_curchan = vap->iv_bsschan;
        ic->ic_scan_end(ic);
        ic->ic_set_channel(ic);
    }
    // Compares channel entries by pointer, so another entry with the same frequency still causes a
    // retune.
    if (ic->ic_curchan != vap->iv_bsschan)
        ieee80211_resmgr_tune(resmgr, vap->iv_bsschan);
}

void ieee80211_resmgr_vap_stopped_off_chan_scheduler_turned_off(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    (void)vap;
    // Does nothing while several channels are still in use, so a caller may invoke it after a
    // check without looking at the result.
    if (multichan_active(resmgr))
        return;
    // Saved before current_op_first_live overwrites the current operation; tune_to_vap below needs
    // to know whether the radio is coming from a scan.
    resmgr->rm_prev_op = resmgr->rm_cur_op;
    wlan_if_t live = current_op_first_live(resmgr);

    // An off-channel request held for the scheduler would be lost once it is off. With no live vap
    // the radio goes to the foreign channel at once; with one, the request is queued again for the
    // single-channel path.
    if (ieee80211_resmgr_flags(resmgr) & IEEE80211_RESMGR_F_OFFCHAN_HELD) {
        if (!live) {
            ieee80211_resmgr_switch_to_offchan(resmgr, resmgr->rm_pending_chan);
            resmgr->rm_pending_chan = nullptr;
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        } else {
            /* Served by the single-channel path once the machine is back in BSSCHAN. */
            ieee80211_resmgr_defer_event(resmgr, nullptr, &resmgr->rm_saved_offchan,
                                         IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST);
        }
        drop_held_offchan(resmgr);
    }
    if (!live)
        return;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(live);
    // A vap still starting is handed to VAPSTARTING and is neither tuned nor unpaused here.
    if (priv->rv_state == VAP_STARTING) {
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return;
    }
    if (priv->rv_state < VAP_ACTIVE || priv->rv_state > VAP_PAUSED)
        return;
    tune_to_vap(resmgr, live, resmgr->rm_prev_op.type == OC_SCHED_OP_SCAN);
    if (priv->rv_state == VAP_PAUSE_REQUESTED || priv->rv_state == VAP_PAUSED)
        unpause_one(live, priv);
    else
        priv->rv_state = VAP_ACTIVE;
    ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
}

/* ---- OC_CHANSWITCH --------------------------------------------------------------------------- */

static void post_switch_channel(struct ieee80211_resmgr* resmgr)
{
    struct ieee80211_resmgr_event ev;
    memset(&ev, 0, sizeof(ev));
    ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL, &ev);
}

// On entry rm_cur_op still names the operation being left, so it is the old channel's vaps that
// get paused. Leaving a scan or an idle radio involves no vap, and the switch event is posted
// straight away.
void ieee80211_resmgr_state_oc_chanswitch_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    wlan_if_t vap = resmgr->rm_cur_op.type == OC_SCHED_OP_VAP ? resmgr->rm_cur_op.vap : nullptr;
    /* With nothing paused no completion would end the switch: it goes on at once. */
    if (!vap || !multichan_active(resmgr) || !ieee80211_resmgr_oc_pause_vaps(vap))
        post_switch_channel(resmgr);
}

// The retune sits in the exit, so each way out of the state ends on the scheduled channel. If the
// scheduler was switched off meanwhile the exit does nothing, since the function that handles the
// switch-off has already chosen channel and state.
void ieee80211_resmgr_state_oc_chanswitch_exit(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    if (!multichan_active(resmgr))
        return;
    resmgr->rm_prev_op = resmgr->rm_cur_op;
    ieee80211_resmgr_oc_sched_get_scheduled_operation(resmgr, &resmgr->rm_cur_op);
    char now[32], before[32];
    MC_DPRINTF(resmgr, "%s: %s -> %s\n", __func__, ieee80211_resmgr_oc_op_to_string(&resmgr->rm_prev_op, before, 32),
               ieee80211_resmgr_oc_op_to_string(&resmgr->rm_cur_op, now, 32));
    switch (resmgr->rm_cur_op.type) {
    case OC_SCHED_OP_VAP:
        if (!resmgr->rm_cur_op.vap)
            break;
        // Tuning comes before unpausing, otherwise the vaps would resume while the radio is still
        // on the channel being left.
        tune_to_vap(resmgr, resmgr->rm_cur_op.vap, resmgr->rm_prev_op.type == OC_SCHED_OP_SCAN);
        ieee80211_resmgr_oc_unpause_vaps(resmgr->rm_cur_op.vap);
        break;
    case OC_SCHED_OP_SCAN:
        // The held request is served at this point. Dropping it afterwards keeps a later
        // switch-off of the scheduler from queueing the same request a second time.
        ieee80211_resmgr_switch_to_offchan(resmgr, resmgr->rm_pending_chan);
        resmgr->rm_pending_chan = nullptr;
        drop_held_offchan(resmgr);
        break;
    default:
        break;
    }
}

/* A vap's own pause completed or failed: the device layer is told, a failure
   is forced. */
static void pause_done(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_resmgr_vap_priv* priv,
                       bool complete)
{
    wlan_dev_t ic = resmgr->rm_ic;
    if (!stopped(priv->rv_state) && priv->rv_state != VAP_STARTING)
        priv->rv_state = VAP_PAUSED;
    // Stays 1 throughout the device-layer calls below and is cleared before the state change, so
    // no path may return in between.
    ic->ic_mcc_pause = 1;
    if (complete) {
        priv->rv_pause_kind = 0;
        resmgr->rm_pauses_completed++;
        // Without node pausing, the device layer is paused only now. With it, oc_pause_vaps has
        // already done that, and what remains is to release the station's node pause and pass the
        // completed pause down.
        if (!ic->ic_ocs_node_pause) {
            ieee80211_resgmr_lmac_vap_pause_control(vap, 1);
        } else {
            if (is_sta(vap) && priv->rv_node_pause_count > 0) {
                priv->rv_node_pause_count--;
                ic->ic_vap_nodes_pause_control(ic, vap, 1, RESMGR_NODES_PAUSE_OC);
            }
            ic->ic_vap_pause_control(ic, vap, 1, (uint32_t)ic->ic_mcc_pause);
        }
    } else {
        priv->rv_pause_kind = 1;
        resmgr->rm_pauses_failed++;
        if (!ic->ic_ocs_node_pause) {
            ieee80211_vap_force_pause(vap);
        } else if (is_sta(vap)) {
            // Remembers, before the count drops, whether a node pause is outstanding, because the
            // forced pause has to be told.
            int nodes = priv->rv_node_pause_count > 0;
            if (nodes)
                priv->rv_node_pause_count--;
            ieee80211_vap_oc_force_pause_sta(vap, nodes);
        } else {
            ieee80211_vap_oc_force_pause_ap(vap);
        }
    }
    // The separate data pause spans only the time from the pause request to its outcome, so it is
    // released on failure as well as on completion.
    if (is_sta(vap) && priv->rv_data_paused) {
        ieee80211_vap_unpause_data(vap);
        priv->rv_data_paused = 0;
    }
    MC_DPRINTF(resmgr, "%s: vap-%d %s at %u\n", __func__, (int)vap->iv_unit, complete ? "paused" : "forced",
               ic->ic_gettsf32(ic));
    ic->ic_mcc_pause = 0;
    // Counted after this vap's outcome was added, so the last vap to report moves the machine on.
    // With two vaps the first gives 1 of 2 and the state stays; the second gives 2 of 2.
    if (resmgr->rm_pauses_failed + resmgr->rm_pauses_completed == resmgr->rm_vaps_to_pause)
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
}

// Handles events that arrive in the middle of a switch. Vap changes are recorded and passed to the
// scheduler without starting another switch, because the exit of this state reads the schedule
// afresh.
static bool oc_chanswitch_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    wlan_if_t vap = record->vap;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL:
        if (!priv)
            return false;
        pause_done(resmgr, vap, priv, event == IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        return priv != nullptr;
    case IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL:
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        if (ieee80211_resmgr_handle_vap_start_request(resmgr, vap)) {
            priv->rv_state = VAP_STARTING;
            priv->rv_bsschan = (struct ieee80211_chan*)record->data;
            transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_START);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_UP:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_pass_refresh_beacon_interval(resmgr);
        if (active_when_up(vap))
            transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_ACTIVE);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE:
        if (!vap)
            return false;
        transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_ACTIVE);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        if (!priv)
            return false;
        const bool changed = priv->rv_state != VAP_STOPPED;
        priv->rv_state = VAP_STOPPED;
        if (changed)
            transition(resmgr, vap, OC_SCHED_VAP_TRANSITION_STOP);
        // Comes after the STOP transition, while the scheduler still runs. If the check then
        // switches it off, the next call picks the single-channel state to go to; if not, that
        // call returns at once.
        ieee80211_resmgr_oc_check_and_change_state(resmgr, event);
        ieee80211_resmgr_vap_stopped_off_chan_scheduler_turned_off(resmgr, vap);
        return true;
    }
    // Held without a new channel check. It is served on leaving this state if the scheduler has
    // picked the scan by then, and otherwise waits for its slot.
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        hold_offchan_request(resmgr, record);
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        /* Replayed at the next BSSCHAN entry; it withdraws a deferred off-channel request. */
        ieee80211_resmgr_defer_event(resmgr, nullptr, record, event);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

int ieee80211_resmgr_state_oc_chanswitch_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, oc_chanswitch_event);
}
