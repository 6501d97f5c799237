// The simulated air: who hears a frame and when, with which rate, RSSI and
// time stamp; acknowledgement of unicast frames; the capture read back by
// tshark.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/station_on_air.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_station.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"

namespace {

using sim_air::Air;
using sim_air::AirFrame;

// Keeps a copy of each frame it is handed, so a test can run the clock first and afterwards check
// what arrived, in what order and with which rate, RSSI and time.
struct Listener : sim_air::AirRadio {
    std::vector<AirFrame> heard;
    void air_receive(const AirFrame& f) override { heard.push_back(f); }
};

// The first octet 0x02 marks a locally administered unicast address. The group bit that makes
// kBroadcast go unacknowledged is clear in all three.
constexpr uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
constexpr uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kMacC[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A data frame from A (to DS clear) with a body of body bytes.
std::vector<uint8_t> data_frame(const uint8_t* to, size_t body = 8)
{
    // Frame control 0x08 0x00 is a plain data frame with both DS bits clear; the duration stays
    // zero. The addresses follow as receiver, transmitter and third address, and the last two are
    // A whichever radio sends the frame.
    std::vector<uint8_t> f = {0x08, 0x00, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kMacA, kMacA + 6);
    f.insert(f.end(), kMacA, kMacA + 6);
    // Sequence control, little-endian: sequence number 1, fragment 0. It ends the 24-byte header.
    f.insert(f.end(), {0x10, 0x00});
    // An LLC/SNAP header with EtherType 0x0800. These 8 bytes count towards body, so the default
    // frame is 32 bytes long and data_frame(to, 100) gives 124.
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
    // The guard keeps body - 8 from wrapping round, as size_t is unsigned. A body below 8 still
    // yields the 8 header bytes.
    if (body > 8)
        f.insert(f.end(), body - 8, 0x45);
    return f;
}

// Two radios share 2412 MHz and the third sits on 2437 MHz, so a test has a sender, a receiver and
// a witness on another channel without further setup.
class AirTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air_ = std::make_unique<Air>();
        air_->join(&a_, kMacA, 2412);
        air_->join(&b_, kMacB, 2412);
        air_->join(&c_, kMacC, 2437);
    }
    void TearDown() override
    {
        // The air goes first, while the radios it was given and the platform that holds its
        // scheduled events are still there. Left to the members' own destruction, the listeners
        // would die before air_, as they are declared after it.
        air_.reset();
        PlatformTest::TearDown();
    }
    std::unique_ptr<Air> air_;
    Listener a_, b_, c_;
};

// The frame is 124 bytes, 128 with its FCS. With 16 service and 6 tail bits that makes 1046 bits,
// or 44 symbols of 24 bits at 6 Mbit/s, so the airtime is 20 + 4 * 44 = 196 µs. Nothing may be
// heard at 195 µs, and the frame must be there at 196.
TEST_F(AirTest, SameChannelRadiosHearAFrameOnceItsAirtimeHasPassed)
{
    air_->set_link_rssi(&a_, &b_, 25);
    const int64_t start = plat::now_us();
    const std::vector<uint8_t> f = data_frame(kMacB, 100);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    // The call only puts the frame on the air. Delivery is an event at the frame's end, so the
    // clock has to be run before b_ can hear it.
    air_->transmit(&a_, f, p);
    EXPECT_TRUE(b_.heard.empty()) << "never inside the sender's call";
    const int64_t airtime = Air::airtime_us(f.size(), 6000);
    plat::run_for_us(airtime - 1);
    EXPECT_TRUE(b_.heard.empty());
    plat::run_for_us(1);
    ASSERT_EQ(1u, b_.heard.size());
    EXPECT_EQ(f, b_.heard[0].bytes);
    EXPECT_EQ(12, b_.heard[0].rate_500k);
    EXPECT_EQ(6000u, b_.heard[0].rate_kbps);
    EXPECT_EQ(25, b_.heard[0].rssi);
    EXPECT_EQ((uint64_t)start, b_.heard[0].timestamp_us) << "when the frame began";
    EXPECT_EQ(2412, b_.heard[0].freq_mhz);
    EXPECT_TRUE(c_.heard.empty()) << "another channel";
    EXPECT_TRUE(a_.heard.empty()) << "not the sender";
}

// One row gives a frame length without its FCS, a rate, whether the HT format is used, and the
// expected airtime in microseconds.
struct AirtimeCase {
    size_t bytes;
    uint32_t kbps;
    bool ht;
    int64_t us;
};

class Airtime : public ::testing::TestWithParam<AirtimeCase> {};

