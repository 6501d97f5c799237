// kelsim: runs the driver on a simulated adapter and prints what happened.
//
// By default it runs the whole driver from its entry (driver_run.cpp): the
// host loads it, initialises and restarts the adapter on a simulated kr7300
// sitting on the simulated air beside the scripted access point, scans,
// lists the BSS found, connects (open system), sends a frame to the AP and
// takes one from it, disconnects, pauses, halts and unloads; --pcap keeps
// the air.
//
// With --hal it brings the kr7300 hardware layer up alone through the attach
// dispatch (identity, calibration image from the board's EEPROM,
// capabilities, the regulatory channel list for a country), sets up the
// Bluetooth message interface with its GPM ring in DMA memory, resets onto
// a channel with its calibrations, runs one periodic calibration, detaches
// and checks that nothing is left; with --pcap the chip sits on the air
// beside the scripted access point while it runs on the channel.
//
// Any failure, verifier report or leak fails the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_aic.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/pcap_writer.h"
#include "sim/peers/scripted_ap.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_baseband.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tools/kelsim/driver_run.h"
#include "tools/kelsim/kr7100_run.h"
#include "tools/kelsim/kr7200_run.h"
#include "tools/kelsim/run_checks.h"

namespace {

// What the command line settled, starting from a kr7300's identity and a reset onto 2412 MHz at
// HT20. The given flags exist because a value alone cannot show whether it was typed: --ap-channel
// 6 equals the default, yet it must still be refused beside --hal. main may change the identity
// defaults before parse fills in the rest.
struct Options {
    bool hal = false;
    const char* hal_option = nullptr;   // the first option only --hal takes
    uint16_t country = 840;
    uint16_t image_regdomain = 0;
    bool regdomain_given = false;
    uint16_t devid = 0x30;
    uint32_t mac_version = 0x280;
    uint32_t mac_rev = 3;
    uint16_t channel = 2412;
    uint32_t width = CHANNEL_HT20;
    int64_t run_ms = 100;
    bool run_ms_given = false;
    bool quiet_channels = false;
    uint8_t ap_channel = 6;
    bool ap_channel_given = false;
    std::string pcap;
    std::string wpa2;   // the passphrase of a WPA2-PSK access point
    bool amp_pals = false;   // two adapters as Bluetooth AMPs linked over the air
    bool chip_identity = false;   // --devid, --mac-version, --mac-rev serve the whole-driver run too
};

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: kelsim [--ap-channel N] [--wpa2 PASSPHRASE] [--pcap FILE]\n"
                 "       kelsim --amp-pals [--pcap FILE]\n"
                 "       kelsim --hal [--country N] [--regdomain 0xNN] [--devid 0xNN] [--mac-version 0xNNN]\n"
                 "              [--mac-rev N] [--channel MHZ] [--width ht20|ht40+|ht40-] [--run-ms N] [--brief]\n"
                 "              [--pcap FILE]\n"
                 "Loads the driver on a simulated kr7300 on the simulated air beside a scripted access point\n"
                 "(on channel 6, or the channel --ap-channel gives: one the chip's channel list for the driver's\n"
                 "default country has, 1-11 or a 5 GHz channel on a dual-band chip), scans, lists the\n"
                 "BSS found, connects, moves a data frame each way, disconnects, halts and unloads, and prints\n"
                 "each step. --wpa2 asks for a WPA2-PSK access point with that passphrase (8-63 ASCII characters,\n"
                 "each 32-126): the host's supplicant runs the four-way handshake over the data path and installs\n"
                 "the keys through the key OIDs, and the data frames go under CCMP.\n"
                 "--amp-pals instead loads it on two simulated kr7300s, each a Bluetooth high-speed AMP with its\n"
                 "own Bluetooth-side driver, the host playing both Bluetooth hosts: a physical link created on\n"
                 "the first and accepted on the second (AMP_ASSOCs crossed), the security handshake on the air,\n"
                 "logical links, L2CAP data each way, the disconnection; with --pcap each side's HCI traffic\n"
                 "goes to FILE.h4A.pcap and FILE.h4B.pcap.\n"
                 "--hal instead attaches the kr7300 hardware layer alone, resets it onto the channel\n"
                 "and prints each step; with --devid a kr7200-family PCI id (0x24, ...) the kr7200's\n"
                 "(--mac-version 0x0C, 0x40, 0x80, 0xC0, 0x140, 0x180). Without --hal such a --devid runs the\n"
                 "whole driver on that kr7200-family chip instead of the kr7300; a kr7100-family id, on a\n"
                 "kr7100. Decimal values take decimal digits only; --regdomain, --devid and --mac-version also\n"
                 "hexadecimal (0x). A bad option or value, an option given twice, a capture file that cannot be\n"
                 "written, a chip identity, country, image domain or channel the hardware layer refuses, or an\n"
                 "access point's channel the chip or the country cannot use ends the run with status 2 before it\n"
                 "starts, the option named with the values it takes; --help anywhere prints this.\n\n");
    kelsim::print_device_ids(out);
    std::fprintf(out, "\n%s", kelsim::kStandIns);
}

