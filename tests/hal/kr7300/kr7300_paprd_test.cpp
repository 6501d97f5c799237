// kr7300 PA pre-distortion training against the simulated chip and its
// trainer model: training power per MAC and band, the scale's sub-bands,
// trainer programming with its write order, done detection, the curve with
// chain mask 2, the retraining rule, population with its read-back check,
// enabling and the force-AGC-clear request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_paprd.h"
#include "hal/kr7300/kr7300_txpower.h"
#include "platform/dma_map.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_paprd_model.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;
namespace L = kr7300_image_layout;

// Stores the low byte first: 0x12345678 becomes 78 56 34 12, whatever the byte order of the host.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Couples the driver with the trainer model. A test calls chip_for() before anything else, then
// adjusts image words and registers, and reads results from the registers or the handle.
// chip_for() may be called again within a test, as the table loops do for each row.
class Kr7300Paprd : public Kr7300Test {
protected:
    /* A chip of this MAC with targets HT20 group g = 20 + g, HT40 group g =
       40 + g on both bands, and the trainer model at its base. */
    void chip_for(uint32_t mac, uint32_t rev = 0, uint8_t tx_mask = 7)
    {
        // The model is built on chip(), so the old one goes before make_mac() sets up the next
        // chip. The new one is created last because its base address depends on the MAC version
        // then in the handle.
        model_.reset();
        make_mac(mac, rev);
        uint8_t* img = kr_->kh_image.bytes;
        for (uint32_t g = 0; g < 14; g++) {
            // Each pier gets the same 14 values, so the target does not depend on the channel
            // frequency and the expected powers can be worked out from the group alone.
            for (uint32_t p = 0; p < L::piers_2g; p++) {
                img[L::target_2g_ht20 + 14 * p + g] = static_cast<uint8_t>(20 + g);
                img[L::target_2g_ht40 + 14 * p + g] = static_cast<uint8_t>(40 + g);
            }
            for (uint32_t p = 0; p < L::piers_5g; p++) {
                img[L::target_5g_ht20 + 14 * p + g] = static_cast<uint8_t>(20 + g);
                img[L::target_5g_ht40 + 14 * p + g] = static_cast<uint8_t>(40 + g);
            }
        }
        kr_->kh_tx_chainmask = tx_mask;
        model_ = std::make_unique<sim::Kr7300PaprdModel>(chip(), kr7300_paprd_trainer_base(kh()));
    }
    // Besides the rate mask in its low 25 bits, the word carries other fields above it: the tests
    // place scales at bits 25 and 28 of it, and per-sub-band disable bits at 28 to 30 of the 5 GHz
    // HT20 word.
    void set_image_word(bool two_ghz, bool ht40, uint32_t v)
    {
        uint8_t* m = kr_->kh_image.bytes + (two_ghz ? L::modal_2g : L::modal_5g);
        put32(m + (ht40 ? L::modal::paprd_rate_mask_ht40 : L::modal::paprd_rate_mask_ht20), v);
    }
    // Bit 0 of 0x8318 is what the power selection takes as the current channel width; the tests
    // set it directly instead of through a reset.
    void ht40(bool on) { chip().bus().poke(0x8318, on ? 1 : 0); }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    // The width has to be below 32, since the mask is formed by shifting 1 by it.
    uint32_t bits(uint32_t r, uint32_t shift, uint32_t width) { return (reg(r) >> shift) & ((1u << width) - 1); }

    std::unique_ptr<sim::Kr7300PaprdModel> model_;
};

