// A simulated kr7300 on the air: it listens where its synthesizer was
// loaded, its transmit DMA sends try by try along the rate series and
// completes a frame only after its airtime and acknowledgement (or its last
// try), frames heard on its channel land in its receive buffers, and off
// the bus it does nothing at all.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/dma_map.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_beacon_timers.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_key_cache.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kAbsentMac[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

std::vector<uint8_t> data_frame(const uint8_t* to, const uint8_t* from)
{
    std::vector<uint8_t> f = {0x08, 0x00, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), {0x20, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
    return f;
}

using kel_test::tune;

class Kr7300OnTheAir : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac);
        tune(*chip_, 2437);
        air_->join(&peer_, kPeerMac, 2437);
        status_.assign(9 * 4 * 4, 0);
        const uint32_t ring = map(status_);
        wr(0x830, ring);
        wr(0x834, ring + (uint32_t)status_.size() * 4);
    }
    void TearDown() override
    {
        air_->leave(&peer_);
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }
    // Queue q sends the frame with one descriptor: series rate codes and
    // tries as given (word 14, word 13 bits 16-31).
    void send(std::vector<uint8_t>& frame, uint32_t rate_codes, uint32_t tries = 0x1, uint32_t word12 = 0,
              uint32_t q = 0, uint32_t word11 = 0)
    {
        descs_.emplace_back();
        std::vector<uint32_t>& d = descs_.back();
        d.reserve(24);
        start_descriptor(d);
        d[2] = map_bytes(frame);
        d[3] = (uint32_t)frame.size() << 16;
        d[11] = word11;
        d[12] = word12;
        d[13] = tries << 16;
        d[14] = rate_codes;
        seal_descriptor(d);
        wr(0x800 + 4 * q, map(d));
    }
    uint32_t status_word(int entry, int word) const { return status_[9 * (size_t)entry + (size_t)word]; }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Peer peer_;
    std::deque<std::vector<uint32_t>> descs_;
    std::vector<uint32_t> status_;
};

TEST_F(Kr7300OnTheAir, TheLinkHearsNothingUntilTheSynthesizerIsLoadedThenFollowsIt)
{
    sim::Kr7300Chip fresh;
    sim::Kr7300AirLink link(fresh, *air_, kAbsentMac);
    EXPECT_EQ(0, link.freq());
    fresh.bus().poke(0xA340, 1u << 29);
    WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)fresh.base() + 0x16098),
                         0x40000000u | (((2412u * 0x10000) / 15) << 2));
    EXPECT_EQ(0, link.freq()) << "the word is taken on the write with bit 31";
    tune(fresh, 2412);
    EXPECT_EQ(2412, link.freq());
    EXPECT_EQ(2412, air_->channel_of(&link));
    tune(fresh, 5180);
    EXPECT_EQ(5180, link.freq());
}

struct SendCase {
    const char* desc;
    const uint8_t* to;
    uint32_t rate_codes;       // word 14: series 0-3
    uint32_t tries;            // word 13 bits 16-31: series 0-3
    uint32_t word12;           // bit 24: no acknowledgement
    std::vector<uint16_t> heard_500k;   // the rate of each try the peer hears
    bool excessive_retries;
    uint32_t failures;         // status word 3 bits 8-11
    uint32_t final_series;     // status word 8 bits 21-22
};

class Kr7300Send : public Kr7300OnTheAir, public ::testing::WithParamInterface<SendCase> {};

