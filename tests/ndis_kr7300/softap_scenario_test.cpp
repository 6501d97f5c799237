// The whole driver as a soft access point on the simulated kr7300, driven
// only as the operating system drives it through the host: the operation
// mode, security and SSID OIDs, the start request (held until the BSS runs),
// the incoming-association indications answered inside the indication by
// the decision OID, data both ways, a second station (a frame between the
// stations goes up and the host sends it down again), a refused station, a
// departure, and the halt; the access point stopped by the OS's 802.11
// reset request; scripted stations on the air. The capture is read back by
// tshark.
#include <string>
#include <vector>

#include "tests/ndis_kr7300/softap_fixture.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/tshark.h"

namespace {

using namespace softap_fixture;

constexpr NDIS_STATUS kFrequencyAdopted = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS kLinkState = (NDIS_STATUS)0x40010017;
constexpr uint16_t kReasonDriverDisassociates = 7;   // whatever reason the request names
constexpr uint16_t kReasonLeaving = 8;               // the access point leaves its BSS
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr ULONG kResetPhy = 1, kResetMac = 2;
constexpr uint8_t kSubtypeBeacon = 8, kSubtypeDisassoc = 10, kSubtypeDeauth = 12;
const sim_peers::Mac kSecondStation{0x02, 0x5A, 0, 0, 0, 0x02};

TEST_F(SoftApScenario, StationsJoinOneIsRefusedOneLeavesAndDataMovesBothWays)
{
    started();
    if (HasFatalFailure())
        return;
    // Held until the BSS runs, then completed once.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, start_status_);
    EXPECT_EQ(1u, start_completions_) << "the start was held and completed";
    const std::vector<NDIS_STATUS> start_codes = codes();
    ASSERT_GE(start_codes.size(), 2u);
    EXPECT_EQ(kFrequencyAdopted, start_codes[0]);
    EXPECT_EQ(kApChannel, u32_at(adapter().indications()[0].buffer, 8));
    EXPECT_EQ(kLinkState, start_codes[1]);

    // The first station probes, authenticates and associates; the host accepts.
    adapter().clear_indications();
    ASSERT_TRUE(scenario_->scripted_station_joins())
        << "station state " << (int)scenario_->scripted_station()->state() << ", code "
        << scenario_->scripted_station()->last_code() << ", indications " << codes().size();
    std::vector<NDIS_STATUS> assoc;
    for (NDIS_STATUS c : codes())
        if (c == kAssocStarted || c == kAssocRequestReceived || c == kAssocCompletion)
            assoc.push_back(c);
    EXPECT_EQ((std::vector<NDIS_STATUS>{kAssocStarted, kAssocRequestReceived, kAssocCompletion}), assoc);
    ASSERT_FALSE(decisions_.empty());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, decisions_.back());
    for (const auto& r : adapter().indications()) {
        if (r.code == kAssocCompletion) {
            EXPECT_EQ(0u, u32_at(r.buffer, 12)) << "status 0";
        }
    }

    // Data both ways between the host and the first station.
    sim_air::StationOnAir& first = *scenario_->scripted_station_on_air();
    sim_peers::ScriptedStation& first_sta = *scenario_->scripted_station();
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    ASSERT_TRUE(first.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the station's frame to the DS reached the host";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'n'};
    host_sends(kelsim::kPeerStationMac, down);
    plat::run_for_ms(100);
    size_t got = 0;
    for (const auto& d : first_sta.data_received())
        got += d.body == down;
    EXPECT_EQ(1u, got) << "the host's frame reached the station";

    // A second station, accepted.
    sim_air::StationOnAir& second = add_station(kSecondStation);
    second.start();
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, stations_.back()->state());

