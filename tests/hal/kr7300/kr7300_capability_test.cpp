// The kr7300 capability record, the family's answers and switches, and the
// capability mask, on a simulated chip with a test-built image.
#include <gtest/gtest.h>

#include <cstring>

#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_image.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using sim::Kr7300Image;
using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

// Checks how the capability record is worked out from the chip version and revision, bytes of the
// image, and configuration or chip options. fill() builds a chip, plants these inputs and runs
// kr7300_fill_capability_info; tests then read the record or ask through the function pointers in
// kh(), where get() returns a status and puts a value in out. In the expected answers 0 means
// supported, 13 not supported and 12 an unknown id or sub-id, and sub-id 1 of a switch gives 1 for
// off. Several answers follow a changed field at once, while the record itself changes when the
// fill routine runs again.
class Kr7300Caps : public Kr7300Test {
protected:
    // The order matters: make() creates the chip, then its image, switch and options are
    // overwritten, and the record is computed from them last. The helper returns void because
    // ASSERT_TRUE requires it; a failure there leaves the helper, but the test body goes on.
    void fill(uint32_t mac, uint32_t rev, const Kr7300Image& img, bool ht = true, uint32_t options = 0)
    {
        sim::Kr7300ChipConfig cfg;
        cfg.mac_version = mac;
        cfg.mac_rev = rev;
        make(cfg);
        std::memcpy(kr_->kh_image.bytes, img.bytes.data(), KR7300_IMAGE_SIZE);
        kh()->kh_config.htEnable = ht;
        kr_->kh_chip_options = options;
        ASSERT_TRUE(kr7300_fill_capability_info(kh()));
    }
    uint32_t get(uint32_t id, uint32_t sub = 0, uint32_t* out = nullptr)
    {
        return kh()->kh_get_capability(kh(), id, sub, out);
    }
    static bool bit(uint32_t word, uint32_t n) { return (word >> n) & 1; }
};

struct ModesCase {
    const char* desc;
    uint8_t flags;
    bool ht;
    uint32_t modes;
};

class Kr7300Modes : public Kr7300Caps, public ::testing::WithParamInterface<ModesCase> {};

TEST_P(Kr7300Modes, OperatingFlagsAndHtSwitchGiveTheModes)
{
    fill(0x280, 3, Kr7300Image().u8(L::operating_flags, GetParam().flags), GetParam().ht);
    EXPECT_EQ(kh()->kh_get_wireless_modes(kh()), GetParam().modes);
}

