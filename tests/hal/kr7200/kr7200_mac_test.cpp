// The kr7200's protocol-control and bus services on the simulated kr7200:
// addresses, TSF, slot time and ACK timeout, LEDs, the card-present check,
// PCIe power save; and the registers a reset programs after its tables
// (20/40 mode, chain masks, delta slope, operating mode, interrupt masks,
// user settings, DMA, baseband).
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Fixture for tests that go through a full attach: attach_chip() builds a simulated chip of a
// given MAC version and revision with the default image. A test may call it several times, each
// call replacing the chip and its state, so registers are seeded with poke() after it.
class Kr7200MacTest : public Kr7200Test {
protected:
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, bool pcie = true)
    {
        // Chip and image have to be in place before attach() runs. Its result is handed back so
        // that the caller can stop the test on null.
        make_chip(chip_of(mac, rev, pcie));
        put_image(sim::kr7200_default_image());
        return attach();
    }
    /* The current channel, for the clock conversions. */
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        // chan_ is a member because kh_curchan keeps a pointer to it; a local would be gone once
        // on_channel() returns.
        chan_ = entry(mhz, flags);
        kh()->kh_curchan = &chan_;
    }
    kel_hal_chan_entry chan_{};
};

/* ---- addresses ----------------------------------------------------------------------------------- */

TEST_F(Kr7200MacTest, AssociationIdAndBssid)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().bus().poke(0x8008, 0);
    // All ones, so that bits the write has to clear show up.
    chip().bus().poke(0x800C, 0xFFFFFFFF);
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    kh()->kh_write_associd(kh(), bssid, 0x4001);
    EXPECT_EQ(chip().bus().peek(0x8008), 0x33221100u);
    // The id is cut to 14 bits, 0x4001 & 0x3FFF = 1, and sits in bits 16-29 above BSSID bytes 4
    // and 5, which read 0x5544.
    EXPECT_EQ(chip().bus().peek(0x800C), 0x00015544u) << "bits 30-31 never set, 14-15 of the id dropped";
    kh()->kh_write_associd(kh(), bssid, 0xFFFF);
    EXPECT_EQ(chip().bus().peek(0x800C), 0x3FFF5544u);
    // The copy in the state keeps all 16 bits of the id, unlike the register.
    EXPECT_EQ(kr()->kh_assoc_id, 0xFFFF);

    const uint8_t mask[6] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA};
    EXPECT_TRUE(kh()->kh_set_bss_id_mask(kh(), mask));
    EXPECT_EQ(chip().bus().peek(0x80E0), 0xFCFDFEFFu);
    EXPECT_EQ(chip().bus().peek(0x80E4), 0xFAFBu);
    uint8_t out[6] = {};
    // The getter has to undo the packing, lowest byte first, and give the six bytes in the order
    // they were set.
    kh()->kh_get_bss_id_mask(kh(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(mask, mask + 6));

    /* The station address is stored; the reset writes it. */
    log_registers();
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 9};
    EXPECT_TRUE(kh()->kh_set_mac_address(kh(), mac));
    EXPECT_TRUE(writes().empty());
    kh()->kh_get_mac_address(kh(), out);
    EXPECT_EQ(out[5], 9);
}

TEST_F(Kr7200MacTest, TsfSyncMakesAStation)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Bits 16 and 17 are seeded on. The sync must clear both and set bit 28, which is also what
    // the station row of OperatingModeAndInterruptMasks expects.
    chip().bus().poke(0x8004, 0x00030000);
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    kh()->kh_force_tsf_sync(kh(), bssid, 7);
    EXPECT_EQ(chip().bus().peek(0x8004), 0x10000000u);
    // The id 7 goes in above BSSID bytes 5 and 6: 7 << 16 | 0x0605.
    EXPECT_EQ(chip().bus().peek(0x800C), 0x00070605u);
}

/* ---- TSF ------------------------------------------------------------------------------------------ */

