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
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hal/kel_hal.h"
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
};

// One live handle's state.
struct HalState {
    std::vector<HalCall> calls;
    uint32_t power_mode = 0;                    // chip power mode; starts awake
    uint32_t imask = 0;                         // chip interrupt mask
    bool rx_aborted = false;
    const kel_channel* last_reset_chan = nullptr;
    kel_channel last_reset_channel{};
    std::vector<uint16_t> key_resets;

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

}  // namespace kel_fake
