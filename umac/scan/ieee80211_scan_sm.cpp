// The scanner's state machine "scan": leaving and regaining the home channel
// through the resource manager, visiting each channel passively or with
// probe requests, the dwell decisions, the end of a scan, and stop, cancel
// and preemption. Every decision runs in the machine's event context (a
// PASSIVE work item), one event at a time; timers, the receive path and
// notifications only post events.
#include <cstdarg>

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/power/ieee80211_power.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap_create.h"

// Events wait here until the work item runs them. The receive path holds itself to one beacon
// event per visit, so a busy channel does not use up these places.
#define SCANNER_SM_QUEUE_DEPTH 16
#define SCANNER_SM_DELIVERY_WORKITEM 0

// Indexed by event number, both in the debug prints below and by the state machine, so the order
// has to follow the SCANNER_EVENT_ values. A name left out shifts the later ones and leaves a null
// entry at the end.
static const char* const kEventNames[SCANNER_EVENT_NAME_COUNT] = {
    "NONE",
    "PROBEDELAY_EXPIRE",
    "MINDWELL_EXPIRE",
    "MAXDWELL_EXPIRE",
    "RESTTIME_EXPIRE",
    "EXIT_CRITERIA_EXPIRE",
    "FAKESLEEP_ENTERED",
    "FAKESLEEP_FAILED",
    "RECEIVED_BEACON",
    "SCAN_REQUEST",
    "CANCEL_REQUEST",
    "RESTART_REQUEST",
    "MAXSCANTIME_EXPIRE",
    "FAKESLEEP_EXPIRE",
    "RADIO_MEASUREMENT_EXPIRE",
    "PROBE_REQUEST_TIMER",
    "BSSCHAN_SWITCH_COMPLETE",
    "OFFCHAN_SWITCH_COMPLETE",
    "OFFCHAN_SWITCH_FAILED",
    "OFFCHAN_SWITCH_ABORTED",
    "OFFCHAN_RETRY_EXPIRE",
    "CHAN_SWITCH_COMPLETE",
    "SCHEDULE_BSS_COMPLETE",
    "TERMINATING_TIMEOUT",
    "EXTERNAL_EVENT",
    "PREEMPT_REQUEST",
    "FATAL_ERROR",
};

/* ---- small helpers --------------------------------------------------------------- */

static inline uint64_t now_ms(void) { return os_get_timestamp_ms(); }

/* ms since t, as a signed 32-bit difference. */
static inline int32_t elapsed_ms(uint64_t t) { return (int32_t)(uint32_t)(now_ms() - t); }

// The run flags and ss_state are changed in the event context but also read by callers such as
// ieee80211_scan_stop. Each access is therefore one atomic operation, and the setters change only
// the bits they are given.
static inline bool run_flag(const struct ieee80211_scanner* ss, uint32_t bit)
{
    return (__atomic_load_n(&ss->ss_run_flags, __ATOMIC_SEQ_CST) & bit) != 0;
}
static inline void run_flags_set(struct ieee80211_scanner* ss, uint32_t bits)
{
    __atomic_fetch_or(&ss->ss_run_flags, bits, __ATOMIC_SEQ_CST);
}
static inline void run_flags_clear(struct ieee80211_scanner* ss, uint32_t bits)
{
    __atomic_fetch_and(&ss->ss_run_flags, ~bits, __ATOMIC_SEQ_CST);
}
static inline void state_set(struct ieee80211_scanner* ss, uint32_t bits)
{
    __atomic_fetch_or(&ss->ss_state, bits, __ATOMIC_SEQ_CST);
}
static inline void state_clear(struct ieee80211_scanner* ss, uint32_t bits)
{
    __atomic_fetch_and(&ss->ss_state, ~bits, __ATOMIC_SEQ_CST);
}
static inline bool in_progress(const struct ieee80211_scanner* ss)
{
    return (ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_IN_PROGRESS) != 0;
}

// A null vap counts as not ready, which matters because the idle entry clears ss_vap. A readiness
// hook on the scanner, when set, takes the place of the general test.
static bool vap_ready(struct ieee80211_scanner* ss, wlan_if_t vap)
{
    if (!vap)
        return false;
    return ss->ss_vap_ready ? ss->ss_vap_ready(vap) != 0 : ieee80211_vap_is_ready(vap) != 0;
}

// A radio without the hook counts as having no active Bluetooth, so the scan is then never held
// back for it.
static bool bt_coex_active(struct ieee80211_scanner* ss)
{
    wlan_dev_t ic = ss->ss_ic;
    return ic->ic_bt_coex_get_info && ic->ic_bt_coex_get_info(ic, 1, nullptr) != 0;
}

// IEEE80211_CHAN_ANYC is a marker and not a channel to tune to, so it has to be sorted out before
// the pointer is used.
static bool chan_is_real(const struct ieee80211_chan* c) { return c && c != IEEE80211_CHAN_ANYC; }

// Returns null once the list is used up. During a visit the index has already moved on, so this
// names the channel after the one being listened to; in the radio measurement state it still names
// the measured channel.
static struct ieee80211_chan* next_channel(struct ieee80211_scanner* ss)
{
    return ss->ss_next_channel < ss->ss_num_channels ? ss->ss_channels[ss->ss_next_channel] : nullptr;
}

/* The request flags, loaded atomically: a priority change sets a flag of the
   word from another context while the scan runs. */
static uint16_t scan_flags(const struct ieee80211_scanner* ss) { return __atomic_load_n(&ss->ss_flags, __ATOMIC_SEQ_CST); }

// One reason is enough: the request asked for a passive scan, the channel is marked passive, or it
// is a radar channel. The last two can be lifted during a visit by hearing a beacon, the first
// cannot; see scanner_start_visit.
static bool scanner_channel_is_passive(struct ieee80211_scanner* ss, const struct ieee80211_chan* c)
{
    return (scan_flags(ss) & IEEE80211_SCAN_PASSIVE) ||
           (c->ic_flags & IEEE80211_CHAN_PASSIVE) ||
           (c->ic_flagext & IEEE80211_CHANEXT_RADAR);
}

/* The vap is up and the channel is its BSS channel. */
static bool scanner_is_bss_channel(struct ieee80211_scanner* ss, wlan_if_t vap, const struct ieee80211_chan* c)
{
    // Compares channel numbers and not pointers, so two channel entries with the same number
    // match.
    return c && vap_ready(ss, vap) && chan_is_real(vap->iv_bsschan) &&
           wlan_chan_ieee_number(c) == wlan_chan_ieee_number(vap->iv_bsschan);
}

// Asking for the state the machine is already in is meaningful here: the foreign channel state
// hops to the next channel by entering itself again.
static void scanner_change_state(struct ieee80211_scanner* ss, uint8_t state)
{
    ieee80211_sm_change_state(ss->ss_hsm, state);
}

/* The state being left, read by entry routines. */
static uint8_t scanner_previous_state(struct ieee80211_scanner* ss)
{
    return ieee80211_sm_current_state(ss->ss_hsm);
}

