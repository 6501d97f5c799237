// The Wi-Fi Direct client's power machine on the client fixture: where START
// leads, the CTWindow's end after each TBTT under OppPS (the TSF moved by
// hand, the machine's events delivered), the pending PM=1 null frame holding
// the BSS node, the absences from the schedule (the software beacon miss held
// off only for a one-shot one), sleep (force pause, network sleep by mode)
// and the U-APSD trigger when the owner returns.
#include <gtest/gtest.h>

#include "tests/umac/p2p_client_fixture.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client_power.h"
#include "umac/power/ieee80211_power.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

constexpr uint32_t BI = 100 * 1024;

class ClientPowerTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        create();
        join();
        ps = client->power;
        ASSERT_NE(nullptr, ps);
    }
    uint8_t state() { settle(); return ieee80211_sm_current_state(ps->sm); }
    void vap_up()
    {
        ieee80211_vap_event ev{IEEE80211_VAP_UP};
        ieee80211_vap_notify_event_handlers(vap, &ev);
        settle();
    }
    // The owner's OppPS and CTWindow as its frames or the OS give them.
    void oppps(bool on, uint32_t ctwindow_tu)
    {
        ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_CTWINDOW, ctwindow_tu));
        ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_OPPPS, on ? 1 : 0));
        settle();
    }
    // A completion the transmit path reports for a frame of the vap.
    void completion(uint32_t type, uint32_t status, Bytes hdr = {})
    {
        if (hdr.empty())
            hdr = mgmt(0x48, kOwner, vap->iv_myaddr, kOwner, {});
        ieee80211_txrx_event ev{type, hdr.data(), status};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
        settle();
    }
    bool node_paused() { return ieee80211_node_is_paused(vap->iv_bss) != 0; }
    bool force_paused() { return (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) != 0; }
    // A null frame with PM=1 on its way out through the output filter.
    void pending_ps_null()
    {
        const Bytes f = mgmt(0x48, kOwner, vap->iv_myaddr, kOwner, {});
        wbuf* b = MpWbufAlloc(ic()->ic_osdev, WBUF_TX_MGMT, 64);
        memcpy(b->data, f.data(), f.size());
        b->pktlen = (uint16_t)f.size();
        ieee80211_wbuf_mark_pwrmgt(b);
        EXPECT_EQ(0, ieee80211_p2p_client_output_filter(b, vap->iv_bss, b, 0));
        MpWbufFree(b);
        settle();
    }

    ieee80211_p2p_client_power* ps = nullptr;
};

TEST_F(ClientPowerTest, WhereStartLeads)
{
    struct Row {
        const char* name;
        bool oppps;
        bool in_ps;
        uint32_t since_tbtt_us;
        uint16_t intval;
        uint8_t state;
    } rows[] = {
        {"no OppPS", false, false, 30000, 100, P2P_CLI_PS_GO_PRESENT},
        {"no OppPS, in power save", false, true, 30000, 100, P2P_CLI_PS_GO_PRESENT},
        {"OppPS inside the CTWindow", true, false, 5000, 100, P2P_CLI_PS_GO_PRESENT},
        {"OppPS inside the CTWindow, in power save", true, true, 5000, 100, P2P_CLI_PS_GO_ABSENT_TBTT},
        {"OppPS past the CTWindow", true, false, 30000, 100, P2P_CLI_PS_GO_ABSENT},
        {"OppPS, no interval: 100 TU", true, false, 30000, 0, P2P_CLI_PS_GO_ABSENT},
    };
    for (const Row& r : rows) {
        vap->iv_bss->ni_intval = r.intval;
        set_tsf(40 * BI + r.since_tbtt_us);
        oppps(r.oppps, 20);
        if (r.in_ps)
            __atomic_fetch_or(&ps->flags, P2P_CLI_PS_IN_PS, __ATOMIC_SEQ_CST);
        ieee80211_p2p_client_power_sm_start(ps);
        EXPECT_EQ(r.state, state()) << r.name;
        ieee80211_p2p_client_power_sm_stop(ps);
        EXPECT_EQ(P2P_CLI_PS_STOPPED, state()) << r.name;
        __atomic_fetch_and(&ps->flags, ~(uint32_t)P2P_CLI_PS_IN_PS, __ATOMIC_SEQ_CST);
    }
}

