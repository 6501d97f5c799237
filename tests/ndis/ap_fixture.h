// Fixture of the access-point port's tests: access-point ports of each type
// on the adapter's radio (real protocol layer over the recording device
// layer), made channels, the default channel in the registry group, and
// the indications the host saw.
#pragma once

#include <cstring>
#include <vector>

#include "ndis/extap/ap_main.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/radio/ieee80211_device_param.h"

namespace ndis_test {

constexpr ULONG kApPortNumber = 3;
constexpr ULONG kApPortIndex = 1;

class ApTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        set_default(11, 8);
        install_channels();
    }
    void TearDown() override
    {
        mp().on_handler = nullptr;
        restore_channels();
        OidTest::TearDown();
    }

    // A radio with the 2.4 GHz channels 1-11 and the 5 GHz channels 36-48,
    // 52 (passive), 100 (radar) and 149-161, in the modes 11A/B/G, HT20 and
    // HT40 above and below.
    void install_channels()
    {
        ieee80211_radio* ic = (ieee80211_radio*)port_->Vap->iv_ic;
        saved_nchans_ = ic->ic_nchans;
        saved_modes_ = ic->ic_modecaps;
        std::memcpy(saved_channels_, ic->ic_channels, sizeof saved_channels_);
        saved_curchan_ = ic->ic_curchan;
        int n = 0;
        auto add = [&](uint16_t freq, uint8_t ieee, uint32_t flags, uint8_t ext = 0) {
            ieee80211_chan& c = ic->ic_channels[n++];
            c = ieee80211_chan{};
            c.ic_freq = freq;
            c.ic_ieee = ieee;
            c.ic_flags = flags;
            c.ic_flagext = ext;
            c.ic_maxregpower = 20;
        };
        for (uint8_t ch = 1; ch <= 11; ch++) {
            const uint16_t f = (uint16_t)(2407 + 5 * ch);
            add(f, ch, 0xA0);
            add(f, ch, 0xC0);
            add(f, ch, 0x10080);
            if (ch <= 7)
                add(f, ch, 0x20080);
            if (ch >= 5)
                add(f, ch, 0x40080);
        }
        const uint8_t five[] = {36, 40, 44, 48, 52, 100, 149, 153, 157, 161};
        for (uint8_t ch : five) {
            const uint16_t f = (uint16_t)(5000 + 5 * ch);
            const uint32_t passive = ch == 52 ? IEEE80211_CHAN_PASSIVE : 0;
            const uint8_t ext = ch == 100 ? IEEE80211_CHANEXT_DFS : 0;
            add(f, ch, 0x140 | passive, ext);
            add(f, ch, 0x10100 | passive, ext);
            add(f, ch, ((ch / 4) % 2 ? 0x20100 : 0x40100) | passive, ext);
        }
        ic->ic_nchans = n;
        ic->ic_modecaps = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10) |
                          (1u << 11) | (1u << 12);
        ic->ic_curchan = &ic->ic_channels[1];
    }
    void restore_channels()
    {
        ieee80211_radio* ic = (ieee80211_radio*)port_->Vap->iv_ic;
        ic->ic_nchans = saved_nchans_;
        ic->ic_modecaps = saved_modes_;
        std::memcpy(ic->ic_channels, saved_channels_, sizeof saved_channels_);
        ic->ic_curchan = saved_curchan_;
    }

public:
    host::Adapter& host_adapter() { return *adapter_; }

    // A started (idle) port of the type, in the adapter's list as port 3.
    MP_PORT* start_ap_port(MP_PORT_TYPE type = MP_PORT_TYPE_AP)
    {
        MP_PORT* p = started_port(type, nullptr, kApPortNumber);
        if (!p)
            return nullptr;
        p->PortIndex = kApPortIndex;
        a_->PortList[kApPortIndex] = p;
        a_->NumberOfPorts = 2;
        return p;
    }
    void drop_port(MP_PORT* p)
    {
        if (a_->PortList[kApPortIndex] == p) {
            a_->PortList[kApPortIndex] = nullptr;
            a_->NumberOfPorts = 1;
        }
        OidTest::drop_port(p);
    }
    // Gives the vap the SSID a BSS needs.
    void set_ssid(MP_PORT* p, const char* ssid = "kelap")
    {
        wlan_ssid_entry e{};
        e.len = (uint32_t)std::strlen(ssid);
        std::memcpy(e.ssid, ssid, e.len);
        ASSERT_EQ(0, wlan_set_desired_ssidlist(p->Vap, 1, &e));
    }
    NDIS_STATUS start_bss(MP_PORT* p)
    {
        set_ssid(p);
        return Ap11StartAp(p);
    }
    // A running access point of the type.
    MP_PORT* start_running_ap(MP_PORT_TYPE type = MP_PORT_TYPE_AP)
    {
        MP_PORT* p = start_ap_port(type);
        if (!p)
            return nullptr;
        const NDIS_STATUS s = start_bss(p);
        EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_PENDING) << std::hex << s;
        plat::run_for_ms(100);
        EXPECT_EQ(AP_STATE_STARTED, ApPortGetState(p));
        return p;
    }

    // A made channel; kRadar in flags marks it a radar channel.
    static constexpr uint32_t kRadar = 0x80000000u;
    static ieee80211_chan make_chan(uint16_t freq, uint8_t ieee, uint32_t flags)
    {
        ieee80211_chan c{};
        c.ic_freq = freq;
        c.ic_ieee = ieee;
        c.ic_flags = flags & ~kRadar;
        if (flags & kRadar)
            c.ic_flagext |= IEEE80211_CHANEXT_DFS;
        return c;
    }
    // The vap's desired channel as given (none: null); restore_chan gives channel 11 back.
    static void set_desired_chan(MP_PORT* p, ieee80211_chan* c) { p->Vap->iv_des_chan[p->Vap->iv_des_mode] = c; }
    static void restore_chan(MP_PORT* p)
    {
        wlan_set_desired_phymode(p->Vap, 8);
        wlan_set_channel(p->Vap, 11);
    }
    // The default channel and phy mode of configuration group 1.
    void set_default(ULONG channel, ULONG mode)
    {
        UCHAR* g = MpGetRegistryGroup(a_, 1);
        Dot11PutU32(g, 4, channel);
        Dot11PutU32(g, 8, mode);
    }
    // Takes the radio's 2.4 GHz modes away (and back).
    void only_5ghz(MP_PORT* p, bool on)
    {
        constexpr uint32_t k2GhzModes = (1u << 2) | (1u << 3) | (1u << 8) | (1u << 11) | (1u << 12) | (1u << 13);
        if (on)
            p->Vap->iv_ic->ic_modecaps &= ~k2GhzModes;
        else
            p->Vap->iv_ic->ic_modecaps |= k2GhzModes & ((1u << 13) - 1);
    }
    std::vector<NDIS_STATUS> indication_codes()
    {
        std::vector<NDIS_STATUS> v;
        for (const auto& r : adapter_->indications())
            v.push_back(r.code);
        return v;
    }
    static ULONG u32(const std::vector<uint8_t>& b, size_t at)
    {
        ULONG v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    uint32_t saved_modes_ = 0;
    int32_t saved_nchans_ = 0;
    ieee80211_chan* saved_curchan_ = nullptr;
    ieee80211_chan saved_channels_[IEEE80211_CHAN_MAX + 1] = {};
};

}  // namespace ndis_test
