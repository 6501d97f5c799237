/*
 * Replaces the chip layer beneath the device code with one in-memory fake for all three chip
 * families. An attach allocates a Block, copies the test's chip settings into it and fills the
 * slot table; the slots then answer from that copy and log to the block's own HalState. Tests
 * prepare fake_hal().chip before the attach and use hal_chip() and hal_state() on the live handle
 * afterwards. Detach saves the call list in the process-wide FakeHal before the block goes away.
 */
#include "tests/fakes/fake_lmac_hal.h"

#include <cstring>
#include <new>

#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300.h"
#include "kdl/os/win_nwf/kdl.h"
#include "tests/fakes/fake_lmac_services.h"

namespace kel_fake {

namespace {

// One allocation holds the slot table the driver sees, this device's copy of the chip settings and
// its recorded state. The slot table must stay at offset 0, because block() turns a kel_hal
// pointer back into a Block by a plain cast.
struct Block {
    kel_hal kh;                 // first, as in every family state block
    HalChip chip;
    HalState state;
    // The handle given at attach, kept so that detach frees the block with the same one.
    kdl_mem_handle* mem;
};

// Valid only for handles produced by attach() below.
Block* block(kel_hal* kh) { return reinterpret_cast<Block*>(kh); }

FakeHal& g() { return fake_hal(); }

void record(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
    hal_record(kh, slot, a, b, c);
}

/* ---- slots ------------------------------------------------------------------ */

kel_hal_rate_table* get_rate_table(kel_hal* kh, uint32_t mode)
{
    record(kh, "get_rate_table", mode);
    auto it = hal_chip(kh).rate_tables.find(mode);
    // A mode without a table gives null. The cast is needed because the map holds const tables
    // while the slot returns a mutable pointer.
    return it == hal_chip(kh).rate_tables.end() ? nullptr : const_cast<kel_hal_rate_table*>(it->second);
}

void detach(kel_hal* kh)
{
    Block* b = block(kh);
    kdl_print_module_unregister(nullptr, &kh->kh_print_module);
    // Clears the shortcut to the most recent device only if it is this one, so it never points at
    // the freed block and another device's entry survives.
    if (g().last == kh)
        g().last = nullptr;
    g().live--;
    // The calls are copied out while the block still exists, so a test can read them after the
    // detach.
    g().detached_calls = b->state.calls;
    // The handle lives inside the block, so it must be read before the destructor runs.
    kdl_mem_handle* mem = b->mem;
    b->~Block();
    OS_FREE(mem, b);
}

bool reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
           uint8_t rx_chainmask, uint32_t, bool fast, uint32_t* status, bool)
{
    // The two chain masks share one argument, transmit in the high byte: transmit 3 with receive 1
    // is recorded as 0x301.
    record(kh, "reset", opmode, macmode, ((uint64_t)tx_chainmask << 8) | rx_chainmask);
    HalState& s = hal_state(kh);
    if (!s.quiet)
        s.reset_fast.push_back(fast);
    // Emptying the queues and running the hook come before the result is decided, so a reset
    // scripted to fail still has both effects.
    hal_chip(kh).tx_pending.clear();  // a chip reset empties the hardware queues
    if (s.on_reset)
        s.on_reset();
    // The pointer shows which channel object was passed; the copy keeps its contents as they were
    // at this reset.
    s.last_reset_chan = chan;
    if (chan)
        s.last_reset_channel = *chan;
    if (!hal_chip(kh).reset_ok) {
        if (status)
            *status = hal_chip(kh).reset_status;
        return false;
    }
    if (status)
        *status = KH_OK;
    return true;
}

bool phy_disable(kel_hal* kh)
{
    record(kh, "phy_disable");
    return true;
}

bool disable(kel_hal* kh)
{
    record(kh, "disable");
    return true;
}

void config_pci_power_save(kel_hal* kh, uint32_t restore, uint32_t power_off)
{
    record(kh, "config_pci_power_save", restore, power_off);
}

bool set_tx_power_limit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t arg)
{
    record(kh, "set_tx_power_limit", limit, extra, arg);
    return true;
}

