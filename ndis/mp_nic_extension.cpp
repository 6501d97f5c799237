// The NIC-specific extension's entry: the request's short or long form is
// parsed into one command (code, direction, payload and its lengths), the
// command runs from the gated table here or, without a row, is tunnelled as
// an OID through the port's gate to the dispatchers, and the long form gets
// its counters back in its header.
#include "ndis/mp_nic_extension.h"

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_oid_stats.h"
#include "ndis/hs/hs_main.h"
#include "ndis/p2p/p2p_nic_cmd.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "ndis/extsta/sta_ft.h"
#include "umac/radio/ieee80211_radio.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

constexpr ULONG kShortFormHeader = 4;
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr ULONG kSpectralControlShortest = 8;    // the spectral command word and one input word

enum : ULONG { kQuery = 0, kSet = 1, kMethod = 2 };

void add_if(PULONG counter, ULONG amount)
{
    if (*counter)
        *counter += amount;
}

struct NicCommand {
    MP_PORT* port;
    ULONG code;
    ULONG direction;
    UCHAR* payload;
    ULONG in;            // payload input length
    ULONG out;           // payload output length
    ULONG header;        // header length
    ULONG offset;        // payload offset
    PULONG written;
    PULONG read;
    PULONG needed;
};

typedef NDIS_STATUS (*NicCommandHandler)(NicCommand& c);