// A try that is not acknowledged is sent again, along the rate series; the
// status tells the tries that failed and the series that ended the frame.
TEST_P(Kr7300Send, GoesOutTryByTryAlongItsRateSeriesAndCompletesAfterTheLast)
{
    const SendCase& c = GetParam();
    std::vector<uint8_t> frame = data_frame(c.to, kChipMac);
    send(frame, c.rate_codes, c.tries, c.word12);
    EXPECT_TRUE(peer_.heard.empty()) << "after the airtime";
    EXPECT_EQ(0u, status_word(0, 8) & 1) << "no status inside the register write";
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(c.heard_500k.size(), peer_.heard.size()) << "one frame per try";
    for (size_t i = 0; i < peer_.heard.size(); i++) {
        EXPECT_EQ(c.heard_500k[i], peer_.heard[i].rate_500k) << "try " << i;
        EXPECT_EQ(i ? 0x08 : 0x00, peer_.heard[i].bytes[1] & 0x08) << "the retry bit on retransmissions";
        std::vector<uint8_t> plain = peer_.heard[i].bytes;
        plain[1] &= (uint8_t)~0x08;
        EXPECT_EQ(frame, plain);
    }
    EXPECT_EQ(1u, status_word(0, 8) & 1) << "done";
    EXPECT_EQ(c.excessive_retries, (status_word(0, 3) & 0x2) != 0) << "status word 3";
    EXPECT_EQ(c.failures, (status_word(0, 3) >> 8) & 0xF) << "data failures";
    EXPECT_EQ(c.final_series, (status_word(0, 8) >> 21) & 3);
    EXPECT_EQ(0u, chip_->dma().pending_chains(0));
}

const SendCase kSends[] = {
    {"to the peer at 1 Mbit/s", kPeerMac, 0x1B, 0x1, 0, {2}, false, 0, 0},
    {"to the peer at 24 Mbit/s", kPeerMac, 0x09, 0x4, 0, {48}, false, 0, 0},
    {"to nobody: 2 tries at 24, 3 at 6 Mbit/s", kAbsentMac, 0x0B09, 0x32, 0, {48, 48, 12, 12, 12}, true, 5, 1},
    {"to nobody, series 1 without tries", kAbsentMac, 0x1B0B09, 0x302, 0, {48, 48, 2, 2, 2}, true, 5, 2},
    {"to nobody, no acknowledgement asked", kAbsentMac, 0x0B, 0x4, 1u << 24, {12}, false, 0, 0},
    {"broadcast", kBroadcastMac, 0x0B, 0x4, 0, {12}, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Send, ::testing::ValuesIn(kSends));

// A buffer padded to whole words carries bytes beyond the frame: the chip
// sends the frame length of descriptor word 11 (its FCS included).
TEST_F(Kr7300OnTheAir, TheFrameLengthOfTheDescriptorBoundsWhatGoesOnTheAir)
{
    std::vector<uint8_t> frame = data_frame(kPeerMac, kChipMac);
    const size_t len = frame.size();
    frame.insert(frame.end(), 3, 0);   // padding to a word
    descs_.emplace_back();
    std::vector<uint32_t>& d = descs_.back();
    start_descriptor(d);
    d[2] = map_bytes(frame);
    d[3] = (uint32_t)frame.size() << 16;
    d[11] = (uint32_t)(len + 4);
    d[13] = 1u << 16;
    d[14] = 0x0B;
    seal_descriptor(d);
    wr(0x800, map(d));
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1u, peer_.heard.size());
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + (long)len), peer_.heard[0].bytes);
}

TEST_F(Kr7300OnTheAir, FramesStayPendingWhileOnTheAirAndGoOutInTheOrderPushed)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 4; i++) {
        frames.push_back(data_frame(kPeerMac, kChipMac));
        frames.back()[22] = (uint8_t)(i << 4);
    }
    for (auto& f : frames)
        send(f, 0x0B, 0x4);
    EXPECT_EQ(4u, chip_->dma().pending_chains(0));
    EXPECT_TRUE(chip_->dma().frame_in_flight());
    EXPECT_EQ(3u, READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + 0xA00)) & 3) << "QSTS";
    EXPECT_EQ(1u, READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + 0x840)) & 1) << "Q_TXE";
    const int64_t airtime = sim_air::Air::airtime_us(frames[0].size(), 6000);
    plat::run_for_us(airtime + sim_air::Air::ack_duration_us(2437, 6000));
    EXPECT_EQ(1u, status_word(0, 8) & 1) << "the first is done after its acknowledgement";
    EXPECT_EQ(0u, status_word(1, 8) & 1);
    EXPECT_EQ(3u, chip_->dma().pending_chains(0));
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(4u, peer_.heard.size());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(frames[(size_t)i], peer_.heard[(size_t)i].bytes);
        EXPECT_EQ((uint32_t)i, (status_word(i, 8) >> 1) & 0xFFF) << "sequence numbers in order";
    }
    EXPECT_NE(0u, chip_->bus().peek(0x88) & (1u << 16)) << "the queue's end-of-list cause";
}

