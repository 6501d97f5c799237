// The frame oracle: management frames the senders build, written to a
// radiotap capture and read back by tshark. No packet may be malformed or
// carry an expert error, and the decoded fields (subtype, addresses,
// sequence number, fixed fields, element ids, RSN suites, HT capabilities,
// MMIE key id and IPN) must be what was built. tshark is required.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "tests/umac/cipher_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"

namespace umac_test {
namespace {

// The second bit of the first byte makes this a locally administered address, and the clear lowest
// bit an individual one. The decoded text of it is spelled out again in the tests, so both must
// change together.
const uint8_t kSta[6] = {0x02, 0x5A, 0, 0, 0, 0x01};
const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Only standard output is collected and the exit status is dropped. An empty string therefore
// stands for no output as well as for a pipe that could not be opened, which is why the tests also
// compare the number of decoded lines.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    // A line longer than 1023 characters arrives in several pieces, and appending them joins it
    // again.
    while (std::fgets(line, sizeof(line), p))
        out += line;
    pclose(p);
    return out;
}

// The newline is dropped and a final one adds no extra entry, while an empty line in the middle
// stays as an empty string. Entry i is therefore always output line i.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class FrameOracle : public CipherTest {
protected:
    void SetUp() override
    {
        CipherTest::SetUp();
        // A fatal failure here ends SetUp before the nodes exist, and TearDown still runs, hence
        // its null checks.
        ASSERT_EQ(0, std::system("command -v tshark > /dev/null 2>&1")) << "the frame oracle needs tshark";
        // The process id keeps test processes that run side by side from overwriting each other's
        // capture.
        path_ = "/tmp/kel_frames_" + std::to_string(getpid()) + ".pcap";
        // An access point with RSN (CCMP, PSK) and 802.11n on channel 6 HT40+.
        vap->iv_opmode = IEEE80211_M_HOSTAP;
        vap->iv_state_flags |= IEEE80211_VAP_STARTED;
        vap->iv_bsschan = ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_11NG_HT40PLUS);
        ASSERT_NE(nullptr, vap->iv_bsschan);
        ic()->ic_curchan = vap->iv_bsschan;
        // This word must come back unchanged in the probe response, where the test expects 0x116e.
        ic()->ic_htcap = 0x116E;
        ic()->ic_htflags = IEEE80211_HTF_SHORTGI20 | IEEE80211_HTF_SHORTGI40;
        ic()->ic_tx_chainmask = 3;
        ic()->ic_rx_chainmask = 3;
        ic()->ic_maxampdu = 3;
        ic()->ic_mpdudensity = 6;
        ic()->ic_ht40_2g = 1;
        // The vendor wrapping: the pre-standard ids 51 and 52 are the
        // standard's AP Channel Report and Neighbor Report to a decoder.
        ic()->ic_vendor_ht = 1;
        vap->iv_cur_mode = 11;
        ieee80211_security_settings& s = vap->iv_rsn.rsn;
        // The sets are bit masks indexed by the mode or cipher number. After encoding, the cipher
        // is read back as suite type 4 and the key management as type 2.
        s.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
        s.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
        s.rsn_akmset = 0x02;
        s.rsn_caps = 0x80;
        vap->iv_bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
        vap->iv_bss->ni_esslen = 4;
        std::memcpy(vap->iv_bss->ni_essid, "kel0", 4);
        vap->iv_bss->ni_intval = 100;
        vap->iv_bss->ni_rates.rs_nrates = 4;
        // Rates are in units of 500 kb/s and the top bit marks a basic rate: 0x82 is 1 Mb/s, 0x96
        // is 11 Mb/s. Four of them fit one Supported Rates element, so the probe response shows no
        // element 50.
        const uint8_t rates[4] = {0x82, 0x84, 0x8B, 0x96};
        std::memcpy(vap->iv_bss->ni_rates.rs_rates, rates, 4);
        sta_ = ieee80211_alloc_node(&ic()->ic_sta, vap, kSta);
        std::memcpy(sta_->ni_bssid, vap->iv_myaddr, 6);
        // The two top bits are set as an association id has them on the air; the decoder strips
        // them, so 0xC007 is read as 7.
        sta_->ni_associd = 0xC000 | 7;
        sta_->ni_htcap = IEEE80211_HTCAP_C_CHWIDTH40;
        ieee80211_rate_set& op = vap->iv_op_rates[ic()->ic_curmode];
        // Supported Rates holds eight entries, so twelve rates need the extended element too: the
        // probe request is expected to carry both 1 and 50.
        const uint8_t g[12] = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
        op.rs_nrates = 12;
        std::memcpy(op.rs_rates, g, 12);
        // A node for the broadcast address lets the group deauthentication go through the same
        // sender as a unicast one, with its own sequence counter.
        all_ = ieee80211_alloc_node(&ic()->ic_sta, vap, kAll);
        std::memcpy(all_->ni_bssid, vap->iv_myaddr, 6);
    }
    void TearDown() override
    {
        if (sta_)
            ieee80211_node_unref(sta_);
        if (all_)
            ieee80211_node_unref(all_);
        vap->iv_opmode = IEEE80211_M_STA;
        std::remove(path_.c_str());
        CipherTest::TearDown();
    }
    // Every frame the radio was handed, into the capture; then tshark's
    // fields, one line per frame (fields separated by '|').
    std::vector<std::string> decode(const std::string& fields)
    {
        {
            // The inner scope destroys the writer before tshark opens the file, so anything
            // written on closing is already there.
            sim_air::PcapWriter w(path_);
            uint64_t t = 0;
            sim_air::AirInfo info{2, 2437, 0x0080 | 0x0020, -42};
            for (const kel_fake::MgtFrame& f : fake().mgt_frames)
                w.write(f.bytes, t += 1000, false, false, info);
        }
        // The filter prints the number of each frame that is malformed or has an expert item of
        // error severity, so an empty result means that no frame matched.
        bad_ = run("tshark -r " + path_ +
                   " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number 2>/dev/null");
        // A field that a frame lacks leaves an empty column, and repeated values are joined by
        // commas, so the number of '|' is the same on every line.
        std::string cmd = "tshark -r " + path_ + " -T fields -E separator='|' -E aggregator=',' " + fields;
        return lines(run(cmd));
    }
    ieee80211_node* sta_ = nullptr;
    ieee80211_node* all_ = nullptr;
    std::string path_;
    std::string bad_;
};

