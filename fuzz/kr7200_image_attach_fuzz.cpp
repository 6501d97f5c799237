// The kr7200 attach over arbitrary EEPROM contents: the input picks the chip
// (bit 7: the checksum made to fit) and a few configuration switches, then
// gives EEPROM word 0 (the magic) and the image words from 0x100 (words past
// the input read as 0). An image that passes its checks is then queried and
// programmed for a few channels before detach. A read outside the image buffer,
// undefined arithmetic or a block left behind is a finding. The family's units
// not built yet are the tests' stand-ins (their defaults let an attach go
// through).
#include <cstdlib>
#include <vector>

#include "fuzz/kr7200_image_fuzz.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_state.h"

namespace {

/* Chips of the default layout: (revision register, device id). */
constexpr kel_fuzz::Kr7200Chip kChips[] = {
    {0x000000C1, 0x23},  // kr7200, PCI Express
    {0x000000D2, 0x24},  // kr7200, PCI
    {0x000401FF, 0x27},  // MAC 0x40 revision 1
    {0x000402FF, 0x27},  // MAC 0x40 revision 2
    {0x000801FF, 0x29},  // kr7220 revision 1
    {0x000800FF, 0x2A},  // kr7220 revision 0
};

void exercise(kel_hal* kh)
{
    for (uint32_t id = 0; id <= 34; id++)
        (void)kr7200EepromGetParam(kh, id);
    (void)kr7200EepromGetNumAntConfig(kh, true);
    (void)kr7200EepromGetNumAntConfig(kh, false);
    const struct {
        uint16_t mhz;
        uint32_t flags;
    } chans[] = {{2412, CHANNEL_G}, {2437, CHANNEL_G | CHANNEL_HT40PLUS}, {5180, CHANNEL_A},
                 {5745, CHANNEL_A | CHANNEL_HT40MINUS}};
    for (const auto& c : chans) {
        kel_hal_chan_entry e{};
        e.channel = c.mhz;
        e.channel_flags = c.flags;
        uint32_t cfg = 0;
        for (uint8_t i = 0; i < 3; i++)
            (void)kr7200EepromGetAntCfg(kh, &e, i, &cfg);
        kr7200EepromSetAddac(kh, &e);
        (void)kr7200EepromSetBoardValues(kh, &e);
    }
    for (uint16_t i = 0; i < 6; i++) {
        (void)kh->kh_get_spur_chan(kh, i, true);
        (void)kh->kh_get_spur_chan(kh, i, false);
    }
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    (void)kr7200EepromIniFixup(kh, kr->kh_image, 0x7894, 0xFFFFFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return kel_fuzz::kr7200_image_run(
        data, size, kChips, {kr7200EepromDef::EEPROM_START, kr7200EepromDef::SIZE, kr7200EepromDef::checksum},
        [](kel_hal_config_block& config, uint8_t switches) {
            config.kc_common.kc_image_source = switches & 1;
            config.kc_common.kc_run_without_image = (switches >> 1) & 1;
            config.kc_common.kc_xpa_bias_override = (switches & 4) ? 0x100 | (switches >> 4) : 0;
            config.kc_common.kc_ant_config_index = (switches >> 3) & 1;
        },
        [](kel_hal* kh, uint8_t) {
            kh->kh_config.kc_common.kc_rssi_tx_power = 1;
            exercise(kh);
        });
}
