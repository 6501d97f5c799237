// The general and statistics queries (link speed and state, port state,
// packet filter, multicast list, the traffic counters and the two
// statistics records), the receive-sensitivity method, the channel-list
// builders of the private channel queries and the request-counter reader.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_station.h"
#include "ndis/mp_oid_stats.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr NDIS_STATUS kBadPhyId = (NDIS_STATUS)0xC0001114;
constexpr ULONG kFrameSize = 2342;
constexpr ULONG kPhyHt = 7;
constexpr ULONG kMaxRates = 36;
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");

// The 802.11 record has 32 bytes of head fields, then two blocks of 14 counters of 8 bytes, at 32
// and 144, which end at 256. The PHY entries follow.
constexpr ULONG kLinkStateSize = 40, kPortStateSize = 48, kStatisticsSize = 152, kDot11StatisticsHead = 256;
constexpr ULONG kPhyEntrySize = 144;
constexpr ULONG kSupportedStatistics = 0x471;

// NDIS_STATISTICS_INFO offsets.
constexpr ULONG kInDiscards = 8, kInErrors = 16, kInUcast = 32, kOutUcast = 64, kOutErrors = 88;

// DOT11_MAC_FRAME_STATISTICS and DOT11_PHY_FRAME_STATISTICS, field by field:
// the counter of the protocol layer's record each is read from.
constexpr ULONG kMacFields[14] = {0, 1, 18, 19, 4, 11, 9, 12, 13, 15, 5, 8, 6, 7};
// The position is the field in the reply and the value is the index into ims_counter: field 2, at
// byte 16 of the entry, is read from counter 3. The 18 fields fill the 144 bytes of kPhyEntrySize,
// so a change in length must be made in both.
constexpr ULONG kPhyFields[18] = {0, 1, 3, 4, 5, 6, 2, 15, 16, 17, 7, 8, 13, 10, 11, 9, 14, 18};
constexpr ULONG kMacCounterTkipCountermeasures = 20;

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

// Stores the low half first, so the result is a little-endian 64-bit value: 0x100000002 puts 2 at
// the offset and 1 four bytes later.
void put64(void* buffer, ULONG offset, ULONGLONG value)
{
    Dot11PutU32(buffer, offset, (ULONG)value);
    Dot11PutU32(buffer, offset + 4, (ULONG)(value >> 32));
}

// The inverse of put64, used to add to a counter already in a record. The high half is widened
// before the shift, which would otherwise lose it.
ULONGLONG get64(const void* buffer, ULONG offset)
{
    return (ULONGLONG)Dot11U32(buffer, offset) | (ULONGLONG)Dot11U32(buffer, offset + 4) << 32;
}

void put_header(void* buffer, USHORT size) { Dot11PutHeader(buffer, 1, size); }

}  // namespace

/* ---- the statistics records the NDIS layer reads ------------------------------------------------ */

ULONGLONG MpVapStatCounter(const struct ieee80211_vap_stats* s, ULONG counter)
{
    // These numbers are the ones kMacFields lists. A number without a case yields 0, so its field
    // in the reply reads as zero and is not an error.
    switch (counter) {
    case 0: return s->ivs_tx_frames;
    case 1: return s->ivs_rx_frames;
    case 5: return s->ivs_rx_nokey;
    case 6: return s->ivs_rx_decrypt_ok + s->ivs_rx_mfp_decrypt_ok;
    case 7:
        // The sum of the decryption failures over all ciphers. Some of its parts are also reported
        // alone, such as the WEP failures as counter 8, so the counters must not be added
        // together.
        return s->ivs_rx_wep_fail + s->ivs_rx_tkip_icv + s->ivs_rx_tkip_mic + s->ivs_rx_tkip_format +
               s->ivs_rx_ccmp_mic + s->ivs_rx_ccmp_format + s->ivs_rx_wpi_mic + s->ivs_rx_mfp_decrypt_fail;
    case 8: return s->ivs_rx_wep_fail;
    case 9: return s->ivs_rx_tkip_replay;
    case 11: return s->ivs_rx_tkip_mic;
    case 12: return s->ivs_rx_tkip_icv;
    case 13: return s->ivs_rx_ccmp_replay;
    case 15: return s->ivs_rx_ccmp_mic + s->ivs_rx_ccmp_format;
    // Calls itself once for the decrypt failures, so a cause added to counter 7 is included here
    // as well. Frames without a key appear in this sum and in counter 5.
    case 19: return s->ivs_rx_tooshort + s->ivs_rx_nokey + MpVapStatCounter(s, 7);
    case 20: return s->ivs_rx_tkip_countermeasures;
    default: return 0;   // not kept by the protocol layer (18, transmit failures, among them)
    }
}

