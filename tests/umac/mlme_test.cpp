// The MLME object: one request at a time ended exactly once by its
// completion, its timeout or a cancel; the internal listeners; the station
// keep-alive; the element stores; the BSS operations.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

using kel_fake::umac_services;

// Drives the MLME of simulated vaps through its entry points and checks what reaches the
// registered handlers, the sent frames and the vap state machine. Handler calls land in a
// Recorder, told apart by slot numbers. The Mlme fixture has one station vap and plays requests by
// hand, setting type and timer, to try timeout, cancel and completion against each other.
// MlmePeers lets a test build vaps and peer nodes for frames and for BSS stop, pause and start.
// Time is simulated, so timers fire when a test or the code it calls lets the clock run.
struct Completion {
    int slot;
    int32_t status;
};

// The first list takes the ends of the vap's own requests, the second what concerns a peer or the
// channel. The second number of a pair depends on its slot: a status for 6, a reason for 7, 9 and
// 12, a time for 15.
struct Recorder {
    std::vector<Completion> calls;
    std::vector<std::pair<int, uint32_t>> peers;   // (slot, reason, time or status) of slots 6, 7, 9, 12, 15
};

// A slot number is the entry's position in the table, counted from 0, so mlme_assoc_complete is 4
// because a null entry sits at 3. Null entries record nothing. Slot 7 keeps the reason and drops
// the status, while slot 6 is given no reason to keep.
const ieee80211_mlme_handler_table kRecorderTable = {
    .mlme_join_complete_infra = [](void* c, int32_t st, wlan_if_t) { ((Recorder*)c)->calls.push_back({0, st}); },
    .mlme_join_complete_adhoc = [](void* c, int32_t st, wlan_if_t) { ((Recorder*)c)->calls.push_back({1, st}); },
    .mlme_auth_complete = [](void* c, int32_t st, wlan_if_t) { ((Recorder*)c)->calls.push_back({2, st}); },
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = [](void* c, int32_t st, uint16_t, void*) { ((Recorder*)c)->calls.push_back({4, st}); },
    .mlme_reassoc_complete = [](void* c, int32_t st, uint16_t, void*) { ((Recorder*)c)->calls.push_back({5, st}); },
    .mlme_deauth_complete = [](void* c, const uint8_t*, int32_t st, wlan_if_t) { ((Recorder*)c)->peers.push_back({6, (uint32_t)st}); },
    .mlme_disassoc_complete = [](void* c, const uint8_t*, uint32_t r, int32_t) { ((Recorder*)c)->peers.push_back({7, r}); },
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = [](void* c, const uint8_t*, uint16_t r) { ((Recorder*)c)->peers.push_back({9, r}); },
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = [](void* c, const uint8_t*, uint32_t r) { ((Recorder*)c)->peers.push_back({12, r}); },
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = [](void* c, uint32_t ms, wlan_if_t) { ((Recorder*)c)->peers.push_back({15, ms}); },
};

class Mlme : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        ASSERT_NE(nullptr, vap->iv_mlme);
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap, &rec, &kRecorderTable));
    }
    void TearDown() override
    {
        // Takes the same context and table as the registration, and runs before the base teardown
        // while the vap is still there to be named.
        ieee80211_vap_unregister_mlme_events(vap, &rec, &kRecorderTable);
        UmacTest::TearDown();
    }
    // A request as the request senders start it: type, then the timer.
    void start(uint32_t type, uint32_t timeout_ms = 500)
    {
        // The timeout finds the slot to report through this type, so it is set before the timer
        // can fire.
        vap->iv_mlme->im_request_type = type;
        MpTimerSet(&vap->iv_mlme->im_timeout_timer, timeout_ms);
    }

    ieee80211_vap* vap = nullptr;
    Recorder rec;
};

TEST_F(Mlme, AttachSetsDefaultsAndASecondAttachIsRefused)
{
    EXPECT_EQ(2000u, vap->iv_mlme->im_default_timeout);
    EXPECT_EQ(vap, vap->iv_mlme->im_vap);
    // The vap got its MLME when it was created, so this is already the second attach.
    EXPECT_EQ(-1, ieee80211_mlme_vattach(vap));
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));
    EXPECT_EQ(0, wlan_mlme_cancel(vap)) << "nothing pending: nothing happens";
    EXPECT_TRUE(rec.calls.empty());
}

// A request type and the slot in which its end must be reported.
struct EndCase {
    uint32_t type;
    int slot;
};

TEST_F(Mlme, TimeoutAndCancelEndTheRequestInItsSlot)
{
    // The ad hoc join has its own test, because its timeout reports only while im_join_pending is
    // set.
    const EndCase cases[] = {
        {MLME_REQ_JOIN_INFRA, 0}, {MLME_REQ_AUTH, 2}, {MLME_REQ_ASSOC, 4}, {MLME_REQ_REASSOC, 5},
    };
    for (const EndCase& c : cases) {
        rec.calls.clear();
        start(c.type);
        plat::run_for_ms(499);
        EXPECT_TRUE(rec.calls.empty()) << c.type;
        // Runs up to 1999 ms in all: the timer may fire later than its 500 ms, but not earlier.
        plat::run_for_ms(1500);   // coalescable timer
        ASSERT_EQ(1u, rec.calls.size()) << c.type;
        EXPECT_EQ(c.slot, rec.calls[0].slot);
        EXPECT_EQ(16, rec.calls[0].status) << "timed out";
        EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));

        rec.calls.clear();
        start(c.type);
        EXPECT_EQ(1, wlan_mlme_operation_in_progress(vap));
        EXPECT_EQ(0, wlan_mlme_cancel(vap));
        ASSERT_EQ(1u, rec.calls.size()) << c.type;
        EXPECT_EQ(c.slot, rec.calls[0].slot);
        EXPECT_EQ(-1, rec.calls[0].status) << "cancelled";
        // Goes well past the 500 ms of the cancelled request. Had the cancel left the timer armed,
        // a second call with status 16 would follow.
        plat::run_for_ms(3000);
        EXPECT_EQ(1u, rec.calls.size()) << "ended exactly once";
    }
}

