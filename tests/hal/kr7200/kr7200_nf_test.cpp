// Noise floor of the kr7200 family against the simulated chip: the
// measurement's start and busy window, the history with its clamped
// medians and the interference test, the load, and the readouts.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_cal.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Fixture for the noise-floor tests. use_chip() gives a fresh chip, state and one-channel list, so
// the history starts empty; store() feeds one reading through the driver; cur() is the list entry
// in which the history and the interference flag build up.
class Kr7200NfTest : public Kr7200Test {
protected:
    /* A chip of the MAC version with the revisions read, on 2412 MHz with its
       band's limits in force. */
    void use_chip(uint32_t mac, uint32_t rev = 1)
    {
        make_chip(chip_of(mac, rev));
        new_state();
        // The pointer goes to the 2 GHz limits inside the same state, so the values filled in on
        // the next line are seen through it.
        kr7200_shared(kh())->kh_nf_limits = &kr7200_shared(kh())->kh_nf_limits_2g;
        kr7200_shared(kh())->kh_nf_limits_2g = limits_of(mac);
        // Added to the nominal value, this puts the interference limit at -112 + 30 = -82 dBm on
        // MAC 0x80.
        kr7200_shared(kh())->kh_nf_interference_delta = 30;
        // The list has to exist before kh_curchan is set, since that points to its first entry.
        set_channels({entry(2412, CHANNEL_G | CHANNEL_HT20)});
        kh()->kh_curchan = &kh()->kh_channels[0];
    }
    // The order is nominal, minimum, maximum.
    static kel_nf_limits limits_of(uint32_t mac) { return mac == 0x80 ? kel_nf_limits{-112, -127, -97} : kel_nf_limits{-90, -100, -80}; }
    kel_hal_chan_entry& cur() { return kh()->kh_channels[0]; }
    void wr_rx_mask(uint32_t mask) { chip().bus().poke(0x99A4, mask); }
    /* One finished measurement reading v on control chain 0, stored. */
    bool store(int16_t v)
    {
        // The result tells whether the measurement had finished; while one is still busy nothing
        // is stored and it is false.
        chip().set_noise_floor(0, v);
        return kr7200StoreNewNf(kh(), &cur(), false);
    }
};

TEST_F(Kr7200NfTest, MediansClampAndTheInterferenceTestUsesTheMedianBeforeTheNewest)
{
    /* kr7220 at 2 GHz: nominal -112, minimum -127, maximum -97, interference above -82. */
    struct Case {
        const char* desc;
        std::vector<int16_t> readings;
        int16_t median;        // clamped chain-0 median afterwards
        bool interfered;
    } cases[] = {
        {"one reading: the zero samples pull the median up to the maximum (and the empty history reads as "
         "interference)",
         {-100}, -97, true},
        {"five readings in range give their median", {-100, -105, -110, -102, -108}, -105, false},
        {"a median below the minimum becomes the nominal value", {-130, -130, -130, -130, -130}, -112, false},
        {"a high history flags interference even when the newest reading is low", {-70, -70, -70, -70, -70, -110},
         -97, true},
        {"a low history does not, even when the newest reading is high", {-110, -110, -110, -110, -110, -50}, -110,
         false},
        {"a history exactly at nominal + delta is not interference", {-82, -82, -82, -82, -82, -110}, -97, false},
        {"one above it is", {-81, -81, -81, -81, -81, -110}, -97, true},
    };
    for (const Case& c : cases) {
        // A fresh chip for each case, or the samples and the flag of the case before would carry
        // over.
        use_chip(0x80);
        for (int16_t r : c.readings)
            EXPECT_TRUE(store(r)) << c.desc;
        EXPECT_EQ(cur().nf_history.nf_per_chain[0], c.median) << c.desc;
        EXPECT_EQ(cur().raw_noise_floor, c.median) << c.desc;
        EXPECT_EQ((cur().channel_flags & CHANNEL_CW_INT) != 0, c.interfered) << c.desc;
    }
}

