// What enters the "P2PPROTDISC" machine: the OS layer's discovery requests
// and their desired peers, the peer cache of groups last heard of, the OS
// layer's probe-request elements, and the scanner's and P2P device's events
// turned into the machine's events.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

// Requests and events from outside become records that are posted to, or adopted by, the discovery
// machine. A discovery request is flattened into one allocated record, dispatched, and then held
// in prot->curr_disc_scan_info, which marks a discovery as running and which the peer handling
// below reads. Desired peers pass through a pending set under a lock before update_dev_filters
// makes them active. Scanner and device callbacks only filter and translate, then post;
// proc_event_rx_mgmt later ends the running request, either as a found discovery or by starting
// the frame a minifind was waiting to send.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

#define STATUS_UNSUCCESSFUL_P2P 0xC0000001u
#define STATUS_MEDIA_IN_USE_P2P 0xC0232001u
#define STATUS_DISC_RUNNING_P2P 0xC001001Du
// This one value both sizes the record and is the limit given to the writer of the P2P element, so
// the two cannot drift apart.
#define P2P_PROBE_REQ_IE_ROOM 255

static kdl_mem_handle* in_mem(struct ieee80211_p2p_prot* prot) { return ieee80211_ic_mem(prot->ic); }
// Rounds up to a multiple of 8 so that the part that follows in the record starts aligned: 13
// gives 16, and 16 stays 16.
static uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

static struct p2p_device_filter* filters_of(struct p2p_disc_scan_info* info)
{
    // Meaningful only for a record with filters: without them filter_offset stays 0 and the result
    // would point at the record's own head.
    return (struct p2p_device_filter*)((uint8_t*)info + info->filter_offset);
}

/* ---- discovery requests ---- */

struct p2p_disc_scan_info* prepare_disc_scan_event_info(struct ieee80211_p2p_prot* prot,
                                                        const struct p2p_disc_request* req)
{
    // The record is a single block: head, elements, filters, then one SSID. Its parts are found by
    // offsets from the start, so one OS_FREE releases everything and nothing points back into the
    // caller's request. The caller must have bounded num_filters and the SSID lengths already.
    const uint32_t head = pad8(sizeof(struct p2p_disc_scan_info));
    // Room for the caller's elements plus the P2P element appended to them; 20 bytes of caller
    // elements reserve pad8(275) = 280.
    const uint32_t ies = pad8(req->ies_len + P2P_PROBE_REQ_IE_ROOM);
    const uint32_t filters = req->num_filters * (uint32_t)sizeof(struct p2p_device_filter);
    const uint32_t size = head + ies + pad8(filters) + (uint32_t)sizeof(struct p2p_ssid);
    auto* info = (struct p2p_disc_scan_info*)OS_MALLOC(in_mem(prot), size, nullptr);
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: failed to alloc param buf, size=%d\n", __func__, size);
        return nullptr;
    }
    // Fields not set below rely on this zeroing: minifind, found, and, for a request without
    // filters, stop_when_disc and filter_num.
    memset(info, 0, size);
    info->size = size;
    info->disc_type = req->disc_type;
    info->forced = req->forced;
    info->scan_type = req->scan_type;
    info->timeout = req->timeout;
    info->num_filters = req->num_filters;
    info->ies_len = req->ies_len;
    info->force_legacy = req->force_legacy;
    uint8_t* base = (uint8_t*)info;
    info->ie_offset = head;
    if (req->ies_len) {
        memcpy(base + head, req->ies, req->ies_len);
        info->has_ies = 1;
    }
    uint32_t p2p_len = 0;
    // The P2P element goes directly behind the caller's elements with no padding, so ie_len spans
    // both as one run while ies_len still gives the caller's share alone.
    p2p_prot_add_probe_req_ie(prot, req, base + head + req->ies_len, P2P_PROBE_REQ_IE_ROOM, &p2p_len);
    info->ie_len = req->ies_len + p2p_len;
    const struct p2p_ssid* ssid = nullptr;
    if (req->num_filters) {
        info->stop_when_disc = 1;
        info->filter_offset = head + ies;
        info->filter_num = req->num_filters;
        struct p2p_device_filter* f = filters_of(info);
        memcpy(f, req->filters, filters);
        uint8_t mask = 0;
        for (uint32_t i = 0; i < req->num_filters; i++) {
            // Worked out here from the SSID itself, replacing whatever the caller left in the
            // copied field.
            f[i].ssid_is_wildcard = f[i].grp_ssid.len == P2P_WILDCARD_SSID_LEN &&
                                    memcmp(f[i].grp_ssid.ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) == 0;
            mask |= f[i].bitmask;
            // A filter for a group owner with the wildcard SSID fits any group, so a first match
            // must not end the discovery; one such filter settles it for the whole request.
            if (f[i].ssid_is_wildcard && f[i].bitmask == P2P_FILTER_GO) {
                info->stop_when_disc = 0;
                break;
            }
        }
        // Set only if the union of the filters is devices and nothing else. One device filter plus
        // one group-owner filter gives a mask with both bits, so the flag stays 0.
        info->soc_chans_only = mask == P2P_FILTER_DEVICE && info->stop_when_disc;
        // A specific SSID can be used only when a single group owner is wanted; with two filters,
        // or with a device filter, the record carries the wildcard SSID instead.
        if (req->num_filters == 1 && req->filters[0].bitmask == P2P_FILTER_GO)
            ssid = &f[0].grp_ssid;
    }
    info->ssid_offset = head + ies + pad8(filters);
    auto* rec = (struct p2p_ssid*)(base + info->ssid_offset);
    if (ssid) {
        *rec = *ssid;
    } else {
        rec->len = P2P_WILDCARD_SSID_LEN;
        memcpy(rec->ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN);
    }
    info->req_time_ms = os_get_timestamp_ms();
    // The whole timeout is still available at this point; proc_event_disc_scan_req arms its timer
    // from time_left, not from timeout.
    info->time_left = info->timeout;
    return info;
}

