// A recording device layer for the protocol layer's adapter tests: a
// link-time kel_dev_attach/kel_dev_free that builds a real kel_dev (with a
// small hardware-layer handle behind sc_hal) whose operations table answers
// from a table the test fills and records every call in order. The callback
// table and upper handle given to attach are kept for the tests to call.
// Extend the table and the recorded operations as later units need them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hal/kel_hal_records.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"
#include "tests/fakes/fake_dev_wow.h"

namespace kel_fake {

struct DevCall {
    std::string op;
    std::vector<uint64_t> args;   // numeric arguments after the device (pointers as addresses)
};

// What the device answers; copied at attach into the live device.
struct DevTable {
    NTSTATUS attach_status = 0;                   // non-zero: attach fails with it
    std::map<uint32_t, uint32_t> caps;            // get_caps id -> value; absent ids answer 0
    std::set<uint32_t> ciphers;                   // has_cipher ids answering 1
    std::map<std::pair<uint32_t, uint32_t>, int32_t> qnums;   // (kind, index) -> queue; absent: kind * 10 + index
    std::map<uint32_t, uint32_t> config;          // get_config_param id -> value; absent ids answer -1
    bool has_current_channel = false;
    kel_channel current_channel{};
    std::deque<int32_t> ext_busy;                 // get_ext_busy, one per call; empty: ext_busy_default
    int32_t ext_busy_default = 0;
    std::map<uint32_t, uint32_t> txq_depth;       // queue -> frames
    std::set<std::string> refuse;                 // operations that answer failure (or null/-1)
    std::set<std::string> absent;                 // operations whose slot is null
    std::vector<kel_channel> channels;            // handed up at attach through setup_channel_list
    // Device mode -> 802.11 rate values, handed up at attach through rate_setup.
    std::map<uint32_t, std::vector<uint8_t>> rates;
    uint32_t keycache_size = 128;
    uint8_t mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x10, 0x20};
    uint8_t hw_mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x10, 0x20};
    uint16_t country_code = 840;
    std::map<std::string, uint16_t> known_countries = {{"US", 840}, {"DE", 276}, {"FR", 250}, {"JP", 392}, {"DB", 511}};
    uint32_t cap70 = 0;
    // get_ctl_by_country: the regulatory group by the country's first two
    // characters, 2.4 GHz (first) and 5 GHz; absent countries answer 0.
    std::map<std::string, std::pair<uint8_t, uint8_t>> ctl_by_country;
    std::set<uint32_t> unusable_channels;         // check_channel refuses these frequencies
    int8_t node_rssi = -1;                        // get_noderssi
    std::map<uint32_t, int8_t> node_rssi_by_selector;   // get_noderssi by selector (1, 2, 8); else node_rssi
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> hal_caps;   // kh_get_capability id -> (status, value)
    std::pair<uint32_t, uint32_t> max_txpower = {13, 0};           // get_max_txpower (status, value)
    uint32_t tsf32 = 0;
    kel_dev_mode_stats mode_stats[KEL_NUM_MODE_STATS]{};
    kel_dev_stats stats{};                        // get_stats (not recorded: read per frame)
    std::map<uint32_t, uint32_t> device_info;     // get_device_info kind -> value; absent kinds answer 0
    uint64_t phy_stats[32]{};                     // get_phy_stats
    uint32_t mib_macstats[5]{};                   // get_mib_macstats (refuse it to fail the read)
    uint32_t pwrsave_state = KEL_PM_AWAKE;        // the state the device starts in
    // The interrupt operations (intr, mesg_intr): one answer per call, then
    // intr_default (2: not the device's).
    std::deque<uint32_t> intr_answers;
    uint32_t intr_default = 2;
    uint32_t hw_phystate = 1;                     // get_hw_phystate
    uint32_t hwbeaconproc_active = 0;             // get_hwbeaconproc_active
    uint32_t sw_phystate = 1;                     // get/set_sw_phystate
    uint32_t wow_offload_enabled = 0;
    DevWow wow;                                   // the other wake-on-wireless operations
    uint32_t led_field = 0;                       // led_get_field
    uint32_t led_active = 0;                      // led_is_active
    uint32_t rx_tasklet_answer = 0;
    uint32_t bt_coex_handled = 1;                 // bt_coex_event
    uint32_t mac_version = 0;                     // the hardware layer's device information 1
    uint32_t diag_written = 0;                    // pktlog_hook_request_b: bytes written per call
    uint32_t diag_needed = 0;
    std::deque<uint32_t> diag_answers;            // pktlog_hook_request_b answers; empty: 0
    uint32_t spectral_answer = 0;                 // spectral_control: the answer,
    std::vector<uint8_t> spectral_output;         //   the output written (within the room) and its length
    uint32_t keyset_result = 1;                   // keyset's answer
    unsigned tx_refuse_at = 0;                    // tx_start refuses its Nth call (1-based); 0 never
    bool tx_refuse_all = false;
    bool rx_aggr = false;                         // rx_node_stats_update keeps frames of HT-usable nodes
    std::set<uint8_t> amsdu_tids;                 // node_tid_aggr_flag answers 1 for these TIDs
    uint32_t node_rx_rate_kbps = 300000;          // get_node_rate_by_type type 1
    uint32_t default_antenna = 0;                 // get_default_antenna
    uint32_t current_tx_antenna = 0;              // get_current_tx_antenna
    std::map<uint32_t, uint32_t> node_rates;      // get_node_rate_by_type by kind (0-4); before the above
    uint64_t tsf64 = 0, tsf2_64 = 0;              // gettsf64 / gettsf2_64 (and their low words)
    uint32_t uapsd_depth = 0;                     // uapsd_get_depth: frames left after a trigger
    // The data path's set-up: rx_init takes this many bytes per receive
    // buffer from the miniport (0: none) and keeps them; rx_init and tx_init
    // answer no-resources for these buffer counts.
    uint32_t rx_buffer_size = 0;
    std::set<uint32_t> rx_init_fail_counts, tx_init_fail_counts;
    // Run inside the tasklets (deliver frames, complete frames).
    std::function<void()> on_rx_tasklet, on_tx_tasklet;
    NTSTATUS reset_end_answer = 0;                // reset_end's answer
    uint32_t module_value = 100;                  // module_query_by_chip (records the rate asked)
    // get_mode_timing's second word (the noise floor) as a signed 16-bit
    // value; absent: the operation fails.
    std::optional<int16_t> mode_timing_noise;
    uint32_t mode_timing_threshold = 0;           // get_mode_timing's third word (the CCA threshold)
    // get_mib_cycle_counts and get_cur_rssi: one answer per call, the last
    // one kept; without any, the cycle counts fail and the RSSI reads 0.
    std::deque<kel_hal_cycle_counts> cycle_counts;
    std::deque<uint32_t> cur_rssi;
};

