// kr7100 capability queries and settings, modes and rate tables, the
// regulatory-domain word, LEDs, the antenna switch, the RF-kill switch, the
// MAC clock set-up and the noise-floor adjustment, on the simulated kr7100.
#include <gtest/gtest.h>

#include "hal/kel_hal_capability.h"
#include "hal/kr7100/kr7100_rates.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Every test in this class starts with a bare, awake HAL state on the default chip. The tests then
// set up the state's fields and the chip's registers by hand, so an expected answer follows from
// the values set inside the test.
class Kr7100Config : public Kr7100Test {
protected:
    void SetUp() override
    {
        // The base set-up has to come first: it creates the chip whose register base and identity
        // new_state() uses.
        Kr7100Test::SetUp();
        new_state();
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    // Makes entry 0 the whole channel list and the current channel. The entry lives inside the HAL
    // state, so kh_curchan must not be kept past the next new_state().
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        kh()->kh_channels[0] = kel_hal_chan_entry{};
        kh()->kh_channels[0].channel = mhz;
        kh()->kh_channels[0].channel_flags = flags;
        kh()->kh_nchan = 1;
        kh()->kh_curchan = &kh()->kh_channels[0];
    }
};

// The fields set first are the inputs of the answers. The later part changes some of them one
// after another on the same state, so the order of those lines matters.
TEST_F(Kr7100Config, CapabilityAnswers)
{
    // This is bit 27, the bit that setting capability 2 to 0 clears in CapabilitySettings. With it
    // set, 2/1 answers 0.
    k()->kh_staId1Defaults = 0x08000000;
    // Bit 2 alone, so bit 3, which setting capability 20 to 1 turns on, is clear here and 20/1
    // answers 1.
    k()->kh_miscMode = 4;
    k()->kh_hasPhyCounters = 1;
    kh()->kh_caps.hc_word1 = 1u << 19;
    k()->kh_eeImage.mode_11a_enable = 1;
    // One byte per field: 0x15 in the low byte is read back through capability 26 and 0x2A in the
    // next byte through capability 27.
    k()->kh_tpcRegister = 0x3F2A15;
    kh()->kh_mac_rev = 8;
    chip().bus().poke(0xA208, 1u << 13);
    struct Case {
        uint32_t id, sub;
        uint32_t answer;
    } cases[] = {
        {1, 0, 0}, {1, 3, 13}, {1, 5, 0}, {1, 127, 0}, {1, 6, 13},
        {2, 0, 0}, {2, 1, 0}, {2, 7, 1},
        {3, 0, 1},
        {4, 0, 0},
        {5, 0, 0}, {5, 1, 0}, {5, 2, 12},
        {16, 0, 0}, {16, 1, 1}, {16, 9, 0},
        {17, 0, 0}, {17, 1, 1}, {17, 2, 1},
        {19, 0, 0}, {19, 1, 1}, {19, 2, 12},
        {20, 0, 0}, {20, 1, 1}, {20, 2, 12},
        {22, 0, 0},
        {25, 3, 0},
    };
    // Only the returned status is compared in this loop; the values written through the pointer
    // are checked for 26 and 27 below.
    for (const auto& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(kr7100GetCapability(kh(), c.id, c.sub, &v), c.answer) << c.id << "/" << c.sub;
    }
    uint32_t v = 0;
    EXPECT_EQ(kr7100GetCapability(kh(), 26, 0, &v), 0u);
    EXPECT_EQ(v, 0x15u);
    EXPECT_EQ(kr7100GetCapability(kh(), 27, 0, &v), 0u);
    EXPECT_EQ(v, 0x2Au);
    kh()->kh_mac_version = 9;
    EXPECT_EQ(kr7100GetCapability(kh(), 25, 3, &v), 13u) << "a PCI Express board";
    kh()->kh_mac_version = 5;
    kh()->kh_mac_rev = 7;
    EXPECT_EQ(kr7100GetCapability(kh(), 22, 0, &v), 13u);
    // Takes away bit 19, with which 20/0 answered 0 in the table above.
    kh()->kh_caps.hc_word1 = 0;
    EXPECT_EQ(kr7100GetCapability(kh(), 20, 0, &v), 13u);
    // Both calls are handed the same v, so this compares the two statuses and not the sizes.
    EXPECT_EQ(kr7100GetCapability(kh(), KH_CAP_KEYCACHE_SIZE, 0, &v), kel_hal_get_capability(kh(), 6, 0, &v))
        << "others: the common query";
}

