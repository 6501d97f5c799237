// Recording stand-ins for the routines the device core calls in units that
// are built later (reset protocol, channel change, radio switch, generic
// timers, transmit and receive engine, beacons, rate control, the device
// features), for the miniport's OsRequestReset/OsSetRadioState, and a
// recording assertion sink. Each records its name (and the interesting
// argument) in one ordered log; results come from the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/nt_types.h"

struct kel_dev;

namespace kel_fake {

struct ServiceSettings {
    uint32_t beaconq = 9;                 // kel_beaconq_setup; 0xFFFFFFFF fails
    bool cabq_ok = true;                  // kel_txq_setup of the CAB queue
    NTSTATUS cfendq_status = 0;
    int set_tx_result = 1;
    bool rate_ctx_ok = true;
    NTSTATUS startrecv_status = 0;
    uint32_t bt_coex_info = 0;            // kel_bt_coex_get_info answer
    bool spectral_ok = true;
    bool smartant_ok = true;
    bool gen_timer_ok = true;
    bool rfkill_use_intr = false;         // kel_rfkill_attach sets sc_rfkill.rf_use_intr
    bool btcoex_sets_active = false;      // kel_bt_coex_attach sets sc_flags3 bit 4
    // Runs inside kel_bt_coex_event, as the coexistence code acting on it.
    std::function<void(kel_dev* sc, uint32_t event, uint32_t value)> on_bt_event;
};

struct ServiceLog {
    ServiceSettings set;
    std::vector<std::string> calls;       // routine names in call order
    std::vector<uint32_t> bt_events;      // kel_bt_coex_event events
    std::vector<uint32_t> bt_event_values;// their values (0xFFFFFFFF without one)
    std::vector<std::string> asserts;     // formats handed to the assertion sink
    unsigned rate_ctx_live = 0;
    unsigned gen_timers_live = 0;

    size_t count(const std::string& name) const;
    bool asserted(const std::string& fragment) const;
    // Index of the first call of name at or after from; -1 when none.
    long index_of(const std::string& name, size_t from = 0) const;
};

ServiceLog& services();
void reset_services();

}  // namespace kel_fake