TEST_F(Kr7300OnTheAir, StoppingAQueueLetsTheFrameOnTheAirFinishAndDropsTheRest)
{
    std::vector<uint8_t> a = data_frame(kPeerMac, kChipMac), b = a;
    send(a, 0x0B, 0x4);
    send(b, 0x0B, 0x4);
    wr(0x880, 1);   // Q_TXD
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, peer_.heard.size());
    EXPECT_EQ(1u, status_word(0, 8) & 1);
    EXPECT_EQ(0u, status_word(1, 8) & 1) << "the dropped frame has no status";
    EXPECT_EQ(0u, chip_->dma().pending_chains(0));
    wr(0x880, 0);
}

TEST_F(Kr7300OnTheAir, ForcingTheChannelIdleKillsTheFrameOnTheAir)
{
    std::vector<uint8_t> f = data_frame(kAbsentMac, kChipMac);
    send(f, 0x1B, 0xF);
    plat::run_for_us(100);
    wr(0x8048, 1u << 22);
    EXPECT_EQ(1u, status_word(0, 8) & 1) << "completed at once";
    EXPECT_NE(0u, status_word(0, 3) & 0x2);
    EXPECT_FALSE(chip_->dma().frame_in_flight());
    wr(0x8048, 0);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, peer_.heard.size()) << "no further try";
}

TEST_F(Kr7300OnTheAir, AChipOffTheBusReadsAllOnesAndStopsItsDmaAtOnce)
{
    std::vector<uint32_t> buf(400, 0);
    wr(0x78, map(buf));
    wr(0x8, 0);
    std::vector<uint8_t> f = data_frame(kPeerMac, kChipMac);
    send(f, 0x1B, 0x1);
    plat::run_for_us(100);
    chip_->remove_from_bus();
    EXPECT_EQ(0xFFFFFFFFu, READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + 0x80)));
    EXPECT_EQ(0xFFFFFFFFu, READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + 0x4020)));
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    bool acked = true;
    air_->transmit(&peer_, data_frame(kChipMac, kPeerMac), p, [&](const sim_air::TxResult& r) { acked = r.acked; });
    const uint32_t raised = chip_->interrupts_raised();
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(0u, status_word(0, 8) & 1) << "no status written after the removal";
    EXPECT_EQ(0u, buf[11]) << "no frame received into host memory";
    EXPECT_FALSE(acked) << "nothing answers";
    EXPECT_EQ(raised, chip_->interrupts_raised());
    wr(0x800, 0x1000);   // a push after the removal goes nowhere
    EXPECT_EQ(0u, chip_->dma().pending_chains(0));
}

TEST_F(Kr7300OnTheAir, AFrameHeardOnItsChannelLandsInTheReceiveBuffer)
{
    std::vector<uint32_t> buf(400, 0);
    wr(0x78, map(buf));
    wr(0x8, 0);   // receive on
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->set_link_rssi(&peer_, link_.get(), 33);
    const std::vector<uint8_t> f = data_frame(kChipMac, kPeerMac);
    bool acked = false;
    air_->transmit(&peer_, f, p, [&](const sim_air::TxResult& r) { acked = r.acked; });
    EXPECT_EQ(0u, buf[11] & 1);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_TRUE(acked) << "the chip acknowledges while receive runs";
    EXPECT_EQ(1u, link_->received());
    EXPECT_EQ(3u, buf[11] & 3) << "done, frame ok";
    EXPECT_EQ(0, std::memcmp(f.data(), (const uint8_t*)buf.data() + 48, f.size()));
    EXPECT_EQ(33u, buf[1] & 0xFF) << "the RSSI heard";
    EXPECT_EQ(0x0Bu, buf[1] >> 24) << "6 Mbit/s";

    tune(*chip_, 2412);
    air_->transmit(&peer_, f, p);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, link_->received()) << "another channel";
}

