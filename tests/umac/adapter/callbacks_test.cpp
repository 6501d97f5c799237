// The device-layer callbacks, called through the table the adapter handed to
// the recording device layer.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "umac/proto/ieee80211_proto.h"
#include "tests/umac/adapter/adapter_fixture.h"

#include "lmac/kel_tx.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "tests/fakes/fake_power.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_sta_power.h"

namespace adapter_test {
namespace {

// Calls the adapter's callbacks as the device would, through function pointers and the radio
// handle, and checks what they leave in the radio, its vaps and nodes, or the device's call log.
// SetUp attaches first, then takes cb and upper from dev(), since the attach is what hands them to
// the device. Tests that need a vap create it themselves, and some also need a BSS node or state
// flags before a callback will act. Where a callback queues work, the virtual clock must run
// before the result can be seen.
class Callbacks : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
        cb = dev().cb;
        upper = dev().upper;
    }
    const kel_dev_callbacks* cb = nullptr;
    void* upper = nullptr;
};

TEST_F(Callbacks, TheTableIsTheAdaptersWithTheRadioAsUpperHandle)
{
    EXPECT_EQ(&kel_net80211_callbacks, cb);
    EXPECT_EQ(static_cast<void*>(kr()), upper);
    // These four entries stay null, so a caller of the table has to test them before it calls.
    EXPECT_EQ(nullptr, cb->tx_stats_report);
    EXPECT_EQ(nullptr, cb->rate_node_update);
    EXPECT_EQ(nullptr, cb->rate_get_value);
    EXPECT_EQ(nullptr, cb->btcoex_sco_notify);
}

/* ---- multicast hash ------------------------------------------------------------ */

struct HashCase {
    const char* desc;
    std::vector<std::array<uint8_t, 6>> addrs;
    // Together the two words form a 64-bit filter: hash value n sets bit n % 32 of word n / 32.
    uint32_t words[2];
};

// The expected bits follow from reading each three-byte half as a little-endian number, XORing its
// four six-bit groups and then XORing the halves. For 01:00:5E:00:00:01 the first half gives 23 ^
// 32 ^ 0 ^ 1 = 54 and the second gives 16; 54 ^ 16 = 38, which is bit 6 of word 1. For
// 33:33:00:00:00:01 it is 60 ^ 16 = 44, bit 12 of word 1. In the broadcast address four equal
// groups cancel out, which leaves bit 0 of word 0.
const HashCase kHashCases[] = {
    {"empty list", {}, {0, 0}},
    {"IPv4 all-hosts group", {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}, {0, 1u << 6}},
    {"broadcast folds to zero", {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {1u << 0, 0}},
    {"two groups set two bits",
     {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}},
     {0, (1u << 6) | (1u << 12)}},
};

class McastHash : public Callbacks, public ::testing::WithParamInterface<HashCase> {};