// A numeric option: its range, and where its value goes.
struct NumberOption {
    const char* name;
    unsigned long min, max;
    // A plain function pointer, so a row's lambda captures nothing and gets the Options as an
    // argument. The setters narrow without checking: parse must have held the value to min and max
    // first, which keeps 165 inside the uint8_t of --ap-channel and 0xFFFF inside the uint16_t of
    // --devid.
    void (*set)(Options*, unsigned long);
    bool hex;            // also hexadecimal (an identity or a register value); else decimal only
    const char* range;   // as told when a value is refused
};

// parse looks options up here by name, so a new numeric option needs a row here and a mention in
// usage. Unless the hal_option test in parse names it too, it counts as an option that only --hal
// takes. The range text repeats min and max and has to change with them.
const NumberOption kNumberOptions[] = {
    {"--country", 0, 999, [](Options* o, unsigned long v) { o->country = (uint16_t)v; }, false, "0-999"},
    {"--regdomain", 0, 0xFFFF,
     [](Options* o, unsigned long v) {
         o->image_regdomain = (uint16_t)v;
         o->regdomain_given = true;
     },
     true, "0-0xFFFF"},
    {"--devid", 0, 0xFFFF, [](Options* o, unsigned long v) { o->devid = (uint16_t)v; }, true, "0-0xFFFF"},
    {"--mac-version", 0, 0x3FFF, [](Options* o, unsigned long v) { o->mac_version = (uint32_t)v; }, true,
     "0-0x3FFF"},
    {"--mac-rev", 0, 15, [](Options* o, unsigned long v) { o->mac_rev = (uint32_t)v; }, false, "0-15"},
    {"--channel", 2412, 5825, [](Options* o, unsigned long v) { o->channel = (uint16_t)v; }, false,
     "2412-5825 MHz"},
    {"--run-ms", 0, 3600000,
     [](Options* o, unsigned long v) {
         o->run_ms = (int64_t)v;
         o->run_ms_given = true;
     },
     false, "0-3600000"},
    {"--ap-channel", 1, 165,
     [](Options* o, unsigned long v) {
         o->ap_channel = (uint8_t)v;
         o->ap_channel_given = true;
     },
     false, "1-165"},
};

// Tells whether the option itself was typed, which o.pcap cannot: that string is empty both
// without --pcap and with an empty value. parse uses the answer to decide whether to check the
// path, main to refuse a capture that the kr7200 hardware-layer run would not make.
bool seen_pcap(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--pcap") == 0)
            return true;
    return false;
}

