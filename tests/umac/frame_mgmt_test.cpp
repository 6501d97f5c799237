// Management frame senders: the header's addresses and sequence numbers,
// the frames' bytes as the radio is handed them, the common sender's
// queueing and failure paths, and the application elements the builders
// append.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/fake_txrx_deps.h"
#include "tests/umac/cipher_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/power/ieee80211_power.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

// The addresses all differ, so an expectation fails if a builder puts one in another's place. A
// first octet of 0x02 marks a locally administered individual address; all ones is broadcast, and
// its group bit decides how a frame is protected further down.
const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kBssid[6] = {0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0x01};
const uint8_t kOther[6] = {0x02, 0xDD, 0, 0, 0, 0x07};
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Neither helper checks bounds: off + n must not pass f.size(), so tests usually assert the
// frame's size before slicing it.
Bytes mac(const uint8_t* m) { return Bytes(m, m + 6); }
Bytes at(const Bytes& f, size_t off, size_t n) { return Bytes(f.begin() + off, f.begin() + off + n); }

// CipherTest gives a station vap with key slots and the IGTK helpers.
class Mgmt : public CipherTest {
protected:
    // The base set-up must come first, because it provides the vap and radio used here. What
    // follows makes the vap able to send: started, on its home channel, with rates and a peer
    // node.
    void SetUp() override
    {
        CipherTest::SetUp();
        run_on_channel(vap);
        // The vap's operational rates (11b) for the radio's mode.
        ieee80211_rate_set& op = vap->iv_op_rates[ic()->ic_curmode];
        // The top bit marks a basic rate and the rest counts units of 500 kb/s: 0x8B is 0x80 | 11,
        // or 5.5 Mb/s. The probe request tests expect these four bytes back in the rates element.
        const uint8_t b[4] = {0x82, 0x84, 0x8B, 0x96};
        op.rs_nrates = 4;
        std::memcpy(op.rs_rates, b, 4);
        ni = ieee80211_alloc_node(&ic()->ic_sta, vap, kPeer);
        ASSERT_NE(nullptr, ni);
        // The station's PS-Poll and null data frames are expected to go to this address, so it
        // must differ from the node's own, kPeer.
        std::memcpy(ni->ni_bssid, kBssid, 6);
    }
    void TearDown() override
    {
        // The node belongs to the vap, so the test's reference is dropped before the base class
        // tears the vap down.
        ieee80211_node_unref(ni);
        vap->iv_opmode = IEEE80211_M_STA;   // tests borrow other modes; torn down as created
        CipherTest::TearDown();
    }
    void run_on_channel(ieee80211_vap* v)
    {
        // Both settings matter: a vap that is not started has its frames completed as failed, and
        // null data is held back unless iv_bsschan is the radio's current channel.
        v->iv_state_flags |= IEEE80211_VAP_STARTED;
        v->iv_bsschan = ic()->ic_curchan;
    }
    std::vector<kel_fake::MgtFrame>& sent() { return fake().mgt_frames; }
    // The reference points into the vector of sent frames, so a later send may invalidate it;
    // tests that send again while still using a frame copy it first. At least one frame must have
    // been sent.
    const Bytes& last() { return sent().back().bytes; }
    ieee80211_node* ni = nullptr;
};

TEST_F(Mgmt, HeaderAddressesByFrameTypeAndVapMode)
{
    // The builder is always given source kOther, destination kPeer and BSSID kBssid; the table
    // says where each one lands. The flags are the second frame control byte: 1 is to DS, 2 is
    // from DS, 3 is both. A null a2 stands for the vap's own address, which is known only at run
    // time.
    struct {
        const char* desc;
        uint32_t opmode;
        uint8_t type;
        uint8_t flags;
        const uint8_t *a1, *a2, *a3;
        size_t len;
    } cases[] = {
        {"management from a station", IEEE80211_M_STA, 0xD0, 0, kPeer, kOther, kBssid, 24},
        {"control from an access point", IEEE80211_M_HOSTAP, 0x84, 0, kPeer, kOther, kBssid, 24},
        {"data, ad hoc", IEEE80211_M_IBSS, 0x48, 0, kPeer, kOther, kBssid, 24},
        {"data, station: to DS", IEEE80211_M_STA, 0x48, 1, kBssid, kOther, kPeer, 24},
        {"data, access point: from DS", IEEE80211_M_HOSTAP, 0x08, 2, kPeer, kBssid, kOther, 24},
        {"data, WDS: four addresses", IEEE80211_M_WDS, 0x08, 3, kBssid, nullptr, kPeer, 30},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.desc);
        uint32_t saved = vap->iv_opmode;
        vap->iv_opmode = c.opmode;
        uint8_t f[32] = {};
        uint8_t* end = ieee80211_build_mgmt_header(vap, ni, f, c.type, kOther, kPeer, kBssid);
        vap->iv_opmode = saved;
        // The builder returns the position just past the header, so the difference is its length:
        // 24 bytes, or 30 with the six of a fourth address.
        EXPECT_EQ(c.len, (size_t)(end - f));
        EXPECT_EQ(c.type, f[0]);
        EXPECT_EQ(c.flags, f[1]);
        EXPECT_EQ(0, f[2] | f[3]) << "duration";
        EXPECT_EQ(mac(c.a1), Bytes(f + 4, f + 10));
        EXPECT_EQ(c.a2 ? mac(c.a2) : mac(vap->iv_myaddr), Bytes(f + 10, f + 16));
        EXPECT_EQ(mac(c.a3), Bytes(f + 16, f + 22));
        if (c.len == 30) {
            // With both DS bits set, addresses 1 and 2 name the two ends of the wireless hop, so
            // the original source needs a field of its own.
            EXPECT_EQ(mac(kOther), Bytes(f + 24, f + 30)) << "address 4: the source";
        }
    }
}

