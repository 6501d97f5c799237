// A Wi-Fi Direct client port's group join and leave on the adapter's radio:
// the protocol's signals and the one work item that starts the connection,
// the group-join parameters as the protocol receives them, the group's
// operating-channel indication, leave and stop around the protocol's reset.
#include <cstring>
#include <vector>

#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// Drives one Wi-Fi Direct client port through joining and leaving a group and reads the result
// from the port's fields, its connection machine and the protocol's own state. Tests enter either
// through the completion callback the port gave the protocol or through the join and leave calls.
// Much of the effect comes later, so tests run simulated time between an action and its check. The
// port from start() stays in client_, which the protocol helpers use and TearDown stops and drops.
// A test that drops the port itself must clear client_ first.
class ClientJoinTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // The machine's probes are refused at once: nothing of a scan stays
        // with the recording device layer.
        table().tx_refuse_all = true;
    }
    void TearDown() override
    {
        if (client_) {
            // A test may have pointed iv_bsschan at a channel on its own stack, which is gone by
            // now. The saved pointer goes back before anything in the stop can read it.
            client_->Vap->iv_bsschan = saved_bsschan_;
            // Held transmissions are completed while the port still exists, because they keep
            // nodes of its vap.
            settle();
            PortStop(client_);
            drop_port(client_);
        }
        table().tx_refuse_all = false;
        OidTest::TearDown();
    }
    MP_PORT* start()
    {
        client_ = started_port(MP_PORT_TYPE_WFD_CLIENT);
        if (!client_)
            return nullptr;
        saved_bsschan_ = client_->Vap->iv_bsschan;
        return client_;
    }
    // The recording device layer holds what the machine's scans sent (and
    // their nodes) until told.
    void settle()
    {
        dev().complete_all_tx();
        plat::run_for_ms(10);
    }
    ieee80211_p2p_prot_client* protocol() { return P2pClientOf(client_)->Client->prot_client; }
    // Calls the port's callback just as the protocol does on completion. The two status words are
    // not adjacent: the context goes between them.
    void signal(uint32_t status1, uint32_t status2)
    {
        ieee80211_p2p_prot_client* m = protocol();
        m->complete_cb(P2pClientOf(client_)->Client, status1, m->complete_ctx, status2);
    }
    void give_group(MP_PORT* p)
    {
        wlan_ssid_entry group{};
        // The length leaves out the terminator: "DIRECT-kl" is 9 bytes.
        group.len = 9;
        std::memcpy(group.ssid, "DIRECT-kl", 9);
        ASSERT_EQ(0, wlan_set_desired_ssidlist(p->Vap, 1, &group));
    }
    MP_PORT* client_ = nullptr;
    ieee80211_chan* saved_bsschan_ = nullptr;
};

TEST_F(ClientJoinTest, TwoSignalsOfTheProtocolQueueOneWorkItemThatStartsTheConnection)
{
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    give_group(p);
    P2P_CLIENT_PORT* c = P2pClientOf(p);
    signal(0, 0);
    // No simulated time passes between the two signals, so the second one finds the work item of
    // the first still queued and must not queue another.
    signal(0, 0);
    EXPECT_EQ(1, c->ConnectPending);
    EXPECT_EQ(1, c->ConnectWorkActive) << "one work item";
    plat::run_for_ms(10);
    EXPECT_EQ(0, c->ConnectPending);
    EXPECT_EQ(0, c->ConnectWorkActive);
    EXPECT_TRUE(wlan_connection_sm_is_running(c->Connection));
    signal(0, 0);
    // The machine is still running from the first signal, so this work item meets it busy. One
    // second is enough for the retries to run out and the active mark to clear.
    plat::run_for_ms(1000);
    EXPECT_EQ(0, c->ConnectWorkActive) << "a busy machine is tried 4 times, then left";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientStopConnection(p));
    EXPECT_FALSE(wlan_connection_sm_is_running(c->Connection));
}

TEST_F(ClientJoinTest, ASignalWithAFailureStartsNothing)
{
    MP_PORT* p = start();
    give_group(p);
    // Either word being nonzero counts as a failure. 0x3FFFFFFF is positive as a signed 32-bit
    // value, so a check by sign alone, as NT_SUCCESS makes, would let it start a connection.
    for (auto s : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 0xC000000D}, {0, 0x3FFFFFFF}}) {
        signal(s.first, s.second);
        EXPECT_EQ(0, P2pClientOf(p)->ConnectPending);
    }
    plat::run_for_ms(10);
    EXPECT_FALSE(wlan_connection_sm_is_running(P2pClientOf(p)->Connection));
}

TEST_F(ClientJoinTest, DeletionWaitsForAQueuedWorkItem)
{
    MP_PORT* p = start();
    give_group(p);
    // Counted with the port alive. Fewer allocations at the end mean that the port's memory was
    // released, not just that of the work item queued after this point.
    const size_t before = plat::outstanding_allocations();
    signal(0, 0);
    EXPECT_EQ(1, P2pClientOf(p)->ConnectWorkActive);
    PortStop(p);
    // Keeps TearDown from stopping and dropping the same port again. It also skips TearDown's
    // settle(), so the test calls that itself below.
    client_ = nullptr;
    drop_port(p);
    settle();
    plat::quiesce();
    EXPECT_GT(before, plat::outstanding_allocations()) << "the port went";
}