    // A frame from the first station to the second: the soft AP does not
    // forward between its stations, it indicates the frame; the operating
    // system sends it back down to the second station.
    const std::vector<uint8_t> across = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'x', 'y'};
    ASSERT_TRUE(first.send_data(kSecondStation, across));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(across)) << "indicated once";
    host_sends(kSecondStation, across, kelsim::kPeerStationMac);
    plat::run_for_ms(100);
    got = 0;
    for (const auto& d : stations_.back()->data_received())
        got += d.body == across && d.from == kelsim::kPeerStationMac;
    EXPECT_EQ(1u, got) << "the second station took it, from the first";

    // A third station refused by the host (17).
    adapter().clear_indications();
    sim_air::StationOnAir& third = add_station(kRefusedStation);
    third.start();
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Refused, stations_.back()->state());
    EXPECT_EQ(kRefusedTooMany, stations_.back()->last_code());

    // The first station leaves: a disassociation indication.
    adapter().clear_indications();
    ASSERT_TRUE(first.leave());
    plat::run_for_ms(200);
    size_t gone = 0;
    for (const auto& r : adapter().indications())
        gone += r.code == kDisassociation;
    EXPECT_EQ(1u, gone) << [&] {
        std::string s;
        for (const auto& r : adapter().indications())
            s += std::to_string(r.port) + ":" + std::to_string(r.code) + " ";
        return s;
    }();

    // The halt takes the access point down with the port.
    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);
    if (scenario_->pcap())
        scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // Probe responses are left out: beside the standard HT elements they
    // carry the pre-standard ones (ids 51 and 52), which tshark reads as an
    // AP Channel Report and a Neighbor Report and stops at; a standard
    // station skips them.
    const std::string bad = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' 2>/dev/null");
    EXPECT_EQ("", bad) << "the capture decodes cleanly";
}

