// Board values of the default calibration-image layout on the simulated
// kr7200: the per-chain registers and their offsets, the attenuation by
// image version, the kr7220's analog registers and their settling time,
// the timing and threshold registers, and the MAC 0x40 ADDAC adjustment.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7100/kr7210_rf.h"
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_radio.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using I = sim::Kr7200DefaultImage;

// Checks what kr7200EepromSetBoardValues and kr7200EepromSetAddac make of a calibration image on a
// simulated chip. A test takes an image from image(), changes single fields where it needs to,
// attaches it for a chip version and programs a channel through set_values(). That call restarts
// the register log first, so last(), wrote() and writes_to() see the writes of the latest
// programming alone, while peek() reads what the chip now holds. The attach has to come first,
// because it leaves the state handle that the later calls work on.
class Kr7200BoardTest : public Kr7200Test {
protected:
    /* An image with distinct values per chain and band, attached on a chip
       of this MAC version and revision (the image's checks passed). */
    void attach_image(uint32_t mac, uint32_t rev, const I& im) { ASSERT_EQ(image_state(im, chip_of(mac, rev)), KH_OK); }

    // Both modal sections are filled, so one image serves channels of either band. The minor
    // version decides which of these fields the code under test uses, which is why each test picks
    // its own.
    static I image(uint16_t minor)
    {
        I im = sim::kr7200_default_image();
        im.set_version(14, minor);
        for (bool g2 : {false, true}) {
            const uint32_t m = I::modal(g2);
            for (uint32_t i = 0; i < 3; i++) {
                // Chain 1 gets 0xA110 in the 2.4 GHz section and 0xA100 in the 5 GHz one. This
                // word alone tells the bands apart; the other fields set here are equal in both,
                // so for them the register address has to show which band was programmed.
                im.set32(m + I::kAntCtrlChain + 4 * i, 0xA000 + 0x100 * i + (g2 ? 0x10 : 0));
                im.set8(m + I::kIqCorrQ + i, (uint8_t)(3 + i));
                im.set8(m + I::kIqCorrI + i, (uint8_t)(10 + i));
                im.set8(m + I::kAtten + i, (uint8_t)(30 + i));
                im.set8(m + I::kMargin + i, (uint8_t)(5 + i));
                im.set8(m + I::kAttenB + i, (uint8_t)(20 + i));
                im.set8(m + I::kMarginB + i, (uint8_t)(2 + i));
                im.set8(m + I::kAttenC + i, (uint8_t)(40 + i));
                im.set8(m + I::kMarginC + i, (uint8_t)(8 + i));
            }
            im.set32(m + I::kAntCtrlCommon, 0x00000111);
            im.set8(m + I::kSettling, 0x2C);
            im.set8(m + I::kSettlingHt40, 0x3C);
            im.set8(m + I::kAdcSize, 0xEE);
            im.set8(m + I::kPgaSize, 0xDD);
            im.set8(m + I::kTimingA, 0x11);
            im.set8(m + I::kTimingB, 0x22);
            im.set8(m + I::kTimingC, 0x33);
            im.set8(m + I::kTimingD, 0x44);
            im.set8(m + I::kTimingE, 0x55);
            // 0x7E fits in seven bits, so the same number can be expected from the 8-bit field of
            // MAC 0x80 and from the 7-bit field of MAC 0x40.
            im.set8(m + I::kThreshold, 0x7E);
            im.set8(m + I::kBiasA, 5);
            im.set8(m + I::kBiasB, 6);
            im.set8(m + I::kBiasA2, 1);
            im.set8(m + I::kBiasB2, 2);
            im.set8(m + I::kXpaBiasLevel, 2);
            im.set8(m + I::kModalFlags, 0x60);
            im.set8(m + I::kMiscBits, 0x1F);
        }
        return im;
    }

