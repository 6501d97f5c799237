// The receive antennas of the whole driver on a simulated kr7300 board with
// LNA combining, the air giving each LNA configuration its own signal, seen
// only in what the chip records of the combining register (0x9E28: main
// configuration bits 27-28, alternate bits 25-26, bias bits 9-14) and in
// the private OIDs the OS reads. Smart antenna, configured, ranks its
// patterns by the AP's beacons heard on each (every scan steps to the next
// pattern) and holds the strongest; the OS fixes a pattern and hands the
// choice back with the mode OID and reads the ranking with the status OID.
// With data flowing, smart antenna trains on the rate the AP's data comes
// at on each pattern (the AP's rate follows the signal the pattern gives the
// station) and holds the fastest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_rx_antennas.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr ULONG kSmartantStatus = 0xFFA30011;
constexpr ULONG kSmartantMode = 0xFFA30012;
constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr uint32_t kCombReg = sim::Kr7300RxAntennas::kCombReg;
constexpr size_t kStatusMax = 24 + 18 * 32;

uint32_t main_conf(uint32_t reg) { return (reg >> 27) & 3; }
uint32_t alt_conf(uint32_t reg) { return (reg >> 25) & 3; }
// The combining register as (main, alternate, bias).
using Pair = std::tuple<uint32_t, uint32_t, uint32_t>;
Pair pair(uint32_t reg) { return {main_conf(reg), alt_conf(reg), (reg >> 9) & 0x3F}; }

std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> b(w.size() * 4);
    size_t i = 0;
    for (uint32_t v : w) {
        std::memcpy(&b[i], &v, 4);
        i += 4;
    }
    return b;
}

// The smart-antenna status record as the OS reads it.
struct SmartantStatus {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG written = 0;
    uint32_t present = 0, active = 0, txphase_best = 0, peers = 0;
    uint8_t bssid[6] = {};
    // Per peer: its address and the beacon strength per pattern.
    std::vector<std::pair<sim_peers::Mac, std::vector<uint8_t>>> entries;
};

class AntennaScenario : public kel_test::CapturedScenarioTest {
protected:
    void build(kelsim::ScenarioConfig config, const std::string& name)
    {
        make(std::move(config), name);
        antennas().set_combining(true);
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->chip().bus().drop_observers(this);
        CapturedScenarioTest::TearDown();
    }
    // From now on the driver's writes of the combining register: each that
    // changes the pair or bias, and how many there were.
    void watch_comb()
    {
        written_.clear();
        comb_writes_ = 0;
        scenario_->chip().bus().after_write(kCombReg, this, [this](uint32_t, uint32_t v) {
            comb_writes_++;
            if (written_.empty() || written_.back() != pair(v))
                written_.push_back(pair(v));
        });
    }
    sim::Kr7300RxAntennas& antennas() { return scenario_->link().antennas(); }
    uint32_t comb() { return scenario_->chip().bus().peek(kCombReg); }
    void up_and_connect()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
    SmartantStatus status(size_t length = kStatusMax)
    {
        SmartantStatus s;
        std::vector<uint8_t> b(length, 0xEE);
        s.status = scenario_->query_oid(0, kSmartantStatus, b, &s.written);
        if (s.status != NDIS_STATUS_SUCCESS)
            return s;
        auto u32 = [&](size_t at) { return kelsim::u32_at(b, at); };
        s.present = u32(0);
        s.active = u32(4);
        s.txphase_best = u32(8);
        s.peers = u32(12);
        std::memcpy(s.bssid, &b[16], 6);
        for (uint32_t i = 0; i < s.peers && 22 + 18 * (i + 1) <= b.size(); i++) {
            sim_peers::Mac mac;
            std::memcpy(mac.data(), &b[22 + 18 * i], 6);
            s.entries.push_back({mac, std::vector<uint8_t>(&b[28 + 18 * i], &b[40 + 18 * i])});
        }
        return s;
    }
    // The AP's beacon strengths per pattern in the status record (empty when
    // the AP is not listed).
    std::vector<uint8_t> ap_strengths(const SmartantStatus& s)
    {
        for (const auto& e : s.entries)
            if (e.first == scenario_->ap().config().bssid)
                return e.second;
        return {};
    }
    // A scan the OS asks for, given its time to end.
    void os_scan()
    {
        const kelsim::ScanResult r = scenario_->scan();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, r.request);
        ASSERT_EQ(1u, r.confirms.size());
    }

    // The rates (500 kbit/s units) of the data frames indicated since the
    // first'th indication, and how many came at each.
    std::map<uint32_t, size_t> rates_since(size_t first)
    {
        std::map<uint32_t, size_t> r;
        const auto& in = scenario_->data_path().indications();
        for (size_t i = first; i < in.size(); i++)
            r[in[i].context.ucDataRate]++;
        return r;
    }

    std::vector<Pair> written_;
    size_t comb_writes_ = 0;
};

