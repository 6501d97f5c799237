// The wlan_ interface of vaps: creation and deletion, the reset sequence and
// the accessors.
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace umac_test {
namespace {

using kel_fake::umac_calls;
using kel_fake::umac_services;

// Adds the protocol attach to the plain fixture, so that a test body can create vaps straight
// away.
class VapCreate : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
    // Walks the radio's list from head to tail, so a comparison with the result checks the order
    // of the vaps as well as which ones are there.
    std::vector<ieee80211_vap*> listed()
    {
        std::vector<ieee80211_vap*> v;
        for (ieee80211_vap* p = ic()->ic_vaps.tqh_first; p; p = p->iv_list.tqe_next)
            v.push_back(p);
        return v;
    }
};

// ---- creation and deletion ------------------------------------------------------

TEST_F(VapCreate, AdapterRefusalGivesNullAndLeavesTheListAlone)
{
    ieee80211_vap* first = wlan_vap_create(ic(), IEEE80211_M_STA, 0, 0, nullptr);
    ASSERT_NE(nullptr, first);
    // With the slot empty the fake has no vap to hand out. The first vap is there to show that a
    // failed creation neither adds an entry nor disturbs an existing one.
    fake().vap_create = nullptr;
    EXPECT_EQ(nullptr, wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr));
    EXPECT_EQ((std::vector<ieee80211_vap*>{first}), listed());
    EXPECT_NE(nullptr, ieee80211_vap_get_resmgr_priv(first));
}

TEST_F(VapCreate, CreatedVapJoinsTheTailWithItsPauseCallback)
{
    ieee80211_vap* a = wlan_vap_create(ic(), IEEE80211_M_STA, 0, 0, nullptr);
    ieee80211_vap* b = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    EXPECT_EQ((std::vector<ieee80211_vap*>{a, b}), listed());
    EXPECT_FALSE(ieee80211_vap_is_deleted(b));
    EXPECT_EQ(IEEE80211_M_HOSTAP, b->iv_opmode);
    // The station's power save carries the pause callback; an access point
    // has no station power save.
    auto* pwr = static_cast<ieee80211_sta_power*>(a->iv_pwrsave_sta);
    ASSERT_NE(nullptr, pwr);
    // The result counts the handlers reached: the pause callback installed by the creation and the
    // MLME's own handler make 2. A result of 1 would mean that one of them was not registered.
    EXPECT_EQ(2, ieee80211_sta_power_notify(pwr, POWER_STA_SLEEP, 0)) << "and the MLME's beacon-miss handler";
    EXPECT_EQ(nullptr, b->iv_pwrsave_sta);
    EXPECT_NE(nullptr, ieee80211_vap_get_resmgr_priv(a));
    EXPECT_NE(nullptr, ieee80211_vap_get_resmgr_priv(b));
}

TEST_F(VapCreate, DeletingTheOnlyVapMakesTheRadioAStationOnce)
{
    ieee80211_vap* vap = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, vap, (const uint8_t*)"\x02\0\0\0\0\x01");
    // Gives back the reference returned by the allocation, so that what still holds the peer is
    // the node table. The deletion must then clear it out without help from the test.
    ieee80211_node_unref(peer);
    // Drops the events of the setup, so that the count of two below belongs to the deletion alone.
    umac_services().state_events.clear();

    // The deletion takes the vap off the radio's list but does not free the record, which stays in
    // vaps_ until TearDown. That is why its fields can still be read below and why it can be
    // passed in a second time.
    EXPECT_EQ(0, wlan_vap_delete(vap));
    EXPECT_EQ(IEEE80211_M_STA, ic()->ic_opmode);
    EXPECT_TRUE(ieee80211_vap_is_deleted(vap));
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(1u, umac_services().stop_bss.size());
    // The second member tells the callers of the stop apart: a deletion gives 27, a vap reset 12.
    EXPECT_EQ(27u, umac_services().stop_bss[0].second);
    EXPECT_EQ(nullptr, vap->iv_bss);
    EXPECT_EQ(nullptr, ic()->ic_sta.st_nodes.tqh_first);   // its nodes are gone
    // The stop tells the vap state machine at once; the BSS node's final
    // release follows from a work item.
    plat::quiesce();
    ASSERT_EQ(2u, umac_services().state_events.size());
    EXPECT_EQ(IEEE80211_VAP_EVENT_STOP, umac_services().state_events[0].second);
    EXPECT_EQ(IEEE80211_VAP_EVENT_NODE_FREED, umac_services().state_events[1].second);
    EXPECT_EQ(0u, vap->iv_node_count);

    // The mode is set back so that a second change to station would show. Deleting an already
    // deleted vap must answer 0 and do nothing, so the stop count stays at 1; a null vap answers 0
    // as well.
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    EXPECT_EQ(0, wlan_vap_delete(vap));
    EXPECT_EQ(IEEE80211_M_HOSTAP, ic()->ic_opmode);
    EXPECT_EQ(1u, umac_services().stop_bss.size());
    EXPECT_EQ(0, wlan_vap_delete(nullptr));
}

