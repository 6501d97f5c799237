// The connection state machine on the real scan service, the association
// state machine and the recording MLME: a recent scan or a fresh one, the
// candidates tried in turn, the connect and reconnect time-outs, the stop
// while scanning, the parameters, the 20/40 coexistence report at a scan
// end while connected.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/peers/scripted_ap.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

using kel_fake::umac_services;
using umac_test::ScanTest;

// Drives the connection state machine through scanning, joining, losing the network and stopping,
// on simulated time, and checks what its owner is told. ConnSm creates the machine on the scan
// fixture's vap. Tests script the candidates, start the machine, move the clock with run() and
// answer its MLME requests by hand. Its events go through record() into the owner vector, while
// the scan events counted by own_scans() come from the base fixture. Coexistence starts from a
// connected machine and reads the management frames sent when a scan ends.
const uint8_t kA[6] = {0x00, 0x03, 0x7F, 0x0A, 0x0A, 0x0A};

// An event as the machine's owner received it, stamped on arrival so that time-outs can be
// measured as differences. The entry pointer is stored without taking a reference, so it relies on
// the fixture's entries staying alive.
struct Owner {
    int64_t at_ms;
    uint32_t event, reason;
    ieee80211_scan_entry* entry;
};

class ConnSm : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        fake_entry = kel_fake::make_scan_entry(kA, nullptr, {'p', '2', 'p'});
        entry = fake_entry.get();
        // The non-zero stamp also gives the beacon miss test something to see change: it expects
        // the machine to reset this field to 0.
        entry->se_timestamp = 1;   // seen
        umac_services().script_mlme = true;
        umac_services().script_candidates = true;
        sm = wlan_connection_sm_create(ic()->ic_osdev, vap_);
        ASSERT_NE(nullptr, sm);
        // The handler gets the fixture back as its untyped argument, and record() casts it to
        // ConnSm, so exactly this pointer type must be passed.
        wlan_connection_sm_set_event_handler(sm, this, record);
        const uint32_t one[1] = {1};
        ASSERT_EQ(0, wlan_connection_sm_set_scan_channels(sm, 1, one));
    }
    void TearDown() override
    {
        if (sm) {
            // A stop is only a request. The 50 ms let a disassociation go out and register its
            // callback, completing it lets the machine go on, and the 3 s let it finish. Deleting
            // comes last, once the machine no longer runs.
            if (wlan_connection_sm_is_running(sm)) {
                wlan_connection_sm_stop(sm, 0);
                run(50);
                complete_disassoc();
                run(3000);
            }
            EXPECT_FALSE(wlan_connection_sm_is_running(sm));
            wlan_connection_sm_delete(sm);
        }
        // The machine was created on the base fixture's vap, so it has to be gone before the base
        // tears down.
        ScanTest::TearDown();
    }
    static void record(wlan_connection_sm_t, void* arg, wlan_connection_sm_event* ev)
    {
        ((ConnSm*)arg)->owner.push_back({plat::now_ms(), ev->event, ev->reason, ev->entry});
    }
    // The transmit completion of the last disassociation sent.
    void complete_disassoc()
    {
        auto& s = umac_services();
        // Without a pending disassociation, as after a stop while scanning, there is nothing to
        // complete and the call does nothing.
        if (!s.disassoc_callback)
            return;
        ieee80211_tx_status ok{0, 0};
        s.disassoc_callback(vap_, nullptr, s.disassoc_arg, kA, nullptr, nullptr, &ok);
        // Clearing the callback keeps one transmission from being completed twice.
        s.disassoc_callback = nullptr;
    }
    // A scan of the test's requestor, run to its end.
    void scan_now()
    {
        // The scan carries the fixture's requestor, so own_scans() leaves it out. It moves the
        // clock by 2 s, which tests that count from an earlier moment must allow for.
        ieee80211_scan_params p = base_params({1});
        start(p);
        run(2000);
    }
    // Keeps the order and any repeats, so comparing with a whole list also catches an event that
    // came twice or too many.
    std::vector<uint32_t> owner_events()
    {
        std::vector<uint32_t> out;
        for (const Owner& o : owner)
            out.push_back(o.event);
        return out;
    }
    const Owner* find(uint32_t event)
    {
        for (const Owner& o : owner) {
            if (o.event == event)
                return &o;
        }
        return nullptr;
    }
    // Scans the connection machine started (its STARTED events).
    int own_scans()
    {
        int n = 0;
        // The comparison adds 1 or 0 per event. After one scan_now() and one scan of the machine's
        // own the result is 1.
        for (const auto& e : events_)
            n += e.type == IEEE80211_SCAN_STARTED && e.requestor != requestor_;
        return n;
    }
    // Completes the join, the authentication and the association with status 0. The 1 ms after
    // each lets the machine act on it before the next completion arrives. The BSS node gets its
    // address before the last step, so it is in place when the connection comes up.
    void associate()
    {
        kel_fake::mlme_complete(vap_, 0, 0);
        run(1);
        kel_fake::mlme_complete(vap_, 2, 0);
        run(1);
        ieee80211_addr_copy(vap_->iv_bss->ni_bssid, kA);
        kel_fake::mlme_complete(vap_, 4, 0);
        run(1);
    }

    kel_fake::FakeScanEntry fake_entry, fake_b, fake_c;   // outlive the machine's references
    // Plain pointers to what the fake entries hold. b and c stay null except in the test with
    // several candidates.
    ieee80211_scan_entry *entry = nullptr, *b = nullptr, *c = nullptr;
    // Null until SetUp has created the machine. TearDown checks it because SetUp may have ended
    // early.
    wlan_connection_sm_t sm = nullptr;
    std::vector<Owner> owner;
};

