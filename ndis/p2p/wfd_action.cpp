// The Wi-Fi Direct device port's action-frame requests: the queue that
// hands the protocol object one record at a time, the send-complete and
// received-frame indications, and the adapter's vendor elements.
#include "ndis/p2p/wfd_action.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

// Passes action-frame records to the protocol object in order and turns its events into status
// indications. WfdSubmitRequest appends a record to the pending list and claims the head whenever
// the InFlight slot is empty; WfdFreeRequest empties that slot, and the list moves on with the
// next WfdSubmitRequest call, for which a null record is enough. Contexts of received frames are
// kept in a small ring, so that a later reply can be matched to the frame it answers. RequestLock
// guards the list, the slot and the ring; sending, indicating and freeing happen outside it.
constexpr ULONG kTagWfd = KEL_POOL_TAG("QwlA");
const char kWfdFile[] = "..\\p2p\\p2p_wfd_main";

// A vendor record: {word, frame mask, word, data length}, then the data.
constexpr ULONG kVendorRecordHead = 16;
constexpr ULONG kVendorMaskAt = 4, kVendorLengthAt = 12;

// The frame types of the action-frame requests, their indications and the
// sizes of the indications' structures.
struct FrameKind {
    NDIS_STATUS send_complete;
    NDIS_STATUS received;
    // The fixed part without elements. It doubles as the elements' offset in the indication, since
    // they are copied straight behind it.
    ULONG complete_size;
    ULONG received_size;
};
// Indexed directly by frame type, so the row order must match the P2P_TX values. Row 0 is a blank,
// and both indication functions check known_type before indexing.
const FrameKind kKinds[8] = {
    {},
    {(NDIS_STATUS)0x40030014, (NDIS_STATUS)0x40030015, 24, 32},   // GO negotiation request
    {(NDIS_STATUS)0x40030016, (NDIS_STATUS)0x40030017, 24, 32},   // GO negotiation response
    {(NDIS_STATUS)0x40030018, (NDIS_STATUS)0x40030019, 24, 20},   // GO negotiation confirmation
    {(NDIS_STATUS)0x4003001E, (NDIS_STATUS)0x4003001F, 32, 40},   // provision discovery request
    {(NDIS_STATUS)0x40030020, (NDIS_STATUS)0x40030021, 24, 28},   // provision discovery response
    {(NDIS_STATUS)0x4003001A, (NDIS_STATUS)0x4003001B, 32, 40},   // invitation request
    {(NDIS_STATUS)0x4003001C, (NDIS_STATUS)0x4003001D, 24, 28},   // invitation response
};

// The range test relies on the seven types being consecutive, from the first to the last row of
// kKinds.
bool known_type(ULONG type) { return type >= P2P_TX_GO_NEG_REQ && type <= P2P_TX_INVITE_RESP; }
bool is_request(ULONG type)
{
    return type == P2P_TX_GO_NEG_REQ || type == P2P_TX_PROV_DISC_REQ || type == P2P_TX_INVITE_REQ;
}
// Not the same set as is_request: a GO negotiation request is a request, yet its completion uses
// the plain layout without a second address.
bool carries_receiver(ULONG type) { return type == P2P_TX_PROV_DISC_REQ || type == P2P_TX_INVITE_REQ; }

kdl_mem_handle* radio_mem(MP_PORT* port) { return ieee80211_ic_mem((ieee80211_radio*)port->DeviceHandle); }

// The queue links of a record: the next record and the link pointing at it.
p2p_tx_action_params*& next_of(p2p_tx_action_params* r) { return *(p2p_tx_action_params**)&r->queue_link[0]; }
// The back link holds the address of a pointer, either PendingHead or the previous record's next
// link, so unlinking the first record needs no special case.
p2p_tx_action_params**& prev_link_of(p2p_tx_action_params* r)
{
    return *(p2p_tx_action_params***)&r->queue_link[1];
}

