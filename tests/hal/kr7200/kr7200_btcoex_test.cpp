// Bluetooth coexistence of the kr7200 family against the simulated chip:
// the mode words from the configuration, weights and thresholds, enable
// and disable in the register log, the wiring after a reset, the
// parameters, the antenna-combining record and the strong-signal transmit
// power.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_btcoex.h"
#include "hal/kr7200/kr7200_state.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Drives the Bluetooth coexistence calls of the handle on a simulated chip and checks the words
// kept in the state, the order of the register writes and the bits left in the registers. wired()
// attaches a chip and hands over the pins; configuration, threshold and weight calls then build
// the state's words, which enable writes out and a reset puts back while coexistence is enabled.
// The antenna-combining and transmit-power tests attach without wiring, as they work on other
// registers. Tests that look at the log restart it just before the call they examine.
class Kr7200BtCoexTest : public Kr7200Test {
protected:
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    /* An attached chip with three-wire wiring: BT active on pin 6, BT
       priority on 7, WLAN active on 5. */
    void wired(uint32_t mac, uint32_t rev = 1, uint8_t scheme = KR7200_BTCOEX_THREE_WIRE, uint32_t single_ant = 0)
    {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_NE(attach_of(mac, rev), nullptr);
        // Zeroed first, so the fields not named below reach the handle as 0.
        kel_hal_bt_coex_info info{};
        info.bt_module = 1;
        info.bt_coex_config = scheme;
        info.bt_active_gpio = 6;
        info.bt_priority_gpio = 7;
        info.wlan_active_gpio = 5;
        info.bt_single_ant = single_ant;
        kh()->kh_set_bt_coex_info(kh(), &info);
    }
    /* The register writes of the log, in order, for a set of registers. */
    std::vector<std::pair<uint32_t, uint32_t>> writes_of(std::initializer_list<uint32_t> regs) const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // The log is the outer loop, so the result keeps the order in which the chip was written
        // and not the order of the list.
        for (const auto& w : writes())
            for (uint32_t r : regs)
                if (w.first == r)
                    out.push_back(w);
        return out;
    }
};

TEST_F(Kr7200BtCoexTest, ConfigurationWeightsAndThresholdsMakeTheModeWords)
{
    wired(0x80);
    kel_hal_bt_coex_config c{};
    c.time_extend = 0x5A;
    c.tx_state_extend = 1;
    c.tx_frame_extend = 0;
    c.bt_mode = 3;
    c.quiet_collision = 1;
    c.rx_clear_polarity = 1;
    c.priority_time = 0x3F;
    c.first_slot_time = 0xC3;
    c.hold_rx_clear = 1;
    // The threshold is set once before and once after the configuration. Finding both bits at the
    // end, 1 | 2 = 3, shows that the configuration keeps bits 13-14 and that a second threshold
    // adds to the first instead of replacing it.
    kh()->kh_bt_coex_set_qcu_thresh(kh(), 1);
    kh()->kh_bt_coex_config(kh(), &c);
    kh()->kh_bt_coex_set_qcu_thresh(kh(), 2);
    // 0x1F0 is wider than its field: the low byte 0xF0 is kept and bit 8 is dropped.
    kh()->kh_bt_coex_set_bmiss_thresh(kh(), 0x1F0);
    // The fields add up to 0xC3FE1D5A; with the two threshold bits the state holds 0xC3FE7D5A.
    const uint32_t mode = 0x5A | 1u << 8 | 3u << 10 | 1u << 12 | 1u << 17 | 0x3Fu << 18 | 0xC3u << 24;
    EXPECT_EQ(kr()->kh_btcoex_mode, mode | 3u << 13) << "thresholds 1 then 2: bits 13-14 both set";
    EXPECT_EQ(kr()->kh_btcoex_mode2, 1u << 16 | 0x100000u | 0xF0u) << "BT-antenna bit with a shared flag of 0";

    // Values 0 to 5 pick a fixed pair with 0xFF55 as the low half, where 0 and 3 give the same
    // result. The large value is no such choice and is split as it stands: 0x5678 low and 0x1234
    // high.
    struct Weights {
        uint32_t value, low, high;
    } weights[] = {{0, 0xFF55, 0}, {3, 0xFF55, 0}, {1, 0xFF55, 0xFCFC}, {2, 0xFF55, 0xA8A8}, {4, 0xFF55, 0xFFFF},
                   {5, 0xFF55, 0xAAAA}, {0x12345678, 0x5678, 0x1234}};
    for (const Weights& w : weights) {
        kh()->kh_bt_coex_set_weights(kh(), w.value);
        EXPECT_EQ(kr()->kh_btcoex_weight_low, w.low) << w.value;
        EXPECT_EQ(kr()->kh_btcoex_weight_high, w.high) << w.value;
    }

    /* on the kr7240 field 6 lands inverted */
    wired(0x180);
    // The same configuration, with rx_clear_polarity 1, set bit 17 on MAC 0x80 above; here the bit
    // has to be clear.
    kh()->kh_bt_coex_config(kh(), &c);
    EXPECT_EQ(kr()->kh_btcoex_mode & 1u << 17, 0u);
}