TEST_F(ClientPowerTest, StartedInsideTheCtWindowItsEndComesFromAMillisecondTimer)
{
    set_tsf(40 * BI + 5000);   // 5 ms after the TBTT
    oppps(true, 20);           // 20 ms: 15 left
    ieee80211_p2p_client_power_sm_start(ps);   // the vap not up yet
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());   // 1 ms on
    plat::run_for_ms(12);
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());   // 14 ms on
    plat::run_for_ms(2);
    EXPECT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state());
}

TEST_F(ClientPowerTest, TheCtWindowsEndWithoutOppPsChangesNothing)
{
    vap_up();
    ASSERT_EQ(P2P_CLI_PS_GO_PRESENT, state());
    __atomic_fetch_or(&ps->flags, P2P_CLI_PS_IN_PS, __ATOMIC_SEQ_CST);
    ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_EOF_CTWINDOW, 0, nullptr);
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state()) << "no OppPS";
    __atomic_fetch_or(&ps->flags, P2P_CLI_PS_OPPPS, __ATOMIC_SEQ_CST);
    ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_EOF_CTWINDOW, 0, nullptr);
    EXPECT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state());
    EXPECT_TRUE(force_paused());
}

// The machine's states over the TSF, sampled every 250 us from just before a
// TBTT: (TSF after the TBTT in us, state) at each change.
std::vector<std::pair<int64_t, uint8_t>> changes_over(ClientPowerTest* t, ieee80211_p2p_client_power* ps,
                                                      uint64_t from, uint64_t to, uint64_t tbtt)
{
    std::vector<std::pair<int64_t, uint8_t>> out;
    uint8_t last = ieee80211_sm_current_state(ps->sm);
    for (uint64_t at = from; at <= to; at += 250) {
        t->tsf_to(at);
        const uint8_t s = ieee80211_sm_current_state(ps->sm);
        if (s != last)
            out.push_back({(int64_t)at - (int64_t)tbtt, s});
        last = s;
    }
    return out;
}

TEST_F(ClientPowerTest, TheTbttTimerFindsTheCtWindowsEnd)
{
    struct Row {
        uint32_t ctwindow_tu;
        std::vector<uint8_t> states;   // after each TBTT: the changes in order
        int64_t end_after_us;          // of the change back to GO_ABSENT_TBTT, -1 none
    } rows[] = {
        {9, {P2P_CLI_PS_GO_PRESENT}, -1},                                   // 9 TU = 9 ms: TBTT events only
        {10, {P2P_CLI_PS_GO_PRESENT, P2P_CLI_PS_GO_ABSENT_TBTT}, 8000},     // 10 ms: its end 8 ms on
        {20, {P2P_CLI_PS_GO_PRESENT, P2P_CLI_PS_GO_ABSENT_TBTT}, 18000},
    };
    uint64_t base = 40 * BI;
    for (const Row& r : rows) {
        base += 10 * BI;
        tsf_to(base + 50000);
        vap_up();
        oppps(true, r.ctwindow_tu);
        completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0);   // in power save
        ASSERT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state()) << r.ctwindow_tu;
        const uint64_t tbtt = base + BI;
        const auto c = changes_over(this, ps, tbtt - 1000, tbtt + 25000, tbtt);
        ASSERT_EQ(r.states.size(), c.size()) << r.ctwindow_tu;
        for (size_t i = 0; i < c.size(); i++)
            EXPECT_EQ(r.states[i], c[i].second) << r.ctwindow_tu;
        EXPECT_LT(c[0].first, 1000) << "present at the TBTT";
        EXPECT_GE(c[0].first, 0);
        if (r.end_after_us >= 0) {
            EXPECT_GE(c[1].first, r.end_after_us) << r.ctwindow_tu;
            EXPECT_LT(c[1].first, r.end_after_us + 1000) << r.ctwindow_tu;
        }
        ieee80211_vap_event down{IEEE80211_VAP_DOWN};
        ieee80211_vap_notify_event_handlers(vap, &down);
        settle();
    }
}

