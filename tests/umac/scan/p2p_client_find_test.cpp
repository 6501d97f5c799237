// Finding the group owner: the join parameters' check and frequency, the
// owner in the scan tables (wildcard SSID, age limit, address and SSID),
// the frames that show it (bits, frequency from the scan table), the pauses
// between scans, the channels scanned and the port's channel query.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/scan/p2p_client_fixture.h"
#include "umac/mlme/ieee80211_connection_sm.h"

namespace umac_test {
namespace {

using P2pClientFind = P2pClientFindTest;

// Checks how a P2P client learns its group owner's channel: from the join parameters, from the
// scan tables, or from a received frame backed by a scan entry. The tests call the single steps
// directly on the fixture's record m, so they set the fields a step reads and then look at what it
// wrote. A frequency of 0 means unknown or not found. Further tests feed scan times and counts to
// the functions that choose the pause before the next scan, and build the channel list that the
// search and the roaming scans use. Table rows share one record and one vap, so leftovers of the
// previous row are cleared or overwritten first.
struct JoinRow {
    const char* name;
    const char* desired;   // null: the vap has no desired SSID
    uint8_t op_class, chan;
    int valid;
    uint32_t freq;
};

TEST_F(P2pClientFind, JoinParametersGiveTheOwnersFrequencyOrUnknown)
{
    // Channel 6 gives 2407 + 5 * 6 = 2437 MHz and channel 36 gives 5000 + 5 * 36 = 5180. Channel
    // 36 does not belong to class 81, so its frequency is unknown, yet the parameters remain
    // valid. Only the missing SSID makes them invalid.
    const JoinRow rows[] = {
        {"no desired SSID", nullptr, 81, 6, 0, 0},
        {"class 81 channel 6", "DIRECT-ab", 81, 6, 1, 2437},
        {"class 115 channel 36", "DIRECT-ab", 115, 36, 1, 5180},
        {"channel 0: unknown", "DIRECT-ab", 81, 0, 1, 0},
        {"not a channel of its class: unknown", "DIRECT-ab", 81, 36, 1, 0},
    };
    set_group(kGoDev, "DIRECT-ab");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty list removes the SSID that the previous row set.
        ASSERT_EQ(0, wlan_set_desired_ssidlist(cli_vap, 0, nullptr));
        if (r.desired)
            set_desired_ssid(r.desired);
        // No row expects 1234, so a valid row passes only if the call writes the field, even when
        // the result is 0.
        m->scan_ctx.find_dev_chan = 1234;
        m->scan_ctx.scan_ssid = nullptr;
        m->join_param = {};
        memcpy(m->join_param.country, "XX\x04", 3);
        m->join_param.op_class = r.op_class;
        m->join_param.chan = r.chan;
        EXPECT_EQ(r.valid, check_and_setup_join_params(m));
        if (r.valid) {
            EXPECT_EQ(r.freq, m->scan_ctx.find_dev_chan);
            EXPECT_EQ(&m->group_id.ssid, m->scan_ctx.scan_ssid) << "the scans look for the group's SSID";
        }
    }
}

// One heard frame and the frequency a lookup for kGoDev should then give. The lookup address is
// the same in all rows, so heard_from decides whether the address fits.
struct CacheRow {
    const char* name;
    const char* group_ssid;
    const uint8_t* heard_from;
    const char* heard_ssid;
    bool p2p;
    bool on_ap_vap;      // heard by an access-point vap of the radio, not the client's
    bool on_monitor;     // heard by a monitor vap
    uint32_t age_ms;
    uint32_t freq;       // 0: not found
};

TEST_F(P2pClientFind, TheScanTablesGiveARecentOwnerOfTheGroup)
{
    const CacheRow rows[] = {
        {"the owner, just heard", "DIRECT-ab", kGoDev, "DIRECT-ab", true, false, false, 0, 2437},
        {"75000 ms old: still used", "DIRECT-ab", kGoDev, "DIRECT-ab", true, false, false, 75000, 2437},
        {"75001 ms old: expired", "DIRECT-ab", kGoDev, "DIRECT-ab", true, false, false, 75001, 0},
        {"the wildcard SSID is never looked up", "DIRECT-", kGoDev, "DIRECT-", true, false, false, 0, 0},
        {"another owner's address", "DIRECT-ab", kOtherGo, "DIRECT-ab", true, false, false, 0, 0},
        {"another SSID", "DIRECT-ab", kGoDev, "DIRECT-xy", true, false, false, 0, 0},
        {"an SSID that only begins the same", "DIRECT-ab", kGoDev, "DIRECT-abc", true, false, false, 0, 0},
        {"no P2P element", "DIRECT-ab", kGoDev, "DIRECT-ab", false, false, false, 0, 0},
        {"in an access point vap's table", "DIRECT-ab", kGoDev, "DIRECT-ab", true, true, false, 0, 2437},
        {"in a monitor vap's table: not searched", "DIRECT-ab", kGoDev, "DIRECT-ab", true, false, true, 0, 0},
    };
    // Every round leaves an empty table behind, so an owner heard in one row cannot answer the
    // lookup of a later one.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        wlan_if_t where = cli_vap;
        if (r.on_ap_vap)
            where = create_vap(IEEE80211_M_HOSTAP);
        else if (r.on_monitor)
            where = create_vap(IEEE80211_M_MONITOR);
        ASSERT_NE(nullptr, where);
        ieee80211_scan_entry* se = hear(where, r.heard_from, r.heard_ssid, 6, r.p2p);
        ASSERT_NE(nullptr, se);
        // Ages the entry by moving the clock, which makes the limit exact: at 75000 ms it is still
        // used, one millisecond later it is not.
        run(r.age_ms);
        set_group(kGoDev, r.group_ssid);
        // Read just before the lookup, so the comparison afterwards shows a reference that was
        // taken and not given back.
        const uint8_t refs = ieee80211_scan_entry_reference_count(se);
        uint32_t freq = 0;
        // The expected frequency serves as the verdict too: a non-zero one requires the return
        // value 1, and 0 requires anything but 1.
        EXPECT_EQ(r.freq != 0, p2p_prot_client_find_go_op_chan(m, &m->group_id.ssid, kGoDev, &freq) == 1);
        EXPECT_EQ(r.freq, freq);
        EXPECT_EQ(refs, ieee80211_scan_entry_reference_count(se)) << "the lookup's reference is dropped";
        // The flush comes first because the table belongs to the vap, which may be destroyed on
        // the next lines.
        wlan_scan_table_flush(where);
        if (where != cli_vap)
            destroy_vap(where);
    }
}

