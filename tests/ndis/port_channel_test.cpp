// The operating channel a new group takes from the channels of an
// associated infrastructure station and a connected Wi-Fi Direct client.
#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_client_port.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Checks, row by row, which channel PortChooseOperatingChannel returns and how many it counts when
// a station port and a Wi-Fi Direct client port may each hold one. The body stores the band
// preference in the registry group, puts locally built channels behind both vaps, lists the client
// port on the adapter and makes a single call. Those channels live in the test's own frame, so the
// saved vap pointers go back before it returns.
struct ChannelCase {
    const char* desc;
    ULONG station;      // 0: no associated station
    ULONG client;       // 0: no connected client
    bool prefer_2ghz;
    bool chosen;
    ULONG channel;
    ULONG count;
};

class ChannelChoice : public OidTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelChoice, FollowsTheAssociatedPortsAndTheBandPreference)
{
    const ChannelCase& c = GetParam();
    ieee80211_chan station_chan{};
    station_chan.ic_ieee = (uint8_t)c.station;
    ieee80211_chan client_chan{};
    client_chan.ic_ieee = (uint8_t)c.client;
    const USHORT prefer = c.prefer_2ghz ? 1 : 0;
    NdisMoveMemory(MpGetRegistryGroup(a_, 4) + MP_G4_WFD_GO_PREFER_2G, &prefer, sizeof prefer);

    ieee80211_chan* saved = port_->Vap->iv_bsschan;
    STA_CONNECTION saved_conn = StaOf(port_)->Conn;
    const ULONG saved_state = port_->PortState;
    port_->PortState = MP_PORT_STATE_OP;
    if (c.station) {
        port_->Vap->iv_bsschan = &station_chan;
        StaOf(port_)->Conn.ConnState = STA_CONN_STATE_CONNECTED;
        StaOf(port_)->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    }
    MP_PORT* client = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_CLIENT, &client));
    ieee80211_chan* saved_client_chan = client->Vap->iv_bsschan;
    client->Vap->iv_bsschan = &client_chan;
    const ULONG ports = a_->NumberOfPorts;
    a_->PortList[ports] = client;
    a_->NumberOfPorts = ports + 1;
    // A row without a client still lists the port, with its vap on a channel numbered 0; the
    // cleared Connected is what marks it as absent.
    P2pClientOf(client)->Connected = c.client != 0;

    // 999 is no row's channel: the "neither" row expects it unchanged, so a refusal must not write
    // the channel.
    ULONG channel = 999;
    ULONG count = 0;
    EXPECT_EQ(c.chosen ? TRUE : FALSE, PortChooseOperatingChannel(client, &channel, &count));
    EXPECT_EQ(c.chosen ? c.channel : 999u, channel);
    EXPECT_EQ(c.count, count);

    a_->PortList[ports] = nullptr;
    a_->NumberOfPorts = ports;
    client->Vap->iv_bsschan = saved_client_chan;
    P2pClientOf(client)->Connected = 0;
    drop_port(client);
    port_->PortState = saved_state;
    port_->Vap->iv_bsschan = saved;
    StaOf(port_)->Conn.ConnState = saved_conn.ConnState;
    StaOf(port_)->Conn.AssocState = saved_conn.AssocState;
}

// The preference decides only between bands: 6 and 36 give 6 with it and 36 without. Within one
// band the client's channel wins, 11 over 6 and 36 over 40.
const ChannelCase kChannelCases[] = {
    {"station 6 client 36 preferring 2.4 GHz", 6, 36, true, true, 6, 2},
    {"station 6 client 36 without preference", 6, 36, false, true, 36, 2},
    {"client 11 preferred either way", 6, 11, true, true, 11, 2},
    {"client 11 without preference", 6, 11, false, true, 11, 2},
    {"both at 5 GHz with preference", 40, 36, true, true, 36, 2},
    {"station only", 6, 0, false, true, 6, 1},
    {"client only", 0, 36, true, true, 36, 1},
    {"neither", 0, 0, true, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ChannelChoice, ::testing::ValuesIn(kChannelCases));

}  // namespace
}  // namespace ndis_test
