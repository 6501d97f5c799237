// Device power: OID_PNP_SET_POWER moves the adapter between D0 and D1-D3.
// Going down pauses the data path, powers every port down (a port may ask
// to keep the radio on for wake-on-wireless) and arms or stops the chip;
// coming back starts the chip, installs a group key the chip refreshed while
// asleep, resets the hardware and brings the ports back. Beside it the PnP
// capabilities, the power-management mode status and the automatic
// power-management mode.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"
#include "ndis/port_oids.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kD0 = 1;
constexpr ULONG kD3 = 4;
constexpr ULONG kCipherTkip = 2;
constexpr ULONG kCipherCcmp = 4;
constexpr ULONG kAutoPowerSaveLevel = 24;
constexpr ULONG kModeStatusSize = 16;
constexpr ULONG kPowerSaveAsleep = 2;
constexpr ULONG kG4KeepAwakeSkipsAps = 0x9F;

bool radio_off(MP_ADAPTER* a) { return (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF) != 0; }

bool soft_ap_like(MP_PORT* p)
{
    return p->PortType == MP_PORT_TYPE_AP || p->PortType == MP_PORT_TYPE_WFD_GO ||
           p->PortType == MP_PORT_TYPE_SECONDARY_AP;
}

// The group key the chip refreshed while it kept the link, into the saved
// default key and onto the default port.
void install_refreshed_group_key(MP_ADAPTER* a)
{
    ULONG index = 0;
    UCHAR key[32] = {};
    auto* saved = (DOT11_CIPHER_DEFAULT_KEY_VALUE*)a->SavedDefaultKey;
    // The refreshed key replaces the key bytes whole: 16 for CCMP, 32 for
    // TKIP (its temporal key and both MIC keys).
    ULONG bytes = 0;
    if (a->SavedDefaultKeyLength && saved->AlgorithmId == kCipherCcmp)
        bytes = 16;
    else if (a->SavedDefaultKeyLength && saved->AlgorithmId == kCipherTkip)
        bytes = 32;
    if (HwWowBtPatched(a->Hw, &index, key) == NDIS_STATUS_SUCCESS && bytes && saved->usKeyLength >= bytes) {
        std::memcpy(saved->ucKey, key, bytes);
        saved->uKeyIndex = index;
        if (a->PortList[0])
            PortSetDefaultKey(a->PortList[0], saved, a->SavedDefaultKeyLength);
    }
    volatile UCHAR* wipe = key;
    for (ULONG i = 0; i < sizeof key; i++)
        wipe[i] = 0;
}

NDIS_STATUS power_up(MP_ADAPTER* a)
{
    ULONG code = 0, value = 0;
    HwProbePciDevice(a->Hw, &code, &value);
    if (a->LowPowerIntrFilter)
        InterlockedExchange(&a->InLowPower, 0);
    if (radio_off(a)) {
        HwRestoreRadioState(a->Hw, 1);
        const ULONG hardware = HwGetHwPhystate(a->Hw);
        if (a->RadioOn != hardware) {
            MpRequestPhyStateChange(a, hardware);
            if (!a->RadioOn)
                HwRadioDisable(a->Hw);
        } else {
            HwRadioDisable(a->Hw);
        }
        return NDIS_STATUS_SUCCESS;
    }
    HwRestoreRadioState(a->Hw, 1);
    if (HwWowOffloadEnabled(a->Hw) && HwIsWowSupported(a->Hw)) {
        if (a->PortList[0] && a->PortList[0]->Vap)
            wlan_update_protocol_offload(a->PortList[0]->Vap);
        install_refreshed_group_key(a);
    }
    MP_RESET_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    params.Type = 2;
    params.Flags = 0x1;
    const NDIS_STATUS status = MpResetHardware(a, &params, a->PortList[0]);
    // The stop in low power took the chip's interrupts away; the reopen and
    // the reset leave the mask as they found it.
    HwEnableInterrupts(a->Hw);
    const ULONG hardware = HwGetHwPhystate(a->Hw);
    if (a->RadioOn == hardware)
        MpForEachPort(a, [](MP_PORT* p) { PortSetDevicePower(p, kD0, nullptr); });
    else
        MpRequestPhyStateChange(a, hardware);
    return status;
}

