// The hardware object's wake-on-wireless and protocol offloads: the
// power-management OIDs carried down to the device layer's wake words, the
// adapter's store of protocol offloads, and the private wake features.
#include <cstring>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw_internal.h"
#include "lmac/kel_features.h"
#include "ndis/mp_adapter.h"

namespace {

constexpr ULONG kOffloadEntrySize = 240;
constexpr ULONG kOffloadArp = 1;
constexpr ULONG kOffloadNs = 2;
constexpr ULONG kOffloadRekey = 3;
constexpr NDIS_STATUS kOffloadRejected = (NDIS_STATUS)0x40030052;
constexpr NDIS_STATUS kOffloadRefusedByDevice = (NDIS_STATUS)0xC0232004;
constexpr NDIS_STATUS kNotPatched = (NDIS_STATUS)0xC023002B;
constexpr NDIS_STATUS kSwoiRefused = (NDIS_STATUS)0xC001001E;
constexpr NDIS_STATUS kSwoiNotSet = (NDIS_STATUS)0x00010001;
constexpr ULONG kNdis630 = 0x6001E;
constexpr ULONG kCapPatternSlots = 134;
// NDIS numbers its device states from 0 for unspecified and 1 for D0, which makes D3 4.
constexpr ULONG kDeviceStateD3 = 4;

// NDIS wake-on-LAN pattern bits and protocol offload bits.
constexpr ULONG kWolBitmap = 0x1;
constexpr ULONG kWolMagic = 0x2;
constexpr ULONG kWolPacketCapture = 0x10000;
constexpr ULONG kPmOffloadArp = 0x1;
constexpr ULONG kPmOffloadNs = 0x2;
constexpr ULONG kPmOffloadRekey = 0x80;
constexpr UCHAR kPmParametersRevisionMedia = 2;   // NDIS_PM_PARAMETERS with MediaSpecificWakeUpEvents

// Enable-word bits.
constexpr ULONG kEnablePattern = 0x1;
constexpr ULONG kEnableMagic = 0x2;
constexpr ULONG kEnableMagicAlso = 0x1000;

// Offsets inside a stored offload entry (NDIS_PM_PROTOCOL_OFFLOAD).
constexpr ULONG kParams = offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadParameters);
constexpr ULONG kRekeyKck = kParams + offsetof(decltype(NDIS_PM_PROTOCOL_OFFLOAD::ProtocolOffloadParameters),
                                               Dot11RSNRekeyParameters.KCK);
constexpr ULONG kRekeyReplay = kParams + offsetof(decltype(NDIS_PM_PROTOCOL_OFFLOAD::ProtocolOffloadParameters),
                                                  Dot11RSNRekeyParameters.KeyReplayCounter);
// KCK and KEK: 32 bytes from kRekeyKck.

#define WOW_OP(hw, slot) (HwOps(hw) && HwOps(hw)->slot)

// Zeroes key material so that the compiler cannot drop the stores.
void wipe(void* p, size_t n)
{
    volatile UCHAR* b = (volatile UCHAR*)p;
    while (n--)
        *b++ = 0;
}

// Copied bytewise because an offload entry lies at a caller-chosen offset and need not be aligned
// for a ULONG.
ULONG read32(const UCHAR* p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

ULONG entry_id(const MP_PM_OFFLOAD_SLOT& slot)
{
    return read32(slot.Entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadId));
}

// The slot is passed as a member pointer, so one function serves all the capability operations
// that take only the device. A detached object, an empty slot and an answer of 0 all read as
// false.
bool cap_bit(KEL_HW* hw, uint32_t (*kel_dev_ops::*slot)(kel_dev*))
{
    kel_dev_ops* ops = HwOps(hw);
    return ops && ops->*slot && (ops->*slot)(HwDev(hw)) != 0;
}

// Device capability bits 20-24 behind their device operations.
bool cap_patterns(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::wow_offload_cap); }     // bit 20
bool cap_rekey(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::wow_cap_hal120); }         // bit 21
bool cap_arp(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::wow_cap_hal126); }           // bit 22
bool cap_ns(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::wow_cap_hal127); }            // bit 23
bool cap_4way(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::wow_cap_hal128); }          // bit 24
bool nlo_enabled(KEL_HW* hw) { return cap_bit(hw, &kel_dev_ops::nlo_enabled); }

void get_timing(KEL_HW* hw, uint32_t* patterns, uint32_t* offloads, uint32_t* events)
{
    *patterns = *offloads = *events = 0;
    if (WOW_OP(hw, wow_get_timing))
        HwOps(hw)->wow_get_timing(HwDev(hw), patterns, offloads, events);
}

// The three words are written together. A caller that wants to change one has to fetch the others
// with get_timing and pass them back, as HwWowUpdateTiming does.
void set_timing(KEL_HW* hw, uint32_t patterns, uint32_t offloads, uint32_t events)
{
    if (WOW_OP(hw, wow_set_timing))
        HwOps(hw)->wow_set_timing(HwDev(hw), patterns, offloads, events);
}

