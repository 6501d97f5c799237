// The station-facing side of an access-point port: authentication and
// (re)association indications under the operating system's decision,
// departures, MIC failures, and data frames between two stations of the
// BSS sent on from the receive path.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extap/ap_main.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_status.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kTagAp = KEL_POOL_TAG("QwlA");
constexpr ULONG kHeaderLength = 24;
// One area each for the request, the response and the beacon. The builder drops a part longer than
// its area, so the total holds as long as the 68 covers AP_ASSOC_COMPLETION_HEAD and the 4-byte
// PHY id.
constexpr ULONG kCompletionSize = 68 + 3 * AP_ASSOC_COMPLETION_AREA;
constexpr UCHAR kErrorSourceOs = 0;
constexpr UCHAR kErrorSourceProtocol = 0xFF;
constexpr ULONG kStatusResources = 0xC000009A;
constexpr ULONG kScanHoldOffMs = 1000;
constexpr uint32_t kWbufRelayed = 0x400;

// Offsets of DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS.
constexpr ULONG kCmpPeer = 4;
constexpr ULONG kCmpStatus = 12;
constexpr ULONG kCmpErrorSource = 16;
constexpr ULONG kCmpReAssocReq = 17;
constexpr ULONG kCmpReqOffset = 20;
constexpr ULONG kCmpReqSize = 24;
constexpr ULONG kCmpReAssocResp = 28;
constexpr ULONG kCmpRespOffset = 32;
constexpr ULONG kCmpRespSize = 36;
constexpr ULONG kCmpAuthAlgo = 40;
constexpr ULONG kCmpUnicastCipher = 44;
constexpr ULONG kCmpMulticastCipher = 48;
constexpr ULONG kCmpPhyListOffset = 52;
constexpr ULONG kCmpPhyListSize = 56;
constexpr ULONG kCmpBeaconOffset = 60;

// Returns null when memory runs out; otherwise the caller owns the block and frees it with
// kdl_os_mem_free_tracked. The zeroing matters, since the record builders leave unused fields
// unwritten and rely on them being 0.
UCHAR* alloc_zeroed(MP_PORT* port, ULONG size)
{
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagAp, NormalPoolPriority, __FILE__,
                                               __LINE__, 0);
    if (b)
        std::memset(b, 0, size);
    return b;
}

// Room for the largest completion: the fixed part and three frame areas.
UCHAR* ApAllocAssocCompletion(MP_PORT* port) { return alloc_zeroed(port, kCompletionSize); }

// The request-received record and the request's body after its header.
UCHAR* ApAllocAssocRequestInfo(MP_PORT* port, ULONG body_length)
{
    return alloc_zeroed(port, AP_ASSOC_REQUEST_HEAD + body_length);
}

// A management frame's body after its 24-byte header (none when shorter).
const UCHAR* body_of(wbuf* frame, ULONG* length)
{
    *length = 0;
    // A frame of exactly 24 bytes also counts as having no body; one of 30 bytes gives 6. The
    // result points into the frame, so it is valid only as long as the frame is.
    if (!frame || !frame->data || frame->pktlen <= kHeaderLength)
        return nullptr;
    *length = frame->pktlen - kHeaderLength;
    return frame->data + kHeaderLength;
}

void indicate_started(MP_PORT* port, const UCHAR* peer)
{
    UCHAR b[AP_ASSOC_STARTED_SIZE];
    Dot11PutHeader(b, 1, sizeof b);
    std::memcpy(b + 4, peer, 6);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, nullptr, b, sizeof b);
}

// Search key and result of ApFillPeerSecurity. The caller starts it with zeros and found false, so
// a peer without a node ends up with zero algorithms.
struct PeerSecurity {
    const UCHAR* peer;
    ULONG auth;
    ULONG ucast;
    ULONG mcast;
    bool found;
};