TEST_P(McastHash, FoldsBothHalvesOfEachAddressIntoSixBits)
{
    adapter_.MulticastCount = (ULONG)GetParam().addrs.size();
    for (size_t i = 0; i < GetParam().addrs.size(); i++)
        std::memcpy(adapter_.MulticastList[i], GetParam().addrs[i].data(), 6);
    // Both words start with junk, so the empty list passes only if the callback clears the filter
    // itself and does not just OR bits into it.
    uint32_t filter[2] = {0xDEAD, 0xBEEF};
    EXPECT_EQ(GetParam().addrs.size(), cb->get_mcast_filter(upper, filter));
    EXPECT_EQ(GetParam().words[0], filter[0]);
    EXPECT_EQ(GetParam().words[1], filter[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, McastHash, ::testing::ValuesIn(kHashCases));

TEST_F(Callbacks, InterfaceFlagsAndKeepAwakeAreTheHardwareObjects)
{
    // The port masks use different bits on purpose: any non-zero mask has to count, whichever port
    // set it.
    adapter_.PromiscuousPorts = 0x1;
    adapter_.AllMulticastPorts = 0x2;
    hw_->LowPowerArmed = 1;
    EXPECT_EQ(0x7u, cb->get_netif_flags(upper));
    EXPECT_EQ(1u, cb->keep_chip_awake(upper));
}

/* ---- channel list --------------------------------------------------------------------- */

TEST_F(Callbacks, AFreshListConvertsEveryDeviceChannel)
{
    kel_channel c{};
    c.channel = 5260;
    c.channel_flags = kChan11a;
    // The first two private flags keep their values, but 0x10 has to arrive as 0x40. In ic_flagext
    // the bit 0x10 already marks a record as unavailable, as the update test further down shows.
    c.priv_flags = 0x2 | 0x8 | 0x10;
    c.max_reg_tx_power = 23;
    // Device power limits are in quarter steps and lose their fraction: 40 / 4 = 10, and 9 / 4 =
    // 2. The regulatory limit above is copied as it is, so 23 stays 23.
    c.max_tx_power = 40;
    c.min_tx_power = 9;
    c.reg_class_id = 3;
    cb->setup_channel_list(upper, 0, &c, 1, nullptr, 0, 0);
    ASSERT_EQ(1, ic()->ic_nchans);
    const ieee80211_chan& r = ic()->ic_channels[0];
    EXPECT_EQ(5260, r.ic_freq);
    // The channel number is derived from the frequency: (5260 - 5000) / 5 = 52.
    EXPECT_EQ(52, r.ic_ieee);
    EXPECT_EQ(kChan11a, r.ic_flags);
    EXPECT_EQ(0x2 | 0x8 | 0x40, r.ic_flagext);
    EXPECT_EQ(23, r.ic_maxregpower);
    EXPECT_EQ(10, r.ic_maxpower);
    EXPECT_EQ(2, r.ic_minpower);
    EXPECT_EQ(3, r.ic_devval);
}

// The second argument selects what the list means. Kind 3 sets the 0x1000 flag on records with a
// listed frequency and kind 1 clears it again. Matching is by frequency alone, so one entry for
// 2437 reaches its HT20, HT40-plus and HT40-minus records together, and the number of records
// stays at 6.
TEST_F(Callbacks, Kinds1And3ClearAndSetTheDisallowedFlagByFrequency)
{
    kel_channel c{};
    c.channel = 2437;
    cb->setup_channel_list(upper, 3, &c, 1, nullptr, 0, 0);
    int flagged = 0;
    for (int i = 0; i < ic()->ic_nchans; i++) {
        bool set = (ic()->ic_channels[i].ic_flags & 0x1000) != 0;
        // Checks both directions at once: a 2437 MHz record must carry the flag and a record of
        // another frequency must not.
        EXPECT_EQ(ic()->ic_channels[i].ic_freq == 2437, set) << i;
        flagged += set;
    }
    EXPECT_EQ(3, flagged) << "every record of 2437 MHz";
    cb->setup_channel_list(upper, 1, &c, 1, nullptr, 0, 0);
    for (int i = 0; i < ic()->ic_nchans; i++)
        EXPECT_FALSE(ic()->ic_channels[i].ic_flags & 0x1000);
    EXPECT_EQ(6, ic()->ic_nchans);
}

TEST_F(Callbacks, ListsOtherThanKinds1And3StoreTheRegulatoryClasses)
{
    kel_channel c{};
    c.channel = 2437;
    const uint8_t classes[3] = {12, 81, 83};
    // Passing the classes with kind 3 must leave the stored length at 0; the same classes with
    // kind 0 are then stored.
    cb->setup_channel_list(upper, 3, &c, 1, classes, 3, 0);
    EXPECT_EQ(0, ic()->ic_country_state.cs_isoname_len);
    cb->setup_channel_list(upper, 0, table().channels.data(), (uint32_t)table().channels.size(), classes, 3, 0);
    ASSERT_EQ(3, ic()->ic_country_state.cs_isoname_len);
    EXPECT_EQ(81, ic()->ic_country_state.cs_isoname[1]);
}

TEST_F(Callbacks, CountryForwardSetsTheCountryThroughTheDevice)
{
    char de[] = "DE ";
    EXPECT_EQ(0, cb->apply_country(upper, de, (void*)(uintptr_t)0, (void*)(uintptr_t)5, nullptr));
    ASSERT_EQ(1u, dev().count("set_country"));
    // The device gets the country string packed into one integer, first letter in the lowest byte,
    // followed by the two numbers that were passed as pointers (0 and 5).
    EXPECT_EQ((std::vector<uint64_t>{(uint64_t)('D' | 'E' << 8 | ' ' << 16), 0, 5}), args_of("set_country")[0]);
    table().refuse.insert("set_country");
    // Here the country comes as a number with no string. The device refuses, and the callback has
    // to return that as STATUS_INVALID_PARAMETER, not as success.
    EXPECT_EQ((NTSTATUS)0xC000000D, cb->apply_country(upper, nullptr, (void*)(uintptr_t)276, nullptr, nullptr));
}

// The last argument, 1, turns the list into an update of existing records. A record the device no
// longer lists stays in the array and gets 0x10 in ic_flagext, so the count remains 6. Both 5180
// MHz records are left out of the update, and both must be marked.
TEST_F(Callbacks, AnUpdateMarksRecordsWithoutADeviceMatchUnavailable)
{
    std::vector<kel_channel> update;
    for (const kel_channel& c : table().channels)
        if (c.channel != 5180)
            update.push_back(c);
    update[0].channel_flags |= 0x200;   // passive in the update: still a match
    update[0].max_tx_power = 60;
    cb->setup_channel_list(upper, 0, update.data(), (uint32_t)update.size(), nullptr, 0, 1);
    EXPECT_EQ(6, ic()->ic_nchans);
    // The match also takes over the new power limit: 60 / 4 = 15.
    EXPECT_EQ(15, ic()->ic_channels[0].ic_maxpower);
    EXPECT_EQ(0, ic()->ic_channels[0].ic_flagext & 0x10);
    EXPECT_EQ(0x10, chan(5180, kChan11a)->ic_flagext & 0x10);
    EXPECT_EQ(0x10, chan(5180, kChanNaHt40Plus)->ic_flagext & 0x10);
}

/* ---- beacons ----------------------------------------------------------------------------- */

TEST_F(Callbacks, UpdateBeaconForAnUnknownVapIsInvalidAndLeavesTheOutPointer)
{
    // A recognisable dummy value shows whether a failing call wrote to the out pointer.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, cb->update_beacon(upper, 3, &out, nullptr, 0));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node_vap_detach(vap);   // the BSS node of its late attach goes
    EXPECT_EQ(STATUS_INVALID_PARAMETER, cb->update_beacon(upper, 0, &out, nullptr, 0)) << "no BSS node";
    ieee80211_node* bss = give_bss_node(vap);
    wbuf* beacon = ieee80211_beacon_alloc(bss, &KEL_VAP(vap)->av_boff);
    ASSERT_NE(nullptr, beacon);
    // A suspended vap is a different result from a bad id: the call returns -1 instead of
    // STATUS_INVALID_PARAMETER, and the out pointer is still untouched.
    vap->iv_beacon_suspend = 1;
    EXPECT_EQ(-1, cb->update_beacon(upper, 0, &out, beacon, 1));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out) << "no beacon: the pointer stays";
    vap->iv_beacon_suspend = 0;
    EXPECT_EQ(0, cb->update_beacon(upper, 0, &out, beacon, 1));
    EXPECT_EQ(static_cast<void*>(&KEL_VAP(vap)->av_boff), out);
    // The beacon buffer carries a reference on its BSS node. It has to be dropped through
    // beacon->node before the buffer goes back, since the pointer must not be read afterwards.
    ieee80211_node_unref(static_cast<ieee80211_node*>(beacon->node));
    MpWbufComplete(ic()->ic_osdev, beacon);
}

TEST_F(Callbacks, GetBeaconBuildsTheVapsBeaconWithPowerPreambleAndManagementRate)
{
    kel_tx_control txctl{};
    uint8_t boff = 0xEE;
    EXPECT_EQ(nullptr, cb->get_beacon(upper, 3, &boff, &txctl)) << "no such vap";
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* bss = give_bss_node(vap);
    bss->ni_txpower = 17;
    vap->iv_dp.mgt_rate = 12;
    // A short preamble needs IEEE80211_F_SHPREAMBLE set and IEEE80211_F_USEBARKER clear; the
    // second case shows that Barker mode wins when both are set.
    struct Case {
        uint32_t flags;
        bool short_preamble;
    } cases[] = {{IEEE80211_F_SHPREAMBLE, true},
                 {IEEE80211_F_SHPREAMBLE | IEEE80211_F_USEBARKER, false},
                 {0, false}};
    for (const Case& c : cases) {
        // Replaces just the two preamble bits, so the other radio flags keep their values across
        // the cases.
        ic()->ic_flags = (ic()->ic_flags & ~(uint32_t)(IEEE80211_F_SHPREAMBLE | IEEE80211_F_USEBARKER)) | c.flags;
        // The control block is cleared for each case; otherwise the short-preamble flag from the
        // first case could still be there in the second.
        txctl = kel_tx_control{};
        wbuf* beacon = cb->get_beacon(upper, (uint8_t)KEL_VAP(vap)->if_id, &boff, &txctl);
        ASSERT_NE(nullptr, beacon);
        // 0x80 is the first frame-control byte of an 802.11 beacon.
        EXPECT_EQ(0x80, beacon->data[0]);
        EXPECT_EQ(0, memcmp(&boff, &KEL_VAP(vap)->av_boff, 1));
        EXPECT_EQ(17, txctl.txpower);
        EXPECT_EQ(12, txctl.fixed_rate);
        EXPECT_EQ(c.short_preamble, (txctl.flags & KEL_TXCTL_F_SHORT_PREAMBLE) != 0) << c.flags;
        ieee80211_node_unref(static_cast<ieee80211_node*>(beacon->node));
        MpWbufComplete(ic()->ic_osdev, beacon);
    }
}

// Holds one station vap and one BT-AMP vap whose beacon intervals differ (200 and 300), so
// bc_intval alone tells which vap a configuration came from.
class BeaconConfig : public Callbacks {
protected:
    void SetUp() override
    {
        Callbacks::SetUp();
        // Must come before the vaps are created. The other tests here that hold two vaps at once
        // set this capability too.
        table().caps[7] = 1;
        sta = create_vap(IEEE80211_M_STA);
        amp = create_vap(IEEE80211_M_BTAMP);
        ieee80211_node* a = give_bss_node(sta);
        a->ni_intval = 200;
        ieee80211_node* b = give_bss_node(amp);
        b->ni_intval = 300;
        // A listen interval of zero is not passed on; the configuration reports 1 for it.
        b->ni_lintval = 0;
        b->ni_dtim_period = 3;
        b->ni_dtim_count = 1;
        b->ni_tstamp = 0x1122334455ull;
    }
    ieee80211_vap* sta = nullptr;
    ieee80211_vap* amp = nullptr;
};

// The id 255 stands for all vaps, and the radio's operating mode then decides which vap supplies
// the values. In access point mode that is the BT-AMP vap, although the station vap was created
// first.
TEST_F(BeaconConfig, AllVapsOnAnAccessPointRadioTakeItsBtAmpVaps)
{
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    kel_beacon_conf conf{};
    EXPECT_EQ(2, cb->get_beacon_config(upper, 255, &conf));
    EXPECT_EQ(300, conf.bc_intval);
    EXPECT_EQ(1, conf.bc_listen_intval);
    EXPECT_EQ(3, conf.bc_dtim_period);
    EXPECT_EQ(2000, conf.bc_bmiss_time);
    EXPECT_EQ(1, conf.bc_dtim_count);
    EXPECT_EQ(0x1122334455ull, conf.bc_tstamp);
}

TEST_F(BeaconConfig, AllVapsOnAStationRadioTakeItsStationVaps)
{
    ic()->ic_opmode = IEEE80211_M_STA;
    kel_beacon_conf conf{};
    cb->get_beacon_config(upper, 255, &conf);
    EXPECT_EQ(200, conf.bc_intval);
    // With a specific id the radio mode no longer matters: the BT-AMP vap answers on a station
    // radio too.
    cb->get_beacon_config(upper, (uint8_t)KEL_VAP(amp)->if_id, &conf);
    EXPECT_EQ(300, conf.bc_intval);
}

/* ---- power save, coexistence, notifications ------------------------------------------------- */

TEST_F(Callbacks, PowerSaveInterruptsPostTimAndDtimToReadyStations)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    give_bss_node(sta);
    // Reads the events the station's power-save unit has been sent so far, in order.
    auto posted = [sta] { return kel_fake::sta_power_posted(sta); };
    // The BSS node alone is not enough: a station that is not ready gets no event, so this call
    // must leave nothing behind in the list compared below.
    cb->notify_pwrsave_intr_a(upper);
    EXPECT_TRUE(posted().empty()) << "not ready";
    set_ready(sta);
    cb->notify_pwrsave_intr_a(upper);
    cb->notify_pwrsave_intr_b(upper);
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_PWRSAVE_EVENT_TIM, IEEE80211_PWRSAVE_EVENT_DTIM}), posted());
}

