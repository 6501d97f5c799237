// The fake hardware layer's wake-on-wireless, LED and GPIO output slots:
// answers from the chip table, records every call (and the patterns and
// offload records with their bytes).
#include <cstring>

#include "tests/fakes/fake_lmac_hal.h"

namespace kel_fake {

namespace {

// Arguments left out are logged as 0, so an entry cannot tell an omitted value from a real zero.
void record(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
    hal_record(kh, slot, a, b, c);
}

// Copies n bytes into a new entry of the downloads list, so the caller may reuse its buffer
// afterwards. Entries carry no tag for their kind; match them to the call log by order, since each
// user of this helper records its call first.
void keep(kel_hal* kh, const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    hal_state(kh).downloads.emplace_back(p, p + n);
}

void wow_apply_pattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index, uint32_t length)
{
    record(kh, "wow_apply_pattern", index, length);
    AppliedPattern p;
    p.pattern.assign(pattern, pattern + length);
    // The mask is copied as 32 bytes whatever the pattern length, so even a 6-byte pattern must
    // come with a full 32-byte mask.
    p.mask.assign(mask, mask + 32);
    p.index = index;
    p.length = length;
    hal_state(kh).patterns.push_back(p);
}

bool wow_enable(kel_hal* kh, uint32_t events, uint32_t param, bool clear_bssid, bool offload)
{
    // The two flags share the last logged value: clear_bssid is bit 1 and offload bit 0. Clear
    // without offload logs 2, both log 3.
    record(kh, "wow_enable", events, param, ((uint64_t)clear_bssid << 1) | offload);
    return hal_chip(kh).wow_enable_ok;
}

uint32_t wow_wake_up(kel_hal* kh, bool offload)
{
    record(kh, "wow_wake_up", offload);
    return hal_chip(kh).wake_status;
}

void wowoffload_prep(kel_hal* kh) { record(kh, "wowoffload_prep"); }
void wowoffload_post(kel_hal* kh) { record(kh, "wowoffload_post"); }

uint32_t download_rekey_data(kel_hal* kh, const uint32_t* data, uint32_t bytes)
{
    record(kh, "wowoffload_download_rekey_data", bytes);
    keep(kh, data, bytes);
    return 0;
}

void retrieve_data(kel_hal* kh, void* buf, uint32_t kind)
{
    record(kh, "wowoffload_retrieve_data", kind);
    // Byte counts indexed by kind; kind 3, for example, writes 16 bytes, so buf must have room for
    // that many. A kind of 7 or more is still logged but leaves buf untouched.
    static const uint32_t sizes[7] = {8, 8, 4, 16, 6, 16, 2};
    if (kind < 7)
        std::memcpy(buf, hal_chip(kh).retrieved[kind], sizes[kind]);
}

void refreshed_gtk_info(kel_hal* kh, uint32_t* key_ix, uint8_t* key)
{
    record(kh, "wowoffload_get_refreshed_gtk_info");
    *key_ix = hal_chip(kh).refreshed_key_ix;
    // A fixed fill makes the key easy to recognise in a test; the caller's buffer must hold 32
    // bytes.
    std::memset(key, 0x5A, 32);
}

void bt_patched(kel_hal* kh, int32_t* state)
{
    record(kh, "wowoffload_bt_patched");
    *state = hal_chip(kh).bt_patched;
}

void swwow_version(kel_hal* kh, uint32_t* version)
{
    // Logs the power mode held at the moment of the query, so a test can check which mode the chip
    // was in when it was asked.
    record(kh, "wowoffload_get_swwow_version", hal_state(kh).power_mode);
    *version = hal_chip(kh).swwow_version;
}

void download_vexa_magic(kel_hal* kh, uint32_t enable, const uint8_t* value)
{
    record(kh, "wowoffload_download_vexa_magic", enable);
    // Six bytes are read even when enable is 0, so value must point at real data in both cases.
    keep(kh, value, 6);
}

void download_fixed_pattern(kel_hal* kh, uint32_t enable, const uint8_t* value)
{
    record(kh, "wowoffload_download_fixed_pattern", enable);
    keep(kh, value, 6);
}

void download_vexa_swka(kel_hal* kh, uint32_t id, bool enable, uint32_t period_ms, uint32_t size,
                        const uint32_t* data)
{
    // Period and size share one 64-bit value, period in the upper half: 1000 ms and 64 bytes log
    // as (1000 << 32) | 64. The cast has to come before the shift, as shifting a 32-bit value by
    // 32 is undefined.
    record(kh, "wowoffload_download_vexa_swka", id, enable, ((uint64_t)period_ms << 32) | size);
    // The size counts bytes, although data points at 32-bit words.
    keep(kh, data, size);
}

void download_arp_info(kel_hal* kh, uint32_t id, const kel_hal_wow_arp_info* info)
{
    record(kh, "wowoffload_download_arp_info", id);
    // The length is a literal, not the size of the structure, so it must be kept in step with the
    // record layout by hand.
    keep(kh, info, 28);
}

void download_ns_info(kel_hal* kh, uint32_t id, const kel_hal_wow_ns_info* info)
{
    record(kh, "wowoffload_download_ns_info", id);
    keep(kh, info, 84);
}

void download_timer(kel_hal* kh, uint32_t ms) { record(kh, "wowoffload_download_timer_wakeup_interval", ms); }

// A plain query answered from the chip table; it leaves no entry in the call log.
bool offload_supported(kel_hal* kh) { return hal_chip(kh).offload_supported; }

void set_offload_flag(kel_hal* kh, uint32_t value) { record(kh, "wow_set_offload_flag", value); }

uint32_t nlo_prep(kel_hal* kh, const uint8_t* profile, uint32_t count)
{
    // The profile is logged only as present (1) or null (0); its bytes are not kept.
    record(kh, "nlo_prep", profile != nullptr, count);
    return 0;
}

uint32_t get_nlo_status(kel_hal* kh) { return hal_chip(kh).nlo_status; }

/* ---- LEDs and GPIO outputs ---- */

void set_led_state(kel_hal* kh, uint32_t state) { record(kh, "set_led_state", state); }
void set_power_led_state(kel_hal* kh, uint32_t on) { record(kh, "set_power_led_state", on); }
void set_network_led_state(kel_hal* kh, uint32_t on) { record(kh, "set_network_led_state", on); }

bool gpio_cfg_output(kel_hal* kh, uint32_t pin, uint32_t type)
{
    record(kh, "gpio_cfg_output", pin, type);
    return true;
}

bool gpio_cfg_output_led_off(kel_hal* kh, uint32_t pin, uint32_t type)
{
    record(kh, "gpio_cfg_output_led_off", pin, type);
    return true;
}

bool gpio_set(kel_hal* kh, uint32_t pin, uint32_t value)
{
    record(kh, "gpio_set", pin, value);
    // Keeps the latest value of each pin beside the log: writing 1 and then 0 leaves 0 here, while
    // the log shows both writes.
    hal_state(kh).gpio_out[pin] = value;
    return true;
}

}  // namespace

