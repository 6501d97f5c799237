// The 20/40 coexistence walk over a scan table, on its own so that the
// station port's report needs nothing else of the connection machine.
#include "umac/mlme/ieee80211_connection_sm.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/include/ieee80211_defs.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"

// Called for one scan entry at a time with that entry locked throughout, it adds what a recent
// entry shows to the caller's walk record, whose counters must be set up before the first call.
#define CONN_HTCAP_40_INTOLERANT 0x4000

int connection_sm_2040_coexistence_iter(void* arg, struct ieee80211_scan_entry* se)
{
    struct connection_sm_2040_walk* w = (struct connection_sm_2040_walk*)arg;
    ieee80211_scan_entry_lock(se);
    if (ieee80211_scan_entry_age(se) < w->limit_ms) {
        const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
        struct ieee80211_chan* c = ieee80211_scan_entry_channel(se);
        if (htcap) {
            // The two bytes join low byte first: htcap[0] = 0x00 with htcap[1] = 0x40 gives
            // 0x4000, which counts.
            if ((htcap[0] | htcap[1] << 8) & CONN_HTCAP_40_INTOLERANT)
                w->intolerant++;
        } else if (ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ)) {
            bool seen = false;
            for (uint32_t i = 0; i < w->nchannels; i++)
                seen |= w->channels[i] == c->ic_ieee;
            // Once 16 distinct channels are stored, a further new one is dropped.
            if (!seen && w->nchannels < CONN_2040_MAX_CHANNELS)
                w->channels[w->nchannels++] = c->ic_ieee;
        }
    }
    ieee80211_scan_entry_unlock(se);
    return 0;
}

