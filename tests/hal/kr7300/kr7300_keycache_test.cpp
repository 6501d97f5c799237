// kr7300 key cache on the simulated chip: key types by cipher and length,
// the entry words and their write order, the MIC entry 64 places up, the
// address and valid bit, masking, the RIFS restriction while WEP or TKIP
// keys are installed, and that no key material reaches debug output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// An entry spans 32 bytes, eight 32-bit words, so the word at offset 0x14 of entry 5 sits at
// 0x8800 + 160 + 0x14 = 0x88B4.
constexpr uint32_t entry_reg(uint32_t i, uint32_t off) { return 0x8800 + 32 * i + off; }

// Bit 0 of the first byte is clear here and set in the two addresses below, which is what marks
// those as group addresses.
const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// All 16 key bytes are filled whatever len says, so a test can see what the driver does with bytes
// past the stated length. Key, receive MIC and transmit MIC use separate ranges (0xC0, 0x90 and
// 0xE0 upwards), so a register value shows which field and which byte it came from.
kel_hal_keyval key(uint8_t cipher, uint16_t len)
{
    kel_hal_keyval k{};
    k.kv_type = cipher;
    k.kv_length = len;
    for (int i = 0; i < 16; i++)
        k.kv_key[i] = (uint8_t)(0xC0 + i);
    for (int i = 0; i < 8; i++) {
        k.kv_rx_mic[i] = (uint8_t)(0x90 + i);
        k.kv_tx_mic[i] = (uint8_t)(0xE0 + i);
    }
    return k;
}

// The first argument lands in the lowest byte: le32(0xC0, 0xC1, 0xC2, 0xC3) is 0xC3C2C1C0. The
// cast on d matters because a byte of 0x80 or more shifted left by 24 does not fit in a signed
// int.
uint32_t le32(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return a | b << 8 | c << 16 | (uint32_t)d << 24; }

/* Capability 52 answering yes, so the RIFS bookkeeping runs. */
uint32_t cap52_yes(kel_hal* kh, uint32_t id, uint32_t sub, uint32_t* out)
{
    // For id 52 the answer is the return value alone and *out is left untouched; other ids go to
    // the family's own function.
    return id == 52 ? KH_CAP_YES : kr7300_get_capability(kh, id, sub, out);
}

class Kr7300Keycache : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        // Valid indexes are 0 to 127, so 63 is the highest entry whose partner 64 places up still
        // fits. The tests at 63, 64 and 128 depend on this size.
        kh()->kh_caps.hc_keycache_size = 128;
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    bool set(uint16_t i, const kel_hal_keyval& k, const uint8_t* mac = kPeer, bool masked = false)
    {
        return kh()->kh_set_key_cache_entry(kh(), i, &k, mac, masked);
    }
    // This assigns the whole field, so other mode bits are cleared too. Call it before set(),
    // since the mode decides which MIC words a TKIP key writes.
    void combined_mic(bool on) { kr_->kh_misc_mode = on ? KR7300_MISC_MODE_BIT2 : 0; }
    // The driver's writes since log_registers as (register, value).
    std::vector<std::pair<uint32_t, uint32_t>> key_writes() const { return writes(); }
};

/* ---- key types ----------------------------------------------------------------------------------- */

struct TypeCase {
    const char* desc;
    uint8_t cipher;
    uint16_t len;
    uint32_t type;
    // Expected fifth key word, at offset 0x10. The words before it take 4, 2, 4 and 2 key bytes,
    // so it starts at key byte 12, which is 0xCC. The WEP keys of 5 and 13 bytes keep only that
    // byte; the 16-byte keys keep all four, giving 0xCFCECDCC.
    uint32_t word4;
};
const TypeCase kTypeCases[] = {
    {"WEP of 5 bytes", KH_CIPHER_WEP, 5, 0, 0xCC},
    {"WEP of 13 bytes: one byte in the fifth word", KH_CIPHER_WEP, 13, 1, 0xCC},
    {"WEP of 16 bytes", KH_CIPHER_WEP, 16, 3, 0xCFCECDCC},
    {"cipher 1", KH_CIPHER_AES_OCB, 16, 5, 0xCFCECDCC},
    {"AES-CCM", KH_CIPHER_AES_CCM, 16, 6, 0xCFCECDCC},
    {"clear", KH_CIPHER_CLR, 0, 7, 0},
};

