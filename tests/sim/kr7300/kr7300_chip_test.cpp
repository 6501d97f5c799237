// The simulated kr7300 as the driver reaches it through the platform's
// register access calls: identity registers, the EEPROM word protocol with
// its write-enable line, the OTP banks and the flash copy.
#include <memory>
#include <vector>

#include "platform/kernel_api.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/support/platform_fixture.h"

namespace {

// Checks a chip model by register reads and writes, with direct access to its stores for preparing
// contents and checking results. A test calls build first, since chip_ is null until then. A read
// or write in a store's window starts an access; the status register then shows busy for a set
// number of reads before the result appears. Later tests cover reset and how a synthesizer word,
// together with the band and HT40 registers, becomes a channel.
class Kr7300ChipModel : public kel_test::PlatformTest {
protected:
    void build(const sim::Kr7300ChipConfig& cfg = sim::Kr7300ChipConfig())
    {
        chip_ = std::make_unique<sim::Kr7300Chip>(cfg);
    }
    uint32_t rd(uint32_t off) { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off)); }
    void wr(uint32_t off, uint32_t v)
    {
        WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v);
    }

    // Drives the board's write-enable line as the driver must: plain
    // output, output enabled, level low.
    void enable_writes(uint32_t gpio)
    {
        // Each mux register serves six pins: 0 to 5, 6 to 11, then the rest. Writing 0 makes plain
        // lines of all the pins in that register, not just this one.
        wr(chip_->gpio_mux_reg(gpio < 6 ? 0 : gpio < 12 ? 1 : 2), 0);
        // Output enable takes two bits per pin, both set to drive it: GPIO 6 gives 3 << 12, or
        // 0x3000.
        if (gpio < 16)
            wr(chip_->gpio_oe_reg(0), 3u << (2 * gpio));
        else
            wr(chip_->gpio_oe_reg(1), 3);
        wr(chip_->gpio_out_reg(), 0);
    }
    uint32_t poll_eeprom(uint32_t busy_mask, int* polls)
    {
        uint32_t v;
        *polls = 0;
        // Each status read uses up one busy poll, and the last read, which finds the mask clear,
        // is not counted. There is no limit on the loop, so a store set to stay busy has to be
        // read with a bounded loop instead.
        while ((v = rd(chip_->eeprom_status_reg())) & busy_mask)
            ++*polls;
        return v;
    }
    void TearDown() override
    {
        chip_.reset();
        PlatformTest::TearDown();
    }
    std::unique_ptr<sim::Kr7300Chip> chip_;
};

TEST_F(Kr7300ChipModel, IdentityRegistersIgnoreWrites)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x240;
    cfg.mac_rev = 1;
    cfg.pcie = false;
    cfg.phy_rev = 0x1234;
    cfg.chip_options = 0x00140000;
    build(cfg);
    // The version sits 12 bits up and the revision 8 bits up: 0x240 and 1 give 0x240000 and 0x100.
    // With 0x2000, expected here with pcie false, and the low byte this makes 0x2421FF.
    EXPECT_EQ(rd(0x4020), 0x240000u | 0x100 | 0x2000 | 0xFF) << "current layout: low byte all ones";
    wr(0x4020, 0);
    EXPECT_EQ(rd(0x4020), 0x2421FFu);
    EXPECT_EQ(rd(0x9818), 0x1234u);
    EXPECT_EQ(rd(0x40D8), 0x00140000u);
    // This replaces the whole register value, low byte included, so the next read shows exactly
    // what was passed.
    chip_->set_silicon_revision(0x280300);
    EXPECT_EQ(rd(0x4020), 0x280300u);
    EXPECT_TRUE(chip_->bus().unmodelled().empty());
}

TEST_F(Kr7300ChipModel, SocVariantHasItsRevisionAtItsOwnRegister)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x300;
    cfg.mac_rev = 0;
    cfg.bootstrap = 0x10;
    build(cfg);
    EXPECT_EQ(rd(0x400C), 0x3000FFu);
    EXPECT_EQ(chip_->eeprom_status_reg(), 0x40C4u);
    // On the ordinary layout 0x4028 is the synchronous cause register. Tests that may run on both
    // layouts should ask the chip for an address instead of writing it out.
    EXPECT_EQ(chip_->gpio_out_reg(), 0x4028u);
    EXPECT_EQ(chip_->bootstrap_word(), 0x10u);
}

