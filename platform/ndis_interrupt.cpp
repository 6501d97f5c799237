// Interrupts of the simulated adapters and their configuration space. An
// interrupt routine runs at KEL_SIM_DIRQL under the interrupt's lock on the
// processor's DPC context; its deferred routine runs there at DISPATCH.
#include <cstdio>

#include "platform/internal.h"

namespace plat::detail {

struct Interrupt {
    uint64_t id;
    NDIS_HANDLE adapter;
    NDIS_HANDLE context;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    int line;
    KSPIN_LOCK lock;
    bool deregistered;
};

namespace {

struct AdapterDevice {
    ConfigSpace* config;
    int line;
};

struct Devices {
    std::unordered_map<NDIS_HANDLE, AdapterDevice> adapters;
    std::unordered_map<Interrupt*, std::unique_ptr<Interrupt>> interrupts;
    std::unordered_map<int, size_t> delivered;
    uint64_t next_id = 1;
};

Devices& Dv()
{
    static Devices d;
    return d;
}

}  // namespace

void run_isr(std::unique_lock<std::mutex>& lk, const PendingIsr& isr)
{
    Interrupt* in = isr.interrupt;
    if (in->deregistered)
        return;
    Dv().delivered[in->line]++;
    char buf[64];
    std::snprintf(buf, sizeof buf, "interrupt#%llu routine", (unsigned long long)in->id);
    add_trace(buf);
    lk.unlock();
    KeAcquireSpinLockAtDpcLevel(&in->lock);
    BOOLEAN queue_dpc = FALSE;
    ULONG targets = 0;
    BOOLEAN ours;
    if (in->chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED && in->chars.MessageInterruptHandler)
        ours = in->chars.MessageInterruptHandler(in->context, isr.message_id, &queue_dpc, &targets);
    else
        ours = in->chars.InterruptHandler(in->context, &queue_dpc, &targets);
    KeReleaseSpinLockFromDpcLevel(&in->lock);
    lk.lock();
    if (ours && queue_dpc)
        S().dpcs.push_back(Dpc{nullptr, in, isr.message_id});
}

void run_interrupt_dpc(std::unique_lock<std::mutex>& lk, const Dpc& dpc)
{
    Interrupt* in = dpc.interrupt;
    if (in->deregistered)
        return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "interrupt#%llu dpc", (unsigned long long)in->id);
    add_trace(buf);
    lk.unlock();
    if (in->chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED && in->chars.MessageInterruptDpcHandler)
        in->chars.MessageInterruptDpcHandler(in->context, dpc.message_id, nullptr, nullptr, nullptr);
    else if (in->chars.InterruptDpcHandler)
        in->chars.InterruptDpcHandler(in->context, nullptr, nullptr, nullptr);
    lk.lock();
}

}  // namespace plat::detail

using namespace plat::detail;

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE adapter, NDIS_HANDLE context,
                                     PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c, PNDIS_HANDLE handle)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report_string("NdisMRegisterInterruptEx: called above PASSIVE level");
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || !c || c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT)
        return NDIS_STATUS_RESOURCES;
    bool message = c->InterruptType == NDIS_CONNECT_MESSAGE_BASED;
    if ((!message && !c->InterruptHandler) || (message && !c->MessageInterruptHandler))
        return NDIS_STATUS_INVALID_PARAMETER;
    if (inject_failure(KEL_POOL_TAG("NdIn")))
        return NDIS_STATUS_RESOURCES;
    for (auto& kv : Dv().interrupts)
        if (!kv.second->deregistered && kv.second->line == dev->second.line)
            return NDIS_STATUS_RESOURCES;  // one connection per line
    auto in = std::make_unique<Interrupt>();
    in->id = Dv().next_id++;
    in->adapter = adapter;
    in->context = context;
    in->chars = *c;
    in->line = dev->second.line;
    in->lock = 0;
    in->deregistered = false;
    Interrupt* raw = in.get();
    track_object(raw, sizeof(Interrupt), KEL_POOL_TAG("NdIn"));
    Dv().interrupts.emplace(raw, std::move(in));
    *handle = (NDIS_HANDLE)raw;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE handle)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto it = Dv().interrupts.find((Interrupt*)handle);
    if (it == Dv().interrupts.end() || it->second->deregistered) {
        verifier_report_string("NdisMDeregisterInterruptEx: not a registered interrupt");
        return;
    }
    Interrupt* in = it->second.get();
    in->deregistered = true;
    // Pending deliveries are dropped; the record stays until the world ends
    // so that a late DPC never touches freed memory.
    for (auto i = S().isrs.begin(); i != S().isrs.end();)
        i = i->interrupt == in ? S().isrs.erase(i) : i + 1;
    for (auto d = S().dpcs.begin(); d != S().dpcs.end();)
        d = d->interrupt == in ? S().dpcs.erase(d) : d + 1;
    untrack_object(in);
}

BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE handle, ULONG, MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER fn,
                                        PVOID ctx)
{
    Interrupt* in;
    {
        std::unique_lock<std::mutex> lk(S().mu);
        auto it = Dv().interrupts.find((Interrupt*)handle);
        if (it == Dv().interrupts.end() || it->second->deregistered) {
            verifier_report_string("NdisMSynchronizeWithInterruptEx: not a registered interrupt");
            return FALSE;
        }
        in = it->second.get();
    }
    KIRQL old;
    KIRQL cur = KeGetCurrentIrql();
    if (cur > KEL_SIM_DIRQL) {
        verifier_report_string("NdisMSynchronizeWithInterruptEx: called above the interrupt's level");
        return FALSE;
    }
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    KeAcquireSpinLockAtDpcLevel(&in->lock);
    BOOLEAN r = fn(ctx);
    KeReleaseSpinLockFromDpcLevel(&in->lock);
    KeLowerIrql(old);
    return r;
}

ULONG NdisMGetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || which_space != PCI_WHICHSPACE_CONFIG || !dev->second.config)
        return 0;
    plat::ConfigSpace* cfg = dev->second.config;
    lk.unlock();
    return cfg->config_read(offset, buffer, length);
}

ULONG NdisMSetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto dev = Dv().adapters.find(adapter);
    if (dev == Dv().adapters.end() || which_space != PCI_WHICHSPACE_CONFIG || !dev->second.config)
        return 0;
    plat::ConfigSpace* cfg = dev->second.config;
    lk.unlock();
    return cfg->config_write(offset, buffer, length);
}

namespace plat {

void register_adapter_device(NDIS_HANDLE adapter, ConfigSpace* config, int interrupt_line)
{
    std::unique_lock<std::mutex> lk(S().mu);
    Dv().adapters[adapter] = AdapterDevice{config, interrupt_line};
}

void unregister_adapter_device(NDIS_HANDLE adapter)
{
    std::unique_lock<std::mutex> lk(S().mu);
    Dv().adapters.erase(adapter);
}

void raise_interrupt(int line, ULONG message_id)
{
    std::unique_lock<std::mutex> lk(S().mu);
    for (auto& kv : Dv().interrupts) {
        Interrupt* in = kv.second.get();
        if (!in->deregistered && in->line == line) {
            S().isrs.push_back(PendingIsr{in, message_id});
            break;
        }
    }
    preempt_point(lk, false);
}

size_t interrupts_delivered(int line)
{
    std::unique_lock<std::mutex> lk(S().mu);
    return Dv().delivered[line];
}

// The world's end forgets every adapter binding and interrupt.
void interrupts_reset_world()
{
    Dv().adapters.clear();
    Dv().interrupts.clear();
    Dv().delivered.clear();
}

}  // namespace plat