TEST_F(Kr7300Keycache, KeyTypeFollowsCipherAndLength)
{
    // Without this bit the driver refuses AES-CCM, as the refusal table below expects, and the
    // AES-CCM row would fail.
    kh()->kh_caps.hc_word1 = KR7300_CAP1_AES_CCM;
    for (const TypeCase& c : kTypeCases) {
        SCOPED_TRACE(c.desc);
        ASSERT_TRUE(set(5, key(c.cipher, c.len)));
        EXPECT_EQ(reg(entry_reg(5, 0x14)), c.type);
        EXPECT_EQ(reg(entry_reg(5, 0x00)), le32(0xC0, 0xC1, 0xC2, 0xC3));
        EXPECT_EQ(reg(entry_reg(5, 0x04)), 0xC5C4u);
        EXPECT_EQ(reg(entry_reg(5, 0x08)), le32(0xC6, 0xC7, 0xC8, 0xC9));
        EXPECT_EQ(reg(entry_reg(5, 0x0C)), 0xCBCAu);
        // The clear case has length 0 and its fifth word is not checked, so the 0 in its table row
        // is never compared.
        if (c.len) {
            EXPECT_EQ(reg(entry_reg(5, 0x10)), c.word4);
        }
    }
}

struct RefuseCase {
    const char* desc;
    uint8_t cipher;
    uint16_t len;
    uint16_t entry;
    const char* message;
};
// Entry 64 is the first that TKIP and WAPI cannot use, because 64 + 64 = 128 is already past the
// last index. The AES-CCM row relies on the capability bit not being set by the fixture.
const RefuseCase kRefuseCases[] = {
    {"WEP below 5 bytes", KH_CIPHER_WEP, 4, 1, "kr7300_set_key_cache_entry: WEP key length 4 too small"},
    {"AES-CCM without the capability", KH_CIPHER_AES_CCM, 16, 1,
     "kr7300_set_key_cache_entry: AES-CCM not supported by mac rev 0x3"},
    {"unknown cipher", 3, 16, 1, "kr7300_set_key_cache_entry: cipher 3 not supported"},
    {"TKIP without room for its MIC entry", KH_CIPHER_TKIP, 16, 64,
     "kr7300_set_key_cache_entry: entry 64 inappropriate for TKIP"},
    {"WAPI without room for its MIC entry", KH_CIPHER_WAPI, 16, 64,
     "kr7300_set_key_cache_entry: entry 64 inappropriate for WAPI"},
    {"entry out of range", KH_CIPHER_WEP, 5, 128, "kr7300_set_key_cache_entry: entry 128 out of range"},
};

TEST_F(Kr7300Keycache, RefusedKeysWriteNothing)
{
    capture_prints();
    combined_mic(true);
    for (const RefuseCase& c : kRefuseCases) {
        SCOPED_TRACE(c.desc);
        // Restarting the log for each case ties the empty-writes check to that case alone.
        log_registers();
        EXPECT_FALSE(set(c.entry, key(c.cipher, c.len)));
        EXPECT_TRUE(writes().empty());
        EXPECT_TRUE(printed(c.message));
    }
}

/* ---- addresses ----------------------------------------------------------------------------------- */