TEST_F(Mgmt, SequenceNumbersRunFrom256To4095)
{
    // The counter holds the next number to use. Anything below 256 is raised to 256, and the
    // number after 4095 is 256, not 0: a counter of 4095 gives 4095 and then 256.
    struct {
        uint16_t counter;
        uint16_t first, second;
    } cases[] = {{0, 256, 257}, {255, 256, 257}, {300, 300, 301}, {4094, 4094, 4095}, {4095, 4095, 256}};
    for (auto& c : cases) {
        // Slot 16 is the counter the header builder draws on for these frames. Writing it directly
        // lets a case start at the edge of the range.
        ni->ni_dp.txseqs[16] = c.counter;
        uint8_t f[32];
        ieee80211_build_mgmt_header(vap, ni, f, 0xD0, kOther, kPeer, kBssid);
        // The low four bits of the field are the fragment number, here zero. Sequence 256 becomes
        // 256 << 4 = 0x1000, stored low byte first as 00 10.
        EXPECT_EQ(c.first << 4, f[22] | (f[23] << 8)) << c.counter;
        ieee80211_build_mgmt_header(vap, ni, f, 0xD0, kOther, kPeer, kBssid);
        EXPECT_EQ(c.second << 4, f[22] | (f[23] << 8)) << c.counter;
    }
}

TEST_F(Mgmt, SharedKeyChallengeIsProtectedInTheThirdFrameOnly)
{
    // The vap allows shared key authentication, but the node's own mode picks the algorithm in the
    // frame, as the open case at the end shows with the vap left unchanged.
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_SHARED;
    ni->ni_authmode = IEEE80211_AUTH_SHARED;
    const uint8_t challenge[128] = {0x5A};
    // Frame 2 brings the challenge in the clear and frame 3 returns it encrypted, so the same call
    // must set the protected bit for one and not the other.
    for (uint16_t seq : {2, 3}) {
        ASSERT_EQ(0, ieee80211_send_auth_frame(ni, seq, 0, challenge, sizeof(challenge)));
        const Bytes& f = last();
        // 24 bytes of header, 6 of algorithm, sequence and status, 2 of element header and 128 of
        // challenge make 160.
        ASSERT_EQ(24u + 6 + 2 + 128, f.size());
        EXPECT_EQ(0xB0, f[0]);
        EXPECT_EQ(seq == 3 ? 0x40 : 0x00, f[1] & 0x40) << seq;
        EXPECT_EQ((Bytes{1, 0, (uint8_t)seq, 0, 0, 0}), at(f, 24, 6)) << "shared key, sequence, status";
        // Element 16 is the challenge text. Its first byte still reads 0x5A in the third frame:
        // the bytes seen here are the plain text, with only the header bit asking for encryption.
        EXPECT_EQ((Bytes{16, 128, 0x5A}), at(f, 30, 3));
    }
    ni->ni_authmode = IEEE80211_AUTH_OPEN;
    ASSERT_EQ(0, ieee80211_send_auth_frame(ni, 1, 0, nullptr, 0));
    EXPECT_EQ((Bytes{0, 0, 1, 0, 0, 0}), at(last(), 24, 6)) << "open to a node not authenticating by shared key";
    // Without a challenge no element is added, not even an empty one, so the frame ends after the
    // 24 + 6 fixed bytes.
    EXPECT_EQ(30u, last().size());
}

// A fast-transition authentication over RSN: the supplicant's elements
// carry the RSN element naming the PMK-R0, which must be the frame's only
// one; elements without one get the vap's own.
TEST_F(Mgmt, AnFtAuthenticationCarriesExactlyOneRsnElement)
{
    ic()->ic_mobility_domain = 1;
    ic()->ic_fast_transition = 1;
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    vap->iv_rsn.rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->iv_rsn.rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->iv_rsn.rsn.rsn_akmset = 0x02;
    ni->ni_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    // RSN: CCMP, FT-PSK, one PMKID; then Mobility Domain.
    Bytes rsn = {48, 38, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 0, 0, 1, 0};
    // The PMKID completes the element. Its length byte, 38, is version 2 + group cipher 4 +
    // pairwise list 6 + key management list 6 + capabilities 2 + PMKID count 2 + PMKID 16.
    rsn.insert(rsn.end(), 16, 0x5E);
    // Element 54 with three bytes: the domain identifier 0x1234, low byte first, and one byte of
    // capabilities.
    const Bytes mde = {54, 3, 0x34, 0x12, 1};
    struct Case {
        const char* desc;
        Bytes elements;
        uint8_t akm;   // the RSN element's key management suite
    };
    Bytes both = rsn;
    both.insert(both.end(), mde.begin(), mde.end());
    // The two sources use different suites, 4 in the supplicant's element and 2 in the vap's, so
    // the suite found in the frame tells which element was sent as well as how many there were.
    const Case cases[] = {{"the supplicant's", both, 4}, {"the vap's own", mde, 2}};
    for (const Case& c : cases) {
        // Each call replaces the elements set by the one before, so the second case no longer
        // holds the supplicant's RSN element.
        ASSERT_EQ(0, wlan_mlme_set_appie(vap, IEEE80211_FRAME_TYPE_AUTH, c.elements.data(),
                                         (uint32_t)c.elements.size()));
        ASSERT_EQ(0, ieee80211_send_auth_frame(ni, 1, 0, nullptr, 0));
        const Bytes& f = last();
        // Algorithm 2 is fast transition, followed by sequence 1 and status 0.
        EXPECT_EQ((Bytes{2, 0, 1, 0, 0, 0}), at(f, 24, 6)) << c.desc;
        size_t rsn_count = 0;
        // The first condition guards the read of the length byte and the second makes sure the
        // whole element lies inside the frame. The walk starts at 30, after the header and the six
        // fixed bytes.
        for (size_t off = 30; off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size(); off += 2 + f[off + 1]) {
            if (f[off] != 48)
                continue;
            rsn_count++;
            // Offset 19 is the suite's type byte: element header 2, version 2, group cipher 4,
            // pairwise count 2 and suite 4, key management count 2, then the three bytes of the
            // suite's OUI.
            EXPECT_EQ(c.akm, f[off + 19]) << c.desc;
        }
        EXPECT_EQ(1u, rsn_count) << c.desc;
    }
    wlan_mlme_set_appie(vap, IEEE80211_FRAME_TYPE_AUTH, nullptr, 0);
    ic()->ic_mobility_domain = 0;
    ic()->ic_fast_transition = 0;
}

