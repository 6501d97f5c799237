// The scanner object: creation and destruction with the radio, the list of
// every channel the radio may scan, the channel list of a request, and how a
// request handed over by the scheduler is taken in and started.
#include "umac/channel/ieee80211_channel.h"
#include "umac/power/ieee80211_power.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_priv.h"

/* The scanner's visiting order of frequencies (MHz). */
static const uint16_t kScanFrequencies[] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230,
    2417, 2422, 2427, 2432, 2447, 2452, 2457, 2467, 2484, 5745, 5765, 5785, 5805, 5825, 5500, 5520, 5540,
    5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347, 2352,
    2357, 2362, 2367, 2372, 5040, 5060, 5080, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975, 4985, 4915,
    4920, 4925, 4935, 4945, 5035, 5055, 4942, 4947, 4952, 4957, 4962, 4967, 4972, 4977, 4982, 4987,
};
// The order has meaning beyond the visit sequence: without a requested list ss_channels keeps it,
// and both iv_scan_resume_idx and a preempted request's next_channel are plain positions in
// ss_channels. Reordering moves those positions to other channels.
static_assert(sizeof(kScanFrequencies) / sizeof(kScanFrequencies[0]) == 84, "84 frequencies");

static void ieee80211_scan_handle_resmgr_events(struct ieee80211_resmgr* resmgr,
                                                struct ieee80211_resmgr_notification* notification, void* arg);
static void scanner_connection_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);

static kdl_mem_handle* scanner_mem(struct ieee80211_scanner* ss)
{
    return ieee80211_ic_mem(ss->ss_ic);
}

int ieee80211_scan_attach(struct ieee80211_scanner** handle, wlan_dev_t ic, void* osdev,
                          ieee80211_scan_vap_ready_fn vap_ready, ieee80211_scan_radio_test_fn txq_empty,
                          ieee80211_scan_radio_test_fn no_tx_pending)
{
    // The caller's slot must be null on entry; an occupied one is refused and left as it is.
    if (*handle)
        return IEEE80211_E_NOENT;
    struct ieee80211_scanner* ss =
        (struct ieee80211_scanner*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(*ss), kdl_os_mem_zero_cb);
    if (!ss)
        return IEEE80211_E_NOMEM;
    // Later code relies on the zeros: a null ss_resmgr makes ieee80211_scan_detach_prepare a
    // no-op, a zero ss_ie_alloc forces the first buffer allocation in scan_copy_ie, and a zero
    // ss_start_time means no request has run yet.
    memset(ss, 0, sizeof(*ss));
    ss->ss_state = IEEE80211_SCAN_STATE_HOME_READY | IEEE80211_SCAN_STATE_ON_HOME;
    ss->ss_ic = ic;
    ss->ss_osdev = osdev;
    ss->ss_vap_ready = vap_ready;
    ss->ss_txq_empty = txq_empty;
    ss->ss_sw_txq_empty = no_tx_pending;
    kdl_os_spin_lock_init(&ss->ss_lock);
    if (ieee80211_scan_sm_create(ss) != 0) {
        OS_FREE(ieee80211_ic_mem(ic), ss);
        return IEEE80211_E_NOMEM;
    }
    ss->ss_enter_channel_time = os_get_timestamp_ms();
    // This reads ss_ic and takes ss_lock, so it has to follow both of their initialisations.
    ieee80211_scan_init_all_channels(ss);
    *handle = ss;
    // The scheduler's result is returned as it is, with *handle already set. After an error here
    // the scanner still exists, and ieee80211_scan_detach accepts one whose ss_scheduler is null.
    return ieee80211_scan_scheduler_attach(&ss->ss_scheduler, ss, ic, osdev);
}

// Second half of the attach, run once the radio has its resource manager, because ic_resmgr is
// sampled here and not in ieee80211_scan_attach. With a null manager no handler is registered, and
// ieee80211_scan_detach_prepare then has nothing to undo.
void ieee80211_scan_attach_complete(struct ieee80211_scanner* ss)
{
    if (!ss)
        return;
    ss->ss_resmgr = ss->ss_ic->ic_resmgr;
    if (!ss->ss_resmgr)
        return;
    if (ieee80211_resmgr_register_notification_handler(ss->ss_resmgr, ieee80211_scan_handle_resmgr_events, ss) != 0)
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: resource manager refused the scanner\n", __func__);
}