TEST_F(Kr7200MacTest, TsfFollowsTheClock)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The low word is 256 us short of wrapping. Running 1 ms carries into the high word:
    // 0x1FFFFFF00 + 1000 = 0x2000002E8, so the 32-bit read gives 0x2E8.
    chip().set_tsf(0x00000001FFFFFF00ull);
    EXPECT_EQ(kh()->kh_get_tsf64(kh()), 0x00000001FFFFFF00ull);
    plat::run_for_ms(1);
    EXPECT_EQ(kh()->kh_get_tsf64(kh()), 0x00000001FFFFFF00ull + 1000);
    EXPECT_EQ(kh()->kh_get_tsf32(kh()), (uint32_t)(0x00000001FFFFFF00ull + 1000));
}

/* The low word wraps between the reads: the high word is read again. */
TEST_F(Kr7200MacTest, Tsf64ReadsAgainWhenTheHighWordMoved)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The reader sees high 4, low 3, then high 5. Once the high word has moved, the low word has
    // to be dropped as well, so the answer is 5 and 4, not 4 and 3 or 5 and 3.
    std::deque<uint32_t> high = {4, 5, 5};
    std::deque<uint32_t> low = {0x00000003, 0x00000004};
    // Both handlers refer to the queues above, so they hold good while this test body runs.
    chip().bus().on_read(0x8050, [&](uint32_t, uint32_t) {
        uint32_t v = high.front();
        // The last value stays in the queue and is repeated on further reads: the test fixes the
        // result, not the number of reads.
        if (high.size() > 1)
            high.pop_front();
        return v;
    });
    chip().bus().on_read(0x804C, [&](uint32_t, uint32_t) {
        uint32_t v = low.front();
        if (low.size() > 1)
            low.pop_front();
        return v;
    });
    EXPECT_EQ(kh()->kh_get_tsf64(kh()), (5ull << 32) | 4);
}

TEST_F(Kr7200MacTest, Tsf2OnlyOnTheKr7240)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    log_registers();
    // All ones stand for no second TSF, and the empty bus log shows that the answer comes without
    // a register access.
    EXPECT_EQ(kh()->kh_get_tsf2_32(kh()), 0xFFFFFFFFu);
    EXPECT_EQ(kh()->kh_get_tsf2_64(kh()), ~0ull);
    EXPECT_TRUE(chip().bus().log().empty());

    ASSERT_NE(attach_chip(0x180, 1), nullptr);
    chip().set_tsf(0x1234);
    EXPECT_EQ(kh()->kh_get_tsf2_32(kh()), 0x1234u);
}

TEST_F(Kr7200MacTest, TsfResetWaitsForAPendingWriteAtMostTenTimes)
{
    for (int64_t pending : {int64_t(0), int64_t(3), int64_t(-1)}) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        chip().set_tsf(5000000);
        // A negative count means the pending write does not finish at all.
        chip().set_tsf_write_pending_polls(pending);
        const int64_t start = plat::now_us();
        kh()->kh_reset_tsf(kh());
        const int64_t waited = plat::now_us() - start;
        // Each poll costs 10 us and ten is the limit: 3 polls take 30 us, a write that does not
        // finish takes 100 us.
        EXPECT_EQ(waited, pending < 0 ? 100 : 10 * pending) << pending;
        EXPECT_EQ(writes_to(0x8020).size(), 0u) << "not logged";
        // The reset is sent once, even when the wait has run out.
        EXPECT_EQ(chip().tsf_resets(), 1u) << pending;
        EXPECT_LT(chip().tsf(), 10u);
    }
}

/* ---- timing ---------------------------------------------------------------------------------------- */

