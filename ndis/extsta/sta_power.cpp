// The station's part in power management: the device's D3 and D0 (keeping
// the association for a wake offload, or leaving the BSS cleanly and
// remembering it), the 802.11 power-save level and the maker's private
// power-save hold.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::unlock;

namespace {

// Takes the station through device sleep and wake, and turns OID power levels into protocol-layer
// modes. Sleep weighs the connection state against the hardware's offload flags and then pauses
// the link or leaves it; wake reads the connection state again to resume, leave or do nothing. The
// infrastructure branches of both run with BusyCount raised and change the connection under the
// port lock, which leave_bss releases for its caller. A level arrives at Sta11SetPowerMode, which
// stores it or passes it to StaApplyPowerMode, depending on the private hold and the BSS type. The
// hold itself is switched by port type through PortStaPrivateSetA and PortStaPrivateSetB.
constexpr ULONG kWowFeatureConnected = 4;
constexpr ULONG kIdleWaitMs = 50000;
constexpr ULONG kLeaveAssociated = 11;
constexpr ULONG kStopReasonPower = 8;
constexpr ULONG kLedStateRun = 6;
constexpr ULONG kHoldLevel = 24;
constexpr uint32_t kVapParamCcxPowerSave = 1;
constexpr uint32_t kVapParamPowerHold = 28;

// Both halves are needed: during a roam ConnState stays CONNECTED while AssocState is
// STA_AS_BETWEEN, and such a station has no link to keep or to leave.
bool connected(MP_PORT* port)
{
    return conn(port).ConnState == STA_CONN_STATE_CONNECTED && conn(port).AssocState == STA_ASSOC_STATE_ASSOCIATED;
}

// Takes the BSS out of the connection (lock held; released here), leaves it
// on the air and stops it.
void leave_bss(MP_PORT* port, const char* who)
{
    // The pointer is read before CurrentBss is cleared, so the reference the connection held
    // passes to this function. ConnState is left as it was: the station is then connected without
    // an association, a state from which StaPerformRoam can join a BSS again.
    auto* bss = active_bss(port);
    conn(port).CurrentBss = nullptr;
    conn(port).AssocState = 0;
    unlock(port);
    if (!bss)
        return;
    // The entry is still in use here, so its reference is dropped after this call and not before.
    StaDisconnectFromAP(port, bss, kLeaveAssociated);
    wlan_scan_entry_reference_dec(bss, who, __LINE__);
    PortStopBss(port, kStopReasonPower, TRUE);
}

// The OID level to the protocol layer's power-save mode; false for any other.
bool protocol_mode(ULONG level, uint32_t* mode)
{
    // Accepted levels are the multiples of 8 up to 24, and the mode is the level divided by 8, so
    // 16 gives 2. A level such as 12 is refused and *mode keeps its old value.
    switch (level) {
    case 0: *mode = 0; return true;
    case 8: *mode = 1; return true;
    case 16: *mode = 2; return true;
    case 24: *mode = 3; return true;
    default: return false;
    }
}

}  // namespace

/* ---- device power ------------------------------------------------------------------------------------ */

