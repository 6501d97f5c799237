// The PAL host object: allocation, start and teardown, the message queue
// and the worker that runs the PAL core one message per 50 ms cycle.
#include "ndis/btamp/pal_object.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_registry.h"
#include "pal/pal_core.h"
#include "pal/pal_hci.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_timer.h"

namespace {

// Each pass of pal_worker_thread sleeps this long and then handles at most one message, so the
// queue drains at no more than 20 messages a second and a burst of 40 takes at least 2 seconds. It
// also sets how long stop_worker may wait for the thread to notice the stop flag.
constexpr ULONG kCycleUs = 50 * 1000;
constexpr ULONG kStartPollUs = 1000;

// Control requests of the control device (message type 2).
constexpr uint32_t kCtlCreatePort = 0x222110;
constexpr uint32_t kCtlDeletePort = 0x222114;
constexpr uint32_t kCtlReadCapabilities = 0x222118;
constexpr uint32_t kCtlReadBandwidth = 0x22211C;
constexpr uint32_t kCtlReadLocalAssoc = 0x222120;
constexpr uint32_t kCtlStartBss = 0x222124;
constexpr uint32_t kCtlStopBss = 0x222128;
constexpr uint32_t kCtlShortRange = 0x222130;
constexpr uint32_t kCtlRtsRule = 0x222134;

NDIS_HANDLE ndis_handle(PAL_CONTEXT* context)
{
    return context->adapter ? context->adapter->MiniportAdapterHandle : nullptr;
}

void free_message(PAL_MESSAGE* m) { NdisFreeMemory(m, sizeof *m, 0); }

// Links m at the tail and hands it to the queue: once the lock is released the worker may take and
// free it, so the caller must not touch m again. The link is cleared first because a message put
// back by PalProcessMessage passes through here too.
void append_message(PAL_CONTEXT* c, PAL_MESSAGE* m)
{
    m->next = nullptr;
    kdl_os_spin_lock(&c->msg_lock);
    if (c->msg_tail)
        c->msg_tail->next = m;
    else
        c->msg_head = m;
    c->msg_tail = m;
    os_spin_unlock(&c->msg_lock);
}

PAL_MESSAGE* take_message(PAL_CONTEXT* c)
{
    kdl_os_spin_lock(&c->msg_lock);
    PAL_MESSAGE* m = c->msg_head;
    if (m) {
        c->msg_head = m->next;
        // Taking the last message must clear the tail as well, or the next append_message would
        // write through a pointer to a message already freed.
        if (!c->msg_head)
            c->msg_tail = nullptr;
        m->next = nullptr;
    }
    os_spin_unlock(&c->msg_lock);
    return m;
}

void pal_worker_thread(PVOID argument)
{
    auto* c = (PAL_CONTEXT*)argument;
    for (;;) {
        NdisMSleep(kCycleUs);
        // The compare-exchange of 0 with 0 is an atomic read. The flag is looked at only after the
        // sleep, so a stop can take a full cycle, plus the message in hand, to be noticed.
        if (InterlockedCompareExchange(&c->stop, 0, 0) != 0)
            PsTerminateSystemThread(STATUS_SUCCESS);
        PalProcessMessage(c);
    }
}

// The work item's routine: the worker thread, made at PASSIVE.
void pal_worker_create(PVOID argument, MP_WORKITEM*)
{
    auto* c = (PAL_CONTEXT*)argument;
    // stop_worker leaves the flag at 1, so it is cleared before the new thread exists; otherwise
    // that thread would end at its first check.
    InterlockedExchange(&c->stop, 0);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, pal_worker_thread, c);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr)))
            InterlockedExchangePointer(&c->worker, thread);
        ZwClose(handle);
    } else {
        // The next message tries again.
        InterlockedExchange(&c->worker_started, 0);
    }
    // Cleared last, as stop_worker spins on this flag and then reads c->worker.
    InterlockedExchange(&c->worker_creating, 0);
}

void start_worker(PAL_CONTEXT* c)
{
    if (InterlockedExchange(&c->worker_started, 1) != 0)
        return;
    // Raised before the work item is queued, because pal_worker_create may run and clear it before
    // MpQueueWorkitem returns. Set afterwards, the flag could stay at 1 and stop_worker would wait
    // without end.
    InterlockedExchange(&c->worker_creating, 1);
    if (!c->work_item || MpQueueWorkitem(c->work_item, pal_worker_create, c, 0, 0) == MP_WORKITEM_REFUSED) {
        InterlockedExchange(&c->worker_creating, 0);
        InterlockedExchange(&c->worker_started, 0);
    }
}

void stop_worker(PAL_CONTEXT* c)
{
    // A creation under way ends first, so that its thread is seen below.
    while (InterlockedCompareExchange(&c->worker_creating, 0, 0) != 0)
        NdisMSleep(kStartPollUs);
    PVOID thread = InterlockedExchangePointer(&c->worker, nullptr);
    if (!thread)
        return;
    InterlockedExchange(&c->stop, 1);
    // Waits with no timeout until the thread has ended, so the worker no longer uses the context
    // once this returns.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    InterlockedExchange(&c->worker_started, 0);
}

