// The HT and QoS peer: its elements, ADDBA answers as configured, DELBA,
// QoS data through the receive reorder window (modulo 4096, Block Ack
// Requests), and the originator's window that A-MPDUs are formed from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/air/block_ack.h"
#include "sim/peers/ht_peer.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"

namespace {

using sim_peers::ApConfig;
using sim_peers::Frame;
using sim_peers::Mac;
using sim_peers::ScriptedAp;

const Mac kSta{0x02, 0x5A, 0, 0, 0, 0x01};
// Stands for a host behind the AP: the destination of uplink data and the source of downlink data.
const Mac kWired{0x02, 0xEE, 0, 0, 0, 0x01};

Frame from_sta(uint8_t subtype, const Mac& bssid, const std::vector<uint8_t>& body)
{
    Frame f = sim_peers::mgmt_header(subtype, bssid, kSta, bssid, 1);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Associates kSta, with HT Capabilities and a WMM information element when asked.
void associate(ScriptedAp& ap, bool ht, bool wmm)
{
    // Open system authentication, transaction 1, has to precede the association request. The AP's
    // answers to both are dropped here, so a test that depends on the outcome asks the AP itself.
    ap.receive(from_sta(sim_peers::kAuth, ap.config().bssid, {0, 0, 1, 0, 0, 0}), 0);
    // The SSID is spelled out as "kelnet" and has to equal the one in the AP's configuration,
    // which these tests leave at its default. The single rate 0x8C is 6 Mb/s, marked basic.
    std::vector<uint8_t> body{0x01, 0x04, 10, 0, 0, 6, 'k', 'e', 'l', 'n', 'e', 't', 1, 1, 0x8C};
    if (ht) {
        sim_peers::HtConfig c;
        const std::vector<uint8_t> cap = sim_peers::ht_capabilities_element(c);
        body.push_back(sim_peers::kIeHtCap);
        body.push_back((uint8_t)cap.size());
        body.insert(body.end(), cap.begin(), cap.end());
    }
    if (wmm)
        body.insert(body.end(), {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0});
    ap.receive(from_sta(sim_peers::kAssocReq, ap.config().bssid, body), 0);
}

// The tag is the last payload byte, after the LLC/SNAP header, and lets tags() tell which frames
// were delivered and in what order.
Frame qos_up(const Mac& bssid, uint8_t tid, uint16_t seq, uint8_t tag)
{
    return sim_peers::qos_data_frame(bssid, kSta, kWired, false, tid, seq, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, tag});
}

// Reads the last byte of each body, so it expects no empty payload among the frames received.
std::vector<uint8_t> tags(const ScriptedAp& ap)
{
    std::vector<uint8_t> out;
    for (const auto& d : ap.data_received())
        out.push_back(d.body.back());
    return out;
}

// Channel 36 with the secondary above it makes a 40 MHz pair with channel 40. Tests change a copy
// of this for other setups.
ApConfig ht_config()
{
    ApConfig c;
    c.channel = 36;
    c.ht.enabled = true;
    c.ht.secondary = 1;
    c.wmm = true;
    return c;
}

TEST(HtAp, BeaconsProbeAnswersAndAssociationResponsesCarryTheHtAndWmmElements)
{
    ScriptedAp ap(ht_config());
    const Frame beacon = ap.beacon(0);
    std::vector<uint8_t> cap, op, wmm;
    ASSERT_TRUE(sim_peers::find_element(beacon, 36, sim_peers::kIeHtCap, &cap));
    ASSERT_TRUE(sim_peers::find_element(beacon, 36, sim_peers::kIeHtOp, &op));
    ASSERT_TRUE(sim_peers::find_element(beacon, 36, sim_peers::kIeVendor, &wmm));
    EXPECT_EQ(26u, cap.size());
    EXPECT_EQ(0x0002, cap[0] & 0x0002) << "40 MHz supported";
    // The MCS bitmap starts at byte 3, behind two bytes of capability info and one of A-MPDU
    // parameters; 0xFF sets the first eight rates.
    EXPECT_EQ(0xFF, cap[3]) << "MCS 0-7";
    ASSERT_EQ(22u, op.size());
    EXPECT_EQ(36, op[0]);
    // The low two bits give the secondary channel's place, 1 for above and 3 for below, and 0x04
    // allows any width. That makes 0x05 here and 0x07 for the AP on channel 40.
    EXPECT_EQ(0x05, op[1]) << "secondary above, any width";
    // Eight bytes up to the reserved one, then four access categories of four bytes each. Subtype
    // 1 marks the parameter element, where a station's information element has 0.
    ASSERT_EQ(24u, wmm.size());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x50, 0xF2, 2, 1, 1}), std::vector<uint8_t>(wmm.begin(), wmm.begin() + 6));
    EXPECT_TRUE(sim_peers::find_element(ap.probe_response(kSta, 0), 36, sim_peers::kIeHtCap, &cap));

    ApConfig below = ht_config();
    below.channel = 40;
    below.ht.secondary = -1;
    ScriptedAp ap2(below);
    ASSERT_TRUE(sim_peers::find_element(ap2.beacon(0), 36, sim_peers::kIeHtOp, &op));
    EXPECT_EQ(0x07, op[1]) << "secondary below";
    ApConfig legacy;
    EXPECT_FALSE(sim_peers::find_element(ScriptedAp(legacy).beacon(0), 36, sim_peers::kIeHtCap, &cap));
}

