// The kr7230 and kr7250 attach over arbitrary EEPROM contents in the 4k
// layout: the input picks the chip and a few switches, then gives EEPROM
// word 0 (the magic) and the image words from 0x40 (words past the input
// read as 0). An image that passes its checks is queried, its board values
// and transmit power are programmed for a few channels, then it is
// detached. A read outside the image buffer, undefined arithmetic or a
// block left behind is a finding.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_eeprom_4k.h"
#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_chip.h"

namespace {

struct Chip {
    uint32_t srev;
    uint16_t devid;
};
constexpr Chip kChips[] = {
    {0x000C02FF, 0x2B},  // kr7230 revision 2
    {0x000C01FF, 0x2B},  // kr7230 revision 1
    {0x001400FF, 0x2E},  // kr7250
};

sim::Kr7200Chip& chip()
{
    static sim::Kr7200Chip* c = [] {
        kel_fuzz::machine();
        return new sim::Kr7200Chip();
    }();
    return *c;
}

void exercise(kel_hal* kh, uint8_t switches)
{
    for (uint32_t id = 0; id <= 34; id++)
        (void)kr7200EepromGetParam(kh, id);
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr->kh_tx_chainmask = 1;
    kr->kh_ant_div_control = (switches >> 4) & 3;
    const struct {
        uint16_t mhz;
        uint32_t flags;
    } chans[] = {{2412, CHANNEL_G | CHANNEL_HT20}, {2437, CHANNEL_G | CHANNEL_HT40PLUS}, {2484, CHANNEL_B},
                 {2472, CHANNEL_G | CHANNEL_HT40MINUS}};
    for (const auto& c : chans) {
        kel_hal_chan_entry e{};
        e.channel = c.mhz;
        e.channel_flags = c.flags;
        uint32_t cfg = 0;
        for (uint8_t i = 0; i < 2; i++)
            (void)kr7200EepromGetAntCfg(kh, &e, i, &cfg);
        (void)kr7200EepromSetBoardValues(kh, &e);
        (void)kr7200EepromSetTransmitPower(kh, kr->kh_image, &e, (uint16_t)(switches & 0x1F), 0, 63, 63);
    }
    for (uint16_t i = 0; i < 6; i++)
        (void)kh->kh_get_spur_chan(kh, i, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    const Chip& which = kChips[in.u8() % (sizeof kChips / sizeof kChips[0])];
    const uint8_t switches = in.u8();

    sim::Kr7200Chip& c = chip();
    c.reset();
    c.set_silicon_revision(which.srev);
    std::vector<uint16_t>& eeprom = c.eeprom();
    eeprom[0] = in.u16();
    for (uint32_t w = kr7200_4k::EEPROM_START; w < eeprom.size() && !in.empty(); w++)
        eeprom[w] = in.u16();

    kel_hal_config_block config{};
    config.kc_common.kc_image_source = switches & 1;
    config.kc_common.kc_run_without_image = (switches >> 1) & 1;
    config.kc_common.kc_rssi_tx_power = (switches >> 2) & 1;
    config.kc_serialize_reg_mode = 2;

    const size_t before = kel_fuzz::allocations();
    uint32_t status = 0;
    kel_hal* kh = kr7200Attach(which.devid, nullptr, nullptr, nullptr, c.base(), 0,
                               kel_fuzz::machine().osdev.MemoryHandle, &config, &status);
    if (kh) {
        kh->kh_config.kc_spur_enable = 2;
        kh->kh_opmode = HAL_M_STA;
        kh->kh_config.kc_tpc_enabled = (switches >> 3) & 1;
        exercise(kh, switches);
        kh->kh_detach(kh);
    }
    kel_fuzz::check_no_leak(before);
    return 0;
}
