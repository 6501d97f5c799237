// The vap's bridge to the device layer's per-vap information: up to four
// module registrations multiplexed onto the device layer's single
// notification registration, and get and set passed through.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl.h"
#include "umac/vap/ieee80211_vap.h"

constexpr uint32_t IEEE80211_VAP_KEL_INFO_MAX = 4;

struct ieee80211_vap_kel_info;

/* One registration; its address is the handle the module holds. */
struct ieee80211_vap_kel_info_entry {
    uint32_t ke_mask;
    uint32_t ke_in_use;
    struct ieee80211_vap_kel_info* ke_info;
    ieee80211_vap_kel_info_cb ke_callback;
    void* ke_context;
    uint32_t ke_running;
};

struct ieee80211_vap_kel_info {
    wlan_if_t ki_vap;
    uint32_t ki_mask;        // union of the masks in use: what the device layer delivers
    uint32_t ki_count;       // registrations in use
    kdl_os_spinlock ki_lock;
    struct ieee80211_vap_kel_info_entry ki_entries[IEEE80211_VAP_KEL_INFO_MAX];
};

/* The entry handle, or null. Not from inside a module callback. */
struct ieee80211_vap_kel_info_entry* ieee80211_vap_kel_info_reg_notify(wlan_if_t vap, uint32_t mask,
                                                                       ieee80211_vap_kel_info_cb callback,
                                                                       void* context);
/* 0, 1 (the device layer stayed busy) or -0xC000000D. */
int ieee80211_vap_kel_info_dereg_notify(struct ieee80211_vap_kel_info_entry* entry);
/* 0 or -0xC000000D; the values pass unchanged. */
int ieee80211_vap_kel_info_get(wlan_if_t vap, uint32_t item, uint32_t* first, uint32_t* second);
int ieee80211_vap_kel_info_set(wlan_if_t vap, uint32_t item, uint32_t first, uint32_t second);
/* The one callback registered with the device layer. */
void ieee80211_vap_kel_info_dispatch(void* bridge, uint32_t mask, uint32_t first, uint32_t second);
