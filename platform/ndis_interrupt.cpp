// Interrupts of the simulated adapters and their configuration space. An
// interrupt routine runs at KEL_SIM_DIRQL under the interrupt's lock, on the
// stack of whatever the processor was running when the interrupt came (below
// the device level, so also in the middle of a DPC); its deferred routine
// runs at DISPATCH once the level allows, queued once however often the
// routine asks before it runs.
#include <cstdio>
#include <map>

#include "platform/internal.h"
#include "platform/wdm_control.h"

namespace plat::detail {

void take_interrupt_lock(PKSPIN_LOCK lock, void* site);
void drop_interrupt_lock(PKSPIN_LOCK lock);

struct Interrupt {
    uint64_t id;
    NDIS_HANDLE adapter;
    NDIS_HANDLE context;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    int line;
    KSPIN_LOCK lock;
    bool deregistered;
    size_t delivered;                  // routine runs
    Dpc line_dpc;                      // the deferred routine of a line-based interrupt
    std::map<ULONG, Dpc> message_dpcs;  // one per message of a message-based one
    PKSPIN_LOCK driver_lock = nullptr;  // an interrupt object's lock given by its driver
};

namespace {

struct AdapterDevice {
    ConfigSpace* config;
    int line;
    bool message_based;                 // the system grants message-signalled interrupts
    IO_INTERRUPT_MESSAGE_INFO messages; // what it writes back then
};

struct Devices {
    static constexpr int kLines = 64;
    std::unordered_map<NDIS_HANDLE, AdapterDevice> adapters;
    std::unordered_map<Interrupt*, std::unique_ptr<Interrupt>> interrupts;
    Interrupt* by_line[kLines] = {};   // connected interrupt of each line
    uint64_t next_id = 1;
};

bool valid_line(int line) { return line >= 0 && line < Devices::kLines; }

Devices& Dv()
{
    static Devices d;
    return d;
}

void run_interrupt_dpc(Dpc* dpc)
{
    auto* in = (Interrupt*)dpc->owner;
    if (in->deregistered)
        return;
    PLAT_TRACE("interrupt#%llu dpc", (unsigned long long)in->id);
    if (in->chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED && in->chars.MessageInterruptDpcHandler)
        in->chars.MessageInterruptDpcHandler(in->context, dpc->message_id, nullptr, nullptr, nullptr);
    else if (in->chars.InterruptDpcHandler)
        in->chars.InterruptDpcHandler(in->context, nullptr, nullptr, nullptr);
}

Dpc* dpc_for(Interrupt* in, ULONG message_id)
{
    if (in->chars.InterruptType != NDIS_CONNECT_MESSAGE_BASED)
        return &in->line_dpc;
    Dpc& d = in->message_dpcs[message_id];
    d.run = run_interrupt_dpc;
    d.owner = in;
    d.message_id = message_id;
    return &d;
}

}  // namespace

namespace {

struct IsrRun {
    const PendingIsr* isr;
    BOOLEAN queue_dpc_now;
    BOOLEAN ours;
};

void isr_body(void* arg)
{
    auto* run = (IsrRun*)arg;
    Interrupt* in = run->isr->interrupt;
    RoutineFrame f(KEL_SIM_DIRQL, "interrupt routine");
    KEL_TSAN_ACQUIRE(in);           // connected before it could come
    KEL_TSAN_ACQUIRE(&g_tsan_bus);  // the register write that raised it
    in->delivered++;
    PLAT_TRACE("interrupt#%llu routine", (unsigned long long)in->id);
    PKSPIN_LOCK lock = in->driver_lock ? in->driver_lock : &in->lock;
    take_interrupt_lock(lock, nullptr);
    ULONG targets = 0;
    // The handler's out-parameter lives on this context's own stack: the
    // interrupted thread's stack, where the run record is, held that thread's
    // own frames before, which the race detector would pair with the write.
    BOOLEAN queue_dpc = FALSE;
    if (in->chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED && in->chars.MessageInterruptHandler)
        run->ours = in->chars.MessageInterruptHandler(in->context, run->isr->message_id, &queue_dpc, &targets);
    else
        run->ours = in->chars.InterruptHandler(in->context, &queue_dpc, &targets);
    run->queue_dpc_now = queue_dpc;
    drop_interrupt_lock(lock);
    if (run->ours && run->queue_dpc_now)
        KEL_TSAN_RELEASE(dpc_for(in, run->isr->message_id));  // seen by the deferred routine
}

}  // namespace

void deliver_isr(const PendingIsr& isr)
{
    Interrupt* in = isr.interrupt;
    if (in->deregistered)
        return;
    IsrRun run{&isr, FALSE, FALSE};
    run_routine(&t_self->fiber, S().cur, 0, isr_body, &run);
    if (run.ours && run.queue_dpc_now && !in->deregistered)
        queue_dpc(dpc_for(in, isr.message_id));
}

}  // namespace plat::detail

