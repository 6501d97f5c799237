// 802.11n on the simulated air: HT airtime, A-MPDUs as one PPDU whose
// sub-frames are lost one by one, the Block Ack from the receiver's
// scoreboard SIFS after it, Block Ack Requests, loss per link and MCS, and
// the capture's MCS and A-MPDU status fields read back by tshark.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/block_ack.h"
#include "sim/air/station_on_air.h"
#include "sim/peers/ht_peer.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_station.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"

namespace {

using sim_air::Air;
using sim_air::AirFrame;

struct Listener : sim_air::AirRadio {
    std::vector<AirFrame> heard;
    bool answers = true;
    void air_receive(const AirFrame& f) override { heard.push_back(f); }
    bool air_acknowledges() const override { return answers; }
};

constexpr uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
constexpr uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};

// A QoS data frame from A to B (to DS) on the TID with the sequence number.
std::vector<uint8_t> qos_frame(uint16_t seq, uint8_t tid = 0, size_t body = 100)
{
    std::vector<uint8_t> f = {sim_air::kFcQosData, 0x01, 0x00, 0x00};
    f.insert(f.end(), kMacB, kMacB + 6);
    f.insert(f.end(), kMacA, kMacA + 6);
    f.insert(f.end(), kMacB, kMacB + 6);
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    f.push_back(tid);
    f.push_back(0);
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5});   // local experimental
    f.insert(f.end(), body, 0x45);
    return f;
}

std::vector<std::vector<uint8_t>> run_of(uint16_t first, size_t n, uint8_t tid = 0)
{
    std::vector<std::vector<uint8_t>> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(qos_frame(sim_air::seq_add(first, (int)i), tid));
    return v;
}

sim_air::TxParams ht(int mcs, bool ht40 = false, bool sgi = false)
{
    sim_air::TxParams p;
    p.mcs = (int8_t)mcs;
    p.ht40 = ht40;
    p.short_gi = sgi;
    return p;
}

// A scripted access point on channel 36 and a scripted station, both on
// the air; join() associates them.
struct Bss {
    Bss(Air& air, const sim_peers::ApConfig& ap_config, const sim_peers::StationConfig& sta_config)
        : ap(ap_config), ap_air(air, ap), sta(sta_config), sta_air(air, sta, sta_config.mac, 5180)
    {
    }
    bool join()
    {
        sta_air.start();
        plat::run_for_ms(200);
        return sta.state() == sim_peers::ScriptedStation::State::Associated;
    }
    sim_peers::ScriptedAp ap;
    sim_air::ApOnAir ap_air;
    sim_peers::ScriptedStation sta;
    sim_air::StationOnAir sta_air;
};

class AmpduAirTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air_ = std::make_unique<Air>();
        air_->join(&a_, kMacA, 5180);
        air_->join(&b_, kMacB, 5180);
    }
    void TearDown() override
    {
        air_.reset();
        PlatformTest::TearDown();
    }
    // Sends and waits; the result.
    sim_air::TxResult send_ampdu(const std::vector<std::vector<uint8_t>>& mpdus, const sim_air::TxParams& p)
    {
        sim_air::TxResult out;
        bool done = false;
        air_->transmit_ampdu(&a_, mpdus, p, [&](const sim_air::TxResult& r) {
            out = r;
            done = true;
        });
        EXPECT_TRUE(plat::quiesce());
        EXPECT_TRUE(done);
        return out;
    }
    std::unique_ptr<Air> air_;
    Listener a_, b_;
};

struct HtTimeCase {
    size_t bytes;
    int mcs;
    bool ht40, sgi;
    int64_t us;
    uint32_t kbps;
};

class HtAirtime : public ::testing::TestWithParam<HtTimeCase> {};

