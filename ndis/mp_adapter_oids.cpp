// The adapter-level OIDs: virtual MACs and the BT-AMP port, created and
// deleted on a work item under the adapter mutex, the station attributes of
// the adapter, the port array's maintenance and the NDIS port numbers behind
// the ports.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_attributes.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Size of the record that create returns and delete takes: a zero ULONG at 0, the port number at
// 4, the MAC address at 8 to 13 and two zero bytes at 14.
constexpr ULONG kMacInfoSize = 16;
// In the first ULONG of an AMP create's input this value selects an AMP port. With other input, or
// none, the same OID makes a station port on a radio address.
constexpr ULONG kAmpPortKind = 255;
// Bits of the mask at offset 4 of a create's input. They decide which pool the new port's address
// comes from.
constexpr ULONG kOpmodeDevice = 0x10;
constexpr ULONG kOpmodeGroupOwner = 0x20;
constexpr ULONG kOpmodeClient = 0x40;
// Major version 6 in the high word and minor 0x1E (30) in the low word, to compare with
// NdisGetVersion.
constexpr ULONG kNdis630 = 0x0006001E;
// Bytes of the station attribute record that go out ahead of the algorithm pairs. The pair lists
// start at this offset.
constexpr ULONG kAttributesSize = 152;

// Macros rather than functions, so that __LINE__ gives the mutex's owner bookkeeping the line of
// the caller.
#define MUTEX_ACQUIRE(a, who) MpAcquireAdapterMutex((a), (who), __LINE__)
#define MUTEX_RELEASE(a, who) MpReleaseAdapterMutex((a), (who), __LINE__)

// True for a number that the handlers may activate, deactivate or free at NDIS. 0 is the NDIS
// default port, which the miniport doesn't allocate; the other three values are kept away from
// NDIS as well.
bool counts_at_ndis(ULONG number) { return number != 0 && number != 0xFFFFFFFF && number != 100 && number != 256; }

// Serves both allocation, where number is 0 and NDIS picks one, and activation, where it is the
// number NDIS gave out.
void fill_characteristics(NDIS_PORT_CHARACTERISTICS* c, ULONG number)
{
    std::memset(c, 0, sizeof *c);
    c->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    c->Header.Revision = 1;
    c->Header.Size = sizeof *c;
    c->PortNumber = number;
    c->Flags = 1;                      // default authorisation settings
    c->MediaConnectState = 1;          // connected
    // All bits set is the NDIS value for an unknown link speed.
    c->XmitLinkSpeed = c->RcvLinkSpeed = ~0ull;
    c->SendAuthorizationState = c->RcvAuthorizationState = 2;   // unauthorised
}

// Sends one port event to NDIS. Both callers pass a buffer on their own stack, so it is valid only
// until this call returns.
NDIS_STATUS port_event(MP_ADAPTER* a, ULONG event, PVOID buffer, ULONG length)
{
    NET_PNP_EVENT_NOTIFICATION n;
    std::memset(&n, 0, sizeof n);
    n.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    n.Header.Revision = 1;
    n.Header.Size = sizeof n;
    n.NetPnPEvent.NetEvent = event;
    n.NetPnPEvent.Buffer = buffer;
    n.NetPnPEvent.BufferLength = length;
    return NdisMNetPnPEvent(a->MiniportAdapterHandle, &n);
}

// Empties the slot before running the handler. The handler completes the request, after which
// another may be queued; clearing the slot later could wipe out that new entry.
void MpAdapterOidWorkItem(PVOID context, MP_WORKITEM*)
{
    auto* a = (MP_ADAPTER*)context;
    auto handler = a->AdapterOidHandler;
    PNDIS_OID_REQUEST request = a->AdapterOidRequest;
    a->AdapterOidHandler = nullptr;
    a->AdapterOidRequest = nullptr;
    if (handler)
        handler(a, request);
}

// The first free Wi-Fi Direct interface address, marked in use; false when
// both are taken.
bool take_interface_address(MP_ADAPTER* a, UCHAR address[6])
{
    // Bit i of WfdInterfaceInUse stands for address i. With the value 1, address 0 is skipped, the
    // value becomes 3 and address 1 is returned; with 3 the call fails and leaves address
    // untouched. The update is a plain read and write, so the caller must hold the adapter mutex.
    for (ULONG i = 0; i < 2; i++) {
        if (a->WfdInterfaceInUse & (1u << i))
            continue;
        a->WfdInterfaceInUse |= (UCHAR)(1u << i);
        std::memcpy(address, a->WfdInterfaceAddress[i], 6);
        return true;
    }
    return false;
}

