// The send path from the OS port: classification, the refusals of
// wlan_vap_send, the power-save queue, and the encapsulation of Ethernet
// frames as the device layer receives them.
#include <algorithm>
#include <cstring>
#include <deque>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/umac/adapter/txrx_fixture.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace adapter_test {
namespace {

// These tests call ieee80211_classify directly on a station vap's BSS node, so the chosen TID and
// access category can be read from the wbuf without sending anything.
class Classify : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_STA);
    }
    // Classifies a frame with the IP-layer TID; returns (result, tid, ac).
    std::array<int, 3> classify(uint8_t ip_tid, bool eapol = false)
    {
        wbuf* b = eth_frame(kApMac, kStaMac, 0x0800, 20);
        b->tid = ip_tid;
        if (eapol)
            b->flags |= IEEE80211_WBUF_EAPOL;
        int r = ieee80211_classify(bss_, b);
        // The results are copied out before the wbuf is released, as its fields must not be read
        // afterwards.
        std::array<int, 3> out = {r, b->tid, (int)b->priority};
        MpWbufRelease(b);
        return out;
    }
    // Marks an access category as needing admission. Marks add up within a test, since nothing
    // here clears them.
    void acm(uint32_t ac) { ic()->ic_wme.wme_chan_params[ac].wmep_acm = 1; }
};

TEST_F(Classify, TidsMapToAccessCategoriesAndTheLargerTidWins)
{
    // Indexed by TID, the values are 0 best effort, 1 background, 2 video and 3 voice. TIDs 1 and
    // 2 rank below TID 0, so the category does not simply grow with the TID.
    const int expect_ac[9] = {0, 1, 1, 0, 2, 2, 3, 3, 3};
    for (uint8_t tid = 0; tid < 9; tid++) {
        auto r = classify(tid);
        EXPECT_EQ(0, r[0]);
        EXPECT_EQ(tid, r[1]);
        EXPECT_EQ(expect_ac[tid], r[2]) << (int)tid;
    }
    // EAPOL gets the larger of this value and the frame's own TID: 2 becomes 6, while 7 stays 7.
    vap_->iv_dp.eapol_prio = 6;
    EXPECT_EQ(6, classify(2, true)[1]) << "the layer-2 TID of EAPOL is larger";
    EXPECT_EQ(7, classify(7, true)[1]) << "the IP-layer TID is larger";
}

TEST_F(Classify, ANonQosPeerGetsTidZero)
{
    // Without the QoS flag the TID of 6 is discarded, and the frame becomes best effort rather
    // than voice.
    bss_->ni_flags &= ~(uint32_t)IEEE80211_NODE_QOS;
    auto r = classify(6);
    EXPECT_EQ(0, r[1]);
    EXPECT_EQ(0, r[2]);
}

TEST_F(Classify, MandatoryAdmissionWithoutAStreamStepsDown)
{
    acm(3);
    auto r = classify(6);
    EXPECT_EQ(5, r[1]) << "voice goes out as video";
    EXPECT_EQ(2, r[2]);
    // The voice mark is still set, so TID 6 now has to pass over two categories. It ends at TID 0,
    // not at TID 5 as before.
    acm(2);
    r = classify(6);
    EXPECT_EQ(0, r[1]) << "video mandatory too: best effort";
    EXPECT_EQ(0, r[2]);
}

// The time already used is compared with the limit before the frame's own cost is added. The limit
// is 3200 and each frame costs 1000: the fourth sees 3000 and passes, bringing the total to 4000,
// and the fifth sees 4000 and is dropped.
TEST_F(Classify, AdmittedTimeLetsFourVoiceFramesPassAndDropsTheFifth)
{
    acm(3);
    ic()->ic_ts_admitted = 1;
    ieee80211_radio_txrx& d = ic()->ic_dp;
    d.acct_switch = 1;
    d.acct_enable = 1;
    d.vo_cost_us = 1000;
    d.admittedtime[3] = 100 * 32;
    plat::run_for_ms(2000);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(0, classify(6)[0]) << i;
    EXPECT_EQ(-1, classify(6)[0]);
    // The dropped frame is not charged, so the total stays at four frames' worth.
    EXPECT_EQ(4000u, d.usedtime[3]);
    // Just over a second passes, so the total starts again from 0, and the next frame brings it to
    // 1000.
    plat::run_for_ms(1001);
    EXPECT_EQ(0, classify(6)[0]) << "a new second zeroes the counters";
    EXPECT_EQ(1000u, d.usedtime[3]);
}