using namespace plat::detail;

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE adapter, NDIS_HANDLE context,
                                     PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c, PNDIS_HANDLE handle)
{
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report_string("NdisMRegisterInterruptEx: called above PASSIVE level");
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || !c || c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT ||
        c->Header.Size < sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS))
        return NDIS_STATUS_RESOURCES;
    // Message-signalled delivery only where the device has it and the
    // miniport supports it; the miniport's own InterruptType is not read.
    bool message = dev->second.message_based && c->MsiSupported;
    if ((!message && !c->InterruptHandler) || (message && !c->MessageInterruptHandler))
        return NDIS_STATUS_INVALID_PARAMETER;
    if (inject_failure(KEL_POOL_TAG("NdIn")))
        return NDIS_STATUS_RESOURCES;
    if (!valid_line(dev->second.line) || Dv().by_line[dev->second.line])
        return NDIS_STATUS_RESOURCES;  // one connection per line
    auto in = std::make_unique<Interrupt>();
    in->id = Dv().next_id++;
    in->adapter = adapter;
    in->context = context;
    c->InterruptType = message ? NDIS_CONNECT_MESSAGE_BASED : NDIS_CONNECT_LINE_BASED;
    c->MessageInfoTable = message ? &dev->second.messages : nullptr;
    in->chars = *c;
    in->line = dev->second.line;
    in->lock = 0;
    in->deregistered = false;
    in->delivered = 0;
    in->line_dpc.run = run_interrupt_dpc;
    in->line_dpc.owner = in.get();
    Interrupt* raw = in.get();
    track_object(raw, sizeof(Interrupt), KEL_POOL_TAG("NdIn"));
    Dv().interrupts.emplace(raw, std::move(in));
    Dv().by_line[raw->line] = raw;
    KEL_TSAN_RELEASE(raw);
    *handle = (NDIS_HANDLE)raw;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE handle)
{
    auto it = Dv().interrupts.find((Interrupt*)handle);
    if (it == Dv().interrupts.end() || it->second->deregistered) {
        verifier_report_string("NdisMDeregisterInterruptEx: not a registered interrupt");
        return;
    }
    Interrupt* in = it->second.get();
    in->deregistered = true;
    // Pending deliveries are dropped; the record stays until the world ends
    // so that a late DPC never touches freed memory.
    drop_isrs(in);
    dequeue_dpc(&in->line_dpc);
    for (auto& kv : in->message_dpcs)
        dequeue_dpc(&kv.second);
    Dv().by_line[in->line] = nullptr;
    untrack_object(in);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE handle, ULONG, MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER fn,
                                        PVOID ctx)
{
    auto it = Dv().interrupts.find((Interrupt*)handle);
    if (it == Dv().interrupts.end() || it->second->deregistered) {
        verifier_report_string("NdisMSynchronizeWithInterruptEx: not a registered interrupt");
        return FALSE;
    }
    Interrupt* in = it->second.get();
    KIRQL cur = KeGetCurrentIrql();
    if (cur > KEL_SIM_DIRQL) {
        verifier_report_string("NdisMSynchronizeWithInterruptEx: called above the interrupt's level");
        return FALSE;
    }
    PLAT_STRESS_POINT();
    KIRQL old;
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    take_interrupt_lock(&in->lock, __builtin_return_address(0));
    BOOLEAN r = fn(ctx);
    drop_interrupt_lock(&in->lock);
    KeLowerIrql(old);
    return r;
}

ULONG NdisMGetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length)
{
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || which_space != PCI_WHICHSPACE_CONFIG || !dev->second.config)
        return 0;
    return dev->second.config->config_read(offset, buffer, length);
}

ULONG NdisMSetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length)
{
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || which_space != PCI_WHICHSPACE_CONFIG || !dev->second.config)
        return 0;
    return dev->second.config->config_write(offset, buffer, length);
}

// ---- interrupt objects of a WDM driver ----------------------------------------------------

// An interrupt object: the routine and its context over a platform line,
// delivered as the NDIS interrupts are (no deferred routine).
struct _KINTERRUPT {
    Interrupt* in;
    PKSERVICE_ROUTINE routine;
    PVOID context;
    KIRQL synchronize_irql;
    bool connected;
};

