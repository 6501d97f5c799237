// The scripted group owner on the air: beacons at the TBTTs of its own TSF
// (ahead of the clock) with its P2P and WSC elements as cued, a new NoA
// index per change, away (silent, deaf, unacknowledging) in its NoA
// absences and, under OppPS with its client asleep, after the CTWindow;
// Notice of Absence action frames; U-APSD service periods.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_p2p_client.h"
#include "sim/peers/scripted_p2p_go.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim_peers::Frame;
using sim_peers::Mac;
using sim_peers::NoaDescriptor;

// Lead of the owner's TSF over the virtual clock, 3 s in microseconds, so that a mix-up of the two
// time bases shows as a failed check.
constexpr int64_t kAhead = 3000000;
// Beacon interval in microseconds: 100 TU of 1024 us. A TBTT is a TSF value that divides evenly by
// it.
constexpr uint64_t kBi = 102400;
const Mac kGo{0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};
const Mac kSta{0x02, 0x5A, 0, 0, 0, 0x31};

// Keeps the frames in the order they arrive, with their rate and send time; the tests use the size
// of the list as a mark and look only at what came later.
struct Listener : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

uint64_t time_stamp(const Frame& f)
{
    // The timestamp is the 8 bytes after the 24-byte header, least significant first, so the loop
    // shifts them in from byte 31 down to byte 24. The frame must be at least 32 bytes long.
    uint64_t ts = 0;
    for (int i = 7; i >= 0; i--)
        ts = ts << 8 | f[24 + i];
    return ts;
}

// The P2P attribute's body among a beacon's elements (empty when absent).
std::vector<uint8_t> p2p_attr(const Frame& f, uint8_t id)
{
    std::vector<uint8_t> p2p;
    // A beacon's elements start after the 24-byte header and 12 fixed bytes: timestamp (8),
    // interval (2) and capability (2).
    size_t at = 36;
    // Both the element's two-byte head and its stated length must fit in the frame, otherwise the
    // walk ends; this keeps the reads below inside the buffer.
    while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) {
        // Element 221 is vendor specific; the OUI 50 6F 9A with type 09 marks it as P2P. The
        // length of at least 4 covers those four bytes, and the attributes begin behind them.
        if (f[at] == 221 && f[at + 1] >= 4 && f[at + 2] == 0x50 && f[at + 3] == 0x6F && f[at + 4] == 0x9A &&
            f[at + 5] == 0x09)
            p2p.assign(f.begin() + (long)at + 6, f.begin() + (long)at + 2 + f[at + 1]);
        at += 2 + f[at + 1];
    }
    // An attribute is an id, a two-byte little-endian length and the body. For 02 02 00 25 01 the
    // length is 2, so a search for id 2 returns {25, 01}, and any other id steps on by 5.
    for (size_t a = 0; a + 3 <= p2p.size();) {
        const size_t len = p2p[a + 1] | p2p[a + 2] << 8;
        if (p2p[a] == id && a + 3 + len <= p2p.size())
            return std::vector<uint8_t>(p2p.begin() + (long)a + 3, p2p.begin() + (long)(a + 3 + len));
        a += 3 + len;
    }
    return {};
}

bool has_selected_registrar(const Frame& f)
{
    // The WSC attribute Selected Registrar (0x1041), length 1, value 1, in big-endian order. It is
    // searched for as plain bytes anywhere in the frame, not by walking the elements.
    const uint8_t sr[] = {0x10, 0x41, 0x00, 0x01, 0x01};
    return std::search(f.begin(), f.end(), sr, sr + 5) != f.end();
}

