// The station port's wake-on-LAN bitmap patterns: the table behind
// OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN and
// OID_PM_WOL_PATTERN_LIST, the conversion of DIX patterns into the device's
// 802.11 form, and the older NDIS_PM_PACKET_PATTERN records.
#pragma once

#include "ndis/extsta/sta_main.h"

struct ieee80211_vap;

constexpr ULONG STA_WOL_MAX_PATTERNS = 22;
constexpr ULONG STA_WOL_RECORD_SIZE = 196;       // NDIS_PM_WOL_PATTERN
constexpr ULONG STA_WOL_PATTERN_BYTES = 256;
// The device mask: a bit per pattern position, set when the byte is not
// compared; with the four-bit lead-in it spills into a 33rd byte.
constexpr ULONG STA_WOL_DEVICE_MASK_BYTES = 33;
// What the device takes as a mask: a whole 256-byte slot, the bytes past
// the converted mask zero.
constexpr ULONG STA_WOL_DEVICE_MASK_BUFFER = 256;

typedef struct _MP_WOL_PATTERN_ENTRY {
    UCHAR InUse;
    alignas(4) UCHAR Record[STA_WOL_RECORD_SIZE];   // as received
    UCHAR Pattern[STA_WOL_PATTERN_BYTES];           // PatternSize DIX bytes
    UCHAR Mask[STA_WOL_PATTERN_BYTES];              // MaskSize bytes, bit i of byte i/8 selects byte i
} MP_WOL_PATTERN_ENTRY;

// The port's table (STA_PORT::WakePatterns, 'RtlS', made at the first add).
typedef struct _STA_WOL_STATE {
    MP_WOL_PATTERN_ENTRY Entries[STA_WOL_MAX_PATTERNS];
} STA_WOL_STATE;

// OID_PM_ADD_WOL_PATTERN (bytes read untouched).
NDIS_STATUS Sta11AddWolPatterns(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS Sta11RemoveWolPattern(MP_PORT* port, ULONG pattern_id);
NDIS_STATUS Sta11QueryWolPatternList(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written,
                                     PULONG bytes_needed);
NDIS_STATUS Sta11StoreWolPattern(MP_PORT* port, const UCHAR* record);
BOOLEAN Sta11WolPatternIdInUse(MP_PORT* port, ULONG pattern_id);
// 0 or -1 (too long once converted). The device pattern is 256 bytes, the
// device mask STA_WOL_DEVICE_MASK_BYTES.
int Sta11ConvertDixPattern(MP_PORT* port, const UCHAR* pattern, ULONG pattern_length, const UCHAR* mask,
                           ULONG mask_length, UCHAR* device_pattern, UCHAR* device_mask, ULONG extra_security,
                           PULONG converted_length);
// The record's mask and pattern must lie inside record_length bytes.
int Sta11ConvertPmPacketPattern(MP_PORT* port, const UCHAR* record, ULONG record_length, ULONG extra_security,
                                UCHAR* device_pattern, UCHAR* device_mask, PULONG converted_length);
// The first ready station vap's security-header lengths; 0 and 0 without one.
void Sta11GetCipherIvLengths(MP_PORT* port, PULONG group, PULONG pairwise);
// The wake reason and the captured frame to NDIS (6.30 and later, through Sta11ReportWake).
NDIS_STATUS Sta11IndicateWakeReason(MP_PORT* port);
// Frees the table (port termination).
void Sta11FreeWolPatterns(MP_PORT* port);