TEST_F(Kr7200BtCoexTest, EnableAndDisableWords)
{
    struct Case {
        uint32_t mac, rev;
        uint32_t single_ant;
    } cases[] = {{0x80, 1, 1}, {0x180, 1, 0}, {0x140, 0, 0}};
    for (const Case& c : cases) {
        wired(c.mac, c.rev, KR7200_BTCOEX_THREE_WIRE, c.single_ant);
        kh()->kh_bt_coex_set_weights(kh(), 1);
        kh()->kh_bt_coex_set_parameter(kh(), 0, 1);   // low ACK power
        // The register starts as the opposite of what is expected: zero where bit 20 must become
        // set, all ones where it must be cleared. Otherwise a missing write could pass.
        chip().bus().poke(0x8120, c.single_ant ? 0 : 0xFFFFFFFF);
        log_registers();
        EXPECT_EQ(kh()->kh_bt_coex_enable(kh()), 0u);
        const bool k7240 = c.mac == 0x180;
        // The order counts: mode word, weights, then the second mode word. The weights register
        // joins the halves of choice 1, 0xFCFC above 0xFF55, and MAC 0x180 has one further write
        // before the last word.
        std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x8170, kr()->kh_btcoex_mode},
                                                               {0x8174, 0xFCFCFF55}};
        if (k7240)
            expected.push_back({0x81C4, 0});
        expected.push_back({0x817C, kr()->kh_btcoex_mode2});
        EXPECT_EQ(writes_of({0x8170, 0x8174, 0x81C4, 0x817C}), expected) << std::hex << c.mac;
        EXPECT_EQ(writes_to(0x80E8), std::vector<uint32_t>{0}) << "low ACK power";
        EXPECT_NE(peek(0x80FC) & 1u << 17, 0u);
        EXPECT_EQ(peek(0x8120) & 1u << 20, c.single_ant ? 1u << 20 : 0u);
        // Two bits per pin, so pin 6 has its field at bit 12.
        EXPECT_EQ((peek(0x4088) >> 12) & 3, 2u) << "the BT-active pin's field";
        EXPECT_EQ(peek(0x50040) & 1u << 8, 0u);
        EXPECT_EQ(kr()->kh_btcoex_enabled, 1u);

        log_registers();
        kh()->kh_bt_coex_disable(kh());
        // Disabling writes the same registers in the same order, but the mode word becomes 0x1C00
        // and not 0. By the positions used in the configuration test these are bt_mode 3 in bits
        // 10-11 and quiet_collision in bit 12.
        std::vector<std::pair<uint32_t, uint32_t>> off = {{0x8170, 0x1C00}, {0x8174, 0}};
        if (k7240)
            off.push_back({0x81C4, 0});
        off.push_back({0x817C, 0});
        EXPECT_EQ(writes_of({0x8170, 0x8174, 0x81C4, 0x817C}), off) << std::hex << c.mac;
        EXPECT_EQ(peek(0x8120) & 1u << 20, 0u) << "cleared with a shared antenna, or left clear";
        EXPECT_EQ(kr()->kh_btcoex_enabled, 0u);
    }
}

