// Key-cache management: single, pair and double-pair allocation over the
// 128-bit bitmap, the chip's own size as a bound, freeing, and writing
// entries only while the radio is on.
#include <algorithm>
#include <array>
#include <cstring>

#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Checks how key indices are handed out, freed and written through sc_ops on a fake chip. A pair
// is k with k + 64; a double pair adds k + 32 and k + 96. Tests attach first, mark indices busy
// straight in sc_keymap with take, call an allocator, then read the bitmap back with taken or a
// whole copy from keymap. Index k is bit k % 8 of byte k / 8, so 69 is bit 5 of byte 8. The keyset
// cases vary the radio flags and the chip's answer instead.
bool taken(const kel_dev* sc, uint32_t k) { return (sc->sc_keymap[k / 8] >> (k % 8)) & 1; }
void take(kel_dev* sc, uint32_t k) { sc->sc_keymap[k / 8] |= (uint8_t)(1u << (k % 8)); }
std::array<uint8_t, 16> keymap(const kel_dev* sc)
{
    std::array<uint8_t, 16> m{};
    std::memcpy(m.data(), sc->sc_keymap, m.size());
    return m;
}

class KeyCacheTest : public LmacTest {
protected:
    // A chip with the MIC cipher and split MIC keys: 0..3 and their
    // companions are the default keys.
    void attach_split(uint16_t size = 128)
    {
        // next_chip and cap shape the chip that attach_ok then attaches, so they have to come
        // before it. Cipher 127 is the one the last test asks has_cipher about.
        next_chip().keycache_size = size;
        cap(1, 127);
        cap(3);
        attach_ok();
    }
};

// The three calls build on each other: the double pair sets 4, 36, 68 and 100, so the pair has to
// pass 4 and sets 5 and 69, and the single then gets 6. Reordering them changes every expected
// index.
TEST_F(KeyCacheTest, TheFirstDoublePairFollowsTheDefaultKeysAndAPairTakesTheNextIndex)
{
    attach_split();
    EXPECT_EQ(4, sc->sc_ops.key_alloc_2pair(sc));
    for (uint32_t k : {4u, 36u, 68u, 100u})
        EXPECT_TRUE(taken(sc, k)) << k;
    EXPECT_EQ(5, sc->sc_ops.key_alloc_pair(sc));
    EXPECT_TRUE(taken(sc, 5));
    EXPECT_TRUE(taken(sc, 69));
    EXPECT_FALSE(taken(sc, 37)) << "a pair leaves the middle companions";
    EXPECT_EQ(6, sc->sc_ops.key_alloc_single(sc));
}

struct PairCase {
    const char* desc;
    std::vector<uint32_t> busy;  // besides 0..3 and their companions
    uint16_t expect;
};

class KeyPairTest : public KeyCacheTest, public ::testing::WithParamInterface<PairCase> {};

// Indices 0..3 are already taken by attach. In the first case 4, 5 and 6 are busy and 7 fails on
// 71, so the pair is 8 with 72. In the second, 68..71 rule out 4..7 and 72 and 73 rule out 8 and
// 9, leaving 10 with 74.
const PairCase kPairCases[] = {
    {"byte 0's only free index has a busy companion: byte 1 starts", {4, 5, 6, 71}, 8},
    {"busy companions of a whole byte move the scan on", {68, 69, 70, 71, 72, 73}, 10},
    {"a full byte is skipped", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 17},
    {"the free index after a busy one in the same byte", {4, 68, 5}, 6},
};

// The busy bits are set by hand, so a companion can be in use while its low index is free, a state
// that the pair allocator has to step over rather than share.
TEST_P(KeyPairTest, APairIsNeverTakenWhileItsCompanionIsInUse)
{
    const PairCase& c = GetParam();
    attach_split();
    for (uint32_t k : c.busy)
        take(sc, k);
    const uint16_t k = sc->sc_ops.key_alloc_pair(sc);
    EXPECT_EQ(c.expect, k) << c.desc;
    EXPECT_TRUE(taken(sc, c.expect + 64u)) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Bytes, KeyPairTest, ::testing::ValuesIn(kPairCases));

