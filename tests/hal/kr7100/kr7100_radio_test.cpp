// The kr7100 radios on the simulated kr7100: backends and their buffers,
// register loading, noise-floor adjustment, synthesiser words and RF banks.
#include <gtest/gtest.h>

#include <string>

#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Runs five radio backends through one table of functions: a chip description is attached, and the
// backend found in the state block then loads registers, tunes channels or fills RF banks. Results
// are read from the register log, from the bank buffer in the state block and from what the
// simulated chip decoded by itself. Attaching another chip replaces the state block, so bank
// pointers must be fetched again afterwards. The failure tests make chosen allocations fail and
// compare the outstanding count before and after. Expected table values are column numbers, since
// the placeholder register tables hold the number of the column they stand in.
struct RadioChip {
    const char* name;
    uint32_t mac, rev;
    uint8_t radio;
};
// The kr7110 and the kr7120 have the same MAC and revision here, so the radio byte alone tells
// them apart.
const RadioChip kKr7110 = {"kr7110", 5, 6, 0x17};
const RadioChip kKr7120 = {"kr7120", 5, 6, 0x36};
const RadioChip kKr7130 = {"kr7130", 7, 3, 0x51};
const RadioChip kKr7140 = {"kr7140", 10, 5, 0x62};
const RadioChip kKr7150 = {"kr7150", 14, 0, 0xA2};

/* A field as the radio sees it: width bits from first (1-based) in a byte
   lane, laid low bit first and bit-reversed over the width. */
uint32_t get_field(const uint32_t* words, uint32_t width, uint32_t first, uint32_t lane = 0)
{
    uint32_t raw = 0;
    for (uint32_t i = 0; i < width; i++) {
        // Each word carries eight field bits in the chosen byte lane. Bit 95 is p = 94, so word
        // 11, bit 6; in lane 3 it would be bit 30 of that word.
        const uint32_t p = first - 1 + i;
        raw |= ((words[p / 8] >> (8 * lane + p % 8)) & 1) << i;
    }
    uint32_t v = 0;
    // Undoes the reversal used when the field was laid down, so three raw bits 110 read back as
    // 011, or 3.
    for (uint32_t i = 0; i < width; i++)
        v |= ((raw >> i) & 1) << (width - 1 - i);
    return v;
}

class Kr7100RadioTest : public Kr7100Test {
protected:
    kel_hal* attach_radio(const RadioChip& r)
    {
        // make_chip also drops the previous block, which lets a loop attach one radio after
        // another.
        make_chip(chip_of(r.mac, r.rev, r.radio));
        kel_hal* h = attach();
        // Reports the status but does not stop the test; callers assert on the returned handle,
        // because k() is unusable without one.
        EXPECT_NE(h, nullptr) << r.name << " status " << status_;
        return h;
    }
    kel_hal_chan_entry entry(uint16_t mhz, uint32_t flags)
    {
        kel_hal_chan_entry e{};
        e.channel = mhz;
        e.channel_flags = flags;
        return e;
    }
    kr7100_rf_backend& rf() { return k()->kh_rfBackend; }
};

/* ---- backends (buffers, slots, banks) ------------------------------------------- */

