// The query handlers of the MAC and PHY attributes that read a vap
// parameter, the radio, the adapter's PHY tables or a constant; several
// answer only for some PHY types of the port's desired PHY.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_station.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Answers queries by writing a value into the caller's buffer and reporting sizes through *written
// and *needed. short_of clears both counts and tests the length; the 4-byte and 1-byte reply
// helpers add the write, and the phy_ helpers also test the port's desired PHY type. A value
// passed to a helper is worked out before the call, so the vap, radio or hardware is read even
// when the buffer turns out too short. Handlers with list answers clamp their counts and compute
// the sizes themselves.
constexpr NDIS_STATUS kNotAccepted = (NDIS_STATUS)0xC0010004;
constexpr ULONG kPhyOfdm = 4, kPhyHrDsss = 5, kPhyErp = 6, kPhyHt = 7;
constexpr ULONG kMaxRates = 36;

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

// Returns true when the caller must stop and return *out. *out is written only in that case, so
// callers may leave their status uninitialised until then; both counts are cleared either way.
bool short_of(ULONG length, ULONG size, NDIS_STATUS status, NDIS_STATUS* out, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length >= size)
        return false;
    *needed = size;
    *out = status;
    return true;
}

// short_status is a parameter because the attributes differ in the error they give for a short
// buffer: some answer INVALID_LENGTH, others BUFFER_OVERFLOW.
NDIS_STATUS u32_reply(PVOID buffer, ULONG length, PULONG written, PULONG needed, NDIS_STATUS short_status,
                      ULONG value)
{
    NDIS_STATUS s;
    if (short_of(length, 4, short_status, &s, written, needed))
        return s;
    Dot11PutU32(buffer, 0, value);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS byte_reply(PVOID buffer, ULONG length, PULONG written, PULONG needed, UCHAR value)
{
    NDIS_STATUS s;
    if (short_of(length, 1, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    *(UCHAR*)buffer = value;
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

// mask has one bit per PHY type, so bit(5) | bit(6) is 0x60 and matches types 5 and 6.
bool phy_in(MP_PORT* port, ULONG mask)
{
    const ULONG t = MpGetDesiredPhyType(port);
    // The range test guards the shift, which is undefined for 32 and above; such a type matches no
    // mask.
    return t < 32 && (mask & (1u << t));
}

// A 4-byte answer for some PHY types; 4 bytes are reported either way.
NDIS_STATUS phy_u32(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed, ULONG mask, ULONG value,
                    NDIS_STATUS other)
{
    NDIS_STATUS s;
    if (short_of(length, 4, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    *written = 4;
    // For another PHY the buffer is left untouched, though *written already says 4.
    if (!phy_in(port, mask))
        return other;
    Dot11PutU32(buffer, 0, value);
    return NDIS_STATUS_SUCCESS;
}

// Differs from phy_u32 on a PHY mismatch: *written stays 0 and the status is fixed as not
// supported.
NDIS_STATUS phy_byte(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed, ULONG mask, UCHAR value)
{
    *written = 0;
    *needed = 0;
    if (length < 1) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!phy_in(port, mask))
        return NDIS_STATUS_NOT_SUPPORTED;
    *(UCHAR*)buffer = value;
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

constexpr ULONG bit(ULONG t) { return 1u << t; }

}  // namespace

NDIS_STATUS MpQueryCurrentOperationMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 8, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    // The zero must go in before the port's call, so that it cannot wipe what that call writes at
    // the start of the buffer.
    Dot11PutU32(buffer, 0, 0);
    PortQueryOpModeCapability(port, buffer);
    *written = 8;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryOptionalCapability(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 8, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    // All 8 bytes are zeroed, so each capability flag in the record reads as absent.
    std::memset(buffer, 0, 8);
    *written = 8;
    return NDIS_STATUS_SUCCESS;
}

// No PCF: the current flags are the same zeros as the capability's.
NDIS_STATUS MpQueryCurrentOptionalCapability(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return MpQueryOptionalCapability(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryCfPollable(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Answers a constant 0 on each port.
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, 0);
}

NDIS_STATUS MpQueryRetryLimit(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The limit comes from the hardware layer, not from a vap parameter.
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, HwGetRetryLimit(port->Adapter->Hw));
}

NDIS_STATUS MpQueryLifetime(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, 512);
}

NDIS_STATUS MpQueryTempType(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, 1);
}

NDIS_STATUS MpQueryCurrentTxPowerLevel(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, port->Adapter->CurrentPowerLevel);
}

NDIS_STATUS MpQueryAnnounceWindow(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Parameter 5 is the id MpSetAnnounceWindow writes; the beacon, DTIM, RTS and fragmentation
    // queries below likewise share ids 0, 2, 8 and 9 with their set handlers, so a changed id must
    // change in both places.
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, wlan_vap_param_get(port->Vap, 5));
}

NDIS_STATUS MpQueryBeaconPeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_BUFFER_OVERFLOW, wlan_vap_param_get(port->Vap, 0));
}

