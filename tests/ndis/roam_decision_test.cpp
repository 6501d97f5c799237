// The station's periodic scan and roam decision, its roam thresholds and
// link-quality bands, and what it does with scan results besides roaming:
// country adoption and the 20/40 coexistence report.
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_registry.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Asks the station for its scan and roam verdict with connection state, policy fields and clock
// set by hand, then reads the answer from the scan state, the indications and the fake device's
// calls. SetUp moves the clock on and cancels the periodic timer, so ticks come from decide()
// unless a test arms the timer itself. Tests write straight into port, adapter and radio state,
// and those that borrow a channel or hook put it back before returning. TearDown empties the scan
// table and resets the connection fields before the base fixture goes.
class DecisionTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        auto* ic = radio();
        // Numbers are derived from frequency and flags for each channel the radio lists, so the
        // two agree.
        for (int32_t i = 0; i < ic->ic_nchans; i++)
            ic->ic_channels[i].ic_ieee =
                (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
        // Tests backdate the last full scan by up to 100000 ms. The clock must be past that, or
        // the unsigned subtraction would wrap to a time far in the future.
        plat::run_for_ms(200000);
        // The tests drive the decision themselves.
        MpTimerCancel(&scan()->PeriodicTimer);
        // Several tests expect an exact number of indications, so whatever was raised during the
        // 200 seconds above has to go first.
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // CurrentBss may still point at an entry of this table, so it is cleared below before the
        // base teardown can run with it.
        wlan_scan_table_flush(port_->Vap);
        sta()->Conn.ConnState = 0;
        sta()->Conn.AssocState = 0;
        sta()->Conn.CurrentBss = nullptr;
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    STA_PORT* sta() { return StaOf(port_); }
    STA_SCAN_STATE* scan() { return StaScanState(port_); }
    // The age of the results is the current time minus this value, both in milliseconds, so a test
    // sets an age by passing now minus the age.
    void last_full_scan_at(uint64_t ms) { radio()->ic_scanner->ss_last_full_scan_time = ms; }
    // Returns copies in the order they were raised, empty when none match, so the size is the
    // number of times the code was indicated.
    std::vector<host::StatusRecord> of(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& i : adapter_->indications())
            if (i.code == code)
                out.push_back(i);
        return out;
    }
    // Takes the connection lock around the decision. Each call also counts as one tick of the
    // periodic scan when the gate, mode and radio allow it, so calling it twice is not the same as
    // calling it once.
    bool decide()
    {
        sta_conn::lock(port_);
        const bool r = StaIsScanRoamRequired(port_) != 0;
        sta_conn::unlock(port_);
        return r;
    }
};

/* ---- the decision ------------------------------------------------------------------------------------------ */

TEST_F(DecisionTest, APeriodicScanIsDueAfterTheIntervalsTicks)
{
    sta()->PeriodicTickGate = 1;
    a_->ModeField = 2;
    a_->RadioOn = 1;
    // interval x 1000 / 2000 ticks, rounded down.
    const struct {
        // 61 s gives 61000 / 2000 = 30.5, hence 30 ticks, and 3 s gives 1. With one tick the inner
        // loop below makes no pass and the very first call must be due.
        ULONG interval, ticks;
    } rows[] = {{60, 30}, {61, 30}, {3, 1}};
    for (const auto& r : rows) {
        sta()->PeriodicScanInterval = r.interval;
        // Each row counts from zero. Ticks left over from the row before would make the scan due
        // early.
        scan()->PeriodicTicks = 0;
        for (ULONG tick = 1; tick < r.ticks; tick++)
            ASSERT_FALSE(decide()) << r.interval << " s, tick " << tick;
        EXPECT_TRUE(decide()) << r.interval << " s";
        EXPECT_EQ(0, scan()->ScanRoamNeeded) << "a periodic scan is no roam";
    }
    sta()->PeriodicScanInterval = 60;
    // Policy 1: the ticks do not count.
    a_->ModeField = 1;
    // Forty calls are more than the 30 ticks that a 60 s interval needs, so a tick counted by
    // mistake would show up as a due scan.
    scan()->PeriodicTicks = 0;
    for (int tick = 0; tick < 40; tick++)
        ASSERT_FALSE(decide());
}