struct CacheCase {
    const char* name;
    // Counted from the start of scan_now(), which itself takes 2000 ms, so a smaller value would
    // make the remaining wait negative.
    int64_t since_scan_ms;
    bool scans;
};

class ScanCache : public ConnSm, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(ScanCache, RecentScanWithACandidateConnectsAtOnceElseScansFirst)
{
    umac_services().candidates = {entry};
    scan_now();
    // The 2000 ms already spent in scan_now() are taken off: 50000 leaves 48000 to run, 61000
    // leaves 59000. The two ages lie on either side of the cache time.
    run(GetParam().since_scan_ms - 2000);
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    // After 1 ms a scan of the machine's own has started but not ended, so no join can have been
    // requested yet. With a recent scan the join is there already.
    if (GetParam().scans) {
        EXPECT_EQ(1, own_scans());
        EXPECT_TRUE(umac_services().mlme_requests.empty());
    } else {
        EXPECT_EQ(0, own_scans());
        ASSERT_EQ(1u, umac_services().mlme_requests.size()) << "CONNECTING started the association machine";
        EXPECT_EQ("join", umac_services().mlme_requests[0].type);
        EXPECT_EQ(entry, umac_services().mlme_requests[0].entry);
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, ScanCache,
                         ::testing::Values(CacheCase{"scanned_50_s_ago", 50000, false},
                                           CacheCase{"scanned_61_s_ago", 61000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnSm, CandidateJoinedAuthenticatedAndAssociatedGivesConnectionUp)
{
    umac_services().candidates = {entry};
    run(61000);   // no scan within the cache time
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(2000);   // scan, SCAN_END, the candidate
    ASSERT_EQ(1, own_scans());
    ASSERT_EQ(1u, umac_services().mlme_requests.size());
    associate();
    ASSERT_EQ(std::vector<uint32_t>{0}, owner_events());
    EXPECT_EQ(entry, owner[0].entry);
    EXPECT_EQ(0u, entry->se_conn_flags);
    EXPECT_NE(0u, entry->se_last_connect_time);
    // Being connected counts as running, which is why TearDown has to stop the machine after a
    // test like this one.
    EXPECT_TRUE(wlan_connection_sm_is_running(sm));
}

TEST_F(ConnSm, FirstConnectionWithoutCandidatesEndsAfterSixSecondsWithReasonZero)
{
    const int64_t t0 = now();
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    // Runs well past the 6 s time-out, so a second end event would show up in the list as well.
    run(10000);
    ASSERT_EQ(std::vector<uint32_t>{1}, owner_events());
    EXPECT_EQ(0u, owner[0].reason);
    EXPECT_GT(owner[0].at_ms - t0, 6000);
    EXPECT_LT(owner[0].at_ms - t0, 6000 + 500) << "at the first scan end after the time-out";
    EXPECT_GT(own_scans(), 2) << "scanned again while time was left";
    // The last BSS stop may or may not carry bit 0x04, but no other bit may be set.
    EXPECT_EQ(0u, umac_services().stop_bss.back().second & ~0x04u);
}

TEST_F(ConnSm, ReconnectionAfterBeaconMissReportsLossAtTwoSecondsAndEndsAtSixWithReasonOne)
{
    wlan_vap_param_set(vap_, IEEE80211_VAP_PARAM_RECONNECT_ON_REASON, 1);
    umac_services().candidates = {entry};
    scan_now();
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    associate();
    ASSERT_EQ(std::vector<uint32_t>{0}, owner_events());
    // Drops the connection-up event, so the list below holds just what follows the loss.
    owner.clear();
    const int64_t lost = now();
    // From here the candidate list still offers the entry, but its fresh failure time keeps it out
    // for the 30 s back-off. The 10 s that follow are too short for it to return, so the
    // reconnection must time out.
    kel_fake::misc_indicate(vap_, 5);
    run(10000);
    EXPECT_EQ(0u, entry->se_timestamp) << "aged out";
    EXPECT_NE(0u, entry->se_last_fail_time) << "marked failed: no candidate for the back-off";
    ASSERT_EQ((std::vector<uint32_t>{2, 1}), owner_events()) << "the loss once, then the end";
    EXPECT_GT(owner[0].at_ms - lost, 2000);
    EXPECT_LT(owner[0].at_ms - lost, 2000 + 500);
    EXPECT_EQ(1u, owner[1].reason);
    // Both time-outs count from the loss. Had the second been counted from the first report, the
    // end would come after 2000 + 6000 = 8000 ms and break the upper bound of 6500.
    EXPECT_GT(owner[1].at_ms - lost, 6000);
    EXPECT_LT(owner[1].at_ms - lost, 6000 + 500);
}

// The counterpart of the test above, without the reconnect parameter: 5 ms are enough for the end
// event, no loss event comes first, and no scan is started to look for the network again.
TEST_F(ConnSm, BeaconMissWithoutReconnectSettingEndsAtOnce)
{
    umac_services().candidates = {entry};
    scan_now();
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    associate();
    owner.clear();
    kel_fake::misc_indicate(vap_, 5);
    run(5);
    ASSERT_EQ(std::vector<uint32_t>{1}, owner_events());
    EXPECT_EQ(0u, owner[0].reason);
    EXPECT_EQ(0, own_scans());
}

TEST_F(ConnSm, SecondCandidateIsTriedWhenTheFirstFailsAndARecentFailureIsSkipped)
{
    fake_b = kel_fake::make_scan_entry(kA, nullptr, {'b'});
    fake_c = kel_fake::make_scan_entry(kA, nullptr, {'c'});
    b = fake_b.get();
    c = fake_c.get();
    // scan_now() adds another 2000 ms, so the failure is about 3000 ms old when the machine
    // starts, still far inside the back-off.
    c->se_last_fail_time = (uint64_t)now() - 1000;   // failed within the 30 s back-off
    // c stands between the other two, so if it were not skipped it would be the next one tried
    // after the first candidate.
    umac_services().candidates = {entry, c, b};
    scan_now();
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    // The start makes the first request and each of the four failures brings one more, five in
    // all. As the candidate changes just once, the first one gets four tries before b takes over
    // at index 4.
    for (int i = 0; i < 4; i++) {
        kel_fake::mlme_complete(vap_, 0, 16);   // the join never completes
        run(1);
    }
    ASSERT_EQ(5u, umac_services().mlme_requests.size());
    EXPECT_EQ(b, umac_services().mlme_requests[4].entry) << "c skipped";
    ASSERT_EQ(std::vector<uint32_t>{3}, owner_events()) << "the candidate changed";
    EXPECT_EQ(b, owner[0].entry);
}

TEST_F(ConnSm, StopWhileScanningCancelsTheScanAndEndsWithReasonTwo)
{
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    ASSERT_EQ(1, own_scans());
    ASSERT_EQ(0, wlan_connection_sm_stop(sm, 0));
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_connection_sm_stop(sm, 0)) << "already stopping";
    // The stop returned before the scan was cancelled. The end event comes while this second runs,
    // and it also leaves time for an unwanted new scan to show.
    run(1000);
    ASSERT_EQ(std::vector<uint32_t>{1}, owner_events());
    EXPECT_EQ(2u, owner[0].reason);
    EXPECT_FALSE(wlan_connection_sm_is_running(sm));
    EXPECT_EQ(1, own_scans()) << "no new scan";
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_connection_sm_stop(sm, 0)) << "stopped";
}

// A vap marked independent looks for its network with repeater scans, any
// other with foreground ones.
TEST_F(ConnSm, AnIndependentVapScansAsARepeaterOtherVapsInTheForeground)
{
    for (const uint8_t mark : {0, 1}) {
        SCOPED_TRACE(mark);
        vap_->iv_mgmt_rx.ind_vap = mark;
        ASSERT_EQ(0, wlan_connection_sm_start(sm));
        run(1);
        ieee80211_scan_request_info info{};
        ASSERT_EQ(0, wlan_scan_get_last_scan_info(vap_, &info));
        EXPECT_EQ(mark ? IEEE80211_SCAN_REPEATER : IEEE80211_SCAN_FOREGROUND, info.type);
        wlan_connection_sm_stop(sm, 0);
        // The stop needs time to finish. A start while the machine is still running would be
        // refused, and the second round would fail.
        run(2000);
    }
    vap_->iv_mgmt_rx.ind_vap = 0;
}

TEST_F(ConnSm, SecondStartIsRefused)
{
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    // The refused start leaves the first run untouched, and TearDown stops that one.
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, wlan_connection_sm_start(sm));
}

