// The Wi-Fi Direct device port: its life cycle over the P2P protocol
// object, the object's events turned into the Wi-Fi Direct indications,
// listen state and channels, discovery and the device list.
#include "ndis/p2p/wfd_port.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_oid_role_queries.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_action.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagWfd = KEL_POOL_TAG("QwlA");
const char kWfdFile[] = "..\\p2p\\p2p_wfd_main";

constexpr NDIS_STATUS kDiscoveryPending = (NDIS_STATUS)0xC001001D;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE = (NDIS_STATUS)0x40030013;

constexpr ULONG kDeviceDesiredPhyMode = 3;
constexpr ULONG kPowerD0 = 1;

// The discover request record and its filters.
constexpr ULONG kDiscoverTypeAt = 4, kScanTypeAt = 8, kTimeoutAt = 12, kFiltersAt = 16, kFilterCountAt = 20,
                kIesOffsetAt = 24, kIesLengthAt = 28, kForceLegacyAt = 32;
// The device id takes 6 bytes, the bitmask sits at 6, the SSID's length at 8 and its 32 bytes
// start at 12, which makes 44.
constexpr ULONG kFilterSize = 44;             // device id, bitmask, SSID
constexpr ULONG kFilterBitmaskAt = 6, kFilterSsidAt = 8;
constexpr ULONG kForcedBit = 0x80000000u;
constexpr ULONG kMaxFilters = P2P_MAX_DESIRED_PEERS;
constexpr ULONG kSsidMax = 32;

// The device list.
constexpr ULONG kArrayHead = 12;              // DOT11_BYTE_ARRAY before its bytes
constexpr ULONG kEntryFixed = 96;
constexpr ULONG kMaxEntryAgeMs = P2P_PEER_ENTRY_MAX_AGE_MS;
constexpr ULONG kEntriesSized = 128;          // the discover-complete buffer holds these
constexpr UCHAR kSubtypeBeacon = 0x80, kSubtypeProbeResponse = 0x50;
constexpr ULONG kBssTypeInfrastructure = 1;
constexpr ULONG kLinkQualityMax = 100;
// Leaves 4 bytes after the array head, less than the 96 of the smallest entry, so a fill into it
// overflows as soon as one entry is young enough to list.
constexpr ULONG kScratchArray = 16;
constexpr ULONG kCompleteHead = 24;           // DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS
constexpr ULONG kCompleteListAt = kCompleteHead + kArrayHead;

wlan_dev_t radio_of(MP_PORT* port) { return (wlan_dev_t)port->DeviceHandle; }

bool is_device_port(MP_PORT* port) { return port->PortType == MP_PORT_TYPE_WFD_DEVICE; }

void put16(UCHAR* p, USHORT v) { kdl_put_le16(p, v); }
void put32(UCHAR* p, ULONG v) { kdl_put_le32(p, v); }
void put64(UCHAR* p, ULONGLONG v)
{
    put32(p, (ULONG)v);
    put32(p + 4, (ULONG)(v >> 32));
}

NDIS_STATUS WfdCreateProtocol(MP_PORT* port, const UCHAR* address)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    static const UCHAR zero[6] = {};
    ieee80211_p2p_create_params params;
    static_assert(sizeof params == 86, "the creation record");
    // A null and an all-zero address both count as none: the creation then gets a null record, and
    // params, which stays unfilled, is not read.
    const bool own = address && std::memcmp(address, zero, 6) != 0;
    if (own) {
        std::memset(&params, 0, sizeof params);
        std::memcpy(params.dev_addr, address, 6);
    }
    w->Discovering = 0;
    w->Listening = 0;
    kdl_os_spin_lock_init(&w->RequestLock);
    w->PendingHead = nullptr;
    // The tail of an empty queue points at the head pointer itself, so an append needs no special
    // case. The queue and flags are set up before the creation, because that call hands out the
    // port and the event handler that works on them.
    w->PendingTail = &w->PendingHead;
    w->InFlight = nullptr;
    w->P2pProtocol = wlan_p2p_prot_create(radio_of(port), own ? &params : nullptr, port, WfdProtocolEventHandler);
    return w->P2pProtocol ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