TEST_F(VapCreate, DeletingOneOfTwoKeepsTheRadioMode)
{
    ieee80211_vap* a = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    ieee80211_vap* b = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    // One vap remains on the list afterwards, so the switch to station mode that follows the last
    // deletion must not happen.
    wlan_vap_delete(a);
    EXPECT_EQ(IEEE80211_M_HOSTAP, ic()->ic_opmode);
    EXPECT_EQ((std::vector<ieee80211_vap*>{b}), listed());
}

// ---- reset ---------------------------------------------------------------------------

struct ResetArgs {
    // The arguments seen by the two reset hooks, in call order.
    std::vector<int> starts, ends;
};
// The hooks capture nothing, so they find the running test's record through this pointer. SetUp
// points it at the new fixture object before it installs them.
ResetArgs* g_reset;

class VapReset : public VapCreate {
protected:
    void SetUp() override
    {
        VapCreate::SetUp();
        g_reset = &args;
        // The two hooks return different values, 7 and 9, so a test can tell that the result it
        // got came from the right one.
        ic()->ic_reset_start = [](ieee80211_radio*, int nf) { g_reset->starts.push_back(nf); return 7; };
        ic()->ic_reset_end = [](ieee80211_radio*, int nf) { g_reset->ends.push_back(nf); return 9; };
        // Made through wlan_vap_create so that it is on the radio's list, which a reset of all
        // vaps walks.
        vap = wlan_vap_create(ic(), IEEE80211_M_STA, 0, 0, nullptr);
    }
    ResetArgs args;
    ieee80211_vap* vap = nullptr;
};

TEST_F(VapReset, StartAndEndPassTheNoFlushFlag)
{
    // The members are, in order, type, flags, address and mode.
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_VAP, 0, nullptr, 0};
    EXPECT_EQ(7, wlan_reset_start(vap, &req));
    req.rr_flags = IEEE80211_RESET_NO_FLUSH;
    EXPECT_EQ(7, wlan_reset_start(vap, &req));
    EXPECT_EQ(9, wlan_reset_end(vap, &req));
    // The flag reaches the hooks as 0 or 1: the first start had no flag and the second had it,
    // hence 0 then 1, and the single end call had it too.
    EXPECT_EQ((std::vector<int>{0, 1}), args.starts);
    EXPECT_EQ((std::vector<int>{1}), args.ends);
}

TEST_F(VapReset, TypeTwoOnlyResetsTheRadio)
{
    // The statistics flag is set on purpose: for this type it must have no effect, which the count
    // of slot 82 shows.
    ieee80211_reset_request req = {2, IEEE80211_RESET_CLEAR_STATS, nullptr, 0};
    umac_services().log.clear();
    wlan_reset(vap, &req);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 8));
    EXPECT_TRUE(umac_services().stop_bss.empty());
    EXPECT_TRUE(umac_services().log.empty());
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), 82));   // statistics untouched
}

TEST_F(VapReset, MacAddressChangesOnlyForANewNonZeroAddress)
{
    const uint8_t zero[6] = {};
    const uint8_t fresh[6] = {0x02, 0x0a, 0x4b, 0x45, 0x00, 0x77};
    uint8_t own[6];
    // A copy, so that the address has to be recognised by its bytes and not by its pointer.
    memcpy(own, ic()->ic_myaddr, 6);
    for (const uint8_t* a : {zero, (const uint8_t*)own}) {
        ieee80211_reset_request req = {2, IEEE80211_RESET_MACADDR, a, 0};
        wlan_reset(vap, &req);
    }
    // Neither the zero address nor the current one may reach the device. One count is enough for
    // both passes, since either call would raise it.
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), 10));
    ieee80211_reset_request req = {2, IEEE80211_RESET_MACADDR, fresh, 0};
    wlan_reset(vap, &req);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 10));
    // The new address must arrive in both places, the radio and the vap, or the two would disagree
    // about whose frames to accept.
    EXPECT_TRUE(ieee80211_addr_eq(fresh, ic()->ic_myaddr));
    EXPECT_TRUE(ieee80211_addr_eq(fresh, vap->iv_myaddr));
}

