#include "tools/kelsim/driver_run.h"

#include <cstdio>
#include <map>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "platform/sim_control.h"
#include "tools/kelsim/scenario.h"

namespace kelsim {

const char* const kUnitsOnFakes =
    "The units not built yet are the tests' recording fakes (tests/fakes), linked in as they are:\n"
    "  miniport: the lower layers' records from the registry, the OID handlers of the later units (BSS list,\n"
    "    connect, disconnect, SSID, keys, power, statistics, private OIDs...), power and wake-on-wireless,\n"
    "    the station's periodic scans, roaming thresholds, link quality, network-list offload, ad hoc and CCX,\n"
    "    the soft-AP, Wi-Fi Direct and AMP ports with their attributes and role filters, the PAL and its\n"
    "    control device, the radio-test entry, the packet log\n"
    "  protocol layer: the resource manager's multi-channel side, SM power save, the P2P protocol, the\n"
    "    radio-measurement statistics and report, a few vap settings (measurement, admission control,\n"
    "    power-save time-out)\n"
    "  device layer: LEDs, radio bus, spectral scan, Bluetooth and MCI coexistence, smart antenna, antenna\n"
    "    diversity and combining, channel duty cycles\n";

namespace {

std::string mac_text(const uint8_t* m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

const char* indication_name(NDIS_STATUS code)
{
    static const std::map<NDIS_STATUS, const char*> names = {
        {NDIS_STATUS_DOT11_SCAN_CONFIRM, "scan confirm"},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, "association start"},
        {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, "association completion"},
        {NDIS_STATUS_DOT11_CONNECTION_START, "connection start"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, "connection completion"},
        {NDIS_STATUS_DOT11_ROAMING_START, "roaming start"},
        {NDIS_STATUS_DOT11_ROAMING_COMPLETION, "roaming completion"},
        {NDIS_STATUS_DOT11_DISASSOCIATION, "disassociation"},
        {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, "TKIP MIC failure"},
        {NDIS_STATUS_LINK_STATE, "link state"},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, "media specific"},
    };
    auto it = names.find(code);
    return it == names.end() ? nullptr : it->second;
}

// Prints the status indications made since the last call.
class IndicationPrinter {
public:
    explicit IndicationPrinter(Scenario& s) : s_(s) {}
    void print_new()
    {
        host::Adapter* a = s_.adapter();
        if (!a)
            return;
        const auto& all = a->indications();
        for (; seen_ < all.size(); seen_++) {
            const host::StatusRecord& r = all[seen_];
            const char* name = indication_name(r.code);
            std::printf("  indication: port %u, %s (0x%08x), %u bytes\n", r.port, name ? name : "status",
                        (unsigned)r.code, r.size);
        }
    }

private:
    Scenario& s_;
    size_t seen_ = 0;
};

int g_verifier_reports = 0;

}  // namespace

int run_driver(const DriverRunOptions& options)
{
    plat::set_verifier_sink([](const std::string& text) {
        g_verifier_reports++;
        std::printf("  VERIFIER: %s\n", text.c_str());
    });

    int failures = 0;
    {
        plat::World world;
        const size_t baseline = plat::outstanding_allocations();
        ScenarioConfig config;
        config.pcap_path = options.pcap;
        {
            Scenario s(config);
            if (!options.pcap.empty() && !(s.pcap() && s.pcap()->ok())) {
                std::printf("air: cannot write %s\n", options.pcap.c_str());
                failures++;
            }
            const sim_peers::ApConfig& ap = s.ap().config();
            std::printf("kelsim: the driver on a simulated kr7300 (PCI %04x:%04x) on the simulated air; the units "
                        "not built yet are the tests' recording fakes (kelsim --help lists them)\n",
                        s.pci().vendor_id(), s.pci().device_id());
            std::printf("air: scripted access point \"%s\" %s on channel %u (%u MHz); the chip's air link stays "
                        "on that channel whatever the chip is tuned to\n",
                        ap.ssid.c_str(), mac_text(ap.bssid.data()).c_str(), ap.channel, s.freq());
            IndicationPrinter indications(s);

            const UpResult up = s.up();
            std::printf("load: driver entry status 0x%x\n", (unsigned)up.load);
            if (up.load == STATUS_SUCCESS)
                std::printf("initialise: status 0x%x, station port %s\n", (unsigned)up.initialize,
                            up.port_ready ? "up" : "MISSING");
            indications.print_new();
            if (!up.ok()) {
                failures++;
            } else {
                const ScanResult scan = s.scan();
                std::printf("scan: OID status 0x%x, %zu confirm(s)", (unsigned)scan.request, scan.confirms.size());
                if (!scan.confirms.empty())
                    std::printf(", confirmed with 0x%x", (unsigned)u32_at(scan.confirms[0].buffer, 0));
                std::printf(", %zu BSS in the scan table\n", scan.table.size());
                indications.print_new();
                for (const Bss& b : scan.table)
                    std::printf("  BSS %s  SSID \"%s\"  channel %u (%u MHz)  RSSI %u\n", mac_text(b.bssid).c_str(),
                                b.ssid.c_str(), b.channel, b.freq, b.rssi);
                if (!scan.ok()) {
                    std::printf("scan: the access point %s\n",
                                scan.ap_entries == 1 ? "was found, the scan itself failed" : "was NOT found");
                    failures++;
                }
            }

            const DownResult down = s.down();
            if (down.halted)
                std::printf("halt: %zu timer object(s) left, %zu indication(s) in the second after\n",
                            down.timers_after_halt, down.indications_after_halt);
            indications.print_new();
            if (down.unloaded)
                std::printf("unload: miniport %s\n", down.still_registered ? "STILL registered" : "deregistered");
            if (!down.ok())
                failures++;
            std::printf("air: %llu frames on %u MHz, %llu received by the chip, %llu without a receive buffer%s%s\n",
                        (unsigned long long)s.air().frames_sent(), s.freq(), (unsigned long long)s.link().received(),
                        (unsigned long long)s.link().dropped(), options.pcap.empty() ? "" : "; capture ",
                        options.pcap.c_str());
        }
        const size_t now = plat::outstanding_allocations();
        const size_t left = now > baseline ? now - baseline : 0;
        std::printf("teardown: %zu pool block(s) outstanding\n", left);
        if (left) {
            std::printf("%s", plat::leak_report().c_str());
            failures++;
        }
        kdl_os_mem_free_all();
    }
    plat::set_verifier_sink(nullptr);
    if (g_verifier_reports)
        std::printf("kelsim: %d verifier report(s)\n", g_verifier_reports);
    std::printf("kelsim: %s\n", failures || g_verifier_reports ? "FAILED" : "done");
    return failures || g_verifier_reports ? 1 : 0;
}

}  // namespace kelsim
