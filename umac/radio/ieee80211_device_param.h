// Radio-wide parameters by id for the miniport and the Wi-Fi Direct code.
#pragma once

#include <cstdint>

#include "umac/radio/ieee80211_radio.h"

enum ieee80211_device_param {
    IEEE80211_DEVICE_TX_STREAMS = 1,
    IEEE80211_DEVICE_RX_STREAMS = 2,
    IEEE80211_DEVICE_TX_CHAINMASK = 3,
    IEEE80211_DEVICE_RX_CHAINMASK = 4,
    IEEE80211_DEVICE_TX_CHAINMASK_CFG = 5,
    IEEE80211_DEVICE_RX_CHAINMASK_CFG = 6,
    IEEE80211_DEVICE_LISTEN_INTERVAL = 7,
    IEEE80211_DEVICE_PROTECTION_MODE = 8,
    IEEE80211_DEVICE_FEATURE_4 = 9,
    IEEE80211_DEVICE_GREEN_AP_PS = 10,
    IEEE80211_DEVICE_PARAM11 = 11,
    IEEE80211_DEVICE_PARAM12 = 12,
    IEEE80211_DEVICE_CWM_EXTPROTMODE = 13,
    IEEE80211_DEVICE_CWM_EXTPROTSPACING = 14,
    IEEE80211_DEVICE_CWM_ENABLE = 15,
    IEEE80211_DEVICE_CWM_EXTBUSYTHRESHOLD = 16,
    IEEE80211_DEVICE_SPECTRUM_MGMT = 17,
    IEEE80211_DEVICE_ADDBA_MODE = 18,
    IEEE80211_DEVICE_COUNTRY_CODE = 19,
    IEEE80211_DEVICE_MULTI_CHANNEL = 20,
    IEEE80211_DEVICE_AMSDU_MAX = 21,
    IEEE80211_DEVICE_P2P = 22,
    IEEE80211_DEVICE_BEACON_UPDATES_IES = 23,
    IEEE80211_DEVICE_CSA_CHANSWITCH = 24,
    IEEE80211_DEVICE_CURCHAN_MAXPOWER = 25,
};

/* ic_caps_ext bits the setters test. */
#define IEEE80211_CEXT_P2P 0x2
#define IEEE80211_CEXT_MULTICHAN 0x4

/* The value of a parameter (bit tests give 0 or 1); 0 for an id outside the table. */
uint32_t wlan_get_device_param(wlan_dev_t ic, int32_t id);
/* 0, -0xC000000D when refused, or the resource manager's result for id 20;
   an id outside the table is reported and answers 0. */
int wlan_set_device_param(wlan_dev_t ic, int32_t id, uint32_t value);
