// The simulated kr7300's aggregates on the air: the descriptor chain of an
// aggregate goes as one A-MPDU at its series' MCS, the peer's Block Ack
// reaches one transmit status entry (bitmap, starting sequence, TID), an
// unanswered aggregate is tried again along the series; A-MPDUs heard land
// with their aggregate flags and are answered with a Block Ack.
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/block_ack.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "platform/kernel_api.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};

// Records each sub-frame as it arrives. Clearing answers stops the acknowledging but not the
// hearing, so a test can count the tries of an aggregate that gets no Block Ack.
struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    bool answers = true;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
    bool air_acknowledges() const override { return answers; }
};

// Builds a 35-byte QoS data frame: a 26-byte header, then 9 bytes of body ending in the low byte
// of seq, so that neighbouring frames differ in their payload too. The 26-byte header is not a
// multiple of four, which is what brings the padding into play.
std::vector<uint8_t> qos_frame(const uint8_t* to, const uint8_t* from, uint16_t seq, uint8_t tid)
{
    std::vector<uint8_t> f = {0x88, 0x01, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), to, to + 6);
    // The sequence number fills the upper 12 bits of a little-endian field and the fragment number
    // below it stays 0: 4094 (0xFFE) becomes the bytes 0xE0, 0xFF.
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    f.push_back(tid);
    f.push_back(0);
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, (uint8_t)seq});
    return f;
}

using kel_test::tune;

// A chip on channel 5180 with one peer that can answer it, and a transmit status ring in host
// memory. Tests queue an aggregate or let the peer send one, run the simulation with quiesce, then
// read the ring or their receive buffers.
class Kr7300Ampdu : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac);
        tune(*chip_, 5180);
        air_->join(&peer_, kPeerMac, 5180);
        // Room for eight status entries of nine words. The ring gets its full size before it is
        // mapped, because the chip is given the address of this storage and a later reallocation
        // would leave it writing elsewhere.
        status_.assign(9 * 8, 0);
        const uint32_t ring = map(status_);
        wr(0x830, ring);
        wr(0x834, ring + (uint32_t)status_.size() * 4);
    }
    void TearDown() override
    {
        // The link was built on references to the chip and the air, so it goes before both. The
        // base class then undoes the mappings while the members they point into still exist.
        air_->leave(&peer_);
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }
    // An aggregate of the frames on queue q: one descriptor each, linked;
    // the first carries the series (rate codes, tries, word 18), all but
    // the last more-aggregate.
    // In host memory each frame carries the driver's padding behind its
    // QoS header; the descriptor's frame length does not count it.
    void send_aggregate(std::vector<std::vector<uint8_t>>& frames, uint32_t rate_codes, uint32_t tries, uint32_t w18,
                        uint32_t q = 1)
    {
        std::vector<std::vector<uint32_t>*> ds;
        for (size_t i = 0; i < frames.size(); i++) {
            descs_.emplace_back();
            std::vector<uint32_t>& d = descs_.back();
            start_descriptor(d);
            // Two lengths go into the descriptor. For a 35-byte frame, word 3 gives the 37 bytes
            // held in memory, with two of padding, and word 11 gives 39, the bare frame plus its
            // 4-byte FCS.
            padded_.push_back(sim::kr7300_pad_header(frames[i]));
            d[2] = map_bytes(padded_.back());
            d[3] = (uint32_t)padded_.back().size() << 16;
            d[11] = (uint32_t)frames[i].size() + 4;
            d[12] = (1u << 30) | (i + 1 < frames.size() ? 1u << 29 : 0);
            if (i == 0) {
                // Series 0 sits in the lowest bits of each word, with four bits per series for
                // tries and eight for rate codes. Tries 0x21 with codes 0x8387 mean one try at
                // 0x87 (MCS 7), then two at 0x83 (MCS 3).
                d[13] = tries << 16;
                d[14] = rate_codes;
                d[18] = w18;
            }
            ds.push_back(&d);
        }
        uint32_t next = 0;
        // Linked from the last descriptor back, since each needs the bus address of the one after
        // it; the last keeps link 0. The link must be set before sealing, because word 1 is among
        // the ten words the checksum covers. When the loop ends, next is the address of the first
        // descriptor, and writing it to the queue's register starts the chain.
        for (size_t i = ds.size(); i-- > 0;) {
            (*ds[i])[1] = next;
            seal_descriptor(*ds[i]);
            next = map(*ds[i]);
        }
        wr(0x800 + 4 * q, next);
    }
    uint32_t status_word(int entry, int word) const { return status_[9 * (size_t)entry + (size_t)word]; }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Peer peer_;
    // Deques, because adding an element leaves the earlier ones in place: send_aggregate keeps
    // pointers to its descriptors while it adds more, and the chip reads both kinds of buffer by
    // address after it has returned.
    std::deque<std::vector<uint32_t>> descs_;
    std::deque<std::vector<uint8_t>> padded_;
    std::vector<uint32_t> status_;
};

