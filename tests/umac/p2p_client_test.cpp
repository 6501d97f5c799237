// The Wi-Fi Direct client: creation over a station vap (what it sets, each
// failing step unwinding), its internal event handlers and OS callback, its
// parameters and the NoA record the OS layer sets and reads, the vap events;
// then the owner's presence as its frames tell it (NoA acceptance, the
// schedule built from it in the local TSF, the next TBTT, the refresh, beacon
// miss, the events raised) and the output filter's P2P element.
#include <gtest/gtest.h>

#include "tests/umac/p2p_client_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace umac_test {
namespace {

constexpr uint32_t BI = 100 * 1024;   // the owner's beacon interval, us

/* ---- creation ------------------------------------------------------------------------------------------ */

TEST_F(ClientTest, WithoutWifiDirectOnTheRadioThereIsNoClient)
{
    // The switch belongs to the radio, not to a client, so it is turned back on before the fixture
    // tears down.
    ieee80211_ic_disable_p2p(ic());
    EXPECT_EQ(nullptr, wlan_p2p_client_create(ic(), kClientAddr));
    ieee80211_ic_enable_p2p(ic());
}

TEST_F(ClientTest, CreationSetsUpAStationVapAsAClient)
{
    // The address decides the create flags: a given one yields 0x80, and a null one adds bit 0 and
    // yields 0x81.
    struct Row {
        const uint8_t* mac;
        uint32_t flags;
    } rows[] = {{kClientAddr, 0x80}, {nullptr, 0x81}};
    for (const Row& r : rows) {
        // Both radio fields start at a nonzero marker, so the zero checks below prove that
        // creation wrote them and did not merely find them clear.
        ic()->canpause_timeout = 77;
        ic()->ic_p2p_cli_ps = 77;
        create(r.mac);
        EXPECT_EQ((uint32_t)IEEE80211_M_STA, vap->iv_opmode);
        EXPECT_EQ(r.flags, vap->iv_create_flags);
        EXPECT_EQ(12u, wlan_vap_param_get(vap, 63));
        EXPECT_EQ(2u, wlan_vap_param_get(vap, 3)) << "beacon-miss limit";
        EXPECT_EQ(0, ic()->canpause_timeout);
        EXPECT_EQ(0, ic()->ic_p2p_cli_ps);
        EXPECT_EQ(client, ieee80211_get_filter_context(vap));
        EXPECT_EQ(ieee80211_p2p_client_input_filter_mgmt, vap->iv_dp.input_mgmt_filter);
        EXPECT_EQ(ieee80211_p2p_client_output_filter, vap->iv_output_filter);
        EXPECT_NE(nullptr, client->schedule);
        EXPECT_FALSE(wlan_p2p_client_prot_attached(client));
        // Every association request carries the vendor element.
        ASSERT_EQ(6u, ieee80211_app_ies_len(vap, 3));
        // The element is six bytes in total: the vendor id 0xDD, the length 4, and four bytes of
        // body. The length check above comes first because the copy goes into an array of exactly
        // that size.
        uint8_t ie[6] = {};
        ieee80211_add_app_ies(vap, 3, ie);
        EXPECT_EQ((Bytes{0xDD, 0x04, 0x00, 0x17, 0xF2, 0x05}), Bytes(ie, ie + 6));
        // The client goes before the next row, because create() overwrites the fixture's pointers
        // and teardown deletes just the client they hold last.
        destroy();
        EXPECT_EQ(0, ic()->canpause_timeout);
    }
}

TEST_F(ClientTest, EachFailingAllocationUnwindsOrLeavesAWholeClient)
{
    // Each allocation of the creation fails once in turn until a creation
    // needs none of them; the fixture's teardown finds nothing left behind.
    int refused = 0;
    // The loop has no fixed count because the number of allocations is not known here. If a
    // creation makes 12, the passes 1 to 12 each hit one, the 13th finds nothing to fail, and the
    // loop ends there. The limit of 200 stops a run that would never get that far.
    for (int n = 1;; n++) {
        ASSERT_LT(n, 200);
        const uint64_t before = plat::allocation_count();
        plat::fail_nth_allocation((uint64_t)n);
        // Called directly and kept in a local, since create() asserts that a client came back and
        // a null is a valid result here. The fixture's own pointer stays null, so teardown has
        // nothing to delete.
        ieee80211_p2p_client* c = wlan_p2p_client_create(ic(), kClientAddr);
        // True when this creation got as far as the nth allocation. It is worked out before
        // settle(), so allocations made by deferred work do not count.
        const bool hit = plat::allocation_count() - before >= (uint64_t)n;
        // Disarmed before anything else runs. Otherwise a count not yet reached could make an
        // allocation in settle() or in the deletion fail.
        plat::fail_nth_allocation(0);
        settle();
        if (!c) {
            refused++;
            EXPECT_EQ(nullptr, ic()->ic_vaps.tqh_first) << "allocation " << n << ": the vap went too";
            continue;
        }
        // An allocation may fail and still leave a client. In that case it has to be complete,
        // with its schedule and its filter context in place, and it has to delete like any other.
        EXPECT_NE(nullptr, c->schedule) << "allocation " << n;
        EXPECT_EQ(c, ieee80211_get_filter_context(c->vap));
        wlan_p2p_client_delete(c);
        settle();
        if (!hit)
            break;
    }
    EXPECT_GT(refused, 2) << "object, vap and schedule";
}

TEST_F(ClientTest, ARefusedVapOrRegistrationUnwinds)
{
    // The radio's creation hook is swapped twice: first for one that gives no vap, then for one
    // that gives a real vap on which the client cannot register. The saved hook goes back before
    // the fixture's teardown.
    auto keep = radio_->vap_create;
    radio_->vap_create = [](ieee80211_radio*, int, int, uint32_t, const uint8_t*) -> ieee80211_vap* { return nullptr; };
    EXPECT_EQ(nullptr, wlan_p2p_client_create(ic(), kClientAddr));
    // The vap's MLME listeners all taken: the vap goes again.
    radio_->vap_create = [keep](ieee80211_radio* r, int opmode, int kind, uint32_t flags, const uint8_t* mac) {
        ieee80211_vap* v = keep(r, opmode, kind, flags, mac);
        // Static, because the addresses are handed over as listener arguments and stay registered
        // after this hook returns. Each listener gets its own address, which makes four distinct
        // registrations.
        static int slots[4];
        for (int& s : slots)
            wlan_mlme_register_event_handlers(v, [](wlan_if_t, ieee80211_mlme_event*, void*) {}, &s);
        return v;
    };
    EXPECT_EQ(nullptr, wlan_p2p_client_create(ic(), kClientAddr));
    radio_->vap_create = keep;
    settle();
}

/* ---- handlers and the OS callback ------------------------------------------------------------------- */

void h1(ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void*) {}
// A second function beside h1, so that a match on the handler can be told from a match on the
// argument.
void h2(ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void*) {}

TEST_F(ClientTest, FourHandlerSlotsAndTheirCombinedMask)
{
    create();
    // The power object holds one slot for 1, 2, 4 and 8.
    EXPECT_EQ(0xFu, ieee80211_p2p_client_handler_mask(client));
    int a[5];
    // The three masks are 0x10, 0x20 and 0x40. Together with the 0xF of the power object they give
    // 0x7F and fill the four slots.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, h1, &a[i], 0x10u << i));
    EXPECT_EQ(0x7Fu, ieee80211_p2p_client_handler_mask(client));
    EXPECT_EQ((int)0xC000009A, ieee80211_p2p_client_register_event_handler(client, h2, &a[4], 0x80));
    EXPECT_EQ(0x7Fu, ieee80211_p2p_client_handler_mask(client)) << "the four slots unchanged";
    // A registered pair takes its slot again with the new mask.
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, h1, &a[1], 0x100));
    // Slot a[1] moved from 0x20 to 0x100, so the combined mask is 0x0F + 0x10 + 0x40 + 0x100 =
    // 0x15F. The old bit is gone, and no fifth slot was needed.
    EXPECT_EQ(0x15Fu, ieee80211_p2p_client_handler_mask(client));
    ASSERT_EQ(0, ieee80211_p2p_client_unregister_event_handler(client, h1, &a[1]));
    EXPECT_EQ(0x5Fu, ieee80211_p2p_client_handler_mask(client)) << "its bits go with it";
    // Removing the same pair twice reports an error. The next call shows that both halves of the
    // pair have to match: a[0] is registered, but with h1 and not with h2.
    EXPECT_EQ((int)0x3FFEFFE3, ieee80211_p2p_client_unregister_event_handler(client, h1, &a[1]));
    EXPECT_EQ((int)0x3FFEFFE3, ieee80211_p2p_client_unregister_event_handler(client, h2, &a[0]));
    EXPECT_EQ((int)0x3FFFFFF3, ieee80211_p2p_client_register_event_handler(nullptr, h1, &a[0], 1));
    EXPECT_EQ((int)0x3FFFFFF3, ieee80211_p2p_client_unregister_event_handler(nullptr, h1, &a[0]));
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, h2, &a[4], 0x80)) << "a slot free again";
}

