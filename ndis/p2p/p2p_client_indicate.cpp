// What the Wi-Fi Direct client port tells the operating system of its
// connection: the connection machine's owner events, the association report
// with its connection (or roaming) pair, the link state and quality, the
// disassociation, and the association information query.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_main.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_oids.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Turns connection machine events into 802.11 status records. P2pClientHandleStaSmEvent first
// updates the port's scan entry, BSSID and connected flag, then P2pClientReportAssociation builds
// the completion record and sends the sequence of indications. The port lock guards the entry
// pointer, the BSSID and the stored association frames; code that uses the entry after unlocking
// takes its own reference first. Records are byte arrays filled at fixed offsets. Client ports
// send theirs through P2pClientIndicate, while secondary station ports hand theirs to
// P2pVstaIndicateStatus.
constexpr ULONG kTagClient = KEL_POOL_TAG("Cp2P");
constexpr const char* kSource = "..\\p2p\\p2p_client";
constexpr ULONG kNdis630 = 0x6001E;
constexpr ULONG kAssociationStartSize = 56;
constexpr ULONG kLinkQualitySize = 19;
constexpr ULONG kLinkQualityMax = 100;
constexpr ULONG kBssTypeInfrastructure = 1;
constexpr ULONG kDsToAp = 2;
constexpr ULONG kRsnMulticastParam = 1;
// The association information list and its one entry.
constexpr ULONG kInfoHead = 16;
// The entry is written whole or not at all, so the query needs 16 + 328 = 344 bytes to return it.
constexpr ULONG kInfoEntry = 328;
constexpr ULONG kInfoStateAt = 276;
constexpr ULONG kInfoUpTimeAt = 288;

// Copying with memcpy lets a field sit at an offset that is not aligned for its type; the value
// keeps the host's byte order.
void put16(UCHAR* b, ULONG at, USHORT v) { std::memcpy(b + at, &v, 2); }
void put32(UCHAR* b, ULONG at, ULONG v) { std::memcpy(b + at, &v, 4); }
void put64(UCHAR* b, ULONG at, ULONGLONG v) { std::memcpy(b + at, &v, 8); }

void port_lock(P2P_CLIENT_PORT* c) { kdl_os_spin_lock(&c->PortLock); }
void port_unlock(P2P_CLIENT_PORT* c) { os_spin_unlock(&c->PortLock); }

// The body behind the management header; a copy shorter than the header
// counts as absent (its body length would wrap).
ULONG body_length(const UCHAR* frame, USHORT length)
{
    return frame && length >= P2P_CLIENT_MGMT_HEADER ? (ULONG)length - P2P_CLIENT_MGMT_HEADER : 0;
}

// The roaming and connection start records share one size but not one layout: the roam reason goes
// at offset 48, the BSS type at offset 4. The rest stays zero.
void indicate_start(MP_PORT* port, BOOLEAN roam)
{
    UCHAR b[STA_CONNECTION_START_SIZE] = {};
    Dot11PutHeader(b, 1, STA_CONNECTION_START_SIZE);
    if (roam) {
        put32(b, 48, P2P_CLIENT_ROAM_REASON);
        P2pClientIndicate(port, NDIS_STATUS_DOT11_ROAMING_START, b, sizeof b);
    } else {
        put32(b, 4, kBssTypeInfrastructure);
        P2pClientIndicate(port, NDIS_STATUS_DOT11_CONNECTION_START, b, sizeof b);
    }
}

void indicate_completion(MP_PORT* port, BOOLEAN roam, ULONG status)
{
    UCHAR b[STA_CONNECTION_COMPLETION_SIZE] = {};
    Dot11PutHeader(b, 1, STA_CONNECTION_COMPLETION_SIZE);
    put32(b, 4, status);
    P2pClientIndicate(port, roam ? NDIS_STATUS_DOT11_ROAMING_COMPLETION : NDIS_STATUS_DOT11_CONNECTION_COMPLETION, b,
                      sizeof b);
}

