// One whole-driver scenario on every chip family and radio, open and
// WPA2-PSK, on each band the chip has, driven through the host only as the
// operating system drives it: scan, connect, data both ways, the access
// point falling silent (beacon loss) and coming back (the driver's own
// roaming reconnects), data again, surprise removal during traffic, halt
// and unload with nothing left. Each
// capture is in time order, tshark finds no malformed frame and, on WPA2,
// opens every protected data frame with the passphrase.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "platform/sim_control.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

// The kr7200 family's WPA2 rows need its simulated key cache (false: listed
// and skipped).
constexpr bool kKr7200KeyCacheSimulated = true;

enum class Family { kr7300, kr7200, kr7100 };

struct Row {
    const char* name;
    Family family;
    uint16_t devid;
    uint32_t mac_version, mac_rev;
    uint8_t radio_rev;   // a kr7100's 5 GHz radio revision (0: the version's own)
    bool wpa2;
    uint8_t ap_channel;
};

constexpr const char* kPassphrase = "kelwifi passphrase";

// Each family and radio on each band it has: the kr7300 and kr7200 dual
// band, the kr7230 and kr7240 2.4 GHz only; the kr7110 (with its 2 GHz
// radio), kr7120 and kr7140 dual band, the kr7130 and kr7150 2.4 GHz only.
const Row kRows[] = {
    {"kr7300_open_2g", Family::kr7300, 0x30, 0, 0, 0, false, 6},
    {"kr7300_open_5g", Family::kr7300, 0x30, 0, 0, 0, false, 36},
    {"kr7300_wpa2_2g", Family::kr7300, 0x30, 0, 0, 0, true, 6},
    {"kr7300_wpa2_5g", Family::kr7300, 0x30, 0, 0, 0, true, 36},
    {"kr7200_open_2g", Family::kr7200, 0x24, 0x0C, 1, 0, false, 6},
    {"kr7200_open_5g", Family::kr7200, 0x24, 0x0C, 1, 0, false, 36},
    {"kr7200_wpa2_2g", Family::kr7200, 0x24, 0x0C, 1, 0, true, 6},
    {"kr7200_wpa2_5g", Family::kr7200, 0x24, 0x0C, 1, 0, true, 36},
    {"kr7240_open_2g", Family::kr7200, 0x24, 0x180, 1, 0, false, 11},
    {"kr7240_wpa2_2g", Family::kr7200, 0x24, 0x180, 1, 0, true, 11},
    {"kr7110_open_2g", Family::kr7100, 0x13, 5, 6, 0x17, false, 6},
    {"kr7110_open_5g", Family::kr7100, 0x13, 5, 6, 0x17, false, 36},
    {"kr7110_wpa2_2g", Family::kr7100, 0x13, 5, 6, 0x17, true, 6},
    {"kr7110_wpa2_5g", Family::kr7100, 0x13, 5, 6, 0x17, true, 36},
    {"kr7120_open_2g", Family::kr7100, 0x13, 5, 6, 0x36, false, 1},
    {"kr7120_open_5g", Family::kr7100, 0x13, 5, 6, 0x36, false, 40},
    {"kr7120_wpa2_2g", Family::kr7100, 0x13, 5, 6, 0x36, true, 1},
    {"kr7120_wpa2_5g", Family::kr7100, 0x13, 5, 6, 0x36, true, 40},
    {"kr7130_open_2g", Family::kr7100, 0x13, 7, 3, 0, false, 6},
    {"kr7130_wpa2_2g", Family::kr7100, 0x13, 7, 3, 0, true, 6},
    {"kr7140_open_2g", Family::kr7100, 0x13, 10, 5, 0, false, 11},
    {"kr7140_open_5g", Family::kr7100, 0x13, 10, 5, 0, false, 36},
    {"kr7140_wpa2_2g", Family::kr7100, 0x13, 10, 5, 0, true, 11},
    {"kr7140_wpa2_5g", Family::kr7100, 0x13, 10, 5, 0, true, 36},
    {"kr7150_open_2g", Family::kr7100, 0x13, 15, 0, 0, false, 11},
    {"kr7150_wpa2_2g", Family::kr7100, 0x13, 15, 0, 0, true, 11},
};

class ScenarioMatrix : public kel_test::ScenarioTest, public testing::WithParamInterface<Row> {
protected:
    size_t mark() { return scenario_->adapter()->indications().size(); }
    size_t count_since(size_t from, NDIS_STATUS code, uint32_t* last_status = nullptr, size_t status_at = 0)
    {
        size_t n = 0;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == code) {
                n++;
                if (last_status)
                    *last_status = kelsim::u32_at(all[i].buffer, status_at);
            }
        return n;
    }
    // Data both ways in rounds; every frame completed once and every frame
    // the air delivered indicated once.
    void traffic(const char* when)
    {
        SCOPED_TRACE(when);
        const kelsim::TrafficResult t = scenario_->exchange(8, 4, 100);
        EXPECT_TRUE(t.ok()) << "up " << t.up_completed_ok << "/" << t.up << ", the AP took " << t.ap_took
                            << ", indicated " << t.indicated << "/" << t.down_heard << " (" << t.indicated_twice
                            << " twice)";
        EXPECT_EQ(t.up, t.ap_took);
    }
};