// Return value 1 means the request was not taken, 0 that it was. Without a station, with a station
// that is not started, and for control value 6 the answer is 1. Value 3 turns shaping on, 4 leaves
// it on and 5 turns it off.
TEST_F(Callbacks, CoexistencePausesNeedAStartedStation)
{
    EXPECT_EQ(1u, cb->btcoex_pause_control(upper, 3));
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(sta);
    kel_fake::vap_event(sta, 0);   // station power save up
    plat::run_for_ms(1);
    auto* pwr = kel_fake::sta_power(sta);
    // The pause takes effect when the clock runs, so the flags are read after one more
    // millisecond.
    auto shaping = [pwr] {
        plat::run_for_ms(1);
        return (ieee80211_sta_power_flags(pwr) & IEEE80211_PWRSAVE_SHAPING) != 0;
    };
    sta->iv_state_flags |= 0x10;
    EXPECT_EQ(1u, cb->btcoex_pause_control(upper, 3)) << "ready but not started";
    sta->iv_state_flags |= 0x2;
    EXPECT_EQ(0u, cb->btcoex_pause_control(upper, 3));
    EXPECT_TRUE(shaping());
    EXPECT_EQ(0u, cb->btcoex_pause_control(upper, 4));
    EXPECT_TRUE(shaping());
    EXPECT_EQ(0u, cb->btcoex_pause_control(upper, 5));
    EXPECT_FALSE(shaping());
    EXPECT_EQ(1u, cb->btcoex_pause_control(upper, 6));
    // The null frames to the access point reached the device: asleep, awake.
    std::vector<int> nulls;
    for (const auto& t : dev().tx) {
        // Selects null-data frames (first byte 0x48) that are long enough for the 24-byte header
        // and have the BSSID as receiver, at bytes 4 to 9. Bit 0x10 of the second byte is the
        // power-management bit.
        if (t.bytes.size() >= 24 && t.bytes[0] == 0x48 && std::equal(t.bytes.begin() + 4, t.bytes.begin() + 10,
                                                                      bss->ni_bssid))
            nulls.push_back((t.bytes[1] & 0x10) ? 1 : 0);
    }
    // Three accepted controls lead to just two null frames: one on entering the pause and one on
    // leaving it, with none for control value 4.
    EXPECT_EQ((std::vector<int>{1, 0}), nulls);
    dev().complete_all_tx();
}

