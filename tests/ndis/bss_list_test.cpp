// The station's read side: the BSS list the operating system enumerates
// (sizes, ages, fields, the private flag), the RSSI-to-quality mappings,
// the BSS node's rates, RSSI and snapped link speed, the port's link
// speeds, and the companions' TSPEC requests.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Fields are read at raw byte offsets of a vector, which may be unaligned for a ULONG, so the
// value is copied out and comes in the host's byte order.
ULONG u32(const uint8_t* p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

class BssListTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // The recording device layer leaves the channel numbers to us.
        auto* ic = (ieee80211_radio*)port_->DeviceHandle;
        // Each channel's number is derived from its frequency and flags. This needs the port, so
        // it comes after the base SetUp.
        for (int32_t i = 0; i < ic->ic_nchans; i++)
            ic->ic_channels[i].ic_ieee =
                (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
        // age() subtracts up to 80000 ms from the clock and one test sets the last full scan 10000
        // ms back. With 200000 ms already run, neither subtraction falls below zero and wraps.
        plat::run_for_ms(200000);   // time stamps far from 0
    }
    void TearDown() override
    {
        // The table belongs to the port's vap, so it is emptied before the base class takes the
        // fixture down. Entry pointers a test got from hear() are dead from here on.
        wlan_scan_table_flush(port_->Vap);
        OidTest::TearDown();
    }
    // The method OID through the dispatch, as NDIS sends it.
    NDIS_STATUS enumerate(std::vector<uint8_t>& b, ULONG output, ULONG* written, ULONG* needed)
    {
        ULONG read = 0;
        // The room told to the handler is the output argument, not the size of the vector. A test
        // can thus offer less than it allocated and look at the bytes behind the limit.
        return MpMethodEnumBssList(port_, b.data(), 0, output, written, &read, needed);
    }
    // Sets the scanner's record directly and no scan is run. The listing measures the age of
    // entries against this time.
    void last_full_scan_at(uint64_t ms) { port_->Vap->iv_ic->ic_scanner->ss_last_full_scan_time = ms; }
    // Two beacons of one size at RSSI 30, their BSSIDs ending in 1 and 2.
    void hear_two(ieee80211_scan_entry** first, ieee80211_scan_entry** second)
    {
        // The beacons differ in the last BSSID byte alone, so they make separate entries of equal
        // size, and the size of one serves for both. Either pointer may come back null, which the
        // caller has to check.
        Beacon one, two;
        one.bssid[5] = 1;
        two.bssid[5] = 2;
        *first = hear(port_->Vap, one, 30);
        *second = hear(port_->Vap, two, 30);
    }
    // Expected lengths are built from the element bytes the table really stored, not from the
    // beacon, so they hold whatever elements a test adds.
    ULONG entry_size(ieee80211_scan_entry* se) { return STA_BSS_ENTRY_FIXED + ieee80211_scan_entry_ie_data_len(se); }
};

TEST_F(BssListTest, ShortBuffersAreAnsweredWithTheSizeNeeded)
{
    // The 0xEE filling shows which bytes were left alone, and the 9s show that both counts are set
    // by the call even when it fails.
    std::vector<uint8_t> b(64, 0xEE);
    ULONG written = 9, needed = 9;
    // One byte less than the 12-byte header: not even the header is written. The size asked for is
    // 16 although the table is still empty.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, enumerate(b, 11, &written, &needed));
    EXPECT_EQ(16u, needed);
    EXPECT_EQ(0u, written);

    ieee80211_scan_entry* se = hear(port_->Vap, Beacon{}, 30);
    ASSERT_NE(nullptr, se);
    // The header fits exactly, so it is written although the call reports an overflow. Its field
    // at offset 4 stays 0 because no entry was placed, while the one at offset 8 holds the size of
    // the entry that found no room.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, enumerate(b, 12, &written, &needed));
    EXPECT_EQ(12u, written) << "the header only";
    EXPECT_EQ(12u + entry_size(se), needed) << "the entry counted";
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(16, b[2]);
    EXPECT_EQ(0u, u32(&b[4]));
    EXPECT_EQ(entry_size(se), u32(&b[8]));
    EXPECT_EQ(0xEE, b[12]) << "nothing written past the header";
}

