// The operating system's Wi-Fi Direct service on one adapter: the Native
// 802.11 Wi-Fi Direct OIDs and indications it speaks (NDIS 6.30 and later),
// the records it sends built from plain values, the records the miniport
// indicates read back, and the requests themselves: ports made and deleted
// by OID_DOT11_CREATE_MAC / OID_DOT11_DELETE_MAC, set and query requests on
// a port one at a time, and the reply OIDs on the direct path beside them.
// The layouts are the Native 802.11 structures of the x64 ABI (pointers 8
// bytes, natural alignment); every read checks the bytes are there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_supplicant.h"
#include "sim/peers/scripted_ap.h"

namespace host {
namespace wfd {

using Bytes = std::vector<uint8_t>;
using sim_peers::Mac;

// ---- OIDs --------------------------------------------------------------------------
constexpr ULONG kOidCreateMac = 0x0E040101;
constexpr ULONG kOidDeleteMac = 0x0E040102;
constexpr ULONG kOidCurrentOperationMode = 0x0D010308;
constexpr ULONG kOidCurrentPacketFilter = 0x0001010E;
constexpr ULONG kOidExcludeUnencrypted = 0x0E010182;
constexpr ULONG kOidPrivacyExemptionList = 0x0E010184;
constexpr ULONG kOidEnabledAuthenticationAlgorithm = 0x0E010185;
constexpr ULONG kOidEnabledUnicastCipherAlgorithm = 0x0E010187;
constexpr ULONG kOidEnabledMulticastCipherAlgorithm = 0x0E010189;
constexpr ULONG kOidCipherDefaultKey = 0x0E01018B;
constexpr ULONG kOidCipherKeyMappingKey = 0x0E01018C;
constexpr ULONG kOidDeviceCapability = 0x0E050101;
constexpr ULONG kOidGroupOwnerCapability = 0x0E050102;
constexpr ULONG kOidDeviceInfo = 0x0E050103;
constexpr ULONG kOidSecondaryDeviceTypeList = 0x0E050104;
constexpr ULONG kOidDiscoverRequest = 0x0E050105;
constexpr ULONG kOidEnumDeviceList = 0x0E050106;
constexpr ULONG kOidListenStateDiscoverability = 0x0E050107;
constexpr ULONG kOidAdditionalIe = 0x0E050108;
constexpr ULONG kOidFlushDeviceList = 0x0E050109;
constexpr ULONG kOidSendGoNegotiationRequest = 0x0E05010A;
constexpr ULONG kOidSendGoNegotiationResponse = 0x0E05010B;        // direct
constexpr ULONG kOidSendGoNegotiationConfirmation = 0x0E05010C;    // direct
constexpr ULONG kOidSendInvitationRequest = 0x0E05010D;
constexpr ULONG kOidSendInvitationResponse = 0x0E05010E;           // direct
constexpr ULONG kOidSendProvisionDiscoveryRequest = 0x0E05010F;
constexpr ULONG kOidSendProvisionDiscoveryResponse = 0x0E050110;   // direct
constexpr ULONG kOidGetDialogToken = 0x0E050111;
constexpr ULONG kOidStopDiscovery = 0x0E050112;
constexpr ULONG kOidDeviceListenChannel = 0x0E050113;
constexpr ULONG kOidDesiredGroupId = 0x0E060101;
constexpr ULONG kOidStartGoRequest = 0x0E060102;
constexpr ULONG kOidGroupStartParameters = 0x0E060103;
constexpr ULONG kOidConnectToGroupRequest = 0x0E060104;
constexpr ULONG kOidDisconnectFromGroupRequest = 0x0E060105;
constexpr ULONG kOidGroupJoinParameters = 0x0E060106;
constexpr ULONG kOidIncomingAssociationDecision = 0x0E030106;   // direct
constexpr ULONG kOidDisassociatePeerRequest = 0x0E030105;

// Operation-mode masks of OID_DOT11_CREATE_MAC.
constexpr ULONG kModeDevice = 0x10;
constexpr ULONG kModeGroupOwner = 0x20;
constexpr ULONG kModeClient = 0x40;

// ---- indications ---------------------------------------------------------------------
constexpr NDIS_STATUS kIndicationRequired = (NDIS_STATUS)0x40230001;   // an OID's answer: indications follow
constexpr NDIS_STATUS kAssociationStart = (NDIS_STATUS)0x40030002;
constexpr NDIS_STATUS kAssociationCompletion = (NDIS_STATUS)0x40030003;
constexpr NDIS_STATUS kConnectionStart = (NDIS_STATUS)0x40030004;
constexpr NDIS_STATUS kConnectionCompletion = (NDIS_STATUS)0x40030005;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr NDIS_STATUS kLinkQuality = (NDIS_STATUS)0x4003000C;
constexpr NDIS_STATUS kLinkState = (NDIS_STATUS)0x40010017;
constexpr NDIS_STATUS kDiscoverComplete = (NDIS_STATUS)0x40030013;
constexpr NDIS_STATUS kGoNegotiationRequestSendComplete = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS kReceivedGoNegotiationRequest = (NDIS_STATUS)0x40030015;
constexpr NDIS_STATUS kGoNegotiationResponseSendComplete = (NDIS_STATUS)0x40030016;
constexpr NDIS_STATUS kReceivedGoNegotiationResponse = (NDIS_STATUS)0x40030017;
constexpr NDIS_STATUS kGoNegotiationConfirmationSendComplete = (NDIS_STATUS)0x40030018;
constexpr NDIS_STATUS kReceivedGoNegotiationConfirmation = (NDIS_STATUS)0x40030019;
constexpr NDIS_STATUS kInvitationRequestSendComplete = (NDIS_STATUS)0x4003001A;
constexpr NDIS_STATUS kReceivedInvitationRequest = (NDIS_STATUS)0x4003001B;
constexpr NDIS_STATUS kInvitationResponseSendComplete = (NDIS_STATUS)0x4003001C;
constexpr NDIS_STATUS kProvisionDiscoveryRequestSendComplete = (NDIS_STATUS)0x4003001E;
constexpr NDIS_STATUS kReceivedProvisionDiscoveryRequest = (NDIS_STATUS)0x4003001F;
constexpr NDIS_STATUS kProvisionDiscoveryResponseSendComplete = (NDIS_STATUS)0x40030020;
constexpr NDIS_STATUS kGroupOperatingChannel = (NDIS_STATUS)0x40030022;
constexpr NDIS_STATUS kIncomingAssociationStart = (NDIS_STATUS)0x40030010;
constexpr NDIS_STATUS kIncomingAssociationRequestReceived = (NDIS_STATUS)0x40030011;
constexpr NDIS_STATUS kIncomingAssociationCompletion = (NDIS_STATUS)0x40030012;

// ---- records sent ----------------------------------------------------------------------
struct DeviceCapability {
    bool service_discovery = false;
    bool client_discoverability = false;
    bool concurrent_operation = false;
    bool infrastructure_management = false;
    bool device_limit_reached = false;
    bool invitation_procedure = false;
    ULONG wps_versions = 0x1;   // WPS 1.0
};
Bytes encode(const DeviceCapability& c);   // DOT11_WFD_DEVICE_CAPABILITY_CONFIG, 16 bytes

struct GroupOwnerCapability {
    bool persistent_group = false;
    bool intra_bss_distribution = false;
    bool cross_connection = false;
    bool persistent_reconnect = false;
    bool group_formation = false;
    ULONG maximum_group_limit = 8;
};
Bytes encode(const GroupOwnerCapability& c);   // DOT11_WFD_GROUP_OWNER_CAPABILITY_CONFIG, 16 bytes

struct DeviceInfo {
    Mac address{};
    uint16_t config_methods = 0x0188;   // display, push button, keypad
    uint16_t category = 1;              // computer
    uint16_t sub_category = 1;          // PC
    uint8_t oui[4] = {0x00, 0x50, 0xF2, 0x04};
    std::string name;                   // at most 32 bytes are sent
};
Bytes encode(const DeviceInfo& d);   // DOT11_WFD_DEVICE_INFO, 56 bytes

// DOT11_WFD_ADDITIONAL_IE (28 bytes), then the three sets in this order.
struct AdditionalIe {
    Bytes beacon, probe_response, default_request;
};
Bytes encode(const AdditionalIe& ie);

struct DeviceFilter {
    Mac device{};
    uint8_t bitmask = 0x1;   // 1 device, 2 group owner, 0xF any
    std::string group_ssid;
};
// DOT11_WFD_DISCOVER_REQUEST (36 bytes), the filters (44 each) after it,
// then the IEs.
struct DiscoverRequest {
    ULONG type = 3;            // 1 scan only, 2 find only, 3 auto, 4 the social channels
    bool forced = false;       // bit 31 of the type
    ULONG scan_type = 1;       // 1 active, 2 passive, 3 auto
    ULONG timeout_ms = 5000;
    std::vector<DeviceFilter> filters;
    Bytes ies{};
    bool force_legacy_scan = false;
};
Bytes encode(const DiscoverRequest& r);

// DOT11_WFD_GROUP_ID (44 bytes, no header): the owner's device address, the SSID.
struct GroupId {
    Mac device{};
    std::string ssid;
};
Bytes encode(const GroupId& g);

// DOT11_WFD_GROUP_JOIN_PARAMETERS (20 bytes).
struct GroupJoin {
    uint8_t country[3] = {'X', 'X', 0x04};
    uint8_t op_class = 81;
    uint8_t channel = 6;
    ULONG go_config_time_ms = 200;
    bool in_group_formation = true;
    bool wait_for_wps_ready = true;
};
Bytes encode(const GroupJoin& j);

// DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS (36 bytes), then the IEs.
struct GoNegotiationRequest {
    uint8_t dialog_token = 1;
    Mac peer{};
    ULONG send_timeout_ms = 1000;
    uint8_t intent = 7;   // 0-15
    bool tie_breaker = true;
    uint8_t go_config_timeout = 100;       // 10 ms units
    uint8_t client_config_timeout = 20;
    Mac intended_interface{};
    uint8_t group_capability = 0;
    Bytes ies{};
};
Bytes encode(const GoNegotiationRequest& r);

// DOT11_SEND_INVITATION_REQUEST_PARAMETERS (88 bytes), then the IEs.
struct InvitationRequest {
    uint8_t dialog_token = 1;
    Mac peer{};
    ULONG send_timeout_ms = 1000;
    uint8_t go_config_timeout = 100;       // 10 ms units
    uint8_t client_config_timeout = 20;
    uint8_t flags = 0;                     // bit 0: invitation to a persistent group
    Mac group_bssid{};
    bool use_group_bssid = false;
    uint8_t country[3] = {'X', 'X', 0x04};
    uint8_t op_class = 0;
    uint8_t channel = 0;
    bool use_channel = false;
    GroupId group{};
    bool local_go = false;
    Bytes ies{};
};
Bytes encode(const InvitationRequest& r);

// DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS (76 bytes), then the IEs.
struct ProvisionDiscoveryRequest {
    uint8_t dialog_token = 1;
    Mac peer{};
    ULONG send_timeout_ms = 1000;
    uint8_t group_capability = 0;
    GroupId group{};
    bool use_group_id = false;
    Bytes ies{};
};
Bytes encode(const ProvisionDiscoveryRequest& r);

// DOT11_SEND_GO_NEGOTIATION_RESPONSE_PARAMETERS (96 bytes), then the IEs;
// the request context is the one the received request carried. With
// use_group_id the OS owns the group it names.
struct GoNegotiationResponse {
    Mac peer{};
    uint8_t dialog_token = 1;
    uint64_t request_context = 0;
    ULONG send_timeout_ms = 1000;
    uint8_t status = 0;
    uint8_t intent = 15;   // 0-15
    bool tie_breaker = false;
    uint8_t go_config_timeout = 100;
    uint8_t client_config_timeout = 20;
    Mac intended_interface{};
    uint8_t group_capability = 0;
    GroupId group{};
    bool use_group_id = true;
    Bytes ies{};
};
Bytes encode(const GoNegotiationResponse& r);

// DOT11_WFD_GROUP_START_PARAMETERS (10 bytes): the advertised operating channel.
struct GroupStart {
    uint8_t country[3] = {'X', 'X', 0x04};
    uint8_t op_class = 81;
    uint8_t channel = 6;
};
Bytes encode(const GroupStart& g);

// DOT11_INCOMING_ASSOC_DECISION (24 bytes): accept the peer, or refuse it
// with the status.
Bytes association_decision(const Mac& peer, bool accept, uint16_t status = 0);

// DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS (88 bytes), then the
// IEs; the response context is the one the received response carried.
struct GoNegotiationConfirmation {
    Mac peer{};
    uint8_t dialog_token = 1;
    uint64_t response_context = 0;
    ULONG send_timeout_ms = 1000;
    uint8_t status = 0;
    uint8_t group_capability = 0;
    GroupId group{};
    bool use_group_id = true;
    Bytes ies{};
};
Bytes encode(const GoNegotiationConfirmation& c);

// DOT11_SEND_INVITATION_RESPONSE_PARAMETERS (56 bytes), then the IEs; the
// request context is the one the received request carried. No group BSSID
// and no operating channel: the answer of a device that joins as a client.
struct InvitationResponse {
    Mac peer{};
    uint8_t dialog_token = 1;
    uint64_t request_context = 0;
    ULONG send_timeout_ms = 1000;
    uint8_t status = 0;
    uint8_t go_config_timeout = 100;
    uint8_t client_config_timeout = 20;
    Bytes ies{};
};
Bytes encode(const InvitationResponse& r);

// DOT11_SEND_PROVISION_DISCOVERY_RESPONSE_PARAMETERS (40 bytes), then the
// IEs (the WSC element the OS answers with).
struct ProvisionDiscoveryResponse {
    Mac peer{};
    uint8_t dialog_token = 1;
    uint64_t request_context = 0;
    ULONG send_timeout_ms = 1000;
    Bytes ies{};
};
Bytes encode(const ProvisionDiscoveryResponse& r);

// A Native 802.11 list of 32-bit values {header, count, total, values}
// (authentication and cipher algorithms).
Bytes dot11_list(ULONG value);

// ---- records indicated --------------------------------------------------------------------
// One DOT11_WFD_DEVICE_ENTRY of the device list.
struct DeviceEntry {
    ULONG phy_id = 0;
    ULONG freq_mhz = 0;
    Mac bssid{};
    ULONG bss_type = 0;
    Mac transmitter{};
    int32_t rssi_dbm = 0;
    ULONG link_quality = 0;
    uint16_t beacon_period = 0;
    uint16_t capability = 0;
    Bytes beacon_ies, probe_response_ies;
};
// The entries of a device list's bytes; false when an entry or its IEs
// run past them.
bool parse_device_list(const uint8_t* bytes, size_t length, std::vector<DeviceEntry>* entries);

// DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS and the list it carries.
struct DiscoverComplete {
    bool well_formed = false;   // header {0x80, 1, 24}, the list inside the buffer and parsed
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG entries = 0, total = 0;
    std::vector<DeviceEntry> list;
};
DiscoverComplete parse_discover_complete(const Bytes& buffer);

// A received GO negotiation request or response (32 bytes, then the IEs).
struct ReceivedNegotiation {
    bool well_formed = false;
    Mac peer{};
    uint8_t dialog_token = 0;
    uint64_t context = 0;
    Bytes ies{};
};
ReceivedNegotiation parse_received_negotiation(const Bytes& buffer);
// A received GO negotiation confirmation (20 bytes, then the IEs; no context).
ReceivedNegotiation parse_received_confirmation(const Bytes& buffer);
// A received invitation or provision discovery request (40 bytes: the
// transmitter, the BSSID, the token, the context, then the IEs).
ReceivedNegotiation parse_received_request(const Bytes& buffer);

// A GO negotiation, provision discovery or invitation send-complete: 24
// bytes (types request, response, confirmation) or 32 (provision discovery
// and invitation requests, with the receiver address).
struct SendComplete {
    bool well_formed = false;
    Mac peer{};
    uint8_t dialog_token = 0;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    Bytes ies{};
};
SendComplete parse_send_complete(const Bytes& buffer, bool with_receiver = false);

// DOT11_ASSOCIATION_COMPLETION_PARAMETERS in either revision: 1 (88 bytes,
// before NDIS 6.30) or 2 (96 bytes).
struct AssociationCompletion {
    bool well_formed = false;
    uint8_t revision = 0;
    uint16_t size = 0;
    Mac peer{};
    ULONG status = 0;
    ULONG auth = 0, unicast_cipher = 0, multicast_cipher = 0;
    ULONG phy_list_offset = 0, phy_list_size = 0;
    Bytes request_ies, response_ies, beacon;
};
AssociationCompletion parse_association_completion(const Bytes& buffer);

// The P2P attributes (id, body) of the P2P elements among the IEs, in order.
std::vector<std::pair<uint8_t, Bytes>> p2p_attributes(const Bytes& ies);
// The device name of a P2P Device Info attribute's body (its WSC Device
// Name after the address, config methods and device types); "" when it
// does not fit.
std::string p2p_device_name(const Bytes& device_info);

// ---- the service ----------------------------------------------------------------------------
// Its requests on one adapter of the host. Ports it made are deleted by its
// destructor unless already gone.
class Service {
public:
    Service(Host& host, Adapter* adapter);

