// Status indications and the CCX hooks; the adapter's radio event handler,
// which hands the vap events to their ports.
#include "ndis/mp_status.h"

#include "include/kel_vendor.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

// Builds NDIS status indications and sends them by one of two routes. Port indications are filled
// in by fill_indication, offered to the port's soft AP and virtual station roles, and reach NDIS
// when neither takes them; the raw calls skip those offers. Vendor messages are first laid out by
// build_payload, then go out on the adapter's first port or, for measurement reports, through the
// port route. The CCX hooks forward to the station code after checking the port type.
constexpr ULONG kTagAdapter = KEL_POOL_TAG("KelM");

// Zeroes the whole structure first, so members not set here reach NDIS as zero. The buffer is
// stored by pointer, not copied, so it must stay valid until the indication call has returned.
void fill_indication(NDIS_STATUS_INDICATION* ind, NDIS_HANDLE source, ULONG port_number, NDIS_STATUS code,
                     PVOID request_id, PVOID buffer, ULONG size)
{
    NdisZeroMemory(ind, sizeof *ind);
    ind->Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind->Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    ind->Header.Size = sizeof *ind;
    ind->SourceHandle = source;
    ind->PortNumber = port_number;
    ind->StatusCode = code;
    ind->RequestId = request_id;
    ind->StatusBuffer = buffer;
    ind->StatusBufferSize = size;
}

// The vendor payload: the length word, the OUI, type, code and data length,
// the data, and zeros over the 4 bytes the indicated size counts beyond it.
void build_payload(UCHAR* out, UCHAR type, ULONG code, const void* data, ULONG length)
{
    // The first word counts what follows it: 12 more header bytes plus the data. With 100 data
    // bytes it holds 112, the data length word holds 100, and the caller indicates 16 + 100 + 4 =
    // 120 bytes.
    const ULONG follow = length + 12;
    NdisMoveMemory(out, &follow, 4);
    NdisMoveMemory(out + 4, KEL_OUI, 3);
    out[7] = type;
    NdisMoveMemory(out + 8, &code, 4);
    NdisMoveMemory(out + 12, &length, 4);
    if (length)
        NdisMoveMemory(out + MP_VENDOR_PAYLOAD_HEADER, data, length);
    // The caller's buffer must have room for these 4 bytes too, which is why callers size it as
    // header + length + 4.
    NdisZeroMemory(out + MP_VENDOR_PAYLOAD_HEADER + length, 4);
}

// Gives null while the adapter has no port, so callers must check the result.
MP_PORT* default_port(MP_ADAPTER* a) { return MpPortCount(a) ? MpPortAt(a, 0) : nullptr; }

// Uses the adapter's own handle and falls back to port number 0, so a vendor message can go out
// before a port exists. It calls NDIS directly and the port's roles do not see it.
void indicate_on_default_port(MP_ADAPTER* a, PVOID buffer, ULONG size)
{
    MP_PORT* port = default_port(a);
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, a->MiniportAdapterHandle, port ? port->PortNumber : 0,
                    NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, nullptr, buffer, size);
    NdisMIndicateStatusEx(a->MiniportAdapterHandle, &ind);
}

// The radio's events for a port's vap (deletion, BSS stop): to the port.
void radio_event(void*, wlan_dev_t, void* os_port, int event)
{
    // An event without a port has no receiver and is dropped.
    if (os_port)
        PortOnVapEvent(nullptr, nullptr, (MP_PORT*)os_port, (ULONG)event);
}

}  // namespace

const ieee80211_device_event_table MpRadioEventTable = {radio_event};

// The soft AP role is asked first, then the virtual station. A role that returns true has consumed
// the indication, and NDIS is not told. The roles get the loose arguments, not the structure built
// here.
void MpIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size)
{
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, port->MiniportAdapterHandle, port->PortNumber, code, request_id, buffer, size);
    if (port->SoftApRole && port->PortType == MP_PORT_TYPE_AP &&
        VistaApIndicateStatus(port, code, request_id, buffer, size))
        return;
    if (port->VirtualStation && P2pVstaIndicateStatus(port, code, request_id, buffer, size))
        return;
    NdisMIndicateStatusEx(port->MiniportAdapterHandle, &ind);
}

// Shares fill_indication with MpIndicateStatus but makes no role offers. P2pClientIndicate sends
// its records this way.
void MpIndicateStatusBufferRaw(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size)
{
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, port->MiniportAdapterHandle, port->PortNumber, code, request_id, buffer, size);
    MpIndicateStatusRaw(port, &ind);
}

// Speeds are in bit/s. The state is reported as connected and full duplex, and the members not set
// stay zero. It goes through MpIndicateStatus, so a role may take it before NDIS does.
void MpIndicateLinkState(MP_PORT* port, ULONG64 xmit_speed, ULONG64 rcv_speed)
{
    NDIS_LINK_STATE state;
    NdisZeroMemory(&state, sizeof state);
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = 1;
    state.Header.Size = sizeof state;
    state.MediaConnectState = 1;
    state.MediaDuplexState = 2;
    state.XmitLinkSpeed = xmit_speed;
    state.RcvLinkSpeed = rcv_speed;
    MpIndicateStatus(port, NDIS_STATUS_LINK_STATE, nullptr, &state, sizeof state);
}

