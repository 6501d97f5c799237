// The station's scans: the scan flags and state, admission of the operating
// system's scan requests, the scan parameters, the scanner's events, the
// completion with its scan confirmation, cancel and stop.
#pragma once

#include "ndis/extsta/sta_main.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/mp_scan.h"

// Scan flags (STA_SCAN_STATE::Flags); the connection lock.
constexpr ULONG STA_SCAN_OS_PENDING = 0x1;
constexpr ULONG STA_SCAN_OS_ISSUED = 0x2;
constexpr ULONG STA_SCAN_PORT_STARTED = 0x4;
constexpr ULONG STA_SCAN_PORT_PREEMPTED = 0x8;
constexpr ULONG STA_SCAN_PERIODIC_RUNNING = 0x10;
constexpr ULONG STA_SCAN_PERIODIC_OWN = 0x20;
constexpr ULONG STA_SCAN_PERIODIC_TIMER = 0x40;
constexpr ULONG STA_SCAN_PERIODIC_NOW = 0x80;
constexpr ULONG STA_SCAN_STOPPED = 0x100;
constexpr ULONG STA_SCAN_DECISION_DUE = 0x400;
constexpr ULONG STA_SCAN_NLO_RUNNING = 0x800;
constexpr ULONG STA_SCAN_NLO_STOPPED = 0x1000;

// Kinds of StaCancelPortScans.
constexpr ULONG STA_CANCEL_PERIODIC = 0x1;
constexpr ULONG STA_CANCEL_OS = 0x2;
constexpr ULONG STA_CANCEL_OFFLOAD = 0x4;

constexpr ULONG STA_ROAM_REASON_URGENT = 1;

typedef struct _STA_SCAN_STATE {
    ULONG Flags;                      // STA_SCAN_*; ConnLock
    USHORT ExtStaRequestor;           // "ExtSta"
    uint32_t PortScanId;              // the running OS or periodic scan, 0 none
    UCHAR PortScanInProgress;
    PVOID OsScanRequestId;            // echoed by the scan confirmation
    ULONG OsScanOidValue;
    UCHAR VendorScan;                 // the OS scan's type was exactly 0x04000000
    ULONGLONG PortScanStartTime;      // ms
    ULONGLONG LastFullScanTime;       // ms
    ULONG PeriodicTicks;              // the periodic decision's tick counter
    ULONG RoamReason;                 // of the periodic decision; 1 urgent
    UCHAR BeaconLostFound;            // the periodic decision found the beacon lost
    UCHAR NotAssociated;              // the periodic decision found the station not associated
    UCHAR ScanRoamNeeded;             // the periodic decision's output
    ULONG BackoffSeconds;             // between urgent scans: 1, 2, 4 ... 64, then 1
    ULONGLONG LastLinkQualityTime;    // ms
    MP_TIMER* PeriodicTimer;          // 2 s, armed one-shot
    UCHAR* PeriodicRequest;           // DOT11_SCAN_REQUEST_V2 of every periodic scan
    ULONG PeriodicRequestLength;
} STA_SCAN_STATE;

inline STA_SCAN_STATE* StaScanState(MP_PORT* port) { return (STA_SCAN_STATE*)StaOf(port)->ScanState; }

NDIS_STATUS StaInitScanState(MP_PORT* port);
void StaFreeScanState(MP_PORT* port);

NDIS_STATUS StaScanRequestByKind(MP_PORT* port, ULONG oid_value, PVOID request_id, const UCHAR* request, ULONG length,
                                 ULONG kind);
NDIS_STATUS StaScanRequest(MP_PORT* port, ULONG oid_value, PVOID request_id, const UCHAR* request, ULONG length);
BOOLEAN StaScanAllowedWithOtherPorts(MP_PORT* port, int32_t priority);
void StaGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot, LONG kind);
NDIS_STATUS StaBuildScanParamsByKind(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                     int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                     LONG kind);
// The request's SSIDs (at most IEEE80211_SCAN_MAX_SSID, each wholly inside
// the request's length) into ssids; their count.
ULONG StaScanRequestSsids(const UCHAR* request, ULONG length, struct wlan_ssid_entry* ssids);
NDIS_STATUS StaBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                               int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination);
void StaAdjustScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, int32_t priority, BOOLEAN connected, BOOLEAN active);
NDIS_STATUS StaSetFastScanParams(MP_PORT* port, MP_SCAN_PARAMS* params);
int32_t Sta11DesiredSSIDReceived(void* port);

BOOLEAN StaIsScanPending(MP_PORT* port);
BOOLEAN StaIsPeriodicScanRunning(MP_PORT* port);
ULONG StaIsNloScanRunning(MP_PORT* port);

void StaScanEventHandler(ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);
void StaScanComplete(MP_PORT* port, ULONG reason);
// Cancels the kinds' scans and polls until none runs, at most 5 s. PASSIVE.
ULONG StaCancelPortScans(MP_PORT* port, ULONG kinds);
NDIS_STATUS StaStopScans(MP_PORT* port, PVOID argument, BOOLEAN stop);

// ---- what the station's later units give (bodies with them) ----------------------------------
// Reconnect or roam after a scan; called and returning with the connection lock held.
void StaReconnectAfterScan(MP_PORT* port);
BOOLEAN StaScanResultsStale(MP_PORT* port);
// 2: the last connection wants a fast scan.
ULONG StaLastConnectionType(MP_PORT* port);
BOOLEAN StaConnectionStartIndicated(MP_PORT* port);
// Association and connection state 0, connection start and completion with the status.
void StaIndicateConnectionAbort(MP_PORT* port, ULONG status);
ULONGLONG StaRoamStartTime(MP_PORT* port);
ULONG StaAdhocStateFlags(MP_PORT* port);     // 0x20: no OS scans
ULONG StaAdhocState(MP_PORT* port);          // 4: a network runs
int32_t StaAdhocGetPeerCount(MP_PORT* port);
NDIS_STATUS StaCcxStartScan(MP_PORT* port, ULONG oid_value, PVOID request_id, const UCHAR* request, ULONG length);
void StaCcxGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot);
NDIS_STATUS StaBuildScanParameters(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                   int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination);
BOOLEAN StaCcxVoiceRoamPending(MP_PORT* port);