TEST_F(ClientTest, AHandlerMayUnregisterWhileTheDispatchRuns)
{
    create();
    struct Ctx {
        ieee80211_p2p_client* client;
        int calls = 0;
    } ctx{client};
    // A handler that unregisters itself from inside its call.
    static ieee80211_p2p_client_event_handler me = [](ieee80211_p2p_client* c, const ieee80211_p2p_client_event*,
                                                      void* arg) {
        ((Ctx*)arg)->calls++;
        // The handler is a static variable so that the lambda, which captures nothing, can name
        // itself here. The call has to succeed from inside the dispatch, which means the dispatch
        // cannot hold anything that unregistering waits for.
        EXPECT_EQ(0, ieee80211_p2p_client_unregister_event_handler(c, me, arg));
    };
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, me, &ctx, 8));
    listen(8);
    // The first event reaches both handlers and the second just the recorder, which gives one call
    // against two recorded events. The removal must not make the running dispatch skip the
    // recorder.
    ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS, 1);
    ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS, 0);
    EXPECT_EQ(1, ctx.calls);
    EXPECT_EQ(2u, client_events.size()) << "the other handler heard both";
}

TEST_F(ClientTest, OneOsCallbackAtATime)
{
    create();   // registers the fixture's callback
    // A marker value: registering the same context and callback again is accepted and resets this
    // id to 0.
    client->event_req_id = 9;
    EXPECT_EQ(0, wlan_p2p_client_register_event_handlers(client, this, client->event_cb)) << "the same again";
    EXPECT_EQ(0u, client->event_req_id);
    auto other = [](void*, const ieee80211_p2p_event*) {};
    // A different callback is refused while one is held, even with the same context. Registering
    // null releases the place, and after that the other callback is taken.
    EXPECT_EQ((int)0xC000000D, wlan_p2p_client_register_event_handlers(client, this, other));
    EXPECT_EQ(0, wlan_p2p_client_register_event_handlers(client, nullptr, nullptr));
    EXPECT_EQ(nullptr, client->event_cb);
    EXPECT_EQ(0, wlan_p2p_client_register_event_handlers(client, this, other)) << "free again";
}

/* ---- parameters ------------------------------------------------------------------------------------- */

