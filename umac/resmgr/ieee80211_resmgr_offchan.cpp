// Off-channel periods of the "ResMgr" machine in single-channel operation:
// CANPAUSE waits until every vap can pause (or the wait is spent), PAUSING
// pauses the active vaps, OFFCHAN holds the radio on the foreign channel and
// RESUMING brings it back and unpauses the vaps.
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/vap/ieee80211_vap.h"

// Carries an off-channel request from the first check to the return home, with one event function
// for each state and entry or exit functions around it. The target channel travels in
// rm_pending_chan, which is cleared once it has been used. Vaps answer pause and resume calls with
// events, and after each answer the vaps are counted anew to decide on the next state. The flags
// word read here holds the mark for a wanted return home and, in its low byte, the number of
// failed pauses. A period ends in BSSCHAN, or in IDLE when no vap is running.
static uint16_t flags_of(struct ieee80211_resmgr* resmgr)
{
    return ieee80211_resmgr_flags(resmgr);
}

// The count shares its word with the marks, so the mask has to cut these off before the value is
// compared.
static uint8_t pause_failures(struct ieee80211_resmgr* resmgr)
{
    return (uint8_t)(flags_of(resmgr) & IEEE80211_RESMGR_F_PAUSE_FAILURES);
}

static void reset_pause_failures(struct ieee80211_resmgr* resmgr)
{
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_PAUSE_FAILURES);
}

/* One more failure in the low byte (the machine is its only writer). */
static void count_pause_failure(struct ieee80211_resmgr* resmgr)
{
    uint8_t n = pause_failures(resmgr);
    // The count stops at 255, because 256 would spill into the marks above the low byte.
    if (n == 0xFF)
        return;
    // The bits of the old count have to go first: with the 1 left in place, adding a 2 would read
    // as 3.
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_PAUSE_FAILURES);
    ieee80211_resmgr_flag_set(resmgr, (uint16_t)(n + 1));
}

static void arm_canpause_timer(struct ieee80211_resmgr* resmgr, uint32_t ms)
{
    MpTimerSet(&resmgr->rm_canpause_timer, ms);
}

/* ---- CANPAUSE ---------------------------------------------------------------------------------- */

void ieee80211_resmgr_state_canpause_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    /* A return asked for while vaps made way for a start may still be
       marked; in this period the mark is PAUSING's own. */
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
    /* Group owners announce the absence a little before the radio leaves. */
    int announced = ieee80211_rm_send_noa_for_active_go(resmgr, 1);
    // With nobody told, the timer is set to 0 instead of going on from here, so the first check is
    // made by the timer event in both cases.
    arm_canpause_timer(resmgr, announced ? IEEE80211_RESMGR_CANPAUSE_STEP_MS : 0);
}