TEST_F(Kr7300Ampdu, AnAggregateGoesAsOneAmpduAndItsBlockAckFillsOneStatusEntry)
{
    std::vector<std::vector<uint8_t>> frames;
    // The numbers wrap at 4096, giving 4094, 4095, 0 and 1. The bitmap counts from the starting
    // sequence, so bit 2 stands for sequence 0 and all four heard make 0xF.
    for (uint16_t s = 4094; s != 2; s = sim_air::seq_add(s, 1))
        frames.push_back(qos_frame(kPeerMac, kChipMac, s, 5));
    // MCS 7, then MCS 3; series 0 at 40 MHz with the short guard interval.
    send_aggregate(frames, 0x8387, 0x11, 0x3);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_EQ(4u, peer_.heard.size());
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(frames[i], peer_.heard[i].bytes) << i;
        EXPECT_EQ(7, peer_.heard[i].mcs);
        EXPECT_TRUE(peer_.heard[i].ht40);
        EXPECT_TRUE(peer_.heard[i].short_gi);
        EXPECT_EQ(peer_.heard[0].ampdu_ref, peer_.heard[i].ampdu_ref);
        EXPECT_EQ(i == 3, peer_.heard[i].ampdu_last);
    }
    EXPECT_EQ(1u, chip_->dma().status_entries()) << "one entry for the aggregate";
    EXPECT_EQ(1u, chip_->dma().aggregates_sent());
    EXPECT_EQ(1u, air_->block_acks_sent());
    EXPECT_NE(0u, status_word(0, 2) & (1u << 30)) << "Block Ack received";
    EXPECT_EQ(0xFu, status_word(0, 5));
    EXPECT_EQ(0u, status_word(0, 6));
    EXPECT_EQ(4094u, (status_word(0, 8) >> 1) & 0xFFF) << "the Block Ack's starting sequence";
    EXPECT_EQ(5u, status_word(0, 8) >> 28) << "the TID";
    EXPECT_EQ(0u, (status_word(0, 8) >> 21) & 3) << "the first series";
    EXPECT_EQ(0u, status_word(0, 3) & 0x2) << "no excessive retries";
}

TEST_F(Kr7300Ampdu, TheBitmapSaysWhichSubFramesThePeerHeard)
{
    air_->set_loss(0, 11);
    air_->set_link_loss(link_.get(), &peer_, 7, 30);
    std::vector<std::vector<uint8_t>> frames;
    for (uint16_t s = 100; s < 132; s++)
        frames.push_back(qos_frame(kPeerMac, kChipMac, s, 0));
    send_aggregate(frames, 0x87, 0x1, 0);
    EXPECT_TRUE(plat::quiesce());
    ASSERT_FALSE(peer_.heard.empty());
    ASSERT_LT(peer_.heard.size(), 32u) << "this seed loses some";
    // The expected bitmap comes from what the peer really heard, so the test needs some loss but
    // not a particular one. If 103 is lost, bit 3 stays clear. With 32 frames the highest bit is
    // 31, so status word 6 must be 0.
    uint64_t expected = 0;
    for (const auto& f : peer_.heard)
        expected |= 1ull << (sim_air::frame_seq(f.bytes) - 100);
    EXPECT_NE(0u, status_word(0, 2) & (1u << 30));
    EXPECT_EQ(100u, (status_word(0, 8) >> 1) & 0xFFF);
    EXPECT_EQ(expected, (uint64_t)status_word(0, 6) << 32 | status_word(0, 5));
}

