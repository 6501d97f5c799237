// The access point: authentication answers and what the owner hears, the
// (re)association request checks and responses, admission by the owner,
// PS-Poll answers, protection learned from neighbours and the count of
// stations in power save. Sent frames go through the frame oracle (suite
// names Mgmt*).
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/vap/ieee80211_acl.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kSta[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x01};
const uint8_t kSta2[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x02};
const char kSsid[] = "kelap";

// What the owner heard, in order: (slot, status or reason).
struct Owner {
    std::vector<std::pair<int, int>> heard;
    int verdict = 0;         // pending status the owner leaves on an association; -1: untouched
    ieee80211_radio* ic = nullptr;
};

// Gives the owner's decision from inside the indication: it writes the status into the station's
// node, and the response is built from that once the callback has returned. A verdict of 0 admits,
// while -1 leaves the pending status in place and so refuses.
void owner_verdict(Owner* o, const uint8_t* mac)
{
    if (o->verdict < 0)
        return;
    // The lookup hands out a reference, which is given back after the write. A station without a
    // node is passed over.
    ieee80211_node* ni = ieee80211_node_lookup(&o->ic->ic_sta, mac);
    if (ni) {
        ni->ni_assocstatus = (uint16_t)o->verdict;
        ieee80211_node_unref(ni);
    }
}

// Only the four indications the tests look at are filled in. The lambdas capture nothing, so they
// convert to plain function pointers and reach their Owner through the first argument.
const ieee80211_mlme_handler_table kOwnerTable = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = [](void* c, const uint8_t*, uint16_t st) { ((Owner*)c)->heard.push_back({8, st}); },
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication =
        [](void* c, const uint8_t* mac, uint16_t st, void*, void*) {
            ((Owner*)c)->heard.push_back({10, st});
            // The event is recorded first and the verdict written second, so heard shows the call
            // even when the owner decides nothing.
            owner_verdict((Owner*)c, mac);
        },
    .mlme_reassoc_indication =
        [](void* c, const uint8_t* mac, uint16_t st, void*, void*) {
            ((Owner*)c)->heard.push_back({11, st});
            owner_verdict((Owner*)c, mac);
        },
    .mlme_disassoc_indication = [](void* c, const uint8_t*, uint32_t r) { ((Owner*)c)->heard.push_back({12, (int)r}); },
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// The elements of a frame body from offset, as (id, body).
std::vector<std::pair<uint8_t, Bytes>> elements(const Bytes& f, size_t off)
{
    std::vector<std::pair<uint8_t, Bytes>> out;
    // The two header bytes are checked before the length byte is read, and then the whole body. A
    // truncated last element ends the walk and is left out of the result.
    while (off + 2 <= f.size() && off + 2 + f[off + 1] <= f.size()) {
        out.push_back({f[off], Bytes(f.begin() + off + 2, f.begin() + off + 2 + f[off + 1])});
        off += 2 + f[off + 1];
    }
    return out;
}