// Four FCS bytes are added to the length and a partial unit is rounded up. 10 bytes at 1 Mbit/s
// are 14 * 8 = 112 µs after the preamble. 100 bytes at 11 Mbit/s are 832 bits, 75.6 µs, counted as
// 76. At 6 Mbit/s the same 832 bits plus 22 service and tail bits need 35.6 symbols, counted as
// 36.
TEST_P(Airtime, CountsPreambleFcsAndWholeSymbols)
{
    EXPECT_EQ(GetParam().us, Air::airtime_us(GetParam().bytes, GetParam().kbps, GetParam().ht));
}

// DSSS: 192 µs preamble, then the bits at the rate; OFDM: 20 µs preamble and
// 4 µs symbols of service, data and tail bits; HT: a 36 µs preamble.
INSTANTIATE_TEST_SUITE_P(Table, Airtime,
                         ::testing::Values(AirtimeCase{10, 1000, false, 192 + 112},
                                           AirtimeCase{100, 11000, false, 192 + 76},
                                           AirtimeCase{10, 6000, false, 20 + 4 * 6},
                                           AirtimeCase{100, 6000, false, 20 + 4 * 36},
                                           AirtimeCase{1500, 54000, false, 20 + 4 * 56},
                                           AirtimeCase{100, 6500, true, 36 + 4 * 33}));

struct StampDelayCase {
    uint32_t kbps;
    int64_t us;
};

class StampDelay : public ::testing::TestWithParam<StampDelayCase> {};

// Unlike the airtime, this delay rounds down, as it names the start of the symbol that carries the
// bit. At 6 Mbit/s bit 208 lies in the ninth symbol (208 / 24 = 8.67), so 8 symbols pass before
// it. At 54 Mbit/s a symbol holds 216 bits, so the bit is in the first one and only the preamble
// counts.
TEST_P(StampDelay, ReachesTheFirstBitOfTheTimeStampBehindTheHeader)
{
    EXPECT_EQ(GetParam().us, Air::stamp_delay_us(GetParam().kbps));
}

// DSSS: the 192 µs preamble and the header's 192 bits; OFDM: the 20 µs
// preamble and the whole symbols before the one with bit 208 (16 service
// bits, then the header).
INSTANTIATE_TEST_SUITE_P(Table, StampDelay,
                         ::testing::Values(StampDelayCase{1000, 192 + 192}, StampDelayCase{2000, 192 + 96},
                                           StampDelayCase{11000, 192 + 17}, StampDelayCase{6000, 20 + 4 * 8},
                                           StampDelayCase{24000, 20 + 4 * 2}, StampDelayCase{54000, 20}));

struct AckCase {
    const char* desc;
    const uint8_t* to;
    bool no_ack;
    bool acked;
};

// Takes the three radios from AirTest and the receiver from the table. A is the sender in each
// row.
class Acknowledgement : public AirTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(Acknowledgement, OnlyAUnicastFrameWhoseReceiverListensIsAcknowledged)
{
    sim_air::TxParams p;
    p.no_ack = GetParam().no_ack;
    // A counter rather than a flag: the completion must run exactly once, also for a frame that
    // gets no acknowledgement.
    int done = 0;
    sim_air::TxResult result;
    air_->transmit(&a_, data_frame(GetParam().to), p, [&](const sim_air::TxResult& r) {
        done++;
        result = r;
    });
    EXPECT_EQ(0, done) << "never inside the call";
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1, done);
    EXPECT_EQ(GetParam().acked, result.acked);
    EXPECT_EQ(GetParam().acked ? 1u : 0u, air_->acks_sent());
}

