// The group owner's notice of absence, power-save machine and settings on
// the fake radio's TSF: absences from the resource manager and the OS as
// requests, the NoA attribute and the two action frames (read back by
// tshark), the beacon cycle with CTWindow, opportunistic power save and
// one-shot absences, a missed beacon, vap up and down; CTWindow, OppPS and
// absence validation, continuous absences rebased, the TSF offset.
#include <gtest/gtest.h>

#include "tests/umac/p2p_go_fixture.h"
#include "tests/umac/p2p_tshark.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/power/ieee80211_power.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

constexpr uint64_t kBi = 102400;
// Tests begin 99400 us before TBTT 41, which leaves room to set things up before the beacon cycle
// starts.
constexpr uint64_t kT0 = 40 * kBi + 3000;   // 3 ms after a TBTT

// Each test starts with an owner created at kT0 on a started vap, no vap-up event delivered and
// the frame list drained; a test that wants the machine to run sends IEEE80211_VAP_UP itself.
class GoPs : public GoTest {
protected:
    void SetUp() override
    {
        GoTest::SetUp();
        fake().tsf64 = kT0;
        create();
        start_vap();
        ASSERT_NE(nullptr, ps());
        ps()->bintval_us = (uint32_t)kBi;
        sent();
    }
    // Stations associated and asleep.
    void stations(uint16_t assoc, uint16_t asleep)
    {
        // The counters change without an event, so the machine acts on them when it next evaluates
        // them, after a beacon or a CTWindow; mlme() makes it look at once.
        vap->iv_sta_assoc = assoc;
        vap->iv_ps_sta = asleep;
    }
    void mlme(uint32_t type)
    {
        ieee80211_mlme_event ev{};
        ev.type = type;
        ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
        settle();
    }
    // Strictly after the present: at TBTT 41 exactly this gives 42, so a test takes the value
    // before moving to it.
    uint64_t next_tbtt() { return (fake().tsf64 / kBi + 1) * kBi; }
    bool paused() const { return (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) != 0; }
    int nwsleep() const { return vap->iv_power ? vap->iv_power->ip_nwsleep_count : -1; }
    // The Notice of Absence frames sent since the last look.
    std::vector<Bytes> noa_frames()
    {
        std::vector<Bytes> out;
        // An action frame (0xD0) whose body, after the 24-byte header, opens with the vendor
        // category 127; byte 29 follows the OUI and its type, and 0 there is Notice of Absence,
        // where a Presence Response has 2. Other frames taken by sent() are dropped here.
        for (const Bytes& f : sent())
            if (f.size() > 30 && f[0] == 0xD0 && f[24] == 127 && f[29] == 0)
                out.push_back(f);
        return out;
    }
};

ieee80211_resmgr_noa_schedule rm(uint8_t count, uint32_t start, uint32_t dur, uint32_t intv, uint32_t prio = 1)
{
    ieee80211_resmgr_noa_schedule s{};
    s.count = count;
    s.priority = prio;
    s.start = start;
    s.duration = dur;
    s.interval = intv;
    return s;
}

/* ---- notice of absence --------------------------------------------------------------------------------- */

