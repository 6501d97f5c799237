/*
 * Checks the options of a kelsim run against what the chips and their hardware layer take,
 * printing the reason for a refusal on standard error. Device ids, numbers, passphrases and
 * capture paths are checked by themselves. For channels, chip_channels builds a simulated chip,
 * attaches the hardware layer to it and copies out the channel list, which ap_channel_usable and
 * hal_channel_usable then search. An id in no family row takes the kr7300 path there, so
 * devid_usable belongs before it. The family tables supply both the help text and the wording of
 * refusals.
 */
#include "tools/kelsim/run_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_channels.h"
#include "hal/kel_regdb.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7200/kr7200_images.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/peers/scripted_ap.h"
#include "tools/kelsim/kr7100_run.h"
#include "tools/kelsim/kr7200_run.h"

namespace kelsim {

namespace {

// One row of kFamilies. An id belongs in one row only, since family_of returns the first row that
// holds it.
struct Family {
    // Also the key that kLacks rows are matched by, so a rename has to be made in both tables.
    const char* name;
    std::vector<uint16_t> ids;
    const char* how;
    // Printed after "a kr7100 runs " as well as after "kr7100: ", so the text has to read well in
    // both places.
    const char* runs;   // what the family's chips let a run do, for --help and refusals
};

// As the hardware layer's attach dispatch takes them.
const Family kFamilies[] = {
    {"kr7300", {0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0037, 0xABCD}, "with --hal",
     "the whole driver (0x0030; open or --wpa2, 2.4 and 5 GHz, HT), --amp-pals, --hal (--width ht20|ht40+|ht40-)"},
    {"kr7200", {0x000B, 0x0023, 0x0024, 0x0027, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E},
     "whole driver or --hal",
     "the whole driver (open or --wpa2, HT; 5 GHz but with the 2.4 GHz-only kr7230 and kr7240, MAC versions "
     "0xC0 and 0x180), "
     "--hal (--width ht20|ht40+|ht40-)"},
    {"kr7100", {0x0013, 0x001D, 0x1113, 0xF013, 0x001A, 0x001B, 0x001C, 0x1014, 0xFF19}, "whole driver or --hal",
     "the whole driver (open or --wpa2; 802.11a/b/g, no HT; 5 GHz with the kr7110, kr7120 and kr7140 radios, MAC "
     "versions 5, 9 and 10, not with the 2.4 GHz kr7130 and kr7150, MAC versions 7, 11, 14 and 15), --hal"},
};

// What a family's chips lack that an option asks for, and why.
struct Lack {
    // Has to be spelled as in Family::name; a row with another spelling would match no device.
    const char* family;
    const char* option;
    const char* why;
};

// A pair with no row here counts as supported: family_lacks lets it pass without a message.
const Lack kLacks[] = {
    {"kr7100", "--width", "the kr7100 family is 802.11a/b/g: it has no HT channel widths"},
    {"kr7100", "--amp-pals", "the AMP run needs the kr7300's Bluetooth message interface, which a kr7100 lacks"},
};

// The result points into the static table, so it stays good for the whole program; null means that
// no family lists the id.
const Family* family_of(uint16_t devid)
{
    for (const Family& f : kFamilies)
        for (uint16_t id : f.ids)
            if (id == devid)
                return &f;
    return nullptr;
}

// Station address put in the kr7100 and kr7200 images; the kr7300 image keeps the one typical()
// gives it.
const uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};

// Words for an attach status. The message prints the number beside them, so a status that falls to
// "refused" can still be told apart.
const char* status_text(uint32_t status)
{
    switch (status) {
    case 2: return "no memory";
    case 3: return "reset failed";
    case 5: return "calibration image version";
    case 7: return "calibration image checksum";
    case 8: return "read failed";
    case 9: return "no station address in the chip's stores";
    case 10: return "calibration image size";
    case 13: return "unsupported chip";
    case 14: return "self-test failed";
    default: return "refused";
    }
}

// Whether the family's attach takes the MAC version and revision, as its
// own predicate answers.
bool family_takes(uint16_t devid, uint32_t mac, uint32_t rev)
{
    // The bounds come before the casts because these narrow to 8 bits: without them version 0x105
    // would become 5 and pass for a real one.
    if (is_kr7100_devid(devid))
        return mac <= 15 && rev <= 15 && kr7100IsMacSupported((uint8_t)mac, (uint8_t)rev);
    // The revision plays no part for a kr7200, so each accepted version takes all of 0-15 and is
    // listed without a revision range.
    if (is_kr7200_devid(devid))
        return kr7200IsMacSupported(mac);
    return kr7300_is_mac_supported(mac, rev);
}

// Separates a wrong version from a wrong revision: if some revision of this version is accepted,
// the version itself is not at fault.
bool family_takes_version(uint16_t devid, uint32_t mac)
{
    for (uint32_t rev = 0; rev <= 15; rev++)
        if (family_takes(devid, mac, rev))
            return true;
    return false;
}

// The MAC versions the family takes, with their revisions where not all.
void print_identities(uint16_t devid)
{
    // The sweep puts every version up to this bound to the predicate instead of keeping a second
    // table that could drift from it. A version above the bound would not be listed.
    const uint32_t last = is_kr7100_devid(devid) ? 15 : 0x3FFF;
    for (uint32_t mac = 0; mac <= last; mac++) {
        // Starts as an empty range: lo stays above hi exactly when no revision is accepted, and
        // the version is then skipped.
        uint32_t lo = 16, hi = 0;
        for (uint32_t rev = 0; rev <= 15; rev++)
            if (family_takes(devid, mac, rev)) {
                lo = std::min(lo, rev);
                hi = std::max(hi, rev);
            }
        if (lo > hi)
            continue;
        std::fprintf(stderr, is_kr7100_devid(devid) ? " %u" : " 0x%X", mac);
        // The full range 0-15 prints nothing extra. A kr7100 version 5 accepted from revision 2 up
        // prints "5 (revisions 2-15)". The single-revision format uses only lo; the spare argument
        // is ignored, as C allows.
        if (lo != 0 || hi != 15)
            std::fprintf(stderr, lo == hi ? " (revision %u)" : " (revisions %u-%u)", lo, hi);
    }
}

// The "?" keeps a null pointer from reaching a %s.
const char* family_name(uint16_t devid)
{
    const Family* f = family_of(devid);
    return f ? f->name : "?";
}

// Why the hardware layer built no channel list: the option at fault named
// with the values it takes, from the regulatory table the builder reads.
void explain_channel_list(kel_hal* kh, const ChipUnderTest& chip)
{
    // Asked first: an image domain outside the table puts --regdomain at fault, whatever the
    // country is.
    if (!isEepromValid(kh)) {
        std::fprintf(stderr, "kelsim: --regdomain: 0x%X is not a regulatory domain of the driver's table; it takes a "
                             "domain pair",
                     chip.image_regdomain);
        for (uint32_t i = 0; i < KEL_REGDB_NPAIRS; i++)
            std::fprintf(stderr, " 0x%X", kel_regdb_pairs[i].reg_dmn);
        std::fprintf(stderr, ", or 0x8000 plus a country code\n");
        return;
    }
    // A country the table lacks, or one the image's domain does not allow:
    // the countries that the table has, or that the image allows.
    const bool unknown = chip.country && !kel_hal_find_country(chip.country);
    // Country 0 never counts as unknown. For 998, which the table lacks, --country is blamed; for
    // a known country that the image's domain shuts out, --regdomain is blamed if the image has a
    // domain set, else --country.
    if (unknown)
        std::fprintf(stderr, "kelsim: --country: %u is not a country of the driver's regulatory table; it takes",
                     chip.country);
    else if (chip.image_regdomain)
        std::fprintf(stderr, "kelsim: --regdomain: the calibration image's regulatory domain 0x%X does not let the "
                             "chip use country %u (--country; --regdomain 0 lets the country decide); with 0x%X "
                             "--country takes",
                     chip.image_regdomain, chip.country, chip.image_regdomain);
    else
        std::fprintf(stderr, "kelsim: --country: the chip's calibration image does not let it use country %u; it takes",
                     chip.country);
    // An unknown country gets the whole table listed; otherwise only the countries this attached
    // chip accepts, which is why kh must still be attached here.
    std::vector<uint16_t> codes;
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        const uint16_t c = kel_regdb_countries[i].country_code;
        if (unknown || isCountryCodeValid(kh, c))
            codes.push_back(c);
    }
    // Sorted first because unique drops only neighbouring duplicates.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    for (uint16_t c : codes)
        std::fprintf(stderr, " %u", c);
    std::fprintf(stderr, "\n");
}

