// The port manager: ports by type, their operations (one switch on the type
// each), vap deletion and BSS stop waits, lookup, the type change of an
// operation-mode set and the traffic gates of the port's vap.
#include "ndis/port_main.h"

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/p2p/port_roles.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// After this time PortDeleteVap reports the slow deletion and goes on waiting; it is not a point
// of giving up.
constexpr UINT kVapDeleteWaitMs = 10000;
// Unlike the deletion wait, this one ends the waiting: PortStopOrPauseBss returns once it has run
// out.
constexpr UINT kBssStopWaitMs = 2000;
// Microseconds, as NdisMSleep takes them: 10 ms between two looks at the adapter's flags.
constexpr ULONG kTypeChangePollUs = 10 * 1000;
// Port11SetCurrentOperationMode sets both bits in one exchange and clears both when the type
// change is over.
constexpr ULONG kAdapterTypeChangeFlags = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET;
// Set on a frame while PortApForwardFrame tries to relay it, and taken off again when the frame is
// dropped.
constexpr uint32_t kWbufRelayed = 0x400;
// Receive contexts that relaying must leave for ordinary reception; see the test in
// PortApForwardFrame.
constexpr ULONG kRelayReserve = 32;

// Changes the flags under the port's lock, so that two callers' read-modify-write sequences cannot
// lose each other's bits. A bit given in both masks ends up clear, because the clearing is applied
// last.
void set_flags(MP_PORT* port, ULONG set, ULONG clear)
{
    kdl_os_spin_lock(&port->Lock);
    port->Flags = (port->Flags | set) & ~clear;
    os_spin_unlock(&port->Lock);
}

