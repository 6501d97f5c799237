// The radio's method slots on the recording device layer.
#include <string>
#include <vector>

#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace adapter_test {
namespace {

using Args = std::vector<uint64_t>;

// Attaches the radio and then drops the calls made while attaching, so that a test's expected
// lists hold just what its own method calls cause.
class Methods : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
        dev().calls.clear();
    }
};

/* ---- channel translation ------------------------------------------------------- */

struct ChanCase {
    // Flags of the stack's channel going in, and below them the flags expected for the device.
    uint32_t flags;
    uint32_t device;
};

// Most rows pass through unchanged. Three do not: 0x0480 becomes 0x00C0, 0x0880 has no device
// equivalent and gives 0, and 0xC140, with both the half-rate bit 0x4000 and the quarter-rate bit
// 0x8000, keeps half rate alone.
const ChanCase kChanCases[] = {
    {0x0140, 0x0140},   {0x00A0, 0x00A0},   {0x00C0, 0x00C0},   {0x0480, 0x00C0},   {0x0880, 0x0000},
    {0x0150, 0x0150},   {0x00D0, 0x00D0},   {0x10100, 0x10100}, {0x10080, 0x10080}, {0x20100, 0x20100},
    {0x40100, 0x40100}, {0x20080, 0x20080}, {0x40080, 0x40080}, {0x4140, 0x4140},   {0x8140, 0x8140},
    {0xC140, 0x4140},
};

// Needs no radio: the translation depends on the channel record alone.
class ChannelFlags : public ::testing::TestWithParam<ChanCase> {};

TEST_P(ChannelFlags, PhyModeGivesTheDeviceFlagsPlusHalfOrQuarterRate)
{
    ieee80211_chan c{};
    c.ic_freq = 5180;
    c.ic_flags = GetParam().flags;
    EXPECT_EQ(GetParam().device, kel_net80211_chan_flags(&c)) << std::hex << GetParam().flags;
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelFlags, ::testing::ValuesIn(kChanCases));

/* ---- slot time and protection ------------------------------------------------------- */

struct SlotCase {
    // Bits added to the channel's flags; then the radio's flags, where 0x400 selects the short
    // slot; then the slot time in microseconds.
    uint32_t chan_flags;
    uint32_t radio_flags;
    uint64_t slot;
};

class SlotTime : public Methods, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotTime, QuarterHalfShortOrLong)
{
    // Works on a copy, so the extra rate bits do not stay in the radio's channel table.
    ieee80211_chan c = *chan(5180, kChan11a);
    c.ic_flags |= GetParam().chan_flags;
    ic()->ic_curchan = &c;
    ic()->ic_flags = GetParam().radio_flags;
    ic()->ic_updateslot(ic());
    EXPECT_EQ((std::vector<Args>{{GetParam().slot}}), args_of("update_slot"));
    // c goes out of scope here, so the radio must point at a table entry again before the teardown
    // runs.
    ic()->ic_curchan = &ic()->ic_channels[0];
}

// The quarter-rate and half-rate rows also set 0x400 and still give 21 and 13, so the channel's
// rate takes precedence over the short slot. At full rate 0x400 decides between 9 and 20.
INSTANTIATE_TEST_SUITE_P(Table, SlotTime,
                         ::testing::Values(SlotCase{0x8000, 0x400, 21}, SlotCase{0x4000, 0x400, 13},
                                           SlotCase{0, 0x400, 9}, SlotCase{0, 0, 20}));

// Mode 2 without the protection flag gives 0. With the flag set, mode 2 becomes 1 and mode 1
// becomes 2, because the stack and the device number the two methods the other way round.
TEST_F(Methods, ProtectionModeSwapsTheTwoMethodsOnlyWhileProtectionIsUsed)
{
    ic()->ic_protmode = 2;
    ic()->ic_set_protection_mode(ic());
    ic()->ic_flags |= IEEE80211_F_USEPROT;
    ic()->ic_set_protection_mode(ic());
    ic()->ic_protmode = 1;
    ic()->ic_set_protection_mode(ic());
    EXPECT_EQ((std::vector<Args>{{0}, {1}, {2}}), args_of("set_protmode"));
}

/* ---- WME ----------------------------------------------------------------------------- */