TEST_F(Kr7200BtCoexTest, EveryResetWiresTheThreeWireScheme)
{
    wired(0x80);
    kh()->kh_bt_coex_enable(kh());
    set_channels({entry(2412, CHANNEL_2GHZ | CHANNEL_HT20)});
    // Both registers are zeroed before each reset, so what is read afterwards was written by that
    // reset. The second round shows that the wiring doesn't depend on a first-time step.
    for (int round = 0; round < 2; round++) {
        chip().bus().poke(0x8170, 0);
        chip().bus().poke(0x4058, 0);
        kel_channel ch{2412, CHANNEL_2GHZ | CHANNEL_HT20, 0, 0, 0, 0, 0, 0};
        uint32_t status = 0;
        ASSERT_TRUE(kh()->kh_reset(kh(), HAL_M_STA, &ch, 0, 3, 3, 0, true, &status, false)) << round << " status " << status;
        EXPECT_EQ(peek(0x4054) & (1u << 10 | 1u << 12), 1u << 10 | 1u << 12) << round;
        // Pin numbers sit in four-bit fields of 0x4058: BT active, pin 6, at bits 16-19 and BT
        // priority, pin 7, at bits 8-11.
        EXPECT_EQ((peek(0x4058) >> 16) & 0xF, 6u) << round;
        EXPECT_EQ((peek(0x4058) >> 8) & 0xF, 7u) << round;
        EXPECT_EQ(peek(0x8170), kr()->kh_btcoex_mode) << round << ": enabled again";
    }

    /* disabled: the reset wires it and leaves it disabled */
    kh()->kh_bt_coex_disable(kh());
    kel_channel ch{2412, CHANNEL_2GHZ | CHANNEL_HT20, 0, 0, 0, 0, 0, 0};
    uint32_t status = 0;
    ASSERT_TRUE(kh()->kh_reset(kh(), HAL_M_STA, &ch, 0, 3, 3, 0, true, &status, false));
    // This is the word that disabling writes, not the configured mode word.
    EXPECT_EQ(peek(0x8170), 0x1C00u);
}

/* The tail of a full reset (from its LED register write on) puts the wiring
   back before the arbitration words, and enables only what was enabled. */
TEST_F(Kr7200BtCoexTest, ResetTailRewiresBeforeTheArbitrationWords)
{
    // Registers in the order they have to appear. They are compared as a sequence, so an extra,
    // missing or swapped write fails the test.
    const std::vector<uint32_t> enable = {0x8170, 0x8174, 0x817C, 0x80E8, 0x80FC, 0x8120, 0x4088};
    const std::vector<uint32_t> disable = {0x8170, 0x8174, 0x817C};
    auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Three-wire writes 0x4058 twice, having two input pins to route, where scheme 1 writes it
    // once. When disabled, three-wire is still wired and then gets the disable words, but scheme 1
    // gets no writes at all. Scheme 0 gets none even when enabled.
    struct Case {
        uint8_t scheme;
        bool enabled;
        std::vector<uint32_t> regs;
    } cases[] = {
        {1, true, join({0x4054, 0x4058}, enable)},
        {1, false, {}},
        {KR7200_BTCOEX_THREE_WIRE, true, join({0x4054, 0x4058, 0x4058}, enable)},
        {KR7200_BTCOEX_THREE_WIRE, false, join({0x4054, 0x4058, 0x4058}, disable)},
        {0, true, {}},
    };
    const std::initializer_list<uint32_t> coex_regs = {0x4054, 0x4058, 0x8170, 0x8174, 0x817C,
                                                       0x80E8, 0x80FC, 0x8120, 0x4088};
    for (const Case& c : cases) {
        wired(0x80, 1, c.scheme);
        kh()->kh_bt_coex_set_weights(kh(), 2);
        // Enabling or disabling comes before the log is restarted below, so its own writes aren't
        // mistaken for those of the reset.
        if (c.enabled)
            kh()->kh_bt_coex_enable(kh());
        else
            kh()->kh_bt_coex_disable(kh());
        set_channels({entry(2412, CHANNEL_2GHZ | CHANNEL_HT20)});
        kel_channel ch{2412, CHANNEL_2GHZ | CHANNEL_HT20, 0, 0, 0, 0, 0, 0};
        uint32_t status = 0;
        log_registers();
        ASSERT_TRUE(kh()->kh_reset(kh(), HAL_M_STA, &ch, 0, 3, 3, 0, true, &status, false)) << status;
        const auto all = writes();
        // The size stands for "not found". The loop runs on after a match, so the last write of
        // the LED register marks the tail.
        size_t tail = all.size();
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].first == 0x1F04)
                tail = i;
        ASSERT_LT(tail, all.size()) << "the reset writes the LED register";
        std::vector<uint32_t> regs;
        std::vector<std::pair<uint32_t, uint32_t>> words;
        for (size_t i = tail + 1; i < all.size(); i++)
            for (uint32_t r : coex_regs)
                if (all[i].first == r) {
                    regs.push_back(r);
                    // These three are compared by value as well; for the other registers the
                    // address and the order are enough here. Weight choice 2 makes the second word
                    // 0xA8A8FF55.
                    if (r == 0x8170 || r == 0x8174 || r == 0x817C)
                        words.push_back(all[i]);
                }
        // A uint8_t would be streamed into the message as a character, so it is widened to print
        // as a number.
        const int scheme = c.scheme;
        EXPECT_EQ(regs, c.regs) << "scheme " << scheme << " enabled " << c.enabled;
        if (c.enabled && !c.regs.empty()) {
            const std::vector<std::pair<uint32_t, uint32_t>> on = {
                {0x8170, kr()->kh_btcoex_mode}, {0x8174, 0xA8A8FF55}, {0x817C, kr()->kh_btcoex_mode2}};
            EXPECT_EQ(words, on) << "scheme " << scheme;
            EXPECT_EQ(peek(0x4054) & 1u << 12, 1u << 12) << "scheme " << scheme;
            EXPECT_EQ((peek(0x4058) >> 16) & 0xF, 6u) << "scheme " << scheme;
        }
    }
}

