#include "platform/fiber.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#ifdef KEL_ASAN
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
// MXCSR is loaded every time: ldmxcsr costs less than comparing the word
// stmxcsr has just stored, which waits for that store. The x87 word is
// loaded only when it differs: fldcw costs more than the comparison.
// It leaves through an indirect jump, not `ret`: the return predictor
// always guesses the caller on the old stack and misses, where the branch
// predictor learns the alternation of a worker and its pump. fiber_switch
// enters it by a jump too, so that the return predictor stays in step.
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
    movq (%rdi), %rax
    ldmxcsr (%rsp)
    movzwl 4(%rsi), %ecx
    cmpw 4(%rax), %cx
    je 2f
    fldcw 4(%rsp)
2:
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %r11
    jmpq *%r11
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

// Stacks of ended fibers, kept for the next ones: a fresh mapping costs its
// page faults again, and unmapping one in a process with other threads
// interrupts every processor to flush its TLB. Not under ThreadSanitizer,
// which forgets a stack's past accesses only when it is unmapped.
#ifndef KEL_TSAN
constexpr int kSpareStacks = 16;
std::mutex g_spare_lock;
void* g_spare[kSpareStacks];
int g_spare_count = 0;
#endif

void* take_stack()
{
#ifndef KEL_TSAN
    std::lock_guard<std::mutex> hold(g_spare_lock);
    if (g_spare_count > 0)
        return g_spare[--g_spare_count];
#endif
    void* m = mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    mprotect(m, kGuard, PROT_NONE);  // overflow faults instead of corrupting
    return m;
}

void give_back_stack(void* m)
{
#ifndef KEL_TSAN
    std::lock_guard<std::mutex> hold(g_spare_lock);
    if (g_spare_count < kSpareStacks) {
        g_spare[g_spare_count++] = m;
        return;
    }
#endif
    munmap(m, kStackSize + kGuard);
}

}  // namespace

// The fiber being left, so that the one arriving can tell AddressSanitizer
// where it came from.
Fiber* g_leaving = nullptr;

void fiber_arrived(Fiber* self_fiber)
{
#ifdef KEL_ASAN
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
    void* m = take_stack();
    if (!m)
        return false;
#ifdef KEL_ASAN
    // An ended fiber's frames never returned: forget what they poisoned if
    // this address range held its stack.
    __asan_unpoison_memory_region((char*)m + kGuard, kStackSize);
#endif
    fiber->mapping = m;
    fiber->mapping_size = kStackSize + kGuard;
#ifdef KEL_TSAN
    fiber->tsan_context = __tsan_create_fiber(0);
#endif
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
#ifdef KEL_ASAN
        __asan_unpoison_memory_region((char*)fiber->mapping + kGuard, kStackSize);
#endif
        give_back_stack(fiber->mapping);
#ifdef KEL_TSAN
        if (fiber->tsan_context)
            __tsan_destroy_fiber(fiber->tsan_context);
        fiber->tsan_context = nullptr;
#endif
    }
    fiber->mapping = nullptr;
    fiber->sp = nullptr;
}

void fiber_exit(Fiber* from, Fiber* to)
{
    g_leaving = from;
#ifdef KEL_ASAN
    __sanitizer_start_switch_fiber(nullptr, to->stack_bottom, to->stack_size);
#endif
#ifdef KEL_TSAN
    KEL_TSAN_RELEASE(&g_tsan_contexts_done);
    __tsan_switch_to_fiber(to->tsan_context, __tsan_switch_to_fiber_no_sync);
#endif
    kel_fiber_swap(&from->sp, to->sp);
    std::fprintf(stderr, "platform: an ended fiber was resumed\n");
    std::abort();
}

void fiber_started()
{
    fiber_arrived(nullptr);
    KEL_TSAN_ACQUIRE(&g_tsan_test_step);
}

#ifdef KEL_TSAN
char g_tsan_contexts_done;
char g_tsan_test_step;
char g_tsan_bus;

