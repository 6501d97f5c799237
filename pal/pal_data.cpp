// The PAL data path: frames built and queued for the AMP port, the host's
// ACL data in and out, and transmit completions.
#include "pal/pal_data.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_events.h"
#include "pal/pal_handshake.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_txq.h"
#include "platform/shared_field.h"

namespace {

constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};
constexpr uint32_t kUnbounded = 0xFFFFFFFF;

// Packet-boundary flag of an ACL packet's first field.
inline uint8_t boundary_flag(uint16_t field) { return (uint8_t)((field >> 12) & 3); }

}  // namespace

/* ---- sending a frame ------------------------------------------------------------------------------ */

void pal_send_data_frame(PAL_PHYS_LINK* link, const uint8_t* payload, uint16_t length, uint8_t protocol,
                         uint8_t priority, uint32_t cookie)
{
    PAL_CONTEXT* c = link ? link->context : nullptr;
    if (!c || !c->ops || !c->ops->alloc_tx_frame || !link->remote_addr)
        return;
    if (length > 0xFFFF - PAL_FRAME_HEADER || (length && !payload))
        return;
    kdl_os_spin_lock(&c->tx_lock);
    PAL_TX_DESC d{};
    d.context = c;
    d.link = link;
    d.length = (uint16_t)(length + PAL_FRAME_HEADER);
    if (c->ops->alloc_tx_frame(c, &d) != STATUS_SUCCESS || !d.frame) {
        os_spin_unlock(&c->tx_lock);
        return;
    }
    uint8_t* f = d.frame;
    kdl_put_le16(f, PAL_FRAME_CONTROL);
    kdl_put_le16(f + 2, 0);
    std::memcpy(f + 4, link->remote_addr, 6);
    std::memcpy(f + 10, c->local_addr, 6);
    std::memcpy(f + 16, link->remote_addr, 6);
    KEL_SHARED_ACCESS(c->sequence);
    kdl_put_le16(f + 22, (uint16_t)(c->sequence * 16));
    c->sequence++;
    std::memcpy(f + 24, c->local_addr, 6);
    std::memcpy(f + PAL_FRAME_SNAP, kSnap, sizeof kSnap);
    f[PAL_FRAME_PROTOCOL] = 0;
    f[PAL_FRAME_PROTOCOL + 1] = protocol;
    if (length)
        std::memcpy(f + PAL_FRAME_HEADER, payload, length);
    d.cookie = cookie;
    d.priority = priority;
    if (c->ops->finish_tx_frame)
        c->ops->finish_tx_frame(c, &d);
    // A refused descriptor has gone back to the pool.
    pal_txq_send(&c->txq, &d);
    os_spin_unlock(&c->tx_lock);
}

/* ---- the host's ACL data -------------------------------------------------------------------------- */

uint8_t pal_flowspec_priority(const PAL_FLOW_SPEC* tx)
{
    switch (tx->service_type) {
    case 1:
        return pal_user_priority[PAL_UP_BEST_EFFORT];
    case 2:
        if (tx->access_latency == kUnbounded && tx->sdu_inter_arrival == kUnbounded)
            return PAL_UP_UNUSABLE;
        if (tx->access_latency == kUnbounded)
            return pal_user_priority[PAL_UP_GUARANTEED];
        return pal_user_priority[PAL_UP_GUARANTEED_LATENCY];
    default:
        return PAL_UP_UNUSABLE;
    }
}

uint32_t pal_hci_acl_data(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length)
{
    if (!context || !packet || length < PAL_ACL_HEADER)
        return 0;
    // The bytes given are checked by the send.
    if (kdl_le16(packet + 2) > PAL_ACL_MAX_DATA)
        return 0;
    __atomic_store_n(&context->traffic, 1, __ATOMIC_RELAXED);
    pal_hci_acl_send(context, packet, length);
    return 0;
}

uint32_t pal_hci_acl_send(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length)
{
    if (length < PAL_ACL_HEADER)
        return PAL_DATA_UNKNOWN;
    const uint16_t field = kdl_le16(packet);
    const uint16_t total = kdl_le16(packet + 2);
    if (total > length - PAL_ACL_HEADER)
        return PAL_DATA_UNKNOWN;
    const uint16_t handle = field & PAL_ACL_HANDLE_MASK;
    // The worker takes and frees the slots, and gives and clears their
    // logical links, under the link lock; the link found is held until its
    // frame is queued (pal_link_free waits).
    kdl_os_spin_lock(&context->link_lock);
    PAL_PHYS_LINK* link = pal_find_link(context, (uint8_t)handle);
    PAL_LOGICAL_LINK* logical = link ? pal_logical_find(link, handle) : nullptr;
    const bool found = logical && logical->handle == handle;
    const PAL_FLOW_SPEC flow = found ? logical->tx_flow : PAL_FLOW_SPEC{};
    if (found)
        __atomic_fetch_add(&link->rx_holds, 1, __ATOMIC_RELAXED);
    os_spin_unlock(&context->link_lock);
    if (!found)
        return PAL_DATA_UNKNOWN;
    uint32_t result = PAL_DATA_OK;
    // The worker sets and clears the flush handle.
    const uint16_t flushing = __atomic_load_n(&context->flush_handle, __ATOMIC_RELAXED);
    const uint8_t priority = pal_flowspec_priority(&flow);
    if (flushing != 0 && flushing == handle && boundary_flag(field) != 0)
        pal_send_flush_occurred(context, handle);
    else if (priority == PAL_UP_UNUSABLE)
        result = PAL_DATA_BAD_FLOW_SPEC;
    else
        pal_send_data_frame(link, packet + PAL_ACL_HEADER, total, PAL_PROTO_ACL, priority, handle);
    __atomic_fetch_sub(&link->rx_holds, 1, __ATOMIC_RELEASE);
    return result;
}

