// The PAL's operations on the 802.11 side: private OID requests run through
// the miniport's own OID path on the AMP port, and the callbacks that turn
// their completions and the AMP port's events into PAL reports.
#include "ndis/btamp/amp_pal_ops.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/btamp/amp_pal_host.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "pal/pal_amp_assoc.h"

namespace {

// Runs the PAL's operations on the 802.11 side as OID requests on the AMP port and turns the
// miniport's answers and events into records queued to the PAL. Amp11PalRegisterOps allocates the
// host block, fills the operations table, builds the frame pool and installs the miniport
// callbacks; Amp11PalDetach takes the pool, callbacks and block down. Operations built on
// request() finish within the call and free their buffers there. Creating and deleting the port
// stay pending instead, and Amp11PalOidComplete posts their outcome and frees their blocks. An
// operation that fails answers TRUE.
constexpr ULONG kQuery = 0;    // NdisRequestQueryInformation
constexpr ULONG kSet = 1;      // NdisRequestSetInformation
constexpr ULONG kMethod = 12;  // NdisRequestMethod
constexpr ULONG kAmpPortValue = 255;
constexpr ULONG kReplySize = 16;
constexpr ULONG kStartRecord = 40;
constexpr ULONG kSsidLength = 21;   // "AMP-" and six two-digit bytes with dashes
constexpr ULONG kLocalAssocBuffer = 250;
constexpr ULONG kLocalAssocMax = 249;   // a length byte from here on is refused
constexpr ULONG kCapabilityBuffer = 60;
constexpr ULONG kRegulatoryRecord = 5;
constexpr ULONG kRsnBuffer = 22;
constexpr uint8_t kRsnElementId = 48;
constexpr ULONG kKeyBuffer = 72;
constexpr ULONG kRtsAlways = 0;
constexpr ULONG kRtsNever = 2346;
constexpr ULONG kDefaultChannel = 10;
constexpr ULONG kTkOffset = 32;   // the PTK's temporal key, after KCK and KEK

kdl_mem_handle* mem(PAL_CONTEXT* c) { return c->os_handle ? c->os_handle->MemoryHandle : nullptr; }

// The zeroing is relied on: queries with an empty fill send the buffer as it is, and the key's
// fill writes only the fields that are not zero.
void* alloc(PAL_CONTEXT* c, ULONG size)
{
    void* p = OS_MALLOC(mem(c), size, nullptr);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void release(PAL_CONTEXT* c, void* p)
{
    if (p)
        OS_FREE(mem(c), p);
}

PAL_CONTEXT* pal_of(MP_ADAPTER* a)
{
    auto* o = a ? (PAL_OBJECT*)a->PalObject : nullptr;
    return o ? &o->context : nullptr;
}

// Fills the request and runs it through the miniport's OID path.
NDIS_STATUS Amp11PalIssueOid(PAL_CONTEXT* c, PNDIS_OID_REQUEST request, ULONG type, ULONG oid, PVOID buffer,
                             ULONG length, ULONG output_length)
{
    request->RequestType = type;
    request->PortNumber = c->amp_port;
    // A method request has separate input and output lengths. Query and set share one branch
    // because their OID, buffer and length lie at the same places in the request's union;
    // output_length is ignored for them.
    if (type == kMethod) {
        request->DATA.METHOD_INFORMATION.Oid = oid;
        request->DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        request->DATA.METHOD_INFORMATION.InputBufferLength = length;
        request->DATA.METHOD_INFORMATION.OutputBufferLength = output_length;
    } else {
        request->DATA.QUERY_INFORMATION.Oid = oid;
        request->DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        request->DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }
    // The request and buffer still belong to the caller here, which frees them on this status.
    if (!c->adapter)
        return NDIS_STATUS_FAILURE;
    return MpIssueInternalOidRequest(c->adapter, request);
}

// A request on a fresh buffer: fill builds the buffer, done reads the
// answer on success. True on failure, as the operations answer.
template <typename Fill, typename Done>
BOOLEAN request(PAL_CONTEXT* c, ULONG type, ULONG oid, ULONG length, Fill fill, Done done)
{
    // If the buffer is missing the request is not tried, so a null r covers both failures and
    // release ignores a null buffer.
    auto* buffer = (uint8_t*)alloc(c, length);
    auto* r = buffer ? (PNDIS_OID_REQUEST)alloc(c, sizeof(NDIS_OID_REQUEST)) : nullptr;
    if (!r) {
        release(c, buffer);
        return TRUE;
    }
    fill(buffer);
    const NDIS_STATUS status = Amp11PalIssueOid(c, r, type, oid, buffer, length, 0);
    // done must copy what it wants to keep, since the buffer is freed right after it. Both blocks
    // go on return, so this form fits only OIDs that are finished when the call comes back. On
    // failure done does not run and the caller's outputs stay unchanged.
    if (status == NDIS_STATUS_SUCCESS)
        done(buffer, r);
    release(c, buffer);
    release(c, r);
    return status != NDIS_STATUS_SUCCESS;
}

BOOLEAN request(PAL_CONTEXT* c, ULONG type, ULONG oid, const void* data, ULONG length)
{
    // For requests whose answer is not read. The data is copied to a fresh buffer, so callers can
    // pass an array on their stack.
    return request(
        c, type, oid, length, [&](uint8_t* b) { std::memcpy(b, data, length); }, [](uint8_t*, PNDIS_OID_REQUEST) {});
}

// The adapter-level requests whose answer comes later through the OID
// completion: success means pending, and the completion owns both blocks.
BOOLEAN pending_request(PAL_CONTEXT* c, ULONG type, ULONG oid, const uint8_t* data, ULONG length, ULONG output)
{
    // The buffer is 16 bytes whatever length says, because the reply to a create is larger than
    // its 4-byte input. data must therefore have 16 readable bytes even when length is 4.
    auto* buffer = (uint8_t*)alloc(c, kReplySize);
    auto* r = buffer ? (PNDIS_OID_REQUEST)alloc(c, sizeof(NDIS_OID_REQUEST)) : nullptr;
    if (!r) {
        release(c, buffer);
        return TRUE;
    }
    std::memcpy(buffer, data, kReplySize);
    // Pending is the one good answer. Any other status, NDIS_STATUS_SUCCESS included, frees both
    // blocks here and reports failure. After pending they may already have been freed by the
    // completion, so they must not be touched.
    if (Amp11PalIssueOid(c, r, type, oid, buffer, length, output) == NDIS_STATUS_PENDING)
        return FALSE;
    release(c, buffer);
    release(c, r);
    return TRUE;
}

void post(PAL_CONTEXT* c, const PAL_80211_EVENT& e) { PalQueueMessage(c, PAL_MSG_80211_EVENT, e.bytes[0], e.bytes, sizeof e.bytes); }

/* ---- the slots ----------------------------------------------------------------------------------- */

BOOLEAN Amp11PalDetach(PAL_CONTEXT* c)
{
    // A second detach finds no host block and changes nothing.
    AMP_HOST* h = amp_host(c);
    if (!h)
        return FALSE;
    // The pool lies inside the host block, so its frames must be freed before the block is.
    amp_tx_pool_free(c, &h->pool);
    if (c->adapter)
        MpClearPalCallbacks(c->adapter, nullptr);
    // Cleared before the block is released, so later lookups through amp_host() get null instead
    // of freed memory.
    c->amp_host = nullptr;
    release(c, h);
    return FALSE;
}

BOOLEAN Amp11PalCreatePort(PAL_CONTEXT* c)
{
    // A context that already has a port number refuses to ask for another.
    if (c->amp_port != 0)
        return TRUE;
    uint8_t b[kReplySize] = {};
    kdl_put_le32(b, kAmpPortValue);
    return pending_request(c, kMethod, OID_KEL_AMP_CREATE_MAC, b, 4, kReplySize);
}

BOOLEAN Amp11PalDeletePort(PAL_CONTEXT* c)
{
    uint8_t b[kReplySize] = {};
    // The port number goes in bytes 4 to 7, the same place where the create reply carries it.
    kdl_put_le32(b + 4, c->amp_port);
    return pending_request(c, kSet, OID_KEL_AMP_DELETE_MAC, b, kReplySize, 0);
}

BOOLEAN Amp11PalGetAmpCapabilities(PAL_CONTEXT* c, uint32_t* mask)
{
    return request(
        c, kQuery, OID_KEL_AMP_SUPPORTED_PHY_TYPES, kCapabilityBuffer, [](uint8_t*) {},
        [&](uint8_t* b, PNDIS_OID_REQUEST) {
            // {count returned, count supported, PHY types}: only what the
            // buffer holds is read.
            uint32_t n = b[0];
            // The buffer has room for (60 - 8) / 4 = 13 types, so a reported count of 20 is read
            // as 13.
            if (n > (kCapabilityBuffer - 8) / 4)
                n = (kCapabilityBuffer - 8) / 4;
            uint32_t m = 0;
            for (uint32_t i = 0; i < n; i++) {
                // Types without a case add no bit: a list of 4, 5 and 7 gives 0x1 | 0x8 = 0x9.
                switch (kdl_le32(b + 8 + 4 * i)) {
                case 4:
                    m |= 0x1;
                    break;
                case 6:
                    m |= 0x4;
                    break;
                case 7:
                    m |= 0x8;
                    break;
                default:
                    break;
                }
            }
            *mask = m;
        });
}

BOOLEAN Amp11PalGetBandwidth(PAL_CONTEXT* c, uint32_t* kbps)
{
    return request(
        c, kQuery, OID_KEL_AMP_MAX_PHY_RATES, kReplySize, [](uint8_t*) {},
        [&](uint8_t* b, PNDIS_OID_REQUEST) {
            // The smaller of the two reported values counts: 54 and 65 give 54000.
            const uint32_t a = kdl_le32(b), z = kdl_le32(b + 8);
            *kbps = (a < z ? a : z) * 1000;
        });
}

BOOLEAN Amp11PalNop(void*) { return FALSE; }

BOOLEAN Amp11PalGetLocalAssocData(PAL_CONTEXT* c)
{
    // done cannot return a failure, so it leaves this mark, which is combined with the request's
    // own result at the end.
    bool unusable = false;
    const BOOLEAN failed = request(
        c, kQuery, OID_KEL_AMP_LOCAL_ASSOC, kLocalAssocBuffer, [](uint8_t*) {},
        [&](uint8_t* b, PNDIS_OID_REQUEST) {
            // The length byte counts itself; a block it says is longer than
            // the buffer is not read, and the step has failed.
            const uint32_t total = b[0];
            // A total of 0 would make total - 1 below wrap to a huge length. The largest accepted
            // total, 248, hands on 247 bytes, which end inside the 250-byte buffer.
            if (total == 0 || total >= kLocalAssocMax) {
                unusable = true;
                return;
            }
            // Without a local link nothing is built, and the step still counts as done.
            if (PAL_PHYS_LINK* local = c->amp_info.local_link)
                pal_build_amp_assoc_from_data(c, local, b + 1, total - 1);
        });
    return failed || unusable;
}

BOOLEAN Amp11PalSetShortRangeMode(PAL_CONTEXT* c, PAL_PHYS_LINK* link)
{
    if (!link || !link->remote_addr)
        return TRUE;
    uint8_t b[7];
    std::memcpy(b, link->remote_addr, 6);
    // Any nonzero setting is sent as 1, after the six address bytes.
    b[6] = link->short_range != 0;
    return request(c, kSet, OID_KEL_AMP_SHORT_RANGE, b, sizeof b);
}

BOOLEAN Amp11PalStartBss(PAL_CONTEXT* c, PAL_PHYS_LINK* link)
{
    uint8_t b[kStartRecord] = {};
    kdl_put_le32(b, kSsidLength);
    static const char kHex[] = "0123456789abcdef";
    char* ssid = (char*)b + 4;
    std::memcpy(ssid, "AMP", 3);
    for (int i = 0; i < 6; i++) {
        // Each round writes a dash and two hex digits, so the text is 3 + 6 * 3 = 21 characters,
        // the length stored in front. An address byte 0x1a at i = 1 puts '-', '1', 'a' at
        // positions 6 to 8. The text ends at byte 24 of the record, well before the country at 36.
        ssid[3 + 3 * i] = '-';
        ssid[4 + 3 * i] = kHex[c->local_addr[i] >> 4];
        ssid[5 + 3 * i] = kHex[c->local_addr[i] & 0xF];
    }
    std::memcpy(b + 36, c->local_country, 3);
    // Without a link the channel byte is 10.
    b[39] = link ? link->channel_choice[4] : (uint8_t)kDefaultChannel;
    return request(c, kSet, OID_KEL_AMP_START_BSS, b, sizeof b);
}

BOOLEAN Amp11PalStopBss(PAL_CONTEXT* c)
{
    uint8_t b[4];
    kdl_put_le32(b, c->amp_port);
    return request(c, kSet, OID_KEL_AMP_ACTIVATE, b, sizeof b);
}

// One five-byte buffer serves both ways: the country goes in as its first three bytes and the two
// groups come back in bytes 3 and 4. The link's groups change only on success.
BOOLEAN Amp11PalGetRegulatoryInfo(PAL_PHYS_LINK* link, const char* country)
{
    if (!link || !link->context)
        return TRUE;
    return request(
        link->context, kQuery, OID_KEL_AMP_REGULATORY_INFO, kRegulatoryRecord,
        [&](uint8_t* b) { std::memcpy(b, country, 3); },
        [&](uint8_t* b, PNDIS_OID_REQUEST) {
            link->reg_group_24 = b[3];
            link->reg_group_5 = b[4];
        });
}

BOOLEAN Amp11PalQueryIe(PAL_PHYS_LINK* link, uint8_t* element)
{
    // The element must be an RSN element with all 22 bytes readable and writable, whatever its own
    // length byte says: it is copied whole into the request and, on success, overwritten whole
    // with the answer.
    if (!link || !link->context || !element || element[0] != kRsnElementId)
        return TRUE;
    return request(
        link->context, kQuery, OID_KEL_AMP_RSN_IE, kRsnBuffer,
        [&](uint8_t* b) { std::memcpy(b, element, kRsnBuffer); },
        [&](uint8_t* b, PNDIS_OID_REQUEST) { std::memcpy(element, b, kRsnBuffer); });
}

// The mask clears the low byte and the cast keeps only that byte, so the answer is FALSE for any
// pointer: 0x12345678 becomes 0x12345600, then 0.
BOOLEAN Amp11PalStub(PAL_CONTEXT*, PAL_PHYS_LINK* link) { return (BOOLEAN)((uintptr_t)link & ~(uintptr_t)0xFF); }

BOOLEAN Amp11PalAddPeer(PAL_CONTEXT* c, PAL_PHYS_LINK* link)
{
    if (!link || !link->remote_addr)
        return TRUE;
    uint8_t b[7];
    std::memcpy(b, link->remote_addr, 6);
    // The side that accepted the physical link joins the peer's BSS.
    b[6] = link->initiator != 1;
    return request(c, kSet, OID_KEL_AMP_ADD_PEER, b, sizeof b);
}

BOOLEAN Amp11PalRemovePeer(PAL_CONTEXT* c, PAL_PHYS_LINK* link)
{
    if (!link || !link->remote_addr)
        return TRUE;
    return request(c, kSet, OID_KEL_AMP_REMOVE_PEER, link->remote_addr, 6);
}

BOOLEAN Amp11PalSetLinkParam(PAL_CONTEXT* c, uint8_t rts_always)
{
    uint8_t b[4];
    // A nonzero argument sends the threshold 0 and zero sends 2346, as four little-endian bytes.
    kdl_put_le32(b, rts_always ? kRtsAlways : kRtsNever);
    return request(c, kSet, OID_KEL_AMP_RTS_THRESHOLD, b, sizeof b);
}

BOOLEAN Amp11PalSetKey(PAL_CONTEXT* c, PAL_PHYS_LINK* link)
{
    if (!link || !link->remote_addr)
        return TRUE;
    return request(
        c, kSet, OID_KEL_AMP_KEY_MAPPING_KEY, kKeyBuffer,
        [&](uint8_t* b) {
            // DOT11_BYTE_ARRAY of one key-mapping key for the peer: CCMP,
            // both directions, the CCMP body (packet number 0, key length
            // 16, the temporal key).
            b[0] = 0x80;
            b[1] = 1;
            kdl_put_le16(b + 2, 16);
            // The array holds a single entry, so the used and the total byte counts are the same:
            // mapping head, CCMP head and 16 key bytes.
            constexpr ULONG kEntry = DOT11_KEY_MAPPING_HEAD + DOT11_KEY_CCMP_HEAD + 16;
            kdl_put_le32(b + offsetof(DOT11_BYTE_ARRAY, uNumOfBytes), kEntry);
            kdl_put_le32(b + offsetof(DOT11_BYTE_ARRAY, uTotalNumOfBytes), kEntry);
            uint8_t* k = b + offsetof(DOT11_BYTE_ARRAY, ucBuffer);
            std::memcpy(k, link->remote_addr, 6);
            kdl_put_le32(k + offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId), 4);
            kdl_put_le32(k + offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, Direction), 3);
            // This length covers the whole CCMP body, head included; the bare key length of 16 is
            // written separately into the body below.
            kdl_put_le16(k + offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength), DOT11_KEY_CCMP_HEAD + 16);
            uint8_t* body = k + DOT11_KEY_MAPPING_HEAD;
            kdl_put_le32(body + DOT11_KEY_CCMP_KEY_LENGTH_AT, 16);
            // Takes bytes 32 to 47 of the PTK, so the PTK must have been derived before this slot
            // is called.
            std::memcpy(body + DOT11_KEY_CCMP_HEAD, link->ptk + kTkOffset, 16);
        },
        [](uint8_t*, PNDIS_OID_REQUEST) {});
}