class P2pGoPeer : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        sim_peers::P2pGoConfig c;
        c.ap.bssid = kGo;
        c.ap.ssid = "DIRECT-kl-owner";
        c.ap.channel = 6;
        // Rates in units of 500 kb/s, with 0x80 marking a basic rate: 0x8C is 12 units, so 6 Mb/s
        // and basic, and 0x6C is 54 Mb/s. There are no 802.11b rates among them.
        c.ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        c.tsf_ahead_us = kAhead;
        c.uapsd = true;
        go_ = std::make_unique<sim_peers::P2pGoOnAir>(*air_, c);
        // 2437 MHz is the centre of channel 6, the owner's channel; the listener has to be on it
        // to hear the beacons.
        air_->join(&sta_, kSta.data(), 2437);
    }
    void TearDown() override
    {
        // The owner was built on a reference to the air, so it goes first.
        go_.reset();
        air_.reset();
        PlatformTest::TearDown();
    }
    std::vector<Frame> beacons_since(size_t from) const
    {
        std::vector<Frame> out;
        for (size_t i = from; i < sta_.heard.size(); i++)
            if (sta_.heard[i].bytes[0] == 0x80)
                out.push_back(sta_.heard[i].bytes);
        return out;
    }
    // A frame of the listener's to the owner; whether it was acknowledged.
    bool acked(Frame f)
    {
        // The outcome arrives through the callback, so the virtual clock is run in steps of 100 us
        // until it does, for at most 10 ms; without a callback by then the answer is false. Time
        // therefore moves on with each call, which matters to callers that aim at a moment of the
        // TSF.
        bool ok = false, done = false;
        sim_air::TxParams p;
        p.rate_kbps = 6000;
        p.rate_500k = 12;
        air_->transmit(&sta_, f, p, [&](const sim_air::TxResult& r) {
            ok = r.acked;
            done = true;
        });
        for (int i = 0; i < 100 && !done; i++)
            plat::run_for_us(100);
        return ok;
    }
    Frame null_frame(bool pm)
    {
        // The header helper serves for its address layout and sequence number; the frame control
        // is then overwritten. 0x48 is a Null data frame, 0x01 is To DS, and 0x10 is the power
        // management bit, by which the station says that it goes to sleep.
        Frame f = sim_peers::mgmt_header(0, kGo, kSta, kGo, seq_++);
        f[0] = 0x48;
        f[1] = (uint8_t)(0x01 | (pm ? 0x10 : 0));
        return f;
    }
    // Open authentication and an association request whose WMM
    // Information element asks U-APSD for every category.
    void associate()
    {
        // Open System (0), transaction 1, status 0. A failed ASSERT here leaves only this helper,
        // and the calling test runs on.
        ASSERT_TRUE(acked(sim_peers::auth_frame(kGo, kSta, kGo, 0, 1, 0, seq_++)));
        Frame a = sim_peers::mgmt_header(0, kGo, kSta, kGo, seq_++);
        sim_peers::put_le16(a, 0x0401);
        sim_peers::put_le16(a, 10);
        sim_peers::put_ssid_and_rates(a, "DIRECT-kl-owner");
        sim_peers::put_element(a, 221, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x0F});
        ASSERT_TRUE(acked(a));
        // Gives the owner time to handle the request before its state is read.
        plat::run_for_ms(5);
        ASSERT_TRUE(go_->ap().associated(kSta));
    }
    // Its TSF now is t: runs the clock there.
    void run_to_tsf(uint64_t t) { plat::run_for_us((int64_t)(t - go_->tsf())); }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim_peers::P2pGoOnAir> go_;
    Listener sta_;
    uint16_t seq_ = 1;
};

TEST_F(P2pGoPeer, BeaconsAtItsOwnTbttsCarryItsTsfAndTheCuedElements)
{
    // One second holds 9.77 beacon intervals, so at least 9 TBTTs fall in it whatever the phase.
    plat::run_for_ms(1000);
    std::vector<Frame> b = beacons_since(0);
    ASSERT_GE(b.size(), 9u);
    for (const sim_air::AirFrame& f : sta_.heard) {
        if (f.bytes[0] != 0x80)
            continue;
        const uint64_t ts = time_stamp(f.bytes);
        // The timestamp field goes out a little after the frame starts, by an amount that depends
        // on the rate. The stamp is thus start + 3 s + delay, and taking the delay off again must
        // give a multiple of the beacon interval.
        const uint64_t delay = (uint64_t)sim_air::Air::stamp_delay_us(f.rate_kbps);
        EXPECT_EQ(f.timestamp_us + kAhead + delay, ts) << "its TSF, 3 s ahead, as the stamp goes out";
        EXPECT_EQ(0u, (ts - delay) % kBi) << "at a TBTT of its own TSF";
    }
    EXPECT_EQ((std::vector<uint8_t>{0x25, 0x01}), p2p_attr(b.back(), 2)) << "group owner, no group formation";
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0x6B, 0x65, 0x6C, 0x00, 0x01}), p2p_attr(b.back(), 3)) << "Device ID";
    EXPECT_FALSE(has_selected_registrar(b.back()));
    EXPECT_TRUE(p2p_attr(b.back(), 12).empty()) << "no NoA announced";

    // Beacons sent before the cue still carry the old elements, so only those after this mark
    // count.
    const size_t mark = sta_.heard.size();
    go_->set_ready(true, true);
    plat::run_for_ms(200);
    b = beacons_since(mark);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ((std::vector<uint8_t>{0x25, 0x41}), p2p_attr(b.back(), 2)) << "group formation on cue";
    EXPECT_TRUE(has_selected_registrar(b.back()));
}

