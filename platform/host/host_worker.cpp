/*
 * Starts a system thread in the constructor that alternates between a wait and a run of the work,
 * and has the destructor raise a flag, wake the thread and join it through the referenced thread
 * object.
 */
#include "platform/host/host_worker.h"

#include "platform/sim_control.h"

namespace host {

Worker::Worker(const char* name, std::function<void()> work, std::function<int64_t()> sleep_us)
    : work_(std::move(work)), sleep_us_(std::move(sleep_us))
{
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    HANDLE h = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, main, this))) {
        plat::verifier_report("host: no thread for the %s", name);
        return;
    }
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &handle_, nullptr);
    ZwClose(h);
}

Worker::~Worker()
{
    if (!handle_)
        return;
    // The flag goes up before the wake, so the thread finds it set when its wait ends and leaves
    // without another run.
    stop_ = true;
    wake();
    KeWaitForSingleObject(handle_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(handle_);
}

void Worker::main(PVOID context)
{
    auto* w = static_cast<Worker*>(context);
    for (;;) {
        const int64_t us = w->sleep_us_ ? w->sleep_us_() : -1;
        if (us < 0) {
            KeWaitForSingleObject(&w->wake_, Executive, KernelMode, FALSE, nullptr);
        } else {
            LARGE_INTEGER timeout;
            // A negative due time is relative, in 100 ns units: 1500 us gives -15000. Zero is
            // raised to 1 us, since a zero timeout would only poll the event.
            timeout.QuadPart = -10 * (us > 0 ? us : 1);
            KeWaitForSingleObject(&w->wake_, Executive, KernelMode, FALSE, &timeout);
        }
        if (w->stop_)
            PsTerminateSystemThread(STATUS_SUCCESS);
        w->work_();
    }
}

}  // namespace host