TEST_F(Kr7200MacTest, SlotTime)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    on_channel(2412, CHANNEL_G);
    // Clocks per microsecond on a 20 MHz channel, taken from the driver's own conversion so that
    // the expected values follow it. The HT40 check below still uses this value, hence its factor
    // of 2.
    const uint32_t clk = kel_hal_usec_to_clks(kh(), 1);
    chip().bus().poke(0x1070, 0x55);
    // 8 us is refused and 9 us accepted. A refusal leaves the register alone, here at the seeded
    // 0x55, but marks the stored slot time unset; the last check shows that this also forgets an
    // accepted 9.
    EXPECT_FALSE(kh()->kh_set_slot_time(kh(), 8));
    EXPECT_EQ(kr()->kh_slot_time, KR7200_TIMING_UNSET);
    EXPECT_EQ(chip().bus().peek(0x1070), 0x55u);
    EXPECT_TRUE(kh()->kh_set_slot_time(kh(), 9));
    EXPECT_EQ(kr()->kh_slot_time, 9u);
    EXPECT_EQ(chip().bus().peek(0x1070), 9 * clk);
    on_channel(2412, CHANNEL_G | CHANNEL_HT40PLUS);
    EXPECT_TRUE(kh()->kh_set_slot_time(kh(), 9));
    EXPECT_EQ(chip().bus().peek(0x1070), 2 * 9 * clk) << "doubled on HT40";
    EXPECT_FALSE(kh()->kh_set_slot_time(kh(), 100000));
    EXPECT_EQ(kr()->kh_slot_time, KR7200_TIMING_UNSET);
}

TEST_F(Kr7200MacTest, AckTimeoutKeepsTheRegistersOtherBits)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    on_channel(5180, CHANNEL_A);
    const uint32_t clk = kel_hal_usec_to_clks(kh(), 1);
    // The timeout field is bits 0-13. The division rounds down, so max_us * clk still fits and one
    // microsecond more does not. At 40 clocks per us, for example, 409 us is 16360 and 410 us is
    // 16400, past 0x3FFF = 16383.
    const uint32_t max_us = 0x3FFF / clk;
    // The bits above the field are seeded and the field itself is empty, so a write that reaches
    // too far shows up.
    chip().bus().poke(0x8014, 0xABCDC000);
    EXPECT_TRUE(kh()->kh_set_ack_timeout(kh(), 64));
    EXPECT_EQ(chip().bus().peek(0x8014), 0xABCDC000 | (64 * clk));
    EXPECT_EQ(kh()->kh_get_ack_timeout(kh()), 64u);
    EXPECT_TRUE(kh()->kh_set_ack_timeout(kh(), max_us));
    EXPECT_EQ(chip().bus().peek(0x8014) & 0xFFFFC000, 0xABCDC000u);
    EXPECT_FALSE(kh()->kh_set_ack_timeout(kh(), max_us + 1));
    EXPECT_EQ(kr()->kh_ack_timeout, KR7200_TIMING_UNSET);
    // After the refusal the register still holds the last accepted timeout, although the stored
    // one is unset.
    EXPECT_EQ(chip().bus().peek(0x8014), 0xABCDC000 | (max_us * clk));
}

TEST_F(Kr7200MacTest, QuietProxyAndLeds)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The first two arguments share 0x8100 and the last two share 0x80FC, the later one of each
    // pair in the upper half.
    EXPECT_EQ(kh()->kh_set_quiet(kh(), 100, 20, 7, 1), 0u);
    EXPECT_EQ(chip().bus().peek(0x8100), 100u | (20u << 16));
    EXPECT_EQ(chip().bus().peek(0x80FC), 7u | (1u << 16));
    chip().bus().poke(0x8300, 0x101);
    EXPECT_EQ(kh()->kh_set_proxy_sta(kh(), true), 0u);
    // The call switches bits 0xC2 together: 0x101 | 0xC2 = 0x1C3. The seeded bits 0 and 8 must
    // survive both switching on and switching off.
    EXPECT_EQ(chip().bus().peek(0x8300), 0x1C3u);
    kh()->kh_set_proxy_sta(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x8300), 0x101u);

    // Indexed by LED state; the value goes to bits 10-11 and the other bits stay. State 5 gives
    // 0xFFFFF3FF | 0x400 = 0xFFFFF7FF.
    const uint32_t field[8] = {0, 2, 2, 2, 2, 1, 1, 0};
    for (uint32_t s = 0; s < 8; s++) {
        chip().bus().poke(0x1F04, 0xFFFFFFFF);
        kh()->kh_set_led_state(kh(), s);
        EXPECT_EQ(chip().bus().peek(0x1F04), (0xFFFFFFFF & ~0xC00u) | (field[s] << 10)) << s;
    }
    // Both LED calls turn bit 9 on and leave it on when switching off. Power is bit 7 and network
    // bit 8, so power on reads 0x280 and network on reads 0x300.
    chip().bus().poke(0x1F04, 0);
    kh()->kh_set_power_led_state(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x1F04), 0x280u);
    kh()->kh_set_power_led_state(kh(), 0);
    EXPECT_EQ(chip().bus().peek(0x1F04), 0x200u);
    kh()->kh_set_network_led_state(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x1F04), 0x300u);
    kh()->kh_set_network_led_state(kh(), 0);
    EXPECT_EQ(chip().bus().peek(0x1F04), 0x200u);
}