void ApFillPeerSecurity(void* arg, ieee80211_node* ni)
{
    auto* s = (PeerSecurity*)arg;
    // The visitor returns nothing and so cannot end the walk; found makes it ignore the nodes
    // after the first match.
    if (s->found || std::memcmp(ni->ni_macaddr, s->peer, 6) != 0)
        return;
    s->found = true;
    s->auth = ApAuthToDot11(ni->ni_rsn.rsn_authmodeset, ni->ni_rsn.rsn_akmset);
    s->ucast = ApCipherToDot11(ni->ni_rsn.rsn_ucastcipherset);
    s->mcast = ApCipherToDot11(ni->ni_rsn.rsn_mcastcipherset);
}

// Puts one frame part at *at when it fits its area; its offset and size fields.
void put_part(UCHAR* c, ULONG* at, ULONG offset_field, ULONG size_field, const UCHAR* part, ULONG length)
{
    // A part that is too long is left out whole, not cut. Its offset field is still written, with
    // size 0, and the next part starts at the same place.
    if (!part || length > AP_ASSOC_COMPLETION_AREA)
        length = 0;
    Dot11PutU32(c, offset_field, *at);
    Dot11PutU32(c, size_field, length);
    if (length)
        std::memcpy(c + *at, part, length);
    *at += length;
}

// Builds the completion into c; its size. Frames, the PHY list and the
// security only for an accepted station (c then holds kCompletionSize bytes).
ULONG ApBuildAssocCompletion(MP_PORT* port, UCHAR* c, const UCHAR* peer, ULONG status, UCHAR source, BOOLEAN reassoc,
                             bool accepted, const UCHAR* request, ULONG request_length, const UCHAR* response,
                             ULONG response_length, const UCHAR* beacon, ULONG beacon_length)
{
    Dot11PutHeader(c, 1, AP_ASSOC_COMPLETION_HEAD);
    std::memcpy(c + kCmpPeer, peer, 6);
    Dot11PutU32(c, kCmpStatus, status);
    c[kCmpErrorSource] = source;
    c[kCmpReAssocReq] = reassoc ? 1 : 0;
    c[kCmpReAssocResp] = reassoc ? 1 : 0;
    // A refusal touches only the head, so a buffer of AP_ASSOC_COMPLETION_HEAD bytes is enough for
    // it; ApOnAuthIndication allocates just that.
    if (!accepted)
        return AP_ASSOC_COMPLETION_HEAD;
    // The parts are packed without gaps. With a request of 100 bytes and a response of 60, the
    // request starts at the head's end, the response 100 bytes later, the PHY id at 160 and the
    // beacon at 164.
    ULONG at = AP_ASSOC_COMPLETION_HEAD;
    put_part(c, &at, kCmpReqOffset, kCmpReqSize, request, request_length);
    put_part(c, &at, kCmpRespOffset, kCmpRespSize, response, response_length);
    Dot11PutU32(c, kCmpPhyListOffset, at);
    Dot11PutU32(c, kCmpPhyListSize, 4);
    Dot11PutU32(c, at, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_get_current_phymode(port->Vap)));
    at += 4;
    // Without a usable beacon the offset field keeps the 0 it got from the allocation, and the
    // record ends after the PHY id.
    if (beacon && beacon_length && beacon_length <= AP_ASSOC_COMPLETION_AREA) {
        Dot11PutU32(c, kCmpBeaconOffset, at);
        std::memcpy(c + at, beacon, beacon_length);
        at += beacon_length;
    }
    // The algorithms come from the node's negotiated RSN sets, not from the request frame, so the
    // node must still be in the Vap's table here.
    PeerSecurity s{peer, 0, 0, 0, false};
    ieee80211_vap_for_each_node(port->Vap, ApFillPeerSecurity, &s);
    Dot11PutU32(c, kCmpAuthAlgo, s.auth);
    Dot11PutU32(c, kCmpUnicastCipher, s.ucast);
    Dot11PutU32(c, kCmpMulticastCipher, s.mcast);
    return at;
}

void indicate_completion(MP_PORT* port, UCHAR* completion, ULONG size)
{
    MpIndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, nullptr, completion, size);
}

