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
    // The exchanges' counters: ConnLock.
    ULONG AuthRetries;                  // re-sends after a time-out; 0 at each authentication start
    ULONG AuthTimeout;                  // ms, of the last authentication request
    ULONG IgnoredDeauths;               // deauthentications before authentication completed
    ULONG AssocRetries;                 // re-sends after a time-out; 0 at a new association
    ULONG PrematureDisassocs;           // disassociations between response and completion
    UCHAR AssociatedOnce;
    NDIS_EVENT LeaveSent;               // the leaving deauthentication went out or failed
} STA_CONNECT_CONTEXT;

inline STA_CONNECT_CONTEXT* StaConnectContext(MP_PORT* port) { return (STA_CONNECT_CONTEXT*)StaOf(port)->ConnectContext; }

NDIS_STATUS StaInitConnectContext(MP_PORT* port);
void StaFreeConnectContext(MP_PORT* port);
// Frees the saved (re)association request and response copies.
void StaFreeSavedAssocFrames(MP_PORT* port);

// Association states of the attempt (STA_CONNECTION::AssocState).
constexpr ULONG STA_AS_IDLE = 0;
constexpr ULONG STA_AS_BETWEEN = 1;
constexpr ULONG STA_AS_STARTED = 2;
constexpr ULONG STA_AS_JOINING = 3;
constexpr ULONG STA_AS_JOINED = 4;
constexpr ULONG STA_AS_DEAUTHENTICATED = 5;
constexpr ULONG STA_AS_AUTHENTICATING = 6;
constexpr ULONG STA_AS_AUTHENTICATED = 7;
constexpr ULONG STA_AS_DISASSOCIATED = 8;
constexpr ULONG STA_AS_ASSOCIATING = 9;
constexpr ULONG STA_AS_ACCEPTED = 10;
// Connection states (STA_CONNECTION::ConnState).
constexpr ULONG STA_CS_IDLE = 0;
constexpr ULONG STA_CS_DISCONNECTING = 1;
constexpr ULONG STA_CS_CONNECTING = 2;

constexpr ULONG STA_JOIN_TIMEOUT_MS = 400;
constexpr ULONG STA_JOIN_TIMEOUT_FAST_MS = 20;
constexpr ULONG STA_JOIN_TIMEOUT_FAST_PASSIVE_MS = 120;
constexpr ULONG STA_AUTH_TIMEOUT_MS = 1000;
constexpr ULONG STA_ASSOC_TIMEOUT_MS = 400;

// MLME completion statuses besides 0 and the 802.11 refusals.
constexpr int32_t STA_MLME_TIMED_OUT = 16;
constexpr int32_t STA_MLME_CANCELLED = -1;

// ---- the connection engine ----------------------------------------------------------------------
// The infrastructure connect request (new_request) or the re-start after a
// connection scan. PASSIVE or DISPATCH; takes and drops ConnLock.
NDIS_STATUS StaStartConnection(MP_PORT* port, BOOLEAN new_request);
NDIS_STATUS StaStartAssociationProcess(MP_PORT* port, struct ieee80211_scan_entry* entry);
NDIS_STATUS StaJoin(MP_PORT* port, struct ieee80211_scan_entry* entry, ULONG timeout_ms);
void StaCompleteAssociationProcess(MP_PORT* port, ULONG status);
NDIS_STATUS StaCompleteConnection(MP_PORT* port, ULONG status, BOOLEAN retry_scan);
// Back to idle: cancels the MLME request and waits for the exchanges. PASSIVE.
void StaResetConnection(MP_PORT* port, ULONG disconnect_ap, ULONG take_mutex, ULONG hard_stop);
NDIS_STATUS StaDisconnectFromAP(MP_PORT* port, struct ieee80211_scan_entry* entry, ULONG assoc_state);
void StaWaitForIdle(MP_PORT* port, ULONG limit_ms);
NDIS_STATUS StaSetLastConnectionContext(MP_PORT* port, struct ieee80211_scan_entry* entry);
void StaClearLastConnectionContext(MP_PORT* port);
void StaSetFastScanRequired(MP_PORT* port);
struct ieee80211_scan_entry* StaGetLastConnectionBss(MP_PORT* port);
BOOLEAN StaIsFastScanRequired(MP_PORT* port);
BOOLEAN StaHasLastConnectionContext(MP_PORT* port);

