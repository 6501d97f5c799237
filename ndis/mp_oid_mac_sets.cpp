// The set handlers of the MAC and PHY parameters of a port's vap (beacon and
// DTIM period, thresholds, rates, channel, PHY), the adapter's receive
// filtering (packet filter, multicast list), the regulatory setting, the
// transmit power, QoS and the station's power management.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_station.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "ndis/mp_scan.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Checks each request against some mix of port state, radio state, buffer length and value range,
// then hands the value to the vap, the radio or the hardware layer. Handlers clear *read at the
// start, and a refusal for length leaves the wanted size in *needed. One private helper carries
// the checks for single 32-bit vap parameters, another those for channel and frequency. The packet
// filter and multicast handlers store the new state first, then program the hardware and request
// an internal reset, so that order has to stay.
constexpr NDIS_STATUS kMulticastFull = (NDIS_STATUS)0xC0010009;
constexpr NDIS_STATUS kUnsupportedPhy = (NDIS_STATUS)0xC0010019;
constexpr NDIS_STATUS kMediumInUse = (NDIS_STATUS)0xC0232001;
constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;

// A filter holding any of these bits is refused whole, before the stored one changes. The two
// groups below share no bit with this mask, so a change in either can still reach the hardware
// steps.
constexpr ULONG kFilterRefused = 0xFC00FFD0;
constexpr ULONG kPromiscuousGroup = 0x02200020;
constexpr ULONG kAllMulticastGroup = 0x00100004;
constexpr ULONG kPhyDsss = 2, kPhyOfdm = 4, kPhyHrDsss = 5, kPhyErp = 6, kPhyHt = 7;
constexpr ULONG kAnyPhy = 0xFFFFFFFF;
constexpr ULONG kMaxDesiredPhys = 16;          // the working list of phy modes
constexpr ULONG kScanForcedRequestor = 0x01000000;

// Vap parameters.
constexpr uint32_t kParamBeacon = 0, kParamDtim = 2, kParamAtim = 5, kParamRts = 8, kParamFrag = 9;
constexpr uint32_t kParamMultiDomain = 17, kParamWmm = 27;

// The cast is unchecked: DeviceHandle has to hold the port's ieee80211_radio.
ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

// The flag sits on the adapter, so ports sharing an adapter get the same answer.
bool radio_off(MP_PORT* port) { return (MpReadFlags(port->Adapter) & MP_ADAPTER_RADIO_OFF) != 0; }

