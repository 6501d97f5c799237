// The companion's device and frame commands to the P2P-type ports: its own
// data frames, action frames with and without a cookie (their completions
// come back as private events), the P2P device's remain-on-channel periods
// and their end, and the cancel of a private scan.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/p2p_nic_cmd.h"
#include "ndis/p2p/port_roles.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kWordLength = 4;

// The data frame record: an object header, the frame length at 4, the frame from 12.
constexpr UCHAR kFrameRecordType = 0x80;
constexpr ULONG kFrameRecordHead = 12;
constexpr ULONG kFrameRecordHeaderSize = 16;
constexpr ULONG kFrameHeadroom = 64;
constexpr uint32_t kExemptWithoutPairwiseKey = 2;

// The action commands' heads: {frequency, address 1, 2, 3}, the tagged one
// with the cookie in front; the body follows.
constexpr ULONG kActionHead = 22;
constexpr ULONG kTaggedActionHead = 26;
constexpr ULONG kAddressLength = 6;

// Remain-on-channel: frequency, request id, duration, mode flag.
constexpr ULONG kRemainOnChannelLength = 16;
constexpr int32_t kRemainOnChannelPriority = 2;
constexpr uint32_t kStopListenFlags = 1;

constexpr ULONG kTagTaggedRecord = KEL_POOL_TAG("QwlA");

ieee80211_p2p_device* device_of(MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_P2P_DEVICE ? P2pDevOf(port)->Device : nullptr;
}

// An action frame from the head's frequency and three addresses, its body
// behind the head.
NDIS_STATUS send_action(MP_PORT* sender, const UCHAR* head, const UCHAR* body, ULONG body_length,
                        ieee80211_wbuf_complete_fn done, void* context)
{
    const UCHAR* a1 = head + kWordLength;
    const UCHAR* a2 = a1 + kAddressLength;
    const UCHAR* a3 = a2 + kAddressLength;
    if (!sender->Vap ||
        wlan_vap_send_action_frame(sender->Vap, kdl_le32(head), done, context, a1, a2, a3, body, body_length) != 0)
        return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS P2pSendDataFrame(MP_PORT* port, const UCHAR* record, ULONG length, PULONG read)
{
    if (!record || length < kFrameRecordHead || record[0] != kFrameRecordType || record[1] != 1 ||
        (ULONG)(record[2] | record[3] << 8) != kFrameRecordHeaderSize)
        return NDIS_STATUS_INVALID_DATA;
    // The frame must lie inside the record: 12 + its length, without wrapping.
    const ULONG frame_length = kdl_le32(record + 4);
    ULONG end = 0;
    if (MpSafeAddU32(frame_length, kFrameRecordHead, &end) != NDIS_STATUS_SUCCESS || end > length ||
        frame_length > 0xFFFF - kFrameHeadroom)
        return NDIS_STATUS_INVALID_DATA;
    if (!port->Vap)
        return NDIS_STATUS_NOT_SUPPORTED;
    wbuf* w = MpWbufAlloc(port->Hw->BusInfo, WBUF_TX_NBL, frame_length + kFrameHeadroom);
    if (!w)
        return NDIS_STATUS_RESOURCES;
    UCHAR* data = nullptr;
    if (w->methods->set_pktlen(w, (uint16_t)frame_length) == 0)
        data = ieee80211_wbuf_push(w, (uint16_t)frame_length);
    if (!data) {
        MpWbufFree(w);
        return NDIS_STATUS_RESOURCES;
    }
    std::memcpy(data, record + kFrameRecordHead, frame_length);
    // Sent in the clear until a pairwise key is in place.
    wbuf_set_exemption_type(w, kExemptWithoutPairwiseKey);
    w->flags |= WBUF_FLAG_INTERNAL;
    *read = end;
    return (NDIS_STATUS)wlan_vap_send(port->Vap, w);
}

NDIS_STATUS P2pNicCmdSendFrame(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG)
{
    return P2pSendDataFrame(port, (const UCHAR*)payload, length, read);
}

NDIS_STATUS P2pNicCmdSendAction(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    if (!payload || length <= kActionHead) {
        *needed = kActionHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The carrying port's P2P device port sends when it has one; a
    // station or access-point role on a secondary port sends itself.
    MP_PORT* sender = port->P2pDevicePort;
    if (!sender || sender->PortType != MP_PORT_TYPE_P2P_DEVICE) {
        sender = port;
        if (port->PortType != MP_PORT_TYPE_SECONDARY_STA && port->PortType != MP_PORT_TYPE_SECONDARY_AP)
            return NDIS_STATUS_NOT_SUPPORTED;
    }
    const UCHAR* b = (const UCHAR*)payload;
    const NDIS_STATUS status = send_action(sender, b, b + kActionHead, length - kActionHead, P2pDevTxComplete, sender);
    if (status == NDIS_STATUS_SUCCESS)
        *read = kActionHead;
    return status;
}

NDIS_STATUS P2pNicCmdSendTaggedAction(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    if (!payload || length <= kTaggedActionHead) {
        *needed = kTaggedActionHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* record = (P2P_TAGGED_TX_RECORD*)kdl_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(P2P_TAGGED_TX_RECORD), kTagTaggedRecord, NormalPoolPriority, __FILE__,
        __LINE__, 0);
    if (!record)
        return NDIS_STATUS_RESOURCES;
    if (!P2pSendsTaggedActions(port)) {
        kdl_os_mem_free_tracked(record);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const UCHAR* b = (const UCHAR*)payload;
    record->Port = port;
    record->Cookie = kdl_le32(b);
    const UCHAR* head = b + kWordLength;
    const NDIS_STATUS status = send_action(port, head, b + kTaggedActionHead, length - kTaggedActionHead,
                                           P2pDevTaggedTxComplete, record);
    if (status != NDIS_STATUS_SUCCESS) {
        kdl_os_mem_free_tracked(record);
        return status;
    }
    *read = kTaggedActionHead;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pNicCmdRemainOnChannel(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    if (!payload || length < kRemainOnChannelLength) {
        *needed = kRemainOnChannelLength;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ieee80211_p2p_device* device = device_of(port);
    if (!device)
        return NDIS_STATUS_NOT_SUPPORTED;
    const UCHAR* b = (const UCHAR*)payload;
    const uint32_t frequency = kdl_le32(b);
    const uint32_t request_id = kdl_le32(b + 4);
    const uint32_t duration = kdl_le32(b + 8);
    const uint32_t mode = kdl_le32(b + 12);
    // Its start and end come back as the device's channel events, with the request id.
    if (wlan_p2p_set_channel(device, mode != 0, frequency, request_id, duration, kRemainOnChannelPriority) != 0)
        return NDIS_STATUS_NOT_SUPPORTED;
    *read = kRemainOnChannelLength;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pNicCmdStopListen(MP_PORT* port, PVOID, ULONG, PULONG, PULONG)
{
    ieee80211_p2p_device* device = device_of(port);
    if (!device)
        return NDIS_STATUS_NOT_SUPPORTED;
    return wlan_p2p_cancel_set_channel(device, kStopListenFlags) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS P2pNicCmdCancel(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    if (!payload || length < kWordLength) {
        *needed = kWordLength;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // A scan of another private id is not this command's: nothing is
    // cancelled, and that is no failure.
    ULONG id = kdl_le32((const UCHAR*)payload);
    (void)PortCancelActivity(port, &id, TRUE);
    *read = kWordLength;
    return NDIS_STATUS_SUCCESS;
}
