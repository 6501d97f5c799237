// The station's connection context and the Native 802.11 indications of a
// connection: association, connection and roaming start and completion and
// the disassociation, with the flags that keep starts and completions paired.
#pragma once

#include "ndis/extsta/sta_main.h"

struct ieee80211_scan_entry;

constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION = (NDIS_STATUS)0x40030003;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_START = (NDIS_STATUS)0x40030004;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_COMPLETION = (NDIS_STATUS)0x40030005;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_START = (NDIS_STATUS)0x40030006;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_COMPLETION = (NDIS_STATUS)0x40030007;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = (NDIS_STATUS)0x40030008;

// Association statuses of the station.
constexpr ULONG STA_ASSOC_SUCCESS = 0;
constexpr ULONG STA_ASSOC_FAILURE = 1;
constexpr ULONG STA_ASSOC_UNREACHABLE = 2;
constexpr ULONG STA_ASSOC_CANCELLED = 5;
constexpr ULONG STA_ASSOC_CANDIDATES_EXHAUSTED = 6;
constexpr ULONG STA_ASSOC_DISASSOCIATED_BY_OS = 7;
constexpr ULONG STA_ASSOC_DISASSOCIATED_BY_RESET = 9;
constexpr ULONG STA_ASSOC_SYSTEM_ERROR = 10;
constexpr ULONG STA_ASSOC_PEER_DEAUTHENTICATED = 0x10000;
constexpr ULONG STA_ASSOC_PEER_DISASSOCIATED = 0x20000;
constexpr ULONG STA_ASSOC_RESPONSE_STATUS = 0x30000;

// Record sizes and the association completion's two revisions.
constexpr ULONG STA_CONNECTION_START_SIZE = 52;
constexpr ULONG STA_CONNECTION_COMPLETION_SIZE = 8;
constexpr ULONG STA_ROAMING_START_SIZE = 52;
constexpr ULONG STA_ROAMING_COMPLETION_SIZE = 8;
constexpr ULONG STA_DISASSOCIATION_SIZE = 24;
constexpr ULONG STA_ASSOC_COMPLETION_SIZE_1 = 88;
constexpr ULONG STA_ASSOC_COMPLETION_SIZE_2 = 96;
constexpr ULONG STA_MGMT_HEADER_SIZE = 24;

typedef struct _STA_CONNECT_CONTEXT {
    volatile LONG PendingOperations;    // interlocked
    ULONG JoinAttempts;
    ULONG CandidateIndex;
    UCHAR* CompletionBuffer;            // 96 bytes: the association completion when allocation fails
    UCHAR AssocStartIndicated;          // ConnLock
    UCHAR ConnStartIndicated;           // ConnLock
    UCHAR Reassociate;
    UCHAR PreviousBssid[6];
    USHORT AssociationId;               // cleared by a failed connection completion
    USHORT AssociationIdInfo;           // kept for the association information
    ULONG RoamState;                    // 1 idle, 2 roaming
    struct ieee80211_scan_entry* LastBss;   // referenced; with LastConnectionType 1
    USHORT LastConnectionType;          // 0 none, 1 BSS remembered, 2 fast scan required
    ULONG ConnectionScanCount;
    ULONGLONG RoamStartTime;            // ms, 0 none
    UCHAR RssiThresholdHit;
    // The exchanges' copies of the last (re)association request and response.
    UCHAR* SavedAssocReq;
    USHORT SavedAssocReqLength;
    UCHAR* SavedAssocResp;
    USHORT SavedAssocRespLength;
} STA_CONNECT_CONTEXT;

inline STA_CONNECT_CONTEXT* StaConnectContext(MP_PORT* port) { return (STA_CONNECT_CONTEXT*)StaOf(port)->ConnectContext; }

NDIS_STATUS StaInitConnectContext(MP_PORT* port);
void StaFreeConnectContext(MP_PORT* port);
// Frees the saved (re)association request and response copies.
void StaFreeSavedAssocFrames(MP_PORT* port);

// ---- indications ---------------------------------------------------------------------------------
NDIS_STATUS StaIndicateAssociationStart(MP_PORT* port, struct ieee80211_scan_entry* entry);
NDIS_STATUS StaIndicateAssociationCompletion(MP_PORT* port, struct ieee80211_scan_entry* entry, ULONG status);
NDIS_STATUS StaIndicateConnectionStart(MP_PORT* port);
NDIS_STATUS StaIndicateConnectionCompletion(MP_PORT* port, ULONG status);
NDIS_STATUS StaIndicateRoamingStart(MP_PORT* port, ULONG reason);
NDIS_STATUS StaIndicateRoamingCompletion(MP_PORT* port, ULONG status);
void StaIndicateDisassociation(MP_PORT* port, const UCHAR* peer, ULONG status);

// ---- what the association values and the CCX, 802.11r and offload units give ---------------------
ULONG StaGetAuthAlgorithm(MP_PORT* port);
ULONG StaGetUnicastCipher(MP_PORT* port);
ULONG StaGetMulticastCipher(MP_PORT* port);
ULONG StaGetMgmtCipher(MP_PORT* port);
ULONG StaGetAssocComebackTime(MP_PORT* port);
// The CCX data of the association start: its size, and the fill (true when written).
ULONG StaCcxIhvDataSize(MP_PORT* port, struct ieee80211_scan_entry* entry);
BOOLEAN StaCcxFillIhvData(MP_PORT* port, struct ieee80211_scan_entry* entry, UCHAR* data, ULONG size);
void StaCcxFreeAssociationElements(MP_PORT* port);
// The offload's share of a connection completion (connected event, match and reported flags).
void StaNloOnConnectionCompletion(MP_PORT* port);
// Clears the radio's mobility-domain-response flag when 802.11r runs.
void StaFtClearMdResponse(MP_PORT* port);