// Registry intervals of about 50 days (seconds the ticks and the
// results' validity count in milliseconds) are counted wide: neither wraps
// into a scan due at the next tick or results stale after a second.
TEST_F(DecisionTest, IntervalsOfFiftyDaysNeitherWrapNorGoStaleAtOnce)
{
    UCHAR* g2 = MpGetRegistryGroup(a_, 2);
    // Times 1000 this is 4294970000, which exceeds 2^32 by 2704. Held in 32 bits it would shrink
    // to 2704 ms, a single tick of 2000 ms.
    MpStoreInteger(g2 + MP_G2_MAX_SCAN_INTERVAL, 4, 4294970);
    // Times 1000 this exceeds 2^32 by 704. A 32-bit product would leave 704 ms, well under the
    // ten-second age checked below.
    MpStoreInteger(g2 + MP_G2_PERIODIC_SCAN_ENABLE, 4, 4294968);
    StaResetDefaults(port_);
    sta()->PeriodicTickGate = 1;
    a_->ModeField = 2;
    a_->RadioOn = 1;
    scan()->PeriodicTicks = 0;
    last_full_scan_at(sta_conn::now_ms() - 10000);
    EXPECT_FALSE(StaScanResultsStale(port_)) << "ten seconds old results of a 50-day validity";
    for (int tick = 1; tick <= 100; tick++)
        ASSERT_FALSE(decide()) << "tick " << tick;
    // 4294970 x 1000 / 2000 = 2147485, so the tick count comes from the value stored at
    // MP_G2_MAX_SCAN_INTERVAL. The other value would give 2147484.
    EXPECT_EQ(2147485u, StaPeriodicScanTicks(port_));
}

// Seven calls starting at 1 pass through every step: 64 is followed by 1, not by 128.
TEST_F(DecisionTest, TheBackOffDoublesToSixtyFourThenStartsAgain)
{
    scan()->BackoffSeconds = 1;
    std::vector<ULONG> seen;
    for (int i = 0; i < 7; i++) {
        StaClearBeaconLost(port_, TRUE);
        seen.push_back(scan()->BackoffSeconds);
    }
    EXPECT_EQ((std::vector<ULONG>{2, 4, 8, 16, 32, 64, 1}), seen);
    // The back-off stands at 1 after the wrap, so a doubling here would show as 2.
    StaClearBeaconLost(port_, FALSE);
    EXPECT_EQ(1u, scan()->BackoffSeconds) << "cleared without doubling";
}

TEST_F(DecisionTest, PolicyOneScansForAnUrgentRowOnly)
{
    a_->ModeField = 1;
    scan()->BeaconLostFound = scan()->NotAssociated = 0;
    scan()->RoamReason = 0;
    EXPECT_FALSE(StaScanAllowedByPolicy(port_));
    scan()->RoamReason = STA_ROAM_REASON_URGENT;
    EXPECT_TRUE(StaScanAllowedByPolicy(port_));
    // The urgent reason is still set, so this refusal shows that mode 0 turns down even an urgent
    // roam, where mode 1 let it through.
    a_->ModeField = 0;
    EXPECT_FALSE(StaScanAllowedByPolicy(port_));
    scan()->NotAssociated = 1;
    EXPECT_TRUE(StaScanAllowedByPolicy(port_)) << "a lost association always scans";
    scan()->NotAssociated = 0;
    a_->ModeField = 2;
}