// Flag bit 0 allows 5 GHz and bit 1 allows 2 GHz; bits 2 to 5 take 802.11n widths away. At 2 GHz
// the legacy part is 0x000C, HT20 is 0x0800 and HT40 is 0x6000, so 0x02 gives 0x680C, 0x0A loses
// 0x6000, and 0x22 loses both, because HT40 goes when HT20 does. At 5 GHz the parts are 0x0001,
// 0x1000 and 0x18000. With both bands the masks are joined: 0x680C | 0x19001 = 0x1F80D.
const ModesCase kModesCases[] = {
    {"2 GHz with 802.11n", 0x02, true, 0x680C},
    {"2 GHz, 802.11n off", 0x02, false, 0x000C},
    {"2 GHz, no HT40 (bit 3)", 0x0A, true, 0x080C},
    {"2 GHz, no HT20 (bit 5)", 0x22, true, 0x000C},
    {"5 GHz with 802.11n", 0x01, true, 0x19001},
    {"5 GHz, no HT40 (bit 2)", 0x05, true, 0x1001},
    {"5 GHz, no HT (bit 4)", 0x11, true, 0x0001},
    {"both bands", 0x03, true, 0x1F80D},
    {"no band", 0x00, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Modes, ::testing::ValuesIn(kModesCases));

TEST_F(Kr7300Caps, TransmitQueueCountComesFromTheHighNibble)
{
    // A high nibble of 0 stands for the full 10 queues, not for none, whereas 0x30 below gives 3.
    fill(0x280, 3, Kr7300Image().u8(L::device_capabilities, 0x00));
    uint32_t v = 0;
    EXPECT_EQ(get(KH_CAP_NUM_TXQUEUES, 0, &v), 0u);
    EXPECT_EQ(v, 10u);
    kr_->kh_image.bytes[L::device_capabilities] = 0x30;
    // The record is filled again so that the new image byte is taken up.
    kr7300_fill_capability_info(kh());
    EXPECT_EQ(get(KH_CAP_NUM_TXQUEUES, 0, &v), 0u);
    EXPECT_EQ(v, 3u);
}

TEST_F(Kr7300Caps, FixedValuesAndImageFields)
{
    Kr7300Image img;
    // 0x37 carries the transmit mask in its high nibble and the receive mask in its low one, which
    // gives 3 and 7.
    img.u16(L::regulatory_domain, 0x0010).u16(L::regulatory_domain + 2, 0x0004).u8(L::chain_masks, 0x37)
        .u8(L::device_kind, 5);
    fill(0x280, 3, img);
    const kel_hal_caps& c = kh()->kh_caps;
    EXPECT_EQ(kh()->kh_regdomain, 0x10);
    EXPECT_EQ(kh()->kh_regcap, 0x1F);
    EXPECT_EQ(kh()->kh_cap71_value, 5);
    EXPECT_EQ(c.hc_tx_chainmask, 3);
    EXPECT_EQ(c.hc_rx_chainmask, 7);
    EXPECT_EQ(kh()->kh_get_key_cache_size(kh()), 128);
    uint16_t lo, hi;
    ASSERT_TRUE(kh()->kh_get_channel_edges(kh(), CHANNEL_5GHZ, &lo, &hi));
    EXPECT_EQ(lo, 4920);
    EXPECT_EQ(hi, 6100);
    ASSERT_TRUE(kh()->kh_get_channel_edges(kh(), CHANNEL_2GHZ, &lo, &hi));
    EXPECT_EQ(lo, 2312);
    EXPECT_EQ(hi, 2732);

    struct Value {
        uint32_t id, sub, value;
    } values[] = {
        {0, 0, 0x10},  {6, 0, 128}, {33, 0, 3},  {34, 0, 7},   {35, 0, 63},  {36, 0, 17},  {42, 0, 0xFFFF},
        {51, 0, 0xBC0}, {56, 0, 1}, {57, 0, 1},  {65, 0, 10},  {66, 0, 10},  {71, 0, 5},   {73, 0, 1},
        {74, 0, 15},   {76, 0, 4},  {77, 0, 128}, {78, 0, 36},  {79, 0, 48},  {80, 0, 16},  {80, 1, 128},
        {82, 0, 4},    {100, 0, 32}, {102, 0, 2000}, {109, 0, 1000}, {112, 0, 0}, {114, 0, 2}, {115, 0, 2},
        {134, 0, 16},
    };
    for (const Value& v : values) {
        // 0xDEAD is none of the expected values, so a query that returned 0 without writing its
        // output would fail, even for id 112, whose value is 0.
        uint32_t out = 0xDEAD;
        EXPECT_EQ(get(v.id, v.sub, &out), 0u) << "id " << v.id;
        EXPECT_EQ(out, v.value) << "id " << v.id << " sub-id " << v.sub;
    }
    EXPECT_EQ(get(95), 0u);
    // Read as a bit mask, 0xFE80 has bits 0 to 6 and bit 8 clear.
    EXPECT_EQ(kr_->kh_gen_timer_free, 0xFE80);
}

TEST_F(Kr7300Caps, ValuesThatDependOnTheChip)
{
    // These are ids whose values differ from those on 0x280 revision 3, where the table above has
    // 0 for 112 and 16 for 134.
    fill(0x240, 1, Kr7300Image());
    uint32_t v = 0;
    EXPECT_EQ(get(112, 0, &v), 0u);
    EXPECT_EQ(v, 128u);
    EXPECT_EQ(get(134, 0, &v), 0u);
    EXPECT_EQ(v, 8u) << "not an offload-capable chip";
}

TEST_F(Kr7300Caps, ChainCapabilitiesNeedEveryChainInBothMasks)
{
    // 0x73 means transmit 7 and receive 3. That satisfies id 67, but id 72 wants all three chains
    // in both masks and is refused until the receive mask becomes 7. The masks are then changed in
    // the record without another fill, and the answers follow at once.
    fill(0x280, 3, Kr7300Image().u8(L::chain_masks, 0x73));
    EXPECT_EQ(get(72), 13u) << "receive chain mask 0x3";
    EXPECT_EQ(get(67), 0u);
    kh()->kh_caps.hc_rx_chainmask = 7;
    EXPECT_EQ(get(72), 0u);
    kh()->kh_caps.hc_tx_chainmask = 1;
    EXPECT_EQ(get(67), 13u);
    // Both masks are 7 here, the combination that satisfied id 72 above, so the chip version alone
    // causes the refusal.
    kh()->kh_mac_version = 0x2C0;
    kh()->kh_caps.hc_tx_chainmask = 7;
    EXPECT_EQ(get(72), 13u) << "never on Tesselin";
}

TEST_F(Kr7300Caps, CapabilityMaskIsOnlyBit4)
{
    fill(0x280, 3, Kr7300Image());
    uint32_t mask = 0;
    // The mask is returned through the pointer and also kept in kh_cap_mask, and the two must
    // agree.
    kh()->kh_get_capability_mask(kh(), &mask);
    EXPECT_EQ(mask, 0x10u);
    EXPECT_EQ(kr_->kh_cap_mask, 0x10u);
}

TEST_F(Kr7300Caps, Capability20SwitchNeedsWord1Bit19)
{
    fill(0x280, 3, Kr7300Image());
    EXPECT_TRUE(bit(kh()->kh_caps.hc_word1, 19)) << "always set on this family";
    EXPECT_EQ(get(20, 1), 1u);
    // Turning the switch on moves the sub-id 1 answer from 1 to 0.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 20, 1, 1, nullptr));
    EXPECT_EQ(get(20, 1), 0u);
    kh()->kh_caps.hc_word1 &= ~(1u << 19);
    uint32_t misc = kr_->kh_misc_mode;
    // The switch is on at this point, so a request for off would alter kh_misc_mode if it got
    // through. Queries are refused as well, sub-id 0 included.
    EXPECT_FALSE(kh()->kh_set_capability(kh(), 20, 1, 0, nullptr));
    EXPECT_EQ(kr_->kh_misc_mode, misc) << "nothing changed";
    EXPECT_EQ(get(20, 0), 13u);
}

TEST_F(Kr7300Caps, RadioKillFromTheImage)
{
    // 0x1F sets bits 0 to 4. Bit 0 is the enable, which the next test clears by using 0x1E; the
    // other bits supply pin 7 and polarity 1. Sub-id 2 returns both in one word, polarity in bit
    // 16 and the pin at the bottom, hence 0x10007.
    fill(0x280, 3, Kr7300Image().u8(L::radio_switch_config, 0x1F));
    EXPECT_TRUE(bit(kh()->kh_caps.hc_word1, 28));
    EXPECT_EQ(kr_->kh_rfkill_gpio, 7);
    EXPECT_EQ(kr_->kh_rfkill_polarity, 1);
    EXPECT_EQ(kh()->kh_rfkill_enabled, 1u);
    uint32_t v = 0;
    EXPECT_EQ(get(KH_CAP_RFKILL, 1), 0u);
    EXPECT_EQ(get(KH_CAP_RFKILL, 2, &v), 0u);
    EXPECT_EQ(v, 0x10007u);
    EXPECT_EQ(get(KH_CAP_RFKILL, 3), 13u);
}

TEST_F(Kr7300Caps, NoRadioKillWithoutTheEnableBit)
{
    fill(0x280, 3, Kr7300Image().u8(L::radio_switch_config, 0x1E));
    EXPECT_FALSE(bit(kh()->kh_caps.hc_word1, 28));
    EXPECT_EQ(kh()->kh_rfkill_enabled, 0u);
    EXPECT_EQ(get(KH_CAP_RFKILL, 0), 13u);
}

TEST_F(Kr7300Caps, ChipOptionsClearTheirCapabilities)
{
    // Id 107 reports the options shifted down by 16: bits 18 to 20 are 0x1C0000, which becomes
    // 0x1C.
    fill(0x240, 1, Kr7300Image(), true, (1u << 18) | (1u << 19) | (1u << 20));
    EXPECT_EQ(get(23), 13u) << "half rate";
    EXPECT_EQ(get(24), 13u) << "quarter rate";
    EXPECT_FALSE(bit(kh()->kh_caps.hc_word2, 24));
    uint32_t v = 0;
    EXPECT_EQ(get(107, 0, &v), 0u);
    EXPECT_EQ(v, 0x1Cu);
    // The same chip is built again without options, which shows that the options, and not chip
    // 0x240, took the capabilities away.
    fill(0x240, 1, Kr7300Image(), true, 0);
    EXPECT_EQ(get(23), 0u);
    EXPECT_EQ(get(24), 0u);
    EXPECT_TRUE(bit(kh()->kh_caps.hc_word2, 24));
}

struct ChipFlagsCase {
    uint32_t mac, rev;
    // bit25 covers bit 25 of word 1, bit 25 of word 2 and id 59 together. offload_words covers
    // word 2 bits 28-31 and word 3 bits 0-1. offload_capable covers word 3 bits 2-4 and may be off
    // while offload_words is on.
    bool bit25, offload_words, offload_capable, word3_bit6, mci;
};

class Kr7300ChipFlags : public Kr7300Caps, public ::testing::WithParamInterface<ChipFlagsCase> {};

TEST_P(Kr7300ChipFlags, RevisionDependentFlags)
{
    const ChipFlagsCase& c = GetParam();
    fill(c.mac, c.rev, Kr7300Image());
    const kel_hal_caps& caps = kh()->kh_caps;
    EXPECT_EQ(bit(caps.hc_word1, 25), c.bit25);
    EXPECT_EQ(bit(caps.hc_word2, 25), c.bit25);
    // Starting from 9, which is neither answer, exposes a query that returns 0 without writing the
    // value.
    uint32_t v = 9;
    EXPECT_EQ(get(59, 0, &v), 0u);
    EXPECT_EQ(v, c.bit25 ? 1u : 0u);
    for (uint32_t b = 28; b <= 31; b++)
        EXPECT_EQ(bit(caps.hc_word2, b), c.offload_words) << b;
    EXPECT_EQ(bit(caps.hc_word3, 0), c.offload_words);
    EXPECT_EQ(bit(caps.hc_word3, 1), c.offload_words);
    for (uint32_t b = 2; b <= 4; b++)
        EXPECT_EQ(bit(caps.hc_word3, b), c.offload_capable) << b;
    EXPECT_EQ(bit(caps.hc_word3, 6), c.word3_bit6);
    EXPECT_EQ(bit(caps.hc_word3, 5), c.mci);
}

// Neighbouring revisions pin down where a flag starts: bit25 appears on 0x200 at revision 3, and
// the offload words on 0x280 and 0x2C0 at revision 2. On 0x280 revision 2 the words are set while
// offload_capable is not; revision 3 adds it. The mci flag is set in the 0x280 and 0x2C0 rows at
// each revision listed.
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ChipFlags,
                         ::testing::Values(ChipFlagsCase{0x200, 2, false, false, false, false, false},
                                           ChipFlagsCase{0x200, 3, true, false, false, false, false},
                                           ChipFlagsCase{0x240, 1, false, false, false, false, false},
                                           ChipFlagsCase{0x280, 1, true, false, false, false, true},
                                           ChipFlagsCase{0x280, 2, true, true, false, true, true},
                                           ChipFlagsCase{0x280, 3, true, true, true, true, true},
                                           ChipFlagsCase{0x2C0, 1, false, false, false, false, true},
                                           ChipFlagsCase{0x2C0, 2, false, true, true, false, true},
                                           ChipFlagsCase{0x300, 0, true, false, false, false, false}));