TEST_F(P2pClientFind, AFailedAllocationFindsNothing)
{
    hear(cli_vap, kGoDev, "DIRECT-ab", 6);
    set_group(kGoDev, "DIRECT-ab");
    uint32_t freq = 0;
    // Makes the next allocation fail, and 0 below switches this off again. The second lookup
    // succeeds with the same entry, which proves that the first one failed for lack of memory and
    // not for lack of an owner.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(0, p2p_prot_client_find_go_op_chan(m, &m->group_id.ssid, kGoDev, &freq));
    plat::fail_nth_allocation(0);
    EXPECT_EQ(1, p2p_prot_client_find_go_op_chan(m, &m->group_id.ssid, kGoDev, &freq));
}

struct RxRow {
    const char* name;
    uint32_t want_gf, want_wps;      // join parameters
    // Both states have three values: 0 when the frame lacks the attribute, 1 when the bit is clear
    // and 2 when it is set.
    uint32_t gf, sr;                 // states the frame showed
    uint32_t known_freq;             // GO frequency before the frame
    const uint8_t* entry_from;       // null: no scan entry
    const char* entry_ssid;
    bool entry_p2p;
    // A rejected frame and a frame whose bits do not match are different results: the first
    // returns an error, the second returns 0 with matched at 0.
    int rc;
    int matched;
    uint32_t freq_after;
};

