// The scan table: entries by transmitter and SSID, hidden SSIDs, the
// stored frames of both subtypes with the WPS element carried over, the
// RSSI average, references and flushes, the bound on the table, the
// listeners, and an own-BSS probe response reaching every vap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/umac/beacon_frames.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace umac_test {
namespace {

// This must equal the default transmitter of BeaconFrame, since the tests look entries up by it
// and associate() writes it as the BSSID of the vap's own BSS.
const uint8_t kTa[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};

// Drives the table through a narrow path: feed() turns a BeaconFrame into bytes and hands them to
// the table update, entries() walks the table to read back what was kept, and associate() decides
// whether the vap treats the transmitter as its home AP. Time moves by run_for_ms, so time stamps
// can be compared exactly.
class ScanTable : public BeaconRxTest {
protected:
    void SetUp() override
    {
        BeaconRxTest::SetUp();
        // An aged-out entry and a frame that was not received both read as time stamp 0, so the
        // clock has to be well past 0 before the first frame for a real stamp to differ from them.
        plat::run_for_ms(100000);   // time stamps far from 0
    }
    // The bytes stay in the member until the next feed(), so a test can overwrite them afterwards
    // and show that the entry holds its own copy. A null on means the fixture's vap; a null result
    // means the frame was refused.
    ieee80211_scan_entry* feed(const BeaconFrame& f, int rssi = 30, ieee80211_vap* on = nullptr)
    {
        frame = f.bytes();
        return ieee80211_scan_table_update(on ? on : vap, frame.data(), (uint32_t)frame.size(), f.subtype, rssi);
    }
    // Returning 0 lets the walk continue to the next entry. No reference is taken, so a collected
    // pointer is good only while the table keeps that entry.
    static int collect(void* arg, ieee80211_scan_entry* se)
    {
        ((std::vector<ieee80211_scan_entry*>*)arg)->push_back(se);
        return 0;
    }
    std::vector<ieee80211_scan_entry*> entries(ieee80211_vap* of = nullptr)
    {
        std::vector<ieee80211_scan_entry*> v;
        wlan_scan_table_iterate(of ? of : vap, collect, &v);
        return v;
    }
    // Narrowed to 32 bits to match the width of the entry's time stamps.
    uint32_t now() const { return (uint32_t)plat::now_ms(); }
    // Makes the vap associated with the BSS of the SSID (its BSS node).
    void associate(const char* ssid)
    {
        ieee80211_node* bss = give_bss_node(vap);
        memcpy(bss->ni_bssid, kTa, 6);
        bss->ni_esslen = (uint8_t)strlen(ssid);
        memcpy(bss->ni_essid, ssid, bss->ni_esslen);
    }

    std::vector<uint8_t> frame;
};

TEST_F(ScanTable, FirstFrameCreatesAnEntryWithAPrivateCopy)
{
    BeaconFrame f = BeaconFrame::basic("kel");
    // Element 5 is the TIM with count 0 and period 3, read back as se_dtimperiod 3; element 42 is
    // the ERP information with value 4.
    f.ie(5, {0, 3, 0, 0}).ie(42, {4});
    ieee80211_scan_entry* se = feed(f, 40);
    ASSERT_NE(nullptr, se);
    // The single reference is the table's own; feed() returns the entry without adding one for the
    // caller.
    EXPECT_EQ(1, ieee80211_scan_entry_reference_count(se));
    EXPECT_TRUE(ieee80211_addr_eq(kTa, ieee80211_scan_entry_macaddr(se)));
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    ASSERT_EQ(3, len);
    EXPECT_EQ(0, memcmp("kel", ssid, 3));
    EXPECT_EQ(ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B), ieee80211_scan_entry_channel(se))
        << "the current channel in the 11b BSS's variant";
    EXPECT_EQ(4, ieee80211_scan_entry_erp(se));
    EXPECT_EQ(3, se->se_dtimperiod);
    EXPECT_EQ(0x80u, se->se_subtype);
    EXPECT_EQ(now(), se->se_timestamp);
    EXPECT_EQ(40, ieee80211_scan_entry_rssi(se));
    // element pointers lead into the entry's own copy, not the frame
    const std::vector<uint8_t> body = f.body();
    ASSERT_EQ(body.size(), ieee80211_scan_entry_beacon_buf_len(se));
    EXPECT_EQ(0, memcmp(body.data(), ieee80211_scan_entry_beacon_buf(se), body.size()));
    const uint8_t* rates = ieee80211_scan_entry_rates_ie(se);
    EXPECT_GE(rates, se->se_beacon_data);
    EXPECT_LT(rates, se->se_beacon_data + se->se_beacon_len);
    // Wiping the received bytes must not disturb the entry. After the id and length bytes,
    // rates[2] is the first rate: 0x82 is 1 Mbit/s (2 units of 500 kbit/s) with the basic-rate bit
    // 0x80.
    std::fill(frame.begin(), frame.end(), 0);
    EXPECT_EQ(0x82, rates[2]);
    // The elements start after 12 fixed bytes: 8 of time stamp, 2 of beacon interval and 2 of
    // capabilities.
    EXPECT_EQ(ieee80211_scan_entry_beacon_buf(se) + 12, ieee80211_scan_entry_ie_data(se));
}