    /* Field of the last value written to reg. */
    uint32_t last(uint32_t reg, uint32_t shift, uint32_t width)
    {
        const auto w = writes_to(reg);
        // EXPECT and not ASSERT, since an ASSERT needs a function that returns void.
        EXPECT_FALSE(w.empty()) << std::hex << reg;
        // Without a write there is no back() to read, so a marker is returned instead. The width
        // must stay below 32, as a shift by the full word size is undefined; whole registers are
        // compared through writes_to().
        return w.empty() ? 0xDEAD : (w.back() >> shift) & ((1u << width) - 1);
    }

    bool set_values(uint16_t mhz, uint32_t flags)
    {
        const kel_hal_chan_entry e = entry(mhz, flags);
        // Restarting the log here keeps register accesses of the attach, or of an earlier channel,
        // out of the checks that follow.
        log_registers();
        return kr7200EepromSetBoardValues(kh(), &e);
    }
};

// The image holds attenuations of 30 and 31 for chains 0 and 1, yet both chains must show 23 at
// 2.4 GHz and 44 at 5 GHz: with minor 2 these numbers don't come from the image.
TEST_F(Kr7200BoardTest, MinorTwoUsesTheFixedAttenuationAndLeavesA20CAlone)
{
    for (bool g2 : {true, false}) {
        attach_image(0x80, 1, image(2));
        ASSERT_TRUE(set_values(g2 ? 2412 : 5180, g2 ? CHANNEL_G : CHANNEL_A));
        EXPECT_EQ(last(0x9848, 7, 7), g2 ? 23u : 44u);
        EXPECT_EQ(last(0x9848 + 0x1000, 7, 7), g2 ? 23u : 44u);
        // The margin is still taken from the image, 5 for chain 0.
        EXPECT_EQ(last(0x9848, 14, 7), 5u);
        EXPECT_FALSE(wrote(0xA20C));
        EXPECT_FALSE(wrote(0xA20C + 0x1000));
        EXPECT_EQ(last(0x9824, 0, 8), 0x44u) << "timing D from minor 2";
    }
    /* Below 0x80 the margin goes to 0xA20C bits 18-23; its attenuation
       fields stay as they were. */
    attach_image(0x40, 1, image(2));
    // The ten low bits are set beforehand so that a plain write of the margin would show. With
    // them kept, the result is 0x3FF plus 5 << 18, that is 0x1403FF.
    chip().bus().poke(0xA20C, 0x3FF);
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    EXPECT_EQ(last(0x9848, 12, 6), 23u);
    EXPECT_EQ(chip().bus().peek(0xA20C), 0x3FFu | (5u << 18));
}

// From minor 3 the per-chain numbers of the image count: 30 on chain 0 and 31 on chain 1, whose
// registers lie 0x1000 higher.
TEST_F(Kr7200BoardTest, MinorThreeTakesTheImageAttenuationAndMargins)
{
    attach_image(0x80, 1, image(3));
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    EXPECT_EQ(last(0x9848, 7, 7), 30u);
    EXPECT_EQ(last(0x9848 + 0x1000, 7, 7), 31u);
    /* Four read-modify-writes of 0xA20C in their order. */
    const auto a20c = writes_to(0xA20C);
    // The size is asserted because the next lines index the vector. Each of them looks at the
    // field its own step puts in: 2 and 20 from the B pair, 8 and 40 from the C pair.
    ASSERT_EQ(a20c.size(), 4u);
    EXPECT_EQ((a20c[0] >> 12) & 0x1F, 2u);
    EXPECT_EQ(a20c[1] & 0x3F, 20u);
    EXPECT_EQ((a20c[2] >> 17) & 0x1F, 8u);
    EXPECT_EQ((a20c[3] >> 6) & 0x3F, 40u);

    // MAC 0x40 packs the same numbers differently. The B margin 2 sits in bits 10-13, the B
    // attenuation 20 in bits 0-4 and the first margin 5 in bits 18-23, so the field positions of
    // one MAC version can't be reused for the other.
    attach_image(0x40, 1, image(3));
    ASSERT_TRUE(set_values(5180, CHANNEL_A));
    EXPECT_EQ(last(0x9848, 12, 6), 30u);
    EXPECT_EQ(last(0xA20C, 10, 4), 2u);
    EXPECT_EQ(last(0xA20C, 0, 5), 20u);
    EXPECT_EQ(last(0xA20C, 18, 6), 5u);
}