TEST_F(Kr7300Paprd, TrainingPowerByMacAndBand)
{
    struct Case {
        const char* what;
        uint32_t mac, rev;
        uint16_t mhz;
        uint32_t flags;
        bool ht40;
        uint32_t reg, reg_value;   // power register and its value
        int32_t result, power;
    };
    // Targets 13 and 27 are both group 5, so they are 25 for HT20 and 45 for HT40. The MAC 0x200
    // rows fit a target of 20: 19 is 1 away and drops by 3 to 16, 23 is 3 away and drops by 1 to
    // 22, and 10 is refused. At 5 GHz the register sits in the second byte, and 22 + 3 reaches the
    // target 25 before the step of 4.
    const Case cases[] = {
        {"Morvath 2 GHz HT40: target[27] + 2", 0x280, 0, 2412, CHANNEL_G, true, 0, 0, 0, 45 + 2},
        {"Morvath 2 GHz HT20: target[13] + 2", 0x280, 0, 2412, CHANNEL_G, false, 0, 0, 0, 25 + 2},
        {"Tesselin 2 GHz HT20", 0x2C0, 0, 2437, CHANNEL_G, false, 0, 0, 0, 27},
        {"MAC 0x240 2 GHz: 25", 0x240, 0, 2412, CHANNEL_G, true, 0, 0, 0, 25},
        {"MAC 0x200 rev 3, 2 GHz: register, lowered by 4 - d", 0x200, 3, 2412, CHANNEL_G, false, 0xA3D0, 19, 0, 16},
        {"MAC 0x200 rev 3, 2 GHz: d 3, lowered by 1", 0x200, 3, 2412, CHANNEL_G, false, 0xA3D0, 23, 0, 22},
        {"MAC 0x200 rev 3, 2 GHz: too far", 0x200, 3, 2412, CHANNEL_G, false, 0xA3D0, 10, -1, 0},
        {"5 GHz HT20, two chains: + scale + 4", 0x280, 0, 5200, CHANNEL_A, false, 0xA3D4, 22 << 8, 0, 22 + 3 + 4},
        {"5 GHz HT40 register", 0x280, 0, 5200, CHANNEL_A, true, 0xA3DC, 42 << 8, 0, 42 + 3 + 4},
        {"5 GHz too far", 0x280, 0, 5200, CHANNEL_A, false, 0xA3D4, 10 << 8, -1, 0},
    };
    for (const Case& c : cases) {
        chip_for(c.mac, c.rev, 3);
        // The 2 GHz scale comes from the HT20 word, while the one for 5200 MHz comes from the HT40
        // word of the other band.
        set_image_word(true, false, 3u << 25);    // 2 GHz scale 3
        set_image_word(false, true, 3u << 25);    // 5 GHz below 5400: scale 3
        ht40(c.ht40);
        if (c.reg)
            chip().bus().poke(c.reg, c.reg_value);
        // An impossible power, so that a value left by the previous row cannot pass for a new
        // result.
        kr_->kh_paprd_training_power = -99;
        const kel_channel ch = chan(c.mhz, c.flags);
        EXPECT_EQ(kr7300_paprd_setup_single_table(kh(), &ch), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(kr_->kh_paprd_training_power, c.power) << c.what;
        }
    }
}

TEST_F(Kr7300Paprd, FiveGigahertzStepFollowsTheChainCount)
{
    struct Case {
        uint8_t mask;
        int32_t result, step;
    };
    // Mask 2 takes the step for two chains although it has one bit set, because chain 0 is
    // programmed along with chain 1 for that mask. Mask 0 has no chain to train and is refused.
    const Case cases[] = {{1, 0, 6}, {2, 0, 4}, {3, 0, 4}, {7, 0, 2}, {0, -1, 0}};
    for (const Case& c : cases) {
        chip_for(0x280, 0, c.mask);
        // Puts the register on the target 25, so the distance check passes and the result is 25
        // plus the step alone.
        chip().bus().poke(0xA3D4, 25 << 8);
        const kel_channel ch = chan(5200, CHANNEL_A);
        EXPECT_EQ(kr7300_paprd_setup_single_table(kh(), &ch), c.result) << int(c.mask);
        if (c.result == 0) {
            EXPECT_EQ(kr_->kh_paprd_training_power, 25 + c.step) << int(c.mask);
        }
    }
}

TEST_F(Kr7300Paprd, ScaleComesFromTheSubBandsImageBits)
{
    struct Case {
        uint16_t mhz;
        int32_t scale;
    };
    const Case cases[] = {{5500, 5}, {5200, 3}, {5745, 6}};
    for (const Case& c : cases) {
        chip_for(0x280, 0, 3);
        // Three different scales lie in three places: 5 at bit 28 and 3 at bit 25 of the HT40
        // word, 6 at bit 25 of the HT20 word. Reading the wrong word or shift therefore gives a
        // wrong scale and not an accidental match.
        set_image_word(false, true, (5u << 28) | (3u << 25));
        set_image_word(false, false, 6u << 25);
        // The register is lowered by the very scale that should be added back. For 5500 MHz that
        // is 25 - 5 = 20, and 20 + 5 + 4 = 29; with the scale of another sub-band the sum would
        // miss 29.
        chip().bus().poke(0xA3D4, static_cast<uint32_t>(25 - c.scale) << 8);   // target[13] is 25
        const kel_channel ch = chan(c.mhz, CHANNEL_A);
        ASSERT_EQ(kr7300_paprd_setup_single_table(kh(), &ch), 0) << c.mhz;
        EXPECT_EQ(kr_->kh_paprd_training_power, 25 + 4) << c.mhz;
    }
}

