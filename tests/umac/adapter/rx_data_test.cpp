// Data frame receive processing: Ethernet conversion, A-MSDU split,
// reassembly and its ageing, privacy filters, the station's checks and
// events, the access point's source checks and forwarding.
#include <tuple>
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_sta_mgmt.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "tests/umac/adapter/txrx_fixture.h"

namespace adapter_test {
namespace {

// Feeds hand-built 802.11 data frames into the receive path and checks what comes out: frames
// delivered or forwarded at the port, the vap's counters, the node's pending fragment and the
// events raised. The fixtures build on each other: a station vap first, then delivery of raw
// 802.11 frames for reassembly, then a software CCMP key pair, while the access point fixture sets
// up its own vap with two peers. Events are collected in one global list that the station set-up
// empties, so a test counts only its own.
struct EventSeen {
    uint32_t type;
    uint32_t u;
};
std::vector<EventSeen> g_events;
void record_event(ieee80211_vap*, ieee80211_txrx_event* ev, void*) { g_events.push_back({ev->type, ev->u}); }

class DataRx : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        g_events.clear();
        make_vap(IEEE80211_M_STA);
    }
    // The result is the 8-byte LLC/SNAP header plus the payload, so its length is payload + 8.
    // Callers that need a given total pass that total less 8.
    Bytes body(uint16_t type, size_t payload, uint8_t fill = 0x42, uint8_t oui2 = 0)
    {
        Bytes b = llc_snap(type, oui2);
        b.insert(b.end(), payload, fill);
        return b;
    }
    // Takes the frame through the vap's normal receive entry with a zeroed status, so a test's
    // outcome depends only on the header and the body.
    void rx(ieee80211_node* ni, const Hdr& h, const Bytes& b)
    {
        ieee80211_rx_status rs{};
        ieee80211_rx_vap_frame(ni, rx_data(h, b), &rs);
    }
    // Builds the 14-byte Ethernet header expected at the port. The type or length goes high byte
    // first, as on the wire.
    static Bytes eth(const Mac& da, const Mac& sa, uint16_t type)
    {
        Bytes b(da.begin(), da.end());
        b.insert(b.end(), sa.begin(), sa.end());
        b.push_back((uint8_t)(type >> 8));
        b.push_back((uint8_t)type);
        return b;
    }
};

TEST_F(DataRx, Rfc1042BecomesEthernetIiAndIpxKeepsItsLlc)
{
    rx(bss_, from_ap(), body(0x0800, 20));
    ASSERT_EQ(1u, port_.delivered.size());
    const Bytes& e = port_.delivered[0].bytes;
    // The type is compared in network byte order: the bytes 08 00 read on a little-endian host
    // give 8.
    EXPECT_EQ(8u, port_.delivered[0].type);
    ASSERT_EQ(14u + 20, e.size());
    EXPECT_EQ(eth(me_, kHostMac, 0x0800), Bytes(e.begin(), e.begin() + 14));
    EXPECT_EQ(0x42, e[14]);

    // Sequence control keeps the fragment number in its low four bits, so 0x110 is the next whole
    // frame after 0x100.
    rx(bss_, from_ap(0x110), body(0x8137, 20));
    ASSERT_EQ(2u, port_.delivered.size());
    const Bytes& x = port_.delivered[1].bytes;
    // For IPX the LLC header stays and the Ethernet type field carries a length instead: 8 header
    // bytes plus 20 of payload make 28.
    ASSERT_EQ(14u + 8 + 20, x.size());
    EXPECT_EQ(eth(me_, kHostMac, 28), Bytes(x.begin(), x.begin() + 14)) << "a length field";
    EXPECT_EQ(llc_snap(0x8137), Bytes(x.begin() + 14, x.begin() + 22));
    EXPECT_EQ(2u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_DELIVERED]);
}

