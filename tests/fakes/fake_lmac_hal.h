// A table-driven hardware layer for the device layer's unit tests. The
// attach dispatch reaches it through link-time replacements of the three
// family attaches; every slot the device core calls answers from a Chip
// table the test fills (capabilities, reset result, rate tables, regulatory
// word for the channel-list builder, key-cache size, ...) and records the
// call with the interrupt level it ran at. The handle is allocated from the
// allocator handle the attach is given, so the platform's failure injection
// reaches it like a family's state block.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"
#include "hal/kel_hal_txtime.h"

namespace kel_fake {

struct HalCall {
    std::string slot;
    uint64_t a = 0, b = 0, c = 0;
    KIRQL irql = 0;
};

struct CalInterval {  // as the hardware layer lays out its interval table
    uint32_t cal_types;
    uint32_t interval_ms;
    uint64_t last_run;
};

// What the chip answers. Copied into every new handle at attach.
struct HalChip {
    uint32_t magic = KH_MAGIC_KR7300;
    uint32_t attach_status = 0;                 // non-zero: the family attach fails with it
    // (id, sub-id) -> (status, value); a missing pair answers 13.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> caps;
    uint16_t keycache_size = 128;
    uint8_t mac[6] = {0x00, 0x03, 0x7F, 0x10, 0x20, 0x30};
    uint8_t bssid_mask[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool reset_ok = true;
    uint32_t reset_status = 0;                  // written when the reset fails
    std::map<uint32_t, const kel_hal_rate_table*> rate_tables;  // by mode bit
    uint16_t regdomain = 0x8000 | 840;          // kh_regdomain (the image's word)
    uint32_t wireless_modes = KH_MODE_11A | KH_MODE_11B | KH_MODE_11G | KH_MODE_11NG_HT20 | KH_MODE_11NA_HT20;
    uint32_t def_antenna = 1;
    uint32_t gpio_level = 0;
    bool rx_abort_ok = true;
    uint64_t tsf64 = 0;
    std::vector<CalInterval> cal_intervals;
    uint32_t mac_version = 0x1C0;
    uint16_t mac_rev = 2;
    uint32_t config14 = 0;                      // hardware-layer configuration value 14
    bool card_present = true;
    bool multi_stream = true;
    // data path
    std::map<uint32_t, uint32_t> txq_answer;    // queue type -> kh_setup_tx_queue answer (default numbering otherwise)
    uint32_t data_txq_limit = 5;                // data queues the chip has (numbers 0 up)
    uint32_t tx_intr_queues = 0x3FF;            // kh_get_tx_intr_queue narrows the mask to these
    uint16_t txq_short_retry = 10;              // first retry limit of every queue's properties
    bool txq_props_ok = true;                   // kh_set_tx_queue_props succeeds
    uint32_t airtime = 0;                       // kh_calc_tx_airtime
    bool bb_panic_handled = false;              // kh_handle_radar_bb_panic
    uint32_t gpio_intr = 0;                     // kh_gpio_get_intr
    uint32_t rx_filter = 0;                     // kh_get_rx_filter before the first set
    // timers and beacons (install_timer_beacon_slots)
    bool tsf_follows_clock = false;             // TSF = tsf64 + virtual microseconds since attach
    uint64_t tsf2_64 = 0;                       // TSF2 (follows the clock like the TSF)
    bool tsf2_timers = true;                    // generic timers on TSF2 exist (indices 8..15)
    bool rx_dma_stops = true;                   // kh_stop_dma_receive stops in time
    std::map<uint32_t, uint32_t> tx_pending;    // queue -> frames kh_num_tx_pending reports until a chip reset
    uint16_t tx_trig_level = 0;                 // kh_get_tx_trig_level
    // calibration
    uint32_t cal_query = 0;                     // kh_get_cal_intervals query 1: non-zero asks for everything
    bool cal_ok = true;                         // kh_calibration succeeds
    bool cal_done = true;                       // and reports every calibration complete
    uint32_t cal_completes = 0xFFFFFFFF;        // types kh_calibration takes out of the pending word
    uint32_t cal_invalid_types = 0;             // kh_reset_cal_valid clears done for these types
    uint32_t rf_gain = 0;                       // kh_get_rf_gain: 2 out of bounds
    int16_t chan_noise = -95;                   // kh_get_chan_noise
    bool rssi_tx_power_reduced = false;
    // keys
    uint32_t key_valid_mask = 0;                // kh_is_key_cache_entry_valid of entries 0..31
    bool keyset_ok = true;                      // kh_set_key_cache_entry
    // settings (install_settings_slots)
    std::map<uint32_t, uint32_t> gpio_levels;   // per pin; other pins read gpio_level
    bool antenna_switch_ok = true;              // kh_set_antenna_switch succeeds
    bool antenna_switch_changes = true;         // and reports a change, writing the two masks below
    uint8_t antenna_switch_tx = 1;
    uint8_t antenna_switch_rx = 1;
    uint32_t mib[5] = {};                       // kh_get_mib_mac_stats counters
    uint32_t vow[5] = {};                       // kh_get_vow_stats counters by selection bit
    uint32_t peakdet = 0;                       // kh_bt_coex_get_peakdet
    uint32_t mci_state_answer = 0;              // kh_mci_state, for the operations below not listed
    std::map<uint32_t, uint32_t> mci_answers;   // kh_mci_state answer by operation
    std::deque<uint32_t> gpm_offsets;           // kh_mci_state operation 3 answers in turn (then 0xFFFFFFFF)
    uint32_t mci_int = 0, mci_rx_msg = 0;       // kh_mci_get_interrupt
    uint32_t ext_busy = 0;                      // kh_get_11n_ext_busy
    uint32_t ack_timeout = 0;                   // kh_get_ack_timeout
    bool pcie_monitor = false;                  // the three PCIe error-monitor slots exist
    bool wow_feature_slot = true;               // slot 127 (kh_wow_set_feature) is filled
    // wake-on-wireless (install_wow_led_slots)
    uint32_t swwow_version = 0;                 // kh_wowoffload_get_swwow_version
    bool bt_patched_slot = true;                // slot 115 is filled
    int32_t bt_patched = -1;                    // kh_wowoffload_bt_patched
    bool wow_enable_ok = true;                  // kh_wow_enable succeeds
    uint32_t wake_status = 0;                   // kh_wow_wake_up
    bool offload_supported = false;             // kh_wow_offload_supported
    uint32_t refreshed_key_ix = 0xFFFFFFFF;     // kh_wowoffload_get_refreshed_gtk_info
    uint32_t nlo_status = 0;                    // kh_get_nlo_status
    uint8_t retrieved[7][16] = {};              // kh_wowoffload_retrieve_data bytes per kind (kind 3: the first 16)
    // antennas
    kel_ant_comb_config comb{};                 // kh_ant_div_comb_get_config: bytes 0-2 and the group
    uint32_t select_answer = 0;                 // kh_select_ant_config (0: selected)
};

/* One pattern kh_wow_apply_pattern took. */
struct AppliedPattern {
    std::vector<uint8_t> pattern;   // the first length bytes
    std::vector<uint8_t> mask;      // the first 32 bytes
    uint32_t index;
    uint32_t length;
};

/* The fake chip's transmit descriptor: 32-bit words, the status record at
   the end of the descriptor (kFakeTxDescLen, the answer to give capability 77). */
constexpr uint32_t kFakeTxDescLen = 128;
enum FakeTxDescWord : uint32_t {
    kTxdLink = 0,
    kTxdBufAddr = 1,      // 4 words
    kTxdBufLen = 5,       // 4 words
    kTxdCtl = 9,          // bit 0 first segment, bit 1 last segment, bits 8..15 queue
    kTxdFrameLen = 10,
    kTxdFlags = 11,       // descriptor flags of kh_set_11n_tx_desc
    kTxdDone = 12,        // set by the model when the frame completed
};
/* Receive descriptor (152 bytes): link, buffer address, done, then a kel_rx_status at byte 16. */
constexpr uint32_t kRxdDone = 2;
constexpr uint32_t kRxdStatusOffset = 16;
/* Enhanced-DMA receive status block at the front of a buffer: tag (16 bits),
   done (16 bits), then a kel_rx_status; 48 bytes (capability 79). */
constexpr uint16_t kFakeRxTag = 0x4B45;
constexpr uint32_t kFakeRxStatusLen = 48;

struct RateScenario {
    void* ds = nullptr;
    void* last_ds = nullptr;
    bool dur_update = false;
    uint32_t rts_cts_rate = 0;
    uint32_t rts_cts_duration = 0;
    kel_hal_11n_rate_series series[4] = {};
    uint32_t flags = 0;
};

struct RingEntry {
    uint32_t result;              // 0 good, 3 bad entry
    kel_tx_status ts;
};

// One live handle's state.
struct HalState {
    bool quiet = false;                         // no call records (benchmarks)
    std::vector<HalCall> calls;
    uint32_t power_mode = 0;                    // chip power mode; starts awake
    uint32_t imask = 0;                         // chip interrupt mask
    bool rx_aborted = false;
    const kel_channel* last_reset_chan = nullptr;
    kel_channel last_reset_channel{};
    std::vector<uint16_t> key_resets;
    std::vector<uint16_t> key_sets;             // kh_set_key_cache_entry indices
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> key_macs;  // kh_set_key_cache_entry_mac
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> associds;  // kh_write_associd (BSSID, association id)
    std::vector<bool> reset_fast;               // kh_reset's channel-change flag per call
    uint32_t rx_done_lag = 0;                   // the next probes of the receive ring see nothing completed
    std::function<void()> on_reset;             // runs inside kh_reset, as other processors' work would
    std::function<void(uint16_t)> on_key_reset; // runs inside kh_reset_key_cache_entry with the entry
    std::function<void(uint32_t)> on_set_interrupts;  // runs after kh_set_interrupts programs the mask
    // interrupts
    bool intr_pending = false;
    uint32_t causes = 0;                        // kh_get_pending_interrupts answers and clears them
    // transmit queues
    uint32_t txq_type[10] = {};                 // 0 = not set up
    uint32_t tx_next[10] = {};                  // legacy: the descriptor the chip completes next, 0 none
    uint32_t tx_last[10] = {};                  // legacy: the last one it completed
    std::deque<uint32_t> tx_fifo[10];           // EDMA: chains pushed and not yet completed
    bool fifo_overflow = false;                 // a ninth chain was pushed into a queue's FIFO
    std::deque<RingEntry> tx_ring;              // EDMA status ring, oldest first
    std::vector<RateScenario> scenarios;        // kh_set_11n_rate_scenario, in call order
    kel_hal_txq_info last_txq_props{};          // the record of the last kh_set_tx_queue_props
    void* txs_ring_va = nullptr;
    uint32_t txs_ring_pa = 0;
    uint32_t txs_ring_count = 0;
    // receive
    uint32_t rx_next = 0;                       // legacy ring: next descriptor to fill
    uint32_t rx_last = 0;
    std::deque<uint32_t> rx_fifo[2];            // EDMA: buffer addresses pushed
    uint32_t rx_filter = 0;
    uint32_t mcast_filter[2] = {};
    bool rx_enabled = false;
    // timers and beacons
    int64_t tsf_epoch_us = 0;                   // virtual time of attach
    bool tsf_bad_hi = false, tsf_bad_lo = false;  // the TSF halves read 0xDEADBEEF
    uint16_t gt_used = 0;                       // generic timer indices allocated
    int32_t gt_alloc_answer = 0;                // negative: kh_alloc_generic_timer answers it
    uint16_t gt_running = 0;                    // indices programmed and not stopped
    uint32_t gt_next[16] = {};                  // last programmed expiry and period
    uint32_t gt_period[16] = {};
    uint32_t gt_trigger = 0, gt_thresh = 0;     // pending masks; the next read clears them
    bool mib_pct_ok = true;                     // kh_get_mib_cycle_counts_pct answers
    uint32_t rx_clear_pct = 0, rx_frame_pct = 0, tx_frame_pct = 0;
    bool bb_hang = false, mac_hang = false;     // hang detectors
    uint32_t hw_beacon_rssi = 0;                // kh_get_hw_beacon_rssi
    std::vector<std::vector<uint8_t>> sta_beacon_timers;  // kh_set_sta_beacon_timers records, raw
    // PA pre-distortion answers
    int32_t paprd_init_answer = 0;
    uint32_t paprd_thermal_answer = 1;
    uint32_t paprd_done_answer = 1;
    std::deque<int32_t> paprd_curve_answers;    // kh_paprd_create_curve, 0 once empty