// Stamps the notice with the running scan's vap, id and requestor, so it suits only events sent
// while ss_vap is still set. The completion event passes its own vap instead.
static void scanner_post(struct ieee80211_scanner* ss, uint32_t type, uint32_t reason)
{
    scanner_post_event(ss, ss->ss_vap, type, reason, ss->ss_scan_id, ss->ss_requestor);
}

/* ---- timers ------------------------------------------------------------------------ */

/* One timed event at a time; a new one replaces the pending one. */
static void ieee80211_schedule_timed_event(struct ieee80211_scanner* ss, int32_t delay, uint16_t event)
{
    // A negative delay means the moment has passed. With a minimum dwell of 30 ms and probes
    // repeated after 50 ms, the remaining dwell is 30 - 50 = -20, and the event fires at once
    // instead of after a huge unsigned delay.
    if (delay < 0)
        delay = 0;
    // The event is stored before the timer is set, so that the handler finds it even when the
    // delay is 0.
    uint32_t old = __atomic_exchange_n(&ss->ss_timed_event, event, __ATOMIC_SEQ_CST);
    if (old)
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: %s replaces %s\n", __func__, kEventNames[event],
                             old < SCANNER_EVENT_NAME_COUNT ? kEventNames[old] : "?");
    MpTimerSet(&ss->ss_timer, (uint32_t)delay);
}

static void scanner_cancel_timed_event(struct ieee80211_scanner* ss)
{
    // Clearing the stored event covers a handler that has started but not yet fetched it: it then
    // reads 0 and posts nothing. An event already posted to the machine is not taken back.
    MpTimerCancel(&ss->ss_timer);
    __atomic_store_n(&ss->ss_timed_event, 0, __ATOMIC_SEQ_CST);
}

/* DISPATCH. */
static void scanner_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)context;
    // Taking the event and clearing it in one step means that an event stored once is posted at
    // most once. Zero means it was cancelled while the timer was firing.
    uint32_t event = __atomic_exchange_n(&ss->ss_timed_event, 0, __ATOMIC_SEQ_CST);
    if (event)
        ieee80211_sm_post_event(ss->ss_hsm, (uint16_t)event, 0, nullptr);
}

/* DISPATCH. */
static void scanner_maxscantime_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    // The limit on the whole scan has its own timer, because the dwell and rest events keep
    // replacing one another on ss_timer.
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)context;
    ieee80211_sm_post_event(ss->ss_hsm, SCANNER_EVENT_MAXSCANTIME_EXPIRE, 0, nullptr);
}

/* ---- leaving and regaining the home channel ------------------------------------------ */

void ieee80211_scan_connection_lost(struct ieee80211_scanner* ss)
{
    // Only a background scan depends on the connection; other types keep their type and flags. A
    // repeated call does nothing, since the type is no longer background after the first.
    if (ss->ss_type != IEEE80211_SCAN_BACKGROUND)
        return;
    ss->ss_type = IEEE80211_SCAN_FOREGROUND;
    // With several ports the scan must still come home between channels even though this
    // connection is gone. Otherwise there is no home left to return to, and the remaining channels
    // are visited back to back.
    if (run_flag(ss, IEEE80211_SCAN_RUN_MULTI_PORTS))
        run_flags_set(ss, IEEE80211_SCAN_RUN_RETURN_HOME);
    else
        run_flags_clear(ss, IEEE80211_SCAN_RUN_RETURN_HOME);
}

// Decides whether home may be left now. The tests run from the strongest to the weakest: no
// connection to look after, the minimum rest, a radio measurement, a forced scan that has rested
// long enough, and finally quiet queues, idle traffic and enough beacons.
static bool scanner_can_leave_home_channel(struct ieee80211_scanner* ss)
{
    wlan_dev_t ic = ss->ss_ic;
    if (!vap_ready(ss, ss->ss_vap)) {
        ieee80211_scan_connection_lost(ss);
        // Both flags are needed to go on to the rest and traffic tests; without either of them
        // nothing on the home channel is worth waiting for.
        if (!run_flag(ss, IEEE80211_SCAN_RUN_RETURN_HOME) || !run_flag(ss, IEEE80211_SCAN_RUN_MULTI_PORTS))
            return true;
    }
    // Time spent at home, counted from the last real arrival there. The minimum rest below binds
    // measurements and forced scans too.
    const int64_t rest = (int64_t)(now_ms() - ss->ss_enter_channel_time);
    if (rest < ss->ss_min_rest)
        return false;
    // A measurement needs only the minimum rest; queues, traffic and beacons do not delay it.
    if (ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT) {
        state_clear(ss, IEEE80211_SCAN_STATE_HOME_READY);
        return true;
    }
    // A forced scan stops waiting for quiet once the maximum rest is reached. With a minimum of 50
    // and a maximum of 500 ms, at 300 ms it still has to pass the tests below, while at 500 ms it
    // leaves regardless, unless it is Bluetooth-aware and Bluetooth is active.
    if ((scan_flags(ss) & (IEEE80211_SCAN_FORCED | IEEE80211_SCAN_RUNTIME_FORCED)) && rest >= ss->ss_max_rest &&
        !((scan_flags(ss) & IEEE80211_SCAN_BTCOEX_AWARE) && bt_coex_active(ss)))
        return true;
    // A queue without a test function counts as empty. Frames still queued would otherwise wait
    // out the whole absence.
    if ((ss->ss_sw_txq_empty && !ss->ss_sw_txq_empty(ic)) || (ss->ss_txq_empty && !ss->ss_txq_empty(ic)))
        return false;
    // The Bluetooth idle time is stored in the scanner and not in a local, so it also governs the
    // later checks of this scan.
    if (bt_coex_active(ss))
        ss->ss_idle_time = IEEE80211_SCAN_BT_IDLE_TIME;
    if ((int64_t)(now_ms() - wlan_get_last_traffic_time(ic)) < ss->ss_idle_time)
        return false;
    // Enough beacons heard at home show that the link was served. The beacon timeout keeps a
    // silent access point from holding the scan at home for good.
    return (int64_t)ss->ss_beacon_count >= ss->ss_min_beacon_count || rest >= ss->ss_beacon_timeout;
}

/* Asks the resource manager for the channel at ss_next_channel. */
static void scanner_request_offchannel(struct ieee80211_scanner* ss)
{
    struct ieee80211_chan* c = next_channel(ss);
    // The time told to the resource manager is the minimum stay. A passive minimum of 100 ms plus
    // a probe delay of 20 ms gives 120.
    int32_t estimate = 0;
    if (c)
        estimate = scanner_channel_is_passive(ss, c) ? ss->ss_min_dwell_passive : ss->ss_min_dwell_active;
    if (ss->ss_probe_delay)
        estimate += ss->ss_probe_delay;
    // A burst may visit several channels before coming home, so the whole off-channel allowance is
    // asked for and replaces the sum above.
    if ((scan_flags(ss) & IEEE80211_SCAN_BURST) && ss->ss_max_offchannel_time)
        estimate = ss->ss_max_offchannel_time;
    int rc = 0;
    if (ss->ss_resmgr && c)
        rc = ieee80211_resmgr_request_offchan(ss->ss_resmgr, c, IEEE80211_SCAN_RESMGR_REQUESTER,
                                              IEEE80211_SCAN_RESMGR_WAIT, (uint32_t)estimate);
    // When the switch is pending or a connection exists, the visit waits in SUSPENDING_TRAFFIC for
    // the switch event. Only without a ready vap and without a pending answer does it begin right
    // away.
    if (rc == IEEE80211_E_PENDING || vap_ready(ss, ss->ss_vap))
        scanner_change_state(ss, SCANNER_STATE_SUSPENDING_TRAFFIC);
    else
        scanner_change_state(ss, SCANNER_STATE_FOREIGN_CHANNEL);
}