TEST_F(Kr7300Keycache, AddressIsShiftedRightByOneAndAGroupAddressLeavesTheEntryInvalid)
{
    ASSERT_TRUE(kh()->kh_set_key_cache_entry_mac(kh(), 9, kPeer));
    // The address is read as a little-endian 48-bit number. Halved, it is 0x2AA219910881: the low
    // word is 0x19910881 and the high word 0x2AA2, or 0xAAA2 with the valid bit. The shift drops
    // the group bit and leaves bit 15 of the high word free for the valid flag.
    const uint64_t a = 0x554433221102ull >> 1;
    EXPECT_EQ(reg(entry_reg(9, 0x18)), (uint32_t)a);
    EXPECT_EQ(reg(entry_reg(9, 0x1C)), (uint32_t)(a >> 32) | 0x8000u);
    EXPECT_TRUE(kh()->kh_is_key_cache_entry_valid(kh(), 9));

    // The call still reports success for a group address; only the valid bit tells the difference.
    ASSERT_TRUE(kh()->kh_set_key_cache_entry_mac(kh(), 9, kGroup));
    EXPECT_EQ(reg(entry_reg(9, 0x1C)) & 0x8000, 0u);
    EXPECT_FALSE(kh()->kh_is_key_cache_entry_valid(kh(), 9));

    ASSERT_TRUE(kh()->kh_set_key_cache_entry_mac(kh(), 9, nullptr));
    EXPECT_EQ(reg(entry_reg(9, 0x18)), 0u);
    EXPECT_EQ(reg(entry_reg(9, 0x1C)), 0x8000u) << "no address: valid, address 0";
    EXPECT_TRUE(kh()->kh_is_key_cache_entry_valid(kh(), 9));

    // 128 is the first index past the end, and both the setter and the query answer false for it.
    EXPECT_FALSE(kh()->kh_set_key_cache_entry_mac(kh(), 128, kPeer));
    EXPECT_FALSE(kh()->kh_is_key_cache_entry_valid(kh(), 128));
}

TEST_F(Kr7300Keycache, TypeWordCarriesTheSecondByteTheProxyRuleAndTheChipsBit9)
{
    // Bits 0 to 9 all start set, so the checks below show that the driver replaces bits 0 to 8 and
    // carries over bit 9 alone.
    chip().bus().poke(entry_reg(3, 0x14), 0x3FF);
    kel_hal_keyval k = key(KH_CIPHER_WEP | KH_KEY_PROXY, 5);
    k.kv_type_ext = 0xFA;
    ASSERT_TRUE(set(3, k));
    // WEP of 5 bytes is type 0, the proxy mark adds 0x10, the low four bits of 0xFA give 0xA << 5
    // = 0x140, and bit 9 adds 0x200: 0x350 in all. The upper four bits of the extension byte must
    // not reach the word.
    EXPECT_EQ(reg(entry_reg(3, 0x14)), 0u | 0x10 | 0xA << 5 | 1u << 9);
    ASSERT_TRUE(set(3, k, kBroadcast));
    EXPECT_EQ(reg(entry_reg(3, 0x14)) & 0x10, 0u) << "a broadcast proxy key is not marked";
}

/* ---- TKIP and WAPI ------------------------------------------------------------------------------- */

struct MicCase {
    const char* desc;
    bool combined;
    uint32_t mic[5];
};
// With the combined entry, receive MIC bytes fill words 0 and 2, and transmit bytes fill the rest
// out of sequence: bytes 2 and 3 in word 1, 0 and 1 in word 3, 4 to 7 in word 4. Otherwise the
// transmit words are written as 0.
const MicCase kMicCases[] = {
    {"combined MIC entry", true,
     {le32(0x90, 0x91, 0x92, 0x93), 0xE3E2, le32(0x94, 0x95, 0x96, 0x97), 0xE1E0, le32(0xE4, 0xE5, 0xE6, 0xE7)}},
    {"receive MIC only", false, {le32(0x90, 0x91, 0x92, 0x93), 0, le32(0x94, 0x95, 0x96, 0x97), 0, 0}},
};