// Validates, refuses a second request while one is current, and builds the record before
// dispatching it. The filter count is tested first because the loop below and the size calculation
// in prepare_disc_scan_event_info depend on it. The caller keeps its request, since everything
// needed is copied.
int wlan_p2p_prot_disc_scan_request(struct ieee80211_p2p_prot* prot, const struct p2p_disc_request* req)
{
    /* The record holds at most two filters and 32-byte SSIDs; the OS
       layer's input is checked before it is copied. */
    if (!req || req->num_filters > P2P_MAX_DESIRED_PEERS || (req->num_filters && !req->filters) ||
        (req->ies_len && !req->ies)) {
        P2P_DPRINTF(prot->vap, "%s: Error: invalid discovery request\n", __func__);
        return (int)STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < req->num_filters; i++) {
        // A longer length would make later readers of the copied filter run past its SSID array.
        if (req->filters[i].grp_ssid.len > sizeof(req->filters[i].grp_ssid.ssid)) {
            P2P_DPRINTF(prot->vap, "%s: Error: group SSID of %d bytes\n", __func__, req->filters[i].grp_ssid.len);
            return (int)STATUS_INVALID_PARAMETER;
        }
    }
    // An early answer that spares the allocation. proc_event_disc_scan_req tests the same field
    // again when it is handed the record, because that is where the request really becomes
    // current.
    if (prot->curr_disc_scan_info) {
        P2P_DPRINTF(prot->vap, "%s: Error: already have discovery scan request.\n", __func__);
        return (int)STATUS_DISC_RUNNING_P2P;
    }
    struct p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, req);
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: failed to prepare event info structure for discovery scan.\n", __func__);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    return dispatch_disc_scan_req(prot, info);
}

int wlan_p2p_prot_disc_scan_stop(struct ieee80211_p2p_prot* prot)
{
    // Carries no data and changes no state here; the running record is left to the machine's own
    // handling of the event.
    p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_STOP, nullptr);
    return 0;
}

