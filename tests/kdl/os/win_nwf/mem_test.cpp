// Tracked memory and allocator handles.
#include <cstring>
#include <string>

#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::free_spy;
using kdl_test::KdlTest;

constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr ULONG kTagKelH = KEL_POOL_TAG("KelH");

// The caller's pointer lies directly behind the header, so stepping back one header finds it.
kdl_os_mem_header* header_of(void* block) { return (kdl_os_mem_header*)block - 1; }

// Reads the four bytes behind the caller's bytes, at the offset the header's size gives. With size
// 13 they start at offset 13, which is unaligned, hence the memcpy. The header must be intact for
// this to find the right place.
uint32_t trailer_of(void* block)
{
    uint32_t t;
    std::memcpy(&t, (uint8_t*)block + header_of(block)->size, sizeof t);
    return t;
}

void* track(uint32_t size, int line = 42)
{
    // Only its address is used, as a miniport handle; static keeps that address valid and the same
    // for all calls.
    static int handle;
    return kdl_os_mem_alloc_tracked(&handle, size, kTagKelM, 16, "Mp_main.c", line, 0);
}

class TrackedMemoryTest : public KdlTest {};

TEST_F(TrackedMemoryTest, SizeZeroBlockHasHeaderAndTrailerOnly)
{
    void* p = track(0, 77);
    ASSERT_NE(nullptr, p);
    kdl_os_mem_header* h = header_of(p);
    EXPECT_EQ(KDL_MEM_MAGIC_ALLOCATED, h->magic);
    EXPECT_EQ(0u, h->size);
    EXPECT_EQ(77, h->line);
    EXPECT_STREQ("Mp_main.c", h->file);
    EXPECT_EQ(0u, h->value);
    uint32_t trailer;
    std::memcpy(&trailer, p, sizeof trailer);  // directly behind the header
    EXPECT_EQ(KDL_MEM_MAGIC_TRAILER, trailer);
    EXPECT_EQ(1u, plat::outstanding_allocations_with_tag(kTagKelM));
    kdl_os_mem_free_tracked(p);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

class TrackedFreeTest : public KdlTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TrackedFreeTest, FreeStampsHeaderAndZeroesExactlySizePlusFour)
{
    // The size excludes header and trailer. For 13 the freed block is the header plus 17 bytes,
    // and those 17 must all read zero.
    const uint32_t size = GetParam();
    auto* p = (uint8_t*)track(size, 9);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(KDL_MEM_MAGIC_TRAILER, trailer_of(p));
    // A non-zero pattern makes the zero fill visible. It stops at size, so the trailer stays
    // intact and the free has no damage to report.
    std::memset(p, 0x5A, size);
    // The pool block starts at the header, not at p, so the spy must watch the header's address.
    // It copies the bytes during the free, since they can't be read once the block is gone.
    free_spy().watched = header_of(p);
    free_spy().length = sizeof(kdl_os_mem_header) + size + 4;
    kdl_os_mem_free_tracked(p);

