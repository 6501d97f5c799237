// The hardware object's statistics and identity for the companions' private
// queries (per-mode counters into the link statistics record, MAC MIB
// words, the hardware information record, the radio-switch word, the vap's
// entry list) and the station's status answers (the associated BSS's
// address record, the exchanges' counters).
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_status.h"
#include "ndis/kel_hw.h"
#include "ndis/kel_hw_object.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// These readers copy bytes instead of casting, so an offset need not be aligned. They do no bounds
// check: the caller must keep the offset plus the width within the vector.
uint64_t u64(const std::vector<UCHAR>& b, size_t off)
{
    uint64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
}
uint32_t u32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t u16(const std::vector<UCHAR>& b, size_t off)
{
    uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}

using HwStats = OidTest;

/* ---- the device's counters ------------------------------------------------------------------------------- */

// Per-mode counter -> its field in the link statistics record.
struct CounterField {
    uint32_t counter;
    size_t offset;
};
// The offsets do not follow counter order, so the pairs cannot be computed and must be kept in
// step with the record's layout by hand.
const CounterField kCounterFields[] = {{5, 96}, {6, 32}, {7, 24}, {9, 0}, {10, 168}, {11, 160}};

TEST_F(HwStats, TheSixModeCountersOfEveryModeAddIntoTheirFields)
{
    auto& modes = table().mode_stats;
    // For counter 5, mode 0 holds 1005 and mode 1 holds 2005. Reading a neighbouring counter or
    // skipping a mode therefore changes the sum.
    for (uint32_t m = 0; m < KEL_NUM_MODE_STATS; m++)
        for (uint32_t c = 0; c < KEL_MS_COUNT; c++)
            modes[m].counters[c] = (uint64_t)(m + 1) * 1000 + c;   // every counter distinct
    std::vector<UCHAR> record(HW_LINK_STATS_RECORD_SIZE, 0);
    const uint64_t already = 7;
    // Counter 9 lands at offset 0, where 7 is already stored, so that field must end as the sum
    // plus 7. An assignment in place of an addition would lose the 7.
    std::memcpy(record.data() + 0, &already, 8);   // the caller's vap counter is kept
    HwGetStatsRecord(a_->Hw, record.data());

    std::vector<bool> touched(HW_LINK_STATS_RECORD_SIZE, false);
    for (const CounterField& f : kCounterFields) {
        uint64_t sum = 0;
        for (uint32_t m = 0; m < KEL_NUM_MODE_STATS; m++)
            sum += modes[m].counters[f.counter];
        EXPECT_EQ(sum + (f.offset == 0 ? already : 0), u64(record, f.offset)) << "counter " << f.counter;
        for (size_t i = 0; i < 8; i++)
            touched[f.offset + i] = true;
    }
    // Six fields of 8 bytes make 48 touched bytes; the rest of the record must keep the zeros it
    // started with.
    for (size_t i = 0; i < record.size(); i++) {
        if (!touched[i]) {
            EXPECT_EQ(0, record[i]) << "byte " << i;
        }
    }
    // Because modes is a reference, sizeof covers the counters of all modes and not just a
    // pointer.
    std::memset(modes, 0, sizeof modes);
}

TEST_F(HwStats, WithoutTheDeviceTheRecordIsLeftAsItWas)
{
    std::vector<UCHAR> record(HW_LINK_STATS_RECORD_SIZE, 0x5A);
    // Value initialisation leaves the object with no device attached, so each query has to notice
    // that before it calls a device operation.
    KEL_HW detached{};
    HwGetStatsRecord(&detached, record.data());
    EXPECT_EQ(std::vector<UCHAR>(HW_LINK_STATS_RECORD_SIZE, 0x5A), record);
    EXPECT_EQ(nullptr, HwGetPhyStats(&detached));
    ULONG words[5] = {9, 9, 9, 9, 9}, count = 9;
    // The count starts at 9 and must come back as 0 even though the call fails, so a caller that
    // ignores the status still reads no words.
    EXPECT_NE(NDIS_STATUS_SUCCESS, HwGetMibMacstats(&detached, words, 5, &count));
    EXPECT_EQ(0u, count);
}