// Preamble 20 + 12 + 4 per HT-LTF; symbols over service, tail and the
// frame with its FCS; short GI symbols of 3.6 µs rounded up to 4 µs.
INSTANTIATE_TEST_SUITE_P(Mcs, HtAirtime,
                         ::testing::Values(HtTimeCase{1500, 7, false, false, 224, 65000},
                                           HtTimeCase{1500, 7, false, true, 208, 72222},
                                           HtTimeCase{1500, 7, true, false, 128, 135000},
                                           HtTimeCase{1500, 7, true, true, 120, 150000},
                                           HtTimeCase{1500, 15, false, false, 136, 130000},
                                           HtTimeCase{1500, 0, false, false, 1892, 6500},
                                           HtTimeCase{10, 0, false, false, 60, 6500}));

TEST_P(HtAirtime, FollowsTheMcsWidthAndGuardInterval)
{
    const HtTimeCase& c = GetParam();
    EXPECT_EQ(c.us, Air::ht_airtime_us(c.bytes, c.mcs, c.ht40, c.sgi));
    EXPECT_EQ(c.kbps, Air::ht_rate_kbps(c.mcs, c.ht40, c.sgi));
}

TEST(AmpduLength, DelimitersFcsAndPaddingButAfterTheLast)
{
    // 4 + 101 + 4 = 109 -> 112; 4 + 50 + 4 = 58 (last, unpadded).
    EXPECT_EQ(170u, Air::ampdu_bytes({101, 50}));
    EXPECT_EQ(58u, Air::ampdu_bytes({50}));
}

TEST_F(AmpduAirTest, OnePpduTheReceiverHearsEverySubFrameAndAnswersWithABlockAckSifsAfter)
{
    const auto mpdus = run_of(4090, 8);   // across the wrap of the sequence space
    const int64_t start = plat::now_us();
    const sim_air::TxResult r = send_ampdu(mpdus, ht(7, true, true));
    ASSERT_TRUE(r.acked);
    ASSERT_EQ(8u, b_.heard.size());
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(mpdus[i], b_.heard[i].bytes);
        EXPECT_EQ(b_.heard[0].ampdu_ref, b_.heard[i].ampdu_ref);
        EXPECT_EQ(i == 7, b_.heard[i].ampdu_last);
        EXPECT_EQ(7, b_.heard[i].mcs);
        EXPECT_TRUE(b_.heard[i].ht40);
        EXPECT_TRUE(b_.heard[i].short_gi);
        EXPECT_EQ(0, b_.heard[i].rate_500k);
    }
    EXPECT_NE(0u, b_.heard[0].ampdu_ref);
    std::vector<size_t> lengths;
    for (const auto& m : mpdus)
        lengths.push_back(m.size());
    const int64_t airtime = Air::ht_airtime_us(Air::ampdu_bytes(lengths) - 4, 7, true, true);
    EXPECT_EQ((uint64_t)(start + airtime), r.end_us);
    sim_air::BlockAckInfo ba;
    ASSERT_TRUE(sim_air::parse_block_ack(r.response, &ba));
    EXPECT_EQ(4090, ba.ssn);
    EXPECT_EQ(0xFFull, ba.bitmap);
    EXPECT_EQ(0, std::memcmp(kMacB, ba.ta, 6));
    EXPECT_EQ(1u, air_->block_acks_sent());
    EXPECT_EQ(0u, air_->acks_sent());
    EXPECT_EQ(1u, air_->ampdus_sent());
}