TEST_F(Kr7200MacTest, CardPresentWhileTheRevisionStillMatches)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    EXPECT_TRUE(kh()->kh_detect_card_present(kh()));
    chip().bus().set_removed(true);
    EXPECT_FALSE(kh()->kh_detect_card_present(kh()));
    chip().bus().set_removed(false);
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    EXPECT_TRUE(kh()->kh_detect_card_present(kh()));
    // The chip still answers here, but with another revision than at attach, and that counts as
    // absent just like a removed card.
    chip().set_silicon_revision(0xC2);
    EXPECT_FALSE(kh()->kh_detect_card_present(kh()));
}

/* ---- PCIe power save -------------------------------------------------------------------------------- */

TEST_F(Kr7200MacTest, PcieWorkaroundByChip)
{
    // A configured value of 0 selects the default of the chip. A nonzero one replaces that
    // default, less bit 14: 0x12345678 becomes 0x12341678.
    struct Case {
        uint32_t mac, rev;
        uint32_t configured;
        uint32_t wa;
    } cases[] = {
        {0x0C, 1, 0, 0x0000073F},       {0x40, 1, 0, 0x0000073F},      {0x80, 1, 0, 0x0040073B},
        {0xC0, 2, 0, 0x004A05CB},       {0x180, 1, 0, 0x004A05CB},
        {0x80, 1, 0x12345678, 0x12341678},  // bit 14 of the configured value cleared
    };
    for (const auto& c : cases) {
        config_.kc_common.kc_pcie_wa = c.configured;
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr) << std::hex << c.mac;
        // Cleared first, so that bit 19 found on its own afterwards comes from the call.
        chip().bus().poke(0x4014, 0);
        log_registers();
        // The second argument is restore and the third power off, so (1, 0) is power on without
        // the SerDes sequence. The workaround value goes out before bit 19 of 0x4014.
        kh()->kh_config_pci_power_save(kh(), 1, 0);
        EXPECT_EQ(writes_to(0x4004), std::vector<uint32_t>{c.wa}) << std::hex << c.mac;
        EXPECT_EQ(chip().bus().peek(0x4014), 1u << 19);
        const auto w = writes();
        ASSERT_EQ(w.size(), 2u) << "restore 1 leaves the SerDes alone";
        EXPECT_EQ(w[0].first, 0x4004u);
        EXPECT_EQ(w[1].first, 0x4014u);
    }
}

