/*
 * Puts the OS layer's globals back between tests, collects a print module's messages and brings an
 * adapter's threads up and down. Captured output goes through the module's own callback and
 * context, so the reset leaves it in place for modules other than the default.
 */
#include "tests/support/os_layer.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace kel_test {

void reset_os_layer_globals()
{
    kdl_mem_framework_init(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    kdl_print_framework_init(nullptr, nullptr, nullptr, nullptr);
    // Overwriting the head drops every linked module at once; their own next pointers stay as they
    // were.
    kdl_print_default_registry = {0, nullptr, KDL_PRINT_REGISTRY_TAG};
    std::memset(kdl_print_default_module.mask, 0, sizeof kdl_print_default_module.mask);
    kdl_print_gate_max_level = DPFLTR_INFO_LEVEL;
    kdl_print_gate_enable = 1;
}

static void print_sink(void* context, const char* format, va_list args)
{
    // A longer message is cut to 511 characters.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

void capture_prints(kdl_print_module* module, std::vector<std::string>* into)
{
    module->output = print_sink;
    // The module keeps this pointer, so the list must outlive its printing.
    module->output_ctx = into;
}

bool print_module_registered(const kdl_print_module* module)
{
    for (kdl_print_module* m = kdl_print_default_registry.first; m; m = m->next)
        if (m == module)
            return true;
    return false;
}

void start_adapter_services(MP_ADAPTER* adapter, NDIS_HANDLE handle)
{
    adapter->MiniportAdapterHandle = handle;
    MpGlobalAdapterListAdd(adapter);
    KeInitializeMutex(&adapter->AdapterMutex, 0);
    KeInitializeMutex(&adapter->SecondMutex, 0);
    kdl_os_spin_lock_init(&adapter->TimerLock);
    // The mutexes and the timer lock are initialised before either thread starts. A failure here
    // is recorded, and the worker is still started.
    EXPECT_EQ(STATUS_SUCCESS, MpTimerThreadInit(adapter));
    EXPECT_EQ(STATUS_SUCCESS, MpWorkerThreadInit(adapter));
}

void stop_adapter_services(MP_ADAPTER* adapter)
{
    MpTimerThreadShutdown(adapter);
    MpWorkerThreadShutdown(adapter);
    MpGlobalAdapterListRemove(adapter);
}

}  // namespace kel_test