uint32_t get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    auto& caps = hal_chip(kh).caps;
    auto it = caps.find({id, sub_id});
    if (it == caps.end())
        return KH_CAP_NOT_SUPPORTED;
    // The value is written only when the stored status is KH_CAP_YES; with any other status the
    // caller's variable keeps what it had.
    if (it->second.first == KH_CAP_YES && result)
        *result = it->second.second;
    return it->second.first;
}

bool set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    record(kh, "set_capability", id, sub_id, value);
    auto& caps = hal_chip(kh).caps;
    auto it = caps.find({id, sub_id});
    // Only a capability the test has already listed takes the new value. Setting an unlisted one
    // is recorded and reported as success, yet later queries still say it is not supported.
    if (it != caps.end())
        it->second.second = value;
    if (status)
        *status = KH_OK;
    return true;
}

void get_mac_address(kel_hal* kh, uint8_t* mac) { std::memcpy(mac, hal_chip(kh).mac, 6); }

bool set_mac_address(kel_hal* kh, const uint8_t* mac)
{
    uint64_t v = 0;
    // Packs the address with its first byte highest, so bytes 1 to 6 are recorded as
    // 0x010203040506.
    for (int i = 0; i < 6; i++)
        v = (v << 8) | mac[i];
    record(kh, "set_mac_address", v);
    std::memcpy(hal_chip(kh).mac, mac, 6);
    return true;
}

void get_bss_id_mask(kel_hal* kh, uint8_t* mask) { std::memcpy(mask, hal_chip(kh).bssid_mask, 6); }

bool set_bss_id_mask(kel_hal* kh, const uint8_t* mask)
{
    // Only the first mask byte goes into the record; the whole mask is stored and read back by
    // get_bss_id_mask.
    record(kh, "set_bss_id_mask", mask[0]);
    std::memcpy(hal_chip(kh).bssid_mask, mask, 6);
    return true;
}

bool set_regulatory_domain(kel_hal* kh, uint16_t rd, uint32_t* status)
{
    record(kh, "set_regulatory_domain", rd);
    if (status)
        *status = KH_OK;
    return true;
}

bool gpio_cfg_input(kel_hal* kh, uint32_t pin)
{
    record(kh, "gpio_cfg_input", pin);
    return true;
}

uint32_t gpio_get(kel_hal* kh, uint32_t pin)
{
    record(kh, "gpio_get", pin);
    const auto& levels = hal_chip(kh).gpio_levels;
    auto it = levels.find(pin);
    // A level set for this pin wins; otherwise the common gpio_level answers.
    return it == levels.end() ? hal_chip(kh).gpio_level : it->second;
}

void gpio_set_intr(kel_hal* kh, uint32_t pin, uint32_t level) { record(kh, "gpio_set_intr", pin, level); }

uint64_t get_tsf64(kel_hal* kh) { return hal_chip(kh).tsf64; }

bool detect_card_present(kel_hal* kh) { return hal_chip(kh).card_present; }

uint32_t get_def_antenna(kel_hal* kh) { return hal_chip(kh).def_antenna; }

uint16_t get_key_cache_size(kel_hal* kh) { return hal_chip(kh).keycache_size; }

bool reset_key_cache_entry(kel_hal* kh, uint16_t entry)
{
    // Entry resets have a list of their own and do not appear among the calls; they are kept even
    // while the state is quiet.
    hal_state(kh).key_resets.push_back(entry);
    if (hal_state(kh).on_key_reset)
        hal_state(kh).on_key_reset(entry);
    return true;
}

bool set_power_mode(kel_hal* kh, uint32_t mode, bool set_chip)
{
    record(kh, "set_power_mode", mode, set_chip);
    hal_state(kh).power_mode = mode;
    return true;
}

void set_sm_power_mode(kel_hal* kh, uint32_t mode) { record(kh, "set_sm_power_mode", mode); }

void wow_set_feature(kel_hal* kh, uint32_t op, uint32_t value) { record(kh, "wow_set_feature", op, value); }

