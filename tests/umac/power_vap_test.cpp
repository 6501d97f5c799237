// The per-vap power objects: what each mode gets, counted network sleep with
// its vap events, the access point's TIM bitmap and the U-APSD settings.
#include <vector>

#include "tests/umac/power_fixture.h"

namespace umac_test {
namespace {

// Creates no vap of its own, because the tests need different modes. Events of every vap made with
// ready() end up in the one events vector.
class VapPower : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        attach_radio();
    }
    ieee80211_vap* ready(uint32_t opmode)
    {
        ieee80211_vap* vap = create_vap(opmode);
        // Network sleep is refused on a vap that is not ready, so without this flag the calls
        // under test would fail before any counting.
        vap->iv_state_flags |= IEEE80211_VAP_READY;
        EXPECT_EQ(0, ieee80211_vap_register_event_handler(vap, record, &events));
        return vap;
    }
    // Static so that it fits the plain callback type; the vector to fill comes in through arg.
    static void record(wlan_if_t, ieee80211_vap_event* ev, void* arg)
    {
        static_cast<std::vector<uint32_t>*>(arg)->push_back(ev->type);
    }
    std::vector<uint32_t> events;
};

using Events = std::vector<uint32_t>;

TEST_F(VapPower, EachModeGetsItsCompanions)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* ibss = create_vap(IEEE80211_M_IBSS);
    EXPECT_NE(nullptr, sta->iv_power);
    EXPECT_NE(nullptr, sta->iv_pwrsave_sta);
    EXPECT_NE(nullptr, sta->iv_pwrsave_smps);
    EXPECT_EQ(nullptr, sta->iv_tim_bitmap);
    EXPECT_EQ(ap->iv_set_tim, ieee80211_ap_power_set_tim);
    ASSERT_NE(nullptr, ap->iv_tim_bitmap);
    // One bit for each of 128 association ids, rounded up to whole bytes: 135 / 8 = 16.
    EXPECT_EQ((128 + 7) / 8, ap->iv_tim_len);
    EXPECT_EQ(nullptr, ap->iv_pwrsave_sta);
    EXPECT_EQ(nullptr, ap->iv_pwrsave_smps);
    EXPECT_NE(nullptr, ibss->iv_power);
    EXPECT_EQ(nullptr, ibss->iv_pwrsave_sta);
    EXPECT_EQ(nullptr, ibss->iv_tim_bitmap);
    EXPECT_EQ(nullptr, ibss->iv_pwrsave_smps) << "SM power save for the station only";
}

TEST_F(VapPower, NetworkSleepIsCountedAndAnnouncedAtTheEdges)
{
    ieee80211_vap* vap = ready(IEEE80211_M_HOSTAP);
    // The count must not fall below 0. A count of -1 would make the next enter bring it to 0, and
    // the ENTER event would be missed.
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
    EXPECT_TRUE(events.empty()) << "an exit at 0 delivers nothing";
    EXPECT_EQ(0, vap->iv_power->ip_nwsleep_count);
    EXPECT_EQ(0, ieee80211_power_enter_nwsleep(vap));
    // The count goes from 1 to 2 and only the step from 0 to 1 is announced. The two exits mirror
    // this: 2 to 1 is silent, 1 to 0 delivers EXIT.
    EXPECT_EQ(0, ieee80211_power_enter_nwsleep(vap));
    EXPECT_EQ((Events{IEEE80211_VAP_EVENT_NWSLEEP_ENTER}), events);
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
    EXPECT_EQ((Events{IEEE80211_VAP_EVENT_NWSLEEP_ENTER}), events) << "still held once";
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
    EXPECT_EQ((Events{IEEE80211_VAP_EVENT_NWSLEEP_ENTER, IEEE80211_VAP_EVENT_NWSLEEP_EXIT}), events);
}

TEST_F(VapPower, VapDownForgetsTheCountWithoutAnEvent)
{
    ieee80211_vap* vap = ready(IEEE80211_M_HOSTAP);
    // Raised to 3, so that the vap going down has to clear the count and not merely lower it by
    // one.
    for (int i = 0; i < 3; i++)
        ieee80211_power_enter_nwsleep(vap);
    events.clear();
    kel_fake::vap_event(vap, 1);
    EXPECT_EQ(0, vap->iv_power->ip_nwsleep_count);
    EXPECT_EQ((Events{1}), events) << "only the vap-down event itself";
    // A holder that gives up its sleep after the vap went down finds the count at 0. The call
    // still succeeds and announces nothing.
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
    EXPECT_EQ((Events{1}), events);
}

