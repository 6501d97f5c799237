// kr7200 key cache on the simulated kr7200 (its register RAM at 0x8800):
// key types by cipher and length, the TKIP MIC entry and its write order,
// the second key of cipher 6, the address words, reset, and RIFS held off
// by WEP and TKIP keys on MAC 0x40. No key byte reaches the debug output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_keycache.h"
#include "kdl/os/win_nwf/kdl_print.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "tests/support/os_layer.h"

namespace {

using kr7200_test::Kr7200Test;

// Fixture for the key-cache tests: SetUp() gives each test 128 entries and the two switches the
// expected values depend on, word() reads an entry back from the register RAM without going
// through the driver, and key() builds a key whose bytes tell their own position. A test that
// needs a switch off clears it itself.
class Kr7200KeyTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        ASSERT_NE(new_state(), nullptr);
        kh()->kh_caps.hc_keycache_size = 128;
        // AES-CCM keys are refused without this capability bit, as the end of
        // KeyTypeByCipherAndLength shows.
        kh()->kh_caps.hc_word1 |= 0x1000;
        // With this bit the MIC entry carries the transmit MIC beside the receive MIC; the TKIP
        // test clears it to get the receive-only layout.
        kr()->kh_misc_mode |= KR7200_MISC_MODE_BIT2;
    }
    uint32_t word(uint32_t entry, uint32_t w) { return chip().bus().peek(KR7200_KEY_REG(entry, w)); }
    // Bytes run A0..AF for the key, 10..17 for the receive MIC and 20..27 for the transmit MIC, so
    // an expected word names its source: 0xA3A2A1A0 is key bytes 0-3 with the lowest byte first,
    // 0x2322 is transmit MIC bytes 2 and 3. All 16 key bytes are filled whatever len says.
    static kel_hal_keyval key(uint8_t cipher, uint16_t len)
    {
        kel_hal_keyval k{};
        k.kv_type = cipher;
        k.kv_length = len;
        for (int i = 0; i < 16; i++)
            k.kv_key[i] = (uint8_t)(0xA0 + i);
        for (int i = 0; i < 8; i++) {
            k.kv_rx_mic[i] = (uint8_t)(0x10 + i);
            k.kv_tx_mic[i] = (uint8_t)(0x20 + i);
        }
        return k;
    }
    const uint8_t peer_[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

TEST_F(Kr7200KeyTest, KeyTypeByCipherAndLength)
{
    struct Case {
        uint8_t cipher;
        uint16_t len;
        bool ok;
        uint32_t type;
        uint32_t w4;
    };
    // Word 4 shows where the length matters: a 16-byte key keeps bytes 12-15, 0xAFAEADAC, while
    // the shorter WEP keys and the clear entry keep byte 12 alone, 0xAC.
    const Case cases[] = {
        {KH_CIPHER_WEP, 5, true, 0, 0xAC},
        {KH_CIPHER_WEP, 13, true, 1, 0xAC},
        {KH_CIPHER_WEP, 16, true, 3, 0xAFAEADAC},
        {KH_CIPHER_WEP, 4, false, 0, 0},
        {KH_CIPHER_AES_OCB, 16, true, 5, 0xAFAEADAC},
        {KH_CIPHER_AES_CCM, 16, true, 6, 0xAFAEADAC},
        {KH_CIPHER_CLR, 0, true, 7, 0xAC},
        {KH_CIPHER_CKIP, 16, false, 0, 0},
        {9, 16, false, 0, 0},
    };
    for (const Case& c : cases) {
        chip().bus().reset();
        // The log starts afresh for each case, so an empty log after a refusal speaks for that
        // case alone.
        log_registers();
        kel_hal_keyval k = key(c.cipher, c.len);
        EXPECT_EQ(kr7200SetKeyCacheEntry(kh(), 3, &k, peer_, false), c.ok) << int(c.cipher) << "/" << c.len;
        if (!c.ok) {
            EXPECT_TRUE(writes().empty()) << "nothing written";
            continue;
        }
        EXPECT_EQ(word(3, 5), c.type) << int(c.cipher) << "/" << c.len;
        // A key is spread as 4, 2, 4, 2 and 4 bytes over words 0 to 4, hence the 16-bit values in
        // words 1 and 3.
        EXPECT_EQ(word(3, 0), 0xA3A2A1A0u);
        EXPECT_EQ(word(3, 1), 0xA5A4u);
        EXPECT_EQ(word(3, 2), 0xA9A8A7A6u);
        EXPECT_EQ(word(3, 3), 0xABAAu);
        EXPECT_EQ(word(3, 4), c.w4);
        // The remembered type is the cipher the caller passed, not the number written to word 5.
        EXPECT_EQ(kr()->kh_last_key_type, c.cipher);
    }
    /* AES-CCM needs the capability. */
    kh()->kh_caps.hc_word1 &= ~0x1000u;
    kel_hal_keyval k = key(KH_CIPHER_AES_CCM, 16);
    EXPECT_FALSE(kr7200SetKeyCacheEntry(kh(), 3, &k, peer_, false));
    EXPECT_FALSE(kr7200SetKeyCacheEntry(kh(), 128, &k, peer_, false)) << "out of range";
}

TEST_F(Kr7200KeyTest, TkipWritesItsMicEntryBetweenInvertedAndTrueWords)
{
    kel_hal_keyval k = key(KH_CIPHER_TKIP, 16);
    log_registers();
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 10, &k, peer_, false));
    // Until the MIC is in place the entry holds the complement, 0x5C5D5E5F for word 0, so the true
    // words 0 and 1 do not stand beside an unfinished MIC entry.
    EXPECT_EQ(writes_to(KR7200_KEY_REG(10, 0)), (std::vector<uint32_t>{~0xA3A2A1A0u, 0xA3A2A1A0u}));
    EXPECT_EQ(writes_to(KR7200_KEY_REG(10, 1)), (std::vector<uint32_t>{~0xA5A4u, 0xA5A4u}));
    /* The true words come last, after the MIC entry. */
    const auto w = writes();
    // back() on an empty vector is undefined, so the test stops here if nothing was written.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().first, KR7200_KEY_REG(10, 1));
    size_t mic_last = 0, true_first = w.size();
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].first >= KR7200_KEY_REG(74, 0) && w[i].first <= KR7200_KEY_REG(74, 7))
            mic_last = i;
        // The value is compared as well as the address, because the inverted word went to the same
        // register earlier.
        if (w[i].first == KR7200_KEY_REG(10, 0) && w[i].second == 0xA3A2A1A0u)
            true_first = i;
    }
    EXPECT_LT(mic_last, true_first);
    EXPECT_EQ(word(10, 5), 4u);
    /* Combined MIC layout in entry 74. */
    EXPECT_EQ(word(74, 0), 0x13121110u);
    // The first four transmit MIC bytes, 0x23222120 as a word, are split: the upper half goes to
    // word 1 and the lower half to word 3. The receive MIC fills words 0 and 2, and word 4 takes
    // transmit bytes 4-7.
    EXPECT_EQ(word(74, 1), 0x2322u);
    EXPECT_EQ(word(74, 2), 0x17161514u);
    EXPECT_EQ(word(74, 3), 0x2120u);
    EXPECT_EQ(word(74, 4), 0x27262524u);
    // Type 7 is what the clear cipher gets too. With word 7 at 0 the entry also lacks bit 15, the
    // valid bit, so it does not pass for a peer's entry.
    EXPECT_EQ(word(74, 5), 7u);
    EXPECT_EQ(word(74, 6), 0u);
    EXPECT_EQ(word(74, 7), 0u);

    /* Receive-only layout without misc-mode bit 2. */
    kr()->kh_misc_mode &= ~KR7200_MISC_MODE_BIT2;
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 11, &k, peer_, false));
    // The MIC of entry 11 is in 11 + 64 = 75; the three words checked are the ones that held
    // transmit MIC bytes above.
    EXPECT_EQ(word(75, 1), 0u);
    EXPECT_EQ(word(75, 3), 0u);
    EXPECT_EQ(word(75, 4), 0u);

    /* No room for the MIC entry: refused, nothing written. */
    log_registers();
    // 70 + 64 = 134 lies beyond the 128 entries. The check has to come before the first write, or
    // a key without its MIC would be left behind.
    EXPECT_FALSE(kr7200SetKeyCacheEntry(kh(), 70, &k, peer_, false));
    EXPECT_TRUE(writes().empty());

    /* Reset clears words 0-3 of the MIC entry and leaves its type. */
    ASSERT_TRUE(kr7200ResetKeyCacheEntry(kh(), 10));
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(word(10, i), 0u);
    EXPECT_EQ(word(10, 5), 7u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(word(74, i), 0u);
    EXPECT_EQ(word(74, 4), 0x27262524u);
    EXPECT_EQ(word(74, 5), 7u);
    EXPECT_FALSE(kr7200ResetKeyCacheEntry(kh(), 128));
}

