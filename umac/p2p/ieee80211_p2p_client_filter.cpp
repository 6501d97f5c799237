// The Wi-Fi Direct client's frame filters and its view of the owner's
// presence: the owner's NoA read from its beacons, probe responses and NoA
// action frames, the presence schedule rebuilt from it in the local TSF (the
// owner's start times moved by the vap's TSF offset), kept current across
// TSF changes, beacon misses and long quiet periods; and the P2P element the
// client's association and probe requests carry.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_client_power.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"


#define SUBTYPE_ASSOC_REQ 0x00
#define SUBTYPE_ASSOC_RESP 0x10
#define SUBTYPE_PROBE_REQ 0x40
#define SUBTYPE_PROBE_RESP 0x50
#define SUBTYPE_BEACON 0x80
#define SUBTYPE_ACTION 0xD0
#define FC0_TYPE_MASK 0x0C
#define FC0_TYPE_MGMT 0x00
#define FC0_TYPE_CTL 0x04
#define FC0_TYPE_DATA 0x08
#define WLAN_HDR_LEN 24
#define P2P_ACTION_NOA 0
#define P2P_GROUP_CAPAB_GROUP_FORMATION 0x40
#define P2P_IE_HDR_LEN 6
// Every state from this one upwards counts as joined. From then on the stored NoA may only be
// changed by frames of the vap's own BSS.
#define CLI_JOINED_STATE IEEE80211_S_JOIN
// Shortest lead, in microseconds, that a CTWindow start may have; a beacon time nearer than this
// is passed over for the following one.
#define CLI_NEXT_TBTT_MIN_AHEAD_US 5000u

static const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One byte carries both values: bit 0 is OppPS and the upper seven bits are the CTWindow in units
// of 1024 us. With 0x15 the window is 10 and OppPS is 1. Code that clears one part has to mask so
// that the other is kept.
static uint32_t noa_ctwindow(const struct ieee80211_p2p_noa_info* noa) { return noa->oppps_ctwindow >> 1; }
static uint32_t noa_oppps(const struct ieee80211_p2p_noa_info* noa) { return noa->oppps_ctwindow & 0x01; }
/* The refresh timer and the rebuild change the flags outside the lock. */
static uint32_t noa_flags(const struct ieee80211_p2p_client* client)
{
    // Atomic, because the timer handler sets STALE without holding the lock. Taking the lock
    // therefore protects client->noa but does not freeze this word, and flag changes have to stay
    // atomic read-modify-write operations.
    return __atomic_load_n(&client->noa_flags, __ATOMIC_SEQ_CST);
}

/* ---- the owner's P2P element ---- */

