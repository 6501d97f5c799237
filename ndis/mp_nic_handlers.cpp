// The NIC-specific extension's own command handlers: each checks the
// payload's length and the port's type, then hands the command to the
// station, the roles, the protocol layer or the hardware object.
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/hs/hs_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/p2p/port_roles.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr ULONG kTspecSize = 63;
// The head holds the record header, the log bytes written at offset 4 and the log bytes needed at
// offset 8, so the log itself starts at offset 12.
constexpr ULONG kDiagLogHead = 12;
// The 12-byte head plus at least four bytes of log, which keeps the length handed to the hardware
// object above zero.
constexpr ULONG kDiagLogShortest = 16;
constexpr ULONG kChannelListHead = 8;
// Packed entry: 2 bytes of frequency, 4 of flags, 1 of channel number and 4 of PHY mode. The
// fields are unaligned, so they are written with the byte helpers and not through a struct.
constexpr ULONG kChannelEntry = 11;
constexpr ULONG kAdditionalIeExHead = 28;
constexpr uint32_t kVapParam47 = 47;

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }
bool is_station(const MP_PORT* port) { return port->PortType == MP_PORT_TYPE_STA; }
// A port without a radio counts as hotspot off, which spares the callers a null test of their own.
bool hotspot_on(MP_PORT* port) { return radio_of(port) && radio_of(port)->ic_config.rp_hotspot; }

}  // namespace

// The needed count is 1 on every path, success included. The hotspot switch is tested before the
// length and the port type, so with hotspot off even an empty payload answers with the plain
// failure.
NDIS_STATUS MpNicRoamCommand(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 1;
    if (!hotspot_on(port))
        return NDIS_STATUS_FAILURE;
    if (length < 1) {
        *written = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!is_station(port))
        return NDIS_STATUS_INVALID_DATA;
    STA_PORT* sta = StaOf(port);
    // The byte is stored whatever its value. Zero only clears the forced-roam mark and starts
    // nothing; any other value, for example 1 or 5, goes on to force a roam.
    sta->RoamCommand = *(const UCHAR*)payload;
    if (!sta->RoamCommand) {
        sta->ForcedRoam = 0;
        return NDIS_STATUS_SUCCESS;
    }
    if (port->Vap)
        port->Vap->iv_roam_count = 0;
    // The mark is set before the call so that it is already in place while StaPerformRoam runs,
    // and that function's status becomes the answer.
    sta->ForcedRoam = 1;
    return StaPerformRoam(port, TRUE);
}

NDIS_STATUS MpNicReadDiagLog(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kDiagLogShortest) {
        *needed = kDiagLogShortest;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR* record = (UCHAR*)payload;
    // Only the head is cleared; the bytes behind it belong to the log reader.
    NdisZeroMemory(record, kDiagLogHead);
    Dot11PutHeader(record, 1, kDiagLogShortest);
    ULONG log_written = 0, log_needed = 0;
    // With a 112-byte buffer the log gets 100 bytes of room. If the reader overflows and names
    // 300, the caller sees success with 312 needed, because both counts have the 12-byte head
    // added back.
    NDIS_STATUS answer =
        (NDIS_STATUS)HwDiagReadLog(port->Adapter->Hw, record + kDiagLogHead, length - kDiagLogHead, &log_written,
                                   &log_needed);
    Dot11PutU32(record, 4, log_written);
    Dot11PutU32(record, 8, log_needed);
    if (answer == NDIS_STATUS_BUFFER_OVERFLOW) {
        // The companion reads what fitted and asks again with the room named.
        answer = NDIS_STATUS_SUCCESS;
        *needed = log_needed + kDiagLogHead;
    }
    *written = log_written + kDiagLogHead;
    return answer;
}

NDIS_STATUS MpNicGetTspecIe(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kTspecSize) {
        *needed = kTspecSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!is_station(port) || !port->Vap || !port->Vap->iv_ic)
        return NDIS_STATUS_INVALID_DATA;
    ieee80211_radio* ic = port->Vap->iv_ic;
    // The first of the two slots that holds a TSPEC element wins, and the second is then not
    // looked at.
    for (ULONG i = 0; i < 2; i++) {
        const uint8_t* slot = ic->ic_tspec[i];
        if (ieee80211_is_wme_tspec_ie(slot)) {
            NdisMoveMemory(payload, slot, kTspecSize);
            *written = kTspecSize;
            break;
        }
    }
    // Finding no element is also a success; the caller tells the cases apart by the written count,
    // 0 or 63.
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpNicSetPowerSave(MP_PORT* port, PVOID payload, ULONG length, PULONG, PULONG needed)
{
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const ULONG value = *(const UCHAR*)payload;
    NDIS_STATUS answer;
    // Client and secondary station ports take the P2P path, plain stations their own; other port
    // types are refused before the adapter's word is touched.
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        answer = P2pClientSetPowerMode(port, value);
    else if (is_station(port))
        answer = Sta11SetPowerSaveParam(port, value);
    else
        return NDIS_STATUS_NOT_SUPPORTED;
    // The adapter-wide word follows only a change that succeeded: value 1 stores 0, and every
    // other value, 0 included, stores 2.
    if (answer == NDIS_STATUS_SUCCESS)
        port->Adapter->PowerSaveModeWord = value == 1 ? 0 : 2;
    return answer;
}