TEST_F(Kr7100RadioTest, EachRadioFillsItsEightSlotsAndSizesItsBuffers)
{
    struct Case {
        RadioChip chip;
        // bank7_word is the offset of bank 7 inside the one buffer that holds all banks; scratch
        // tells whether the radio takes a third buffer.
        uint32_t bank7_word, power_bytes;
        bool scratch;
    } cases[] = {
        {kKr7110, 37, 128, false}, {kKr7120, 43, 128, true}, {kKr7130, 30, 256, true},
        {kKr7140, 40, 256, true},  {kKr7150, 33, 256, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip.name);
        ASSERT_NE(attach_radio(c.chip), nullptr);
        EXPECT_STREQ(k()->kh_radioIni->name, c.chip.name);
        const kr7100_rf_backend& b = rf();
        EXPECT_TRUE(b.detach && b.writeRegs && b.getRfBank && b.setChannel && b.setRfRegs &&
                    b.setPowerTable && b.getChipPowerLimits && b.getNfAdjust);
        EXPECT_EQ(b.getRfBank(kh(), 7) - k()->kh_rfBanks, (ptrdiff_t)c.bank7_word);
        // On the kr7110, which also sends a bank 0, bank 1 starts at word 17; on the others it
        // opens the buffer.
        EXPECT_EQ(b.getRfBank(kh(), 1) - k()->kh_rfBanks, c.chip.mac == 5 && c.chip.radio == 0x17 ? 17 : 0);
        // Banks 5 and 8 do not exist, so a caller has to expect null from getRfBank.
        EXPECT_EQ(b.getRfBank(kh(), 5), nullptr);
        EXPECT_EQ(b.getRfBank(kh(), 8), nullptr);
        EXPECT_EQ(k()->kh_powerTableSize, c.power_bytes);
        EXPECT_EQ(k()->kh_pwrScratch != nullptr, c.scratch);
        // The handle carries a second copy of this function pointer, and the two must stay equal.
        EXPECT_EQ(kh()->kh_reserved_253, b.getNfAdjust);
    }
}

/* Each buffer failing in turn: status 2, the detach already in place, and
   the family detach frees what was taken. */
TEST_F(Kr7100RadioTest, EachAllocationFailingGivesStatus2AndDetachFreesTheRest)
{
    // The order matters: index 0 is the kr7110, which takes two buffers where the others take
    // three.
    bool (*const attaches[])(kel_hal*, uint32_t*) = {kr7110RfAttach, kr7120RfAttach, kr7130RfAttach,
                                                     kr7140RfAttach, kr7150RfAttach};
    for (uint32_t r = 0; r < 5; r++) {
        const uint32_t buffers = r == 0 ? 2 : 3;
        for (uint32_t n = 1; n <= buffers; n++) {
            SCOPED_TRACE("radio " + std::to_string(r) + " allocation " + std::to_string(n));
            // A fresh block per round; the baseline is taken after it, so the block itself does
            // not count as a leak.
            new_state();
            capture_prints();
            const size_t before = plat::outstanding_allocations();
            plat::fail_nth_allocation(n);
            uint32_t status = 0;
            EXPECT_FALSE(attaches[r](kh(), &status));
            plat::clear_failure_injection();
            EXPECT_EQ(status, KH_STATUS_NO_MEMORY);
            // Indexed by the failing allocation, which also fixes the order in which the buffers
            // are taken: banks, PCDAC table, VPD table.
            static const char* const msgs[] = {"cannot allocate RF banks", "cannot allocate PCDAC table",
                                               "cannot allocate VPD table"};
            EXPECT_TRUE(printed(msgs[n - 1]));
            // A failed attach frees nothing itself, so detach must be set before the first
            // allocation; otherwise the buffers already taken could not be released.
            ASSERT_NE(k()->kh_rfBackend.detach, nullptr);
            k()->kh_rfBackend.detach(kh());
            EXPECT_EQ(plat::outstanding_allocations(), before) << "nothing left";
            // The pointers are reset as well, so the block no longer refers to freed memory.
            EXPECT_EQ(k()->kh_rfBanks, nullptr);
            EXPECT_EQ(k()->kh_powerTable, nullptr);
            EXPECT_EQ(k()->kh_pwrScratch, nullptr);
        }
    }
}