TEST_F(Mlme, AuthenticationTimeoutForgetsTheExpectedSequence)
{
    // Any value but 0 will do here, so that the check after the timeout can see the reset.
    vap->iv_mlme->im_expected_auth_seq = 2;
    start(MLME_REQ_AUTH);
    plat::run_for_ms(2000);
    EXPECT_EQ(0, vap->iv_mlme->im_expected_auth_seq);
}

TEST_F(Mlme, CancellingAJoinWaitingForTheChannelReportsSlot0)
{
    vap->iv_mlme->im_request_type = MLME_REQ_JOIN_INFRA;   // timer not armed yet
    // The infrastructure join is reported even with this flag clear; the ad hoc join below,
    // cancelled with the same flag, is not.
    vap->iv_mlme->im_join_pending = 0;
    wlan_mlme_cancel(vap);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(0, rec.calls[0].slot);
    EXPECT_EQ(-1, rec.calls[0].status);

    rec.calls.clear();
    vap->iv_mlme->im_request_type = MLME_REQ_JOIN_ADHOC;   // an IBSS join waiting likewise
    wlan_mlme_cancel(vap);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(1, wlan_mlme_operation_in_progress(vap)) << "stays pending until its continuation";
    // The cancel left the request in place and no continuation comes in this test, so it is
    // cleared by hand before the teardown.
    vap->iv_mlme->im_request_type = MLME_REQ_NONE;
}

TEST_F(Mlme, IbssJoinTimeoutReportsOnlyWhileTheJoinIsPending)
{
    start(MLME_REQ_JOIN_ADHOC);
    vap->iv_mlme->im_join_pending = 0;   // the first beacon completed it already
    plat::run_for_ms(2000);
    EXPECT_TRUE(rec.calls.empty());
    // The timeout that reports nothing still frees the vap for its next request.
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));

    start(MLME_REQ_JOIN_ADHOC);
    // This time nobody has reported the join yet, so the timeout does it and clears the flag.
    vap->iv_mlme->im_join_pending = 1;
    plat::run_for_ms(2000);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(1, rec.calls[0].slot);
    EXPECT_EQ(16, rec.calls[0].status);
    EXPECT_EQ(0, vap->iv_mlme->im_join_pending);
}

TEST_F(Mlme, LateOrForeignCompletionsAreDropped)
{
    // The reason for dropping a completion shows up in the debug output, so the message class must
    // be on before the late one arrives.
    enable_debug(IEEE80211_MSG_MLME);
    start(MLME_REQ_ASSOC);
    // Lets the request time out, which makes the one recorded call that the last check counts.
    plat::run_for_ms(2000);
    EXPECT_EQ(0, ieee80211_mlme_request_complete_begin(vap, MLME_REQ_ASSOC));
    bool logged = false;
    for (const std::string& line : fake().debug_lines)
        logged |= line.find("Timed-out already") != std::string::npos;
    EXPECT_TRUE(logged);

    start(MLME_REQ_AUTH);
    EXPECT_EQ(0, ieee80211_mlme_request_complete_begin(vap, MLME_REQ_ASSOC)) << "another request";
    start(MLME_REQ_AUTH);
    // A 1 leaves the request to the caller to finish: it is cleared and its timer stopped, and no
    // handler is called here. That is why the count is still 1 after another 2000 ms.
    EXPECT_EQ(1, ieee80211_mlme_request_complete_begin(vap, MLME_REQ_AUTH));
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));
    plat::run_for_ms(2000);
    EXPECT_EQ(1u, rec.calls.size()) << "only the first request's timeout";
}

// Sum of what the listeners add, from which the test reads how often each one ran.
int g_listener_calls = 0;
// Adds the type plus one, so that even an event of type 0 would count.
void listener(wlan_if_t, ieee80211_mlme_event* ev, void*) { g_listener_calls += (int)ev->type + 1; }
// Adds 100, far above the 9 that the other listener reaches, so the two stay apart in the total.
void other_listener(wlan_if_t, ieee80211_mlme_event*, void*) { g_listener_calls += 100; }

TEST_F(Mlme, ListenerPairsTakeOneSlotEachAndAFifthIsRefused)
{
    // Their addresses serve as contexts and their values are not used. A registration counts as
    // the same one when both function and context match.
    int a, b, c, d, e;
    g_listener_calls = 0;
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, listener, &a));
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, listener, &a)) << "again: the same slot";
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, listener, &b));
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, other_listener, &c));
    // Takes the fourth and last slot; the repeated registration of a took none.
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, listener, &d));
    EXPECT_EQ(0x3FFFFF66, wlan_mlme_register_event_handlers(vap, listener, &e));
    ieee80211_mlme_event ev{};
    ev.type = IEEE80211_MLME_EVENT_STA_JOIN;
    ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    // Three slots hold listener, which adds 3 for this event, and one holds other_listener: 9 +
    // 100 = 109.
    EXPECT_EQ(3 * 3 + 100, g_listener_calls);
    EXPECT_EQ(0, wlan_mlme_unregister_event_handlers(vap, listener, &a));
    // The pair is gone after the first call, so the second finds nothing to remove and fails.
    EXPECT_EQ(0x3FFFFFF3, wlan_mlme_unregister_event_handlers(vap, listener, &a));
    EXPECT_EQ(0, wlan_mlme_register_event_handlers(vap, listener, &e)) << "a freed slot is taken again";
}