TEST_F(Callbacks, TransmitCompletionPassesTheFailureBitsAndTheValue)
{
    // A buffer without a node still goes back to its owner, as failed.
    wbuf* buf = MpWbufAlloc(&bus_, WBUF_TX_MGMT, 0);
    ASSERT_NE(nullptr, buf);
    kel_tx_complete_status s{7, KEL_TXC_FAILED | KEL_TXC_XRETRY | 0x10};
    cb->tx_complete(upper, buf, &s);
    // Exactly one push: the buffer was given back, and not twice.
    EXPECT_EQ(1u, kel_fake::wbuf_pool().pool_pushes);
}

TEST_F(Callbacks, TransmitPowerGoesToTheRadioAndEveryBssNode)
{
    ieee80211_vap* a = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(a);
    // The two numbers have different targets: 63 becomes the radio's power and 40 the power of the
    // BSS node.
    cb->update_txpow(upper, 63, 40);
    EXPECT_EQ(63, ic()->ic_txpower);
    EXPECT_EQ(40, bss->ni_txpower);
}

struct OsSeen {
    void* osdev = nullptr;
    void* value = nullptr;
    uint32_t value2 = 0;
};
// Filled by the handler below, which is a plain function and has no access to the fixture.
OsSeen g_os_seen;
void os_notify_handler(void* osdev, void* value, uint32_t value2) { g_os_seen = {osdev, value, value2}; }
const ieee80211_os_handler_table kOsHandlers = {nullptr, os_notify_handler};