// Reads the options; false after naming what was wrong on standard error.
bool parse(int argc, char** argv, Options* o)
{
    kelsim::OptionsSeen seen;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool identity = a == "--devid" || a == "--mac-version" || a == "--mac-rev";
        // Remembers the first option outside the whole-driver set but does not refuse it yet,
        // because --hal may still follow: in "--country 276 --hal" the name is kept and then
        // passes the check after the loop. The identity options are exempt only once chip_identity
        // is set, so main has to set that before it calls parse.
        if (a != "--pcap" && a != "--hal" && a != "--ap-channel" && a != "--wpa2" && a != "--amp-pals" &&
            !(o->chip_identity && identity) && !o->hal_option)
            o->hal_option = argv[i];
        const NumberOption* number = nullptr;
        for (const NumberOption& n : kNumberOptions)
            if (a == n.name)
                number = &n;
        const bool takes_value = number || a == "--width" || a == "--wpa2" || a == "--pcap";
        // Repeats are caught before the value is read, so a second value cannot silently replace
        // the first.
        if (takes_value && !seen.first(a))
            return false;
        if (number) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelsim: %s needs a value\n", number->name);
                return false;
            }
            // Stepping i here consumes the value, so the loop does not take it for the next option
            // name.
            const char* text = argv[++i];
            unsigned long v = 0;
            if (!number->hex) {
                if (!kelsim::decimal_value(number->name, text, number->min, number->max, number->range, &v))
                    return false;
                number->set(o, v);
                continue;
            }
            char* end = nullptr;
            // strtoul sets errno on overflow but never clears it, so a stale error would make a
            // good number look bad. Base 0 lets the 0x prefix select hexadecimal: 0x30 and 48 give
            // the same id.
            errno = 0;
            v = std::strtoul(text, &end, 0);
            // strtoul accepts a leading minus and wraps, turning -1 into the largest unsigned
            // long, so a sign is refused on the text itself. *end catches trailing characters, as
            // in 0x30z, and errno a number too large for the type.
            if (!*text || *text == '-' || *text == '+' || !end || *end || errno) {
                std::fprintf(stderr, "kelsim: %s: \"%s\" is not a number\n", number->name, text);
                return false;
            }
            if (v < number->min || v > number->max) {
                std::fprintf(stderr, "kelsim: %s: %s is out of range (%s)\n", number->name, text, number->range);
                return false;
            }
            number->set(o, v);
        } else if (a == "--hal") {
            o->hal = true;
        } else if (a == "--width") {
            // With nothing after --width the text is empty, matches no width and ends in the same
            // refusal as a wrong one.
            const std::string w = i + 1 < argc ? argv[++i] : "";
            if (w == "ht20")
                o->width = CHANNEL_HT20;
            else if (w == "ht40+")
                o->width = CHANNEL_HT40PLUS;
            else if (w == "ht40-")
                o->width = CHANNEL_HT40MINUS;
            else {
                std::fprintf(stderr, "kelsim: --width: \"%s\" is not ht20, ht40+ or ht40-\n", w.c_str());
                return false;
            }
        } else if (a == "--amp-pals") {
            o->amp_pals = true;
        } else if (a == "--brief") {
            o->quiet_channels = true;
        } else if (a == "--wpa2") {
            if (!kelsim::passphrase_value(i + 1 < argc ? argv[++i] : nullptr, &o->wpa2))
                return false;
        } else if (a == "--pcap") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelsim: --pcap needs a file\n");
                return false;
            }
            o->pcap = argv[++i];
        } else {
            std::fprintf(stderr, "kelsim: unknown option %s\n", argv[i]);
            return false;
        }
    }
    // An id the driver does not take is named first: it decides the family.
    if (!kelsim::devid_usable(o->devid))
        return false;
    // The checks from here on weigh options against each other, so they wait until the whole line
    // has been read; the order in which the options were typed does not matter.
    if (o->hal_option && !o->hal) {
        std::fprintf(stderr, "kelsim: %s is an option of the hardware-layer run (--hal)\n", o->hal_option);
        return false;
    }
    if (o->hal && o->ap_channel_given) {
        std::fprintf(stderr, "kelsim: --ap-channel is an option of the whole-driver run (without --hal)\n");
        return false;
    }
    if (o->hal && !o->wpa2.empty()) {
        std::fprintf(stderr, "kelsim: --wpa2 is an option of the whole-driver run (without --hal)\n");
        return false;
    }
    // hal_option needs no test here: without --hal the check above has already refused it, and
    // with --hal this condition does. chip_identity is true when --devid named a kr7200-family
    // chip, which this run does not use.
    if (o->amp_pals && (o->hal || o->ap_channel_given || !o->wpa2.empty() || o->chip_identity)) {
        std::fprintf(stderr, "kelsim: --amp-pals runs two kr7300s without an access point: it takes only --pcap\n");
        return false;
    }
    if (seen_pcap(argc, argv) && !kelsim::capture_path_usable(o->pcap))
        return false;
    return true;
}

