// The kr7100 key table on the simulated kr7100: key types by cipher and
// length, the word layout, the obscuring mask, a TKIP key's MIC entry and
// the order that keeps a half-written TKIP key from decrypting, the address
// word and its valid bit, clearing, and no key byte in any message.
#include <gtest/gtest.h>

#include <string>

#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Locates a table entry's words, 32 bytes per entry from 0x8800 (entry 10 starts at 0x8940), and
// runs the key functions against them. A test builds a patterned key, hands it to the driver with
// an entry number, then looks at the registers or at the logged writes: the registers show the
// layout, the log shows the order and proves that a refused call touched nothing. Setup raises the
// table size and two feature bits by hand, and some tests lower one again to reach the other
// branch. The log has to be restarted right before the call under test, or earlier writes are
// counted too.
constexpr uint32_t entry_reg(uint32_t n, uint32_t off) { return 0x8800 + 32 * n + off; }
enum : uint32_t { KEY0 = 0, KEY1 = 4, KEY2 = 8, KEY3 = 12, KEY4 = 16, TYPE = 20, MAC0 = 24, MAC1 = 28 };

class Kr7100Keys : public Kr7100Test {
protected:
    void SetUp() override
    {
        // The state block must exist before the capability and mode fields below can be set, since
        // they live in it.
        Kr7100Test::SetUp();
        new_state();
        kh()->kh_caps.hc_keycache_size = 128;
        // Bit 12 lets AES-CCM keys through; bit 2 of kh_miscMode, set next, puts the transmit MIC
        // into a TKIP key's second entry.
        kh()->kh_caps.hc_word1 |= 1u << 12;
        k()->kh_miscMode |= 4;
        capture_prints();
    }
    static kel_hal_keyval key(uint8_t cipher, uint16_t len)
    {
        kel_hal_keyval k{};
        k.kv_type = cipher;
        k.kv_length = len;
        // Every byte is distinct and all 16 are filled whatever the length, so a swapped byte
        // shows, as does what happens to bytes beyond kv_length. The receive MIC counts from A0
        // and the transmit MIC from B0.
        for (int i = 0; i < 16; i++)
            k.kv_key[i] = static_cast<uint8_t>(0x10 + i);
        for (int i = 0; i < 8; i++) {
            k.kv_rx_mic[i] = static_cast<uint8_t>(0xA0 + i);
            k.kv_tx_mic[i] = static_cast<uint8_t>(0xB0 + i);
        }
        return k;
    }
    uint32_t peek(uint32_t n, uint32_t off) { return chip().bus().peek(entry_reg(n, off)); }
};

TEST_F(Kr7100Keys, TypesAndWordsByCipherAndLength)
{
    struct Case {
        uint8_t cipher;
        uint16_t len;
        bool ok;
        uint32_t type;
        // KEY4 takes key bytes 12-15. At length 16 the whole word 0x1F1E1D1C is kept; in the
        // shorter accepted cases just its low byte 0x1C remains.
        uint32_t key4;
    } cases[] = {
        {KH_CIPHER_WEP, 4, false, 0, 0},
        {KH_CIPHER_WEP, 5, true, 0, 0x1C},
        {KH_CIPHER_WEP, 13, true, 1, 0x1C},
        {KH_CIPHER_WEP, 16, true, 3, 0x1F1E1D1C},
        {KH_CIPHER_AES_OCB, 16, true, 5, 0x1F1E1D1C},
        {KH_CIPHER_AES_CCM, 16, true, 6, 0x1F1E1D1C},
        {KH_CIPHER_CLR, 0, true, 7, 0x1C},
        {KH_CIPHER_CKIP, 16, false, 0, 0},
        {KH_CIPHER_WAPI, 16, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cipher) + "/" + std::to_string(c.len));
        // Every case starts from a cleared entry, and clearing before the log restarts keeps these
        // writes out of the check on refused keys.
        kr7100ResetKeyCacheEntry(kh(), 3);
        log_registers();
        const kel_hal_keyval kv = key(c.cipher, c.len);
        EXPECT_EQ(kr7100SetKeyCacheEntry(kh(), 3, &kv, nullptr, false), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(writes().empty());
            continue;
        }
        // The 16 bytes are split 4, 2, 4, 2, 4 over the five words, low byte first: bytes 4-5 give
        // 0x1514 and bytes 6-9 give 0x19181716.
        EXPECT_EQ(peek(3, KEY0), 0x13121110u);
        EXPECT_EQ(peek(3, KEY1), 0x1514u);
        EXPECT_EQ(peek(3, KEY2), 0x19181716u);
        EXPECT_EQ(peek(3, KEY3), 0x1B1Au);
        EXPECT_EQ(peek(3, KEY4), c.key4);
        EXPECT_EQ(peek(3, TYPE), c.type);
        EXPECT_EQ(peek(3, MAC0), 0u);
        EXPECT_EQ(peek(3, MAC1), 0x8000u) << "no address: valid for any";
    }
}