TEST_F(Kr7200BoardTest, FirstKr7200RevisionProgramsOnlyAntennaAndIqOnChainsOneAndTwo)
{
    make_chip();
    // The raw revision word goes in before the state is made and attached, so that the attach
    // finds revision 0.
    chip().set_silicon_revision(0x000000C0);  // MAC 0x0C revision 0
    put_image(image(3));
    new_state();
    ASSERT_EQ(kr7200EepromAttach(kh()), KH_OK);
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    for (uint32_t off : {0x1000u, 0x2000u}) {
        EXPECT_TRUE(wrote(0x9960 + off)) << off;
        EXPECT_TRUE(wrote(0x9920 + off)) << off;
        EXPECT_FALSE(wrote(0x9848 + off)) << off;
        EXPECT_FALSE(wrote(0xA20C + off)) << off;
    }
    // Chain 0 still gets both registers, which shows that the limit concerns the further chains
    // and not the image.
    EXPECT_TRUE(wrote(0x9848));
    EXPECT_TRUE(wrote(0xA20C));
}

/* Chains 0 and 2 wired (mask 5): chain 1's values at +0x2000, chain 2's at
   +0x1000; other masks keep the plain stride. */
TEST_F(Kr7200BoardTest, ChainMaskFiveSwapsTheChainOffsets)
{
    // A mask of 5 on either the transmit or the receive side is enough for the swap, as the first
    // two rows show. The raw words 0xC1 and 0xC0 differ in the lowest bit alone, and with 0xC0 the
    // plain stride stays even when both masks are 5.
    struct Case {
        uint32_t raw;
        uint8_t tx, rx;
        bool swapped;
    } cases[] = {{0x000401FF, 5, 7, true},  {0x000401FF, 7, 5, true}, {0x000401FF, 3, 3, false},
                 {0x000000C1, 5, 5, true},  {0x000000C0, 5, 5, false}};
    for (const auto& c : cases) {
        make_chip();
        chip().set_silicon_revision(c.raw);
        put_image(image(3));
        new_state();
        ASSERT_EQ(kr7200EepromAttach(kh()), KH_OK);
        // The masks are set after the attach, so set_values() works with these and not with
        // whatever the attach put there.
        kr()->kh_tx_chainmask = c.tx;
        kr()->kh_rx_chainmask = c.rx;
        ASSERT_TRUE(set_values(2412, CHANNEL_G));
        // The 2.4 GHz words of image(): 0xA000 + 0x100 * chain + 0x10. Chain 0 has 0xA010 and
        // stays at offset 0 in all cases.
        const uint32_t chain1 = 0xA110, chain2 = 0xA210;
        EXPECT_EQ(writes_to(0x9960 + 0x2000).back(), c.swapped ? chain1 : chain2) << std::hex << c.raw;
        EXPECT_EQ(writes_to(0x9960 + 0x1000).back(), c.swapped ? chain2 : chain1) << std::hex << c.raw;
        EXPECT_EQ(writes_to(0x9960).back(), 0xA010u);
    }
}

/* The kr7220: two chains, its analog registers each followed by the
   configured settling time. */
