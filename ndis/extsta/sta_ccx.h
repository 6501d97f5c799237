// The station's CCX layer: its state object, the framed reports to the
// CCX companion, the private OIDs and the companion's framed requests in
// the NIC-specific extension.
#pragma once

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_services.h"

// Management-frame protection while a pairwise key of a vendor cipher is installed.
constexpr ULONG STA_CCX_MFP_COUNTERS = 11;
typedef struct _STA_CCX_MFP {
    volatile LONG Enabled;                          // interlocked
    ULONGLONG FrameCounter;                         // the replay rule's last accepted packet number; receive path
    volatile LONG CounterReset;                     // a new association: the receive path clears FrameCounter
    volatile LONG Counters[STA_CCX_MFP_COUNTERS];   // [n - 1] is counter n; interlocked
    UCHAR HeaderRef[24];                            // header the header element is checked against; receive path
    UCHAR FragmentHeld;                             // HeaderRef kept across a fragmented frame; receive path
} STA_CCX_MFP;

// The companion's roam parameter list and the CCX roam reason.
typedef struct _STA_CCX_ROAM {
    PUCHAR List;                        // copy of the last list, 'RtlS'; Lock
    volatile LONG Reason;               // the CCX roam reason; interlocked
    volatile LONG Requested;            // a link loss asked for a roam; interlocked
    kdl_os_spinlock Lock;
} STA_CCX_ROAM;

// The voice-quality watch: failures of voice transmissions order a roam.
// Times are the low 32 bits of the up-time in ms, 0 for none; interlocked.
typedef struct _STA_CCX_VOICE {
    MP_TIMER* Timer;                    // 10 ms after a repeated failure
    volatile LONG FailureCount;         // consecutive failures, at most 15
    volatile LONG LastMark;
    volatile LONG LastFailure;
    volatile LONG FirstEvent;
    volatile LONG Hold;
    volatile LONG RoamByVoice;
    NDIS_HANDLE WorkItem;               // the roam at PASSIVE
    volatile LONG WorkQueued;           // the work item is queued or running
} STA_CCX_VOICE;

// The companion's order (OID 0xFFF00006) as a CCX roam reason.
constexpr ULONG STA_CCX_ROAM_REASON_ORDERED = 0x80008004;

typedef struct _STA_CCX {
    volatile LONG Enabled;              // 1 at allocation, then "ccxEnable"; interlocked
    PVOID IappPool;                     // IAPP send pool and frame-copy area
    PVOID FrameCopy;
    volatile LONG AssociationMode;      // OID 0xFFF0001A; interlocked
    volatile LONG ReportAllFrames;      // OID 0xFFF00018; interlocked
    // Frames reported: transmitted packets, transmitted frames, received
    // frames other than management frames, received management frames.
    volatile LONG FrameCounters[4];
    MP_TIMER* AssocInfoTimer;           // 100 ms wait for the companion's elements
    volatile LONG AssocInfoWaits;       // expiries still to run; interlocked
    ULONG AssocElementsLength;
    PUCHAR AssocElements;               // 'RtlS'; ConnLock
    PVOID Measurement;                  // radio measurements (STA_CCX_RM, sta_ccx_rm.h)
    STA_CCX_MFP Mfp;
    STA_CCX_ROAM Roam;
    MP_TIMER* KeepAliveTimer;
    volatile LONG KeepAlivePeriod;      // s; interlocked
    STA_CCX_VOICE Voice;
} STA_CCX, *PSTA_CCX;

inline STA_CCX* StaCcxOf(MP_PORT* port) { return (STA_CCX*)StaOf(port)->CcxState; }

// Reports status indications (0x40010012) with the CCX framing.
constexpr NDIS_STATUS STA_CCX_REPORT_STATUS = 0x40010012;

// ---- state object --------------------------------------------------------------------------
// StaCcxAllocate, StaCcxFree, StaCcxSetEnabled, StaCcxResetAssociation: sta_services.h.
// True when the companion supplied CCX elements for this association.
BOOLEAN StaCcxIsActive(MP_PORT* port);

// ---- reports ---------------------------------------------------------------------------------
// The framed size of a report of these records; 0 when it does not fit 32 bits.
ULONG StaCcxReportSize(ULONG count, const STA_CCX_REPORT_RECORD* records);

// ---- companion requests ---------------------------------------------------------------------
// StaCcxCheckVendorHeader and StaCcxNicSpecificRequest: ndis/mp_nic_extension.h.

