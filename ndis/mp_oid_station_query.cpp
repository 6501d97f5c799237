// The query handlers of the station model's configuration, security and
// PHY attribute OIDs: the thin layer that checks the buffer, writes the NDIS
// header and the zero counts, asks the port and turns its counts into bytes
// written and needed; and the private PMF settings reached by sets too.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_attributes.h"
#include "ndis/extsta/sta_oids.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_station.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/port_oids.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr NDIS_STATUS kNotAccepted = (NDIS_STATUS)0xC0010004;
constexpr NDIS_STATUS kMediumInUse = (NDIS_STATUS)0xC0232001;
// NdisGetVersion packs the major version in the high word and the minor in the low word, so
// 0x60001 is 6.1 and 0x6001E is 6.30.
constexpr ULONG kNdis61 = 0x60001, kNdis630 = 0x6001E;
// These PHY type numbers serve as bit positions in the masks given to channel_number, so each has
// to stay below 32.
constexpr ULONG kPhyOfdm = 4, kPhyHrDsss = 5, kPhyErp = 6, kPhyHt = 7, kPhyDsss = 2;
constexpr ULONG kPmfStatusOffset = 116;   // registry group 2, "PMFstatus"

// Called before the first check of a handler, so that a refusal which returns only a status still
// leaves both counts defined.
void zero(PULONG a, PULONG b)
{
    *a = 0;
    *b = 0;
}

// A list reply: header and zero counts, the port's query, the counts
// turned into bytes (64-bit arithmetic, capped).
typedef NDIS_STATUS (*ListQuery)(MP_PORT*, DOT11_LIST_HEADER*, ULONG);
// Shared by the queries whose reply is a list head followed by fixed-size entries. Below shortest
// bytes nothing is written to the buffer and short_needed is reported. header_size only goes into
// the NDIS header; the byte counts come from entry and the two counts that query leaves in the
// list.
NDIS_STATUS list_reply(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed, ULONG shortest,
                       ULONG short_needed, USHORT header_size, ULONG entry, ListQuery query)
{
    zero(written, needed);
    if (length < shortest) {
        *needed = short_needed;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* list = (DOT11_LIST_HEADER*)buffer;
    Dot11PutHeader(list, 1, header_size);
    // Cleared before the query runs, because the sizes below are computed from these fields
    // whatever status comes back. A query that fails without touching them then reports just the
    // list head.
    list->uNumOfEntries = list->uTotalNumOfEntries = 0;
    const NDIS_STATUS s = query(port, list, length);
    // The product is widened before multiplying: 0x10000000 entries of 28 bytes make 0x1C0000000,
    // which would lose its top bit in a ULONG. Written is then capped at the buffer length.
    const uint64_t w = DOT11_LIST_HEAD + (uint64_t)entry * list->uNumOfEntries;
    // The total count gives the size for a retry. With 6-byte entries, 2 stored and 3 in total,
    // written is the head plus 12 and needed is the head plus 18.
    const uint64_t n = DOT11_LIST_HEAD + (uint64_t)entry * list->uTotalNumOfEntries;
    *written = w > length ? length : (ULONG)w;
    *needed = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)n;
    // The port's status goes out unchanged, so a list that did not fit can return its error
    // together with both sizes.
    return s;
}

NDIS_STATUS pairs_query(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length, bool unicast)
{
    return unicast ? Sta11GetUnicastAlgorithmPairs(port, list, length)
                   : Sta11GetMulticastAlgorithmPairs(port, list, length);
}

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