NDIS_STATUS Sta11PowerSleep(MP_PORT* port, PULONG wake_offload)
{
    STA_PORT* sta = StaOf(port);
    KEL_HW* hw = port->Adapter->Hw;
    // Sampled once, before scans are stopped. The hardware feature, the offload decision and the
    // choice between pausing and leaving all rest on this one answer.
    const bool linked = connected(port);
    HwSetWowFeature(hw, kWowFeatureConnected, linked ? 1 : 0);
    const ULONG offload = HwGetWowOffloadFlags(hw);
    const bool armed = HwWowOffloadActive(hw) != FALSE;
    // An active offload is enough by itself, even without a link; offload flags count just when
    // there is one. Linked with flags 0 and nothing active gives false, and the BSS is left.
    const bool keep = (linked && offload) || armed;
    // A null wake_offload skips the BSS information and the report, but keep still governs the
    // branch below. The output is set to 1 or not touched at all, so the caller must initialise
    // it.
    if (wake_offload && keep) {
        if ((HwIsWowSupported(hw) || armed) && port->Vap)
            wlan_vap_set_wow_bss_info(port->Vap);
        if (offload)
            *wake_offload = 1;
    }
    StaStopScans(port, nullptr, TRUE);
    if (port->Vap)
        wlan_mlme_cancel(port->Vap);
    StaWaitForIdle(port, kIdleWaitMs);
    sta->PeriodicScanSsidFlag = sta->Config.HiddenNetwork;
    if (sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        PortPauseBssAndWait(port);
    } else {
        // Held up to the decrement at the end of this branch, across all three outcomes. Each
        // outcome also leaves the port unlocked, the last one through leave_bss.
        InterlockedIncrement(&sta->BusyCount);
        lock(port);
        // Remembered, so that the periodic scan rejoins after D0.
        if (conn(port).ConnState < STA_CONN_STATE_CONNECTED)
            StaClearLastConnectionContext(port);
        else
            StaSetLastConnectionContext(port, active_bss(port));
        // StaPerformRoam measures its time limit from this stamp. A stamp from before the sleep
        // would count the time asleep and could end the first roam after wake at once.
        ctx(port)->RoamStartTime = 0;
        if (!linked) {
            unlock(port);
        } else if (keep) {
            // The chip keeps the link: the AP buffers for a dozing station.
            wlan_mlme_send_nulldata(port->Vap, 1);
            // The null frame goes out before the pause, while the BSS is still running. Both calls
            // are made under the port lock, unlike the leave path, which unlocks first.
            wlan_mlme_pause_bss(port->Vap);
            unlock(port);
        } else {
            leave_bss(port, "Sta11PowerSleep");
        }
        InterlockedDecrement(&sta->BusyCount);
    }
    ctx(port)->AssociatedOnce = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11PowerWakeup(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    KEL_HW* hw = port->Adapter->Hw;
    // Keys go back before the BSS is resumed below, so that traffic after the resume finds them in
    // place.
    if (port->Vap)
        ieee80211_reinstall_node_keys(port->Vap);
    if (sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        StaAdhocResume(port);
    } else {
        InterlockedIncrement(&sta->BusyCount);
        lock(port);
        // A sleep that left the BSS set AssocState to 0, so that case ends up here and nothing is
        // resumed.
        if (!connected(port)) {
            unlock(port);
        } else if (HwIsWakeReasonPattern(hw)) {
            // Woken by a frame: the peer's state is no longer trusted.
            leave_bss(port, "Sta11PowerWakeup");
        } else {
            wlan_mlme_resume_bss(port->Vap);
            unlock(port);
            HwLedSetState(hw, kLedStateRun);
        }
        InterlockedDecrement(&sta->BusyCount);
    }
    sta->AfterWake = 1;
    // The whole list goes: the offload's deferral does not hold this flush.
    lock(port);
    // The deferral must be cleared before the table flush further down. The lock covers these
    // fields alone and is released before the flush; the state may be absent, and the flush still
    // runs.
    STA_NLO_STATE* nlo = StaNloState(port);
    if (nlo) {
        nlo->FlushDeferred = 0;
        if (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN)
            nlo->Woken = 1;
    }
    unlock(port);
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}

/* ---- power-save level ---------------------------------------------------------------------------------- */

NDIS_STATUS StaApplyPowerMode(MP_PORT* port, ULONG level)
{
    // Does not look at the hold or at the BSS type; Sta11SetPowerMode checks those first, and a
    // direct caller bypasses them. The configuration changes after the protocol layer has accepted
    // the mode, and it stores the OID level, 24 for example, not the mode 3.
    uint32_t mode = 0;
    if (!protocol_mode(level, &mode))
        return NDIS_STATUS_INVALID_DATA;
    const int result = wlan_set_powersave(port->Vap, mode);
    if (result == 0)
        StaOf(port)->Config.PowerSaveMode = level;
    if (StaCcxGetAssociationMode(port))
        wlan_vap_param_set(port->Vap, kVapParamCcxPowerSave, 1);
    return result == 0 ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)result;
}

NDIS_STATUS Sta11SetPowerMode(MP_PORT* port, ULONG level)
{
    STA_CONFIG& c = StaOf(port)->Config;
    uint32_t mode = 0;
    // Checked ahead of the hold, so a bad level is refused even while levels are merely being
    // stored. The converted mode is not used here.
    if (!protocol_mode(level, &mode))
        return NDIS_STATUS_INVALID_DATA;
    if (c.PrivatePowerSaveHold) {
        c.HeldPowerSaveMode = level;
        return NDIS_STATUS_SUCCESS;
    }
    // An independent BSS has its level recorded and reported as success without a call into the
    // protocol layer.
    if (c.DesiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        c.PowerSaveMode = level;
        return NDIS_STATUS_SUCCESS;
    }
    return StaApplyPowerMode(port, level);
}

