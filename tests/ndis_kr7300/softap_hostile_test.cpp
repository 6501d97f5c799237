// The soft access point against stations that do not play by the rules: a
// station that reassociates and goes on under the key of the association it
// ended; frames that need an association from strangers and from stations
// that only authenticated; a flood of authentications and associations from
// more addresses than the access point has association ids for.
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "tests/ndis_kr7300/softap_fixture.h"
#include "sim/peers/ht_peer.h"
#include "sim/peers/scripted_frames.h"
#include "tests/support/pcap_reader.h"

namespace {

using namespace softap_fixture;

class SoftApHostile : public SoftApScenario {};

std::vector<uint8_t> body_of(const char tag[2])
{
    return {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)tag[0], (uint8_t)tag[1]};
}

// A Null Data frame of the station to its access point with the power
// management bit: it dozes (true) or wakes.
std::vector<uint8_t> null_data(const sim_peers::Mac& bssid, const sim_peers::Mac& sta, bool dozes)
{
    std::vector<uint8_t> f = {0x48, (uint8_t)(0x01 | (dozes ? 0x10 : 0)), 0, 0};
    for (const sim_peers::Mac& a : {bssid, sta, bssid})
        f.insert(f.end(), a.begin(), a.end());
    f.insert(f.end(), {0x00, 0x7F});
    return f;
}

struct ReassocCase {
    const char* desc;
    std::vector<uint8_t> rsn;
};

class SoftApReassociation : public SoftApHostile, public ::testing::WithParamInterface<ReassocCase> {};

// A station reassociates while the access point holds a frame for it: from
// the reassociation on, nothing goes either way under the pairwise key of
// the association it ended, and what was held for it is not sent under it.
TEST_P(SoftApReassociation, NothingGoesEitherWayUnderTheEndedAssociationsKey)
{
    const sim_peers::Mac kGood{0x02, 0x5A, 0, 0, 0, 0x21};
    started(true);
    if (HasFatalFailure())
        return;
    add_station(kGood, kPassphrase).start();
    plat::run_for_ms(1500);
    sim_peers::ScriptedStation& sta = *stations_.back();
    sim_air::StationOnAir& air = *stations_on_air_.back();
    ASSERT_TRUE(sta.keys_ready()) << "handshake with the host";
    const std::vector<uint8_t> before = body_of("b4");
    ASSERT_TRUE(air.send_data(kWired, before));
    plat::run_for_ms(100);
    ASSERT_EQ(1u, indicated(before)) << "the key works before";

    // It dozes; the host's frame to it is held.
    const sim_peers::Mac bssid = scenario_->chip_mac();
    air.send_frame(null_data(bssid, kGood, true));
    plat::run_for_ms(10);
    const std::vector<uint8_t> held = body_of("hd");
    host_sends(kGood, held, kWired, kNeverExempt);
    plat::run_for_ms(50);

    // Awake again in its reassociation request, which the host accepts.
    adapter().clear_indications();
    air.send_frame(sta.reassociation_request(GetParam().rsn));
    plat::run_for_ms(20);
    std::vector<uint32_t> completions;
    for (const auto& r : adapter().indications())
        if (r.code == kAssocCompletion)
            completions.push_back(u32_at(r.buffer, 12));
    ASSERT_EQ(std::vector<uint32_t>{0}, completions) << "reassociated";

    // 20 ms later: the station's frame under the old key is not taken, the
    // host's next frame does not go to it under the old key, nor does the
    // frame held for it.
    const std::vector<uint8_t> stale = body_of("st");
    ASSERT_TRUE(air.send_data(kWired, stale));
    const std::vector<uint8_t> next = body_of("nx");
    host_sends(kGood, next, kWired, kNeverExempt);
    air.send_frame(null_data(bssid, kGood, false));
    plat::run_for_ms(100);
    EXPECT_EQ(0u, indicated(stale)) << "taken under the old key";
    size_t got_held = 0, got_next = 0;
    for (const auto& d : sta.data_received()) {
        got_held += d.body == held;
        got_next += d.body == next;
    }
    EXPECT_EQ(0u, got_held) << "the held frame went under the old key";
    EXPECT_EQ(0u, got_next) << "the host's frame went under the old key";
    // Nor in the clear.
    scenario_->pcap()->close();
    const std::vector<uint8_t> to(kGood.begin(), kGood.end());
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        if ((r.frame[0] & 0x0C) != 0x08 || kel_test::addr_of(r.frame, 1) != to || r.frame.size() < 2)
            continue;
        const std::vector<uint8_t> tail(r.frame.end() - 2, r.frame.end());
        EXPECT_NE(std::vector<uint8_t>(held.end() - 2, held.end()), tail) << "the held frame in the clear";
        EXPECT_NE(std::vector<uint8_t>(next.end() - 2, next.end()), tail) << "the host's frame in the clear";
    }
}