/* ---- wlan_vap_send ----------------------------------------------------------------------- */

class Send : public DataPathTest {
protected:
    // The vap is looked up on each call because tests replace it between cases. A reference kept
    // across reset_vaps() would belong to the old vap.
    ieee80211_dp_stats& ucast() { return vap_->iv_dp.stats[0]; }
    // The one completion the fake send engine recorded: its status.
    uint32_t only_completion()
    {
        EXPECT_EQ(1u, kel_fake::wbuf_pool().completions.size());
        // EXPECT does not end the function, so an empty list has to be handled before its first
        // entry is read. Callers test bit 0 of the status, which is set for a failed frame.
        return kel_fake::wbuf_pool().completions.empty() ? 0xFFFF : kel_fake::wbuf_pool().completions[0].status;
    }
    // Builds the 14-byte Ethernet header and the payload. The type goes in with its high byte
    // first, so 0x0800 becomes 08 00.
    Bytes eth(const Mac& da, uint16_t type, size_t payload)
    {
        Bytes b(da.begin(), da.end());
        b.insert(b.end(), kStaMac.begin(), kStaMac.end());
        b.push_back((uint8_t)(type >> 8));
        b.push_back((uint8_t)type);
        b.insert(b.end(), payload, 0x33);
        return b;
    }
};

struct RefusalCase {
    const char* desc;
    // Selects the one condition that is broken. Everything else stays as make_vap and make_peer
    // set it up, so a refusal can be put down to that condition.
    int setup;   // 0 unknown destination, 1 not ready, 2 not associated, 3 not authorized
};

TEST_F(Send, EachRefusalCountsIndex18CompletesOnceAndFails)
{
    const RefusalCase cases[] = {{"no node", 0}, {"not ready", 1}, {"not associated", 2}, {"not authorized", 3}};
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.desc);
        // A new vap brings new counters, and the completions are cleared by hand, so each case can
        // expect exactly 1 of both.
        reset_vaps();
        kel_fake::wbuf_pool().completions.clear();
        make_vap(IEEE80211_M_HOSTAP);
        ieee80211_node* sta = make_peer(vap_, kStaMac);
        Mac da = kStaMac;
        if (c.setup == 0)
            da = kSta2Mac;
        if (c.setup == 1)
            vap_->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
        if (c.setup == 2)
            sta->ni_associd = 0;
        if (c.setup == 3)
            sta->ni_flags &= ~(uint32_t)IEEE80211_NODE_AUTH;
        EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, wlan_vap_send(vap_, stack_frame(eth(da, 0x0800, 40))));
        EXPECT_EQ(1u, ucast().c[IEEE80211_DPS_TX_FAIL]);
        // The send path completes the frame even though it returns failure. The frame no longer
        // belongs to the caller, who must not complete it a second time.
        EXPECT_EQ(1u, only_completion() & 1);
        EXPECT_TRUE(dev().tx.empty());
    }
}

// A peer becomes authorized through its key handshake, whose frames are EAPOL, so holding them
// back would keep it unauthorized for good. The test sets the wbuf flag itself next to the EAPOL
// type 0x888E.
TEST_F(Send, AnUnauthorizedPeerStillGetsEapol)
{
    make_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* sta = make_peer(vap_, kStaMac);
    sta->ni_flags &= ~(uint32_t)IEEE80211_NODE_AUTH;
    wbuf* b = stack_frame(eth(kStaMac, 0x888E, 40));
    b->flags |= IEEE80211_WBUF_EAPOL;
    EXPECT_EQ(0, wlan_vap_send(vap_, b));
    EXPECT_EQ(1u, dev().tx.size());
}

TEST_F(Send, AnEthernetFrameShorterThanItsHeaderCompletesFailedUnread)
{
    make_vap(IEEE80211_M_STA);
    // An Ethernet header takes 14 bytes, so 13 is the longest frame without a whole one.
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, wlan_vap_send(vap_, stack_frame(Bytes(13, 0xFF))));
    EXPECT_EQ(1u, only_completion() & 1);
    EXPECT_TRUE(dev().tx.empty());
}

