// Ad hoc networks on a station port whose desired BSS type is independent:
// the connect worker that joins an IBSS from the scan table or starts its
// own, the disconnect and stop, the MLME's IBSS completions and the peers'
// association indications to the operating system in the NDIS 6.30 and 6.40
// layouts.
#pragma once

#include "ndis/extsta/sta_main.h"

// Ad hoc state bits.
constexpr ULONG STA_ADHOC_IDLE = 0x1;
constexpr ULONG STA_ADHOC_CONNECT_REQUESTED = 0x2;
constexpr ULONG STA_ADHOC_CONNECTED = 0x4;
constexpr ULONG STA_ADHOC_DISCONNECTING = 0x8;
constexpr ULONG STA_ADHOC_STOP_REQUESTED = 0x10;
constexpr ULONG STA_ADHOC_JOINING = 0x20;

constexpr ULONG STA_ASSOCIATION_INFO_EX_SIZE = 328;
constexpr ULONG STA_ADHOC_ROAMING_REASON_MERGE = 13;

// STA_PORT::AdhocState: allocated by StaAdhocInitialize.
typedef struct _STA_ADHOC {
    kdl_os_spinlock Lock;               // guards State only
    ULONG State;                        // STA_ADHOC_*
    volatile LONG CompletionPending;    // a connection start waits for its completion
    NDIS_HANDLE ConnectWorkItem;
    NDIS_EVENT JoinEvent;
    volatile NDIS_STATUS JoinStatus;
    volatile LONG PeerCount;            // interlocked
} STA_ADHOC;

inline STA_ADHOC* StaAdhoc(MP_PORT* port) { return (STA_ADHOC*)StaOf(port)->AdhocState; }

// The connect worker (on the connect work item) and its two layouts. PASSIVE.
void StaAdhocConnectWorkItem(PVOID port, NDIS_HANDLE work_item);
void StaAdhocConnectNdis630(MP_PORT* port);
void StaAdhocConnectNdis640(MP_PORT* port);
NDIS_STATUS StaAdhocDisconnectNdis630(MP_PORT* port);
NDIS_STATUS StaAdhocDisconnectNdis640(MP_PORT* port);
// Return to D0: a running network's BSS resumes.
void StaAdhocResume(MP_PORT* port);
// The MLME's IBSS slots (1, 13, 14).
void StaAdhocJoinComplete(MP_PORT* port, int32_t status);
void StaAdhocMergeStart(MP_PORT* port, const UCHAR* bssid);
void StaAdhocMergeComplete(MP_PORT* port, const UCHAR* bssid);
// A failed association for the address: start, then completion status 1.
void StaAdhocIndicateJoinFailure(MP_PORT* port, const UCHAR* mac);