TEST_F(Methods, WmeProgramsTheFourQueuesAndCopiesBeToBeaconsAndVoToUapsd)
{
    // After the first field a row holds the AIFSN, the exponents of the smallest and largest
    // contention window, and the transmit opportunity in units of 32 microseconds. Rows are in the
    // order best effort, background, video, voice.
    const ieee80211_wme_ac_params p[4] = {
        {0, 3, 4, 10, 0, 0}, {0, 7, 4, 10, 0, 0}, {0, 2, 3, 4, 94, 0}, {0, 2, 2, 3, 47, 0}};
    for (int ac = 0; ac < 4; ac++)
        ic()->ic_wme.wme_cur_chan_params[ac] = p[ac];
    EXPECT_EQ(0, ic()->ic_wme_apply_params(ic()));
    const auto& u = dev().txq_updates;
    ASSERT_EQ(6u, u.size());
    // Each copy directly follows its source: 11 is best effort and 20 its copy for beacons, then
    // 10 and 12 for background and video, then 13 for voice and 40 its copy for U-APSD. The
    // indexes used below depend on this order.
    EXPECT_EQ((std::vector<uint32_t>{11, 20, 10, 12, 13, 40}),
              (std::vector<uint32_t>{u[0].qnum, u[1].qnum, u[2].qnum, u[3].qnum, u[4].qnum, u[5].qnum}));
    EXPECT_EQ(3u, u[0].info.aifs);
    // A window is 2^n - 1: exponent 4 gives 15 here, and exponent 10 gives 1023.
    EXPECT_EQ(15u, u[0].info.cwmin);
    EXPECT_EQ(1023u, u[0].info.cwmax);
    EXPECT_EQ(7u, u[2].info.aifs);
    EXPECT_EQ(7u, u[3].info.cwmin);
    // 94 units of 32 microseconds are 3008 microseconds.
    EXPECT_EQ(94u * 32, u[3].info.burst_time);
    EXPECT_EQ(47u * 32, u[4].info.burst_time);
    EXPECT_EQ(3u, u[4].info.cwmin);
    EXPECT_EQ(2u, u[4].info.aifs);
    EXPECT_EQ(0u, u[4].info.ready_time);
    EXPECT_EQ(u[0].info.cwmax, u[1].info.cwmax) << "beacons take BE's record";
    EXPECT_EQ(u[4].info.burst_time, u[5].info.burst_time) << "U-APSD takes VO's record";
}

TEST_F(Methods, TheVoiceAifsnOptionGivesVoiceAifsnOne)
{
    ic()->ic_config.rp_vo_aifsn1 = 1;
    ic()->ic_wme.wme_cur_chan_params[3].wmep_aifsn = 2;
    ic()->ic_wme_apply_params(ic());
    // Entry 4 is the voice queue. The configured AIFSN of 2 is overridden by the option.
    EXPECT_EQ(1u, dev().txq_updates[4].info.aifs);
}

// The refused update is itself recorded, so a size of 1 means that the method stopped at the first
// queue instead of going on through the other five.
TEST_F(Methods, ARefusedQueueUpdateEndsWithUnsuccessful)
{
    table().refuse.insert("txq_update");
    // The status code has its top bit set, so the cast is needed to compare it with the method's
    // signed result.
    EXPECT_EQ((int)0xC0000001, ic()->ic_wme_apply_params(ic()));
    EXPECT_EQ(1u, dev().txq_updates.size());
}

/* ---- power state ------------------------------------------------------------------------ */

TEST_F(Methods, FullSleepWithFramesQueuedAndStayOpenStaysAwake)
{
    // Both conditions are needed to stay awake: this flag and frames waiting in a queue. The
    // request still returns 0, so the caller cannot tell from the result that the sleep did not
    // happen.
    ic()->ic_feature_flags |= IEEE80211_FEAT_SLEEP_KEEP_OPEN;
    table().txq_depth[12] = 2;
    EXPECT_EQ(0, ic()->ic_pwrsave_set_state(ic(), 2));
    EXPECT_EQ(0u, dev().count("pwrsave_fullsleep"));
    EXPECT_EQ(0u, dev().count("stop"));
    table().txq_depth.clear();
    // The same request with empty queues goes to full sleep.
    ic()->ic_pwrsave_set_state(ic(), 2);
    EXPECT_EQ(1u, dev().count("pwrsave_fullsleep"));
}