TEST_F(Kr7300ChipModel, EepromReadIsBusyThenShowsTheWord)
{
    build();
    // Byte offset 10 is word 5, and the lower byte comes first, so 0x11, 0x22 read back as 0x2211.
    chip_->eeprom_put_bytes(10, {0x11, 0x22});
    chip_->set_eeprom_read_busy_polls(4);
    // The read only starts the access, so its value is dropped. Words are 4 bytes apart in the
    // window though each holds 16 bits.
    rd(0x2000 + 4 * 5);
    int polls;
    EXPECT_EQ(poll_eeprom(0x50000, &polls), 0x2211u);
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(rd(chip_->eeprom_status_reg()), 0x2211u) << "the word stays until the next access";
}

TEST_F(Kr7300ChipModel, EepromWordsBeyondThePartReadZero)
{
    sim::Kr7300ChipConfig cfg;
    cfg.eeprom_words = 512;
    build(cfg);
    // Filled with ones so that the zero read at word 1023 cannot be mistaken for blank contents;
    // word 511 is the last one inside the part.
    chip_->eeprom().assign(512, 0xFFFF);
    int polls;
    rd(0x2000 + 4 * 511);
    EXPECT_EQ(poll_eeprom(0x50000, &polls), 0xFFFFu);
    rd(0x2000 + 4 * 1023);
    EXPECT_EQ(poll_eeprom(0x50000, &polls), 0u);
}

TEST_F(Kr7300ChipModel, AbsentEepromStaysBusy)
{
    sim::Kr7300ChipConfig cfg;
    cfg.eeprom_present = false;
    build(cfg);
    rd(0x2000);
    // Busy shows as 0x10000 with 0x40000 clear. poll_eeprom would not return here, hence the fixed
    // count.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(rd(chip_->eeprom_status_reg()) & 0x50000, 0x10000u);
}

TEST_F(Kr7300ChipModel, EepromWriteNeedsTheEnableLineLow)
{
    build();
    enable_writes(6);
    wr(0x2000 + 4 * 7, 0xBEEF);
    int polls;
    // The write mask takes in all of bits 16 to 19, wider than the 0x50000 used after a read.
    poll_eeprom(0xF0000, &polls);
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(chip_->eeprom()[7], 0xBEEF);
    EXPECT_EQ(chip_->eeprom_writes_accepted(), 1u);
}

// Raw values for the mux, output enable and output registers. Starting from what enable_writes
// sets for GPIO 6 (0, 0x3000, 0), each row spoils one register: bit 6 driven high, only one of the
// two enable bits, a nonzero mux field, or the enable pair of GPIO 5.
struct RefusedCase {
    const char* desc;
    uint32_t mux, oe, out;
};

