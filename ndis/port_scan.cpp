// The port manager's scan decisions among ports: counting the other active
// ports by role, the scan requestor of each port type, the scan parameters
// of an NDIS scan request, and routing a scan request to its port type.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/kel_hw.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

// The cast relies on DeviceHandle holding the ieee80211_radio. The scan lists below are allocated
// and freed against this radio's memory handle, so both sides must get the same radio from the
// port.
ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

bool in_op(const MP_PORT* p) { return p->PortState == MP_PORT_STATE_OP; }

// The channel list of the first PHY type info, when it asks for its own
// parameters.
NDIS_STATUS apply_phy_info(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length)
{
    // A request too short for the fixed header, or one with no PHY infos, is not an error: the
    // channels and times the port's builder chose stay as they are.
    if (length < DOT11_SCAN_REQUEST_SIZE || MpScanU32(request, DOT11_SCAN_PHY_INFO_COUNT) == 0)
        return NDIS_STATUS_SUCCESS;
    // The offset counts from DOT11_SCAN_BUFFER, not from the start of the request. It is widened
    // to 64 bits because it comes from the request: an offset near 4 GB would wrap in 32 bits and
    // pass the length checks below.
    const uint64_t at = DOT11_SCAN_BUFFER + (uint64_t)MpScanU32(request, DOT11_SCAN_PHY_INFOS_OFFSET);
    if (at + DOT11_PHY_INFO_SIZE > length)
        return NDIS_STATUS_INVALID_LENGTH;
    const UCHAR* info = request + at;
    if (!info[DOT11_PHY_INFO_USE_PARAMETERS])
        return NDIS_STATUS_SUCCESS;
    const ULONG list_size = MpScanU32(info, DOT11_PHY_INFO_LIST_SIZE);
    if (at + DOT11_PHY_INFO_SIZE + list_size > length)
        return NDIS_STATUS_INVALID_LENGTH;
    ieee80211_scan_params* p = &params->Params;
    // The times go from units of 1024 microseconds to milliseconds, rounded down: 100 becomes
    // 102400 / 1000 = 102.
    const ULONG min_time = MpScanU32(info, DOT11_PHY_INFO_MIN_CHANNEL_TIME) * 1024 / 1000;
    const ULONG max_time = MpScanU32(info, DOT11_PHY_INFO_MAX_CHANNEL_TIME) * 1024 / 1000;
    // The delay is divided by 1000 and the remainder dropped, so 1500 gives 1 and anything below
    // 1000 gives 0.
    p->probe_delay = (int32_t)(MpScanU32(info, DOT11_PHY_INFO_PROBE_DELAY) / 1000);
    p->min_dwell_time_active = p->min_dwell_time_passive = (int32_t)min_time;
    p->max_dwell_time_active = p->max_dwell_time_passive = (int32_t)max_time;
    // Entries are four bytes wide and a trailing partial one is ignored: a list size of 10 gives 2
    // channels.
    const ULONG count = list_size / 4;
    p->num_channels = (int32_t)count;
    ieee80211_radio* ic = radio_of(port);
    // An empty list still allocates four bytes, so chan_list is non-null and a null result can
    // only mean that the allocation failed.
    p->chan_list = (uint32_t*)OS_MALLOC(ieee80211_ic_mem(ic), count ? count * 4 : 4, nullptr);
    if (!p->chan_list)
        return NDIS_STATUS_RESOURCES;
    // Set before the entries are read, so that when a bad channel ends the loop below,
    // PortFreeScanParams still releases the list. The caller therefore has to free the parameters
    // after a failure too.
    params->ChannelListAllocated = TRUE;
    const bool numbers = MpScanU32(info, DOT11_PHY_INFO_CHANNEL_TYPE) == 1;
    for (ULONG i = 0; i < count; i++) {
        ULONG value = MpScanU32(info, DOT11_PHY_INFO_SIZE + 4 * i);
        // Type 1 entries are channel numbers already; the others are taken as frequencies and
        // converted, so 2437 becomes channel 6.
        int ieee = numbers ? (int)value : ieee80211_freq_to_chan_number(ic, value, 0);
        // Channel 0 would match any channel of the radio.
        ieee80211_chan* c = ieee > 0 ? ieee80211_chan_lookup_ieee_mode(ic, ieee, 0) : nullptr;
        // One channel the radio does not know fails the whole request; the list is not shortened
        // to the known ones.
        if (!c)
            return NDIS_STATUS_INVALID_DATA;
        p->chan_list[i] = c->ic_ieee;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Adds the other ports to the role counters, which are cleared first. The return value is the
// adapter's whole port count, this port included, and not the sum of the counters. With a null
// counts the loop adds nothing and just that total comes back.
ULONG PortCountOtherPorts(MP_PORT* port, MP_PORT_COUNTS* counts)
{
    MP_ADAPTER* a = port->Adapter;
    if (counts)
        std::memset(counts, 0, sizeof *counts);
    const ULONG count = MpPortCount(a);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* p = MpPortAt(a, i);
        if (!p || p == port || !counts)
            continue;
        switch (p->PortType) {
        case MP_PORT_TYPE_STA: {
            ULONG bss = StaOf(p)->Config.DesiredBssType;
            // An infrastructure station counts only while its port is in the OP state, but an ad
            // hoc station counts in whatever state its port is.
            if (bss == STA_BSS_TYPE_INFRASTRUCTURE && in_op(p))
                counts->InfraStations++;
            else if (bss == STA_BSS_TYPE_INDEPENDENT)
                counts->AdhocStations++;
            break;
        }
        case MP_PORT_TYPE_AP:
            // in_op yields 0 or 1, so a port outside the OP state adds nothing to its role's
            // counter.
            counts->AccessPoints += in_op(p);
            break;
        case MP_PORT_TYPE_AMP:
            counts->AmpPorts += in_op(p);
            break;
        case MP_PORT_TYPE_WFD_DEVICE:
        case MP_PORT_TYPE_P2P_DEVICE:
            counts->DevicePorts += in_op(p);
            break;
        case MP_PORT_TYPE_WFD_CLIENT:
        case MP_PORT_TYPE_SECONDARY_STA:
            counts->ClientPorts += in_op(p);
            break;
        case MP_PORT_TYPE_WFD_GO:
        case MP_PORT_TYPE_SECONDARY_AP:
            counts->GroupOwners += in_op(p);
            break;
        default:
            break;
        }
    }
    return MpPortCount(a);
}

// The IEEE number of the vap's BSS channel; 0 when it has no real one.
ULONG bss_channel_number(MP_PORT* port)
{
    ieee80211_chan* c = port->Vap ? wlan_get_bss_channel(port->Vap) : nullptr;
    return c && c != IEEE80211_CHAN_ANYC ? (ULONG)c->ic_ieee : 0;
}

// Finds the channel of the connected station and client ports, the given port included. *count is
// incremented and never reset, so the caller must initialise it. *channel is written only when the
// result is TRUE. If several ports of one role are connected, the last one in port order gives
// that role's channel.
BOOLEAN PortChooseOperatingChannel(MP_PORT* port, ULONG* channel, ULONG* count)
{
    MP_ADAPTER* a = port->Adapter;
    ULONG station = 0;
    ULONG client = 0;
    const ULONG ports = MpPortCount(a);
    for (ULONG i = 0; i < ports; i++) {
        MP_PORT* p = MpPortAt(a, i);
        if (!p)
            continue;
        if (p->PortType == MP_PORT_TYPE_STA && StaOf(p)->Config.DesiredBssType == STA_BSS_TYPE_INFRASTRUCTURE &&
            in_op(p) && StaOf(p)->Conn.ConnState == STA_CONN_STATE_CONNECTED &&
            StaOf(p)->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED) {
            // A connected port without a real BSS channel yields 0 and is left out of both the
            // choice and the count.
            if (ULONG n = bss_channel_number(p)) {
                station = n;
                ++*count;
            }
        } else if (p->PortType == MP_PORT_TYPE_WFD_CLIENT && P2pClientIsConnected(p)) {
            if (ULONG n = bss_channel_number(p)) {
                client = n;
                ++*count;
            }
        }
    }
    if (station && client) {
        // With both roles connected the client's channel wins, unless the hardware prefers 2.4 GHz
        // and only the station is below channel 14. For client 36 and station 6, the preference
        // gives 6 and its absence gives 36.
        if (!HwPrefers2GHz(port->Hw))
            *channel = client;
        else
            *channel = client < 14 ? client : station < 14 ? station : client;
        return TRUE;
    }
    if (!station && !client)
        return FALSE;
    *channel = station ? station : client;
    return TRUE;
}

// Both outputs are cleared first, so a port type without a requestor leaves 0 and a null slot. An
// AMP port has its outputs filled in and still gets NDIS_STATUS_INVALID_PORT, so a caller that
// needs them must not go by the status alone.
NDIS_STATUS PortGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot, LONG kind)
{
    *requestor = 0;
    *scan_id_slot = nullptr;
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        StaGetScanRequestor(port, requestor, scan_id_slot, kind);
        return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        return ApGetScanRequestor(port, requestor, scan_id_slot);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA:
        return P2pGetScanRequestor(port, requestor, scan_id_slot);
    case MP_PORT_TYPE_AMP:
        P2pGetScanRequestor(port, requestor, scan_id_slot);
        return NDIS_STATUS_INVALID_PORT;
    default:
        return NDIS_STATUS_INVALID_PORT;
    }
}