TEST_F(HwStats, MibWordsAreCopiedUpToTheCapacityAndAFailedReadCopiesNone)
{
    const uint32_t mib[5] = {11, 22, 33, 44, 55};
    std::memcpy(table().mib_macstats, mib, sizeof mib);
    // The capacity is 6 but the device has five words, so min(6, 5) = 5 are copied and the sixth
    // keeps its marker.
    ULONG words[6] = {0, 0, 0, 0, 0, 0xEEEE}, count = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwGetMibMacstats(a_->Hw, words, 6, &count));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(55u, words[4]);
    EXPECT_EQ(0xEEEEu, words[5]) << "only the device's five";

    // Here the capacity is the smaller number: min(3, 5) = 3. The array has a fourth element only
    // to catch a write past the capacity.
    ULONG three[4] = {0, 0, 0, 0xEEEE};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwGetMibMacstats(a_->Hw, three, 3, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(33u, three[2]);
    EXPECT_EQ(0xEEEEu, three[3]);

    // With the device operation refusing, the words must stay at 7 and the count, left at 3 by the
    // call before, must drop to 0.
    table().refuse.insert("get_mib_macstats");
    ULONG none[5] = {7, 7, 7, 7, 7};
    EXPECT_NE(NDIS_STATUS_SUCCESS, HwGetMibMacstats(a_->Hw, none, 5, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(7u, none[0]);
    table().refuse.erase("get_mib_macstats");
}

TEST_F(HwStats, ThePhyStatisticsAreTheDevicesBlock)
{
    // The pointer is to the device's own block and not to a copy, so callers see its values change
    // and must not free it.
    EXPECT_EQ((void*)table().phy_stats, HwGetPhyStats(a_->Hw));
}

/* ---- identity and radio switch --------------------------------------------------------------------------- */

TEST_F(HwStats, TheHardwareInformationRecordHasEachFieldAtItsOffset)
{
    // Entries 0 and 1 share one 16-bit field: (0x1C << 4) | 0x2 = 0x1C2. Entry 5 is written twice,
    // at offsets 16 and 20.
    table().device_info = {{0, 0x1C}, {1, 0x2}, {2, 0xABCD}, {3, 0x1234}, {4, 0x0042}, {5, 0x87654321}};
    a_->Hw->Radio.radio.ic_country.cc_code = 392;
    // The 0xEE fill separates written bytes from skipped ones: the zero expected at offset 24 has
    // to be stored by the call, and byte 32 must not be.
    std::vector<UCHAR> r(40, 0xEE);
    ULONG written = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwGetHardwareInfo(a_->Hw, r.data(), 40, &written));
    EXPECT_EQ(HW_HARDWARE_INFO_SIZE, written);
    const HW_BUS_INFO* bus = a_->Hw->BusInfo;
    EXPECT_EQ(bus->VendorId, u16(r, 0));
    EXPECT_EQ(bus->DeviceId, u16(r, 2));
    EXPECT_EQ(bus->SubsystemVendorId, u16(r, 4));
    EXPECT_EQ(bus->SubsystemId, u16(r, 6));
    EXPECT_EQ(0x1C2, u16(r, 8)) << "MAC version over revision";
    EXPECT_EQ(0xABCD, u16(r, 10));
    EXPECT_EQ(0x1234, u16(r, 12));
    EXPECT_EQ(0x0042, u16(r, 14));
    EXPECT_EQ(0x87654321u, u32(r, 16));
    EXPECT_EQ(0x87654321u, u32(r, 20));
    EXPECT_EQ(0u, u32(r, 24));
    EXPECT_EQ(392u, u32(r, 28));
    EXPECT_EQ(0xEE, r[32]) << "nothing past the record";
    table().device_info.clear();
}

TEST_F(HwStats, AShortBufferGetsNoHardwareInformation)
{
    // One byte less than the 32-byte record. The answer is all or nothing: no partial record is
    // stored, and the written count is reset from 9 to 0.
    std::vector<UCHAR> r(31, 0xEE);
    ULONG written = 9;
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, HwGetHardwareInfo(a_->Hw, r.data(), 31, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(std::vector<UCHAR>(31, 0xEE), r);
}

TEST_F(HwStats, TheRadioSwitchWordIsTheDevicesCapability27)
{
    // The word is handed on unchanged, with no bits interpreted. Zero is included because it
    // differs from the 0xFFFF preset, so a call that stored nothing would be noticed.
    for (uint32_t word : {0u, 0x51u, 0x53u, 0x59u}) {
        table().caps[27] = word;
        dev().calls.clear();
        ULONG out = 0xFFFF;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, HwGetRadioSwitchState(a_->Hw, &out));
        EXPECT_EQ(word, out);
        // An assertion and not an expectation, because back() on an empty vector is undefined.
        ASSERT_FALSE(dev().calls.empty());
        EXPECT_EQ("get_caps", dev().calls.back().op);
        EXPECT_EQ(27u, dev().calls.back().args.at(0));
    }
    table().caps.erase(27);
}

TEST_F(HwStats, ClearingTheVapListZeroesEachEntrysFirst32BytesAndTheCount)
{
    ieee80211_vap* vap = port_->Vap;
    std::memset(vap->iv_entry_list, 0xAB, sizeof vap->iv_entry_list);
    // The count is below the 100 entries checked, so clearing must cover the whole array and not
    // stop at the count.
    vap->iv_entry_count = 57;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwClearVapList(vap));
    EXPECT_EQ(0, vap->iv_entry_count);
    for (int e = 0; e < 100; e++) {
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(0, vap->iv_entry_list[e][i]) << e << "," << i;
        // Bytes 32 to 43 of each 44-byte entry survive, so code that reuses an entry cannot assume
        // that its tail is zero.
        for (int i = 32; i < 44; i++)
            ASSERT_EQ(0xAB, vap->iv_entry_list[e][i]) << e << "," << i;
    }
}

