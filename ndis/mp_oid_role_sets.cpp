// The set OIDs of the roles: the Wi-Fi Direct device, client and group
// owner (capabilities, discovery, listen state, group formation and
// elements), the group owner's start channel, the BT-AMP port the PAL drives,
// and the vap's application elements and vendor-element watch. Each checks
// the buffer and the NDIS header, then hands the record to the role.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/btamp/amp_port.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/kel_hw.h"
#include "ndis/kel_hw_amp.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/mp_scan.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kListenChannelRecord = 6;
constexpr ULONG kListenStateSize = 4;
constexpr ULONG kDiscoverRecord = 36;
constexpr ULONG kAdditionalIeRecord = 28;
constexpr ULONG kGroupStartRecord = 10;
// A list of secondary types is this 12-byte head followed by 8 bytes per type.
constexpr ULONG kSecondaryTypesHead = 12;
constexpr ULONG kDeviceTypeSize = 8;
constexpr ULONG kHintFreshMs = 60000;
constexpr ULONG kFallbackGoChannel = 11;
constexpr ULONG kScanCancelByListen = 0x01000000;
constexpr ULONG kAmpStartRecord = 40;
constexpr ULONG kAmpPeerRecord = 7;
constexpr ULONG kAmpAddressSize = 6;
constexpr ULONG kAppIeHead = 8;
constexpr ULONG kOuiSize = 3;

bool radio_off(MP_ADAPTER* a) { return (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF) != 0; }

ULONG u32_at(PVOID buffer, ULONG offset) { return Dot11U32(buffer, offset); }

// How old the Wi-Fi Direct device's channel hint is, in milliseconds.
ULONGLONG hint_age(MP_ADAPTER* a) { return (ULONGLONG)os_get_timestamp_ms() - a->GoChannelHintTimeMs; }

// A scan the station port has pending gives way to Wi-Fi Direct discovery.
void cancel_station_scan(MP_ADAPTER* a)
{
    // Only slot 0 is looked at for the station. The tests run in order, so StaIsScanPending is
    // called only for a station port that has a vap.
    MP_PORT* station = a->PortList[0];
    if (!station || station->PortType != MP_PORT_TYPE_STA || !station->Vap || !StaIsScanPending(station))
        return;
    STA_SCAN_STATE* scan = StaScanState(station);
    // The cancel carries the station port's own requestor id, taken from its scan state, to name
    // whose scan is meant.
    if (scan)
        wlan_scan_cancel(station->Vap, scan->ExtStaRequestor, kScanCancelByListen, 0);
}

}  // namespace

// The group owner's start channel: the device's fresh hint, else the port
// manager's choice or the radio's preferred channel.
void MpChooseGroupOwnerChannel(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    // MpSetWfdGroupStartParameters sets this mark once it has dealt with the channel itself. A
    // marked port skips both choices below, keeps channel at 0 and returns early, so the requested
    // channel is not overwritten.
    const bool marked = ApOf(port)->GroupStartParamsGiven != 0;
    ULONG channel = 0;
    // The lifetime is multiplied by 1000 to match an age in milliseconds, and widened first so
    // that the product cannot wrap. A lifetime of 30 accepts a hint up to 30000 ms old. Hint
    // channel and class must both be nonzero.
    if (!marked && ic && hint_age(a) <= (ULONGLONG)ic->ic_p2p_go_hint_lifetime * 1000 && a->GoChannelHint &&
        a->GoChannelHintClass) {
        channel = a->GoChannelHint;
    } else if (!marked) {
        ULONG chosen = 0, kind = 0;
        PortChooseOperatingChannel(port, &chosen, &kind);
        // Kind 0 takes the radio's preferred channel. Kind 1 does so only when ic_p2p_go_pref_wins
        // is set, and otherwise keeps the port manager's choice, as every other kind does. Without
        // a radio, kind 0 ends with channel 0 and kind 1 with the port manager's choice.
        const bool preferred = kind == 0 || (kind == 1 && ic && ic->ic_p2p_go_pref_wins);
        channel = preferred && kind != 2 ? (ic ? ic->ic_p2p_go_pref_chan : 0) : chosen;
    }
    // Zero means that nothing was chosen, and the port's current channel setting is then left
    // alone.
    if (!channel)
        return;
    // If the radio counts no match for the channel, 11 replaces it. The fallback itself is not
    // looked up.
    if (ic && !wlan_count_channels(ic, channel, 1))
        channel = kFallbackGoChannel;
    // The flag is true for channels 1 to 13 and false from 14 up, so channel 6 passes true and
    // channel 36 false.
    ApSetValuePair(port, channel, channel < 14);
}