// Reverses ieee80211_scan_attach_complete and must run before ieee80211_scan_detach, which frees
// the scanner without unregistering; the resource manager would otherwise still hold ss as its
// callback argument. Clearing ss_resmgr makes a second call harmless.
void ieee80211_scan_detach_prepare(struct ieee80211_scanner* ss)
{
    if (!ss || !ss->ss_resmgr)
        return;
    ieee80211_resmgr_unregister_notification_handler(ss->ss_resmgr, ieee80211_scan_handle_resmgr_events, ss);
    ss->ss_resmgr = nullptr;
}

int ieee80211_scan_detach(struct ieee80211_scanner** handle)
{
    struct ieee80211_scanner* ss = *handle;
    if (!ss)
        return IEEE80211_E_NOENT;
    // The scheduler was given ss at attach, so it goes first, while the scanner and its state
    // machine still exist.
    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_detach(&ss->ss_scheduler);
    // Leftover event handlers do not stop the detach; they are logged with function and argument
    // so that the owner can be found.
    for (uint16_t i = 0; i < ss->ss_num_handlers; i++)
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: event handler %p,%p still registered\n", __func__,
                             (void*)ss->ss_event_handlers[i], ss->ss_event_args[i]);
    ieee80211_scan_sm_free(ss);
    if (ss->ss_ie_data)
        OS_FREE(scanner_mem(ss), ss->ss_ie_data);
    // scanner_mem reads ss->ss_ic, which works because the argument is evaluated before the block
    // is released.
    OS_FREE(scanner_mem(ss), ss);
    *handle = nullptr;
    return 0;
}

/* ---- channel lists -------------------------------------------------------------- */

static void all_channels_append(struct ieee80211_scanner* ss, struct ieee80211_chan* c)
{
    // A failed lookup (null) and a full list are both skipped silently, so callers pass lookup
    // results in unchecked.
    if (c && ss->ss_num_all_channels < IEEE80211_SCAN_MAX_CHANNELS)
        ss->ss_all_channels[ss->ss_num_all_channels++] = c;
}

/* The preferred record of a frequency: HT20 first when the radio has it. */
static struct ieee80211_chan* scan_pick_channel(wlan_dev_t ic, uint32_t freq)
{
    struct ieee80211_chan* c = nullptr;
    // 3000 MHz separates the bands: the table's 2.4 GHz entries end at 2484 and the others start
    // at 4915.
    if (freq >= 3000) {
        if (ic->ic_modecaps & (1u << IEEE80211_MODE_11NA_HT20))
            c = ieee80211_chan_lookup_freq(ic, freq, IEEE80211_CHAN_11NA_HT20);
        if (!c)
            c = ieee80211_chan_lookup_freq(ic, freq, IEEE80211_CHAN_A);
        return c;
    }
    static const uint32_t kLegacy2g[] = {IEEE80211_CHAN_G, IEEE80211_CHAN_PUREG, IEEE80211_CHAN_B};
    if (ic->ic_modecaps & (1u << IEEE80211_MODE_11NG_HT20))
        c = ieee80211_chan_lookup_freq(ic, freq, IEEE80211_CHAN_11NG_HT20);
    // Entered with c still null only if the HT20 lookup was skipped or found nothing. The first
    // hit ends the loop, so G wins over PUREG and PUREG over B.
    for (size_t i = 0; !c && i < sizeof(kLegacy2g) / sizeof(kLegacy2g[0]); i++)
        c = ieee80211_chan_lookup_freq(ic, freq, kLegacy2g[i]);
    return c;
}

// Rebuilds ss_all_channels from nothing in two passes: first the preferred record of every
// frequency, then the half and quarter rate records from 3000 MHz up. The order matters to
// scan_build_channel_list, which takes the first record of a requested frequency and so prefers
// the normal one. With 84 frequencies, 57 of them above 3000, at most 84 + 2 x 57 = 198 records
// are offered. If the count changes, a preempted request saved before the rebuild is refused by
// ieee80211_scan_run.
void ieee80211_scan_init_all_channels(struct ieee80211_scanner* ss)
{
    if (!ss)
        return;
    wlan_dev_t ic = ss->ss_ic;
    kdl_os_spin_lock(&ss->ss_lock);
    ss->ss_num_all_channels = 0;
    for (uint16_t freq : kScanFrequencies)
        all_channels_append(ss, scan_pick_channel(ic, freq));
    for (uint16_t freq : kScanFrequencies) {
        if (freq < 3000)
            continue;
        all_channels_append(ss, ieee80211_chan_lookup_freq(ic, freq, IEEE80211_CHAN_HALF | IEEE80211_CHAN_A));
        all_channels_append(ss, ieee80211_chan_lookup_freq(ic, freq, IEEE80211_CHAN_QUARTER | IEEE80211_CHAN_A));
    }
    os_spin_unlock(&ss->ss_lock);
}