// States are 1 for awake, 2 for full sleep and 3 for network sleep.
TEST_F(Methods, WithoutStayOpenAwakeOpensAndFullSleepStops)
{
    ic()->ic_pwrsave_set_state(ic(), 1);
    EXPECT_EQ(1u, dev().count("open"));
    // The device has to be open before it is told to be awake. For full sleep the order is stop
    // first, then the power call.
    EXPECT_LT(dev().index_of("open"), dev().index_of("pwrsave_awake"));
    // Frames are queued here as well, but without the stay-open flag they do not hold back the
    // sleep.
    table().txq_depth[12] = 2;
    ic()->ic_pwrsave_set_state(ic(), 2);
    EXPECT_EQ(1u, dev().count("stop"));
    EXPECT_LT(dev().index_of("stop"), dev().index_of("pwrsave_fullsleep"));
    ic()->ic_pwrsave_set_state(ic(), 3);
    // An unknown state is passed right after network sleep. The count of 1 shows that it does not
    // fall through to that call.
    ic()->ic_pwrsave_set_state(ic(), 7);
    EXPECT_EQ(1u, dev().count("pwrsave_netsleep"));
}

// Opening and stopping are left out at raised IRQL, while the power calls are still made. The
// device must therefore already be open, which the first request sees to at passive level.
TEST_F(Methods, AboveThePassiveLevelTheDeviceStaysOpenThroughFullSleepAndWaking)
{
    ic()->ic_pwrsave_set_state(ic(), 1);
    ASSERT_EQ(1u, dev().count("open"));
    dev().calls.clear();
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ic()->ic_pwrsave_set_state(ic(), 2);
    ic()->ic_pwrsave_set_state(ic(), 1);
    // Lowered before the checks, so the rest of the test and the teardown run at passive level
    // again.
    KeLowerIrql(old);
    EXPECT_EQ(0u, dev().count("stop"));
    EXPECT_EQ(0u, dev().count("open"));
    EXPECT_EQ(1u, dev().count("pwrsave_fullsleep"));
    EXPECT_EQ(1u, dev().count("pwrsave_awake"));
}

/* ---- RIFS -------------------------------------------------------------------------------- */

TEST_F(Methods, RifsOnAnAccessPointGoesOffWithTheFirstBlockingStationAndOnWithTheLast)
{
    // Traced: a blocks and RIFS goes off, b blocks and it stays off, a allows it again but b still
    // blocks, so 0 is sent a third time. When b allows it too, no blocker is left and 1 is sent.
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* a = add_node(vap, 1);
    ieee80211_node* b = add_node(vap, 2);
    ic()->ic_update_rx_rifs(a, 0);
    ic()->ic_update_rx_rifs(b, 0);
    ic()->ic_update_rx_rifs(a, 1);
    ic()->ic_update_rx_rifs(b, 1);
    EXPECT_EQ((std::vector<Args>{{0}, {0}, {0}, {1}}), args_of("set_11n_rx_rifs"));
    ieee80211_node_unref(a);
    ieee80211_node_unref(b);
}

TEST_F(Methods, RifsOnOtherVapsFollowsTheValueAndCapability34DecidesAlone)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = add_node(vap, 1);
    ic()->ic_update_rx_rifs(ni, 0);
    ic()->ic_update_rx_rifs(ni, 1);
    // With this capability set the node's request no longer reaches the device, so the third
    // update adds nothing to the two recorded calls.
    table().caps[34] = 1;
    ic()->ic_update_rx_rifs(ni, 0);
    EXPECT_EQ((std::vector<Args>{{0}, {1}}), args_of("set_11n_rx_rifs"));
    ieee80211_node_unref(ni);
}

/* ---- channel change ------------------------------------------------------------------------ */

struct HandlerSeen {
    int calls = 0;
    ieee80211_chan* chan = nullptr;
};

// The context is the HandlerSeen given at registration. The vap is not looked at.
void on_channel_change(void* ctx, ieee80211_chan* c, ieee80211_vap*)
{
    auto* s = static_cast<HandlerSeen*>(ctx);
    s->calls++;
    s->chan = c;
}