/* ---- the station's status answers ------------------------------------------------------------------------ */

class StationStatus : public OidTest {
protected:
    // Order matters here. The station's pointer is cleared before the reference behind it is
    // dropped, so it never names a released entry. The scan table is flushed next, while the base
    // fixture still keeps the port and its vap alive.
    void TearDown() override
    {
        STA_PORT* sta = StaOf(port_);
        if (se_) {
            sta->Conn.CurrentBss = nullptr;
            wlan_scan_entry_reference_dec(se_, "test", __LINE__);
        }
        sta->Conn.AssocState = 0;
        sta->Conn.ConnState = 0;
        wlan_scan_table_flush(port_->Vap);
        OidTest::TearDown();
    }
    // Associated with the beacon's BSS, connected connected_ms ago.
    void associate(ULONGLONG connected_ms)
    {
        // The simulated clock is moved on by 100 seconds first, so that subtracting connected_ms
        // from the current time cannot go below zero and wrap.
        plat::run_for_ms(100000);
        se_ = hear(port_->Vap, beacon_, 40);
        ASSERT_NE(nullptr, se_);
        // This reference backs the raw CurrentBss pointer set below; TearDown gives it back.
        wlan_scan_entry_reference_inc(se_, "test", __LINE__);
        ieee80211_scan_entry_set_last_connect_time(se_, (uint64_t)plat::now_ms() - connected_ms);
        STA_PORT* sta = StaOf(port_);
        sta->Conn.CurrentBss = se_;
        // The connection state is only "connecting" here, yet Sta11IsAssociated accepts the
        // station, so the association state beside it is what makes it count as associated.
        sta->Conn.ConnState = STA_CS_CONNECTING;
        sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    }
    Beacon beacon_;
    ieee80211_scan_entry* se_ = nullptr;
};

TEST_F(StationStatus, AnAssociatedStationGivesItsBssAddressPeerAndRadioFlagsAndTheTimeConnected)
{
    associate(4321);
    ieee80211_node* ni = Sta11GetBssNode(port_);
    ASSERT_EQ(port_->Vap->iv_bss, ni);
    EXPECT_TRUE(Sta11IsAssociated(port_));
    // The two flags come from different objects: QoS from the BSS node, short preamble from the
    // radio that the vap belongs to.
    ni->ni_flags |= IEEE80211_NODE_QOS;
    port_->Vap->iv_ic->ic_flags |= IEEE80211_F_SHPREAMBLE;

    STA_BSS_ADDRESS_STATUS s;
    std::memset(&s, 0xEE, sizeof s);
    // The return value is the frame-protection flag and not a status; zero here does not mean
    // success.
    EXPECT_EQ(0, Sta11QueryBssAddress(port_, &s)) << "no CCX protection";
    EXPECT_EQ(0, std::memcmp(beacon_.bssid, s.Bssid, 6));
    EXPECT_EQ(1, s.QosNode);
    EXPECT_EQ(1, s.ShortPreamble);
    EXPECT_EQ(4321u, s.ConnectedMs);
    EXPECT_EQ(0, s.FrameProtection);

    // The second query reuses the same record, so the ones stored earlier must be overwritten with
    // zeros from the current flags.
    ni->ni_flags &= ~IEEE80211_NODE_QOS;
    port_->Vap->iv_ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
    Sta11QueryBssAddress(port_, &s);
    EXPECT_EQ(0, s.QosNode);
    EXPECT_EQ(0, s.ShortPreamble);
}

