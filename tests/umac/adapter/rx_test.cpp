// The receive path from the device layer's indication: length checks, the
// node by key index or transmitter, the reorder engine, frames without a
// node, validation, the receive guard, filters and duplicate detection.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_power.h"
#include "tests/umac/adapter/txrx_fixture.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace adapter_test {
namespace {

// The tests start from a ready station vap and feed frames in one of two ways. indicate() goes
// through the device callback with an FCS appended, so node lookup and reordering take part.
// Direct calls of ieee80211_rx_vap_frame name the node themselves and append no FCS. Results are
// read from what port_ was handed and from the vap and radio counters.
class Receive : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_STA);
        // Off the home channel only data frames on the BSS channel are filtered.
        ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state & ~(uint32_t)IEEE80211_SCAN_STATE_ON_HOME;
    }
    // Indicates the bytes (plus fcs bytes of FCS) through callback 16.
    int32_t indicate(Bytes bytes, uint16_t keyix = 255, size_t fcs = 4)
    {
        // The FCS bytes count towards the length the receive path checks but are gone from what
        // the port gets: a 16-byte frame is indicated as 20 bytes and delivered as 16.
        bytes.insert(bytes.end(), fcs, 0xEE);
        kel_rx_ind ind{};
        ind.ri_rssi = 40;
        ind.ri_rate = 108;
        return dev().cb->rx_indicate(dev().upper, rx_frame(bytes), &ind, keyix);
    }
    // A default call on a 24-byte header gives 24 + 8 + 20 = 52 bytes: the header, the LLC/SNAP
    // header with the type, then the payload.
    Bytes data(const Hdr& h, uint16_t type = 0x0800, size_t payload = 20)
    {
        Bytes b = header_bytes(h);
        Bytes llc = llc_snap(type);
        b.insert(b.end(), llc.begin(), llc.end());
        b.insert(b.end(), payload, 0x42);
        return b;
    }
    // The counters are kept per radio mode. The mask keeps the index within 0 to 15.
    ieee80211_dp_stats& phy() { return ic()->ic_dp.phy_stats[ic()->ic_curmode & 15]; }
};

TEST_F(Receive, NineteenBytesAreFreedTwentyPassWithoutTheirFcs)
{
    // An RTS is a whole frame in 16 bytes: frame control, duration, receiver and transmitter, 2 +
    // 2 + 6 + 6. With 4 bytes of FCS it is exactly the 20 bytes that pass.
    Bytes rts = {0xB4, 0x00, 0, 0};
    rts.insert(rts.end(), me_.begin(), me_.end());
    rts.insert(rts.end(), kApMac.begin(), kApMac.end());
    // 19 bytes whose first 16 name the AP as transmitter.
    const Bytes data = header_bytes(from_ap());
    // 16 header bytes plus 3 of FCS make 19, one below the limit. The transmitter address is
    // complete in them, so a node lookup would have found the AP.
    EXPECT_EQ(-1, indicate(Bytes(data.begin(), data.begin() + 16), 255, 3));
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_TRUE(dev().rx_stats_updates.empty()) << "freed before its node was looked for";
    indicate(rts);
    ASSERT_EQ(1u, port_.delivered.size());
    EXPECT_EQ(4u, port_.delivered[0].type);
    EXPECT_EQ(16u, port_.delivered[0].bytes.size());
    EXPECT_EQ(1u, vap_->iv_dp.rx_ctl);
}

