// The group owner's notice of absence: absences from the resource manager
// and from the OS turned into absence requests for its power save, the NoA
// attribute it advertises, and the Notice of Absence and Presence Response
// action frames.
#include <cstring>

#include "umac/frame/ieee80211_action.h"
#include "umac/p2p/ieee80211_p2p_beacon_interval.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/vap/ieee80211_vap.h"

// Turns absences from two sources into schedule requests for the group owner's power save, and
// publishes the notice that results. Resource manager schedules arrive in microseconds and are
// widened, while OS entries arrive in milliseconds relative to a coming beacon time; both end in
// wlan_p2p_GO_ps_set_noa_schedule. In the other direction, wlan_p2p_go_update_noa_ie stores the
// NoA attribute under go->lock and then rebuilds the beacon element. The action frame senders
// share send_p2p_action, whose heap context lives until the completion handler frees it.
#define GO_DPRINTF(vap, ...)                                          \
    do {                                                              \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P))  \
            ieee80211_vap_print((vap), __VA_ARGS__);                  \
    } while (0)

#define GO_NOA_RETURN_TAIL_US 5500
#define GO_NEXT_TBTT_MARGIN_US 5000
#define GO_ACTION_CTX_SIZE 2376
#define GO_ACTION_BODY_ROOM 2346
#define P2P_ACTION_CATEGORY_VENDOR 127
#define P2P_ACTION_NOA 0
#define P2P_ACTION_PRESENCE_RESP 2
#define STATUS_TOO_MANY_ENTRIES 0xFFFFFFFFu

struct p2p_go_action_ctx {
    uint32_t size;
    struct ieee80211_p2p_go* go;
    uint8_t kind;
    uint32_t body_len;
    uint8_t body[GO_ACTION_BODY_ROOM];
};
// The allocation uses the fixed size, so the struct must not outgrow it. With 8-byte pointers the
// fields before body take 24 bytes, and 24 + 2346 = 2370 rounds up to 2376; a new field means
// shrinking the body room or raising the size.
static_assert(sizeof(struct p2p_go_action_ctx) <= GO_ACTION_CTX_SIZE, "the action context's size");

void p2p_go_resmgr_noa_event_cb(void* arg, struct ieee80211_resmgr_noa_schedule* schedules, uint8_t count)
{
    struct ieee80211_p2p_go* go = (struct ieee80211_p2p_go*)arg;
    // Too many schedules are refused as a whole rather than cut short, and the schedule already in
    // force stays. Exactly the maximum is accepted here, unlike in wlan_p2p_GO_set_noa_schedule.
    if (count > IEEE80211_P2P_GO_MAX_SCHEDULES) {
        GO_DPRINTF(go->vap, "%s: Error: too many schedules. curr=%d, max=%d\n", __func__, count,
                   IEEE80211_P2P_GO_MAX_SCHEDULES);
        return;
    }
    if (!go->go_ps)
        return;
    const uint32_t lead = go->ic->ic_p2p_noa_lead_us;
    struct ieee80211_p2p_go_schedule_req reqs[IEEE80211_P2P_GO_MAX_SCHEDULES];
    memset(reqs, 0, sizeof(reqs));
    for (uint8_t i = 0; i < count; i++) {
        reqs[i].type = IEEE80211_P2P_GO_SCHEDULE_ABSENCE;
        reqs[i].priority = (uint8_t)schedules[i].priority;
        reqs[i].count = schedules[i].count;
        reqs[i].interval = schedules[i].interval;
        // The absence starts earlier by the lead, and the duration grows by the lead plus the tail
        // so that the end moves later. With a lead of 1000, a start of 100000 and a duration of
        // 20000, it runs from 99000 for 26500 and ends at 125500, which is 5500 after the original
        // end.
        reqs[i].start = schedules[i].start - lead;
        reqs[i].duration = schedules[i].duration + GO_NOA_RETURN_TAIL_US + lead;
    }
    const int rc = wlan_p2p_GO_ps_set_noa_schedule(go->go_ps, count, reqs);
    if (rc != 0)
        GO_DPRINTF(go->vap, "%s: Error=%d from wlan_p2p_GO_ps_set_noa_schedule\n", __func__, rc);
}

