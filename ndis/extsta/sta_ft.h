// Fast BSS transition (802.11r) and radio measurement (802.11k) of the
// station port. The transition itself is the outside supplicant's: the port
// tells it through vendor indications that an FT authentication is due and
// what the AP answered, holds the authentication and the reassociation
// 400 ms each for the supplicant's elements, and mirrors every station
// indication. The 802.11k side sends the companion's neighbor report and
// measurement requests and beacon reports, and passes received beacons and
// probe responses up while the protocol layer's measurement asks for them.
#pragma once

#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/extsta/sta_main.h"

struct ieee80211_scan_entry;
struct wbuf;

constexpr ULONG STA_FT_WAIT_MS = 400;
constexpr ULONG STA_FT_TARGET_SIZE = 48;           // DOT11_SSID, target BSSID, 6 more bytes
constexpr ULONG STA_FT_ROAM_CODE_TARGETED = 0x80008004;
constexpr ULONG STA_FT_IES_NEW = 0x2;              // elements not yet used by a connect start
constexpr ULONG STA_FT_IES_IN_USE = 0x1;
constexpr ULONG STA_FT_AUTH_IES_SHORTEST = 8;      // data offset, data length
constexpr ULONG STA_FT_ASSOC_IES_SHORTEST = 12;    // a word, data offset, data length

// Vendor indication (media-specific status 0x40010012): its buffer head and
// the two signatures (the maker's OUI and a subtype byte, in byte order).
constexpr ULONG STA_VENDOR_HEAD = 16;
constexpr ULONG STA_VENDOR_STACK_LIMIT = 1024;     // whole buffer, trailer included
constexpr UCHAR STA_VENDOR_SUBTYPE_FT = 0x01;
constexpr UCHAR STA_VENDOR_SUBTYPE_RRM = 0x02;
constexpr ULONG STA_FT_IND_AUTH_REQUEST = 0x10020001;
constexpr ULONG STA_FT_IND_AUTH_COMPLETE = 0x10020002;
constexpr ULONG STA_RRM_IND_FRAME = 0x10030003;
// The FT authentication request: fixed head before the beacon record, the
// record's own head; the completion's fixed head before the elements.
constexpr ULONG STA_FT_AUTH_REQUEST_FIXED = 56;
constexpr ULONG STA_FT_BEACON_RECORD_HEAD = 12;
constexpr ULONG STA_FT_AUTH_COMPLETE_FIXED = 60;
// The measurement frame record: count, two item heads, the receive
// context, the trailer; frames are cut to the largest MPDU.
constexpr ULONG STA_RRM_FRAME_OVERHEAD = 70;
constexpr ULONG STA_RRM_FRAME_MAX = 2346;

// One element buffer the supplicant handed over; ConnLock.
typedef struct _STA_FT_IES {
    PUCHAR Data;                        // 'RtlS'; null when none
    ULONG Length;
    ULONG Flags;                        // STA_FT_IES_*
} STA_FT_IES;

// The 802.11r object of a station port (STA_PORT::FtObject), allocated at
// the connection context's start while the radio's 802.11r switch is on.
typedef struct _STA_FT {
    UCHAR Active;                       // the radio's 802.11r switch at the last reset
    UCHAR AuthIesPending;               // the next authentication asks the supplicant first
    UCHAR PairwiseKeyFlag;              // a CCMP or TKIP pairwise key is installed
    UCHAR GroupKeyFlag;                 // a CCMP or TKIP group key is installed
    MP_TIMER* AssocWaitTimer;
    volatile LONG AssocWaitCount;       // interlocked: armed and not yet run or cancelled
    volatile LONG AssocWaitOpen;        // interlocked: 1 until the expiry or a command takes the wait's end
    STA_FT_IES AssocIes;                // for the (re)association request
    MP_TIMER* AuthWaitTimer;
    volatile LONG AuthWaitCount;        // interlocked
    volatile LONG AuthWaitOpen;         // interlocked
    STA_FT_IES AuthIes;                 // for the authentication frame
    ULONG RoamCode;
    PUCHAR RoamTarget;                  // STA_FT_TARGET_SIZE bytes, 'RtlS'; null when none
} STA_FT;

inline STA_FT* StaFtOf(MP_PORT* port) { return (STA_FT*)StaOf(port)->FtObject; }

// ---- the object --------------------------------------------------------------------------
// 0, or 0xC000009A (nothing left allocated). PASSIVE.
NDIS_STATUS StaInitFt(MP_PORT* port);
// Active from the radio's switch, authentication elements pending, every
// element buffer and the roam target gone.
void StaResetFt(MP_PORT* port);
// Cancels both waits and frees everything; tolerates no object. PASSIVE.
void StaFreeFt(MP_PORT* port);
// True with the radio's 802.11r switch on and an active object.
BOOLEAN StaFtIsActive(MP_PORT* port);
// True when the attempt is a fast transition: an FT key management (the
// vendor FT authentication algorithms), or FT authentication in this attempt.
BOOLEAN StaFtAttemptIsFt(MP_PORT* port);

