// Spectral scan of the whole driver on the simulated kr7300, driven only
// through the host: the companions' NIC-specific extension commands start
// and stop the scan (the spectral command record 0xFFA3000A, for the user's
// scan and the channel selection's, and 0xFFA3000B with its full scan), the
// chip's FFT reports of a spectrum with one narrow-band tone become sample
// batches, and the batches arrive as the adapter's private status with the
// tone's bin, the narrow-band flag and the duty cycle the channel selection
// reads; nothing is left allocated once the driver goes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_fft_reports.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr ULONG kNicExtension = 0x0D01035C;   // OID_DOT11_NIC_SPECIFIC_EXTENSION
constexpr ULONG kNicCommandQuery = 0xFF220000;
constexpr ULONG kSpectralControl = 0xFFA3000A;
constexpr ULONG kSpectralScan = 0xFFA3000B;
constexpr NDIS_STATUS kMediaSpecific = (NDIS_STATUS)0x40010012;
constexpr ULONG kPrivateStatus = 0x10000002;
constexpr size_t kVendorHeader = 16;
constexpr size_t kBatchBytes = 23602;
constexpr size_t kSampleBytes = 236;

// Offsets in a sample.
constexpr size_t kFreq = 0, kDuty = 2, kDatalen = 5, kRssi = 7, kMaxIndex = 19, kMaxIndexUpper = 28,
                 kMaxIndexLower = 30, kNbUpper = 32, kNbLower = 33, kClassifier = 34, kPwrCount = 54,
                 kBinPwr = 56;

// Spectral commands.
constexpr uint32_t kGetParams = 18, kUserStart = 22, kUserStop = 23, kIsActive = 25;

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

