// The station's wake-on-LAN bitmap patterns: kept as the operating system
// sent them, installed in the device converted to 802.11 frames (once per
// security-header length in use).
#include "ndis/extsta/sta_wol.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Turns Ethernet (DIX) byte patterns into masked 802.11 frame patterns for the device and
// remembers the originals in a per-port table. An add first checks the whole chain of records,
// then converts, installs and stores each new bitmap pattern; a removal repeats the conversion
// from the stored bytes to name the device's entry. Each pattern is handled once per distinct
// security-header length, taken from the first ready station vap. The list query works from the
// table alone and never asks the device. The code takes no lock, so calls that touch one port's
// table must not overlap.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr ULONG kBitmapPattern = 1;
constexpr ULONG kMagicPacket = 2;
constexpr ULONG kVapParamWme = 27;
constexpr ULONG kVapParamPrivacy = 31;
// The answer when one buffer brings more than 22 bitmap records or when the table has no free
// slot.
constexpr NDIS_STATUS kListFull = (NDIS_STATUS)0xC0232003;
constexpr uint32_t kOpModeSta = 1;

ULONG field(const UCHAR* record, size_t offset)
{
    // Copied rather than read through a cast pointer, because a chained record may start at an
    // address that is not a multiple of 4.
    ULONG v;
    std::memcpy(&v, record + offset, 4);
    return v;
}

// Mask and pattern offsets count from the start of their own record, while the next-record offset
// counts from the start of the whole buffer.
constexpr size_t kMaskOffset = offsetof(NDIS_PM_WOL_PATTERN, WoLPattern.WoLBitMapPattern.MaskOffset);
constexpr size_t kMaskSize = offsetof(NDIS_PM_WOL_PATTERN, WoLPattern.WoLBitMapPattern.MaskSize);
constexpr size_t kPatternOffset = offsetof(NDIS_PM_WOL_PATTERN, WoLPattern.WoLBitMapPattern.PatternOffset);
constexpr size_t kPatternSize = offsetof(NDIS_PM_WOL_PATTERN, WoLPattern.WoLBitMapPattern.PatternSize);
constexpr size_t kPatternId = offsetof(NDIS_PM_WOL_PATTERN, PatternId);
constexpr size_t kNext = offsetof(NDIS_PM_WOL_PATTERN, NextWoLPatternOffset);
constexpr size_t kType = offsetof(NDIS_PM_WOL_PATTERN, WoLPacketType);

STA_WOL_STATE* state_of(MP_PORT* port, bool make)
{
    // With make false the result is null until the first add, and with make true it is null only
    // when the allocation fails. Zeroing the new table is what marks all its slots free.
    STA_PORT* sta = StaOf(port);
    if (!sta->WakePatterns && make) {
        auto* s = (STA_WOL_STATE*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_WOL_STATE),
                                                           kTagRtlS, NormalPoolPriority, __FILE__, __LINE__, 0);
        if (s)
            NdisZeroMemory(s, sizeof *s);
        sta->WakePatterns = s;
    }
    return (STA_WOL_STATE*)sta->WakePatterns;
}

struct IvLengths {
    bool found;
    uint32_t group, pairwise;
};

void Sta11IvLengthsVapIter(void* arg, wlan_if_t vap, int)
{
    auto* l = (IvLengths*)arg;
    // The callback returns nothing that could end the walk, so the found flag makes it ignore the
    // vaps after the first match.
    if (l->found || !vap || !ieee80211_vap_is_ready(vap) || vap->iv_opmode != kOpModeSta)
        return;
    l->found = true;
    ieee80211_crypto_get_iv_lengths(vap, &l->group, &l->pairwise);
}

// Both lengths, checked for a pattern the device must hold once or twice.
struct Forms {
    ULONG lengths[2];
    ULONG count;
};

// The pairwise form comes first, and the group form is added only if its header length differs.
// Lengths 8 and 8 give one form, 8 and 4 give two, and no ready station vap gives one form of
// length 0.
Forms forms_of(MP_PORT* port)
{
    ULONG group = 0, pairwise = 0;
    Sta11GetCipherIvLengths(port, &group, &pairwise);
    Forms f{{pairwise, group}, group != pairwise ? 2u : 1u};
    return f;
}

