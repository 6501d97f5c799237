/*
 * Replaces the routines around the P2P discovery state machine: request intake, device filters,
 * probe element updates and the translation of scan and device callbacks into posted discovery
 * events. prepare_disc_scan_event_info lays a request out in one block, and
 * proc_event_disc_scan_req makes such a block current, starts its timer and arms its filters. One
 * static P2pProtFake holds the log of calls, the scripted failures and the rx_mgmt hook.
 */
#include "tests/fakes/fake_p2p_prot.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"

namespace kel_fake {

P2pProtFake& p2p_prot_fake()
{
    static P2pProtFake f;
    return f;
}

void P2pProtFake::reset() { *this = P2pProtFake{}; }

// Counts entries that are the bare name or the name followed by a space and arguments.
// "should_listen_in_find_cycle" matches "should_listen_in_find_cycle 3", but a longer function
// name with the same beginning does not match.
size_t P2pProtFake::count(const std::string& name) const
{
    size_t n = 0;
    for (const auto& c : calls)
        n += c == name || c.rfind(name + " ", 0) == 0;
    return n;
}

}  // namespace kel_fake

using kel_fake::p2p_prot_fake;

static void note(const std::string& s) { p2p_prot_fake().calls.push_back(s); }

// Rounds up to a multiple of 8 to keep the parts of a request record aligned: 13 becomes 16, and
// 16 stays 16.
static uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

int wlan_p2p_send_sd_request_action_frame(ieee80211_p2p_prot*, const uint8_t*, uint32_t)
{
    note("wlan_p2p_send_sd_request_action_frame");
    return 0;
}

/* ---- intake ---- */

int proc_event_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_event_data* d, uint8_t*)
{
    note("proc_event_disc_scan_req");
    p2p_disc_scan_info* info = d->u.disc_scan;
    // Only one request can be current. The new one takes that place just for its failure
    // completion, then the earlier one is put back and goes on.
    if (prot->curr_disc_scan_info) {
        p2p_disc_scan_info* cur = prot->curr_disc_scan_info;
        prot->curr_disc_scan_info = info;
        // The completion writes its next state into this local, which is dropped, so rejecting a
        // request does not move the state machine.
        uint8_t ns = NO_STATE;
        complete_disc_scan_req_event(prot, info, 0xC0000001, &ns);
        prot->curr_disc_scan_info = cur;
        return (int)0xC000000D;
    }
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE, info->time_left);
    // Must come before set_device_filters, which reads the filters from the current request.
    prot->curr_disc_scan_info = info;
    if (info->stop_when_disc)
        set_device_filters(prot);
    return 0;
}

/* The record as the intake lays it out: head, elements with the probe
   element behind them, filter copies, the SSID record. */
p2p_disc_scan_info* prepare_disc_scan_event_info(ieee80211_p2p_prot* prot, const p2p_disc_request* req)
{
    note("prepare_disc_scan_event_info");
    if (p2p_prot_fake().prepare_fails > 0) {
        p2p_prot_fake().prepare_fails--;
        return nullptr;
    }
    const uint32_t head = pad8(sizeof(p2p_disc_scan_info));
    // The 255 extra bytes are room for the probe element behind the caller's elements: with
    // ies_len 10 the area is pad8(265), or 272 bytes.
    const uint32_t ies = pad8(req->ies_len + 255);
    const uint32_t filters = req->num_filters * (uint32_t)sizeof(p2p_device_filter);
    const uint32_t size = head + ies + pad8(filters) + (uint32_t)sizeof(p2p_ssid);
    auto* info = (p2p_disc_scan_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), size, nullptr);
    if (!info)
        return nullptr;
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
    p2p_prot_add_probe_req_ie(prot, req, base + head + req->ies_len, 255, &p2p_len);
    // ie_len covers the caller's elements and the probe element together, while ies_len stays the
    // caller's part alone.
    info->ie_len = req->ies_len + p2p_len;
    const p2p_ssid* ssid = nullptr;
    if (req->num_filters) {
        info->stop_when_disc = 1;
        info->filter_offset = head + ies;
        info->filter_num = req->num_filters;
        auto* f = (p2p_device_filter*)(base + info->filter_offset);
        uint8_t mask = 0;
        for (uint32_t i = 0; i < req->num_filters; i++) {
            f[i] = req->filters[i];
            f[i].ssid_is_wildcard = f[i].grp_ssid.len == P2P_WILDCARD_SSID_LEN &&
                                    memcmp(f[i].grp_ssid.ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) == 0;
            mask |= f[i].bitmask;
            // A filter for group owners alone with the wildcard SSID fits any group, so the scan
            // is not to stop at the first match, and the loop ends here.
            if (f[i].ssid_is_wildcard && f[i].bitmask == P2P_FILTER_GO) {
                info->stop_when_disc = 0;
                break;
            }
        }
        // mask is the union of the filters' bits, so a single filter that also asks for something
        // else makes this false.
        info->soc_chans_only = mask == P2P_FILTER_DEVICE && info->stop_when_disc;
        // Only a lone group owner filter names one SSID to store; other requests get the wildcard
        // SSID below.
        if (req->num_filters == 1 && req->filters[0].bitmask == P2P_FILTER_GO)
            ssid = &f[0].grp_ssid;
    }
    info->ssid_offset = head + ies + pad8(filters);
    auto* rec = (p2p_ssid*)(base + info->ssid_offset);
    if (ssid) {
        *rec = *ssid;
    } else {
        rec->len = P2P_WILDCARD_SSID_LEN;
        memcpy(rec->ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN);
    }
    info->req_time_ms = os_get_timestamp_ms();
    info->time_left = info->timeout;
    return info;
}

