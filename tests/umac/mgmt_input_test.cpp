// Management frame receive: PMF decryption and its counters, the dispatch
// by subtype, authentication's challenge checks, departures under PMF with
// the SA Query procedure, the Management MIC element's replay rule, probe
// requests of a hidden or named SSID, the tables of networks seen.
#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_mgmt_handlers.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/umac/beacon_frames.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_hotspot.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Address 2 and address 3 of most frames sent to the station, and the BSSID its node is given. It
// differs from kSta only in the last byte, so an address check has to compare all six bytes to
// tell them apart.
const uint8_t kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kSta[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Bits 6 and 7 of the RSN capabilities field. The tests set the first on the vap and the second on
// its node.
constexpr uint16_t kRsnMfpRequired = 0x40;
constexpr uint16_t kRsnMfpCapable = 0x80;
constexpr uint8_t kFakeIvMark = 0xFE;   // the fake cipher's header mark

Bytes frame(uint8_t fc0, uint8_t fc1, const uint8_t* a1, const uint8_t* a2, const uint8_t* a3, const Bytes& body)
{
    // The header comes to 24 bytes: 2 of frame control, 2 of duration, 18 of addresses and 2 of
    // sequence control. Body byte n is therefore at offset 24 + n, and the tests index frames on
    // that basis. The sequence control 0x0010 means fragment 0 of sequence number 1, the same for
    // every frame built here.
    Bytes f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    f.push_back(0x10);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The fake cipher's protected form: its 8-byte header behind the 802.11 one.
Bytes protect(Bytes f)
{
    // The protected bit, in the second frame control byte.
    f[1] |= 0x40;
    Bytes iv(8, 0);
    iv[0] = kFakeIvMark;
    // Inserted where the body begins, so a 26-byte deauthentication becomes 34 bytes. The body
    // behind the header stays readable, and no trailer is added.
    f.insert(f.begin() + 24, iv.begin(), iv.end());
    return f;
}

// A received frame in a buffer of its own exact size that can drop a
// cipher's header and trailer.
struct RxBuf : kel_fake::TestFrame {
    explicit RxBuf(const Bytes& f) : kel_fake::TestFrame(f, 0, 0) {}
};

// One departure reported to the registered listener. The slot is only a label telling which
// callback fired: 9 for a deauthentication, 12 for a disassociation.
struct Indication {
    int slot;
    uint32_t reason;
};

// The context pointer of both callbacks is the fixture's vector, passed at registration, because
// lambdas used as plain function pointers can't capture it. Members not set here stay null from
// the value initialisation.
const ieee80211_mlme_handler_table kRecorder = [] {
    ieee80211_mlme_handler_table t{};
    t.mlme_deauth_indication = [](void* c, const uint8_t*, uint16_t r) {
        ((std::vector<Indication>*)c)->push_back({9, r});
    };
    t.mlme_disassoc_indication = [](void* c, const uint8_t*, uint32_t r) {
        ((std::vector<Indication>*)c)->push_back({12, r});
    };
    return t;
}();

// A started station vap joined to kAp on channel 6, with its departure indications recorded in
// ind. PMF is off until a test calls require_pmf.
class RecvMgmt : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ic()->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        sta = create_vap(IEEE80211_M_STA);
        bss = give_bss_node(sta);
        memcpy(bss->ni_bssid, kAp, 6);
        sta->iv_bsschan = ic()->ic_curchan;
        sta->iv_state_flags |= IEEE80211_VAP_STARTED;
        // Registered under the pair of the address of ind and the table; TearDown must give the
        // same pair.
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(sta, &ind, &kRecorder));
    }
    void TearDown() override
    {
        // Done before the base class tears down, while sta can still be used.
        ieee80211_vap_unregister_mlme_events(sta, &ind, &kRecorder);
        UmacTest::TearDown();
    }
    // PMF in force on the station, its pairwise key the fake cipher's.
    void require_pmf()
    {
        // The vap requires PMF and the node is capable of it. Tests that turn PMF off again clear
        // just the vap's bit and leave the key and the node as they are.
        sta->iv_rsn.rsn.rsn_caps |= kRsnMfpRequired;
        bss->ni_rsn.rsn_caps |= kRsnMfpCapable;
        sta->iv_flags |= IEEE80211_F_PRIVACY;
        kel_fake::install_fake_key(&bss->ni_ucastkey, 1);
    }
    // Receives the frame from the node; the frame as the handlers left it.
    int rx(const Bytes& f, ieee80211_node* from, ieee80211_rx_status* rs = nullptr, Bytes* after = nullptr)
    {
        // A fresh buffer for each call, since the receive path may change the frame in place. The
        // same Bytes can therefore be received repeatedly.
        RxBuf b(f);
        ieee80211_rx_status local{};
        // The subtype is the high nibble of the first byte, so a deauthentication is passed as
        // 0xC0. A zeroed status stands in when the test gives none.
        int r = ieee80211_recv_mgmt(from, &b.buf, f[0] & 0xF0, rs ? rs : &local);
        if (after)
            after->assign(b.buf.data, b.buf.data + b.buf.pktlen);
        return r;
    }
    Bytes deauth(uint16_t reason, const uint8_t* a1 = nullptr) const
    {
        // The reason code is little-endian and is the whole body, so the frame is 26 bytes long.
        return frame(0xC0, 0, a1 ? a1 : sta->iv_myaddr, kAp, kAp, {(uint8_t)reason, (uint8_t)(reason >> 8)});
    }
    // Frames the code under test has transmitted, in order. The list grows as timers run, so copy
    // a frame out before running the clock.
    std::vector<kel_fake::MgtFrame>& sent() { return fake().mgt_frames; }

    ieee80211_vap* sta = nullptr;
    ieee80211_node* bss = nullptr;
    std::vector<Indication> ind;
};