TEST_F(ClientTest, OppPsRaisesItsEventOnlyAndCtWindowRebuilds)
{
    create();
    join();
    listen(0xFF);
    // Bit 0 of this byte is OppPS and bits 1 to 7 are the CTWindow, so 0x01 means OppPS on with no
    // window. The parameter call below asks for off, raises the event with 0, and leaves this byte
    // as it was.
    client->noa.oppps_ctwindow = 0x01;
    ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_OPPPS, 0));
    ASSERT_EQ(1u, client_events.size());
    EXPECT_EQ(8u, client_events[0].type);
    EXPECT_EQ(0u, client_events[0].u.oppps);
    EXPECT_EQ(0x01, noa().oppps_ctwindow) << "the record keeps the owner's OppPS";
    EXPECT_TRUE(schedule().empty()) << "no rebuild";

    ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_CTWINDOW, 10));
    // The window of 10 TU becomes 10 << 1 = 20, and with the kept OppPS bit the byte is 21.
    EXPECT_EQ((10 << 1) | 1, noa().oppps_ctwindow) << "bits 1-7, OppPS kept";
    ASSERT_EQ(2u, client_events.size());
    EXPECT_EQ(4u, client_events[1].type);
    EXPECT_EQ(10u, client_events[1].u.ctwindow);
    // Read with first_request() because a schedule made of a CTWindow alone stops at once and
    // schedule() would return nothing. The window is 10 TU of 1024 us, which is 10240 us, repeated
    // at the beacon interval.
    const auto w = first_request();
    EXPECT_EQ(1u, w.type);
    EXPECT_EQ(10u * 1024, w.duration);
    EXPECT_EQ(BI, w.interval);

    EXPECT_EQ((int)0x3FFFFFF3, wlan_p2p_client_set_param(client, 4, 1)) << "no protocol module";
    uint8_t b[8] = {};
    EXPECT_EQ((int)0x3FFFFFF3, wlan_p2p_client_set_param_array(client, 2, b, sizeof(b)));
}

TEST_F(ClientTest, TheDesiredSsidIsKeptOnlyWhenTheVapTakesIt)
{
    create();
    wlan_ssid_entry good{5, "DIRECT-ab"};
    // The real length of "DIRECT-ab", replacing the 5 given in the initialiser. The client keeps
    // the length it is passed.
    good.len = 9;
    ASSERT_EQ(0, wlan_p2p_client_set_desired_ssid(client, &good));
    EXPECT_EQ(9u, client->desired_ssid.len);
    EXPECT_EQ(0, memcmp(client->desired_ssid.ssid, "DIRECT-ab", 9));
    wlan_ssid_entry bad{};
    // One more than the 32 bytes an SSID can have. The vap refuses it, and the client's copy must
    // not change, or the two would disagree about the wanted group.
    bad.len = 33;
    EXPECT_EQ((int)0xC000000D, wlan_p2p_client_set_desired_ssid(client, &bad));
    EXPECT_EQ(9u, client->desired_ssid.len) << "kept";
}

TEST_F(ClientTest, TheOsNoaStartsAfterTheNextTbttInBeaconIntervals)
{
    create();
    join();
    // The TSF is 1,054,000 us, 30 ms after the tenth TBTT. The next one is at 11 * 102,400 =
    // 1,126,400 us, far enough ahead to be taken as the base for the starts.
    set_tsf(10 * BI + 30000);
    // The third value is the start after the TBTT and the fourth the duration, both in
    // milliseconds. The first entry becomes a 20,000 us absence starting at 1,126,400 + 10,000 =
    // 1,136,400 us, and the second a 5,000 us absence starting at 1,176,400 us.
    const ieee80211_p2p_client_os_noa d[2] = {{3, 0, 10, 20}, {255, 0, 50, 5}};
    ASSERT_EQ(0, wlan_p2p_client_set_noa(client, 2, d));
    const uint32_t tbtt = 11 * BI;
    ASSERT_EQ(2, noa().num_descriptors);
    EXPECT_EQ(3, noa().descriptors[0].count_type);
    EXPECT_EQ(20000u, noa().descriptors[0].duration);
    EXPECT_EQ(BI, noa().descriptors[0].interval);
    EXPECT_EQ(tbtt + 10000, noa().descriptors[0].start_time);
    EXPECT_EQ(tbtt + 50000, noa().descriptors[1].start_time);
    EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_PRESENT) << "not the owner's own";
    EXPECT_EQ(2u, schedule().size());

    // More than the record holds: refused, the record kept.
    const ieee80211_p2p_client_os_noa five[5] = {};
    // The count is checked before the record is touched, so a refused call leaves the two earlier
    // descriptors and their start times in force.
    EXPECT_EQ((int)0x3FFFFFF3, wlan_p2p_client_set_noa(client, 5, five));
    EXPECT_EQ(2, noa().num_descriptors);
    EXPECT_EQ(tbtt + 10000, noa().descriptors[0].start_time);

    // A count of zero takes no array. It clears the descriptors and the schedule with them.
    ASSERT_EQ(0, wlan_p2p_client_set_noa(client, 0, nullptr));
    EXPECT_EQ(0, noa().num_descriptors);
    EXPECT_TRUE(schedule().empty());

    // A BSS that gave no interval counts as 100 TU.
    vap->iv_bss->ni_intval = 0;
    ASSERT_EQ(0, wlan_p2p_client_set_noa(client, 1, d));
    EXPECT_EQ(BI, noa().descriptors[0].interval);
    EXPECT_EQ(tbtt + 10000, noa().descriptors[0].start_time);
}

TEST_F(ClientTest, TheNoaSnapshotForTheOsLayer)
{
    create();
    join();
    // Wider than 32 bits on purpose: the snapshot carries the low half, 0x34567890.
    set_tsf(0x1234567890ull);
    client->noa.index = 7;
    // The byte is 25, which the snapshot splits into OppPS 1 and CTWindow 12.
    client->noa.oppps_ctwindow = (12 << 1) | 1;
    client->noa.num_descriptors = 1;
    client->noa.descriptors[0] = {255, 25000, BI, 0xABCD};
    ieee80211_p2p_client_noa_record r;
    // Filled with a nonzero pattern so that a field the call leaves unwritten shows up. The last
    // check depends on it: the descriptor beyond the count has to come back zeroed.
    memset(&r, 0xEE, sizeof(r));
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &r));
    EXPECT_EQ(0x34567890u, r.tsf);
    EXPECT_EQ(7, r.index);
    EXPECT_EQ(1, r.oppps);
    EXPECT_EQ(12, r.ctwindow);
    EXPECT_EQ(1, r.count);
    EXPECT_EQ(255u, r.desc[0].count_type);
    EXPECT_EQ(25000u, r.desc[0].duration);
    EXPECT_EQ(BI, r.desc[0].interval);
    EXPECT_EQ(0xABCDu, r.desc[0].start);
    EXPECT_EQ(0u, r.desc[1].duration);
}

