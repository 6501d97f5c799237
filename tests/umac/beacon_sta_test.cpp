// Beacons of a station's own BSS: TIM and DTIM to power save, ERP changes
// marking every vap, U-APSD loss, the channel-switch timer, the power
// constraint and the join completion.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace {

using kel_fake::umac_services;

const uint8_t kAp[6] = {0x00, 0x03, 0x7F, 0x21, 0x22, 0x23};

struct Deauths {
    std::vector<uint16_t> reasons;
};

const ieee80211_mlme_handler_table kDeauthRecorder = {
    .mlme_join_complete_infra = nullptr,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = nullptr,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = nullptr,
    .mlme_reassoc_complete = nullptr,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = [](void* c, const uint8_t*, uint16_t r) { ((Deauths*)c)->reasons.push_back(r); },
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = nullptr,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

class BeaconSta : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        umac_services().script_mlme = true;   // power-save posts are recorded
        attach();
        vap = create_vap(IEEE80211_M_STA);
        vap->iv_state_flags |= IEEE80211_VAP_READY;
        ic()->ic_scanner->ss_state = ic()->ic_scanner->ss_state | IEEE80211_SCAN_STATE_HOME_READY;
        entry = kel_fake::make_scan_entry(kAp, &ic()->ic_channels[0], {'k', 'e', 'l'});
        kel_fake::add_element(entry, 1, {0x82, 0x84, 0x8B, 0x96});
        ASSERT_EQ(0, wlan_join_bss_from_scan(vap, entry.get()));
        ni = vap->iv_bss;
        ni->ni_associd = 0xC000 | 17;
        ASSERT_EQ(0, ieee80211_vap_register_mlme_events(vap, &deauths, &kDeauthRecorder));
    }
    void TearDown() override
    {
        ieee80211_vap_unregister_mlme_events(vap, &deauths, &kDeauthRecorder);
        UmacTest::TearDown();
    }
    // A beacon of the BSS carrying the elements given (after the rates).
    void beacon(std::vector<std::vector<uint8_t>> elements)
    {
        beacon_entry = kel_fake::make_scan_entry(kAp, &ic()->ic_channels[0], {'k', 'e', 'l'});
        beacon_entry.capinfo = ni->ni_capinfo;
        beacon_entry.erp = ni->ni_erp;
        kel_fake::add_element(beacon_entry, 1, {0x82, 0x84, 0x8B, 0x96});
        for (const auto& e : elements)
            beacon_entry.body.insert(beacon_entry.body.end(), e.begin(), e.end());
        deliver();
    }
    void deliver()
    {
        std::vector<uint8_t> f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), beacon_entry.body.begin(), beacon_entry.body.end());
        wbuf b{};
        b.data = f.data();
        b.pktlen = (uint16_t)f.size();
        ieee80211_rx_status rs{};
        ieee80211_recv_beacon_sta(ni, &b, 0x80, &rs, beacon_entry.get());
    }
    int posts(uint16_t event)
    {
        int n = 0;
        for (uint16_t e : umac_services().power_posts)
            n += e == event;
        return n;
    }

    ieee80211_vap* vap = nullptr;
    ieee80211_node* ni = nullptr;
    kel_fake::FakeScanEntry entry, beacon_entry;
    Deauths deauths;
};

struct TimCase {
    const char* name;
    std::vector<uint8_t> tim;   // the whole element
    int tim_events, dtim_events;
};

class Tim : public BeaconSta, public ::testing::WithParamInterface<TimCase> {};

TEST_P(Tim, PartialVirtualBitmapFromOctetN1)
{
    const TimCase& c = GetParam();
    beacon({c.tim});
    EXPECT_EQ(c.tim_events, posts(IEEE80211_PWRSAVE_EVENT_TIM));
    EXPECT_EQ(c.dtim_events, posts(IEEE80211_PWRSAVE_EVENT_DTIM));
    EXPECT_EQ(c.tim[3], vap->iv_dtim_period);
}

