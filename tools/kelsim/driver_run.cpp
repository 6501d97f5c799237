/*
 * Runs one complete driver session in the simulator and prints what each step came to. run_driver
 * builds a world and a scenario from the options, then runs either the two-adapter AMP steps or
 * the chain of up, scan, connect, data and disconnect, where a failed step ends the chain. The
 * driver is taken down in either case, and once the scenario is destroyed the pool blocks still
 * outstanding are counted. Step failures, leaks and verifier reports all turn the exit code to 1.
 * The helpers above it turn status codes into text, and one IndicationPrinter shared by the steps
 * prints each indication once.
 */
#include "tools/kelsim/driver_run.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "platform/sim_control.h"
#include "tools/kelsim/amp_pals.h"
#include "tools/kelsim/scenario.h"

namespace kelsim {

const char* const kStandIns =
    "Every unit is the driver's own: the runner links no stand-in and nothing of tests/.\n";

namespace {

// NDIS and kernel status codes by name.
const char* status_name(uint32_t code)
{
    // Built on the first call and kept for the process, so the returned name stays valid.
    static const std::map<uint32_t, const char*> names = {
        {0x00000000, "success"},
        {0x00000102, "timeout"},
        {0x00000103, "pending"},
        {0x80000005, "buffer overflow"},
        {0xC0000001, "failure"},
        {0xC0000002, "not implemented"},
        {0xC000000D, "invalid parameter"},
        {0xC0000022, "access denied"},
        {0xC0000023, "buffer too small"},
        {0xC000009A, "resources"},
        {0xC00000BB, "not supported"},
        {0xC0000184, "invalid device state"},
        {0xC0010004, "bad version"},
        {0xC0010005, "bad characteristics"},
        {0xC0010006, "adapter not found"},
        {0xC001000C, "request aborted"},
        {0xC001000D, "reset in progress"},
        {0xC0010014, "invalid length"},
        {0xC0010015, "invalid data"},
        {0xC0010016, "buffer too short"},
        {0xC0010017, "invalid OID"},
        {0xC001001E, "resource conflict"},
        {0xC023002A, "paused"},
    };
    auto it = names.find(code);
    // A null result tells status_text to print the bare number, so an unlisted code still shows up
    // in the output.
    return it == names.end() ? nullptr : it->second;
}

// An 802.11 reason code (deauthentication, disassociation) by name.
const char* reason_name(uint32_t reason)
{
    // Only some reason codes are listed; for the others the caller prints the number without a
    // description.
    static const std::map<uint32_t, const char*> names = {
        {1, "unspecified"},
        {2, "previous authentication no longer valid"},
        {3, "leaving"},
        {4, "inactivity"},
        {5, "AP cannot handle all associated stations"},
        {6, "class 2 frame from a non-authenticated station"},
        {7, "class 3 frame from a non-associated station"},
        {8, "leaving the BSS"},
        {9, "not authenticated"},
        {14, "MIC failure"},
        {15, "4-way handshake timeout"},
        {16, "group key handshake timeout"},
    };
    auto it = names.find(reason);
    return it == names.end() ? nullptr : it->second;
}

// An 802.11 status code of an association response by name.
const char* response_status_name(uint32_t status)
{
    // A separate table from the reasons, because the same number means different things in the
    // two: 1 to 16 overlap, and 14 is a MIC failure only as a reason.
    static const std::map<uint32_t, const char*> names = {
        {1, "unspecified failure"},
        {10, "capabilities not supported"},
        {11, "reassociation denied"},
        {12, "denied"},
        {13, "authentication algorithm not supported"},
        {17, "AP cannot handle more stations"},
        {18, "basic rates not supported"},
        {30, "try again later"},
        {31, "robust management frame policy violation"},
    };
    auto it = names.find(status);
    return it == names.end() ? nullptr : it->second;
}

// A status code with its name beside its value, "0xC023002A (paused)".
std::string status_text(uint32_t code)
{
    // Room for 0x, eight digits and the longest name in the table; snprintf would cut a longer one
    // rather than overrun.
    char t[96];
    const char* name = status_name(code);
    if (name)
        std::snprintf(t, sizeof t, "0x%X (%s)", (unsigned)code, name);
    else
        std::snprintf(t, sizeof t, "0x%X", (unsigned)code);
    return t;
}

// A native 802.11 association status (association and connection
// completions, disassociations) with its name: the operating system's
// causes, or the peer's reason or response status in the low 16 bits.
std::string assoc_status_text(uint32_t code)
{
    // Indexed by the status value itself, so the order matters: 0 is success, 5 is cancelled, 13
    // is roaming: ad hoc. Inserting an entry in the middle would shift the names after it.
    static const char* const causes[] = {
        "success", "failure", "unreachable", "radio off", "PHY disabled", "cancelled",
        "candidate list exhausted", "disassociated by the OS", "disassociated by roaming",
        "disassociated by reset", "system error", "roaming: better AP found", "roaming: association lost",
        "roaming: ad hoc",
    };
    std::string name;
    // For a peer's status the upper half says which kind of frame it came from and this half
    // carries the 802.11 code. 0x0001000F gives 15 and prints as 0x1000F (deauthenticated by the
    // peer, reason 15: 4-way handshake timeout).
    const uint32_t low = code & 0xFFFF;
    const char* peer = nullptr;
    // The bound is the table's length, so a small value without an entry, such as 0x20, falls
    // through the tests below and prints as a number only.
    if (code < sizeof causes / sizeof causes[0]) {
        name = causes[code];
    } else if ((code & 0xFFFF0000) == 0x00010000) {
        name = "deauthenticated by the peer, reason " + std::to_string(low);
        peer = reason_name(low);
    } else if ((code & 0xFFFF0000) == 0x00020000) {
        name = "disassociated by the peer, reason " + std::to_string(low);
        peer = reason_name(low);
    } else if ((code & 0xFFFF0000) == 0x00030000) {
        name = "association refused, status " + std::to_string(low);
        // Refusals carry a status code rather than a reason, hence the other table.
        peer = response_status_name(low);
    } else if (code & 0x80000000) {
        name = "vendor status";
    }
    // A code missing from its table keeps the text built so far: 0x00030028 reads association
    // refused, status 40.
    if (peer)
        name += std::string(": ") + peer;
    char t[32];
    std::snprintf(t, sizeof t, "0x%X", (unsigned)code);
    // An empty name means no range matched, and the value then stands alone without brackets.
    return name.empty() ? t : std::string(t) + " (" + name + ")";
}

// Reads six bytes from m, which the caller must provide.
std::string mac_text(const uint8_t* m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// How to print one indication code. The native flag picks the decoder, since the same number reads
// differently as a native 802.11 association status and as an NDIS status.
struct IndicationKind {
    const char* name;
    int status_offset;   // where its status or reason sits, -1: none printed
    bool native;         // a native 802.11 association status, else an NDIS status
};

const IndicationKind* indication_kind(NDIS_STATUS code)
{
    // The offsets follow the native 802.11 structures: a scan confirm is the bare status at 0, a
    // connection or roaming completion has it after the 4-byte object header, and an association
    // completion or disassociation has a 6-byte MAC address and 2 bytes of padding in between, 4 +
    // 6 + 2 = 12.
    static const std::map<NDIS_STATUS, IndicationKind> kinds = {
        {NDIS_STATUS_DOT11_SCAN_CONFIRM, {"scan confirm", 0, false}},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, {"association start", -1, false}},
        {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, {"association completion", 12, true}},
        {NDIS_STATUS_DOT11_CONNECTION_START, {"connection start", -1, false}},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, {"connection completion", 4, true}},
        {NDIS_STATUS_DOT11_ROAMING_START, {"roaming start", -1, false}},
        {NDIS_STATUS_DOT11_ROAMING_COMPLETION, {"roaming completion", 4, true}},
        {NDIS_STATUS_DOT11_DISASSOCIATION, {"disassociation", 12, true}},
        {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, {"TKIP MIC failure", -1, false}},
        {(NDIS_STATUS)0x4003000B, {"PHY state changed", -1, false}},
        {NDIS_STATUS_LINK_STATE, {"link state", -1, false}},
        {NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, {"media specific", -1, false}},
    };
    auto it = kinds.find(code);
    // Points into the static map, so it stays valid after the return. Null means the code has no
    // entry, and the caller prints the plain word status.
    return it == kinds.end() ? nullptr : &it->second;
}

// Prints the status indications made since the last call.
class IndicationPrinter {
public:
    // Starts at the first indication, and up_step prints none, so whatever arrived while the
    // driver came up appears with the first call in scan_step.
    explicit IndicationPrinter(Scenario& s) : s_(s) {}
    void print_new()
    {
        host::Adapter* a = s_.adapter();
        // Without an adapter there is no list to read; seen_ keeps its place.
        if (!a)
            return;
        const auto& all = a->indications();
        // seen_ is a member and moves with the loop, which is what keeps a later call from
        // repeating an indication.
        for (; seen_ < all.size(); seen_++) {
            const host::StatusRecord& r = all[seen_];
            const IndicationKind* k = indication_kind(r.code);
            std::printf("  indication: port %u, %s (0x%08x), %u bytes", r.port, k ? k->name : "status",
                        (unsigned)r.code, r.size);
            // The -1 of kinds without a status must be ruled out before the offset is cast to
            // size_t, where it would become a huge index.
            if (k && k->status_offset >= 0) {
                const uint32_t status = u32_at(r.buffer, (size_t)k->status_offset);
                std::printf(", status %s", (k->native ? assoc_status_text(status) : status_text(status)).c_str());
            }
            std::printf("\n");
        }
    }

private:
    Scenario& s_;
    size_t seen_ = 0;
};

// The first octet 0x02 marks a locally administered unicast address, so it can't collide with a
// vendor-assigned one.
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};   // behind the AP