TEST_P(ScenarioMatrix, ScanConnectDataBeaconLossReconnectRemovalHalt)
{
    const Row& r = GetParam();
    if (r.family == Family::kr7200 && r.wpa2 && !kKr7200KeyCacheSimulated)
        GTEST_SKIP() << "kr7200 key cache not simulated yet";
    const std::string path = "/tmp/kel_matrix_" + std::string(r.name) + "_" + std::to_string(getpid()) + ".pcap";
    kelsim::ScenarioConfig config;
    config.devid = r.devid;
    if (r.family != Family::kr7300) {
        config.mac_version = r.mac_version;
        config.mac_rev = r.mac_rev;
        config.radio_5g_rev = r.radio_rev;
    }
    config.ap.channel = r.ap_channel;
    if (r.wpa2)
        config.ap.passphrase = kPassphrase;
    config.pcap_path = path;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_EQ(r.family == Family::kr7100, s.kr7100() != nullptr);
    ASSERT_EQ(r.family == Family::kr7200, s.kr7200() != nullptr);
    const uint16_t freq = s.freq();

    // Scan and connect.
    ASSERT_TRUE(s.up().ok());
    const kelsim::ScanResult scan = s.scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    EXPECT_EQ(freq, scan.table[0].freq);
    const kelsim::ConnectResult connect = s.connect();
    ASSERT_TRUE(connect.ok());
    if (r.wpa2) {
        ASSERT_NE(nullptr, s.supplicant());
        EXPECT_EQ(1u, s.supplicant()->handshake().handshakes());
        ASSERT_EQ(2u, s.key_statuses().size());
        for (NDIS_STATUS k : s.key_statuses())
            EXPECT_EQ(NDIS_STATUS_SUCCESS, k);
    }
    s.set_packet_filter();
    traffic("connected");
    if (HasFatalFailure())
        return;

    // The access point falls silent: the beacons are missed and the station
    // leaves it (a disassociation, or a roam that finds nothing).
    const size_t silent_from = mark();
    s.silence(0);
    for (int ms = 0; ms < 20000 && count_since(silent_from, NDIS_STATUS_DOT11_DISASSOCIATION) == 0; ms += 100)
        plat::run_for_ms(100);
    ASSERT_EQ(1u, count_since(silent_from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "the lost AP left";

    // It comes back: the station finds it again by its own roaming.
    const size_t back_from = mark();
    s.silence(0, false);
    for (int ms = 0; ms < 20000 && count_since(back_from, NDIS_STATUS_DOT11_ROAMING_COMPLETION) == 0; ms += 100)
        plat::run_for_ms(100);
    uint32_t roam_status = 1;
    ASSERT_EQ(1u, count_since(back_from, NDIS_STATUS_DOT11_ROAMING_COMPLETION, &roam_status, 4))
        << "reconnected by the driver's roaming";
    EXPECT_EQ(0u, roam_status);
    plat::run_for_ms(500);   // the new association's handshake
    EXPECT_TRUE(s.ap().associated(s.chip_mac())) << "associated again";
    if (r.wpa2)
        ASSERT_TRUE(s.ap().keys_ready(s.chip_mac())) << "keyed again";
    traffic("reconnected");
    if (HasFatalFailure())
        return;

    // Pulled out during traffic, then halted as NDIS does.
    const size_t completed_before = s.data_path().completions().size();
    const size_t taken_before = s.ap().data_received().size();
    const kelsim::RemovalResult removal = s.surprise_removal(sim_peers::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    EXPECT_LT(s.ap().data_received().size() - taken_before, 16u) << "removed during traffic: part of the burst "
                                                                     "never reached the air";
    EXPECT_TRUE(removal.ok()) << "pause " << removal.pause << ", sends after it " << removal.sends_after_pause
                              << ", reports " << removal.reports << "/" << removal.reports_after_halt
                              << ", indications after the halt " << removal.indications_after_halt;
    std::vector<unsigned> per_send;
    for (size_t i = completed_before; i < s.data_path().completions().size(); i++) {
        const uint32_t id = s.data_path().completions()[i].id;
        for (const uint32_t seen : per_send)
            EXPECT_NE(seen, id) << "send " << id << " completed twice";
        per_send.push_back(id);
    }
    EXPECT_EQ(16u, per_send.size()) << "every send of the burst completed";
    const sim_peers::Mac me = s.chip_mac();
    const kelsim::DownResult down = s.down();
    EXPECT_TRUE(down.unloaded);
    EXPECT_FALSE(down.still_registered);
    scenario_.reset();
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The capture: in time order, nothing of the chip after its removal.
    const std::vector<kel_test::PcapRecord> records = kel_test::read_radiotap_pcap(path);
    ASSERT_GT(records.size(), 50u);
    size_t late = 0;
    for (size_t i = 0; i < records.size(); i++) {
        if (i > 0)
            EXPECT_GE(records[i].time_us, records[i - 1].time_us) << "record " << i + 1 << " out of time order";
        const std::vector<uint8_t> a2 = kel_test::addr_of(records[i].frame, 2);
        late += (int64_t)records[i].time_us >= removal.removed_at_us && a2.size() == 6 &&
                std::equal(a2.begin(), a2.end(), me.begin());
    }
    EXPECT_EQ(0u, late) << "frames of the chip after its removal";

    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::tshark_bad_frames(path));
        if (r.wpa2) {
            const std::string keys = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                     std::string(kPassphrase) + ":" + config.ap.ssid + "\"'";
            const std::vector<unsigned long> counts = kel_test::tshark_frame_counts(
                path, {"wlan.fc.type == 2 && wlan.fc.protected == 1", "wlan.fc.type == 2 && wlan.fc.protected == 1 && !llc",
                       "wlan.fc.type == 2 && wlan.fc.protected == 0 && llc && !eapol"},
                keys);
            ASSERT_EQ(3u, counts.size());
            EXPECT_GE(counts[0], 32u) << "the data frames both ways, protected";
            EXPECT_EQ(0u, counts[1]) << "protected data frames tshark could not open";
            EXPECT_EQ(0u, counts[2]) << "data in clear on a WPA2 network";
        }
    }
    if (!HasFailure())
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