/* ---- channel visits -------------------------------------------------------------------- */

static void scanner_send_probes(struct ieee80211_scanner* ss)
{
    // Every SSID is sent to every BSSID: 2 SSIDs and 3 BSSIDs make 6 frames. If either list is
    // empty nothing is sent, and the visit just listens.
    for (uint8_t i = 0; i < ss->ss_num_ssid; i++) {
        for (uint8_t j = 0; j < ss->ss_num_bssid; j++)
            wlan_vap_send_probe_request(ss->ss_vap, ss->ss_bssid[j], ss->ss_bssid[j], ss->ss_ssid[i].ssid,
                                        ss->ss_ssid[i].len, ss->ss_ie_data, ss->ss_ie_len);
    }
}

// When minimum and maximum dwell are equal there is no early decision to make, so the single timer
// goes straight to the maximum-dwell event, which leaves without checking the elapsed time.
static uint16_t scanner_dwell_event(const struct ieee80211_scanner* ss)
{
    return ss->ss_cur_min_dwell == ss->ss_cur_max_dwell ? SCANNER_EVENT_MAXDWELL_EXPIRE
                                                        : SCANNER_EVENT_MINDWELL_EXPIRE;
}

/* Probes, then the next decision: a repeat of the probes or the dwell. */
static void scanner_probe_and_schedule(struct ieee80211_scanner* ss)
{
    scanner_send_probes(ss);
    // The dwell is measured from the probes and not from the channel switch, so that answers get
    // the full minimum time even after a probe delay or a long wait for a beacon.
    ss->ss_enter_channel_time = now_ms();
    // With a minimum dwell of 30 ms and a repeat time of 10, the probe timer fires at 10 ms, the
    // probes go out again and the dwell event follows 20 ms later, which makes 30 in all.
    if (ss->ss_repeat_probe_time > 0)
        ieee80211_schedule_timed_event(ss, ss->ss_repeat_probe_time, SCANNER_EVENT_PROBE_REQUEST_TIMER);
    else
        ieee80211_schedule_timed_event(ss, ss->ss_cur_min_dwell, scanner_dwell_event(ss));
}

/* Begins the visit of the channel at ss_next_channel and moves the index on. */
static void scanner_start_visit(struct ieee80211_scanner* ss)
{
    struct ieee80211_chan* c = next_channel(ss);
    if (!c)
        return;
    if (scanner_channel_is_passive(ss, c)) {
        // Waiting for a beacon makes sense only where the channel itself forbids probing first: a
        // beacon then allows probes. A request that asked for a passive scan stays silent whatever
        // it hears.
        __atomic_store_n(&ss->ss_wait_for_beacon, (scan_flags(ss) & IEEE80211_SCAN_PASSIVE) ? 0 : 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&ss->ss_beacon_received, 0, __ATOMIC_SEQ_CST);
        ss->ss_cur_min_dwell = ss->ss_min_dwell_passive;
        ss->ss_cur_max_dwell = ss->ss_max_dwell_passive;
        ss->ss_enter_channel_time = now_ms();
        ieee80211_schedule_timed_event(ss, ss->ss_cur_min_dwell, scanner_dwell_event(ss));
    } else {
        __atomic_store_n(&ss->ss_wait_for_beacon, 0, __ATOMIC_SEQ_CST);
        ss->ss_cur_min_dwell = ss->ss_min_dwell_active;
        ss->ss_cur_max_dwell = ss->ss_max_dwell_active;
        // With a probe delay the probes and the dwell timer wait for PROBEDELAY_EXPIRE, which runs
        // the same routine as the other branch.
        if (ss->ss_probe_delay)
            ieee80211_schedule_timed_event(ss, ss->ss_probe_delay, SCANNER_EVENT_PROBEDELAY_EXPIRE);
        else
            scanner_probe_and_schedule(ss);
    }
    // Moved on at the start of the visit and not at its end. The end-of-scan test and the resume
    // index rely on this: while the channel at index 4 is being visited, ss_next_channel is 5.
    ss->ss_next_channel++;
}

// Only the value 1 from the callback ends the scan; other values, or no callback, let it continue.
static bool scanner_check_termination(struct ieee80211_scanner* ss)
{
    return ss->ss_check_termination_function &&
           ss->ss_check_termination_function(ss->ss_check_termination_context) == 1;
}

// Checks the clock instead of trusting the timer, since the event can arrive before the minimum
// dwell has fully passed.
static bool scanner_can_leave_foreign_channel(struct ieee80211_scanner* ss)
{
    return elapsed_ms(ss->ss_enter_channel_time) >= ss->ss_cur_min_dwell;
}

/* True when the scan is over after the channel just visited. */
static bool scanner_check_endof_scan(struct ieee80211_scanner* ss)
{
    // A repeater scan consists of a single visit, so it is complete at once and counts as a full
    // scan.
    if (ss->ss_type == IEEE80211_SCAN_REPEATER) {
        ss->ss_last_full_scan_time = ss->ss_start_time;
        return true;
    }
    // The end of the list ends an ordinary scan. A continuous one starts over at index 0 and
    // reports RESTARTED.
    if (ss->ss_next_channel >= ss->ss_num_channels) {
        if (!(scan_flags(ss) & IEEE80211_SCAN_CONTINUOUS))
            return true;
        // Only a pass that covered all channels counts as a full scan; a list cut down to fewer
        // channels leaves the recorded time alone.
        if (ss->ss_next_channel >= ss->ss_num_all_channels)
            ss->ss_last_full_scan_time = ss->ss_start_time;
        // In this mode the scan stops on reaching ss_last_channel. A value of 0 can be met only by
        // wrapping round, so the end of the list is the place to catch it.
        if (ss->ss_internal_scan_mode == 3 && ss->ss_last_channel == 0) {
            IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "For fixed channels mode, scan is completed\n");
            ss->ss_next_channel = 0;
            return true;
        }
        scanner_post(ss, IEEE80211_SCAN_RESTARTED, IEEE80211_REASON_NONE);
        ss->ss_next_channel = 0;
        return false;
    }
    // The index is already one past the visited channel, so with ss_last_channel at 3 the scan
    // ends after the visit of index 2.
    return ss->ss_internal_scan_mode == 3 && ss->ss_next_channel == ss->ss_last_channel;
}

/* Ends the running request with reason (the first reason recorded holds),
   returning home through the resource manager when the radio is away. */