struct DropCase {
    const char* desc;
    uint32_t cr;          // 0x0008: bit 5 disables receive
    uint32_t diag;        // 0x8048: bit 5 receive disable, bit 25 receive abort
    bool buffer;          // one receive buffer queued first
    uint64_t received, receive_off, no_buffer;
};

class Kr7300Drop : public Kr7300OnTheAir, public ::testing::WithParamInterface<DropCase> {};

// A frame lost with receive running means the driver's receive queue ran
// dry; one lost while receive is off does not: the two are counted apart.
TEST_P(Kr7300Drop, AFrameHeardIsCountedByWhyItWasNotReceived)
{
    const DropCase& c = GetParam();
    std::vector<uint32_t> buf(400, 0);
    if (c.buffer)
        wr(0x78, map(buf));
    wr(0x8, c.cr);
    wr(0x8048, c.diag);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->transmit(&peer_, data_frame(kChipMac, kPeerMac), p);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(c.received, link_->received());
    EXPECT_EQ(c.receive_off, link_->receive_off());
    EXPECT_EQ(c.no_buffer, link_->no_buffer());
}

const DropCase kDrops[] = {
    {"receive running with a buffer", 0, 0, true, 1, 0, 0},
    {"receive running without a buffer", 0, 0, false, 0, 0, 1},
    {"receive DMA stopped", 0x20, 0, false, 0, 1, 0},
    {"receive aborted", 0, 1u << 25, true, 0, 1, 0},
    {"receive disabled in the diagnostics", 0, 1u << 5, true, 0, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Drop, ::testing::ValuesIn(kDrops));

// The driver trims the FCS the chip keeps at the end of every frame received.
TEST_F(Kr7300OnTheAir, AFrameLandsWithItsFcs)
{
    std::vector<uint32_t> buf(400, 0);
    wr(0x78, map(buf));
    wr(0x8, 0);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    const std::vector<uint8_t> f = {0x08, 0x00, 0, 0, 0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34, '1', '2', '3', '4', '5',
                                    '6', '7', '8', '9'};
    air_->transmit(&peer_, f, p);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1u, link_->received());
    EXPECT_EQ(f.size() + 4, buf[2] & 0xFFF) << "length with the FCS";
    uint32_t fcs = 0;
    std::memcpy(&fcs, (const uint8_t*)buf.data() + 48 + f.size(), 4);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : f) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    EXPECT_EQ(~crc, fcs);
}

/* ---- beacon timers: the station's beacon miss, the access point's beacons ------------------ */

constexpr uint32_t kTu = 1024;

class Kr7300BeaconTimersOnTheAir : public Kr7300OnTheAir {
protected:
    // Station timers as the family programs them: next target time and
    // period, the beacon-miss threshold, the BSSID, TBTT + TIM + DTIM.
    void station_timers(uint32_t threshold)
    {
        wr(0x8008, kPeerMac[0] | kPeerMac[1] << 8 | kPeerMac[2] << 16 | (uint32_t)kPeerMac[3] << 24);
        wr(0x800C, kPeerMac[4] | kPeerMac[5] << 8);
        wr(0x8018, threshold << 8);
        wr(0x8200, 100 * kTu);
        wr(0x8220, 100 * kTu);
        wr(0x8240, 0x31);
    }
    // A beacon from the peer (the BSSID) or another BSS, heard by the chip.
    void beacon_from(const uint8_t* bssid)
    {
        std::vector<uint8_t> b = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        b.insert(b.end(), bssid, bssid + 6);
        b.insert(b.end(), bssid, bssid + 6);
        b.insert(b.end(), {0x00, 0x00});
        b.insert(b.end(), 12, 0);
        sim_air::TxParams p;
        air_->transmit(&peer_, b, p);
    }
    uint32_t isr() const { return chip_->bus().peek(0x80); }
};