TEST_F(Kr7200BoardTest, Kr7220ProgramsTwoChainsAndWaitsAfterEachAnalogWrite)
{
    // The delay is configured before the attach. The log counts in units of 100 ns, so 60 us
    // appear below as a difference of at least 600.
    config_.kc_common.kc_analog_shift_delay = 60;
    attach_image(0x80, 1, image(20));
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    // The image has values for chain 2 as well, so it is the chip and not the data that stops at
    // two chains.
    EXPECT_FALSE(wrote(0x9960 + 0x2000));
    EXPECT_FALSE(wrote(0x9920 + 0x2000));

    // At 2.4 GHz the bias pair 5 and 6 goes to bits 23-25 and 26-28 of 0x7810, the second pair 1
    // and 2 to the same bits of 0x7834.
    EXPECT_EQ(last(0x7810, 23, 3), 5u);
    EXPECT_EQ(last(0x7810, 26, 3), 6u);
    EXPECT_EQ(last(0x7834, 23, 3), 1u);
    EXPECT_EQ(last(0x7834, 26, 3), 2u);
    EXPECT_EQ(last(0x7894, 30, 2), 2u);
    EXPECT_EQ(last(0x7894, 21, 1), 1u);
    EXPECT_EQ(last(0xA3D8, 0, 1), 1u);
    EXPECT_FALSE(wrote(0x7818)) << "the 5 GHz bias registers stay";

    /* Every analog write is followed by 60 us before the next access. */
    const auto& log = chip().bus().log();
    // Counted because the loop would also pass on a log without analog writes.
    size_t analog = 0;
    // The last entry has no successor to measure against and is left out. Writing i + 1 < size()
    // also keeps an empty log from wrapping round. The next entry may be a read, so the wait has
    // to come before any access, not just before the next write.
    for (size_t i = 0; i + 1 < log.size(); i++) {
        if (!log[i].write || log[i].offset < 0x7800 || log[i].offset > 0x78FF)
            continue;
        analog++;
        EXPECT_GE(log[i + 1].time_100ns - log[i].time_100ns, 600) << std::hex << log[i].offset;
    }
    EXPECT_GE(analog, 6u);

    // The same bias numbers must now appear in the 5 GHz registers, at other bit positions, and
    // 0x7810 must stay untouched in the fresh log.
    ASSERT_TRUE(set_values(5180, CHANNEL_A));
    EXPECT_EQ(last(0x7818, 16, 3), 5u);
    EXPECT_EQ(last(0x7818, 19, 3), 6u);
    EXPECT_EQ(last(0x783C, 16, 3), 1u);
    EXPECT_FALSE(wrote(0x7810));
}

TEST_F(Kr7200BoardTest, TimingThresholdAndSettlingRegisters)
{
    for (uint32_t mac : {0x40u, 0x80u}) {
        attach_image(mac, 1, image(3));
        // Cleared so that bits 8-15 read 0 on MAC 0x80, where the PGA size 0xDD must not appear,
        // instead of showing a leftover value.
        chip().bus().poke(0x9850, 0);
        ASSERT_TRUE(set_values(2437, CHANNEL_G | CHANNEL_HT40PLUS));
        // Timing A, 0x11, fills the two upper bytes and timing C, 0x33, the two lower ones.
        EXPECT_EQ(writes_to(0x9834).back(), 0x11113333u);
        EXPECT_EQ(last(0x9828, 16, 8), 0x22u);
        EXPECT_EQ(last(0x9844, 7, 7), 0x3Cu) << "HT40 settling last, from minor 3";
        // The HT40 value 0x3C shares its bits with the plain settling value 0x2C, so the order of
        // the two writes decides which one stays.
        EXPECT_EQ(writes_to(0x9844).size(), 2u);
        EXPECT_EQ(last(0x9850, 0, 8), 0xEEu);
        EXPECT_EQ(last(0x9850, 8, 8), mac < 0x80 ? 0xDDu : 0u);
        if (mac >= 0x80) {
            EXPECT_EQ(last(0x9864, 12, 8), 0x7Eu);
            EXPECT_EQ(last(0x99B8, 0, 8), 0x7Eu);
            EXPECT_FALSE(wrote(0x99BC));
        } else {
            EXPECT_EQ(last(0x9864, 12, 7), 0x7Eu);
            EXPECT_EQ(last(0x99BC, 16, 7), 0x7Eu);
            EXPECT_FALSE(wrote(0x99B8));
        }
        EXPECT_EQ(writes_to(0x9964).back(), 0x111u) << "antenna configuration 0";
    }
}