// Sets up a started open-system access point on channel 6 with an owner listening. Stations exist
// only as addresses: the helpers build their frames, hand them to the receive functions and look
// at what was sent, what the owner heard and which nodes remain.
class MgmtAp : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
        give_bss_node(ap);
        bss = ap->iv_bss;
        // The access point's own address doubles as its BSSID, and the frames built below carry it
        // as receiver and as BSSID.
        memcpy(bss->ni_bssid, ap->iv_myaddr, 6);
        bss->ni_esslen = (uint8_t)strlen(kSsid);
        memcpy(bss->ni_essid, kSsid, bss->ni_esslen);
        // Must come after bss is set, because it stores the channel and its rates in the BSS node.
        use_channel(6, IEEE80211_MODE_11G);
        ap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        ASSERT_NE(nullptr, ap->iv_mlme);
        // Without this mark the access point does not answer authentication at all.
        ap->iv_mlme->im_connection_up = 1;
        ap->iv_sta_limit = 128;
        // Open system is the only method offered unless a test widens the set.
        ap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
        owner.ic = ic();
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(ap, &owner, &kOwnerTable));
    }
    void TearDown() override
    {
        // The registration points at a member of this fixture, so it is withdrawn while the vap
        // still exists and before the base takes it down.
        ieee80211_vap_unregister_mlme_events(ap, &owner, &kOwnerTable);
        UmacTest::TearDown();
    }
    void use_channel(int ieee, uint32_t mode)
    {
        ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic(), ieee, mode);
        ASSERT_NE(nullptr, c);
        // Vendor-form HT elements: the pre-standard ids 51 and 52 are other
        // elements to a decoder.
        ic()->ic_vendor_ht = 1;
        // The radio, the vap and the BSS node have to agree on the channel, and the node's rates
        // are then derived from that same channel.
        ic()->ic_curchan = ap->iv_bsschan = bss->ni_chan = c;
        ap->iv_cur_mode = mode;
        ieee80211_node_set_chan_rates(bss, c);
    }

    // A management frame from the station to the access point.
    Bytes frame(uint8_t fc, const uint8_t* from, const Bytes& body)
    {
        // A 24-byte header: receiver at offset 4, sender at 10 and BSSID at 16. The remaining
        // bytes, flags and sequence control included, stay zero unless a test changes them.
        Bytes f(24, 0);
        f[0] = fc;
        memcpy(&f[4], ap->iv_myaddr, 6);
        memcpy(&f[10], from, 6);
        memcpy(&f[16], bss->ni_bssid, 6);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // The node the station has (with the caller's reference), or null.
    ieee80211_node* node_of(const uint8_t* mac) { return ieee80211_node_lookup(&ic()->ic_sta, mac); }
    // The reference from the lookup is returned at once, so the pointer may be compared with null
    // but no longer followed.
    bool has_node(const uint8_t* mac)
    {
        ieee80211_node* ni = node_of(mac);
        if (ni)
            ieee80211_node_unref(ni);
        return ni != nullptr;
    }

    void auth(const uint8_t* from, uint16_t alg, uint16_t seq, const Bytes& challenge = {})
    {
        // The frame is a header only. Algorithm, sequence number and challenge go to the function
        // as separate arguments.
        kel_fake::TestFrame f(frame(0xB0, from, {}));
        ieee80211_node* ni = node_of(from);
        // A sender without a node is received through the BSS node, and only a node that was
        // looked up has a reference to give back.
        ieee80211_node* via = ni ? ni : bss;
        mlme_recv_auth_ap(via, alg, seq, 0, challenge.empty() ? nullptr : challenge.data(), (uint8_t)challenge.size(),
                          &f.buf);
        if (ni)
            ieee80211_node_unref(ni);
    }
    // The last sent frame of the type byte, empty when none.
    Bytes last_sent(uint8_t fc)
    {
        // Searches from the newest frame backwards and compares the whole first byte, so 0x10 and
        // 0x30 are kept apart as association and reassociation responses.
        for (auto it = sent().rbegin(); it != sent().rend(); ++it)
            if (it->bytes.size() >= 24 && it->bytes[0] == fc)
                return it->bytes;
        return {};
    }
    int count_sent(uint8_t fc)
    {
        int n = 0;
        for (const auto& m : sent())
            n += m.bytes.size() >= 24 && m.bytes[0] == fc;
        return n;
    }
    std::vector<kel_fake::MgtFrame>& sent() { return fake().mgt_frames; }

    // An open-system authenticated station node (in the table).
    ieee80211_node* authenticated(const uint8_t* mac)
    {
        // Runs a real open-system exchange and then forgets what the owner heard, so a test sees
        // only later events. The returned pointer carries no reference and is good only while the
        // station stays in the node table.
        auth(mac, IEEE80211_AUTH_ALG_OPEN, 1);
        owner.heard.clear();
        ieee80211_node* ni = node_of(mac);
        if (ni)
            ieee80211_node_unref(ni);
        return ni;
    }

    // The station agreed on management-frame protection and its pairwise
    // key is in: protection is in force with it.
    static void protect(ieee80211_node* ni)
    {
        // Both halves are needed: the capability bit records the agreement, and the installed key
        // puts it in force. A later test sets the bit alone and gets the unprotected behaviour.
        ni->ni_rsn.rsn_caps |= 0x80;
        kel_fake::install_fake_key(&ni->ni_ucastkey, 9);
    }

    // A (re)association request body: capability, listen interval, the
    // current AP for a reassociation, then the elements.
    Bytes request_body(bool reassoc, uint16_t cap, uint16_t lint, const Bytes& ies)
    {
        // The fixed fields are little-endian and take 4 bytes for an association. A reassociation
        // adds the 6-byte address of the current access point, which makes 10.
        Bytes b = {(uint8_t)cap, (uint8_t)(cap >> 8), (uint8_t)lint, (uint8_t)(lint >> 8)};
        if (reassoc)
            b.insert(b.end(), bss->ni_bssid, bss->ni_bssid + 6);
        b.insert(b.end(), ies.begin(), ies.end());
        return b;
    }
    static Bytes ssid_ie(const std::string& s)
    {
        Bytes b = {0, (uint8_t)s.size()};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    }
    // Eight rates in element 1 and four more in element 50, in units of 500 kb/s with the top bit
    // marking a basic rate: 0x82 is 1 Mb/s and basic, 0x0C is 6 Mb/s and not.
    static Bytes g_rates() { return {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C}; }
    static Bytes b_rates() { return {1, 4, 0x82, 0x84, 0x8B, 0x96}; }
    Bytes good_ies() { return cat({ssid_ie(kSsid), g_rates()}); }
    static Bytes cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    int32_t assoc(const uint8_t* from, bool reassoc, const Bytes& body)
    {
        kel_fake::TestFrame f(frame(reassoc ? 0x20 : 0x00, from, body));
        ieee80211_node* ni = node_of(from);
        // The request may make the station leave. The reference taken just before keeps the node
        // valid until the call has returned.
        int32_t st = ieee80211_recv_asreq(ni ? ni : bss, &f.buf, reassoc ? 0x20 : 0x00);
        if (ni)
            ieee80211_node_unref(ni);
        return st;
    }
    ieee80211_mgmt_rx_stats& stats() { return ap->iv_mgmt_rx.stats; }

    ieee80211_vap* ap = nullptr;
    ieee80211_node* bss = nullptr;
    Owner owner;
};

/* ---- authentication ---------------------------------------------------------------------- */

struct AuthCase {
    const char* name;
    uint16_t alg;
    uint16_t seq;
    uint32_t modes;          // the vap's authentication-mode set
    bool acl_refuses;
    bool countermeasures;
    uint16_t associated;     // stations already associated (limit 128)
    int resp;                // status of the answer, -1 none
    int ind;                 // status indicated to the owner, -1 none
    bool stays;              // the station keeps a node
};

constexpr uint32_t kOpen = 1u << IEEE80211_AUTH_OPEN;
constexpr uint32_t kShared = 1u << IEEE80211_AUTH_SHARED;

// Two rows stand out. Under TKIP countermeasures the station is told 14 while the owner hears 37,
// and the first shared-key frame is answered with 0 but not indicated, because that exchange is
// not finished. The limit row uses 128, the same number the fixture sets as station limit.
const AuthCase kAuthCases[] = {
    {"OpenSequence1", 0, 1, kOpen, false, false, 0, 0, 0, true},
    {"AclRefuses", 0, 1, kOpen, true, false, 0, 37, 37, false},
    {"TkipCountermeasures", 0, 1, kOpen, false, true, 0, 14, 37, false},
    {"StationLimit", 0, 1, kOpen, false, false, 128, 17, 17, false},
    {"UnknownAlgorithm", 2, 1, kOpen, false, false, 0, 13, 13, false},
    {"OpenSequence3", 0, 3, kOpen, false, false, 0, 14, 14, false},
    {"SharedKeyNotOffered", 1, 1, kOpen, false, false, 0, 13, 13, false},
    {"OpenRefusedWhenOnlySharedKey", 0, 1, kShared, false, false, 0, 13, 13, false},
    {"SharedKeySequence1", 1, 1, kOpen | kShared, false, false, 0, 0, -1, true},
};