// Gives an address back where it came from: the device address stays, an
// interface address is marked free, any other goes back to the radio.
void return_address(MP_ADAPTER* a, const UCHAR address[6])
{
    // Taking the device address sets no in-use mark, so there is nothing to undo for it.
    if (std::memcmp(address, a->WfdDeviceAddress, 6) == 0)
        return;
    for (ULONG i = 0; i < 2; i++)
        if (std::memcmp(address, a->WfdInterfaceAddress[i], 6) == 0) {
            a->WfdInterfaceInUse &= (UCHAR)~(1u << i);
            return;
        }
    HwFreeMacAddress(a->Hw, address);
}

}  // namespace

/* ---- NDIS port numbers ------------------------------------------------------------------------ */

NDIS_STATUS MpAllocateNdisPort(MP_ADAPTER* a, ULONG* port_number)
{
    // NDIS writes the number it chose back into the characteristics. On failure *port_number keeps
    // its old value.
    NDIS_PORT_CHARACTERISTICS c;
    fill_characteristics(&c, 0);
    const NDIS_STATUS status = NdisMAllocatePort(a->MiniportAdapterHandle, &c);
    if (status == NDIS_STATUS_SUCCESS)
        *port_number = c.PortNumber;
    return status;
}

NDIS_STATUS MpActivateNdisPort(MP_ADAPTER* a, ULONG port_number)
{
    // NDIS takes a linked list of ports here. The zeroed structure has a null next link, which
    // makes it a list of one.
    NDIS_PORT port;
    std::memset(&port, 0, sizeof port);
    fill_characteristics(&port.PortCharacteristics, port_number);
    return port_event(a, NetEventPortActivation, &port, sizeof port);
}

NDIS_STATUS MpDeactivateNdisPort(MP_ADAPTER* a, ULONG port_number)
{
    // Deactivation takes an array of port numbers, unlike activation with its port structures. The
    // buffer length of one ULONG makes it an array of one.
    ULONG number = port_number;
    return port_event(a, NetEventPortDeactivation, &number, sizeof number);
}

NDIS_STATUS MpFreeNdisPort(MP_ADAPTER* a, ULONG port_number)
{
    return NdisMFreePort(a->MiniportAdapterHandle, port_number);
}

/* ---- the request checks and the work slot ------------------------------------------------------ */

NDIS_STATUS MpQueueAdapterOidWork(MP_ADAPTER* a, PNDIS_OID_REQUEST request,
                                  NDIS_STATUS (*handler)(MP_ADAPTER*, PNDIS_OID_REQUEST))
{
    // There is a single slot, so no second request may be queued before the work item has picked
    // up the first. Both fields must be set before the work item is queued, since it can run at
    // once on another processor.
    a->AdapterOidRequest = request;
    a->AdapterOidHandler = handler;
    MpQueueWorkitem(a->OidWorkItems[0], MpAdapterOidWorkItem, a, 0, 0);
    return NDIS_STATUS_SUCCESS;
}