TEST_F(Kr7200BoardTest, LateKr7220DacAndMiscSettings)
{
    I im = image(20);
    im.set8(I::kDacSetting, 1);
    im.set8(I::kCckSetting, 0x15);
    // At 2412 MHz the 5 GHz byte has no effect: the field is 1 for either value. At 5180 MHz a
    // byte of 1 gives 0 and a byte of 0 gives 1. Minor 19 or revision 0 leaves 0x7890 unwritten.
    struct Case {
        uint32_t rev;
        uint16_t minor;
        uint8_t dac5g;
        uint16_t mhz;
        uint32_t flags;
        bool dac_written;
        uint32_t dac;
    } cases[] = {{1, 20, 0, 2412, CHANNEL_G, true, 1},
                 {1, 20, 1, 2412, CHANNEL_G, true, 1},
                 {1, 20, 1, 5180, CHANNEL_A, true, 0},
                 {1, 20, 0, 5180, CHANNEL_A, true, 1},
                 {1, 19, 0, 2412, CHANNEL_G, false, 0},
                 {0, 20, 0, 2412, CHANNEL_G, false, 0}};
    for (const auto& c : cases) {
        // One image is reused for all cases, so the version and the 5 GHz byte are set anew before
        // each attach.
        im.set_version(14, c.minor);
        im.set8(I::kDacSetting5G, c.dac5g);
        attach_image(0x80, c.rev, im);
        ASSERT_TRUE(set_values(c.mhz, c.flags));
        EXPECT_EQ(wrote(0x7890), c.dac_written) << c.rev << " " << c.minor;
        if (c.dac_written) {
            EXPECT_EQ(last(0x7890, 18, 1), c.dac);
            EXPECT_EQ(last(0x9944, 3, 3), 7u);
            EXPECT_EQ(last(0xA27C, 10, 5), 0x15u);
        }
        // This depends on the revision alone within the table: the minor 19 row writes 0xA204
        // although it leaves 0x7890 alone.
        EXPECT_EQ(wrote(0xA204), c.rev >= 1) << "misc bits from minor 19 on a late kr7220";
        if (c.rev >= 1) {
            EXPECT_EQ(last(0xA204, 2, 2), 3u);
        }
    }
}

TEST_F(Kr7200BoardTest, StationWithStrongSignalSwitchKeepsThePowerRegisterSets)
{
    attach_image(0x80, 1, image(20));
    kh()->kh_opmode = HAL_M_STA;
    kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
    // Poked before the call, which captures these registers. The expected sets follow from the
    // bytes 1E 16 1F 40: held to at most 0x14 they give 14 14 14 14, held to at most 0x1E they
    // give 1E 16 1E 1E, and the third set keeps them unchanged.
    chip().bus().poke(0x9934, 0x1E161F40);
    chip().bus().poke(0xA3D4, 0x05060708);
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[0][0], 0x14141414u);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[1][0], 0x1E161E1Eu);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][0], 0x1E161F40u);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][8], 0x05060708u);

    // Zeroed so that a second capture would show; as an access point the word has to stay 0.
    kr()->kh_rssi_txpower_sets[2][0] = 0;
    kh()->kh_opmode = HAL_M_HOSTAP;
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][0], 0u);
}

TEST_F(Kr7200BoardTest, EmulatedImageWritesNothing)
{
    make_chip();
    chip().set_eeprom_read_busy_polls(-1);
    // With this option the attach returns KH_OK and set_values() returns true although no register
    // is written, so a caller can't tell from the results that nothing was programmed.
    config_.kc_common.kc_run_without_image = 1;
    new_state();
    ASSERT_EQ(kr7200EepromAttach(kh()), KH_OK);
    ASSERT_TRUE(set_values(2412, CHANNEL_G));
    EXPECT_TRUE(writes().empty());
}