TEST_F(Kr7100RadioTest, AttachFailingInTheRadioLeavesNothing)
{
    make_chip(chip_of(kKr7140.mac, kKr7140.rev, kKr7140.radio));
    /* Count the attach's allocations, then fail each in turn. */
    const uint64_t start = plat::allocation_count();
    ASSERT_NE(attach(), nullptr);
    // A successful attach gives the number of allocations to go through. It is a difference
    // because the counter runs on across calls.
    const uint64_t total = plat::allocation_count() - start;
    detach();
    uint32_t radio_failures = 0;
    for (uint64_t n = 1; n <= total; n++) {
        SCOPED_TRACE(n);
        const size_t before = plat::outstanding_allocations();
        plat::fail_nth_allocation(n);
        kel_hal* h = attach();
        plat::clear_failure_injection();
        // An attach that copes with a failed allocation is allowed; it is detached and the loop
        // goes on with the next one.
        if (h) {
            detach();
            continue;
        }
        radio_failures += status_ == KH_STATUS_NO_MEMORY;
        EXPECT_EQ(plat::outstanding_allocations(), before);
    }
    // At least three, because other allocations during the attach may report the same status.
    EXPECT_GE(radio_failures, 3u) << "the radio's three buffers";
}

/* ---- register loading ------------------------------------------------------------- */

TEST_F(Kr7100RadioTest, WriteRegsLoadsModesColumnCommonRowsAndGainColumn)
{
    struct Case {
        RadioChip chip;
        uint32_t modes, common;
        uint32_t first_modes, last_common;
    } cases[] = {
        {kKr7110, 14, 74, 0x0030, 0xA23C}, {kKr7120, 16, 71, 0x0030, 0xA23C}, {kKr7130, 16, 141, 0x0030, 0xA384},
        {kKr7140, 30, 129, 0x0030, 0xA384}, {kKr7150, 23, 77, 0x0030, 0xA384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip.name);
        ASSERT_NE(attach_radio(c.chip), nullptr);
        log_registers();
        // Arguments are the modes column, the gain column and the running write count. The count
        // comes back increased by the rows written, so for the kr7110 it is 7 + 14 + 74 + 64 =
        // 159.
        const uint32_t n = rf().writeRegs(kh(), 4, 2, 7);
        const auto w = writes();
        const uint32_t rows = c.modes + c.common + 64;
        EXPECT_EQ(n, 7 + rows);
        // Not an exact count, since some radios write chip registers after the tables.
        ASSERT_GE(w.size(), rows);
        EXPECT_EQ(w[0], std::make_pair(c.first_modes, 4u)) << "11g column";
        for (uint32_t i = 0; i < c.modes; i++)
            EXPECT_EQ(w[i].second, 4u);
        EXPECT_EQ(w[c.modes].first, 0x1230u);
        EXPECT_EQ(w[c.modes + c.common - 1].first, c.last_common);
        // The gain table is 64 consecutive registers, 0x9A00 to 0x9AFC, and comes after the common
        // rows.
        for (uint32_t i = 0; i < 64; i++)
            EXPECT_EQ(w[c.modes + c.common + i], std::make_pair(0x9A00 + 4 * i, 2u)) << "2 GHz gain column";
    }
    ASSERT_NE(attach_radio(kKr7120), nullptr);
    log_registers();
    rf().writeRegs(kh(), 1, 1, 0);
    EXPECT_EQ(writes()[0].second, 1u) << "11a column";
    // Row 16 + 71 = 87 is the first gain row of the kr7120.
    EXPECT_EQ(writes()[16 + 71].second, 1u) << "5 GHz gain column";
}