NDIS_STATUS Sta11GetPowerMode(MP_PORT* port, PULONG level)
{
    // During the hold a query returns the stored level, so a caller that sets 8 reads 8 back
    // although PowerSaveMode has not changed.
    const STA_CONFIG& c = StaOf(port)->Config;
    *level = c.PrivatePowerSaveHold ? c.HeldPowerSaveMode : c.PowerSaveMode;
    return NDIS_STATUS_SUCCESS;
}

/* ---- the private power-save hold -------------------------------------------------------------------------- */

NDIS_STATUS StaPrivatePowerHoldOn(MP_PORT* port)
{
    STA_CONFIG& c = StaOf(port)->Config;
    c.PrivatePowerSaveHold = 1;
    c.BackgroundScan = 0;
    if (UCHAR* g2 = MpGetRegistryGroup(port->Adapter, 2))
        MpStoreInteger(g2 + MP_G2_BK_SCAN_ENABLE, 4, 0);
    StaCancelPortScans(port, STA_CANCEL_PERIODIC | STA_CANCEL_OS | STA_CANCEL_OFFLOAD);
    c.HeldPowerSaveMode = c.PowerSaveMode;
    Sta11SetPowerMode(port, kHoldLevel);
    wlan_sta_power_force_sleep(port->Vap, 1);
    wlan_vap_param_set(port->Vap, kVapParamPowerHold, 1);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaPrivatePowerHoldOff(MP_PORT* port)
{
    STA_CONFIG& c = StaOf(port)->Config;
    // Cleared before the Sta11SetPowerMode call below, which would otherwise just store the level
    // again.
    c.PrivatePowerSaveHold = 0;
    const UCHAR* g2 = MpGetRegistryGroup(port->Adapter, 2);
    c.BackgroundScan = g2 ? (UCHAR)MpRegU32(g2, MP_G2_BK_SCAN_ENABLE) : 0;
    Sta11SetPowerMode(port, c.HeldPowerSaveMode);
    // The node comes with a reference that has to be given back after the frame is sent. Without a
    // vap or a BSS node the frame is skipped.
    if (ieee80211_node* bss = port->Vap ? ieee80211_vap_get_bss_node_ref(port->Vap) : nullptr) {
        ieee80211_send_nulldata(bss, 0);
        ieee80211_node_unref(bss);
    }
    wlan_vap_param_set(port->Vap, kVapParamPowerHold, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortStaPrivateSetA(MP_PORT* port)
{
    // Access-point types, and type 7 with them, answer NOT_SUPPORTED, while an unknown type
    // answers INVALID_PARAMETER, so the caller can tell the two apart.
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return StaPrivatePowerHoldOn(port);
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_AMP:
    case 7:
    case MP_PORT_TYPE_SECONDARY_AP: return NDIS_STATUS_NOT_SUPPORTED;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: return P2pClientPrivateSetA(port);
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS PortStaPrivateSetB(MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return StaPrivatePowerHoldOff(port);
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_AMP:
    case 7:
    case MP_PORT_TYPE_SECONDARY_AP: return NDIS_STATUS_NOT_SUPPORTED;
    case MP_PORT_TYPE_SECONDARY_STA: return P2pClientPrivateSetB(port);
    default: return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS Sta11SetPowerSaveParam(MP_PORT* port, ULONG value)
{
    // Just the low byte counts: 0x101 acts as 1 and 0x100 as 0.
    return wlan_sta_power_force_sleep(port->Vap, (int)(value & 0xFF)) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

/* ---- the transmit gate and completion hook ---------------------------------------------------------------- */

BOOLEAN StaCanTransmit(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    if (!vap)
        return FALSE;
    ieee80211_radio* ic = vap->iv_ic;
    // Not while a channel switch the AP announced is under way. The channel
    // changes under the resource manager's timer on another processor.
    ieee80211_chan* cur = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE);
    // The channel pointer was loaded once, so the pointer tested for being real is the same one
    // whose flags are read, even if the radio changes channel in between.
    if (ic->ic_csa_running || (ieee80211_chan_is_real(cur) && (cur->ic_flagext & 0x20)))
        return FALSE;
    // A scan that has taken the radio off the home channel also closes the gate.
    return wlan_scan_on_home_channel(vap) ? TRUE : FALSE;
}

void StaTxCompletionHook(MP_PORT* port, wbuf* frame, const void* tx_status)
{
    StaCcxTxComplete(port, frame, tx_status);
}
