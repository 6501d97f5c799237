// The software beacon-miss timer: its period in and out of power save, the
// named users who hold it off (the scanner off its home channel among
// them), their id rules, and hardware beacon processing keeping it off.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/power/ieee80211_power.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace {

using kel_fake::umac_services;
using umac_test::UmacTest;

// Runs the software beacon-miss timer of a station vap on a simulated clock and checks when misses
// come out of it. The fixture builds a vap with the flags the timer needs, and misses_within()
// lets time pass and turns the recorded misses into offsets from its own start. Hardware beacon
// processing, answered from g_hw_active, keeps the timer off, and so do the users, who own one bit
// each in the disable bitmap. Since offsets count from the call of misses_within(), a period reads
// true when no time passes between arming the timer and that call.
constexpr uint32_t kBase = IEEE80211_SWBMISS_ID_BASE;
int g_hw_active = 0;

class SwBeaconMiss : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        umac_services().script_mlme = true;   // the misses are recorded
        attach();
        g_hw_active = 0;
        // A lambda without captures cannot reach the fixture, so the answer comes from the
        // file-level variable, which SetUp clears for each test.
        ic()->ic_get_hwbeaconproc_active = [](ieee80211_radio*) { return g_hw_active; };
        ic()->ic_listen_time = 100;   // beacon-miss time, TU
        vap = create_vap(IEEE80211_M_STA);
        // Both flags matter: without the first the timer does not start, and without the second
        // the scanner's events do not hold it off.
        vap->iv_state_flags |= IEEE80211_VAP_SWBMISS | IEEE80211_VAP_READY;
        sb = ieee80211_mlme_swbmiss_block(vap);   // attached with the vap's MLME
        ASSERT_NE(nullptr, sb);
    }
    // Times (ms from now) of the misses within the window.
    std::vector<int64_t> misses_within(int64_t ms)
    {
        const int64_t start = plat::now_ms();
        // Drops misses left from an earlier window, so that the result holds those of this call
        // alone.
        umac_services().beacon_misses.clear();
        plat::run_for_ms(ms);
        std::vector<int64_t> out;
        for (const auto& m : umac_services().beacon_misses) {
            EXPECT_EQ(vap, m.origin) << "a software miss names the vap as origin";
            out.push_back(m.at_ms - start);
        }
        return out;
    }
    // Plays the scanner: hands the event to each registered handler in turn, with this vap as the
    // first argument and the other event fields zero.
    void scan_event(uint32_t type)
    {
        ieee80211_scanner* ss = ic()->ic_scanner;
        ieee80211_scan_event ev{type, 0, nullptr, 0, 0};
        for (uint32_t i = 0; i < ss->ss_num_handlers; i++)
            ss->ss_event_handlers[i](vap, &ev, ss->ss_event_args[i]);
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_mlme_swbmiss* sb = nullptr;
};

TEST_F(SwBeaconMiss, HundredTimeUnitsGiveA102MsPeriodThatExpiresOnceWithoutBeacons)
{
    // 100 TU of 1024 microseconds are 102.4 ms, and the fraction is dropped.
    EXPECT_EQ(102, sb->im_swbmiss_base_period);
    EXPECT_STREQ("SCANNER", sb->im_swbmiss_id_names[0]);
    mlme_sta_swbmiss_timer_start(vap);
    plat::run_for_ms(101);
    mlme_sta_swbmiss_timer_start(vap);   // a beacon restarts it
    // The restart came 1 ms before the expiry, so the old deadline would show up here as 1. A
    // timer that rearmed itself would add 204.
    EXPECT_EQ(std::vector<int64_t>{102}, misses_within(300));
}

TEST_F(SwBeaconMiss, NeitherWithHardwareBeaconProcessingNorWithoutTheVapFlag)
{
    g_hw_active = 1;
    mlme_sta_swbmiss_timer_start(vap);
    EXPECT_TRUE(misses_within(300).empty());
    g_hw_active = 0;
    // With the hardware answer back at 0, the missing vap flag alone must keep the timer from
    // starting.
    vap->iv_state_flags &= ~IEEE80211_VAP_SWBMISS;
    mlme_sta_swbmiss_timer_start(vap);
    EXPECT_TRUE(misses_within(300).empty());
}

TEST_F(SwBeaconMiss, TwoUsersHoldItOffUntilBothEnableAgain)
{
    uint32_t a = wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "a-user-with-a-long-name");
    uint32_t b = wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "b");
    ASSERT_EQ(kBase + 1, a);
    ASSERT_EQ(kBase + 2, b);
    EXPECT_STREQ("a-user-with-a-l", sb->im_swbmiss_id_names[1]) << "cut to 15 characters";
    mlme_sta_swbmiss_timer_start(vap);
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_disable(vap, a));
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_disable(vap, b));
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_disable(vap, b)) << "again: nothing changes";
    // Bits 1 and 2, the users' ids counted from kBase; bit 0 is the scanner's. These are bits and
    // not a count, so b's second disable needs no second enable.
    EXPECT_EQ(0x6u, sb->im_swbmiss_disable_bitmap);
    mlme_sta_swbmiss_timer_start(vap);
    EXPECT_TRUE(misses_within(300).empty());
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_enable(vap, a));
    EXPECT_TRUE(misses_within(300).empty()) << "b still holds it";
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_enable(vap, b));
    EXPECT_EQ(std::vector<int64_t>{102}, misses_within(300)) << "the last enable starts it";
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_free_id(vap, a));
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_free_id(vap, b));
}