TEST_F(FrameOracle, ManagementFramesDecodeAsBuilt)
{
    const std::string me = ieee80211_mac_str(vap->iv_myaddr).s;
    sta_->ni_dp.txseqs[16] = 0;
    ASSERT_EQ(0, ieee80211_send_auth_frame(sta_, 2, 0, nullptr, 0));             // seq 256
    ASSERT_EQ(0, ieee80211_send_proberesp(sta_, kSta, nullptr, 0));              // 257
    // The frame that follows takes the next packet number: 0xFF + 1 = 0x100. The two frames before
    // it were sent without the key.
    install_igtk(5, 0x0000000000FFull);
    ASSERT_EQ(0, ieee80211_send_deauth_frame(all_, 7));                          // MMIE, IPN 0x100
    ASSERT_EQ(0, ieee80211_send_disassoc_nocb(sta_, 8));                         // 258
    ASSERT_EQ(0, ieee80211_send_probe_request(sta_, vap->iv_myaddr, kAll, kAll, (const uint8_t*)"kel0", 4,
                                              nullptr, 0));                      // 259
    ASSERT_EQ(5u, fake().mgt_frames.size());

    std::vector<std::string> got = decode(
        "-e wlan.fc.type_subtype -e wlan.ra -e wlan.ta -e wlan.bssid -e wlan.seq -e wlan.fixed.auth.alg "
        "-e wlan.fixed.auth_seq -e wlan.fixed.reason_code -e wlan.fixed.beacon -e wlan.tag.number "
        "-e wlan.rsn.pcs.type -e wlan.rsn.akms.type -e wlan.ht.capabilities -e wlan.mmie.keyid -e wlan.mmie.ipn "
        "-e wlan.ssid");
    EXPECT_EQ("", bad_) << "malformed or expert errors in these frames";
    ASSERT_EQ(5u, got.size());
    const std::string sta = "02:5a:00:00:00:01";
    const std::string all = "ff:ff:ff:ff:ff:ff";
    // The HT capability word as built (DSSS/CCK in 40 MHz kept in a probe
    // response on 2.4 GHz HT40); the IPN is the little-endian 0x100.
    EXPECT_EQ("0x000b|" + sta + "|" + me + "|" + me + "|256|0|0x0002|||||||||", got[0]) << "authentication";
    // The last column is the SSID in hex, 6b656c30 for "kel0". Elements 51 and 52 are absent
    // because the set-up chose the vendor wrapping.
    EXPECT_EQ("0x0005|" + sta + "|" + me + "|" + me + "|257||||100|0,1,3,42,48,45,61,74,127,221,221,221|4|2|0x116e|||6b656c30",
              got[1]);
    // The sequence number is 256 again because the broadcast node counts for itself; the station's
    // next frame goes on with 258. Element 76 is the MMIE.
    EXPECT_EQ("0x000c|" + all + "|" + me + "|" + me + "|256|||0x0007||76||||5|000100000000|", got[2])
        << "group deauthentication with the MMIE";
    EXPECT_EQ("0x000a|" + sta + "|" + me + "|" + me + "|258|||0x0008||||||||", got[3]);
    // The addresses come from the arguments, not from the node, yet the number 259 continues the
    // station node's counter.
    EXPECT_EQ("0x0004|" + all + "|" + me + "|" + all + "|259|||||0,1,50||||||6b656c30", got[4]);
}