TEST_F(ClientTest, VapEventsSwitchBeaconProcessingAndEmptyTheRecord)
{
    create();
    join();
    // In the expected switch calls the low half is the bit of the vap's unit and the upper half is
    // 0 for up and 1 for down. Full sleep empties the record as down does but makes no switch
    // call, and active does neither.
    struct Row {
        uint32_t event;
        std::vector<uint32_t> ocs;
        bool emptied;
    } rows[] = {
        {IEEE80211_VAP_UP, {(0u << 16) | (1u << 0)}, false},
        {IEEE80211_VAP_DOWN, {(1u << 16) | (1u << 0)}, true},
        {IEEE80211_VAP_FULL_SLEEP, {}, true},
        {IEEE80211_VAP_ACTIVE, {}, false},
    };
    // Pins the unit, as the expected values above use bit 0.
    vap->iv_unit = 0;
    for (const Row& r : rows) {
        // The record is filled again for each row because two of the events empty it. The index
        // and the present flag are set by hand: this call is the OS path, which does not mark the
        // NoA as the owner's own.
        const ieee80211_p2p_client_os_noa d = {255, 0, 10, 20};
        ASSERT_EQ(0, wlan_p2p_client_set_noa(client, 1, &d));
        client->noa.index = 3;
        client->noa_flags = client->noa_flags | P2P_CLIENT_NOA_PRESENT;
        // Cleared right before the event, so calls recorded during creation or by an earlier row
        // are not counted.
        ocs_calls.clear();
        ieee80211_vap_event ev{r.event};
        ieee80211_vap_notify_event_handlers(vap, &ev);
        EXPECT_EQ(r.ocs, ocs_calls) << r.event;
        EXPECT_EQ(r.emptied ? 0 : 1, noa().num_descriptors) << r.event;
        EXPECT_EQ(r.emptied ? 0 : 3, noa().index) << r.event;
        EXPECT_EQ(!r.emptied, (client->noa_flags & P2P_CLIENT_NOA_PRESENT) != 0) << r.event;
        EXPECT_EQ(r.emptied ? 0u : 1u, schedule().size()) << r.event;
    }
}

/* ---- the owner's presence from its frames ---------------------------------------------------------------- */

Bytes beacon(const uint8_t* sa, const Bytes& p2p_attrs, const std::string& ssid = "DIRECT-ab")
{
    // The attributes sit in one P2P element behind the SSID and the rates. With an empty attribute
    // list the frame carries no NoA.
    return owner_frame(0x80, sa, kBcast, cat({ssid_ie(ssid), rates_ie(kOfdmRates), p2p_ie(p2p_attrs)}));
}

TEST_F(ClientTest, TheSameNoaIndexChangesNothing)
{
    create();
    join();
    listen(0xF);
    input(beacon(kOwner, noa_attr(4, 10, true, {{255, 25000, BI, 5000}})));
    ASSERT_EQ(4, noa().index);
    ASSERT_TRUE(client->noa_flags & P2P_CLIENT_NOA_PRESENT);
    EXPECT_EQ(2u, schedule().size()) << "the CTWindow window and the absence";
    client_events.clear();
    // Everything but the index differs from the first beacon: window, OppPS and descriptors. The
    // index alone decides whether the content is read, so the old values stay.
    input(beacon(kOwner, noa_attr(4, 20, false, {{1, 9000, 0, 7000}, {255, 1, BI, 0}})));
    EXPECT_EQ((10 << 1) | 1, noa().oppps_ctwindow);
    EXPECT_EQ(1, noa().num_descriptors);
    EXPECT_EQ(25000u, noa().descriptors[0].duration);
    for (const auto& e : client_events)
        EXPECT_EQ(1u, e.type) << "only the beacon itself";
    // A new index is taken, with what changed raised.
    input(beacon(kOwner, noa_attr(5, 20, false, {})));
    // OppPS goes from on to off and the window from 10 to 20, so both events are raised. Each is
    // packed as type << 8 plus its value, and the comparison also fixes their order: OppPS first,
    // then CTWindow.
    EXPECT_EQ(5, noa().index);
    std::vector<uint32_t> raised;
    for (const auto& e : client_events)
        if (e.type != 1)
            raised.push_back((e.type << 8) | e.u.ctwindow);
    EXPECT_EQ((std::vector<uint32_t>{(8u << 8) | 0, (4u << 8) | 20}), raised);
}

TEST_F(ClientTest, AForeignNoaCountsOnlyBeforeTheVapJoins)
{
    // The same foreign beacon is taken in vap states 0 and 1 and ignored from state 2 on. The last
    // row shows that state 5 still takes the NoA of the vap's own BSS.
    struct Row {
        uint32_t state;
        const uint8_t* from;
        bool taken;
    } rows[] = {
        {0, kOtherOwner, true}, {1, kOtherOwner, true}, {2, kOtherOwner, false},
        {5, kOtherOwner, false}, {5, kOwner, true},
    };
    for (const Row& r : rows) {
        // A new client for each row, so the record starts empty and the index 9 cannot be one it
        // already knows.
        create();
        join(r.state);
        listen(0x30);   // frames of other BSSs are looked at while searching
        input(beacon(r.from, noa_attr(9, 0, false, {{255, 25000, BI, 5000}})));
        EXPECT_EQ(r.taken, (client->noa_flags & P2P_CLIENT_NOA_PRESENT) != 0) << r.state;
        EXPECT_EQ(r.taken ? 9 : 0, noa().index) << r.state;
        destroy();
    }
}