// WPA2-PSK: the host, as the operating system's authenticator, runs the
// four-way handshake with each station through the access point's port and
// installs the keys by OID; data goes both ways under CCMP, group frames
// under the group key; a station with the wrong passphrase is sent away.
TEST_F(SoftApScenario, Wpa2PskTheHostAuthenticatesStationsAndDataMovesUnderCcmp)
{
    const sim_peers::Mac kGood{0x02, 0x5A, 0, 0, 0, 0x11};
    const sim_peers::Mac kWrong{0x02, 0x5A, 0, 0, 0, 0x12};
    started(true);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, start_status_);

    // A station with the passphrase: associated, four-way handshake done,
    // the same group key on both sides, the two keys accepted by the port.
    add_station(kGood, kPassphrase).start();
    plat::run_for_ms(1500);
    sim_peers::ScriptedStation& good = *stations_.back();
    sim_air::StationOnAir& good_air = *stations_on_air_.back();
    ASSERT_EQ(sim_peers::ScriptedStation::State::Associated, good.state());
    ASSERT_TRUE(good.keys_ready()) << "handshake with the host";
    const host::Authenticator::Station* at_host = authenticator_->station(kGood);
    ASSERT_NE(nullptr, at_host);
    EXPECT_TRUE(at_host->keyed);
    EXPECT_EQ(1u, at_host->hs->handshakes());
    EXPECT_EQ(1u, good.handshake()->handshakes());
    EXPECT_EQ(authenticator_->group_key(), good.handshake()->gtk());
    EXPECT_EQ(authenticator_->group_key_id(), good.handshake()->gtk_key_id());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}), scenario_->key_statuses(0))
        << "pairwise and group key installed";
    // The beacons name the security the host set up, as its message 3 does
    // (a station refuses a message 3 whose RSN element differs).
    ASSERT_FALSE(good_air.beacons().empty());
    std::vector<uint8_t> rsn;
    ASSERT_TRUE(sim_peers::find_element(good_air.beacons().back().bytes, 36, 48, &rsn));
    rsn.insert(rsn.begin(), {48, (uint8_t)rsn.size()});
    EXPECT_EQ(sim_peers::rsn_element(), rsn);

    // Up under CCMP: indicated once, in the clear.
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'u'};
    ASSERT_TRUE(good_air.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the station's protected frame reached the host";
    // The same station's frame in the clear is not taken.
    const std::vector<uint8_t> clear = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'o'};
    std::vector<uint8_t> plain = {0x08, 0x01, 0, 0};
    for (const sim_peers::Mac& a : {scenario_->chip_mac(), kGood, kWired})
        plain.insert(plain.end(), a.begin(), a.end());
    plain.insert(plain.end(), {0x40, 0x06});
    plain.insert(plain.end(), clear.begin(), clear.end());
    sim_air::send_as_peer(scenario_->air(), &good_air, 2407 + 5 * kApChannel, 1000, plain);
    plat::run_for_ms(100);
    EXPECT_EQ(0u, indicated(clear)) << "unencrypted data excluded";
    // Down, to the station and to all, never exempt from encryption: the
    // station takes them only protected (pairwise key, group key).
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'd'};
    const std::vector<uint8_t> all = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'g'};
    host_sends(kGood, down, kWired, kNeverExempt);
    host_sends(kBroadcast, all, kWired, kNeverExempt);
    plat::run_for_ms(200);
    size_t got_down = 0, got_all = 0;
    for (const auto& d : good.data_received()) {
        got_down += d.body == down && d.from == kWired;
        got_all += d.body == all && d.from == kWired;
    }
    EXPECT_EQ(1u, got_down) << "unicast under the pairwise key";
    EXPECT_EQ(1u, got_all) << "broadcast under the group key";
    EXPECT_EQ(0u, good.data_dropped());

    // A new group key: the group-key handshake goes under the pairwise key,
    // then the host installs the key (id 2) and group frames go under it.
    authenticator_->rekey_group();
    plat::run_for_ms(200);
    EXPECT_EQ(2u, authenticator_->group_key_id());
    EXPECT_EQ(authenticator_->group_key(), good.handshake()->gtk());
    EXPECT_EQ(2u, good.handshake()->gtk_key_id());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}),
              scenario_->key_statuses(0));
    const std::vector<uint8_t> renewed = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'r'};
    host_sends(kBroadcast, renewed, kWired, kNeverExempt);
    plat::run_for_ms(100);
    size_t got_renewed = 0;
    for (const auto& d : good.data_received())
        got_renewed += d.body == renewed;
    EXPECT_EQ(1u, got_renewed) << "broadcast under the new group key";
    EXPECT_EQ(0u, good.data_dropped());

    // Without a send context, as the operating system sends most frames:
    // the same keys, nothing in the clear (the station drops clear data).
    const std::vector<uint8_t> bare_down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'd'};
    const std::vector<uint8_t> bare_all = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'g'};
    host_sends(kGood, bare_down, kWired);
    host_sends(kBroadcast, bare_all, kWired);
    plat::run_for_ms(200);
    size_t got_bare_down = 0, got_bare_all = 0;
    for (const auto& d : good.data_received()) {
        got_bare_down += d.body == bare_down;
        got_bare_all += d.body == bare_all;
    }
    EXPECT_EQ(1u, got_bare_down) << "unicast under the pairwise key";
    EXPECT_EQ(1u, got_bare_all) << "broadcast under the group key";
    EXPECT_EQ(0u, good.data_dropped());

    // The wrong passphrase: every message 2 fails its MIC at the host, who
    // sends message 1 three times and then has the station sent away.
    adapter().clear_indications();
    add_station(kWrong, "not the passphrase").start();
    plat::run_for_ms(5000);
    sim_peers::ScriptedStation& wrong = *stations_.back();
    const host::Authenticator::Station* refused = authenticator_->station(kWrong);
    ASSERT_NE(nullptr, refused);
    EXPECT_TRUE(refused->refused);
    EXPECT_FALSE(refused->keyed);
    EXPECT_EQ(3, refused->sends);
    EXPECT_EQ(3u, refused->hs->dropped_mic());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}), refusals_);
    EXPECT_FALSE(wrong.keys_ready());
    EXPECT_EQ(sim_peers::ScriptedStation::State::Idle, wrong.state()) << "sent away";
    EXPECT_EQ(kReasonDriverDisassociates, wrong.last_code());
    EXPECT_EQ(3u, scenario_->key_statuses(0).size()) << "no key for it";
    // The first station is still served.
    const std::vector<uint8_t> again = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', '2'};
    ASSERT_TRUE(good_air.send_data(kWired, again));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(again));

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    if (scenario_->pcap())
        scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // The handshake decodes: the good station's four messages, three of the
    // wrong one's message 1 and 2.
    const std::string good_mac = "02:5a:00:00:00:11";
    EXPECT_EQ("1\n2\n3\n4\n", kel_test::run_command("tshark -r " + pcap_path_ + " -Y 'eapol && wlan.addr == " + good_mac +
                                                     "' -T fields -e wlan_rsna_eapol.keydes.msgnr 2>/dev/null"));
    // With the passphrase tshark opens the data frames itself: every one
    // went protected, under keys the standard derives (but the test's own
    // frame in the clear).
    const std::string keys = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                             std::string(kPassphrase) + ":" + kSsid + "\"'";
    EXPECT_EQ("1\t6375\n0\t6e6f\n1\t6364\n1\t6367\n1\t6372\n1\t6e64\n1\t6e67\n1\t6332\n",
              kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                    " -Y 'llc.type == 0x88b5' -T fields -e wlan.fc.protected -e data.data 2>/dev/null"));
    EXPECT_EQ("1\n2\n", kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                              " -Y 'eapol && wlan.fc.protected == 1' -T fields "
                                              "-e wlan_rsna_eapol.keydes.msgnr 2>/dev/null"))
        << "the group-key handshake under the pairwise key";
    EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                        " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' "
                                        "2>/dev/null"))
        << "the capture decodes cleanly";
}