// Each band flag on the record needs its counterpart in the request, so a record carrying neither
// band flag passes.
static bool chan_in_bands(const struct ieee80211_chan* c, uint16_t flags)
{
    if ((c->ic_flags & IEEE80211_CHAN_2GHZ) && !(flags & IEEE80211_SCAN_2GHZ))
        return false;
    if ((c->ic_flags & IEEE80211_CHAN_5GHZ) && !(flags & IEEE80211_SCAN_5GHZ))
        return false;
    return true;
}

/* The channels a request visits, from the all-channels list; ss_lock held. */
static void scan_build_channel_list(struct ieee80211_scanner* ss, wlan_if_t vap)
{
    // The vap's band setting can narrow the request but not widen it: 1 drops 5 GHz, 2 drops 2.4
    // GHz. The change lasts for this request, since scan_take_request reloads ss_flags from the
    // next one.
    if (vap->iv_scan_band == 1)
        ss->ss_flags = (uint16_t)(ss->ss_flags & ~IEEE80211_SCAN_5GHZ);
    else if (vap->iv_scan_band == 2)
        ss->ss_flags = (uint16_t)(ss->ss_flags & ~IEEE80211_SCAN_2GHZ);
    const uint16_t flags = ss->ss_flags;

    ss->ss_num_channels = 0;
    // No requested channels means the whole list, filtered by band. Half and quarter rate records
    // are included here, so one 5 GHz frequency can appear up to three times.
    if (ss->ss_num_req_channels == 0) {
        if (ss->ss_num_all_channels > IEEE80211_SCAN_MAX_CHANNELS)
            ss->ss_num_all_channels = IEEE80211_SCAN_MAX_CHANNELS;
        const bool both = (flags & IEEE80211_SCAN_2GHZ) && (flags & IEEE80211_SCAN_5GHZ);
        const uint32_t band = (flags & IEEE80211_SCAN_2GHZ) ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
        for (uint16_t i = 0; i < ss->ss_num_all_channels; i++) {
            struct ieee80211_chan* c = ss->ss_all_channels[i];
            if (both || (c->ic_flags & band))
                ss->ss_channels[ss->ss_num_channels++] = c;
        }
        return;
    }
    for (uint16_t i = 0; i < ss->ss_num_req_channels; i++) {
        uint32_t mhz = ss->ss_req_channels[i];
        // Values below 1000 are channel numbers, not MHz, and below 20 they belong to 2.4 GHz: 6
        // stands for 2437 MHz and 36 for 5180 MHz. A value such as 5180 is used directly.
        if (mhz < 1000)
            mhz = ieee80211_chan_number_to_mhz(mhz, mhz < 20 ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ);
        for (uint16_t j = 0; j < ss->ss_num_all_channels; j++) {
            struct ieee80211_chan* c = ss->ss_all_channels[j];
            if (c->ic_freq != mhz)
                continue;
            // The search stops at the first record of the frequency even when its band is not
            // wanted, so one requested value adds at most one channel. A frequency the radio lacks
            // adds none and raises no error; ieee80211_scan_run notices only if the final list is
            // empty.
            if (chan_in_bands(c, flags))
                ss->ss_channels[ss->ss_num_channels++] = c;
            break;
        }
    }
}

static const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/* The request's SSIDs and BSSIDs, completed with the wildcard SSID and the
   broadcast BSSID when it asks for them. */