TEST(HtAp, AStationWithHtCapabilitiesIsHtAndQosAndGetsQosData)
{
    ScriptedAp ap(ht_config());
    associate(ap, true, true);
    ASSERT_TRUE(ap.associated(kSta));
    EXPECT_TRUE(ap.ht_station(kSta));
    EXPECT_TRUE(ap.qos_station(kSta));
    const std::vector<Frame>& rx = ap.received();
    ASSERT_FALSE(rx.empty());
    const Frame f1 = ap.data_to(kSta, kWired, {1, 2, 3});
    const Frame f2 = ap.data_to(kSta, kWired, {1, 2, 3});
    // These stay unset until qos_data_fields succeeds, which is why the calls below are ASSERTs.
    uint16_t seq1, seq2;
    uint8_t tid;
    ASSERT_TRUE(sim_air::qos_data_fields(f1, &seq1, &tid));
    ASSERT_TRUE(sim_air::qos_data_fields(f2, &seq2, &tid));
    EXPECT_EQ(0x02, f1[1]) << "from the DS";
    EXPECT_EQ(sim_air::seq_add(seq1, 1), seq2);

    ScriptedAp legacy_sta(ht_config());
    associate(legacy_sta, false, false);
    EXPECT_FALSE(legacy_sta.qos_station(kSta));
    // QoS data would have 0x88 as its first byte; the subtype bit 0x80 is missing here although
    // the AP itself has WMM on.
    EXPECT_EQ(0x08, legacy_sta.data_to(kSta, kWired, {1})[0]) << "plain data to a station without QoS";
}

// The answer's four values are whether to reply at all, the status, the largest buffer and the
// timeout. The fields after asked are what the response must carry, and agreement says whether a
// receive window must exist afterwards.
struct AddbaCase {
    const char* desc;
    bool ht_station;
    sim_peers::BaAnswer answer;
    uint16_t asked;
    uint16_t status, granted, timeout;
    bool agreement;
};

class HtApAddba : public ::testing::TestWithParam<AddbaCase> {};

TEST_P(HtApAddba, AnswersAsConfigured)
{
    const AddbaCase& c = GetParam();
    ApConfig cfg = ht_config();
    cfg.addba = c.answer;
    ScriptedAp ap(cfg);
    associate(ap, c.ht_station, true);
    // Token 9, TID 5 and starting sequence 4000 are distinct so that a mixed-up field shows in the
    // checks below.
    const Frame req = sim_peers::addba_request(cfg.bssid, kSta, cfg.bssid, 2, 9, 5, c.asked, 0, 4000);
    const std::vector<Frame> out = ap.receive(req, 0);
    // With no reply there is no frame to parse, so the test ends before out[0] is read.
    if (!c.answer.answer) {
        EXPECT_TRUE(out.empty());
        return;
    }
    ASSERT_EQ(1u, out.size());
    sim_peers::BaAction a;
    ASSERT_TRUE(sim_peers::parse_ba_action(out[0], &a));
    EXPECT_EQ(sim_peers::kBaActionAddbaResp, a.action);
    EXPECT_EQ(9, a.token);
    EXPECT_EQ(5, a.tid);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(c.granted, a.buffer_size);
    EXPECT_EQ(c.timeout, a.timeout_tu);
    const sim_peers::ReorderWindow* w = ap.rx_agreement(kSta, 5);
    // Compares presence first, so the window is only dereferenced when there is one.
    ASSERT_EQ(c.agreement, w != nullptr);
    if (w) {
        EXPECT_EQ(4000, w->win_start());
        EXPECT_EQ(c.granted, w->size());
    }
}