// A generic timer handed out by gen_timer_alloc (the handle is its address).
struct GenTimer {
    uint32_t tsf;
    kel_gen_timer_fn trigger, overflow, tsf_changed;
    void* arg;
    bool freed = false;
};

// One keyset call: the slot, the device key value and the address (empty
// when none was given).
struct KeySet {
    uint16_t slot;
    uint8_t type;
    uint8_t uapsd;
    uint16_t length;
    std::vector<uint8_t> key;       // 16 bytes
    std::vector<uint8_t> mic;       // 8
    std::vector<uint8_t> tx_mic;    // 8
    std::vector<uint8_t> mac;       // 6 or none
};

// One frame handed to tx_start: the buffer (held until completed), a copy
// of its transmit control and of its bytes at that moment.
struct TxStarted {
    wbuf* buf;
    kel_tx_control ctl;
    std::vector<uint8_t> bytes;
    bool completed = false;
};

// A frame rx_node_stats_update kept for later delivery through callback 17.
struct RxHeld {
    void* upper_node;
    wbuf* buf;
    kel_rx_ind ind;
};

struct TxqUpdate {
    uint32_t qnum;
    kel_hal_txq_info info;
};

struct FakeDev {
    DevTable table;
    std::vector<DevCall> calls;
    std::function<void(const std::string&)> on_call;   // runs at every recorded call, with its name
    kel_dev* dev = nullptr;                       // the live device; null after free
    void* upper = nullptr;
    const kel_dev_callbacks* cb = nullptr;
    kdl_mem_handle* mem = nullptr;                 // the last attach's
    std::map<const kel_dev*, kdl_mem_handle*> dev_mem;   // each device's own, for its free
    unsigned attaches = 0;
    unsigned frees = 0;
    std::vector<struct wbuf*> rx_buffers;         // receive buffers rx_init took
    std::vector<struct wbuf*> rx_free;            // of those, the ones not holding a frame
    std::vector<uint16_t> key_resets;             // kh_reset_key_cache_entry
    // The key cache behind key_alloc_*: slots in use (0..3 the vap default
    // slots, always in use); key_reset with its flag frees a slot.
    std::set<uint16_t> keys_in_use{0, 1, 2, 3};
    std::vector<KeySet> keysets;
    std::vector<std::pair<uint16_t, uint32_t>> key_slot_resets;   // key_reset (slot, free flag)
    std::vector<uint32_t> pwrsave_states;         // pwrsave_set_state requests
    std::vector<TxqUpdate> txq_updates;
    std::vector<std::string> debug_lines;         // pktlog_hook_text: the radio's debug prints
    std::vector<uint64_t> bt_coex_records;        // bt_coex_event: first 64-bit word of the record
    std::vector<std::pair<uint32_t, uint32_t>> wow_features;   // kh_wow_set_feature (feature, value)
    kel_notify_tx_bcn_fn tx_bcn_fn = nullptr;     // reg_notify_tx_bcn
    void* tx_bcn_arg = nullptr;
    unsigned live_nodes = 0;
    std::vector<TxStarted> tx;                    // accepted by tx_start
    unsigned tx_calls = 0;
    std::vector<RxHeld> rx_held;
    std::vector<uint32_t> rx_stats_updates;       // the HT-usable flag of each rx_node_stats_update
    std::deque<GenTimer> gen_timers;              // every gen_timer_alloc, in order

    // Number of recorded calls of the operation.
    size_t count(const std::string& op) const;
    // The recorded calls of the operation, in order.
    std::vector<DevCall> only(const std::string& op) const;
    // Index of the first call of op at or after from, -1 when none.
    long index_of(const std::string& op, size_t from = 0) const;
    // Whether a debug line contains the fragment.
    bool printed(const std::string& fragment) const;
    // Completes accepted frame i through callback 14 (transmit completion).
    void complete_tx(size_t i, uint32_t flags = 0, uint32_t retries = 0);
    // Completes every accepted frame not yet completed.
    void complete_all_tx(uint32_t flags = 0, uint32_t retries = 0);
    // Hands the kept frames up through callback 17, oldest first.
    void redeliver_rx();
};

FakeDev& fake_dev();
void reset_fake_dev();

}  // namespace kel_fake