// One mask bit of a DIX pattern; bytes past the mask are not selected.
bool selected(const UCHAR* mask, ULONG mask_length, ULONG i)
{
    // Bits run from the lowest up in each mask byte: byte 13 of the pattern is bit 5 of mask byte
    // 1. The length test comes first so that the mask is not read past its end.
    return i / 8 < mask_length && (mask[i / 8] >> (i % 8)) & 1;
}

}  // namespace

void Sta11GetCipherIvLengths(MP_PORT* port, PULONG group, PULONG pairwise)
{
    IvLengths l{false, 0, 0};
    wlan_for_each_vap((wlan_dev_t)port->DeviceHandle, Sta11IvLengthsVapIter, &l);
    *group = l.group;
    *pairwise = l.pairwise;
}

int Sta11ConvertDixPattern(MP_PORT* port, const UCHAR* pattern, ULONG n, const UCHAR* mask, ULONG mask_length,
                           UCHAR* out, UCHAR* device_mask, ULONG v, PULONG converted_length)
{
    // A QoS header adds 4 bytes to the 24-byte data header: 2 of QoS control and 2 of padding, the
    // 28-byte layout the wake indication also expects.
    const ULONG q = port->Vap && wlan_vap_param_get(port->Vap, kVapParamWme) ? 4 : 0;
    // The 14 bytes of the DIX header become a 24-byte 802.11 header and 8 bytes of LLC/SNAP, hence
    // 18 more. With a security header of 8 and QoS, 42 pattern bytes grow by 30 to 72. The 64-bit
    // sum cannot wrap on a huge v, and the bound keeps every later write inside the 256-byte
    // arrays.
    const ULONGLONG growth = (ULONGLONG)v + q + 18;
    if (n > STA_WOL_PATTERN_BYTES || n + growth > STA_WOL_PATTERN_BYTES) {
        kel_assert_noop("Wow :: Error : Cannot convert DIX to 802.11 pattern. Exceeding the pattern size, "
                        "extra80211Bytes=%d\n",
                        (int)growth);
        return -1;
    }
    *converted_length = (ULONG)(n + growth);
    UCHAR expanded[STA_WOL_PATTERN_BYTES];
    bool expanded_sel[STA_WOL_PATTERN_BYTES];
    // Bytes the mask leaves out are zeroed, so the ARP test below cannot match on a byte the
    // pattern does not compare.
    for (ULONG i = 0; i < n; i++) {
        expanded_sel[i] = selected(mask, mask_length, i);
        expanded[i] = expanded_sel[i] ? pattern[i] : 0;
    }
    // Positions not filled below stay zero and unselected, so the sequence number, the security
    // header and the LLC/SNAP lead bytes match anything.
    bool sel[STA_WOL_PATTERN_BYTES] = {};
    std::memset(out, 0, STA_WOL_PATTERN_BYTES);
    auto put = [&](ULONG at, ULONG from) {
        out[at] = expanded[from];
        sel[at] = expanded_sel[from];
    };
    // Frame control for a data frame, QoS or plain. It is compared even if the DIX mask selects
    // nothing.
    out[0] = q ? 0x88 : 0x08;
    sel[0] = true;
    // Ethertype 0x0806, recognised only when the mask selects both of its bytes.
    if (n > 13 && expanded[12] == 0x08 && expanded[13] == 0x06) {
        // Privacy is the station vap's (the radio's flag is set by no
        // station): an ARP request on a protected network arrives protected.
        const auto* ic = (const ieee80211_radio*)port->DeviceHandle;
        const bool privacy = (ic && (ieee80211_ic_flags_get(ic) & IEEE80211_F_PRIVACY)) ||
                             (port->Vap && wlan_vap_param_get(port->Vap, kVapParamPrivacy));
        out[0] = 0x08;
        // 0x02 is the from-access-point flag and 0x40 the protected flag. These flags and a zero
        // duration are compared for ARP only; for other patterns bytes 1 to 3 are left open.
        out[1] = privacy ? 0x42 : 0x02;
        out[2] = out[3] = 0;
        sel[1] = sel[2] = sel[3] = true;
    }
    // The DIX destination goes to address 1 at offset 4 and the source to address 3 at offset 16.
    // Address 2 at offset 10 is the access point's, which a DIX pattern does not carry, so it is
    // not compared.
    for (ULONG j = 0; j < 6; j++) {
        if (j < n)
            put(4 + j, j);
        if (j + 6 < n)
            put(16 + j, 6 + j);
    }
    // The ethertype ends the LLC/SNAP header: 24 header bytes, q, v and 6 bytes of LLC and OUI put
    // it at v + q + 30. With v = 8 and q = 4 that is 42. Short patterns may end before it or
    // between its two bytes.
    if (n > 12)
        put(v + q + 30, 12);
    if (n > 13)
        put(v + q + 31, 13);
    // Payload keeps its order right behind the ethertype: byte 14 lands at v + q + 32.
    for (ULONG i = 14; i < n; i++)
        put(v + q + 18 + i, i);

    std::memset(device_mask, 0, STA_WOL_DEVICE_MASK_BYTES);
    ULONG bit = 0;
    // Without this capability the mask starts with four set bits, and position 0 moves to bit 4.
    // Position 255 then falls on bit 259, in the 33rd byte.
    if (!HwWowCapabilityQuery(port->Adapter->Hw)) {
        device_mask[0] = 0x0F;
        bit = 4;
    }
    // The sense is the reverse of the DIX mask: a set bit means "do not compare". The loop covers
    // all 256 positions, so those past the converted length are marked as ignored too.
    for (ULONG pos = 0; pos < STA_WOL_PATTERN_BYTES; pos++, bit++)
        if (!sel[pos])
            device_mask[bit / 8] |= (UCHAR)(1u << (bit % 8));
    return 0;
}