struct ParamCase {
    uint32_t id;
    uint32_t value;
    int32_t status;
};

TEST_F(ConnSm, ParametersBelowTheirFloorsAreRefused)
{
    // Rows pair a value just outside a limit with the limit itself: id 3 refuses 9999 and takes
    // 10000. Id 2 is bounded from above, so 4 is refused and 3 taken. Id 99 shows that a number
    // can be accepted with status 0 without any limit applied to it.
    const ParamCase cases[] = {
        {3, 9999, KEL_STATUS_INVALID_PARAMETER}, {3, 10000, 0},
        {2, 4, KEL_STATUS_INVALID_PARAMETER},    {2, 3, 0},
        {10, 99, KEL_STATUS_INVALID_PARAMETER},  {10, 100, 0},
        {11, 2999, KEL_STATUS_INVALID_PARAMETER}, {11, 3000, 0},
        {15, 1, KEL_STATUS_INVALID_PARAMETER},   {12, 0, 0},
        {99, 1, 0},
    };
    for (const ParamCase& c : cases)
        EXPECT_EQ(c.status, wlan_connection_sm_set_param(sm, c.id, c.value)) << c.id << "=" << c.value;
    // 254 channels are the most the list takes. One more is refused as a whole, with the
    // IEEE80211_E_INVAL code and not the status used for parameters. Repeated channel numbers are
    // no reason to refuse.
    std::vector<uint32_t> many(255, 1);
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_connection_sm_set_scan_channels(sm, 255, many.data()));
    EXPECT_EQ(0, wlan_connection_sm_set_scan_channels(sm, 254, many.data()));
}

