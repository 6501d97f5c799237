// The PAL core: start and stop, the AMP information and the link tables.
#include "pal/pal_core.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_print.h"
#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"

namespace {

// 0x7D00 is 32000 slots, which at 0.625 ms each makes 20 seconds.
constexpr uint16_t kSupervisionTimeout = 0x7D00;   // 0.625 ms slots
// Serves twice in pal_amp_info_init: as the total when the 802.11 side reports none, and as the
// ceiling on what it does report.
constexpr uint32_t kMaxTotalBandwidth = 30000;     // kbit/s
constexpr uint32_t kGuaranteedReserve = 10000;     // kbit/s kept out of the guaranteed share
constexpr uint8_t kAmpStatusAvailable = 6;

// Key material goes with the slot: a plain memset of memory about to be
// reused could be dropped by the compiler.
void secure_zero(void* p, size_t n)
{
    volatile uint8_t* b = (volatile uint8_t*)p;
    while (n--)
        *b++ = 0;
}

// A slot without a context has been cleared or not yet handed out, so there is no timer list to
// take its timers from.
void cancel_link_timers(PAL_PHYS_LINK* link)
{
    PAL_CONTEXT* c = link->context;
    if (!c)
        return;
    pal_timer_cancel(c, &link->link_timer.timer);
    pal_timer_cancel(c, &link->supervision_timer.timer);
    pal_timer_cancel(c, &link->handshake_timer.timer);
}

}  // namespace

/* ---- start and stop ------------------------------------------------------------------------------ */

uint8_t pal_start(PAL_CONTEXT* context, PVOID start_argument)
{
    if (context->amp_port != 0)
        return PAL_START_ALREADY;
    // pal_send_data_frame writes this times 16 into the sequence control field, whose low four
    // bits are the fragment number: the first frame carries 0x0010, the next 0x0020.
    context->sequence = 1;
    pal_links_clear(context);
    if (pal_timer_init(context) != 0)
        return PAL_START_ALREADY;
    if (uint8_t r = Amp11PalRegisterOps(context, context->ops))
        return r;
    // The queue has to run before the receive callback is set and the port created: a received
    // frame can be answered at once with an activity report, which goes out through pal_txq_send.
    if (pal_txq_init(context, context->os_handle, &context->txq) != STATUS_SUCCESS)
        return PAL_START_TXQ_FAILED;
    pal_txq_start(&context->txq);
    PAL_OPS* ops = context->ops;
    if (ops->set_rx_callback)
        ops->set_rx_callback(context, pal_rx_frame);
    if (ops->set_tx_status_callback)
        ops->set_tx_status_callback(context, pal_tx_status);
    // The port's creation is answered later, as a report.
    if (ops->create_port)
        ops->create_port(context);
    InterlockedExchange(&context->state, PAL_STATE_STARTED);
    // Written ahead of the port's report because pal_amp_info_init carries this one byte over when
    // it rebuilds the block.
    context->amp_info.local_info[PAL_AMPI_AMP_STATUS] = kAmpStatusAvailable;
    // A failure here leaves the queue and the timers in place; releasing them is the job of
    // pal_stop.
    if (uint8_t r = Amp11BtInit(context, start_argument, 0)) {
        context->transport_open = 0;
        return r;
    }
    context->transport_open = 1;
    return 0;
}

void pal_stop(PAL_CONTEXT* context)
{
    // Both parts are tested for existence first, so a start that ended early can be stopped too.
    if (context->txq.created) {
        pal_txq_stop(&context->txq);
        pal_txq_destroy(&context->txq);
    }
    if (!context->timers.initialised)
        return;
    pal_timer_cancel(context, &context->flush_timer.timer);
    for (PAL_PHYS_LINK& link : context->links)
        if (link.in_use)
            cancel_link_timers(&link);
}

/* ---- AMP information ----------------------------------------------------------------------------- */