/* MAC 0x40: the external-PA bias level of the channel goes into the handle's
   ADDAC working copy, by frequency when the image says 255; the chip's
   table stays as it is. */
TEST_F(Kr7200BoardTest, Mac40AddacTakesTheBiasLevelByFrequency)
{
    I im = image(7);
    im.set8(I::kModal5G + I::kXpaBiasLevel, 255);
    // An entry holds the level in its top two bits and the first frequency bin it applies to below
    // them. The bin is (MHz - 4800) / 5, so 5295 MHz is bin 99 and still level 1, while 5300 MHz
    // is bin 100 and takes level 2.
    im.set16(I::kModal5G + I::kXpaBiasFreq, (1u << 14) | 0);
    im.set16(I::kModal5G + I::kXpaBiasFreq + 2, (2u << 14) | 100);
    // A zero entry ends the list: 5700 MHz lies above both starting bins and keeps level 2.
    im.set16(I::kModal5G + I::kXpaBiasFreq + 4, 0);
    im.set8(I::kModal2G + I::kXpaBiasLevel, 3);
    attach_image(0x40, 1, im);
    kr7200IniSelect(kh());
    uint32_t status = 0;
    ASSERT_TRUE(kr7210RfAttach(kh(), &status));
    const kr7200IniArray& addac = kr()->kh_ini.addac;
    ASSERT_EQ(addac.ia_rows_count, 32u);
    // 32 rows of two words. The snapshot is taken before any level is set, to compare the table
    // and later the copy with it.
    const std::vector<uint32_t> table(addac.ia_rows, addac.ia_rows + 64);

    struct Case {
        uint16_t mhz;
        uint32_t flags;
        uint32_t row, shift, level;
    } cases[] = {{5180, CHANNEL_A, 6, 6, 1},  // bin 76
                 {5295, CHANNEL_A, 6, 6, 1},  // bin 99
                 {5300, CHANNEL_A, 6, 6, 2},  // bin 100
                 {5700, CHANNEL_A, 6, 6, 2},
                 {5290, CHANNEL_A | CHANNEL_HT40PLUS, 6, 6, 2},  // synthesiser 5300
                 {2412, CHANNEL_G, 7, 3, 3}};
    for (const auto& c : cases) {
        const kel_hal_chan_entry e = entry(c.mhz, c.flags);
        // Reloaded for each case, so a level left by the previous case can't satisfy the check.
        uint32_t* copy = kr7200IniLoadAddacCopy(kh());
        ASSERT_NE(copy, nullptr);
        kr7200EepromSetAddac(kh(), &e);
        // The level goes into the second word of a row: word 13 for row 6 at 5 GHz, word 15 for
        // row 7 at 2.4 GHz.
        EXPECT_EQ((copy[2 * c.row + 1] >> c.shift) & 3, c.level) << c.mhz;
    }
    EXPECT_TRUE(std::equal(table.begin(), table.end(), addac.ia_rows)) << "the chip's table is left alone";
    kr7210RfDetach(kh());

    /* Minor 6 and other chips leave the copy as the table has it. */
    im.set_version(14, 6);
    attach_image(0x40, 1, im);
    kr7200IniSelect(kh());
    ASSERT_TRUE(kr7210RfAttach(kh(), &status));
    uint32_t* copy = kr7200IniLoadAddacCopy(kh());
    // 5300 MHz took level 2 under minor 7, so an unchanged copy here is due to the version.
    const kel_hal_chan_entry e = entry(5300, CHANNEL_A);
    kr7200EepromSetAddac(kh(), &e);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), copy));
    kr7210RfDetach(kh());
}

}  // namespace
