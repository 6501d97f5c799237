// The extended-station and virtual Wi-Fi parts of the native 802.11
// attributes, and the authentication/cipher pairs the station offers by the
// chip's ciphers, the BSS type and the 802.11r setting.
#include "ndis/extsta/sta_attributes.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
// NdisGetVersion puts the major version in the high word and the minor in the low one, so 0x1E is
// minor 30 and a plain >= compares versions in order.
constexpr ULONG kNdis630 = 0x6001E;
// The longest list built here is the infrastructure multicast one with every capability present: 1
// open pair, 16 for WEP, 7 for TKIP, 6 for CCMP, then RSNA_PSK/CCMP and WAPI_PSK/SMS4, 32 in all.
// Recount when adding pairs, because Pairs::add drops what exceeds the limit.
constexpr ULONG kMaxPairs = 40;

constexpr ULONG OPEN = 1, SHARED = 2, WPA = 3, WPA_PSK = 4, RSNA = 6, RSNA_PSK = 7, CCX = 0x80000001,
                WAPI_PSK = 0x80000002, FT_1X = 0x80000007, FT_PSK = 0x80000008;
constexpr ULONG NONE = 0, WEP40 = 1, TKIP = 2, CCMP = 4, WEP104 = 5, BIP = 6, WEP = 257, CCX_CCMP = 0x80000001,
                CCX_TKIP = 0x80000002, SMS4 = 0x80000003;

const ULONG kWep40Wep104Wep[] = {WEP40, WEP104, WEP};
const ULONG kWpaWpaPskRsnaRsnaPskCcx[] = {WPA, WPA_PSK, RSNA, RSNA_PSK, CCX};
const ULONG kWpaWpaPskRsnaCcx[] = {WPA, WPA_PSK, RSNA, CCX};
const ULONG kWep40Wep104[] = {WEP40, WEP104};
const ULONG kTkipCcmp[] = {TKIP, CCMP};
const ULONG kWpaWpaPskRsna[] = {WPA, WPA_PSK, RSNA};
const ULONG kWpaWpaPskRsnaRsnaPsk[] = {WPA, WPA_PSK, RSNA, RSNA_PSK};

struct Pairs {
    STA_AUTH_CIPHER_PAIR p[kMaxPairs];
    ULONG n = 0;
    // A full list ignores further pairs without telling the caller, so n never passes kMaxPairs
    // and the array is never overrun.
    void add(ULONG auth, ULONG cipher)
    {
        if (n < kMaxPairs)
            p[n++] = {auth, cipher};
    }
};

struct Chip {
    bool wep, tkip, aes, wapi, infra, ft;
};

// Takes a fresh snapshot for each list. The infra flag comes from the port's configuration and not
// from the hardware, which is what lets StaBuildAttributes get both kinds of list by switching
// DesiredBssType. With no device handle, ft is simply false.
Chip chip_of(MP_PORT* port)
{
    KEL_HW* hw = port->Hw;
    const auto* ic = (const ieee80211_radio*)port->DeviceHandle;
    return {HwIsWepSupported(hw) != 0, HwIsTkipSupported(hw) != 0, HwIsAesCcmSupported(hw) != 0,
            HwIsWapiSupported(hw) != 0, StaOf(port)->Config.DesiredBssType == STA_BSS_TYPE_INFRASTRUCTURE,
            ic && ic->ic_mobility_domain};
}

// With every capability present this gives 26 pairs for infrastructure. An ad hoc port gets 6:
// OPEN with no cipher, OPEN with the three WEP forms, RSNA_PSK/CCMP and WAPI_PSK/SMS4.
void unicast_pairs(MP_PORT* port, Pairs& out)
{
    const Chip c = chip_of(port);
    out.add(OPEN, NONE);
    if (c.wep)
        for (ULONG wep : kWep40Wep104Wep) {
            out.add(OPEN, wep);
            if (c.infra)
                out.add(SHARED, wep);
        }
    if (c.tkip && c.infra) {
        for (ULONG auth : kWpaWpaPskRsnaRsnaPskCcx)
            out.add(auth, TKIP);
        out.add(RSNA, CCX_TKIP);
        out.add(CCX, CCX_TKIP);
        if (c.ft) {
            out.add(FT_1X, TKIP);
            out.add(FT_PSK, TKIP);
        }
    }
    // RSNA_PSK is left out of this array because the step after the block adds it for both BSS
    // types; using the five-entry array here would list RSNA_PSK/CCMP twice on infrastructure.
    if (c.aes && c.infra) {
        for (ULONG auth : kWpaWpaPskRsnaCcx)
            out.add(auth, CCMP);
        out.add(RSNA, CCX_CCMP);
        out.add(CCX, CCX_CCMP);
        if (c.ft) {
            out.add(FT_1X, CCMP);
            out.add(FT_PSK, CCMP);
        }
    }
    if (c.aes)
        out.add(RSNA_PSK, CCMP);
    if (c.wapi)
        out.add(WAPI_PSK, SMS4);
}