static void scanner_terminate(struct ieee80211_scanner* ss, uint32_t reason)
{
    wlan_if_t vap = ss->ss_vap;
    if (in_progress(ss)) {
        // The overall limit must not fire while the scan is already on its way out.
        MpTimerCancel(&ss->ss_maxscan_timer);
        // A later call cannot rewrite the reason, nor the resume data that was saved along with
        // it.
        if (ss->ss_termination_reason == IEEE80211_REASON_NONE) {
            ss->ss_termination_reason = reason;
            if (reason == IEEE80211_REASON_PREEMPTED) {
                ss->ss_preemption_data.preempted = 1;
                ss->ss_preemption_data.num_req_channels = ss->ss_num_req_channels;
                ss->ss_preemption_data.num_channels = ss->ss_num_channels;
                ss->ss_preemption_data.num_all_channels = ss->ss_num_all_channels;
                // One step back, because the index moved on when the visit began: preempted while
                // on index 4, ss_next_channel is 5 and 4 is saved, so a resumed scan visits that
                // channel again. At 0 it stays 0.
                ss->ss_preemption_data.next_channel =
                    (uint16_t)(ss->ss_next_channel > 0 ? ss->ss_next_channel - 1 : 0);
            } else if (ss->ss_internal_scan_mode == 2 || ss->ss_internal_scan_mode == 3) {
                // These modes remember in the vap where the next scan goes on; an index past the
                // end of the list wraps to 0.
                if (vap)
                    vap->iv_scan_resume_idx =
                        ss->ss_next_channel < ss->ss_num_channels ? ss->ss_next_channel : (uint16_t)0;
            } else if (ss->ss_next_channel >= ss->ss_num_all_channels || ss->ss_type == IEEE80211_SCAN_REPEATER) {
                ss->ss_last_full_scan_time = ss->ss_start_time;
            }
        }
    }
    // Removes the pending dwell, rest or retry event, so the single timer is free for the
    // terminating timeout.
    scanner_cancel_timed_event(ss);

    // A fatal error goes straight to IDLE without asking for the home channel. Otherwise a return
    // is needed when the radio is away or when traffic was already suspended for a switch, a
    // moment at which ON_HOME is still set.
    if (reason != IEEE80211_REASON_INTERNAL_STOP &&
        (!(ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_ON_HOME) || run_flag(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED))) {
        int rc = ss->ss_resmgr ? ieee80211_resmgr_request_bsschan(ss->ss_resmgr, IEEE80211_SCAN_RESMGR_REQUESTER)
                               : IEEE80211_E_INVAL;
        // The return is under way, so the completion event waits until the machine reaches IDLE.
        // The timeout bounds that wait in case no answer comes.
        if (rc == IEEE80211_E_PENDING) {
            scanner_change_state(ss, SCANNER_STATE_TERMINATING);
            ieee80211_schedule_timed_event(ss, IEEE80211_SCAN_TERMINATING_TIMEOUT, SCANNER_EVENT_TERMINATING_TIMEOUT);
            return;
        }
        // The resource manager is not bringing the radio back later, so the scanner does it here:
        // end the scan in the radio, tune to the BSS channel, resume antenna diversity, and only
        // then let power save run again.
        wlan_dev_t ic = ss->ss_ic;
        if (ic->ic_scan_end)
            ic->ic_scan_end(ic);
        if (vap && chan_is_real(vap->iv_bsschan))
            ieee80211_ic_set_current_channel(ic, vap->iv_bsschan);
        if (ic->ic_scan_antdiv_resume)
            ic->ic_scan_antdiv_resume(ic);
        if (vap_ready(ss, vap) && ieee80211_sta_power_unpause((struct ieee80211_sta_power*)vap->iv_pwrsave_sta) != 0)
            IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_SCAN, "%s: power-save unpause failed\n", __func__);
    }
    // The completion event is not sent here but by the idle entry, so every way of ending a scan
    // reports it from one place.
    scanner_change_state(ss, SCANNER_STATE_IDLE);
}

/* The channel just visited is done: the next one, home, or the end. */
static void scanner_leave_foreign_channel(struct ieee80211_scanner* ss)
{
    // Has to come first, because it may also wrap the channel index to 0, and the burst test below
    // looks at the channel that comes next.
    if (scanner_check_endof_scan(ss)) {
        scanner_terminate(ss, IEEE80211_REASON_COMPLETED);
        return;
    }
    if ((scan_flags(ss) & IEEE80211_SCAN_BURST) && ss->ss_max_offchannel_time &&
        run_flag(ss, IEEE80211_SCAN_RUN_RETURN_HOME)) {
        struct ieee80211_chan* c = next_channel(ss);
        int64_t next_min = c && scanner_channel_is_passive(ss, c) ? ss->ss_min_dwell_passive : ss->ss_min_dwell_active;
        // Hops on only if the next minimum dwell still fits. Away since 1000 with an allowance of
        // 200 ms and a next minimum of 30: at 1120 that makes 150 and the scan hops on, at 1180 it
        // makes 210 and it goes home.
        if ((int64_t)(now_ms() + (uint64_t)next_min - ss->ss_offchannel_time) < ss->ss_max_offchannel_time) {
            scanner_change_state(ss, SCANNER_STATE_FOREIGN_CHANNEL);
            return;
        }
    }
    int rc = ss->ss_resmgr ? ieee80211_resmgr_request_bsschan(ss->ss_resmgr, IEEE80211_SCAN_RESMGR_REQUESTER)
                           : IEEE80211_E_INVAL;
    // A pending return waits in RESUMING_TRAFFIC. A return granted at once leads home only if the
    // scan is meant to come home; in the other cases the next foreign channel follows directly.
    if (rc == IEEE80211_E_PENDING)
        scanner_change_state(ss, SCANNER_STATE_RESUMING_TRAFFIC);
    else if (rc == 0 && run_flag(ss, IEEE80211_SCAN_RUN_RETURN_HOME))
        scanner_change_state(ss, SCANNER_STATE_BSS_CHANNEL);
    else
        scanner_change_state(ss, SCANNER_STATE_FOREIGN_CHANNEL);
}

// A repeater visit is the whole scan, so leaving its channel completes it without asking about
// further channels or the way home.
static void scanner_leave_channel(struct ieee80211_scanner* ss, bool repeater)
{
    if (repeater)
        scanner_terminate(ss, IEEE80211_REASON_COMPLETED);
    else
        scanner_leave_foreign_channel(ss);
}