NDIS_STATUS MpQueryDtimPeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_BUFFER_OVERFLOW, wlan_vap_param_get(port->Vap, 2));
}

NDIS_STATUS MpQueryRtsThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_BUFFER_OVERFLOW, wlan_vap_param_get(port->Vap, 8));
}

NDIS_STATUS MpQueryFragmentationThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_BUFFER_OVERFLOW, wlan_vap_param_get(port->Vap, 9));
}

NDIS_STATUS MpQueryRegDomain(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Reads back from the radio, not the vap, so ports on one radio report the same domain.
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_BUFFER_OVERFLOW,
                     ieee80211_get_regdomain(radio_of(port)));
}

NDIS_STATUS MpQueryDiversitySupport(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return u32_reply(buffer, length, written, needed, NDIS_STATUS_INVALID_LENGTH, HwGetCaps(port->Hw));
}

NDIS_STATUS MpQueryNicPowerState(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The software's view of the PHY state, narrowed to one byte; MpQueryHardwarePhyState reports
    // the hardware's.
    return byte_reply(buffer, length, written, needed, (UCHAR)HwGetSwPhystate(port->Hw));
}

NDIS_STATUS MpQueryHardwarePhyState(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return byte_reply(buffer, length, written, needed, (UCHAR)HwGetHwPhystate(port->Hw));
}

