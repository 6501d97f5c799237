// The HCI commands of the PAL: one handler per command, each answering with
// a single Command Status, a single Command Complete, or a Command Status
// followed by the completion event.
#include "pal/pal_hci.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_events.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"
#include "pal/pal_txq.h"

namespace {

// Time in ms from a flush command to its Enhanced Flush Complete event, which pal_flush_timer_cb
// sends.
constexpr uint32_t kFlushCompleteDelayMs = 1000;
// Link quality and RSSI are fixed answers, not measurements: the handlers only choose between
// these values and 0.
constexpr uint8_t kLinkQualityWithChannel = 187;
constexpr uint8_t kReportedRssi = 20;
// An inter-arrival time with all bits set means that none is specified, so no rate can be worked
// out from it.
constexpr uint32_t kUnboundedInterArrival = 0xFFFFFFFF;

// Besides naming the command in its answer, the opcode lets a handler that serves two commands
// tell which one it was given.
uint16_t opcode_of(const uint8_t* p) { return kdl_le16(p); }
// The dispatcher has already checked that this many parameter bytes were received, so a handler
// that compares plen with its own minimum may read up to that minimum.
uint8_t plen(const uint8_t* p) { return p[2]; }
const uint8_t* params(const uint8_t* p) { return p + HCI_COMMAND_HEADER; }

// Sends Command Status and hands the code back, so that a handler can refuse and leave in one
// return statement.
uint8_t status(PAL_CONTEXT* c, const uint8_t* p, uint8_t s)
{
    pal_send_command_status(c, opcode_of(p), s);
    return s;
}

// Sends Command Complete with n return bytes. The first byte must be the HCI status, because it is
// also what the handler returns; n is therefore at least 1.
uint8_t complete(PAL_CONTEXT* c, const uint8_t* p, const uint8_t* ret, uint32_t n)
{
    pal_send_command_complete(c, opcode_of(p), ret, n);
    return ret[0];
}

// For commands whose only return parameter is the status. The address of s is good only for the
// duration of the call.
uint8_t complete_status(PAL_CONTEXT* c, const uint8_t* p, uint8_t s) { return complete(c, p, &s, 1); }

// Reads 16 little-endian bytes at b: two single bytes, one 16-bit field and three 32-bit fields.
// They are taken one at a time because the packet gives no alignment. The caller must have checked
// the length.
PAL_FLOW_SPEC parse_flow_spec(const uint8_t* b)
{
    PAL_FLOW_SPEC f;
    f.id = b[0];
    f.service_type = b[1];
    f.max_sdu = kdl_le16(b + 2);
    f.sdu_inter_arrival = kdl_le32(b + 4);
    f.access_latency = kdl_le32(b + 8);
    f.flush_timeout = kdl_le32(b + 12);
    return f;
}

// The logical link of a handle and its physical link (by the low byte).
PAL_LOGICAL_LINK* find_logical(PAL_CONTEXT* c, uint16_t handle, PAL_PHYS_LINK** link_out)
{
    // The cast keeps the low byte: handle 0x0105 is looked up on physical link 5, and there the
    // whole 0x0105 must match a logical link.
    PAL_PHYS_LINK* link = pal_find_link(c, (uint8_t)handle);
    if (link_out)
        *link_out = link;
    return link ? pal_logical_find(link, handle) : nullptr;
}

// Commands that name a link by the low nibble of their 16-bit handle: false
// (answered 0x12) when the packet is shorter than min parameter bytes; else
// the nibble and its link (null when none).
bool nibble_link(PAL_CONTEXT* c, const uint8_t* p, uint8_t min, uint16_t* handle, PAL_PHYS_LINK** link)
{
    // The caller returns without sending anything more when this fails, since the command has been
    // answered here. A missing link is not a failure at this point: each caller decides how to
    // report it.
    if (plen(p) < min) {
        status(c, p, HCI_INVALID_PARAMETERS);
        return false;
    }
    *handle = kdl_le16(params(p)) & 0x0F;
    *link = pal_find_link(c, (uint8_t)*handle);
    // For example, a handle field of 0x0013 yields nibble 3 and link 3, and the answer then
    // carries 3, not 0x0013.
    return true;
}

/* ---- physical links ------------------------------------------------------------------------------ */

uint8_t hci_nop(PAL_CONTEXT*, const uint8_t*) { return HCI_SUCCESS; }

// Physical_Link_Handle, Dedicated_AMP_Key_Length, Dedicated_AMP_Key_Type, Dedicated_AMP_Key.
uint8_t HCI_Create_Accept_Physical_Link(PAL_CONTEXT* c, const uint8_t* p)
{
    // Serves both create (0x0435) and accept (0x0436). Every check comes before pal_link_alloc, so
    // a refused command leaves no slot taken.
    const uint8_t* q = params(p);
    if (plen(p) < 3)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // The three fixed bytes are known to be present from here on. The key length is the sender's
    // claim and is checked next, before the copy.
    const uint8_t handle = q[0];
    const uint8_t key_length = q[1];
    // The key must fit both the packet and the 32-byte key field.
    if (key_length > PAL_KEY_SIZE || plen(p) < 3u + key_length)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // Status 0 is what the radio reports store when the AMP is unavailable; no link can be started
    // then.
    if (c->amp_info.local_info[PAL_AMPI_AMP_STATUS] == 0)
        return status(c, p, HCI_COMMAND_DISALLOWED);
    // Physical link handles are chosen by the host, so a handle already in use has to be refused
    // here.
    if (pal_find_link(c, handle))
        return status(c, p, HCI_CONNECTION_EXISTS);
    PAL_PHYS_LINK* link = pal_link_alloc(c, handle);
    if (!link)
        return status(c, p, HCI_MAX_CONNECTIONS);
    // The role lasts for the whole link: the creating side later sends handshake message 1 and
    // waits for message 2, while the accepting side waits for message 1. It also decides the
    // reason given when the link timer runs out.
    const bool create = opcode_of(p) == 0x0435;
    link->initiator = create ? 1 : 0;
    link->key_length = key_length;
    link->key_type = q[2];
    // key_length is at most PAL_KEY_SIZE by now. A length of 0 copies nothing and is accepted.
    std::memcpy(link->key, q + 3, key_length);
    // The status goes out before the machine runs, so that the host sees its command accepted
    // ahead of the events the link produces. The key and role must be in the link by then too.
    status(c, p, HCI_SUCCESS);
    pal_link_sm_event(link, create ? PAL_LINK_EV_CREATE : PAL_LINK_EV_ACCEPT, nullptr, 0);
    return HCI_SUCCESS;
}

// Only the handle is read. The disconnection itself belongs to the link machine, which reports its
// end from pal_link_teardown.
uint8_t HCI_Disconnect_Physical_Link(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 1)
        return status(c, p, HCI_INVALID_PARAMETERS);
    PAL_PHYS_LINK* link = pal_find_link(c, params(p)[0]);
    if (!link)
        return status(c, p, HCI_NO_CONNECTION);
    status(c, p, HCI_SUCCESS);
    // The machine may tear the link down and free it inside this call, for instance while it still
    // waits for the remote AMP_ASSOC, so link must not be used afterwards.
    pal_link_sm_event(link, PAL_LINK_EV_DISCONNECT, nullptr, 0);
    return HCI_SUCCESS;
}