// Entry locked.
void indicate_association_start(MP_PORT* port, ieee80211_scan_entry* entry)
{
    UCHAR b[kAssociationStartSize] = {};
    Dot11PutHeader(b, 1, kAssociationStartSize);
    std::memcpy(b + 4, wlan_scan_entry_macaddr(entry), 6);
    uint8_t ssid_length = 0;
    const uint8_t* ssid = wlan_scan_entry_ssid(entry, &ssid_length);
    // A missing or overlong SSID leaves length and bytes zero. The limit of 32 also keeps the copy
    // inside the record, ending at byte 48 of 56.
    if (ssid && ssid_length <= 32) {
        put32(b, 12, ssid_length);
        std::memcpy(b + 16, ssid, ssid_length);
    }
    P2pClientIndicate(port, NDIS_STATUS_DOT11_ASSOCIATION_START, b, sizeof b);
}

// Caps the signal value at 100, the top of the quality scale: 45 stays 45, and 130 becomes 100.
ULONG link_quality(ieee80211_scan_entry* entry)
{
    const ULONG rssi = wlan_scan_entry_rssi(entry);
    return rssi > kLinkQualityMax ? kLinkQualityMax : rssi;
}

void indicate_link(MP_PORT* port, ieee80211_scan_entry* entry)
{
    uint32_t rx = 0, tx = 0;
    // The rates arrive receive first, but MpIndicateLinkState takes transmit first. The widening
    // to 64 bits must come before the multiplication: 300000 kbit/s becomes 300000000 bit/s, but
    // rates above about 4.29 million kbit/s would overflow 32 bits.
    wlan_get_linkrate(port->Vap, &rx, &tx);
    // The protocol layer's rates are kbit/s, the link state's bit/s.
    MpIndicateLinkState(port, (ULONG64)tx * 1000, (ULONG64)rx * 1000);
    UCHAR b[kLinkQualitySize] = {};
    // The header size covers the 12 fixed bytes. One list entry follows at offset 12, made of a
    // 6-byte address and a quality byte at 18, which gives the 19 bytes of the record.
    Dot11PutHeader(b, 1, 12);
    put32(b, 4, 1);
    put32(b, 8, 12);
    wlan_scan_entry_lock(entry);
    std::memcpy(b + 12, wlan_scan_entry_macaddr(entry), 6);
    b[18] = (UCHAR)link_quality(entry);
    wlan_scan_entry_unlock(entry);
    P2pClientIndicate(port, NDIS_STATUS_DOT11_LINK_QUALITY, b, sizeof b);
}

// Takes the frame copies out of the port (they go with every report).
void take_frames(P2P_CLIENT_PORT* c, UCHAR** req, USHORT* req_length, UCHAR** resp, USHORT* resp_length)
{
    // Reading and clearing under one lock hands the buffers to a single caller, who must free
    // them. A later report finds null and neither sends nor frees the old copies again.
    port_lock(c);
    *req = c->AssocReq;
    *req_length = c->AssocReqLength;
    *resp = c->AssocResp;
    *resp_length = c->AssocRespLength;
    c->AssocReq = c->AssocResp = nullptr;
    c->AssocReqLength = c->AssocRespLength = 0;
    port_unlock(c);
}

