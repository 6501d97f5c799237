// A stub chip family for tests of the common hardware layer: a kel_hal state
// block whose few slots the common code calls answer from a StubChip record
// the test fills. kel_hal_attach reaches it through fake family attaches
// (tests replace kr7100Attach, kr7200Attach and kr7300_attach at link time
// with functions that call stub_family_attach).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hal/kel_hal.h"

namespace kel_fake {

struct StubChip {
    uint32_t wireless_modes = KH_MODE_11A | KH_MODE_11B | KH_MODE_11G;  // slot 248
    bool fast_clock = false;                  // slot 12
    int16_t nf_adjust = 0;                    // slot 253
    int8_t max_tx_power = 63;                 // slot 252, every channel
    int8_t min_tx_power = 0;
    std::map<uint32_t, uint16_t> eeprom;      // slot 249; a missing word fails the read
    int64_t eeprom_fail_at = -1;              // slot 249: this read (0 = the first) and every later one fail
    std::vector<uint32_t> eeprom_reads;       // offsets read through slot 249, in order
    bool eeprom_write_ok = true;              // slot 250
    std::vector<std::pair<uint32_t, uint16_t>> eeprom_writes;
    std::vector<uint8_t> image;               // slot 251
};

struct StubAttachCall {
    std::string family;                       // "kr7100", "kr7200", "kr7300"
    uint16_t devid;
    void* osdev;
    kel_dev* sc;
    void* bus_tag;
    volatile uint32_t* reg_base;
    uint32_t bus_type;
    kdl_mem_handle* os_context;
    const kel_hal_config_block* config;
};

struct StubFamily {
    std::vector<StubAttachCall> calls;
    uint32_t fail_status = 0;                 // non-zero: the attach fails with it
    StubChip chip;                            // copied into every new handle
    unsigned live = 0;                        // handles not yet detached
};

// Process-wide; reset_stub_family() before each test.
StubFamily& stub_family();
void reset_stub_family();

// The fake family attach: records the call, then fails with fail_status or
// builds a handle as a family new-state would (template slots, magic, the
// attach arguments, kel_hal_config_init, power limit 63).
kel_hal* stub_family_attach(const char* family, uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag,
                            volatile uint32_t* reg_base, uint32_t bus_type, kdl_mem_handle* os_context,
                            const kel_hal_config_block* config, uint32_t* status);

// A handle built the same way without going through kel_hal_attach (no
// locks, no print module): for unit tests of the common functions.
kel_hal* stub_create(uint32_t magic, uint16_t devid, const kel_hal_config_block* config);
// The chip record behind a stub handle.
StubChip& stub_chip(kel_hal* kh);

}  // namespace kel_fake