struct MfpCase {
    const char* desc;
    bool associated;
    bool ccx_object;
    bool mfp;
    UCHAR answer;
};

class StatusFrameProtection : public StationStatus, public ::testing::WithParamInterface<MfpCase> {};

TEST_P(StatusFrameProtection, TheProtectionFlagIsAlwaysGivenAndTheBssOnlyWhileAssociated)
{
    const MfpCase& c = GetParam();
    if (c.associated)
        associate(10);
    // Both flags are set in every row, even without an association. A zero in the unassociated
    // rows then shows that the query withholds them, not that they were clear.
    port_->Vap->iv_bss->ni_flags |= IEEE80211_NODE_QOS;
    port_->Vap->iv_ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
    if (c.mfp)
        StaCcxEnableMfp(port_);
    // The object is detached only after protection has been enabled on it, and the pointer is
    // saved so that it can be put back.
    PVOID ccx = StaOf(port_)->CcxState;
    if (!c.ccx_object)
        StaOf(port_)->CcxState = nullptr;

    STA_BSS_ADDRESS_STATUS s;
    std::memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(c.answer, Sta11QueryBssAddress(port_, &s));
    EXPECT_EQ(c.answer, s.FrameProtection);
    const UCHAR zero[6] = {};
    EXPECT_EQ(c.associated, std::memcmp(zero, s.Bssid, 6) != 0);
    EXPECT_EQ(c.associated ? 1 : 0, s.QosNode);
    EXPECT_EQ(c.associated ? 1 : 0, s.ShortPreamble);
    if (!c.associated) {
        EXPECT_EQ(0u, s.ConnectedMs);
    }

    // Reattach before disabling protection; otherwise the station would lose its pointer to the
    // object and the fixture would be torn down without it.
    StaOf(port_)->CcxState = ccx;
    StaCcxDisableMfp(port_);
    port_->Vap->iv_bss->ni_flags &= ~IEEE80211_NODE_QOS;
    port_->Vap->iv_ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
}

// Protection does not depend on the association: row three answers 1 with no BSS. It does depend
// on the CCX object: row two answers 0 although protection was enabled before the object was
// detached.
const MfpCase kMfpCases[] = {
    {"associated, protection on", true, true, true, 1},
    {"associated, no CCX object", true, false, true, 0},
    {"not associated, protection on", false, true, true, 1},
    {"not associated, protection off", false, true, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, StatusFrameProtection, ::testing::ValuesIn(kMfpCases));

TEST_F(StationStatus, TheExchangesCountersGoToTheirFieldsAndNothingElseChanges)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port_);
    ASSERT_NE(nullptr, c);
    // Four different values, so two swapped fields would show.
    c->AuthRetries = 3;
    c->IgnoredDeauths = 4;
    c->AssocRetries = 5;
    c->PrematureDisassocs = 6;
    // The 0xEE fill also shows that these counters are stored and not added: a field must read
    // exactly 3, whatever it held before. HwGetStatsRecord differs, as it adds to its fields.
    std::vector<UCHAR> record(STA_LINK_STATS_RECORD_SIZE, 0xEE);
    Sta11CopyRoamCounters(port_, record.data());
    EXPECT_EQ(3u, u64(record, STA_LINK_STATS_AUTH_RETRIES));
    EXPECT_EQ(4u, u64(record, STA_LINK_STATS_IGNORED_DEAUTHS));
    EXPECT_EQ(5u, u64(record, STA_LINK_STATS_ASSOC_RETRIES));
    EXPECT_EQ(6u, u64(record, STA_LINK_STATS_DISASSOCS));
    // The four fields lie between the authentication retries and the end of the disassociations;
    // the bytes before and after that span must be untouched.
    for (size_t i = 0; i < record.size(); i++) {
        if (i < STA_LINK_STATS_AUTH_RETRIES || i >= STA_LINK_STATS_DISASSOCS + 8) {
            EXPECT_EQ(0xEE, record[i]) << "byte " << i;
        }
    }
    c->AuthRetries = c->IgnoredDeauths = c->AssocRetries = c->PrematureDisassocs = 0;
}

}  // namespace
}  // namespace ndis_test