TEST_F(Mlme, KeepAliveEveryFourthTickPostponedByTrafficFromTheBss)
{
    give_bss_node(vap);
    vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    ic()->ic_curchan = vap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
    vap->iv_mlme->im_connection_up = 1;
    // Fits the countdown set next: 60 s at one tick in 15 s make 4 ticks.
    vap->iv_keepalive_interval = 60;
    vap->iv_keepalive_countdown = 4;
    vap->iv_last_bss_rx = 0;
    // Moves the clock far from 0, so that the last frame from the BSS, stamped 0, is long past and
    // postpones nothing.
    plat::run_for_ms(100000);
    // Counts null-data frames by their first frame-control byte, 0x48 (type data, subtype null).
    auto nulls = [this] {
        size_t n = 0;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames)
            n += !f.bytes.empty() && f.bytes[0] == 0x48;
        return n;
    };
    // Plays the periodic tick by hand: 15 s pass, then the hook runs once.
    auto ticks = [this](int n) {
        for (int i = 0; i < n; i++) {
            plat::run_for_ms(15000);
            ieee80211_mlme_opmode_hook(vap);
        }
    };
    ticks(3);
    EXPECT_EQ(0u, nulls());
    ticks(1);
    ASSERT_EQ(1u, nulls());
    EXPECT_EQ(0, fake().mgt_frames.back().bytes[1] & 0x10) << "power-management bit clear";
    ticks(4);
    EXPECT_EQ(2u, nulls()) << "and every fourth tick after";

    ticks(2);                                                  // two ticks from the next one
    plat::run_for_ms(15000);
    vap->iv_last_bss_rx = (uint64_t)plat::now_ms() - 14000;   // a frame within the last 15 s
    // Without the received frame this would be the third tick and the next one would send. The
    // reload makes it the first of four, so the null frame goes out three ticks later, 14 + 45 =
    // 59 s after the last traffic.
    ieee80211_mlme_opmode_hook(vap);                           // reloaded: a full period again
    ticks(2);
    EXPECT_EQ(2u, nulls());
    ticks(1);                                                  // 45 to 60 s of silence
    EXPECT_EQ(3u, nulls());

    vap->iv_mlme->im_connection_up = 0;
    // Two full periods, in which two frames would go out if the connection were up.
    ticks(8);
    EXPECT_EQ(3u, nulls()) << "only while the connection is up";
}

TEST_F(Mlme, ElementStoresGrowAndReportTheirLength)
{
    // An element with id 221 and 4 bytes of content, 6 bytes in all with the id and length bytes.
    const uint8_t ie[] = {221, 4, 1, 2, 3, 4};
    EXPECT_EQ((int32_t)0xC000000D, wlan_mlme_set_appie(vap, 6, ie, sizeof(ie)));
    // A null pointer with a length of 4 is refused, whereas null with length 0, further down,
    // empties the store.
    EXPECT_EQ((int32_t)0xC000000D, wlan_mlme_set_appie(vap, 2, nullptr, 4));
    ASSERT_EQ(0, wlan_mlme_set_appie(vap, 2, ie, sizeof(ie)));
    EXPECT_EQ(1, vap->iv_app_ie_changed);
    uint8_t out[8] = {};
    uint32_t written = 0;
    // The buffer is one byte short. The call fails but still writes the 6 it needs, so a caller
    // can size its buffer and ask again.
    EXPECT_EQ((int32_t)0x80000005, wlan_mlme_get_appie(vap, 2, out, &written, 5));
    EXPECT_EQ(sizeof(ie), written) << "the needed length";
    ASSERT_EQ(0, wlan_mlme_get_appie(vap, 2, out, &written, sizeof(out)));
    EXPECT_EQ(0, memcmp(ie, out, sizeof(ie)));
    EXPECT_EQ((int32_t)0xC000000D, wlan_mlme_get_appie(vap, 7, out, &written, sizeof(out)));

    // The 20-byte element is larger than the stored one of 6 bytes, so storing it needs a new
    // allocation, and that one is made to fail.
    plat::fail_nth_allocation(1);
    uint8_t bigger[20] = {221, 18};
    EXPECT_EQ((int32_t)0xC000009A, wlan_mlme_set_appie(vap, 2, bigger, sizeof(bigger)));
    // Switched off before going on, so that the remaining calls run with normal allocation.
    plat::clear_failure_injection();
    ASSERT_EQ(0, wlan_mlme_get_appie(vap, 2, out, &written, sizeof(out)));
    EXPECT_EQ(sizeof(ie), written) << "a failed growth leaves the element";
    ASSERT_EQ(0, wlan_mlme_set_appie(vap, 2, nullptr, 0));
    ASSERT_EQ(0, wlan_mlme_get_appie(vap, 2, out, &written, sizeof(out)));
    EXPECT_EQ(0u, written);

    // Type 5 is still accepted for this store, 6 is already refused.
    EXPECT_EQ((int32_t)0xC000000D, wlan_mlme_set_hsie(vap, 6, ie, sizeof(ie)));
    EXPECT_EQ(0, wlan_mlme_set_hsie(vap, 5, ie, sizeof(ie)));
    EXPECT_EQ(sizeof(ie), vap->iv_hs_ie.length);
}

// The broadcast address. As the peer of a disassociation request on an access point it stands for
// all its stations.
const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kSta1[6] = {0x00, 0x22, 0x33, 0x44, 0x55, 0x01};
const uint8_t kSta2[6] = {0x00, 0x22, 0x33, 0x44, 0x55, 0x02};

// The tests make their own vaps, in the modes they need. One Recorder serves all vaps that come
// from make(), so the counts in it run across vaps unless a test clears it.
class MlmePeers : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
    // Prepares a vap for peers and frames: a BSS node, the radio on the vap's own channel, the
    // started flag and the recorder.
    ieee80211_vap* make(uint32_t opmode)
    {
        ieee80211_vap* v = create_vap(opmode);
        give_bss_node(v);
        ic()->ic_curchan = v->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        v->iv_state_flags |= IEEE80211_VAP_STARTED;
        EXPECT_EQ(0, ieee80211_vap_register_mlme_events(v, &rec, &kRecorderTable));
        return v;
    }
    // Adds an associated peer to the radio's node table; 0xC001 is association id 1 with the two
    // top bits set, as it travels in frames. The caller holds a reference and must drop it. Until
    // then it can read ni_table, even after the node has left the table.
    ieee80211_node* station(ieee80211_vap* ap, const uint8_t* mac)
    {
        ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, ap, mac);
        ni->ni_associd = 0xC001;
        return ni;
    }
    // Counts the sent disassociation frames by their first byte, 0xA0.
    size_t disassocs()
    {
        size_t n = 0;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames)
            n += !f.bytes.empty() && f.bytes[0] == 0xA0;
        return n;
    }
    Recorder rec;
};

