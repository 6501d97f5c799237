// Scan requests: acceptance when a request starts, the defaults, requestor
// ids, event handlers and their delivery, and what wlan_scan_start does
// before queueing.
#include "tests/umac/scan/scan_fixture.h"
#include "umac/scan/ieee80211_aplist_config.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;
using kel_fake::umac_services;

// A request every rule accepts; each case changes it.
ieee80211_scan_params valid_params()
{
    // The braces zero the rest: no channels, SSIDs, BSSIDs or elements, and null pointers. A case
    // that sets a count without its pointer therefore tests the missing list.
    ieee80211_scan_params p{};
    p.type = IEEE80211_SCAN_FOREGROUND;
    p.min_dwell_time_active = 105;
    p.max_dwell_time_active = 500;
    p.min_dwell_time_passive = 115;
    p.max_dwell_time_passive = 500;
    p.repeat_probe_time = 50;
    p.offchan_retry_delay = 100;
    p.max_offchan_retries = 3;
    p.flags = IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ;
    return p;
}

// Both arrays are longer than the largest count in the table (256 channels, 2501 element bytes),
// so the pointer stays good even in the cases refused for their count.
uint32_t channel_storage[300];
uint8_t ie_storage[2600];

struct AcceptCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* desc;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(ieee80211_scan_params& p);
    int expect;
};