using MgmtMfp = Mgmt;

TEST_F(MgmtMfp, GroupDeauthenticationCarriesAnMmieAndAProtectedOneToAPmfStationNone)
{
    vap->iv_opmode = IEEE80211_M_HOSTAP;
    vap->iv_rsn.rsn.rsn_caps = 0x80 | 0x40;   // MFP capable and required: every frame is protected
    install_igtk(4, 0);
    // Sending goes through a node, so a node with the broadcast address is what makes this a group
    // frame.
    ieee80211_node* all = ieee80211_alloc_node(&ic()->ic_sta, vap, kBcast);
    ASSERT_NE(nullptr, all);
    ASSERT_EQ(0, ieee80211_send_deauth_frame(all, 3));
    Bytes f = last();
    // 24 bytes of header, 2 of reason code and 18 of MMIE: two of element header, then key id 2,
    // packet number 6 and MIC 8.
    ASSERT_EQ(44u, f.size());
    EXPECT_EQ(0xC0, f[0]);
    EXPECT_EQ(0, f[1] & 0x40) << "a group frame is not protected";
    EXPECT_EQ((Bytes{3, 0}), at(f, 24, 2));
    EXPECT_EQ((Bytes{76, 16, 4, 0}), at(f, 26, 4)) << "MMIE with key id 4";

    // With protection no longer required by the vap, the outcome depends on the station: it must
    // announce the capability and also have a pairwise key.
    vap->iv_rsn.rsn.rsn_caps = 0x80;
    ni->ni_rsn.rsn_caps = 0x80;   // the station uses PMF
    ASSERT_EQ(0, ieee80211_send_disassoc_nocb(ni, 8));
    EXPECT_EQ(0, last()[1] & 0x40) << "not before its pairwise key is in";
    kel_fake::install_fake_key(&ni->ni_ucastkey, 9);
    ASSERT_EQ(0, ieee80211_send_disassoc_nocb(ni, 8));
    f = last();
    // The protected bit is set, yet the frame is still 24 + 2 bytes: no room for a cipher header
    // shows in what the radio is handed.
    ASSERT_EQ(26u, f.size()) << "no MMIE to an individual address";
    EXPECT_EQ(0xA0, f[0]);
    EXPECT_EQ(0x40, f[1] & 0x40);

    // The pairwise key stays installed, so this shows that a key alone does not protect the frame
    // when the station lacks the capability.
    ni->ni_rsn.rsn_caps = 0;
    ASSERT_EQ(0, ieee80211_send_deauth_frame(ni, 1));
    EXPECT_EQ(0, last()[1] & 0x40) << "a station without PMF";
    ieee80211_node_unref(all);
}

TEST_F(Mgmt, PsPollBlockAckRequestCtsAndCfEndBytes)
{
    ni->ni_associd = 5;   // the two top bits are the frame's to set
    ASSERT_EQ(0, ieee80211_send_pspoll(ni));
    Bytes f = last();
    // A PS-Poll has no third address or sequence field: frame control 2, association id 2, BSSID 6
    // and sender 6.
    ASSERT_EQ(16u, f.size());
    // The 0x10 is the power management bit. Association id 5 goes out as 5 | 0xC000, low byte
    // first: 05 C0.
    EXPECT_EQ((Bytes{0xA4, 0x10, 0x05, 0xC0}), at(f, 0, 4));
    EXPECT_EQ(mac(kBssid), at(f, 4, 6));
    EXPECT_EQ(mac(vap->iv_myaddr), at(f, 10, 6));
    EXPECT_TRUE(sent().back().flags & WBUF_FLAG_PS_NULL) << "marked as a power-management frame";

    ASSERT_EQ(0, ieee80211_send_block_ack_req(ni, 5, 100));
    f = last();
    ASSERT_EQ(20u, f.size());
    EXPECT_EQ((Bytes{0x84, 0}), at(f, 0, 2));
    EXPECT_EQ(mac(kPeer), at(f, 4, 6));
    // In numbers, the control field is 0x5004, sent as 04 50, and the starting sequence is 1600 or
    // 0x0640, sent as 40 06.
    EXPECT_EQ((Bytes{0x04, 0x50, 0x40, 0x06}), at(f, 16, 4)) << "TID 5 << 12 | 4, sequence 100 << 4";
    EXPECT_EQ(5, sent().back().tid);

    ASSERT_EQ(0, ieee80211_send_cts(ni, 1));
    f = last();
    // Frame control, duration and receiver are the whole frame; a CTS names no sender.
    ASSERT_EQ(10u, f.size());
    EXPECT_EQ(0xC4, f[0]);
    EXPECT_EQ(mac(kPeer), at(f, 4, 6));
    EXPECT_TRUE(sent().back().flags & IEEE80211_WBUF_CTS_OPTION);

    // This builder hands the frame back instead of sending it, so the test owns the buffer and
    // must free it once the bytes are copied.
    wbuf* cf = ieee80211_build_cfend_frame(ic());
    ASSERT_NE(nullptr, cf);
    Bytes cfb(cf->data, cf->data + cf->pktlen);
    Bytes want = {0xE4, 0, 0, 0};
    want.insert(want.end(), kBcast, kBcast + 6);
    // The sender is the radio's address, not a vap's: the builder is given only the radio.
    want.insert(want.end(), ic()->ic_myaddr, ic()->ic_myaddr + 6);
    EXPECT_EQ(want, cfb);
    MpWbufFree(cf);
}