TEST_F(Kr7300Caps, MessageCoexistenceIsOffByConfigurationOrChipOption)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x280;
    make(cfg);
    // The message is printed while the record is worked out, so capturing has to start before the
    // fill. That is why the steps are written out here instead of calling fill().
    capture_prints();
    kh()->kh_config.mciConfig = 1u << 31;
    kr7300_fill_capability_info(kh());
    EXPECT_EQ(get(118), 13u);
    EXPECT_TRUE(printed("kr7300_fill_capability_info: (MCI) MCI support = 0"));
    kh()->kh_config.mciConfig = 0;
    // Either source is enough to switch coexistence off: bit 31 of mciConfig in the first step,
    // chip option bit 20 here with the configuration cleared. With both clear, id 118 answers 0.
    kr_->kh_chip_options = 1u << 20;
    kr7300_fill_capability_info(kh());
    EXPECT_EQ(get(118), 13u);
    kr_->kh_chip_options = 0;
    kr7300_fill_capability_info(kh());
    EXPECT_EQ(get(118), 0u);
    EXPECT_TRUE(printed("kr7300_fill_capability_info: (MCI) MCI support = 1"));
}

struct DivCase {
    uint32_t mac, rev;
    uint8_t ant_byte;
    uint32_t switch_mode;
    bool supported;
};