// The antenna lists: the hardware object fills them after the two count words.
NDIS_STATUS antenna_list(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                         NDIS_STATUS (*fill)(KEL_HW*, ULONG, PVOID))
{
    // The reply is two count words, stored at offset 0 and total at offset 4, followed by 8-byte
    // entries.
    zero(written, needed);
    // Besides making room for the two counts, this keeps length / 8 - 1 below from wrapping. The
    // 16 bytes asked for are the counts and one entry.
    if (length < 8) {
        *needed = 16;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The counts take the space of one entry, hence the minus one: 8 bytes hold no entry, 24 hold
    // two and 31 still two. If fill then leaves 2 stored and 3 in total, written becomes 24 and
    // needed 32.
    const NDIS_STATUS s = fill(port->Adapter->Hw, length / 8 - 1, buffer);
    *written = Dot11U32((const UCHAR*)buffer, 0) * 8 + 8;
    *needed = Dot11U32((const UCHAR*)buffer, 4) * 8 + 8;
    return s;
}

}  // namespace

/* ---- the current PHY ------------------------------------------------------------------------------- */

ULONG MpGetDesiredPhyIndex(MP_PORT* port)
{
    MP_ADAPTER* a = port->Adapter;
    // A port without a vap is given the first invalid mode, so it leaves through the same range
    // check as a vap whose desired mode has no table slot.
    const uint32_t mode = port->Vap ? wlan_vap_get_desired_phymode(port->Vap) : MP_MAX_PHYS;
    // Guards the index into PhyOfPhyMode, which is looked up by mode number.
    if (mode >= MP_MAX_PHYS)
        return 0xFFFFFFFF;
    const ULONG phy = a->PhyOfPhyMode[mode];
    // The table entry itself is checked too: a mode that no present PHY serves yields an id at or
    // above PhyCount, and the caller gets the "none" value instead of a bad index.
    return phy < a->PhyCount ? phy : 0xFFFFFFFF;
}

ULONG MpGetDesiredPhyType(MP_PORT* port)
{
    const ULONG phy = MpGetDesiredPhyIndex(port);
    // The "none" value must be caught before the lookup, since 0xFFFFFFFF would index far outside
    // PhyTypes.
    return phy == 0xFFFFFFFF ? 0 : port->Adapter->PhyTypes[phy];
}

/* ---- station lists and values ------------------------------------------------------------------------ */

NDIS_STATUS MpQueryDesiredSsidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // 48 bytes are the 12 bytes of header and counts plus one 36-byte DOT11_SSID, so a buffer that
    // passes has room for at least one entry.
    return list_reply(port, buffer, length, written, needed, 48, 48, 48, sizeof(DOT11_SSID), PortQueryDesiredSsidList);
}

NDIS_STATUS MpQueryDesiredBssidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // A buffer with only the 12-byte head is accepted, which lets a caller learn the total without
    // room for an address. The header names 20 bytes, the record with one address rounded up from
    // 18, while the counts use 6 bytes an entry: three addresses make 30.
    return list_reply(port, buffer, length, written, needed, 12, 12, 20, 6, PortQueryDesiredBssidList);
}

NDIS_STATUS MpQueryAuthAlgorithms(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return list_reply(port, buffer, length, written, needed, 16, 16, 16, 4, PortQueryAuthAlgorithm);
}

NDIS_STATUS MpQueryUnicastCiphers(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return list_reply(port, buffer, length, written, needed, 16, 20, 16, 4, PortQueryUnicastCipher);
}

NDIS_STATUS MpQueryMulticastCiphers(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return list_reply(port, buffer, length, written, needed, 16, 16, 16, 4, PortQueryMulticastCiphers);
}

NDIS_STATUS MpQueryUnicastPairs(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // ListQuery has no argument for the unicast flag, so the lambda fixes it. It must stay without
    // captures, or it no longer converts to the plain function pointer.
    return list_reply(port, buffer, length, written, needed, 12, 12, 20, sizeof(STA_AUTH_CIPHER_PAIR),
                      [](MP_PORT* p, DOT11_LIST_HEADER* l, ULONG n) { return pairs_query(p, l, n, true); });
}

