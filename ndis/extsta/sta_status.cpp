// The station's answers to the companions' status queries.
#include <cstring>

#include "ndis/extsta/sta_status.h"

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_services.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::unlock;

// Copies bytewise, so the destination inside a record needs no 8-byte alignment.
void put64(UCHAR* p, ULONGLONG v) { std::memcpy(p, &v, 8); }

}  // namespace

BOOLEAN Sta11IsAssociated(MP_PORT* port)
{
    return conn(port).AssocState == STA_ASSOC_STATE_ASSOCIATED ? TRUE : FALSE;
}

ieee80211_node* Sta11GetBssNode(MP_PORT* port) { return port->Vap ? wlan_vap_get_bss_node(port->Vap) : nullptr; }

// Zeroes the whole status first, so an unassociated port reports a zero address, time and flags;
// only FrameProtection is filled in either way.
UCHAR Sta11QueryBssAddress(MP_PORT* port, STA_BSS_ADDRESS_STATUS* status)
{
    std::memset(status, 0, sizeof *status);
    if (Sta11IsAssociated(port)) {
        lock(port);
        ieee80211_scan_entry* bss = active_bss(port);
        // The reference is taken before the lock is dropped, so the entry stays valid for the
        // reads below; each path that takes it must release it.
        if (bss)
            wlan_scan_entry_reference_inc(bss, "Sta11QueryBssAddress", __LINE__);
        unlock(port);
        if (bss) {
            wlan_scan_entry_lock(bss);
            std::memcpy(status->Bssid, ieee80211_scan_entry_bssid(bss), 6);
            const ULONGLONG since = ieee80211_scan_entry_last_connect_time(bss);
            wlan_scan_entry_unlock(bss);
            const ULONGLONG now = now_ms();
            // Clamped because the subtraction is unsigned: 5000 now and 2000 since give 3000 ms,
            // but a connect time later than now gives 0 instead of a huge value.
            status->ConnectedMs = now > since ? now - since : 0;
            wlan_scan_entry_reference_dec(bss, "Sta11QueryBssAddress", __LINE__);
        }
        ieee80211_node* ni = Sta11GetBssNode(port);
        if (ni)
            status->QosNode = wlan_node_has_cap(ni, IEEE80211_NODE_QOS) ? 1 : 0;
        ieee80211_radio* ic = port->Vap ? port->Vap->iv_ic : nullptr;
        if (ic)
            status->ShortPreamble = (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) ? 1 : 0;
    }
    status->FrameProtection = StaCcxIsMfpEnabled(port) ? 1 : 0;
    return status->FrameProtection;
}

// Without a connect context the record is left untouched, so the caller must have initialised
// these fields.
void Sta11CopyRoamCounters(MP_PORT* port, UCHAR record[STA_LINK_STATS_RECORD_SIZE])
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (!c)
        return;
    lock(port);
    // All four counters are copied under one lock hold to form a consistent snapshot; the record
    // is written after unlocking, each ULONG widened to 64 bits.
    const ULONG auth = c->AuthRetries, ignored = c->IgnoredDeauths, assoc = c->AssocRetries,
                disassoc = c->PrematureDisassocs;
    unlock(port);
    put64(record + STA_LINK_STATS_AUTH_RETRIES, auth);
    put64(record + STA_LINK_STATS_IGNORED_DEAUTHS, ignored);
    put64(record + STA_LINK_STATS_ASSOC_RETRIES, assoc);
    put64(record + STA_LINK_STATS_DISASSOCS, disassoc);
}