int Sta11ConvertPmPacketPattern(MP_PORT* port, const UCHAR* record, ULONG record_length, ULONG v, UCHAR* out,
                                UCHAR* device_mask, PULONG converted_length)
{
    // The header is copied before record_length is looked at, so the caller must supply at least a
    // whole header. The mask follows the header directly, while the pattern is found through
    // PatternOffset.
    NDIS_PM_PACKET_PATTERN h;
    std::memcpy(&h, record, sizeof h);
    if (h.MaskSize > STA_WOL_PATTERN_BYTES || h.PatternSize > STA_WOL_PATTERN_BYTES) {
        kel_assert_noop("Masklen = %d Patterlen = %d : Greater than the supported length =  %d \n", (int)h.MaskSize,
                        (int)h.PatternSize, (int)STA_WOL_PATTERN_BYTES);
        return -1;
    }
    // Both must lie in the record the caller checked.
    if (sizeof h + (ULONGLONG)h.MaskSize > record_length ||
        (ULONGLONG)h.PatternOffset + h.PatternSize > record_length)
        return -1;
    return Sta11ConvertDixPattern(port, record + h.PatternOffset, h.PatternSize, record + sizeof h, h.MaskSize, out,
                                  device_mask, v, converted_length);
}

BOOLEAN Sta11WolPatternIdInUse(MP_PORT* port, ULONG pattern_id)
{
    STA_WOL_STATE* s = state_of(port, false);
    if (!s)
        return FALSE;
    for (const MP_WOL_PATTERN_ENTRY& e : s->Entries)
        if (e.InUse && field(e.Record, kPatternId) == pattern_id)
            return TRUE;
    return FALSE;
}

// The caller must already have checked that both sizes are at most 256 and that mask and pattern
// lie in its buffer, since the copies below trust the record's own offsets. An id met before a
// free slot is refused.
NDIS_STATUS Sta11StoreWolPattern(MP_PORT* port, const UCHAR* record)
{
    STA_WOL_STATE* s = state_of(port, true);
    if (!s)
        return NDIS_STATUS_RESOURCES;
    const ULONG id = field(record, kPatternId);
    for (MP_WOL_PATTERN_ENTRY& e : s->Entries) {
        if (e.InUse) {
            if (field(e.Record, kPatternId) == id)
                return NDIS_STATUS_INVALID_PARAMETER;
            continue;
        }
        e.InUse = 1;
        std::memcpy(e.Record, record, STA_WOL_RECORD_SIZE);
        std::memcpy(e.Mask, record + field(record, kMaskOffset), field(record, kMaskSize));
        std::memcpy(e.Pattern, record + field(record, kPatternOffset), field(record, kPatternSize));
        return NDIS_STATUS_SUCCESS;
    }
    return kListFull;
}