int ieee80211_p2p_client_parse_p2p_ie(struct ieee80211_p2p_client* client, const struct ieee80211_p2p_parsed_msg* msg,
                                      int from_bss)
{
    // Takes the owner's NoA, or its absence, into client->noa. Changes are worked out under the
    // lock but only noted in locals; the events and the schedule rebuild follow after the unlock,
    // because the rebuild takes the same lock and event handlers are foreign code. The group
    // formation and registrar bits are handled last and do not depend on the NoA.
    wlan_if_t vap = client->vap;
    const uint32_t mask = ieee80211_p2p_client_handler_mask(client);
    const bool joined = vap && ieee80211_vap_state_get(vap) >= CLI_JOINED_STATE;
    bool rebuild = false;
    // -1 means no event is due; 0 or more is the new value to report. A plain zero could not
    // serve, since OppPS going off and a CTWindow of 0 are both reported as 0.
    int oppps_event = -1;
    int ctwindow_event = -1;

    if (msg->noa) {
        struct ieee80211_p2p_noa_info noa;
        memset(&noa, 0, sizeof(noa));
        // Before joining, a NoA from any frame passed in is accepted; once joined, only one from
        // the owner itself, so another group's NoA cannot replace the schedule in use.
        if (ieee80211_p2p_parse_noa(msg->noa, msg->noa_count, &noa) == 0 && vap && (!joined || from_bss)) {
            kdl_os_spin_lock(&client->lock);
            const bool present = (noa_flags(client) & P2P_CLIENT_NOA_PRESENT) != 0;
            // The index tells one NoA from the next, so a repeat with the same index costs neither
            // events nor a rebuild. The PRESENT test makes the first NoA count even if its index
            // equals the one left in client->noa, which also lets an unchanged NoA back in after a
            // beacon miss.
            if (!present || noa.index != client->noa.index) {
                // Compared with the stored value before it is overwritten below; after the
                // assignment there would be no difference left to see.
                if (noa_oppps(&noa) != noa_oppps(&client->noa) && (mask & IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS))
                    oppps_event = (int)noa_oppps(&noa);
                if (noa_ctwindow(&noa) != noa_ctwindow(&client->noa) &&
                    (mask & IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW))
                    ctwindow_event = (int)noa_ctwindow(&noa);
                client->noa = noa;
                __atomic_fetch_or(&client->noa_flags, P2P_CLIENT_NOA_PRESENT, __ATOMIC_SEQ_CST);
                rebuild = true;
            }
            os_spin_unlock(&client->lock);
        }
    } else if (joined && from_bss) {
        kdl_os_spin_lock(&client->lock);
        // Tested apart from PRESENT because a beacon miss clears PRESENT but keeps the OppPS bit.
        // A later beacon without NoA then still switches OppPS off and reports it, without a
        // rebuild.
        if (noa_oppps(&client->noa)) {
            client->noa.oppps_ctwindow &= (uint8_t)~0x01;
            if (mask & IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS)
                oppps_event = 0;
        }
        // Rebuilds only on the step from present to absent, so a run of beacons without NoA does
        // not set the schedule up again each time.
        if (noa_flags(client) & P2P_CLIENT_NOA_PRESENT) {
            client->noa.oppps_ctwindow &= 0x01;
            client->noa.num_descriptors = 0;
            __atomic_fetch_and(&client->noa_flags, ~P2P_CLIENT_NOA_PRESENT, __ATOMIC_SEQ_CST);
            rebuild = true;
        }
        os_spin_unlock(&client->lock);
        if (rebuild)
            P2P_CLIENT_DPRINTF(vap, "%s: No NOA IE.\n", __func__);
    }
    if (oppps_event >= 0) {
        P2P_CLIENT_DPRINTF(vap, "%s: oppps %s \n", __func__, oppps_event ? "ON" : "OFF");
        // Raised with the lock released and before the rebuild, so a handler hears of the new
        // OppPS value while the schedule is still the former one.
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS, (uint32_t)oppps_event);
    }
    if (ctwindow_event >= 0) {
        P2P_CLIENT_DPRINTF(vap, "%s: ctwindow %d \n", __func__, ctwindow_event);
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW, (uint32_t)ctwindow_event);
    }
    if (rebuild)
        ieee80211_p2p_client_update_go_schedule(client);

    if (mask & (IEEE80211_P2P_CLIENT_EVENT_BEACON | IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP)) {
        // Three states, not two: an attribute missing from the frame stays distinct from one that
        // is there with its bit clear. The connection code compares against SET or CLEAR, and
        // ABSENT equals neither.
        uint32_t group_formation = P2P_CLIENT_ATTR_ABSENT;
        if (msg->capability)
            group_formation = (msg->capability[1] & P2P_GROUP_CAPAB_GROUP_FORMATION) ? P2P_CLIENT_ATTR_BIT_SET
                                                                                      : P2P_CLIENT_ATTR_BIT_CLEAR;
        uint32_t selected_registrar = P2P_CLIENT_ATTR_ABSENT;
        if (msg->wps_sel_reg_present)
            selected_registrar = msg->wps_selected_registrar == 1 ? P2P_CLIENT_ATTR_BIT_SET : P2P_CLIENT_ATTR_BIT_CLEAR;
        // The SSID match event reads these two back after the parsed message has been freed, so
        // they are kept in the client rather than passed along.
        __atomic_store_n(&client->in_group_formation, group_formation, __ATOMIC_SEQ_CST);
        __atomic_store_n(&client->wps_selected_registrar, selected_registrar, __ATOMIC_SEQ_CST);
    }
    return 0;
}