TEST_F(Send, APausedNodeQueuesAndAPausedTemporaryOneSends)
{
    make_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* sta = make_peer(vap_, kStaMac);
    // This pause stays in force through both sends. The first send adds its own count and takes it
    // back, which leaves 1.
    ieee80211_node_pause(sta);   // held paused elsewhere
    EXPECT_EQ(0, wlan_vap_send(vap_, stack_frame(eth(kStaMac, 0x0800, 40))));
    ASSERT_EQ(1u, sta->ni_saveq.nsq_data.nsq_len) << "in the node's data power-save queue";
    EXPECT_EQ(0u, sta->ni_saveq.nsq_mgmt.nsq_len);
    EXPECT_EQ(nullptr, sta->ni_saveq.nsq_data.nsq_head->node) << "a saved frame carries no node";
    EXPECT_TRUE(dev().tx.empty());
    EXPECT_EQ(1, sta->ni_pause_count) << "the send's own pause count is released again";

    // The temporary flag lets the second frame go straight out while the node is still paused, and
    // the frame queued earlier stays where it is.
    sta->ni_flags |= IEEE80211_NODE_TEMP;
    EXPECT_EQ(0, wlan_vap_send(vap_, stack_frame(eth(kStaMac, 0x0800, 40))));
    EXPECT_EQ(1u, dev().tx.size());
    EXPECT_EQ(1u, sta->ni_saveq.nsq_data.nsq_len);
    sta->ni_flags &= ~(uint32_t)IEEE80211_NODE_TEMP;
    // The pause count drops from 1 to 0, which sends the queued frame: the device has then seen 2
    // frames and the queue is empty.
    ieee80211_node_pause_release(sta);
    EXPECT_EQ(2u, dev().tx.size()) << "the held frame goes out on the last release";
    EXPECT_EQ(0u, sta->ni_saveq.nsq_data.nsq_len);
}

// A refused case must fail and complete once with an error. The action frame row shows that the
// association check applies to data and not to this management frame.
struct Native80211Case {
    const char* desc;
    uint8_t fc0;
    bool to_unknown;      // the first address is a station the vap does not know
    bool unassociated;    // the known station has no association
    size_t length;
    bool sent;
};

// Frames the OS port hands down already in 802.11 form: the type comes from
// the frame control and the destination from the first address.
TEST_F(Send, An80211FrameIsRoutedByItsFirstAddressAndCheckedByItsType)
{
    const Native80211Case cases[] = {
        {"data to an associated station", 0x08, false, false, 40, true},
        {"data to an unknown station", 0x08, true, false, 40, false},
        {"data to an unassociated station", 0x08, false, true, 40, false},
        {"action frame to an unassociated station", 0xD0, false, true, 40, true},
        {"nine bytes: no first address", 0x08, false, false, 9, false},
    };
    for (const Native80211Case& c : cases) {
        SCOPED_TRACE(c.desc);
        reset_vaps();
        kel_fake::wbuf_pool().completions.clear();
        dev().tx.clear();
        make_vap(IEEE80211_M_HOSTAP);
        vap_->iv_flags_ext |= 0x20000000;   // the port sends 802.11 frames
        ieee80211_node* sta = make_peer(vap_, kStaMac);
        if (c.unassociated)
            sta->ni_associd = 0;
        const Mac& da = c.to_unknown ? kSta2Mac : kStaMac;
        // 24 header bytes and 16 of payload make 40, which the resize then cuts to the case's
        // length. The first address fills bytes 4 to 9, so a frame of nine bytes lacks its last
        // byte.
        Bytes f(24, 0);
        f[0] = c.fc0;
        f[1] = 0x02;   // from the distribution system
        std::memcpy(&f[4], da.data(), 6);
        std::memcpy(&f[10], vap_->iv_myaddr, 6);
        std::memcpy(&f[16], vap_->iv_myaddr, 6);
        f.insert(f.end(), 16, 0x33);
        f.resize(c.length);
        const int32_t r = wlan_vap_send(vap_, stack_frame(f));
        EXPECT_EQ(c.sent ? 0 : KEL_STATUS_UNSUCCESSFUL, r);
        EXPECT_EQ(c.sent ? 1u : 0u, dev().tx.size());
        if (!c.sent)
            EXPECT_EQ(1u, only_completion() & 1);
    }
}

/* ---- encapsulation ---------------------------------------------------------------------------- */