class MgmtApAuth : public MgmtAp, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(MgmtApAuth, AnswerIndicationAndNode)
{
    const AuthCase& c = GetParam();
    ap->iv_rsn.rsn.rsn_authmodeset = c.modes;
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    if (c.acl_refuses) {
        ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, 2));   // deny listed
        ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kSta));
    }
    if (c.countermeasures)
        ap->iv_flags |= IEEE80211_F_COUNTERM;
    // Only the number is set, with no nodes behind it. It goes back to 0 at the end so that the
    // teardown does not count stations that never existed.
    ap->iv_sta_assoc = c.associated;

    auth(kSta, c.alg, c.seq);

    Bytes f = last_sent(0xB0);
    if (c.resp < 0) {
        EXPECT_TRUE(f.empty());
    } else {
        // 24 header bytes and 6 fixed ones make 30. A successful first shared-key answer adds the
        // challenge element, 2 + 128 bytes, for 160 in all.
        ASSERT_EQ(30u + (c.alg == 1 && c.resp == 0 ? 130u : 0u), f.size());
        EXPECT_EQ(0, memcmp(&f[4], kSta, 6));
        // The answer carries the next number of the exchange, also when it refuses: sequence 3 is
        // refused in a frame numbered 4.
        EXPECT_EQ(c.seq + 1, le16(&f[26]));
        EXPECT_EQ(c.resp, le16(&f[28]));
    }
    if (c.ind < 0)
        EXPECT_TRUE(owner.heard.empty());
    else
        EXPECT_EQ((std::vector<std::pair<int, int>>{{8, c.ind}}), owner.heard);
    EXPECT_EQ(c.stays, has_node(kSta));
    ap->iv_sta_assoc = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, MgmtApAuth, ::testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MgmtAp, SharedKeyChallengeIsRandomAnsweredRightAuthorizesWrongRefuses)
{
    ap->iv_rsn.rsn.rsn_authmodeset = kOpen | kShared;
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    auth(kSta, 1, 1);
    // A second station asks only to obtain a second challenge. Two equal texts would mean that
    // they do not come from the random source.
    auth(kSta2, 1, 1);
    Bytes c1 = sent()[0].bytes, c2 = sent()[1].bytes;
    ASSERT_EQ(160u, c1.size());
    // The element starts at offset 30 with id 16 and length 128, so the text itself begins at 32.
    EXPECT_EQ(16, c1[30]);
    EXPECT_EQ(128, c1[31]);
    EXPECT_NE(Bytes(c1.begin() + 32, c1.end()), Bytes(c2.begin() + 32, c2.end())) << "from the random source";
    EXPECT_TRUE(owner.heard.empty());

    Bytes right(c1.begin() + 32, c1.end());
    auth(kSta, 1, 3, right);
    Bytes f = last_sent(0xB0);
    EXPECT_EQ(4, le16(&f[26]));
    EXPECT_EQ(0, le16(&f[28]));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}}), owner.heard);
    ieee80211_node* ni = node_of(kSta);
    ASSERT_NE(nullptr, ni);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
    ieee80211_node_unref(ni);

    owner.heard.clear();
    Bytes wrong(c2.begin() + 32, c2.end());
    // One flipped bit in an otherwise correct text of full length, so the refusal can come only
    // from the comparison. That is also why the mismatch counter goes up here.
    wrong[5] ^= 1;
    auth(kSta2, 1, 3, wrong);
    f = last_sent(0xB0);
    EXPECT_EQ(4, le16(&f[26]));
    EXPECT_EQ(15, le16(&f[28]));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 15}}), owner.heard);
    EXPECT_FALSE(has_node(kSta2));
    EXPECT_EQ(1u, stats().is_rx_auth_mismatch);
}

TEST_F(MgmtAp, ChallengeOf127BytesIsRefusedBeforeTheComparison)
{
    ap->iv_rsn.rsn.rsn_authmodeset = kShared;
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    auth(kSta, 1, 1);
    // The right text without its last byte. It would match as far as it goes, so it must fail on
    // its length, which the two counters below tell apart from a mismatch.
    Bytes text(sent()[0].bytes.begin() + 32, sent()[0].bytes.end() - 1);
    auth(kSta, 1, 3, text);
    EXPECT_EQ(15, le16(&last_sent(0xB0)[28]));
    EXPECT_EQ(1u, stats().is_rx_auth_fail);
    EXPECT_EQ(0u, stats().is_rx_auth_mismatch);
    EXPECT_FALSE(has_node(kSta));
}

TEST_F(MgmtAp, SequenceOneFromAnAssociatedStationReportsItsDepartureFirst)
{
    ieee80211_node* ni = authenticated(kSta);
    ASSERT_NE(nullptr, ni);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    auth(kSta, 0, 1);
    // The owner first hears the disassociation with reason 8 and then the new authentication. In
    // the other order it would take the departure for the end of the new contact.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 8}, {8, 0}}), owner.heard);
    ieee80211_node* fresh = node_of(kSta);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(0, fresh->ni_associd) << "a new node";
    ieee80211_node_unref(fresh);
}

// The SA Query request the access point sent to the station last, as its
// transaction identifier; -1 when none.
int last_sa_query_id(const std::vector<kel_fake::MgtFrame>& frames, const uint8_t* to)
{
    // Starts at the newest frame and matches an action frame (0xD0) to this station with category
    // 8 and action 0, the SA Query request. The identifier follows in the next two bytes, low byte
    // first.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const Bytes& f = it->bytes;
        if (f.size() >= 28 && f[0] == 0xD0 && memcmp(&f[4], to, 6) == 0 && f[24] == 8 && f[25] == 0)
            return le16(&f[26]);
    }
    return -1;
}

