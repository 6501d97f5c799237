// The P2P virtual station: its record, the companion's two switches, the
// OID pre-filter with the simulated connection, the relay of the port's
// indications and the receive and send hooks.
#include "ndis/p2p/p2p_vsta.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oids.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/port_oids.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagVsta = KEL_POOL_TAG("P2pV");
// NdisGetVersion keeps the major version in the high word and the minor in the low one: 0x0006 and
// 0x0014 are 6 and 20.
constexpr ULONG kNdis620 = 0x60014;
constexpr ULONG kRelayOverhead = P2P_RELAY_HEAD + 4;

// Frame-control bits and the frame fields the station hooks read.
constexpr ULONG kAddressesEnd = 24;
// Both bits are tested in the second frame-control byte, f[1]; the frame type is in the first.
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kFromDs = 0x02;

bool is_ap_type(MP_PORT_TYPE t) { return t == MP_PORT_TYPE_AP || t == MP_PORT_TYPE_SECONDARY_AP; }
bool is_station_type(MP_PORT_TYPE t) { return t == MP_PORT_TYPE_STA || t == MP_PORT_TYPE_SECONDARY_STA; }
// The lowest bit of the first octet marks multicast addresses, broadcast included.
bool is_group(const UCHAR* address) { return (address[0] & 1) != 0; }
bool same(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, 6) == 0; }

// Accepts a null record, so callers can pass what P2pVstaOf returns unchecked. connected() does
// not, and has to come after this test.
bool active(P2P_VSTA* v) { return v && v->Link.Active; }
// Exchanging 0 for 0 changes nothing: it is an atomic read of the flag.
bool connected(P2P_VSTA* v) { return InterlockedCompareExchange(&v->Link.Connected, 0, 0) != 0; }

// The real association's BSSID when the link is up.
bool real_link(P2P_VSTA* v, UCHAR* bssid)
{
    // Flag and BSSID are copied under the one lock P2pVstaIndicateStatus writes them under, so a
    // hook cannot pair a raised flag with a half-written address. When the link is down, bssid is
    // left unwritten.
    kdl_os_spin_lock(&v->RealLock);
    const bool up = v->RealLinkUp != 0;
    if (up)
        std::memcpy(bssid, v->RealBssid, 6);
    os_spin_unlock(&v->RealLock);
    return up;
}

// Hands one indication (or frame) to the companion; an allocation failure drops it.
void P2pVstaRelay(MP_PORT* port, ULONG code, PVOID request_id, const void* data, ULONG length)
{
    // The sum is checked because a wrapped size would allocate less than the builder then fills.
    ULONG size = 0;
    if (MpSafeAddU32(length, kRelayOverhead, &size) != NDIS_STATUS_SUCCESS)
        return;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagVsta, NormalPoolPriority,
                                               __FILE__, __LINE__, 0);
    if (!b)
        return;
    P2pBuildRelayPayload(b, P2P_VSTA_RELAY_SIGNATURE, code, data, length);
    P2pIndicateRelayPayload(port, request_id, b, size);
    // The payload lives only for the indication call and is freed here in any case.
    kdl_os_mem_free_tracked(b);
}

/* ---- the OID pre-filter ---------------------------------------------------------------------------- */

using Counters = P2P_ROLE_COUNTERS;