void pal_amp_info_init(PAL_CONTEXT* context)
{
    PAL_AMP_INFO* i = &context->amp_info;
    // Saved because the whole block is zeroed further down; without it the status set by pal_start
    // would be lost.
    const uint8_t amp_status = i->local_info[PAL_AMPI_AMP_STATUS];
    pal_set_event_mask_page(context, 0, ~0ull);
    pal_set_event_mask_page(context, 1, ~0ull);
    i->hci_version = 5;
    i->hci_revision = 0x0001;
    i->pal_version = 0x01;
    i->manufacturer = 0x55FF;
    i->pal_subversion = 0x0001;
    i->conn_accept_timeout = 0x3E58;
    i->logical_accept_timeout = 0x2300;
    i->flow_control_mode = 1;
    std::memset(i->location, 0, sizeof i->location);

    // The callbacks return 0 on success. If this one is absent or fails, amp_capabilities keeps
    // its earlier value.
    uint32_t caps = 0;
    if (context->ops && context->ops->get_amp_capabilities && !context->ops->get_amp_capabilities(context, &caps))
        context->amp_capabilities = caps;
    uint32_t total = kMaxTotalBandwidth;
    uint32_t reported = 0;
    if (context->ops && context->ops->get_bandwidth && !context->ops->get_bandwidth(context, &reported))
        total = reported;
    // With 54000 reported, the total becomes 30000 and the guaranteed share 20000; with 8000
    // reported, the total stays 8000 and the guaranteed share is 0.
    if (total > kMaxTotalBandwidth)
        total = kMaxTotalBandwidth;
    // Below the reserve nothing can be guaranteed (no wrap-around).
    const uint32_t guaranteed = total > kGuaranteedReserve ? total - kGuaranteedReserve : 0;

    uint8_t* b = i->local_info;
    std::memset(b, 0, PAL_AMP_INFO_BLOCK_SIZE);
    b[PAL_AMPI_STATUS] = 0;
    b[PAL_AMPI_AMP_STATUS] = amp_status;
    kdl_put_le32(b + PAL_AMPI_TOTAL_BW, total);
    kdl_put_le32(b + PAL_AMPI_MAX_GUAR_BW, guaranteed);
    kdl_put_le32(b + PAL_AMPI_MIN_LATENCY, 100);
    kdl_put_le32(b + PAL_AMPI_MAX_PDU, 1492);
    b[PAL_AMPI_CONTROLLER_TYPE] = 1;
    kdl_put_le16(b + PAL_AMPI_PAL_CAPS, 0x0001);
    kdl_put_le16(b + PAL_AMPI_MAX_ASSOC_LEN, 250);
    kdl_put_le32(b + PAL_AMPI_MAX_FLUSH_TO, 100);
    kdl_put_le32(b + PAL_AMPI_BE_FLUSH_TO, 100);
}

void pal_amp_ready(PAL_CONTEXT* context, const uint8_t*)
{
    pal_amp_info_init(context);
    // A port made again after a deletion keeps its local link.
    PAL_PHYS_LINK* local = pal_find_link(context, 0);
    if (!local)
        local = pal_link_alloc(context, 0);
    // Stored before the test, so local_link is null, not stale, when the table is full.
    context->amp_info.local_link = local;
    if (!local) {
        kdl_os_print("PAL: no slot for the local link\n");
        return;
    }
    pal_build_amp_assoc_default(context, local);
}

/* ---- physical links ------------------------------------------------------------------------------ */

void pal_link_slots_lock(PAL_CONTEXT* context)
{
    // Searches run under either lock: pal_rx_frame holds the transmit lock, pal_hci_acl_send and
    // pal_tx_status the link lock. Changing in_use therefore takes both. The order is transmit
    // lock first, as in pal_link_free; taking them the other way round elsewhere could deadlock.
    kdl_os_spin_lock(&context->tx_lock);
    kdl_os_spin_lock(&context->link_lock);
}

void pal_link_slots_unlock(PAL_CONTEXT* context)
{
    os_spin_unlock(&context->link_lock);
    os_spin_unlock(&context->tx_lock);
}

// Takes the first free slot and returns null when there is none. It does not look for a link that
// already has this handle, so callers search first. Fields not set here rely on the zeroing done
// by pal_links_clear or pal_link_free.
PAL_PHYS_LINK* pal_link_alloc(PAL_CONTEXT* context, uint8_t handle)
{
    for (PAL_PHYS_LINK& l : context->links) {
        if (l.in_use)
            continue;
        l.handle = handle;
        // The index bits are 0 here, so the first search of pal_logical_alloc starts at index 1.
        l.last_logical = handle;
        l.supervision_timeout = kSupervisionTimeout;
        l.context = context;
        l.reg_group_24 = 0xFF;
        l.reg_group_5 = 0xFF;
        l.supervision_misses = 0;
        l.link_timer.kind = PAL_TIMER_LINK;
        l.handshake_timer.kind = PAL_TIMER_HANDSHAKE;
        l.supervision_timer.kind = PAL_TIMER_SUPERVISION;
        // The searches at DISPATCH see the slot once it is whole.
        pal_link_slots_lock(context);
        l.in_use = 1;
        pal_link_slots_unlock(context);
        return &l;
    }
    return nullptr;
}