// Only the first row meets all the conditions: a unicast address, a receiver tuned to the sender's
// channel, and an acknowledgement that was asked for. Each later row breaks one of them.
const AckCase kAcks[] = {
    {"receiver on the channel", kMacB, false, true},
    {"receiver on another channel", kMacC, false, false},
    {"broadcast", kBroadcast, false, false},
    {"no acknowledgement asked for", kMacB, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Acknowledgement, ::testing::ValuesIn(kAcks));

TEST_F(AirTest, ARadioWhoseReceiverIsOffDoesNotAcknowledge)
{
    // Differs from Listener only in refusing to acknowledge, which shows that hearing a frame and
    // answering it are decided separately.
    struct Deaf : Listener {
        bool air_acknowledges() const override { return false; }
    } deaf;
    constexpr uint8_t kMacD[6] = {0x02, 0, 0, 0, 0, 0x0D};
    air_->join(&deaf, kMacD, 2412);
    // Starts as the opposite of what is expected, so the test also fails if the completion never
    // runs.
    bool acked = true;
    air_->transmit(&a_, data_frame(kMacD), sim_air::TxParams(), [&](const sim_air::TxResult& r) { acked = r.acked; });
    EXPECT_TRUE(plat::quiesce());
    EXPECT_FALSE(acked);
    EXPECT_EQ(1u, deaf.heard.size()) << "it still hears the frame";
    // deaf is a local of this test, while air_ lives on until TearDown, so the radio leaves before
    // it goes out of scope.
    air_->leave(&deaf);
}

struct DeferCase {
    const char* desc;
    uint16_t freq;
    uint32_t kbps;
    int64_t sifs, difs;
};

// Builds its own Air instead of using AirTest, because the channel the radios join comes from the
// table.
class Deferral : public ::testing::WithParamInterface<DeferCase>, public kel_test::PlatformTest {};

// A frame sent while the channel is busy starts DIFS after the busy period,
// which holds the frame before it and that frame's acknowledgement, SIFS
// after it.
TEST_P(Deferral, AFrameWaitsForTheFrameOnTheAirItsAcknowledgementAndDifs)
{
    const DeferCase& c = GetParam();
    Air air;
    Listener a, b, d;
    constexpr uint8_t kMacD[6] = {0x02, 0, 0, 0, 0, 0x0D};
    air.join(&a, kMacA, c.freq);
    air.join(&b, kMacB, c.freq);
    air.join(&d, kMacD, c.freq);
    sim_air::TxParams p;
    p.rate_kbps = c.kbps;
    p.rate_500k = (uint16_t)(c.kbps / 500);
    const std::vector<uint8_t> first = data_frame(kMacB, 200);
    air.transmit(&a, first, p);
    // Five microseconds put the clock inside the first frame, which lasts far longer at each rate
    // in the table. The second frame therefore finds the channel busy and is queued.
    plat::run_for_us(5);
    EXPECT_EQ(1u, air.in_flight());
    EXPECT_TRUE(air.busy(c.freq));
    air.transmit(&d, data_frame(kBroadcast), p);
    EXPECT_EQ(1u, air.queued()) << "d waits for the medium";
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(2u, b.heard.size());
    // The first frame starts at time 0, so its airtime is also the moment it ends and the sums
    // below are absolute times. For the 5 GHz row, 224 bytes at 6 Mbit/s last 328 µs; SIFS 16,
    // acknowledgement 44 and DIFS 34 put the second frame at 422.
    const int64_t end = Air::airtime_us(first.size(), c.kbps);
    const int64_t ack = Air::airtime_us(10, Air::ack_rate_kbps(c.freq, c.kbps));
    EXPECT_EQ(c.sifs + ack, Air::ack_duration_us(c.freq, c.kbps));
    EXPECT_EQ((uint64_t)(end + c.sifs + ack + c.difs), b.heard[1].timestamp_us);
    EXPECT_EQ(1u, air.acks_sent());
    air.leave(&a);
    air.leave(&b);
    air.leave(&d);
}

// SIFS follows the band, 10 µs on 2.4 GHz and 16 on 5 GHz. DIFS follows the modulation, 50 µs for
// DSSS and 34 for OFDM.
const DeferCase kDefers[] = {
    {"DSSS on 2.4 GHz", 2412, 1000, 10, 50},
    {"OFDM on 2.4 GHz", 2412, 24000, 10, 34},
    {"OFDM on 5 GHz", 5180, 6000, 16, 34},
};
INSTANTIATE_TEST_SUITE_P(Table, Deferral, ::testing::ValuesIn(kDefers));

TEST_F(AirTest, AnUnansweredFrameFreesTheChannelAtItsEnd)
{
    // No radio joins with this address, so nobody answers the frame although it is unicast.
    constexpr uint8_t kAbsent[6] = {0x02, 0, 0, 0, 0, 0x0E};
    const std::vector<uint8_t> f = data_frame(kAbsent, 100);
    uint64_t done_at = 0;
    air_->transmit(&a_, f, sim_air::TxParams(), [&](const sim_air::TxResult&) { done_at = (uint64_t)plat::now_us(); });
    plat::run_for_us(5);
    // Sent as a broadcast so that a_ hears it and no second acknowledgement enters the timing.
    air_->transmit(&b_, data_frame(kBroadcast), sim_air::TxParams());
    EXPECT_TRUE(plat::quiesce());
    // Default parameters send at 1 Mbit/s, so the 124 bytes last 192 + 1024 = 1216 µs. The waiting
    // broadcast starts at 1266. The first sender learns of its failure only at 1216 + 314 = 1530,
    // when the acknowledgement would have been over.
    const int64_t end = Air::airtime_us(f.size(), 1000);
    ASSERT_EQ(1u, a_.heard.size());
    EXPECT_EQ((uint64_t)(end + 50), a_.heard[0].timestamp_us) << "DIFS after the frame, no acknowledgement";
    EXPECT_EQ((uint64_t)(end + Air::ack_duration_us(2412, 1000)), done_at) << "the sender waited for it";
}

TEST_F(AirTest, OneSendersFramesGoOutInOrderOneAfterTheOther)
{
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    std::vector<uint8_t> frames[3];
    for (int i = 0; i < 3; i++) {
        // Each frame has its own length, so a swap in the order shows in the bytes, and each gap
        // has to be worked out from the right predecessor.
        frames[i] = data_frame(kMacB, 60 + 10 * (size_t)i);
        air_->transmit(&a_, frames[i], p);
    }
    EXPECT_EQ(1u, air_->in_flight());
    EXPECT_EQ(2u, air_->queued());
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(3u, b_.heard.size());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(frames[i], b_.heard[(size_t)i].bytes);
    for (int i = 1; i < 3; i++) {
        // A frame holds the channel for its airtime plus SIFS and the acknowledgement, and the
        // next one starts 34 µs (DIFS) after that. The first frame, 84 bytes, alone takes 144 µs.
        const uint64_t prev_over = b_.heard[(size_t)i - 1].timestamp_us +
                                   (uint64_t)Air::airtime_us(frames[i - 1].size(), 6000) +
                                   Air::ack_duration_us(2412, 6000);
        EXPECT_EQ(prev_over + 34, b_.heard[(size_t)i].timestamp_us);
    }
}

// A lossy air: a lost frame is heard by nobody and acknowledged by nobody;
// the same seed loses the same frames.
TEST_F(AirTest, ALostFrameIsNeitherHeardNorAcknowledged)
{
    // Hands over n frames without running the clock, so all but the first wait in the queue. The
    // completions run after this lambda has returned, so acked must point to a counter that
    // outlives the run.
    auto send_many = [](Air& air, sim_air::AirRadio* from, size_t n, size_t* acked) {
        for (size_t i = 0; i < n; i++)
            air.transmit(from, data_frame(kMacB), sim_air::TxParams(),
                         [acked](const sim_air::TxResult& r) { *acked += r.acked ? 1 : 0; });
    };
    // Ten percent loss with seed 7. About 100 of the 1000 frames should go missing, and the bounds
    // below leave half of that either way.
    air_->set_loss(10, 7);
    size_t acked = 0;
    send_many(*air_, &a_, 1000, &acked);
    EXPECT_TRUE(plat::quiesce());
    const size_t lost = air_->lost().size();
    EXPECT_GT(lost, 50u);
    EXPECT_LT(lost, 150u);
    // The counts must fit together: a frame is either lost, or heard once and acknowledged once.
    // Frame loss alone does not drop acknowledgements.
    EXPECT_EQ(1000u - lost, acked);
    EXPECT_EQ(acked, air_->acks_sent());
    EXPECT_EQ(acked, b_.heard.size());

    // A second air with the same addresses, loss and seed must drop as many frames as the first
    // one did.
    Air again;
    Listener b2;
    again.join(&a_, kMacA, 2412);
    again.join(&b2, kMacB, 2412);
    again.set_loss(10, 7);
    size_t acked_again = 0;
    send_many(again, &a_, 1000, &acked_again);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(lost, again.lost().size()) << "the seed decides";
    // The two ends of the range must be certain, not merely likely: at 100 a single frame is
    // always lost, at 0 never. The setting can be changed between runs on the same air.
    again.set_loss(100, 1);
    size_t none = 0;
    send_many(again, &a_, 1, &none);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(0u, none) << "all lost";
    again.set_loss(0, 1);
    size_t all = 0;
    send_many(again, &a_, 1, &all);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, all) << "none lost";
}