/* ---- the device list ---- */

struct DeviceWalk {
    MP_PORT* port;
    UCHAR* array;             // the DOT11_BYTE_ARRAY
    ULONG room;
    ULONG written_entries;
    ULONG counted;
    // Bytes for at most the first 128 counted entries, which bounds the buffer that
    // WfdIndicateDiscoverComplete allocates.
    ULONG needed_first;
    LONG noise_floor;
    ULONGLONG now_100ns;
    NDIS_STATUS status;
};

ULONG frame_ie_length(ieee80211_scan_entry* se, UCHAR subtype)
{
    uint16_t len = 0;
    if (wlan_scan_specific_frame_ie_len(se, subtype, &len) != 0)
        return 0;
    return len;
}

ULONGLONG host_time(const DeviceWalk* w, ieee80211_scan_entry* se, UCHAR subtype)
{
    // Milliseconds become 100 ns units: an age of 250 ms is 2500000. An age beyond the current
    // time gives 0 instead of wrapping.
    const ULONGLONG age = (ULONGLONG)wlan_scan_entry_specific_frame_age(se, subtype) * 10000;
    return w->now_100ns > age ? w->now_100ns - age : 0;
}

// A stored frame's elements at `at` of the entry, with their offset and
// length in the two words at `field` (both 0 without them).
void copy_frame_ies(ieee80211_scan_entry* se, UCHAR subtype, UCHAR* e, ULONG at, ULONG length, ULONG field)
{
    if (!length)
        return;
    uint16_t len = (uint16_t)length;
    // A failed copy, or one of another length than was measured, zeroes the length word only. The
    // offset and the reserved space stay, since the callback has already counted the entry at its
    // full size.
    if (wlan_scan_specific_frame_copy_ie_data(se, subtype, e + at, &len) != 0 || len != length)
        len = 0;
    put32(e + field, at);
    put32(e + field + 4, len);
}

// The caller makes sure that 96 + beacon_len + probe_len bytes are free at e. The probe response's
// elements follow the beacon's directly: with 120 and 80 bytes they start at 216 and 96, and the
// entry ends at 296.
void WfdFillDeviceEntry(DeviceWalk* w, ieee80211_scan_entry* se, UCHAR* e, ULONG beacon_len, ULONG probe_len)
{
    std::memset(e, 0, kEntryFixed);
    ieee80211_chan* chan = wlan_scan_entry_channel(se);
    // IEEE80211_CHAN_ANYC is a marker, not a channel record, so it is ruled out before chan is
    // dereferenced. An entry without a real channel reports phy id 0xFFFFFFFF and frequency 0.
    const bool real_chan = chan && chan != IEEE80211_CHAN_ANYC;
    put32(e + 0, real_chan ? MpGetPhyIdForMode(w->port->Adapter, (ULONG)ieee80211_chan_phymode(chan)) : 0xFFFFFFFF);
    put32(e + 4, real_chan ? chan->ic_freq : 0);
    std::memcpy(e + 16, ieee80211_scan_entry_bssid(se), 6);
    put32(e + 24, kBssTypeInfrastructure);
    std::memcpy(e + 28, wlan_scan_entry_macaddr(se), 6);
    const ULONG rssi = ieee80211_scan_entry_rssi(se);
    // The entry's signal is relative to the noise floor: 40 over a floor of -95 gives -55 dBm, and
    // the same 40 serves as the link quality, capped at 100.
    put32(e + 36, (ULONG)ClampRssiDbm(w->noise_floor + (LONG)rssi));
    put32(e + 40, rssi > kLinkQualityMax ? kLinkQualityMax : rssi);
    put16(e + 44, ieee80211_scan_entry_beacon_interval(se));
    std::memcpy(e + 48, wlan_scan_entry_tsf(se), 8);
    put64(e + 56, beacon_len ? host_time(w, se, kSubtypeBeacon) : 0);
    put64(e + 64, probe_len ? host_time(w, se, kSubtypeProbeResponse) : 0);
    put16(e + 72, ieee80211_scan_entry_capinfo(se));
    copy_frame_ies(se, kSubtypeBeacon, e, kEntryFixed, beacon_len, 76);
    copy_frame_ies(se, kSubtypeProbeResponse, e, kEntryFixed + beacon_len, probe_len, 84);
}