// The hardware layer's channel list for the chip's country, built by its own
// builder on the attached chip; false after naming what refused.
bool channel_list(const ChipUnderTest& chip, volatile uint32_t* base, uint32_t size, std::vector<kel_channel>* out)
{
    // Serves as a key: the registered device and the bus information have to carry the same
    // handle, and the device is unregistered by it at the end.
    const NDIS_HANDLE adapter = (NDIS_HANDLE)0x4B47;
    sim::PciConfig pci(chip.devid);
    plat::register_adapter_device(adapter, &pci, 1);
    HW_BUS_INFO bus{};
    bus.MiniportAdapterHandle = adapter;
    bus.RegisterBase = (PVOID)base;
    bus.RegisterLength = size;
    bus.VendorId = pci.vendor_id();
    bus.DeviceId = pci.device_id();
    kdl_mem_handle* mem =
        kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus, nullptr, nullptr, nullptr, nullptr);
    // Set after the create call, which itself takes the address of bus: each of the two refers to
    // the other.
    bus.MemoryHandle = mem;
    kel_hal_config_block config{};
    // hal_channel_usable looks for HT20 and HT40 entries on the kr7300 and kr7200, so the attach
    // is told that HT is on.
    config.kc_ht_enable = 1;
    uint32_t status = 0;
    bool ok = false;
    if (kel_hal* kh = kel_hal_attach(chip.devid, &bus, nullptr, nullptr, base, 0, mem, &config, &status)) {
        // Room for 256 entries; n tells how many the builder filled, and only those are copied
        // out. On a failure the caller's vector is left as it was.
        std::vector<kel_channel> chans(256);
        uint32_t n = 0, nclasses = 0;
        uint8_t classes[32];
        ok = kel_hal_init_channels(kh, chans.data(), (uint32_t)chans.size(), &n, classes, sizeof classes, &nclasses,
                                   chip.country, 0xFFFFFFFF, false, false);
        if (ok)
            out->assign(chans.begin(), chans.begin() + n);
        else
            explain_channel_list(kh, chip);
        // After explain_channel_list, which still queries kh, and before the memory handle given
        // to the attach is destroyed.
        kh->kh_detach(kh);
    } else {
        // Status 13 with a version that some revision would pass blames --mac-rev, as for a kr7300
        // of version 0x1C0 and revision 1. Any other refusal names --mac-version.
        const bool version = !family_takes_version(chip.devid, chip.mac_version);
        // The two formats differ only in showing the version in decimal or hexadecimal, so they
        // must keep the same arguments in the same order.
        std::fprintf(stderr,
                     is_kr7100_devid(chip.devid)
                         ? "kelsim: %s: the hardware layer does not attach a %s (PCI id 0x%04X) of MAC version %u "
                           "revision %u: status %u (%s); the family takes MAC versions"
                         : "kelsim: %s: the hardware layer does not attach a %s (PCI id 0x%04X) of MAC version 0x%X "
                           "revision %u: status %u (%s); the family takes MAC versions",
                     version || status != 13 ? "--mac-version" : "--mac-rev", family_name(chip.devid), chip.devid,
                     chip.mac_version, chip.mac_rev, status, status_text(status));
        print_identities(chip.devid);
        std::fprintf(stderr, "\n");
    }
    // Reached whether or not the attach worked, so the memory handle and the registration are
    // released on both paths.
    kdl_mem_handle_destroy(mem, nullptr);
    plat::unregister_adapter_device(adapter);
    return ok;
}

