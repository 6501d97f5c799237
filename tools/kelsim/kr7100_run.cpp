/*
 * Runs a simulated kr7100 from the command line in one of two ways. kr7100_main has parse fill and
 * check the options, tries the requested chip through chip_channels, and then either calls run_hal
 * or copies the options into a DriverRunOptions for run_driver. run_hal drives the hardware layer
 * through its method pointers, and each step needs the one before it: without an attach there is
 * no channel list, without a matching channel no reset, and after a failed reset no calibration.
 * Refused options give 2; otherwise the run's own result is returned.
 */
#include "tools/kelsim/kr7100_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"
#include "tools/kelsim/driver_run.h"
#include "tools/kelsim/hal_run.h"
#include "tools/kelsim/run_checks.h"

namespace kelsim {

namespace {

// Three fields start with a value that means "not given". parse replaces it in mac_rev and channel
// once all options are read, while ap_channel keeps its 0 until kr7100_main fills in the driver
// run.
struct Kr7100Options {
    bool hal = false;
    uint16_t devid = 0x13;
    uint32_t mac_version = 10;
    uint32_t mac_rev = 0xFF;   // 0xFF: the first revision the driver takes for the version
    uint16_t channel = 0;      // 0: 2412
    uint16_t country = 840;
    uint8_t ap_channel = 0;    // 0: 6
    std::string pcap;
    std::string wpa2;          // the passphrase of a WPA2-PSK access point
};

/* A revision the driver takes for each MAC version it supports. */
uint32_t default_rev(uint32_t mac)
{
    // A version without a case gets revision 0 and is not refused here; the trial attach in
    // kr7100_main comes later.
    switch (mac) {
    case 5: return 6;
    case 7: return 3;
    case 9: return 1;
    case 10: return 5;
    default: return 0;
    }
}

/* The radio the chip answers with: a kr7120 on MAC 5, the version's own otherwise. */
uint8_t radio_of(uint32_t mac) { return mac == 5 ? 0x36 : 0; }

// Base 0 lets the text choose its own base: "0x13" and "19" both give 19, and "010" gives 8. On
// failure a message is printed and *out is left alone.
bool number(const char* name, const char* text, unsigned long min, unsigned long max, unsigned long* out)
{
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise be taken
    // for one from this text.
    errno = 0;
    const unsigned long v = text ? std::strtoul(text, &end, 0) : 0;
    // The minus sign is tested by hand because strtoul accepts "-1" and wraps it to a huge value.
    // A non-null *end catches trailing text such as "12x".
    if (!text || !*text || *text == '-' || !end || *end || errno) {
        std::fprintf(stderr, "kelsim: %s: \"%s\" is not a number\n", name, text ? text : "");
        return false;
    }
    if (v < min || v > max) {
        std::fprintf(stderr, "kelsim: %s: %s is out of range (0x%lx-0x%lx)\n", name, text, min, max);
        return false;
    }
    *out = v;
    return true;
}

// On false *o may be partly filled, so the caller must not run with it.
bool parse(int argc, char** argv, Kr7100Options* o)
{
    OptionsSeen seen;
    bool pcap = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Null when the option is the last argument; the branches that take a value have to cope
        // with that.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Handled ahead of the seen check, so repeating --hal is accepted.
        if (a == "--hal") {
            o->hal = true;
            continue;
        }
        if (a != "--hal" && !seen.first(a))
            return false;
        if (a == "--wpa2") {
            if (!passphrase_value(v, &o->wpa2))
                return false;
            i++;
            continue;
        }
        if (a == "--pcap") {
            // Kept apart from o->pcap so that an empty file name still counts as a given option in
            // the checks after the loop.
            pcap = true;
            if (!v) {
                std::fprintf(stderr, "kelsim: --pcap needs a file\n");
                return false;
            }
            o->pcap = argv[++i];
            continue;
        }
        if (a == "--devid" || a == "--mac-version" || a == "--mac-rev" || a == "--channel" || a == "--country" ||
            a == "--ap-channel") {
            // The limits also protect the "not given" values: --mac-rev stops at 15, so 0xFF
            // cannot be typed, and --channel and --ap-channel start above 0. They fit the fields
            // too, so the casts below lose nothing.
            const unsigned long max = a == "--devid" ? 0xFFFF : a == "--mac-version" ? 15 : a == "--mac-rev" ? 15
                                      : a == "--channel" ? 5825 : a == "--country" ? 999 : 165;
            const unsigned long min = a == "--channel" ? 2412 : a == "--ap-channel" ? 1 : 0;
            const bool hex = a == "--devid" || a == "--mac-version";
            const std::string range = std::to_string(min) + "-" + std::to_string(max);
            // Only the device id and the MAC version go through number() and may be written in
            // hex; the other values go through decimal_value, which also gets the range as text.
            if (hex ? !number(a.c_str(), v, min, max, &n) : !decimal_value(a.c_str(), v, min, max, range.c_str(), &n))
                return false;
            i++;
            if (a == "--devid")
                o->devid = (uint16_t)n;
            else if (a == "--mac-version")
                o->mac_version = (uint32_t)n;
            else if (a == "--mac-rev")
                o->mac_rev = (uint32_t)n;
            else if (a == "--channel")
                o->channel = (uint16_t)n;
            else if (a == "--country")
                o->country = (uint16_t)n;
            else
                o->ap_channel = (uint8_t)n;
            continue;
        }
        // The parse ends here whichever way family_lacks answers; its answer only decides whether
        // the general message is printed.
        if (!family_lacks(o->devid, a))
            std::fprintf(stderr, "kelsim: %s is not an option of a kr7100 run\n", argv[i]);
        return false;
    }
    // Rules between options wait until the loop is over, so the order on the command line does not
    // matter.
    if (o->hal && !o->wpa2.empty()) {
        std::fprintf(stderr, "kelsim: --wpa2 is an option of the whole-driver run (without --hal)\n");
        return false;
    }
    if (o->hal && o->ap_channel) {
        std::fprintf(stderr, "kelsim: --ap-channel is an option of the whole-driver run (without --hal)\n");
        return false;
    }
    // Must stay ahead of the 2412 default below: with channel already filled in, every
    // whole-driver run would be refused. The country is compared with its default, so an explicit
    // --country 840 passes.
    if (!o->hal && (o->channel || o->country != 840)) {
        std::fprintf(stderr, "kelsim: --channel and --country are options of the hardware-layer run (--hal)\n");
        return false;
    }
    if (o->hal && pcap) {
        std::fprintf(stderr, "kelsim: --pcap: the kr7100's hardware-layer run does not put the chip on the air (its "
                             "whole-driver run does)\n");
        return false;
    }
    if (pcap && !capture_path_usable(o->pcap))
        return false;
    // Done after the loop because --mac-version may come anywhere. Given --mac-version 5 alone,
    // the revision becomes 6.
    if (o->mac_rev == 0xFF)
        o->mac_rev = default_rev(o->mac_version);
    if (!o->channel)
        o->channel = 2412;
    return true;
}

// A null radio table is printed as "none" and not followed.
const char* radio_name(const kel_hal_kr7100* k) { return k->kh_radioIni ? k->kh_radioIni->name : "none"; }

/* The hardware layer alone: attach, channel list, reset, calibration, detach. */
int run_hal(const Kr7100Options& o)
{
    // The value the lambda returns comes from run.teardown(), and run_hal returns what hal_run
    // makes of it.
    return hal_run([&] {
        sim::Kr7100ChipConfig cc;
        cc.devid = o.devid;
        cc.mac_version = o.mac_version;
        cc.mac_rev = o.mac_rev;
        cc.radio_5g_rev = radio_of(o.mac_version);
        // Declared before the adapter, which is built on chip.base(): locals are destroyed in
        // reverse order, so the chip outlives it.
        sim::Kr7100Chip chip(cc);
        const uint8_t mac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x71, 0x00};
        // The image has to be in place before run.attach; its version, power layout and address
        // are printed from the attached state below.
        chip.eeprom() = sim::kr7100_eeprom_words(sim::kr7100_image_for(cc.mac_version, cc.radio_5g_rev, mac));
        HalRunAdapter run(o.devid, chip.base(), chip.bus().size(), (NDIS_HANDLE)0x4B46);
        std::printf("kelsim: simulated kr7100, PCI %04x:%04x, MAC version %u revision %u\n", run.pci().vendor_id(),
                    run.pci().device_id(), cc.mac_version, cc.mac_rev);

        kel_hal_config_block config{};
        kel_hal* kh = run.attach(&config);
        // With a null handle everything through the detach is skipped and only the teardown is
        // left.
        if (kh) {
            kel_hal_kr7100* k = kr7100_from_hal(kh);
            uint8_t hw[6];
            kh->kh_get_mac_address(kh, hw);
            std::printf("hardware layer: attached (%s), MAC %u rev %u, PHY rev 0x%x, radio %s rev 0x%x; image 0x%x "
                        "layout %u, MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                        kel_hal_get_device_info(kh, 0) == KH_MAGIC_KR7100 ? "kr7100 family" : "ANOTHER family",
                        kh->kh_mac_version, kh->kh_mac_rev, kh->kh_phy_rev, radio_name(k), kh->kh_analog_5ghz_rev,
                        k->kh_eeImage.version, k->kh_eeImage.power_layout, hw[0], hw[1], hw[2], hw[3], hw[4],
                        hw[5]);
            std::vector<kel_channel> chans;
            const uint32_t nchans = run.channels(kh, o.country, &chans);
            if (nchans)
                std::printf("channel list: country %u, %u channels\n", o.country, nchans);
            // 3000 MHz divides the bands: 2412 is looked up as CHANNEL_G, 5180 as CHANNEL_A. An
            // empty list or no match leaves target null, and the run goes on to the detach.
            kel_channel* target =
                nchans ? run.find(chans, nchans, o.channel, o.channel < 3000 ? CHANNEL_G : CHANNEL_A) : nullptr;
            if (target) {
                // The count is taken beforehand so that the line below shows only the resets made
                // by kh_reset, not those of the attach.
                const uint32_t resets = chip.resets();
                uint32_t st = 0;
                const bool ok = kh->kh_reset(kh, HAL_M_STA, target, 0, 1, 1, 0, false, &st, false);
                std::printf("reset: onto %u MHz %s: %s (status %u), chip resets %u, synthesiser at %u MHz, "
                            "interrupt mask 0x%x\n",
                            target->channel, o.channel < 3000 ? "11g" : "11a", ok ? "done" : "FAILED", st,
                            chip.resets() - resets, chip.tuned_mhz(), chip.bus().peek(0x00A0));
                // A reset that reports success still fails the run if the synthesiser is on
                // another frequency. The calibrations below depend on ok alone.
                if (!ok || chip.tuned_mhz() != o.channel)
                    run.fail();
                // Each pass first lets the platform run for 100 ms, so the second comes about 200
                // ms after the reset. An IQ calibration still running is only reported; a false
                // return fails the run.
                for (int pass = 1; ok && pass <= 2; pass++) {
                    plat::run_for_ms(100);
                    bool done = false;
                    uint32_t sched = 1;
                    const bool cal = kh->kh_calibration(kh, target, 1, true, &done, false, &sched);
                    // May be null, in which case the noise floor is printed as 0.
                    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, target);
                    std::printf("periodic calibration %d: %s, IQ %s (state %u), noise floor %d dBm, RF gain state "
                                "%u\n",
                                pass, cal ? "ran" : "FAILED", done ? "done" : "running", k->kh_iqCalState,
                                e ? e->raw_noise_floor : 0, kh->kh_get_rf_gain(kh));
                    if (!cal)
                        run.fail();
                }
            }
            // Neither kh nor k is used after this; the sleep state is asked of the chip itself.
            kh->kh_detach(kh);
            std::printf("detach: chip %s\n", chip.asleep() ? "in full sleep" : "awake");
        }
        return run.teardown();
    });
}

}  // namespace

