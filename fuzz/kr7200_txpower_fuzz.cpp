// kr7200 transmit power over arbitrary default-layout images: the input picks
// the chip, the channel, the transmit chain mask, the CTL code and the
// limits, then gives the image bytes (bytes past the input read as 0). The
// image goes straight into a fresh state block (no checks in front of it),
// the default layout's transmit-power step runs, and the curve and per-rate
// routines of the other two layouts run over the same bytes. A read outside
// the image, the curves or the tables, undefined arithmetic or a block left
// behind is a finding.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_chip.h"

namespace {

/* Revision registers of the default layout's chips. */
constexpr uint32_t kChips[] = {0x000000C1, 0x000000C0, 0x000401FF, 0x000801FF, 0x000800FF};

struct Chan {
    uint16_t mhz;
    uint32_t flags;
};
constexpr Chan kChans[] = {
    {2412, CHANNEL_2GHZ | CHANNEL_HT20}, {2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS},
    {2484, CHANNEL_B},                   {5180, CHANNEL_A},
    {5745, CHANNEL_5GHZ | CHANNEL_HT40MINUS}, {4920, CHANNEL_5GHZ | CHANNEL_HT20},
};

sim::Kr7200Chip& chip()
{
    static sim::Kr7200Chip* c = [] {
        kel_fuzz::machine();
        return new sim::Kr7200Chip();
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    const uint32_t srev = kChips[in.u8() % (sizeof kChips / sizeof kChips[0])];
    const Chan& which = kChans[in.u8() % (sizeof kChans / sizeof kChans[0])];
    kel_hal_chan_entry chan{};
    chan.channel = which.mhz;
    chan.channel_flags = which.flags;
    const uint8_t chainmask = in.u8() & 7;
    const uint16_t ctl = in.u8();
    const uint16_t limit = in.u8() & 0x7F;
    const uint16_t reg_max = in.u8() & 0x7F;
    const uint16_t ant_reduction = in.u8() & 0x3F;
    const uint8_t switches = in.u8();

    sim::Kr7200Chip& c = chip();
    c.reset();
    c.set_silicon_revision(srev);
    kel_hal_config_block config{};
    config.kc_common.kc_fast_clock = switches & 1;
    const size_t before = kel_fuzz::allocations();
    uint32_t status = 0;
    kel_hal_kr7200* kr = kr7200NewState(0x23, nullptr, nullptr, nullptr, c.base(), 0,
                                        kel_fuzz::machine().osdev.MemoryHandle, &config, &status);
    if (kr) {
        kel_hal* kh = &kr->kh;
        kr7200ReadRevisions(kh);
        kr->kh_eep_layout = KR7200_LAYOUT_DEFAULT;
        in.take(kr->kh_image, sizeof kr->kh_image);
        kr->kh_tx_chainmask = chainmask;
        kh->kh_tp_scale = (switches >> 1) & 7;
        kh->kh_config.kh_tpcEnabled = (switches >> 4) & 1;
        (void)kr7200EepromDefSetTransmitPower(kh, kr->kh_image, &chan, ctl, ant_reduction, reg_max, limit);

        /* The other layouts' routines over the same bytes. */
        int16_t powers[KR7200_RATE_POWERS] = {};
        (void)kr7200Eep4kSetPowerPerRateTable(kh, &chan, powers, ctl, ant_reduction, reg_max, limit, chainmask);
        (void)kr7240EepromSetPowerPerRateTable(kh, &chan, powers, ctl, ant_reduction, reg_max, limit, chainmask);
        uint8_t pdadc[KR7200_PDADC_ENTRIES];
        uint16_t bounds[KR7200_PD_GAINS];
        int16_t min_pwr = 0;
        const uint16_t overlap = kr->kh_image[0] & 0xF;
        const uint16_t gains = kr->kh_image[1] & 7;
        (void)kr7200Eep4kGetGainBoundariesAndPdadcs(kh, &chan, kr->kh_image + 123, kr->kh_image + 120, 3, overlap,
                                                    &min_pwr, bounds, pdadc, gains);
        (void)kr7240EepromGetGainBoundariesAndPdadcs(kh, &chan, kr->kh_image + 198, kr->kh_image + 195, 3, overlap,
                                                     &min_pwr, bounds, pdadc, gains);
        OS_FREE(kh->kh_os_context, kh);
    }
    kel_fuzz::check_no_leak(before);
    return 0;
}
