#include "platform/fiber.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef KEL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the platform stand-in's context switch is written for x86-64"
#endif

// kel_fiber_swap saves the callee-saved registers and the floating-point
// control words (MXCSR's control bits and the x87 control word, which the
// calling convention makes callee-saved) on the running stack, stores the
// stack pointer in *save_sp and continues on new_sp, whose top holds the
// same layout: a context that changes its rounding mode keeps it to itself.
// First frame of a new fiber: calls r13(r12) and never returns.
extern "C" void kel_fiber_trampoline();

asm(R"(
    .text
    .globl kel_fiber_swap
    .type kel_fiber_swap, @function
kel_fiber_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size kel_fiber_swap, .-kel_fiber_swap

    .globl kel_fiber_trampoline
    .type kel_fiber_trampoline, @function
kel_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size kel_fiber_trampoline, .-kel_fiber_trampoline
)");

namespace plat::detail {

namespace {

// Sanitizer builds need far more stack than the kernel's few pages.
constexpr size_t kStackSize = 1024 * 1024;
constexpr size_t kGuard = 4096;

}  // namespace

// The fiber being left, so that the one arriving can tell AddressSanitizer
// where it came from.
Fiber* g_leaving = nullptr;

void fiber_arrived(Fiber* self_fiber)
{
#ifdef KEL_FIBER_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self_fiber ? self_fiber->fake_stack : nullptr, &bottom, &size);
    if (g_leaving && !g_leaving->mapping) {
        // The OS thread's own stack: learnt the first time it is left.
        g_leaving->stack_bottom = bottom;
        g_leaving->stack_size = size;
    }
#else
    (void)self_fiber;
#endif
}

bool fiber_create(Fiber* fiber, void (*entry)(void*), void* arg)
{
    void* m = mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED)
        return false;
    mprotect(m, kGuard, PROT_NONE);  // overflow faults instead of corrupting
#ifdef KEL_FIBER_ASAN
    // An ended fiber's frames never returned: forget what they poisoned if
    // this address range held its stack.
    __asan_unpoison_memory_region((char*)m + kGuard, kStackSize);
#endif
    fiber->mapping = m;
    fiber->mapping_size = kStackSize + kGuard;
    fiber->stack_bottom = (char*)m + kGuard;
    fiber->stack_size = kStackSize;
    fiber->fake_stack = nullptr;
    uintptr_t top = ((uintptr_t)m + kStackSize + kGuard) & ~(uintptr_t)15;
    // Popped by kel_fiber_swap: the control words (MXCSR, x87), r15, r14,
    // r13, r12, rbx, rbp, then the return into the trampoline, which finds
    // the stack 16-byte aligned. A new context starts with the defaults.
    auto* sp = (uint64_t*)(top - 80);
    sp[0] = 0x1F80u | ((uint64_t)0x037Fu << 32);  // MXCSR, x87 control word
    sp[1] = 0;                                   // r15
    sp[2] = 0;                                   // r14
    sp[3] = (uint64_t)(uintptr_t)entry;          // r13
    sp[4] = (uint64_t)(uintptr_t)arg;            // r12
    sp[5] = 0;                                   // rbx
    sp[6] = 0;                                   // rbp
    sp[7] = (uint64_t)(uintptr_t)&kel_fiber_trampoline;
    sp[8] = 0;
    sp[9] = 0;
    fiber->sp = sp;
    return true;
}

void fiber_destroy(Fiber* fiber)
{
    if (fiber->mapping) {
#ifdef KEL_FIBER_ASAN
        __asan_unpoison_memory_region((char*)fiber->mapping + kGuard, kStackSize);
#endif
        munmap(fiber->mapping, fiber->mapping_size);
    }
    fiber->mapping = nullptr;
    fiber->sp = nullptr;
}

void fiber_exit(Fiber* from, Fiber* to)
{
    g_leaving = from;
#ifdef KEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, to->stack_bottom, to->stack_size);
#endif
    kel_fiber_swap(&from->sp, to->sp);
    std::fprintf(stderr, "platform: an ended fiber was resumed\n");
    std::abort();
}

void fiber_started() { fiber_arrived(nullptr); }

}  // namespace plat::detail
