// Dynamic SM power save of a station vap: the throughput and RSSI samples,
// the decision, the HT SM power-save action to the access point and the
// local radio's chains. The object's attach and detach are declared with
// the vap's power objects (ieee80211_power.h).
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct ieee80211_node;
struct ieee80211_vap_event;
struct ieee80211_txrx_event;
struct ieee80211_tsftimer;
struct _MP_TIMER;

#define IEEE80211_SMPS_ANNOUNCING 0
#define IEEE80211_SMPS_OFF 1
#define IEEE80211_SMPS_ON 2
/* set_state requests */
#define IEEE80211_SMPS_ENTER 0
#define IEEE80211_SMPS_LEAVE 1
#define IEEE80211_SMPS_DELIVERED 3
#define IEEE80211_SMPS_FAILED 4

#define IEEE80211_SMPS_SAMPLES 5

struct ieee80211_pwrsave_smps {
    uint32_t ips_state;                              /* IEEE80211_SMPS_OFF, _ANNOUNCING, _ON */
    uint16_t ips_samples[IEEE80211_SMPS_SAMPLES];    /* Mbit/s */
    uint8_t ips_sample_index;
    wlan_if_t ips_vap;
    uint8_t ips_running;
    struct _MP_TIMER* ips_timer;                     /* without a second-TSF timer manager */
    struct ieee80211_tsftimer* ips_tsf_timer;
};

/* True when the mask meets the low 16 bits of the node's flag word. */
int ieee80211_node_has_flag(const struct ieee80211_node* ni, uint32_t mask);

/* The vap's enable word and its SM-power-save-active flag. */
int ieee80211_pwrsave_smps_is_enabled(wlan_if_t vap);
void ieee80211_vap_smps_enable(wlan_if_t vap);
void ieee80211_vap_smps_disable(wlan_if_t vap);
int ieee80211_vap_smps_is_disabled(wlan_if_t vap);
void ieee80211_vap_set_smps_active(wlan_if_t vap);
void ieee80211_vap_clear_smps_active(wlan_if_t vap);

void ieee80211_pwrsave_smps_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);
/* One sample and decision; false when the vap does not sample (not
   running, not ready, not a station, or the BSS node is not HT). */
int ieee80211_pwrsave_smps_check(struct ieee80211_pwrsave_smps* smps);
void ieee80211_pwrsave_smps_set_state(struct ieee80211_pwrsave_smps* smps, uint32_t request);
void ieee80211_pwrsave_smps_txrx_event_handler(wlan_if_t vap, struct ieee80211_txrx_event* event, void* arg);