TEST_F(GoPs, AResourceManagerAbsenceBecomesAOneShotWithLeadAndTail)
{
    // A known lead fixes the expected numbers: the start moves 150 us earlier to S - 150 and the
    // duration grows to 30000 + 5500 + 150 = 35650, so the absence ends 5500 us after the
    // manager's own end.
    ic()->ic_p2p_noa_lead_us = 150;
    const uint32_t S = (uint32_t)kT0 + 50000, D = 30000;
    ieee80211_resmgr_noa_schedule s = rm(1, S, D, 0);
    p2p_go_resmgr_noa_event_cb(go, &s, 1);
    ASSERT_EQ(1u, ps()->num_requests);
    const auto& r = ps()->requests[0];
    EXPECT_EQ(0u, r.type);
    EXPECT_EQ(1, r.count);
    EXPECT_EQ(S - 150, r.start);
    EXPECT_EQ(D + 5500 + 150, r.duration);
    EXPECT_EQ(1, ps()->noa.num_descriptors);
    EXPECT_EQ(1u, noa_frames().size()) << "one Notice of Absence";
    // Four records: the most taken.
    ieee80211_resmgr_noa_schedule four[4] = {rm(1, S, D, 0), rm(1, S, D, 0, 2), rm(1, S, D, 0, 3), rm(1, S, D, 0, 4)};
    p2p_go_resmgr_noa_event_cb(go, four, 4);
    ASSERT_EQ(4u, ps()->num_requests);
    EXPECT_EQ(4, ps()->noa.num_descriptors);
    EXPECT_EQ(1u, noa_frames().size());
    p2p_go_resmgr_noa_event_cb(go, &s, 1);
    ASSERT_EQ(1u, ps()->num_requests);
    noa_frames();
    // Five records: refused, nothing changes.
    ieee80211_resmgr_noa_schedule five[5] = {rm(1, S, D, 0), rm(1, S, D, 0), rm(1, S, D, 0), rm(1, S, D, 0),
                                             rm(1, S, D, 0)};
    const uint8_t index = ps()->noa.index;
    p2p_go_resmgr_noa_event_cb(go, five, 5);
    EXPECT_EQ(1u, ps()->num_requests);
    EXPECT_EQ(index, ps()->noa.index);
    EXPECT_TRUE(noa_frames().empty());
    // None: every absence withdrawn, still announced.
    p2p_go_resmgr_noa_event_cb(go, nullptr, 0);
    EXPECT_EQ(0u, ps()->num_requests);
    EXPECT_EQ(0, ps()->noa.num_descriptors);
    EXPECT_EQ(1u, noa_frames().size());
}

// The radio's off-channel NoA switch, as the owner finds it when it is
// made, decides whether the resource manager's trips off the channel (a
// scan's) reach it: with it on, the owner announces each trip as a one-shot
// absence; with it off, nothing.
TEST_F(GoPs, TheOffChannelNoaSwitchLetsTheResourceManagerAnnounceItsTripsAway)
{
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        // The switch is read at creation, so each round makes a new owner after destroying the
        // last; the interval must then be set again and earlier frames drained.
        destroy();
        ic()->ic_p2p_offchan_noa = on ? 1 : 0;
        create();
        start_vap();
        ps()->bintval_us = (uint32_t)kBi;
        sent();
        ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
        ASSERT_NE(nullptr, priv);
        priv->rv_state = VAP_ACTIVE;
        ic()->ic_resmgr->rm_offchan_estimate = 30;
        EXPECT_EQ(on ? 1 : 0, ieee80211_rm_send_noa_for_active_go(ic()->ic_resmgr, 1));
        ASSERT_EQ(on ? 1u : 0u, ps()->num_requests);
        EXPECT_EQ(on ? 1u : 0u, noa_frames().size()) << "a Notice of Absence for the trip";
        if (!on)
            continue;
        EXPECT_EQ(1, ps()->requests[0].count) << "one-shot";
        // The 30 ms estimate gets 20 ms more, then the 5500 us tail and the lead: with a lead of
        // 150 that would be 55650 us.
        EXPECT_EQ((30u + 20u) * 1000u + 5500u + ic()->ic_p2p_noa_lead_us, ps()->requests[0].duration);
        EXPECT_EQ(1, ieee80211_rm_send_noa_for_active_go(ic()->ic_resmgr, 0));
        EXPECT_EQ(0u, ps()->num_requests) << "back on the channel, the absence ends";
    }
}