class Encap : public Send {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        make_vap(IEEE80211_M_STA);
    }
    // Sends an Ethernet frame of the type; the bytes the device layer got.
    Bytes sent(uint16_t type, size_t payload = 40, const Mac& da = kHostMac)
    {
        size_t before = dev().tx.size();
        EXPECT_EQ(0, wlan_vap_send(vap_, eth_frame(da, kStaMac, type, payload)));
        EXPECT_EQ(before + 1, dev().tx.size());
        // The checks above do not stop the function, so an empty list yields no bytes instead of a
        // read of a missing entry.
        return dev().tx.empty() ? Bytes{} : dev().tx.back().bytes;
    }
};

TEST_F(Encap, IpToAQosStationGetsAPaddedQosHeaderAndRfc1042Snap)
{
    Bytes f = sent(0x0800);
    // The 14-byte Ethernet header is gone. In its place are a 24-byte header, 2 bytes of QoS
    // control, 2 of padding and 8 of LLC/SNAP, before the 40 bytes of payload.
    ASSERT_EQ(28u + 8 + 40, f.size());
    EXPECT_EQ(0x88, f[0]) << "QoS data";
    EXPECT_EQ(0x01, f[1]) << "to the DS";
    // Towards the DS the first address is the access point, the second the sender and the third
    // the final destination.
    EXPECT_EQ(Bytes(kApMac.begin(), kApMac.end()), Bytes(f.begin() + 4, f.begin() + 10));
    EXPECT_EQ(Bytes(kStaMac.begin(), kStaMac.end()), Bytes(f.begin() + 10, f.begin() + 16));
    EXPECT_EQ(Bytes(kHostMac.begin(), kHostMac.end()), Bytes(f.begin() + 16, f.begin() + 22));
    EXPECT_EQ((Bytes{0, 0}), Bytes(f.begin() + 26, f.begin() + 28)) << "padding";
    EXPECT_EQ(llc_snap(0x0800), Bytes(f.begin() + 28, f.begin() + 36));
}

TEST_F(Encap, IpxGetsTheBridgeTunnelAndALengthFieldNoSnap)
{
    Bytes ipx = sent(0x8137);
    // IPX differs from IP in the last byte of the SNAP header's organization code: 0xF8 in place
    // of 0.
    EXPECT_EQ(llc_snap(0x8137, 0xF8), Bytes(ipx.begin() + 28, ipx.begin() + 36));
    // A value below 0x0600 in the type field is a length. Such a payload brings its own LLC
    // header, so none is added and the frame is 28 + 40 bytes.
    Bytes len = sent(40);
    ASSERT_EQ(28u + 40, len.size());
    EXPECT_EQ(0x5A, len[28]) << "the payload follows the header";
}

TEST_F(Encap, TheFirstNonQosFrameOfANewNodeHasSequenceNumber256)
{
    bss_->ni_flags &= ~(uint32_t)IEEE80211_NODE_QOS;
    Bytes f = sent(0x0800);
    EXPECT_EQ(0x08, f[0]);
    EXPECT_EQ(24u + 8 + 40, f.size()) << "no QoS field";
    // Sequence control is little-endian, with the fragment number in its low four bits. Number 256
    // is 0x1000, so byte 22 is 0x00 and byte 23 is 0x10; 257 makes byte 22 0x10.
    EXPECT_EQ(256, (f[22] | (f[23] << 8)) >> 4);
    Bytes g = sent(0x0800);
    EXPECT_EQ(257, (g[22] | (g[23] << 8)) >> 4);
}

TEST_F(Encap, QosFramesNumberPerTid)
{
    wbuf* b = eth_frame(kHostMac, kStaMac, 0x0800, 40);
    // TID 5 has its own counter: the frame takes number 0, the counter moves to 1, and TID 0's
    // counter stays at 0. The non-QoS numbering, by contrast, starts at 256.
    b->tid = 5;
    ASSERT_EQ(0, wlan_vap_send(vap_, b));
    Bytes f = dev().tx.back().bytes;
    EXPECT_EQ(5, f[24] & 0xF);
    EXPECT_EQ(0, (f[22] | (f[23] << 8)) >> 4);
    EXPECT_EQ(1, bss_->ni_dp.txseqs[5]);
    EXPECT_EQ(0, bss_->ni_dp.txseqs[0]);
}

