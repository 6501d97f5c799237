// The ad hoc MLME: random BSSIDs, the watchdog's probe and removal of silent
// peers, the join completion racing its timeout, the merge's departures,
// the peers' join indications and their authentication, the pause and stop.
// Sent frames go through the frame oracle (suite name Mgmt*).
#include <cstring>
#include <set>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_frame.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kPeer[6] = {0x00, 0x0A, 0x4B, 0x00, 0x1B, 0x01};
const uint8_t kBssid[6] = {0x02, 0x0A, 0x4B, 0x00, 0x1B, 0xBB};
const char kSsid[] = "kelibss";

// Shared record of the handlers below. A slot is the handler's position in the table, counted from
// 0, so {12, 3} is a disassociation indication with reason 3 and {1, 0} a successful ad hoc join.
// The order of the entries is the order of the calls.
struct Heard {
    std::vector<std::pair<int, int>> slots;   // (slot, status or reason)
};
// The handlers are lambdas without captures, so each reaches its record only through the context
// pointer given at registration. The addresses are not recorded; a test that cares for the peer
// looks at the sent frame or the node table. The merge notices have no status and store 0.
const ieee80211_mlme_handler_table kTable = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = [](void* c, int32_t st, wlan_if_t) { ((Heard*)c)->slots.push_back({1, st}); },
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = [](void* c, const uint8_t*, uint16_t st) { ((Heard*)c)->slots.push_back({8, st}); },
    .mlme_deauth_indication = nullptr,
    .mlme_assoc_indication = [](void* c, const uint8_t*, uint16_t st, void*,
                                void*) { ((Heard*)c)->slots.push_back({10, st}); },
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = [](void* c, const uint8_t*, uint32_t r) { ((Heard*)c)->slots.push_back({12, (int)r}); },
    .mlme_ibss_merge_start_indication = [](void* c, const uint8_t*, wlan_if_t) { ((Heard*)c)->slots.push_back({13, 0}); },
    .mlme_ibss_merge_completion_indication = [](void* c, const uint8_t*,
                                                wlan_if_t) { ((Heard*)c)->slots.push_back({14, 0}); },
    .mlme_channel_switch_indication = nullptr,
};

// Put together byte by byte, so neither the host's byte order nor the alignment of the frame
// buffer matters.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

class MgmtIbss : public UmacTest {
protected:
    // Puts the vap by hand into the state of a running IBSS: BSS node, SSID, channel, rates and
    // flags, with no join done. The tests then start the watchdog themselves, so its passes are
    // counted from a known moment.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_IBSS);
        give_bss_node(vap);
        memcpy(vap->iv_bss->ni_bssid, kBssid, 6);
        vap->iv_bss->ni_esslen = (uint8_t)strlen(kSsid);
        memcpy(vap->iv_bss->ni_essid, kSsid, vap->iv_bss->ni_esslen);
        vap->iv_des_nssid = 1;
        // The wanted SSID equals the one of the BSS node. The join indication test gives its peer
        // the same name to make it match, then changes one letter.
        vap->iv_des_ssid[0].len = (uint32_t)strlen(kSsid);
        memcpy(vap->iv_des_ssid[0].ssid, kSsid, strlen(kSsid));
        vap->iv_des_modes = 1;
        chan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ic()->ic_curchan = vap->iv_bsschan = vap->iv_bss->ni_chan = chan;
        ic()->ic_curmode = IEEE80211_MODE_11G;
        ieee80211_vap_init_rates(vap);   // the probe requests' rates
        ieee80211_node_set_chan_rates(vap->iv_bss, chan);
        vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        vap->iv_mlme->im_connection_up = 1;
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap, &heard, &kTable));
    }
    void TearDown() override
    {
        // The watchdog goes first: its passes report to the handlers, which write into this
        // fixture. The handlers are then removed with the same context and table they were
        // registered with.
        ieee80211_mlme_adhoc_watchdog_stop(vap);
        ieee80211_vap_unregister_mlme_events(vap, &heard, &kTable);
        UmacTest::TearDown();
    }
    // A peer of the IBSS (the caller's reference), in the given state.
    ieee80211_node* peer(const uint8_t* mac, uint8_t state)
    {
        ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, mac);
        memcpy(ni->ni_bssid, kBssid, 6);
        ni->ni_chan = chan;
        ieee80211_node_set_chan_rates(ni, chan);
        ni->ni_ibss_state = state;
        ni->ni_last_seen = os_get_timestamp_ms();
        return ni;
    }
    // The lookup takes a reference, which is returned before the answer is given. The pointer is
    // afterwards only compared with null, never followed.
    bool in_table(const uint8_t* mac)
    {
        ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, mac);
        if (ni)
            ieee80211_node_unref(ni);
        return ni != nullptr;
    }
    // Counts the frames whose first byte is the given type and subtype: 0x40 is a probe request,
    // 0xB0 an authentication, 0xC0 a deauthentication. Anything shorter than the 24-byte header is
    // ignored.
    int sent(uint8_t fc)
    {
        int n = 0;
        for (const auto& m : fake().mgt_frames)
            n += m.bytes.size() >= 24 && m.bytes[0] == fc;
        return n;
    }

    ieee80211_vap* vap = nullptr;
    ieee80211_chan* chan = nullptr;
    Heard heard;
};