TEST_F(MgmtAp, ProtectedAssociationAsksTheStationAndOnlySilenceEndsIt)
{
    ap->iv_rsn.rsn.rsn_caps = 0x40;   // management frame protection required
    const uint8_t kSta3[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x03};
    // Each case uses its own station, because the answered one remains associated and protected
    // and would answer a second authentication differently.
    struct {
        const char* desc;
        const uint8_t* mac;
        int answer;   // 0 none, 1 the query's identifier, 2 another one
        bool kept;
    } cases[] = {
        {"answered", kSta, 1, true},
        {"silent", kSta2, 0, false},
        {"answered with a stray identifier", kSta3, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        owner.heard.clear();
        ieee80211_node* ni = authenticated(c.mac);
        ASSERT_NE(nullptr, ni);
        ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
        protect(ni);
        // Establishing the station already sent one authentication answer, so the check is against
        // this count and not against zero.
        const int auths = count_sent(0xB0);
        auth(c.mac, 0, 1);
        auth(c.mac, 0, 1);   // again while the query runs
        EXPECT_TRUE(owner.heard.empty()) << "nothing indicated";
        EXPECT_EQ(auths, count_sent(0xB0)) << "no authentication answer";
        const int id = last_sa_query_id(sent(), c.mac);
        ASSERT_GE(id, 0) << "an SA Query request to the station";
        const Bytes& req = last_sent(0xD0);
        // Bit 0x40 of the second header byte is the protected flag.
        EXPECT_EQ(0x40, req[1] & 0x40) << "sent under protection";
        // Frames of earlier cases are still in the list, so the receiver address is part of the
        // match. The repeated authentication must not have started a second query.
        int queries = 0;
        for (const auto& m : sent())
            queries += m.bytes.size() >= 26 && m.bytes[0] == 0xD0 && memcmp(&m.bytes[4], c.mac, 6) == 0 &&
                       m.bytes[24] == 8;
        EXPECT_EQ(1, queries) << "one query per station";
        EXPECT_TRUE(ieee80211_ap_saquery_pending(ni));
        if (c.answer) {
            // The exclusive or with a nonzero constant always gives an identifier other than the
            // one asked for, whatever the random value was.
            const uint16_t rid = (uint16_t)(c.answer == 1 ? id : id ^ 0x5A5A);
            Bytes f = frame(0xD0, c.mac, {8, 1, (uint8_t)rid, (uint8_t)(rid >> 8)});
            f[1] |= 0x40;   // decrypted: the protected bit stays
            kel_fake::TestFrame t(f);
            EXPECT_EQ(0, ieee80211_recv_action(ni, &t.buf, 0xD0, nullptr));
        }
        // Longer than the 1000 TU named as comeback time in the next test, about 1.02 seconds, so
        // the query has been decided when the node is looked up.
        plat::run_for_ms(1100);
        ieee80211_node* now = node_of(c.mac);
        if (c.kept) {
            // The same node has to be there, not a new one for the same address, or the
            // association would have been lost on the way.
            EXPECT_EQ(ni, now);
            EXPECT_NE(0, ni->ni_associd);
            EXPECT_TRUE(owner.heard.empty());
        } else {
            // The earlier pointer to the node must not be used in this branch: it held no
            // reference and the node has left the table.
            EXPECT_EQ(nullptr, now) << "the association ended";
            EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 8}}), owner.heard);
            owner.heard.clear();
            auth(c.mac, 0, 1);   // the station starts over
            EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}}), owner.heard);
            EXPECT_EQ(0, le16(&last_sent(0xB0)[28]));
        }
        if (now)
            ieee80211_node_unref(now);
    }
}

TEST_F(MgmtAp, UnprotectedReassociationOfAProtectedStationIsToldToComeBackWhileTheQueryDecides)
{
    ap->iv_rsn.rsn.rsn_caps = 0x40;   // management frame protection required
    // An RSN element offering CCMP and PSK without protection, and listen
    // interval 500: what an attacker's request would replace.
    const Bytes rsn_ie = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                          1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
    // The silent round has to be first. It ends the association, so the second round can
    // authenticate afresh, while after an answered round the station would still be associated and
    // protected.
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "the station answers the query" : "the station is silent");
        owner.heard.clear();
        fake().mgt_frames.clear();
        ieee80211_node* ni = authenticated(kSta);
        ASSERT_NE(nullptr, ni);
        ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
        // Values that the request would change if it were taken over: it asks for a listen
        // interval of 500 and offers another key management.
        ni->ni_lintval = 10;
        ni->ni_rsn.rsn_akmset = 0x10;
        protect(ni);
        const uint16_t aid = ni->ni_associd;
        // A copy of the whole settings, so that a change to any field shows and not only to those
        // the request names.
        const ieee80211_security_settings before = ni->ni_rsn;

        // Both request types are tried against the same association, and each must be refused
        // without touching it.
        for (bool reassoc : {true, false})
            EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, reassoc, request_body(reassoc, 0x0011, 500, cat({good_ies(), rsn_ie}))));
        for (uint8_t fc : {0x30, 0x10}) {
            Bytes r = last_sent(fc);
            ASSERT_GE(r.size(), 30u) << (int)fc;
            EXPECT_EQ(0, memcmp(&r[4], kSta, 6));
            EXPECT_EQ(30, le16(&r[26])) << "refused temporarily";
            bool comeback = false;
            // Element 56 with type 3 and a little-endian value of 0x000003E8, which is 1000.
            for (const auto& [id, body] : elements(r, 30))
                comeback |= id == 56 && body == Bytes{3, 0xE8, 0x03, 0, 0};   // 1000 TU
            EXPECT_TRUE(comeback) << "a Timeout Interval element with the association comeback time";
        }
        const int id = last_sa_query_id(sent(), kSta);
        ASSERT_GE(id, 0) << "an SA Query request to the station";
        EXPECT_TRUE(owner.heard.empty()) << "nothing indicated";
        EXPECT_EQ(aid, ni->ni_associd);
        EXPECT_EQ(10, ni->ni_lintval);
        EXPECT_EQ(0, memcmp(&before, &ni->ni_rsn, sizeof(before))) << "security settings as they were";
        EXPECT_TRUE(has_node(kSta));

        if (answered) {
            Bytes f = frame(0xD0, kSta, {8, 1, (uint8_t)id, (uint8_t)(id >> 8)});
            f[1] |= 0x40;
            kel_fake::TestFrame t(f);
            EXPECT_EQ(0, ieee80211_recv_action(ni, &t.buf, 0xD0, nullptr));
        }
        plat::run_for_ms(1100);
        if (answered) {
            // The refused requests leave no trace once the station has answered: the same
            // association id and nothing told to the owner.
            EXPECT_TRUE(has_node(kSta));
            EXPECT_EQ(aid, ni->ni_associd);
            EXPECT_TRUE(owner.heard.empty());
        } else {
            EXPECT_FALSE(has_node(kSta)) << "silence ends the association";
            EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 8}}), owner.heard);
        }
    }
}

