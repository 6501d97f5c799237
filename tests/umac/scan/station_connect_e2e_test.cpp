// A station connects to the scripted access point end to end on the fakes:
// the AP's beacons enter the management receive and fill the scan table,
// the candidate list picks the AP, the connection machine runs the
// association machine (or the association machine runs alone), the join
// completes on the first beacon after its timer is armed, open-system
// authentication and association follow, and every frame on the air
// decodes cleanly in tshark.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "kdl/os/win_nwf/wbuf.h"
#include "platform/sim_control.h"
#include "sim/air/pcap_writer.h"
#include "sim/peers/scripted_ap.h"
#include "tests/fakes/fake_frame.h"
#include "tests/support/tshark.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_assoc_sm.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

using kel_fake::umac_services;
using sim_peers::Frame;
using umac_test::ScanTest;

constexpr int64_t kTbttUs = 102400;

// When each MLME step completed, and with what.
struct Steps {
    struct Step {
        const char* what;
        int64_t at_us;
        int32_t status;
        uint16_t aid;
    };
    std::vector<Step> seen;
};

const ieee80211_mlme_handler_table kStepRecorder = [] {
    ieee80211_mlme_handler_table t{};
    t.mlme_join_complete_infra = [](void* c, int32_t st, wlan_if_t) {
        ((Steps*)c)->seen.push_back({"join", plat::now_us(), st, 0});
    };
    t.mlme_auth_complete = [](void* c, int32_t st, wlan_if_t) {
        ((Steps*)c)->seen.push_back({"auth", plat::now_us(), st, 0});
    };
    t.mlme_assoc_complete = [](void* c, int32_t st, uint16_t aid, void*) {
        ((Steps*)c)->seen.push_back({"assoc", plat::now_us(), st, aid});
    };
    return t;
}();