// Just the channel-change entry is filled in; the others are null, as these tests expect no other
// notification.
const ieee80211_vap_misc_handler_table kHandlers = {
    .wlan_channel_change = on_channel_change,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = nullptr,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// Adds a ready station vap whose BSS channel is the radio's current channel, with a handler table
// that counts channel-change notifications. &seen is handed over as context and, being a fixture
// member, stays valid through the teardown.
class ChannelChange : public Methods {
protected:
    void SetUp() override
    {
        Methods::SetUp();
        vap = create_vap(IEEE80211_M_STA);
        give_bss_node(vap);
        set_ready(vap);
        vap->iv_bsschan = ic()->ic_curchan;
        ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &seen, &kHandlers));
        // Setting up the vap makes device calls of its own, which must not show up in the tests'
        // lists.
        dev().calls.clear();
    }
    ieee80211_vap* vap = nullptr;
    HandlerSeen seen;
};

// A scan leaves the home channel for a short time, so beacon timing is left as it is and no resync
// is marked. The handlers are still told about the new channel.
TEST_F(ChannelChange, DuringAScanBeaconsAreNotResynchronisedButTheHandlersRun)
{
    ic()->ic_scan_start(ic());
    EXPECT_EQ(0, ic()->ic_set_channel(ic()));
    EXPECT_EQ(0u, dev().count("beacon_sync"));
    EXPECT_EQ(0u, kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(ic()->ic_curchan, seen.chan);
    EXPECT_EQ(1u, dev().count("set_channel"));
}

TEST_F(ChannelChange, OutsideAScanAStationResynchronisesAndMarksTheResyncPending)
{
    // The current channel's regulatory limit is copied to the radio on a channel change, which the
    // check for 19 below confirms.
    ic()->ic_curchan->ic_maxregpower = 19;
    EXPECT_EQ(0, ic()->ic_set_channel(ic()));
    EXPECT_EQ((std::vector<Args>{{0}}), args_of("beacon_sync"));
    EXPECT_TRUE(kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(19, ic()->ic_curchan_maxpower);
    // The pending flag from the first change is still set because no beacon has arrived, so this
    // second change sends no further sync.
    ic()->ic_set_channel(ic());
    EXPECT_EQ(1u, dev().count("beacon_sync")) << "a pending resync waits for the next own beacon";
}

TEST_F(ChannelChange, MultiChannelOperationKeepsNoResyncPending)
{
    ASSERT_NE(nullptr, ic()->ic_resmgr);
    // The flag belongs to the resource manager, hence the null check before it.
    ieee80211_resmgr_flag_set(ic()->ic_resmgr, IEEE80211_RESMGR_F_MULTICHAN);
    ic()->ic_set_channel(ic());
    EXPECT_EQ(0u, kr()->flags & KEL_NET80211_F_BCN_RESYNC);
}

TEST_F(ChannelChange, AnAccessPointRadioResynchronisesAllVaps)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    give_bss_node(ap);
    set_ready(ap);
    // Creating the access point vap is not relied on to change the radio's own mode, and it is
    // that mode which leads to 255, for all vaps, instead of a single vap's number.
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    dev().calls.clear();
    ic()->ic_set_channel(ic());
    EXPECT_EQ((std::vector<Args>{{255}}), args_of("beacon_sync"));
}

// The failure comes back as the result, but the handlers have run all the same. A handler can
// therefore not take its call as proof that the device changed channel.
TEST_F(ChannelChange, ARefusedChannelChangeIsReported)
{
    table().refuse.insert("set_channel");
    EXPECT_EQ((int)STATUS_UNSUCCESSFUL, ic()->ic_set_channel(ic()));
    EXPECT_EQ(1, seen.calls);
}

/* ---- own-BSS beacons, quiet periods ------------------------------------------------------- */

TEST_F(Methods, AnOwnBeaconSetsThePowerLimitAndDoesThePendingResync)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(vap);
    dev().calls.clear();
    // This beacon arrives with the fake's default signal strength and no resync pending: it yields
    // the limit 295 and no beacon sync.
    ic()->ic_beacon_rx_notify(bss);
    table().node_rssi = 10;
    // Set between the two beacons, so the single recorded sync belongs to the second one, which
    // also clears the flag.
    kr()->flags |= KEL_NET80211_F_BCN_RESYNC;
    ic()->ic_beacon_rx_notify(bss);
    EXPECT_EQ((std::vector<Args>{{295}, {1280}}), args_of("set_tx_power_limit"));
    EXPECT_EQ((std::vector<Args>{{0}}), args_of("beacon_sync"));
    EXPECT_EQ(0u, kr()->flags & KEL_NET80211_F_BCN_RESYNC);
    // In this mode a beacon sets no limit, so the count stays at 2. The mode is put back before
    // the teardown sees the vap.
    vap->iv_opmode = IEEE80211_M_BTAMP;
    ic()->ic_beacon_rx_notify(bss);
    vap->iv_opmode = IEEE80211_M_STA;
    EXPECT_EQ(2u, dev().count("set_tx_power_limit"));
}

