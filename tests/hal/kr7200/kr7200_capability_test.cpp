// The kr7200 capability record filled at attach, the family's own
// capability answers and switches, and the management-frame-protection
// mode, on the simulated kr7200.
#include <gtest/gtest.h>

#include <map>

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using I = sim::Kr7200DefaultImage;

// Fixture for tests that attach a new chip for each case. The record is filled while the HAL
// attaches, so whatever a case changes in the image, in config_ or on the chip has to be in place
// before attach(). Fields changed on the attached HAL afterwards show only in answers worked out
// at the time of the query.
class Kr7200CapsTest : public Kr7200Test {
protected:
    /* Attaches a chip of this MAC version and revision holding im (the
       single-chip layouts: its header in their own layout). */
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, const I& im = sim::kr7200_default_image())
    {
        make_chip(chip_of(mac, rev));
        put_image(im);
        return attach();
    }
};

/* ---- the record ---------------------------------------------------------------------------- */

TEST_F(Kr7200CapsTest, QueueAndKeyCacheCountsComeFromTheDeviceCapabilities)
{
    // Bits 4-8 of the word hold the queue count and bits 12-15 the key count as a power of two.
    // 0x6090 gives 9 queues and 2^6 = 64 keys, 0x5010 gives 1 and 2^5 = 32. A zero field means the
    // maximum, 10 or 128, and larger values are cut to it: 0xF0A0 asks for 2^15 keys and gets 128.
    struct Case {
        uint16_t dev_caps;
        uint16_t queues, keys;
    } cases[] = {
        {0x0000, 10, 128},
        {0x6090, 9, 64},
        {0x5010, 1, 32},
        {0x00B0, 10, 128},   // 11 queues: the chip has ten records
        {0x01F0, 10, 128},   // 31
        {0x8000, 10, 128},   // 256 keys: entries past 128 would be baseband registers
        {0xF0A0, 10, 128},
        {0x7000, 10, 128},   // exactly 128
    };
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set16(I::kDeviceCapability, c.dev_caps);
        ASSERT_NE(attach_chip(0x80, 1, im), nullptr) << std::hex << c.dev_caps;
        EXPECT_EQ(kh()->kh_caps.kh_num_tx_queues, c.queues) << std::hex << c.dev_caps;
        EXPECT_EQ(kh()->kh_caps.hc_keycache_size, c.keys) << std::hex << c.dev_caps;
        uint32_t v = 0;
        EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_NUM_TXQUEUES, 0, &v), KH_CAP_YES);
        EXPECT_EQ(v, c.queues);
        EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_KEYCACHE_SIZE, 0, &v), KH_CAP_YES);
        EXPECT_EQ(v, c.keys);
    }
}

TEST_F(Kr7200CapsTest, WirelessModesFollowTheOperatingFlagsAndHt)
{
    constexpr uint32_t A = KH_MODE_11A, B = KH_MODE_11B, G = KH_MODE_11G;
    constexpr uint32_t NA20 = KH_MODE_11NA_HT20, NA40 = KH_MODE_11NA_HT40PLUS | KH_MODE_11NA_HT40MINUS;
    constexpr uint32_t NG20 = KH_MODE_11NG_HT20, NG40 = KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS;
    // Bits 0 and 1 open 5 GHz and 2.4 GHz. 0x04 takes HT40 away on 5 GHz and 0x08 on 2.4 GHz; 0x10
    // and 0x20 take away HT20 on the same two bands, and HT40 goes with it. The row 0x02 | 0x10
    // shows that a 5 GHz restriction leaves 2.4 GHz alone.
    struct Case {
        uint8_t flags;
        bool ht;
        uint32_t modes;
    } cases[] = {
        {0x03 | 0x30, true, A | B | G},
        {0x03 | 0x04, true, A | NA20 | B | G | NG20 | NG40},
        {0x03 | 0x08, true, A | NA20 | NA40 | B | G | NG20},
        {0x03, true, A | NA20 | NA40 | B | G | NG20 | NG40},
        {0x03, false, A | B | G},
        {0x01, true, A | NA20 | NA40},
        {0x02 | 0x10, true, B | G | NG20 | NG40},
        {0x00, true, 0},
    };
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set8(I::kCapabilityFlags, c.flags);
        config_.kc_ht_enable = c.ht;
        ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
        EXPECT_EQ(kh()->kh_get_wireless_modes(kh()), c.modes) << std::hex << (int)c.flags << " ht " << c.ht;
        uint32_t v = 0;
        // Capability 30 follows the configuration's HT switch alone: it is still YES for flags
        // 0x33, which leave no HT mode.
        EXPECT_EQ(kh()->kh_get_capability(kh(), 30, 0, &v), c.ht ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED);
    }
}