/* ---- logical links ------------------------------------------------------------------------------- */

// Physical_Link_Handle, Tx_Flow_Spec, Rx_Flow_Spec.
uint8_t HCI_Create_Accept_Logical_Link(PAL_CONTEXT* c, const uint8_t* p)
{
    // One handle byte and two flow specs. This check covers all the reads of parse_flow_spec
    // below.
    if (plen(p) < 1 + 2 * PAL_FLOW_SPEC_WIRE_SIZE)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint8_t* q = params(p);
    PAL_PHYS_LINK* link = pal_find_link(c, q[0]);
    if (!link)
        return status(c, p, HCI_NO_CONNECTION);
    // Logical links exist only on a physical link that has finished its security handshake.
    if (link->major != PAL_MAJOR_CONNECTED)
        return status(c, p, HCI_COMMAND_DISALLOWED);
    // The transmit spec follows the handle byte and the receive spec follows directly behind it.
    const PAL_FLOW_SPEC tx = parse_flow_spec(q + 1);
    const PAL_FLOW_SPEC rx = parse_flow_spec(q + 1 + PAL_FLOW_SPEC_WIRE_SIZE);
    // Service type 2 is guaranteed traffic, which is admitted only if the AMP can carry its rate.
    // Only the transmit direction is measured.
    if (tx.service_type == 2 && tx.sdu_inter_arrival != kUnboundedInterArrival) {
        // No rate can be computed for an inter-arrival time of 0: refused.
        if (tx.sdu_inter_arrival == 0)
            return status(c, p, HCI_QOS_REJECTED);
        // SDU bytes times 8 bits, over microseconds, scaled to kbit/s: 1500 bytes every 1000 us
        // give 1500 * 8000 / 1000 = 12000. The product cannot overflow 32 bits, as 65535 * 8000 is
        // about 524 million.
        const uint32_t rate = (uint32_t)tx.max_sdu * 8000u / tx.sdu_inter_arrival;
        if (rate > kdl_le32(c->amp_info.local_info + PAL_AMPI_MAX_GUAR_BW))
            return status(c, p, HCI_QOS_REJECTED);
    }
    // A link cannot be best effort (1) in one direction and guaranteed (2) in the other.
    if ((tx.service_type == 1 && rx.service_type == 2) || (tx.service_type == 2 && rx.service_type == 1))
        return status(c, p, HCI_QOS_REJECTED);
    // Refusals up to here are a Command Status alone. After this line the command counts as
    // accepted, so a failed allocation has to be reported in the completion event instead.
    status(c, p, HCI_SUCCESS);
    const uint16_t logical = pal_logical_alloc(link, &tx, &rx);
    // All 16 in use: the host is told so rather than handed handle 0.
    pal_send_logical_link_complete(c, logical ? HCI_SUCCESS : HCI_MAX_CONNECTIONS, logical, link->handle, tx.id);
    return HCI_SUCCESS;
}