// A granted buffer is the smaller of asked and configured: 64 against 16 gives 16, 8 against 64
// gives 8. A refusal still reports the configured 64 but opens no window, and a station without HT
// is declined with 37 even where the script says 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtApAddba,
    ::testing::Values(AddbaCase{"accepted, as asked", true, {true, 0, 64, 0}, 64, 0, 64, 0, true},
                      AddbaCase{"smaller buffer granted", true, {true, 0, 16, 500}, 64, 0, 16, 500, true},
                      AddbaCase{"the smaller asked for", true, {true, 0, 64, 0}, 8, 0, 8, 0, true},
                      AddbaCase{"refused as scripted", true, {true, 37, 64, 0}, 64, 37, 64, 0, false},
                      AddbaCase{"not an HT station", false, {true, 0, 64, 0}, 64, 37, 64, 0, false},
                      AddbaCase{"no answer", true, {false, 0, 64, 0}, 64, 0, 0, 0, false}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in these names, so "accepted, as
        // asked" becomes "accepted__as_asked". The cast matters because isalnum is undefined for
        // negative values. Two descriptions that map to the same name would clash.
        std::string n = info.param.desc;
        for (char& ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST(HtAp, QosDataGoesUpInOrderThroughTheReorderWindowAndABarMovesIt)
{
    ScriptedAp ap(ht_config());
    associate(ap, true, true);
    const Mac b = ap.config().bssid;
    // A window of 64 from 4094 covers 4094, 4095 and 0 to 61, so the sequence numbers used below
    // lie on both sides of the wrap.
    ap.receive(sim_peers::addba_request(b, kSta, b, 2, 1, 0, 64, 0, 4094), 0);
    ASSERT_NE(nullptr, ap.rx_agreement(kSta, 0));
    ap.receive(qos_up(b, 0, 4095, 2), 0);   // 4094 missing: held
    ap.receive(qos_up(b, 0, 1, 4), 0);      // across the wrap
    EXPECT_TRUE(ap.data_received().empty());
    EXPECT_EQ(2u, ap.rx_agreement(kSta, 0)->held());
    ap.receive(qos_up(b, 0, 4094, 1), 0);
    // Delivery stops at the missing 0, so tag 4, with sequence number 1, stays held.
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), tags(ap));
    // The window now starts at 0, which puts 4095 behind it: the frame is counted and not
    // delivered again.
    ap.receive(qos_up(b, 0, 4095, 2), 0);   // a duplicate
    EXPECT_EQ(1u, ap.rx_agreement(kSta, 0)->duplicates());
    // The originator gave 0 up: its Block Ack Request lets 1 go.
    ap.receive(sim_air::block_ack_req_frame(b.data(), kSta.data(), 0, 1), 0);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 4}), tags(ap));
    EXPECT_EQ(2, ap.rx_agreement(kSta, 0)->win_start());
    EXPECT_TRUE(ap.data_received()[0].qos);
    EXPECT_EQ(4094, ap.data_received()[0].seq);
}

TEST(HtAp, AStationsDelbaEndsTheAgreementAndLetsTheHeldFramesGo)
{
    ScriptedAp ap(ht_config());
    associate(ap, true, true);
    const Mac b = ap.config().bssid;
    ap.receive(sim_peers::addba_request(b, kSta, b, 2, 1, 3, 64, 0, 10), 0);
    // The agreement starts at 10, which never arrives, so both 12 and 11 wait in the window.
    ap.receive(qos_up(b, 3, 12, 12), 0);
    ap.receive(qos_up(b, 3, 11, 11), 0);
    EXPECT_TRUE(ap.data_received().empty());
    ap.receive(sim_peers::delba(b, kSta, b, 3, 3, true, 37), 0);
    EXPECT_EQ(nullptr, ap.rx_agreement(kSta, 3));
    // Ending the agreement releases what is held in sequence order, not in arrival order, and no
    // longer waits for 10.
    EXPECT_EQ((std::vector<uint8_t>{11, 12}), tags(ap));
    ap.receive(qos_up(b, 3, 20, 20), 0);
    EXPECT_EQ((std::vector<uint8_t>{11, 12, 20}), tags(ap)) << "no window without an agreement";
    // The list holds the station's ADDBA request and its DELBA; the AP's own response is not in
    // it.
    ASSERT_EQ(2u, ap.ba_actions().size());
    EXPECT_EQ(sim_peers::kBaActionDelba, ap.ba_actions()[1].action);
    EXPECT_TRUE(ap.ba_actions()[1].initiator);
}

