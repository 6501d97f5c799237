/*
 * Takes a simulated kr7200-family chip through the hardware layer alone, from attach to detach,
 * with options the caller has already parsed. run_kr7200_hal builds the chip and its EEPROM image,
 * attaches through a HalRunAdapter, and passes the capabilities read from the handle on to the
 * reset and the calibrations. The small helpers turn layout, width and calibration state into
 * printed words and work out the frequency the reset is checked against. Failures are recorded
 * with run.fail(), and the teardown gives the result.
 */
#include "tools/kelsim/kr7200_run.h"

#include <cstdio>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_state.h"
#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7200/kr7200_images.h"
#include "tools/kelsim/hal_run.h"

namespace kelsim {

namespace {

const char* layout_name(uint32_t layout)
{
    switch (layout) {
    case KR7200_LAYOUT_DEFAULT: return "default";
    case KR7200_LAYOUT_4K: return "4k";
    case KR7200_LAYOUT_7240: return "7240-type";
    default: return "unknown";
    }
}

// Whatever is neither HT40 flag prints as "ht20", including the default width of 0.
const char* width_name(uint32_t width)
{
    return width == CHANNEL_HT40PLUS ? "ht40+" : width == CHANNEL_HT40MINUS ? "ht40-" : "ht20";
}

/* The centre the synthesiser is tuned to for a channel of this width. */
uint32_t centre_mhz(uint16_t mhz, uint32_t width)
{
    // An HT40 channel is centred 10 MHz from its primary 20 MHz channel, towards the extension:
    // 2412 gives 2422 for HT40PLUS, 2462 gives 2452 for HT40MINUS, and HT20 stays on the channel
    // itself.
    return width == CHANNEL_HT40PLUS ? mhz + 10u : width == CHANNEL_HT40MINUS ? mhz - 10u : mhz;
}

const char* cal_state(const kel_hal_kr7200* kr, const kr7200CalState& cs, uint32_t type)
{
    // The supported mask is tested first, so the state of a calibration this chip does not support
    // is never shown as if it meant something.
    if (!(kr->kh_supported_cals & type))
        return "not run";
    // Indexed by cs_state, so the order must follow its numbering from 0 to 3; a larger value
    // prints "?".
    static const char* const names[] = {"idle", "waiting", "running", "done"};
    return cs.cs_state < 4 ? names[cs.cs_state] : "?";
}

}  // namespace

uint32_t kr7200_rev(uint32_t mac, uint32_t rev)
{
    // An explicit revision is passed through unchecked. With kKr7200DefaultRev, version 0x0C gives
    // 1, 0xC0 gives 2, and a version not listed gives 0.
    if (rev != kKr7200DefaultRev)
        return rev;
    switch (mac) {
    case 0x0C: case 0x0D: case 0x80: case 0x180: return 1;
    case 0xC0: return 2;
    default: return 0;
    }
}

int run_kr7200_hal(const Kr7200HalOptions& o)
{
    return hal_run([&] {
        sim::Kr7200ChipConfig cc;
        cc.devid = o.devid;
        cc.mac_version = o.mac_version;
        cc.mac_rev = kr7200_rev(o.mac_version, o.mac_rev);
        // Has to outlive the adapter built on its base address, hence the order of the
        // declarations.
        sim::Kr7200Chip chip(cc);
        const uint8_t address[6] = {0x00, 0x0A, 0x4B, 0x45, 0x72, 0x00};
        chip.eeprom() = sim::kr7200_typical_eeprom(cc.mac_version, address);
        HalRunAdapter run(o.devid, chip.base(), chip.bus().size(), (NDIS_HANDLE)0x4B47);
        std::printf("kelsim: simulated kr7200 family, PCI %04x:%04x, MAC version 0x%x revision %u\n",
                    run.pci().vendor_id(), run.pci().device_id(), cc.mac_version, cc.mac_rev);

        kel_hal_config_block config{};
        // Set before the attach, which is where the configuration is handed over.
        config.kc_ht_enable = 1;
        kel_hal* kh = run.attach(&config);
        if (kh) {
            kel_hal_kr7200* kr = kr7200_from_hal(kh);
            uint8_t hw[6];
            kh->kh_get_mac_address(kh, hw);
            const bool family = kel_hal_get_device_info(kh, 0) == KH_MAGIC_KR7200;
            std::printf("hardware layer: attached (%s), MAC 0x%x rev %u, PHY rev 0x%x; image %s layout, "
                        "minor %u, MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                        family ? "kr7200 family" : "ANOTHER family", kh->kh_mac_version, kh->kh_mac_rev,
                        kh->kh_phy_rev, layout_name(kr->kh_eep_layout), kr7200EepromGetParam(kh, KR7200_EEP_MINOR_REV),
                        hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
            // Another family counts as a failure even if the later steps succeed.
            if (!family)
                run.fail();
            // A reference into the handle, so it is good only until the detach. Its chain masks
            // are used for both the reset and the calibrations.
            const kel_hal_caps& caps = kh->kh_caps;
            std::printf("capabilities: modes 0x%x; chains tx 0x%x rx 0x%x; key cache %u\n", caps.hc_wireless_modes,
                        caps.hc_tx_chainmask, caps.hc_rx_chainmask, caps.hc_keycache_size);

            std::vector<kel_channel> chans;
            const uint32_t nchans = run.channels(kh, o.country, &chans);
            if (nchans)
                std::printf("channel list: country %u, %u channels\n", o.country, nchans);
            // The lookup needs band and width together: 5180 with HT40PLUS asks for CHANNEL_5GHZ |
            // CHANNEL_HT40PLUS. If nothing matches, reset and calibration are skipped.
            const uint32_t band = o.channel < 3000 ? CHANNEL_2GHZ : CHANNEL_5GHZ;
            kel_channel* target = nchans ? run.find(chans, nchans, o.channel, band | o.width) : nullptr;
            if (target) {
                // Counts from before the reset, subtracted below so that the resets done during
                // the attach are left out.
                const uint32_t cold = chip.rtc_resets(3), warm = chip.rtc_resets(1);
                uint32_t st = 0;
                const bool ok = kh->kh_reset(kh, HAL_M_STA, target, 0, caps.hc_tx_chainmask, caps.hc_rx_chainmask,
                                             0, true, &st, false);
                std::printf("reset: onto %u MHz %s: %s (status %u), RTC resets warm %u cold %u, synthesiser at %u "
                            "MHz\n",
                            target->channel, width_name(o.width), ok ? "done" : "FAILED", st,
                            chip.rtc_resets(1) - warm, chip.rtc_resets(3) - cold, chip.tuned_mhz());
                // Compared with the centre, not the channel number: 2412 with HT40PLUS must leave
                // the synthesiser at 2422.
                if (!ok || chip.tuned_mhz() != centre_mhz(o.channel, o.width))
                    run.fail();
                // Only a reset that succeeded is followed by calibration. 100 ms pass before each
                // round, and unfinished calibrations are printed without failing the run.
                for (int pass = 1; ok && pass <= 2; pass++) {
                    plat::run_for_ms(100);
                    bool done = false;
                    uint32_t sched = 0;
                    const bool cal =
                        kh->kh_calibration(kh, target, caps.hc_rx_chainmask, true, &done, false, &sched);
                    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, target);
                    std::printf("periodic calibration %d: %s, %s; IQ %s, ADC gain %s, ADC DC %s; noise floor %d\n",
                                pass, cal ? "ran" : "FAILED", done ? "all done" : "running",
                                cal_state(kr, kr->kh_cal_iq, KR7200_CAL_IQ),
                                cal_state(kr, kr->kh_cal_adc_gain, KR7200_CAL_ADC_GAIN),
                                cal_state(kr, kr->kh_cal_adc_dc, KR7200_CAL_ADC_DC), e ? e->raw_noise_floor : 0);
                    if (!cal)
                        run.fail();
                }
            }
            kh->kh_detach(kh);
            // Read from the chip's register because the handle is finished with: bit 0 of
            // kRtcForceWake clear means asleep. A chip left awake fails the run.
            const bool asleep = !(chip.bus().peek(sim::Kr7200Chip::kRtcForceWake) & 1);
            std::printf("detach: chip %s\n", asleep ? "in full sleep" : "awake");
            if (!asleep)
                run.fail();
        }
        // Reached after a failed attach as well, so the adapter is torn down on both paths.
        return run.teardown();
    });
}

}  // namespace kelsim