TEST_F(Kr7100RadioTest, WriteRegsPausesWhenTheContinuedCountReaches0x3F)
{
    ASSERT_NE(attach_radio(kKr7110), nullptr);
    const uint32_t rows = 14 + 74 + 64;   // 152
    // A pause falls on each row whose running count ends in 0x3F in its low six bits. From 0 the
    // 152 rows pass 63 and 127, so two pauses; from 0x3E they pass 63, 127 and 191, so three; from
    // 0x40 just 127 and 191. Passing the count on from one table to the next keeps the spacing at
    // 64 writes.
    struct Case {
        uint32_t start, pauses;
    } cases[] = {{0, 2}, {0x3E, 3}, {0x3F, 3}, {0x40, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const int64_t t0 = plat::now_100ns();
        EXPECT_EQ(rf().writeRegs(kh(), 1, 1, c.start), c.start + rows);
        // The simulated clock moves by the pauses alone, 1 us or 10 units each, which is why an
        // exact comparison works.
        EXPECT_EQ(plat::now_100ns() - t0, 10 * (int64_t)c.pauses);
    }
}

TEST_F(Kr7100RadioTest, Kr7140AndKr7150ChipRegistersAfterTheTables)
{
    struct Case {
        const char* desc;
        RadioChip chip;
        uint8_t cfg8;
        uint32_t cfg12;
        int64_t r4068;     // -1: not written
        int64_t r4010;
    } cases[] = {
        {"kr7140 MAC 9, value 8 set", {"kr7140", 9, 1, 0x62}, 1, 0, 9, -1},
        {"kr7140 MAC 9, value 8 clear", {"kr7140", 9, 1, 0x62}, 0, 0, 0x10, -1},
        {"kr7140 MAC 10, value 8 set", kKr7140, 1, 0, 0x10, -1},
        {"kr7150 MAC 15", {"kr7150", 15, 0, 0xA2}, 0, 0x100, -1, 0x8080040},
        {"kr7150 MAC 14, value 8 set, value 12", kKr7150, 1, 0x100, 0x109, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        // config_ belongs to the fixture and outlives the chip, so both values are set again for
        // every row.
        config_.kc_common.kc_cfg8 = c.cfg8;
        config_.kc_common.kc_cfg12 = c.cfg12;
        ASSERT_NE(attach_radio(c.chip), nullptr);
        // Starts from zero so that the value read back consists of the driver's bits alone.
        chip().bus().poke(0x4068, 0);
        log_registers();
        rf().writeRegs(kh(), 1, 1, 0);
        const auto w68 = writes_to(0x4068);
        if (c.r4068 < 0)
            EXPECT_TRUE(w68.empty());
        else
            EXPECT_EQ(chip().bus().peek(0x4068), (uint32_t)c.r4068);
        const auto w10 = writes_to(0x4010);
        if (c.r4010 < 0)
            EXPECT_TRUE(w10.empty());
        else
            ASSERT_EQ(w10, std::vector<uint32_t>{(uint32_t)c.r4010});
    }
}

TEST_F(Kr7100RadioTest, NoiseFloorAdjustmentByFrequency)
{
    struct Case {
        uint16_t mhz;
        int16_t kr7110, others;
    } cases[] = {{5180, 5, 1}, {5240, 3, 0}, {5209, 5, 1}, {2437, 0, 0}, {5825, 6, 11}, {5600, 0, 5}};
    // 5209 lies between channels and gets the same value as 5180, so the lookup works by ranges
    // and not by exact frequency.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        kel_hal_chan_entry e = entry(c.mhz, 0);
        // A null handle will do because the adjustment depends on the frequency alone.
        EXPECT_EQ(kr7110GetNfAdjust(nullptr, &e), c.kr7110);
        EXPECT_EQ(kr7100GetNfAdjust(nullptr, &e), c.others);
    }
}

/* ---- channels --------------------------------------------------------------------- */

TEST_F(Kr7100RadioTest, SynthesiserWordsByRadioAndFrequency)
{
    struct Case {
        RadioChip chip;
        uint16_t mhz;
        uint32_t flags;
        // For the radios other than the kr7110, d is bit-reversed over 8 bits and shifted up by 4,
        // the reference goes reversed into bits 2-3, and bits 0 and 12 are set. So d 76 turns into
        // 0x32 and, with reference 3, into 0x132D, sent as 0x2D and then 0x13. For the 2 GHz rows
        // given as d 44 and d 52, d is multiplied by 4 first: 44 becomes 176, reversed 0x0D,
        // giving 0x10D1. The offset flag is bit 1.
        uint32_t w0, w1;     // 0x989C, then 0x98D8 (kr7110: 0x98D0)
        int filter;          // 0xA204 bit 4 after: -1 untouched
    } cases[] = {
        {kKr7130, 5180, CHANNEL_A, 0x2D, 0x13, -1},   // d 76, reference 3
        {kKr7140, 5180, CHANNEL_A, 0x29, 0x13, -1},   // reference 1
        {kKr7120, 4920, CHANNEL_A, 0x85, 0x11, -1},   // d 24, reference 2
        {kKr7120, 5432, CHANNEL_A, 0xF1, 0x1B, -1},   // d 253, reference 0
        {kKr7130, 2412, CHANNEL_G, 0xD1, 0x10, 0},    // d 44
        {kKr7130, 2484, CHANNEL_B, 0xB3, 0x10, 1},    // d 52, offset flag
        {kKr7150, 2437, CHANNEL_G, 0x51, 0x1A, 0},      // 2437 - 2272
        {kKr7110, 5180, CHANNEL_A, 0x81, 0x05, -1},   // s 6, mode bits 1
        {kKr7110, 5745, CHANNEL_A, 0xFB, 0x06, -1},   // s 125, mode bits 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip.name) + " " + std::to_string(c.mhz));
        ASSERT_NE(attach_radio(c.chip), nullptr);
        // Bit 4 is preset to the opposite of what is expected, so a driver that left it untouched
        // would fail.
        chip().bus().poke(0xA204, c.filter == 0 ? 0x10 : 0);
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        log_registers();
        ASSERT_TRUE(rf().setChannel(kh(), &e));
        EXPECT_EQ(writes_to(0x989C), std::vector<uint32_t>{c.w0});
        EXPECT_EQ(writes_to(c.chip.radio == 0x17 ? 0x98D0 : 0x98D8), std::vector<uint32_t>{c.w1});
        // The handle keeps the caller's pointer and not a copy, so the entry has to stay alive
        // while it is the current channel.
        EXPECT_EQ(kh()->kh_curchan, &e);
        // The simulated chip works the frequency out from the two words, which checks the encoding
        // independently of the expected numbers.
        EXPECT_EQ(chip().tuned_mhz(), c.mhz);
        if (c.filter < 0)
            EXPECT_TRUE(writes_to(0xA204).empty());
        else
            EXPECT_EQ((chip().bus().peek(0xA204) >> 4) & 1, (uint32_t)c.filter);
    }
}

TEST_F(Kr7100RadioTest, SimulatedChipFollowsEveryChannelOfTheBands)
{
    struct Band {
        RadioChip chip;
        uint32_t flags;
        uint16_t first, last, step;
    } bands[] = {
        {kKr7130, CHANNEL_G, 2412, 2472, 5}, {kKr7140, CHANNEL_G, 2412, 2472, 5}, {kKr7150, CHANNEL_G, 2412, 2472, 5},
        {kKr7110, CHANNEL_G, 2412, 2472, 5}, {kKr7120, CHANNEL_A, 5180, 5825, 20}, {kKr7140, CHANNEL_A, 5170, 5320, 10},
        {kKr7110, CHANNEL_A, 5180, 5825, 5},
    };
    for (const Band& b : bands) {
        ASSERT_NE(attach_radio(b.chip), nullptr);
        // One attach serves the whole band, so a setting left over from one channel that disturbed
        // the next would show up here.
        for (uint16_t f = b.first; f <= b.last; f = (uint16_t)(f + b.step)) {
            SCOPED_TRACE(std::string(b.chip.name) + " " + std::to_string(f));
            kel_hal_chan_entry e = entry(f, b.flags);
            ASSERT_TRUE(rf().setChannel(kh(), &e));
            EXPECT_EQ(chip().tuned_mhz(), f);
        }
    }
}

TEST_F(Kr7100RadioTest, AFrequencyNoRuleFitsIsRefused)
{
    ASSERT_NE(attach_radio(kKr7130), nullptr);
    capture_prints();
    // 2415 is 3 MHz off the 5 MHz raster of the band. The refusal has to come before the first
    // write and before kh_curchan is set, so the chip and the handle keep their old state.
    kel_hal_chan_entry e = entry(2415, CHANNEL_G);
    log_registers();
    EXPECT_FALSE(rf().setChannel(kh(), &e));
    EXPECT_TRUE(printed("invalid channel 2415 MHz"));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kh()->kh_curchan, nullptr);
}