TEST_F(MlmePeers, BroadcastDisassociationOnlyOnAnAccessPoint)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    ieee80211_node* peer = station(sta, kSta2);   // a node of the station's besides its AP
    // The answer is 0 all the same, so a caller cannot tell from it that nothing was sent.
    EXPECT_EQ(0, wlan_mlme_disassoc_request(sta, kAll, 3));
    EXPECT_EQ(0u, disassocs()) << "a station sends nothing";
    EXPECT_TRUE(rec.peers.empty());
    EXPECT_NE(nullptr, peer->ni_table);
    ieee80211_node_unref(peer);
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);

    ieee80211_vap* ap = make(IEEE80211_M_HOSTAP);
    ieee80211_node* a = station(ap, kSta1);
    ieee80211_node* b = station(ap, kSta2);
    // The single request turns into one frame and one completion for each of the two stations, and
    // both completions carry the reason 3.
    EXPECT_EQ(0, wlan_mlme_disassoc_request(ap, kAll, 3));
    EXPECT_EQ(2u, disassocs());
    ASSERT_EQ(2u, rec.peers.size());
    for (const auto& p : rec.peers)
        EXPECT_EQ(std::make_pair(7, 3u), p);
    EXPECT_EQ(nullptr, a->ni_table) << "left the node table";
    EXPECT_EQ(nullptr, b->ni_table);
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
    // Both stations have left the table by now, so the address no longer leads to a node.
    EXPECT_EQ((int32_t)0xC000009A, wlan_mlme_disassoc_request(ap, kSta1, 3)) << "no node";
    ieee80211_vap_unregister_mlme_events(ap, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, AccessPointIndicatesADeauthenticationOnlyForANodeStillListed)
{
    ieee80211_vap* ap = make(IEEE80211_M_HOSTAP);
    ieee80211_node* a = station(ap, kSta1);
    // Reports the reason in slot 9 and takes the node out of the table. The repeated call below
    // then finds a node that is no longer listed and indicates nothing.
    ieee80211_mlme_recv_deauth(a, 2);
    ASSERT_EQ(1u, rec.peers.size());
    EXPECT_EQ(std::make_pair(9, 2u), rec.peers[0]);
    ieee80211_mlme_recv_deauth(a, 2);   // already gone
    EXPECT_EQ(1u, rec.peers.size());
    // No station has sent this one: the node stands for the BSS itself, so there is no departure
    // to report.
    ieee80211_mlme_recv_deauth(ap->iv_bss, 2);
    EXPECT_EQ(1u, rec.peers.size()) << "the BSS node is ignored";
    ieee80211_node_unref(a);
    ieee80211_vap_unregister_mlme_events(ap, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, ChannelSwitchReachesAStationAsSwitchThenDeparture)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    // One announcement gives two indications, and their order counts: first the switch with its
    // 300, then the disassociation with reason 1. The other way round, the handler would hear of
    // the departure before its cause.
    ieee80211_mlme_recv_csa(sta->iv_bss, 300);
    ASSERT_EQ(2u, rec.peers.size());
    EXPECT_EQ(std::make_pair(15, 300u), rec.peers[0]);
    EXPECT_EQ(std::make_pair(12, 1u), rec.peers[1]);
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
}

// A vap's link rates are its BSS node's, in bit/s: a station on 802.11g whose
// access point's best rate is 54 Mbit/s; none without a BSS node.
TEST_F(MlmePeers, LinkRatesAreThoseOfTheVapsBssNode)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    ieee80211_node* bss = sta->iv_bss;
    ASSERT_NE(nullptr, bss);
    // With no HT rates, the legacy rates set below decide the result.
    bss->ni_htrates.rs_nrates = 0;
    bss->ni_rates.rs_nrates = 3;
    // Rates count in units of 500 kbit/s, and the top bit marks a basic rate: 0x82 is 1 Mbit/s,
    // 0x16 is 11, and 0x6C, which is 108 units, is 54.
    bss->ni_rates.rs_rates[0] = 0x82;
    bss->ni_rates.rs_rates[1] = 0x16;
    bss->ni_rates.rs_rates[2] = 0x6C;
    const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0x51, 1};
    ieee80211_node* other = station(sta, peer_mac);   // not the BSS node: its rates do not count
    other->ni_rates.rs_nrates = 1;
    other->ni_rates.rs_rates[0] = 0x02;
    uint32_t rx = 1, tx = 1;
    wlan_get_linkrate(sta, &rx, &tx);
    EXPECT_EQ(54000000u, rx);
    EXPECT_EQ(54000000u, tx);
    ieee80211_node_unref(other);

    sta->iv_bss = nullptr;
    // Set to 1 so that the zeros checked below must have been written by the call.
    rx = tx = 1;
    wlan_get_linkrate(sta, &rx, &tx);
    EXPECT_EQ(0u, rx);
    EXPECT_EQ(0u, tx);
    // Put back so that the teardown finds the vap with its node again.
    sta->iv_bss = bss;
}

TEST_F(MlmePeers, IbssHt40FlagIsTheRadiosFeatureBit5)
{
    const uint32_t before = ic()->ic_feature_flags;
    // Tries the bit clear and set, alone and among others: 0xFFFFFFDF lacks just bit 5, and 0x10 |
    // 0x40 sets its two neighbours, bits 4 and 6.
    for (const uint32_t flags : {0x0u, 0x20u, 0xFFFFFFDFu, 0xFFFFFFFFu, 0x10u | 0x40u}) {
        ic()->ic_feature_flags = flags;
        EXPECT_EQ((flags & 0x20) ? 1 : 0, ieee80211_ic_flag_bit5(ic())) << std::hex << flags;
    }
    ic()->ic_feature_flags = before;
}

TEST_F(MlmePeers, CandidateAgeIsCappedAndOffset)
{
    // Moves the clock far enough that 75001 ms can be taken off it without wrapping the unsigned
    // value.
    plat::run_for_ms(200000);
    const uint64_t now = (uint64_t)plat::now_ms();
    // A time of 0 and a time equal to now both give 0, without the offset.
    EXPECT_EQ(0u, ieee80211_mlme_candidate_age(0));
    EXPECT_EQ(0u, ieee80211_mlme_candidate_age(now));
    // From here on the age is the elapsed time, at most 75000 ms, plus 1000: 1 ms gives 1001, and
    // 75000 and 75001 both give 76000.
    EXPECT_EQ(1001u, ieee80211_mlme_candidate_age(now - 1));
    EXPECT_EQ(76000u, ieee80211_mlme_candidate_age(now - 75000));
    EXPECT_EQ(76000u, ieee80211_mlme_candidate_age(now - 75001));
}