kelsim::ScenarioConfig smart_antenna_config()
{
    kelsim::ScenarioConfig config;
    config.adapter_parameters = {{u"forceSmartAntenna", 1}, {u"bkScanEnable", 1}};
    return config;
}

kelsim::ScenarioConfig tesselin_config()
{
    kelsim::ScenarioConfig config;
    config.kr7300_mac_version = 0x2C0;
    config.kr7300_mac_rev = 2;
    return config;
}

TEST_F(AntennaScenario, LnaCombiningSettlesOnTheConfigurationTheAirFavoursAndMovesWithIt)
{
    build(tesselin_config(), "lna_combining");
    // Configuration 1 hears the AP 12 dB above 2; 0 and 3 well below both.
    antennas().set_offset(0, -12);
    antennas().set_offset(1, 8);
    antennas().set_offset(2, -4);
    antennas().set_offset(3, -12);
    up_and_connect();
    EXPECT_EQ(Pair(2, 1, 0), pair(comb())) << "as the reset leaves it";
    watch_comb();

    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(scenario_->exchange(300, 20, 20).ok());
    // The alternate heard better: main and alternate swap, with group 3's
    // bias for (1, 2); it holds.
    ASSERT_FALSE(written_.empty());
    EXPECT_EQ(Pair(1, 2, 0x3F), written_.front());
    EXPECT_EQ(1u, written_.size()) << "settled";
    EXPECT_EQ(Pair(1, 2, 0x3F), pair(comb()));
    EXPECT_GT(antennas().came_in_on(1), antennas().came_in_on(2));

    // The air changes: configuration 2 is the better one now. The next probe
    // cycle hears the others as alternates, then 2 becomes the main.
    antennas().set_offset(1, -4);
    antennas().set_offset(2, 8);
    watch_comb();
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(scenario_->exchange(300, 20, 20).ok());
    const std::vector<Pair> moved = {{1, 3, 2}, {1, 0, 2}, {2, 1, 3}};
    EXPECT_NE(written_.end(), std::search(written_.begin(), written_.end(), moved.begin(), moved.end()))
        << "probes 3 and 0 as alternates, then (2, 1) with its bias";
    EXPECT_EQ(Pair(2, 1, 3), written_.back()) << "and holds it";
    EXPECT_EQ(Pair(2, 1, 3), pair(comb()));
    expect_clean_air();
}

TEST_F(AntennaScenario, WithoutCapability105ThePairStaysAsTheResetLeftIt)
{
    build(kelsim::ScenarioConfig(), "lna_none");
    antennas().set_offset(1, 8);
    antennas().set_offset(2, -4);
    up_and_connect();
    const uint32_t before = comb();
    watch_comb();
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(scenario_->exchange(300, 20, 20).ok());
    EXPECT_EQ(0u, comb_writes_) << "a MAC 0x280 board without the capability: no combining";
    EXPECT_EQ(before, comb());
}

TEST_F(AntennaScenario, SmartAntennaHoldsThePatternOfTheStrongestBeaconsAndFollowsTheAir)
{
    build(smart_antenna_config(), "smartant_beacons");
    // Patterns of configuration 2 hear the AP 12 dB above those of 1.
    antennas().set_offset(1, -6);
    antennas().set_offset(2, 6);
    up_and_connect();
    for (int i = 0; i < 3; i++)
        os_scan();
    SmartantStatus s = status();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.status);
    EXPECT_EQ(1u, s.present);
    EXPECT_EQ(1u, s.active) << "monitoring since the vap came up";
    EXPECT_EQ(0, std::memcmp(s.bssid, scenario_->ap().config().bssid.data(), 6));
    EXPECT_EQ(24u + 18u * s.peers, s.written);
    std::vector<uint8_t> ap = ap_strengths(s);
    ASSERT_EQ(12u, ap.size()) << "the AP ranked";
    EXPECT_GT(ap[1], ap[0]) << "pattern 1 (configuration 2) hears it better than pattern 0";
    EXPECT_EQ(2u, main_conf(comb())) << "the strongest beacons' pattern in the main LNA field";
    EXPECT_EQ(1u, alt_conf(comb()));

    // The air changes: configuration 1 is the better one now. The pattern
    // in use hears it weaker beacon by beacon; the scans hear the others.
    antennas().set_offset(1, 10);
    antennas().set_offset(2, -10);
    for (int i = 0; i < 4; i++)
        os_scan();
    s = status();
    ap = ap_strengths(s);
    ASSERT_EQ(12u, ap.size());
    EXPECT_LT(ap[1], ap[0]);
    EXPECT_EQ(1u, main_conf(comb())) << "moved to the pattern the air favours now";
    expect_clean_air();
}