TEST_F(VapReset, VapResetStopsTheBssAndClearsItsState)
{
    // Kept for the pointer comparison below and not dereferenced, since the reset may release the
    // node. The fields set next all get values that differ from what the reset leaves, so that a
    // skipped step shows.
    ieee80211_node* old_bss = vap->iv_bss;
    vap->iv_des_nssid = 2;
    vap->iv_des_ssid[1].len = 4;
    vap->iv_des_modes = 0x6;
    vap->iv_des_mode = IEEE80211_MODE_11G;
    vap->iv_stats[1].ivs_rx_nokey = 3;
    ic()->ic_mode_stats[3].ims_counter[0] = 5;
    vap->iv_rsn.rsn_pmkid_count = 2;
    const uint8_t desired[1][6] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(vap, 1, desired));
    // Written straight into the MLME state, which leaves a request pending without running a join.
    vap->iv_mlme->im_request_type = MLME_REQ_JOIN_INFRA;   // a join still waiting for the channel
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_VAP, 0, nullptr, 0};
    umac_services().log.clear();
    EXPECT_EQ(0, wlan_reset(vap, &req));
    ASSERT_EQ(1u, umac_services().stop_bss.size());
    EXPECT_EQ(12u, umac_services().stop_bss[0].second);
    EXPECT_EQ(0, wlan_mlme_operation_in_progress(vap)) << "the pending request was cancelled";
    EXPECT_EQ(1u, ieee80211_aplist_get_accept_any_bssid(vap->iv_aplist_config)) << "the AP list's defaults";
    EXPECT_NE(old_bss, vap->iv_bss);   // a fresh BSS node
    EXPECT_EQ(0u, vap->iv_des_nssid);
    EXPECT_EQ(0u, vap->iv_des_ssid[1].len);
    // The mask goes from 0x6 to 1, bit 0 alone, which agrees with the desired mode of 0 on the
    // next line.
    EXPECT_EQ(1, vap->iv_des_modes);
    EXPECT_EQ(0u, vap->iv_des_mode);
    EXPECT_EQ(0u, vap->iv_stats[1].ivs_rx_nokey);
    EXPECT_EQ(5u, ic()->ic_mode_stats[3].ims_counter[0]);   // the radio's only with flag 0x1
    EXPECT_EQ(0, vap->iv_rsn.rsn_pmkid_count);              // security state reset
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 8));

    // Same request with the statistics flag added. The count of 1 for slot 82 covers both resets,
    // so it also proves that the first one left the device's statistics alone.
    req.rr_flags = IEEE80211_RESET_CLEAR_STATS;
    wlan_reset(vap, &req);
    EXPECT_EQ(0u, ic()->ic_mode_stats[3].ims_counter[0]);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 82));
}

TEST_F(VapReset, TypeZeroResetsEveryLiveVap)
{
    ieee80211_vap* other = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    ieee80211_vap* gone = wlan_vap_create(ic(), IEEE80211_M_HOSTAP, 0, 0, nullptr);
    wlan_vap_delete(gone);
    // Deleting a vap stops its BSS too, so that record is dropped before the reset is measured.
    umac_services().stop_bss.clear();
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_ALL, 0, nullptr, 0};
    wlan_reset(vap, &req);
    // Three vaps were made and one deleted, so two stops are expected, in list order: the
    // fixture's vap first, then the one added after it.
    ASSERT_EQ(2u, umac_services().stop_bss.size());
    EXPECT_EQ(vap, umac_services().stop_bss[0].first);
    EXPECT_EQ(other, umac_services().stop_bss[1].first);
}