std::vector<uint8_t> rsn_with_capabilities(uint8_t caps)
{
    std::vector<uint8_t> rsn = sim_peers::rsn_element();
    rsn[rsn.size() - 2] = caps;
    return rsn;
}

INSTANTIATE_TEST_SUITE_P(RsnElements, SoftApReassociation,
                         ::testing::Values(ReassocCase{"the same RSN element", sim_peers::rsn_element()},
                                           ReassocCase{"another RSN element", rsn_with_capabilities(0x0C)}),
                         [](const ::testing::TestParamInfo<ReassocCase>& i) {
                             return i.index == 0 ? std::string("SameRsnElement") : std::string("AnotherRsnElement");
                         });

// What the stations without an association send, and how the access point
// answers: each case from an address of its own, unknown to the access
// point or authenticated with it only.
enum class Sender { Stranger, Authenticated };
enum class Kind { Addba, SaQuery, Vendor, Public, Data, PsPoll };
constexpr uint8_t kNoAnswer = 0;

struct ClassCase {
    const char* desc;
    Sender sender;
    Kind kind;
    uint8_t answer;   // management subtype of the answer (10 disassociation, 12 deauthentication) or none
};

constexpr uint8_t kSubtypeDisassociation = 10, kSubtypeDeauthentication = 12, kSubtypeAction = 13;
constexpr uint16_t kReasonClass3 = 7;   // class 3 frame received from a nonassociated station

const ClassCase kClassCases[] = {
    {"ADDBA request from a stranger", Sender::Stranger, Kind::Addba, kSubtypeDeauthentication},
    {"ADDBA request from an authenticated station", Sender::Authenticated, Kind::Addba, kSubtypeDisassociation},
    {"SA Query request from a stranger", Sender::Stranger, Kind::SaQuery, kSubtypeDeauthentication},
    {"SA Query request from an authenticated station", Sender::Authenticated, Kind::SaQuery, kSubtypeDisassociation},
    {"vendor-specific action from an authenticated station", Sender::Authenticated, Kind::Vendor,
     kSubtypeDisassociation},
    {"data from a stranger", Sender::Stranger, Kind::Data, kSubtypeDeauthentication},
    {"data from an authenticated station", Sender::Authenticated, Kind::Data, kSubtypeDisassociation},
    {"PS-Poll from a stranger", Sender::Stranger, Kind::PsPoll, kSubtypeDeauthentication},
    {"PS-Poll from an authenticated station", Sender::Authenticated, Kind::PsPoll, kSubtypeDisassociation},
    {"public action from a stranger", Sender::Stranger, Kind::Public, kNoAnswer},
    {"public action from an authenticated station", Sender::Authenticated, Kind::Public, kNoAnswer},
};