namespace plat::detail {
namespace {

std::vector<std::unique_ptr<_KINTERRUPT>>& KernelInterrupts()
{
    static std::vector<std::unique_ptr<_KINTERRUPT>> k;
    return k;
}

BOOLEAN kernel_isr(NDIS_HANDLE context, PBOOLEAN queue_dpc, PULONG)
{
    auto* k = (PKINTERRUPT)context;
    *queue_dpc = FALSE;
    return k->routine(k, k->context);
}

}  // namespace

void kernel_interrupts_reset_world() { KernelInterrupts().clear(); }

}  // namespace plat::detail

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt_object, PKSERVICE_ROUTINE routine, PVOID context,
                            PKSPIN_LOCK spin_lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                            KINTERRUPT_MODE, BOOLEAN, KAFFINITY, BOOLEAN)
{
    *interrupt_object = nullptr;
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report_string("IoConnectInterrupt: called above PASSIVE level");
    if (!routine || synchronize_irql < irql)
        return STATUS_INVALID_PARAMETER;
    if (!valid_line((int)vector) || Dv().by_line[vector])
        return STATUS_INVALID_PARAMETER;   // one connection per line
    if (inject_failure(KEL_POOL_TAG("IoIn")))
        return STATUS_INSUFFICIENT_RESOURCES;
    auto k = std::make_unique<_KINTERRUPT>();
    auto in = std::make_unique<Interrupt>();
    in->id = Dv().next_id++;
    in->context = k.get();
    in->chars.InterruptType = NDIS_CONNECT_LINE_BASED;
    in->chars.InterruptHandler = kernel_isr;
    in->line = (int)vector;
    in->driver_lock = spin_lock;
    in->line_dpc.owner = in.get();
    k->in = in.get();
    k->routine = routine;
    k->context = context;
    k->synchronize_irql = synchronize_irql;
    k->connected = true;
    Interrupt* raw = in.get();
    track_object(raw, sizeof(Interrupt), KEL_POOL_TAG("IoIn"));
    Dv().interrupts.emplace(raw, std::move(in));
    Dv().by_line[raw->line] = raw;
    KEL_TSAN_RELEASE(raw);
    *interrupt_object = k.get();
    KernelInterrupts().push_back(std::move(k));
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT k)
{
    if (!k || !k->connected) {
        verifier_report_string("IoDisconnectInterrupt: not a connected interrupt object");
        return;
    }
    k->connected = false;
    Interrupt* in = k->in;
    in->deregistered = true;
    drop_isrs(in);
    Dv().by_line[in->line] = nullptr;
    untrack_object(in);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT k, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    if (!k || !k->connected) {
        verifier_report_string("KeSynchronizeExecution: not a connected interrupt object");
        return FALSE;
    }
    if (KeGetCurrentIrql() > KEL_SIM_DIRQL) {
        verifier_report_string("KeSynchronizeExecution: called above the interrupt's level");
        return FALSE;
    }
    Interrupt* in = k->in;
    PLAT_STRESS_POINT();
    KIRQL old;
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    PKSPIN_LOCK lock = in->driver_lock ? in->driver_lock : &in->lock;
    take_interrupt_lock(lock, __builtin_return_address(0));
    BOOLEAN r = routine(context);
    drop_interrupt_lock(lock);
    KeLowerIrql(old);
    return r;
}

namespace plat {

size_t connected_interrupt_objects()
{
    size_t n = 0;
    for (auto& k : detail::KernelInterrupts())
        n += k->connected;
    return n;
}

void register_adapter_device(NDIS_HANDLE adapter, ConfigSpace* config, int interrupt_line, bool message_based,
                             ULONG messages)
{
    Dv().adapters[adapter] = AdapterDevice{config, interrupt_line, message_based, IO_INTERRUPT_MESSAGE_INFO{messages}};
}

void unregister_adapter_device(NDIS_HANDLE adapter) { Dv().adapters.erase(adapter); }

void raise_interrupt(int line, ULONG message_id)
{
    Interrupt* in = valid_line(line) ? Dv().by_line[line] : nullptr;
    if (!in)
        return;
    queue_isr(in, message_id);
    PKTHREAD me = t_self;
    if (!me || me->irql >= KEL_SIM_DIRQL)
        return;  // delivered when the level drops
    // In the stress mode the interrupt may also come a little later, at one
    // of the next points below the device level.
    if (S().stress && S().rng.chance(30))
        return;
    if (me->irql < DISPATCH_LEVEL)
        preempt_point(false);
    else
        run_pending_inline();
}

size_t interrupts_delivered(int line)
{
    size_t n = 0;
    for (auto& kv : Dv().interrupts)
        if (kv.second->line == line)
            n += kv.second->delivered;
    return n;
}

bool interrupt_characteristics(NDIS_HANDLE handle, NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* out)
{
    auto it = Dv().interrupts.find((Interrupt*)handle);
    if (it == Dv().interrupts.end())
        return false;
    *out = it->second->chars;
    return true;
}

// The world's end forgets every adapter binding and interrupt.
void interrupts_reset_world()
{
    detail::kernel_interrupts_reset_world();
    Dv().adapters.clear();
    Dv().interrupts.clear();
    for (Interrupt*& in : Dv().by_line)
        in = nullptr;
}

}  // namespace plat