// The deferred completion of a group owner: indicated once its association
// response has been sent.
struct DeferredCompletion {
    // The record owns the completion, and ApAssocResponseSent frees both. The port is only
    // borrowed and must still exist when the send completes.
    MP_PORT* port;
    UCHAR* completion;
    ULONG size;
};

void ApAssocResponseSent(ieee80211_vap*, wbuf*, void* arg, const uint8_t*, const uint8_t*, const uint8_t*,
                         const ieee80211_tx_status* ts)
{
    auto* d = (DeferredCompletion*)arg;
    // A completion without a transmit status counts as a failed send, just like an error or
    // exhausted retries.
    const bool failed = !ts || (ts->ts_flags & (IEEE80211_TX_ERROR | IEEE80211_TX_XRETRY)) != 0;
    // The completion was built as accepted. If the response did not get out, its status 0 becomes
    // 1 so that the station is not reported as joined; a status that is already nonzero is kept.
    if (failed && Dot11U32(d->completion, kCmpStatus) == 0)
        Dot11PutU32(d->completion, kCmpStatus, 1);
    // The indication reads the completion, and the completion is reached through d, so the order
    // is indicate, free the completion, free d.
    indicate_completion(d->port, d->completion, d->size);
    kdl_os_mem_free_tracked(d->completion);
    kdl_os_mem_free_tracked(d);
}

// Reports one association attempt in order: started, request received, completion. A nonzero
// status from the protocol skips the middle step. Otherwise the operating system decides while the
// request indication runs, and the completion carries either its refusal or the frames of the
// accepted station. For a group owner the accepted completion may wait until the response has been
// sent.
void ApHandleIncomingAssociation(MP_PORT* port, const UCHAR* peer, USHORT status, wbuf* request, wbuf* response,
                                 BOOLEAN reassoc)
{
    // Allocated ahead of the first indication, so a failure here leaves the operating system with
    // no started event that lacks a completion.
    UCHAR* completion = ApAllocAssocCompletion(port);
    if (!completion)
        return;
    indicate_started(port, peer);
    ULONG size;
    // The protocol has already refused the station, so the operating system is not asked and the
    // completion names the protocol as the source.
    if (status != 0) {
        size = ApBuildAssocCompletion(port, completion, peer, status, kErrorSourceProtocol, reassoc, false, nullptr, 0,
                                      nullptr, 0, nullptr, 0);
    } else {
        ULONG request_length = 0;
        const UCHAR* request_body = body_of(request, &request_length);
        // The body is copied behind a fixed head, and the head's offset and length fields point to
        // it. An empty body still gives a valid record with length 0.
        UCHAR* received = ApAllocAssocRequestInfo(port, request_length);
        if (!received) {
            kdl_os_mem_free_tracked(completion);
            return;
        }
        Dot11PutHeader(received, 1, AP_ASSOC_REQUEST_HEAD);
        std::memcpy(received + 4, peer, 6);
        received[10] = reassoc ? 1 : 0;
        Dot11PutU32(received, 12, AP_ASSOC_REQUEST_HEAD);
        Dot11PutU32(received, 16, request_length);
        if (request_length)
            std::memcpy(received + AP_ASSOC_REQUEST_HEAD, request_body, request_length);
        MpIndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED, nullptr, received,
                         AP_ASSOC_REQUEST_HEAD + request_length);
        kdl_os_mem_free_tracked(received);

        // The decision the OS left in the node while the indication ran.
        int decision = wlan_node_get_txparam(port->Vap, peer);
        // In these roles the operating system's answer does not count: the value stored in the
        // node is reset and the station is accepted.
        if ((port->SoftApRole && port->PortType == MP_PORT_TYPE_AP) || port->VirtualStation) {
            wlan_node_set_txparams(port->Vap, peer, 0, 0);
            decision = 0;
        }
        if (decision != 0) {
            // Only the low 16 bits are reported as the status: a decision of 0x00010011 goes out
            // as 17.
            size = ApBuildAssocCompletion(port, completion, peer, (ULONG)(decision & 0xFFFF), kErrorSourceOs, reassoc,
                                          false, nullptr, 0, nullptr, 0, nullptr, 0);
        } else {
            // The beacon is optional. If the allocation or the fetch fails, the station is still
            // accepted and the completion simply carries no beacon.
            UCHAR* beacon = alloc_zeroed(port, AP_ASSOC_COMPLETION_AREA);
            uint32_t beacon_length = 0;
            if (beacon && wlan_get_stored_beacon(port->Vap, AP_ASSOC_COMPLETION_AREA, &beacon_length, beacon) != 0)
                beacon_length = 0;
            // The stored beacon includes its management header, which is skipped: 200 stored bytes
            // give a body of 176.
            const UCHAR* beacon_body = beacon_length > kHeaderLength ? beacon + kHeaderLength : nullptr;
            ULONG response_length = 0;
            const UCHAR* response_body = body_of(response, &response_length);
            size = ApBuildAssocCompletion(port, completion, peer, 0, kErrorSourceOs, reassoc, true, request_body,
                                          request_length, response_body, response_length, beacon_body,
                                          beacon_body ? beacon_length - kHeaderLength : 0);
            // The builder has copied the beacon into the completion, so the temporary buffer can
            // go.
            if (beacon)
                kdl_os_mem_free_tracked(beacon);
            // A group owner first holds off scanning, then tries to postpone the completion until
            // the response is out. Without a response frame, or without memory for the record, it
            // falls through and indicates at once.
            if (port->PortType == MP_PORT_TYPE_WFD_GO) {
                wlan_scan_scheduler_disable(port->Vap->iv_ic, ApOf(port)->ScanRequestor, kScanHoldOffMs);
                if (response) {
                    auto* d = (DeferredCompletion*)alloc_zeroed(port, sizeof(DeferredCompletion));
                    if (d) {
                        d->port = port;
                        d->completion = completion;
                        d->size = size;
                        // From here the completion and d belong to ApAssocResponseSent. Returning
                        // is essential: going on would indicate the completion twice and free it
                        // twice.
                        wbuf_set_complete_handler(response, ApAssocResponseSent, d);
                        return;
                    }
                }
            }
        }
    }
    // Reached by both kinds of refusal and by an acceptance that was not deferred; here the
    // completion is still owned by this function.
    indicate_completion(port, completion, size);
    kdl_os_mem_free_tracked(completion);
}