TEST_F(MgmtAp, UnprotectedDeparturesOfAProtectedStationAreDiscardedWithoutAQuery)
{
    ap->iv_rsn.rsn.rsn_caps = 0x40;
    ieee80211_node* ni = authenticated(kSta);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    protect(ni);
    ieee80211_rx_status rs{};
    // Two deauthentications with different reasons and a disassociation, none with the protected
    // bit set. Each must be dropped without a query and without ending the association.
    for (const Bytes& f : {frame(0xC0, kSta, {7, 0}), frame(0xC0, kSta, {3, 0}), frame(0xA0, kSta, {7, 0})}) {
        SCOPED_TRACE((int)f[0]);
        kel_fake::TestFrame leave(f);
        ieee80211_recv_mgmt(ni, &leave.buf, f[0], &rs);
        EXPECT_LT(last_sa_query_id(sent(), kSta), 0) << "the query is the station's, not the access point's";
        EXPECT_FALSE(ieee80211_ap_saquery_pending(ni));
        // Waits as long as a query would need, so an association that ended late would be noticed.
        plat::run_for_ms(1100);
        ASSERT_TRUE(has_node(kSta)) << "a dozing station is not dropped for a forged frame";
        EXPECT_NE(0, ni->ni_associd);
        EXPECT_TRUE(owner.heard.empty());
    }
    EXPECT_EQ(ap->iv_bss, bss) << "the access point's own BSS untouched";

    // Before its pairwise key is in, the station's clear departure acts.
    ieee80211_node* early = authenticated(kSta2);
    ASSERT_EQ(0, ieee80211_node_assoc_join(early));
    // The agreement is recorded but no pairwise key is installed, so protection is not in force
    // yet and the clear frame is obeyed.
    early->ni_rsn.rsn_caps |= 0x80;
    kel_fake::TestFrame clear(frame(0xC0, kSta2, {3, 0}));
    EXPECT_EQ(0, ieee80211_recv_mgmt(early, &clear.buf, 0xC0, &rs));
    EXPECT_FALSE(has_node(kSta2)) << "a handshake's clear deauthentication ends it";

    kel_fake::TestFrame stray(frame(0xC0, kSta2, {7, 0}));   // a sender without a node
    const size_t before = sent().size();
    // The sender has no node, so the frame arrives through the BSS node. It must not be taken for
    // a departure of that node and must not trigger a frame in return.
    EXPECT_EQ(0, ieee80211_recv_mgmt(bss, &stray.buf, 0xC0, &rs));
    EXPECT_EQ(before, sent().size()) << "no query to an unknown sender";
}

TEST_F(MgmtAp, PausedVapAndDisconnectedMlmeStaySilent)
{
    // The two pause bits are tried one at a time, so each has to silence the access point by
    // itself. They are then cleared, which leaves the connection mark as the only cause of the
    // third silence.
    ap->iv_pause_flags = 0x1;
    auth(kSta, 0, 1);
    ap->iv_pause_flags = 0x2;
    auth(kSta, 0, 1);
    ap->iv_pause_flags = 0;
    ap->iv_mlme->im_connection_up = 0;
    auth(kSta, 0, 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(owner.heard.empty());
    EXPECT_FALSE(has_node(kSta));
}

/* ---- (re)association ---------------------------------------------------------------------- */

TEST_F(MgmtAp, FixedFieldsDecideTheLengthCheck)
{
    authenticated(kSta);
    // A reassociation needs 10 bytes of fixed fields, and this body has 9. The plain association
    // after it needs only 4 and gets past the length check.
    Bytes body9 = request_body(true, 1, 10, {});
    body9.pop_back();
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, true, body9));
    EXPECT_EQ(1u, stats().is_rx_tooshort);
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, {})));
    EXPECT_EQ(1u, stats().is_rx_tooshort) << "4 bytes pass; the missing rates refuse it";
    EXPECT_EQ(1u, stats().is_rx_elem_missing);
}

TEST_F(MgmtAp, OwnerAdmitsWithStatusZeroAndAnAssociationId)
{
    authenticated(kSta);
    // The SSID element is present but has length 0, which is accepted, unlike a different name or
    // an absent element.
    ASSERT_EQ(0, assoc(kSta, false, request_body(false, 0x0001, 5, cat({ssid_ie(""), g_rates()}))));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{10, 0}}), owner.heard) << "an empty SSID is not refused";
    Bytes r = last_sent(0x10);
    ASSERT_GE(r.size(), 30u);
    EXPECT_EQ(1, count_sent(0x10));
    EXPECT_EQ(0, memcmp(&r[4], kSta, 6));
    EXPECT_EQ(0, le16(&r[26]));
    // Association id 1 with the two top bits set, as it travels in the frame.
    EXPECT_EQ(0xC001, le16(&r[28]));
    EXPECT_EQ(1, le16(&r[24]) & 1) << "ESS";
    ieee80211_node* ni = node_of(kSta);
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(10, ni->ni_lintval) << "listen interval 5 raised to 10";
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
    EXPECT_EQ(1u, ni->ni_assocresp_ok);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 18)) << "ic_node_assoc_init";
    ieee80211_node_unref(ni);
}

TEST_F(MgmtAp, OwnerKeepingThePendingStatusRefusesAndTheStationLeaves)
{
    owner.verdict = -1;
    authenticated(kSta);
    // The request itself was in order, so the function returns 0. The refusal shows only in the
    // response and in the station's node being gone.
    ASSERT_EQ(0, assoc(kSta, true, request_body(true, 0x0001, 20000, good_ies())));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{11, 0}}), owner.heard);
    Bytes r = last_sent(0x30);
    ASSERT_GE(r.size(), 30u);
    EXPECT_EQ(1, count_sent(0x30));
    // The status the owner left alone goes out as 1, so an owner that does nothing refuses the
    // station.
    EXPECT_EQ(1, le16(&r[26]));
    EXPECT_EQ(0, le16(&r[28])) << "a refusal carries no association id";
    EXPECT_FALSE(has_node(kSta));
    EXPECT_EQ(0, ap->iv_sta_assoc);
}

TEST_F(MgmtAp, ListenIntervalIsClampedTo10000)
{
    authenticated(kSta);
    ASSERT_EQ(0, assoc(kSta, false, request_body(false, 0x0001, 20000, good_ies())));
    ieee80211_node* ni = node_of(kSta);
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(10000, ni->ni_lintval);
    ieee80211_node_unref(ni);
}