static void scan_copy_probe_set(struct ieee80211_scanner* ss, const struct ieee80211_scan_params* p)
{
    ss->ss_num_ssid = (uint8_t)p->num_ssid;
    memcpy(ss->ss_ssid, p->ssid_list, sizeof(p->ssid_list[0]) * (size_t)p->num_ssid);
    ss->ss_num_bssid = (uint8_t)p->num_bssid;
    memcpy(ss->ss_bssid, p->bssid_list, sizeof(p->bssid_list[0]) * (size_t)p->num_bssid);
    if (!(p->flags & IEEE80211_SCAN_ADD_BCAST_PROBE))
        return;
    // The wildcard is added only to an empty SSID list, as one zeroed entry; a request that names
    // SSIDs keeps exactly those. The broadcast BSSID below is added to a non-empty list too, so
    // one SSID and one unicast BSSID become one SSID and two BSSIDs.
    if (ss->ss_num_ssid == 0) {
        memset(&ss->ss_ssid[0], 0, sizeof(ss->ss_ssid[0]));
        ss->ss_num_ssid = 1;
    }
    for (uint8_t i = 0; i < ss->ss_num_bssid; i++) {
        if (ieee80211_addr_eq(ss->ss_bssid[i], kBroadcast))
            return;
    }
    // A full BSSID list is left unchanged and the broadcast address is dropped without an error.
    if (ss->ss_num_bssid < IEEE80211_SCAN_MAX_BSSID)
        ieee80211_addr_copy(ss->ss_bssid[ss->ss_num_bssid++], kBroadcast);
}

/* Copies the request's extra elements, growing the buffer only when needed;
   false when no memory. */
static bool scan_copy_ie(struct ieee80211_scanner* ss, const struct ieee80211_scan_params* p)
{
    // A negative length counts as no elements.
    const uint32_t len = p->ie_len > 0 ? (uint32_t)p->ie_len : 0;
    // The buffer is kept between requests and never shrinks: lengths 100, 60 and 120 allocate,
    // reuse and then replace it. The new block is obtained before the old one is freed, so a
    // failure leaves pointer, size and stored length consistent.
    if (len > ss->ss_ie_alloc) {
        uint8_t* buf = (uint8_t*)OS_MALLOC(scanner_mem(ss), len, nullptr);
        if (!buf)
            return false;
        if (ss->ss_ie_data)
            OS_FREE(scanner_mem(ss), ss->ss_ie_data);
        ss->ss_ie_data = buf;
        ss->ss_ie_alloc = len;
    }
    // With zero length ss_ie_data may still be null, so the copy is skipped.
    if (len)
        memcpy(ss->ss_ie_data, p->ie_data, len);
    ss->ss_ie_len = len;
    return true;
}

// Changes one bit atomically and leaves the others alone, so callers can set the run flags one at
// a time.
static void run_flag_assign(struct ieee80211_scanner* ss, uint32_t bit, bool on)
{
    if (on)
        __atomic_fetch_or(&ss->ss_run_flags, bit, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&ss->ss_run_flags, ~bit, __ATOMIC_SEQ_CST);
}

/* Step 1: the request's values into the scanner; ss_lock held. */
static bool scan_take_request(struct ieee80211_scanner* ss, const struct ieee80211_scan_run_request* req)
{
    const struct ieee80211_scan_params* p = &req->params;
    // Overwrites the whole word, which also discards the band restriction and the
    // IEEE80211_SCAN_RUNTIME_FORCED bit left by the previous request. Both are therefore applied
    // after this function.
    ss->ss_flags = (uint16_t)p->flags;
    ss->ss_min_dwell_active = p->min_dwell_time_active;
    ss->ss_max_dwell_active = p->max_dwell_time_active;
    ss->ss_min_dwell_passive = p->min_dwell_time_passive;
    ss->ss_max_dwell_passive = p->max_dwell_time_passive;
    ss->ss_min_rest = p->min_rest_time;
    ss->ss_max_rest = p->max_rest_time;
    ss->ss_max_offchannel_time = p->max_offchannel_time;
    ss->ss_repeat_probe_time = p->repeat_probe_time;
    ss->ss_idle_time = p->idle_time;
    ss->ss_max_scan_time = p->max_scan_time;
    ss->ss_probe_delay = p->probe_delay;
    ss->ss_offchan_retry_delay = p->offchan_retry_delay;
    ss->ss_min_beacon_count = p->min_beacon_count;
    ss->ss_max_offchan_retries = (uint16_t)p->max_offchan_retries;
    ss->ss_beacon_timeout = p->beacon_timeout;
    ss->ss_check_termination_function = p->check_termination_function;
    ss->ss_check_termination_context = p->check_termination_context;
    ss->ss_internal_scan_mode = p->internal_scan_mode;
    ss->ss_internal_scan_channels = p->internal_scan_channels;
    ss->ss_exit_criteria_interval = IEEE80211_SCAN_EXIT_CRITERIA_INTERVAL;
    ss->ss_type = p->type;
    ss->ss_requestor = req->requestor;
    ss->ss_scan_id = req->scan_id;
    ss->ss_priority = req->priority;
    run_flag_assign(ss, IEEE80211_SCAN_RUN_MULTI_PORTS, p->multiple_ports_active != 0);
    run_flag_assign(ss, IEEE80211_SCAN_RUN_RESTRICTED, p->restricted_scan != 0);
    ss->ss_num_req_channels = (uint16_t)p->num_channels;
    if (p->num_channels > 0)
        memcpy(ss->ss_req_channels, p->chan_list, sizeof(uint32_t) * (size_t)p->num_channels);
    scan_copy_probe_set(ss, p);
    // The fields above already hold the new request when this fails. IN_PROGRESS is not set yet,
    // so ieee80211_scan_run can simply return the error.
    if (!scan_copy_ie(ss, p))
        return false;
    // Without this reset, ieee80211_scan_get_last_scan_info would report the new request as
    // cancelled or preempted because of the one before it.
    ss->ss_termination_reason = IEEE80211_REASON_NONE;
    return true;
}

