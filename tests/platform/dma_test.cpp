// Shared memory and the bus-address map the simulated devices go through.
#include <cstring>
#include <random>
#include <vector>

#include "platform/dma_map.h"
#include "tests/support/asan.h"
#include "tests/support/platform_fixture.h"

namespace {

class DmaTest : public kel_test::PlatformTest {};

NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x2000;

struct Shared {
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    ULONG len = 0;
};

Shared alloc(ULONG len)
{
    Shared s;
    s.len = len;
    NdisMAllocateSharedMemory(kAdapter, len, FALSE, &s.va, &s.pa);
    return s;
}

void release(const Shared& s) { NdisMFreeSharedMemory(kAdapter, s.len, FALSE, s.va, s.pa); }

TEST_F(DmaTest, SharedMemoryIsZeroedAndReachableByItsBusAddress)
{
    Shared s = alloc(600);
    ASSERT_NE(nullptr, s.va);
    ASSERT_NE(0, s.pa.QuadPart);
    EXPECT_LT(s.pa.QuadPart, 0x100000000ll);
    EXPECT_EQ(std::vector<uint8_t>(600, 0), std::vector<uint8_t>((uint8_t*)s.va, (uint8_t*)s.va + 600));

    const uint32_t bus = (uint32_t)s.pa.QuadPart;
    const uint32_t word = 0xA5A51234;
    ASSERT_TRUE(plat::dma_write(bus + 596, &word, 4));
    uint32_t host;
    std::memcpy(&host, (uint8_t*)s.va + 596, 4);
    EXPECT_EQ(word, host);
    EXPECT_EQ(bus + 100, plat::dma_bus_address((uint8_t*)s.va + 100));
    release(s);
    EXPECT_EQ(0u, plat::dma_regions());
}

TEST_F(DmaTest, AccessPastARegionOrToFreedMemoryIsAFault)
{
    expect_reports(true);
    Shared s = alloc(64);
    const uint32_t bus = (uint32_t)s.pa.QuadPart;
    uint32_t v = 0;
    EXPECT_FALSE(plat::dma_read(bus + 62, &v, 4));
    EXPECT_TRUE(reported("outside every mapped region"));
    release(s);
    EXPECT_FALSE(plat::dma_write(bus, &v, 4));
    EXPECT_EQ(nullptr, plat::dma_host_pointer(bus, 4));
    EXPECT_EQ(3u, take_reports().size());  // the read, the write and the pointer
}

TEST_F(DmaTest, MappedBufferKeepsItsPageOffset)
{
    alignas(4096) static uint8_t page[8192];
    const uint32_t bus = plat::dma_map(page + 3944, 200, "buffer");
    ASSERT_NE(0u, bus);
    EXPECT_EQ(3944u, bus & 0xFFF);  // a 4 KB boundary falls inside it on the bus too
    uint8_t b = 7;
    EXPECT_TRUE(plat::dma_write(bus + 199, &b, 1));
    EXPECT_EQ(7, page[3944 + 199]);
    plat::dma_unmap(bus);
    EXPECT_EQ(0u, plat::dma_regions());
}

TEST_F(DmaTest, FreedBusAddressIsNotHandedOutAgainAtOnce)
{
    Shared a = alloc(100);
    const auto first = a.pa.QuadPart;
    release(a);
    Shared b = alloc(100);
    EXPECT_NE(first, b.pa.QuadPart);
    release(b);
}

// Shared memory of 64 KB and more is kept for reuse when freed: handed out
// again it is zeroed like a new block, and a kept one is poisoned under
// AddressSanitizer.
TEST_F(DmaTest, ReusedLargeSharedMemoryIsZeroedAgain)
{
    Shared a = alloc(0x10000);
    ASSERT_NE(nullptr, a.va);
    std::memset(a.va, 0xEE, a.len);
    release(a);
#ifdef KEL_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(a.va));
#endif
    Shared b = alloc(0x10000 - 100);
    ASSERT_NE(nullptr, b.va);
#ifndef KEL_TSAN
    EXPECT_EQ(a.va, b.va) << "the freed block is handed out again";
#endif
    EXPECT_EQ(std::vector<uint8_t>(0x10000, 0), std::vector<uint8_t>((uint8_t*)b.va, (uint8_t*)b.va + 0x10000))
        << "zeroed to its page end";
    release(b);
}

TEST_F(DmaTest, FreeThatMatchesNoAllocationIsReportedAndKeepsTheBlock)
{
    expect_reports(true);
    Shared s = alloc(128);
    NdisMFreeSharedMemory(kAdapter, 64, FALSE, s.va, s.pa);  // wrong length
    EXPECT_TRUE(reported("does not match an allocation"));
    EXPECT_EQ(1u, plat::dma_regions());
    release(s);
}

TEST_F(DmaTest, InjectedFailureGivesNullAndNoRegion)
{
    plat::fail_nth_shared_memory(2);
    Shared a = alloc(32);
    Shared b = alloc(32);
    Shared c = alloc(32);
    EXPECT_NE(nullptr, a.va);
    EXPECT_EQ(nullptr, b.va);
    EXPECT_EQ(0, b.pa.QuadPart);
    EXPECT_NE(nullptr, c.va);
    EXPECT_EQ(2u, plat::dma_regions());
    release(a);
    release(c);
}

TEST_F(DmaTest, AllocationAboveDispatchIsRefusedAndReported)
{
    expect_reports(true);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Shared s = alloc(32);
    KeLowerIrql(old);
    EXPECT_EQ(nullptr, s.va);
    EXPECT_TRUE(reported("above PASSIVE"));
}

TEST_F(DmaTest, RegionLeftAtTeardownIsReported)
{
    expect_reports(true);
    alloc(256);
    world_.reset();
    EXPECT_TRUE(reported("shared memory of 256 bytes"));
}

// Mappings made and dropped in any order, large enough that the bus space
// runs out and the cursor starts again from the bottom: every new mapping
// lies apart from the live ones, each live one is reachable at both ends, a
// dropped one faults until its space is handed out again.
TEST_F(DmaTest, MappingsInAnyOrderStayApartAndReachableAcrossTheBusSpace)
{
    expect_reports(true);
    struct Live {
        uint32_t bus;
        size_t len;
        uint8_t* va;
    };
    std::vector<Live> live;
    std::mt19937 rng(53);
    // Nothing is read or written through these addresses: only translated.
    uint8_t* const base = reinterpret_cast<uint8_t*>(uintptr_t{1} << 44);
    auto pages = [](uint32_t bus, size_t len) {
        const uint64_t first = bus & ~0xFFFull;
        return std::pair<uint64_t, uint64_t>(first, (bus + len + 0xFFF) & ~0xFFFull);
    };
    size_t wrapped = 0;
    uint32_t last = 0;
    for (int step = 0; step < 3000; step++) {
        const bool map = live.size() < 4 || (live.size() < 60 && rng() % 3 != 0);
        if (map) {
            const size_t len = rng() % 4 == 0 ? (rng() % 64 + 1) << 20 : rng() % 9000 + 1;
            uint8_t* va = base + (size_t)step * 0x10000000 + rng() % 4096;
            const uint32_t bus = plat::dma_map(va, len, "buffer");
            ASSERT_NE(0u, bus) << "step " << step;
            EXPECT_EQ((uintptr_t)va & 0xFFF, bus & 0xFFF);
            const auto [from, to] = pages(bus, len);
            for (const Live& l : live) {
                const auto [lf, lt] = pages(l.bus, l.len);
                ASSERT_TRUE(to <= lf || from >= lt) << "step " << step << ": overlaps a live mapping";
            }
            wrapped += bus < last;
            last = bus;
            live.push_back({bus, len, va});
        } else {
            // Mostly the oldest, as a device completes frames; sometimes any.
            const size_t i = rng() % 4 == 0 ? rng() % live.size() : 0;
            const Live gone = live[i];
            live.erase(live.begin() + (long)i);
            plat::dma_unmap(gone.bus);
            EXPECT_EQ(nullptr, plat::dma_host_pointer(gone.bus, 1)) << "step " << step;
            EXPECT_EQ(1u, take_reports().size());
        }
        ASSERT_EQ(live.size(), plat::dma_regions());
        const Live& l = live[rng() % live.size()];
        EXPECT_EQ(l.va, plat::dma_host_pointer(l.bus, 1));
        EXPECT_EQ(l.va + l.len - 1, plat::dma_host_pointer(l.bus + (uint32_t)l.len - 1, 1));
        EXPECT_EQ(nullptr, plat::dma_host_pointer(l.bus + (uint32_t)l.len - 1, 2));
        EXPECT_EQ(1u, take_reports().size()) << "step " << step;
    }
    EXPECT_GE(wrapped, 2u) << "the cursor came back to the bottom of the bus space";
    for (const Live& l : live)
        plat::dma_unmap(l.bus);
    EXPECT_EQ(0u, plat::dma_regions());
    plat::dma_unmap(last);
    EXPECT_TRUE(reported("not a mapped region"));
}

}  // namespace