// The caller must pass at least one whole record, because the first one is read before any offset
// is compared with length. Bitmap records are collected and magic-packet records are accepted but
// need nothing here; another type fails the request.
NDIS_STATUS Sta11AddWolPatterns(MP_PORT* port, PVOID buffer, ULONG length, PULONG, PULONG bytes_needed)
{
    const UCHAR* base = (const UCHAR*)buffer;
    NDIS_OBJECT_HEADER h;
    std::memcpy(&h, base, sizeof h);
    if (h.Type != NDIS_OBJECT_TYPE_DEFAULT || h.Revision == 0 || h.Size < 8)
        return NDIS_STATUS_INVALID_DATA;
    // The records to install, by offset: a bitmap record's mask and pattern
    // inside the buffer, the chain moving forward.
    ULONG kept[STA_WOL_MAX_PATTERNS];
    ULONG kept_count = 0;
    ULONG offset = 0;
    for (;;) {
        const UCHAR* r = base + offset;
        const ULONG type = field(r, kType);
        if (type == kBitmapPattern) {
            // Three 32-bit values are added in 64 bits, so a huge offset or size cannot wrap round
            // to a small end that would pass the test.
            const ULONGLONG mask_end = (ULONGLONG)offset + field(r, kMaskOffset) + field(r, kMaskSize);
            const ULONGLONG pattern_end = (ULONGLONG)offset + field(r, kPatternOffset) + field(r, kPatternSize);
            if (mask_end > length || pattern_end > length) {
                const ULONGLONG end = mask_end > pattern_end ? mask_end : pattern_end;
                *bytes_needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)end;
                return NDIS_STATUS_BUFFER_TOO_SHORT;
            }
            if (field(r, kMaskSize) > STA_WOL_PATTERN_BYTES || field(r, kPatternSize) > STA_WOL_PATTERN_BYTES)
                return NDIS_STATUS_BUFFER_TOO_SHORT;
            if (kept_count == STA_WOL_MAX_PATTERNS)
                return kListFull;
            kept[kept_count++] = offset;
        } else if (type != kMagicPacket) {
            return NDIS_STATUS_NOT_SUPPORTED;
        }
        const ULONG next = field(r, kNext);
        if (next == 0)
            break;
        // The next record must start at least 196 bytes further on, which rules out overlapping
        // fixed parts and loops: from offset 0, a next of 100 is refused and 196 is the least
        // allowed.
        if (next < offset + STA_WOL_RECORD_SIZE || (ULONGLONG)next + STA_WOL_RECORD_SIZE > length) {
            *bytes_needed = (ULONG)((ULONGLONG)next + STA_WOL_RECORD_SIZE > 0xFFFFFFFFull
                                        ? 0xFFFFFFFFu
                                        : next + STA_WOL_RECORD_SIZE);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        offset = next;
    }
    // Installation starts only now that the whole chain has passed, so a malformed later record
    // leaves the device and the table untouched.
    const Forms f = forms_of(port);
    for (ULONG k = 0; k < kept_count; k++) {
        const UCHAR* r = base + kept[k];
        const ULONG id = field(r, kPatternId);
        // A known id counts as done. This also skips a second record with the same id in one
        // buffer, as the first is in the table by then.
        if (Sta11WolPatternIdInUse(port, id))
            continue;
        // Both forms go to the device under the same id, so a wake by either one reports the same
        // pattern.
        for (ULONG i = 0; i < f.count; i++) {
            UCHAR pattern[STA_WOL_PATTERN_BYTES];
            UCHAR mask[STA_WOL_DEVICE_MASK_BUFFER] = {};
            ULONG converted = 0;
            if (Sta11ConvertDixPattern(port, r + field(r, kPatternOffset), field(r, kPatternSize),
                                       r + field(r, kMaskOffset), field(r, kMaskSize), pattern, mask, f.lengths[i],
                                       &converted) != 0)
                return NDIS_STATUS_RESOURCES;
            if (HwWowAddWakeupPattern(port->Adapter, id, pattern, mask, converted) != 0)
                return NDIS_STATUS_RESOURCES;
        }
        NDIS_STATUS s = Sta11StoreWolPattern(port, r);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
    }
    return NDIS_STATUS_SUCCESS;
}