// The frame names the AP as transmitter while map slot 5 holds another station's node, so the two
// ways of finding a node give different answers and ni_chwidth shows which was used.
TEST_F(Receive, TheKeyIndexMapBeatsTheAddressAndOutOfRangeIndexesCountAsNone)
{
    ieee80211_node* other = make_peer(vap_, kSta2Mac);
    // The map slot holds a reference of its own. The end of the test clears the slot before
    // dropping that reference, so the map does not keep pointing at a node it no longer holds.
    kr()->keyix_node[5] = ieee80211_node_addref(other);
    set_ready(vap_);
    // An HT channel-width notice marks the node the action receive was
    // handed.
    for (ieee80211_node* n : {other, bss_}) {
        n->ni_flags = (n->ni_flags | IEEE80211_NODE_HT) & ~(uint32_t)IEEE80211_NODE_NOHT;
        memcpy(n->ni_bssid, kApMac.data(), 6);
        // Both nodes start at 0 and the notice carries 1, so a changed value can come from the
        // frame alone.
        n->ni_chwidth = 0;
    }
    Hdr h = from_ap();
    h.fc0 = 0xD0;   // action: management receive hands it to the action handler with its node
    h.fc1 = 0;
    h.a3 = kApMac;
    std::vector<uint8_t> f = header_bytes(h);
    // Category 7 is HT, action 0 is the channel-width notice, and the last byte is the width value
    // that should turn up in ni_chwidth.
    f.insert(f.end(), {7, 0, 1});
    indicate(f, 5);
    EXPECT_EQ(1u, other->ni_chwidth);
    EXPECT_EQ(0u, bss_->ni_chwidth);
    indicate(f, 200);
    EXPECT_EQ(1u, bss_->ni_chwidth) << "an index past the map is no index";
    kr()->keyix_node[5] = nullptr;
    ieee80211_node_unref(other);
}

TEST_F(Receive, TheReorderEngineKeepsFramesOfAnHtPeerUntilItDeliversThem)
{
    table().rx_aggr = true;
    indicate(data(from_ap()));
    EXPECT_EQ(1u, port_.delivered.size()) << "a non-HT peer's frame goes up at once";
    // The last recorded update is 0 for the frame that went straight up and 1 for the one the
    // reorder engine kept.
    EXPECT_EQ(0u, dev().rx_stats_updates.back());
    bss_->ni_flags |= IEEE80211_NODE_HT;
    // Sequence control 0x110 is sequence number 17, fragment 0. The node now counts as HT, so the
    // delivered count stays at 1 until the device layer hands the frame back.
    indicate(data(from_ap(0x110)));
    EXPECT_EQ(1u, port_.delivered.size());
    EXPECT_EQ(1u, dev().rx_stats_updates.back());
    dev().redeliver_rx();
    EXPECT_EQ(2u, port_.delivered.size());
}

// Each vap has to get a buffer of its own. The allocation count shows how many copies were made,
// and the per-vap management counters show who examined the frame.
TEST_F(Receive, AFrameWithoutANodeGoesToEveryVapTheLastGetsItsOwn)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* ap_bss = ieee80211_alloc_node(&ic()->ic_sta, ap, ap->iv_myaddr);
    ieee80211_vap_set_bss_node(ap_bss);
    set_ready(ap);
    wlan_vap_set_os_ctx(ap, vap_->iv_os_ctx);
    // Both vaps report to the same port, so delivered counts the frames of the two together.
    wlan_vap_set_os_port(ap, &port_);
    Hdr h;
    h.fc0 = 0x40;   // probe request from a stranger
    h.fc1 = 0;
    h.a1 = kBroadcast;
    h.a2 = kSta2Mac;
    h.a3 = kBroadcast;
    // rx_frame itself allocates a buffer for the indicated frame. The expected growth is therefore
    // 1 for the frame plus the number of copies, here 1 + 1.
    size_t frames = kel_fake::wbuf_pool().rx_alloc_sizes.size();
    indicate(header_bytes(h));
    EXPECT_EQ(2u, port_.delivered.size());
    EXPECT_EQ(frames + 2, kel_fake::wbuf_pool().rx_alloc_sizes.size()) << "one copy: the last vap got the frame";
    // Both vaps judged it: the station refuses probe requests, the access
    // point finds no rates in it.
    EXPECT_EQ(1u, vap_->iv_mgmt_rx.stats.is_rx_tooshort);
    // The probe request is a bare header without any elements, so the access point gets as far as
    // looking for the rates and misses them.
    EXPECT_EQ(1u, ap->iv_mgmt_rx.stats.is_rx_elem_missing);
    port_.delivered.clear();

    ieee80211_vap* mon = create_vap(IEEE80211_M_MONITOR);
    ieee80211_node* mon_bss = ieee80211_alloc_node(&ic()->ic_sta, mon, mon->iv_myaddr);
    ieee80211_vap_set_bss_node(mon_bss);
    set_ready(mon);
    wlan_vap_set_os_ctx(mon, vap_->iv_os_ctx);
    wlan_vap_set_os_port(mon, &port_);

    h.seqctl = 0x110;
    const uint64_t copies = kel_fake::wbuf_pool().rx_alloc_sizes.size();
    indicate(header_bytes(h));
    EXPECT_EQ(2u, port_.delivered.size()) << "station and access point; the monitor vap gets nothing";
    EXPECT_EQ(2u, vap_->iv_mgmt_rx.stats.is_rx_tooshort);
    EXPECT_EQ(2u, ap->iv_mgmt_rx.stats.is_rx_elem_missing);
    EXPECT_EQ(0u, mon->iv_mgmt_rx.stats.is_rx_tooshort + mon->iv_mgmt_rx.stats.is_rx_elem_missing);
    // The sum is 1 indicated frame + 2 copies = 3.
    EXPECT_EQ(copies + 3, kel_fake::wbuf_pool().rx_alloc_sizes.size())
        << "the monitor vap came last: the other two got copies and the frame itself was freed";
    EXPECT_TRUE(port_.monitored.empty());
}