// The chip's mask register: the interrupt routine and PASSIVE paths program
// it at once, as they do the real register; relaxed, so that it orders none
// of the driver's own accesses.
uint32_t get_interrupts(kel_hal* kh) { return __atomic_load_n(&hal_state(kh).imask, __ATOMIC_RELAXED); }

uint32_t set_interrupts(kel_hal* kh, uint32_t ints, bool no_rtc)
{
    record(kh, "set_interrupts", ints, no_rtc);
    // Exchanging in one step returns exactly the mask that was replaced, even when two contexts
    // program it together.
    const uint32_t old = __atomic_exchange_n(&hal_state(kh).imask, ints, __ATOMIC_RELAXED);
    // The hook runs after the new mask is stored, so a get_interrupts call from inside it sees the
    // new value.
    if (hal_state(kh).on_set_interrupts)
        hal_state(kh).on_set_interrupts(ints);
    return old;
}

bool set_rx_abort(kel_hal* kh, bool abort)
{
    record(kh, "set_rx_abort", abort);
    // Only turning the abort on can be refused, and then rx_aborted keeps its value. Turning it
    // off always succeeds.
    if (!hal_chip(kh).rx_abort_ok && abort)
        return false;
    hal_state(kh).rx_aborted = abort;
    return true;
}

bool stop_dma_receive(kel_hal* kh, uint32_t timeout_us)
{
    record(kh, "stop_dma_receive", timeout_us);
    return hal_chip(kh).rx_dma_stops;
}

bool is_multi_stream(kel_hal* kh) { return hal_chip(kh).multi_stream; }

void get_capability_mask(kel_hal* kh, uint32_t* mask) { *mask = 0x5A; (void)kh; }

uint32_t get_cal_intervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query)
{
    auto& v = hal_chip(kh).cal_intervals;
    // A nonzero query returns the scripted answer and leaves the list pointer untouched.
    if (query != 0)
        return hal_chip(kh).cal_query;
    *list = v.empty() ? nullptr : reinterpret_cast<kel_hal_cal_interval*>(v.data());
    // The caller receives a pointer into the chip's own vector, valid only until that vector
    // changes or the device detaches. No entries means a null list and count 0.
    return (uint32_t)v.size();
}

bool calibration(kel_hal* kh, kel_channel*, uint8_t, bool long_cal, bool* done, bool scanning, uint32_t* pending)
{
    record(kh, "calibration", long_cal, scanning, pending ? *pending : 0);
    const HalChip& c = hal_chip(kh);
    // A failed calibration returns before touching pending or done; the call itself is already
    // recorded with the pending bits it came with.
    if (!c.cal_ok)
        return false;
    if (pending)
        *pending &= ~c.cal_completes;
    *done = c.cal_done;
    return true;
}

void reset_cal_valid(kel_hal* kh, kel_channel*, bool* done, uint32_t types)
{
    record(kh, "reset_cal_valid", types);
    // The flag is only ever cleared here. When no requested type is in the invalid set, the
    // caller's value stands.
    if (types & hal_chip(kh).cal_invalid_types)
        *done = false;
}

uint32_t get_rf_gain(kel_hal* kh) { return hal_chip(kh).rf_gain; }
void ani_kr_poll(kel_hal* kh, kel_hal_node_stats*, const kel_channel*) { record(kh, "ani_kr_poll"); }
void olpc_temp_compensation(kel_hal* kh) { record(kh, "olpc_temp_compensation"); }
int16_t get_chan_noise(kel_hal* kh, const kel_channel*) { return hal_chip(kh).chan_noise; }
bool is_rssi_tx_power_reduced(kel_hal* kh) { return hal_chip(kh).rssi_tx_power_reduced; }
void enable_paprd(kel_hal* kh, uint32_t enable, const kel_channel*) { record(kh, "enable_paprd", enable); }
void set_coverage_class(kel_hal* kh, uint8_t cls, uint32_t now) { record(kh, "set_coverage_class", cls, now); }
void reset_tsf(kel_hal* kh) { record(kh, "reset_tsf"); }

bool set_slot_time(kel_hal* kh, uint32_t us)
{
    record(kh, "set_slot_time", us);
    return true;
}