// Each line is printed only if its stage was reached, so the last line shows how far the driver
// got. The verdict itself is up.ok().
bool up_step(Scenario& s)
{
    const UpResult up = s.up();
    std::printf("load: driver entry status %s\n", status_text(up.load).c_str());
    if (up.load == STATUS_SUCCESS)
        std::printf("initialise: status %s, station port %s\n", status_text(up.initialize).c_str(),
                    up.port_ready ? "up" : "MISSING");
    if (up.port_ready)
        std::printf("restart: status %s\n", status_text(up.restart).c_str());
    if (up.restart == NDIS_STATUS_SUCCESS)
        std::printf("multicast list: 2 groups by OID, status %s\n", status_text(up.multicast).c_str());
    return up.ok();
}

bool scan_step(Scenario& s, IndicationPrinter& indications)
{
    const ScanResult scan = s.scan();
    std::printf("scan: OID status %s, %zu confirm(s) in 15 s, %zu BSS in the BSS list\n",
                status_text(scan.request).c_str(), scan.confirms.size(), scan.table.size());
    indications.print_new();
    // The whole table is listed, not just the scripted access point, so an unexpected entry is
    // visible when the step fails.
    for (const Bss& b : scan.table)
        std::printf("  BSS %s  SSID \"%s\"  channel %u (%u MHz)  RSSI %d dBm\n", mac_text(b.bssid).c_str(),
                    b.ssid.c_str(), b.channel, b.freq, b.rssi_dbm);
    // Found means exactly one entry for the access point in the table, not at least one.
    if (!scan.ok())
        std::printf("scan: FAILED, the access point %s\n", scan.ap_entries == 1 ? "was found" : "was NOT found");
    return scan.ok();
}

