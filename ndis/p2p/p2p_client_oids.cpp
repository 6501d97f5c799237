// The Wi-Fi Direct client port's settings from OIDs and private commands:
// the excluded addresses, the association-request elements, the port
// state, media streaming, power save, the device power step, the reset of a
// station-role port, its scans and BSS list, the link speeds and the
// client's notice of absence and parameters.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/port_bss_entry.h"
#include "ndis/port_oids.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/power/ieee80211_power.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kExcludedMax = 4;
constexpr ULONG kDeviceStateD0 = 1;
constexpr uint32_t kAppIeAssocRequest = 3;
// DOT11_ASSOCIATION_PARAMS: header, BSSID, then the elements' offset and length.
constexpr ULONG kAssocIesOffsetAt = 12;
constexpr ULONG kAssocIesLengthAt = 16;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool connected(MP_PORT* port) { return InterlockedCompareExchange(&P2pClientOf(port)->Connected, 0, 0) != 0; }

ULONG link_speed(MP_PORT* port, bool rx) { return connected(port) ? PortNodeLinkSpeed(port, rx) : 0; }

// The BSS list: a DOT11_BYTE_ARRAY (counts at 4 and 8, entries from 12).
constexpr ULONG kArrayHead = 12;
constexpr ULONG kBssMaxAgeMs = 75000;
constexpr ULONG kQualityMax = 100;
constexpr ULONG kTypeInfrastructure = 1;

// The RSSI above the noise floor as a percentage.
ULONG capped_quality(MP_PORT*, LONG rssi) { return rssi > (LONG)kQualityMax ? kQualityMax : (ULONG)rssi; }

// The client's entry into the shared BSS entry writer.
void P2pClientFillBssEntry(PORT_BSS_LIST* l, ieee80211_scan_entry* se, UCHAR* e, ULONG ie_room)
{
    PortBssFillEntry(l, se, e, ie_room);
}

}  // namespace

/* ---- the BSS list of a station-role port -------------------------------------------------------------- */

NDIS_STATUS P2pClientEnumBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    auto* b = (UCHAR*)buffer;
    if (length < kArrayHead) {
        *needed = kArrayHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The byte array's header is the caller's (the virtual station writes it first).
    std::memset(b + 4, 0, length - 4);
    PORT_BSS_LIST w;
    PortBssListInit(&w, port, b + kArrayHead, length - kArrayHead);
    w.FixedType = kTypeInfrastructure;
    w.LockEntry = TRUE;
    w.Quality = capped_quality;
    w.Fill = P2pClientFillBssEntry;
    if (port->Vap) {
        w.MaxAgeMs = PortBssMaxAgeSinceFullScan(port->Vap, kBssMaxAgeMs);
        PortBssListWalk(&w);
    }
    kdl_put_le32(b + 4, w.Written);
    kdl_put_le32(b + 8, w.Total);
    *written = kArrayHead + w.Written;
    *needed = kArrayHead + w.Total;
    return w.Status;
}

/* ---- excluded addresses ------------------------------------------------------------------------------- */