TEST_F(DecisionTest, AConnectingStationArmsTheTimerFor10MsAndDecidesAtOnce)
{
    // In this state the decision sets NotAssociated. The test clears that flag beforehand and uses
    // it as the sign that the decision has run.
    sta()->Conn.ConnState = STA_CS_CONNECTING;
    sta()->Conn.AssocState = STA_AS_IDLE;
    scan()->NotAssociated = 0;
    port_->Flags = port_->Flags | MP_PORT_FLAG_RESETTING;   // the decision runs, no scan starts
    StaStartPeriodicScanTimer(port_, 0);
    plat::run_for_ms(9);
    EXPECT_FALSE(scan()->NotAssociated);
    plat::run_for_ms(2);
    EXPECT_TRUE(scan()->NotAssociated) << "the decision ran 10 ms after the start";
    EXPECT_TRUE(scan()->Flags & STA_SCAN_PERIODIC_TIMER) << "then every 2 s";
    // A connected station waits the period.
    sta()->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    StaStartPeriodicScanTimer(port_, 0);
    scan()->Flags &= ~STA_SCAN_DECISION_DUE;
    // One millisecond short of the 2000 ms period, so the timer must still be pending.
    plat::run_for_ms(1999);
    EXPECT_TRUE(scan()->Flags & STA_SCAN_PERIODIC_TIMER);
    port_->Flags = port_->Flags & ~MP_PORT_FLAG_RESETTING;
    // Cancels the timer that is still armed, so it cannot fire into the teardown.
    StaStopScans(port_, nullptr, TRUE);
}

// The periodic scan's request as the station prepares it: an infrastructure
// wildcard scan with no restriction, request elements or PHY entries.
TEST_F(DecisionTest, ThePeriodicScanRequestIsAWildcardInfrastructureScan)
{
    const UCHAR* r = scan()->PeriodicRequest;
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(448u, scan()->PeriodicRequestLength);
    EXPECT_EQ(1u, Dot11U32(r, DOT11_SCAN_BSS_TYPE));
    EXPECT_EQ(std::vector<UCHAR>(6, 0xFF), std::vector<UCHAR>(r + DOT11_SCAN_BSSID, r + DOT11_SCAN_BSSID + 6));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_RESTRICTED));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_SSIDS_OFFSET));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_USE_REQUEST_IE));
    // The offset names the place right behind the fixed part even though the count is 0, so a
    // reader has to go by the count and not by a zero offset.
    EXPECT_EQ(36u, Dot11U32(r, DOT11_SCAN_PHY_INFOS_OFFSET));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_PHY_INFO_COUNT));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_IES_OFFSET));
    EXPECT_EQ(0u, Dot11U32(r, DOT11_SCAN_IES_LENGTH));
}

// Scan results serve a roam the decision asks for only while they are younger
// than the periodic interval (or the urgent back-off); older ones need a scan.
TEST_F(DecisionTest, CachedResultsServeARoamOnlyWhileFresh)
{
    if (sta_conn::now_ms() < 200000)
        plat::run_for_ms(200000);
    sta()->PeriodicScanInterval = 60;
    scan()->Flags &= ~STA_SCAN_PERIODIC_NOW;
    sta_conn::ctx(port_)->LastConnectionType = 0;
    const struct {
        uint64_t age_ms;
        bool cached;
    } rows[] = {{10000, true}, {59000, true}, {61000, false}, {100000, false}};
    // The validity here is 60 s, and the rows at 59000 and 61000 ms lie on either side of it.
    for (const auto& r : rows) {
        // The request is set again for each row, so no row depends on what the previous call left
        // behind.
        scan()->ScanRoamNeeded = 1;
        scan()->RoamReason = 0;   // a low link, not urgent
        last_full_scan_at(sta_conn::now_ms() - r.age_ms);
        sta_conn::lock(port_);
        const bool cached = StaRoamWithCachedResults(port_) != 0;
        sta_conn::unlock(port_);
        EXPECT_EQ(r.cached, cached) << r.age_ms << " ms old";
    }
    scan()->ScanRoamNeeded = 0;
}

