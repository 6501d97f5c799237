// The station's read side of the scan table and its link, and what it does
// with them: the BSS list and association entry the operating system reads,
// link speeds and link quality, the roam thresholds and PMKID candidates,
// country adoption and the 20/40 coexistence report from scan results,
// roaming, and the periodic timer with its scan and roam decision.
#pragma once

#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/port_bss_entry.h"

struct ieee80211_scan_entry;

// DOT11_BSS_ENTRY: the fixed part before the elements.
constexpr ULONG STA_BSS_ENTRY_FIXED = PORT_BSS_ENTRY_FIXED;
constexpr ULONG STA_PERIODIC_PERIOD_MS = 2000;
constexpr ULONG STA_PERIODIC_REQUEST_SIZE = 448;
constexpr ULONG STA_ROAM_REASON_ASSOCIATION_LOST = 12;
constexpr ULONG STA_ROAM_REASON_LOW_QUALITY = 11;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_LINK_QUALITY = (NDIS_STATUS)0x4003000C;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST = (NDIS_STATUS)0x4003000A;
constexpr NDIS_STATUS STA_STATUS_ADAPTER_PAUSED = (NDIS_STATUS)0xC023002A;

// ---- BSS list, association entry, link speeds (sta_bss_list.cpp) --------------------------------
// RSSI above the noise floor (with rssiAdjust) to 0..100: the first mapping,
// or the alternate one.
ULONG StaLinkQualityOfRssi(LONG rssi, BOOLEAN alternate);
// The same with the port's choice of mapping.
ULONG StaRssiToLinkQuality(MP_PORT* port, LONG rssi_plus_adjust);
// Entries into the DOT11_BYTE_ARRAY whose header the caller wrote; its two
// counts grow. 0x80000005 when an entry did not fit (its size still counted).
NDIS_STATUS StaEnumBssList(MP_PORT* port, PVOID array, ULONG length);
NDIS_STATUS PortEnumBssList(MP_PORT* port, PVOID array, ULONG length);
NDIS_STATUS Sta11EnumerateAssociationInfoInfra(MP_PORT* port, void* list, ULONG length);
// The ad hoc network's entries (its own unit).
NDIS_STATUS StaAdhocEnumAssociationInfo(MP_PORT* port, void* list, ULONG length);
// kbit/s; 0 without a link.
ULONG Sta11GetRxLinkSpeed(MP_PORT* port);
ULONG Sta11GetTxLinkSpeed(MP_PORT* port);
// Mbit/s, or below 1 Mbit/s the kbit/s with bit 31 set; 0 for other port types.
// A station-role port's node rate in kbit/s from the hardware object, else
// the MLME's link rate; the caller checks that it has a link.
ULONG PortNodeLinkSpeed(MP_PORT* port, BOOLEAN rx);
ULONG PortGetRxLinkSpeed(MP_PORT* port);
ULONG PortGetTxLinkSpeed(MP_PORT* port);
// NDIS_PORT_STATE after its header: the connection word and both link
// speeds in kbit/s.
void PortWriteState(MP_PORT* port, PVOID record, BOOLEAN connected);
void StaSetLinkState(MP_PORT* port, ULONG speed);
BOOLEAN StaIsConnectionPending(MP_PORT* port);
// While the decision asks for a roam: a candidate list whose first entry
// is not the active BSS.
BOOLEAN StaHasBetterCandidate(MP_PORT* port);
// ConnLock held.
void StaClearFailCountAfterConnect(MP_PORT* port);
void StaResetEntryFailCount(struct ieee80211_scan_entry* entry);
void StaResetAllFailCounts(MP_PORT* port);

// ---- roam thresholds, link quality, PMKID candidates (sta_quality.cpp) --------------------------
// False when the BSS node's RSSI is below the threshold; *urgent the row's flag.
BOOLEAN StaLinkQualityOk(MP_PORT* port, UCHAR* urgent);
void StaSetCustomRoamThresholds(MP_PORT* port, const UCHAR* group2);
void StaInitCustomRoamThresholds(MP_PORT* port);
// Indicates the link quality when forced or when it left its 20-point band.
void StaUpdateLinkQuality(MP_PORT* port, BOOLEAN force);
NDIS_STATUS StaIndicateLinkQuality(MP_PORT* port, const UCHAR* peer, ULONG quality);
void StaIndicateLinkSpeed(MP_PORT* port);
void StaIndicatePmkidCandidates(MP_PORT* port);

// ---- country and 20/40 coexistence (sta_country.cpp) --------------------------------------------
// 1 when the scan table was examined.
ULONG StaAdoptCountryFromScan(MP_PORT* port);
// ConnLock may be held.
void StaSendCoexistenceReport(MP_PORT* port);

// ---- roaming (sta_roam.cpp) ------------------------------------------------------------------------
NDIS_STATUS StaPerformRoam(MP_PORT* port, BOOLEAN scan_done);
// ConnLock held; released around the roam.
void StaRoamIfNeeded(MP_PORT* port);
NDIS_STATUS StaStartRoaming(MP_PORT* port, ULONG reason);
void StaClearRoamState(MP_PORT* port);

// ---- periodic timer and decision (sta_periodic.cpp) ----------------------------------------------
// ConnLock held by the caller where noted.
void StaClearBeaconLost(MP_PORT* port, BOOLEAN double_backoff);
// 0 when the periodic scan is stopped, 2 while an evaluation runs, else 1
// with the immediate flag set; ConnLock held, the scan state present.
ULONG StaRequestImmediateScan(MP_PORT* port);
ULONG StaRequestScanNow(MP_PORT* port, PVOID argument);
BOOLEAN StaIsScanRoamRequired(MP_PORT* port);
// Periodic-timer ticks between periodic scans: the configured interval (s)
// in ticks of STA_PERIODIC_PERIOD_MS, computed wide (any 32-bit interval).
ULONG StaPeriodicScanTicks(MP_PORT* port);
BOOLEAN StaScanNeeded(MP_PORT* port, int32_t priority);
BOOLEAN StaScanAllowedByPolicy(MP_PORT* port);
BOOLEAN StaRoamWithCachedResults(MP_PORT* port);
BOOLEAN StaPeriodicScanAllowed(MP_PORT* port);
BOOLEAN StaIsConnectionLost(MP_PORT* port);
BOOLEAN StaRoamIsUrgent(MP_PORT* port);
BOOLEAN StaEvaluateDuringScan(MP_PORT* port);
void StaPeriodicScanTimer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