TEST_F(MlmePeers, DeauthenticationRequestsSendTheFrameAndTheAccessPointsNodeLeaves)
{
    ieee80211_vap* ap = make(IEEE80211_M_HOSTAP);
    ieee80211_node* a = station(ap, kSta1);
    EXPECT_EQ((int32_t)0xC000009A, wlan_mlme_deauth_request(ap, kSta2, 3)) << "no node";
    ASSERT_EQ(0, wlan_mlme_deauth_request(ap, kSta1, 3));
    ASSERT_EQ(1u, fake().mgt_frames.size());
    const std::vector<uint8_t>& f = fake().mgt_frames[0].bytes;
    // The header takes 24 bytes: byte 0 is 0xC0 for a deauthentication, the receiver's address
    // starts at 4, and the reason opens the body at 24.
    EXPECT_EQ(0xC0, f[0]);
    EXPECT_EQ(0, memcmp(&f[4], kSta1, 6));
    EXPECT_EQ(3, f[24]);
    EXPECT_EQ(nullptr, a->ni_table) << "left the node table";
    ASSERT_EQ(1u, rec.peers.size());
    // Slot 6 carries the send status, here 0, and not the reason 3.
    EXPECT_EQ(std::make_pair(6, 0u), rec.peers[0]);
    ieee80211_node_unref(a);

    // A send error is returned as is and completes nothing.
    ieee80211_node* b = station(ap, kSta2);
    fake().tx_mgt_status = (int)0xC0000001;
    EXPECT_EQ((int32_t)0xC0000001, wlan_mlme_deauth_request(ap, kSta2, 3));
    EXPECT_EQ(1u, rec.peers.size());
    fake().tx_mgt_status = 0;
    ieee80211_node_unref(b);
    ieee80211_vap_unregister_mlme_events(ap, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, ChannelSwitchAnnouncementIsSentAtMostThreeTimesAndSuccessPausesTheVap)
{
    ieee80211_vap* ap = make(IEEE80211_M_HOSTAP);
    ieee80211_vap* ap2 = make(IEEE80211_M_HOSTAP);
    ap->iv_state_flags |= IEEE80211_VAP_READY;
    memcpy(ap->iv_bss->ni_bssid, kSta1, 6);
    // The fake now completes sends on its own with tx_mgt_status, so the retries have all run by
    // the time wlan_mlme_csa_bss returns.
    fake().complete_mgt = true;
    fake().tx_mgt_status = (int)0xC0000001;   // every send completes as failed
    // The result is 0 although the sends fail, because those failures arrive through the
    // completion and not through this call.
    ASSERT_EQ(0, wlan_mlme_csa_bss(ap, 44));
    ASSERT_EQ(3u, fake().mgt_frames.size()) << "the first send and two retries";
    const std::vector<uint8_t>& f = fake().mgt_frames[0].bytes;
    // A spectrum-management action (category 0, action 4) with a channel switch element: id 37,
    // length 3, mode 1, new channel 44, count 1.
    const std::vector<uint8_t> body = {0, 4, 37, 3, 1, 44, 1};
    EXPECT_EQ(body, std::vector<uint8_t>(f.begin() + 24, f.end()));
    // Receiver, sender and BSSID start at bytes 4, 10 and 16. kSta1 was planted in the BSS node
    // above to show which field the BSSID is taken from.
    EXPECT_EQ(std::vector<uint8_t>(kAll, kAll + 6), std::vector<uint8_t>(&f[4], &f[10]));
    EXPECT_EQ(0, memcmp(&f[10], ap->iv_myaddr, 6));
    EXPECT_EQ(0, memcmp(&f[16], kSta1, 6)) << "the BSS node's BSSID";
    EXPECT_EQ(0, ap->iv_pause_count);
    EXPECT_EQ(0, ap->iv_mlme->im_csa_retries) << "cleared after the third failure";

    // Another vap's failures do not use up this one's retries.
    fake().mgt_frames.clear();
    // Leaves ap2 one failure short of giving up. If the vaps shared one count, ap would stop after
    // its first send instead of its third.
    ap2->iv_mlme->im_csa_retries = 2;
    ASSERT_EQ(0, wlan_mlme_csa_bss(ap, 36));
    EXPECT_EQ(3u, fake().mgt_frames.size());

    fake().mgt_frames.clear();
    fake().tx_mgt_status = 0;
    ASSERT_EQ(0, wlan_mlme_csa_bss(ap, 44));
    EXPECT_EQ(1u, fake().mgt_frames.size());
    EXPECT_EQ(1, ap->iv_pause_count) << "paused once the announcement went out";
    fake().complete_mgt = false;
    EXPECT_EQ(0x3FFFFFF3, wlan_mlme_csa_bss(nullptr, 44));
    ieee80211_vap_unregister_mlme_events(ap, &rec, &kRecorderTable);
    ieee80211_vap_unregister_mlme_events(ap2, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, ConnectionStateAndBssOperationsByMode)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    sta->iv_mlme->im_connection_up = 1;
    wlan_mlme_connection_down(sta);
    EXPECT_EQ(0, sta->iv_mlme->im_connection_up);

    sta->iv_mlme->im_connection_up = 1;
    // Sends the vap's events to the fake's state_events list, where the search below looks for the
    // stop.
    sta->iv_smartant_train_control = kel_fake::record_state_event;
    ieee80211_node* bss = sta->iv_bss;
    ASSERT_NE(nullptr, bss->ni_table);
    ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(sta);
    ASSERT_NE(nullptr, sb);
    sta->iv_state_flags |= IEEE80211_VAP_SWBMISS;
    mlme_sta_swbmiss_timer_start(sta);
    // The check after the reset means something only if the timer is running before it.
    ASSERT_NE(0, sb->im_swbmiss_timer->Armed);
    umac_services().log.clear();
    wlan_mlme_connection_reset(sta);
    EXPECT_EQ(0, sta->iv_mlme->im_connection_up);
    EXPECT_EQ(nullptr, bss->ni_table) << "the BSS node left the table";
    EXPECT_EQ(0, sb->im_swbmiss_timer->Armed) << "the software beacon-miss timer stopped";
    const auto& events = umac_services().state_events;
    // Searches for the stop instead of comparing the whole list, so that other recorded events do
    // no harm.
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), std::make_pair(sta, (int)IEEE80211_VAP_EVENT_STOP)));

    struct Case {
        uint32_t opmode;
        int32_t start;   // the creator's answer for a vap without an SSID tells which one ran
    };
    const Case cases[] = {
        {IEEE80211_M_IBSS, (int32_t)0xC000000D},   // the ad hoc creator
        {IEEE80211_M_HOSTAP, 0x3FFFFFF3},          // the infrastructure creator
        {IEEE80211_M_MONITOR, 0x3FFFFFF3},
        {IEEE80211_M_BTAMP, 0x3FFFFFF3},
        {IEEE80211_M_STA, 0},                      // nothing to create
    };
    for (const Case& c : cases) {
        ieee80211_vap* v = create_vap(c.opmode);
        v->iv_mlme->im_connection_up = 1;
        EXPECT_EQ(c.start, wlan_mlme_start_bss(v)) << c.opmode;
        // The ad hoc start takes the connection down even though it then fails for want of an
        // SSID; in the other modes the mark stays.
        EXPECT_EQ(c.opmode == IEEE80211_M_IBSS ? 0 : 1, v->iv_mlme->im_connection_up) << c.opmode;
        // Plants a beacon time that the ad hoc resume sets back to 0 and the other modes leave at
        // 5. A vap without a BSS node skips this check.
        if (v->iv_bss)
            v->iv_bss->ni_tstamp = 5;
        v->iv_state_flags |= IEEE80211_VAP_SWBMISS;
        EXPECT_EQ(0, wlan_mlme_resume_bss(v));
        if (c.opmode == IEEE80211_M_STA) {
            EXPECT_NE(0, ieee80211_mlme_swbmiss_block(v)->im_swbmiss_timer->Armed) << "the beacon-miss timer runs again";
        }
        if (v->iv_bss) {
            EXPECT_EQ(c.opmode == IEEE80211_M_IBSS ? 0u : 5u, v->iv_bss->ni_tstamp) << "only the ad hoc resume restarts the beacon time";
        }
        destroy_vap(v);
    }
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
}

