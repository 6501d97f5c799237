// The frames the data path builds, written to a radiotap pcap and read back
// by tshark: no malformed packet, no expert warning, and the fields as built
// (type, direction, addresses, TID, sequence number, LLC type, A-MSDU
// subframes). Skipped where tshark is not installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "tests/support/tshark.h"
#include "tests/umac/adapter/txrx_fixture.h"

namespace adapter_test {
namespace {

using kel_test::have_tshark;

std::string run(const std::string& cmd) { return kel_test::run_command(cmd); }

// A TCP SYN over IPv4 of the source port, payload bytes after the headers.
Bytes tcp_syn(uint16_t sport, size_t payload)
{
    // Twenty bytes of IPv4 header and twenty of TCP header, so a payload of 10 gives a total
    // length of 50.
    const uint16_t total = (uint16_t)(40 + payload);
    Bytes ip = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, 0, 1, 0x40, 0, 64, 6, 0, 0,
                10,   0, 0,   1,   10,  0,   0,   2};
    // The header checksum: add the ten 16-bit words with the checksum field still zero, fold the
    // carries into the low half and store the complement. For a payload of 10 the sum is 0xD93C,
    // so the field becomes 0x26C3.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = (uint8_t)(~sum >> 8);
    ip[11] = (uint8_t)~sum;
    Bytes tcp = {(uint8_t)(sport >> 8), (uint8_t)sport, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0, 0, 0,
                 0, 0};
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    ip.insert(ip.end(), payload, 0);
    return ip;
}

// An IPX packet to an unknown socket.
Bytes ipx(size_t data)
{
    // The IPX header is 30 bytes: six up to the packet type, then two 12-byte addresses of
    // network, node and socket. ipx(8) therefore reports a length of 38.
    const uint16_t len = (uint16_t)(30 + data);
    Bytes b = {0xFF, 0xFF, (uint8_t)(len >> 8), (uint8_t)len, 0, 0x04};
    for (int side = 0; side < 2; side++) {
        b.insert(b.end(), {0, 0, 0, 1, 0x00, 0x0A, 0x4B, 0x45, 0x00, (uint8_t)(0x10 + side), 0x40, 0x00});
    }
    b.insert(b.end(), data, 0x61);
    return b;
}

// Frames enter through wlan_vap_send, the recording device layer keeps their bytes in dev().tx,
// and decode() passes them to tshark, so the expected strings come from an independent reader.
class AirCapture : public DataPathTest {
protected:
    void SetUp() override
    {
        // The base set-up runs before the skip because TearDown still runs after it. On a skip
        // path_ stays empty and no file is removed.
        DataPathTest::SetUp();
        if (!have_tshark())
            GTEST_SKIP() << "tshark is not installed";
        // Process id and test name keep parallel runs from writing the same file.
        path_ = "/tmp/kel_air_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
    }
    void TearDown() override
    {
        if (!path_.empty())
            std::remove(path_.c_str());
        DataPathTest::TearDown();
    }
    void send_eth(const Mac& da, uint16_t type, const Bytes& payload, uint8_t tid = 0)
    {
        Bytes e(da.begin(), da.end());
        e.insert(e.end(), kStaMac.begin(), kStaMac.end());
        e.push_back((uint8_t)(type >> 8));
        e.push_back((uint8_t)type);
        e.insert(e.end(), payload.begin(), payload.end());
        // The type field carries a length when it is below 0x600. The TID travels beside the bytes
        // in the buffer, not in the Ethernet frame.
        wbuf* b = tx_bytes(e);
        b->tid = tid;
        ASSERT_EQ(0, wlan_vap_send(vap_, b));
    }
    // Writes what the device layer got and reads the fields back, one line
    // per frame.
    std::vector<std::string> decode(const std::string& fields)
    {
        {
            // The inner block ends the writer's life before tshark opens the file.
            sim_air::PcapWriter w(path_);
            EXPECT_TRUE(w.ok());
            uint64_t t = 1000000;
            for (const kel_fake::TxStarted& f : dev().tx)
                w.write(f.bytes, t += 1000, true);
        }
        // Prints the numbers of the offending frames, so an empty result means none matched;
        // otherwise the full decode goes into the failure text.
        const std::string bad =
            run("tshark -r " + path_ + " -Y '_ws.malformed || _ws.expert.severity >= 0x600000' -T fields -e frame.number");
        EXPECT_EQ("", bad) << run("tshark -r " + path_ + " -V");
        std::vector<std::string> lines;
        // A field the frame lacks leaves its column empty, and a field that occurs several times
        // is joined with commas within one column.
        std::istringstream in(run("tshark -r " + path_ + " -T fields -E separator=\';\' " + fields));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::string path_;
};

TEST_F(AirCapture, StationFramesDecodeAsBuilt)
{
    make_vap(IEEE80211_M_STA);
    send_eth(kHostMac, 0x0800, tcp_syn(1000, 10), 5);
    send_eth(kHostMac, 0x8137, ipx(8));
    // An LLC header without SNAP, followed by a 34-byte IPX packet. The 37 bytes go into the type
    // field as a length, and llc.type stays empty in the third line.
    Bytes len_frame = {0xE0, 0xE0, 0x03};
    Bytes p = ipx(4);
    len_frame.insert(len_frame.end(), p.begin(), p.end());
    send_eth(kHostMac, (uint16_t)len_frame.size(), len_frame);
    auto lines = decode("-e wlan.fc.type_subtype -e wlan.fc.ds -e wlan.ra -e wlan.da -e wlan.qos.tid -e wlan.seq "
                        "-e llc.type -e ipx.len");
    ASSERT_EQ(3u, lines.size());
    // 0x0028 is QoS data and 0x01 means towards the AP. Sequence numbers count per TID: the first
    // frame of TID 5 and the first of TID 0 both have 0, and the next of TID 0 has 1.
    EXPECT_EQ("0x0028;0x01;00:0a:4b:45:00:aa;02:11:22:33:44:55;5;0;0x0800;", lines[0]);
    EXPECT_EQ("0x0028;0x01;00:0a:4b:45:00:aa;02:11:22:33:44:55;0;0;0x8137;38", lines[1]);
    EXPECT_EQ("0x0028;0x01;00:0a:4b:45:00:aa;02:11:22:33:44:55;0;1;;34", lines[2]);
}

TEST_F(AirCapture, NonQosAndFourAddressFramesDecodeAsBuilt)
{
    make_vap(IEEE80211_M_STA);
    vap_->iv_flags_ext |= 0x1;   // four-address frames for bridged sources
    // Without the QoS flag the frames go out as plain data, type 0x0020.
    bss_->ni_flags &= ~(uint32_t)IEEE80211_NODE_QOS;
    Mac me;
    std::memcpy(me.data(), vap_->iv_myaddr, 6);
    for (const Mac& sa : {me, kSta2Mac}) {   // the vap's own source, then a bridged one
        Bytes e(kHostMac.begin(), kHostMac.end());
        e.insert(e.end(), sa.begin(), sa.end());
        e.push_back(0x08);
        e.push_back(0x00);
        Bytes ip = tcp_syn(sa[5], 0);
        e.insert(e.end(), ip.begin(), ip.end());
        ASSERT_EQ(0, wlan_vap_send(vap_, tx_bytes(e)));
    }
    auto lines = decode("-e wlan.fc.type_subtype -e wlan.fc.ds -e wlan.seq -e wlan.sa -e wlan.da -e llc.type");
    ASSERT_EQ(2u, lines.size());
    char own[18];
    std::snprintf(own, sizeof(own), "%02x:%02x:%02x:%02x:%02x:%02x", me[0], me[1], me[2], me[3], me[4], me[5]);
    // Only the bridged source needs the fourth address, shown by both direction bits (0x03). The
    // two frames share one sequence counter.
    EXPECT_EQ("0x0020;0x01;256;" + std::string(own) + ";02:11:22:33:44:55;0x0800", lines[0]);
    EXPECT_EQ("0x0020;0x03;257;00:0a:4b:45:00:52;02:11:22:33:44:55;0x0800", lines[1]);
}

TEST_F(AirCapture, AmsduSubframesDecode)
{
    make_vap(IEEE80211_M_STA);
    bss_->ni_flags |= IEEE80211_NODE_HT;
    table().amsdu_tids = {0};
    table().node_rx_rate_kbps = 100000;
    ic()->ic_addba_mode = 1;   // no automatic ADDBA request on the air
    // Each frame is 14 + 40 + 20 = 74 bytes, small enough to be staged, while the 254-byte one
    // below is not. No time is run, so the flush comes from that frame and not from the staging
    // timer.
    for (uint16_t port = 2000; port < 2003; port++)
        send_eth(kHostMac, 0x0800, tcp_syn(port, 20));
    send_eth(kHostMac, 0x0800, tcp_syn(2003, 200));   // too large: flushes the A-MSDU first
    auto lines = decode("-e wlan.qos.amsdupresent -e tcp.srcport");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("1;2000,2001,2002", lines[0]);
    EXPECT_EQ("0;2003", lines[1]);
}

}  // namespace
}  // namespace adapter_test
