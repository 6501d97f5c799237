// A scan and a WPA2-PSK connect (the association, the host supplicant's
// handshake over the data path, the key OIDs) with their N-th allocation
// failing: the operating system told of a failed scan or connection and
// the next connect working, or a connection that moves data.
#include <gtest/gtest.h>

#include "tests/lowres/lowres_sweep.h"

namespace {

const char kPassphrase[] = "kelwifi passphrase";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::string up(lowres::Run& run)
{
    return run.scenario->up().ok() ? std::string() : std::string("the adapter did not come up");
}

// The connection's outcome as the operating system sees it: its OIDs'
// statuses, the completion indications and the keys' statuses.
lowres::Outcome judge_connect(kelsim::Scenario& s, const kelsim::ConnectResult& c)
{
    lowres::Outcome o;
    if (c.security != 0 || c.ssid != 0 || c.request != NDIS_STATUS_SUCCESS) {
        o.failed = true;
        return o;
    }
    if (c.connection_completions.size() != 1) {
        o.problem = "the connect request took, but " + std::to_string(c.connection_completions.size()) +
                    " connection completions came in its 10 s";
        return o;
    }
    if (kelsim::u32_at(c.connection_completions[0].buffer, 4) != 0) {
        o.failed = true;
        return o;
    }
    for (NDIS_STATUS k : s.key_statuses(0))
        if (k != NDIS_STATUS_SUCCESS)
            o.failed = true;
    if (!o.failed && s.key_statuses(0).size() != 2)
        o.problem = "connected, but the supplicant installed " + std::to_string(s.key_statuses(0).size()) + " keys";
    return o;
}

lowres::Outcome scan_and_connect(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    run.mark = s.adapter()->indications().size();
    const kelsim::ScanResult scan = s.scan();
    lowres::Outcome o;
    // A scan refused or confirmed with a failure was told; the connect
    // that follows finds its BSS itself.
    const bool scan_failed = scan.request != NDIS_STATUS_SUCCESS ||
                             (scan.confirms.size() == 1 && kelsim::u32_at(scan.confirms[0].buffer, 0) != 0);
    if (scan.request == NDIS_STATUS_SUCCESS && scan.confirms.size() != 1)
        o.problem = "the scan took, but " + std::to_string(scan.confirms.size()) + " confirms came in its 15 s";
    if (!o.problem.empty())
        return o;
    o = judge_connect(s, s.connect());
    if (scan_failed)
        o.failed = true;
    return o;
}

std::string data_moves(kelsim::Scenario& s)
{
    const std::vector<uint8_t> body = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'l', 'o', 'w'};
    s.set_packet_filter();
    if (!s.send_to_ap(kWired, body).ok())
        return "a frame to the access point did not go";
    if (!s.receive_from_ap(kWired, body).ok())
        return "a frame from the access point was not indicated";
    return std::string();
}

std::string connected_works(lowres::Run& run) { return data_moves(*run.scenario); }

// The operating system gives up the failed connection and connects again.
std::string connect_again(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    const std::string told = "; told before: " + lowres::indications_since(s, run.mark);
    s.disconnect();
    const kelsim::ScanResult scan = s.scan();
    if (!scan.ok())
        return "the next scan failed" + told;
    const kelsim::ConnectResult c = s.connect();
    const lowres::Outcome o = judge_connect(s, c);
    if (o.failed || !o.problem.empty() || !c.ok())
        return "the next connect failed (security " + std::to_string(c.security) + ", SSID " +
               std::to_string(c.ssid) + ", request " + std::to_string(c.request) + ", " +
               std::to_string(c.connection_completions.size()) + " completions" + (o.problem.empty() ? "" : ": ") +
               o.problem + ")" + told;
    return data_moves(s);
}

TEST(LowResources, ScanAndWpa2ConnectFailCleanlyOrWork)
{
    lowres::Phase phase;
    phase.name = "connect";
    phase.config.ap.passphrase = kPassphrase;
    phase.prepare = up;
    phase.operate = scan_and_connect;
    phase.works = connected_works;
    phase.retry = connect_again;
    lowres::sweep(phase);
}

}  // namespace
