#include "tests/fakes/fake_mp_interrupt.h"

#include <atomic>

namespace {
// Asked from every context the hardware layer runs in, at once.
std::atomic<NDIS_HANDLE> g_handle;
std::atomic<MP_ADAPTER*> g_last_adapter;
std::atomic<unsigned> g_queries;
}  // namespace

__attribute__((weak)) NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER* adapter)
{
    g_last_adapter = adapter;
    g_queries++;
    return g_handle;
}

namespace kel_fake {

void set_interrupt_handle(NDIS_HANDLE handle) { g_handle = handle; }
MP_ADAPTER* last_interrupt_adapter() { return g_last_adapter; }
unsigned interrupt_handle_queries() { return g_queries; }

void reset_interrupt_handle()
{
    g_handle = nullptr;
    g_last_adapter = nullptr;
    g_queries = 0;
}

}  // namespace kel_fake