TEST_F(Kr7300BeaconTimersOnTheAir, AStationWithoutItsBeaconsRaisesBeaconMissAfterTheThreshold)
{
    station_timers(3);
    plat::run_for_us(100 * kTu + 10);
    plat::run_for_us(2 * 100 * kTu);
    EXPECT_EQ(3u, chip_->beacon_timers().target_times());
    EXPECT_EQ(0x40000u, isr() & 0x40000) << "three target times without a beacon";
    EXPECT_EQ(1u, chip_->beacon_timers().misses_raised());
    chip_->bus().poke(0x80, 0);
    plat::run_for_us(3 * 100 * kTu);
    EXPECT_EQ(2u, chip_->beacon_timers().misses_raised()) << "again after as many more";
}

TEST_F(Kr7300BeaconTimersOnTheAir, BeaconsOfItsBssidKeepTheStationFromBeaconMiss)
{
    station_timers(2);
    for (int i = 0; i < 6; i++) {
        plat::run_for_us(100 * kTu - 1000);
        beacon_from(kPeerMac);
        plat::run_for_us(1000);
    }
    EXPECT_EQ(6u, chip_->beacon_timers().target_times());
    EXPECT_EQ(0u, chip_->beacon_timers().misses_raised());
    EXPECT_EQ(0u, isr() & 0x40000);
    for (int i = 0; i < 2; i++) {   // another BSS's beacons do not count
        plat::run_for_us(100 * kTu - 1000);
        beacon_from(kAbsentMac);
        plat::run_for_us(1000);
    }
    EXPECT_EQ(1u, chip_->beacon_timers().misses_raised());
}

TEST_F(Kr7300BeaconTimersOnTheAir, WithoutTheStationsTimersNoBeaconMissIsRaised)
{
    wr(0x8018, 1u << 8);
    wr(0x8200, 100 * kTu);
    wr(0x8220, 100 * kTu);
    wr(0x8240, 0x1);   // target times only: no TIM timer
    plat::run_for_ms(500);
    EXPECT_GT(chip_->beacon_timers().target_times(), 3u);
    EXPECT_EQ(0u, isr() & 0x40000);
}

TEST_F(Kr7300BeaconTimersOnTheAir, HardwareBeaconProcessingTracksTheBssidsBeaconRssi)
{
    station_timers(10);
    wr(0x83C8, 0x11);
    wr(0x8018, 10u << 8 | 20);   // beacon RSSI threshold 20
    air_->set_link_rssi(&peer_, link_.get(), 30);
    beacon_from(kPeerMac);
    plat::run_for_ms(5);
    EXPECT_EQ(30u, (chip_->bus().peek(0x8010) >> 4) & 0xFF);
    EXPECT_EQ(0u, isr() & 0x20000);
    air_->set_link_rssi(&peer_, link_.get(), 10);
    wr(0x8018, chip_->bus().peek(0x8018) | 1u << 29);   // restart the average
    beacon_from(kPeerMac);
    plat::run_for_ms(5);
    EXPECT_EQ(10u, (chip_->bus().peek(0x8010) >> 4) & 0xFF);
    EXPECT_EQ(0x20000u, isr() & 0x20000) << "below the threshold";
}