TEST_F(Receive, ShortOrForeignVersionFramesAreFreedWithResultMinusOne)
{
    Bytes small(15, 0);
    small[0] = 0x08;
    // The status pointer is null here, so this call relies on the length being refused before the
    // status is needed.
    EXPECT_EQ(-1, ieee80211_rx_vap_frame(bss_, rx_frame(small), nullptr));
    Bytes v1 = data(from_ap());
    // The low two bits of the first byte are the protocol version: 0x08 becomes 0x09, still a data
    // frame but of version 1.
    v1[0] |= 1;
    ieee80211_rx_status rs{};
    EXPECT_EQ(-1, ieee80211_rx_vap_frame(bss_, rx_frame(v1), &rs));
    // A data frame too short for its sequence control, or for its QoS control.
    const Bytes full = header_bytes(from_ap());
    // Sequence control lies in bytes 22 and 23, so a frame cut at 20 ends before it.
    EXPECT_EQ(-1, ieee80211_rx_vap_frame(bss_, rx_frame(Bytes(full.begin(), full.begin() + 20)), &rs));
    Hdr q = from_ap();
    // The subtype now promises a QoS control field at bytes 24 and 25, but header_bytes still
    // writes the plain 24-byte header.
    q.fc0 = 0x88;
    EXPECT_EQ(-1, ieee80211_rx_vap_frame(bss_, rx_frame(header_bytes(q)), &rs));
    EXPECT_TRUE(port_.delivered.empty());
}

TEST_F(Receive, RetriesOfTheSameSequenceAreDuplicatesQosNullNever)
{
    // Sequence control 0x230 is sequence number 35, fragment 0. Three copies go in: the first is
    // delivered, the second raises the duplicate count to 1, and the third raises it to 2 and the
    // repeated count to 1.
    Hdr h = from_ap(0x230);
    indicate(data(h));
    h.fc1 |= 0x08;   // Retry
    indicate(data(h));
    EXPECT_EQ(1u, phy().c[IEEE80211_PMS_RX_DUP]);
    EXPECT_EQ(0u, phy().c[IEEE80211_PMS_RX_DUP_REPEATED]);
    indicate(data(h));
    EXPECT_EQ(2u, phy().c[IEEE80211_PMS_RX_DUP]);
    EXPECT_EQ(1u, phy().c[IEEE80211_PMS_RX_DUP_REPEATED]) << "a third copy";
    EXPECT_EQ(1u, port_.delivered.size());

    Hdr n = from_ap(0x240);
    // 0xC8 is a QoS null frame. Both copies carry Retry and the same sequence control and TID, so
    // the subtype alone keeps the count at 2.
    n.fc0 = 0xC8;
    n.qos = true;
    n.pad = 2;
    n.fc1 |= 0x08;
    indicate(header_bytes(n));
    indicate(header_bytes(n));
    EXPECT_EQ(2u, phy().c[IEEE80211_PMS_RX_DUP]) << "QoS null is never a duplicate";
}