const MP_PAL_CALLBACKS kCallbacks = {
    .OidCompleteCallback = Amp11PalOidComplete,
    .EventCallback = (PVOID)Amp11PalEventCallback,
    .SendCompleteCallback = Amp11PalSendComplete,
    .ReceiveCallback = Amp11PalReceive,
};

}  // namespace

// A context that already has a host block keeps it, and ops is left as it was; the same holds for
// ops when the allocation fails.
uint8_t Amp11PalRegisterOps(PAL_CONTEXT* c, PAL_OPS* ops)
{
    if (c->amp_host)
        return 0;
    auto* h = (AMP_HOST*)alloc(c, sizeof(AMP_HOST));
    if (!h)
        return 0;
    // Set before the callbacks are installed, because they find the callbacks and pool through it
    // as soon as they run.
    c->amp_host = h;
    *ops = PAL_OPS{
        .detach = Amp11PalDetach,
        .create_port = Amp11PalCreatePort,
        .delete_port = Amp11PalDeletePort,
        .get_amp_capabilities = Amp11PalGetAmpCapabilities,
        .get_bandwidth = Amp11PalGetBandwidth,
        .nop5 = Amp11PalNop,
        .get_local_assoc_data = Amp11PalGetLocalAssocData,
        .set_short_range_mode = Amp11PalSetShortRangeMode,
        .start_bss = Amp11PalStartBss,
        .stop_bss = Amp11PalStopBss,
        .get_regulatory_info = Amp11PalGetRegulatoryInfo,
        .query_ie = Amp11PalQueryIe,
        .stub12 = Amp11PalStub,
        .add_peer = Amp11PalAddPeer,
        .remove_peer = Amp11PalRemovePeer,
        .alloc_tx_frame = Amp11PalAllocTxFrame,
        .release_tx_frame = Amp11PalReleaseTxFrame,
        .finish_tx_frame = Amp11PalFinishTxFrame,
        .send_nbl = Amp11PalSendNbl,
        .nop19 = Amp11PalNop,
        .set_link_param = Amp11PalSetLinkParam,
        .set_key = Amp11PalSetKey,
        .set_rx_callback = Amp11PalSetRxCallback,
        .set_tx_status_callback = Amp11PalSetTxStatusCallback,
    };
    amp_tx_pool_init(c, &h->pool);
    // Without the send-complete callback no sent frame would come back, so the pool is taken down
    // again. The host block and the table stay, and frame allocation then answers 0xC0010008.
    if (!c->adapter || MpSetPalCallbacks(c->adapter, (PVOID)6, &kCallbacks) != NDIS_STATUS_SUCCESS)
        amp_tx_pool_free(c, &h->pool);
    return 0;
}