TEST_F(P2pClientFind, ReceivedFramesShowTheOwnerAndItsBits)
{
    constexpr int kBad = (int)0xC000000D;
    // Formation asked needs state 2, not asked needs state 1, and an absent attribute matches
    // neither. The registrar state counts only when WPS is asked, and then it must be 2. With a
    // known frequency no scan entry is needed. With an unknown one, the entry must be P2P and
    // carry the group's SSID, and its frequency is kept even if the bits do not match.
    const RxRow rows[] = {
        {"known frequency, formation clear as asked", 0, 0, 1, 0, 2437, nullptr, nullptr, false, 0, 1, 2437},
        {"formation asked, shown clear", 1, 0, 1, 2, 2437, nullptr, nullptr, false, 0, 0, 2437},
        {"formation asked and shown", 1, 0, 2, 0, 2437, nullptr, nullptr, false, 0, 1, 2437},
        {"formation not asked, shown set", 0, 0, 2, 2, 2437, nullptr, nullptr, false, 0, 0, 2437},
        {"no capability attribute", 0, 0, 0, 0, 2437, nullptr, nullptr, false, 0, 0, 2437},
        {"WPS asked, registrar clear", 1, 1, 2, 1, 2437, nullptr, nullptr, false, 0, 0, 2437},
        {"WPS asked, registrar absent", 1, 1, 2, 0, 2437, nullptr, nullptr, false, 0, 0, 2437},
        {"WPS asked, registrar set", 1, 1, 2, 2, 2437, nullptr, nullptr, false, 0, 1, 2437},
        {"unknown frequency from the owner's entry", 1, 1, 2, 2, 0, kGoDev, "DIRECT-ab", true, 0, 1, 2437},
        {"unknown frequency, bits not matched: still seen", 1, 0, 1, 0, 0, kGoDev, "DIRECT-ab", true, 0, 0, 2437},
        {"without a scan entry: rejected", 0, 0, 1, 0, 0, nullptr, nullptr, false, kBad, 0, 0},
        {"the entry has another SSID: rejected", 0, 0, 1, 0, 0, kGoDev, "DIRECT-xy", true, kBad, 0, 0},
        {"the entry is not P2P: rejected", 0, 0, 1, 0, 0, kGoDev, "DIRECT-ab", false, kBad, 0, 0},
    };
    set_group(kGoDev, "DIRECT-ab");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // An entry left from the previous row would supply a frequency to rows that expect a
        // rejection.
        wlan_scan_table_flush(cli_vap);
        if (r.entry_from) {
            ASSERT_NE(nullptr, hear(cli_vap, r.entry_from, r.entry_ssid, 6, r.entry_p2p));
        }
        m->join_param.in_group_formation = r.want_gf;
        m->join_param.wait_for_wps_ready = r.want_wps;
        m->scan_ctx.find_dev_chan = r.known_freq;
        p2p_client_rx_mgmt rx{16, r.gf, r.sr, {}};
        memcpy(rx.src, kGoDev, 6);
        // Starts at a value no row expects, so the call has to write the result even for a
        // rejected frame.
        int matched = -1;
        EXPECT_EQ(r.rc, proc_event_rx_mgmt(m, &rx, &matched));
        EXPECT_EQ(r.matched, matched);
        EXPECT_EQ(r.freq_after, m->scan_ctx.find_dev_chan);
        // This covers the rejected rows too, so the states are stored whether or not the owner's
        // frequency could be found.
        EXPECT_EQ(r.gf, m->last_in_group_formation) << "the last states are kept either way";
        EXPECT_EQ(r.sr, m->last_wps_selected_registrar);
    }
}

TEST_F(P2pClientFind, TheFindDeviceSearchWaitsAroundTheConfigurationTime)
{
    // With a configuration time of 0 the first scans follow at once, then
    // at 100 ms, and the search gives up after 3 s.
    const struct {
        uint32_t config;
        uint64_t scan_end;   // ms after the CONNECT_TO
        // With a configuration time of 2000 the pause is 500 up to 1499, 100 from 1500, none from
        // 2000 to 2499, then 100 again. From 5000, which is 3000 past the configuration time, -1
        // ends the search.
        int32_t delay;
    } rows[] = {{2000, 0, 500},    {2000, 1000, 500}, {2000, 1499, 500}, {2000, 1500, 100}, {2000, 1600, 100},
                {2000, 1999, 100}, {2000, 2000, 0},   {2000, 2200, 0},   {2000, 2499, 0},   {2000, 2500, 100},
                {2000, 3000, 100}, {2000, 4999, 100}, {2000, 5000, -1},  {2000, 90000, -1}, {0, 0, 0},
                {0, 499, 0},       {0, 500, 100},     {0, 2999, 100},    {0, 3000, -1}};
    m->connect_to_ms = 1000000;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "config " << r.config << " end " << r.scan_end);
        m->join_param.go_config_time = r.config;
        // The step works from the stored times, so the rows can place the scan end freely without
        // running the clock.
        m->last_scan_end_ms = m->connect_to_ms + r.scan_end;
        int32_t delay = 7;
        st_FIND_GO_OPCHAN_scan_next_step(m, &delay);
        EXPECT_EQ(r.delay, delay);
    }
}