NDIS_STATUS MpQueryMulticastPairs(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return list_reply(port, buffer, length, written, needed, 12, 12, 20, sizeof(STA_AUTH_CIPHER_PAIR),
                      [](MP_PORT* p, DOT11_LIST_HEADER* l, ULONG n) { return pairs_query(p, l, n, false); });
}

NDIS_STATUS MpQueryPrivacyExemptionList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < DOT11_LIST_HEAD) {
        *needed = DOT11_LIST_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutHeader(buffer, 1, 20);
    // The port receives both count pointers and sets them itself, unlike the list_reply users,
    // where the sizes are worked out from the entry counts. Both are zero on entry.
    return PortQueryPrivacyExemptionList(port, (DOT11_LIST_HEADER*)buffer, length, written, needed);
}

NDIS_STATUS MpQueryDesiredBssType(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    // The length is tested before the port type, so a short buffer is told its size on every kind
    // of port.
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The row admits the client types for their set; only the station port
    // keeps the value to read back.
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // Starts at zero because the value is stored and counted as 4 written bytes even when the
    // station port returns an error.
    ULONG type = 0;
    const NDIS_STATUS s = Sta11QueryDesiredBssType(port, &type);
    Dot11PutU32(buffer, 0, type);
    *written = 4;
    return s;
}