TEST_F(Methods, QuietElementsProgramTheQuietPeriodInBeaconIntervals)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(vap);
    bss->ni_intval = 100;
    // Element 40 with length 6: count 2, period 3, then duration 0x0010 = 16 and offset 0x0005 =
    // 5, both low byte first. With a beacon interval of 100 the period is 3 * 100 = 300 and the
    // start 2 * 100 + 5 = 205.
    const uint8_t ie[8] = {40, 6, 2, 3, 0x10, 0x00, 0x05, 0x00};
    const uint8_t truncated[8] = {40, 5, 2, 3, 0x10, 0x00, 0x05, 0x00};
    dev().calls.clear();
    EXPECT_EQ(0, ic()->ic_set_quiet_ie(bss, ie));
    // A wrong length is reported as an error and also sends the all-zero call, the second one in
    // the list. A null element does the same through the other method.
    EXPECT_NE(0, ic()->ic_set_quiet_ie(bss, truncated));
    table().tsf32 = 1000;
    // This variant gives the start on the TSF clock. A time unit is 1024 microseconds, so 205
    // units after a reading of 1000 is 1000 + 205 * 1024 = 210920.
    ic()->ic_set_quiet_voe(bss, ie);
    ic()->ic_set_quiet_voe(bss, nullptr);
    EXPECT_EQ((std::vector<Args>{{300, 16, 205, 1}, {0, 0, 0, 0}, {30000, 16, 1000 + 205 * 1024, 1}, {0, 0, 0, 0}}),
              args_of("set_quiet"));
}

TEST_F(Methods, AssociationSetUpGivesANewStationOfAnOpenAccessPointItsKeySlot)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* bss = give_bss_node(ap);
    ieee80211_node* ni = add_node(ap, 1);
    ni->ni_flags |= 0x40;
    // The second argument is 1 for a new association and 0 for a re-association.
    ic()->ic_node_assoc_init(ni, 1);
    // A clear entry of its own, for its address.
    ASSERT_EQ(1u, dev().keysets.size());
    EXPECT_EQ(ni->ni_ucastkey.wk_keyix, dev().keysets[0].slot);
    EXPECT_EQ(5, dev().keysets[0].type);
    EXPECT_EQ(std::vector<uint8_t>(ni->ni_macaddr, ni->ni_macaddr + 6), dev().keysets[0].mac);
    EXPECT_EQ(IEEE80211_NODE_DEFKEY_NONE, ni->ni_maker_defkey);
    EXPECT_EQ((Args{(uint64_t)(uintptr_t)KEL_NODE(ni)->an, 1, 1}), args_of("node_teardown")[0]);
    EXPECT_EQ(1u, dev().count("rate_node_assoc_setup"));
    ic()->ic_node_assoc_init(ni, 0);
    // The conditions are tried one at a time, so this is reset before the BSS is given an
    // authentication mode. Each of the three calls would otherwise be blocked for more than one
    // reason.
    ap->iv_rsn.rsn_forced_keymgmt = 1;  // WPS running
    ic()->ic_node_assoc_init(ni, 1);
    ap->iv_rsn.rsn_forced_keymgmt = 0;
    bss->ni_rsn.rsn_authmodeset = 0x40;
    ic()->ic_node_assoc_init(ni, 1);
    EXPECT_EQ(1u, dev().keysets.size()) << "not on re-association, during WPS or on a secured BSS";
    ieee80211_node_unref(ni);
}

/* ---- block ack, chain masks, current channel, statistics ---------------------------------- */