void control_request(PAL_CONTEXT* c, const PAL_MESSAGE* m)
{
    PAL_OPS* ops = c->ops;
    if (!ops)
        return;
    const uint8_t argument = m->payload[0];
    uint32_t ignored = 0;
    switch (m->code) {
    case kCtlCreatePort:
        if (ops->create_port)
            ops->create_port(c);
        break;
    case kCtlDeletePort:
        if (ops->delete_port)
            ops->delete_port(c);
        break;
    case kCtlReadCapabilities:
        if (ops->get_amp_capabilities)
            ops->get_amp_capabilities(c, &ignored);
        break;
    case kCtlReadBandwidth:
        if (ops->get_bandwidth)
            ops->get_bandwidth(c, &ignored);
        break;
    case kCtlReadLocalAssoc:
        if (ops->get_local_assoc_data)
            ops->get_local_assoc_data(c);
        break;
    case kCtlStartBss:
        if (ops->start_bss)
            ops->start_bss(c, nullptr);
        break;
    case kCtlStopBss:
        if (ops->stop_bss)
            ops->stop_bss(c);
        break;
    case kCtlShortRange:
        if (PAL_PHYS_LINK* link = pal_find_link_by_state(c, PAL_MINOR_CONNECTED)) {
            link->short_range = argument;
            if (ops->set_short_range_mode)
                ops->set_short_range_mode(c, link);
        }
        break;
    case kCtlRtsRule:
        if (ops->set_link_param)
            ops->set_link_param(c, argument);
        break;
    default:
        break;
    }
}

// Builds the context step by step and returns at the first failure without undoing anything:
// PalInitialize marks the start done either way, and PalFree releases whatever pointers are set.
// Zeroing the context first is what makes the unset ones null.
NTSTATUS initialize(PAL_OBJECT* o, KEL_HW* hw, MP_ADAPTER* adapter, PDRIVER_OBJECT driver_object, ULONG flags)
{
    PAL_CONTEXT* c = &o->context;
    std::memset(c, 0, sizeof *c);
    c->os_handle = hw ? hw->BusInfo : nullptr;
    NDIS_HANDLE handle = adapter ? adapter->MiniportAdapterHandle : nullptr;
    c->ops = (PAL_OPS*)NdisAllocateMemoryWithTagPriority(handle, sizeof(PAL_OPS), PAL_OPS_TAG, NormalPoolPriority);
    if (!c->ops)
        return STATUS_UNSUCCESSFUL;
    std::memset(c->ops, 0, sizeof(PAL_OPS));
    c->adapter = adapter;
    c->debug_flags = flags;
    InterlockedExchange(&c->worker_started, 0);
    c->work_item = MpAllocateWorkitem(handle);
    if (!c->work_item)
        return STATUS_UNSUCCESSFUL;
    o->hw = hw;
    kdl_os_spin_lock_init(&c->host_lock);
    kdl_os_spin_lock_init(&c->msg_lock);
    kdl_os_spin_lock_init(&c->transport_lock);
    kdl_os_spin_lock_init(&c->tx_lock);
    kdl_os_spin_lock_init(&c->link_lock);
    c->msg_head = c->msg_tail = nullptr;
    c->msg_mode = 0;
    if (const UCHAR* g0 = MpGetRegistryGroup(adapter, 0)) {
        std::memcpy(c->device_name, g0 + PAL_G0_FILTER_NAME, PAL_DEVICE_NAME_SIZE);
        // The registry bytes may fill the whole field, so the last one is forced to zero to keep
        // the name terminated.
        c->device_name[PAL_DEVICE_NAME_SIZE - 1] = 0;
        c->amp_guid = g0[PAL_G0_GUID];
        c->thru_test = g0[PAL_G0_THRU_TEST];
        c->preferred_channel = MpRegU32(g0, PAL_G0_SEL_CHANNEL);
    }
    return (NTSTATUS)pal_start(c, driver_object);
}

}  // namespace

NDIS_STATUS PalAllocate(NDIS_HANDLE adapter_handle, PVOID* pal)
{
    *pal = nullptr;
    auto* o = (PAL_OBJECT*)kdl_os_mem_alloc_tracked(adapter_handle, sizeof(PAL_OBJECT), PAL_OBJECT_TAG, 16,
                                                    "pal_main", __LINE__, 0);
    if (!o)
        return NDIS_STATUS_RESOURCES;
    // Zero is also PAL_START_IDLE, so PalFree returns at once for an object whose start was never
    // queued.
    std::memset(o, 0, sizeof *o);
    *pal = o;
    return NDIS_STATUS_SUCCESS;
}