TEST_F(Mgmt, QosNullTidAckPolicyAndEosp)
{
    // The low four bits of qos0 are the TID standing for the access category: 3 gives 6, 2 gives
    // 5, 1 gives 1 and 0 gives 0. A no-ack policy adds 0x20, and an access point adds 0x10 to mark
    // the end of the service period.
    struct {
        uint32_t opmode;
        int ac;
        uint8_t noack;
        uint8_t qos0;
    } cases[] = {{IEEE80211_M_STA, 3, 0, 6}, {IEEE80211_M_STA, 2, 1, 5 | 0x20}, {IEEE80211_M_HOSTAP, 1, 0, 1 | 0x10},
                 {IEEE80211_M_IBSS, 0, 0, 0}};
    for (auto& c : cases) {
        vap->iv_opmode = c.opmode;
        ic()->ic_wme.wme_chan_params[c.ac].wmep_noack_policy = c.noack;
        ASSERT_EQ(0, ieee80211_send_qosnulldata(ni, c.ac));
        const Bytes& f = last();
        // The 24-byte header is followed by the two-byte QoS field and no body.
        ASSERT_EQ(26u, f.size());
        EXPECT_EQ(0xC8, f[0]);
        EXPECT_EQ((Bytes{c.qos0, 0}), at(f, 24, 2)) << c.ac;
    }
}

TEST_F(Mgmt, APausedNodeQueuesUnlessForced)
{
    ieee80211_node_pause(ni);
    // The expectations count from here: the first deauthentication adds nothing, the CTS makes
    // one, the temporary node's frame two, and the release lets the queued frame out as the third.
    size_t before = sent().size();
    ASSERT_EQ(0, ieee80211_send_deauth_frame(ni, 1));
    EXPECT_EQ(before, sent().size()) << "queued";
    EXPECT_EQ(1u, ni->ni_saveq.nsq_mgmt.nsq_len);
    ASSERT_EQ(0, ieee80211_send_cts(ni, 0));
    EXPECT_EQ(before + 1, sent().size()) << "forced";
    // The node is still paused; the flag alone makes the sender pass the queue by.
    ni->ni_flags |= IEEE80211_NODE_TEMP;
    ASSERT_EQ(0, ieee80211_send_deauth_frame(ni, 1));
    EXPECT_EQ(before + 2, sent().size()) << "a temporary node is never queued";
    ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_TEMP;
    ieee80211_node_pause_release(ni);
    EXPECT_EQ(before + 3, sent().size()) << "released: the queue flushes";
    EXPECT_EQ(0u, ni->ni_saveq.nsq_mgmt.nsq_len);
}

TEST_F(Mgmt, AVapNotStartedCompletesTheFrameAsFailed)
{
    kel_fake::install_os_port(vap);
    struct Done {
        // The starting values differ from the expected ones, so a retry count of 0 proves that the
        // callback wrote it.
        int calls = 0;
        uint32_t flags = 0, retries = 99;
    } done;
    vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_STARTED;
    // The call returns 0 although nothing is sent: the failure reaches the caller only through the
    // callback. It has run by the time the call returns, as the checks below rely on.
    ASSERT_EQ(0, ieee80211_send_disassoc_frame(
                     ni, 3,
                     [](ieee80211_vap*, wbuf*, void* arg, const uint8_t*, const uint8_t*, const uint8_t*,
                        const ieee80211_tx_status* ts) {
                         auto* d = static_cast<Done*>(arg);
                         d->calls++;
                         d->flags = ts->ts_flags;
                         d->retries = ts->ts_retries;
                     },
                     &done));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(1u, done.flags);
    EXPECT_EQ(0u, done.retries);
}