// Names the set mode bits in table order, separated by spaces: KH_MODE_11B with KH_MODE_11G gives
// "11b 11g" whatever their bit positions. A bit without a row is left out, so "none" means that no
// named bit is set.
std::string mode_text(uint32_t modes)
{
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{KH_MODE_11A, "11a"},         {KH_MODE_11B, "11b"},         {KH_MODE_11G, "11g"},
                 {KH_MODE_11NG_HT20, "11ng20"}, {KH_MODE_11NA_HT20, "11na20"}, {KH_MODE_11NG_HT40PLUS, "11ng40+"},
                 {KH_MODE_11NG_HT40MINUS, "11ng40-"}, {KH_MODE_11NA_HT40PLUS, "11na40+"},
                 {KH_MODE_11NA_HT40MINUS, "11na40-"}};
    std::string s;
    for (const auto& n : names)
        if (modes & n.bit)
            s += std::string(s.empty() ? "" : " ") + n.name;
    return s.empty() ? "none" : s;
}

// Describes a channel from its flags alone, band first; a channel without CHANNEL_2GHZ is shown as
// 5G. For example, the 2 GHz, OFDM and HT20 flags together give "2G ofdm ht20".
std::string channel_text(const kel_channel& c)
{
    std::string s = (c.channel_flags & CHANNEL_2GHZ) ? "2G" : "5G";
    if (c.channel_flags & CHANNEL_CCK)
        s += " cck";
    if (c.channel_flags & CHANNEL_OFDM)
        s += " ofdm";
    if (c.channel_flags & CHANNEL_HT20)
        s += " ht20";
    if (c.channel_flags & CHANNEL_HT40PLUS)
        s += " ht40+";
    if (c.channel_flags & CHANNEL_HT40MINUS)
        s += " ht40-";
    if (c.channel_flags & CHANNEL_PASSIVE)
        s += " passive";
    return s;
}

// At file scope so that main's verifier sink can count without a capture. Only the kr7300
// hardware-layer run in main uses it.
int g_verifier_reports = 0;

}  // namespace

// Any value without a case of its own ends as the built-in template, so a new calibration source
// needs a case here or the run's output will misname it.
const char* source_name(uint32_t source)
{
    switch (source) {
    case KR7300_CAL_SOURCE_FLASH:
        return "flash";
    case KR7300_CAL_SOURCE_EEPROM:
        return "EEPROM";
    case KR7300_CAL_SOURCE_OTP:
        return "OTP";
    default:
        return "built-in template";
    }
}