uint16_t devid_option(int argc, char** argv)
{
    // The bound guarantees a value after the match, so a trailing --devid gives 0. The first match
    // wins and nothing is reported; parse reads the option again with its range check.
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--devid") == 0)
            return (uint16_t)std::strtoul(argv[i + 1], nullptr, 0);
    return 0;
}

int kr7100_main(int argc, char** argv)
{
    Kr7100Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "kelsim --help lists the options\n");
        return 2;
    }
    // The chip the run makes, attached on a scratch adapter first, its
    // channel list built for the country: what it refuses ends the run here.
    ChipUnderTest chip;
    chip.devid = o.devid;
    chip.mac_version = o.mac_version;
    chip.mac_rev = o.mac_rev;
    chip.country = o.hal ? o.country : 0;
    std::vector<kel_channel> chans;
    // Evaluation order matters: chip_channels fills chans, and the checks after it read that list.
    // At most one of them applies, and an access point channel is checked only if one was given.
    if (!chip_channels(chip, &chans) || (o.hal && !hal_channel_usable(chip, chans, o.channel, 0)) ||
        (!o.hal && o.ap_channel && !ap_channel_usable(chip, chans, o.ap_channel))) {
        std::fprintf(stderr, "kelsim --help lists the options\n");
        return 2;
    }
    if (o.hal)
        return run_hal(o);
    // The channel and country are not carried over, since parse refuses other than default values
    // for them without --hal.
    DriverRunOptions d;
    d.pcap = o.pcap;
    d.ap_channel = o.ap_channel ? o.ap_channel : 6;
    d.wpa2 = o.wpa2;
    d.devid = o.devid;
    d.mac_version = o.mac_version;
    d.mac_rev = o.mac_rev;
    return run_driver(d);
}

}  // namespace kelsim