/* Probing and dwell decisions of a foreign or repeater channel. */
static int scanner_visit_event(struct ieee80211_scanner* ss, uint16_t event, bool repeater)
{
    // Returns 1 for an event it took and 0 for one it does not know, in the same way as the state
    // handlers that pass the result on.
    switch (event) {
    case SCANNER_EVENT_PROBEDELAY_EXPIRE:
        scanner_probe_and_schedule(ss);
        return 1;
    case SCANNER_EVENT_RECEIVED_BEACON:
        // The beacon shows that the channel is in use, so the visit turns active: the passive
        // timer is dropped, the active dwell times take over and the probes restart the clock. An
        // event that finds no visit waiting is swallowed.
        if (__atomic_load_n(&ss->ss_wait_for_beacon, __ATOMIC_SEQ_CST)) {
            ss->ss_cur_min_dwell = ss->ss_min_dwell_active;
            ss->ss_cur_max_dwell = ss->ss_max_dwell_active;
            scanner_cancel_timed_event(ss);
            scanner_probe_and_schedule(ss);
        }
        return 1;
    case SCANNER_EVENT_MINDWELL_EXPIRE:
        if (scanner_check_termination(ss)) {
            scanner_terminate(ss, IEEE80211_REASON_TERMINATION_FUNCTION);
        } else if (scanner_can_leave_foreign_channel(ss)) {
            scanner_leave_channel(ss, repeater);
        } else {
            // The timer came early. Wait another minimum dwell, but not beyond the maximum: with
            // 30 and 100 ms and 29 passed, 71 are left and the delay is 30; with a maximum of 40,
            // only 11 are left and the delay is 11.
            int32_t left = ss->ss_cur_max_dwell - elapsed_ms(ss->ss_enter_channel_time);
            int32_t delay = ss->ss_cur_min_dwell < left ? ss->ss_cur_min_dwell : left;
            ieee80211_schedule_timed_event(ss, delay, scanner_dwell_event(ss));
        }
        return 1;
    case SCANNER_EVENT_MAXDWELL_EXPIRE:
        // The termination callback is asked before leaving, so that a scan that has what it wanted
        // reports that reason and not COMPLETED.
        if (scanner_check_termination(ss))
            scanner_terminate(ss, IEEE80211_REASON_TERMINATION_FUNCTION);
        else
            scanner_leave_channel(ss, repeater);
        return 1;
    case SCANNER_EVENT_PROBE_REQUEST_TIMER:
        if (scanner_check_termination(ss)) {
            scanner_terminate(ss, IEEE80211_REASON_TERMINATION_FUNCTION);
        } else if (scanner_can_leave_foreign_channel(ss)) {
            scanner_leave_channel(ss, repeater);
        } else {
            scanner_send_probes(ss);
            // The first part of the minimum dwell passed before this repeat, so only the rest is
            // scheduled. The clock is not restarted, and the probes are therefore repeated once
            // per visit.
            ieee80211_schedule_timed_event(ss, ss->ss_cur_min_dwell - ss->ss_repeat_probe_time,
                                           scanner_dwell_event(ss));
        }
        return 1;
    default:
        return 0;
    }
}

/* ---- events every state but TERMINATING takes ------------------------------------------- */

static int scanner_common_event(struct ieee80211_scanner* ss, uint16_t event, uint16_t length, void* data)
{
    // The state handlers that use this call it before their own events, so that cancel,
    // preemption, timeout and fatal error work alike in all of them. The first three differ only
    // in the reason recorded.
    uint32_t reason;
    switch (event) {
    case SCANNER_EVENT_CANCEL_REQUEST:
        reason = IEEE80211_REASON_CANCELLED;
        break;
    case SCANNER_EVENT_PREEMPT_REQUEST:
        reason = IEEE80211_REASON_PREEMPTED;
        break;
    case SCANNER_EVENT_MAXSCANTIME_EXPIRE:
        reason = IEEE80211_REASON_TIMEDOUT;
        break;
    case SCANNER_EVENT_FATAL_ERROR:
        reason = IEEE80211_REASON_INTERNAL_STOP;
        break;
    // Carries another request's notice through this queue, so its handlers run in the event
    // context. It does not touch the running scan, and a payload too short to hold the event data
    // is dropped.
    case SCANNER_EVENT_EXTERNAL_EVENT: {
        if (length < sizeof(struct ieee80211_scan_sm_event_data) || !data)
            return 1;
        const struct ieee80211_scan_sm_event_data* d = (const struct ieee80211_scan_sm_event_data*)data;
        scanner_post_event(ss, d->vap, d->event_type, d->reason, d->scan_id, d->requestor);
        return 1;
    }
    default:
        return 0;
    }
    // Only ieee80211_scan_stop with the SYNC flag attaches this payload to a stop. Timer events
    // carry none and count as not synchronous.
    const bool sync = data && length >= sizeof(struct ieee80211_scan_sm_event_data) &&
                      (((const struct ieee80211_scan_sm_event_data*)data)->event_type & IEEE80211_SCAN_CANCEL_SYNC);
    // Before the start has been announced only a synchronous stop takes effect; other stops are
    // ignored, as is any stop that arrives after the scan has ended.
    if (in_progress(ss) && (run_flag(ss, IEEE80211_SCAN_RUN_START_POSTED) || sync))
        scanner_terminate(ss, reason);
    else
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: %s IGNORED\n", __func__, kEventNames[event]);
    return 1;
}

/* ---- states -------------------------------------------------------------------------------- */

static void scanner_post_completion_event(struct ieee80211_scanner* ss, wlan_if_t vap)
{
    // Copied before IN_PROGRESS is cleared, so the event names the scan that ended even if the
    // fields change afterwards.
    const uint32_t scan_id = ss->ss_scan_id;
    const uint16_t requestor = ss->ss_requestor;
    uint32_t type;
    uint32_t reason = ss->ss_termination_reason;
    // Preemption has its own type. Otherwise a scan whose start was announced is COMPLETED, and
    // one stopped before that is DEQUEUED.
    if (reason == IEEE80211_REASON_PREEMPTED)
        type = IEEE80211_SCAN_PREEMPTED;
    else
        type = run_flag(ss, IEEE80211_SCAN_RUN_START_POSTED) ? IEEE80211_SCAN_COMPLETED : IEEE80211_SCAN_DEQUEUED;
    // Cleared before the event goes out, so that a handler sees a scanner that is no longer in
    // progress.
    state_clear(ss, IEEE80211_SCAN_STATE_IN_PROGRESS);
    scanner_post_event(ss, vap, type, reason, scan_id, requestor);
    // Cleared only after the event has been posted. A waiting ieee80211_scan_stop also watches
    // START_REQUESTED, so it does not return before the end was announced.
    run_flags_clear(ss, IEEE80211_SCAN_RUN_START_REQUESTED | IEEE80211_SCAN_RUN_START_POSTED);
}

// Every scan ends here. It stops the timers, drops the vap, resets the beacon marks, declares the
// radio home and, if a request was still running, reports its end as the last step.
static void scanner_state_idle_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    wlan_if_t vap = ss->ss_vap;
    if (vap)
        ieee80211_scan_unregister_connection_handler(ss, vap);
    MpTimerCancel(&ss->ss_timer);
    MpTimerCancel(&ss->ss_maxscan_timer);
    __atomic_store_n(&ss->ss_timed_event, 0, __ATOMIC_SEQ_CST);
    run_flags_clear(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED);
    // ss_vap is cleared under the lock, so code that holds the lock does not see it change halfway
    // through its work.
    kdl_os_spin_lock(&ss->ss_lock);
    ss->ss_vap = nullptr;
    os_spin_unlock(&ss->ss_lock);
    __atomic_store_n(&ss->ss_wait_for_beacon, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ss->ss_beacon_received, 0, __ATOMIC_SEQ_CST);
    state_set(ss, IEEE80211_SCAN_STATE_HOME_READY | IEEE80211_SCAN_STATE_ON_HOME);
    /* The end goes to the scan's own vap, which ss_vap no longer names. */
    if (in_progress(ss))
        scanner_post_completion_event(ss, vap);
}

