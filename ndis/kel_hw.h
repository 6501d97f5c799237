// The NDIS layer's hardware object (KEL_HW, laid out in ndis/kel_hw_object.h)
// and its bus information, the OS device record every lower layer receives:
// the object's life cycle, the PCI probe, the low-power state, the queries
// the device layer makes back into the NDIS layer and the forwarders through
// which every NDIS-layer call reaches the device layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct kdl_mem_handle;
struct kdl_os_spinlock;
struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;
struct wbuf;
struct ieee80211_node;
struct kel_dev_stats;


// Error-log values of the probe.
constexpr ULONG HW_ERROR_VALUE_SHORT_READ = 0x65;
constexpr ULONG HW_ERROR_VALUE_SHORT_WRITE = 0x66;
constexpr ULONG HW_ERROR_VALUE_UNSUPPORTED = 0x67;
constexpr ULONG HW_ERROR_VALUE_DISABLED = 0x68;
constexpr ULONG HW_ERROR_VALUE_MAPPING = 0x70;

// offload flags of the hardware object
constexpr LONG HW_OFFLOAD_NLO_ARMED = 0x1;
constexpr LONG HW_OFFLOAD_WAKE_TIMER_ARMED = 0x2;

// ---- life cycle (PASSIVE) --------------------------------------------------------------

// Creates the zeroed hardware object and bus information. 0 or 0xC000009A
// (*hw stays null).
NDIS_STATUS HwAttach(NDIS_HANDLE adapter_handle, KEL_HW** hw, MP_ADAPTER* adapter);
// Records one translated resource: the interrupt's level; a memory range
// mapped onto the registers (a mapping failure is logged and returned).
NDIS_STATUS HwSetResource(KEL_HW* hw, const CM_PARTIAL_RESOURCE_DESCRIPTOR* resource);
// Checks the PCI identity and programs the function. 0, or 0xC0010006 with
// the error-log code and value for the caller.
NDIS_STATUS HwProbePciDevice(KEL_HW* hw, ULONG* error_code, ULONG* error_value);
// Programs the command, latency, 0x40 and cache-line registers from the
// 64-byte header; its failures are logged here. 0 or 0xC0010006.
NDIS_STATUS HwConfigurePci(KEL_HW* hw, const UCHAR header[64]);
// Applies the bridge fix-ups of the bridges found on buses 0 to 2; true when
// any applied.
BOOLEAN HwScanPciBridges(KEL_HW* hw);
BOOLEAN HwIsSupportedDeviceId(USHORT device_id);
// Attaches the protocol and device layers with registry groups 4, 5 and 3.
NDIS_STATUS HwAttachDevice(KEL_HW* hw, UCHAR* group4, UCHAR* group5, UCHAR* group3);
// A MAC address for a new port (zeroed first). 0 or 0xC000009A.
NDIS_STATUS HwAllocMacAddress(KEL_HW* hw, UCHAR address[6]);
void HwFreeMacAddress(KEL_HW* hw, const UCHAR address[6]);
void HwDetachLowerLayers(KEL_HW* hw);
// Unmaps the registers, frees the bus information and the object.
void HwRelease(KEL_HW* hw);
// Low power: arms wake-on-wireless when asked and possible (or when an
// offload must stay armed), else stops the radio.
void HwSetRadioState(KEL_HW* hw, BOOLEAN wake_requested);
// Leaves the armed state and (re)opens the radio. 0 or the open's status.
NDIS_STATUS HwRestoreRadioState(KEL_HW* hw, ULONG argument);
// The object itself: the radio handle of every wlan_ call.
KEL_HW* HwGetDevHandle(KEL_HW* hw);