// A lost answer: the receiver heard the frame, but its acknowledgement
// never reaches the transmitter; answers the other way are not touched.
TEST_F(AirTest, ALostAnswerLeavesAHeardFrameUnacknowledged)
{
    // The direction counts: this drops the answers b_ sends to a_, and leaves those from a_ to b_
    // alone.
    air_->set_answer_loss(&b_, &a_, 100);
    bool a_acked = true, b_acked = false;
    air_->transmit(&a_, data_frame(kMacB), sim_air::TxParams(), [&](const sim_air::TxResult& r) { a_acked = r.acked; });
    std::vector<uint8_t> back = data_frame(kMacA);
    // data_frame writes A as the transmitter, at offset 10 behind frame control, duration and the
    // receiver. It must be B here, or the frame b_ sends would name A as its source.
    std::memcpy(&back[10], kMacB, 6);
    air_->transmit(&b_, back, sim_air::TxParams(), [&](const sim_air::TxResult& r) { b_acked = r.acked; });
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, b_.heard.size()) << "heard";
    EXPECT_FALSE(a_acked) << "its acknowledgement lost";
    EXPECT_TRUE(b_acked) << "the answer the other way";
    EXPECT_EQ(1u, air_->answers_lost());
    EXPECT_TRUE(air_->lost().empty()) << "no frame lost";
}

TEST_F(AirTest, ARadioThatRetunesBeforeTheEndHearsNothing)
{
    air_->transmit(&a_, data_frame(kBroadcast), sim_air::TxParams());
    // The clock has not moved since the send, so the frame is still on the air when b_ changes
    // channel. Being tuned in at the start is not enough; the receiver must also be there at the
    // end.
    air_->tune(&b_, 2437);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_TRUE(b_.heard.empty());
    EXPECT_TRUE(c_.heard.empty()) << "c was not on the channel when it was sent";
}