// Follows both decryption counters, unicast and group, through one success each and two unicast
// failures. The counters are never reset, so each expected value includes the steps before it.
TEST_F(RecvMgmt, ProtectedDeparturesAreDecryptedCountedAndFailuresReturnMinusOne)
{
    require_pmf();
    Bytes after;
    // 34 bytes go in (24 + 8 + 2) and 26 come out.
    ASSERT_EQ(0, rx(protect(deauth(4)), bss, nullptr, &after));
    EXPECT_EQ(1u, sta->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_mfp_decrypt_ok);
    EXPECT_EQ(0x40, after[1] & 0x40) << "a decrypted frame keeps its protected bit";
    EXPECT_EQ(26u, after.size()) << "the cipher header is gone";
    ASSERT_EQ(1u, ind.size());
    EXPECT_EQ(9, ind[0].slot);
    EXPECT_EQ(4u, ind[0].reason);

    // Makes the fake cipher refuse the next frame. It must be cleared again below, or the later
    // cases would fail in the cipher and not for the reason they test.
    kel_fake::frame_deps().decap_fails = true;
    EXPECT_EQ(-1, rx(protect(frame(0xA0, 0, sta->iv_myaddr, kAp, kAp, {8, 0})), bss));
    EXPECT_EQ(1u, sta->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_mfp_decrypt_fail);
    EXPECT_EQ(1u, ind.size()) << "a failed frame reaches no handler";
    kel_fake::frame_deps().decap_fails = false;

    // A group-addressed protected frame (under the group key) counts in the
    // group record.
    kel_fake::install_fake_key(&sta->iv_nw_keys[0], 0);
    // The action handler counts this short frame as refused, so the increase by one shows that the
    // decrypted frame got as far as that handler.
    const uint32_t refused = sta->iv_mgmt_rx.stats.is_rx_tooshort;
    EXPECT_EQ(0, rx(protect(frame(0xD0, 0, kAll, kAp, kAp, {4, 0})), bss));
    EXPECT_EQ(1u, sta->iv_stats[IEEE80211_STATS_MCAST].ivs_rx_mfp_decrypt_ok);
    EXPECT_EQ(refused + 1, sta->iv_mgmt_rx.stats.is_rx_tooshort) << "the action receive had it (a vap not ready)";

    // Decrypted, but PMF is not in use: refused as a failure.
    sta->iv_rsn.rsn.rsn_caps &= (uint16_t)~kRsnMfpRequired;
    // The cipher works again here, so the -1 comes from the PMF condition alone. The failure
    // counter goes from 1 to 2 and the earlier indication stays the only one.
    EXPECT_EQ(-1, rx(protect(deauth(4)), bss));
    EXPECT_EQ(2u, sta->iv_stats[IEEE80211_STATS_UCAST].ivs_rx_mfp_decrypt_fail);
    EXPECT_EQ(1u, ind.size());
}

TEST_F(RecvMgmt, SubtypesReachTheirHandlers)
{
    // An access point vap is used because association requests are for it to answer. Its node is
    // passed as the receiving node although the frames carry kSta as transmitter.
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* ap_bss = give_bss_node(ap);
    memcpy(ap_bss->ni_bssid, ap->iv_myaddr, 6);   // an access point's BSSID is its address
    struct Case {
        uint8_t fc0;
        const char* handler;   // null: ignored
    };
    // Only "assocresp" is compared with a recorded handler name. The other names select the check
    // by refusal counter, since those handlers are the real ones and refuse the four-byte body.
    const Case cases[] = {
        {0x00, "asreq"}, {0x20, "asreq"}, {0x10, "assocresp"}, {0x30, "assocresp"},
        {0xD0, "action"}, {0xE0, "action"}, {0x60, nullptr}, {0x90, nullptr}, {0xF0, nullptr},
    };
    // The access point's own handlers count what they refuse.
    auto refusals = [ap] {
        // Summed so that the test doesn't depend on which check refuses the body, just on one of
        // them doing so.
        const ieee80211_mgmt_rx_stats& st = ap->iv_mgmt_rx.stats;
        return st.is_rx_tooshort + st.is_rx_elem_missing + st.is_rx_wrongbss + st.is_rx_action;
    };
    for (const Case& c : cases) {
        kel_fake::reset_mgmt_handlers();
        // The vap's counters run on between cases, unlike the fake handlers' records, so each case
        // compares against its own starting value.
        const uint32_t before = refusals();
        EXPECT_EQ(0, rx(frame(c.fc0, 0, ap->iv_myaddr, kSta, ap->iv_myaddr, {1, 2, 3, 4}), ap_bss)) << (int)c.fc0;
        if (!c.handler) {
            // An ignored subtype must leave no trace in either place: no recorded call and no
            // refusal counted.
            EXPECT_TRUE(kel_fake::mgmt_handlers().calls.empty()) << (int)c.fc0;
            EXPECT_EQ(before, refusals()) << (int)c.fc0;
            continue;
        }
        if (std::string(c.handler) != "assocresp") {
            EXPECT_EQ(before + 1, refusals()) << c.handler << " " << (int)c.fc0;
            continue;
        }
        ASSERT_EQ(1u, kel_fake::mgmt_handlers().calls.size()) << (int)c.fc0;
        EXPECT_EQ(c.handler, kel_fake::mgmt_handlers().calls[0].name);
        EXPECT_EQ(c.fc0, kel_fake::mgmt_handlers().calls[0].subtype);
        EXPECT_EQ(ap_bss, kel_fake::mgmt_handlers().calls[0].ni);
    }
}

TEST_F(RecvMgmt, PsPollsReachTheAccessPointOnly)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* ap_bss = give_bss_node(ap);
    wbuf buf{};
    // Sixteen bytes is the full length of a PS-Poll. The receive call takes the subtype as an
    // argument, so the same buffer also serves for the 0x80 case.
    uint8_t pspoll[16] = {0xA4, 0x10};
    buf.data = pspoll;
    buf.pktlen = sizeof(pspoll);
    EXPECT_EQ(0, ieee80211_recv_ctl(bss, &buf, 0xA0, nullptr));
    EXPECT_EQ(0, ieee80211_recv_ctl(ap_bss, &buf, 0x80, nullptr)) << "a Block Ack Request is ignored";
    // The two counters are added so that one check covers both vaps: neither the station's poll
    // nor the other control subtype may have reached the PS-Poll code.
    EXPECT_EQ(0u, ap->iv_mgmt_rx.stats.is_ps_unassoc + sta->iv_mgmt_rx.stats.is_ps_unassoc);
    EXPECT_EQ(0, ieee80211_recv_ctl(ap_bss, &buf, 0xA0, nullptr));
    EXPECT_EQ(1u, ap->iv_mgmt_rx.stats.is_ps_unassoc) << "the access point's PS-Poll answer had it";
}