TEST_F(MgmtAp, StationThatNeverAuthenticatedGetsDeauthenticationReason9)
{
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, good_ies())));
    Bytes d = last_sent(0xC0);
    // A 24-byte header and a 2-byte reason. With no node to answer through, the station is told to
    // authenticate first and the owner is not involved.
    ASSERT_EQ(26u, d.size());
    EXPECT_EQ(0, memcmp(&d[4], kSta, 6));
    EXPECT_EQ(9, le16(&d[24]));
    EXPECT_EQ(1u, stats().is_rx_notauth);
    EXPECT_FALSE(has_node(kSta));
    EXPECT_TRUE(owner.heard.empty());
}

// One refusal decided by the access point alone. The response subtype has to follow the request's,
// which is why some reasons appear for both request types.
struct DenyCase {
    const char* name;
    bool reassoc;
    uint16_t cap;
    int rates;              // 0 11g, 1 11b only
    bool pure_g;
    bool ht_required;
    int status;
};

const DenyCase kDenyCases[] = {
    {"NoEss", false, 0x0000, 0, false, false, 10},
    {"NoEssReassociation", true, 0x0000, 0, false, false, 10},
    {"RatesBelowPureG", false, 0x0001, 1, true, false, 18},
    {"RatesBelowPureGReassociation", true, 0x0001, 1, true, false, 18},
    {"NoHtInPureN", false, 0x0001, 0, false, true, 27},
};

class MgmtApDeny : public MgmtAp, public ::testing::WithParamInterface<DenyCase> {};

TEST_P(MgmtApDeny, AnsweredWithTheRequestsResponseSubtypeAndTheStationLeaves)
{
    const DenyCase& c = GetParam();
    // These two flags select the 11g-only and HT-only policies. They are set before the station
    // authenticates, so the whole exchange runs under them.
    if (c.pure_g)
        ap->iv_flags |= 0x20;
    if (c.ht_required)
        ap->iv_flags_ext |= 0x80000000u;
    authenticated(kSta);
    Bytes ies = cat({ssid_ie(kSsid), c.rates ? b_rates() : g_rates()});
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, c.reassoc, request_body(c.reassoc, c.cap, 10, ies)));
    const uint8_t fc = c.reassoc ? 0x30 : 0x10;
    Bytes r = last_sent(fc);
    ASSERT_GE(r.size(), 30u);
    // No response of the other subtype may have been sent, because the station would not connect
    // it with its request.
    EXPECT_EQ(0, count_sent(c.reassoc ? 0x10 : 0x30));
    EXPECT_EQ(c.status, le16(&r[26]));
    EXPECT_EQ(0, le16(&r[28]));
    EXPECT_FALSE(has_node(kSta));
    EXPECT_TRUE(owner.heard.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MgmtApDeny, ::testing::ValuesIn(kDenyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MgmtAp, HtRateDenialOfAnAssociationIsAnAssociationResponse)
{
    use_channel(6, IEEE80211_MODE_11NG_HT20);
    ieee80211_rate_set* ours = &ic()->ic_sup_ht_rates[IEEE80211_MODE_11NG_HT20];
    ASSERT_GT(ours->rs_nrates, 0);
    // The top bit makes the first HT rate basic, so every HT station has to support it.
    ours->rs_rates[0] |= 0x80;   // MCS 0 basic
    authenticated(kSta);
    // HT Capabilities without a single MCS.
    Bytes htcap = {45, 26};
    // The element has its full length of 2 + 26 bytes but is all zero, so it passes as HT
    // Capabilities and fails on the missing rate with status 18.
    htcap.resize(28, 0);
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, cat({good_ies(), htcap}))));
    Bytes r = last_sent(0x10);
    ASSERT_GE(r.size(), 30u);
    EXPECT_EQ(18, le16(&r[26]));
    EXPECT_EQ(1u, stats().is_rx_assoc_norate);
}

TEST_F(MgmtAp, HtCapabilitiesShorterThan26BytesCountAsAbsent)
{
    use_channel(6, IEEE80211_MODE_11NG_HT20);
    ap->iv_flags_ext |= 0x80000000u;
    authenticated(kSta);
    Bytes htcap = {45, 25};
    // One byte short of 26 and filled with 0xFF, so it would claim every rate if it were read.
    // Status 27 shows that it was treated as no HT support at all.
    htcap.resize(27, 0xFF);
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, cat({good_ies(), htcap}))));
    EXPECT_EQ(27, le16(&last_sent(0x10)[26]));
}

TEST_F(MgmtAp, Wpa2WithoutRsnElementIsAdmittedOnlyForWps)
{
    bss->ni_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    struct Case {
        uint16_t cap;
        uint32_t cipher;
    };
    // The privacy bit 0x0010 in the capability field makes the difference: 0x0001 yields no
    // cipher, 0x0011 yields WEP, for unicast and group traffic alike.
    for (const Case& c : {Case{0x0001, IEEE80211_CIPHERSET_NONE}, Case{0x0011, 1u << IEEE80211_CIPHER_WEP}}) {
        ap->iv_rsn.rsn_forced_keymgmt = 1;   // WPS in progress
        authenticated(kSta);
        ASSERT_EQ(0, assoc(kSta, false, request_body(false, c.cap, 10, good_ies()))) << c.cap;
        ieee80211_node* ni = node_of(kSta);
        ASSERT_NE(nullptr, ni);
        EXPECT_EQ(c.cipher, ni->ni_rsn.rsn_ucastcipherset) << c.cap;
        EXPECT_EQ(c.cipher, ni->ni_rsn.rsn_mcastcipherset) << c.cap;
        EXPECT_EQ(IEEE80211_AUTHMODE_DEFAULT, ni->ni_rsn.rsn_authmodeset);
        // Takes the station out so that the next pass starts with an unknown one. The reference
        // from the lookup is still held at that point and is released separately.
        ieee80211_node_leave(ni);
        ieee80211_node_unref(ni);
    }
    ap->iv_rsn.rsn_forced_keymgmt = 0;
    authenticated(kSta);
    EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, good_ies())));
    // With WPS no longer in progress the missing element is answered by a deauthentication with
    // reason 11, not by an association response.
    EXPECT_EQ(11, le16(&last_sent(0xC0)[24]));
    EXPECT_EQ(1u, stats().is_rx_assoc_secrefused);
    EXPECT_FALSE(has_node(kSta));
}