TEST_F(P2pClientFind, ScansOfAFoundOrLostOwnerSlowDownByCount)
{
    // Counts below 5 give no pause, 5 to 14 give 300 and 15 or more give 600. The rows sit on both
    // sides of each limit.
    const struct {
        uint32_t scan_cnt;
        int32_t delay;
    } rows[] = {{1, 0}, {4, 0}, {5, 300}, {14, 300}, {15, 600}, {100, 600}};
    // These scan types share the same limits. Partial scans follow other rules and have their own
    // test below.
    for (uint32_t type : {0u, (uint32_t)P2P_PROT_SCAN_TYPE_FULL, (uint32_t)P2P_PROT_SCAN_TYPE_FIND_DEV}) {
        m->search_scan_type = type;
        for (const auto& r : rows) {
            SCOPED_TRACE(r.scan_cnt);
            m->scan_cnt = r.scan_cnt;
            int32_t delay = 7;
            st_GO_FOUND_scan_next_step(m, &delay);
            EXPECT_EQ(r.delay, delay);
        }
    }
}

TEST_F(P2pClientFind, PartialScansPauseOnlyWhileListeningAndWrap)
{
    m->search_scan_type = P2P_PROT_SCAN_TYPE_PARTIAL;
    // Valid indexes run from 0 to 16. An index of 17 or beyond is past the end and starts over at
    // 0, while 16 is left as it is.
    m->scan_ctx.num_scan_chans = 17;
    const struct {
        // Modes 1 and 2 pause for 100, modes 0 and 3 do not pause. The row with a count of 30
        // still gives 100, where the other scan types would give 600.
        uint8_t listen_mode;
        uint32_t index, scan_cnt;
        int32_t delay;
        uint32_t index_after;
    } rows[] = {
        {0, 2, 1, 0, 2}, {1, 2, 1, 100, 2}, {2, 2, 1, 100, 2}, {3, 2, 1, 0, 2},
        {1, 16, 30, 100, 16},   // the count does not slow partial scans
        {1, 17, 9, 100, 0},     // the end of the list: restart
        {0, 18, 9, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << (int)r.listen_mode << " index " << r.index);
        // Replaces just the discoverable bits and keeps the other flags of the radio.
        ic()->ic_p2p_priv_flags = (uint8_t)((ic()->ic_p2p_priv_flags & ~IEEE80211_P2P_DISCOVERABLE_MASK) |
                                            r.listen_mode);
        m->scan_ctx.partial_scan_index = r.index;
        m->scan_cnt = r.scan_cnt;
        int32_t delay = 7;
        st_GO_FOUND_scan_next_step(m, &delay);
        EXPECT_EQ(r.delay, delay);
        EXPECT_EQ(r.index_after, m->scan_ctx.partial_scan_index);
    }
}

// Copies the used part of the list in its stored order, so the comparisons check order and repeats
// as well as content.
std::vector<uint32_t> scan_chans(const ieee80211_p2p_prot_client* m)
{
    return std::vector<uint32_t>(m->scan_ctx.scan_chans, m->scan_ctx.scan_chans + m->scan_ctx.num_scan_chans);
}