void write_associd(kel_hal* kh, const uint8_t* bssid, uint16_t aid)
{
    record(kh, "write_associd", aid);
    // The BSSID bytes are copied because the caller's pointer need not outlive the call.
    if (!hal_state(kh).quiet)
        hal_state(kh).associds.emplace_back(std::vector<uint8_t>(bssid, bssid + 6), aid);
}

bool is_key_cache_entry_valid(kel_hal* kh, uint16_t entry)
{
    // The range test comes first because the mask covers entries 0 to 31 and a larger shift would
    // be undefined. A mask of 0x5 makes entries 0 and 2 valid.
    return entry < 32 && (hal_chip(kh).key_valid_mask & (1u << entry));
}

bool set_key_cache_entry(kel_hal* kh, uint16_t entry, const kel_hal_keyval*, const uint8_t*, bool)
{
    record(kh, "set_key_cache_entry", entry);
    // The entry number is noted even when keyset_ok makes the write fail. The key value and
    // address are not kept.
    hal_state(kh).key_sets.push_back(entry);
    return hal_chip(kh).keyset_ok;
}

bool set_key_cache_entry_mac(kel_hal* kh, uint16_t entry, const uint8_t* mac)
{
    record(kh, "set_key_cache_entry_mac", entry);
    hal_state(kh).key_macs.emplace_back(entry, std::vector<uint8_t>(mac, mac + 6));
    return true;
}

void wait_bt_cal_done(kel_hal* kh) { record(kh, "wait_bt_cal_done"); }

bool channel_edges(kel_hal*, uint16_t flags, uint16_t* low, uint16_t* high)
{
    // The 5 GHz flag is tested first, so flags naming both bands get the 5 GHz edges. With neither
    // flag the outputs stay unwritten and the answer is false.
    if (flags & CHANNEL_5GHZ) {
        *low = 4920;
        *high = 6100;
        return true;
    }
    if (flags & CHANNEL_2GHZ) {
        *low = 2312;
        *high = 2732;
        return true;
    }
    return false;
}

uint32_t wireless_modes(kel_hal* kh) { return hal_chip(kh).wireless_modes; }

bool chip_power_limits(kel_hal*, kel_channel* chans, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        chans[i].max_tx_power = 63;
        chans[i].min_tx_power = 0;
    }
    return true;
}

int16_t nf_adjust(kel_hal*, const kel_hal_chan_entry*) { return 0; }

