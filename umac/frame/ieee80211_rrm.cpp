/*
 * Serves 802.11k radio measurement for a vap. Action frames enter through a dispatcher that picks
 * a handler by action code; the handler checks lengths before it reads the body, then either sends
 * a frame back to the peer or indicates a payload to the operating system. A link measurement
 * request is answered at once, while a beacon request goes up and its report comes back later
 * through the beacon report sender. These paths share the state in iv_rrm, which has to be created
 * before they can work; neighbor reports pass through without it.
 */
#include "umac/frame/ieee80211_rrm.h"

#include <string.h>

#include "kdl/os/win_nwf/mp_services.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

#define RRM_PRINT(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr uint8_t kCatRadioMeasurement = 5;
constexpr uint8_t kActRmRequest = 0;
constexpr uint8_t kActRmReport = 1;
constexpr uint8_t kActLinkMeasRequest = 2;
constexpr uint8_t kActLinkMeasReport = 3;
constexpr uint8_t kActNeighborResponse = 5;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint8_t kElemTpcReport = 35;
constexpr uint8_t kElemRequest = 10;
constexpr uint8_t kElemRmEnabledCaps = 70;
constexpr uint8_t kMeasTypeBeacon = 5;
constexpr uint32_t kRmRequestFirstElem = 5;    // body offset of the first measurement request element
// The element starts at 5, its id and length take two bytes, and the measurement token and mode
// two more: 5 + 2 + 2 = 9.
constexpr uint32_t kRmRequestTypeOffset = 9;   // its measurement type
constexpr uint32_t kLinkRequestMin = 5;
constexpr uint32_t kNeighborFirstElem = 3;
constexpr uint32_t kListRecordBytes = 32;
// Three bytes of category, action and token, four of the TPC report element, and four single-byte
// measurements: 3 + 4 + 4 = 11.
constexpr uint8_t kLinkReportLen = 11;

// Can be called with nothing held, and a second call does nothing, because the pointer and the
// length are cleared together.
void release_pending(struct ieee80211_rrm* rrm)
{
    if (rrm->rrm_pending) {
        OS_FREE(rrm->rrm_mem, rrm->rrm_pending);
        rrm->rrm_pending = nullptr;
    }
    rrm->rrm_pending_len = 0;
}

/* The element at off lies wholly in the body: its length if so, -1 if not. */
int32_t element_in_body(const uint8_t* body, uint32_t len, uint32_t off)
{
    // The two header bytes must fit before the length byte is read. With off 5 and len 10, an
    // element length of 3 ends exactly at 10 and is accepted, while 4 would end at 11 and gives
    // -1. An empty element returns 0, so callers must test for a negative value, not for zero.
    if (off + 2 > len)
        return -1;
    uint32_t elen = body[off + 1];
    return off + 2 + elen <= len ? (int32_t)elen : -1;
}

// The payload stays the caller's: the beacon path frees it as soon as this returns, and the
// neighbor path passes a pointer into the received frame.
void indicate(wlan_if_t vap, const uint8_t* payload, uint32_t len)
{
    MpIndicateRrmReport(static_cast<MP_PORT*>(ieee80211_vap_os_port(vap)), IEEE80211_RRM_REPORT_TYPE, nullptr,
                        payload, len);
}

// The caller has already checked that the element at offset 5 lies in the body. The payload is a
// five-byte header followed by the whole element with its id and length, hence elen + 7: an
// element of length 13 gives 5 + 15 = 20 bytes.
int32_t indicate_beacon_request(wlan_if_t vap, const uint8_t* body, uint32_t elen)
{
    struct ieee80211_rrm* rrm = vap->iv_rrm;
    const uint32_t len = elen + 7;
    uint8_t* payload = (uint8_t*)OS_MALLOC(rrm->rrm_mem, len, kdl_os_mem_zero_cb);
    if (!payload)
        return KEL_STATUS_INVALID_PARAMETER;
    payload[0] = body[2];           // dialog token
    payload[1] = body[3];           // number of repetitions
    payload[2] = body[4];
    payload[3] = 1;
    payload[4] = 0;
    memcpy(payload + 5, body + kRmRequestFirstElem, elen + 2);
    indicate(vap, payload, len);
    OS_FREE(rrm->rrm_mem, payload);
    // Both flags stay set until ieee80211_send_beaconreport_response has sent the report.
    rrm->rrm_bcnreq_flags[0] = 1;
    rrm->rrm_bcnreq_flags[1] = 1;
    return 0;
}

/* Bytes a builder may write from body on. */
uint32_t room_after(const struct wbuf* buf, const uint8_t* body)
{
    uint32_t used = (uint32_t)(body - buf->buf_start);
    // Clamped to zero, as the unsigned subtraction would wrap to a huge room if body lay beyond
    // the buffer size.
    uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    // The frame limit counts from the start of the frame data, the buffer limit from the start of
    // the buffer, so headroom before data uses up only the latter. The smaller of the two applies.
    uint32_t frame_room = IEEE80211_MGMT_FRAME_MAX - (uint32_t)(body - buf->data);
    return room < frame_room ? room : frame_room;
}

}  // namespace

