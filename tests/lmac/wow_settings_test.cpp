// Wake-on-wireless settings (device operations 114-165): pattern slots and
// their limits, keep-alive frames, the offload records, the SWOI pattern,
// the wake-up timer, the group-key record and a device without the
// settings block.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lmac/kel_wow.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

class WowSettingsTest : public LmacTest {
protected:
    // A chip with wake-on-wireless and the given pattern-slot count.
    void up(uint32_t slots = 16, uint32_t version = 0)
    {
        // Capabilities and version must be in place before the attach reads them. Tests add their
        // own with cap() ahead of up() for the same reason.
        cap(37);
        // A count of 0 leaves capability 134 missing altogether, which is a different case from a
        // chip that reports a small number.
        if (slots)
            cap(134, 0, slots);
        next_chip().swwow_version = version;
        attach_ok();
        ASSERT_NE(nullptr, sc->sc_wow_info);
    }
    kel_wow_info* wow() { return sc->sc_wow_info; }
    // The start of the offload block, into which the KEL_WOW_OFF offsets point. The block needs an
    // offload capability, so a test must enable one before up().
    uint8_t* offload() { return sc->sc_wow_info->offload->bytes; }
    // Stores a pattern whose first byte is the seed, under the id 100 + seed, so seed 1 becomes id
    // 101. The answer is 0 when it is stored or already present and -1 when it is refused.
    int32_t add(uint8_t seed, uint32_t length = 32)
    {
        std::vector<uint8_t> p(256, 0), m(256, 0);
        p[0] = seed;
        p[1] = (uint8_t)(seed >> 8);
        m[0] = 0xFF;
        return sc->sc_ops.wow_add_wakeup_pattern(sc, 100 + seed, p.data(), m.data(), length);
    }
    // Copies instead of casting, because the records are plain bytes and some words are read from
    // offsets that are not multiples of four.
    static uint32_t u32(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

/* ---- pattern slots ----------------------------------------------------------------- */

TEST_F(WowSettingsTest, AnIdenticalPatternAnswersZeroAndTakesNoSlot)
{
    up();
    ASSERT_EQ(0, add(1));
    ASSERT_EQ(0, add(1)) << "already present";
    // Summing the valid flags over the whole table would also catch a second copy placed in a
    // distant slot.
    uint32_t valid = 0;
    for (const kel_wow_pattern& p : wow()->patterns)
        valid += p.valid;
    EXPECT_EQ(1u, valid);
    EXPECT_EQ(101u, wow()->patterns[0].id);
    EXPECT_EQ(0, add(2));
    EXPECT_TRUE(wow()->patterns[1].valid) << "the next free slot, not a second copy";
}

// One row of the slot table: what the chip reports, and how many user patterns must be accepted
// before the next is refused.
struct SlotCase {
    const char* what;
    uint32_t reported;     // capability 134 (0: missing)
    bool offload;          // an offload capability (feature bit 20)
    uint32_t version;
    uint32_t fit;          // user patterns that fit
};

class WowSlotCount : public WowSettingsTest, public ::testing::WithParamInterface<SlotCase> {};

// The reported count is bounded to 3 to 22, and three slots are kept for the default patterns: 16
// leaves 13, 12 leaves 9, 40 becomes 22 and leaves 19, and 0 or 1 becomes 3 and leaves none. With
// offloads, 16 slots are all usable, and version 2 raises 12 to 22 with nothing kept back.
const SlotCase kSlotCases[] = {
    {"16 slots, no offloads: three kept for the defaults", 16, false, 0, 13},
    {"16 slots with offloads: all usable", 16, true, 0, 16},
    {"12 slots with offloads: three kept", 12, true, 0, 9},
    {"12 slots, offloads, version 2: raised to 22", 12, true, 2, 22},
    {"12 slots, version 2 without offloads: not raised", 12, false, 2, 9},
    {"40 reported: bounded to 22", 40, false, 0, 19},
    {"capability missing: bounded to 3", 0, false, 0, 0},
    {"1 reported: bounded to 3", 1, false, 0, 0},
};

TEST_P(WowSlotCount, UserPatternsFitTheUsableSlotsAndTheNextIsRefused)
{
    const SlotCase& c = GetParam();
    // Any reserve rule that depends on offloads is decided from the capabilities, so this comes
    // before up().
    if (c.offload)
        cap(126);
    up(c.reported, c.version);
    // Sixteen bytes fit even the short slots at the end of the table, so only the number of slots
    // can cause a refusal.
    for (uint32_t i = 0; i < c.fit; i++)
        ASSERT_EQ(0, add((uint8_t)(i + 1), 16)) << c.what << ": pattern " << i;
    // Seed 200 matches none of the stored patterns; a repeated one would answer 0 even with a full
    // table.
    EXPECT_EQ(-1, add(200, 16)) << c.what;
    EXPECT_LE(wow()->hw_cap_num_patterns, KEL_WOW_MAX_PATTERNS);
    EXPECT_GE(wow()->hw_cap_num_patterns, 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, WowSlotCount, ::testing::ValuesIn(kSlotCases));

TEST_F(WowSettingsTest, TheLastSixSlotsHoldAtMost128Bytes)
{
    cap(126);
    up(22);
    // Full-length patterns fill slots 0 to 15, which leaves just the six short ones, 22 - 6 = 16
    // being the first.
    for (uint32_t i = 0; i < 16; i++)
        ASSERT_EQ(0, add((uint8_t)(i + 1), 256));
    EXPECT_EQ(-1, add(50, 129)) << "slot 16 takes at most 128 bytes";
    // Landing in slot 16 also shows that the refused pattern before it used up no slot.
    EXPECT_EQ(0, add(51, 128));
    EXPECT_EQ(128u, wow()->patterns[16].length);
    // The buffers in add() end at 256 bytes, so the length has to be refused before anything is
    // copied.
    EXPECT_EQ(-1, add(52, 257)) << "beyond the slot's 256 bytes";
}

TEST_F(WowSettingsTest, RemovingAPatternFreesItsSlotAndAnUnknownOneIsNotFound)
{
    up();
    ASSERT_EQ(0, add(1));
    ASSERT_EQ(0, add(2));
    // Removal finds a pattern by its content and takes no id, so the bytes of add(1) are rebuilt
    // here.
    std::vector<uint8_t> p(256, 0), m(256, 0);
    p[0] = 1;
    m[0] = 0xFF;
    EXPECT_EQ(0, sc->sc_ops.wow_remove_wakeup_pattern(sc, p.data(), m.data()));
    EXPECT_FALSE(wow()->patterns[0].valid);
    EXPECT_EQ(-1, sc->sc_ops.wow_remove_wakeup_pattern(sc, p.data(), m.data()));
    // Pattern 2 is still stored with the mask 0xFF. Changing the mask to 0x0F is the only
    // difference, and it is enough for the pattern not to be found.
    m[0] = 0x0F;
    p[0] = 2;
    EXPECT_EQ(-1, sc->sc_ops.wow_remove_wakeup_pattern(sc, p.data(), m.data())) << "the mask must match too";
    EXPECT_EQ(-1, sc->sc_ops.wow_get_wakeup_pattern(sc));
}

/* ---- timer, keep-alive, SWOI --------------------------------------------------------- */

TEST_F(WowSettingsTest, TheWakeUpTimerTakesAtMostAnHourAndNeedsVersionOne)
{
    cap(132);
    up(16, 1);
    // 3600000 ms is 60 * 60 * 1000, one hour, and is itself still accepted; one millisecond more
    // is not.
    EXPECT_EQ(1u, sc->sc_ops.wow_set_wakeup_timer(sc, 3600000));
    EXPECT_EQ(3600000u, wow()->wakeup_timer_ms);
    EXPECT_EQ(0u, sc->sc_ops.wow_set_wakeup_timer(sc, 3600001));
    EXPECT_EQ(3600000u, wow()->wakeup_timer_ms) << "a refused value stores nothing";
}

TEST_F(WowSettingsTest, WithoutVersionOneTheTimerAndFixedPatternAreUnusable)
{
    // Both capabilities are present, so the refusals below come from version 0 alone.
    cap(131);
    cap(132);
    up(16, 0);
    const uint8_t fixed[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0u, sc->sc_ops.wow_set_wakeup_timer(sc, 1000));
    EXPECT_EQ(0u, sc->sc_ops.wow_enable_fixed_pattern(sc, fixed));
    // Starts nonzero so that the 0 is seen to be written. The query itself succeeds with 1; the
    // missing support is told through the byte.
    uint8_t support = 0xFF;
    EXPECT_EQ(1u, sc->sc_ops.wow_pattern_support_query(sc, &support));
    EXPECT_EQ(0, support);
}

// One row of the keep-alive table. The result is the setter's answer and enabled is the first word
// of the record; the two differ when a frame is stored but left disabled.
struct KeepaliveCase {
    uint32_t version;
    uint32_t id;
    uint32_t size;
    uint32_t period;
    bool zero_frame;
    uint32_t result;
    uint32_t enabled;
};

class WowKeepalive : public WowSettingsTest, public ::testing::WithParamInterface<KeepaliveCase> {};

// The size limit is 80 bytes at version 0 and 88 from version 1 on. Ids 0 and 1 are the only
// records. A zero period, a zero size or a frame of zeros is accepted with 1 yet stored disabled,
// which gives a caller a way to switch a record off.
const KeepaliveCase kKeepaliveCases[] = {
    {0, 0, 80, 1000, false, 1, 1},
    {0, 0, 81, 1000, false, 0, 0},   // 80 bytes at version 0
    {1, 0, 81, 1000, false, 1, 1},
    {1, 1, 88, 1000, false, 1, 1},
    {1, 0, 89, 1000, false, 0, 0},   // never more than 88
    {3, 1, 89, 1000, false, 0, 0},
    {1, 2, 10, 1000, false, 0, 0},   // two records only
    {1, 0, 10, 0, false, 1, 0},      // stored disabled: no period
    {1, 0, 10, 1000, true, 1, 0},    // stored disabled: an empty frame
    {1, 0, 0, 1000, false, 1, 0},
};

TEST_P(WowKeepalive, SizeVersionAndIdDecide)
{
    const KeepaliveCase& c = GetParam();
    cap(130);
    up(16, c.version);
    // A hundred bytes cover the largest size in the table, 89, so even the refused calls pass a
    // buffer as long as they claim.
    std::vector<uint8_t> frame(100, c.zero_frame ? 0 : 0x42);
    EXPECT_EQ(c.result, sc->sc_ops.wow_set_keepalive(sc, c.id, c.period, c.size, frame.data()));
    // Id 2 has no record, so only the answer can be checked for it.
    if (c.id < 2) {
        const uint8_t* r = wow()->keepalive[c.id].bytes;
        // Word 0 is the enabled flag, the period lies at byte 8 and the size at byte 12. After a
        // refusal the flag is still 0 and the other two are not looked at.
        EXPECT_EQ(c.enabled, u32(r));
        if (c.result) {
            EXPECT_EQ(c.size, u32(r + 12));
            EXPECT_EQ(c.period, u32(r + 8));
        }
        EXPECT_EQ(c.enabled, sc->sc_ops.wow_get_keepalive(sc, c.id));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WowKeepalive, ::testing::ValuesIn(kKeepaliveCases));

TEST_F(WowSettingsTest, KeepaliveNeedsItsCapability)
{
    // Version and arguments would be acceptable, which leaves the missing capability 130 as the
    // reason for the refusal.
    up(16, 1);
    const uint8_t frame[8] = {1};
    EXPECT_EQ(0u, sc->sc_ops.wow_set_keepalive(sc, 0, 100, 8, frame));
    EXPECT_EQ(0u, sc->sc_ops.wow_keepalive_cap(sc, 0));
}

struct SwoiCase {
    uint32_t length;
    uint8_t mask0;
    uint32_t result;
};

class WowSwoi : public WowSettingsTest, public ::testing::WithParamInterface<SwoiCase> {};

// The length must be 4 to 256, both ends included, and the first mask byte must be 0. The rows
// step across both limits and vary the mask at a valid length.
const SwoiCase kSwoiCases[] = {
    {3, 0, 0},
    {4, 0, 1},
    {4, 1, 0},
    {256, 0, 1},
    {257, 0, 0},   // beyond the slot
};

TEST_P(WowSwoi, LengthAndFirstMaskByteDecideAndSlotFiveIsTaken)
{
    const SwoiCase& c = GetParam();
    up();
    // Six patterns fill slots 0 to 5, so slot 5 holds id 106. This shows whether the SWOI pattern
    // replaces a user pattern there or, when refused, leaves it alone.
    ASSERT_EQ(0, add(1));
    ASSERT_EQ(0, add(2));
    ASSERT_EQ(0, add(3));
    ASSERT_EQ(0, add(4));
    ASSERT_EQ(0, add(5));
    ASSERT_EQ(0, add(6));  // slot 5
    // A bit outside the two SWOI bits, to show that they are added to the word: 0x10 | 3 gives
    // 0x13.
    wow()->option_word1 = 0x10;
    std::vector<uint8_t> p(256, 0x33), m(256, 0);
    m[0] = c.mask0;
    // Passed by address and overwritten with the slot number on success, so the call needs a copy;
    // the table row keeps the original length for the later checks.
    uint32_t length = c.length;
    EXPECT_EQ(c.result, sc->sc_ops.wow_set_swoi_pattern(sc, p.data(), m.data(), &length));
    if (c.result) {
        EXPECT_EQ(5u, length) << "the length argument becomes the slot";
        EXPECT_EQ(KEL_WOW_SWOI_ID, wow()->patterns[5].id);
        EXPECT_EQ(c.length, wow()->patterns[5].length);
        EXPECT_EQ(0x13u, wow()->option_word1);
        EXPECT_EQ(3u, wow()->enable_word & 3);
        // All 256 bytes come back even for a pattern of length 4, so a caller must supply
        // full-size buffers for both pattern and mask.
        std::vector<uint8_t> op(256), om(256);
        EXPECT_EQ(1u, sc->sc_ops.wow_get_swoi_pattern(sc, op.data(), om.data()));
        EXPECT_EQ(p, op);
        EXPECT_EQ(1u, sc->sc_ops.wow_disable_swoi_pattern(sc));
        EXPECT_FALSE(wow()->patterns[5].valid);
        // Once the slot is free there is nothing left to disable, and the second call answers 0.
        EXPECT_EQ(0u, sc->sc_ops.wow_disable_swoi_pattern(sc));
    } else {
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(106u, wow()->patterns[5].id) << "the user pattern stays";
        EXPECT_EQ(0x10u, wow()->option_word1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WowSwoi, ::testing::ValuesIn(kSwoiCases));

/* ---- offloads ---------------------------------------------------------------------- */

TEST_F(WowSettingsTest, AnArpOffloadReusingANeighbourSolicitationIdRemovesThatOneFirst)
{
    cap(126);
    cap(127);
    up();
    // The parameters end at byte 74, after the last address at 58 to 73. Every byte gets a
    // different value, 0x80 to 0xC9, so a field copied from the wrong place cannot match.
    uint8_t ns[74] = {};
    for (uint32_t i = 0; i < sizeof(ns); i++)
        ns[i] = (uint8_t)(0x80 + i);
    ASSERT_EQ(1u, sc->sc_ops.wow_add_ns_offload(sc, 7, ns));
    ASSERT_EQ(1u, u32(wow()->ns[0].bytes));
    // Word 0 is the valid flag and word 1 the id. The fields from parameter byte 4 on move up by
    // 8, so 4 lands at 12. After the six-byte address at 44 two zero bytes pad the record, and
    // from there the shift is 10: 42 lands at 52 and 58 at 68.
    const uint8_t* r = wow()->ns[0].bytes;
    EXPECT_EQ(7u, u32(r + 4));
    EXPECT_EQ(0, std::memcmp(r + 12, ns + 4, 16));
    EXPECT_EQ(0, std::memcmp(r + 28, ns + 20, 16));
    EXPECT_EQ(0, std::memcmp(r + 44, ns + 36, 6));
    EXPECT_EQ(0, r[50] | r[51]);
    EXPECT_EQ(0, std::memcmp(r + 52, ns + 42, 16));
    EXPECT_EQ(0, std::memcmp(r + 68, ns + 58, 16));

    // Two IPv4 addresses at bytes 4 and 8 and a hardware address at 12. They also move up by 8 in
    // the record, which ends with two zero bytes at 26 and 27.
    const uint8_t arp[18] = {0, 0, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Ids are shared between the kinds of offload, so storing id 7 here has to drop the other
    // offload with that id; otherwise a removal by id would be ambiguous.
    ASSERT_EQ(1u, sc->sc_ops.wow_add_arp_offload(sc, 7, arp));
    EXPECT_EQ(0u, u32(wow()->ns[0].bytes)) << "the neighbour-solicitation offload of id 7 is gone";
    const uint8_t* a = wow()->arp[0].bytes;
    EXPECT_EQ(1u, u32(a));
    EXPECT_EQ(7u, u32(a + 4));
    EXPECT_EQ(0, std::memcmp(a + 12, arp + 4, 4));
    EXPECT_EQ(0, std::memcmp(a + 16, arp + 8, 4));
    EXPECT_EQ(0, std::memcmp(a + 20, arp + 12, 6));
    EXPECT_EQ(0, a[26] | a[27]);

    // Id 8 takes the second and last ARP record, which leaves no place for id 9.
    ASSERT_EQ(1u, sc->sc_ops.wow_add_arp_offload(sc, 8, arp));
    EXPECT_EQ(0u, sc->sc_ops.wow_add_arp_offload(sc, 9, arp)) << "both records in use";
    EXPECT_EQ(1u, sc->sc_ops.wow_remove_offload(sc, 8));
    EXPECT_EQ(0u, sc->sc_ops.wow_remove_offload(sc, 8));
}

TEST_F(WowSettingsTest, OffloadsNeedTheirCapabilities)
{
    cap(129);  // an offload feature, so the offload block exists
    up();
    // Large enough for either kind of parameters, the longer taking 74 bytes.
    uint8_t params[80] = {};
    EXPECT_EQ(0u, sc->sc_ops.wow_add_arp_offload(sc, 1, params));
    EXPECT_EQ(0u, sc->sc_ops.wow_add_ns_offload(sc, 1, params));
    EXPECT_EQ(0u, u32(wow()->arp[0].bytes));
}

TEST_F(WowSettingsTest, TheGroupKeyOffloadStoresKeysAndTheRecordFillsRekeyBytes40To107)
{
    cap(120);
    up();
    uint8_t kck[16], kek[16];
    std::memset(kck, 0x11, 16);
    std::memset(kek, 0x22, 16);
    // Every byte differs, so the checks below can tell a swap of the two words from a correct
    // split.
    const uint64_t replay = 0x0102030405060708ull;
    ASSERT_EQ(1u, sc->sc_ops.wow_add_gtk_offload(sc, 4, kck, kek, &replay));
    // The rekey area starts with the two 16-byte keys, at 0 and 16, followed by the replay counter
    // in bytes 32 to 39.
    uint8_t* rk = offload() + KEL_WOW_OFF_REKEY;
    EXPECT_EQ(0, std::memcmp(rk, kck, 16));
    EXPECT_EQ(0, std::memcmp(rk + 16, kek, 16));
    EXPECT_EQ(0x05060708u, u32(rk + 32)) << "low word first";
    EXPECT_EQ(0x01020304u, u32(rk + 36));
    EXPECT_EQ(1u, u32(offload() + KEL_WOW_OFF_GTK_VALID));
    EXPECT_EQ(4u, u32(offload() + KEL_WOW_OFF_GTK_ID));

    // Each byte holds its own offset, which makes a wrong source easy to read from a failure: the
    // halfword at 16 is 0x1110, the one at 62 is 0x3F3E.
    uint8_t rec[KEL_WOW_GTK_RECORD_BYTES];
    for (uint32_t i = 0; i < sizeof(rec); i++)
        rec[i] = (uint8_t)i;
    auto w = [&](uint32_t off) { return u32(rec + off); };
    auto h = [&](uint32_t off) { return (uint32_t)rec[off] | (uint32_t)rec[off + 1] << 8; };
    // The answer is 0 although the record is taken over; the effect shows only in the rekey area.
    EXPECT_EQ(0u, sc->sc_ops.wow_get_gtk_info(sc, rec));
    // Seventeen words fill rekey bytes 40 to 107. Halfwords of the record are widened to 32 bits,
    // so byte 60 receives 0x00001110. The order is not that of the record throughout: rekey byte
    // 96 comes from record byte 62, and 100 from 56.
    struct {
        uint32_t at;
        uint32_t value;
    } const want[] = {
        {40, w(0)}, {44, w(4)}, {48, w(8)}, {52, w(10)}, {56, w(14)}, {60, h(16)}, {64, h(18)},
        {68, (w(20) << 16) | w(24)}, {72, w(32)}, {76, w(36)}, {80, w(40)}, {84, w(44)}, {88, w(48)},
        {92, w(52)}, {96, h(62)}, {100, w(56)}, {104, w(60) & 0xFFFF},
    };
    for (const auto& e : want)
        EXPECT_EQ(e.value, u32(rk + e.at)) << "rekey byte " << e.at;
    EXPECT_EQ(0, std::memcmp(rk, kck, 16)) << "the keys stay";

    // Replacing by id; then removal clears the keys even of an invalid offload.
    std::memset(kck, 0x33, 16);
    ASSERT_EQ(1u, sc->sc_ops.wow_add_gtk_offload(sc, 4, kck, kek, &replay));
    EXPECT_EQ(0x33, rk[0]);
    // Only the valid flag is cleared by hand; the id 4 stays behind, and the removal must still
    // find it so that no keys are left over.
    std::memset(offload() + KEL_WOW_OFF_GTK_VALID, 0, 4);
    EXPECT_EQ(1u, sc->sc_ops.wow_remove_offload(sc, 4)) << "the id counts without the valid flag";
    // Bytes 0 to 39 are the two keys and the replay counter. Together with bytes 80 to 107 they
    // must be wiped, while what lies between them is kept.
    for (uint32_t i = 0; i < 40; i++)
        ASSERT_EQ(0, rk[i]) << "key byte " << i;
    for (uint32_t i = 80; i < 108; i++)
        ASSERT_EQ(0, rk[i]) << "rekey byte " << i;
    EXPECT_NE(0u, u32(rk + 40)) << "bytes 40-79 stay";
}

TEST_F(WowSettingsTest, RetrievedValuesComeBackByType)
{
    cap(120);
    up();
    // Multiplying by 7 gives neighbouring bytes different values, so a copy that starts at the
    // wrong offset does not match.
    for (uint32_t i = 0; i < 936; i++)
        offload()[i] = (uint8_t)(i * 7);
    // These type numbers are not the kinds of the chip's read-back: type 3 returns the six bytes
    // at 926, which the read-back stores from kind 4. The sixteen bytes at 140 have no row here.
    struct {
        uint32_t type;
        uint32_t at;
        uint32_t bytes;
    } const cases[] = {{0, 120, 8}, {1, 128, 8}, {2, 136, 4}, {3, 926, 6}, {4, 910, 16}, {5, 908, 2}};
    for (const auto& c : cases) {
        // Four bytes longer than the largest value, so the 0xEE behind each copy can be checked
        // within the buffer.
        uint8_t out[20];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(0u, sc->sc_ops.wow_get_info_by_type(sc, out, c.type));
        EXPECT_EQ(0, std::memcmp(out, offload() + c.at, c.bytes)) << "type " << c.type;
        EXPECT_EQ(0xEE, out[c.bytes]) << "type " << c.type << " copies no more";
    }
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // An unknown type writes nothing, so the caller's buffer keeps its earlier content.
    sc->sc_ops.wow_get_info_by_type(sc, out, 9);
    EXPECT_EQ(0xEE, out[0]);
    // The operation hands out a pointer into the offload block itself, not a copy, so it is valid
    // only as long as the block is.
    void* area = nullptr;
    sc->sc_ops.wow_get_offload_block(sc, &area);
    EXPECT_EQ(offload() + KEL_WOW_OFF_RESULT, area);
}

TEST_F(WowSettingsTest, MagicPasswordNeedsItsCapabilityAndIsZeroedWhenDisabled)
{
    up();
    const uint8_t pw[6] = {9, 8, 7, 6, 5, 4};
    EXPECT_EQ(0u, sc->sc_ops.wow_enable_magic_password(sc, pw));
    EXPECT_EQ(0u, sc->sc_ops.wow_disable_magic_and_fixed(sc));
    // Capabilities are read at the attach, so the second half needs a new device; pointers from
    // before this call must not be used again.
    free_dev();
    cap(129);
    up();
    EXPECT_EQ(1u, sc->sc_ops.wow_enable_magic_password(sc, pw));
    EXPECT_EQ(1u, sc->sc_ops.wow_magic_password_enabled(sc));
    EXPECT_EQ(1u, sc->sc_ops.wow_get_magic_password(sc));
    EXPECT_EQ(0, std::memcmp(wow()->magic_password, pw, 6));
    EXPECT_EQ(1u, sc->sc_ops.wow_disable_magic_and_fixed(sc));
    EXPECT_EQ(0u, sc->sc_ops.wow_magic_password_enabled(sc));
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(wow()->magic_password, zero, 6)) << "the password does not linger";
}

TEST_F(WowSettingsTest, TheVersionQueryHoldsTheChipAwake)
{
    up(16, 2);
    ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
    // Puts the chip to sleep first; on a chip that is already awake the test could not tell
    // whether the query wakes it.
    kel_pwrsave_fullsleep(sc);
    ASSERT_EQ(KEL_PM_FULL_SLEEP, hal_state().power_mode);
    hal_state().calls.clear();
    EXPECT_EQ(2u, sc->sc_ops.wowoffload_get_swwow_version(sc));
    const auto q = hal_state().only("wowoffload_get_swwow_version");
    ASSERT_EQ(1u, q.size());
    // The recorder notes the power mode at the moment of the call, which the final state, asleep
    // again, would not reveal.
    EXPECT_EQ(KEL_PM_AWAKE, q[0].a) << "asked with the chip awake";
    EXPECT_EQ(KEL_PM_FULL_SLEEP, hal_state().power_mode) << "and put back to sleep";
    // A hold left behind would keep the chip from going to sleep later.
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

/* ---- a device without the settings block ------------------------------------------- */

TEST_F(WowSettingsTest, WithoutTheSettingsBlockEveryOperationRefuses)
{
    // Capability 37 is left out, so the attach creates no settings block.
    attach_ok();
    ASSERT_EQ(nullptr, sc->sc_wow_info);
    std::vector<uint8_t> buf(512, 1);
    uint32_t length = 16;
    uint64_t replay = 0;
    // The outputs start at nonzero values, as does the area pointer, so a zero or null afterwards
    // proves that the operation wrote it.
    uint32_t w1 = 7, w2 = 7, w3 = 7;
    uint8_t support = 7;
    void* area = &support;
    uint32_t key_ix = 7;
    kel_dev_ops& o = sc->sc_ops;
    // Each entry reduces its operations to one number that must be 0. Answers are joined with a
    // bitwise or, so a single nonzero one shows. Where a refusal is -1, as for adding or removing
    // a pattern, 1 is added to bring it to 0. Setters are followed by their getter, to show that
    // nothing was stored.
    const std::vector<std::pair<const char*, std::function<int64_t()>>> ops_ = {
        {"114", [&] { return o.wow_offload_enabled(sc); }},
        {"115", [&] { return (int32_t)o.set_wow_enable(sc, 0); }},
        {"118", [&] { o.wow_set_enable_word(sc, 5); return o.wow_get_enable_word(sc); }},
        {"119", [&] { return o.wow_add_wakeup_pattern(sc, 1, buf.data(), buf.data(), 16) + 1; }},
        {"120", [&] { return o.wow_remove_wakeup_pattern(sc, buf.data(), buf.data()) + 1; }},
        {"122", [&] { return o.wow_get_info_field(sc); }},
        {"123", [&] { return o.wow_capability_query(sc); }},
        {"126", [&] { o.wow_set_info_if_capable(sc, 5); o.wow_set_info_u16(sc, 5); return o.wow_get_info_if_capable(sc); }},
        {"128", [&] { o.wow_set_timing(sc, 1, 2, 3); o.wow_get_timing(sc, &w1, &w2, &w3); return w1 | w2 | w3; }},
        {"129-136", [&] { return o.wow_offload_cap(sc) | o.wow_cap_hal120(sc) | o.wow_cap_hal126(sc) |
                                 o.wow_return_2a(sc) | o.wow_cap_hal127(sc) | o.wow_return_2b(sc) |
                                 o.wow_cap_hal128(sc) | o.wow_magic_packet_cap(sc); }},
        {"137-139", [&] { return o.wow_keepalive_cap(sc, 0) | o.wow_offload_supported(sc) | o.wow_magic_password_enabled(sc); }},
        {"140", [&] { return o.wow_add_gtk_offload(sc, 1, buf.data(), buf.data(), &replay); }},
        {"141-143", [&] { return o.wow_remove_offload(sc, 1) | o.wow_get_gtk_info(sc, buf.data()) |
                                 o.wow_get_info_by_type(sc, buf.data(), 1); }},
        {"144", [&] { o.wow_get_offload_block(sc, &area); return area != nullptr; }},
        {"146-147", [&] { return o.wow_set_keepalive(sc, 0, 10, 8, buf.data()) | o.wow_get_keepalive(sc, 0); }},
        {"148-151", [&] { return o.wow_enable_magic_password(sc, buf.data()) | o.wow_enable_fixed_pattern(sc, buf.data()) |
                                 o.wow_get_fixed_pattern(sc, buf.data()) | o.wow_set_wakeup_timer(sc, 10); }},
        {"152-154", [&] { return o.wow_pattern_support_query(sc, &support) | o.wow_disable_magic_and_fixed(sc) |
                                 o.wow_get_magic_password(sc); }},
        {"155-157", [&] { return o.wow_set_swoi_pattern(sc, buf.data(), buf.data(), &length) |
                                 o.wow_disable_swoi_pattern(sc) | o.wow_get_swoi_pattern(sc, buf.data(), buf.data()); }},
        {"158-159", [&] { return o.wow_add_arp_offload(sc, 1, buf.data()) | o.wow_add_ns_offload(sc, 1, buf.data()); }},
        {"160-162", [&] { return o.wow_refreshed_gtk_info(sc, &key_ix, buf.data()) | (uint32_t)o.wow_bt_patched(sc) |
                                 o.wowoffload_get_swwow_version(sc); }},
        {"163-165", [&] { return (uint32_t)o.set_nlo_profile(sc, 0, buf.data(), 4) | o.nlo_enabled(sc) | o.get_nlo_status(sc); }},
    };
    for (const auto& [slot, call] : ops_) {
        const int64_t r = call();
        // Arming is the one entry whose refusal stays -1; the cast to int32_t in its lambda keeps
        // the sign when the value widens to 64 bits.
        EXPECT_TRUE(r == 0 || (std::string(slot) == "115" && r == -1)) << "slot " << slot << " answered " << r;
    }
    EXPECT_EQ(0u, w1 | w2 | w3);
    // Waking a device that has no settings answers 0, unlike arming, which fails.
    EXPECT_EQ(0, o.wow_wakeup(sc));
    EXPECT_EQ(0u, sc->sc_flags3 & sc_nlo_enable);
}

}  // namespace
}  // namespace lmac_test