// ---- BSS stop, pause and vap start ----------------------------------------------------------------

// What the vap state machine saw of the receive path while it took an event.
int32_t g_rx_guard_in_sm = -1;
// Takes the vap's events in place of the plain recorder: notes the gate as it is at that moment,
// then records the event as usual. The event of a freed node is passed over, since it is not part
// of the stop itself and would overwrite the noted value.
int note_rx_guard(ieee80211_vap* vap, uint32_t event)
{
    if (event != IEEE80211_VAP_EVENT_NODE_FREED)
        g_rx_guard_in_sm = vap->iv_rx_guard;
    return kel_fake::record_state_event(vap, event);
}

// The radio's device event tables: (OS port handle, event).
struct DevEvents {
    std::vector<std::pair<void*, int>> seen;
};
// Keeps the port handle and the event number; the device argument is dropped.
const ieee80211_device_event_table kDevEventTable = {
    [](void* c, wlan_dev_t, void* os_port, int event) { ((DevEvents*)c)->seen.emplace_back(os_port, event); },
};

// The vap's events in order of arrival. Freed-node events are left out: they come from the release
// of nodes and would blur the comparison with the one event a stop sends.
std::vector<int> events_of(ieee80211_vap* vap)
{
    std::vector<int> out;
    for (const auto& e : umac_services().state_events)
        if (e.first == vap && e.second != IEEE80211_VAP_EVENT_NODE_FREED)
            out.push_back(e.second);
    return out;
}

TEST_F(MlmePeers, StationStopEndsTheLinkAndTheBeaconMissTimerAndReplacesTheBssNode)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    sta->iv_mlme->im_connection_up = 1;
    sta->iv_smartant_train_control = kel_fake::record_state_event;
    sta->iv_state_flags |= IEEE80211_VAP_SWBMISS;
    mlme_sta_swbmiss_timer_start(sta);
    // An extra reference, so that the old node can still be read and compared after the vap has
    // let go of it.
    ieee80211_node* old = ieee80211_node_addref(sta->iv_bss);
    // 0x10 keeps the BSS node with the vap, although the node still leaves the node table.
    EXPECT_EQ(0, wlan_mlme_stop_bss(sta, 0x10));
    EXPECT_EQ(0, sta->iv_mlme->im_connection_up);
    EXPECT_EQ(0, ieee80211_mlme_swbmiss_block(sta)->im_swbmiss_timer->Armed);
    EXPECT_EQ(nullptr, old->ni_table) << "the BSS node left the table";
    EXPECT_EQ(old, sta->iv_bss) << "kept as asked";
    EXPECT_EQ((std::vector<int>{IEEE80211_VAP_EVENT_STOP}), events_of(sta));
    // Without 0x10 the vap gets another node in place of the old one.
    EXPECT_EQ(0, wlan_mlme_stop_bss(sta, 0));
    EXPECT_NE(old, sta->iv_bss) << "a fresh BSS node";
    ieee80211_node_unref(old);
    EXPECT_EQ(0x3FFFFFF3, wlan_mlme_stop_bss(nullptr, 0));
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, StopFlagsChooseTheVapEventAndWhetherTheBssNodeIsReplaced)
{
    struct Case {
        uint32_t flags;
        int event;
        bool keeps_bss;
    };
    // 0x04 forces the stop, 0x20 asks for standby and 0x10 keeps the BSS node. 0x24 sets the first
    // two together, and the forced event must come out.
    const Case cases[] = {
        {0x00, IEEE80211_VAP_EVENT_STOP, false},
        {0x04, IEEE80211_VAP_EVENT_FORCE_STOP, false},
        {0x24, IEEE80211_VAP_EVENT_FORCE_STOP, false},   // forced wins over standby
        {0x20, IEEE80211_VAP_EVENT_BSS_STOP, false},
        {0x10, IEEE80211_VAP_EVENT_STOP, true},
    };
    ieee80211_vap* mon = make(IEEE80211_M_MONITOR);
    mon->iv_smartant_train_control = kel_fake::record_state_event;
    for (const Case& c : cases) {
        umac_services().state_events.clear();
        // Read anew in each round, because the round before may have replaced the node.
        ieee80211_node* bss = mon->iv_bss;
        EXPECT_EQ(0, wlan_mlme_stop_bss(mon, c.flags)) << c.flags;
        EXPECT_EQ((std::vector<int>{c.event}), events_of(mon)) << c.flags;
        EXPECT_EQ(c.keeps_bss, mon->iv_bss == bss) << c.flags;
    }
    // The fresh BSS node cannot be had: the stop says so.
    auto attach = ic()->ic_node_attach;
    ic()->ic_node_attach = [](ieee80211_station_table*, vap_t, int) -> ieee80211_node* { return nullptr; };
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, wlan_mlme_stop_bss(mon, 0));
    EXPECT_EQ(0, wlan_mlme_stop_bss(mon, 0x10)) << "kept, nothing to allocate";
    ic()->ic_node_attach = attach;
    ieee80211_vap_unregister_mlme_events(mon, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, AccessPointAndAmpStopsDisassociateEveryPeerWithOrWithoutAFrame)
{
    struct Case {
        uint32_t opmode;
        uint32_t flags;
        size_t frames;
    };
    // 0x50 is 0x10, which keeps the BSS node, plus 0x40, which asks for no frames. An access point
    // heeds 0x40 and an AMP vap does not, so the two stations see 2 frames or none.
    const Case cases[] = {
        {IEEE80211_M_HOSTAP, 0x10, 2},
        {IEEE80211_M_HOSTAP, 0x50, 0},   // without the frames
        {IEEE80211_M_BTAMP, 0x50, 2},    // a link always hears it
    };
    for (const Case& c : cases) {
        fake().mgt_frames.clear();
        // The recorder is shared by the vaps of all rounds, so each round starts from an empty
        // list.
        rec.peers.clear();
        ieee80211_vap* v = make(c.opmode);
        ieee80211_node* a = station(v, kSta1);
        ieee80211_node* b = station(v, kSta2);
        EXPECT_EQ(0, wlan_mlme_stop_bss(v, c.flags));
        EXPECT_EQ(c.frames, disassocs()) << c.opmode << "/" << c.flags;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames)
            EXPECT_EQ(8, f.bytes[24]) << "the default reason";
        // Both peers are reported with reason 8 even when no frame was sent: the completion does
        // not depend on one.
        EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{7, 8}, {7, 8}}), rec.peers) << c.opmode << "/" << c.flags;
        EXPECT_EQ(nullptr, a->ni_table);
        EXPECT_EQ(nullptr, b->ni_table);
        EXPECT_NE(nullptr, v->iv_bss->ni_table) << "the BSS node is no peer";
        ieee80211_node_unref(a);
        ieee80211_node_unref(b);
        ieee80211_vap_unregister_mlme_events(v, &rec, &kRecorderTable);
    }
}

