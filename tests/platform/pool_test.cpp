// Pool accounting, failure injection and captured debug output.
#include <algorithm>
#include <cstring>

#include "platform/dma_map.h"
#include "platform/ndis_api.h"
#include "tests/support/asan.h"
#include "tests/support/platform_fixture.h"

namespace {

class PoolTest : public kel_test::PlatformTest {};

// Callers of their own, so that a failure's call site has a name to find.
__attribute__((noinline)) void* pool_site_caller(ULONG tag)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 32, tag);
    asm volatile("");   // the call stays a call, not a jump
    return block;
}

__attribute__((noinline)) PVOID shared_memory_site_caller()
{
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory((NDIS_HANDLE)1, 4096, FALSE, &va, &pa);
    asm volatile("");
    return va;
}

TEST_F(PoolTest, NthAllocationFailureHitsExactlyTheNth)
{
    plat::fail_nth_allocation(3);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 16, KEL_POOL_TAG("Aaaa"));
    void* b = NdisAllocateMemoryWithTagPriority((NDIS_HANDLE)1, 16, KEL_POOL_TAG("Bbbb"), NormalPoolPriority);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 16, KEL_POOL_TAG("Cccc"));
    void* d = ExAllocatePoolWithTag(NonPagedPool, 16, KEL_POOL_TAG("Dddd"));
    EXPECT_NE(nullptr, a);
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(nullptr, c);
    EXPECT_NE(nullptr, d);
    EXPECT_EQ(3u, plat::outstanding_allocations());
    ExFreePool(a);
    NdisFreeMemory(b, 16, 0);
    ExFreePool(d);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(PoolTest, FailedAllocationsAreNamedByTagAndCallSite)
{
    void* kept = pool_site_caller(KEL_POOL_TAG("Kept"));
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, pool_site_caller(KEL_POOL_TAG("Lrs1")));
    plat::fail_nth_shared_memory(1);
    EXPECT_EQ(nullptr, shared_memory_site_caller());
    const std::vector<plat::FailedAllocation> failed = plat::failed_allocations();
    ASSERT_EQ(2u, failed.size());
    EXPECT_EQ(KEL_POOL_TAG("Lrs1"), failed[0].tag);
    EXPECT_EQ("Lrs1", failed[0].tag_text);
    EXPECT_EQ(plat::allocation_count(), failed[0].attempt);
    EXPECT_EQ("shared memory", failed[1].tag_text);
    EXPECT_EQ(plat::shared_memory_count(), failed[1].attempt);
#ifdef KEL_SANITIZED
    // The innermost frame is the caller's, with its file and line.
    EXPECT_EQ(0u, failed[0].site.find("pool_site_caller")) << failed[0].site;
    EXPECT_NE(std::string::npos, failed[0].site.find("tests/platform/pool_test.cpp:")) << failed[0].site;
    EXPECT_EQ(0u, failed[1].site.find("shared_memory_site_caller")) << failed[1].site;
#endif
    plat::clear_failed_allocations();
    EXPECT_TRUE(plat::failed_allocations().empty());
    ExFreePool(kept);
}

TEST_F(PoolTest, TagFailureHitsEveryAllocationWithTheTag)
{
    plat::fail_allocations_with_tag(KEL_POOL_TAG("Qwim"), true);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 4, KEL_POOL_TAG("Qwim")));
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 4, KEL_POOL_TAG("Qwim")));
    void* ok = ExAllocatePoolWithTag(NonPagedPool, 4, KEL_POOL_TAG("Qwit"));
    EXPECT_NE(nullptr, ok);
    EXPECT_EQ(1u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("Qwit")));
    plat::fail_allocations_with_tag(KEL_POOL_TAG("Qwim"), false);
    void* now = ExAllocatePoolWithTag(NonPagedPool, 4, KEL_POOL_TAG("Qwim"));
    EXPECT_NE(nullptr, now);
    ExFreePool(ok);
    ExFreePool(now);
}

TEST_F(PoolTest, PlatformObjectsShareTheFailureInjection)
{
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, NdisAllocateIoWorkItem((NDIS_HANDLE)1));
    NDIS_HANDLE w = NdisAllocateIoWorkItem((NDIS_HANDLE)1);
    EXPECT_NE(nullptr, w);
    EXPECT_EQ(1u, plat::live_work_items());
    NdisFreeIoWorkItem(w);
}

TEST_F(PoolTest, PoolMemoryIsNotZeroed)
{
    auto* p = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("Junk"));
    EXPECT_NE(0, p[0]);
    ExFreePool(p);
}