TEST_F(Kr7100Keys, AesCcmNeedsTheCapabilityFlag)
{
    kh()->kh_caps.hc_word1 &= ~(1u << 12);
    const kel_hal_keyval kv = key(KH_CIPHER_AES_CCM, 16);
    log_registers();
    EXPECT_FALSE(kr7100SetKeyCacheEntry(kh(), 1, &kv, nullptr, false));
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(printed("AES-CCM not supported by mac rev"));
}

TEST_F(Kr7100Keys, ObscuredKeysXorOneMaskAndKeepKey1AndKey3To16Bits)
{
    const kel_hal_keyval kv = key(KH_CIPHER_WEP, 16);
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 2, &kv, nullptr, true));
    // XOR of the stored word with the known plain word yields the mask, so the test needs no copy
    // of its value; the other words must then agree with it.
    const uint32_t mask = peek(2, KEY0) ^ 0x13121110u;
    EXPECT_NE(mask, 0u);
    EXPECT_EQ(peek(2, KEY1), (0x1514u ^ mask) & 0xFFFF);
    EXPECT_EQ(peek(2, KEY2), 0x19181716u ^ mask);
    EXPECT_EQ(peek(2, KEY3), (0x1B1Au ^ mask) & 0xFFFF);
    EXPECT_EQ(peek(2, KEY4), 0x1F1E1D1Cu ^ mask);
    const kel_hal_keyval short_key = key(KH_CIPHER_WEP, 13);
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 4, &short_key, nullptr, true));
    EXPECT_EQ(peek(4, KEY0) ^ 0x13121110u, mask) << "the same mask every time";
    // With 13 bytes KEY4 carries one key byte, so the masked word is cut to 8 bits and no mask
    // bits show above it.
    EXPECT_EQ(peek(4, KEY4), (0x1Cu ^ mask) & 0xFF);
}

