// The kr7100 attach over arbitrary EEPROM contents: the input picks the chip
// and whether the covered words are made to pass the checksum, then gives
// the EEPROM words from word 0 (words past the input read as 0). An attached
// chip answers a few queries before detach. A read past the image, undefined
// arithmetic, a hang on the size words or a block left behind is a finding.
// The radio backends and noise immunity are the tests' stand-ins.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"

namespace {

/* (MAC version, revision, 5 GHz radio, PCI Express) */
struct Chip {
    uint32_t mac, rev;
    uint8_t radio;
    bool pcie;
};
constexpr Chip kChips[] = {
    {5, 6, 0x36, false}, {5, 6, 0x17, false}, {7, 3, 0x51, false}, {9, 1, 0x62, true},
    {10, 5, 0x62, false}, {14, 0, 0xA2, true}, {15, 0, 0xA2, false}, {5, 9, 0x00, false},
};

sim::Kr7100Chip& chip(uint32_t which)
{
    static sim::Kr7100Chip* chips[sizeof kChips / sizeof kChips[0]] = {};
    if (!chips[which]) {
        kel_fuzz::machine();
        sim::Kr7100ChipConfig cfg;
        cfg.mac_version = kChips[which].mac;
        cfg.mac_rev = kChips[which].rev;
        cfg.radio_5g_rev = kChips[which].radio;
        cfg.pcie = kChips[which].pcie;
        cfg.eeprom_size_code = kChips[which].pcie ? 0 : 2;
        cfg.phy_rev = 0x43;
        chips[which] = new sim::Kr7100Chip(cfg);
    }
    return *chips[which];
}

void exercise(kel_hal* kh)
{
    uint16_t lo, hi;
    (void)kh->kh_get_channel_edges(kh, CHANNEL_5GHZ, &lo, &hi);
    (void)kh->kh_get_channel_edges(kh, CHANNEL_2GHZ, &lo, &hi);
    kel_hal_chan_entry e{};
    for (uint16_t mhz : {2412, 5180, 5825}) {
        e.channel = mhz;
        (void)kh->kh_reserved_253(kh, &e);
    }
    (void)kh->kh_get_key_cache_size(kh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    const uint32_t which = in.u8() % (sizeof kChips / sizeof kChips[0]);
    const uint8_t switches = in.u8();

    sim::Kr7100Chip& c = chip(which);
    c.reset();
    std::vector<uint16_t>& eeprom = c.eeprom();
    for (uint32_t w = 0; w < eeprom.size() && !in.empty(); w++)
        eeprom[w] = in.u16();
    if (switches & 1) {
        eeprom[0xC0] = 0;
        eeprom[0xC0] = (uint16_t)(sim::kr7100_checksum(eeprom) ^ 0xFFFF);
    }

    kel_hal_config_block config{};
    config.kc_serialize_reg_mode = 2;
    const size_t before = kel_fuzz::allocations();
    uint32_t status = 0;
    kel_hal* kh = kr7100Attach(0x13, nullptr, nullptr, nullptr, c.base(), (switches >> 1) & 1,
                               kel_fuzz::machine().osdev.MemoryHandle, &config, &status);
    if (kh) {
        exercise(kh);
        kh->kh_detach(kh);
    }
    kel_fuzz::check_no_leak(before);
    return 0;
}