TEST_F(ScanTable, RefusedFramesLeaveNoEntry)
{
    BeaconFrame bad = BeaconFrame::basic();
    bad.intval = 9;
    EXPECT_EQ(nullptr, feed(bad));
    frame = BeaconFrame::basic().bytes();
    // A management header takes 24 bytes, so a length of 23 is one short even though the buffer
    // itself holds a whole frame.
    EXPECT_EQ(nullptr, ieee80211_scan_table_update(vap, frame.data(), 23, 0x80, 30)) << "no room for the header";
    BeaconFrame p2p_hidden;
    // The empty SSID alone would not cause a refusal, as other tests here record hidden beacons;
    // it is the P2P vendor element beside it that does.
    p2p_hidden.ie(0, {}).ie(1, {0x82}).ie(221, {0x50, 0x6F, 0x9A, 9, 0});
    EXPECT_EQ(nullptr, feed(p2p_hidden)) << "P2P without an SSID";
    // With this flag the channel comes from the frame's element 3, here 11, instead of the radio's
    // current channel. Clearing the active map then leaves channel 11 unusable.
    ic()->ic_chan_from_frame = 1;
    BeaconFrame elsewhere = BeaconFrame::basic();
    elsewhere.ie(3, {11});
    memset(ic()->ic_chan_active, 0, sizeof(ic()->ic_chan_active));
    EXPECT_EQ(nullptr, feed(elsewhere)) << "an advertised channel that is not active";
    EXPECT_TRUE(entries().empty());
}

