// The station's radio measurement (802.11k) requests: the companion's
// neighbor report request, beacon measurement request and beacon report
// sent to the AP, and the beacons and probe responses handed up while the
// protocol layer's measurement asks for them.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/mp_adapter.h"
#include "platform/ndis_data_path.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// The pool tag and source name go to the tracked allocator, which StaIndicateRrmFrame uses for the
// one buffer built here.
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr const char* kSource = "..\\Sta_rrm.c";
constexpr uint8_t kFcAction = 0xD0;
constexpr UCHAR kCatRadioMeasurement = 5;
constexpr UCHAR kActMeasurementRequest = 0;
constexpr UCHAR kActNeighborRequest = 4;
// Both request builders put this same token in their frames, so the token alone does not tell one
// request from another.
constexpr UCHAR kDialogToken = 1;
constexpr UCHAR kElemMeasurementRequest = 38;
constexpr UCHAR kElemMeasurementReport = 39;
constexpr UCHAR kMeasurementTypeBeacon = 5;
constexpr UCHAR kRequestModeEnableReport = 0x12;
constexpr USHORT kRandomizationTu = 16;
constexpr USHORT kDurationTu = 80;
constexpr uint64_t kDebugCategory = 0x10;
// Checked before any field of a beacon report is read. The furthest field tested ahead of the full
// length check is byte 9, so 11 bytes cover it.
constexpr ULONG kBeaconReportShortest = 11;
constexpr ULONG kReportElementAt = 5;
constexpr ULONG kReportHead = 7;            // token, repetitions, element id and length before the body
// Taken from the receive status's RSSI to give dBm: a reading of 40 is handed up as -55.
constexpr LONG kNoiseFloorDbm = 95;
constexpr ULONG kRecvFlagTimestamp = 0x4;
constexpr UCHAR kSubtypeBeacon = 8;
constexpr UCHAR kSubtypeProbeResponse = 5;

using sta_conn::active_bss;
using sta_conn::lock;
using sta_conn::unlock;

// The active BSS's BSSID; false without one.
bool active_bssid(MP_PORT* port, UCHAR* bssid)
{
    // The six bytes are copied while the lock is held, so callers work on their own copy and never
    // keep a pointer to the scan entry after the lock is released.
    lock(port);
    ieee80211_scan_entry* bss = active_bss(port);
    if (bss)
        std::memcpy(bssid, ieee80211_scan_entry_bssid(bss), 6);
    unlock(port);
    return bss != nullptr;
}

// The BSS node of the active BSS (referenced); null without a vap, a BSS or a node.
ieee80211_node* bss_node(MP_PORT* port, UCHAR* bssid)
{
    // A non-null result proves that port->Vap is set and bssid is filled, and callers rely on
    // both. The caller owns the node reference and must drop it on every path, including its error
    // returns.
    if (!port->Vap || !active_bssid(port, bssid))
        return nullptr;
    return ieee80211_node_for_rx(port->Vap, bssid);
}

// Bytes a frame body may take from body on.
ULONG body_room(const wbuf* buf, const UCHAR* body)
{
    // Two limits apply and the smaller wins: what is left of the buffer after body, and what is
    // left of the largest management frame counted from the frame's start. With a 512-byte buffer
    // and body 88 bytes into it, the first limit is 424. A body at or past the buffer's end gives
    // 0.
    const ULONG used = (ULONG)(body - buf->buf_start);
    const ULONG room = buf->buf_size > used ? buf->buf_size - used : 0;
    const ULONG frame_room = IEEE80211_MGMT_FRAME_MAX - (ULONG)(body - buf->data);
    return room < frame_room ? room : frame_room;
}

}  // namespace

