// What the operating system sees of an access-point port beyond start and
// stop: the ExtAP attributes, the access point's OID handlers, the peer and
// BSS enumerations, the association decision and the link speeds.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extap/ap_attributes.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/port_bss_entry.h"
#include "ndis/port_oids.h"
#include "ndis/mp_dot11_records.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_acl.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagAp = KEL_POOL_TAG("QwlA");
// The handlers share these values so that callers can tell a retry with a larger buffer from a bad
// record. kOverflow differs from kShort in that part of the record has already been filled in.
constexpr NDIS_STATUS kShort = (NDIS_STATUS)0xC0010014;       // buffer too short, bytes needed given
constexpr NDIS_STATUS kMalformed = (NDIS_STATUS)0xC0010015;   // bad header or arithmetic overflow
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kWrongState = (NDIS_STATUS)0xC0000184;
constexpr NDIS_STATUS kArithmetic = (NDIS_STATUS)0xC0000095;
constexpr NDIS_STATUS kNotSupported = (NDIS_STATUS)0xC00000BB;
constexpr ULONG kPairCount = 3;
constexpr ULONG kPairSize = 8;
constexpr ULONG kListHead = 12;
constexpr ULONG kDecisionSize = 24;
constexpr ULONG kDecisionSizeV2 = 28;
constexpr ULONG kBssMaxAgeMs = 75000;
// Together these bound the wait in ApDisassociatePeer: 20 tries of 20 ms each, so roughly 400 ms
// when no transmission is confirmed.
constexpr ULONG kDisassocTries = 20;
constexpr ULONG kDisassocWaitUs = 20 * 1000;
constexpr uint16_t kReasonLeaving = 7;
constexpr uint16_t kReasonExcluded = 2;
// Node flag shared by ApDisassociatePeer, which clears it and then polls it, and
// ApDisassocPeerDone, which sets it.
constexpr uint32_t kNodeFlagDisassocSent = 0x1;
constexpr uint32_t kNodePowerSave = 0x10;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The pairs both lists carry: open/none, RSNA-PSK/TKIP, RSNA-PSK/CCMP.
const ULONG kPairs[kPairCount][2] = {{1, 0}, {7, 2}, {7, 4}};

// Stores the value low byte first, one byte at a time, so the offset needs no alignment.
void put64(UCHAR* b, ULONGLONG v)
{
    for (int i = 0; i < 8; i++)
        b[i] = (UCHAR)(v >> (8 * i));
}