// 2412 gives 1 and 5180 gives 36. Channel 14 needs its own case because 2484 is off the 5 MHz
// grid: the formula would give 77 / 5 = 15.
uint8_t channel_number(uint16_t mhz) { return (uint8_t)(mhz == 2484 ? 14 : mhz < 3000 ? (mhz - 2407) / 5 : (mhz - 5000) / 5); }

}  // namespace

// options_test.cpp searches the help for these lines, with their indent and the two spaces before
// the bracket, so a change of layout has to be made there too.
void print_device_ids(std::FILE* out)
{
    std::fprintf(out, "PCI device ids (--devid):\n");
    for (const Family& f : kFamilies) {
        std::fprintf(out, "  %s", f.name);
        for (uint16_t id : f.ids)
            std::fprintf(out, " 0x%04X", id);
        std::fprintf(out, "  (%s)\n", f.how);
    }
    std::fprintf(out, "What each family runs:\n");
    for (const Family& f : kFamilies)
        std::fprintf(out, "  %s: %s\n", f.name, f.runs);
}

// The sense is the reverse of the usable checks: true means refused, with the message already
// printed. An unknown id gives false silently, leaving devid_usable to report it.
bool family_lacks(uint16_t devid, const std::string& option)
{
    const Family* f = family_of(devid);
    if (!f)
        return false;
    for (const Lack& l : kLacks)
        if (option == l.option && std::strcmp(f->name, l.family) == 0) {
            std::fprintf(stderr, "kelsim: %s: %s (PCI id 0x%04X); a %s runs %s\n", l.option, l.why, devid, f->name,
                         f->runs);
            return true;
        }
    return false;
}

