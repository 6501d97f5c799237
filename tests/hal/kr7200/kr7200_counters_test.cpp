// The kr7200's counters and baseband controls on the simulated kr7200: MIB
// and cycle counters, channel load and extension busy, receive clear, PPM,
// RIFS, interference immunity and the antenna selections.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using C = sim::Kr7200Chip;
using I = sim::Kr7200DefaultImage;

// Attaches a simulated kr7200 and calls its counter, PPM, RIFS, immunity and antenna slots through
// the function pointers of kh(), as a driver would. Data goes in through poke or set_counter and
// comes back through peek, the register log, the slots' out parameters or the private state behind
// kr(). Each test attaches the MAC version whose behaviour it needs, some of them several in turn.
// Slots that depend on the channel need on_channel first, and log_registers has to run before the
// call whose writes are counted.
class Kr7200CountersTest : public Kr7200Test {
protected:
    // The order matters: the chip has to exist before an image can be put on it, and the image has
    // to be there before attach reads it. Tests assert that the result is not null before they use
    // kh().
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, const I& im = sim::kr7200_default_image())
    {
        make_chip(chip_of(mac, rev));
        put_image(im);
        return attach();
    }
    // kh_curchan keeps only a pointer, so the entry lives in the fixture and not on the stack. A
    // second call overwrites the same entry in place.
    void on_channel(uint16_t mhz, uint32_t flags)
    {
        chan_ = entry(mhz, flags);
        kh()->kh_curchan = &chan_;
    }
    kel_hal_chan_entry chan_{};
};

/* ---- MIB and cycle counters --------------------------------------------------------------------------- */

TEST_F(Kr7200CountersTest, MibCountersAccumulateAndClear)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The five counters get 10, 20, 30, 40 and 50, all different, so a swapped pair would show in
    // the sums.
    for (uint32_t i = 0; i < 5; i++)
        chip().set_counter((C::Counter)(C::kMib0 + i), 10 * (i + 1));
    // Each update adds the whole register value to the running sum, not the change since the last
    // one: the counter stays at 10 and two updates give 20.
    kh()->kh_update_mib_mac_stats(kh());
    kh()->kh_update_mib_mac_stats(kh());
    kel_hal_mib_stats s{};
    kh()->kh_get_mib_mac_stats(kh(), &s);
    /* In the order 0x8090, 0x808C, 0x8088, 0x8094, 0x8098. */
    EXPECT_EQ(s.counter[0], 20u);
    EXPECT_EQ(s.counter[1], 40u);
    EXPECT_EQ(s.counter[2], 60u);
    EXPECT_EQ(s.counter[3], 80u);
    EXPECT_EQ(s.counter[4], 100u);
    EXPECT_EQ(C::counter_register(C::kMib0), 0x8090u);

    chip().bus().poke(0x0040, 0x11);
    log_registers();
    kh()->kh_clear_mib_counters(kh());
    // The clear sets bit 2 on top of what the register held (0x11 becomes 0x15), then writes 0x11
    // back, so the other bits survive.
    EXPECT_EQ(writes_to(0x0040), (std::vector<uint32_t>{0x15, 0x11}));
    // The counter held 30 before the clear.
    EXPECT_EQ(chip().counter(C::kMib2), 0u);
}

TEST_F(Kr7200CountersTest, CycleCountsTellWhetherTheFrameCountersMoved)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().set_counter(C::kTxFrame, 5);
    chip().set_counter(C::kRxFrame, 6);
    chip().set_counter(C::kRxClear, 7);
    chip().set_counter(C::kCycles, 8);
    kel_hal_cycle_counts c{};
    kh()->kh_get_mib_cycle_counts(kh(), &c);
    EXPECT_EQ(c.tx_frame_count, 5u);
    EXPECT_EQ(c.rx_frame_count, 6u);
    EXPECT_EQ(c.rx_clear_count, 7u);
    EXPECT_EQ(c.cycle_count, 8u);
    // Nothing changes the counters during the call, so the two reads agree and both flags stay 0.
    EXPECT_EQ(c.tx_frame_moving, 0);
    EXPECT_EQ(c.rx_frame_moving, 0);
    /* A counter that moves between the two reads. */
    int reads = 0;
    // The first read gives 5 and later ones 9. The slot compares two reads of the frame counter
    // within one call, so this alone sets the transmit flag while the receive flag stays 0.
    chip().bus().on_read(0x80EC, [&](uint32_t, uint32_t) { return reads++ ? 9u : 5u; });
    kh()->kh_get_mib_cycle_counts(kh(), &c);
    EXPECT_EQ(c.tx_frame_moving, 1);
    EXPECT_EQ(c.rx_frame_moving, 0);
}