// An immediate scan request re-arms a pending timer: 10 ms with a remembered
// BSS, else 100 ms.
TEST_F(DecisionTest, AnImmediateScanRequestReArmsThePendingTimer)
{
    port_->Flags = port_->Flags | MP_PORT_FLAG_RESETTING;   // the decision runs, no scan starts
    for (const ULONG remembered : {0u, 1u}) {
        sta()->Conn.ConnState = STA_CONN_STATE_CONNECTED;
        sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
        // Started while connected, the timer is pending for the full 2 s period. Started while
        // connecting, it would already be due in 10 ms and the re-arming could not be told apart.
        // The state changes to connecting only afterwards, so that the decision sets
        // NotAssociated.
        StaStartPeriodicScanTimer(port_, 0);
        sta()->Conn.ConnState = STA_CS_CONNECTING;
        sta()->Conn.AssocState = STA_AS_IDLE;
        scan()->NotAssociated = 0;
        sta_conn::ctx(port_)->LastConnectionType = remembered;
        sta_conn::lock(port_);
        StaScheduleScanNow(port_, 0);
        sta_conn::unlock(port_);
        const int64_t ms = remembered ? 10 : 100;
        // Waiting one millisecond less and then one more pins the expiry to exactly 10 or 100 ms.
        plat::run_for_ms(ms - 1);
        EXPECT_FALSE(scan()->NotAssociated) << "remembered " << remembered;
        plat::run_for_ms(1);
        EXPECT_TRUE(scan()->NotAssociated) << "the decision ran " << ms << " ms after the request";
        sta_conn::ctx(port_)->LastConnectionType = 0;
    }
    port_->Flags = port_->Flags & ~MP_PORT_FLAG_RESETTING;
    StaStopScans(port_, nullptr, TRUE);
}

TEST_F(DecisionTest, APausedAdapterLeavesTheTimerUnarmed)
{
    sta()->Conn.ConnState = STA_CS_CONNECTING;
    sta()->Conn.AssocState = STA_AS_IDLE;
    // The second argument holds the flags to set and the third those to clear, so the call at the
    // end of the test undoes this one.
    MpAtomicModifyFlags(a_, MP_ADAPTER_PAUSED, 0);
    StaStartPeriodicScanTimer(port_, 0);
    plat::run_for_ms(11);
    EXPECT_FALSE(scan()->Flags & STA_SCAN_PERIODIC_TIMER) << "not re-armed";
    EXPECT_FALSE(scan()->Flags & (STA_SCAN_PERIODIC_RUNNING | STA_SCAN_PERIODIC_OWN));
    ASSERT_EQ(1u, of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).size()) << "the connection scan ends as failed";
    // The status follows the four-byte object header, and 1 is DOT11_ASSOC_STATUS_FAILURE.
    EXPECT_EQ(1u, *(const ULONG*)(of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)[0].buffer.data() + 4));
    // Five seconds cover two full periods, enough for a timer re-armed by mistake to show.
    plat::run_for_ms(5000);
    EXPECT_FALSE(scan()->Flags & STA_SCAN_PERIODIC_OWN) << "nothing more";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_PAUSED);
}

TEST_F(DecisionTest, TheScanStopCancelsThePeriodicTimer)
{
    StaStartPeriodicScanTimer(port_, 0);
    StaStopScans(port_, nullptr, TRUE);
    EXPECT_FALSE(scan()->Flags & STA_SCAN_PERIODIC_TIMER);
    // The cancel reports whether a timer was pending. False proves that the stop removed the timer
    // itself and did not merely clear the flag.
    EXPECT_FALSE(MpTimerCancel(&scan()->PeriodicTimer)) << "nothing pending";
}

/* ---- thresholds and link quality ------------------------------------------------------------------------------- */

