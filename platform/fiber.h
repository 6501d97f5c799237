// User-level execution contexts of the platform stand-in: every platform
// thread (the initial one, system threads, work-item workers, the
// processors' idle loops) is a fiber on the one OS thread that created the
// world, so handing the processor over costs a register swap, not an OS
// thread switch, and every run takes the same path.
#pragma once

#include <cstddef>

#include "platform/sanitizers.h"

#ifdef KEL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#include "platform/tsan.h"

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
    // ThreadSanitizer's context running on this stack now: the thread's
    // own, or a processor's routine context while it runs an interrupt or
    // deferred routine for the thread.
    void* tsan_context = nullptr;
};

// Gives the fiber a stack on which entry(arg) starts at the first switch to
// it. entry must never return. False when no stack could be mapped.
bool fiber_create(Fiber* fiber, void (*entry)(void*), void* arg);
// Releases a fiber's stack; never the running fiber's.
void fiber_destroy(Fiber* fiber);
extern Fiber* g_leaving;
void fiber_arrived(Fiber* self_fiber);

// Saves the running fiber `from` and continues `to`. Returns when some fiber
// switches back to `from`. Inline, and entering kel_fiber_swap by a jump with
// the resume address pushed by hand: a call would leave an entry on the
// processor's return predictor that no return ever takes, and each later
// return of the context arriving here would be predicted one entry off
// (a pumping thread's return to its caller missed on every work item). The
// 128 bytes skipped first are the red zone the surrounding code may use; the
// clobbers are a call's but for the x87 stack, which no caller keeps across.
__attribute__((always_inline)) inline void fiber_switch(Fiber* from, Fiber* to)
{
    g_leaving = from;
#ifdef KEL_ASAN
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_bottom, to->stack_size);
#endif
#ifdef KEL_TSAN
    KEL_TSAN_RELEASE(&g_tsan_contexts_done);
    __tsan_switch_to_fiber(to->tsan_context, __tsan_switch_to_fiber_no_sync);
#endif
    void** save = &from->sp;
    void* next_sp = to->sp;
    asm volatile("subq $128, %%rsp\n\t"
                 "leaq 1f(%%rip), %%rax\n\t"
                 "pushq %%rax\n\t"
                 "jmp kel_fiber_swap\n"
                 "1:\n\t"
                 "addq $128, %%rsp"
                 : "+D"(save), "+S"(next_sp)
                 :
                 : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                   "xmm15");
#ifdef KEL_ASAN
    fiber_arrived(from);
#endif
    KEL_TSAN_ACQUIRE(&g_tsan_test_step);
}
// Continues `to` for good: `from` ends and is never switched to again.
[[noreturn]] void fiber_exit(Fiber* from, Fiber* to);
// Called first by every fiber entry routine.
void fiber_started();

// Runs fn(arg) for the running stack `self` as an interrupt (kind 0) or
// deferred (kind 1) routine of processor `cpu`, or as the simulated devices'
// own action (kind 2, on processor 0's slot: devices act one at a time): in
// the KEL_TSAN build on a stack and ThreadSanitizer context of its own,
// elsewhere directly on the running stack.
void run_routine(Fiber* self, int cpu, int kind, void (*fn)(void*), void* arg);

}  // namespace plat::detail