TEST_F(MgmtAp, ElementChecksDropWithoutAnswer)
{
    authenticated(kSta);
    // A rates element of 37 bytes, and the whole is 39 with its header. The SSID case below goes
    // past its limit in the same way with 33 characters.
    Bytes long_rates = {1, 37};
    long_rates.resize(39, 0x82);
    struct Case {
        Bytes ies;
        // A pointer to a member of the statistics, so each row can name the counter that has to
        // move.
        uint32_t ieee80211_mgmt_rx_stats::*counter;
    } cases[] = {
        {ssid_ie(kSsid), &ieee80211_mgmt_rx_stats::is_rx_elem_missing},
        {g_rates(), &ieee80211_mgmt_rx_stats::is_rx_elem_missing},
        {cat({ssid_ie(kSsid), long_rates}), &ieee80211_mgmt_rx_stats::is_rx_elem_toobig},
        {cat({ssid_ie(std::string(33, 'a')), g_rates()}), &ieee80211_mgmt_rx_stats::is_rx_elem_toobig},
        {cat({ssid_ie("other"), g_rates()}), &ieee80211_mgmt_rx_stats::is_rx_ssidmismatch},
    };
    for (const Case& c : cases) {
        // Several rows share a counter, so the check is for an increase of one and not for a
        // total.
        const uint32_t before = stats().*c.counter;
        EXPECT_EQ((int32_t)0xC000000D, assoc(kSta, false, request_body(false, 1, 10, c.ies)));
        EXPECT_EQ(before + 1, stats().*c.counter);
    }
    EXPECT_TRUE(sent().empty() || count_sent(0x10) == 0);
    EXPECT_TRUE(has_node(kSta)) << "dropped requests leave the node alone";
}

TEST_F(MgmtAp, ResponseCarriesRmEnabledCapabilitiesAndWmeForQosStations)
{
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_RRM | IEEE80211_FEXT2_WME;
    for (int ac = 0; ac < 4; ac++)
        ic()->ic_wme.wme_cur_bss_params[ac].wmep_aifsn = 2;
    authenticated(kSta);
    // A WME information element: vendor id 221 with 7 body bytes. Its presence is what marks the
    // station as QoS capable and earns it the WME element in the response.
    const Bytes wme_info = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x0F};
    ASSERT_EQ(0, assoc(kSta, false, request_body(false, 1, 10, cat({good_ies(), wme_info}))));
    Bytes r = last_sent(0x10);
    ASSERT_GE(r.size(), 30u);
    // Bit 0x1000 of the capability field announces radio measurement and goes together with
    // element 70 further down.
    EXPECT_EQ(0x1000, le16(&r[24]) & 0x1000);
    std::vector<uint8_t> ids;
    for (const auto& e : elements(r, 30))
        ids.push_back(e.first);
    EXPECT_EQ((std::vector<uint8_t>{1, 50, 70, 221}), ids);
    ieee80211_node* ni = node_of(kSta);
    ASSERT_NE(nullptr, ni);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_QOS);
    ASSERT_NE(nullptr, ni->ni_wme_ie);
    // The node keeps the element with its id and length bytes, so all 9 bytes are compared.
    EXPECT_EQ(0, memcmp(ni->ni_wme_ie, wme_info.data(), wme_info.size()));
    ieee80211_node_unref(ni);
}

/* ---- PS-Poll --------------------------------------------------------------------------------- */

TEST_F(MgmtAp, PsPollWithNothingQueuedIsAnsweredWithNullData)
{
    ieee80211_node* ni = authenticated(kSta);
    ASSERT_EQ(0, ieee80211_node_assoc_join(ni));
    // The association id field holds 0xC005, low byte first.
    Bytes poll = {0xA4, 0, 0x05, 0xC0};   // aid 5: not the station's
    poll.insert(poll.end(), bss->ni_bssid, bss->ni_bssid + 6);
    poll.insert(poll.end(), kSta, kSta + 6);
    kel_fake::TestFrame f(poll);
    ieee80211_recv_pspoll(ni, &f.buf);
    // The wrong id is counted but does not stop the answer: the station still gets a null data
    // frame (0x48), which tells it that nothing is waiting.
    EXPECT_EQ(1u, stats().is_ps_badaid);
    Bytes n = last_sent(0x48);
    ASSERT_EQ(24u, n.size());
    EXPECT_EQ(0, memcmp(&n[4], kSta, 6));
}

// A PS-Poll is a class 3 frame: an authenticated station is disassociated,
// one without a node deauthenticated, both with reason 7.
TEST_F(MgmtAp, PsPollFromAStationWithoutAnAssociationIsRefusedWithReason7)
{
    for (bool known : {true, false}) {
        fake().mgt_frames.clear();
        // Without a node the frame comes in through the BSS node, so the answer has to take its
        // address from the frame and not from the node it was received on.
        ieee80211_node* ni = known ? authenticated(kSta) : bss;
        Bytes poll = {0xA4, 0, 0x01, 0xC0};
        poll.insert(poll.end(), bss->ni_bssid, bss->ni_bssid + 6);
        poll.insert(poll.end(), kSta, kSta + 6);
        kel_fake::TestFrame f(poll);
        ieee80211_recv_pspoll(ni, &f.buf);
        // A known station gets a disassociation (0xA0) and an unknown one a deauthentication
        // (0xC0). The other kind and the null data answer must both be absent.
        Bytes d = last_sent(known ? 0xA0 : 0xC0);
        ASSERT_EQ(26u, d.size()) << known;
        EXPECT_EQ(0, memcmp(&d[4], kSta, 6)) << "to the sender, also when it has no node";
        EXPECT_EQ(7, le16(&d[24]));
        EXPECT_EQ(0, count_sent(known ? 0xC0 : 0xA0));
        EXPECT_EQ(0, count_sent(0x48));
    }
    EXPECT_EQ(2u, stats().is_ps_unassoc);
}

/* ---- protection learned from neighbours ---------------------------------------------------- */