// ---- waits of an FT attempt ------------------------------------------------------------------
// True: send the authentication now; false: the 400 ms wait for the
// supplicant's elements was armed.
BOOLEAN StaFtAuthenticationWait(MP_PORT* port);
// Clears the mobility-domain-response flag. True: associate now; false:
// the 400 ms wait for the supplicant's reassociation elements was armed.
BOOLEAN StaFtAssociationWait(MP_PORT* port, struct ieee80211_scan_entry* entry);
void StaFtAuthWaitTimeout(PVOID system1, PVOID context, PVOID system2, PVOID system3);
void StaFtAssocWaitTimeout(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// The extension's hand-over with a wait (0xFF100111: authentication,
// 0xFF100112: association) before the command runs: TRUE when the command
// took the wait's end (the expiry will do nothing) and should run, FALSE
// when the expiry took it (answer success, run nothing; a running expiry is
// let finish first). Without an object TRUE. PASSIVE: may sleep in 100 ms steps.
BOOLEAN StaFtSyncWait(MP_PORT* port, BOOLEAN association);

// ---- element buffers the exchanges use ----------------------------------------------------------
// Slot 5 of the vap with the stored authentication elements (emptied when
// none fit); 0 or 0xC000009A. ConnLock held.
NDIS_STATUS StaApplyFtAuthIes(MP_PORT* port);
// Appends the reassociation elements when shorter than the room; the bytes used. ConnLock held.
ULONG StaFtAppendAssocIes(MP_PORT* port, UCHAR* out, ULONG room);
// A connect start: new reassociation elements count as in use.
void StaFtMarkAssocIesInUse(MP_PORT* port);
// A new connect request: the mobility-domain-response flag and both key flags cleared.
void StaFtNewConnectRequest(MP_PORT* port);
// OID_DOT11_RESET_REQUEST: elements in use are dropped.
void StaFtResetRequest(MP_PORT* port);
// The 802.11r-authentication flag of a roam attempt to the candidate.
void StaFtChooseRoamAuth(MP_PORT* port, struct ieee80211_scan_entry* candidate);
// The targeted roam's target block; null when none.
const UCHAR* StaFtRoamTarget(MP_PORT* port);

// ---- key flags and roam code ---------------------------------------------------------------------
UCHAR StaFtSetPairwiseKeyFlag(MP_PORT* port, UCHAR value);
UCHAR StaFtSetGroupKeyFlag(MP_PORT* port, UCHAR value);
UCHAR StaFtGetPairwiseKeyFlag(MP_PORT* port);
UCHAR StaFtGetGroupKeyFlag(MP_PORT* port);
void StaFtSetRoamCode(MP_PORT* port, ULONG value);

// ---- indications ----------------------------------------------------------------------------------
// The vendor indication with the 802.11r or the 802.11k signature; nothing
// when the buffer cannot be had. DISPATCH or below.
void StaIndicateFtVendor(MP_PORT* port, ULONG type, PVOID request_id, const VOID* payload, ULONG length);
void StaIndicateRrmVendor(MP_PORT* port, ULONG type, PVOID request_id, const VOID* payload, ULONG length);
NDIS_STATUS StaIndicateFtAuthRequest(MP_PORT* port, struct ieee80211_scan_entry* entry);
NDIS_STATUS StaIndicateFtAuthComplete(MP_PORT* port, struct ieee80211_scan_entry* entry, ULONG assoc_status);

// ---- the companion's commands ---------------------------------------------------------------------
NDIS_STATUS Sta11SetFtRoamTarget(MP_PORT* port, PVOID payload, ULONG length);
NDIS_STATUS Sta11SetFtAssocIes(MP_PORT* port, PVOID payload, ULONG length);
NDIS_STATUS Sta11SetFtAuthIes(MP_PORT* port, PVOID payload, ULONG length);
NDIS_STATUS Sta11NRSendReqAction(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_read);
NDIS_STATUS Sta11RrmSendReqAction(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_read);
NDIS_STATUS Sta11RrmBeaconReport(MP_PORT* port, PVOID payload, ULONG length, PULONG bytes_read,
                                 PULONG bytes_needed);
// A received management frame: beacons and probe responses go up while the
// measurement asks for them. DISPATCH. Always 0.
int32_t StaRrmRxFrameHook(MP_PORT* port, struct wbuf* frame, PVOID rx_status);