// Must not be called by code that itself holds the link through rx_holds: the wait below would not
// end. The pointer is dead afterwards, since the slot can be given out again.
void pal_link_free(PAL_PHYS_LINK* link)
{
    if (!link)
        return;
    PAL_CONTEXT* c = link->context;
    // The receive path (under the transmit lock), the host's sends and the
    // send completions (under the link lock) find links at DISPATCH, maybe
    // on another processor, the first two holding the link whose frame they
    // handle: the slot leaves the searches before its logical links go, and
    // is cleared once no frame holds it.
    if (c) {
        pal_link_slots_lock(c);
        link->in_use = 0;
        pal_link_slots_unlock(c);
    }
    // Needs the handle, flags and context still in the slot, because it reports each released
    // logical link to the host.
    pal_logical_release_all(link);
    // A linked timer inside a cleared slot would break the list.
    cancel_link_timers(link);
    if (c && c->amp_info.local_link == link)
        c->amp_info.local_link = nullptr;
    if (!c) {
        secure_zero(link, sizeof *link);
        return;
    }
    kdl_os_spin_lock(&c->tx_lock);
    // No new hold can appear, as holds are taken only after a search that tests in_use. The lock
    // is dropped between looks because a holder may need it to send its answer. The acquire pairs
    // with the release that ends a hold, so the holder's accesses are finished before the
    // clearing.
    while (__atomic_load_n(&link->rx_holds, __ATOMIC_ACQUIRE) != 0) {
        os_spin_unlock(&c->tx_lock);
        OS_DELAY(10);
        kdl_os_spin_lock(&c->tx_lock);
    }
    kdl_os_spin_lock(&c->link_lock);
    secure_zero(link, sizeof *link);
    os_spin_unlock(&c->link_lock);
    os_spin_unlock(&c->tx_lock);
}

// Takes no lock and cancels no timer, so it fits only the start, before the callbacks are set and
// any link timer is armed.
void pal_links_clear(PAL_CONTEXT* context)
{
    for (PAL_PHYS_LINK& l : context->links)
        secure_zero(&l, sizeof l);
}

// Takes no lock: code outside the PAL worker holds one around the search and for as long as it
// uses the result, or takes a hold. The in_use test matters for handle 0, which a zeroed slot
// would otherwise match.
PAL_PHYS_LINK* pal_find_link(PAL_CONTEXT* context, uint8_t handle)
{
    for (PAL_PHYS_LINK& l : context->links)
        if (l.in_use && l.handle == handle)
            return &l;
    return nullptr;
}

PAL_PHYS_LINK* pal_find_link_by_state(PAL_CONTEXT* context, uint8_t minor)
{
    for (PAL_PHYS_LINK& l : context->links)
        if (l.in_use && l.minor == minor)
            return &l;
    return nullptr;
}

PAL_PHYS_LINK* pal_link_by_addr(PAL_CONTEXT* context, const uint8_t* address)
{
    // remote_addr is a pointer and may still be null on a link in use, so it is tested before the
    // compare.
    for (PAL_PHYS_LINK& l : context->links)
        if (l.in_use && l.remote_addr && std::memcmp(l.remote_addr, address, 6) == 0)
            return &l;
    return nullptr;
}

uint32_t pal_busy_link_count(PAL_CONTEXT* context, uint8_t handle)
{
    uint32_t n = 0;
    // The link with the given handle is left out, as are links still starting.
    for (PAL_PHYS_LINK& l : context->links)
        if (l.in_use && l.handle != handle && l.major != PAL_MAJOR_STARTING)
            n++;
    return n;
}

/* ---- logical links ------------------------------------------------------------------------------- */