/* ---- RF banks -------------------------------------------------------------------------- */

TEST_F(Kr7100RadioTest, BanksGoOutInOrderEachWordToItsRegister)
{
    for (const RadioChip& r : {kKr7110, kKr7120, kKr7140}) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(attach_radio(r), nullptr);
        kel_hal_chan_entry e = entry(2412, CHANNEL_G);
        uint16_t xpd[2] = {1, 2};
        // Empties the chip's record so that it holds the banks of the next call and no others.
        chip().clear_rf_banks();
        ASSERT_TRUE(rf().setRfRegs(kh(), &e, 4, xpd));
        const std::vector<uint32_t> order =
            r.radio == 0x17 ? std::vector<uint32_t>{0, 1, 2, 3, 6, 7} : std::vector<uint32_t>{1, 2, 3, 6, 7};
        EXPECT_EQ(chip().rf_bank_order(), order);
        const kr7100_radio_ini* ini = k()->kh_radioIni;
        for (uint32_t b : order) {
            // The size is asserted before the words are compared, because the loop indexes the
            // chip's copy up to the driver's count.
            ASSERT_EQ(chip().rf_bank(b).size(), ini->bank_count[b]) << "bank " << b;
            for (uint32_t i = 0; i < ini->bank_count[b]; i++)
                EXPECT_EQ(chip().rf_bank(b)[i], k()->kh_rfBanks[ini->bank_first[b] + i]);
        }
        /* Bank 1's one value, the others the 11g column (placeholder values name it). */
        EXPECT_EQ(chip().rf_bank(1)[0], 1u);
        EXPECT_EQ(chip().rf_bank(2)[0], 4u);
        EXPECT_EQ(k()->kh_rfGainState, 0u);
    }
}