// A port speed word in kbit/s: Mbit/s words times 1000, a word below
// 1 Mbit/s (kbit/s with bit 31 set) without its flag.
NDIS_STATUS safe_add(ULONG a, ULONG b, ULONG* out)
{
    // Compares against the headroom left above b, because a + b itself would wrap. With a =
    // 0xFFFFFFF0 and b = 0x20 the headroom is 0xFFFFFFDF, so the sum is refused and the output
    // saturates.
    if (a > 0xFFFFFFFFu - b) {
        *out = 0xFFFFFFFFu;
        return kArithmetic;
    }
    *out = a + b;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SafeU64ToU32(ULONGLONG v, ULONG* out)
{
    // Values above 32 bits saturate the output as well as failing, so a caller that overlooks the
    // status holds the maximum and not a truncated small number.
    if (v > 0xFFFFFFFFull) {
        *out = 0xFFFFFFFFu;
        return kArithmetic;
    }
    *out = (ULONG)v;
    return NDIS_STATUS_SUCCESS;
}

// Two 32-bit factors cannot overflow a 64-bit product, so the multiplication is exact and only the
// narrowing needs a check.
NDIS_STATUS SafeMulU32(ULONG a, ULONG b, ULONG* out) { return SafeU64ToU32((ULONGLONG)a * b, out); }

// Clears the byte counts up front so that early error returns leave no stale values. Either
// pointer may be null here.
void zero(PULONG a, PULONG b)
{
    if (a)
        *a = 0;
    if (b)
        *b = 0;
}

NDIS_STATUS fill_pairs(PVOID pairs, ULONG slots, PULONG count)
{
    *count = kPairCount;
    // The count is already stored at this point, so a call without a list serves as a size query
    // even though it returns kShort. Slots counts pairs, not bytes.
    if (!pairs || slots < kPairCount)
        return kShort;
    auto* b = (UCHAR*)pairs;
    // Each pair is two 32-bit words, authentication first and cipher second. The third pair lands
    // at byte 16 with 7 and at byte 20 with 4.
    for (ULONG i = 0; i < kPairCount; i++) {
        Dot11PutU32(b, i * kPairSize, kPairs[i][0]);
        Dot11PutU32(b, i * kPairSize + 4, kPairs[i][1]);
    }
    return NDIS_STATUS_SUCCESS;
}

typedef NDIS_STATUS (*PairFn)(MP_PORT*, PVOID, ULONG, PULONG);

// One pair list of the attributes: counted, sized with an overflow check, filled.
NDIS_STATUS build_pair_list(MP_ADAPTER* a, PairFn fn, UCHAR** list, ULONG* count)
{
    ULONG n = 0;
    // This call only asks for the count, and its kShort return is expected and ignored. Passing a
    // null port works because both pair functions leave the port unused.
    fn(nullptr, nullptr, 0, &n);
    ULONG size = 0;
    if (SafeMulU32(n, kPairSize, &size) != NDIS_STATUS_SUCCESS)
        return kMalformed;
    // Asks for at least one byte, so a count of zero would still give a valid list pointer. With
    // three pairs the size is 24 bytes.
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(a->MiniportAdapterHandle, size ? size : 1, kTagAp, NormalPoolPriority,
                                               __FILE__, __LINE__, 0);
    if (!b)
        return NDIS_STATUS_RESOURCES;
    std::memset(b, 0, size ? size : 1);
    *list = b;
    // The list was handed to the caller before this fill, so if it fails the block is still
    // reachable from the attributes and ApFreeAttributes releases it.
    NDIS_STATUS s = fn(nullptr, b, n, &n);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    *count = n;
    return NDIS_STATUS_SUCCESS;
}

// Offsets of DOT11_EXTAP_ATTRIBUTES.
constexpr ULONG kXScanSsid = 4;
constexpr ULONG kXDesiredSupported = 8;
constexpr ULONG kXDesiredSize = 12;
constexpr ULONG kXAssocTable = 16;
constexpr ULONG kXDefaultKeys = 20;
constexpr ULONG kXWepMax = 24;
constexpr ULONG kXCountryList = 40;
constexpr ULONG kXUcastCount = 48;
constexpr ULONG kXUcastList = 56;
constexpr ULONG kXMcastCount = 64;
constexpr ULONG kXMcastList = 72;

// Returns a reference into the record so that the same helper serves to store, test and pass the
// address of a list pointer. The offsets used with it, 40, 56 and 72, are multiples of eight.
UCHAR*& pointer_at(UCHAR* x, ULONG offset) { return *reinterpret_cast<UCHAR**>(x + offset); }

/* ---- peers --------------------------------------------------------------------------------------------- */

struct PeerWalk {
    // State carried across the node walk. Written counts the records stored, while total counts
    // every station seen, including those that did not fit; status keeps the first shortage.
    MP_PORT* port;
    UCHAR* list;
    ULONG room;        // bytes after the list head
    ULONG written;
    ULONG total;
    NDIS_STATUS status;
};

// Writes one AP_PEER_INFO_SIZE record at fixed offsets. Bytes it does not touch, such as the
// unused rate slots, stay zero only because ApEnumPeerInfo clears the buffer first.
void ApFillPeerInfo(UCHAR* e, ieee80211_node* ni)
{
    std::memcpy(e, ni->ni_macaddr, 6);
    kdl_put_le16(e + 6, wlan_node_get_capinfo(ni));
    Dot11PutU32(e, 8, ApAuthToDot11(ni->ni_rsn.rsn_authmodeset, ni->ni_rsn.rsn_akmset));
    Dot11PutU32(e, 12, ApCipherToDot11(ni->ni_rsn.rsn_ucastcipherset));
    Dot11PutU32(e, 16, ApCipherToDot11(ni->ni_rsn.rsn_mcastcipherset));
    e[20] = 0;
    kdl_put_le16(e + 22, ni->ni_lintval);
    // Caps the copy at 35 rates, so the rates end before byte 59, well short of the next field at
    // 280.
    const ULONG rates = ni->ni_rates.rs_nrates > 35 ? 35 : ni->ni_rates.rs_nrates;
    // In 802.11 rate bytes the top bit marks a basic rate. Masking it leaves the plain rate: 0x82
    // becomes 0x02.
    for (ULONG i = 0; i < rates; i++)
        e[24 + i] = ni->ni_rates.rs_rates[i] & 0x7F;
    kdl_put_le16(e + 280, ni->ni_associd);
    // A nonzero association ID is what counts as associated here: 3 is the authenticated and
    // associated state, 1 the state with neither.
    Dot11PutU32(e, 284, ni->ni_associd ? 3 : 1);
    Dot11PutU32(e, 288, (ni->ni_flags & kNodePowerSave) ? 2 : 1);
    // KeQueryTimeIncrement gives the 100 ns units per clock tick, so the product converts ticks to
    // 100 ns units.
    put64(e + 296, ni->ni_join_ticks * KeQueryTimeIncrement());
    // Statistics: decryption successes and failures, transmissions (failures
    // not counted), receptions.
    put64(e + 304, ni->ni_counters[0]);
    put64(e + 312, 0);
    put64(e + 320, ni->ni_counters[1]);
    put64(e + 328, 0);
    put64(e + 336, ni->ni_counters[0]);
    put64(e + 344, 0);
}

void ApEnumPeerEntry(void* arg, ieee80211_node* ni)
{
    auto* w = (PeerWalk*)arg;
    // The vap's own BSS node is in the node table too, but it is not a station, so it is neither
    // listed nor counted.
    if (ni == w->port->Vap->iv_bss)
        return;
    // Counted before the status and room checks, so the walk still learns the full total after the
    // buffer has run out and the caller can be told the size to retry with.
    w->total++;
    if (w->status != NDIS_STATUS_SUCCESS)
        return;
    // Written grows only after this check, so the subtraction cannot wrap. With 800 bytes of room,
    // two records take 704 and the 96 left refuse a third.
    if (w->room - w->written * AP_PEER_INFO_SIZE < AP_PEER_INFO_SIZE) {
        w->status = kShort;
        return;
    }
    ApFillPeerInfo(w->list + AP_PEER_LIST_HEAD + w->written * AP_PEER_INFO_SIZE, ni);
    w->written++;
}

/* ---- BSS list ------------------------------------------------------------------------------------------- */

ULONGLONG system_time()
{
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

// Adapts ApRssiToLinkQuality to the callback form of the BSS list, which also passes a port.
ULONG ap_quality(MP_PORT*, LONG rssi) { return ApRssiToLinkQuality(rssi); }

// The access point's entry into the shared BSS entry writer.
void ApFillBssEntry(PORT_BSS_LIST* l, ieee80211_scan_entry* se, UCHAR* e, ULONG ie_room)
{
    PortBssFillEntry(l, se, e, ie_room);
}

/* ---- peer disassociation ----------------------------------------------------------------------------------- */

void ApDisassocPeerDone(ieee80211_vap* vap, wbuf*, void*, const uint8_t* a1, const uint8_t*, const uint8_t*,
                        const ieee80211_tx_status* ts)
{
    // Marks the peer only when the transmit status carries no error flags. Otherwise the flag
    // stays clear and the loop in ApDisassociatePeer sends another frame.
    if (ts && ts->ts_flags == 0 && a1)
        wlan_node_set_ext_flags(vap, a1, kNodeFlagDisassocSent);
}

// The revision-1 or revision-2 decision.
NDIS_STATUS take_decision(MP_PORT* port, const UCHAR* b, ULONG revision, ULONG size)
{
    // The header must name the expected object type, at least the wanted revision, and a
    // little-endian size that covers the fields read below. The caller has already checked that
    // the buffer itself is that long.
    if (b[0] != DOT11_OBJECT_TYPE || b[1] < revision || (ULONG)(b[2] | b[3] << 8) < size)
        return kMalformed;
    if (ApPortGetState(port) != AP_STATE_STARTED)
        return kWrongState;
    // A nonzero byte 10 forces the first value to 0; otherwise the 16-bit word at byte 12 is used.
    // With byte 10 zero and bytes 12 and 13 holding 0x11 and 0x00, the value passed is 17.
    const USHORT first = b[10] ? 0 : (USHORT)(b[12] | b[13] << 8);
    // Byte 24 exists only in the 28-byte form, so a revision-1 decision must not read it and
    // passes 0.
    const USHORT second = revision >= 2 ? (USHORT)Dot11U32(b, 24) : 0;
    wlan_node_set_txparams(port->Vap, b + 4, first, second);
    return NDIS_STATUS_SUCCESS;
}

// The decision's revision-1 form (24 bytes) and the group owner's revision-2 form (28).
NDIS_STATUS ApIncomingAssocDecision(MP_PORT* port, const UCHAR* b) { return take_decision(port, b, 1, kDecisionSize); }
NDIS_STATUS ApIncomingAssocDecisionV2(MP_PORT* port, const UCHAR* b)
{
    return take_decision(port, b, 2, kDecisionSizeV2);
}

}  // namespace

/* ---- mappings ------------------------------------------------------------------------------------------------ */

ULONG ApAuthToDot11(ULONG f, ULONG k)
{
    if (f & (0x2 | 0x8))
        return 1;
    if (f & 0x4)
        return 2;
    if ((f & 0x20) && (k & 0x2))
        return 3;
    if (f & 0x40)
        return (k & 0x2) ? 7 : 6;
    if (f & 0x80)
        return 6;
    return 1;
}

ULONG ApCipherToDot11(ULONG set)
{
    // The tests run from CCMP to TKIP to WEP, so a mixed set reports its strongest member: 0xA
    // holds both CCMP and TKIP and gives 4. An empty set gives 0, no cipher.
    if (set & 0x8)
        return 4;
    if (set & 0x2)
        return 2;
    if (set & 0x1)
        return 0x101;
    return 0;
}

ULONG ApRssiToLinkQuality(LONG rssi)
{
    // Clamps both ends of a linear scale. An rssi of -4 gives 2, 20 gives 50 and 44 gives 98; 45
    // and above give 100, -5 and below give 0.
    if (rssi > 44)
        return 100;
    if (rssi < -4)
        return 0;
    return (ULONG)(2 * rssi + 10);
}

/* ---- attributes ------------------------------------------------------------------------------------------------ */

NDIS_STATUS ApGetUcastAlgoPairs(MP_PORT*, PVOID pairs, ULONG slots, PULONG count) { return fill_pairs(pairs, slots, count); }
NDIS_STATUS ApGetMcastAlgoPairs(MP_PORT*, PVOID pairs, ULONG slots, PULONG count) { return fill_pairs(pairs, slots, count); }

// Allocates the ExtAP attribute record and hangs two separately allocated pair lists on it. On
// success the caller owns all three blocks and releases them with ApFreeAttributes; on failure
// they are already released and the pointer is null.
NDIS_STATUS ApBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    auto* x = (UCHAR*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, AP_EXTAP_ATTRIBUTES_SIZE, kTagAp,
                                               NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!x)
        return NDIS_STATUS_RESOURCES;
    // The zeroing matters for cleanup: list pointers not yet set read as null, and
    // ApFreeAttributes skips them.
    std::memset(x, 0, AP_EXTAP_ATTRIBUTES_SIZE);
    attributes->ExtAPAttributes = x;
    // Or-ed in so that operation modes already present in the capability word are kept.
    attributes->OpModeCapability |= DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    Dot11PutHeader(x, 1, AP_EXTAP_ATTRIBUTES_SIZE);
    Dot11PutU32(x, kXScanSsid, 4);
    x[kXDesiredSupported] = 1;
    Dot11PutU32(x, kXDesiredSize, 4);
    Dot11PutU32(x, kXAssocTable, 128);
    Dot11PutU32(x, kXDefaultKeys, HwGetDefaultKeyCount(adapter->Hw));
    // 13 bytes is the length of a 104-bit WEP key; hardware without WEP reports 0.
    Dot11PutU32(x, kXWepMax, HwIsWepSupported(adapter->Hw) ? 13 : 0);
    ULONG count = 0;
    NDIS_STATUS s = build_pair_list(adapter, ApGetUcastAlgoPairs, &pointer_at(x, kXUcastList), &count);
    Dot11PutU32(x, kXUcastCount, count);
    if (s == NDIS_STATUS_SUCCESS) {
        count = 0;
        s = build_pair_list(adapter, ApGetMcastAlgoPairs, &pointer_at(x, kXMcastList), &count);
        Dot11PutU32(x, kXMcastCount, count);
    }
    // One cleanup covers a failure in either list, since whatever was allocated so far is already
    // linked into the record.
    if (s != NDIS_STATUS_SUCCESS)
        ApFreeAttributes(adapter, attributes);
    return s;
}

