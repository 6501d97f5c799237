// The entries of a BSS list (DOT11_BSS_ENTRY: 64 fixed bytes, then the
// elements) written from a vap's scan table, for the station, the access
// point and the Wi-Fi Direct client, which differ only in the parameters
// below.
#pragma once

#include "ndis/port_main.h"

struct ieee80211_vap;
struct ieee80211_scan_entry;

constexpr ULONG PORT_BSS_ENTRY_FIXED = 64;

/* One walk over the scan table into a caller's array. The role's parameters
   are set before the walk; Written, Total and Status are its results. */
struct PORT_BSS_LIST {
    MP_PORT* Port;
    UCHAR* Entries;            /* the array's first entry byte */
    ULONG Room;                /* bytes at Entries */
    ULONG Written;             /* bytes of entries written; may start above 0 (an entry of the caller's own) */
    ULONG Total;               /* bytes every listed entry needs */
    NDIS_STATUS Status;        /* 0x80000005 once an entry did not fit */
    LONG NoiseFloor;           /* dBm */
    LONG RssiAdjust;           /* added to each entry's RSSI before both mappings */
    ULONG MaxAgeMs;            /* older entries are not listed */
    ULONG SizeLimit;           /* 0: none; else an entry is listed only while Total stays below it */
    ULONG FixedType;           /* 0: the entry's own (1 ESS, 2 independent); else this BSS type */
    BOOLEAN LockEntry;         /* read each entry under its lock */
    ULONGLONG FixedHostTime;   /* 0: each entry's own (now - its age), 100 ns */
    ULONG (*Quality)(MP_PORT* port, LONG rssi);   /* the link quality of an adjusted RSSI */
    /* the role's entry into PortBssFillEntry (that one itself unless the role sets its own) */
    void (*Fill)(struct PORT_BSS_LIST* list, struct ieee80211_scan_entry* se, UCHAR* entry, ULONG ie_room);
};

// Writes one entry (64 fixed bytes, then at most ie_room bytes of elements).
void PortBssFillEntry(PORT_BSS_LIST* list, struct ieee80211_scan_entry* se, UCHAR* entry, ULONG ie_room);

// The RSSI limited to -200..-10 dBm.
LONG ClampRssiDbm(LONG dbm);

// Zeroes the walk and sets its array, the port and the port's noise floor;
// the role's parameters follow.
void PortBssListInit(PORT_BSS_LIST* list, MP_PORT* port, UCHAR* entries, ULONG room);

// One scan-table entry of a walk (the table iterator's callback, arg the
// PORT_BSS_LIST): listed when fresh enough, written when it fits; 0.
int PortBssListEntry(void* arg, struct ieee80211_scan_entry* se);

// The fresh entries of the port's vap, in table order, as many as fit;
// each listed entry counted in Total. PASSIVE or DISPATCH.
void PortBssListWalk(PORT_BSS_LIST* list);

// The age limit base_ms, extended by the time since the vap's last full
// scan (entries of that scan stay listed however long ago it ran).
ULONG PortBssMaxAgeSinceFullScan(ieee80211_vap* vap, ULONG base_ms);