/* Step 5: where the scan begins; ss_lock held. */
static void scan_pick_start(struct ieee80211_scanner* ss, wlan_if_t vap, const struct ieee80211_scan_run_request* req)
{
    // A resumed request continues at its saved position, which ieee80211_scan_run has already
    // checked against ss_num_channels.
    if (req->preemption.preempted) {
        ss->ss_next_channel = req->preemption.next_channel;
        return;
    }
    // Modes 2 and 3 cover the list in portions and continue from the position kept in the vap.
    if (ss->ss_internal_scan_mode == 2 || ss->ss_internal_scan_mode == 3) {
        uint16_t start = vap->iv_scan_resume_idx;
        // The list can be shorter than when the index was stored, for instance after a band
        // change; a position past the end restarts at 0 and is also corrected in the vap.
        if (start >= ss->ss_num_channels) {
            IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: Invalid channel, reset idx = 0\n", __func__);
            start = 0;
            vap->iv_scan_resume_idx = 0;
        }
        ss->ss_next_channel = start;
        // The end position wraps around the list: with 30 channels, start 28 and 5 channels per
        // portion it is (28 + 5) % 30 = 3. The division is valid because ieee80211_scan_run
        // refuses an empty list first.
        if (ss->ss_internal_scan_mode == 3)
            ss->ss_last_channel = (uint16_t)((start + ss->ss_internal_scan_channels) % ss->ss_num_channels);
        return;
    }
    ss->ss_next_channel = 0;
    memset(&ss->ss_preemption_data, 0, sizeof(ss->ss_preemption_data));
}