TEST_F(Kr7200CapsTest, RecordByChip)
{
    // Higher MAC numbers do not simply add features: the pin counts go 14, 10, 12, 16, 12, and bit
    // 18 of word 2 is set on 0x80, 0xC0 and 0x140 but not on 0x180. The two rows for MAC 0x80
    // differ only in misc_bit2, which revision 0 lacks. A timer mask of 0xFF80 has bits 7-15 free,
    // 0x0080 only bit 7.
    struct Case {
        uint32_t mac, rev;
        uint8_t gpio_pins;
        uint16_t rts_limit;
        uint32_t timers;
        bool misc_bit2;
        bool word1_b24, word1_b25, word1_b29, word1_b30;
        bool word2_b1, word2_b5, word2_b7, word2_b11, word2_b18;
    } cases[] = {
        {0x0C, 1, 14, 0x2000, 0x0080, true, false, false, false, false, true, false, true, false, false},
        {0x40, 1, 14, 0xFFFF, 0x0080, true, false, false, false, true, true, false, true, false, false},
        {0x80, 0, 10, 0xFFFF, 0xFF80, false, true, true, true, true, false, false, false, true, true},
        {0x80, 1, 10, 0xFFFF, 0xFF80, true, true, true, true, true, false, false, false, true, true},
        {0xC0, 2, 12, 0xFFFF, 0xFF80, true, true, false, true, true, false, true, false, false, true},
        {0x140, 0, 16, 0xFFFF, 0xFF80, true, true, false, true, true, false, true, true, false, true},
        {0x180, 1, 12, 0xFFFF, 0xFF80, true, true, true, true, true, false, true, true, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr) << std::hex << c.mac << " status " << status_;
        const kel_hal_caps& caps = kh()->kh_caps;
        EXPECT_EQ(caps.hc_num_gpio_pins, c.gpio_pins) << std::hex << c.mac;
        EXPECT_EQ(caps.hc_rts_aggr_limit, c.rts_limit) << std::hex << c.mac;
        EXPECT_EQ(kr()->kh_gentimer_free_mask, c.timers) << std::hex << c.mac;
        EXPECT_EQ((kr()->kh_misc_mode >> 2) & 1, c.misc_bit2 ? 1u : 0u) << std::hex << c.mac << " r" << c.rev;
        EXPECT_EQ((caps.hc_word1 >> 24) & 1, c.word1_b24 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word1 >> 25) & 1, c.word1_b25 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word1 >> 29) & 1, c.word1_b29 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word1 >> 30) & 1, c.word1_b30 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word2 >> 1) & 1, c.word2_b1 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word2 >> 5) & 1, c.word2_b5 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word2 >> 7) & 1, c.word2_b7 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word2 >> 11) & 1, c.word2_b11 ? 1u : 0u) << std::hex << c.mac;
        EXPECT_EQ((caps.hc_word2 >> 18) & 1, c.word2_b18 ? 1u : 0u) << std::hex << c.mac;
        // The third word, the 2.4 GHz channel range and kh_tpcEnabled are the same for each chip
        // tried here, so they have no column in the table.
        EXPECT_EQ(caps.hc_word3, 0u);
        EXPECT_EQ(caps.hc_low_2ghz_chan, 2312);
        EXPECT_EQ(caps.hc_high_2ghz_chan, 2732);
        EXPECT_EQ(kh()->kh_config.kh_tpcEnabled, 1);
        uint32_t v = 0;
        EXPECT_EQ(kh()->kh_get_capability(kh(), 36, 0, &v), KH_CAP_YES);
        EXPECT_EQ(v, c.gpio_pins);
    }
}