/* ---- the presence schedule ---- */

void ieee80211_p2p_client_update_noa_descriptor_offsets(struct ieee80211_p2p_client* client,
                                                        struct ieee80211_p2p_go_schedule_req* requests, uint32_t first,
                                                        uint32_t end)
{
    // Moves the starts of requests[first..end) from the owner's TSF to the local one. If the owner
    // is behind by 1000, a start of 5000 becomes 6000; if it is ahead by 1000, it becomes 4000.
    // Entries before first are left alone, which is how the CTWindow request, already in local
    // time, escapes a second shift.
    uint32_t owner_behind = 0;
    uint64_t offset = 0;
    ieee80211_vap_get_tsf_offset(client->vap, &owner_behind, &offset);
    if (offset == 0)
        return;
    /* Each start moves on its own, in 32 bits, so that one in the past
       stays in the past. */
    for (uint32_t i = first; i < end; i++)
        requests[i].start = owner_behind ? requests[i].start + (uint32_t)offset : requests[i].start - (uint32_t)offset;
}

// Finds the owner's next beacon time and returns it in local time, cut to 32 bits. The rounding
// has to happen in the owner's TSF, because beacon times are multiples of the interval there and
// not on the local clock.
uint32_t ieee80211_p2p_client_next_tbtt(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    uint32_t owner_behind = 0;
    uint64_t offset = 0;
    ieee80211_vap_get_tsf_offset(vap, &owner_behind, &offset);
    const uint64_t local = ic->ic_gettsf64 ? ic->ic_gettsf64(ic) : 0;
    const uint64_t t = owner_behind ? local - offset : local + offset;   /* the owner's TSF */
    const uint64_t b = ieee80211_p2p_client_bss_interval_us(vap);
    // Rounds up to the next multiple of b strictly after t. With b = 102400 and t = 250000 this
    // gives 307200; a t that is itself a multiple moves on by a whole interval.
    uint64_t next = t + b - ((t + b) % b);
    // With t = 304000 the beacon at 307200 is only 3200 us away, so 409600 is used instead.
    if (next - t < CLI_NEXT_TBTT_MIN_AHEAD_US)
        next += b;
    // The opposite sign to the conversion above: what was subtracted to reach the owner's TSF is
    // added back, and the other way round.
    return (uint32_t)(owner_behind ? next + offset : next - offset);
}

