// What every fuzz target shares: one simulated machine per process (its
// verifier aborts on the first report, so that libFuzzer keeps the input),
// an adapter with the OS layer's services, and a leak check per input.
// The kr7300 targets also share one simulated chip, reset between inputs:
// building it costs more than most inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kr7300/kr7300.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "sim/kr7300/kr7300_chip.h"

namespace kel_fuzz {

// The process's machine and its adapter (on the global adapter list, with
// its mutexes, the timer service and the worker thread), made on first use.
struct Machine {
    int handle_storage = 0;            // its address is the NDIS miniport handle
    MP_ADAPTER adapter{};
    HW_BUS_INFO osdev{};               // the OS device record, with an allocator handle
};
Machine& machine();

// Pool blocks outstanding now: an input must leave as many as it found.
size_t allocations();
// Aborts (a finding) when the input left blocks behind.
void check_no_leak(size_t before);
// A finding of the target's own checks: says what and aborts.
[[noreturn]] void finding(const char* target, const char* what);

// A consumer of the fuzz input: bytes run out as zeros.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool empty() const { return pos >= size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() { return (uint16_t)(u8() | (u8() << 8)); }
    uint32_t u32() { return (uint32_t)u16() | ((uint32_t)u16() << 16); }
    // Up to n bytes (fewer at the end of the input).
    size_t take(uint8_t* out, size_t n);
};

// The process's simulated kr7300 (kr7300_state resets it).
sim::Kr7300Chip& kr7300_chip();
// A kr7300 state block on that chip, as attach makes it before touching the
// chip (host-interface map, revisions), with the register window set. The
// process keeps one block and hands it out afresh for each input (the chip
// reset first); kr7300_free ends the input's use of it.
kel_hal_kr7300* kr7300_state();
void kr7300_free(kel_hal_kr7300* kr);

}  // namespace kel_fuzz