int WfdEnumDeviceEntryCallback(void* arg, ieee80211_scan_entry* se)
{
    auto* w = static_cast<DeviceWalk*>(arg);
    wlan_scan_entry_lock(se);
    if (wlan_scan_entry_age(se) <= kMaxEntryAgeMs) {
        const ULONG beacon_len = frame_ie_length(se, kSubtypeBeacon);
        const ULONG probe_len = frame_ie_length(se, kSubtypeProbeResponse);
        const ULONG size = kEntryFixed + beacon_len + probe_len;
        UCHAR* a = w->array;
        // The word at 8 grows for each entry young enough, whether it fits or not, while the word
        // at 4 grows only for written ones. The head thus tells how much the full list would take.
        put32(a + 8, kdl_le32(a + 8) + size);
        w->counted++;
        if (w->counted <= kEntriesSized)
            w->needed_first += size;
        // An entry that does not fit is skipped and the walk goes on, so a smaller one may still
        // be written. With room 400 and entries of 300, 200 and 96, the first and third are
        // written: the word at 4 ends at 396, the one at 8 at 596, and the status stays overflow.
        if (size > w->room) {
            w->status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            const ULONG filled = kdl_le32(a + 4);
            WfdFillDeviceEntry(w, se, a + kArrayHead + filled, beacon_len, probe_len);
            put32(a + 4, filled + size);
            w->room -= size;
            w->written_entries++;
        }
    }
    wlan_scan_entry_unlock(se);
    return 0;
}

// The indication without a list: its status says why.
void indicate_bare_complete(MP_PORT* port, NDIS_STATUS status)
{
    UCHAR b[kCompleteHead] = {};
    Dot11PutHeader(b, 1, kCompleteHead);
    put32(b + 4, (ULONG)status);
    MpIndicateStatus(port, NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, nullptr, b, kCompleteHead);
}

}  // namespace

/* ---- allocation and the per-type steps ---- */

NDIS_STATUS WfdAllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    MP_PORT* port =
        P2pAllocatePortRecord(adapter, sizeof(WFD_DEVICE_PORT), MP_PORT_TYPE_WFD_DEVICE, address, kTagWfd, kWfdFile);
    if (!port)
        return NDIS_STATUS_RESOURCES;
    WFD_DEVICE_PORT* w = WfdOf(port);
    *out = port;   // the port manager terminates a half-built port

    const NDIS_STATUS status = WfdCreateProtocol(port, address);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // The vap belongs to the protocol object and the port only borrows it, so WfdTerminate clears
    // both pointers together.
    ieee80211_vap* vap = w->P2pProtocol->vap;
    port->Vap = vap;
    wlan_set_debug_flags(vap, MpGetVapDebugMask());
    wlan_vap_set_os_port(vap, port);
    wlan_vap_set_os_ctx(vap, (void*)&PortVapOsOps);
    wlan_set_desired_phymode(vap, kDeviceDesiredPhyMode);
    return NDIS_STATUS_SUCCESS;
}

// Gives null for a null port, for another port type and for a device port without its object, so
// callers use this one call as a test of both type and readiness.
struct ieee80211_p2p_prot* WfdProtocolOf(MP_PORT* port)
{
    return port && is_device_port(port) ? WfdOf(port)->P2pProtocol : nullptr;
}

// Shared by surprise removal, the start of a reset and leaving D0. Without a protocol object the
// listen call is refused, which is ignored here, and only the flush remains to be done.
void WfdStop(MP_PORT* port)
{
    // A device still listening holds an off-channel period the protocol
    // object's deletion waits out: a halt, which shuts the chip down after
    // the stop, would wait for it for good.
    WfdSetListenState(port, 0);
    WfdFlushPendingRequests(port);
    if (WfdOf(port)->P2pProtocol)
        wlan_p2p_prot_stop(WfdOf(port)->P2pProtocol, 1);
}