static int scanner_state_idle_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    if (event != SCANNER_EVENT_SCAN_REQUEST && event != SCANNER_EVENT_RESTART_REQUEST)
        return 0;
    // The request was ended before its start event was handled, so there is nothing left to begin
    // and the event is swallowed.
    if (!in_progress(ss))
        return 1;
    // A restart takes up a preempted scan again, so listeners hear RESTARTED with that reason
    // instead of a second STARTED.
    if (event == SCANNER_EVENT_RESTART_REQUEST)
        scanner_post(ss, IEEE80211_SCAN_RESTARTED, IEEE80211_REASON_PREEMPTED);
    else
        scanner_post(ss, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE);
    // From here on an ordinary cancel is obeyed, and the end is reported as COMPLETED and not
    // DEQUEUED.
    run_flags_set(ss, IEEE80211_SCAN_RUN_START_POSTED | IEEE80211_SCAN_RUN_START_REQUESTED);

    if (ss->ss_type == IEEE80211_SCAN_REPEATER) {
        scanner_change_state(ss, SCANNER_STATE_REPEATER_CHANNEL);
    } else if (ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT) {
        if (!vap_ready(ss, ss->ss_vap))
            scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_START, IEEE80211_REASON_CANCELLED);
        else if (scanner_is_bss_channel(ss, ss->ss_vap, next_channel(ss)))
            scanner_change_state(ss, SCANNER_STATE_RADIO_MEASUREMENT);
        else if (scanner_can_leave_home_channel(ss))
            scanner_request_offchannel(ss);
        else
            scanner_change_state(ss, SCANNER_STATE_BSS_CHANNEL);
    } else if (!run_flag(ss, IEEE80211_SCAN_RUN_RETURN_HOME) || scanner_can_leave_home_channel(ss)) {
        scanner_request_offchannel(ss);
    } else {
        scanner_change_state(ss, SCANNER_STATE_BSS_CHANNEL);
    }
    return 1;
}

// ON_HOME stays set, because the radio has not moved yet. TRAFFIC_SUSPENDED is what tells
// scanner_terminate that a switch is under way and has to be undone.
static void scanner_state_suspending_traffic_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    state_clear(ss, IEEE80211_SCAN_STATE_HOME_READY);
    run_flags_set(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED);
}

static int scanner_state_suspending_traffic_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    switch (event) {
    case SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE:
        scanner_change_state(ss, ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT ? SCANNER_STATE_RADIO_MEASUREMENT
                                                                                : SCANNER_STATE_FOREIGN_CHANNEL);
        return 1;
    // The outcome of the fake sleep makes no difference: entered, failed or expired, the visit
    // begins.
    case SCANNER_EVENT_FAKESLEEP_ENTERED:
    case SCANNER_EVENT_FAKESLEEP_FAILED:
    case SCANNER_EVENT_FAKESLEEP_EXPIRE:
        scanner_change_state(ss, SCANNER_STATE_FOREIGN_CHANNEL);
        return 1;
    case SCANNER_EVENT_OFFCHAN_SWITCH_FAILED:
    case SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED:
        // No switch is pending any more and the radio is still at home, so a termination from here
        // can go to IDLE directly without asking the resource manager.
        run_flags_clear(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED);
        // With a limit of 3, the first three failures each schedule another try and the fourth
        // ends the scan. The count returns to 0 when a foreign channel is reached.
        if (ss->ss_offchan_retries < ss->ss_max_offchan_retries) {
            ss->ss_offchan_retries++;
            ieee80211_schedule_timed_event(ss, ss->ss_offchan_retry_delay, SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE);
        } else {
            scanner_terminate(ss, IEEE80211_REASON_MAX_OFFCHAN_RETRIES);
        }
        return 1;
    case SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE:
        scanner_request_offchannel(ss);
        return 1;
    default:
        return 0;
    }
}

static void scanner_state_foreign_channel_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    // True for a hop from one foreign channel to the next, when the machine leaves this state and
    // enters it again.
    const bool moving_on = scanner_previous_state(ss) == SCANNER_STATE_FOREIGN_CHANNEL;
    state_clear(ss, IEEE80211_SCAN_STATE_HOME_READY | IEEE80211_SCAN_STATE_ON_HOME);
    ss->ss_offchan_retries = 0;
    run_flags_clear(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED);
    if (moving_on) {
        // Sent before the radio is tuned away, while it is still on the channel just visited.
        scanner_post(ss, IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF, 1);
        struct ieee80211_chan* c = next_channel(ss);
        // Only a hop tunes the radio here. On arrival from another state the channel was already
        // requested in scanner_request_offchannel.
        if (c)
            ieee80211_ic_set_current_channel(ss->ss_ic, c);
    }
    // Has to precede scanner_start_visit, which moves the index on and may send the probes.
    scanner_post(ss, IEEE80211_SCAN_FOREIGN_CHANNEL, IEEE80211_REASON_NONE);
    scanner_start_visit(ss);
    // A hop leaves this time alone, so the burst test in scanner_leave_foreign_channel covers the
    // whole run of channels and not just the last one.
    if (!moving_on)
        ss->ss_offchannel_time = ss->ss_enter_channel_time;
}

// A beacon heard after the visit must not post an event; if the next channel is passive, its visit
// sets the mark again.
static void scanner_state_foreign_channel_exit(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    __atomic_store_n(&ss->ss_wait_for_beacon, 0, __ATOMIC_SEQ_CST);
}

static int scanner_state_foreign_channel_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    return scanner_visit_event(ss, event, false);
}

static int scanner_state_resuming_traffic_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    // The dwell timer has already done its work by now, so only the finished switch leads on to
    // the home channel.
    if (event != SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE)
        return 0;
    scanner_change_state(ss, SCANNER_STATE_BSS_CHANNEL);
    return 1;
}

static void scanner_state_bss_channel_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    const uint8_t prev = scanner_previous_state(ss);
    // Coming from IDLE or SUSPENDING_TRAFFIC the radio had not left home, so the rest time and the
    // beacons counted so far still hold. After a real absence both start again.
    if (prev != SCANNER_STATE_BSS_CHANNEL && prev != SCANNER_STATE_IDLE && prev != SCANNER_STATE_SUSPENDING_TRAFFIC) {
        ss->ss_enter_channel_time = now_ms();
        __atomic_store_n(&ss->ss_beacon_count, 0, __ATOMIC_SEQ_CST);
    }
    ieee80211_schedule_timed_event(ss, ss->ss_min_rest, SCANNER_EVENT_RESTTIME_EXPIRE);
    __atomic_store_n(&ss->ss_wait_for_beacon, 0, __ATOMIC_SEQ_CST);
    state_set(ss, IEEE80211_SCAN_STATE_HOME_READY | IEEE80211_SCAN_STATE_ON_HOME);
    // Listeners are told only of a return; a scan that starts by resting at home has not been
    // away.
    if (prev != SCANNER_STATE_BSS_CHANNEL && prev != SCANNER_STATE_IDLE)
        scanner_post(ss, IEEE80211_SCAN_HOME_CHANNEL, IEEE80211_REASON_NONE);
}

