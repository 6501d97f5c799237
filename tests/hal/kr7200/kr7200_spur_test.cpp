// Spur mitigation of the kr7200 family against the simulated chip: which
// spurs are near enough, and the registers that describe one.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hal/kr7200/kr7200_spur.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using I = sim::Kr7200DefaultImage;
using kr7200_test::Kr7200Test;

/* The registers a mitigation writes besides the spur word and the masks. */
constexpr uint32_t SPUR_REG = 0x99A0;

// The spur list comes in by one of two routes, the configured list or the image. Tests call
// log_registers after that setup, so that writes() shows what the mitigation did and not what the
// setup did.
class Kr7200SpurTest : public Kr7200Test {
protected:
    /* A kr7200 (MAC 0x0C) taking the configured spur list. */
    void kr7200_with(std::vector<uint16_t> spurs)
    {
        ASSERT_EQ(image_state(sim::kr7200_default_image(), chip_of(0x0C, 1)), KH_OK);
        kh()->kh_set_spur_info(kh(), 1, (uint32_t)spurs.size(), spurs.data());
    }
    /* A kr7220 whose image lists the spurs (image units) for 2 GHz. */
    void kr7220_with(std::vector<uint16_t> spurs)
    {
        I im = sim::kr7200_default_image();
        // All five slots, 4 bytes apart, are rewritten, so no 2 GHz spur of the default image
        // survives in them; 0x8000 fills the slots the list leaves over.
        for (uint32_t i = 0; i < 5; i++)
            im.set16(I::kModal2G + I::kSpurs + 4 * i, i < spurs.size() ? spurs[i] : 0x8000);
        ASSERT_EQ(image_state(im, chip_of(0x80, 1)), KH_OK);
    }
    std::map<uint32_t, uint32_t> last_writes() const
    {
        std::map<uint32_t, uint32_t> m;
        for (auto& w : writes())
            m[w.first] = w.second;
        return m;
    }
};

TEST_F(Kr7200SpurTest, Kr7200MitigatesASpurCloserThan95Units)
{
    struct Case {
        uint16_t spur;   // 100 kHz units
        bool mitigated;
    } cases[] = {{24214, true}, {24215, false}, {24026, true}, {24025, false}};
    // The channel centre is 24120 in these units: 24214 and 24026 are 94 away and are mitigated,
    // 24215 and 24025 are 95 away and are not.
    for (const Case& c : cases) {
        kr7200_with({c.spur});
        kel_hal_chan_entry e = entry(2412, CHANNEL_G);
        log_registers();
        kr7200SpurMitigate(kh(), &e);
        EXPECT_EQ(!writes().empty(), c.mitigated) << c.spur;
    }
    /* 9.4 MHz above 2412: the frequency and phase terms, the subcarrier bit
       and the one bin at +3000. */
    kr7200_with({20000, 24214});  // a value outside both bands is not kept
    kel_hal_chan_entry e = entry(2412, CHANNEL_G);
    log_registers();
    kr7200SpurMitigate(kh(), &e);
    auto w = last_writes();
    // The offset is 94 units. The low 20 bits are 94 x 524288 / 100 = 492830 = 0x7851E, and the
    // field from bit 20 is 94 x 2048 / 440 = 437 = 0x1B5, both cut to whole numbers. 0x40000000 is
    // there even at offset 0.
    EXPECT_EQ(w[SPUR_REG], 0x5B57851Eu);
    EXPECT_EQ(w[0x994C], 0x3FFFF28u);
    EXPECT_EQ(w[0x9920] & 0xF0000000, 0xF0000000u);
    // 9.4 MHz is bin 30.08, or 3008 in hundredths of a bin: 3000 is 8 away and 3100 is 92. With
    // bin 1 at bit 0, bin 30 is bit 29 and bin 31 opens the next register.
    EXPECT_EQ(w[0xA3B0], 1u << 29);
    EXPECT_EQ(w[0x99D4], 1u << 29);
    EXPECT_EQ(w[0xA3B4], 1u) << "3100 lies within 100 of the spur too";
    EXPECT_EQ(w[0x99D8], 1u);
    EXPECT_EQ(w[0x998C], 0x10000000u);
    EXPECT_EQ(w[0xA3BC], 0x10000000u);
    // at() throws for an address that was not written, whereas operator[] would insert a zero and
    // match the expectation.
    for (uint32_t r : {0x9980u, 0x9984u, 0x9900u, 0x9904u, 0x9908u, 0x990Cu, 0x9988u, 0x9990u, 0x9994u})
        EXPECT_EQ(w.at(r), 0u) << std::hex << r;
    EXPECT_FALSE(wrote(0xA22C)) << "the kr7200 has no spur select bit";
}