// A 32-bit vap parameter behind the common checks of the simple sets.
NDIS_STATUS set_vap_u32(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, bool init_only,
                        uint32_t id, ULONG low, ULONG high)
{
    *read = 0;
    *needed = 0;
    // State is tested before length, so outside INIT even a short buffer gets the state error and
    // *needed stays 0.
    if (init_only && port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // A longer buffer passes; only its first 4 bytes are read.
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG value = Dot11U32(buffer, 0);
    // Both bounds are inclusive: with 256 to 2346, 256 passes and 255 is refused. *read is still 0
    // on refusal.
    if (value < low || value > high)
        return NDIS_STATUS_INVALID_DATA;
    // The parameter store answers an NT status itself.
    const int rc = wlan_vap_param_set(port->Vap, id, value);
    // A refusal by the store also leaves *read at 0.
    if (rc != 0)
        return (NDIS_STATUS)rc;
    *read = 4;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

/* ---- receive filtering --------------------------------------------------------------------- */

NDIS_STATUS MpSetPacketFilter(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // The length must be exactly 4 here, while set_vap_u32 also takes longer buffers.
    if (length != 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 4;
    const ULONG filter = Dot11U32(buffer, 0);
    // *read is already 4, so a refused filter counts as consumed while the port keeps its old one.
    if (filter & kFilterRefused)
        return NDIS_STATUS_NOT_SUPPORTED;
    // The exchange stores the new filter and returns the previous one in a single atomic step, so
    // old ^ filter holds just the bits this call changed. Going from 0x5 to 0x1 gives 0x4, which
    // lies in kAllMulticastGroup and leads to the multicast step below.
    const ULONG old = (ULONG)InterlockedExchange((volatile LONG*)&port->PacketFilter, (LONG)filter);
    // This call gets only the port, so the new filter must already be stored in it.
    MpUpdatePortFilterMasks(port);
    MP_ADAPTER* a = port->Adapter;
    // One set can change bits of both groups; each branch then programs its part and requests its
    // own reset. The results of the hardware calls do not affect the returned status.
    if ((old ^ filter) & kAllMulticastGroup) {
        HwSetMcastList(a->Hw);
        MpRequestInternalReset(a);
    }
    // A monitor port programs the filter on every set.
    if (((old ^ filter) & kPromiscuousGroup) || port->OperationMode == DOT11_OPERATION_MODE_NETWORK_MONITOR) {
        HwSetRxFilter(a->Hw);
        MpRequestInternalReset(a);
    }
    return NDIS_STATUS_SUCCESS;
}

// Replaces the adapter's whole list rather than adding to it, so a list set through one port
// overwrites the one set before through another port of the same adapter.
NDIS_STATUS MpSetMulticastList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 6;
    // A length of 0 passes this test and goes on to empty the list.
    if (length % 6)
        return NDIS_STATUS_INVALID_LENGTH;
    // *needed changes here from the size of one address to that of the largest list accepted.
    if (length > MP_MAX_MCAST_LIST * 6) {
        *needed = MP_MAX_MCAST_LIST * 6;
        return kMulticastFull;
    }
    *read = length;
    MP_ADAPTER* a = port->Adapter;
    LOCK_STATE state;
    // TRUE takes the lock for writing, so readers holding it never see a new count with old
    // addresses.
    NdisAcquireReadWriteLock(&a->PortLock, TRUE, &state);
    a->MulticastCount = length / 6;
    // For an empty list a count of 0 is enough, and the buffer is not touched.
    if (length)
        std::memcpy(a->MulticastList, buffer, length);
    // The lock is dropped before the hardware is programmed. The reset is requested whatever
    // HwSetMcastList returns, and its status becomes the answer.
    NdisReleaseReadWriteLock(&a->PortLock, &state);
    const NDIS_STATUS s = HwSetMcastList(a->Hw);
    MpRequestInternalReset(a);
    return s;
}

// Takes no input: buffer and length are ignored, and the hardware is programmed on each call.
NDIS_STATUS MpSetRxFilterPrivate(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    HwSetRxFilterAndBeaconFlag(port->Adapter->Hw);
    return NDIS_STATUS_SUCCESS;
}

/* ---- simple vap parameters ------------------------------------------------------------------- */

NDIS_STATUS MpSetBeaconPeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // The beacon interval field of 802.11 is 16 bits wide, hence the upper bound; 0 is refused.
    return set_vap_u32(port, buffer, length, read, needed, true, kParamBeacon, 1, 65535);
}

NDIS_STATUS MpSetDtimPeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // These bounds admit every 32-bit value, so only the parameter store can refuse one.
    return set_vap_u32(port, buffer, length, read, needed, true, kParamDtim, 0, 0xFFFFFFFF);
}

NDIS_STATUS MpSetAnnounceWindow(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // Only an operation mode of 1 takes it, which no port type uses.
    if (port->OperationMode != 1)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    return set_vap_u32(port, buffer, length, read, needed, true, kParamAtim, 0, 0xFFFFFFFF);
}

NDIS_STATUS MpSetRtsThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // With init_only false the threshold can be changed in any port state. The upper bound is one
    // above the largest fragmentation threshold accepted below.
    return set_vap_u32(port, buffer, length, read, needed, false, kParamRts, 0, 2347);
}

NDIS_STATUS MpSetFragmentationThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return set_vap_u32(port, buffer, length, read, needed, false, kParamFrag, 256, 2346);
}

NDIS_STATUS MpSetRetryLimit(MP_PORT*, PVOID, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 4;
    return NDIS_STATUS_SUCCESS;
}

// State and length errors come first; a well-formed request in INIT is then answered as not
// supported.
NDIS_STATUS MpSetCurrentRegDomain(MP_PORT* port, PVOID, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 4;
    return NDIS_STATUS_NOT_SUPPORTED;
}

/* ---- channel, rates, PHY --------------------------------------------------------------------- */