TEST_F(Kr7300Paprd, TrainerValuesPerMacAndBandInFieldOrder)
{
    struct Case {
        uint32_t mac, rev;
        bool two_ghz;
        uint32_t base, rx_bb_gain, quick_drop, adc_size;
    };
    const Case cases[] = {
        {0x240, 0, true, 0xA780, 0x94, 0x3D, 0x31},  {0x280, 0, false, 0xA690, 0x94, 0x3D, 0x31},
        {0x2C0, 0, true, 0xA690, 0x91, 0x3D, 0x36},  {0x200, 1, true, 0xA690, 0x93, 0x3D, 0x31},
        {0x200, 3, true, 0xA690, 0x93, 0x3A, 0x31},  {0x2C0, 0, false, 0xA690, 0x89, 0x3D, 0x36},
        {0x1C0, 0, false, 0xA690, 0x89, 0x3A, 0x36},
    };
    for (const Case& c : cases) {
        chip_for(c.mac, c.rev, 1);
        // Scale 7 together with the two register values below keeps the power check from refusing
        // a row, since these cases are about the trainer fields and need the set-up to run to its
        // end.
        set_image_word(true, false, 7u << 25);
        set_image_word(false, true, 7u << 25);
        chip().bus().poke(0xA3D0, 24);
        chip().bus().poke(0xA3D4, 20 << 8);
        log_registers();
        const kel_channel ch = c.two_ghz ? chan(2412, CHANNEL_G) : chan(5200, CHANNEL_A);
        ASSERT_EQ(kr7300_paprd_setup_single_table(kh(), &ch), 0) << std::hex << c.mac;
        // The four control registers lie at offsets 0, 4, 8 and 12 from this base, which is 0xA780
        // on MAC 0x240 and 0xA690 on the other rows.
        const uint32_t B = c.base;
        EXPECT_EQ(reg(B + 4), c.rx_bb_gain) << std::hex << c.mac;
        EXPECT_EQ(bits(B + 8, 6, 6), c.quick_drop) << std::hex << c.mac;
        EXPECT_EQ(bits(B + 8, 0, 6), c.adc_size) << std::hex << c.mac;
        EXPECT_EQ(bits(B, 12, 6), 0x30u);
        EXPECT_EQ(bits(B, 0, 12), (1u << 11) | (1u << 10) | (0x1Cu << 1) | 1u);
        // The shifts count from bit 17, so the top 1 is bit 29 of the register, the two 4s start
        // at bits 24 and 20, and the 7 at bit 17.
        EXPECT_EQ(bits(B + 8, 17, 13), (1u << 12) | (4u << 7) | (4u << 3) | 7u);
        EXPECT_EQ(bits(B + 12, 0, 26), (0x64u << 16) | 0x190u);
        std::vector<uint32_t> order;
        // Keeps only writes to the four trainer registers, reduced to offsets, so that one
        // expected list serves both bases.
        for (const auto& [r, v] : writes())
            if (r >= B && r <= B + 12)
                order.push_back(r - B);
        // One entry per write: seven to the first register, one to the second, seven to the third
        // and three to the last. Merging several fields into one write would leave the same final
        // values but fail here.
        const std::vector<uint32_t> want = {0, 0, 0, 0, 0, 0, 0, 4, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12};
        EXPECT_EQ(order, want) << std::hex << c.mac;
        EXPECT_EQ(bits(0x9900, 0, 18), 0x39D1Cu);
        EXPECT_EQ(bits(0x991C, 0, 18), 0x269A9u);
    }
}

TEST_F(Kr7300Paprd, DoneNeedsAgcPowerAboveE0ExceptOnMac240AndMorvath)
{
    struct Case {
        uint32_t mac;
        uint32_t agc2_pwr;
        uint32_t done;
    };
    // 0xE0 is still too low and 0xE1 is enough, so the comparison is strict. MAC 0x280 and 0x240
    // report done at 0x10 and 0, where the others would wait.
    const Case cases[] = {{0x2C0, 0xE0, 0}, {0x2C0, 0xE1, 1}, {0x300, 0x10, 0}, {0x280, 0x10, 1}, {0x240, 0, 1}};
    for (const Case& c : cases) {
        chip_for(c.mac);
        // Checked before training too, so that the later 1 is known to come from the trainer run.
        EXPECT_EQ(kr7300_paprd_is_done(kh()), 0u);
        model_->train(sim::paprd_synthetic_curve(1.0, 300.0), c.agc2_pwr);
        EXPECT_EQ(kr7300_paprd_is_done(kh()), c.done) << std::hex << c.mac << " " << c.agc2_pwr;
    }
}