// Consumes a record that cannot be run: its originator is told of the failure, then the record is
// freed, so the caller must not touch it afterwards.
void p2p_prot_refuse_disc_scan_record(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info)
{
    if (info->minifind) {
        // A throwaway state: refusing this record must not move the machine, which is still busy
        // with the current one.
        uint8_t ns = NO_STATE;
        complete_minifind_tx_fr_req_event(prot, info, STATUS_UNSUCCESSFUL_P2P, &ns);
    } else {
        info->compl_event.type = IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL;
        info->compl_event.status = STATUS_UNSUCCESSFUL_P2P;
        // The event lies inside the record, so it is valid only during this call and the free has
        // to come after it.
        prot->evhandler(prot->evhandler_arg, &info->compl_event);
    }
    OS_FREE(in_mem(prot), info);
}

// Adopts the record. On success it belongs to prot->curr_disc_scan_info; when another is already
// current it is refused and freed here, so on neither path does the caller have it to free.
int proc_event_disc_scan_req(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* d, uint8_t*)
{
    struct p2p_disc_scan_info* info = d->u.disc_scan;
    if (!info)
        return (int)STATUS_INVALID_PARAMETER;
    if (prot->curr_disc_scan_info) {
        P2P_DPRINTF(prot->vap, "%s: Error: already have discovery scan request. Is current scan a minifind=%d\n",
                    __func__, prot->curr_disc_scan_info->minifind);
        p2p_prot_refuse_disc_scan_record(prot, info);
        return (int)STATUS_INVALID_PARAMETER;
    }
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE, info->time_left);
    prot->curr_disc_scan_info = info;
    // A request with its own elements must not also send the default ones. The flag is raised
    // first, so that proc_event_app_ie_update only stores new defaults while this discovery runs,
    // and then the installed defaults are cleared with an empty element.
    if (info->has_ies) {
        prot->delay_probe_req_ie = 1;
        const int r = wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0);
        if (r)
            P2P_DPRINTF(prot->vap, "%s: Error: wlan_mlme_set_appie(IEEE80211_FRAME_TYPE_PROBEREQ) ret=0x%x\n",
                        __func__, r);
        else
            P2P_DPRINTF(prot->vap, "%s: clear the default ProbeReq IE\n", __func__);
    }
    P2P_DPRINTF(prot->vap,
                "%s: Discovery Scan request in %s state. Dev_filter_num=%d. soc_chans_only=%d, stop_when_disc=%d, "
                "Queue and do later.\n",
                __func__, ieee80211_sm_current_state_name(prot->disc_sm), info->filter_num, info->soc_chans_only,
                info->stop_when_disc);
    // Without a stop condition there is no particular peer to watch for, so neither the filters
    // nor a target frequency are needed.
    if (!info->stop_when_disc)
        return 0;
    // Reads its filters from curr_disc_scan_info, so it has to come after the assignment above.
    set_device_filters(prot);
    info->dest_freq = 0;
    struct p2p_device_filter* f = filters_of(info);
    // Looks for a frequency where a wanted peer was last known; the first filter that yields one
    // wins and ends the loop. If none does, dest_freq stays 0 and disc_type is unchanged.
    for (uint32_t i = 0; i < info->filter_num && i < P2P_MAX_DESIRED_PEERS; i++) {
        uint32_t freq = 0;
        if (info->disc_type == disc_type_auto) {
            if (f[i].bitmask == P2P_FILTER_DEVICE || f[i].bitmask == (P2P_FILTER_DEVICE | P2P_FILTER_GO))
                find_p2p_device_listen_freq(prot, f[i].dev_addr, &freq);
            // For a filter that accepts both roles, the group owner is tried only when the device
            // lookup found nothing: a device result of 2437 is kept, while 0 leads to this second
            // lookup.
            if (f[i].bitmask == P2P_FILTER_GO || (f[i].bitmask == (P2P_FILTER_DEVICE | P2P_FILTER_GO) && !freq))
                find_p2p_GO_listen_freq(prot, f[i].dev_addr, &f[i].grp_ssid, &freq);
            if (freq) {
                info->dest_freq = freq;
                // An automatic discovery turns into a directed one once a frequency is known. The
                // loop must stop here, as its branches test the disc_type just changed.
                info->disc_type = disc_type_find_dev;
                P2P_DPRINTF(prot->vap,
                            "%s: will try to discover at dest_freq=%d for peer " MAC_FMT ". DiscType is FIND_DEV.\n",
                            __func__, freq, MAC_ARGS(f[i].dev_addr));
                break;
            }
            P2P_DPRINTF(prot->vap, "%s: did not find peer " MAC_FMT " not in scan table. listen_freq=%d\n", __func__,
                        MAC_ARGS(f[i].dev_addr), freq);
        } else if (info->disc_type == disc_type_scan_only) {
            // A scan-only request looks up group owners alone, and keeps its type even when a
            // frequency is found.
            if (f[i].bitmask != P2P_FILTER_GO)
                continue;
            find_p2p_GO_listen_freq(prot, f[i].dev_addr, &f[i].grp_ssid, &freq);
            // The peer cache is the fallback when the first lookup has nothing. It is asked by
            // SSID only, so an entry cannot match here through its device address.
            if (!freq)
                p2p_prot_find_p2p_cache(prot, nullptr, f[i].grp_ssid.ssid, f[i].grp_ssid.len, &freq);
            if (freq) {
                info->dest_freq = freq;
                P2P_DPRINTF(prot->vap, "%s: will try to discover at dest_freq=%d for peer " MAC_FMT ".\n", __func__,
                            freq, MAC_ARGS(f[i].dev_addr));
                break;
            }
        } else {
            break;
        }
    }
    return 0;
}