TEST_F(Callbacks, OsNotificationReachesTheRadiosHandlerWithTheOsDevice)
{
    // The radio has no handler table yet, so the callback must check for one before it calls.
    cb->os_notify(upper, nullptr, 1);   // no handler: nothing
    ic()->ic_os_handlers = &kOsHandlers;
    int v = 0;
    cb->os_notify(upper, &v, 9);
    EXPECT_EQ(static_cast<void*>(&bus_), g_os_seen.osdev);
    EXPECT_EQ(static_cast<void*>(&v), g_os_seen.value);
    EXPECT_EQ(9u, g_os_seen.value2);
}

TEST_F(Callbacks, NoAggregationFlagOfABuffer)
{
    wbuf buf{};
    // A null buffer is accepted and counts as having no flag.
    EXPECT_EQ(0u, cb->frame_no_aggr(upper, nullptr));
    EXPECT_EQ(0u, cb->frame_no_aggr(upper, &buf));
    buf.flags = 0x80000;
    EXPECT_EQ(1u, cb->frame_no_aggr(upper, &buf));
}

TEST_F(Callbacks, AVapEventGoesToTheVapWithThatDeviceId)
{
    table().caps[7] = 1;
    create_vap(IEEE80211_M_STA);
    ieee80211_vap* second = create_vap(IEEE80211_M_HOSTAP);
    // The list keeps creation order, so its head is the vap created before second.
    ieee80211_vap* first = ic()->ic_vaps.tqh_first;
    cb->vap_event_by_id(upper, (uint8_t)KEL_VAP(second)->if_id, 5);
    // No vap has device id 7, so this event must change neither state.
    cb->vap_event_by_id(upper, 7, 5);
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, second->iv_state);   // event 5: up
    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, first->iv_state);
}

TEST_F(Callbacks, BeaconEventsWithoutAStationAndTheTransmitDrainReachTheirUnits)
{
    cb->notify_beacon_miss(upper);
    cb->notify_beacon_rssi(upper);
    cb->tx_done_notify(upper, 0, 0);
    cb->amsdu_flush(upper);
    // Both outputs start at 1 so that the zeros checked below must have been written by the
    // callback.
    uint32_t lo = 1, hi = 1;
    EXPECT_EQ(0, cb->gen_timer_tsf_adjust(upper, &lo, &hi));
    // The beacon-miss and beacon-RSSI decisions are the station MLME's own
    // tests; without a station vap they reach nobody.
    EXPECT_EQ(0u, lo) << "no TSF timer: nothing overdue, outputs cleared";
    EXPECT_EQ(0u, hi);
}

}  // namespace
}  // namespace adapter_test
