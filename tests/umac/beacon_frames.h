// Beacons and probe responses as they come off the air, for the parser,
// scan-table and receive tests: a 24-byte header, the fixed fields, then
// the elements given; and the fixture those tests share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/umac/umac_fixture.h"

namespace umac_test {

struct BeaconFrame {
    uint8_t subtype = 0x80;
    uint8_t ta[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    uint8_t tsf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint16_t intval = 100;
    uint16_t capinfo = 0x0001;
    std::vector<uint8_t> ies;

    BeaconFrame& ie(uint8_t id, std::initializer_list<uint8_t> body)
    {
        ies.push_back(id);
        ies.push_back((uint8_t)body.size());
        ies.insert(ies.end(), body.begin(), body.end());
        return *this;
    }
    BeaconFrame& ie_bytes(uint8_t id, const std::vector<uint8_t>& body)
    {
        ies.push_back(id);
        ies.push_back((uint8_t)body.size());
        ies.insert(ies.end(), body.begin(), body.end());
        return *this;
    }
    BeaconFrame& raw(std::initializer_list<uint8_t> bytes)
    {
        ies.insert(ies.end(), bytes.begin(), bytes.end());
        return *this;
    }
    BeaconFrame& ssid(const char* s)
    {
        std::vector<uint8_t> b(s, s + __builtin_strlen(s));
        return ie_bytes(0, b);
    }
    // An SSID and the 802.11b rates, the least a parser accepts.
    static BeaconFrame basic(const char* s = "kel")
    {
        BeaconFrame f;
        f.ssid(s).ie(1, {0x82, 0x84, 0x8b, 0x96});
        return f;
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> f = {subtype, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        f.insert(f.end(), ta, ta + 6);
        f.insert(f.end(), bssid, bssid + 6);
        f.push_back(0x10);
        f.push_back(0);
        f.insert(f.end(), tsf, tsf + 8);
        f.push_back((uint8_t)intval);
        f.push_back((uint8_t)(intval >> 8));
        f.push_back((uint8_t)capinfo);
        f.push_back((uint8_t)(capinfo >> 8));
        f.insert(f.end(), ies.begin(), ies.end());
        return f;
    }
    std::vector<uint8_t> body() const
    {
        std::vector<uint8_t> f = bytes();
        return std::vector<uint8_t>(f.begin() + 24, f.end());
    }
};

// HT bodies of the standard length.
inline std::vector<uint8_t> htcap_body(uint16_t info)
{
    std::vector<uint8_t> b(26, 0);
    b[0] = (uint8_t)info;
    b[1] = (uint8_t)(info >> 8);
    return b;
}
inline std::vector<uint8_t> htinfo_body(uint8_t primary, uint8_t offset)
{
    std::vector<uint8_t> b(22, 0);
    b[0] = primary;
    b[1] = offset;
    return b;
}

// A station vap on a radio at channel 6 supporting 11b and 11g.
class BeaconRxTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        g6 = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ASSERT_NE(nullptr, g6);
        ic()->ic_curchan = g6;
        ic()->ic_modecaps = (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G);
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_chan* g6 = nullptr;
};

}  // namespace umac_test