// The median of one reading's column over the depth: sorted, middle taken;
// unwritten samples count as 0 and other columns do not mix in.
TEST_F(Kr7200NfTest, TheMedianTakesOneColumnOverTheDepth)
{
    use_chip(0x80);
    for (auto& sample : cur().nf_history.nf_cal_buffer)
        for (auto& v : sample)
            v = 0;
    const int16_t column[5] = {-90, -100, -95, -110, -105};
    for (uint32_t i = 0; i < 5; i++) {
        cur().nf_history.nf_cal_buffer[i][2] = column[i];
        // Column 3 holds a value far above the others, so a median that mixed columns would come
        // out wrong.
        cur().nf_history.nf_cal_buffer[i][3] = -50;
    }
    // Sorted, the column is -110, -105, -100, -95, -90, with -100 in the middle. The first three
    // samples alone are -100, -95, -90 and give -95.
    EXPECT_EQ(-100, kr7200NFMedian(kh(), &cur(), 2, 5));
    EXPECT_EQ(-95, kr7200NFMedian(kh(), &cur(), 2, 3)) << "the first three samples only";
    cur().nf_history.nf_cal_buffer[4][2] = 0;
    cur().nf_history.nf_cal_buffer[3][2] = 0;
    // Now the column sorts as -100, -95, -90, 0, 0, which moves the middle up to -90.
    EXPECT_EQ(-90, kr7200NFMedian(kh(), &cur(), 2, 5)) << "two unwritten samples rank above the readings";
}

// Devices 0xFF1C and 0xFF1D never flag interference from the history.
TEST_F(Kr7200NfTest, TwoDeviceIdsNeverFlagInterference)
{
    for (uint16_t devid : {uint16_t{0xFF1C}, uint16_t{0xFF1D}, uint16_t{0xFF1E}}) {
        use_chip(0x80);
        // Set after use_chip(), which builds a new state. The readings are those that flag
        // interference in the first test, and the third id shows that they still do.
        kh()->kh_devid = devid;
        for (int16_t r : {-70, -70, -70, -70, -70, -110})
            EXPECT_TRUE(store(r)) << std::hex << devid;
        EXPECT_EQ((cur().channel_flags & CHANNEL_CW_INT) != 0, devid == 0xFF1E) << std::hex << devid;
    }
}

TEST_F(Kr7200NfTest, AMeasurementStillBusyFlagsInterferenceAfter90sAndRestartsItsWindowAfter180s)
{
    use_chip(0x80);
    // A negative time keeps the measurement busy for good, so each call to kr7200StoreNewNf()
    // below finds it unfinished and looks at how long it has run.
    chip().set_nf_busy_us(-1);
    chip().set_tsf(1000);
    kr7200StartNFCal(kh());
    EXPECT_EQ(chip().bus().peek(0x9860) & 0x28002, 0x28002u) << "bits 15, 17 and 1 set";
    const uint32_t start = kr()->kh_nf_start_tsf;

    // 89.999 s after the start; the next step is 1 us past 90 s.
    chip().set_tsf(1000 + 89999000);
    EXPECT_FALSE(kr7200StoreNewNf(kh(), &cur(), false));
    EXPECT_EQ(cur().channel_flags & CHANNEL_CW_INT, 0u) << "not yet 90 s";
    chip().set_tsf(1000 + 90000001);
    EXPECT_FALSE(kr7200StoreNewNf(kh(), &cur(), false));
    EXPECT_NE(cur().channel_flags & CHANNEL_CW_INT, 0u);
    EXPECT_EQ(kr()->kh_nf_start_tsf, start);

    // Cleared by hand, so that the next check shows whether the call sets the flag again.
    cur().channel_flags &= ~CHANNEL_CW_INT;
    chip().set_tsf(1000 + 180000000);
    EXPECT_FALSE(kr7200StoreNewNf(kh(), &cur(), false));
    EXPECT_NE(cur().channel_flags & CHANNEL_CW_INT, 0u) << "180 s exactly: still the same window";
    EXPECT_EQ(kr()->kh_nf_start_tsf, start);

    cur().channel_flags &= ~CHANNEL_CW_INT;
    chip().set_tsf(1000 + 180000001);
    EXPECT_FALSE(kr7200StoreNewNf(kh(), &cur(), false));
    EXPECT_EQ(cur().channel_flags & CHANNEL_CW_INT, 0u) << "the window starts again instead";
    // The new start is the time of that call. The tolerance of 100 us allows for time that passes
    // while it runs.
    EXPECT_NEAR((double)kr()->kh_nf_start_tsf, 1000.0 + 180000001, 100.0);

    /* A start while the previous measurement runs only stops it. */
    log_registers();
    // The single write clears bit 1, which starts a measurement when set; no new one begins in the
    // same call.
    kr7200StartNFCal(kh());
    EXPECT_EQ(writes_to(0x9860).size(), 1u);
    EXPECT_EQ(chip().bus().peek(0x9860) & 2, 0u);
}

