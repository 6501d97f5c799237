// The dispatchers' tables: per OID the shortest buffer, the status and bytes
// needed for a shorter one, and the reply (an inline kind or a handler).
#pragma once

#include "ndis/mp_oids.h"

constexpr ULONG MP_NEEDED_NOT_SET = 0xFFFFFFFF;

// How the query dispatcher answers an OID itself.
enum MP_QUERY_REPLY : UCHAR {
    MP_QR_HANDLER,             // the row's handler
    MP_QR_U32,                 // the row's value, 32-bit
    MP_QR_U64_ZERO,            // 64-bit 0
    MP_QR_NOT_SUPPORTED,       // 0xC00000BB
    MP_QR_ACCEPT,              // nothing done, nothing written
    MP_QR_SUPPORTED_LIST,      // the supported-OID table
    MP_QR_VENDOR_ID,           // the first four bytes of the port's MAC address
    MP_QR_VENDOR_DESCRIPTION,  // "Kelvora" and a zero byte
    MP_QR_GEN_COUNTER,         // an 8-byte traffic counter of the statistics
    MP_QR_DRIVER_VERSION,      // 16-bit 0x061E from NDIS 6.30, else 0x0614
    MP_QR_HARDWARE_ADDRESS,    // the port's hardware address
    MP_QR_MAC_ADDRESS,         // the port's MAC address
    MP_QR_ADAPTER_ADDRESS,     // the adapter's address, to internal requests only
};

typedef struct _MP_QUERY_ENTRY {
    ULONG Oid;
    ULONG Shortest;            // least buffer; 0 no check here
    NDIS_STATUS ShortStatus;   // for a shorter buffer
    ULONG Needed;              // bytes needed then, or MP_NEEDED_NOT_SET
    ULONG Low;                 // below this many bytes the low status and needed apply (0 none)
    NDIS_STATUS LowStatus;
    ULONG LowNeeded;
    MP_QUERY_REPLY Reply;
    ULONG Value;
    MP_QUERY_HANDLER Handler;
} MP_QUERY_ENTRY;

enum MP_SET_KIND : UCHAR {
    MP_SR_HANDLER,
    MP_SR_LOOKAHEAD,           // stores the adapter's current lookahead
    MP_SR_NOT_SUPPORTED,
    MP_SR_ACCEPT,              // status 0, no effect
    MP_SR_OPERATION_MODE,      // the handler may replace the port
    MP_SR_POWER_MGMT_REQUEST,  // success without effect under automatic power management
    MP_SR_SET_POWER,           // failures other than pending become 0x00010003
    MP_SR_WFD_ADDITIONAL_IE,   // the handler on each Wi-Fi Direct port
    MP_SR_RADIO_OFF_MARK,      // marks a switch-off by this request, then the handler
    MP_SR_COEX_THEN_HANDLER,   // coexistence event 8 with the value, then the handler
    MP_SR_ADMISSION_CONTROL,   // 0xC00000BB unless the radio's admission control is on
};

typedef struct _MP_SET_ENTRY {
    ULONG Oid;
    ULONG Shortest;            // least buffer; 0 no check here
    NDIS_STATUS ShortStatus;
    ULONG Needed;
    UCHAR Exact;               // the length must equal Shortest
    MP_SET_KIND Kind;
    ULONG Value;
    MP_SET_HANDLER Handler;
} MP_SET_ENTRY;

typedef struct _MP_METHOD_ENTRY {
    ULONG Oid;
    ULONG InputShortest;
    ULONG OutputShortest;
    NDIS_STATUS ShortStatus;
    MP_METHOD_HANDLER Handler;
} MP_METHOD_ENTRY;

constexpr ULONG MP_QUERY_ENTRY_COUNT = 243;
constexpr ULONG MP_SET_ENTRY_COUNT = 123;
constexpr ULONG MP_METHOD_ENTRY_COUNT = 6;
extern const MP_QUERY_ENTRY MpQueryTable[MP_QUERY_ENTRY_COUNT];
extern const MP_SET_ENTRY MpSetTable[MP_SET_ENTRY_COUNT];
extern const MP_METHOD_ENTRY MpMethodTable[MP_METHOD_ENTRY_COUNT];
// The rows by OID value (tables sorted by OID); null when none.
const MP_QUERY_ENTRY* MpFindQueryEntry(ULONG oid);
const MP_SET_ENTRY* MpFindSetEntry(ULONG oid);
