// The power-management OIDs: wake-up patterns of both NDIS generations,
// the wake-up enable flags, power-management parameters and protocol
// offloads (set), and the power-management and wake queries.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_wol.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"

namespace {

// Answers set and query requests about wake-up and power management by checking the caller's raw
// buffer and passing it down to the hardware object or the station code. A set request typically
// meets a capability gate, then a length test that reports the size needed, then a copy into a
// local, then the call down. That order matters in the two pattern removals, where a station
// keeping its link gets success before its buffer is looked at. The deciding word is KeepLinkWord
// on the adapter, which MpQueryArmStationWake fills in.
constexpr NDIS_STATUS kOverflow = NDIS_STATUS_BUFFER_OVERFLOW;
constexpr NDIS_STATUS kNotAccepted = (NDIS_STATUS)0x00010003;
constexpr ULONG kPacketPatternHeader = sizeof(NDIS_PM_PACKET_PATTERN);
// NdisGetVersion puts the major version in the high word and the minor in the low word, so this is
// 6 and 0x1E, NDIS 6.30.
constexpr ULONG kNdis630 = 0x6001E;
constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;
constexpr ULONG kOffloadListHeader = 24;    // DOT11_OFFLOAD_NETWORK_LIST_INFO up to its entries
constexpr ULONG kOffloadListEntry = 76;
constexpr ULONG kResetPollUs = 50 * 1000;
constexpr ULONG kResetPolls = 10;

// A station keeping its link through sleep: pattern removals change nothing.
bool keep_link(MP_PORT* port)
{
    // All three must hold, and KeepLinkWord counts as off when zero. The answer is worked out
    // afresh on each call, so a dropped connection ends the exemption at once.
    return port->PortType == MP_PORT_TYPE_STA && PortIsStaConnected(port) && port->Adapter->KeepLinkWord;
}

// The older pattern record's length rules: the header, then the pattern.
NDIS_STATUS packet_pattern_length(PVOID buffer, ULONG length, PULONG needed)
{
    // The header must be complete before its offset and size can be read, so a short buffer is
    // told only the header size. A second call may then be told a larger one.
    if (length < kPacketPatternHeader) {
        *needed = kPacketPatternHeader;
        return kOverflow;
    }
    NDIS_PM_PACKET_PATTERN h;
    std::memcpy(&h, buffer, sizeof h);
    // The sum is taken in 64 bits because both terms come from the caller. Offset 0xFFFFFFF0 with
    // size 0x20 would wrap to 0x10 in 32 bits and pass the test; here it is 0x100000010, fails,
    // and the needed size is capped at 0xFFFFFFFF.
    const ULONGLONG end = (ULONGLONG)h.PatternOffset + h.PatternSize;
    if (end > length) {
        *needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)end;
        return kOverflow;
    }
    return NDIS_STATUS_SUCCESS;
}

// Converts the older record once per security-header length in use and
// hands each form to the device; false at the first failure.
template <typename Apply>
bool each_packet_pattern_form(MP_PORT* port, PVOID buffer, ULONG length, Apply apply)
{
    ULONG group = 0, pairwise = 0;
    Sta11GetCipherIvLengths(port, &group, &pairwise);
    // The pairwise form goes first. With lengths 8 and 4 the pattern is converted and applied
    // twice; with 8 and 8 one form covers both kinds of traffic, and a second pass would only hand
    // over a duplicate.
    const ULONG lengths[2] = {pairwise, group};
    const ULONG count = group != pairwise ? 2 : 1;
    for (ULONG i = 0; i < count; i++) {
        UCHAR pattern[STA_WOL_PATTERN_BYTES];
        // The mask starts at zero on each pass, so no bits of the previous form carry over into
        // the next.
        UCHAR mask[STA_WOL_DEVICE_MASK_BUFFER] = {};
        ULONG converted = 0;
        // Conversion and device call share one failure path. The device call is not reached when
        // conversion fails, and a failure on the first form means the second is not tried.
        if (Sta11ConvertPmPacketPattern(port, (const UCHAR*)buffer, length, lengths[i], pattern, mask, &converted) !=
                0 ||
            apply(pattern, mask, converted) != 0)
            return false;
    }
    return true;
}