TEST_F(Kr7100RadioTest, Kr7110XpdFlagSetsBank7Bit4AndClearsBank6Bit95)
{
    ASSERT_NE(attach_radio(kKr7110), nullptr);
    // Both flag values run on one attach, so the second pass also shows that the fields are
    // rewritten and not just added to.
    for (uint16_t flag : {0, 1}) {
        SCOPED_TRACE(flag);
        kel_hal_legacy_eeprom& ee = k()->kh_eeImage;
        ee.status_bit0[1] = flag;          // rfXpdFlag of 11b
        ee.xpdMask[1] = 0x9;
        ee.b_ext_lo3 = 5;                   // rf2gC, rf2gD of 11b
        ee.b_ext_hi3 = 2;
        kel_hal_chan_entry e = entry(2412, CHANNEL_B);
        // The kr7110 gets no gain list here; its 4-bit xpd field comes from xpdMask in the EEPROM
        // data.
        ASSERT_TRUE(rf().setRfRegs(kh(), &e, 3, nullptr));
        const uint32_t* b6 = rf().getRfBank(kh(), 6);
        const uint32_t* b7 = rf().getRfBank(kh(), 7);
        const uint32_t* b0 = rf().getRfBank(kh(), 0);
        EXPECT_EQ(get_field(b7, 1, 4), flag);
        // The flag goes into bank 6 inverted, while bank 7 takes it as it is.
        EXPECT_EQ(get_field(b6, 1, 95), flag ? 0u : 1u);
        EXPECT_EQ(get_field(b6, 4, 96), 0x9u);
        EXPECT_EQ(get_field(b0, 3, 119), 5u);
        EXPECT_EQ(get_field(b0, 3, 122), 2u);
    }
}

/* Each step of the kr7120 ladder reaches the RF banks with its own
   parameters: 0 in bank 7, 1-3 and 4-6 in the OFDM gain bits of bank 6. */