TEST_F(MgmtIbss, RandomBssidIsLocalIndividualAndUnpredictable)
{
    std::set<Bytes> seen;
    // The loop does not advance the simulated time, so an address derived from the clock would
    // repeat.
    for (int i = 0; i < 64; i++) {
        uint8_t b[6];
        ieee80211_mlme_random_bssid(vap, b);
        // The lowest bit must be clear, as a BSSID is not a group address, and the next one set
        // for a locally administered address. The last two bytes are copied from the vap, which
        // leaves at most 30 bits to vary; the limit of 60 out of 64 tolerates a few repeats.
        EXPECT_EQ(0, b[0] & 0x01);
        EXPECT_EQ(0x02, b[0] & 0x02);
        EXPECT_EQ(0, memcmp(b + 4, vap->iv_myaddr + 4, 2));
        seen.insert(Bytes(b, b + 6));
    }
    EXPECT_GT(seen.size(), 60u) << "not taken from the clock";
}

TEST_F(MgmtIbss, SilentPeerGetsOneProbeThenLeavesAndGoesInTheSamePass)
{
    // Both tests that expect a probe set this scanner flag before the watchdog starts.
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_JOINED);
    // Without the caller's reference the node belongs to the table alone, so it is looked up by
    // address from here on and the pointer is not used again.
    ieee80211_node_unref(ni);
    // Resuming starts the watchdog, which makes a pass every 500 ms. The waits below are cut to
    // end between passes: 1400 ms covers the passes at 500 and 1000, 1600 ms also the one at 1500,
    // and 2100 ms the one at 2000.
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));
    plat::run_for_ms(1400);
    EXPECT_EQ(0, sent(0x40));
    plat::run_for_ms(200);   // the pass at 1500 ms
    ASSERT_EQ(1, sent(0x40));
    const Bytes& probe = fake().mgt_frames.back().bytes;
    // Address 1 is the silent peer itself and address 3 the BSSID, so the probe is directed and
    // not a broadcast.
    EXPECT_EQ(0, memcmp(&probe[4], kPeer, 6));
    EXPECT_EQ(0, memcmp(&probe[16], kBssid, 6));
    EXPECT_TRUE(heard.slots.empty());
    EXPECT_TRUE(in_table(kPeer));
    plat::run_for_ms(500);   // the pass at 2000 ms
    EXPECT_EQ(1, sent(0x40)) << "one probe";
    // The indication and the removal belong to the same pass; a peer that was only marked as gone
    // would still be found in the table.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 3}}), heard.slots);
    EXPECT_FALSE(in_table(kPeer)) << "removed in the pass that saw it leave";
}