// Under the request lock.
void unlink(WFD_DEVICE_PORT* w, p2p_tx_action_params* r)
{
    p2p_tx_action_params* next = next_of(r);
    *prev_link_of(r) = next;
    // Without a successor the tail falls back to the link before r. If r was the sole record that
    // is the address of PendingHead, so the next append lands in the head again.
    if (next)
        prev_link_of(next) = prev_link_of(r);
    else
        w->PendingTail = prev_link_of(r);
    next_of(r) = nullptr;
    prev_link_of(r) = nullptr;
}

// A duplicated context; without the protocol object (deleted under a
// request still in flight) its parts go the same way.
void free_context(MP_PORT* port, ieee80211_p2p_rx_context* context)
{
    if (!context)
        return;
    if (WfdOf(port)->P2pProtocol) {
        p2p_os_reply_head head{P2P_TX_GO_NEG_RESP, context};
        wlan_p2p_prot_free_req_context(WfdOf(port)->P2pProtocol, &head);
        return;
    }
    // The parsed elements hang off the context, so they must go before the context itself.
    p2p_free_parsed_ies(&context->msg);
    OS_FREE(radio_mem(port), context);
}

// A zeroed indication buffer (tracked: the port's allocations are).
UCHAR* alloc_indication(MP_PORT* port, ULONG size)
{
    // Pairs with kdl_os_mem_free_tracked, unlike the radio allocator's buffers, which go back
    // through OS_FREE.
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagWfd, NormalPoolPriority, kWfdFile,
                                               __LINE__, 0);
    if (b)
        std::memset(b, 0, size);
    return b;
}

// Call under the request lock. The search compares addresses, so a record that was never queued or
// is already unlinked is simply not found; unlinking such a record would write through a null back
// link.
bool queued(WFD_DEVICE_PORT* w, const p2p_tx_action_params* r)
{
    for (p2p_tx_action_params* p = w->PendingHead; p; p = next_of(p))
        if (p == r)
            return true;
    return false;
}

}  // namespace

/* ---- vendor elements ---- */

void WfdCollectVendorIe(MP_PORT* port, ULONG mask, PUCHAR* buffer, PULONG length)
{
    *buffer = nullptr;
    *length = 0;
    MP_ADAPTER* a = port->Adapter;
    const UCHAR* blob = a->WfdExtraIe;
    const ULONG size = a->WfdExtraIeLength;
    if (!blob || size < kVendorRecordHead || !a->WfdExtraIeSwitch)
        return;
    // The whole blob's size is an upper bound for the output, because the record heads are
    // dropped.
    auto* out = (PUCHAR)OS_MALLOC(radio_mem(port), size, nullptr);
    if (!out) {
        *length = size;
        return;
    }
    std::memset(out, 0, size);
    ULONG at = 0, appended = 0;
    // Since each data length is checked against what remains, at cannot pass size and the
    // subtraction cannot wrap. With a 40-byte blob whose first record holds 4 bytes, at becomes
    // 20; a second record may then hold up to 20 - 16 = 4 bytes, and a length of 5 ends the walk.
    // A tail shorter than a head is ignored.
    while (size - at >= kVendorRecordHead) {
        const ULONG data = kdl_le32(blob + at + kVendorLengthAt);
        // A record running past the blob ends the walk.
        if (data > size - at - kVendorRecordHead)
            break;
        if (kdl_le32(blob + at + kVendorMaskAt) & mask) {
            std::memcpy(out + appended, blob + at + kVendorRecordHead, data);
            appended += data;
        }
        at += kVendorRecordHead + data;
    }
    // No record matched, or the matching ones were empty. The outputs are still null and 0, which
    // callers read as no elements rather than no memory.
    if (!appended) {
        OS_FREE(radio_mem(port), out);
        return;
    }
    *buffer = out;
    *length = appended;
}