// Most limits are tried on both sides. For the retries, 500 x 20 = 10000 is accepted and 501 x 20
// = 10020 refused; 21 retries fail although 21 x 50 is only 1050, and a delay of 49 fails with a
// product of 49. (1 << 30) x 4 is 2^32, which would wrap to 0 in 32 bits and look small. The row
// with a minimum dwell of 0 also clears the repeat time, since the 50 from valid_params would
// exceed that minimum and be refused for it.
const AcceptCase kAcceptCases[] = {
    {"valid", [](ieee80211_scan_params&) {}, 0},
    {"min_active_0_probe_delay_50",
     [](ieee80211_scan_params& p) { p.min_dwell_time_active = 0; p.repeat_probe_time = 0; p.probe_delay = 50; }, 0},
    {"probe_delay_equal_to_min", [](ieee80211_scan_params& p) { p.probe_delay = 105; }, IEEE80211_E_INVAL},
    {"min_active_negative", [](ieee80211_scan_params& p) { p.min_dwell_time_active = -1; }, IEEE80211_E_INVAL},
    {"min_active_above_max", [](ieee80211_scan_params& p) { p.max_dwell_time_active = 104; }, IEEE80211_E_INVAL},
    {"min_active_10001",
     [](ieee80211_scan_params& p) { p.min_dwell_time_active = 10001; p.max_dwell_time_active = 20000; },
     IEEE80211_E_INVAL},
    {"min_active_10000",
     [](ieee80211_scan_params& p) { p.min_dwell_time_active = 10000; p.max_dwell_time_active = 20000; }, 0},
    {"min_passive_negative", [](ieee80211_scan_params& p) { p.min_dwell_time_passive = -1; }, IEEE80211_E_INVAL},
    {"min_passive_above_max", [](ieee80211_scan_params& p) { p.max_dwell_time_passive = 114; }, IEEE80211_E_INVAL},
    {"min_passive_10001",
     [](ieee80211_scan_params& p) { p.min_dwell_time_passive = 10001; p.max_dwell_time_passive = 20000; },
     IEEE80211_E_INVAL},
    {"retry_500_x_20", [](ieee80211_scan_params& p) { p.offchan_retry_delay = 500; p.max_offchan_retries = 20; }, 0},
    {"retry_501_x_20", [](ieee80211_scan_params& p) { p.offchan_retry_delay = 501; p.max_offchan_retries = 20; },
     IEEE80211_E_INVAL},
    {"retry_49_x_1", [](ieee80211_scan_params& p) { p.offchan_retry_delay = 49; p.max_offchan_retries = 1; },
     IEEE80211_E_INVAL},
    {"retries_21", [](ieee80211_scan_params& p) { p.offchan_retry_delay = 50; p.max_offchan_retries = 21; },
     IEEE80211_E_INVAL},
    {"retries_negative", [](ieee80211_scan_params& p) { p.offchan_retry_delay = 10000; p.max_offchan_retries = -7; },
     0},
    {"retry_product_wrapping_32_bits",
     [](ieee80211_scan_params& p) { p.offchan_retry_delay = 1 << 30; p.max_offchan_retries = 4; }, IEEE80211_E_INVAL},
    {"repeat_equal_to_min", [](ieee80211_scan_params& p) { p.repeat_probe_time = 105; }, 0},
    {"repeat_above_min", [](ieee80211_scan_params& p) { p.repeat_probe_time = 106; }, IEEE80211_E_INVAL},
    {"repeat_negative", [](ieee80211_scan_params& p) { p.repeat_probe_time = -1; }, IEEE80211_E_INVAL},
    {"channels_255", [](ieee80211_scan_params& p) { p.num_channels = 255; p.chan_list = channel_storage; }, 0},
    {"channels_256", [](ieee80211_scan_params& p) { p.num_channels = 256; p.chan_list = channel_storage; },
     IEEE80211_E_INVAL},
    {"channels_negative", [](ieee80211_scan_params& p) { p.num_channels = -1; p.chan_list = channel_storage; },
     IEEE80211_E_INVAL},
    {"channels_without_list", [](ieee80211_scan_params& p) { p.num_channels = 3; }, IEEE80211_E_INVAL},
    {"ssids_20", [](ieee80211_scan_params& p) { p.num_ssid = 20; }, 0},
    {"ssids_21", [](ieee80211_scan_params& p) { p.num_ssid = 21; }, IEEE80211_E_INVAL},
    {"ssids_negative", [](ieee80211_scan_params& p) { p.num_ssid = -1; }, IEEE80211_E_INVAL},
    {"ssid_of_32_bytes", [](ieee80211_scan_params& p) { p.num_ssid = 2; p.ssid_list[1].len = 32; }, 0},
    {"ssid_of_33_bytes", [](ieee80211_scan_params& p) { p.num_ssid = 2; p.ssid_list[1].len = 33; },
     IEEE80211_E_INVAL},
    {"ssid_past_the_count_unchecked", [](ieee80211_scan_params& p) { p.num_ssid = 1; p.ssid_list[1].len = 99; }, 0},
    {"bssids_20", [](ieee80211_scan_params& p) { p.num_bssid = 20; }, 0},
    {"bssids_21", [](ieee80211_scan_params& p) { p.num_bssid = 21; }, IEEE80211_E_INVAL},
    {"bssids_negative", [](ieee80211_scan_params& p) { p.num_bssid = -1; }, IEEE80211_E_INVAL},
    {"passive_flag_alone", [](ieee80211_scan_params& p) { p.flags = IEEE80211_SCAN_PASSIVE; }, IEEE80211_E_INVAL},
    {"one_band", [](ieee80211_scan_params& p) { p.flags = IEEE80211_SCAN_5GHZ; }, 0},
    {"elements_2500", [](ieee80211_scan_params& p) { p.ie_len = 2500; p.ie_data = ie_storage; }, 0},
    {"elements_2501", [](ieee80211_scan_params& p) { p.ie_len = 2501; p.ie_data = ie_storage; }, IEEE80211_E_INVAL},
    {"elements_negative", [](ieee80211_scan_params& p) { p.ie_len = -1; p.ie_data = ie_storage; }, IEEE80211_E_INVAL},
    {"elements_without_data", [](ieee80211_scan_params& p) { p.ie_len = 4; }, IEEE80211_E_INVAL},
    {"burst_period_below_the_dwell",
     [](ieee80211_scan_params& p) { p.flags |= IEEE80211_SCAN_BURST; p.max_offchannel_time = 10; }, 0},
};

// The check is called directly on a record, so these cases need no radio and don't build on
// ScanTest.
class ScanAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ScanAcceptance, FollowsTheRulesInOrder)
{
    ieee80211_scan_params p = valid_params();
    // The change is applied to a fresh valid record, so a refusal can come only from the fields
    // that the case touched.
    GetParam().change(p);
    EXPECT_EQ(GetParam().expect, ieee80211_scan_check_params(&p));
}

INSTANTIATE_TEST_SUITE_P(Table, ScanAcceptance, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.desc); });

class ScanRequest : public ScanTest {};