static bool canpause_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    // Cases that work on a vap return false when there is no record for it.
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER: {
        // Each failed check costs one step, and a budget of 0 lets the pauses begin even if a vap
        // is not ready. With a step of 10 and an unlimited mark of 1, say, 25 goes to 15, 5 and 0,
        // while 11 goes straight to 0 instead of landing on the mark.
        uint32_t budget = resmgr->rm_canpause_budget;
        if (ieee80211_resmgr_pass_can_pause(resmgr) || budget == 0) {
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_PAUSING);
        } else {
            /* A spent wait never reads as the unlimited one. */
            if (budget != IEEE80211_RESMGR_BUDGET_UNLIMITED)
                resmgr->rm_canpause_budget =
                    budget > IEEE80211_RESMGR_CANPAUSE_STEP_MS + IEEE80211_RESMGR_BUDGET_UNLIMITED
                        ? budget - IEEE80211_RESMGR_CANPAUSE_STEP_MS
                        : 0;
            arm_canpause_timer(resmgr, IEEE80211_RESMGR_CANPAUSE_STEP_MS);
        }
        return true;
    }
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        if (!ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap))
            return true;
        // A start that needs the scheduler is put off, and the wait for the pauses goes on with
        // its timer.
        if (ieee80211_resmgr_needs_oc_scheduler(resmgr, event, record)) {
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
            return true;
        }
        /* The start comes first: the off-channel request is refused. */
        MpTimerCancel(&resmgr->rm_canpause_timer);
        ieee80211_resmgr_notify(resmgr, OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING, nullptr);
        // The wanted channel is not passed to ieee80211_resmgr_choose_start_channel, so it has to
        // be in the vap's record before the call.
        priv->rv_state = VAP_STARTING;
        priv->rv_bsschan = (struct ieee80211_chan*)record->data;
        ieee80211_resmgr_choose_start_channel(resmgr, record->vap, false);
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (!priv)
            return false;
        // The off-channel request is given up in either case, whether the switch is made now or
        // deferred.
        MpTimerCancel(&resmgr->rm_canpause_timer);
        ieee80211_resmgr_notify(resmgr, OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING, nullptr);
        if (ieee80211_resmgr_needs_oc_scheduler(resmgr, event, record))
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
        else
            ieee80211_resmgr_chanswitch(resmgr, record->vap, (struct ieee80211_chan*)record->data, true);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        if (s.running == 0) {
            /* Nothing to pause any more: the request is served at once. */
            ieee80211_resmgr_switch_to_offchan(resmgr, resmgr->rm_pending_chan);
            resmgr->rm_pending_chan = nullptr;
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // No vap has been told to pause yet and the radio is still at home, so the return is
        // confirmed at once without going through RESUMING.
        resmgr->rm_pending_chan = nullptr;
        ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

// Only names the handler; ieee80211_resmgr_run_state_event gets it along with the raw event data.
// The other states' event functions are built the same way.
int ieee80211_resmgr_state_canpause_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, canpause_event);
}

/* ---- PAUSING --------------------------------------------------------------------------------------- */

void ieee80211_resmgr_state_pausing_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    // The vaps answer later with VAP_PAUSE_COMPLETE or VAP_PAUSE_FAIL, and pausing_event works out
    // from these when to leave the state.
    ieee80211_resmgr_pass_pause(resmgr);
    ieee80211_resmgr_pass_cancel_pausing(resmgr);
}

void ieee80211_resmgr_state_pausing_exit(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    // Done on the way out, so whichever path is taken, the next period starts with no failures
    // counted and no return home marked.
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING | IEEE80211_RESMGR_F_PAUSE_FAILURES);
}

/* The radio goes back to where it is (the BSS channel) and resumes there. */
static void resume_here(struct ieee80211_resmgr* resmgr)
{
    // RESUMING takes its channel from rm_pending_chan, so the current channel has to replace the
    // off-channel target there.
    resmgr->rm_pending_chan = resmgr->rm_ic->ic_curchan;
    ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
    ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_RESUMING);
}

/* The paused vaps are back and the radio never left: the off-channel request
   is refused, or the home channel asked for meanwhile is confirmed. */
static void pausing_given_up(struct ieee80211_resmgr* resmgr)
{
    // One of the two messages goes out, not both. If a start set the mark, the off-channel request
    // has already been answered with IEEE80211_E_PENDING and must not be answered again.
    if (flags_of(resmgr) & IEEE80211_RESMGR_F_BSSCHAN_PENDING) {
        ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
        ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
    } else {
        ieee80211_resmgr_notify(resmgr, OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_FAIL, nullptr);
    }
    ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
}