TEST_F(Kr7100Config, CapabilitySettings)
{
    // All three fields start at their 6-bit maximum, so a write that spills into a neighbouring
    // field shows up.
    k()->kh_tpcRegister = 0x3F3F3F;
    k()->kh_powerOffset = 10;
    uint32_t st = 0;
    EXPECT_TRUE(kr7100SetCapability(kh(), 26, 0, 60, &st));
    EXPECT_EQ(k()->kh_tpcRegister, 0x3F3F3Fu) << "60 + 10 capped at 63, bits 0-5 only";
    // The offset is added before storing: 20 + 10 = 30 = 0x1E in bits 0-5.
    EXPECT_TRUE(kr7100SetCapability(kh(), 26, 0, 20, &st));
    EXPECT_EQ(k()->kh_tpcRegister, 0x3F3F1Eu);
    // Capability 27 uses the second field with the same offset: 5 + 10 = 15 = 0x0F in bits 8-13,
    // and the 0x1E from the step before stays.
    EXPECT_TRUE(kr7100SetCapability(kh(), 27, 0, 5, &st));
    EXPECT_EQ(k()->kh_tpcRegister, 0x3F0F1Eu);
    // The register must agree with the copy kept in the state.
    EXPECT_EQ(reg(0x80E8), 0x3F0F1Eu);
    EXPECT_TRUE(kr7100SetCapability(kh(), 2, 0, 0, &st));
    EXPECT_EQ(k()->kh_staId1Defaults & (1u << 27), 0u);
    EXPECT_TRUE(kr7100SetCapability(kh(), 19, 0, 1, &st));
    EXPECT_TRUE(k()->kh_staId1Defaults & (1u << 31));
    EXPECT_TRUE(kr7100SetCapability(kh(), 5, 0, 1, &st));
    EXPECT_TRUE(reg(0xA208) & (1u << 13));
    EXPECT_TRUE(kr7100SetCapability(kh(), 11, 0, 0x77, &st));
    EXPECT_EQ(reg(0x8048), 0x77u);
    EXPECT_EQ(k()->kh_diagReg, 0x77u);
    // The argument 5 ends up as 1: any later test of the flag can compare it with 1.
    EXPECT_TRUE(kr7100SetCapability(kh(), 16, 0, 5, &st));
    EXPECT_EQ(kh()->kh_config.kh_tpcEnabled, 1);
    kh()->kh_caps.hc_word1 = 1u << 19;
    EXPECT_TRUE(kr7100SetCapability(kh(), 20, 0, 1, &st));
    EXPECT_TRUE(k()->kh_miscMode & (1u << 3));
}

// Each enable adds its modes and each turbo disable removes some. 11a gives 0x43 and keeps only
// 0x01 without turbo; 11g gives 0x28 and keeps 0x08; 11b gives 0x04. With everything enabled and
// both turbos disabled, 0x01 + 0x04 + 0x08 = 0x0D.
TEST_F(Kr7100Config, WirelessModes)
{
    struct Case {
        uint16_t a, b, g, t5, t2;
        uint32_t modes;
    } cases[] = {
        {1, 0, 0, 0, 0, 0x43}, {1, 0, 0, 1, 0, 0x01}, {0, 1, 0, 0, 0, 0x04},
        {0, 0, 1, 0, 0, 0x28}, {0, 0, 1, 0, 1, 0x08}, {1, 1, 1, 1, 1, 0x0D},
    };
    for (const auto& c : cases) {
        auto& ee = k()->kh_eeImage;
        ee.mode_11a_enable = c.a;
        ee.mode_11b_enable = c.b;
        ee.mode_11g_enable = c.g;
        ee.turbo5_disable = c.t5;
        ee.turbo2_disable = c.t2;
        EXPECT_EQ(kr7100GetWirelessModes(kh()), c.modes);
    }
}

