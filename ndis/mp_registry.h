// The adapter's registry configuration block (MP_REG_INFO): the seven
// groups, the parameter records that fill them (mp_registry_records.cpp),
// reading at initialise and writing back, and the offsets the core reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lmac/kel_dev.h"
#include "platform/ndis_api.h"
#include "platform/ndis_config.h"
#include "umac/radio/ieee80211_radio.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

constexpr uint32_t MP_REG_GROUPS = 7;
constexpr uint32_t MP_REG_INFO_SIZE = 1108;
// Offset and size of each group in the block.
constexpr uint32_t MP_REG_GROUP_OFFSET[MP_REG_GROUPS] = {0, 208, 220, 348, 536, 832, 1076};
constexpr uint32_t MP_REG_GROUP_SIZE[MP_REG_GROUPS] = {208, 12, 128, 188, 296, 244, 32};
static_assert(MP_REG_GROUP_OFFSET[6] + MP_REG_GROUP_SIZE[6] == MP_REG_INFO_SIZE, "groups fill the block");
static_assert(MP_REG_GROUP_SIZE[3] == sizeof(ieee80211_reg_params), "group 3 is the protocol layer's record");

// One zero-filled block from the tracked allocator, tag "KelM".
typedef struct _MP_REG_INFO {
    UCHAR Bytes[MP_REG_INFO_SIZE];
} MP_REG_INFO, *PMP_REG_INFO;

// Group 0: the adapter values (MpApplyAdapterRegistry copies them). The
// offsets of the values this core reads; which registry name feeds each is
// the registry tables' choice.
constexpr uint32_t MP_G0_SW_RADIO_STATE = 0;          // 32-bit: software radio state
constexpr uint32_t MP_G0_RADIO_POLL_INTERVAL = 4;     // 32-bit seconds; 0 no delayed switch-on
constexpr uint32_t MP_G0_WATCHDOG_PERIOD = 8;         // 32-bit ms; 0 no watchdog
constexpr uint32_t MP_G0_SURPRISE_REMOVAL = 12;       // 32-bit: surprise removal allowed
constexpr uint32_t MP_G0_HANG_CHECK_ENABLE = 16;      // 32-bit
constexpr uint32_t MP_G0_SEND_MONITOR_ENABLE = 20;    // 32-bit
constexpr uint32_t MP_G0_VALUE_32 = 32;
constexpr uint32_t MP_G0_SOFTAP = 36;                 // 32-bit: the soft-AP value
constexpr uint32_t MP_G0_AMP = 40;                    // 32-bit: the AMP value
constexpr uint32_t MP_G0_PAL_ARGUMENT = 44;           // 32-bit: handed to the PAL start
constexpr uint32_t MP_G0_VALUE_48 = 48;
constexpr uint32_t MP_G0_TEXT = 52;                   // 40-byte text
constexpr uint32_t MP_G0_TEXT_SIZE = 40;
constexpr uint32_t MP_G0_VALUE_92 = 92;
constexpr uint32_t MP_G0_VALUE_96 = 96;
constexpr uint32_t MP_G0_FEATURE_100 = 100;           // 32-bit: F3 (writes 1 into 104)
constexpr uint32_t MP_G0_FEATURE_104 = 104;           // 32-bit: F1, F2, F5
constexpr uint32_t MP_G0_FEATURE_108 = 108;           // 32-bit: F1, F2 up to NDIS 6.1
constexpr uint32_t MP_G0_VALUE_112 = 112;
constexpr uint32_t MP_G0_VALUE_116 = 116;
constexpr uint32_t MP_G0_FEATURE_120 = 120;           // 32-bit: F4
constexpr uint32_t MP_G0_BLOCK_128 = 128;             // 32-bit values 128 to 172
constexpr uint32_t MP_G0_BLOCK_128_COUNT = 12;
constexpr uint32_t MP_G0_CONTROL_DEVICE = 144;        // 32-bit "ctrlDeviceEnable": register the PAL control device
constexpr uint32_t MP_G0_PHY_MODE_POLICY = 152;       // 16-bit
constexpr uint32_t MP_G0_PM_CAPABILITIES = 154;       // 16-bit: 6.30 power-management capabilities
constexpr uint32_t MP_G0_BYTE_180 = 180;              // 8-bit
constexpr uint32_t MP_G0_VALUE_184 = 184;
constexpr uint32_t MP_G0_HANG_LIMIT = 188;            // 16-bit
constexpr uint32_t MP_G0_INTERNAL_RESET_LIMIT = 190;  // 16-bit
constexpr uint32_t MP_G0_LOW_POWER_FILTER = 192;      // 32-bit: low-power interrupt filter
constexpr uint32_t MP_G0_VALUE_200 = 200;
constexpr uint32_t MP_G0_SEND_MONITOR_PERIOD = 204;   // 16-bit seconds