// ---- interrupts and deferred work --------------------------------------------------------
// Device level. True when the interrupt was the device's; *queue_dpc when
// the deferred routine must run.
BOOLEAN HwIntr(KEL_HW* hw, PBOOLEAN queue_dpc);
void HwMesgIntr(KEL_HW* hw, ULONG message_id, PBOOLEAN queue_dpc);
void HwHandleIntr(KEL_HW* hw);
void HwEnableInterrupts(KEL_HW* hw);
void HwDisableInterrupts(KEL_HW* hw);
NDIS_STATUS HwRxInit(KEL_HW* hw, ULONG buffers);
NDIS_STATUS HwTxInit(KEL_HW* hw, ULONG buffers);
void HwRxCleanup(KEL_HW* hw);
void HwTxCleanup(KEL_HW* hw);
// 0, or 0xC0000001 for any non-zero answer of the device layer.
NDIS_STATUS HwRxTasklet(KEL_HW* hw);
void HwTxTasklet(KEL_HW* hw);
void HwTxFlush(KEL_HW* hw);
// The device's statistics block; null when the object is detached.
kel_dev_stats* HwGetStats(KEL_HW* hw);
// Zeroes per-mode counters 10 and 11 of the device's current mode (a new
// connection's counts start afresh); nothing before the device exists.
void HwClearModeCounters(KEL_HW* hw);
// ---- statistics and identity for the private queries (kel_hw_stats.cpp) -----------------
constexpr ULONG HW_LINK_STATS_RECORD_SIZE = 200;
constexpr ULONG HW_HARDWARE_INFO_SIZE = 32;
// The device's PHY statistics block; null when the object is detached.
void* HwGetPhyStats(KEL_HW* hw);
// Adds per-mode counters 5, 6, 7, 9, 10 and 11 of each of the device's
// twelve mode records into the 64-bit fields at 96, 32, 24, 0, 168 and 160
// of the link statistics record (little-endian, the caller zeroes it).
void HwGetStatsRecord(KEL_HW* hw, UCHAR record[HW_LINK_STATS_RECORD_SIZE]);
// The device's MAC MIB counters into words (at most capacity); *count the
// words copied. 0 when copied, else the device's status (nothing copied).
NDIS_STATUS HwGetMibMacstats(KEL_HW* hw, ULONG* words, ULONG capacity, PULONG count);
// The 32-byte hardware information record: PCI ids, the device information
// items, the radio's country code. 0 with 32 written; a shorter buffer gets
// 0x80000005 and nothing.
NDIS_STATUS HwGetHardwareInfo(KEL_HW* hw, PVOID record, ULONG length, PULONG written);
// The radio-switch word (0x1|0x10|0x40 a switch exists, 0x2 changed since
// the last query, 0x8 off; 0 without a switch). 0.
NDIS_STATUS HwGetRadioSwitchState(KEL_HW* hw, PULONG word);
// Clears the first 32 bytes of each entry of the vap's entry list and its
// count. 0.
NDIS_STATUS HwClearVapList(struct ieee80211_vap* vap);
// The protocol layer's transmit (kel_tx_send) with its arguments unchanged.
NTSTATUS HwTxSend(wbuf* buf, uint32_t a, uint32_t b);

// ---- the running link: the vap's BSS node ------------------------------------------------
// The RSSI readers' answer when the device has no value.
constexpr LONG HW_NODE_RSSI_NONE = 295;
// The smallest index i >= 1 with table[i] not below the rate; n - 1 above
// every entry (unsigned comparisons).
UCHAR HwFindRateIndex(ULONG n, const ULONG* table, ULONG rate);
// The rate (kbit/s) snapped to the table of the node's PHY: legacy, or HT at
// 20/40 MHz (HT capability bit 0x2) with the short guard interval of that
// width (bit 0x20 / 0x40).
ULONG HwSnapLinkSpeed(BOOLEAN ht, USHORT htcap, ULONG rate);
// The BSS node's average transmit rate, snapped when the vap asks for it.
ULONG HwGetNodeTxRateKbps(struct ieee80211_vap* vap);
// Last transmit, last receive and average receive rate (kbit/s); 0 none.
ULONG HwGetNodeTxRate(struct ieee80211_vap* vap);
ULONG HwGetNodeRxRate(struct ieee80211_vap* vap);
ULONG HwGetNodeAvgRxRate(struct ieee80211_vap* vap);
// The BSS node's beacon RSSI average (dB above the noise floor); 295 none.
LONG HwGetNodeRssi(struct ieee80211_vap* vap);
// RSSI averages 1 (295 none) and 2 (-1 none) of the BSS node.
LONG HwGetNodeRssiKind1(ieee80211_node* node);
LONG HwGetNodeRssiKind2(struct ieee80211_vap* vap);
// Combined, three control-channel and three extension-channel chain RSSIs.
void HwGetBssChainRssi(struct ieee80211_vap* vap, LONG results[7]);

