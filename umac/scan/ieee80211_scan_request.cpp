// Scan requests: the defaults of a request, the rules by which it is accepted
// when it starts, event and reason names, requestor ids, the event-handler
// table and event delivery, and the wlan_scan_ interface.
#include "umac/scan/ieee80211_scan_priv.h"

// Indexed directly by event type, so the order must match the event codes. A new code needs its
// string here as well: an entry left out would be a null pointer that the bound check in
// ieee80211_scan_event_name lets through.
static const char* const kScanEventNames[IEEE80211_SCAN_EVENT_COUNT] = {
    "STARTED",          "COMPLETED",        "RADIO_MEASUREMENT_START", "RADIO_MEASUREMENT_END",
    "RESTARTED",        "HOME_CHANNEL",     "FOREIGN_CHANNEL",         "BSSID_MATCH",
    "FOREIGN_CHANNEL_GET_NF", "DEQUEUED",   "PREEMPTED",
};

// Same rule as the event table: position is the reason code, and the count fixes the size, so both
// must grow together.
static const char* const kScanReasonNames[IEEE80211_REASON_COUNT] = {
    "NONE",       "COMPLETED",           "CANCELLED", "TIMEDOUT",     "TERMINATION_FUNCTION",
    "MAX_OFFCHAN_RETRIES", "PREEMPTED",  "RUN_FAILED", "INTERNAL_STOP",
};

// Used for log text, so a type outside the table gives "UNKNOWN" rather than an error. The strings
// are static and must not be freed.
const char* ieee80211_scan_event_name(uint32_t type)
{
    return type < IEEE80211_SCAN_EVENT_COUNT ? kScanEventNames[type] : "UNKNOWN";
}

const char* ieee80211_scan_reason_name(uint32_t reason)
{
    return reason < IEEE80211_REASON_COUNT ? kScanReasonNames[reason] : "UNKNOWN";
}

/* ---- defaults ---------------------------------------------------------------------- */

static bool opmode_needs_home(uint32_t opmode)
{
    return opmode == IEEE80211_M_IBSS || opmode == IEEE80211_M_STA || opmode == IEEE80211_M_HOSTAP ||
           opmode == IEEE80211_M_BTAMP;
}