// Sends a neighbor report request to the current AP. The payload is a little-endian 16-bit count n
// followed by n bytes, which go into the frame unchanged after category, action and token.
// *bytes_read becomes 2 + n only when the send succeeds and stays 0 otherwise.
NDIS_STATUS Sta11NRSendReqAction(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_read)
{
    *bytes_read = 0;
    UCHAR bssid[6];
    ieee80211_node* ni = bss_node(port, bssid);
    if (!ni)
        return NDIS_STATUS_INVALID_PARAMETER;
    // Tested after the node lookup because the debug line needs a vap, which a found node
    // guarantees. Two bytes are the least that can hold the count.
    if (!payload || length < 2) {
        IEEE80211_DPRINTF(port->Vap, kDebugCategory, "%s: could not send beacon report response, no data to send\n",
                          "Sta11NRSendReqAction");
        ieee80211_node_unref(ni);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const auto* request = (const UCHAR*)payload;
    const ULONG n = kdl_le16(request);
    // The request's own length must lie inside what was handed over.
    if (n > length - 2) {
        ieee80211_node_unref(ni);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    uint8_t* body = nullptr;
    wbuf* buf = ieee80211_alloc_mgmt_frame(ni, kFcAction, &body, 0);
    if (!buf) {
        ieee80211_node_unref(ni);
        return NDIS_STATUS_RESOURCES;
    }
    // n comes from a 16-bit field and can exceed what one management frame holds, so it is
    // measured against the allocated buffer before anything is written. The 3 covers category,
    // action and token.
    if (3 + n > body_room(buf, body)) {
        ieee80211_wbuf_free_chain(buf);
        ieee80211_node_unref(ni);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    body[0] = kCatRadioMeasurement;
    body[1] = kActNeighborRequest;
    body[2] = kDialogToken;
    if (n)
        std::memcpy(body + 3, request + 2, n);
    // The length is counted from the start of the frame, not from body, so the 802.11 header is
    // included.
    buf->pktlen = (uint16_t)(body + 3 + n - buf->data);
    const NDIS_STATUS status = (NDIS_STATUS)ieee80211_send_mgmt(port->Vap, ni, buf, 0);
    // Only the node reference is released after the send. The buffer is not touched again whatever
    // the status, while the refusals above free it themselves because it was never handed on.
    ieee80211_node_unref(ni);
    if (status == NDIS_STATUS_SUCCESS)
        *bytes_read = 2 + n;
    return status;
}

// Asks the current AP for a beacon measurement. The payload is ignored: every field is fixed here
// except the BSSID, which is the active BSS's, so *bytes_read stays 0 even on success.
NDIS_STATUS Sta11RrmSendReqAction(MP_PORT* port, PVOID, ULONG, PULONG bytes_read)
{
    *bytes_read = 0;
    UCHAR bssid[6];
    ieee80211_node* ni = bss_node(port, bssid);
    if (!ni) {
        // bss_node also fails when there is no vap, and the debug line cannot be written without
        // one.
        if (port->Vap)
            IEEE80211_DPRINTF(port->Vap, kDebugCategory, "%s: could not send beacon report response, no node found\n",
                              "Sta11RrmSendReqAction");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    uint8_t* body = nullptr;
    wbuf* buf = ieee80211_alloc_mgmt_frame(ni, kFcAction, &body, 0);
    if (!buf) {
        ieee80211_node_unref(ni);
        return NDIS_STATUS_RESOURCES;
    }
    UCHAR* p = body;
    *p++ = kCatRadioMeasurement;
    *p++ = kActMeasurementRequest;
    *p++ = kDialogToken;
    kdl_put_le16(p, 1);   // repetitions
    p += 2;
    // Remembered so that the length byte can be filled in after the optional parts are appended.
    UCHAR* element = p;
    *p++ = kElemMeasurementRequest;
    *p++ = 0;      // length, once the element is whole
    *p++ = 1;      // measurement token
    *p++ = kRequestModeEnableReport;
    *p++ = kMeasurementTypeBeacon;
    *p++ = 0;      // operating class
    *p++ = 1;      // channel
    kdl_put_le16(p, kRandomizationTu);
    p += 2;
    kdl_put_le16(p, kDurationTu);
    p += 2;
    *p++ = 0;      // measurement mode
    std::memcpy(p, bssid, 6);
    p += 6;
    p = ieee80211_rrm_add_request_ie(p);
    // The length excludes the id and length bytes themselves. The fixed fields from measurement
    // token to BSSID take 16 bytes, so the value is 16 plus whatever ieee80211_rrm_add_request_ie
    // appended.
    element[1] = (UCHAR)(p - element - 2);
    buf->pktlen = (uint16_t)(p - buf->data);
    // Read before the send, since the buffer is not used once it has been passed on.
    const ULONG frame_length = buf->pktlen;
    for (ULONG i = 0; i < frame_length; i++)
        DbgPrintEx(0, 0, "0x%02x", buf->data[i]);
    DbgPrintEx(0, 0, "\n--func:Sta11RrmSendReqAction---pktlen: %d\n", (int)frame_length);
    const NDIS_STATUS status = (NDIS_STATUS)ieee80211_send_mgmt(port->Vap, ni, buf, 0);
    ieee80211_node_unref(ni);
    return status;
}

// Checks a finished beacon report and passes its element to the protocol layer for sending. A
// short buffer yields NDIS_STATUS_INVALID_LENGTH with the required size in *bytes_needed, first
// the minimum and then the exact size, so a caller may have to enlarge its buffer twice.
NDIS_STATUS Sta11RrmBeaconReport(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_read,
                                 PULONG bytes_needed)
{
    *bytes_read = 0;
    *bytes_needed = 0;
    if (length < kBeaconReportShortest) {
        *bytes_needed = kBeaconReportShortest;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!payload)
        return NDIS_STATUS_INVALID_DATA;
    const auto* b = (const UCHAR*)payload;
    // Accepts one repetition only, and only a measurement report element whose type byte, the
    // fifth byte of the element, says beacon.
    if (kdl_le16(b + 1) != 1 || b[kReportElementAt] != kElemMeasurementReport || b[9] != kMeasurementTypeBeacon)
        return NDIS_STATUS_INVALID_PARAMETER;
    // An element length of 20 needs 27 bytes: the element starts at offset 5 and its 2 + 20 bytes
    // end exactly there.
    const ULONG needed = (ULONG)b[6] + kReportHead;
    if (length < needed) {
        *bytes_needed = needed;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR bssid[6];
    if (!port->Vap)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!active_bssid(port, bssid))
        return NDIS_STATUS_FAILURE;
    // The element as given (id, length, body): its length byte bounds the copy.
    const NDIS_STATUS status = (NDIS_STATUS)ieee80211_send_beaconreport_response(
        port->Vap, bssid, b[0], (uint32_t)b[6] + 2, b + kReportElementAt);
    if (status == NDIS_STATUS_SUCCESS)
        *bytes_read = needed;
    return status;
}

namespace {

// Wraps one received frame in a two-item record and hands it up. The first item is the frame, the
// second a receive context describing how it was received. Without memory the frame is dropped
// silently.
void StaIndicateRrmFrame(MP_PORT* port, const UCHAR* frame, ULONG frame_length, const ieee80211_rx_status* rs)
{
    // Longer frames are cut, not refused, and the cut length is the one written into the record.
    if (frame_length > STA_RRM_FRAME_MAX)
        frame_length = STA_RRM_FRAME_MAX;
    // The overhead must cover the 12 bytes before the frame, the 8-byte head of the second item
    // and the whole receive context.
    const ULONG length = frame_length + STA_RRM_FRAME_OVERHEAD;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, kTagKelM, NormalPoolPriority,
                                               kSource, __LINE__, 0);
    if (!b)
        return;
    std::memset(b, 0, length);
    kdl_put_le32(b, 2);
    kdl_put_le32(b + 4, 2);
    kdl_put_le32(b + 8, frame_length);
    std::memcpy(b + 12, frame, frame_length);
    UCHAR* item = b + 12 + frame_length;
    kdl_put_le32(item, 5);
    kdl_put_le32(item + 4, sizeof(DOT11_EXTSTA_RECV_CONTEXT));
    // Built in a local and copied because the second item follows a frame of arbitrary length and
    // may not be aligned for the structure.
    DOT11_EXTSTA_RECV_CONTEXT c;
    std::memset(&c, 0, sizeof c);
    c.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(DOT11_EXTSTA_RECV_CONTEXT)};
    c.uReceiveFlags = kRecvFlagTimestamp;
    if (rs) {
        // The mode indexes an adapter table, so a negative or too large value falls back to PHY 0.
        const LONG mode = (LONG)rs->rs_phymode;
        c.uPhyId = mode >= 0 && (ULONG)mode < MP_MAX_PHYS ? port->Adapter->PhyOfPhyMode[mode] : 0;
        c.uChCenterFrequency = rs->rs_freq;
        c.ullTimestamp = rs->rs_tstamp;
        c.lRSSI = rs->rs_rssi - kNoiseFloorDbm;
        // Expressed in units of 500 kbit/s: 54000 kbit/s becomes 108.
        c.ucDataRate = (UCHAR)(rs->rs_ratekbps / 500);
    }
    std::memcpy(item + 8, &c, sizeof c);
    StaIndicateRrmVendor(port, STA_RRM_IND_FRAME, nullptr, b, length);
    kdl_os_mem_free_tracked(b);
}

}  // namespace

// Looks at received frames while a measurement wants them. It returns 0 on every path, whether or
// not the frame was indicated, and neither changes nor frees the frame.
int32_t StaRrmRxFrameHook(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    ieee80211_vap* vap = port->Vap;
    if (!frame || !vap || !vap->iv_rrm)
        return 0;
    const ULONG n = wbuf_get_pktlen(frame);
    const UCHAR* f = wbuf_get_data_ptr(frame);
    // Bits 2 and 3 of the first frame control byte are the 802.11 type. Nonzero means control or
    // data, so only management frames go on.
    if (n < 1 || !f || (f[0] & 0x0C))
        return 0;
    const UCHAR subtype = (UCHAR)(f[0] >> 4);
    // The two flags are independent. A first byte of 0x80 gives subtype 8 and needs flag 0, and
    // 0x50 gives subtype 5 and needs flag 1.
    const bool wanted = (subtype == kSubtypeBeacon && vap->iv_rrm->rrm_bcnreq_flags[0]) ||
                        (subtype == kSubtypeProbeResponse && vap->iv_rrm->rrm_bcnreq_flags[1]);
    if (wanted)
        StaIndicateRrmFrame(port, f, n, (const ieee80211_rx_status*)rx_status);
    return 0;
}
