// Fixtures of the client protocol's tests: the scan fixture's radio with a
// P2P client station vap and group owners heard on the air into a vap's
// scan table; for the owner-finding tests a protocol record on the vap
// built the way the attach builds one; for the machine's tests the module
// attached to a client record.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl_os.h"
#include "platform/sim_control.h"
#include "tests/umac/beacon_frames.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/p2p/ieee80211_p2p_client.h"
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

// The module attached to a client record on the vap (the client's handler
// slots and desired SSID from the client unit or p2p_client_standin.cpp),
// its completions recorded.
inline constexpr uint32_t kFailed = 0x3FFFFFFF;
inline constexpr uint32_t kInvalidParam = 0x3FFFFFF3;
inline constexpr uint32_t kEnded = 0xC000000D;
inline constexpr uint32_t kPending = 0x3FDCDFFF;

class P2pProtClientTest : public P2pClientVapTest {
protected:
    void SetUp() override
    {
        P2pClientVapTest::SetUp();
        client.ic = ic();
        client.vap = cli_vap;
        kdl_os_spin_lock_init(&client.lock);
        ASSERT_EQ(0, wlan_p2p_prot_client_attach(&client, on_complete, this));
        m = client.prot_client;
        ASSERT_NE(nullptr, m);
    }
    void TearDown() override
    {
        wlan_p2p_prot_client_detach(&client);
        run(3000);
        P2pClientVapTest::TearDown();
    }
    static void on_complete(ieee80211_p2p_client* c, uint32_t zero, void* ctx, uint32_t status)
    {
        auto* self = static_cast<P2pProtClientTest*>(ctx);
        EXPECT_EQ(&self->client, c);
        EXPECT_EQ(0u, zero);
        self->done.push_back({plat::now_ms(), status});
        self->events_at_done.push_back(self->events_.size());
    }
    void join(uint8_t cls, uint8_t chan, uint32_t config_ms, uint32_t formation, uint32_t wps)
    {
        p2p_client_join_param jp{};
        memcpy(jp.country, "XX\x04", 3);
        jp.op_class = cls;
        jp.chan = chan;
        jp.go_config_time = config_ms;
        jp.in_group_formation = formation;
        jp.wait_for_wps_ready = wps;
        ASSERT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_JOIN_PARAM, (uint8_t*)&jp,
                                                          sizeof(jp)));
    }
    void group(const char* ssid = "DIRECT-ab")
    {
        p2p_client_group_id g{};
        memcpy(g.dev_addr, kGoDev, 6);
        g.ssid.len = (uint32_t)strlen(ssid);
        memcpy(g.ssid.ssid, ssid, g.ssid.len);
        ASSERT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_GROUP_ID, (uint8_t*)&g,
                                                          sizeof(g)));
    }
    // The group, the join parameters and the CONNECT_TO, delivered.
    void connect(uint8_t chan, uint32_t config_ms, uint32_t formation, uint32_t wps)
    {
        group();
        join(81, chan, config_ms, formation, wps);
        connect_at = now();
        ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(&client));
        run(1);
    }
    uint8_t state() { return ieee80211_sm_current_state(m->sm); }
    // A beacon (16) or probe response (32) of the owner with the desired
    // SSID, as the client's input filter reports it.
    void owner_frame(uint32_t formation, uint32_t registrar, uint32_t type = 16)
    {
        ieee80211_p2p_client_event ev{};
        ev.type = type;
        ev.u.ssid_match.in_group_formation = formation;
        ev.u.ssid_match.wps_selected_registrar = registrar;
        memcpy(ev.u.ssid_match.src_addr, kGoDev, 6);
        ieee80211_p2p_client_notify_handlers(&client, &ev);
    }
    struct Scan {
        uint32_t id;
        int64_t start, end;   // end -1 while running
        std::vector<uint16_t> chans;
    };
    // The module's scans in order, with their channels.
    std::vector<Scan> scans()
    {
        std::vector<Scan> out;
        for (const auto& e : events_) {
            if (e.requestor != m->scan_requestor || e.type != IEEE80211_SCAN_STARTED)
                continue;
            Scan s{e.scan_id, e.at_ms, -1, visited(e.scan_id)};
            for (const auto& f : events_)
                if (f.scan_id == e.scan_id && f.requestor == e.requestor &&
                    (f.type == IEEE80211_SCAN_COMPLETED || f.type == IEEE80211_SCAN_DEQUEUED))
                    s.end = f.at_ms;
            out.push_back(s);
        }
        return out;
    }
    size_t scan_count() { return scans().size(); }

    ieee80211_p2p_client client{};
    ieee80211_p2p_prot_client* m = nullptr;
    std::vector<std::pair<int64_t, uint32_t>> done;   // (time, status) of each completion
    std::vector<size_t> events_at_done;               // scan events recorded before each completion
    int64_t connect_at = 0;
};

}  // namespace umac_test