// For 11a the width of the current channel picks the table: 6000 kbps becomes 3000 on a half and
// 1500 on a quarter channel. The explicit half and quarter modes give the same first rates with no
// current channel at all.
TEST_F(Kr7100Config, RateTablesByModeAndChannelWidth)
{
    struct Case {
        uint32_t mode;
        uint32_t chan_flags;   // 0: no current channel
        uint32_t rates;
        uint32_t first_kbps;
    } cases[] = {
        {KH_MODE_11A, 0, 8, 6000},
        {KH_MODE_11A, CHANNEL_A, 8, 6000},
        {KH_MODE_11A, CHANNEL_A | CHANNEL_HALF, 8, 3000},
        {KH_MODE_11A, CHANNEL_A | CHANNEL_QUARTER, 8, 1500},
        {KR7100_MODE_11A_HALF, 0, 8, 3000},
        {KR7100_MODE_11A_QUARTER, 0, 8, 1500},
        {KH_MODE_TURBO, 0, 8, 12000},
        {KH_MODE_11B, 0, 4, 1000},
        {KH_MODE_11G, 0, 12, 1000},
        {KH_MODE_108G, 0, 8, 12000},
        {KR7100_MODE_0100, 0, 8, 6000},
    };
    for (const auto& c : cases) {
        // Flags of 0 stand for a null kh_curchan, so the lookup must cope with having no channel.
        if (c.chan_flags)
            on_channel(5180, c.chan_flags);
        else
            kh()->kh_curchan = nullptr;
        kel_hal_rate_table* rt = kr7100GetRateTable(kh(), c.mode);
        ASSERT_NE(rt, nullptr) << c.mode;
        EXPECT_EQ(rt->rate_count, c.rates) << c.mode;
        EXPECT_EQ(rt->info[0].rate_kbps, c.first_kbps) << c.mode << " " << c.chan_flags;
        EXPECT_EQ(rt->rate_code_to_index[rt->info[0].rate_code], 0) << "completed by the common set-up";
    }
    // An unknown mode gets no table instead of a default one.
    EXPECT_EQ(kr7100GetRateTable(kh(), 0x800), nullptr);
}

// Asking for the domain already in place succeeds even with kh_eeProtect at 0x80. A different one
// is refused with 11 under that protection. Without it, a current domain of 0 may be replaced, but
// 0x10 may not and the status is 3.
TEST_F(Kr7100Config, RegulatoryDomain)
{
    struct Case {
        uint16_t current, protect, asked;
        bool ok;
        uint32_t status;
        uint16_t after;
    } cases[] = {
        {0x10, 0x80, 0x10, true, 99, 0x10}, {0x10, 0x80, 0x30, false, 11, 0x10},
        {0x00, 0x00, 0x30, true, 99, 0x30}, {0x10, 0x00, 0x30, false, 3, 0x10},
    };
    for (const auto& c : cases) {
        kh()->kh_current_rd = c.current;
        k()->kh_eeProtect = c.protect;
        // 99 is a marker: the successful rows expect it back, which shows that success leaves the
        // status alone.
        uint32_t st = 99;
        EXPECT_EQ(kr7100SetRegulatoryDomain(kh(), c.asked, &st), c.ok);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(kh()->kh_current_rd, c.after);
    }
}

TEST_F(Kr7100Config, SmallAnswers)
{
    kel_hal_desc_info d{};
    kr7100GetDescInfo(kh(), &d);
    // The word ranges adjoin: transmit control is words 2-5 and status 6-7, receive control is
    // words 2-3 and status 4-5.
    EXPECT_EQ(d.tx_ctl_first, 2);
    EXPECT_EQ(d.tx_ctl_words, 4);
    EXPECT_EQ(d.tx_status_first, 6);
    EXPECT_EQ(d.tx_status_words, 2);
    EXPECT_EQ(d.rx_ctl_first, 2);
    EXPECT_EQ(d.rx_ctl_words, 2);
    EXPECT_EQ(d.rx_status_first, 4);
    EXPECT_EQ(d.rx_status_words, 2);
    EXPECT_EQ(kr7100SelectAntConfig(kh(), 1), 12u);
    EXPECT_EQ(kr7100SetProxySta(kh(), true), 13u);
    kr7100EnableTpc(kh());
    EXPECT_EQ(kh()->kh_config.kh_tpcEnabled, 1);
    EXPECT_EQ(reg(0x993C), 0x7Fu);
    kr7100SetDefAntenna(kh(), 0xE);
    // 0xE is binary 1110; bit 3 is dropped, which leaves 6.
    EXPECT_EQ(reg(0x8058), 6u);
    kh()->kh_opmode = HAL_M_HOSTAP;
    // Bits 16 and 17 are both set beforehand. Host AP mode must end with 16 set, 17 cleared and 28
    // added.
    chip().bus().poke(0x8004, 0x30000);
    kr7100SetPcuConfig(kh());
    EXPECT_EQ(reg(0x8004), (1u << 16) | (1u << 28));
}