// Overwrites the port number in the caller's structure; the other members, including the source
// handle, must already be filled in.
void MpIndicateStatusRaw(MP_PORT* port, PNDIS_STATUS_INDICATION indication)
{
    indication->PortNumber = port->PortNumber;
    NdisMIndicateStatusEx(port->MiniportAdapterHandle, indication);
}

void MpIndicatePrivateStatus(HW_BUS_INFO* os_handle, const void* data, ULONG length)
{
    MP_ADAPTER* a = os_handle->Adapter;
    // Keeps the size sum below from wrapping: the largest length let through gives a size of
    // exactly 0xFFFFFFFF. A wrapped size would yield a small buffer and a large copy.
    if (length > 0xFFFFFFFFu - MP_VENDOR_PAYLOAD_HEADER - 4)
        return;
    const ULONG size = length + MP_VENDOR_PAYLOAD_HEADER + 4;
    UCHAR* buffer = a->IndicationBuffer;
    bool allocated = false;
    // The adapter's preallocated buffer serves messages that fit it; a larger one, or an adapter
    // without that buffer, needs an allocation. If that fails, the message is dropped silently, as
    // the function has no result.
    if (size > MP_INDICATION_BUFFER_SIZE || !buffer) {
        buffer = (UCHAR*)kdl_os_mem_alloc_tracked(os_handle->MiniportAdapterHandle, size, kTagAdapter,
                                                  NormalPoolPriority, "..\\Mp_main.c", __LINE__, 0);
        if (!buffer)
            return;
        allocated = true;
    }
    build_payload(buffer, MP_VENDOR_TYPE_STATUS, MP_VENDOR_STATUS_PRIVATE, data, length);
    indicate_on_default_port(a, buffer, size);
    // The adapter's own buffer must not be freed here, hence the flag.
    if (allocated)
        kdl_os_mem_free_tracked(buffer);
}

void MpIndicateVendorScanComplete(MP_ADAPTER* adapter)
{
    // With no data, the payload is the 16 header bytes and the 4 trailing zeros, 20 bytes in all,
    // so it fits on the stack.
    UCHAR payload[MP_VENDOR_PAYLOAD_HEADER + 4];
    build_payload(payload, MP_VENDOR_TYPE_STATUS, MP_VENDOR_STATUS_SCAN_COMPLETE, nullptr, 0);
    const ULONG follow = 12;
    NdisMoveMemory(payload, &follow, 4);
    indicate_on_default_port(adapter, payload, sizeof payload);
}

// Unlike the other vendor messages, this one names its port and request, and it passes through the
// port's roles.
void MpIndicateRrmReport(MP_PORT* port, ULONG type_word, PVOID request_id, const void* data, ULONG length)
{
    if (length > 0xFFFFFFFFu - MP_VENDOR_PAYLOAD_HEADER - 4)
        return;
    const ULONG size = length + MP_VENDOR_PAYLOAD_HEADER + 4;
    UCHAR stack[MP_RRM_STACK_LIMIT];
    UCHAR* buffer = stack;
    // The 20 bytes of overhead count towards the limit: a 1004-byte report gives 1024 and stays on
    // the stack, while 1005 bytes need an allocation.
    if (size > sizeof stack) {
        buffer = (UCHAR*)OS_MALLOC(nullptr, size, nullptr);
        if (!buffer)
            return;
    }
    build_payload(buffer, MP_VENDOR_TYPE_RRM_REPORT, type_word, data, length);
    MpIndicateStatus(port, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, request_id, buffer, size);
    // Comparing with the stack array tells whether the buffer was allocated.
    if (buffer != stack)
        OS_FREE(nullptr, buffer);
}

/* ---- CCX hooks ---------------------------------------------------------------------------- */

NDIS_STATUS MpCcxQueryHook(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Ports of other types refuse the OID and leave the written and needed counts untouched.
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_OID;
    return StaCcxQueryOid(port, oid, buffer, length, written, needed);
}

NDIS_STATUS MpCcxSetHook(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_OID;
    return StaCcxSetOidDispatch(port, oid, buffer, length, read, needed);
}

NDIS_STATUS MpCcxMethodHook(MP_PORT*, ULONG, PVOID, ULONG, ULONG, PULONG, PULONG, PULONG)
{
    return NDIS_STATUS_INVALID_OID;
}

void MpCcxSendReportHook(MP_PORT* port)
{
    if (port->PortType == MP_PORT_TYPE_STA)
        StaCcxSendReport(port);
}

void MpCcxSendCompleteHook(MP_ADAPTER*, PVOID) {}
