// Beacons into a station vap's scan table as the receive path puts them
// there: a BSSID, an SSID, the channel (DS Parameter Set), the RSSI above
// the noise floor and further elements (country, HT, RSN); the entry's age
// is set by moving its time stamp back.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace ndis_test {

struct Beacon {
    uint8_t bssid[6] = {0x0A, 0x4B, 0x45, 0, 0, 1};
    std::string ssid = "kel";
    uint8_t channel = 6;
    uint16_t capinfo = 0x0001;   // ESS
    uint16_t intval = 100;
    std::vector<uint8_t> ies;

    Beacon& ie(uint8_t id, std::initializer_list<uint8_t> body)
    {
        ies.push_back(id);
        ies.push_back((uint8_t)body.size());
        ies.insert(ies.end(), body.begin(), body.end());
        return *this;
    }
    Beacon& ie_bytes(uint8_t id, const std::vector<uint8_t>& body)
    {
        ies.push_back(id);
        ies.push_back((uint8_t)body.size());
        ies.insert(ies.end(), body.begin(), body.end());
        return *this;
    }
    Beacon& country(const char* cc) { return ie(7, {(uint8_t)cc[0], (uint8_t)cc[1], (uint8_t)' ', 1, 11, 20}); }
    // HT Capabilities with the information field (26 bytes).
    Beacon& htcap(uint16_t info)
    {
        std::vector<uint8_t> b(26, 0);
        b[0] = (uint8_t)info;
        b[1] = (uint8_t)(info >> 8);
        return ie_bytes(45, b);
    }
    // An RSN element (CCMP, PSK) with the capabilities.
    Beacon& rsn(uint16_t caps)
    {
        return ie(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                       (uint8_t)caps, (uint8_t)(caps >> 8)});
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> f = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        f.insert(f.end(), bssid, bssid + 6);
        f.insert(f.end(), bssid, bssid + 6);
        f.push_back(0x10);
        f.push_back(0);
        for (int i = 0; i < 8; i++)
            f.push_back((uint8_t)(i + 1));
        f.push_back((uint8_t)intval);
        f.push_back((uint8_t)(intval >> 8));
        f.push_back((uint8_t)capinfo);
        f.push_back((uint8_t)(capinfo >> 8));
        f.push_back(0);
        f.push_back((uint8_t)ssid.size());
        f.insert(f.end(), ssid.begin(), ssid.end());
        const std::vector<uint8_t> rates = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 3, 1, channel};
        f.insert(f.end(), rates.begin(), rates.end());
        f.insert(f.end(), ies.begin(), ies.end());
        return f;
    }
};

// The beacon heard by the vap at the RSSI; its entry (null when refused).
inline ieee80211_scan_entry* hear(ieee80211_vap* vap, const Beacon& b, int rssi)
{
    const std::vector<uint8_t> f = b.bytes();
    return ieee80211_scan_table_update(vap, f.data(), (uint32_t)f.size(), 0x80, rssi);
}

// Makes the entry last heard age_ms ago.
inline void age(ieee80211_scan_entry* se, uint32_t age_ms)
{
    se->se_timestamp = (uint32_t)plat::now_ms() - age_ms;
}

}  // namespace ndis_test
