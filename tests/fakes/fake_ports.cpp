// Recording fakes of what the port manager, the station port and the OID
// path call that is built later: the soft AP's and Wi-Fi Direct's type
// steps and role filters, the station's scans, connection, ad
// hoc, power and CCX units, every later OID handler, the adapter-level OIDs,
// the internal pause, the data path's receive queueing and the hardware
// object's wake and coexistence entries. Calls are noted in the miniport
// fake's log; statuses come from its settings.
#include <algorithm>
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_main.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_queries.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/mp_registry.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/proto/ieee80211_proto.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

using kel_fake::miniport;

namespace {

constexpr ULONG kTagRolePort = KEL_POOL_TAG("QwlA");

NDIS_STATUS noted(const char* name)
{
    miniport().note(name);
    return miniport().status_of(name);
}

// A port of a role built later: the common header and no vap.
NDIS_STATUS role_port(const char* name, MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    NDIS_STATUS s = noted(name);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    auto* p = (MP_PORT*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(MP_PORT), kTagRolePort,
                                                 NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!p)
        return NDIS_STATUS_RESOURCES;
    std::memset(p, 0, sizeof *p);
    p->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    p->Adapter = adapter;
    p->Hw = adapter->Hw;
    p->DeviceHandle = adapter->Hw;
    std::memcpy(p->CreationAddress, address, 6);
    miniport().ports.push_back(p);
    *out = p;
    return NDIS_STATUS_SUCCESS;
}

void role_free(const char* name, MP_PORT* port)
{
    miniport().note(name);
    auto& ports = miniport().ports;
    for (auto it = ports.begin(); it != ports.end(); ++it)
        if (*it == port) {
            ports.erase(it);
            break;
        }
    kdl_os_mem_free_tracked(port);
}

void offer(const char* by, NDIS_STATUS code, ULONG size)
{
    miniport().note(by);
    miniport().mirrored.push_back({by, code, size});
}

NDIS_STATUS handler(const char* name, MP_PORT* port, PVOID buffer, ULONG length, PULONG a, PULONG b)
{
    if (a)
        *a = 0;
    if (b)
        *b = 0;
    miniport().note(name);
    miniport().handler_ports.push_back(port);
    if (miniport().on_handler)
        return miniport().on_handler(name, port, buffer, length, a, b);
    return miniport().status_of(name);
}

}  // namespace

/* ---- role filters and indication offers ------------------------------------------------------- */

NDIS_STATUS VistaApOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled)
{
    miniport().note("VistaApOidFilter");
    *handled = FALSE;
    if (!miniport().ap_filter)
        return NDIS_STATUS_INVALID_OID;
    return miniport().ap_filter(port, request, inner, handled);
}

NDIS_STATUS P2pVstaOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled)
{
    miniport().note("P2pVstaOidFilter");
    *handled = FALSE;
    if (!miniport().vsta_filter)
        return NDIS_STATUS_INVALID_OID;
    return miniport().vsta_filter(port, request, inner, handled);
}

BOOLEAN VistaApIndicateStatus(MP_PORT*, NDIS_STATUS code, PVOID, PVOID, ULONG size)
{
    offer("VistaApIndicateStatus", code, size);
    return miniport().ap_takes_indications;
}

BOOLEAN P2pVstaIndicateStatus(MP_PORT*, NDIS_STATUS code, PVOID, PVOID, ULONG size)
{
    offer("P2pVstaIndicateStatus", code, size);
    return miniport().vsta_takes_indications;
}

NDIS_STATUS P2pVstaAllocate(MP_PORT* port)
{
    NDIS_STATUS s = noted("P2pVstaAllocate");
    if (s == NDIS_STATUS_SUCCESS)
        port->VirtualStationRecord = port;
    return s;
}
void P2pVstaFree(MP_PORT* port)
{
    miniport().note("P2pVstaFree");
    port->VirtualStationRecord = nullptr;
}

/* ---- the other port types --------------------------------------------------------------------------- */

NDIS_STATUS P2pDevAllocatePort(MP_ADAPTER* a, const UCHAR* address, MP_PORT** out)
{
    return role_port("P2pDevAllocatePort", a, address, out);
}

void P2pDevTerminate(MP_PORT* port) { role_free("P2pDevTerminate", port); }

NDIS_STATUS P2pDevStart(MP_PORT*) { return noted("P2pDevStart"); }
void P2pDevStop(MP_PORT*) { miniport().note("P2pDevStop"); }
NDIS_STATUS P2pDevFlushBssList(MP_PORT*) { return noted("P2pDevFlushBssList"); }
// The roles' configuration steps: recorded, statuses from the settings.
NDIS_STATUS WfdDirectOidRequest(MP_PORT*, PNDIS_OID_REQUEST) { return noted("WfdDirectOidRequest"); }
NDIS_STATUS P2pDevResetStart(MP_PORT*, ULONG) { return noted("P2pDevResetStart"); }
void P2pDevPreReset(MP_PORT*) { miniport().note("P2pDevPreReset"); }
void P2pDevPostReset(MP_PORT*) { miniport().note("P2pDevPostReset"); }
NDIS_STATUS P2pDevOnSurpriseRemoval(MP_PORT*) { return noted("P2pDevOnSurpriseRemoval"); }
NDIS_STATUS P2pDevSetPower(MP_PORT*, ULONG) { return noted("P2pDevSetPower"); }
void P2pIndicatePrivateEvent(MP_PORT* port, ULONG event, const void* payload, ULONG length, const void*, ULONG)
{
    miniport().nic_values.push_back(event);
    handler("P2pIndicatePrivateEvent", port, (PVOID)payload, length, nullptr, nullptr);
}
/* ---- the station's later units ------------------------------------------------------------------------ */