// Validates the request, loads it and builds the channel list under ss_lock, then starts the state
// machine with an event after the lock is dropped. Return value 0 means the request was taken in,
// not that the scan has finished.
int ieee80211_scan_run(struct ieee80211_scanner* ss, wlan_if_t vap, const struct ieee80211_scan_run_request* req)
{
    const struct ieee80211_scan_params* p = &req->params;
    int rc = ieee80211_scan_check_params(p);
    if (rc != 0)
        return rc;
    // This combination is only logged; the request still runs with the values given.
    if (p->flags & IEEE80211_SCAN_BURST && p->max_offchannel_time > 0 &&
        (p->max_offchannel_time < p->min_dwell_time_active || p->max_offchannel_time < p->min_dwell_time_passive))
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: max_offchannel_time %d below a minimum dwell\n",
                             __func__, (int)p->max_offchannel_time);

    kdl_os_spin_lock(&ss->ss_lock);
    // The test and the setting of IN_PROGRESS below share one hold of ss_lock, so two callers
    // cannot both start a request. It also comes before scan_take_request, which would overwrite
    // the running request's parameters.
    if (ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_IN_PROGRESS) {
        os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_NOENT;
    }
    if (!scan_take_request(ss, req)) {
        os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_NOMEM;
    }
    scan_build_channel_list(ss, vap);
    const struct ieee80211_scan_preemption_data* saved = &req->preemption;
    // A saved next_channel is only a position, so it is worthless if the lists have changed. A
    // request preempted at 12 of 30 channels is refused when the rebuilt list has 28. Only the
    // counts are compared, not the channels themselves.
    if (ss->ss_num_channels == 0 ||
        (saved->preempted && (saved->num_all_channels != ss->ss_num_all_channels ||
                              saved->num_channels != ss->ss_num_channels || saved->next_channel >= ss->ss_num_channels))) {
        os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_INVAL;
    }
    if (ss->ss_priority >= 2)
        __atomic_fetch_or(&ss->ss_flags, (uint16_t)IEEE80211_SCAN_RUNTIME_FORCED, __ATOMIC_SEQ_CST);
    // From here on resource-manager notifications are turned into scanner events, and a second run
    // is refused.
    __atomic_fetch_or(&ss->ss_state, IEEE80211_SCAN_STATE_IN_PROGRESS, __ATOMIC_SEQ_CST);
    // The start time is when the request was queued, not now, so time spent waiting counts against
    // the maximum scan time below.
    ss->ss_start_time = req->queue_time;
    ss->ss_start_systime = req->start_systime;
    scan_pick_start(ss, vap, req);
    ss->ss_vap = vap;
    run_flag_assign(ss, IEEE80211_SCAN_RUN_RETURN_HOME,
                    p->multiple_ports_active || p->type == IEEE80211_SCAN_BACKGROUND || p->type == 2);
    ss->ss_offchan_retries = 0;
    ss->ss_offchannel_time = 0;
    __atomic_fetch_add(&ss->ss_run_counter, 1, __ATOMIC_SEQ_CST);
    os_spin_unlock(&ss->ss_lock);

    // A failed registration does not stop the scan; it goes on without hearing of the vap's
    // connection events.
    if (ieee80211_vap_register_event_handler(vap, scanner_connection_event_handler, ss) != 0)
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: vap event handler not registered\n", __func__);
    ieee80211_sm_post_event(ss->ss_hsm,
                            saved->preempted ? SCANNER_EVENT_RESTART_REQUEST : SCANNER_EVENT_SCAN_REQUEST, 0,
                            nullptr);
    // Zero means no limit. Otherwise the timer gets what the queue wait has left: a limit of 10000
    // ms after 4000 ms of waiting arms 6000, and after 12000 ms it arms 0. The comparison keeps
    // the unsigned subtraction from wrapping to a huge delay.
    if (ss->ss_max_scan_time != 0) {
        const uint64_t waited = os_get_timestamp_ms() - req->queue_time;
        const uint64_t limit = (uint64_t)(uint32_t)ss->ss_max_scan_time;
        MpTimerSet(&ss->ss_maxscan_timer, waited >= limit ? 0 : (uint32_t)(limit - waited));
    }
    return 0;
}

// Requestor and scan id are ignored: the caller gets whatever ss_preemption_data holds.
// scan_pick_start clears it for a fresh request, but not for a resumed one or for internal modes 2
// and 3.
int ieee80211_scan_get_preemption_data(struct ieee80211_scanner* ss, uint16_t requestor, uint32_t scan_id,
                                       struct ieee80211_scan_preemption_data* data)
{
    (void)requestor;
    (void)scan_id;
    *data = ss->ss_preemption_data;
    return 0;
}

/* ---- accessors ----------------------------------------------------------------- */

int ieee80211_scan_get_num_channels(struct ieee80211_scanner* ss)
{
    // The size of the radio's full list, not of the current request's ss_channels.
    return ss->ss_num_all_channels;
}

uint64_t ieee80211_scan_get_last_full_scan_time(struct ieee80211_scanner* ss)
{
    return ss->ss_last_full_scan_time;
}

uint64_t ieee80211_scan_get_start_systime(struct ieee80211_scanner* ss)
{
    return ss->ss_start_systime;
}

