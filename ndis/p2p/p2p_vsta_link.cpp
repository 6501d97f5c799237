// What the virtual station and the AP role on a station port share: the
// network they present (its simulated connection, association list, SSID,
// BSS type and immediate scan), the relay payload, and the translation of
// data frames between the access point's and the station's view.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_vsta.h"

namespace {

constexpr ULONG kTagVsta = KEL_POOL_TAG("P2pV");
// The high word is the major version and the low word the minor: 6 and 0x1E, that is 30.
constexpr ULONG kNdis630 = 0x6001E;
constexpr ULONG kBssTypeInfrastructure = 1;
constexpr ULONG kDsToAp = 2;
constexpr ULONG kAnyPhy = 0xFFFFFFFF;

// The simulated association completion: a 100-byte buffer, the PHY list at 96.
constexpr ULONG kCompletionBuffer = 100;
// The list is one 4-byte entry, so 96 + 4 gives the 100 bytes of the whole buffer.
constexpr ULONG kPhyListAt = 96;
// A 12-byte head, then one entry of a 6-byte address and a 1-byte quality: 12 + 7 = 19.
constexpr ULONG kLinkQualitySize = 19;

// The association list: a 16-byte head and one 328-byte entry.
constexpr ULONG kInfoHead = 16;
// The entry offsets below count from the start of the entry, not of the buffer. The 64-bit time at
// 288 therefore lies at buffer offset 16 + 288 = 304, still a multiple of 8.
constexpr ULONG kInfoEntry = 328;
constexpr ULONG kInfoSize = kInfoHead + kInfoEntry;
constexpr ULONG kInfoListenAt = 14;
constexpr ULONG kInfoAidAt = 272;
constexpr ULONG kInfoStateAt = 276;
constexpr ULONG kInfoUpTimeAt = 288;
constexpr USHORT kPresentedListenInterval = 3;
constexpr ULONG kAssociationStateAssociated = 3;

constexpr ULONG kSsidListSize = DOT11_LIST_HEAD + sizeof(DOT11_SSID);   // 48: one entry
constexpr ULONG kScanRequestSize = 60;
constexpr ULONG kBssListHead = 16;

// Frame fields of a data frame's header.
constexpr ULONG kAddressesEnd = 24;        // frame control, duration, three addresses, sequence
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kFromDs = 0x02;

// The put helpers copy bytes, so neither the buffer nor the offset has to be aligned for the
// value. They store in host byte order and check no bounds: the caller must have room for at +
// size.
void put16(UCHAR* b, ULONG at, USHORT v) { std::memcpy(b + at, &v, 2); }
void put32(UCHAR* b, ULONG at, ULONG v) { std::memcpy(b + at, &v, 4); }
void put64(UCHAR* b, ULONG at, ULONGLONG v) { std::memcpy(b + at, &v, 8); }

// These indications answer no pending request, hence the null request id. The raw call goes round
// the roles, so the simulated connection is not offered to the role that produces it.
void indicate(MP_PORT* port, NDIS_STATUS code, PVOID buffer, ULONG size)
{
    MpIndicateStatusBufferRaw(port, code, nullptr, buffer, size);
}

// Returns zeroed memory or null. The callers write only the fields that differ from zero, so the
// clearing is part of the record's contents. Each buffer is given back with
// kdl_os_mem_free_tracked once it has been indicated.
UCHAR* alloc(MP_PORT* port, ULONG size)
{
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagVsta, NormalPoolPriority,
                                               __FILE__, __LINE__, 0);
    if (b)
        std::memset(b, 0, size);
    return b;
}

// Tests the type bits of the frame control and ignores the subtype: 0x08 (data) and 0x88 (QoS
// data) both match, while a beacon's 0x80 does not.
bool is_data(const UCHAR* f) { return (f[0] & 0x0C) == 0x08; }
bool is_group(const UCHAR* address) { return (address[0] & 1) != 0; }
bool same(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, 6) == 0; }