TEST_F(DataRx, AnAmsduOfTwoSubframesGivesTwoDeliveries)
{
    Hdr h = from_ap();
    // 0x88 is a QoS data frame, and bit 0x80 of the QoS field announces an A-MSDU. The pad fills
    // the 26-byte QoS header up to 28.
    h.fc0 = 0x88;
    h.qos = true;
    h.qos0 = 0x80;
    h.pad = 2;
    Bytes b;
    // Writes one subframe: two addresses, a big-endian length, then the MSDU. The length counts
    // the LLC header, so 100 means 92 bytes of payload, delivered as 14 + 92.
    auto sub = [&](const Mac& da, size_t msdu, uint8_t fill) {
        b.insert(b.end(), da.begin(), da.end());
        b.insert(b.end(), kHostMac.begin(), kHostMac.end());
        b.push_back((uint8_t)(msdu >> 8));
        b.push_back((uint8_t)msdu);
        Bytes m = body(0x0800, msdu - 8, fill);
        b.insert(b.end(), m.begin(), m.end());
    };
    sub(me_, 100, 0x11);
    b.insert(b.end(), 2, 0);   // 114 rounded to 116
    // The last subframe needs no padding after it. Only a following subframe has to start on a
    // multiple of four.
    sub(me_, 50, 0x22);
    rx(bss_, h, b);
    ASSERT_EQ(2u, port_.delivered.size());
    EXPECT_EQ(14u + 92, port_.delivered[0].bytes.size());
    EXPECT_EQ(0x11, port_.delivered[0].bytes.back());
    EXPECT_EQ(14u + 42, port_.delivered[1].bytes.size());
    EXPECT_EQ(0x22, port_.delivered[1].bytes.back());
}

TEST_F(DataRx, AShortAmsduSubframeEndsTheSplit)
{
    Hdr h = from_ap();
    h.fc0 = 0x88;
    h.qos = true;
    h.qos0 = 0x80;
    h.pad = 2;
    Bytes b(me_.begin(), me_.end());
    b.insert(b.end(), kHostMac.begin(), kHostMac.end());
    // Only 28 bytes follow this length field, 8 of LLC and 20 of payload. The split must stop
    // there instead of reading past the end of the frame.
    b.push_back(0x05);   // claims 1280 bytes
    b.push_back(0x00);
    Bytes m = body(0x0800, 20);
    b.insert(b.end(), m.begin(), m.end());
    rx(bss_, h, b);
    EXPECT_TRUE(port_.delivered.empty());
}

class Reassembly : public DataRx {
protected:
    void SetUp() override
    {
        DataRx::SetUp();
        vap_->iv_flags_ext |= 0x10000000;   // deliver 802.11 frames: the header shows
    }
    // All fragments share sequence number 0x50, so n = 2 gives sequence control 0x502. The len
    // argument counts the frame body, LLC header included in fragment 0, but not the 8-byte cipher
    // header put in front of a protected one.
    void frag(uint32_t n, bool more, size_t len, bool prot = false)
    {
        Hdr h = from_ap((uint16_t)(0x500 | n));
        if (more)
            h.fc1 |= 0x04;
        if (prot)
            h.fc1 |= 0x40;
        Bytes b = n == 0 ? body(0x0800, len - 8) : Bytes(len, (uint8_t)(0x30 + n));
        if (prot)
            b.insert(b.begin(), {0xFE, 0, 0, 0, 0, 0, 0, 0});
        rx(bss_, h, b);
    }
};

TEST_F(Reassembly, ThreeFragmentsInOrderAreDeliveredOnceAsFragmentZero)
{
    frag(0, true, 40);
    frag(1, true, 40);
    EXPECT_TRUE(port_.delivered.empty());
    frag(2, false, 20);
    ASSERT_EQ(1u, port_.delivered.size());
    const Bytes& f = port_.delivered[0].bytes;
    // One 24-byte header is left in front of the three bodies, 124 bytes in all.
    EXPECT_EQ(24u + 40 + 40 + 20, f.size());
    // Offset 22 is the low byte of sequence control, and its low four bits are the fragment
    // number.
    EXPECT_EQ(0, f[22] & 0xF) << "fragment number 0";
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
}

TEST_F(Reassembly, AGapFreesBothFragments)
{
    frag(0, true, 40);
    // Fragment 2 arrives where 1 is due. Neither may be delivered, and the node must not go on
    // holding fragment 0.
    frag(2, false, 20);
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
}

TEST_F(Reassembly, APendingFragmentOlderThanTheAgeIsFreed)
{
    frag(0, true, 40);
    // The age limit is strict: at exactly 1000 ms the fragment stays, and one more millisecond
    // lets the next ageing pass free it.
    plat::run_for_ms(1000);
    ieee80211_defrag_age_all(ic(), 1000);
    EXPECT_NE(nullptr, bss_->ni_rxfrag) << "not older than 1000 ms yet";
    plat::run_for_ms(1);
    ieee80211_defrag_age_all(ic(), 1000);
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
}

