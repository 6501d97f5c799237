// The kr7240 attaches over arbitrary EEPROM contents in the 7240-type layout:
// the input picks the revision (bit 7: the checksum made to fit) and a few
// switches, then gives EEPROM word 0 (the magic) and the image words from 0x80
// (words past the input read as 0). An image that passes its checks is queried,
// its board values and transmit power are programmed for a few channels, then
// it is detached. A read outside the image buffer, undefined arithmetic or a
// block left behind is a finding.
#include <vector>

#include "fuzz/kr7200_image_fuzz.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7240_eeprom.h"
#include "hal/kr7200/kr7200_state.h"

namespace {

constexpr kel_fuzz::Kr7200Chip kChips[] = {
    {0x001801FF, 0x2D},  // kr7240 revision 1
    {0x001800FF, 0x2D},  // kr7240 revision 0
};

void exercise(kel_hal* kh, uint8_t switches)
{
    for (uint32_t id = 0; id <= 34; id++)
        (void)kr7200EepromGetParam(kh, id);
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr->kh_tx_chainmask = (switches >> 4) & 7;
    const struct {
        uint16_t mhz;
        uint32_t flags;
    } chans[] = {{2412, CHANNEL_G | CHANNEL_HT20}, {2437, CHANNEL_G | CHANNEL_HT40PLUS}, {2484, CHANNEL_B},
                 {2472, CHANNEL_G | CHANNEL_HT40MINUS}, {5180, CHANNEL_A | CHANNEL_HT20}};
    for (const auto& c : chans) {
        kel_hal_chan_entry e{};
        e.channel = c.mhz;
        e.channel_flags = c.flags;
        uint32_t cfg = 0;
        for (uint8_t i = 0; i < 2; i++)
            (void)kr7200EepromGetAntCfg(kh, &e, i, &cfg);
        kh->kh_curchan = &e;
        (void)kh->kh_set_tx_power_limit(kh, switches, 0, 0);
        kh->kh_olpc_temp_compensation(kh);
        kh->kh_curchan = nullptr;
        (void)kr7200EepromSetBoardValues(kh, &e);
        (void)kr7200EepromSetTransmitPower(kh, kr->kh_image, &e, (uint16_t)(switches & 0x1F), 0, 63, 63);
    }
    for (uint16_t i = 0; i < 6; i++)
        (void)kh->kh_get_spur_chan(kh, i, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return kel_fuzz::kr7200_image_run(
        data, size, kChips, {kr7240_layout::EEPROM_START, kr7240_layout::SIZE, kr7240_layout::checksum},
        [](kel_hal_config_block& config, uint8_t switches) {
            config.kc_common.kc_image_source = switches & 1;
            config.kc_common.kc_run_without_image = (switches >> 1) & 1;
            config.kc_common.kc_rssi_tx_power = (switches >> 2) & 1;
        },
        [](kel_hal* kh, uint8_t switches) {
            kh->kh_config.kh_tpcEnabled = (switches >> 3) & 1;
            exercise(kh, switches);
        });
}