TEST_F(Kr7300Keycache, TkipAt63UsesEntries63And127InTheirWriteOrder)
{
    for (const MicCase& c : kMicCases) {
        SCOPED_TRACE(c.desc);
        combined_mic(c.combined);
        // Sets bit 9 in the MIC entry's type word ahead of the key, so the expected 7 | 1 << 9
        // shows that the bit is kept there as well.
        chip().bus().poke(entry_reg(127, 0x14), 1u << 9);
        log_registers();
        ASSERT_TRUE(set(63, key(KH_CIPHER_TKIP, 16), kPeer, true));

        const uint32_t k0 = le32(0xC0, 0xC1, 0xC2, 0xC3), k1 = 0xC5C4;
        const uint32_t m = (uint32_t)KR7300_KEY_MASK_BYTE * 0x01010101u;
        const uint64_t a = 0x554433221102ull >> 1;
        // The order is part of the contract. Entry 63 becomes valid before its MIC words exist, so
        // its first two words go in complemented and the entry holds a wrong key until entry 127
        // is complete. Writing the true words earlier would expose a usable key without its MIC.
        // Entry 127 gets address 0 with the valid bit clear, so it never matches as a key of its
        // own.
        const std::vector<std::pair<uint32_t, uint32_t>> expect = {
            {entry_reg(63, 0x00), ~(k0 ^ m)},
            {entry_reg(63, 0x04), ~(k1 ^ m)},
            {entry_reg(63, 0x08), le32(0xC6, 0xC7, 0xC8, 0xC9) ^ m},
            {entry_reg(63, 0x0C), 0xCBCAu ^ m},
            {entry_reg(63, 0x10), le32(0xCC, 0xCD, 0xCE, 0xCF) ^ m},
            {entry_reg(63, 0x14), 4},
            {entry_reg(63, 0x18), (uint32_t)a},
            {entry_reg(63, 0x1C), (uint32_t)(a >> 32) | 0x8000},
            {entry_reg(127, 0x00), c.mic[0]},
            {entry_reg(127, 0x04), c.mic[1]},
            {entry_reg(127, 0x08), c.mic[2]},
            {entry_reg(127, 0x0C), c.mic[3]},
            {entry_reg(127, 0x10), c.mic[4]},
            {entry_reg(127, 0x14), 7 | 1u << 9},
            {entry_reg(127, 0x18), 0},
            {entry_reg(127, 0x1C), 0},
            {entry_reg(63, 0x00), k0 ^ m},
            {entry_reg(63, 0x04), k1 ^ m},
        };
        EXPECT_EQ(key_writes(), expect) << "MIC words unmasked; the true first words last";
    }
}

TEST_F(Kr7300Keycache, ResettingATkipEntryClearsItsMicKeysButNotTheMicTypeWord)
{
    combined_mic(true);
    ASSERT_TRUE(set(10, key(KH_CIPHER_TKIP, 16)));
    ASSERT_TRUE(kh()->kh_reset_key_cache_entry(kh(), 10));
    for (uint32_t off = 0; off < 0x14; off += 4)
        EXPECT_EQ(reg(entry_reg(10, off)), 0u) << off;
    // A reset entry reads type 7, the same value a clear key gets, rather than 0, which would be
    // the type of a 5-byte WEP key.
    EXPECT_EQ(reg(entry_reg(10, 0x14)), 7u);
    EXPECT_EQ(reg(entry_reg(10, 0x1C)), 0u);
    // Entry 74 is 10 + 64. The loop stops before offset 0x10 because the reset clears only the
    // first four words there.
    for (uint32_t off = 0; off < 0x10; off += 4)
        EXPECT_EQ(reg(entry_reg(74, off)), 0u) << off;
    EXPECT_EQ(reg(entry_reg(74, 0x10)), le32(0xE4, 0xE5, 0xE6, 0xE7)) << "+0x10 is left";
    EXPECT_EQ(reg(entry_reg(74, 0x14)), 7u);
}

struct MicResetCase {
    uint16_t entry;
    bool mic_cleared;   // its MIC entry, 64 places up, lies inside the cache
};

TEST_F(Kr7300Keycache, ResettingATkipEntryTouchesItsMicEntryOnlyInsideTheCache)
{
    kh()->kh_caps.hc_keycache_size = 100;
    // With 100 entries, 35 + 64 = 99 is the last index and 36 + 64 = 100 the first one outside, so
    // the pair tests both sides of the limit.
    const MicResetCase cases[] = {{35, true}, {36, false}};
    for (const MicResetCase& c : cases) {
        SCOPED_TRACE(c.entry);
        // Poking the type word is enough to make the reset treat the entry as TKIP; no key has to
        // be installed first.
        chip().bus().poke(entry_reg(c.entry, 0x14), 4);  // a TKIP entry
        log_registers();
        ASSERT_TRUE(kh()->kh_reset_key_cache_entry(kh(), c.entry));
        bool mic = false, beyond = false;
        for (const auto& [r, v] : key_writes()) {
            // The range covers all eight words of the partner entry, so a write to any one of them
            // counts.
            mic |= r >= entry_reg(c.entry + 64u, 0) && r < entry_reg(c.entry + 65u, 0);
            beyond |= r >= entry_reg(100, 0);
        }
        EXPECT_EQ(c.mic_cleared, mic);
        EXPECT_FALSE(beyond) << "nothing past the cache's last entry";
    }
}