TEST_F(Kr7200BtCoexTest, ParametersActOnlyWhereTheyApply)
{
    wired(0x80);
    kh()->kh_bt_coex_set_parameter(kh(), 0, 0);
    // The value for normal ACK power. Parameter 0 set to 1 gives 0 in the same register in the
    // enable test.
    EXPECT_EQ(peek(0x80E8), 0x003F3F3Fu);
    /* low transmit power: a value already in force re-applies nothing */
    log_registers();
    kh()->kh_bt_coex_set_parameter(kh(), 1, 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kr()->kh_btcoex_flags & KR7200_BTCOEX_LOW_TX_POWER, 0u);
    kh()->kh_bt_coex_set_parameter(kh(), 1, 1);
    EXPECT_NE(kr()->kh_btcoex_flags & KR7200_BTCOEX_LOW_TX_POWER, 0u);
    /* antenna selection belongs to the kr7230 */
    log_registers();
    kh()->kh_bt_coex_set_parameter(kh(), 2, 1);
    EXPECT_TRUE(writes().empty());
    // On this chip the request isn't even remembered, so it can't take effect later.
    EXPECT_EQ(kr()->kh_btcoex_flags & KR7200_BTCOEX_ANT_REQUESTED, 0u);

    wired(0xC0, 2);
    kh()->kh_bt_coex_set_parameter(kh(), 2, 1);
    EXPECT_EQ(peek(0x9964), 0x66666666u);
    EXPECT_EQ(peek(0x817C) & 0x100000, 0u) << "BT antenna bit cleared";
    // 9 is binary 1001. By the layout in the antenna-combining test, the upper pair is the main
    // setting 2 and the lower pair the alternate setting 1.
    EXPECT_EQ((peek(0x99AC) >> 25) & 0xF, 9u);
    // 0x0B is binary 1011. Its bits 0 and 3 end up in two different registers, so both have to be
    // checked.
    EXPECT_EQ((peek(0x99AC) >> 24) & 1, 1u) << "0x0B bit 0";
    EXPECT_EQ((peek(0xA208) >> 13) & 1, 1u) << "0x0B bit 3";
    // Turning the selection off has to undo both effects: the switch word returns to 0 and the BT
    // antenna bit is set again.
    kh()->kh_bt_coex_set_parameter(kh(), 2, 0);
    EXPECT_EQ(peek(0x9964), 0u);
    EXPECT_NE(peek(0x817C) & 0x100000, 0u);
}

TEST_F(Kr7200BtCoexTest, AntennaCombiningRecord)
{
    ASSERT_NE(attach_of(0x80, 1), nullptr);
    chip().bus().poke(0x99AC, 1u << 24 | 2u << 27 | 1u << 25 | 0x2Au << 9);
    // The terms overlap in bits 13 and 15 and make 0xB030, so the receive nibble at bits 12-15
    // reads 0xB and the transmit nibble at bits 4-7 reads 3.
    chip().bus().poke(0x9964, 0xA0u << 8 | 0x3u << 4 | 0xBu << 12);
    kel_ant_comb_config c{};
    // Preset to a nonzero value, so that it shows whether the call clears the byte.
    c.conf_group = 9;
    kh()->kh_ant_div_comb_get_config(kh(), &c);
    EXPECT_EQ(c.main_lna_conf, 2);
    EXPECT_EQ(c.alt_lna_conf, 1);
    EXPECT_EQ(c.fast_div_bias, 0x2A);
    EXPECT_EQ(c.conf_group, 0) << "byte 5 zeroed";
    EXPECT_EQ(c.rx_switch, 0xB);
    EXPECT_EQ(c.tx_switch, 0x3);

    kel_ant_comb_config leave{};
    // 4 doesn't fit the two-bit field and means that the whole 0x99AC word is left alone, although
    // the other fields are 0. 15 does the same for each switch value.
    leave.main_lna_conf = 4;
    leave.rx_switch = 15;
    leave.tx_switch = 15;
    log_registers();
    kh()->kh_ant_div_comb_set_config(kh(), &leave);
    EXPECT_TRUE(writes().empty());

    kel_ant_comb_config set{};
    set.main_lna_conf = 1;
    set.alt_lna_conf = 2;
    set.fast_div_bias = 5;
    // This flag clears bit 24, which was set by the poke above.
    set.div_off = 1;
    set.rx_switch = 0x6;
    set.tx_switch = 0x9;
    kh()->kh_ant_div_comb_set_config(kh(), &set);
    EXPECT_EQ(peek(0x99AC), 1u << 27 | 2u << 25 | 5u << 9) << "bit 24 cleared with the flag";
    // Each nibble is written twice side by side, 0x6 as 0x66 and 0x9 as 0x99, which gives 0x66990.
    // The exact comparison also shows that the old 0xB030 is replaced and not merged.
    EXPECT_EQ(peek(0x9964), 0x66u << 12 | 0x99u << 4);
}