// The device entry is named by pattern and mask, not by id. The conversion must therefore give the
// same bytes as at the add, which rests on the same header lengths and vap settings.
NDIS_STATUS Sta11RemoveWolPattern(MP_PORT* port, ULONG pattern_id)
{
    STA_WOL_STATE* s = state_of(port, false);
    MP_WOL_PATTERN_ENTRY* entry = nullptr;
    for (ULONG i = 0; s && i < STA_WOL_MAX_PATTERNS && !entry; i++)
        if (s->Entries[i].InUse && field(s->Entries[i].Record, kPatternId) == pattern_id)
            entry = &s->Entries[i];
    if (!entry)
        return NDIS_STATUS_INVALID_PARAMETER;
    const Forms f = forms_of(port);
    for (ULONG i = 0; i < f.count; i++) {
        UCHAR pattern[STA_WOL_PATTERN_BYTES];
        UCHAR mask[STA_WOL_DEVICE_MASK_BUFFER] = {};
        ULONG converted = 0;
        if (Sta11ConvertDixPattern(port, entry->Pattern, field(entry->Record, kPatternSize), entry->Mask,
                                   field(entry->Record, kMaskSize), pattern, mask, f.lengths[i], &converted) != 0 ||
            HwWowRemoveWakeupPattern(port->Adapter, pattern, mask) != 0)
            return NDIS_STATUS_FAILURE;
    }
    // Cleared only after the device has dropped each form, so a failed removal keeps its entry and
    // can be tried again. Zeroing also resets InUse and frees the slot.
    NdisZeroMemory(entry, sizeof *entry);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryWolPatternList(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written,
                                     PULONG bytes_needed)
{
    *bytes_written = 0;
    *bytes_needed = 0;
    STA_WOL_STATE* s = state_of(port, false);
    // The size is settled before anything is written: a short buffer gets only the needed length,
    // and an empty or unmade table succeeds with 0 bytes.
    ULONG total = 0;
    for (ULONG i = 0; s && i < STA_WOL_MAX_PATTERNS; i++)
        if (s->Entries[i].InUse)
            total += STA_WOL_RECORD_SIZE + field(s->Entries[i].Record, kMaskSize) +
                     field(s->Entries[i].Record, kPatternSize);
    if (length < total) {
        *bytes_needed = total;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    UCHAR* out = (UCHAR*)buffer;
    ULONG at = 0;
    UCHAR* previous = nullptr;
    for (ULONG i = 0; s && i < STA_WOL_MAX_PATTERNS; i++) {
        const MP_WOL_PATTERN_ENTRY& e = s->Entries[i];
        if (!e.InUse)
            continue;
        const ULONG mask_size = field(e.Record, kMaskSize);
        const ULONG pattern_size = field(e.Record, kPatternSize);
        // A record is linked to its successor only once that one is known to exist, so the last
        // keeps a next offset of 0. A first record with a 6-byte mask and a 42-byte pattern takes
        // 244 bytes, and its next offset becomes 244.
        if (previous)
            std::memcpy(previous + kNext, &at, 4);
        UCHAR* r = out + at;
        std::memcpy(r, e.Record, STA_WOL_RECORD_SIZE);
        // The stored offsets describe the buffer of the add, so they are replaced by this packed
        // layout: mask at 196, pattern right behind it.
        const ULONG mask_offset = STA_WOL_RECORD_SIZE, pattern_offset = STA_WOL_RECORD_SIZE + mask_size, zero = 0;
        std::memcpy(r + kMaskOffset, &mask_offset, 4);
        std::memcpy(r + kPatternOffset, &pattern_offset, 4);
        std::memcpy(r + kNext, &zero, 4);
        std::memcpy(r + mask_offset, e.Mask, mask_size);
        std::memcpy(r + pattern_offset, e.Pattern, pattern_size);
        previous = r;
        at += STA_WOL_RECORD_SIZE + mask_size + pattern_size;
    }
    *bytes_written = total;
    return NDIS_STATUS_SUCCESS;
}

void Sta11FreeWolPatterns(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // Clearing the pointer makes a second call harmless and lets a later add build a new table.
    // The device's own patterns are not touched here.
    if (sta->WakePatterns) {
        kdl_os_mem_free_tracked(sta->WakePatterns);
        sta->WakePatterns = nullptr;
    }
}