TEST_F(GoPs, OsAbsencesFollowTheNextTbtt)
{
    struct Row {
        const char* name;
        std::vector<ieee80211_p2p_go_os_noa_entry> entries;
        int result;
        // Priorities follow the entry's position, not its place among the accepted ones: when the
        // second of three is skipped, the third still gets 3.
        std::vector<uint8_t> priorities;
        uint64_t lead_us = 4000;   // before a TBTT: under 5000 the reference is the one after
        // TBTTs are counted in units of kBi from TSF 0; with the default lead of 4000, TBTT 41 is
        // too near and 42 is the base.
        uint64_t base_tbtt = 42;
    } rows[] = {
        {"one continuous", {{255, 0, 10, 20}}, 0, {1}},
        {"the middle one of three has no duration", {{255, 0, 10, 20}, {255, 0, 30, 0}, {3, 0, 50, 10}}, 0, {1, 3}},
        {"four entries", {{1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}}, (int)0xFFFFFFFF, {}},
        {"5000 us before a TBTT: that TBTT", {{255, 0, 10, 20}}, 0, {1}, 5000, 41},
        {"4999 us before a TBTT: the one after", {{255, 0, 10, 20}}, 0, {1}, 4999, 42},
    };
    for (const Row& r : rows) {
        fake().tsf64 = 40 * kBi + kBi - r.lead_us;
        // The rows share one owner, so a refusal must leave the previous row's requests in place:
        // two of them before the four-entry row.
        const uint32_t before = ps()->num_requests;
        EXPECT_EQ(r.result, wlan_p2p_GO_set_noa_schedule(go, (uint32_t)r.entries.size(), r.entries.data())) << r.name;
        if (r.result != 0) {
            EXPECT_EQ(before, ps()->num_requests) << r.name;
            continue;
        }
        const uint32_t base = (uint32_t)(r.base_tbtt * kBi);
        ASSERT_EQ(r.priorities.size(), ps()->num_requests) << r.name;
        for (size_t i = 0; i < r.priorities.size(); i++)
            EXPECT_EQ(r.priorities[i], ps()->requests[i].priority) << r.name;
        const auto& q = ps()->requests[0];
        EXPECT_EQ(255, q.count) << r.name;
        EXPECT_EQ(20000u, q.duration);
        EXPECT_EQ((uint32_t)kBi, q.interval);
        EXPECT_EQ(base + 10000, q.start) << "10 ms after a TBTT at least 5000 us ahead";
    }
}

TEST_F(GoPs, TheNoaAttributeAndTheFramesAsBuilt)
{
    // CTWindow and OppPS alone: 5 bytes, 0x8A.
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_CTWINDOW, 10));
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1));
    ASSERT_EQ(5, go->noa_attr_len);
    // 0x8A is the OppPS bit 0x80 with CTWindow 10 (0x0A) below it; the length 2 counts the index
    // and this byte.
    EXPECT_EQ((Bytes{12, 2, 0, ps()->noa.index, 0x8A}), Bytes(go->noa_attr, go->noa_attr + 5));
    EXPECT_TRUE(noa_frames().empty()) << "CTWindow and OppPS changes send no frame";
    // Four descriptors: 57 bytes, and one Notice of Absence to broadcast.
    std::vector<ieee80211_p2p_go_schedule_req> reqs;
    for (uint8_t i = 0; i < 4; i++)
        reqs.push_back({0, (uint8_t)(i + 1), 1, 1000u + i, 0, (uint32_t)kT0 + 100000u * (i + 1)});
    ASSERT_EQ(0, wlan_p2p_GO_ps_set_noa_schedule(ps(), 4, reqs.data()));
    // 3 bytes of attribute header, 2 of index and window, and 4 descriptors of 13 bytes (count 1,
    // duration 4, interval 4, start 4): 3 + 2 + 52.
    EXPECT_EQ(57, go->noa_attr_len);
    const auto noa = noa_frames();
    ASSERT_EQ(1u, noa.size());
    EXPECT_TRUE(std::equal(kBcast, kBcast + 6, noa[0].begin() + 4));
    EXPECT_EQ((Bytes{127, 0x50, 0x6F, 0x9A, 0x09, 0, 0, 0xDD, 4 + 57, 0x50, 0x6F, 0x9A, 0x09}),
              Bytes(noa[0].begin() + 24, noa[0].begin() + 37));
    // A Presence Request: a Presence Response with its token, Status 0 and the NoA.
    const Bytes req = mgmt(0xD0, vap->iv_myaddr, kPeerA, vap->iv_myaddr,
                           cat({Bytes{127, 0x50, 0x6F, 0x9A, 0x09, 1, 0x44}, p2p_ie({12, 2, 0, 0, 0})}));
    EXPECT_EQ(0, input(req));
    const auto out = sent();
    ASSERT_EQ(1u, out.size());
    const Bytes& resp = out[0];
    EXPECT_TRUE(std::equal(kPeerA, kPeerA + 6, resp.begin() + 4));
    // The extra 4 bytes are the Status attribute 0, 1, 0, 0 (ID, two length bytes, status), which
    // precedes the absence attribute, so the element length is 65.
    EXPECT_EQ((Bytes{127, 0x50, 0x6F, 0x9A, 0x09, 2, 0x44, 0xDD, 4 + 4 + 57, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 0}),
              Bytes(resp.begin() + 24, resp.begin() + 41));
    EXPECT_EQ(1u, events.size()) << "the request is reported too";
    if (!tshark_present())
        GTEST_SKIP() << "tshark not installed";
    const TsharkDecode d = tshark_decode({noa[0], resp},
                                         "-e wifi_p2p.action.subtype -e wifi_p2p.action.dialog_token "
                                         "-e wifi_p2p.status -e wifi_p2p.noa.index -e wifi_p2p.noa.params.opp_ps "
                                         "-e wifi_p2p.noa.params.ctwindow -e wifi_p2p.noa.count_type "
                                         "-e wifi_p2p.noa.duration");
    EXPECT_EQ("", d.bad);
    ASSERT_EQ(2u, d.lines.size());
    const std::string idx = std::to_string(ps()->noa.index);
    // Fields are split by '|' and repeats by commas; the empty third field is the status, which a
    // Notice of Absence does not carry, and token 0x44 reads as 68 in the second line.
    EXPECT_EQ("0|0||" + idx + "|1|10|1,1,1,1|1000,1001,1002,1003", d.lines[0]);
    EXPECT_EQ("2|68|0|" + idx + "|1|10|1,1,1,1|1000,1001,1002,1003", d.lines[1]);
}