// Describes the running request or, when none is running, the last one taken in, whose values stay
// in the scanner. Before the first request it fails, and a null info lets a caller ask just that
// question.
int ieee80211_scan_get_last_scan_info(struct ieee80211_scanner* ss, struct ieee80211_scan_request_info* info)
{
    if (ss->ss_start_time == 0)
        return IEEE80211_E_FAIL;
    if (!info)
        return 0;
    kdl_os_spin_lock(&ss->ss_lock);
    const bool running = (ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_IN_PROGRESS) != 0;
    info->type = ss->ss_type;
    info->requestor = ss->ss_requestor;
    info->scan_id = (int32_t)ss->ss_scan_id;
    info->priority = ss->ss_priority;
    info->status = running ? IEEE80211_SCAN_STATUS_RUNNING : IEEE80211_SCAN_STATUS_COMPLETED;
    info->min_dwell_time_active = ss->ss_min_dwell_active;
    info->max_dwell_time_active = ss->ss_max_dwell_active;
    info->min_dwell_time_passive = ss->ss_min_dwell_passive;
    info->max_dwell_time_passive = ss->ss_max_dwell_passive;
    info->min_rest_time = ss->ss_min_rest;
    info->max_rest_time = ss->ss_max_rest;
    info->max_offchannel_time = ss->ss_max_offchannel_time;
    info->repeat_probe_time = ss->ss_repeat_probe_time;
    info->min_beacon_count = ss->ss_min_beacon_count;
    // These are the flags in effect, after the vap's band restriction and the forced bit, so they
    // can differ from what was requested.
    info->flags = ss->ss_flags;
    info->start_time = ss->ss_start_time;
    info->next_channel = ss->ss_next_channel;
    info->num_all_channels = ss->ss_num_all_channels;
    info->num_channels = ss->ss_num_channels;
    const uint32_t run_flags = __atomic_load_n(&ss->ss_run_flags, __ATOMIC_SEQ_CST);
    info->info_flags = (running ? IEEE80211_SCAN_INFO_RUNNING : 0) |
                       (ss->ss_termination_reason == IEEE80211_REASON_CANCELLED ? IEEE80211_SCAN_INFO_CANCELLED : 0) |
                       (ss->ss_termination_reason == IEEE80211_REASON_PREEMPTED ? IEEE80211_SCAN_INFO_PREEMPTED : 0) |
                       ((run_flags & IEEE80211_SCAN_RUN_RESTRICTED) ? IEEE80211_SCAN_INFO_RESTRICTED : 0);
    os_spin_unlock(&ss->ss_lock);
    return 0;
}

/* ---- notifications in ------------------------------------------------------------ */

/* Resource-manager notifications become scanner events while a request is in
   progress. Any level. */
void ieee80211_scan_handle_sta_power_events(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* ev,
                                            void* arg)
{
    (void)pwr;
    // Unlike the resource-manager handler below, this one only logs and posts nothing to the state
    // machine.
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)arg;
    if (ss && ev)
        IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "%s: unexpected station power-save event %u\n", __func__,
                             ev->type);
}

static void ieee80211_scan_handle_resmgr_events(struct ieee80211_resmgr* resmgr,
                                                struct ieee80211_resmgr_notification* n, void* arg)
{
    (void)resmgr;
    struct ieee80211_scanner* ss = (struct ieee80211_scanner*)arg;
    // Notifications arriving with no request in progress are dropped here, so they do not reach
    // the state machine.
    if (!(ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_IN_PROGRESS))
        return;
    uint16_t event;
    switch (n->type) {
    case BSSCHAN_SWITCH_COMPLETE:
        event = SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE;
        break;
    case OFFCHAN_SWITCH_COMPLETE:
        // The one notification whose status is examined: a nonzero status turns the completion
        // into a failure event.
        event = n->status != 0 ? SCANNER_EVENT_OFFCHAN_SWITCH_FAILED : SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE;
        break;
    case OFFCHAN_ABORTED:
        event = SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED;
        break;
    case CHAN_SWITCH_COMPLETE:
        event = SCANNER_EVENT_CHAN_SWITCH_COMPLETE;
        break;
    case SCHEDULE_BSS_COMPLETE:
        event = SCANNER_EVENT_SCHEDULE_BSS_COMPLETE;
        break;
    // Other notification types have no scanner event and are ignored.
    default:
        return;
    }
    ieee80211_sm_post_event(ss->ss_hsm, event, 0, nullptr);
}

/* Vap events 1 (the vap went down) and 4 end a background scan's returns home. */
static void scanner_connection_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg)
{
    (void)vap;
    if (event->type == 1 || event->type == 4)
        ieee80211_scan_connection_lost((struct ieee80211_scanner*)arg);
}

// Has to pass the same function and argument that ieee80211_scan_run registered. The handler is
// static, so code elsewhere cannot name it and goes through this function.
void ieee80211_scan_unregister_connection_handler(struct ieee80211_scanner* ss, wlan_if_t vap)
{
    ieee80211_vap_unregister_event_handler(vap, scanner_connection_event_handler, ss);
}