// Freed blocks come back (after the quarantine) for later blocks of their
// size: blocks of sizes around each boundary, live together, never overlap
// and keep what was written into them, round after round.
TEST_F(PoolTest, ReusedBlocksKeepTheirContentsApart)
{
    const size_t kSizes[] = {1, 15, 16, 17, 63, 64, 65, 200, 975, 976, 977, 1024, 1025, 4000, 4048, 4049, 5000};
    constexpr size_t kCount = sizeof kSizes / sizeof kSizes[0];
    const uint64_t attempts = plat::allocation_count();
    for (int round = 0; round < 200; round++) {
        unsigned char* blocks[kCount];
        for (size_t i = 0; i < kCount; i++) {
            blocks[i] = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, kSizes[i], KEL_POOL_TAG("Reus"));
            ASSERT_NE(nullptr, blocks[i]);
            std::memset(blocks[i], (int)(i + round), kSizes[i]);
        }
        for (size_t i = 0; i < kCount; i++)
            for (size_t b = 0; b < kSizes[i]; b++)
                ASSERT_EQ((unsigned char)(i + round), blocks[i][b]) << "size " << kSizes[i] << ", round " << round;
        EXPECT_EQ(kCount, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("Reus")));
        for (size_t i = 0; i < kCount; i++)
            ExFreePoolWithTag(blocks[i], KEL_POOL_TAG("Reus"));
    }
    EXPECT_EQ(0u, plat::outstanding_allocations());
    EXPECT_EQ(attempts + 200 * kCount, plat::allocation_count());
}

// Blocks of 64 KB and more are kept when freed for the next of their size
// (every test brings a driver up anew): one handed out again carries the
// verifier's fill over all of the size asked for, two of a size live at once
// never overlap, and under AddressSanitizer a kept block, and the slack past
// the size asked for, stay poisoned.
TEST_F(PoolTest, LargeBlocksComeBackFilledAndApart)
{
    const ULONG tag = KEL_POOL_TAG("Larg");
    constexpr size_t kFirst = 200000, kSecond = 199990;   // both round to one kept size
    auto* a = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, kFirst, tag);
    ASSERT_NE(nullptr, a);
    std::memset(a, 0, kFirst);
    ExFreePoolWithTag(a, tag);
    for (int i = 0; i < 64; i++)   // through the pool's quarantine of freed blocks
        ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, tag), tag);
#ifdef KEL_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(a + kFirst / 2));
#endif
    auto* b = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, kSecond, tag);
    auto* c = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, kSecond, tag);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, c);
#ifndef KEL_TSAN
    EXPECT_EQ(a, b) << "the freed block is handed out again";
#endif
    EXPECT_TRUE(b + kSecond <= c || c + kSecond <= b);
    EXPECT_EQ(kSecond, (size_t)std::count(b, b + kSecond, 0xA5));
    EXPECT_EQ(kSecond, (size_t)std::count(c, c + kSecond, 0xA5));
#ifdef KEL_ASAN
    EXPECT_FALSE(__asan_address_is_poisoned(b + kSecond - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(b + kSecond));
    EXPECT_TRUE(__asan_address_is_poisoned(b + kFirst));
    EXPECT_TRUE(__asan_address_is_poisoned(c + kSecond)) << "a new block's slack too";
#endif
    ExFreePoolWithTag(b, tag);
    ExFreePoolWithTag(c, tag);
}

// A freed block is poisoned from its free, while the pool still holds it,
// whatever its size, so a use after free is reported at once; a second free
// of it is still the verifier's report.
TEST_F(PoolTest, FreedBlocksArePoisonedWhileThePoolKeepsThem)
{
#ifndef KEL_ASAN
    GTEST_SKIP() << "only AddressSanitizer builds poison";
#else
    const ULONG tag = KEL_POOL_TAG("Uafp");
    expect_reports(true);
    for (size_t size : {size_t(1), size_t(16), size_t(200), size_t(4000), size_t(70000)}) {
        auto* a = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, size, tag);
        ASSERT_NE(nullptr, a);
        EXPECT_FALSE(__asan_address_is_poisoned(a));
        ExFreePoolWithTag(a, tag);
        EXPECT_TRUE(__asan_address_is_poisoned(a)) << size;
        EXPECT_TRUE(__asan_address_is_poisoned(a + size - 1)) << size;
        ExFreePoolWithTag(a, tag);
        EXPECT_TRUE(reported("is not an allocated pool block")) << size;
        take_reports();
    }
#endif
}

TEST_F(PoolTest, DebugPrintIsCapturedWithComponentAndLevel)
{
    plat::capture_debug_prints(true);
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, 0, "%s", "hello 7\n");
    DbgPrint("x=%d\n", 3);
    auto prints = plat::debug_prints();
    ASSERT_EQ(2u, prints.size());
    EXPECT_EQ(80u, prints[0].component);
    EXPECT_EQ(0u, prints[0].level);
    EXPECT_EQ("%s", prints[0].format);
    EXPECT_EQ("hello 7\n", prints[0].text);
    EXPECT_EQ("x=3\n", prints[1].text);
}

TEST_F(PoolTest, InterlockedOperationsReturnTheRightValues)
{
    LONG v = 5;
    EXPECT_EQ(6, InterlockedIncrement(&v));
    EXPECT_EQ(6, InterlockedExchange(&v, 1));
    EXPECT_EQ(1, InterlockedCompareExchange(&v, 9, 2));
    EXPECT_EQ(1, v);
    EXPECT_EQ(1, InterlockedCompareExchange(&v, 9, 1));
    EXPECT_EQ(9, v);
}

}  // namespace