TEST_F(Kr7200CapsTest, RegulatoryWordsAndTheirBits)
{
    // The second word arrives unchanged in kh_regcap on these chips, and its bits also shape
    // hc_reg_cap_bits. On MAC 0x80, going from 0x0001 to 0x0003 adds 0x0300. Bit 0x0040 appears on
    // MAC 0x0C only, and there not when the word is zero.
    struct Case {
        uint32_t mac;
        uint16_t rd1;
        uint16_t regcap;
        uint16_t bits;
    } cases[] = {
        {0x0C, 0x0003, 0x0003, 0x0BC0},
        {0x80, 0x0003, 0x0003, 0x0B80},
        {0x80, 0x0001, 0x0001, 0x0880},
        {0x0C, 0x0000, 0x0000, 0x0880},
    };
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set16(I::kRegDomain, 0x0037);
        im.set16(I::kRegDomain + 2, c.rd1);
        ASSERT_NE(attach_chip(c.mac, 1, im), nullptr);
        EXPECT_EQ(kh()->kh_regdomain, 0x37);
        EXPECT_EQ(kh()->kh_regcap, c.regcap);
        EXPECT_EQ(kh()->kh_caps.hc_reg_cap_bits, c.bits) << std::hex << c.mac << " " << c.rd1;
    }
    /* From MAC 0xC0 on the low five bits are always on. */
    I im = sim::kr7200_default_image();
    im.set16(I::kRegDomain, 0x10);
    im.set16(I::kRegDomain + 2, 0x0100);
    ASSERT_NE(attach_chip(0xC0, 2, im), nullptr);
    // 0x0100 | 0x1F: the forced bits are added to the image's word and do not replace it.
    EXPECT_EQ(kh()->kh_regcap, 0x011F);

    /* The regulatory domain is set once. */
    uint32_t status = 0;
    // Refused even though 0x10 is the domain already in use; the reason comes back through status.
    EXPECT_FALSE(kh()->kh_set_regulatory_domain(kh(), 0x10, &status));
    EXPECT_EQ(status, KH_STATUS_RESET_FAILED);
}

/* A device 0x23 without 5 GHz takes its receive chains from GPIO 0. */
TEST_F(Kr7200CapsTest, ReceiveChainsOfA2GhzOnlyBoardFromGpio0)
{
    // Only device 0x23 together with a missing 5 GHz bit looks at the pin: low gives mask 7, high
    // gives 5. The two other rows break one condition each and get the image's mask, 3.
    struct Case {
        uint16_t devid;
        uint8_t flags;
        bool gpio0;
        uint8_t rx;
    } cases[] = {{0x23, 0x02, false, 7}, {0x23, 0x02, true, 5}, {0x23, 0x03, false, 3}, {0x24, 0x02, false, 3}};
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set8(I::kCapabilityFlags, c.flags);
        im.set8(I::kRxChainMask, 3);
        sim::Kr7200ChipConfig cfg = chip_of(0x80, 1);
        cfg.devid = c.devid;
        make_chip(cfg);
        // The mask is settled during the attach, so the pin level must be set before that, and on
        // the chip make_chip has just created.
        chip().set_gpio_input(0, c.gpio0);
        put_image(im);
        ASSERT_NE(attach(c.devid), nullptr);
        EXPECT_EQ(kh()->kh_caps.hc_rx_chainmask, c.rx) << std::hex << c.devid << " " << (int)c.flags << c.gpio0;
    }
}

TEST_F(Kr7200CapsTest, RfSilentFromTheImage)
{
    I im = sim::kr7200_default_image();
    // The word is 0x17: GPIO 5 from bit 2 up, with bits 0 and 1 set. Sub-id 2 packs the result
    // with the polarity in bit 16 and the pin in the low bits, which gives 0x10005.
    im.set16(I::kRfSilent, (5 << 2) | 0x2 | 0x1);
    ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
    EXPECT_EQ(kr()->kh_rfsilent_gpio, 5u);
    EXPECT_EQ(kr()->kh_rfsilent_polarity, 1u);
    EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_RFKILL, 0, nullptr), KH_CAP_YES);
    EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_RFKILL, 1, nullptr), KH_CAP_YES);
    uint32_t v = 0;
    EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_RFKILL, 2, &v), KH_CAP_YES);
    EXPECT_EQ(v, (1u << 16) | 5u);

    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_RFKILL, 0, nullptr), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(kh()->kh_get_capability(kh(), KH_CAP_RFKILL, 1, nullptr), KH_CAP_NOT_SUPPORTED);
}

/* ---- queries and switches ------------------------------------------------------------------- */