// Rebuilds the whole schedule from client->noa and sets the pause timeout to suit. Must be called
// without client->lock, which it takes itself. It runs on a changed or ended NoA, a TSF change, a
// beacon miss, and the first frame from the owner after the refresh timer has marked the schedule
// stale.
void ieee80211_p2p_client_update_go_schedule(struct ieee80211_p2p_client* client)
{
    wlan_if_t vap = client->vap;
    // Cleared before the NoA is read, so a timer that fires during the rebuild leaves its mark and
    // leads to another one instead of being wiped out.
    __atomic_fetch_and(&client->noa_flags, ~P2P_CLIENT_NOA_STALE, __ATOMIC_SEQ_CST);
    // Each rebuild starts the refresh period afresh, so the timer marks the schedule stale only
    // after a full period without one.
    if (client->refresh_timer)
        MpTimerSet(&client->refresh_timer, P2P_CLIENT_REFRESH_MS);

    // Works on a copy so that the lock is not held over the TSF reads and the schedule setup
    // below.
    kdl_os_spin_lock(&client->lock);
    const struct ieee80211_p2p_noa_info noa = client->noa;
    os_spin_unlock(&client->lock);

    /* One CTWindow window and four absences at most; the schedule itself
       takes four. */
    struct ieee80211_p2p_go_schedule_req reqs[1 + P2P_MAX_NOA_DESCRIPTORS];
    memset(reqs, 0, sizeof(reqs));
    uint32_t n = 0;
    const uint32_t ctwindow = noa_ctwindow(&noa);
    // A CTWindow of 0 adds no request, and the absences then start at index 0.
    if (ctwindow) {
        reqs[n].type = 1;
        reqs[n].priority = 1;
        reqs[n].count = IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS;
        // From units of 1024 us to microseconds: a CTWindow of 10 lasts 10240 us.
        reqs[n].duration = ctwindow * 1024u;
        reqs[n].interval = ieee80211_p2p_client_bss_interval_us(vap);
        reqs[n].start = ieee80211_p2p_client_next_tbtt(vap);
        n++;
    }
    // Marks where the owner's own start times begin; only requests from here on need the TSF
    // offset.
    const uint32_t first_absence = n;
    // The count comes from a received frame by way of the parser. The clamp keeps both the
    // descriptor reads and the writes to reqs inside their arrays.
    const uint32_t count = noa.num_descriptors < P2P_MAX_NOA_DESCRIPTORS ? noa.num_descriptors : P2P_MAX_NOA_DESCRIPTORS;
    for (uint32_t i = 0; i < count; i++, n++) {
        const struct ieee80211_p2p_noa_descriptor* d = &noa.descriptors[i];
        reqs[n].type = IEEE80211_P2P_GO_SCHEDULE_ABSENCE;
        // A descriptor with a count of 1 gets priority 0 and any other gets 2, with the CTWindow's
        // 1 between them.
        reqs[n].priority = d->count_type == 1 ? 0 : 2;
        reqs[n].count = d->count_type;
        reqs[n].duration = d->duration;
        reqs[n].interval = d->interval;
        reqs[n].start = d->start_time;
    }
    ieee80211_p2p_client_update_noa_descriptor_offsets(client, reqs, first_absence, n);
    // Also called with n at 0, which is how the schedule learns that the NoA has gone.
    if (client->schedule)
        ieee80211_p2p_go_schedule_setup(client->schedule, n, reqs);

    // A pause timeout is set only if there is a window or an absence to follow and the vap is
    // started and ready. Otherwise it is put back to 0, so an earlier value does not outlive its
    // NoA.
    if ((ctwindow || count) && ieee80211_vap_started(vap) && ieee80211_vap_is_ready(vap)) {
        ieee80211_p2p_client_set_canpause(client->ic, P2P_CLIENT_CANPAUSE_TIMEOUT_MS);
        P2P_CLIENT_DPRINTF(vap, "%s: client pwrsave active,update canpause_timeout %d\n", __func__,
                    (int)P2P_CLIENT_CANPAUSE_TIMEOUT_MS);
    } else {
        ieee80211_p2p_client_set_canpause(client->ic, 0);
        P2P_CLIENT_DPRINTF(vap, "%s: client pwrsave inactive,update canpause_timeout %d\n", __func__, 0);
    }
}

static struct ieee80211_p2p_client* client_of(wlan_if_t vap)
{
    // Filters by creation flag before the context is fetched: on another kind of vap the filter
    // context need not be a client, and the cast would be wrong.
    if (!vap || !(vap->iv_create_flags & IEEE80211_P2PCLI_VAP))
        return nullptr;
    return (struct ieee80211_p2p_client*)ieee80211_get_filter_context(vap);
}

// The offset is worked into the start times when the schedule is built, so a changed TSF makes
// them wrong although the NoA is the same. This entry point accepts any vap and does nothing for
// one that is not a P2P client.
void ieee80211_p2p_client_tsf_changed(wlan_if_t vap)
{
    struct ieee80211_p2p_client* client = client_of(vap);
    if (!client)
        return;
    // Released before the rebuild, which takes this lock again.
    kdl_os_spin_lock(&client->lock);
    const bool any = noa_ctwindow(&client->noa) || client->noa.num_descriptors;
    os_spin_unlock(&client->lock);
    if (any) {
        P2P_CLIENT_DPRINTF(vap, "%s: update go schedule...\n", __func__);
        ieee80211_p2p_client_update_go_schedule(client);
    } else {
        P2P_CLIENT_DPRINTF(vap, "%s:NO NOA IE, don't update go schedule\n", __func__);
    }
}