TEST_F(AirTest, FramesStillOnTheAirGoWithTheAir)
{
    air_->transmit(&a_, data_frame(kMacB), sim_air::TxParams());
    EXPECT_EQ(1u, air_->in_flight());
    // The one event is the end of the frame. The air has to cancel it when destroyed, as it would
    // otherwise fire for an object that is gone.
    EXPECT_EQ(1u, plat::pending_device_events());
    air_.reset();
    EXPECT_EQ(0u, plat::pending_device_events());
}

// Each frame is captured as it starts: the acknowledgement SIFS after the
// frame's end, an answer after that, all in time order.
TEST_F(AirTest, CaptureIsInTimeOrderWithTheAcknowledgementSifsAfterTheFrame)
{
    const std::string path = "/tmp/kel_air_order_" + std::to_string(getpid()) + ".pcap";
    // Sends from inside its own receive call, at the very end of the frame, when its
    // acknowledgement is still to come. The answer must queue behind that acknowledgement.
    struct Answerer : Listener {
        Air* air = nullptr;
        void air_receive(const AirFrame& f) override
        {
            Listener::air_receive(f);
            // Only the first frame is answered, so the exchange ends and the capture has a fixed
            // number of records.
            if (heard.size() == 1)
                air->transmit(this, data_frame(kBroadcast), sim_air::TxParams());
        }
    } b;
    const std::vector<uint8_t> f = data_frame(kMacB, 50);
    {
        // The writer is declared before the air and so outlives it. Both are gone at the end of
        // this block, before the file is read back.
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        Air air(&w);
        b.air = &air;
        air.join(&a_, kMacA, 2412);
        air.join(&b, kMacB, 2412);
        air.join(&c_, kMacC, 5180);
        sim_air::TxParams p;
        p.rate_kbps = 11000;
        p.rate_500k = 22;
        air.transmit(&a_, f, p);
        sim_air::TxParams q;
        q.rate_kbps = 6000;
        q.rate_500k = 12;
        // At 100 µs the first frame, 249 µs long, is still on the air. The 5 GHz frame starts at
        // once because each channel is busy on its own, and so its record falls between the frame
        // and its acknowledgement.
        plat::run_for_us(100);
        air.transmit(&c_, data_frame(kBroadcast), q);   // on another channel, in the same capture
        EXPECT_TRUE(plat::quiesce());
    }
    const std::vector<kel_test::PcapRecord> recs = kel_test::read_radiotap_pcap(path);
    std::remove(path.c_str());
    ASSERT_EQ(4u, recs.size());
    for (size_t i = 1; i < recs.size(); i++)
        EXPECT_LE(recs[i - 1].time_us, recs[i].time_us) << "record " << i;
    EXPECT_EQ(0u, recs[0].time_us);
    EXPECT_EQ(2412, recs[0].freq_mhz);
    EXPECT_EQ(100u, recs[1].time_us);
    EXPECT_EQ(5180, recs[1].freq_mhz);
    EXPECT_EQ(0x0140, recs[1].chan_flags) << "5 GHz OFDM";
    // 74 bytes and the FCS at 11 Mbit/s take 192 + 57 = 249 µs, so the acknowledgement starts at
    // 259. It lasts 304 µs at 1 Mbit/s, and DIFS puts the answer at 613.
    const uint64_t end = (uint64_t)Air::airtime_us(f.size(), 11000);
    EXPECT_EQ(0xD4, recs[2].frame[0]) << "the acknowledgement";
    EXPECT_EQ(end + 10, recs[2].time_us);
    EXPECT_EQ(end + Air::ack_duration_us(2412, 11000) + 50, recs[3].time_us) << "the answer, DIFS later";
}

TEST_F(AirTest, CaptureDecodesWithTheSentAddressesRateChannelAndAcknowledgement)
{
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string path = "/tmp/kel_air_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        Air air(&w);
        air.join(&a_, kMacA, 2412);
        air.join(&b_, kMacB, 2412);
        sim_air::TxParams p;
        p.rate_kbps = 11000;
        p.rate_500k = 22;
        air.transmit(&a_, data_frame(kMacB), p);
        EXPECT_TRUE(plat::quiesce());
    }
    std::string out = kel_test::run_command("tshark -r " + path +
                                            " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.ra -e "
                                            "wlan.ta -e radiotap.datarate -e radiotap.channel.freq 2>&1");
    std::string expert = kel_test::run_command("tshark -r " + path + " -z expert,warn -q 2>&1");
    std::remove(path.c_str());
    EXPECT_NE(std::string::npos, out.find(",02:00:00:00:00:0b,02:00:00:00:00:0a,11,2412")) << out;
    // An acknowledgement carries no transmitter address, hence the empty field. It went out at 1
    // Mbit/s although the frame it answers used 11.
    EXPECT_NE(std::string::npos, out.find("0x001d,02:00:00:00:00:0a,,1,2412")) << "the acknowledgement\n" << out;
    // Without its first letter the word matches whether tshark writes it with a capital or not.
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
    EXPECT_EQ(std::string::npos, expert.find("Warning")) << expert;
}