std::vector<uint8_t> action_frame(const sim_peers::Mac& bssid, const sim_peers::Mac& sta, uint16_t seq,
                                  const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> f = sim_peers::mgmt_header(kSubtypeAction, bssid, sta, bssid, seq);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> class_frame(Kind kind, const sim_peers::Mac& bssid, const sim_peers::Mac& sta)
{
    constexpr uint16_t kSeq = 0x123;
    switch (kind) {
    case Kind::Addba:
        return sim_peers::addba_request(bssid, sta, bssid, kSeq, 1, 0, 64, 0, 0);
    case Kind::SaQuery:
        return action_frame(bssid, sta, kSeq, {8, 0, 0x5A, 0xA5});
    case Kind::Vendor:
        return action_frame(bssid, sta, kSeq, {127, 0x0A, 0x4B, 0x45, 1});
    case Kind::Public:   // a GAS Initial Request for ANQP
        return action_frame(bssid, sta, kSeq, {4, 10, 1, 108, 2, 0, 0, 0, 0});
    case Kind::Data: {
        std::vector<uint8_t> f = sim_peers::mgmt_header(0, bssid, sta, kWired, kSeq);
        f[0] = 0x08;
        f[1] = 0x01;
        const std::vector<uint8_t> body = body_of("c3");
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    case Kind::PsPoll: {
        std::vector<uint8_t> f = {0xA4, 0x00, 0x01, 0xC0};
        f.insert(f.end(), bssid.begin(), bssid.end());
        f.insert(f.end(), sta.begin(), sta.end());
        return f;
    }
    }
    return {};
}

// Frames that need an association, from stations without one, are not
// processed: nothing answers them, nothing goes up to the operating system
// (which takes directed management frames here); a stranger is told with a
// deauthentication, an authenticated station with a disassociation, both
// for a class 3 frame. Public action frames need none and are taken from
// anyone.
TEST_F(SoftApHostile, FramesThatNeedAnAssociationAreRefusedFromStationsWithoutOne)
{
    started();
    if (HasFatalFailure())
        return;
    constexpr ULONG kDirectedManagement = 0x20000;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              scenario_->set_oid(0, OID_GEN_CURRENT_PACKET_FILTER, le32(0x1 | 0x2 | 0x8 | kDirectedManagement)));
    const sim_peers::Mac bssid = scenario_->chip_mac();
    std::vector<sim_peers::Mac> senders;
    for (size_t i = 0; i < std::size(kClassCases); i++) {
        const sim_peers::Mac mac{0x02, 0x5C, 0, 0, 0, (uint8_t)(i + 1)};
        senders.push_back(mac);
        sim_air::StationOnAir& air = add_station(mac);
        if (kClassCases[i].sender == Sender::Authenticated) {
            air.send_frame(sim_peers::auth_frame(bssid, mac, bssid, 0, 1, 0, 0x10));
            plat::run_for_ms(20);
        }
        air.send_frame(class_frame(kClassCases[i].kind, bssid, mac));
        plat::run_for_ms(20);
    }
    plat::run_for_ms(100);
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> own(bssid.begin(), bssid.end());
    for (size_t i = 0; i < std::size(kClassCases); i++) {
        const ClassCase& c = kClassCases[i];
        SCOPED_TRACE(c.desc);
        const std::vector<uint8_t> to(senders[i].begin(), senders[i].end());
        std::vector<std::pair<uint8_t, uint16_t>> answers;   // subtype, reason
        size_t actions = 0;
        for (const kel_test::PcapRecord& r : air) {
            if ((r.frame[0] & 0x0C) != 0 || kel_test::addr_of(r.frame, 1) != to || kel_test::addr_of(r.frame, 2) != own)
                continue;
            const uint8_t sub = kel_test::mgmt_subtype_of(r.frame);
            if ((sub == kSubtypeDisassociation || sub == kSubtypeDeauthentication) && r.frame.size() >= 26)
                answers.push_back({sub, (uint16_t)(r.frame[24] | r.frame[25] << 8)});
            actions += sub == kSubtypeAction;
        }
        const uint8_t fc0 = class_frame(c.kind, bssid, senders[i])[0];
        size_t up = 0;
        for (const host::ReceiveIndication& r : scenario_->data_path().indications())
            up += r.data.size() >= 16 && r.data[0] == fc0 && std::equal(to.begin(), to.end(), r.data.begin() + 10);
        if (c.answer == kNoAnswer) {
            EXPECT_TRUE(answers.empty()) << "sent away";
            EXPECT_EQ(1u, up) << "handed to the operating system";
            continue;
        }
        EXPECT_EQ((std::vector<std::pair<uint8_t, uint16_t>>{{c.answer, kReasonClass3}}), answers);
        EXPECT_EQ(0u, actions) << "answered as if associated";
        EXPECT_EQ(0u, up) << "handed to the operating system";
    }
}

// The indications of association state per station hold together: each
// completion follows its own start, a disassociation only ends an
// association the host was told of, and nothing stays started. The first
// fault found, or empty.
std::string unpaired_indications(const std::vector<host::StatusRecord>& indications)
{
    enum class Peer { Idle, Started, Associated };
    std::map<std::vector<uint8_t>, Peer> peers;
    for (const host::StatusRecord& r : indications) {
        if (r.code != kAssocStarted && r.code != kAssocRequestReceived && r.code != kAssocCompletion &&
            r.code != kDisassociation)
            continue;
        if (r.buffer.size() < 10 || (r.code == kAssocCompletion && r.buffer.size() < 16))
            return "a short indication";
        const std::vector<uint8_t> peer(r.buffer.begin() + 4, r.buffer.begin() + 10);
        Peer& p = peers[peer];
        if (r.code == kAssocStarted) {
            if (p == Peer::Started)
                return "started twice";
            p = Peer::Started;
        } else if (r.code == kAssocRequestReceived) {
            if (p != Peer::Started)
                return "a request received without its start";
        } else if (r.code == kAssocCompletion) {
            if (p != Peer::Started)
                return "a completion without its start";
            p = u32_at(r.buffer, 12) == 0 ? Peer::Associated : Peer::Idle;
        } else {
            if (p != Peer::Associated)
                return "a disassociation without an association";
            p = Peer::Idle;
        }
    }
    for (const auto& [peer, state] : peers)
        if (state == Peer::Started)
            return "a start never completed";
    return "";
}

// More stations than association ids authenticate and associate at once,
// one a millisecond, each asking again every 500 ms as its MLME would (a
// new frame, 10 tries). Every one gets the answer to its association: the
// first 127 (association ids 1-127) are admitted, the others refused with
// the access point's status for too many stations; each request the host
// heard of is answered on the air once, and the indications hold together.
// Then a station leaves, a legitimate one joins and carries data both
// ways, and the access point stops with nothing left over.
TEST_F(SoftApHostile, AnAssociationFloodIsAnsweredInFullAndALegitimateStationStillJoins)
{
    constexpr int kFlood = 160;
    constexpr int kAssociationLimit = 127;
    started();
    if (HasFatalFailure())
        return;
    adapter().clear_indications();
    const sim_peers::Mac bssid = scenario_->chip_mac();
    sim_peers::StationConfig flooder;
    flooder.retry_us = 500000;
    flooder.tries = 10;
    flooder.retry_as_new = true;
    for (int i = 0; i < kFlood; i++) {
        add_station(sim_peers::Mac{0x02, 0x5B, 0, 0, 0, (uint8_t)i}, flooder).start_at(bssid);
        plat::run_for_ms(1);
    }
    plat::run_for_ms(6000);

    int admitted = 0, refused = 0;
    for (const auto& s : stations_) {
        using State = sim_peers::ScriptedStation::State;
        admitted += s->state() == State::Associated;
        refused += s->state() == State::Refused && s->last_code() == kRefusedTooMany;
    }
    EXPECT_EQ(kAssociationLimit, admitted);
    EXPECT_EQ(kFlood - kAssociationLimit, refused) << "refused for too many stations";
    EXPECT_EQ("", unpaired_indications(adapter().indications()));
    const std::vector<host::StatusRecord> flood_indications = adapter().indications();
    const uint64_t flood_end_us = (uint64_t)plat::now_us();

    // One of them leaves; a legitimate station joins as any does and
    // carries data both ways.
    ASSERT_TRUE(stations_on_air_.front()->leave());
    plat::run_for_ms(200);
    const sim_peers::Mac kLegitimate{0x02, 0x5A, 0, 0, 0, 0x31};
    sim_air::StationOnAir& legit_air = add_station(kLegitimate);
    sim_peers::ScriptedStation& legit = *stations_.back();
    legit_air.start();
    plat::run_for_ms(1000);
    ASSERT_EQ(sim_peers::ScriptedStation::State::Associated, legit.state()) << legit.last_code();
    const std::vector<uint8_t> up = body_of("lu");
    ASSERT_TRUE(legit_air.send_data(kWired, up));
    const std::vector<uint8_t> down = body_of("ld");
    host_sends(kLegitimate, down);
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up));
    size_t got = 0;
    for (const auto& d : legit.data_received())
        got += d.body == down;
    EXPECT_EQ(1u, got);
    EXPECT_EQ("", unpaired_indications(adapter().indications()));

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);

    // Each request of the flood taken (a completion) had its answer on the
    // air, with the completion's status; nobody was sent away.
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> own(bssid.begin(), bssid.end());
    for (int i = 0; i < kFlood; i++) {
        const auto& s = stations_[i];
        const std::vector<uint8_t> mac(s->config().mac.begin(), s->config().mac.end());
        std::vector<uint32_t> answered, completed;
        size_t sent_away = 0;
        for (const kel_test::PcapRecord& r : air) {
            if (r.time_us > flood_end_us || (r.frame[0] & 0x0C) != 0 || kel_test::addr_of(r.frame, 1) != mac ||
                kel_test::addr_of(r.frame, 2) != own)
                continue;
            const uint8_t sub = kel_test::mgmt_subtype_of(r.frame);
            if (sub == sim_peers::kAssocResp && r.frame.size() >= 28)
                answered.push_back((uint32_t)(r.frame[26] | r.frame[27] << 8));
            sent_away += sub == kSubtypeDisassociation || sub == kSubtypeDeauthentication;
        }
        for (const host::StatusRecord& r : flood_indications)
            if (r.code == kAssocCompletion && r.buffer.size() >= 16 && std::equal(mac.begin(), mac.end(), r.buffer.begin() + 4))
                completed.push_back(u32_at(r.buffer, 12));
        EXPECT_EQ(completed, answered) << "station " << (int)mac[5];
        EXPECT_EQ(0u, sent_away) << "station " << (int)mac[5];
    }
}

