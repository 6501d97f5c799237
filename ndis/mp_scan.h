// Scan requests of the operating system (OID_DOT11_SCAN_REQUEST): the
// request record, its validation, the set branch and the common handler, the
// scan start every port type uses, the adapter's scan-pending flags, and the
// port manager's scan dispatch among port types.
#pragma once

#include "ndis/mp_oid_ids.h"
#include "ndis/port_main.h"
#include "umac/scan/ieee80211_scan.h"

constexpr NDIS_STATUS NDIS_STATUS_DOT11_SCAN_CONFIRM = (NDIS_STATUS)0x40030000;
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = (NDIS_STATUS)0xC001000C;
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = (NDIS_STATUS)0xC001000D;
constexpr NDIS_STATUS NDIS_STATUS_PAUSED = (NDIS_STATUS)0xC023002A;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PORT = (NDIS_STATUS)0xC023002D;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_MEDIA_IN_USE = (NDIS_STATUS)0xC0232001;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_POWER_STATE_INVALID = (NDIS_STATUS)0xC0232002;

// DOT11_SCAN_REQUEST_V2, read by byte offset; the SSID, PHY-type-info and IE
// areas' offsets count from the variable buffer.
constexpr ULONG DOT11_SCAN_REQUEST_SIZE = 60;
constexpr ULONG DOT11_SCAN_BSS_TYPE = 0;
constexpr ULONG DOT11_SCAN_BSSID = 4;
constexpr ULONG DOT11_SCAN_TYPE = 12;
constexpr ULONG DOT11_SCAN_RESTRICTED = 16;
constexpr ULONG DOT11_SCAN_SSIDS_OFFSET = 20;
constexpr ULONG DOT11_SCAN_SSID_COUNT = 24;
constexpr ULONG DOT11_SCAN_USE_REQUEST_IE = 28;
constexpr ULONG DOT11_SCAN_PHY_INFOS_OFFSET = 40;
constexpr ULONG DOT11_SCAN_PHY_INFO_COUNT = 44;
constexpr ULONG DOT11_SCAN_IES_OFFSET = 48;
constexpr ULONG DOT11_SCAN_IES_LENGTH = 52;
constexpr ULONG DOT11_SCAN_BUFFER = 56;
constexpr ULONG DOT11_SSID_SIZE = 36;             // length and 32 bytes
// DOT11_PHY_TYPE_INFO: 28 bytes and the channel list.
constexpr ULONG DOT11_PHY_INFO_SIZE = 28;
constexpr ULONG DOT11_PHY_INFO_USE_PARAMETERS = 4;
constexpr ULONG DOT11_PHY_INFO_PROBE_DELAY = 8;
constexpr ULONG DOT11_PHY_INFO_MIN_CHANNEL_TIME = 12;
constexpr ULONG DOT11_PHY_INFO_MAX_CHANNEL_TIME = 16;
constexpr ULONG DOT11_PHY_INFO_CHANNEL_TYPE = 20;
constexpr ULONG DOT11_PHY_INFO_LIST_SIZE = 24;

constexpr ULONG DOT11_SCAN_TYPE_ACTIVE = 1;
constexpr ULONG DOT11_SCAN_TYPE_PASSIVE = 2;
constexpr ULONG DOT11_SCAN_TYPE_AUTO = 3;
constexpr ULONG DOT11_SCAN_TYPE_VENDOR = 0x04000000;
constexpr ULONG DOT11_SCAN_TYPE_FORCED = 0x80000000;