TEST_F(Kr7300Paprd, ChainMaskTwoTrainsChainOneAndPopulatesThroughChainZero)
{
    chip_for(0x280, 0, 2);
    set_image_word(true, false, 7u << 25);
    ht40(false);
    const kel_channel ch = chan(2412, CHANNEL_G);
    // The top byte of an entry is its gain index, here 2 * i, and the rest is a payload that stays
    // below 24 bits for i up to 31. Entry 5 must therefore show index 10 in the handle.
    std::array<uint32_t, 32> gains{};
    for (uint32_t i = 0; i < 32; i++)
        gains[i] = ((2 * i) << 24) | (i * 0x12345);
    model_->set_gain_table(gains);
    ASSERT_EQ(kr7300_paprd_init_table(kh(), &ch), 0);
    EXPECT_EQ(kr_->kh_paprd_gain_index[5], 10u);
    // The per-chain registers repeat every 0x1000, so 0x98F0, 0xA8F0 and 0xB8F0 belong to chains
    // 0, 1 and 2. Chain 2 is outside the mask and must stay at 0.
    EXPECT_EQ(bits(0x98F0, 27, 5), 3u) << "chain 0 programmed alongside chain 1";
    EXPECT_EQ(bits(0xA8F0, 27, 5), 3u);
    EXPECT_EQ(bits(0xB8F0, 27, 5), 0u);

    model_->train(sim::paprd_synthetic_curve(1.0, 300.0));
    // The curve is fitted on chain 1 and then copied to slot 0 of the handle, because with this
    // mask the table is later populated through chain 0.
    ASSERT_EQ(kr7300_paprd_create_curve(kh(), &ch, 1), 0);
    EXPECT_NE(kr_->kh_paprd_small_signal_gain[1], 0);
    EXPECT_EQ(kr_->kh_paprd_small_signal_gain[0], kr_->kh_paprd_small_signal_gain[1]);
    EXPECT_TRUE(std::equal(kr_->kh_paprd_table[0], kr_->kh_paprd_table[0] + 24, kr_->kh_paprd_table[1]));
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 0), 0) << "chain 0 is not in mask 2: nothing to fit";

    // Gives the chain 1 field a recognisable value, so that finding it in the chain 0 register
    // after populating can only be a copy.
    chip().bus().poke(0xA8F4, 0x2Au << 3);
    kr7300_populate_paprd_single_table(kh(), &ch, 0);
    for (uint32_t i = 0; i < 24; i++)
        EXPECT_EQ(reg(0x9920 + 4 * i), kr_->kh_paprd_table[1][i]) << i;
    EXPECT_EQ(bits(0x98F8, 0, 10), kr_->kh_paprd_small_signal_gain[1] & 0x3FFu);
    EXPECT_EQ(bits(0x98F4, 3, 6), 0x2Au) << "copied from chain 1";
}

TEST_F(Kr7300Paprd, Mac240NeverPopulatesChainsOneAndTwo)
{
    chip_for(0x240, 0, 7);
    // All three stored tables are filled, so a missing write for chains 1 and 2 is due to the MAC
    // and not to empty data.
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t i = 0; i < 24; i++)
            kr_->kh_paprd_table[c][i] = 0x100 + i;
    kr_->kh_paprd_small_signal_gain[1] = 0x55;
    const kel_channel ch = chan(2412, CHANNEL_G);
    log_registers();
    kr7300_populate_paprd_single_table(kh(), &ch, 1);
    kr7300_populate_paprd_single_table(kh(), &ch, 2);
    for (const auto& [r, v] : writes()) {
        // The low 12 bits pick out the 24 table words, 0x920 to 0x97C, within the register blocks
        // of chains 1 and 2. Other writes in those blocks are not judged here, apart from the two
        // gain registers below.
        EXPECT_FALSE(r >= 0xA920 && r <= 0xB97C && (r & 0xFFF) >= 0x920 && (r & 0xFFF) <= 0x97C) << std::hex << r;
        EXPECT_NE(r, 0xA8F8u);
        EXPECT_NE(r, 0xB8F8u);
    }
    // Chain 0 must still be written, which shows that the checks above did not pass merely because
    // populating does nothing.
    kr7300_populate_paprd_single_table(kh(), &ch, 0);
    EXPECT_EQ(reg(0x9920), 0x100u);
}