struct AssociatedLookup {
    const UCHAR* peer;
    bool associated;
};

// A node alone is not enough: a station counts as associated only when its node also has a nonzero
// association id.
void ApFindAssociatedNode(void* arg, ieee80211_node* ni)
{
    auto* l = (AssociatedLookup*)arg;
    if (std::memcmp(ni->ni_macaddr, l->peer, 6) == 0 && ni->ni_associd)
        l->associated = true;
}

void indicate_disassociation(MP_PORT* port, const UCHAR* peer, ULONG reason)
{
    // Clearing the record first also sets the two bytes between the address, which ends at 10, and
    // the reason at 12.
    UCHAR b[AP_DISASSOCIATION_SIZE] = {};
    Dot11PutHeader(b, 1, sizeof b);
    std::memcpy(b + 4, peer, 6);
    Dot11PutU32(b, 12, reason);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, b, sizeof b);
}

/* ---- the MLME handler table ---------------------------------------------------------------------------- */

void on_join_complete(void* ctx, int32_t status, wlan_if_t) { ApOnBssStarted((MP_PORT*)ctx, status); }
// These wrappers fit the port's functions to the MLME's callback types. The context is cast
// straight back, so ApMlmeHandlers must be registered with the MP_PORT as its context.
void on_auth(void* ctx, const uint8_t* mac, uint16_t status) { ApOnAuthIndication((MP_PORT*)ctx, mac, status); }
void on_deauth(void* ctx, const uint8_t* mac, uint16_t reason) { ApOnStaLeft((MP_PORT*)ctx, mac, reason); }
void on_assoc(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp)
{
    ApOnAssocIndication((MP_PORT*)ctx, mac, status, (wbuf*)req, (wbuf*)resp);
}
void on_reassoc(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp)
{
    ApOnReassocIndication((MP_PORT*)ctx, mac, status, (wbuf*)req, (wbuf*)resp);
}
// The reason given by the MLME is dropped here; ApOnStaDisassociated reports a fixed one.
void on_disassoc(void* ctx, const uint8_t* mac, uint32_t) { ApOnStaDisassociated((MP_PORT*)ctx, mac); }

}  // namespace