TEST_F(RecvMgmt, ActionFramesAlsoReachTheHotspotListenersWhenTheOptionIsOn)
{
    // Filled through the listener's arg pointer, as the handler can't capture local variables.
    struct Seen {
        int events = 0;
        uint32_t subtype = 0, len = 0;
        uint8_t ta[6] = {};
    } seen;
    sta->iv_hs_listeners[0].handler = [](wlan_if_t, const ieee80211_hs_event* ev, void* arg) {
        auto* s = (Seen*)arg;
        s->events++;
        s->subtype = ev->subtype;
        s->len = ev->frame_len;
        memcpy(s->ta, ev->ta, 6);
    };
    sta->iv_hs_listeners[0].arg = &seen;
    // 24 header bytes and 3 of body. The length the listener reports is compared with this whole
    // size, so it includes the header.
    const Bytes f = frame(0xD0, 0, sta->iv_myaddr, kAp, kAp, {4, 10, 1});
    const uint32_t refused = sta->iv_mgmt_rx.stats.is_rx_tooshort;
    // Received once with the option off and once with it on. The action handler must count both,
    // which shows that the listener gets the frame in addition to the handler and does not consume
    // it.
    rx(f, bss);
    EXPECT_EQ(0, seen.events) << "hotspot option off";
    ic()->ic_config.rp_hotspot = 1;
    rx(f, bss);
    EXPECT_EQ(1, seen.events);
    EXPECT_EQ(0xD0u, seen.subtype);
    EXPECT_EQ(f.size(), seen.len);
    EXPECT_EQ(0, memcmp(seen.ta, kAp, 6));
    EXPECT_EQ(refused + 2, sta->iv_mgmt_rx.stats.is_rx_tooshort) << "both reached the action receive";
    // Switched off before seen goes out of scope, because the listener entry still points at it.
    ic()->ic_config.rp_hotspot = 0;
}

// One authentication frame and what should become of it. When passed is false the handler must not
// be called at all, and the two lengths are not looked at.
struct AuthCase {
    const char* name;
    uint16_t algo, seq, status;
    Bytes ies;
    bool passed;
    size_t challenge_len;
    size_t ie_len;      // elements handed on behind the challenge
    uint32_t dropped;   // authentication-dropped counter
};

TEST_F(RecvMgmt, SharedKeyFramesNeedAChallengeWhenTheyCarryStatusZero)
{
    // Element 16 with a length of 128, so 130 bytes in all, of which the handler should be given
    // the 128 behind the two-byte element header.
    const Bytes challenge = [] {
        Bytes b = {16, 128};
        b.insert(b.end(), 128, 0xC5);
        return b;
    }();
    Bytes with_more = challenge;
    // Adds 5 bytes (id, length and 3 of content), which is the ie_len expected when this element
    // follows the challenge.
    with_more.insert(with_more.end(), {221, 3, 0x0A, 0x4B, 0x45});
    // A challenge is demanded of shared-key sequences 2 and 3 with status 0; status 13 or sequence
    // 1 goes through without one. The element claiming 200 bytes with 2 present counts as no
    // challenge. In the open-system case element 16 is not taken out, so its 3 bytes arrive as
    // ordinary elements.
    const AuthCase cases[] = {
        {"shared, seq 2, status 0, no challenge", 1, 2, 0, {}, false, 0, 0, 1},
        {"shared, seq 3, status 0, empty challenge", 1, 3, 0, {16, 0}, false, 0, 0, 1},
        {"shared, seq 2, status 13, no challenge", 1, 2, 13, {}, true, 0, 0, 0},
        {"shared, seq 2, status 0, challenge", 1, 2, 0, challenge, true, 128, 0, 0},
        {"shared, challenge then a vendor element", 1, 2, 0, with_more, true, 128, 5, 0},
        {"shared, an element past the end", 1, 2, 0, {16, 200, 1, 2}, false, 0, 0, 1},
        {"shared, seq 1 needs none", 1, 1, 0, {}, true, 0, 0, 0},
        {"open, seq 2, elements kept", 0, 2, 0, {16, 1, 9}, true, 0, 3, 0},
    };
    for (const AuthCase& c : cases) {
        kel_fake::reset_mgmt_handlers();
        // Cleared for each case, so the expected value is simply 0 or 1.
        sta->iv_mgmt_rx.stats.is_rx_auth_dropped = 0;
        // Algorithm, sequence and status are 16-bit little-endian fields. Just the low bytes are
        // filled in, which is enough as long as the table's values stay below 256.
        Bytes body = {(uint8_t)c.algo, 0, (uint8_t)c.seq, 0, (uint8_t)c.status, 0};
        body.insert(body.end(), c.ies.begin(), c.ies.end());
        rx(frame(0xB0, 0, sta->iv_myaddr, kAp, kAp, body), bss);
        EXPECT_EQ(c.dropped, sta->iv_mgmt_rx.stats.is_rx_auth_dropped) << c.name;
        // Null when the handler was not called since the reset, which makes the pointer itself the
        // test of passed or dropped.
        const kel_fake::MgmtHandlerCall* call = kel_fake::mgmt_handlers().last("auth_sta");
        ASSERT_EQ(c.passed, call != nullptr) << c.name;
        if (!call)
            continue;
        EXPECT_EQ(c.algo, call->algo) << c.name;
        EXPECT_EQ(c.seq, call->seq) << c.name;
        EXPECT_EQ(c.status, call->status) << c.name;
        EXPECT_EQ(c.challenge_len, call->challenge.size()) << c.name;
        EXPECT_EQ(c.ie_len, call->ies.size()) << c.name;
    }
}

TEST_F(RecvMgmt, AuthenticationMustBeAddressedToUsAndHoldItsFixedFields)
{
    // Algorithm 0, sequence 2, status 0: the six fixed bytes and no elements, the shortest body
    // that is accepted.
    const Bytes body = {0, 0, 2, 0, 0, 0};
    RxBuf not_ours(frame(0xB0, 0, kSta, kAp, kAp, body));
    // The handler is called directly so that its own status can be checked.
    EXPECT_EQ((int32_t)0xC000000D, ieee80211_recv_auth(bss, &not_ours.buf, 0xB0, nullptr)) << "address 1 is not ours";
    // Address 3 is not the BSSID here, while the next frame is one byte short, 29 instead of 30.
    // The too-short counter ends at 1, so a refusal for a wrong address does not count there.
    rx(frame(0xB0, 0, sta->iv_myaddr, kAp, kSta, body), bss);
    rx(frame(0xB0, 0, sta->iv_myaddr, kAp, kAp, {0, 0, 2, 0, 0}), bss);
    EXPECT_EQ(1u, sta->iv_mgmt_rx.stats.is_rx_tooshort);
    EXPECT_TRUE(kel_fake::mgmt_handlers().calls.empty());
    // The same body with the right addresses passes, so the refusals above were due to the one
    // thing changed in each frame.
    rx(frame(0xB0, 0, sta->iv_myaddr, kAp, kAp, body), bss);
    EXPECT_EQ(1, kel_fake::mgmt_handlers().count("auth_sta"));
}