NDIS_STATUS MpQueryExcludeUnencrypted(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    *needed = 1;
    if (length < 1)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // The default is what the caller sees if the port leaves the flag alone. The reply is reduced
    // to 0 or 1, and needed stays 1 on success as well.
    BOOLEAN exclude = FALSE;
    PortQueryExcludeUnencrypted(port, &exclude);
    *(UCHAR*)buffer = exclude ? 1 : 0;
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDefaultKeyId(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    *needed = 4;
    if (length < 4)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // Key index 0 is reported if the port does not set one. As with the exclude flag, the handler
    // itself ends in success once the length is right.
    ULONG index = 0;
    PortQueryDefaultKeyId(port, &index);
    Dot11PutU32(buffer, 0, index);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryExtStaCapability(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < STA_EXTSTA_CAPABILITY_SIZE) {
        *needed = STA_EXTSTA_CAPABILITY_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The header goes in before the station fills the attributes behind it. The full record size
    // is then reported as written with any status.
    Dot11PutHeader(buffer, 1, STA_EXTSTA_CAPABILITY_SIZE);
    const NDIS_STATUS s = Sta11GetKeyAttributes(port, buffer);
    *written = STA_EXTSTA_CAPABILITY_SIZE;
    return s;
}

NDIS_STATUS MpQueryDataRateMappingTable(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    // 512 bytes are an 8-byte head and 126 entries of 4 bytes. The largest table is demanded up
    // front, however few entries the port has.
    if (length < 512) {
        *needed = 512;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutHeader(buffer, 1, 512);
    // The entry count the station leaves at offset 4 sets both sizes: 12 entries give 12 * 4 + 8 =
    // 56 bytes, although the check above asked for 512.
    const NDIS_STATUS s = Sta11QueryDataRateMappingTable(port, buffer, length);
    *written = *needed = Dot11U32(buffer, 4) * 4 + 8;
    return s;
}

NDIS_STATUS MpQueryQosParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 6) {
        *needed = 6;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Clears the whole buffer rather than the 6 reported bytes, and so byte 5, which is not set
    // below, reads as zero.
    std::memset(buffer, 0, length);
    Dot11PutHeader(buffer, 1, 6);
    ((UCHAR*)buffer)[4] = wlan_vap_param_get(port->Vap, 27) ? 1 : 0;
    *written = 6;
    return NDIS_STATUS_SUCCESS;
}

namespace {

NDIS_STATUS safe_mode_query(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                            NDIS_STATUS (*query)(MP_PORT*, PUCHAR))
{
    zero(written, needed);
    *needed = 1;
    if (length < 1)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // Safe mode can be read only in the INIT state, the reverse of the active PHY list, which
    // needs the OP state. The length test comes first, so a short buffer is reported in either
    // state.
    if (port->PortState != MP_PORT_STATE_INIT)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // The query writes straight into the caller's buffer. The byte is counted only on success, so
    // on an error the caller must not use what is there.
    const NDIS_STATUS s = query(port, (PUCHAR)buffer);
    if (s == NDIS_STATUS_SUCCESS)
        *written = 1;
    return s;
}

}  // namespace

NDIS_STATUS MpQuerySafeMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return safe_mode_query(port, buffer, length, written, needed, Sta11QuerySafeMode);
}

NDIS_STATUS MpQuerySafeModeHt(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return safe_mode_query(port, buffer, length, written, needed, Sta11QuerySafeModeHt);
}

/* ---- private PMF settings ----------------------------------------------------------------------------- */

NDIS_STATUS MpQuerySetPmfParam(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    *needed = 1;
    if (length < 1)
        return NDIS_STATUS_INVALID_LENGTH;
    // This is a set that arrives as a query: the buffer carries the new value in and is not
    // changed. The written count of 1 only confirms that the station took the value.
    const UCHAR value = *(const UCHAR*)buffer;
    // Only 0 and 1 reach the station; another value is refused before any state changes.
    if (value > 1)
        return NDIS_STATUS_FAILURE;
    const NDIS_STATUS s = Sta11SetPmfParam(port, value);
    if (s == NDIS_STATUS_SUCCESS)
        *written = 1;
    return s;
}

NDIS_STATUS MpQuerySetPmfMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // As with the PMF parameter, the query buffer is the input here, and 4 written bytes mean the
    // mode was accepted.
    const ULONG mode = Dot11U32(buffer, 0);
    if (mode > 2)
        return NDIS_STATUS_INVALID_DATA;
    // The port is asked first, and a mode it refuses returns at once, so neither the registry nor
    // its copy in memory can hold a mode that was not applied.
    const NDIS_STATUS s = PortSetPmfMode(port, mode);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    *written = 4;
    // Kept for the next load: the registry value and its copy in group 2.
    MP_ADAPTER* a = port->Adapter;
    UCHAR* g2 = MpGetRegistryGroup(a, 2);
    // Without the group's copy the mode still applies to the running port but is not stored; the
    // request succeeds all the same.
    if (!g2)
        return s;
    // The copy is updated before the loop because MpWriteRegistry is handed this group as the
    // source of the value.
    Dot11PutU32(g2, kPmfStatusOffset, mode);
    const MP_REG_GROUP& group = MpRegGroups[2];
    // The table row is found by its offset and size instead of a fixed index, so rows can be added
    // or moved without changing this code. If no row matches, nothing is written to the registry.
    for (ULONG i = 0; i < group.Count; i++)
        if (group.Table[i].Destination == kPmfStatusOffset && group.Table[i].Size == 4)
            MpWriteRegistry(a->MiniportAdapterHandle, g2, &group.Table[i], 1);
    return s;
}

/* ---- MAC and PHY attributes --------------------------------------------------------------------------- */