TEST_F(Kr7100RadioTest, EveryKr7120LadderStepReachesTheBanks)
{
    ASSERT_NE(attach_radio(kKr7120), nullptr);
    // Steps 0 to 3 lower the bank 7 value from 3 to 0 with all six gain bits off; steps 4 to 7
    // keep it at 0 and change the gain bits.
    const uint16_t params[8][7] = {
        {3, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0, 0}, {0, 1, 1, 0, 1, 1, 0}, {0, 1, 0, 1, 1, 1, 0}, {0, 1, 0, 1, 1, 0, 1},
    };
    const kr7100_gain_ladder* ladder = kr7100GainLadderOf(kh());
    // Pins the ladder's length to the eight rows above, so a longer or shorter ladder fails here.
    ASSERT_EQ(ladder->count, 8u);
    for (uint32_t i = 0; i < 8; i++) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        // setRfRegs takes the parameters from whatever step cur_step points to, so moving the
        // pointer is all that selecting a step needs.
        k()->kh_gainLadder.cur_step = &ladder->steps[i];
        kel_hal_chan_entry e = entry(5180, CHANNEL_A);
        uint16_t xpd[2] = {0, 0};
        ASSERT_TRUE(rf().setRfRegs(kh(), &e, 1, xpd));
        const uint32_t* b6 = rf().getRfBank(kh(), 6);
        const uint32_t* b7 = rf().getRfBank(kh(), 7);
        EXPECT_EQ(get_field(b7, 2, 37), params[i][0]);
        for (uint32_t j = 0; j < 3; j++) {
            EXPECT_EQ(get_field(b6, 1, 168 + j, 3), params[i][1 + j]) << "bit " << 168 + j;
            EXPECT_EQ(get_field(b6, 1, 174 + j, 3), params[i][4 + j]) << "bit " << 174 + j;
        }
    }
}

TEST_F(Kr7100RadioTest, Kr7120HalfRateTakesTheSubBandPairAndTheLadderStep)
{
    ASSERT_NE(attach_radio(kKr7120), nullptr);
    kel_hal_legacy_eeprom& ee = k()->kh_eeImage;
    // The sub-bands get different pairs, (1, 1), (2, 2), (5, 3) and (7, 7), so reading the wrong
    // one for 5600 MHz shows at once.
    ee.a_blk5_hi3 = 1;   // sub-band 0
    ee.a_blk5_mid3 = 1;
    ee.a_blk5_lo3 = 2;   // sub-band 1
    ee.a_blk5_3bit[0] = 2;
    ee.a_blk5_3bit[1] = 5;   // sub-band 2 (5500-5724): rf5gA, rf5gB
    ee.a_blk5_3bit[2] = 3;
    ee.a_blk5_3bit[3] = 7;
    ee.a_blk5_3bit[4] = 7;
    ee.split_6bit[0] = 0x2A;  // rfB7Value of 11a
    // Static because the state block keeps a pointer to it beyond the end of the test body. Its
    // parameters mix ones and zeros so that swapped gain bits are caught.
    static const kr7100_gain_step step = {{3, 1, 0, 1, 1, 0, 1, 0}, 0, "test"};
    k()->kh_gainLadder.cur_step = &step;
    kel_hal_chan_entry e = entry(5600, CHANNEL_A | CHANNEL_HALF);
    uint16_t xpd[2] = {3, 1};
    ASSERT_TRUE(rf().setRfRegs(kh(), &e, 1, xpd));
    const uint32_t* b6 = rf().getRfBank(kh(), 6);
    const uint32_t* b7 = rf().getRfBank(kh(), 7);
    EXPECT_EQ(get_field(b6, 3, 279), 5u);
    EXPECT_EQ(get_field(b6, 3, 282), 3u);
    EXPECT_EQ(get_field(b6, 2, 270), 3u) << "xpd gain 0";
    EXPECT_EQ(get_field(b6, 2, 257), 1u) << "xpd gain 1";
    const uint32_t ofdm[6][2] = {{168, 1}, {169, 0}, {170, 1}, {174, 1}, {175, 0}, {176, 1}};
    for (const auto& f : ofdm)
        EXPECT_EQ(get_field(b6, 1, f[0], 3), f[1]) << f[0];
    EXPECT_EQ(get_field(b7, 2, 37), 3u) << "step parameter 0";
    // 0x2A is 101010, which reads 0x15 when reversed, so this value also proves the bit order.
    EXPECT_EQ(get_field(b7, 6, 14), 0x2Au);
    EXPECT_EQ(get_field(b7, 4, 58), 15u);
    EXPECT_EQ(get_field(b7, 4, 70), 8u) << "half rate";
    // The same entry is used again with quarter rate in place of half rate; the field at bit 70
    // must go from 8 to 15.
    e.channel_flags = CHANNEL_A | CHANNEL_QUARTER;
    ASSERT_TRUE(rf().setRfRegs(kh(), &e, 1, xpd));
    EXPECT_EQ(get_field(b7, 4, 70), 15u) << "quarter rate";
}