namespace {

// The group-formation requests: a record of a fixed size whose elements lie
// at (uIEsOffset, uIEsLength) inside the buffer.
NDIS_STATUS group_formation(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, ULONG size,
                            ULONG ies_at, NDIS_STATUS (*send)(MP_PORT*, PVOID))
{
    *read = 0;
    *needed = 0;
    // The fixed part has to be present before the offset and length words inside it are read.
    if (length < size) {
        *needed = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!Dot11HeaderAtLeast(buffer, length, size))
        return NDIS_STATUS_INVALID_DATA;
    ULONG end = 0;
    // Offset and length both come from the caller, so a sum that wraps is refused; otherwise a
    // small end could pass the length test below. An offset of 36 with 100 bytes of elements gives
    // 136, and a 120-byte buffer is told that it needs 136.
    if (MpSafeAddU32(u32_at(buffer, ies_at), u32_at(buffer, ies_at + 4), &end) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    if (length < end) {
        *needed = end;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = end;
    // The count read is already set to the end of the elements here, so it stands even when the
    // send fails. In wfd_record it is set only on success.
    return send(port, buffer);
}

// The Wi-Fi Direct records that carry only a header rule.
NDIS_STATUS wfd_record(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, ULONG least,
                       NDIS_STATUS (*apply)(MP_PORT*, PVOID, ULONG))
{
    *read = 0;
    // The callers differ only in the least size and the function to apply. The record reaches that
    // function only after its header has passed.
    if (!Dot11HeaderAtLeast(buffer, length, least))
        return NDIS_STATUS_INVALID_DATA;
    const NDIS_STATUS answer = apply(port, buffer, length);
    if (answer == NDIS_STATUS_SUCCESS)
        *read = length;
    return answer;
}

}  // namespace

/* ---- a group owner's start channel --------------------------------------------------------------------- */

NDIS_STATUS MpSetWfdGroupStartParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    *read = 0;
    if (!Dot11HeaderAtLeast(buffer, length, kGroupStartRecord) || length < kGroupStartRecord)
        return NDIS_STATUS_INVALID_DATA;
    const UCHAR* b = (const UCHAR*)buffer;
    // The request's operating class is at byte 7 and its channel at byte 8, inside the 10 bytes
    // checked above.
    const ULONG asked_class = b[7];
    ULONG channel = b[8];
    MP_ADAPTER* a = port->Adapter;
    if (a->GoChannelHintEnable) {
        const bool hinted = a->GoChannelHint && a->GoChannelHintClass;
        const bool differs = a->GoChannelHint != channel || a->GoChannelHintClass != asked_class;
        // A fresh hint that differs in channel or class wins over the request. If channel 1 is
        // asked for and a hint for channel 6 is 20 seconds old, 6 is used; at 90 seconds old the
        // request stands. The class only helps to decide, and just the hint's channel is passed
        // on.
        if (hinted && differs && hint_age(a) <= kHintFreshMs)
            channel = a->GoChannelHint;
        // The mark is set whenever hints are enabled, even if the request's own channel was kept.
        // It tells MpChooseGroupOwnerChannel not to choose again.
        ApOf(port)->GroupStartParamsGiven = 1;
    }
    const NDIS_STATUS answer = ApSetValuePair(port, channel, channel < 14);
    if (answer == NDIS_STATUS_SUCCESS)
        *read = length;
    return answer;
}

/* ---- Wi-Fi Direct ------------------------------------------------------------------------------------------ */

NDIS_STATUS MpSetWfdDeviceCapability(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    return wfd_record(port, buffer, length, read, 16, WfdSetDeviceCapability);
}

NDIS_STATUS MpSetWfdGroupOwnerCapability(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    return wfd_record(port, buffer, length, read, 16, WfdSetGroupOwnerCapability);
}

NDIS_STATUS MpSetWfdDeviceInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    return wfd_record(port, buffer, length, read, 56, WfdSetDeviceInfo);
}