class Kr7300Diversity : public Kr7300Caps, public ::testing::WithParamInterface<DivCase> {};

TEST_P(Kr7300Diversity, NeedsTheChipTheSwitchModeAndTheImageBits)
{
    const DivCase& c = GetParam();
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = c.mac;
    cfg.mac_rev = c.rev;
    make(cfg);
    kr_->kh_image.bytes[L::antenna_diversity_control] = c.ant_byte;
    // The switch mode must be in place before the record is worked out, and fill() leaves no room
    // for that between its steps.
    kr_->kh_ant_switch_mode = c.switch_mode;
    kr7300_fill_capability_info(kh());
    EXPECT_EQ(bit(kh()->kh_caps.hc_word2, 23), c.supported);
    EXPECT_EQ(kr_->kh_ant_div_supported, c.supported ? 1 : 0);
    EXPECT_EQ(get(105), c.supported ? 0u : 13u);
}

// On 0x200 revision 2 both top bits of the image byte are needed: 0xC0 passes and 0x80 does not. A
// switch mode of 1 refuses it even with the right byte. Chip 0x240 needs revision 1, while 0x2C0
// is supported with an image byte of 0. Chip 0x280 is refused although its byte is 0xC0.
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Diversity,
                         ::testing::Values(DivCase{0x200, 2, 0xC0, 0, true}, DivCase{0x200, 2, 0x80, 0, false},
                                           DivCase{0x200, 2, 0xC0, 1, false}, DivCase{0x200, 3, 0xC0, 0, false},
                                           DivCase{0x240, 0, 0xC0, 0, false}, DivCase{0x240, 1, 0xFF, 0, true},
                                           DivCase{0x2C0, 0, 0x00, 0, true}, DivCase{0x280, 3, 0xC0, 0, false}));