TEST_F(ConnSm, RefusedBackgroundScanPeriodKeepsTheOldOne)
{
    // Policy 1 with a weak signal: a background scan once the period passed.
    ASSERT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_connection_sm_set_param(sm, 3, 9999));
    ASSERT_EQ(0, wlan_connection_sm_set_param(sm, 11, 600000));   // the first scan stays valid
    // The average is kept in units of 1/128, so this stands for a signal of 18.
    entry->se_avgrssi = 18 * 128;                                               // at or below 20, above 15
    umac_services().candidates = {entry};
    scan_now();
    ASSERT_EQ(0, wlan_connection_sm_start(sm));
    run(1);
    associate();
    const int before = own_scans();
    // 280 s stay below the default period, and the further 25 s make 305 and pass it once. Had the
    // refused 9999 ms been stored, about 28 scans could have run by now.
    run(280000);
    EXPECT_EQ(before, own_scans()) << "the 300 s default period holds";
    run(25000);
    EXPECT_EQ(before + 1, own_scans());
}

/* ---- 20/40 coexistence report ------------------------------------------------------------------------- */

class Coexistence : public ConnSm {
protected:
    // Connected, then the BSSs heard (HT with the intolerant bit, non-HT
    // on their channels) before a scan ends.
    void connect()
    {
        umac_services().candidates = {entry};
        // Waiting out the cache time makes the machine scan for itself before it joins.
        run(61000);
        ASSERT_EQ(0, wlan_connection_sm_start(sm));
        run(2000);
        associate();
        ASSERT_EQ(std::vector<uint32_t>{0}, owner_events());
        // Frames sent while connecting are dropped, so reports() sees only what was sent
        // afterwards.
        fake().mgt_frames.clear();
    }
    ieee80211_scan_entry* heard(uint8_t last, uint8_t channel, bool ht, uint16_t htcap = 0)
    {
        sim_peers::ApConfig cfg;
        cfg.bssid[5] = last;
        cfg.channel = channel;
        if (ht) {
            // An HT capabilities element: two header bytes and a body of 26, hence 28. The
            // capability field is little-endian, so 0x4000, the intolerant bit, becomes the bytes
            // 0x00 and 0x40.
            cfg.elements = std::vector<uint8_t>(28, 0);
            cfg.elements[0] = 45;
            cfg.elements[1] = 26;
            cfg.elements[2] = (uint8_t)htcap;
            cfg.elements[3] = (uint8_t)(htcap >> 8);
        }
        sim_peers::ScriptedAp ap(cfg);
        sim_peers::Frame b = ap.beacon(1000);
        // Heard on its own channel.
        ieee80211_chan* home = ic()->ic_curchan;
        ic()->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic(), channel, ht ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11G);
        ieee80211_scan_entry* se = ieee80211_scan_table_update(vap_, b.data(), (uint32_t)b.size(), 0x80, 30);
        // The radio is put back before the scan runs, because the report depends on the channel
        // the BSS is on.
        ic()->ic_curchan = home;
        return se;
    }
    // The public action frames sent, from the category on.
    std::vector<std::vector<uint8_t>> reports()
    {
        std::vector<std::vector<uint8_t>> out;
        // 0xD0 in the first byte marks an action frame, and category 4 after the 24-byte header a
        // public one. The size check makes sure that the category and the action byte are both
        // there.
        for (const auto& m : fake().mgt_frames)
            if (m.bytes.size() > 25 && m.bytes[0] == 0xD0 && m.bytes[24] == 4)
                out.emplace_back(m.bytes.begin() + 24, m.bytes.end());
        return out;
    }
    // The BSS's channel, where the scan comes home to.
    void on_channel(int ieee, uint32_t mode)
    {
        // Current and BSS channel are set to the same channel, and the flags and state below are
        // those of a running vap. A failed lookup would leave both null.
        ic()->ic_curchan = vap_->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), ieee, mode);
        vap_->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        vap_->iv_state = IEEE80211_S_RUN;
    }
};