TEST_F(P2pGoPeer, EachNoaChangeTakesANewIndexAndItIsAwayInItsAbsences)
{
    // A TBTT between one and two intervals ahead: at a TSF of 3000000, 29 intervals have passed
    // and t0 is 31 * 102400 = 3174400. The beacon at t0 can then carry the schedule before its
    // first absence begins at t0 + 40000.
    const uint64_t t0 = (go_->tsf() / kBi + 2) * kBi;
    // Count 255 means without end: 25 ms away in every 102.4 ms, starting at the low 32 bits of
    // the TSF. The leading 0 and false leave CTWindow and OppPS off.
    go_->set_noa(0, false, {{255, 25000, 102400, (uint32_t)(t0 + 40000)}});
    const uint8_t first = go_->noa().index;
    go_->set_noa(0, false, {{255, 25000, 102400, (uint32_t)(t0 + 40000)}});
    const uint8_t second = go_->noa().index;
    EXPECT_NE(first, second) << "the same schedule again is a new NoA";
    go_->clear_noa();
    EXPECT_FALSE(go_->noa().present);
    go_->set_noa(0, false, {{255, 25000, 102400, (uint32_t)(t0 + 40000)}});
    const uint8_t third = go_->noa().index;
    EXPECT_NE(second, third) << "after none, a new one";

    run_to_tsf(t0 + 1000);
    std::vector<Frame> b = beacons_since(0);
    ASSERT_FALSE(b.empty());
    const std::vector<uint8_t> noa = p2p_attr(b.back(), 12);
    // One byte of index, one of CTWindow and OppPS, and a 13-byte descriptor: count (1), duration
    // (4), interval (4), start (4). Hence the count at offset 2.
    ASSERT_EQ(15u, noa.size());
    EXPECT_EQ(third, noa[0]);
    EXPECT_EQ(255, noa[2]);

    struct Probe {
        uint64_t at;    // offset from the TBTT
        bool present;
    } probes[] = {{5000, true}, {41000, false}, {64000, false}, {66000, true}};
    // The absence runs from 40000 to 65000 us after the TBTT, so the probes lie 1 ms inside and
    // outside its edges. They must stay in rising order because the clock cannot go back.
    for (const Probe& p : probes) {
        run_to_tsf(t0 + kBi + p.at);
        EXPECT_EQ(p.present, acked(null_frame(false))) << "at TBTT + " << p.at << " us";
    }
    size_t unheard = 0;
    for (const sim_peers::GoHeard& h : go_->heard())
        unheard += h.absent && h.in_noa;
    EXPECT_EQ(2u, unheard) << "what it was sent while away went unheard";

    // An absence over the TBTT: no beacon there.
    go_->set_noa(0, false, {{255, 20000, 102400, (uint32_t)(t0 + 3 * kBi - 5000)}});
    // The absence now runs from 5 ms before a TBTT to 15 ms after it, from the third TBTT on. The
    // run ends 50 ms past the sixth, which gives four skipped beacons: 3, 4, 5 and 6.
    const uint64_t skipped = go_->beacons_skipped();
    run_to_tsf(t0 + 6 * kBi + 50000);
    EXPECT_EQ(skipped + 4, go_->beacons_skipped()) << "TBTTs 3 to 6 fall in its absences";
}

TEST_F(P2pGoPeer, UnderOppPsItSleepsAfterTheCtWindowOnceItsClientSleeps)
{
    associate();
    // A CTWindow of 10 TU (10240 us) with OppPS on and no descriptors, so that any absence here
    // comes from OppPS alone.
    go_->set_noa(10, true, {});
    const uint64_t tbtt = (go_->tsf() / kBi + 1) * kBi;
    run_to_tsf(tbtt + 20000);
    EXPECT_TRUE(acked(null_frame(false))) << "awake while its client is";
    // The power management bit tells the owner that its one client sleeps, which is what lets it
    // sleep too from now on.
    ASSERT_TRUE(acked(null_frame(true)));
    EXPECT_TRUE(go_->ap().dozing(kSta));
    run_to_tsf(tbtt + kBi + 5000);
    EXPECT_TRUE(acked(null_frame(true))) << "inside the CTWindow (10 TU)";
    run_to_tsf(tbtt + kBi + 11000);
    // Had this frame been heard, its clear power management bit would have woken the client in the
    // owner's books; that it still counts as dozing confirms that nothing got through.
    EXPECT_FALSE(acked(null_frame(false))) << "after the CTWindow its client's frame goes unheard";
    EXPECT_TRUE(go_->ap().dozing(kSta));
    const uint64_t beacons = go_->beacons_sent();
    run_to_tsf(tbtt + 2 * kBi + 1000);
    EXPECT_EQ(beacons + 1, go_->beacons_sent()) << "it is back for its TBTT";
}