/* ---- desired peers ---- */

void set_device_filters(struct ieee80211_p2p_prot* prot)
{
    // Publishes the current request's filters as the pending set. They take effect only when
    // update_dev_filters copies them, so matching never sees a half-written list. It needs a
    // current request that has filters, and otherwise changes nothing.
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info || !info->filter_num) {
        P2P_DPRINTF(prot->vap, "%s: Error: no device filter. Should not call this function.\n", __func__);
        return;
    }
    struct p2p_device_filter* f = filters_of(info);
    struct p2p_desired_peer* dp = &prot->desired_peer;
    const uint32_t n = info->filter_num < P2P_MAX_DESIRED_PEERS ? info->filter_num : P2P_MAX_DESIRED_PEERS;
    kdl_os_spin_lock(&dp->lock);
    dp->pend_num = n;
    memcpy(dp->pend_filters, f, n * sizeof(struct p2p_device_filter));
    dp->pend_valid = 1;
    // Raised last and under the lock, after the pending data is complete, because
    // update_dev_filters treats it as the sign that there is something to take.
    InterlockedExchange(&dp->pend_update, 1);
    os_spin_unlock(&dp->lock);
    // With exactly one wanted device, the BSSID list is narrowed to the broadcast address plus
    // that device. The device is left out when its address is itself broadcast or all zero, so
    // count is 1 in those cases and 2 otherwise.
    if (n == 1 && f[0].bitmask == P2P_FILTER_DEVICE) {
        static const uint8_t kZero[IEEE80211_ADDR_LEN] = {0};
        uint8_t list[2][IEEE80211_ADDR_LEN];
        memset(list[0], 0xFF, IEEE80211_ADDR_LEN);
        uint16_t count = 1;
        if (memcmp(f[0].dev_addr, list[0], IEEE80211_ADDR_LEN) != 0 &&
            memcmp(f[0].dev_addr, kZero, IEEE80211_ADDR_LEN) != 0)
            memcpy(list[count++], f[0].dev_addr, IEEE80211_ADDR_LEN);
        wlan_aplist_set_desired_bssidlist(prot->vap, count, list);
        P2P_DPRINTF(prot->vap, "%s: set desired bssid list, number: %d.\n", __func__, count);
    }
    P2P_DPRINTF(prot->vap, "%s: Set pending desired peers. First one=" MAC_FMT ".\n", __func__,
                MAC_ARGS(f[0].dev_addr));
}

