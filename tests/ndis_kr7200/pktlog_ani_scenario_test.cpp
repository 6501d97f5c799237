// The packet log of the whole driver on a simulated kr7200, driven only
// through the host: the maker's private queries start the log while
// connected; the chip hears bursts of PHY errors that saturate its counters
// and raise the MIB interrupt; the log read back holds a noise-immunity
// record of each step up, marked as from interrupt context and carrying the
// chip's MAC version and revision and the errors counted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_periph.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr ULONG kStart = 0xFF500000;
constexpr ULONG kHeader = 0xFF500001;
constexpr ULONG kRecords = 0xFF500002;
constexpr size_t kRingSize = 0x100000;
constexpr uint16_t kAniRecord = 5;
constexpr uint32_t kFromInterrupt = 1u << 31;

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

struct AniRecord {
    uint32_t flags;
    std::vector<uint8_t> body;
    uint8_t noise() const { return body[1]; }
    uint8_t spur() const { return body[2]; }
    uint16_t firstep() const { return u16(&body[6]); }
    // Any immunity raised above the start's.
    int sum() const { return noise() + spur() + firstep() + body[3] + body[4]; }
};

class PktlogAniOnKr7200 : public kel_test::ScenarioTest {
protected:
    std::vector<AniRecord> ani_records(const std::vector<uint8_t>& stream, size_t length, size_t* others)
    {
        std::vector<AniRecord> out;
        for (size_t at = 0; at + 12 <= length;) {
            const uint32_t flags = u32(&stream[at]);
            const uint16_t type = u16(&stream[at + 4]);
            const int16_t len = (int16_t)u16(&stream[at + 6]);
            EXPECT_GE(len, 0);
            if (len < 0 || at + 12 + (size_t)len > length)
                break;
            if (type == kAniRecord)
                out.push_back({flags, std::vector<uint8_t>(stream.begin() + at + 12, stream.begin() + at + 12 + len)});
            else
                (*others)++;
            at += 12 + (size_t)len;
        }
        return out;
    }
};

TEST_F(PktlogAniOnKr7200, ThePrivateQueriesLogTheNoiseImmunityStepsOfTheMibInterrupt)
{
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = 0x0C;
    config.mac_rev = 1;
    config.ap.channel = 6;
    config.adapter_parameters = {{u"enableANI", 1}};
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(s.kr7200(), nullptr);
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());

    std::vector<uint8_t> none(4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.query_oid(0, kStart, none));
    // Bursts of PHY errors, each past the OFDM trigger: the counters
    // saturate and the MIB interrupt raises the immunity a step.
    for (int i = 0; i < 6; i++) {
        s.kr7200()->periph().add_phy_errors(600, 300);
        plat::run_for_ms(200);
    }

    std::vector<uint8_t> head(8, 0);
    ULONG written = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.query_oid(0, kHeader, head, &written));
    std::vector<uint8_t> stream(kRingSize);
    written = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.query_oid(0, kRecords, stream, &written));
    ASSERT_GT(written, 0u);
    size_t others = 0;
    const std::vector<AniRecord> ani = ani_records(stream, written, &others);
    ASSERT_GE(ani.size(), 2u) << "noise-immunity records among " << others << " others";
    for (const AniRecord& r : ani) {
        ASSERT_EQ(24u, r.body.size());
        // Interrupt context, the chip's MAC version 0x0C and revision 1.
        EXPECT_EQ(kFromInterrupt | 0x0Cu << 16 | 1u << 4, r.flags);
        EXPECT_EQ(1u, r.body[0]) << "noise immunity on";
        EXPECT_EQ(600u, u32(&r.body[16])) << "the OFDM errors the interrupt counted";
        EXPECT_EQ(300u, u32(&r.body[20])) << "and the CCK ones";
    }
    for (size_t i = 1; i < ani.size(); i++)
        EXPECT_GT(ani[i].sum(), ani[i - 1].sum()) << "each record a step up, record " << i;

    EXPECT_TRUE(s.down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

}  // namespace
