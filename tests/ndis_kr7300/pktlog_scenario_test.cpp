// The packet log of the whole driver on the simulated kr7300, driven only
// through the host: the maker's private queries start the log and read its
// stream after data each way with a scripted access point; every transmit
// and receive record names a frame the air carried (frame control,
// sequence, address tails), and the capture decodes cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

// The test issues the three queries in this order: start, header, then records. The header read
// also stops the log, so the traffic to be checked runs between the first two.
constexpr ULONG kStart = 0xFF500000;
constexpr ULONG kHeader = 0xFF500001;
constexpr ULONG kRecords = 0xFF500002;
// The size of the buffer handed to the records query, and so the upper bound for what it may
// report written.
constexpr size_t kRingSize = 0x100000;

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because shifting it by 24 as a signed int could run
// into the sign bit.
uint32_t u32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// Frame control without the retry bit, sequence number, BSSID, source and
// destination tails.
using Key = std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>;

// One log entry without its 12-byte header, from which only the type is kept.
struct Record {
    uint16_t type;
    std::vector<uint8_t> body;
};

// Gives 0xEEFF for the address below, the same order as my_tail in the test. A missing address, an
// empty tshark field, gives 0.
uint16_t tail_of(const std::string& mac)
{
    // "aa:bb:cc:dd:ee:ff": the last two octets.
    if (mac.size() < 17)
        return 0;
    return (uint16_t)(std::stoul(mac.substr(12, 2), nullptr, 16) << 8 | std::stoul(mac.substr(15, 2), nullptr, 16));
}

class PktlogScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        // The process id keeps test processes running side by side from writing the same capture.
        pcap_ = "/tmp/kel_pktlog_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.pcap_path = pcap_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
        // The scenario goes before the OS layer's memory and globals that its driver uses. The
        // test may already have reset it, which makes this a no-op.
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    // Walks the stream header by header, with the type at offset 4 and the body length at offset
    // 6. A 76-byte body at 0 puts the next header at 88. The length must not exceed the stream's
    // size; a last record that doesn't fit is dropped.
    std::vector<Record> split(const std::vector<uint8_t>& stream, size_t length)
    {
        std::vector<Record> out;
        for (size_t at = 0; at + 12 <= length;) {
            const uint16_t type = u16(&stream[at + 4]);
            const int16_t len = (int16_t)u16(&stream[at + 6]);
            EXPECT_GE(len, 0);
            if (len < 0 || at + 12 + (size_t)len > length)
                break;
            out.push_back({type, std::vector<uint8_t>(stream.begin() + at + 12, stream.begin() + at + 12 + len)});
            at += 12 + (size_t)len;
        }
        return out;
    }
    // Reads the first 10 bytes of the body, so callers check its size first. The shift drops the
    // 4-bit fragment number: 0x1230 becomes sequence 0x123.
    static Key key_of(const std::vector<uint8_t>& body)
    {
        return Key{(uint16_t)(u16(&body[0]) & ~0x0800), (uint16_t)(u16(&body[2]) >> 4), u16(&body[4]), u16(&body[6]),
                   u16(&body[8])};
    }

    std::string pcap_;
    std::unique_ptr<kelsim::Scenario> scenario_;
};