uint8_t HCI_Disconnect_Logical_Link(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // The handle is kept in a local because the completion event still needs it after the logical
    // link has been freed.
    const uint16_t handle = kdl_le16(params(p));
    PAL_PHYS_LINK* link;
    PAL_LOGICAL_LINK* l = find_logical(c, handle, &link);
    if (!l)
        return status(c, p, HCI_NO_CONNECTION);
    status(c, p, HCI_SUCCESS);
    // From here on l must not be used; link is the physical link that find_logical returned with
    // it.
    pal_logical_free(link, l->handle);
    pal_send_disconn_logical_link_complete(c, HCI_SUCCESS, handle, 0x16);
    return HCI_SUCCESS;
}

// Create and accept finish their logical link within the command itself, so there is never one
// pending to cancel. The answer only tells whether a link with this transmit flow spec id already
// exists.
uint8_t HCI_Logical_Link_Cancel(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint8_t* q = params(p);
    // No connection is the answer unless the loop finds a match. An unknown physical link, or one
    // not connected, ends the same way.
    uint8_t s = HCI_NO_CONNECTION;
    PAL_PHYS_LINK* link = pal_find_link(c, q[0]);
    if (link && link->major == PAL_MAJOR_CONNECTED)
        for (const PAL_LOGICAL_LINK& l : link->logical)
            if (l.handle != 0 && l.tx_flow.id == q[1])
                s = HCI_CONNECTION_EXISTS;
    // The physical link handle and the flow spec id are echoed even on failure, so the host can
    // pair the answer with its request.
    const uint8_t ret[3] = {s, q[0], q[1]};
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Flow_Spec_Modify(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint16_t handle = kdl_le16(params(p));
    status(c, p, HCI_SUCCESS);
    pal_send_flow_spec_modify_complete(c, HCI_SUCCESS, handle);
    return HCI_SUCCESS;
}

/* ---- controller settings ------------------------------------------------------------------------- */

uint8_t HCI_Set_Event_Mask_Pages(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 8)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // The mask arrives low half first. The high half is widened to 64 bits before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    const uint64_t mask = (uint64_t)kdl_le32(params(p)) | ((uint64_t)kdl_le32(params(p) + 4) << 32);
    // Opcode 0x0C01 sets the first page of the mask, 0x0C63 the second.
    pal_set_event_mask_page(c, opcode_of(p) == 0x0C01 ? 0 : 1, mask);
    return complete_status(c, p, HCI_SUCCESS);
}