TEST_F(Kr7200CapsTest, FamilyAnswers)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Passes a null result pointer, so only the returned status is tested; capabilities that also
    // deliver a value are queried directly further down.
    auto q = [&](uint32_t id, uint32_t sub) { return kh()->kh_get_capability(kh(), id, sub, nullptr); };

    /* Capability 3 reads miscellaneous-mode bit 2 (1 while it is set);
       capability 2 beyond sub-ids 0 and 1 answers as 3. */
    EXPECT_EQ(q(3, 0), 1u);
    EXPECT_EQ(q(2, 7), 1u);
    // Changed in the field itself, with no new attach, to show that the answer is worked out from
    // kh_misc_mode at each query.
    kr()->kh_misc_mode &= ~KR7200_MISC_MODE_BIT2;
    EXPECT_EQ(q(2, 7), 0u);
    EXPECT_EQ(q(2, 1), KH_CAP_YES) << "transmit MIC in hardware from creation";
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 2, 1, 0, nullptr));
    EXPECT_EQ(q(2, 1), KH_CAP_OFF);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 89, 0, 0, nullptr));
    EXPECT_EQ(q(2, 1), KH_CAP_YES) << "89 sets it whatever the value";

    /* RF-silent interrupt: never. */
    EXPECT_EQ(q(KH_CAP_RFKILL, 3), KH_CAP_NOT_SUPPORTED);

    /* Capability 20 sub 1: off until set. */
    EXPECT_EQ(q(20, 0), KH_CAP_YES);
    EXPECT_EQ(q(20, 1), KH_CAP_OFF);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 20, 1, 1, nullptr));
    EXPECT_EQ(q(20, 1), KH_CAP_YES);
    EXPECT_EQ(kr()->kh_misc_mode & KR7200_MISC_MODE_BIT3, KR7200_MISC_MODE_BIT3);
    EXPECT_EQ(q(20, 2), KH_CAP_NOT_HANDLED);

    EXPECT_EQ(q(19, 1), KH_CAP_OFF);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 19, 1, 5, nullptr));
    EXPECT_EQ(q(19, 1), KH_CAP_YES);
    EXPECT_EQ(kr()->kh_sta_id1_defaults & KR7200_STA_ID1_BIT31, KR7200_STA_ID1_BIT31);

    /* Capability 5 is register 0xA208 bit 13. */
    EXPECT_EQ(q(5, 1), KH_CAP_OFF);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 5, 1, 1, nullptr));
    EXPECT_EQ(chip().bus().peek(0xA208) & (1u << 13), 1u << 13);
    EXPECT_EQ(q(5, 1), KH_CAP_YES);
    // As with capability 20, an unknown sub-id is reported as not handled, which a caller can tell
    // from off and from not supported.
    EXPECT_EQ(q(5, 9), KH_CAP_NOT_HANDLED);

    EXPECT_EQ(q(16, 1), KH_CAP_YES);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 16, 1, 0, nullptr));
    EXPECT_EQ(q(16, 1), KH_CAP_OFF);

    // Capability 11 is not an on/off switch: the value goes to register 0x8048 as it is.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 11, 0, 0x1234, nullptr));
    EXPECT_EQ(chip().bus().peek(0x8048), 0x1234u);

    EXPECT_EQ(q(4, 0), KH_CAP_YES) << "noise immunity's attach found the hardware PHY error counters";
    kr()->kh_ani_hw_phy_counters = 0;
    EXPECT_EQ(q(4, 0), KH_CAP_OFF);
    EXPECT_EQ(q(1, 6), KH_CAP_YES);
    EXPECT_EQ(q(1, 3), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(q(53, 0), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(q(61, 0), KH_CAP_YES);
    EXPECT_EQ(q(68, 0), KH_CAP_YES);
    EXPECT_EQ(q(69, 0), KH_CAP_NOT_SUPPORTED);
    uint32_t v = 0;
    EXPECT_EQ(kh()->kh_get_capability(kh(), 85, 0, &v), KH_CAP_YES);
    // On MAC 0x80 capability 85 gives a number and 86 gives all ones; MAC 0x180, in the next test,
    // has it the other way round.
    EXPECT_EQ(v, 117000u);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 86, 0, &v), KH_CAP_YES);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 58, 0, &v), KH_CAP_YES);
    EXPECT_EQ(v, 1u);
}

