// What the station port's object and steps call of the station's later
// units: scans and the periodic scan timer, the connection engine, ad hoc
// networks, roaming, power, CCX and 802.11r, and the station's OID handlers
// the CCX hooks reach. Their bodies come with those units; until then the
// declarations are all there is.
#pragma once

#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_scan.h"

struct ieee80211_scan_event;
struct wbuf;

// ---- scans --------------------------------------------------------------------------------
NDIS_STATUS StaInitPeriodicScan(MP_PORT* port);
void StaFreePeriodicScan(MP_PORT* port);
void StaStartPeriodicScanTimer(MP_PORT* port, UCHAR after_wake);
// Restart's step beside the periodic scan timer: nothing more to redo.
inline void StaRestartNoOp(MP_PORT*, ULONG) {}
void StaScheduleScanNow(MP_PORT* port, ULONG reason);
NDIS_STATUS Sta11FlushBssList(MP_PORT* port);

// ---- connection, roaming, ad hoc ------------------------------------------------------------
NDIS_STATUS StaInitConnectContext(MP_PORT* port);
void StaFreeConnectContext(MP_PORT* port);
void StaResetConnection(MP_PORT* port, ULONG disconnect_ap, ULONG take_mutex, ULONG hard_stop);
void StaResetRoamContext(MP_PORT* port);
NDIS_STATUS StaAdhocInitialize(MP_PORT* port);
void StaAdhocFreeWorkItem(MP_PORT* port);
void StaAdhocStop(MP_PORT* port);
void StaAdhocDisconnect(MP_PORT* port);
NDIS_STATUS StaAdhocConnect(MP_PORT* port);
// The ad hoc network's first peer other than the BSS node and its RSSI; false when none.
BOOLEAN StaAdhocLinkPeer(MP_PORT* port, UCHAR* peer, LONG* rssi);
// The link-quality indication; forced: even when unchanged.
void StaUpdateLinkQuality(MP_PORT* port, BOOLEAN forced);
// The vap lost its link: a join under way ends the connection as cancelled.
NDIS_STATUS Sta11OnLinkLost(MP_PORT* port);
void Sta11SetUnreachableThreshold(MP_PORT* port, ULONG ms);
// The roam thresholds of the current profile and channel (never null).
typedef struct _STA_ROAM_THRESHOLDS {
    ULONG Rssi;
    ULONG RateKbps;
    ULONG Urgent;
} STA_ROAM_THRESHOLDS;
const STA_ROAM_THRESHOLDS* StaGetRoamThresholds(MP_PORT* port);
// Loads the custom roam thresholds of registry group 2.
void StaSetCustomRoamThresholds(MP_PORT* port, const UCHAR* group2);

// ---- power -------------------------------------------------------------------------------------
// The station's D0 and D3 steps (sta_power.cpp); D3 reports 1 in
// *wake_offload (when given) when the chip keeps the link.
NDIS_STATUS Sta11PowerWakeup(MP_PORT* port);
NDIS_STATUS Sta11PowerSleep(MP_PORT* port, PULONG wake_offload);
// The power-save level of OID_DOT11_POWER_MGMT_REQUEST (0, 8, 16, 24; any
// other 0xC0010015): held while the private hold is on, stored on an ad hoc
// port, else applied.
NDIS_STATUS Sta11SetPowerMode(MP_PORT* port, ULONG mode);
NDIS_STATUS StaApplyPowerMode(MP_PORT* port, ULONG mode);
// The private power-save hold on and off; the forced sleep of the maker's command.
NDIS_STATUS StaPrivatePowerHoldOn(MP_PORT* port);
NDIS_STATUS StaPrivatePowerHoldOff(MP_PORT* port);
NDIS_STATUS Sta11SetPowerSaveParam(MP_PORT* port, ULONG value);
// What the power steps use of the ad hoc, CCX and Wi-Fi Direct client units.
void StaAdhocResume(MP_PORT* port);
BOOLEAN StaCcxGetAssociationMode(MP_PORT* port);
void StaCcxTxComplete(MP_PORT* port, struct wbuf* frame, const void* tx_status);
NDIS_STATUS P2pClientPrivateSetA(MP_PORT* port);
NDIS_STATUS P2pClientPrivateSetB(MP_PORT* port);
NDIS_STATUS Sta11ReportWake(MP_PORT* port);
BOOLEAN StaCanTransmit(MP_PORT* port);
// Signals the port's wake event (the offload match report among others).
void Sta11SignalWowEvent(MP_PORT* port);
void StaTxCompletionHook(MP_PORT* port, struct wbuf* frame, const void* tx_status);