// The completion record of a successful association; *length its size,
// *secured when the owner's entry carries an RSN or WPA element. A record
// that cannot be allocated is the spare one, without frames or PHY list.
UCHAR* build_completion(MP_PORT* port, ieee80211_scan_entry* entry, const UCHAR* req, USHORT req_length,
                        const UCHAR* resp, USHORT resp_length, ULONG* length, bool* secured, bool* allocated)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    // From NDIS 6.30 on, the record is revision 2 with its own fixed size; older systems get the
    // revision 1 size. The header carries this fixed size even when variable blocks follow.
    const bool revision2 = NdisGetVersion() >= kNdis630;
    const ULONG fixed = revision2 ? P2P_CLIENT_COMPLETION_FIXED : P2P_CLIENT_COMPLETION_FIXED_1;
    // The entry stays locked from measuring the beacon until it is copied, so that the size
    // computed below still fits the contents.
    wlan_scan_entry_lock(entry);
    const ULONG beacon = wlan_scan_entry_beacon_buf_len(entry);
    const ULONG request = body_length(req, req_length);
    const ULONG response = body_length(resp, resp_length);
    const ULONG size = P2P_CLIENT_BEACON_AT + beacon + request + response;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagClient, NormalPoolPriority, kSource,
                                               __LINE__, 0);
    *allocated = b != nullptr;
    if (!b) {
        // The spare record belongs to the port and has room for the fixed part alone. The caller
        // learns from *allocated that it must not free it.
        b = c->SpareCompletion;
        std::memset(b, 0, P2P_CLIENT_COMPLETION_FIXED);
    } else {
        std::memset(b, 0, size);
    }
    Dot11PutHeader(b, revision2 ? 2 : 1, (USHORT)fixed);
    // The port lock is taken inside the entry lock here. Code that takes the entry lock while
    // holding the port lock would reverse this order and could deadlock.
    port_lock(c);
    std::memcpy(b + 4, c->Bssid, 6);
    port_unlock(c);
    put32(b, 52, PortGetAuthAlgorithm(port));
    put32(b, 56, PortGetCipherAlgorithm(port));
    put32(b, 60, PortCipherToDot11(wlan_get_bss_cipher_wrap(port->Vap),
                                   (ULONG)wlan_get_rsn_cipher_param(port->Vap, kRsnMulticastParam)));
    put32(b, 76, kDsToAp);
    *length = fixed;
    if (*allocated) {
        // The PHY list has a single 4-byte id, placed ahead of the beacon block.
        put32(b, 64, P2P_CLIENT_PHY_LIST_AT);
        put32(b, 68, 4);
        put32(b, P2P_CLIENT_PHY_LIST_AT, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_vap_bsschan_phymode(port->Vap)));
        // The blocks are packed without gaps, each described by an offset and a length. With a
        // beacon of 200, a request of 60 and a response of 80 bytes, they start at 0, 200 and 260
        // from here and the record ends at 340. If the beacon copy fails, its fields stay zero,
        // the request moves up to 0 and the end falls to 140.
        ULONG at = P2P_CLIENT_BEACON_AT;
        uint32_t copied = beacon;
        if (beacon && wlan_scan_entry_copy_beacon_buf(entry, b + at, &copied) == 0 && copied <= beacon) {
            put32(b, 36, at);
            put32(b, 40, copied);
            at += copied;
        }
        if (request) {
            put32(b, 20, at);
            put32(b, 24, request);
            std::memcpy(b + at, req + P2P_CLIENT_MGMT_HEADER, request);
            at += request;
        }
        if (response) {
            put32(b, 28, at);
            put32(b, 32, response);
            std::memcpy(b + at, resp + P2P_CLIENT_MGMT_HEADER, response);
            at += response;
        }
        *length = at;
    }
    *secured = ieee80211_scan_entry_rsn_ie(entry) || ieee80211_scan_entry_wpa_ie(entry);
    wlan_scan_entry_unlock(entry);
    return b;
}

// Cancels this client's scans first, then keeps the scheduler off for its requestor for a limited
// time. The connection down event enables the scheduler again earlier if the link ends.
void hold_scans_for_handshake(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    wlan_scan_cancel(port->Vap, c->Scan.Requestor, IEEE80211_SCAN_ID_ALL, 0);
    wlan_scan_scheduler_disable((ieee80211_radio*)port->DeviceHandle, c->Scan.Requestor, P2P_CLIENT_SCAN_HOLD_MS);
}

// Connection up, roam or reset: the vap's BSS authorised, the entry held.
void connection_up(MP_PORT* port, ieee80211_scan_entry* entry, bool swap_only_when_new)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    wlan_mlme_connection_up(port->Vap);
    UCHAR bssid[6] = {};
    wlan_vap_get_bssid(port->Vap, bssid);
    wlan_node_set_authorized(port->Vap, 1, bssid);
    // This reference is the one the port keeps in c->Bss. It is taken before the pointer is
    // published, so another thread cannot find an entry the port does not yet hold.
    if (entry)
        wlan_scan_entry_reference_inc(entry, __func__, __LINE__);
    port_lock(c);
    ieee80211_scan_entry* old = c->Bss;
    if (!swap_only_when_new || entry != old) {
        c->Bss = entry;
    } else {
        old = entry;   // the same entry: drop the reference just taken
    }
    std::memcpy(c->Bssid, bssid, 6);
    port_unlock(c);
    // Releasing after the unlock keeps the entry's release outside the port lock. If old and new
    // entry are the same, this balances the reference taken above, so the port still holds exactly
    // one.
    if (old)
        wlan_scan_entry_reference_dec(old, __func__, __LINE__);
    // Set last, so that a reader who sees the flag finds the entry and BSSID already stored.
    InterlockedExchange(&c->Connected, 1);
}