// An output filter that answers nonzero has taken the frame, with the node
// reference the sender put in it: the sender neither sends nor frees it,
// and the frame completes once, when its new owner completes it.
TEST_F(Mgmt, AnOutputFilterThatTakesTheFrameOwnsIt)
{
    // The filter is a plain function pointer, so its lambda cannot capture and the frame has to
    // leave through a static. It is reset on entry because a static keeps its value when the test
    // runs again in the same process.
    static wbuf* taken = nullptr;
    taken = nullptr;
    vap->iv_output_filter = [](wbuf* buf, ieee80211_node*, wbuf*, int) {
        taken = buf;
        return 1;
    };
    int calls = 0;
    ASSERT_EQ(0, ieee80211_send_disassoc_frame(
                     ni, 3,
                     [](ieee80211_vap*, wbuf*, void* arg, const uint8_t*, const uint8_t*, const uint8_t*,
                        const ieee80211_tx_status*) { ++*static_cast<int*>(arg); },
                     &calls));
    vap->iv_output_filter = nullptr;
    EXPECT_TRUE(sent().empty());
    ASSERT_NE(nullptr, taken);
    // The frame still points at its node, which whoever completes it needs in order to give the
    // reference back.
    EXPECT_EQ(ni, taken->node);
    EXPECT_EQ(0, calls) << "not completed by the sender";
    const ieee80211_tx_status failed = {IEEE80211_TX_ERROR, 0};
    // The test acts as the new owner here. Leaving this out would leak the frame and its node
    // reference, and the sender's callback would never run.
    ieee80211_tx_complete_wbuf(taken, &failed);
    EXPECT_EQ(1, calls);
    // The fixture's tear-down finds the frame and the node reference gone.
}

TEST_F(Mgmt, NullDataOnlyOnTheHomeChannelAndQueuedWhileForcePaused)
{
    ic()->ic_curchan = ieee80211_chan_lookup_freq(ic(), 5180, IEEE80211_CHAN_A);
    ASSERT_NE(vap->iv_bsschan, ic()->ic_curchan);
    // Being off channel is not an error: the call returns 0 and the frame is neither sent nor
    // reported.
    EXPECT_EQ(0, ieee80211_send_nulldata(ni, 1));
    EXPECT_TRUE(sent().empty()) << "off the home channel: not sent";
    ic()->ic_curchan = vap->iv_bsschan;

    ASSERT_EQ(0, ieee80211_send_nulldata(ni, 1));
    Bytes f = last();
    ASSERT_EQ(24u, f.size());
    // The second byte, 0x11, is to DS (0x01) with the power management bit (0x10) that the
    // argument 1 asks for.
    EXPECT_EQ((Bytes{0x48, 0x11}), at(f, 0, 2)) << "to DS, power management";
    EXPECT_EQ(mac(kBssid), at(f, 4, 6));

    // The node itself is not paused here; the vap's forced pause is enough to queue the frame. The
    // one sent frame counted below is the earlier one.
    vap->iv_pause_flags |= IEEE80211_VAP_FORCE_PAUSED;
    ASSERT_EQ(0, ieee80211_send_nulldata(ni, 0));
    EXPECT_EQ(1u, sent().size());
    EXPECT_EQ(1u, ni->ni_saveq.nsq_mgmt.nsq_len) << "queued on the node";
    vap->iv_pause_flags &= ~IEEE80211_VAP_FORCE_PAUSED;
}

TEST_F(Mgmt, ForcedSleepMarksFramesButNotProbeRequestsOrNullData)
{
    vap->iv_flags |= IEEE80211_F_PS_FORCE_SLEEP;
    ASSERT_EQ(0, ieee80211_send_deauth_frame(ni, 1));
    EXPECT_EQ(0x10, last()[1] & 0x10);
    // The argument 0 says the station is awake. If the forced-sleep mark were applied here too,
    // the frame would say the opposite of what its caller asked.
    ASSERT_EQ(0, ieee80211_send_nulldata(ni, 0));
    EXPECT_EQ(0, last()[1] & 0x10) << "null data keeps its own bit";
    ASSERT_EQ(0, ieee80211_send_probe_request(ni, vap->iv_myaddr, kBcast, kBcast, nullptr, 0, nullptr, 0));
    EXPECT_EQ(0, last()[1] & 0x10);
    ASSERT_EQ(0, ieee80211_send_proberesp(ni, kPeer, nullptr, 0));
    EXPECT_EQ(0x10, last()[1] & 0x10) << "a probe response is marked";
    vap->iv_flags &= ~IEEE80211_F_PS_FORCE_SLEEP;
}

TEST_F(Mgmt, ProbeRequestBodyAndRefusals)
{
    const uint8_t ssid[] = {'h', 'o', 'm', 'e'};
    const uint8_t extra[] = {221, 4, 0x0A, 0x4B, 0x45, 9};
    ASSERT_EQ(0, ieee80211_send_probe_request(ni, vap->iv_myaddr, kBcast, kBcast, ssid, 4, extra, sizeof(extra)));
    Bytes f = last();
    EXPECT_EQ(0x40, f[0]);
    // The SSID element takes 2 + 4 bytes and the rates element 2 + 4, with the four rates given in
    // the set-up.
    EXPECT_EQ((Bytes{0, 4, 'h', 'o', 'm', 'e', 1, 4, 0x82, 0x84, 0x8B, 0x96}), at(f, 24, 12));
    EXPECT_EQ(Bytes(extra, extra + sizeof(extra)), Bytes(f.end() - sizeof(extra), f.end()))
        << "the caller's elements last without application elements";

    // An SSID holds at most 32 bytes, so 33 is the smallest length to refuse.
    uint8_t long_ssid[33] = {};
    size_t before = sent().size();
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER,
              ieee80211_send_probe_request(ni, vap->iv_myaddr, kBcast, kBcast, long_ssid, 33, nullptr, 0));
    // The caller's elements alone are as long as the largest frame, so the header, SSID and rates
    // in front of them are sure to push it over.
    std::vector<uint8_t> huge(IEEE80211_MGMT_FRAME_MAX, 0xDD);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_send_probe_request(ni, vap->iv_myaddr, kBcast, kBcast,
                                                                         ssid, 4, huge.data(), (uint32_t)huge.size()))
        << "a frame passing its buffer is not sent";
    EXPECT_EQ(before, sent().size());
}

