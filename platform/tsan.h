// ThreadSanitizer's view of the platform stand-in (the KEL_TSAN build). The
// platform itself is not instrumented; it tells ThreadSanitizer which
// execution context runs (every platform thread, and each processor's
// interrupt and deferred routines, is a fiber of its own, switched without
// ordering) and where the kernel orders code: spin locks, dispatcher objects,
// DPC, timer and work-item queueing, thread start and end, the device's
// registers and interrupts. Code that nothing of these orders is reported.
#pragma once

#ifdef KEL_TSAN
#include <sanitizer/tsan_interface.h>

namespace plat::detail {
// What every context did before it stopped running (released at each switch
// away and at each routine's end) and what the test's thread did before it
// gave the processors away (pump, run_for, quiesce): the test's thread takes
// the first as it gets the processor back, every context the second as it
// starts running, so that a test's own steps between pumps are not races.
extern char g_tsan_contexts_done;
extern char g_tsan_test_step;
// The device's registers and its interrupt: a write to a register is seen
// by the interrupt routine it raises and by later register reads.
extern char g_tsan_bus;

// Releases a block of the C heap without a record of its release: for
// blocks whose release ThreadSanitizer has been told of already, or that
// only the platform used.
void tsan_quiet_free(void* block);
}  // namespace plat::detail
extern "C" void __tsan_write_range(void* addr, unsigned long size);
namespace plat::detail {
}  // namespace plat::detail

extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
namespace plat::detail {
// The platform's own bookkeeping (its containers grow and move with the
// C library's memmove, which ThreadSanitizer sees even from uninstrumented
// code): not the driver's accesses.
struct TsanQuiet {
    TsanQuiet()
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~TsanQuiet()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    TsanQuiet(const TsanQuiet&) = delete;
    TsanQuiet& operator=(const TsanQuiet&) = delete;
};
}  // namespace plat::detail
#define KEL_TSAN_QUIET() ::plat::detail::TsanQuiet kel_tsan_quiet_
#define KEL_TSAN_ACQUIRE(p) __tsan_acquire((void*)(p))
#define KEL_TSAN_RELEASE(p) __tsan_release((void*)(p))
#else
#define KEL_TSAN_QUIET() ((void)0)
#define KEL_TSAN_ACQUIRE(p) ((void)0)
#define KEL_TSAN_RELEASE(p) ((void)0)
#endif