TEST_F(P2pClientFind, TheSearchScansEachUsableChannelOnce)
{
    p2p_prot_client_get_chan_list(m);
    // Classes 81 (1-13), 83 and 84 (6), 115 (36-48), 116 (36), 117 (40).
    EXPECT_EQ(6u, m->chan_list.num_classes);
    // Channel 6 is in three classes, 36 in 115 and 116, and 40 in 115 and 117, yet each is listed
    // once: 13 + 4 = 17 channels.
    EXPECT_EQ(std::vector<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48}), scan_chans(m));

    plat::fail_nth_allocation(1);   // the room for the channel query
    p2p_prot_client_get_chan_list(m);
    plat::fail_nth_allocation(0);
    // If the query cannot get its memory, the list falls back to class 81 with channels 1 to 11.
    // It replaces the earlier list and does not add to it.
    ASSERT_EQ(1u, m->chan_list.num_classes);
    EXPECT_EQ(81, m->chan_list.classes[0].reg_class);
    EXPECT_EQ(std::vector<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), scan_chans(m));
}

TEST_F(P2pClientFind, TheChannelInformationIsTheBssChannelInP2pTerms)
{
    // The fill value differs from the expected results, so a byte the call left alone can be told
    // from one it wrote.
    uint8_t country[3] = {0xEE, 0xEE, 0xEE};
    uint8_t cls = 0, chan = 0;
    cli_vap->iv_bsschan = nullptr;
    EXPECT_EQ((int)0xC0000001, wlan_p2p_prot_get_chan_info(ic(), cli_vap, country, &cls, &chan));
    EXPECT_EQ(0x04, country[2]) << "the third octet even on failure";

    auto bss_on = [&](int ieee) {
        for (int i = 0; i < ic()->ic_nchans; i++) {
            ieee80211_chan* c = &ic()->ic_channels[i];
            // HT40 variants of the same channel number are passed over, so the expected classes
            // are the 20 MHz ones, 81 and 115. If several channels fit, the last one is used.
            if (c->ic_ieee == ieee && !(c->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
                cli_vap->iv_bsschan = c;
        }
    };
    bss_on(6);
    memset(country, 0xEE, sizeof(country));
    ASSERT_EQ(0, wlan_p2p_prot_get_chan_info(ic(), cli_vap, country, &cls, &chan));
    // Only the first two octets come from the radio's country code. The third is replaced by 0x04,
    // so it is checked separately.
    EXPECT_EQ(0, memcmp(country, ic()->ic_country.cc_iso, 2));
    EXPECT_EQ(0x04, country[2]);
    EXPECT_EQ(81, cls);
    EXPECT_EQ(6, chan);

    bss_on(36);
    ASSERT_EQ(0, wlan_p2p_prot_get_chan_info(ic(), cli_vap, country, &cls, &chan));
    EXPECT_EQ(115, cls);
    EXPECT_EQ(36, chan);
}

TEST_F(P2pClientFind, RoamingScansCoverTheSearchChannelsOnlyWithAModule)
{
    // Fills the channel list in m before the roaming update at the end of the test needs it.
    p2p_prot_client_get_chan_list(m);
    wlan_connection_sm_t conn = wlan_connection_sm_create(ic()->ic_osdev, cli_vap);
    ASSERT_NE(nullptr, conn);
    ieee80211_p2p_client client{};
    client.vap = cli_vap;
    // The client was zeroed, so it has no protocol module yet. That gives the same status as
    // passing no client at all.
    EXPECT_EQ((int32_t)0x3FFFFFF3, wlan_p2p_prot_client_update_roaming_scan_channels(&client, conn));
    EXPECT_EQ((int32_t)0x3FFFFFF3, wlan_p2p_prot_client_update_roaming_scan_channels(nullptr, conn));
    client.prot_client = m;
    EXPECT_EQ(0, wlan_p2p_prot_client_update_roaming_scan_channels(&client, conn));
    // The machine was created on the client vap, so it is deleted before the fixture tears that
    // vap down. The record m stays the fixture's to free.
    wlan_connection_sm_delete(conn);
}

TEST_F(P2pClientFind, CopyStringTerminatesAfterTheBytes)
{
    char out[8];
    memset(out, 'z', sizeof(out));
    const uint8_t in[] = {'a', 'b', 'c', 'd'};
    // Copies three bytes and puts the terminator at index 3, so the target needs room for one byte
    // more than the length. The 'd' is not copied, and index 4 keeps its fill.
    EXPECT_EQ(out, p2p_copy_string(out, in, 3));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ('z', out[4]);
}

}  // namespace
}  // namespace umac_test
