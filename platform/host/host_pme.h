// The operating system's side of a wake signal: it sends an adapter to a low
// power state as NDIS does (paused, OID_PNP_SET_POWER) and from then on
// watches for the adapter's PCI function to signal PME; on one it brings the
// adapter back (OID_PNP_SET_POWER D0, then the restart) from a thread of its
// own at PASSIVE level, a poll period at most after the signal. The PCI
// function's PME line is wired to signal() by whoever built the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_worker.h"

namespace host {

class PmeWake {
public:
    static constexpr int64_t kPollUs = 1000;

    explicit PmeWake(Adapter* adapter);
    PmeWake(const PmeWake&) = delete;
    PmeWake& operator=(const PmeWake&) = delete;

    // The adapter to a device state (2 D1 .. 4 D3) through the data path's
    // power order; its status. The watch for PME starts.
    NDIS_STATUS sleep(ULONG device_state);
    // The PCI function signals PME; any level (the device's included): it
    // only marks the signal for the watch.
    void signal();

    // PME signals taken, and the D0 requests they led to (none for a signal
    // outside a watch), with each request's status and the virtual time (us)
    // it completed.
    unsigned signals() const { return signals_.load(); }
    struct Wake {
        NDIS_STATUS status;
        int64_t at_us;
    };
    const std::vector<Wake>& wakes() const { return wakes_; }

private:
    void work();

    Adapter* adapter_;
    std::atomic<unsigned> signals_{0};
    std::atomic<bool> pending_{false};
    std::atomic<bool> watching_{false};
    std::vector<Wake> wakes_;
    Worker worker_;   // last: it runs from its construction on
};

}  // namespace host