TEST_F(AntennaScenario, SmartAntennaTrainsOnTheRateEachPatternGetsAndFollowsTheAir)
{
    build(smart_antenna_config(), "smartant_rates");
    // A switched array in front of one receive path: every frame comes in
    // on the pattern's configuration. Patterns 0 and 1 (configurations 1
    // and 2) are told apart by their antenna-select codes; 2 and 3 share
    // their configurations but never their codes, so nothing is heard on
    // them. The AP's data goes at the rate the station's signal carries:
    // 54 Mbit/s on configuration 1, 36 on 2.
    antennas().set_fast_diversity(false);
    antennas().set_antenna_code(1, 1);
    antennas().set_antenna_code(2, 2);
    antennas().set_offset(1, 0);
    antennas().set_offset(2, -15);
    scenario_->ap_on_air().set_rate_follows_signal(true);
    up_and_connect();
    EXPECT_EQ(2u, main_conf(comb())) << "the pattern the scan heard the AP's beacons on";

    // Data flows: the first monitor period's samples start a training pass,
    // which measures 54 and 36 Mbit/s and takes pattern 0.
    watch_comb();
    size_t first = scenario_->data_path().indications().size();
    ASSERT_TRUE(scenario_->exchange(1200, 1, 5).ok());
    const std::vector<Pair> pass = {{1, 2, 0}, {2, 1, 0}, {1, 2, 0}, {2, 1, 0}, {1, 2, 0}};
    EXPECT_NE(written_.end(), std::search(written_.begin(), written_.end(), pass.begin(), pass.end()))
        << "each pattern in turn, then the fastest";
    EXPECT_EQ(1u, main_conf(comb())) << "the fastest pattern's configuration";
    std::map<uint32_t, size_t> rates = rates_since(first);
    EXPECT_GT(rates[72], 0u) << "36 Mbit/s on pattern 1";
    EXPECT_GT(rates[108], rates[72]) << "54 Mbit/s on pattern 0";
    SmartantStatus s = status();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.status);
    EXPECT_EQ(0u, s.txphase_best) << "the best of the transmit patterns";
    EXPECT_EQ(1u, s.active);

    // The air changes: configuration 2 carries 54 Mbit/s now, 1 only 36.
    antennas().set_offset(1, -15);
    antennas().set_offset(2, 0);
    first = scenario_->data_path().indications().size();
    ASSERT_TRUE(scenario_->exchange(1600, 1, 5).ok());
    EXPECT_EQ(2u, main_conf(comb())) << "moved to the pattern that is fastest now";
    s = status();
    EXPECT_EQ(1u, s.txphase_best);
    rates = rates_since(first);
    EXPECT_GT(rates[72], 0u);
    EXPECT_GT(rates[108], rates[72]);
    expect_clean_air();
}

TEST_F(AntennaScenario, TheModeOidFixesAPatternAndHandsTheChoiceBack)
{
    build(smart_antenna_config(), "smartant_mode");
    antennas().set_offset(1, 6);
    antennas().set_offset(2, -6);
    up_and_connect();
    // Every pattern heard (each scan steps to the next one).
    for (int i = 0; i < 3; i++)
        os_scan();
    EXPECT_EQ(1u, main_conf(comb()));

    // The mode record's four words; the short form carries the mode alone,
    // too little for mode 15.
    EXPECT_EQ(kInvalidLength, scenario_->set_oid(0, kSmartantMode, words({15})));
    EXPECT_EQ(kInvalidLength, scenario_->set_oid(0, kSmartantMode, {10, 0}));
    EXPECT_EQ(1u, main_conf(comb())) << "refused: nothing changed";

    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, kSmartantMode, words({15, 2, 0, 0})));
    EXPECT_EQ(2u, main_conf(comb())) << "the fixed configuration code";
    SmartantStatus s = status();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s.status);
    EXPECT_EQ(1u, s.present);
    EXPECT_EQ(0u, s.active) << "nothing runs in the fixed mode";
    EXPECT_EQ(24u, s.written);
    // Scans step no pattern in the fixed mode.
    os_scan();
    EXPECT_EQ(2u, main_conf(comb()));

    // Mode 10 (the short form will do) hands the choice back: the AP's
    // strongest beacons' pattern again.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, kSmartantMode, words({10})));
    EXPECT_EQ(1u, main_conf(comb()));
    s = status();
    EXPECT_EQ(1u, s.active);

    // A buffer smaller than the largest record is refused with the size.
    ULONG written = 0;
    std::vector<uint8_t> small(100, 0);
    EXPECT_EQ(kOverflow, scenario_->query_oid(0, kSmartantStatus, small, &written));
    EXPECT_TRUE(scenario_->exchange(200, 20, 20).ok());
    expect_clean_air();
}

}  // namespace
