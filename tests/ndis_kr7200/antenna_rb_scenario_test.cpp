// The kr7200's receive-side helpers the kr7300 does without, in the whole
// driver driven by the host, on a simulated kr7200 (MAC 0x0C, no RIFS
// reception of its own: capability 39 absent). Slow antenna diversity on a
// board whose image holds two antenna configurations: the driver walks to
// the other one when its BSS's beacons fall below the threshold, settles on
// the one whose chain stands out most, and tells the packet log each step,
// which the OS reads through the private queries; another BSS's weak
// beacons change nothing. The rb detector: an access point serving two
// stations in turn from one sequence counter (every other number reaches
// this one) has RIFS reception switched on, held while the burst lasts and
// switched off the quiet time after it; frames without the gaps, or asking
// for the normal acknowledgement, never switch it on. Both seen in the
// chip's registers (0x9964, the antenna control word in force; 0x9918,
// which RIFS reception changes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_cal_image.h"
#include "sim/kr7200/kr7200_rx_antennas.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr ULONG kPktlogStart = 0xFF500000;
constexpr ULONG kPktlogRecords = 0xFF500002;
constexpr uint16_t kTextRecord = 6;
constexpr int8_t kNone = sim::Kr7200RxAntennas::kNone;
constexpr uint32_t kAntCtrl = sim::Kr7200RxAntennas::kAntCtrlReg;
constexpr uint32_t kRifsReg = 0x9918;
constexpr uint32_t kRifsOn2Ghz = 0x42;   // 0x9918 with RIFS reception on, 2 GHz at 20 MHz
// The image's control words of configurations 0 and 1 (2 GHz).
constexpr uint32_t kCfg0 = 0x1111, kCfg1 = 0x2222;

kelsim::ScenarioConfig kr7200_config()
{
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = 0x0C;
    config.mac_rev = 1;
    config.ap.channel = 6;
    return config;
}

// One register's writes from now on, with their virtual time.
struct Write {
    uint32_t value;
    int64_t at_us;
};

class Kr7200AntennaScenario : public kel_test::CapturedScenarioTest {
protected:
    void TearDown() override
    {
        if (scenario_ && scenario_->kr7200())
            scenario_->kr7200()->bus().drop_observers(this);
        CapturedScenarioTest::TearDown();
    }
    void watch(uint32_t reg, std::vector<Write>* into)
    {
        scenario_->kr7200()->bus().after_write(reg, this, [into](uint32_t, uint32_t v) {
            into->push_back({v, plat::now_us()});
        });
    }
    sim::Kr7200RxAntennas& antennas() { return scenario_->kr7200_link()->antennas(); }
    uint32_t peek(uint32_t reg) { return scenario_->kr7200()->bus().peek(reg); }
    // The text records of the packet log, in order.
    std::vector<std::string> log_texts()
    {
        std::vector<uint8_t> stream(0x100000);
        ULONG written = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kPktlogRecords, stream, &written));
        std::vector<std::string> out;
        for (size_t at = 0; at + 12 <= written;) {
            const uint16_t type = (uint16_t)(stream[at + 4] | stream[at + 5] << 8);
            const int16_t len = (int16_t)(stream[at + 6] | stream[at + 7] << 8);
            if (len < 0 || at + 12 + (size_t)len > written)
                break;
            if (type == kTextRecord)
                out.emplace_back((const char*)&stream[at + 12], (size_t)len);
            at += 12 + (size_t)len;
        }
        return out;
    }
};