    // A port by OID_DOT11_CREATE_MAC with the mask, then given that
    // operation mode (OID_DOT11_CURRENT_OPERATION_MODE); the first failure,
    // the NDIS port number and its address.
    NDIS_STATUS create_port(ULONG mask, ULONG* port, Mac* address);
    // A device port (mask 0x10) configured as the OS does before it
    // discovers: its capability, its information with the port's address,
    // and the additional IEs when given; the first failure.
    NDIS_STATUS create_device_port(const DeviceCapability& capability, DeviceInfo info, const AdditionalIe* ies,
                                   ULONG* port, Mac* address);
    // The first interface address the adapter reported (its group ports'
    // own); false when it named none.
    bool interface_address(Mac* address) const;
    NDIS_STATUS delete_port(ULONG port);
    // A set (query) request on the port, waited for; bytes read or needed
    // (written or needed) when asked.
    NDIS_STATUS set(ULONG port, ULONG oid, Bytes bytes, ULONG* read = nullptr, ULONG* needed = nullptr);
    NDIS_STATUS query(ULONG port, ULONG oid, Bytes& bytes, ULONG* written = nullptr, ULONG* needed = nullptr);
    // A set request on the direct path, beside whatever else runs.
    NDIS_STATUS direct_set(ULONG port, ULONG oid, Bytes bytes);
    // The security of a WPA2-PSK group on a client or group-owner port:
    // RSNA-PSK, CCMP both ways, unencrypted frames excluded, EAPOL exempt
    // while no pairwise key is in place; the first failure.
    NDIS_STATUS set_wpa2_psk(ULONG port);
    // An open group: open authentication, no cipher either way.
    NDIS_STATUS set_open(ULONG port);
    // The packet filter the OS sets on a port that carries data (directed,
    // multicast, broadcast).
    NDIS_STATUS set_packet_filter(ULONG port);
    // A key of the OS's supplicant through the key OIDs of the port: the
    // pairwise key as the peer's key-mapping key, a group key as the
    // default key of its id (CCMP).
    NDIS_STATUS install_key(ULONG port, const KeyToInstall& k);
    // The device list through OID_DOT11_WFD_ENUM_DEVICE_LIST (the buffer
    // grown to what the miniport says it needs); its status.
    NDIS_STATUS device_list(ULONG port, std::vector<DeviceEntry>* entries);

    // The indications of the port (and the code, when not 0) from a mark on.
    size_t mark() const { return adapter_->indications().size(); }
    std::vector<StatusRecord> since(size_t from, ULONG port, NDIS_STATUS code = 0) const;
    // Runs the clock in steps of 1 ms until an indication of the code on the
    // port comes after the mark, for at most max_ms; the first such one.
    bool wait_for(size_t from, ULONG port, NDIS_STATUS code, int64_t max_ms, StatusRecord* got = nullptr) const;

    Adapter* adapter() const { return adapter_; }

private:
    Host& host_;
    Adapter* adapter_;
};

}  // namespace wfd
}  // namespace host