TEST_F(AmpduAirTest, LostSubFramesAreMissingFromTheBitmapAndNobodyHearsThem)
{
    air_->set_loss(0, 7);
    air_->set_link_loss(&a_, &b_, 5, 40);
    std::vector<uint16_t> heard_seqs;
    uint64_t heard_total = 0, covered_total = 0;
    uint16_t seq = 100;
    for (int round = 0; round < 20; round++) {
        b_.heard.clear();
        const sim_air::TxResult r = send_ampdu(run_of(seq, 16), ht(5));
        sim_air::BlockAckInfo ba{};
        const bool got = sim_air::parse_block_ack(r.response, &ba);
        EXPECT_EQ(!b_.heard.empty(), got) << "a Block Ack exactly when a sub-frame got through";
        for (const AirFrame& f : b_.heard) {
            const uint16_t s = sim_air::frame_seq(f.bytes);
            EXPECT_TRUE(sim_air::block_ack_covers(ba.ssn, ba.bitmap, s)) << s;
            heard_total++;
        }
        for (int i = 0; i < 16; i++)
            covered_total += got && sim_air::block_ack_covers(ba.ssn, ba.bitmap, sim_air::seq_add(seq, i));
        seq = sim_air::seq_add(seq, 16);
    }
    EXPECT_EQ(heard_total, covered_total) << "the bitmap says what the receiver heard";
    EXPECT_GT(heard_total, 320u * 45 / 100);
    EXPECT_LT(heard_total, 320u * 75 / 100);
    EXPECT_EQ(320u - heard_total, air_->lost().size());
}

TEST_F(AmpduAirTest, LossIsPerLinkAndPerMcs)
{
    air_->set_link_loss(&a_, &b_, 7, 100);
    EXPECT_FALSE(send_ampdu(run_of(0, 4), ht(7)).acked) << "MCS 7 on this link loses everything";
    EXPECT_TRUE(b_.heard.empty());
    EXPECT_TRUE(send_ampdu(run_of(4, 4), ht(4)).acked) << "MCS 4 has no loss of its own";
    EXPECT_EQ(4u, b_.heard.size());
    air_->set_link_loss(&a_, &b_, 4, 0);
    air_->set_link_loss(&a_, &b_, -1, 100);
    EXPECT_TRUE(send_ampdu(run_of(8, 4), ht(4)).acked) << "its own figure still holds";
    EXPECT_FALSE(send_ampdu(run_of(12, 4), ht(3)).acked) << "any other MCS now takes the link's figure";
}

TEST_F(AmpduAirTest, AReceiverThatDoesNotListenSendsNoBlockAck)
{
    b_.answers = false;
    const sim_air::TxResult r = send_ampdu(run_of(0, 3), ht(7));
    EXPECT_FALSE(r.acked);
    EXPECT_TRUE(r.response.empty());
    EXPECT_EQ(0u, air_->block_acks_sent());
}

TEST_F(AmpduAirTest, ABlockAckRequestMovesTheScoreboardAndIsAnsweredWithABlockAck)
{
    send_ampdu(run_of(10, 4), ht(7));   // 10-13 heard
    const std::vector<uint8_t> bar = sim_air::block_ack_req_frame(kMacB, kMacA, 0, 12);
    sim_air::TxResult r;
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->transmit(&a_, bar, p, [&](const sim_air::TxResult& res) { r = res; });
    EXPECT_TRUE(plat::quiesce());
    ASSERT_TRUE(r.acked);
    sim_air::BlockAckInfo ba;
    ASSERT_TRUE(sim_air::parse_block_ack(r.response, &ba));
    EXPECT_EQ(12, ba.ssn);
    EXPECT_EQ(0x3ull, ba.bitmap) << "12 and 13 still heard";
}

TEST(Scoreboard, WindowArithmeticModulo4096)
{
    const uint8_t ta[6] = {2, 0, 0, 0, 0, 1};
    sim_air::Scoreboard b;
    uint16_t ssn = 0;
    uint64_t bm = 0;
    EXPECT_FALSE(b.state(ta, 0, &ssn, &bm));
    b.heard(ta, 0, 4094);
    b.heard(ta, 0, 4095);
    b.heard(ta, 0, 1);   // 4094 + 3, across the wrap
    ASSERT_TRUE(b.state(ta, 0, &ssn, &bm));
    EXPECT_EQ(4094, ssn);
    EXPECT_EQ(0xBull, bm);
    b.heard(ta, 0, 4000);   // older: nothing changes
    b.state(ta, 0, &ssn, &bm);
    EXPECT_EQ(4094, ssn);
    EXPECT_EQ(0xBull, bm);
    b.heard(ta, 0, 4094 + 64 - 4096);   // the window's 65th: it moves by one
    b.state(ta, 0, &ssn, &bm);
    EXPECT_EQ(4095, ssn);
    EXPECT_EQ((0xBull >> 1) | 1ull << 63, bm);
    b.request(ta, 0, 1);
    b.state(ta, 0, &ssn, &bm);
    EXPECT_EQ(1, ssn);
    EXPECT_EQ(1ull | 1ull << 61, bm);
    b.request(ta, 0, 4090);   // behind the window: ignored
    b.state(ta, 0, &ssn, &bm);
    EXPECT_EQ(1, ssn);
    b.heard(ta, 0, 1 + 1000);   // far ahead: a fresh window ending there
    b.state(ta, 0, &ssn, &bm);
    EXPECT_EQ(1 + 1000 - 63, ssn);
    EXPECT_EQ(1ull << 63, bm);
    EXPECT_FALSE(b.state(ta, 1, &ssn, &bm)) << "per TID";
}