TEST_F(Kr7200CountersTest, BusyPercentagesNeedAnEarlierSampleAndStayRightPast32Bits)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    uint32_t rc = 0, rf = 0, tf = 0;
    chip().set_counter(C::kCycles, 1000);
    // The first call can only store its samples. The second finds a cycle delta of 0 and has to
    // refuse too, as it would otherwise divide by zero.
    EXPECT_FALSE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf)) << "no earlier sample";
    EXPECT_FALSE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf)) << "no cycles since";

    /* 100,000,000 cycles: delta x 100 does not fit 32 bits. */
    chip().set_counter(C::kCycles, 1000 + 100000000);
    // Half of the cycles: 50,000,000 x 100 is 5,000,000,000, which a 32-bit product would wrap to
    // 705,032,704, and the answer would be 7 instead of 50.
    chip().set_counter(C::kRxClear, 50000000);
    chip().set_counter(C::kRxFrame, 25000000);
    chip().set_counter(C::kTxFrame, 99000000);
    ASSERT_TRUE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf));
    EXPECT_EQ(rc, 50u);
    EXPECT_EQ(rf, 25u);
    EXPECT_EQ(tf, 99u);

    chip().set_counter(C::kCycles, 10);  // wrapped
    EXPECT_FALSE(kh()->kh_get_mib_cycle_counts_pct(kh(), &rc, &rf, &tf));
    // Storing the sample even on failure lets the next call measure from 10. Had the old sample
    // stayed, calls would go on failing until the counter passed it again.
    EXPECT_EQ(kr()->kh_cycle_samples[0], 10u) << "the samples are taken all the same";
}

TEST_F(Kr7200CountersTest, ExtensionBusy)
{
    // The d_ fields are increases over a base of 100. From MAC 0x80 the answer is ext x 100 /
    // cycles, so 250 of 1000 gives 25. Below it the reference is cycles less clear: 1000 - 600 =
    // 400, and 200 of 400 gives 50. A clear delta at or above the cycles leaves no reference and
    // gives 0xFF, as the 1200 row checks against a wrapped subtraction.
    struct Case {
        uint32_t mac, rev;
        uint32_t d_cycle, d_clear, d_ext;
        uint32_t busy;
    } cases[] = {
        {0x80, 1, 1000, 0, 250, 25},
        {0x80, 1, 0x04000000, 0, 0x03000000, 75},          // the scaled formula
        {0x80, 1, 1000, 0, 5000, 100},                     // capped
        {0x80, 1, 0, 0, 0, 0xFF},                          // no cycles
        {0x40, 1, 1000, 600, 200, 50},                     // against the idle cycles below 0x80
        {0x40, 1, 1000, 1000, 10, 0xFF},                   // no idle cycles
        {0x40, 1, 1000, 1200, 10, 0xFF},
        {0x80, 1, 0x60, 0, 0x03000000, 0xFF},              // scaled reference 0
    };
    for (const auto& c : cases) {
        // Every case attaches again so that no sample is left from the one before; the first call
        // must then answer 0xFF.
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr);
        // A base other than 0 proves that the answer comes from differences and not from the raw
        // counters.
        chip().set_counter(C::kCycles, 100);
        chip().set_counter(C::kRxClear, 100);
        chip().set_counter(C::kExtBusy, 100);
        EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 0xFFu) << "the first call after attach";
        chip().set_counter(C::kCycles, 100 + c.d_cycle);
        chip().set_counter(C::kRxClear, 100 + c.d_clear);
        chip().set_counter(C::kExtBusy, 100 + c.d_ext);
        EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), c.busy)
            << std::hex << c.mac << " " << c.d_cycle << " " << c.d_clear << " " << c.d_ext;
    }
    /* A counter below its sample: no answer, and the new samples kept. */
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().set_counter(C::kCycles, 100);
    kh()->kh_get_11n_ext_busy(kh());
    chip().set_counter(C::kCycles, 50);
    // The cycles fell from 100 to 50, so there is no answer, but 50 becomes the new sample. The
    // next call sees 150 - 50 = 100 cycles and 10 busy ones, hence 10; with the old sample of 100
    // it would have answered 20.
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 0xFFu);
    chip().set_counter(C::kCycles, 150);
    chip().set_counter(C::kExtBusy, 10);
    EXPECT_EQ(kh()->kh_get_11n_ext_busy(kh()), 10u);
}