// The slot functions have internal linkage, so this is how they reach the hal structure. Fill in
// the chip table first, because one slot depends on it.
void install_wow_led_slots(kel_hal* kh)
{
    kh->kh_wow_apply_pattern = wow_apply_pattern;
    kh->kh_wow_enable = wow_enable;
    kh->kh_wow_wake_up = wow_wake_up;
    kh->kh_wowoffload_prep = wowoffload_prep;
    kh->kh_wowoffload_post = wowoffload_post;
    kh->kh_wowoffload_download_rekey_data = download_rekey_data;
    kh->kh_wowoffload_retrieve_data = retrieve_data;
    kh->kh_wowoffload_get_refreshed_gtk_info = refreshed_gtk_info;
    // A null slot stands for a chip without this routine. The flag is read once, here, so changing
    // it later has no effect until the slots are installed again.
    kh->kh_wowoffload_bt_patched = hal_chip(kh).bt_patched_slot ? bt_patched : nullptr;
    kh->kh_wowoffload_get_swwow_version = swwow_version;
    kh->kh_wowoffload_download_vexa_magic = download_vexa_magic;
    kh->kh_wowoffload_download_fixed_pattern = download_fixed_pattern;
    kh->kh_wowoffload_download_vexa_swka = download_vexa_swka;
    kh->kh_wowoffload_download_arp_info = download_arp_info;
    kh->kh_wowoffload_download_ns_info = download_ns_info;
    kh->kh_wowoffload_download_timer_wakeup_interval = download_timer;
    kh->kh_wow_offload_supported = offload_supported;
    kh->kh_wow_set_offload_flag = set_offload_flag;
    kh->kh_nlo_prep = nlo_prep;
    kh->kh_get_nlo_status = get_nlo_status;
    kh->kh_set_led_state = set_led_state;
    kh->kh_set_power_led_state = set_power_led_state;
    kh->kh_set_network_led_state = set_network_led_state;
    kh->kh_gpio_cfg_output = gpio_cfg_output;
    kh->kh_gpio_cfg_output_led_off = gpio_cfg_output_led_off;
    kh->kh_gpio_set = gpio_set;
}

}  // namespace kel_fake