struct Case {
    const char* name;
    uint8_t channel;
    int secondary;        // 0: HT20; +1: a 40 MHz BSS with its secondary channel above
    uint32_t tone_bin;
    bool ht40;
    uint32_t start, stop; // the user's scan (22/23) or the channel selection's (30/31)
    int8_t rssi_ctl, rssi_ext;
    uint16_t duty;        // the noise floor reads -110: a report counts above RSSI 32
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kChanselStart = 30, kChanselStop = 31;

const Case kCases[] = {
    {"HT20_User", 6, 0, 10, false, kUserStart, kUserStop, 40, 45, 100},
    {"HT40_User", 36, +1, 70, true, kUserStart, kUserStop, 40, 45, 100},
    // The channel selection's loading at the interference level: only the
    // control channel counts on 20 MHz; on 40 MHz the busier of the two.
    {"HT20_ChannelSelection", 6, 0, 10, false, kChanselStart, kChanselStop, 33, 60, 100},
    {"HT20_ChannelSelectionQuiet", 6, 0, 10, false, kChanselStart, kChanselStop, 32, 60, 0},
    {"HT40_ChannelSelectionBusyExtension", 36, +1, 70, true, kChanselStart, kChanselStop, 32, 33, 100},
    {"HT40_ChannelSelectionQuiet", 36, +1, 70, true, kChanselStart, kChanselStop, 32, 32, 0},
};

class SpectralScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
    }
    // The driver's world on the case's channel.
    void build(const Case& c)
    {
        kelsim::ScenarioConfig config;
        config.ap.channel = c.channel;
        if (c.secondary) {
            config.ap.ht.enabled = true;
            config.ap.ht.secondary = c.secondary;
        }
        // As an installation enables spectral analysis: a report every
        // millisecond.
        config.adapter_parameters = {{u"spectralEnable", 1},
                                     {u"spectralSSCount", 128},
                                     {u"spectralSSPeriod", 9},
                                     {u"spectralFFTPeriod", 9}};
        if (c.secondary)
            config.adapter_parameters.push_back({u"cwmMode", 1});
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        fft_ = std::make_unique<sim::Kr7300FftReports>(scenario_->chip());
    }
    void TearDown() override
    {
        fft_.reset();
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    // One extension command as a method request of the long form: direction
    // 2, the code, the payload; the status, the payload as it came back and
    // the counters the driver wrote into the header.
    struct Answer {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        std::vector<uint8_t> payload;
        uint32_t header_needed = 0;
        ULONG written = 0;
    };
    Answer method(ULONG code, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> b(24 + payload.size(), 0);
        put32(b, 0, 2);
        put32(b, 4, code);
        if (!payload.empty())
            std::memcpy(b.data() + 24, payload.data(), payload.size());
        Answer a;
        a.status = scenario_->method_oid(0, kNicExtension, b, &a.written);
        a.payload.assign(b.begin() + 24, b.end());
        a.header_needed = u32(&b[20]);
        return a;
    }
    // A spectral command record: the command, then room for its answer.
    Answer spectral(uint32_t command, size_t room = 12)
    {
        std::vector<uint8_t> p(4 + room, 0);
        put32(p, 0, command);
        return method(kSpectralControl, p);
    }
    // Every sample of the private-status batches indicated so far, in order.
    std::vector<std::vector<uint8_t>> samples(size_t* batches = nullptr)
    {
        std::vector<std::vector<uint8_t>> out;
        size_t n = 0;
        for (const host::StatusRecord& r : scenario_->adapter()->indications()) {
            if (r.code != kMediaSpecific || r.buffer.size() < kVendorHeader ||
                u32(&r.buffer[8]) != kPrivateStatus)
                continue;
            n++;
            EXPECT_EQ(kBatchBytes, u32(&r.buffer[12]));
            EXPECT_EQ(kBatchBytes + 20, r.size);
            EXPECT_LE(r.level, 2) << "at most DISPATCH";
            if (r.buffer.size() < kVendorHeader + kBatchBytes)
                continue;
            const uint8_t* batch = &r.buffer[kVendorHeader];
            for (uint16_t i = 0; i < u16(batch) && i < 100; i++)
                out.emplace_back(batch + 2 + i * kSampleBytes, batch + 2 + (i + 1) * kSampleBytes);
        }
        if (batches)
            *batches = n;
        return out;
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::unique_ptr<sim::Kr7300FftReports> fft_;
    size_t baseline_ = 0;
};

class SpectralOnChannel : public SpectralScenario, public ::testing::WithParamInterface<Case> {};

TEST_P(SpectralOnChannel, TheCompanionsCommandsStartAndStopAScanWhoseSamplesReachTheOs)
{
    const Case& c = GetParam();
    build(c);
    ASSERT_TRUE(scenario_->up().ok());
    sim::Kr7300FftReports::Spectrum s = sim::Kr7300FftReports::tone(c.ht40, c.tone_bin, 200);
    s.max_exp = 1;
    s.rssi_ctl = c.rssi_ctl;
    s.rssi_ext = c.rssi_ext;
    fft_->set_spectrum(s);

    // The scan, started before the BSS is joined: the join's channel change
    // gives it the channel's width.
    Answer start = spectral(c.start);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, start.status);
    EXPECT_EQ(0u, start.header_needed);
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->adapter()->clear_indications();
    const uint32_t sent_before = fft_->sent();
    const uint32_t lost_before = fft_->lost();
    plat::run_for_ms(250);
    Answer active = spectral(kIsActive, 4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, active.status);
    EXPECT_EQ(1u, u32(&active.payload[4])) << "the chip scans";
    EXPECT_EQ(4u, active.written);
    Answer params = spectral(kGetParams);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, params.status);
    EXPECT_EQ(12u, params.written) << "the record's length";
    EXPECT_EQ(9u, u16(&params.payload[4 + 0])) << "the FFT period is the scan period";
    EXPECT_EQ(9u, u16(&params.payload[4 + 2])) << "the scan period installed";

    ASSERT_EQ(NDIS_STATUS_SUCCESS, spectral(c.stop).status);
    plat::run_for_ms(20);
    const uint32_t sent = fft_->sent();
    EXPECT_GT(sent, sent_before + 100) << "reports while the scan ran";
    const size_t seen = samples().size();
    plat::run_for_ms(400);
    EXPECT_EQ(sent, fft_->sent()) << "no report after the stop";
    EXPECT_EQ(seen, samples().size()) << "no sample after the stop";
    EXPECT_EQ(lost_before, fft_->lost()) << "every report of the BSS's channel found a buffer";

    size_t batches = 0;
    const std::vector<std::vector<uint8_t>> got = samples(&batches);
    ASSERT_GE(batches, 2u) << "a batch for each hundred samples";
    ASSERT_GE(got.size(), 200u);
    const std::vector<uint8_t>& m = got.back();
    EXPECT_EQ(scenario_->freq(), u16(&m[kFreq]));
    EXPECT_EQ((int)c.rssi_ctl, (int16_t)u16(&m[kRssi]));
    EXPECT_EQ(c.ht40 ? 128u : 56u, u16(&m[kPwrCount]));
    EXPECT_EQ(c.ht40 ? 138u : 63u, u16(&m[kDatalen]));
    EXPECT_EQ(200u, m[kBinPwr + c.tone_bin]) << "the tone";
    if (c.ht40) {
        EXPECT_EQ(c.tone_bin, u16(&m[kMaxIndex])) << "the tone's bin over both halves";
        EXPECT_EQ(c.tone_bin - 64, u16(&m[kMaxIndexUpper]));
        EXPECT_EQ(1u, m[kNbUpper]) << "narrow band";
        EXPECT_EQ(0u, m[kNbLower]);
        EXPECT_EQ(1u, u32(&m[kClassifier])) << "40 MHz";
    } else {
        EXPECT_EQ(c.tone_bin, u16(&m[kMaxIndexLower])) << "the tone's bin";
        EXPECT_EQ(1u, m[kNbLower]) << "narrow band";
        EXPECT_EQ(0u, u32(&m[kClassifier]));
    }
    // Every report of the channel was equally loud: the duty cycle the
    // channel selection reads is all or nothing.
    size_t on_channel = 0, off = 0;
    uint16_t first_off = 0;
    for (const std::vector<uint8_t>& each : got) {
        if (u16(&each[kFreq]) != scenario_->freq() || u16(&each[kPwrCount]) != (c.ht40 ? 128u : 56u))
            continue;
        on_channel++;
        if (u16(&each[kDuty]) != c.duty && off++ == 0)
            first_off = u16(&each[kDuty]);
    }
    EXPECT_GE(on_channel, 200u);
    EXPECT_EQ(0u, off) << "samples of the channel with the duty cycle " << first_off << ", not " << c.duty;

    const kelsim::DownResult down = scenario_->down();
    EXPECT_TRUE(down.ok());
    fft_.reset();
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(SpectralScenario, TheFullScanCommandScansTheChannelsWithTheSpectralScanOn)
{
    build(kCases[0]);
    ASSERT_TRUE(scenario_->up().ok());
    fft_->set_spectrum(sim::Kr7300FftReports::tone(false, 12, 150));
    scenario_->adapter()->clear_indications();

    Answer on = method(kSpectralScan, {1, 0, 0, 0});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, on.status);
    plat::run_for_ms(3000);
    EXPECT_TRUE(fft_->sent() > 0) << "reports on the scanned channels";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, method(kSpectralScan, {0, 0, 0, 0}).status);
    plat::run_for_ms(20);
    const uint32_t sent = fft_->sent();
    plat::run_for_ms(50);
    EXPECT_EQ(sent, fft_->sent()) << "stopped";

    // The batch is the driver module's: its first flush here can still hold
    // samples an earlier instance in this process left; this spectrum's have
    // its tone.
    std::vector<uint16_t> freqs;
    size_t mine = 0;
    for (const std::vector<uint8_t>& m : samples()) {
        if (u16(&m[kPwrCount]) != 56 || m[kBinPwr + 12] != 150)
            continue;
        mine++;
        if (freqs.empty() || freqs.back() != u16(&m[kFreq]))
            freqs.push_back(u16(&m[kFreq]));
        EXPECT_EQ(12u, u16(&m[kMaxIndexLower]));
        EXPECT_EQ(1u, m[kNbLower]);
    }
    EXPECT_GE(mine, 100u);
    EXPECT_GE(freqs.size(), 2u) << "samples from more than one channel of the scan";

    EXPECT_TRUE(scenario_->down().ok());
    fft_.reset();
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(SpectralScenario, ShortOrSelfNamingCommandsAreRefusedAndTheQueryTakesTheShortForm)
{
    build(kCases[0]);
    ASSERT_TRUE(scenario_->up().ok());
    // The record needs the command and one word.
    Answer short_record = method(kSpectralControl, {kUserStart, 0, 0, 0});
    EXPECT_EQ((NDIS_STATUS)0x80000005, short_record.status);
    EXPECT_EQ(8u, short_record.header_needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, spectral(kIsActive, 4).status);
    EXPECT_EQ(0u, u32(&spectral(kIsActive, 4).payload[4])) << "nothing started";
    EXPECT_EQ((NDIS_STATUS)0xC000000D, method(kNicExtension, {}).status);
    // The short form through the private query: the code, then the record.
    std::vector<uint8_t> q(16, 0);
    put32(q, 0, kSpectralControl);
    put32(q, 4, kIsActive);
    ULONG written = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kNicCommandQuery, q, &written));
    EXPECT_EQ(4u, written);
    EXPECT_EQ(0u, u32(&q[4]));
    EXPECT_TRUE(scenario_->down().ok());
}

INSTANTIATE_TEST_SUITE_P(Channels, SpectralOnChannel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