// Mode 2 of vap parameter 48 copies each stack frame into one buffer before
// the device sees it; 0 and 1 (on only after transmit errors) leave it as sent.
TEST_F(Encap, CoalescingModeTwoHandsTheDeviceAContiguousCopy)
{
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, wlan_vap_param_set(vap_, 48, mode));
        EXPECT_EQ(mode, wlan_vap_param_get(vap_, 48));
        ASSERT_EQ(0, wlan_vap_send(vap_, stack_frame(eth(kHostMac, 0x0800, 40))));
        ASSERT_FALSE(dev().tx.empty());
        // The reference points into the list of sent frames and is used before the next send adds
        // to it.
        const kel_fake::TxStarted& t = dev().tx.back();
        // No transmit error happens in this test, so mode 1 has to behave like mode 0 here.
        EXPECT_EQ(mode == 2, (t.buf->flags & IEEE80211_WBUF_COALESCED) != 0);
        EXPECT_EQ(28u + 8 + 40, t.bytes.size()) << "the copy carries the whole frame";
    }
}

TEST_F(Encap, EncryptionWithoutAnyKeyFailsTheFrame)
{
    // Privacy is on and no key is installed, so the frame has nothing to be sealed with and must
    // not go out in the clear.
    vap_->iv_flags |= 0x10;   // privacy
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, wlan_vap_send(vap_, stack_frame(eth(kHostMac, 0x0800, 40))));
    EXPECT_TRUE(dev().tx.empty());
    EXPECT_EQ(0, kel_fake::frame_deps().encaps) << "given up in the encapsulation, before any cipher";
    EXPECT_EQ(1u, only_completion() & 1);
    EXPECT_EQ(1u, ucast().c[IEEE80211_DPS_TX_FAIL]) << "counted by the completion";
}

TEST_F(Encap, AProtectedFrameGoesOutWithTheCipherHeaderAndItsKeyIndex)
{
    vap_->iv_flags |= 0x10;
    kel_fake::install_fake_key(&bss_->ni_ucastkey, 17);
    Bytes f = sent(0x0800);
    ASSERT_EQ(1u, dev().tx.size());
    EXPECT_EQ(0x41, f[1]) << "protected, to the DS";
    // The second 8 is the cipher header, between the padded MAC header and the LLC/SNAP header. No
    // MIC is among these bytes.
    EXPECT_EQ(28u + 8 + 8 + 40, f.size());
    const kel_tx_control& c = dev().tx[0].ctl;
    EXPECT_EQ(17u, c.keyix);
    EXPECT_EQ(2u, c.keytype) << "AES";
    // The device gets 84 bytes. Leaving out 2 of padding and adding 8 of MIC and 4 of FCS gives
    // 94, the length on the air.
    EXPECT_EQ(26u + 8 + 8 + 40 + 8 + 4, c.frmlen) << "without the padding, plus cipher header, MIC and FCS";
}

// What decides whether a frame to one peer on a WPA2 port leaves sealed, in
// the clear or not at all: its exemption and the keys installed. A stale
// group key is in throughout (as after a roam before the new handshake
// ends); the frames come as the port sends them, 802.11 whole. (Group
// frames of an access point: the soft access point's scenario.)
struct SealCase {
    const char* desc;
    uint32_t opmode;
    // As the cases use it, 0 is never exempt, 1 is always exempt, and 2 is exempt as long as the
    // pairwise key is missing.
    uint32_t exemption;
    bool pairwise;      // the peer's pairwise key is in
    int expect;         // -1 not sent, 0 in the clear, else the key index it went under
};