TEST_F(Kr7300Ampdu, WithoutABlockAckTheAggregateIsTriedAgainAlongTheSeriesThenFails)
{
    peer_.answers = false;
    std::vector<std::vector<uint8_t>> frames{qos_frame(kPeerMac, kChipMac, 7, 0), qos_frame(kPeerMac, kChipMac, 8, 0)};
    send_aggregate(frames, 0x8387, 0x21, 0);   // one try at MCS 7, two at MCS 3
    EXPECT_TRUE(plat::quiesce());
    // Sub-frames 0 and 1 are the first try at MCS 7; 2 to 5 are the two tries at MCS 3, which
    // carry the retry bit.
    ASSERT_EQ(6u, peer_.heard.size()) << "three tries of two sub-frames";
    EXPECT_EQ(7, peer_.heard[0].mcs);
    EXPECT_EQ(3, peer_.heard[2].mcs);
    EXPECT_EQ(0, peer_.heard[1].bytes[1] & 0x08) << "the first try is no retry";
    EXPECT_EQ(0x08, peer_.heard[2].bytes[1] & 0x08);
    EXPECT_EQ(0x08, peer_.heard[5].bytes[1] & 0x08);
    EXPECT_EQ(1u, chip_->dma().status_entries());
    EXPECT_EQ(0u, status_word(0, 2) & (1u << 30)) << "no Block Ack";
    EXPECT_NE(0u, status_word(0, 3) & 0x2) << "excessive retries";
    EXPECT_EQ(3u, (status_word(0, 3) >> 8) & 0xF) << "data failures";
    EXPECT_EQ(1u, (status_word(0, 8) >> 21) & 3);
}

// Loss at one MCS only: the status says which series got through and how
// many tries failed before it, what rate control learns per rate from.
TEST_F(Kr7300Ampdu, LossAtOneMcsShowsInTheStatusAsTheSeriesThatGotThrough)
{
    air_->set_link_loss(link_.get(), &peer_, 7, 100);
    std::vector<std::vector<uint8_t>> frames{qos_frame(kPeerMac, kChipMac, 40, 0), qos_frame(kPeerMac, kChipMac, 41, 0)};
    send_aggregate(frames, 0x8387, 0x22, 0);   // two tries at MCS 7, two at MCS 3
    EXPECT_TRUE(plat::quiesce());
    // Both MCS 7 tries are lost whole. The first MCS 3 try is answered, so the second one allowed
    // is never sent.
    ASSERT_EQ(2u, peer_.heard.size()) << "only the MCS 3 try was heard";
    EXPECT_EQ(3, peer_.heard[0].mcs);
    EXPECT_NE(0u, status_word(0, 2) & (1u << 30));
    EXPECT_EQ(0x3u, status_word(0, 5));
    EXPECT_EQ(1u, (status_word(0, 8) >> 21) & 3) << "the second series";
    EXPECT_EQ(2u, (status_word(0, 3) >> 8) & 0xF) << "two failed tries before it";
    EXPECT_EQ(0u, status_word(0, 3) & 0x2);
}