// The real handlers run here, so the evidence is the transmitted answer and not a recorded call.
TEST_F(RecvMgmt, AuthenticationGoesToTheHandlerOfTheVapsMode)
{
    // Each mode's handler answers a joined peer's open-system sequence 1;
    // a monitor vap has none.
    struct Case {
        uint32_t opmode;
        bool ibss_ap;
        bool answered;
    };
    const Case cases[] = {
        {IEEE80211_M_HOSTAP, false, true}, {IEEE80211_M_IBSS, false, true},
        {IEEE80211_M_IBSS, true, true},    {IEEE80211_M_BTAMP, false, true},
        {IEEE80211_M_MONITOR, false, false},
    };
    for (const Case& c : cases) {
        kel_fake::reset_mgmt_handlers();
        // Answers are counted over the whole list, so those of the previous mode must be gone
        // first.
        fake().mgt_frames.clear();
        ieee80211_vap* v = create_vap(c.opmode);
        ieee80211_node* n = give_bss_node(v);
        memcpy(n->ni_bssid, kAp, 6);
        v->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
        // The mlme state is filled in only when the vap has one, as not every mode need have it.
        if (v->iv_mlme)
            v->iv_mlme->im_connection_up = 1;
        ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, v, kSta);
        memcpy(peer->ni_bssid, kAp, 6);
        // Set for every mode, although it is the IBSS cases that are about a joined peer.
        peer->ni_ibss_state = IEEE80211_IBSS_JOINED;
        // This setting belongs to the device and not to the vap, so every case writes it, and it
        // is put back to 0 after the loop.
        ic()->ic_ibss_ap_mode = c.ibss_ap ? 1 : 0;
        rx(frame(0xB0, 0, v->iv_myaddr, kSta, kAp, {0, 0, 1, 0, 0, 0}), peer);
        int answers = 0;
        // An answer has at least 30 bytes, subtype 0xB0 and sequence 2. The sequence is the second
        // fixed field, so its low byte is at offset 24 + 2 = 26.
        for (const auto& m : fake().mgt_frames)
            answers += m.bytes.size() >= 30 && m.bytes[0] == 0xB0 && m.bytes[26] == 2;
        EXPECT_EQ(c.answered ? 1 : 0, answers) << c.opmode << " " << c.ibss_ap;
        // The fake station handler must stay unused in these modes.
        EXPECT_TRUE(kel_fake::mgmt_handlers().calls.empty()) << c.opmode;
        // The peer was allocated on this vap, so its reference is given up before the vap is
        // destroyed.
        ieee80211_node_unref(peer);
        destroy_vap(v);
    }
    ic()->ic_ibss_ap_mode = 0;
}

// The SA Query requests sent so far: their transaction identifiers.
std::vector<uint16_t> sa_queries(const std::vector<kel_fake::MgtFrame>& frames)
{
    std::vector<uint16_t> ids;
    // A request is 28 bytes: the 24-byte header, category 8, action 0 and a two-byte little-endian
    // identifier. Checking the action byte keeps other SA Query frames out of the list.
    for (const kel_fake::MgtFrame& m : frames)
        if (m.bytes.size() == 28 && m.bytes[0] == 0xD0 && m.bytes[24] == 8 && m.bytes[25] == 0)
            ids.push_back((uint16_t)(m.bytes[26] | (m.bytes[27] << 8)));
    return ids;
}

// An unprotected deauthentication or disassociation with reason 6 or 7
// under PMF starts the SA Query: a protected request at once and again
// every 201 TU, each with a fresh identifier, from the procedure's start
// (whether or not a request's transmission ever completes); more such frames
// meanwhile add nothing; 1000 TU after the start without an answer the
// frame is acted on.
TEST_F(RecvMgmt, UnprotectedDepartureWithReasonSixOrSevenStartsAnSaQueryThatActsOnItsTimeout)
{
    require_pmf();
    struct Case {
        uint8_t fc0;
        uint16_t reason;
        int slot;
    };
    // The slot is the callback expected at the time-out: the query must remember which kind of
    // frame started it, as well as the reason.
    const Case cases[] = {{0xC0, 7, 9}, {0xC0, 6, 9}, {0xA0, 7, 12}, {0xA0, 6, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fc0 == 0xC0 ? "deauthentication" : "disassociation");
        SCOPED_TRACE(c.reason);
        ind.clear();
        sent().clear();
        const Bytes f = frame(c.fc0, 0, sta->iv_myaddr, kAp, kAp, {(uint8_t)c.reason, 0});
        EXPECT_EQ(0, rx(f, bss));
        EXPECT_TRUE(ind.empty()) << "the link is kept while the query runs";
        ASSERT_EQ(1u, sent().size());
        // A copy, because later requests are added to the same vector and could move its elements.
        const Bytes q = sent()[0].bytes;
        ASSERT_EQ(28u, q.size());
        EXPECT_EQ(0xD0, q[0]);
        // The bit is set but the length is still 28, so the recorded frame holds no cipher header.
        EXPECT_EQ(0x40, q[1] & 0x40) << "sent protected";
        // Bytes 4 to 9 are address 1: the query goes to the node the suspicious frame claimed to
        // come from.
        EXPECT_EQ(0, memcmp(&q[4], bss->ni_macaddr, 6));
        EXPECT_EQ(1, sta->iv_mgmt_rx.saquery_pending);

        for (int i = 0; i < 10; i++)
            EXPECT_EQ(0, rx(f, bss));
        EXPECT_EQ(1u, sent().size()) << "one procedure at a time";

        // Stops one millisecond short of the time-out, so that nothing may have been indicated
        // yet. At the intervals given above, requests go out at 0, 201, 402, 603 and 804 TU; the
        // next would fall at 1005, after the end.
        plat::run_for_ms(IEEE80211_SAQUERY_TIMEOUT_MS - 1);
        EXPECT_TRUE(ind.empty());
        const std::vector<uint16_t> ids = sa_queries(sent());
        EXPECT_EQ((size_t)IEEE80211_SAQUERY_MAX_REQUESTS, ids.size()) << "asked again every 201 TU";
        // Compares neighbours only, which is enough to show that each retry changes the
        // identifier.
        for (size_t i = 1; i < ids.size(); i++)
            EXPECT_NE(ids[i - 1], ids[i]);
        // Crosses the time-out by one millisecond. That also puts this procedure's start far
        // enough back for the next case to begin a new one.
        plat::run_for_ms(2);
        ASSERT_EQ(1u, ind.size());
        EXPECT_EQ(c.slot, ind[0].slot);
        // The original reason is reported, not one of the time-out's own.
        EXPECT_EQ(c.reason, ind[0].reason);
        EXPECT_EQ(0, sta->iv_mgmt_rx.saquery_pending);
        EXPECT_EQ((size_t)IEEE80211_SAQUERY_MAX_REQUESTS, sa_queries(sent()).size()) << "nothing after the end";
    }
}