struct FreeCase {
    const char* desc;
    uint32_t busy_from, busy_to;     // busy indices [from, to) besides 0..3 and their companions
    std::vector<uint32_t> free_in;   // left free inside that range
    bool pair;
    uint16_t expect;
};

// The ranges start at 4 because attach holds 0..3, and every index not in free_in is filled. With
// free_in {8}, that sets 4..7 and 9..127, so 8 is the one clear bit. The pair case needs both 63
// and 127 clear, 63 being the highest index whose companion still fits in 128 bits.
const FreeCase kFreeCases[] = {
    {"only the bitmap's last index", 4, 128, {127}, false, 127},
    {"a byte with only its lowest bit free", 4, 128, {8}, false, 8},
    {"a byte with only its top bit free", 4, 128, {15}, false, 15},
    {"only the pair range's last index", 4, 128, {63, 127}, true, 63},
};

class KeyFreeTest : public KeyCacheTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(KeyFreeTest, TheScanFindsTheOnlyFreeIndexWhereverItSits)
{
    const FreeCase& c = GetParam();
    attach_split();
    for (uint32_t k = c.busy_from; k < c.busy_to; k++)
        if (std::find(c.free_in.begin(), c.free_in.end(), k) == c.free_in.end())
            take(sc, k);
    const uint16_t k = c.pair ? sc->sc_ops.key_alloc_pair(sc) : sc->sc_ops.key_alloc_single(sc);
    EXPECT_EQ(c.expect, k) << c.desc;
    EXPECT_TRUE(taken(sc, c.expect)) << c.desc;
    if (c.pair) {
        EXPECT_TRUE(taken(sc, c.expect + 64u)) << c.desc;
    }
    // This holds for the pair case too, since the pair has used up both 63 and 127.
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_single(sc)) << "nothing else was free";
}

INSTANTIATE_TEST_SUITE_P(Scan, KeyFreeTest, ::testing::ValuesIn(kFreeCases));

// 0xFFFF is the answer for no index. Comparing the whole bitmap also shows that a failed call
// leaves no bit changed, which matters for pairs, where several bits belong to one allocation.
TEST_F(KeyCacheTest, AFullCacheAnswersTheInvalidIndexAndKeepsTheBitmap)
{
    attach_split();
    std::memset(sc->sc_keymap, 0xFF, sizeof sc->sc_keymap);
    const auto before = keymap(sc);
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_single(sc));
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_pair(sc));
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_2pair(sc));
    EXPECT_EQ(before, keymap(sc));
}

// A double pair needs k + 96 below 128, so only k below 32 can start one. Attach holds 0..3 and
// the loop takes 100..127, the last companions of 4..31, so no start is left. The pair still gets
// 4 because 68 is free.
TEST_F(KeyCacheTest, NoDoublePairWhenEveryLowIndexHasABusyCompanion)
{
    attach_split();
    for (uint32_t k = 4; k < 32; k++)
        take(sc, k + 96);
    const auto before = keymap(sc);
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_2pair(sc));
    EXPECT_EQ(before, keymap(sc));
    EXPECT_EQ(4, sc->sc_ops.key_alloc_pair(sc)) << "a pair needs only k + 64";
}

// With 64 entries, even index 0 would need companion 64, one past the end, so pairs fail although
// low indices are free. Singles run from 4 to 63, which is 64 - 4 = 60 of them.
TEST_F(KeyCacheTest, ASmallCacheNeverHandsOutAnIndexOrCompanionBeyondIt)
{
    next_chip().keycache_size = 64;
    cap(1, 127);
    attach_ok();
    ASSERT_EQ(64u, sc->sc_ops.get_keycache_size(sc));
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_pair(sc)) << "every companion lies at 64 or above";
    EXPECT_EQ(0xFFFF, sc->sc_ops.key_alloc_2pair(sc));
    uint32_t n = 0;
    uint16_t last = 0;
    // The loop ends only when the allocator refuses; n counts the successes and last keeps the
    // final valid index, not the 0xFFFF.
    for (uint16_t k; (k = sc->sc_ops.key_alloc_single(sc)) != 0xFFFF; n++)
        last = k;
    EXPECT_EQ(60u, n);
    EXPECT_EQ(63, last);
    for (uint32_t k = 64; k < KEL_KEYMAX; k++)
        EXPECT_FALSE(taken(sc, k)) << k;
}