TEST_F(Kr7100Config, Leds)
{
    // Indexed by the LED state passed in; the entry is the value expected in bits 5-6.
    const uint32_t led[7] = {0, 1, 1, 1, 1, 2, 2};
    for (uint32_t s = 0; s < 7; s++) {
        // Starting from all ones proves that the field is cleared before the new value goes in;
        // otherwise state 0 would still read 3.
        chip().bus().poke(0x4010, 0xFFFFFFFF);
        kr7100SetLedState(kh(), s);
        EXPECT_EQ((reg(0x4010) >> 5) & 3, led[s]) << s;
    }
    // Bit 19 stays set for both arguments and bit 18 follows the argument, hence 3 and then 2.
    kr7100SetNetworkLedState(kh(), 1);
    EXPECT_EQ((reg(0x4010) >> 18) & 3, 3u);
    kr7100SetNetworkLedState(kh(), 0);
    EXPECT_EQ((reg(0x4010) >> 18) & 3, 2u);
    // Zeroed so that nearly the whole register can be compared: bit 17 follows the argument here,
    // again with bit 19 set.
    chip().bus().poke(0x4010, 0);
    kr7100SetPowerLedState(kh(), 1);
    EXPECT_EQ(reg(0x4010) & ~0x18u, (1u << 19) | (1u << 17)) << "(bits 3-4: the chip's EEPROM size code)";
    kr7100SetPowerLedState(kh(), 0);
    EXPECT_EQ(reg(0x4010) & ~0x18u, 1u << 19);
}

// The channel flags choose the row (A 0, B 1, G 2) and the setting chooses which group of five
// words goes to 0x9960 and 0x9964.
TEST_F(Kr7100Config, AntennaSwitchFromTheImagesControlWords)
{
    auto& ant = k()->kh_eeImage.ant_ctl;
    // Every word gets a different value, from 1 to 43, so a wrong row or index is noticed. All of
    // them fit in 6 bits and cannot overlap when packed.
    for (uint32_t m = 0; m < 3; m++)
        for (uint32_t i = 0; i < 11; i++)
            ant[m][i] = static_cast<uint16_t>(m * 16 + i + 1);
    // Builds the expected register: five words, 6 bits apart, the first one lowest. For row 0 from
    // word 0, the words 1 to 5 give 0x05103081.
    auto pack = [&](uint32_t m, uint32_t first) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 5; i++)
            v |= (uint32_t)ant[m][first + i] << (6 * i);
        return v;
    };
    kel_channel ch{};
    ch.channel = 2412;
    ch.channel_flags = CHANNEL_B;
    EXPECT_TRUE(kr7100SetAntennaSwitch(kh(), 0, &ch, nullptr, nullptr, nullptr));
    EXPECT_EQ(reg(0x9960), pack(1, 0));
    EXPECT_EQ(reg(0x9964), pack(1, 5));
    ch.channel_flags = CHANNEL_A;
    EXPECT_TRUE(kr7100SetAntennaSwitch(kh(), 1, &ch, nullptr, nullptr, nullptr));
    EXPECT_EQ(reg(0x9960), pack(0, 0));
    EXPECT_EQ(reg(0x9964), pack(0, 0)) << "setting 1: B = A";
    EXPECT_EQ(k()->kh_antennaSetting, 1u);
    ch.channel_flags = CHANNEL_G;
    EXPECT_TRUE(kr7100SetAntennaSwitch(kh(), 2, &ch, nullptr, nullptr, nullptr));
    // Setting 2 puts the second group, words 5-9, where setting 0 puts the first.
    EXPECT_EQ(reg(0x9960), pack(2, 5));
    kh()->kh_mac_version = 14;
    ch.channel_flags = CHANNEL_B;
    EXPECT_TRUE(kr7100SetAntennaSwitch(kh(), 0, &ch, nullptr, nullptr, nullptr));
    EXPECT_EQ(reg(0x9960), pack(2, 0)) << "MAC 14: CCK treated as OFDM";
    // Logging starts here so that writes() covers just the two refused calls, an unknown setting
    // and an HT20 channel.
    log_registers();
    EXPECT_FALSE(kr7100SetAntennaSwitch(kh(), 3, &ch, nullptr, nullptr, nullptr));
    ch.channel_flags = CHANNEL_A | CHANNEL_HT20;
    EXPECT_FALSE(kr7100SetAntennaSwitch(kh(), 0, &ch, nullptr, nullptr, nullptr));
    EXPECT_TRUE(writes().empty());
}