struct ApCase {
    const char* desc;
    uint8_t channel;
    uint16_t freq;
    uint16_t rate_500k;      // the lowest basic rate: beacons and answers
    uint16_t duration;       // of a unicast answer: SIFS and the acknowledgement
    bool erp;                // the ERP element in its beacons
};

class AccessPointOnAir : public ::testing::WithParamInterface<ApCase>, public kel_test::PlatformTest {};

TEST_P(AccessPointOnAir, BeaconsAtEachTargetTimeAndAnswersAtItsLowestBasicRate)
{
    const ApCase& c = GetParam();
    Air air;
    Listener a, other;
    air.join(&a, kMacA, c.freq);
    // The second listener always sits in the other band, so a beacon sent on the wrong channel
    // would reach it.
    air.join(&other, kMacB, c.freq == 2412 ? 5180 : 2412);
    sim_peers::ApConfig cfg;
    cfg.channel = c.channel;
    sim_peers::ScriptedAp ap{cfg};
    // Held by pointer so that the test can destroy it before the air and then check that no beacon
    // is left scheduled.
    auto on_air = std::make_unique<sim_air::ApOnAir>(air, ap);
    EXPECT_EQ(c.freq, on_air->freq());
    plat::run_for_ms(1000);
    // A beacon interval is 100 units of 1024 µs. In 1,000,000 µs that gives 9 whole intervals and,
    // with the beacon at time 0, 10 beacons, the last at 921,600.
    const int64_t tbtt_us = 100 * 1024;
    ASSERT_EQ((size_t)(1 + 1000000 / tbtt_us), a.heard.size()) << "TBTTs from time 0";
    EXPECT_TRUE(other.heard.empty()) << "heard on its own channel only";
    for (size_t i = 0; i < a.heard.size(); i++) {
        const AirFrame& b = a.heard[i];
        EXPECT_EQ(sim_peers::kBeacon, sim_peers::mgmt_subtype(b.bytes));
        EXPECT_EQ((uint64_t)(i * tbtt_us), b.timestamp_us);
        EXPECT_EQ(c.rate_500k, b.rate_500k);
        // The time stamp is the first field behind the 24-byte header, eight bytes with the lowest
        // first. It must equal the moment the frame began.
        uint64_t stamp = 0;
        for (int k = 0; k < 8; k++)
            stamp |= (uint64_t)b.bytes[24 + (size_t)k] << (8 * k);
        EXPECT_EQ(b.timestamp_us, stamp) << "the TSF as it went out";
        EXPECT_EQ(0, b.bytes[2] | b.bytes[3]) << "no duration on a group frame";
    }
    // The elements of a beacon start at 36: the 24-byte header, then time stamp, interval and
    // capabilities, 12 bytes together. 42 is the ERP element's number.
    std::vector<uint8_t> erp;
    EXPECT_EQ(c.erp, sim_peers::find_element(a.heard[0].bytes, 36, 42, &erp));
    // Open-system authentication from A: acknowledged, answered over the air.
    std::vector<uint8_t> auth = {0xB0, 0x00, 0x00, 0x00};
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    auth.insert(auth.end(), kMacA, kMacA + 6);
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    // Sequence control, then three little-endian fields: algorithm 0 (open system), transaction 1
    // and status 0.
    auth.insert(auth.end(), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    bool acked = false;
    sim_air::TxParams p;
    p.rate_kbps = c.rate_500k * 500u;
    p.rate_500k = c.rate_500k;
    air.transmit(&a, auth, p, [&](const sim_air::TxResult& r) { acked = r.acked; });
    // Long enough for the acknowledgement and the answer, yet short of the next beacon, due at
    // 1024 ms. The last frame heard is therefore the answer.
    plat::run_for_ms(5);
    EXPECT_TRUE(acked) << "the AP acknowledges";
    ASSERT_FALSE(a.heard.empty());
    const AirFrame& answer = a.heard.back();
    EXPECT_EQ(sim_peers::kAuth, sim_peers::mgmt_subtype(answer.bytes));
    EXPECT_EQ(0, std::memcmp(&answer.bytes[4], kMacA, 6));
    EXPECT_EQ(c.rate_500k, answer.rate_500k);
    // The duration is little-endian: on channel 1 the bytes 0x3A 0x01 give 58 + 256 = 314.
    EXPECT_EQ(c.duration, answer.bytes[2] | answer.bytes[3] << 8);
    sim_peers::Mac a_mac;
    std::memcpy(a_mac.data(), kMacA, 6);
    EXPECT_TRUE(ap.authenticated(a_mac));
    on_air.reset();
    air.leave(&a);
    air.leave(&other);
    EXPECT_EQ(0u, plat::pending_device_events()) << "no beacon left scheduled";
}

// Rates count in 500 kbit/s, so 2 is 1 Mbit/s and 12 is 6 Mbit/s. The durations are SIFS and a
// 14-byte acknowledgement with its FCS: 192 + 112 = 304 µs at 1 Mbit/s, 20 + 4 * 6 = 44 at 6.
const ApCase kAps[] = {
    {"channel 1", 1, 2412, 2, 10 + 304, true},
    {"channel 36", 36, 5180, 12, 16 + 44, false},
};
INSTANTIATE_TEST_SUITE_P(Table, AccessPointOnAir, ::testing::ValuesIn(kAps));

TEST_F(AirTest, ASilentAccessPointNeitherBeaconsNorAnswers)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 1;
    sim_peers::ScriptedAp ap{cfg};
    sim_air::ApOnAir on_air(*air_, ap);
    plat::run_for_ms(250);
    const size_t before = a_.heard.size();
    // The beacons at 0, 102.4 and 204.8 ms.
    EXPECT_EQ(3u, before);
    on_air.set_silent(true);
    std::vector<uint8_t> auth = {0xB0, 0x00, 0x00, 0x00};
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    auth.insert(auth.end(), kMacA, kMacA + 6);
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    auth.insert(auth.end(), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    bool acked = true;
    air_->transmit(&a_, auth, sim_air::TxParams(), [&](const sim_air::TxResult& r) { acked = r.acked; });
    // Ten beacons would fall into this second, so an unchanged count shows that the silence covers
    // them as well as the answer to the authentication.
    plat::run_for_ms(1000);
    EXPECT_EQ(before, a_.heard.size());
    EXPECT_FALSE(acked);
}

// A scripted station and a scripted AP on one channel: probe, open-system
// authentication and association over the air, every frame at the band's
// lowest basic rate, the capture in time order.
TEST_F(AirTest, AScriptedStationAssociatesWithAScriptedAccessPointOverTheAir)
{
    sim_peers::ApConfig cfg;
    cfg.channel = 36;
    sim_peers::ScriptedAp ap{cfg};
    sim_air::ApOnAir ap_on_air(*air_, ap);
    sim_peers::StationConfig sc;
    sim_peers::ScriptedStation sta{sc};
    sim_air::StationOnAir sta_on_air(*air_, sta, sc.mac, 5180);
    Listener watcher;
    constexpr uint8_t kMacW[6] = {0x02, 0, 0, 0, 0, 0x0F};
    air_->join(&watcher, kMacW, 5180);
    // The station starts at 150 ms and has 50 ms to finish, which ends before the beacon at 204.8
    // ms. The exchange is thus free of beacons and the list of subtypes below is exact.
    plat::run_for_ms(150);
    sta_on_air.start();
    plat::run_for_ms(50);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, sta.state());
    EXPECT_TRUE(ap.associated(sc.mac));
    EXPECT_EQ(2u, sta_on_air.beacons().size()) << "the beacons of 0 and 102.4 ms";
    for (size_t i = 0; i < watcher.heard.size(); i++) {
        EXPECT_EQ(12, watcher.heard[i].rate_500k) << "6 Mbit/s";
        if (i) {
            EXPECT_LE(watcher.heard[i - 1].timestamp_us, watcher.heard[i].timestamp_us);
        }
    }
    std::vector<uint8_t> subtypes;
    for (const AirFrame& f : watcher.heard)
        subtypes.push_back(sim_peers::mgmt_subtype(f.bytes));
    // The two kAuth entries are the station's request and the access point's answer.
    // Acknowledgements are not handed to the radios as frames, so none appear in the list.
    EXPECT_EQ((std::vector<uint8_t>{sim_peers::kBeacon, sim_peers::kBeacon, sim_peers::kProbeReq, sim_peers::kProbeResp,
                                    sim_peers::kAuth, sim_peers::kAuth, sim_peers::kAssocReq, sim_peers::kAssocResp}),
              subtypes);
    air_->leave(&watcher);
}

