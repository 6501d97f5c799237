// The management frames a station vap receives from its BSS: the
// (re)association response handed to the MLME.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct ieee80211_node;
struct wbuf;

/* A station's (re)association response: 0 handed to the MLME, 0xC000000D
   dropped (not a station vap, not for this vap and BSS, under 30 bytes). */
int32_t ieee80211_recv_assocresp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
