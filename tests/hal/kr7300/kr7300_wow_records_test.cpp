// kr7300 wake-on-wireless offload records against the simulated chip's MAC
// memory: what the downloads write where, the read-backs of the engine's
// results, and the registers saved around the offload period.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_wow.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {
namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Base of the fixtures in this file. The two-argument chip() hides the accessor of the same name
// in Kr7300Test, so the helpers reach the simulated bus through the qualified Kr7300Test::chip().
class Kr7300WowRecords : public Kr7300Test {
protected:
    void chip(uint32_t mac, uint32_t rev)
    {
        make_mac(mac, rev);
        capture_prints();
    }
    kr7300_wow_block* wow() { return &kr_->kh_wow; }
    uint32_t peek(uint32_t reg) { return Kr7300Test::chip().bus().peek(reg); }
    void poke(uint32_t reg, uint32_t v) { Kr7300Test::chip().bus().poke(reg, v); }
};

/* ---- rekey data ------------------------------------------------------------------------- */

struct RekeyCase {
    const char* name;
    // Length as the caller passes it. It is cut to 108 and then divided into whole words, so 110
    // gives 27 words and 6 gives one word with two bytes dropped.
    uint32_t bytes;
    uint32_t mailbox;          // 0x20014 before the call
    // 0 when the key was written, 1 when the mailbox was busy. The write list expected below
    // depends on it.
    uint32_t result;
    uint32_t low_words;        // written from 0xED10
    uint32_t high_words;       // written from 0xF010
};

class Kr7300Rekey : public Kr7300WowRecords, public ::testing::WithParamInterface<RekeyCase> {};

