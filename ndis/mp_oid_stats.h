// The statistics the general and 802.11 statistics OIDs read, the shared
// builders of the private channel queries and the request-counter reader.
#pragma once

#include "ndis/mp_oids.h"

struct ieee80211_vap_stats;
struct ieee80211_mode_stats;
struct ieee80211_chan;

// Counter n of a vap statistics record (0 unicast, 1 multicast) in the
// numbering of the NDIS statistics: 0 transmitted, 1 received, 5 WEP
// undecryptable, 6 decrypt successes, 7 decrypt failures, 8 WEP ICV, 9 TKIP
// replays, 11 TKIP MIC failures, 12 TKIP ICV, 13 CCMP replays, 15 CCMP
// decrypt errors, 19 receive failures (too short, no key, decryption
// failed), 20 TKIP countermeasures; 0 for counters not kept.
ULONGLONG MpVapStatCounter(const struct ieee80211_vap_stats* stats, ULONG counter);
// The radio's per-mode records of a PHY id (refreshed): the PHY's mode, or
// for an HT PHY every mode the adapter maps to it; their number.
ULONG MpModeRecordsOfPhy(MP_PORT* port, ULONG phy, const ieee80211_mode_stats** records);
// A per-mode counter summed over every PHY id.
ULONGLONG MpSumModeCounter(MP_PORT* port, ULONG counter);
// The five single traffic counters (8 bytes) or the body of
// OID_GEN_STATISTICS (152 bytes, header written by the caller).
void MpQueryGenCounters(MP_PORT* port, ULONG oid, PVOID reply, PULONG reply_length);
// The body of OID_DOT11_STATISTICS after its header.
NDIS_STATUS MpBuildDot11Statistics(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed);
// The 8-byte channel record of the private channel queries: frequency
// (16-bit), IEEE number, the record's extra byte, channel flags (32-bit).
void MpPutChannelRecord(const struct ieee80211_chan* c, UCHAR record[8]);
// {current index, count, 8-byte channels} and {count, 12-byte channels with noise}.
NDIS_STATUS MpBuildChannelList(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpBuildChannelNoiseList(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed);
// The counters of a request by its type; other types leave them alone.
void MpGetRequestCounters(PNDIS_OID_REQUEST request, PULONG written, PULONG read, PULONG needed);