bool connect_step(Scenario& s, IndicationPrinter& indications)
{
    // An empty passphrase selects the open network, and then the handshake check further down is
    // skipped.
    const bool wpa2 = !s.ap().config().passphrase.empty();
    const ConnectResult c = s.connect();
    std::printf("connect: %s to \"%s\": security %s, SSID %s, request %s\n", wpa2 ? "WPA2-PSK" : "open system",
                s.ap().config().ssid.c_str(), c.security == 0 ? "set" : "REFUSED", c.ssid == 0 ? "set" : "REFUSED",
                status_text(c.request).c_str());
    indications.print_new();
    std::printf("connect: %zu association and %zu connection completion(s) in 10 s; the AP has the station %s\n",
                c.association_completions.size(), c.connection_completions.size(),
                c.associated ? "associated" : "NOT associated");
    // The association id is asked of the access point by the chip's own address, so it shows the
    // peer's view of the station and not the driver's.
    if (c.associated)
        std::printf("  association id %u\n", s.ap().aid(s.chip_mac()));
    // Starts true so that on an open network the result rests on c.ok() alone.
    bool keyed = true;
    if (wpa2) {
        const host::Supplicant* sup = s.supplicant();
        const auto& statuses = s.key_statuses();
        // WPA2-PSK installs a pairwise and a group key, hence two statuses from a single
        // handshake. A second handshake or an extra key install fails the step just as a missing
        // one does. The supplicant pointer is tested first because the rest dereferences it.
        keyed = sup && sup->handshake().handshakes() == 1 && statuses.size() == 2;
        // Both installs must have succeeded; the count above only shows they were attempted.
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
    // Set before any data moves, because NDIS drivers indicate only the received frames that the
    // packet filter admits.
    s.set_packet_filter();
    // An LLC/SNAP header (AA AA 03, zero OUI), EtherType 0x88B5, which IEEE sets aside for local
    // experiments, and the text kelsim up: 8 + 9 = 17 bytes.
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'e', 'l', 's', 'i', 'm', ' ', 'u', 'p'};
    const SendResult sent = s.send_to_ap(kWired, up);
    std::printf("send: frame %u to %s (%zu bytes of body), %zu completion(s)", sent.id, mac_text(kWired.data()).c_str(),
                up.size(), sent.completions.size());
    // A send that never completed leaves the list empty, so the first entry is read only behind
    // this test.
    if (!sent.completions.empty())
        std::printf(" with %s", status_text(sent.completions[0].status).c_str());
    std::printf("; the AP %s\n", sent.ap_took_it ? "took it as sent" : "did NOT take it");
    indications.print_new();

    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'e', 'l', 's', 'i', 'm', ' ',
                                       'd', 'o', 'w', 'n'};
    // Carries different text from the frame sent up, 8 + 11 = 19 bytes, so the two directions can
    // be told apart in a capture.
    const ReceiveResult received = s.receive_from_ap(kWired, down);
    std::printf("receive: the AP %s %zu bytes of body from %s; %zu frame(s) indicated\n",
                received.sent ? "sent" : "could NOT send", down.size(), mac_text(kWired.data()).c_str(),
                received.indications.size());
    // The data rate counts units of 500 kbit/s: a value of 108 prints as 54000 kbit/s.
    for (const host::ReceiveIndication& in : received.indications)
        std::printf("  receive indication: port %u, %zu bytes, %u MHz, rate %u kbit/s, RSSI %d dBm\n", in.port,
                    in.data.size(), (unsigned)in.context.uChCenterFrequency, 500u * in.context.ucDataRate,
                    (int)in.context.lRSSI);
    indications.print_new();
    // Asked for after both transfers so that the counters can include them.
    const StatsResult st = s.statistics();
    std::printf("statistics: %s, %llu frame(s) sent, %llu received, %llu/%llu errors; 802.11 statistics %s, "
                "%llu sent, %llu received\n",
                status_text(st.general).c_str(), (unsigned long long)st.tx_frames, (unsigned long long)st.rx_frames,
                (unsigned long long)st.tx_errors, (unsigned long long)st.rx_errors, status_text(st.dot11).c_str(),
                (unsigned long long)st.phy_tx_frames, (unsigned long long)st.phy_rx_frames);
    std::printf("link state: %s, transmit %llu bit/s, receive %llu bit/s; current channel %u (%s)\n",
                status_text(st.link_state).c_str(), (unsigned long long)st.tx_link_bps,
                (unsigned long long)st.rx_link_bps, st.channel, status_text(st.channel_status).c_str());
    // Both statistics queries must succeed, but their counter values are only printed. The link
    // state and channel queries are likewise informative and don't affect the verdict.
    return sent.ok() && received.ok() && st.general == NDIS_STATUS_SUCCESS && st.dot11 == NDIS_STATUS_SUCCESS;
}