NDIS_STATUS MpQueryMpduMaxLength(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    Dot11PutU32(buffer, 0, HwGetMaxMpduLength(port->Hw));
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryOperationModeCapability(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 24) {
        *needed = 24;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG version = NdisGetVersion();
    ULONG modes = 0x8000000C;
    // The mask depends on the NDIS version. On 6.1 a port without the SoftApRole gets 0x80000004
    // and one with it 0x8000000C; on 6.30 the result is 0x8000007C. Versions between the two keep
    // 0x8000000C.
    if (version <= kNdis61 && !port->SoftApRole)
        modes &= ~0x8u;
    if (version >= kNdis630)
        modes |= 0x70;
    UCHAR* b = (UCHAR*)buffer;
    // The words at offsets 0, 8 and 12 are not set below and are reported as zero because of this
    // clear.
    std::memset(b, 0, 24);
    Dot11PutU32(b, 4, 2);     // major version
    Dot11PutU32(b, 16, 512);  // receive buffers
    Dot11PutU32(b, 20, modes);
    *written = 24;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCurrentPhyId(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // With no usable desired PHY the value stored is 0xFFFFFFFF, and the query still succeeds.
    Dot11PutU32(buffer, 0, MpGetDesiredPhyIndex(port));
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQuerySupportedPhyTypes(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 8) {
        *needed = 8;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MP_ADAPTER* a = port->Adapter;
    // The two count words cost two entries of space. The check for 8 bytes above keeps the
    // subtraction from going below zero.
    const ULONG capacity = length / 4 - 2;
    // PhyCount is limited to the size of the PhyTypes array before it is used as a loop bound or
    // reported as the total.
    const ULONG total = a->PhyCount < MP_MAX_PHYS ? a->PhyCount : MP_MAX_PHYS;
    const ULONG stored = capacity < total ? capacity : total;
    UCHAR* b = (UCHAR*)buffer;
    for (ULONG i = 0; i < stored; i++)
        Dot11PutU32(b, 8 + 4 * i, a->PhyTypes[i]);
    // A short buffer still gets a partial list. With three PHYs and 16 bytes, two types are
    // stored, written is 16, needed is 20 and the status is an overflow.
    Dot11PutU32(b, 0, stored);
    Dot11PutU32(b, 4, total);
    *written = stored * 4 + 8;
    *needed = total * 4 + 8;
    return stored < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

namespace {

// The IEEE number of the vap's BSS channel for the PHY types of the mask.
NDIS_STATUS channel_number(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                           ULONG type_mask)
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *written = 4;   // also with an error status
    const ieee80211_chan* c = port->Vap ? wlan_get_bss_channel(port->Vap) : nullptr;
    // IEEE80211_CHAN_ANYC is a marker for "any channel" and has no number to report, so it counts
    // as no channel, like a null pointer.
    const bool have_channel = c && c != IEEE80211_CHAN_ANYC;
    ULONG type = MpGetDesiredPhyType(port);
    // With any PHY desired (the OS's usual choice) the PHY in use is the one
    // serving the BSS channel's mode; asking the desired PHY alone would fail
    // the OS's channel query on every such connection.
    if (MpGetDesiredPhyIndex(port) == 0xFFFFFFFF && have_channel) {
        // The mode is signed here and can be negative, which is why both ends are checked before
        // it indexes PhyOfPhyMode.
        const int mode = wlan_chan_phymode(c);
        MP_ADAPTER* a = port->Adapter;
        const ULONG phy = mode >= 0 && mode < (int)MP_MAX_PHYS ? a->PhyOfPhyMode[mode] : 0xFFFFFFFF;
        // Type 0 stands for no PHY. Neither caller's mask has bit 0 set, so it is refused by the
        // test below without a case of its own.
        type = phy < a->PhyCount ? a->PhyTypes[phy] : 0;
    }
    // The range test has to come first, since shifting a 32-bit value by 32 or more is undefined.
    // With the frequency mask 0x90, type 4 passes, while type 6 gives bit 0x40 and is refused.
    if (type >= 32 || !(type_mask & (1u << type)))
        return NDIS_STATUS_INVALID_DATA;
    // Checked after the type, so a port with an unsuitable PHY and no channel reports invalid
    // data, not failure.
    if (!have_channel)
        return NDIS_STATUS_FAILURE;
    Dot11PutU32(buffer, 0, c->ic_ieee);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MpQueryCurrentChannel(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The mask is 0xE4, for PHY types 2, 5, 6 and 7.
    return channel_number(port, buffer, length, written, needed, 1u << kPhyDsss | 1u << kPhyHrDsss | 1u << kPhyErp | 1u << kPhyHt);
}

NDIS_STATUS MpQueryCurrentFrequency(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The mask is 0x90, for types 4 and 7. Type 7 is in both masks, so an HT port answers this
    // query and the channel query alike.
    return channel_number(port, buffer, length, written, needed, 1u << kPhyOfdm | 1u << kPhyHt);
}

NDIS_STATUS MpQueryRegDomainsSupport(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    // Keeps length - 8 below from wrapping. The 16 bytes asked for cover the counts and one entry;
    // a caller that comes back with 16 is then told the full 64.
    if (length < 8) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The list is returned whole or not at all. 63 bytes leave room for 6 entries and are refused;
    // 64 hold the 8-byte head and all 7.
    if ((length - 8) / 8 < 7) {
        *needed = 64;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    static const ULONG kDomains[7] = {0x00, 0x10, 0x20, 0x30, 0x31, 0x32, 0x40};
    UCHAR* b = (UCHAR*)buffer;
    Dot11PutU32(b, 0, 7);
    Dot11PutU32(b, 4, 7);
    for (ULONG i = 0; i < 7; i++) {
        // Each entry is an index followed by its domain code: for i = 4 the index goes to offset
        // 40 and 0x31 to offset 44.
        Dot11PutU32(b, 8 + 8 * i, i);
        Dot11PutU32(b, 12 + 8 * i, kDomains[i]);
    }
    *written = 64;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQuerySupportedTxAntenna(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return antenna_list(port, buffer, length, written, needed, HwGetSupportedAntennas);
}

NDIS_STATUS MpQuerySupportedRxAntenna(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return antenna_list(port, buffer, length, written, needed, HwGetSupportedRxAntennas);
}

NDIS_STATUS MpQueryDiversitySelectionRx(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return antenna_list(port, buffer, length, written, needed, HwGetDiversitySelectionRx);
}

NDIS_STATUS MpQueryCountryString(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 3;
    if (length < 3)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    ieee80211_radio* ic = radio_of(port);
    if (!wlan_vap_feature_query(ic, 2))
        return kNotAccepted;
    if (!wlan_vap_param_get(port->Vap, 17))
        return NDIS_STATUS_INVALID_DATA;
    // While a scan runs the query is refused and the buffer stays untouched; the caller has to ask
    // again once the scan has ended.
    if (MpReadFlags(port->Adapter) & MP_ADAPTER_SCAN_RUNNING) {
        // The scan is told to finish soon; the country waits for it.
        wlan_scan_scheduler_set_forced_flag(port->Vap, PortGetScanRequestorId(port, 0), 0x1000000, 1);
        return kMediumInUse;
    }
    // One byte larger than the reply and zero-filled. Only the three code bytes are copied out,
    // without a terminator.
    char code[4] = {};
    ieee80211_get_country_code(ic, code);
    std::memcpy(buffer, code, 3);
    *written = 3;
    return NDIS_STATUS_SUCCESS;
}

/* ---- station configuration values ------------------------------------------------------------------------ */

namespace {

NDIS_STATUS byte_value(PVOID buffer, ULONG length, PULONG written, PULONG needed, bool preset, MP_PORT* port,
                       NDIS_STATUS (*get)(MP_PORT*, PUCHAR))
{
    zero(written, needed);
    if (length < 1) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // With preset the size is reported as needed on success and on a getter's error too; without
    // it, needed is set only for a short buffer.
    if (preset)
        *needed = 1;
    // The getter fills a local, so a failed query leaves the caller's buffer as it was. A getter
    // that succeeds without setting the value reports 0.
    UCHAR v = 0;
    const NDIS_STATUS s = get(port, &v);
    if (s == NDIS_STATUS_SUCCESS) {
        *(UCHAR*)buffer = v;
        *written = 1;
    }
    return s;
}

NDIS_STATUS word_value(PVOID buffer, ULONG length, PULONG written, PULONG needed, bool preset, bool always_written,
                       MP_PORT* port, NDIS_STATUS (*get)(MP_PORT*, PULONG))
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (preset)
        *needed = 4;
    ULONG v = 0;
    const NDIS_STATUS s = get(port, &v);
    // Unlike byte_value, the word is stored before the status is looked at. After an error the
    // buffer holds whatever the getter left in v, or 0, and always_written decides whether those 4
    // bytes are counted.
    Dot11PutU32(buffer, 0, v);
    if (s == NDIS_STATUS_SUCCESS || always_written)
        *written = 4;
    return s;
}

NDIS_STATUS media_streaming(MP_PORT* port, PUCHAR v)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_STA: return Sta11QueryMediaStreaming(port, v);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_SECONDARY_STA: return P2pClientQueryMediaStreaming(port, v);
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_SECONDARY_AP: return ApQueryMediaStreaming(port, v);
    // Other port types leave the value alone, so byte_value reports its initial 0 with success.
    default: return NDIS_STATUS_SUCCESS;
    }
}

// 0xFF010107 and 0xFF010108: a 0 or 1 byte for the station's switch.
NDIS_STATUS sta_flag(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                     NDIS_STATUS (*set)(MP_PORT*, UCHAR))
{
    zero(written, needed);
    if (length == 0) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The query buffer carries the switch value in; nothing is written back to it. Written becomes
    // 1 for an accepted value before the setter runs and stays so if the setter fails.
    const UCHAR v = *(const UCHAR*)buffer;
    if (v > 1)
        return NDIS_STATUS_INVALID_DATA;
    *written = 1;
    return set(port, v);
}

}  // namespace

NDIS_STATUS MpQueryAutoConfig(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return word_value(buffer, length, written, needed, true, false, port, PortQueryAutoConfig);
}

NDIS_STATUS MpQueryPowerMgmtRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // As the desired BSS type: the clients' sets go to their own handler,
    // the level read back is the station port's.
    if (port->PortType != MP_PORT_TYPE_STA) {
        // The refusal returns before word_value could clear the counts, so it is done here.
        zero(written, needed);
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    }
    // The last flag makes the 4 bytes count as written even when the station returns an error with
    // the level.
    return word_value(buffer, length, written, needed, false, true, port, Sta11GetPowerMode);
}

NDIS_STATUS MpQueryUnreachableThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return word_value(buffer, length, written, needed, true, false, port, Sta11QueryUnreachableThreshold);
}

NDIS_STATUS MpQueryUnicastUseGroup(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return byte_value(buffer, length, written, needed, true, port, Sta11QueryUnicastUseGroup);
}

NDIS_STATUS MpQueryMediaStreaming(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return byte_value(buffer, length, written, needed, true, port, media_streaming);
}

NDIS_STATUS MpQueryHiddenNetwork(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    const NDIS_STATUS s = byte_value(buffer, length, written, needed, true, port, Sta11QueryHiddenNetwork);
    if (s == NDIS_STATUS_SUCCESS)
        *written = 1;
    return s;
}

NDIS_STATUS MpQueryWpsEnabled(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 1) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *(UCHAR*)buffer = wlan_vap_param_get(port->Vap, 15) ? 1 : 0;
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryAvailableChannels(MP_PORT*, PVOID, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Reported, not filled: the operating system takes the supported list.
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The record with one address, 20 bytes, is the minimum here, unlike the desired BSSID list,
    // which accepts the bare 12-byte head.
    return list_reply(port, buffer, length, written, needed, 20, 20, 20, 6, [](MP_PORT* p, DOT11_LIST_HEADER* l, ULONG n) {
        return PortQueryExcludedMacList(p, l, n);
    });
}

NDIS_STATUS MpQueryPmkidList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The header names 40 bytes, the 12-byte head and one 28-byte entry, yet the head alone is
    // accepted. Two entries make 12 + 56 = 68 bytes.
    return list_reply(port, buffer, length, written, needed, 12, 12, 40, 28, [](MP_PORT* p, DOT11_LIST_HEADER* l, ULONG n) {
        return Sta11QueryPmkidList(p, l, n);
    });
}

NDIS_STATUS MpQueryIbssParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    if (length < 16) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    Dot11PutHeader(buffer, 1, 16);
    // The station sets both counts itself; it finds them at zero and the header already in place.
    return Sta11QueryIbssParams(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryStaFlagFirst(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return sta_flag(port, buffer, length, written, needed, Sta11SetPrivate1139);
}

NDIS_STATUS MpQueryStaFlagSecond(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return sta_flag(port, buffer, length, written, needed, Sta11SetPrivate1164);
}

NDIS_STATUS MpQueryStaPrivateWord(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    *needed = 4;
    if (length < 4)
        return NDIS_STATUS_INVALID_LENGTH;
    Dot11PutU32(buffer, 0, Sta11GetPrivate1560(port));
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryStaPrivatePair(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    *needed = 8;
    if (length < 8)
        return NDIS_STATUS_INVALID_LENGTH;
    ULONG a = 0, b = 0;
    const NDIS_STATUS s = Sta11QueryPrivate40(port, &a, &b);
    if (s == NDIS_STATUS_SUCCESS) {
        // The two values are reduced to 0 or 1 and are stored only on success; after an error the
        // buffer is unchanged and written is 0.
        Dot11PutU32(buffer, 0, a ? 1 : 0);
        Dot11PutU32(buffer, 4, b ? 1 : 0);
        *written = 8;
    }
    return s;
}

/* ---- association, peers and the access point's elements ---------------------------------------------------- */

NDIS_STATUS MpQueryAssociationInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Entries start at offset 16 here, not directly behind the list head, so list_reply's
    // arithmetic does not fit and the sizes are worked out below. One entry makes the minimum 344
    // bytes.
    constexpr ULONG kHead = 16, kEntry = 328, kShortest = kHead + kEntry;
    zero(written, needed);
    if (length < kShortest) {
        *needed = kShortest;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* list = (DOT11_LIST_HEADER*)buffer;
    Dot11PutHeader(list, 1, kShortest);
    // Zero counts keep the sizes below at the 16-byte head if the enumeration fails early.
    list->uNumOfEntries = list->uTotalNumOfEntries = 0;
    // Both client port types share the P2P enumeration; every other type goes to the station's.
    const bool client = port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_SECONDARY_STA;
    const NDIS_STATUS s = client ? P2pClient11EnumerateAssociationInfo(port, list, length)
                                 : Sta11EnumAssociationInfo(port, list, length);
    // The entries written, never more than the buffer; the size of all of them as needed.
    const uint64_t w = kHead + (uint64_t)kEntry * list->uNumOfEntries;
    // With two peers and a 344-byte buffer holding one, written is 344 and needed 16 + 2 * 328 =
    // 672.
    const uint64_t n = kHead + (uint64_t)kEntry * list->uTotalNumOfEntries;
    *written = w > length ? length : (ULONG)w;
    *needed = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)n;
    return s;
}

NDIS_STATUS MpQueryPeerInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Cleared first, so the counts are defined even if the access point code refuses the request
    // without setting them.
    zero(written, needed);
    return ApEnumPeerInfo(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    zero(written, needed);
    return ApQueryAdditionalIe(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryActivePhyList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // list_reply clears the counts again, but the state check below can return before it is
    // reached.
    zero(written, needed);
    if (port->PortState != MP_PORT_STATE_OP)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // 16 bytes are the list head and one 4-byte PHY id, so an accepted buffer can hold at least
    // one.
    return list_reply(port, buffer, length, written, needed, 16, 16, 16, 4, [](MP_PORT* p, DOT11_LIST_HEADER* l, ULONG n) {
        return PortQueryActivePhyList(p, l, n);
    });
}