// Slot 9 (deauthentication) reports the station's own reason; slot 12
// (disassociation) the peer-disassociated reason.
const ieee80211_mlme_handler_table ApMlmeHandlers = {
    .mlme_join_complete_infra = on_join_complete,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = on_auth,
    .mlme_deauth_indication = on_deauth,
    .mlme_assoc_indication = on_assoc,
    .mlme_reassoc_indication = on_reassoc,
    .mlme_disassoc_indication = on_disassoc,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

void ApOnAssocIndication(MP_PORT* port, const UCHAR* peer, USHORT status, wbuf* request, wbuf* response)
{
    ApHandleIncomingAssociation(port, peer, status, request, response, FALSE);
}

void ApOnReassocIndication(MP_PORT* port, const UCHAR* peer, USHORT status, wbuf* request, wbuf* response)
{
    ApHandleIncomingAssociation(port, peer, status, request, response, TRUE);
}

// A successful authentication is not indicated itself, since the association that follows does
// that. A failed one is reported as a started event and a refused completion, without a request in
// between.
void ApOnAuthIndication(MP_PORT* port, const UCHAR* peer, USHORT status)
{
    if (status == 0) {
        AssociatedLookup l{peer, false};
        ieee80211_vap_for_each_node(port->Vap, ApFindAssociatedNode, &l);
        // A station that authenticates again while its node still holds an association has begun
        // anew, so the old association is reported as ended first.
        if (l.associated)
            indicate_disassociation(port, peer, 2);
        return;
    }
    UCHAR source = 0;
    ULONG result = 0;
    // Translates the protocol status for the operating system: 12, 17 and 37 become
    // kStatusResources with source 0, while 13 and 14 keep their own value with source 1.
    switch (status) {
    case 12:
    case 17:
    case 37: result = kStatusResources; break;
    case 13:
    case 14:
        source = 1;
        result = status;
        break;
    default: break;
    }
    UCHAR* completion = alloc_zeroed(port, AP_ASSOC_COMPLETION_HEAD);
    if (!completion)
        return;
    // Accepted is false, so the builder stays within the head-sized buffer. Both indications
    // follow the allocation, so a failure there sends neither.
    const ULONG size =
        ApBuildAssocCompletion(port, completion, peer, result, source, FALSE, false, nullptr, 0, nullptr, 0, nullptr, 0);
    indicate_started(port, peer);
    indicate_completion(port, completion, size);
    kdl_os_mem_free_tracked(completion);
}

void ApOnStaLeft(MP_PORT* port, const UCHAR* peer, ULONG reason) { indicate_disassociation(port, peer, reason); }

void ApOnStaDisassociated(MP_PORT* port, const UCHAR* peer)
{
    indicate_disassociation(port, peer, AP_REASON_PEER_DISASSOCIATED);
}

namespace {

// State of a walk that runs twice: with out null it only counts, with out set it copies up to room
// addresses.
struct PeerGather {
    const UCHAR* peer;   // null: every associated peer
    UCHAR* out;
    ULONG room;
    ULONG count;
};

void gather_associated(void* arg, ieee80211_node* ni)
{
    auto* g = (PeerGather*)arg;
    // Skips nodes without an association and the Vap's own BSS node, which is not a station, and
    // then applies the address filter if there is one.
    if (!ni->ni_associd || ni == ni->ni_vap->iv_bss || (g->peer && std::memcmp(ni->ni_macaddr, g->peer, 6) != 0))
        return;
    // The set of stations may grow between the two walks. The room test keeps the second from
    // writing past the array that the first one sized.
    if (g->out && g->count < g->room)
        std::memcpy(g->out + 6 * g->count, ni->ni_macaddr, 6);
    if (!g->out || g->count < g->room)
        g->count++;
}

}  // namespace

// Collects the addresses, 6 bytes each, of one associated peer or, for the broadcast address, of
// all of them. The caller owns the array, and ApIndicateDisassociatedByOs is one way to give it
// up. Null with count 0 means no Vap, no match or no memory.
UCHAR* ApGatherAssociatedPeers(MP_PORT* port, const UCHAR* peer, ULONG* count)
{
    static const UCHAR kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    *count = 0;
    if (!port->Vap)
        return nullptr;
    PeerGather g{std::memcmp(peer, kAll, 6) == 0 ? nullptr : peer, nullptr, 0, 0};
    ieee80211_vap_for_each_node(port->Vap, gather_associated, &g);
    if (!g.count)
        return nullptr;
    g.out = alloc_zeroed(port, 6 * g.count);
    if (!g.out)
        return nullptr;
    // The first count becomes the capacity and counting restarts. With 3 stations counted, 18
    // bytes are allocated: a fourth that joins meanwhile is ignored, and if one leaves the count
    // returned is 2.
    g.room = g.count;
    g.count = 0;
    ieee80211_vap_for_each_node(port->Vap, gather_associated, &g);
    *count = g.count;
    return g.out;
}

// Takes over the array from ApGatherAssociatedPeers and frees it, even when count is 0. Null peers
// is fine as long as count is 0.
void ApIndicateDisassociatedByOs(MP_PORT* port, UCHAR* peers, ULONG count)
{
    for (ULONG i = 0; i < count; i++)
        indicate_disassociation(port, peers + 6 * i, AP_REASON_DISASSOCIATED_BY_OS);
    if (peers)
        kdl_os_mem_free_tracked(peers);
}

void ApOnMicFailure(MP_PORT* port, const UCHAR* frame, ULONG key_index)
{
    UCHAR b[AP_TKIPMIC_SIZE] = {};
    Dot11PutHeader(b, 1, sizeof b);
    // Indexes 0 to 3 are taken as group keys. Index 2 gives the flag 1 and key 2; index 5 gives
    // the flag 0 and key 0, as the peer address identifies a pairwise key.
    const bool group = key_index < 4;
    b[4] = group ? 1 : 0;
    Dot11PutU32(b, 8, group ? key_index : 0);
    // Copies the transmitter address, bytes 10 to 15 of the 802.11 header, so a frame passed in
    // must hold at least 16 bytes. Without a frame the address stays zero.
    if (frame)
        std::memcpy(b + 12, frame + 10, 6);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, nullptr, b, sizeof b);
}

