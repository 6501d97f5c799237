// The security OIDs of any port: default and key-mapping keys, the default
// key index, the enabled cipher and authentication algorithms, exclude
// unencrypted, the privacy exemption list and management-frame protection,
// translated between the NDIS numbering and the protocol layer's; and the
// desired SSID and BSSID lists of the port configuration OIDs.
#pragma once

#include "ndis/mp_dot11_records.h"
#include "ndis/port_main.h"

// ---- numbering ---------------------------------------------------------------------------------
// The NDIS value of a protocol cipher id (WEP by key length: 5, 13, other).
ULONG PortCipherToDot11(ULONG cipher, ULONG key_length);
// 0 and *cipher, or 0xC0010015 for a value without a protocol cipher.
NDIS_STATUS PortDot11ToCipher(ULONG algorithm, PULONG cipher);
ULONG PortGetAuthAlgorithm(MP_PORT* port);
ULONG PortGetCipherAlgorithm(MP_PORT* port);

// ---- keys ----------------------------------------------------------------------------------------
// `length` is the bytes of the record the caller checked (header and key).
NDIS_STATUS PortSetDefaultKey(MP_PORT* port, const DOT11_CIPHER_DEFAULT_KEY_VALUE* key, ULONG length);
NDIS_STATUS PortSetDefaultKeyId(MP_PORT* port, ULONG index);
NDIS_STATUS PortQueryDefaultKeyId(MP_PORT* port, PULONG index);
NDIS_STATUS PortSetKeyMappingKeys(MP_PORT* port, const UCHAR* entries, ULONG length);

// ---- algorithms ----------------------------------------------------------------------------------
NDIS_STATUS PortSetMulticastCipherList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
NDIS_STATUS PortSetUnicastCipherAlgorithm(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
// The queries fill the counts and entries of a list whose header the caller wrote.
NDIS_STATUS PortQueryMulticastCiphers(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length);
NDIS_STATUS PortQueryUnicastCipher(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length);
NDIS_STATUS PortSetAuthAlgorithm(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
NDIS_STATUS PortQueryAuthAlgorithm(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length);

// ---- exclude unencrypted, exemptions, PMF ----------------------------------------------------------
NDIS_STATUS PortSetExcludeUnencrypted(MP_PORT* port, BOOLEAN exclude);
NDIS_STATUS PortQueryExcludeUnencrypted(MP_PORT* port, PBOOLEAN exclude);
NDIS_STATUS PortSetPrivacyExemptionList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
NDIS_STATUS PortQueryPrivacyExemptionList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length, PULONG written,
                                          PULONG needed);
NDIS_STATUS PortSetPmfMode(MP_PORT* port, ULONG mode);
NDIS_STATUS PortApplyPmfMode(MP_PORT* port, ULONG mode);

// ---- desired SSID and BSSID lists --------------------------------------------------------------------
// `length` bounds the entries read (the caller checked the counts against it).
// The port's media-streaming switch (kept in *stored) to the vap and the
// resource manager, on a change only.
NDIS_STATUS PortSetMediaStreaming(MP_PORT* port, PUCHAR stored, UCHAR value);
NDIS_STATUS PortSetDesiredSsidList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
// The Wi-Fi Direct roles' entry into the desired-SSID handler.
inline NDIS_STATUS PortSetAppIeList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read)
{
    return PortSetDesiredSsidList(port, list, bytes_read);
}
NDIS_STATUS PortQueryDesiredSsidList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length);
NDIS_STATUS PortSetDesiredBssidList(MP_PORT* port, const DOT11_LIST_HEADER* list, PULONG bytes_read);
NDIS_STATUS PortQueryDesiredBssidList(MP_PORT* port, DOT11_LIST_HEADER* list, ULONG length);
