// The Wi-Fi Direct client's NoA record, handler slots and OS callback driven
// from the OS layer (PASSIVE: NoA and CTWindow set, snapshot read, handlers
// and callback registered), the receive path (the interrupt's deferred
// routine: the owner's beacons with a new NoA index each time, its NoA action
// frames, probe responses of the desired group) and a timer's deferred
// routine (TSF change, beacon miss, OppPS) at once; then the power machine's
// state the same way. The stress mode interleaves them on two processors;
// ThreadSanitizer reports what the client's lock and the interlocked flags
// do not order.
#include <atomic>

#include "tests/support/concurrent.h"
#include "tests/umac/p2p_client_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client_power.h"
#include "umac/power/ieee80211_power.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;
constexpr uint32_t BI = 100 * 1024;

std::atomic<int> g_events{0};
std::atomic<int> g_bad{0};
std::atomic<int> g_os_events{0};

void count_event(ieee80211_p2p_client*, const ieee80211_p2p_client_event* ev, void*)
{
    g_events.fetch_add(1);
    if (ev->type == IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS && ev->u.oppps > 1)
        g_bad.fetch_add(1);
}
void count_os_event(void*, const ieee80211_p2p_event* ev)
{
    g_os_events.fetch_add(1);
    if (ev->type != IEEE80211_P2P_EVENT_RX_FRAME)
        g_bad.fetch_add(1);
}

// Two handlers taking the same slot in turn, each registered with its own
// argument: a call with another argument read a slot half changed.
int g_arg_a, g_arg_b;
void handler_a(ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void* arg)
{
    g_events.fetch_add(1);
    if (arg != &g_arg_a)
        g_bad.fetch_add(1);
}
void handler_b(ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void* arg)
{
    g_events.fetch_add(1);
    if (arg != &g_arg_b)
        g_bad.fetch_add(1);
}

// Hands a frame to the input filter as the receive path does.
void receive(ieee80211_vap* vap, Bytes f)
{
    wbuf b{};
    b.data = f.data();
    b.pktlen = (uint16_t)f.size();
    ieee80211_rx_status rs{};
    ieee80211_p2p_client_input_filter_mgmt(vap->iv_bss, &b, f[0] & 0xF0, &rs);
}

TEST_F(ClientTest, TheOsLayerTheReceivePathAndTimersMeetOnTheRecord)
{
    create();
    join();
    g_events = 0;
    g_bad = 0;
    g_os_events = 0;
    ASSERT_EQ(0, wlan_p2p_client_register_event_handlers(client, nullptr, nullptr));
    wlan_ssid_entry ssid{};
    ssid.len = 9;
    memcpy(ssid.ssid, "DIRECT-ab", 9);
    ASSERT_EQ(0, wlan_p2p_client_set_desired_ssid(client, &ssid));
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, count_event, nullptr, 0x3F));
    fake().tsf64 = 100 * BI;
    int other_handler = 0;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const ieee80211_p2p_client_os_noa d[2] = {{255, 0, 10, 20}, {(uint8_t)(round & 3), 0, 40, 5}};
        wlan_p2p_client_set_noa(client, 1 + (round & 1), d);
        wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_CTWINDOW, (uint32_t)(round % 5));
        ieee80211_p2p_client_noa_record r;
        wlan_p2p_client_get_noa_info(client, &r);
        if (r.count > 4)
            g_bad.fetch_add(1);
        if (round & 1)
            ieee80211_p2p_client_register_event_handler(client, count_event, &other_handler, 0x0C);
        else
            ieee80211_p2p_client_unregister_event_handler(client, count_event, &other_handler);
        wlan_p2p_client_register_event_handlers(client, this, (round & 2) ? count_os_event : nullptr);
    };
    steps.timer_dpc = [&](int round) {
        ieee80211_p2p_client_tsf_changed(vap);
        if (round % 4 == 0) {
            ieee80211_mlme_event miss{};
            miss.type = IEEE80211_MLME_EVENT_BEACON_MISS;
            ieee80211_mlme_deliver_event((ieee80211_mlme_priv*)vap->iv_mlme, &miss);
        }
        wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_OPPPS, (uint32_t)(round & 1));
    };
    steps.interrupt_dpc = [&](int round) {
        const std::vector<NoaDesc> d = {{255, 25000, BI, 100 * BI + 20000}, {1, 9000, 0, 100 * BI + 60000}};
        const Bytes noa = noa_attr((uint8_t)round, (uint8_t)(round % 12), (round & 2) != 0,
                                   std::vector<NoaDesc>(d.begin(), d.begin() + (round % 3)));
        receive(vap, owner_frame(0x80, kOwner, kBcast, cat({ssid_ie("DIRECT-ab"), p2p_ie(noa)})));
        if (round % 3 == 0)
            receive(vap, p2p_action(kOwner, vap->iv_myaddr, 0, p2p_ie(noa_attr((uint8_t)(round + 100), 0, false))));
        else
            receive(vap, owner_frame(0x50, kOtherOwner, vap->iv_myaddr,
                                     cat({ssid_ie("DIRECT-ab"), p2p_ie(capability_attr(0x40))})));
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(0, g_bad.load());
    EXPECT_GT(g_events.load(), 0);
    // Once quiet the record is whole: at most four descriptors, and a last
    // beacon with its own index is taken as a whole.
    ieee80211_p2p_client_noa_record r;
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &r));
    EXPECT_LE(r.count, 4);
    receive(vap, owner_frame(0x80, kOwner, kBcast,
                             cat({ssid_ie("DIRECT-ab"), p2p_ie(noa_attr(250, 7, true, {{255, 25000, BI, 5000}}))})));
    plat::quiesce();
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &r));
    EXPECT_EQ(250, r.index);
    EXPECT_EQ(1, r.oppps);
    EXPECT_EQ(7, r.ctwindow);
    EXPECT_EQ(1, r.count);
}

