// The fake hardware layer's slots behind the device's settings operations:
// antennas, transmit power by RSSI, MAC settings, MIB, VOW, diagnostic and
// MCI-state requests. Each records its call; answers come from the chip table.
#include <cstring>

#include "hal/kr7300/kr7300_records.h"
#include "hal/kel_hal_records.h"
#include "tests/fakes/fake_lmac_hal.h"

namespace kel_fake {

namespace {

void record(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
    hal_record(kh, slot, a, b, c);
}

// Besides the record, the antenna is written into the chip table, so it can be read there after
// the call.
void set_def_antenna(kel_hal* kh, uint32_t antenna)
{
    record(kh, "set_def_antenna", antenna);
    hal_chip(kh).def_antenna = antenna;
}

// tx and rx carry values both ways: the antennas passed in are recorded first, then may be
// replaced. All three output pointers must be valid on success, and tx and rx on every call. A
// refusal returns false and leaves all three as the caller set them, changed included.
bool set_antenna_switch(kel_hal* kh, uint32_t setting, const kel_channel*, uint8_t* tx, uint8_t* rx, uint8_t* changed)
{
    record(kh, "set_antenna_switch", setting, *tx, *rx);
    const HalChip& c = hal_chip(kh);
    if (!c.antenna_switch_ok)
        return false;
    *changed = c.antenna_switch_changes ? 1 : 0;
    // Without a change the caller's antennas stay as they were and only changed is written, as 0.
    if (c.antenna_switch_changes) {
        *tx = c.antenna_switch_tx;
        *rx = c.antenna_switch_rx;
    }
    return true;
}

// A null channel is accepted and recorded as 0. The third recorded value is not an argument but
// the fake's power mode at the moment of the call, so a test can check which mode the call was
// made in.
bool ant_ctrl_set_lna_div_use_bt_ant(kel_hal* kh, uint32_t use_bt_ant, const kel_channel* chan)
{
    record(kh, "ant_ctrl_set_lna_div_use_bt_ant", use_bt_ant, chan ? chan->channel : 0, hal_state(kh).power_mode);
    return true;
}

// The cast through int64_t sign-extends before the value becomes unsigned, so an RSSI of -60 is
// recorded as 0xFFFFFFFFFFFFFFC4 and casts back to -60.
void chk_rssi_update_tx_pwr(kel_hal* kh, int32_t rssi) { record(kh, "chk_rssi_update_tx_pwr", (uint64_t)(int64_t)rssi); }

// The answer is built from the arguments, so a caller's use of it can be traced: period 100 and
// duration 10 give 110. The fourth argument is neither recorded nor used.
uint32_t set_quiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t)
{
    record(kh, "set_quiet", period, duration, next_start);
    return period + duration;
}

void set_11n_mac2040(kel_hal* kh, uint32_t mode) { record(kh, "set_11n_mac2040", mode); }

bool set_rx_sel_evm(kel_hal* kh, bool select, bool query)
{
    record(kh, "set_rx_sel_evm", select, query);
    return true;
}

uint32_t get_11n_ext_busy(kel_hal* kh)
{
    record(kh, "get_11n_ext_busy");
    return hal_chip(kh).ext_busy;
}

void set_rx_mitigation_value(kel_hal* kh, uint32_t value) { record(kh, "set_rx_mitigation_value", value); }
void set_rx_mitigation_flag(kel_hal* kh, uint32_t value) { record(kh, "set_rx_mitigation_flag", value); }

// The value is kept in the chip table, where get_ack_timeout reads it back; that read leaves no
// record.
bool set_ack_timeout(kel_hal* kh, uint32_t us)
{
    record(kh, "set_ack_timeout", us);
    hal_chip(kh).ack_timeout = us;
    return true;
}

uint32_t get_ack_timeout(kel_hal* kh) { return hal_chip(kh).ack_timeout; }
void set_extra_param(kel_hal* kh, uint32_t index, uint32_t value) { record(kh, "set_extra_param", index, value); }
// Answers 0 for every index. set_extra_param only records, so a value set there does not come back
// here.
uint32_t get_extra_param(kel_hal*, uint32_t) { return 0; }

void update_mib_mac_stats(kel_hal* kh) { record(kh, "update_mib_mac_stats"); }

// Copies as many bytes as the caller's counter array holds, so the table's mib must be at least
// that large. update_mib_mac_stats and clear_mib_counters only record, which means the counters
// change only when the chip table does.
void get_mib_mac_stats(kel_hal* kh, kel_hal_mib_stats* stats)
{
    record(kh, "get_mib_mac_stats");
    std::memcpy(stats->counter, hal_chip(kh).mib, sizeof stats->counter);
}

// The whole structure is zeroed, so nothing the caller left in it survives the call.
void get_mib_cycle_counts(kel_hal* kh, kel_hal_cycle_counts* counts)
{
    record(kh, "get_mib_cycle_counts");
    std::memset(counts, 0, sizeof *counts);
}

void clear_mib_counters(kel_hal* kh) { record(kh, "clear_mib_counters"); }

// Fills only the counters whose bit is set in mask. With mask 0x5, tx_frame_count takes v[0] and
// rx_clear_count takes v[2], while the other three keep the caller's values.
void get_vow_stats(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask)
{
    record(kh, "get_vow_stats", mask);
    const uint32_t* v = hal_chip(kh).vow;
    // The order here ties each field to both its mask bit and its entry in the table's vow array;
    // moving one entry changes both.
    uint32_t* out[5] = {&stats->tx_frame_count, &stats->rx_frame_count, &stats->rx_clear_count, &stats->cycle_count,
                        &stats->ext_rx_clear_count};
    for (int i = 0; i < 5; i++)
        if (mask & (1u << i))
            *out[i] = v[i];
}

// The two result parameters are never written; the caller gets true and no data.
bool get_diag_state(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void**, uint32_t*)
{
    uint32_t first = 0;
    // Only the start of the argument is recorded: four bytes when there are at least four, two
    // when there are two or three, and otherwise first stays 0. memcpy is used because args may
    // have any alignment. On a little-endian host the two bytes 34 12 are recorded as 0x1234.
    if (args && args_size >= 2)
        std::memcpy(&first, args, args_size >= 4 ? 4 : 2);
    record(kh, "get_diag_state", request, first, args_size);
    return true;
}

// Records (operation, the argument's value or 0xFFFFFFFF without one).
uint32_t mci_state(kel_hal* kh, uint32_t op, uint32_t* arg)
{
    HalChip& chip = hal_chip(kh);
    record(kh, "mci_state", op, arg ? *arg : 0xFFFFFFFFu);
    // Operation 3 takes the next offset from a queue. With 0x10 and 0x20 queued, the first call
    // returns 0x10 and sets *arg to 1, the second returns 0x20 and sets it to 0, and the third
    // returns 0xFFFFFFFF without touching *arg.
    if (op == 3) {
        if (chip.gpm_offsets.empty())
            return 0xFFFFFFFF;
        const uint32_t offset = chip.gpm_offsets.front();
        chip.gpm_offsets.pop_front();
        // Tested after the pop, so the flag tells whether another offset is still waiting.
        if (arg)
            *arg = chip.gpm_offsets.empty() ? 0 : 1;
        return offset;
    }
    // An answer set for this operation wins over the general mci_state_answer. Operation 3 has
    // returned by now, so an entry for it here would have no effect.
    auto it = chip.mci_answers.find(op);
    return it != chip.mci_answers.end() ? it->second : chip.mci_state_answer;
}

// The record has room for three fields only, so the full structure is also kept as bytes. assign
// replaces the previous image, leaving just the latest call's, and the caller's structure need not
// outlive the call.
void set_bt_coex_info(kel_hal* kh, const kel_hal_bt_coex_info* info)
{
    record(kh, "set_bt_coex_info", info->bt_coex_config, info->bt_active_gpio, info->bt_active_polarity);
    hal_state(kh).bt_coex_info.assign((const uint8_t*)info, (const uint8_t*)info + sizeof *info);
}
void bt_coex_config(kel_hal* kh, const kel_hal_bt_coex_config*) { record(kh, "bt_coex_config"); }
void bt_coex_disable(kel_hal* kh) { record(kh, "bt_coex_disable"); }
uint32_t bt_coex_enable(kel_hal* kh)
{
    record(kh, "bt_coex_enable");
    return 1;
}
void bt_coex_set_parameter(kel_hal* kh, uint32_t type, uint32_t value) { record(kh, "bt_coex_set_parameter", type, value); }
void set_hw_beacon_proc(kel_hal* kh, bool on) { record(kh, "set_hw_beacon_proc", on); }
void bt_coex_set_weights(kel_hal* kh, uint32_t preset) { record(kh, "bt_coex_set_weights", preset); }
void bt_coex_set_qcu_thresh(kel_hal* kh, uint32_t q) { record(kh, "bt_coex_set_qcu_thresh", q); }
void bt_coex_set_bmiss_thresh(kel_hal* kh, uint32_t t) { record(kh, "bt_coex_set_bmiss_thresh", t); }
// Read from the chip table without a record. bt_coex_set_peakdet only records, so it does not
// alter this answer.
uint32_t bt_coex_get_peakdet(kel_hal* kh) { return hal_chip(kh).peakdet; }
void bt_coex_set_peakdet(kel_hal* kh, uint32_t v) { record(kh, "bt_coex_set_peakdet", v); }
void mci_setup(kel_hal* kh, uint32_t gpm_pa, void* gpm_va, uint16_t gpm_len, uint32_t sched_pa)
{
    record(kh, "mci_setup", gpm_pa, gpm_len, sched_pa);
    (void)gpm_va;
}
// The two flags share one recorded value, wait_done as bit 0 and check_bt as bit 1, so both
// together give 3. Neither changes the behaviour: the call returns true at once.
bool mci_send_message(kel_hal* kh, uint8_t header, uint32_t, const uint32_t* payload, uint8_t len, bool wait_done,
                      bool check_bt)
{
    record(kh, "mci_send_message", header, len, (wait_done ? 1 : 0) | (check_bt ? 2 : 0));
    // Each stored message is header, then length in bytes, then the payload words, so the payload
    // starts at index 2.
    std::vector<uint32_t> sent = {header, len};
    // The byte length is rounded up to whole words: 5 bytes give (5 + 3) / 4 = 2 words, so the
    // payload must be readable for 8 bytes. A null payload adds no words, though len is still
    // stored.
    for (uint32_t i = 0; payload && i < (len + 3u) / 4; i++)
        sent.push_back(payload[i]);
    hal_state(kh).mci_sent.push_back(sent);
    return true;
}
// Both values are cleared once handed over, so a second call reads zeros until the chip table is
// set again. mci_intr_reads counts the calls, including those that find nothing.
uint32_t mci_get_interrupt(kel_hal* kh, uint32_t* raw, uint32_t* rx_msg)
{
    HalChip& chip = hal_chip(kh);
    record(kh, "mci_get_interrupt");
    hal_state(kh).mci_intr_reads++;
    *raw = chip.mci_int;
    *rx_msg = chip.mci_rx_msg;
    chip.mci_int = chip.mci_rx_msg = 0;
    return 0;
}
void mci_detach(kel_hal* kh) { record(kh, "mci_detach"); }

void enable_tpc(kel_hal* kh) { record(kh, "enable_tpc"); }
// Shares the chan_noise field with get_min_cca_pwr and get_chain_noise_floor. The cast turns a
// negative level into a large unsigned number, -95 into 0xFFFFFFA1, and the caller has to convert
// it back.
uint32_t get_cur_rssi(kel_hal* kh) { return (uint32_t)hal_chip(kh).chan_noise; }
int16_t get_min_cca_pwr(kel_hal* kh) { return hal_chip(kh).chan_noise; }

bool check_channel(kel_hal* kh, const kel_channel* chan)
{
    record(kh, "check_channel", chan->channel);
    return true;
}

bool set_11n_rx_rifs(kel_hal* kh, bool on)
{
    record(kh, "set_11n_rx_rifs", on);
    return true;
}

void set_hwmfpsupport(kel_hal* kh, uint32_t mode) { record(kh, "set_hwmfpsupport", mode); }

uint32_t get_bt_active_gpio(kel_hal* kh, uint32_t, uint32_t arg, uint32_t)
{
    record(kh, "get_bt_active_gpio", arg);
    return 0;
}

// Copies four named fields rather than the whole structure, so anything else in the caller's copy
// is left alone.
void ant_div_comb_get_config(kel_hal* kh, kel_ant_comb_config* c)
{
    record(kh, "ant_div_comb_get_config");
    const kel_ant_comb_config& chip = hal_chip(kh).comb;
    c->main_lna_conf = chip.main_lna_conf;
    c->alt_lna_conf = chip.alt_lna_conf;
    c->fast_div_bias = chip.fast_div_bias;
    c->conf_group = chip.conf_group;
}

// The full request is appended to comb_sets as a history, while three fields go back into the chip
// table for the next ant_div_comb_get_config. conf_group is not written back, so a read keeps
// returning the table's own group.
void ant_div_comb_set_config(kel_hal* kh, const kel_ant_comb_config* c)
{
    record(kh, "ant_div_comb_set_config", c->main_lna_conf, c->alt_lna_conf, c->fast_div_bias);
    hal_state(kh).comb_sets.push_back(*c);
    hal_chip(kh).comb.main_lna_conf = c->main_lna_conf;
    hal_chip(kh).comb.alt_lna_conf = c->alt_lna_conf;
    hal_chip(kh).comb.fast_div_bias = c->fast_div_bias;
}

uint32_t select_ant_config(kel_hal* kh, uint32_t cfg)
{
    record(kh, "select_ant_config", cfg);
    return hal_chip(kh).select_answer;
}

// As the family that answers with its argument.
uint32_t get_wlan_active_gpio(kel_hal* kh, uint32_t, uint32_t value, uint32_t arg)
{
    record(kh, "get_wlan_active_gpio", value, arg);
    return arg;
}

// Only the first entry is filled; the caller's other entries keep their values. chan must not be
// null, since its number is recorded.
void get_chain_noise_floor(kel_hal* kh, int16_t* nf, const kel_channel* chan)
{
    record(kh, "get_chain_noise_floor", chan->channel);
    nf[0] = hal_chip(kh).chan_noise;
}

uint32_t start_pcie_error_monitor(kel_hal* kh, uint32_t flag)
{
    record(kh, "start_pcie_error_monitor", flag);
    return 0;
}
uint32_t read_pcie_error_monitor(kel_hal*, uint8_t*) { return 0; }
uint32_t stop_pcie_error_monitor(kel_hal*) { return 0; }

}  // namespace