TEST_F(VapPower, NetworkSleepIsRefusedWhenNotReadyOrBeforeTheHandshake)
{
    ieee80211_vap* vap = ready(IEEE80211_M_STA);
    vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_power_enter_nwsleep(vap));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_power_exit_nwsleep(vap));
    vap->iv_state_flags |= IEEE80211_VAP_READY;

    vap->iv_state = 5;
    vap->iv_4way_done = 0;
    // The refusal needs this option and an unfinished handshake together. The checks below lift
    // one condition at a time, and each must be enough to allow the sleep.
    ic()->ic_ps_nwsleep_after_4way = 1;
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_power_enter_nwsleep(vap));
    // A refused enter must leave the count alone, or the next real enter would not be the first
    // and its event would be lost.
    EXPECT_EQ(0, vap->iv_power->ip_nwsleep_count);
    EXPECT_TRUE(events.empty());
    ic()->ic_ps_nwsleep_after_4way = 0;
    EXPECT_EQ(0, ieee80211_power_enter_nwsleep(vap)) << "option off";
    // Brings the count back to 0, so that the next enter starts from the same point.
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
    ic()->ic_ps_nwsleep_after_4way = 1;
    vap->iv_4way_done = 1;
    EXPECT_EQ(0, ieee80211_power_enter_nwsleep(vap)) << "handshake done";
    EXPECT_EQ(0, ieee80211_power_exit_nwsleep(vap));
}

TEST_F(VapPower, VapWithoutPowerRecordRefusesNetworkSleep)
{
    ieee80211_vap* vap = ready(IEEE80211_M_HOSTAP);
    // Removes the power record while the vap lives on. Both calls have to notice the missing
    // record and return an error.
    ieee80211_power_vdetach(vap);
    EXPECT_EQ(nullptr, vap->iv_power);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_power_enter_nwsleep(vap));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_power_exit_nwsleep(vap));
    EXPECT_TRUE(events.empty());
}

/* ---- TIM ------------------------------------------------------------------------------------- */

ieee80211_node* peer(ieee80211_radio* ic, ieee80211_vap* vap, uint16_t aid)
{
    // The id forms the last two bytes of the address, which gives peers with different ids
    // different addresses.
    const uint8_t mac[6] = {0x02, 0, 0, 0, (uint8_t)(aid >> 8), (uint8_t)aid};
    ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
    // An association id is carried with its two top bits set, so 13 is stored as 0xC00D. The TIM
    // code has to strip them before it uses the id as a bit number.
    ni->ni_associd = (uint16_t)(0xC000 | aid);
    return ni;
}

TEST_F(VapPower, TimBitFollowsTheAssociationIdOnce)
{
    ieee80211_vap* ap = ready(IEEE80211_M_HOSTAP);
    ieee80211_node* a = peer(ic(), ap, 0);
    ieee80211_node* b = peer(ic(), ap, 13);
    // Cleared by hand before a step so that the check after it shows whether this very call raised
    // the flag.
    ap->iv_flags &= ~(uint32_t)IEEE80211_F_TIM_CHANGED;
    ieee80211_ap_power_set_tim(a, 1);
    EXPECT_EQ(0x01, ap->iv_tim_bitmap[0]);
    EXPECT_EQ(1, ap->iv_ps_pending);
    EXPECT_TRUE(ap->iv_flags & IEEE80211_F_TIM_CHANGED);
    ap->iv_flags &= ~(uint32_t)IEEE80211_F_TIM_CHANGED;
    ieee80211_ap_power_set_tim(a, 1);
    // iv_ps_pending counts the stations with their bit set, not the calls. Counting a repeat would
    // leave it above 0 after the bit is cleared.
    EXPECT_EQ(1, ap->iv_ps_pending) << "already set";
    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_TIM_CHANGED);
    ieee80211_ap_power_set_tim(b, 1);
    // Id 13 is bit 13 % 8 = 5 of byte 13 / 8 = 1.
    EXPECT_EQ(1 << 5, ap->iv_tim_bitmap[1]);
    EXPECT_EQ(2, ap->iv_ps_pending);
    ieee80211_ap_power_set_tim(a, 0);
    EXPECT_EQ(0, ap->iv_tim_bitmap[0]);
    EXPECT_EQ(1, ap->iv_ps_pending);
    // peer() hands its reference to the caller, so the test has to drop both.
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
}