TEST_F(P2pGoPeer, ANoticeOfAbsenceActionFrameCarriesTheCurrentNoa)
{
    sim_air::Air& air = *air_;
    sim_peers::P2pClientConfig cc;
    cc.mac = {0x02, 0x5A, 0, 0, 0, 0x41};
    cc.ssid = "DIRECT-kl-owner";
    sim_peers::P2pClientOnAir client(air, cc);
    client.start();
    for (int i = 0; i < 100 && !client.associated(); i++)
        plat::run_for_ms(10);
    ASSERT_TRUE(client.associated());
    // Half a second ahead, so the owner is still present to send the action frame. Only the low 32
    // bits of the TSF fit in a descriptor.
    const uint32_t start = (uint32_t)(go_->tsf() + 500000);
    go_->set_noa(0, false, {{1, 30000, 0, start}});
    go_->send_noa_action(cc.mac);
    plat::run_for_ms(5);
    ASSERT_EQ(1u, client.p2p_actions().size());
    const Frame& a = client.p2p_actions()[0];
    // Byte 24 is the action category, 0x7F for vendor specific; the OUI and its type take bytes 25
    // to 28, which puts the subtype at 29.
    EXPECT_EQ(0x7F, a[24]);
    EXPECT_EQ(0, a[29]) << "subtype Notice of Absence";
    ASSERT_TRUE(client.noa().present);
    EXPECT_EQ(go_->noa().index, client.noa().index);
    ASSERT_EQ(1u, client.noa().desc.size());
    EXPECT_EQ(start, client.noa().desc[0].start) << "in the owner's own TSF";
    uint64_t reckoned = 0;
    ASSERT_TRUE(client.go_tsf(&reckoned));
    EXPECT_NEAR((double)go_->tsf(), (double)reckoned, 50.0) << "the client reckons the owner's TSF";
}

TEST_F(P2pGoPeer, AUapsdTriggerReleasesWhatIsHeldTheLastWithEosp)
{
    associate();
    // The owner holds data only for a sleeping station, so this must come before the two sends.
    ASSERT_TRUE(acked(null_frame(true)));
    const Mac src{0x02, 0, 0, 0, 0, 0x99};
    // An LLC/SNAP header for IPv4 and one byte to tell the two apart; the final 5 is the priority
    // that comes back as the TID.
    ASSERT_TRUE(go_->send_data(kSta, src, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 1}, 5));
    ASSERT_TRUE(go_->send_data(kSta, src, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 2}, 5));
    EXPECT_EQ(2u, go_->ap().held(kSta));
    EXPECT_EQ(0x0F, go_->uapsd_flags(kSta));

    struct Case {
        const char* what;
        uint8_t tid;
        // 0x02 is From DS and 0x20 More Data, which is set on the first frame because a second one
        // is still held.
        std::vector<uint8_t> expect_fc;   // frame control byte 1 of each frame delivered (EOSP on the last)
        // Low byte of the QoS control: the TID plus 0x10 for EOSP. TID 5 gives 0x05, then 0x15 on
        // the last; the QoS Null has TID 0 and gives 0x10.
        std::vector<uint8_t> qos_ctl;
    } cases[] = {
        {"two held frames", 6, {0x22, 0x02}, {0x05, 0x15}},
        {"nothing held: a QoS Null with EOSP", 0, {0x02}, {0x10}},
    };
    // The order matters: the first trigger empties what is held, so the second finds nothing.
    for (const Case& c : cases) {
        const size_t mark = sta_.heard.size();
        Frame t = sim_peers::mgmt_header(0, kGo, kSta, kGo, seq_++);
        // 0xC8 is a QoS Null; 0x11 is To DS with power management still set, so the frame triggers
        // a service period without waking the station.
        t[0] = 0xC8;
        t[1] = 0x11;
        t.push_back(c.tid);
        t.push_back(0);
        ASSERT_TRUE(acked(t)) << c.what;
        plat::run_for_ms(5);
        std::vector<Frame> got;
        // Mask 0x0C picks the type bits and 0x08 is data, which keeps beacons out of the count.
        for (size_t i = mark; i < sta_.heard.size(); i++)
            if ((sta_.heard[i].bytes[0] & 0x0C) == 0x08)
                got.push_back(sta_.heard[i].bytes);
        ASSERT_EQ(c.expect_fc.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(c.expect_fc[i], got[i][1]) << c.what << " frame " << i;
            EXPECT_EQ(c.qos_ctl[i], got[i][24]) << c.what << " frame " << i;
        }
    }
    EXPECT_EQ(2u, go_->service_periods());
    EXPECT_EQ(0u, go_->ap().held(kSta));
}

}  // namespace
