// HCI event packets of the PAL and their delivery.
#include "pal/pal_events.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_links.h"

namespace {

// Builds HCI event packets and passes them to one driver-wide host hook. Each builder fills an
// Event on its stack, whose send() sets the length byte and calls pal_send_hci_event, where the
// context's event mask may drop the packet. The hooks are shared by all contexts and swapped
// atomically, since senders on other threads read them without a lock. pal_tx_completed turns a
// finished ACL transmission into the completion event that the flow control mode calls for, and on
// failure also a flush event and a count on the logical link.
pal_hci_event_hook g_event_hook;
pal_acl_data_hook g_acl_hook;

// Every event is built in a zeroed buffer that holds the largest one: code,
// length byte and 255 parameter bytes.
constexpr uint32_t kEventBuffer = 2 + 255;

// Appends parameters from offset 2, behind the code and the length byte that send() fills in last.
// Multi-byte values go low byte first. u8 and u16 do not check for room, so a builder with
// variable content must limit itself to kEventBuffer.
struct Event {
    uint8_t b[kEventBuffer];
    uint32_t n = 2;
    explicit Event(uint8_t code) { std::memset(b, 0, sizeof b); b[0] = code; }
    Event& u8(uint8_t v) { b[n++] = v; return *this; }
    Event& u16(uint16_t v) { b[n++] = (uint8_t)v; b[n++] = (uint8_t)(v >> 8); return *this; }
    void send(PAL_CONTEXT* context)
    {
        b[1] = (uint8_t)(n - 2);
        pal_send_hci_event(context, b, n);
    }
};

// The trace point of every delivered event: nothing to do in this build.
void pal_event_trace(PAL_CONTEXT*, const uint8_t*, uint32_t) {}

}  // namespace

void pal_set_hci_event_cb(pal_hci_event_hook hook)
{
    // A sender that has already fetched the old hook may still call it after this returns, so the
    // old function must remain callable.
    InterlockedExchangePointer((PVOID volatile*)&g_event_hook, (PVOID)hook);
}

void pal_set_acl_data_cb(pal_acl_data_hook hook)
{
    InterlockedExchangePointer((PVOID volatile*)&g_acl_hook, (PVOID)hook);
}

pal_acl_data_hook pal_get_acl_data_cb()
{
    // Comparing with null and storing null never changes the value; it serves as an atomic read.
    return (pal_acl_data_hook)InterlockedCompareExchangePointer((PVOID volatile*)&g_acl_hook, nullptr, nullptr);
}

uint32_t pal_send_hci_event(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length)
{
    if (length < 2)
        return 0;
    const uint8_t code = packet[0];
    // Codes from 0x80 up, such as the vendor event, bypass the mask. Page 0 holds codes 0x01 to
    // 0x3F from bit 0, page 1 codes 0x40 to 0x7F: 0x0E is bit 13 of page 0, 0x45 bit 5 of page 1.
    if (code < 0x80) {
        uint64_t mask;
        uint32_t bit;
        if (code >= 0x40) {
            mask = __atomic_load_n(&context->amp_info.event_mask[1], __ATOMIC_RELAXED);
            bit = code - 0x40;
        } else if (code >= 0x01) {
            mask = __atomic_load_n(&context->amp_info.event_mask[0], __ATOMIC_RELAXED);
            bit = code - 1;
        } else {
            return 0;
        }
        if (!(mask & (1ull << bit)))
            return 0;
    }
    // Fetched once into a local, so the null test and the call use the same pointer even if the
    // hook is replaced in between.
    auto hook = (pal_hci_event_hook)InterlockedCompareExchangePointer((PVOID volatile*)&g_event_hook, nullptr,
                                                                       nullptr);
    if (hook)
        hook(context, packet, (uint16_t)length);
    pal_event_trace(context, packet, length);
    // The length is returned even when no hook is set; only a short packet, code 0 or the mask
    // gives 0.
    return length;
}

void pal_set_event_mask_page(PAL_CONTEXT* context, uint32_t page, uint64_t mask)
{
    // Other page numbers are ignored, as only two pages exist.
    if (page < 2)
        __atomic_store_n(&context->amp_info.event_mask[page], mask, __ATOMIC_RELAXED);
}

void pal_send_command_complete(PAL_CONTEXT* context, uint16_t opcode, const uint8_t* ret, uint32_t length)
{
    // The length byte counts 3 header bytes too: more would wrap it.
    if (length > PAL_CC_MAX_RETURN)
        length = PAL_CC_MAX_RETURN;
    Event e(HCI_EV_COMMAND_COMPLETE);
    e.u8(1).u16(opcode);
    // With length 0 ret is not touched, so it may be null.
    if (length)
        std::memcpy(e.b + e.n, ret, length);
    e.n += length;
    e.send(context);
}

void pal_send_command_status(PAL_CONTEXT* context, uint16_t opcode, uint8_t status)
{
    // The status comes first here, before the packet count and the opcode; Command Complete starts
    // with the count.
    Event(HCI_EV_COMMAND_STATUS).u8(status).u8(1).u16(opcode).send(context);
}

void pal_send_flush_occurred(PAL_CONTEXT* context, uint16_t handle)
{
    Event(HCI_EV_FLUSH_OCCURRED).u16(handle).send(context);
}

