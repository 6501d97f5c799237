// User-level execution contexts of the platform stand-in: every platform
// thread (the initial one, system threads, work-item workers, the
// processors' idle loops) is a fiber on the one OS thread that created the
// world, so handing the processor over costs a register swap, not an OS
// thread switch, and every run takes the same path.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KEL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_FIBER_ASAN 1
#endif
#endif

#ifdef KEL_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" void kel_fiber_swap(void** save_sp, void* new_sp);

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
extern Fiber* g_leaving;
void fiber_arrived(Fiber* self_fiber);

// Saves the running fiber `from` and continues `to`. Returns when some fiber
// switches back to `from`. Inline: every return between a switch and the
// code it resumes costs a mispredicted branch, so the switch keeps none.
__attribute__((always_inline)) inline void fiber_switch(Fiber* from, Fiber* to)
{
    g_leaving = from;
#ifdef KEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_bottom, to->stack_size);
#endif
    kel_fiber_swap(&from->sp, to->sp);
#ifdef KEL_FIBER_ASAN
    fiber_arrived(from);
#endif
}
// Continues `to` for good: `from` ends and is never switched to again.
[[noreturn]] void fiber_exit(Fiber* from, Fiber* to);
// Called first by every fiber entry routine.
void fiber_started();

}  // namespace plat::detail