TEST_F(AmpduAirTest, CaptureCarriesMcsAndAmpduStatusAndDecodesCleanly)
{
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string path = "/tmp/kel_ampdu_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        Air air(&w);
        Listener a, b;
        air.join(&a, kMacA, 5180);
        air.join(&b, kMacB, 5180);
        air.transmit_ampdu(&a, run_of(0, 3), ht(7, true, true));
        sim_air::TxParams p;
        p.rate_kbps = 6000;
        p.rate_500k = 12;
        air.transmit(&a, sim_air::block_ack_req_frame(kMacB, kMacA, 0, 3), p);
        EXPECT_TRUE(plat::quiesce());
    }
    const std::string out = kel_test::run_command(
        "tshark -r " + path +
        " -T fields -E separator=, -e wlan.fc.type_subtype -e radiotap.mcs.index -e radiotap.mcs.bw "
        "-e radiotap.ampdu.reference -e radiotap.ampdu.flags -e wlan.ba.bm 2>&1");
    const std::string bad = kel_test::tshark_bad_frames(path);
    std::remove(path.c_str());
    EXPECT_NE(std::string::npos, out.find("0x0028,7,1,1,0x0002,")) << out;
    EXPECT_NE(std::string::npos, out.find("0x0028,7,1,1,0x0006,")) << "the last sub-frame\n" << out;
    EXPECT_NE(std::string::npos, out.find("0x0019,,,,,0700000000000000")) << "the Block Ack\n" << out;
    EXPECT_NE(std::string::npos, out.find("0x0018")) << "the Block Ack Request\n" << out;
    EXPECT_EQ("", bad) << out;
}