class Kr7300ChipRefusedWrite : public Kr7300ChipModel, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Kr7300ChipRefusedWrite, WriteIsIgnoredWithoutAProperEnable)
{
    build();  // write enable on GPIO 6
    wr(0x406C, GetParam().mux);
    wr(0x4050, GetParam().oe);
    wr(0x4048, GetParam().out);
    wr(0x2000, 0x1234);
    int polls;
    // A refused write still has to leave the busy state, or this would not return. The word keeps
    // its initial 0 and the refusal is counted.
    poll_eeprom(0xF0000, &polls);
    EXPECT_EQ(chip_->eeprom()[0], 0u);
    EXPECT_EQ(chip_->eeprom_writes_refused(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Kr7300ChipRefusedWrite,
                         ::testing::Values(RefusedCase{"line high", 0, 0x3000, 0x40},
                                           RefusedCase{"output not enabled", 0, 0x2000, 0},
                                           RefusedCase{"line muxed away", 0x3, 0x3000, 0},
                                           RefusedCase{"another line enabled", 0, 0x0C00, 0}));

TEST_F(Kr7300ChipModel, EepromWriteCanStayBusy)
{
    build();
    // A negative count keeps the write busy for good. It shows as 0x40000 with 0x10000 clear, the
    // reverse of the absent part.
    chip_->set_eeprom_write_busy_polls(-1);
    enable_writes(6);
    wr(0x2000, 1);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(rd(chip_->eeprom_status_reg()) & 0xF0000, 0x40000u);
}

TEST_F(Kr7300ChipModel, OtpBanksAnswerAfterTheirBusyReads)
{
    build();
    chip_->otp_put_bytes(true, 4, {0xAA, 0xBB, 0xCC, 0xDD});
    chip_->otp(false)[0] = 0x55;
    chip_->set_otp_busy_polls(2);
    rd(0x14000 + 4);
    // The low three status bits read 1 while busy and 4 when done. With two busy polls the third
    // read is the first to show 4, and only then is the data register looked at.
    EXPECT_EQ(rd(0x15F18) & 7, 1u);
    EXPECT_EQ(rd(0x15F18) & 7, 1u);
    EXPECT_EQ(rd(0x15F18) & 7, 4u);
    EXPECT_EQ(rd(0x15F1C), 0xDDCCBBAAu);
    // The other bank has its own window, status and data registers, but the same busy setting
    // applies: two reads are spent before the one that shows 4.
    rd(0x64000);
    rd(0x65F18);
    rd(0x65F18);
    EXPECT_EQ(rd(0x65F18) & 7, 4u);
    EXPECT_EQ(rd(0x65F1C), 0x55u);
}

TEST_F(Kr7300ChipModel, Mac300KeepsItsWlanOtpElsewhere)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x300;
    build(cfg);
    chip_->otp(true)[1] = 0x77;
    chip_->set_otp_busy_polls(0);
    // OTP entries are 32 bits wide, so index 1 is at offset 4. With no busy polls the first status
    // read already shows 4.
    rd(0x30004);
    EXPECT_EQ(rd(0x31018) & 7, 4u);
    EXPECT_EQ(rd(0x3101C), 0x77u);
}

TEST_F(Kr7300ChipModel, FlashMappingExistsOnlyWithContents)
{
    build();
    EXPECT_EQ(chip_->flash_mapping(), nullptr);
    chip_->flash().assign(8192, 0);
    EXPECT_EQ(chip_->flash_mapping(), chip_->flash().data());
}

}  // namespace