TEST_F(VapPower, TimRefusesAnAidAtTheMaximumAndAFailedBitmap)
{
    ieee80211_vap* ap = ready(IEEE80211_M_HOSTAP);
    // The valid ids are now 0 to 15, which makes 15 the last to be accepted and 16 the first to be
    // refused.
    ap->iv_max_aid = 16;
    ieee80211_node* last = peer(ic(), ap, 15);
    ieee80211_node* bogus = peer(ic(), ap, 16);
    ap->iv_flags &= ~(uint32_t)IEEE80211_F_TIM_CHANGED;
    ieee80211_ap_power_set_tim(bogus, 1);
    EXPECT_EQ(0, ap->iv_ps_pending);
    // Id 16 would land in bit 0 of byte 2. That byte exists because the bitmap was made for 128
    // ids, so only the check against iv_max_aid keeps the bit clear.
    EXPECT_EQ(0, ap->iv_tim_bitmap[2]);
    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_TIM_CHANGED);
    ieee80211_ap_power_set_tim(last, 1);
    EXPECT_EQ(0x80, ap->iv_tim_bitmap[1]);

    // A bitmap whose allocation failed has length 0: nothing to change.
    ieee80211_ap_power_vdetach(ap);
    // Makes the next allocation fail, which is the one for the bitmap in the attach call below.
    plat::fail_nth_allocation(1);
    ieee80211_ap_power_vattach(ap);
    plat::fail_nth_allocation(0);
    EXPECT_EQ(nullptr, ap->iv_tim_bitmap);
    EXPECT_EQ(0, ap->iv_tim_len);
    // The bit set for last above had raised the count, so it is put back to 0 before the check.
    ap->iv_ps_pending = 0;
    ap->iv_flags &= ~(uint32_t)IEEE80211_F_TIM_CHANGED;
    ieee80211_ap_power_set_tim(last, 1);
    EXPECT_EQ(0, ap->iv_ps_pending);
    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_TIM_CHANGED);
    ieee80211_node_unref(last);
    ieee80211_node_unref(bogus);
}

/* ---- U-APSD ---------------------------------------------------------------------------------- */

TEST_F(VapPower, UapsdFlagsKeepTheCategoriesAndMaxSpTakesItsCode)
{
    ieee80211_vap* vap = ready(IEEE80211_M_STA);
    // Of the eight bits only the low four, the access categories, may be taken over.
    ieee80211_set_uapsd_flags(vap, 0xFF);
    EXPECT_EQ(0x0F, ieee80211_get_uapsd_flags(vap));
    // The cases build on each other. The code sits at bit 5 and is half the number of frames, so 4
    // frames give 2 << 5 and 0x4F in all. The refused 3 and 8 must leave the code 1 that the case
    // of 2 frames stored.
    const struct {
        uint8_t frames;
        int result;
        uint8_t qosinfo;
    } cases[] = {{4, 0, 0x0F | (2 << 5)}, {6, 0, 0x0F | (3 << 5)}, {2, 0, 0x0F | (1 << 5)},
                 {3, IEEE80211_E_INVAL, 0x0F | (1 << 5)}, {8, IEEE80211_E_INVAL, 0x0F | (1 << 5)},
                 {0, 0, 0x0F}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, ieee80211_set_uapsd_maxsp_length(vap, c.frames)) << (int)c.frames;
        EXPECT_EQ(c.qosinfo, ieee80211_get_uapsd_flags(vap)) << (int)c.frames;
    }
    // 0x63 has both Max SP bits set besides the categories 0x03; they are dropped and not taken
    // over as a length.
    ieee80211_set_uapsd_flags(vap, 0x63);
    EXPECT_EQ(0x03, ieee80211_get_uapsd_flags(vap)) << "the Max SP Length becomes 0";
    ieee80211_set_uapsd_maxsp(vap, 7);
    EXPECT_EQ(7, ieee80211_get_uapsd_maxsp(vap));
}

TEST_F(VapPower, StationPowerStateAndNodeFlagHelpers)
{
    ieee80211_vap* vap = ready(IEEE80211_M_STA);
    // An accepted request is stored as half its value, 6 as 3 and 2 as 1. The refused 5 and 8 must
    // keep the 1 stored before them.
    const struct {
        uint32_t requested;
        int result;
        uint8_t state;
    } cases[] = {{6, 0, 3}, {2, 0, 1}, {5, IEEE80211_E_INVAL, 1}, {8, IEEE80211_E_INVAL, 1}, {0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, ieee80211_sta_power_set_state(vap, c.requested)) << c.requested;
        EXPECT_EQ(c.state, vap->iv_ps_state) << c.requested;
    }
    ieee80211_node* ni = vap->iv_bss;
    // The node belongs to the vap and is still used after the test, so its real flags are put back
    // at the end.
    const uint32_t saved = ni->ni_flags;
    ni->ni_flags = IEEE80211_NODE_HT | 0x00010000;
    EXPECT_TRUE(ieee80211_node_has_flag(ni, IEEE80211_NODE_HT));
    EXPECT_FALSE(ieee80211_node_has_flag(ni, 0x0010));
    // Bit 0x0010 was just shown to be clear, so the mask 0x0018 matches only in part: one common
    // bit is enough for this helper.
    EXPECT_TRUE(ieee80211_node_flag_test(ni, 0x0018));
    ni->ni_flags = 0x00010000;   // only above the low 16 bits
    // The mask covers all of the low 16 bits and still finds nothing, so the flag above them is
    // not looked at.
    EXPECT_FALSE(ieee80211_node_has_flag(ni, 0xFFFF));
    ni->ni_flags = saved;
}

}  // namespace
}  // namespace umac_test