// 160 stations of a WPA2 network authenticate first; then each sends its
// one association request, 2.4 ms apart, and asks no more, while the host's
// authenticator runs the four-way handshake with each station admitted. The
// answers wait for the air and hold the driver's frame buffers meanwhile;
// still every request is answered on the air once: admitted, or refused
// with a status code (17 once the access point can take no more), each
// answer the one the host's completion gave. Then a station leaves and a
// legitimate one still joins and gets its keys.
TEST_F(SoftApHostile, EveryAssociationRequestOfABurstIsAnsweredOnce)
{
    constexpr int kStations = 160;
    constexpr int64_t kGapUs = 2400;
    constexpr int kAssociationLimit = 127;
    started(true);
    if (HasFatalFailure())
        return;
    const sim_peers::Mac bssid = scenario_->chip_mac();
    sim_peers::StationConfig held;
    held.associate_later = true;
    held.tries = 1;
    held.retry_us = 10000000;   // waits for its answer as long as the test runs
    for (int i = 0; i < kStations; i++) {
        add_station(sim_peers::Mac{0x02, 0x5E, 0, 0, 0, (uint8_t)i}, held, kPassphrase).start_at(bssid);
        plat::run_for_ms(5);
    }
    plat::run_for_ms(500);
    using State = sim_peers::ScriptedStation::State;
    for (const auto& s : stations_)
        ASSERT_EQ(State::Authenticated, s->state()) << (int)s->config().mac[5];
    adapter().clear_indications();
    const uint64_t burst_us = (uint64_t)plat::now_us();
    for (auto& on_air : stations_on_air_) {
        ASSERT_TRUE(on_air->associate());
        plat::run_for_us(kGapUs);
    }
    plat::run_for_ms(3000);
    const uint64_t burst_end_us = (uint64_t)plat::now_us();
    const std::vector<host::StatusRecord> burst_indications = adapter().indications();
    EXPECT_EQ("", unpaired_indications(burst_indications));

    int admitted = 0, full = 0;
    for (const auto& s : stations_) {
        admitted += s->state() == State::Associated;
        full += s->state() == State::Refused && s->last_code() == kRefusedTooMany;
    }
    EXPECT_EQ(kAssociationLimit, admitted);
    EXPECT_EQ(kStations - kAssociationLimit, full) << "refused for too many stations";

    ASSERT_TRUE(stations_on_air_.front()->leave());
    plat::run_for_ms(200);
    const sim_peers::Mac kLegitimate{0x02, 0x5A, 0, 0, 0, 0x31};
    sim_air::StationOnAir& legit_air = add_station(kLegitimate, kPassphrase);
    sim_peers::ScriptedStation& legit = *stations_.back();
    legit_air.start();
    plat::run_for_ms(1500);
    EXPECT_EQ(State::Associated, legit.state()) << legit.last_code();
    EXPECT_TRUE(legit.keys_ready()) << "handshake with the host";

    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> own(bssid.begin(), bssid.end());
    for (int i = 0; i < kStations; i++) {
        const std::vector<uint8_t> mac(stations_[i]->config().mac.begin(), stations_[i]->config().mac.end());
        std::vector<uint32_t> answered, completed;
        for (const kel_test::PcapRecord& r : air)
            if (r.time_us >= burst_us && r.time_us <= burst_end_us && (r.frame[0] & 0x0C) == 0 &&
                kel_test::addr_of(r.frame, 1) == mac && kel_test::addr_of(r.frame, 2) == own &&
                kel_test::mgmt_subtype_of(r.frame) == sim_peers::kAssocResp && r.frame.size() >= 28)
                answered.push_back((uint32_t)(r.frame[26] | r.frame[27] << 8));
        for (const host::StatusRecord& r : burst_indications)
            if (r.code == kAssocCompletion && r.buffer.size() >= 16 && std::equal(mac.begin(), mac.end(), r.buffer.begin() + 4))
                completed.push_back(u32_at(r.buffer, 12));
        EXPECT_EQ(1u, answered.size()) << "station " << i;
        EXPECT_EQ(completed, answered) << "station " << i;
    }
}