// Duplicate detection on an access point, where senders without a node of
// their own share the BSS node: each case sends a frame, then a retry of a
// frame with the same sequence control; the second is a duplicate only in
// the same slot from the same transmitter.
class ApDuplicates : public Receive {
protected:
    void SetUp() override
    {
        // This calls the base fixture and not Receive::SetUp, which would make a station vap and
        // take the scanner off the home channel.
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_HOSTAP);
        ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_ON_HOME;
    }
    // ta points at one of the address constants and is not owned. The TID reaches the frame for
    // kind 'q' alone, as the other headers have no QoS field.
    struct Frame {
        const Mac* ta;
        uint8_t kind;   // 'd' non-QoS data, 'q' QoS data, 'm' management (probe request)
        uint8_t tid;
    };
    Bytes frame(const Frame& f, uint16_t seqctl, bool retry)
    {
        Hdr h;
        h.a1 = me_;
        h.a2 = *f.ta;
        h.seqctl = seqctl;
        if (f.kind == 'm') {
            h.fc0 = 0x40;
            h.fc1 = 0;
            h.a3 = kBroadcast;
        } else {
            h.fc0 = f.kind == 'q' ? 0x88 : 0x08;
            h.fc1 = 0x01;
            h.a3 = kSta2Mac;
            h.qos = f.kind == 'q';
            h.qos0 = f.tid;
            // A QoS header is 26 bytes, and two bytes of padding bring it to 28.
            h.pad = h.qos ? 2 : 0;
        }
        if (retry)
            h.fc1 |= 0x08;
        Bytes b = header_bytes(h);
        if (f.kind != 'm') {
            Bytes llc = llc_snap(0x0800);
            b.insert(b.end(), llc.begin(), llc.end());
            b.insert(b.end(), 20, 0x42);
        }
        return b;
    }
};

TEST_F(ApDuplicates, EachSlotAndTransmitterKeepsItsOwnLastSequence)
{
    struct {
        const char* desc;
        Frame first, retry;
        bool dup;
    } cases[] = {
        {"same sender, non-QoS data", {&kStaMac, 'd', 0}, {&kStaMac, 'd', 0}, true},
        {"same sender, QoS data, same TID", {&kStaMac, 'q', 3}, {&kStaMac, 'q', 3}, true},
        {"QoS data, another TID", {&kStaMac, 'q', 3}, {&kStaMac, 'q', 4}, false},
        {"QoS data, then non-QoS data", {&kStaMac, 'q', 0}, {&kStaMac, 'd', 0}, false},
        {"non-QoS data, then management", {&kStaMac, 'd', 0}, {&kStaMac, 'm', 0}, false},
        {"same sender, management", {&kStaMac, 'm', 0}, {&kStaMac, 'm', 0}, true},
        {"station B retries station A's non-QoS data", {&kStaMac, 'd', 0}, {&kSta2Mac, 'd', 0}, false},
        {"station B retries station A's QoS data", {&kStaMac, 'q', 5}, {&kSta2Mac, 'q', 5}, false},
        {"station B retries station A's management", {&kStaMac, 'm', 0}, {&kSta2Mac, 'm', 0}, false},
    };
    uint16_t seqctl = 0x100;
    for (const auto& c : cases) {
        // All cases share one BSS node, whose slots remember earlier cases. A step of 0x10 raises
        // the sequence number by one and leaves the fragment at 0: the first case uses 0x110, the
        // next 0x120.
        seqctl = (uint16_t)(seqctl + 0x10);
        // The counter runs on through the cases, so each compares with its own start: the first
        // goes from 0 to 1, the second from 1 to 2, and the third stays at 2.
        const uint64_t before = phy().c[IEEE80211_PMS_RX_DUP];
        // Neither sender has a node: both arrive on the BSS node.
        ieee80211_rx_status rs{};
        ieee80211_rx_vap_frame(bss_, rx_frame(frame(c.first, seqctl, false)), &rs);
        ieee80211_rx_vap_frame(bss_, rx_frame(frame(c.retry, seqctl, true)), &rs);
        EXPECT_EQ(before + (c.dup ? 1 : 0), phy().c[IEEE80211_PMS_RX_DUP]) << c.desc;
    }
}