NDIS_STATUS WfdOnSurpriseRemoval(MP_PORT* port)
{
    WfdStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdResetStart(MP_PORT* port, ULONG)
{
    WfdStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdResetEnd(MP_PORT* port)
{
    WfdSetListenState(port, 0);
    return NDIS_STATUS_SUCCESS;
}

void WfdPreReset(MP_PORT* port)
{
    if (WfdOf(port)->P2pProtocol)
        wlan_p2p_prot_reset_start(WfdOf(port)->P2pProtocol);
}

void WfdPostReset(MP_PORT* port)
{
    if (WfdOf(port)->P2pProtocol)
        wlan_p2p_prot_reset_end(WfdOf(port)->P2pProtocol);
}

NDIS_STATUS WfdSetPower(MP_PORT* port, ULONG device_state)
{
    // Listening ends at each power change, including the return to D0; the queue and the protocol
    // object are stopped only on leaving it.
    WfdSetListenState(port, 0);
    if (device_state != kPowerD0)
        WfdStop(port);
    return NDIS_STATUS_SUCCESS;
}

// Requests and their contexts are released while the protocol object still exists; only then is
// the vap deleted and are the pointers cleared. A port whose creation failed halfway has no
// protocol object and goes straight to the final free, after which port is no longer valid.
void WfdTerminate(MP_PORT* port)
{
    WFD_DEVICE_PORT* w = WfdOf(port);
    if (w->P2pProtocol) {
        WfdFlushPendingRequests(port);
        WfdReleaseRequestContexts(port);
        // The protocol object deletes its vap; the port waits for that.
        PortDeleteVap(port);
        w->P2pProtocol = nullptr;
        port->Vap = nullptr;
        // A request still in flight gets no transmit-status event now.
        WfdFreeRequest(port, w->InFlight);
    }
    kdl_os_mem_free_tracked(w);
}

BOOLEAN WfdIsDiscovering(MP_PORT* port)
{
    // Comparing with 0 and exchanging for 0 changes nothing, which makes this an atomic read of
    // the flag. Another port type reads as not discovering.
    return is_device_port(port) && InterlockedCompareExchange(&WfdOf(port)->Discovering, 0, 0) ? TRUE : FALSE;
}

BOOLEAN WfdIsListening(MP_PORT* port)
{
    return is_device_port(port) && InterlockedCompareExchange(&WfdOf(port)->Listening, 0, 0) ? TRUE : FALSE;
}

/* ---- the protocol object's events ---- */

void WfdProtocolEventHandler(void* context, const void* event)
{
    auto* port = (MP_PORT*)context;
    MP_ADAPTER* a = port->Adapter;
    // Each event starts with its 32-bit id, which is read before the pointer is cast to the record
    // type that goes with it.
    switch (*(const uint32_t*)event) {
    case IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL: {
        const auto* done = (const p2p_tx_compl_event*)event;
        // The order matters: the indication gets the event while its request still exists, then
        // the request is freed, and only then is WfdSubmitRequest called, with no new request of
        // its own.
        WfdIndicateSendComplete(port, event);
        WfdFreeRequest(port, done->orig);
        WfdSubmitRequest(port, nullptr);
        break;
    }
    case IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME:
        WfdIndicateReceivedFrame(port, event);
        break;
    case IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL:
        WfdIndicateDiscoverComplete(port);
        break;
    case IEEE80211_P2P_PROT_EVENT_OP_CHAN_SELECTED: {
        // The group owner's start parameters take it while it is fresh.
        const auto* settled = (const p2p_op_chan_event*)event;
        a->GoChannelHintClass = settled->reg_class;
        a->GoChannelHint = settled->chan;
        a->GoChannelHintTimeMs = os_get_timestamp_ms();
        break;
    }
    default: break;
    }
}

/* ---- listen state and channels ---- */

NDIS_STATUS WfdSetListenState(MP_PORT* port, ULONG value)
{
    if (!is_device_port(port) || !WfdOf(port)->P2pProtocol)
        return NDIS_STATUS_NOT_SUPPORTED;
    // The accepted values 0, 16 and 24 become 0, 1 and 2 for the protocol object; another value is
    // refused before the object is touched.
    ULONG mapped;
    switch (value) {
    case 0: mapped = 0; break;
    case 16: mapped = 1; break;
    case 24: mapped = 2; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    const NDIS_STATUS status = (NDIS_STATUS)wlan_p2p_prot_set_param(WfdOf(port)->P2pProtocol,
                                                                    WLAN_P2P_PROT_LISTEN_STATE, mapped);
    // The flag follows only once the object has accepted the state, so a refused change leaves it
    // as it was. States 1 and 2 both read as listening.
    if (status == NDIS_STATUS_SUCCESS)
        InterlockedExchange(&WfdOf(port)->Listening, mapped ? 1 : 0);
    return status;
}

NDIS_STATUS WfdSetListenChannel(MP_PORT* port, PVOID record)
{
    if (!is_device_port(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    // The channel is byte 4 of the record, behind the header. The call takes the radio, so it does
    // without the port's protocol object, which the query below needs.
    return (NDIS_STATUS)wlan_p2p_prot_set_listen_channel(radio_of(port), ((const UCHAR*)record)[4]);
}

NDIS_STATUS WfdQueryListenChannel(MP_PORT* port, PVOID record)
{
    if (!is_device_port(port) || !WfdOf(port)->P2pProtocol)
        return NDIS_STATUS_NOT_SUPPORTED;
    uint32_t channel = 0;
    const NDIS_STATUS status =
        (NDIS_STATUS)wlan_p2p_prot_get_param(WfdOf(port)->P2pProtocol, WLAN_P2P_PROT_LISTEN_CHANNEL, &channel);
    if (status == NDIS_STATUS_SUCCESS)
        ((UCHAR*)record)[4] = (UCHAR)channel;
    return status;
}

NDIS_STATUS WfdQueryDialogToken(MP_PORT* port, PUCHAR token)
{
    if (!is_device_port(port) || !WfdOf(port)->P2pProtocol)
        return NDIS_STATUS_INVALID_PARAMETER;
    *token = wlan_p2p_prot_gen_dialog_token(WfdOf(port)->P2pProtocol);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdSetOperatingChannel(MP_PORT* port, PVOID buffer, ULONG, PULONG)
{
    const NDIS_STATUS status =
        (NDIS_STATUS)wlan_p2p_prot_set_operating_channel(radio_of(port), ((const UCHAR*)buffer)[4]);
    // The radio is given the channel whatever the port type; only a device port has a protocol
    // object to bring in line with the radio's settings afterwards.
    if (status == NDIS_STATUS_SUCCESS && WfdProtocolOf(port))
        wlan_p2p_prot_update_ic_settings(WfdProtocolOf(port), radio_of(port));
    return status;
}

/* ---- discovery ---- */

NDIS_STATUS WfdDiscoverRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG needed)
{
    if (!is_device_port(port) || !WfdOf(port)->P2pProtocol)
        return NDIS_STATUS_NOT_SUPPORTED;
    auto* b = (UCHAR*)buffer;
    const ULONG filters_at = kdl_le32(b + kFiltersAt);
    const ULONG count = kdl_le32(b + kFilterCountAt);
    // Offsets and lengths come from the caller: their sums may not wrap.
    ULONG end = 0;
    // The count is checked by division before the product is formed: 0xFFFFFFFF / 44 is 97612893,
    // and a larger count fails here. With filters at 36 and a count of 3, end is 36 + 132 = 168,
    // and a shorter buffer gets 168 as the needed length.
    if (count > 0xFFFFFFFFu / kFilterSize || MpSafeAddU32(filters_at, count * kFilterSize, &end) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    if (length < end) {
        *needed = end;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (count > kMaxFilters)
        return NDIS_STATUS_INVALID_DATA;
    static const UCHAR zero[6] = {};
    for (ULONG i = 0; i < count; i++) {
        UCHAR* f = b + filters_at + i * kFilterSize;
        // The default mask is written into the caller's buffer, because the copy loop further down
        // reads the mask from there again.
        if (!f[kFilterBitmaskAt])
            f[kFilterBitmaskAt] = P2P_FILTER_DEVICE;
        if (std::memcmp(f, zero, 6) == 0 || kdl_le32(f + kFilterSsidAt) > kSsidMax)
            return NDIS_STATUS_INVALID_DATA;
    }
    const ULONG ies_at = kdl_le32(b + kIesOffsetAt);
    const ULONG ies_len = kdl_le32(b + kIesLengthAt);
    // The filters already fit at this point, so an end reported as needed here is also the larger
    // of the two.
    if (MpSafeAddU32(ies_at, ies_len, &end) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    if (length < end) {
        *needed = end;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG type;
    // The top bit is taken off for the choice and read again for forced: 0x80000003 is an auto
    // discovery with forced set. An unknown type returns while there is still nothing to free.
    switch (kdl_le32(b + kDiscoverTypeAt) & ~kForcedBit) {
    case 1: type = disc_type_scan_only; break;
    case 2: type = disc_type_find_only; break;
    case 3: type = disc_type_auto; break;
    case 4: type = disc_type_scan_social_channels; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }

    // One allocation holds the request with its filters right behind it, so a single free releases
    // both.
    const ULONG size = sizeof(p2p_disc_request) + count * sizeof(p2p_device_filter);
    auto* req = (p2p_disc_request*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagWfd,
                                                           NormalPoolPriority, kWfdFile, __LINE__, 0);
    if (!req)
        return NDIS_STATUS_RESOURCES;
    std::memset(req, 0, size);
    req->disc_type = type;
    req->forced = (kdl_le32(b + kDiscoverTypeAt) & kForcedBit) ? 1 : 0;
    const ULONG scan = kdl_le32(b + kScanTypeAt);
    // 1 becomes 0, 2 becomes 1 and every other value becomes 2; none is refused.
    req->scan_type = scan == 1 ? 0 : scan == 2 ? 1 : 2;
    req->timeout = kdl_le32(b + kTimeoutAt);
    req->filters = (p2p_device_filter*)(req + 1);
    req->num_filters = count;
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* f = b + filters_at + i * kFilterSize;
        p2p_device_filter* out = &req->filters[i];
        std::memcpy(out->dev_addr, f, 6);
        const UCHAR mask = f[kFilterBitmaskAt];
        // A mask of 0xF is kept whole; another one keeps only its device and group owner bits.
        out->bitmask = mask == 0xF ? mask : (UCHAR)(mask & (P2P_FILTER_DEVICE | P2P_FILTER_GO));
        out->grp_ssid.len = kdl_le32(f + kFilterSsidAt);
        // The length is at most 32 here, as the checking loop has refused longer ones.
        std::memcpy(out->grp_ssid.ssid, f + kFilterSsidAt + 4, out->grp_ssid.len);
    }
    PUCHAR ies = nullptr;
    ULONG total = 0;
    WfdMergeAdditionalIe(port, b + ies_at, ies_len, WFD_VENDOR_IE_PROBE_REQUEST, &ies, &total);
    if (!ies && total) {
        kdl_os_mem_free_tracked(req);
        return NDIS_STATUS_RESOURCES;
    }
    req->ies = ies;
    req->ies_len = total;
    req->force_legacy = b[kForceLegacyAt];
    const NDIS_STATUS status = (NDIS_STATUS)wlan_p2p_prot_disc_scan_request(WfdOf(port)->P2pProtocol, req);
    // The request and the merged elements are freed as soon as the call returns, a pending
    // discovery included, so the protocol object may not hold on to either.
    kdl_os_mem_free_tracked(req);
    WfdFreeIeBuffer(port, ies);
    // Only a discovery that runs (this one or the one still pending) holds
    // the station's scans off: a refused one would never complete.
    if (status == NDIS_STATUS_SUCCESS || status == kDiscoveryPending)
        InterlockedExchange(&WfdOf(port)->Discovering, 1);
    return status;
}

NDIS_STATUS WfdStopDiscovery(MP_PORT* port, PVOID, ULONG, PULONG)
{
    if (!WfdProtocolOf(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    const NDIS_STATUS status = (NDIS_STATUS)wlan_p2p_prot_disc_scan_stop(WfdOf(port)->P2pProtocol);
    // A refused stop leaves the flag set; WfdIndicateDiscoverComplete then clears it when the
    // discovery completes.
    if (status == NDIS_STATUS_SUCCESS)
        InterlockedExchange(&WfdOf(port)->Discovering, 0);
    return status;
}

/* ---- the device list ---- */

NDIS_STATUS WfdFillDeviceList(MP_PORT* port, PVOID array, ULONG size, PULONG entries_written, PULONG entries_counted,
                              PULONG needed_first)
{
    auto* a = (UCHAR*)array;
    if (size < kArrayHead)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    put32(a + 4, 0);
    put32(a + 8, 0);
    std::memset(a + kArrayHead, 0, size - kArrayHead);
    DeviceWalk w{};
    w.port = port;
    w.array = a;
    w.room = size - kArrayHead;
    w.noise_floor = HwGetNoiseFloor(port->Hw);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // One time serves the whole walk, so the host times of the entries can be compared with each
    // other.
    w.now_100ns = (ULONGLONG)now.QuadPart;
    w.status = NDIS_STATUS_SUCCESS;
    // Without a vap the list is empty and the status is success.
    if (port->Vap)
        wlan_scan_table_iterate(port->Vap, WfdEnumDeviceEntryCallback, &w);
    if (entries_written)
        *entries_written = w.written_entries;
    if (entries_counted)
        *entries_counted = w.counted;
    if (needed_first)
        *needed_first = w.needed_first;
    return w.status;
}

NDIS_STATUS WfdEnumBssList(MP_PORT* port, PVOID array, ULONG length)
{
    if (!is_device_port(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    return WfdFillDeviceList(port, array, length, nullptr, nullptr, nullptr);
}

// Fills the list twice: first into the small scratch array, which only measures, then into a
// buffer of the measured size. Two peers of 296 and 96 bytes overflow the scratch with needed at
// 392; the buffer is then 392 + 36 = 428 bytes, and the second fill gets 392 + 12 of them.
void WfdIndicateDiscoverComplete(MP_PORT* port)
{
    UCHAR scratch[kScratchArray] = {};
    ULONG needed = 0;
    NDIS_STATUS status = WfdFillDeviceList(port, scratch, sizeof scratch, nullptr, nullptr, &needed);
    // Success from the first fill means that no entry was young enough to list, so the bare
    // indication carries that success.
    if (status == NDIS_STATUS_BUFFER_OVERFLOW) {
        const ULONG size = needed + kCompleteListAt;
        auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagWfd, NormalPoolPriority,
                                                   kWfdFile, __LINE__, 0);
        if (b) {
            std::memset(b, 0, size);
            ULONG written = 0, counted = 0;
            // The scan table may have changed since the first fill, so the counts and the length
            // sent come from this one. Entries beyond the room are counted but not written.
            WfdFillDeviceList(port, b + kCompleteHead, needed + kArrayHead, &written, &counted, nullptr);
            const ULONG list = kdl_le32(b + kCompleteHead + 4);
            Dot11PutHeader(b, 1, kCompleteHead);
            put32(b + 4, NDIS_STATUS_SUCCESS);
            put32(b + 8, written);
            put32(b + 12, counted);
            put32(b + 16, kCompleteListAt);
            put32(b + 20, list);
            MpIndicateStatus(port, NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, nullptr, b, list + kCompleteListAt);
            kdl_os_mem_free_tracked(b);
        } else {
            indicate_bare_complete(port, NDIS_STATUS_RESOURCES);
        }
    } else {
        indicate_bare_complete(port, status);
    }
    // Reached on every path and only after the indication, so the port reads as discovering until
    // the result has been handed up.
    InterlockedExchange(&WfdOf(port)->Discovering, 0);
}