// The operating system stops a soft AP with its 802.11 reset request: a
// PHY-only reset is refused on an access point's port and changes nothing;
// the MAC reset stops the BSS (the station still associated is told on the
// air, the beacons end) without an indication of its own, and the port goes
// back to the extensible station, which scans as any station does.
TEST_F(SoftApScenario, TheOsResetRequestStopsTheAccessPointAndTheStationScansAgain)
{
    started();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, start_status_);
    ASSERT_TRUE(scenario_->scripted_station_joins());
    sim_air::StationOnAir& on_air = *scenario_->scripted_station_on_air();
    sim_peers::ScriptedStation& station = *scenario_->scripted_station();

    // PHY only: refused, the BSS keeps its station and its beacons.
    size_t beacons = beacons_heard(on_air);
    const kelsim::ResetResult phy = scenario_->dot11_reset(kResetPhy);
    EXPECT_EQ(kInvalidData, phy.status);
    plat::run_for_ms(500);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, station.state());
    EXPECT_GE(beacons_heard(on_air), beacons + 4) << "beacons every 100 TU go on";
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'p'};
    ASSERT_TRUE(on_air.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the BSS still carries data";

    // The MAC reset: confirmed, the BSS gone.
    adapter().clear_indications();
    const kelsim::ResetResult mac = scenario_->dot11_reset(kResetMac);
    EXPECT_TRUE(mac.ok()) << std::hex << mac.status << " {" << mac.confirm_type << ", " << mac.confirm_status << "}";
    EXPECT_EQ(8u, mac.written);
    beacons = beacons_heard(on_air);
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Idle, station.state()) << "told on the air";
    EXPECT_EQ(kReasonLeaving, station.last_code());
    EXPECT_EQ(beacons, beacons_heard(on_air)) << "no beacon after the reset";
    EXPECT_EQ(0u, adapter().indications().size()) << "the OS asked for it: nothing indicated";

    // Back to the extensible station: it scans and finds the other access point.
    std::vector<uint8_t> mode = le32(0);
    const std::vector<uint8_t> sta = le32(DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    mode.insert(mode.end(), sta.begin(), sta.end());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode));
    std::vector<uint8_t> now(8, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, now));
    EXPECT_EQ(DOT11_OPERATION_MODE_EXTENSIBLE_STATION, u32_at(now, 4));
    const kelsim::ScanResult scan = scenario_->scan();
    EXPECT_TRUE(scan.ok()) << std::hex << scan.request << " confirms " << scan.confirms.size() << " entries "
                           << scan.ap_entries;
    EXPECT_EQ(beacons, beacons_heard(on_air)) << "no beacon while the station scans either";

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);
    if (scenario_->pcap())
        scenario_->pcap()->close();

    // On the air: one disassociation (reason 8) from the BSSID to the
    // station, no deauthentication, and no beacon of the BSS after it.
    const sim_peers::Mac bssid = scenario_->chip_mac();
    const std::vector<uint8_t> own(bssid.begin(), bssid.end());
    const std::vector<uint8_t> peer(kelsim::kPeerStationMac.begin(), kelsim::kPeerStationMac.end());
    size_t disassociations = 0, deauthentications = 0, late_beacons = 0;
    uint64_t told_us = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const uint8_t sub = kel_test::mgmt_subtype_of(r.frame);
        if (kel_test::addr_of(r.frame, 2) != own)
            continue;
        if (sub == kSubtypeDisassoc && kel_test::addr_of(r.frame, 1) == peer && r.frame.size() >= 26) {
            disassociations++;
            told_us = r.time_us;
            EXPECT_EQ(kReasonLeaving, r.frame[24] | r.frame[25] << 8);
        }
        deauthentications += sub == kSubtypeDeauth;
        late_beacons += sub == kSubtypeBeacon && told_us != 0 && r.time_us > told_us;
    }
    EXPECT_EQ(1u, disassociations);
    EXPECT_EQ(0u, deauthentications);
    EXPECT_EQ(0u, late_beacons);
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::run_command(
                      "tshark -r " + pcap_path_ +
                      " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' 2>/dev/null"))
        << "the capture decodes cleanly";
}

}  // namespace