// Gives the low 32 bits of the next beacon time, taking beacon times as multiples of the interval
// in the TSF. The arithmetic is done in 64 bits, so the division stays right after the low word
// wraps.
uint32_t ieee80211_p2p_go_next_tbtt(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    const uint64_t t = ic->ic_gettsf64 ? ic->ic_gettsf64(ic) : 0;
    const uint64_t bi = ieee80211_get_beacon_interval_us(vap);
    if (bi == 0)
        return (uint32_t)t;
    // Yields the first multiple after t; a t exactly on a multiple gives the following one. With
    // an interval of 102400, t = 300000 gives 307200, 7200 away, and it is kept. At t = 305000
    // only 2200 remain, under the margin, so the result is 409600.
    uint64_t n = (t + bi) - ((t + bi) % bi);
    if (n - t < GO_NEXT_TBTT_MARGIN_US)
        n += bi;
    return (uint32_t)n;
}

// Replaces the owner's absences with those the OS asks for. When no usable entry remains, power
// save is still called, with a count of 0.
int wlan_p2p_GO_set_noa_schedule(struct ieee80211_p2p_go* go, uint32_t count,
                                 const struct ieee80211_p2p_go_os_noa_entry* entries)
{
    if (count >= IEEE80211_P2P_GO_MAX_SCHEDULES)
        return (int)STATUS_TOO_MANY_ENTRIES;
    /* Without power save the owner has no absences to announce. */
    if (!go->go_ps)
        return (int)P2P_GO_INVALID_PARAM;
    // The reference time is read once, so all entries are placed against the same beacon.
    const uint32_t base = ieee80211_p2p_go_next_tbtt(go->vap);
    const uint32_t bi = ieee80211_get_beacon_interval_us(go->vap);
    struct ieee80211_p2p_go_schedule_req reqs[IEEE80211_P2P_GO_MAX_SCHEDULES];
    memset(reqs, 0, sizeof(reqs));
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < IEEE80211_P2P_GO_MAX_SCHEDULES; i++) {
        if (entries[i].duration_ms == 0) {
            GO_DPRINTF(go->vap, "%s: Entry=%d, duration is zero. Skip it.\n", __func__, (int)i);
            continue;
        }
        reqs[n].type = IEEE80211_P2P_GO_SCHEDULE_ABSENCE;
        // Priority follows the entry's position in the caller's list, not the slot it lands in. If
        // entry 0 is skipped, entry 1 fills slot 0 and still has priority 2.
        reqs[n].priority = (uint8_t)(i + 1);
        reqs[n].count = entries[i].count;
        reqs[n].duration = (uint32_t)entries[i].duration_ms * 1000;
        // The absence repeats once per beacon interval. An entry starting at 20 ms for 30 ms
        // becomes a start of base + 20000 and a duration of 30000.
        reqs[n].interval = bi;
        reqs[n].start = base + (uint32_t)entries[i].start_ms * 1000;
        n++;
    }
    return wlan_p2p_GO_ps_set_noa_schedule(go->go_ps, n, reqs);
}

// A null notice, or one with neither a CTWindow/OppPS value nor descriptors, withdraws the
// attribute by setting its length to 0.
void wlan_p2p_go_update_noa_ie(struct ieee80211_p2p_go* go, const struct ieee80211_p2p_noa_info* noa,
                               uint32_t tsf_offset)
{
    kdl_os_spin_lock(&go->lock);
    if (noa && (noa->oppps_ctwindow != 0 || noa->num_descriptors != 0)) {
        // The builder returns the end of what it wrote, so the length follows from the pointers: 5
        // bytes plus 13 for each descriptor, 18 for one.
        uint8_t* end = p2p_build_noa_attr(go->noa_attr, noa, tsf_offset);
        go->noa_attr_len = (uint16_t)(end - go->noa_attr);
    } else {
        go->noa_attr_len = 0;
    }
    os_spin_unlock(&go->lock);
    // Called with the lock released, because the beacon update takes go->lock itself.
    ieee80211_p2p_go_update_beacon_p2p_ie(go);
}