TEST_F(Kr7300Paprd, ReadBacksOfDeadBeefMarkPaprdBrokenAndTheNextEnableRefuses)
{
    struct Case {
        std::vector<uint32_t> dead;   // registers answering one 0xDEADBEEF
        bool broken;
    };
    // One dead answer only starts the probing. With four dead registers the last probe, 0xA920,
    // still answers and the data is accepted; only when all five read 0xDEADBEEF is the status
    // set.
    const Case cases[] = {
        {{0x9920, 0x9924, 0x9928, 0x992C}, false},
        {{0x9920, 0x9924, 0x9928, 0x992C, 0xA920}, true},
    };
    for (const Case& c : cases) {
        chip_for(0x280, 0, 1);
        const kel_channel ch = chan(2412, CHANNEL_G);
        /* the table's first read-back, then the probe reads after it */
        for (uint32_t r : c.dead)
            chip().rtc().set_dead_reads(r, 1);
        kr7300_populate_paprd_single_table(kh(), &ch, 0);
        EXPECT_EQ((kr_->kh_paprd_status & KR7300_PAPRD_BROKEN) != 0, c.broken) << c.dead.size();
        if (!c.broken)
            continue;
        // The broken mark costs exactly one enable: this call consumes the mark and leaves the bit
        // off, and a caller has to ask again to get it on.
        kr7300_enable_paprd(kh(), 1, &ch);
        EXPECT_EQ(kr_->kh_paprd_status & KR7300_PAPRD_BROKEN, 0) << "cleared by the enable attempt";
        EXPECT_EQ(bits(0x98F0, 0, 1), 0u) << "and the attempt stays off";
        kr7300_enable_paprd(kh(), 1, &ch);
        EXPECT_EQ(bits(0x98F0, 0, 1), 1u) << "the next one enables";
    }
}

TEST_F(Kr7300Paprd, RetrainingRuleByMacVersion)
{
    struct Case {
        const char* what;
        uint32_t mac, rev;
        int32_t p, n;          // last amplitude, entries at 1400
        uint32_t g0;           // 0x16048 bits 1-4
        int32_t q0;            // quick drop as a signed value
        uint32_t changed, g;
        int32_t q;
    };
    // The last amplitude picks the rule, and at 1400 the number n of clipped entries refines it.
    // Where g would pass 7 it stops there: at p 500 the quick drop then also rises, -3 to -2,
    // while at p 650 it stays. A curve that ends high can lower g instead, as in the old 0x200 row
    // with n 8, where 5 becomes 3.
    const Case cases[] = {
        {"0x240 p 700", 0x240, 0, 700, 0, 2, -3, 1, 4, -3},
        {"0x240 p 500, g over 7", 0x240, 0, 500, 0, 6, -3, 1, 7, -2},
        {"0x240 p 650, g over 7, q kept", 0x240, 0, 650, 0, 6, -3, 1, 7, -3},
        {"0x240 p 1400, n 7", 0x240, 0, 1400, 7, 3, -3, 1, 4, -1},
        {"0x240 p 1400, q positive", 0x240, 0, 1400, 6, 3, -1, 1, 2, 0},
        {"0x240 p 1000", 0x240, 0, 1000, 0, 3, -3, 0, 3, -3},
        {"old 0x200 p 850", 0x200, 1, 850, 0, 1, -3, 1, 3, -3},
        {"old 0x200 p 500", 0x200, 2, 500, 0, 1, -4, 1, 6, -4},
        {"old 0x200 p 1400, n 8", 0x200, 0, 1400, 8, 5, -4, 1, 3, -3},
        {"old 0x200 p 1400, n 8, q capped at -2", 0x200, 0, 1400, 8, 5, -2, 1, 3, -2},
        {"old 0x200 p 1400, n 2", 0x200, 0, 1400, 2, 2, -3, 1, 1, -3},
        {"old 0x200 p 1400, n 2, g 0", 0x200, 0, 1400, 2, 0, -3, 0, 0, -3},
        {"Morvath: no rule", 0x280, 0, 500, 0, 1, -3, 0, 1, -3},
    };
    for (const Case& c : cases) {
        chip_for(c.mac, c.rev);
        const uint32_t B = kr7300_paprd_trainer_base(kh());
        chip().bus().poke(0x16048, c.g0 << 1);
        // The quick drop is a 6-bit two's complement field at bit 6, so -3 is stored as 0x3D.
        chip().bus().poke(B + 8, (static_cast<uint32_t>(c.q0) & 0x3F) << 6);
        int32_t pa_in[24];
        // The last n entries are 1400 and those before follow the straight line, which stays below
        // 1400. With n 8 that is entries 16 to 23. The last entry is then replaced by p, which
        // matters for the rows with n 0.
        for (int i = 0; i < 24; i++)
            pa_in[i] = i < 24 - c.n ? 32 * i : 1400;
        pa_in[23] = c.p;
        log_registers();
        EXPECT_EQ(kr7300_paprd_retrain_pain(kh(), pa_in), c.changed) << c.what;
        EXPECT_EQ(bits(0x16048, 1, 4), c.g) << c.what;
        const uint32_t qf = bits(B + 8, 6, 6);
        // Undoes the 6-bit field for values up to 0, the only ones expected here: 61 reads as -3
        // and 0 stays 0.
        EXPECT_EQ(qf ? static_cast<int32_t>(qf) - 64 : 0, c.q) << c.what;
        // A curve that needs no change must not cause a write at all, not even one that puts back
        // the same value.
        if (!c.changed) {
            EXPECT_TRUE(writes().empty()) << c.what;
        }
    }
}