// A 32-bit answer of the device that exists only while wake-on-wireless is on.
NDIS_STATUS wake_word(MP_PORT* port, ULONG (*read)(KEL_HW*), PVOID buffer, PULONG written)
{
    *written = 0;
    KEL_HW* hw = port->Adapter->Hw;
    // With the offload off the device is not read and the written count stays zero.
    if (!HwWowOffloadEnabled(hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    const ULONG word = read(hw);
    std::memcpy(buffer, &word, 4);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

/* ---- set ---------------------------------------------------------------------------------------- */

NDIS_STATUS MpSetPnpAddWakeUpPattern(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    if (!HwWowOffloadEnabled(a->Hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_STATUS s = packet_pattern_length(buffer, length, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // The lambda lets adding and removing share the conversion loop. Whether conversion or the
    // device failed is lost here: either one comes back as a resource shortage.
    const bool ok = each_packet_pattern_form(port, buffer, length, [a](const UCHAR* p, const UCHAR* m, ULONG n) {
        return HwWowAddWakeupPattern(a, 0, p, m, n);
    });
    return ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

NDIS_STATUS MpSetPnpRemoveWakeUpPattern(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    if (!HwWowOffloadEnabled(a->Hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    // This stands before the length test, so while the link is being kept even a short record is
    // answered with success and the device keeps its patterns.
    if (keep_link(port))
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS s = packet_pattern_length(buffer, length, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // The device is given only pattern and mask to find the entry by, so removal must run the same
    // conversion as the add to produce the same bytes. The converted length is ignored.
    const bool ok = each_packet_pattern_form(port, buffer, length, [a](const UCHAR* p, const UCHAR* m, ULONG) {
        return HwWowRemoveWakeupPattern(a, p, m);
    });
    return ok ? NDIS_STATUS_SUCCESS : kNotAccepted;
}

NDIS_STATUS MpSetPnpEnableWakeUp(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG needed)
{
    KEL_HW* hw = port->Adapter->Hw;
    if (!HwWowOffloadEnabled(hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < 4) {
        *needed = 4;
        return kOverflow;
    }
    ULONG flags;
    // Copied rather than read through a cast pointer, since the caller's buffer need not be
    // aligned.
    std::memcpy(&flags, buffer, 4);
    HwWowSetEnableWord(hw, flags);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetPmParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG needed)
{
    if (length < sizeof(NDIS_PM_PARAMETERS)) {
        *needed = sizeof(NDIS_PM_PARAMETERS);
        return kOverflow;
    }
    NDIS_PM_PARAMETERS pm;
    std::memcpy(&pm, buffer, sizeof pm);
    // There is no wake-on-wireless gate here, so parameters are taken even while the offload is
    // off.
    HwSetPmParameters(port->Adapter->Hw, &pm);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetPmAddWolPattern(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // The pattern table lives in the station port only.
    if (!HwWowOffloadEnabled(port->Adapter->Hw) || port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_NOT_SUPPORTED;
    // One record's fixed part is the least that makes sense. The full length, the bytes read and
    // the bytes needed are left to the station code, which walks the buffer.
    if (length < STA_WOL_RECORD_SIZE) {
        *needed = STA_WOL_RECORD_SIZE;
        return kOverflow;
    }
    return Sta11AddWolPatterns(port, buffer, length, read, needed);
}

NDIS_STATUS MpSetPmRemoveWolPattern(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG needed)
{
    // Unlike the add, a port without a pattern table gets success here, because there is nothing
    // to remove. As with the older removal, the buffer is not examined in these cases.
    if (!HwWowOffloadEnabled(port->Adapter->Hw) || keep_link(port) || port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_SUCCESS;
    if (length < 4) {
        *needed = 4;
        return kOverflow;
    }
    // The request is just the identifier of the pattern, not the pattern record.
    ULONG id;
    std::memcpy(&id, buffer, 4);
    return Sta11RemoveWolPattern(port, id);
}

NDIS_STATUS MpSetPmAddProtocolOffload(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // Protocol offloads ask whether the hardware supports wake-on-wireless, not whether the
    // offload is enabled, so they can be set up while the pattern handlers still refuse.
    if (!HwIsWowSupported(port->Adapter->Hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < sizeof(NDIS_PM_PROTOCOL_OFFLOAD)) {
        *needed = sizeof(NDIS_PM_PROTOCOL_OFFLOAD);
        return kOverflow;
    }
    return HwAddProtocolOffloads(port->Adapter, buffer, length, read, needed);
}

NDIS_STATUS MpSetPmRemoveProtocolOffload(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    if (!HwIsWowSupported(port->Adapter->Hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < 4) {
        *needed = 4;
        return kOverflow;
    }
    *read = 4;
    ULONG id;
    std::memcpy(&id, buffer, 4);
    return HwWowRemoveOffload(port->Adapter, id);
}

NDIS_STATUS MpOidSetOffloadNetworkList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // A missing or cut-off header is bad data with no size hint; only a list whose entries do not
    // fit reports the size needed.
    if (!buffer || length < kOffloadListHeader)
        return NDIS_STATUS_INVALID_DATA;
    NDIS_OBJECT_HEADER h;
    std::memcpy(&h, buffer, sizeof h);
    // Any nonzero revision passes, and the size in the header may exceed the fixed part, so longer
    // headers are accepted too.
    if (h.Type != NDIS_OBJECT_TYPE_DEFAULT || h.Revision == 0 || h.Size < kOffloadListHeader)
        return NDIS_STATUS_INVALID_DATA;
    ULONG entries;
    std::memcpy(&entries, (const UCHAR*)buffer + 20, 4);
    // The count is the caller's, so the product is 64-bit. Two entries need 24 + 152 = 176 bytes.
    // A count of 0x40000000 would come to just 24 in 32 bits and get past a bare header.
    const ULONGLONG want = kOffloadListHeader + (ULONGLONG)kOffloadListEntry * entries;
    if (want > length) {
        *needed = want > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)want;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = length;
    MP_ADAPTER* a = port->Adapter;
    // By now the whole buffer has been reported as read, so a caller refused because the radio is
    // off still sees its full length consumed.
    if (MpReadFlags(a) & MP_ADAPTER_RADIO_OFF)
        return kRadioOff;
    // Waits out a running reset for at most ten sleeps of 50 ms, half a second in all, and not at
    // all when none is running. The list is then passed on even if the flag is still set.
    // NdisMSleep requires passive level.
    for (ULONG i = 0; i < kResetPolls && (MpReadFlags(a) & MP_ADAPTER_RESET_IN_PROGRESS); i++)
        NdisMSleep(kResetPollUs);
    return PortSetOffloadNetworkList(port, buffer);
}

/* ---- query -------------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPnpPower(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG)
{
    *written = 0;
    if (length < 4)
        return NDIS_STATUS_INVALID_LENGTH;
    ULONG state;
    // The buffer is input here: it holds the power state being asked about. States 1 to 4, D0 to
    // D3, are agreed to; 0, the unspecified state, and anything above 4 are refused. Nothing is
    // written back.
    std::memcpy(&state, buffer, 4);
    return state >= 1 && state <= 4 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS MpQueryPnpEnableWakeUp(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return wake_word(port, HwGetWowOffloadFlags, buffer, written);
}

NDIS_STATUS MpQueryPmCurrentCapabilities(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < sizeof(NDIS_PM_CAPABILITIES)) {
        *needed = sizeof(NDIS_PM_CAPABILITIES);
        return kOverflow;
    }
    NDIS_PM_CAPABILITIES pm;
    HwQueryPmCapabilities(port->Adapter->Hw, &pm);
    // Older NDIS versions get the record as the hardware object filled it. From 6.30 on the header
    // is raised to revision 2 and the two event words that revision adds are filled in.
    if (NdisGetVersion() >= kNdis630) {
        pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, 2, sizeof pm};
        HW_WAKE_EVENT_RECORD events;
        // The second argument picks the set of events: 1 is used where supported events are
        // wanted, 2 in the parameter mirrors where enabled ones are.
        HwInitWakeEventRecord(&events, 1);
        HwQueryWakeEvents(port->Adapter->Hw, &events);
        pm.SupportedWakeUpEvents = events.WakeUpEvents;
        pm.MediaSpecificWakeUpEvents = events.MediaSpecificWakeUpEvents;
    }
    std::memcpy(buffer, &pm, sizeof pm);
    *written = sizeof pm;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPmParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return HwQueryPmParameters(port->Adapter->Hw, buffer, length, written, needed);
}

NDIS_STATUS MpQueryWolPatternList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    if (!HwWowOffloadEnabled(port->Adapter->Hw) || port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_NOT_SUPPORTED;
    return Sta11QueryWolPatternList(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryWakeInfo(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // This is the raw information word. MpQueryPrivateFFA31011 reads the same word and turns it
    // into a reason code.
    return wake_word(port, HwWowGetInfoField, buffer, written);
}