USHORT PortGetScanRequestorId(MP_PORT* port, LONG kind)
{
    USHORT requestor;
    uint32_t* slot;
    // The status is dropped on purpose of the signature: an unsupported port type shows up as
    // requestor 0, which PortGetScanRequestor stores before it looks at the type.
    PortGetScanRequestor(port, &requestor, &slot, kind);
    return requestor;
}

// Lets the port type's builder fill the parameters, then settles the channel list: one set by the
// builder stays, next comes the restricted flag, last the request's first PHY info. The builder's
// status is kept through these steps and returned at the end, unless a later step fails with its
// own.
NDIS_STATUS PortBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                LONG kind)
{
    NDIS_STATUS status;
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        status = StaBuildScanParamsByKind(port, params, request, length, priority, os_scan, termination, kind);
        break;
    case MP_PORT_TYPE_AP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        status = Amp11BuildScanParams(port, params, request, length, priority, os_scan, termination, kind);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_STA:
        status = P2pDevBuildScanParams(port, params, request, length, priority, os_scan, termination, kind);
        break;
    case MP_PORT_TYPE_AMP:
        Amp11BuildScanParams(port, params, request, length, priority, os_scan, termination, kind);
        status = NDIS_STATUS_INVALID_PORT;
        break;
    default:
        status = NDIS_STATUS_INVALID_PORT;
        break;
    }
    // Cleared after the builder has run, so a list the builder supplied is marked as not allocated
    // here and PortFreeScanParams will not free it.
    params->ChannelListAllocated = FALSE;
    if (params->Params.chan_list || !request)
        return status;
    // A restricted scan stays on the radio's current channel, and the PHY infos of the request are
    // then not read at all.
    if (length >= DOT11_SCAN_REQUEST_SIZE && request[DOT11_SCAN_RESTRICTED]) {
        ieee80211_radio* ic = radio_of(port);
        params->Params.chan_list = (uint32_t*)OS_MALLOC(ieee80211_ic_mem(ic), 4, nullptr);
        if (!params->Params.chan_list)
            return NDIS_STATUS_RESOURCES;
        params->ChannelListAllocated = TRUE;
        params->Params.num_channels = 1;
        params->Params.chan_list[0] = ic->ic_curchan ? ic->ic_curchan->ic_ieee : 0;
        return status;
    }
    NDIS_STATUS phy = apply_phy_info(port, params, request, length);
    return phy != NDIS_STATUS_SUCCESS ? phy : status;
}