TEST_F(Mgmt, ProbeRequestInAModeWithoutRatesCarriesTheCurrentChannelsRates)
{
    ic()->ic_curmode = IEEE80211_MODE_AUTO;
    // With no rates for the radio's mode, the builder has to turn to the mode of the current
    // channel instead of sending an empty rates element.
    vap->iv_op_rates[IEEE80211_MODE_AUTO].rs_nrates = 0;
    const ieee80211_rate_set& rs = vap->iv_op_rates[ieee80211_chan_phymode(ic()->ic_curchan)];
    ASSERT_GT(rs.rs_nrates, 0);
    ASSERT_EQ(0, ieee80211_send_probe_request(ni, vap->iv_myaddr, kBcast, kBcast, nullptr, 0, nullptr, 0));
    Bytes f = last();
    // The first rates element holds at most eight rates; further ones belong in the extended rates
    // element.
    const size_t n = rs.rs_nrates < 8 ? rs.rs_nrates : 8;
    // An SSID of length 0 still sends its two-byte header, so the rates element starts at 26 and
    // its first rate is at 28.
    ASSERT_EQ((Bytes{0, 0, 1, (uint8_t)n}), at(f, 24, 4));
    ASSERT_GE(f.size(), 28 + n);
    EXPECT_EQ(Bytes(rs.rs_rates, rs.rs_rates + n), at(f, 28, n));
}

// The elements of a frame body from the given offset, in order: (id, bytes).
std::vector<Bytes> elements(const Bytes& f, size_t off)
{
    std::vector<Bytes> out;
    // A tail too short for a header, or for the length it claims, ends the walk and is left out.
    // Entries keep their two header bytes, so byte 0 of each is the element's id.
    while (off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size()) {
        out.push_back(at(f, off, 2u + f[off + 1]));
        off += 2u + f[off + 1];
    }
    return out;
}

TEST_F(Mgmt, ProbeResponseAdvertisesRadioMeasurementAfterTheExtendedRates)
{
    vap->iv_opmode = IEEE80211_M_HOSTAP;
    // The rates a probe response advertises come from the vap's own BSS node, not from the node
    // the frame is sent to.
    ieee80211_node* bss = vap->iv_bss;
    const uint8_t rates[10] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48};
    // Eight rates fill the first element and the other two go to element 50. Without them there
    // would be no extended rates to look behind.
    bss->ni_rates.rs_nrates = 10;   // two extended rates
    std::memcpy(bss->ni_rates.rs_rates, rates, 10);
    const Bytes rm = {70, 5, 0x73, 0, 0, 0, 0};
    struct {
        bool option;
        uint16_t cap_bit;
        bool element;
    } cases[] = {{false, 0, false}, {true, 0x1000, true}};
    for (const auto& c : cases) {
        if (c.option)
            vap->iv_flags_ext2 |= IEEE80211_FEXT2_RRM;
        else
            vap->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_RRM;
        ASSERT_EQ(0, ieee80211_send_proberesp(ni, kPeer, nullptr, 0));
        const Bytes f = last();
        // The capability field follows the 24-byte header, the 8-byte timestamp and the 2-byte
        // beacon interval, which puts it at 34 and the first element at 36.
        EXPECT_EQ(c.cap_bit, (f[34] | (f[35] << 8)) & 0x1000);
        std::vector<Bytes> ies = elements(f, 36);
        // An index equal to the number of elements means not found, which is what the case without
        // the option expects for element 70.
        size_t ext = ies.size(), found = ies.size();
        for (size_t i = 0; i < ies.size(); i++) {
            if (ies[i][0] == 50)
                ext = i;
            if (ies[i][0] == 70)
                found = i;
        }
        ASSERT_LT(ext, ies.size());
        if (c.element) {
            ASSERT_EQ(ext + 1, found) << "right behind the extended rates";
            EXPECT_EQ(rm, ies[found]);
        } else {
            EXPECT_EQ(ies.size(), found);
        }
    }
    vap->iv_flags_ext2 &= ~(uint32_t)IEEE80211_FEXT2_RRM;
}

// ---- application elements ------------------------------------------------------------------

class AppIe : public Mgmt {
protected:
    void TearDown() override
    {
        // Handles are deleted while their vap still exists, so this must come before the base
        // class's tear-down.
        for (wlan_mlme_app_ie_t h : handles_)
            wlan_mlme_app_ie_delete(h);
        Mgmt::TearDown();
    }
    wlan_mlme_app_ie_t handle()
    {
        // Handles are recorded as they are created, so the tear-down deletes them even when a test
        // stops at a failed assertion.
        handles_.push_back(wlan_mlme_app_ie_create(vap));
        return handles_.back();
    }
    static Bytes blob(uint8_t tag, uint8_t len)
    {
        // The length counts the whole element, header included, and must be at least 2. blob(0xA1,
        // 10) gives 221, 8 and eight bytes of 0xA1.
        Bytes b(len, tag);
        b[0] = 221;
        b[1] = (uint8_t)(len - 2);
        return b;
    }
    // The probe response's bytes after its fixed elements: its last n bytes.
    Bytes probe_response_tail(size_t n)
    {
        // The mode is left changed on purpose; the tear-down restores it. Application elements are
        // the last thing in the frame, so its tail can be compared without knowing how long the
        // elements before them are.
        vap->iv_opmode = IEEE80211_M_HOSTAP;
        EXPECT_EQ(0, ieee80211_send_proberesp(ni, kPeer, nullptr, 0));
        const Bytes& f = last();
        return Bytes(f.end() - n, f.end());
    }
    std::vector<wlan_mlme_app_ie_t> handles_;
};