void pal_send_num_completed_packets(PAL_CONTEXT* context, uint8_t n, const uint16_t* handles, const uint16_t* counts)
{
    Event e(HCI_EV_NUM_COMPLETED_PACKETS);
    e.u8(n);
    // Stops when another 4-byte pair would pass the buffer: pairs start at offset 3, so 63 of them
    // end at 255.
    for (uint8_t i = 0; i < n && e.n + 4 <= kEventBuffer; i++)
        e.u16(handles[i]).u16(counts[i]);
    e.send(context);
}

void pal_send_enhanced_flush_complete(PAL_CONTEXT* context, uint16_t handle)
{
    // Cleared before the event goes out, so code run from the host hook already reads 0.
    __atomic_store_n(&context->flush_handle, 0, __ATOMIC_RELAXED);   // read by the ACL paths
    Event(HCI_EV_ENHANCED_FLUSH_COMPLETE).u16(handle).send(context);
}

void pal_send_physical_link_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle)
{
    Event(HCI_EV_PHYSICAL_LINK_COMPLETE).u8(status).u8(handle).send(context);
}

void pal_send_channel_selected(PAL_CONTEXT* context, uint8_t handle)
{
    Event(HCI_EV_CHANNEL_SELECTED).u8(handle).send(context);
}

void pal_send_disconn_physical_link_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle, uint8_t reason)
{
    Event(HCI_EV_DISCONN_PHYSICAL_LINK_COMPLETE).u8(status).u8(handle).u8(reason).send(context);
}

void pal_send_logical_link_complete(PAL_CONTEXT* context, uint8_t status, uint16_t logical, uint8_t physical,
                                    uint8_t flow_spec_id)
{
    Event(HCI_EV_LOGICAL_LINK_COMPLETE).u8(status).u16(logical).u8(physical).u8(flow_spec_id).send(context);
}

void pal_send_disconn_logical_link_complete(PAL_CONTEXT* context, uint8_t status, uint16_t handle, uint8_t reason)
{
    Event(HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE).u8(status).u16(handle).u8(reason).send(context);
}

void pal_send_flow_spec_modify_complete(PAL_CONTEXT* context, uint8_t status, uint16_t handle)
{
    Event(HCI_EV_FLOW_SPEC_MODIFY_COMPLETE).u8(status).u16(handle).send(context);
}

void pal_send_num_completed_data_blocks(PAL_CONTEXT* context, uint16_t total_blocks, uint8_t n,
                                        const uint16_t* handles, const uint16_t* packets, const uint16_t* blocks)
{
    Event e(HCI_EV_NUM_COMPLETED_DATA_BLOCKS);
    e.u16(total_blocks).u8(n);
    // Entries take 6 bytes from offset 5, so 42 of them end exactly at 257, the buffer's size.
    for (uint8_t i = 0; i < n && e.n + 6 <= kEventBuffer; i++)
        e.u16(handles[i]).u16(packets[i]).u16(blocks[i]);
    e.send(context);
}

void pal_send_short_range_mode_complete(PAL_CONTEXT* context, uint8_t status, uint8_t handle, uint8_t mode)
{
    Event(HCI_EV_SHORT_RANGE_MODE_COMPLETE).u8(status).u8(handle).u8(mode).send(context);
}

void pal_send_amp_status_change(PAL_CONTEXT* context, uint8_t amp_status)
{
    Event(HCI_EV_AMP_STATUS_CHANGE).u8(0).u8(amp_status).send(context);
}

void pal_send_vendor_event(PAL_CONTEXT* context, const uint8_t* params, uint8_t length)
{
    Event e(HCI_EV_VENDOR);
    // Needs no bound of its own: a uint8_t length is at most 255, and 2 + 255 fills the buffer
    // exactly.
    for (uint8_t i = 0; i < length; i++)
        e.u8(params[i]);
    e.send(context);
}

void pal_tx_completed(PAL_CONTEXT* context, uint16_t handle, uint8_t failed)
{
    const uint16_t one = 1;
    // Reported for failed packets too, so the host gets its credit back either way. Modes other
    // than 0 and 1 report no completion.
    if (context->amp_info.flow_control_mode == 1)
        pal_send_num_completed_data_blocks(context, PAL_TOTAL_DATA_BLOCKS, 1, &handle, &one, &one);
    else if (context->amp_info.flow_control_mode == 0)
        pal_send_num_completed_packets(context, 1, &handle, &one);
    if (!failed)
        return;
    // Sent before link_lock is taken, so the host hook does not run under that lock.
    pal_send_flush_occurred(context, handle);
    // From the send completion (DISPATCH) while the worker may be freeing the
    // link: counted under the link lock, under which the free takes the slot
    // out of the search before clearing it.
    kdl_os_spin_lock(&context->link_lock);
    // The low byte of the logical handle selects the physical link, and the full handle then
    // selects the logical one: 0x0203 looks up link 0x03. If either is gone, nothing is counted.
    if (PAL_PHYS_LINK* link = pal_find_link(context, (uint8_t)handle))
        if (PAL_LOGICAL_LINK* l = pal_logical_find(link, handle))
            l->failed_contacts++;
    os_spin_unlock(&context->link_lock);
}
