// Scan entries built from raw element bytes, until the scan table is built:
// a test gives the fixed fields and the elements as they come off the air;
// the accessors find each element as the receive path would classify it
// (HT Capabilities and HT Operation answer their bodies).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "umac/scan/ieee80211_scan_entry.h"

struct ieee80211_scan_entry {
    std::array<uint8_t, 6> macaddr{};
    std::array<uint8_t, 6> bssid{};
    ieee80211_chan* channel = nullptr;
    std::vector<uint8_t> ssid;
    uint16_t capinfo = 0;
    uint8_t erp = 0;
    uint16_t intval = 100;
    std::array<uint8_t, 8> tsf{};
    // The stored frame body: 12 fixed bytes, then the elements.
    std::vector<uint8_t> body = std::vector<uint8_t>(12, 0);
    uint32_t refcount = 1;     // the table's
    uint32_t assoc_state = 0;
    uint64_t last_fail_time = 0;
    uint64_t last_connect_time = 0;
    uint32_t conn_flags = 0;
    uint8_t rssi = 0;
    bool aged_out = false;     // wlan_scan_entry_clear_timestamps
    int32_t rank = 0, utility = 0, load = 0;
    uint32_t pref = 0;
    uint8_t demerit = 0;
    uint64_t demerit_time = 0;
};

namespace kel_fake {

// An entry for the address (also its BSSID) on the channel.
ieee80211_scan_entry make_scan_entry(const uint8_t* mac, ieee80211_chan* chan, std::initializer_list<uint8_t> ssid);
// Appends one element: id, length and body as given.
void add_element(ieee80211_scan_entry& se, uint8_t id, std::initializer_list<uint8_t> body);
// Appends raw element bytes (id and length included, unchecked).
void add_raw(ieee80211_scan_entry& se, std::initializer_list<uint8_t> bytes);

}  // namespace kel_fake