// The HT access point's own agreement: its data to the station goes as
// A-MPDUs at its MCS; what the air loses is retried until every frame got
// through, and a frame given up is followed by a Block Ack Request.
TEST_F(AmpduAirTest, TheHtAccessPointSendsAmpdusAndRetriesWhatTheBlockAckMissed)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 36;
    cfg.ht.enabled = true;
    cfg.ht.mcs = 6;
    cfg.wmm = true;
    sim_peers::ScriptedAp ap(cfg);
    const sim_peers::Mac sta{0x02, 0, 0, 0, 0, 0x0B};
    const sim_peers::Mac wired{0x02, 0xEE, 0, 0, 0, 1};
    auto from_sta = [&](uint8_t subtype, std::vector<uint8_t> body) {
        sim_peers::Frame f = sim_peers::mgmt_header(subtype, cfg.bssid, sta, cfg.bssid, 1);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    ap.receive(from_sta(sim_peers::kAuth, {0, 0, 1, 0, 0, 0}), 0);
    std::vector<uint8_t> req{0x01, 0x00, 10, 0, 0, 0, 1, 1, 0x8C, sim_peers::kIeHtCap, 26};
    const std::vector<uint8_t> cap = sim_peers::ht_capabilities_element(cfg.ht);
    req.insert(req.end(), cap.begin(), cap.end());
    ap.receive(from_sta(sim_peers::kAssocReq, req), 0);
    ASSERT_TRUE(ap.ht_station(sta));

    air_->leave(&b_);
    sim_air::ApOnAir on_air(*air_, ap);
    air_->join(&b_, sta.data(), 5180);
    ASSERT_TRUE(on_air.request_block_ack(sta, 0));
    plat::run_for_ms(50);
    sim_peers::BaAction a;
    bool asked = false;
    for (const AirFrame& f : b_.heard)
        asked = asked || sim_peers::parse_ba_action(f.bytes, &a);
    ASSERT_TRUE(asked);
    ap.receive(sim_peers::addba_response(cfg.bssid, sta, cfg.bssid, 2, a.token, 0, 0, 32, 0), 0);
    ASSERT_NE(nullptr, ap.tx_agreement(sta, 0));

    air_->set_loss(0, 3);
    air_->set_link_loss(&on_air, &b_, 6, 20);
    b_.heard.clear();
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(on_air.send_qos_data(sta, wired, {(uint8_t)i}, 0));
    plat::run_for_ms(1000);
    std::set<uint16_t> seqs;
    for (const AirFrame& f : b_.heard) {
        uint16_t seq;
        uint8_t tid;
        if (!sim_air::qos_data_fields(f.bytes, &seq, &tid))
            continue;   // a beacon
        EXPECT_EQ(6, f.mcs);
        seqs.insert(seq);
    }
    EXPECT_EQ(200u, seqs.size()) << "every frame got through";
    EXPECT_TRUE(on_air.aggregates_idle());
    EXPECT_GT(ap.tx_agreement(sta, 0)->retries(), 0u);
    EXPECT_LT(on_air.ampdus_sent(), 60u) << "A-MPDUs of up to 32, not single frames";
    EXPECT_EQ(0u, on_air.bars_sent());

    // The station stops answering at MCS 6: the frames are given up and a
    // Block Ack Request moves its window.
    air_->set_link_loss(&on_air, &b_, 6, 100);
    b_.heard.clear();
    ASSERT_TRUE(on_air.send_qos_data(sta, wired, {0xFF}, 0));
    plat::run_for_ms(1000);
    EXPECT_EQ(1u, ap.tx_agreement(sta, 0)->given_up());
    EXPECT_EQ(1u, on_air.bars_sent());
    sim_air::BlockAckInfo bar{};
    bool heard_bar = false;
    for (const AirFrame& f : b_.heard)
        heard_bar = heard_bar || sim_air::parse_block_ack_req(f.bytes, &bar);
    ASSERT_TRUE(heard_bar);
    EXPECT_EQ(sim_air::seq_add(*seqs.rbegin(), 2), bar.ssn);
}

}  // namespace

namespace {

// The scripted HT station on the air with the HT access point: it names
// its HT Capabilities and WMM when it associates, answers the access
// point's ADDBA request as configured, and its reorder window gives the
// A-MPDUs' frames in order, each once, whatever the air lost and the access
// point sent again; a Block Ack Request moves the window past a frame given
// up; a DELBA ends the agreement and a new ADDBA starts another.
TEST_F(AmpduAirTest, TheHtStationAnswersAddbaAndReordersWhatTheAccessPointAggregates)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 36;
    cfg.ht.enabled = true;
    cfg.ht.mcs = 6;
    cfg.wmm = true;
    sim_peers::StationConfig sc;
    sc.mac = {0x02, 0, 0, 0, 0, 0x5C};
    sc.ssid = cfg.ssid;
    sc.ht.enabled = true;
    sc.addba.buffer_size = 32;
    const sim_peers::Mac wired{0x02, 0xEE, 0, 0, 0, 1};
    Bss b(*air_, cfg, sc);
    ASSERT_TRUE(b.join());
    EXPECT_TRUE(b.ap.ht_station(sc.mac)) << "HT Capabilities in the association request";
    EXPECT_TRUE(b.ap.qos_station(sc.mac));

