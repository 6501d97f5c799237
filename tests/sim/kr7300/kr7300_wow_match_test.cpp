// The simulated kr7300 asleep and armed: frames from the air matched against
// its hardware wake patterns (bytes under the mask) and the magic packet,
// the wake status the hardware layer reads, and PME on the PCI function.
#include <cstring>
#include <memory>
#include <vector>

#include "sim/air/air.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_wow_match.h"
#include "tests/sim/kr7300/dma_fixture.h"

namespace {

constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
constexpr uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kLengthRegs[4] = {0x8360, 0x8364, 0x8380, 0x8384};
constexpr uint32_t kFreq = 2437;

struct Sender : sim_air::AirRadio {
    void air_receive(const sim_air::AirFrame&) override {}
};

std::vector<uint8_t> mgmt(uint8_t fc0, const uint8_t* to, const uint8_t* from, uint8_t duration = 0)
{
    std::vector<uint8_t> f = {fc0, 0x00, duration, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), {0x10, 0x00, 0x07, 0x00});  // sequence, reason 7
    return f;
}

// A data frame from the access point whose body carries a magic packet for
// mac repeated the given number of times, behind some other bytes.
std::vector<uint8_t> magic(const uint8_t* to, const uint8_t* mac, int repeats = 16)
{
    std::vector<uint8_t> f = {0x08, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), kBssid, kBssid + 6);
    f.insert(f.end(), {0x20, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x42, 0x11, 0x22, 0x33});
    f.insert(f.end(), 6, 0xFF);
    for (int i = 0; i < repeats; i++)
        f.insert(f.end(), mac, mac + 6);
    return f;
}

class Kr7300WowMatchTest : public kel_test::Kr7300DmaTest {
protected:
    void SetUp() override
    {
        Kr7300DmaTest::SetUp();
        air_ = std::make_unique<sim_air::Air>();
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac);
        kel_test::tune(*chip_, kFreq);
        air_->join(&ap_, kBssid, kFreq);
        wr(0x8000, kChipMac[0] | kChipMac[1] << 8 | kChipMac[2] << 16 | (uint32_t)kChipMac[3] << 24);
        wr(0x8004, kChipMac[4] | kChipMac[5] << 8);
        chip_->wow_match().connect_pci(&pci_);
    }
    void TearDown() override
    {
        air_->leave(&ap_);
        link_.reset();
        air_.reset();
        Kr7300DmaTest::TearDown();
    }

    // Pattern n as the hardware layer loads it: enable bit, 256 data bytes,
    // 32 mask bytes, the length byte.
    void load(uint32_t n, const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& mask, uint32_t length)
    {
        const uint32_t en = n < 8 ? 0x825C : 0x8370;
        wr(en, chip_->bus().peek(en) | 1u << (n % 8));
        uint8_t p[256] = {}, m[32] = {};
        std::memcpy(p, pattern.data(), pattern.size());
        std::memcpy(m, mask.data(), mask.size());
        const uint32_t data = (n < 8 ? 0xE100 : 0xF100) + 0x100 * (n % 8);
        const uint32_t mreg = (n < 8 ? 0xEC00 : 0xFC00) + 0x20 * (n % 8);
        for (uint32_t i = 0; i < 64; i++)
            wr(data + 4 * i, p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24);
        for (uint32_t i = 0; i < 8; i++)
            wr(mreg + 4 * i, m[4 * i] | m[4 * i + 1] << 8 | m[4 * i + 2] << 16 | (uint32_t)m[4 * i + 3] << 24);
        const uint32_t lreg = kLengthRegs[n / 4];
        const uint32_t shift = (3 - n % 4) * 8;
        wr(lreg, (chip_->bus().peek(lreg) & ~(0xFFu << shift)) | length << shift);
    }
    // The driver's deauthentication pattern: frame control 0xC0, the BSSID
    // as transmitter and BSSID; everything else left out.
    void load_deauth(uint32_t n)
    {
        std::vector<uint8_t> p(22, 0);
        p[0] = 0xC0;
        std::memcpy(&p[10], kBssid, 6);
        std::memcpy(&p[16], kBssid, 6);
        std::vector<uint8_t> m(32, 0xFF);
        m[0] = 0xFE;
        m[1] = 0x03;
        m[2] = 0xC0;
        load(n, p, m, 22);
    }
    void arm(bool with_magic)
    {
        wr(0x825C, chip_->bus().peek(0x825C) | 1u << 29 | (with_magic ? 1u << 16 : 0));
    }
    void pme_enable(uint16_t word)
    {
        pci_.config_write(sim::PciConfig::kPmControl, &word, 2);
    }
    void hear(const std::vector<uint8_t>& frame)
    {
        air_->transmit(&ap_, frame, sim_air::TxParams{});
        plat::run_for_ms(5);
    }

    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    Sender ap_;
    sim::PciConfig pci_{0x30};
};

struct MatchCase {
    const char* desc;
    int pattern;            // the deauthentication pattern's number, -1: none
    bool armed;
    bool magic;             // magic packet enabled
    bool enables_cleared;   // the pattern enables cleared after loading
    std::vector<uint8_t> frame;
    std::vector<uint32_t> matches;
    uint32_t status_825c;   // 0x825C bits 8-15 and 17 afterwards
    uint32_t status_8370;   // bits 8-15 of 0x8370 afterwards
};

