// kr7100 transmit power over arbitrary calibration images: the input picks
// the chip, the image version and power layout, then gives the image's
// words from the header on (version, address and checksum kept right so
// that attach parses the rest). An attached chip programs each radio's
// channel, power table, rate table and RF banks on a few channels and
// reports its channels' power limits. A read past a curve or a table,
// undefined arithmetic or a block left behind is a finding.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"

namespace {

struct Chip {
    uint32_t mac, rev;
    uint8_t radio;
};
constexpr Chip kChips[] = {
    {5, 6, 0x17}, {5, 6, 0x36}, {7, 3, 0x51}, {10, 5, 0x62}, {14, 0, 0xA2}, {15, 0, 0xA2},
};
constexpr uint16_t kVersions[] = {0x3002, 0x3003, 0x4000, 0x4003, 0x5000, 0x5003};

sim::Kr7100Chip& chip(uint32_t which)
{
    static sim::Kr7100Chip* chips[sizeof kChips / sizeof kChips[0]] = {};
    if (!chips[which]) {
        kel_fuzz::machine();
        sim::Kr7100ChipConfig cfg;
        cfg.mac_version = kChips[which].mac;
        cfg.mac_rev = kChips[which].rev;
        cfg.radio_5g_rev = kChips[which].radio;
        cfg.phy_rev = 0x41;
        chips[which] = new sim::Kr7100Chip(cfg);
    }
    return *chips[which];
}

void exercise(kel_hal* kh, uint8_t limit, uint8_t floor_db)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    k->kh_txPowerFloor = floor_db & 0x1F;
    static const uint32_t flags[] = {CHANNEL_A, CHANNEL_A | CHANNEL_TURBO, CHANNEL_B, CHANNEL_G,
                                     CHANNEL_G | CHANNEL_TURBO, CHANNEL_A | CHANNEL_HALF};
    static const uint16_t freqs[] = {5180, 5260, 5745, 2412, 2484, 2442};
    kel_channel chans[6] = {};
    for (uint32_t i = 0; i < 6; i++) {
        kel_hal_chan_entry e{};
        e.channel = freqs[i];
        e.channel_flags = flags[i];
        e.max_reg_tx_power = 30;
        chans[i].channel = freqs[i];
        chans[i].channel_flags = flags[i];
        (void)k->kh_rfBackend.setChannel(kh, &e);
        kh->kh_curchan = &e;
        (void)kh->kh_set_tx_power_limit(kh, limit, 0, 0);
        uint16_t xpd[2] = {0, 0};
        (void)k->kh_rfBackend.setRfRegs(kh, &e, 1, xpd);
        kh->kh_curchan = nullptr;
    }
    (void)kh->kh_get_chip_power_limits(kh, chans, 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    const uint32_t which = in.u8() % (sizeof kChips / sizeof kChips[0]);
    const uint8_t pick = in.u8();
    const uint8_t limit = in.u8();
    const uint8_t floor_db = in.u8();

    sim::Kr7100Image img;
    img.version = kVersions[pick % (sizeof kVersions / sizeof kVersions[0])];
    img.layout = (uint16_t)((pick >> 3) % 3);
    sim::Kr7100Chip& c = chip(which);
    c.reset();
    std::vector<uint16_t>& eeprom = c.eeprom();
    eeprom = sim::kr7100_eeprom_words(img);
    for (uint32_t w = 0xC2; w < eeprom.size() && !in.empty(); w++)
        eeprom[w] = in.u16();
    eeprom[0xC0] = 0;
    eeprom[0xC0] = (uint16_t)(sim::kr7100_checksum(eeprom) ^ 0xFFFF);

    kel_hal_config_block config{};
    const size_t before = kel_fuzz::allocations();
    uint32_t status = 0;
    kel_hal* kh = kr7100Attach(0x13, nullptr, nullptr, nullptr, c.base(), 1, kel_fuzz::machine().osdev.MemoryHandle,
                               &config, &status);
    if (kh) {
        exercise(kh, limit, floor_db);
        kh->kh_detach(kh);
    }
    kel_fuzz::check_no_leak(before);
    return 0;
}