// Builds the state completely before it is stored in the vap, so a failed allocation leaves iv_rrm
// null. A vap that already has state is refused and keeps it.
int ieee80211_rrm_state_create(void* osdev, wlan_if_t vap)
{
    (void)osdev;
    if (vap->iv_rrm)
        return KEL_STATUS_NOT_FOUND;
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    struct ieee80211_rrm* rrm = (struct ieee80211_rrm*)OS_MALLOC(mem, sizeof(*rrm), kdl_os_mem_zero_cb);
    if (!rrm)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    rrm->rrm_list = OS_MALLOC(mem, kListRecordBytes, kdl_os_mem_zero_cb);
    if (!rrm->rrm_list) {
        OS_FREE(mem, rrm);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The spin lock sits at the very start of the zeroed record.
    kdl_os_spin_lock_init(static_cast<kdl_os_spinlock*>(rrm->rrm_list));
    rrm->rrm_mem = mem;
    rrm->rrm_vap = vap;
    vap->iv_rrm = rrm;
    // This flag is what lets ieee80211_add_rm_enabled_cap_ie write its element, so a vap in
    // another mode does not get it from here.
    if (vap->iv_opmode == IEEE80211_M_STA)
        ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_RRM);
    return 0;
}

int ieee80211_rrm_state_free(wlan_if_t vap)
{
    struct ieee80211_rrm* rrm = vap->iv_rrm;
    if (!rrm)
        return KEL_STATUS_NOT_FOUND;
    // Detached from the vap first, so that later calls on the vap find null and not freed memory.
    // The record itself goes last because it holds the memory handle the other frees need.
    vap->iv_rrm = nullptr;
    release_pending(rrm);
    OS_FREE(rrm->rrm_mem, rrm->rrm_list);
    OS_FREE(rrm->rrm_mem, rrm);
    return 0;
}

int32_t ieee80211_rrm_recv_action(wlan_if_t vap, struct ieee80211_node* ni, uint8_t action, const uint8_t* body,
                                  uint32_t len)
{
    switch (action) {
    case kActRmRequest:
        ieee80211_recv_radio_measurement_req(vap, ni, body, len);
        break;
    case kActLinkMeasRequest:
        ieee80211_recv_link_measurement_req(vap, ni, body, len);
        break;
    case kActNeighborResponse:
        ieee80211_recv_nr_resp(vap, ni, body, len);
        break;
    default:
        break;
    }
    return 0;
}

// Looks at the first measurement request element and no further. A type other than beacon is
// accepted with 0 and nothing is indicated.
int32_t ieee80211_recv_radio_measurement_req(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* body,
                                             uint32_t len)
{
    struct ieee80211_rrm* rrm = vap->iv_rrm;
    if (!rrm || !body)
        return KEL_STATUS_INVALID_PARAMETER;
    // The first request element, up to its type, must be in the frame.
    const int32_t elen = element_in_body(body, len, kRmRequestFirstElem);
    // The element must reach its type byte, which takes a length of at least 3: with length 2 it
    // ends at offset 9, just short of the type, and is refused.
    if (elen < 0 || kRmRequestTypeOffset >= kRmRequestFirstElem + 2 + (uint32_t)elen)
        return KEL_STATUS_INVALID_PARAMETER;
    rrm->rrm_req_node = ni;
    if (body[kRmRequestTypeOffset] == kMeasTypeBeacon)
        return indicate_beacon_request(vap, body, (uint32_t)elen);
    return 0;
}

