// A Wi-Fi Direct client port's group join and leave: the client protocol
// attached to the port's P2P client, the connection started once the
// protocol found the group owner, the join and leave requests, the wait for
// the protocol's reset before a stop or a reset, the group-join parameters
// and the group's operating-channel indication.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr int32_t kAlreadyRunning = (int32_t)0xC001001D;
constexpr ULONG kStartTries = 4;
constexpr ULONG kStartRetryUs = 200 * 1000;
constexpr ULONG kResetFirstSleepUs = 2 * 1000;
constexpr ULONG kResetPollUs = 4 * 1000;
constexpr ULONG kResetPolls = 101;
constexpr ULONG kWorkDrainPollUs = 10 * 1000;
constexpr UCHAR kCountryGlobalOperatingClasses = 0x04;

// DOT11_WFD_GROUP_JOIN_PARAMETERS: header, GO operating channel {country
// 3, class, channel}, GO configuration time, two BOOLEAN flags.
constexpr ULONG kJoinChannelAt = 4;
constexpr ULONG kJoinConfigTimeAt = 12;
constexpr ULONG kJoinFormationAt = 16;
constexpr ULONG kJoinWpsReadyAt = 17;
constexpr ULONG kGroupOperatingChannelSize = 5;

ieee80211_p2p_client* client_of(MP_PORT* port) { return P2pClientOf(port)->Client; }

void WfdClientConnectWorkItem(PVOID context, MP_WORKITEM*)
{
    auto* port = (MP_PORT*)context;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    InterlockedExchange(&c->ConnectPending, 0);
    if (c->Connection) {
        int32_t status = wlan_connection_sm_start(c->Connection);
        for (ULONG tries = 1; tries < kStartTries && status == kAlreadyRunning; tries++) {
            NdisMSleep(kStartRetryUs);
            status = wlan_connection_sm_start(c->Connection);
        }
    }
    InterlockedDecrement(&c->ConnectWorkActive);
}

// The protocol found the group owner (both statuses 0): one work item starts
// the connection; a signal while one is pending is dropped. Any level.
void WfdClientProtocolCallback(ieee80211_p2p_client*, uint32_t status1, void* context, uint32_t status2)
{
    auto* port = (MP_PORT*)context;
    if (status1 != 0 || status2 != 0 || !port)
        return;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    if (!c->ConnectWorkItem || InterlockedCompareExchange(&c->ConnectPending, 1, 0) != 0)
        return;
    InterlockedIncrement(&c->ConnectWorkActive);
    if (MpQueueWorkitem(c->ConnectWorkItem, WfdClientConnectWorkItem, port, 0, 0) == MP_WORKITEM_REFUSED) {
        InterlockedExchange(&c->ConnectPending, 0);
        InterlockedDecrement(&c->ConnectWorkActive);
    }
}

}  // namespace

NDIS_STATUS WfdClientAttachProtocol(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    c->ConnectWorkItem = MpAllocateWorkitem(port->MiniportAdapterHandle);
    if (!c->ConnectWorkItem)
        return NDIS_STATUS_RESOURCES;
    InterlockedExchange(&c->ConnectPending, 0);
    return (NDIS_STATUS)wlan_p2p_prot_client_attach(c->Client, WfdClientProtocolCallback, port);
}

void WfdClientQuiesce(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    // The protocol goes first, so that no new signal queues the work item.
    if (c->Client && c->Client->prot_client)
        wlan_p2p_prot_client_detach(c->Client);
    // A queued or running work item still uses its record and the machine.
    while (InterlockedCompareExchange(&c->ConnectWorkActive, 0, 0) != 0)
        NdisMSleep(kWorkDrainPollUs);
}

void WfdClientDeleteVap(MP_PORT* port)
{
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    WfdClientQuiesce(port);
    if (c->ConnectWorkItem)
        MpFreeWorkitem(c->ConnectWorkItem);
    c->ConnectWorkItem = nullptr;
    InterlockedExchange(&c->ConnectPending, 0);
}

NDIS_STATUS WfdConnectToGroup(MP_PORT* port)
{
    const NDIS_STATUS ready = P2pClientPrepareConnect(port);
    if (ready != NDIS_STATUS_SUCCESS)
        return ready;
    return (NDIS_STATUS)wlan_p2p_prot_client_connect_to(client_of(port));
}

void WfdClientResetWait(MP_PORT* port)
{
    ieee80211_p2p_client* client = client_of(port);
    if (!client || wlan_p2p_prot_client_reset(client) != P2P_CLIENT_PENDING)
        return;
    NdisMSleep(kResetFirstSleepUs);
    for (ULONG i = 0; i < kResetPolls && wlan_p2p_prot_client_is_reset_complete(client) == P2P_CLIENT_PENDING; i++)
        NdisMSleep(kResetPollUs);
}

NDIS_STATUS WfdDisconnectFromGroup(MP_PORT* port)
{
    WfdClientResetWait(port);
    return P2pClientStopConnection(port);
}

NDIS_STATUS P2pClientResetStart(MP_PORT* port, ULONG kind)
{
    WfdClientResetWait(port);
    return P2pClientResetStartSecondary(port, kind);
}

void P2pClientStop(MP_PORT* port)
{
    WfdClientResetWait(port);
    P2pClientCommonStop(port);
}

NDIS_STATUS P2pClientResetEnd(MP_PORT*, ULONG) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS WfdSetGroupJoinParameters(MP_PORT* port, PVOID record)
{
    const UCHAR* r = (const UCHAR*)record;
    p2p_client_join_param p{};
    std::memcpy(p.country, r + kJoinChannelAt, 3);
    p.op_class = r[kJoinChannelAt + 3];
    p.chan = r[kJoinChannelAt + 4];
    p.go_config_time = Dot11U32(r, kJoinConfigTimeAt);
    p.in_group_formation = r[kJoinFormationAt];
    p.wait_for_wps_ready = r[kJoinWpsReadyAt];
    return (NDIS_STATUS)wlan_p2p_prot_client_set_param_array(client_of(port), WLAN_P2P_CLIENT_JOIN_PARAM,
                                                             (uint8_t*)&p, sizeof p);
}

void WfdIndicateGroupOperatingChannel(MP_PORT* port)
{
    UCHAR channel[kGroupOperatingChannelSize] = {};
    if (!port->Vap || wlan_p2p_prot_get_chan_info((ieee80211_radio*)port->DeviceHandle, port->Vap, channel, &channel[3],
                                                  &channel[4]) != 0)
        return;
    channel[2] = kCountryGlobalOperatingClasses;
    MpIndicateStatus(port, NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL, nullptr, channel, sizeof channel);
}