// Connection down or lost: the entry dropped, the disassociation indicated
// when the port was connected, the BSSID cleared.
void connection_gone(MP_PORT* port, ULONG reason)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    port_lock(c);
    ieee80211_scan_entry* old = c->Bss;
    c->Bss = nullptr;
    port_unlock(c);
    if (old)
        wlan_scan_entry_reference_dec(old, __func__, __LINE__);
    // The exchange lets one caller see the old value 1, so a down event followed by a lost event
    // indicates a single disassociation.
    if (InterlockedExchange(&c->Connected, 0))
        P2pClientIndicateDisassociation(port, reason);
    // The BSSID is cleared after the indication because P2pClientIndicateDisassociation copies it
    // from the port; clearing it earlier would report a zero address.
    port_lock(c);
    std::memset(c->Bssid, 0, 6);
    port_unlock(c);
}

}  // namespace

// Drops the record silently on other port types, so callers need not check the type themselves.
void P2pClientIndicate(MP_PORT* port, NDIS_STATUS code, PVOID buffer, ULONG size)
{
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT)
        MpIndicateStatusBufferRaw(port, code, nullptr, buffer, size);
}

// Reads the peer address from the port, so it must run while c->Bssid still holds it. Secondary
// station ports get the same record through their role, since P2pClientIndicate would drop it.
void P2pClientIndicateDisassociation(MP_PORT* port, ULONG reason)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    UCHAR b[STA_DISASSOCIATION_SIZE] = {};
    Dot11PutHeader(b, 1, STA_DISASSOCIATION_SIZE);
    port_lock(c);
    std::memcpy(b + 4, c->Bssid, 6);
    port_unlock(c);
    put32(b, 12, reason);
    if (port->PortType == MP_PORT_TYPE_SECONDARY_STA)
        P2pVstaIndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, b, sizeof b);
    else
        P2pClientIndicate(port, NDIS_STATUS_DOT11_DISASSOCIATION, b, sizeof b);
}

// Status 0 reports success and needs the entry already stored in c->Bss, so the event handler
// calls connection_up first. A nonzero status sends the start and completion pair without the
// association records between them.
void P2pClientReportAssociation(MP_PORT* port, ULONG status, BOOLEAN roam)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    UCHAR *req, *resp;
    USHORT req_length, resp_length;
    // Done for failures as well, so frames from a failed attempt are freed and do not turn up in
    // the next report.
    take_frames(c, &req, &req_length, &resp, &resp_length);
    port_lock(c);
    ieee80211_scan_entry* entry = c->Bss;
    // The local reference keeps the entry alive through the indications below, even if
    // connection_gone drops the port's own meanwhile.
    if (entry)
        wlan_scan_entry_reference_inc(entry, __func__, __LINE__);
    port_unlock(c);

    UCHAR* record = nullptr;
    ULONG length = 0;
    bool secured = false, allocated = false;
    if (status == 0 && entry) {
        record = build_completion(port, entry, req, req_length, resp, resp_length, &length, &secured, &allocated);
    } else {
        const bool revision2 = NdisGetVersion() >= kNdis630;
        // A failure record has no variable blocks, so the port's spare is enough and reporting a
        // failure cannot itself fail for lack of memory.
        record = c->SpareCompletion;
        std::memset(record, 0, P2P_CLIENT_COMPLETION_FIXED);
        length = revision2 ? P2P_CLIENT_COMPLETION_FIXED : P2P_CLIENT_COMPLETION_FIXED_1;
        Dot11PutHeader(record, revision2 ? 2 : 1, (USHORT)length);
        put32(record, 12, status);
    }
    // The bodies have been copied into the record by now, or are not needed, so the frame copies
    // can go before the record is indicated.
    if (req)
        kdl_os_mem_free_tracked(req);
    if (resp)
        kdl_os_mem_free_tracked(resp);

    // A secondary station port gets the association completion alone; the start and completion
    // pair and the link records belong to the client port.
    if (port->PortType == MP_PORT_TYPE_SECONDARY_STA) {
        P2pVstaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, record, length);
    } else {
        // The order is fixed: connection or roaming start, association start, association
        // completion, operating channel, connection or roaming completion, then link state and
        // quality. The association records must fall inside the outer pair.
        indicate_start(port, roam);
        if (status == 0 && entry) {
            wlan_scan_entry_lock(entry);
            indicate_association_start(port, entry);
            wlan_scan_entry_unlock(entry);
            P2pClientIndicate(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, record, length);
            WfdIndicateGroupOperatingChannel(port);
        }
        indicate_completion(port, roam, status);
        if (status == 0 && entry)
            indicate_link(port, entry);
    }
    // The indications above point into the record, so it is freed after the last of them. The
    // spare stays with the port.
    if (allocated)
        kdl_os_mem_free_tracked(record);
    if (entry)
        wlan_scan_entry_reference_dec(entry, __func__, __LINE__);
    // Scans would disturb the key handshake a secured owner starts now.
    if (secured)
        hold_scans_for_handshake(port);
}