TEST_F(Kr7100Keys, TkipWritesTheKeyInvertedFirstAndItsMicEntry64Above)
{
    const uint8_t peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const kel_hal_keyval kv = key(KH_CIPHER_TKIP, 16);
    log_registers();
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 10, &kv, peer, false));
    const auto w = writes();
    // The address word with its valid bit goes in eighth, while KEY0 and KEY1 are still inverted,
    // so a frame matching early meets a wrong key. The true words come last, once the MIC entry at
    // 10 + 64 = 74 is complete. The address is stored shifted right by one: 0x33221100 becomes
    // 0x19910880, and 0x5544 becomes 0x2AA2, or 0xAAA2 with the valid bit. The first transmit MIC
    // word is split, its upper half in KEY1 and its lower half in KEY3.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {entry_reg(10, KEY0), ~0x13121110u},
        {entry_reg(10, KEY1), ~0x1514u},
        {entry_reg(10, KEY2), 0x19181716u},
        {entry_reg(10, KEY3), 0x1B1Au},
        {entry_reg(10, KEY4), 0x1F1E1D1Cu},
        {entry_reg(10, TYPE), 4},
        {entry_reg(10, MAC0), (0x33221100u >> 1) | (0u << 31)},
        {entry_reg(10, MAC1), (0x5544u >> 1) | 0x8000},
        {entry_reg(74, KEY0), 0xA3A2A1A0u},
        {entry_reg(74, KEY1), 0xB3B2u},
        {entry_reg(74, KEY2), 0xA7A6A5A4u},
        {entry_reg(74, KEY3), 0xB1B0u},
        {entry_reg(74, KEY4), 0xB7B6B5B4u},
        {entry_reg(74, TYPE), 7},
        {entry_reg(74, MAC0), 0},
        {entry_reg(74, MAC1), 0},
        {entry_reg(10, KEY0), 0x13121110u},
        {entry_reg(10, KEY1), 0x1514u},
    };
    EXPECT_EQ(w, expected);
    EXPECT_TRUE(kr7100IsKeyCacheEntryValid(kh(), 10));
    EXPECT_FALSE(kr7100IsKeyCacheEntryValid(kh(), 74)) << "the MIC entry matches no frame";
}

TEST_F(Kr7100Keys, TkipWithoutTheTransmitMicSlotLeavesThoseWordsZero)
{
    // Clears the bit set up in SetUp; the receive MIC is still written, in entry 5 + 64 = 69.
    k()->kh_miscMode &= ~4u;
    const kel_hal_keyval kv = key(KH_CIPHER_TKIP, 16);
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 5, &kv, nullptr, false));
    EXPECT_EQ(peek(69, KEY0), 0xA3A2A1A0u);
    EXPECT_EQ(peek(69, KEY1), 0u);
    EXPECT_EQ(peek(69, KEY3), 0u);
    EXPECT_EQ(peek(69, KEY4), 0u);
}

TEST_F(Kr7100Keys, TkipNeedsRoomForItsMicEntry)
{
    const kel_hal_keyval kv = key(KH_CIPHER_TKIP, 16);
    log_registers();
    // Entry 64 would need its MIC at 128, one past the 128-entry table; 63 is the last that fits,
    // with its MIC at 127.
    EXPECT_FALSE(kr7100SetKeyCacheEntry(kh(), 64, &kv, nullptr, false));
    EXPECT_TRUE(printed("entry 64 inappropriate for TKIP"));
    EXPECT_TRUE(kr7100SetKeyCacheEntry(kh(), 63, &kv, nullptr, false));
    // With these bits gone the MIC takes no second entry, so the upper limit for TKIP no longer
    // applies.
    k()->kh_staId1Defaults &= ~KR7100_STA_ID1_DEFAULTS;
    log_registers();
    EXPECT_TRUE(kr7100SetKeyCacheEntry(kh(), 100, &kv, nullptr, false)) << "MIC not split: any entry";
    for (const auto& w : writes())
        EXPECT_LT(w.first, entry_reg(101, 0)) << "no MIC entry";
}

TEST_F(Kr7100Keys, RangeAndAddresses)
{
    const kel_hal_keyval kv = key(KH_CIPHER_WEP, 5);
    EXPECT_FALSE(kr7100SetKeyCacheEntry(kh(), 128, &kv, nullptr, false));
    EXPECT_FALSE(kr7100ResetKeyCacheEntry(kh(), 128));
    EXPECT_FALSE(kr7100SetKeyCacheEntryMac(kh(), 200, nullptr));
    EXPECT_FALSE(kr7100IsKeyCacheEntryValid(kh(), 128));
    EXPECT_TRUE(printed("entry 128 out of range"));

    // The low bit of the first byte marks a group address. The call still succeeds and writes the
    // entry, but leaves the valid bit clear.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ASSERT_TRUE(kr7100SetKeyCacheEntryMac(kh(), 7, group));
    EXPECT_EQ(peek(7, MAC1) & 0x8000, 0u);
    EXPECT_FALSE(kr7100IsKeyCacheEntryValid(kh(), 7)) << "a group address is never valid";
    // Byte 4 is odd so that its lowest bit has to cross into MAC0 when the address is shifted. The
    // first four bytes give 2 >> 1 = 1, plus bit 31; the last two give 0x8001 >> 1 = 0x4000, plus
    // the valid bit.
    const uint8_t odd4[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x80};
    ASSERT_TRUE(kr7100SetKeyCacheEntryMac(kh(), 8, odd4));
    EXPECT_EQ(peek(8, MAC0), 0x80000001u) << "bits 1-32: byte 4 bit 0 in bit 31";
    EXPECT_EQ(peek(8, MAC1), 0x8000u | (0x8001u >> 1));
}