TEST_F(Kr7300Keycache, WapiWritesItsSecondKeyMaskedIntoTheMicEntry)
{
    combined_mic(true);
    ASSERT_TRUE(set(20, key(KH_CIPHER_WAPI, 16), kPeer, true));
    const uint32_t m = (uint32_t)KR7300_KEY_MASK_BYTE * 0x01010101u;
    // The receive and transmit MIC fields together act as one 16-byte second key, split 4, 2, 4,
    // 2, 4 like an ordinary key. The third word therefore spans both fields: 0x96, 0x97, 0xE0,
    // 0xE1. Unlike TKIP's MIC words, these are masked.
    EXPECT_EQ(reg(entry_reg(84, 0x00)), le32(0x90, 0x91, 0x92, 0x93) ^ m);
    EXPECT_EQ(reg(entry_reg(84, 0x04)), 0x9594u ^ m);
    EXPECT_EQ(reg(entry_reg(84, 0x08)), le32(0x96, 0x97, 0xE0, 0xE1) ^ m);
    EXPECT_EQ(reg(entry_reg(84, 0x0C)), 0xE3E2u ^ m);
    EXPECT_EQ(reg(entry_reg(84, 0x10)), le32(0xE4, 0xE5, 0xE6, 0xE7) ^ m);
    EXPECT_EQ(reg(entry_reg(84, 0x14)), 7u);
    EXPECT_EQ(reg(entry_reg(20, 0x14)), 5u);
    EXPECT_EQ(reg(entry_reg(20, 0x00)), le32(0xC0, 0xC1, 0xC2, 0xC3) ^ m) << "true words at the end";
    EXPECT_NE(reg(0x8344) & (1u << 18), 0u);
    EXPECT_EQ(kr_->kh_key_cipher, KH_CIPHER_WAPI);
}

/* ---- RIFS ------------------------------------------------------------------------------------------ */

class Kr7300KeyRifs : public Kr7300Keycache {
protected:
    void SetUp() override
    {
        Kr7300Keycache::SetUp();
        // The bookkeeping needs a current channel, a yes for capability 52 and a WEP or TKIP key;
        // the last test of this group takes the first two away in turn.
        kh()->kh_curchan = add_channel(2412, CHANNEL_G);
        kh()->kh_get_capability = cap52_yes;
        kr_->kh_rifs_enabled = 1;
        kh()->kh_caps.hc_word1 = KR7300_CAP1_AES_CCM;
    }
    bool rifs_on() const { return kr_->kh_rifs_enabled == 1; }
};

TEST_F(Kr7300KeyRifs, RifsIsOffFromTheFirstWepOrTkipKeyUntilTheLastIsRemoved)
{
    ASSERT_TRUE(set(1, key(KH_CIPHER_AES_CCM, 16)));
    EXPECT_TRUE(rifs_on()) << "AES keys leave RIFS alone";
    ASSERT_TRUE(set(2, key(KH_CIPHER_WEP, 5)));
    EXPECT_FALSE(rifs_on());
    ASSERT_TRUE(set(3, key(KH_CIPHER_TKIP, 16)));
    // The TKIP key counts once although it also fills the MIC entry at 67.
    EXPECT_EQ(kr_->kh_rifs_key_count, 2u);
    ASSERT_TRUE(set(4, key(KH_CIPHER_WEP | KH_KEY_PROXY, 5)));
    EXPECT_EQ(kr_->kh_rifs_key_count, 2u) << "a proxy key never counts";

    // The keys that were not counted go first. If removing either lowered the count, it would fall
    // from 2 to 1, removing entry 2 would bring it to 0, and RIFS would come back while the TKIP
    // key is still installed.
    kh()->kh_reset_key_cache_entry(kh(), 4);
    kh()->kh_reset_key_cache_entry(kh(), 1);
    kh()->kh_reset_key_cache_entry(kh(), 2);
    EXPECT_FALSE(rifs_on());
    kh()->kh_reset_key_cache_entry(kh(), 3);
    EXPECT_TRUE(rifs_on());
    EXPECT_EQ(kr_->kh_rifs_key_count, 0u);
    kh()->kh_reset_key_cache_entry(kh(), 2);
    EXPECT_EQ(kr_->kh_rifs_key_count, 0u) << "an empty entry removed again does not count below 0";
    // Counting starts afresh after reaching 0, so a new WEP key turns RIFS off again.
    ASSERT_TRUE(set(5, key(KH_CIPHER_WEP, 13)));
    EXPECT_FALSE(rifs_on());
}