class StationConnect : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        cfg.channel = 1;
        ap = std::make_unique<sim_peers::ScriptedAp>(cfg);
        // The radio listens on the AP's channel in the mode its rates give.
        ic()->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic(), 1, IEEE80211_MODE_11G);
        ASSERT_NE(nullptr, ic()->ic_curchan);
        ic()->ic_curmode = IEEE80211_MODE_11G;
        ASSERT_GT(vap_->iv_op_rates[IEEE80211_MODE_11G].rs_nrates, 0) << "the station offers its rates in probes";
        sta = sim_peers::Mac{};
        std::copy(vap_->iv_myaddr, vap_->iv_myaddr + 6, sta.begin());
        vap_->iv_des_nssid = 1;
        vap_->iv_des_ssid[0].len = (uint32_t)cfg.ssid.size();
        memcpy(vap_->iv_des_ssid[0].ssid, cfg.ssid.data(), cfg.ssid.size());
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap_, &steps, &kStepRecorder));
        air_from = fake().mgt_frames.size();
    }
    void TearDown() override
    {
        ieee80211_vap_unregister_mlme_events(vap_, &steps, &kStepRecorder);
        ScanTest::TearDown();
    }

    // One frame from the AP into the management receive, as the receive
    // path hands it: to the vap's BSS node, with its RSSI and time.
    void deliver(const Frame& f)
    {
        air.push_back({plat::now_us(), f});
        kel_fake::TestFrame t(f);
        ieee80211_rx_status rs{};
        rs.rs_rssi = 40;
        rs.rs_ratekbps = 1000;
        rs.rs_tstamp = (uint64_t)plat::now_us();
        ieee80211_recv_mgmt(vap_->iv_bss, &t.buf, f[0] & 0xF0, &rs);
    }
    // The air for ms milliseconds in 1 ms steps: the AP's beacons fall
    // due, what the driver sent reaches the AP, its answers come back.
    void air_for(int64_t ms)
    {
        for (int64_t i = 0; i < ms; i++) {
            for (const Frame& b : ap->advance((uint64_t)plat::now_us()))
                deliver(b);
            // The scripted resource manager takes a vap start for later:
            // it completes at once.
            const int starts = kel_fake::umac_calls("resmgr_vap_start");
            while (vap_starts < starts) {
                vap_starts++;
                kel_fake::resmgr_notify(VAP_START_COMPLETE, 0, vap_);
            }
            auto& sent = fake().mgt_frames;
            while (air_from < sent.size()) {
                Frame f = sent[air_from++].bytes;
                air.push_back({plat::now_us(), f});
                for (const Frame& answer : ap->receive(f, (uint64_t)plat::now_us()))
                    deliver(answer);
            }
            run(1);
        }
    }
    // The frames on the air of one subtype (from the station or the AP).
    std::vector<Frame> on_air(uint8_t subtype, bool from_sta)
    {
        std::vector<Frame> out;
        for (const auto& a : air)
            if (sim_peers::mgmt_subtype(a.second) == subtype && (sim_peers::frame_addr(a.second, 2) == sta) == from_sta)
                out.push_back(a.second);
        return out;
    }
    const Steps::Step* step(const char* what)
    {
        for (const auto& s : steps.seen)
            if (std::string(s.what) == what)
                return &s;
        return nullptr;
    }
    // The MLME's exchange, checked frame by frame.
    void expect_exchange()
    {
        const Steps::Step* join = step("join");
        ASSERT_NE(nullptr, join);
        EXPECT_EQ(0, join->status);
        // Completed by the AP's first beacon (or answer to the join's
        // probe) after the request.
        int64_t first = -1;
        for (const auto& a : air) {
            const uint8_t st = sim_peers::mgmt_subtype(a.second);
            if (a.first >= join_at_us && (st == sim_peers::kBeacon || st == sim_peers::kProbeResp) &&
                sim_peers::frame_addr(a.second, 2) == cfg.bssid) {
                first = a.first;
                first_subtype = st;
                break;
            }
        }
        EXPECT_EQ(first, join->at_us);

        const std::vector<Frame> auth_req = on_air(sim_peers::kAuth, true);
        const std::vector<Frame> auth_resp = on_air(sim_peers::kAuth, false);
        ASSERT_EQ(1u, auth_req.size());
        ASSERT_EQ(1u, auth_resp.size());
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 0}), Frame(auth_req[0].begin() + 24, auth_req[0].begin() + 28))
            << "open system, sequence 1";
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 2, 0, 0, 0}),
                  Frame(auth_resp[0].begin() + 24, auth_resp[0].begin() + 30));
        const Steps::Step* auth = step("auth");
        ASSERT_NE(nullptr, auth);
        EXPECT_EQ(0, auth->status);

        const std::vector<Frame> assoc_req = on_air(sim_peers::kAssocReq, true);
        const std::vector<Frame> assoc_resp = on_air(sim_peers::kAssocResp, false);
        ASSERT_EQ(1u, assoc_req.size());
        ASSERT_EQ(1u, assoc_resp.size());
        EXPECT_EQ(cfg.bssid, sim_peers::frame_addr(assoc_req[0], 1));
        EXPECT_EQ(0x01, assoc_resp[0][28]);
        EXPECT_EQ(0xC0, assoc_resp[0][29]) << "association id field 0xC001";
        const Steps::Step* assoc = step("assoc");
        ASSERT_NE(nullptr, assoc);
        EXPECT_EQ(0, assoc->status);
        EXPECT_EQ(1, assoc->aid);
        EXPECT_EQ(1, IEEE80211_NODE_AID(vap_->iv_bss));
        EXPECT_TRUE(ap->associated(sta));
    }
    // Every frame on the air through tshark: none malformed, none with an
    // expert error, the exchange in order.
    void expect_clean_air()
    {
        ASSERT_TRUE(kel_test::have_tshark()) << "the frame oracle needs tshark";
        std::string path = "/tmp/kel_connect_" + std::to_string(getpid()) + ".pcap";
        {
            sim_air::PcapWriter w(path, sim_air::kLinkTypeIeee80211);
            ASSERT_TRUE(w.ok());
            for (const auto& a : air)
                w.write(a.second, (uint64_t)a.first);
        }
        std::string bad = kel_test::tshark_bad_frames(path);
        std::vector<std::string> got = kel_test::run_lines(
            "tshark -r " + path + " -Y 'wlan.fc.type_subtype != 8' -T fields -e wlan.fc.type_subtype 2>/dev/null");
        std::remove(path.c_str());
        EXPECT_EQ("", bad);
        const std::vector<std::string> exchange = {"0x000b", "0x000b", "0x0000", "0x0001"};
        std::vector<std::string> tail;
        for (const std::string& s : got)
            if (s != "0x0004" && s != "0x0005")   // probes
                tail.push_back(s);
        EXPECT_EQ(exchange, tail);
    }

    sim_peers::ApConfig cfg;
    std::unique_ptr<sim_peers::ScriptedAp> ap;
    sim_peers::Mac sta;
    Steps steps;
    std::vector<std::pair<int64_t, Frame>> air;   // (time us, frame)
    size_t air_from = 0;
    int64_t join_at_us = 0;
    int vap_starts = 0;
    uint8_t first_subtype = 0xFF;   // of the frame that completed the join
};

struct Owner {
    uint32_t event, reason, assoc_reason, last_status;
};