// ---- radio ---------------------------------------------------------------------------------
NDIS_STATUS HwRadioEnable(KEL_HW* hw);
void HwRadioDisable(KEL_HW* hw);
ULONG HwGetHwPhystate(KEL_HW* hw);
ULONG HwGetSwPhystate(KEL_HW* hw);
void HwSetSwPhystate(KEL_HW* hw, ULONG on);
ULONG HwUpdateHwPhystate(KEL_HW* hw);
void HwNotifyDeviceRemoval(KEL_HW* hw);

// ---- filters, ciphers, capabilities ---------------------------------------------------------
NDIS_STATUS HwSetMcastList(KEL_HW* hw);
NDIS_STATUS HwSetRxFilter(KEL_HW* hw);
void HwSetRxFilterAndBeaconFlag(KEL_HW* hw);
ULONG HwIsWepSupported(KEL_HW* hw);
ULONG HwIsTkipSupported(KEL_HW* hw);
ULONG HwIsAesCcmSupported(KEL_HW* hw);
ULONG HwIsWapiSupported(KEL_HW* hw);
ULONG HwIsMfpSupported(KEL_HW* hw);
// Key-cache entries / 4 - 4, 0 below 16 entries.
ULONG HwGetKeyMappingTableSize(KEL_HW* hw);
// 3 (dynamic) with antenna diversity, else 2 (not supported).
ULONG HwGetCaps(KEL_HW* hw);
// The association id the device keeps for wake-on-wireless.
void HwSetAssocId(KEL_HW* hw, USHORT aid);
// The configured preference of a new group for a 2.4 GHz channel.
BOOLEAN HwPrefers2GHz(KEL_HW* hw);
ULONG HwGetDefaultKeyCount(KEL_HW* hw);
LONG HwGetNoiseFloor(KEL_HW* hw);
ULONG HwGetRetryLimit(KEL_HW* hw);
// The antenna lists (count and total words, then capacity entries of 8 bytes):
// both antennas on, or 0x80000005 with the count word 0 (the diversity
// selection: the capacity) when fewer than two fit.
NDIS_STATUS HwGetSupportedAntennas(KEL_HW* hw, ULONG capacity, PVOID list);
NDIS_STATUS HwGetSupportedRxAntennas(KEL_HW* hw, ULONG capacity, PVOID list);
NDIS_STATUS HwGetDiversitySelectionRx(KEL_HW* hw, ULONG capacity, PVOID list);
ULONG HwGetRfUsage(KEL_HW* hw);
ULONG HwGetMaxMpduLength(KEL_HW* hw);
BOOLEAN HwIsChannelWidth40(KEL_HW* hw);
BOOLEAN HwIsMacVersion280(KEL_HW* hw);
// Initialises a spin lock; null.
PVOID HwSpinLockInit(kdl_os_spinlock* lock);

// ---- transmit power, antennas, LED --------------------------------------------------------
NDIS_STATUS HwEnableTpc(KEL_HW* hw);
NDIS_STATUS HwSetTxPowerUser(KEL_HW* hw, SHORT value, ULONG is_2ghz);
NDIS_STATUS HwSetTxPowerLimit2(KEL_HW* hw, ULONG value, USHORT limit, ULONG is_2ghz);
NDIS_STATUS HwSetTxAntennaSelect(KEL_HW* hw, ULONG antenna);
ULONG HwGetDefaultAntenna(KEL_HW* hw);
ULONG HwGetCurrentTxAntenna(KEL_HW* hw);
NDIS_STATUS HwLedSetCustom(KEL_HW* hw, ULONG on);
void HwLedSuspend(KEL_HW* hw);
// Moves the device's LED state machine to the state, under its lock.
void HwLedSetState(KEL_HW* hw, ULONG state);