TEST_F(ClientTest, TheScheduleHoldsTheCtWindowAndTheAbsences)
{
    // The schedule has room for four requests, and a CTWindow uses one of them. A window with
    // three absences fits exactly, a window with four would need five and is refused, and four
    // absences without a window fit again.
    struct Row {
        const char* name;
        uint8_t ctwindow;
        int descriptors;
        std::vector<uint32_t> types;   // empty: refused
    } rows[] = {
        {"CTWindow 0, two absences", 0, 2, {0, 0}},
        {"CTWindow, three absences", 10, 3, {1, 0, 0, 0}},
        {"CTWindow, four absences: five requests", 10, 4, {}},
        {"four absences", 0, 4, {0, 0, 0, 0}},
    };
    create();
    join();
    set_tsf(50 * BI);
    const NoaDesc one_shot = {1, 9000, 0, 50 * BI + 7000};
    const NoaDesc periodic = {255, 25000, BI, 50 * BI + 20000};
    uint8_t index = 0;
    // A schedule in force before each row.
    const ieee80211_p2p_client_os_noa keep = {2, 0, 30, 4};
    for (const Row& r : rows) {
        // The window is cleared before the known schedule is set. A window left over from the row
        // before would add a second request, and the count of one below would fail.
        ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_CTWINDOW, 0));
        ASSERT_EQ(0, wlan_p2p_client_set_noa(client, 1, &keep));
        ASSERT_EQ(1u, schedule().size());
        std::vector<NoaDesc> d;
        for (int i = 0; i < r.descriptors; i++)
            d.push_back(i == 0 ? one_shot : periodic);
        // Each row needs a new index, or the beacon would be ignored as already known.
        input(beacon(kOwner, noa_attr(++index, r.ctwindow, false, d)));
        const auto s = schedule();
        if (r.types.empty()) {
            // The refused set-up must not have stopped the schedule in force. Its single request
            // is recognised by the 4 ms duration that no descriptor of the rows uses.
            ASSERT_EQ(1u, s.size()) << r.name << ": the old schedule stays";
            EXPECT_EQ(4000u, s[0].duration) << r.name;
            continue;
        }
        ASSERT_EQ(r.types.size(), s.size()) << r.name;
        // Counts absences apart from requests, because the CTWindow request has no descriptor. In
        // the row with a window and three absences, request 1 is compared with descriptor 0.
        size_t a = 0;
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(r.types[i], s[i].type) << r.name << " " << i;
            if (s[i].type == 1) {
                EXPECT_EQ(1, s[i].priority);
                EXPECT_EQ(255, s[i].count);
                EXPECT_EQ(r.ctwindow * 1024u, s[i].duration);
                EXPECT_EQ(51 * BI, s[i].start) << "the next TBTT";
                continue;
            }
            const NoaDesc& x = d[a++];
            // A one-shot absence gets priority 0 and a periodic one 2, with the CTWindow request
            // at 1 between them.
            EXPECT_EQ(x.count == 1 ? 0 : 2, s[i].priority) << r.name << " " << i;
            EXPECT_EQ(x.count, s[i].count);
            EXPECT_EQ(x.duration, s[i].duration);
            EXPECT_EQ(x.start, s[i].start) << "no TSF offset";
        }
    }
}

TEST_F(ClientTest, AbsenceStartsMoveByTheTsfOffset)
{
    // With owner_behind set the offset is added to the start, otherwise it is subtracted. In the
    // fifth row 100,000 - 300,000 wraps to 4,294,767,296, which in 32-bit TSF arithmetic is still
    // 200,000 us in the past. In the last row just the low 32 bits of the offset count, 0x10, so
    // 5,000,000 becomes 5,000,016.
    struct Row {
        uint32_t owner_behind;
        uint64_t offset;
        uint32_t start, expected;
    } rows[] = {
        {0, 0, 5000000, 5000000},
        {1, 0, 5000000, 5000000},
        {1, 300000, 5000000, 5300000},   // the owner's TSF is ours minus the offset
        {0, 300000, 5000000, 4700000},   // ... plus the offset
        {0, 300000, 100000, 0xFFFFFFFFu - 200000 + 1},   // 32-bit: a past start stays past
        {1, 0x100000010ull, 5000000, 5000016},
    };
    create();
    join();
    uint8_t index = 0;
    for (const Row& r : rows) {
        vap->iv_tsf_offset.direction = r.owner_behind;
        vap->iv_tsf_offset.offset = r.offset;
        // Two descriptors one microsecond apart show that the offset is applied once to each start
        // and does not add up from one to the next.
        input(beacon(kOwner, noa_attr(++index, 0, false, {{255, 25000, BI, r.start}, {255, 1000, BI, r.start + 1}})));
        const auto s = schedule();
        ASSERT_EQ(2u, s.size());
        EXPECT_EQ(r.expected, s[0].start) << r.offset << " " << r.owner_behind;
        EXPECT_EQ(r.expected + 1, s[1].start) << "each moves by the same amount";
        EXPECT_EQ(r.start, noa().descriptors[0].start_time) << "the record keeps the owner's time";
    }
}

TEST_F(ClientTest, TheNextTbttIsAtLeastFiveMillisecondsAhead)
{
    // A TBTT less than 5000 us ahead is skipped for the one after it. In the row with the offset
    // of 3,000,000 the owner's time is 1,024,000 + 3,000,000 = 4,024,000 us. Its next TBTT is 40 *
    // 102,400 = 4,096,000, which is 1,096,000 in local time. In the last row the owner is at
    // 774,000, its next TBTT is at 819,200, and that is 1,069,200 locally.
    struct Row {
        uint16_t intval;
        uint32_t owner_behind;
        uint64_t offset;
        uint64_t local;
        uint32_t expected;
    } rows[] = {
        {100, 0, 0, 10 * BI, 11 * BI},                // on a TBTT: the next one
        {100, 0, 0, 11 * BI - 5001, 11 * BI},         // 5001 ahead
        {100, 0, 0, 11 * BI - 5000, 11 * BI},         // exactly 5000: still taken
        {100, 0, 0, 11 * BI - 4999, 12 * BI},         // 4999: one later
        {100, 0, 0, 11 * BI - 1, 12 * BI},
        {0, 0, 0, 10 * BI + 1, 11 * BI},              // no interval: 100 TU
        {200, 0, 0, 10 * 2 * BI + 3, 11 * 2 * BI},
        // The owner 3 s ahead: its TBTTs in our time are 3 s earlier.
        {100, 0, 3000000, 10 * BI, (uint32_t)(((10 * BI + 3000000) / BI + 1) * BI - 3000000)},
        {100, 1, 250000, 10 * BI, (uint32_t)(((10 * BI - 250000) / BI + 1) * BI + 250000)},
    };
    create();
    join();
    for (const Row& r : rows) {
        vap->iv_bss->ni_intval = r.intval;
        vap->iv_tsf_offset.direction = r.owner_behind;
        vap->iv_tsf_offset.offset = r.offset;
        set_tsf(r.local);
        const uint32_t next = ieee80211_p2p_client_next_tbtt(vap);
        EXPECT_EQ(r.expected, next) << r.local;
        // Holds for all rows whatever the offset: the distance is measured in local time, after
        // the owner's TBTT has been converted.
        EXPECT_GE((uint64_t)next - r.local, 5000u) << r.local;
    }
}