// Differs from the unicast list in that the group cipher may be weaker than the pairwise one. An
// ad hoc port with every capability again gets 6 pairs, an infrastructure port 32.
void multicast_pairs(MP_PORT* port, Pairs& out)
{
    const Chip c = chip_of(port);
    out.add(OPEN, NONE);
    if (c.wep) {
        for (ULONG wep : kWep40Wep104) {
            out.add(OPEN, wep);
            if (c.infra)
                out.add(SHARED, wep);
            // A mixed network can protect its group traffic with WEP while stations use TKIP or
            // CCMP pairwise, so the WPA family is paired with WEP here, provided the chip has one
            // of those two pairwise ciphers.
            if (c.infra && (c.tkip || c.aes))
                for (ULONG auth : kWpaWpaPskRsnaRsnaPskCcx)
                    out.add(auth, wep);
        }
        // The generic WEP identifier stays outside the loop so that it is paired with OPEN and
        // SHARED but not with the WPA family.
        out.add(OPEN, WEP);
        if (c.infra)
            out.add(SHARED, WEP);
    }
    for (ULONG cipher : kTkipCcmp) {
        if (!c.infra || !(cipher == TKIP ? c.tkip : c.aes))
            continue;
        for (ULONG auth : kWpaWpaPskRsna)
            out.add(auth, cipher);
        // RSNA_PSK is added here for TKIP alone; its CCMP pair follows the loop, where ad hoc
        // ports receive it too.
        if (cipher == TKIP)
            out.add(RSNA_PSK, TKIP);
        out.add(CCX, cipher);
        if (c.ft) {
            out.add(FT_1X, cipher);
            out.add(FT_PSK, cipher);
        }
    }
    if (c.aes)
        out.add(RSNA_PSK, CCMP);
    if (c.wapi)
        out.add(WAPI_PSK, SMS4);
}

// Gives the same four pairs whatever the port supports. The check for management frame protection
// is left to the caller, as StaBuildAttributes does it.
void mgmt_pairs(MP_PORT*, Pairs& out)
{
    for (ULONG auth : kWpaWpaPskRsnaRsnaPsk)
        out.add(auth, BIP);
}

// Entries 0 and the total; the pairs from offset 12 when they fit.
NDIS_STATUS write_pairs(const Pairs& pairs, PVOID list, ULONG length)
{
    auto* l = (DOT11_LIST_HEADER*)list;
    // Both counts are written before the length is looked at, so the caller must provide at least
    // the list header even when it only wants the total.
    l->uNumOfEntries = 0;
    l->uTotalNumOfEntries = pairs.n;
    // The header is compared first so that the unsigned subtraction cannot wrap. With 20 bytes
    // there is room for (20 - 12) / 8 = 1 pair, so a list of 6 returns overflow with a total of 6
    // and no pairs copied.
    if (length < DOT11_LIST_HEAD || (length - DOT11_LIST_HEAD) / sizeof(STA_AUTH_CIPHER_PAIR) < pairs.n)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memcpy((UCHAR*)list + DOT11_LIST_HEAD, pairs.p, pairs.n * sizeof(STA_AUTH_CIPHER_PAIR));
    l->uNumOfEntries = pairs.n;
    return NDIS_STATUS_SUCCESS;
}

typedef NDIS_STATUS (*PairBuilder)(MP_PORT*, PVOID, ULONG);

// Slot 0 of the port list serves as the adapter's default port; the result is null for a null
// adapter or an empty slot.
MP_PORT* default_port(MP_ADAPTER* adapter) { return adapter ? adapter->PortList[0] : nullptr; }

}  // namespace

NDIS_STATUS Sta11GetUnicastAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length)
{
    Pairs pairs;
    unicast_pairs(port, pairs);
    return write_pairs(pairs, list, length);
}

NDIS_STATUS Sta11GetMulticastAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length)
{
    Pairs pairs;
    multicast_pairs(port, pairs);
    return write_pairs(pairs, list, length);
}

NDIS_STATUS Sta11GetMgmtAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length)
{
    Pairs pairs;
    mgmt_pairs(port, pairs);
    return write_pairs(pairs, list, length);
}