NDIS_STATUS spectral_control(NicCommand& c)
{
    if (c.in < kSpectralControlShortest) {
        *c.needed = kSpectralControlShortest;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return MpNicSpectralControl(c.port, c.payload, c.in, c.written, c.read, c.needed);
}

// A wildcard scan of every BSS type and channel: the request header and, in
// its buffer, the one SSID it names (empty), so that it lies whole inside
// the length handed to the scan.
constexpr ULONG kSpectralScanRequestLength = DOT11_SCAN_BUFFER + DOT11_SSID_SIZE;

NDIS_STATUS spectral_scan(NicCommand& c)
{
    KEL_HW* hw = c.port->Adapter->Hw;
    if (!c.payload || c.in == 0 || c.payload[0] == 0) {
        HwSpectralControl2(hw, FALSE);
        return NDIS_STATUS_SUCCESS;
    }
    HwSpectralControl2(hw, TRUE);
    UCHAR request[kSpectralScanRequestLength] = {};
    kdl_put_le32(request + DOT11_SCAN_BSS_TYPE, 3);
    for (ULONG i = 0; i < 6; i++)
        request[DOT11_SCAN_BSSID + i] = 0xFF;
    kdl_put_le32(request + DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_VENDOR);
    kdl_put_le32(request + DOT11_SCAN_SSID_COUNT, 1);
    return MpOidScanRequest(c.port, request, sizeof request, c.read, c.needed, 2);
}

// Gates of the command table: what a command needs of the adapter, the
// radio and the request before it runs.
enum : ULONG {
    kGatePayload = 0x01,       // a payload pointer
    kGateLinked = 0x02,        // the port refers to a Wi-Fi Direct device port
    kGateWfd = 0x04,           // Wi-Fi Direct on the adapter
    kGateVsta = 0x08,          // P2P virtual stations supported
    kGateRadioWfd = 0x10,      // the radio's switches
    kGateRadioHotspot = 0x20,
    kGateRadio11k = 0x40,
    kGateRadio11r = 0x80,
};

NDIS_STATUS pcie_monitor_start(NicCommand& c)
{
    *c.read = 0;
    *c.needed = 0;
    if (c.in < 1) {
        *c.needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return HwStartPcieErrorMonitor(c.port->Adapter->Hw, c.payload[0]) ? NDIS_STATUS_NOT_SUPPORTED : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS pcie_monitor_read(NicCommand& c)
{
    constexpr ULONG kRecord = 5;
    *c.read = 0;
    *c.needed = 0;
    if (c.in < kRecord) {
        *c.needed = kRecord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (HwReadPcieErrorMonitor(c.port->Adapter->Hw, c.payload))
        return NDIS_STATUS_NOT_SUPPORTED;
    *c.read += kRecord;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS pcie_monitor_stop(NicCommand& c)
{
    return HwStopPcieErrorMonitor(c.port->Adapter->Hw) ? NDIS_STATUS_NOT_SUPPORTED : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS diag_hook(NicCommand& c) { return (NDIS_STATUS)HwDiagHookA(c.port->Adapter->Hw); }

// Port loops: the adapter's slots from first to 5 whose type is one of the
// mask's; the last matching port's answer stands, start when none matches.
constexpr ULONG type_bit(MP_PORT_TYPE t) { return 1u << t; }
constexpr ULONG kClients = type_bit(MP_PORT_TYPE_WFD_CLIENT) | type_bit(MP_PORT_TYPE_SECONDARY_STA);
constexpr ULONG kOwners = type_bit(MP_PORT_TYPE_WFD_GO) | type_bit(MP_PORT_TYPE_SECONDARY_AP);
constexpr ULONG kGroupOwner = type_bit(MP_PORT_TYPE_WFD_GO);

typedef NDIS_STATUS (*PortStep)(MP_PORT*, PVOID, ULONG, PULONG, PULONG);

// Ports 1 to 5 of the types given; the answer starts as 0xC0010015 (no such port).
template <ULONG types, PortStep step, bool counts_read>
NDIS_STATUS each_port(NicCommand& c)
{
    MP_ADAPTER* a = c.port->Adapter;
    NDIS_STATUS answer = NDIS_STATUS_INVALID_DATA;
    for (ULONG i = 1; i < MP_MAX_PORTS && i < 6; i++) {
        MP_PORT* p = MpPortAt(a, i);
        if (p && p->PortType < 32 && (types & type_bit(p->PortType)))
            answer = step(p, c.payload, c.in, counts_read ? c.read : c.written, c.needed);
    }
    return answer;
}

NDIS_STATUS wfd_device_query(NicCommand& c) { return MpQueryWfdDevicePorts(c.port, c.payload, c.in, c.written, c.needed); }

// The companion's one-byte switches: a payload without its byte changes nothing.
NDIS_STATUS dhcp_switch(NicCommand& c)
{
    if (c.in >= 1)
        c.port->Adapter->Send.DhcpFixup = c.payload[0] ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS negotiation_option(NicCommand& c)
{
    ieee80211_radio* radio = (ieee80211_radio*)c.port->DeviceHandle;
    if (c.in >= 1 && radio)
        radio->ic_p2p_neg_option = c.payload[0];
    return NDIS_STATUS_SUCCESS;
}

// A handler of the common form on this port or on its linked Wi-Fi Direct
// device port, with the payload's input or output length, the written or
// read counter, and the need hidden from handlers that do not report one.
enum : ULONG {
    kOnLinked = 0x1,
    kOutLength = 0x2,
    kCountWritten = 0x4,
    kNoNeed = 0x8,
    kWrittenPlusHeader = 0x10,     // W += header length when nonzero
    kWrittenPlusOffset = 0x20,     // W += payload offset when nonzero
    kNeededPlusHeader = 0x40,      // N += header length when nonzero
    kPendingToLinked = 0x80,       // the linked port serves this port's request
};

NDIS_STATUS run_step(NicCommand& c, PortStep step, ULONG how)
{
    MP_PORT* port = (how & kOnLinked) ? c.port->P2pDevicePort : c.port;
    if (how & kPendingToLinked)
        port->CurrentOidRequest = c.port->CurrentOidRequest;
    ULONG no_need = 0;
    const NDIS_STATUS answer = step(port, c.payload, (how & kOutLength) ? c.out : c.in,
                                   (how & kCountWritten) ? c.written : c.read, (how & kNoNeed) ? &no_need : c.needed);
    if (how & kWrittenPlusHeader)
        add_if(c.written, c.header);
    if (how & kWrittenPlusOffset)
        add_if(c.written, c.offset);
    if (how & kNeededPlusHeader)
        add_if(c.needed, c.header);
    return answer;
}

template <PortStep step, ULONG how>
NDIS_STATUS step_row(NicCommand& c)
{
    return run_step(c, step, how);
}

NDIS_STATUS param47(NicCommand& c)
{
    return PortNicSpecificParam47(c.port, c.direction == kSet ? TRUE : FALSE, c.payload, c.in,
                                  c.direction == kSet ? c.read : c.written, c.needed);
}

// The linked port's station address, as its station-id query answers it.
NDIS_STATUS linked_station_id(NicCommand& c)
{
    return run_step(c, MpQueryStationId, kOnLinked | kOutLength | kCountWritten | kWrittenPlusOffset);
}

NDIS_STATUS bss_list_on(NicCommand& c, MP_PORT* port)
{
    ULONG unused = 0;
    const NDIS_STATUS answer = MpMethodEnumBssList(port, c.payload, c.in, c.out, c.written, &unused, c.needed);
    add_if(c.needed, c.header);
    add_if(c.written, c.offset);
    return answer;
}
NDIS_STATUS linked_bss_list(NicCommand& c) { return bss_list_on(c, c.port->P2pDevicePort); }
NDIS_STATUS hotspot_bss_list(NicCommand& c)
{
    ULONG unused = 0;
    return MpMethodEnumBssList(c.port, c.payload, c.in, c.out, c.written, &unused, c.needed);
}

NDIS_STATUS linked_channel_list(NicCommand& c)
{
    const NDIS_STATUS answer = MpNicGetChannelList(c.port->P2pDevicePort, c.payload, c.out, c.written, c.needed);
    add_if(c.needed, c.header);
    if (*c.written || *c.needed)
        *c.written += c.offset;
    return answer;
}

NDIS_STATUS additional_ie_ex(NicCommand& c)
{
    ieee80211_radio* radio = (ieee80211_radio*)c.port->DeviceHandle;
    const bool linked = radio && ieee80211_ic_p2p_enabled(radio) && c.port->P2pDevicePort;
    return MpOidSetAdditionalIeEx(linked ? c.port->P2pDevicePort : c.port, c.payload, c.in, c.read, c.needed);
}

// A Wi-Fi Direct scan on the linked port with a zero word before the
// caller's request.
NDIS_STATUS linked_scan(NicCommand& c)
{
    constexpr ULONG kPrefix = 4;
    ULONG total = 0;
    if (MpSafeAddU32(c.in, kPrefix, &total) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_PARAMETER;
    UCHAR* copy = (UCHAR*)kdl_os_mem_alloc_tracked(c.port->MiniportAdapterHandle, total, kTagKelM,
                                                   NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!copy)
        return NDIS_STATUS_RESOURCES;
    kdl_put_le32(copy, 0);
    if (c.in)
        NdisMoveMemory(copy + kPrefix, c.payload, c.in);
    MP_PORT* linked = c.port->P2pDevicePort;
    linked->CurrentOidRequest = c.port->CurrentOidRequest;
    const NDIS_STATUS answer = WfdOidScanRequest(linked, copy, total, c.read, c.needed);
    kdl_os_mem_free_tracked(copy);
    return answer;
}

NDIS_STATUS refused(NicCommand&) { return NDIS_STATUS_INVALID_PARAMETER; }

// The supplicant's elements meet the station's pending 802.11r wait first:
// a wait already over takes nothing. A command too short to be taken is
// refused before it can end a wait.
NDIS_STATUS ft_auth_ies(NicCommand& c)
{
    if (c.in >= STA_FT_AUTH_IES_SHORTEST && !StaFtSyncWait(c.port, FALSE))
        return NDIS_STATUS_SUCCESS;
    return MpNicSetFtAuthIes(c.port, c.payload, c.in, c.read, c.needed);
}
NDIS_STATUS ft_assoc_ies(NicCommand& c)
{
    if (c.in >= STA_FT_ASSOC_IES_SHORTEST && !StaFtSyncWait(c.port, TRUE))
        return NDIS_STATUS_SUCCESS;
    return MpNicSetFtAssocIes(c.port, c.payload, c.in, c.read, c.needed);
}
NDIS_STATUS ft_roam_target(NicCommand& c) { return MpNicSetFtRoamTarget(c.port, c.payload, c.in, c.read, c.needed); }
NDIS_STATUS rrm_request(NicCommand& c) { return MpNicRrmSendRequest(c.port, c.payload, c.in, c.read); }
NDIS_STATUS rrm_beacon_report(NicCommand& c)
{
    return MpNicRrmBeaconReport(c.port, c.payload, c.in, c.read, c.needed);
}
NDIS_STATUS neighbor_request(NicCommand& c) { return MpNicNeighborReportRequest(c.port, c.payload, c.in, c.read); }

struct NicCommandRow {
    ULONG code;
    ULONG gates;
    NDIS_STATUS gate_answer;   // when a gate fails
    NicCommandHandler run;
};

constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS;
constexpr NDIS_STATUS kNo = NDIS_STATUS_NOT_SUPPORTED;
constexpr ULONG kLinked = kGateWfd | kGateLinked;
constexpr ULONG kLinkedPayload = kGateWfd | kGateLinked | kGatePayload;
constexpr ULONG kRead = 0;                                  // bytes read, the payload's input length
constexpr ULONG kWritten = kCountWritten;
constexpr ULONG kLinkedRead = kOnLinked;

// The station's TSPEC element, the diagnostic log.
constexpr NicCommandHandler kTspec = step_row<MpNicGetTspecIe, kWritten>;
constexpr NicCommandHandler kDiagLog = step_row<MpNicReadDiagLog, kWritten | kOutLength>;

const NicCommandRow kNicCommands[] = {
    {0xFF100111, kGateRadio11r, kNo, ft_auth_ies},
    {0xFF100112, kGateRadio11r, kNo, ft_assoc_ies},
    {0xFF100113, kGateRadio11r, kNo, ft_roam_target},
    {0xFF100114, kGateRadio11r, kNo, kTspec},
    {0xFF100210, kGateRadio11k, kNo, rrm_request},
    {0xFF100211, kGateRadio11k, kNo, rrm_beacon_report},
    {0xFF100212, kGateRadio11k, kNo, neighbor_request},
    {0xFF500001, 0, kOk, diag_hook},
    {0xFF500002, kGatePayload, kOk, kDiagLog},
    {MP_NIC_CMD_SPECTRAL_CONTROL, 0, kOk, spectral_control},
    {MP_NIC_CMD_SPECTRAL_SCAN, 0, kOk, spectral_scan},
    {0xFFA3000C, 0, kOk, pcie_monitor_start},
    {0xFFA3000D, 0, kOk, pcie_monitor_read},
    {0xFFA3000E, 0, kOk, pcie_monitor_stop},
    {0xFFA31013, kGateRadioWfd, kOk, wfd_device_query},
    {0xFFA31014, kGateRadioWfd, kOk, each_port<kClients, MpSetQosParams, false>},
    {0xFFA31015, kGateRadioWfd, kOk, each_port<kOwners, P2pNicCmdData, false>},
    {0xFFA31016, kGateRadioWfd, kOk, each_port<kClients, MpSetStaPrivate102, false>},
    {0xFFA31017, kGateRadioWfd, kOk, each_port<kGroupOwner, P2pNicCmdSetMode2, false>},
    {0xFFA31018, kGateRadioWfd, kOk, each_port<kGroupOwner, P2pNicCmdSetMode1, false>},
    {0xFFA31019, kGateRadioWfd, kOk, each_port<kClients, MpSetPowerMgmtRequest, true>},
    {0xFFA3101B, kGateRadioWfd | kGatePayload, kOk, dhcp_switch},
    {0xFFA3101C, kGateRadioWfd | kGatePayload, kOk, negotiation_option},
    {0xFFA50000, kGateVsta, kNo, step_row<P2pNicCmdVstaConfig, kWritten | kWrittenPlusHeader>},
    {0xFFA50001, kGateWfd | kGatePayload, kNo, step_row<P2pNicCmdSetList, kRead | kNoNeed>},
    {0xFFA50002, kGateWfd | kGatePayload, kNo, step_row<P2pVstaNicCmdA, kRead>},
    {0xFFA50003, kGateWfd | kGatePayload, kNo, step_row<P2pVstaNicCmdB, kRead>},
    {0xFFA50004, kGateWfd, kNo, step_row<P2pNicCmdSetMode2, kRead>},
    {0xFFA50005, kGateWfd, kNo, step_row<P2pNicCmdSetMode1, kRead>},
    {0xFFA50006, kGateWfd, kNo, step_row<P2pNicCmdData, kRead>},
    {0xFFA50007, kGateWfd, kNo, step_row<P2pNicCmdQueryClient, kWritten | kWrittenPlusHeader>},
    {0xFFA5000B, 0, kOk, param47},
    {0xFFA5000D, kGateWfd, kNo, step_row<MpNicSetPowerSave, kWritten>},
    {0xFFA5000E, kGateWfd, kNo, step_row<ApNicCmdSetPair, kRead>},
    {0xFFA5000F, kGateWfd, kNo, step_row<WfdOidScanRequest, kRead>},
    {0xFFA50010, kGateWfd, kNo, step_row<P2pNicCmdQuery4, kRead>},
    {0xFFA50011, kGateWfd, kNo, step_row<P2pNicCmdConfig16, kRead>},
    {0xFFA50012, kGateWfd, kNo, step_row<P2pNicCmdDeviceEnable, kRead | kNoNeed>},
    {0xFFA50013, kGateWfd, kNo, step_row<P2pNicCmdConfig26, kRead>},
    {0xFFA50015, kGateWfd, kNo, step_row<ApNicCmdSetTriple, kRead>},
    {0xFFA50020, kGateWfd | kGatePayload, kNo, step_row<P2pNicCmdDeviceOnOff, kRead>},
    {0xFFA50021, kLinkedPayload, kNo, linked_station_id},
    {0xFFA50022, kLinked, kNo, step_row<P2pNicCmdConfig16, kLinkedRead>},
    {0xFFA50023, kLinked, kNo, step_row<P2pNicCmdDeviceEnable, kLinkedRead | kNoNeed>},
    {0xFFA50024, kGateWfd, kNo, step_row<P2pNicCmdConfig22, kRead>},
    {0xFFA50025, kLinked, kNo, step_row<MpFlushBssList, kLinkedRead>},
    {0xFFA50026, kLinked, kNo, linked_scan},
    {0xFFA50027, kLinkedPayload, kNo, linked_bss_list},
    {0xFFA50028, kLinkedPayload, kNo, step_row<MpOidSetAdditionalIe, kLinkedRead>},
    {0xFFA50029, kLinkedPayload, kNo, linked_channel_list},
    {0xFFA5002A, kLinked, kNo, step_row<P2pNicCmdDeviceStop, kLinkedRead | kOutLength | kWritten>},
    {0xFFA5002B, kLinked, kNo, step_row<P2pNicCmdConfig26, kLinkedRead>},
    {0xFFA5002C, kLinkedPayload, kNo, step_row<WfdOidScanRequest, kLinkedRead | kPendingToLinked>},
    {0xFFA5002D, kLinked, kNo, step_row<P2pNicCmdQuery4, kLinkedRead | kPendingToLinked>},
    {0xFFA5002F, kGatePayload, kOk, additional_ie_ex},
    {0xFFB50000, 0, kOk, step_row<MpNicSetHotspotIe, kRead>},
    {0xFFB50001, 0, kOk, step_row<HsSendAction, kRead>},
    {0xFFB50002, kGateRadioHotspot | kGatePayload, kOk, hotspot_bss_list},
    {0xFFB50003, 0, kOk, step_row<MpNicRoamCommand, kWritten>},
    // The extension's own OID, and the private query that carries it: a
    // command may not run another command.
    {OID_DOT11_NIC_SPECIFIC_EXTENSION, 0, kOk, refused},
    {OID_KEL_NIC_SPECIFIC_COMMAND, 0, kOk, refused},
};

// The adapter's Wi-Fi Direct switch follows the radio's: the protocol layer
// without the Wi-Fi Direct device feature leaves both off.
bool gates_pass(const NicCommand& c, ULONG gates)
{
    MP_PORT* port = c.port;
    ieee80211_radio* radio = (ieee80211_radio*)port->DeviceHandle;
    const bool radio_wfd = radio && ieee80211_ic_p2p_enabled(radio);
    if ((gates & kGatePayload) && !c.payload)
        return false;
    if ((gates & kGateLinked) && !port->P2pDevicePort)
        return false;
    if ((gates & (kGateWfd | kGateRadioWfd)) && !radio_wfd)
        return false;
    if ((gates & kGateVsta) && !port->Adapter->FeatureF5)
        return false;
    if ((gates & kGateRadioHotspot) && !(radio && radio->ic_config.rp_hotspot))
        return false;
    if ((gates & kGateRadio11k) && !(radio && radio->ic_config.rp_rrm))
        return false;
    if ((gates & kGateRadio11r) && !(radio && radio->ic_mobility_domain))
        return false;
    return true;
}

// The tunnelled request as the gate and the role filters see it.
void build_request(const NicCommand& c, NDIS_OID_REQUEST& r)
{
    NdisZeroMemory(&r, sizeof r);
    r.PortNumber = 0;
    if (c.direction == kQuery) {
        r.RequestType = NdisRequestQueryInformation;
        r.DATA.QUERY_INFORMATION.Oid = c.code;
        r.DATA.QUERY_INFORMATION.InformationBuffer = c.payload;
        r.DATA.QUERY_INFORMATION.InformationBufferLength = c.out;
        r.DATA.QUERY_INFORMATION.BytesWritten = *c.written;
        r.DATA.QUERY_INFORMATION.BytesNeeded = *c.needed;
    } else if (c.direction == kSet) {
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = c.code;
        r.DATA.SET_INFORMATION.InformationBuffer = c.payload;
        r.DATA.SET_INFORMATION.InformationBufferLength = c.in;
        r.DATA.SET_INFORMATION.BytesRead = *c.read;
        r.DATA.SET_INFORMATION.BytesNeeded = *c.needed;
    } else {
        r.RequestType = NdisRequestMethod;
        r.DATA.METHOD_INFORMATION.Oid = c.code;
        r.DATA.METHOD_INFORMATION.InformationBuffer = c.payload;
        r.DATA.METHOD_INFORMATION.InputBufferLength = c.in;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = c.out;
        r.DATA.METHOD_INFORMATION.MethodId = 0;
        r.DATA.METHOD_INFORMATION.BytesWritten = *c.written;
        r.DATA.METHOD_INFORMATION.BytesRead = *c.read;
        r.DATA.METHOD_INFORMATION.BytesNeeded = *c.needed;
    }
}

// The request's counters back into the command's; the query dispatcher's
// entry shares one counter for written and read, so set only what applies.
void copy_counters(const NicCommand& c, NDIS_OID_REQUEST& r)
{
    ULONG w = *c.written, rd = *c.read, n = *c.needed;
    MpGetRequestCounters(&r, &w, &rd, &n);
    if (c.direction == kQuery) {
        *c.written = w;
    } else if (c.direction == kSet) {
        *c.read = rd;
    } else {
        *c.written = w;
        *c.read = rd;
    }
    *c.needed = n;
}

NDIS_STATUS dispatch(NicCommand& c)
{
    if (c.direction == kQuery)
        return MpQueryOidDispatch(c.port, c.code, c.payload, c.out, c.written, c.needed);
    if (c.direction == kSet)
        return MpSetOidDispatch(c.port, c.code, c.payload, c.in, c.read, c.needed);
    return MpMethodOidDispatch(c.port, c.code, c.payload, c.in, c.out, 0, c.written, c.read, c.needed);
}

// A port with a role: its filters first, then the gate, then the dispatchers.
NDIS_STATUS MpPortFilteredRequest(NicCommand& c)
{
    MP_PORT* port = c.port;
    if (MpReadFlags(port->Adapter) & MP_ADAPTER_REMOVED)
        return NDIS_STATUS_FAILURE;
    // The soft AP's own requests are queued to the port and served in turn.
    if (c.code == OID_DOT11_RESET_REQUEST)
        return VistaApQueueEnableRequest(port) ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
    if (c.code == OID_DOT11_START_AP_REQUEST)
        return VistaApQueueDisableRequest(port) ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
    if (c.code == OID_DOT11_CREATE_MAC || c.code == OID_DOT11_DELETE_MAC)
        return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_OID_REQUEST r;
    build_request(c, r);
    BOOLEAN handled = FALSE;
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;
    if (port->SoftApRole && port->PortType == MP_PORT_TYPE_AP)
        answer = VistaApOidFilter(port, &r, TRUE, &handled);
    ieee80211_radio* radio = (ieee80211_radio*)port->DeviceHandle;
    if (!handled && port->VirtualStation && radio && ieee80211_ic_p2p_enabled(radio))
        answer = P2pVstaOidFilter(port, &r, TRUE, &handled);
    if (handled) {
        copy_counters(c, r);
        return answer;
    }
    answer = PortValidateOid(port, &r);
    if (answer) {
        copy_counters(c, r);
        return answer;
    }
    answer = dispatch(c);
    if (answer == NDIS_STATUS_PENDING || answer == NDIS_STATUS_INVALID_PORT)
        return answer;
    if (c.code == OID_DOT11_CURRENT_OPERATION_MODE) {
        // The mode change may have replaced the port object.
        port = PortFindByNumber(port->Adapter, 0);
        if (!port)
            return NDIS_STATUS_INVALID_PORT;
    }
    port->CurrentOidRequest = nullptr;
    return answer;
}

// Codes without a row: any OID, through the permission gate of the port.
NDIS_STATUS tunnel(NicCommand& c)
{
    if (c.direction > kMethod)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (c.port->SoftApRole || c.port->VirtualStation) {
        const NDIS_STATUS answer = MpPortFilteredRequest(c);
        if (answer == NDIS_STATUS_NOT_SUPPORTED)
            return answer;
        if (c.direction == kQuery) {
            add_if(c.written, c.header);
        } else {
            *c.read += c.header;
            if (c.direction == kMethod)
                add_if(c.written, c.offset);
        }
        add_if(c.needed, c.header);
        return answer;
    }
    if (c.direction == kSet && !c.payload)
        return NDIS_STATUS_SUCCESS;
    NDIS_OID_REQUEST r;
    build_request(c, r);
    NDIS_STATUS answer = PortValidateOid(c.port, &r);
    if (answer)
        copy_counters(c, r);
    else
        answer = dispatch(c);
    if (c.direction == kQuery) {
        add_if(c.written, c.offset);
    } else {
        *c.read += c.header;
        if (c.direction == kMethod)
            add_if(c.written, c.offset);
    }
    add_if(c.needed, c.header);
    return answer;
}

// The BSS list through the extension: its companions read the entries
// written, never a total or a need.
NDIS_STATUS bss_list_answer(const NicCommand& c, NDIS_STATUS answer)
{
    constexpr ULONG kTotalBytes = 8;
    if (answer != NDIS_STATUS_BUFFER_OVERFLOW) {
        if (c.payload && (c.out >= kTotalBytes + 4 || c.in >= kTotalBytes + 4))
            kdl_put_le32(c.payload + kTotalBytes, 0);
        *c.needed = 0;
        return answer;
    }
    return c.out > 12 ? NDIS_STATUS_SUCCESS : answer;
}

bool set_by_short_form(ULONG code) { return code == 0xFF500003 || code == 0xFF500005 || code == 0xFFA30012; }

// The long form's lengths as the handler sees them.
void parse_long_form(NicCommand& c, UCHAR* buffer, ULONG in, ULONG out)
{
    c.direction = kdl_le32(buffer);
    c.code = kdl_le32(buffer + 4);
    c.header = MP_NIC_LONG_FORM_HEADER;
    const ULONG out_payload = out > MP_NIC_LONG_FORM_HEADER ? out - MP_NIC_LONG_FORM_HEADER : 0;
    if (c.direction == kQuery || c.direction == kSet) {
        const ULONG total = in > out ? in : out;
        c.in = total - MP_NIC_LONG_FORM_HEADER;
        c.out = out_payload;
        c.offset = c.in ? MP_NIC_LONG_FORM_HEADER : 0;
        c.payload = c.in ? buffer + MP_NIC_LONG_FORM_HEADER : nullptr;
    } else if (c.direction == kMethod) {
        c.in = in > MP_NIC_LONG_FORM_HEADER ? in - MP_NIC_LONG_FORM_HEADER : 0;
        c.out = out_payload;
        c.offset = out_payload ? MP_NIC_LONG_FORM_HEADER : 0;
        c.payload = c.in || c.out ? buffer + MP_NIC_LONG_FORM_HEADER : buffer;
    } else {
        c.in = in;
        c.out = out;
        c.offset = 0;
        c.payload = buffer;
    }
}

}  // namespace

NDIS_STATUS MpNicSpectralControl(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG read,
                                 PULONG needed)
{
    if (!payload || length < 4) {
        *needed = kSpectralControlShortest;
        *written = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    // The query dispatcher hands one counter for written and read: written last.
    *read = 0;
    *needed = 0;
    ULONG out_length = length - 4;
    *written = out_length;
    UCHAR* p = (UCHAR*)payload;
    const ULONG answer = HwSpectralControl(port->Adapter->Hw, kdl_le32(p), p + 4, length - 4, p + 4, &out_length);
    *written = answer ? 0 : out_length;
    return (NDIS_STATUS)answer;
}

NDIS_STATUS MpNicSpecificExtensionMethod(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                         PULONG written, PULONG read, PULONG needed)
{
    *written = 0;
    *read = 0;
    *needed = 0;
    if (port->PortType == MP_PORT_TYPE_STA && buffer && StaCcxCheckVendorHeader(buffer, input_length))
        return StaCcxNicSpecificRequest(port, buffer, input_length, output_length, written, read, needed);
    if (input_length < kShortFormHeader) {
        *needed = kShortFormHeader;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!buffer)
        return NDIS_STATUS_INVALID_PARAMETER;
    UCHAR* b = (UCHAR*)buffer;
    NicCommand c{};
    c.port = port;
    c.written = written;
    c.read = read;
    c.needed = needed;
    const bool long_form = input_length >= MP_NIC_LONG_FORM_HEADER;
    if (long_form) {
        parse_long_form(c, b, input_length, output_length);
    } else {
        c.code = kdl_le32(b);
        c.in = input_length - kShortFormHeader;
        NdisMoveMemory(b, b + kShortFormHeader, c.in);
        c.payload = b;
        c.out = output_length;
        c.header = kShortFormHeader;
        c.offset = 0;
        c.direction = set_by_short_form(c.code) ? kSet : kQuery;
    }
    // A companion switching the station's mode asks for the soft AP: the
    // next access-point port takes the role.
    if (c.code == OID_DOT11_CURRENT_OPERATION_MODE && port->PortType == MP_PORT_TYPE_STA &&
        port->Adapter->FeatureF5 && !port->Secondary)
        InterlockedExchange(&port->Adapter->SoftApRequest, 1);
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;
    const NicCommandRow* row = nullptr;
    for (const NicCommandRow& r : kNicCommands)
        if (r.code == c.code)
            row = &r;
    if (!row)
        answer = tunnel(c);
    else if (!gates_pass(c, row->gates))
        answer = row->gate_answer;
    else
        answer = row->run(c);
    if (c.code == OID_DOT11_ENUM_BSS_LIST)
        answer = bss_list_answer(c, answer);
    if (long_form) {
        kdl_put_le32(b + 16, c.direction == kQuery ? *written : *read);
        kdl_put_le32(b + 20, *needed);
    }
    return answer;
}

NDIS_STATUS MpNicSpecificExtension(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return MpNicSpecificExtensionMethod(port, buffer, length, length, written, written, needed);
}