void WfdMergeAdditionalIe(MP_PORT* port, const UCHAR* ies, ULONG length, ULONG mask, PUCHAR* buffer, PULONG total)
{
    *buffer = nullptr;
    *total = 0;
    if (!ies || !length)
        return;
    PUCHAR vendor = nullptr;
    ULONG vendor_length = 0;
    WfdCollectVendorIe(port, mask, &vendor, &vendor_length);
    // Failing to collect the vendor elements fails the merge; the nonzero total carries that to
    // the caller.
    if (!vendor && vendor_length) {
        *total = length;
        return;
    }
    ULONG size = 0;
    // A sum that overflows takes the same path as a failed allocation. Normally 30 bytes of
    // elements and 12 of vendor data give 42, with the vendor data starting at offset 30.
    auto* out = MpSafeAddU32(length, vendor_length, &size) == NDIS_STATUS_SUCCESS
                    ? (PUCHAR)OS_MALLOC(radio_mem(port), size, nullptr)
                    : nullptr;
    if (out) {
        std::memcpy(out, ies, length);
        if (vendor_length)
            std::memcpy(out + length, vendor, vendor_length);
    }
    WfdFreeIeBuffer(port, vendor);
    *buffer = out;
    *total = out ? size : length;
}

void WfdFreeIeBuffer(MP_PORT* port, PUCHAR buffer)
{
    if (buffer)
        OS_FREE(radio_mem(port), buffer);
}

/* ---- the request queue ---- */

NDIS_STATUS WfdSubmitRequest(MP_PORT* port, p2p_tx_action_params* record)
{
    // Calling with a null record skips the append and just drives the queue, for instance after
    // the in-flight record has been freed.
    WFD_DEVICE_PORT* w = WfdOf(port);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (record) {
        kdl_os_spin_lock(&w->RequestLock);
        next_of(record) = nullptr;
        prev_link_of(record) = w->PendingTail;
        *w->PendingTail = record;
        // The tail now points at the new record's own next link, which is where the following
        // append writes.
        w->PendingTail = &next_of(record);
        os_spin_unlock(&w->RequestLock);
    }
    for (;;) {
        p2p_tx_action_params* taken = nullptr;
        kdl_os_spin_lock(&w->RequestLock);
        // Testing the slot and claiming it under one hold of the lock keeps two callers from each
        // handing over a record at the same time.
        if (!w->InFlight && w->PendingHead) {
            taken = w->PendingHead;
            unlink(w, taken);
            w->InFlight = taken;
        }
        os_spin_unlock(&w->RequestLock);
        if (!taken)
            return result;
        // The lock is already released here; the filled InFlight slot is what holds other
        // submitters back during the call.
        const NDIS_STATUS s =
            is_request(taken->frame_type)
                ? (NDIS_STATUS)wlan_p2p_prot_tx_action_request_fr(w->P2pProtocol, taken)
                : (NDIS_STATUS)wlan_p2p_prot_tx_action_reply_fr(w->P2pProtocol, taken);
        // The result can still be a failure here, when the caller's own record was refused on an
        // earlier turn and this is a later one that went through.
        if (s == NDIS_STATUS_SUCCESS)
            return result;   // in flight until its transmit-status event
        // The caller learns of its own record through the return value. The submitter of any other
        // record has had its answer already, so that refusal goes out as a failed send-complete.
        // If another thread takes this caller's record, the refusal is indicated there and this
        // call returns success.
        if (taken == record)
            result = s;
        else
            WfdIndicateSendFailure(port, taken);
        // Also empties the InFlight slot, without which the next turn could not take another
        // record.
        WfdFreeRequest(port, taken);
    }
}