NDIS_STATUS MpNicSetHotspotIe(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG)
{
    *read = 0;
    // A port that is no station, or a radio with hotspot off, ignores the element and still
    // reports success, with nothing read.
    if (!is_station(port) || !hotspot_on(port))
        return NDIS_STATUS_SUCCESS;
    return HsSetHotspotIe(port, payload, length);
}

NDIS_STATUS MpNicGetChannelList(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kChannelListHead) {
        *needed = kChannelListHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ieee80211_radio* ic = radio_of(port);
    // Whole entries only: a 30-byte buffer leaves 22 bytes behind the head and so has room for 2.
    const ULONG room = (length - kChannelListHead) / kChannelEntry;
    // One pointer at least: a buffer with no room still learns what it needs.
    const ULONG slots = room ? room : 1;
    auto** list = (ieee80211_chan**)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, slots * sizeof(void*),
                                                            kTagRtlS, NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!list)
        return NDIS_STATUS_RESOURCES;
    // The true room is passed, not the slot count, so the spare pointer allocated for an empty
    // buffer is never offered as space.
    const int32_t count = wlan_get_channel_list(ic, 0, list, room);
    // A negative count means the list did not fit. The needed size is then worked out from all the
    // radio's channels: 14 channels give 14 * 11 + 8 = 162 bytes. The pointer array must be freed
    // on this path too.
    if (count < 0) {
        kdl_os_mem_free_tracked(list);
        const ULONG all = ic->ic_nchans > 0 ? (ULONG)ic->ic_nchans : 0;
        *needed = all * kChannelEntry + kChannelListHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    UCHAR* out = (UCHAR*)payload;
    kdl_put_le16(out, kChannelListHead);
    kdl_put_le16(out + 2, kChannelEntry);
    Dot11PutU32(out, 4, (ULONG)count);
    for (int32_t i = 0; i < count; i++) {
        UCHAR* e = out + kChannelListHead + kChannelEntry * (ULONG)i;
        kdl_put_le16(e, (ULONG)wlan_channel_frequency(list[i]));
        Dot11PutU32(e, 2, ieee80211_chan_get_flags(list[i]));
        e[6] = (UCHAR)wlan_chan_ieee_number(list[i]);
        Dot11PutU32(e, 7, (ULONG)ieee80211_chan_phymode(list[i]));
    }
    kdl_os_mem_free_tracked(list);
    *written = (ULONG)count * kChannelEntry + kChannelListHead;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpOidSetAdditionalIeEx(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!Dot11HeaderAtLeast(payload, length, kAdditionalIeExHead))
        return NDIS_STATUS_INVALID_DATA;
    ULONG unused = 0, size = 0;
    // The validator runs before either role sees the payload. Its size serves twice: as the needed
    // count when the length is wrong, and as the read count once the role has accepted the
    // elements.
    NDIS_STATUS answer = ApValidateAdditionalIeEx(payload, length, &unused, &size);
    if (answer == NDIS_STATUS_INVALID_LENGTH)
        *needed = size;
    if (answer != NDIS_STATUS_SUCCESS)
        return answer;
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: answer = GoSetAdditionalIeEx(port, payload, length, &unused, &unused); break;
    default: answer = ApSetAdditionalIeEx(port, payload, length, &unused, &unused); break;
    }
    if (answer == NDIS_STATUS_SUCCESS)
        *read = size;
    return answer;
}

NDIS_STATUS PortNicSpecificParam47(MP_PORT* port, BOOLEAN set, PVOID payload, ULONG length, PULONG done,
                                   PULONG needed)
{
    *done = 0;
    *needed = 0;
    // The feature flag decides which secondary port types are served: with it set the secondary
    // station and access point, without it the Wi-Fi Direct client and group owner. The plain
    // station is served either way.
    const bool vsta = port->Adapter->FeatureF5 != 0;
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: break;
    case MP_PORT_TYPE_SECONDARY_STA:
    case MP_PORT_TYPE_SECONDARY_AP:
        if (!vsta)
            return NDIS_STATUS_NOT_SUPPORTED;
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_WFD_GO:
        if (vsta)
            return NDIS_STATUS_NOT_SUPPORTED;
        break;
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
    // A query always ends here, since it has no value to return; a set without a payload byte gets
    // the same answer.
    if (!set || length < 1 || !payload) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!port->Vap || wlan_vap_param_set(port->Vap, kVapParam47, *(const UCHAR*)payload) != 0)
        return NDIS_STATUS_FAILURE;
    *done = 1;
    return NDIS_STATUS_SUCCESS;
}