// The access point's side: a beacon put on the beacon queue waits for the
// target time and goes out with the TSF in its time stamp; the alert comes
// before it; after a DTIM beacon the after-beacon queue sends.
TEST_F(Kr7300BeaconTimersOnTheAir, BeaconQueueSendsAtTheTargetTimeThenTheAfterBeaconFrames)
{
    wr(0x9C0 + 4 * 9, 0x8A2);   // beacon queue
    wr(0x9C0 + 4 * 8, 0x862);   // after-beacon (CAB) queue
    const uint32_t lead = 10 * kTu;
    wr(0x8200, 100 * kTu);
    wr(0x8208, 100 * kTu - lead);
    wr(0x8220, 100 * kTu);
    wr(0x8228, 100 * kTu);
    wr(0x8240, 0x7);
    // A DTIM beacon: TIM with count 0.
    std::vector<uint8_t> beacon = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    beacon.insert(beacon.end(), kChipMac, kChipMac + 6);
    beacon.insert(beacon.end(), kChipMac, kChipMac + 6);
    beacon.insert(beacon.end(), {0x00, 0x00});
    beacon.insert(beacon.end(), 8, 0xEE);   // time stamp, written as it goes out
    beacon.insert(beacon.end(), {0x64, 0x00, 0x01, 0x00, 5, 4, 0, 1, 0, 0});
    std::vector<uint8_t> cab = data_frame(kBroadcastMac, kChipMac);

    plat::run_for_us(100 * kTu - lead);
    EXPECT_EQ(0x10000u, isr() & 0x10000) << "the software beacon alert";
    send(beacon, 0x1B, 0x1, 0, 9);
    send(cab, 0x1B, 0x1, 0, 8);
    plat::run_for_us(lead - 1);
    EXPECT_TRUE(peer_.heard.empty()) << "both wait for the target time";
    EXPECT_EQ(1u, chip_->dma().pending_chains(9));
    plat::run_for_ms(20);
    ASSERT_EQ(2u, peer_.heard.size());
    EXPECT_EQ(0x80, peer_.heard[0].bytes[0]);
    EXPECT_EQ((uint64_t)100 * kTu, peer_.heard[0].timestamp_us) << "at the target time";
    uint64_t stamp = 0;
    for (int k = 0; k < 8; k++)
        stamp |= (uint64_t)peer_.heard[0].bytes[24 + (size_t)k] << (8 * k);
    EXPECT_EQ(1000u, peer_.heard[0].rate_kbps);
    EXPECT_EQ(chip_->tsf() - (plat::now_us() - 100 * kTu) + 192 + 24 * 8, stamp)
        << "the TSF as the time stamp's first bit went out: behind the preamble and the header";
    EXPECT_EQ(cab, peer_.heard[1].bytes) << "the after-beacon frame follows the DTIM beacon";
    EXPECT_EQ(9u, (status_word(0, 0) >> 8) & 0xF) << "beacon sent: the beacon queue's status";
    EXPECT_NE(0u, chip_->bus().peek(0x84) & (1u << 9)) << "and its transmit cause";
}

}  // namespace

/* ---- the key cache ---------------------------------------------------------------------------------------- */

// Writes key cache entry i as the hardware layer lays it out: the key words,
// the type, the MAC address shifted right by one with the valid bit (no
// address: valid, zero); a TKIP key's Michael keys in entry i + 64 (the
// combined layout).
void put_key(sim::Kr7300Chip& chip, uint32_t i, uint32_t type, const std::vector<uint8_t>& key, const uint8_t* mac,
             const uint8_t* rx_mic = nullptr, const uint8_t* tx_mic = nullptr)
{
    std::vector<uint8_t> k = key;
    k.resize(16);
    auto w32 = [&](size_t at) { return (uint32_t)k[at] | k[at + 1] << 8 | k[at + 2] << 16 | (uint32_t)k[at + 3] << 24; };
    auto wr_reg = [&](uint32_t off, uint32_t v) {
        WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip.base() + off), v);
    };
    const uint32_t e = 0x8800 + 32 * i;
    wr_reg(e, w32(0));
    wr_reg(e + 4, (uint32_t)k[4] | k[5] << 8);
    wr_reg(e + 8, w32(6));
    wr_reg(e + 12, (uint32_t)k[10] | k[11] << 8);
    wr_reg(e + 16, key.size() <= 13 ? k[12] : w32(12));
    wr_reg(e + 20, type);
    uint64_t v = 0;
    for (int b = 5; mac && b >= 0; b--)
        v = v << 8 | mac[b];
    v >>= 1;
    wr_reg(e + 24, (uint32_t)v);
    wr_reg(e + 28, (uint32_t)(v >> 32) | 0x8000);
    if (rx_mic) {
        const uint32_t m = 0x8800 + 32 * (i + 64);
        wr_reg(m, (uint32_t)rx_mic[0] | rx_mic[1] << 8 | rx_mic[2] << 16 | (uint32_t)rx_mic[3] << 24);
        wr_reg(m + 4, (uint32_t)tx_mic[2] | tx_mic[3] << 8);
        wr_reg(m + 8, (uint32_t)rx_mic[4] | rx_mic[5] << 8 | rx_mic[6] << 16 | (uint32_t)rx_mic[7] << 24);
        wr_reg(m + 12, (uint32_t)tx_mic[0] | tx_mic[1] << 8);
        wr_reg(m + 16, (uint32_t)tx_mic[4] | tx_mic[5] << 8 | tx_mic[6] << 16 | (uint32_t)tx_mic[7] << 24);
        wr_reg(m + 20, 7);
    }
}

