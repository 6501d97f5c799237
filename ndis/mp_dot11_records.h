// The Native 802.11 records the station model's OIDs carry (NDIS layouts,
// offsets in bytes), shared by the OID handlers, the port manager and the
// station port.
#pragma once

#include <cstddef>

#include "platform/ndis_miniport.h"

constexpr UCHAR DOT11_OBJECT_TYPE = 0x80;
constexpr ULONG DOT11_LIST_HEAD = 12;   // Header, uNumOfEntries, uTotalNumOfEntries

// NDIS cipher and authentication algorithm numbers.
constexpr ULONG DOT11_CIPHER_ALGO_NONE = 0;
constexpr ULONG DOT11_CIPHER_ALGO_WEP40 = 1;
constexpr ULONG DOT11_CIPHER_ALGO_TKIP = 2;
constexpr ULONG DOT11_CIPHER_ALGO_CCMP = 4;
constexpr ULONG DOT11_CIPHER_ALGO_WEP104 = 5;
constexpr ULONG DOT11_CIPHER_ALGO_BIP = 6;
constexpr ULONG DOT11_CIPHER_ALGO_WEP = 257;
constexpr ULONG DOT11_CIPHER_ALGO_CCX_CCMP = 0x80000001;
constexpr ULONG DOT11_CIPHER_ALGO_CCX_TKIP = 0x80000002;
constexpr ULONG DOT11_CIPHER_ALGO_WAPI_SMS4 = 0x80000003;

constexpr ULONG DOT11_AUTH_ALGO_80211_OPEN = 1;
constexpr ULONG DOT11_AUTH_ALGO_80211_SHARED_KEY = 2;
constexpr ULONG DOT11_AUTH_ALGO_WPA = 3;
constexpr ULONG DOT11_AUTH_ALGO_WPA_PSK = 4;
constexpr ULONG DOT11_AUTH_ALGO_WPA_NONE = 5;
constexpr ULONG DOT11_AUTH_ALGO_RSNA = 6;
constexpr ULONG DOT11_AUTH_ALGO_RSNA_PSK = 7;
constexpr ULONG DOT11_AUTH_ALGO_CCX = 0x80000001;
constexpr ULONG DOT11_AUTH_ALGO_WAPI_PSK = 0x80000002;
constexpr ULONG DOT11_AUTH_ALGO_FT_8021X = 0x80000007;
constexpr ULONG DOT11_AUTH_ALGO_FT_PSK = 0x80000008;

// DOT11_DIRECTION
constexpr ULONG DOT11_DIR_INBOUND = 1;
constexpr ULONG DOT11_DIR_OUTBOUND = 2;
constexpr ULONG DOT11_DIR_BOTH = 3;

#pragma pack(push, 1)
// OID_DOT11_CIPHER_DEFAULT_KEY.
typedef struct _DOT11_CIPHER_DEFAULT_KEY_VALUE {
    NDIS_OBJECT_HEADER Header;
    ULONG uKeyIndex;
    ULONG AlgorithmId;
    UCHAR MacAddr[6];
    UCHAR bDelete;
    UCHAR bStatic;
    USHORT usKeyLength;
    UCHAR ucKey[2];
} DOT11_CIPHER_DEFAULT_KEY_VALUE;
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, AlgorithmId) == 8);
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, bDelete) == 18);
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, usKeyLength) == 20);
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) == 22);
constexpr ULONG DOT11_DEFAULT_KEY_HEAD = 22;

// One entry of OID_DOT11_CIPHER_KEY_MAPPING_KEY (no header; 20 + key length).
typedef struct _DOT11_CIPHER_KEY_MAPPING_KEY_VALUE {
    UCHAR PeerMacAddr[6];
    UCHAR Pad[2];
    ULONG AlgorithmId;
    ULONG Direction;
    UCHAR bDelete;
    UCHAR bStatic;
    USHORT usKeyLength;
    UCHAR ucKey[4];
} DOT11_CIPHER_KEY_MAPPING_KEY_VALUE;
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId) == 8);
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, Direction) == 12);
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength) == 18);
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) == 20);
constexpr ULONG DOT11_KEY_MAPPING_HEAD = 20;