TEST_F(Reassembly, AFragmentJoinsOnlyWhenProtectedLikeTheFirst)
{
    vap_->iv_flags |= IEEE80211_F_PRIVACY;
    // The node needs a key before the first fragment arrives, since a protected frame is dropped
    // when there is none to decrypt it with.
    kel_fake::install_fake_key(&bss_->ni_ucastkey, 3);
    frag(0, true, 40, true);
    EXPECT_NE(nullptr, bss_->ni_rxfrag) << "the protected first fragment waits";
    frag(1, false, 40, false);   // in the clear behind a protected first fragment
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
}

// A real CCMP key in software: the receive key on the BSS node and a sender
// key of the same material that numbers the fragments as the test says.
class CcmpReassembly : public Reassembly {
protected:
    void SetUp() override
    {
        Reassembly::SetUp();
        vap_->iv_flags |= IEEE80211_F_PRIVACY;
        make_ccmp(&bss_->ni_ucastkey);
        make_ccmp(&sender_);
    }
    void TearDown() override
    {
        // The sender key belongs to the test and not to a node, so it is freed here, while the vap
        // it was made on still exists.
        ieee80211_crypto_freekey(vap_, &sender_);
        Reassembly::TearDown();
    }
    void make_ccmp(ieee80211_crypto_key* k)
    {
        // Order matters: the new key first gets its cipher, then its length and bytes are filled
        // in, and only then does ic_setkey prepare the cipher from them. A failing ASSERT in this
        // helper leaves just the helper, and the calling test carries on.
        ASSERT_EQ(1, ieee80211_crypto_newkey(vap_, IEEE80211_CIPHER_AES_CCM, 0x03, k));
        k->wk_flags |= IEEE80211_KEY_SWCRYPT;
        k->wk_keylen = 16;
        for (int i = 0; i < 16; i++)
            k->wk_key[i] = (uint8_t)(0xA0 + i);
        ASSERT_EQ(1, k->wk_cipher->ic_setkey(k));
        k->wk_valid = 1;
    }
    // Fragment n of sequence seq, encrypted with packet number pn.
    void ccmp_frag(uint16_t seq, uint32_t n, bool more, uint64_t pn, uint8_t fill)
    {
        Hdr h = from_ap((uint16_t)((seq << 4) | n));
        // The header bits must be final before encryption, because CCMP covers the frame header
        // with its MIC.
        h.fc1 |= 0x40;
        if (more)
            h.fc1 |= 0x04;
        Bytes plain = header_bytes(h);
        // Both kinds of fragment carry 40 bytes, in fragment 0 as 8 + 32, so a joined pair is 24 +
        // 40 + 40 bytes.
        Bytes b = n == 0 ? body(0x0800, 32, fill) : Bytes(40, fill);
        plain.insert(plain.end(), b.begin(), b.end());
        wbuf* tx = tx_bytes(plain);
        tx->node = bss_;
        // The cipher steps the counter before using it, so it is set one lower: 9 here sends
        // packet number 10.
        sender_.wk_keytsc = pn - 1;
        ASSERT_EQ(1, sender_.wk_cipher->ic_encap(&sender_, tx, 0));
        // The encrypted bytes are copied out before the transmit buffer is freed, then put into a
        // fresh receive frame.
        Bytes air(tx->data, tx->data + tx->pktlen);
        ieee80211_wbuf_free_chain(tx);
        ieee80211_rx_status rs{};
        ieee80211_rx_vap_frame(bss_, rx_frame(air), &rs);
    }
    ieee80211_crypto_key sender_{};
};

TEST_F(CcmpReassembly, FragmentsJoinOnlyWhenTheirPacketNumbersFollowEachOther)
{
    struct {
        // Packet numbers rise through all the rows, so 25 is new to the replay check and is
        // refused only because 21 was due. The last row shows that a refused pair does not spoil
        // the next one.
        const char* desc;
        uint64_t pn0, pn1;
        bool joined;
    } cases[] = {
        {"consecutive", 10, 11, true},
        {"PN 20 then 25", 20, 25, false},
        {"consecutive again", 30, 31, true},
    };
    // Each row gets its own sequence number, so a fragment left from one row could not join the
    // next.
    uint16_t seq = 0x40;
    for (const auto& c : cases) {
        port_.delivered.clear();
        ccmp_frag(seq, 0, true, c.pn0, 0x11);
        ccmp_frag(seq, 1, false, c.pn1, 0x22);
        seq++;
        EXPECT_EQ(c.joined ? 1u : 0u, port_.delivered.size()) << c.desc;
        if (c.joined && !port_.delivered.empty()) {
            EXPECT_EQ(24u + 40 + 40, port_.delivered[0].bytes.size()) << c.desc;
        }
        EXPECT_EQ(nullptr, bss_->ni_rxfrag) << c.desc;
    }
}