/* ---- the machine --------------------------------------------------------------------------------------- */

TEST_F(GoPs, VapUpAndDownSwitchTheDevicesBeaconHandling)
{
    // Up is recorded as operation 0 and down as operation 1, each with the vap's unit bit. Coming
    // up with neither OppPS nor an absence leaves the machine in its initial state; the setting
    // made afterwards starts it.
    vap_event(IEEE80211_VAP_UP);
    const uint32_t bit = 1u << vap->iv_unit;
    ASSERT_EQ(1u, ocs_calls.size());
    EXPECT_EQ((0u << 16) | bit, ocs_calls[0]);
    EXPECT_EQ(GO_PS_INIT, state()) << "nothing in use yet";
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1);
    settle();
    EXPECT_EQ(GO_PS_TSF_RESYNC, state());
    vap_event(IEEE80211_VAP_DOWN);
    ASSERT_EQ(2u, ocs_calls.size());
    EXPECT_EQ((1u << 16) | bit, ocs_calls[1]);
    EXPECT_EQ(GO_PS_INIT, state());
    EXPECT_EQ(0u, ps()->ps_running);
}

TEST_F(GoPs, OppPsWithACtWindowDozesAfterItWhileTheStationSleeps)
{
    vap_event(IEEE80211_VAP_UP);
    stations(1, 1);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_CTWINDOW, 10);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1);
    settle();
    ASSERT_EQ(GO_PS_TSF_RESYNC, state());
    // Going round twice shows that the doze ends by itself at the TBTT and the cycle starts anew.
    // The -250 checks sit one tsf_to step before an edge, so an edge that comes a step early
    // fails; CTWindow 10 is 10 * 1024 = 10240 us.
    for (int cycle = 0; cycle < 2; cycle++) {
        const uint64_t tbtt = next_tbtt();
        tsf_to(tbtt);
        EXPECT_EQ(GO_PS_TX_BCN, state());
        EXPECT_FALSE(paused()) << "awake for the beacon";
        beacon_sent();
        EXPECT_EQ(GO_PS_CTWIN, state());
        tsf_to(tbtt + 10240 - 250);
        EXPECT_EQ(GO_PS_CTWIN, state()) << "until TBTT + 10240";
        tsf_to(tbtt + 10240);
        EXPECT_EQ(GO_PS_DOZE, state());
        EXPECT_TRUE(paused());
        EXPECT_EQ(1, nwsleep());
        tsf_to(tbtt + kBi - 250);
        EXPECT_EQ(GO_PS_DOZE, state()) << "to the next TBTT";
    }
    // The station awake: opportunistic power save to the TBTT.
    stations(1, 0);
    const uint64_t tbtt = next_tbtt();
    tsf_to(tbtt);
    EXPECT_FALSE(paused());
    EXPECT_EQ(0, nwsleep());
    beacon_sent();
    tsf_to(tbtt + 10240);
    EXPECT_EQ(GO_PS_OPP_PS, state());
    tsf_to(tbtt + 30000);
    EXPECT_EQ(GO_PS_OPP_PS, state());
    // Asleep again: doze at once.
    stations(1, 1);
    mlme(IEEE80211_MLME_EVENT_STA_ENTER_PS);
    EXPECT_EQ(GO_PS_DOZE, state());
    EXPECT_TRUE(paused());
}

