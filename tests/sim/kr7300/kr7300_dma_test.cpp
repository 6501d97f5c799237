// The simulated kr7300's DMA engines on their own: the limits a driver must
// keep (queue FIFO depth, receive buffer depths, an installed status ring)
// are reported as faults.
#include <memory>
#include <vector>

#include "platform/dma_map.h"
#include "platform/kernel_api.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

using sim::Kr7300Chip;

class Kr7300DmaModel : public kel_test::Kr7300DmaTest {
protected:
    // A valid one-descriptor frame without buffers.
    uint32_t frame(std::vector<uint32_t>& mem)
    {
        start_descriptor(mem);
        seal_descriptor(mem);
        return map(mem);
    }
};

TEST_F(Kr7300DmaModel, AQueueTakesEightChainsAndReportsTheNinth)
{
    expect_reports(true);
    std::vector<uint32_t> d;
    const uint32_t bus = frame(d);
    chip_->dma().hold_queue(0, -1);
    for (int i = 0; i < 9; i++)
        wr(0x800, bus);
    EXPECT_EQ(chip_->dma().pending_chains(0), 8u);
    EXPECT_TRUE(reported("takes no ninth chain"));
}

TEST_F(Kr7300DmaModel, CompletionWithoutAStatusRingIsReported)
{
    expect_reports(true);
    std::vector<uint32_t> d;
    wr(0x800, frame(d));
    EXPECT_TRUE(reported("transmit status ring not set"));
    EXPECT_EQ(chip_->dma().frames_sent(), 1u);
}

// Frames the chip sends at once (no timed transmitter) reach the sink with
// their own bytes only, whatever the frame before them carried.
TEST_F(Kr7300DmaModel, FramesSentAtOnceCarryTheirOwnBytesOnly)
{
    std::vector<uint32_t> ring(9 * 4, 0);
    const uint32_t ring_bus = map(ring);
    wr(0x830, ring_bus);
    wr(0x834, ring_bus + (uint32_t)ring.size() * 4);
    std::vector<std::vector<uint8_t>> seen;
    chip_->dma().set_tx_sink([&](const sim::Kr7300TxFrame& f) { seen.push_back(f.bytes); });
    const std::vector<std::vector<uint8_t>> sent = {std::vector<uint8_t>(60, 0x40), std::vector<uint8_t>(30, 0x50),
                                                    std::vector<uint8_t>(45, 0x60)};
    std::vector<std::vector<uint8_t>> buffers = sent;
    std::vector<std::vector<uint32_t>> descs(sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        start_descriptor(descs[i]);
        descs[i][2] = map_bytes(buffers[i]);
        descs[i][3] = (uint32_t)buffers[i].size() << 16;
        seal_descriptor(descs[i]);
        wr(0x800, map(descs[i]));
    }
    EXPECT_EQ(sent, seen);
}

TEST_F(Kr7300DmaModel, ReceiveQueuesHold16And128Buffers)
{
    expect_reports(true);
    for (uint32_t i = 0; i < 17; i++)
        wr(0x74, 0x100000 + 0x1000 * i);
    for (uint32_t i = 0; i < 129; i++)
        wr(0x78, 0x200000 + 0x1000 * i);
    EXPECT_EQ(chip_->dma().rx_buffers(0), 16u);
    EXPECT_EQ(chip_->dma().rx_buffers(1), 128u);
    EXPECT_EQ(take_reports().size(), 2u);
}

TEST_F(Kr7300DmaModel, NoFrameLandsWhileReceiveIsDisabled)
{
    std::vector<uint32_t> buf(400, 0);
    wr(0x74, map(buf));
    EXPECT_FALSE(chip_->dma().inject_rx(0, std::vector<uint8_t>(10, 1))) << "KR_CR never enabled";
    wr(0x8, 0);
    EXPECT_TRUE(chip_->dma().inject_rx(0, std::vector<uint8_t>(10, 1)));
    EXPECT_EQ(buf[11] & 3, 3u) << "done, frame ok";
    EXPECT_FALSE(chip_->dma().inject_rx(0, std::vector<uint8_t>(10, 1))) << "no buffer left";
}

TEST_F(Kr7300DmaModel, AFrameRaisesItsQueuesCauseAndTheMitigatedOneWhileMitigationIsProgrammed)
{
    struct Case {
        uint32_t queue;
        uint32_t mitigation;
        uint32_t cause;
    };
    const Case cases[] = {{0, 0, 0x1}, {1, 0, 0x2}, {1, 0x07D001F4, 0x81000002}};
    for (const Case& c : cases) {
        std::vector<uint32_t> buf(400, 0);
        wr(0x8, 0);
        wr(c.queue == 0 ? 0x74 : 0x78, map(buf));
        wr(0x2C, c.mitigation);
        chip_->bus().poke(0x80, 0);
        ASSERT_TRUE(chip_->dma().inject_rx(c.queue, std::vector<uint8_t>(10, 1)));
        EXPECT_EQ(c.cause, chip_->bus().peek(0x80)) << c.queue << " " << c.mitigation;
    }
}

// The device layer forgets its queued buffers when it stops receive DMA and
// queues a full set at the next start: the chip lets go of them at the stop.
TEST_F(Kr7300DmaModel, StoppingReceiveDmaLetsGoOfTheQueuedBuffers)
{
    wr(0x8, 0);
    for (uint32_t i = 0; i < 16; i++)
        wr(0x74, 0x100000 + 0x1000 * i);
    for (uint32_t i = 0; i < 128; i++)
        wr(0x78, 0x200000 + 0x1000 * i);
    wr(0x8, 0x20);
    EXPECT_EQ(chip_->dma().rx_buffers(0), 0u);
    EXPECT_EQ(chip_->dma().rx_buffers(1), 0u);
    wr(0x8, 0);
    for (uint32_t i = 0; i < 16; i++)
        wr(0x74, 0x300000 + 0x1000 * i);
    EXPECT_EQ(chip_->dma().rx_buffers(0), 16u) << "a full set again, no overflow";
}

}  // namespace