/* ---- frames between stations ------------------------------------------------------------------------------ */

BOOLEAN ApClassifyQueuedFrame(MP_PORT* port, wbuf* frame)
{
    UCHAR* h = frame ? frame->data : nullptr;
    if (!h || frame->pktlen < kHeaderLength)
        return FALSE;
    // Data, subtype 0, ToDS 1, FromDS 0.
    if (h[0] != 0x08 || (h[1] & 0x03) != 0x01)
        return FALSE;
    // On the way to the access point, address 3 is the final destination. A frame meant for this
    // port itself is left for normal receive.
    if (std::memcmp(h + 16, port->MacAddress, 6) == 0)
        return FALSE;
    // The three addresses change places inside the header, so they are saved first. BSSID, source,
    // destination becomes destination, BSSID, source, the order a station expects from its access
    // point.
    UCHAR a1[6], a2[6], a3[6];
    std::memcpy(a1, h + 4, 6);
    std::memcpy(a2, h + 10, 6);
    std::memcpy(a3, h + 16, 6);
    // Swaps ToDS for FromDS and keeps the other flag bits: 0x41 becomes 0x42. From here on the
    // frame has been altered in place, so the caller must not treat it as the one received.
    h[1] = (UCHAR)((h[1] & ~0x03) | 0x02);
    std::memcpy(h + 4, a3, 6);
    std::memcpy(h + 10, a1, 6);
    std::memcpy(h + 16, a2, 6);
    frame->exemption = 0;
    return TRUE;
}