void PalStartQueued(PVOID pal)
{
    // Must come before the work item can run. Written after PalInitialize had set PAL_START_DONE,
    // it would leave the state at queued and PalFree polling forever.
    if (pal)
        InterlockedExchange(&((PAL_OBJECT*)pal)->start_state, PAL_START_QUEUED);
}

NDIS_STATUS PalInitialize(PVOID pal, struct _KEL_HW* hw, MP_ADAPTER* adapter, PDRIVER_OBJECT driver_object,
                          ULONG value)
{
    auto* o = (PAL_OBJECT*)pal;
    if (!o)
        return STATUS_UNSUCCESSFUL;
    InterlockedExchange(&o->start_state, PAL_START_RUNNING);
    const NTSTATUS status = initialize(o, hw, adapter, driver_object, value);
    // Set on failure too: it means that the start has ended, and PalFree cleans up only in this
    // state.
    InterlockedExchange(&o->start_state, PAL_START_DONE);
    return status;
}

NDIS_STATUS PalFree(PVOID pal)
{
    auto* o = (PAL_OBJECT*)pal;
    if (!o)
        return NDIS_STATUS_SUCCESS;
    // A start still queued or running must finish before its memory goes.
    for (;;) {
        const LONG s = InterlockedCompareExchange(&o->start_state, 0, 0);
        if (s != PAL_START_QUEUED && s != PAL_START_RUNNING)
            break;
        NdisMSleep(kStartPollUs);
    }
    if (InterlockedCompareExchange(&o->start_state, 0, 0) != PAL_START_DONE)
        return NDIS_STATUS_SUCCESS;
    PAL_CONTEXT* c = &o->context;
    if (c->transport_open) {
        Amp11BtShutdown(c);
        c->transport_open = 0;
    }
    // The worker ends before the queue and timers it uses go away.
    stop_worker(c);
    pal_stop(c);
    if (c->work_item) {
        MpFreeWorkitem(c->work_item);
        c->work_item = nullptr;
    }
    while (PAL_MESSAGE* m = take_message(c))
        free_message(m);
    if (c->ops) {
        if (c->ops->detach)
            c->ops->detach(c);
        NdisFreeMemory(c->ops, sizeof(PAL_OPS), 0);
        c->ops = nullptr;
    }
    // Back at idle, a second PalFree finds nothing to do.
    InterlockedExchange(&o->start_state, PAL_START_IDLE);
    return NDIS_STATUS_SUCCESS;
}

// Copies data into a pool message of fixed size, so the caller keeps its buffer. Returns
// HCI_INVALID_PARAMETERS when length exceeds PAL_MESSAGE_PAYLOAD, HCI_MEMORY_EXCEEDED when no
// adapter handle or memory is to be had, and 0 once the message is queued, before it is handled.
uint8_t PalQueueMessage(PAL_CONTEXT* context, uint32_t type, uint32_t code, const void* data, uint32_t length)
{
    if (length > PAL_MESSAGE_PAYLOAD)
        return HCI_INVALID_PARAMETERS;
    NDIS_HANDLE handle = ndis_handle(context);
    auto* m = handle ? (PAL_MESSAGE*)NdisAllocateMemoryWithTagPriority(handle, sizeof(PAL_MESSAGE), PAL_OPS_TAG,
                                                                       LowPoolPriority)
                     : nullptr;
    if (!m)
        return HCI_MEMORY_EXCEEDED;
    std::memset(m, 0, sizeof *m);
    if (length && data)
        std::memcpy(m->payload, data, length);
    m->length = (uint16_t)length;
    m->type = type;
    m->code = code;
    append_message(context, m);
    // The worker is made on demand, after the message is in the queue. If making it fails the
    // message stays queued and the next call tries again; the caller still gets 0.
    if (InterlockedCompareExchange(&context->worker_started, 0, 0) == 0)
        start_worker(context);
    return 0;
}

void PalProcessMessage(PAL_CONTEXT* context)
{
    pal_timer_tick(&context->timers);
    PAL_MESSAGE* m = take_message(context);
    if (!m)
        return;
    bool again = false;
    switch (m->type) {
    case PAL_MSG_HCI_COMMAND:
        // Commands wait for the AMP port, behind what arrives meanwhile.
        if (InterlockedCompareExchange(&context->state, 0, 0) != (LONG)PAL_STATE_READY)
            again = true;
        else
            again = pal_hci_command(context, m->payload, m->length) == PAL_RETRY_LATER;
        break;
    case PAL_MSG_80211_EVENT:
    case PAL_MSG_TIMER:
        again = pal_80211_event(context, m->code, m->payload) == PAL_RETRY_LATER;
        break;
    case PAL_MSG_CONTROL:
        control_request(context, m);
        break;
    default:
        break;
    }
    // A message to be retried goes to the tail, so others overtake it. With command A and event B
    // queued and the port not ready, A goes back behind B, B is handled 50 ms later and A comes up
    // again 50 ms after that.
    if (again)
        append_message(context, m);
    else
        free_message(m);
}
