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
    "    packet filter, power, statistics, private OIDs...), power and wake-on-wireless,\n"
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

struct IndicationKind {
    const char* name;
    int status_offset;   // where its status or reason sits, -1: none printed
};

const IndicationKind* indication_kind(NDIS_STATUS code)
{
    static const std::map<NDIS_STATUS, IndicationKind> kinds = {
        {NDIS_STATUS_DOT11_SCAN_CONFIRM, {"scan confirm", 0}},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, {"association start", -1}},
        {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, {"association completion", 12}},
        {NDIS_STATUS_DOT11_CONNECTION_START, {"connection start", -1}},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, {"connection completion", 4}},
        {NDIS_STATUS_DOT11_ROAMING_START, {"roaming start", -1}},
        {NDIS_STATUS_DOT11_ROAMING_COMPLETION, {"roaming completion", 4}},
        {NDIS_STATUS_DOT11_DISASSOCIATION, {"disassociation", 12}},
        {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, {"TKIP MIC failure", -1}},
        {(NDIS_STATUS)0x4003000B, {"PHY state changed", -1}},
        {NDIS_STATUS_LINK_STATE, {"link state", -1}},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, {"media specific", -1}},
    };
    auto it = kinds.find(code);
    return it == kinds.end() ? nullptr : &it->second;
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
            const IndicationKind* k = indication_kind(r.code);
            std::printf("  indication: port %u, %s (0x%08x), %u bytes", r.port, k ? k->name : "status",
                        (unsigned)r.code, r.size);
            if (k && k->status_offset >= 0)
                std::printf(", status 0x%x", (unsigned)u32_at(r.buffer, (size_t)k->status_offset));
            std::printf("\n");
        }
    }

private:
    Scenario& s_;
    size_t seen_ = 0;
};

const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};   // behind the AP

bool up_step(Scenario& s)
{
    const UpResult up = s.up();
    std::printf("load: driver entry status 0x%x\n", (unsigned)up.load);
    if (up.load == STATUS_SUCCESS)
        std::printf("initialise: status 0x%x, station port %s\n", (unsigned)up.initialize,
                    up.port_ready ? "up" : "MISSING");
    if (up.port_ready)
        std::printf("restart: status 0x%x\n", (unsigned)up.restart);
    return up.ok();
}

bool scan_step(Scenario& s, IndicationPrinter& indications)
{
    const ScanResult scan = s.scan();
    std::printf("scan: OID status 0x%x, %zu confirm(s) in 15 s, %zu BSS in the scan table\n", (unsigned)scan.request,
                scan.confirms.size(), scan.table.size());
    indications.print_new();
    for (const Bss& b : scan.table)
        std::printf("  BSS %s  SSID \"%s\"  channel %u (%u MHz)  RSSI %u\n", mac_text(b.bssid).c_str(), b.ssid.c_str(),
                    b.channel, b.freq, b.rssi);
    if (!scan.ok())
        std::printf("scan: FAILED, the access point %s\n", scan.ap_entries == 1 ? "was found" : "was NOT found");
    return scan.ok();
}

bool connect_step(Scenario& s, IndicationPrinter& indications)
{
    const bool wpa2 = !s.ap().config().passphrase.empty();
    const ConnectResult c = s.connect();
    std::printf("connect: %s to \"%s\": security %s, SSID %s, request 0x%x\n", wpa2 ? "WPA2-PSK" : "open system",
                s.ap().config().ssid.c_str(), c.security == 0 ? "set" : "REFUSED", c.ssid == 0 ? "set" : "REFUSED",
                (unsigned)c.request);
    indications.print_new();
    std::printf("connect: %zu association and %zu connection completion(s) in 10 s; the AP has the station %s\n",
                c.association_completions.size(), c.connection_completions.size(),
                c.associated ? "associated" : "NOT associated");
    if (c.associated)
        std::printf("  association id %u\n", s.ap().aid(s.chip_mac()));
    bool keyed = true;
    if (wpa2) {
        const host::Supplicant* sup = s.supplicant();
        const auto& statuses = s.key_statuses();
        keyed = sup && sup->handshake().handshakes() == 1 && statuses.size() == 2;
        for (NDIS_STATUS k : statuses)
            keyed = keyed && k == NDIS_STATUS_SUCCESS;
        std::printf("handshake: %u EAPOL frame(s) indicated, %u answer(s) sent, %zu key(s) installed through the key "
                    "OIDs%s\n",
                    sup ? sup->eapol_frames() : 0u, sup ? sup->answers_sent() : 0u, statuses.size(),
                    keyed ? "" : ": FAILED");
    }
    if (!c.ok())
        std::printf("connect: FAILED\n");
    return c.ok() && keyed;
}