TEST_F(Coexistence, IntolerantBssAndNonHtChannelsAreReportedOnce)
{
    connect();
    on_channel(6, IEEE80211_MODE_11NG_HT20);
    ASSERT_NE(nullptr, heard(1, 3, false));
    ASSERT_NE(nullptr, heard(2, 3, false));   // the same channel once
    ASSERT_NE(nullptr, heard(3, 11, false));
    ASSERT_NE(nullptr, heard(4, 6, true, 0x4000));
    ASSERT_NE(nullptr, heard(5, 6, true, 0x0000));   // tolerant HT: not counted
    // The report goes out when a scan ends, even one the machine did not ask for, so the BSSs must
    // be in the table before this.
    scan_now();
    const auto r = reports();
    ASSERT_EQ(1u, r.size());
    // Category 4 and action 0, then element 72 of length 1 with the 20 MHz width request bit, then
    // element 73 of length 3: a class byte of 0 and the channels 3 and 11. Channel 3 was heard
    // twice and is listed once. Channel 6 is absent because only HT BSSs were heard there.
    const std::vector<uint8_t> expect = {4, 0, 72, 1, 0x04, 73, 3, 0, 3, 11};
    EXPECT_EQ(expect, r[0]);
}

TEST_F(Coexistence, OnlyTolerantHtBssSendsNothing)
{
    connect();
    on_channel(6, IEEE80211_MODE_11NG_HT20);
    ASSERT_NE(nullptr, heard(5, 6, true, 0x0000));
    scan_now();
    EXPECT_TRUE(reports().empty());
}