// Group 2: the station's values, 32-bit each in the order of their names
// ("roamPolicy" at 0 ... "disableAdHocAIACCI" at 124).
constexpr uint32_t MP_G2_ROAM_POLICY = 0;
constexpr uint32_t MP_G2_ROAM_ENABLE = 4;
constexpr uint32_t MP_G2_MAX_ROAM_DURATION = 32;
constexpr uint32_t MP_G2_RESERVE_SCAN_TABLE = 44;
constexpr uint32_t MP_G2_BK_SCAN_ENABLE = 48;
constexpr uint32_t MP_G2_LAST_SCAN_TS = 52;
constexpr uint32_t MP_G2_BK_SCAN_MAX_DEFERRAL = 56;
constexpr uint32_t MP_G2_MAX_SCAN_INTERVAL = 64;
constexpr uint32_t MP_G2_PERIODIC_SCAN_ENABLE = 68;
constexpr uint32_t MP_G2_SCAN_DATA_IDLE_TIME = 72;
constexpr uint32_t MP_G2_CCX_ENABLE = 84;
constexpr uint32_t MP_G2_RSSI_ADJUST = 88;
constexpr uint32_t MP_G2_INTERNAL_SCAN_MODE = 92;
constexpr uint32_t MP_G2_INTERNAL_SCAN_FLAGS = 96;
constexpr uint32_t MP_G2_INTERNAL_SCAN_MAX_TIME = 100;
constexpr uint32_t MP_G2_INTERNAL_SCAN_MAX_OFFCHANNEL = 104;
constexpr uint32_t MP_G2_INTERNAL_SCAN_MAX_CHANNELS = 108;
constexpr uint32_t MP_G2_WFD_ALLOW_EXTERNAL_SCAN = 112;
constexpr uint32_t MP_G2_MAX_BSS_LIST_SIZE = 120;
constexpr uint32_t MP_G2_DISABLE_ADHOC_AIACCI = 124;

// Group 6: the per-module debug levels; the OID trace level.
constexpr uint32_t MP_G6_OID_DEBUG_LEVEL = 12;

// Group 4: the device layer's values; the PCI values the hardware object reads.
constexpr uint32_t MP_G4_CONFIG_0x40 = 4;             // 16-bit value for configuration offset 0x40
constexpr uint32_t MP_G4_BRIDGE_SCAN = 56;            // 8-bit switch
constexpr uint32_t MP_G4_BRIDGE_MARKER = 57;          // 8-bit, set by the bridge scan
constexpr uint32_t MP_G4_WFD_GO_PREFER_2G = 44;      // 16-bit switch: a new group prefers 2.4 GHz
constexpr uint32_t MP_G4_CACHE_LINE = 66;             // 16-bit; low byte used when non-zero
constexpr uint32_t MP_G4_COMMAND_BITS = 68;           // 16-bit extra command bits
constexpr uint32_t MP_G4_POWER_CYCLE = 261;           // 8-bit switch
// The two keep-link switches (16-bit each): together they keep the link and
// arm wake-up at shutdown. Their names are this driver's placeholders.
constexpr uint32_t MP_G4_KEEP_LINK_WAKE = 128;        // "wowEnable"
constexpr uint32_t MP_G4_KEEP_LINK_PME = 254;         // "WowEnablePME"

// Group 5: the hardware layer's values; the configuration snapshot.
constexpr uint32_t MP_G5_SNAPSHOT_70C_A = 148;
constexpr uint32_t MP_G5_SNAPSHOT_00 = 172;
constexpr uint32_t MP_G5_SNAPSHOT_08 = 176;
constexpr uint32_t MP_G5_SNAPSHOT_2C = 180;
constexpr uint32_t MP_G5_SNAPSHOT_40 = 184;
constexpr uint32_t MP_G5_SNAPSHOT_70C_B = 188;

// ---- parameter records ------------------------------------------------------------

// Kinds of a parameter record; 2 and unknown kinds are read as text and not stored.
constexpr LONG MP_REG_DECIMAL = 0;
constexpr LONG MP_REG_HEX = 1;
constexpr LONG MP_REG_TEXT_ONLY = 2;
constexpr LONG MP_REG_TEXT = 3;
constexpr LONG MP_REG_MAC_TEXT = 4;
constexpr LONG MP_REG_NETWORK_ADDRESS = 5;
constexpr LONG MP_REG_CUSTOM = 6;