bool data_steps(Scenario& s, IndicationPrinter& indications)
{
    s.set_packet_filter();
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'e', 'l', 's', 'i', 'm', ' ', 'u', 'p'};
    const SendResult sent = s.send_to_ap(kWired, up);
    std::printf("send: frame %u to %s (%zu bytes of body), %zu completion(s)", sent.id, mac_text(kWired.data()).c_str(),
                up.size(), sent.completions.size());
    if (!sent.completions.empty())
        std::printf(" with 0x%x", (unsigned)sent.completions[0].status);
    std::printf("; the AP %s\n", sent.ap_took_it ? "took it as sent" : "did NOT take it");
    indications.print_new();

    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'e', 'l', 's', 'i', 'm', ' ',
                                       'd', 'o', 'w', 'n'};
    const ReceiveResult received = s.receive_from_ap(kWired, down);
    std::printf("receive: the AP %s %zu bytes of body from %s; %zu frame(s) indicated\n",
                received.sent ? "sent" : "could NOT send", down.size(), mac_text(kWired.data()).c_str(),
                received.indications.size());
    for (const host::ReceiveIndication& in : received.indications)
        std::printf("  receive indication: port %u, %zu bytes, %u MHz, rate %u kbit/s, RSSI %d dBm\n", in.port,
                    in.data.size(), (unsigned)in.context.uChCenterFrequency, 500u * in.context.ucDataRate,
                    (int)in.context.lRSSI);
    indications.print_new();
    return sent.ok() && received.ok();
}

bool disconnect_step(Scenario& s, IndicationPrinter& indications)
{
    const DisconnectResult d = s.disconnect();
    std::printf("disconnect: request 0x%x\n", (unsigned)d.request);
    indications.print_new();
    std::printf("disconnect: %zu disassociation(s) in a second; the AP has the station %s, %s\n",
                d.disassociations.size(), d.associated ? "STILL associated" : "not associated",
                d.authenticated ? "still authenticated (no deauthentication reached the air)" : "not authenticated");
    return d.ok();
}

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
        config.ap.channel = options.ap_channel;
        config.ap.passphrase = options.wpa2;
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
            std::printf("air: scripted access point \"%s\" %s on channel %u (%u MHz); the chip hears the channel its "
                        "synthesizer is tuned to\n",
                        ap.ssid.c_str(), mac_text(ap.bssid.data()).c_str(), ap.channel, s.freq());
            IndicationPrinter indications(s);

            // Each step runs when the one before did what it must.
            const bool ran = up_step(s) && scan_step(s, indications) && connect_step(s, indications) &&
                             data_steps(s, indications) && disconnect_step(s, indications);
            indications.print_new();
            if (!ran)
                failures++;

            const DownResult down = s.down();
            if (down.paused)
                std::printf("pause: status 0x%x, %zu send(s) left outstanding, a send while paused %s 0x%x\n",
                            (unsigned)down.pause, down.sends_after_pause,
                            down.paused_send_completed ? "completed at once with" : "did NOT complete at once,",
                            (unsigned)down.paused_send_status);
            if (down.halted)
                std::printf("halt: %zu timer object(s) left, %zu indication(s) in the second after\n",
                            down.timers_after_halt, down.indications_after_halt);
            indications.print_new();
            if (down.unloaded)
                std::printf("unload: miniport %s\n", down.still_registered ? "STILL registered" : "deregistered");
            if (!down.ok())
                failures++;
            std::printf("air: %llu frames on %u MHz, %llu received by the chip, %llu with receive off (load, sleep, "
                        "halt), %llu without a receive buffer%s%s\n",
                        (unsigned long long)s.air().frames_sent(), s.freq(), (unsigned long long)s.link().received(),
                        (unsigned long long)s.link().receive_off(), (unsigned long long)s.link().no_buffer(),
                        options.pcap.empty() ? "" : "; capture ", options.pcap.c_str());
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