TEST_F(ScanTable, TwoSsidsFromOneTransmitterAreTwoEntries)
{
    ieee80211_scan_entry* a = feed(BeaconFrame::basic("alpha"));
    ieee80211_scan_entry* b = feed(BeaconFrame::basic("beta"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(2u, entries().size());
    EXPECT_EQ(a, feed(BeaconFrame::basic("alpha"))) << "the same SSID updates its entry";
    std::vector<ieee80211_scan_entry*> same_mac;
    // This walk matches the address alone, so both SSIDs of the transmitter come back.
    wlan_scan_table_iterate_macaddr(vap, kTa, collect, &same_mac);
    EXPECT_EQ(2u, same_mac.size());
}

TEST_F(ScanTable, HiddenBeaconRefreshesAHomeApEntryButNotItsElements)
{
    BeaconFrame named = BeaconFrame::basic("kel");
    named.ie(7, {'D', 'E', ' '});
    ieee80211_scan_entry* se = feed(named, 30);
    ASSERT_NE(nullptr, se);
    const uint32_t first = se->se_timestamp;
    BeaconFrame hidden;
    hidden.ie(0, {0, 0, 0}).ie(1, {0x82});   // SSID of zero bytes: hidden

    // The first hidden beacon arrives while the vap has no matching BSS, so it must create its own
    // entry and leave the named one at its old time stamp.
    plat::run_for_ms(1000);
    ieee80211_scan_entry* h = feed(hidden, 30);
    ASSERT_NE(nullptr, h);
    EXPECT_NE(se, h) << "a hidden entry of its own";
    EXPECT_EQ(first, se->se_timestamp) << "not the home AP: untouched";
    EXPECT_EQ(2u, entries().size());

    // Now the same hidden beacon also counts for the named entry: its time stamp jumps from first
    // to first + 2000, while the country element, which the hidden beacon lacks, must survive.
    associate("kel");
    plat::run_for_ms(1000);
    EXPECT_EQ(h, feed(hidden, 30)) << "the hidden entry is updated";
    EXPECT_EQ(2u, entries().size());
    EXPECT_EQ(now(), se->se_timestamp) << "home AP: time stamps refreshed";
    EXPECT_EQ(now(), se->se_rssi_timestamp);
    EXPECT_NE(nullptr, ieee80211_scan_entry_country_ie(se)) << "its elements stay";
    uint8_t len = 0;
    ieee80211_scan_entry_ssid(se, &len);
    EXPECT_EQ(3, len);
}

TEST_F(ScanTable, HiddenBeaconOnAnotherChannelAgesTheEntryOutUnlessHomeAp)
{
    ic()->ic_chan_from_frame = 1;
    ieee80211_scan_entry* se = feed(BeaconFrame::basic("kel"));
    ASSERT_NE(nullptr, se);
    BeaconFrame moved;
    moved.ie(0, {}).ie(1, {0x82}).ie(3, {11});   // same transmitter and BSSID, hidden, channel 11
    // The map has one bit per channel number: 11 >> 3 is byte 1 and 11 & 7 is bit 3. Without it
    // the moved beacon would be refused for naming an inactive channel.
    ic()->ic_chan_active[11 >> 3] |= 1u << (11 & 7);
    associate("kel");
    ASSERT_NE(nullptr, feed(moved));
    EXPECT_NE(0u, se->se_timestamp) << "home AP: not aged out";
    // The same frame is fed before and after this point, so the lost association is what turns
    // keeping the named entry into ageing it out.
    ieee80211_node_vap_detach(vap);   // no longer associated
    plat::quiesce();
    ASSERT_NE(nullptr, feed(moved));
    EXPECT_EQ(0u, se->se_timestamp) << "aged out";
    EXPECT_EQ(0u, se->se_alt_timestamp);
    EXPECT_EQ(2u, entries().size()) << "aged entries stay until a flush";
}

TEST_F(ScanTable, BeaconLeavesAStoredProbeResponseUnlessAllowed)
{
    BeaconFrame resp = BeaconFrame::basic();
    resp.subtype = 0x50;
    resp.ie(7, {'J', 'P', ' '});
    ieee80211_scan_entry* se = feed(resp);
    ASSERT_NE(nullptr, se);
    // The beacon that follows refreshes time and signal strength but not the stored elements, so
    // the response's country element stays readable.
    plat::run_for_ms(500);
    BeaconFrame beacon = BeaconFrame::basic();
    beacon.intval = 200;
    EXPECT_EQ(se, feed(beacon, 35));
    EXPECT_EQ(now(), se->se_timestamp);
    EXPECT_EQ(35, se->se_rssi);
    EXPECT_EQ(0x50u, se->se_subtype) << "the probe response stays stored";
    EXPECT_NE(nullptr, ieee80211_scan_entry_country_ie(se));

    // With the flag set the same beacon replaces the stored frame, and the country element goes
    // with it because the beacon carries none.
    ic()->ic_flags_ext |= IEEE80211_FEXT_BEACON_OVER_PROBERESP;
    EXPECT_EQ(se, feed(beacon, 35));
    EXPECT_EQ(0x80u, se->se_subtype);
    EXPECT_EQ(nullptr, ieee80211_scan_entry_country_ie(se));
}

TEST_F(ScanTable, ProbeResponseAfterBeaconSwapsFramesAndCarriesTheWpsElement)
{
    BeaconFrame beacon = BeaconFrame::basic();
    // The payload is 6 bytes, so with id and length the element takes 8, which is the growth
    // checked after the response arrives.
    beacon.ie(221, {0x00, 0x50, 0xF2, 4, 0x10, 0x4A});   // WPS, longer than 4
    ieee80211_scan_entry* se = feed(beacon);
    ASSERT_NE(nullptr, se);
    // Saved before the probe response, because that frame takes over the main fields and moves the
    // beacon to the alternate ones.
    const uint16_t beacon_ies = se->se_frame_ie_len;
    const uint32_t beacon_time = se->se_timestamp;

    plat::run_for_ms(300);
    BeaconFrame resp = BeaconFrame::basic();
    resp.subtype = 0x50;
    resp.ie(7, {'D', 'E', ' '});
    ASSERT_EQ(se, feed(resp));
    EXPECT_EQ(0x50u, se->se_subtype);
    const uint16_t resp_ies = (uint16_t)(resp.body().size() - 12);
    // se_frame_ie_len counts the elements the frame itself carried, while se_ie_len also includes
    // what was carried over from the other subtype.
    EXPECT_EQ(resp_ies, se->se_frame_ie_len);
    EXPECT_EQ(resp_ies + 8, se->se_ie_len) << "the beacon's WPS element appended";
    EXPECT_EQ(0, memcmp(se->se_ie_data + resp_ies, "\xDD\x06\x00\x50\xF2\x04\x10\x4A", 8));
    EXPECT_EQ(beacon_time, se->se_alt_timestamp);
    EXPECT_EQ(ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B), se->se_alt_chan);

    uint16_t len = 0;
    EXPECT_EQ(0, ieee80211_scan_specific_frame_ie_len(se, 0x80, &len));
    EXPECT_EQ(beacon_ies, len) << "the beacon is the alternate frame";
    EXPECT_EQ(0, ieee80211_scan_specific_frame_ie_len(se, 0x50, &len));
    EXPECT_EQ(resp_ies, len);
    // Just the two stored subtypes can be asked for; 0x40 is refused and the length is cleared, so
    // a stale value cannot be taken for a result.
    EXPECT_EQ((int32_t)0xC000000D, ieee80211_scan_specific_frame_ie_len(se, 0x40, &len));
    EXPECT_EQ(0, len);
    uint8_t small[4];
    len = sizeof(small);
    // The length is capacity on the way in and bytes written on the way out. The WPS element alone
    // is 8 bytes, so 4 are too few, and the refusal returns 0 instead of the needed size.
    EXPECT_EQ(0x3FFFFFF3, ieee80211_scan_specific_frame_copy_ie_data(se, 0x80, small, &len));
    EXPECT_EQ(0, len);
    std::vector<uint8_t> out(64);
    len = (uint16_t)out.size();
    EXPECT_EQ(0, ieee80211_scan_specific_frame_copy_ie_data(se, 0x80, out.data(), &len));
    ASSERT_EQ(beacon_ies, len);
    EXPECT_EQ(0, memcmp(out.data(), beacon.body().data() + 12, len));
}

TEST_F(ScanTable, ProbeResponseNeverSeenReadsEmpty)
{
    ieee80211_scan_entry* se = feed(BeaconFrame::basic());
    ASSERT_NE(nullptr, se);
    // Starting from 7 shows that 0 is really written. A missing frame is a success with nothing in
    // it, not an error.
    uint16_t len = 7;
    EXPECT_EQ(0, ieee80211_scan_specific_frame_ie_len(se, 0x50, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(0u, ieee80211_scan_entry_specific_frame_timestamp(se, 0x50));
}

TEST_F(ScanTable, RssiAverageSkipsWeakSamplesAndRestartsAfterSilence)
{
    ieee80211_scan_entry* se = feed(BeaconFrame::basic(), 40);
    ASSERT_NE(nullptr, se);
    // The average is kept in 1/128 steps, so the first sample of 40 is stored as 5120.
    EXPECT_EQ(40u * 128, se->se_avgrssi);
    plat::run_for_ms(100);
    feed(BeaconFrame::basic(), 48);
    // A new sample weighs one eighth: (6144 + 7 * 5120) / 8 = 5248, which is 41 in whole units.
    EXPECT_EQ((48u * 128 + 7 * 40u * 128) / 8, se->se_avgrssi);
    const uint32_t avg = se->se_avgrssi;
    plat::run_for_ms(100);
    // The sample is left out of the average, yet the raw value and its time are still recorded, so
    // the silence measured next starts here.
    feed(BeaconFrame::basic(), -21);
    EXPECT_EQ(avg, se->se_avgrssi) << "a sample below -20 leaves the average";
    EXPECT_EQ((uint8_t)-21, se->se_rssi);
    EXPECT_EQ(now(), se->se_rssi_timestamp);
    plat::run_for_ms(5001);
    feed(BeaconFrame::basic(), 10);
    EXPECT_EQ(10u * 128, se->se_avgrssi) << "over 5000 ms: restart at the sample";

    // Reading rounds to the nearest whole unit: 2752 / 128 is 21.5 and gives 22, one step less
    // gives 21. The marker for no average reads as 0.
    se->se_avgrssi = 21 * 128 + 64;
    EXPECT_EQ(22, ieee80211_scan_entry_rssi(se));
    se->se_avgrssi = 21 * 128 + 63;
    EXPECT_EQ(21, ieee80211_scan_entry_rssi(se));
    se->se_avgrssi = IEEE80211_SCAN_AVGRSSI_NONE;
    EXPECT_EQ(0, ieee80211_scan_entry_rssi(se));
}

TEST_F(ScanTable, ReferencesStopAt255And0)
{
    ieee80211_scan_entry* se = feed(BeaconFrame::basic());
    ASSERT_NE(nullptr, se);
    // Starting from 1, the count reaches 255 after 254 increments and must hold there instead of
    // wrapping to 0; the decrements likewise stop at 0.
    for (int i = 0; i < 300; i++)
        wlan_scan_entry_reference_inc(se, __func__, __LINE__);
    EXPECT_EQ(255, ieee80211_scan_entry_reference_count(se));
    for (int i = 0; i < 300; i++)
        wlan_scan_entry_reference_dec(se, __func__, __LINE__);
    EXPECT_EQ(0, ieee80211_scan_entry_reference_count(se));
    wlan_scan_entry_reference_inc(se, __func__, __LINE__);   // the table's again, for the teardown
}

TEST_F(ScanTable, FlushKeepsReferencedEntries)
{
    ieee80211_scan_entry* held = feed(BeaconFrame::basic("held"));
    ieee80211_scan_entry* free = feed(BeaconFrame::basic("free"));
    ASSERT_NE(nullptr, held);
    ASSERT_NE(nullptr, free);
    // The result is the new count: the table's reference plus this one. An entry with just the
    // table's reference is what a flush removes.
    EXPECT_EQ(2, wlan_scan_entry_reference_inc(held, __func__, __LINE__));
    wlan_scan_table_flush(vap);
    std::vector<ieee80211_scan_entry*> left = entries();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(held, left[0]);
    EXPECT_EQ(2, ieee80211_scan_entry_reference_count(held)) << "count restored";
    EXPECT_EQ(1, wlan_scan_entry_reference_dec(held, __func__, __LINE__));
    wlan_scan_table_flush(vap);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ScanTable, OwnBssProbeResponseReachesEveryVap)
{
    ieee80211_vap* other = create_vap(IEEE80211_M_STA);
    associate("kel");
    BeaconFrame resp = BeaconFrame::basic("kel");
    resp.subtype = 0x50;
    ASSERT_NE(nullptr, feed(resp));
    EXPECT_EQ(1u, entries(vap).size());
    EXPECT_EQ(1u, entries(other).size());
    BeaconFrame foreign = BeaconFrame::basic("else");
    foreign.subtype = 0x50;
    // Both addresses change so that the response belongs neither to the associated BSS nor to its
    // transmitter.
    foreign.bssid[5] = 0x77;
    foreign.ta[5] = 0x77;
    ASSERT_NE(nullptr, feed(foreign));
    EXPECT_EQ(2u, entries(vap).size());
    EXPECT_EQ(1u, entries(other).size()) << "another BSS: this vap's table only";
}

TEST_F(ScanTable, FullTableReplacesTheLeastRecentlyHeardUnheldEntry)
{
    std::vector<ieee80211_scan_entry*> made;
    for (int i = 0; i < IEEE80211_SCAN_TABLE_MAX; i++) {
        BeaconFrame f = BeaconFrame::basic();
        // The index is spread over the last two address bytes, for example 257 becomes 01 01, so
        // no two frames share an entry. The 1 ms step below gives each its own age.
        f.ta[4] = (uint8_t)(i >> 8);
        f.ta[5] = (uint8_t)i;
        made.push_back(feed(f));
        ASSERT_NE(nullptr, made.back());
        plat::run_for_ms(1);
    }
    wlan_scan_entry_reference_inc(made[0], __func__, __LINE__);   // the oldest is held
    BeaconFrame newcomer = BeaconFrame::basic();
    // The loop leaves byte 3 alone, so this address cannot match an entry already made.
    newcomer.ta[3] = 0x99;
    ieee80211_scan_entry* n = feed(newcomer);
    ASSERT_NE(nullptr, n);
    std::vector<ieee80211_scan_entry*> now_in = entries();
    EXPECT_EQ((size_t)IEEE80211_SCAN_TABLE_MAX, now_in.size());
    EXPECT_NE(now_in.end(), std::find(now_in.begin(), now_in.end(), made[0])) << "held: kept";
    EXPECT_EQ(now_in.end(), std::find(now_in.begin(), now_in.end(), made[1])) << "next oldest: replaced";

    // The oldest entry already has its extra reference; after this loop none is left with the
    // table's alone, and so nothing can be replaced.
    for (ieee80211_scan_entry* se : now_in)
        if (se != made[0])
            wlan_scan_entry_reference_inc(se, __func__, __LINE__);
    BeaconFrame late = BeaconFrame::basic();
    late.ta[3] = 0x98;
    EXPECT_EQ(nullptr, feed(late)) << "every entry held: not recorded";
    // Takes back one extra reference from each entry, so all return to the table's own before
    // teardown.
    for (ieee80211_scan_entry* se : entries())
        wlan_scan_entry_reference_dec(se, __func__, __LINE__);
}

struct ListenerLog {
    std::vector<std::pair<ieee80211_scan_entry*, int>> calls;
};

TEST_F(ScanTable, ListenersHearEveryUpdateWithTheCreatedFlag)
{
    static ListenerLog log;
    // The log is static and would otherwise keep the calls of an earlier run of this test in the
    // same process.
    log.calls.clear();
    static const ieee80211_vap_misc_handler_table table = [] {
        ieee80211_vap_misc_handler_table t{};
        t.misc_scan_entry_update = [](void* ctx, ieee80211_scan_entry* se, int created, wlan_if_t) {
            ((ListenerLog*)ctx)->calls.emplace_back(se, created);
        };
        return t;
    }();
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(vap, &log, &table));
    ieee80211_scan_entry* se = feed(BeaconFrame::basic());
    feed(BeaconFrame::basic());
    ASSERT_EQ(2u, log.calls.size());
    EXPECT_EQ(std::make_pair(se, 1), log.calls[0]);
    EXPECT_EQ(std::make_pair(se, 0), log.calls[1]);
    ieee80211_vap_unregister_misc_handler(vap, &log, &table);
}

TEST_F(ScanTable, CopiesReportTheLengthAndRefuseSmallBuffers)
{
    ieee80211_scan_entry* se = feed(BeaconFrame::basic());
    ASSERT_NE(nullptr, se);
    uint16_t len = 0;
    // A null buffer asks for the length without copying.
    EXPECT_EQ(0, wlan_scan_entry_copy_ie_data(se, nullptr, &len));
    EXPECT_EQ(se->se_ie_len, len);
    uint8_t small[2];
    len = sizeof(small);
    EXPECT_EQ(0x3FFFFFF3, wlan_scan_entry_copy_ie_data(se, small, &len));
    EXPECT_EQ(0, len);
    // On refusal this call leaves the length at 2, unlike the element copy, which sets it to 0;
    // the needed size comes from the separate length query.
    uint32_t body_len = sizeof(small);
    EXPECT_EQ(0x3FFFFFF3, wlan_scan_entry_copy_beacon_buf(se, small, &body_len));
    EXPECT_EQ(sizeof(small), body_len) << "the body copy leaves the length";
    EXPECT_EQ(se->se_beacon_len, wlan_scan_entry_beacon_buf_len(se));
    // The frame has no country element, so the call fails and cc must not be read.
    char cc[4];
    EXPECT_EQ(0x3FFFFF66, wlan_scan_entry_country_code(se, cc));
}

}  // namespace
}  // namespace umac_test