TEST_F(Methods, ABlockAckSessionNeedsAnHtNodeAndTheDevice)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    set_ready(vap);
    ieee80211_node* ni = add_node(vap, 1);
    // A nonzero result means refused: the node is not yet marked as an HT node.
    EXPECT_EQ(1, ic()->ic_ba_start_session(ni, 5, 64));
    ni->ni_flags |= IEEE80211_NODE_HT;
    EXPECT_EQ(0, ic()->ic_ba_start_session(ni, 5, 64));
    auto actions = sent_actions();
    ASSERT_EQ(1u, actions.size());
    EXPECT_EQ(3, actions[0][24]) << "block ack";
    EXPECT_EQ(0, actions[0][25]) << "ADDBA request";
    EXPECT_EQ(6, actions[0][26]) << "dialog token TID + 1";
    // 24 bytes of header, then category, action and dialog token with one byte each and three
    // fields of two bytes: 24 + 3 + 6 = 33.
    EXPECT_EQ(33u, actions[0].size()) << "parameter set, timeout and starting sequence follow";
    ic()->ic_ba_teardown_session(ni, 5, 1, 39);
    EXPECT_EQ(1u, dev().count("aggr_teardown"));
    actions = sent_actions();
    ASSERT_EQ(2u, actions.size());
    EXPECT_EQ(2, actions[1][25]) << "DELBA";
    // The TID sits in the top four bits and the initiator bit is 0x0800: 5 << 12 is 0x5000, and
    // together they make 0x5800.
    EXPECT_EQ(0x5800, actions[1][26] | (actions[1][27] << 8)) << "TID 5, initiator";
    EXPECT_EQ(39, actions[1][28]);
    // The two action frames are still outstanding in the recording device and are completed before
    // the node's reference is dropped.
    dev().complete_all_tx();
    ieee80211_node_unref(ni);
}

// The second argument selects the mask: 3 transmit, 4 receive, 5 and 6 their configured
// counterparts. The transmit mask is already 7, so the first call is not recorded.
TEST_F(Methods, ChainMasksChangeOnlyWhenTheyDifferFromTheCurrentOnes)
{
    ic()->ic_set_chainmask(ic(), 3, 7);
    ic()->ic_set_chainmask(ic(), 3, 3);
    ic()->ic_set_chainmask(ic(), 4, 5);
    ic()->ic_set_chainmask(ic(), 5, 1);
    ic()->ic_set_chainmask(ic(), 6, 2);
    EXPECT_EQ((std::vector<Args>{{3}}), args_of("set_tx_chainmask"));
    EXPECT_EQ((std::vector<Args>{{5}}), args_of("set_rx_chainmask"));
    EXPECT_EQ((std::vector<Args>{{1}}), args_of("set_tx_chainmask_cfg"));
    EXPECT_EQ((std::vector<Args>{{2}}), args_of("set_rx_chainmask_cfg"));
}

TEST_F(Methods, NoDeviceChannelLeavesTheOutputsAlone)
{
    uint16_t freq = 1;
    uint32_t flags = 2;
    // Arbitrary nonzero starting values, so that an output cleared by mistake would be noticed.
    EXPECT_EQ(nullptr, ic()->ic_get_current_channel(ic(), &freq, &flags));
    EXPECT_EQ(1, freq);
    EXPECT_EQ(2u, flags);
    table().has_current_channel = true;
    table().current_channel.channel = 2437;
    table().current_channel.channel_flags = kChanNgHt40Plus;
    // The result is the radio's own table entry matching the device's frequency and flags, not a
    // copy, so pointers can be compared.
    EXPECT_EQ(chan(2437, kChanNgHt40Plus), ic()->ic_get_current_channel(ic(), &freq, &flags));
    EXPECT_EQ(2437, freq);
    EXPECT_EQ(kChanNgHt40Plus, flags);
}