struct CoexCase {
    const char* name;
    int ieee;
    uint32_t mode;
    bool coexistence_off;
    bool sent;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const CoexCase& c, std::ostream* os) { *os << c.name; }

class CoexistenceChannel : public Coexistence, public ::testing::WithParamInterface<CoexCase> {};

TEST_P(CoexistenceChannel, OnlyOnA24GhzHtChannelWithCoexistenceOn)
{
    const CoexCase& c = GetParam();
    connect();
    on_channel(c.ieee, c.mode);
    // Without this check, a channel missing from the radio's list could let the rows that expect
    // no report pass for the wrong reason.
    ASSERT_NE(nullptr, ic()->ic_curchan);
    if (c.coexistence_off)
        ic()->ic_flags |= IEEE80211_F_FLAG_BIT30;
    // One non-HT BSS is enough for a report, so when none is sent, the channel or the flag must be
    // the cause.
    ASSERT_NE(nullptr, heard(1, 3, false));
    scan_now();
    EXPECT_EQ(c.sent ? 1u : 0u, reports().size());
    ic()->ic_flags &= ~(uint32_t)IEEE80211_F_FLAG_BIT30;
}

// The first two rows send. Each of the others changes one condition of the Ht20 row: the flag, the
// HT mode or the band.
INSTANTIATE_TEST_SUITE_P(Cases, CoexistenceChannel,
                         ::testing::Values(CoexCase{"Ht20", 6, IEEE80211_MODE_11NG_HT20, false, true},
                                           CoexCase{"Ht40Plus", 6, IEEE80211_MODE_11NG_HT40PLUS, false, true},
                                           CoexCase{"CoexistenceOff", 6, IEEE80211_MODE_11NG_HT20, true, false},
                                           CoexCase{"NotHt", 6, IEEE80211_MODE_11G, false, false},
                                           CoexCase{"FiveGigahertz", 36, IEEE80211_MODE_11NA_HT20, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