// Kind 6's function. Reading (format false): parses text into the
// destination, true on success. Writing (format true): formats the
// destination into text (its buffer and MaximumLength given), false when it
// cannot.
typedef BOOLEAN (*MP_REG_CUSTOM_FN)(PUNICODE_STRING text, PVOID destination, ULONG size, BOOLEAN format);

typedef struct _MP_REG_ENTRY {
    NDIS_STRING Name;
    LONG Kind;
    ULONG Destination;            // offset inside the group
    ULONG Size;                   // 1, 2 or 4 for integers; the buffer size of text kinds
    ULONG Default;                // integer default (also kind 6)
    ULONG Minimum, Maximum;       // inclusive, unsigned, integer kinds
    const char* DefaultText;      // text kinds; may be null
    MP_REG_CUSTOM_FN Custom;      // kind 6
} MP_REG_ENTRY, *PMP_REG_ENTRY;

typedef struct _MP_REG_GROUP {
    ULONG Offset;                 // in the block
    const MP_REG_ENTRY* Table;
    ULONG Count;
} MP_REG_GROUP;

constexpr ULONG MP_REG_RECORDS = 403;
constexpr ULONG MP_REG_TEXT_MAX = 133;            // characters of a read text, terminator included
// The seven groups in order (mp_registry_records.cpp).
extern const MP_REG_GROUP MpRegGroups[MP_REG_GROUPS];

// ---- the registry configuration's interface ----------------------------------------

// Allocates the zero-filled block. 0 or 0xC000009A (*block null). PASSIVE.
NDIS_STATUS MpAllocateRegistryInfo(NDIS_HANDLE adapter_handle, MP_REG_INFO** block);
// Reads the seven groups from the adapter's parameters. PASSIVE.
void MpReadRegistry(MP_ADAPTER* adapter);
// One group from an open configuration (null: every record takes its default).
void MpReadRegistryEntry(NDIS_HANDLE configuration, PUCHAR group, const MP_REG_ENTRY* table, ULONG count);
// Writes the records back through a configuration of its own. PASSIVE.
void MpWriteRegistry(NDIS_HANDLE adapter_handle, PUCHAR group, const MP_REG_ENTRY* table, ULONG count);
// Writes records while none fails.
void MpWriteRegistryTable(NDIS_HANDLE configuration, PUCHAR group, const MP_REG_ENTRY* table, ULONG count);
// The group inside the adapter's block, or null without a block.
PUCHAR MpGetRegistryGroup(MP_ADAPTER* adapter, ULONG group);

// Text helpers of the records.
BOOLEAN MpUnicodeToInteger(PUNICODE_STRING text, PVOID destination, ULONG size);
// MpUnicodeToInteger as a kind-6 function (writes the value as decimal text).
BOOLEAN MpRegDecimalCustom(PUNICODE_STRING text, PVOID destination, ULONG size, BOOLEAN format);
NDIS_STATUS MpStringCopy(char* destination, ULONG destination_size, const char* text);
NDIS_STATUS MpStringCopyN(char* destination, ULONG destination_size, const char* text, ULONG count);
void MpStoreInteger(PVOID destination, ULONG size, ULONG value);
BOOLEAN MpParseMacText(const char* text, ULONG length, UCHAR out[6]);
// Six pairs of uppercase hexadecimal digits joined by '-'; out holds 18 bytes.
void MpFormatMacText(const UCHAR mac[6], char* out, ULONG* out_length);
// The device layer's configuration record from group 4 and the LED options
// kept in group 3, the hardware layer's from group 5 (group 3 is otherwise
// the protocol layer's record as it is). A null group takes its defaults.
void MpRegistryDeviceConfig(const UCHAR* group4, const UCHAR* group3, kel_dev_config* config);
void MpRegistryHalConfig(const UCHAR* group5, kel_hal_config_block* config);
// The protocol layer's record: group 3 as it is, with the station power-save
// members taken from their named values (null: a zeroed record).
void MpRegistryProtocolConfig(const UCHAR* group3, ieee80211_reg_params* config);

// Little-endian reads of a group's values.
inline ULONG MpRegU32(const UCHAR* g, uint32_t off)
{
    return (ULONG)g[off] | (ULONG)g[off + 1] << 8 | (ULONG)g[off + 2] << 16 | (ULONG)g[off + 3] << 24;
}
inline USHORT MpRegU16(const UCHAR* g, uint32_t off) { return (USHORT)(g[off] | g[off + 1] << 8); }

// The transmit-status reporting switch ("CCXUpdateXmitStatus").
BOOLEAN MpRegTxStatusReporting(MP_ADAPTER* adapter);
// True when group 2's roaming values differ from their defaults.
BOOLEAN StaRoamParamsCustomized(const UCHAR* group2);