// Checks a create request and hands it to the work item. PENDING obliges MpCreateMacHandler to
// complete the request on every path; the other statuses are returned with nothing queued.
NDIS_STATUS MpValidateCreateMac(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    auto& m = request->DATA.METHOD_INFORMATION;
    const ULONG oid = m.Oid;
    m.BytesWritten = m.BytesRead = m.BytesNeeded = 0;
    if (request->RequestType != NdisRequestMethod)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (m.OutputBufferLength < kMacInfoSize) {
        m.BytesNeeded = kMacInfoSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Input may be absent, but if present it must reach the field the handler reads: the kind at 0
    // for AMP, the mask at 4 otherwise. A 6-byte input to OID_DOT11_CREATE_MAC is refused with
    // BytesNeeded 8.
    const ULONG least = oid == OID_KEL_AMP_CREATE_MAC ? 4 : 8;
    if (m.InputBufferLength != 0 && m.InputBufferLength < least) {
        m.BytesNeeded = least;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (MpPortCount(a) >= MP_MAX_PORTS)
        return NDIS_STATUS_NOT_SUPPORTED;
    // From here the work item may complete the request at any moment, so the request must not be
    // touched again.
    MpQueueAdapterOidWork(a, request, MpCreateMacHandler);
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS MpValidateDeleteMac(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    auto& s = request->DATA.SET_INFORMATION;
    s.BytesRead = s.BytesNeeded = 0;
    if (request->RequestType != NdisRequestSetInformation)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (s.InformationBufferLength < kMacInfoSize) {
        s.BytesNeeded = kMacInfoSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The number sits at offset 4, where create wrote it, so a caller can hand the create record
    // back unchanged.
    const ULONG number = Dot11U32(s.InformationBuffer, 4);
    if (!((number >= 1 && number <= MP_MAX_PORTS) || number == MP_AMP_PORT_NUMBER))
        return NDIS_STATUS_INVALID_DATA;
    MpQueueAdapterOidWork(a, request, MpDeleteMacHandler);
    return NDIS_STATUS_PENDING;
}

/* ---- completion ---------------------------------------------------------------------------------- */

void MpCompleteAdapterOid(MP_ADAPTER* a, NDIS_STATUS status, PNDIS_OID_REQUEST request)
{
    // Looks up the port the request was issued on, not the one being created or deleted. That port
    // decides who gets the completion; with no such port it goes straight to NDIS.
    MP_PORT* port = PortFindByNumber(a, request->PortNumber);
    if (!port) {
        NdisMOidRequestComplete(a->MiniportAdapterHandle, request, status);
        return;
    }
    if (port->SoftApRole || port->VirtualStation) {
        MpOidRequestComplete(port, a->MiniportAdapterHandle, request, status);
        return;
    }
    // The OID is the first field in the query, set and method layouts alike, so it can be read
    // through the query one for a create or a delete.
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    if (oid == OID_KEL_AMP_CREATE_MAC || oid == OID_KEL_AMP_DELETE_MAC) {
        // The PAL's requests come back to the PAL; without its callback
        // nothing is completed.
        if (MP_PAL_OID_COMPLETE_CALLBACK done = MpPalCallbacks(a)->OidCompleteCallback)
            done(request, status, a);
        return;
    }
    NdisMOidRequestComplete(a->MiniportAdapterHandle, request, status);
}

/* ---- creation and deletion ---------------------------------------------------------------------------- */

NDIS_STATUS MpCreateMacHandler(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    auto& m = request->DATA.METHOD_INFORMATION;
    // Repeats the check made before queuing, because the count can have changed by the time the
    // work item runs.
    if (MpPortCount(a) >= MP_MAX_PORTS) {
        MpCompleteAdapterOid(a, NDIS_STATUS_RESOURCES, request);
        return NDIS_STATUS_RESOURCES;
    }
    m.BytesWritten = m.BytesRead = m.BytesNeeded = 0;
    const ULONG oid = m.Oid;
    MP_PORT_TYPE type = MP_PORT_TYPE_STA;
    ULONG number = 0;
    // Input and output share InformationBuffer. Kind and mask must be read here, before the reply
    // is written over them.
    if (oid == OID_KEL_AMP_CREATE_MAC && m.InputBufferLength >= 4 && Dot11U32(m.InformationBuffer, 0) == kAmpPortKind) {
        type = MP_PORT_TYPE_AMP;
        number = MP_AMP_PORT_NUMBER;
    }
    // Without input the mask is 0: a radio address.
    const ULONG mask =
        oid == OID_DOT11_CREATE_MAC && m.InputBufferLength >= 8 ? Dot11U32(m.InformationBuffer, 4) : 0;

    const char* const who = "MpCreateMacHandler";
    MUTEX_ACQUIRE(a, who);
    bool mutex_held = true;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UCHAR address[6] = {};
    // These flags record what has been acquired so far, so that the failure path undoes just those
    // steps.
    bool from_radio = false, interface_taken = false, listed = false, allocated_ndis = false;
    MP_PORT* port = nullptr;
    // The device bit is tested first: a mask of 0x30 takes the device address and leaves the
    // interface addresses alone. Before NDIS 6.30, for AMP ports and for a mask without these
    // bits, the address comes from the radio.
    if (NdisGetVersion() >= kNdis630 && type != MP_PORT_TYPE_AMP && (mask & kOpmodeDevice)) {
        std::memcpy(address, a->WfdDeviceAddress, 6);
        MP_PORT* first = a->PortList[0];
        if (a->AfterWakeScanSwitch && first && first->PortType == MP_PORT_TYPE_STA)
            StaOf(first)->AfterWake = 1;
    } else if (NdisGetVersion() >= kNdis630 && type != MP_PORT_TYPE_AMP && (mask & (kOpmodeGroupOwner | kOpmodeClient))) {
        interface_taken = take_interface_address(a, address);
        if (!interface_taken)
            status = NDIS_STATUS_FAILURE;
    } else {
        status = HwAllocMacAddress(a->Hw, address);
        from_radio = status == NDIS_STATUS_SUCCESS;
    }
    if (status == NDIS_STATUS_SUCCESS)
        status = PortAllocate(a, type, address, &port);
    // An AMP port already has its fixed number; a number still at 0 means that NDIS has to supply
    // one.
    if (status == NDIS_STATUS_SUCCESS && number == 0) {
        status = MpAllocateNdisPort(a, &number);
        allocated_ndis = status == NDIS_STATUS_SUCCESS;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Set before the port is listed, because lookups by number run without the mutex and must
        // not find a port that lacks its number.
        port->PortNumber = number;
        status = PortStart(port);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = MpAppendPortToList(a, port);
        listed = status == NDIS_STATUS_SUCCESS;
    }
    // The port is listed and the mutex is dropped before the reply is filled in. PortRelease is
    // the one step after this that can still fail, and the cleanup then has to take the mutex
    // again.
    if (status == NDIS_STATUS_SUCCESS) {
        MUTEX_RELEASE(a, who);
        mutex_held = false;
        Dot11PutU32(m.InformationBuffer, 0, 0);
        Dot11PutU32(m.InformationBuffer, 4, number);
        // A port without a vap of its own (the BT-AMP port's) reports its
        // creation address.
        const UCHAR* mac = port->Vap ? wlan_vap_get_macaddr(port->Vap) : port->CreationAddress;
        std::memcpy((UCHAR*)m.InformationBuffer + 8, mac, 6);
        std::memset((UCHAR*)m.InformationBuffer + 14, 0, 2);
        if (port->Vap) {
            std::memcpy(port->HardwareAddress, wlan_vap_get_hwaddr(port->Vap), 6);
            MpPortSyncMacAddress(port);
        }
        m.BytesWritten = kMacInfoSize;
        status = PortRelease(port);
    }
    // Undoes the create in reverse order. The port leaves the list before PortTerminate, so that
    // lookups without the mutex no longer find it, and its address is given back last, when the
    // port no longer uses it.
    if (status != NDIS_STATUS_SUCCESS) {
        if (port) {
            if (!mutex_held) {
                MUTEX_ACQUIRE(a, who);
                mutex_held = true;
            }
            PortStop(port);
            if (listed)
                MpRemovePortFromList(a, port, who);
            PortTerminate(port);
        }
        if (from_radio)
            HwFreeMacAddress(a->Hw, address);
        // A failed create gives its interface address back as a delete would.
        if (interface_taken)
            return_address(a, address);
        // A failed PortRelease comes after the length was set to 16, so it has to be cleared
        // again.
        m.BytesWritten = 0;
    }
    if (mutex_held) {
        // The result of the restart is dropped; the caller gets the status of the step that
        // failed.
        if (status != NDIS_STATUS_SUCCESS)
            MpInternalRestart(a);
        MUTEX_RELEASE(a, who);
    }
    // The request belongs to its issuer again after this. The NDIS calls below work from the local
    // number and status alone.
    MpCompleteAdapterOid(a, status, request);
    // A number obtained from NDIS is activated on success. On failure it is simply freed, since it
    // was never activated.
    if (allocated_ndis && counts_at_ndis(number)) {
        if (status == NDIS_STATUS_SUCCESS)
            MpActivateNdisPort(a, number);
        else
            MpFreeNdisPort(a, number);
    }
    return status;
}

// Stops the port, pauses the adapter, takes the port off the list and destroys it, then restarts
// the adapter. Each path completes the request exactly once.
NDIS_STATUS MpDeleteMacHandler(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    auto& s = request->DATA.SET_INFORMATION;
    const ULONG number = Dot11U32(s.InformationBuffer, 4);
    MP_PORT* port = PortFindByNumber(a, number);
    const bool at_ndis = counts_at_ndis(number);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (!port) {
        // Not a listed port: nothing at NDIS is touched either.
        status = NDIS_STATUS_INVALID_DATA;
        MpCompleteAdapterOid(a, status, request);
        return status;
    }
    PortStop(port);
    // The compare-exchange of 0 with 0 changes nothing and serves as an atomic read. The wait
    // polls every 10 ms (NdisMSleep counts microseconds), has no time limit and needs PASSIVE
    // level. It comes before the mutex is taken, so the mutex isn't held while sleeping.
    while (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_INTERNAL_RESET)
        NdisMSleep(10000);
    const char* const who = "MpDeleteMacHandler";
    MUTEX_ACQUIRE(a, who);
    // The port array is changed only after the pause has succeeded. If it fails, the port stays
    // listed and its address stays taken.
    status = MpInternalPause(a);
    if (status != NDIS_STATUS_SUCCESS) {
        MUTEX_RELEASE(a, who);
        MpCompleteAdapterOid(a, status, request);
        return status;
    }
    MpRemovePortFromList(a, port, who);
    UCHAR address[6];
    // Copied out because the port must not be read after PortTerminate. The creation address is
    // the one that was taken from a pool, so it is the one return_address can match.
    std::memcpy(address, port->CreationAddress, 6);
    PortTerminate(port);
    return_address(a, address);
    status = MpInternalRestart(a);
    MUTEX_RELEASE(a, who);
    if (status == NDIS_STATUS_SUCCESS)
        s.BytesRead = kMacInfoSize;
    MpCompleteAdapterOid(a, status, request);
    if (status == NDIS_STATUS_SUCCESS && at_ndis) {
        // NDIS wants a port deactivated before it is freed, so the order matters.
        MpDeactivateNdisPort(a, number);
        MpFreeNdisPort(a, number);
    }
    return status;
}

/* ---- the adapter's station attributes ------------------------------------------------------------- */

NDIS_STATUS MpQueryAdapterExtStaAttributes(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    auto& q = request->DATA.QUERY_INFORMATION;
    if (!a->FeatureF5)
        return NDIS_STATUS_NOT_SUPPORTED;
    q.BytesWritten = q.BytesNeeded = 0;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    NDIS_STATUS status = StaBuildAttributes(a, &attributes);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    const auto* x = (const STA_EXTSTA_ATTRIBUTES*)attributes.ExtStaAttributes;
    // The order of this table is the order of the lists in the output. With the pointers cleared,
    // a reader finds each list from the counts in the record.
    const struct {
        ULONG count;
        const STA_AUTH_CIPHER_PAIR* pairs;
    } lists[] = {{x->uInfraNumSupportedUcastAlgoPairs, x->pInfraSupportedUcastAlgoPairs},
                 {x->uInfraNumSupportedMcastAlgoPairs, x->pInfraSupportedMcastAlgoPairs},
                 {x->uAdhocNumSupportedUcastAlgoPairs, x->pAdhocSupportedUcastAlgoPairs},
                 {x->uAdhocNumSupportedMcastAlgoPairs, x->pAdhocSupportedMcastAlgoPairs}};
    // A pair takes 8 bytes. With counts 2, 2, 1 and 1 the total is 152 + 48 = 200.
    ULONG total = kAttributesSize;
    for (const auto& l : lists)
        total += 8 * l.count;
    // The length must match exactly: a larger buffer is refused too, with the needed size in
    // BytesNeeded.
    if (q.InformationBufferLength != total) {
        q.BytesNeeded = total;
        status = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
        auto* out = (UCHAR*)q.InformationBuffer;
        // The record with its pointers (kernel addresses) left out.
        STA_EXTSTA_ATTRIBUTES copy = *x;
        copy.pSupportedCountryOrRegionStrings = nullptr;
        copy.pInfraSupportedUcastAlgoPairs = copy.pInfraSupportedMcastAlgoPairs = nullptr;
        copy.pAdhocSupportedUcastAlgoPairs = copy.pAdhocSupportedMcastAlgoPairs = nullptr;
        copy.pInfraSupportedMcastMgmtAlgoPairs = nullptr;
        std::memcpy(out, &copy, kAttributesSize);
        ULONG at = kAttributesSize;
        for (const auto& l : lists) {
            if (l.count && l.pairs)
                std::memcpy(out + at, l.pairs, 8 * l.count);
            // Advances even when a list has no pairs to copy, so the later lists stay at the
            // offsets their counts imply.
            at += 8 * l.count;
        }
        q.BytesWritten = total;
    }
    // Reached with either outcome of the length check, so the built attributes are released in
    // both.
    StaFreeAttributes(a, &attributes);
    return status;
}

/* ---- the dispatcher ------------------------------------------------------------------------------- */

NDIS_STATUS MpAdapterPrivateOid(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    // A valid create or delete returns PENDING and finishes on the work item, while the attribute
    // query is answered before this returns.
    switch (request->DATA.QUERY_INFORMATION.Oid) {
    case OID_DOT11_CREATE_MAC:
    case OID_KEL_AMP_CREATE_MAC: return MpValidateCreateMac(a, request);
    case OID_DOT11_DELETE_MAC:
    case OID_KEL_AMP_DELETE_MAC: return MpValidateDeleteMac(a, request);
    case OID_DOT11_PREFERRED_MAC: return MpQueryAdapterExtStaAttributes(a, request);
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}