TEST_F(MgmtAp, Neighbour11bTurnsOnProtectionUntilTenQuietSecondsPassAt15SecondTick)
{
    ic()->ic_protmode = 1;
    ic()->ic_flags |= IEEE80211_F_SHSLOT;
    kel_fake::umac_services().shortslot.clear();
    const uint8_t n11b[6] = {0x00, 0x0B, 0x0B, 0x00, 0x00, 0x01};
    kel_fake::FakeScanEntry se = kel_fake::make_scan_entry(n11b, ic()->ic_curchan, {'b'});
    se.erp = 0x01;   // no ERP element counts as non-ERP present
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, se.get());
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ap->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    // Turning protection on also switches the short slot time off, reported once as 0. Turning it
    // off later reports 1.
    EXPECT_EQ((std::vector<int>{0}), kel_fake::umac_services().shortslot);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 31));
    // A second beacon from the same neighbour finds protection already on and must not announce
    // the change again.
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, se.get());
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 31)) << "once";

    plat::run_for_ms(9000);
    // Protection is given up only when this function is called, not by the passing of time alone.
    // At 9 seconds the neighbour still counts, and at 15 it is past the ten-second limit.
    ieee80211_update_erp_info_wrap(ap);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT) << "9 s after the last beacon";
    plat::run_for_ms(6000);
    ieee80211_update_erp_info_wrap(ap);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ((std::vector<int>{0, 1}), kel_fake::umac_services().shortslot);
}

TEST_F(MgmtAp, NonErpStationKeepsProtectionAndAStationVapKeepsItOff)
{
    ic()->ic_protmode = 1;
    const uint8_t n11b[6] = {0x00, 0x0B, 0x0B, 0x00, 0x00, 0x01};
    kel_fake::FakeScanEntry se = kel_fake::make_scan_entry(n11b, ic()->ic_curchan, {'b'});
    se.erp = 0x01;
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, se.get());
    // Stands for an associated station without ERP. By itself it keeps protection on after 20
    // seconds, when the neighbour's beacon has long expired.
    ic()->ic_non_erp_count = 1;
    plat::run_for_ms(20000);
    ieee80211_update_erp_info(ap);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_USEPROT);
    ic()->ic_non_erp_count = 0;
    ieee80211_update_erp_info(ap);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT);

    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    // With a ready station vap on the same radio, the access point no longer turns protection on
    // from a neighbour's beacon.
    sta->iv_state_flags |= IEEE80211_VAP_READY;
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, se.get());
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT) << "a ready station vap";
}

TEST_F(MgmtAp, NonHtNeighbourSetsTheFlagForTenSeconds)
{
    use_channel(6, IEEE80211_MODE_11NG_HT20);
    const uint8_t n[6] = {0x00, 0x0B, 0x0B, 0x00, 0x00, 0x02};
    kel_fake::FakeScanEntry ht = kel_fake::make_scan_entry(n, ic()->ic_curchan, {'h'});
    // Bodies of 26 and 22 zero bytes, so the operation element announces no protection and the
    // network counts as HT only.
    Bytes cap(26, 0), op(22, 0);
    ht.body.push_back(45);
    ht.body.push_back(26);
    ht.body.insert(ht.body.end(), cap.begin(), cap.end());
    ht.body.push_back(61);
    ht.body.push_back(22);
    ht.body.insert(ht.body.end(), op.begin(), op.end());
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, ht.get());
    EXPECT_TRUE(ieee80211_ic_nonht_ap_absent(ic())) << "an HT network protecting nothing";
    // The operation body is the last 22 bytes, so this is its third byte. It changes from 0 to 3
    // without rebuilding the entry.
    ht.body[ht.body.size() - 22 + 2] = 3;   // HT protection: mixed
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, ht.get());
    EXPECT_TRUE(ieee80211_ic_nonht_ap_present(ic()));
    // Cleared so that the next check depends on the legacy beacon alone and not on the one before.
    ieee80211_ic_nonht_ap_clear(ic());

    kel_fake::FakeScanEntry legacy = kel_fake::make_scan_entry(n, ic()->ic_curchan, {'l'});
    ieee80211_recv_beacon_ap(bss, nullptr, 0x80, nullptr, legacy.get());
    EXPECT_TRUE(ieee80211_ic_nonht_ap_present(ic()));
    // The two steps sit on either side of the limit: the flag holds at 9999 ms and is dropped at
    // exactly 10000.
    plat::run_for_ms(9999);
    ieee80211_update_erp_info(ap);
    EXPECT_TRUE(ieee80211_ic_nonht_ap_present(ic()));
    plat::run_for_ms(1);
    ieee80211_update_erp_info(ap);
    EXPECT_TRUE(ieee80211_ic_nonht_ap_absent(ic()));
}

/* ---- power-save accounting --------------------------------------------------------------------- */

struct PsListener {
    std::vector<std::pair<uint32_t, uint32_t>> events;   // (type, power-save count)
    static void handler(wlan_if_t, ieee80211_mlme_event* ev, void* arg)
    {
        ((PsListener*)arg)->events.push_back({ev->type, ev->u.sta.ps_count});
    }
};

TEST_F(MgmtAp, PowerSaveCountFollowsTheStationsOnce)
{
    PsListener l;
    ASSERT_EQ(0, wlan_mlme_register_event_handlers(ap, PsListener::handler, &l));
    ieee80211_node* ni = authenticated(kSta);
    // Authenticating the station may itself produce events, which are not part of this sequence.
    l.events.clear();
    ieee80211_ap_node_ps_change(ni, 1);
    // The repeated report changes nothing: the count stays 1, the hook is called once and only one
    // event is recorded.
    ieee80211_ap_node_ps_change(ni, 1);
    EXPECT_EQ(1, ap->iv_ps_sta);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_PWR_MGT);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_PAUSED);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 50));
    ieee80211_ap_node_ps_change(ni, 0);
    EXPECT_EQ(0, ap->iv_ps_sta);
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_PAUSED);
    ieee80211_ap_node_ps_change(ni, 1);
    // Leaves while in power save. The leave event still shows a count of 1, and the exit event
    // after it shows 0, so the count is lowered between the two.
    ieee80211_ap_node_leave_ps(ni);
    EXPECT_EQ(0, ap->iv_ps_sta);
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {IEEE80211_MLME_EVENT_STA_ENTER_PS, 1}, {IEEE80211_MLME_EVENT_STA_EXIT_PS, 0},
        {IEEE80211_MLME_EVENT_STA_ENTER_PS, 1}, {IEEE80211_MLME_EVENT_STA_LEAVE, 1},
        {IEEE80211_MLME_EVENT_STA_EXIT_PS, 0}};
    EXPECT_EQ(expect, l.events);
    // The listener lives on this function's stack, so it has to be unregistered before the
    // function returns and before the teardown can cause further events.
    wlan_mlme_unregister_event_handlers(ap, PsListener::handler, &l);
}

}  // namespace
}  // namespace umac_test