TEST_F(Kr7200CapsTest, AnswersThatDependOnTheChip)
{
    // The loop passes sub-id 6 with each id, which matters for the capability 1 row: 6 is YES on
    // MAC 0x80 in the test before and not supported on 0x0C. The rows for 61 show that the
    // revision counts too: 0x80 revision 0 lacks what revision 1 has.
    struct Case {
        uint32_t mac, rev, id, answer;
    } cases[] = {
        {0x0C, 1, 1, KH_CAP_NOT_SUPPORTED},  // sub-id 6 below 0x80
        {0x0C, 1, 43, KH_CAP_NOT_SUPPORTED}, {0x40, 1, 43, KH_CAP_YES},
        {0x40, 1, 52, KH_CAP_YES},           {0x80, 1, 52, KH_CAP_NOT_SUPPORTED},
        {0x40, 1, 53, KH_CAP_YES},           // the 0x40 chip starts with RIFS
        {0x80, 0, 61, KH_CAP_NOT_SUPPORTED}, {0x180, 1, 61, KH_CAP_YES},
        {0x0C, 1, 69, KH_CAP_YES},           {0x40, 1, 69, KH_CAP_YES},
        {0xC0, 2, 116, KH_CAP_YES},          {0x140, 0, 116, KH_CAP_YES},
        {0x80, 1, 116, KH_CAP_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr) << std::hex << c.mac;
        EXPECT_EQ(kh()->kh_get_capability(kh(), c.id, 6, nullptr), c.answer) << std::hex << c.mac << " id " << std::dec
                                                                              << c.id;
    }
    uint32_t v = 0;
    ASSERT_NE(attach_chip(0x180, 1), nullptr);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 85, 0, &v), KH_CAP_YES);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 86, 0, &v), KH_CAP_YES);
    EXPECT_EQ(v, 162000u);
}

/* Open-loop power control (84) and the auxiliary chain mask (67) follow
   the image on the late chips. */
TEST_F(Kr7200CapsTest, AnswersThatDependOnTheImage)
{
    // The same image is tried on both revisions of MAC 0x80. Revision 1 follows both bytes, so 84
    // is supported and 67 is not. Revision 0 answers the other way round, and so does revision 1
    // with the default image.
    I im = sim::kr7200_default_image();
    im.set8(I::kOpenLoop, 1);
    im.set8(I::kAuxChainMask, 1);
    ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 84, 0, nullptr), KH_CAP_YES);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 67, 0, nullptr), KH_CAP_NOT_SUPPORTED);
    ASSERT_NE(attach_chip(0x80, 0, im), nullptr);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 84, 0, nullptr), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 67, 0, nullptr), KH_CAP_YES);
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 84, 0, nullptr), KH_CAP_NOT_SUPPORTED);
    EXPECT_EQ(kh()->kh_get_capability(kh(), 67, 0, nullptr), KH_CAP_YES);
}

/* ---- management-frame protection -------------------------------------------------------------- */

TEST_F(Kr7200CapsTest, HardwareMfpOnlyFromMac40)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    log_registers();
    kh()->kh_set_hwmfpsupport(kh(), 2);
    EXPECT_TRUE(writes().empty());
    // Preset to 9, so the 2 must have been written by the query.
    uint32_t v = 9;
    EXPECT_EQ(kh()->kh_get_capability(kh(), 70, 0, &v), KH_CAP_YES);
    EXPECT_EQ(v, 2u) << "the mode is recorded all the same";

    // Mode 2 turns the upper half of 0x8060 into 0xC7FF and the other modes leave it at 0; the
    // lower half, 0x1234, is kept. In 0x8344, which starts as all ones, mode 2 clears bit 2 and
    // mode 1 clears bit 1. Mode 2 with kh_mfp_support set also turns bits 8-15 into 0x10, which
    // gives 0x10FB.
    struct Case {
        uint32_t mode;
        uint32_t mfp_support;
        uint32_t r8060, r8344;
    } cases[] = {
        {2, 1, 0xC7FF1234, 0xFFFF10FB},
        {2, 0, 0xC7FF1234, 0xFFFFFFFB},
        {1, 0, 0x00001234, 0xFFFFFFFD},
        {0, 0, 0x00001234, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        // kh_mfp_support is consulted when the mode is set, so it can be changed after the attach.
        // The registers are preset after the attach as well, so that nothing written while
        // attaching gets into the comparison.
        kh()->kh_mfp_support = c.mfp_support;
        chip().bus().poke(0x8060, 0x00001234);
        chip().bus().poke(0x8344, 0xFFFFFFFF);
        kh()->kh_set_hwmfpsupport(kh(), c.mode);
        EXPECT_EQ(chip().bus().peek(0x8060), c.r8060) << c.mode << " " << c.mfp_support;
        EXPECT_EQ(chip().bus().peek(0x8344), c.r8344) << c.mode << " " << c.mfp_support;
        EXPECT_EQ(kh()->kh_get_capability(kh(), 70, 0, &v), KH_CAP_YES);
        EXPECT_EQ(v, c.mode);
    }
}

}  // namespace