TEST(HtAp, ItsOwnAgreementHoldsOnceTheStationAccepts)
{
    ScriptedAp ap(ht_config());
    associate(ap, true, true);
    ap.data_to(kSta, kWired, {1});   // TID 0 moves to 1
    const Frame req = ap.addba_request_to(kSta, 0, 32);
    sim_peers::BaAction a;
    ASSERT_TRUE(sim_peers::parse_ba_action(req, &a));
    EXPECT_EQ(1, a.ssn);
    EXPECT_EQ(32, a.buffer_size);
    // Asking alone creates nothing: the agreement exists only after a response with the right
    // token and status 0.
    EXPECT_EQ(nullptr, ap.tx_agreement(kSta, 0));
    const Mac b = ap.config().bssid;
    // A response to another token changes nothing.
    ap.receive(sim_peers::addba_response(b, kSta, b, 5, (uint8_t)(a.token + 1), 0, 0, 32, 0), 0);
    EXPECT_EQ(nullptr, ap.tx_agreement(kSta, 0));
    // The station may grant less than was asked, here 16 of 32; the start stays at the 1 that the
    // request announced.
    ap.receive(sim_peers::addba_response(b, kSta, b, 5, a.token, 0, 0, 16, 0), 0);
    ASSERT_NE(nullptr, ap.tx_agreement(kSta, 0));
    EXPECT_EQ(1, ap.tx_agreement(kSta, 0)->win_start());
    const Frame del = ap.delba_to(kSta, 0, true);
    // The AP drops its side as soon as it builds the DELBA, without waiting for the station.
    EXPECT_EQ(nullptr, ap.tx_agreement(kSta, 0));
    ASSERT_TRUE(sim_peers::parse_ba_action(del, &a));
    EXPECT_TRUE(a.initiator);
}

struct ReorderStep {
    char op;          // 'r' receive seq, 'b' Block Ack Request ssn, 'f' flush
    uint16_t seq;
    std::vector<uint16_t> released;
};

// The duplicates total counts frames behind the window as well as repeats of a held one.
struct ReorderCase {
    const char* desc;
    uint16_t ssn, size;
    std::vector<ReorderStep> steps;
    uint64_t duplicates;
};

class Reorder : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(Reorder, ReleasesInOrderModulo4096)
{
    const ReorderCase& c = GetParam();
    sim_peers::ReorderWindow w(c.ssn, c.size);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const ReorderStep& s = c.steps[i];
        // The frame is just its sequence number, low byte first, so the released frames can be
        // turned back into numbers and compared.
        const Frame f{(uint8_t)s.seq, (uint8_t)(s.seq >> 8)};
        // Any op other than 'r' and 'b' flushes, and the step's seq is then unused.
        std::vector<Frame> out = s.op == 'r' ? w.receive(s.seq, f) : s.op == 'b' ? w.request(s.seq) : w.flush();
        std::vector<uint16_t> got;
        for (const Frame& o : out)
            got.push_back((uint16_t)(o[0] | o[1] << 8));
        EXPECT_EQ(s.released, got) << "step " << i;
    }
    EXPECT_EQ(c.duplicates, w.duplicates());
}