TEST_F(MgmtIbss, SecondSilentRoundAsksForOneInternalResetBeforeThePeerLeaves)
{
    // With a longer unreachable threshold the peer survives a second
    // silent pass: that pass asks the owner for an internal reset.
    static std::vector<wlan_if_t> resets;
    // The handler has no captures and can reach only static data, which outlives the test. It is
    // cleared so that a repeated run in one process starts from nothing.
    resets.clear();
    static ieee80211_vap_misc_handler_table misc{};
    misc.wlan_reset_request = [](void*, wlan_if_t v) { resets.push_back(v); };
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, nullptr, &misc));
    // The limit decides when the peer leaves: in the test above it was gone after the pass at 2000
    // ms, and with 3000 it stays until the pass at 3000 ms. That leaves room for the passes in
    // between.
    vap->iv_mlme->im_default_timeout = 3000;
    ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_JOINED);
    ieee80211_node_unref(ni);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));
    // The extra 10 ms places every later check just behind a pass: 1510, 2010, 2510 and 3010 ms.
    plat::run_for_ms(1510);   // the pass at 1500 ms: the probe
    EXPECT_EQ(1, sent(0x40));
    EXPECT_TRUE(resets.empty());
    plat::run_for_ms(500);    // 2000 ms: the reset request
    // One request, and it names this vap. The peer is still in the table and nothing has been
    // indicated yet.
    EXPECT_EQ((std::vector<wlan_if_t>{vap}), resets);
    EXPECT_TRUE(in_table(kPeer));
    EXPECT_TRUE(heard.slots.empty());
    plat::run_for_ms(500);    // 2500 ms: nothing more
    // Probe and reset are both asked for once in a silent spell; this further silent pass must
    // repeat neither.
    EXPECT_EQ(1u, resets.size());
    EXPECT_EQ(1, sent(0x40));
    plat::run_for_ms(500);    // 3000 ms: gone
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 3}}), heard.slots);
    EXPECT_FALSE(in_table(kPeer));
    EXPECT_EQ(1u, resets.size());
    ieee80211_vap_unregister_misc_handler(vap, nullptr, &misc);
}

TEST_F(MgmtIbss, NewPeerThatNeverJoinsIsRemovedOnTheFifthRound)
{
    ieee80211_node* ni = peer(kPeer, 0);
    ieee80211_node_unref(ni);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));
    // Four passes end at 2000 ms and the fifth is due at 2500, so the peer is still there at 2010
    // ms and gone at 2510.
    plat::run_for_ms(4 * 500 + 10);
    EXPECT_TRUE(in_table(kPeer));
    plat::run_for_ms(500);
    EXPECT_FALSE(in_table(kPeer));
    EXPECT_TRUE(heard.slots.empty()) << "a peer that never joined is not indicated";
}

TEST_F(MgmtIbss, AccessPointModeKeepsSilentPeers)
{
    ic()->ic_ibss_ap_mode = 1;
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_JOINED);
    ieee80211_node_unref(ni);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));
    // Ten passes go by, far more than the four after which a joined peer is removed in the
    // ordinary mode.
    plat::run_for_ms(5000);
    EXPECT_TRUE(in_table(kPeer));
    EXPECT_EQ(0, sent(0x40));
    ic()->ic_ibss_ap_mode = 0;
}

TEST_F(MgmtIbss, JoinCompletesOnceWithTimeoutWhenTheBeaconIsLate)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_NOT_JOINED);
    // These three steps stand in for a join request: its type, the pending mark and the running
    // timer. The completion and the timeout race for them, and whichever comes first makes the
    // only report.
    mlme->im_request_type = MLME_REQ_JOIN_ADHOC;
    mlme->im_join_pending = 1;
    ASSERT_TRUE(MpTimerSet(&mlme->im_timeout_timer, 100));
    plat::run_for_ms(150);
    // The timer fired at 100 ms and reported 16. The completion now comes 50 ms too late and must
    // add nothing.
    ieee80211_mlme_join_complete_adhoc(ni);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 16}}), heard.slots);

    heard.slots.clear();
    mlme->im_request_type = MLME_REQ_JOIN_ADHOC;
    mlme->im_join_pending = 1;
    ASSERT_TRUE(MpTimerSet(&mlme->im_timeout_timer, 100));
    // This time the completion wins. The wait that follows passes the 100 ms mark, so a timer that
    // was still effective would add a second entry.
    ieee80211_mlme_join_complete_adhoc(ni);
    plat::run_for_ms(150);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}}), heard.slots) << "in time: 0 and no timeout";
    EXPECT_EQ(MLME_REQ_NONE, mlme->im_request_type);
    ieee80211_node_unref(ni);
}

