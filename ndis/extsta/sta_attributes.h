// The station's parts of the native 802.11 attributes (extended station and
// virtual Wi-Fi), the authentication/cipher pair lists behind them and
// their OIDs, and the CCX state the hang checks read.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;

// DOT11_AUTH_CIPHER_PAIR.
typedef struct _STA_AUTH_CIPHER_PAIR {
    ULONG AuthAlgoId;
    ULONG CipherAlgoId;
} STA_AUTH_CIPHER_PAIR;

// DOT11_EXTSTA_ATTRIBUTES as the station builds it (152 bytes in every revision).
typedef struct _STA_EXTSTA_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG uScanSSIDListSize;
    ULONG uDesiredBSSIDListSize;
    ULONG uDesiredSSIDListSize;
    ULONG uExcludedMacAddressListSize;
    ULONG uPrivacyExemptionListSize;
    ULONG uKeyMappingTableSize;
    ULONG uDefaultKeyTableSize;
    ULONG uWEPKeyValueMaxLength;
    ULONG uPMKIDCacheSize;
    ULONG uMaxNumPerSTADefaultKeyTables;
    UCHAR bStrictlyOrderedServiceClassImplemented;
    UCHAR ucSupportedQoSProtocolFlags;
    UCHAR bSafeModeImplemented;
    ULONG uNumSupportedCountryOrRegionStrings;
    PVOID pSupportedCountryOrRegionStrings;
    ULONG uInfraNumSupportedUcastAlgoPairs;
    STA_AUTH_CIPHER_PAIR* pInfraSupportedUcastAlgoPairs;
    ULONG uInfraNumSupportedMcastAlgoPairs;
    STA_AUTH_CIPHER_PAIR* pInfraSupportedMcastAlgoPairs;
    ULONG uAdhocNumSupportedUcastAlgoPairs;
    STA_AUTH_CIPHER_PAIR* pAdhocSupportedUcastAlgoPairs;
    ULONG uAdhocNumSupportedMcastAlgoPairs;
    STA_AUTH_CIPHER_PAIR* pAdhocSupportedMcastAlgoPairs;
    UCHAR bAutoPowerSaveMode;
    ULONG uMaxNetworkOffloadListSize;
    UCHAR bMFPCapable;
    ULONG uInfraNumSupportedMcastMgmtAlgoPairs;
    STA_AUTH_CIPHER_PAIR* pInfraSupportedMcastMgmtAlgoPairs;
} STA_EXTSTA_ATTRIBUTES;
static_assert(sizeof(STA_EXTSTA_ATTRIBUTES) == 152, "the extended-station attributes are 152 bytes");

constexpr ULONG STA_DATA_RATE_ENTRIES = 17;
constexpr ULONG STA_EXTSTA_CAPABILITY_SIZE = 44;

// The pair lists of the port's desired BSS type into a DOT11_AUTH_CIPHER_PAIR_LIST:
// the total always, the pairs when they fit (else 0x80000005).
NDIS_STATUS Sta11GetUnicastAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length);
NDIS_STATUS Sta11GetMulticastAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length);
NDIS_STATUS Sta11GetMgmtAlgorithmPairs(MP_PORT* port, PVOID list, ULONG length);
// A pair array of its own allocation ('RtlS') and its entries.
NDIS_STATUS StaBuildAlgoPairList(MP_PORT* port, NDIS_STATUS (*builder)(MP_PORT*, PVOID, ULONG),
                                 STA_AUTH_CIPHER_PAIR** array, PULONG count);
// The ten values of DOT11_EXTSTA_CAPABILITY after its header.
NDIS_STATUS Sta11GetKeyAttributes(MP_PORT* port, PVOID capability);
// The count at offset 4, the 17 entries from offset 8 when 76 bytes fit.
NDIS_STATUS Sta11QueryDataRateMappingTable(MP_PORT* port, PVOID table, ULONG length);

// Fill (allocating) and free the extended-station and virtual Wi-Fi parts;
// the frees accept parts never built.
NDIS_STATUS StaBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void StaFreeAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
NDIS_STATUS MpBuildVWifiAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
void MpFreeVWifiAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes);
// True while the CCX layer is active on the port.
BOOLEAN StaCcxIsActive(MP_PORT* port);
