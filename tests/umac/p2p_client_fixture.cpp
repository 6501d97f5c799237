/*
 * Drives a client through creation, joining, frame input and deletion for the tests. A test calls
 * create(), which fills client and vap, then join(), and then feeds frames with input(). The two
 * callbacks append copies of what they get to the fixture's vectors. The calls that read a result
 * settle first, so queued work is done before a test looks.
 */
#include "tests/umac/p2p_client_fixture.h"

#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_device_param.h"

namespace umac_test {

namespace {

void on_os_event(void* ctx, const ieee80211_p2p_event* ev)
{
    ((ClientTest*)ctx)->os_events.push_back(*ev);
}

void on_client_event(ieee80211_p2p_client*, const ieee80211_p2p_client_event* ev, void* arg)
{
    ((ClientTest*)arg)->client_events.push_back(*ev);
}

}  // namespace

void ClientTest::TearDown()
{
    destroy();
    GoTest::TearDown();
}

void ClientTest::create(const uint8_t* mac)
{
    client = wlan_p2p_client_create(ic(), mac);
    ASSERT_NE(nullptr, client);
    vap = client->vap;
    ASSERT_EQ(0, wlan_p2p_client_register_event_handlers(client, this, on_os_event));
}

void ClientTest::destroy()
{
    // A test may already have destroyed its client, so a second call from TearDown() finds null
    // and returns.
    if (!client)
        return;
    wlan_p2p_client_delete(client);
    client = nullptr;
    vap = nullptr;
    settle();
}

void ClientTest::join(uint32_t state, uint16_t intval)
{
    vap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
    vap->iv_state = state;
    vap->iv_bsschan = chan6;
    vap->iv_bss->ni_chan = chan6;
    vap->iv_bss->ni_intval = intval;
    memcpy(vap->iv_bss->ni_bssid, kOwner, 6);
}

int ClientTest::input(const Bytes& frame)
{
    // The buffer points into the stored copy, which outlives this call.
    frames.push_back(frame);
    wbuf b{};
    b.data = frames.back().data();
    b.pktlen = (uint16_t)frame.size();
    ieee80211_rx_status rs{};
    rs.rs_rssi = 41;
    const int r = ieee80211_p2p_client_input_filter_mgmt(vap->iv_bss, &b, frame[0] & 0xF0, &rs);
    settle();
    return r;
}

std::vector<ieee80211_p2p_go_schedule_req> ClientTest::schedule()
{
    settle();
    ieee80211_p2p_go_schedule* gs = client->schedule;
    kdl_os_spin_lock(&gs->lock);
    // Copied under the schedule's lock, so the result stays valid after release.
    std::vector<ieee80211_p2p_go_schedule_req> out(gs->requests, gs->requests + gs->num_schedules);
    os_spin_unlock(&gs->lock);
    return out;
}

ieee80211_p2p_go_schedule_req ClientTest::first_request()
{
    settle();
    kdl_os_spin_lock(&client->schedule->lock);
    const ieee80211_p2p_go_schedule_req r = client->schedule->requests[0];
    os_spin_unlock(&client->schedule->lock);
    return r;
}

void ClientTest::listen(uint32_t mask)
{
    ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client, on_client_event, this, mask));
}

}  // namespace umac_test