// In "beyond the window moves it" the window covers 0 to 3 and holds 2. Receiving 5 shifts it to 2
// to 5, giving up 0 and 1 and releasing 2; 3 then goes straight out, while 5 still waits for 4. In
// the flush case 4093 precedes 2 because order is measured from the start, 4090: distances 3 and
// 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reorder,
    ::testing::Values(
        ReorderCase{"in order", 0, 64, {{'r', 0, {0}}, {'r', 1, {1}}}, 0},
        ReorderCase{"a gap filled", 5, 64, {{'r', 6, {}}, {'r', 7, {}}, {'r', 5, {5, 6, 7}}}, 0},
        ReorderCase{"old and repeated frames dropped", 5, 64, {{'r', 4, {}}, {'r', 6, {}}, {'r', 6, {}}}, 2},
        ReorderCase{"across the wrap", 4095, 64, {{'r', 0, {}}, {'r', 4095, {4095, 0}}}, 0},
        ReorderCase{"beyond the window moves it", 0, 4, {{'r', 2, {}}, {'r', 5, {2}}, {'r', 3, {3}}}, 0},
        ReorderCase{"a request skips the gap", 10, 64, {{'r', 12, {}}, {'b', 12, {12}}, {'r', 13, {13}}}, 0},
        ReorderCase{"a request behind the window is ignored", 10, 64, {{'b', 5, {}}, {'r', 10, {10}}}, 0},
        ReorderCase{"flush in order", 4090, 64, {{'r', 2, {}}, {'r', 4093, {}}, {'f', 0, {4093, 2}}}, 0}),
    [](const auto& info) {
        std::string n = info.param.desc;
        for (char& ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST(Originator, FormsWithinTheWindowRetriesWhatTheBlockAckMissedAndGivesUpWithABar)
{
    sim_peers::Originator o(4090, 8, 0);
    // Twelve frames numbered 4090 to 4095 and 0 to 5; the window of 8 admits those up to 1 at
    // first.
    for (uint16_t i = 0; i < 12; i++)
        o.queue(sim_air::seq_add(4090, i), sim_peers::qos_data_frame(kSta, kWired, kWired, true, 0,
                                                                     sim_air::seq_add(4090, i), {(uint8_t)i}));
    std::vector<Frame> a = o.next_ampdu();
    ASSERT_EQ(8u, a.size()) << "the window's 8";
    EXPECT_TRUE(o.next_ampdu().empty()) << "one A-MPDU out at a time";
    // Bit i stands for 4090 + i, and 0xFB has only bit 2 clear, so 4092 is missed and the window
    // cannot start beyond it. It now reaches to 3, which lets in 2 and 3 as new frames.
    o.completed(true, 4090, 0xFB);   // all but 4092
    EXPECT_EQ(4092, o.win_start());
    a = o.next_ampdu();
    ASSERT_EQ(3u, a.size()) << "4092 and what its window holds: 2, 3";
    EXPECT_EQ(4092, sim_air::frame_seq(a[0]));
    EXPECT_EQ(0x08, a[0][1] & 0x08) << "the retry bit";
    EXPECT_EQ(0, a[1][1] & 0x08);
    EXPECT_EQ(1u, o.retries());
    o.completed(false, 0, 0);   // no Block Ack: all go again
    // 4092 has been sent twice by now, once in each A-MPDU. The limit of 50 ends the loop should
    // the frame never be given up.
    uint32_t sends = 2;
    while (o.given_up() == 0 && sends < 50) {
        a = o.next_ampdu();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(4092, sim_air::frame_seq(a[0]));
        sends++;
        // The bitmap starts one past 4092, so that frame is never acknowledged and stays first in
        // the next A-MPDU, while 2 and 3 are covered and drop out after the first pass.
        o.completed(true, 4093, ~0ull);   // everything but 4092
    }
    EXPECT_EQ(sim_peers::Originator::kMaxTries, sends);
    EXPECT_TRUE(o.next_ampdu().empty()) << "the Block Ack Request goes first";
    uint16_t ssn = 0;
    ASSERT_TRUE(o.bar_due(&ssn));
    // With 4092 abandoned and everything through 3 acknowledged, the window starts at 4. The
    // receiver has to be told, or it would go on waiting for 4092.
    EXPECT_EQ(4, ssn);
    // The request is handed out once; taking it is what lets the last two frames, 4 and 5, be
    // sent.
    EXPECT_FALSE(o.bar_due(&ssn));
    EXPECT_EQ(2u, o.next_ampdu().size());
    o.completed(true, 4, 0x3);
    EXPECT_TRUE(o.idle());
}

}  // namespace