TEST_F(Kr7200KeyTest, SecondKeyOfCipherSixNeedsItsEntry)
{
    kel_hal_keyval k = key(KH_CIPHER_WAPI, 16);
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 5, &k, peer_, false));
    EXPECT_EQ(word(5, 5), 5u);
    EXPECT_EQ(word(5, 0), 0xA3A2A1A0u);
    // The second key is the two MIC fields end to end, laid out like a first key. Word 2 crosses
    // the seam: receive bytes 0x16, 0x17 and transmit bytes 0x20, 0x21 read as 0x21201716.
    EXPECT_EQ(word(69, 0), 0x13121110u);
    EXPECT_EQ(word(69, 1), 0x1514u);
    EXPECT_EQ(word(69, 2), 0x21201716u);
    EXPECT_EQ(word(69, 4), 0x27262524u);
    EXPECT_EQ(word(69, 5), 7u);
    // Setting such a key also turns on bit 18 of 0x8344, which lies outside the key RAM.
    EXPECT_EQ(chip().bus().peek(0x8344) & 0x40000, 0x40000u);

    /* From entry 64 on, entry + 64 lies past the cache (0x9800: baseband
       registers): refused with nothing written. */
    log_registers();
    // 64 + 64 = 128, and at 32 bytes an entry 0x8800 + 128 * 32 = 0x9800. Entry 63 is the last one
    // with room for a second key.
    EXPECT_FALSE(kr7200SetKeyCacheEntry(kh(), 64, &k, peer_, false));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7200KeyTest, AddressWordsAndTheValidBit)
{
    kel_hal_keyval k = key(KH_CIPHER_CLR, 0);
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 1, &k, peer_, false));
    /* A = 0x554433221102: word 0 = A >> 1, word 1 = A >> 33 with bit 15. */
    EXPECT_EQ(word(1, 6), (uint32_t)(0x554433221102ull >> 1));
    // For peer_ the words are 0x19910881 and 0x2AA2 | 0x8000 = 0xAAA2. Address bits 33-47 fill 15
    // bits, which leaves bit 15 free for the valid flag.
    EXPECT_EQ(word(1, 7), (uint32_t)(0x554433221102ull >> 33) | 0x8000);
    EXPECT_TRUE(kr7200IsKeyCacheEntryValid(kh(), 1));

    // Bit 0 of the first byte marks a group address. The shift by one drops it from the words, so
    // the cleared bit 15 is what keeps the entry from counting as valid.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ASSERT_TRUE(kr7200SetKeyCacheEntryMac(kh(), 2, group));
    EXPECT_EQ(word(2, 7) & 0x8000, 0u);
    EXPECT_FALSE(kr7200IsKeyCacheEntryValid(kh(), 2));

    // A null address is accepted and stored as zeros with the valid bit set, unlike a group
    // address.
    ASSERT_TRUE(kr7200SetKeyCacheEntryMac(kh(), 3, nullptr));
    EXPECT_EQ(word(3, 6), 0u);
    EXPECT_EQ(word(3, 7), 0x8000u);
    EXPECT_FALSE(kr7200SetKeyCacheEntryMac(kh(), 128, peer_));
    EXPECT_FALSE(kr7200IsKeyCacheEntryValid(kh(), 128));
}