TEST_F(DecisionTest, ProfileFiveOnA24GhzHt40ChannelRoamsUrgentlyBelow37)
{
    ieee80211_chan ht40{};
    ht40.ic_freq = 2437;
    ht40.ic_ieee = 6;
    ht40.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS;
    ieee80211_chan* saved_chan = port_->Vap->iv_bsschan;
    auto saved_width = radio()->ic_cwm_get_width;
    // The channel lives on this test's stack, so the saved pointer has to be back in iv_bsschan
    // before the function returns.
    port_->Vap->iv_bsschan = &ht40;
    radio()->ic_cwm_get_width = [](ieee80211_radio*) { return 1; };
    sta()->RoamPolicy = 5;
    const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port_);
    EXPECT_EQ(37u, t->Rssi);
    EXPECT_EQ(90000u, t->RateKbps);
    EXPECT_EQ(1u, t->Urgent);

    sta()->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    sta()->Config.BackgroundScan = 1;
    // The fake answers RSSI selector 8 with 36, one below the threshold of 37. The next round uses
    // 37 itself, which shows that the comparison is strict.
    table().node_rssi_by_selector = {{8, 36}};
    EXPECT_TRUE(decide());
    EXPECT_EQ(1, scan()->ScanRoamNeeded);
    EXPECT_EQ(STA_ROAM_REASON_URGENT, scan()->RoamReason);
    EXPECT_EQ(STA_ROAM_REASON_LOW_QUALITY, StaCcxGetRoamReason(port_));
    table().node_rssi_by_selector = {{8, 37}};
    EXPECT_FALSE(decide()) << "at the threshold the link is good";
    // HT20 takes group 3 of the row; profile 3 is not urgent.
    radio()->ic_cwm_get_width = [](ieee80211_radio*) { return 0; };
    EXPECT_EQ(37u, StaGetRoamThresholds(port_)->Rssi);
    EXPECT_EQ(75000u, StaGetRoamThresholds(port_)->RateKbps);
    // RoamPolicy picks the row and the channel with its width picks the group inside it. Here only
    // the row changes, and the RSSI threshold drops from 37 to 24.
    sta()->RoamPolicy = 0;
    EXPECT_EQ(24u, StaGetRoamThresholds(port_)->Rssi);
    EXPECT_EQ(0u, StaGetRoamThresholds(port_)->Urgent);
    table().node_rssi_by_selector.clear();
    sta()->Config.BackgroundScan = 0;
    radio()->ic_cwm_get_width = saved_width;
    port_->Vap->iv_bsschan = saved_chan;
}

TEST_F(DecisionTest, CustomThresholdsFillTheirGroups)
{
    std::vector<UCHAR> g2(128, 0);
    auto put = [&](size_t off, ULONG v) { std::memcpy(&g2[off], &v, 4); };
    put(8, 30);      // roamRssiA
    put(12, 20);     // roamRssiB
    put(16, 10);     // roamRssiBOnly
    put(20, 48000);  // roamRateA
    put(24, 12000);  // roamRateB
    put(28, 2000);   // roamRateBOnly
    StaInitCustomRoamThresholds(port_);
    StaSetCustomRoamThresholds(port_, g2.data());
    const ULONG* row = sta()->CustomRoamRow;
    // Seven groups of three values: RSSI, rate in kbps and the urgent flag. Counted from zero,
    // groups 0, 5 and 6 take the A values, group 1 the BOnly values and groups 2 to 4 the B
    // values. None is urgent.
    const ULONG expect[21] = {30, 48000, 0, 10, 2000, 0, 20, 12000, 0, 20, 12000, 0,
                              20, 12000, 0, 30, 48000, 0, 30, 48000, 0};
    EXPECT_EQ(0, std::memcmp(expect, row, sizeof expect));
    // Policy 6 selects the custom row filled above.
    sta()->RoamPolicy = 6;
    EXPECT_EQ(20u, StaGetRoamThresholds(port_)->Rssi) << "an unknown channel uses group 2";
    sta()->RoamPolicy = 0;
}