// Releases what PortBuildScanParams left behind. The channel list is freed only when it was
// allocated here, while ie_data is freed whenever it is set. The pointers are cleared afterwards,
// so a second call does nothing.
void PortFreeScanParams(MP_PORT* port, MP_SCAN_PARAMS* params)
{
    if (params->ChannelListAllocated && params->Params.chan_list)
        OS_FREE(ieee80211_ic_mem(radio_of(port)), params->Params.chan_list);
    params->Params.chan_list = nullptr;
    params->ChannelListAllocated = FALSE;
    if (params->Params.ie_data)
        OS_FREE(ieee80211_ic_mem(radio_of(port)), params->Params.ie_data);
    params->Params.ie_data = nullptr;
    params->Params.ie_len = 0;
}

// Hands the request to the scan code of the port's type. Only the station path receives
// `internal`.
NDIS_STATUS PortScanRequest(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request, ULONG length,
                            ULONG internal)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA:
        return StaScanRequestByKind(port, argument, request_id, request, length, internal);
    // A Wi-Fi Direct device port scans only through discovery: it has no
    // scan block, and a legacy scan is refused as on the types below.
    case MP_PORT_TYPE_P2P_DEVICE:
        return P2pDevScanRequest(port, argument, request_id, request, length);
    case MP_PORT_TYPE_SECONDARY_STA:
        return P2pClientScanRequest(port, argument, request_id, request, length);
    // A Wi-Fi Direct client or group owner has no scan of its own to run:
    // it refuses rather than answer success and confirm a scan that never ran.
    default:
        // Access point and AMP ports end here as well, even though PortBuildScanParams has a
        // builder for them.
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
}