// Frees the context, which ends the life of the frame body inside it. It reaches the allocator
// through ctx->go, so the group owner must still exist when the frame completes. A missing tx
// status is logged as an error.
static void p2p_go_action_frame_complete_handler(wlan_if_t vap, struct wbuf*, void* arg, const uint8_t*,
                                                 const uint8_t*, const uint8_t*, const struct ieee80211_tx_status* ts)
{
    struct p2p_go_action_ctx* ctx = (struct p2p_go_action_ctx*)arg;
    const uint32_t flags = ts ? ts->ts_flags : 1;
    if (flags == 0)
        GO_DPRINTF(vap, "%s: Sussessful - noa frame\n", __func__);
    else
        GO_DPRINTF(vap, "%s: Error, tx_flags %x - noa frame\n", __func__, flags);
    OS_FREE(ieee80211_ic_mem(ctx->go->ic), ctx);
}

// Builds a P2P action frame body inside a heap context and sends it. The context belongs to the
// completion handler once the send succeeds. A null status leaves out the Status attribute.
static int send_p2p_action(struct ieee80211_p2p_go* go, const uint8_t* da, uint8_t subtype, uint8_t token,
                           const struct ieee80211_p2p_noa_info* noa, uint32_t tsf_offset, const uint8_t* status)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    struct p2p_go_action_ctx* ctx =
        (struct p2p_go_action_ctx*)OS_MALLOC(mem, GO_ACTION_CTX_SIZE, kdl_os_mem_zero_cb);
    if (!ctx)
        return (int)P2P_GO_NO_MEMORY;
    ctx->size = GO_ACTION_CTX_SIZE;
    ctx->go = go;
    struct p2p_buf b;
    p2p_buf_init(&b, ctx->body, GO_ACTION_BODY_ROOM);
    p2p_buf_put_u8(&b, P2P_ACTION_CATEGORY_VENDOR);
    p2p_buf_put_data(&b, p2p_oui, 3);
    p2p_buf_put_u8(&b, P2P_OUI_TYPE);
    p2p_buf_put_u8(&b, subtype);
    p2p_buf_put_u8(&b, token);
    // Seven bytes precede the element: category, three OUI octets, type, subtype and token. The
    // element's length octet is kept aside and filled in once the attributes are written.
    uint8_t* len_byte = p2p_buf_add_ie_hdr(&b);
    if (status)
        p2p_buf_add_status(&b, *status);
    uint8_t attr[P2P_GO_NOA_ATTR_MAX];
    const uint8_t* end = p2p_build_noa_attr(attr, noa, tsf_offset);
    p2p_buf_put_data(&b, attr, (uint32_t)(end - attr));
    if (len_byte)
        p2p_buf_update_ie_len(&b, len_byte, nullptr);
    ctx->body_len = p2p_buf_len(&b);
    wlan_if_t vap = go->vap;
    const int rc = ieee80211_vap_send_action_frame(vap, da, vap->iv_myaddr, nullptr, ctx->body, ctx->body_len,
                                                   p2p_go_action_frame_complete_handler, ctx);
    // A failed send runs the completion handler by hand with an error status, so the context is
    // freed on this path too. After this point ctx must not be touched; only the local rc is used.
    if (rc != 0) {
        GO_DPRINTF(vap, "%s: Error=%d from ieee80211_vap_send_action_frame\n", __func__, rc);
        struct ieee80211_tx_status ts;
        memset(&ts, 0, sizeof(ts));
        ts.ts_flags = 1;
        p2p_go_action_frame_complete_handler(vap, nullptr, ctx, nullptr, nullptr, nullptr, &ts);
    }
    return rc;
}

// An unsolicited notice to all stations, so it answers no request and carries token 0 and no
// Status attribute.
int wlan_p2p_go_send_noa_action_frame(struct ieee80211_p2p_go* go, const struct ieee80211_p2p_noa_info* noa,
                                      uint32_t tsf_offset)
{
    static const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return send_p2p_action(go, kBroadcast, P2P_ACTION_NOA, 0, noa, tsf_offset, nullptr);
}

int wlan_p2p_send_presence_response_action_frame(struct ieee80211_p2p_go* go, const uint8_t* da, uint8_t token,
                                                 const struct ieee80211_p2p_noa_info* noa, uint32_t tsf_offset,
                                                 uint8_t status)
{
    // Passing the address of the parameter is enough, since send_p2p_action reads the status
    // before it returns.
    return send_p2p_action(go, da, P2P_ACTION_PRESENCE_RESP, token, noa, tsf_offset, &status);
}