    const std::vector<uint8_t>& bytes = free_spy().bytes;
    // This also stops the test before the memcpy below if the spy never saw the block and its copy
    // is empty.
    ASSERT_EQ(sizeof(kdl_os_mem_header) + size + 4, bytes.size()) << "the whole block goes back to NDIS";
    kdl_os_mem_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(KDL_MEM_MAGIC_FREED, h.magic);
    EXPECT_EQ(size, h.size) << "the header itself is not cleared";
    EXPECT_EQ(9, h.line);
    for (size_t i = sizeof h; i < bytes.size(); i++)
        ASSERT_EQ(0, bytes[i]) << "byte " << i - sizeof h << " of the caller's block and trailer";
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

// 0 leaves only the trailer to clear, 1, 3 and 13 put the trailer at an unaligned offset, and 4096
// tries a large block.
INSTANTIATE_TEST_SUITE_P(Sizes, TrackedFreeTest, ::testing::Values(0u, 1u, 3u, 8u, 13u, 4096u));

TEST_F(TrackedMemoryTest, FreeOfNullDoesNothing)
{
    kdl_os_mem_free_tracked(nullptr);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(TrackedMemoryTest, FreeAllReturnsEveryBlockUnzeroedAndASecondCallDoesNothing)
{
    kdl_os_mem_free_all();  // nothing tracked yet: nothing happens
    auto* a = (uint8_t*)track(16);
    void* b = track(3);
    void* c = track(100);
    // Freeing one of the three by itself first shows that the sweep copes with a list that has
    // already lost an entry; a and b remain, which gives the count of 2 below.
    kdl_os_mem_free_tracked(c);
    std::memset(a, 0x33, 16);
    free_spy().watched = header_of(a);
    free_spy().length = sizeof(kdl_os_mem_header) + 16 + 4;
    (void)b;
    EXPECT_EQ(2u, plat::outstanding_allocations());

    kdl_os_mem_free_all();
    EXPECT_EQ(0u, plat::outstanding_allocations());
    // 20 is the 16 caller bytes plus the 4 of the trailer.
    ASSERT_EQ(sizeof(kdl_os_mem_header) + 20, free_spy().bytes.size());
    kdl_os_mem_header h;
    std::memcpy(&h, free_spy().bytes.data(), sizeof h);
    EXPECT_EQ(KDL_MEM_MAGIC_ALLOCATED, h.magic) << "no stamping at unload";
    EXPECT_EQ(0x33, free_spy().bytes[sizeof h]) << "no zero fill at unload";
    kdl_os_mem_free_all();  // already emptied: no second free of anything
    EXPECT_EQ(0u, plat::outstanding_allocations());

    void* again = track(8);  // a later allocation sets the list up again
    ASSERT_NE(nullptr, again);
    kdl_os_mem_free_tracked(again);
}

TEST_F(TrackedMemoryTest, PoolExhaustionReturnsNull)
{
    plat::fail_allocations_with_tag(kTagKelM, true);
    EXPECT_EQ(nullptr, track(32));
    // Turned off again so that the failure stays limited to the one request above.
    plat::fail_allocations_with_tag(kTagKelM, false);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(TrackedMemoryTest, SizeThatWouldWrapThePoolLengthIsRefused)
{
    // Counts requests made, not blocks held: a request that was made and failed would leave
    // nothing outstanding and go unnoticed.
    uint64_t before = plat::allocation_count();
    EXPECT_EQ(nullptr, track(0xFFFFFFFFu));
    // The smallest size that wraps: adding the header and the 4 trailer bytes gives exactly 2^32,
    // which is 0 in 32 bits. A check that only caught the largest value would miss it.
    EXPECT_EQ(nullptr, track(0xFFFFFFFFu - (uint32_t)sizeof(kdl_os_mem_header) - 3));
    EXPECT_EQ(before, plat::allocation_count()) << "no pool request is made";
}

TEST_F(TrackedMemoryTest, DamagedTrailerIsReportedAndTheBlockStillFreed)
{
    auto* p = (uint8_t*)track(6);
    // The block has 6 caller bytes, 0 to 5, so index 6 is the first byte past them. The XOR flips
    // every bit, so the byte is sure to change.
    p[6] ^= 0xFF;  // first trailer byte
    expect_reports(true);
    kdl_os_mem_free_tracked(p);
    EXPECT_TRUE(reported("trailer")) << ::testing::PrintToString(take_reports());
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(TrackedMemoryTest, DamagedHeaderIsReportedAndTheBlockLeftAlone)
{
    void* p = track(12);
    // The size and links stay intact; only the magic is wrong, so the refusal below rests on the
    // magic alone.
    header_of(p)->magic = 0x12345678;
    expect_reports(true);
    kdl_os_mem_free_tracked(p);
    EXPECT_TRUE(reported("header magic 0x12345678"));
    EXPECT_EQ(1u, plat::outstanding_allocations()) << "links of a damaged header are not trusted";
    expect_reports(false);
    // With the magic restored the block can be freed normally; otherwise TearDown would report it
    // as a leak.
    header_of(p)->magic = KDL_MEM_MAGIC_ALLOCATED;
    kdl_os_mem_free_tracked(p);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

// ---- allocator framework ------------------------------------------------------

class AllocatorTest : public KdlTest {
protected:
    kdl_test::TestAdapter& dev() { return main_; }
    void SetUp() override
    {
        KdlTest::SetUp();
        // These tests don't call bring_up, which would otherwise fill in the handle of the device
        // record that the allocate callback is given.
        main_.bus.MiniportAdapterHandle = main_.handle();
        kdl_os_spin_lock_init(&lock_);
    }
    kdl_os_spinlock lock_;
};

// A global because the init callback gets only the block and its size, with no context to count
// in. Each test resets it before use.
int g_init_calls;
int counting_init(void* block, uint32_t size)
{
    g_init_calls++;
    return kdl_os_mem_zero_cb(block, size);
}

TEST_F(AllocatorTest, OsMallocWithoutAHandleUsesTheDefaultHandle)
{
    EXPECT_EQ(nullptr, OS_MALLOC(nullptr, 16, nullptr)) << "no framework installed yet";
    kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(), kdl_os_spin_lock_cb,
                           kdl_os_spin_unlock_cb, &lock_);
    auto* raw = (uint8_t*)OS_MALLOC(nullptr, 24, nullptr);
    ASSERT_NE(nullptr, raw);
    // The pool's fill byte still shows, so nothing cleared the block on the way.
    EXPECT_EQ(0xA5, raw[0]) << "without an init callback the block is as the pool gave it";
    // The header names a fixed place in the allocate callback, not the line that called OS_MALLOC.
    EXPECT_STREQ("kdl/os/win_nwf/kdl_os_mem_pvt", header_of(raw)->file);
    EXPECT_EQ(133, header_of(raw)->line);
    EXPECT_EQ(1u, plat::outstanding_allocations_with_tag(kTagKelH));

    auto* zeroed = (uint8_t*)OS_MALLOC(nullptr, 24, kdl_os_mem_zero_cb);
    ASSERT_NE(nullptr, zeroed);
    for (int i = 0; i < 24; i++)
        ASSERT_EQ(0, zeroed[i]);
    OS_FREE(nullptr, raw);
    OS_FREE(nullptr, zeroed);
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(AllocatorTest, FailedAllocationDoesNotCallTheInitCallback)
{
    kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(), nullptr, nullptr, nullptr);
    g_init_calls = 0;
    // Only the next allocation fails; the second OS_MALLOC below succeeds and runs the callback
    // once.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, OS_MALLOC(nullptr, 8, counting_init));
    EXPECT_EQ(0, g_init_calls);
    void* p = OS_MALLOC(nullptr, 8, counting_init);
    EXPECT_EQ(1, g_init_calls);
    OS_FREE(nullptr, p);
}

int g_other_allocs;
// It returns null like a missing framework does, so the counter is what tells whether it was
// called.
void* other_alloc(void*, uint32_t) { g_other_allocs++; return nullptr; }
void other_free(void*) {}

TEST_F(AllocatorTest, FirstInstallationStaysUntilCleared)
{
    kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(), nullptr, nullptr, nullptr);
    kdl_mem_framework_init(other_alloc, other_free, nullptr, nullptr, nullptr, nullptr);
    g_other_allocs = 0;
    void* p = OS_MALLOC(nullptr, 4, nullptr);
    EXPECT_NE(nullptr, p);
    // Had the second installation replaced the first, p would be null and the count 1.
    EXPECT_EQ(0, g_other_allocs) << "the second installation changed nothing";
    OS_FREE(nullptr, p);

    kdl_mem_framework_init(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, OS_MALLOC(nullptr, 4, nullptr)) << "both callbacks null clear the framework";
    // p already went back to the pool above, so this call relies on the cleared framework having
    // no free callback to reach.
    OS_FREE(nullptr, p);  // no free callback: nothing happens

    kdl_mem_framework_init(other_alloc, other_free, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(nullptr, OS_MALLOC(nullptr, 4, nullptr));
    EXPECT_EQ(1, g_other_allocs) << "a cleared framework takes a new installation";
}

TEST_F(AllocatorTest, HandlesLinkBehindTheDefaultAndDestroyRefusesWhileBusy)
{
    // Created first, a ends up behind b: the default handle links to b, and b to a. The checks on
    // b->next below follow a's place on the list.
    kdl_mem_handle* a = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(),
                                              kdl_os_spin_lock_cb, kdl_os_spin_unlock_cb, &lock_, nullptr);
    ASSERT_NE(nullptr, a);
    kdl_mem_handle* b = kdl_mem_handle_create(7, 9, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(),
                                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(a, b->next) << "a new handle goes to the front, directly behind the default handle";
    EXPECT_EQ(7u, b->creator_a);
    EXPECT_EQ(9u, b->creator_b);
    EXPECT_EQ(0u, b->busy);
    EXPECT_EQ(&lock_, a->lock_data);

    void* block = OS_MALLOC(a, 40, kdl_os_mem_zero_cb);
    ASSERT_NE(nullptr, block);
    OS_FREE(b, block);  // any handle resolves to the tracked free

    // Set by hand to stand for a handle in use. Destroy then answers 3 and frees nothing, while a
    // null handle gives 1 and success 0.
    a->busy = 1;
    EXPECT_EQ(3, kdl_mem_handle_destroy(a, nullptr));
    EXPECT_EQ(a, b->next) << "a busy handle stays linked";
    a->busy = 0;
    EXPECT_EQ(0, kdl_mem_handle_destroy(a, nullptr));
    // a was the last entry, so unlinking it leaves b with no successor.
    EXPECT_EQ(nullptr, b->next);
    EXPECT_EQ(1, kdl_mem_handle_destroy(nullptr, nullptr));
    EXPECT_EQ(0, kdl_mem_handle_destroy(b, nullptr));
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(AllocatorTest, HandleFromAParentIsFreedThroughTheParent)
{
    kdl_mem_handle* parent = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(),
                                                   nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, parent);
    g_other_allocs = 0;
    // other_alloc returns null, so creation could not succeed if it used the child's own
    // callbacks. They are stored for the child's later use, while its handle is allocated through
    // the parent.
    kdl_mem_handle* child =
        kdl_mem_handle_create(0, 0, other_alloc, other_free, nullptr, nullptr, nullptr, nullptr, parent);
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(0, g_other_allocs) << "the child's memory comes from the parent";
    EXPECT_EQ(2u, plat::outstanding_allocations_with_tag(kTagKelH));
    // The child goes first and names its parent, because its memory has to return through the
    // parent's free callback, which must still exist.
    EXPECT_EQ(0, kdl_mem_handle_destroy(child, parent));
    EXPECT_EQ(0, kdl_mem_handle_destroy(parent, nullptr));
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(AllocatorTest, HandleNotOnTheListIsStillFreed)
{
    kdl_mem_handle* h = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(),
                                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, kdl_mem_handle_destroy(h, nullptr));
    // A copy that was never linked.
    auto* stray = (kdl_mem_handle*)kdl_os_mem_alloc_cb(dev().osdev(), sizeof(kdl_mem_handle));
    // Zeroing matters beyond tidiness: a non-zero busy field would make destroy refuse the handle.
    std::memset(stray, 0, sizeof *stray);
    // With no parent passed, the handle's own free callback is the way its memory gets back to the
    // pool.
    stray->free = kdl_os_mem_free_cb;
    EXPECT_EQ(0, kdl_mem_handle_destroy(stray, nullptr));
    EXPECT_EQ(0u, plat::outstanding_allocations());
}

TEST_F(AllocatorTest, HandleCreationFailsWithThePool)
{
    // Handles carry the KelH tag, so failing that tag makes the handle's own allocation fail.
    plat::fail_allocations_with_tag(kTagKelH, true);
    EXPECT_EQ(nullptr, kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, dev().osdev(), nullptr,
                                             nullptr, nullptr, nullptr));
    // The pool works again here, so the next null can only come from the missing callback and
    // parent.
    plat::fail_allocations_with_tag(kTagKelH, false);
    EXPECT_EQ(nullptr, kdl_mem_handle_create(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "no allocate callback and no parent";
}

}  // namespace
