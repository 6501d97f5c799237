// The Wi-Fi Direct device port's seven action-frame OIDs: each turns the
// operating system's send parameters into a request record for the protocol
// object and queues it (wfd_action.cpp); the outcome comes later as the
// frame's send-complete indication. The three requests arrive on the set
// path, the four replies on the direct path.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_action.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

constexpr ULONG kSsidMax = 32;

// The send-parameter structures: sizes, and where their elements' offset
// and length lie.
struct OidShape {
    ULONG size;
    ULONG ies_at;
};
constexpr OidShape kGoNegRequest{36, 28};
constexpr OidShape kInvitationRequest{88, 80};
constexpr OidShape kProvDiscRequest{76, 68};

// Vendor-element masks of the seven frames.
constexpr ULONG kMaskGoNegRequest = 0x20, kMaskGoNegResponse = 0x40, kMaskGoNegConfirmation = 0x80,
                kMaskInvitationRequest = 0x100, kMaskInvitationResponse = 0x200, kMaskProvDiscRequest = 0x400,
                kMaskProvDiscResponse = 0x800;

// A reply's send parameters: frame type, vendor mask, size, elements, and
// its group id (none at 0) with the flag that puts it to use (always at 0).
struct ReplyShape {
    ULONG type, mask;
    OidShape oid;
    ULONG group_at, use_group_at;
};
constexpr ReplyShape kGoNegResponse{P2P_TX_GO_NEG_RESP, kMaskGoNegResponse, {96, 88}, 40, 84};
constexpr ReplyShape kGoNegConfirmation{P2P_TX_GO_NEG_CONF, kMaskGoNegConfirmation, {88, 80}, 32, 0};
constexpr ReplyShape kInvitationResponse{P2P_TX_INVITE_RESP, kMaskInvitationResponse, {56, 44}, 0, 0};
constexpr ReplyShape kProvDiscResponse{P2P_TX_PROV_DISC_RESP, kMaskProvDiscResponse, {40, 28}, 0, 0};

// A group id in the send parameters: device address, then a DOT11_SSID.
constexpr ULONG kGroupSsidLengthAt = 8, kGroupSsidAt = 12;

kdl_mem_handle* radio_mem(MP_PORT* port) { return ieee80211_ic_mem((ieee80211_radio*)port->DeviceHandle); }

ULONG u32_at(const UCHAR* b, ULONG at) { return Dot11U32(b, at); }

// An SSID longer than the field would run past it in the record.
bool group_id_fits(const UCHAR* group) { return u32_at(group, kGroupSsidLengthAt) <= kSsidMax; }

void copy_group_id(p2p_group_id_rec* out, const UCHAR* group)
{
    std::memcpy(out->dev_addr, group, 6);
    out->ssid_len = u32_at(group, kGroupSsidLengthAt);
    std::memcpy(out->ssid, group + kGroupSsidAt, out->ssid_len);
}

// The record's elements: where the caller's land, and their length.
struct RecordIes {
    const UCHAR** ies;
    uint32_t* length;
};

RecordIes ies_of(p2p_tx_action_params* r)
{
    switch (r->frame_type) {
    case P2P_TX_GO_NEG_REQ: return {&r->u.req.u.go_neg.ies, &r->u.req.u.go_neg.ies_len};
    case P2P_TX_PROV_DISC_REQ: return {&r->u.req.u.prov_disc.ies, &r->u.req.u.prov_disc.ies_len};
    case P2P_TX_INVITE_REQ: return {&r->u.req.u.invit.ies, &r->u.req.u.invit.ies_len};
    case P2P_TX_GO_NEG_RESP: return {&r->u.reply.u.go_neg_resp.ies, &r->u.reply.u.go_neg_resp.ies_len};
    case P2P_TX_GO_NEG_CONF: return {&r->u.reply.u.go_neg_conf.ies, &r->u.reply.u.go_neg_conf.ies_len};
    case P2P_TX_PROV_DISC_RESP: return {&r->u.reply.u.prov_disc_resp.ies, &r->u.reply.u.prov_disc_resp.ies_len};
    default: return {&r->u.reply.u.invit_resp.ies, &r->u.reply.u.invit_resp.ies_len};
    }
}