TEST_F(Encap, OnAKeyMappingPortOnlyTheExemptionLeavesInTheClearAndNothingWithoutItsKey)
{
    const SealCase cases[] = {
        {"station: no pairwise key, never exempt", IEEE80211_M_STA, 0, false, -1},
        {"station: no pairwise key, exempt without one (EAPOL)", IEEE80211_M_STA, 2, false, 0},
        {"station: no pairwise key, always exempt", IEEE80211_M_STA, 1, false, 0},
        {"station: pairwise key, never exempt", IEEE80211_M_STA, 0, true, 17},
        {"station: pairwise key, exempt without one", IEEE80211_M_STA, 2, true, 17},
        {"access point: unicast, no pairwise key", IEEE80211_M_HOSTAP, 0, false, -1},
        {"access point: unicast, pairwise key", IEEE80211_M_HOSTAP, 0, true, 17},
    };
    for (const SealCase& c : cases) {
        SCOPED_TRACE(c.desc);
        reset_vaps();
        kel_fake::wbuf_pool().completions.clear();
        dev().tx.clear();
        make_vap(c.opmode);
        vap_->iv_flags_ext |= 0x20000000;   // the port sends 802.11 frames
        vap_->iv_flags |= 0x10;             // privacy
        const uint32_t rsna = IEEE80211_AUTH_RSNA;
        ASSERT_EQ(0, wlan_set_authmodes(vap_, &rsna, 1));
        // The stale group key is also made the default transmit key. A frame that wrongly fell
        // back to it would go out with key index 1, where the cases expect 17, the clear or
        // nothing.
        kel_fake::install_fake_key(&vap_->iv_nw_keys[1], 1);
        vap_->iv_def_txkey = 1;
        // A station's peer is the access point itself, held in the BSS node. An access point needs
        // a separate node for the station it sends to.
        ieee80211_node* peer = c.opmode == IEEE80211_M_STA ? bss_ : make_peer(vap_, kStaMac);
        if (c.pairwise)
            kel_fake::install_fake_key(&peer->ni_ucastkey, 17);
        Bytes f(24, 0);
        f[0] = 0x08;
        if (c.opmode == IEEE80211_M_STA) {
            // To the DS the addresses are access point, sender, destination. From the DS, in the
            // other branch, they are destination, access point, source.
            f[1] = 0x01;
            std::memcpy(&f[4], kApMac.data(), 6);
            std::memcpy(&f[10], vap_->iv_myaddr, 6);
            std::memcpy(&f[16], kHostMac.data(), 6);
        } else {
            f[1] = 0x02;
            std::memcpy(&f[4], kStaMac.data(), 6);
            std::memcpy(&f[10], vap_->iv_myaddr, 6);
            std::memcpy(&f[16], kHostMac.data(), 6);
        }
        const Bytes body = llc_snap(0x0800);
        f.insert(f.end(), body.begin(), body.end());
        f.insert(f.end(), 40, 0x33);
        wbuf* b = stack_frame(f);
        wbuf_set_exemption_type(b, c.exemption);
        const int32_t r = wlan_vap_send(vap_, b);
        if (c.expect < 0) {
            EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, r);
            EXPECT_TRUE(dev().tx.empty()) << "nothing reaches the air";
            EXPECT_EQ(1u, only_completion() & 1);
            // The checks below need a sent frame, and a refused one has none.
            continue;
        }
        ASSERT_EQ(0, r);
        ASSERT_EQ(1u, dev().tx.size());
        const Bytes& out = dev().tx[0].bytes;
        // Bit 0x40 is the Protected flag. The key index is compared just for sealed frames, where
        // it shows which of the installed keys was taken.
        EXPECT_EQ(c.expect ? 0x40 : 0, out[1] & 0x40);
        if (c.expect)
            EXPECT_EQ((uint32_t)c.expect, dev().tx[0].ctl.keyix);
    }
}

// An address left empty is one the test has to read from the running vap, such as its own address
// or the BSSID.
struct AddrCase {
    const char* desc;
    uint32_t opmode;
    uint32_t setup;   // 1: station with WDS and a foreign source
    uint8_t fc1;
    Mac a1, a2, a3;
};