TEST_F(Kr7100RadioTest, Kr7140Only2GhzWritesItsChipFields)
{
    ASSERT_NE(attach_radio({"kr7140", 9, 1, 0x62}), nullptr);
    k()->kh_eeImage.a_blk5_hi3 = 6;
    k()->kh_eeImage.g_blk5_hi3 = 4;
    // The 5 GHz channel goes first, while the two chip fields are still zero; once the 2 GHz
    // channel has set them, the check would mean nothing.
    kel_hal_chan_entry a = entry(5180, CHANNEL_A);
    ASSERT_TRUE(rf().setRfRegs(kh(), &a, 1, nullptr));
    const uint32_t* b6 = rf().getRfBank(kh(), 6);
    EXPECT_EQ(get_field(b6, 1, 291, 2), 0u);
    EXPECT_EQ(get_field(b6, 3, 131, 3), 0u);
    EXPECT_EQ(get_field(b6, 3, 247), 6u);
    kel_hal_chan_entry g = entry(2412, CHANNEL_G);
    ASSERT_TRUE(rf().setRfRegs(kh(), &g, 4, nullptr));
    EXPECT_EQ(get_field(b6, 1, 291, 2), 1u);
    // The value 6 is binary 110 and is placed without the usual reversal, so get_field turns it
    // into 011, which is 3.
    EXPECT_EQ(get_field(b6, 3, 131, 3), 3u) << "reverse(6, 3) as laid down";
    EXPECT_EQ(get_field(b6, 3, 241), 4u);
}

TEST_F(Kr7100RadioTest, TwoGhzRadiosRefuse5GhzAndKr7150OnMac15UsesTheSecondColumn)
{
    for (const RadioChip& r : {kKr7130, kKr7150}) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(attach_radio(r), nullptr);
        capture_prints();
        kel_hal_chan_entry e = entry(5180, CHANNEL_A);
        log_registers();
        EXPECT_FALSE(rf().setRfRegs(kh(), &e, 1, nullptr));
        // 0x140 is the value of CHANNEL_A as printed. The flags are rejected before any bank word
        // is sent, hence the empty log.
        EXPECT_TRUE(printed("invalid channel flags 0x140"));
        EXPECT_TRUE(writes().empty());
    }
    ASSERT_NE(attach_radio({"kr7150", 15, 0, 0xA2}), nullptr);
    kel_hal_chan_entry g = entry(2412, CHANNEL_G);
    log_registers();
    ASSERT_TRUE(rf().setRfRegs(kh(), &g, 4, nullptr));
    // On MAC 15 the last word of bank 6 goes to 0x98D4 in place of the usual last register, and
    // the chip must still receive all 30 words as bank 6.
    EXPECT_EQ(writes_to(0x98D4).size(), 1u);
    EXPECT_TRUE(writes_to(kr7100RfBankLastReg(6)).empty());
    EXPECT_EQ(chip().rf_bank(6).size(), 30u);
}

}  // namespace