// A zeroed record with the OID's elements and the frame's vendor elements
// behind its fixed part; null without memory.
p2p_tx_action_params* new_record(MP_PORT* port, ULONG type, ULONG mask, const UCHAR* buffer, ULONG ies_at)
{
    const ULONG ies_offset = u32_at(buffer, ies_at);
    const ULONG ies_length = u32_at(buffer, ies_at + 4);
    PUCHAR vendor = nullptr;
    ULONG vendor_length = 0;
    WfdCollectVendorIe(port, mask, &vendor, &vendor_length);
    if (!vendor && vendor_length)
        return nullptr;
    ULONG all = 0, size = 0;
    p2p_tx_action_params* r = nullptr;
    if (MpSafeAddU32(ies_length, vendor_length, &all) == NDIS_STATUS_SUCCESS &&
        MpSafeAddU32(sizeof(p2p_tx_action_params), all, &size) == NDIS_STATUS_SUCCESS)
        r = (p2p_tx_action_params*)OS_MALLOC(radio_mem(port), size, nullptr);
    if (r) {
        std::memset(r, 0, size);
        r->frame_type = type;
        r->prot = WfdProtocolOf(port);
        auto* ies = (UCHAR*)(r + 1);
        if (ies_length)
            std::memcpy(ies, buffer + ies_offset, ies_length);
        if (vendor_length)
            std::memcpy(ies + ies_length, vendor, vendor_length);
        RecordIes to = ies_of(r);
        *to.ies = all ? ies : nullptr;
        *to.length = all;
    }
    WfdFreeIeBuffer(port, vendor);
    return r;
}

// Hands the record to the queue: accepted, the frame's outcome is indicated
// later; refused, the record is gone and so is the request.
NDIS_STATUS submit(MP_PORT* port, p2p_tx_action_params* record)
{
    return WfdSubmitRequest(port, record) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_INDICATION_REQUIRED
                                                                   : NDIS_STATUS_RESOURCES;
}

// Reply parameters common to the four: receiver, dialog token, the
// received frame's context (a pointer at 16) and the send time-out.
constexpr ULONG kReplyPeerAt = 4, kReplyTokenAt = 10, kReplyContextAt = 16, kReplyTimeoutAt = 24;

// A reply answers a received frame only through the port's duplicate of its
// context: one the port never handed out (or has forgotten) is refused.
NDIS_STATUS submit_reply(MP_PORT* port, p2p_tx_action_params* record, const UCHAR* buffer)
{
    PVOID os_context = nullptr;
    std::memcpy(&os_context, buffer + kReplyContextAt, sizeof os_context);
    record->u.reply.rx_context = WfdDupRequestContext(port, os_context);
    if (!record->u.reply.rx_context) {
        WfdFreeRequest(port, record);
        return NDIS_STATUS_RESOURCES;
    }
    return submit(port, record);
}