// Serves both the query and the method form of the BSS list. P2pPresentedEmptyBssList goes first
// and its failure ends the request; then the port's role may fill the same buffer with its own
// list. A port that is neither an access point nor a secondary station keeps the first answer.
NDIS_STATUS bss_list(MP_PORT* port, P2P_VSTA* v, PVOID buffer, ULONG length, const Counters& c)
{
    if (!active(v))
        return NDIS_STATUS_INVALID_OID;
    const NDIS_STATUS s = P2pPresentedEmptyBssList(buffer, length, c.written, c.needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // These two only satisfy the calls below. The reported counts come from the list's own words
    // at 4 and 8, bytes present and bytes in total, each with the list head added.
    ULONG w = 0, n = 0;
    NDIS_STATUS listed = NDIS_STATUS_SUCCESS;
    if (is_ap_type(port->PortType))
        listed = ApEnumBss(port, buffer, length, &w, &n);
    else if (port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        listed = P2pClientEnumBss(port, buffer, length, &w, &n);
    else
        return NDIS_STATUS_SUCCESS;
    *c.written = Dot11U32(buffer, 4) + DOT11_LIST_HEAD;
    *c.needed = Dot11U32(buffer, 8) + DOT11_LIST_HEAD;
    // Returned after both counts are set, so a list that did not fit still tells the caller how
    // much room it needs.
    return listed;
}

NDIS_STATUS connect(MP_PORT* port, P2P_VSTA* v)
{
    if (!active(v))
        return NDIS_STATUS_INVALID_OID;
    // Both rates stay 0 without a VAP, and the connection is then presented with a speed of 0. The
    // cast before the multiplication matters: 300000 kbit/s becomes 300000000 bit/s, but anything
    // above 4294967 kbit/s would overflow 32 bits.
    uint32_t rx = 0, tx = 0;
    if (port->Vap)
        wlan_get_linkrate(port->Vap, &rx, &tx);
    // The protocol layer's rates are kbit/s, the link state's bit/s.
    return P2pPresentedConnect(port, &v->Link, (ULONG64)tx * 1000);
}

// Needs the record but not an active link, unlike connect() and bss_list().
NDIS_STATUS ssid_list(MP_PORT* port, P2P_VSTA* v, PVOID buffer, ULONG length, const Counters& c)
{
    if (!v)
        return NDIS_STATUS_INVALID_OID;
    NDIS_STATUS s = P2pPresentedSsidList(&v->Link, buffer, length, c.read, c.needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // The port's own desired SSID follows, so the companion's connection uses it.
    ULONG read = 0;
    // The port takes the list only in its INIT state. The count it returns in the local variable
    // is not passed on: the request reports one list head and one SSID.
    s = port->PortState != MP_PORT_STATE_INIT ? NDIS_STATUS_INVALID_DEVICE_STATE
                                              : PortSetAppIeList(port, (const DOT11_LIST_HEADER*)buffer, &read);
    *c.read = DOT11_LIST_HEAD + sizeof(DOT11_SSID);
    return s;
}

// The record arrives untyped from the shared role filter and may be null, which active() allows
// for. The BSS type is answered without looking at it. Other OIDs succeed with buffer and counters
// untouched.
NDIS_STATUS query(MP_PORT* port, PVOID record, BOOLEAN, ULONG oid, PVOID buffer, ULONG length, const Counters& c)
{
    auto* v = (P2P_VSTA*)record;
    switch (oid) {
    case OID_DOT11_ENUM_BSS_LIST:
        return bss_list(port, v, buffer, length, c);
    case OID_DOT11_DESIRED_BSS_TYPE:
        return P2pPresentedBssType(buffer, length, c.written, c.needed);
    case OID_DOT11_ENUM_ASSOCIATION_INFO:
        if (!active(v))
            return NDIS_STATUS_INVALID_OID;
        return P2pPresentedAssociationInfo(&v->Link, buffer, length, c.written, c.needed);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// Handles scan, SSID list and connect, and refuses the PHY id. The scan gets the whole request as
// well as its buffer; the connect request carries nothing that connect() reads.
NDIS_STATUS set(MP_PORT* port, PVOID record, PNDIS_OID_REQUEST request, BOOLEAN, ULONG oid, PVOID buffer,
                ULONG length, const Counters& c)
{
    auto* v = (P2P_VSTA*)record;
    switch (oid) {
    case OID_DOT11_SCAN_REQUEST:
        return P2pPresentedScan(port, request, buffer, length, c.read, c.needed, FALSE);
    case OID_DOT11_DESIRED_SSID_LIST:
        return ssid_list(port, v, buffer, length, c);
    case OID_DOT11_CONNECT_REQUEST:
        return connect(port, v);
    case OID_DOT11_CURRENT_PHY_ID:
        return NDIS_STATUS_INVALID_OID;
    default:
        // The station's configuration belongs to the companion: taken, nothing done.
        return NDIS_STATUS_SUCCESS;
    }
}

// The length passed on is the output size, since bss_list() writes its answer into the same
// buffer.
NDIS_STATUS method(MP_PORT* port, PVOID record, BOOLEAN, ULONG oid, PVOID buffer, ULONG output, const Counters& c)
{
    auto* v = (P2P_VSTA*)record;
    switch (oid) {
    case OID_DOT11_NIC_SPECIFIC_EXTENSION:
        return NDIS_STATUS_INVALID_OID;
    case OID_DOT11_ENUM_BSS_LIST:
        return bss_list(port, v, buffer, output, c);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// One constant table serves all ports; what differs between them reaches the handlers through the
// port and record arguments.
const P2P_ROLE_OID_OPS kVstaOidOps = {
    .query = query,
    .set = set,
    .method = method,
};

}  // namespace

/* ---- the record --------------------------------------------------------------------------------------- */

NDIS_STATUS P2pVstaAllocate(MP_PORT* port)
{
    // From NDIS 6.20 on the adapter's FeatureF5 is required; older versions skip that test. The
    // refusal has the same status as a failed allocation, so a caller cannot tell the two apart.
    if (NdisGetVersion() >= kNdis620 && !port->Adapter->FeatureF5)
        return NDIS_STATUS_RESOURCES;
    // A repeated call keeps the existing record with its link state and succeeds.
    if (port->VirtualStationRecord)
        return NDIS_STATUS_SUCCESS;
    auto* v = (P2P_VSTA*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(P2P_VSTA), kTagVsta,
                                                  NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!v)
        return NDIS_STATUS_RESOURCES;
    std::memset(v, 0, sizeof *v);
    // Has to follow the memset, which would wipe an initialised lock.
    kdl_os_spin_lock_init(&v->RealLock);
    // The VAP's address is preferred; the creation address stands in while the port has no VAP.
    const UCHAR* own = port->Vap ? wlan_vap_get_macaddr(port->Vap) : port->CreationAddress;
    P2pPresentedLinkInit(&v->Link, own, P2P_VSTA_BSSID_BITS);
    // Attached last, once the lock and the presented link are initialised.
    port->VirtualStationRecord = v;
    return NDIS_STATUS_SUCCESS;
}

void P2pVstaFree(MP_PORT* port)
{
    // The pointer is fetched before the port's field is cleared, and the field is cleared before
    // the memory goes, so the port does not keep a pointer to a freed record. A port without a
    // record is accepted.
    auto* v = P2pVstaOf(port);
    port->VirtualStationRecord = nullptr;
    if (!v)
        return;
    kdl_os_spin_lock_destroy(&v->RealLock);
    kdl_os_mem_free_tracked(v);
}

BOOLEAN P2pVstaIsActive(MP_PORT* port) { return active(P2pVstaOf(port)) ? TRUE : FALSE; }

/* ---- the companion's switches ------------------------------------------------------------------------- */

namespace {

// Shared front of both switches. The radio's Wi-Fi Direct switch is checked before the payload, so
// a disabled radio answers NOT_SUPPORTED even for a short buffer. The value is written only on
// success. A non-zero value clears SoftApRole; zero does not bring it back.
NDIS_STATUS switch_value(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed, ULONG* value)
{
    *read = 0;
    *needed = 0;
    ieee80211_radio* radio = (ieee80211_radio*)port->DeviceHandle;
    if (!radio || !ieee80211_ic_p2p_enabled(radio))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (!payload || length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *value = Dot11U32(payload, 0);
    // Either switch set takes the AP role away from the port.
    if (*value)
        port->SoftApRole = 0;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Only records the value on the port: neither the record nor its link is touched here. A refused
// command leaves the earlier value in place.
NDIS_STATUS P2pVstaNicCmdA(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    ULONG value = 0;
    const NDIS_STATUS s = switch_value(port, payload, length, read, needed, &value);
    if (s == NDIS_STATUS_SUCCESS)
        port->VirtualStation = value;
    return s;
}

// Same path as P2pVstaNicCmdA with another field. The two fields are independent: setting one does
// not clear the other.
NDIS_STATUS P2pVstaNicCmdB(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    ULONG value = 0;
    const NDIS_STATUS s = switch_value(port, payload, length, read, needed, &value);
    if (s == NDIS_STATUS_SUCCESS)
        port->Secondary = value;
    return s;
}

/* ---- the OID pre-filter ------------------------------------------------------------------------------- */

NDIS_STATUS P2pVstaOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled)
{
    *handled = FALSE;
    // The companion's own requests go to the real handlers.
    if (inner)
        return NDIS_STATUS_INVALID_OID;
    return P2pRoleOidFilter(port, P2pVstaOf(port), request, inner, &kVstaOidOps, handled);
}

/* ---- the indication relay ------------------------------------------------------------------------------ */

BOOLEAN P2pVstaIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size)
{
    // FALSE means the virtual station is not active and nothing was done. TRUE means the
    // indication was dealt with here, which includes an association completion on a non-station
    // port, dropped without a relay.
    P2P_VSTA* v = P2pVstaOf(port);
    if (!active(v))
        return FALSE;
    if (code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
        if (!is_station_type(port->PortType))
            return TRUE;
        // The real association: the hooks translate to its BSSID while it is up.
        if (buffer && size >= STA_ASSOC_COMPLETION_SIZE_2) {
            // The completion holds the BSSID at 4 and the status at 12. Any status but success
            // marks the link down and leaves the old BSSID stored, which real_link() then no
            // longer hands out. A missing or shorter buffer changes no link state but is still
            // relayed.
            const UCHAR* b = (const UCHAR*)buffer;
            kdl_os_spin_lock(&v->RealLock);
            v->RealLinkUp = Dot11U32(b, 12) == STA_ASSOC_SUCCESS ? 1 : 0;
            if (v->RealLinkUp)
                std::memcpy(v->RealBssid, b + 4, 6);
            os_spin_unlock(&v->RealLock);
        }
    }
    P2pVstaRelay(port, (ULONG)code, request_id, buffer, buffer ? size : 0);
    return TRUE;
}

/* ---- the data-path hooks --------------------------------------------------------------------------------- */

void P2pVstaReceive(MP_PORT* port, PNET_BUFFER_LIST* chain, ULONG* count, ULONG flags)
{
    // Walks the chain through the address of each link, so a frame can be removed without tracking
    // its predecessor. After a removal the loop continues without advancing, as the same link then
    // leads to the next frame.
    P2P_VSTA* v = P2pVstaOf(port);
    if (!active(v))
        return;
    // Read once, so the whole chain is judged by one connection state.
    const bool up = connected(v);
    UCHAR real[6];
    for (PNET_BUFFER_LIST* at = chain; *at;) {
        ULONG length = 0;
        UCHAR* f = P2pFrameOf(*at, &length);
        if (!f)
            return;
        // Nothing reaches the operating system before its connection.
        if (!up) {
            P2pTakeOutOfChain(port, at, count, flags);
            continue;
        }
        // Bits 2 and 3 of the first byte are the frame type, and 0x08 is data. QoS data, 0x88,
        // gives 0x08 and goes on; a beacon, 0x80, gives 0 and stays in the chain unchanged.
        if (length < kAddressesEnd || (f[0] & 0x0C) != 0x08) {
            at = &(*at)->Next;
            continue;
        }
        bool eapol = false;
        if (is_ap_type(port->PortType)) {
            eapol = P2pApViewReceive(f, length, &v->Link) == P2P_FRAME_EAPOL;
        } else if (is_station_type(port->PortType)) {
            if (!real_link(v, real))
                return;
            // With FromDS alone, address 1 is the receiver and address 2 the BSSID. An f[1] of
            // 0x42 (protected, FromDS) matches; 0x03, with both bits set, does not.
            if ((f[1] & (kToDs | kFromDs)) == kFromDs) {
                UCHAR* a1 = f + 4;
                UCHAR* a2 = f + 10;
                // A key exchange frame skips the rewrite below, so the companion sees the real
                // BSSID in it. Other frames from the real access point get the presented BSSID,
                // the one this station is shown as connected to.
                if (!is_group(a1) && IsKeyExchangeFrame(f, length))
                    eapol = true;
                else if (same(a2, real))
                    std::memcpy(a2, v->Link.PresentedBssid, 6);
            }
        } else {
            return;
        }
        if (eapol) {
            // Relayed before it leaves the chain, because f points into the frame being removed.
            P2pVstaRelay(port, P2P_RELAY_EVENT_EAPOL, nullptr, f, length);
            P2pTakeOutOfChain(port, at, count, flags);
            continue;
        }
        at = &(*at)->Next;
    }
}

// The counterpart of P2pVstaReceive for a single frame. It only rewrites addresses: no frame is
// dropped or relayed here.
void P2pVstaSend(MP_PORT* port, PNET_BUFFER_LIST nbl)
{
    P2P_VSTA* v = P2pVstaOf(port);
    if (!active(v))
        return;
    ULONG length = 0;
    UCHAR* f = P2pFrameOf(nbl, &length);
    if (!f)
        return;
    if (is_ap_type(port->PortType)) {
        P2pApViewSend(f, length, &v->Link);
        return;
    }
    UCHAR real[6];
    // Only data frames with ToDS alone qualify, where address 1 is the BSSID. real_link() comes
    // last, so its lock is taken only for frames that pass the other tests, and real is filled
    // whenever the code below runs.
    if (!is_station_type(port->PortType) || length < kAddressesEnd || (f[0] & 0x0C) != 0x08 ||
        (f[1] & (kToDs | kFromDs)) != kToDs || !real_link(v, real))
        return;
    // Undoes the receive translation: a frame addressed to the presented BSSID goes to the real
    // access point. Any other address 1 stays as it is.
    if (same(f + 4, v->Link.PresentedBssid))
        std::memcpy(f + 4, real, 6);
}