TEST_F(FrameOracle, ControlAndNullFramesDecodeAsBuilt)
{
    // These frames are sent by a station. The receiver reads as the vap's own address in three of
    // them because the set-up stored that address as the node's BSSID; the block ack request goes
    // to the node's address.
    vap->iv_opmode = IEEE80211_M_STA;
    ASSERT_EQ(0, ieee80211_send_pspoll(sta_));
    ASSERT_EQ(0, ieee80211_send_block_ack_req(sta_, 3, 0x123));
    ASSERT_EQ(0, ieee80211_send_nulldata(sta_, 1));
    ASSERT_EQ(0, ieee80211_send_qosnulldata(sta_, 2));
    std::vector<std::string> got =
        decode("-e wlan.fc.type_subtype -e wlan.ra -e wlan.aid -e wlan.fc.pwrmgt -e wlan.ba.control -e wlan.fixed.ssc "
               "-e wlan.qos.tid");
    EXPECT_EQ("", bad_);
    ASSERT_EQ(4u, got.size());
    const std::string me = ieee80211_mac_str(vap->iv_myaddr).s;
    EXPECT_EQ("0x001a|" + me + "|7|1|||", got[0]) << "PS-Poll to the BSSID, AID 7";
    // The TID sits in the top four bits, 3 << 12 = 0x3000, and 0x0004 marks the compressed form.
    // The starting sequence 0x123 is shifted past the fragment number to 0x1230.
    EXPECT_EQ("0x0018|02:5a:00:00:00:01||0|0x3004|0x1230|", got[1]) << "BAR: TID 3, compressed";
    EXPECT_EQ("0x0024|" + me + "||1|||", got[2]) << "null data to DS, asleep";
    // The argument 2 is an access category, not a TID: category 2 is sent as TID 5.
    EXPECT_EQ("0x002c|" + me + "||0|||5", got[3]) << "QoS null, video: TID 5";
}

}  // namespace
}  // namespace umac_test