// Builds one fake device. Failures return null and put the reason in status when the caller passed
// one; success hands back a handle that must be released through its kh_detach slot.
kel_hal* attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config, uint32_t* status)
{
    FakeHal& f = g();
    // Attempts are counted before anything can fail, so attaches includes refused ones while live
    // counts only devices that came up.
    f.attaches++;
    if (f.chip.attach_status) {
        if (status)
            *status = f.chip.attach_status;
        return nullptr;
    }
    void* raw = OS_MALLOC(os_context, sizeof(Block), nullptr);
    if (!raw) {
        if (status)
            *status = KH_STATUS_NO_MEMORY;
        return nullptr;
    }
    std::memset(raw, 0, sizeof(Block));
    // The allocation is raw memory, so the vectors, maps and hooks inside must be constructed in
    // place. Detach runs the matching destructor by hand before freeing.
    Block* b = new (raw) Block();
    // The settings are copied, so later changes to fake_hal().chip affect only future attaches; a
    // live device is changed through hal_chip().
    b->chip = f.chip;
    b->mem = os_context;
    kel_hal* kh = &b->kh;
    kh->kh_get_rate_table = get_rate_table;
    kh->kh_detach = detach;
    kh->kh_reset = reset;
    kh->kh_phy_disable = phy_disable;
    kh->kh_disable = disable;
    kh->kh_config_pci_power_save = config_pci_power_save;
    kh->kh_set_tx_power_limit = set_tx_power_limit;
    kh->kh_get_capability = get_capability;
    kh->kh_set_capability = set_capability;
    kh->kh_get_mac_address = get_mac_address;
    kh->kh_set_mac_address = set_mac_address;
    kh->kh_get_bss_id_mask = get_bss_id_mask;
    kh->kh_set_bss_id_mask = set_bss_id_mask;
    kh->kh_set_regulatory_domain = set_regulatory_domain;
    kh->kh_gpio_cfg_input = gpio_cfg_input;
    kh->kh_gpio_get = gpio_get;
    kh->kh_gpio_set_intr = gpio_set_intr;
    kh->kh_get_tsf64 = get_tsf64;
    kh->kh_detect_card_present = detect_card_present;
    kh->kh_get_def_antenna = get_def_antenna;
    kh->kh_get_key_cache_size = get_key_cache_size;
    kh->kh_reset_key_cache_entry = reset_key_cache_entry;
    kh->kh_set_power_mode = set_power_mode;
    kh->kh_set_sm_power_mode = set_sm_power_mode;
    // The slot stays null when the chip is set up without it, which lets a test exercise callers
    // that check for its presence.
    kh->kh_wow_set_feature = f.chip.wow_feature_slot ? wow_set_feature : nullptr;
    kh->kh_get_interrupts = get_interrupts;
    kh->kh_set_interrupts = set_interrupts;
    kh->kh_set_rx_abort = set_rx_abort;
    kh->kh_stop_dma_receive = stop_dma_receive;
    kh->kh_is_multi_stream = is_multi_stream;
    kh->kh_get_capability_mask = get_capability_mask;
    kh->kh_get_cal_intervals = get_cal_intervals;
    kh->kh_calibration = calibration;
    kh->kh_reset_cal_valid = reset_cal_valid;
    kh->kh_get_rf_gain = get_rf_gain;
    kh->kh_ani_kr_poll = ani_kr_poll;
    kh->kh_olpc_temp_compensation = olpc_temp_compensation;
    kh->kh_get_chan_noise = get_chan_noise;
    kh->kh_is_rssi_tx_power_reduced = is_rssi_tx_power_reduced;
    kh->kh_enable_paprd = enable_paprd;
    kh->kh_set_coverage_class = set_coverage_class;
    kh->kh_reset_tsf = reset_tsf;
    kh->kh_set_slot_time = set_slot_time;
    kh->kh_write_associd = write_associd;
    kh->kh_is_key_cache_entry_valid = is_key_cache_entry_valid;
    kh->kh_set_key_cache_entry = set_key_cache_entry;
    kh->kh_set_key_cache_entry_mac = set_key_cache_entry_mac;
    kh->kh_wait_bt_cal_done = wait_bt_cal_done;
    kh->kh_get_channel_edges = channel_edges;
    kh->kh_get_wireless_modes = wireless_modes;
    kh->kh_get_chip_power_limits = chip_power_limits;
    kh->kh_reserved_253 = nf_adjust;
    // These run after the assignments above, so a slot set in both places would end up with the
    // installer's function.
    install_data_path_slots(kh);
    install_timer_beacon_slots(kh);
    install_settings_slots(kh);
    install_wow_led_slots(kh);

    kh->kh_osdev = osdev;
    kh->kh_sc = sc;
    kh->kh_st = bus_tag;
    kh->kh_sh = reg_base;
    kh->kh_bus_type = bus_type;
    kh->kh_os_context = os_context;
    kh->kh_magic = f.chip.magic;
    kh->kh_devid = devid;
    kh->kh_mac_version = f.chip.mac_version;
    kh->kh_mac_rev = f.chip.mac_rev;
    kh->kh_regdomain = f.chip.regdomain;
    kh->kh_caps.hc_wireless_modes = f.chip.wireless_modes;
    kh->kh_caps.hc_word2 |= 1u << 24;  // bands below 5180 MHz supported
    kh->kh_caps.hc_low_5ghz_chan = 4920;
    kh->kh_caps.hc_high_5ghz_chan = 6100;
    kh->kh_caps.hc_low_2ghz_chan = 2312;
    kh->kh_caps.hc_high_2ghz_chan = 2732;
    kh->kh_nf_nominal_2ghz = -96;
    kh->kh_nf_nominal_5ghz = -96;
    kel_hal_config_init(kh, config);
    // Written after kel_hal_config_init so that the chip setting has the last word over what the
    // configuration block supplied.
    kh->kh_config.kc_common.kc_cfg14 = (uint8_t)f.chip.config14;
    kh->kh_power_limit = 63;
    // The device becomes visible to tests only now that it is complete, and live goes up once for
    // the one decrement in detach.
    f.last = kh;
    f.live++;
    if (status)
        *status = KH_OK;
    return kh;
}

}  // namespace