// Calls the builder twice, first to learn the total and then to fill a block of the exact size. On
// success the caller owns the array and releases it with kdl_os_mem_free_tracked; on failure it is
// left with a null array and a zero count.
NDIS_STATUS StaBuildAlgoPairList(MP_PORT* port, PairBuilder builder, STA_AUTH_CIPHER_PAIR** array, PULONG count)
{
    *array = nullptr;
    *count = 0;
    // Room for the list header and one pair. Overflow is the expected answer for a longer list and
    // still delivers the total.
    UCHAR scratch[20] = {};
    NDIS_STATUS s = builder(port, scratch, sizeof scratch);
    if (s != NDIS_STATUS_SUCCESS && s != NDIS_STATUS_BUFFER_OVERFLOW)
        return s;
    const ULONG total = ((DOT11_LIST_HEADER*)scratch)->uTotalNumOfEntries;
    if (total > kMaxPairs)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // For 32 pairs this is 12 + 32 * 8 = 268 bytes, just what write_pairs asks for on the second
    // call.
    const ULONG size = DOT11_LIST_HEAD + total * (ULONG)sizeof(STA_AUTH_CIPHER_PAIR);
    auto* block = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority,
                                                   __FILE__, __LINE__, 0);
    if (!block)
        return NDIS_STATUS_RESOURCES;
    s = builder(port, block, size);
    if (s != NDIS_STATUS_SUCCESS) {
        kdl_os_mem_free_tracked(block);
        return s;
    }
    const ULONG written = ((DOT11_LIST_HEADER*)block)->uNumOfEntries;
    // The pairs move down over the list header so that the returned array starts at the allocation
    // itself and can be freed through the same pointer. Source and destination overlap, hence
    // memmove.
    std::memmove(block, block + DOT11_LIST_HEAD, written * sizeof(STA_AUTH_CIPHER_PAIR));
    *array = (STA_AUTH_CIPHER_PAIR*)block;
    *count = written;
    return NDIS_STATUS_SUCCESS;
}

// Fills ten consecutive ULONGs behind the 4-byte object header and leaves the header to the
// caller. StaBuildAttributes passes its whole STA_EXTSTA_ATTRIBUTES, so the fields from
// uScanSSIDListSize to uMaxNumPerSTADefaultKeyTables must keep this order.
NDIS_STATUS Sta11GetKeyAttributes(MP_PORT* port, PVOID capability)
{
    auto* v = (ULONG*)((UCHAR*)capability + sizeof(NDIS_OBJECT_HEADER));
    KEL_HW* hw = port->Hw;
    v[0] = 20;   // scan SSID list
    v[1] = 8;    // desired BSSID list
    v[2] = 1;    // desired SSID list
    v[3] = 4;    // excluded MAC addresses
    v[4] = 4;    // privacy exemptions
    v[5] = HwGetKeyMappingTableSize(hw);
    v[6] = HwGetDefaultKeyCount(hw);
    // 13 bytes is the key length of WEP-104 (104 / 8).
    v[7] = HwIsWepSupported(hw) ? 13 : 0;
    v[8] = 3;    // PMKID cache
    v[9] = wlan_vap_param_get(port->Vap, 21);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryDataRateMappingTable(MP_PORT*, PVOID table, ULONG length)
{
    // Rates in units of 500 kbit/s: 2 is 1 Mbit/s, 11 is 5.5 Mbit/s and 108 is 54 Mbit/s.
    static const UCHAR kRates[STA_DATA_RATE_ENTRIES] = {2,  4,  6,  9,  11, 12, 18, 22, 24,
                                                         36, 44, 48, 54, 66, 72, 96, 108};
    UCHAR* b = (UCHAR*)table;
    // The count goes out before the length check, so the table must hold at least 8 bytes.
    Dot11PutU32(b, 4, STA_DATA_RATE_ENTRIES);
    if (length < 8 + 4 * STA_DATA_RATE_ENTRIES)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < STA_DATA_RATE_ENTRIES; i++) {
        UCHAR* e = b + 8 + 4 * i;
        // The rate serves as its own index. The value is a 16-bit little-endian number in bytes 2
        // and 3, and its high byte is zero as no rate here exceeds 255.
        e[0] = kRates[i];
        e[1] = 0;
        e[2] = kRates[i];
        e[3] = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    MP_PORT* port = default_port(adapter);
    if (!port)
        return NDIS_STATUS_FAILURE;
    const ULONG version = NdisGetVersion();
    auto* x = (STA_EXTSTA_ATTRIBUTES*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_EXTSTA_ATTRIBUTES),
                                                              kTagRtlS, NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!x)
        return NDIS_STATUS_RESOURCES;
    // Zeroing makes every list pointer null, which StaFreeAttributes relies on to skip lists that
    // were not built.
    std::memset(x, 0, sizeof *x);
    // Attached before the lists are built: if one of them fails, the partial result stays
    // reachable and StaFreeAttributes can release it.
    attributes->ExtStaAttributes = x;
    x->Header.Type = DOT11_OBJECT_TYPE;
    x->Header.Revision = version >= kNdis630 ? 3 : 1;
    x->Header.Size = sizeof *x;
    Sta11GetKeyAttributes(port, x);
    x->bStrictlyOrderedServiceClassImplemented = 0;
    x->ucSupportedQoSProtocolFlags = wlan_vap_feature_query((wlan_dev_t)port->DeviceHandle, 3) ? 1 : 0;
    x->bSafeModeImplemented = 1;
    if (version >= kNdis630) {
        x->bAutoPowerSaveMode = 1;
        x->uMaxNetworkOffloadListSize = 128;
    }

    // The lists of both BSS types, each built for that type.
    STA_CONFIG& config = StaOf(port)->Config;
    // The pair builders read the BSS type from the configuration, so it is switched for each set
    // and put back at the end. The steps chain on the status instead of returning early; a return
    // before the restore would leave the port with the wrong type.
    const ULONG saved = config.DesiredBssType;
    config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    NDIS_STATUS s = StaBuildAlgoPairList(port, Sta11GetUnicastAlgorithmPairs, &x->pInfraSupportedUcastAlgoPairs,
                                         &x->uInfraNumSupportedUcastAlgoPairs);
    if (s == NDIS_STATUS_SUCCESS)
        s = StaBuildAlgoPairList(port, Sta11GetMulticastAlgorithmPairs, &x->pInfraSupportedMcastAlgoPairs,
                                 &x->uInfraNumSupportedMcastAlgoPairs);
    if (s == NDIS_STATUS_SUCCESS && version >= kNdis630 && HwIsMfpSupported(port->Hw)) {
        x->bMFPCapable = 1;
        s = StaBuildAlgoPairList(port, Sta11GetMgmtAlgorithmPairs, &x->pInfraSupportedMcastMgmtAlgoPairs,
                                 &x->uInfraNumSupportedMcastMgmtAlgoPairs);
    }
    config.DesiredBssType = STA_BSS_TYPE_INDEPENDENT;
    if (s == NDIS_STATUS_SUCCESS)
        s = StaBuildAlgoPairList(port, Sta11GetUnicastAlgorithmPairs, &x->pAdhocSupportedUcastAlgoPairs,
                                 &x->uAdhocNumSupportedUcastAlgoPairs);
    if (s == NDIS_STATUS_SUCCESS)
        s = StaBuildAlgoPairList(port, Sta11GetMulticastAlgorithmPairs, &x->pAdhocSupportedMcastAlgoPairs,
                                 &x->uAdhocNumSupportedMcastAlgoPairs);
    config.DesiredBssType = saved;
    return s;
}