// An access point whose rate follows the signal: its data frames to a
// station go at the fastest OFDM rate the RSSI the station measures reaches
// (802.11 OFDM minimum sensitivity over the air's noise floor of -95 dBm),
// below 6 Mbit/s's at its lowest basic rate; its other frames, and all of
// them without the option, at the lowest basic rate.
struct SignalRateCase {
    int8_t measured;        // the RSSI the station's receiver makes of the link
    bool follow;
    uint16_t rate_500k;     // the data frame's
};

// A station whose antennas hear the link weaker than the air gives it.
struct WeakStation : sim_air::StationOnAir {
    using StationOnAir::StationOnAir;
    // Shifts the RSSI this station makes of the link without changing the link itself, so the rate
    // has to follow what the receiver measures and not what the air was set to.
    int8_t air_measures(int8_t link_rssi) const override { return (int8_t)(link_rssi + offset); }
    int offset = 0;
};

class RateFollowsSignal : public AirTest, public ::testing::WithParamInterface<SignalRateCase> {};

TEST_P(RateFollowsSignal, DataGoesAtTheFastestRateTheStationsSignalCarries)
{
    const SignalRateCase& c = GetParam();
    sim_peers::ApConfig cfg;
    cfg.channel = 1;
    sim_peers::ScriptedAp ap{cfg};
    sim_air::ApOnAir ap_on_air(*air_, ap);
    ap_on_air.set_rate_follows_signal(c.follow);
    sim_peers::StationConfig sc;
    sim_peers::ScriptedStation sta{sc};
    WeakStation sta_on_air(*air_, sta, sc.mac, 2412);
    // The link keeps its default RSSI. Adding this difference to it makes the station measure
    // exactly c.measured.
    sta_on_air.offset = c.measured - Air::kDefaultRssi;
    plat::run_for_ms(150);
    sta_on_air.start();
    plat::run_for_ms(50);
    ASSERT_TRUE(ap.associated(sc.mac));
    ASSERT_TRUE(ap_on_air.send_data(sc.mac, sc.mac, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}));
    plat::run_for_ms(10);
    size_t data = 0;
    for (const AirFrame& f : a_.heard) {
        // Bits 2 and 3 of the first byte are the frame type, and 0x08 means data. a_ is not the
        // addressee but hears each frame on its channel, so it sees the data frame as well as the
        // beacons and the association.
        if ((f.bytes[0] & 0x0C) == 0x08) {
            data++;
            EXPECT_EQ(c.rate_500k, f.rate_500k);
        } else {
            EXPECT_EQ(2, f.rate_500k) << "management frames at 1 Mbit/s";
        }
    }
    EXPECT_EQ(1u, data);
}