TEST_F(Receive, ABusyGuardDropsTheFrame)
{
    vap_->iv_rx_guard = 1;
    ieee80211_rx_status rs{};
    // The result 8 tells this drop from the -1 of a malformed frame.
    EXPECT_EQ(8, ieee80211_rx_vap_frame(bss_, rx_frame(data(from_ap())), &rs));
    EXPECT_TRUE(port_.delivered.empty());
    vap_->iv_rx_guard = 0;
}

TEST_F(Receive, AStationDropsAForeignBeaconAfterTheScanTableSawIt)
{
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_ON_HOME;   // management frames are filtered at home
    Hdr h;
    h.fc0 = 0x80;
    h.fc1 = 0;
    h.a1 = kBroadcast;
    h.a2 = kSta2Mac;   // another BSS
    h.a3 = kSta2Mac;
    Bytes beacon = header_bytes(h);
    const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0,   // time stamp, interval, ESS
                        0, 3, 'k', 'e', 'l', 1, 1, 0x82};          // SSID, rates
    beacon.insert(beacon.end(), body.begin(), body.end());
    indicate(beacon);
    int seen = 0;
    // The callback counts the entries for this address and returns 0, so a result of 1 means there
    // is exactly one.
    wlan_scan_table_iterate_macaddr(
        vap_, kSta2Mac.data(), [](void* arg, ieee80211_scan_entry*) { return ++*(int*)arg, 0; }, &seen);
    EXPECT_EQ(1, seen) << "the scan table took the foreign beacon";
    EXPECT_TRUE(port_.delivered.empty());
    // The beacon went to the broadcast address and is counted in stats[1], not in stats[0].
    EXPECT_EQ(1u, vap_->iv_dp.stats[1].c[IEEE80211_DPS_RX_DISCARD]);
    h.a2 = kApMac;
    h.a3 = kApMac;
    beacon = header_bytes(h);
    beacon.insert(beacon.end(), body.begin(), body.end());
    indicate(beacon);
    EXPECT_EQ(1u, port_.delivered.size()) << "its own BSS's beacon goes up";
}

TEST_F(Receive, AnAccessPointHearsEachPowerManagementChangeOnce)
{
    // The station vap from SetUp has to go first, as the test needs an access point with an
    // associated peer.
    reset_vaps();
    make_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* sta = make_peer(vap_, kStaMac);
    Hdr h;
    h.fc0 = 0x48;   // null data
    // 0x01 is to the DS and 0x10 is the power management bit, which says the station is going to
    // sleep.
    h.fc1 = 0x01 | 0x10;
    h.a1 = Mac{};
    std::memcpy(h.a1.data(), vap_->iv_myaddr, 6);
    h.a2 = kStaMac;
    h.a3 = h.a1;
    ieee80211_rx_status rs{};
    ieee80211_rx_vap_frame(sta, rx_frame(header_bytes(h)), &rs);
    EXPECT_EQ(1, vap_->iv_ps_sta);
    EXPECT_TRUE(sta->ni_flags & 0x10) << "asleep";
    // With a new sequence number the frame cannot pass for a copy of the last one. The count stays
    // at 1 because the power management bit did not change.
    h.seqctl = 0x110;
    ieee80211_rx_vap_frame(sta, rx_frame(header_bytes(h)), &rs);
    EXPECT_EQ(1, vap_->iv_ps_sta) << "no change, counted once";
    h.fc1 = 0x01;   // awake again
    h.seqctl = 0x120;
    ieee80211_rx_vap_frame(sta, rx_frame(header_bytes(h)), &rs);
    EXPECT_EQ(0, vap_->iv_ps_sta);
    EXPECT_FALSE(sta->ni_flags & 0x10);
}

}  // namespace
}  // namespace adapter_test