TEST_F(Kr7200MacTest, PcieSerdesAndPowerOff)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    log_registers();
    const int64_t start = plat::now_us();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    // The nine words go to one address, so their order matters and the whole list is compared. A 0
    // to 0x4044 goes with them, and the call takes at least 1 ms.
    EXPECT_EQ(writes_to(0x4040), (std::vector<uint32_t>{0x9248FC00, 0x24924924, 0x28000039, 0x53160824, 0xE5980579,
                                                        0x001DEFFF, 0x1AAABE40, 0xBE105554, 0x000E3007}));
    EXPECT_EQ(writes_to(0x4044), std::vector<uint32_t>{0});
    EXPECT_GE(plat::now_us() - start, 1000);

    /* Power off: bit 19 of 0x4014 off, 0x4004 adjusted in place. */
    struct Case {
        // On MAC 0x80 power off clears bits 6 and 7 and sets bit 22, so 0xFF becomes 0x0040003F.
        // Bit 14, dropped at power on, is set here when it is configured. MAC 0xC0 has bits 6 and
        // 7 cleared and nothing set; 0x0C keeps the register as it was.
        uint32_t mac, rev;
        uint32_t configured;
        uint32_t before, after;
    } cases[] = {
        {0x80, 1, 0, 0x000000FF, 0x0040003F},
        {0x80, 1, 0x4000, 0x000000FF, 0x0040403F},
        {0xC0, 2, 0, 0x000000FF, 0x0000003F},
        {0x0C, 1, 0, 0x000000FF, 0x000000FF},
    };
    for (const auto& c : cases) {
        config_.kc_common.kc_pcie_wa = c.configured;
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr);
        chip().bus().poke(0x4004, c.before);
        // All ones, so that bit 19 is seen to be the single bit that goes off.
        chip().bus().poke(0x4014, 0xFFFFFFFF);
        kh()->kh_config_pci_power_save(kh(), 1, 1);
        EXPECT_EQ(chip().bus().peek(0x4004), c.after) << std::hex << c.mac;
        EXPECT_EQ(chip().bus().peek(0x4014), ~(1u << 19));
    }
}

/* The configured 0x570C value reaches a kr7230E 2.0 only, with bits 8-15
   replaced, and also when the PCIe settings are otherwise left alone. */
TEST_F(Kr7200MacTest, TheConfigured570cValueOnTheKr7230E20)
{
    // In the two written rows bits 8-15 become 0x6F and the rest is kept: 0x12345678 gives
    // 0x12346F78. The rows with an empty list each miss at least one condition: PCIe, a nonzero
    // value, 0x7868 at 1, or revision 2.
    struct Case {
        uint32_t mac, rev, synth;
        uint32_t value, powersave;
        std::vector<uint32_t> written;
    } cases[] = {{0xC0, 2, 1, 0x12345678, 0, {0x12346F78}}, {0xC0, 2, 1, 0xFFFF00FF, 2, {0xFFFF6FFF}},
                 {0x140, 0, 1, 0x12345678, 0, {}},  // not on PCIe, so nothing at all
                 {0xC0, 2, 1, 0, 0, {}}, {0xC0, 2, 0, 0x12345678, 0, {}}, {0xC0, 1, 1, 0x12345678, 0, {}}};
    for (const Case& c : cases) {
        config_.kc_common.kc_reg_570c = c.value;
        config_.kc_pcie_powersave = c.powersave;
        // attach_chip() does not fit here, because synth_7868 has to be in the configuration
        // before the chip is made.
        sim::Kr7200ChipConfig cfg = chip_of(c.mac, c.rev);
        cfg.synth_7868 = c.synth;
        make_chip(cfg);
        put_image(sim::kr7200_default_image());
        ASSERT_NE(attach(), nullptr) << status_;
        log_registers();
        kh()->kh_config_pci_power_save(kh(), 1, 1);
        EXPECT_EQ(writes_to(0x570C), c.written) << std::hex << c.mac << " rev " << c.rev << " 0x7868 " << c.synth
                                                << " value " << c.value;
    }
}

TEST_F(Kr7200MacTest, NothingOffPcieOrWhenLeftAlone)
{
    config_.kc_common.kc_reg_570c = 0x12345678;
    ASSERT_NE(attach_chip(0x80, 1, false), nullptr);
    log_registers();
    // Restore 0 would load the SerDes and the next call would power off; off PCIe neither writes a
    // register, and the configured 0x570C value does not change that.
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    kh()->kh_config_pci_power_save(kh(), 0, 1);
    EXPECT_TRUE(writes().empty());

    // With 2 the PCIe settings are left alone. MAC 0x0C makes this a strict check, since the same
    // arguments send it the whole SerDes sequence in PcieSerdesAndPowerOff.
    config_.kc_pcie_powersave = 2;
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    log_registers();
    kh()->kh_config_pci_power_save(kh(), 0, 0);
    EXPECT_TRUE(writes().empty());
}

/* ---- reset-time registers ---------------------------------------------------------------------------- */