TEST_F(ClientTest, AJoinedClientDropsTheNoaWhenItsOwnerStopsSendingOne)
{
    // A beacon without a NoA drops the record from vap state 2 on, and just when it comes from the
    // vap's own BSS. In state 1 the same beacon changes nothing.
    struct Row {
        uint32_t state;
        const uint8_t* from;
        bool dropped;
    } rows[] = {{5, kOwner, true}, {2, kOwner, true}, {1, kOwner, false}, {5, kOtherOwner, false}};
    for (const Row& r : rows) {
        create();
        // Joined in state 5 first, so that the owner's NoA is taken in the same way for each row.
        // The state under test is set afterwards, just before the beacon without a NoA.
        join();
        listen(0x3F);
        input(beacon(kOwner, noa_attr(3, 10, true, {{255, 25000, BI, 5000}})));
        ASSERT_EQ(2u, schedule().size());
        client_events.clear();
        vap->iv_state = r.state;
        input(beacon(r.from, capability_attr(0)));
        std::vector<uint32_t> raised;
        for (const auto& e : client_events)
            if (e.type == 8 || e.type == 4)
                raised.push_back((e.type << 8) | e.u.oppps);
        if (r.dropped) {
            // The window went from 10 to 0 as well, but that change raises no event, so a listener
            // learns of the drop through OppPS alone.
            EXPECT_EQ((std::vector<uint32_t>{8u << 8}), raised) << "OppPS off, nothing on the CTWindow";
            EXPECT_EQ(0, noa().oppps_ctwindow);
            EXPECT_EQ(0, noa().num_descriptors);
            EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_PRESENT);
            EXPECT_TRUE(schedule().empty());
            EXPECT_EQ(0, ic()->canpause_timeout);
        } else {
            EXPECT_TRUE(raised.empty()) << r.state;
            EXPECT_EQ(1, noa().num_descriptors) << r.state;
            EXPECT_EQ(2u, schedule().size()) << r.state;
        }
        destroy();
    }
}

TEST_F(ClientTest, BeaconMissKeepsOnlyOppPs)
{
    create();
    join();
    input(beacon(kOwner, noa_attr(3, 10, true, {{255, 25000, BI, 5000}})));
    ieee80211_mlme_event miss{};
    miss.type = IEEE80211_MLME_EVENT_BEACON_MISS;
    ieee80211_mlme_event other{};
    other.type = IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR;
    // An unrelated event goes in first, to show that the handler looks at the type and does not
    // empty the record on whatever the MLME delivers.
    ieee80211_mlme_deliver_event((ieee80211_mlme_priv*)vap->iv_mlme, &other);
    EXPECT_EQ(1, noa().num_descriptors) << "another event";
    ieee80211_mlme_deliver_event((ieee80211_mlme_priv*)vap->iv_mlme, &miss);
    // The byte was 21, window 10 with OppPS on. The window bits are cleared and bit 0 stays.
    EXPECT_EQ(0x01, noa().oppps_ctwindow);
    EXPECT_EQ(0, noa().num_descriptors);
    EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_PRESENT);
    EXPECT_TRUE(schedule().empty());
    // The same index again after the miss is taken: nothing was present.
    input(beacon(kOwner, noa_attr(3, 10, true, {{255, 25000, BI, 5000}})));
    // The miss cleared the present flag, and an index is compared just while a NoA is present.
    // Without that, index 3 would count as known and the client would stay without a schedule
    // after the owner came back.
    EXPECT_EQ(2u, schedule().size());
}

TEST_F(ClientTest, AfterHalfAnHourTheNextBeaconOfTheBssRebuilds)
{
    create();
    join();
    set_tsf(10 * BI);
    input(beacon(kOwner, noa_attr(3, 10, false)));
    ASSERT_EQ(11 * BI, first_request().start);
    // The two runs bracket the timer of 1,800,000 ms: 10 ms before its end the flag is still
    // clear, and 10 ms after it the flag is set. The timer marks the record stale, and the rebuild
    // waits for a beacon.
    plat::run_for_ms(1800000 - 10);
    EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_STALE);
    plat::run_for_ms(20);
    EXPECT_TRUE(client->noa_flags & P2P_CLIENT_NOA_STALE);
    // Moved far ahead so that a rebuilt window start, 1001 * BI, cannot be mistaken for the old
    // one at 11 * BI.
    set_tsf(1000 * BI);
    input(beacon(kOtherOwner, {}));
    EXPECT_EQ(11 * BI, first_request().start) << "another BSS's beacon: nothing";
    input(beacon(kOwner, noa_attr(3, 10, false)));
    EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_STALE);
    EXPECT_EQ(1001 * BI, first_request().start) << "rebuilt at the BSS's beacon, same index";
}

TEST_F(ClientTest, ATsfChangeRebuildsOnlyAScheduleThatHasSomething)
{
    create();
    join();
    set_tsf(10 * BI);
    // A marker in the first request. A rebuild would overwrite it, so finding 1 afterwards shows
    // that the empty schedule was not set up again.
    client->schedule->requests[0].start = 1;
    ieee80211_p2p_client_tsf_changed(vap);
    EXPECT_EQ(1u, first_request().start) << "nothing to rebuild";
    input(beacon(kOwner, noa_attr(3, 10, false)));
    ASSERT_EQ(11 * BI, first_request().start);
    // The owner's clock is now 40,000 us ahead of the local one. Local time 1,024,000 is 1,064,000
    // there, the owner's next TBTT is at 1,126,400, and in local time that is 1,086,400, which is
    // 11 * BI - 40,000.
    vap->iv_tsf_offset.direction = 0;
    vap->iv_tsf_offset.offset = 40000;
    ieee80211_p2p_client_tsf_changed(vap);
    EXPECT_EQ(11 * BI - 40000, first_request().start);
    // A station vap that is no client is left alone.
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA, IEEE80211_P2PCLI_VAP);
    ieee80211_p2p_client_tsf_changed(sta);
}