// The third argument decides whether the index is freed as well as the entry cleared. Index 200
// would be in byte 25 of a 16-byte bitmap, so the bitmap must stay as it was, yet the reset still
// reaches the hardware layer, as the recorded list shows.
TEST_F(KeyCacheTest, ResetFreesOnlyTheGivenIndexAndNothingOutsideTheBitmap)
{
    attach_split();
    ASSERT_EQ(4, sc->sc_ops.key_alloc_2pair(sc));
    hal_state().key_resets.clear();
    const auto before = keymap(sc);
    sc->sc_ops.key_reset(sc, 200, 1);
    EXPECT_EQ(before, keymap(sc));
    sc->sc_ops.key_reset(sc, 36, 0);
    EXPECT_TRUE(taken(sc, 36)) << "cleared, not freed";
    sc->sc_ops.key_reset(sc, 4, 1);
    EXPECT_FALSE(taken(sc, 4));
    EXPECT_TRUE(taken(sc, 36) && taken(sc, 68) && taken(sc, 100)) << "the companions are the caller's";
    EXPECT_EQ((std::vector<uint16_t>{200, 36, 4}), hal_state().key_resets);
}

struct KeysetCase {
    const char* desc;
    uint32_t phy_flags;
    bool chip_accepts;
    uint32_t expect;
};

class KeysetTest : public KeyCacheTest, public ::testing::WithParamInterface<KeysetCase> {};

// A refused entry still counts as one call to the hardware layer but answers 0; with either flag
// missing, the answer is 0 and no call is made.
const KeysetCase kKeysetCases[] = {
    {"radio on, entry accepted", KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON, true, 1},
    {"radio on, entry refused", KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON, false, 0},
    {"switched off in software", KEL_F_HW_PHY_ON, true, 0},
    {"switched off in hardware", KEL_F_SW_PHY_ON, true, 0},
};

TEST_P(KeysetTest, KeysetWritesTheEntryOnlyWhileTheRadioIsOn)
{
    const KeysetCase& c = GetParam();
    attach_split();
    // Only the two radio flags are replaced; the others that attach set stay.
    sc->sc_flags = (sc->sc_flags & ~(KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON)) | c.phy_flags;
    hal_chip().keyset_ok = c.chip_accepts;
    // Drops the calls made during attach, so the count and the empty check below see keyset alone.
    hal_state().calls.clear();
    const auto before = keymap(sc);
    alignas(8) const uint8_t key[64] = {};  // the chip family's record; the device layer passes it on
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_EQ(c.expect, sc->sc_ops.keyset(sc, 9, reinterpret_cast<const kel_hal_keyval*>(key), mac)) << c.desc;
    const bool on = c.phy_flags == (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON);
    EXPECT_EQ(on ? 1u : 0u, hal_state().count("set_key_cache_entry")) << c.desc;
    if (!on) {
        EXPECT_TRUE(hal_state().calls.empty()) << c.desc << ": the chip is not woken";
    }
    // Writing an entry does not claim its index: slot 9 was never allocated here and stays free in
    // the bitmap even when the chip accepts the key.
    EXPECT_EQ(before, keymap(sc));
}

INSTANTIATE_TEST_SUITE_P(Radio, KeysetTest, ::testing::ValuesIn(kKeysetCases));

TEST_F(KeyCacheTest, CipherSupportIsTheHardwareLayersCapability)
{
    attach_split();
    EXPECT_EQ(1u, sc->sc_ops.has_cipher(sc, 127));
    EXPECT_EQ(0u, sc->sc_ops.has_cipher(sc, 4));
}

}  // namespace
}  // namespace lmac_test
