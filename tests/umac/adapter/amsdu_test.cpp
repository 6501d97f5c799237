// A-MSDU staging in the adapter: which frames join, when an A-MSDU closes,
// the 15 ms flush, the vap's fragmentation threshold, node detach, and the
// subframe layout the device layer receives.
#include "kdl/os/win_nwf/wbuf.h"
#include "tests/umac/adapter/txrx_fixture.h"
#include "umac/adapter/kel_amsdu.h"

namespace adapter_test {
namespace {

class Amsdu : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_STA);
        bss_->ni_flags |= IEEE80211_NODE_HT;
        table().amsdu_tids = {0};
        table().node_rx_rate_kbps = 100000;   // slow enough to aggregate
        ic()->ic_addba_mode = 1;              // no automatic ADDBA request among the frames
    }
    // A TCP/IPv4 Ethernet frame of len bytes to the host behind the AP.
    wbuf* tcp(size_t len, uint8_t fill = 0x5A)
    {
        wbuf* b = eth_frame(kHostMac, kStaMac, 0x0800, len - 14, fill);
        b->data[14 + 9] = 6;
        return b;
    }
    void send(wbuf* b) { ASSERT_EQ(0, wlan_vap_send(vap_, b)); }
};

TEST_F(Amsdu, AHundredByteFrameIsStagedAndALargerOneFlushesItFirst)
{
    send(tcp(100));
    EXPECT_TRUE(dev().tx.empty()) << "staged";
    EXPECT_EQ(1u, port_.completed.size()) << "the absorbed frame completes to the OS";
    EXPECT_EQ(0u, port_.completed[0]);
    send(tcp(101, 0x77));
    ASSERT_EQ(2u, dev().tx.size());
    EXPECT_EQ(0x80, dev().tx[0].bytes[24] & 0x80) << "the A-MSDU goes first";
    EXPECT_EQ(0x00, dev().tx[1].bytes[24] & 0x80);
    EXPECT_EQ(28u + 8 + 101 - 14, dev().tx[1].bytes.size()) << "then the frame on its own";
}

TEST_F(Amsdu, SubframesJoinWhileTheRuleHoldsAndTheBreakingFrameClosesIt)
{
    const uint32_t max = ic()->ic_amsdu_max;
    ASSERT_EQ(1600u, max);
    const uint32_t len = 98, padded = 100;
    uint32_t staged = 14 + padded + 8;   // the Ethernet header, then the first subframe
    send(tcp(len));
    int frames = 1;
    while (padded + staged + 100 < max) {
        send(tcp(len));
        staged += padded + 8;
        frames++;
        ASSERT_TRUE(dev().tx.empty()) << frames;
    }
    send(tcp(len));   // breaks the rule: joins with its exact length and the A-MSDU goes
    frames++;
    ASSERT_EQ(1u, dev().tx.size());
    const Bytes& f = dev().tx[0].bytes;
    EXPECT_EQ(28u + (staged - 14) + len + 8, f.size());
    // Walk the subframes: each starts on a multiple of 4 and carries DA, SA,
    // its length and RFC 1042 SNAP.
    size_t at = 28;
    int count = 0;
    while (at + 14 <= f.size()) {
        EXPECT_EQ(Bytes(kHostMac.begin(), kHostMac.end()), Bytes(f.begin() + at, f.begin() + at + 6));
        const uint32_t msdu = (f[at + 12] << 8) | f[at + 13];
        EXPECT_EQ(llc_snap(0x0800), Bytes(f.begin() + at + 14, f.begin() + at + 22));
        at += 14 + msdu;
        count++;
    }
    EXPECT_EQ(frames, count);
    EXPECT_EQ(f.size(), at) << "the last subframe closes the frame";
}

TEST_F(Amsdu, TheStagingTimerSendsWithin15Ms)
{
    send(tcp(60));
    plat::run_for_ms(14);
    EXPECT_TRUE(dev().tx.empty());
    plat::run_for_ms(1);
    EXPECT_EQ(1u, dev().tx.size());
    plat::run_for_ms(30);
    EXPECT_EQ(1u, dev().tx.size()) << "the timer does not re-arm itself";
}

TEST_F(Amsdu, FragmentationThreshold2345NeverAggregates2346Does)
{
    vap_->iv_dp.frag_threshold = 2345;
    send(tcp(60));
    EXPECT_EQ(1u, dev().tx.size());
    vap_->iv_dp.frag_threshold = 2346;
    send(tcp(60));
    EXPECT_EQ(1u, dev().tx.size());
}

TEST_F(Amsdu, OnlyTcpOverIpv4OfAnAggregatingTidJoins)
{
    wbuf* udp = tcp(60);
    udp->data[14 + 9] = 17;
    send(udp);
    EXPECT_EQ(1u, dev().tx.size());
    wbuf* other_tid = tcp(60);
    other_tid->tid = 3;
    send(other_tid);
    EXPECT_EQ(2u, dev().tx.size());
}

TEST_F(Amsdu, AFastQuietPeerGetsNoAggregation)
{
    table().node_rx_rate_kbps = 162001;
    send(tcp(60));   // staged: the entry was empty
    send(tcp(60));   // not worth it: closes the A-MSDU at once
    EXPECT_EQ(1u, dev().tx.size());
    table().txq_depth[kr()->ac_qnum[0]] = 1;
    send(tcp(60));
    send(tcp(60));
    EXPECT_EQ(1u, dev().tx.size()) << "frames wait on the queue: aggregate";
}

TEST_F(Amsdu, NodeDetachFailsTheStagedAmsdus)
{
    send(tcp(60));
    port_.completed.clear();
    kel_amsdu_node_detach(kr(), bss_);
    ASSERT_EQ(1u, port_.completed.size());
    EXPECT_EQ(IEEE80211_TX_ERROR, port_.completed[0]);
    EXPECT_EQ(nullptr, kr()->amsdu_first) << "no entry of it stays listed";
    plat::run_for_ms(20);
    EXPECT_TRUE(dev().tx.empty());
}

TEST_F(Amsdu, TheDrainFailsWhatIsStaged)
{
    send(tcp(60));
    port_.completed.clear();
    kel_amsdu_drain(kr());
    ASSERT_EQ(1u, port_.completed.size());
    EXPECT_EQ(IEEE80211_TX_ERROR, port_.completed[0]);
    EXPECT_EQ(nullptr, kr()->amsdu_first);
}

}  // namespace
}  // namespace adapter_test