TEST_F(Reassembly, AReassociationDropsThePartialFrame)
{
    frag(0, true, 40);
    ASSERT_NE(nullptr, bss_->ni_rxfrag);
    // The access point's successful reassociation response.
    Bytes resp = {0x30, 0x00, 0, 0};
    resp.insert(resp.end(), me_.begin(), me_.end());
    resp.insert(resp.end(), kApMac.begin(), kApMac.end());
    resp.insert(resp.end(), kApMac.begin(), kApMac.end());
    // Sequence control comes first, then the capability field, status 0 for success, and
    // association ID 1 with its two top bits set, all low byte first.
    resp.insert(resp.end(), {0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xC0});
    wbuf* r = rx_frame(resp);
    ieee80211_recv_assocresp(bss_, r, 0x30);
    // The handler leaves the buffer with its caller, so the test frees it.
    ieee80211_wbuf_free_chain(r);
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
    // This carries the same sequence number as the dropped fragment 0 and would have completed it.
    frag(1, false, 40);
    EXPECT_TRUE(port_.delivered.empty()) << "the second fragment joins nothing";
}

// Either sign of fragmentation is enough to drop a group frame: the More Fragments bit or a
// fragment number other than 0. The whole frame shows that the group address by itself is no
// reason.
TEST_F(DataRx, GroupAddressedFragmentsAreDropped)
{
    struct {
        const char* desc;
        bool more;
        uint8_t frag;
        bool delivered;
    } cases[] = {
        {"More Fragments", true, 0, false},
        {"fragment number 1", false, 1, false},
        {"fragment number 15 with More Fragments", true, 15, false},
        {"whole", false, 0, true},
    };
    uint16_t seq = 0x300;
    for (const auto& c : cases) {
        port_.delivered.clear();
        Hdr g = from_ap((uint16_t)(seq | c.frag));
        // Adding 0x10 moves to the next sequence number and leaves the low four bits free for the
        // fragment number.
        seq += 0x10;
        g.a1 = kBroadcast;
        if (c.more)
            g.fc1 |= 0x04;
        rx(bss_, g, body(0x0800, 20));
        EXPECT_EQ(c.delivered ? 1u : 0u, port_.delivered.size()) << c.desc;
    }
    EXPECT_EQ(nullptr, bss_->ni_rxfrag);
}

TEST_F(DataRx, AProtectedAmsduWhoseFirstSubframeIsAnLlcHeaderIsDroppedWhole)
{
    vap_->iv_flags |= IEEE80211_F_PRIVACY;
    kel_fake::install_fake_key(&bss_->ni_ucastkey, 3);
    Hdr h = from_ap();
    h.fc0 = 0x88;
    h.fc1 |= 0x40;
    h.qos = true;
    h.qos0 = 0x80;   // A-MSDU present, set by the attacker
    h.pad = 2;
    auto sub = [&](Bytes* b, const Bytes& da, size_t msdu, uint8_t fill) {
        b->insert(b->end(), da.begin(), da.end());
        b->insert(b->end(), kHostMac.begin(), kHostMac.end());
        b->push_back((uint8_t)(msdu >> 8));
        b->push_back((uint8_t)msdu);
        Bytes m = body(0x0800, msdu - 8, fill);
        b->insert(b->end(), m.begin(), m.end());
    };
    // An ordinary MSDU begins with these six bytes. Where a subframe's destination address
    // belongs, they show that the body is not really an A-MSDU.
    const Bytes llc = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    const Bytes me(me_.begin(), me_.end());
    // The two rounds differ only in the first subframe's destination. The second round delivers
    // both subframes, so the key, lengths and padding are not what stops the first. There even the
    // second subframe, with its proper address, must not get through.
    for (bool attack : {true, false}) {
        port_.delivered.clear();
        Bytes b = {0xFE, 0, 0, 0, 0, 0, 0, 0};   // the fake cipher's header
        sub(&b, attack ? llc : me, 40, 0x11);
        b.insert(b.end(), 2, 0);                  // 54 rounded to 56
        sub(&b, me, 40, 0x66);                    // the attacker's choice
        h.seqctl = (uint16_t)(h.seqctl + 0x10);
        rx(bss_, h, b);
        EXPECT_EQ(attack ? 0u : 2u, port_.delivered.size()) << (attack ? "attack" : "genuine");
    }
}

