// The 802.11 reset of one port (OID_DOT11_RESET_REQUEST and its private
// twin) and the software radio switch (OID_DOT11_NIC_POWER_STATE and its
// twin, the hardware switch, the device power state): both change the whole
// radio, so they run on passive work items under the adapter mutex with the
// data path paused, and complete their pended request themselves.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "ndis/port_main.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Counts as success when the reset work item clears the failure flags, but the confirmation still
// reports this exact value.
constexpr NDIS_STATUS kSoftErrors = (NDIS_STATUS)0x80010003;
// Four bytes of type, six of address and one flag make 11; a padding byte rounds the record up to
// 12.
constexpr ULONG kResetRequestSize = 12;
constexpr ULONG kStatusIndicationSize = 8;
constexpr ULONG kResetConfirmation = 4;
constexpr ULONG kResetPhy = 1;
constexpr ULONG kResetMac = 2;
constexpr ULONG kResetPhyAndMac = 3;
// The hardware's flag bits differ from the request's type numbers: type 1 becomes 0x2, type 2
// becomes 0x4 and type 3 becomes 0x6.
constexpr ULONG kHwResetPhy = 0x2;
constexpr ULONG kHwResetMac = 0x4;
constexpr ULONG kHwResetDefaultMib = 0x8;
// Goes to PortResetStart and PortResetEnd in the place of a request type, and lies outside the
// request range of 1 to 3.
constexpr ULONG kRadioResetKind = 0x2000;
constexpr ULONG kVapParamSafeMode = 18;
constexpr ULONG kVapParamSafeModeHt = 19;

// DOT11_RESET_REQUEST as the OS lays it out.
struct ResetRequest {
    ULONG Type;
    UCHAR Address[6];
    UCHAR SetDefaultMib;
};

// Reads bytes 0 to 10 without a length check, so the caller must have made sure of the size.
ResetRequest read_request(const UCHAR* buffer)
{
    ResetRequest r{};
    r.Type = Dot11U32(buffer, 0);
    std::memcpy(r.Address, buffer + 4, 6);
    r.SetDefaultMib = buffer[10];
    return r;
}

// Overwrites the first eight bytes of the buffer that held the request, so the type and address
// must be read out beforehand.
void write_confirmation(UCHAR* buffer, NDIS_STATUS status)
{
    Dot11PutU32(buffer, 0, kResetConfirmation);
    Dot11PutU32(buffer, 4, (ULONG)status);
}

// Exchanging 0 for 0 changes nothing and gives an atomic read of the flags.
bool radio_off(MP_ADAPTER* a) { return (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF) != 0; }

void set_flags_locked(MP_ADAPTER* a, LONG set, LONG clear)
{
    kdl_os_spin_lock(&a->Lock);
    MpAtomicModifyFlags(a, set, clear);
    os_spin_unlock(&a->Lock);
}

void indicate_phy_state_everywhere(MP_ADAPTER* a)
{
    MpForEachPort(a, [a](MP_PORT* p) { MpIndicatePhyState(a, p->PortNumber); });
}

// True only for a connected station port with both wake settings and KeepLinkWord nonzero; a
// missing registry group counts as false.
bool keep_link(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    const UCHAR* g4 = MpGetRegistryGroup(a, 4);
    return g4 && MpRegU16(g4, MP_G4_KEEP_LINK_WAKE) && MpRegU16(g4, MP_G4_KEEP_LINK_PME) &&
           port->PortType == MP_PORT_TYPE_STA && PortIsStaConnected(port) && a->KeepLinkWord;
}