namespace {

// accepted_types has one bit per PHY type, at the position of the type's number. State and radio
// are tested before length, so *needed is set only when both allow the change.
NDIS_STATUS set_channel_or_frequency(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed,
                                     ULONG accepted_types)
{
    *read = 0;
    *needed = 0;
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (radio_off(port))
        return kRadioOff;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG type = MpGetDesiredPhyType(port);
    // The test against 32 must come first, because shifting a 32-bit value by 32 or more is
    // undefined. Type 4 gives 0x10, which is in the frequency mask 0x90 but not in the channel
    // mask 0xE4; type 7 gives 0x80 and is in both.
    if (type >= 32 || !(accepted_types & (1u << type))) {
        *read = 4;
        return NDIS_STATUS_INVALID_DATA;
    }
    // Channel and frequency requests share this call, and the number is passed on unconverted.
    const NDIS_STATUS s = PortSetChannel(port, Dot11U32(buffer, 0));
    *read = 4;
    return s;
}

}  // namespace

NDIS_STATUS MpSetCurrentChannel(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return set_channel_or_frequency(port, buffer, length, read, needed,
                                    (1u << kPhyDsss) | (1u << kPhyHrDsss) | (1u << kPhyErp) | (1u << kPhyHt));
}

NDIS_STATUS MpSetCurrentFrequency(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    return set_channel_or_frequency(port, buffer, length, read, needed, (1u << kPhyOfdm) | (1u << kPhyHt));
}

NDIS_STATUS MpSetOperationalRateSet(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // The count is read only when 4 bytes are there; otherwise it stands at 0 and the next test
    // refuses the request.
    const ULONG count = length >= 4 ? Dot11U32(buffer, 0) : 0;
    if (length < 4 || count == 0 || count > 126) {
        *needed = 4;
        return length < 4 ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_INVALID_DATA;
    }
    // length is at least 4 by now, so the subtraction cannot wrap. A count of 8 in a 10-byte
    // buffer leaves 6, too few, and *needed becomes 12.
    if (length - 4 < count) {
        *needed = count + 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = count + 4;
    // The rates, one byte each from offset 4, are set for the phy mode desired at this moment.
    const int32_t rc = wlan_set_desired_rates(port->Vap, wlan_vap_get_desired_phymode(port->Vap),
                                              (const uint8_t*)buffer + 4, count);
    return rc < 0 ? (NDIS_STATUS)-rc : (NDIS_STATUS)rc;
}

NDIS_STATUS MpSetCurrentPhyId(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 4;
    MP_ADAPTER* a = port->Adapter;
    const ULONG id = Dot11U32(buffer, 0);
    // kAnyPhy needs its own exemption, as it lies above any real index; other ids must be below
    // PhyCount because they index PhyModeOfPhy next.
    if (id != kAnyPhy && id >= a->PhyCount)
        return NDIS_STATUS_INVALID_DATA;
    const uint32_t mode = id == kAnyPhy ? 0 : a->PhyModeOfPhy[id];
    const int32_t rc = wlan_set_desired_phymode(port->Vap, mode);
    return rc < 0 ? (NDIS_STATUS)-rc : (NDIS_STATUS)rc;
}

NDIS_STATUS MpSetDesiredPhyList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 16) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const auto* h = (const UCHAR*)buffer;
    const ULONG entries = Dot11U32(buffer, 4);
    // The size is read from two bytes, low byte first: 0x10, 0x00 gives 16. Any revision from 1 up
    // is accepted.
    if (h[0] != DOT11_OBJECT_TYPE || h[1] < 1 || (h[2] | h[3] << 8) < 16 || entries < 1)
        return NDIS_STATUS_INVALID_DATA;
    // The working list holds 16 phy modes.
    if (entries > kMaxDesiredPhys)
        return NDIS_STATUS_INVALID_DATA;
    *needed = entries * 4 + 12;
    // The cap of 16 entries keeps *needed at 76 or less, so it cannot overflow; 3 entries need 24
    // bytes.
    if (length < *needed)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    MP_ADAPTER* a = port->Adapter;
    uint32_t modes[kMaxDesiredPhys];
    uint16_t count = 0;
    for (ULONG i = 0; i < entries; i++) {
        const ULONG id = Dot11U32(buffer, 12 + 4 * i);
        // A wildcard discards the modes gathered so far and ends the loop, so later ids are not
        // checked. The list 1, kAnyPhy leaves the single mode 0.
        if (id == kAnyPhy) {
            modes[0] = 0;
            count = 1;
            break;
        }
        // Nothing has reached the vap yet, so one unknown id leaves the previous list in force.
        if (id >= a->PhyCount)
            return kUnsupportedPhy;
        modes[count++] = a->PhyModeOfPhy[id];
    }
    if (wlan_set_desired_phymodes(port->Vap, modes, count) != 0) {
        *read = 12;
        return kUnsupportedPhy;
    }
    *read = entries * 4 + 12;
    return NDIS_STATUS_SUCCESS;
}