TEST_F(DataRx, UnencryptedEapolPassesExclusionOnlyThroughItsExemption)
{
    // With this flag a frame in the clear is dropped and counted twice, as unencrypted and as a
    // decryption error.
    vap_->iv_flags |= 0x02000000;   // exclude unencrypted frames
    rx(bss_, from_ap(), body(0x888E, 20));
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_EQ(1u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_UNENCRYPTED]);
    EXPECT_EQ(1u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_DECRYPT_ERR]);
    // EAPOL, always exempt, both packet types.
    ieee80211_privacy_exemption e{{0x8E, 0x88, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}};
    // The entry stores the EtherType low byte first, so 8E 88 stands for 0x888E.
    ASSERT_EQ(0, wlan_set_privacy_exemption_list(vap_, &e, 1));
    rx(bss_, from_ap(0x110), body(0x888E, 20));
    EXPECT_EQ(1u, port_.delivered.size());
    rx(bss_, from_ap(0x120), body(0x0800, 20));
    EXPECT_EQ(1u, port_.delivered.size()) << "other types stay excluded";
}

TEST_F(DataRx, AnUnauthorizedPeerIsRefusedAtThePort)
{
    // The sender is a known node with only its authorization flag missing, and the drop has a
    // counter of its own.
    bss_->ni_flags &= ~(uint32_t)IEEE80211_NODE_AUTH;
    rx(bss_, from_ap(), body(0x0800, 20));
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_EQ(1u, vap_->iv_dp.rx_unauth_port);
}

TEST_F(DataRx, ProtectedFramesWithoutAKeyAndMicFailuresAreDropped)
{
    vap_->iv_flags |= IEEE80211_F_PRIVACY;
    Hdr h = from_ap();
    h.fc1 |= 0x40;
    Bytes b = body(0x0800, 20);
    b.insert(b.begin(), {0xFE, 0, 0, 0, 0, 0, 0, 0});
    // No key is installed yet, so this counts as a decryption error and not as decrypted.
    rx(bss_, h, b);
    EXPECT_EQ(1u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_DECRYPT_ERR]);
    kel_fake::install_fake_key(&bss_->ni_ucastkey, 3);
    // The fake MIC check fails after decryption has succeeded. Of the three frames the last two
    // are therefore counted as decrypted, and only the third is delivered.
    kel_fake::frame_deps().demic_fails = true;
    h.seqctl = 0x110;
    rx(bss_, h, b);
    EXPECT_TRUE(port_.delivered.empty());
    kel_fake::frame_deps().demic_fails = false;
    h.seqctl = 0x120;
    rx(bss_, h, b);
    ASSERT_EQ(1u, port_.delivered.size());
    EXPECT_EQ(14u + 20, port_.delivered[0].bytes.size());
    EXPECT_EQ(2u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_DECRYPTED]) << "the MIC failure was decrypted first";
}

TEST_F(DataRx, AStationDropsItsOwnBroadcastEcho)
{
    Hdr h = from_ap();
    h.a1 = kBroadcast;
    // In a frame from the access point address 3 is the source. Our own address there means our
    // broadcast came back to us.
    h.a3 = me_;
    rx(bss_, h, body(0x0800, 20));
    EXPECT_TRUE(port_.delivered.empty());
    EXPECT_EQ(1u, vap_->iv_dp.rx_mcast_echo);
}

TEST_F(DataRx, StationDirectionsAndFourAddressFrames)
{
    Hdr h = from_ap();
    h.fc1 = 0x01;   // to the DS: not for a station
    rx(bss_, h, body(0x0800, 20));
    EXPECT_EQ(1u, vap_->iv_dp.rx_baddir);
    // Both direction bits set means four addresses. The vap has not enabled WDS, so the frame is
    // refused. Each of the two frames adds to its own counter and to the common discard count.
    h.fc1 = 0x03;
    h.four = true;
    rx(bss_, h, body(0x0800, 20));
    EXPECT_EQ(1u, vap_->iv_dp.rx_4addr_off);
    EXPECT_EQ(2u, vap_->iv_dp.stats[0].c[IEEE80211_DPS_RX_DISCARD]);
    EXPECT_TRUE(port_.delivered.empty());
}