// DOT11_BYTE_ARRAY: the key-mapping OID's wrapper.
typedef struct _DOT11_BYTE_ARRAY {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfBytes;
    ULONG uTotalNumOfBytes;
    UCHAR ucBuffer[4];
} DOT11_BYTE_ARRAY;
static_assert(offsetof(DOT11_BYTE_ARRAY, ucBuffer) == 12);

// Key material of the ciphers that carry their own lengths.
constexpr ULONG DOT11_KEY_TKIP_KEY_LENGTH_AT = 8;    // ulTKIPKeyLength; ulMICKeyLength at 12, keys from 16
constexpr ULONG DOT11_KEY_TKIP_HEAD = 16;
constexpr ULONG DOT11_KEY_CCMP_KEY_LENGTH_AT = 8;    // ulCCMPKeyLength (BIP alike); key from 12
constexpr ULONG DOT11_KEY_CCMP_HEAD = 12;

// The list records: Header, uNumOfEntries, uTotalNumOfEntries, entries.
typedef struct _DOT11_LIST_HEADER {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
} DOT11_LIST_HEADER;
static_assert(sizeof(DOT11_LIST_HEADER) == DOT11_LIST_HEAD);

typedef struct _DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[32];
} DOT11_SSID;
static_assert(sizeof(DOT11_SSID) == 36);

// One DOT11_PRIVACY_EXEMPTION: ether type (network byte order), action, packet type.
typedef struct _DOT11_PRIVACY_EXEMPTION {
    USHORT usEtherType;
    USHORT usExemptionActionType;
    USHORT usExemptionPacketType;
} DOT11_PRIVACY_EXEMPTION;
static_assert(sizeof(DOT11_PRIVACY_EXEMPTION) == 6);

typedef struct _DOT11_PORT_STATE_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;
    UCHAR PeerMac[6];
    UCHAR bOpen;
} DOT11_PORT_STATE_NOTIFICATION;
static_assert(offsetof(DOT11_PORT_STATE_NOTIFICATION, bOpen) == 10);
#pragma pack(pop)

// Reads a little-endian 32-bit field of an OID buffer.
inline ULONG Dot11U32(const void* buffer, ULONG offset)
{
    const UCHAR* b = (const UCHAR*)buffer + offset;
    return (ULONG)b[0] | (ULONG)b[1] << 8 | (ULONG)b[2] << 16 | (ULONG)b[3] << 24;
}
inline void Dot11PutU32(void* buffer, ULONG offset, ULONG value)
{
    UCHAR* b = (UCHAR*)buffer + offset;
    b[0] = (UCHAR)value;
    b[1] = (UCHAR)(value >> 8);
    b[2] = (UCHAR)(value >> 16);
    b[3] = (UCHAR)(value >> 24);
}
// a + b into *sum, or 0xFFFFFFFF and STATUS_INTEGER_OVERFLOW when the
// 32-bit sum wraps: offsets and lengths from OID buffers are added so.
inline NDIS_STATUS MpSafeAddU32(ULONG a, ULONG b, ULONG* sum)
{
    if (a > 0xFFFFFFFFu - b) {
        *sum = 0xFFFFFFFFu;
        return (NDIS_STATUS)STATUS_INTEGER_OVERFLOW;
    }
    *sum = a + b;
    return NDIS_STATUS_SUCCESS;
}

// An NDIS record's header as the OID handlers take it: the buffer holds the
// header, of type 0x80, revision 1 or later and at least least_size bytes.
inline bool Dot11HeaderAtLeast(const void* buffer, ULONG length, ULONG least_size)
{
    const UCHAR* b = (const UCHAR*)buffer;
    return b && length >= 4 && b[0] == DOT11_OBJECT_TYPE && b[1] >= 1 && (ULONG)(b[2] | b[3] << 8) >= least_size;
}
inline void Dot11PutHeader(void* buffer, UCHAR revision, USHORT size)
{
    UCHAR* b = (UCHAR*)buffer;
    b[0] = DOT11_OBJECT_TYPE;
    b[1] = revision;
    b[2] = (UCHAR)size;
    b[3] = (UCHAR)(size >> 8);
}