void WfdFreeRequest(MP_PORT* port, p2p_tx_action_params* record)
{
    if (!record)
        return;
    WFD_DEVICE_PORT* w = WfdOf(port);
    kdl_os_spin_lock(&w->RequestLock);
    // Handles a record that is in flight, still queued or in neither place. Emptying the slot does
    // not start the next record; that takes a WfdSubmitRequest call.
    if (w->InFlight == record)
        w->InFlight = nullptr;
    else if (queued(w, record))
        unlink(w, record);
    os_spin_unlock(&w->RequestLock);
    // Replies own a duplicated context, while requests have none in their part of the record. The
    // type must be read before the record is freed.
    if (!is_request(record->frame_type))
        free_context(port, record->u.reply.rx_context);
    OS_FREE(radio_mem(port), record);
}

void WfdFlushPendingRequests(MP_PORT* port)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    for (;;) {
        kdl_os_spin_lock(&w->RequestLock);
        // Takes one record per hold of the lock, so that the indication and the release run
        // unlocked. The record is already unlinked when WfdFreeRequest gets it.
        p2p_tx_action_params* r = w->PendingHead;
        if (r)
            unlink(w, r);
        os_spin_unlock(&w->RequestLock);
        if (!r)
            return;
        WfdIndicateSendFailure(port, r);
        WfdFreeRequest(port, r);
    }
}

void WfdIndicateSendFailure(MP_PORT* port, const p2p_tx_action_params* record)
{
    const ULONG type = record->frame_type;
    if (!known_type(type))
        return;
    p2p_tx_compl_event ev;
    // Zeroing leaves the element length at 0, so the completion carries no elements.
    std::memset(&ev, 0, sizeof ev);
    ev.type = IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL;
    ev.frame_type = type;
    const UCHAR* peer = is_request(type) ? record->u.req.peer_addr : record->u.reply.peer_addr;
    const UCHAR token = is_request(type) ? record->u.req.dialog_token : record->u.reply.dialog_token;
    if (carries_receiver(type)) {
        std::memcpy(ev.u.with_scan_addr.peer_addr, peer, 6);
        // No separate scan address is at hand for a frame that was not sent, so the peer address
        // fills both fields.
        std::memcpy(ev.u.with_scan_addr.peer_scan_addr, peer, 6);
        ev.u.with_scan_addr.dialog_token = token;
        ev.u.with_scan_addr.status = (uint32_t)NDIS_STATUS_FAILURE;
    } else {
        std::memcpy(ev.u.plain.peer_addr, peer, 6);
        ev.u.plain.dialog_token = token;
        ev.u.plain.status = (uint32_t)NDIS_STATUS_FAILURE;
    }
    ev.orig = (p2p_tx_action_params*)record;
    WfdIndicateSendComplete(port, &ev);
}

/* ---- received requests' contexts ---- */

PVOID WfdKeepRequestContext(MP_PORT* port, ieee80211_p2p_rx_context* context)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    if (!context || !w->P2pProtocol)
        return nullptr;
    // Duplicated before the lock is taken, so a failure leaves the ring as it was.
    ieee80211_p2p_rx_context* kept = wlan_p2p_prot_dup_req_context(w->P2pProtocol, context);
    if (!kept)
        return nullptr;
    kdl_os_spin_lock(&w->RequestLock);
    // NextKept names the slot to be overwritten, which is the oldest once the ring is full: with
    // eight slots, the ninth context replaces the first. An unused slot yields null, which
    // free_context ignores.
    ieee80211_p2p_rx_context* oldest = w->KeptContexts[w->NextKept];
    w->KeptContexts[w->NextKept] = kept;
    w->NextKept = (w->NextKept + 1) % WFD_KEPT_CONTEXTS;
    os_spin_unlock(&w->RequestLock);
    free_context(port, oldest);
    return kept;
}