    std::vector<uint8_t> bt_coex_info;          // the last kh_set_bt_coex_info record, raw
    std::vector<std::vector<uint32_t>> mci_sent;  // kh_mci_send_message: header, length, payload words
    uint32_t mci_intr_reads = 0;                // kh_mci_get_interrupt calls, counted even when quiet
    std::vector<AppliedPattern> patterns;       // kh_wow_apply_pattern, in call order
    std::vector<std::vector<uint8_t>> downloads;  // offload records downloaded (rekey data, ARP, NS, keep-alive frame), in order
    std::map<uint32_t, uint32_t> gpio_out;      // kh_gpio_set: last level per pin
    std::vector<kel_ant_comb_config> comb_sets;  // kh_ant_div_comb_set_config records, in order

    size_t count(const std::string& slot) const;
    std::vector<HalCall> only(const std::string& slot) const;
};

struct FakeHal {
    HalChip chip;
    kel_hal* last = nullptr;                    // the handle of the last successful attach
    unsigned attaches = 0;                      // attach calls
    unsigned live = 0;                          // handles not yet detached
    std::vector<HalCall> detached_calls;        // the call log of the last handle detached
};

// Process-wide; reset_fake_hal() before each test.
FakeHal& fake_hal();
void reset_fake_hal();
// The chip table and the state behind a handle of this fake.
HalChip& hal_chip(kel_hal* kh);
HalState& hal_state(kel_hal* kh);

// A rate table of the given (kbit/s, code, 802.11 rate) entries with its
// code-to-index map filled.
kel_hal_rate_table make_rate_table(const std::vector<std::tuple<uint32_t, uint8_t, uint8_t>>& rates);

// Records a slot call (and mirrors "hal:<slot>" into the services' ordered log).
void hal_record(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);
// Fills the data-path slots of a handle (transmit, receive, interrupts).
void install_data_path_slots(kel_hal* kh);
// Fills the TSF, generic-timer, beacon-timer, hang, busy-time and PA
// pre-distortion slots of a handle.
void install_timer_beacon_slots(kel_hal* kh);
// The fake's TSF as the TSF slots read it (without the failure halves).
uint64_t hal_tsf64(kel_hal* kh);
// Moves the TSF (and TSF2 by the same amount) to value now.
void hal_set_tsf(kel_hal* kh, uint64_t value);
// Fills the wake-on-wireless slots (patterns, arming, offload downloads
// and read-backs, network-list offload) and the LED and GPIO output slots.
void install_wow_led_slots(kel_hal* kh);
// Fills the slots of the settings operations (antennas, power, MIB and
// diagnostic reads, MAC settings).
void install_settings_slots(kel_hal* kh);
// Whether the chip of the handle has enhanced DMA (capability 75).
bool hal_edma(kel_hal* kh);

/* ---- test steps of the DMA model ---------------------------------------------------- */

// Legacy: the chip finishes up to n frames of queue q (following the link
// words from where it stopped), writing ts into each frame's last descriptor.
// Returns the frames completed.
int tx_complete_frames(kel_hal* kh, uint32_t q, int n, const kel_tx_status& ts);
// EDMA: one entry of the status ring (result 0 good, 3 bad). The entry's
// ts_queue_id names the queue; the chain it completes leaves that queue's FIFO.
void tx_ring_push(kel_hal* kh, uint32_t result, const kel_tx_status& ts);
// Legacy receive: the chip fills the next descriptor of the ring with the
// frame and the status; done = false leaves the descriptor incomplete but
// still moves on. False when the ring has no descriptor left.
bool rx_deliver(kel_hal* kh, const std::vector<uint8_t>& frame, const kel_rx_status& rs, bool done = true);
// EDMA receive: the chip fills the oldest buffer of FIFO q; a bad tag
// writes a status block the driver must reject. False when the FIFO is empty.
bool rx_fifo_deliver(kel_hal* kh, uint32_t q, const std::vector<uint8_t>& frame, const kel_rx_status& rs,
                     bool good_tag = true);

}  // namespace kel_fake