TEST_F(Kr7300Caps, FamilyAnswers)
{
    Kr7300Image img;
    img.u8(L::feature_flags, 0x20).u8(L::misc_config, 0x08);
    fill(0x280, 3, img);
    struct Answer {
        uint32_t id, sub, result;
    } answers[] = {
        {1, 0, 0},   {1, 6, 0},   {1, 127, 0}, {1, 3, 13},  {2, 0, 0},   {2, 1, 0},   {2, 2, 13},
        {3, 0, 1},   {4, 0, 0},   {17, 0, 0},  {22, 0, 0},  {43, 0, 0},  {61, 0, 0},  {89, 0, 0},
        {92, 0, 0},  {106, 0, 0}, {5, 0, 0},   {5, 2, 12},  {16, 0, 0},  {16, 1, 0},  {19, 0, 0},
        {19, 1, 1},  {19, 2, 12}, {20, 0, 0},  {20, 2, 12}, {52, 0, 13}, {54, 0, 13}, {68, 0, 13},
        {69, 0, 13}, {53, 0, 13}, {84, 0, 13}, {108, 0, 13}, {111, 0, 13}, {119, 0, 13}, {103, 0, 0},
    };
    for (const Answer& a : answers)
        EXPECT_EQ(get(a.id, a.sub), a.result) << "id " << a.id << " sub-id " << a.sub;
    uint32_t v = 0;
    EXPECT_EQ(get(85, 0, &v), 0u);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(get(110, 0, &v), 0u);
    EXPECT_EQ(v, 1u) << "image byte 43 bit 3";
    EXPECT_EQ(get(99, 0, &v), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(get(58, 0, &v), 0u);
    EXPECT_EQ(v, 1u);
    // Id 53 answered 13 in the table above. Setting the field turns that into 0 without filling
    // the record again, so the answer is taken from kh_rifs_enabled when asked.
    kr_->kh_rifs_enabled = 1;
    EXPECT_EQ(get(53), 0u);
}

TEST_F(Kr7300Caps, Mac1c0RevisionAnswers)
{
    fill(0x1C0, 3, Kr7300Image());
    EXPECT_EQ(get(108), 0u);
    EXPECT_EQ(get(119), 13u);
    // Ids 108 and 119 trade places between revisions 3 and 4, so on these two revisions exactly
    // one of them is supported. The revision is looked at when the question is asked, so changing
    // the field is enough.
    kh()->kh_mac_rev = 4;
    EXPECT_EQ(get(108), 13u);
    EXPECT_EQ(get(119), 0u);
}

TEST_F(Kr7300Caps, RegisterBackedCapabilities)
{
    fill(0x280, 3, Kr7300Image());
    // Bit 0 is planted to show that the switch changes bit 13 and leaves the rest of the register
    // alone: 0x1 becomes 0x2001 and then 0x1 again.
    chip().bus().poke(0x9FC0, 0x1);
    EXPECT_EQ(get(5, 1), 1u);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 5, 0, 1, nullptr));
    EXPECT_EQ(chip().bus().peek(0x9FC0), 0x2001u);
    EXPECT_EQ(get(5, 1), 0u);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 5, 0, 0, nullptr));
    EXPECT_EQ(chip().bus().peek(0x9FC0), 0x1u);

    // Id 19 depends on two places. Bit 31 of this word turns it on, but bit 17 of register 0x8004
    // makes it read as off whatever the word says.
    kr_->kh_keycache_word |= 1u << 31;
    EXPECT_EQ(get(19, 1), 0u);
    chip().bus().poke(0x8004, 1u << 17);
    EXPECT_EQ(get(19, 1), 1u) << "register 0x8004 bit 17 wins";

    // The value is cut to its low 12 bits, so 0x12345 is stored as 0x345 in both the register and
    // the kept copy.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 81, 0, 0x12345, nullptr));
    EXPECT_EQ(chip().bus().peek(0x60), 0x345u);
    EXPECT_EQ(kr_->kh_reg_0x60_val, 0x345);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 11, 0, 0xABC, nullptr));
    EXPECT_EQ(chip().bus().peek(0x8048), 0xABCu);
    uint32_t v = 0;
    EXPECT_EQ(get(11, 0, &v), 0u);
    EXPECT_EQ(v, 0xABCu);
}