// ---- CCX and 802.11r/k -------------------------------------------------------------------------
NDIS_STATUS StaCcxAllocate(MP_PORT* port);
void StaCcxFree(MP_PORT* port);
void StaCcxSetEnabled(MP_PORT* port, ULONG enabled);
// CCX management-frame protection on (false without a CCX object).
BOOLEAN StaCcxIsMfpEnabled(MP_PORT* port);
void StaCcxScanEvent(ieee80211_vap* vap, struct ieee80211_scan_event* event, void* port);
void StaCcxMirrorIndication(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
// Looks at a filled receive context for an IAPP frame (true when it is one).
BOOLEAN StaCcxIappReceive(MP_PORT* port, PVOID recv_context);
// The station's received-frame hook: 0 keeps the frame, 0xC0000001 drops it.
NDIS_STATUS StaCcxReceiveHook(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
NDIS_STATUS StaCcxQueryOid(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS StaCcxSetOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed);
void StaCcxSendReport(MP_PORT* port);
// One record of a CCX report: type, data length and data (null: zeros).
typedef struct _STA_CCX_REPORT_RECORD {
    ULONG Type;
    ULONG Length;
    const VOID* Data;
} STA_CCX_REPORT_RECORD;
// Indicates one framed report of the class; true when it was indicated.
BOOLEAN StaCcxIndicateReport(MP_PORT* port, ULONG report_class, ULONG count, const STA_CCX_REPORT_RECORD* records);
// The IAPP pool's packets carry the companion's 64-bit identifier and the
// transmit retry count (8-bit) in these protocol-reserved words.
constexpr ULONG STA_CCX_IAPP_ID_WORD = 0;
constexpr ULONG STA_CCX_IAPP_RETRY_WORD = 1;
// 0 when the packet belongs to the port's IAPP pool, else 0xC0000001.
NDIS_STATUS StaCcxIsIappPacket(MP_PORT* port, struct _NET_BUFFER_LIST* nbl);
// The port's IAPP pool (null without one); a chain of completed pool
// packets given back to it.
struct _STA_CCX_IAPP_POOL* StaCcxIappPoolOf(MP_PORT* port);
void StaCcxIappPoolRecycle(struct _STA_CCX_IAPP_POOL* pool, struct _NET_BUFFER_LIST* chain);
// CCX's share of an association attempt: its reset and the wait for the
// supplicant's association data (true: associate now).
void StaCcxResetAssociation(MP_PORT* port);
BOOLEAN StaCcxWaitAssociationInfo(MP_PORT* port);

// ---- the station's MLME handler table (its slots: the connection engine) -------------
extern const struct ieee80211_mlme_handler_table StaMlmeHandlers;

// ---- the station's configuration OIDs (their bodies come with the station's configuration unit) ----
NDIS_STATUS PortSetAutoConfig(MP_PORT* port, ULONG flags);
NDIS_STATUS PortSetExcludedMacList(MP_PORT* port, const void* list, PULONG bytes_read);
NDIS_STATUS Sta11SetUnicastUseGroup(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetMediaStreaming(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetIbssParams(MP_PORT* port, const void* record, PULONG bytes_read);
NDIS_STATUS Sta11SetSafeMode(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetSafeModeHt(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetHiddenNetwork(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetAssociationParams(MP_PORT* port, const void* record, ULONG length);
NDIS_STATUS Sta11SetPmkidList(MP_PORT* port, const void* list, PULONG bytes_read);
// TSPEC requests of the companion tools: the 58-byte record (A) and the packed 59-byte one (B).
NDIS_STATUS Sta11SendAddtsA(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS Sta11SendDeltsA(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS Sta11SendAddtsB(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS Sta11SendDeltsB(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read, PULONG bytes_needed);
NDIS_STATUS Sta11SetPrivateMode(MP_PORT* port, ULONG value);
NDIS_STATUS Sta11RejectPrivate40(MP_PORT* port, BOOLEAN reject);
NDIS_STATUS Sta11SetPrivate60(MP_PORT* port, PVOID buffer, ULONG length);
// The station's private power hold on (A) and off (B).
NDIS_STATUS PortStaPrivateSetA(MP_PORT* port);
NDIS_STATUS PortStaPrivateSetB(MP_PORT* port);
// Their queries.
NDIS_STATUS PortQueryAutoConfig(MP_PORT* port, PULONG flags);
NDIS_STATUS Sta11GetPowerMode(MP_PORT* port, PULONG mode);
NDIS_STATUS Sta11QueryUnicastUseGroup(MP_PORT* port, PUCHAR value);
NDIS_STATUS Sta11QueryMediaStreaming(MP_PORT* port, PUCHAR value);
NDIS_STATUS Sta11QueryUnreachableThreshold(MP_PORT* port, PULONG ms);
NDIS_STATUS Sta11QueryHiddenNetwork(MP_PORT* port, PUCHAR value);
NDIS_STATUS Sta11QuerySafeMode(MP_PORT* port, PUCHAR value);
NDIS_STATUS Sta11QuerySafeModeHt(MP_PORT* port, PUCHAR value);
// List queries: counts and entries into a list whose header the caller wrote.
NDIS_STATUS PortQueryExcludedMacList(MP_PORT* port, void* list, ULONG length);
NDIS_STATUS Sta11QueryExcludedMacList(MP_PORT* port, void* list, ULONG length);
NDIS_STATUS Sta11QueryPmkidList(MP_PORT* port, void* list, ULONG length);
NDIS_STATUS Sta11QueryIbssParams(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
// The background-scan switch (0xFF010107) and the external-scans-with-other-ports switch (0xFF010108).
NDIS_STATUS Sta11SetPrivate1139(MP_PORT* port, UCHAR value);
NDIS_STATUS Sta11SetPrivate1164(MP_PORT* port, UCHAR value);
ULONG Sta11GetPrivate1560(MP_PORT* port);
NDIS_STATUS Sta11QueryPrivate40(MP_PORT* port, PULONG first, PULONG second);
// The association entries (328 bytes each after a 16-byte head): counts
// written and available into the list whose header the caller wrote.
NDIS_STATUS Sta11EnumAssociationInfo(MP_PORT* port, void* list, ULONG length);
// The station's clean-up after OID_DOT11_RESET_REQUEST: the saved
// association elements and the private connection blob go.
void Sta11ResetRequest(MP_PORT* port);
// Appends the elements of OID_DOT11_ASSOCIATION_PARAMS (only for their
// BSSID) and the private connection blob, each only when shorter than the
// room left; the bytes used. ConnLock held.
ULONG StaAppendConfiguredAssocIes(MP_PORT* port, const UCHAR* bssid, UCHAR* out, ULONG room);
// Frees the saved association elements and the blob (port teardown).
void StaFreeConfigBuffers(MP_PORT* port);
// Excluded addresses: at most 4; one broadcast address excludes all; a
// listed current BSS is left at once.
NDIS_STATUS Sta11SetExcludedMACAddressList(MP_PORT* port, const void* list, PULONG bytes_read);
// The PHY ids the port's connection uses: counts and entries into the list whose header the caller wrote.
NDIS_STATUS PortQueryActivePhyList(MP_PORT* port, void* list, ULONG length);
