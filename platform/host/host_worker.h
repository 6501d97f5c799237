// A system thread of the host's own: it does its work at PASSIVE level on
// the virtual clock each time its event is set, or when the sleep it asked
// for runs out. The supplicant and the authenticator run on one each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel_api.h"

namespace host {

class Worker {
public:
    // work runs after each wake; sleep_us, asked before each sleep, says
    // how long it may last (negative: until the event is set). The name
    // goes into the verifier's report when no thread can be had.
    Worker(const char* name, std::function<void()> work, std::function<int64_t()> sleep_us = nullptr);
    // Stops the thread and waits for it.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool running() const { return handle_ != nullptr; }
    PKEVENT event() { return &wake_; }
    void wake() { KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE); }

private:
    static void main(PVOID context);

    std::function<void()> work_;
    std::function<int64_t()> sleep_us_;
    KEVENT wake_{};
    PVOID handle_ = nullptr;
    bool stop_ = false;
};

}  // namespace host