TEST_F(SwBeaconMiss, FourthIdIsZeroAndTheScannerIdCannotBeFreed)
{
    // The scanner holds kBase from the start, which leaves three of the four ids to hand out.
    for (uint32_t i = 1; i <= 3; i++)
        EXPECT_EQ(kBase + i, wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "u"));
    EXPECT_EQ(0u, wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "u"));
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_mlme_sta_swbmiss_timer_free_id(vap, kBase));
    // All four bits are still set, so the refused call did not release the scanner's id.
    EXPECT_EQ(0xFu, sb->im_swbmiss_id_bitmap);
    EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_free_id(vap, kBase + 2));
    // Bit 2 is the one clear bit, so the next user gets the freed id.
    EXPECT_EQ(kBase + 2, wlan_mlme_sta_swbmiss_timer_alloc_id(vap, "again"));
    for (uint32_t i = 1; i <= 3; i++)
        EXPECT_EQ(0, wlan_mlme_sta_swbmiss_timer_free_id(vap, kBase + i));
}

TEST_F(SwBeaconMiss, InvalidAndOutOfRangeIdsChangeNothing)
{
    // The first id has the same low byte as the scanner's and would hit its bit if that byte alone
    // were looked at. The other two lie just above and just below the four ids.
    for (uint32_t id : {kBase + 256, kBase + 4, kBase - 1}) {
        EXPECT_EQ(0x3FFFFFF3, wlan_mlme_sta_swbmiss_timer_disable(vap, id)) << std::hex << id;
        EXPECT_EQ(0x3FFFFFF3, wlan_mlme_sta_swbmiss_timer_enable(vap, id));
        EXPECT_EQ(0x3FFFFFF3, wlan_mlme_sta_swbmiss_timer_free_id(vap, id));
    }
    EXPECT_EQ(0u, sb->im_swbmiss_disable_bitmap);
    EXPECT_EQ(0x1u, sb->im_swbmiss_id_bitmap);
}

TEST_F(SwBeaconMiss, ScannerHoldsItOffOnForeignChannelsWhileTheVapIsReady)
{
    mlme_sta_swbmiss_timer_start(vap);
    scan_event(IEEE80211_SCAN_FOREIGN_CHANNEL);
    EXPECT_EQ(0x1u, sb->im_swbmiss_disable_bitmap);
    EXPECT_TRUE(misses_within(300).empty());
    scan_event(IEEE80211_SCAN_HOME_CHANNEL);
    // 300 ms went by while the timer was held off, yet the miss comes a full period after the
    // return: the timer starts anew and does not resume.
    EXPECT_EQ(std::vector<int64_t>{102}, misses_within(300));
    scan_event(IEEE80211_SCAN_FOREIGN_CHANNEL);
    // No home-channel event comes before the end of this scan, so the completion itself must lift
    // the hold.
    scan_event(IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(0u, sb->im_swbmiss_disable_bitmap);
    vap->iv_state_flags &= ~IEEE80211_VAP_READY;
    scan_event(IEEE80211_SCAN_FOREIGN_CHANNEL);
    EXPECT_EQ(0u, sb->im_swbmiss_disable_bitmap) << "not ready: ignored";
}

TEST_F(SwBeaconMiss, AsleepInPowerSaveThePeriodGrowsByTheListenInterval)
{
    ic()->ic_lintval = 3;
    auto* pwr = (ieee80211_sta_power*)vap->iv_pwrsave_sta;
    ASSERT_NE(nullptr, pwr);
    ieee80211_sta_power_set_mode(pwr, 1);
    // The test never starts the timer itself; the sleep and wake notifications arm it.
    ieee80211_sta_power_notify(pwr, POWER_STA_SLEEP, 0);
    // The rounded base period is multiplied, 3 x 102 = 306; converting 300 TU in one go would give
    // 307.
    EXPECT_EQ(306, sb->im_swbmiss_period);
    EXPECT_EQ(std::vector<int64_t>{306}, misses_within(400)) << "restarted with the new period";
    ieee80211_sta_power_notify(pwr, POWER_STA_AWAKE, 0);
    EXPECT_EQ(102, sb->im_swbmiss_period);
    EXPECT_EQ(std::vector<int64_t>{102}, misses_within(150));
}

}  // namespace