TEST_F(Kr7100Keys, ClearingATkipEntryClearsItsMicEntryToo)
{
    const kel_hal_keyval tkip = key(KH_CIPHER_TKIP, 16);
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 10, &tkip, nullptr, false));
    const kel_hal_keyval ccm = key(KH_CIPHER_AES_CCM, 16);
    ASSERT_TRUE(kr7100SetKeyCacheEntry(kh(), 11, &ccm, nullptr, false));
    // Entry 75 is where a MIC entry for 11 would sit, so the marker would vanish if clearing the
    // AES-CCM key reached 64 entries up.
    chip().bus().poke(entry_reg(75, KEY0), 0x1234);
    ASSERT_TRUE(kr7100ResetKeyCacheEntry(kh(), 10));
    for (uint32_t off : {KEY0, KEY1, KEY2, KEY3, KEY4, MAC0, MAC1}) {
        EXPECT_EQ(peek(10, off), 0u) << off;
    }
    // A cleared entry holds type 7, the type a clear key gets, and not zero, which is the short
    // WEP type.
    EXPECT_EQ(peek(10, TYPE), 7u);
    for (uint32_t off : {KEY0, KEY1, KEY2, KEY3})
        EXPECT_EQ(peek(74, off), 0u) << off;
    log_registers();
    ASSERT_TRUE(kr7100ResetKeyCacheEntry(kh(), 11));
    for (const auto& w : writes())
        EXPECT_LT(w.first, entry_reg(12, 0)) << "an AES-CCM entry has no second entry";
    EXPECT_EQ(peek(75, KEY0), 0x1234u);
}

TEST_F(Kr7100Keys, ReadBackAfterEveryWriteWhenAsked)
{
    k()->kh_kcReadBack = 1;
    log_registers();
    ASSERT_TRUE(kr7100SetKeyCacheEntryMac(kh(), 1, nullptr));
    const auto acc = accesses();
    // The address takes two writes, each followed by one read of 0x4010, hence four accesses with
    // the reads at 1 and 3.
    ASSERT_EQ(acc.size(), 4u);
    EXPECT_EQ(acc[1], "r 4010");
    EXPECT_EQ(acc[3], "r 4010");
}

TEST_F(Kr7100Keys, NoKeyByteInAnyMessage)
{
    for (uint8_t cipher : {KH_CIPHER_WEP, KH_CIPHER_TKIP, KH_CIPHER_AES_CCM, KH_CIPHER_CKIP}) {
        for (uint16_t len : {uint16_t(3), uint16_t(13), uint16_t(16)}) {
            const kel_hal_keyval kv = key(cipher, len);
            // A TKIP key at entry 64 and the CKIP keys are refused, so the error messages are
            // covered as well as the normal path.
            kr7100SetKeyCacheEntry(kh(), 64, &kv, nullptr, true);
            kr7100SetKeyCacheEntry(kh(), 3, &kv, nullptr, false);
            kr7100ResetKeyCacheEntry(kh(), 3);
        }
    }
    // Without a captured message the search below would pass without checking anything.
    ASSERT_FALSE(messages_.empty());
    for (const auto& m : messages_)
        for (const char* secret : {"1110", "13121110", "1514", "a0", "A0", "b0", "B0"})
            EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

}  // namespace