// Media-specific wake events: NDIS bits 1, 2, 4, 8 against device bits 0x10-0x80.
ULONG events_to_device(ULONG events)
{
    // Each bit moves up by four places: 0x5 becomes 0x50. Bits above 0x8 are dropped.
    return ((events & 0x1) ? 0x10 : 0) | ((events & 0x2) ? 0x20 : 0) | ((events & 0x4) ? 0x40 : 0) |
           ((events & 0x8) ? 0x80 : 0);
}

ULONG events_from_device(ULONG word)
{
    return ((word & 0x10) ? 0x1 : 0) | ((word & 0x20) ? 0x2 : 0) | ((word & 0x40) ? 0x4 : 0) |
           ((word & 0x80) ? 0x8 : 0);
}

// The slot for an entry with this id: the in-use one holding it, else the
// first free one; null when the store is full.
MP_PM_OFFLOAD_SLOT* store_slot(MP_PM_OFFLOAD_SLOT* slots, ULONG count, ULONG id)
{
    // The whole store is searched for the id before a free slot is considered. With slot 0 free
    // and slot 1 holding the id, a single pass would take slot 0 and leave two entries under one
    // id.
    for (ULONG i = 0; i < count; i++)
        if (slots[i].InUse && entry_id(slots[i]) == id)
            return &slots[i];
    for (ULONG i = 0; i < count; i++)
        if (!slots[i].InUse)
            return &slots[i];
    return nullptr;
}