// AID 17: octet 2, bit 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tim,
    ::testing::Values(TimCase{"control_2_length_6_reads_byte_0", {5, 6, 0, 3, 0x02, 0x02, 0, 0}, 1, 0},
                      TimCase{"control_4_leaves_aid_17_out", {5, 6, 0, 3, 0x04, 0x02, 0, 0}, 0, 0},
                      TimCase{"control_3_also_posts_dtim", {5, 6, 0, 3, 0x03, 0x02, 0, 0}, 1, 1},
                      TimCase{"bit_clear_no_tim", {5, 6, 1, 2, 0x02, 0x01, 0, 0}, 0, 0},
                      TimCase{"offset_0_octet_2", {5, 6, 0, 1, 0x00, 0, 0, 0x02}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry filled by a probe response keeps its elements over later
// beacons, and a probe response has no TIM: the beacon's own TIM counts.
// The radio's beacon-action option makes every beacon raise its flag (the
// station's connection start clears it); without the option nothing does.
TEST_F(BeaconSta, ABeaconRaisesTheBeaconActionFlagOnlyWithTheOptionOn)
{
    ic()->ic_beacon_action_flag = 0;
    beacon({});
    EXPECT_EQ(0, ic()->ic_beacon_action_flag);
    ic()->ic_beacon_action_option = 1;
    beacon({});
    EXPECT_EQ(1, ic()->ic_beacon_action_flag);
}

TEST_F(BeaconSta, TheBeaconsOwnTimCountsWhenTheEntryHoldsNone)
{
    beacon_entry = kel_fake::make_scan_entry(kAp, &ic()->ic_channels[0], {'k', 'e', 'l'});
    beacon_entry.capinfo = ni->ni_capinfo;
    beacon_entry.erp = ni->ni_erp;
    kel_fake::add_element(beacon_entry, 1, {0x82, 0x84, 0x8B, 0x96});
    ASSERT_EQ(nullptr, ieee80211_scan_entry_tim_ie(beacon_entry.get()));
    std::vector<uint8_t> f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), kAp, kAp + 6);
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), beacon_entry.body.begin(), beacon_entry.body.end());
    f.insert(f.end(), {5, 6, 0, 1, 0x02, 0x02, 0, 0});   // AID 17 named
    wbuf b{};
    b.data = f.data();
    b.pktlen = (uint16_t)f.size();
    ieee80211_rx_status rs{};
    ieee80211_recv_beacon_sta(ni, &b, 0x80, &rs, beacon_entry.get());
    EXPECT_EQ(1, posts(IEEE80211_PWRSAVE_EVENT_TIM));

    // A TIM element running past the frame's end is not read.
    f.resize(f.size() - 1);
    b.pktlen = (uint16_t)f.size();
    ieee80211_recv_beacon_sta(ni, &b, 0x80, &rs, beacon_entry.get());
    EXPECT_EQ(1, posts(IEEE80211_PWRSAVE_EVENT_TIM));
}

TEST_F(BeaconSta, ErpChangeSetsProtectionAndMarksEveryVap)
{
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    beacon_entry = kel_fake::make_scan_entry(kAp, &ic()->ic_channels[0], {'k', 'e', 'l'});
    beacon_entry.capinfo = ni->ni_capinfo;
    beacon_entry.erp = 0x02;
    deliver();
    EXPECT_NE(0u, ic()->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(0x02, ni->ni_erp);
    EXPECT_NE(0u, vap->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    EXPECT_NE(0u, other->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    EXPECT_EQ(1, vap->iv_beacon_count);
}

TEST_F(BeaconSta, UapsdLostFromTheBeaconTakesTheDeauthenticationPathWithReason32)
{
    ni->ni_flags |= IEEE80211_NODE_UAPSD;
    beacon({});
    ASSERT_EQ(1u, deauths.reasons.size()) << "no WME element any more";
    EXPECT_EQ(32, deauths.reasons[0]);
    EXPECT_EQ(0u, ni->ni_flags & IEEE80211_NODE_UAPSD);
}

TEST_F(BeaconSta, ChannelSwitchCountTenAtInterval100ArmsTheTimerFor1024Ms)
{
    ni->ni_intval = 100;
    beacon({{37, 3, 1, 6, 10}});
    EXPECT_EQ(1, vap->iv_csa.pending);
    EXPECT_EQ(10, ni->ni_csa_count);
    plat::run_for_ms(1023);
    EXPECT_EQ(1, vap->iv_csa.pending);
    plat::run_for_ms(2);
    EXPECT_EQ(0, vap->iv_csa.pending) << "the timer ran";
}

TEST_F(BeaconSta, ShortChannelSwitchElementsAnnounceNothing)
{
    beacon({{37, 2, 1, 6}, {60, 3, 1, 81, 6}});
    EXPECT_EQ(0, vap->iv_csa.pending);
}

TEST_F(BeaconSta, PowerConstraintThreeAtStationPowerThirtyGivesMinusFourteen)
{
    ic()->ic_config.rp_rrm = 1;
    ni->ni_txpower = 30;
    beacon({{32, 1, 3}});
    EXPECT_EQ(-14, ic()->ic_user_txpow_offset[1]) << "2.4 GHz";
}

TEST_F(BeaconSta, OwnBeaconCompletesAJoinWhoseTimerIsArmed)
{
    vap->iv_mlme->im_request_type = MLME_REQ_JOIN_INFRA;
    vap->iv_mlme->im_join_pending = 1;
    MpTimerSet(&vap->iv_mlme->im_timeout_timer, 1000);
    beacon({});
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap));
    EXPECT_EQ(0, vap->iv_mlme->im_join_pending);
}

}  // namespace
}  // namespace umac_test