TEST_F(Kr7300Caps, KeyCacheAndPowerControlSwitches)
{
    fill(0x280, 3, Kr7300Image());
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 2, 0, 0, nullptr));
    EXPECT_EQ(get(2, 1), 1u);
    // Ids 2 and 89 share bit 27 of kh_keycache_word. Id 2 switched it off just before, and id 89
    // sets it again although the value passed is 0.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 89, 0, 0, nullptr));
    EXPECT_EQ(get(2, 1), 0u) << "89 sets bit 27 whatever the value";
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 19, 0, 1, nullptr));
    // Bit 27 from id 89 and bit 31 from id 19 together make 0x88000000, so setting one must not
    // clear the other.
    EXPECT_EQ(kr_->kh_keycache_word, 0x88000000u);
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 16, 0, 0, nullptr));
    EXPECT_EQ(get(16, 1), 1u);
    // 5 counts as on just as 1 would: the switch takes a value that is not zero as true.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 16, 0, 5, nullptr));
    EXPECT_EQ(get(16, 1), 0u);
}

TEST_F(Kr7300Caps, OtherIdsGoToTheCommonFunctions)
{
    fill(0x280, 3, Kr7300Image());
    // The request for 9 ends up as 4, so the value is limited and not refused.
    EXPECT_TRUE(kh()->kh_set_capability(kh(), 15, 3, 9, nullptr));
    EXPECT_EQ(kh()->kh_tp_scale, 4u);
    uint32_t status = 0;
    // An unknown id makes the setter return false and put 12 in status, the same code that the
    // query below returns directly.
    EXPECT_FALSE(kh()->kh_set_capability(kh(), 200, 0, 1, &status));
    EXPECT_EQ(status, 12u);
    EXPECT_EQ(get(200), 12u);
    EXPECT_EQ(get(12), 13u) << "word 1 bit 2 clear";
    EXPECT_EQ(get(13), 0u) << "word 1 bit 3 set";
}

}  // namespace