// Measured RSSI less 95 gives dBm. 30 is -65 dBm, enough for 54 Mbit/s (108); 29 is -66 and drops
// to 48 (96). 13 is -82, the least for 6 Mbit/s (12), so 12 falls back to 1 Mbit/s (2). The last
// row has a strong signal but the option off.
const SignalRateCase kSignalRates[] = {
    {40, true, 108}, {30, true, 108}, {29, true, 96}, {25, true, 72}, {24, true, 48},
    {21, true, 48},  {14, true, 18},  {13, true, 12}, {12, true, 2},  {40, false, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, RateFollowsSignal, ::testing::ValuesIn(kSignalRates));

// A capture stops at its limit on a whole record: what was written reads
// back, nothing past the limit reaches the disk, and the writer says so.
TEST(PcapWriterLimit, StopsOnAWholeRecordAtItsLimit)
{
    const std::string path = "/tmp/kel_pcap_limit_" + std::to_string(getpid()) + ".pcap";
    const std::vector<uint8_t> frame = data_frame(kMacB, 100);
    // What one write adds to the file: a 16-byte pcap record header, the radiotap header and the
    // frame. The file itself opens with 24 bytes.
    const size_t record = 16 + sim_air::radiotap_header(false, false, sim_air::AirInfo()).size() + frame.size();
    struct Case {
        uint64_t limit;
        size_t kept;
    } cases[] = {{24 + 3 * record, 3}, {24 + 3 * record + record - 1, 3}, {24 + 10 * record, 10}, {24, 0}};
    // The limits are room for exactly three records, one byte too few for a fourth, room for all
    // ten, and the file header alone. A limit that is met exactly does not count as truncation.
    for (const Case& c : cases) {
        bool truncated;
        {
            sim_air::PcapWriter w(path, sim_air::PcapWriter::kLinkTypeRadiotap, c.limit);
            ASSERT_TRUE(w.ok());
            for (int i = 0; i < 10; i++)
                w.write(frame, 1000 * i);
            // Asked while the writer still exists. The file is read and measured only after the
            // block has closed it.
            truncated = w.truncated();
        }
        const std::vector<kel_test::PcapRecord> recs = kel_test::read_radiotap_pcap(path);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, f);
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fclose(f);
        std::remove(path.c_str());
        EXPECT_EQ(c.kept, recs.size()) << "limit " << c.limit;
        // The size on disk is checked besides the record count, as a reader could pass over a
        // partial record at the end without reporting it.
        EXPECT_EQ((long)(24 + c.kept * record), size) << "limit " << c.limit;
        EXPECT_EQ(c.kept < 10, truncated) << "limit " << c.limit;
        if (!recs.empty()) {
            EXPECT_EQ(frame, recs.back().frame);
        }
    }
}

}  // namespace