void hal_record(kel_hal* kh, const char* slot, uint64_t a, uint64_t b, uint64_t c)
{
    HalState& s = hal_state(kh);
    // Quiet suppresses both the device's call list and the shared note below. The slots still do
    // their work and answer as usual.
    if (s.quiet)
        return;
    // The interrupt level is taken at the call, so a test can check the level at which a slot was
    // entered.
    s.calls.push_back({slot, a, b, c, KeGetCurrentIrql()});
    // The same call is also passed to the services fake with a "hal:" prefix, for example
    // "hal:reset".
    services().note(std::string("hal:") + slot);
}

// Matches the slot name exactly, without the "hal:" prefix used for the services note. Calls made
// while quiet are not counted.
size_t HalState::count(const std::string& slot) const
{
    size_t n = 0;
    for (const HalCall& c : calls)
        n += c.slot == slot;
    return n;
}

std::vector<HalCall> HalState::only(const std::string& slot) const
{
    std::vector<HalCall> out;
    for (const HalCall& c : calls)
        if (c.slot == slot)
            out.push_back(c);
    return out;
}

FakeHal& fake_hal()
{
    // Allocated once and never deleted, so no destructor runs at process exit while a device might
    // still use it.
    static FakeHal* f = new FakeHal();
    return *f;
}

void reset_fake_hal()
{
    // The live count survives the reset because devices still attached will each decrement it.
    // Starting again from 0 with one device attached would make its detach wrap the unsigned
    // count.
    unsigned live = fake_hal().live;
    fake_hal() = FakeHal();
    fake_hal().live = live;
}

// Both references point into the device's block and end with its detach; what must outlast that is
// found in detached_calls.
HalChip& hal_chip(kel_hal* kh) { return block(kh)->chip; }
HalState& hal_state(kel_hal* kh) { return block(kh)->state; }

// Builds a table from tuples of rate in kbps, rate code and 802.11 rate, in index order. A first
// tuple of 6000, 0x0B, 12 becomes info[0], and rate_code_to_index[0x0B] becomes 0.
kel_hal_rate_table make_rate_table(const std::vector<std::tuple<uint32_t, uint8_t, uint8_t>>& rates)
{
    kel_hal_rate_table rt{};
    // Marks every code as having no index first, so codes absent from the list can be told from
    // index 0.
    std::memset(rt.rate_code_to_index, KH_RATE_INDEX_NONE, sizeof rt.rate_code_to_index);
    rt.rate_count = (uint32_t)rates.size();
    for (size_t i = 0; i < rates.size() && i < KH_MAX_RATES; i++) {
        rt.info[i].valid = 1;
        rt.info[i].phy = KH_PHY_OFDM;
        rt.info[i].rate_kbps = std::get<0>(rates[i]);
        rt.info[i].rate_code = std::get<1>(rates[i]);
        rt.info[i].dot11_rate = std::get<2>(rates[i]);
        // If two tuples share a rate code, the later one's index stays in the map.
        rt.rate_code_to_index[rt.info[i].rate_code] = (uint8_t)i;
    }
    return rt;
}

}  // namespace kel_fake

/* Link-time replacements of the family attaches: the dispatch reaches the fake. */
kel_hal* kr7100Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    // The three family entry points differ only in name and lead to the same fake; the device id
    // passed in is kept in kh_devid.
    return kel_fake::attach(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
}

kel_hal* kr7200Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    return kel_fake::attach(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
}

kel_hal* kr7300_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                       uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                       uint32_t* status)
{
    return kel_fake::attach(devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config, status);
}