TEST_F(VapReset, EndAppliesTheModeAndItsDesiredChannel)
{
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_VAP, IEEE80211_RESET_FULL | IEEE80211_RESET_APPLY_MODE,
                                   nullptr, IEEE80211_MODE_11A};
    // The device's result is still returned when the mode is applied. The checks below follow the
    // mode: into the vap, into the radio's current mode, then through the vap's desired channel
    // for that mode to the radio's and the BSS channel, with a single channel change on the
    // device.
    EXPECT_EQ(9, wlan_reset_end(vap, &req));
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11A, vap->iv_des_mode);
    EXPECT_EQ(IEEE80211_MODE_11A, ic()->ic_curmode);
    EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_11A], ic()->ic_curchan);
    EXPECT_EQ(ic()->ic_curchan, vap->iv_bsschan);
    EXPECT_EQ(1, fake().set_channel_calls);
}

TEST_F(VapReset, EndIgnoresModesOutsideTheTableAndChannelsThatAreNone)
{
    struct ieee80211_chan* cur = ic()->ic_curchan;
    // The first value past the table. It has to be turned down before it is used as an index, so
    // both the desired mode and the channel stay as they were.
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_VAP, IEEE80211_RESET_FULL | IEEE80211_RESET_APPLY_MODE,
                                   nullptr, IEEE80211_MODE_MAX};
    wlan_reset_end(vap, &req);
    EXPECT_EQ(0u, vap->iv_des_mode);
    EXPECT_EQ(cur, ic()->ic_curchan);
    // These two modes are inside the table, but neither has a real channel to go to, so the
    // current one has to stay in force.
    for (uint32_t mode : {(uint32_t)IEEE80211_MODE_FH, (uint32_t)IEEE80211_MODE_AUTO}) {
        req.rr_mode = mode;   // desired channel null, or the any-channel value
        wlan_reset_end(vap, &req);
        EXPECT_EQ(cur, ic()->ic_curchan) << mode;
        EXPECT_EQ(cur, vap->iv_bsschan) << mode;
    }
    EXPECT_EQ(0, fake().set_channel_calls);
    // Clearing the flags removes the request to apply the mode as well, so 11A must not show up as
    // the desired mode; it still reads AUTO, the last mode sent by the loop.
    req.rr_flags = 0;   // not full: the device result only
    req.rr_mode = IEEE80211_MODE_11A;
    wlan_reset_end(vap, &req);
    EXPECT_EQ((uint32_t)IEEE80211_MODE_AUTO, vap->iv_des_mode);
}

TEST_F(VapReset, EndResetsTheCountryOnlyInAn80211dMode)
{
    ieee80211_reset_request req = {IEEE80211_RESET_TYPE_VAP, IEEE80211_RESET_FULL | IEEE80211_RESET_MACADDR, nullptr,
                                   0};
    // Any value but 0 would do, since a country reset is recognised by the byte going back to 0.
    ic()->ic_country_state.cs_option = 5;   // the 802.11d option byte, cleared by a country reset
    wlan_reset_end(vap, &req);
    EXPECT_EQ(5, ic()->ic_country_state.cs_option);
    // Both calls use the same request, so this field alone decides between keeping the 5 and
    // clearing it.
    ic()->ic_country_ie_mode = 1;
    wlan_reset_end(vap, &req);
    EXPECT_EQ(0, ic()->ic_country_state.cs_option);
}

// ---- accessors -------------------------------------------------------------------------