// A protected response naming any request of the procedure ends it and
// keeps the link; another identifier does not. A new procedure starts no
// sooner than the maximum time-out after the last one started.
TEST_F(RecvMgmt, AnSaQueryAnsweredInTimeKeepsTheLinkAndTheNextWaitsItsTurn)
{
    require_pmf();
    ASSERT_EQ(0, rx(deauth(7), bss));
    // Just past the first retry, so there are two outstanding identifiers to choose from.
    plat::run_for_ms(IEEE80211_SAQUERY_RETRY_MS + 1);
    const std::vector<uint16_t> ids = sa_queries(sent());
    ASSERT_EQ(2u, ids.size());
    // This value equals ids[0] only if ids[1] is 0x5A5A, and ids[1] only if ids[0] is 0x5A5A;
    // otherwise it matches neither request. The query must survive it, as the next line shows.
    EXPECT_EQ(0, ieee80211_sta_saquery_response(sta, (uint16_t)(ids[0] ^ ids[1] ^ 0x5A5A))) << "another identifier";
    EXPECT_EQ(1, ieee80211_sta_saquery_response(sta, ids[0])) << "the first request's";
    EXPECT_EQ(0, ieee80211_sta_saquery_response(sta, ids[1])) << "ended already";
    // Well beyond both the retry interval and the time-out: a timer left running after the answer
    // would show up as another request or an indication.
    plat::run_for_ms(5000);
    EXPECT_TRUE(ind.empty());
    EXPECT_EQ(2u, sa_queries(sent()).size());

    // Emptied so that sa_queries(sent())[0] below is the new procedure's first request and the
    // counts start from zero.
    sent().clear();
    ASSERT_EQ(0, rx(deauth(7), bss));
    EXPECT_EQ(1u, sa_queries(sent()).size()) << "long after the last one: a new procedure";
    EXPECT_EQ(1, ieee80211_sta_saquery_response(sta, sa_queries(sent())[0]));
    // The query has been answered, yet this frame starts no other one. The wait is measured from
    // the start of the last procedure, not from its end.
    ASSERT_EQ(0, rx(deauth(7), bss));
    plat::run_for_ms(IEEE80211_SAQUERY_TIMEOUT_MS - 10);
    ASSERT_EQ(0, rx(deauth(7), bss));
    EXPECT_EQ(1u, sa_queries(sent()).size()) << "within the time-out of the last start: none";
    plat::run_for_ms(20);
    // Now 10 ms past the time-out (TIMEOUT - 10 + 20) since the last start, so this frame is
    // allowed its own query. No indication follows yet, as that query has only just begun.
    ASSERT_EQ(0, rx(deauth(7), bss));
    EXPECT_EQ(2u, sa_queries(sent()).size());
    EXPECT_TRUE(ind.empty());
}

TEST_F(RecvMgmt, UnprotectedDeparturesUnderPmfAreDroppedOtherwise)
{
    require_pmf();
    // None of these qualifies for the SA Query: two have a reason other than 6 or 7, and the third
    // is addressed to a group and also lacks its MIC element.
    const Bytes cases[] = {
        deauth(3),
        frame(0xA0, 0, sta->iv_myaddr, kAp, kAp, {8, 0}),   // disassociation, another reason
        deauth(3, kAll),                                     // group-addressed without an MMIE
    };
    for (const Bytes& f : cases) {
        RxBuf b(f);
        // Calls the handlers themselves, past the dispatcher, to check the status each one
        // returns.
        const int32_t r =
            f[0] == 0xA0 ? ieee80211_recv_disassoc(bss, &b.buf, 0xA0) : ieee80211_recv_deauth(bss, &b.buf, 0xC0);
        EXPECT_EQ((int32_t)0xC000000D, r);
    }
    EXPECT_TRUE(ind.empty());
    EXPECT_TRUE(sent().empty()) << "no SA Query for these";

    // Without PMF the same frames act.
    sta->iv_rsn.rsn.rsn_caps &= (uint16_t)~kRsnMfpRequired;
    rx(deauth(3), bss);
    // Reason 7 would start a query under PMF. Without it the disassociation is indicated at once.
    rx(frame(0xA0, 0, sta->iv_myaddr, kAp, kAp, {7, 0}), bss);
    ASSERT_EQ(2u, ind.size());
    EXPECT_EQ(9, ind[0].slot);
    EXPECT_EQ(12, ind[1].slot);
    EXPECT_EQ(7u, ind[1].reason);
}

TEST_F(RecvMgmt, DeparturesCheckAddressesAndLength)
{
    // Differs from kAp in the last byte only.
    const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
    rx(frame(0xC0, 0, kAll, kAp, other, {3, 0}), bss);       // group, another BSS
    rx(frame(0xC0, 0, kSta, kAp, kAp, {3, 0}), bss);         // not to us
    rx(frame(0xC0, 0, sta->iv_myaddr, kAp, kAp, {3}), bss);  // 25 bytes
    EXPECT_TRUE(ind.empty());
    // Of the three refused frames just the 25-byte one is counted as too short.
    EXPECT_EQ(1u, sta->iv_mgmt_rx.stats.is_rx_tooshort);
    // A broadcast from our own BSS is accepted, which shows that the first frame was refused for
    // its BSSID and not for its group address.
    rx(frame(0xC0, 0, kAll, kAp, kAp, {3, 0}), bss);
    ASSERT_EQ(1u, ind.size());
    EXPECT_EQ(3u, ind[0].reason);
}

/* ---- Management MIC element */