// Moves the pending set into the active one, or deactivates matching if the pending set is marked
// not valid. Cheap to call often: with no update waiting it returns without taking the lock.
void update_dev_filters(struct ieee80211_p2p_prot* prot)
{
    struct p2p_desired_peer* dp = &prot->desired_peer;
    // Exchanging 1 for 1 never changes the value; it is an atomic read.
    if (InterlockedCompareExchange(&dp->pend_update, 1, 1) != 1)
        return;
    kdl_os_spin_lock(&dp->lock);
    // The first test was made without the lock, so another caller may have taken the update in
    // between; only a second look under the lock is decisive.
    if (dp->pend_update != 1) {
        os_spin_unlock(&dp->lock);
        P2P_DPRINTF(prot->vap, "%s: Note: prot_handle->desired_peer.pend_update changes during locking\n", __func__);
        return;
    }
    if (dp->pend_valid) {
        dp->num = dp->pend_num;
        memcpy(dp->filters, dp->pend_filters, dp->num * sizeof(struct p2p_device_filter));
        InterlockedExchange(&dp->active, 1);
    } else {
        // Only the active flag is dropped; the old filters stay in place and must not be used
        // while it is 0.
        InterlockedExchange(&dp->active, 0);
    }
    // Cleared after the copy and still under the lock, so a set published later raises it again
    // and is not lost.
    InterlockedExchange(&dp->pend_update, 0);
    // Copies for the messages below, so that printing happens outside the lock.
    const uint32_t num = dp->num;
    const long active = dp->active;
    uint8_t first[IEEE80211_ADDR_LEN];
    memcpy(first, dp->filters[0].dev_addr, IEEE80211_ADDR_LEN);
    const uint8_t mask = dp->filters[0].bitmask;
    os_spin_unlock(&dp->lock);
    if (active) {
        P2P_DPRINTF(prot->vap, "%s: set %d desired peers.\n", __func__, num);
        P2P_DPRINTF(prot->vap, "\tFirst filter for address=" MAC_FMT ". bitmask=%d.\n", MAC_ARGS(first), mask);
    } else {
        P2P_DPRINTF(prot->vap, "%s: clear desired peers.\n", __func__);
    }
}

/* ---- the peer cache ---- */

static int cache_matches(const struct p2p_peer_cache_entry* e, const uint8_t* addr, const uint8_t* ssid,
                         uint32_t ssid_len)
{
    // Either key is enough. An address that differs does not rule the entry out, as the SSID is
    // still compared; a key counts only if the caller gave it and the entry's flag says it is
    // filled in.
    if (addr && (e->flags & P2P_CACHE_ADDR_VALID) && memcmp(e->dev_addr, addr, IEEE80211_ADDR_LEN) == 0)
        return 1;
    return ssid && (e->flags & P2P_CACHE_SSID_VALID) && e->ssid_len == ssid_len &&
           memcmp(e->ssid, ssid, ssid_len) == 0;
}

// Returns 1 and the frequency for a fresh entry. The first entry that matches decides: if it is
// too old the answer is 0 at once. On 0 *freq is not written, so callers set it to 0 beforehand.
int p2p_prot_find_p2p_cache(struct ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid,
                            uint32_t ssid_len, uint32_t* freq)
{
    for (uint32_t i = 0; i < P2P_PEER_CACHE_ENTRIES; i++) {
        const struct p2p_peer_cache_entry* e = &prot->p2p_cache[i];
        if (!cache_matches(e, addr, ssid, ssid_len))
            continue;
        const uint64_t age = os_get_timestamp_ms() - e->timestamp_ms;
        if (age > P2P_PEER_CACHE_MAX_AGE_MS) {
            P2P_DPRINTF(prot->vap, "%s: expired in cache %d MS\n", __func__, (int)age);
            return 0;
        }
        if (addr)
            P2P_DPRINTF(prot->vap, "%s: addr" MAC_FMT "freq %d in cache %d\n", __func__, MAC_ARGS(addr), e->freq, i);
        *freq = e->freq;
        return 1;
    }
    return 0;
}