static bool pausing_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    // Taken once for the whole event. When it is set, the cases below stay on the home channel
    // where they would otherwise leave it.
    const bool back_home = (flags_of(resmgr) & IEEE80211_RESMGR_F_BSSCHAN_PENDING) != 0;
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
        if (!priv)
            return false;
        // A vap that stopped while its pause was under way must not count as paused.
        if (priv->rv_state != VAP_STOPPED)
            priv->rv_state = VAP_PAUSED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // The radio may leave only when no vap is active any more; if home was asked for
        // meanwhile, the vaps resume where they are.
        if (s.active == 0) {
            if (!back_home)
                ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_OFFCHAN);
            else
                resume_here(resmgr);
        } else if (s.active == 1 && pause_failures(resmgr) > 0) {
            /* Only the vap that could not pause is left: give up. */
            if (!back_home) {
                // Say the first of three vaps fails and the other two then pause: active goes 3,
                // 2, 1 with one failure counted. The two are resumed here, and their
                // VAP_RESUME_COMPLETE events lead to pausing_given_up.
                ieee80211_resmgr_pass_unpause(resmgr, ic->ic_curchan);
                reset_pause_failures(resmgr);
            } else {
                resume_here(resmgr);
            }
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL:
        count_pause_failure(resmgr);
        ieee80211_resmgr_count_vaps(resmgr, ic->ic_curchan, &s);
        // More active vaps than failures means that some still owe an answer. If the failing vap
        // is the last of three to answer, one is active against one failure, and the two paused
        // ones are resumed.
        if (s.active != pause_failures(resmgr))
            return true;
        if (s.paused > 0) {
            if (!back_home)
                ieee80211_resmgr_pass_unpause(resmgr, ic->ic_curchan);
            else
                resume_here(resmgr);
        } else {
            // No vap was paused, so no resume will follow and the answer goes out now.
            pausing_given_up(resmgr);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_count_vaps(resmgr, ic->ic_curchan, &s);
        // The last of the vaps resumed after a failure is back, so the attempt can be closed.
        if (s.paused == 0)
            pausing_given_up(resmgr);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        if (ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap)) {
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
            /* The start comes first: the radio returns once the pauses are done. */
            if (!back_home && pause_failures(resmgr) == 0) {
                // The mark set next keeps a second start from sending this again and turns the
                // last VAP_PAUSE_COMPLETE towards RESUMING instead of OFFCHAN. After a counted
                // failure nothing is sent here, as pausing_given_up gives the answer.
                ieee80211_resmgr_notify(resmgr, OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING, nullptr);
                ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
            }
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        // With no vap running there is nothing left to pause. The off-channel request is served at
        // once, or the return home is confirmed if that was asked for.
        if (s.running == 0) {
            if (!back_home) {
                ieee80211_resmgr_switch_to_offchan(resmgr, resmgr->rm_pending_chan);
                resmgr->rm_pending_chan = nullptr;
            } else {
                ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
                ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
            }
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_count_vaps(resmgr, ic->ic_curchan, &s);
        // While a vap is still active its pause may be under way, so the wish is only marked and
        // acted on when the answers are in. With all of them paused the vaps resume at once, and
        // with none paused either, home is simply confirmed.
        if (s.active > 0) {
            ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_BSSCHAN_PENDING);
        } else if (s.paused > 0) {
            resmgr->rm_pending_chan = ic->ic_curchan;
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_RESUMING);
        } else {
            resmgr->rm_pending_chan = nullptr;
            ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        return ieee80211_resmgr_defer_for_vap(resmgr, event, record);
    default:
        /* A second OFFCHAN_REQUEST is dropped here. */
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

int ieee80211_resmgr_state_pausing_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, pausing_event);
}

/* ---- OFFCHAN ----------------------------------------------------------------------------------------- */

void ieee80211_resmgr_state_offchan_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    ieee80211_resmgr_switch_to_offchan(resmgr, resmgr->rm_pending_chan);
    // Used up here; a further OFFCHAN_REQUEST brings its channel in record->data.
    resmgr->rm_pending_chan = nullptr;
}