TEST_F(PktlogScenario, ThePrivateQueriesStartAndReadALogOfEveryFrameOnTheAir)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();

    std::vector<uint8_t> none(4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kStart, none));
    const kelsim::TrafficResult t = scenario_->exchange(12, 4, 30);
    EXPECT_TRUE(t.ok());

    std::vector<uint8_t> head(7);
    EXPECT_NE(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kHeader, head)) << "7 bytes are too few";
    head.assign(8, 0);
    ULONG written = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kHeader, head, &written));
    ASSERT_EQ(8u, written);
    EXPECT_EQ(7735225u, u32(&head[0]));
    EXPECT_EQ(10010u, u32(&head[4]));
    // Stopped by the header read: what follows is not logged.
    EXPECT_TRUE(scenario_->exchange(3, 3, 30).ok());

    std::vector<uint8_t> stream(kRingSize);
    written = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, kRecords, stream, &written));
    ASSERT_GT(written, 0u);
    ASSERT_LE(written, kRingSize);
    const std::vector<Record> records = split(stream, written);
    const sim_peers::Mac me = scenario_->chip_mac();
    const uint16_t my_tail = (uint16_t)(me[4] << 8 | me[5]);

    // Multisets, so that the sizes count records even when a retransmission repeats a key.
    std::multiset<Key> sent_data, heard;
    size_t tx_ctrl = 0, tx_status = 0, rx = 0;
    for (const Record& r : records) {
        if (r.type == 0) {
            ASSERT_EQ(76u, r.body.size());
            tx_ctrl++;
            // Bits 2 and 3 of the frame control are the frame type: 0x88 (QoS data) passes, 0xB0
            // (authentication) does not.
            if ((r.body[0] & 0x0C) == 0x08)
                sent_data.insert(key_of(r.body));
        } else if (r.type == 1) {
            ASSERT_EQ(40u, r.body.size());
            tx_status++;
        } else if (r.type == 2) {
            ASSERT_EQ(72u, r.body.size());
            rx++;
            // Records with 0xFFFF here count as received but are not looked up on the air.
            if (u16(&r.body[0]) != 0xFFFF)
                heard.insert(key_of(r.body));
        }
    }
    EXPECT_GE(tx_ctrl, 12u) << "every frame up";
    EXPECT_GE(tx_status, 12u);
    EXPECT_GE(rx, 12u) << "every frame down";
    EXPECT_GE(sent_data.size(), 12u);

    // Destroying the scenario closes the capture before tshark reads it; the chip's address was
    // copied out above for this reason.
    scenario_.reset();   // the capture complete
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "no tshark to read the air";
    // Every frame of the air: frame control, sequence, BSSID, source and destination.
    std::set<Key> sent_on_air, to_me_on_air;
    for (const std::string& line : kel_test::run_lines(
             "tshark -r " + pcap_ +
             " -T fields -E separator=, -e wlan.fc -e wlan.seq -e wlan.bssid -e wlan.sa -e wlan.da -e wlan.ta -e wlan.ra"
             " 2>/dev/null")) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ',');)
            f.push_back(part);
        // Acknowledgements and other control frames have no sequence number, and std::stoul would
        // throw on the empty field.
        if (f.size() < 7 || f[1].empty())
            continue;
        const uint16_t fc_be = (uint16_t)std::stoul(f[0], nullptr, 16);   // shown as byte 0, byte 1
        // Swapped to match the records' little-endian reading, retry bit cleared: 0x8809 becomes
        // 0x0988, then 0x0188.
        const uint16_t fc = (uint16_t)(((fc_be >> 8) | (fc_be << 8)) & ~0x0800);
        const Key k{fc, (uint16_t)std::stoul(f[1]), tail_of(f[2]), tail_of(f[3]), tail_of(f[4])};
        if (tail_of(f[5]) == my_tail)
            sent_on_air.insert(k);
        if (tail_of(f[6]) == my_tail || f[6] == "ff:ff:ff:ff:ff:ff")
            to_me_on_air.insert(k);
    }
    // Checked one way only: the air also carries frames from before the log started, such as the
    // association.
    for (const Key& k : sent_data)
        EXPECT_TRUE(sent_on_air.count(k)) << "a transmit record of a frame the air never carried: fc "
                                           << std::hex << std::get<0>(k) << " seq " << std::dec << std::get<1>(k);
    for (const Key& k : heard)
        EXPECT_TRUE(to_me_on_air.count(k)) << "a receive record of a frame the air never carried: fc " << std::hex
                                            << std::get<0>(k) << " seq " << std::dec << std::get<1>(k);
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_).substr(0, 400)) << "malformed frames or expert errors";
    // A failed run keeps its capture for inspection.
    if (!HasFailure())
        std::remove(pcap_.c_str());
}

}  // namespace