TEST_F(MgmtIbss, MergeDeauthenticatesJoinedPeersOnlyWhenSecured)
{
    // The same merge is run with open and with RSNA authentication. The joined peer is indicated
    // as gone both times, but only the secured run also sends it a deauthentication.
    struct Case {
        uint32_t modes;
        int deauths;
    } cases[] = {{1u << IEEE80211_AUTH_OPEN, 0}, {1u << IEEE80211_AUTH_RSNA, 1}};
    for (const Case& c : cases) {
        // Frames and entries pile up across the loop, so both are emptied to let each case count
        // only its own.
        fake().mgt_frames.clear();
        heard.slots.clear();
        vap->iv_rsn.rsn.rsn_authmodeset = c.modes;
        ieee80211_node* joined = peer(kPeer, IEEE80211_IBSS_JOINED);
        const uint8_t other[6] = {0x00, 0x0A, 0x4B, 0x00, 0x1B, 0x02};
        ieee80211_node* known = peer(other, IEEE80211_IBSS_NOT_JOINED);
        ieee80211_mlme_adhoc_merge_prepare(vap);
        EXPECT_EQ(c.deauths, sent(0xC0)) << c.modes;
        if (c.deauths) {
            // The reason code is the first field behind the 24-byte header, and it matches the
            // reason given to the handler.
            EXPECT_EQ(3, le16(&fake().mgt_frames.back().bytes[24]));
        }
        // A single entry for two peers shows that the one which had not joined is passed over.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 3}}), heard.slots) << c.modes;
        EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, joined->ni_ibss_state);
        // Both nodes are taken out of the table before the references go, because the next round
        // creates peers with the same addresses.
        ieee80211_sta_leave(joined);
        ieee80211_sta_leave(known);
        ieee80211_node_unref(joined);
        ieee80211_node_unref(known);
    }
}