void ieee80211_p2p_client_schedule_update_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    // Only leaves a mark. The rebuild waits for the next beacon or probe response from the owner,
    // in beacon_or_probe_response.
    auto* client = (struct ieee80211_p2p_client*)context;
    __atomic_fetch_or(&client->noa_flags, P2P_CLIENT_NOA_STALE, __ATOMIC_SEQ_CST);
    P2P_CLIENT_DPRINTF(client->vap, "%s: go_schedule needs update \n", __func__);
}

void ieee80211_p2p_client_mlme_event_handler(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg)
{
    // After a beacon miss the owner's absences can no longer be relied on, so the windows are
    // dropped and the schedule rebuilt without them. Clearing PRESENT matters as much as clearing
    // the data: the next NoA is then accepted even if its index has not changed.
    auto* client = (struct ieee80211_p2p_client*)arg;
    if (event->type != IEEE80211_MLME_EVENT_BEACON_MISS)
        return;
    kdl_os_spin_lock(&client->lock);
    const bool present = (noa_flags(client) & P2P_CLIENT_NOA_PRESENT) != 0;
    if (present) {
        /* Only OppPS survives until the owner is heard again. */
        client->noa.oppps_ctwindow &= 0x01;
        client->noa.num_descriptors = 0;
        __atomic_fetch_and(&client->noa_flags, ~P2P_CLIENT_NOA_PRESENT, __ATOMIC_SEQ_CST);
    }
    os_spin_unlock(&client->lock);
    if (!present)
        return;
    P2P_CLIENT_DPRINTF(vap, "%s:Beacon miss stop NOA until we receive a beacon \n", __func__);
    ieee80211_p2p_client_update_go_schedule(client);
}

/* ---- the input filter ---- */

static void deliver_action_frame(struct ieee80211_p2p_client* client, const uint8_t* f, uint32_t len,
                                 const struct ieee80211_rx_status* rs, uint16_t freq, uint32_t chan_flags,
                                 struct wbuf* frame)
{
    // The event lives on the stack and points into the received frame, so a handler that needs the
    // contents later has to copy them before it returns. The source address is at offset 10 of the
    // header.
    struct ieee80211_p2p_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
    ev.rx_frame.subtype = SUBTYPE_ACTION;
    ev.rx_frame.frame_len = len;
    ev.rx_frame.frame = f;
    ev.rx_frame.src_addr = f + 10;
    ev.rx_frame.rssi = rs ? rs->rs_rssi : 0;
    ev.rx_frame.chan_freq = freq;
    ev.rx_frame.chan_flags = chan_flags;
    ev.rx_frame.wbuf = frame;
    ieee80211_p2p_client_deliver_p2p_event(client, &ev);
}

static void action_frame(struct ieee80211_p2p_client* client, struct ieee80211_node* ni, const uint8_t* f,
                         uint32_t len)
{
    wlan_if_t vap = client->vap;
    // Only the owner's own NoA frames count, which is why the parse below can pass from_bss as 1.
    if (!ieee80211_addr_eq(f + 10, ni->ni_bssid))
        return;
    uint8_t subtype = 0xFF, token = 0;
    const uint8_t* body = nullptr;
    uint32_t body_len = 0;
    if (!ieee80211_parse_p2p_vender_specific_action_frame(vap, f, len, &subtype, &body, &body_len, &token) ||
        subtype != P2P_ACTION_NOA || !body || body_len == 0)
        return;
    struct ieee80211_p2p_parsed_msg msg;
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(client->ic, vap, body, body_len, &msg) != 0)
        return;
    ieee80211_p2p_client_parse_p2p_ie(client, &msg, 1);
    p2p_free_parsed_ies(&msg);
}