// The direct path's checks of a reply's send parameters.
NDIS_STATUS check_reply(const UCHAR* buffer, ULONG length, const OidShape& shape, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (length < shape.size) {
        *needed = shape.size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = shape.size;
    if (!Dot11HeaderAtLeast(buffer, length, shape.size))
        return NDIS_STATUS_INVALID_DATA;
    ULONG end = 0;
    if (MpSafeAddU32(u32_at(buffer, shape.ies_at), u32_at(buffer, shape.ies_at + 4), &end) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    if (length < end) {
        *needed = end;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return NDIS_STATUS_SUCCESS;
}

// A checked reply's record with the fields the four share; *record null
// on a failure.
NDIS_STATUS start_reply(MP_PORT* port, const UCHAR* b, ULONG length, const ReplyShape& shape, PULONG read,
                        PULONG needed, p2p_tx_action_params** record)
{
    *record = nullptr;
    const NDIS_STATUS status = check_reply(b, length, shape.oid, read, needed);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    const bool group_used = shape.group_at && (!shape.use_group_at || b[shape.use_group_at]);
    if (group_used && !group_id_fits(b + shape.group_at))
        return NDIS_STATUS_INVALID_DATA;
    p2p_tx_action_params* r = new_record(port, shape.type, shape.mask, b, shape.oid.ies_at);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    std::memcpy(r->u.reply.peer_addr, b + kReplyPeerAt, 6);
    r->u.reply.dialog_token = b[kReplyTokenAt];
    r->u.reply.timeout_ms = u32_at(b, kReplyTimeoutAt);
    *record = r;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

/* ---- the requests (set path: the OID layer checked the buffer) ---- */

NDIS_STATUS WfdSendGoNegotiationRequest(MP_PORT* port, PVOID buffer)
{
    if (!WfdProtocolOf(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    const auto* b = (const UCHAR*)buffer;
    p2p_tx_action_params* r = new_record(port, P2P_TX_GO_NEG_REQ, kMaskGoNegRequest, b, kGoNegRequest.ies_at);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    std::memcpy(r->u.req.peer_addr, b + 4, 6);
    r->u.req.dialog_token = b[10];
    r->u.req.timeout_ms = u32_at(b, 12);
    p2p_go_neg_req_params& p = r->u.req.u.go_neg;
    p.go_intent = b[16];
    p.go_config_timeout = b[17];
    p.client_config_timeout = b[18];
    std::memcpy(p.intended_addr, b + 19, 6);
    p.group_capab = b[25];
    return submit(port, r);
}

NDIS_STATUS WfdSendInvitationRequest(MP_PORT* port, PVOID buffer)
{
    ieee80211_p2p_prot* prot = WfdProtocolOf(port);
    if (!prot)
        return NDIS_STATUS_NOT_SUPPORTED;
    const auto* b = (const UCHAR*)buffer;
    // Operating channel: country (3 bytes) at 26, class at 29, channel at 30.
    const bool specified_channel = b[31] != 0;
    if (specified_channel && !wlan_p2p_prot_chan_in_list(prot, b[29], b[30]))
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!group_id_fits(b + 32))
        return NDIS_STATUS_INVALID_DATA;
    p2p_tx_action_params* r =
        new_record(port, P2P_TX_INVITE_REQ, kMaskInvitationRequest, b, kInvitationRequest.ies_at);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    r->u.req.dialog_token = b[4];
    std::memcpy(r->u.req.peer_addr, b + 5, 6);
    r->u.req.timeout_ms = u32_at(b, 12);
    p2p_invit_req_params& p = r->u.req.u.invit;
    p.go_config_timeout = b[16];
    p.client_config_timeout = b[17];
    p.flags = (b[18] & 1) ? 1 : 0;
    std::memcpy(p.grp_bssid, b + 19, 6);
    p.use_grp_bssid = b[25] ? 1 : 0;
    p.op_reg_class = b[29];
    p.op_chan = b[30];
    p.use_specified_op_chan = specified_channel ? 1 : 0;
    copy_group_id(&p.grp_id, b + 32);
    return submit(port, r);
}

NDIS_STATUS WfdSendProvisionDiscoveryRequest(MP_PORT* port, PVOID buffer)
{
    if (!WfdProtocolOf(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    const auto* b = (const UCHAR*)buffer;
    const bool use_group = b[64] != 0;
    if (use_group && !group_id_fits(b + 20))
        return NDIS_STATUS_INVALID_DATA;
    p2p_tx_action_params* r =
        new_record(port, P2P_TX_PROV_DISC_REQ, kMaskProvDiscRequest, b, kProvDiscRequest.ies_at);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    r->u.req.dialog_token = b[4];
    std::memcpy(r->u.req.peer_addr, b + 5, 6);
    r->u.req.timeout_ms = u32_at(b, 12);
    p2p_prov_disc_req_params& p = r->u.req.u.prov_disc;
    p.group_capab = b[16];
    if (use_group) {
        copy_group_id(&p.grp_id, b + 20);
        p.grp_id_given = 1;
    }
    return submit(port, r);
}

/* ---- the replies (direct path) ---- */

NDIS_STATUS WfdSendGoNegotiationResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* b = (const UCHAR*)buffer;
    p2p_tx_action_params* r;
    const NDIS_STATUS status = start_reply(port, b, length, kGoNegResponse, read, needed, &r);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    p2p_go_neg_resp_params& p = r->u.reply.u.go_neg_resp;
    p.status = b[28];
    p.go_intent = b[29];
    p.go_config_timeout = b[30];
    p.client_config_timeout = b[31];
    std::memcpy(p.intended_addr, b + 32, 6);
    p.group_capab = b[38];
    // The group id goes into the frame only when we are to be the owner.
    if (b[kGoNegResponse.use_group_at]) {
        copy_group_id(&p.grp_id, b + kGoNegResponse.group_at);
        p.we_are_GO = 1;
    }
    return submit_reply(port, r, b);
}

NDIS_STATUS WfdSendGoNegotiationConfirmation(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* b = (const UCHAR*)buffer;
    p2p_tx_action_params* r;
    const NDIS_STATUS status = start_reply(port, b, length, kGoNegConfirmation, read, needed, &r);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    p2p_go_neg_conf_params& p = r->u.reply.u.go_neg_conf;
    p.status = b[28];
    p.group_capab = b[29];
    copy_group_id(&p.grp_id, b + kGoNegConfirmation.group_at);
    p.we_are_GO = b[76] ? 1 : 0;
    return submit_reply(port, r, b);
}

NDIS_STATUS WfdSendInvitationResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* b = (const UCHAR*)buffer;
    p2p_tx_action_params* r;
    const NDIS_STATUS status = start_reply(port, b, length, kInvitationResponse, read, needed, &r);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    p2p_invit_resp_params& p = r->u.reply.u.invit_resp;
    p.status = b[28];
    p.go_config_timeout = b[29];
    p.client_config_timeout = b[30];
    std::memcpy(p.grp_bssid, b + 31, 6);
    p.use_grp_bssid = b[37] ? 1 : 0;
    // Operating channel: country at 38, class at 41, channel at 42.
    p.op_reg_class = b[41];
    p.op_chan = b[42];
    p.use_specified_op_chan = b[43] ? 1 : 0;
    return submit_reply(port, r, b);
}

NDIS_STATUS WfdSendProvisionDiscoveryResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* b = (const UCHAR*)buffer;
    p2p_tx_action_params* r;
    const NDIS_STATUS status = start_reply(port, b, length, kProvDiscResponse, read, needed, &r);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    return submit_reply(port, r, b);
}

NDIS_STATUS WfdDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request)
{
    if (request->RequestType != NdisRequestSetInformation || !WfdProtocolOf(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    auto& set = request->DATA.SET_INFORMATION;
    NDIS_STATUS (*reply)(MP_PORT*, PVOID, ULONG, PULONG, PULONG);
    switch (set.Oid) {
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE: reply = WfdSendGoNegotiationResponse; break;
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION: reply = WfdSendGoNegotiationConfirmation; break;
    case OID_DOT11_WFD_SEND_INVITATION_RESPONSE: reply = WfdSendInvitationResponse; break;
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE: reply = WfdSendProvisionDiscoveryResponse; break;
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
    ULONG read = 0, needed = 0;
    const NDIS_STATUS status = reply(port, set.InformationBuffer, set.InformationBufferLength, &read, &needed);
    set.BytesRead = read;
    set.BytesNeeded = needed;
    return status;
}
