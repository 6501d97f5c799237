// The scripted station, ad hoc and AMP peers on their own and against each
// other: their exchanges, their timing on the virtual clock, and their
// frames read back through tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "sim/peers/scripted_amp_peer.h"
#include "sim/peers/scripted_ibss_peer.h"
#include "sim/peers/scripted_station.h"
#include "tests/support/tshark.h"

namespace {

using namespace sim_peers;
using State = ScriptedStation::State;

// Carries frames between two peers until neither answers; every frame is
// also kept in `air`.
template <class A, class B>
void converse(A& a, B& b, std::vector<Frame> from_a, std::vector<Frame>* air = nullptr)
{
    // Each round hands all of a's frames to b, then all of b's answers to a. The limit of 16
    // rounds stops two peers that would answer each other forever. Both sides are given time 0, so
    // no timer runs out during an exchange.
    std::vector<Frame> from_b;
    for (int round = 0; round < 16 && (!from_a.empty() || !from_b.empty()); round++) {
        // The answers of the previous round were delivered in its second half but are still in the
        // list; without this they would be sent again. They also keep the loop condition true, so
        // a last round with nothing to carry may run.
        from_b.clear();
        for (const Frame& f : from_a) {
            if (air)
                air->push_back(f);
            for (Frame& r : b.receive(f, 0))
                from_b.push_back(std::move(r));
        }
        from_a.clear();
        for (const Frame& f : from_b) {
            if (air)
                air->push_back(f);
            for (Frame& r : a.receive(f, 0))
                from_a.push_back(std::move(r));
        }
    }
}

TEST(ScriptedStation, AssociatesWithTheScriptedAccessPointOrTakesItsRefusal)
{
    // Status 17 refuses at the association, 13 already at the authentication. In both cases the
    // station must end as refused with that very status as its last code.
    struct {
        uint16_t auth_status, assoc_status;
        State state;
        uint16_t code;
    } cases[] = {
        {0, 0, State::Associated, 0},
        {0, 17, State::Refused, 17},
        {13, 0, State::Refused, 13},
    };
    for (const auto& c : cases) {
        ApConfig ac;
        ac.auth_status = c.auth_status;
        ac.assoc_status = c.assoc_status;
        ScriptedAp ap(ac);
        ScriptedStation sta(StationConfig{});
        converse(sta, ap, {sta.start(0)});
        EXPECT_EQ(c.state, sta.state()) << c.assoc_status;
        EXPECT_EQ(c.code, sta.last_code());
        // Holds for the refused cases too: the station has learned the BSSID before any refusal
        // comes.
        EXPECT_EQ(ac.bssid, sta.bssid());
        if (c.state == State::Associated) {
            EXPECT_EQ(1, sta.aid());
            EXPECT_TRUE(ap.associated(StationConfig{}.mac));
            // The deauthentication is handed straight to the station. It gets no answer, and its
            // reason code replaces the status in last_code().
            EXPECT_TRUE(sta.receive(ap.deauthenticate(StationConfig{}.mac, 3), 0).empty());
            EXPECT_EQ(State::Idle, sta.state());
            EXPECT_EQ(3, sta.last_code()) << "the departure's reason";
        }
    }
}

TEST(ScriptedStation, RepeatsAnUnansweredRequestWithTheRetryBitThenGivesUp)
{
    StationConfig cfg;
    ScriptedStation sta(cfg);
    // Starting at 1000 rather than 0 shows that the timeouts count from the send and not from the
    // clock's origin.
    const Frame first = sta.start(1000);
    // One microsecond before the retry is due nothing may go out.
    EXPECT_TRUE(sta.advance(1000 + cfg.retry_us - 1).empty());
    std::vector<Frame> again = sta.advance(1000 + cfg.retry_us);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(0x08, again[0][1] & 0x08) << "marked as a retry";
    // Bytes 22 and 23 are the sequence control. A repeat keeps it so that a receiver can tell a
    // duplicate by the retry bit and the number together.
    EXPECT_EQ(Frame(first.begin() + 22, first.begin() + 24), Frame(again[0].begin() + 22, again[0].begin() + 24))
        << "the same sequence number";
    EXPECT_EQ(1u, sta.advance(1000 + 2 * cfg.retry_us).size());
    // The third timeout sends nothing more: the sends were at 1000 and after one and two retry
    // periods.
    EXPECT_TRUE(sta.advance(1000 + 3 * cfg.retry_us).empty());
    EXPECT_EQ(State::Failed, sta.state()) << "three sends";
    EXPECT_TRUE(sta.receive(ScriptedAp(ApConfig{}).probe_response(cfg.mac, 0), 0).empty())
        << "a late answer starts nothing";
}

TEST(ScriptedIbssPeer, JoinsTheFirstIbssOfItsSsidAndBeaconsForItUntilSilent)
{
    IbssPeerConfig cfg;
    ScriptedIbssPeer peer(cfg);
    // The default configuration names no IBSS, so the peer waits until it hears one.
    EXPECT_TRUE(peer.advance(0).empty()) << "no IBSS yet, no beacons";
    IbssPeerConfig other = cfg;
    other.mac = {0x02, 0x1B, 0, 0, 0, 0x02};
    other.bssid = {0x02, 0xEE, 0, 0, 0, 0x01};
    // Capability 0x0001 is ESS and 0x0002 IBSS. The first entry has the right SSID but the wrong
    // kind of network, the second the reverse. The matching one comes last, as the same peer is
    // used throughout and would already be joined.
    const struct {
        const char* desc;
        std::string ssid;
        uint16_t cap;
        bool joins;
    } beacons[] = {{"an access point", "kelibss", 0x0001, false},
                   {"another IBSS", "elsewhere", 0x0002, false},
                   {"its IBSS", "kelibss", 0x0002, true}};
    for (const auto& b : beacons) {
        IbssPeerConfig o = other;
        o.ssid = b.ssid;
        o.capability = b.cap;
        // A second scripted peer serves only to build the beacon, with the SSID and capability of
        // the case.
        peer.receive(ScriptedIbssPeer(o).beacon(5000), 5000);
        EXPECT_EQ(b.joins, peer.joined()) << b.desc;
    }
    EXPECT_EQ(other.bssid, peer.bssid());

    std::vector<Frame> now = peer.advance(5000);
    ASSERT_EQ(1u, now.size()) << "the first beacon at once";
    EXPECT_EQ(other.bssid, frame_addr(now[0], 3));
    // The capability is at bytes 34 and 35, after the header (24), timestamp (8) and interval (2).
    // The mask checks that IBSS is set and ESS is clear.
    EXPECT_EQ(0x0002, now[0][34] & 0x0003) << "IBSS capability";
    // The next beacon is due at 5000 + 102400 = 107400, not a microsecond sooner.
    EXPECT_TRUE(peer.advance(5000 + 102400 - 1).empty());
    EXPECT_EQ(1u, peer.advance(5000 + 102400).size()) << "100 TU later";

    Frame probe = mgmt_header(kProbeReq, cfg.mac, other.mac, other.bssid, 0);
    put_ssid_and_rates(probe, "kelibss");
    std::vector<Frame> answer = peer.receive(probe, 6000);
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(kProbeResp, mgmt_subtype(answer[0]));
    EXPECT_EQ(other.mac, frame_addr(answer[0], 1));
    peer.set_silent(true);
    // Several beacons are overdue by now, yet none may go out.
    EXPECT_TRUE(peer.advance(5000 + 4 * 102400).empty());
    EXPECT_TRUE(peer.receive(probe, 7000).empty()) << "silent";
    // The probe that came while silent is counted as well: silence stops the sending, not the
    // hearing.
    EXPECT_EQ(2, peer.probes_heard());
}

TEST(ScriptedIbssPeer, AnswersOpenSystemAndRefusesOtherAlgorithms)
{
    IbssPeerConfig cfg;
    // With a BSSID configured, the peer counts as a member from the start and need not hear a
    // beacon first.
    cfg.bssid = {0x02, 0xEE, 0, 0, 0, 0x01};
    ScriptedIbssPeer peer(cfg);
    const Mac from{0x02, 0x1B, 0, 0, 0, 0x07};
    // Algorithm 0 is Open System and 1 Shared Key.
    for (uint16_t alg : {0, 1}) {
        std::vector<Frame> a = peer.receive(auth_frame(cfg.mac, from, cfg.bssid, alg, 1, 0, 0), 0);
        ASSERT_EQ(1u, a.size());
        // The body holds the algorithm at 24, the transaction number at 26 and the status at 28.
        // The answer is transaction 2, with status 13 for an algorithm that is not supported.
        EXPECT_EQ(2, le16(a[0], 26));
        EXPECT_EQ(alg == 0 ? 0 : 13, le16(a[0], 28));
    }
    // Two requests from the same address leave a single entry.
    EXPECT_EQ((std::vector<Mac>{from}), peer.authenticated_by());
}

TEST(ScriptedIbssPeer, DataOfItsIbssBothWaysAndTheDisassociationsHeard)
{
    IbssPeerConfig cfg;
    ScriptedIbssPeer peer(cfg);
    const Mac member{0x02, 0x1B, 0, 0, 0, 0x07};
    EXPECT_TRUE(peer.data_to(member, {1, 2}).empty()) << "no IBSS yet";
    cfg.bssid = {0x02, 0xEE, 0, 0, 0, 0x01};
    ScriptedIbssPeer joined(cfg);
    const Frame out = joined.data_to(member, {1, 2, 3});
    // A 24-byte header and the 3 bytes of body, with no QoS control between them.
    ASSERT_EQ(27u, out.size());
    EXPECT_EQ(0x08, out[0]);
    EXPECT_EQ(0x00, out[1]) << "no DS bits";
    EXPECT_EQ(member, frame_addr(out, 1));
    EXPECT_EQ(cfg.mac, frame_addr(out, 2));
    EXPECT_EQ(cfg.bssid, frame_addr(out, 3));

    // What a member sends: to it, to all, elsewhere, of another IBSS, QoS, to the DS.
    const auto data = [&](const Mac& to, const Mac& bssid, uint8_t fc0, uint8_t fc1, std::vector<uint8_t> body) {
        Frame f = mgmt_header(0, to, member, bssid, 1);
        f[0] = fc0;
        f[1] = fc1;
        // Bit 0x80 in a data frame's first byte marks QoS, which adds two bytes of QoS control
        // before the body.
        if (fc0 & 0x80)
            f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    const Mac other_ibss{0x02, 0xEE, 0, 0, 0, 0x09};
    const Mac someone{0x02, 0x1B, 0, 0, 0, 0x08};
    // Each body is one byte that names its frame, so the list shows which were kept: A1 (to it),
    // A2 (to all) and A5 (QoS). A3 is for another station, A4 of another IBSS, A6 has To DS set,
    // and the last is a Null frame without data.
    joined.receive(data(cfg.mac, cfg.bssid, 0x08, 0, {0xA1}), 0);
    joined.receive(data(kBroadcastMac, cfg.bssid, 0x08, 0, {0xA2}), 0);
    joined.receive(data(someone, cfg.bssid, 0x08, 0, {0xA3}), 0);
    joined.receive(data(cfg.mac, other_ibss, 0x08, 0, {0xA4}), 0);
    joined.receive(data(cfg.mac, cfg.bssid, 0x88, 0, {0xA5}), 0);
    joined.receive(data(cfg.mac, cfg.bssid, 0x08, 0x01, {0xA6}), 0);
    joined.receive(data(cfg.mac, cfg.bssid, 0x48, 0, {}), 0);
    ASSERT_EQ(3u, joined.data_received().size());
    EXPECT_EQ((std::vector<uint8_t>{0xA1}), joined.data_received()[0].body);
    EXPECT_EQ(member, joined.data_received()[0].from);
    EXPECT_EQ(kBroadcastMac, joined.data_received()[1].to);
    EXPECT_EQ((std::vector<uint8_t>{0xA5}), joined.data_received()[2].body) << "behind the QoS control";
    EXPECT_TRUE(joined.data_received()[2].qos);

    Frame disassoc = mgmt_header(kDisassoc, kBroadcastMac, member, cfg.bssid, 2);
    put_le16(disassoc, 7);
    joined.receive(disassoc, 0);
    ASSERT_EQ(1u, joined.disassociations().size());
    EXPECT_EQ(member, joined.disassociations()[0].from);
    EXPECT_EQ(7, joined.disassociations()[0].reason);
}

TEST(ScriptedAmpPeer, TwoPeersAuthenticateAndAssociateAndAnUnknownSideIsRefused)
{
    AmpPeerConfig ca, cb;
    ca.mac = {0x02, 0xA3, 0, 0, 0, 0x0A};
    cb.mac = {0x02, 0xA3, 0, 0, 0, 0x0B};
    cb.aid = 5;
    ScriptedAmpPeer a(ca), b(cb);
    // Association is asked for before authentication on purpose; the peer answers with status 1
    // and must still accept the proper order later.
    converse(a, b, {a.associate(cb.mac)});
    EXPECT_EQ((std::vector<uint16_t>{1}), a.assoc_answers()) << "not authenticated: refused";
    converse(a, b, {a.authenticate(cb.mac)});
    EXPECT_EQ((std::vector<uint16_t>{0}), a.auth_answers());
    converse(a, b, {a.associate(cb.mac)});
    // The answers add up over the exchanges, so the early refusal stays in front of the success.
    EXPECT_EQ((std::vector<uint16_t>{1, 0}), a.assoc_answers());
    EXPECT_EQ(5, a.given_aid());
    EXPECT_EQ((std::vector<Mac>{ca.mac}), b.associated());

    std::vector<Frame> beacons = b.advance(1000);
    ASSERT_EQ(1u, beacons.size());
    EXPECT_EQ(cb.mac, frame_addr(beacons[0], 3)) << "its own address as BSSID";
    std::vector<uint8_t> erp;
    // Element 42 is ERP Information. It is absent until a value is set; 0x02 is its Use Protection
    // bit.
    EXPECT_FALSE(find_element(beacons[0], 36, 42, &erp));
    b.set_erp(0x02);
    // One beacon interval after the first, so exactly one more beacon is due, now with the new
    // element.
    beacons = b.advance(1000 + 102400);
    ASSERT_EQ(1u, beacons.size());
    ASSERT_TRUE(find_element(beacons[0], 36, 42, &erp));
    EXPECT_EQ((std::vector<uint8_t>{0x02}), erp);
}

std::vector<std::string> lines(const std::string& text)
{
    // A newline at the end adds no empty string, so the size is the number of lines and can be
    // compared with the number of frames.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(ScriptedPeers, FramesDecodeCleanlyInTshark)
{
    // Without tshark the test fails rather than being skipped.
    ASSERT_TRUE(kel_test::have_tshark()) << "the frame oracle needs tshark";
    std::vector<Frame> air;
    ScriptedAp ap(ApConfig{});
    ScriptedStation sta(StationConfig{});
    converse(sta, ap, {sta.start(0)}, &air);
    IbssPeerConfig ic;
    ic.bssid = {0x02, 0xEE, 0, 0, 0, 0x01};
    ScriptedIbssPeer ibss(ic);
    // Beacons come from the peers' timers and not from an exchange, so they are added by hand,
    // here and for the AMP peer below. The place of each call fixes the order expected at the end.
    for (Frame& f : ibss.advance(0))
        air.push_back(f);
    AmpPeerConfig ca, cb;
    ca.mac = {0x02, 0xA3, 0, 0, 0, 0x0A};
    // Puts the ERP element into the beacon, so that tshark decodes it too.
    cb.erp = 0x02;
    ScriptedAmpPeer a(ca), b(cb);
    for (Frame& f : b.advance(0))
        air.push_back(f);
    converse(a, b, {a.authenticate(cb.mac)}, &air);
    converse(a, b, {a.associate(cb.mac)}, &air);

    // The process id keeps test runs at the same time from writing to one file.
    const std::string path = "/tmp/kel_scripted_peers_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner block ends the writer's life before tshark opens the file.
        sim_air::PcapWriter w(path, sim_air::kLinkTypeIeee80211);
        ASSERT_TRUE(w.ok());
        uint64_t t = 0;
        // Stamps the frames 1 ms apart, the first at 1000.
        for (const Frame& f : air)
            w.write(f, t += 1000);
    }
    // Lists the numbers of frames that are malformed or carry an expert note of error level. The
    // output would also be empty if tshark could not read the file, so the frame count below is
    // needed beside this check.
    const std::string bad = kel_test::run_command(
        "tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number 2>/dev/null");
    const std::vector<std::string> got = lines(kel_test::run_command(
        "tshark -r " + path + " -T fields -e wlan.fc.type_subtype 2>/dev/null"));
    std::remove(path.c_str());
    EXPECT_EQ("", bad);
    EXPECT_EQ(air.size(), got.size());
    // probe, its answer, two authentications, association and its answer;
    // the IBSS and AMP beacons; the AMP authentication and association.
    const std::vector<std::string> want = {"0x0004", "0x0005", "0x000b", "0x000b", "0x0000", "0x0001", "0x0008",
                                           "0x0008", "0x000b", "0x000b", "0x0000", "0x0001"};
    // Compares kind and order at once. For management frames tshark's value is the plain subtype,
    // so 0x0004 is a probe request and 0x000b an authentication.
    EXPECT_EQ(want, got);
}

}  // namespace
