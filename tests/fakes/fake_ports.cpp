// Recording fakes of what the OID path and the NIC-specific extension call
// that is built later: the multi-domain capability query and the P2P-type
// and access-point roles' remaining NIC-specific commands; a node released
// late from a thread of its own; the world the station's scan tests script.
// Calls are noted in the miniport fake's log; statuses come from its settings.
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
#include "ndis/p2p/p2p_nic_cmd.h"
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

/* ---- the later OID handlers ------------------------------------------------------------------------------ */

#define FAKE_QUERY_HANDLER(name) \
    NDIS_STATUS name(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed) \
    { \
        return handler(#name, port, buffer, length, written, needed); \
    }
MP_QUERY_HANDLERS(FAKE_QUERY_HANDLER)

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