class Kr7300WowMatchCases : public Kr7300WowMatchTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Kr7300WowMatchCases, WakesOnlyOnAnEnabledPatternUnderItsMaskOrItsOwnMagicPacket)
{
    const MatchCase& c = GetParam();
    if (c.pattern >= 0)
        load_deauth((uint32_t)c.pattern);
    if (c.armed)
        arm(c.magic);
    if (c.enables_cleared)
        wr(0x825C, 1u << 29);
    hear(c.frame);
    EXPECT_EQ(c.matches, chip_->wow_match().matches());
    EXPECT_EQ(c.status_825c, chip_->bus().peek(0x825C) & 0x2FF00);
    EXPECT_EQ(c.status_8370, chip_->bus().peek(0x8370) & 0xFF00);
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> f, size_t at, uint8_t v)
{
    f[at] = v;
    return f;
}
std::vector<uint8_t> cut(std::vector<uint8_t> f, size_t n)
{
    f.resize(n);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Kr7300WowMatchCases,
    ::testing::Values(
        MatchCase{"deauthentication from the BSSID, pattern 1", 1, true, false, false,
                  mgmt(0xC0, kChipMac, kBssid), {1}, 0x200, 0},
        MatchCase{"a left-out byte (duration) differs: still a match", 1, true, false, false,
                  mgmt(0xC0, kChipMac, kBssid, 0x3A), {1}, 0x200, 0},
        MatchCase{"a compared byte (BSSID) differs", 1, true, false, false,
                  with_byte(mgmt(0xC0, kChipMac, kBssid), 21, 0x0D), {}, 0, 0},
        MatchCase{"a disassociation is not a deauthentication", 1, true, false, false,
                  mgmt(0xA0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"a frame shorter than the pattern", 1, true, false, false,
                  cut(mgmt(0xC0, kChipMac, kBssid), 21), {}, 0, 0},
        MatchCase{"not armed", 1, false, false, false, mgmt(0xC0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"pattern loaded, its enable cleared", 1, true, false, true, mgmt(0xC0, kChipMac, kBssid), {}, 0, 0},
        MatchCase{"to another station: the receive filter drops it", 1, true, false, false,
                  mgmt(0xC0, kOther, kBssid), {}, 0, 0},
        MatchCase{"to broadcast", 1, true, false, false, mgmt(0xC0, kBroadcast, kBssid), {1}, 0x200, 0},
        MatchCase{"pattern 10, in the second bank", 10, true, false, false, mgmt(0xC0, kChipMac, kBssid), {10}, 0,
                  0x400},
        MatchCase{"magic packet for the chip", -1, true, true, false, magic(kChipMac, kChipMac), {16}, 0x20000, 0},
        MatchCase{"magic packet for another address", -1, true, true, false, magic(kChipMac, kOther), {}, 0, 0},
        MatchCase{"fifteen repetitions are not a magic packet", -1, true, true, false, magic(kChipMac, kChipMac, 15),
                  {}, 0, 0},
        MatchCase{"magic packet without the magic enable", -1, true, false, false, magic(kChipMac, kChipMac), {}, 0,
                  0}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::to_string(i.index); });

TEST_F(Kr7300WowMatchTest, AMatchRaisesPmeOnceWhileEnabledAndTheWakeWordClearsIt)
{
    load_deauth(0);
    arm(false);
    pme_enable(0x8103);  // D3, PME enabled, status written 1
    EXPECT_EQ(0x0103, pci_.read16(0x44)) << "PME status is write-one-to-clear";
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0x8103, pci_.read16(0x44));
    EXPECT_EQ(1u, pci_.pmes_signalled());
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(1u, pci_.pmes_signalled()) << "PME stays asserted until its status is cleared";
    pme_enable(0x8000);  // the wake-up's word: D0, status cleared, PME off
    EXPECT_EQ(0x0000, pci_.read16(0x44));

    // Armed without PME enable (0x8003): the status is set in the chip, no PME.
    chip_->bus().poke(0x825C, chip_->bus().peek(0x825C) & ~0xFF00u);
    pme_enable(0x8003);
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0x100u, chip_->bus().peek(0x825C) & 0xFF00);
    EXPECT_EQ(0x0003, pci_.read16(0x44));
    EXPECT_EQ(1u, pci_.pmes_signalled());
}

TEST_F(Kr7300WowMatchTest, WithTheOffloadEngineRunningItsWakeStatusTellsTheEnabledEvents)
{
    load_deauth(0);
    arm(true);
    wr(0x20018, 1u << 4);
    wr(0x20010, 1u << 3);  // the engine wakes on magic packets only
    hear(mgmt(0xC0, kChipMac, kBssid));
    EXPECT_EQ(0u, chip_->bus().peek(0x2000C)) << "pattern wakes not enabled in the engine";
    hear(magic(kChipMac, kChipMac));
    EXPECT_EQ(1u << 3, chip_->bus().peek(0x2000C));
    EXPECT_EQ((std::vector<uint32_t>{0, 16}), chip_->wow_match().matches());
}

}  // namespace
