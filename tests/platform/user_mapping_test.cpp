// MDLs mapped into the test tool's 32-bit address space: unmapping gives the
// range back, a live mapping's range is never handed out again, and an
// address no mapping holds reads as unmapped.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis_data_path.h"
#include "platform/wdm.h"
#include "platform/wdm_control.h"
#include "tests/support/platform_fixture.h"

namespace {

class UserMappingTest : public kel_test::PlatformTest {
protected:
    // A 4 MiB buffer: well under a thousand of its mappings fill the space
    // when unmapping never gives a range back.
    static constexpr uint32_t kBytes = 4u << 20;

    void SetUp() override
    {
        PlatformTest::SetUp();
        buffer_.resize(kBytes / 4);
        for (size_t i = 0; i < buffer_.size(); i++)
            buffer_[i] = (uint32_t)(0xC0DE0000u + i);
    }

    PMDL mdl(size_t word, uint32_t bytes)
    {
        PMDL m = IoAllocateMdl(&buffer_[word], bytes, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(m);
        return m;
    }
    static uint32_t map(PMDL m)
    {
        return (uint32_t)(uintptr_t)MmMapLockedPagesSpecifyCache(m, UserMode, MmNonCached, nullptr, FALSE,
                                                                 HighPoolPriority);
    }
    static void unmap(uint32_t user, PMDL m) { MmUnmapLockedPages((PVOID)(uintptr_t)user, m); }

    std::vector<uint32_t> buffer_;
};

TEST_F(UserMappingTest, MappingAndUnmappingAgainAndAgainNeverRunsOut)
{
    PMDL m = mdl(0, kBytes);
    for (int i = 0; i < 2000; i++) {
        const uint32_t user = map(m);
        ASSERT_NE(0u, user) << "mapping " << i;
        ASSERT_EQ(buffer_[i], plat::user_read32(user + 4 * i));
        unmap(user, m);
    }
    EXPECT_EQ(0u, plat::user_mappings());
    IoFreeMdl(m);
}

TEST_F(UserMappingTest, ALiveMappingsRangeIsHandedOutOnlyAfterItsUnmap)
{
    // A small mapping that stays, then large ones that come and go until the
    // space has wrapped round more than once.
    PMDL kept = mdl(3, 64);
    const uint32_t k = map(kept);
    ASSERT_NE(0u, k);
    PMDL big = mdl(0, kBytes);
    bool wrapped = false;
    uint32_t last = 0;
    for (int i = 0; i < 2000; i++) {
        const uint32_t user = map(big);
        ASSERT_NE(0u, user);
        ASSERT_TRUE(user + kBytes <= k || user > k + 64) << "mapping " << i << " at " << user;
        ASSERT_EQ(buffer_[5], plat::user_read32(user + 20));
        ASSERT_EQ(buffer_[4], plat::user_read32(k + 4)) << "the kept mapping still reads its own buffer";
        wrapped |= user < last;
        last = user;
        unmap(user, big);
    }
    EXPECT_TRUE(wrapped);

    // Once unmapped, its range is taken again when the space comes round.
    unmap(k, kept);
    bool reused = false;
    for (int i = 0; i < 2000 && !reused; i++) {
        const uint32_t user = map(big);
        ASSERT_NE(0u, user);
        reused = user <= k + 64 && user + kBytes > k;
        unmap(user, big);
    }
    EXPECT_TRUE(reused);
    IoFreeMdl(kept);
    IoFreeMdl(big);
}

TEST_F(UserMappingTest, AnUnmappedAddressReadsAsUnmapped)
{
    PMDL m = mdl(0, 256);
    const uint32_t user = map(m);
    ASSERT_NE(0u, user);
    EXPECT_EQ(buffer_[1], plat::user_read32(user + 4));
    unmap(user, m);
    // The next mapping goes elsewhere: the address just given back is not
    // anybody's yet.
    const uint32_t next = map(m);
    ASSERT_NE(0u, next);
    EXPECT_NE(user, next);
    expect_reports(true);
    EXPECT_EQ(0xFFFFFFFFu, plat::user_read32(user + 4));
    EXPECT_TRUE(reported("outside its mappings"));
    expect_reports(false);
    unmap(next, m);
    IoFreeMdl(m);
}

}  // namespace

// The probes of a user-mode caller's buffers: inside a range it owns (and
// writable, for a write), aligned; a zero length always passes.
struct ProbeCase {
    const char* desc;
    size_t offset, length;   // into the caller's 64-byte buffer
    uint32_t alignment;
    bool write;
    NTSTATUS status;
};

const ProbeCase kProbeCases[] = {
    {"read inside", 8, 16, 1, false, STATUS_SUCCESS},
    {"read all of a range", 0, 32, 4, false, STATUS_SUCCESS},
    {"read one past the end", 33, 32, 1, false, STATUS_ACCESS_VIOLATION},
    {"read before the start", 0, 8, 1, false, STATUS_ACCESS_VIOLATION},   // from offset -8, below
    {"write into the writable half", 32, 32, 1, true, STATUS_SUCCESS},
    {"write into the read-only half", 24, 16, 1, true, STATUS_ACCESS_VIOLATION},
    {"misaligned", 2, 4, 4, false, STATUS_DATATYPE_MISALIGNMENT},
    {"zero length anywhere", 200, 0, 1, true, STATUS_SUCCESS},
};

TEST_F(UserMappingTest, ProbesAcceptOnlyTheCallersOwnRanges)
{
    alignas(8) uint8_t page[8 + 64] = {};
    uint8_t* caller = page + 8;
    plat::user_space_add(caller, 32, false);
    plat::user_space_add(caller + 32, 32, true);
    for (const ProbeCase& c : kProbeCases) {
        uint8_t* at = std::string(c.desc) == "read before the start" ? page : caller + c.offset;
        const NTSTATUS s = c.write ? ProbeForWrite(at, c.length, c.alignment) : ProbeForRead(at, c.length, c.alignment);
        EXPECT_EQ(c.status, s) << c.desc;
    }
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, ProbeForRead((const void*)~(uintptr_t)0, 2, 1)) << "wrapping";
    plat::user_space_remove(caller);
    plat::user_space_remove(caller + 32);
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, ProbeForRead(caller, 1, 1)) << "given back";
}