// The first 20 words fill 0xED10 to 0xED5C and the rest continue at 0xF010. A straight copy would
// put word 20 at 0xED60, which is where the Vexa magic value of id 1 lives.
TEST_P(Kr7300Rekey, WordsSkipTheRecordAreasAndNeverReachTheLog)
{
    const RekeyCase& c = GetParam();
    chip(0x280, 3);
    poke(0x20014, c.mailbox);
    // 32 words are more than the longest case may read, so even the 110-byte request stays inside
    // the buffer.
    std::vector<uint32_t> key(32);
    // Each word differs, so a word that is skipped, repeated or sent to the wrong address changes
    // the write list. Word 20, for example, is 0xC0DE00B9 and belongs at 0xF010.
    for (uint32_t i = 0; i < key.size(); i++)
        key[i] = 0xC0DE0000u | (0xA5 + i);
    // Restarts the register log, so that writes() holds just what the call below does.
    log_registers();
    EXPECT_EQ(kr7300_wowoffload_download_rekey_data(kh(), key.data(), c.bytes), c.result);

    Writes expect;
    // With a busy mailbox the expected list stays empty: the refusal has to come before the first
    // register write, not only before the key words.
    if (c.result == 0) {
        // The handshake registers are prepared before the first key word, and the comparison is
        // order-sensitive.
        expect = {{0x2000C, 0}, {0x20008, 0}, {0x20004, 0xFFFFFFFF}};
        for (uint32_t i = 0; i < c.low_words; i++)
            expect.emplace_back(0xED10 + 4 * i, key[i]);
        // The high area carries on from source word 20. For 84 bytes, which is 21 words, that is a
        // single word at 0xF010.
        for (uint32_t i = 0; i < c.high_words; i++)
            expect.emplace_back(0xF010 + 4 * i, key[20 + i]);
    }
    EXPECT_EQ(writes(), expect);
    // The hex digits are searched for in both cases, because a print could use either %x or %X.
    for (const std::string& m : messages()) {
        EXPECT_EQ(m.find("c0de"), std::string::npos) << "key material in: " << m;
        EXPECT_EQ(m.find("C0DE"), std::string::npos) << "key material in: " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300Rekey,
    ::testing::Values(RekeyCase{"Bytes84", 84, 0, 0, 20, 1}, RekeyCase{"Bytes110CutTo108", 110, 0, 0, 20, 7},
                      RekeyCase{"Bytes6DropsTheRemainder", 6, 0, 0, 1, 0},
                      RekeyCase{"BusyMailbox", 84, 0x100, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300WowRecords, RekeyLogsTheTruncationAndTheBusyMailbox)
{
    chip(0x280, 3);
    // 27 words are exactly 108 bytes, so the 110 bytes asked for must be cut before the buffer is
    // read.
    std::vector<uint32_t> key(27, 0x11223344);
    kr7300_wowoffload_download_rekey_data(kh(), key.data(), 110);
    EXPECT_TRUE(printed("(WOW) bytes truncated to 108"));
    poke(0x20014, 0x80);
    kr7300_wowoffload_download_rekey_data(kh(), key.data(), 8);
    EXPECT_TRUE(printed("Mailbox register busy! Reg = 0x80"));
    for (const std::string& m : messages()) {
        EXPECT_EQ(m.find("11223344"), std::string::npos) << m;
        // Stricter than the check above, since it also catches a key printed byte by byte. As a
        // result no message in this test may contain the digits 44 for any other reason, such as a
        // register number.
        EXPECT_EQ(m.find("44"), std::string::npos) << "no key byte in: " << m;
    }
}

/* ---- ARP and NS records ----------------------------------------------------------------- */

kel_hal_wow_arp_info arp(bool on)
{
    kel_hal_wow_arp_info a{};
    // Only byte 2 of the field is set, yet word 0 of the record must come out as 1. The whole
    // field decides whether the record is enabled, not its first byte.
    a.enabled[2] = on ? 1 : 0;
    const uint8_t remote[4] = {192, 168, 1, 1}, host[4] = {192, 168, 1, 20};
    // Eight bytes are given although the log prints six. The last two still reach the chip, as the
    // upper half of the word 0x77665544.
    const uint8_t mac[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::memcpy(a.remote_ip, remote, 4);
    std::memcpy(a.host_ip, host, 4);
    std::memcpy(a.mac, mac, 8);
    // The filler must not appear in the record. Any byte taken from the unused part would show up
    // as 0xEE in the write list.
    std::memset(a.unused, 0xEE, sizeof a.unused);
    return a;
}

kel_hal_wow_ns_info ns(bool on, uint8_t last)
{
    kel_hal_wow_ns_info n{};
    n.enabled[0] = on ? 1 : 0;
    // Each address starts at its own value, so the words of one can't pass for those of another:
    // the remote address begins 0x13121110 and the first target 0x53525150.
    for (uint32_t i = 0; i < 16; i++) {
        n.remote_ip6[i] = (uint8_t)(0x10 + i);
        n.solicited_ip6[i] = (uint8_t)(0x30 + i);
        n.target_ip6[0][i] = (uint8_t)(0x50 + i);
        n.target_ip6[1][i] = (uint8_t)(0x70 + i);
    }
    // Bytes 13 to 15 supply the low three bytes of the multicast address that the driver adds to
    // the receive filter, here 12:34:56.
    n.solicited_ip6[13] = 0x12;
    n.solicited_ip6[14] = 0x34;
    n.solicited_ip6[15] = last;
    const uint8_t mac[8] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0};
    std::memcpy(n.mac, mac, 8);
    return n;
}

TEST_F(Kr7300WowRecords, ArpRecordsComeFromTheCallerLayout)
{
    chip(0x280, 3);
    const kel_hal_wow_arp_info a = arp(true);
    log_registers();
    kr7300_wowoffload_download_arp_info(kh(), 1, &a);
    const Writes expect = {{0xEE2C, 1},
                           {0xEE30, 0x0101A8C0},
                           {0xEE34, 0x1401A8C0},
                           {0xEE38, 0x33221102},
                           {0xEE3C, 0x77665544}};
    EXPECT_EQ(writes(), expect);
    EXPECT_TRUE(printed("RemoteIP: 192.168.1.1, HostIP: 192.168.1.20, MacAddr: 02:11:22:33:44:55"));

    const kel_hal_wow_arp_info off = arp(false);
    log_registers();
    kr7300_wowoffload_download_arp_info(kh(), 0, &off);
    EXPECT_EQ(writes(), (Writes{{0xEE18, 0}})) << "a disabled record is word 0 only";
    log_registers();
    // Both records passed with id 2 are enabled, so the id alone must be what stops them. The
    // valid ids are 0 and 1.
    kr7300_wowoffload_download_arp_info(kh(), 2, &a);
    const kel_hal_wow_ns_info n = ns(true, 0x56);
    kr7300_wowoffload_download_ns_info(kh(), 2, &n);
    EXPECT_TRUE(writes().empty()) << "id 2 is ignored";
}

// The nineteen words are the enable word, four for the remote address, four for the solicited one,
// two for the MAC address and four for each of two targets. At 76 bytes a record, id 0 starts at
// 0xEE40 and id 1 at 0xEE8C.
TEST_F(Kr7300WowRecords, NsRecordWritesNineteenWordsAndItsMulticastBitOnce)
{
    chip(0x280, 3);
    poke(0x8040, 0x1);   // a bit the driver did not add
    kr7300_wowoffload_prep(kh());
    const kel_hal_wow_ns_info n = ns(true, 0x56);
    log_registers();
    kr7300_wowoffload_download_ns_info(kh(), 1, &n);
    const std::vector<uint32_t> words = {
        1,          0x13121110, 0x17161514, 0x1B1A1918, 0x1F1E1D1C, 0x33323130, 0x37363534,
        0x3B3A3938, 0x5634123C, 0xCCBBAA02, 0x0000EEDD, 0x53525150, 0x57565554, 0x5B5A5958,
        0x5F5E5D5C, 0x73727170, 0x77767574, 0x7B7A7978, 0x7F7E7D7C};
    Writes expect;
    for (uint32_t i = 0; i < words.size(); i++)
        expect.emplace_back(0xEE8C + 4 * i, words[i]);
    /* 33:33:FF:12:34:56 hashes to bit 7 of 0x8040. */
    expect.emplace_back(0x8040, 0x81);
    EXPECT_EQ(writes(), expect);
    // The shadow records only what the driver added, 0x80, while the register holds 0x81. Post
    // relies on that difference to leave the earlier bit 0 alone.
    EXPECT_EQ(wow()->mcast_shadow[0], 0x80u);

    log_registers();
    kr7300_wowoffload_download_ns_info(kh(), 0, &n);
    EXPECT_TRUE(Kr7300Test::chip().bus().writes_to(0x8040).empty()) << "the same address twice: one bit";
    EXPECT_EQ(wow()->mcast_shadow[0], 0x80u);

    /* 33:33:FF:12:34:EF... another address: its own register and bit. */
    const uint8_t other[6] = {0x33, 0x33, 0xFF, 0xAB, 0xCD, 0xEF};
    // This address falls in the second filter word, so it is tracked in mcast_shadow[1] and
    // cleared from 0x8044.
    kr7300_wowoffload_add_mcast_filter(kh(), other);
    EXPECT_EQ(wow()->mcast_shadow[1], 1u << 9);

    kr7300_wowoffload_post(kh());
    EXPECT_EQ(peek(0x8040), 0x1u) << "post clears only the bit it added";
    EXPECT_EQ(peek(0x8044), 0u);
    EXPECT_EQ(wow()->mcast_shadow[0], 0u);
    EXPECT_EQ(wow()->mcast_shadow[1], 0u);
}

// The multicast bit belongs to an enabled record only, so the single write also proves that 0x8040
// was left alone.
TEST_F(Kr7300WowRecords, DisabledNsRecordClearsWordZeroAndAddsNoFilterBit)
{
    chip(0x280, 3);
    const kel_hal_wow_ns_info n = ns(false, 0x56);
    log_registers();
    kr7300_wowoffload_download_ns_info(kh(), 0, &n);
    EXPECT_EQ(writes(), (Writes{{0xEE40, 0}}));
}

/* ---- keep-alive frames, Vexa magic, fixed pattern, timer -------------------------------------- */

struct SwkaCase {
    const char* name;
    // Goes into the top byte of swwow_version and picks the memory layout.
    uint32_t version;     // software-WoW version
    uint32_t id;
    // The words field is how many the data area takes. Version 0 keeps period, size and 20 data
    // words together in an 88-byte slot per id. The later versions tested move period and size to
    // 0xF038 and up, which leaves the whole slot for 22 data words.
    uint32_t period_reg, size_reg, data_reg, words;
};

class Kr7300Swka : public Kr7300WowRecords, public ::testing::WithParamInterface<SwkaCase> {};

// 90 bytes would need 23 words, more than either layout holds. The copy stops at the area's end
// while the size register still reports the full 90.
TEST_P(Kr7300Swka, NinetyByteFrameGoesToTheVersionsLayout)
{
    const SwkaCase& c = GetParam();
    chip(0x280, 3);
    // Set directly, in the form that kr7300_wowoffload_get_swwow_version leaves it, so that one
    // chip can be tested with several layouts.
    wow()->swwow_version = c.version << 24;
    std::vector<uint32_t> frame(23);
    for (uint32_t i = 0; i < frame.size(); i++)
        frame[i] = 0xF00D0000 + i;
    log_registers();
    kr7300_wowoffload_download_vexa_swka(kh(), c.id, true, 1000, 90, frame.data());
    Writes expect = {{c.period_reg, 1000}, {c.size_reg, 90}};
    for (uint32_t i = 0; i < c.words; i++)
        expect.emplace_back(c.data_reg + 4 * i, frame[i]);
    EXPECT_EQ(writes(), expect);

    log_registers();
    // Eight bytes are two words, so this call also shows that the copy follows the length when the
    // frame is shorter than the area.
    kr7300_wowoffload_download_vexa_swka(kh(), c.id, false, 1000, 8, frame.data());
    EXPECT_EQ(writes(), (Writes{{c.period_reg, 0}, {c.size_reg, 0}, {c.data_reg, frame[0]},
                                {c.data_reg + 4, frame[1]}}))
        << "disabled: period and size 0, the words still written";
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300Swka,
                         ::testing::Values(SwkaCase{"Version0Id0", 0, 0, 0xED68, 0xED6C, 0xED70, 20},
                                           SwkaCase{"Version0Id1", 0, 1, 0xEDC0, 0xEDC4, 0xEDC8, 20},
                                           SwkaCase{"Version1Id0", 1, 0, 0xF038, 0xF03C, 0xED68, 22},
                                           SwkaCase{"Version3Id1", 3, 1, 0xF040, 0xF044, 0xEDC0, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300WowRecords, SixByteValuesAndTheTimerInterval)
{
    chip(0x280, 3);
    const uint8_t v[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    log_registers();
    kr7300_wowoffload_download_vexa_magic(kh(), 1, v);
    kr7300_wowoffload_download_fixed_pattern(kh(), 1, v);
    EXPECT_EQ(wow()->flags & KR7300_WOW_FLAG_FIXED_PATTERN, 1u);
    // 2 is nonzero but has bit 0 clear, so it must count as off: the flag drops and both words are
    // written as 0, whatever value is passed.
    kr7300_wowoffload_download_fixed_pattern(kh(), 2, v);
    EXPECT_EQ(wow()->flags & KR7300_WOW_FLAG_FIXED_PATTERN, 0u) << "bit 0 of enable";
    EXPECT_EQ(writes(), (Writes{{0xED60, 0x04030201}, {0xED64, 0x0605}, {0xF048, 0x04030201}, {0xF04C, 0x0605},
                                {0xF048, 0}, {0xF04C, 0}}));
    EXPECT_TRUE(printed("Vexa Magic: 01-02-03-04-05-06"));
    // The interval is only kept in the state here. Arming writes it to 0xF034 later.
    kr7300_wowoffload_download_timer_wakeup_interval(kh(), 60000);
    EXPECT_EQ(wow()->timer_wakeup_ms, 60000u);
}

/* ---- read-back ---------------------------------------------------------------------------- */

TEST_F(Kr7300WowRecords, ReadBackKindsComposeTheEngineWords)
{
    chip(0x280, 3);
    poke(0xE000, 2);
    poke(0xE004, 1);
    poke(0xE008, 0x89ABCDEF);
    poke(0xE00C, 0x01234567);
    poke(0xE010, 0xCAFEF00D);
    for (uint32_t i = 0; i < 4; i++)
        poke(0xE014 + 4 * i, 0x10101010 * (i + 1));
    // The upper halves of this word and of 0xE02C hold junk, which kinds 6 and 4 must leave out of
    // their results.
    poke(0xE024, 0xFFFF0003);
    poke(0xE028, 0x44332211);
    poke(0xE02C, 0xAAAA6655);

    uint64_t v64 = 0;
    kr7300_wowoffload_retrieve_data(kh(), &v64, 0);
    EXPECT_EQ(v64, 0x0000000100000002ull);
    kr7300_wowoffload_retrieve_data(kh(), &v64, 1);
    EXPECT_EQ(v64, 0x0123456789ABCDEFull);
    uint32_t v32 = 0;
    kr7300_wowoffload_retrieve_data(kh(), &v32, 2);
    EXPECT_EQ(v32, 0xCAFEF00Du);
    uint8_t b6[8];
    // The fill shows that kind 4 writes six bytes: the last two must still be 0xEE afterwards.
    std::memset(b6, 0xEE, sizeof b6);
    kr7300_wowoffload_retrieve_data(kh(), b6, 4);
    EXPECT_EQ(std::vector<uint8_t>(b6, b6 + 8),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE, 0xEE}));
    uint32_t w4[4] = {};
    kr7300_wowoffload_retrieve_data(kh(), w4, 5);
    EXPECT_EQ(w4[3], 0x40404040u);
    uint16_t k = 0;
    kr7300_wowoffload_retrieve_data(kh(), &k, 6);
    EXPECT_EQ(k, 3);
    // An unknown kind must leave the caller's buffer as it was, since nothing is returned to
    // report it.
    uint32_t untouched = 0x5A5A5A5A;
    kr7300_wowoffload_retrieve_data(kh(), &untouched, 7);
    EXPECT_EQ(untouched, 0x5A5A5A5Au);
}

struct CtxCase {
    const char* name;
    uint32_t marker;
    // Pattern index in the low byte, context length in bytes in the upper half. 0x00100093 means
    // 16 bytes, which is four words, and an index with bit 7 set.
    uint32_t info;
    // Index 0x93 loses bit 7 and becomes 0x13, or 19. An index of 0x20 is replaced by 0xFF, and
    // the length half is kept in both cases.
    uint32_t expect_info;
    // The length rounded up to whole words and capped at 190: 0x16 is 22 bytes and gives six
    // words, while 0xFFFF gives 190.
    uint32_t words;           // context words expected
};

class Kr7300PatternContext : public Kr7300WowRecords, public ::testing::WithParamInterface<CtxCase> {};

TEST_P(Kr7300PatternContext, IndexRewrittenAndContextBounded)
{
    const CtxCase& c = GetParam();
    chip(0x280, 3);
    poke(0xE900, c.marker);
    poke(0xE904, c.info);
    // Two words more than the cap are filled, so that a copy running too far would bring in
    // recognisable data.
    for (uint32_t i = 0; i < 192; i++)
        poke(0xE908 + 4 * i, 0x1000 + i);
    // The spare words at the end and the fill value make a single word written past the context
    // visible.
    std::vector<uint32_t> out(KR7300_WOW_RETRIEVE_KIND3_WORDS + 4, 0xA5A5A5A5);
    kr7300_wowoffload_retrieve_data(kh(), out.data(), 3);
    EXPECT_EQ(out[0], c.marker);
    if (c.marker != 0x12345678) {
        EXPECT_EQ(out[1], 0xA5A5A5A5u) << "another marker: word 0 only";
        return;
    }
    EXPECT_EQ(out[1], c.expect_info);
    for (uint32_t i = 0; i < c.words; i++)
        EXPECT_EQ(out[2 + i], 0x1000 + i);
    EXPECT_EQ(out[2 + c.words], 0xA5A5A5A5u) << "nothing past the context";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300PatternContext,
    ::testing::Values(CtxCase{"SoftwarePattern93Is19", 0x12345678, 0x00100093, 0x00100013, 4},
                      CtxCase{"Index20IsInvalid", 0x12345678, 0x00080020, 0x000800FF, 2},
                      CtxCase{"HardwarePattern15Stays", 0x12345678, 0x0000000F, 0x0000000F, 0},
                      CtxCase{"APartWordIsReadWhole", 0x12345678, 0x00160001, 0x00160001, 6},
                      CtxCase{"LongContextStopsAt190Words", 0x12345678, 0xFFFF0005, 0xFFFF0005, 190},
                      CtxCase{"OtherMarker", 0x87654321, 0x00100093, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading the key also consumes it. The second call returns index -1, seen as 0xFFFFFFFF, with a
// zeroed key, so a caller that asks twice can't install the same key again.
TEST_F(Kr7300WowRecords, RefreshedKeyIsHandedOutOnce)
{
    chip(0x280, 3);
    EXPECT_EQ(wow()->gtk_key_index, -1) << "none before the first wake-up";
    wow()->gtk_key_index = 2;
    for (uint32_t i = 0; i < KR7300_GTK_BYTES; i++)
        wow()->gtk_key[i] = (uint8_t)(0xB0 + i);
    uint32_t idx = 0;
    uint8_t key[KR7300_GTK_BYTES] = {};
    kr7300_wowoffload_get_refreshed_gtk_info(kh(), &idx, key);
    EXPECT_EQ(idx, 2u);
    EXPECT_EQ(key[31], 0xB0 + 31);
    kr7300_wowoffload_get_refreshed_gtk_info(kh(), &idx, key);
    EXPECT_EQ(idx, 0xFFFFFFFFu);
    for (uint8_t b : key)
        EXPECT_EQ(b, 0);
    for (uint8_t b : wow()->gtk_key)
        EXPECT_EQ(b, 0) << "the state keeps no copy";
    for (const std::string& m : messages())
        EXPECT_EQ(m.find("b0"), std::string::npos) << m;
}

/* ---- engine queries --------------------------------------------------------------------------- */

struct PatchCase {
    const char* name;
    // Bit 11 of feature is the registry switch, and bit 30 of control, held in 0x20018, says that
    // the patch is loaded.
    uint32_t mac, rev, feature, control;
    // -1 when the chip revision has no support, 2 when the registry bit is off, otherwise 1 or 0
    // from the control bit. They are tested in that order: RegistryDecides gives 2 although bit 30
    // is set.
    int32_t state;
};

class Kr7300BtPatch : public Kr7300WowRecords, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(Kr7300BtPatch, StateFollowsChipRegistryAndControlBit)
{
    const PatchCase& c = GetParam();
    chip(c.mac, c.rev);
    kh()->kh_config.kc_common.kc_wow_feature = c.feature;
    poke(0x20018, c.control);
    // 99 is none of the possible states, so an output left unwritten fails the test.
    int32_t s = 99;
    kr7300_wowoffload_bt_patched(kh(), &s);
    EXPECT_EQ(s, c.state);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300BtPatch,
                         ::testing::Values(PatchCase{"Morvath1", 0x280, 1, 1u << 11, 1u << 30, -1},
                                           PatchCase{"Tesselin10", 0x2C0, 1, 1u << 11, 1u << 30, -1},
                                           PatchCase{"RegistryDecides", 0x280, 2, 0, 1u << 30, 2},
                                           PatchCase{"Loaded", 0x2C0, 2, 1u << 11, 1u << 30, 1},
                                           PatchCase{"NotLoaded", 0x280, 3, 1u << 11, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kr7300WowRecords, SoftwareWowVersionOnlyOnOffloadCapableChips)
{
    for (const auto& [mac, rev, expect] : {std::tuple{0x280u, 3u, 2u}, {0x2C0u, 2u, 2u}, {0x280u, 2u, 0u}}) {
        chip(mac, rev);
        // The low nine bits are set as well, to show that they stay out of the version. On the
        // chip that can't offload, the same register must still give 0.
        poke(0x20018, 0x02000000 | 0x1FF);
        uint32_t v = 9;
        kr7300_wowoffload_get_swwow_version(kh(), &v);
        EXPECT_EQ(v, expect) << std::hex << mac << " rev " << rev;
        EXPECT_EQ(wow()->swwow_version, expect << 24);
    }
}

/* ---- prep and post, workaround list, engine parameters -------------------------------------------- */

TEST_F(Kr7300WowRecords, PrepAndPostSaveAndRestoreAssocIdAndOffloadBit)
{
    chip(0x280, 2);   // Morvath 2.0: association id saved; not offload-capable
    // Prep clears the upper half, 0x0555, and keeps the low half. Post puts the saved value back.
    poke(0x800C, 0x05550000 | 0x1234);
    poke(0x8344, 0x20);
    kr7300_wowoffload_prep(kh());
    EXPECT_EQ(peek(0x800C), 0x1234u);
    EXPECT_EQ(peek(0x8344), 0x20u) << "not offload-capable: bit 5 left";
    poke(0x800C, 0x1234);
    kr7300_wowoffload_post(kh());
    EXPECT_EQ(peek(0x800C), 0x05551234u);

    chip(0x280, 3);   // Morvath 2.1: offload-capable, association id left
    poke(0x800C, 0x05550000);
    // Bit 0 is set next to bit 5 to show that prep and post change bit 5 alone.
    poke(0x8344, 0x21);
    kr7300_wowoffload_prep(kh());
    EXPECT_EQ(peek(0x800C), 0x05550000u);
    EXPECT_EQ(peek(0x8344), 0x01u);
    kr7300_wowoffload_post(kh());
    EXPECT_EQ(peek(0x8344), 0x21u);

    // Post must restore the saved state and not simply set bit 5, so the run is repeated with the
    // bit clear beforehand.
    poke(0x8344, 0x01);
    kr7300_wowoffload_prep(kh());
    kr7300_wowoffload_post(kh());
    EXPECT_EQ(peek(0x8344), 0x01u) << "saved as 0: not set again";
}

// The list is a count followed by register and value pairs, so eight pairs take 17 words from
// 0xEED8. Configuration values are addressed at 0x5000 plus their offset, which gives 0x502C for
// offset 0x02C.
TEST_F(Kr7300WowRecords, DeviceIdWorkaroundListInOrderWithBit27Cleared)
{
    chip(0x280, 3);
    kel_hal_config& c = kh()->kh_config;
    c.kc_common.kc_pcie_cfg_000 = 0x0030AA55;
    c.kc_common.kc_pcie_cfg_008 = 0x02800001;
    c.kc_common.kc_pcie_cfg_02c = 0x30AA55AA;
    c.kc_common.kc_pcie_cfg_70c = 0x0F0F0F0F;
    // Bit 27 is set here and has to be gone both from the list and from the stored configuration,
    // so 0x08000100 becomes 0x100.
    c.kc_common.kc_pcie_cfg_040 = 0x08000100;
    log_registers();
    kr7300_wowoffload_download_devid_swar(kh());
    const std::vector<uint32_t> words = {8,       0x5000,     0x0030AA55, 0x5008,  0x02800001, 0x502C,
                                         0x30AA55AA, 0x18C00, 0x18212EDE, 0x18C04, 0x000801D8, 0x18C08,
                                         0x0003780C, 0x570C,  0x0F0F0F0F, 0x5040,  0x00000100};
    Writes expect;
    for (uint32_t i = 0; i < words.size(); i++)
        expect.emplace_back(0xEED8 + 4 * i, words[i]);
    EXPECT_EQ(writes(), expect);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_040, 0x00000100u) << "stored back";
}

TEST_F(Kr7300WowRecords, EngineParametersFollowChannelAndChip)
{
    // The two passes differ in chip and in modulation. The 802.11b channel gives 0x1B in the first
    // word and the 802.11g one gives 0x0B.
    for (const auto& [mac, rev, cck] : {std::tuple{0x2C0u, 2u, true}, {0x280u, 3u, false}}) {
        chip(mac, rev);
        kr_->kh_tx_chainmask = 3;
        kh()->kh_curchan = add_channel(2412, cck ? CHANNEL_B : CHANNEL_G);
        kel_hal_config& c = kh()->kh_config;
        c.kc_common.kc_wow_engine_param0 = 0x11;
        c.kc_common.kc_wow_engine_param1 = 0x22222222;
        c.kc_common.kc_wow_engine_param2 = 0x33333333;
        c.kc_common.kc_wow_engine_param3 = 0x44444444;
        c.kc_common.kc_wow_engine_param4 = 0x55;
        log_registers();
        EXPECT_EQ(kr7300_wow_offload_download_params(kh()), 0u);
        Writes expect = {{0xED00, cck ? 0x1Bu : 0x0Bu}, {0xED04, 0xF}, {0xED08, 3}, {0xED0C, 0x3F},
                         {0xEFDC, 0x11},                {0xEFE0, 0x22222222}};
        // Parameter 2 is written on this chip only, and between parameters 1 and 3. The position
        // matters because the whole list is compared in order.
        if (mac == 0x2C0)
            expect.emplace_back(0xF054, 0x33333333);
        expect.emplace_back(0xEFE4, 0x44444444);
        expect.emplace_back(0xEFE8, 0x55);
        EXPECT_EQ(writes(), expect) << std::hex << mac;
    }
}

}  // namespace
}  // namespace kr7300_test