ieee80211_p2p_rx_context* WfdDupRequestContext(MP_PORT* port, PVOID os_context)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    if (!os_context || !w->P2pProtocol)
        return nullptr;
    ieee80211_p2p_rx_context* dup = nullptr;
    kdl_os_spin_lock(&w->RequestLock);
    // The handle from the operating system is compared with the slots but not dereferenced, so a
    // stale or unknown value finds nothing and gives null.
    for (ULONG i = 0; i < WFD_KEPT_CONTEXTS; i++)
        if (w->KeptContexts[i] && w->KeptContexts[i] == os_context) {
            // Duplicating under the lock keeps WfdKeepRequestContext from evicting and freeing
            // this context in the meantime.
            dup = wlan_p2p_prot_dup_req_context(w->P2pProtocol, w->KeptContexts[i]);
            break;
        }
    os_spin_unlock(&w->RequestLock);
    return dup;
}

void WfdReleaseRequestContexts(MP_PORT* port)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    for (ULONG i = 0; i < WFD_KEPT_CONTEXTS; i++) {
        kdl_os_spin_lock(&w->RequestLock);
        ieee80211_p2p_rx_context* kept = w->KeptContexts[i];
        // The slot is emptied before the context is freed, so a concurrent WfdDupRequestContext
        // cannot find a context that is going away.
        w->KeptContexts[i] = nullptr;
        os_spin_unlock(&w->RequestLock);
        free_context(port, kept);
    }
}

/* ---- indications ---- */

void WfdIndicateSendComplete(MP_PORT* port, const void* event)
{
    // Reports the outcome but leaves the record and the queue alone; releasing the record and
    // submitting the next are separate steps.
    const auto* ev = (const p2p_tx_compl_event*)event;
    const ULONG type = ev->frame_type;
    if (!known_type(type))
        return;
    const FrameKind& k = kKinds[type];
    const bool receiver = carries_receiver(type);
    const ULONG status = receiver ? ev->u.with_scan_addr.status : ev->u.plain.status;
    const ULONG ie_offset = receiver ? ev->u.with_scan_addr.ie_offset : ev->u.plain.ie_offset;
    ULONG ie_len = receiver ? ev->u.with_scan_addr.ie_len : ev->u.plain.ie_len;
    // The offset counts from the event's frame_type field, not from the start of the event.
    const UCHAR* ies = ie_len ? (const UCHAR*)&ev->frame_type + ie_offset : nullptr;
    // Fallback for a failed allocation; 32 bytes hold the largest complete_size in kKinds.
    UCHAR bare[32];
    UCHAR* b = alloc_indication(port, k.complete_size + ie_len);
    NDIS_STATUS reported = (NDIS_STATUS)status;
    // Without memory the completion still goes out, stripped of its elements and with the status
    // replaced by NDIS_STATUS_RESOURCES, whatever the frame's own outcome was.
    if (!b) {
        b = bare;
        ie_len = 0;
        reported = NDIS_STATUS_RESOURCES;
        std::memset(b, 0, sizeof bare);
    }
    Dot11PutHeader(b, 1, (USHORT)k.complete_size);
    if (receiver) {
        std::memcpy(b + 4, ev->u.with_scan_addr.peer_addr, 6);
        std::memcpy(b + 10, ev->u.with_scan_addr.peer_scan_addr, 6);
        b[16] = ev->u.with_scan_addr.dialog_token;
        kdl_put_le32(b + 20, (uint32_t)reported);
        kdl_put_le32(b + 24, k.complete_size);
        kdl_put_le32(b + 28, ie_len);
    } else {
        std::memcpy(b + 4, ev->u.plain.peer_addr, 6);
        b[10] = ev->u.plain.dialog_token;
        kdl_put_le32(b + 12, (uint32_t)reported);
        kdl_put_le32(b + 16, k.complete_size);
        kdl_put_le32(b + 20, ie_len);
    }
    if (ie_len)
        std::memcpy(b + k.complete_size, ies, ie_len);
    MpIndicateStatus(port, k.send_complete, nullptr, b, k.complete_size + ie_len);
    // The stack fallback did not come from the allocator and must not be handed to it.
    if (b != bare)
        kdl_os_mem_free_tracked(b);
}