TEST_F(ClientPowerTest, UnderTwoMillisecondsOfCtWindowLeftNoTbttIsTaken)
{
    set_tsf(40 * BI + 50000);
    vap_up();
    oppps(true, 10);
    completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0);
    ASSERT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state());
    // The timer fires late, 7 ms into the 10 ms window (8 ms usable).
    kel_fake::advance_tsf(ic(), 0, 41 * BI + 7000 - fake().tsf64);
    EXPECT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state()) << "no TBTT event";
    EXPECT_EQ((uint32_t)P2P_CLI_PS_PHASE_TBTT, ps->tbtt_phase);
    EXPECT_EQ(42 * BI, ps->next_tbtt) << "the next TBTT";
    tsf_to(42 * BI + 500);
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
}

TEST_F(ClientPowerTest, APendingPsNullHoldsTheNodeUntilItCompletes)
{
    set_tsf(40 * BI + 2000);
    vap_up();
    oppps(true, 20);
    ASSERT_EQ(P2P_CLI_PS_GO_PRESENT, state());
    pending_ps_null();
    EXPECT_TRUE(node_paused());
    // Failed: the node is given back.
    completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 1);
    EXPECT_FALSE(node_paused());
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
    EXPECT_FALSE(ps->flags & P2P_CLI_PS_IN_PS);
    // Good: in power save, and with OppPS the client waits for the next TBTT
    // asleep (which gives the node back too).
    pending_ps_null();
    EXPECT_TRUE(node_paused());
    completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0);
    EXPECT_TRUE(ps->flags & P2P_CLI_PS_IN_PS);
    EXPECT_EQ(P2P_CLI_PS_GO_ABSENT_TBTT, state());
    EXPECT_FALSE(ps->flags & P2P_CLI_PS_NODE_PAUSED);
    EXPECT_TRUE(force_paused());
    // The owner's next TBTT: awake, and no pause of the node left behind.
    tsf_to(41 * BI + 500);
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
    EXPECT_FALSE(force_paused());
    EXPECT_FALSE(node_paused());
    // A unicast frame without PM completes: out of power save.
    completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, 0);
    EXPECT_FALSE(ps->flags & P2P_CLI_PS_IN_PS);
}

TEST_F(ClientPowerTest, WithoutOppPsAPendingPsNullLeavesTheNodeAlone)
{
    vap_up();
    pending_ps_null();
    EXPECT_FALSE(node_paused());
    completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0);
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state()) << "in power save, but the owner keeps no CTWindow";
}

TEST_F(ClientPowerTest, OnlyAOneShotAbsenceHoldsOffTheSoftwareBeaconMiss)
{
    vap_up();
    auto held = [this] {
        const ieee80211_mlme_swbmiss* sb = ieee80211_mlme_swbmiss_block(vap);
        return sb && (sb->im_swbmiss_disable_bitmap & (1u << (ps->swbmiss_id - IEEE80211_SWBMISS_ID_BASE))) != 0;
    };
    ASSERT_NE(0u, ps->swbmiss_id);
    struct Row {
        NoaDesc absence;
        bool held_off;
    } rows[] = {
        {{1, 20000, 0, 0}, true},            // one-shot
        {{255, 20000, BI, 0}, false},        // periodic
    };
    uint8_t index = 0;
    for (const Row& r : rows) {
        const uint64_t at = fake().tsf64 + 3 * BI;
        NoaDesc d = r.absence;
        d.start = (uint32_t)at;
        input(owner_frame(0x80, kOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(noa_attr(++index, 0, false, {d}))})));
        tsf_to(at + 5000);
        EXPECT_EQ(P2P_CLI_PS_GO_ABSENT, state());
        EXPECT_TRUE(force_paused());
        EXPECT_EQ(r.held_off, held()) << (int)d.count;
        tsf_to(at + 25000);
        EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
        EXPECT_FALSE(force_paused());
        EXPECT_FALSE(held()) << "running again once the owner is present";
        input(owner_frame(0x80, kOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(noa_attr(++index, 0, false))})));
    }
}