bool has(const std::vector<std::string>& texts, const std::string& t)
{
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(Kr7200AntennaScenario, SlowDiversityWalksToTheConfigurationWhoseChainStandsOutAndLogsEachStep)
{
    kelsim::ScenarioConfig config = kr7200_config();
    sim_peers::ApConfig other;
    other.bssid = {0x02, 0xA0, 0, 0, 0, 0x02};
    other.ssid = "elsewhere";
    other.channel = 6;
    config.more_aps = {other};
    config.adapter_parameters = {{u"slowAntDivEnable", 1},
                                 {u"slowAntDivThreshold", 30},
                                 {u"slowAntDivMinDwellTime", 1000},
                                 {u"slowAntDivSettleTime", 300},
                                 {u"bkScanEnable", 1}};
    make(config, "kr7200_slow_antdiv");
    // The board's image with two antenna configurations on 2 GHz.
    sim::Kr7200DefaultImage image = sim::kr7200_default_image();
    image.set_mac(kelsim::kChipMac);
    image.set8(sim::Kr7200DefaultImage::kCapabilityFlags, 0x03);
    image.set16(sim::Kr7200DefaultImage::kRegDomain, 0);
    const uint32_t modal = sim::Kr7200DefaultImage::modal(true);
    image.set32(modal + sim::Kr7200DefaultImage::kAntCtrlCommon, kCfg0 | kCfg1 << 16);
    image.set8(modal + sim::Kr7200DefaultImage::kModalFlags, 0x80);
    scenario_->kr7200()->eeprom() = sim::kr7200_eeprom_words(image);
    // Configuration 0 hears the AP well on both chains; the other AP is weak.
    antennas().set_chains(kCfg0, {0, -2, kNone});
    antennas().set_chains(kCfg1, {0, -3, kNone});
    scenario_->set_link_rssi(1, 10);

    ASSERT_TRUE(scenario_->up().ok());
    std::vector<uint8_t> none(4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kPktlogStart, none));
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    std::vector<Write> writes;
    watch(kAntCtrl, &writes);
    plat::run_for_ms(1500);
    EXPECT_EQ(kCfg0, peek(kAntCtrl));
    EXPECT_TRUE(writes.empty()) << "its own beacons strong, another BSS's weak ones ignored";

    // Configuration 0 falls below the threshold: the next beacon moves to 1,
    // and after the settle time chain 0, which stands out most (20 dB
    // between the configurations), keeps it there.
    antennas().set_chains(kCfg0, {-20, -22, kNone});
    plat::run_for_ms(1000);
    EXPECT_EQ(kCfg1, peek(kAntCtrl));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(kCfg1, writes.front().value);
    std::vector<std::string> texts = log_texts();
    EXPECT_TRUE(has(texts, "SlowAntDiv: select_antcfg = 1\n"));
    EXPECT_TRUE(has(texts, "SlowAntDiv: best cfg (chain0) = 1 (cfg0:20, cfg1:40, sdev:20)\n"));
    EXPECT_TRUE(has(texts, "SlowAntDiv: best cfg (chain1) = 1 (cfg0:18, cfg1:37, sdev:19)\n"));
    EXPECT_TRUE(has(texts, "SlowAntDiv: best cfg (chain2) = 0 (cfg0:-128, cfg1:-128, sdev:0)\n"));
    EXPECT_FALSE(has(texts, "SlowAntDiv: select best cfg = 1\n")) << "already on it";

    // Both weak, 1 the better: it tries 0 after the minimum dwell, then
    // goes back to 1.
    antennas().set_chains(kCfg1, {-15, -15, kNone});
    antennas().set_chains(kCfg0, {-25, -25, kNone});
    writes.clear();
    plat::run_for_ms(1000);
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(kCfg0, writes[0].value);
    EXPECT_EQ(kCfg1, writes[1].value);
    EXPECT_GE(writes[1].at_us - writes[0].at_us, 300000) << "the settle time on configuration 0";
    EXPECT_EQ(kCfg1, peek(kAntCtrl));
    texts = log_texts();
    EXPECT_TRUE(has(texts, "SlowAntDiv: select_antcfg = 0\n"));
    EXPECT_TRUE(has(texts, "SlowAntDiv: best cfg (chain0) = 1 (cfg0:15, cfg1:25, sdev:10)\n"));
    EXPECT_TRUE(has(texts, "SlowAntDiv: select best cfg = 1\n"));

    EXPECT_TRUE(scenario_->exchange(40, 10, 20).ok()) << "data flows on the configuration chosen";

    // 1 hears well again, 0 stays weak: diversity settles on 1. The OS
    // scans: the channel changes' resets put the image's configuration 0 in
    // force; back home diversity puts 1 in force again and it stays there.
    antennas().set_chains(kCfg1, {0, -3, kNone});
    antennas().set_chains(kCfg0, {-20, -22, kNone});
    plat::run_for_ms(1500);
    ASSERT_EQ(kCfg1, peek(kAntCtrl));
    writes.clear();
    const kelsim::ScanResult scan = scenario_->scan();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scan.request);
    ASSERT_EQ(1u, scan.confirms.size());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(kCfg0, writes.front().value) << "a channel change's reset";
    EXPECT_EQ(kCfg1, writes.back().value) << "back home: configuration 1 again";
    writes.clear();
    plat::run_for_ms(1500);
    EXPECT_EQ(kCfg1, peek(kAntCtrl));
    EXPECT_TRUE(writes.empty()) << "held, the link strong";
    expect_clean_air();
}