/* ---- receive clear, CCA, RSSI, PPM ------------------------------------------------------------------------ */

TEST_F(Kr7200CountersTest, ReceiveClearCcaAndRssi)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    chip().bus().poke(0x8048, 0);
    kh()->kh_set_11n_rx_clear(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x8048), 1u << 28);
    // The getter does not echo the argument: it answers 3 after a set of 1 and 0 after a set of 2.
    EXPECT_EQ(kh()->kh_get_11n_rx_clear(kh()), 3u);
    kh()->kh_set_11n_rx_clear(kh(), 2);
    // Bit 28 from the first call is gone, so a set replaces the earlier choice instead of adding
    // to it.
    EXPECT_EQ(chip().bus().peek(0x8048), 1u << 29);
    EXPECT_EQ(kh()->kh_get_11n_rx_clear(kh()), 0u);

    // The threshold starts at bit 12. The ones above the field check the mask, as an unmasked
    // shift would give 0xFFFAB and not 0xAB.
    chip().bus().poke(0x9864, 0xFFF80000 | (0xAB << 12));
    EXPECT_EQ(kh()->kh_get_cca_threshold(kh()), 0xABu);
    // Only the low byte counts, so 0x1234 reads as 0x34. This MAC version reads 0x9C3C, while 0x40
    // below reads 0x9C1C.
    chip().bus().poke(0x9C3C, 0x1234);
    EXPECT_EQ(kh()->kh_get_cur_rssi(kh()), 0x34u);
    ASSERT_NE(attach_chip(0x40, 1), nullptr);
    chip().bus().poke(0x9864, 0xFFF80000 | (0xAB << 12));
    // The field is one bit narrower here: 0xAB without its bit 7 is 0x2B.
    EXPECT_EQ(kh()->kh_get_cca_threshold(kh()), 0x2Bu) << "seven bits below 0x80";
    chip().bus().poke(0x9C1C, 0x56);
    EXPECT_EQ(kh()->kh_get_cur_rssi(kh()), 0x56u);
}

TEST_F(Kr7200CountersTest, PpmForceClampsTo320)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // The raw value is a signed 12-bit number held within -320 to 320. 0x200 is 512 and becomes
    // 320 (0x140); 0xE00 is -512 and becomes -320 (0xEC0); 0xFFF is -1 and passes unchanged, as
    // does the limit 0x140 itself.
    struct Case {
        uint32_t raw, written;
    } cases[] = {{0x0FFF, 0xFFF}, {0x0200, 0x140}, {0x0140, 0x140}, {0x0E00, 0xEC0}, {0x0013, 0x013}};
    for (const auto& c : cases) {
        chip().bus().poke(0x9CF4, 0xFFFFF000 | c.raw);
        // Bits 13 and up start as ones and must survive, while bit 12, which marks the value as
        // forced, starts clear.
        chip().bus().poke(0x9810, 0xFFFFE000);
        kh()->kh_ppm_force(kh());
        EXPECT_EQ(chip().bus().peek(0x9810), 0xFFFFE000 | 0x1000 | c.written) << std::hex << c.raw;
        EXPECT_EQ(kh()->kh_ppm_get_force_state(kh()), 0x1000 | c.written);
    }
    kh()->kh_ppm_un_force(kh());
    EXPECT_EQ(chip().bus().peek(0x9810) & 0x1000, 0u);

    /* The trigger: armed with bit 0, fired when the chip clears it. */
    chip().set_ppm_fire_us(500);
    chip().set_tsf(777);
    // Arming returns the TSF at that moment.
    EXPECT_EQ(kh()->kh_ppm_arm_trigger(kh()), 777u);
    EXPECT_EQ(kh()->kh_ppm_get_trigger(kh()), 0u);
    // Simulated time has to move on for the chip to fire: 1 ms covers the 500 us set above.
    plat::run_for_ms(1);
    EXPECT_EQ(kh()->kh_ppm_get_trigger(kh()), 1u);

    chip().bus().poke(0x9CFC, 0x11);
    chip().bus().poke(0xACFC, 0x22);
    chip().bus().poke(0xBCFC, 0x33);
    chip().bus().poke(0xA268, 0);
    // The low bytes of the three registers are packed with 0x9CFC lowest. Bit 6 of 0xA268 swaps
    // the upper two bytes, as the second dump shows.
    EXPECT_EQ(kh()->kh_ppm_get_rssi_dump(kh()), 0x332211u);
    chip().bus().poke(0xA268, 0x40);
    EXPECT_EQ(kh()->kh_ppm_get_rssi_dump(kh()), 0x223311u);
}