/* ---- the later OID handlers ------------------------------------------------------------------------------ */

#define FAKE_QUERY_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed) \
    { \
        return handler(#name, port, buffer, length, written, needed); \
    }
MP_QUERY_HANDLERS(FAKE_QUERY_HANDLER)
// The roles' NIC-specific commands and steps, the station's CCX request in
// the extension.
MP_NIC_ROLE_COMMANDS(FAKE_QUERY_HANDLER)
NDIS_STATUS HsSetHotspotIe(MP_PORT* port, PVOID element, ULONG length)
{
    return handler("HsSetHotspotIe", port, element, length, nullptr, nullptr);
}
NDIS_STATUS VistaApQueueEnableRequest(MP_PORT*) { return noted("VistaApQueueEnableRequest"); }
NDIS_STATUS VistaApQueueDisableRequest(MP_PORT*) { return noted("VistaApQueueDisableRequest"); }
// The Wi-Fi Direct ports' steps behind the roles' set OIDs.
#define FAKE_ROLE_RECORD_LENGTH(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID record, ULONG length) \
    { \
        return handler(#name, port, record, length, nullptr, nullptr); \
    }
#define FAKE_ROLE_RECORD(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID record) { return handler(#name, port, record, 0, nullptr, nullptr); }
FAKE_ROLE_RECORD(WfdSendGoNegotiationRequest)
FAKE_ROLE_RECORD(WfdSendInvitationRequest)
FAKE_ROLE_RECORD(WfdSendProvisionDiscoveryRequest)


/* ---- the roles' data-path hooks ------------------------------------------------------------------------------ */

BOOLEAN VistaApIsActive(MP_PORT*) { return miniport().ap_active ? TRUE : FALSE; }
BOOLEAN P2pVstaIsActive(MP_PORT*) { return miniport().vsta_active ? TRUE : FALSE; }
void VistaApSend(MP_PORT*, struct _NET_BUFFER_LIST*) { miniport().note("VistaApSend"); }
void P2pVstaSend(MP_PORT*, struct _NET_BUFFER_LIST*) { miniport().note("P2pVstaSend"); }
void VistaApReceive(MP_PORT* port, struct _NET_BUFFER_LIST** nbls, ULONG* count, ULONG flags)
{
    miniport().note("VistaApReceive");
    if (miniport().ap_receive)
        miniport().ap_receive(port, nbls, count, flags);
}
void P2pVstaReceive(MP_PORT*, struct _NET_BUFFER_LIST**, ULONG*, ULONG) { miniport().note("P2pVstaReceive"); }

/* ---- a late release of a node ---------------------------------------------------------------------------- */

namespace {

struct LateRelease {
    ieee80211_node* ni;
    int64_t delay_ms;
};

void late_release_thread(PVOID context)
{
    auto* r = static_cast<LateRelease*>(context);
    if (r->delay_ms)
        NdisMSleep((ULONG)(r->delay_ms * 1000));
    ieee80211_node_unref(r->ni);
    delete r;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

namespace kel_fake {

void release_node_later(ieee80211_node* ni, int64_t delay_ms)
{
    HANDLE h = nullptr;
    auto* r = new LateRelease{ni, delay_ms};
    if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, late_release_thread, r))) {
        ZwClose(h);
    } else {
        ieee80211_node_unref(ni);
        delete r;
    }
}

}  // namespace kel_fake

/* ---- what the station's scans and the scan dispatch call of later units --------------------------------- */

namespace kel_fake {
StationScanWorld& station_scan_world()
{
    static StationScanWorld w;
    return w;
}
}  // namespace kel_fake

using kel_fake::station_scan_world;

NDIS_STATUS WfdOidScanRequest(MP_PORT*, PVOID buffer, ULONG length, PULONG read, PULONG)
{
    station_scan_world().wfd_request.assign((const uint8_t*)buffer, (const uint8_t*)buffer + length);
    *read = length;
    return noted("WfdOidScanRequest");
}
NDIS_STATUS P2pGetScanRequestor(MP_PORT*, USHORT* requestor, uint32_t** slot)
{
    *requestor = 0x7002;
    *slot = nullptr;
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS P2pDevBuildScanParams(MP_PORT*, MP_SCAN_PARAMS*, const UCHAR*, ULONG, int32_t, BOOLEAN,
                                  ieee80211_scan_termination_fn, LONG)
{
    return noted("P2pDevBuildScanParams");
}
NDIS_STATUS P2pDevScanRequest(MP_PORT*, ULONG, PVOID, const UCHAR*, ULONG) { return noted("P2pDevScanRequest"); }