TEST_F(Kr7200SpurTest, Kr7200NegativeSpurAt5GHzMarksItsBinTwice)
{
    kr7200_with({51750});  // 5 MHz below 5180
    kel_hal_chan_entry e = entry(5180, CHANNEL_A);
    log_registers();
    kr7200SpurMitigate(kh(), &e);
    auto w = last_writes();
    // The offset of -50 units is kept in two's complement: -262144 gives 0xC0000 in 20 bits, and
    // -50 x 2048 / 400 = -256 gives 0x300 in 10 bits. The divisor is 400 here and 440 at 2 GHz.
    EXPECT_EQ(w[SPUR_REG], 0x700C0000u);
    EXPECT_EQ(w[0x9984], 1u << 14);
    EXPECT_EQ(w[0x999C], 1u << 14);
    EXPECT_EQ(w[0x9908], 0x50000000u) << "m16 fills two fields";
    EXPECT_EQ(w[0xA3A8], 0x50000000u);
}

TEST_F(Kr7200SpurTest, ASpurOnTheCentreNeverSetsBinZero)
{
    kr7200_with({24120});
    kel_hal_chan_entry e = entry(2412, CHANNEL_G);
    log_registers();
    kr7200SpurMitigate(kh(), &e);
    auto w = last_writes();
    EXPECT_EQ(w.at(0x990C) & 0xC0000000, 0u) << "m0";
    EXPECT_EQ(w.at(0x9988), 0u) << "p0 has no field; p1 is 100 units off";
    EXPECT_EQ(w.at(SPUR_REG), 0x40000000u);
}

TEST_F(Kr7200SpurTest, Kr7220RangeFollowsTheWidthAndTheSpurSide)
{
    // At HT40 the distance counts from the middle of the 40 MHz: 1400 is 2440 MHz, 18 above 2422.
    // The phase term uses these 180 units at half the HT20 scale (0x73333), the frequency term the
    // 80 units from 2432 (372 = 0x174).
    struct Case {
        const char* desc;
        uint16_t mhz;
        uint32_t flags;
        uint16_t spur;       // image units: (MHz - 2300) x 10
        bool mitigated;
        uint32_t spur_reg;
        uint32_t side;
    } cases[] = {
        {"HT20, 9 MHz", 2412, CHANNEL_G | CHANNEL_HT20, 1210, true, 0x5A273333, 0},
        {"HT20, 10 MHz", 2412, CHANNEL_G | CHANNEL_HT20, 1220, false, 0, 0},
        {"HT40 above, 18 MHz from 2422", 2412, CHANNEL_G | CHANNEL_HT40PLUS, 1400, true, 0x57473333, 0},
        {"HT40 above, 19 MHz", 2412, CHANNEL_G | CHANNEL_HT40PLUS, 1410, false, 0, 0},
        {"HT40 below, 18 MHz under 2402", 2412, CHANNEL_G | CHANNEL_HT40MINUS, 840, true, 0x68C8CCCD,
         0x10000000},
    };
    for (const Case& c : cases) {
        kr7220_with({c.spur});
        kh()->kh_config.kc_spur_enable = 1;
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        chip().bus().poke(0xA22C, 0xFF);
        log_registers();
        kr7220SpurMitigate(kh(), &e);
        EXPECT_EQ(kh()->kh_config.kc_spur_enable, 2u) << c.desc << ": the image's spurs, whatever was set";
        EXPECT_EQ(chip().bus().peek(0xA22C), 0xBFu) << c.desc;
        if (!c.mitigated) {
            EXPECT_EQ(writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xA22C, 0xBF}})) << c.desc;
            continue;
        }
        auto w = last_writes();
        EXPECT_EQ(w[SPUR_REG], c.spur_reg) << c.desc;
        EXPECT_EQ(w[0x99C0], c.side) << c.desc;
    }
}

TEST_F(Kr7200SpurTest, ConfiguredListKeepsFivePerBandInRange)
{
    ASSERT_EQ(image_state(sim::kr7200_default_image(), chip_of(0x0C, 1)), KH_OK);
    // The limits themselves are refused: 20001 to 29998 and 50001 to 59998 pass. With 23000 the 2
    // GHz list is full at five, while the 5 GHz list ends up with three.
    const std::vector<uint16_t> in = {20000, 20001, 29999, 29998, 50001, 59998, 59999, 21000,
                                      22000, 23000, 24000, 51000, 25000};
    EXPECT_EQ(kh()->kh_set_spur_info(kh(), 1, (uint32_t)in.size(), in.data()), 0u);
    uint32_t mode = 0;
    int16_t out[12];
    EXPECT_EQ(kh()->kh_get_spur_info(kh(), &mode, 12, out), 0u);
    EXPECT_EQ(mode, 1u);
    std::vector<uint16_t> got;
    for (int16_t v : out)
        got.push_back((uint16_t)v);
    // The output alternates 5 GHz and 2 GHz by index and skips a list that has run out: after
    // 51000 and 21000 come 22000 and 23000, then zeros.
    EXPECT_EQ(got, (std::vector<uint16_t>{50001, 20001, 59998, 29998, 51000, 21000, 22000, 23000, 0, 0, 0, 0}));
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 4, true), 23000) << "24000 and 25000 were a sixth and seventh";
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 0, true), 20001);
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 2, false), 51000);
    EXPECT_EQ(kh()->kh_get_spur_chan(kh(), 3, false), 0x8000);
}

}  // namespace