bool passphrase_value(const char* text, std::string* out)
{
    if (!text) {
        std::fprintf(stderr, "kelsim: --wpa2 needs a passphrase\n");
        return false;
    }
    // IEEE 802.11's pass-phrase-to-PSK mapping: 8 to 63 ASCII characters,
    // each 32 to 126.
    const size_t n = std::strlen(text);
    // The length counts bytes, so a UTF-8 letter of two bytes counts twice. It is tested before
    // the characters, so a short text with a bad character is reported for its length.
    if (n < 8 || n > 63) {
        std::fprintf(stderr, "kelsim: --wpa2: a passphrase has 8 to 63 ASCII characters (32-126); this one has %zu\n",
                     n);
        return false;
    }
    // The casts matter where char is signed: byte 0xC3 would be negative and print as 0xFFFFFFC3.
    // Positions are reported from 1, so a tab after "kelwifi" is character 8.
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 32 || (unsigned char)text[i] > 126) {
            std::fprintf(stderr, "kelsim: --wpa2: a passphrase has 8 to 63 ASCII characters (32-126); character %zu "
                                 "is 0x%02X\n",
                         i + 1, (unsigned char)text[i]);
            return false;
        }
    *out = text;
    return true;
}

bool known_devid(uint16_t devid) { return family_of(devid) != nullptr; }

// Like known_devid, but explains a refusal by listing every id of each family.
bool devid_usable(uint16_t devid)
{
    if (known_devid(devid))
        return true;
    std::fprintf(stderr, "kelsim: --devid: 0x%04X is not a PCI device id the driver takes; it takes", devid);
    for (const Family& f : kFamilies) {
        // The address comparison holds for the first row only, which puts a semicolon between
        // families and none before the first.
        std::fprintf(stderr, "%s %s", &f == kFamilies ? "" : ";", f.name);
        for (uint16_t id : f.ids)
            std::fprintf(stderr, " 0x%04X", id);
    }
    std::fprintf(stderr, "\n");
    return false;
}

// insert reports whether the name was new, so the first use passes and each repeat is refused. The
// names seen live in the object, so one object has to serve the whole command line.
bool OptionsSeen::first(const std::string& option)
{
    if (seen_.insert(option).second)
        return true;
    std::fprintf(stderr, "kelsim: %s is given more than once\n", option.c_str());
    return false;
}