static void beacon_or_probe_response(struct ieee80211_p2p_client* client, struct ieee80211_node* ni,
                                     const uint8_t* f, uint32_t subtype, const uint8_t* ies, uint32_t ie_len)
{
    // The transmitter address at offset 10 decides whether this is the owner's frame or that of
    // some other device.
    const bool from_bss = ieee80211_addr_eq(f + 10, ni->ni_bssid);
    const uint32_t by_ssid = IEEE80211_P2P_CLIENT_EVENT_BEACON_BY_SSID | IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP_BY_SSID;
    uint32_t mask = ieee80211_p2p_client_handler_mask(client);
    // Frames from others are worth parsing only while a handler is looking for a group by SSID.
    if (!(mask & by_ssid) && !from_bss)
        return;
    struct ieee80211_p2p_parsed_msg msg;
    memset(&msg, 0, sizeof(msg));
    if (ieee80211_p2p_parse_ies(client->ic, client->vap, ies, ie_len, &msg) != 0)
        return;
    ieee80211_p2p_client_parse_p2p_ie(client, &msg, from_bss);
    kdl_os_spin_lock(&client->lock);
    // Copied under the lock so that the length and the bytes compared belong to the same SSID.
    const struct wlan_ssid_entry desired = client->desired_ssid;
    os_spin_unlock(&client->lock);
    // msg.ssid points at the element: byte 1 is its length and the name begins at byte 2. The
    // comparison has to come before the parsed message is freed.
    const bool ssid_matched = msg.ssid && msg.ssid[1] == desired.len && desired.len <= sizeof(desired.ssid) &&
                              memcmp(msg.ssid + 2, desired.ssid, desired.len) == 0;
    p2p_free_parsed_ies(&msg);

    const bool beacon = subtype == SUBTYPE_BEACON;
    // Read again because the call above may have raised events, and a handler may have changed the
    // registrations meanwhile.
    mask = ieee80211_p2p_client_handler_mask(client);
    if (from_bss) {
        const uint32_t type = beacon ? IEEE80211_P2P_CLIENT_EVENT_BEACON : IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP;
        if (mask & type)
            ieee80211_p2p_client_raise(client, type, 0);
        // If the NoA in this very frame already led to a rebuild, the flag is clear by now and the
        // work is not done twice.
        if (noa_flags(client) & P2P_CLIENT_NOA_STALE)
            ieee80211_p2p_client_update_go_schedule(client);
    }
    const uint32_t type = beacon ? IEEE80211_P2P_CLIENT_EVENT_BEACON_BY_SSID
                                 : IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP_BY_SSID;
    if (ssid_matched && (mask & type)) {
        struct ieee80211_p2p_client_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = type;
        ev.u.ssid_match.in_group_formation = __atomic_load_n(&client->in_group_formation, __ATOMIC_SEQ_CST);
        ev.u.ssid_match.wps_selected_registrar = __atomic_load_n(&client->wps_selected_registrar, __ATOMIC_SEQ_CST);
        memcpy(ev.u.ssid_match.src_addr, f + 10, IEEE80211_ADDR_LEN);
        ieee80211_p2p_client_notify_handlers(client, &ev);
    }
}