TEST_F(Kr7200NfTest, ALoadWritesTwiceTheMedianThenTheFixedValueUnlessItNeverEnds)
{
    for (bool ends : {true, false}) {
        use_chip(0x80);
        wr_rx_mask(3);
        // Registers take twice the value in 9 bits. Entries 0 and 1 are the control readings of
        // two chains, 3 and 4 their extension readings, and each gets its own value so that a
        // swapped register shows: -101 gives 0x136, -102 gives 0x134, -103 gives 0x132.
        cur().nf_history.nf_per_chain[0] = -100;  // (-200) & 0x1FF = 0x138
        cur().nf_history.nf_per_chain[1] = -101;
        cur().nf_history.nf_per_chain[3] = -102;
        cur().nf_history.nf_per_chain[4] = -103;
        chip().set_nf_busy_us(ends ? 0 : -1);
        log_registers();
        kr7200LoadNF(kh(), &cur(), false);
        std::vector<uint32_t> c0, e1;
        for (uint32_t v : writes_to(0x9864))
            c0.push_back(v & 0x1FF);
        for (uint32_t v : writes_to(0xA9BC))
            e1.push_back(v & 0x1FF);
        // 0x19C is -100 in 9 bits, so -50 in the same scale. It follows once the load has ended.
        // If the load does not end, the median has to stay in the register, so the second write is
        // left out.
        EXPECT_EQ(c0, ends ? std::vector<uint32_t>({0x138, 0x19C}) : std::vector<uint32_t>({0x138})) << ends;
        EXPECT_EQ(e1, ends ? std::vector<uint32_t>({0x132, 0x19C}) : std::vector<uint32_t>({0x132})) << ends;
        std::vector<uint32_t> c1, e0;
        for (uint32_t v : writes_to(0xA864))
            c1.push_back(v & 0x1FF);
        for (uint32_t v : writes_to(0x99BC))
            e0.push_back(v & 0x1FF);
        EXPECT_EQ(c1, ends ? std::vector<uint32_t>({0x136, 0x19C}) : std::vector<uint32_t>({0x136})) << ends;
        EXPECT_EQ(e0, ends ? std::vector<uint32_t>({0x134, 0x19C}) : std::vector<uint32_t>({0x134})) << ends;
        EXPECT_FALSE(wrote(0xB864)) << "a kr7220 loads two chains at most";
        const auto agc = writes_to(0x9860);
        ASSERT_GE(agc.size(), 2u);
        // The order matters: first a write with bits 1, 15 and 17 off, then bit 1 to start the
        // load.
        EXPECT_EQ(agc[0] & 0x28002, 0u) << "options off before the load";
        EXPECT_EQ(agc[1] & 2, 2u);
    }
}

TEST_F(Kr7200NfTest, AKr7230LoadThatDoesNotEndGetsOneMoreTryWithTheBasebandRestarted)
{
    for (uint32_t mac : {0xC0u, 0x80u}) {
        use_chip(mac);
        chip().set_nf_busy_us(-1);
        log_registers();
        kr7200LoadNF(kh(), &cur(), false);
        // Writing 0 and then 1 to 0x981C takes the baseband down and up again before the second
        // try. MAC 0x80 gets no second try and leaves the register alone.
        EXPECT_EQ(writes_to(0x981C), mac == 0xC0 ? std::vector<uint32_t>({0, 1}) : std::vector<uint32_t>())
            << std::hex << mac;
        const auto agc = writes_to(0x9860);
        EXPECT_EQ(agc.size(), mac == 0xC0 ? 4u : 2u) << std::hex << mac << ": clear, load, then clear and load again";
        // Neither try ended, so the fixed value must not replace the median.
        for (uint32_t v : writes_to(0x9864))
            EXPECT_NE(v & 0x1FF, 0x19Cu) << std::hex << mac;
    }
}

TEST_F(Kr7200NfTest, LoadChainsFollowTheMacAndTheReceiveMask)
{
    // MAC 0x0C loads up to three chains, 0x80 and 0x180 up to two, 0xC0 and 0x140 one. On a
    // two-chain chip the second chain is loaded even for mask 5, which lacks bit 1, and the first
    // even for mask 2, which lacks bit 0.
    struct Case {
        uint32_t mac;
        uint32_t mask;
        std::vector<uint32_t> regs;  // control registers written
    } cases[] = {
        {0x0C, 7, {0x9864, 0xA864, 0xB864}}, {0x0C, 3, {0x9864, 0xA864}}, {0x0C, 1, {0x9864}},
        {0x80, 5, {0x9864, 0xA864}},         {0x80, 1, {0x9864}},         {0xC0, 7, {0x9864}},
        {0x140, 3, {0x9864}},                {0x180, 2, {0x9864, 0xA864}},
    };
    for (const Case& c : cases) {
        use_chip(c.mac);
        wr_rx_mask(c.mask);
        log_registers();
        kr7200LoadNF(kh(), &cur(), false);
        std::vector<uint32_t> got;
        for (uint32_t r : {0x9864u, 0xA864u, 0xB864u})
            if (wrote(r))
                got.push_back(r);
        EXPECT_EQ(got, c.regs) << std::hex << c.mac << " mask " << c.mask;
    }
}