TEST_F(DecisionTest, LinkQualityIsIndicatedWhenItLeavesItsBand)
{
    Beacon b;
    ieee80211_scan_entry* se = hear(port_->Vap, b, 26);   // 2 x 26 + 10 = 62
    ASSERT_NE(nullptr, se);
    sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    sta()->Conn.CurrentBss = se;
    // 59 belongs to band 2 and the new 62 to band 3. The crossing triggers the indication, not the
    // size of the change: further down, 61 to 78 is a larger step and stays silent.
    sta()->LastLinkQuality = 59;
    StaUpdateLinkQuality(port_, FALSE);
    auto q = of(NDIS_STATUS_DOT11_LINK_QUALITY);
    ASSERT_EQ(1u, q.size()) << "band 2 to band 3";
    // Twelve bytes of fixed part and one entry of seven: six for the BSSID and one for the
    // quality. The fixed part holds the object header, the entry count at byte 4 and the offset of
    // the first entry at byte 8.
    ASSERT_EQ(19u, q[0].buffer.size());
    EXPECT_EQ(0x80, q[0].buffer[0]);
    EXPECT_EQ(12, q[0].buffer[2]);
    EXPECT_EQ(1u, *(const ULONG*)(q[0].buffer.data() + 4));
    EXPECT_EQ(12u, *(const ULONG*)(q[0].buffer.data() + 8));
    EXPECT_EQ(0, std::memcmp(q[0].buffer.data() + 12, b.bssid, 6));
    EXPECT_EQ(62, q[0].buffer[18]);
    EXPECT_EQ(62u, sta()->LastLinkQuality);
    adapter_->clear_indications();
    sta()->LastLinkQuality = 61;
    hear(port_->Vap, b, 34);   // 78: still band 3
    // Writing the RSSI directly under the entry lock makes the quality exactly 2 x 34 + 10 = 78,
    // whatever the entry made of two beacons of different strength.
    ieee80211_scan_entry_lock(se);
    se->se_rssi = 34;
    ieee80211_scan_entry_unlock(se);
    StaUpdateLinkQuality(port_, FALSE);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_LINK_QUALITY).empty()) << "61 to 78 stays in its band";
    StaUpdateLinkQuality(port_, TRUE);
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_LINK_QUALITY).size()) << "forced";
    // The alternate mapping with the adjustment: 20 + 6 = 26 gives 71, the first 62.
    sta()->RssiAdjust = 6;
    sta()->AltLinkQuality = 1;
    EXPECT_EQ(71u, StaRssiToLinkQuality(port_, 20 + sta()->RssiAdjust));
    sta()->AltLinkQuality = 0;
    // 2 x 26 + 10 = 62, so the function takes a value that is already adjusted. If it added the 6
    // itself, the result would be 74.
    EXPECT_EQ(62u, StaRssiToLinkQuality(port_, 20 + sta()->RssiAdjust));
    sta()->RssiAdjust = 0;
}

/* ---- country and 20/40 ------------------------------------------------------------------------------------- */

struct CountryCase {
    const char* desc;
    std::vector<std::string> announced;   // one AP each, in the order heard
    const char* adopted;                  // null: none
};

class CountryAdoption : public DecisionTest, public ::testing::WithParamInterface<CountryCase> {};

TEST_P(CountryAdoption, TheCountryMostApsAnnounce)
{
    const CountryCase& c = GetParam();
    radio()->ic_country_ie_mode = 1;
    last_full_scan_at(plat::now_ms());
    uint8_t n = 1;
    for (const auto& cc : c.announced) {
        Beacon b;
        // Each AP gets its own BSSID. With a shared one, the beacons would stand for a single AP
        // and not for several votes.
        b.bssid[5] = n++;
        b.country(cc.c_str());
        ASSERT_NE(nullptr, hear(port_->Vap, b, 30));
    }
    // Drops the device calls made so far, so that the count below covers the adoption alone.
    dev().calls.clear();
    // The result is 1 in every row, even where no country is set. It tells that recent entries
    // were examined, not that a country was adopted.
    EXPECT_EQ(1u, StaAdoptCountryFromScan(port_));
    auto set = dev().only("set_country");
    if (!c.adopted) {
        EXPECT_TRUE(set.empty()) << c.desc;
    } else {
        ASSERT_EQ(1u, set.size()) << c.desc;
        // The country travels as three characters packed from the low byte up, the third a space:
        // "DE" becomes 0x204544. The casts to uint8_t keep a signed char from spreading its sign
        // into the upper bytes.
        EXPECT_EQ((uint64_t)(uint8_t)c.adopted[0] | (uint64_t)(uint8_t)c.adopted[1] << 8 | (uint64_t)' ' << 16,
                  set[0].args[0]);
        dev().calls.clear();
        EXPECT_EQ(1u, StaAdoptCountryFromScan(port_));
        EXPECT_TRUE(dev().only("set_country").empty()) << "the same country is not set again";
    }
    std::memset(sta()->LastCountry, 0, 3);
}