struct JoinCase {
    const char* desc;
    uint8_t op_class, channel;
    ULONG config_time;
    uint8_t formation, wps_ready;
};

class JoinParameters : public ClientJoinTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinParameters, ReachTheProtocolAsCountryClassChannelThenThreeWords)
{
    const JoinCase& k = GetParam();
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    // The 20 bytes are a 4-byte header (0x80, revision 1, length 20), the country at 4 to 6, class
    // at 7, channel at 8, a 32-bit configuration time at 12 and the two flags at 16 and 17. The
    // gaps stay zero.
    std::vector<uint8_t> b(20, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 20;
    b[4] = 'X';
    b[5] = 'Y';
    b[6] = 0x04;
    b[7] = k.op_class;
    b[8] = k.channel;
    std::memcpy(&b[12], &k.config_time, 4);
    b[16] = k.formation;
    b[17] = k.wps_ready;
    ULONG read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpSetWfdGroupJoinParameters(p, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(20u, read);
    // The protocol's copy is read only after time has run, not straight after the OID returns.
    plat::run_for_ms(1);
    const p2p_client_join_param& j = protocol()->join_param;
    EXPECT_EQ(0, std::memcmp(j.country, "XY\x04", 3));
    EXPECT_EQ(k.op_class, j.op_class);
    EXPECT_EQ(k.channel, j.chan);
    EXPECT_EQ(k.config_time, j.go_config_time);
    EXPECT_EQ(k.formation, j.in_group_formation);
    EXPECT_EQ(k.wps_ready, j.wait_for_wps_ready);
}

// The second row sets only the formation flag and the third only the WPS one, so swapping the two
// would fail. Channel 0 must arrive as 0 and not be replaced.
const JoinCase kJoinCases[] = {
    {"class 81 channel 6, both flags", 81, 6, 200, 1, 1},
    {"class 115 channel 36, formation only", 115, 36, 0, 1, 0},
    {"channel unknown, WPS ready only", 81, 0, 1000, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, JoinParameters, ::testing::ValuesIn(kJoinCases));

TEST_F(ClientJoinTest, TheGroupOperatingChannelIsFiveBytesWithTheThirdCountryOctet4)
{
    MP_PORT* p = start();
    ieee80211_chan six{};
    six.ic_freq = 2437;
    six.ic_ieee = 6;
    six.ic_flags = IEEE80211_CHAN_2GHZ | 0x40;
    p->Vap->iv_bsschan = &six;
    adapter_->clear_indications();
    WfdIndicateGroupOperatingChannel(p);
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ(NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL, r.code);
    // Three country octets, then the operating class and the channel: channel 6 at 2437 MHz gives
    // 81 and 6 in the last two bytes.
    ASSERT_EQ(5u, r.size);
    EXPECT_EQ(0x04, r.buffer[2]);
    EXPECT_EQ(81, r.buffer[3]);
    EXPECT_EQ(6, r.buffer[4]);
    EXPECT_EQ(nullptr, r.request_id);

    p->Vap->iv_bsschan = nullptr;
    adapter_->clear_indications();
    WfdIndicateGroupOperatingChannel(p);
    EXPECT_TRUE(adapter_->indications().empty()) << "not associated: nothing";
}

TEST_F(ClientJoinTest, ConnectToGroupStartsTheProtocolsSearch)
{
    MP_PORT* p = start();
    // With the desired BSSID list emptied and give_group() not yet called, nothing names a group,
    // so the connect must fail.
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(p->Vap, 0, nullptr));
    EXPECT_EQ(NDIS_STATUS_FAILURE, WfdConnectToGroup(p)) << "no group to join";
    give_group(p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdConnectToGroup(p));
    // The state is read after a short run because the protocol's machine takes the request up
    // later. The same holds for the reset below.
    plat::run_for_ms(1);
    EXPECT_NE(P2P_CLIENT_IDLE, ieee80211_sm_current_state(protocol()->sm)) << "searching";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdDisconnectFromGroup(p));
    plat::run_for_ms(1);
    EXPECT_EQ(P2P_CLIENT_IDLE, ieee80211_sm_current_state(protocol()->sm)) << "the reset ended the search";
}

TEST_F(ClientJoinTest, ADisconnectWithoutTheProtocolSkipsTheWaitAndStillStops)
{
    MP_PORT* p = start();
    give_group(p);
    P2P_CLIENT_PORT* c = P2pClientOf(p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdConnectToGroup(p));
    plat::run_for_ms(10);   // the search's request delivered before the protocol goes
    wlan_p2p_prot_client_detach(c->Client);
    // Started by hand so that the disconnect has a running connection to stop even though the
    // protocol is detached.
    ASSERT_EQ(0, wlan_connection_sm_start(c->Connection));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdDisconnectFromGroup(p));
    EXPECT_FALSE(wlan_connection_sm_is_running(c->Connection)) << "the connection stopped";
}

}  // namespace
}  // namespace ndis_test