TEST_F(Kr7200NfTest, UploadReadsOnlyTheChainsTheChipHas)
{
    // Readings 0-2 are the control channel of the three chains and 3-5 the extension channel, so a
    // two-chain chip lacks 2 and 5. Each reading has its own value, and an absent one must come
    // out as 0 although the simulated chip offers a number for it.
    struct Case {
        uint32_t mac;
        bool present[6];
    } cases[] = {
        {0x0C, {1, 1, 1, 1, 1, 1}}, {0x40, {1, 1, 1, 1, 1, 1}}, {0x80, {1, 1, 0, 1, 1, 0}},
        {0xC0, {1, 0, 0, 1, 0, 0}}, {0x140, {1, 0, 0, 1, 0, 0}}, {0x180, {1, 1, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        use_chip(c.mac);
        for (uint32_t i = 0; i < 6; i++)
            chip().set_noise_floor(i, (int16_t)(-90 - (int)i));
        int16_t nf[6] = {};
        kr7200UploadNoiseFloor(kh(), nf);
        for (uint32_t i = 0; i < 6; i++)
            EXPECT_EQ(nf[i], c.present[i] ? -90 - (int)i : 0) << std::hex << c.mac << " reading " << i;
    }
}

TEST_F(Kr7200NfTest, ChainNoiseFloorGivesTheNewestSampleOfTheMaskedChains)
{
    use_chip(0x80);
    for (uint32_t i = 0; i < 6; i++)
        chip().set_noise_floor(i, (int16_t)(-100 - (int)i));
    ASSERT_TRUE(kr7200StoreNewNf(kh(), &cur(), false));
    // The second set differs from the first, so the result shows which sample was used: the newest
    // one, not a median, which would be 0 with three samples still unwritten.
    for (uint32_t i = 0; i < 6; i++)
        chip().set_noise_floor(i, (int16_t)(-110 - (int)i));
    ASSERT_TRUE(kr7200StoreNewNf(kh(), &cur(), false));
    wr_rx_mask(1);
    // Left uninitialised on purpose of the check: the call has to fill all six values, with 0 for
    // chains outside the mask. Mask 1 leaves readings 0 and 3, which are -110 and -113.
    int16_t nf[6];
    const kel_channel c = chan(2412, CHANNEL_G | CHANNEL_HT20);
    kh()->kh_get_chain_noise_floor(kh(), nf, &c);
    EXPECT_EQ(std::vector<int16_t>(nf, nf + 6), (std::vector<int16_t>{-110, 0, 0, -113, 0, 0}));
    const kel_channel other = chan(2437, CHANNEL_G | CHANNEL_HT20);
    kh()->kh_get_chain_noise_floor(kh(), nf, &other);
    EXPECT_EQ(std::vector<int16_t>(nf, nf + 6), std::vector<int16_t>(6, 0)) << "not in the list";
}

TEST_F(Kr7200NfTest, InterferencePresentAndMinimumCcaPower)
{
    use_chip(0x80);
    EXPECT_TRUE(kh()->kh_interference_is_present(kh())) << "unwritten samples count as 0 dBm";
    // Column 0 is enough here: the other columns are still 0, yet the next check finds no
    // interference.
    for (auto& sample : cur().nf_history.nf_cal_buffer)
        sample[0] = -100;
    EXPECT_FALSE(kh()->kh_interference_is_present(kh()));
    // One sample over the limit suffices, with the other four at -100. This check does not take a
    // median, and -82 itself does not count.
    cur().nf_history.nf_cal_buffer[3][0] = -81;  // above -112 + 30
    EXPECT_TRUE(kh()->kh_interference_is_present(kh()));
    cur().nf_history.nf_cal_buffer[3][0] = -82;
    EXPECT_FALSE(kh()->kh_interference_is_present(kh()));
    kh()->kh_curchan = nullptr;
    EXPECT_FALSE(kh()->kh_interference_is_present(kh()));

    chip().set_noise_floor(0, -95);
    EXPECT_EQ(kh()->kh_get_min_cca_pwr(kh()), -95);
    chip().set_nf_busy_us(-1);
    kr7200StartNFCal(kh());
    // While a measurement is busy there is no reading to give, so the answer is built from the
    // limits: -112 + 30 + 30 = -52, although the simulated chip is still set to -95.
    EXPECT_EQ(kh()->kh_get_min_cca_pwr(kh()), -112 + 30 + 30);
}

}  // namespace