NDIS_STATUS store(MP_PM_OFFLOAD_SLOT* slots, ULONG count, const UCHAR* entry)
{
    MP_PM_OFFLOAD_SLOT* slot =
        store_slot(slots, count, read32(entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadId)));
    // A full store gives the same status as a device refusal, so HwAddProtocolOffloads reports it
    // as a rejected entry and goes on.
    if (!slot)
        return NDIS_STATUS_NOT_SUPPORTED;
    slot->InUse = 1;
    std::memcpy(slot->Entry, entry, kOffloadEntrySize);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS lookup(const MP_PM_OFFLOAD_SLOT* slots, ULONG count, ULONG id, UCHAR* out)
{
    // out is written only on a match, which lets HwGetProtocolOffload try the stores one after
    // another with the same buffer.
    for (ULONG i = 0; i < count; i++) {
        if (slots[i].InUse && entry_id(slots[i]) == id) {
            std::memcpy(out, slots[i].Entry, kOffloadEntrySize);
            return NDIS_STATUS_SUCCESS;
        }
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Frees the in-use slots with this id (the rekey keys zeroed); true when any was.
bool release(MP_PM_OFFLOAD_SLOT* slots, ULONG count, ULONG id)
{
    bool freed = false;
    for (ULONG i = 0; i < count; i++) {
        // InUse has to be tested as well as the id: a wiped slot reads as id 0 and would otherwise
        // match a request for id 0.
        if (slots[i].InUse && entry_id(slots[i]) == id) {
            wipe(slots[i].Entry, sizeof slots[i].Entry);
            slots[i].InUse = 0;
            freed = true;
        }
    }
    return freed;
}

NDIS_STATUS HwAddArpOffload(KEL_HW* hw, ULONG id, const UCHAR* params)
{
    // The tests run left to right, so the device is called only when it has the capability and the
    // slot is filled. Its own refusal, a zero answer, ends in the same status.
    if (!cap_arp(hw) || !WOW_OP(hw, wow_add_arp_offload) || !HwOps(hw)->wow_add_arp_offload(HwDev(hw), id, params))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwAddNsOffload(KEL_HW* hw, ULONG id, const UCHAR* params)
{
    if (!cap_ns(hw) || !WOW_OP(hw, wow_add_ns_offload) || !HwOps(hw)->wow_add_ns_offload(HwDev(hw), id, params))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowAddGtkOffload(KEL_HW* hw, ULONG id, const UCHAR* entry)
{
    // The replay counter is copied to a local because the device takes a pointer to a 64-bit value
    // and the entry may not be aligned for one. The KCK is the first 16 bytes at kRekeyKck and the
    // KEK the 16 after it.
    uint64_t replay;
    std::memcpy(&replay, entry + kRekeyReplay, sizeof replay);
    if (!WOW_OP(hw, wow_add_gtk_offload) ||
        !HwOps(hw)->wow_add_gtk_offload(HwDev(hw), id, entry + kRekeyKck, entry + kRekeyKck + 16, &replay))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

// ARP and NS have two slots each and rekey one. Storing under an id already held replaces that
// entry; a new id with all slots taken is refused until HwWowRemoveOffload or
// HwClearProtocolOffloads frees one.
NDIS_STATUS HwStoreArpOffload(MP_ADAPTER* adapter, const UCHAR* entry) { return store(adapter->ArpOffloads, 2, entry); }
NDIS_STATUS HwStoreNsOffload(MP_ADAPTER* adapter, const UCHAR* entry) { return store(adapter->NsOffloads, 2, entry); }
NDIS_STATUS HwStoreRekeyOffload(MP_ADAPTER* adapter, const UCHAR* entry) { return store(adapter->RekeyOffload, 1, entry); }

NDIS_STATUS HwGetArpOffload(MP_ADAPTER* adapter, ULONG id, UCHAR* out) { return lookup(adapter->ArpOffloads, 2, id, out); }
NDIS_STATUS HwGetNsOffload(MP_ADAPTER* adapter, ULONG id, UCHAR* out) { return lookup(adapter->NsOffloads, 2, id, out); }

// The stored rekey entry, its replay counter the device's current one.
NDIS_STATUS HwWowGetInfoByType(MP_ADAPTER* adapter, ULONG id, UCHAR* out)
{
    // Only the copy in out gets the device's counter; the stored entry keeps the value it came
    // with. The device is not asked when no rekey entry has the id, so out is not touched then.
    const NDIS_STATUS s = lookup(adapter->RekeyOffload, 1, id, out);
    KEL_HW* hw = adapter->Hw;
    if (s == NDIS_STATUS_SUCCESS && WOW_OP(hw, wow_get_info_by_type))
        HwOps(hw)->wow_get_info_by_type(HwDev(hw), out + kRekeyReplay, 0);
    return s;
}

// One refused entry: the rejection indication with its id, the walk goes on.
void indicate_rejected(MP_ADAPTER* adapter, const UCHAR* entry)
{
    ULONG id = read32(entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadId));
    NDIS_STATUS_INDICATION ind;
    NdisZeroMemory(&ind, sizeof ind);
    ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, sizeof ind};
    ind.SourceHandle = adapter->MiniportAdapterHandle;
    ind.PortNumber = 0;
    ind.StatusCode = kOffloadRejected;
    ind.StatusBuffer = &id;
    ind.StatusBufferSize = sizeof id;
    NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &ind);
}

}  // namespace

/* ---- capability and state queries ---------------------------------------------------------- */

BOOLEAN HwWowOffloadEnabled(KEL_HW* hw)
{
    // HwSetPmParameters and HwWowSetEnableWord do not program the device while this is FALSE, and
    // HwQueryPmCapabilities reports a bare header.
    return WOW_OP(hw, wow_offload_enabled) && HwOps(hw)->wow_offload_enabled(HwDev(hw)) ? TRUE : FALSE;
}

BOOLEAN HwIsWowSupported(KEL_HW* hw) { return cap_patterns(hw) ? TRUE : FALSE; }

BOOLEAN HwIsWowCapable(KEL_HW* hw)
{
    kel_dev* dev = HwDev(hw);
    // Read from a flag in the device structure, not asked through an operation; HwIsWowSupported
    // and HwWowOffloadSupported ask the device and may answer differently.
    return dev && (dev->sc_flags2 & KEL_F2_WOW_CFG18) ? TRUE : FALSE;
}

BOOLEAN HwWowOffloadSupported(KEL_HW* hw)
{
    return cap_bit(hw, &kel_dev_ops::wow_offload_supported) ? TRUE : FALSE;
}

BOOLEAN HwWowCapabilityQuery(KEL_HW* hw)
{
    return cap_bit(hw, &kel_dev_ops::wow_capability_query) ? TRUE : FALSE;
}

ULONG HwWowGetInfoField(KEL_HW* hw)
{
    return WOW_OP(hw, wow_get_info_field) ? HwOps(hw)->wow_get_info_field(HwDev(hw)) : 0;
}

BOOLEAN HwIsWakeReasonPattern(KEL_HW* hw)
{
    if (!HwWowOffloadEnabled(hw))
        return FALSE;
    ULONG reason = HwWowGetInfoField(hw);
    // The reason is compared as a whole value, not as bits: a field holding 40, both values at
    // once, gives FALSE.
    return reason == 32 || reason == 8 ? TRUE : FALSE;
}

ULONG HwGetWowOffloadFlags(KEL_HW* hw)
{
    if (!HwWowOffloadEnabled(hw) || !WOW_OP(hw, wow_get_enable_word))
        return 0;
    // The result uses other bit positions than the word: 0x1 for magic, 0x2 for pattern. A word of
    // 0xA gives 0x1 and 0xB gives 0x3.
    ULONG word = HwOps(hw)->wow_get_enable_word(HwDev(hw));
    ULONG flags = 0;
    if (word & (kEnableMagic | kEnableMagicAlso))
        flags |= 0x1;
    if (word & kEnablePattern)
        flags |= 0x2;
    return flags;
}

BOOLEAN HwGetWowHostState(KEL_HW* hw) { return nlo_enabled(hw) ? TRUE : FALSE; }

BOOLEAN HwWowOffloadActive(KEL_HW* hw)
{
    // Both sides must agree: the device has the feature enabled and HwSetNloProfile has armed a
    // profile. The compare-exchange of 0 with 0 is an atomic read that never changes the value.
    return nlo_enabled(hw) && (InterlockedCompareExchange(&hw->OffloadFlags, 0, 0) & HW_OFFLOAD_NLO_ARMED) ? TRUE
                                                                                                          : FALSE;
}

NDIS_STATUS HwWowBtPatched(KEL_HW* hw, PULONG key_index, PUCHAR key)
{
    if (!key_index || !key)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The device answers 0 with the group key it refreshed while asleep, 1 without one.
    uint32_t index = 0;
    // Without the operation the answer is neither 0 nor 1, so it falls through to the
    // invalid-state status instead of passing for a missing key. key_index is written only on
    // success.
    uint32_t answer = WOW_OP(hw, wow_refreshed_gtk_info)
                          ? HwOps(hw)->wow_refreshed_gtk_info(HwDev(hw), &index, key)
                          : 0xFFFFFFFFu;
    if (answer == 0) {
        *key_index = index;
        return NDIS_STATUS_SUCCESS;
    }
    return answer == 1 ? kNotPatched : NDIS_STATUS_INVALID_DEVICE_STATE;
}

NDIS_STATUS HwWowGetOffloadBlock(MP_ADAPTER* adapter, PVOID* block)
{
    *block = nullptr;
    KEL_HW* hw = adapter->Hw;
    if (hw && WOW_OP(hw, wow_get_offload_block))
        HwOps(hw)->wow_get_offload_block(HwDev(hw), block);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the private wake features --------------------------------------------------------------- */

NDIS_STATUS HwWowEnableMagicPassword(KEL_HW* hw, const UCHAR password[6])
{
    return WOW_OP(hw, wow_enable_magic_password) && HwOps(hw)->wow_enable_magic_password(HwDev(hw), password)
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwWowGetMagicPassword(KEL_HW* hw, PULONG enabled)
{
    if (!WOW_OP(hw, wow_magic_packet_cap) || !WOW_OP(hw, wow_get_magic_password))
        return NDIS_STATUS_NOT_SUPPORTED;
    // *enabled is only ever set to 1, so the caller must clear it before the call to tell the two
    // cases apart. HwWowGetKeepalive treats *set the same way.
    if (HwOps(hw)->wow_get_magic_password(HwDev(hw)))
        *enabled = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowDisableMagicAndFixed(KEL_HW* hw)
{
    return WOW_OP(hw, wow_disable_magic_and_fixed) && HwOps(hw)->wow_disable_magic_and_fixed(HwDev(hw))
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwWowEnableFixedPattern(KEL_HW* hw, const UCHAR pattern[6])
{
    return WOW_OP(hw, wow_enable_fixed_pattern) && HwOps(hw)->wow_enable_fixed_pattern(HwDev(hw), pattern)
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwWowGetFixedPattern(KEL_HW* hw, UCHAR pattern[6])
{
    return WOW_OP(hw, wow_get_fixed_pattern) && HwOps(hw)->wow_get_fixed_pattern(HwDev(hw), pattern)
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwVexaWakePatternSupportQuery(KEL_HW* hw, PUCHAR support)
{
    return WOW_OP(hw, wow_pattern_support_query) && HwOps(hw)->wow_pattern_support_query(HwDev(hw), support)
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwWowSetKeepalive(KEL_HW* hw, ULONG id, ULONG period_ms, ULONG size, const UCHAR* frame)
{
    if (!WOW_OP(hw, wow_keepalive_cap) || !HwOps(hw)->wow_keepalive_cap(HwDev(hw), id) ||
        !WOW_OP(hw, wow_set_keepalive) || !HwOps(hw)->wow_set_keepalive(HwDev(hw), id, period_ms, size, frame))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowGetKeepalive(KEL_HW* hw, ULONG id, PULONG set)
{
    if (!WOW_OP(hw, wow_keepalive_cap) || !HwOps(hw)->wow_keepalive_cap(HwDev(hw), id) ||
        !WOW_OP(hw, wow_get_keepalive))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (HwOps(hw)->wow_get_keepalive(HwDev(hw), id))
        *set = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowSetWakeupTimer(KEL_HW* hw, ULONG ms)
{
    // The bit is cleared before the device is asked and set again only after it accepts. A refused
    // request therefore leaves it clear even when an earlier timer had been armed.
    InterlockedAnd(&hw->OffloadFlags, ~HW_OFFLOAD_WAKE_TIMER_ARMED);
    if (!WOW_OP(hw, wow_set_wakeup_timer) || !HwOps(hw)->wow_set_wakeup_timer(HwDev(hw), ms))
        return NDIS_STATUS_NOT_SUPPORTED;
    InterlockedOr(&hw->OffloadFlags, HW_OFFLOAD_WAKE_TIMER_ARMED);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowSetSwoiPattern(KEL_HW* hw, const UCHAR pattern[256], const UCHAR mask[256], PULONG length)
{
    uint32_t value = *length;
    if (!WOW_OP(hw, wow_set_swoi_pattern) || !HwOps(hw)->wow_set_swoi_pattern(HwDev(hw), pattern, mask, &value))
        return kSwoiRefused;
    *length = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwWowDisableSwoiPattern(KEL_HW* hw)
{
    return WOW_OP(hw, wow_disable_swoi_pattern) && HwOps(hw)->wow_disable_swoi_pattern(HwDev(hw))
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwWowGetSwoiPattern(KEL_HW* hw, UCHAR pattern[256], UCHAR mask[256])
{
    return WOW_OP(hw, wow_get_swoi_pattern) && HwOps(hw)->wow_get_swoi_pattern(HwDev(hw), pattern, mask)
               ? NDIS_STATUS_SUCCESS
               : kSwoiNotSet;
}

NDIS_STATUS HwWowOffloadGetSwwowVersion(KEL_HW* hw, PULONG version)
{
    if (!version)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!WOW_OP(hw, wowoffload_get_swwow_version))
        return NDIS_STATUS_NOT_SUPPORTED;
    *version = HwOps(hw)->wowoffload_get_swwow_version(HwDev(hw));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwSetNloProfile(KEL_HW* hw, const VOID* profile, ULONG size)
{
    // This operation reports success as 0, unlike the wake operations above. The armed bit follows
    // the latest attempt: a failure clears what an earlier profile set, and HwIsLowPowerArmed and
    // HwWowOffloadActive read the bit.
    if (WOW_OP(hw, set_nlo_profile) && HwOps(hw)->set_nlo_profile(HwDev(hw), 0, profile, size) == 0) {
        InterlockedOr(&hw->OffloadFlags, HW_OFFLOAD_NLO_ARMED);
        return NDIS_STATUS_SUCCESS;
    }
    InterlockedAnd(&hw->OffloadFlags, ~HW_OFFLOAD_NLO_ARMED);
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS HwSetWowExtraFlags(KEL_HW* hw, ULONG value)
{
    kel_dev* dev = HwDev(hw);
    if (dev && dev->sc_wow_info)
        dev->sc_wow_info->swoi_options = value;
    return NDIS_STATUS_SUCCESS;
}

void HwWowSetEnableWord(KEL_HW* hw, ULONG wake_up_flags)
{
    if (!HwWowOffloadEnabled(hw) || !WOW_OP(hw, wow_set_enable_word))
        return;
    // 11 is 0xB and 10 is 0xA, which differ only in kEnablePattern. The magic bit is thus set for
    // any flags; 0x2 adds pattern wake.
    HwOps(hw)->wow_set_enable_word(HwDev(hw), (wake_up_flags & 0x2) ? 11 : 10);
}

LONG HwWowAddWakeupPattern(MP_ADAPTER* adapter, ULONG id, const UCHAR* pattern, const UCHAR* mask, ULONG length)
{
    KEL_HW* hw = adapter->Hw;
    return WOW_OP(hw, wow_add_wakeup_pattern) ? HwOps(hw)->wow_add_wakeup_pattern(HwDev(hw), id, pattern, mask, length)
                                              : -1;
}

LONG HwWowRemoveWakeupPattern(MP_ADAPTER* adapter, const UCHAR* pattern, const UCHAR* mask)
{
    KEL_HW* hw = adapter->Hw;
    return WOW_OP(hw, wow_remove_wakeup_pattern) ? HwOps(hw)->wow_remove_wakeup_pattern(HwDev(hw), pattern, mask)
                                                 : -1;
}

/* ---- protocol offloads ------------------------------------------------------------------------- */

NDIS_STATUS HwAddProtocolOffloads(MP_ADAPTER* adapter, PVOID buffer, ULONG length, PULONG bytes_read,
                                  PULONG bytes_needed)
{
    KEL_HW* hw = adapter->Hw;
    const UCHAR* base = (const UCHAR*)buffer;
    // Offsets in the chain count from the start of the buffer, not from the current entry, which
    // is why next replaces offset instead of being added.
    ULONG offset = 0;
    *bytes_read = 0;
    *bytes_needed = 0;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // Each entry must lie in the buffer where the chain puts it, and the
    // chain must move forward (a loop would never end).
    for (;;) {
        // The sum is made in 64 bits because an offset near the 32-bit limit would wrap and pass
        // the test. With length 480, offset 240 just fits and offset 300 fails with 540 bytes
        // needed.
        if ((ULONGLONG)offset + kOffloadEntrySize > length) {
            *bytes_needed = offset + kOffloadEntrySize;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        const UCHAR* entry = base + offset;
        NDIS_OBJECT_HEADER header;
        std::memcpy(&header, entry, sizeof header);
        // Size must cover the full entry because the store copies kOffloadEntrySize bytes whatever
        // the type. A bad header ends the walk, while the entries handled before it stay counted
        // in *bytes_read.
        if (header.Type != NDIS_OBJECT_TYPE_DEFAULT || header.Revision < 1 || header.Size < kOffloadEntrySize)
            return NDIS_STATUS_INVALID_PARAMETER;
        const ULONG type = read32(entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadType));
        const ULONG id = read32(entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadId));
        switch (type) {
        case kOffloadArp:
            // The entry goes into the store first and the device is asked only when that worked,
            // so a full store never leads to an offload that HwGetProtocolOffload cannot return.
            result = HwStoreArpOffload(adapter, entry);
            if (result == NDIS_STATUS_SUCCESS)
                result = HwAddArpOffload(hw, id, entry + kParams);
            break;
        case kOffloadNs:
            result = HwStoreNsOffload(adapter, entry);
            if (result == NDIS_STATUS_SUCCESS)
                result = HwAddNsOffload(hw, id, entry + kParams);
            break;
        case kOffloadRekey:
            result = HwStoreRekeyOffload(adapter, entry);
            if (result == NDIS_STATUS_SUCCESS)
                result = HwWowAddGtkOffload(hw, id, entry);
            break;
        default:
            DbgPrintEx(0, 0, "(WOW) unsupported ProtocolOffload ID=0x%X\n", type);
            result = NDIS_STATUS_NOT_SUPPORTED;
            break;
        }
        // A refusal is told through an indication and then turned into success, so one unsupported
        // entry does not stop those after it. It still counts in *bytes_read below.
        if (result == NDIS_STATUS_NOT_SUPPORTED || result == kOffloadRefusedByDevice) {
            indicate_rejected(adapter, entry);
            result = NDIS_STATUS_SUCCESS;
        } else if (result != NDIS_STATUS_SUCCESS) {
            return result;
        }
        *bytes_read += kOffloadEntrySize;
        const ULONG next = read32(entry + offsetof(NDIS_PM_PROTOCOL_OFFLOAD, NextProtocolOffloadOffset));
        if (next == 0)
            return result;
        // The smallest valid next is the end of this entry: from offset 240 it is 480. The sum
        // cannot wrap, since the bounds test above already held offset + 240 to length.
        if (next < offset + kOffloadEntrySize) {
            *bytes_needed = next + kOffloadEntrySize;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        offset = next;
    }
}

NDIS_STATUS HwGetProtocolOffload(MP_ADAPTER* adapter, PVOID buffer, ULONG input_length, PULONG bytes_read)
{
    *bytes_read = 0;
    // The buffer carries the id in and the whole entry out, so it must have room for the entry
    // even though only four bytes are read.
    if (input_length < kOffloadEntrySize)
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    UCHAR* out = (UCHAR*)buffer;
    const ULONG id = read32(out);
    UCHAR entry[kOffloadEntrySize];
    // The request gives no type, so the stores are tried in turn, rekey first, and the first match
    // wins. An id used in two stores returns the rekey entry, or else the ARP one.
    NDIS_STATUS s = HwWowGetInfoByType(adapter, id, entry);
    if (s != NDIS_STATUS_SUCCESS)
        s = HwGetArpOffload(adapter, id, entry);
    if (s != NDIS_STATUS_SUCCESS)
        s = HwGetNsOffload(adapter, id, entry);
    if (s == NDIS_STATUS_SUCCESS) {
        std::memcpy(out, entry, kOffloadEntrySize);
        *bytes_read = kOffloadEntrySize;
    }
    // The local copy may hold the KCK and KEK, so it is wiped whether or not an entry was found.
    wipe(entry, sizeof entry);
    return s;
}

NDIS_STATUS HwWowRemoveOffload(MP_ADAPTER* adapter, ULONG id)
{
    // The search stops at the first store that held the id, in the order ARP, NS, rekey. The
    // returned status comes from the device alone, which is asked whether or not a stored entry
    // was freed.
    if (!release(adapter->ArpOffloads, 2, id) && !release(adapter->NsOffloads, 2, id))
        release(adapter->RekeyOffload, 1, id);
    KEL_HW* hw = adapter->Hw;
    return WOW_OP(hw, wow_remove_offload) && HwOps(hw)->wow_remove_offload(HwDev(hw), id) ? NDIS_STATUS_SUCCESS
                                                                                           : NDIS_STATUS_NOT_SUPPORTED;
}

void HwClearProtocolOffloads(MP_ADAPTER* adapter)
{
    // Zeroing whole slots also clears InUse, so this frees them along with the keys. Only the
    // adapter's store is emptied; no device operation is called.
    wipe(adapter->ArpOffloads, sizeof adapter->ArpOffloads);
    wipe(adapter->NsOffloads, sizeof adapter->NsOffloads);
    wipe(adapter->RekeyOffload, sizeof adapter->RekeyOffload);
}

/* ---- power-management parameters and capabilities --------------------------------------------- */

NDIS_STATUS HwQueryPmParameters(KEL_HW* hw, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed)
{
    *bytes_written = 0;
    *bytes_needed = 0;
    if (length < sizeof(NDIS_PM_PARAMETERS)) {
        *bytes_needed = sizeof(NDIS_PM_PARAMETERS);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_PM_PARAMETERS pm;
    NdisZeroMemory(&pm, sizeof pm);
    // The buffer must take the full structure, although the header declares the 16-byte first
    // revision: four bytes of header and three 32-bit words.
    pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
    if (!HwWowOffloadEnabled(hw)) {
        std::memcpy(buffer, &pm, sizeof pm);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    uint32_t patterns, offloads, events;
    get_timing(hw, &patterns, &offloads, &events);
    pm.EnabledWoLPacketPatterns = patterns;
    // An offload is reported only when the timing word has it set and the device has the
    // capability for it.
    if ((offloads & HW_WOW_OFFLOAD_REKEY) && cap_rekey(hw))
        pm.EnabledProtocolOffloads |= kPmOffloadRekey;
    if ((offloads & HW_WOW_OFFLOAD_ARP) && cap_arp(hw))
        pm.EnabledProtocolOffloads |= kPmOffloadArp;
    if ((offloads & HW_WOW_OFFLOAD_NS) && cap_ns(hw))
        pm.EnabledProtocolOffloads |= kPmOffloadNs;
    const ULONG word = WOW_OP(hw, wow_get_enable_word) ? HwOps(hw)->wow_get_enable_word(HwDev(hw)) : 0;
    // The wake patterns come from two sources, the timing word and the enable word, and are merged
    // here: with an enable word of 0xB both magic and bitmap are reported whatever the timing word
    // held.
    if (word & (kEnableMagic | kEnableMagicAlso))
        pm.EnabledWoLPacketPatterns |= kWolMagic;
    if (word & kEnablePattern)
        pm.EnabledWoLPacketPatterns |= kWolBitmap;
    std::memcpy(buffer, &pm, sizeof pm);
    *bytes_written = sizeof pm;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwSetPmParameters(KEL_HW* hw, PNDIS_PM_PARAMETERS parameters)
{
    const NDIS_OBJECT_HEADER& h = parameters->Header;
    if (h.Type != NDIS_OBJECT_TYPE_DEFAULT || h.Revision < 1 || h.Size < 8)
        return NDIS_STATUS_INVALID_DATA;
    if (!HwWowOffloadEnabled(hw))
        return NDIS_STATUS_NOT_SUPPORTED;
    const ULONG wol = parameters->EnabledWoLPacketPatterns;
    // The bitmap test comes last so that it wins: magic alone gives 0xA, bitmap with or without
    // magic gives 0xB, neither gives 0. The 0 is written too, which clears an earlier setting.
    ULONG word = 0;
    if (wol & kWolMagic)
        word = 0xA;
    if (wol & kWolBitmap)
        word = 0xB;
    if (WOW_OP(hw, wow_set_enable_word))
        HwOps(hw)->wow_set_enable_word(HwDev(hw), word);
    // A second-revision record carries the media-specific wake events the
    // caller wants; an older or shorter one keeps those enabled now.
    HW_WAKE_EVENT_RECORD enabled;
    // Kind 2 matters for the fallback below: HwQueryWakeEvents then reads the events enabled now,
    // where kind 1 would give the supported set and switch on everything the device can do.
    HwInitWakeEventRecord(&enabled, 2);
    if (h.Revision >= kPmParametersRevisionMedia && h.Size >= sizeof(NDIS_PM_PARAMETERS))
        enabled.MediaSpecificWakeUpEvents = parameters->MediaSpecificWakeUpEvents;
    else
        HwQueryWakeEvents(hw, &enabled);
    const ULONG offloads = parameters->EnabledProtocolOffloads;
    const ULONG device_offloads = ((offloads & kPmOffloadRekey) ? HW_WOW_OFFLOAD_REKEY : 0) |
                                  ((offloads & kPmOffloadArp) ? HW_WOW_OFFLOAD_ARP : 0) |
                                  ((offloads & kPmOffloadNs) ? HW_WOW_OFFLOAD_NS : 0);
    set_timing(hw, wol, device_offloads, events_to_device(enabled.MediaSpecificWakeUpEvents));
    return NDIS_STATUS_SUCCESS;
}

void HwInitWakeEventRecord(HW_WAKE_EVENT_RECORD* record, ULONG kind)
{
    NdisZeroMemory(record, sizeof *record);
    record->Header = {NDIS_OBJECT_TYPE_DEFAULT, 2, sizeof *record};
    record->Kind = kind;
}

void HwQueryWakeEvents(KEL_HW* hw, HW_WAKE_EVENT_RECORD* record)
{
    // Cleared before the capability test, so an incapable device and an unknown Kind both yield
    // empty masks.
    record->WakeUpEvents = 0;
    record->MediaSpecificWakeUpEvents = 0;
    if (!HwIsWowCapable(hw))
        return;
    // Kind 1 lists what the device supports. The base is 0x2; with rekey, 4-way and NLO all
    // present it becomes 0xF.
    if (record->Kind == 1) {
        record->WakeUpEvents = 0x2;
        ULONG media = 0x2;
        if (cap_rekey(hw))
            media |= 0x4;
        if (cap_4way(hw))
            media |= 0x8;
        if (nlo_enabled(hw))
            media |= 0x1;
        record->MediaSpecificWakeUpEvents = media;
    } else if (record->Kind == 2) {
        uint32_t patterns, offloads, events;
        get_timing(hw, &patterns, &offloads, &events);
        ULONG media = events_from_device(events);
        // A bit left in the device word is masked out when its capability is missing: events 0x60
        // read back as 0x6, and as 0x2 without the rekey capability.
        if (!cap_rekey(hw))
            media &= ~0x4u;
        if (!cap_4way(hw))
            media &= ~0x8u;
        record->MediaSpecificWakeUpEvents = media;
    }
}

void HwWowUpdateTiming(KEL_HW* hw, const HW_WAKE_EVENT_RECORD* record)
{
    if (record->Kind != 2)
        return;
    uint32_t patterns, offloads, events;
    get_timing(hw, &patterns, &offloads, &events);
    set_timing(hw, patterns, offloads, events_to_device(record->MediaSpecificWakeUpEvents));
}

void HwQueryPmCapabilities(KEL_HW* hw, PNDIS_PM_CAPABILITIES capabilities)
{
    NdisZeroMemory(capabilities, sizeof *capabilities);
    // Revision 1 is 52 bytes long: the header and twelve 32-bit words. When wake is off, this
    // header is all that is not zero.
    capabilities->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 52};
    if (!HwWowOffloadEnabled(hw))
        return;
    const bool capable = HwIsWowCapable(hw);
    const bool offload = HwWowOffloadSupported(hw);
    if (capable) {
        capabilities->SupportedWoLPacketPatterns = kWolBitmap | kWolMagic;
        // kNdis630 is major 6 in the high word and 0x1E, 30, in the low one, the layout
        // NdisGetVersion returns, so a plain comparison orders versions.
        if (offload && NdisGetVersion() >= kNdis630)
            capabilities->SupportedWoLPacketPatterns |= kWolPacketCapture;
    }
    // Stays 0 when the HAL cannot be asked, which leaves no patterns. Otherwise 8 slots give 5
    // patterns, and 16 give 16 with HwIsWowSupported and 13 without.
    uint32_t slots = 0;
    kel_dev* dev = HwDev(hw);
    if (dev && dev->sc_hal && dev->sc_hal->kh_get_capability)
        dev->sc_hal->kh_get_capability(dev->sc_hal, kCapPatternSlots, 0, &slots);
    // Three slots belong to the default patterns unless the chip has 16 or
    // more with offloads; fewer than three leave none.
    if (slots >= 16 && HwIsWowSupported(hw))
        capabilities->NumTotalWoLPatterns = slots;
    else
        capabilities->NumTotalWoLPatterns = slots > 3 ? slots - 3 : 0;
    capabilities->MaxWoLPatternSize = 256;
    capabilities->MaxWoLPatternOffset = 256;
    capabilities->MaxWoLPacketSaveBuffer = offload ? 128 : 0;
    if (capable) {
        if (cap_rekey(hw))
            capabilities->SupportedProtocolOffloads |= kPmOffloadRekey;
        if (cap_arp(hw))
            capabilities->SupportedProtocolOffloads |= kPmOffloadArp;
        if (cap_ns(hw))
            capabilities->SupportedProtocolOffloads |= kPmOffloadNs;
    }
    capabilities->NumArpOffloadIPv4Addresses =
        WOW_OP(hw, wow_return_2a) ? HwOps(hw)->wow_return_2a(HwDev(hw)) : 0;
    capabilities->NumNSOffloadIPv6Addresses =
        WOW_OP(hw, wow_return_2b) ? HwOps(hw)->wow_return_2b(HwDev(hw)) : 0;
    capabilities->MinMagicPacketWakeUp = kDeviceStateD3;
    capabilities->MinPatternWakeUp = kDeviceStateD3;
    capabilities->MinLinkChangeWakeUp = kDeviceStateD3;
    if (offload)
        capabilities->Flags |= 0x1;
}

void HwQueryPnpCapabilities(KEL_HW* hw, PNDIS_PNP_CAPABILITIES capabilities)
{
    NdisZeroMemory(capabilities, sizeof *capabilities);
    // 0 is the unspecified device state and means no wake support, so one value switches all three
    // fields.
    const ULONG state = HwWowOffloadEnabled(hw) ? kDeviceStateD3 : 0;
    capabilities->WakeUpMagicPacket = state;
    capabilities->WakeUpPattern = state;
    capabilities->WakeUpLinkChange = state;
}