// The OS layer (PASSIVE) hands a handler slot from one handler to another
// round after round while the timer's and the interrupt's deferred routines
// deliver events through the slots: each call finds the slot whole.
TEST_F(ClientTest, HandlersTakingASlotInTurnWhileEventsAreDeliveredAreCalledWithTheirOwnArgument)
{
    create();
    join();
    g_events = 0;
    g_bad = 0;
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, count_event, nullptr, 0x3F));

    constexpr int kTurns = 200;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const bool a_in = (round & 1) != 0;
        ieee80211_p2p_client_unregister_event_handler(client, a_in ? handler_b : handler_a,
                                                      a_in ? &g_arg_b : &g_arg_a);
        ieee80211_p2p_client_register_event_handler(client, a_in ? handler_a : handler_b, a_in ? &g_arg_a : &g_arg_b,
                                                    IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW |
                                                        IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS);
    };
    steps.timer_dpc = [&](int round) {
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_CTWINDOW, (uint32_t)(round % 5));
    };
    steps.interrupt_dpc = [&](int round) {
        ieee80211_p2p_client_raise(client, IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS, (uint32_t)(round & 1));
    };
    kel_test::run_concurrently(steps, kTurns);
    plat::quiesce();

    EXPECT_EQ(0, g_bad.load());
    EXPECT_GT(g_events.load(), 2 * kTurns) << "the first handler saw every event";
}

}  // namespace
}  // namespace umac_test

namespace umac_test {
namespace {

// The power machine's flags and sleep state driven from the OS layer (vap up
// and down, OppPS and CTWindow), the transmit completions and the owner's
// beacons (the interrupt's deferred routine) and the TBTT timer with the
// pending PM=1 null frames (a timer's deferred routine) at once, while the
// machine's own events run from its worker. Once quiet and down, nothing is
// left paused or asleep.
TEST_F(ClientTest, PowerSaveStateMeetsTheTransmitCompletionsAndTheTimers)
{
    create();
    join();
    ieee80211_p2p_client_power* ps = client->power;
    ASSERT_NE(nullptr, ps);
    fake().tsf64 = 100 * BI;
    const Bytes null_pm = mgmt(0x48, kOwner, vap->iv_myaddr, kOwner, {});

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        ieee80211_vap_event ev{(round % 4 == 3) ? (uint32_t)IEEE80211_VAP_DOWN : (uint32_t)IEEE80211_VAP_UP};
        ieee80211_vap_notify_event_handlers(vap, &ev);
        wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_CTWINDOW, 10 + (uint32_t)(round % 3) * 5);
    };
    steps.timer_dpc = [&](int round) {
        wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_PARAM_OPPPS, (uint32_t)((round / 2) & 1));
        wbuf b{};
        Bytes f = null_pm;
        b.data = f.data();
        b.pktlen = (uint16_t)f.size();
        b.flags |= WBUF_FLAG_PS_NULL;
        ieee80211_p2p_client_output_filter(&b, vap->iv_bss, &b, 0);
        ieee80211_p2p_client_tsf_changed(vap);
    };
    steps.interrupt_dpc = [&](int round) {
        Bytes hdr = null_pm;
        const uint32_t type = (round % 3 == 2) ? IEEE80211_VAP_OUTPUT_EVENT_COMPLETE
                                               : IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL;
        ieee80211_txrx_event ev{type, hdr.data(), (uint32_t)(round % 5 == 4)};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
        receive(vap, owner_frame(0x80, kOwner, kBcast,
                                 cat({ssid_ie("DIRECT-ab"),
                                      p2p_ie(noa_attr((uint8_t)round, 10, (round & 1) != 0,
                                                      {{1, 15000, 0, (uint32_t)(100 * BI + 30000 + round * 1000)}}))})));
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    ieee80211_vap_event down{IEEE80211_VAP_DOWN};
    ieee80211_vap_notify_event_handlers(vap, &down);
    plat::quiesce();
    EXPECT_EQ(P2P_CLI_PS_STOPPED, ieee80211_sm_current_state(ps->sm));
    EXPECT_FALSE(vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) << "awake once stopped";
    EXPECT_FALSE(ieee80211_node_is_paused(vap->iv_bss));
    if (vap->iv_power) {
        EXPECT_EQ(0, vap->iv_power->ip_nwsleep_count);
    }
    EXPECT_EQ(0, ps->nwsleep);
}

}  // namespace
}  // namespace umac_test