// The chip table must be set up before this runs because pcie_monitor is read here. The other
// table values are looked up at each call, so a test can change them after installation.
void install_settings_slots(kel_hal* kh)
{
    kh->kh_set_def_antenna = set_def_antenna;
    kh->kh_set_antenna_switch = set_antenna_switch;
    kh->kh_ant_ctrl_set_lna_div_use_bt_ant = ant_ctrl_set_lna_div_use_bt_ant;
    kh->kh_chk_rssi_update_tx_pwr = chk_rssi_update_tx_pwr;
    kh->kh_set_quiet = set_quiet;
    kh->kh_set_11n_mac2040 = set_11n_mac2040;
    kh->kh_set_rx_sel_evm = set_rx_sel_evm;
    kh->kh_get_11n_ext_busy = get_11n_ext_busy;
    kh->kh_set_rx_mitigation_value = set_rx_mitigation_value;
    kh->kh_set_rx_mitigation_flag = set_rx_mitigation_flag;
    kh->kh_set_ack_timeout = set_ack_timeout;
    kh->kh_get_ack_timeout = get_ack_timeout;
    kh->kh_set_extra_param = set_extra_param;
    kh->kh_get_extra_param = get_extra_param;
    kh->kh_update_mib_mac_stats = update_mib_mac_stats;
    kh->kh_get_mib_mac_stats = get_mib_mac_stats;
    kh->kh_get_mib_cycle_counts = get_mib_cycle_counts;
    kh->kh_clear_mib_counters = clear_mib_counters;
    kh->kh_get_vow_stats = get_vow_stats;
    kh->kh_get_diag_state = get_diag_state;
    kh->kh_mci_state = mci_state;
    kh->kh_set_bt_coex_info = set_bt_coex_info;
    kh->kh_bt_coex_config = bt_coex_config;
    kh->kh_bt_coex_disable = bt_coex_disable;
    kh->kh_bt_coex_enable = bt_coex_enable;
    kh->kh_bt_coex_set_parameter = bt_coex_set_parameter;
    kh->kh_bt_coex_set_weights = bt_coex_set_weights;
    kh->kh_bt_coex_set_qcu_thresh = bt_coex_set_qcu_thresh;
    kh->kh_bt_coex_set_bmiss_thresh = bt_coex_set_bmiss_thresh;
    kh->kh_bt_coex_get_peakdet = bt_coex_get_peakdet;
    kh->kh_bt_coex_set_peakdet = bt_coex_set_peakdet;
    kh->kh_set_hw_beacon_proc = set_hw_beacon_proc;
    kh->kh_mci_setup = mci_setup;
    kh->kh_mci_send_message = mci_send_message;
    kh->kh_mci_get_interrupt = mci_get_interrupt;
    kh->kh_mci_detach = mci_detach;
    kh->kh_enable_tpc = enable_tpc;
    kh->kh_get_cur_rssi = get_cur_rssi;
    kh->kh_get_min_cca_pwr = get_min_cca_pwr;
    kh->kh_check_channel = check_channel;
    kh->kh_set_11n_rx_rifs = set_11n_rx_rifs;
    kh->kh_get_bt_active_gpio = get_bt_active_gpio;
    kh->kh_get_wlan_active_gpio = get_wlan_active_gpio;
    kh->kh_ant_div_comb_get_config = ant_div_comb_get_config;
    kh->kh_ant_div_comb_set_config = ant_div_comb_set_config;
    kh->kh_select_ant_config = select_ant_config;
    kh->kh_set_hwmfpsupport = set_hwmfpsupport;
    kh->kh_get_chain_noise_floor = get_chain_noise_floor;
    // Decided once, at installation: changing pcie_monitor later has no effect until this runs
    // again. When it is off, the three slots keep whatever they held before.
    if (hal_chip(kh).pcie_monitor) {
        kh->kh_start_pcie_error_monitor = start_pcie_error_monitor;
        kh->kh_read_pcie_error_monitor = read_pcie_error_monitor;
        kh->kh_stop_pcie_error_monitor = stop_pcie_error_monitor;
    }
}

}  // namespace kel_fake
