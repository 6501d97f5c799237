// The radio's node table ("station"): one per radio, inside the radio record.
#pragma once

#include "umac/include/ieee80211_defs.h"

#define IEEE80211_NODE_HASHSIZE 32
#define IEEE80211_NODE_HASH(addr) ((addr)[IEEE80211_ADDR_LEN - 1] & (IEEE80211_NODE_HASHSIZE - 1))

struct ieee80211_station_table {
    struct ieee80211_radio* st_ic;
    NDIS_RW_LOCK st_lock;  /* shared: lookups, iteration; exclusive: insert, remove, sweep */
    struct {
        struct ieee80211_node* tqh_first;
        struct ieee80211_node** tqh_last;   /* address of the last node's next link; st_lock */
    } st_nodes;
    struct ieee80211_node* st_hash[IEEE80211_NODE_HASHSIZE];  /* bucket heads; st_lock */
    const char* st_name;
    uint32_t st_scangen;   /* generation of the inactivity sweep, from 1 */
};