void Amp11PalOidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status, MP_ADAPTER* adapter)
{
    PAL_CONTEXT* c = pal_of(adapter);
    if (!request || !c)
        return;
    // The OID and the buffer pointer lie at the same place in each member of the union, so this
    // read also holds for the create, which is a method request.
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    auto* buffer = (uint8_t*)request->DATA.QUERY_INFORMATION.InformationBuffer;
    PAL_80211_EVENT e{};
    e.bytes[PAL_EV_FAILED] = status != NDIS_STATUS_SUCCESS;
    if (oid == OID_KEL_AMP_CREATE_MAC) {
        // Only a complete 16-byte reply is read: the port number from bytes 4 to 7, the address
        // from 8 to 13.
        if (request->DATA.METHOD_INFORMATION.BytesWritten == kReplySize && buffer) {
            e.bytes[PAL_EV_CODE] = PAL_EV_PORT_CREATED;
            std::memcpy(e.bytes + PAL_EV_PORT, buffer + 4, 4);
            std::memcpy(e.bytes + PAL_EV_ADDR, buffer + 8, 6);
            std::memcpy(e.bytes + PAL_EV_DATA, buffer, kReplySize);
            post(c, e);
        }
    } else if (oid == OID_KEL_AMP_DELETE_MAC) {
        e.bytes[PAL_EV_CODE] = PAL_EV_PORT_DELETED;
        post(c, e);
    }
    // Counterpart of pending_request: both blocks end here, whatever the OID and status, and the
    // event holds copies of the reply.
    release(c, buffer);
    release(c, request);
}