struct AuthCase {
    // Number of the bit to set in the authentication mode set; 0 leaves the set empty.
    uint32_t mode;
    uint16_t akm;
    uint8_t ft;
    // The algorithm expected for the three inputs above.
    uint32_t algo;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failing case. The cast
// matters because a uint8_t would be written as a character.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << "mode " << c.mode << " akm " << c.akm << " ft " << (int)c.ft; }

// Rows are paired so that one input changes at a time. For mode 6 with AKM 0x8, ft 1 gives
// 0x80000008 and ft 0 gives 6, while ft 1 with AKM 0x1 gives 6 as well: the special values need
// both the ft setting and the matching AKM bit.
const AuthCase kAuth[] = {
    {0, 0, 0, 1},
    {1, 0, 0, 1},
    {2, 0, 0, 2},
    {3, 0, 0, 1},
    {5, 0x2, 0, 4},
    {5, 0x20, 0, 4},
    {5, 0x1, 0, 3},
    {6, 0x2, 1, 7},
    {6, 0x8, 1, 0x80000008},
    {6, 0x4, 1, 0x80000007},
    {6, 0x8, 0, 6},
    {6, 0x1, 1, 6},
    {7, 0, 0, 0x80000001},
    {8, 0, 0, 1},
};

class VapAuthAlgorithm : public VapCreate, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(VapAuthAlgorithm, FromTheFirstModeAndTheAkmBits)
{
    const AuthCase& c = GetParam();
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Bit 9 is added above the tested modes to prove that the lowest set bit decides: mode 5 gives
    // 0x20 | 0x200 = 0x220 and must be handled as mode 5. The row with mode 0 leaves the set empty
    // and so tests the fallback.
    vap->iv_rsn.rsn.rsn_authmodeset = c.mode ? (1u << c.mode) | 0x200u : 0;
    vap->iv_rsn.rsn.rsn_akmset = c.akm;
    ic()->ic_config.rp_ft = c.ft;
    EXPECT_EQ(c.algo, ieee80211_vap_get_auth_algorithm(vap));
    // The top bit alone is not enough: mode 7 gives 0x80000001, which must not count as IHV
    // authentication.
    EXPECT_EQ(c.algo == 0x80000007 || c.algo == 0x80000008, wlan_vap_is_ihv_auth(vap) != 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, VapAuthAlgorithm, ::testing::ValuesIn(kAuth));

TEST_F(VapCreate, BssidNeedsABssNodeAndLeavesTheOutputAlone)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    vap->iv_bss->ni_bssid[5] = 0x42;
    // The nines are markers: they show whether a call wrote to the buffer.
    uint8_t out[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_vap_get_bssid(vap, out));
    EXPECT_EQ(0x42, out[5]);
    // Takes the BSS node away, so the calls below must cope without one. They do not all answer
    // alike: the two interval calls return 0, while the node report and the probe request fail.
    // TearDown detaches the nodes once more, so that step has to accept a vap that has none.
    ieee80211_node_vap_detach(vap);
    uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_vap_get_bssid(vap, untouched));
    EXPECT_EQ(9, untouched[0]);
    EXPECT_EQ(0, wlan_vap_get_bss_intval(vap));
    EXPECT_EQ(0, wlan_vap_set_bss_intval(vap, 300));
    int8_t report[8];
    EXPECT_EQ(IEEE80211_E_FAIL, wlan_vap_get_bss_node_info(vap, report, sizeof(report)));
    EXPECT_EQ(IEEE80211_E_FAIL, wlan_vap_send_probe_request(vap, nullptr, nullptr, nullptr, 0, nullptr, 0));
}

TEST_F(VapCreate, BssNodeValuesThroughTheAccessors)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(0, wlan_vap_set_bss_intval(vap, 300));
    EXPECT_EQ(300, wlan_vap_get_bss_intval(vap));
    int8_t report[8] = {};
    // One byte short of the record, so it must be refused before anything is written.
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_vap_get_bss_node_info(vap, report, 7));
    vap->iv_bss->ni_rssi = 0xD8;
    EXPECT_EQ(0, wlan_vap_get_bss_node_info(vap, report, sizeof(report)));
    // The stored byte is read as signed: 0xD8 is 216, and 216 - 256 = -40.
    EXPECT_EQ((int8_t)0xD8, report[0]);
    vap->iv_state_flags |= IEEE80211_VAP_STARTED;   // a vap not started completes it as failed
    EXPECT_EQ(0, wlan_vap_send_probe_request(vap, nullptr, nullptr, nullptr, 0, nullptr, 0));
    ASSERT_EQ(1u, umac_services().probes.size());   // from the BSS node with the vap's address
    EXPECT_EQ(vap->iv_bss, umac_services().probes[0].node);
    EXPECT_TRUE(ieee80211_addr_eq(vap->iv_myaddr, umac_services().probes[0].source));
    EXPECT_EQ(1, vap->iv_bss->ni_refcnt);   // every reference given back
}

TEST_F(VapCreate, StationsOfTheAidBitmap)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(0, wlan_vap_has_station(sta));
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    EXPECT_EQ(0, wlan_vap_has_station(ap));
    // The words have 32 bits, so this is 3 * 32 + 31. A search that stopped one word or one bit
    // early would miss the station and answer 0.
    ap->iv_aid_bitmap[3] |= 1u << 31;   // id 127, the last below 128
    EXPECT_EQ(1, wlan_vap_has_station(ap));
}

