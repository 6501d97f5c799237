// WPA2-PSK between the scripted peers on the simulated air, driver-free:
// a scripted station joins a scripted access point, the four-way and
// group-key handshakes run, CCMP data moves both ways, the group key is
// renewed; tshark, given the passphrase and SSID, decrypts the capture and
// finds every payload as sent, and with a wrong passphrase finds none.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/station_on_air.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_station.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"

namespace {

// Both peers and the tshark key entry take this same string. It ends up inside single and double
// quotes on a shell command line, so it must contain neither.
constexpr char kPassphrase[] = "kelwifi passphrase";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Starts with an 8-byte LLC/SNAP header whose EtherType 0x88B5 is for local experiments, then the
// text without its terminator. The zero-padded number keeps one text from being the start of
// another: unpadded, "up 1" would also be found inside "up 10".
std::vector<uint8_t> payload(const char* dir, int i)
{
    std::vector<uint8_t> b = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5};
    char text[32];
    std::snprintf(text, sizeof text, "kelwifi %s %03d", dir, i);
    b.insert(b.end(), text, text + std::string(text).size());
    return b;
}

// Lower-case digits with no separators, the form in which tshark prints data.data, so the result
// can be searched for in its output. A `from` at or past the end gives an empty string.
std::string hex_of(const std::vector<uint8_t>& b, size_t from)
{
    std::string out;
    char two[3];
    for (size_t i = from; i < b.size(); i++) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

class Wpa2OnAir : public kel_test::PlatformTest {};

TEST_F(Wpa2OnAir, StationAndAccessPointHandshakeMoveCcmpDataRekeyAndTsharkDecryptsIt)
{
    const std::string path = "/tmp/kel_wpa2_" + std::to_string(getpid()) + ".pcap";
    std::vector<std::vector<uint8_t>> sent;
    {
        // Declared first in this block, so it outlives the air that holds its pointer; both are
        // gone before tshark reads the capture.
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        sim_air::Air air(&w);
        sim_peers::ApConfig ac;
        ac.passphrase = kPassphrase;
        sim_peers::ScriptedAp ap(ac);
        sim_air::ApOnAir ap_on_air(air, ap);
        sim_peers::StationConfig sc;
        sc.passphrase = kPassphrase;
        sim_peers::ScriptedStation sta(sc);
        sim_air::StationOnAir sta_on_air(air, sta, sc.mac, ac.freq_mhz());

        plat::run_for_ms(150);
        sta_on_air.start();
        plat::run_for_ms(100);
        ASSERT_EQ(sim_peers::ScriptedStation::State::Associated, sta.state());
        ASSERT_TRUE(sta.keys_ready()) << "the four-way handshake";
        ASSERT_TRUE(ap.keys_ready(sc.mac));

        ap_on_air.rekey_group();
        plat::run_for_ms(50);
        // The four-way handshake installed the first group key, the rekey the second.
        EXPECT_EQ(2u, sta.handshake()->group_installs()) << "the group-key handshake";
        EXPECT_EQ(2u, ap.handshake(sc.mac)->group_installs());

        for (int i = 0; i < 100; i++) {
            sent.push_back(payload("up", i));
            ASSERT_TRUE(sta_on_air.send_data(kWired, sent.back()));
            sent.push_back(payload("down", i));
            ASSERT_TRUE(ap_on_air.send_data(sc.mac, kWired, sent.back()));
        }
        plat::run_for_ms(2000);
        ASSERT_EQ(100u, ap.data_received().size());
        ASSERT_EQ(100u, sta.data_received().size());
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(payload("up", i), ap.data_received()[i].body);
            EXPECT_EQ(payload("down", i), sta.data_received()[i].body);
        }

        // The rekey: a new group key, then a group frame under it.
        const std::vector<uint8_t> old_gtk = sta.handshake()->gtk();
        ap_on_air.rekey_group();
        plat::run_for_ms(50);
        // old_gtk is a copy taken before the rekey, so it still holds the former key.
        EXPECT_NE(old_gtk, sta.handshake()->gtk());
        sent.push_back(payload("group", 0));
        ASSERT_TRUE(ap_on_air.send_group_data(kWired, sent.back()));
        plat::run_for_ms(50);
        // 100 unicast frames and the one group frame.
        ASSERT_EQ(101u, sta.data_received().size());
        EXPECT_EQ(sent.back(), sta.data_received().back().body);
        EXPECT_EQ(0u, ap.data_dropped());
        EXPECT_EQ(0u, sta.data_dropped());
    }
    // Checked only after the simulation, so the handshake and data checks run without tshark too.
    // The skip returns from the test, hence the removal before it.
    if (!kel_test::have_tshark()) {
        std::remove(path.c_str());
        GTEST_SKIP() << "tshark is not installed";
    }
    // Counts the sent payloads found in the decrypted output. WPA derives its key from passphrase
    // and SSID together, so "kelnet" has to be the access point's SSID.
    auto payloads_seen = [&](const std::string& passphrase) {
        const std::string out = kel_test::run_command(
            "tshark -r " + path + " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + passphrase +
            ":kelnet\"' -Y data -T fields -e data.data 2>&1");
        size_t seen = 0;
        // Each payload adds at most one, however often it appears on the air, so the full count is
        // 100 + 100 + 1 = 201. The search skips the 8 header bytes, which data.data leaves out.
        for (const auto& p : sent)
            seen += out.find(hex_of(p, 8)) != std::string::npos;
        return seen;
    };
    EXPECT_EQ(sent.size(), payloads_seen(kPassphrase)) << "every payload decrypted as sent";
    // A tshark run that failed would also count zero; the full count just above, from the same
    // command, rules that out.
    EXPECT_EQ(0u, payloads_seen("not the passphrase")) << "nothing readable without the key";
    const std::string eapol = kel_test::run_command("tshark -r " + path + " -Y eapol -T fields -e wlan_rsna_eapol.keydes.msgnr 2>&1");
    EXPECT_NE(std::string::npos, eapol.find("1\n2\n3\n4\n")) << "the four messages in order\n" << eapol;
    EXPECT_EQ("", kel_test::tshark_bad_frames(path));
    std::remove(path.c_str());
}

}  // namespace
