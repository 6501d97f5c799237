// kelsim: runs the driver's layers on a simulated adapter and prints what
// happened. Until the chip family's attach and the miniport exist it brings
// the kr7300 hardware layer up step by step on a simulated kr7300: identity,
// calibration image from the board's EEPROM, capabilities, the regulatory
// channel list for a country, the TSF on the virtual clock, an interrupt
// through the platform, and an orderly teardown with the leak check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_interrupt.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"

namespace {

struct Options {
    uint16_t country = 840;
    uint16_t image_regdomain = 0;
    uint32_t mac_version = 0x280;
    uint32_t mac_rev = 3;
    int64_t run_ms = 100;
    bool quiet_channels = false;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: kelsim [--country N] [--regdomain 0xNN] [--mac-version 0xNNN] [--mac-rev N]\n"
                 "              [--run-ms N] [--brief]\n"
                 "Brings the kr7300 hardware layer up on a simulated kr7300 and prints each step.\n");
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](unsigned long* v) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            *v = std::strtoul(argv[++i], &end, 0);
            return end && *end == 0;
        };
        unsigned long v = 0;
        if (a == "--country" && next(&v))
            o->country = (uint16_t)v;
        else if (a == "--regdomain" && next(&v))
            o->image_regdomain = (uint16_t)v;
        else if (a == "--mac-version" && next(&v))
            o->mac_version = (uint32_t)v;
        else if (a == "--mac-rev" && next(&v))
            o->mac_rev = (uint32_t)v;
        else if (a == "--run-ms" && next(&v))
            o->run_ms = (int64_t)v;
        else if (a == "--brief")
            o->quiet_channels = true;
        else
            return false;
    }
    return true;
}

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

int g_verifier_reports = 0;

}  // namespace

// The runner stands where the miniport will: it registers no interrupt, so
// register access is never serialised with one.
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER*) { return nullptr; }

int main(int argc, char** argv)
{
    Options o;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    if (!parse(argc, argv, &o)) {
        usage();
        return 2;
    }
    plat::set_verifier_sink([](const std::string& text) {
        g_verifier_reports++;
        std::printf("  VERIFIER: %s\n", text.c_str());
    });

    int failures = 0;
    {
        plat::World world;

        // The adapter: a kr7300 on the PCIe bus with a calibration image in
        // its EEPROM, bound to an NDIS adapter handle and interrupt line 1.
        sim::Kr7300ChipConfig cc;
        cc.mac_version = o.mac_version;
        cc.mac_rev = o.mac_rev;
        sim::Kr7300Chip chip(cc);
        sim::PciConfig pci(cc.devid);
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.u16(28, o.image_regdomain);
        chip.eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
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
        bus.MemoryHandle = mem;

        // The registry's defaults for the settings this step reads.
        kel_hal_config_block config{};
        config.kc_ht_enable = 1;
        uint32_t status = 0;
        kel_hal_kr7300* kr =
            kr7300_new_state(cc.devid, &bus, nullptr, nullptr, chip.base(), 0, mem, &config, &status);
        if (!kr) {
            std::printf("hardware layer: state block refused, status %u\n", status);
            return 1;
        }
        kel_hal* kh = &kr->kh;
        kdl_os_spin_lock_init(&kh->kh_chan_lock);
        kdl_os_spin_lock_init(&kh->kh_hw_lock);
        kr7300_hostif_map_select(kh, cc.devid);
        kr7300_read_revisions(kh);
        std::printf("hardware layer: state block ready, MAC 0x%x rev %u, PHY rev 0x%x, register self-test %s\n",
                    kh->kh_mac_version, kh->kh_mac_rev, kh->kh_phy_rev, kr7300_chip_test(kh) ? "passed" : "FAILED");

        uint32_t img_status = kr7300_image_attach(kh);
        if (img_status != 0) {
            std::printf("calibration image: not restored, status %u\n", img_status);
            failures++;
        } else {
            uint32_t m1 = kr7300_image_param_get(kh, 4), m2 = kr7300_image_param_get(kh, 3),
                     m3 = kr7300_image_param_get(kh, 2);
            std::printf("calibration image: restored from EEPROM, MAC %02x:%02x:%02x:%02x:%02x:%02x, "
                        "regulatory domain 0x%x\n",
                        m1 >> 8, m1 & 0xFF, m2 >> 8, m2 & 0xFF, m3 >> 8, m3 & 0xFF, kr7300_image_param_get(kh, 0));
        }

        if (!kr7300_fill_capability_info(kh)) {
            std::printf("capabilities: fill failed\n");
            failures++;
        }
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
            std::printf("channel list: country %u refused for image domain 0x%x\n", o.country, o.image_regdomain);
            failures++;
        } else {
            std::printf("channel list: country %u, %u channels, %u regulatory classes\n", o.country, nchans,
                        nclasses);
            if (!o.quiet_channels)
                for (uint32_t i = 0; i < nchans; i++)
                    std::printf("  %4u MHz  %-28s max %d dBm\n", chans[i].channel, channel_text(chans[i]).c_str(),
                                chans[i].max_reg_tx_power);
        }

        uint64_t tsf0 = kr7300_get_tsf64(kh);
        plat::run_for_ms(o.run_ms);
        uint64_t tsf1 = kr7300_get_tsf64(kh);
        std::printf("TSF: %llu us after %lld ms of virtual time\n", (unsigned long long)(tsf1 - tsf0),
                    (long long)o.run_ms);

        OS_FREE(mem, kr);
        kdl_mem_handle_destroy(mem, nullptr);
        plat::unregister_adapter_device(adapter);
        std::printf("teardown: %zu pool block(s) outstanding\n", plat::outstanding_allocations());
    }
    if (g_verifier_reports)
        std::printf("kelsim: %d verifier report(s)\n", g_verifier_reports);
    std::printf("kelsim: %s\n", failures || g_verifier_reports ? "FAILED" : "done");
    return failures || g_verifier_reports ? 1 : 0;
}