TEST_F(MlmePeers, ReceiveGateIsWaitedForHeldDuringTheStopAndReleased)
{
    enable_debug(IEEE80211_MSG_MLME);
    ieee80211_vap* mon = make(IEEE80211_M_MONITOR);
    mon->iv_smartant_train_control = note_rx_guard;
    // Without the gate flag a frame in progress is neither waited for nor
    // touched.
    mon->iv_rx_guard = 1;
    int64_t start = plat::now_ms();
    EXPECT_EQ(0, wlan_mlme_stop_bss(mon, 0x10));
    // The simulated clock has not moved, so the stop did not wait.
    EXPECT_EQ(start, plat::now_ms());
    EXPECT_EQ(1, mon->iv_rx_guard);

    // The receive path lets go after 1500 ms.
    MP_TIMER* done = nullptr;
    // Plays the receive path, which lets go of the gate while the stop below is waiting for it.
    MpTimerCreateCtx(ic()->ic_osdev, &done, [](PVOID, PVOID v, PVOID, PVOID) { ((ieee80211_vap*)v)->iv_rx_guard = 0; },
                     mon);
    MpTimerSet(&done, 1500);
    fake().debug_lines.clear();
    // -1 is neither state of the gate, so the 1 expected below must have been noted during the
    // stop.
    g_rx_guard_in_sm = -1;
    start = plat::now_ms();
    // 0x18 is 0x10 plus the gate flag 0x08. The stop lets time pass until the gate reads 0, holds
    // it at 1 while the vap takes its event, and releases it. The timer set above fires inside
    // this call.
    EXPECT_EQ(0, wlan_mlme_stop_bss(mon, 0x18));
    EXPECT_GE(plat::now_ms() - start, 1500);
    // The wait may overshoot the 1500 ms a little, but must end within 100 ms of the release.
    EXPECT_LT(plat::now_ms() - start, 1600);
    EXPECT_EQ(1, g_rx_guard_in_sm) << "no frame is taken while the BSS goes";
    EXPECT_EQ(0, mon->iv_rx_guard) << "released";
    // The wait goes on for 500 ms after its first second, so a message repeated during that time
    // would be counted more than once.
    int stuck = 0;
    for (const std::string& line : fake().debug_lines)
        stuck += line.find("Rx pending count stuck") != std::string::npos;
    EXPECT_EQ(1, stuck) << "reported once past a second";
    MpTimerFree(&done);
    ieee80211_vap_unregister_mlme_events(mon, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, StoppedVapTellsTheRadiosEventTablesOnceInInitNotInStandby)
{
    struct Case {
        uint32_t flags;
        uint32_t end_state;
        size_t told;
    };
    // 0x0B is 0x08, 0x02 and 0x01. Without 0x20 the vap ends in INIT and the tables are told once;
    // with 0x20 it ends in STANDBY and they hear nothing.
    const Case cases[] = {
        {0x0B, IEEE80211_S_INIT, 1},      // as the station port stops its BSS and waits
        {0x20, IEEE80211_S_STANDBY, 0},
    };
    DevEvents dev;
    ASSERT_EQ(0, wlan_device_register_event_handler(ic(), &dev, &kDevEventTable));
    // Its address alone matters, as a handle the test can recognise in the event.
    int port = 0;   // the OS port handle
    for (const Case& c : cases) {
        ieee80211_vap* sta = make(IEEE80211_M_STA);
        wlan_vap_set_os_port(sta, &port);
        // Start and then up bring the vap to RUN, so that the stop has a running vap to take down.
        ieee80211_state_event(sta, IEEE80211_VAP_EVENT_START);
        ieee80211_state_event(sta, IEEE80211_VAP_EVENT_UP);
        plat::quiesce();   // the creation's first BSS node, replaced by make()
        dev.seen.clear();
        EXPECT_EQ((uint32_t)IEEE80211_S_RUN, sta->iv_state);
        EXPECT_EQ(0, wlan_mlme_stop_bss(sta, c.flags));
        // Lets the outstanding release run before the final state and the events are looked at.
        plat::quiesce();   // the old BSS node's release
        EXPECT_EQ(c.end_state, sta->iv_state) << c.flags;
        EXPECT_EQ(c.told, dev.seen.size()) << c.flags;
        if (c.told && !dev.seen.empty()) {
            EXPECT_EQ(std::make_pair((void*)&port, 2), dev.seen[0]) << "the port handle, not the OS context";
        }
        ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
    }
    // dev is a local variable, so the radio must forget its address before the test returns.
    ieee80211_ic_unregister_event_handler(ic(), &dev, &kDevEventTable);
}

TEST_F(MlmePeers, PauseStopsOnlyAStationsBeaconMissTimer)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    sta->iv_mlme->im_connection_up = 1;
    sta->iv_state_flags |= IEEE80211_VAP_SWBMISS;
    mlme_sta_swbmiss_timer_start(sta);
    ieee80211_node* bss = sta->iv_bss;
    // Emptied first, so that a BSS stop asked for during the pause would show up.
    umac_services().stop_bss.clear();
    EXPECT_EQ(0, wlan_mlme_pause_bss(sta));
    EXPECT_EQ(0, ieee80211_mlme_swbmiss_block(sta)->im_swbmiss_timer->Armed);
    EXPECT_EQ(1, sta->iv_mlme->im_connection_up) << "the link stays";
    EXPECT_EQ(bss, sta->iv_bss);
    EXPECT_TRUE(umac_services().stop_bss.empty());
    ieee80211_vap* ap = make(IEEE80211_M_HOSTAP);
    ieee80211_node* a = station(ap, kSta1);
    EXPECT_EQ(0, wlan_mlme_pause_bss(ap));
    EXPECT_NE(nullptr, a->ni_table) << "an access point's pause leaves its stations";
    EXPECT_TRUE(umac_services().stop_bss.empty());
    ieee80211_node_unref(a);
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
    ieee80211_vap_unregister_mlme_events(ap, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, StartVapRunsItResetsTheRadioAloneAndTakesTheDesiredChannel)
{
    // Not built with make(), which would already have given it a channel and the started flag.
    ieee80211_vap* mon = create_vap(IEEE80211_M_MONITOR);
    ieee80211_vap* other = make(IEEE80211_M_STA);
    mon->iv_smartant_train_control = kel_fake::record_state_event;
    ieee80211_chan* c11 = ieee80211_chan_lookup_ieee_mode(ic(), 11, IEEE80211_MODE_11G);
    ASSERT_NE(nullptr, c11);
    mon->iv_des_mode = IEEE80211_MODE_11G;
    // Desired channels are kept per mode, so the entry filled here has to be the one for
    // iv_des_mode.
    mon->iv_des_chan[IEEE80211_MODE_11G] = c11;
    // Counts taken beforehand, so the checks below measure what the start adds, whatever was
    // called while the vaps were created. Slots 7, 8 and 9 are reset start, reset and reset end.
    const int resets[3] = {kel_fake::slot_calls(ic(), 7), kel_fake::slot_calls(ic(), 8), kel_fake::slot_calls(ic(), 9)};
    umac_services().stop_bss.clear();
    EXPECT_EQ(0, wlan_mlme_start_vap(mon));
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, mon->iv_state);
    EXPECT_EQ((std::vector<int>{IEEE80211_VAP_EVENT_UP}), events_of(mon));
    EXPECT_EQ(resets[0] + 1, kel_fake::slot_calls(ic(), 7)) << "reset start";
    EXPECT_EQ(resets[1] + 1, kel_fake::slot_calls(ic(), 8)) << "reset";
    EXPECT_EQ(resets[2] + 1, kel_fake::slot_calls(ic(), 9)) << "reset end";
    EXPECT_TRUE(umac_services().stop_bss.empty()) << "the radio alone: no vap is stopped";
    EXPECT_EQ(c11, ic()->ic_curchan);
    EXPECT_EQ(c11, mon->iv_bsschan);
    // The radio moved to channel 11, but the other vap's own channel does not follow it.
    EXPECT_NE(c11, other->iv_bsschan);

    // Without a channel for its desired mode the vap stays where the radio
    // is; a refused reset is reported.
    ieee80211_vap* mon2 = create_vap(IEEE80211_M_MONITOR);
    ieee80211_chan* before = ic()->ic_curchan;
    mon2->iv_des_mode = IEEE80211_MODE_11A;
    mon2->iv_des_chan[IEEE80211_MODE_11A] = nullptr;
    auto reset = ic()->ic_reset;
    ic()->ic_reset = [](ic_t) { return (int)0xC0000001; };
    // The refusal comes back as the result, yet the vap still reaches RUN: a failed reset is
    // reported and does not undo the start.
    EXPECT_EQ((int32_t)0xC0000001, wlan_mlme_start_vap(mon2));
    ic()->ic_reset = reset;
    EXPECT_EQ(before, ic()->ic_curchan);
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, mon2->iv_state);
    ieee80211_vap_unregister_mlme_events(other, &rec, &kRecorderTable);
}

TEST_F(MlmePeers, NullDataGoesToTheBssWithThePowerManagementBit)
{
    ieee80211_vap* sta = make(IEEE80211_M_STA);
    ASSERT_EQ(0, wlan_mlme_send_nulldata(sta, 1));
    ASSERT_EQ(0, wlan_mlme_send_nulldata(sta, 0));
    ASSERT_EQ(2u, umac_services().nulldata.size());
    // A record pairs the node with the power-management value, in the order of the calls: 1 says
    // the station goes to sleep, 0 that it is awake.
    EXPECT_EQ(std::make_pair(sta->iv_bss, 1), umac_services().nulldata[0]);
    EXPECT_EQ(std::make_pair(sta->iv_bss, 0), umac_services().nulldata[1]);
    ieee80211_vap_unregister_mlme_events(sta, &rec, &kRecorderTable);
}

}  // namespace
}  // namespace umac_test