uint16_t pal_logical_alloc(PAL_PHYS_LINK* link, const PAL_FLOW_SPEC* tx, const PAL_FLOW_SPEC* rx)
{
    // The search begins after the last index given out and wraps at 16, so a freed handle is not
    // reused at once. On a new link with handle 1, last_logical is 0x0001, the index is 1 and the
    // result 0x0101; the next is 0x0201.
    const uint32_t first = ((link->last_logical >> 8) + 1) & 0x0F;
    for (uint32_t i = 0; i < PAL_MAX_LOGICAL_LINKS; i++) {
        const uint32_t index = (first + i) & 0x0F;
        PAL_LOGICAL_LINK* l = &link->logical[index];
        if (l->handle != 0)
            continue;
        const uint16_t handle = (uint16_t)((index << 8) | link->handle);
        l->tx_flow = *tx;
        l->rx_flow = *rx;
        if (link->context)
            kdl_os_spin_lock(&link->context->link_lock);
        // The handle goes in last and under the link lock: pal_hci_acl_send copies the flow
        // specification as soon as the handle matches, so both flows must be complete by then.
        l->handle = handle;
        if (link->context)
            os_spin_unlock(&link->context->link_lock);
        link->last_logical = handle;
        return handle;
    }
    return 0;
}

PAL_LOGICAL_LINK* pal_logical_find(PAL_PHYS_LINK* link, uint16_t handle)
{
    // Bits 8 to 11 pick the entry and the low byte is not compared; pal_hci_acl_send checks the
    // full handle itself.
    PAL_LOGICAL_LINK* l = &link->logical[(handle >> 8) & 0x0F];
    return l->handle != 0 ? l : nullptr;
}

namespace {

// A failed send completing at DISPATCH may be counting into it, the host's
// ACL path reading it.
void logical_clear(PAL_PHYS_LINK* link, PAL_LOGICAL_LINK* l)
{
    if (link->context)
        kdl_os_spin_lock(&link->context->link_lock);
    std::memset(l, 0, sizeof *l);
    if (link->context)
        os_spin_unlock(&link->context->link_lock);
}

}  // namespace

bool pal_logical_free(PAL_PHYS_LINK* link, uint16_t handle)
{
    for (PAL_LOGICAL_LINK& l : link->logical) {
        // Handle 0 marks a free entry, so it is refused. Unlike pal_logical_release_all, this
        // sends no event to the host.
        if (l.handle == handle && handle != 0) {
            logical_clear(link, &l);
            return true;
        }
    }
    return false;
}

void pal_logical_release_all(PAL_PHYS_LINK* link)
{
    // The reason tells the host whether link supervision lost the peer or the link ended
    // otherwise.
    const uint8_t reason = (link->flags & PAL_LINK_SUPERVISION_LOST) ? 0x08 : 0x16;
    for (uint32_t index = 0; index < PAL_MAX_LOGICAL_LINKS; index++) {
        PAL_LOGICAL_LINK* l = &link->logical[index];
        if (l->handle == 0)
            continue;
        const uint16_t handle = (uint16_t)((index << 8) | link->handle);
        // The link lock is already released again when the event is sent.
        logical_clear(link, l);
        if (link->context)
            pal_send_disconn_logical_link_complete(link->context, 0x00, handle, reason);
    }
}

uint16_t pal_get_default_link(PAL_CONTEXT* context, uint8_t handle)
{
    // Handle 0 belongs to the local link, so a request for it is served with link 1.
    if (handle == 0)
        handle = 1;
    if (PAL_PHYS_LINK* link = pal_find_link(context, handle))
        return link->last_logical;
    PAL_PHYS_LINK* link = pal_link_alloc(context, handle);
    if (!link)
        return 0;
    link->major = PAL_MAJOR_CONNECTED;
    PAL_FLOW_SPEC fs{};
    fs.id = 1;
    // Service type 1 gives best effort priority in pal_flowspec_priority; left at 0, the host's
    // data on this link would be refused as a bad flow specification.
    fs.service_type = 1;
    const uint16_t logical = pal_logical_alloc(link, &fs, &fs);
    pal_build_amp_assoc_default(context, link);
    // The remote address then points at the local one inside the AMP_ASSOC:
    // a different last byte makes it a peer of its own.
    if (link->remote_addr)
        link->remote_addr[5] = 0xAA;
    return logical;
}