// With CTWindow 0 there is no window: straight to doze (or to opportunistic
// power save while a station is awake) once the beacon is out.
TEST_F(GoPs, OppPsWithoutACtWindowDozesRightAfterTheBeacon)
{
    // Debug output must be on, or the search through debug_lines at the end would find nothing
    // whatever states were passed.
    enable_debug(IEEE80211_MSG_P2P);
    vap_event(IEEE80211_VAP_UP);
    stations(1, 1);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_CTWINDOW, 0);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1);
    settle();
    uint64_t tbtt = next_tbtt();
    tsf_to(tbtt);
    EXPECT_EQ(GO_PS_TX_BCN, state());
    beacon_sent();
    EXPECT_EQ(GO_PS_DOZE, state()) << "no CTWindow to wait out";
    EXPECT_TRUE(paused());

    stations(1, 0);
    tbtt = next_tbtt();
    tsf_to(tbtt);
    beacon_sent();
    EXPECT_EQ(GO_PS_OPP_PS, state());
    for (const std::string& line : fake().debug_lines)
        EXPECT_EQ(std::string::npos, line.find("CTWin duration is zero")) << "never in the window state";
}

TEST_F(GoPs, AMissingBeaconReportSendsTheMachineToResync)
{
    vap_event(IEEE80211_VAP_UP);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1);
    // No beacon_sent() follows, so the machine waits in TX_BCN until 8000 us after the TBTT and
    // then gives up the cycle; resync leads it back in at the next TBTT.
    const uint64_t tbtt = next_tbtt();
    tsf_to(tbtt);
    EXPECT_EQ(GO_PS_TX_BCN, state());
    tsf_to(tbtt + 8000 - 250);
    EXPECT_EQ(GO_PS_TX_BCN, state());
    tsf_to(tbtt + 8000);
    EXPECT_EQ(GO_PS_TSF_RESYNC, state());
    tsf_to(tbtt + kBi);
    EXPECT_EQ(GO_PS_TX_BCN, state()) << "the next TBTT again";
}