TEST_F(StationConnect, ConnectionMachineJoinsAuthenticatesAndAssociatesWithTheScriptedAp)
{
    std::vector<Owner> owner;
    wlan_connection_sm_t sm = wlan_connection_sm_create(ic()->ic_osdev, vap_);
    ASSERT_NE(nullptr, sm);
    wlan_connection_sm_set_event_handler(sm, &owner, [](wlan_connection_sm_t, void* arg, wlan_connection_sm_event* ev) {
        ((std::vector<Owner>*)arg)->push_back({ev->event, ev->reason, ev->assoc_reason, ev->last_status});
    });
    const uint32_t one[1] = {1};
    ASSERT_EQ(0, wlan_connection_sm_set_scan_channels(sm, 1, one));

    // Beacons fill the scan table before anything connects.
    air_for(250);
    ASSERT_GE(on_air(sim_peers::kBeacon, false).size(), 2u);
    ieee80211_scan_entry* seen = nullptr;
    wlan_scan_table_iterate(
        vap_,
        [](void* arg, ieee80211_scan_entry* se) {
            *(ieee80211_scan_entry**)arg = se;
            return 1;
        },
        &seen);
    ASSERT_NE(nullptr, seen);
    EXPECT_EQ(0, memcmp(ieee80211_scan_entry_bssid(seen), cfg.bssid.data(), 6));

    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    // Until the machine has chosen: the join request is the first MLME
    // request, made when the candidate list holds the AP.
    for (int i = 0; i < 5000 && !join_at_us; i++) {
        air_for(1);
        if (wlan_candidate_list_count(vap_) && vap_->iv_mlme && ieee80211_addr_eq(vap_->iv_bss->ni_bssid,
                                                                                   cfg.bssid.data()))
            join_at_us = plat::now_us() - 1000;
    }
    ASSERT_NE(0, join_at_us) << "the candidate list picked the AP and the join began";
    EXPECT_EQ(seen, wlan_candidate_list_get(vap_, 0));
    air_for(1000);

    expect_exchange();
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ(0u, owner[0].event) << "connection up";
    EXPECT_EQ(0u, owner[0].assoc_reason);
    EXPECT_EQ(0u, owner[0].last_status) << "the association machine's success";
    EXPECT_TRUE(wlan_connection_sm_is_running(sm));
    expect_clean_air();

    // The stop's disassociation is scripted: its send completes at once.
    umac_services().script_disassoc = true;
    ASSERT_EQ(0, wlan_connection_sm_stop(sm, 0));
    air_for(50);
    auto& s = umac_services();
    ASSERT_NE(nullptr, s.disassoc_callback);
    ieee80211_tx_status ok{0, 0};
    s.disassoc_callback(vap_, nullptr, s.disassoc_arg, cfg.bssid.data(), nullptr, nullptr, &ok);
    air_for(3000);
    EXPECT_FALSE(wlan_connection_sm_is_running(sm));
    wlan_connection_sm_delete(sm);
}

TEST_F(StationConnect, AssociationMachineAloneReportsSuccessToItsOwner)
{
    // Beacons only: the join's directed probe goes unanswered.
    cfg.answer_probes = false;
    ap = std::make_unique<sim_peers::ScriptedAp>(cfg);
    air_for(150);
    wlan_candidate_list_build(vap_, 1, nullptr, 60000);
    ASSERT_EQ(1u, wlan_candidate_list_count(vap_)) << "the AP is the one candidate";
    ieee80211_scan_entry* seen = wlan_candidate_list_get(vap_, 0);

    std::vector<wlan_assoc_sm_event> owner;
    wlan_assoc_sm_t sm = wlan_assoc_sm_create(ic()->ic_osdev, vap_);
    ASSERT_NE(nullptr, sm);
    wlan_assoc_sm_set_event_handler(
        sm, [](wlan_assoc_sm_t, void* arg, wlan_assoc_sm_event* ev) { ((std::vector<wlan_assoc_sm_event>*)arg)->push_back(*ev); },
        &owner);
    // Past a beacon: the join waits for the next one.
    while (plat::now_us() % kTbttUs < 20000)
        air_for(1);
    join_at_us = plat::now_us();
    ASSERT_EQ(0, wlan_assoc_sm_start(sm, seen, nullptr));
    air_for(1000);

    expect_exchange();
    ASSERT_EQ(1u, owner.size());
    EXPECT_EQ((uint32_t)WLAN_ASSOC_SM_EVENT_SUCCESS, owner[0].event);
    EXPECT_EQ(0u, owner[0].reason);
    EXPECT_EQ(0u, owner[0].last_status);
    EXPECT_EQ(sim_peers::kBeacon, first_subtype);
    const Steps::Step* join = step("join");
    ASSERT_NE(nullptr, join);
    EXPECT_EQ((join_at_us / kTbttUs + 1) * kTbttUs, join->at_us) << "the first target time after the join";
    expect_clean_air();

    wlan_candidate_list_free(vap_);
    ASSERT_EQ(0, wlan_assoc_sm_stop(sm, 0));
    air_for(2000);
    wlan_assoc_sm_delete(sm);
}

}  // namespace