class RecvMmie : public RecvMgmt {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the PMF settings and the key are written to the vap
        // and node it creates.
        RecvMgmt::SetUp();
        require_pmf();
        // The stored IPN starts at 100, so 101 is the lowest value the tests can have accepted.
        install_igtk(0x5A, 100);
    }
    void install_igtk(uint8_t fill, uint64_t rsc, uint16_t keyid = 4)
    {
        uint8_t key[16];
        // A different fill byte gives a different key, so a frame built before a new install has a
        // MIC that no longer fits.
        memset(key, fill, sizeof(key));
        ieee80211_keyval kv{};
        kv.kv_keylen = 16;
        kv.kv_keydata = key;
        kv.kv_rsc = rsc;
        ASSERT_EQ(0, ieee80211_set_igtk_key(sta, keyid, &kv));
    }
    // A group deauthentication closed by an MMIE with the IPN and the key
    // id (the installed IGTK's by default), its MIC under the installed
    // IGTK (the sender's side builds it).
    Bytes group_deauth(uint64_t ipn, int keyid = -1)
    {
        Bytes f = frame(0xC0, 0, kAll, kAp, kAp, {3, 0});
        // Room for the element's 18 bytes: id, length, a two-byte key id, a six-byte IPN and an
        // eight-byte MIC. It starts at offset 26 and the frame ends at 44.
        f.resize(f.size() + 18);
        // One key object plays both sender and receiver here. The receive counter and key id are
        // therefore saved and put back, so that building a frame doesn't disturb what the test
        // checks afterwards.
        ieee80211_crypto_key* igtk = &sta->iv_igtk;
        const uint64_t rsc = igtk->wk_keyrsc[0];
        const uint16_t keyix = igtk->wk_keyix;
        if (keyid >= 0)
            igtk->wk_keyix = (uint16_t)keyid;
        // The sender's counter is advanced before use, so 101 is sent by storing 100. It isn't
        // restored, because every call sets it anew.
        igtk->wk_keytsc = ipn - 1;
        // Given 26, the length of the frame without the element, as the place to write it.
        EXPECT_NE(nullptr, ieee80211_add_mmie(sta, f.data(), 26));
        igtk->wk_keyrsc[0] = rsc;
        igtk->wk_keyix = keyix;
        return f;
    }
    // Returns 1 for a frame accepted and 0 for one refused. The end pointer is one past the last
    // byte, and the element is looked for backwards from there.
    int check(const Bytes& f) { return ieee80211_check_mmie(sta, bss, f.data(), f.data() + f.size()); }
};

TEST_F(RecvMmie, AGreaterIpnIsAcceptedAndStoredAReplayIsRejected)
{
    const Bytes f = group_deauth(101);
    EXPECT_EQ(1, check(f));
    // Masked to 48 bits, the width of an IPN.
    EXPECT_EQ(101u, sta->iv_igtk.wk_keyrsc[0] & 0xFFFFFFFFFFFFull);
    EXPECT_EQ(0, check(f)) << "the same frame again is a replay, allowance or not";
    EXPECT_EQ(0, check(group_deauth(50)));
    // Bit 40 is set and the low five bytes are zero, so a comparison that left out the top byte
    // would see 0, below the stored 101, and refuse the frame.
    EXPECT_EQ(1, check(group_deauth(0x0000010000000000ull))) << "all six bytes count";
}

// The IPN installed with a key is the last one its sender used: a frame at
// it is refused too, the first one above it taken.
TEST_F(RecvMmie, AfterANewIgtkOnlyIpnsAboveTheInstalledOneAreAccepted)
{
    install_igtk(0x6B, 500);
    EXPECT_EQ(0, check(group_deauth(500)));
    EXPECT_EQ(0, check(group_deauth(499)));
    // Refused frames leave the stored value as it was installed.
    EXPECT_EQ(500u, sta->iv_igtk.wk_keyrsc[0]);
    EXPECT_EQ(1, check(group_deauth(501)));
    EXPECT_EQ(501u, sta->iv_igtk.wk_keyrsc[0]);
}

TEST_F(RecvMmie, AForgedMicDoesNotMoveTheIpn)
{
    install_igtk(0x6B, 500);
    Bytes forged = group_deauth(900);
    // The last byte of the frame belongs to the MIC, so flipping one bit breaks it and leaves the
    // IPN of 900 readable.
    forged.back() ^= 1;
    EXPECT_EQ(0, check(forged));
    EXPECT_EQ(500u, sta->iv_igtk.wk_keyrsc[0]);
    // Had the forged 900 been stored, this 501 would be refused as a replay, and so would each
    // genuine frame up to 900.
    EXPECT_EQ(1, check(group_deauth(501))) << "the genuine next frame is still taken";
}

// Only the installed IGTK's key id is taken, whatever the MIC: the key ids
// of the other IGTK, of a group key or of no IGTK at all are refused.
TEST_F(RecvMmie, TheKeyIdMustBeTheInstalledIgtks)
{
    // Rises with each frame, from 101 to 104 in the loop and 105 after it, so that none of the
    // refusals can be put down to a replay.
    uint64_t ipn = 101;
    // 0x104 has the low byte of the valid id 4, so it is refused only if both bytes of the field
    // are compared.
    for (int keyid : {0, 5, 6, 0x104}) {
        EXPECT_EQ(0, check(group_deauth(ipn++, keyid))) << keyid;
        EXPECT_EQ(100u, sta->iv_igtk.wk_keyrsc[0]) << keyid;
    }
    EXPECT_EQ(1, check(group_deauth(ipn, 4)));

    // Installed under id 5, the key takes 5 and refuses 4.
    install_igtk(0x7C, 200, 5);
    // Both IPNs are above the installed 200, which leaves the key id as the difference: 4 is
    // refused, and the default, now 5, is taken.
    EXPECT_EQ(0, check(group_deauth(201, 4)));
    EXPECT_EQ(1, check(group_deauth(202)));
}

TEST_F(RecvMmie, TheElementMustCloseTheFrameAfterAWholeHeader)
{
    // IPN 200 is above the stored 100, so the refusals below come from the frame's shape and not
    // from the replay rule.
    Bytes f = group_deauth(200);
    Bytes no_id = f;
    // Offset 26 holds the element id and 27 its length, right after the header and the two-byte
    // reason.
    no_id[26] = 75;
    EXPECT_EQ(0, check(no_id));
    Bytes bad_len = f;
    bad_len[27] = 15;
    EXPECT_EQ(0, check(bad_len));
    // 41 bytes: an 18-byte element ending there would have to begin at offset 23, inside the
    // header.
    EXPECT_EQ(0, check(Bytes(f.begin(), f.begin() + 24 + 17)));
    // 23 bytes, not even a whole header.
    EXPECT_EQ(0, ieee80211_check_mmie(sta, bss, f.data(), f.data() + 23));
    sta->iv_rsn.rsn.rsn_caps &= (uint16_t)~kRsnMfpRequired;
    EXPECT_EQ(1, check(no_id)) << "without PMF nothing is checked";
}

TEST_F(RecvMmie, AGroupDeauthWithAValidMmieActsUnderPmf)
{
    rx(group_deauth(101), bss);
    ASSERT_EQ(1u, ind.size());
    EXPECT_EQ(3u, ind[0].reason);
    // Rebuilding with the same IPN gives the same frame again. The first one moved the stored
    // value to 101, so the handler now drops it.
    rx(group_deauth(101), bss);
    EXPECT_EQ(1u, ind.size()) << "replayed";
}