bool disconnect_step(Scenario& s, IndicationPrinter& indications)
{
    const DisconnectResult d = s.disconnect();
    std::printf("disconnect: request %s\n", status_text(d.request).c_str());
    indications.print_new();
    // Association and authentication are printed separately because the access point tracks them
    // as two states: a disassociation ends the first, and it takes a deauthentication to end the
    // second.
    std::printf("disconnect: %zu disassociation(s) in a second; the AP has the station %s, %s\n",
                d.disassociations.size(), d.associated ? "STILL associated" : "not associated",
                d.authenticated ? "still authenticated (no deauthentication reached the air)" : "not authenticated");
    return d.ok();
}

// At file scope because the sink is a lambda without captures. It is kept apart from the step
// failures, so a report fails the run even when every step passed.
int g_verifier_reports = 0;

}  // namespace

int run_driver(const DriverRunOptions& options)
{
    // Installed before the world is built and removed after it is gone, so reports raised during
    // teardown count as well.
    plat::set_verifier_sink([](const std::string& text) {
        g_verifier_reports++;
        std::printf("  VERIFIER: %s\n", text.c_str());
    });

    int failures = 0;
    {
        plat::World world;
        // Taken before the scenario exists, so blocks already outstanding at this point are not
        // blamed on the driver.
        const size_t baseline = plat::outstanding_allocations();
        // The AMP run has its own fixed configuration and takes only the capture path from the
        // options.
        ScenarioConfig config = options.amp_pals ? amp_pals_config(options.pcap) : ScenarioConfig();
        // Channel, passphrase and chip identity apply to the single-adapter run alone.
        if (!options.amp_pals) {
            config.pcap_path = options.pcap;
            config.ap.channel = options.ap_channel;
            config.ap.passphrase = options.wpa2;
            config.devid = options.devid;
            config.mac_version = options.mac_version;
            config.mac_rev = options.mac_rev;
        }
        {
            // Lives in a block of its own so that it is destroyed before the outstanding blocks
            // are counted; counting earlier would report memory it still holds.
            Scenario s(config);
            // An unwritable capture fails the run but doesn't stop it, so the steps still report
            // their results.
            if (!options.pcap.empty() && !(s.pcap() && s.pcap()->ok())) {
                std::printf("air: cannot write %s\n", options.pcap.c_str());
                failures++;
            }
            // Each side's HCI traffic beside the air's capture.
            const std::string h4 = options.pcap.empty() ? "" : options.pcap + ".h4";
            // Created after the scenario but before its up(), since each Bluetooth-side driver has
            // to be plugged by then. Being declared later, it is also destroyed first. With
            // run.pcap as the capture the HCI files are run.pcap.h4A.pcap and run.pcap.h4B.pcap.
            std::unique_ptr<AmpPals> pals = options.amp_pals ? std::make_unique<AmpPals>(h4) : nullptr;
            const sim_peers::ApConfig& ap = s.ap().config();
            std::printf("kelsim: the driver on a simulated %s (PCI %04x:%04x) on the simulated air\n",
                        s.kr7100() ? "kr7100" : s.kr7200() ? "kr7200-family chip" : "kr7300", s.pci().vendor_id(),
                        s.pci().device_id());
            if (s.kr7200())
                std::printf("kelsim: MAC version 0x%x revision %u\n", s.kr7200()->config().mac_version,
                            s.kr7200()->config().mac_rev);
            // Left out for the AMP run, where that access point is silenced and plays no part.
            if (!pals)
                std::printf("air: scripted access point \"%s\" %s on channel %u (%u MHz); the chip hears the channel "
                            "its synthesizer is tuned to\n",
                            ap.ssid.c_str(), mac_text(ap.bssid.data()).c_str(), ap.channel, s.freq());
            IndicationPrinter indications(s);

            if (pals)
                std::printf("kelsim: a second one beside it, each a Bluetooth AMP with its own Bluetooth-side driver; "
                            "the host is both Bluetooth hosts%s%s\n",
                            h4.empty() ? "" : "; HCI captures ", h4.empty() ? "" : (h4 + "A.pcap, " + h4 + "B.pcap").c_str());

            // Each step runs when the one before did what it must.
            const bool ran = pals ? amp_pals_steps(s, *pals)
                                  : up_step(s) && scan_step(s, indications) && connect_step(s, indications) &&
                                        data_steps(s, indications) && disconnect_step(s, indications);
            // Catches what arrived after the last step's own print. The AMP steps don't use the
            // printer, so for them this prints everything the adapter has indicated so far.
            indications.print_new();
            if (!ran)
                failures++;

            // Runs whether or not the steps succeeded, so pausing, halting and unloading are also
            // checked after a failure.
            const DownResult down = s.down();
            // As on the way up, each line depends on its stage having been reached, so a missing
            // line tells where the teardown stopped.
            if (down.paused)
                std::printf("pause: status %s, %zu send(s) left outstanding, a send while paused %s %s\n",
                            status_text(down.pause).c_str(), down.sends_after_pause,
                            down.paused_send_completed ? "completed at once with" : "did NOT complete at once,",
                            status_text(down.paused_send_status).c_str());
            if (down.halted)
                std::printf("halt: %zu timer object(s) left, %zu indication(s) in the second after\n",
                            down.timers_after_halt, down.indications_after_halt);
            // Comes after the halt line so that indications made during pause and halt are shown
            // too.
            indications.print_new();
            if (down.unloaded)
                std::printf("unload: miniport %s\n", down.still_registered ? "STILL registered" : "deregistered");
            // Counted separately from the steps: a run can have two failures here, but the exit
            // code only tells none from some.
            if (!down.ok())
                failures++;
            // The counters live in different places: the kr7100 and kr7200 models keep the frames
            // they sent themselves, while for a kr7300 the figures come from its link to the air.
            // The AMP run falls to the second branch with one link per adapter.
            if (s.kr7100() || s.kr7200())
                std::printf("air: %llu frames on %u MHz, %llu sent by the chip, %llu heard without a receive buffer "
                            "or with receive off%s%s\n",
                            (unsigned long long)s.air().frames_sent(), s.freq(),
                            (unsigned long long)(s.kr7100() ? s.kr7100()->sent().size()
                                                            : s.kr7200()->dma().sent().size()),
                            (unsigned long long)s.no_buffer(), options.pcap.empty() ? "" : "; capture ",
                            options.pcap.c_str());
            else if (pals)
                std::printf("air: %llu frames, %llu and %llu received by the chips%s%s\n",
                            (unsigned long long)s.air().frames_sent(), (unsigned long long)s.link(0).received(),
                            (unsigned long long)s.link(1).received(), options.pcap.empty() ? "" : "; capture ",
                            options.pcap.c_str());
            else
                std::printf("air: %llu frames on %u MHz, %llu received by the chip, %llu with receive off (load, "
                            "sleep, halt), %llu without a receive buffer%s%s\n",
                            (unsigned long long)s.air().frames_sent(), s.freq(),
                            (unsigned long long)s.link().received(), (unsigned long long)s.link().receive_off(),
                            (unsigned long long)s.link().no_buffer(), options.pcap.empty() ? "" : "; capture ",
                            options.pcap.c_str());
        }
        const size_t now = plat::outstanding_allocations();
        // Clamped at zero because the counts are unsigned: with a baseline of 12 and 10 left now,
        // the plain difference would wrap to a huge number.
        const size_t left = now > baseline ? now - baseline : 0;
        std::printf("teardown: %zu pool block(s) outstanding\n", left);
        if (left) {
            // Must be printed while the blocks are still outstanding, so before the release below.
            std::printf("%s", plat::leak_report().c_str());
            failures++;
        }
        // After the count and the report, so that what it releases can't hide a leak, and still
        // inside the world's lifetime.
        kdl_os_mem_free_all();
    }
    plat::set_verifier_sink(nullptr);
    if (g_verifier_reports)
        std::printf("kelsim: %d verifier report(s)\n", g_verifier_reports);
    std::printf("kelsim: %s\n", failures || g_verifier_reports ? "FAILED" : "done");
    // The process-style result: 0 only when no failure was counted and the verifier stayed silent.
    return failures || g_verifier_reports ? 1 : 0;
}

}  // namespace kelsim