// The transmit and receive errors of a vap record (counters 18 and 19).
namespace {
// Counter 18 has no case above, so this adds 0 for now; giving it one makes the transmit errors
// appear in the general counters too.
ULONGLONG vap_tx_errors(const struct ieee80211_vap_stats* s) { return MpVapStatCounter(s, 18); }
ULONGLONG vap_rx_errors(const struct ieee80211_vap_stats* s) { return MpVapStatCounter(s, 19); }
}  // namespace

// Collects the statistics records that belong to one PHY and returns how many were stored. The
// caller's array must hold MP_MAX_PHYS pointers and phy must be a valid index. Missing records are
// skipped, so the stored ones are contiguous and the count can be 0.
ULONG MpModeRecordsOfPhy(MP_PORT* port, ULONG phy, const ieee80211_mode_stats** records)
{
    MP_ADAPTER* a = port->Adapter;
    ieee80211_radio* ic = radio_of(port);
    ULONG n = 0;
    // A PHY that is not HT has one mode, found directly through PhyModeOfPhy.
    if (a->PhyTypes[phy] != kPhyHt) {
        const ieee80211_mode_stats* r = ieee80211_ic_get_mode_stats(ic, a->PhyModeOfPhy[phy]);
        if (r)
            records[n++] = r;
        return n;
    }
    // Several modes can map to the HT PHY, so the reverse table is searched for all of them.
    // Looking up only its single mode would miss the traffic counted under the others.
    for (ULONG mode = 0; mode < MP_MAX_PHYS; mode++) {
        if (a->PhyOfPhyMode[mode] != phy)
            continue;
        const ieee80211_mode_stats* r = ieee80211_ic_get_mode_stats(ic, mode);
        if (r)
            records[n++] = r;
    }
    return n;
}

ULONGLONG MpSumModeCounter(MP_PORT* port, ULONG counter)
{
    ULONGLONG sum = 0;
    MP_ADAPTER* a = port->Adapter;
    // Both limits are needed: PhyCount is the number of PHYs present and MP_MAX_PHYS the size of
    // the tables indexed by phy.
    for (ULONG phy = 0; phy < a->PhyCount && phy < MP_MAX_PHYS; phy++) {
        const ieee80211_mode_stats* records[MP_MAX_PHYS];
        const ULONG n = MpModeRecordsOfPhy(port, phy, records);
        for (ULONG i = 0; i < n; i++)
            sum += records[i]->ims_counter[counter];
    }
    return sum;
}