TEST_F(Kr7200KeyTest, ProxyBitUnlessBroadcast)
{
    kel_hal_keyval k = key(KH_CIPHER_CLR | KH_KEY_PROXY, 0);
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    kr7200SetKeyCacheEntry(kh(), 1, &k, peer_, false);
    // 0x10 is the proxy bit on top of type 7. The flag shares kv_type with the cipher, so it has
    // to be split off before the cipher is looked up.
    EXPECT_EQ(word(1, 5), 0x17u);
    // A missing address does not count as broadcast, so the proxy bit stays.
    kr7200SetKeyCacheEntry(kh(), 1, &k, nullptr, false);
    EXPECT_EQ(word(1, 5), 0x17u);
    kr7200SetKeyCacheEntry(kh(), 1, &k, bcast, false);
    EXPECT_EQ(word(1, 5), 0x7u);
}

TEST_F(Kr7200KeyTest, WepAndTkipKeysHoldRifsOffOnMac40)
{
    kh()->kh_mac_version = 0x40;
    // kh_curchan will point at this local, so it has to live as long as the calls below.
    kel_hal_chan_entry chan = entry(5180, CHANNEL_A | CHANNEL_HT20);
    kh()->kh_curchan = &chan;
    kr()->kh_rifs_enabled = 1;
    // A recognisable value, which must be in 0x9918 once RIFS is on again.
    chip().bus().poke(0x9918, 0x1234);

    kel_hal_keyval wep = key(KH_CIPHER_WEP, 5);
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 1, &wep, peer_, false));
    EXPECT_EQ(kr()->kh_rifs_enabled, 0u) << "RIFS off from the first WEP key";
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 2, &wep, peer_, false));
    kel_hal_keyval ccm = key(KH_CIPHER_AES_CCM, 16);
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 3, &ccm, peer_, false));
    EXPECT_EQ(kr()->kh_rifs_key_count, 2u) << "CCM keys do not count";

    ASSERT_TRUE(kr7200ResetKeyCacheEntry(kh(), 1));
    EXPECT_EQ(kr()->kh_rifs_enabled, 0u) << "one WEP key left";
    // Dropping the CCM key must not lower the count: over the three resets it goes from 2 to 1,
    // stays at 1, then reaches 0, and RIFS returns.
    ASSERT_TRUE(kr7200ResetKeyCacheEntry(kh(), 3));
    EXPECT_EQ(kr()->kh_rifs_key_count, 1u);
    ASSERT_TRUE(kr7200ResetKeyCacheEntry(kh(), 2));
    EXPECT_EQ(kr()->kh_rifs_enabled, 1u) << "on again when the last goes";
    EXPECT_EQ(chip().bus().peek(0x9918), 0x1234u);
    /* A stray reset does not wrap the count. */
    chip().bus().poke(KR7200_KEY_REG(9, 5), 0);
    ASSERT_TRUE(kr7200ResetKeyCacheEntry(kh(), 9));
    EXPECT_EQ(kr()->kh_rifs_key_count, 0u);

    /* Other MAC versions: no coupling. */
    kh()->kh_mac_version = 0x80;
    ASSERT_TRUE(kr7200SetKeyCacheEntry(kh(), 1, &wep, peer_, false));
    EXPECT_EQ(kr()->kh_rifs_key_count, 0u);
    EXPECT_EQ(kr()->kh_rifs_enabled, 1u);
}