    ASSERT_TRUE(b.ap_air.request_block_ack(sc.mac, 0, 64));
    plat::run_for_ms(50);
    ASSERT_NE(nullptr, b.ap.tx_agreement(sc.mac, 0)) << "the station accepted";
    ASSERT_NE(nullptr, b.sta.rx_window(0));
    EXPECT_EQ(32, b.sta.rx_window(0)->size()) << "its own buffer size, below the one asked for";

    // 300 frames with 5 % of the sub-frames lost: all arrive, in order, once.
    air_->set_link_loss(&b.ap_air, &b.sta_air, 6, 5);
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_TRUE(b.ap_air.send_qos_data(sc.mac, wired, {(uint8_t)(i >> 8), (uint8_t)i}, 0));
    plat::run_for_ms(2000);
    EXPECT_TRUE(b.ap_air.aggregates_idle());
    EXPECT_GT(b.ap.tx_agreement(sc.mac, 0)->retries(), 0u) << "the air lost some";
    ASSERT_EQ(300u, b.sta.data_received().size());
    for (uint32_t i = 0; i < 300; i++) {
        const sim_peers::DataReceived& d = b.sta.data_received()[i];
        EXPECT_TRUE(d.qos && d.tid == 0);
        EXPECT_EQ((std::vector<uint8_t>{(uint8_t)(i >> 8), (uint8_t)i}), d.body) << i;
        EXPECT_EQ(wired, d.from);
    }
    EXPECT_EQ(300, b.sta.rx_window(0)->win_start()) << "the window moved with the frames";
    EXPECT_EQ(0u, b.sta.rx_window(0)->held());

    // A frame the access point gives up: its Block Ack Request moves the
    // window, and the next frame is not held behind the gap.
    air_->set_link_loss(&b.ap_air, &b.sta_air, 6, 100);
    ASSERT_TRUE(b.ap_air.send_qos_data(sc.mac, wired, {0xEE}, 0));
    plat::run_for_ms(1000);
    EXPECT_EQ(1u, b.ap_air.bars_sent());
    EXPECT_EQ(301, b.sta.rx_window(0)->win_start()) << "past the frame given up (300)";
    air_->set_link_loss(&b.ap_air, &b.sta_air, 6, 0);
    ASSERT_TRUE(b.ap_air.send_qos_data(sc.mac, wired, {0xEF}, 0));
    plat::run_for_ms(200);
    ASSERT_EQ(301u, b.sta.data_received().size());
    EXPECT_EQ((std::vector<uint8_t>{0xEF}), b.sta.data_received().back().body);

    // DELBA ends the agreement; a second ADDBA starts a new one.
    ASSERT_TRUE(b.ap_air.send_delba(sc.mac, 0, true));
    plat::run_for_ms(50);
    EXPECT_EQ(nullptr, b.sta.rx_window(0));
    ASSERT_TRUE(b.ap_air.request_block_ack(sc.mac, 0, 16));
    plat::run_for_ms(50);
    ASSERT_NE(nullptr, b.sta.rx_window(0));
    EXPECT_EQ(16, b.sta.rx_window(0)->size());
    size_t addba = 0;
    for (const sim_peers::BaAction& a : b.sta.ba_actions())
        addba += a.action == sim_peers::kBaActionAddbaReq;
    EXPECT_EQ(2u, addba);
}