// The port number and the failure flag are set for every event, then the case adds its code and
// data. An unknown type or a record of the wrong size returns without posting.
void Amp11PalEventCallback(const AMP_PORT_EVENT* event, MP_ADAPTER* adapter)
{
    PAL_CONTEXT* c = pal_of(adapter);
    if (!event || !c)
        return;
    PAL_80211_EVENT e{};
    const auto* data = (const uint8_t*)event->Data;
    const bool failed = event->Status != NDIS_STATUS_SUCCESS;
    kdl_put_le32(e.bytes + PAL_EV_PORT, event->PortNumber);
    e.bytes[PAL_EV_FAILED] = failed;
    switch (event->Type) {
    case AMP_EVENT_BSS_START:
        e.bytes[PAL_EV_CODE] = failed ? PAL_EV_BSS_START_FAILED : PAL_EV_BSS_STARTED;
        break;
    case AMP_EVENT_BSS_STOP:
        e.bytes[PAL_EV_CODE] = failed ? PAL_EV_BSS_STOP_FAILED : PAL_EV_BSS_STOPPED;
        break;
    case AMP_EVENT_PEER_LINK:
        // The exact length is required because the address and flag are read at fixed offsets and
        // the whole record is copied.
        if (event->DataLength != AMP_PEER_LINK_RECORD || !data)
            return;
        e.bytes[PAL_EV_CODE] = PAL_EV_PEER_LINK;
        // The link's own status counts too.
        e.bytes[PAL_EV_FAILED] = failed || kdl_le32(data) != 0;
        std::memcpy(e.bytes + PAL_EV_ADDR, data + 4, 6);
        e.bytes[PAL_EV_LINK_FLAG] = data[AMP_PEER_LINK_FLAG_AT];
        std::memcpy(e.bytes + PAL_EV_DATA, data, AMP_PEER_LINK_RECORD);
        break;
    case AMP_EVENT_PEER_LINK_DOWN: {
        if (event->DataLength != AMP_PEER_DOWN_RECORD || !data)
            return;
        e.bytes[PAL_EV_CODE] = PAL_EV_PEER_DOWN;
        const uint32_t reason = kdl_le32(data);
        // Reasons 1 to 8 pass and others become 0. The range is tested on all 32 bits before the
        // cast, which would otherwise turn 0x10005 into 5.
        kdl_put_le16(e.bytes + PAL_EV_REASON, reason >= 1 && reason <= 8 ? (uint16_t)reason : 0);
        std::memcpy(e.bytes + PAL_EV_ADDR, data + 4, 6);
        std::memcpy(e.bytes + PAL_EV_DATA, data, AMP_PEER_DOWN_RECORD);
        break;
    }
    case AMP_EVENT_POWER_DOWN:
        e.bytes[PAL_EV_CODE] = PAL_EV_POWER_DOWN;
        break;
    case AMP_EVENT_RADIO_AVAILABLE:
        e.bytes[PAL_EV_CODE] = PAL_EV_RADIO_AVAILABLE;
        break;
    case AMP_EVENT_RADIO_UNAVAILABLE:
        e.bytes[PAL_EV_CODE] = PAL_EV_RADIO_UNAVAILABLE;
        break;
    case AMP_EVENT_POWER_UP:
        e.bytes[PAL_EV_CODE] = PAL_EV_POWER_UP;
        break;
    default:
        return;
    }
    // The record is built on the stack, and its full size is handed to the queue whichever fields
    // the case filled; the rest are zero.
    post(c, e);
}