/* ---- regulatory ------------------------------------------------------------------------------- */

NDIS_STATUS MpSetMultiDomainEnabled(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 1;
    // The parameter is written only while no scan runs.
    if (!(MpReadFlags(port->Adapter) & MP_ADAPTER_SCAN_RUNNING)) {
        return (NDIS_STATUS)wlan_vap_param_set(port->Vap, kParamMultiDomain, *(const UCHAR*)buffer);
    }
    // During a scan the requestor's forced flag is set instead and the parameter stays as it was;
    // the busy status tells the caller that the set did not happen.
    wlan_scan_scheduler_set_forced_flag(port->Vap, PortGetScanRequestorId(port, 0), kScanForcedRequestor, 1);
    return kMediumInUse;
}

NDIS_STATUS MpSetDesiredCountryString(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 3;
    if (length < 3)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    *read = 3;
    // The fourth, zeroed byte ends the three copied characters as a string.
    char country[4] = {};
    std::memcpy(country, buffer, 3);
    const int32_t rc = wlan_set_country_code(radio_of(port), country, 0, 0);
    return rc < 0 ? (NDIS_STATUS)-rc : (NDIS_STATUS)rc;
}

NDIS_STATUS MpSetRegDomainPrivate(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 4;
    const int rc = ieee80211_set_regdomain(radio_of(port), (uint16_t)Dot11U32(buffer, 0));
    return rc < 0 ? (NDIS_STATUS)-rc : (NDIS_STATUS)rc;
}

/* ---- transmit power ------------------------------------------------------------------------------ */

NDIS_STATUS MpSetTxPowerLimit(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 8) {
        *needed = 8;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 8;
    const ULONG mode = Dot11U32(buffer, 0), power = Dot11U32(buffer, 4);
    if (mode > 1 || power > 50)
        return NDIS_STATUS_INVALID_DATA;
    // The hardware call takes twice the requested number, so the largest accepted power, 50,
    // arrives as 100.
    HwSetTxPowerLimit2(port->Adapter->Hw, power * 2, 0, mode);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetTxPowerUser(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 8) {
        *needed = 8;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = 8;
    const ULONG mode = Dot11U32(buffer, 0), power = Dot11U32(buffer, 4);
    if (mode > 1)
        return NDIS_STATUS_INVALID_DATA;
    HwSetTxPowerUser(port->Adapter->Hw, (SHORT)(power * 2), mode);
    return NDIS_STATUS_SUCCESS;
}

/* ---- QoS and power management --------------------------------------------------------------------- */

NDIS_STATUS MpSetQosParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // With P2P enabled on the radio, QoS may be changed in any port state; without it, only in
    // INIT.
    if (!ieee80211_ic_p2p_enabled(radio_of(port)) && port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if (length < 6) {
        *needed = 6;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const auto* h = (const UCHAR*)buffer;
    // Revision and size must match exactly, stricter than the PHY list, which takes later
    // revisions and larger sizes.
    if (h[0] != DOT11_OBJECT_TYPE || h[1] != 1 || (h[2] | h[3] << 8) != 6)
        return NDIS_STATUS_INVALID_DATA;
    *read = 6;
    // WMM goes on only if the radio reports feature 3 and bit 0 of byte 4 is set. Without the
    // feature, a request to turn it on writes 0.
    const uint32_t on = wlan_vap_feature_query(radio_of(port), 3) && (h[4] & 1) ? 1 : 0;
    return (NDIS_STATUS)wlan_vap_param_set(port->Vap, kParamWmm, on);
}

NDIS_STATUS MpSetPowerMgmtRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Length is tested before the radio here, the reverse of the channel sets; *read is still 0 in
    // both refusals.
    if (radio_off(port))
        return kRadioOff;
    *read = 4;
    const ULONG level = Dot11U32(buffer, 0);
    // The level is not range-checked here; it goes unchanged to the handler for the port's role.
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        return Sta11SetPowerMode(port, level);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        return P2pClientSetPowerMgmtRequest(port, level);
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_AMP:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_AP:
        return kRadioOff;
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
}