TEST_F(GoPs, AOneShotAbsenceSuspendsBeaconsAndTheTbttTimerUntilItsEnd)
{
    vap_event(IEEE80211_VAP_UP);
    const uint64_t tbtt = next_tbtt();
    // The absence runs from 20000 to 170000 us after the TBTT, so it covers the next TBTT at
    // 102400 and ends before the one at 204800; a shorter one would not show that the beacon cycle
    // is held back.
    const uint32_t start = (uint32_t)(tbtt + 20000), dur = 150000;
    ieee80211_p2p_go_schedule_req one = {0, 1, 1, dur, 0, start};
    ASSERT_EQ(0, wlan_p2p_GO_ps_set_noa_schedule(ps(), 1, &one));
    settle();
    EXPECT_EQ(GO_PS_TSF_RESYNC, state()) << "started by the absence";
    tsf_to(tbtt);
    beacon_sent();   // the new set reaches the presence schedule
    EXPECT_EQ(GO_PS_ACTIVE, state());
    tsf_to(start);
    EXPECT_EQ(GO_PS_DOZE, state());
    EXPECT_EQ(1, vap->iv_beacon_suspend);
    EXPECT_EQ(0u, ps()->timers[P2P_GO_PS_TIMER_TBTT].running) << "no TBTT during a one-shot";
    EXPECT_TRUE(paused());
    tsf_to(tbtt + kBi + 1000);
    EXPECT_EQ(GO_PS_DOZE, state()) << "no beacon cycle inside it";
    tsf_to(start + dur);
    EXPECT_EQ(GO_PS_ACTIVE, state());
    EXPECT_EQ(0, vap->iv_beacon_suspend);
    EXPECT_EQ(1u, ps()->timers[P2P_GO_PS_TIMER_TBTT].running);
    EXPECT_FALSE(paused());
    EXPECT_EQ(0u, ps()->oneshot_noa);
}

// A one-shot absence with OppPS and a CTWindow ends in the CTWindow only when
// it ends inside it; past it a station awake keeps the owner in OPP_PS.
TEST_F(GoPs, AOneShotAbsenceEndsInTheCtWindowOnlyInsideIt)
{
    struct Row {
        const char* what;
        // Microseconds after the first TBTT that falls inside the absence; the window of 10 TU
        // closes at 10240, so 5000 lies inside it and 30000 outside.
        uint32_t end_after_tbtt;
        uint8_t state;
    } rows[] = {
        {"ends inside the CTWindow", 5000, GO_PS_CTWIN},
        {"ends past the CTWindow", 30000, GO_PS_OPP_PS},
    };
    vap_event(IEEE80211_VAP_UP);
    stations(1, 0);
    ASSERT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_CTWINDOW, 10));
    ASSERT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1));
    settle();
    for (const Row& r : rows) {
        const uint64_t tbtt = next_tbtt();
        const uint32_t start = (uint32_t)(tbtt + 20000), end = (uint32_t)(tbtt + kBi + r.end_after_tbtt);
        ieee80211_p2p_go_schedule_req one = {0, 1, 1, end - start, 0, start};
        ASSERT_EQ(0, wlan_p2p_GO_ps_set_noa_schedule(ps(), 1, &one));
        // A new set is taken up at a beacon, so one has to pass before start.
        tsf_to(tbtt);
        beacon_sent();
        tsf_to(start);
        ASSERT_EQ(GO_PS_DOZE, state()) << r.what;
        tsf_to(end);
        EXPECT_EQ(r.state, state()) << r.what;
        EXPECT_EQ(0u, ps()->oneshot_noa) << r.what;
        // No beacon is reported for this TBTT, so the wait passes the 8000 us limit and the next
        // row begins from a resync, 72400 us before its own TBTT.
        tsf_to(next_tbtt() + 30000);
    }
}

TEST_F(GoPs, DeletingAGroupOwnerAsleepLeavesTheVapAwake)
{
    vap_event(IEEE80211_VAP_UP);
    stations(1, 1);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1);
    const uint64_t tbtt = next_tbtt();
    tsf_to(tbtt);
    beacon_sent();
    ASSERT_EQ(GO_PS_DOZE, state());
    ASSERT_TRUE(paused());
    ieee80211_vap* v = vap;
    const int suspend = v->iv_beacon_suspend;
    ieee80211_p2p_go_power_vdettach(go->go_ps);
    // The machine is gone; clearing the pointer keeps the teardown's deletion of the owner from
    // detaching it again, and from here ps() and state() cannot be used.
    go->go_ps = nullptr;
    EXPECT_FALSE(v->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) << "unpaused on the way out";
    EXPECT_EQ(0, v->iv_power ? v->iv_power->ip_nwsleep_count : 0);
    EXPECT_EQ(suspend, v->iv_beacon_suspend);
}

/* ---- settings ------------------------------------------------------------------------------------------ */