TEST_F(ClientTest, CanPauseIsHeldWhileTheClientFollowsAnOwnersAbsences)
{
    // The order of the rows matters. The third has to bring the value back from 220 to 0, and the
    // last clears the ready flag, which nothing sets again in this test.
    struct Row {
        const char* name;
        uint8_t ctwindow;
        int descriptors;
        bool ready;
        uint16_t expected;
    } rows[] = {
        {"CTWindow", 10, 0, true, 220},
        {"an absence", 0, 1, true, 220},
        {"neither", 0, 0, true, 0},
        {"not ready", 10, 1, false, 0},
    };
    create();
    join();
    uint8_t index = 0;
    for (const Row& r : rows) {
        if (!r.ready)
            vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
        std::vector<NoaDesc> d(r.descriptors, NoaDesc{255, 25000, BI, 5000});
        input(beacon(kOwner, noa_attr(++index, r.ctwindow, false, d)));
        EXPECT_EQ(r.expected, ic()->canpause_timeout) << r.name;
        EXPECT_EQ(r.expected, ic()->ic_p2p_cli_ps) << r.name;
    }
}

/* ---- events of the owner's frames --------------------------------------------------------------------- */

TEST_F(ClientTest, FramesOfTheBssAndOfTheDesiredGroupRaiseTheirEvents)
{
    // Types 1 and 2 are a beacon and a probe response of the BSS, 16 and 32 the same two frames
    // carrying the desired SSID. One frame can raise both kinds. The last two fields have three
    // values: 0 when the attribute is absent, 1 when it is present and clear, 2 when it is set.
    // The SSID has to match in length too, so "DIRECT-abc" raises nothing although its first nine
    // bytes agree.
    struct Row {
        const char* name;
        uint8_t fc0;
        const uint8_t* from;
        Bytes attrs;
        Bytes extra;
        std::string ssid;
        std::vector<uint32_t> types;
        uint32_t group_formation, selected_registrar;
    } rows[] = {
        {"BSS beacon, desired SSID, formation, registrar", 0x80, kOwner, capability_attr(0x40 | 0x01), wps_ie(1),
         "DIRECT-ab", {1, 16}, 2, 2},
        {"BSS probe response, formation clear, registrar 0", 0x50, kOwner, capability_attr(0x01), wps_ie(0),
         "DIRECT-ab", {2, 32}, 1, 1},
        {"other group's beacon, no capability, no registrar", 0x80, kOtherOwner, {}, wps_ie(), "DIRECT-ab", {16}, 0, 0},
        {"other SSID", 0x80, kOtherOwner, capability_attr(0x40), {}, "DIRECT-zz", {}, 0, 0},
        {"SSID longer by a byte", 0x50, kOtherOwner, capability_attr(0x40), {}, "DIRECT-abc", {}, 0, 0},
    };
    create();
    join();
    wlan_ssid_entry ssid{};
    ssid.len = 9;
    memcpy(ssid.ssid, "DIRECT-ab", 9);
    ASSERT_EQ(0, wlan_p2p_client_set_desired_ssid(client, &ssid));
    // 0x33 is 0x01 + 0x02 + 0x10 + 0x20, the four frame events, so OppPS and CTWindow changes stay
    // out of the recorded list.
    listen(0x33);
    for (const Row& r : rows) {
        client_events.clear();
        input(owner_frame(r.fc0, r.from, kBcast, cat({ssid_ie(r.ssid), p2p_ie(r.attrs), r.extra})));
        std::vector<uint32_t> types;
        for (const auto& e : client_events)
            types.push_back(e.type);
        EXPECT_EQ(r.types, types) << r.name;
        for (const auto& e : client_events) {
            // The match details belong to types 16 and 32. The events of the BSS itself carry
            // none.
            if (e.type < 16)
                continue;
            EXPECT_EQ(r.group_formation, e.u.ssid_match.in_group_formation) << r.name;
            EXPECT_EQ(r.selected_registrar, e.u.ssid_match.wps_selected_registrar) << r.name;
            EXPECT_EQ(0, memcmp(e.u.ssid_match.src_addr, r.from, 6)) << r.name;
        }
    }
}

TEST_F(ClientTest, WhatTheInputFilterLeavesAlone)
{
    create();
    join();
    listen(0x3F);
    const Bytes noa = noa_attr(3, 10, false);
    const Bytes whole = beacon(kOwner, noa);
    // The frames would otherwise set the record, so each row breaks one condition: the
    // destination, the current channel, the started state, or the length. The short frame has 20
    // bytes, less than the 24 of a management header.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        Bytes frame;
    } rows[] = {
        {"another address", [] {}, owner_frame(0x80, kOwner, kPeerA, cat({ssid_ie("DIRECT-ab"), p2p_ie(noa)}))},
        {"no current channel", [this] { ic()->ic_curchan = nullptr; }, beacon(kOwner, noa)},
        {"not started, not searching", [this] {
             vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_STARTED;
             // Registers the recorder again with a smaller mask. Without the bits 0x10 and 0x20
             // nobody is searching, and a vap that is not started then has no reason to look at
             // the frame.
             listen(0x0F);
         }, beacon(kOwner, noa)},
        {"shorter than a header", [] {}, Bytes(whole.begin(), whole.begin() + 20)},
    };
    for (const Row& r : rows) {
        client_events.clear();
        r.arrange();
        // A failed assertion inside listen() returns from listen() alone, so the test has to ask
        // for it here before going on.
        if (testing::Test::HasFatalFailure())
            return;
        EXPECT_EQ(0, input(r.frame)) << r.name;
        EXPECT_TRUE(client_events.empty()) << r.name;
        EXPECT_FALSE(client->noa_flags & P2P_CLIENT_NOA_PRESENT) << r.name;
        // Undoes what the row arranged: the channel, the vap's flags and the full mask, so the
        // next row differs from the normal case in one point again.
        ic()->ic_curchan = chan6;
        join();
        listen(0x3F);
    }
}