// The range text is only printed, never parsed, so it has to be kept in step with min and max. On
// a refusal *out is not written.
bool decimal_value(const char* option, const char* text, unsigned long min, unsigned long max, const char* range,
                   unsigned long* out)
{
    if (!text) {
        std::fprintf(stderr, "kelsim: %s needs a value\n", option);
        return false;
    }
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul would skip blanks and take a sign,
    // turning "-3" into a huge value. "0x6" stops at the x and is refused by *end; an empty text
    // fails the digit test.
    if (*text < '0' || *text > '9' || !end || *end || errno) {
        std::fprintf(stderr, "kelsim: %s: \"%s\" is not a decimal number\n", option, text);
        return false;
    }
    if (v < min || v > max) {
        std::fprintf(stderr, "kelsim: %s: %s is out of range (%s)\n", option, text, range);
        return false;
    }
    *out = v;
    return true;
}

bool capture_path_usable(const std::string& path)
{
    if (path.empty()) {
        std::fprintf(stderr, "kelsim: --pcap: the file name is empty\n");
        return false;
    }
    // Notes whether the file was there, so that the probe below removes only a file it made
    // itself.
    std::FILE* f = std::fopen(path.c_str(), "r");
    const bool existed = f != nullptr;
    if (f)
        std::fclose(f);
    // Append mode tests for writing without truncating, so an earlier capture keeps its contents
    // if a later check refuses the run.
    f = std::fopen(path.c_str(), "ab");
    if (!f) {
        std::fprintf(stderr, "kelsim: --pcap: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(f);
    if (!existed)
        std::remove(path.c_str());
    return true;
}

bool ap_channel_usable(const ChipUnderTest& chip, const std::vector<kel_channel>& chans, unsigned long channel)
{
    // The list can hold a frequency several times in a row, once for each mode; one of each run is
    // enough, since only the frequency is compared here.
    std::vector<uint16_t> mhz;
    for (const kel_channel& c : chans)
        if (mhz.empty() || mhz.back() != c.channel)
            mhz.push_back(c.channel);
    // The cast keeps 8 bits, so the caller has to bound the channel first: 262 would be looked up
    // as 6.
    const uint16_t want = sim_peers::channel_freq_mhz((uint8_t)channel);
    for (uint16_t m : mhz)
        if (m == want)
            return true;
    std::fprintf(stderr, "kelsim: --ap-channel: channel %lu is not in the channel list of this chip (PCI id 0x%04X) "
                         "for the driver's default country:", channel, chip.devid);
    for (uint16_t m : mhz)
        std::fprintf(stderr, " %u", channel_number(m));
    std::fprintf(stderr, "%s\n", mhz.empty() ? " none" : "");
    if (const Family* f = family_of(chip.devid))
        std::fprintf(stderr, "kelsim: a %s runs %s\n", f->name, f->runs);
    return false;
}

// The simulated chip exists only for this call; the caller keeps copies of the list entries. False
// means that channel_list has already printed the reason.
bool chip_channels(const ChipUnderTest& chip, std::vector<kel_channel>* chans)
{
    // Declared before the chip, so it is destroyed after it.
    plat::World world;
    if (is_kr7100_devid(chip.devid)) {
        sim::Kr7100ChipConfig kc;
        kc.devid = chip.devid;
        kc.mac_version = chip.mac_version;
        kc.mac_rev = chip.mac_rev;
        // Only version 5 gets a 5 GHz radio revision here. The image is made from the same two
        // values, so the chip and its stored calibration agree.
        kc.radio_5g_rev = chip.mac_version == 5 ? 0x36 : 0;
        sim::Kr7100Chip c(kc);
        c.eeprom() = sim::kr7100_eeprom_words(sim::kr7100_image_for(kc.mac_version, kc.radio_5g_rev, kChipMac));
        return channel_list(chip, c.base(), c.bus().size(), chans);
    }
    if (is_kr7200_devid(chip.devid)) {
        sim::Kr7200ChipConfig kc;
        kc.devid = chip.devid;
        kc.mac_version = chip.mac_version;
        kc.mac_rev = chip.mac_rev;
        sim::Kr7200Chip c(kc);
        c.eeprom() = sim::kr7200_typical_eeprom(kc.mac_version, kChipMac);
        return channel_list(chip, c.base(), c.bus().size(), chans);
    }
    sim::Kr7300ChipConfig cc;
    cc.devid = chip.devid;
    cc.mac_version = chip.mac_version;
    cc.mac_rev = chip.mac_rev;
    sim::Kr7300Chip c(cc);
    sim::Kr7300Image image = sim::Kr7300Image::typical();
    // Written before the image bytes are packed into the store below; a later change would not
    // reach the chip. Only this family's path uses image_regdomain.
    image.u16(28, chip.image_regdomain);
    c.eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
    return channel_list(chip, c.base(), c.bus().size(), chans);
}

bool hal_channel_usable(const ChipUnderTest& chip, const std::vector<kel_channel>& chans, uint16_t mhz,
                        uint32_t width)
{
    // The kr7100 family has no HT widths: its channels are 11g or 11a.
    const bool legacy = is_kr7100_devid(chip.devid);
    const uint32_t bands = CHANNEL_2GHZ | CHANNEL_5GHZ;
    // For a kr7100 the frequency alone decides the kind and width is ignored. Otherwise band and
    // width are joined, so 2462 with HT40PLUS looks for CHANNEL_2GHZ | CHANNEL_HT40PLUS.
    const uint32_t want = legacy ? (mhz < 3000 ? CHANNEL_G : CHANNEL_A)
                                 : (mhz < 3000 ? CHANNEL_2GHZ : CHANNEL_5GHZ) | width;
    // The run's name of a list entry's kind, null for one a run cannot ask for.
    auto kind = [&](uint32_t flags) -> const char* {
        // Drops flags outside CHANNEL_ALL, so that the comparisons below can be exact.
        flags &= CHANNEL_ALL;
        if (legacy)
            return flags == CHANNEL_G ? "11g" : flags == CHANNEL_A ? "11a" : nullptr;
        const uint32_t w = flags & ~bands;
        return w == CHANNEL_HT20 ? "ht20" : w == CHANNEL_HT40PLUS ? "ht40+" : w == CHANNEL_HT40MINUS ? "ht40-" : nullptr;
    };
    // Decides which option is blamed. 2462 with ht40+ is refused, but the list has 2462 as ht20
    // and ht40-, so --width is named; 2413 is there in no width, so --channel is named.
    bool has_mhz = false;
    for (const kel_channel& c : chans) {
        if (c.channel == mhz && (c.channel_flags & CHANNEL_ALL) == want)
            return true;
        has_mhz |= c.channel == mhz && kind(c.channel_flags);
    }
    // Also the key for the list of frequencies below, so it has to use the same words as kind.
    const char* asked = legacy ? (mhz < 3000 ? "11g" : "11a")
                               : width == CHANNEL_HT40PLUS ? "ht40+" : width == CHANNEL_HT40MINUS ? "ht40-" : "ht20";
    std::fprintf(stderr, "kelsim: %s: %u MHz %s is not in the channel list of this %s (PCI id 0x%04X) for country %u",
                 has_mhz ? "--width" : "--channel", mhz, asked, family_name(chip.devid), chip.devid, chip.country);
    if (has_mhz) {
        std::fprintf(stderr, "; --width takes at %u MHz:", mhz);
        for (const kel_channel& c : chans)
            if (c.channel == mhz && kind(c.channel_flags))
                std::fprintf(stderr, " %s", kind(c.channel_flags));
    }
    std::fprintf(stderr, "; --channel takes%s%s:", legacy ? "" : " with ", legacy ? "" : asked);
    // Lists the frequencies that go with the width asked for, even when --width was blamed, so the
    // user can change either option.
    for (const kel_channel& c : chans) {
        const char* k = kind(c.channel_flags);
        if (k && (legacy || std::strcmp(k, asked) == 0))
            std::fprintf(stderr, " %u", c.channel);
    }
    std::fprintf(stderr, " MHz\n");
    return false;
}

}  // namespace kelsim