// A station's frame to the DS turned into one from the DS: the destination
// (address 3) becomes the receiver, the source (address 2) the third address.
void turn_to_from_ds(UCHAR* f)
{
    UCHAR* a1 = f + 4;
    UCHAR* a2 = f + 10;
    UCHAR* a3 = f + 16;
    UCHAR source[6];
    std::memcpy(source, a2, 6);
    // Only the two direction bits change. A protected frame's 0x41 becomes 0x42, so the other
    // flags survive.
    f[1] = (UCHAR)((f[1] & ~kToDs) | kFromDs);
    // Address 1 must take the destination before the next copy overwrites address 3. Address 2 is
    // left alone, and the caller decides whether it already holds the right BSSID.
    std::memcpy(a1, a3, 6);
    std::memcpy(a3, source, 6);
}

}  // namespace

// Connected, ConnectTimeMs and Ssid are not touched here, so they keep whatever the record's
// memory holds.
void P2pPresentedLinkInit(P2P_PRESENTED_LINK* link, const UCHAR* own, UCHAR bssid_bits)
{
    link->AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    link->UnicastCipher = DOT11_CIPHER_ALGO_NONE;
    link->MulticastCipher = DOT11_CIPHER_ALGO_NONE;
    std::memcpy(link->OwnAddress, own, 6);
    std::memcpy(link->PresentedBssid, own, 6);
    // With 0x1E, a first byte of 0x00 becomes 0x1E. Bit 0 is not among those bits, so a unicast
    // own address gives a unicast BSSID.
    link->PresentedBssid[0] |= bssid_bits;
    link->Active = 1;
}

/* ---- relay payload ------------------------------------------------------------------------------ */

void P2pBuildRelayPayload(UCHAR* out, ULONG signature, ULONG code, const void* data, ULONG length)
{
    MpPutPrivatePayloadHeader(out, signature, code, length);
    if (length)
        std::memcpy(out + P2P_RELAY_HEAD, data, length);
    // The length word counts 4 bytes beyond the data: zeros.
    std::memset(out + P2P_RELAY_HEAD + length, 0, 4);
}

void P2pIndicateRelayPayload(MP_PORT* port, PVOID request_id, UCHAR* payload, ULONG size)
{
    MpIndicateStatusBufferRaw(port, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, request_id, payload, size);
}

/* ---- the presented station's answers ---------------------------------------------------------------- */