void power_down(MP_ADAPTER* a, ULONG state, ULONG previous)
{
    if (previous == kD0) {
        MpAcquireAdapterMutex(a, "MpSetPower", __LINE__);
        if (a->State != MP_ADAPTER_STATE_INITIALIZED) {
            MpAtomicModifyFlags(a, MP_ADAPTER_LOW_POWER, 0);
            MpPauseAdapter(a, FALSE);
        }
        MpReleaseAdapterMutex(a, "MpSetPower", __LINE__);
    }
    ULONG keep_awake = 0;
    if (!radio_off(a)) {
        const UCHAR* g4 = MpGetRegistryGroup(a, 4);
        const bool skip_aps_once_kept = g4 && g4[kG4KeepAwakeSkipsAps];
        for (ULONG i = MpPortCount(a); i-- > 0;) {
            MP_PORT* p = MpPortAt(a, i);
            if (!p || (keep_awake && skip_aps_once_kept && soft_ap_like(p)))
                continue;
            ULONG keep = 0;
            PortSetDevicePower(p, state, &keep);
            if (keep)
                keep_awake = 1;
        }
    }
    HwLedSuspend(a->Hw);
    HwSetRadioState(a->Hw, keep_awake ? TRUE : FALSE);
    if (a->LowPowerIntrFilter)
        InterlockedExchange(&a->InLowPower, 1);
}

}  // namespace

NDIS_STATUS MpSetPower(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 4;
    if (length < 4)
        return NDIS_STATUS_INVALID_LENGTH;
    const ULONG state = Dot11U32(buffer, 0);
    *read = 4;
    if (state < kD0 || state > kD3)
        return NDIS_STATUS_INVALID_DATA;
    MP_ADAPTER* a = port->Adapter;
    const ULONG previous = a->DevicePowerState;
    if (state == previous)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (state == kD0) {
        result = power_up(a);
        // A data path the power change paused runs again whichever low
        // state it left: sends would stay refused after D1 or D2.
        MpAcquireAdapterMutex(a, "MpSetPower", __LINE__);
        if (a->State == MP_ADAPTER_STATE_INITIALIZED &&
            (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_LOW_POWER)) {
            MpRestartAdapter(a);
            MpAtomicModifyFlags(a, 0, MP_ADAPTER_LOW_POWER);
        }
        MpReleaseAdapterMutex(a, "MpSetPower", __LINE__);
        if (previous == kD3)
            MpForEachPort(a, [](MP_PORT* p) { PortOnPowerD0(p); });
    } else {
        power_down(a, state, previous);
    }
    a->DevicePowerState = state;
    return result;
}

NDIS_STATUS MpQueryPnpCapabilities(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < sizeof(NDIS_PNP_CAPABILITIES)) {
        *needed = sizeof(NDIS_PNP_CAPABILITIES);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    HwQueryPnpCapabilities(port->Adapter->Hw, (PNDIS_PNP_CAPABILITIES)buffer);
    *written = sizeof(NDIS_PNP_CAPABILITIES);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPowerMgmtModeStatus(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kModeStatusSize) {
        *needed = kModeStatusSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG level = 0;
    const NDIS_STATUS s = Sta11GetPowerMode(port, &level);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const ULONG state = port->Vap ? wlan_get_powersave_state(port->Vap) : 0;
    ULONG mode = 1, reason = 0;
    if (level) {
        if (state == kPowerSaveAsleep) {
            mode = 2;
            reason = port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_WFD_GO ? 4 : 3;
        } else {
            reason = 5;
        }
    }
    auto* out = (UCHAR*)buffer;
    std::memset(out, 0, kModeStatusSize);
    out[0] = NDIS_OBJECT_TYPE_DEFAULT;
    out[1] = 1;
    out[2] = kModeStatusSize;
    Dot11PutU32(out, 4, mode);
    Dot11PutU32(out, 8, level);
    Dot11PutU32(out, 12, reason);
    *written = *needed = kModeStatusSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetPowerMgmtAutoMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < 6) {
        *needed = 6;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const bool enabled = ((const UCHAR*)buffer)[4] != 0;
    PortSetPowerMode(port, enabled ? kAutoPowerSaveLevel : 0);
    port->AutoPowerMgmt = enabled ? 1 : 0;
    *read = *needed = 6;
    return NDIS_STATUS_SUCCESS;
}