// A QoS data frame from the AP's BSS to a station, asking for no
// acknowledgement (or, ack false, for the normal one).
std::vector<uint8_t> qos_data(const uint8_t* to, const sim_peers::Mac& bssid, uint16_t seq, bool no_ack)
{
    std::vector<uint8_t> f = {0x88, 0x02, 0, 0};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    f.insert(f.end(), {(uint8_t)(no_ack ? 0x20 : 0x00), 0x00});   // TID 0, the acknowledgement policy
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'r', 'b'});
    return f;
}

TEST_F(Kr7200AntennaScenario, RbDetectorHoldsRifsReceptionWhileEveryOtherSequenceNumberArrives)
{
    kelsim::ScenarioConfig config = kr7200_config();
    config.ap.ht.enabled = true;
    config.ap.wmm = true;
    config.adapter_parameters = {
        {u"rxAggrEnable", 1}, {u"rxRifsEnable", 1}, {u"rxRifsTimeout", 50}, {u"rxRifsSkipThresh", 2}};
    make(config, "kr7200_rb");
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    const uint32_t before = peek(kRifsReg);
    ASSERT_NE(kRifsOn2Ghz, before);
    std::vector<Write> writes;
    watch(kRifsReg, &writes);

    const sim_peers::Mac bssid = scenario_->ap().config().bssid;
    const uint8_t other_station[6] = {0x02, 0x5A, 0, 0, 0, 0x07};
    auto burst = [&](uint16_t first, int frames, bool alternate, bool no_ack = true) {
        sim_air::TxParams p;
        p.rate_kbps = 6000;
        p.rate_500k = 12;
        p.no_ack = no_ack;
        for (int i = 0; i < frames; i++) {
            const bool ours = !alternate || i % 2 == 0;
            scenario_->air().transmit(
                &scenario_->ap_on_air(),
                qos_data(ours ? kelsim::kChipMac : other_station, bssid, (uint16_t)(first + i), no_ack), p);
            plat::run_for_ms(2);
        }
    };
    // Sequence numbers 100, 102, 104 ... reach this station: after the
    // second (2, 2) gap pair RIFS reception goes on, and stays on for the
    // 160 ms of the burst.
    burst(100, 80, true);
    const int64_t last_us = plat::now_us();
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(kRifsOn2Ghz, writes[0].value);
    EXPECT_LT(writes[0].at_us, last_us - 140000) << "on with the fourth frame of ours";
    plat::run_for_ms(100);
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(before, writes[1].value) << "off, the register as it was";
    EXPECT_GE(writes[1].at_us - last_us, 45000) << "the quiet time after the last frame";
    EXPECT_LE(writes[1].at_us - last_us, 60000);

    // Every number in turn: no gaps, RIFS reception stays off. Nor do the
    // gaps count in frames with the normal acknowledgement policy.
    burst(300, 40, false);
    plat::run_for_ms(100);
    EXPECT_EQ(2u, writes.size()) << "no gaps";
    burst(500, 40, true, false);
    plat::run_for_ms(100);
    EXPECT_EQ(2u, writes.size()) << "acknowledged frames";
    expect_clean_air();
}

}  // namespace
