// The whole driver on a simulated kr7200-family chip, one chip per image
// layout, driven by the host as the operating system: the kr7300's scenario
// unchanged (scan, the AP listed, open connect, a data frame each way,
// disconnect, pause, halt, unload with nothing left); tshark decodes every
// frame of the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

// Runs one test body over each row of a chip table: the row sets the simulated chip's MAC version
// and revision and the AP's channel, and the body takes the driver from start to unload. The steps
// depend on order: scan fills the table that is checked, connect comes before the data frames, and
// most steps assert so that later reads have something to read. The row's frequency is never given
// to the scenario; it is only the expected value, so it must match the channel. The capture is
// examined last, once the scenario is destroyed.
struct Chip {
    const char* name;
    uint32_t mac_version, mac_rev;
    uint8_t ap_channel;
    uint16_t freq;
};

// The kr7200 (default layout), the kr7230 (4k layout) and the kr7240
// (7240-type layout).
const Chip kChips[] = {
    {"kr7200", 0x0C, 1, 6, 2437},
    {"kr7200 on 5 GHz", 0x0C, 1, 36, 5180},
    {"kr7230", 0xC0, 2, 1, 2412},
    {"kr7240", 0x180, 1, 11, 2462},
};

class DriverOnKr7200 : public kel_test::ScenarioTest, public testing::WithParamInterface<Chip> {};