void ApFreeAttributes(MP_ADAPTER*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    // A null record returns at once, and the pointer is cleared at the end, so calling this again
    // after a failed build or an earlier free does nothing.
    auto* x = (UCHAR*)attributes->ExtAPAttributes;
    if (!x)
        return;
    // The lists go before the record, because their pointers are stored inside it.
    const ULONG lists[] = {kXCountryList, kXUcastList, kXMcastList};
    for (ULONG offset : lists)
        if (pointer_at(x, offset))
            kdl_os_mem_free_tracked(pointer_at(x, offset));
    kdl_os_mem_free_tracked(x);
    attributes->ExtAPAttributes = nullptr;
}

/* ---- excluded addresses ------------------------------------------------------------------------------------------ */

NDIS_STATUS ApQueryExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    AP_PORT* ap = ApOf(port);
    auto* b = (UCHAR*)buffer;
    zero(written, needed);
    // Twelve bytes of head plus six per address: two addresses need 24 bytes.
    const ULONG size = kListHead + 6 * ap->ExcludedCount;
    *needed = size;
    if (length < kListHead)
        return kShort;
    Dot11PutU32(b, 8, ap->ExcludedCount);
    // With room for the head only, the caller gets the real total at byte 8 but zero entries at
    // byte 4. For two addresses that covers lengths 12 to 23.
    if (length < size) {
        Dot11PutU32(b, 4, 0);
        return kOverflow;
    }
    Dot11PutU32(b, 4, ap->ExcludedCount);
    std::memcpy(b + kListHead, ap->ExcludedMac, 6 * ap->ExcludedCount);
    *written = size;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    AP_PORT* ap = ApOf(port);
    const auto* b = (const UCHAR*)buffer;
    zero(read, needed);
    if (length < kListHead) {
        *needed = kListHead;
        return kShort;
    }
    const ULONG count = Dot11U32(b, 4);
    // Bounding the count first keeps the copy below inside the four-slot array and the size
    // calculation free of overflow.
    if (count > AP_EXCLUDED_MAX)
        return kShort;
    const ULONG size = kListHead + 6 * count;
    if (length < size) {
        *needed = size;
        return kShort;
    }
    std::memcpy(ap->ExcludedMac, b + kListHead, 6 * count);
    ap->ExcludedCount = count;
    // Exclude-all holds only when the broadcast address is the sole entry; a broadcast address
    // among others does not set it.
    ap->ExcludeAll = count == 1 && std::memcmp(b + kListHead, kBroadcast, 6) == 0 ? 1 : 0;
    *read = size;
    ieee80211_mac_acl_command(port->Vap, 3);
    ieee80211_mac_acl_command(port->Vap, 2);
    if (ap->ExcludeAll) {
        for (ULONG i = 0; i < count; i++) {
            ieee80211_mac_acl_add(port->Vap, ap->ExcludedMac[i]);
            wlan_mlme_disassoc_request(port->Vap, ap->ExcludedMac[i], kReasonExcluded);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

/* ---- small queries and sets ------------------------------------------------------------------------------------------- */

NDIS_STATUS ApQueryPortState(MP_PORT* port, PVOID record)
{
    PortWriteState(port, record, wlan_vap_has_station(port->Vap) ? TRUE : FALSE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApQueryMediaStreaming(MP_PORT* port, PUCHAR value)
{
    *value = ApOf(port)->MediaStreaming;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetMediaStreaming(MP_PORT* port, UCHAR value)
{
    return PortSetMediaStreaming(port, &ApOf(port)->MediaStreaming, value);
}

NDIS_STATUS ApQueryAutoConfig(MP_PORT* port, PULONG value)
{
    *value = ApOf(port)->AutoConfig;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetAutoConfig(MP_PORT* port, ULONG value)
{
    // The mask can be changed only while the access point is idle; starting, started and stopping
    // all refuse it.
    if (ApPortGetState(port) != AP_STATE_IDLE)
        return kWrongState;
    ApOf(port)->AutoConfig = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetValuePair(MP_PORT* port, ULONG channel, ULONG band)
{
    // Only records the preference. Nothing is applied to the vap here.
    ApOf(port)->PreferredChannel = channel;
    ApOf(port)->PreferredBand = band;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ApSetChannelAndHtOffset(MP_PORT* port, ULONG channel, ULONG band, LONG offset)
{
    ApSetValuePair(port, channel, band);
    ieee80211_vap* vap = port->Vap;
    // An offset of 1 writes 2 to parameter 54 and selects phy mode 11; -1 writes 3 and selects
    // mode 12. Any other offset, 0 included, takes the second branch.
    if (offset == 1 || offset == -1) {
        wlan_vap_param_set(vap, 54, offset == 1 ? 2 : 3);
        wlan_set_desired_phymode(vap, offset == 1 ? 11 : 12);
        wlan_vap_param_set(vap, 55, 1);
        wlan_vap_param_set(vap, 53, 2);
        wlan_vap_param_set(vap, 56, 1);
    } else {
        wlan_vap_param_set(vap, 55, 0);
        wlan_vap_param_set(vap, 53, 0);
        wlan_vap_param_set(vap, 54, 1);
        wlan_vap_param_set(vap, 56, 0);
    }
    return NDIS_STATUS_SUCCESS;
}

/* ---- additional elements ----------------------------------------------------------------------------------------------- */

namespace {

// Checks a head followed by offset and size pairs, eight bytes apart from byte 4, without touching
// the data they point to. On success read and needed both hold the furthest end of any blob.
NDIS_STATUS validate_blobs(const UCHAR* b, ULONG length, ULONG head, ULONG blobs, PULONG read, PULONG needed)
{
    zero(read, needed);
    if (length < head) {
        *needed = head;
        return kShort;
    }
    // Starts at the head size, so a record whose blobs are all empty still requires the full head.
    ULONG most = head;
    for (ULONG i = 0; i < blobs; i++) {
        ULONG end = 0;
        // Offsets count from the start of the buffer. With a 20-byte head, blobs at 20 for 10
        // bytes and at 30 for 6 end at 30 and 36, so 36 bytes are needed and a length of 30 is
        // refused as short.
        if (safe_add(Dot11U32(b, 4 + 8 * i), Dot11U32(b, 8 + 8 * i), &end) != NDIS_STATUS_SUCCESS)
            return kMalformed;
        if (end > most)
            most = end;
    }
    *needed = most;
    if (length < most)
        return kShort;
    *read = most;
    return NDIS_STATUS_SUCCESS;
}

// Relies on validate_blobs having passed, since the offset and size are used here without a
// further check.
NDIS_STATUS set_blob(MP_PORT* port, const UCHAR* b, ULONG index, uint32_t kind)
{
    const ULONG offset = Dot11U32(b, 4 + 8 * index);
    const ULONG size = Dot11U32(b, 8 + 8 * index);
    // An empty blob is passed as a null pointer with size 0, so its offset is never used.
    return wlan_mlme_set_appie(port->Vap, kind, size ? b + offset : nullptr, size) == 0 ? NDIS_STATUS_SUCCESS
                                                                                       : NDIS_STATUS_RESOURCES;
}

}  // namespace

NDIS_STATUS ApValidateAdditionalIe(PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // A 20-byte head holds the 4-byte header and two offset and size pairs.
    return validate_blobs((const UCHAR*)buffer, length, 20, 2, read, needed);
}

NDIS_STATUS ApValidateAdditionalIeEx(PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    // The third pair brings the head to 28 bytes.
    return validate_blobs((const UCHAR*)buffer, length, 28, 3, read, needed);
}

NDIS_STATUS ApSetAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    NDIS_STATUS s = ApValidateAdditionalIe(buffer, length, read, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const auto* b = (const UCHAR*)buffer;
    // The first blob goes to element kind 1 and the second to kind 2, the same kinds
    // ApQueryAdditionalIe reads back. The second is tried only after the first succeeds.
    s = set_blob(port, b, 0, 1);
    return s == NDIS_STATUS_SUCCESS ? set_blob(port, b, 1, 2) : s;
}

NDIS_STATUS ApSetAdditionalIeEx(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    NDIS_STATUS s = ApValidateAdditionalIeEx(buffer, length, read, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const auto* b = (const UCHAR*)buffer;
    s = set_blob(port, b, 0, 1);
    if (s == NDIS_STATUS_SUCCESS)
        s = set_blob(port, b, 1, 2);
    // The third blob goes to kind 4, which ApQueryAdditionalIe does not report.
    return s == NDIS_STATUS_SUCCESS ? set_blob(port, b, 2, 4) : s;
}

NDIS_STATUS ApQueryAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    constexpr ULONG kHead = 20;
    zero(written, needed);
    auto* b = (UCHAR*)buffer;
    uint32_t beacon = 0, response = 0;
    // Guards the subtraction, which would wrap for a length under 20. At 20 or less there is no
    // data area, so the element reads get a null pointer and no room.
    const ULONG room = length > kHead ? length - kHead : 0;
    UCHAR* data = length > kHead ? b + kHead : nullptr;
    const bool beacon_fits = wlan_mlme_get_appie(port->Vap, 1, data, &beacon, room) == 0;
    // The response elements are packed directly behind the beacon's. With length 100 and 30 beacon
    // bytes, they start at byte 50 and have 50 bytes of room.
    const bool response_fits =
        beacon_fits && wlan_mlme_get_appie(port->Vap, 2, data ? data + beacon : nullptr, &response, room - beacon) == 0;
    // When either read did not fit, the response is asked for again with no buffer, purely to
    // obtain its length for the needed size below.
    if (!response_fits && beacon_fits)
        wlan_mlme_get_appie(port->Vap, 2, nullptr, &response, 0);
    if (!beacon_fits)
        wlan_mlme_get_appie(port->Vap, 2, nullptr, &response, 0);
    if (length < kHead || !beacon_fits || !response_fits) {
        *needed = kHead + beacon + response;
        return kShort;
    }
    Dot11PutHeader(b, 1, kHead);
    // Offsets count from the start of the buffer. With 30 beacon and 20 response bytes the head
    // reads 20, 30, 50, 20 and 70 bytes are written.
    Dot11PutU32(b, 4, kHead);
    Dot11PutU32(b, 8, beacon);
    Dot11PutU32(b, 12, kHead + beacon);
    Dot11PutU32(b, 16, response);
    *written = kHead + beacon + response;
    return NDIS_STATUS_SUCCESS;
}

/* ---- the association decision ----------------------------------------------------------------------------------------- */

NDIS_STATUS ApDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request)
{
    // Only a set request with the association decision is handled here; queries and other OIDs are
    // refused before the request's counts are touched.
    if (request->RequestType != NdisRequestSetInformation ||
        request->DATA.SET_INFORMATION.Oid != AP_OID_INCOMING_ASSOCIATION_DECISION)
        return kNotSupported;
    auto& set = request->DATA.SET_INFORMATION;
    set.BytesRead = 0;
    set.BytesNeeded = 0;
    const auto* b = (const UCHAR*)set.InformationBuffer;
    const ULONG length = set.InformationBufferLength;
    // A group owner takes either form, chosen by the buffer length: 24 to 27 bytes is read as
    // revision 1, 28 or more as revision 2. A shorter buffer is told to come back with 28.
    if (port->PortType == MP_PORT_TYPE_WFD_GO) {
        if (length < kDecisionSize) {
            set.BytesNeeded = kDecisionSizeV2;
            return kShort;
        }
        const bool v2 = length >= kDecisionSizeV2;
        set.BytesRead = v2 ? kDecisionSizeV2 : kDecisionSize;
        return v2 ? ApIncomingAssocDecisionV2(port, b) : ApIncomingAssocDecision(port, b);
    }
    if (length < kDecisionSize) {
        set.BytesNeeded = kDecisionSize;
        return kShort;
    }
    set.BytesRead = kDecisionSize;
    return ApIncomingAssocDecision(port, b);
}

/* ---- disassociating a peer ---------------------------------------------------------------------------------------------- */

NDIS_STATUS ApDisassociatePeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* b = (const UCHAR*)buffer;
    zero(read, needed);
    // The length test comes first so that the header bytes are read only when they exist.
    if (length < 12 || b[0] != DOT11_OBJECT_TYPE || b[1] < 1 || (ULONG)(b[2] | b[3] << 8) < 12)
        return kMalformed;
    *read = 12;
    const UCHAR* peer = b + 4;
    ieee80211_vap* vap = port->Vap;
    // The protocol layer reports only the peers' own departures.
    ULONG gone_count = 0;
    // Must run before the request: once the peers are disassociated they can no longer be found as
    // associated. The list is handed to ApIndicateDisassociatedByOs at the end, which frees it.
    UCHAR* gone = ApGatherAssociatedPeers(port, peer, &gone_count);
    // A single peer of a group owner gets the confirmed path, which tracks delivery through that
    // peer's node flag. A broadcast has no single node to poll, so it takes the plain request.
    if (port->PortType == MP_PORT_TYPE_WFD_GO && std::memcmp(peer, kBroadcast, 6) != 0) {
        // Cleared before the first frame goes out; a flag left from an earlier disassociation
        // would end the wait at once.
        wlan_node_clear_ext_flags(vap, peer, kNodeFlagDisassocSent);
        // The state is checked on each round, so a stop of the access point ends the retries
        // early.
        for (ULONG i = 0; i < kDisassocTries && ApPortGetState(port) == AP_STATE_STARTED; i++) {
            if (wlan_mlme_ap_disassoc_request_start(vap, peer, kReasonLeaving, ApDisassocPeerDone, nullptr) != 0)
                break;
            // NdisMSleep may block, so this path must run at PASSIVE_LEVEL.
            NdisMSleep(kDisassocWaitUs);
            uint32_t flags = 0;
            // Ends the loop once the completion callback has set the flag, or when the peer's
            // flags can no longer be read.
            if (wlan_node_get_ext_flags(vap, peer, &flags) != 0 || (flags & kNodeFlagDisassocSent))
                break;
        }
        // Runs however the loop ended, so the second half of the disassociation happens even when
        // no frame was confirmed.
        wlan_mlme_ap_disassoc_request_complete(vap, peer, kReasonLeaving);
    } else {
        wlan_mlme_disassoc_request(vap, peer, kReasonLeaving);
    }
    ApIndicateDisassociatedByOs(port, gone, gone_count);
    return NDIS_STATUS_SUCCESS;
}

/* ---- enumerations ------------------------------------------------------------------------------------------------------------ */

NDIS_STATUS ApEnumPeerInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    auto* b = (UCHAR*)buffer;
    if (length < AP_PEER_LIST_HEAD) {
        *needed = AP_PEER_LIST_HEAD;
        return kShort;
    }
    // Clears everything after the 4-byte header, which also zeroes the record bytes that
    // ApFillPeerInfo leaves alone.
    std::memset(b + 4, 0, length - 4);
    PeerWalk w{port, b, length - AP_PEER_LIST_HEAD, 0, 0, NDIS_STATUS_SUCCESS};
    // Without a vap the walk is skipped and the result is a valid empty list.
    if (port->Vap)
        ieee80211_vap_for_each_node(port->Vap, ApEnumPeerEntry, &w);
    Dot11PutHeader(b, 1, AP_PEER_LIST_HEAD + AP_PEER_INFO_SIZE);
    Dot11PutU32(b, 4, w.written);
    Dot11PutU32(b, 8, w.total);
    *written = AP_PEER_LIST_HEAD + AP_PEER_INFO_SIZE * w.written;
    *needed = AP_PEER_LIST_HEAD + AP_PEER_INFO_SIZE * w.total;
    return w.status;
}

// The access point's step of the scan-table walk.
static int ApEnumBssEntry(void* arg, ieee80211_scan_entry* se) { return PortBssListEntry(arg, se); }

NDIS_STATUS ApEnumBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    auto* b = (UCHAR*)buffer;
    if (length < kListHead) {
        *needed = kListHead;
        return kShort;
    }
    // The byte array's header is the caller's (the method OID writes it first).
    std::memset(b + 4, 0, length - 4);
    PORT_BSS_LIST w;
    PortBssListInit(&w, port, b + kListHead, length - kListHead);
    w.MaxAgeMs = kBssMaxAgeMs;
    w.Quality = ap_quality;
    w.Fill = ApFillBssEntry;
    // A running access point lists itself first, as a bare 64-byte entry without elements. This
    // must come before the scan-table walk, because the counts are assigned here and would wipe
    // out what the walk had added.
    if (ApPortGetState(port) == AP_STATE_STARTED && w.Room >= AP_BSS_ENTRY_HEAD) {
        UCHAR* e = w.Entries;
        ieee80211_chan* chan = wlan_get_bss_channel(port->Vap);
        Dot11PutU32(e, 0, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_vap_bsschan_phymode(port->Vap)));
        // The frequency is read only from a real channel; otherwise the field is 0.
        Dot11PutU32(e, 4, ieee80211_chan_is_real(chan) ? chan->ic_freq : 0);
        std::memcpy(e + 16, wlan_vap_get_macaddr(port->Vap), 6);
        Dot11PutU32(e, 24, 1);
        Dot11PutU32(e, 28, 100);
        Dot11PutU32(e, 32, 100);
        e[36] = 1;
        kdl_put_le16(e + 38, wlan_vap_param_get(port->Vap, 0));
        // One time reading serves both timestamps, so they are equal.
        const ULONGLONG now = system_time();
        put64(e + 40, now);
        put64(e + 48, now);
        w.Written = w.Total = AP_BSS_ENTRY_HEAD;
    }
    wlan_scan_table_iterate(port->Vap, ApEnumBssEntry, &w);
    Dot11PutU32(b, 4, w.Written);
    Dot11PutU32(b, 8, w.Total);
    *written = kListHead + w.Written;
    *needed = kListHead + w.Total;
    return w.Status;
}

/* ---- link speeds ------------------------------------------------------------------------------------------------------------ */

namespace {

ULONG link_speed(MP_PORT* port, bool rx)
{
    if (!port->Vap)
        return 0;
    // The hardware layer's rate is preferred. Only when it reports 0 does the vap's link rate
    // stand in, divided by 1000, so 300000 becomes 300.
    const ULONG rate = rx ? HwGetNodeRxRate(port->Vap) : HwGetNodeTxRate(port->Vap);
    if (rate)
        return rate;
    uint32_t rx_rate = 0, tx_rate = 0;
    wlan_get_linkrate(port->Vap, &rx_rate, &tx_rate);
    return (rx ? rx_rate : tx_rate) / 1000;
}

}  // namespace

ULONG ApGetRxLinkSpeed(MP_PORT* port) { return link_speed(port, true); }
ULONG ApGetTxLinkSpeed(MP_PORT* port) { return link_speed(port, false); }