NDIS_STATUS MpSetWfdSecondaryDeviceTypes(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // The count of types at 4; the list's size may not wrap.
    const ULONG types = length >= 8 ? u32_at(buffer, 4) : 0;
    ULONG size = 0;
    // The count is limited first so that the multiplication cannot wrap, and the checked addition
    // covers the head. A count of 536870911 passes the first test with a product of 4294967288,
    // but adding 12 wraps and is refused. Three types give 36.
    if (types > 0xFFFFFFFFu / kDeviceTypeSize ||
        MpSafeAddU32(kSecondaryTypesHead, types * kDeviceTypeSize, &size) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    // A buffer too short to hold the count is treated as having 0 types, so it is told to bring at
    // least the 12-byte head.
    if (length < size) {
        *needed = size;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return wfd_record(port, buffer, length, read, kSecondaryTypesHead, WfdSetSecondaryDeviceTypes);
}

NDIS_STATUS MpSetWfdGroupJoinParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    *read = 0;
    // Only a client port accepts join parameters. Any other port type gets the same answer as a
    // bad header.
    if (!Dot11HeaderAtLeast(buffer, length, 20) || port->PortType != MP_PORT_TYPE_WFD_CLIENT)
        return NDIS_STATUS_INVALID_DATA;
    const NDIS_STATUS answer = WfdSetGroupJoinParameters(port, buffer);
    if (answer == NDIS_STATUS_SUCCESS)
        *read = length;
    return answer;
}

NDIS_STATUS MpSetWfdDesiredGroupId(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    constexpr ULONG kSsidAt = 8;
    // The SSID record at offset 8 is a length word and 32 bytes of name, which makes 44 bytes in
    // all.
    constexpr ULONG kGroupIdSize = kSsidAt + 4 + 32;
    *read = 0;
    *needed = 0;
    if (length < kGroupIdSize) {
        *needed = kGroupIdSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Only a group owner's SSID is checked here: its length must be 1 to 32 and its first byte
    // nonzero. For other port types the id goes to WfdSetDesiredGroupId unchecked.
    if (port->PortType == MP_PORT_TYPE_WFD_GO) {
        const ULONG ssid_length = u32_at(buffer, kSsidAt);
        if (ssid_length == 0 || ssid_length > 32)
            return NDIS_STATUS_INVALID_DATA;
        if (((const UCHAR*)buffer)[kSsidAt + 4] == 0)
            return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS answer = WfdSetDesiredGroupId(port, buffer);
    if (answer == NDIS_STATUS_SUCCESS)
        *read = length;
    return answer;
}

NDIS_STATUS MpSetWfdListenChannel(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = kListenChannelRecord;
    // Here a short buffer is reported as fully read, and needed holds 6 on every path, success
    // included.
    if (length < kListenChannelRecord) {
        *read = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS answer = WfdSetListenParam(port, buffer);
    if (answer == NDIS_STATUS_SUCCESS)
        *read = kListenChannelRecord;
    return answer;
}

NDIS_STATUS MpWfdFlushDeviceList(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG)
{
    *read = 0;
    // The request carries no data, so the buffer is ignored and the count read stays 0.
    return P2pDevFlushBssList(port);
}

NDIS_STATUS MpSetWfdStopDiscovery(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG)
{
    *read = 0;
    // Only the device port discovers: any other refuses the request as not its own.
    if (port->PortType != MP_PORT_TYPE_WFD_DEVICE)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    return WfdStopDiscovery(port, nullptr, 0, read);
}

NDIS_STATUS MpSetWfdListenState(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *needed = kListenStateSize;
    if (length < kListenStateSize) {
        *read = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = kListenStateSize;
    const ULONG value = u32_at(buffer, 0);
    // Just 0, 16 and 24 are accepted. The count read is already 4 by now, so a refused value still
    // reports its word as consumed.
    if (value != 0 && value != 16 && value != 24)
        return NDIS_STATUS_INVALID_PARAMETER;
    // State 0 leaves a pending station scan alone. For the other two the scan is cancelled before
    // the new state reaches the port.
    if (value)
        cancel_station_scan(port->Adapter);
    return WfdSetListenState(port, value);
}

NDIS_STATUS MpSetWfdDiscoverRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // The radio is tested before the scan is cancelled, so a request refused for this reason does
    // not cost the station its scan. A buffer that is too short leaves the scan alone as well.
    if (radio_off(port->Adapter))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    *needed = kDiscoverRecord;
    if (length < kDiscoverRecord) {
        *read = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = kDiscoverRecord;
    cancel_station_scan(port->Adapter);
    // The callee gets needed as well and may replace the 36 set above.
    const NDIS_STATUS answer = WfdDiscoverRequest(port, buffer, length, needed);
    // Discovery ends later, in a discovery-complete indication.
    return answer == NDIS_STATUS_SUCCESS ? NDIS_STATUS_INDICATION_REQUIRED : answer;
}

NDIS_STATUS MpSetWfdAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!Dot11HeaderAtLeast(buffer, length, kAdditionalIeRecord) || length < kAdditionalIeRecord)
        return NDIS_STATUS_INVALID_DATA;
    ULONG most = 0;
    // Three pairs of offset and length start at 4, 12 and 20 and end exactly at the 28-byte record
    // size. Each sum is checked for wrapping, and the largest end decides how much buffer is
    // required, so the areas may come in any order. Ends of 40, 0 and 90 require 90 bytes.
    for (ULONG area = 0; area < 3; area++) {
        ULONG end = 0;
        if (MpSafeAddU32(u32_at(buffer, 4 + 8 * area), u32_at(buffer, 8 + 8 * area), &end) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_INVALID_DATA;
        if (end > most)
            most = end;
    }
    if (length < most) {
        *needed = most;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS answer = WfdSetAdditionalIe(port, buffer);
    // The count read is the furthest end of the three areas, so bytes behind it are not reported
    // as consumed.
    if (answer == NDIS_STATUS_SUCCESS)
        *read = most;
    return answer;
}

NDIS_STATUS MpSetWfdSendGoNegotiationRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // The offset word is at 28 and the length word at 32, the last 8 bytes of the 36-byte record.
    // The two requests below follow the same layout with 80 of 88 and 68 of 76, so the second
    // number must stay 8 below the first.
    return group_formation(port, buffer, length, read, needed, 36, 28, WfdSendGoNegotiationRequest);
}

NDIS_STATUS MpSetWfdSendInvitationRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return group_formation(port, buffer, length, read, needed, 88, 80, WfdSendInvitationRequest);
}

NDIS_STATUS MpSetWfdSendProvisionDiscoveryRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read,
                                                   PULONG needed)
{
    return group_formation(port, buffer, length, read, needed, 76, 68, WfdSendProvisionDiscoveryRequest);
}

/* ---- BT-AMP ---------------------------------------------------------------------------------------------- */

NDIS_STATUS MpSetAmpStartBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // A full record is required before any state is tested, so a short buffer is reported even
    // with the radio off.
    if (length < kAmpStartRecord) {
        *needed = kAmpStartRecord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kAmpStartRecord;
    MP_ADAPTER* a = port->Adapter;
    if (radio_off(a))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    // A start is accepted only in the INIT state, whereas adding or removing a peer requires OP.
    if (Amp11PortState(port) != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    MP_PORT* station = a->PortList[0];
    // A station port in slot 0 whose ConnState is 2 blocks the start. The type is tested first
    // because StaOf is meant for station ports.
    if (station && station->PortType == MP_PORT_TYPE_STA && StaOf(station)->Conn.ConnState == 2)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    const UCHAR* b = (const UCHAR*)buffer;
    DOT11_SSID ssid;
    // The SSID is copied into a local structure, so the caller's buffer need not be aligned for
    // it. It fills bytes 0 to 35; a pointer to byte 36 and the value of byte 39 complete the
    // 40-byte record.
    NdisMoveMemory(&ssid, b, sizeof ssid);
    return Amp11StartPort(port, &ssid, b + sizeof ssid, b[39]);
}

NDIS_STATUS MpSetAmpActivate(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    return Amp11ActivatePort(port);
}

NDIS_STATUS MpSetAmpAddPeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < kAmpPeerRecord) {
        *needed = kAmpPeerRecord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kAmpPeerRecord;
    if (Amp11PortState(port) != MP_PORT_STATE_OP)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // Flags is read once, so all three tests see the same moment. Their order decides which error
    // is reported: a halting adapter with its radio off answers MEDIA_IN_USE.
    const LONG flags = InterlockedCompareExchange(&port->Adapter->Flags, 0, 0);
    if (flags & MP_ADAPTER_HALTING)
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    if (flags & MP_ADAPTER_HARDWARE_FAILURE)
        return NDIS_STATUS_HARD_ERRORS;
    if (flags & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    const UCHAR* b = (const UCHAR*)buffer;
    // The first 6 bytes are the peer's address, and byte 6 goes along as a separate argument,
    // hence the 7-byte record.
    return Amp11AddPeer(port, b, b[6]);
}

NDIS_STATUS MpSetAmpRemovePeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < kAmpAddressSize) {
        *needed = kAmpAddressSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kAmpAddressSize;
    if (Amp11PortState(port) != MP_PORT_STATE_OP)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    return Amp11RemovePeer(port, (const UCHAR*)buffer);
}

NDIS_STATUS MpSetAmpShortRange(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < kAmpPeerRecord) {
        *needed = kAmpPeerRecord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kAmpPeerRecord;
    // Short range turns transmit power control on; the power value is then
    // 0, else the device's own.
    USHORT power = 0;
    // A nonzero byte 6 leaves power at 0. Otherwise HwSetCap15Sub2 gets the address of power, and
    // the value found there afterwards goes to the AMP port together with the whole record.
    if (((const UCHAR*)buffer)[6])
        HwEnableTpc(port->Adapter->Hw);
    else
        HwSetCap15Sub2(port->Adapter->Hw, &power);
    return Amp11SetShortRangeMode(port, power, buffer);
}

/* ---- the vap's application elements and vendor-element watch ------------------------------------------------ */

NDIS_STATUS MpSetAppIePrivate(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!port->Vap)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // The 8-byte head names the frame kind (byte 6) and the element bytes
    // that follow it (byte 7): both must lie in the buffer.
    const UCHAR* b = (const UCHAR*)buffer;
    // Byte 7 is read only when the whole head is present; a shorter buffer is simply told to bring
    // 8 bytes. With 20 in byte 7 the size is 28, and since the field is one byte the size never
    // exceeds 263.
    const ULONG size = length >= kAppIeHead ? kAppIeHead + b[7] : kAppIeHead;
    if (length < size) {
        *needed = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The handle is created on first use and kept on the port, so later requests update the same
    // set of elements. It stays there even if the set call below fails.
    if (!port->AppIeHandle) {
        port->AppIeHandle = wlan_mlme_app_ie_create(port->Vap);
        if (!port->AppIeHandle)
            return NDIS_STATUS_INVALID_DEVICE_STATE;
    }
    if (wlan_mlme_app_ie_set((wlan_mlme_app_ie_t)port->AppIeHandle, b[6], b + kAppIeHead, b[7]) != 0)
        return NDIS_STATUS_INVALID_DATA;
    *read = size;
    return NDIS_STATUS_SUCCESS;
}

// A null vap gives a null record, which lets MpQueryVendorIeCapture pass each port's vap without
// testing it.
ieee80211_vendor_ie_capture* MpGetVendorIeRecord(ieee80211_vap* vap)
{
    return vap ? vap->iv_vendor_ie_capture : nullptr;
}

// Returns the vap's single record, creating it on first use. The vap holds it until
// PortFreeVapPrivateRecord, so callers must not free it. Null means that there was no vap or no
// memory.
ieee80211_vendor_ie_capture* MpAllocVendorIeRecord(ieee80211_vap* vap)
{
    if (!vap)
        return nullptr;
    if (!vap->iv_vendor_ie_capture) {
        auto* r = (ieee80211_vendor_ie_capture*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic),
                                                          sizeof(ieee80211_vendor_ie_capture), nullptr);
        if (!r)
            return nullptr;
        // The record is cleared before the vap points to it, so it starts unarmed and with no
        // captured bytes.
        NdisZeroMemory(r, sizeof *r);
        vap->iv_vendor_ie_capture = r;
    }
    return vap->iv_vendor_ie_capture;
}

// The memory context is reached through the vap, so this must run while port->Vap and its radio
// still exist. Clearing the pointer makes a second call do nothing and lets a later watch request
// create a new record.
void PortFreeVapPrivateRecord(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    if (vap && vap->iv_vendor_ie_capture) {
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), vap->iv_vendor_ie_capture);
        vap->iv_vendor_ie_capture = nullptr;
    }
}

NDIS_STATUS MpSetVendorIeWatch(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!port->Vap)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // The record is created before the length is checked. Even a request that is too short
    // therefore leaves one behind, and a capture query then returns 0 bytes with success where it
    // would have failed before.
    ieee80211_vendor_ie_capture* r = MpAllocVendorIeRecord(port->Vap);
    if (!r)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < kOuiSize) {
        // A short request discards what was captured but leaves the watched OUI and the armed flag
        // as they were.
        r->length = 0;
        *needed = kOuiSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kOuiSize;
    // The new OUI is stored and the old capture dropped before armed is set, so on a first watch
    // the flag goes up only once the record is filled in. A repeated request replaces the OUI,
    // since each record holds just one.
    NdisMoveMemory(r->oui, buffer, kOuiSize);
    r->length = 0;
    r->armed = 1;
    return NDIS_STATUS_SUCCESS;
}