TEST_F(Kr7200MacTest, DeltaSlopeOfTheSynthesiserCentre)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The mantissa is in bits 17-31 and the exponent in bits 13-16 of 0x9814; 0x99D0 has its
    // mantissa in bits 4-18. The seeded ones lie outside these fields and must survive.
    chip().bus().poke(0x9814, 0x1FFF);
    chip().bus().poke(0x99D0, 0xFFF80000);
    const kel_hal_chan_entry e = entry(5180, CHANNEL_A);
    kr7200SetDeltaSlope(kh(), &e);
    const uint32_t v = chip().bus().peek(0x9814);
    // The coefficient for 5180 MHz is 323884, with top bit 18. Its last four bits are rounded
    // away: (323884 + 8) >> 4 = 20243.
    EXPECT_EQ(v >> 17, 20243u);
    EXPECT_EQ((v >> 13) & 0xF, 4u);
    EXPECT_EQ(v & 0x1FFF, 0x1FFFu);
    EXPECT_EQ(chip().bus().peek(0x99D0) & 0xFFF80000, 0xFFF80000u);
    /* 9/10 of the coefficient: 291495, top bit 18 again. */
    EXPECT_EQ((chip().bus().peek(0x99D0) >> 4) & 0x7FFF, (291495u + 8) >> 4);

    /* HT40 above: the synthesiser centre 5190, not the control channel. */
    const kel_hal_chan_entry ht40 = entry(5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS);
    kr7200SetDeltaSlope(kh(), &ht40);
    // The coefficient falls as the centre rises: 5190 MHz gives 323260 and a mantissa of 20204,
    // where 5180 MHz would give 20243 again.
    EXPECT_EQ(chip().bus().peek(0x9814) >> 17, (323260u + 8) >> 4);
}

TEST_F(Kr7200MacTest, ChannelCentres)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // On HT40 the synthesiser sits 10 MHz from the control channel, towards the extension channel,
    // which is 20 MHz away, or 25 with spacing 1: 2437 gives 2447 and 2462. Spacing does not move
    // the synthesiser. Without HT40 the three are equal and spacing has no effect.
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        uint32_t spacing;
        uint16_t synth, ctl, ext;
    } cases[] = {
        {2437, CHANNEL_G | CHANNEL_HT40PLUS, 0, 2447, 2437, 2457},
        {2437, CHANNEL_G | CHANNEL_HT40PLUS, 1, 2447, 2437, 2462},
        {2437, CHANNEL_G | CHANNEL_HT40MINUS, 0, 2427, 2437, 2417},
        {5180, CHANNEL_A, 1, 5180, 5180, 5180},
    };
    for (const auto& c : cases) {
        kr()->kh_ext_prot_spacing = c.spacing;
        const kel_hal_chan_entry e = entry(c.mhz, c.flags);
        kr7200ChanCenters cc{};
        kr7200GetChannelCenters(kh(), &e, &cc);
        EXPECT_EQ(cc.synth_center, c.synth);
        EXPECT_EQ(cc.ctl_center, c.ctl);
        EXPECT_EQ(cc.ext_center, c.ext) << c.mhz << " spacing " << c.spacing;
    }
}

TEST_F(Kr7200MacTest, TwentyFortyMode)
{
    // Both HT40 rows add 0x4 to the base 0x3C0. The row above the control channel with spacing 0
    // adds 0x10 as well, the row below it with spacing 1 adds 0x20.
    struct Case {
        uint32_t mac;
        uint32_t flags;
        uint32_t spacing;
        uint32_t value;
    } cases[] = {
        {0x80, CHANNEL_G, 0, 0x3C0},
        {0x80, CHANNEL_G | CHANNEL_HT40PLUS, 0, 0x3D4},
        {0x80, CHANNEL_G | CHANNEL_HT40MINUS, 1, 0x3E4},
        {0xC0, CHANNEL_G, 0, 0xBC0},  // bit 11 kept from MAC 0xC0 on
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.mac == 0xC0 ? 2 : 1), nullptr);
        // Starting from all ones, the expected values show that old bits are not carried over,
        // apart from bit 11 on MAC 0xC0.
        chip().bus().poke(0x9804, 0xFFFFFFFF);
        kr()->kh_ext_prot_spacing = c.spacing;
        kel_channel ch{};
        ch.channel = 2437;
        ch.channel_flags = c.flags;
        kr7200Set11nRegs(kh(), &ch, 1);
        EXPECT_EQ(chip().bus().peek(0x9804), c.value) << std::hex << c.mac << " " << c.flags;
        // These three registers come out the same in each row, whatever the channel width or MAC
        // version.
        EXPECT_EQ(chip().bus().peek(0x8318), 1u);
        EXPECT_EQ(chip().bus().peek(0x64), 0x190000u);
        EXPECT_EQ(chip().bus().peek(0x6C), 0xF0000u);
    }
}