NDIS_STATUS P2pPresentedConnect(MP_PORT* port, P2P_PRESENTED_LINK* link, ULONG64 link_speed)
{
    UCHAR start[STA_CONNECTION_START_SIZE] = {};
    Dot11PutHeader(start, 1, STA_CONNECTION_START_SIZE);
    put32(start, 4, kBssTypeInfrastructure);
    indicate(port, NDIS_STATUS_DOT11_CONNECTION_START, start, sizeof start);

    ULONG status = STA_ASSOC_SUCCESS;
    if (UCHAR* b = alloc(port, STA_ASSOCIATION_START_SIZE)) {
        Dot11PutHeader(b, 1, STA_ASSOCIATION_START_SIZE);
        std::memcpy(b + 4, link->PresentedBssid, 6);
        std::memcpy(b + 12, &link->Ssid, sizeof link->Ssid);
        indicate(port, NDIS_STATUS_DOT11_ASSOCIATION_START, b, STA_ASSOCIATION_START_SIZE);
        kdl_os_mem_free_tracked(b);
    } else {
        // This failure is carried into both completions and the return value, and it keeps
        // Connected from being set below.
        status = STA_ASSOC_FAILURE;
    }

    bool completed = false;
    if (UCHAR* b = alloc(port, kCompletionBuffer)) {
        // The revision and the header size must change together, as the receiver judges the record
        // by both. The buffer and the PHY list offset are the same for either revision.
        const bool revision2 = NdisGetVersion() >= kNdis630;
        Dot11PutHeader(b, revision2 ? 2 : 1, (USHORT)(revision2 ? STA_ASSOC_COMPLETION_SIZE_2 : STA_ASSOC_COMPLETION_SIZE_1));
        std::memcpy(b + 4, link->PresentedBssid, 6);
        put32(b, 12, status);
        if (status == STA_ASSOC_SUCCESS) {
            put32(b, 52, link->AuthAlgorithm);
            put32(b, 56, link->UnicastCipher);
            put32(b, 60, link->MulticastCipher);
            put32(b, 76, kDsToAp);
        }
        // Offset and length of the beacon data: an offset at the very end of the buffer with
        // length 0 means that none is attached.
        put32(b, 36, kCompletionBuffer);
        put32(b, 40, 0);
        // Offset and byte length of the PHY list: a single 4-byte entry at 96.
        put32(b, 64, kPhyListAt);
        put32(b, 68, 4);
        put32(b, kPhyListAt, kAnyPhy);
        indicate(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b, kCompletionBuffer);
        kdl_os_mem_free_tracked(b);
        completed = true;
    }

    // A failed association leaves the link down: nothing is relayed or
    // passed up as if the presented access point had taken the station.
    if (completed && status == STA_ASSOC_SUCCESS) {
        NDIS_LINK_STATE state{};
        state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        state.Header.Revision = 1;
        state.Header.Size = sizeof state;
        // In the NDIS enumerations 1 is connected and the duplex value 2 is full duplex. The pause
        // and auto-negotiation fields stay zero.
        state.MediaConnectState = 1;
        state.MediaDuplexState = 2;
        state.XmitLinkSpeed = state.RcvLinkSpeed = link_speed;
        indicate(port, NDIS_STATUS_LINK_STATE, &state, sizeof state);
        link->ConnectTimeMs = os_get_timestamp_ms();
        // Set last: whoever reads 1 also finds ConnectTimeMs written, because the interlocked
        // exchange is a full barrier. From here on the association list is answered and the
        // data-path hooks see the link as connected.
        InterlockedExchange(&link->Connected, 1);
    }

    // Reached on success and on failure alike, so the connection start sent above gets its
    // completion in both cases.
    UCHAR done[STA_CONNECTION_COMPLETION_SIZE] = {};
    Dot11PutHeader(done, 1, STA_CONNECTION_COMPLETION_SIZE);
    put32(done, 4, status);
    indicate(port, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, done, sizeof done);

    UCHAR quality[kLinkQualitySize] = {};
    Dot11PutHeader(quality, 1, 12);
    put32(quality, 4, 1);
    // Offset of the entry: it follows the 12-byte head directly, with its address at 12 and its
    // quality at 18.
    put32(quality, 8, 12);
    std::memcpy(quality + 12, link->PresentedBssid, 6);
    quality[18] = (UCHAR)P2P_PRESENTED_LINK_QUALITY;
    indicate(port, NDIS_STATUS_DOT11_LINK_QUALITY, quality, sizeof quality);
    return status;
}

