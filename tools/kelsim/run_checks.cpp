#include "tools/kelsim/run_checks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_channels.h"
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

struct Family {
    const char* name;
    std::vector<uint16_t> ids;
    const char* how;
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
    const char* family;
    const char* option;
    const char* why;
};

const Lack kLacks[] = {
    {"kr7100", "--width", "the kr7100 family is 802.11a/b/g: it has no HT channel widths"},
    {"kr7100", "--amp-pals", "the AMP run needs the kr7300's Bluetooth message interface, which a kr7100 lacks"},
};

const Family* family_of(uint16_t devid)
{
    for (const Family& f : kFamilies)
        for (uint16_t id : f.ids)
            if (id == devid)
                return &f;
    return nullptr;
}

const uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};

// The hardware layer's channel list for the driver's default country (no
// country in the registry: code 0) on the attached chip; empty when it
// cannot be had.
std::vector<uint16_t> channel_list(uint16_t devid, volatile uint32_t* base, uint32_t size)
{
    std::vector<uint16_t> mhz;
    const NDIS_HANDLE adapter = (NDIS_HANDLE)0x4B47;
    sim::PciConfig pci(devid);
    plat::register_adapter_device(adapter, &pci, 1);
    HW_BUS_INFO bus{};
    bus.MiniportAdapterHandle = adapter;
    bus.RegisterBase = (PVOID)base;
    bus.RegisterLength = size;
    bus.VendorId = pci.vendor_id();
    bus.DeviceId = pci.device_id();
    kdl_mem_handle* mem =
        kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus, nullptr, nullptr, nullptr, nullptr);
    bus.MemoryHandle = mem;
    kel_hal_config_block config{};
    config.kc_ht_enable = 1;
    uint32_t status = 0;
    if (kel_hal* kh = kel_hal_attach(devid, &bus, nullptr, nullptr, base, 0, mem, &config, &status)) {
        std::vector<kel_channel> chans(256);
        uint32_t n = 0, nclasses = 0;
        uint8_t classes[32];
        if (kel_hal_init_channels(kh, chans.data(), (uint32_t)chans.size(), &n, classes, sizeof classes, &nclasses, 0,
                                  0xFFFFFFFF, false, false))
            for (uint32_t i = 0; i < n; i++)
                if (mhz.empty() || mhz.back() != chans[i].channel)
                    mhz.push_back(chans[i].channel);
        kh->kh_detach(kh);
    }
    kdl_mem_handle_destroy(mem, nullptr);
    plat::unregister_adapter_device(adapter);
    return mhz;
}

// The chip and calibration image the whole-driver run gives a station.
std::vector<uint16_t> channels_of(uint16_t devid, uint32_t mac_version, uint32_t mac_rev)
{
    if (is_kr7100_devid(devid)) {
        sim::Kr7100ChipConfig kc;
        kc.devid = devid;
        kc.mac_version = mac_version;
        kc.mac_rev = mac_rev;
        kc.radio_5g_rev = mac_version == 5 ? 0x36 : 0;
        sim::Kr7100Chip chip(kc);
        chip.eeprom() = sim::kr7100_eeprom_words(sim::kr7100_image_for(kc.mac_version, kc.radio_5g_rev, kChipMac));
        return channel_list(devid, chip.base(), chip.bus().size());
    }
    if (is_kr7200_devid(devid)) {
        sim::Kr7200ChipConfig kc;
        kc.devid = devid;
        kc.mac_version = mac_version;
        kc.mac_rev = mac_rev;
        sim::Kr7200Chip chip(kc);
        chip.eeprom() = sim::kr7200_typical_eeprom(kc.mac_version, kChipMac);
        return channel_list(devid, chip.base(), chip.bus().size());
    }
    sim::Kr7300ChipConfig cc;
    cc.devid = devid;
    sim::Kr7300Chip chip(cc);
    sim::Kr7300Image image = sim::Kr7300Image::typical();
    image.u16(28, 0);   // regulatory domain: none, the country decides
    chip.eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
    return channel_list(devid, chip.base(), chip.bus().size());
}

uint8_t channel_number(uint16_t mhz) { return (uint8_t)(mhz == 2484 ? 14 : mhz < 3000 ? (mhz - 2407) / 5 : (mhz - 5000) / 5); }

}  // namespace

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
    const size_t n = std::strlen(text);
    if (n < 8 || n > 63) {
        std::fprintf(stderr, "kelsim: --wpa2: a passphrase has 8 to 63 characters\n");
        return false;
    }
    *out = text;
    return true;
}

bool known_devid(uint16_t devid) { return family_of(devid) != nullptr; }

bool OptionsSeen::first(const std::string& option)
{
    if (seen_.insert(option).second)
        return true;
    std::fprintf(stderr, "kelsim: %s is given more than once\n", option.c_str());
    return false;
}

bool decimal_value(const char* option, const char* text, unsigned long min, unsigned long max, const char* range,
                   unsigned long* out)
{
    if (!text) {
        std::fprintf(stderr, "kelsim: %s needs a value\n", option);
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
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
    std::FILE* f = std::fopen(path.c_str(), "r");
    const bool existed = f != nullptr;
    if (f)
        std::fclose(f);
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

bool ap_channel_usable(uint16_t devid, uint32_t mac_version, uint32_t mac_rev, unsigned long channel)
{
    std::vector<uint16_t> mhz;
    {
        plat::World world;
        mhz = channels_of(devid, mac_version, mac_rev);
    }
    const uint16_t want = sim_peers::channel_freq_mhz((uint8_t)channel);
    for (uint16_t m : mhz)
        if (m == want)
            return true;
    std::fprintf(stderr, "kelsim: --ap-channel: channel %lu is not in the channel list of this chip (PCI id 0x%04X) "
                         "for the driver's default country:", channel, devid);
    for (uint16_t m : mhz)
        std::fprintf(stderr, " %u", channel_number(m));
    std::fprintf(stderr, "%s\n", mhz.empty() ? " none" : "");
    if (const Family* f = family_of(devid))
        std::fprintf(stderr, "kelsim: a %s runs %s\n", f->name, f->runs);
    return false;
}

}  // namespace kelsim