TEST_F(GoPs, CtWindowValues)
{
    // The rows build on each other, since each request is compared with the value stored before
    // it. 128 does not fit the field's seven bits; 110 TU exceeds the 100 TU interval and is
    // stored as 100, and because the comparison uses the 110 asked for, asking again counts as a
    // change.
    struct Row {
        uint32_t set;
        int result;
        uint32_t stored;
        int index_step;
    } rows[] = {
        {128, (int)P2P_GO_INVALID_PARAM, 0, 0},
        {10, 0, 10, 1},
        {10, 0, 10, 0},     // the same again: no change
        {110, 0, 100, 1},   // at or over the beacon interval: truncated
        {110, 0, 100, 1},   // 110 differs from the stored 100: numbered again
    };
    for (const Row& r : rows) {
        const uint8_t index = ps()->noa.index;
        EXPECT_EQ(r.result, wlan_p2p_GO_ps_set_CtWin(ps(), r.set)) << r.set;
        // The stored byte keeps the window one bit up, 10 as 20, unlike the attribute sent, where
        // it is the low seven bits.
        EXPECT_EQ(r.stored, (uint32_t)(ps()->noa.oppps_ctwindow >> 1)) << r.set;
        EXPECT_EQ((uint8_t)(index + r.index_step), ps()->noa.index) << r.set;
    }
    EXPECT_EQ(GO_PS_INIT, state()) << "a CTWindow alone never starts power save";
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, ieee80211_p2p_go_power_set_param(ps(), 3, 1));
}

TEST_F(GoPs, OppPsStartsAndStopsTheMachineOnlyOnAnUpVap)
{
    wlan_p2p_GO_ps_set_Opp_Ps(ps(), 1);
    settle();
    EXPECT_EQ(GO_PS_INIT, state()) << "vap down: nothing";
    // Switched off again before the vap comes up, so that the start seen below comes from the
    // setting and not from the up event.
    wlan_p2p_GO_ps_set_Opp_Ps(ps(), 0);
    vap_event(IEEE80211_VAP_UP);
    wlan_p2p_GO_ps_set_Opp_Ps(ps(), 1);
    settle();
    EXPECT_EQ(GO_PS_TSF_RESYNC, state()) << "STARTED";
    EXPECT_EQ(1u, ps()->ps_running);
    wlan_p2p_GO_ps_set_Opp_Ps(ps(), 0);
    settle();
    EXPECT_EQ(GO_PS_INIT, state()) << "STOPPED";
    EXPECT_EQ(0, go->noa_attr_len) << "the machine's stop removes the attribute";
}

TEST_F(GoPs, AbsenceRequestsAreValidated)
{
    // A periodic absence must be shorter than its interval, and count times interval must stay
    // below 0x7FFFFFFF: 2 * 0x3FFFFFFF = 0x7FFFFFFE passes, while 1 * 0x7FFFFFFF and 100 *
    // 30000000 = 3000000000 do not. A one-shot has no period to fit in, so its duration may exceed
    // its interval. A request of type 1, presence, is refused here.
    struct Row {
        const char* name;
        ieee80211_p2p_go_schedule_req req;
        int result;
    } rows[] = {
        {"periodic, duration = interval", {0, 1, 3, 50000, 50000, 0}, (int)P2P_GO_INVALID_PARAM},
        {"periodic, duration one below the interval", {0, 1, 3, 49999, 50000, 0}, 0},
        {"one-shot of any duration", {0, 1, 1, 500000, 0, 0}, 0},
        {"100 x 30000000", {0, 1, 100, 1000, 30000000, 0}, (int)P2P_GO_INVALID_PARAM},
        {"2 x 0x3FFFFFFF: the largest product", {0, 1, 2, 1000, 0x3FFFFFFF, 0}, 0},
        {"one-shot, interval 0x7FFFFFFF", {0, 1, 1, 1000, 0x7FFFFFFF, 0}, (int)P2P_GO_INVALID_PARAM},
        {"presence", {1, 1, 255, 1000, 100000, 0}, (int)P2P_GO_INVALID_PARAM},
        {"continuous", {0, 1, 255, 1000, 100000, 0}, 0},
    };
    for (const Row& r : rows) {
        const uint8_t index = ps()->noa.index;
        EXPECT_EQ(r.result, wlan_p2p_GO_ps_set_noa_schedule(ps(), 1, &r.req)) << r.name;
        EXPECT_EQ(r.result == 0 ? (uint8_t)(index + 1) : index, ps()->noa.index) << r.name;
    }
}

