// The simulated kr7300 alone on the platform, with DMA memory the test maps:
// registers written through the platform's register access, every mapping
// undone before the chip goes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dma_map.h"
#include "platform/kernel_api.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/support/platform_fixture.h"

namespace kel_test {

// The synthesizer load of a MAC 0x280 chip (the model's default): the band
// bit, then the word twice, the second time with bit 31.
inline void tune(sim::Kr7300Chip& chip, uint32_t freq)
{
    const bool two_ghz = freq < 4800;
    const uint32_t sel = two_ghz ? (freq * 0x10000) / 15 : ((freq * 0x8000) / 15) >> 1;
    const uint32_t word = ((sel << 2) & 0x0FFFFFFF) | 0x40000000;
    chip.bus().poke(0xA340, two_ghz ? 1u << 29 : 0);
    WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip.base() + 0x16098), word);
    WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip.base() + 0x16098), word | 0x80000000u);
}

class Kr7300DmaTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        chip_ = std::make_unique<sim::Kr7300Chip>();
    }
    void TearDown() override
    {
        for (void* p : mapped_)
            plat::dma_unmap(plat::dma_bus_address(p));
        chip_.reset();
        PlatformTest::TearDown();
    }
    void wr(uint32_t off, uint32_t v) { WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v); }
    uint32_t map(std::vector<uint32_t>& mem)
    {
        mapped_.push_back(mem.data());
        return plat::dma_map(mem.data(), mem.size() * 4, "test");
    }
    uint32_t map_bytes(std::vector<uint8_t>& mem)
    {
        mapped_.push_back(mem.data());
        return plat::dma_map(mem.data(), mem.size(), "test");
    }
    // A one-descriptor transmit frame: 24 words with the descriptor tag.
    static void start_descriptor(std::vector<uint32_t>& d)
    {
        d.assign(24, 0);
        d[0] = 0x4B45C000 | 24;
    }
    // The checksum over the first ten words, once the caller's are in.
    static void seal_descriptor(std::vector<uint32_t>& d)
    {
        uint32_t sum = 0;
        for (int i = 0; i < 10; i++)
            sum += d[i];
        d[10] = ((sum >> 16) + (sum & 0xFFFF)) & 0xFFFF;
    }

    std::unique_ptr<sim::Kr7300Chip> chip_;
    std::vector<void*> mapped_;
};

}  // namespace kel_test