// Chooses the run in stages: help, then the chip family from the device id, then the options, then
// a trial attach where the choice of chip or channel calls for one, and last the run itself. The
// kr7100, the kr7200 hardware-layer and the whole-driver runs return from their own functions;
// what remains below is the kr7300 hardware layer. A refused option gives 2, a failed run 1 and a
// good one 0.
int main(int argc, char** argv)
{
    Options o;
    // Searched for ahead of everything else, so help is printed even when another option on the
    // line is wrong.
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    // The device id is looked up before parse because it decides who reads the line: a kr7100 run
    // gets the untouched arguments and parses them itself.
    if (kelsim::is_kr7100_devid(kelsim::devid_option(argc, argv)))
        return kelsim::kr7100_main(argc, argv);
    const bool kr7200 = kelsim::is_kr7200_devid(kelsim::devid_option(argc, argv));
    // These defaults go in before parse, so that a typed --mac-version or --mac-rev replaces them;
    // set afterwards, they would overwrite what the user asked for. parse also reads
    // chip_identity, to accept the identity options without --hal.
    if (kr7200) {
        o.mac_version = kelsim::kKr7200DefaultMac;
        o.mac_rev = kelsim::kKr7200DefaultRev;
        o.chip_identity = true;
    }
    auto refused = [] {
        std::fprintf(stderr, "kelsim --help lists the options\n");
        return 2;
    };
    if (!parse(argc, argv, &o))
        return refused();
    if (kr7200 && o.hal) {
        // The family's hardware-layer run has fixed steps off the air on an
        // image of its own: what it would ignore is refused.
        const char* why = nullptr;
        if (seen_pcap(argc, argv))
            why = "--pcap: the kr7200 family's hardware-layer run does not put the chip on the air (the kr7300's "
                  "--hal and every whole-driver run do)";
        else if (o.regdomain_given)
            why = "--regdomain: only the kr7300's hardware-layer run sets its calibration image's regulatory domain";
        else if (o.run_ms_given)
            why = "--run-ms: the kr7200 family's hardware-layer run has fixed steps (two periodic calibrations 100 ms "
                  "apart)";
        if (why) {
            std::fprintf(stderr, "kelsim: %s\n", why);
            return refused();
        }
    }
    // The chip the run makes, attached on a scratch adapter first: an
    // identity its family's attach refuses, a country or image domain the
    // regulatory table lacks, a channel not in its list end the run here.
    if (!o.amp_pals && (o.hal || kr7200 || o.ap_channel_given)) {
        kelsim::ChipUnderTest chip;
        // Without --hal, a device id outside the kr7200 family has no say in the run, so the trial
        // uses the id that run_driver gets by default.
        chip.devid = o.hal || kr7200 ? o.devid : kelsim::DriverRunOptions().devid;
        chip.mac_version = o.mac_version;
        chip.mac_rev = kr7200 ? kelsim::kr7200_rev(o.mac_version, o.mac_rev) : o.mac_rev;
        chip.image_regdomain = kr7200 ? 0 : o.image_regdomain;
        // The whole-driver run takes no --country, so the 840 that o.country starts with must not
        // decide which access point channels are accepted.
        chip.country = o.hal ? o.country : 0;
        std::vector<kel_channel> chans;
        if (!kelsim::chip_channels(chip, &chans))
            return refused();
        if (o.hal && !kelsim::hal_channel_usable(chip, chans, o.channel, o.width))
            return refused();
        if (!o.hal && o.ap_channel_given && !kelsim::ap_channel_usable(chip, chans, o.ap_channel))
            return refused();
    }
    if (kr7200 && o.hal)
        return kelsim::run_kr7200_hal({o.devid, o.mac_version, o.mac_rev, o.country, o.channel, o.width});
    if (!o.hal) {
        // Only a kr7200 overrides the identity. Otherwise the defaults of DriverRunOptions stand,
        // because Options starts with values meant for the hardware-layer run, such as MAC version
        // 0x280.
        kelsim::DriverRunOptions d;
        d.pcap = o.pcap;
        d.ap_channel = o.ap_channel;
        d.wpa2 = o.wpa2;
        d.amp_pals = o.amp_pals;
        if (kr7200) {
            d.devid = o.devid;
            d.mac_version = o.mac_version;
            d.mac_rev = kelsim::kr7200_rev(o.mac_version, o.mac_rev);
        }
        return kelsim::run_driver(d);
    }
    // Installed before the World exists, and the count is read only after its scope has closed, so
    // reports from building and destroying the machine count as well.
    plat::set_verifier_sink([](const std::string& text) {
        g_verifier_reports++;
        std::printf("  VERIFIER: %s\n", text.c_str());
    });

    int failures = 0;
    {
        // First in the scope and therefore destroyed last: the chip, the Bluetooth side and the
        // PCI function declared after it are gone before the machine is.
        plat::World world;

        // The adapter: a kr7300 on the PCIe bus with a calibration image in
        // its EEPROM and, on the combo chips, the Bluetooth side of the
        // message interface.
        sim::Kr7300ChipConfig cc;
        cc.devid = o.devid;
        cc.mac_version = o.mac_version;
        cc.mac_rev = o.mac_rev;
        sim::Kr7300Chip chip(cc);
        sim::Kr7300Mci bt(chip);
        sim::PciConfig pci(cc.devid);
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        // The domain is written even when --regdomain was not given, so the image then carries 0
        // and not whatever typical() put there. It has to be patched before the next line packs
        // the bytes into the EEPROM, which in turn must be filled before the attach reads it.
        image.u16(28, o.image_regdomain);
        chip.eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
        // Used only as a token: the same handle has to appear in the registration, the bus record,
        // the shared memory calls and the unregistration.
        NDIS_HANDLE adapter = (NDIS_HANDLE)0x4B45;
        plat::register_adapter_device(adapter, &pci, 1);
        std::printf("kelsim: simulated kr7300, PCI %04x:%04x, MAC version 0x%x revision %u\n", pci.vendor_id(),
                    pci.device_id(), cc.mac_version, cc.mac_rev);

        HW_BUS_INFO bus{};
        bus.MiniportAdapterHandle = adapter;
        bus.RegisterBase = (PVOID)chip.base();
        bus.RegisterLength = chip.bus().size();
        bus.VendorId = pci.vendor_id();
        bus.DeviceId = pci.device_id();
        kdl_mem_handle* mem = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus, nullptr,
                                                    nullptr, nullptr, nullptr);
        // The allocator was created with the address of bus, so the record must exist first and
        // can receive the handle only now. bus also has to outlive mem.
        bus.MemoryHandle = mem;

        // The registry's defaults for the settings the hardware layer reads.
        kel_hal_config_block config{};
        config.kc_ht_enable = 1;
        uint32_t status = 0;
        kel_hal* kh = kel_hal_attach(cc.devid, &bus, nullptr, nullptr, chip.base(), 0, mem, &config, &status);
        // A refusal does not leave the function: the teardown below still runs, so memory left
        // behind by a failed attach is reported too.
        if (!kh) {
            std::printf("hardware layer: attach refused, status %u\n", status);
            failures++;
        } else {
            kel_hal_kr7300* kr = kr7300_from_hal(kh);
            uint8_t mac[6];
            kh->kh_get_mac_address(kh, mac);
            std::printf("hardware layer: attached, MAC 0x%x rev %u, PHY rev 0x%x, register set %u, serial %s\n",
                        kh->kh_mac_version, kh->kh_mac_rev, kh->kh_phy_rev,
                        kr7300_chipset_for(kh->kh_mac_version, kh->kh_mac_rev), kr->kh_serial);
            std::printf("calibration image: from %s, MAC %02x:%02x:%02x:%02x:%02x:%02x, regulatory domain 0x%x\n",
                        source_name(kr->calibration_source), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                        kr7300_image_param_get(kh, 0));
            const kel_hal_caps& caps = kh->kh_caps;
            std::printf("capabilities: modes %s; chains tx 0x%x rx 0x%x; key cache %u; 2 GHz %u-%u, 5 GHz %u-%u MHz\n",
                        mode_text(caps.hc_wireless_modes).c_str(), caps.hc_tx_chainmask, caps.hc_rx_chainmask,
                        caps.hc_keycache_size, caps.hc_low_2ghz_chan, caps.hc_high_2ghz_chan, caps.hc_low_5ghz_chan,
                        caps.hc_high_5ghz_chan);

            std::vector<kel_channel> chans(256);
            uint32_t nchans = 0, nclasses = 0;
            uint8_t classes[32];
            bool built = kel_hal_init_channels(kh, chans.data(), (uint32_t)chans.size(), &nchans, classes,
                                               sizeof classes, &nclasses, o.country, 0xFFFFFFFF, false, false);
            if (!built) {
                std::printf("channel list: country %u refused for image domain 0x%x\n", o.country,
                            o.image_regdomain);
                failures++;
                // With a count of 0 the search for the target finds nothing, so the reset is
                // skipped while the detach and the teardown still run.
                nchans = 0;
            } else {
                std::printf("channel list: country %u, %u channels, %u regulatory classes\n", o.country, nchans,
                            nclasses);
                if (!o.quiet_channels)
                    for (uint32_t i = 0; i < nchans; i++)
                        std::printf("  %4u MHz  %-28s max %d dBm\n", chans[i].channel,
                                    channel_text(chans[i]).c_str(), chans[i].max_reg_tx_power);
            }

            // The message interface: a GPM ring of 32 entries and the
            // schedule buffer behind it, in DMA memory.
            const uint32_t ring_entries = 32, ring_bytes = 16 * ring_entries + 256;
            void* ring_va = nullptr;
            NDIS_PHYSICAL_ADDRESS ring_pa{};
            // The ring is set up only when this capability bit is set. Otherwise ring_va stays
            // null, which is also what keeps the free after the detach from running.
            if (caps.hc_word3 & (1u << 5)) {
                NdisMAllocateSharedMemory(adapter, ring_bytes, FALSE, &ring_va, &ring_pa);
                if (!ring_va) {
                    std::printf("MCI: no DMA memory for the GPM ring\n");
                    failures++;
                } else {
                    // The interface takes 32-bit bus addresses, so only the low half of the
                    // physical address is passed on.
                    kh->kh_mci_setup(kh, (uint32_t)ring_pa.QuadPart, ring_va, (uint16_t)ring_entries,
                                     (uint32_t)ring_pa.QuadPart + 16 * ring_entries);
                    std::printf("MCI: GPM ring of %u entries at bus address 0x%x, interface %s\n", ring_entries,
                                (uint32_t)ring_pa.QuadPart, kr->kh_mci.ready ? "ready" : "not ready");
                }
            }

            const uint32_t band = o.channel < 3000 ? CHANNEL_2GHZ : CHANNEL_5GHZ;
            kel_channel* target = nullptr;
            // One frequency can be listed several times with different widths, so the flags under
            // CHANNEL_ALL must equal band and width exactly: the defaults look for 2412 MHz with
            // just CHANNEL_2GHZ and CHANNEL_HT20 among them. Flags outside that mask are ignored.
            for (uint32_t i = 0; i < nchans; i++)
                if (chans[i].channel == o.channel && (chans[i].channel_flags & CHANNEL_ALL) == (band | o.width))
                    target = &chans[i];
            if (!target) {
                std::printf("reset: %u MHz with that width is not in the channel list\n", o.channel);
                failures++;
            } else {
                // Sampled before the reset, because the chip model's counter is what tells the two
                // kinds apart: if it has moved afterwards, the reset was a full one.
                const uint32_t warm = chip.rtc().warm_resets();
                uint32_t reset_status = 0;
                const bool ok = kh->kh_reset(kh, HAL_M_STA, target, 0, caps.hc_tx_chainmask, caps.hc_rx_chainmask,
                                             0, true, &reset_status, false);
                std::printf("reset: onto %u MHz %s: %s, %s (status %u)\n", target->channel,
                            channel_text(*target).c_str(), chip.rtc().warm_resets() != warm ? "full reset" : "partial reset",
                            ok ? "done" : "FAILED", reset_status);
                if (!ok)
                    failures++;
                const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, target);
                // Everything up to the detach needs both a finished reset and the channel's
                // calibration entry; without them the run goes straight on to the detach.
                if (ok && e) {
                    std::printf("calibration: offset %s, transmit IQ %s, carrier leak %s, Bluetooth %s\n",
                                (e->cal_flags & 2) ? "done" : "not run", e->tx_iq_saved ? "kept" : "not kept",
                                e->carrier_leak_saved ? "kept" : "not kept",
                                kr->kh_mci.bt_state == KR7300_BT_AWAKE ? "awake" : "asleep");
                    // The low nine bits as the register holds them, printed raw in hexadecimal and
                    // not converted to dBm.
                    std::printf("noise floor: loaded 0x%x\n", chip.bus().peek(0x9E1C) & 0x1FF);
                    if (!o.pcap.empty()) {
                        // The chip on the air beside the scripted AP, on the channel.
                        sim_air::PcapWriter capture(o.pcap);
                        // An unwritable file fails the run but does not stop it: the air gets a
                        // null capture and the chip still spends its time beside the access point.
                        // capture is declared before air, so it outlives the object that points to
                        // it.
                        if (!capture.ok()) {
                            std::printf("air: cannot write %s\n", o.pcap.c_str());
                            failures++;
                        }
                        sim_air::Air air(capture.ok() ? &capture : nullptr);
                        uint8_t chip_mac[6];
                        kh->kh_get_mac_address(kh, chip_mac);
                        sim::Kr7300AirLink link(chip, air, chip_mac);
                        sim_peers::ApConfig apc;
                        // Turns the frequency into a channel number: 2437 gives (2437 - 2407) / 5
                        // = 6 and 5180 gives (5180 - 5000) / 5 = 36. Channel 14 is off the 5 MHz
                        // grid and needs its own case, as 2484 would come out as 15.
                        apc.channel = (uint8_t)(o.channel == 2484 ? 14
                                                : o.channel < 3000 ? (o.channel - 2407) / 5
                                                                   : (o.channel - 5000) / 5);
                        sim_peers::ScriptedAp ap(apc);
                        sim_air::ApOnAir ap_on_air(air, ap);
                        // The air, the link and the access point live only in this block, so the
                        // chip has left the air again by the time the periodic calibration runs.
                        plat::run_for_ms(o.run_ms);
                        std::printf("air: %llu frames on %u MHz (%llu beacons of \"%s\"), %llu received by the chip, "
                                    "%llu with receive off, %llu without a receive buffer; capture %s\n",
                                    (unsigned long long)air.frames_sent(), target->channel,
                                    (unsigned long long)ap_on_air.beacons_sent(), apc.ssid.c_str(),
                                    (unsigned long long)link.received(), (unsigned long long)link.receive_off(),
                                    (unsigned long long)link.no_buffer(), o.pcap.c_str());
                    } else {
                        // The same simulated time passes without an air, so the calibration below
                        // starts after the same wait either way.
                        plat::run_for_ms(o.run_ms);
                    }
                    bool done = false;
                    uint32_t sched = KR7300_CAL_IQ;
                    // Two results come back: the return value says whether the step ran, done
                    // whether the IQ calibration has finished. Only the first can fail the run; an
                    // unfinished calibration is printed as running.
                    const bool cal = kh->kh_calibration(kh, target, caps.hc_rx_chainmask, true, &done, false, &sched);
                    std::printf("periodic calibration: %s, IQ %s, channel valid 0x%x, CW interference %s\n",
                                cal ? "ran" : "FAILED", done ? "done" : "running", e->cal_valid,
                                kh->kh_interference_is_present(kh) ? "present" : "none");
                    if (!cal)
                        failures++;
                    // Six readings, as printed below: the first three belong to the control
                    // channel's chains and the last three to the extension channel's.
                    int16_t nf[6];
                    kh->kh_get_chain_noise_floor(kh, nf, target);
                    std::printf("noise floor: last reading ctl %d %d %d, ext %d %d %d dBm; min CCA %d\n", nf[0], nf[1],
                                nf[2], nf[3], nf[4], nf[5], kh->kh_get_min_cca_pwr(kh));
                }
            }

            // The detach comes before the ring is freed, because the chip was given the ring's
            // address, and before the allocator is destroyed, which would otherwise still hold the
            // hardware layer's memory. kh must not be used after this, so the next line asks the
            // chip model for its state.
            kh->kh_detach(kh);
            std::printf("detach: chip %s\n", chip.rtc().state() == sim::Kr7300Rtc::kShutDown ? "in full sleep" : "awake");
            if (ring_va)
                NdisMFreeSharedMemory(adapter, ring_bytes, FALSE, ring_va, ring_pa);
        }

        if (kdl_mem_handle_destroy(mem, nullptr) != 0) {
            std::printf("teardown: the hardware layer's allocator still holds memory\n");
            failures++;
        }
        plat::unregister_adapter_device(adapter);
        // Counted once the allocator and the adapter are gone but before the World closes, so
        // whatever is left here was not given back by its owner.
        const size_t left = plat::outstanding_allocations();
        std::printf("teardown: %zu pool block(s) outstanding\n", left);
        if (left)
            failures++;
    }
    if (g_verifier_reports)
        std::printf("kelsim: %d verifier report(s)\n", g_verifier_reports);
    // Verifier reports fail the run even when every step passed, so both counts decide the last
    // line and the exit status.
    std::printf("kelsim: %s\n", failures || g_verifier_reports ? "FAILED" : "done");
    return failures || g_verifier_reports ? 1 : 0;
}