TEST_F(DataRx, TheFourAddressEvictionWaitsForTheMicAndFilters)
{
    vap_->iv_flags_ext |= 0x1;   // WDS
    vap_->iv_flags |= IEEE80211_F_PRIVACY;
    // The peer starts out in the vap's node table. Seeing its address as address 4 of a
    // four-address frame means that it now sits behind a bridge, so its entry must go.
    ieee80211_node* moved = make_peer(vap_, kSta2Mac);
    kel_fake::install_fake_key(&bss_->ni_ucastkey, 3);
    Hdr h = from_ap();
    h.fc1 = 0x03 | 0x40;
    h.four = true;
    h.a2 = kHostMac;   // not the BSS
    h.a4 = kSta2Mac;
    h.pad = 2;
    Bytes b = body(0x0800, 20);
    b.insert(b.begin(), {0xFE, 0, 0, 0, 0, 0, 0, 0});
    ieee80211_rx_status rs{};
    kel_fake::frame_deps().demic_fails = true;
    // Removing the node changes state on the word of the frame, so it has to wait until the frame
    // has passed its MIC check. The same frame is sent again below with the check passing.
    ieee80211_rx_data_frame(bss_, rx_data(h, b), &rs, 0x00, 3);
    EXPECT_NE(nullptr, moved->ni_table) << "a frame failing its MIC moves nobody";
    kel_fake::frame_deps().demic_fails = false;
    h.seqctl = 0x110;
    ieee80211_rx_data_frame(bss_, rx_data(h, b), &rs, 0x00, 3);
    EXPECT_EQ(nullptr, moved->ni_table) << "the node moved behind the bridge left its table";
}

TEST_F(DataRx, StationEventsForUnicastLastMulticastAndEndOfServicePeriod)
{
    ieee80211_vap_txrx_register_handler(vap_, record_event, nullptr, 0x7);
    Hdr h = from_ap();
    // The unicast event reports the More Data bit in u, so this frame gives 1 and the QoS frame
    // below gives 0.
    h.fc1 |= 0x20;   // More Data
    rx(bss_, h, body(0x0800, 20));
    Hdr g = from_ap(0x110);
    // A group frame without More Data is the last one buffered, which raises the last-multicast
    // event.
    g.a1 = kBroadcast;
    rx(bss_, g, body(0x0800, 20));
    Hdr q = from_ap(0x120);
    q.fc0 = 0x88;
    q.qos = true;
    q.qos0 = 0x10;   // EOSP
    q.pad = 2;
    rx(bss_, q, body(0x0800, 20));
    // Three frames give four events: the QoS frame raises its unicast event first and then the end
    // of the service period.
    ASSERT_EQ(4u, g_events.size());
    EXPECT_EQ(IEEE80211_VAP_INPUT_EVENT_UNICAST, g_events[0].type);
    EXPECT_EQ(1u, g_events[0].u);
    EXPECT_EQ(IEEE80211_VAP_INPUT_EVENT_LAST_MULTICAST, g_events[1].type);
    EXPECT_EQ(IEEE80211_VAP_INPUT_EVENT_UNICAST, g_events[2].type);
    EXPECT_EQ(0u, g_events[2].u);
    EXPECT_EQ(IEEE80211_VAP_INPUT_EVENT_SP_END, g_events[3].type);
}

/* ---- access point ---------------------------------------------------------------------------- */

class ApRx : public DataRx {
protected:
    // Calls the base set-up of DataPathTest and skips that of DataRx, which would make a station
    // vap. The event list is therefore not emptied here.
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_HOSTAP);
        sta1_ = make_peer(vap_, kStaMac);
        sta2_ = make_peer(vap_, kSta2Mac);
    }
    // Towards the access point address 1 is the BSS, address 2 the sender and address 3 the final
    // destination. Each call moves on one sequence number, so the first frame has 0x110.
    Hdr to_ds(const Mac& from, const Mac& da)
    {
        Hdr h;
        h.fc0 = 0x08;
        h.fc1 = 0x01;
        h.a1 = me_;
        h.a2 = from;
        h.a3 = da;
        h.seqctl = seq_ += 0x10;
        return h;
    }
    ieee80211_node* sta1_ = nullptr;
    ieee80211_node* sta2_ = nullptr;
    uint16_t seq_ = 0x100;
};