/* ---- probe requests */

class RecvProbe : public RecvMgmt {
protected:
    // Adds a started access point with the SSID "kel" on the current channel. The scanner is
    // marked as being on the home channel, a condition for probe requests to be answered.
    void SetUp() override
    {
        RecvMgmt::SetUp();
        ap = create_vap(IEEE80211_M_HOSTAP);
        ap_bss = give_bss_node(ap);
        ap_bss->ni_esslen = 3;
        memcpy(ap_bss->ni_essid, "kel", 3);
        ap->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
        ap->iv_bsschan = ic()->ic_curchan;
        ASSERT_NE(nullptr, ic()->ic_scanner);
        ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
        peer = ieee80211_alloc_node(&ic()->ic_sta, ap, kSta);
    }
    void TearDown() override
    {
        // Released while the vap it belongs to still exists.
        ieee80211_node_unref(peer);
        RecvMgmt::TearDown();
    }
    Bytes probe(const Bytes& ies, const uint8_t* ta = kSta)
    {
        // Broadcast in both address 1 and address 3, as for a request directed at no particular
        // access point. The transmitter can be replaced.
        return frame(0x40, 0, kAll, ta, kAll, ies);
    }
    // The default second part is a rates element with four rates, needed because a request without
    // rates is refused before its SSID can matter. An empty string gives an SSID element of length
    // 0, the wildcard.
    static Bytes ssid(const char* s, const Bytes& more = {0x01, 0x04, 0x82, 0x84, 0x8b, 0x96})
    {
        Bytes b = {0, (uint8_t)strlen(s)};
        b.insert(b.end(), s, s + strlen(s));
        b.insert(b.end(), more.begin(), more.end());
        return b;
    }
    size_t responses()
    {
        size_t n = 0;
        // 0x50 is the first byte of a probe response; anything else transmitted is left out of the
        // count.
        for (const auto& f : fake().mgt_frames)
            n += f.bytes[0] == 0x50;
        return n;
    }

    ieee80211_vap* ap = nullptr;
    ieee80211_node* ap_bss = nullptr;
    ieee80211_node* peer = nullptr;
};

TEST_F(RecvProbe, AHiddenSsidIgnoresWildcardsTheExactSsidIsAnsweredOnlyAtHome)
{
    rx(probe(ssid("")), peer);
    EXPECT_EQ(1u, responses()) << "a wildcard to a visible SSID is answered";
    // From here on the same wildcard request is refused, and counted as an SSID mismatch.
    ap->iv_flags |= IEEE80211_F_HIDESSID;
    rx(probe(ssid("")), peer);
    EXPECT_EQ(1u, responses());
    EXPECT_EQ(1u, ap->iv_mgmt_rx.stats.is_rx_ssidmismatch);
    rx(probe(ssid("kel")), peer);
    ASSERT_EQ(2u, responses());
    EXPECT_EQ(0, memcmp(&fake().mgt_frames.back().bytes[4], kSta, 6)) << "answered to the transmitter";
    // Clears this one bit and keeps the scanner's other state bits.
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state & ~(uint32_t)IEEE80211_SCAN_STATE_HOME_READY;
    rx(probe(ssid("kel")), peer);
    EXPECT_EQ(2u, responses()) << "scanning elsewhere: no answer";
}

// Each request has one defect and must raise the counter for it. No response may be sent for any
// of them.
TEST_F(RecvProbe, RefusalsAreCounted)
{
    struct Case {
        const char* name;
        Bytes frame;
        // A pointer to member, so each table row can name the counter it expects to change.
        uint32_t ieee80211_mgmt_rx_stats::*counter;
    };
    // The lowest bit of the first byte marks a group address, which can't be a transmitter.
    const uint8_t group_ta[6] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A wildcard SSID followed by 37 rates, one over the limit.
    Bytes long_rates = {0, 0, 1, 37};
    long_rates.insert(long_rates.end(), 37, 0x82);
    // One byte over the 32 an SSID may have, followed by valid rates so that only the SSID is at
    // fault.
    Bytes long_ssid = {0, 33};
    long_ssid.insert(long_ssid.end(), 33, 'a');
    long_ssid.insert(long_ssid.end(), {1, 1, 0x82});
    const Case cases[] = {
        {"group transmitter", probe(ssid("kel"), group_ta), &ieee80211_mgmt_rx_stats::is_rx_tooshort},
        {"no rates", probe({0, 3, 'k', 'e', 'l'}), &ieee80211_mgmt_rx_stats::is_rx_elem_missing},
        {"rates over 36", probe(long_rates), &ieee80211_mgmt_rx_stats::is_rx_elem_toobig},
        {"no SSID", probe({1, 1, 0x82}), &ieee80211_mgmt_rx_stats::is_rx_elem_missing},
        {"SSID over 32", probe(long_ssid), &ieee80211_mgmt_rx_stats::is_rx_elem_toobig},
        {"other SSID", probe(ssid("kem")), &ieee80211_mgmt_rx_stats::is_rx_ssidmismatch},
        {"rates element cut short", probe({0, 0, 1, 4, 0x82}), &ieee80211_mgmt_rx_stats::is_rx_elem_missing},
    };
    for (const Case& c : cases) {
        // Zeroed per case, so the expected count is exactly 1 even where several rows share a
        // counter.
        ap->iv_mgmt_rx.stats = {};
        rx(c.frame, peer);
        EXPECT_EQ(1u, ap->iv_mgmt_rx.stats.*c.counter) << c.name;
    }
    EXPECT_EQ(0u, responses());
    // A station never answers.
    rx(probe(ssid("")), bss);
    // The request was passed with the station's node, so the refusal is in the station's counters
    // and not the access point's.
    EXPECT_EQ(1u, sta->iv_mgmt_rx.stats.is_rx_tooshort);
    EXPECT_EQ(0u, responses());
}