// Walks the device's vap list under ic_lock and answers 1 at the first ready vap, other than the
// given one, whose mode passes opmode_needs_home. The answer is a snapshot and can be out of date
// once the lock is dropped.
int ieee80211_scan_other_vaps_active(wlan_dev_t ic, wlan_if_t vap)
{
    int active = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next) {
        if (v != vap && ieee80211_vap_is_ready(v) && opmode_needs_home(v->iv_opmode)) {
            active = 1;
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
    return active;
}

// Fills p completely and returns the number of BSSIDs copied, not a status, so 0 is an ordinary
// result. Because p is cleared first, a caller sets its own channel list, elements or other values
// after this call, not before it.
int ieee80211_scan_set_default_params(wlan_if_t vap, struct ieee80211_scan_params* p, uint32_t opmode, int active,
                                      int forced, int connected, int bt_aware, int32_t num_ssid,
                                      const struct wlan_ssid_entry* ssids, int32_t adhoc_activity)
{
    // Clearing leaves chan_list and ie_data null with zero lengths, a combination that
    // ieee80211_scan_check_params accepts. Whatever is not assigned below stays zero.
    memset(p, 0, sizeof(*p));
    p->min_dwell_time_active = active ? 105 : 115;
    p->max_dwell_time_active = 500;
    p->min_dwell_time_passive = 115;
    p->max_dwell_time_passive = 500;
    p->max_rest_time = forced ? 500 : 0;
    p->idle_time = 200;
    p->repeat_probe_time = 50;
    p->offchan_retry_delay = 100;
    p->max_offchannel_time = 0;
    p->max_offchan_retries = 3;
    p->beacon_timeout = 1600;
    p->max_scan_time = 50000;
    p->probe_delay = 0;
    // For IBSS the ad hoc activity, not the connection, chooses between background and foreground.
    // The connected argument still matters in that mode, because it decides the doubling of the
    // active dwell time further down.
    if (opmode == IEEE80211_M_IBSS) {
        p->min_rest_time = 250;
        p->min_beacon_count = adhoc_activity > 0 ? 3 : 0;
        p->type = adhoc_activity > 0 ? IEEE80211_SCAN_BACKGROUND : IEEE80211_SCAN_FOREGROUND;
    } else {
        p->min_rest_time = 50;
        p->min_beacon_count = connected ? 1 : 0;
        p->type = connected ? IEEE80211_SCAN_BACKGROUND : IEEE80211_SCAN_FOREGROUND;
    }
    p->flags = (active ? IEEE80211_SCAN_ACTIVE : IEEE80211_SCAN_PASSIVE) | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ |
               (forced ? IEEE80211_SCAN_FORCED : 0) | (bt_aware ? IEEE80211_SCAN_BTCOEX_AWARE : 0);
    p->num_channels = 0;
    // Takes ic_lock inside, so this function must not be called with that lock held.
    p->multiple_ports_active = ieee80211_scan_other_vaps_active(vap->iv_ic, vap);
    // Without a connection the active minimum of 105 becomes 210, and the 115 used for a passive
    // request becomes 230. Both stay below the maximum of 500, as the acceptance rules demand; a
    // larger base value has to keep that relation after doubling.
    if (!connected)
        p->min_dwell_time_active *= 2;

    // A count above the array size is cut to IEEE80211_SCAN_MAX_SSID without an error. The ssids
    // array must hold at least as many entries as are left after the cut.
    const uint32_t n = (uint32_t)num_ssid > IEEE80211_SCAN_MAX_SSID ? IEEE80211_SCAN_MAX_SSID : (uint32_t)num_ssid;
    p->num_ssid = ssids ? (int32_t)n : 0;
    for (int32_t i = 0; i < p->num_ssid; i++) {
        p->ssid_list[i] = ssids[i];
        // An entry with an oversized length is kept with length 0 instead of being dropped, so the
        // count and the positions of the others stay as given and the request still passes the
        // length check at acceptance.
        if (p->ssid_list[i].len > IEEE80211_SCAN_MAX_SSID_LEN)
            p->ssid_list[i].len = 0;
    }

    uint32_t nb = vap->iv_aplist_config ? ieee80211_aplist_get_desired_bssid_count(vap->iv_aplist_config) : 0;
    if (nb > IEEE80211_SCAN_MAX_BSSID)
        nb = IEEE80211_SCAN_MAX_BSSID;
    p->num_bssid = 0;
    for (uint32_t i = 0; i < nb; i++) {
        const uint8_t* bssid = nullptr;
        // Stops at the first entry that can't be read. As num_bssid grows only with each copied
        // address, bssid_list has no gaps and the count matches its contents.
        if (ieee80211_aplist_get_desired_bssid(vap->iv_aplist_config, i, &bssid) != 0 || !bssid)
            break;
        ieee80211_addr_copy(p->bssid_list[p->num_bssid++], bssid);
    }
    return p->num_bssid;
}

/* ---- acceptance ------------------------------------------------------------------------ */

int ieee80211_scan_check_params(const struct ieee80211_scan_params* p)
{
    // The rules are tested one after another and the first one broken gives IEEE80211_E_INVAL,
    // without telling which. As the minimum may not be negative nor exceed the maximum, a negative
    // maximum is refused by the same test.
    if (p->min_dwell_time_active < 0 || p->min_dwell_time_active > p->max_dwell_time_active ||
        p->min_dwell_time_active > IEEE80211_SCAN_MAX_MIN_DWELL)
        return IEEE80211_E_INVAL;
    if (p->min_dwell_time_passive < 0 || p->min_dwell_time_passive > p->max_dwell_time_passive ||
        p->min_dwell_time_passive > IEEE80211_SCAN_MAX_MIN_DWELL)
        return IEEE80211_E_INVAL;
    // The probe delay has to end before the minimum dwell does: with a minimum of 105 a delay of
    // 104 passes and 105 is refused. A minimum of 0 switches this rule off.
    if (p->min_dwell_time_active != 0 && p->probe_delay >= p->min_dwell_time_active)
        return IEEE80211_E_INVAL;
    if (p->offchan_retry_delay < MIN_OFFCHAN_RETRY || p->max_offchan_retries > MAX_OFFCHAN_RETRIES)
        return IEEE80211_E_INVAL;
    /* In 64 bits: a 32-bit product can wrap to a small value and pass. */
    if ((int64_t)p->offchan_retry_delay * p->max_offchan_retries > MAX_OFFCHAN_RETRY_TIME)
        return IEEE80211_E_INVAL;
    // Bounded by the active minimum, so a minimum of 0 leaves 0 as the only accepted repeat time.
    // The defaults fit, with 50 against 105 or more.
    if (p->repeat_probe_time < 0 || p->repeat_probe_time > p->min_dwell_time_active)
        return IEEE80211_E_INVAL;
    /* Counts index fixed arrays and are stored in 8 and 16 bits: a negative
       one is refused like one over the limit. */
    if (p->num_ssid < 0 || p->num_ssid > IEEE80211_SCAN_MAX_SSID)
        return IEEE80211_E_INVAL;
    for (int32_t i = 0; i < p->num_ssid; i++) {
        if (p->ssid_list[i].len > IEEE80211_SCAN_MAX_SSID_LEN)
            return IEEE80211_E_INVAL;
    }
    if (p->num_bssid < 0 || p->num_bssid > IEEE80211_SCAN_MAX_BSSID)
        return IEEE80211_E_INVAL;
    // At least one band has to be chosen; a request that fills in its flags by hand and forgets
    // both is refused here.
    if (!(p->flags & (IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ)))
        return IEEE80211_E_INVAL;
    // A count of 0 is valid with or without a list, but a positive count needs one. The scheduler
    // relies on this: it keeps an out-of-range count with a null list and leaves the refusal to
    // this check.
    if (p->num_channels < 0 || p->num_channels > IEEE80211_SCAN_MAX_CHANNELS ||
        (p->num_channels > 0 && !p->chan_list))
        return IEEE80211_E_INVAL;
    if (p->ie_len < 0 || p->ie_len > IEEE80211_SCAN_MAX_IE_LEN || (p->ie_len > 0 && !p->ie_data))
        return IEEE80211_E_INVAL;
    return 0;
}

/* ---- requestor ids ------------------------------------------------------------------------ */

int ieee80211_scan_get_requestor_id(struct ieee80211_scanner* ss, const char* module_name, uint16_t* id)
{
    if (!module_name)
        return IEEE80211_E_INVAL;
    // Stands as the result when the loop finds no free slot.
    int rc = IEEE80211_E_NOMEM;
    kdl_os_spin_lock(&ss->ss_lock);
    for (uint16_t i = 0; i < IEEE80211_MAX_REQUESTORS; i++) {
        struct ieee80211_scan_requestor* r = &ss->ss_requestors[i];
        // An id of 0 marks a free slot, so IEEE80211_REQUESTOR_ID_BASE must not be 0, or slot 0
        // would be handed out again and again. Names are not compared: a module that asks twice
        // gets two slots.
        if (r->id != 0)
            continue;
        // The slot index sits in the low 15 bits, and the base must leave those bits alone,
        // because clearing and name lookup get the index back with & 0x7FFF. Slot 3 thus returns
        // as index 3.
        r->id = (uint16_t)(i | IEEE80211_REQUESTOR_ID_BASE);
        // Longer names are cut to IEEE80211_REQUESTOR_NAME_MAX - 1 characters, which leaves room
        // for the terminator.
        size_t n = strnlen(module_name, IEEE80211_REQUESTOR_NAME_MAX - 1);
        memcpy(r->name, module_name, n);
        r->name[n] = '\0';
        *id = r->id;
        rc = 0;
        break;
    }
    os_spin_unlock(&ss->ss_lock);
    return rc;
}

void ieee80211_scan_clear_requestor_id(struct ieee80211_scanner* ss, uint16_t id)
{
    const uint16_t index = id & 0x7FFF;
    if (index >= IEEE80211_MAX_REQUESTORS)
        return;
    kdl_os_spin_lock(&ss->ss_lock);
    // Writing 0 gives the slot back to ieee80211_scan_get_requestor_id, which can hand the same id
    // to another module. An id must therefore not be used after it has been cleared.
    ss->ss_requestors[index].id = 0;
    ss->ss_requestors[index].name[0] = '\0';
    os_spin_unlock(&ss->ss_lock);
}

const char* ieee80211_scan_get_requestor_name(struct ieee80211_scanner* ss, uint16_t id)
{
    // The whole id is compared, not just the index, so a cleared slot or an id without the base
    // bits gives "unknown". The pointer returned leads into the table itself, and its text changes
    // when the slot is cleared or reused.
    const uint16_t index = id & 0x7FFF;
    if (index < IEEE80211_MAX_REQUESTORS && ss->ss_requestors[index].id == id)
        return ss->ss_requestors[index].name;
    return "unknown";
}

/* ---- event handlers and delivery -------------------------------------------------------------- */

/* Position of the pair in the live table, -1 when absent; ss_lock held. */
static int handler_find(struct ieee80211_scanner* ss, ieee80211_scan_event_handler handler, void* arg)
{
    // Handler and argument together identify a registration, so one function may be registered
    // several times with different arguments.
    for (int i = 0; i < ss->ss_num_handlers; i++) {
        if (ss->ss_event_handlers[i] == handler && ss->ss_event_args[i] == arg)
            return i;
    }
    return -1;
}

int ieee80211_scan_register_event_handler(struct ieee80211_scanner* ss, ieee80211_scan_event_handler handler,
                                          void* arg)
{
    int rc = 0;
    kdl_os_spin_lock(&ss->ss_lock);
    // A pair already in the table is refused with IEEE80211_E_NOENT and stays registered once; a
    // full table gives IEEE80211_E_NOMEM.
    if (handler_find(ss, handler, arg) >= 0) {
        rc = IEEE80211_E_NOENT;
    } else if (ss->ss_num_handlers >= IEEE80211_MAX_SCAN_EVENT_HANDLERS) {
        rc = IEEE80211_E_NOMEM;
    } else {
        ss->ss_event_handlers[ss->ss_num_handlers] = handler;
        ss->ss_event_args[ss->ss_num_handlers] = arg;
        ss->ss_num_handlers++;
    }
    os_spin_unlock(&ss->ss_lock);
    return rc;
}

int ieee80211_scan_unregister_event_handler(struct ieee80211_scanner* ss, ieee80211_scan_event_handler handler,
                                            void* arg)
{
    int rc = IEEE80211_E_FAIL;
    kdl_os_spin_lock(&ss->ss_lock);
    int i = handler_find(ss, handler, arg);
    if (i >= 0) {
        // The last pair fills the hole so that the live entries stay contiguous, at the price of
        // their order: removing A from A, B, C leaves C, B. Handlers can't count on being called
        // in the order of registration.
        const int last = ss->ss_num_handlers - 1;
        ss->ss_event_handlers[i] = ss->ss_event_handlers[last];
        ss->ss_event_args[i] = ss->ss_event_args[last];
        ss->ss_event_handlers[last] = nullptr;
        ss->ss_event_args[last] = nullptr;
        ss->ss_num_handlers--;
        rc = 0;
    }
    os_spin_unlock(&ss->ss_lock);
    return rc;
}

// Delivers one event in three steps: the scheduler's preprocessing, the registered handlers, the
// scheduler's postprocessing. Handlers therefore see a finished request while it is still the
// scheduler's current one. The event lives on this stack, so a handler must copy what it wants to
// keep.
void scanner_post_event(struct ieee80211_scanner* ss, wlan_if_t vap, uint32_t type, uint32_t reason,
                        uint32_t scan_id, uint16_t requestor)
{
    struct ieee80211_scan_event event = {};
    event.type = type;
    event.reason = reason;
    event.chan = ss->ss_ic->ic_curchan;
    event.requestor = requestor;
    event.scan_id = scan_id;
    IEEE80211_IC_DPRINTF(ss->ss_ic, IEEE80211_MSG_SCAN, "scan event %s reason %s id %u requestor 0x%x\n",
                         ieee80211_scan_event_name(type), ieee80211_scan_reason_name(reason), (unsigned)scan_id,
                         (unsigned)requestor);

    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_preprocess_event(ss->ss_scheduler, &event);

    // The table is copied so that handlers can be called without ss_lock. The count is fixed here
    // too, so a pair registered during this delivery first hears the next event.
    ieee80211_scan_event_handler handlers[IEEE80211_MAX_SCAN_EVENT_HANDLERS];
    void* args[IEEE80211_MAX_SCAN_EVENT_HANDLERS];
    kdl_os_spin_lock(&ss->ss_lock);
    const int n = ss->ss_num_handlers;
    memcpy(handlers, ss->ss_event_handlers, sizeof(handlers[0]) * (size_t)n);
    memcpy(args, ss->ss_event_args, sizeof(args[0]) * (size_t)n);
    for (int i = 0; i < n; i++) {
        /* A pair unregistered by an earlier handler of this delivery is not
           called. */
        const bool in_place =
            i < ss->ss_num_handlers && ss->ss_event_handlers[i] == handlers[i] && ss->ss_event_args[i] == args[i];
        // The search is needed because unregistering moves entries. If A removes itself from A, B,
        // C, the table becomes C, B; C is no longer at index 2 but is found at 0 and still gets
        // the event.
        if (!in_place && handler_find(ss, handlers[i], args[i]) < 0)
            continue;
        // Registration accepts a null handler, so the call has to be guarded here.
        if (!handlers[i])
            continue;
        // Released around the call so that a handler may register or unregister, which takes the
        // same lock. It is retaken before the next pair is compared with the live table.
        os_spin_unlock(&ss->ss_lock);
        handlers[i](vap, &event, args[i]);
        kdl_os_spin_lock(&ss->ss_lock);
    }
    os_spin_unlock(&ss->ss_lock);

    // Comes last because the scheduler may release the request or put it back in the queue here,
    // and then post the start of the next one.
    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_postprocess_event(ss->ss_scheduler, &event);
}

/* ---- the wlan_scan_ interface ------------------------------------------------------------------- */

static struct ieee80211_scanner* vap_scanner(wlan_if_t vap)
{
    // Callers need an attached scanner: the pointer is returned as it stands, and most of them use
    // it at once.
    return vap->iv_ic->ic_scanner;
}

int wlan_set_default_scan_params(wlan_if_t vap, struct ieee80211_scan_params* params, uint32_t opmode, int active,
                                 int forced, int connected, int bt_aware, int32_t num_ssid,
                                 const struct wlan_ssid_entry* ssids, int32_t adhoc_activity)
{
    return ieee80211_scan_set_default_params(vap, params, opmode, active, forced, connected, bt_aware, num_ssid,
                                             ssids, adhoc_activity);
}

int wlan_scan_start(wlan_if_t vap, struct ieee80211_scan_params* params, uint16_t requestor, int32_t priority,
                    uint32_t* scan_id)
{
    // The Wi-Fi Direct refusal below returns 0 without queueing anything and without writing
    // scan_id. A caller that reads the id afterwards has to initialise it first.
    wlan_dev_t ic = vap->iv_ic;
    /* A running Wi-Fi Direct vap does not scan. */
    if (ieee80211_ic_p2p_enabled(ic) && (ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_P2P) &&
        ieee80211_vap_state_get(vap) >= 5)
        return 0;
    // The override is written into the caller's own structure, so the caller sees the changed
    // times after the call. The six values are minimum and maximum of active dwell, passive dwell
    // and rest, in that order, and aren't checked here.
    if (ic->ic_scan_time_override) {
        params->min_dwell_time_active = ic->ic_scan_times[0];
        params->max_dwell_time_active = ic->ic_scan_times[1];
        params->min_dwell_time_passive = ic->ic_scan_times[2];
        params->max_dwell_time_passive = ic->ic_scan_times[3];
        params->min_rest_time = ic->ic_scan_times[4];
        params->max_rest_time = ic->ic_scan_times[5];
    }
    // The scheduler makes its own copies of the parameters, the channel list and the elements, so
    // the caller may free or reuse them on return.
    return ieee80211_scan_scheduler_add(vap_scanner(vap)->ss_scheduler, vap, params, requestor, priority, scan_id);
}

int wlan_scan_cancel(wlan_if_t vap, uint16_t requestor, uint32_t selector, uint32_t stop_flags)
{
    return ieee80211_scan_scheduler_remove(vap_scanner(vap)->ss_scheduler, vap, requestor, selector, stop_flags);
}

int wlan_scan_scheduler_set_priority(wlan_if_t vap, uint16_t requestor, uint32_t selector, int32_t priority)
{
    return ieee80211_scan_scheduler_set_priority(vap_scanner(vap)->ss_scheduler, vap, requestor, selector, priority);
}

int wlan_scan_scheduler_set_forced_flag(wlan_if_t vap, uint16_t requestor, uint32_t selector, int forced)
{
    return ieee80211_scan_scheduler_set_forced_flag(vap_scanner(vap)->ss_scheduler, vap, requestor, selector, forced);
}

int wlan_scan_scheduler_disable(wlan_dev_t ic, uint16_t requestor, uint32_t duration_ms)
{
    return ieee80211_disable_scan_scheduler(ic->ic_scanner->ss_scheduler, requestor, duration_ms);
}

int wlan_scan_scheduler_enable(wlan_dev_t ic, uint16_t requestor)
{
    return ieee80211_enable_scan_scheduler(ic->ic_scanner->ss_scheduler, requestor);
}

int wlan_scan_get_request_info(wlan_if_t vap, uint32_t selector, struct ieee80211_scan_request_info* info)
{
    return ieee80211_scan_scheduler_get_request_info(vap_scanner(vap)->ss_scheduler, selector, info);
}

int wlan_scan_get_last_scan_info(wlan_if_t vap, struct ieee80211_scan_request_info* info)
{
    return ieee80211_scan_get_last_scan_info(vap_scanner(vap), info);
}

uint64_t wlan_scan_get_last_full_scan_time(wlan_if_t vap)
{
    return ieee80211_scan_get_last_full_scan_time(vap_scanner(vap));
}

uint64_t wlan_scan_get_current_scan_time(wlan_if_t vap)
{
    return vap_scanner(vap)->ss_start_time;
}

uint64_t wlan_scan_get_start_systime(wlan_if_t vap)
{
    return ieee80211_scan_get_start_systime(vap_scanner(vap));
}

int wlan_scan_get_num_channels(wlan_if_t vap)
{
    return ieee80211_scan_get_num_channels(vap_scanner(vap));
}

void wlan_scan_update_all_channels(wlan_if_t vap)
{
    ieee80211_scan_init_all_channels(vap_scanner(vap));
}

int wlan_scan_on_home_channel(wlan_if_t vap)
{
    return (ieee80211_scan_state_get(vap_scanner(vap)) & IEEE80211_SCAN_STATE_HOME_READY) != 0;
}

uint32_t ieee80211_scanner_state(wlan_dev_t ic)
{
    // Callable before a scanner is attached, in which case the state reads as 0.
    return ic->ic_scanner ? ieee80211_scan_state_get(ic->ic_scanner) : 0;
}

int wlan_scan_is_pending(wlan_if_t vap)
{
    struct ieee80211_scanner* ss = vap_scanner(vap);
    // Both parts are needed: a request that is queued, or was preempted and waits to resume,
    // counts as pending although the scanner itself may be idle.
    return (ieee80211_scan_state_get(ss) & IEEE80211_SCAN_STATE_IN_PROGRESS) || ieee80211_scan_scheduler_busy(ss->ss_scheduler);
}

int wlan_scan_get_requestor_id(wlan_if_t vap, const char* module_name, uint16_t* id)
{
    int rc = ieee80211_scan_get_requestor_id(vap_scanner(vap), module_name, id);
    // The vap remembers just the id handed out last; a failed call leaves the earlier one in
    // place.
    if (rc == 0)
        vap->iv_scan_requestor = *id;
    return rc;
}

void wlan_scan_clear_requestor_id(wlan_if_t vap, uint16_t id)
{
    if (vap)
        ieee80211_scan_clear_requestor_id(vap_scanner(vap), id);
}

const char* wlan_scan_get_requestor_name(wlan_if_t vap, uint16_t id)
{
    return ieee80211_scan_get_requestor_name(vap_scanner(vap), id);
}

int wlan_scan_register_event_handler(wlan_if_t vap, ieee80211_scan_event_handler handler, void* arg)
{
    return ieee80211_scan_register_event_handler(vap_scanner(vap), handler, arg);
}

int wlan_scan_unregister_event_handler(wlan_if_t vap, ieee80211_scan_event_handler handler, void* arg)
{
    return ieee80211_scan_unregister_event_handler(vap_scanner(vap), handler, arg);
}