TEST_F(Kr7200MacTest, ChainMasks)
{
    // Receive masks 4 and 6 lack bit 0 and reach neither receive register. A 5 on either side sets
    // 0x40 in 0xA268. With single-chain receive, mask 7 is written as 1 while the transmit mask
    // stays 3.
    struct Case {
        uint8_t rx, tx;
        bool single;
        int rx_written;  // -1: neither register
        bool swap_bit;
    } cases[] = {
        {3, 3, false, 3, false}, {7, 7, false, 7, false}, {4, 3, false, -1, false}, {6, 3, false, -1, false},
        {5, 3, false, 5, true},  {3, 5, false, 3, true},  {7, 3, true, 1, false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        kr()->kh_rx_chainmask = c.rx;
        kr()->kh_tx_chainmask = c.tx;
        kh()->kh_set_single_rx_chain(kh(), c.single);
        chip().bus().poke(0xA268, 0);
        log_registers();
        kr7200InitChainMasks(kh());
        if (c.rx_written < 0) {
            EXPECT_FALSE(wrote(0x99A4)) << (int)c.rx;
            EXPECT_FALSE(wrote(0xA39C)) << (int)c.rx;
        } else {
            // Comparing the whole list of writes also rules out a second write of another value.
            EXPECT_EQ(writes_to(0x99A4), std::vector<uint32_t>{(uint32_t)c.rx_written}) << (int)c.rx;
            EXPECT_EQ(writes_to(0xA39C), std::vector<uint32_t>{(uint32_t)c.rx_written}) << (int)c.rx;
        }
        EXPECT_EQ(writes_to(0x832C), std::vector<uint32_t>{c.tx});
        EXPECT_EQ(chip().bus().peek(0xA268) == 0x40, c.swap_bit) << (int)c.rx << " " << (int)c.tx;
    }

    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    kh()->kh_set_single_rx_chain(kh(), true);
    EXPECT_EQ(kr()->kh_11n.kh_single_rx_chain, 1u);
    kh()->kh_set_single_rx_chain(kh(), false);
    EXPECT_EQ(kr()->kh_11n.kh_single_rx_chain, 0u);
    /* The flag is 16 bits wide: a caller's 0x10000 arrives as 0, off. */
    const uint32_t wide = 0x10000;
    kh()->kh_set_single_rx_chain(kh(), static_cast<uint16_t>(wide));
    EXPECT_EQ(kr()->kh_11n.kh_single_rx_chain, 0u);

    /* A coexistence scheme on the shared antenna sends on chain 2 only. */
    kr()->kh_btcoex_module = 2;
    kr7200InitChainMasks(kh());
    EXPECT_EQ(chip().bus().peek(0x832C), 2u);
}

TEST_F(Kr7200MacTest, OperatingModeAndInterruptMasks)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Bits 16 and 17 of 0x8004 carry the mode: hostap sets 16, IBSS sets 17, station and monitor
    // set neither, and bit 28 goes on with these four. Modes 2 and 3 leave both registers at their
    // seeded values.
    struct Case {
        uint32_t mode;
        uint32_t r8004, r14;
    } cases[] = {
        {HAL_M_IBSS, 0x10020000, 0x20},
        {HAL_M_STA, 0x10000000, 0xFFFF},
        {HAL_M_MONITOR, 0x10000000, 0xFFFF},
        {HAL_M_HOSTAP, 0x10010000, 0xFFDF},
        {2, 0x00030000, 0xFFFF},
        {3, 0x00030000, 0xFFFF},
    };
    for (const auto& c : cases) {
        chip().bus().poke(0x8004, 0x00030000);
        // Bit 5 of 0x14 is set for IBSS and cleared for hostap, so each starts from the opposite
        // state: 0 becomes 0x20 and 0xFFFF becomes 0xFFDF.
        chip().bus().poke(0x14, c.mode == HAL_M_IBSS ? 0 : 0xFFFF);
        kr7200SetOperatingMode(kh(), c.mode);
        EXPECT_EQ(chip().bus().peek(0x8004), c.r8004) << c.mode;
        EXPECT_EQ(chip().bus().peek(0x14), c.r14) << c.mode;
    }

    kr7200InitInterruptMasks(kh(), HAL_M_STA);
    EXPECT_EQ(chip().bus().peek(0xA0), 0x800965u);
    // The copy in the state has to agree with the mask register.
    EXPECT_EQ(kr()->kh_intr_mask, 0x800965u);
    kr()->kh_rx_mitigation = 1;
    kr()->kh_tx_mitigation = 1;
    kr7200InitInterruptMasks(kh(), HAL_M_HOSTAP);
    // Against the station value 0x800965, bits 0x41 are gone and the three groups ORed in here are
    // new. Both mitigation flags and the mode have changed since the first call.
    EXPECT_EQ(chip().bus().peek(0xA0), 0x800924u | 0x81000000 | 0x40080000 | 0x1000);
    EXPECT_EQ(chip().bus().peek(0x402C), 0x23F60u);
}