TEST_F(GoPs, AContinuousAbsenceIsRebasedOnceItsStartGrowsOld)
{
    vap_event(IEEE80211_VAP_UP);
    // This is 23000 us past a TBTT. Period starts keep that offset, so the latest one before a
    // TBTT lies 102400 - 23000 = 79400 us ahead of it, which meets the bounds checked at the end.
    const uint32_t start = (uint32_t)kT0 + 20000;
    ieee80211_p2p_go_schedule_req c = {0, 1, 255, 20000, (uint32_t)kBi, start};
    ASSERT_EQ(0, wlan_p2p_GO_ps_set_noa_schedule(ps(), 1, &c));
    // Drains the announcement of the set itself, so the last check sees what the rebase sent.
    noa_frames();
    const uint64_t tbtt = next_tbtt();
    tsf_to(tbtt);
    beacon_sent();
    EXPECT_EQ(0u, ps()->noa_pending);
    // The rebase falls due 0x7C000000 us after the start, short of 0x80000000, half the 32-bit
    // range, beyond which a wrapping comparison reads a past start as a future one. The clock then
    // jumps in one call, as steps of 250 us would number over eight million.
    const uint32_t next_change = ps()->cont_next_change;
    const uint8_t index = ps()->noa.index;
    // Far ahead: past the rebase time, then the next beacon.
    kel_fake::advance_tsf(ic(), 0, 0x7C000000ull + 2 * kBi);
    settle();
    tsf_to(next_tbtt());
    beacon_sent();
    const uint32_t tb = ps()->curr_tbtt;
    ASSERT_GT(tb, next_change);
    EXPECT_EQ((uint8_t)(index + 1), ps()->noa.index);
    const uint32_t s = ps()->requests[0].start;
    EXPECT_LE(s, tb);
    EXPECT_LT(tb - s, (uint32_t)kBi) << "the latest period start at or before the TBTT";
    EXPECT_EQ(0u, (s - start) % (uint32_t)kBi) << "on the same period grid";
    EXPECT_EQ(s, ps()->noa.descriptors[0].start_time);
    EXPECT_EQ(s + 0x7C000000u, ps()->cont_next_change);
    EXPECT_TRUE(noa_frames().empty()) << "no frame for a rebase";
}

TEST_F(GoPs, ATsfOffsetChangeMovesEveryAnnouncedStart)
{
    ieee80211_p2p_go_schedule_req c = {0, 1, 255, 20000, (uint32_t)kBi, (uint32_t)kT0 + 20000};
    ASSERT_EQ(0, wlan_p2p_GO_ps_set_noa_schedule(ps(), 1, &c));
    ieee80211_p2p_go_noa_record before{}, after{};
    ASSERT_EQ(0, wlan_p2p_GO_get_noa(go, &before));
    // The notice is in TU and the stored offset in us: 2 * 1024 = 2048, which is added to the
    // start and numbered as a new set.
    tsf_offset_notice(2);
    ASSERT_EQ(0, wlan_p2p_GO_get_noa(go, &after));
    EXPECT_EQ(before.desc[0].start + 2048, after.desc[0].start);
    EXPECT_EQ((uint8_t)(before.index + 1), after.index);
    EXPECT_EQ(2048u, ps()->tsf_offset);
    // A repeat of the same offset must not renumber, or peers would take an unchanged schedule for
    // a new one.
    tsf_offset_notice(2);
    ieee80211_p2p_go_noa_record again{};
    wlan_p2p_GO_get_noa(go, &again);
    EXPECT_EQ(after.index, again.index) << "the same offset: nothing";
}

}  // namespace
}  // namespace umac_test