const std::vector<uint8_t> kTk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// A transmit descriptor naming a CCMP entry: the frame leaves sealed under
// the packet number its CCMP header carries, exactly as the peers' CCMP
// (OpenSSL's AES-CCM) seals it.
TEST_F(Kr7300OnTheAir, ADescriptorsKeyIndexSealsTheFrameWithThatEntrysCipher)
{
    put_key(*chip_, 5, 6, kTk, kPeerMac);
    std::vector<uint8_t> plain = data_frame(kPeerMac, kChipMac);
    const uint64_t pn = 0x0000A1B2C3D4E5F6ull;
    std::vector<uint8_t> expected = sim_peers::ccmp_encrypt(kTk, pn, 0, plain);
    // As the driver hands it down: protected, the CCMP header in place, the
    // body in the clear; the frame length counts the MIC and FCS.
    std::vector<uint8_t> f(expected.begin(), expected.begin() + 32);
    f.insert(f.end(), plain.begin() + 24, plain.end());
    send(f, 0x0B, 1, 5u << 13, 0, (uint32_t)(f.size() + 8 + 4) | 1u << 30);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1u, peer_.heard.size());
    EXPECT_EQ(expected, peer_.heard[0].bytes);

    // A frame not marked protected goes as it is, whatever the key index.
    std::vector<uint8_t> clear = plain;
    send(clear, 0x0B, 1, 5u << 13, 0, (uint32_t)(clear.size() + 4) | 1u << 30);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(2u, peer_.heard.size());
    EXPECT_EQ(plain, peer_.heard[1].bytes);
}

struct RxKeyCase {
    const char* desc;
    uint32_t type;            // of the entry the chip holds (index 9, or the key id for group frames)
    bool entry_for_sender;    // the entry carries the sender's address
    bool group;               // a group-addressed frame under key id 1 (entry 1, no address)
    bool same_key;            // the sender used the entry's key
    bool same_mic;            // TKIP: the sender's Michael key is the entry's receive one
    uint32_t status_bits;     // expected word 11 bits 3, 5, 31
    int key_index;            // expected; -1 none
};

class Kr7300RxKey : public Kr7300OnTheAir, public ::testing::WithParamInterface<RxKeyCase> {};