TEST_F(VapCreate, SimpleAccessors)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA, IEEE80211_P2PCLI_VAP);
    EXPECT_EQ((uint32_t)IEEE80211_P2PCLI_VAP, wlan_vap_get_create_flags(vap));
    EXPECT_EQ(0, wlan_vap_ready_cb(vap));
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    EXPECT_EQ(1, wlan_vap_ready_cb(vap));
    EXPECT_EQ(vap->iv_myaddr, wlan_vap_get_macaddr(vap));
    EXPECT_EQ(vap->iv_my_hwaddr, wlan_vap_get_hwaddr(vap));
    wlan_vap_inc_tx_pending(vap);
    wlan_vap_inc_tx_pending(vap);
    wlan_vap_dec_tx_pending(vap);
    EXPECT_EQ(1, wlan_vap_get_tx_pending(vap));
    // Three different values, so that a getter reading its neighbour's field is caught.
    vap->iv_last_tx = 11;
    vap->iv_last_bss_rx = 12;
    vap->iv_last_traffic = 13;
    EXPECT_EQ(11u, wlan_vap_get_last_tx_time(vap));
    EXPECT_EQ(12u, wlan_vap_get_last_bss_rx_time(vap));
    EXPECT_EQ(13u, wlan_vap_get_last_traffic_time(vap));
    EXPECT_EQ(vap->iv_scan_table, wlan_vap_get_scan_table(vap));
    EXPECT_EQ(vap->iv_aplist_config, wlan_vap_get_aplist_config(vap));
    EXPECT_EQ(vap->iv_candidate_aplist, wlan_vap_get_candidate_aplist(vap));
    wlan_vap_set_ft_active(vap, 1);
    wlan_vap_set_ft_auth(vap, 2);
    wlan_vap_set_ts_admitted(vap, 3);
    EXPECT_EQ(1, wlan_vap_get_ft_active(vap));
    EXPECT_EQ(2, wlan_vap_get_ft_auth(vap));
    EXPECT_EQ(3, wlan_vap_get_ts_admitted(vap));
    ic()->ic_hwmfp_config = 2;
    EXPECT_EQ(2u, wlan_vap_get_hwmfp_config(vap));
    // Never given a value, because the vap is handed their addresses and the test compares just
    // those.
    int a, b, c;
    wlan_vap_set_os_port(vap, &a);
    EXPECT_EQ(0, wlan_vap_set_os_ctx(vap, &b));
    EXPECT_EQ(0, wlan_vap_set_os_handles(vap, &b, &c));
    EXPECT_EQ(&a, vap->iv_ifp);
    EXPECT_EQ(&b, vap->iv_os_ctx);
    EXPECT_EQ(&c, vap->iv_os_handle2);
    EXPECT_EQ(&vap->iv_stats[0], ieee80211_vap_stats(vap, 0));
    // An argument of 7 must land on entry 1 and not be used as an index.
    EXPECT_EQ(&vap->iv_stats[1], ieee80211_vap_stats(vap, 7));
}

TEST_F(VapCreate, ModeStatisticsAboveModeFourteenAnswerNull)
{
    EXPECT_EQ(nullptr, ieee80211_ic_get_mode_stats(ic(), IEEE80211_MODE_MAX));
    // Taken as a signed number this would be -1 and slip under a plain upper limit, so the
    // comparison has to be unsigned.
    EXPECT_EQ(nullptr, ieee80211_ic_get_mode_stats(ic(), 0xFFFFFFFF));
    EXPECT_EQ(&ic()->ic_mode_stats[3], ieee80211_ic_get_mode_stats(ic(), 3));
    EXPECT_EQ(&ic()->ic_mode_stats[0], ieee80211_ic_get_mode_stats(ic(), 0));
    // Four calls but two refreshes: the rejected modes must not reach the radio.
    EXPECT_EQ(2, kel_fake::slot_calls(ic(), 81));   // refreshed through the radio
}

// ---- wake-on-wireless ---------------------------------------------------------------------

ieee80211_wow_bss_info g_wow;
// Record types in the order they were asked for. It is global because the hook that fills it
// captures nothing.
std::vector<uint32_t> g_wow_types;