// Records where a peer was heard. The slot is chosen in order: an entry that already matches, so a
// peer is refreshed in place, then an unused one, then the older of the first two.
void p2p_prot_update_p2p_cache(struct ieee80211_p2p_prot* prot, const uint8_t* addr, const uint8_t* ssid,
                               uint32_t ssid_len, uint32_t freq)
{
    // An SSID too long for the entry is treated as not given, which keeps the copy below within
    // its array; the address, if present, is still stored.
    if (ssid && ssid_len > sizeof(prot->p2p_cache[0].ssid))
        ssid = nullptr;
    struct p2p_peer_cache_entry* e = nullptr;
    for (uint32_t i = 0; i < P2P_PEER_CACHE_ENTRIES && !e; i++)
        if (cache_matches(&prot->p2p_cache[i], addr, ssid, ssid_len))
            e = &prot->p2p_cache[i];
    for (uint32_t i = 0; i < P2P_PEER_CACHE_ENTRIES && !e; i++)
        if (prot->p2p_cache[i].flags == 0)
            e = &prot->p2p_cache[i];
    // With timestamps 5000 and 3000 entry 1 is replaced; on equal ones entry 0 is.
    if (!e)
        e = prot->p2p_cache[1].timestamp_ms < prot->p2p_cache[0].timestamp_ms ? &prot->p2p_cache[1]
                                                                              : &prot->p2p_cache[0];
    // The flags are rebuilt from this call's arguments alone. An entry that had an address and an
    // SSID and is now updated by address only stops matching its old SSID, which may no longer
    // belong to this frequency.
    e->flags = 0;
    if (addr) {
        e->flags |= P2P_CACHE_ADDR_VALID;
        memcpy(e->dev_addr, addr, IEEE80211_ADDR_LEN);
        e->freq = freq;
        P2P_DPRINTF(prot->vap, "%s: addr" MAC_FMT "freq %d to cache %d\n", __func__, MAC_ARGS(addr), freq,
                    (int)(e - prot->p2p_cache));
    }
    if (ssid) {
        e->flags |= P2P_CACHE_SSID_VALID;
        memcpy(e->ssid, ssid, ssid_len);
        e->ssid_len = (uint8_t)ssid_len;
        e->freq = freq;
    }
    e->timestamp_ms = os_get_timestamp_ms();
}

/* ---- probe-request elements ---- */