void StaFreeAttributes(MP_ADAPTER*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    auto* x = (STA_EXTSTA_ATTRIBUTES*)attributes->ExtStaAttributes;
    if (!x)
        return;
    void* lists[] = {x->pSupportedCountryOrRegionStrings, x->pInfraSupportedUcastAlgoPairs,
                     x->pInfraSupportedMcastAlgoPairs,    x->pAdhocSupportedUcastAlgoPairs,
                     x->pAdhocSupportedMcastAlgoPairs,    x->pInfraSupportedMcastMgmtAlgoPairs};
    // The lists go before the structure that holds their pointers.
    for (void* list : lists)
        if (list)
            kdl_os_mem_free_tracked(list);
    kdl_os_mem_free_tracked(x);
    // Clearing the pointer turns a second call into a no-op.
    attributes->ExtStaAttributes = nullptr;
}

NDIS_STATUS MpBuildVWifiAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    const bool rev3 = NdisGetVersion() >= kNdis630;
    // The newer combination record has one more 32-bit word. With the 8 bytes of header and count
    // in front, the allocation is 32 or 28 bytes.
    const ULONG combination = rev3 ? 24 : 20;
    auto* v = (UCHAR*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, combination + 8, kTagKelM,
                                               NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!v)
        return NDIS_STATUS_RESOURCES;
    attributes->VWiFiAttributes = v;
    std::memset(v, 0, combination + 8);
    Dot11PutHeader(v, 1, 24);
    // One combination record follows.
    Dot11PutU32(v, 4, 1);
    UCHAR* c = v + 8;
    Dot11PutHeader(c, rev3 ? 3 : 2, (USHORT)combination);
    Dot11PutU32(c, 4, 1);    // infrastructure
    Dot11PutU32(c, 8, 0);    // ad hoc
    Dot11PutU32(c, 12, 1);   // soft AP
    Dot11PutU32(c, 16, adapter->FeatureF5 ? 1 : 0);
    // This word exists only in the 24-byte record; in the shorter form it would land beyond the
    // allocation.
    if (rev3)
        Dot11PutU32(c, 20, wlan_get_device_param((wlan_dev_t)adapter->Hw, 22) ? 2 : 0);
    return NDIS_STATUS_SUCCESS;
}

void MpFreeVWifiAttributes(MP_ADAPTER*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    if (attributes->VWiFiAttributes)
        kdl_os_mem_free_tracked(attributes->VWiFiAttributes);
    attributes->VWiFiAttributes = nullptr;
}