TEST_F(VapCreate, WakeOnWirelessRecordDescribesTheBssAndItsKeys)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    kel_fake::install_key_slots(vap);
    // Copies the whole record, so that the checks do not depend on how long the caller keeps it.
    vap->iv_wow_get_gtk_info = [](ieee80211_vap*, void* rec) {
        g_wow = *static_cast<ieee80211_wow_bss_info*>(rec);
        return 0;
    };
    ieee80211_node* bss = vap->iv_bss;
    bss->ni_flags |= IEEE80211_NODE_QOS;
    bss->ni_rxseqs[0] = 0x123;
    bss->ni_bssid[0] = 0x0E;
    // Differs from the AES key installed next, so that the cipher of the key (1 in the record) and
    // that of the BSS (2) cannot be mixed up unnoticed.
    bss->ni_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_TKIP;
    ASSERT_EQ(1, ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0x03, &bss->ni_ucastkey));
    bss->ni_ucastkey.wk_keytsc = 77;
    bss->ni_ucastkey.wk_valid = 1;
    vap->iv_igtk.wk_keyix = 4;
    vap->iv_igtk.wk_key[0] = 0xB1;
    // The record holds this counter as bytes, lowest first: byte 0 is 0x02 and byte 4 is 0x06,
    // which the last two checks read.
    vap->iv_igtk.wk_keyrsc[0] = 0x0605040302ull;
    vap->iv_rsn.rsn.rsn_caps |= 0x40;   // protection required
    bss->ni_rsn.rsn_caps |= 0x80;       // and agreed with the access point, whose pairwise key is in

    EXPECT_EQ(0, wlan_vap_set_wow_bss_info(vap));
    // Compared for equality, so a flag beyond these two fails the test as well.
    EXPECT_EQ((uint32_t)(IEEE80211_WOW_QOS | IEEE80211_WOW_PMF), g_wow.wb_flags);
    EXPECT_EQ(0x0E, g_wow.wb_bssid[0]);
    EXPECT_TRUE(ieee80211_addr_eq(vap->iv_myaddr, g_wow.wb_myaddr));
    EXPECT_EQ(0x123, g_wow.wb_rxseq);
    EXPECT_EQ(bss->ni_ucastkey.wk_keyix, g_wow.wb_keyix);
    EXPECT_EQ(1u, g_wow.wb_key_cipher);
    EXPECT_EQ(77u, g_wow.wb_key_tsc);
    EXPECT_EQ(2u, g_wow.wb_bss_cipher);
    EXPECT_EQ(4, g_wow.wb_igtk_keyix);
    EXPECT_EQ(0xB1, g_wow.wb_igtk[0]);
    EXPECT_EQ(0x02, g_wow.wb_igtk_ipn[0]);
    EXPECT_EQ(0x06, g_wow.wb_igtk_ipn[4]);
    // Undoes the newkey above while the vap and its key slots still exist.
    ieee80211_crypto_freekey(vap, &bss->ni_ucastkey);
}

TEST_F(VapCreate, ProtocolOffloadTakesTheDevicesCountersBack)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Global, so types left by an earlier test have to go first.
    g_wow_types.clear();
    vap->iv_wow_get_info = [](ieee80211_vap*, uint32_t type, void*) {
        g_wow_types.push_back(type);
        return 0;
    };
    static int pairs;
    // Static so that the lambda can reach it without a capture. The assignment is needed because a
    // static is initialised once, while the test may be repeated in one process.
    pairs = 0;
    vap->iv_node_set_tid_pair = [](ieee80211_vap*, ieee80211_node*, uint16_t, uint16_t slot) {
        EXPECT_EQ(16, slot);   // not a QoS peer
        pairs++;
    };
    EXPECT_EQ(0, wlan_update_protocol_offload(vap));
    // Without an integrity group key the record types are 1, 2 and 5. Once the key is set, 3 and 4
    // follow after these, as the second half checks.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 5}), g_wow_types);
    EXPECT_EQ(1, pairs);
    EXPECT_EQ(nullptr, vap->iv_crypto_buf);   // no integrity group key: no schedule

    const uint8_t igtk[16] = {0xB1};
    ieee80211_keyval kv{};
    kv.kv_cipher = IEEE80211_CIPHER_IGTK;
    kv.kv_keylen = 16;
    kv.kv_keydata = igtk;
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_igtk_key(vap, 4, &kv));
    auto* aes = static_cast<aes_context*>(vap->iv_igtk.wk_private);
    // Spoils the schedule made when the key was set, so that a correct round count afterwards can
    // come only from deriving it again. AES with a 16-byte key has 10 rounds.
    aes->rounds = 0;
    g_wow_types.clear();
    wlan_update_protocol_offload(vap);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 5, 3, 4}), g_wow_types);
    EXPECT_EQ(10u, aes->rounds);   // the schedule derived again from the key taken back
}

}  // namespace
}  // namespace umac_test