// The device keeps running totals: each refresh copies them, so asking
// twice does not count anything twice.
TEST_F(Methods, ModeStatisticsCopyTheModesRunningTotals)
{
    // Every counter gets a different value, so a total copied from the wrong one is caught. Record
    // 5 is the device's index for 11NA HT20.
    for (uint32_t i = 0; i < KEL_MS_COUNT; i++)
        table().mode_stats[5].counters[i] = 10 + i;
    ic()->ic_update_mode_stats(ic(), IEEE80211_MODE_11NA_HT20);
    ic()->ic_update_mode_stats(ic(), IEEE80211_MODE_11NA_HT20);
    EXPECT_EQ((std::vector<Args>{{5}, {5}}), args_of("get_stats_record"));
    const auto& s = ic()->ic_mode_stats[IEEE80211_MODE_11NA_HT20].ims_counter;
    EXPECT_EQ(10u + KEL_MS_TX_FRAMES, s[IEEE80211_MS_TX_FRAMES]);
    EXPECT_EQ(10u + KEL_MS_TX_FAILED, s[IEEE80211_MS_TX_FAILED]);
    // Retries are the sum of two device counters, each with its base of 10, hence 20.
    EXPECT_EQ(20u + KEL_MS_TX_SHORT_RETRIES + KEL_MS_TX_LONG_RETRIES, s[IEEE80211_MS_TX_RETRIES]);
    EXPECT_EQ(10u + KEL_MS_RX_FRAMES, s[IEEE80211_MS_RX_FRAMES]);
    EXPECT_EQ(10u + KEL_MS_RX_MCAST, s[IEEE80211_MS_RX_MCAST]);
    EXPECT_EQ(10u + KEL_MS_RX_ERRORS, s[IEEE80211_MS_RX_ERRORS]);
    EXPECT_EQ(10u + KEL_MS_RX_CRC, s[IEEE80211_MS_FCS_ERRORS]);
    EXPECT_EQ(10u + KEL_MS_TX_RTS, s[IEEE80211_MS_RTS_SUCCESS]);
    ic()->ic_update_mode_stats(ic(), IEEE80211_MODE_11NG_HT40);
    // No device record exists for this mode, so the count stays at the two earlier refreshes.
    EXPECT_EQ(2u, dev().count("get_stats_record")) << "a phy mode outside the table changes nothing";
}

TEST_F(Methods, TransmitRateIsZeroWithoutTheDeviceOperation)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = add_node(vap, 1);
    EXPECT_EQ(0u, ic()->ic_node_get_txrate(ni));
    ieee80211_node_unref(ni);
}

// Operation 0 sets bits and operation 1 clears them: 0x5 without 0x1 leaves 0x4. Operation 2 turns
// the multi-channel flag on for a nonzero value and off for zero. There is no device call to
// record, so the fields are read back.
TEST_F(Methods, OffChannelControlWritesTheDeviceFieldsDirectly)
{
    uint32_t bits = 0x5;
    ic()->ic_ocs_control(ic(), 0, &bits);
    EXPECT_EQ(0x5u, kr()->dev->sc_hwbeacon_disable_vapmask);
    bits = 0x1;
    ic()->ic_ocs_control(ic(), 1, &bits);
    EXPECT_EQ(0x4u, kr()->dev->sc_hwbeacon_disable_vapmask);
    ic()->ic_ocs_control(ic(), 2, &bits);
    EXPECT_TRUE(kr()->dev->sc_flags3 & KEL_F3_MULTICHAN_RUNNING);
    bits = 0;
    ic()->ic_ocs_control(ic(), 2, &bits);
    EXPECT_FALSE(kr()->dev->sc_flags3 & KEL_F3_MULTICHAN_RUNNING);
}

TEST_F(Methods, SmPowerSaveMapsEnabledDynamicAndStatic)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = add_node(vap, 1);
    // A set first flag gives mode 0 whatever the second one says. With it clear, the second flag
    // chooses between 2 and 1. The last argument is handed on unchanged behind the mode.
    ic()->ic_sm_pwrsave_update(ni, 1, 1, 0);
    ic()->ic_sm_pwrsave_update(ni, 0, 1, 1);
    ic()->ic_sm_pwrsave_update(ni, 0, 0, 0);
    auto calls = args_of("update_sm_pwrsave");
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0u, calls[0][1]);
    EXPECT_EQ(2u, calls[1][1]);
    EXPECT_EQ(1u, calls[1][2]);
    EXPECT_EQ(1u, calls[2][1]);
    ieee80211_node_unref(ni);
}