int ieee80211_p2p_client_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                           void* rx_status)
{
    // Watches received management frames and returns 0 on every path, so its result never depends
    // on the frame.
    wlan_if_t vap = ni ? ni->ni_vap : nullptr;
    struct ieee80211_p2p_client* client = vap ? (struct ieee80211_p2p_client*)ieee80211_get_filter_context(vap)
                                              : nullptr;
    if (!client)
        return 0;
    const uint32_t mask = ieee80211_p2p_client_handler_mask(client);
    // A search by SSID runs before the vap is started, so the frames it looks for are let through
    // in that state; all others need a started vap.
    const bool searching = (subtype == SUBTYPE_PROBE_RESP && (mask & IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP_BY_SSID)) ||
                           (subtype == SUBTYPE_BEACON && (mask & IEEE80211_P2P_CLIENT_EVENT_BEACON_BY_SSID));
    if (!ieee80211_vap_started(vap) && !searching)
        return 0;
    const uint8_t* f = wbuf_get_data_ptr(frame);
    const uint32_t len = wbuf_get_pktlen(frame);
    if (len < WLAN_HDR_LEN)
        return 0;
    // Offset 4 holds the destination: broadcast frames and those sent to this vap are looked at,
    // the rest are left.
    if (!ieee80211_addr_eq(f + 4, kBroadcast) && !ieee80211_addr_eq(f + 4, vap->iv_myaddr))
        return 0;
    wlan_dev_t ic = vap->iv_ic;
    uint16_t freq = 0;
    uint32_t chan_flags = 0;
    struct ieee80211_chan* cur = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, &freq, &chan_flags)
                                                           : nullptr;
    if (!cur)
        return 0;
    const uint8_t* ies = ieee80211_get_mgmt_body(f, len, (uint8_t)subtype);
    /* Elements that do not lie inside the frame are not ours to read. */
    if (ies && (ies < f || ies > f + len))
        ies = nullptr;
    // Action frames go on without elements because their handlers work from the frame start and
    // length. For the rest a null pointer stops here, so the length computed for beacons below is
    // always taken from a valid pointer.
    if (!ies && subtype != SUBTYPE_ACTION)
        return 0;
    switch (subtype) {
    case SUBTYPE_ASSOC_RESP:
        break;
    case SUBTYPE_ACTION:
        // The owner's NoA is taken in first, so handlers that receive the same frame next find the
        // client state up to date.
        action_frame(client, ni, f, len);
        deliver_action_frame(client, f, len, (const struct ieee80211_rx_status*)rx_status, freq, chan_flags, frame);
        break;
    case SUBTYPE_BEACON:
    case SUBTYPE_PROBE_RESP:
        beacon_or_probe_response(client, ni, f, subtype, ies, (uint32_t)(f + len - ies));
        break;
    default:
        break;
    }
    return 0;
}

/* ---- the output filter ---- */

int ieee80211_p2p_client_output_filter(struct wbuf* buf, struct ieee80211_node* ni, struct wbuf*, int)
{
    if (!ni)
        return (int)P2P_CLIENT_NT_INVALID_PARAMETER;
    const uint8_t* f = wbuf_get_data_ptr(buf);
    const uint32_t len = wbuf_get_pktlen(buf);
    if (len < 1)
        return 0;
    // The first header byte holds the type in bits 2 and 3 and the subtype in the upper four bits.
    // 0x40 is a management frame with the probe request subtype; 0x48 has the same upper bits but
    // is a data frame, so both parts are tested.
    const uint8_t type = f[0] & FC0_TYPE_MASK;
    const uint8_t subtype = f[0] & 0xF0;
    if (type == FC0_TYPE_MGMT && (subtype == SUBTYPE_ASSOC_REQ || subtype == SUBTYPE_PROBE_REQ)) {
        /* An empty P2P element marks the client; appended only within the
           buffer's tail room. */
        uint8_t ie[P2P_IE_HDR_LEN];
        p2p_build_ie_header(ie);
        // The element goes at the old end, given by the length read before the buffer grew, and
        // the data pointer is fetched afresh after the call. If there is no room, the request goes
        // out without the element.
        if (ieee80211_wbuf_extend_tail(buf, sizeof(ie)) == 0)
            memcpy(wbuf_get_data_ptr(buf) + len, ie, sizeof(ie));
        return 0;
    }
    // Frames that announce a power state go to the client's power module, and its return value
    // becomes the filter's. Without a power module they pass with 0 like other frames.
    if ((type == FC0_TYPE_DATA || type == FC0_TYPE_CTL) && wbuf_is_pwrmgt_frame(buf)) {
        auto* client = (struct ieee80211_p2p_client*)ieee80211_get_filter_context(ni->ni_vap);
        if (client && client->power)
            return ieee80211_p2p_client_power_pending_tx_ps_null(client->power, buf);
    }
    return 0;
}