TEST_F(BssListTest, EntriesOlderThanAMinuteBeforeTheLastFullScanAreLeftOut)
{
    ieee80211_scan_entry *a = nullptr, *r = nullptr;
    hear_two(&a, &r);
    ASSERT_TRUE(a && r);
    // The last full scan 10 s ago; one entry last heard 70 s before it, one
    // 59 s (older than a minute now: listed for the scan's sake).
    last_full_scan_at(plat::now_ms() - 10000);
    // Ages count from now, so the scan's 10000 ms come off: 80000 - 10000 = 70000 is over the
    // minute and left out, 69000 - 10000 = 59000 is under it and listed.
    age(a, 80000);
    age(r, 69000);
    std::vector<uint8_t> b(4096, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(12u + entry_size(r), written);
    EXPECT_EQ(written, needed);
    // Both entries have the same size, so the length alone cannot tell which one was kept; the
    // BSSID at offset 16 of the first entry does.
    EXPECT_EQ(0, std::memcmp(&b[12 + 16], ieee80211_scan_entry_bssid(r), 6));
}

TEST_F(BssListTest, ThePrivateBssListFlagListsNothing)
{
    ASSERT_NE(nullptr, hear(port_->Vap, Beacon{}, 30));
    // Raised only after the beacon is in the table, so the empty list is the flag's doing. The
    // call still succeeds, and the hidden entry is not counted in the size needed.
    port_->PrivateBssListFlag = 1;
    std::vector<uint8_t> b(1024, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(12u, written);
    EXPECT_EQ(12u, needed);
    port_->PrivateBssListFlag = 0;
}

TEST_F(BssListTest, AnEntryHasItsFieldsAtTheirOffsetsAndItsElementsWithinTheBuffer)
{
    Beacon bcn;
    // Capabilities and interval differ from the Beacon defaults, and the two bytes of 0x0411
    // differ from each other, so neither a default nor swapped bytes would pass.
    bcn.capinfo = 0x0411;
    bcn.intval = 200;
    bcn.country("DE");
    ieee80211_scan_entry* se = hear(port_->Vap, bcn, 30);
    ASSERT_NE(nullptr, se);
    const ULONG size = entry_size(se);
    // Exactly room for the entry, and a guard after it.
    std::vector<uint8_t> b(12 + size + 4, 0xEE);
    ULONG written = 0, needed = 0;
    // The length passed ends where the entry ends. The four guard bytes exist in the vector but
    // lie outside the room the handler was told of.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, 12 + size, &written, &needed));
    ASSERT_EQ(12u + size, written);
    const uint8_t* e = &b[12];
    EXPECT_EQ(MpGetPhyIdForMode(a_, (ULONG)ieee80211_chan_phymode(ieee80211_scan_entry_channel(se))), u32(e + 0));
    EXPECT_EQ((ULONG)ieee80211_scan_entry_channel(se)->ic_freq, u32(e + 4));
    EXPECT_EQ(0, std::memcmp(e + 16, bcn.bssid, 6));
    EXPECT_EQ(1u, u32(e + 24)) << "infrastructure";
    // The RSSI counts from a noise floor of -95 dBm, so 30 gives -65, compared here as its
    // unsigned 32-bit pattern.
    EXPECT_EQ((ULONG)(-95 + 30), u32(e + 28));
    EXPECT_EQ(70u, u32(e + 32)) << "2 x 30 + 10";
    EXPECT_EQ(1, e[36]);
    EXPECT_EQ(200, e[38] | e[39] << 8);
    EXPECT_EQ(0, std::memcmp(e + 40, ieee80211_scan_entry_tsf(se), 8));
    EXPECT_EQ(0x0411, e[56] | e[57] << 8);
    EXPECT_EQ((ULONG)ieee80211_scan_entry_ie_data_len(se), u32(e + 60));
    EXPECT_EQ(0, std::memcmp(e + 64, ieee80211_scan_entry_ie_data(se), ieee80211_scan_entry_ie_data_len(se)));
    EXPECT_EQ(0xEE, b[12 + size]) << "nothing past the room";
}

// The configured size limit: an entry is listed only while the bytes
// counted so far plus its own stay below the limit.
struct SizeLimitCase {
    const char* desc;
    int limit_in_entries;   // limit = this x entry size + extra; 0 with extra 0: none
    int extra;
    // How many of the two beacons heard are expected in the list.
    ULONG listed;
};
class BssSizeLimit : public BssListTest, public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(BssSizeLimit, ListsEntriesWhileTheTotalStaysBelowTheLimit)
{
    const SizeLimitCase& c = GetParam();
    ieee80211_scan_entry *a = nullptr, *r = nullptr;
    hear_two(&a, &r);
    ASSERT_TRUE(a && r);
    const ULONG size = entry_size(a);
    // The limit can only be worked out here, because the entry size is known once the beacons are
    // in the table.
    StaOf(port_)->Config.BssListSizeLimit = (ULONG)(c.limit_in_entries * (int)size + c.extra);
    std::vector<uint8_t> b(4096, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    StaOf(port_)->Config.BssListSizeLimit = 0;
    EXPECT_EQ(12u + c.listed * size, written);
    EXPECT_EQ(written, needed) << "an entry over the limit is not counted either";
}
// With two entries of size s and a limit of 2s, the first is listed as s is below 2s, but the
// second would reach 2s and is left out. At 2s + 1 both fit, which also shows that the 12 header
// bytes are not counted. At a limit of s the first entry already reaches it and nothing is listed.
INSTANTIATE_TEST_SUITE_P(Table, BssSizeLimit,
                         ::testing::Values(SizeLimitCase{"none", 0, 0, 2}, SizeLimitCase{"one byte over two", 2, 1, 2},
                                           SizeLimitCase{"exactly two", 2, 0, 1},
                                           SizeLimitCase{"exactly one", 1, 0, 0}),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& i) { return std::to_string(i.index); });

TEST_F(BssListTest, TheScanTimeStampSwitchDatesEveryEntryATenthOfASecondAfterTheScanBegan)
{
    ieee80211_scan_entry *a = nullptr, *r = nullptr;
    hear_two(&a, &r);
    ASSERT_TRUE(a && r);
    // Gives the entries different ages, so that equal stamps can only come from the switch.
    age(a, 5000);
    const ULONG size = entry_size(a);
    // The host time stamp is the 8 bytes at offset 48 of the entry that starts at the given
    // position.
    auto host_time = [](const std::vector<uint8_t>& b, ULONG at) {
        ULONGLONG v = 0;
        std::memcpy(&v, &b[at + 48], 8);
        return v;
    };
    ieee80211_scanner* ss = port_->Vap->iv_ic->ic_scanner;
    ss->ss_start_systime = 0x01D0000012345678ull;
    StaOf(port_)->Config.ScanTimeStamp = 1;
    std::vector<uint8_t> b(4096, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    ASSERT_EQ(12u + 2 * size, written);
    EXPECT_EQ(0x01D0000012345678ull + 1000000, host_time(b, 12)) << "0.1 s in 100 ns units";
    EXPECT_EQ(0x01D0000012345678ull + 1000000, host_time(b, 12 + size)) << "whatever the entry's age";
    StaOf(port_)->Config.ScanTimeStamp = 0;
    // Cleared so that no stamp of the first listing can be taken for one of the second.
    b.assign(4096, 0);
    LARGE_INTEGER now;
    // Read before the second listing as the latest time either stamp may show, since both beacons
    // were heard earlier.
    NdisGetCurrentSystemTime(&now);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    const ULONGLONG t0 = host_time(b, 12), t1 = host_time(b, 12 + size);
    // The order of the entries is not assumed, hence the absolute difference. 5000 ms at 10000
    // units of 100 ns each make 50000000.
    EXPECT_EQ(5000 * 10000ull, (t0 > t1 ? t0 - t1 : t1 - t0)) << "switched off: each entry's own age";
    EXPECT_LE(std::max(t0, t1), (ULONGLONG)now.QuadPart);
    ss->ss_start_systime = 0;
}

// Signal above the noise floor, offset in dB and the dBm expected in the entry. Two suites share
// it: one puts the offset straight into the station, the other sends it through the registry.
struct RssiCase {
    int rssi;
    LONG adjust;
    LONG dbm;
};
class BssRssi : public BssListTest, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(BssRssi, TheSignalIsClampedToItsRange)
{
    const RssiCase& c = GetParam();
    // Set in the station itself, past the limit that applies to registry values, so only the final
    // clamp is tested.
    StaOf(port_)->RssiAdjust = c.adjust;
    ASSERT_NE(nullptr, hear(port_->Vap, Beacon{}, c.rssi));
    std::vector<uint8_t> b(1024, 0);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(c.dbm, (LONG)u32(&b[12 + 28]));
    StaOf(port_)->RssiAdjust = 0;
}
// The sum is rssi - 95 + adjust, held between -200 and -10: 100 - 95 = 5 becomes -10, 20 - 95 -
// 200 = -275 becomes -200, and 30 - 95 + 5 = -60 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Table, BssRssi,
                         ::testing::Values(RssiCase{30, 0, -65}, RssiCase{100, 0, -10}, RssiCase{20, -200, -200},
                                           RssiCase{30, 5, -60}));

// The adjustment the registry gives is a signed offset in 32 bits: one
// near either end of them is held to 255 dB, the signal then clamped as any.
class RegistryRssiAdjust : public BssListTest, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(RegistryRssiAdjust, IsHeldToAByteOfDecibels)
{
    const RssiCase& c = GetParam();
    // Storing the value does not reach the station by itself; StaResetDefaults takes it over, so
    // the order of these two calls matters, here and in the clean-up below.
    MpStoreInteger(MpGetRegistryGroup(a_, 2) + MP_G2_RSSI_ADJUST, 4, (ULONG)c.adjust);
    StaResetDefaults(port_);
    ASSERT_NE(nullptr, hear(port_->Vap, Beacon{}, c.rssi));
    std::vector<uint8_t> b(1024, 0);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, enumerate(b, (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(c.dbm, (LONG)u32(&b[12 + 28]));
    MpStoreInteger(MpGetRegistryGroup(a_, 2) + MP_G2_RSSI_ADJUST, 4, 0);
    StaResetDefaults(port_);
}
// 0x7FFFFFFF is held to 255: 30 - 95 + 255 = 190, clamped to -10. 0x80000001 is -2147483647, held
// to -255: -65 - 255 = -320, clamped to -200. Without the hold, -65 - 2147483647 would not fit in
// 32 bits.
INSTANTIATE_TEST_SUITE_P(Table, RegistryRssiAdjust,
                         ::testing::Values(RssiCase{30, 5, -60}, RssiCase{30, 0x7FFFFFFF, -10},
                                           RssiCase{30, (LONG)0x80000001, -200}));

TEST(LinkQuality, BothMappings)
{
    // The rows sit around the steps. The normal ones follow 2r + 10 from 8 up and 2r + 4 below, so
    // 8 gives 26 but 7 gives 18. The alternate mapping jumps from 50 at 25 to 71 at 26. Both reach
    // 100 at 45 and 0 at -2.
    struct {
        LONG r;
        BOOLEAN alternate;
        ULONG quality;
    } cases[] = {{7, FALSE, 18}, {8, FALSE, 26}, {0, FALSE, 4},    {44, FALSE, 98}, {45, FALSE, 100},
                 {-1, FALSE, 2}, {-2, FALSE, 0}, {25, TRUE, 50},   {26, TRUE, 71},  {31, TRUE, 81},
                 {5, TRUE, 7},   {15, TRUE, 20}, {41, TRUE, 92},   {45, TRUE, 100}, {-2, TRUE, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.quality, StaLinkQualityOfRssi(c.r, c.alternate)) << c.r << (c.alternate ? " alternate" : "");
}

/* ---- the BSS node ----------------------------------------------------------------------------------------- */

TEST(LinkSpeedSnap, NearestRateOfTheNodesTable)
{
    // Rates are in kbit/s, and the HT capability bits select the table: 0x2 is 40 MHz, 0x20 and
    // 0x40 the short guard interval at 20 and 40 MHz. Nearest may mean up or down: 150000 goes to
    // 162000, 12000 away, not to 135000, 15000 away. Beyond the ends the last rate is taken, so
    // 500000 gives 450000 and a legacy 0 gives 2000.
    struct {
        BOOLEAN ht;
        USHORT htcap;
        ULONG rate;
        ULONG snapped;
    } cases[] = {
        {TRUE, 0, 64000, 65000},        {FALSE, 0, 0, 2000},           {TRUE, 0x42, 500000, 450000},
        {FALSE, 0, 1000, 2000},         {FALSE, 0, 5000, 5500},        {FALSE, 0, 54001, 54000},
        {TRUE, 0x20, 72000, 72200},     {TRUE, 0x2, 150000, 162000},   {FALSE, 0, 54000, 54000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.snapped, HwSnapLinkSpeed(c.ht, c.htcap, c.rate)) << c.rate;
}

TEST_F(BssListTest, TheNodesRatesAndRssiComeFromTheDevice)
{
    ieee80211_vap* vap = port_->Vap;
    // Keyed by the selector a getter passes to the device: 0 the rate that can be snapped, 1 the
    // receive average, 2 transmit, 3 receive. The values differ, so a getter using the wrong
    // selector is noticed.
    table().node_rates = {{0, 0}, {1, 11000}, {2, 24000}, {3, 36000}};
    vap->iv_link_speed_snap = 0;
    EXPECT_EQ(0u, HwGetNodeTxRateKbps(vap)) << "unsnapped";
    vap->iv_link_speed_snap = 1;
    EXPECT_EQ(2000u, HwGetNodeTxRateKbps(vap)) << "a legacy node's 0 snapped";
    // From here the HT table applies: 64000 snaps to 65000, where a legacy node would end at
    // 54000.
    vap->iv_bss->ni_flags |= IEEE80211_NODE_HT;
    vap->iv_bss->ni_htcap = 0;
    table().node_rates[0] = 64000;
    EXPECT_EQ(65000u, HwGetNodeTxRateKbps(vap));
    vap->iv_bss->ni_flags &= ~IEEE80211_NODE_HT;
    vap->iv_link_speed_snap = 0;
    EXPECT_EQ(24000u, HwGetNodeTxRate(vap));
    EXPECT_EQ(36000u, HwGetNodeRxRate(vap));
    EXPECT_EQ(11000u, HwGetNodeAvgRxRate(vap));

    table().node_rssi = -1;
    EXPECT_EQ(HW_NODE_RSSI_NONE, HwGetNodeRssi(vap)) << "no beacon average";
    EXPECT_EQ(-1, HwGetNodeRssiKind2(vap)) << "kind 2 as answered";
    // Answers given per selector take the place of the plain -1 above. The -5 shows that a
    // negative RSSI is a valid reading and is passed on.
    table().node_rssi_by_selector = {{8, 40}, {1, 33}, {2, -5}};
    EXPECT_EQ(40, HwGetNodeRssi(vap));
    EXPECT_EQ(33, HwGetNodeRssiKind1(vap->iv_bss));
    EXPECT_EQ(-5, HwGetNodeRssiKind2(vap));
    table().node_rates.clear();
    table().node_rssi_by_selector.clear();
}

TEST_F(BssListTest, LinkSpeedsInMbitOrBelowOneInKbitWithBit31)
{
    EXPECT_EQ(0u, Sta11GetRxLinkSpeed(port_)) << "no link";
    EXPECT_EQ(0x80000000u, PortGetRxLinkSpeed(port_)) << "0 kbit/s";
    // The state is set by hand, without a connection, because the speeds are reported only while
    // associated. Of the rates below, 500 is under 1000 and stays in kbit/s with bit 31 set, while
    // 54000 becomes 54.
    StaOf(port_)->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    table().node_rates = {{3, 500}, {2, 54000}};
    EXPECT_EQ(0x80000000u | 500, PortGetRxLinkSpeed(port_));
    EXPECT_EQ(54u, PortGetTxLinkSpeed(port_));
    StaOf(port_)->Conn.AssocState = 0;
    table().node_rates.clear();
}

/* ---- TSPEC --------------------------------------------------------------------------------------------- */

TEST_F(BssListTest, TspecRequestsNeedTheirRecordAndACurrentBss)
{
    std::vector<uint8_t> b(64, 1);
    ULONG read = 9, needed = 9;
    // The length is checked before the BSS: one byte short, each request gets
    // NDIS_STATUS_INVALID_LENGTH and the size needed, 58 here and 59 for the other, although there
    // is no BSS either.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, Sta11SendAddtsA(port_, b.data(), 57, &read, &needed));
    EXPECT_EQ(58u, needed);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, Sta11SendDeltsB(port_, b.data(), 58, &read, &needed));
    EXPECT_EQ(59u, needed);
    // No current BSS: refused, nothing sent.
    EXPECT_EQ(NDIS_STATUS_FAILURE, Sta11SendAddtsA(port_, b.data(), 58, &read, &needed));
    EXPECT_EQ(NDIS_STATUS_FAILURE, Sta11SendDeltsB(port_, b.data(), 59, &read, &needed));
    EXPECT_EQ(0u, read);
}

}  // namespace
}  // namespace ndis_test