int p2p_prot_set_probe_req_appie(struct ieee80211_p2p_prot* prot, const uint8_t* bytes, uint16_t len)
{
    // Copies the bytes so the caller's buffer is free for reuse on return, then posts them. A
    // length of 0 posts a null buffer, which removes the stored elements.
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    if (len) {
        d.u.app_ie.ie = (uint8_t*)OS_MALLOC(in_mem(prot), len, nullptr);
        if (!d.u.app_ie.ie) {
            P2P_DPRINTF(prot->vap, "%s: Error: failed to alloc buf for probe req IE, size=%d\n", __func__, len);
            return (int)STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(d.u.app_ie.ie, bytes, len);
        d.u.app_ie.len = len;
    }
    // A successful post hands the copy to the event; only after a failed one is it still this
    // function's to free.
    if (p2p_disc_post(prot, P2P_DISC_EVENT_APP_IE_UPDATE, &d) != 0) {
        if (d.u.app_ie.ie)
            OS_FREE(in_mem(prot), d.u.app_ie.ie);
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

// Replaces the stored elements with those of the event. They are kept even when not installed, so
// that they are at hand once the delay is over.
void proc_event_app_ie_update(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* d)
{
    if (prot->probe_req_ie)
        OS_FREE(in_mem(prot), prot->probe_req_ie);
    prot->probe_req_ie = d->u.app_ie.ie;
    prot->probe_req_ie_len = d->u.app_ie.len;
    // The buffer now belongs to prot; clearing the event's pointer leaves a single owner, so it
    // cannot be freed through the event as well.
    d->u.app_ie.ie = nullptr;
    if (!prot->delay_probe_req_ie) {
        const int r = wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, prot->probe_req_ie,
                                          (uint16_t)prot->probe_req_ie_len);
        P2P_DPRINTF(prot->vap, "%s: set new ProbeReq IE. len=%d, retval=0x%x\n", __func__, prot->probe_req_ie_len, r);
    } else {
        P2P_DPRINTF(prot->vap, "%s: delay setting new ProbeReq IE. len=%d because discovery is ON\n", __func__,
                    prot->probe_req_ie_len);
    }
}

/* ---- the scanner's and the P2P device's events ---- */

void p2p_prot_scan_evhandler(wlan_if_t, struct ieee80211_scan_event* event, void* arg)
{
    auto* prot = (struct ieee80211_p2p_prot*)arg;
    // Events of scans started by other requestors arrive here too and must not drive this machine.
    if (event->requestor != prot->my_scan_requestor) {
        P2P_DPRINTF(prot->vap, "%s: Scan event ignored, mismatch Request ID. given=%d, mine=%d\n", __func__,
                    event->requestor, prot->my_scan_requestor);
        return;
    }
    uint16_t id;
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
        id = P2P_DISC_EVENT_SCAN_START;
        break;
    case IEEE80211_SCAN_COMPLETED:
        id = P2P_DISC_EVENT_SCAN_END;
        break;
    case IEEE80211_SCAN_DEQUEUED:
        id = P2P_DISC_EVENT_SCAN_DEQUEUE;
        break;
    default:
        // Types up to 10 that have no case above are dropped silently; only higher ones are
        // reported. The channel may be null, in which case 0 is printed.
        if (event->type > 10)
            P2P_DPRINTF(prot->vap, "%s: scan_id=%d UNKNOWN EVENT=%02d reason=%02d chan=%3d\n", __func__,
                        event->scan_id, event->type, event->reason, event->chan ? event->chan->ic_ieee : 0);
        return;
    }
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    d.u.scan.type = event->type;
    d.u.scan.reason = event->reason;
    // Only the pointer is carried along; the channel itself is not copied into the event.
    d.u.scan.chan = event->chan;
    d.u.scan.requestor = event->requestor;
    d.u.scan.scan_id = event->scan_id;
    p2p_disc_post(prot, id, &d);
}

void p2p_prot_device_evhandler(void* arg, const struct ieee80211_p2p_event* event)
{
    auto* prot = (struct ieee80211_p2p_prot*)arg;
    P2P_DPRINTF(prot->vap, "%s: P2P Device event: evt=%d req_id=%d, event=%s\n", __func__, event->type,
                event->req_id,
                event->type == IEEE80211_P2P_EVENT_CHAN_START ? "CHAN_START"
                : event->type == IEEE80211_P2P_EVENT_CHAN_END ? "CHAN_END"
                : event->type == IEEE80211_P2P_EVENT_RX_FRAME ? "RX_FRAME"
                                                              : "OTHER");
    uint16_t id;
    // The source event is const, so a local copy is made whose frame pointers can be cleared
    // before posting.
    struct ieee80211_p2p_event copy = *event;
    switch (event->type) {
    case IEEE80211_P2P_EVENT_CHAN_START:
        id = P2P_DISC_EVENT_ON_CHAN_START;
        break;
    case IEEE80211_P2P_EVENT_CHAN_END:
        id = P2P_DISC_EVENT_ON_CHAN_END;
        break;
    case IEEE80211_P2P_EVENT_RX_FRAME:
        // The frame has to be examined now, while it is still valid. A result of 0 means it is of
        // no interest to the machine, and nothing is posted.
        if (!proc_rx_mgmt_frame(prot, event))
            return;
        id = P2P_DISC_EVENT_RX_MGMT;
        /* The frame does not outlive this call. */
        copy.rx_frame.frame = nullptr;
        copy.rx_frame.ie = nullptr;
        copy.rx_frame.src_addr = nullptr;
        copy.rx_frame.wbuf = nullptr;
        break;
    default:
        return;
    }
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    // Takes the smaller of the two sizes, so the copy neither reads beyond the event nor writes
    // beyond its place in the posted data.
    memcpy(d.u.device, &copy, sizeof(d.u.device) < sizeof(copy) ? sizeof(d.u.device) : sizeof(copy));
    p2p_disc_post(prot, id, &d);
}

/* ---- a desired peer was seen ---- */

void proc_event_rx_mgmt(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data*, uint8_t* next_state)
{
    // Ends the running request after a matching frame. The event data is not used, since its frame
    // pointers were cleared before posting; a minifind therefore finds its peer again through
    // find_p2p_peer. A frame handled after the request has gone is ignored.
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: called but no current scan parameters. Ignore this matched peer frame.\n",
                    __func__);
        return;
    }
    if (!info->minifind) {
        P2P_DPRINTF(prot->vap, "%s: complete a discovery scan since desired device is found.\n", __func__);
        // Marked before completing, so the record already says that the peer was found when the
        // completion runs with status 0.
        info->found = 1;
        st_disc_scan_complete_req(prot, 0, next_state);
        return;
    }
    struct p2p_tx_event_info* tx = info->minifind_tx_info;
    struct ieee80211_scan_entry* entry = nullptr;
    struct ieee80211_scan_p2p_info pinfo;
    memset(&pinfo, 0, sizeof(pinfo));
    int found = 0;
    if (tx) {
        const struct p2p_group_id_rec* grp = nullptr;
        // The group named in a provisioning discovery request takes precedence; without one there,
        // the group of the transmit record applies, if given.
        if (p2p_tx_frame_type(tx) == P2P_TX_PROV_DISC_REQ && tx->params.u.req.u.prov_disc.grp_id_given)
            grp = &tx->params.u.req.u.prov_disc.grp_id;
        else if (tx->grp_id_given)
            grp = &tx->grp_id;
        struct p2p_ssid ssid;
        memset(&ssid, 0, sizeof(ssid));
        if (grp) {
            // Limits the length to what the local SSID holds: 40 would be cut to 32.
            ssid.len = grp->ssid_len <= 32 ? grp->ssid_len : 32;
            memcpy(ssid.ssid, grp->ssid, ssid.len);
        }
        // With a group the search is for its owner by SSID; without one it is for the device alone
        // and no SSID is passed.
        found = find_p2p_peer(prot, tx->peer_dev_addr, grp ? P2P_FILTER_GO : P2P_FILTER_DEVICE,
                              grp ? &ssid : nullptr, &entry, &pinfo);
    }
    if (found && entry) {
        P2P_DPRINTF(prot->vap, "%s: desired device is found.\n", __func__);
        // The request is detached before the transmit starts: with the timer stopped and the
        // current pointer cleared, the expiry cannot end a record that is about to be freed.
        p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE);
        prot->curr_disc_scan_info = nullptr;
        prot->disc_scan_active = 0;
        // The record and the scan entry are both used by this call, so the entry's reference and
        // the record's memory are given up only afterwards. A peer without a known channel is
        // passed as frequency 0.
        post_minifind_start_tx_action(prot, info, entry, pinfo.chan ? pinfo.chan->ic_freq : 0, next_state);
        ieee80211_scan_entry_reference_dec(entry, __func__, __LINE__);
        OS_FREE(in_mem(prot), info);
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: Error: desired device is not found, abort minifind.\n", __func__);
    // The frame matched but the peer could not be looked up, or there was no transmit record, so
    // the minifind ends with an error status. The record is not freed here, unlike on the path
    // above.
    st_disc_scan_complete_req(prot, STATUS_MEDIA_IN_USE_P2P, next_state);
}