// Gathers all totals in one pass and then returns either the five fields of the statistics record
// or one 64-bit value. There is no length argument, so the caller must supply 152 bytes for
// OID_GEN_STATISTICS and 8 for the others.
void MpQueryGenCounters(MP_PORT* port, ULONG oid, PVOID reply, PULONG reply_length)
{
    ULONGLONG tx = 0, rx = 0, tx_errors = 0, rx_errors = 0;
    MP_ADAPTER* a = port->Adapter;
    for (ULONG phy = 0; phy < a->PhyCount && phy < MP_MAX_PHYS; phy++) {
        const ieee80211_mode_stats* records[MP_MAX_PHYS];
        const ULONG n = MpModeRecordsOfPhy(port, phy, records);
        for (ULONG i = 0; i < n; i++) {
            tx += records[i]->ims_counter[IEEE80211_MS_TX_FRAMES];
            rx += records[i]->ims_counter[IEEE80211_MS_RX_FRAMES];
            tx_errors += records[i]->ims_counter[IEEE80211_MS_TX_FAILED];
            rx_errors += records[i]->ims_counter[IEEE80211_MS_RX_ERRORS];
        }
    }
    // Taken before the vap's errors are added, and the order matters: with 5 errors in the mode
    // records and 3 in the vap, OID_GEN_RCV_CRC_ERROR reports 5 and OID_GEN_RCV_ERROR 8.
    ULONGLONG crc_errors = rx_errors;
    if (port->Vap) {
        // Adds both vap records, 0 for unicast and 1 for multicast, as MpBuildDot11Statistics
        // reads them.
        for (int which = 0; which < 2; which++) {
            const struct ieee80211_vap_stats* s = ieee80211_vap_stats(port->Vap, which);
            tx_errors += vap_tx_errors(s);
            rx_errors += vap_rx_errors(s);
        }
    }
    // Only the counters are stored here. The header, the mask of supported statistics and the
    // zeros in the other fields come from MpQueryGenStatistics.
    if (oid == OID_GEN_STATISTICS) {
        put64(reply, kInDiscards, rx_errors);
        put64(reply, kInErrors, rx_errors);
        put64(reply, kInUcast, rx);
        put64(reply, kOutUcast, tx);
        put64(reply, kOutErrors, tx_errors);
        *reply_length = kStatisticsSize;
        return;
    }
    ULONGLONG value = 0;
    switch (oid) {
    case OID_GEN_XMIT_OK: value = tx; break;
    case OID_GEN_RCV_OK: value = rx; break;
    case OID_GEN_XMIT_ERROR: value = tx_errors; break;
    case OID_GEN_RCV_ERROR: value = rx_errors; break;
    case OID_GEN_RCV_CRC_ERROR: value = crc_errors; break;
    default: value = 0; break;   // OID_GEN_RCV_NO_BUFFER
    }
    put64(reply, 0, value);
    *reply_length = 8;
}

/* ---- general queries ---------------------------------------------------------------------------- */