// Must run before the port takes its new address, because it compares the request with the address
// still in use. The result has Type 1 and a zero address unless a new local address has to be
// programmed.
MP_RESET_PARAMETERS hardware_reset_of(MP_PORT* port, const ResetRequest& r)
{
    MP_ADAPTER* a = port->Adapter;
    MP_RESET_PARAMETERS d;
    std::memset(&d, 0, sizeof d);
    d.Type = 1;
    d.Flags = r.Type == kResetPhy ? kHwResetPhy : r.Type == kResetMac ? kHwResetMac : kHwResetPhy | kHwResetMac;
    // The hardware reset reaches the radio that the ports share, so the default-MIB flag is passed
    // on only when this port is alone.
    if (MpPortCount(a) == 1 && r.SetDefaultMib) {
        d.Flags |= kHwResetDefaultMib;
        d.DefaultPhyMode = a->PhyModeOfPhy[0];
    }
    MP_PORT* first = a->PortList[0];
    // Bit 0x02 of the first octet marks a locally administered address: 02 or 06 passes, 00 does
    // not. An address that the port or the first port already has is not sent down again.
    const bool local = (r.Address[0] & 0x02) != 0;
    if (local && std::memcmp(r.Address, port->MacAddress, 6) != 0 &&
        (!first || std::memcmp(r.Address, first->MacAddress, 6) != 0)) {
        std::memcpy(d.Address, r.Address, 6);
        d.Type = 0;
    }
    return d;
}

// The pointer is cleared before completion, since the request no longer belongs to the port once
// it is completed.
void complete_port_request(MP_PORT* port)
{
    PNDIS_OID_REQUEST request = port->CurrentOidRequest;
    port->CurrentOidRequest = nullptr;
    if (!request)
        return;
    if (port->SoftApRole || port->VirtualStation)
        MpOidRequestComplete(port, port->MiniportAdapterHandle, request, NDIS_STATUS_SUCCESS);
    else
        NdisMOidRequestComplete(port->MiniportAdapterHandle, request, NDIS_STATUS_SUCCESS);
}

// The work item is the adapter's own Dot11ResetWorkItem, reused for later resets, so it is not
// freed here.
void dot11_reset_routine(PVOID context, MP_WORKITEM*) { MpDot11ResetWorkItem((MP_PORT*)context); }

// Takes the radio down with every port told and the send path emptied.
void switch_radio_off(MP_ADAPTER* a)
{
    // The flag goes up before the ports are cancelled and the queues flushed. PortResetStart gets
    // its matching PortResetEnd only when MpPHYStateChangeWorkItem switches the radio on again.
    set_flags_locked(a, MP_ADAPTER_RADIO_OFF, 0);
    MpForEachPort(a, [](MP_PORT* p) { PortCancelActivity(p, nullptr, TRUE); });
    MpPauseDataPath(a);
    MpForEachPort(a, [](MP_PORT* p) { PortResetStart(p, kRadioResetKind); });
    MpFlushMappingQueue(a);
    MpFlushReadyQueue(a);
    MpFlushPendingSends(a);
    HwRadioDisable(a->Hw);
    // Comes after the radio is disabled and before the descriptors are reset, so outstanding sends
    // are completed while their descriptors still stand.
    MpCompleteSends(a, FALSE);
    MpResetTxDescriptors(a);
    MpResumeDataPath(a);
}

// Queues the PHY-state work item; false when no work item could be had.
bool queue_phy_state_change(MP_ADAPTER* a)
{
    MP_WORKITEM* item = MpAllocateWorkitem(a->MiniportAdapterHandle);
    if (!item)
        return false;
    // Once queued, the item belongs to MpPHYStateChangeWorkItem, which frees it at its end; a
    // refused one has to be freed here.
    if (MpQueueWorkitem(item, MpPHYStateChangeWorkItem, a, 0, 0) == MP_WORKITEM_REFUSED) {
        MpFreeWorkitem(item);
        return false;
    }
    return true;
}

}  // namespace

/* ---- the 802.11 reset -------------------------------------------------------------------------------- */