// The first call arms for the polarity without regard to the pin; later calls look at the pin and
// arm for the level it does not have, so the next change of the switch raises the interrupt.
TEST_F(Kr7100Config, RfKillArmsForThePinsOtherLevel)
{
    kh()->kh_rfkill_word = (3u << 2) | (1u << 1);   // pin 3, active high
    // The low eight bits are the directions of pins 0-3, two bits each, so pin 3 starts as an
    // output and must be turned into an input.
    chip().bus().poke(0x4014, 0xFF);
    kr7100EnableRfKill(kh());
    EXPECT_EQ(k()->kh_rfKillArmed, 1u);
    EXPECT_TRUE(reg(0x9800) & (1u << 13));
    // Bits 12-14 select the pin, 0x8000 enables the interrupt and 0x10000 is the level: 0x1B000 in
    // all.
    EXPECT_EQ(reg(0x4014) & 0x1F000, (3u << 12) | 0x8000 | 0x10000) << "first time: the polarity";
    EXPECT_EQ((reg(0x4014) >> 6) & 3, 0u) << "pin an input";
    chip().set_gpio_input(3, true);
    kr7100EnableRfKill(kh());
    EXPECT_EQ(reg(0x4014) & 0x10000, 0u) << "pin at the polarity: armed for the other level";
    chip().set_gpio_input(3, false);
    kr7100EnableRfKill(kh());
    EXPECT_EQ(reg(0x4014) & 0x10000, 0x10000u);
    EXPECT_TRUE(kr7100GetInterrupts(kh()) & KR7100_INT_GPIO);
}

// The first three rows differ only in the domain, which changes 0x9878 from 2 to 10. The two rows
// with MAC 5 and domain 0x10 differ only in the radio, which changes 0x99F8 and the field in
// 0x801C.
TEST_F(Kr7100Config, ClockSetUp)
{
    struct Case {
        uint32_t mac;
        uint8_t radio;
        uint16_t domain;
        uint32_t chip_flags;
        uint32_t v9878, v99f8, usec;
    } cases[] = {
        {15, 0xA2, 0x30, 0, 2, 20, 31}, {15, 0xA2, 0x3C, 0, 2, 20, 31}, {15, 0xA2, 0x10, 0, 10, 20, 31},
        {5, 0x36, 0x10, 0, 14, 20, 39}, {14, 0xA2, 0x10, KR7100_CHIP_ALT_CLOCK, 50, 24, 31},
        {5, 0x17, 0x10, 0, 14, 24, 31},
    };
    for (const auto& c : cases) {
        kh()->kh_mac_version = c.mac;
        kh()->kh_analog_5ghz_rev = c.radio;
        kh()->kh_current_rd = c.domain;
        k()->kh_chipFlags = c.chip_flags;
        // Sets the very bits, 1, 24 and 25, that the set-up must clear.
        chip().bus().poke(0x4010, 0x03000002);
        // With all ones in place, the checks below show that only bits 7-13 are replaced.
        chip().bus().poke(0x801C, 0xFFFFFFFF);
        kr7100SetupClock(kh(), HAL_M_STA);
        EXPECT_EQ(reg(0x9878), c.v9878) << c.mac << " " << c.domain;
        EXPECT_EQ(reg(0x99F8), c.v99f8) << c.mac;
        EXPECT_EQ((reg(0x801C) >> 7) & 0x7F, c.usec);
        EXPECT_EQ(reg(0x801C) & ~(0x7Fu << 7), 0xFFFFFFFFu & ~(0x7Fu << 7));
        EXPECT_EQ(chip().bus().peek(0x4010) & 0x03000002, 0u);
        EXPECT_EQ(reg(0x8104), 1u);
        EXPECT_EQ(reg(0x9870), 0x1Fu);
        EXPECT_EQ(reg(0x9874), 0x7Fu);
        EXPECT_EQ(reg(0x99F0), 12u);
        EXPECT_EQ(reg(0x99F4), 0xFFu);
    }
}

// The values follow steps in frequency: 5209 and 5240 lie on either side of the change from 1 to
// 0, and 5790 and 5825 on either side of the change from 10 to 11.
TEST_F(Kr7100Config, NoiseFloorAdjustmentByFrequency)
{
    struct Case {
        uint16_t mhz;
        int16_t adj;
    } cases[] = {{2437, 0}, {4920, 1}, {5180, 1}, {5209, 1}, {5240, 0}, {5745, 10}, {5790, 10}, {5825, 11}};
    for (const auto& c : cases) {
        kel_hal_chan_entry e{};
        // Only the frequency is filled in; the flags stay 0, so the band must be told from the
        // frequency alone.
        e.channel = c.mhz;
        EXPECT_EQ(kr7100GetNfAdjust(kh(), &e), c.adj) << c.mhz;
    }
}

}  // namespace