TEST_F(ClientPowerTest, NetworkSleepOnlyInDeepModesForcePauseAlways)
{
    struct Row {
        uint32_t mode;
        int nwsleep;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
    vap_up();
    auto* sta = (ieee80211_sta_power*)vap->iv_pwrsave_sta;
    ASSERT_NE(nullptr, sta);
    ASSERT_NE(nullptr, vap->iv_power);
    for (const Row& r : rows) {
        sta->ips_mode = r.mode;
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_ABSENT, 0, nullptr);
        EXPECT_EQ(P2P_CLI_PS_GO_ABSENT, state());
        EXPECT_TRUE(force_paused()) << r.mode;
        EXPECT_EQ(r.nwsleep, vap->iv_power->ip_nwsleep_count) << r.mode;
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_PRESENT, 0, nullptr);
        EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
        EXPECT_FALSE(force_paused()) << r.mode;
        EXPECT_EQ(0, vap->iv_power->ip_nwsleep_count) << r.mode;
    }
    // Deleted while asleep: the pause and the network sleep go back.
    sta->ips_mode = 2;
    ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_ABSENT, 0, nullptr);
    ASSERT_EQ(P2P_CLI_PS_GO_ABSENT, state());
    ieee80211_power* rec = vap->iv_power;
    ASSERT_EQ(1, rec->ip_nwsleep_count);
    ieee80211_p2p_client_power_delete(ps);
    client->power = nullptr;
    EXPECT_EQ(0, rec->ip_nwsleep_count);
    EXPECT_FALSE(force_paused());
}

// What the station sends while the owner is away waits on the BSS node; the
// station power save holds that node paused until its null completes, so
// those frames go when the owner returns, not at the node's release.
TEST_F(ClientPowerTest, FramesHeldForAnAbsenceGoWhenTheOwnerReturnsThoughTheNodeStaysPaused)
{
    struct Row {
        const char* what;
        int (*send)(ieee80211_node*);
        uint8_t fc0, fc1;
    } rows[] = {
        {"PM=1 null", [](ieee80211_node* ni) { return (int)ieee80211_send_nulldata(ni, 1); }, 0x48, 0x11},
        {"PM=0 null", [](ieee80211_node* ni) { return (int)ieee80211_send_nulldata(ni, 0); }, 0x48, 0x01},
        {"PS-Poll", [](ieee80211_node* ni) { return (int)ieee80211_send_pspoll(ni); }, 0xA4, 0x10},
    };
    vap_up();
    ieee80211_node_pause(vap->iv_bss);   // the station power save's hold while its null is out
    for (const Row& r : rows) {
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_ABSENT, 0, nullptr);
        ASSERT_EQ(P2P_CLI_PS_GO_ABSENT, state());
        const size_t before = fake().mgt_frames.size();
        EXPECT_EQ(0, r.send(vap->iv_bss)) << r.what;
        EXPECT_EQ(before, fake().mgt_frames.size()) << r.what << ": held while the owner is away";
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_PRESENT, 0, nullptr);
        ASSERT_EQ(P2P_CLI_PS_GO_PRESENT, state());
        ASSERT_EQ(before + 1, fake().mgt_frames.size()) << r.what << ": sent on the owner's return";
        const Bytes& sent = fake().mgt_frames.back().bytes;
        EXPECT_EQ(r.fc0, sent[0]) << r.what;
        EXPECT_EQ(r.fc1, sent[1] & 0x13) << r.what;
        EXPECT_TRUE(node_paused()) << r.what << ": the station's hold stays";
    }
    ieee80211_node_pause_release(vap->iv_bss);
}

TEST_F(ClientPowerTest, BackFromAnAbsenceInAServicePeriodTheHighestUapsdCategoryTriggers)
{
    struct Row {
        uint8_t uapsd;
        uint8_t tid;   // of the QoS Null sent back
    } rows[] = {{0x0F, 6}, {0x06, 5}, {0x04, 1}, {0x0C, 0}, {0x08, 0}};
    vap_up();
    for (const Row& r : rows) {
        vap->iv_uapsd = r.uapsd;
        // A QoS Null with PM=1 on a U-APSD category completes: a service
        // period starts.
        Bytes qos = mgmt(0xC8, kOwner, vap->iv_myaddr, kOwner, {});
        qos.insert(qos.end(), {r.tid, 0x00});
        completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0, qos);
        ASSERT_TRUE(ps->flags & P2P_CLI_PS_UAPSD_SP) << (int)r.uapsd;
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_ABSENT, 0, nullptr);
        ASSERT_EQ(P2P_CLI_PS_GO_ABSENT, state());
        const size_t before = fake().mgt_frames.size();
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_PRESENT, 0, nullptr);
        ASSERT_EQ(P2P_CLI_PS_GO_PRESENT, state());
        ASSERT_EQ(before + 1, fake().mgt_frames.size()) << (int)r.uapsd;
        const Bytes& sent = fake().mgt_frames.back().bytes;
        EXPECT_EQ(0xC8, sent[0]);
        EXPECT_EQ(r.tid, sent[24] & 0x0F) << (int)r.uapsd;
        // The service period ends; back from the next absence, nothing.
        completion(IEEE80211_VAP_INPUT_EVENT_SP_END, 0);
        EXPECT_FALSE(ps->flags & P2P_CLI_PS_UAPSD_SP);
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_ABSENT, 0, nullptr);
        ieee80211_sm_post_event(ps->sm, P2P_CLI_PS_EVENT_GO_PRESENT, 0, nullptr);
        EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
        EXPECT_EQ(before + 1, fake().mgt_frames.size());
        completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, 0);   // awake: ready for the next row
    }
}