/* ---- completions ---------------------------------------------------------------------------------- */

uint32_t pal_tx_status(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed)
{
    if (!(cookie & PAL_COOKIE_CONTROL)) {
        pal_tx_completed(context, (uint16_t)cookie, failed);
        return 0;
    }
    if (((cookie >> 16) & 0xFF) != PAL_COOKIE_M4)
        return 0;
    // The worker may be freeing the link: its address is copied under the
    // link lock, under which the free takes the slot out and clears it.
    PAL_80211_EVENT e{};
    e.bytes[PAL_EV_CODE] = (uint8_t)PAL_EV_M4_SENT;
    kdl_os_spin_lock(&context->link_lock);
    PAL_PHYS_LINK* link = pal_find_link(context, (uint8_t)cookie);
    const bool found = link && link->remote_addr;
    if (found)
        std::memcpy(e.bytes + PAL_EV_ADDR, link->remote_addr, 6);
    os_spin_unlock(&context->link_lock);
    if (!found)
        return 0;
    PalQueueMessage(context, PAL_MSG_80211_EVENT, PAL_EV_M4_SENT, e.bytes, sizeof e.bytes);
    return 0;
}

/* ---- receiving ------------------------------------------------------------------------------------ */

namespace {

// The in-use link whose remote address is the given one: slots without a
// remote address yet are passed over.
PAL_PHYS_LINK* link_by_sender(PAL_CONTEXT* context, const uint8_t* address)
{
    for (PAL_PHYS_LINK& l : context->links)
        if (l.in_use && l.remote_addr && std::memcmp(l.remote_addr, address, 6) == 0)
            return &l;
    return nullptr;
}

// A frame from the link's peer, its PAL header checked.
void rx_on_link(PAL_CONTEXT* context, PAL_PHYS_LINK* link, uint8_t* frame, uint16_t length)
{
    const uint8_t handle = link->handle;
    __atomic_store_n(&link->supervision_misses, 0, __ATOMIC_RELAXED);
    const uint8_t protocol = frame[PAL_FRAME_PROTOCOL + 1];
    const uint16_t data = (uint16_t)(length - PAL_FRAME_HEADER);
    uint8_t* acl = frame + PAL_FRAME_ACL;
    kdl_put_le16(acl, (uint16_t)(handle | PAL_ACL_RX_FLAGS));
    kdl_put_le16(acl + 2, data);
    switch (protocol) {
    case PAL_PROTO_ACL:
        if (pal_acl_data_hook hook = pal_get_acl_data_cb()) {
            hook(context, acl, (uint16_t)(data + PAL_ACL_HEADER));
            __atomic_store_n(&context->traffic, 1, __ATOMIC_RELAXED);
        }
        break;
    case PAL_PROTO_ACTIVITY:
        pal_rx_activity_report(context, frame + PAL_FRAME_HEADER, data);
        break;
    case PAL_PROTO_SECURITY:
        pal_rx_eapol(link, frame, length);
        return;
    case PAL_PROTO_SUPERVISION_REQ:
    case PAL_PROTO_SUPERVISION_REPLY:
        pal_rx_supervision(link, protocol);
        break;
    default:
        return;
    }
    // The first frame from this peer tells it the schedule is known.
    if (++link->frames_received == 1)
        pal_send_activity_report(context, link, 1, 0, nullptr);
}

}  // namespace

bool pal_handle_by_addr(PAL_CONTEXT* context, const uint8_t* address, uint8_t* handle)
{
    PAL_PHYS_LINK* l = link_by_sender(context, address);
    if (l)
        *handle = l->handle;
    return l != nullptr;
}

uint32_t pal_rx_frame(PAL_CONTEXT* context, uint8_t* frame, uint16_t length)
{
    // The rewrite and the sender need the whole PAL header.
    if (!context || !frame || length < PAL_FRAME_HEADER)
        return PAL_DATA_UNKNOWN;
    // The worker may be freeing the link: it is found under the transmit
    // lock and held until its frame is handled (pal_link_free waits).
    kdl_os_spin_lock(&context->tx_lock);
    PAL_PHYS_LINK* link = link_by_sender(context, frame + 10);
    if (link)
        __atomic_fetch_add(&link->rx_holds, 1, __ATOMIC_RELAXED);
    os_spin_unlock(&context->tx_lock);
    if (!link)
        return PAL_DATA_UNKNOWN;
    rx_on_link(context, link, frame, length);
    __atomic_fetch_sub(&link->rx_holds, 1, __ATOMIC_RELEASE);
    return PAL_DATA_OK;
}
