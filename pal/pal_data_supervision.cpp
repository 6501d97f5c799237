// Activity reports and link supervision: the PAL frames that keep a
// physical link's two ends informed of each other.
#include "pal/pal_data.h"

#include <cstring>

#include "pal/pal_events.h"

namespace {

// Vendor event codes of the debug view.
constexpr uint8_t kVendorRequest = 1;
constexpr uint8_t kVendorReply = 2;
constexpr uint8_t kVendorActivity = 3;

// Slot 20: RTS/CTS before every frame, or the normal threshold.
void set_rts_always(PAL_CONTEXT* context, uint8_t always)
{
    if (context->ops && context->ops->set_link_param)
        context->ops->set_link_param(context, always);
}

}  // namespace

/* ---- activity reports ----------------------------------------------------------------------------- */

void pal_send_activity_report(PAL_CONTEXT* context, PAL_PHYS_LINK* link, uint8_t schedule_known, uint8_t count,
                              const uint8_t* reports)
{
    // The limit on count keeps the copy inside the stack buffer. A null reports pointer is
    // accepted when count is 0, as in the first report sent to a peer.
    if (!context || !link || count > PAL_ACTIVITY_MAX_REPORTS || (count && !reports))
        return;
    uint8_t payload[2 + PAL_ACTIVITY_MAX_REPORTS * PAL_ACTIVITY_REPORT_SIZE];
    // Under the debug flag the peer is told the schedule is unknown, which makes its
    // pal_rx_activity_report switch RTS/CTS on for every frame.
    payload[0] = (context->debug_flags & PAL_DBG_ACTIVITY) ? 0 : schedule_known;
    payload[1] = count;
    const uint16_t length = (uint16_t)(2 + count * PAL_ACTIVITY_REPORT_SIZE);
    if (count)
        std::memcpy(payload + 2, reports, (size_t)count * PAL_ACTIVITY_REPORT_SIZE);
    pal_send_data_frame(link, payload, length, PAL_PROTO_ACTIVITY, pal_user_priority[PAL_UP_CONTROL],
                        pal_control_cookie(PAL_COOKIE_ACTIVITY_REPORT, link->handle));
}

void pal_rx_activity_report(PAL_CONTEXT* context, const uint8_t* payload, uint16_t length)
{
    if (length < 2)
        return;
    const uint8_t schedule_known = payload[0];
    const uint8_t count = payload[1];
    // The bytes 1, 0 restore the normal threshold, and a first byte of 0 asks for RTS/CTS.
    // Schedule known with a count above 0 leaves the setting as it was; the report entries
    // themselves are not read.
    if (schedule_known == 1 && count == 0)
        set_rts_always(context, 0);
    else if (schedule_known == 0)
        set_rts_always(context, 1);
    if (context->debug_flags & PAL_DBG_ACTIVITY) {
        const uint8_t v[2] = {kVendorActivity, schedule_known};
        pal_send_vendor_event(context, v, sizeof v);
    }
}

/* ---- link supervision ----------------------------------------------------------------------------- */

uint8_t pal_supervision_misses(const PAL_PHYS_LINK* link)
{
    return __atomic_load_n(&link->supervision_misses, __ATOMIC_RELAXED);
}

void pal_send_link_supervision(PAL_PHYS_LINK* link, uint8_t kind)
{
    PAL_CONTEXT* c = link ? link->context : nullptr;
    if (!c || (kind != PAL_PROTO_SUPERVISION_REQ && kind != PAL_PROTO_SUPERVISION_REPLY))
        return;
    // ACL data since the last look prove the link alive: nothing to send.
    kdl_os_spin_lock(&c->tx_lock);
    // Reading and clearing in one step keeps a mark set by another processor in between from being
    // lost.
    const bool traffic = __atomic_exchange_n(&c->traffic, 0, __ATOMIC_RELAXED) != 0;
    if (traffic)
        __atomic_store_n(&link->supervision_misses, 0, __ATOMIC_RELAXED);
    // Released before the send below, because pal_send_data_frame takes the same lock.
    os_spin_unlock(&c->tx_lock);
    // Leaving here also keeps a link without a remote address from collecting misses for requests
    // that could not be sent.
    if (traffic || !link->remote_addr)
        return;
    // Only requests count, and before the frame goes out: a quick reply sets the counter to 0, and
    // counting after it would leave a miss that did not happen. Two requests in a row with nothing
    // received give 2.
    if (kind == PAL_PROTO_SUPERVISION_REQ)
        __atomic_fetch_add(&link->supervision_misses, 1, __ATOMIC_RELAXED);
    if (c->debug_flags & PAL_DBG_SUPERVISION) {
        const uint8_t v = kind == PAL_PROTO_SUPERVISION_REQ ? kVendorRequest : kVendorReply;
        pal_send_vendor_event(c, &v, 1);
    }
    // No payload is needed: the protocol number in the header is the whole message.
    pal_send_data_frame(link, nullptr, 0, kind, pal_user_priority[PAL_UP_CONTROL],
                        pal_control_cookie(PAL_COOKIE_SUPERVISION, link->handle));
}

void pal_rx_supervision(PAL_PHYS_LINK* link, uint8_t protocol)
{
    // A request is answered, a reply is not, so the exchange ends after one round. The answer
    // passes the same traffic check as a request and is left out when ACL data has just flowed.
    if (protocol == PAL_PROTO_SUPERVISION_REQ)
        pal_send_link_supervision(link, PAL_PROTO_SUPERVISION_REPLY);
    else if (protocol == PAL_PROTO_SUPERVISION_REPLY)
        __atomic_store_n(&link->supervision_misses, 0, __ATOMIC_RELAXED);
}
