// Recording stand-ins for the routines the device core calls in units that
// are built later (the device features, the coexistence schemes), for the miniport's
// OsRequestReset/OsSetRadioState, and a
// recording assertion sink. Each records its name (and the interesting
// argument) in one ordered log; results come from the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hal/kel_hal.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct wbuf;

namespace kel_fake {

struct ServiceSettings {
    uint32_t node_sched_result = 0;       // kel_tx_node_sched
    // transmit and receive engine
    bool quiet = false;                   // record nothing (benchmarks)
    int32_t rate_tx_chains = -1;          // kel_rate_tx_chains; -1: the device's transmit chains
    bool os_runs_tasklets = false;        // OsIndicateReceive / OsTxComplete run operations 50 / 44
    int rx_wbuf_fail_after = -1;          // OsAllocRxWbuf fails once this many were given; -1 never
};

struct ServiceLog {
    ServiceSettings set;
    std::vector<std::string> calls;       // routine names in call order
    std::vector<std::string> asserts;     // formats handed to the assertion sink
    std::vector<int> radio_states;         // radio states OsSetRadioState indicated (changes only)
    int rx_wbufs_given = 0;

    void note(const std::string& name);
    size_t count(const std::string& name) const;
    bool asserted(const std::string& fragment) const;
    // Index of the first call of name at or after from; -1 when none.
    long index_of(const std::string& name, size_t from = 0) const;
};

ServiceLog& services();
void reset_services();

}  // namespace kel_fake