// ---- connect and disconnect entries, join completion, candidates ---------------------------------
NDIS_STATUS Sta11Connect(MP_PORT* port);
NDIS_STATUS Sta11Disconnect(MP_PORT* port);
NDIS_STATUS StaConnectInfra(MP_PORT* port);
NDIS_STATUS StaDisconnectInfra(MP_PORT* port);
void StaJoinComplete(MP_PORT* port, int32_t status);
// True when the join may be retried; *timeout_ms the time-out to use.
BOOLEAN StaJoinRetryDecision(MP_PORT* port, ULONG* timeout_ms);
void StaApplyBssNodeOption(MP_PORT* port);
ULONG StaCandidateMaxAge(MP_PORT* port, ULONG kind);
NDIS_STATUS StaBuildCandidates(MP_PORT* port, BOOLEAN strict, ULONG kind);
void StaFreeCandidates(MP_PORT* port);

// ---- authentication and association exchanges ---------------------------------------------------
NDIS_STATUS StaStartAuthentication(MP_PORT* port, ULONG timeout_ms);
NDIS_STATUS StaSendAuthentication(MP_PORT* port, ULONG timeout_ms);
void StaAuthenticationComplete(MP_PORT* port, int32_t status);
void StaCompleteAuthentication(MP_PORT* port, ULONG assoc_status, ULONG status_80211);
// A timed-out authentication is sent again while retries remain and the
// connection still runs; otherwise the retries are exhausted.
void StaRetryAuthentication(MP_PORT* port, BOOLEAN timed_out);
// Clears the retries; a request still out ends the attempt as unreachable.
void StaAuthenticationRetriesExhausted(MP_PORT* port);
NDIS_STATUS StaStartAssociation(MP_PORT* port, struct ieee80211_scan_entry* entry, BOOLEAN new_association);
NDIS_STATUS StaBuildAssociationRequestIes(MP_PORT* port);
void StaAssociationComplete(MP_PORT* port, int32_t status, USHORT aid, struct wbuf* frame);
// A timed-out association is sent again while tries remain; a cancel or
// the last time-out ends the attempt.
void StaAssociationRetry(MP_PORT* port, BOOLEAN timed_out);
void StaProcessAssociationResponse(MP_PORT* port, int32_t status, USHORT aid, struct wbuf* frame);
void StaSaveAssociationRequest(MP_PORT* port, struct wbuf* frame);
// With hardware beacon processing active, arms the device's beacon-RSSI
// threshold with the current roam threshold. DISPATCH or below.
void StaArmBeaconRssiThreshold(MP_PORT* port);
// The MLME's peer indications: a station vap's go to the exchanges, an
// independent-BSS vap's to the ad hoc network.
void StaDeauthenticationIndication(MP_PORT* port, const UCHAR* peer, USHORT reason);
void StaDisassociationIndication(MP_PORT* port, const UCHAR* peer, ULONG reason);
void StaAssociationRequestIndication(MP_PORT* port, const UCHAR* peer, USHORT status, PVOID frame);
// Keeps the active BSS's entry out of the candidates for the duration.
void StaBlockActiveBss(MP_PORT* port, ULONG duration_ms);
// The ad hoc network's share of them (its own unit).
void StaAdhocPeerJoined(MP_PORT* port, const UCHAR* peer, PVOID frame, USHORT status);
void StaAdhocPeerLeft(MP_PORT* port, const UCHAR* peer, ULONG reason);
void StaAdhocPeerDeauthenticated(MP_PORT* port, const UCHAR* peer, USHORT reason);
void StaReceiveDeauthentication(MP_PORT* port, USHORT reason);
void StaReceiveDisassociation(MP_PORT* port, USHORT reason);
inline void StaFailAssociation(MP_PORT* port, ULONG status) { StaCompleteAssociationProcess(port, status); }

// ---- roaming period ends the engine reports through -----------------------------------------------
NDIS_STATUS StaEndRoaming(MP_PORT* port, ULONG status);
void StaCancelRoaming(MP_PORT* port);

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
// A buffer of the association elements the companion supplies, for the
// caller to fill; 0xC000009A when memory is short.
NDIS_STATUS StaCcxAllocateAssociationElements(MP_PORT* port, ULONG length, UCHAR** elements);
void StaCcxFreeAssociationElements(MP_PORT* port);
// The offload's share of a connection completion (connected event, match and reported flags).
void StaNloOnConnectionCompletion(MP_PORT* port);
// A roaming period ends with its completion: the offload companion hears of
// the connection when its match is pending. Takes the connection lock.
void StaNloOnRoamingCompletion(MP_PORT* port);