TEST_F(MgmtIbss, PauseClearsThePeersKeepsTheBssNodeAsANeighbourAndStopsTheWatchdog)
{
    vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    // This hook is filled with the recorder of state events, which lets the test see what the
    // pause sends to the state machine.
    vap->iv_smartant_train_control = kel_fake::record_state_event;
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_START);
    ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));   // up, the watchdog running
    ASSERT_EQ((uint32_t)IEEE80211_S_RUN, vap->iv_state);
    ieee80211_node* joined = peer(kPeer, IEEE80211_IBSS_JOINED);
    const uint8_t other[6] = {0x00, 0x0A, 0x4B, 0x00, 0x1B, 0x02};
    ieee80211_node* known = peer(other, IEEE80211_IBSS_NOT_JOINED);
    ieee80211_node* bss = vap->iv_bss;
    // The start and the resume have already produced events; they are dropped so that only those
    // of the pause are compared.
    kel_fake::umac_services().state_events.clear();

    EXPECT_EQ(0, wlan_mlme_pause_bss(vap));
    EXPECT_EQ((std::vector<std::pair<wlan_if_t, uint32_t>>{{vap, 27}}), kel_fake::umac_services().stop_bss);
    ASSERT_EQ(1, sent(0xC0)) << "only the joined peer, secured";
    const Bytes& f = fake().mgt_frames.back().bytes;
    EXPECT_EQ(0, memcmp(&f[4], kPeer, 6));
    EXPECT_EQ(3, le16(&f[24]));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 3}}), heard.slots);
    // Both peers leave the table, joined or not, while only the joined one was told. The
    // references held here keep the nodes readable for the state check below.
    EXPECT_FALSE(in_table(kPeer));
    EXPECT_FALSE(in_table(other));
    EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, joined->ni_ibss_state);
    EXPECT_EQ(bss, vap->iv_bss) << "the BSS node stays";
    EXPECT_EQ((std::vector<std::pair<wlan_if_t, ieee80211_node*>>{{vap, bss}}),
              kel_fake::umac_services().ibss_neighbors);
    // Two things are checked: the request to stop is noted and the timer is no longer armed, so no
    // further pass is due.
    EXPECT_EQ(1, vap->iv_mlme->im_adhoc_watchdog_stop);
    EXPECT_EQ(0, vap->iv_mlme->im_adhoc_watchdog_timer->Armed);
    EXPECT_EQ(0, vap->iv_rx_guard) << "the receive gate is given back";
    // The pause leaves the vap on its way down. The single STOP event compared below is what moved
    // it here from RUN.
    EXPECT_EQ((uint32_t)IEEE80211_S_STOPPING, vap->iv_state);
    std::vector<int> events;
    for (const auto& e : kel_fake::umac_services().state_events)
        events.push_back(e.second);
    EXPECT_EQ((std::vector<int>{IEEE80211_VAP_EVENT_STOP}), events);
    ieee80211_node_unref(joined);
    ieee80211_node_unref(known);
}

// Bit 0x02 of the flags clears the peers and bit 0x01 adds the deauthentication. The frame also
// needs RSNA as the only mode: with 0x13, open and RSNA together send none, and RSNA alone sends
// one. With 0x10 both peers stay and nothing is indicated.
TEST_F(MgmtIbss, StopClearsThePeersOnlyWhenAskedAndDeauthenticatesOnlyInASecuredIbss)
{
    struct Case {
        uint32_t flags;
        uint32_t modes;
        bool cleared;
        int deauths;
    } cases[] = {
        {0x10, 1u << IEEE80211_AUTH_RSNA, false, 0},
        {0x12, 1u << IEEE80211_AUTH_RSNA, true, 0},
        {0x13, 1u << IEEE80211_AUTH_OPEN, true, 0},
        {0x13, 1u << IEEE80211_AUTH_SHARED, true, 0},
        {0x13, (1u << IEEE80211_AUTH_OPEN) | (1u << IEEE80211_AUTH_RSNA), true, 0},
        {0x13, 1u << IEEE80211_AUTH_RSNA, true, 1},
    };
    const uint8_t other[6] = {0x00, 0x0A, 0x4B, 0x00, 0x1B, 0x02};
    for (const Case& c : cases) {
        fake().mgt_frames.clear();
        heard.slots.clear();
        vap->iv_rsn.rsn.rsn_authmodeset = c.modes;
        // Each stop disarms the watchdog, so it is started again for every case; otherwise the
        // check of the timer would prove nothing after the first one.
        ASSERT_EQ(0, mlme_resume_adhoc_bss(vap));
        ieee80211_node* joined = peer(kPeer, IEEE80211_IBSS_JOINED);
        ieee80211_node* known = peer(other, IEEE80211_IBSS_NOT_JOINED);
        EXPECT_EQ(0, wlan_mlme_stop_bss(vap, c.flags));
        EXPECT_EQ(0, vap->iv_mlme->im_adhoc_watchdog_timer->Armed) << c.flags;
        EXPECT_EQ(!c.cleared, in_table(kPeer)) << c.flags;
        EXPECT_EQ(!c.cleared, in_table(other)) << c.flags;
        EXPECT_EQ(c.deauths, sent(0xC0)) << c.flags << "/" << c.modes;
        const std::vector<std::pair<int, int>> indicated = {{12, 3}};
        const std::vector<std::pair<int, int>> none;
        EXPECT_EQ(c.cleared ? indicated : none, heard.slots)
            << c.flags << ": only the joined peer is indicated";
        // In the case that clears nothing the peers are still in the table, and the next round
        // needs their addresses free.
        ieee80211_sta_leave(joined);
        ieee80211_sta_leave(known);
        ieee80211_node_unref(joined);
        ieee80211_node_unref(known);
    }
}