// ---- set OIDs of the later CCX units ----------------------------------------------------------
NDIS_STATUS StaCcxSetAssociationInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxRadioMeasurementRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxSetRoamParameters(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxRequestRoam(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxSetKeepAlivePeriod(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxSetReportAllFrames(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS StaCcxSetAssociationMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// OID 0xFFF00015's record (37 bytes): a 16-bit count and up to 35 channel numbers.
constexpr ULONG STA_CCX_CHANNEL_LIST_SIZE = 37;
NDIS_STATUS StaCcxGetChannelList(MP_PORT* port, UCHAR* record, ULONG size);
// Command 6: one IAPP send record (its length checked by the caller's loop). Always 0.
NDIS_STATUS StaCcxSendIappFrame(MP_PORT* port, const UCHAR* record, ULONG length);
// ---- association elements and management-frame protection ---------------------------------------------
NDIS_STATUS StaCcxAssociationTimerSetup(MP_PORT* port);
void StaCcxAssociationRelease(MP_PORT* port);
// The 100 ms wait's expiry (DISPATCH): the association goes on without CCX elements.
void StaCcxAssociationInfoTimeout(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// Cancels the wait, or lets a running expiry finish (command 5). PASSIVE.
void StaCcxDrainAssociationTimer(MP_PORT* port);
// The companion's elements into the association request at *offset when
// they fit the room. ConnLock held.
void StaCcxAppendAssociationElements(MP_PORT* port, UCHAR* frame, ULONG room, USHORT* offset);
// The CCX rate element's 6-byte body (length 0 without CCX elements).
void StaCcxBuildRateElement(MP_PORT* port, UCHAR identifier, ULONG rate_bps, UCHAR* body, UCHAR* length);
// The two vendor cipher algorithms.
ULONG StaCcxCipherAlgorithmA();
ULONG StaCcxCipherAlgorithmB();
BOOLEAN StaCcxIsCipherAlgorithmA(ULONG algorithm);
BOOLEAN StaCcxIsCipherAlgorithmB(ULONG algorithm);
void StaCcxEnableMfp(MP_PORT* port);
void StaCcxDisableMfp(MP_PORT* port);
void StaCcxAdjustHardwareMfp(MP_PORT* port);
// A pairwise key of this algorithm was installed on the station: protection follows it.
void StaCcxFollowPairwiseKey(MP_PORT* port, ULONG algorithm);
// 0 or 0xC0000001 (the frame carries no matching header element).
NDIS_STATUS StaCcxCheckHeaderElement(MP_PORT* port, const UCHAR* frame, ULONG length);
// The protection check of a received disassociation, deauthentication or
// action frame: 0 keeps it, 0xC0000001 drops it (counted).
NDIS_STATUS StaCcxProtectionCheck(MP_PORT* port, const UCHAR* frame, ULONG length);

// ---- roaming and keep-alive -------------------------------------------------------------------------------
void StaCcxRoamSetup(MP_PORT* port);
void StaCcxRoamRelease(MP_PORT* port);
// The CCX roam reason of an 802.11 reason code.
ULONG StaCcxMapRoamReason(USHORT reason);
ULONG StaCcxGetRoamReason(MP_PORT* port);
void StaCcxSetRoamReason(MP_PORT* port, ULONG reason);
// 1 (and cleared) when a link loss asked for a roam, else 0.
ULONG StaCcxTakeRoamRequest(MP_PORT* port);
NDIS_STATUS StaCcxStoreRoamList(MP_PORT* port, const UCHAR* buffer);
ULONG StaCcxGetNeighbourCount(MP_PORT* port);
// True when the candidate may be roamed to under the list's parameter block
// (reference: the signal the candidate is compared with, in its RSSI units).
BOOLEAN StaCcxRoamCandidateFilter(MP_PORT* port, struct ieee80211_scan_entry* candidate, LONG reference);
// The protocol layer's candidate check: context the port, the current AP's
// signal as the reference (0 without one).
int StaCcxBssVerify(void* context, struct ieee80211_scan_entry* candidate, uint8_t current_rssi);
NDIS_STATUS StaCcxKeepAliveSetup(MP_PORT* port);
void StaCcxKeepAliveRelease(MP_PORT* port);
void StaCcxKeepAliveTimer(PVOID system1, PVOID context, PVOID system2, PVOID system3);

// True when the adapter's CCX fast roaming is on, CCX is active for the
// association and the companion's list names a neighbour.
BOOLEAN StaCcxFastRoamAllowed(MP_PORT* port);
// Marks the current BSS's scan entry failed now.
void StaCcxMarkCurrentBssFailed(MP_PORT* port);
// The link to the AP was lost for the 802.11 reason: a roam is asked of the decision.
void StaCcxLinkLost(MP_PORT* port, USHORT reason);

// ---- voice quality ---------------------------------------------------------------------------------------
// Events of voice transmissions: a mark, a failure, a success.
constexpr ULONG STA_CCX_VOICE_MARK = 0;
constexpr ULONG STA_CCX_VOICE_FAILURE = 1;
constexpr ULONG STA_CCX_VOICE_SUCCESS = 2;
NDIS_STATUS StaCcxVoiceSetup(MP_PORT* port);
void StaCcxVoiceRelease(MP_PORT* port);
void StaCcxVoiceEvent(MP_PORT* port, ULONG kind, UCHAR tid);
void StaCcxVoiceReset(MP_PORT* port, BOOLEAN keep_roam);
void StaCcxVoiceHold(MP_PORT* port, ULONG value);
BOOLEAN StaCcxVoiceTransmitAllowed(MP_PORT* port, UCHAR tid);
// Admission control asked the AP for a stream of the user priority (add) or
// gave it up: a voice stream starts the watch, one given up ends it.
void StaCcxVoiceAdmission(MP_PORT* port, UCHAR user_priority, BOOLEAN add);
void StaCcxVoiceTimer(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// The roam the watch orders, and the periodic scan it stops first. PASSIVE.
void StaCcxRoamByVoice(MP_PORT* port);
void StaCcxStopPeriodicScan(MP_PORT* port, BOOLEAN wait);
void StaCcxCancelScansUntilIdle(MP_PORT* port, BOOLEAN wait);

// ---- frame reporting -------------------------------------------------------------------------------------
// A received frame to the companion (class 2, records 2 and 5). 0.
NDIS_STATUS StaCcxForwardReceivedFrame(MP_PORT* port, const UCHAR* frame, ULONG length, PVOID rx_status);
