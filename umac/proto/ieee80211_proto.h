// The per-vap protocol attach, the vap state machine and the deferral
// service as the radio, vap and node code use them.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Vap state machine events posted from here. */
#define IEEE80211_VAP_EVENT_NODE_FREED 11

/* RTS and fragmentation thresholds and the vap's scan event handler. */
void ieee80211_proto_vattach(wlan_if_t vap);
void ieee80211_proto_vdetach(wlan_if_t vap);
/* Runs the vap state machine for one event. */
void ieee80211_state_event(wlan_if_t vap, int event);

/* Work deferred to passive level: function(argument, work item). */
typedef void (*ieee80211_deferred_fn)(void* arg, void* work_item);
/* Runs fn at once when that is allowed, else from a work item; 0, or
   0xC000009A when no work item can be had. */
int32_t ieee80211_run_or_defer(void* osdev, ieee80211_deferred_fn fn, void* arg);

struct ieee80211_notify_tx_bcn_mgr;
/* The beacon-transmitted notification manager, or null. */
struct ieee80211_notify_tx_bcn_mgr* ieee80211_notify_tx_bcn_attach(wlan_dev_t ic);
/* Frees it (null ignored) and clears ic_notify_tx_bcn. */
void ieee80211_notify_tx_bcn_detach(struct ieee80211_notify_tx_bcn_mgr* mgr);