TEST_F(ClientTest, ActionFramesReachTheOsFromAnyBssAndNoaFramesOfTheBssUpdate)
{
    create();
    join();
    const Bytes noa_body = p2p_ie(noa_attr(6, 0, false, {{255, 25000, BI, 5000}}));
    // The row that updates comes last. Once set, the present flag stays, and the rows before it
    // expect it clear.
    struct Row {
        const char* name;
        Bytes frame;
        bool updates;
    } rows[] = {
        {"NoA of another BSS", p2p_action(kOtherOwner, vap->iv_myaddr, 0, noa_body), false},
        {"presence request of the BSS", p2p_action(kOwner, vap->iv_myaddr, 1, noa_body), false},
        {"NoA of the BSS without body", p2p_action(kOwner, vap->iv_myaddr, 0, {}), false},
        {"a public action frame", mgmt(0xD0, vap->iv_myaddr, kOtherOwner, kOtherOwner,
                                       Bytes{0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01}),
         false},
        {"NoA of the BSS", p2p_action(kOwner, kBcast, 0, noa_body), true},
    };
    for (const Row& r : rows) {
        os_events.clear();
        EXPECT_EQ(0, input(r.frame)) << r.name;
        // One event for each frame, whether or not the client uses the frame itself. Passing it up
        // does not depend on the BSS or on a body being there.
        ASSERT_EQ(1u, os_events.size()) << r.name;
        const ieee80211_p2p_event& e = os_events[0];
        EXPECT_EQ((uint32_t)IEEE80211_P2P_EVENT_RX_FRAME, e.type);
        EXPECT_EQ(0xD0, e.rx_frame.subtype);
        EXPECT_EQ(r.frame.size(), e.rx_frame.frame_len);
        // The transmitter address starts at byte 10 of the header, after two bytes of frame
        // control, two of duration and the six of the receiver address.
        EXPECT_EQ(0, memcmp(e.rx_frame.src_addr, r.frame.data() + 10, 6));
        // The signal value that input() puts in the receive status. The frequency below is that of
        // channel 6 in MHz.
        EXPECT_EQ(41, e.rx_frame.rssi);
        EXPECT_EQ(2437u, e.rx_frame.chan_freq);
        EXPECT_EQ(r.updates, (client->noa_flags & P2P_CLIENT_NOA_PRESENT) != 0) << r.name;
    }
    EXPECT_EQ(6, noa().index);
    EXPECT_EQ(1u, schedule().size());
}

/* ---- the output filter ----------------------------------------------------------------------------------- */

wbuf* out_buf(ieee80211_radio* ic, const Bytes& f, uint32_t tail)
{
    // The frame is placed so that exactly tail bytes lie between its end and the end of the
    // buffer. The position is counted back from buf_size, so it holds for whatever size the
    // allocator gave.
    wbuf* b = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, (uint32_t)f.size() + tail + 64);
    EXPECT_NE(nullptr, b);
    b->data = b->buf_start + b->buf_size - tail - f.size();
    memcpy(b->data, f.data(), f.size());
    b->pktlen = (uint16_t)f.size();
    return b;
}
Bytes bytes_of(wbuf* b) { return Bytes(b->data, b->data + b->pktlen); }

TEST_F(ClientTest, AssociationAndProbeRequestsEndWithAnEmptyP2pElement)
{
    create();
    join();
    // The vendor id, a length of 4, the three bytes of the OUI and the type 9. No attributes
    // follow, so the filter needs six bytes of room.
    const Bytes p2p = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};
    // A tail of 6 just fits the element and a tail of 5 does not, in which case the request goes
    // out as it was. The two data frames have the same subtype bits as the two requests (0x08
    // against 0x00, 0x48 against 0x40), so the filter has to compare the frame type as well.
    struct Row {
        const char* name;
        uint8_t fc0;
        uint32_t tail;
        bool appended;
    } rows[] = {
        {"association request", 0x00, 6, true},
        {"probe request", 0x40, 64, true},
        {"association request, one byte short", 0x00, 5, false},
        {"reassociation request", 0x20, 64, false},
        {"authentication", 0xB0, 64, false},
        {"data frame with subtype bits 0", 0x08, 64, false},
        {"null data", 0x48, 64, false},
    };
    for (const Row& r : rows) {
        const Bytes f = mgmt(r.fc0, kOwner, vap->iv_myaddr, kOwner, cat({ssid_ie("DIRECT-ab"), rates_ie(kOfdmRates)}));
        wbuf* b = out_buf(ic(), f, r.tail);
        // The room behind the frame gets a known pattern, so a write past the end is noticed even
        // when the packet length was left alone.
        memset(b->data + f.size(), 0xEE, r.tail);
        // The result is 0 in both cases: lacking room for the element is not an error and does not
        // stop the frame.
        EXPECT_EQ(0, ieee80211_p2p_client_output_filter(b, vap->iv_bss, b, 0)) << r.name;
        EXPECT_EQ(r.appended ? cat({f, p2p}) : f, bytes_of(b)) << r.name;
        if (!r.appended) {
            EXPECT_EQ(0xEE, b->data[f.size()]) << r.name << ": nothing written past the frame";
        }
        MpWbufFree(b);
    }
    const Bytes f = mgmt(0x40, kOwner, vap->iv_myaddr, kOwner, {});
    wbuf* b = out_buf(ic(), f, 64);
    // A probe request with plenty of room, so the missing node is what makes the filter refuse it.
    // The caller still owns the buffer and frees it.
    EXPECT_EQ((int)0xC000000D, ieee80211_p2p_client_output_filter(b, nullptr, b, 0)) << "no node";
    MpWbufFree(b);
}

}  // namespace
}  // namespace umac_test