// In the first row FR is heard first and DE still wins by three to two. In the second the counts
// are equal and FR wins by coming first. In the third ZZ outnumbers FR and is passed over.
const CountryCase kCountries[] = {
    {"three against two", {"FR", "DE", "DE", "FR", "DE"}, "DE"},
    {"two each: the first tallied", {"FR", "DE", "DE", "FR"}, "FR"},
    {"unknown strings are not counted", {"ZZ", "ZZ", "ZZ", "FR"}, "FR"},
    {"the debug country never", {"DB", "DB"}, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, CountryAdoption, ::testing::ValuesIn(kCountries));

TEST_F(DecisionTest, NoRecentEntryExaminesNothing)
{
    radio()->ic_country_ie_mode = 1;
    last_full_scan_at(plat::now_ms());
    Beacon b;
    b.country("DE");
    ieee80211_scan_entry* se = hear(port_->Vap, b, 30);
    ASSERT_NE(nullptr, se);
    // The entry still announces DE but is now 61 s old. The 0 below, unlike the 1 returned for the
    // debug country, means that it was left out altogether.
    age(se, 61000);
    EXPECT_EQ(0u, StaAdoptCountryFromScan(port_));
}

// The report's content: what the walk over the recent entries collects.
struct CoexCase {
    const char* desc;
    std::vector<std::pair<uint8_t, int>> heard;   // (channel, HT capability info or -1 for none)
    uint32_t intolerant;
    std::vector<uint8_t> channels;
};

class Coexistence : public DecisionTest, public ::testing::WithParamInterface<CoexCase> {};

TEST_P(Coexistence, TheWalkCountsIntolerantApsAndNonHtChannels)
{
    const CoexCase& c = GetParam();
    last_full_scan_at(plat::now_ms());
    uint8_t n = 1;
    for (const auto& h : c.heard) {
        Beacon b;
        b.bssid[5] = n++;
        b.channel = h.first;
        // -1 leaves the HT capabilities out of the beacon, which makes the AP a non-HT network. 0
        // would instead be an HT AP with no capability bit set.
        if (h.second >= 0)
            b.htcap((uint16_t)h.second);
        ASSERT_NE(nullptr, hear(port_->Vap, b, 30));
    }
    // The walk adds to its counters entry by entry, so they must start at zero. The limit makes it
    // pass over entries older than 60 s.
    connection_sm_2040_walk w{};
    w.limit_ms = 60000;
    wlan_scan_table_iterate(port_->Vap, connection_sm_2040_coexistence_iter, &w);
    EXPECT_EQ(c.intolerant, w.intolerant) << c.desc;
    // The entries carry the channel the radio heard them on.
    std::vector<uint8_t> got(w.channels, w.channels + w.nchannels);
    // The number of distinct channels is compared here, so the table's channel list counts by its
    // length.
    EXPECT_EQ(c.channels.size(), got.size()) << c.desc;
}

// 0x400C has bit 14 set, Forty MHz Intolerant in the HT capability info, and 0x000C does not. The
// intolerant AP adds to the count but lists no channel, because it is an HT network.
const CoexCase kCoex[] = {
    {"one non-HT network, no intolerant AP", {{6, -1}, {6, 0x000C}}, 0, {6}},
    {"an intolerant HT AP", {{6, 0x400C}}, 1, {}},
    {"HT only", {{6, 0x000C}, {1, 0x000C}}, 0, {}},
    {"two non-HT networks on one channel count it once", {{6, -1}, {6, -1}}, 0, {6}},
};
INSTANTIATE_TEST_SUITE_P(Table, Coexistence, ::testing::ValuesIn(kCoex));

}  // namespace
}  // namespace ndis_test
