// The station's network-list offload: the installed list of preferred
// networks, the offload scan's schedule and the matches seen. The station's
// scans read this state (channel list, flags, the offload scan's id and
// timer, the matches to report); the offload unit's functions below keep
// it. STA_PORT::NloState is null while the unit has not been started, and
// every reader checks.
#pragma once

#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_scan.h"

constexpr ULONG STA_NLO_MAX_ENTRIES = 128;
constexpr ULONG STA_NLO_ENTRY_SIZE = 76;          // DOT11_OFFLOAD_NETWORK as received
constexpr ULONG STA_NLO_MAX_CHANNELS = 255;
constexpr ULONG STA_NLO_REQUEST_SIZE = 448;
constexpr ULONG STA_NLO_FLAG_NO_SSID_MATCH = 0x2;
constexpr ULONG STA_NLO_FLAG_MATCH_DRIVEN = 0x4;  // matching only while woken, scan stop on a match
constexpr ULONG STA_NLO_ACTIVE_DWELL_MS = 20;
constexpr ULONG STA_NLO_PASSIVE_DWELL_MS = 120;

// Offsets in an entry: the DOT11_SSID (length word, 32 bytes), then the
// cipher, the algorithm and four channel hints {PHY type, channel}.
constexpr ULONG STA_NLO_ENTRY_SSID_LENGTH = 0;
constexpr ULONG STA_NLO_ENTRY_SSID = 4;

// The notification report's offload match: the kind word (1 a match), then
// from offset 8 the SSID's length word and bytes.
constexpr ULONG STA_NOTIFY_REPORT_KIND = 0;
constexpr ULONG STA_NOTIFY_KIND_NLO_MATCH = 1;
constexpr ULONG STA_NOTIFY_SSID_LENGTH = 8;
constexpr ULONG STA_NOTIFY_SSID = 12;

// Every field: the connection lock.
typedef struct _STA_NLO_STATE {
    UCHAR Active;                     // a list with entries is installed
    UCHAR Woken;                      // back in D0 with the match-driven flag
    UCHAR ScanRunning;                // an offload scan issued and not completed
    UCHAR MatchPending;               // from installation until reported or connected
    UCHAR ResultsConsumed;            // a BSS-list flush may drop the offload's results
    UCHAR TerminationArmed;           // the match termination test works only while set
    UCHAR FlushDeferred;              // a BSS-list flush waits for the offload's results
    ULONGLONG RequestId;              // of the OID request that installed the list
    ULONG Flags;                      // the list's ulFlags, STA_NLO_FLAG_*
    ULONG EntryCount;                 // at most STA_NLO_MAX_ENTRIES
    UCHAR Entries[STA_NLO_MAX_ENTRIES][STA_NLO_ENTRY_SIZE];
    UCHAR MatchedEntries[STA_NLO_MAX_ENTRIES];
    UCHAR MatchedChannels[STA_NLO_MAX_CHANNELS];
    ULONG FastPeriodMs;
    ULONG SlowPeriodMs;
    ULONG Iteration;                  // scans done, from 1
    ULONG FastIterations;
    uint32_t Channels[STA_NLO_MAX_CHANNELS];  // IEEE numbers, each once
    ULONG ChannelCount;
    MP_SCAN_PARAMS ScanParams;
    UCHAR ScanRequest[STA_NLO_REQUEST_SIZE];
    ULONG ScanRequestLength;
    MP_TIMER* Timer;                  // schedules the next offload scan
    USHORT Requestor;                 // "ExtStaProfile"
    uint32_t ScanId;                  // the offload scan, 0 none
} STA_NLO_STATE;

inline STA_NLO_STATE* StaNloState(MP_PORT* port) { return (STA_NLO_STATE*)StaOf(port)->NloState; }

// ---- the offload unit ----------------------------------------------------------------------------
struct ieee80211_scan_entry;

// The offload record, its timer and the "ExtStaProfile" requestor; once per
// port (a second call finds them). PASSIVE.
NDIS_STATUS StaInitNloScan(MP_PORT* port);
void StaFreeNloScan(MP_PORT* port);
// Installs (entries) or clears (none) the list of a DOT11_OFFLOAD_NETWORK_LIST_INFO
// record of length bytes; a first offload scan follows the fast period. PASSIVE.
NDIS_STATUS StaSetOffloadNetworkList(MP_PORT* port, const UCHAR* list, ULONG length);
// The offload channel list: hints, the default table, the radio's; each once.
NDIS_STATUS StaBuildNloChannelList(MP_PORT* port, MP_SCAN_PARAMS* params, STA_NLO_STATE* nlo);
// Starts one offload scan; a refused start re-arms the fast period. DISPATCH.
NDIS_STATUS StaStartNloScan(MP_PORT* port, int32_t priority);
// The scan termination test of offload-restricted scans with the match-driven flag.
int32_t StaNloMatchTermination(void* port);
// Adapter support, the match-driven flag, an active list and a pending match.
// The caller holds the connection lock.
BOOLEAN StaIsNloMatchPending(MP_PORT* port);
// A beacon or probe response entered the scan table (flag 0: ignored). DISPATCH.
void StaNloBeaconMatch(MP_PORT* port, ieee80211_scan_entry* entry, int flag);
// The offload scan's events (the scanner's completion or dequeue reason).
void StaOnNloScanStarted(MP_PORT* port);
void StaOnNloScanComplete(MP_PORT* port, ULONG reason);
void StaOnNloScanPreempted(MP_PORT* port);
// The user-mode companion's events: a match (the wake event), no match,
// connected, and a failed roam being retried.
void StaSignalNloMatchEvent(MP_PORT* port);
void StaSignalNloNoMatchEvent(MP_PORT* port);
void StaSignalNloConnectedEvent(MP_PORT* port);
void StaSignalRoamRetryEvent(MP_PORT* port);