static int scanner_state_bss_channel_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    if (event != SCANNER_EVENT_RESTTIME_EXPIRE && event != SCANNER_EVENT_EXIT_CRITERIA_EXPIRE)
        return 0;
    // The first check comes after the minimum rest and the later ones at the exit-criteria
    // interval: with 50 and 10 ms, at about 50, 60, 70 and so on until home may be left.
    if (scanner_can_leave_home_channel(ss))
        scanner_request_offchannel(ss);
    else
        ieee80211_schedule_timed_event(ss, ss->ss_exit_criteria_interval, SCANNER_EVENT_EXIT_CRITERIA_EXPIRE);
    return 1;
}

// Uses the minimum active dwell as the length of the measurement. It does not begin a visit, so no
// probes are sent and the channel index stays on the measured channel.
static void scanner_state_radio_measurement_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    scanner_cancel_timed_event(ss);
    ieee80211_schedule_timed_event(ss, ss->ss_min_dwell_active, SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE);
    scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_START, IEEE80211_REASON_NONE);
}

static int scanner_state_radio_measurement_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    switch (event) {
    // A scan request that arrives during a measurement is swallowed and leaves the measurement
    // running.
    case SCANNER_EVENT_SCAN_REQUEST:
        return 1;
    case SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE:
        // The end of the measurement is announced first; the general completion follows from the
        // idle entry once the radio is home.
        scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_END, IEEE80211_REASON_NONE);
        scanner_terminate(ss, IEEE80211_REASON_COMPLETED);
        return 1;
    default:
        return 0;
    }
}

// Unlike the foreign channel entry this leaves ON_HOME set, so ending the scan needs no switch
// back and goes straight to IDLE.
static void scanner_state_repeater_channel_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    ss->ss_offchan_retries = 0;
    run_flags_clear(ss, IEEE80211_SCAN_RUN_TRAFFIC_SUSPENDED);
    scanner_start_visit(ss);
}

static int scanner_state_repeater_channel_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    if (scanner_common_event(ss, event, length, data))
        return 1;
    return scanner_visit_event(ss, event, true);
}

static void scanner_state_terminating_entry(void* ctx)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: waiting for the home channel\n", __func__);
}

// Does not pass its events through scanner_common_event, because the reason is already recorded
// and the way home already requested: a cancel or preemption has nothing more to end.
static int scanner_state_terminating_event(void* ctx, uint16_t event, uint16_t length, void* data)
{
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)ctx;
    switch (event) {
    case SCANNER_EVENT_TERMINATING_TIMEOUT:
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "No response from ResMgr\n");
        scanner_change_state(ss, SCANNER_STATE_IDLE);
        return 1;
    // A failed or aborted switch also ends the wait. The scan is over either way, and IDLE is
    // where its completion is reported.
    case SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE:
    case SCANNER_EVENT_OFFCHAN_SWITCH_FAILED:
    case SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED:
        scanner_change_state(ss, SCANNER_STATE_IDLE);
        return 1;
    case SCANNER_EVENT_EXTERNAL_EVENT:
        /* Another request's end still reaches its handlers while this one
           waits for the home channel. */
        return scanner_common_event(ss, event, length, data);
    default:
        return 0;
    }
}

// Each row gives the state's number, its name, and its entry, exit and event routines. No state is
// nested in another, so an event its handler refuses has no parent state to go to.
static const ieee80211_sm_state_desc kScannerStates[SCANNER_STATE_COUNT] = {
    {SCANNER_STATE_IDLE, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "IDLE", scanner_state_idle_entry,
     nullptr, scanner_state_idle_event},
    {SCANNER_STATE_SUSPENDING_TRAFFIC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "SUSPENDING_TRAFFIC",
     scanner_state_suspending_traffic_entry, nullptr, scanner_state_suspending_traffic_event},
    {SCANNER_STATE_FOREIGN_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "FOREIGN_CHANNEL",
     scanner_state_foreign_channel_entry, scanner_state_foreign_channel_exit, scanner_state_foreign_channel_event},
    {SCANNER_STATE_RESUMING_TRAFFIC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "RESUMING_TRAFFIC",
     nullptr, nullptr, scanner_state_resuming_traffic_event},
    {SCANNER_STATE_BSS_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "BSS_CHANNEL",
     scanner_state_bss_channel_entry, nullptr, scanner_state_bss_channel_event},
    {SCANNER_STATE_RADIO_MEASUREMENT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "RADIO_MEASUREMENT",
     scanner_state_radio_measurement_entry, nullptr, scanner_state_radio_measurement_event},
    {SCANNER_STATE_REPEATER_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "REPEATER_CHANNEL",
     scanner_state_repeater_channel_entry, nullptr, scanner_state_repeater_channel_event},
    {SCANNER_STATE_TERMINATING, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "TERMINATING",
     scanner_state_terminating_entry, nullptr, scanner_state_terminating_event},
};

/* The machine's debug printer: the radio's print, scan category. */
static void ieee80211_scan_sm_print(void* ctx, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ieee80211_ic_vprint(((struct ieee80211_scanner*)ctx)->ss_ic, IEEE80211_MSG_SCAN, fmt, args);
    va_end(args);
}

// The machine is created before the timers, whose handlers post into it. On failure the earlier
// steps are undone in reverse order and ss_hsm is left null.
int ieee80211_scan_sm_create(struct ieee80211_scanner* ss)
{
    ss->ss_hsm = ieee80211_sm_create(ss->ss_osdev, "scan", ss, SCANNER_STATE_IDLE, kScannerStates, SCANNER_STATE_COUNT,
                                     SCANNER_SM_QUEUE_DEPTH, sizeof(struct ieee80211_scan_sm_event_data),
                                     SCANNER_SM_DELIVERY_WORKITEM, 0, ieee80211_scan_sm_print, kEventNames,
                                     SCANNER_EVENT_NAME_COUNT);
    if (!ss->ss_hsm)
        return IEEE80211_E_NOMEM;
    if (MpTimerCreateCtx(ss->ss_osdev, &ss->ss_timer, scanner_timer_handler, ss) != NDIS_STATUS_SUCCESS)
        goto fail_free_sm;
    if (MpTimerCreateCtx(ss->ss_osdev, &ss->ss_maxscan_timer, scanner_maxscantime_timer_handler, ss) !=
        NDIS_STATUS_SUCCESS)
        goto fail_free_timer;
    return 0;

fail_free_timer:
    MpTimerFree(&ss->ss_timer);
fail_free_sm:
    ieee80211_sm_free(ss->ss_hsm);
    ss->ss_hsm = nullptr;
    return IEEE80211_E_NOMEM;
}