TEST_F(Kr7300Paprd, CurveOnMac240AsksForRetrainingWhenTheCurveEndsLow)
{
    chip_for(0x240, 0, 1);
    chip().bus().poke(0x16048, 1u << 1);
    model_->train(sim::paprd_synthetic_curve(0.0, 0.0));   // linear: ends near 723
    const kel_channel ch = chan(2412, CHANNEL_G);
    // 15 asks the caller to train again. The end near 723 falls under the same rule as the 0x240
    // row for p 700, which adds 2 to g, so the 1 set above becomes 3.
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 0), 15);
    EXPECT_EQ(bits(0x16048, 1, 4), 3u);

    chip_for(0x280, 0, 1);
    model_->train(sim::paprd_synthetic_curve(0.0, 0.0));
    // The same curve is accepted on MAC 0x280, so the request comes from the rule for the MAC and
    // not from the fit.
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 0), 0);
}

TEST_F(Kr7300Paprd, FailedFitKeepsTheStoredTable)
{
    chip_for(0x280, 0, 1);
    // Values that no fit would produce in this pattern, so that a partly overwritten table would
    // be noticed.
    for (uint32_t i = 0; i < 24; i++)
        kr_->kh_paprd_table[0][i] = 0xAB00 + i;
    kr_->kh_paprd_small_signal_gain[0] = 0x77;
    model_->train(std::vector<sim::PaprdBin>(23));   // no valid bin
    const kel_channel ch = chan(2412, CHANNEL_G);
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 0), -1);
    EXPECT_EQ(kr_->kh_paprd_table[0][5], 0xAB05u);
    EXPECT_EQ(kr_->kh_paprd_small_signal_gain[0], 0x77);
    // The enable bit has to be dropped on the failure path too, as otherwise the trainer would
    // stay armed after the refusal.
    EXPECT_EQ(bits(0xA690, 0, 1), 0u) << "training enable cleared";
}