/* ---- RIFS and immunity ---------------------------------------------------------------------------------------- */

TEST_F(Kr7200CountersTest, RifsOnTwiceSavesOnceAndOffRestores)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    on_channel(5180, CHANNEL_A);
    // These are the registers that enabling saves and disabling restores. Each gets a value of its
    // own, so a restore into the wrong register would show.
    const uint32_t regs[11] = {0x9844, 0x9850, 0x9858, 0x9860, 0x9918, 0x9924, 0x9944, 0x99AC, 0x99BC, 0xA228, 0xA388};
    for (uint32_t i = 0; i < 11; i++)
        chip().bus().poke(regs[i], 0x01000000 + i);
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_EQ(chip().bus().peek(0x9918), 0x3Cu);
    EXPECT_EQ(chip().bus().peek(0x9850) >> 20 & 0xFF, 0xDEu);
    EXPECT_EQ(chip().bus().peek(0x9844) & 0x3FFF, 0x161Eu);
    // Stands for a change made while RIFS is on. Had the second enable saved the registers again,
    // the restore below would bring back this value instead of the first one.
    chip().bus().poke(0x9850, 0xAAAAAAAA);
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_EQ(chip().bus().peek(0x9850), 0xAAAAAAAAu) << "the second enable changes nothing";
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), false));
    for (uint32_t i = 0; i < 11; i++)
        EXPECT_EQ(chip().bus().peek(regs[i]), 0x01000000 + i) << std::hex << regs[i];
    // With the flag cleared, the next enable saves afresh.
    EXPECT_EQ(kr()->kh_rifs_enabled, 0u);

    /* 2 GHz, HT40. */
    on_channel(2412, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    // The values depend on band and width: 0x9918 gets 0x84 here against 0x3C at 5180, and the low
    // bits of 0x9844 become 0x16A0 against 0x161E.
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_EQ(chip().bus().peek(0x9918), 0x84u);
    EXPECT_EQ(chip().bus().peek(0x9844) & 0x3FFF, 0x16A0u);
    EXPECT_EQ(chip().bus().peek(0xA228) >> 9 & 0xFF, 0x11u);

    /* MAC 0x40 goes through the delay workaround; later chips have none. */
    ASSERT_NE(attach_chip(0x40, 1), nullptr);
    on_channel(5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS);
    chip().bus().poke(0x9918, 0x123);
    chip().bus().poke(0x99EC, 0xFFFFFFFF);
    // The roles are reversed on this chip: disabling writes the workaround values and enabling
    // puts the earlier ones back. In 0x99EC only bits 16-25 are cleared, so all ones become
    // 0xFC00FFFF.
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), false));
    EXPECT_EQ(chip().bus().peek(0x9918), 0x370u);
    EXPECT_EQ(chip().bus().peek(0x99EC), 0xFC00FFFFu);
    EXPECT_TRUE(kh()->kh_set_11n_rx_rifs(kh(), true));
    EXPECT_EQ(chip().bus().peek(0x9918), 0x123u);
    EXPECT_EQ(chip().bus().peek(0x99EC), 0xFFFFFFFFu);
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // False tells the caller that this chip does not take the setting.
    EXPECT_FALSE(kh()->kh_set_11n_rx_rifs(kh(), true));
}

