// The companion's commands to the group roles: CTWindow, opportunistic power
// save and absences of a group owner (types 5 and 9) or a client (type 8),
// the absence snapshot, the capability query and the secondary access
// point's channel choice. Each checks the port type, then the payload.
#include "ndis/p2p/p2p_nic_cmd.h"

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extap/ap_main.h"
#include "ndis/mp_adapter.h"
#include "ndis/p2p/p2p_client_port.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

constexpr ULONG kWord = 4;
constexpr ULONG kNoaEntry = 5;           // count, start offset (ms), duration (ms)
constexpr ULONG kNoaEntriesMax = 2;
constexpr ULONG kNoaHead = 8;            // TSF, index, OppPS, CTWindow, count
constexpr ULONG kNoaDescriptor = 16;
constexpr ULONG kChannelWords = 12;

bool group_owner(MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_WFD_GO || port->PortType == MP_PORT_TYPE_SECONDARY_AP;
}
bool secondary_station(MP_PORT* port) { return port->PortType == MP_PORT_TYPE_SECONDARY_STA; }

// The protocol layer answers in its own codes: any refusal is the command's failure.
NDIS_STATUS answer_of(int status) { return status == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE; }

// A 32-bit value for the group owner's parameter or the client's.
NDIS_STATUS role_param(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed, ULONG go_id,
                       ULONG client_id)
{
    if (!group_owner(port) && !secondary_station(port))
        return NDIS_STATUS_INVALID_DATA;
    if (length < kWord) {
        *needed = kWord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kWord;
    const ULONG value = kdl_le32((const UCHAR*)payload);
    if (group_owner(port))
        return answer_of(ApGoSetParam(port, go_id, value));
    return P2pClientSetParam(port, client_id, value);
}

// The companion's proprietary peer-to-peer features follow the radio's Wi-Fi Direct switch.
bool proprietary_p2p(MP_PORT* port)
{
    auto* radio = (ieee80211_radio*)port->DeviceHandle;
    return radio && ieee80211_ic_p2p_enabled(radio);
}

// The secondary access point's channel commands: three words.
NDIS_STATUS channel_words(MP_PORT* port, ULONG length, PULONG read, PULONG needed)
{
    if (port->PortType != MP_PORT_TYPE_SECONDARY_AP)
        return NDIS_STATUS_INVALID_DATA;
    if (length < kChannelWords) {
        *needed = kChannelWords;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kChannelWords;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

/* ---- the client port's pass-throughs ------------------------------------------------------------------- */

NDIS_STATUS P2pClientSetParam(MP_PORT* port, ULONG id, ULONG value)
{
    ieee80211_p2p_client* client = P2pClientOf(port)->Client;
    return client ? answer_of(wlan_p2p_client_set_param(client, id, value)) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS P2pClientSetNoa(MP_PORT* port, ULONG count, const ieee80211_p2p_client_os_noa* entries)
{
    ieee80211_p2p_client* client = P2pClientOf(port)->Client;
    return client ? answer_of(wlan_p2p_client_set_noa(client, count, entries)) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS P2pClientGetNoa(MP_PORT* port, ieee80211_p2p_client_noa_record* out)
{
    ieee80211_p2p_client* client = P2pClientOf(port)->Client;
    return client ? answer_of(wlan_p2p_client_get_noa_info(client, out)) : NDIS_STATUS_FAILURE;
}

/* ---- the commands --------------------------------------------------------------------------------------- */

NDIS_STATUS P2pNicCmdSetCtWindow(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    return role_param(port, payload, length, read, needed, WLAN_P2P_GO_CTWINDOW, WLAN_P2P_CLIENT_PARAM_CTWINDOW);
}

// The client keeps opportunistic power save itself: its parameter 2 would
// go to the protocol module, which has no such parameter.
NDIS_STATUS P2pNicCmdSetOppPs(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    return role_param(port, payload, length, read, needed, WLAN_P2P_GO_OPP_PS, WLAN_P2P_CLIENT_PARAM_OPPPS);
}

NDIS_STATUS P2pNicCmdSetNoa(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    const MP_PORT_TYPE type = port->PortType;
    if (type != MP_PORT_TYPE_WFD_CLIENT && !group_owner(port) && !secondary_station(port))
        return NDIS_STATUS_INVALID_DATA;
    if (length < kNoaEntry) {
        *needed = kNoaEntry;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const ULONG count = length / kNoaEntry;
    if (length % kNoaEntry || count > kNoaEntriesMax)
        return NDIS_STATUS_INVALID_DATA;
    *read = length;
    if (type == MP_PORT_TYPE_WFD_CLIENT)
        return NDIS_STATUS_SUCCESS;
    // The packed entries become the roles' own 6-byte absences.
    ieee80211_p2p_go_os_noa_entry owner[kNoaEntriesMax] = {};
    ieee80211_p2p_client_os_noa client[kNoaEntriesMax] = {};
    const UCHAR* b = (const UCHAR*)payload;
    for (ULONG i = 0; i < count; i++, b += kNoaEntry) {
        owner[i].count = client[i].count = b[0];
        owner[i].start_ms = client[i].start_ms = kdl_le16(b + 1);
        owner[i].duration_ms = client[i].duration_ms = kdl_le16(b + 3);
    }
    if (group_owner(port))
        return answer_of(ApGoSetNoaSchedule(port, count, owner));
    return P2pClientSetNoa(port, count, client);
}

// The role's absence snapshot: its head and the descriptors it holds.
NDIS_STATUS P2pNicCmdQueryClient(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    static_assert(sizeof(ieee80211_p2p_go_noa_record) == sizeof(ieee80211_p2p_client_noa_record), "one record");
    ieee80211_p2p_client_noa_record record = {};
    NDIS_STATUS status;
    if (secondary_station(port)) {
        status = P2pClientGetNoa(port, &record);
    } else if (port->PortType == MP_PORT_TYPE_SECONDARY_AP) {
        // An owner announcing no absence answers with an empty record.
        ieee80211_p2p_go_noa_record owner = {};
        const int filled = ApGoGetNoa(port, &owner);
        status = filled == 0 || filled == (int)P2P_GO_INVALID_PARAM ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
        NdisMoveMemory(&record, &owner, sizeof record);
    } else {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    const ULONG count = record.count <= P2P_MAX_NOA_DESCRIPTORS ? record.count : P2P_MAX_NOA_DESCRIPTORS;
    const ULONG answer = kNoaHead + kNoaDescriptor * count;
    if (length < answer || !payload) {
        *needed = answer;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    NdisMoveMemory(payload, &record, answer);
    ((UCHAR*)payload)[7] = (UCHAR)count;
    *written = answer;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pNicCmdVstaConfig(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG needed)
{
    if (!port->Adapter->FeatureF5)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < kWord || !payload) {
        *needed = kWord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    kdl_put_le32((UCHAR*)payload, proprietary_p2p(port) ? 3 : 2);
    *written = kWord;
    return NDIS_STATUS_SUCCESS;
}

// Channel and band in the first two of three words.
NDIS_STATUS ApNicCmdSetPair(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    const NDIS_STATUS status = channel_words(port, length, read, needed);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    const UCHAR* b = (const UCHAR*)payload;
    return ApSetValuePair(port, kdl_le32(b), kdl_le32(b + 4));
}

// Channel, band and the secondary channel above (1) or below (-1).
NDIS_STATUS ApNicCmdSetTriple(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    const NDIS_STATUS status = channel_words(port, length, read, needed);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    const UCHAR* b = (const UCHAR*)payload;
    return ApSetChannelAndHtOffset(port, kdl_le32(b), kdl_le32(b + 4), (LONG)kdl_le32(b + 8));
}