// The PM=1 frame that completes starts a service period only when the access
// category of its TID is trigger-enabled: each TID once with its category
// alone enabled, once with every other one enabled.
TEST_F(ClientPowerTest, TheCompletedPmFramesTidPicksItsUapsdCategory)
{
    constexpr uint8_t VO = 0x1, VI = 0x2, BK = 0x4, BE = 0x8;
    struct Row {
        const char* what;
        uint8_t fc0, fc1;
        uint8_t tid;
        uint8_t category;
    } rows[] = {
        {"QoS Null, TID 0", 0xC8, 0x01, 0, BE}, {"QoS Null, TID 1", 0xC8, 0x01, 1, BK},
        {"QoS Null, TID 2", 0xC8, 0x01, 2, BK}, {"QoS Null, TID 3", 0xC8, 0x01, 3, BE},
        {"QoS Null, TID 4", 0xC8, 0x01, 4, VI}, {"QoS Null, TID 5", 0xC8, 0x01, 5, VI},
        {"QoS Null, TID 6", 0xC8, 0x01, 6, VO}, {"QoS Null, TID 7", 0xC8, 0x01, 7, VO},
        {"QoS Data, TID 5", 0x88, 0x01, 5, VI},
        {"four addresses: the QoS Control after the fourth", 0xC8, 0x03, 4, VI},
        {"a Null without QoS has no category", 0x48, 0x01, 6, 0},
    };
    vap_up();
    for (const Row& r : rows) {
        for (const uint8_t uapsd : {r.category, (uint8_t)(0x0F & ~r.category)}) {
            if (uapsd == 0)
                continue;
            vap->iv_uapsd = uapsd;
            Bytes f = mgmt(r.fc0, kOwner, vap->iv_myaddr, kOwner, {});
            f[1] = r.fc1;
            if ((r.fc1 & 0x03) == 0x03)
                f.insert(f.end(), 6, 0x00);   // the fourth address, TID 0 where the third would end
            f.insert(f.end(), {r.tid, 0x00});
            completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, 0, f);
            EXPECT_EQ((uapsd & r.category) != 0, (ps->flags & P2P_CLI_PS_UAPSD_SP) != 0)
                << r.what << ", U-APSD 0x" << std::hex << (int)uapsd;
            completion(IEEE80211_VAP_INPUT_EVENT_SP_END, 0);
            completion(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, 0);   // awake: ready for the next frame
        }
    }
}

TEST_F(ClientPowerTest, ABeaconOfTheBssStartsAVapStartedBeforeItsUpEvent)
{
    ASSERT_EQ(P2P_CLI_PS_STOPPED, state());
    vap->iv_state_flags |= IEEE80211_VAP_LISTENING;
    input(owner_frame(0x80, kOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(capability_attr(0))})));
    EXPECT_EQ(P2P_CLI_PS_STOPPED, state()) << "still joining";
    vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_LISTENING;
    input(owner_frame(0x80, kOtherOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(capability_attr(0))})));
    EXPECT_EQ(P2P_CLI_PS_STOPPED, state()) << "another BSS";
    input(owner_frame(0x80, kOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(capability_attr(0))})));
    EXPECT_EQ(P2P_CLI_PS_GO_PRESENT, state());
    // Vap down stops it and leaves it awake.
    ieee80211_vap_event down{IEEE80211_VAP_DOWN};
    ieee80211_vap_notify_event_handlers(vap, &down);
    EXPECT_EQ(P2P_CLI_PS_STOPPED, state());
    EXPECT_FALSE(ps->flags & P2P_CLI_PS_STARTED);
}

}  // namespace
}  // namespace umac_test