TEST_F(Kr7300KeyRifs, ChipsThatDoNotRestrictRifsCountNothing)
{
    kh()->kh_get_capability = kr7300_get_capability;  // the family answers 13 for capability 52
    ASSERT_TRUE(set(2, key(KH_CIPHER_WEP, 5)));
    EXPECT_TRUE(rifs_on());
    EXPECT_EQ(kr_->kh_rifs_key_count, 0u);
    // With the capability answering yes again, the missing channel is the only thing left that can
    // stop the count.
    kh()->kh_get_capability = cap52_yes;
    kh()->kh_curchan = nullptr;
    ASSERT_TRUE(set(2, key(KH_CIPHER_WEP, 5)));
    EXPECT_EQ(kr_->kh_rifs_key_count, 0u) << "no channel, no bookkeeping";
}

/* ---- secrets ---------------------------------------------------------------------------------------- */

TEST_F(Kr7300Keycache, NoKeyByteReachesDebugOutputEvenWithTheWriteTrace)
{
    capture_prints();
    plat::capture_debug_prints(true);
    combined_mic(true);
    const uint32_t saved_level = kel_hal_reg_write_trace_level;
    kel_hal_reg_write_trace_level = 2;
    std::vector<std::string> traced;
    // Entry 94 is the MIC entry of 30. Offsets 0 to 0x10 are the five words that hold key or MIC
    // bytes.
    for (uint32_t i : {30u, 94u}) {
        for (uint32_t off = 0; off < 0x14; off += 4) {
            chip().bus().on_write(entry_reg(i, off), [this, &traced](uint32_t r, uint32_t v) {
                // The handler stores the value itself, then copies the print text at that moment,
                // so the output is examined write by write and not only at the end.
                chip().bus().poke(r, v);
                traced.push_back(kel_hal_print_text());  // what the trace said about this write
            });
        }
    }
    const uint8_t ciphers[] = {KH_CIPHER_WEP, KH_CIPHER_TKIP, KH_CIPHER_WAPI};
    for (uint8_t cipher : ciphers) {
        ASSERT_TRUE(set(30, key(cipher, 16)));
        // The second call repeats the key with masking on, and the reset that follows covers the
        // clearing path for each cipher.
        ASSERT_TRUE(set(30, key(cipher, 16), kPeer, true));
        kh()->kh_reset_key_cache_entry(kh(), 30);
    }
    kel_hal_reg_write_trace_level = saved_level;

    std::vector<std::string> texts = messages();
    texts.insert(texts.end(), traced.begin(), traced.end());
    for (const plat::DebugPrint& p : plat::debug_prints())
        texts.push_back(p.text);
    plat::capture_debug_prints(false);
    // Without this check the search below could pass simply because no watched write had been
    // seen.
    ASSERT_FALSE(traced.empty());
    for (const std::string& t : texts) {
        // The fragments are key and MIC words as they would print in hex, such as c3c2c1c0 for the
        // first key word, plus c0c1c2c3 for the same bytes dumped in memory order.
        for (const char* frag : {"c3c2c1c0", "c0c1c2c3", "c5c4", "cfcecdcc", "93929190", "e7e6e5e4", "e3e2"})
            EXPECT_EQ(t.find(frag), std::string::npos) << t;
    }
}

}  // namespace