// Cancels under the port's own requestor id and asks for the wait. A port without a vap has no
// scan to cancel. The id must still be registered, which is why PortStop clears it after the
// type's stop.
void scan_cancel_all(MP_PORT* port)
{
    if (port->Vap)
        wlan_scan_cancel(port->Vap, port->ScanRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

// The types' operation modes at creation; 0 for a type outside 1..9.
ULONG mode_of_type(MP_PORT_TYPE type)
{
    switch (type) {
    case MP_PORT_TYPE_STA:
    case MP_PORT_TYPE_SECONDARY_STA:
        return DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_SECONDARY_AP:
        return DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    case MP_PORT_TYPE_WFD_DEVICE:
        return DOT11_OPERATION_MODE_WFD_DEVICE;
    case MP_PORT_TYPE_WFD_CLIENT:
        return DOT11_OPERATION_MODE_WFD_CLIENT;
    case MP_PORT_TYPE_WFD_GO:
        return DOT11_OPERATION_MODE_WFD_GROUP_OWNER;
    case MP_PORT_TYPE_AMP:
        return DOT11_OPERATION_MODE_AMP;
    case MP_PORT_TYPE_P2P_DEVICE:
        return DOT11_OPERATION_MODE_P2P_DEVICE;
    default:
        return 0;
    }
}

// The reverse of mode_of_type, which maps primary and secondary ports to the same mode; the
// secondary flag is needed to tell them apart again. It matters for the station and access point
// modes alone: a secondary port given the group owner mode still becomes MP_PORT_TYPE_WFD_GO.
MP_PORT_TYPE type_of_mode(ULONG mode, BOOLEAN secondary)
{
    MP_PORT_TYPE type;
    switch (mode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_AP:
        type = MP_PORT_TYPE_AP;
        break;
    case DOT11_OPERATION_MODE_WFD_DEVICE:
        type = MP_PORT_TYPE_WFD_DEVICE;
        break;
    case DOT11_OPERATION_MODE_WFD_GROUP_OWNER:
        type = MP_PORT_TYPE_WFD_GO;
        break;
    case DOT11_OPERATION_MODE_WFD_CLIENT:
        type = MP_PORT_TYPE_WFD_CLIENT;
        break;
    case DOT11_OPERATION_MODE_AMP:
        type = MP_PORT_TYPE_AMP;
        break;
    case DOT11_OPERATION_MODE_P2P_DEVICE:
        type = MP_PORT_TYPE_P2P_DEVICE;
        break;
    // A mode not listed above falls back to the station type instead of being refused.
    default:
        type = MP_PORT_TYPE_STA;
        break;
    }
    if (secondary && type == MP_PORT_TYPE_STA)
        return MP_PORT_TYPE_SECONDARY_STA;
    if (secondary && type == MP_PORT_TYPE_AP)
        return MP_PORT_TYPE_SECONDARY_AP;
    return type;
}

}  // namespace

/* ---- creation and destruction ------------------------------------------------------------- */

NDIS_STATUS PortAllocate(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** out)
{
    MP_PORT* port = nullptr;
    NDIS_STATUS status;
    *out = nullptr;
    switch (type) {
    case MP_PORT_TYPE_STA:
        status = StaAllocatePort(adapter, type, address, &port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = ApAllocatePort(adapter, type, address, &port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = WfdAllocatePort(adapter, address, &port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pClientAllocatePort(adapter, type, address, &port);
        break;
    case MP_PORT_TYPE_AMP:
        status = Amp11AllocatePort(adapter, address, &port);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        status = P2pDevAllocatePort(adapter, address, &port);
        break;
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // An allocator can fail after it has already handed back an object; that half-built port
        // is torn down here, and the caller gets just the status.
        if (port)
            PortTerminate(port);
        return status;
    }
    // From here on set_flags and the operations that take PortMutex can be used on the port; both
    // need these objects initialised.
    kdl_os_spin_lock_init(&port->Lock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->PortType = type;
    // A default derived from the type. On a mode change PortApplyOperationMode overwrites it with
    // the mode the request named.
    port->OperationMode = mode_of_type(type);
    port->PortState = MP_PORT_STATE_INIT;
    port->HoldCount = 1;
    port->VirtualStation = 0;
    port->Secondary = 0;
    port->PortNumber = 0;
    // Or-ed in, so that flags the type's allocator has already set are kept.
    port->Flags = port->Flags | MP_PORT_FLAG_NOT_READY;
    *out = port;
    return NDIS_STATUS_SUCCESS;
}

// Undoes the common part first and calls the type's terminate last, since that one disposes of the
// object: the port pointer must not be used after this returns.
void PortTerminate(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    // A port whose allocation failed early may not have its adapter yet, and then there are no
    // adapter masks to clean.
    if (a) {
        LOCK_STATE state;
        NdisAcquireReadWriteLock(&a->PortLock, TRUE, &state);
        // The masks hold one bit per port index: index 2 clears 0x4. A bit left behind would be
        // inherited by the next port that gets this slot, as PortChangePortType reuses the index.
        // The write lock keeps the data path from seeing the two masks half updated.
        a->PromiscuousPorts &= ~(1u << port->PortIndex);
        a->AllMulticastPorts &= ~(1u << port->PortIndex);
        NdisReleaseReadWriteLock(&a->PortLock, &state);
    }
    for (auto& e : port->NotificationEvents) {
        // The handle is closed and both pointers are cleared, so nothing later in the teardown can
        // close it twice or signal a stale event.
        if (e.Handle)
            ZwClose(e.Handle);
        e.Handle = nullptr;
        e.Event = nullptr;
    }
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        StaTerminatePort(port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        ApTerminate(port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        WfdTerminate(port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        P2pClientTerminate(port);
        break;
    case MP_PORT_TYPE_AMP:
        Amp11Terminate(port);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        P2pDevTerminate(port);
        break;
    default:
        break;
    }
}

/* ---- per-type operations -------------------------------------------------------------------- */

NDIS_STATUS PortStart(MP_PORT* port)
{
    NDIS_STATUS status;
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        // The registry setting is applied before the station starts, so the start already runs
        // with it.
        StaCcxSetEnabled(port, MpRegU32(MpGetRegistryGroup(port->Adapter, 2), MP_G2_CCX_ENABLE));
        status = StaStartPort(port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = ApStartPort(port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = NDIS_STATUS_SUCCESS;
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pClientStart(port);
        break;
    case MP_PORT_TYPE_AMP:
        status = Amp11Start(port);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        status = P2pDevStart(port);
        break;
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The id names this port in later scan calls such as scan_cancel_all. It needs a vap, and a
    // port that failed to start gets none; PortStop gives it back.
    if (status == NDIS_STATUS_SUCCESS && port->Vap)
        wlan_scan_get_requestor_id(port->Vap, "Port", &port->ScanRequestor);
    return status;
}

void PortStop(MP_PORT* port)
{
    // Raised before the type's stop runs, so that whoever looks at the flags meanwhile already
    // sees a stopping port.
    set_flags(port, MP_PORT_FLAG_STOPPED, 0);
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        StaStopPort(port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        ApStopPort(port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        WfdStop(port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
        P2pClientStop(port);
        break;
    case MP_PORT_TYPE_SECONDARY_STA:
        P2pClientCommonStop(port);
        break;
    case MP_PORT_TYPE_AMP:
        Amp11StopPort(port, 1);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        P2pDevStop(port);
        break;
    default:
        return;
    }
    // Done after the type's stop, because cancelling scans during the stop still needs the id.
    if (port->Vap)
        wlan_scan_clear_requestor_id(port->Vap, port->ScanRequestor);
}

// Drops one hold under PortMutex. While others remain it reports success and changes nothing else;
// the last one runs the station's release and opens the port. A fresh port has HoldCount 1, so a
// single call takes it to 0 and makes it ready.
NDIS_STATUS PortRelease(MP_PORT* port)
{
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (InterlockedDecrement(&port->HoldCount) > 0) {
        KeReleaseMutex(&port->PortMutex, FALSE);
        return status;
    }
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaReleasePort(port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_AMP:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA:
    case MP_PORT_TYPE_SECONDARY_AP:
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    // The not-ready flag goes after the type's release has run, whatever status that returned.
    set_flags(port, 0, MP_PORT_FLAG_NOT_READY);
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// First half of a reset. The resetting flag is set here and stays set on return, even when the
// type reports an error, so each call has to be paired with PortResetEnd. PortMutex is held just
// for the call, not across the reset. The wait has no timeout, so the caller must be at an IRQL
// that allows blocking.
NDIS_STATUS PortResetStart(MP_PORT* port, ULONG kind)
{
    NDIS_STATUS status;
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    set_flags(port, MP_PORT_FLAG_RESETTING, 0);
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaResetStartPort(port, kind);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = ApResetStart(port, kind);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = WfdResetStart(port, kind);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
        status = P2pClientResetStart(port, kind);
        break;
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pClientResetStartSecondary(port, kind);
        break;
    case MP_PORT_TYPE_AMP:
        status = Amp11ResetStart(port);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        status = P2pDevResetStart(port, kind);
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// Second half of a reset. Types without work of their own succeed at once, and the resetting flag
// is cleared for them as well, so a failing type cannot leave its port marked as resetting.
NDIS_STATUS PortResetEnd(MP_PORT* port, ULONG kind)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaResetEndPort(port, kind);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = WfdResetEnd(port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
        status = P2pClientResetEnd(port, kind);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_AMP:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA:
    case MP_PORT_TYPE_SECONDARY_AP:
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    set_flags(port, 0, MP_PORT_FLAG_RESETTING);
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// Passes the removal to the type under PortMutex, so it cannot overlap a reset step, a cancel or a
// release of the same port.
NDIS_STATUS PortOnSurpriseRemoval(MP_PORT* port)
{
    NDIS_STATUS status;
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaSurpriseRemoval(port);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = ApOnSurpriseRemoval(port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = WfdOnSurpriseRemoval(port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pClientOnSurpriseRemoval(port);
        break;
    case MP_PORT_TYPE_AMP:
        status = Amp11OnSurpriseRemoval(port);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        status = P2pDevOnSurpriseRemoval(port);
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// The station and the peer-to-peer types honour scan_id and wait. The access point types and AMP
// ignore both: they cancel all scans of the port's requestor and wait for the end, so a caller
// passing wait FALSE can still block here.
NDIS_STATUS PortCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaCancelActivity(port, scan_id, wait);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_AMP:
    case MP_PORT_TYPE_SECONDARY_AP:
        scan_cancel_all(port);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pCancelActivity(port, scan_id, wait);
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// The station accepts the states 1 (wake) and 4 (sleep) and refuses the others; the other types
// get the state as it is and judge it themselves. wake_offload reaches the station's sleep path
// alone, so it stays unwritten for the rest.
NDIS_STATUS PortSetDevicePower(MP_PORT* port, ULONG device_state, PULONG wake_offload)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        if (device_state == 1)
            return Sta11PowerWakeup(port);
        if (device_state == 4)
            return Sta11PowerSleep(port, wake_offload);
        return NDIS_STATUS_INVALID_PARAMETER;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        return ApSetPower(port, device_state);
    case MP_PORT_TYPE_WFD_DEVICE:
        return WfdSetPower(port, device_state);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA:
        // The client's power call yields no status here, so this type reports success whatever the
        // state was.
        P2pClientSetPower(port, device_state, nullptr);
        return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_AMP:
        return Amp11SetPower(port, device_state, nullptr);
    case MP_PORT_TYPE_P2P_DEVICE:
        return P2pDevSetPower(port, device_state);
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS PortRestart(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_STA)
        return StaRestartPort(port);
    // No work for the other types: a known type succeeds and an unknown one is refused, with the
    // mode lookup as the test.
    return mode_of_type(port->PortType) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PARAMETER;
}

NDIS_STATUS PortOnPowerD0(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_STA)
        return Sta11ReportWake(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortSetPowerMode(MP_PORT* port, ULONG power_mode)
{
    if (port->PortType == MP_PORT_TYPE_STA)
        return Sta11SetPowerMode(port, power_mode);
    return mode_of_type(port->PortType) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PARAMETER;
}

// Called with a port of any type; it acts on the two device types and passes over the others, so a
// reset can run it over the whole port list. PortP2pPostReset is its counterpart.
void PortP2pPreReset(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_WFD_DEVICE)
        WfdPreReset(port);
    else if (port->PortType == MP_PORT_TYPE_P2P_DEVICE)
        P2pDevPreReset(port);
}

void PortP2pPostReset(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_WFD_DEVICE)
        WfdPostReset(port);
    else if (port->PortType == MP_PORT_TYPE_P2P_DEVICE)
        P2pDevPostReset(port);
}

// The station alone can hold back sending. The port's blocked flags are not looked at here;
// PortTransmitFrame checks them for the frame itself.
BOOLEAN PortCanSend(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_STA)
        return StaCanTransmit(port);
    return TRUE;
}

// Accepts a null port, so a lookup result can be passed in unchecked. Both states must agree: a
// connection that is up while the association is not yet complete, or no longer so, counts as not
// connected.
BOOLEAN PortIsStaConnected(MP_PORT* port)
{
    if (!port || port->PortType != MP_PORT_TYPE_STA)
        return FALSE;
    STA_PORT* sta = StaOf(port);
    return sta->Conn.ConnState == STA_CONN_STATE_CONNECTED && sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED;
}

// Reports discovery for the two device types. The type test comes first because the state behind
// WfdIsDiscovering belongs to those ports; for others the answer is FALSE.
BOOLEAN PortWfdActivityFlagA(MP_PORT* port)
{
    if (port->PortType != MP_PORT_TYPE_WFD_DEVICE && port->PortType != MP_PORT_TYPE_P2P_DEVICE)
        return FALSE;
    return WfdIsDiscovering(port);
}

// The same test for listening.
BOOLEAN PortWfdActivityFlagB(MP_PORT* port)
{
    if (port->PortType != MP_PORT_TYPE_WFD_DEVICE && port->PortType != MP_PORT_TYPE_P2P_DEVICE)
        return FALSE;
    return WfdIsListening(port);
}

// True when one or more of the bits in MP_PORT_BLOCKED are set. The flags are read without the
// port's lock, so the answer holds for the moment of the read.
BOOLEAN PortIsBlocked(MP_PORT* port) { return (port->Flags & MP_PORT_BLOCKED) != 0; }

/* ---- vap deletion and BSS stop ------------------------------------------------------------------ */

void PortDeleteVap(MP_PORT* port)
{
    // The expected event is set and the old signal cleared before the deletion starts. In the
    // opposite order, a deletion that finishes inside the call would have its signal wiped and the
    // wait would not end.
    InterlockedExchange(&port->ExpectedVapEvent, MP_VAP_EVENT_DELETED);
    NdisResetEvent(&port->PortEvent);
    PVOID object = P2pPortProtocolObject(port);
    switch (port->PortType) {
    case MP_PORT_TYPE_P2P_DEVICE:
        wlan_p2p_delete((struct ieee80211_p2p_device*)object);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        wlan_p2p_prot_delete((struct ieee80211_p2p_prot*)object);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
        // The client's own vap cleanup has to run while the protocol object still exists; the
        // secondary station goes straight to the deletion.
        WfdClientDeleteVap(port);
        wlan_p2p_client_delete((struct ieee80211_p2p_client*)object);
        break;
    case MP_PORT_TYPE_SECONDARY_STA:
        wlan_p2p_client_delete((struct ieee80211_p2p_client*)object);
        break;
    case MP_PORT_TYPE_WFD_GO:
        // The group owner is detached from the protocol object first, while it is still valid; the
        // next call deletes it. A secondary access point has no such tie and skips this step.
        wlan_p2p_prot_go_detach((struct ieee80211_p2p_go*)object);
        wlan_p2p_GO_delete((struct ieee80211_p2p_go*)object);
        break;
    case MP_PORT_TYPE_SECONDARY_AP:
        wlan_p2p_GO_delete((struct ieee80211_p2p_go*)object);
        break;
    default:
        // The private record and the application element handle hang on the vap, so they are freed
        // before it.
        PortFreeVapPrivateRecord(port);
        if (port->AppIeHandle) {
            wlan_mlme_app_ie_delete((wlan_mlme_app_ie_t)port->AppIeHandle);
            // Cleared so that a second pass through here cannot delete the same handle again.
            port->AppIeHandle = nullptr;
        }
        wlan_vap_delete(port->Vap);
        break;
    }
    // The vap's record goes only when its deletion event arrives; the port
    // must outlive it, so a late event is waited for however long it takes.
    if (!NdisWaitEvent(&port->PortEvent, kVapDeleteWaitMs)) {
        kel_report_misuse("PortDeleteVap: the vap's deletion is still running after 10 s");
        // For NdisWaitEvent a time of 0 means no limit, not a poll.
        NdisWaitEvent(&port->PortEvent, 0);
    }
    // Back to none, so that a later event of the same kind does not signal a wait nobody is in.
    InterlockedExchange(&port->ExpectedVapEvent, MP_VAP_EVENT_NONE);
}

// Stops or pauses the BSS, with an optional wait for the stopped event. The result is that of the
// request; a wait that runs out after 2 s does not change it. Pausing has no reason code, so
// reason is ignored then.
NDIS_STATUS PortStopOrPauseBss(MP_PORT* port, ULONG reason, BOOLEAN wait, BOOLEAN pause)
{
    if (wait) {
        // Armed before the request, as in PortDeleteVap, so that an event raised during the call
        // itself is not missed. Without a wait the expected event is left alone.
        InterlockedExchange(&port->ExpectedVapEvent, MP_VAP_EVENT_BSS_STOPPED);
        NdisResetEvent(&port->PortEvent);
    }
    NDIS_STATUS status = pause ? wlan_mlme_pause_bss(port->Vap) : wlan_mlme_stop_bss(port->Vap, reason);
    if (wait) {
        NdisWaitEvent(&port->PortEvent, kBssStopWaitMs);
        InterlockedExchange(&port->ExpectedVapEvent, MP_VAP_EVENT_NONE);
    }
    return status;
}

NDIS_STATUS PortStopBss(MP_PORT* port, ULONG reason, BOOLEAN wait) { return PortStopOrPauseBss(port, reason, wait, FALSE); }

// The 0 stands in the unused reason argument; pausing waits for the same stopped event as a stop
// does.
NDIS_STATUS PortPauseBssAndWait(MP_PORT* port) { return PortStopOrPauseBss(port, 0, TRUE, TRUE); }

// Wakes the thread waiting in PortDeleteVap or PortStopOrPauseBss when the event is the one it
// armed. Other events pass without a signal, so a stop event cannot end a wait for a deletion.
void PortOnVapEvent(PVOID, PVOID, MP_PORT* port, ULONG event)
{
    if (!port)
        return;
    // Exchanging 0 for 0 leaves the value as it is and serves as an atomic read. The test for none
    // is needed because an idle port expects exactly that value, and a none event would match it.
    if (event != MP_VAP_EVENT_NONE && (LONG)event == InterlockedCompareExchange(&port->ExpectedVapEvent, 0, 0))
        NdisSetEvent(&port->PortEvent);
    // Handled apart from the wait above: a lost link goes to the station whether or not a thread
    // is waiting.
    if (event == MP_VAP_EVENT_LINK_LOST && port->PortType == MP_PORT_TYPE_STA)
        Sta11OnLinkLost(port);
}

/* ---- lookup -------------------------------------------------------------------------------------- */

MP_PORT* PortFindByNumber(MP_ADAPTER* adapter, ULONG number)
{
    const ULONG count = MpPortCount(adapter);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* port = MpPortAt(adapter, i);
        if (port && port->PortNumber == number)
            return port;
    }
    return nullptr;
}

// Returns the first AMP port in slot order, or null when the adapter has none.
MP_PORT* MpFindAmpPort(MP_ADAPTER* adapter)
{
    const ULONG count = MpPortCount(adapter);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* port = MpPortAt(adapter, i);
        if (port && port->PortType == MP_PORT_TYPE_AMP)
            return port;
    }
    return nullptr;
}

/* ---- type change and operation mode ----------------------------------------------------------------- */

NDIS_STATUS PortChangePortType(MP_PORT* port, MP_PORT_TYPE new_type, MP_PORT** new_port)
{
    const ULONG number = port->PortNumber;
    const ULONG index = port->PortIndex;
    MP_ADAPTER* a = port->Adapter;
    PNDIS_OID_REQUEST current = port->CurrentOidRequest;
    const ULONG filter = port->PacketFilter;
    MP_INTERNAL_OID_REQUEST* queued = port->QueuedRequests;
    UCHAR address[6];
    // The creation address is copied by value, since the array lives inside the object that is
    // about to go. It makes the new port come up with the same address as the old one.
    NdisMoveMemory(address, port->CreationAddress, sizeof address);
    const ULONG vsta = port->VirtualStation & 0xFF;
    const ULONG secondary = port->Secondary & 0xFF;
    const MP_PORT_TYPE old_type = port->PortType;
    *new_port = nullptr;

    PortTerminate(port);
    MP_PORT* p = nullptr;
    NDIS_STATUS status = PortAllocate(a, new_type, address, &p);
    // Remembers why the new type was refused while status goes on to track the fallback port; this
    // is the error the caller finally gets.
    NDIS_STATUS refused = NDIS_STATUS_SUCCESS;
    if (status != NDIS_STATUS_SUCCESS) {
        // Without a port of the new type the slot gets one of the old type
        // again, so that the adapter keeps a port to configure; the caller
        // still hears of the failure.
        refused = status;
        // The switch below starts the port by new_type, so it has to follow the fallback.
        new_type = old_type;
        status = PortAllocate(a, new_type, address, &p);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Only the slot's pointer value is compared: the old object is gone.
        MpRemovePortFromList(a, port, "PortChangePortType");
        return refused != NDIS_STATUS_SUCCESS ? refused : status;
    }
    // The identity of the slot and the requests in progress move over. Without CurrentOidRequest
    // and the queue, requests accepted by the old port would be lost with it.
    p->PortNumber = number;
    p->PortIndex = index;
    p->CurrentOidRequest = current;
    p->PacketFilter = filter;
    p->QueuedRequests = queued;
    NdisMoveMemory(p->CreationAddress, address, sizeof address);
    p->VirtualStation = vsta;
    p->Secondary = secondary;
    // Each queued request points back at its port; left alone, these pointers would lead to the
    // destroyed object.
    for (MP_INTERNAL_OID_REQUEST* r = queued; r; r = r->Next)
        r->Port = p;
    // Published once its fields are filled in, so a lookup by number does not find a port still
    // numbered 0.
    MpSetPortAt(a, index, p);

    switch (new_type) {
    case MP_PORT_TYPE_STA:
        StaCcxSetEnabled(p, MpRegU32(MpGetRegistryGroup(a, 2), MP_G2_CCX_ENABLE));
        status = StaStartPort(p);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = ApStartPort(p);
        break;
    // The device types need no start here, as the port manager has nothing to set up for them
    // beyond the scan requestor below.
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_P2P_DEVICE:
        status = NDIS_STATUS_SUCCESS;
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
        // The OS makes its client port this way (a created MAC given the
        // client mode): without its start the port could never connect.
        status = P2pClientStart(p);
        break;
    default:
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
    }
    // The old requestor id went with PortStop, so the replacement registers anew, as in PortStart.
    if (status == NDIS_STATUS_SUCCESS && p->Vap)
        wlan_scan_get_requestor_id(p->Vap, "Port", &p->ScanRequestor);
    *new_port = p;
    if (refused != NDIS_STATUS_SUCCESS) {
        // The old mode back, as it ran before the request.
        if (status == NDIS_STATUS_SUCCESS)
            PortRelease(p);
        // The replacement's vap is a new one, so the cached addresses are read back from it. On
        // the normal path Port11SetCurrentOperationMode does the same after its release.
        if (p->Vap) {
            NdisMoveMemory(p->HardwareAddress, wlan_vap_get_hwaddr(p->Vap), 6);
            NdisMoveMemory(p->MacAddress, wlan_vap_get_macaddr(p->Vap), 6);
        }
        // The port may be running again under its old type, yet the request itself was not met.
        return refused;
    }
    return status;
}

// Records the mode and puts the port back to its initial state. The station has more to do for a
// mode; the other known types just succeed.
NDIS_STATUS PortApplyOperationMode(MP_PORT* port, const DOT11_CURRENT_OPERATION_MODE* mode)
{
    port->OperationMode = mode->uCurrentOpMode;
    port->PortState = MP_PORT_STATE_INIT;
    if (port->PortType == MP_PORT_TYPE_STA)
        return StaSetOperationMode(port, mode);
    return mode_of_type(port->PortType) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PARAMETER;
}

void PortQueryOpModeCapability(MP_PORT* port, PVOID record)
{
    // Writes the one field by its offset in the caller's record.
    Dot11PutU32(record, offsetof(DOT11_CURRENT_OPERATION_MODE, uCurrentOpMode), port->OperationMode);
}

// Sets the mode of a port and, when the mode calls for another type, swaps the port object under a
// paused adapter. *new_port is what the caller must use afterwards: the same port, its
// replacement, or null when no port could be kept.
NDIS_STATUS Port11SetCurrentOperationMode(MP_PORT* port, MP_PORT** new_port, const DOT11_CURRENT_OPERATION_MODE* mode)
{
    MP_ADAPTER* a = port->Adapter;
    *new_port = port;
    // The shortcut is closed to secondary ports: they share their mode value with the primary
    // type, so an equal mode does not prove that nothing has to be done.
    if (!port->Secondary && mode->uCurrentOpMode == port->OperationMode)
        return NDIS_STATUS_SUCCESS;

    const MP_PORT_TYPE type = type_of_mode(mode->uCurrentOpMode, port->Secondary != 0);
    const bool change = type != port->PortType;
    if (change) {
        // Stopped before the adapter is claimed and paused, while the old object and its scan
        // requestor are intact.
        PortStop(port);
        for (;;) {
            // Flags 0x1 and 0x2 go on together only when 0x2 is clear.
            LONG old = InterlockedCompareExchange(&a->Flags, 0, 0);
            // The exchange succeeds if no flag changed since the read. When another thread altered
            // an unrelated bit, the loop retries at once; when an internal reset is under way, it
            // sleeps 10 ms before looking again.
            if (!(old & MP_ADAPTER_INTERNAL_RESET) &&
                InterlockedCompareExchange(&a->Flags, old | (LONG)kAdapterTypeChangeFlags, old) == old)
                break;
            if (old & MP_ADAPTER_INTERNAL_RESET)
                NdisMSleep(kTypeChangePollUs);
        }
    }
    // Taken after the flags are claimed, so a thread polling for them above does not hold the
    // mutex that the current owner needs to finish.
    MpAcquireAdapterMutex(a, "Port11SetCurrentOperationMode", __LINE__);
    MpInternalPause(a);
    NDIS_STATUS status;
    if (!change) {
        status = PortApplyOperationMode(port, mode);
    } else {
        MP_PORT* p = nullptr;
        status = PortChangePortType(port, type, &p);
        if (status != NDIS_STATUS_SUCCESS || !p) {
            // A port that came back with an error is the old type restored, or a new one that did
            // not start; either way it occupies the slot and the caller must switch to it.
            if (p) {
                *new_port = p;
            } else {
                *new_port = nullptr;
                // Makes sure that a null port is not paired with a success status.
                status = status != NDIS_STATUS_SUCCESS ? status : NDIS_STATUS_FAILURE;
            }
            // The failure path also has to restart the adapter, release the mutex and clear both
            // flags; skipping one would leave the adapter paused or later type changes polling for
            // good.
            MpInternalRestart(a);
            MpReleaseAdapterMutex(a, "Port11SetCurrentOperationMode", __LINE__);
            MpAtomicModifyFlags(a, 0, (LONG)kAdapterTypeChangeFlags);
            return status;
        }
        // The allocation set the type's default mode; this puts in the one requested.
        PortApplyOperationMode(p, mode);
        // Drops the hold from PortAllocate, which takes the count from 1 to 0 and makes the port
        // ready.
        status = PortRelease(p);
        if (p->Vap) {
            NdisMoveMemory(p->HardwareAddress, wlan_vap_get_hwaddr(p->Vap), 6);
            NdisMoveMemory(p->MacAddress, wlan_vap_get_macaddr(p->Vap), 6);
        }
        *new_port = p;
        MpAtomicModifyFlags(a, 0, (LONG)kAdapterTypeChangeFlags);
    }
    MpInternalRestart(a);
    MpReleaseAdapterMutex(a, "Port11SetCurrentOperationMode", __LINE__);
    return status;
}

/* ---- traffic gates ---------------------------------------------------------------------------------- */

int32_t PortTransmitFrame(MP_PORT* port, wbuf* frame, uint32_t a, uint32_t b)
{
    if (PortIsBlocked(port)) {
        frame->status |= 0x1;
        MpWbufRelease(frame);
        return NDIS_STATUS_FAILURE;
    }
    return HwTxSend(frame, a, b);
}

// Gate for received data. On a blocked port the frame is freed and 0 returned; otherwise the
// receive queue takes it over. In both cases the frame has left the caller's hands.
int32_t PortRxIndicate(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    if (PortIsBlocked(port)) {
        MpWbufFree(frame);
        return 0;
    }
    return MpRecvQueueFrame(port, frame, rx_status);
}

// The same gate for the monitor path; it differs in handing the frame on to the raw queue.
int32_t PortRxIndicateLocked(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    if (PortIsBlocked(port)) {
        MpWbufFree(frame);
        return 0;
    }
    return MpRecvQueueRawFrame(port, frame, rx_status);
}

// Lets the station look at a received management frame. The 0 for other types and blocked ports is
// returned without touching the frame, so unlike the two gates above nothing is freed here.
int32_t PortRxMgmtHook(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    if (port->PortType != MP_PORT_TYPE_STA || PortIsBlocked(port))
        return 0;
    return StaRxMgmtHook(port, frame, rx_status);
}

void PortTxStatusHook(MP_PORT* port, wbuf* frame, const void* tx_status)
{
    if (port->PortType != MP_PORT_TYPE_STA || PortIsBlocked(port))
        return;
    // Read on each completion, after the cheaper type and flag tests, so a change of the setting
    // works without a restart of the port.
    if (!MpRegTxStatusReporting(port->Adapter))
        return;
    StaTxCompletionHook(port, frame, tx_status);
}

// Sends a frame received by an access point back out to its destination through a receive context
// wrapped as a send. It owns the frame: each test that fails falls through to the end, where the
// frame is dropped.
void PortApForwardFrame(MP_PORT* port, wbuf* frame)
{
    MP_ADAPTER* a = port->Adapter;
    // Set before ApClassifyQueuedFrame and ApPrepareQueuedFrame, so both see the frame marked as
    // relayed.
    frame->flags |= kWbufRelayed;
    const bool ap = port->PortType == MP_PORT_TYPE_AP || port->PortType == MP_PORT_TYPE_SECONDARY_AP;
    // The tests run from the port's state to the context budget. With 256 contexts in total, a
    // frame is relayed while 224 are in use for relaying (224 + 32 = 256) and dropped at 225.
    if (!PortIsBlocked(port) && ap && ApClassifyQueuedFrame(port, frame) &&
        (ULONG)a->RelayedRecvContexts + kRelayReserve <= a->RecvContextTotal) {
        PVOID context = MpAllocRecvContext(a);
        if (context) {
            // Counted before the send, so that the budget test of the next frame includes this
            // context.
            InterlockedIncrement(&a->RelayedRecvContexts);
            MpMarkRecvContextRelayed(context);
            struct _NET_BUFFER_LIST* nbl = ApPrepareQueuedFrame(port, context, frame);
            MpSendNetBufferListsCore(a, nbl, port->PortNumber, 0);
            return;
        }
    }
    frame->flags &= ~kWbufRelayed;
    MpWbufFree(frame);
}

namespace {

// These thin functions give the gates the signatures of the operations table: the data path knows
// the port as an untyped pointer, and arguments the gates do not use are dropped.
void gate_rx_deliver(void* port, wbuf* frame, uint32_t, uint32_t, void* rx_status)
{
    PortRxIndicate((MP_PORT*)port, frame, rx_status);
}
int gate_rx_filter(void* port, wbuf* frame, uint32_t, uint32_t, void* rx_status)
{
    return PortRxMgmtHook((MP_PORT*)port, frame, rx_status);
}
void gate_rx_monitor(void* port, wbuf* frame, void* rx_status)
{
    PortRxIndicateLocked((MP_PORT*)port, frame, rx_status);
}
// The data path has no values for the two extra send arguments, so they go down as 0.
int32_t gate_tx_send(void* port, wbuf* frame) { return PortTransmitFrame((MP_PORT*)port, frame, 0, 0); }
void gate_rx_forward(void* port, wbuf* frame) { PortApForwardFrame((MP_PORT*)port, frame); }
void gate_tx_complete(void* port, wbuf* frame, const void* status) { PortTxStatusHook((MP_PORT*)port, frame, status); }

}  // namespace

// The data path's OS operations: deliver, filter, monitor, send, forward,
// complete, in the table's order.
const ieee80211_vap_os_ops PortVapOsOps = {
    .rx_deliver = gate_rx_deliver,
    .rx_filter = gate_rx_filter,
    .rx_monitor = gate_rx_monitor,
    .tx_send = gate_tx_send,
    .rx_forward = gate_rx_forward,
    .tx_complete = gate_tx_complete,
};