NDIS_STATUS MpQueryGenLinkSpeed(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Both rates stay zero on a port without a vap, and the query still succeeds.
    uint32_t rx = 0, tx = 0;
    if (port->Vap)
        wlan_get_linkrate(port->Vap, &rx, &tx);
    // OID_GEN_LINK_SPEED counts in units of 100 bits per second, so a receive rate of 54,000,000
    // is reported as 540,000.
    Dot11PutU32(buffer, 0, rx / 100);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryGenTransmitBufferSpace(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *needed = 0;
    *written = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The space is the number of buffers times one frame of 2342 bytes: 256 buffers give 599,552.
    Dot11PutU32(buffer, 0, port->Adapter->Send.BufferCount * kFrameSize);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryGenReceiveBufferSpace(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *needed = 0;
    *written = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    Dot11PutU32(buffer, 0, port->Adapter->Recv.BufferCount * kFrameSize);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryGenTransmitQueueLength(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *needed = 0;
    *written = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Frames wait in two places, the adapter's own queue and the protocol layer behind the vap;
    // the reply is their sum. Without a vap only the first counts.
    const ULONG pending = port->Vap ? (ULONG)wlan_vap_get_tx_pending(port->Vap) : 0;
    Dot11PutU32(buffer, 0, port->Adapter->PendingSendQueue.Count + pending);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryGenLinkState(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kLinkStateSize) {
        *needed = kLinkStateSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    uint32_t rx = 0, tx = 0;
    if (port->Vap)
        wlan_get_linkrate(port->Vap, &rx, &tx);
    put_header(buffer, kLinkStateSize);
    Dot11PutU32(buffer, 4, 1);   // connected
    Dot11PutU32(buffer, 8, 2);   // full duplex
    // This record takes the rates undivided, as 64-bit values with transmit first, while
    // wlan_get_linkrate returns receive first.
    put64(buffer, 16, tx);
    put64(buffer, 24, rx);
    *written = kLinkStateSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPortState(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kPortStateSize) {
        *needed = kPortStateSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Port types without a handler below return this cleared record with just the header filled
    // in.
    std::memset(buffer, 0, kPortStateSize);
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: s = P2pClientQueryPortState(port, buffer); break;
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP:
        s = ApQueryPortState(port, buffer);
        break;
    default: break;
    }
    // The role's record leaves the header to us.
    put_header(buffer, kPortStateSize);
    *written = kPortStateSize;
    *needed = kPortStateSize;
    // A role's error is passed on, but the record is counted as written in full either way.
    return s;
}

NDIS_STATUS MpQueryPacketFilter(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Exchanging 0 for 0 never changes the filter; it is used here as an atomic read of a value
    // that other threads may set.
    Dot11PutU32(buffer, 0, (ULONG)InterlockedCompareExchange((volatile LONG*)&port->PacketFilter, 0, 0));
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryMulticastList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MP_ADAPTER* a = port->Adapter;
    LOCK_STATE state;
    // FALSE asks for shared access. The count and the addresses are read under one hold, so the
    // size checked is the size copied.
    NdisAcquireReadWriteLock(&a->PortLock, FALSE, &state);
    const ULONG n = a->MulticastCount * 6;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // A short buffer sets the status and falls through, because every path has to reach the
    // release below. Three addresses need 18 bytes; an empty list succeeds with nothing written.
    if (length < n) {
        *needed = n;
        s = NDIS_STATUS_BUFFER_OVERFLOW;
    } else if (n) {
        std::memcpy(buffer, a->MulticastList, n);
        *written = n;
    }
    NdisReleaseReadWriteLock(&a->PortLock, &state);
    return s;
}

/* ---- the two statistics records ------------------------------------------------------------------- */

NDIS_STATUS MpQueryGenStatistics(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kStatisticsSize) {
        *needed = kStatisticsSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The counters call fills just five fields, so the record must be cleared before it and not
    // after.
    std::memset(buffer, 0, kStatisticsSize);
    put_header(buffer, kStatisticsSize);
    Dot11PutU32(buffer, 4, kSupportedStatistics);
    ULONG reply = 0;
    MpQueryGenCounters(port, OID_GEN_STATISTICS, buffer, &reply);
    *written = reply;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDot11Statistics(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < 400) {
        *needed = 400;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Required by MpBuildDot11Statistics, which adds to the PHY entries already in the buffer. Old
    // contents would end up in the totals.
    std::memset(buffer, 0, length);
    put_header(buffer, 400);
    // 400 bytes cover one PHY. With more, the builder makes a second length check and reports the
    // larger size.
    return MpBuildDot11Statistics(port, buffer, length, written, needed);
}

NDIS_STATUS MpBuildDot11Statistics(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    const ULONG phys = a->PhyCount < MP_MAX_PHYS ? a->PhyCount : MP_MAX_PHYS;
    // Each PHY adds 144 bytes to the 256 of the head: two PHYs need 544 and three 688.
    const ULONG want = kDot11StatisticsHead + kPhyEntrySize * phys;
    if (length < want) {
        *needed = want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Without a vap the MAC counters keep the caller's zeros, while the PHY entries are still
    // filled from the radio.
    if (port->Vap) {
        const struct ieee80211_vap_stats* uc = ieee80211_vap_stats(port->Vap, 0);
        const struct ieee80211_vap_stats* mc = ieee80211_vap_stats(port->Vap, 1);
        put64(record, 16, MpVapStatCounter(uc, kMacCounterTkipCountermeasures) +
                              MpVapStatCounter(mc, kMacCounterTkipCountermeasures));
        // One index drives both blocks, unicast from offset 32 and multicast from 144. The last
        // unicast field is at 136, so a fifteenth would run into the multicast block.
        for (ULONG f = 0; f < 14; f++) {
            put64(record, 32 + 8 * f, MpVapStatCounter(uc, kMacFields[f]));
            put64(record, 144 + 8 * f, MpVapStatCounter(mc, kMacFields[f]));
        }
    }
    for (ULONG phy = 0; phy < phys; phy++) {
        // PHY 0 starts at offset 256 and PHY 1 at 400.
        const ULONG entry = kDot11StatisticsHead + kPhyEntrySize * phy;
        const ieee80211_mode_stats* records[MP_MAX_PHYS];
        const ULONG n = MpModeRecordsOfPhy(port, phy, records);
        // The HT sum adds into the entry as the caller zeroed it.
        for (ULONG i = 0; i < n; i++)
            for (ULONG f = 0; f < 18; f++)
                put64(record, entry + 8 * f, get64(record, entry + 8 * f) + records[i]->ims_counter[kPhyFields[f]]);
    }
    *written = want;
    *needed = want;
    return NDIS_STATUS_SUCCESS;
}

/* ---- receive sensitivity -------------------------------------------------------------------------------- */

NDIS_STATUS MpMethodRecvSensitivityList(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                        PULONG written, PULONG read, PULONG needed)
{
    *written = 0;
    *read = 0;
    *needed = 0;
    // Input and output share one buffer. 24 bytes are the 12-byte head and one rate entry, and the
    // check also keeps the subtraction below from wrapping.
    if (input_length < 24 || output_length < 24) {
        *needed = 24;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG room = (output_length - 12) / 12;
    MP_ADAPTER* a = port->Adapter;
    // The PHY id is read from the start of the buffer and left there; the reply's counts begin at
    // offset 4.
    const ULONG phy = Dot11U32(buffer, 0);
    if (phy >= a->PhyCount || phy >= MP_MAX_PHYS)
        return kBadPhyId;
    const ULONG mode = a->PhyModeOfPhy[phy];
    // Mode 0 means that the PHY has no mode to take rates from.
    if (mode == 0)
        return NDIS_STATUS_INVALID_DATA;
    uint8_t rates[kMaxRates];
    uint32_t count = 0;
    const int32_t rc = ieee80211_ic_get_mode_rates(radio_of(port), mode, rates, kMaxRates, &count);
    if (rc != 0)
        return (NDIS_STATUS)rc;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    ULONG entries = count;
    // Too small a buffer still gets the rates that fit. With 8 rates and 60 bytes, 4 are stored,
    // written is 60, needed is 108 and the status reports the length.
    if (room < count) {
        entries = room;
        s = NDIS_STATUS_INVALID_LENGTH;
    }
    Dot11PutU32(buffer, 4, entries);
    Dot11PutU32(buffer, 8, count);
    for (ULONG i = 0; i < entries; i++) {
        UCHAR* e = (UCHAR*)buffer + 12 + 12 * i;
        std::memset(e, 0, 12);
        e[0] = rates[i];
        // The limits are signed values stored in unsigned words: -200 becomes 0xFFFFFF38 and -10
        // becomes 0xFFFFFFF6. Every rate gets the same pair.
        Dot11PutU32(e, 4, (ULONG)-200);
        Dot11PutU32(e, 8, (ULONG)-10);
    }
    *written = entries * 12 + 12;
    *needed = count * 12 + 12;
    return s;
}

/* ---- channel lists ---------------------------------------------------------------------------------------- */

void MpPutChannelRecord(const struct ieee80211_chan* c, UCHAR record[8])
{
    // The frequency takes 16 bits, low byte first: 2412 is 0x096C and is stored as 0x6C, 0x09.
    const USHORT freq = (USHORT)wlan_channel_frequency(c);
    record[0] = (UCHAR)freq;
    record[1] = (UCHAR)(freq >> 8);
    record[2] = (UCHAR)wlan_chan_ieee_number(c);
    record[3] = wlan_chan_get_extra_byte(c);
    Dot11PutU32(record, 4, ieee80211_chan_get_flags(c));
}

namespace {

// Builds both channel replies. The plain one has an 8-byte head, the current index and the count,
// with 8-byte records; the noise one has a 4-byte count and 12-byte entries, each the same record
// plus the noise.
NDIS_STATUS build_channels(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed, bool noise)
{
    *needed = 0;
    *written = 0;
    std::memset(record, 0, length);
    const ULONG entry = noise ? 12 : 8;
    const ULONG head = noise ? 4 : 8;
    // A buffer shorter than the head gets room 0, which avoids a wrapped subtraction. Room 0 also
    // skips the allocation and leads to the size reply below.
    const ULONG room = length < head ? 0 : (length - head) / entry;
    ieee80211_radio* ic = radio_of(port);
    ieee80211_chan** list = nullptr;
    if (room) {
        list = (ieee80211_chan**)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, room * sizeof(*list), kTagKelM,
                                                          NormalPoolPriority, __FILE__, __LINE__, 0);
        if (!list)
            return NDIS_STATUS_RESOURCES;
    }
    // Without a list the count is forced to -1, so an empty buffer takes the same path as a
    // channel query that fails.
    const int32_t count = list ? wlan_get_channel_list(ic, 0, list, room) : -1;
    if (count < 0) {
        if (list)
            kdl_os_mem_free_tracked(list);
        // The size comes from the radio's own channel count: 38 channels need 312 bytes as the
        // plain list and 460 with noise.
        const ULONG all = ic->ic_nchans > 0 ? (ULONG)ic->ic_nchans : 0;
        *needed = all * entry + head;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR* out = (UCHAR*)record;
    // This value remains in the reply when there is no vap or its BSS channel is not in the list.
    ULONG current = 0xFFFFFFFF;
    ieee80211_chan* bss = port->Vap ? wlan_get_bss_channel(port->Vap) : nullptr;
    for (int32_t i = 0; i < count; i++) {
        ieee80211_chan* c = list[i];
        UCHAR* e = out + head + entry * (ULONG)i;
        const USHORT freq = (USHORT)wlan_channel_frequency(c);
        MpPutChannelRecord(c, e);
        if (noise) {
            // The noise is signed and stored low byte first: -95 is 0xFFA1 and becomes 0xA1, 0xFF.
            // The last two bytes of the entry stay zero from the clear above.
            const SHORT n = (SHORT)wlan_get_chan_noise(port->Vap, freq, ieee80211_chan_get_flags(c));
            e[8] = (UCHAR)n;
            e[9] = (UCHAR)((USHORT)n >> 8);
        } else if (c == bss && current == 0xFFFFFFFF) {
            // Channels are compared by pointer, and the first match is kept as a zero-based index
            // into the list.
            current = (ULONG)i;
        }
    }
    if (noise) {
        Dot11PutU32(out, 0, (ULONG)count);
    } else {
        Dot11PutU32(out, 0, current);
        Dot11PutU32(out, 4, (ULONG)count);
    }
    *written = (ULONG)count * entry + head;
    // The temporary array is released here and on the failed-query path; a new return between them
    // must free it as well.
    if (list)
        kdl_os_mem_free_tracked(list);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MpBuildChannelList(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed)
{
    return build_channels(port, record, length, written, needed, false);
}

NDIS_STATUS MpBuildChannelNoiseList(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed)
{
    return build_channels(port, record, length, written, needed, true);
}

/* ---- request counters ---------------------------------------------------------------------------------------- */

void MpGetRequestCounters(PNDIS_OID_REQUEST request, PULONG written, PULONG read, PULONG needed)
{
    // Each request type has its own member in the DATA union, so the type must be known before a
    // counter is read. Outputs that a type lacks are left alone, such as read for a query; the
    // caller has to initialise all three.
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
        *written = request->DATA.QUERY_INFORMATION.BytesWritten;
        *needed = request->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    case NdisRequestSetInformation:
        *read = request->DATA.SET_INFORMATION.BytesRead;
        *needed = request->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        *written = request->DATA.METHOD_INFORMATION.BytesWritten;
        *read = request->DATA.METHOD_INFORMATION.BytesRead;
        *needed = request->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    // For other request types the three outputs keep the caller's values.
    default:
        break;
    }
}