TEST_F(AppIe, TwoHandlesChainNewestFirstAndAShorterResetKeepsItsPlace)
{
    wlan_mlme_app_ie_t a = handle();
    wlan_mlme_app_ie_t b = handle();
    Bytes ten = blob(0xA1, 10), twenty = blob(0xB2, 20);
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_PROBERESP, ten.data(), 10));
    ASSERT_EQ(0, wlan_mlme_app_ie_set(b, IEEE80211_FRAME_TYPE_PROBERESP, twenty.data(), 20));
    EXPECT_EQ(30u, ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_PROBERESP));
    // The handle set last comes first in the frame: b's twenty bytes, then a's ten.
    Bytes want = twenty;
    want.insert(want.end(), ten.begin(), ten.end());
    EXPECT_EQ(want, probe_response_tail(30));
    // The changed mark is clear once a frame has been built from the chain.
    EXPECT_EQ(0u, vap->iv_app_ie_list[IEEE80211_FRAME_TYPE_PROBERESP].changed) << "copied";

    Bytes eight = blob(0xC3, 8);
    // The new contents replace the entry where it stands, so the total becomes 8 + 10 = 18 and b
    // stays ahead of a.
    ASSERT_EQ(0, wlan_mlme_app_ie_set(b, IEEE80211_FRAME_TYPE_PROBERESP, eight.data(), 8));
    EXPECT_EQ(18u, ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_PROBERESP));
    want = eight;
    want.insert(want.end(), ten.begin(), ten.end());
    EXPECT_EQ(want, probe_response_tail(18)) << "still first";
}

TEST_F(AppIe, LengthZeroUnlinksAndKeepsTheBuffer)
{
    wlan_mlme_app_ie_t a = handle();
    Bytes ten = blob(0xA1, 10);
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_PROBEREQ, ten.data(), 10));
    uint8_t* kept = a->entries[IEEE80211_FRAME_TYPE_PROBEREQ].buf;
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0));
    EXPECT_EQ(0u, a->entries[IEEE80211_FRAME_TYPE_PROBEREQ].linked);
    EXPECT_EQ(nullptr, vap->iv_app_ie_list[IEEE80211_FRAME_TYPE_PROBEREQ].head);
    EXPECT_EQ(0u, ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_PROBEREQ));
    EXPECT_EQ(kept, a->entries[IEEE80211_FRAME_TYPE_PROBEREQ].buf);
    // Six bytes fit in the buffer kept from the earlier ten, so setting again needs no new one and
    // the pointer stays the same.
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_PROBEREQ, ten.data(), 6));
    EXPECT_EQ(kept, a->entries[IEEE80211_FRAME_TYPE_PROBEREQ].buf) << "reused";
}

TEST_F(AppIe, RefusesBadTypesAndChainsPastAFrameBuffer)
{
    wlan_mlme_app_ie_t a = handle();
    wlan_mlme_app_ie_t b = handle();
    Bytes ten = blob(0xA1, 10);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_mlme_app_ie_set(a, 6, ten.data(), 10));
    std::vector<uint8_t> big(2000, 0xDD);
    // The limit is on the chain's total, not on one handle's share: with 2000 bytes here, 501 more
    // are refused and 500 are accepted, for exactly 2500.
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_BEACON, big.data(), 2000));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_mlme_app_ie_set(b, IEEE80211_FRAME_TYPE_BEACON, big.data(), 501));
    EXPECT_EQ(0, wlan_mlme_app_ie_set(b, IEEE80211_FRAME_TYPE_BEACON, big.data(), 500));
    EXPECT_EQ(2500u, ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_BEACON));
    // The total must leave out the entry being replaced: 1999 + 500 = 2499 fits, while adding the
    // old 2000 as well would refuse it.
    EXPECT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_BEACON, big.data(), 1999)) << "shrinking fits";
}

TEST_F(AppIe, AProbeResponsePassingItsBufferIsNotSentAndItsBufferReleased)
{
    wlan_mlme_app_ie_t a = handle();
    std::vector<uint8_t> big(2400, 0xDD);
    // The chain accepts 2400 bytes, being under its own limit of 2500. The refusal comes later,
    // when the frame's header and fixed elements are added to them.
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_PROBERESP, big.data(), 2400));
    vap->iv_opmode = IEEE80211_M_HOSTAP;
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_send_proberesp(ni, kPeer, nullptr, 0));
    EXPECT_TRUE(sent().empty());
}

TEST_F(AppIe, MgmtBodyLocator)
{
    // The body begins after the 24-byte header and the subtype's fixed fields: none for 64, 4 for
    // 0, 6 for 16, 10 for 32 and 12 for 80. A frame shorter than that gives null, and so does 0xD0
    // at any rate with 40 bytes, since it has no element offset here.
    struct {
        uint8_t subtype;
        size_t len;
        int offset;   // -1: null
    } cases[] = {{16, 26, -1}, {16, 30, 30}, {0, 28, 28}, {32, 33, -1}, {32, 34, 34}, {64, 24, 24},
                 {80, 36, 36}, {128, 35, -1}, {0xD0, 40, -1}};
    uint8_t frame[64] = {};
    for (auto& c : cases) {
        const uint8_t* body = ieee80211_get_mgmt_body(frame, (uint32_t)c.len, c.subtype);
        EXPECT_EQ(c.offset < 0 ? nullptr : frame + c.offset, body) << (int)c.subtype << "/" << c.len;
    }
}