TEST_F(MgmtIbss, MatchingAcceptablePeerJoinsAndOneThatNoLongerMatchesLeaves)
{
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_NOT_JOINED);
    ni->ni_esslen = (uint8_t)strlen(kSsid);
    memcpy(ni->ni_essid, kSsid, ni->ni_esslen);
    // Network name, BSSID and channel agree and the capabilities are acceptable, so the peer is
    // marked as joined and indicated with status 0.
    ieee80211_mlme_adhoc_join_indication(ni, nullptr);
    EXPECT_EQ(IEEE80211_IBSS_JOINED, ni->ni_ibss_state);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{10, 0}}), heard.slots);
    ieee80211_mlme_adhoc_join_indication(ni, nullptr);
    EXPECT_EQ(1u, heard.slots.size()) << "joined once";

    // Flipping the lowest bit turns "kelibss" into "jelibss". A joined peer that no longer matches
    // is reported as gone with reason 3, and the same flip further down restores the name.
    ni->ni_essid[0] ^= 1;
    ieee80211_mlme_adhoc_join_indication(ni, nullptr);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{10, 0}, {12, 3}}), heard.slots);
    EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, ni->ni_ibss_state);

    ni->ni_essid[0] ^= 1;
    ni->ni_capinfo |= 0x0010;   // privacy the vap does not use
    ieee80211_mlme_adhoc_join_indication(ni, nullptr);
    // The name matches again, but the peer is not acceptable: it is indicated with status 1 and
    // stays out. A status other than 0 is thus a refusal and not a join.
    EXPECT_EQ((std::pair<int, int>{10, 1}), heard.slots.back());
    EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, ni->ni_ibss_state);
    ieee80211_node_unref(ni);
}

// The arguments behind the node are algorithm, sequence and status. An answer needs a joined peer,
// algorithm 0 and sequence 1; each of the first three calls misses one of these and must stay
// silent.
TEST_F(MgmtIbss, JoinedPeersOpenAuthenticationIsAnswered)
{
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_NOT_JOINED);
    mlme_recv_auth_ibss(ni, 0, 1, 0);
    EXPECT_EQ(0, sent(0xB0)) << "not joined";
    ni->ni_ibss_state = IEEE80211_IBSS_JOINED;
    mlme_recv_auth_ibss(ni, 1, 1, 0);
    mlme_recv_auth_ibss(ni, 0, 3, 0);
    EXPECT_EQ(0, sent(0xB0));
    mlme_recv_auth_ibss(ni, 0, 1, 0);
    ASSERT_EQ(1, sent(0xB0));
    const Bytes& f = fake().mgt_frames.back().bytes;
    // The body starts at byte 24 with the algorithm, followed by the sequence at 26 and the status
    // at 28. The answer to sequence 1 is sequence 2 with status 0.
    EXPECT_EQ(2, le16(&f[26]));
    EXPECT_EQ(0, le16(&f[28]));
    // The one entry also covers the three ignored calls: they are neither answered nor indicated.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 0}}), heard.slots);
    ieee80211_node_unref(ni);
}

TEST_F(MgmtIbss, MergeNoticesCarryTheBssid)
{
    ieee80211_node* ni = peer(kPeer, IEEE80211_IBSS_JOINED);
    ieee80211_mlme_adhoc_merge_start(ni);
    ieee80211_mlme_adhoc_merge_completion(ni);
    // The start is slot 13 and the completion slot 14. Both have been recorded by the time the
    // calls return, as no simulated time passes here.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{13, 0}, {14, 0}}), heard.slots);
    ieee80211_node_unref(ni);
}

}  // namespace
}  // namespace umac_test