TEST_F(Kr7300Paprd, ChainAboveTwoIsRefusedWithoutRegisterAccess)
{
    chip_for(0x280, 0, 7);
    const kel_channel ch = chan(2412, CHANNEL_G);
    log_registers();
    // The handle has slots for chains 0 to 2 only, so the index must be refused before it reaches
    // an array or a register address. The log covers reads as well as writes.
    kr7300_populate_paprd_single_table(kh(), &ch, 3);
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 3), 0);
    EXPECT_EQ(kr7300_paprd_setup_gain_table(kh(), 3), 0);
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7300Paprd, GainTableChoosesTheFirstEntryReachingTheDesiredGain)
{
    chip_for(0x280, 0, 1);
    std::array<uint32_t, 32> gains{};
    // The top byte holds the gain of the entry, 0, 3, 6 and so on. Entry 9 alone has its low 23
    // bits set, so the programmed fields tell at once whether it was chosen.
    for (uint32_t i = 0; i < 32; i++)
        gains[i] = ((3 * i) << 24) | (i == 9 ? 0x7FFFFF : 0);
    model_->set_gain_table(gains);
    model_->set_thermal(100, 90, 50, 50, 0x40, 0);   // delta_t = (64 x 10 + 128) >> 8 = 3
    chip().bus().poke(0xA424, 2u << 25);             // desired scale 2
    // 0xFF is read as a signed byte. Together the adjustments add 1 to the training power, so 23
    // asks for a gain of 24.
    chip().bus().poke(0xA420, 0xFFu << 16);          // open-loop delta -1
    chip().bus().poke(0xA300, 1);                    // closed-loop modifier 1
    // Has to run before the gain set-up, which searches the entries taken from the chip here.
    kr7300_gain_table_entries(kh());
    kr_->kh_paprd_training_power = 23;
    EXPECT_EQ(kr7300_get_desired_gain_for_chain(kh(), 0, 23), 23 + 1 - 3 + 2 + 1);
    // An entry equal to the desired gain counts as reaching it: 3 * 8 = 24 is enough, and the
    // search stops before entry 9.
    kr7300_paprd_setup_gain_table(kh(), 0);   // 24 -> index 8 (24); entry 9 would be all ones
    EXPECT_EQ(bits(0xA458, 1, 23), 0u) << "entry 8's gain fields are 0";
    // At 26 entry 8 falls short and the next one, with 27, is taken.
    kr_->kh_paprd_training_power = 25;        // 26 -> index 9
    kr7300_paprd_setup_gain_table(kh(), 0);
    EXPECT_EQ(bits(0xA458, 1, 3), 7u);
    EXPECT_EQ(bits(0xA458, 4, 2), 3u);
    EXPECT_EQ(bits(0xA458, 6, 4), 0xFu);
    EXPECT_EQ(bits(0xA458, 22, 2), 3u);
    EXPECT_EQ(bits(0xA458, 24, 1), 0u);
    EXPECT_EQ(bits(0xA3F8, 0, 6), 0u);
}

TEST_F(Kr7300Paprd, EnablingProgramsMasksChainsAndMarksTheChannel)
{
    struct Case {
        uint32_t mac, rev;
        uint16_t mhz;
        uint32_t flags;
        uint32_t ht20_5g_word;
        bool enabled;
        uint32_t mask_98e8;
    };
    // Bits 28, 29 and 30 of the word switch off 5200, 5500 and 5745 MHz respectively. The fourth
    // row keeps bit 28 set at 5500 MHz and must still enable, so each sub-band looks at its own
    // bit only.
    const Case cases[] = {
        {0x280, 0, 2412, CHANNEL_G, 0, true, 0x12345},
        {0x200, 1, 2412, CHANNEL_G, 0, true, 0},
        {0x280, 0, 5200, CHANNEL_A, 1u << 28, false, 0},
        {0x280, 0, 5500, CHANNEL_A, 1u << 28, true, 0x12345},
        {0x280, 0, 5500, CHANNEL_A, 1u << 29, false, 0},
        {0x280, 0, 5745, CHANNEL_A, 1u << 30, false, 0},
    };
    for (const Case& c : cases) {
        chip_for(c.mac, c.rev, 1);
        set_image_word(false, false, c.ht20_5g_word);
        // The channel has to be in the handle's list for the active flag to have an entry to land
        // on.
        kel_hal_chan_entry* e = add_channel(c.mhz, c.flags);
        // The top seven bits are set on purpose: the registers take 25 mask bits, so 0xFE012345
        // must arrive as 0x12345.
        kr_->kh_paprd_rate_mask[0] = kr_->kh_paprd_rate_mask[2] = 0xFE012345;
        kel_channel ch = chan(c.mhz, c.flags);
        kr7300_enable_paprd(kh(), 1, &ch);
        EXPECT_EQ(bits(0x98F0, 0, 1), c.enabled ? 1u : 0u) << c.mhz;
        if (!c.enabled)
            continue;
        EXPECT_EQ(bits(0x98E4, 0, 25), 0x12345u);
        EXPECT_EQ(bits(0x98E8, 0, 25), c.mask_98e8);
        EXPECT_EQ(bits(0x98EC, 0, 25), 0x1FFFFFFu);
        // Two places are marked: the caller's channel records that the table was written, and the
        // handle's own entry records that pre-distortion is active.
        EXPECT_EQ(ch.paprd_state & KR7300_PAPRD_CHAN_TABLE_WRITTEN, KR7300_PAPRD_CHAN_TABLE_WRITTEN);
        EXPECT_EQ(e->cal_flags & KR7300_CHAN_PAPRD_ACTIVE, KR7300_CHAN_PAPRD_ACTIVE);
        kr7300_enable_paprd(kh(), 0, &ch);
        EXPECT_EQ(bits(0x98F0, 0, 1), 0u);
    }
}