TEST_P(DriverOnKr7200, ScanConnectDataEachWayDisconnectAndUnload)
{
    const Chip& c = GetParam();
    // The process id keeps test processes that run at the same time from writing to one capture.
    const std::string path = "/tmp/kel_kr7200_driver_" + std::to_string(getpid()) + ".pcap";
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = c.mac_version;
    config.mac_rev = c.mac_rev;
    config.ap.channel = c.ap_channel;
    config.pcap_path = path;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    // Dangles once scenario_.reset() runs below, so whatever is read from the scenario has to come
    // before that.
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(s.kr7200(), nullptr) << "the PCI id picks the kr7200 family";
    const sim_peers::ScriptedAp& ap = s.ap();

    ASSERT_TRUE(s.up().ok());
    EXPECT_GT(s.kr7200()->srev_reads(), 0u) << "the kr7200 hardware layer attached";
    const kelsim::ScanResult scan = s.scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    EXPECT_EQ(ap.config().ssid, scan.table[0].ssid);
    EXPECT_EQ(c.freq, scan.table[0].freq);

    const kelsim::ConnectResult connect = s.connect();
    ASSERT_TRUE(connect.ok());
    ASSERT_EQ(1u, connect.association_completions.size());
    // The status is at byte 12 here, after the 4-byte NDIS header, the 6-byte MAC address and 2
    // bytes of padding. The connection completion carries no address, so its status is at byte 4.
    EXPECT_EQ(0u, kelsim::u32_at(connect.association_completions[0].buffer, 12));
    ASSERT_EQ(1u, connect.connection_completions.size());
    EXPECT_EQ(0u, kelsim::u32_at(connect.connection_completions[0].buffer, 4));

    s.set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    const kelsim::SendResult sent = s.send_to_ap(wired, up);
    EXPECT_TRUE(sent.ok());
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    const kelsim::ReceiveResult received = s.receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    const host::ReceiveIndication& in = received.indications[0];
    // 24 is the three-address 802.11 data header: with the 12-byte body that makes 36, where a
    // trailing FCS would give 40. Offset 10 in it is address 2, the transmitter.
    ASSERT_EQ(24 + down.size(), in.data.size()) << "no FCS indicated";
    EXPECT_EQ(0, std::memcmp(in.data.data() + 10, ap.config().bssid.data(), 6));
    EXPECT_EQ(down, std::vector<uint8_t>(in.data.begin() + 24, in.data.end()));
    EXPECT_EQ(0x80, in.context.Header.Type);
    EXPECT_EQ(48, in.context.Header.Size);
    EXPECT_EQ(0u, in.context.uReceiveFlags);
    EXPECT_EQ(1, in.context.usNumberOfMPDUsReceived);
    EXPECT_EQ(c.freq, in.context.uChCenterFrequency) << "the AP's channel";
    // 2 stands for 1 Mbit/s on 2.4 GHz, 12 for 6 Mbit/s on 5 GHz, where the 5180 row falls.
    EXPECT_EQ(c.freq < 3000 ? 2 : 12, in.context.ucDataRate) << "the band's lowest rate, in 500 kbit/s units";
    EXPECT_LE(in.context.lRSSI, -10);
    EXPECT_GE(in.context.lRSSI, -200);

    const kelsim::DisconnectResult gone = s.disconnect();
    EXPECT_TRUE(gone.ok());
    ASSERT_EQ(1u, gone.disassociations.size());
    EXPECT_EQ(7u, kelsim::u32_at(gone.disassociations[0].buffer, 12)) << "disassociated by the OS";

    // The scan's and the connection's indications, paired and in order.
    std::vector<NDIS_STATUS> dot11;
    // The range also takes in the roaming codes, so an unexpected roam adds an entry and fails the
    // exact comparison below, as does a repeated or reordered indication.
    for (const auto& i : s.adapter()->indications())
        if (i.code == NDIS_STATUS_DOT11_SCAN_CONFIRM ||
            (i.code >= NDIS_STATUS_DOT11_ASSOCIATION_START && i.code <= NDIS_STATUS_DOT11_DISASSOCIATION))
            dot11.push_back(i.code);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_SCAN_CONFIRM, NDIS_STATUS_DOT11_CONNECTION_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_DISASSOCIATION}),
              dot11);

    const kelsim::DownResult d = s.down();
    EXPECT_TRUE(d.paused);
    EXPECT_TRUE(d.halted);
    EXPECT_TRUE(d.unloaded);
    EXPECT_TRUE(d.ok());
    EXPECT_GT(s.kr7200()->dma().sent().size(), 3u) << "probe requests, authentication, association, data";
    // Destroyed before counting, so that the scenario's own allocations are not taken for leaks.
    scenario_.reset();
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air as tshark reads it: the exchange with the addresses as sent,
    // no malformed frame, no expert error or warning.
    if (kel_test::have_tshark()) {
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(path, "warn");
        EXPECT_EQ("", air.bad_frames);
        EXPECT_EQ(std::string::npos, air.expert.find("Warning")) << air.expert;
        // The fields come out as type, transmitter, receiver, joined by commas, which is the form
        // the strings below are written in.
        const std::string out = kel_test::run_command(
            "tshark -r " + path + " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.ta -e wlan.ra 2>&1");
        const std::string me = "00:0a:4b:45:12:34", bss = "02:a0:00:00:00:01";
        const struct {
            std::string fields;
            const char* what;
        } expected[] = {
            {"0x0004," + me, "a probe request"},
            {"0x0005," + bss + "," + me, "the probe response"},
            {"0x000b," + me + "," + bss, "authentication"},
            {"0x000b," + bss + "," + me, "the AP's authentication"},
            {"0x0000," + me + "," + bss, "association request"},
            {"0x0001," + bss + "," + me, "association response"},
            {"0x0020," + me + "," + bss, "data to the AP"},
            {"0x0020," + bss + "," + me, "data from the AP"},
            {"0x000a," + me + "," + bss, "disassociation"},
        };
        // A substring search: it shows that each frame occurs, not how often or in which order.
        // The probe request is matched by transmitter alone.
        for (const auto& e : expected)
            EXPECT_NE(std::string::npos, out.find(e.fields)) << e.what << "\n" << out;
    }
    // After a failure the capture stays on disk to be looked at.
    if (!HasFailure())
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Chips, DriverOnKr7200, testing::ValuesIn(kChips),
                         [](const testing::TestParamInfo<Chip>& i) {
                             // gtest allows only letters, digits and underscores in these names:
                             // "kr7200 on 5 GHz" becomes "kr7200_on_5_GHz". They must also stay
                             // unique after the replacement.
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

}  // namespace