NDIS_STATUS MpQueryStationId(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 6, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    // Copies the vap's own address, so ports with different vaps can answer differently.
    std::memcpy(buffer, wlan_vap_get_macaddr(port->Vap), 6);
    *written = 6;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQuerySupportedPowerLevels(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    // 36 bytes hold the count and eight levels. That much is demanded even when the adapter has
    // fewer.
    if (short_of(length, 36, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    MP_ADAPTER* a = port->Adapter;
    // The clamp keeps the loop below within MP_MAX_POWER_LEVELS entries, whatever count the
    // adapter holds.
    const ULONG n = a->PowerLevelCount < MP_MAX_POWER_LEVELS ? a->PowerLevelCount : MP_MAX_POWER_LEVELS;
    Dot11PutU32(buffer, 0, n);
    // Levels follow the count from offset 4. With three of them, *written becomes 16, not the 36
    // bytes demanded.
    for (ULONG i = 0; i < n; i++)
        Dot11PutU32(buffer, 4 + 4 * i, a->PowerLevels[i]);
    *written = n * 4 + 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryOperationalRateSet(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    // The answer has a fixed size of 132 bytes however few rates there are.
    if (short_of(length, 132, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    UCHAR* b = (UCHAR*)buffer;
    // Zeroing first keeps stale caller data out of the bytes after the last rate, as all 132 are
    // reported written.
    std::memset(b, 0, 132);
    uint32_t count = 0;
    // Rates land behind the 4-byte count, at most 36 of them. The status is kept and returned at
    // the end, so a failure still comes with a filled-in record.
    s = (NDIS_STATUS)wlan_get_desired_rates(port->Vap, wlan_vap_get_desired_phymode(port->Vap), b + 4, kMaxRates,
                                            &count);
    // The clamp bounds the loop below should the reported count exceed what was asked for.
    if (count > kMaxRates)
        count = kMaxRates;
    // In 802.11 rate bytes the top bit marks a basic rate and the low seven bits hold the rate.
    // Clearing it turns 0x8C into 0x0C, that is 12 units of 500 kb/s, or 6 Mb/s.
    for (uint32_t i = 0; i < count; i++)
        b[4 + i] &= 0x7F;
    Dot11PutU32(b, 0, count);
    *written = 132;
    return s;
}

NDIS_STATUS MpQuerySupportedDataRates(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    // 510 bytes are two tables of 255 rate bytes each, with no count in front.
    if (short_of(length, 510, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    UCHAR* b = (UCHAR*)buffer;
    std::memset(b, 0, 510);
    uint32_t count = 0;
    // Reads the rates the radio offers for the desired phy mode, while MpQueryOperationalRateSet
    // reads those set on the vap.
    s = (NDIS_STATUS)ieee80211_ic_get_mode_rates(radio_of(port), wlan_vap_get_desired_phymode(port->Vap), b, kMaxRates,
                                                 &count);
    if (count > kMaxRates)
        count = kMaxRates;
    // Drops the basic-rate mark here too, leaving plain rate values.
    for (uint32_t i = 0; i < count; i++)
        b[i] &= 0x7F;
    // The second table repeats the first. The copy has to follow the masking, or the two halves
    // would differ; they do not overlap.
    std::memcpy(b + 255, b, 255);
    *written = 510;
    return s;
}

NDIS_STATUS MpQueryCcaMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return phy_u32(port, buffer, length, written, needed, bit(kPhyOfdm) | bit(kPhyHrDsss) | bit(kPhyErp), 4,
                   NDIS_STATUS_NOT_SUPPORTED);
}

NDIS_STATUS MpQueryCurrentCcaMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The current mode is the supported one, with the same PHY types and status.
    return MpQueryCcaMode(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryEdThreshold(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // -65 travels as its unsigned two's-complement form, 0xFFFFFFBF, and the reader has to take it
    // as signed.
    return phy_u32(port, buffer, length, written, needed, bit(kPhyHrDsss) | bit(kPhyErp), (ULONG)-65,
                   NDIS_STATUS_NOT_SUPPORTED);
}

NDIS_STATUS MpQueryFrequencyBands(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // A PHY other than OFDM gets INVALID_DATA here, where the two threshold and CCA queries answer
    // NOT_SUPPORTED.
    return phy_u32(port, buffer, length, written, needed, bit(kPhyOfdm), 7, NDIS_STATUS_INVALID_DATA);
}

NDIS_STATUS MpQueryShortPreambleImplemented(MP_PORT* port, PVOID buffer, ULONG length, PULONG written,
                                            PULONG needed)
{
    // The feature is asked of the radio; the answer is forced to 0 or 1, whatever non-zero value
    // the query returns.
    return phy_byte(port, buffer, length, written, needed, bit(kPhyHrDsss) | bit(kPhyErp),
                    wlan_vap_feature_query(radio_of(port), 1) ? 1 : 0);
}

NDIS_STATUS MpQueryPbccOption(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return phy_byte(port, buffer, length, written, needed, bit(kPhyHrDsss) | bit(kPhyErp), 0);
}

NDIS_STATUS MpQueryErpOption(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return phy_byte(port, buffer, length, written, needed, bit(kPhyErp), 0);
}

NDIS_STATUS MpQueryShortSlotImplemented(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Tells whether the radio has the feature; MpQueryShortSlotEnabled reads the vap's present
    // setting.
    return phy_byte(port, buffer, length, written, needed, bit(kPhyErp), wlan_vap_feature_query(radio_of(port), 0) ? 1 : 0);
}

NDIS_STATUS MpQueryShortSlotEnabled(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return phy_byte(port, buffer, length, written, needed, bit(kPhyErp), wlan_vap_param_get(port->Vap, 6) ? 1 : 0);
}

NDIS_STATUS MpQueryOfdmFrequencyList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    // 12 bytes are the two counts and one frequency, the smallest useful answer.
    if (short_of(length, 12, NDIS_STATUS_INVALID_LENGTH, &s, written, needed))
        return s;
    if (!phy_in(port, bit(kPhyOfdm) | bit(kPhyHt))) {
        *needed = 12;
        return NDIS_STATUS_INVALID_DATA;
    }
    const ieee80211_radio* ic = radio_of(port);
    // The two counts take two of the 4-byte words: 20 bytes leave room for 3 frequencies. The
    // minimum of 12 keeps this from wrapping.
    const ULONG capacity = length / 4 - 2;
    ULONG stored = 0, counted = 0;
    // A negative channel count is treated as an empty list.
    const int32_t n = ic->ic_nchans < 0 ? 0 : ic->ic_nchans;
    for (int32_t i = 0; i < n && i <= IEEE80211_CHAN_MAX; i++) {
        bool seen = false;
        // Channel entries can share a frequency, so an entry is skipped if an earlier one already
        // has it; the first occurrence is kept, in table order.
        for (int32_t j = 0; j < i && !seen; j++)
            seen = ic->ic_channels[j].ic_freq == ic->ic_channels[i].ic_freq;
        if (seen)
            continue;
        // Counting goes on after the buffer is full, so the caller learns the whole size. With 5
        // distinct frequencies and 20 bytes, stored is 3 and counted 5, giving *written 20 and
        // *needed 28, and the status is still success.
        counted++;
        if (stored < capacity)
            Dot11PutU32(buffer, 8 + 4 * stored++, ic->ic_channels[i].ic_freq);
    }
    Dot11PutU32(buffer, 0, stored);
    Dot11PutU32(buffer, 4, counted);
    *written = stored * 4 + 8;
    *needed = counted * 4 + 8;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDesiredPhyList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 16, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    auto* list = (DOT11_LIST_HEADER*)buffer;
    Dot11PutHeader(list, 1, 16);
    // Both counts are cleared before the vap is asked, so a failure never leaves the caller's old
    // numbers in the header.
    list->uNumOfEntries = list->uTotalNumOfEntries = 0;
    uint32_t modes[MP_MAX_PHYS];
    uint16_t count = 0;
    s = (NDIS_STATUS)wlan_get_desired_phymodes(port->Vap, modes, &count, MP_MAX_PHYS);
    // The vap's count is clamped to the local array, which bounds the reads from modes below.
    const ULONG total = count > MP_MAX_PHYS ? MP_MAX_PHYS : count;
    list->uTotalNumOfEntries = total;
    *needed = total * 4 + DOT11_LIST_HEAD;
    // On failure only the list header is reported as written.
    if (s != NDIS_STATUS_SUCCESS) {
        *written = DOT11_LIST_HEAD;
        return s;
    }
    // Only what the buffer holds is written.
    const ULONG room = (length - DOT11_LIST_HEAD) / 4;
    // With three modes and room for two, two are stored, the header says 2 of 3, *needed covers
    // all three and the status is BUFFER_OVERFLOW, so the caller can retry with a larger buffer.
    const ULONG stored = total < room ? total : room;
    MP_ADAPTER* a = port->Adapter;
    // The vap keeps phy modes while the caller expects PHY ids, so each mode is mapped back. The
    // bound protects the table index; a mode outside it is reported as 0xFFFFFFFF.
    for (ULONG i = 0; i < stored; i++)
        Dot11PutU32(list, DOT11_LIST_HEAD + 4 * i, modes[i] < MP_MAX_PHYS ? a->PhyOfPhyMode[modes[i]] : 0xFFFFFFFF);
    list->uNumOfEntries = stored;
    *written = stored * 4 + DOT11_LIST_HEAD;
    return stored < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// Whether the radio can run 802.11d at all; whether it does is the enabled
// query's answer.
NDIS_STATUS MpQueryDot11MultiDomainCapabilityImplemented(MP_PORT* port, PVOID buffer, ULONG length, PULONG written,
                                                         PULONG needed)
{
    return byte_reply(buffer, length, written, needed, wlan_vap_feature_query(radio_of(port), 2) ? 1 : 0);
}

NDIS_STATUS MpQueryMultiDomainEnabled(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 1, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    // Without the radio's feature 2 the query is refused rather than answered with 0, and nothing
    // is written.
    if (!wlan_vap_feature_query(radio_of(port), 2))
        return kNotAccepted;
    *(UCHAR*)buffer = wlan_vap_param_get(port->Vap, 17) ? 1 : 0;
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryDesiredCountryString(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 3, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    // The code is fetched into a zeroed local of 4 bytes and only 3 are copied out, so a caller's
    // buffer of exactly 3 bytes is not overrun.
    char code[4] = {};
    s = (NDIS_STATUS)ieee80211_get_country_code(radio_of(port), code);
    std::memcpy(buffer, code, 3);
    *written = 3;
    // The radio's status is returned as it came, with 3 bytes reported even if it is an error.
    return s;
}

NDIS_STATUS MpQuerySupportedCountryStrings(MP_PORT*, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    NDIS_STATUS s;
    if (short_of(length, 12, NDIS_STATUS_BUFFER_OVERFLOW, &s, written, needed))
        return s;
    Dot11PutHeader(buffer, 1, 16);
    return NDIS_STATUS_NOT_SUPPORTED;
}