// A stranger sends data frames as fast as the air takes them. The access
// point tells it, but at a bounded rate: each of its answers costs the air
// several times what the stranger's short frame at 54 Mbit/s did, and one
// per frame would make the access point the flood. A station joins all the
// same, and a stranger after the flood is told again.
TEST_F(SoftApHostile, AnswersToAStrangersFloodOfDataAreBounded)
{
    constexpr int kFrames = 1000;
    constexpr int64_t kGapUs = 300;
    constexpr int kAnswersPer100Ms = 8;
    started();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac bssid = scenario_->chip_mac();
    const sim_peers::Mac stranger{0x02, 0x5D, 0, 0, 0, 1};
    sim_air::StationOnAir& hostile = add_station(stranger);
    const sim_peers::Mac kLegitimate{0x02, 0x5A, 0, 0, 0, 0x31};
    sim_air::StationOnAir& legit_air = add_station(kLegitimate);
    sim_peers::ScriptedStation& legit = *stations_.back();
    const int64_t start_us = plat::now_us();
    for (int i = 0; i < kFrames; i++) {
        std::vector<uint8_t> f = class_frame(Kind::Data, bssid, stranger);
        f[22] = (uint8_t)(i << 4);
        f[23] = (uint8_t)(i >> 4);
        sim_air::send_as_peer(scenario_->air(), &hostile, 2407 + 5 * kApChannel, 54000, f);
        if (i == 100)
            legit_air.start_at(bssid);
        plat::run_for_us(kGapUs);
    }
    const int64_t flood_ms = (plat::now_us() - start_us) / 1000;
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, legit.state()) << legit.last_code();

    plat::run_for_ms(200);
    const sim_peers::Mac late{0x02, 0x5D, 0, 0, 0, 2};
    add_station(late).send_frame(class_frame(Kind::Data, bssid, late));
    plat::run_for_ms(50);

    scenario_->pcap()->close();
    int answers = 0, late_answers = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        if (kel_test::mgmt_subtype_of(r.frame) != kSubtypeDeauthentication || r.frame.size() < 26)
            continue;
        const std::vector<uint8_t> to = kel_test::addr_of(r.frame, 1);
        answers += to == std::vector<uint8_t>(stranger.begin(), stranger.end());
        late_answers += to == std::vector<uint8_t>(late.begin(), late.end()) && r.frame[24] == kReasonClass3;
    }
    EXPECT_GE(answers, 1) << "the stranger is told";
    EXPECT_LE(answers, kAnswersPer100Ms * (flood_ms / 100 + 1)) << "answers to " << kFrames << " frames in " << flood_ms
                                                                << " ms";
    EXPECT_EQ(1, late_answers) << "a stranger after the flood";
}

}  // namespace
