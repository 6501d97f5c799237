// Fixtures of the client protocol's tests: the scan fixture's radio with a
// P2P client station vap and group owners heard on the air into a vap's
// scan table; for the owner-finding tests a protocol record on the vap
// built the way the attach builds one.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/umac/beacon_frames.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace umac_test {

inline constexpr uint8_t kGoDev[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01};
inline constexpr uint8_t kOtherGo[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x02};

class P2pClientVapTest : public ScanTest {
protected:
    using Bytes = std::vector<uint8_t>;
    void SetUp() override
    {
        ScanTest::SetUp();
        enable_debug(IEEE80211_MSG_P2P);
        cli_vap = create_vap(IEEE80211_M_STA, IEEE80211_P2PCLI_VAP);
        ASSERT_NE(nullptr, cli_vap);
    }
    void set_desired_ssid(const char* ssid)
    {
        wlan_ssid_entry e{};
        e.len = (uint32_t)strlen(ssid);
        memcpy(e.ssid, ssid, e.len);
        ASSERT_EQ(0, wlan_set_desired_ssidlist(cli_vap, 1, &e));
    }
    void tune(uint8_t chan)
    {
        for (int i = 0; i < ic()->ic_nchans; i++)
            if (ic()->ic_channels[i].ic_ieee == chan)
                ic()->ic_curchan = &ic()->ic_channels[i];
    }
    static Bytes p2p_ie(const Bytes& attrs)
    {
        Bytes ie = {0xDD, (uint8_t)(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
        ie.insert(ie.end(), attrs.begin(), attrs.end());
        return ie;
    }
    // A group owner's beacon (subtype 0x80) or probe response (0x50) from
    // ta on the channel into the vap's scan table; p2p false: a plain
    // access point's frame.
    ieee80211_scan_entry* hear(wlan_if_t vap, const uint8_t* ta, const char* ssid, uint8_t chan, bool p2p = true,
                               uint8_t subtype = 0x80)
    {
        BeaconFrame f;
        f.subtype = subtype;
        memcpy(f.ta, ta, 6);
        memcpy(f.bssid, ta, 6);
        f.ssid(ssid).ie(1, {0x8c, 0x12, 0x98, 0x24}).ie(3, {chan});
        if (p2p) {
            Bytes attrs = {0x02, 0x02, 0x00, 0x25, 0x08};   // capability: group owner, group formation off
            attrs.insert(attrs.end(), {0x03, 0x06, 0x00});   // device ID
            attrs.insert(attrs.end(), ta, ta + 6);
            Bytes ie = p2p_ie(attrs);
            f.ies.insert(f.ies.end(), ie.begin(), ie.end());
        }
        tune(chan);
        frames_.push_back(f.bytes());
        return ieee80211_scan_table_update(vap, frames_.back().data(), (uint32_t)frames_.back().size(), subtype, 40);
    }

    ieee80211_vap* cli_vap = nullptr;
    std::deque<Bytes> frames_;
};

class P2pClientFindTest : public P2pClientVapTest {
protected:
    void SetUp() override
    {
        P2pClientVapTest::SetUp();
        m = (ieee80211_p2p_prot_client*)calloc(1, sizeof(ieee80211_p2p_prot_client));
        m->vap = cli_vap;
        m->ic = ic();
        ieee80211_get_country_code(ic(), (char*)m->country);
        m->country[2] = P2P_COUNTRY_GLOBAL;
    }
    void TearDown() override
    {
        free(m);
        P2pClientVapTest::TearDown();
    }
    void set_group(const uint8_t* dev, const char* ssid)
    {
        memcpy(m->group_id.dev_addr, dev, 6);
        m->group_id.ssid.len = (uint32_t)strlen(ssid);
        memcpy(m->group_id.ssid.ssid, ssid, m->group_id.ssid.len);
    }

    ieee80211_p2p_prot_client* m = nullptr;
};

}  // namespace umac_test