TEST_F(Kr7200MacTest, UserSettingsDmaAndBaseband)
{
    ASSERT_NE(attach_chip(0xC0, 2), nullptr);
    on_channel(2412, CHANNEL_G);
    kr()->kh_misc_mode = 0x4;
    kr()->kh_slot_time = 9;
    kr()->kh_ack_timeout = KR7200_TIMING_UNSET;
    kh()->kh_caps.hc_cap11 = 0x100;
    // A bit that kh_misc_mode does not hold: it must be gone afterwards, leaving 0x4 alone.
    chip().bus().poke(0x8120, 0x08000000);
    kr()->kh_rx_chain_info = 1;
    log_registers();
    kr7200InitUserSettings(kh());
    EXPECT_EQ(chip().bus().peek(0x8120), 0x4u);
    // A slot time that is set gets written again, while an ACK timeout marked unset is skipped.
    // This is why the setters mark a refused value unset.
    EXPECT_TRUE(wrote(0x1070));
    EXPECT_FALSE(wrote(0x8014));
    EXPECT_EQ(chip().bus().peek(0x8048) & 0x100, 0x100u);

    chip().bus().poke(0x30, 0xFFFFFFFF);
    kr7200SetDma(kh());
    // The mask 0x3F7 leaves out bit 3, so bit 3 and bits 10 and up keep their ones and the result
    // is 0xFFFFFC4D.
    EXPECT_EQ(chip().bus().peek(0x30), (0xFFFFFFFF & ~0x3F7u) | 5 | (4u << 4)) << "trigger level 4 on the kr7230";
    EXPECT_EQ(chip().bus().peek(0x8340), 0x380u);

    // The delay is in the low 14 bits; bits 14 and 15 are seeded to show that they are masked off.
    // For a CCK channel 2200 * 4 / 22 = 400 us, and the fixed 100 us make it 500.
    chip().bus().poke(0x9914, 0xC000 | 2200);
    kel_channel cck{};
    cck.channel_flags = CHANNEL_B;
    const int64_t start = plat::now_us();
    kr7200InitBB(kh(), &cck);
    EXPECT_EQ(chip().bus().peek(0x981C), 1u);
    EXPECT_EQ(plat::now_us() - start, 2200 * 4 / 22 + 100);

    // The method may be absent or answer false on this chip; both are accepted.
    EXPECT_TRUE(kh()->kh_is_multi_stream == nullptr || !kh()->kh_is_multi_stream(kh()));
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    EXPECT_TRUE(kr7200IsMultiStream(kh()));
}

}  // namespace