TEST_F(RecvProbe, VendorElementsOfTheFilteredOuiAreCaptured)
{
    ieee80211_vendor_capture cap{};
    cap.enable = 1;
    memcpy(cap.oui, "\x0A\x4B\x45", 3);
    // Points at a local variable, which is why it is set back to null before the test ends.
    ap->iv_mgmt_rx.capture = &cap;
    // The largest element here: 2 + 254 = 256 bytes, one more than the capture keeps.
    Bytes big = {221, 254, 0x0A, 0x4B, 0x45};
    big.insert(big.end(), 251, 0x33);
    rx(probe(ssid("kel", {1, 1, 0x82, 221, 4, 0x00, 0x50, 0xF2, 4, 221, 4, 0x0A, 0x4B, 0x45, 9})), peer);
    // The first vendor element has another OUI and is passed over. The second is kept whole, id
    // and length bytes included: 2 + 4 = 6.
    EXPECT_EQ(6u, cap.len);
    EXPECT_EQ(0, memcmp(cap.ie, "\xDD\x04\x0A\x4B\x45\x09", 6));
    Bytes ies = ssid("kel");
    ies.insert(ies.end(), big.begin(), big.end());
    rx(probe(ies), peer);
    // The second capture replaces the first. Index 254 is the last byte kept.
    EXPECT_EQ(255u, cap.len) << "cut to the buffer";
    EXPECT_EQ(0x33, cap.ie[254]);
    ap->iv_mgmt_rx.capture = nullptr;
}

/* ---- tables of networks seen */

class RecvSeen : public BeaconRxTest {};

TEST_F(RecvSeen, SsidsAndBssidsOfBeaconsAreRecorded)
{
    ieee80211_node* bss = give_bss_node(vap);
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0].len = 3;
    memcpy(vap->iv_des_ssid[0].ssid, "kel", 3);
    // The second argument becomes the last byte of both transmitter and BSSID, so each value
    // stands for a different network.
    auto beacon = [&](const char* ssid, uint8_t last) {
        BeaconFrame f = BeaconFrame::basic(ssid);
        f.ta[5] = f.bssid[5] = last;
        RxBuf b(f.bytes());
        ieee80211_rx_status rs{};
        rs.rs_numchains = 0x55;
        rs.rs_rssictl[0] = 20;
        // Depends on the transmitter, so the stored value can be traced to its beacon: 21 + 1 = 22
        // for the first.
        rs.rs_rssictl[1] = (int8_t)(21 + last);
        ieee80211_recv_mgmt(bss, &b.buf, 0x80, &rs);
    };
    beacon("kel", 1);
    beacon("kel-2", 2);
    beacon("other", 3);
    // Repeats the first beacon, which must add no entry to either table.
    beacon("kel", 1);
    // A reference to the live tables, so the checks further down see each later change.
    const ieee80211_vap_mgmt_rx& st = vap->iv_mgmt_rx;
    ASSERT_EQ(3, st.seen_ssid_count);
    EXPECT_EQ(3, st.seen_ssid[0].len);
    EXPECT_EQ(0x55u, st.seen_ssid[0].rx_word);
    EXPECT_EQ(22, st.seen_ssid[0].chain_rssi[1]);
    EXPECT_EQ(0, memcmp(st.seen_ssid[2].ssid, "other", 5));
    ASSERT_EQ(2, st.seen_bssid_count) << "transmitters of SSIDs beginning with the desired one, once each";
    EXPECT_EQ(1, st.seen_bssid[0][5]);
    EXPECT_EQ(2, st.seen_bssid[1][5]);

    // The 101st distinct SSID overwrites entry 0; the ninth BSSID the first.
    char name[16];
    // 97 names, 3 to 99, fill the table from 3 entries to 100. They don't begin with "kel", so
    // their transmitter is not added to the BSSID table.
    for (int i = 3; i < 100; i++) {
        snprintf(name, sizeof(name), "n%03d", i);
        beacon(name, 10);
    }
    EXPECT_EQ(100, st.seen_ssid_count);
    beacon("new", 10);
    // The count starts again at 1, so the older entries behind the new one are no longer counted.
    EXPECT_EQ(1, st.seen_ssid_count);
    EXPECT_EQ(0, memcmp(st.seen_ssid[0].ssid, "new", 3));
    // Seven new transmitters join the two already held. 0x20 to 0x25 fill the table to eight, and
    // the ninth, 0x26, goes into the first place with the count back at 1.
    for (uint8_t i = 0; i < 7; i++) {
        snprintf(name, sizeof(name), "kel%d", i);
        beacon(name, (uint8_t)(0x20 + i));
    }
    EXPECT_EQ(1, st.seen_bssid_count);
    EXPECT_EQ(0x26, st.seen_bssid[0][5]);
}

// The NDIS layer's lookup: the whole 32-byte key (the SSID zero-padded).
TEST_F(RecvSeen, LookupTakesTheEntryWhoseWholeKeyMatches)
{
    ieee80211_node* bss = give_bss_node(vap);
    auto beacon = [&](const char* ssid, int8_t rssi) {
        RxBuf b(BeaconFrame::basic(ssid).bytes());
        ieee80211_rx_status rs{};
        rs.rs_numchains = 0x1234;
        // Three consecutive values, so a mix-up of the chains would show in the result.
        rs.rs_rssictl[0] = rssi;
        rs.rs_rssictl[1] = (int8_t)(rssi + 1);
        rs.rs_rssictl[2] = (int8_t)(rssi + 2);
        ieee80211_recv_mgmt(bss, &b.buf, 0x80, &rs);
    };
    auto lookup = [&](const char* ssid, uint8_t rssi[3], uint32_t* word) {
        // Zeroed first, because the bytes after the SSID take part in the comparison.
        uint8_t key[32] = {};
        memcpy(key, ssid, strlen(ssid));
        return wlan_vap_seen_ssid_lookup(vap, key, rssi, word);
    };
    beacon("a-longer-network-name", 30);
    beacon("kel", 40);
    uint8_t rssi[3] = {};
    uint32_t word = 0;
    ASSERT_EQ(1, lookup("kel", rssi, &word));
    EXPECT_EQ(40, rssi[0]);
    EXPECT_EQ(42, rssi[2]);
    EXPECT_EQ(0x1234u, word);
    // The keys differ in their third byte, zero here against 'l' in the entry.
    EXPECT_EQ(0, lookup("ke", rssi, &word)) << "a prefix is another key";
    EXPECT_EQ(0, lookup("kel2", rssi, &word));

    // Wrapped round: the first entry now holds a shorter SSID, and nothing
    // of the longer one it held.
    char name[16];
    // 98 names on top of the two already there make 100, so the next new SSID goes into the first
    // entry, the one holding the long name.
    for (int i = 2; i < 100; i++) {
        snprintf(name, sizeof(name), "n%03d", i);
        beacon(name, 10);
    }
    beacon("new", 50);
    // Were the old bytes not cleared, the entry would read "newonger-network-name" and this
    // whole-key lookup would fail.
    ASSERT_EQ(1, lookup("new", rssi, &word));
    EXPECT_EQ(50, rssi[0]);
    EXPECT_EQ(0, lookup("a-longer-network-name", rssi, &word));
}

}  // namespace
}  // namespace umac_test
