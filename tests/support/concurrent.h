// Drives one shared structure from the three contexts a driver's structures
// are shared between, at once: a PASSIVE system thread, a periodic timer's
// deferred routine, and an interrupt's deferred routine (the device raises
// the interrupt every period). Under the stress mode the three interleave on
// two processors; with ThreadSanitizer on, an access nothing orders is a
// report whatever the interleaving.
#pragma once

#include <functional>

namespace kel_test {

struct ConcurrentSteps {
    std::function<void(int round)> passive;        // PASSIVE, system thread
    std::function<void(int round)> timer_dpc;      // DISPATCH, timer routine
    std::function<void(int round)> interrupt_dpc;  // DISPATCH, interrupt's DPC
};

// Runs each step `rounds` times (an empty step is skipped) and returns once
// all have, with the timer, interrupt and thread gone.
void run_concurrently(const ConcurrentSteps& steps, int rounds);

}  // namespace kel_test