TEST_F(Kr7200CountersTest, ImmunityOnTwiceWritesOnce)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Six different values show which saved entry goes back into which field when immunity is
    // switched off.
    for (uint32_t i = 0; i < 6; i++)
        kr()->kh_immunity_saved[i] = i + 1;
    chip().bus().poke(0x986C, 0);
    chip().bus().poke(0x9868, 0);
    chip().bus().poke(0x99C0, 0);
    log_registers();
    kh()->kh_set_immunity(kh(), true);
    kh()->kh_set_immunity(kh(), true);
    // One write in total: the second enable does nothing, and the first sets all the fields of the
    // register in a single write.
    EXPECT_EQ(writes_to(0x986C).size(), 1u);
    const uint32_t r986c = chip().bus().peek(0x986C), r9868 = chip().bus().peek(0x9868);
    EXPECT_EQ(r986c >> 14 & 0x7F, 127u);
    EXPECT_EQ(r986c >> 21 & 0x7F, 127u);
    EXPECT_EQ(r9868 >> 17 & 0x7F, 127u);
    EXPECT_EQ(r9868 >> 24 & 0x7F, 127u);
    EXPECT_EQ(r9868 & 0x1F, 31u);
    EXPECT_EQ(r986c >> 8 & 0x3F, 63u);
    // Bit 0 works the other way round from the thresholds: clear while immunity is on, set again
    // once it is off.
    EXPECT_EQ(r986c & 1, 0u);
    EXPECT_EQ(chip().bus().peek(0x99C0), (127u << 14) | (127u << 21) | 127u | (127u << 7));

    kh()->kh_set_immunity(kh(), false);
    const uint32_t off986c = chip().bus().peek(0x986C), off9868 = chip().bus().peek(0x9868);
    // Saved entries 0 and 1 return to 0x986C, entries 2 to 4 to 0x9868, and entry 5 to bits 8-13
    // of 0x986C.
    EXPECT_EQ(off986c >> 14 & 0x7F, 1u);
    EXPECT_EQ(off986c >> 21 & 0x7F, 2u);
    EXPECT_EQ(off9868 >> 17 & 0x7F, 3u);
    EXPECT_EQ(off9868 >> 24 & 0x7F, 4u);
    EXPECT_EQ(off9868 & 0x1F, 5u);
    EXPECT_EQ(off986c >> 8 & 0x3F, 6u);
    EXPECT_EQ(off986c & 1, 1u);
}

/* ---- antennas ----------------------------------------------------------------------------------------------------- */

TEST_F(Kr7200CountersTest, AntennaSwitch)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    uint8_t tx = 3, rx = 3, changed = 0;
    // The first call also keeps the masks it was handed, 3 and 3, before it overwrites them with
    // 1.
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), 1, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(tx, 1);
    EXPECT_EQ(rx, 1);
    EXPECT_EQ(changed, 1);
    kh()->kh_caps.hc_tx_chainmask = 3;
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), 2, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(tx, 2);
    EXPECT_EQ(rx, 2);
    // Setting 0 brings back that kept pair, although tx and rx both hold 2 by now.
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), 0, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(tx, 3) << "the pair of the first call";
    EXPECT_EQ(rx, 3);
    changed = 0;
    // A setting outside 0 to 2 is accepted but changes nothing, so changed keeps the 0 given to
    // it.
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), 7, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(changed, 0);

    /* Elsewhere the setting is the antenna diversity control. */
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    changed = 0;
    EXPECT_TRUE(kh()->kh_set_antenna_switch(kh(), 2, nullptr, &tx, &rx, &changed));
    EXPECT_EQ(kr()->kh_ant_div_control, 2u);
    EXPECT_EQ(changed, 0);

    chip().bus().poke(0x8058, 0xFF);
    // The antenna number has three bits: 0xFF reads as 7, and 0xA is written as 2.
    EXPECT_EQ(kh()->kh_get_def_antenna(kh()), 7u);
    kh()->kh_set_def_antenna(kh(), 0xA);
    EXPECT_EQ(chip().bus().peek(0x8058), 2u);
}

TEST_F(Kr7200CountersTest, AntennaConfigurationOfTheBand)
{
    I im = sim::kr7200_default_image();
    im.set16(I::kVersion, 0xE014);
    im.set8(I::kModal2G + I::kModalFlags, 0x80);
    // The upper half of this word is the second antenna configuration, so choosing configuration 1
    // writes 0xBEEF to 0x9964.
    im.set32(I::kModal2G + I::kAntCtrlCommon, 0xBEEF1234);
    ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
    on_channel(2412, CHANNEL_G);
    log_registers();
    EXPECT_EQ(kh()->kh_select_ant_config(kh(), 1), KH_OK);
    EXPECT_EQ(writes_to(0x9964), std::vector<uint32_t>{0xBEEF});
    EXPECT_EQ(kh()->kh_select_ant_config(kh(), 2), KH_STATUS_NOT_HANDLED);
    on_channel(5180, CHANNEL_A);
    EXPECT_EQ(kh()->kh_select_ant_config(kh(), 1), KH_STATUS_NOT_HANDLED) << "one configuration at 5 GHz";
    // Still the single write from 2412 MHz: a refused configuration leaves the register alone.
    EXPECT_EQ(writes_to(0x9964).size(), 1u);
}

}  // namespace