TEST_F(Kr7200KeyTest, KeySearchAlwaysAndNoKeyBytesInTheDebugOutput)
{
    kr7200_enable_keysearch_always(kh(), true);
    EXPECT_EQ(chip().bus().peek(0x8120) & 0x10000000, 0x10000000u);
    kr7200_enable_keysearch_always(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x8120) & 0x10000000, 0u);
    // This passes by returning: a null handle must not be dereferenced.
    kr7200_enable_keysearch_always(nullptr, true);

    std::vector<std::string> messages;
    // Mask bits 0 to 63 go on, so that messages are not filtered out before the search for key
    // bytes.
    for (uint32_t c = 0; c < 64; c++)
        kdl_print_mask_set_bit(kh()->kh_print_module.mask, c, true);
    kel_test::capture_prints(&kh()->kh_print_module, &messages);
    kel_hal_keyval k = key(KH_CIPHER_TKIP, 16);
    kr7200SetKeyCacheEntry(kh(), 10, &k, peer_, false);
    // The first test already sees a 4-byte WEP key refused; 3 bytes bring in whatever the refusal
    // path prints.
    k = key(KH_CIPHER_WEP, 3);
    kr7200SetKeyCacheEntry(kh(), 11, &k, peer_, false);
    kr7200ResetKeyCacheEntry(kh(), 10);
    // Without a captured message the loop below would pass without testing anything.
    ASSERT_FALSE(messages.empty()) << "the key-cache messages were captured";
    // This is a plain text search, so a message that prints a0 for another reason, in an address
    // say, fails as well.
    for (const std::string& m : messages)
        for (const char* secret : {"a0", "a3a2a1a0", "A3A2A1A0", "13121110", "2322", "10111213"})
            EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

}  // namespace