TEST_F(Kr7300Ampdu, AnAmpduHeardLandsWithItsAggregateFlagsAndIsAnsweredWithABlockAck)
{
    // The chip's station address, so that it answers for it.
    wr(0x8000, kChipMac[0] | kChipMac[1] << 8 | kChipMac[2] << 16 | (uint32_t)kChipMac[3] << 24);
    wr(0x8004, kChipMac[4] | kChipMac[5] << 8);
    wr(0x80E0, 0xFFFFFFFF);
    wr(0x80E4, 0xFFFF);
    // One buffer for each sub-frame, queued in order, so bufs[i] receives mpdus[i]. Receive is
    // turned on only once all three are queued.
    std::vector<std::vector<uint32_t>> bufs(3, std::vector<uint32_t>(400, 0));
    for (auto& b : bufs)
        wr(0x78, map(b));
    wr(0x8, 0);
    std::vector<std::vector<uint8_t>> mpdus;
    for (uint16_t s = 20; s < 23; s++)
        mpdus.push_back(qos_frame(kChipMac, kPeerMac, s, 6));
    sim_air::TxParams p;
    p.mcs = 15;
    p.ht40 = true;
    p.short_gi = true;
    sim_air::TxResult r;
    // The callback runs later, inside quiesce, and writes to r by reference; r is not meaningful
    // before then.
    air_->transmit_ampdu(&peer_, mpdus, p, [&](const sim_air::TxResult& res) { r = res; });
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(3u, link_->received());
    for (size_t i = 0; i < 3; i++) {
        const uint32_t w11 = bufs[i][11];
        EXPECT_EQ(3u, w11 & 3) << "done, frame ok";
        EXPECT_NE(0u, w11 & (1u << 17)) << "aggregate";
        EXPECT_EQ(i < 2, (w11 & (1u << 16)) != 0) << "more aggregate but on the last";
        EXPECT_EQ(3u, bufs[i][4] & 3) << "short GI, 40 MHz";
        EXPECT_EQ(0x8Fu, bufs[i][1] >> 24) << "MCS 15";
        const std::vector<uint8_t> padded = sim::kr7300_pad_header(mpdus[i]);
        EXPECT_EQ(28u, sim::kr7300_data_header_len(mpdus[i]) + 2);
        // The 35-byte frame becomes 37 with padding and 41 with the FCS. It starts at byte 48 of
        // the buffer, behind the twelve status words.
        EXPECT_EQ(padded.size() + 4, bufs[i][2] & 0xFFF) << "padding and FCS counted";
        EXPECT_EQ(0, std::memcmp(padded.data(), (const uint8_t*)bufs[i].data() + 48, padded.size()))
            << "the QoS header padded to 28 bytes";
    }
    sim_air::BlockAckInfo ba;
    ASSERT_TRUE(sim_air::parse_block_ack(r.response, &ba));
    EXPECT_EQ(20, ba.ssn);
    // Bits 0 to 2 stand for sequences 20 to 22, counted from the starting sequence 20.
    EXPECT_EQ(0x7ull, ba.bitmap);
    EXPECT_EQ(6, ba.tid);
    EXPECT_EQ(0, std::memcmp(kChipMac, ba.ta, 6));

    // With receive off it answers nothing.
    wr(0x8, 0x20);
    // Cleared so that the first Block Ack cannot be taken for an answer to the second aggregate.
    r = sim_air::TxResult{};
    air_->transmit_ampdu(&peer_, mpdus, p, [&](const sim_air::TxResult& res) { r = res; });
    EXPECT_TRUE(plat::quiesce());
    EXPECT_FALSE(r.acked);
    EXPECT_TRUE(r.response.empty());
}

// The frame control bytes with the header length expected and that length rounded up to a multiple
// of four; both are 0 where there is no data header to pad. For 0x88, 0x81 that is 24 + 2 for QoS
// + 4 for HT control = 30, padded to 32.
struct HeaderCase {
    uint8_t fc0, fc1;
    size_t header, padded;
};

// Data headers: 24, four addresses 30, QoS 26, QoS with four addresses 32,
// QoS with HT control 30; management frames carry no padding.
TEST(Kr7300HeaderPadding, ByTheDataHeadersLength)
{
    const HeaderCase cases[] = {{0x08, 0x01, 24, 24}, {0x08, 0x03, 30, 32}, {0x88, 0x01, 26, 28},
                                {0x88, 0x03, 32, 32}, {0x88, 0x81, 30, 32}, {0x80, 0x00, 0, 0}};
    for (const HeaderCase& c : cases) {
        std::vector<uint8_t> f(40, 0x11);
        f[0] = c.fc0;
        f[1] = c.fc1;
        EXPECT_EQ(c.header, sim::kr7300_data_header_len(f)) << std::hex << (int)c.fc0 << " " << (int)c.fc1;
        const std::vector<uint8_t> p = sim::kr7300_pad_header(f);
        // The padding is inserted between header and body, so the frame grows by the difference.
        // The frame is filled with 0x11, so zeros found there can only be padding.
        EXPECT_EQ(f.size() + (c.padded - c.header), p.size());
        for (size_t k = c.header; k < c.padded; k++)
            EXPECT_EQ(0, p[k]);
    }
    EXPECT_EQ(0u, sim::kr7300_data_header_len(std::vector<uint8_t>(25, 0x88))) << "shorter than its QoS header";
}

}  // namespace