NDIS_STATUS P2pPresentedAssociationInfo(P2P_PRESENTED_LINK* link, PVOID buffer, ULONG length, PULONG written,
                                        PULONG needed)
{
    // A buffer of 343 bytes is refused with 344 in *needed and nothing written to it.
    if (length < kInfoSize) {
        *needed = kInfoSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* b = (UCHAR*)buffer;
    std::memset(b, 0, kInfoSize);
    Dot11PutHeader(b, 1, kInfoSize);
    // Exchanging 0 for 0 changes nothing and serves as an atomic read. Before the connection the
    // caller gets an error with *written untouched, although the buffer is already cleared and has
    // its header.
    if (!InterlockedCompareExchange(&link->Connected, 0, 0))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    UCHAR* e = b + kInfoHead;
    std::memcpy(e, link->PresentedBssid, 6);
    // The presented network is a single access point, so the peer address and the BSSID are the
    // same.
    std::memcpy(e + 6, link->PresentedBssid, 6);
    put16(e, kInfoListenAt, kPresentedListenInterval);
    put16(e, kInfoAidAt, 1);
    put32(e, kInfoStateAt, kAssociationStateAssociated);
    put64(e, kInfoUpTimeAt, link->ConnectTimeMs);
    // The number of entries in this buffer and the total available, both 1.
    put32(b, 4, 1);
    put32(b, 8, 1);
    *written = *needed = kInfoSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pPresentedBssType(PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    put32((UCHAR*)buffer, 0, kBssTypeInfrastructure);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

// A valid one-entry list is exactly 12 + 36 = 48 bytes. The stored SSID is what the association
// start of P2pPresentedConnect later reports; a refused list leaves the previous one in place.
NDIS_STATUS P2pPresentedSsidList(P2P_PRESENTED_LINK* link, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    if (length < kSsidListSize) {
        *needed = kSsidListSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* b = (const UCHAR*)buffer;
    const ULONG entries = Dot11U32(b, 4);
    // The size in the header, read low byte first, is the 48 of the one-entry structure whatever
    // the number of entries. Reading these bytes relies on the length check above.
    if (b[0] != DOT11_OBJECT_TYPE || b[1] != 1 || (b[2] | b[3] << 8) != kSsidListSize || entries == 0)
        return NDIS_STATUS_INVALID_DATA;
    // 12 + 36 x entries, refused rather than wrapped for a huge count.
    if (entries > (0xFFFFFFFFu - DOT11_LIST_HEAD) / sizeof(DOT11_SSID)) {
        *needed = 0xFFFFFFFFu;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *needed = DOT11_LIST_HEAD + (ULONG)sizeof(DOT11_SSID) * entries;
    // Two entries need 12 + 72 = 84 bytes. A 48-byte buffer claiming two gets the overflow status
    // with 84 in *needed, while a full 84-byte one goes on to the next check and is refused as
    // more than one entry.
    if (length < *needed)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    if (entries > 1)
        return NDIS_STATUS_INVALID_LENGTH;
    std::memcpy(&link->Ssid, b + DOT11_LIST_HEAD, sizeof link->Ssid);
    *read = kSsidListSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pPresentedEmptyBssList(PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    if (length < DOT11_LIST_HEAD) {
        *needed = kBssListHead;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* b = (UCHAR*)buffer;
    Dot11PutHeader(b, 1, kBssListHead);
    put32(b, 4, 0);
    put32(b, 8, 0);
    *written = *needed = DOT11_LIST_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// No radio scan is started here: the request is checked and a successful confirm is indicated at
// once, before this function returns. A caller must therefore expect the confirm ahead of the
// request's own completion.
NDIS_STATUS P2pPresentedScan(MP_PORT* port, PNDIS_OID_REQUEST request, PVOID, ULONG length, PULONG read,
                             PULONG needed, BOOLEAN through_roles)
{
    if (MpReadFlags(port->Adapter) & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    *needed = kScanRequestSize;
    // A short request reports the length it came with as read, and *needed already holds 60.
    if (length < kScanRequestSize) {
        *read = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = kScanRequestSize;
    ULONG confirm = NDIS_STATUS_SUCCESS;
    // MpIndicateStatus offers the confirm to the port's roles first, so a role may consume it; the
    // raw call skips them. Both carry the request's id, which ties the confirm to this scan.
    if (through_roles)
        MpIndicateStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, request->RequestId, &confirm, sizeof confirm);
    else
        MpIndicateStatusBufferRaw(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, request->RequestId, &confirm, sizeof confirm);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the roles' OID pre-filter ---------------------------------------------------------------------- */

NDIS_STATUS P2pRoleOidFilter(MP_PORT* port, PVOID record, PNDIS_OID_REQUEST request, BOOLEAN inner,
                             const P2P_ROLE_OID_OPS* ops, PBOOLEAN handled)
{
    *handled = FALSE;
    NDIS_STATUS s;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        auto& q = request->DATA.QUERY_INFORMATION;
        // The counters are locals, copied to the request only when the role has answered. An OID
        // the role does not know thus reaches the core's handlers with its fields unchanged.
        ULONG written = 0, needed = 0;
        s = ops->query(port, record, inner, q.Oid, q.InformationBuffer, q.InformationBufferLength,
                       {&written, nullptr, &needed});
        if (s != NDIS_STATUS_INVALID_OID) {
            q.BytesWritten = written;
            q.BytesNeeded = needed;
        }
        break;
    }
    case NdisRequestSetInformation: {
        auto& q = request->DATA.SET_INFORMATION;
        ULONG read = 0, needed = 0;
        // Only the set answer also receives the request itself; P2pPresentedScan, for one, needs
        // its RequestId.
        s = ops->set(port, record, request, inner, q.Oid, q.InformationBuffer, q.InformationBufferLength,
                     {nullptr, &read, &needed});
        if (s != NDIS_STATUS_INVALID_OID) {
            q.BytesRead = read;
            q.BytesNeeded = needed;
        }
        break;
    }
    case NdisRequestMethod: {
        auto& m = request->DATA.METHOD_INFORMATION;
        ULONG written = 0, read = 0, needed = 0;
        s = ops->method(port, record, inner, m.Oid, m.InformationBuffer, m.OutputBufferLength,
                        {&written, &read, &needed});
        if (s != NDIS_STATUS_INVALID_OID) {
            m.BytesWritten = written;
            m.BytesRead = read;
            m.BytesNeeded = needed;
        }
        break;
    }
    default:
        s = NDIS_STATUS_NOT_SUPPORTED;
        break;
    }
    // A refusal counts as handled too: a buffer overflow ends the request with its BytesNeeded,
    // and only NDIS_STATUS_INVALID_OID lets the core go on.
    if (s != NDIS_STATUS_INVALID_OID)
        *handled = TRUE;
    return s;
}

/* ---- frames ------------------------------------------------------------------------------------------ */

P2P_FRAME_VERDICT P2pApViewReceive(UCHAR* f, ULONG length, const P2P_PRESENTED_LINK* link)
{
    // The length test comes first, so the null pointer and zero length of a failed P2pFrameOf are
    // passed over without being read. Requiring ToDS alone also leaves out four-address frames,
    // which have both bits set.
    if (length < kAddressesEnd || !is_data(f) || (f[1] & (kToDs | kFromDs)) != kToDs)
        return P2P_FRAME_PASS;
    const UCHAR* a1 = f + 4;
    UCHAR* a2 = f + 10;
    const UCHAR* a3 = f + 16;
    if (!same(a1, link->OwnAddress))
        return P2P_FRAME_PASS;
    const bool to_me = same(a3, link->OwnAddress);
    // A key exchange frame is reported before any rewriting, so the companion gets it with the
    // access point's addresses.
    if (to_me && !is_group(a3) && IsKeyExchangeFrame(f, length))
        return P2P_FRAME_EAPOL;
    // A frame meant for some other station stays as it is; only those for this port or for a group
    // are shown to the station view.
    if (!to_me && !is_group(a3))
        return P2P_FRAME_PASS;
    turn_to_from_ds(f);
    // A frame from S with addresses (own, S, own) leaves the turn as (own, S, S) and ends as (own,
    // presented BSSID, S), as if the presented access point had forwarded it. This must follow the
    // turn, which still needs S in address 2.
    std::memcpy(a2, link->PresentedBssid, 6);
    return P2P_FRAME_REWRITTEN;
}

BOOLEAN P2pApViewSend(UCHAR* f, ULONG length, const P2P_PRESENTED_LINK* link)
{
    if (length < kAddressesEnd || !is_data(f) || (f[1] & (kToDs | kFromDs)) != kToDs)
        return FALSE;
    if (!same(f + 4, link->PresentedBssid) || !same(f + 10, link->OwnAddress))
        return FALSE;
    // Addresses (presented BSSID, own, D) become (D, own, own). Address 2 needs no further change,
    // because the port's own address is already the access point's BSSID.
    turn_to_from_ds(f);
    return TRUE;
}

PUCHAR P2pFrameOf(PNET_BUFFER_LIST nbl, PULONG length)
{
    *length = 0;
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    PUCHAR data = nullptr;
    if (!nb || !nb->CurrentMdl || MpGetNetBufferData(nb, &data) != NDIS_STATUS_SUCCESS)
        return nullptr;
    // Only the current MDL is mapped: the rest of the frame is not looked at.
    const ULONG mapped = nb->CurrentMdl->ByteCount > nb->CurrentMdlOffset ? nb->CurrentMdl->ByteCount - nb->CurrentMdlOffset : 0;
    *length = nb->DataLength < mapped ? nb->DataLength : mapped;
    return data;
}

void P2pTakeOutOfChain(MP_PORT* port, PNET_BUFFER_LIST* at, ULONG* count, ULONG flags)
{
    PNET_BUFFER_LIST nbl = *at;
    *at = nbl->Next;
    // The return call takes a chain: without this cut the rest of the received lists would be
    // given back too.
    nbl->Next = nullptr;
    // Keeps a count already at zero from wrapping.
    if (*count)
        (*count)--;
    MPReturnNetBufferLists(port->Adapter, nbl, flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
}
