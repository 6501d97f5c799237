// Test helpers around the OS abstraction layer shared by the layers' tests.
#pragma once

#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"

namespace kel_test {

// Puts the OS layer's driver-wide state (allocator and print frameworks,
// print registry, default module, kernel-print gate) back to what a fresh
// driver load has, so that tests do not see each other's installations.
void reset_os_layer_globals();

// Routes a print module's messages into a list of strings, through the
// module's output callback.
void capture_prints(kdl_print_module* module, std::vector<std::string>* into);

// Whether the module is in the default print registry.
bool print_module_registered(const kdl_print_module* module);

// What a miniport's initialise does for the OS layer: the adapter joins the
// global list with its mutexes and timer lock, and its timer service and
// worker thread start. Fails the test when a thread cannot start.
void start_adapter_services(MP_ADAPTER* adapter, NDIS_HANDLE handle);
// The halt order: timer service, worker, then off the list.
void stop_adapter_services(MP_ADAPTER* adapter);

}  // namespace kel_test