// Hands the current request's filters over as a pending set, at most P2P_MAX_DESIRED_PEERS of
// them. Without a current request or filters the pending set stays as it was.
void set_device_filters(ieee80211_p2p_prot* prot)
{
    note("set_device_filters");
    p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info || !info->filter_num)
        return;
    auto* f = (p2p_device_filter*)((uint8_t*)info + info->filter_offset);
    p2p_desired_peer* dp = &prot->desired_peer;
    kdl_os_spin_lock(&dp->lock);
    dp->pend_num = info->filter_num < P2P_MAX_DESIRED_PEERS ? info->filter_num : P2P_MAX_DESIRED_PEERS;
    memcpy(dp->pend_filters, f, dp->pend_num * sizeof(p2p_device_filter));
    dp->pend_valid = 1;
    // Raised after the count and the filters are in place, so whoever sees the flag finds a
    // complete set.
    InterlockedExchange(&dp->pend_update, 1);
    os_spin_unlock(&dp->lock);
    p2p_prot_fake().pending_filter_addrs.emplace_back(f[0].dev_addr, f[0].dev_addr + 6);
}

void proc_event_rx_mgmt(ieee80211_p2p_prot* prot, p2p_disc_event_data*, uint8_t* next_state)
{
    note("proc_event_rx_mgmt");
    if (p2p_prot_fake().rx_mgmt)
        p2p_prot_fake().rx_mgmt(prot, next_state);
}

// Takes ownership of the posted buffer and frees the one it replaces. A null buffer of length zero
// clears the element.
void proc_event_app_ie_update(ieee80211_p2p_prot* prot, p2p_disc_event_data* d)
{
    note("proc_event_app_ie_update");
    if (prot->probe_req_ie)
        OS_FREE(ieee80211_ic_mem(prot->ic), prot->probe_req_ie);
    prot->probe_req_ie = d->u.app_ie.ie;
    prot->probe_req_ie_len = d->u.app_ie.len;
}

// Posts a private copy, so the caller keeps its own bytes. A zero length allocates nothing and
// posts an update that clears the element.
int p2p_prot_set_probe_req_appie(ieee80211_p2p_prot* prot, const uint8_t* bytes, uint16_t len)
{
    note("p2p_prot_set_probe_req_appie");
    p2p_disc_event_data d{};
    if (len) {
        d.u.app_ie.ie = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(prot->ic), len, nullptr);
        if (!d.u.app_ie.ie)
            return (int)0xC000009A;
        memcpy(d.u.app_ie.ie, bytes, len);
        d.u.app_ie.len = len;
    }
    // A successful post passes the copy on to the event's handler; after a failed one it is still
    // owned here and has to be freed.
    if (p2p_disc_post(prot, P2P_DISC_EVENT_APP_IE_UPDATE, &d) != 0) {
        if (d.u.app_ie.ie)
            OS_FREE(ieee80211_ic_mem(prot->ic), d.u.app_ie.ie);
        return (int)0xC000009A;
    }
    return 0;
}

void p2p_prot_scan_evhandler(wlan_if_t, ieee80211_scan_event* event, void* arg)
{
    auto* prot = (ieee80211_p2p_prot*)arg;
    // Drops events of scans that another requestor started, which would otherwise drive this
    // discovery machine.
    if (event->requestor != prot->my_scan_requestor)
        return;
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
        return;
    }
    p2p_disc_event_data d{};
    d.u.scan.type = event->type;
    d.u.scan.reason = event->reason;
    d.u.scan.chan = event->chan;
    d.u.scan.requestor = event->requestor;
    d.u.scan.scan_id = event->scan_id;
    p2p_disc_post(prot, id, &d);
}

void p2p_prot_device_evhandler(void* arg, const ieee80211_p2p_event* event)
{
    auto* prot = (ieee80211_p2p_prot*)arg;
    uint16_t id;
    switch (event->type) {
    case IEEE80211_P2P_EVENT_CHAN_START:
        id = P2P_DISC_EVENT_ON_CHAN_START;
        break;
    case IEEE80211_P2P_EVENT_CHAN_END:
        id = P2P_DISC_EVENT_ON_CHAN_END;
        break;
    default:
        return;
    }
    p2p_disc_event_data d{};
    // The smaller of the two sizes bounds the copy, so it neither reads past the event nor writes
    // past the union member.
    memcpy(d.u.device, event, sizeof(d.u.device) < sizeof(*event) ? sizeof(d.u.device) : sizeof(*event));
    p2p_disc_post(prot, id, &d);
}

/* ---- discoverable listening ---- */

void p2p_discoverability_listen_timer_param_changed(ieee80211_p2p_prot*)
{
    note("p2p_discoverability_listen_timer_param_changed");
}

int should_listen_in_find_cycle(ieee80211_p2p_prot* prot, int32_t cycle)
{
    note("should_listen_in_find_cycle " + std::to_string(cycle));
    // In state 1 the odd cycles listen: 1 and 3 do, 0 and 2 do not. State 2 listens in every
    // cycle, and other states in none.
    if (prot->listen_state == 1)
        return (cycle & 1) != 0;
    return prot->listen_state == 2;
}