namespace {

// A chip used, then reset, behaves as a new one: what the driver and the
// tests left is gone, the identity and the store protocols still answer.
TEST_F(Kr7300ChipModel, ResetGivesTheStateOfANewChip)
{
    build();
    const uint32_t srev_reg = chip_->srev_reg();
    const uint32_t srev = rd(srev_reg);
    // Leaves a mark in each kind of state the checks below look at: stores, busy setting, a plain
    // register, a pending cause and the access log.
    chip_->eeprom()[5] = 0xBEEF;
    chip_->otp(true)[3] = 0x1234;
    chip_->flash().assign(8192, 0xAB);
    chip_->set_eeprom_read_busy_polls(50);
    wr(0x8000, 0x55AA);
    chip_->raise_mac(0x1);
    chip_->bus().set_logging(true);
    (void)rd(0x8000);

    chip_->reset();
    EXPECT_EQ(0u, chip_->bus().peek(0x8000));
    EXPECT_EQ(0u, chip_->primary_status());
    EXPECT_EQ(0u, chip_->eeprom()[5]);
    EXPECT_EQ(0u, chip_->otp(true)[3]);
    EXPECT_EQ(nullptr, chip_->flash_mapping());
    EXPECT_TRUE(chip_->bus().log().empty());
    EXPECT_EQ(srev, rd(srev_reg)) << "the identity still answers";

    chip_->eeprom()[7] = 0x0102;
    (void)rd(chip_->kEepromWindow + 4 * 7);
    int polls = 0;
    EXPECT_EQ(0x0102u, poll_eeprom(chip_->kEepromBusyRead, &polls) & 0xFFFF);
    // The count of 50 set before the reset would show here if it had survived.
    EXPECT_EQ(2, polls) << "the default busy reads again";
}

/* ---- tuning from the synthesizer word ------------------------------------------------ */

// The chip's channel words, as the family's synthesizer programming
// computes them.
uint32_t divider(uint32_t x, uint32_t ref) { return ((x / ref) << 17) | (((x % ref) * 0x20000) / ref); }

// In HT40 the control channel lies 10 MHz from the centre: with the extension above, centre 2447
// is heard as 2437; with it below, centre 5190 is heard as 5200. Otherwise synth and heard are
// equal.
struct TuneCase {
    const char* desc;
    uint32_t mac_version, mac_rev, bootstrap;
    uint32_t gen_ctrl;       // 0xA204: bit 2 HT40, bit 4 extension above
    uint16_t synth;          // the synthesizer centre
    uint32_t chan_sel;
    uint16_t heard;          // the control channel the chip listens on
};

class Kr7300Tuning : public Kr7300ChipModel, public ::testing::WithParamInterface<TuneCase> {};

TEST_P(Kr7300Tuning, TheSynthesizerLoadTunesTheRadio)
{
    const TuneCase& c = GetParam();
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = c.mac_version;
    cfg.mac_rev = c.mac_rev;
    cfg.bootstrap = c.bootstrap;
    build(cfg);
    std::vector<uint16_t> tuned;
    chip_->on_tune([&](uint16_t f) { tuned.push_back(f); });
    EXPECT_EQ(0, chip_->tuned_mhz());
    // Bit 29 marks the 2.4 GHz band. Band and HT40 mode are written before the load, so that they
    // are in place when the chip tunes.
    wr(0xA340, c.synth < 4800 ? 1u << 29 : 0);
    wr(0xA204, 0x3C0 | c.gen_ctrl);
    // The channel value goes in from bit 2 up, with bit 30 set: 0x565555 for 5180 becomes
    // 0x41595554.
    const uint32_t word = ((c.chan_sel << 2) & 0x0FFFFFFF) | 0x40000000;
    wr(0x16098, word);
    EXPECT_EQ(0, chip_->tuned_mhz()) << "taken on the write with bit 31";
    // Writing the same word with bit 31 added is what tunes the chip. The callback gets the
    // control channel, not the centre.
    wr(0x16098, word | 0x80000000u);
    EXPECT_EQ(c.synth, chip_->synth_mhz(word));
    EXPECT_EQ(c.heard, chip_->tuned_mhz());
    EXPECT_EQ(std::vector<uint16_t>{c.heard}, tuned);
    wr(0x16098, word | 0x80000000u);
    EXPECT_EQ(1u, tuned.size()) << "the same channel again is no move";
}

// The divider rows hold a whole part from bit 17 up and a 17-bit fraction: 2 * 2412 over 75 is 64
// remainder 24, giving 64 << 17 plus 41943. Bootstrap 0x10 goes with the 40 MHz rows. Words are
// cut down to whole units, so decoding has to round: 0x00A27769 works out just under 2437, and
// truncating would give 2436.
const TuneCase kTunes[] = {
    {"MAC 0x280 2437", 0x280, 3, 0, 0, 2437, (2437u * 0x10000) / 15, 2437},
    {"MAC 0x280 2484", 0x280, 3, 0, 0, 2484, (2484u * 0x10000) / 15, 2484},
    {"MAC 0x280 5180 (0x41595554)", 0x280, 3, 0, 0, 5180, 0x565555, 5180},
    {"MAC 0x280 5825", 0x280, 3, 0, 0, 5825, ((5825u * 0x8000) / 15) >> 1, 5825},
    {"MAC 0x280 HT40 above 2437", 0x280, 3, 0, 0x14, 2447, (2447u * 0x10000) / 15, 2437},
    {"MAC 0x280 HT40 below 5200", 0x280, 3, 0, 0x4, 5190, ((5190u * 0x8000) / 15) >> 1, 5200},
    {"MAC 0x200 rev 1, 25 MHz, channel 14", 0x200, 1, 0, 0, 2484, 0x0108F5B2, 2484},
    {"MAC 0x200 rev 2, 40 MHz, channel 6", 0x200, 2, 0x10, 0, 2437, 0x00A27769, 2437},
    {"MAC 0x240 2462", 0x240, 0, 0, 0, 2462, divider(4 * 2462, 120), 2462},
    {"MAC 0x2C0 2412", 0x2C0, 2, 0, 0, 2412, divider(4 * 2412, 120), 2412},
    {"MAC 0x300 25 MHz 2412", 0x300, 0, 0, 0, 2412, divider(2 * 2412, 75), 2412},
    {"MAC 0x300 40 MHz 2472", 0x300, 0, 0x10, 0, 2472, divider(2 * 2472, 120), 2472},
    {"MAC 0x300 25 MHz 5745", 0x300, 0, 0, 0, 5745, divider(5745, 75), 5745},
    {"MAC 0x300 40 MHz 5500", 0x300, 0, 0x10, 0, 5500, ((5500u * 0x8000) / 15) >> 1, 5500},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Tuning, ::testing::ValuesIn(kTunes));

}  // namespace