TEST_F(Methods, NodeCleanupDropsTheKeyMapEntryItHolds)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = add_node(vap, 1);
    ni->ni_ucastkey.wk_valid = 1;
    ni->ni_ucastkey.wk_keyix = 9;
    // The map holds its own reference, which cleanup must release as it empties the slot. That is
    // the one reference lost below; the test's own goes last.
    kr()->keyix_node[9] = ieee80211_node_addref(ni);
    int32_t refs = ni->ni_refcnt;
    ic()->ic_node_cleanup(ni);
    EXPECT_EQ(nullptr, kr()->keyix_node[9]);
    EXPECT_EQ(refs - 1, ni->ni_refcnt);
    EXPECT_EQ(1u, dev().count("node_cleanup"));
    ieee80211_node_unref(ni);
}

// The two methods test for different values: the flag method sends 1 for 4 and 0 for 5, the value
// method 1 for 5 and 0 for 4.
TEST_F(Methods, RxMitigationPassesOneOnlyForItsValue)
{
    ic()->ic_set_rx_mitigation_flag(ic(), 4);
    ic()->ic_set_rx_mitigation_flag(ic(), 5);
    ic()->ic_set_rx_mitigation_value(ic(), 5);
    ic()->ic_set_rx_mitigation_value(ic(), 4);
    EXPECT_EQ((std::vector<Args>{{1, 0, 0}, {0, 0, 0}}), args_of("set_rx_mitigation_flag"));
    EXPECT_EQ((std::vector<Args>{{1, 0, 0}, {0, 0, 0}}), args_of("set_rx_mitigation_value"));
}

/* ---- TSF timers on the device's generic timers -------------------------------------------- */

class HwTimers : public AdapterTest {};

TEST_F(HwTimers, TsfTimersRunOnTheDevicesGenericTimersOfTheirTsf)
{
    proto_.rp_tsf2_timer = 1;
    attach_ok();
    EXPECT_EQ((std::vector<Args>{{0}, {1}}), args_of("gen_timer_alloc")) << "one per TSF, at the radio attach";
    ASSERT_EQ(2u, dev().gen_timers.size());
    for (const kel_fake::GenTimer& g : dev().gen_timers) {
        EXPECT_NE(nullptr, g.trigger);
        EXPECT_NE(nullptr, g.overflow);
        EXPECT_NE(nullptr, g.tsf_changed);
    }

    // Static because the lambda has to convert to a plain function pointer and so cannot capture.
    // It is reset in case the test is run more than once.
    static uint32_t fired_at;
    fired_at = 0;
    auto fired = [](ieee80211_tsftimer*, uint32_t, void*, uint32_t now) { fired_at = now; };
    table().tsf2_64 = 1000;
    ieee80211_tsftimer* t = ieee80211_tsftimer_alloc(ic()->ic_tsf_timer[1], 0, fired, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, ieee80211_tsftimer_start(t, 5000, 0));
    ASSERT_EQ(1u, args_of("gen_timer_start").size());
    EXPECT_EQ(1u, args_of("gen_timer_start")[0][0]) << "the second TSF's generic timer";
    EXPECT_EQ(5000u, args_of("gen_timer_start")[0][1]);

    // Moves the second TSF past the 5000 deadline, then calls the hardware timer's trigger by hand
    // as an interrupt would.
    table().tsf2_64 = 5001;
    dev().calls.clear();
    const kel_fake::GenTimer& hw = dev().gen_timers[1];
    hw.trigger(hw.arg);
    EXPECT_EQ(5001u, fired_at) << "the timer ran on the second TSF's reading";
    EXPECT_EQ((std::vector<Args>{{1}}), args_of("gen_timer_stop"));
    EXPECT_EQ(0u, dev().count("gen_timer_start")) << "nothing left to arm";
    EXPECT_EQ(0, ieee80211_tsftimer_free(t, 1));

    // Detached explicitly, so that the release of both generic timers can still be checked.
    detach();
    EXPECT_EQ((std::vector<Args>{{0}, {1}}), args_of("gen_timer_free"));
}

// The attach itself still succeeds without the timers, and the detach must not free timers that
// were never allocated.
TEST_F(HwTimers, WithoutTheDevicesGenericTimersTheRadioHasNoTsfTimers)
{
    table().refuse.insert("gen_timer_alloc");
    attach_ok();
    EXPECT_EQ(nullptr, ic()->ic_tsf_timer[0]);
    detach();
    EXPECT_EQ(0u, dev().count("gen_timer_free"));
}

}  // namespace
}  // namespace adapter_test