// Answers at once when no link is past its fresh slot. Otherwise it asks each such link to
// disconnect and leaves without answering; pal_link_teardown then sends the one Command Complete.
uint8_t HCI_Reset_Pal(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    bool waiting = false;
    for (PAL_PHYS_LINK& link : c->links) {
        // A fresh slot has nothing to disconnect and is not waited for, the same rule that
        // other_link_ending applies on the machine's side.
        if (!link.in_use || (link.major == 0 && link.minor == 0))
            continue;
        // Set before the event, because a link can be torn down inside the call and the teardown
        // looks at this flag. It also holds back the links' own completion events during a reset.
        c->reset_pending = 1;
        waiting = true;
        pal_link_sm_event(&link, PAL_LINK_EV_DISCONNECT, nullptr, 0);
    }
    // Otherwise the last link's teardown answers.
    if (!waiting)
        return complete_status(c, p, HCI_SUCCESS);
    return HCI_SUCCESS;
}

uint8_t HCI_Read_Accept_Timeouts(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    uint8_t ret[3] = {HCI_SUCCESS};
    // Opcode 0x0C15 reads the connection accept timeout, 0x0C61 the logical link one. Both answers
    // have the same layout, status and 16-bit value.
    kdl_put_le16(ret + 1, opcode_of(p) == 0x0C15 ? c->amp_info.conn_accept_timeout : c->amp_info.logical_accept_timeout);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Write_Accept_Timeouts(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint16_t v = kdl_le16(params(p));
    // The link machine reads the connection timeout when it starts a link's accept timer, so a new
    // value does not change a timer already running.
    if (opcode_of(p) == 0x0C16)
        c->amp_info.conn_accept_timeout = v;
    else
        c->amp_info.logical_accept_timeout = v;
    return complete_status(c, p, HCI_SUCCESS);
}

uint8_t HCI_Enhanced_Flush(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 3)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint16_t handle = kdl_le16(params(p));
    // An unknown handle is answered with 0x12 here, not with 0x02 as in the disconnect commands.
    if (!find_logical(c, handle, nullptr))
        return status(c, p, HCI_INVALID_PARAMETERS);
    // Only packet type 0 flushes the queue. Any other type is reported complete straight away,
    // with no timer.
    if (params(p)[2] != 0) {
        status(c, p, HCI_SUCCESS);
        pal_send_enhanced_flush_complete(c, handle);
        return HCI_SUCCESS;
    }
    // Stored before the flush and before the timer is armed, as the timer's callback takes the
    // handle from here and not from its argument.
    __atomic_store_n(&c->flush_handle, handle, __ATOMIC_RELAXED);   // read by the ACL paths
    // The transmit queue may not have been created yet, in which case there is nothing to flush
    // and the completion is still sent.
    if (c->txq.created)
        pal_txq_flush(&c->txq);
    status(c, p, HCI_SUCCESS);
    c->flush_timer.kind = PAL_TIMER_FLUSH;
    // The completion comes 1000 ms later from the timer. Status has gone out already, so the host
    // gets the two in the right order.
    pal_timer_add(c, kFlushCompleteDelayMs, pal_flush_timer_cb, c, &c->flush_timer.timer);
    return HCI_SUCCESS;
}