// A protected frame heard is looked up by its transmitter (a group frame by
// its key id), decrypted in place, and the receive status tells the
// outcome: the key index, a decryption or MIC error, or a key miss.
TEST_P(Kr7300RxKey, AProtectedFrameIsDecryptedOrReportedByTheKeyCache)
{
    const RxKeyCase& c = GetParam();
    const std::vector<uint8_t> wep = {1, 2, 3, 4, 5};
    const std::vector<uint8_t>& key = c.type == 0 ? wep : kTk;
    const uint8_t mic[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    const uint8_t other_mic[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t index = c.group ? 1 : 9;
    put_key(*chip_, index, c.type, key, c.group ? nullptr : (c.entry_for_sender ? kPeerMac : kAbsentMac), mic, mic);

    std::vector<uint8_t> plain = data_frame(c.group ? kBroadcastMac : kChipMac, kPeerMac);
    plain[1] = 0x02;   // from the DS
    std::vector<uint8_t> used = key;
    if (!c.same_key)
        used[0] ^= 0xFF;
    std::vector<uint8_t> f(plain.begin(), plain.begin() + 24);
    f[1] |= 0x40;
    const uint8_t key_id = c.group ? 1 : 0;
    size_t hdr_len = 0;
    if (c.type == 6) {
        f = sim_peers::ccmp_encrypt(used, 77, key_id, plain);
    } else if (c.type == 4) {
        f.insert(f.end(), {0x00, 0x20, 0x4D, (uint8_t)(0x20 | key_id << 6), 1, 0, 0, 0});
        f.insert(f.end(), plain.begin() + 24, plain.end());
        ASSERT_TRUE(sim::tkip_seal(used.data(), c.same_mic ? mic : other_mic, f));
        hdr_len = 8;
    } else {
        f.insert(f.end(), {0x11, 0x22, 0x33, (uint8_t)(key_id << 6)});
        f.insert(f.end(), plain.begin() + 24, plain.end());
        ASSERT_TRUE(sim::wep_seal(used.data(), used.size(), f));
        hdr_len = 4;
    }
    (void)hdr_len;

    std::vector<uint32_t> buf(400, 0);
    wr(0x78, map(buf));
    wr(0x8, 0);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->transmit(&peer_, f, p);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1u, link_->received());
    const uint32_t s11 = buf[11];
    EXPECT_EQ(c.status_bits, s11 & (1u << 3 | 1u << 5 | 1u << 31)) << c.desc;
    EXPECT_EQ(c.key_index >= 0, (s11 >> 8) & 1) << c.desc;
    if (c.key_index >= 0) {
        EXPECT_EQ((uint32_t)c.key_index, (s11 >> 9) & 0x7F) << c.desc;
    }
    const uint8_t* got = (const uint8_t*)buf.data() + 48;
    const size_t body_at = c.type == 6 ? 32 : 24 + (c.type == 4 ? 8 : 4);
    const bool clear_body = c.key_index >= 0 && !(c.status_bits & (1u << 3));
    EXPECT_EQ(clear_body, std::memcmp(got + body_at, plain.data() + 24, plain.size() - 24) == 0)
        << c.desc << ": the body decrypted in place";
    EXPECT_EQ(0, std::memcmp(got, f.data(), 24)) << "the header as it came";
}

const RxKeyCase kRxKeys[] = {
    {"CCMP, the sender's entry", 6, true, false, true, true, 0, 9},
    {"CCMP under another key", 6, true, false, false, true, 1u << 3, 9},
    {"CCMP, no entry for the sender", 6, false, false, true, true, 1u << 31, -1},
    {"CCMP group frame, key id 1", 6, true, true, true, true, 0, 1},
    {"WEP-40, the sender's entry", 0, true, false, true, true, 0, 9},
    {"WEP-40 under another key", 0, true, false, false, true, 1u << 3, 9},
    {"TKIP, the sender's entry", 4, true, false, true, true, 0, 9},
    {"TKIP with another Michael key", 4, true, false, true, false, 1u << 5, 9},
    {"TKIP under another key", 4, true, false, false, true, 1u << 3, 9},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RxKey, ::testing::ValuesIn(kRxKeys));

// A frame not protected passes the key cache untouched: no key miss.
TEST_F(Kr7300OnTheAir, AnUnprotectedFrameIsNoKeyMiss)
{
    put_key(*chip_, 9, 6, kTk, kPeerMac);
    std::vector<uint32_t> buf(400, 0);
    wr(0x78, map(buf));
    wr(0x8, 0);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->transmit(&peer_, data_frame(kChipMac, kPeerMac), p);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(3u, buf[11] & 0x80000103u) << "done, frame ok, no key index, no key miss";
}