// The two DS bits choose the form. Without either, the third address is the BSSID; to the DS it is
// the destination, from the DS the source; with both, a fourth address carries the source.
TEST_F(Encap, TheFourAddressForms)
{
    const AddrCase cases[] = {
        {"ibss", IEEE80211_M_IBSS, 0, 0x00, kSta2Mac, kStaMac, {}},
        {"station", IEEE80211_M_STA, 0, 0x01, kApMac, kStaMac, kSta2Mac},
        {"access point", IEEE80211_M_HOSTAP, 0, 0x02, kSta2Mac, {}, kStaMac},
        {"four addresses", IEEE80211_M_STA, 1, 0x03, kApMac, {}, kSta2Mac},
    };
    for (const AddrCase& c : cases) {
        SCOPED_TRACE(c.desc);
        reset_vaps();
        make_vap(c.opmode);
        ieee80211_node* ni = bss_;
        // In the IBSS and access point cases the destination must have a node of its own. A
        // station sends by way of its BSS node.
        if (c.opmode != IEEE80211_M_STA)
            ni = make_peer(vap_, kSta2Mac);
        if (c.setup == 1)
            vap_->iv_flags_ext |= 0x1;
        // In the four-address case the source is a host other than the vap, and that is why the
        // frame needs a place for both transmitter and source.
        const Mac sa = c.setup == 1 ? kHostMac : kStaMac;
        ASSERT_EQ(0, wlan_vap_send(vap_, eth_frame(kSta2Mac, sa, 0x0800, 20)));
        ASSERT_EQ(1u, dev().tx.size());
        Bytes f = dev().tx[0].bytes;
        EXPECT_EQ(c.fc1, f[1]);
        EXPECT_EQ(Bytes(c.a1.begin(), c.a1.end()), Bytes(f.begin() + 4, f.begin() + 10));
        const Mac a2 = c.opmode == IEEE80211_M_HOSTAP ? Mac{} : (c.setup == 1 ? Mac{} : c.a2);
        Mac exp2 = a2;
        // Where the vap sends on behalf of another source, the second address is the vap's own.
        // The other two cases expect the frame's source address there.
        if (c.opmode == IEEE80211_M_HOSTAP || c.setup == 1)
            std::memcpy(exp2.data(), vap_->iv_myaddr, 6);
        EXPECT_EQ(Bytes(exp2.begin(), exp2.end()), Bytes(f.begin() + 10, f.begin() + 16));
        Mac exp3 = c.a3;
        if (c.opmode == IEEE80211_M_IBSS)
            std::memcpy(exp3.data(), bss_->ni_bssid, 6);
        EXPECT_EQ(Bytes(exp3.begin(), exp3.end()), Bytes(f.begin() + 16, f.begin() + 22));
        if (c.setup == 1) {
            // The fourth address follows sequence control, in bytes 24 to 29, and keeps the
            // original source that the second address no longer shows.
            EXPECT_EQ(Bytes(kHostMac.begin(), kHostMac.end()), Bytes(f.begin() + 24, f.begin() + 30));
        }
        (void)ni;
    }
}

/* ---- frames of the network stack in 802.11 form -------------------------------------------- */