uint8_t HCI_Read_Link_Supervision_Timeout(PAL_CONTEXT* c, const uint8_t* p)
{
    uint16_t handle;
    PAL_PHYS_LINK* link;
    if (!nibble_link(c, p, 2, &handle, &link))
        return HCI_INVALID_PARAMETERS;
    // An unknown link still gets an answer of full length, with its handle and a timeout of 0,
    // because the return parameters have a fixed size.
    uint8_t ret[5] = {link ? HCI_SUCCESS : HCI_NO_CONNECTION};
    kdl_put_le16(ret + 1, handle);
    kdl_put_le16(ret + 3, link ? link->supervision_timeout : 0);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Write_Link_Supervision_Timeout(PAL_CONTEXT* c, const uint8_t* p)
{
    uint16_t handle;
    PAL_PHYS_LINK* link;
    if (!nibble_link(c, p, 4, &handle, &link))
        return HCI_INVALID_PARAMETERS;
    // The supervision timer is computed from this value each time it starts: 32000 gives 32000 /
    // 10 * 6 / 3 = 6400 ms. A timer already running keeps its old period until it is started
    // again.
    if (link)
        link->supervision_timeout = kdl_le16(params(p) + 2);
    uint8_t ret[3] = {link ? HCI_SUCCESS : HCI_NO_CONNECTION};
    kdl_put_le16(ret + 1, handle);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Location_Data(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    uint8_t ret[6] = {HCI_SUCCESS};
    // The five location bytes are stored and returned as they came, without being interpreted.
    std::memcpy(ret + 1, c->amp_info.location, 5);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Write_Location_Data(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 5)
        return status(c, p, HCI_INVALID_PARAMETERS);
    std::memcpy(c->amp_info.location, params(p), 5);
    return complete_status(c, p, HCI_SUCCESS);
}

uint8_t HCI_Read_Flow_Control_Mode(PAL_CONTEXT* c, const uint8_t* p)
{
    // No length check is needed, since no parameter is read.
    const uint8_t ret[2] = {HCI_SUCCESS, c->amp_info.flow_control_mode};
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Write_Flow_Control_Mode(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 1)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint8_t mode = params(p)[0];
    // Modes 0 and 1 are accepted. A bad mode is answered with Command Complete, while a packet
    // that is too short gets Command Status.
    if (mode > 1)
        return complete_status(c, p, HCI_INVALID_PARAMETERS);
    c->amp_info.flow_control_mode = mode;
    return complete_status(c, p, HCI_SUCCESS);
}

uint8_t HCI_Write_BE_Flush_Timeout(PAL_CONTEXT* c, const uint8_t* p)
{
    // Two bytes of logical link handle and four of timeout.
    if (plen(p) != 6)
        return status(c, p, HCI_INVALID_PARAMETERS);
    PAL_LOGICAL_LINK* l = find_logical(c, kdl_le16(params(p)), nullptr);
    if (!l)
        return status(c, p, HCI_INVALID_PARAMETERS);
    l->be_flush_timeout = kdl_le32(params(p) + 2);
    return complete_status(c, p, HCI_SUCCESS);
}

uint8_t HCI_Read_BE_Flush_Timeout(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    PAL_LOGICAL_LINK* l = find_logical(c, kdl_le16(params(p)), nullptr);
    if (!l)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // Status and the 32-bit timeout only; the handle is not part of this answer.
    uint8_t ret[5] = {HCI_SUCCESS};
    kdl_put_le32(ret + 1, l->be_flush_timeout);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Short_Range_Mode(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    PAL_PHYS_LINK* link = pal_find_link(c, params(p)[0]);
    if (!link)
        return status(c, p, HCI_INVALID_PARAMETERS);
    status(c, p, HCI_SUCCESS);
    // Stored before the call below, which receives the mode only through the link. The call is
    // optional: a missing slot is skipped and the mode is still recorded and reported.
    link->short_range = params(p)[1];
    if (c->ops && c->ops->set_short_range_mode)
        c->ops->set_short_range_mode(c, link);
    pal_send_short_range_mode_complete(c, HCI_SUCCESS, link->handle, link->short_range);
    return HCI_SUCCESS;
}

/* ---- information --------------------------------------------------------------------------------- */

uint8_t HCI_Read_Local_Ver_Info(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const PAL_AMP_INFO* i = &c->amp_info;
    // Nine bytes: status, HCI version, revision (2), PAL version, manufacturer (2) and PAL
    // subversion (2). The 16-bit fields fall on odd offsets too, hence the byte-wise writes.
    uint8_t ret[9] = {HCI_SUCCESS, i->hci_version};
    kdl_put_le16(ret + 2, i->hci_revision);
    ret[4] = i->pal_version;
    kdl_put_le16(ret + 5, i->manufacturer);
    kdl_put_le16(ret + 7, i->pal_subversion);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Local_Supported_Cmds(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // One status byte followed by the 64-byte bitmap.
    uint8_t ret[65] = {HCI_SUCCESS};
    pal_supported_commands(ret + 1);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Data_Block_Size(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    uint8_t ret[7] = {HCI_SUCCESS};
    // The largest ACL packet and the data block have the same size, so a packet of up to 1492
    // bytes takes a single block. The third value is the number of blocks.
    kdl_put_le16(ret + 1, 1492);
    kdl_put_le16(ret + 3, 1492);
    kdl_put_le16(ret + 5, PAL_TOTAL_DATA_BLOCKS);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Failed_Contact_Counter(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint16_t handle = kdl_le16(params(p));
    PAL_LOGICAL_LINK* l = find_logical(c, handle, nullptr);
    // The pointer is looked up once and tested again under the lock, so an unknown handle reports
    // a count of 0 with status 0x02.
    uint8_t ret[5] = {l ? HCI_SUCCESS : HCI_NO_CONNECTION};
    kdl_put_le16(ret + 1, handle);
    // Failed sends count at DISPATCH under the link lock.
    kdl_os_spin_lock(&c->link_lock);
    const uint16_t failed = l ? l->failed_contacts : 0;
    os_spin_unlock(&c->link_lock);
    // Building and sending the answer stays outside the spin lock, which is held just for the one
    // read.
    kdl_put_le16(ret + 3, failed);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Reset_Failed_Contact_Counter(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) < 2)
        return status(c, p, HCI_INVALID_PARAMETERS);
    const uint16_t handle = kdl_le16(params(p));
    PAL_LOGICAL_LINK* l = find_logical(c, handle, nullptr);
    if (l) {
        // The same lock as the counting side takes, so that the reset cannot fall into the middle
        // of an increment.
        kdl_os_spin_lock(&c->link_lock);
        l->failed_contacts = 0;
        os_spin_unlock(&c->link_lock);
    }
    uint8_t ret[3] = {l ? HCI_SUCCESS : HCI_NO_CONNECTION};
    kdl_put_le16(ret + 1, handle);
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Link_Quality(PAL_CONTEXT* c, const uint8_t* p)
{
    uint16_t handle;
    PAL_PHYS_LINK* link;
    if (!nibble_link(c, p, 2, &handle, &link))
        return HCI_INVALID_PARAMETERS;
    uint8_t ret[4] = {HCI_SUCCESS};
    kdl_put_le16(ret + 1, handle);
    // The quality depends on one byte of the link's channel choice: nonzero gives 187, while zero
    // or an unknown link gives 0.
    ret[3] = (link && link->channel_choice[4]) ? kLinkQualityWithChannel : 0;
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_RSSI(PAL_CONTEXT* c, const uint8_t* p)
{
    uint16_t handle;
    PAL_PHYS_LINK* link;
    if (!nibble_link(c, p, 2, &handle, &link))
        return HCI_INVALID_PARAMETERS;
    // An unknown link is reported with handle 0.
    uint8_t ret[4] = {link ? HCI_SUCCESS : HCI_NO_CONNECTION};
    kdl_put_le16(ret + 1, link ? handle : 0);
    ret[3] = link ? kReportedRssi : 0;
    return complete(c, p, ret, sizeof ret);
}

uint8_t HCI_Read_Local_AMP_Info(PAL_CONTEXT* c, const uint8_t* p)
{
    if (plen(p) != 0)
        return status(c, p, HCI_INVALID_PARAMETERS);
    // The block is sent as it is stored, so its first byte serves as the HCI status. The AMP
    // status in it is kept current by the radio reports.
    return complete(c, p, c->amp_info.local_info, PAL_AMP_INFO_BLOCK_SIZE);
}

// Searched from the top, first match wins, so the order matters only for duplicate opcodes. The
// count in the header must follow any added row. Paired commands share a handler, which tells them
// apart by opcode; the name is the command's own, not the handler's.
const PAL_HCI_CMD kCommands[PAL_HCI_COMMAND_COUNT] = {
    {0x0000, hci_nop, "hci_nop"},
    {0x0435, HCI_Create_Accept_Physical_Link, "HCI_Create_Physical_Link"},
    {0x0436, HCI_Create_Accept_Physical_Link, "HCI_Accept_Physical_Link_Req"},
    {0x0437, HCI_Disconnect_Physical_Link, "HCI_Disconnect_Physical_Link"},
    {0x0438, HCI_Create_Accept_Logical_Link, "HCI_Create_Logical_Link"},
    {0x0439, HCI_Create_Accept_Logical_Link, "HCI_Accept_Logical_Link"},
    {0x043A, HCI_Disconnect_Logical_Link, "HCI_Disconnect_Logical_Link"},
    {0x043B, HCI_Logical_Link_Cancel, "HCI_Logical_Link_Cancel"},
    {0x043C, HCI_Flow_Spec_Modify, "HCI_Flow_Spec_Modify"},
    {0x0C01, HCI_Set_Event_Mask_Pages, "HCI_Set_Event_Mask"},
    {0x0C03, HCI_Reset_Pal, "HCI_Reset_Pal"},
    {0x0C15, HCI_Read_Accept_Timeouts, "HCI_Read_Conn_Accept_Timeout"},
    {0x0C16, HCI_Write_Accept_Timeouts, "HCI_Write_Conn_Accept_Timeout"},
    {0x0C61, HCI_Read_Accept_Timeouts, "HCI_Read_Logical_Link_Accept_Timeout"},
    {0x0C62, HCI_Write_Accept_Timeouts, "HCI_Write_Logical_Link_Accept_Timeout"},
    {0x0C5F, HCI_Enhanced_Flush, "HCI_Enhanced_Flush"},
    {0x0C36, HCI_Read_Link_Supervision_Timeout, "HCI_Read_Link_Supervision_Timeout"},
    {0x0C37, HCI_Write_Link_Supervision_Timeout, "HCI_Write_Link_Supervision_Timeout"},
    {0x0C64, HCI_Read_Location_Data, "HCI_Read_Location_Data"},
    {0x0C65, HCI_Write_Location_Data, "HCI_Write_Location_Data"},
    {0x0C63, HCI_Set_Event_Mask_Pages, "HCI_Set_Event_Mask_Page_2"},
    {0x0C66, HCI_Read_Flow_Control_Mode, "HCI_Read_Flow_Control_Mode"},
    {0x0C67, HCI_Write_Flow_Control_Mode, "HCI_Write_Flow_Control_Mode"},
    {0x0C6A, HCI_Write_BE_Flush_Timeout, "HCI_Write_BE_Flush_Timeout"},
    {0x0C69, HCI_Read_BE_Flush_Timeout, "HCI_Read_BE_Flush_Timeout"},
    {0x0C6B, HCI_Short_Range_Mode, "HCI_Short_Range_Mode"},
    {0x1001, HCI_Read_Local_Ver_Info, "HCI_Read_Local_Ver_Info"},
    {0x1002, HCI_Read_Local_Supported_Cmds, "HCI_Read_Local_Supported_Cmds"},
    {0x100A, HCI_Read_Data_Block_Size, "HCI_Read_Data_Block_Size"},
    {0x1401, HCI_Read_Failed_Contact_Counter, "HCI_Read_Failed_Contact_Counter"},
    {0x1402, HCI_Reset_Failed_Contact_Counter, "HCI_Reset_Failed_Contact_Counter"},
    {0x1403, HCI_Read_Link_Quality, "HCI_Read_Link_Quality"},
    {0x1405, HCI_Read_RSSI, "HCI_Read_RSSI"},
    {0x1409, HCI_Read_Local_AMP_Info, "HCI_Read_Local_AMP_Info"},
    {0x140A, HCI_Read_Local_AMP_ASSOC, "HCI_Read_Local_AMP_ASSOC"},
    {0x140B, HCI_Write_Remote_AMP_ASSOC, "HCI_Write_Remote_AMP_ASSOC"},
};

// Octet and bit of each supported command in the Supported_Commands
// bitmap, as the Bluetooth Core standard assigns them.
struct SupportedCommand {
    uint16_t opcode;   // not used by the bitmap
    // Index of the byte in the bitmap, which must stay below 64.
    uint8_t octet;
    // The command's bit within that byte, already shifted.
    uint8_t mask;
};
// Kept apart from kCommands, so a command added there is not announced to the host until it has a
// row here as well. With too large a count the spare rows would have mask 0 and set nothing.
constexpr SupportedCommand kSupported[34] = {
    {0x0C01, 5, 0x40},  {0x0C03, 5, 0x80},  {0x0C15, 7, 0x04},  {0x0C16, 7, 0x08},  {0x0C36, 11, 0x01},
    {0x0C37, 11, 0x02}, {0x1001, 14, 0x08}, {0x1401, 15, 0x04}, {0x1402, 15, 0x08}, {0x1403, 15, 0x10},
    {0x1405, 15, 0x20}, {0x0C5F, 19, 0x40}, {0x0435, 21, 0x01}, {0x0436, 21, 0x02}, {0x0437, 21, 0x04},
    {0x0438, 21, 0x08}, {0x0439, 21, 0x10}, {0x043A, 21, 0x20}, {0x043B, 21, 0x40}, {0x043C, 21, 0x80},
    {0x0C61, 22, 0x01}, {0x0C62, 22, 0x02}, {0x0C63, 22, 0x04}, {0x0C64, 22, 0x08}, {0x0C65, 22, 0x10},
    {0x1409, 22, 0x20}, {0x140A, 22, 0x40}, {0x140B, 22, 0x80}, {0x0C66, 23, 0x01}, {0x0C67, 23, 0x02},
    {0x100A, 23, 0x04}, {0x0C69, 24, 0x04}, {0x0C6A, 24, 0x08}, {0x0C6B, 24, 0x10},
};

}  // namespace

void pal_supported_commands(uint8_t bitmap[64])
{
    // Cleared first, because the loop only sets bits. Several commands share an octet: the four
    // with octet 15 add up to 0x04 + 0x08 + 0x10 + 0x20 = 0x3C.
    std::memset(bitmap, 0, 64);
    for (const SupportedCommand& s : kSupported)
        bitmap[s.octet] |= s.mask;
}

const PAL_HCI_CMD* pal_hci_find_command(uint16_t opcode, const PAL_HCI_CMD** out)
{
    const PAL_HCI_CMD* found = nullptr;
    for (const PAL_HCI_CMD& e : kCommands) {
        if (e.opcode == opcode) {
            found = &e;
            break;
        }
    }
    // Written on a miss too, so the caller never keeps a stale pointer.
    if (out)
        *out = found;
    return found;
}

uint32_t pal_hci_command(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length)
{
    // Without two bytes there is no opcode to name in an answer, so the packet is dropped
    // silently.
    if (!packet || length < 2)
        return 1;
    const uint16_t opcode = kdl_le16(packet);
    const PAL_HCI_CMD* e = pal_hci_find_command(opcode, nullptr);
    if (!e) {
        pal_send_command_status(context, opcode, HCI_UNKNOWN_COMMAND);
        return 1;
    }
    // Nothing is read past the bytes received: a parameter total length
    // they cannot hold is refused before any handler runs.
    if (length < HCI_COMMAND_HEADER || packet[2] > length - HCI_COMMAND_HEADER) {
        // The test above checks for the header first, as length - 3 would wrap round for a length
        // of 2. With 6 bytes received, a parameter length of 3 passes and 4 is refused. Bytes
        // beyond the stated length are accepted and ignored.
        pal_send_command_status(context, opcode, HCI_INVALID_PARAMETERS);
        return 0;
    }
    // The handler's status is not passed on: 0 from this function means that the opcode was known,
    // even when the handler refused the command.
    if (e->handler)
        e->handler(context, packet);
    return 0;
}

void pal_flush_timer_cb(void* argument)
{
    auto* c = (PAL_CONTEXT*)argument;
    // Reports the handle that HCI_Enhanced_Flush stored when it armed the timer.
    pal_send_enhanced_flush_complete(c, c->flush_handle);
}