NDIS_STATUS MpMethodResetRequest(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                 PULONG written, PULONG read, PULONG needed)
{
    *written = 0;
    *read = 0;
    *needed = 0;
    // One buffer carries the request in and the confirmation out, so both lengths are checked: 12
    // bytes in with 4 out fails and asks for 8.
    if (output_length < kStatusIndicationSize) {
        *needed = kStatusIndicationSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (input_length < kResetRequestSize) {
        *needed = kResetRequestSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ResetRequest r = read_request((const UCHAR*)buffer);
    if (r.Type == kResetPhy && (port->PortType == MP_PORT_TYPE_AP || port->PortType == MP_PORT_TYPE_WFD_GO))
        return NDIS_STATUS_INVALID_DATA;
    if (r.Type != kResetPhy && r.Type != kResetMac && r.Type != kResetPhyAndMac)
        return NDIS_STATUS_INVALID_DATA;
    *read = kResetRequestSize;
    *written = kStatusIndicationSize;
    if (keep_link(port)) {
        // The link stays up for the wake-up; the confirmation it reports is
        // written all the same.
        write_confirmation((UCHAR*)buffer, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    }
    // The request stays in CurrentOidRequest, where the work item finds its buffer and later
    // completes it.
    MpQueueWorkitem(port->Adapter->Dot11ResetWorkItem, dot11_reset_routine, port, 0, 0);
    return NDIS_STATUS_PENDING;
}

// A default-MIB request ignores the address it carries and resynchronises the port's own, unless
// it resets the PHY alone. Otherwise a nonzero address replaces the port's, again not for a
// PHY-only reset.
void MpResetApplyMacAddress(MP_PORT* port, const void* request)
{
    const ResetRequest r = read_request((const UCHAR*)request);
    if (r.SetDefaultMib) {
        if (r.Type == kResetMac || r.Type == kResetPhyAndMac)
            MpPortSyncMacAddress(port);
        return;
    }
    static const UCHAR zero[6] = {};
    if (r.Type == kResetPhy || std::memcmp(r.Address, zero, 6) == 0)
        return;
    if (std::memcmp(r.Address, port->MacAddress, 6) != 0)
        std::memcpy(port->MacAddress, r.Address, 6);
}

void MpDot11ResetWorkItem(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    PNDIS_OID_REQUEST request = port->CurrentOidRequest;
    auto* buffer = request ? (UCHAR*)request->DATA.METHOD_INFORMATION.InformationBuffer : nullptr;
    // The copy outlives the confirmation written over the buffer. With no request it stays zero:
    // type 0 matches neither single kind, so the hardware gets both flags, 0x6, and the port's
    // address is left alone.
    UCHAR copy[kResetRequestSize] = {};
    if (buffer)
        std::memcpy(copy, buffer, sizeof copy);
    const ResetRequest r = read_request(copy);

    MpAcquireAdapterMutex(a, "MpDot11ResetWorkItem", __LINE__);
    set_flags_locked(a, MP_ADAPTER_DOT11_RESET, 0);
    PortCancelActivity(port, nullptr, TRUE);
    MpPauseDataPath(a);
    if (port->PortState == MP_PORT_STATE_OP)
        PortDot11Reset(port);
    // Sampled once so that PortResetStart and PortResetEnd run as a pair or not at all. With the
    // radio off, switch_radio_off has already started the ports' reset.
    const bool on = !radio_off(a);
    if (on) {
        PortResetStart(port, r.Type);
        MpCcxSendReportHook(port);
    }
    MP_RESET_PARAMETERS d = hardware_reset_of(port, r);
    const NDIS_STATUS status = MpResetHardware(a, &d, port);
    MpResetApplyMacAddress(port, copy);
    port->PortState = MP_PORT_STATE_INIT;
    if (port->Vap) {
        wlan_vap_param_set(port->Vap, kVapParamSafeMode, 0);
        wlan_vap_param_set(port->Vap, kVapParamSafeModeHt, 0);
    }
    if (on)
        PortResetEnd(port, r.Type);
    MpResumeDataPath(a);
    // A failed reset drops only the in-progress flag, leaving earlier failure marks standing.
    if (status == NDIS_STATUS_SUCCESS || status == kSoftErrors)
        set_flags_locked(a, 0, MP_ADAPTER_DOT11_RESET | MP_ADAPTER_HARDWARE_FAILURE | MP_ADAPTER_DEVICE_FAILED);
    else
        set_flags_locked(a, 0, MP_ADAPTER_DOT11_RESET);
    if (buffer)
        write_confirmation(buffer, status);
    if (port->PortType == MP_PORT_TYPE_STA && (r.Type == kResetMac || r.Type == kResetPhyAndMac) && r.SetDefaultMib)
        Sta11ResetRequest(port);
    if (MpPortCount(a) == 1)
        PortSetPowerMode(port, 0);
    // The mutex is given up before the request completes, so completion does not run under it.
    MpReleaseAdapterMutex(a, "MpDot11ResetWorkItem", __LINE__);
    // The reset's own result travels in the confirmation, never in the request status.
    complete_port_request(port);
}

/* ---- the software radio switch ------------------------------------------------------------------------- */

NDIS_STATUS MpSetNicPowerState(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 1;
    MP_ADAPTER* a = port->Adapter;
    const UCHAR state = *(const UCHAR*)buffer ? 1 : 0;
    const ULONG hardware = HwGetHwPhystate(a->Hw);
    // Asking for the present state succeeds at once, with no registry write and no work item.
    if (state == (HwGetSwPhystate(a->Hw) ? 1 : 0))
        return NDIS_STATUS_SUCCESS;
    if (UCHAR* g0 = MpGetRegistryGroup(a, 0)) {
        Dot11PutU32(g0, MP_G0_SW_RADIO_STATE, state);
        MpWriteRegistry(a->MiniportAdapterHandle, g0, &MpRegGroups[0].Table[0], 1);
    }
    // With the hardware switch off the radio cannot follow, so the software state is only recorded
    // and indicated.
    if (!hardware) {
        HwSetSwPhystate(a->Hw, state);
        indicate_phy_state_everywhere(a);
        return NDIS_STATUS_SUCCESS;
    }
    // These fields are filled in before queueing because the work item may run at once. The
    // request moves from the port to the adapter, and the work item completes it from there.
    a->PhyStateRequestPending = 1;
    a->DesiredSwPhyState = state;
    a->PendingPhyStateRequest = port->CurrentOidRequest;
    port->CurrentOidRequest = nullptr;
    if (!queue_phy_state_change(a)) {
        // Nothing would complete a pended request: it fails here instead.
        a->PendingPhyStateRequest = nullptr;
        a->PhyStateRequestPending = 0;
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_PENDING;
}

// A software switch that is off wins: the ports are told the state and the radio is left alone.
// Otherwise the work item runs with no request pending, so it moves the radio without touching the
// stored software state.
void MpRequestPhyStateChange(MP_ADAPTER* a, ULONG state)
{
    if (!HwGetSwPhystate(a->Hw)) {
        indicate_phy_state_everywhere(a);
        return;
    }
    a->PhyStateRequestPending = 0;
    a->DesiredSwPhyState = state ? 1 : 0;
    queue_phy_state_change(a);
}

void MpPHYStateChangeWorkItem(PVOID context, MP_WORKITEM* work_item)
{
    auto* a = (MP_ADAPTER*)context;
    MpAcquireAdapterMutex(a, "MpPHYStateChangeWorkItem", __LINE__);
    if (a->DesiredSwPhyState) {
        HwRadioEnable(a->Hw);
        set_flags_locked(a, 0, MP_ADAPTER_RADIO_OFF | MP_ADAPTER_HARDWARE_FAILURE | MP_ADAPTER_DEVICE_FAILED);
        // Ends the reset that switch_radio_off began on the ports, once the radio is enabled and
        // its off flag cleared.
        MpForEachPort(a, [](MP_PORT* p) { PortResetEnd(p, kRadioResetKind); });
    } else if (!radio_off(a)) {
        switch_radio_off(a);
    }
    // Only a change asked for through MpSetNicPowerState stores the software state and completes a
    // request; both pending fields are cleared before that completion.
    if (a->PhyStateRequestPending) {
        HwSetSwPhystate(a->Hw, a->DesiredSwPhyState);
        a->CurrentSwPhyState = a->DesiredSwPhyState;
        a->PhyStateRequestPending = 0;
        PNDIS_OID_REQUEST request = a->PendingPhyStateRequest;
        a->PendingPhyStateRequest = nullptr;
        if (request)
            MpCompleteAdapterOid(a, NDIS_STATUS_SUCCESS, request);
    }
    indicate_phy_state_everywhere(a);
    MpReleaseAdapterMutex(a, "MpPHYStateChangeWorkItem", __LINE__);
    // Frees the item that queue_phy_state_change allocated for this one run.
    MpFreeWorkitem(work_item);
}
