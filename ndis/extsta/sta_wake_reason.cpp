// Why the system woke: on the station's return to D0 the device's wake
// status and the frame the chip captured are indicated to NDIS.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/extsta/sta_wol.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_status.h"

namespace {

constexpr ULONG kSignature = 0x12345678;
// The device's wake information block: signature, information word, frame.
constexpr ULONG kBlockBytes = 768;
constexpr ULONG kFrameAt = 8;
constexpr ULONG kMaxFrame = kBlockBytes - kFrameAt;
constexpr ULONG kSavedMax = 128;
constexpr ULONG kReasonSize = 20;
constexpr ULONG kPacketAt = 24;            // the wake packet record after the reason
constexpr ULONG kPacketSize = 156;
constexpr ULONG kSavedAt = 160;            // saved bytes, from the wake packet record
constexpr NDIS_STATUS kPmWakeReason = (NDIS_STATUS)0x40030055;
constexpr ULONG kNdis629 = 0x6001D;
constexpr ULONG kQosHeaderInBlock = 28;    // 26 and 2 of padding
constexpr ULONG kSecurityHeader = 8;
constexpr ULONG kSecurityOverhead = 16;    // security header and MIC

// The wake status bits, first match wins.
struct ReasonRow {
    ULONG bit;
    ULONG reason;
};
constexpr ReasonRow kReasons[] = {{0x1000, 0xF001}, {0x8, 0x2},  {0x20, 0x1001}, {0x40, 0x1002},
                                  {0x80, 0x1003},   {0x1, 0x1},  {0x2, 0x1},     {0x10, 0x1000}};


}  // namespace

NDIS_STATUS Sta11IndicateWakeReason(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    PVOID block = nullptr;
    HwWowGetOffloadBlock(a, &block);
    if (!block)
        return NDIS_STATUS_SUCCESS;
    const UCHAR* b = (const UCHAR*)block;
    ULONG signature, info;
    std::memcpy(&signature, b, 4);
    std::memcpy(&info, b + 4, 4);
    if (signature != kSignature)
        return NDIS_STATUS_SUCCESS;
    const ULONG status = HwWowGetInfoField(a->Hw);
    ULONG reason = 0;
    for (const ReasonRow& r : kReasons) {
        if (status & r.bit) {
            reason = r.reason;
            break;
        }
    }
    if (!reason)
        return NDIS_STATUS_SUCCESS;

    // The chip writes the length; it cannot be more than its block holds.
    ULONG length = info >> 16;
    if (length > kMaxFrame)
        length = kMaxFrame;
    UCHAR frame_bytes[kMaxFrame];
    std::memcpy(frame_bytes, b + kFrameAt, length);
    UCHAR* frame = frame_bytes;
    const bool is_protected = length >= 2 && (frame[1] & 0x40);
    // A QoS data frame with its LLC/SNAP header in place becomes plain data.
    const ULONG llc = kQosHeaderInBlock + (is_protected ? kSecurityHeader : 0);
    if (length >= llc + 3 && (frame[0] & 0x8C) == 0x88 && frame[llc] == 0xAA && frame[llc + 1] == 0xAA &&
        frame[llc + 2] == 0x03) {
        frame[0] &= 0x7F;
        std::memmove(frame + 4, frame, 24);
        frame += 4;
        length -= 4;
    }

    UCHAR ind[kPacketAt + kSavedAt + kSavedMax];
    NdisZeroMemory(ind, sizeof ind);
    NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)kReasonSize};
    std::memcpy(ind, &h, sizeof h);
    kdl_put_le32(ind + 8, reason);
    UCHAR* packet = ind + kPacketAt;
    h.Size = (USHORT)kPacketSize;
    std::memcpy(packet, &h, sizeof h);
    kdl_put_le32(packet + 8, info & 0xFF);                 // PatternId
    ULONG saved;
    const ULONG header = (frame[0] & 0x8C) == 0x88 ? 26 : 24;
    if (is_protected && length >= header + kSecurityOverhead) {
        length -= kSecurityOverhead;
        saved = length < kSavedMax ? length : kSavedMax;
        std::memcpy(packet + kSavedAt, frame, header);
        std::memcpy(packet + kSavedAt + header, frame + header + kSecurityHeader, saved - header);
    } else {
        // Unprotected, or captured too short to hold its security fields: as captured.
        saved = length < kSavedMax ? length : kSavedMax;
        std::memcpy(packet + kSavedAt, frame, saved);
    }
    kdl_put_le32(packet + 144, length);                    // OriginalPacketSize
    kdl_put_le32(packet + 148, saved);                     // SavedPacketSize
    kdl_put_le32(packet + 152, kSavedAt);                  // SavedPacketOffset
    kdl_put_le32(ind + 12, kPacketAt);                     // InfoBufferOffset
    kdl_put_le32(ind + 16, kSavedAt + saved);              // InfoBufferSize
    MpIndicateStatus(port, kPmWakeReason, nullptr, ind, kPacketAt + kSavedAt + saved);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11ReportWake(MP_PORT* port)
{
    if (NdisGetVersion() > kNdis629)
        Sta11IndicateWakeReason(port);
    return NDIS_STATUS_SUCCESS;
}

void Sta11SignalWowEvent(MP_PORT* port)
{
    // Slot 1 of the notification events; only a created event is signalled.
    if (port->NotificationEvents[1].Handle && port->NotificationEvents[1].Event)
        KeSetEvent((PKEVENT)port->NotificationEvents[1].Event, 0, FALSE);
}
