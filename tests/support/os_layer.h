// Test helpers around the OS abstraction layer shared by the layers' tests.
#pragma once

#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"

namespace kel_test {

// Puts the OS layer's driver-wide state (allocator and print frameworks,
// print registry, default module, kernel-print gate) back to what a fresh
// driver load has, so that tests do not see each other's installations.
void reset_os_layer_globals();

// Routes a print module's messages into a list of strings, through the
// module's output callback.
void capture_prints(kdl_print_module* module, std::vector<std::string>* into);

}  // namespace kel_test