TEST_F(ScanRequest, RequestRefusedAtItsStartEndsDequeuedRunFailed)
{
    ieee80211_scan_params p = base_params({1});
    // The assignment drops the band bits as well, which is the passive_flag_alone case of the
    // table. start still expects 0 from wlan_scan_start: the refusal comes later, as an event,
    // when the queued request is run.
    p.flags = IEEE80211_SCAN_PASSIVE;
    uint32_t id = start(p);
    run(100);
    EXPECT_EQ((Names{"DEQUEUED/RUN_FAILED"}), names(id, true));
    EXPECT_FALSE(wlan_scan_is_pending(vap_));
    EXPECT_EQ(IEEE80211_E_FAIL, wlan_scan_get_last_scan_info(vap_, nullptr)) << "nothing ran";
}

/* ---- defaults ---- */

struct DefaultsCase {
    const char* desc;
    // The mode and the five ints after it are passed to wlan_set_default_scan_params; the fields
    // from min_active on are what the record must then hold.
    uint32_t opmode;
    int active, forced, connected, bt_aware, adhoc_activity;
    int32_t min_active, min_passive, min_rest, max_rest, beacon_count, type;
    uint32_t flags;
};

// A station that isn't connected gets twice the minimum active dwell, 210 instead of 105. The type
// is 0 for a connected station and 1 for an unconnected one, but in ad hoc mode it follows the
// activity: both ad hoc rows pass connected = 1, and the one without activity still expects 1. The
// second row sets forced and bt_aware together, so it shows their joint effect on max_rest and
// flags, not which of them causes what.
const DefaultsCase kDefaults[] = {
    {"connected_station_active", IEEE80211_M_STA, 1, 0, 1, 0, 0, 105, 115, 50, 0, 1, 0, 0x0E},
    {"connected_station_forced_bt", IEEE80211_M_STA, 1, 1, 1, 1, 0, 105, 115, 50, 500, 1, 0, 0x12E},
    {"station_not_connected_active", IEEE80211_M_STA, 1, 0, 0, 0, 0, 210, 115, 50, 0, 0, 1, 0x0E},
    {"station_not_connected_passive", IEEE80211_M_STA, 0, 0, 0, 0, 0, 230, 115, 50, 0, 0, 1, 0x0D},
    {"adhoc_with_activity", IEEE80211_M_IBSS, 1, 0, 1, 0, 2, 105, 115, 250, 0, 3, 0, 0x0E},
    {"adhoc_without_activity", IEEE80211_M_IBSS, 1, 0, 1, 0, 0, 105, 115, 250, 0, 0, 1, 0x0E},
};

// ScanTest already is a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ScanDefaults : public ScanTest, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(ScanDefaults, FillTheWholeRecord)
{
    const DefaultsCase& c = GetParam();
    ieee80211_scan_params p;
    // Fills the record with a pattern, so a field the function leaves alone shows up as 0x5A5A5A5A
    // instead of passing as a lucky 0.
    memset(&p, 0x5A, sizeof(p));
    EXPECT_EQ(1, wlan_set_default_scan_params(vap_, &p, c.opmode, c.active, c.forced, c.connected, c.bt_aware, 0,
                                              nullptr, c.adhoc_activity))
        << "the AP list's default: the broadcast BSSID";
    EXPECT_EQ(1, p.num_bssid);
    EXPECT_EQ(0xFF, p.bssid_list[0][5]);
    EXPECT_EQ(c.min_active, p.min_dwell_time_active);
    EXPECT_EQ(500, p.max_dwell_time_active);
    EXPECT_EQ(c.min_passive, p.min_dwell_time_passive);
    EXPECT_EQ(500, p.max_dwell_time_passive);
    EXPECT_EQ(c.min_rest, p.min_rest_time);
    EXPECT_EQ(c.max_rest, p.max_rest_time);
    EXPECT_EQ(c.beacon_count, p.min_beacon_count);
    EXPECT_EQ(c.type, p.type);
    EXPECT_EQ(c.flags, p.flags);
    // From here on the expected values are the same for all rows, whatever the mode or the
    // connection.
    EXPECT_EQ(200, p.idle_time);
    EXPECT_EQ(50, p.repeat_probe_time);
    EXPECT_EQ(100, p.offchan_retry_delay);
    EXPECT_EQ(3, p.max_offchan_retries);
    EXPECT_EQ(1600, p.beacon_timeout);
    EXPECT_EQ(50000, p.max_scan_time);
    EXPECT_EQ(0, p.probe_delay);
    EXPECT_EQ(0, p.max_offchannel_time);
    EXPECT_EQ(0, p.num_channels);
    EXPECT_EQ(nullptr, p.chan_list);
    EXPECT_EQ(nullptr, p.ie_data);
    EXPECT_EQ(0, p.ie_len);
    EXPECT_EQ(nullptr, p.check_termination_function);
    EXPECT_EQ(0, p.num_ssid);
    EXPECT_EQ(0, p.multiple_ports_active);
    EXPECT_EQ(0, ieee80211_scan_check_params(&p)) << "the defaults are accepted";
}