// The context is the port registered with the connection machine; a null port or event is ignored,
// as are event codes not listed. State changes come before the report, which reads them back from
// the port.
void P2pClientHandleStaSmEvent(wlan_connection_sm*, void* context, wlan_connection_sm_event* event)
{
    auto* port = (MP_PORT*)context;
    if (!port || !event)
        return;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    switch (event->event) {
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_UP:
    case WLAN_CONNECTION_SM_EVENT_ROAMED:
        // An up or roamed event replaces the stored entry unconditionally. The two differ in the
        // last argument below, which selects the roaming or the connection indications.
        connection_up(port, event->entry, false);
        P2pClientReportAssociation(port, 0, event->event == WLAN_CONNECTION_SM_EVENT_ROAMED);
        break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN:
        // Reasons 0 and 1: the connect or the reconnect timed out.
        if (event->reason <= 1)
            P2pClientReportAssociation(port, 1, FALSE);
        else
            connection_gone(port, P2P_CLIENT_REASON_STOPPED);
        // Lifts the scan hold that a secured association may have started, using the same
        // requestor.
        wlan_scan_scheduler_enable((ieee80211_radio*)port->DeviceHandle, c->Scan.Requestor);
        InterlockedExchange((LONG volatile*)&port->PortState, (LONG)MP_PORT_STATE_INIT);   // the disconnect OID sets it too
        break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST:
        // Unlike the down event, this leaves the port state and the scan scheduler as they are.
        connection_gone(port, P2P_CLIENT_REASON_LOST);
        break;
    case WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET: {
        // A reset naming the entry already held keeps it and its single reference. A reset without
        // an entry clears the stored one, and the check below then sends no report.
        connection_up(port, event->entry, true);
        port_lock(c);
        const bool held = c->Bss != nullptr;
        port_unlock(c);
        if (held)
            P2pClientReportAssociation(port, 0, FALSE);
        break;
    }
    default:
        break;
    }
}

// Offset 4 holds the entries written and offset 8 the entries that exist. The list must have room
// for both, as they are written before the length is looked at. Without a connection both stay 0.
NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT* port, void* list, ULONG length)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    auto* b = (UCHAR*)list;
    put32(b, 4, 0);
    put32(b, 8, 0);
    port_lock(c);
    // The compare-exchange with equal values is an atomic read. The entry can be null even while
    // the flag is set, because connection_gone clears the entry first; that case reads as not
    // connected.
    ieee80211_scan_entry* entry = InterlockedCompareExchange(&c->Connected, 0, 0) ? c->Bss : nullptr;
    if (entry)
        wlan_scan_entry_reference_inc(entry, __func__, __LINE__);
    port_unlock(c);
    if (!entry)
        return NDIS_STATUS_SUCCESS;
    // A shorter buffer still succeeds, but with 0 entries written and 1 existing, which tells the
    // caller to retry with at least 344 bytes.
    if (length >= kInfoHead + kInfoEntry) {
        UCHAR* e = b + kInfoHead;
        std::memset(e, 0, kInfoEntry);
        wlan_scan_entry_lock(entry);
        std::memcpy(e, wlan_scan_entry_macaddr(entry), 6);
        std::memcpy(e + 6, ieee80211_scan_entry_bssid(entry), 6);
        put16(e, 12, ieee80211_scan_entry_capinfo(entry));
        put16(e, 14, ieee80211_scan_entry_beacon_interval(entry));
        put32(e, kInfoStateAt, ieee80211_scan_entry_assoc_state(entry));
        put64(e, kInfoUpTimeAt, ieee80211_scan_entry_last_connect_time(entry));
        wlan_scan_entry_unlock(entry);
        put32(b, 4, 1);
    }
    put32(b, 8, 1);
    // Drops the reference taken under the port lock, after the last read of the entry.
    wlan_scan_entry_reference_dec(entry, __func__, __LINE__);
    return NDIS_STATUS_SUCCESS;
}
