// A simulated kr7300 on the air: its transmit DMA sends onto the air at the
// final series' rate, an unanswered unicast frame completes with excessive
// retries, and frames heard on its channel land in its receive buffers.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/dma_map.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kAbsentMac[6] = {0x02, 0, 0, 0, 0, 0x0C};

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

class Kr7300OnTheAir : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac, 2437);
        air_->join(&peer_, kPeerMac, 2437);
        status_.assign(9 * 4, 0);
        const uint32_t ring = map(status_);
        wr(0x830, ring);
        wr(0x834, ring + (uint32_t)status_.size() * 4);
    }
    void TearDown() override
    {
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }
    // Queue 0 sends the frame with one descriptor at the rate code.
    void send(std::vector<uint8_t>& frame, uint8_t rate_code)
    {
        start_descriptor(desc_);
        desc_[2] = map_bytes(frame);
        desc_[3] = (uint32_t)frame.size() << 16;
        desc_[14] = rate_code;
        seal_descriptor(desc_);
        wr(0x800, map(desc_));
    }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Peer peer_;
    std::vector<uint32_t> desc_;
    std::vector<uint32_t> status_;
};

struct SendCase {
    const char* desc;
    const uint8_t* to;
    uint8_t rate_code;
    uint16_t rate_500k;
    bool heard, excessive_retries;
};

class Kr7300Send : public Kr7300OnTheAir, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Kr7300Send, GoesOnTheAirAtTheSeriesRateAndCompletesAsAcknowledged)
{
    const SendCase& c = GetParam();
    std::vector<uint8_t> frame = data_frame(c.to, kChipMac);
    send(frame, c.rate_code);
    EXPECT_TRUE(peer_.heard.empty()) << "after the airtime";
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(1u, peer_.heard.size()) << "the peer hears every frame on its channel";
    EXPECT_EQ(frame, peer_.heard[0].bytes);
    EXPECT_EQ(c.rate_500k, peer_.heard[0].rate_500k);
    EXPECT_EQ(c.excessive_retries, (status_[3] & 0x2) != 0) << "status word 3";
    EXPECT_EQ(c.excessive_retries ? 10u : 0u, (status_[3] >> 8) & 0xF) << "long retries";
}

const SendCase kSends[] = {
    {"to the peer at 1 Mbit/s", kPeerMac, 0x1B, 2, true, false},
    {"to the peer at 24 Mbit/s", kPeerMac, 0x09, 48, true, false},
    {"to nobody", kAbsentMac, 0x0B, 12, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Send, ::testing::ValuesIn(kSends));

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
    EXPECT_TRUE(air_->transmit(&peer_, f, p)) << "the chip acknowledges";
    EXPECT_EQ(0u, buf[11] & 1);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(1u, link_->received());
    EXPECT_EQ(3u, buf[11] & 3) << "done, frame ok";
    EXPECT_EQ(0, std::memcmp(f.data(), (const uint8_t*)buf.data() + 48, f.size()));
    EXPECT_EQ(33u, buf[1] & 0xFF) << "the RSSI heard";
    EXPECT_EQ(0x0Bu, buf[1] >> 24) << "6 Mbit/s";

    link_->tune(2412);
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

}  // namespace