TEST_F(AppIe, AssociationRequestSecurityRuleOffersTheChainToTheParser)
{
    // The answer is 1 both for an empty chain and for one holding only a vendor element, so a
    // result of 1 does not mean that a security element was found.
    EXPECT_EQ(1, ieee80211_optie_has_security_ie(vap)) << "empty chain";
    wlan_mlme_app_ie_t a = handle();
    Bytes other = blob(0x11, 8);
    ASSERT_EQ(0, wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_ASSOCREQ, other.data(), 8));
    EXPECT_EQ(1, ieee80211_optie_has_security_ie(vap)) << "no security element in it";
}

}  // namespace
}  // namespace umac_test

namespace umac_test {
namespace {

// A management frame to the access point that says PM=0 tells it the
// station is awake, as a data frame does: station power save hears of it
// through the data-transmit event. Frames that say PM=1, the station's own
// null frames and PS-Polls, probe requests and frames to anyone else do not
// wake it.
struct SendEventCase {
    const char* desc;
    bool to_bss;
    bool forced_sleep;
    // A plain function pointer, so the lambdas in the list below cannot capture and must get
    // everything from the node.
    int (*send)(ieee80211_node* ni);
    int events;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type; otherwise a failing case would be printed as raw bytes.
void PrintTo(const SendEventCase& c, std::ostream* os) { *os << c.desc; }

class MgmtSendEvent : public Mgmt, public ::testing::WithParamInterface<SendEventCase> {
protected:
    // Static, so that it can serve as the handler; the counter arrives through the argument given
    // at registration.
    static void count(ieee80211_vap*, ieee80211_txrx_event* ev, void* arg)
    {
        if (ev->type == IEEE80211_VAP_OUTPUT_EVENT_SEND)
            ++*static_cast<int*>(arg);
    }
};

TEST_P(MgmtSendEvent, AManagementFrameToTheAccessPointWithPmZeroIsADataTransmitEvent)
{
    const SendEventCase& c = GetParam();
    ASSERT_NE(nullptr, vap->iv_bss);
    // Both possible target nodes now carry the same BSSID, so the case sent to another node shows
    // that the BSSID alone does not make a frame count as one to the access point.
    std::memcpy(vap->iv_bss->ni_bssid, kBssid, 6);
    int events = 0;
    ASSERT_EQ(0, ieee80211_vap_txrx_register_handler(vap, count, &events, IEEE80211_VAP_OUTPUT_EVENT_SEND));
    if (c.forced_sleep)
        vap->iv_flags |= IEEE80211_F_PS_FORCE_SLEEP;
    const size_t before = sent().size();
    // A non-fatal check, because the lines after it must run: the handler holds a pointer to the
    // local counter and has to be unregistered before the test returns.
    EXPECT_EQ(0, c.send(c.to_bss ? vap->iv_bss : ni));
    vap->iv_flags &= ~IEEE80211_F_PS_FORCE_SLEEP;
    ieee80211_vap_txrx_unregister_handler(vap, count, &events);
    // One frame must go out in every case, so an event count of 0 cannot come from a frame that
    // was never sent.
    EXPECT_EQ(before + 1, sent().size()) << "sent";
    EXPECT_EQ(c.events, events);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MgmtSendEvent,
    ::testing::Values(
        SendEventCase{"deauthentication", true, false, [](ieee80211_node* n) { return ieee80211_send_deauth_frame(n, 3); }, 1},
        SendEventCase{"disassociation", true, false, [](ieee80211_node* n) { return ieee80211_send_disassoc_nocb(n, 8); }, 1},
        SendEventCase{"deauthentication in forced sleep (PM=1)", true, true,
                      [](ieee80211_node* n) { return ieee80211_send_deauth_frame(n, 3); }, 0},
        SendEventCase{"deauthentication to another node", false, false,
                      [](ieee80211_node* n) { return ieee80211_send_deauth_frame(n, 3); }, 0},
        SendEventCase{"null data PM=0", true, false, [](ieee80211_node* n) { return ieee80211_send_nulldata(n, 0); }, 0},
        SendEventCase{"PS-Poll", true, false, [](ieee80211_node* n) { return ieee80211_send_pspoll(n); }, 0},
        SendEventCase{"probe request", true, false,
                      [](ieee80211_node* n) {
                          // Destination and BSSID are both the access point's, so it is the
                          // frame's kind, not its address, that keeps it from counting.
                          return ieee80211_send_probe_request(n, n->ni_vap->iv_myaddr, kBssid, kBssid, nullptr, 0, nullptr, 0);
                      },
                      0}),
    [](const ::testing::TestParamInfo<SendEventCase>& i) {
        // Test names may hold only letters, digits and underscores, so "PS-Poll" becomes
        // "PS_Poll". Names must also be unique: two descriptions that differ only in punctuation
        // would collide. The cast is needed because isalnum is undefined for negative values.
        std::string s;
        for (const char* p = i.param.desc; *p; p++)
            s += std::isalnum((unsigned char)*p) ? *p : '_';
        return s;
    });

}  // namespace
}  // namespace umac_test
