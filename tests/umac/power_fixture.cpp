/*
 * Brings up a radio and a joined station vap, then walks the station's power-save machine from
 * state to state. The steps build on each other: attach_radio, station, start, then go_idle or
 * sleep, which itself begins with go_idle. They share vap_ and bss_, which station fills in, and
 * the last three check the state they reached. The timer helpers only read what the driver and the
 * fake radio have recorded.
 */
#include "tests/umac/power_fixture.h"

#include "umac/node/ieee80211_node_modules.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace umac_test {

namespace {

const uint8_t kApMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0xAA};

// arg is the vector given at registration, the fixture's nwsleep_events. Vap events of other types
// are dropped.
void record_nwsleep(wlan_if_t, ieee80211_vap_event* ev, void* arg)
{
    if (ev->type == IEEE80211_VAP_EVENT_NWSLEEP_EXIT || ev->type == IEEE80211_VAP_EVENT_NWSLEEP_ENTER)
        static_cast<std::vector<uint32_t>*>(arg)->push_back(ev->type);
}

}  // namespace

void PowerTest::SetUp() { UmacTest::SetUp(); }

void PowerTest::TearDown()
{
    // Undoes the attach made in station() before the base class tears down. It also runs for tests
    // that never called station().
    notes_.detach();
    UmacTest::TearDown();
}

void PowerTest::attach_radio(bool tsf2)
{
    // The configuration is filled in before attach(), while the settings made through ic() have to
    // follow it.
    config.rp_ps_param_a = 300;   // sleep time of mode 3
    config.rp_ps_param_b = 200;
    config.rp_ps_param_c = 100;
    config.rp_ps_param_d = 400;   // awake time of mode 3
    config.rp_ps_param_e = 300;
    config.rp_ps_param_f = 200;
    config.rp_tsf2_timer = tsf2 ? 1 : 0;
    attach();
    ic()->ic_ps_activity_check_ms = 100;
    ic()->ic_intval = 100;
    ic()->ic_caps |= IEEE80211_C_PMGT;
}

std::vector<ieee80211_tsftimer*> PowerTest::tsf_timers(int tsf_id)
{
    std::vector<ieee80211_tsftimer*> out;
    if (ieee80211_tsftimer_mgr* mgr = ic()->ic_tsf_timer[tsf_id]) {
        for (ieee80211_tsftimer* t = mgr->tm_all; t; t = t->tt_all_next)
            // Station power save's own only: not the scheduler's nor SM power save's.
            if (t->tt_ctx != ic()->ic_resmgr->rm_oc_scheduler && (!vap_ || t->tt_ctx != vap_->iv_pwrsave_smps))
                out.insert(out.begin(), t);   // the list is newest first
    }
    return out;
}

int PowerTest::tsf_hw_starts(int tsf_id)
{
    int starts = 0;
    for (const std::unique_ptr<kel_fake::FakeHwTimer>& t : fake().hwtimers) {
        // Several hardware timers may belong to one TSF; their starts are added up, and other
        // operations count as zero.
        if (t->tsf_id == tsf_id) {
            for (const std::pair<char, uint32_t>& op : t->ops)
                starts += op.first == 's';
        }
    }
    return starts;
}

ieee80211_vap* PowerTest::station()
{
    vap_ = create_vap(IEEE80211_M_STA);
    // Joined: started, on the radio's channel.
    vap_->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
    vap_->iv_bsschan = ic()->ic_curchan;
    bss_ = ieee80211_alloc_node(&ic()->ic_sta, vap_, kApMac);
    // Association id 5 with the two top bits set.
    bss_->ni_associd = 0xC005;
    bss_->ni_intval = 100;
    ieee80211_vap_set_bss_node(bss_);
    plat::quiesce();
    kel_fake::install_os_port(vap_);
    // Registered after the setup steps above, so the record holds only events delivered from here
    // on.
    EXPECT_EQ(0, ieee80211_vap_register_event_handler(vap_, record_nwsleep, &nwsleep_events));
    notes_.attach(vap_);
    return vap_;
}

void PowerTest::start(uint32_t mode)
{
    kel_fake::vap_event(vap_, 0);
    EXPECT_EQ(0, wlan_set_powersave(vap_, mode));
    // Idle time counts from here. go_idle's 400 ms then covers the 300 ms limit and one more 100
    // ms look by the activity timer.
    vap_->iv_last_tx = plat::now_ms();
    settle();
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
}

void PowerTest::go_idle()
{
    // The inactivity time of mode 2 is 300 ms; the activity timer looks
    // every 100 ms.
    run(400);
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
}

void PowerTest::sleep()
{
    go_idle();
    // Status 0 reports the null frame as sent, which lets the machine go on from NULL_SENT to
    // SLEEP.
    kel_fake::complete_null(vap_, 0);
    settle();
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());
}

}  // namespace umac_test