// Points the receive buffer's NET_BUFFER at the frame's data so that a send
// reads the frame where the receive left it: the buffer's whole area when it
// has one, else its data MDL.
static PNET_BUFFER ApBindQueuedFrameData(wbuf* frame)
{
    // The owner is taken to be an MP_RX_BUFFER, so only frames from the receive path may come
    // here.
    auto* rx = (MP_RX_BUFFER*)frame->owner;
    PMDL mdl = rx->AreaMdl ? rx->AreaMdl : rx->DataMdl;
    // The data must lie inside the chosen MDL's mapping. A frame that starts 64 bytes into it
    // gives the offset 64, and since the MDL is first in the chain, the same value serves as
    // CurrentMdlOffset and DataOffset.
    const ULONG offset = (ULONG)(frame->data - (UCHAR*)MmGetMdlVirtualAddress(mdl));
    PNET_BUFFER nb = rx->NetBuffer;
    nb->MdlChain = mdl;
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = offset;
    nb->DataOffset = offset;
    nb->DataLength = frame->pktlen;
    nb->Next = nullptr;
    return nb;
}

// Turns a received frame into a send without copying it. The receive context and its buffer stay
// in use until ApCompleteQueuedFrame gets the list back.
struct _NET_BUFFER_LIST* ApPrepareQueuedFrame(MP_PORT*, PVOID recv_context, wbuf* frame)
{
    auto* c = (MP_RECV_CONTEXT*)recv_context;
    PNET_BUFFER_LIST nbl = c->Nbl;
    // The flag marks the list as a relayed one, and the reserved slot leads the completion back to
    // its receive context; the completion depends on both.
    nbl->Flags |= MP_NBL_FLAG_RELAY;
    nbl->MiniportReserved[0] = c;
    nbl->Next = nullptr;
    c->Wbuf = frame;
    nbl->FirstNetBuffer = ApBindQueuedFrameData(frame);
    return nbl;
}

// Undoes ApPrepareQueuedFrame once the send is over and gives the context back to the receive
// path. RelayedRecvContexts must have been raised for this frame beforehand, as it is lowered
// here.
void ApCompleteQueuedFrame(MP_ADAPTER* adapter, struct _NET_BUFFER_LIST* nbl, BOOLEAN at_dispatch)
{
    auto* c = (MP_RECV_CONTEXT*)nbl->MiniportReserved[0];
    nbl->Flags &= ~MP_NBL_FLAG_RELAY;
    // With no context recorded there is nothing to restore or return, and the relay count is left
    // alone.
    if (!c)
        return;
    wbuf* frame = c->Wbuf;
    if (frame) {
        auto* rx = (MP_RX_BUFFER*)frame->owner;
        PNET_BUFFER nb = rx->NetBuffer;
        // The send may have used the whole-area MDL and a nonzero offset. The receive path gets
        // its buffer back with the data MDL and offsets of 0.
        nb->MdlChain = rx->DataMdl;
        nb->CurrentMdl = rx->DataMdl;
        nb->CurrentMdlOffset = 0;
        nb->DataOffset = 0;
        frame->flags &= ~kWbufRelayed;
    }
    InterlockedDecrement(&adapter->RelayedRecvContexts);
    // Returning the context comes last: after it the context, frame and buffer may be in use for
    // another receive and must not be touched.
    MpReturnRecvContext(adapter, c, at_dispatch);
}