inline ULONG MpScanU32(const void* request, ULONG offset)
{
    const UCHAR* p = (const UCHAR*)request + offset;
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

// A port's scan-id slot: the scanner stores a new scan's id into it
// interlocked, under none of the port's locks, and the port's scan events
// (DISPATCH, any processor) compare against it: it is read and cleared
// interlocked too.
inline uint32_t MpScanIdRead(const uint32_t* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
inline void MpScanIdClear(uint32_t* slot) { __atomic_store_n(slot, 0u, __ATOMIC_RELEASE); }

// The protocol layer's scan parameters with the port's ownership of the
// channel list.
typedef struct _MP_SCAN_PARAMS {
    struct ieee80211_scan_params Params;
    BOOLEAN ChannelListAllocated;     // chan_list came from the radio's allocator
} MP_SCAN_PARAMS;

// ---- the OID -------------------------------------------------------------------------------
// The set dispatcher's branch: other NDIS ports are aborted, role ports go to
// Wi-Fi Direct, the rest to MpOidScanRequest; a refusal indicates no confirmation. PASSIVE.
NDIS_STATUS MpSetScanRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The common handler; internal requests carry no request id. PASSIVE.
NDIS_STATUS MpOidScanRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed, ULONG internal);
// The query side's private scan mirror 0xFF000080.
NDIS_STATUS MpQueryPrivateFF000080(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// 0 or the refusal; every area the request names must lie inside length.
NDIS_STATUS MpValidateScanRequest(MP_ADAPTER* adapter, const UCHAR* request, ULONG length);
// A scan confirmation with the status, under the port's current request id.
void MpIndicateScanConfirm(MP_PORT* port, PVOID request_id, NDIS_STATUS status);
// The request id of the port's current OID request, null when none.
PVOID MpCurrentRequestId(MP_PORT* port);

// ---- the scan start and the scan-pending flags ----------------------------------------------------
// Builds the parameters for the port and starts the scan. DISPATCH or below.
NDIS_STATUS MpStartScan(MP_PORT* port, const UCHAR* request, ULONG length, int32_t priority,
                        ieee80211_scan_termination_fn termination, LONG kind);
// Marks a scan pending: 0, or 0xC0232001 when one already is.
NDIS_STATUS PortCallLocked(MP_ADAPTER* adapter, BOOLEAN forced);
void MpClearPendingScanFlags(MP_ADAPTER* adapter);

// ---- the port manager's scan dispatch ---------------------------------------------------------------
typedef struct _MP_PORT_COUNTS {
    ULONG InfraStations, AdhocStations, AccessPoints, AmpPorts, DevicePorts, ClientPorts, GroupOwners;
} MP_PORT_COUNTS;
// The other ports by role (counts may be null); the adapter's port count.
ULONG PortCountOtherPorts(MP_PORT* port, MP_PORT_COUNTS* counts);
// The operating channel for a new group from the channels of an associated
// infrastructure station and a connected Wi-Fi Direct client; *count grows
// by the ports that gave one. False (output untouched) when none did.
BOOLEAN PortChooseOperatingChannel(MP_PORT* port, ULONG* channel, ULONG* count);
NDIS_STATUS PortGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot, LONG kind);
USHORT PortGetScanRequestorId(MP_PORT* port, LONG kind);
NDIS_STATUS PortBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                LONG kind);
NDIS_STATUS PortScanRequest(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request, ULONG length,
                            ULONG internal);
// A scan request once a running reset is over: waits (PASSIVE) up to 500 ms
// while the adapter resets, then asks the port, asking again every 50 ms
// while it answers 0xC001000D, at most `retries` times; the last answer.
NDIS_STATUS MpScanAfterReset(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request, ULONG length,
                             ULONG internal, ULONG retries);
// Frees the buffers a parameter build attached.
void PortFreeScanParams(MP_PORT* port, MP_SCAN_PARAMS* params);

// ---- what the role ports give (their bodies come with those ports) -------------------------------------
NDIS_STATUS WfdOidScanRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot);
NDIS_STATUS P2pGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot);
NDIS_STATUS Amp11BuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                 int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                 LONG kind);
NDIS_STATUS P2pDevBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                  int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                  LONG kind);
NDIS_STATUS P2pDevScanRequest(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request, ULONG length);
NDIS_STATUS P2pClientScanRequest(MP_PORT* port, ULONG argument, PVOID request_id, const UCHAR* request,
                                 ULONG length);