TEST_F(Kr7200BtCoexTest, StrongSignalStatesWriteTheCapturedSets)
{
    ASSERT_NE(attach_of(0xC0, 2), nullptr);
    kh()->kh_opmode = HAL_M_STA;
    // The values name their origin: state n must write set n - 1, whose first word is 0x100 * n
    // and whose ninth word, for 0xA3D4, is 8 higher.
    for (uint32_t s = 0; s < 3; s++)
        for (uint32_t r = 0; r < 9; r++)
            kr()->kh_rssi_txpower_sets[s][r] = 0x100 * (s + 1) + r;
    kr()->kh_rssi_7838 = 0x40;
    for (uint32_t k = 0; k < 3; k++) {
        kr()->kh_rssi_analog[k][0] = 0x7828000 + k;
        kr()->kh_rssi_analog[k][1] = 0x782C000 + k;
    }
    // With bits 1 and 2 enabled, 57 selects state 1, 56 selects state 2 and 36 selects none. Bit 3
    // brings in state 3, which is taken at any signal when it is alone, even at 90, and at a weak
    // signal of 10 when the others are enabled too.
    struct Case {
        uint32_t enables;   // configuration bits 1-3
        int32_t rssi;
        uint32_t state;
    } cases[] = {{0x8, 90, 3}, {0x8, -20, 3}, {0x6, 56, 2}, {0x6, 57, 1}, {0x6, 36, 0}, {0xE, 10, 3}};
    for (const Case& c : cases) {
        kh()->kh_config.kc_common.kc_rssi_tx_power = 1 | c.enables;
        // Each case starts from state 0. Rows that repeat a state would otherwise write nothing
        // and fail the register checks.
        kh()->kh_rssi_tx_power_state = 0;
        log_registers();
        kh()->kh_chk_rssi_update_tx_pwr(kh(), c.rssi);
        EXPECT_EQ(kh()->kh_rssi_tx_power_state, c.state) << c.enables << " " << c.rssi;
        if (!c.state) {
            EXPECT_TRUE(writes().empty());
            continue;
        }
        EXPECT_EQ(peek(0x9934), 0x100 * c.state) << c.rssi;
        EXPECT_EQ(peek(0xA3D4), 0x100 * c.state + 8) << c.rssi;
        // The analog rows are numbered differently from the power sets: state 3 uses row 0, states
        // 1 and 2 use rows 1 and 2.
        const uint32_t index = c.state == 3 ? 0 : c.state;
        EXPECT_EQ(peek(0x7828), 0x7828000 + index);
        EXPECT_EQ(peek(0x782C), 0x782C000 + index);
        // State 1 adds bit 1 to the saved 0x40; the other states have the saved value itself.
        EXPECT_EQ(peek(0x7838), c.state == 1 ? 0x42u : 0x40u);
        /* the same state again writes nothing */
        log_registers();
        kh()->kh_chk_rssi_update_tx_pwr(kh(), c.rssi);
        EXPECT_TRUE(writes().empty());
    }

    /* an access point, or the feature off: nothing */
    kh()->kh_rssi_tx_power_state = 0;
    // The options of the last case are still in force and 90 is a strong signal, so the operating
    // mode alone keeps the state at 0.
    kh()->kh_opmode = HAL_M_HOSTAP;
    kh()->kh_chk_rssi_update_tx_pwr(kh(), 90);
    EXPECT_EQ(kh()->kh_rssi_tx_power_state, 0u);
}

}  // namespace
