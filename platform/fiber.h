// User-level execution contexts of the platform stand-in: every platform
// thread (the initial one, system threads, work-item workers, the
// processors' idle loops) is a fiber on the one OS thread that created the
// world, so handing the processor over costs a register swap, not an OS
// thread switch, and every run takes the same path.
#pragma once

#include <cstddef>

namespace plat::detail {

struct Fiber {
    void* sp = nullptr;            // saved stack pointer while switched out
    void* mapping = nullptr;       // stack mapping; null for the OS thread's own stack
    size_t mapping_size = 0;
    // AddressSanitizer's view of the stack (bottom and size) and fake stack.
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* fake_stack = nullptr;
};

// Gives the fiber a stack on which entry(arg) starts at the first switch to
// it. entry must never return. False when no stack could be mapped.
bool fiber_create(Fiber* fiber, void (*entry)(void*), void* arg);
// Releases a fiber's stack; never the running fiber's.
void fiber_destroy(Fiber* fiber);
// Saves the running fiber `from` and continues `to`. Returns when some fiber
// switches back to `from`.
void fiber_switch(Fiber* from, Fiber* to);
// Continues `to` for good: `from` ends and is never switched to again.
[[noreturn]] void fiber_exit(Fiber* from, Fiber* to);
// Called first by every fiber entry routine.
void fiber_started();

}  // namespace plat::detail