// The stack's frame in segments of exactly their bytes (AddressSanitizer
// sees a write past any of them), the first behind 64 bytes of room; the
// vap sends 802.11 frames.
class StackEncap : public Encap {
protected:
    void SetUp() override
    {
        Encap::SetUp();
        vap_->iv_flags_ext |= 0x20000000;
    }
    // The frame split after `at` bytes (0: one segment).
    wbuf* stack_split(const Bytes& f, size_t at)
    {
        std::vector<Bytes> segments;
        // The room counts towards the first segment's size but not towards the frame's length.
        // Splitting 32 bytes at 10 gives segments of 74 and 22 bytes with a frame length of 32.
        Bytes first(64 + (at ? at : f.size()), 0);
        std::copy(f.begin(), f.begin() + (long)(first.size() - 64), first.begin() + 64);
        segments.push_back(first);
        if (at)
            segments.push_back(Bytes(f.begin() + (long)at, f.end()));
        // stack_frames_ keeps the frame's storage alive after this function returns, for the
        // returned wbuf and for segments().
        stack_frames_.push_back(kel_fake::make_stack_frame(&adapter_, segments, 64, (ULONG)f.size()));
        return stack_frames_.back().buf();
    }
    // The stack's segments as they are now, one after the other.
    Bytes segments() const
    {
        Bytes all;
        for (const Bytes& s : stack_frames_.back().storage)
            all.insert(all.end(), s.begin(), s.end());
        return all;
    }
    // A frame to the access point: the frame control, the three addresses,
    // sequence control 0 and the body.
    Bytes to_ap(uint8_t fc0, uint8_t fc1, const Bytes& body) const
    {
        Bytes f = {fc0, fc1, 0, 0};
        f.insert(f.end(), kApMac.begin(), kApMac.end());
        f.insert(f.end(), kStaMac.begin(), kStaMac.end());
        f.insert(f.end(), kApMac.begin(), kApMac.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // Installs a real CCMP key and not the fake one, so the body is actually encrypted. The key
    // bytes and length have to be in place before ic_setkey reads them, and the key is marked
    // valid last.
    void pairwise_ccmp(uint32_t flags)
    {
        ieee80211_crypto_key* k = &bss_->ni_ucastkey;
        ASSERT_EQ(1, ieee80211_crypto_newkey(vap_, IEEE80211_CIPHER_AES_CCM, 0x03, k));
        k->wk_flags |= flags;
        k->wk_keylen = 16;
        for (int i = 0; i < 16; i++)
            k->wk_key[i] = (uint8_t)(0xA0 + i);
        ASSERT_EQ(1, k->wk_cipher->ic_setkey(k));
        k->wk_valid = 1;
    }
};

struct SealedCase {
    const char* desc;
    uint8_t fc0, fc1;
    uint32_t key_flags;
    // The data frame comes in with a 24-byte header and leaves with a padded QoS header of 28. The
    // action frame keeps its 24.
    size_t header;   // on the device: the frame's MAC header
};

// Sealing in software encrypts the body in place and appends the MIC behind
// the frame's last byte: the stack's memory ends there, so such a frame
// goes out of a copy, the stack's bytes as they were.
TEST_F(StackEncap, AFrameSealedInSoftwareLeavesTheStacksBytesAsTheyWere)
{
    const SealedCase cases[] = {
        {"data under a key the chip cannot hold", 0x08, 0x01, IEEE80211_KEY_SWCRYPT, 28},
        {"a protected action frame (the chip seals no management frame)", 0xD0, 0x40, IEEE80211_KEY_MAPPING, 24},
    };
    for (const SealedCase& c : cases) {
        SCOPED_TRACE(c.desc);
        reset_vaps();
        dev().tx.clear();
        // The new vap brings a new BSS node, so the key has to be installed after this, on that
        // node.
        make_vap(IEEE80211_M_STA);
        vap_->iv_flags_ext |= 0x20000000;
        vap_->iv_flags |= 0x10;
        pairwise_ccmp(c.key_flags);
        const Bytes body = {0x7F, 0x0A, 0x4B, 0x45, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        const Bytes f = to_ap(c.fc0, c.fc1, body);
        wbuf* b = stack_split(f, 0);
        // The snapshot is taken after the frame is built and before the send, so any difference
        // later was made by the send path.
        const Bytes before = segments();
        ASSERT_EQ(0, wlan_vap_send(vap_, b));
        ASSERT_EQ(1u, dev().tx.size());
        const Bytes& out = dev().tx[0].bytes;
        // For the data frame that is 28 + 8 + 14 + 8 = 58 bytes, for the action frame 24 + 8 + 14
        // + 8 = 54.
        ASSERT_EQ(c.header + 8 + body.size() + 8, out.size()) << "cipher header and MIC";
        EXPECT_EQ(0x40, out[1] & 0x40);
        // Leaving out the header, the 8 bytes of cipher header and the 8 of MIC leaves exactly the
        // 14 bytes of the body, which must no longer read as they were given.
        EXPECT_NE(body, Bytes(out.begin() + (long)c.header + 8, out.end() - 8)) << "the body sealed";
        EXPECT_EQ(before, segments());
    }
}

// A header split over two segments is written in a copy; when none can be
// had the frame fails, the stack's bytes untouched.
TEST_F(StackEncap, ASplitHeaderWithoutACopyToWriteItInFailsTheFrame)
{
    const Bytes f = to_ap(0x08, 0x01, llc_snap(0x0800));
    // The cut after byte 10 falls between the first and the second address, so the 24-byte header
    // is not contiguous.
    wbuf* b = stack_split(f, 10);
    const Bytes before = segments();
    std::deque<MP_TX_BUFFER*> pool;
    // Swapping in an empty list leaves no free entry for a copy. This comes after the frame is
    // built, so the shortage hits the send alone.
    pool.swap(kel_fake::wbuf_pool().free_entries);
    // This is an EXPECT so that the swap below still runs when the result is wrong. An ASSERT
    // would leave the test with the pool empty.
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, wlan_vap_send(vap_, b));
    pool.swap(kel_fake::wbuf_pool().free_entries);
    EXPECT_TRUE(dev().tx.empty());
    EXPECT_EQ(1u, only_completion() & 1);
    EXPECT_EQ(before, segments());
}

}  // namespace
}  // namespace adapter_test