void WfdIndicateReceivedFrame(MP_PORT* port, const void* event)
{
    const auto* ind = (const p2p_rx_frame_indication*)event;
    const ULONG type = ind->frame_type;
    if (!known_type(type))
        return;
    const FrameKind& k = kKinds[type];
    const UCHAR* ies = nullptr;
    ULONG ie_len = 0;
    switch (type) {
    case P2P_TX_GO_NEG_REQ:
    case P2P_TX_GO_NEG_RESP:
        ies = ind->u.go_neg.ies;
        ie_len = ind->u.go_neg.ie_len;
        break;
    case P2P_TX_GO_NEG_CONF:
        ies = ind->u.go_neg_conf.ies;
        ie_len = ind->u.go_neg_conf.ie_len;
        break;
    case P2P_TX_PROV_DISC_REQ:
    case P2P_TX_INVITE_REQ:
        ies = ind->u.req.ies;
        ie_len = ind->u.req.ie_len;
        break;
    default:
        ies = ind->u.resp.ies;
        ie_len = ind->u.resp.ie_len;
        break;
    }
    // A length without a pointer would make the copy below read from null.
    if (!ies)
        ie_len = 0;
    UCHAR* b = alloc_indication(port, k.received_size + ie_len);
    // The frame is dropped before its context is kept, so a failed allocation does not push an
    // older context out of the ring.
    if (!b)
        return;
    Dot11PutHeader(b, 1, (USHORT)k.received_size);
    ULONG ies_at_field;
    switch (type) {
    case P2P_TX_GO_NEG_REQ:
    // A negotiation response carries a context too, because the confirmation that answers it has
    // to name one.
    case P2P_TX_GO_NEG_RESP: {
        std::memcpy(b + 4, ind->u.go_neg.ta, 6);
        b[10] = ind->u.go_neg.dialog_token;
        // The duplicate's address is the handle that a reply OID passes back for
        // WfdDupRequestContext to look up. It is null when the context could not be kept; the
        // frame is indicated even so.
        PVOID context = WfdKeepRequestContext(port, ind->u.go_neg.rx_context);
        std::memcpy(b + 16, &context, sizeof context);
        ies_at_field = 24;
        break;
    }
    case P2P_TX_GO_NEG_CONF:
        std::memcpy(b + 4, ind->u.go_neg_conf.ta, 6);
        b[10] = ind->u.go_neg_conf.dialog_token;
        ies_at_field = 12;
        break;
    case P2P_TX_PROV_DISC_REQ:
    case P2P_TX_INVITE_REQ: {
        std::memcpy(b + 4, ind->u.req.ta, 6);
        std::memcpy(b + 10, ind->u.req.bssid, 6);
        b[16] = ind->u.req.dialog_token;
        PVOID context = WfdKeepRequestContext(port, ind->u.req.rx_context);
        std::memcpy(b + 24, &context, sizeof context);
        ies_at_field = 32;
        break;
    }
    default:
        std::memcpy(b + 4, ind->u.resp.ta, 6);
        std::memcpy(b + 10, ind->u.resp.bssid, 6);
        b[16] = ind->u.resp.dialog_token;
        ies_at_field = 20;
        break;
    }
    // The offset and length words are the last eight bytes of each fixed part: 24 + 8 = 32 for GO
    // negotiation requests and responses, 12 + 8 = 20 for confirmations, 32 + 8 = 40 for the other
    // requests and 20 + 8 = 28 for the other responses. A changed layout must keep these in step
    // with received_size in kKinds.
    kdl_put_le32(b + ies_at_field, k.received_size);
    kdl_put_le32(b + ies_at_field + 4, ie_len);
    if (ie_len)
        std::memcpy(b + k.received_size, ies, ie_len);
    MpIndicateStatus(port, k.received, nullptr, b, k.received_size + ie_len);
    kdl_os_mem_free_tracked(b);
}