INSTANTIATE_TEST_SUITE_P(Table, ScanDefaults, ::testing::ValuesIn(kDefaults),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ScanRequest, DefaultsCopySsidsAndDesiredBssidsAndSeeOtherVapsUp)
{
    wlan_ssid_entry ssids[25] = {};
    // One-letter SSIDs that tell their index: entry 19, the last one that fits into the 20 places,
    // is 't'.
    for (int i = 0; i < 25; i++) {
        ssids[i].len = 1;
        ssids[i].ssid[0] = (uint8_t)('a' + i);
    }
    // One byte over the limit. The entry is emptied but keeps its place, so the ones behind it
    // don't move up, as the 't' at index 19 shows.
    ssids[3].len = 33;
    const uint8_t desired[2][6] = {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}};
    // Replaces the broadcast default, so the call below returns 2, the number of BSSIDs, instead
    // of 1.
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(vap_, 2, desired));
    ieee80211_scan_params p;
    EXPECT_EQ(2, wlan_set_default_scan_params(vap_, &p, IEEE80211_M_STA, 1, 0, 0, 0, 25, ssids, 0));
    EXPECT_EQ(20, p.num_ssid);
    EXPECT_EQ(0u, p.ssid_list[3].len) << "over 32 bytes";
    EXPECT_EQ('t', p.ssid_list[19].ssid[0]);
    EXPECT_EQ(2, p.num_bssid);
    EXPECT_EQ(6, p.bssid_list[1][0]);
    EXPECT_EQ(0, p.multiple_ports_active);

    wlan_set_default_scan_params(vap_, &p, IEEE80211_M_STA, 1, 0, 0, 0, -1, ssids, 0);
    EXPECT_EQ(20, p.num_ssid) << "a negative count counts as larger";

    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    wlan_set_default_scan_params(vap_, &p, IEEE80211_M_STA, 1, 0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(0, p.multiple_ports_active) << "the other vap is not up";
    // Only this flag is set, while iv_state stays as it was, so the flag alone makes the vap count
    // as up.
    ap->iv_state_flags |= IEEE80211_VAP_READY;
    wlan_set_default_scan_params(vap_, &p, IEEE80211_M_STA, 1, 0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(1, p.multiple_ports_active);
    // Now the AP is the one asking. It is ready itself and vap_ is not, so the answer must be 0.
    wlan_set_default_scan_params(ap, &p, IEEE80211_M_HOSTAP, 1, 0, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(0, p.multiple_ports_active) << "a vap does not count itself";
}

/* ---- requestors ---- */

TEST_F(ScanRequest, RequestorIdsAreSlotNumbersWithBit15AndFreedSlotsAreReusedFirst)
{
    // The fixture holds slot 0.
    ASSERT_EQ(0x8000, requestor_);
    EXPECT_EQ(0x8000, vap_->iv_scan_requestor) << "the vap keeps its own id";
    std::vector<uint16_t> ids;
    // Takes the slots that are left. The last id, 0x8011, is slot 17, so the table has 18 slots
    // and the next request is the nineteenth.
    for (int i = 1; i < IEEE80211_MAX_REQUESTORS; i++) {
        uint16_t id = 0;
        ASSERT_EQ(0, ieee80211_scan_get_requestor_id(scanner(), "module", &id));
        ids.push_back(id);
    }
    EXPECT_EQ(0x8011, ids.back());
    // A value no slot could give, so a write by the failing call would be noticed.
    uint16_t id = 0x1234;
    EXPECT_EQ(IEEE80211_E_NOMEM, ieee80211_scan_get_requestor_id(scanner(), "nineteenth", &id));
    EXPECT_EQ(0x1234, id) << "nothing written";
    // The table is still full here, so getting INVAL and not NOMEM shows that the missing name is
    // noticed before the lack of room.
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_scan_get_requestor_id(scanner(), nullptr, &id));

    // Frees a slot in the middle; the next id handed out must be this one again.
    ieee80211_scan_clear_requestor_id(scanner(), 0x8005);
    ieee80211_scan_clear_requestor_id(scanner(), 0x8012);   // past the table: ignored
    EXPECT_STREQ("unknown", wlan_scan_get_requestor_name(vap_, 0x8005));
    // Longer than the name field: 63 characters are kept.
    std::string long_name(100, 'x');
    ASSERT_EQ(0, wlan_scan_get_requestor_id(vap_, long_name.c_str(), &id));
    EXPECT_EQ(0x8005, id);
    EXPECT_EQ(std::string(63, 'x'), wlan_scan_get_requestor_name(vap_, 0x8005));
    EXPECT_STREQ("module", wlan_scan_get_requestor_name(vap_, 0x8006));
    // The low bits lead to slot 6, but that slot holds 0x8006, and the whole id has to match.
    EXPECT_STREQ("unknown", wlan_scan_get_requestor_name(vap_, 0x0006)) << "the slot holds another id";
    EXPECT_STREQ("unknown", wlan_scan_get_requestor_name(vap_, 0x8012));
}

/* ---- handlers ---- */

struct Trace {
    // Shared by several traces, so the list shows the order in which the handlers were called.
    std::vector<std::string>* calls;
    const char* name;
};

// Registered several times with different Trace records. A handler is identified by function and
// argument together, so these count as separate pairs.
void trace_handler(wlan_if_t, ieee80211_scan_event*, void* arg)
{
    Trace* t = static_cast<Trace*>(arg);
    t->calls->push_back(t->name);
}

TEST_F(ScanRequest, HandlerTableRefusesDuplicatesAndAFortyFirstPair)
{
    std::vector<std::string> calls;
    // One record per table place, to give each registration its own argument. The table keeps
    // pointers into this vector, so it must not grow while pairs are registered.
    std::vector<Trace> traces(IEEE80211_MAX_SCAN_EVENT_HANDLERS, Trace{&calls, "t"});
    EXPECT_EQ(IEEE80211_E_NOENT, wlan_scan_register_event_handler(vap_, record_event, this));
    // The vap state machine's pair, the MLME's beacon-miss pair and the
    // fixture's are the first three.
    for (int i = 3; i < IEEE80211_MAX_SCAN_EVENT_HANDLERS; i++)
        ASSERT_EQ(0, wlan_scan_register_event_handler(vap_, trace_handler, &traces[i]));
    // traces[0] was not registered by the loop, so this is refused for lack of room and not as a
    // duplicate. Once traces[5] has gone, the same pair fits.
    EXPECT_EQ(IEEE80211_E_NOMEM, wlan_scan_register_event_handler(vap_, trace_handler, &traces[0]));
    EXPECT_EQ(0, wlan_scan_unregister_event_handler(vap_, trace_handler, &traces[5]));
    EXPECT_EQ(IEEE80211_E_FAIL, wlan_scan_unregister_event_handler(vap_, trace_handler, &traces[5]));
    EXPECT_EQ(0, wlan_scan_register_event_handler(vap_, trace_handler, &traces[0]));
    // Some of these pairs are not registered, and their result is ignored. None may stay behind,
    // because traces ends with this test while TearDown still works with the handler table.
    for (int i = 0; i < IEEE80211_MAX_SCAN_EVENT_HANDLERS; i++)
        wlan_scan_unregister_event_handler(vap_, trace_handler, &traces[i]);
}

TEST_F(ScanRequest, UnregisteringTheFirstOfThreeMovesTheLastIntoItsPlace)
{
    // Takes the fixture's pair out, so that the three pairs below are the last ones in the table.
    wlan_scan_unregister_event_handler(vap_, record_event, this);
    std::vector<std::string> calls;
    Trace first{&calls, "first"}, second{&calls, "second"}, third{&calls, "third"};
    wlan_scan_register_event_handler(vap_, trace_handler, &first);
    wlan_scan_register_event_handler(vap_, trace_handler, &second);
    wlan_scan_register_event_handler(vap_, trace_handler, &third);
    ASSERT_EQ(0, wlan_scan_unregister_event_handler(vap_, trace_handler, &first));
    ieee80211_scan_params p = base_params({1});
    // A single event is delivered, so calls gets one entry per handler and shows the table order
    // directly: removing "first" put "third" in its place, ahead of "second".
    p.flags = IEEE80211_SCAN_PASSIVE;   // refused: one event
    start(p);
    run(100);
    EXPECT_EQ((Names{"third", "second"}), calls);
    wlan_scan_unregister_event_handler(vap_, trace_handler, &second);
    wlan_scan_unregister_event_handler(vap_, trace_handler, &third);
    // Restores the pair that SetUp registered, so that TearDown finds it.
    wlan_scan_register_event_handler(vap_, record_event, this);
}

struct Juggler {
    ScanTest* test;
    wlan_if_t vap;
    std::vector<std::string>* calls;
    // Pair that the handler removes while the event is still being delivered.
    Trace* later;
    // Pair that the handler registers during the same delivery.
    Trace* added;
};

// Changes the handler table from inside a delivery, and only on STARTED, so the events after it
// run over a table that no longer changes.
void juggling_handler(wlan_if_t, ieee80211_scan_event* e, void* arg)
{
    Juggler* j = static_cast<Juggler*>(arg);
    j->calls->push_back(std::string("juggler:") + ieee80211_scan_event_name(e->type));
    if (e->type == IEEE80211_SCAN_STARTED) {
        wlan_scan_unregister_event_handler(j->vap, trace_handler, j->later);
        wlan_scan_register_event_handler(j->vap, trace_handler, j->added);
    }
}

TEST_F(ScanRequest, HandlerRemovedDuringADeliveryIsNotCalledAndOneAddedWaitsForTheNextEvent)
{
    std::vector<std::string> calls;
    Trace later{&calls, "later"}, added{&calls, "added"}, last{&calls, "last"};
    Juggler j{this, vap_, &calls, &later, &added};
    // The order matters: the juggler must come before "later" to remove it ahead of its turn, and
    // "last" must come behind it to show that the delivery goes on past the removed pair.
    wlan_scan_register_event_handler(vap_, juggling_handler, &j);
    wlan_scan_register_event_handler(vap_, trace_handler, &later);
    wlan_scan_register_event_handler(vap_, trace_handler, &last);
    ieee80211_scan_params p = base_params({1});
    uint32_t id = start(p);
    run(20);
    // Pins the number of events first, since the expected calls below are those of exactly two
    // deliveries.
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL"}), names(id));
    // STARTED: the later pair is gone before its turn, the added one waits.
    // Then "last" moved into the removed pair's place.
    EXPECT_EQ((Names{"juggler:STARTED", "last", "juggler:FOREIGN_CHANNEL", "last", "added"}), calls);
    // The pairs point at locals of this test, so they have to go before it returns and TearDown
    // cancels the scan.
    wlan_scan_unregister_event_handler(vap_, juggling_handler, &j);
    wlan_scan_unregister_event_handler(vap_, trace_handler, &added);
    wlan_scan_unregister_event_handler(vap_, trace_handler, &last);
}

// names and all_names build their strings from these two functions, so a changed spelling here
// also breaks the expected lists of other tests.
TEST(ScanNames, EventsAndReasonsPrintAsTheSystemNamesThem)
{
    EXPECT_STREQ("FOREIGN_CHANNEL_GET_NF", ieee80211_scan_event_name(IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF));
    EXPECT_STREQ("PREEMPTED", ieee80211_scan_event_name(IEEE80211_SCAN_PREEMPTED));
    EXPECT_STREQ("BSSID_MATCH", ieee80211_scan_event_name(7));
    EXPECT_STREQ("MAX_OFFCHAN_RETRIES", ieee80211_scan_reason_name(IEEE80211_REASON_MAX_OFFCHAN_RETRIES));
    EXPECT_STREQ("INTERNAL_STOP", ieee80211_scan_reason_name(8));
}

/* ---- before queueing ---- */

TEST_F(ScanRequest, RunningWifiDirectVapDropsItsRequest)
{
    ic()->ic_feature_flags |= IEEE80211_FEAT_P2P;
    vap_->iv_state_flags |= IEEE80211_VAP_P2P;
    // Between the two starts only this state changes, so it alone decides whether the request is
    // dropped.
    vap_->iv_state = 5;
    ieee80211_scan_params p = base_params({1});
    // The dropped request still returns 0, so the untouched id is the caller's only sign from the
    // call that nothing was queued.
    uint32_t id = 0xABCD;
    EXPECT_EQ(0, wlan_scan_start(vap_, &p, requestor_, 0, &id));
    EXPECT_EQ(0xABCDu, id) << "no scan id";
    EXPECT_FALSE(wlan_scan_is_pending(vap_));
    vap_->iv_state = 4;
    EXPECT_EQ(0, wlan_scan_start(vap_, &p, requestor_, 0, &id));
    EXPECT_NE(0xABCDu, id);
    EXPECT_TRUE(wlan_scan_is_pending(vap_));
    run(1000);
}

TEST_F(ScanRequest, RadioTimesOverwriteTheCallersRecord)
{
    ic()->ic_scan_time_override = 1;
    // In the order of the checks below: minimum and maximum for the active dwell, the passive
    // dwell and the rest.
    const int32_t times[6] = {20, 30, 40, 50, 60, 70};
    memcpy(ic()->ic_scan_times, times, sizeof(times));
    ieee80211_scan_params p = base_params({1});
    // The minimum active dwell becomes 20, and a repeat time above the minimum is refused, so the
    // usual 50 would not do.
    p.repeat_probe_time = 0;
    start(p);
    // Checked before time moves on: wlan_scan_start itself writes the radio's times into the
    // caller's record. That is why start takes the request by reference.
    EXPECT_EQ(20, p.min_dwell_time_active);
    EXPECT_EQ(30, p.max_dwell_time_active);
    EXPECT_EQ(40, p.min_dwell_time_passive);
    EXPECT_EQ(50, p.max_dwell_time_passive);
    EXPECT_EQ(60, p.min_rest_time);
    EXPECT_EQ(70, p.max_rest_time);
    // The scan has to be running before its information can be read; the times there must be the
    // radio's too.
    run(10);
    ieee80211_scan_request_info info;
    ASSERT_EQ(0, wlan_scan_get_last_scan_info(vap_, &info));
    EXPECT_EQ(20, info.min_dwell_time_active);
    EXPECT_EQ(70, info.max_rest_time);
    run(1000);
}

TEST_F(ScanRequest, LastScanInformationDescribesTheRunningAndTheLastScan)
{
    ieee80211_scan_params p = base_params({1, 6});
    p.restricted_scan = 1;
    // Taken right before the request is queued. start_time and wlan_scan_get_current_scan_time
    // must both give this moment, not the later one at which the scan is run.
    const int64_t queued = now();
    uint32_t id = start(p, 3);
    run(10);
    ieee80211_scan_request_info info;
    ASSERT_EQ(0, wlan_scan_get_last_scan_info(vap_, &info));
    EXPECT_EQ((int32_t)id, info.scan_id);
    EXPECT_EQ(requestor_, info.requestor);
    EXPECT_EQ(3, info.priority);
    EXPECT_EQ(IEEE80211_SCAN_STATUS_RUNNING, info.status);
    EXPECT_EQ((uint64_t)queued, info.start_time);
    // The first of the two channels has been taken, so the count stands at 1.
    EXPECT_EQ(1, info.next_channel);
    EXPECT_EQ(2, info.num_channels);
    EXPECT_EQ(wlan_scan_get_num_channels(vap_), info.num_all_channels);
    EXPECT_EQ(IEEE80211_SCAN_INFO_RUNNING | IEEE80211_SCAN_INFO_RESTRICTED, info.info_flags);
    EXPECT_TRUE(info.flags & IEEE80211_SCAN_RUNTIME_FORCED) << "priority 3";
    wlan_scan_cancel(vap_, requestor_, id, 0);
    run(100);
    ASSERT_EQ(0, wlan_scan_get_last_scan_info(vap_, &info));
    // A cancelled scan also ends as COMPLETED. Only the CANCELLED bit in info_flags tells it from
    // one that ran to its end, and the RESTRICTED bit stays from the request.
    EXPECT_EQ(IEEE80211_SCAN_STATUS_COMPLETED, info.status);
    EXPECT_EQ(IEEE80211_SCAN_INFO_CANCELLED | IEEE80211_SCAN_INFO_RESTRICTED, info.info_flags);
    EXPECT_EQ((uint64_t)queued, wlan_scan_get_current_scan_time(vap_));
    EXPECT_EQ(0u, wlan_scan_get_last_full_scan_time(vap_)) << "not every channel was visited";
}

}  // namespace
}  // namespace umac_test
