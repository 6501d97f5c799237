// Fixture of the Wi-Fi Direct protocol's tests: the scan fixture's radio
// with its Wi-Fi Direct settings, one protocol object created on it and
// deleted at the end, the OS layer's events recorded, and the later
// protocol units' stand-ins reset.
#pragma once

#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "tests/fakes/fake_p2p_prot.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {

class P2pProtTest : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        enable_debug(IEEE80211_MSG_P2P);
        ic()->ic_get_current_channel = [](ieee80211_radio* r, uint16_t* freq, uint32_t* flags) -> ieee80211_chan* {
            ieee80211_chan* c = r->ic_curchan;
            if (!ieee80211_chan_is_real(c))
                return nullptr;
            *freq = c->ic_freq;
            *flags = c->ic_flags;
            return c;
        };
        kel_fake::p2p_prot_fake().reset();
        ic()->ic_p2p_listen_chan = 6;
        ic()->ic_p2p_op_chan = 6;
        ic()->ic_p2p_op_reg_class = 81;
        ic()->ic_p2p_on_chan_time = 200;
    }
    void TearDown() override
    {
        destroy();
        kel_fake::p2p_prot_fake().reset();
        ScanTest::TearDown();
    }
    // The object, and (settle) its START delivered.
    void create(bool settle = true)
    {
        prot = wlan_p2p_prot_create(ic(), nullptr, this, on_event);
        ASSERT_NE(nullptr, prot);
        if (settle)
            run(5);
    }
    void destroy()
    {
        if (!prot)
            return;
        wlan_p2p_prot_stop(prot, IEEE80211_SCAN_CANCEL_SYNC);
        wlan_p2p_prot_delete(prot);
        prot = nullptr;
        run(200);
    }
    uint8_t state() { return ieee80211_sm_current_state(prot->disc_sm); }
    // The machine's transitions since the last mark, as target names without
    // "P2P_DISC_", from its debug lines.
    std::vector<std::string> path()
    {
        static const std::string kMark = "HSM: P2PPROTDISC: transition ";
        std::vector<std::string> out;
        const auto& lines = fake().debug_lines;
        for (size_t i = path_mark_; i < lines.size(); i++) {
            const std::string& line = lines[i];
            if (line.find(kMark) == std::string::npos)
                continue;
            size_t arrow = line.find("=> P2P_DISC_");
            if (arrow == std::string::npos)
                continue;
            std::string target = line.substr(arrow + 12);
            target.erase(target.find_last_not_of(" \n") + 1);
            out.push_back(target);
        }
        return out;
    }
    void mark_path() { path_mark_ = fake().debug_lines.size(); }
    size_t path_mark_ = 0;
    static void on_event(void* arg, const void* event)
    {
        static_cast<P2pProtTest*>(arg)->os_events.push_back(*(const uint32_t*)event);
    }

    ieee80211_p2p_prot* prot = nullptr;
    std::vector<uint32_t> os_events;   // types of the OS layer's events
};

}  // namespace umac_test