NDIS_STATUS P2pClientQueryExcludedMacList(MP_PORT* port, void* list, ULONG length)
{
    auto* b = (UCHAR*)list;
    const ULONG count = wlan_aplist_get_exc_macaddress_count(port->Vap);
    Dot11PutU32(b, 8, count);
    if (length < DOT11_LIST_HEAD + 6 * count) {
        Dot11PutU32(b, 4, 0);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    wlan_aplist_get_exc_macaddress_list(port->Vap, (uint8_t(*)[IEEE80211_ADDR_LEN])(b + DOT11_LIST_HEAD));
    Dot11PutU32(b, 4, count);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientSetExcludedMacList(MP_PORT* port, const void* list, PULONG bytes_read)
{
    const UCHAR* b = (const UCHAR*)list;
    // The OID path checked the buffer against the entries it announces.
    const ULONG count = Dot11U32(b, 4);
    if (count > kExcludedMax)
        return NDIS_STATUS_INVALID_LENGTH;
    const auto* entries = (const uint8_t(*)[IEEE80211_ADDR_LEN])(b + DOT11_LIST_HEAD);
    wlan_aplist_set_ignore_all_macaddress(port->Vap, 0);
    wlan_aplist_set_exc_macaddress_list(port->Vap, (uint16_t)count, entries);
    if (count == 1 && std::memcmp(entries[0], kBroadcast, 6) == 0)
        wlan_aplist_set_ignore_all_macaddress(port->Vap, 1);
    *bytes_read = DOT11_LIST_HEAD + 6 * count;
    if (!connected(port))
        return NDIS_STATUS_SUCCESS;
    P2P_CLIENT_PORT* c = P2pClientOf(port);
    for (ULONG i = 0; i < count; i++) {
        kdl_os_spin_lock(&c->PortLock);
        const bool current = std::memcmp(entries[i], c->Bssid, 6) == 0;
        os_spin_unlock(&c->PortLock);
        if (current)
            P2pClientStopConnection(port);
    }
    return NDIS_STATUS_SUCCESS;
}

/* ---- association elements, port state, media streaming ---------------------------------------------------- */

NDIS_STATUS P2pClientSetAssociationParams(MP_PORT* port, const void* record, ULONG length)
{
    const UCHAR* b = (const UCHAR*)record;
    const ULONG offset = Dot11U32(b, kAssocIesOffsetAt);
    const ULONG ies = Dot11U32(b, kAssocIesLengthAt);
    ULONG end = 0;
    if (MpSafeAddU32(offset, ies, &end) != NDIS_STATUS_SUCCESS || length < end)
        return NDIS_STATUS_RESOURCES;
    if (wlan_mlme_set_appie(port->Vap, kAppIeAssocRequest, ies ? b + offset : nullptr, (uint16_t)ies) != 0)
        return NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientQueryPortState(MP_PORT* port, PVOID record)
{
    PortWriteState(port, record, connected(port) ? TRUE : FALSE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientQueryMediaStreaming(MP_PORT* port, PUCHAR value)
{
    *value = P2pClientOf(port)->MediaStreaming;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientSetMediaStreaming(MP_PORT* port, UCHAR value)
{
    return PortSetMediaStreaming(port, &P2pClientOf(port)->MediaStreaming, value);
}

/* ---- power ----------------------------------------------------------------------------------------------- */

NDIS_STATUS P2pClientSetPowerMgmtRequest(MP_PORT* port, ULONG level)
{
    uint32_t mode;
    switch (level) {
    case 0: mode = 0; break;
    case 8: mode = 1; break;
    case 16: mode = 2; break;
    case 24: mode = 3; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    return (NDIS_STATUS)wlan_set_powersave(port->Vap, mode);
}

NDIS_STATUS P2pClientSetPowerMode(MP_PORT* port, ULONG value)
{
    wlan_scan_cancel(port->Vap, P2pClientOf(port)->Scan.Requestor, IEEE80211_SCAN_ID_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    return wlan_sta_power_force_sleep(port->Vap, value ? 1 : 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS P2pClientPrivateSetA(MP_PORT* port) { return P2pClientSetPowerMode(port, 1); }
NDIS_STATUS P2pClientPrivateSetB(MP_PORT* port) { return P2pClientSetPowerMode(port, 0); }

NDIS_STATUS P2pClientSetPower(MP_PORT* port, ULONG device_state, PVOID)
{
    if (device_state != kDeviceStateD0)
        P2pClientCommonStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClientResetStartSecondary(MP_PORT* port, ULONG)
{
    P2pClientStopConnection(port);
    wlan_mlme_set_appie(port->Vap, kAppIeAssocRequest, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
}

/* ---- scans of a station-role port ------------------------------------------------------------------------ */

// The station role's scans are the P2P device port's, on its own scan block.
NDIS_STATUS P2pClientScanRequest(MP_PORT* port, ULONG tag, PVOID request_id, const UCHAR* request, ULONG length)
{
    return P2pDevScanRequest(port, tag, request_id, request, length);
}

/* ---- link speeds, notice of absence, parameters ---------------------------------------------------------- */

ULONG P2pClientGetRxLinkSpeed(MP_PORT* port) { return link_speed(port, true); }
ULONG P2pClientGetTxLinkSpeed(MP_PORT* port) { return link_speed(port, false); }