static bool offchan_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        if (!ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap))
            return true;
        // The start waits in both cases: until the paused vaps are back if the period is cut
        // short, or for the scheduler's turn if it is needed.
        ieee80211_resmgr_defer_event(resmgr, priv, record, event);
        if (!ieee80211_resmgr_needs_oc_scheduler(resmgr, event, record)) {
            /* The start cuts the period short: back to the paused vaps. */
            ieee80211_resmgr_notify(resmgr, OFFCHAN_ABORTED, 0, nullptr);
            resmgr->rm_pending_chan = ieee80211_resmgr_pass_paused_channel(resmgr);
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_RESUMING);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
        if (s.running == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);   /* the radio stays */
        return true;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // The vaps stay paused, so the radio goes straight from one foreign channel to the next.
        ieee80211_resmgr_switch_to_offchan(resmgr, (struct ieee80211_chan*)record->data);
        return true;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // The radio has been sent elsewhere, so home is taken from the paused vaps and not from
        // ic_curchan as in resume_here.
        resmgr->rm_pending_chan = ieee80211_resmgr_pass_paused_channel(resmgr);
        ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_RESUMING);
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        return ieee80211_resmgr_defer_for_vap(resmgr, event, record);
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

int ieee80211_resmgr_state_offchan_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, offchan_event);
}

/* ---- RESUMING ------------------------------------------------------------------------------------------- */

void ieee80211_resmgr_state_resuming_entry(void* context)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)context;
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_chan* chan = resmgr->rm_pending_chan;
    if (!ieee80211_chan_is_real(chan))
        return;
    // ic_set_channel is given no channel, so ic_curchan has to be set before it. The vaps are told
    // to resume only after the switch, since they would otherwise send on the foreign channel.
    ic->ic_curchan = chan;
    ic->ic_scan_end(ic);
    ic->ic_set_channel(ic);
    ic->ic_scan_antdiv_resume(ic);
    ieee80211_resmgr_pass_unpause(resmgr, chan);
    /* Back home: no off-channel period is in progress any more. */
    resmgr->rm_pending_chan = nullptr;
}

static bool resuming_event(struct ieee80211_resmgr* resmgr, uint16_t event, struct ieee80211_resmgr_event* record)
{
    wlan_dev_t ic = resmgr->rm_ic;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(record->vap);
    struct ieee80211_resmgr_vap_summary s;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        if (!priv)
            return false;
        priv->rv_state = VAP_ACTIVE;
        ieee80211_resmgr_count_vaps(resmgr, ic->ic_curchan, &s);
        // Home is confirmed with the last vap: of two paused ones, the first VAP_RESUME_COMPLETE
        // leaves one paused and only the second sends the message.
        if (s.paused == 0) {
            ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        if (!priv)
            return false;
        priv->rv_state = VAP_STOPPED;
        ieee80211_resmgr_count_vaps(resmgr, ic->ic_curchan, &s);
        // A stop can take the place of the last missing resume, so home is confirmed here too.
        // IDLE is tested first below, because with no vap running BSSCHAN would be the wrong state
        // even though none is paused.
        if (s.paused == 0)
            ieee80211_resmgr_notify(resmgr, BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
        if (s.running == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_IDLE);
        else if (s.paused == 0)
            ieee80211_resmgr_change_state(resmgr, IEEE80211_RESMGR_STATE_BSSCHAN);
        return true;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!priv)
            return false;
        // Put off because the vaps are still on their way back; a start that needs no further
        // handling is dropped.
        if (ieee80211_resmgr_handle_vap_start_request(resmgr, record->vap))
            ieee80211_resmgr_defer_event(resmgr, priv, record, event);
        return true;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        return ieee80211_resmgr_defer_for_vap(resmgr, event, record);
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        /* Served from BSSCHAN once the vaps are back. */
        ieee80211_resmgr_defer_event(resmgr, nullptr, record, event);
        return true;
    default:
        return ieee80211_resmgr_oc_sched_event(resmgr, event);
    }
}

int ieee80211_resmgr_state_resuming_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return ieee80211_resmgr_run_state_event(context, event, length, data, resuming_event);
}