TEST_F(Kr7300Paprd, ForceAgcClearRemembersWhatItFound)
{
    chip_for(0x280);
    chip().bus().poke(0xA364, 1u << 28);
    log_registers();
    kr7300_paprd_force_agc_clr(kh(), 1);
    // The request finds bit 28 already set, so it only notes this in the status and leaves the
    // register alone.
    EXPECT_EQ(kr_->kh_paprd_status & KR7300_PAPRD_AGC_CLR_FORCED, KR7300_PAPRD_AGC_CLR_FORCED);
    EXPECT_TRUE(writes().empty());
    kr7300_paprd_force_agc_clr(kh(), 0);
    EXPECT_EQ(bits(0xA364, 28, 1), 0u);

    chip().bus().poke(0xA364, 0);
    kr7300_paprd_force_agc_clr(kh(), 1);
    EXPECT_EQ(bits(0xA364, 28, 1), 1u);
    // Here the bit was clear, so the request writes it and leaves the status mark off. Whether the
    // matching release writes anything follows that mark, as the empty log below shows.
    EXPECT_EQ(kr_->kh_paprd_status & KR7300_PAPRD_AGC_CLR_FORCED, 0);
    log_registers();
    kr7300_paprd_force_agc_clr(kh(), 0);
    EXPECT_TRUE(writes().empty()) << "status bit 1 clear: nothing written";
}

TEST_F(Kr7300Paprd, AFrameMarkedForPaprdRunsTheTraining)
{
    chip_for(0x280, 0, 1);
    // The queue, its reset, the interrupts and the status ring have to be in place before a frame
    // is sent, since the training is started by a real transmission and not by a call into the
    // model.
    kh()->kh_caps.kh_num_tx_queues = 10;
    kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), 0);
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false);
    status_ring(16);
    // Passes sent frames to the model, which decides from the frame whether to train. arm() only
    // stores the curve for that moment.
    chip().dma().set_tx_sink([this](const sim::Kr7300TxFrame& f) { model_->on_frame(f); });
    model_->arm(sim::paprd_synthetic_curve(1.0, 300.0));

    kh()->kh_set_tx_dp(kh(), 0, one_frame(0, 60, 1));
    EXPECT_EQ(model_->trainings(), 0u) << "an ordinary frame trains nothing";
    EXPECT_EQ(kr7300_paprd_is_done(kh()), 0u);

    const uint32_t pa = one_frame(0, 60, 2);
    // The mark is written into the descriptor in memory and has to be there before kh_set_tx_dp()
    // hands the frame to the chip, which sends it within that call.
    kh()->kh_set_paprd_tx_desc(kh(), plat::dma_host_pointer(pa, 96), 0);
    kh()->kh_set_tx_dp(kh(), 0, pa);
    EXPECT_EQ(model_->trainings(), 1u);
    EXPECT_EQ(kr7300_paprd_is_done(kh()), 1u);
    const kel_channel ch = chan(2412, CHANNEL_G);
    EXPECT_EQ(kr7300_paprd_create_curve(kh(), &ch, 0), 0);
}

TEST_F(Kr7300Paprd, ThermalSendAndInitRefusals)
{
    chip_for(0x200, 1);
    chip().bus().poke(0x80EC, 0x1234);
    chip().set_counter(0x80EC, 0x1234);
    // MAC 0x200 returns the count held in 0x80EC, while MAC 0x280 answers a plain 1 without
    // depending on it.
    EXPECT_EQ(kr7300_paprd_thermal_send(kh()), 0x1234u);
    chip_for(0x280);
    EXPECT_EQ(kr7300_paprd_thermal_send(kh()), 1u);
    chip_for(0x300);
    const kel_channel a = chan(5200, CHANNEL_A);
    // MAC 0x300 is refused at 5 GHz by the initialisation itself, so a caller must check the
    // result before it starts a training.
    EXPECT_EQ(kr7300_paprd_init_table(kh(), &a), -1);
}

}  // namespace