// The HT station's own agreement toward the access point: its ADDBA
// request, its QoS data as A-MPDUs at its MCS under sub-frame loss, all
// taken once and in order; a frame given up followed by its Block Ack
// Request; the access point's DELBA as recipient ends it.
TEST_F(AmpduAirTest, TheHtStationAggregatesItsOwnDataToTheAccessPoint)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 36;
    cfg.ht.enabled = true;
    cfg.wmm = true;
    cfg.addba.buffer_size = 32;
    sim_peers::StationConfig sc;
    sc.mac = {0x02, 0, 0, 0, 0, 0x5E};
    sc.ssid = cfg.ssid;
    sc.ht.enabled = true;
    sc.ht.mcs = 5;
    const sim_peers::Mac wired{0x02, 0xEE, 0, 0, 0, 2};
    Bss b(*air_, cfg, sc);
    ASSERT_TRUE(b.join());

    ASSERT_TRUE(b.sta_air.send_qos_data(wired, {0xAA}, 0)) << "before any agreement: one QoS frame";
    ASSERT_TRUE(b.sta_air.request_block_ack(0, 64));
    plat::run_for_ms(50);
    ASSERT_NE(nullptr, b.sta.tx_agreement(0)) << "the access point accepted";
    ASSERT_NE(nullptr, b.ap.rx_agreement(sc.mac, 0));
    EXPECT_EQ(1, b.ap.rx_agreement(sc.mac, 0)->win_start()) << "the request named the next sequence number";

    air_->set_link_loss(&b.sta_air, &b.ap_air, 5, 5);
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_TRUE(b.sta_air.send_qos_data(wired, {(uint8_t)(i >> 8), (uint8_t)i}, 0));
    plat::run_for_ms(2000);
    EXPECT_TRUE(b.sta_air.aggregates_idle());
    EXPECT_GT(b.sta_air.ampdus_sent(), 10u);
    EXPECT_LE(b.sta_air.ampdus_sent(), 150u) << "aggregates, not single frames";
    EXPECT_GT(b.sta.tx_agreement(0)->retries(), 0u) << "the air lost some";
    EXPECT_EQ(0u, b.sta_air.bars_sent());
    ASSERT_EQ(301u, b.ap.data_received().size());
    for (uint32_t i = 0; i < 300; i++) {
        const sim_peers::DataReceived& d = b.ap.data_received()[i + 1];
        EXPECT_EQ((std::vector<uint8_t>{(uint8_t)(i >> 8), (uint8_t)i}), d.body) << i;
        EXPECT_EQ(sc.mac, d.from);
    }
    EXPECT_EQ(301, b.ap.rx_agreement(sc.mac, 0)->win_start());

    // Given up: a Block Ack Request moves the access point past it.
    air_->set_link_loss(&b.sta_air, &b.ap_air, 5, 100);
    ASSERT_TRUE(b.sta_air.send_qos_data(wired, {0xEE}, 0));
    plat::run_for_ms(1000);
    EXPECT_EQ(1u, b.sta.tx_agreement(0)->given_up());
    EXPECT_EQ(1u, b.sta_air.bars_sent());
    EXPECT_EQ(302, b.ap.rx_agreement(sc.mac, 0)->win_start());
    air_->set_link_loss(&b.sta_air, &b.ap_air, 5, 0);
    ASSERT_TRUE(b.sta_air.send_qos_data(wired, {0xEF}, 0));
    plat::run_for_ms(200);
    EXPECT_EQ((std::vector<uint8_t>{0xEF}), b.ap.data_received().back().body) << "not held behind the gap";

    // The recipient's DELBA ends the station's agreement.
    ASSERT_TRUE(b.ap_air.send_delba(sc.mac, 0, false));
    plat::run_for_ms(50);
    EXPECT_EQ(nullptr, b.sta.tx_agreement(0));
}

// A station without QoS declines an ADDBA request (37).
TEST_F(AmpduAirTest, AStationWithoutQosDeclinesAddba)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 36;
    cfg.ht.enabled = true;
    cfg.wmm = true;
    sim_peers::StationConfig sc;
    sc.mac = {0x02, 0, 0, 0, 0, 0x5D};
    sc.ssid = cfg.ssid;
    Bss b(*air_, cfg, sc);
    ASSERT_TRUE(b.join());
    EXPECT_FALSE(b.ap.ht_station(sc.mac));
    // The access point asks anyway (its own rule would refuse); the station's answer is its own.
    ASSERT_TRUE(b.ap_air.request_block_ack(sc.mac, 0, 64));
    plat::run_for_ms(50);
    EXPECT_EQ(nullptr, b.sta.rx_window(0));
    EXPECT_EQ(nullptr, b.ap.tx_agreement(sc.mac, 0));
}

}  // namespace