int32_t ieee80211_recv_link_measurement_req(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* body,
                                            uint32_t len)
{
    struct ieee80211_rrm* rrm = vap->iv_rrm;
    if (!rrm || !body)
        return KEL_STATUS_INVALID_PARAMETER;
    if (len < kLinkRequestMin) {
        RRM_PRINT(vap, "%s: could not receive link measurement request, frm_len = %d, required = %d.\n", __func__,
                  (int)len, (int)kLinkRequestMin);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    // The length test above has to come first, since these two bytes are read here.
    if (body[0] != kCatRadioMeasurement || body[1] != kActLinkMeasRequest) {
        RRM_PRINT(vap, "%s: could not receive link measurement request, category = %d, action = %d.\n", __func__,
                  body[0], body[1]);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    rrm->rrm_busy = 1;
    ieee80211_send_link_measurement_resp(vap, ni, len);
    return 0;
}

// Builds the whole report in a local array and copies it into the frame in one step. The length
// argument is not used.
int32_t ieee80211_send_link_measurement_resp(wlan_if_t vap, struct ieee80211_node* ni, uint32_t)
{
    struct ieee80211_rrm* rrm = vap->iv_rrm;
    if (!rrm)
        return KEL_STATUS_INVALID_PARAMETER;
    if (!ni) {
        RRM_PRINT(vap, "%s: could not send link measurement response, no node found\n", __func__);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    uint8_t* frm = nullptr;
    struct wbuf* buf = ieee80211_alloc_mgmt_frame(ni, kFcAction, &frm, 0);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    const uint8_t rssi = ni->ni_rssi;
    // The transmit power is halved to fit the element's single byte, so a stored 30 is sent as 15.
    // One RSSI reading, taken before the array, fills both of the last two bytes.
    const uint8_t body[kLinkReportLen] = {kCatRadioMeasurement,
                                          kActLinkMeasReport,
                                          1,
                                          kElemTpcReport,
                                          2,
                                          (uint8_t)(ieee80211_node_get_txpower(ni) / 2),
                                          0,
                                          HwGetRrmStatA(vap->iv_ic),
                                          HwGetRrmStatB(vap->iv_ic),
                                          rssi,
                                          rssi};
    memcpy(frm, body, sizeof(body));
    // The packet length counts from the start of the frame data, so it includes the header that
    // precedes the body.
    buf->pktlen = (uint16_t)(frm + sizeof(body) - buf->data);
    int32_t rc = ieee80211_send_mgmt(vap, ni, buf, 0);
    rrm->rrm_busy = 0;
    release_pending(rrm);
    return rc;
}

int32_t ieee80211_recv_nr_resp(wlan_if_t vap, struct ieee80211_node*, const uint8_t* body, uint32_t len)
{
    if (!body || len < 4) {
        RRM_PRINT(vap, "%s: could not receive neighbor report response, frm_len = %d, required = %d.\n", __func__,
                  (int)len, 4);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    // A zero dialog token is refused along with a wrong category or action.
    if (body[0] != kCatRadioMeasurement || body[1] != kActNeighborResponse || body[2] == 0) {
        RRM_PRINT(vap, "%s: could not receive neighbor report response, category = %d, action = %d, dialogtoken = %d.\n",
                  __func__, body[0], body[1], body[2]);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    const int32_t elen = element_in_body(body, len, kNeighborFirstElem);
    if (elen < 0)
        return KEL_STATUS_INVALID_PARAMETER;
    // Passes up the first element with its two header bytes, straight from the received body
    // without a copy. Elements after it are not indicated.
    indicate(vap, body + kNeighborFirstElem, (uint32_t)elen + 2);
    return 0;
}

// The lookup hands back a referenced node, so each exit after it must drop that reference,
// including the one where the node belongs to another vap.
int32_t ieee80211_send_beaconreport_response(wlan_if_t vap, const uint8_t* peer, uint8_t token, uint32_t len,
                                             const uint8_t* report)
{
    struct ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, peer);
    if (!ni || ni->ni_vap != vap) {
        RRM_PRINT(vap, "%s: could not send beacon report response, no node found for %s\n", __func__,
                  ieee80211_mac_str(peer).s);
        if (ni)
            ieee80211_node_unref(ni);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    uint8_t* frm = nullptr;
    struct wbuf* buf = ieee80211_alloc_mgmt_frame(ni, kFcAction, &frm, 0);
    if (!buf) {
        ieee80211_node_unref(ni);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The sum is done in 64 bits: a len of 0xFFFFFFFE plus 3 would wrap to 1 in 32 bits and pass
    // the test. A null report is allowed only with a length of zero, which sends just the three
    // header bytes.
    if ((uint64_t)len + 3 > room_after(buf, frm) || (len && !report)) {
        ieee80211_wbuf_free_chain(buf);
        ieee80211_node_unref(ni);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    frm[0] = kCatRadioMeasurement;
    frm[1] = kActRmReport;
    frm[2] = token;
    if (len)
        memcpy(frm + 3, report, len);
    buf->pktlen = (uint16_t)(frm + 3 + len - buf->data);
    ieee80211_send_mgmt(vap, ni, buf, 0);
    ieee80211_node_unref(ni);
    // The state may be absent here, since the frame can be sent without it. Clearing the flags
    // ends the wait begun by the beacon request.
    if (struct ieee80211_rrm* rrm = vap->iv_rrm) {
        rrm->rrm_busy = 0;
        rrm->rrm_bcnreq_flags[0] = 0;
        rrm->rrm_bcnreq_flags[1] = 0;
        release_pending(rrm);
    }
    return 0;
}

// The caller must have 7 bytes of room at frm; the returned pointer is where the next element
// goes.
uint8_t* ieee80211_rrm_add_request_ie(uint8_t* frm)
{
    static const uint8_t kRequest[7] = {kElemRequest, 5, 0, 48, 54, 70, 221};
    memcpy(frm, kRequest, sizeof(kRequest));
    return frm + sizeof(kRequest);
}

// Returns frm unchanged when nothing is written, so callers can chain builders without testing.
// Otherwise it needs 7 bytes of room.
uint8_t* ieee80211_add_rm_enabled_cap_ie(uint8_t* frm, struct ieee80211_node* ni)
{
    if (!ni || !ni->ni_vap || !(ieee80211_vap_flags_ext2(ni->ni_vap) & IEEE80211_FEXT2_RRM))
        return frm;
    static const uint8_t kCaps[7] = {kElemRmEnabledCaps, 5, 0x73, 0, 0, 0, 0};
    memcpy(frm, kCaps, sizeof(kCaps));
    return frm + sizeof(kCaps);
}

uint16_t ieee80211_node_get_txpower(const struct ieee80211_node* ni) { return ni->ni_txpower; }