namespace {

// A processor's stack for its interrupt or deferred routines, free between
// them (they do not nest within one kind on one processor).
struct RoutineStack {
    void* top = nullptr;
    void* tsan_context = nullptr;
};
RoutineStack g_routine_stacks[2][3];

struct RoutineCall {
    void (*fn)(void*);
    void* arg;
    void* back_sp;
};

void routine_entry(void* p)
{
    auto* call = (RoutineCall*)p;
    KEL_TSAN_ACQUIRE(&g_tsan_test_step);
    call->fn(call->arg);
    KEL_TSAN_RELEASE(&g_tsan_contexts_done);
    void* unused;
    kel_fiber_swap(&unused, call->back_sp);
    __builtin_unreachable();
}

}  // namespace

void run_routine(Fiber* self, int cpu, int kind, void (*fn)(void*), void* arg)
{
    RoutineStack& rs = g_routine_stacks[cpu & 1][kind < 3 ? kind : 0];
    if (!rs.top) {
        void* m = mmap(nullptr, kStackSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED) {
            std::fprintf(stderr, "platform: no memory for a routine stack\n");
            std::abort();
        }
        mprotect(m, kGuard, PROT_NONE);
        rs.top = (void*)(((uintptr_t)m + kStackSize + kGuard) & ~(uintptr_t)15);
        rs.tsan_context = __tsan_create_fiber(0);
    }
    RoutineCall call{fn, arg, nullptr};
    // The frame kel_fiber_swap pops: default control words, registers with
    // the entry and its argument, the return into the trampoline.
    auto* sp = (uint64_t*)((uintptr_t)rs.top - 80);
    sp[0] = 0x1F80u | ((uint64_t)0x037Fu << 32);
    sp[1] = sp[2] = 0;
    sp[3] = (uint64_t)(uintptr_t)&routine_entry;
    sp[4] = (uint64_t)(uintptr_t)&call;
    sp[5] = sp[6] = 0;
    sp[7] = (uint64_t)(uintptr_t)&kel_fiber_trampoline;
    sp[8] = sp[9] = 0;
    void* const saved = self->tsan_context;
    self->tsan_context = rs.tsan_context;
    __tsan_switch_to_fiber(rs.tsan_context, __tsan_switch_to_fiber_no_sync);
    kel_fiber_swap(&call.back_sp, sp);
    self->tsan_context = saved;
    __tsan_switch_to_fiber(saved, __tsan_switch_to_fiber_no_sync);
}
#else
void run_routine(Fiber*, int, int, void (*fn)(void*), void* arg) { fn(arg); }
#endif

}  // namespace plat::detail

#ifdef KEL_TSAN
// The C++ heap of the process (the platform's own objects and containers,
// the tests') is allocated and released without ThreadSanitizer's record of
// the release: the platform's objects move between contexts it orders itself
// (its bookkeeping is not the driver's race), and use after release is
// AddressSanitizer's job. A new block still starts with no history.
namespace {

struct Quiet {
    Quiet() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
    ~Quiet() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
};

void* quiet_alloc(std::size_t n, std::size_t align)
{
    Quiet q;
    if (n == 0)
        n = 1;
    if (align <= alignof(std::max_align_t))
        return std::malloc(n);
    void* p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* quiet_alloc_or_throw(std::size_t n, std::size_t align)
{
    void* p = quiet_alloc(n, align);
    if (!p)
        throw std::bad_alloc();
    return p;
}

}  // namespace

void plat::detail::tsan_quiet_free(void* block)
{
    Quiet q;
    std::free(block);
}

void* operator new(std::size_t n) { return quiet_alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return quiet_alloc_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return quiet_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return quiet_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return quiet_alloc_or_throw(n, (std::size_t)a); }
void* operator new[](std::size_t n, std::align_val_t a) { return quiet_alloc_or_throw(n, (std::size_t)a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return quiet_alloc(n, (std::size_t)a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return quiet_alloc(n, (std::size_t)a);
}
void operator delete(void* p) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete(void* p, std::size_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p, std::size_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { plat::detail::tsan_quiet_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    plat::detail::tsan_quiet_free(p);
}
#endif

namespace plat::detail {

}  // namespace plat::detail