// ---- coexistence, smart antenna, spectral, diagnostics -------------------------------------
// 0 when the device handled the event, else 0xC00000BB.
NDIS_STATUS HwBtCoexEvent(KEL_HW* hw, ULONG event, PVOID parameter);
ULONG HwGetBtActiveGpio(KEL_HW* hw, ULONG value);
ULONG HwGetWlanActiveGpio(KEL_HW* hw, ULONG a, ULONG b);
// The mode record: four words {mode, configuration code, receive switch,
// transmit switch}; 0 goes to the result word.
NDIS_STATUS HwSmartantSetMode(KEL_HW* hw, const ULONG* mode, ULONG* result);
/* The smart-antenna status record into a buffer of the length: 0x80000005
   with the size needed when it could not hold the largest record. */
NDIS_STATUS HwSmartantGetStatus(KEL_HW* hw, PVOID status, ULONG length, ULONG* result, ULONG* needed);
ULONG HwSpectralControl(KEL_HW* hw, ULONG command, PVOID in, ULONG in_length, PVOID out, ULONG* out_length);
// Command 30 (start) when on, 31 (stop) when off.
ULONG HwSpectralControl2(KEL_HW* hw, BOOLEAN on);
// The PCIe error monitor: the device's answer, 0xC00000BB without one.
LONG HwStartPcieErrorMonitor(KEL_HW* hw, UCHAR mode);
LONG HwReadPcieErrorMonitor(KEL_HW* hw, UCHAR record[5]);
LONG HwStopPcieErrorMonitor(KEL_HW* hw);
NDIS_STATUS HwPrintReg(KEL_HW* hw, ULONG selector);
// Low 8 bits of the chip's rate-module answer for the BSS node.
UCHAR HwModuleQueryByChip(KEL_HW* hw, ieee80211_node* bss_node, ULONG value);
// The diagnostic hook table's entries 6, 7 and 8; 0 without a table.
ULONG HwDiagHookA(KEL_HW* hw);
ULONG HwDiagHookB(KEL_HW* hw, PVOID buffer, ULONG length, ULONG* written, ULONG* needed);
ULONG HwDiagHookC(KEL_HW* hw, PVOID buffer, ULONG length, ULONG* written, ULONG* needed);
// The diagnostic log in two reads.
ULONG HwDiagReadLog(KEL_HW* hw, PUCHAR buffer, ULONG length, ULONG* written, ULONG* needed);

// Records a wake-on-wireless feature with the hardware layer (1 network-list
// offload, 3 wake-on-wireless, 4 access point, 5 restore).
void HwSetWowFeature(KEL_HW* hw, ULONG feature, ULONG value);

// ---- wake-on-wireless and protocol offloads (kel_hw_wow.cpp) -----------------------------
// The device's wake words: the enable word (bit 0 pattern, bit 1 magic
// packet, bit 12 also magic packet) and the three PM words: patterns (NDIS
// bits), offloads and events (device bits below).
constexpr ULONG HW_WOW_OFFLOAD_REKEY = 0x100;
constexpr ULONG HW_WOW_OFFLOAD_ARP = 0x200;
constexpr ULONG HW_WOW_OFFLOAD_NS = 0x400;

BOOLEAN HwWowOffloadEnabled(KEL_HW* hw);
BOOLEAN HwIsWowSupported(KEL_HW* hw);
BOOLEAN HwIsWowCapable(KEL_HW* hw);
BOOLEAN HwWowOffloadSupported(KEL_HW* hw);
BOOLEAN HwWowCapabilityQuery(KEL_HW* hw);
// The wake status the device recorded at the last wake-up.
ULONG HwWowGetInfoField(KEL_HW* hw);
BOOLEAN HwIsWakeReasonPattern(KEL_HW* hw);
// OID_PNP_ENABLE_WAKE_UP's answer: bit 0 magic packet, bit 1 pattern match.
ULONG HwGetWowOffloadFlags(KEL_HW* hw);
BOOLEAN HwGetWowHostState(KEL_HW* hw);
BOOLEAN HwWowOffloadActive(KEL_HW* hw);
// 0 patched, 0xC023002B not, 0xC0000184 otherwise; 0xC000000D for a null argument.
NDIS_STATUS HwWowBtPatched(KEL_HW* hw, PULONG key_index, PUCHAR key);
// The device's wake information block (null when it has none); always 0.
NDIS_STATUS HwWowGetOffloadBlock(MP_ADAPTER* adapter, PVOID* block);