// Undoes a successful ieee80211_scan_sm_create. Both timers are touched without a check, so it
// must not follow a create that failed, nor be called twice.
void ieee80211_scan_sm_free(struct ieee80211_scanner* ss)
{
    /* No timer may post into the machine once it is gone. */
    MpTimerCancel(&ss->ss_timer);
    MpTimerCancel(&ss->ss_maxscan_timer);
    ieee80211_sm_free(ss->ss_hsm);
    ss->ss_hsm = nullptr;
    MpTimerFree(&ss->ss_timer);
    MpTimerFree(&ss->ss_maxscan_timer);
}

/* ---- entry points from other contexts --------------------------------------------------- */

int ieee80211_scan_receive_beacon(struct ieee80211_scanner* ss, int own_bss)
{
    // Runs in the receive path, so it only counts beacons or posts an event and leaves the
    // decisions to the machine.
    switch (ieee80211_sm_current_state(ss->ss_hsm)) {
    case SCANNER_STATE_FOREIGN_CHANNEL: {
        int32_t expected = 0;
        // Only the first beacon of a waiting visit swaps the mark from 0 to 1 and posts. Without
        // this each beacon would take a place in the 16-entry queue.
        if (__atomic_load_n(&ss->ss_wait_for_beacon, __ATOMIC_SEQ_CST) &&
            __atomic_compare_exchange_n(&ss->ss_beacon_received, &expected, 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            ieee80211_sm_post_event(ss->ss_hsm, SCANNER_EVENT_RECEIVED_BEACON, 0, nullptr);
        break;
    }
    case SCANNER_STATE_BSS_CHANNEL:
        // Only beacons of the own BSS count, since this number tells
        // scanner_can_leave_home_channel that the link was served.
        if (own_bss)
            __atomic_fetch_add(&ss->ss_beacon_count, 1, __ATOMIC_SEQ_CST);
        break;
    case SCANNER_STATE_RADIO_MEASUREMENT:
        // This state begins no visit and does not move the index, so next_channel still names the
        // channel being measured.
        if (own_bss && scanner_is_bss_channel(ss, ss->ss_vap, next_channel(ss)))
            __atomic_fetch_add(&ss->ss_beacon_count, 1, __ATOMIC_SEQ_CST);
        break;
    default:
        break;
    }
    return 0;
}

/* 0 names the running scan. */
static bool scan_id_is_running(const struct ieee80211_scanner* ss, uint32_t scan_id)
{
    return scan_id == 0 || scan_id == ss->ss_scan_id;
}

// Asks the machine to end the running scan: a kind of 1 preempts it, any other cancels it. It
// returns an error when no scan runs or scan_id names another one, and with the WAIT flag it stays
// until the end has been announced.
int ieee80211_scan_stop(struct ieee80211_scanner* ss, uint16_t requestor, uint32_t scan_id, int kind,
                        uint32_t stop_flags)
{
    // The state, the id and the run counter are read under one lock, so that they belong to the
    // same scan.
    kdl_os_spin_lock(&ss->ss_lock);
    if (!in_progress(ss)) {
        os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_FAIL;
    }
    if (!scan_id_is_running(ss, scan_id)) {
        os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_INVAL;
    }
    const uint32_t run_counter = ss->ss_run_counter;
    os_spin_unlock(&ss->ss_lock);

    const uint16_t event = kind == 1 ? SCANNER_EVENT_PREEMPT_REQUEST : SCANNER_EVENT_CANCEL_REQUEST;
    if (stop_flags & IEEE80211_SCAN_CANCEL_SYNC) {
        /* This platform has no synchronous post: the stop and its flags go
           on the ordinary queue, and a refused post is the result. */
        struct ieee80211_scan_sm_event_data d = {};
        d.scan_id = scan_id;
        d.requestor = requestor;
        d.event_type = stop_flags;
        NTSTATUS status = ieee80211_sm_post_event(ss->ss_hsm, event, sizeof(d), &d);
        if (status != STATUS_SUCCESS)
            return -status;
    } else {
        ieee80211_sm_post_event(ss->ss_hsm, event, 0, nullptr);
    }
    if (!(stop_flags & IEEE80211_SCAN_CANCEL_WAIT))
        return 0;

    // Sleeping needs PASSIVE level. The wait must not be entered from the machine's own event
    // context either, because the end it waits for is produced there.
    uint32_t slept = 0;
    while (in_progress(ss) || run_flag(ss, IEEE80211_SCAN_RUN_START_REQUESTED)) {
        // A changed counter or id means that another scan has begun, so the one to be stopped is
        // already over.
        if (ss->ss_run_counter != run_counter || (scan_id != 0 && ss->ss_scan_id != scan_id))
            break;
        if (slept > IEEE80211_SCAN_STOP_WAIT_MS)
            return IEEE80211_E_OVERFLOW;
        // NdisMSleep takes microseconds, hence the factor 1000; the time slept is counted in
        // milliseconds.
        NdisMSleep(IEEE80211_SCAN_STOP_POLL_MS * 1000);
        slept += IEEE80211_SCAN_STOP_POLL_MS;
    }
    return 0;
}

// Queues the notice instead of calling the handlers here, so they run in order with the machine's
// other events. The vap is carried as a pointer and has to stay valid until the event is handled.
int ieee80211_scan_external_event(struct ieee80211_scanner* ss, wlan_if_t vap, uint32_t type, uint32_t reason,
                                  uint32_t scan_id, uint16_t requestor)
{
    struct ieee80211_scan_sm_event_data d = {};
    d.vap = vap;
    d.scan_id = scan_id;
    d.requestor = requestor;
    d.event_type = type;
    d.reason = reason;
    ieee80211_sm_post_event(ss->ss_hsm, SCANNER_EVENT_EXTERNAL_EVENT, sizeof(d), &d);
    return 0;
}

int ieee80211_scan_set_priority(struct ieee80211_scanner* ss, uint16_t requestor, uint32_t scan_id, int32_t priority)
{
    (void)requestor;
    if (!scan_id_is_running(ss, scan_id))
        return IEEE80211_E_INVAL;
    if (in_progress(ss)) {
        ss->ss_priority = priority;
        // A priority above 1 lets the running scan leave home after the maximum rest despite
        // traffic. Lowering the priority later does not clear the flag;
        // ieee80211_scan_set_forced_flag does.
        if (priority > 1)
            __atomic_fetch_or(&ss->ss_flags, (uint16_t)IEEE80211_SCAN_RUNTIME_FORCED, __ATOMIC_SEQ_CST);
    }
    return 0;
}

int ieee80211_scan_set_forced_flag(struct ieee80211_scanner* ss, uint16_t requestor, uint32_t scan_id, int forced)
{
    (void)requestor;
    if (!scan_id_is_running(ss, scan_id))
        return IEEE80211_E_INVAL;
    if (in_progress(ss)) {
        // Touches only the runtime flag. A request that came with IEEE80211_SCAN_FORCED stays
        // forced even when forced is 0.
        if (forced)
            __atomic_fetch_or(&ss->ss_flags, (uint16_t)IEEE80211_SCAN_RUNTIME_FORCED, __ATOMIC_SEQ_CST);
        else
            __atomic_fetch_and(&ss->ss_flags, (uint16_t)~IEEE80211_SCAN_RUNTIME_FORCED, __ATOMIC_SEQ_CST);
    }
    return 0;
}