TEST_F(ApRx, AReassociationDropsTheStationsPartialFrame)
{
    vap_->iv_flags_ext |= 0x10000000;   // deliver 802.11 frames
    vap_->iv_mlme->im_connection_up = 1;
    Hdr h = to_ds(kStaMac, kSta2Mac);
    // More Fragments keeps this first fragment waiting on the station's node, which gives the
    // reassociation something to drop.
    h.fc1 |= 0x04;
    rx(sta1_, h, body(0x0800, 32));
    ASSERT_NE(nullptr, sta1_->ni_rxfrag);
    ieee80211_mlme_recv_assoc_request(sta1_, 1, nullptr, nullptr);
    EXPECT_EQ(nullptr, sta1_->ni_rxfrag);
}

TEST_F(ApRx, UnicastToAnotherStationIsForwardedNotDelivered)
{
    rx(sta1_, to_ds(kStaMac, kSta2Mac), body(0x0800, 20));
    EXPECT_TRUE(port_.delivered.empty());
    ASSERT_EQ(1u, port_.forwarded.size());
    // The frame goes back out in Ethernet form, with address 3 as its destination and address 2 as
    // its source.
    EXPECT_EQ(eth(kSta2Mac, kStaMac, 0x0800), Bytes(port_.forwarded[0].begin(), port_.forwarded[0].begin() + 14));
}

TEST_F(ApRx, BroadcastIsDeliveredAndACopyForwarded)
{
    rx(sta1_, to_ds(kStaMac, kBroadcast), body(0x0800, 20));
    EXPECT_EQ(1u, port_.delivered.size());
    EXPECT_EQ(1u, port_.forwarded.size());
    // With this flag even a frame for another station of the same vap is delivered upwards and no
    // longer forwarded, so only the delivered count grows.
    vap_->iv_flags |= 0x10000000;   // no forwarding between stations
    rx(sta1_, to_ds(kStaMac, kSta2Mac), body(0x0800, 20));
    EXPECT_EQ(2u, port_.delivered.size());
    EXPECT_EQ(1u, port_.forwarded.size());
}

TEST_F(ApRx, UnknownAndUnassociatedSendersAreTurnedAway)
{
    // The answers reach the device: (subtype, address 1, reason).
    auto answers = [this] {
        // Keeps deauthentication (0xC0) and disassociation (0xA0) frames. The 26-byte minimum
        // covers the 24-byte header and the 2-byte reason code, which is read low byte first.
        std::vector<std::tuple<uint8_t, Bytes, int>> out;
        for (const auto& t : dev().tx)
            if (t.bytes.size() >= 26 && (t.bytes[0] == 0xC0 || t.bytes[0] == 0xA0))
                out.emplace_back(t.bytes[0], Bytes(t.bytes.begin() + 4, t.bytes.begin() + 10),
                                 t.bytes[24] | (t.bytes[25] << 8));
        return out;
    };
    // The sender has no node of its own, so its frame comes in on the BSS node.
    rx(bss_, to_ds(kHostMac, kStaMac), body(0x0800, 20));
    ASSERT_EQ(1u, answers().size());
    EXPECT_EQ(std::make_tuple((uint8_t)0xC0, Bytes(kHostMac.begin(), kHostMac.end()), 7), answers()[0])
        << "unknown sender: deauthenticated for a class 3 frame";
    // The station keeps its node and loses only its association ID, so the answer is the milder
    // disassociation. Both senders still count as unknown sources below.
    sta2_->ni_associd = 0;
    rx(sta2_, to_ds(kSta2Mac, kStaMac), body(0x0800, 20));
    ASSERT_EQ(2u, answers().size());
    EXPECT_EQ(std::make_tuple((uint8_t)0xA0, Bytes(kSta2Mac.begin(), kSta2Mac.end()), 7), answers()[1])
        << "not associated: disassociated";
    dev().complete_all_tx();
    EXPECT_EQ(2u, vap_->iv_dp.rx_unknown_src);
    EXPECT_TRUE(port_.delivered.empty());
}

}  // namespace
}  // namespace adapter_test