// The private wake features: 0, or the failure the table gives.
NDIS_STATUS HwWowEnableMagicPassword(KEL_HW* hw, const UCHAR password[6]);
NDIS_STATUS HwWowGetMagicPassword(KEL_HW* hw, PULONG enabled);
NDIS_STATUS HwWowDisableMagicAndFixed(KEL_HW* hw);
NDIS_STATUS HwWowEnableFixedPattern(KEL_HW* hw, const UCHAR pattern[6]);
NDIS_STATUS HwWowGetFixedPattern(KEL_HW* hw, UCHAR pattern[6]);
NDIS_STATUS HwVexaWakePatternSupportQuery(KEL_HW* hw, PUCHAR support);
NDIS_STATUS HwWowSetKeepalive(KEL_HW* hw, ULONG id, ULONG period_ms, ULONG size, const UCHAR* frame);
NDIS_STATUS HwWowGetKeepalive(KEL_HW* hw, ULONG id, PULONG set);
// Offload flags bit 1 follows the device's answer (cleared first).
NDIS_STATUS HwWowSetWakeupTimer(KEL_HW* hw, ULONG ms);
NDIS_STATUS HwWowSetSwoiPattern(KEL_HW* hw, const UCHAR pattern[256], const UCHAR mask[256], PULONG length);
NDIS_STATUS HwWowDisableSwoiPattern(KEL_HW* hw);
NDIS_STATUS HwWowGetSwoiPattern(KEL_HW* hw, UCHAR pattern[256], UCHAR mask[256]);
NDIS_STATUS HwWowOffloadGetSwwowVersion(KEL_HW* hw, PULONG version);
// Offload flags bit 0 follows the device's answer.
NDIS_STATUS HwSetNloProfile(KEL_HW* hw, const VOID* profile, ULONG size);
NDIS_STATUS HwSetWowExtraFlags(KEL_HW* hw, ULONG value);
void HwWowSetEnableWord(KEL_HW* hw, ULONG wake_up_flags);
// The device's answer: 0 installed.
LONG HwWowAddWakeupPattern(MP_ADAPTER* adapter, ULONG id, const UCHAR* pattern, const UCHAR* mask, ULONG length);
LONG HwWowRemoveWakeupPattern(MP_ADAPTER* adapter, const UCHAR* pattern, const UCHAR* mask);

// The power-management OIDs.
NDIS_STATUS HwAddProtocolOffloads(MP_ADAPTER* adapter, PVOID buffer, ULONG length, PULONG bytes_read,
                                  PULONG bytes_needed);
// The buffer's first word names the wanted offload; its 240 bytes come back there.
NDIS_STATUS HwGetProtocolOffload(MP_ADAPTER* adapter, PVOID buffer, ULONG input_length, PULONG bytes_read);
NDIS_STATUS HwWowRemoveOffload(MP_ADAPTER* adapter, ULONG id);
// Forgets every stored offload, their keys zeroed (halt).
void HwClearProtocolOffloads(MP_ADAPTER* adapter);
NDIS_STATUS HwQueryPmParameters(KEL_HW* hw, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
NDIS_STATUS HwSetPmParameters(KEL_HW* hw, PNDIS_PM_PARAMETERS parameters);
void HwQueryPnpCapabilities(KEL_HW* hw, PNDIS_PNP_CAPABILITIES capabilities);
void HwQueryPmCapabilities(KEL_HW* hw, PNDIS_PM_CAPABILITIES capabilities);
// The 16-byte wake-event record: kind 1 supported, 2 enabled.
typedef struct _HW_WAKE_EVENT_RECORD {
    NDIS_OBJECT_HEADER Header;
    ULONG Kind;
    ULONG WakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
} HW_WAKE_EVENT_RECORD;
static_assert(sizeof(HW_WAKE_EVENT_RECORD) == 16);
void HwInitWakeEventRecord(HW_WAKE_EVENT_RECORD* record, ULONG kind);
void HwQueryWakeEvents(KEL_HW* hw, HW_WAKE_EVENT_RECORD* record);
// Stores a kind-2 record's media-specific events as the device's events word.
void HwWowUpdateTiming(KEL_HW* hw, const HW_WAKE_EVENT_RECORD* record);
