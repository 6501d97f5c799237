// The general and 802.11 statistics queries over the device's per-mode
// records and the vap's statistics records; link speed and state, the port
// state, the receive-sensitivity method, the channel-list builder and the
// request-counter reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/mp_services.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_stats.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// Copies eight bytes from any offset, aligned or not. at + 8 must lie within the vector, as
// nothing here checks it.
ULONGLONG u64(const std::vector<uint8_t>& b, size_t at)
{
    ULONGLONG v = 0;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// Two PHYs: OFDM on 11a (device mode 0), and HT serving 11na HT20 and
// 11na HT40+ (device modes 5 and 7). 11a has eight rates.
class Statistics : public MiniportTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first; the rate table is then filled before the adapter is
        // brought up, so the bring-up already sees these rates.
        MiniportTest::SetUp();
        // Rates are in units of 500 kbit/s with the top bit marking a basic rate: 0x8C is 0x0C, or
        // 12 units, 6 Mbit/s and basic; 0x6C is 108 units, 54 Mbit/s.
        table().rates[0] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        a_ = bring_up();
        port_ = a_->PortList[0];
        // The PHY layout is written over the adapter after bring-up, so the sums expected below do
        // not depend on what the bring-up chose.
        a_->PhyCount = 2;
        a_->PhyTypes[0] = 4;
        a_->PhyTypes[1] = 7;
        a_->PhyModeOfPhy[0] = IEEE80211_MODE_11A;
        a_->PhyModeOfPhy[1] = IEEE80211_MODE_11NA_HT20;
        // 0xFFFFFFFF marks a device mode that no PHY serves. Every entry is reset first, so the
        // modes mapped below are the only ones counted.
        for (ULONG m = 0; m < MP_MAX_PHYS; m++)
            a_->PhyOfPhyMode[m] = 0xFFFFFFFF;
        a_->PhyOfPhyMode[IEEE80211_MODE_11A] = 0;
        a_->PhyOfPhyMode[IEEE80211_MODE_11NA_HT20] = 1;
        // A second mode on PHY 1, although PhyModeOfPhy names just HT20 for it. Totals must
        // therefore follow this map from mode to PHY and not the single mode per PHY.
        a_->PhyOfPhyMode[IEEE80211_MODE_11NA_HT40PLUS] = 1;
        // The device's running totals by device mode.
        auto& ms = table().mode_stats;
        // The frame counts differ by powers of ten, so a total shows which modes went into it:
        // 1110 is 10 + 100 + 1000, and a missing mode leaves a gap.
        ms[0].counters[KEL_MS_TX_FRAMES] = 10;
        ms[0].counters[KEL_MS_RX_FRAMES] = 20;
        ms[0].counters[KEL_MS_TX_FAILED] = 1;
        ms[0].counters[KEL_MS_RX_ERRORS] = 2;
        ms[5].counters[KEL_MS_TX_FRAMES] = 100;
        ms[5].counters[KEL_MS_RX_FRAMES] = 200;
        ms[5].counters[KEL_MS_TX_FAILED] = 3;
        ms[5].counters[KEL_MS_RX_ERRORS] = 4;
        ms[5].counters[KEL_MS_RX_CRC] = 5;
        ms[7].counters[KEL_MS_TX_FRAMES] = 1000;
        ms[7].counters[KEL_MS_RX_FRAMES] = 2000;
        ms[7].counters[KEL_MS_RX_CRC] = 6;
        ms[9].counters[KEL_MS_TX_FRAMES] = 55555;   // 11ng HT40+: no PHY serves it
    }
    // Sends one query through the dispatcher and returns the buffer. The counters are passed
    // through without being reset, so a value the handler leaves alone is still that of the call
    // before.
    std::vector<uint8_t> query(ULONG oid, ULONG length, NDIS_STATUS* status, ULONG* written, ULONG* needed)
    {
        // The 16 extra bytes are not announced to the handler. They keep their 0xCC unless it
        // writes past the length it was given.
        std::vector<uint8_t> b(length + 16, 0xCC);
        *status = MpQueryOidDispatch(port_, oid, b.data(), length, written, needed);
        return b;
    }
    MP_ADAPTER* a_ = nullptr;
    MP_PORT* port_ = nullptr;
};

TEST_F(Statistics, GeneralStatisticsSumTheModesAndTheVapRecords)
{
    // The vap keeps two records, 0 for unicast and 1 for multicast traffic. One failure goes into
    // each, so that leaving out either shows.
    ieee80211_vap_stats(port_->Vap, 0)->ivs_rx_ccmp_mic = 7;    // a decryption failure: a receive failure
    ieee80211_vap_stats(port_->Vap, 1)->ivs_rx_tooshort = 8;
    NDIS_STATUS s;
    ULONG written = 0, needed = 0;
    std::vector<uint8_t> b = query(OID_GEN_STATISTICS, 152, &s, &written, &needed);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(152u, written);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 1, 152, 0}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
    EXPECT_EQ(0x471u, Dot11U32(b.data(), 4));
    // 2 and 4 are the receive errors of modes 0 and 5, 7 and 8 those of the vap's records, 21
    // together. The modes' CRC counts are not part of the sum.
    EXPECT_EQ(2u + 4 + 7 + 8, u64(b, 8)) << "discards: mode receive errors and the vap's receive failures";
    // Discards and errors are reported with the same value.
    EXPECT_EQ(u64(b, 8), u64(b, 16));
    EXPECT_EQ(20u + 200 + 2000, u64(b, 32)) << "received: both HT modes of the HT PHY";
    EXPECT_EQ(10u + 100 + 1000, u64(b, 64)) << "an unserved mode is not counted";
    EXPECT_EQ(1u + 3, u64(b, 88));
    // The remaining counters of the record must be written as zero; one left out would still show
    // the 0xCC fill.
    for (size_t at : {24, 40, 48, 56, 72, 80, 96, 104, 112, 120, 128, 136, 144})
        EXPECT_EQ(0u, u64(b, at)) << at;
    EXPECT_EQ(0xCC, b[152]) << "nothing past the record";

    // A second query reads the same totals.
    b = query(OID_GEN_STATISTICS, 152, &s, &written, &needed);
    EXPECT_EQ(10u + 100 + 1000, u64(b, 64));
    // One byte short gives the buffer overflow status together with the size that would do.
    b = query(OID_GEN_STATISTICS, 151, &s, &written, &needed);
    EXPECT_EQ((NDIS_STATUS)0x80000005, s);
    EXPECT_EQ(152u, needed);
}

TEST_F(Statistics, SingleCountersAreEightBytes)
{
    // Sums over the served modes: 1110 and 2220 frames, 1 + 3 transmit errors. The receive errors
    // are the modes' 2 + 4 plus the 9 frames without a key set below.
    struct {
        ULONG oid;
        ULONGLONG value;
    } cases[] = {{OID_GEN_XMIT_OK, 1110}, {OID_GEN_RCV_OK, 2220}, {OID_GEN_XMIT_ERROR, 4},
                 {OID_GEN_RCV_ERROR, 6 + 9}, {OID_GEN_RCV_CRC_ERROR, 6}, {OID_GEN_RCV_NO_BUFFER, 0}};
    ieee80211_vap_stats(port_->Vap, 1)->ivs_rx_nokey = 9;
    for (const auto& c : cases) {
        NDIS_STATUS s;
        ULONG written = 0, needed = 0;
        std::vector<uint8_t> b = query(c.oid, 8, &s, &written, &needed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, s) << std::hex << c.oid;
        EXPECT_EQ(8u, written);
        EXPECT_EQ(c.value, u64(b, 0)) << std::hex << c.oid;
        // A single counter in too small a buffer is an invalid length, whereas the whole
        // statistics record above reports an overflow.
        b = query(c.oid, 7, &s, &written, &needed);
        EXPECT_EQ((NDIS_STATUS)0xC0010014, s);
        EXPECT_EQ(8u, needed);
    }
}

TEST_F(Statistics, Dot11StatisticsHaveAnEntryPerPhyAndTheHtEntrySumsItsModes)
{
    // The two vap records get different fields and values, so a mix-up of the unicast and
    // multicast blocks would show.
    ieee80211_vap_stats(port_->Vap, 0)->ivs_tx_frames = 41;
    ieee80211_vap_stats(port_->Vap, 1)->ivs_rx_frames = 42;
    ieee80211_vap_stats(port_->Vap, 0)->ivs_rx_tkip_countermeasures = 1;
    ieee80211_vap_stats(port_->Vap, 1)->ivs_rx_tkip_countermeasures = 2;
    NDIS_STATUS s;
    ULONG written = 0, needed = 0;
    // The smallest accepted size is 256 bytes of fixed part and one 144-byte PHY entry, 400 in
    // all, so 399 fails before anything is written.
    std::vector<uint8_t> b = query(OID_DOT11_STATISTICS, 399, &s, &written, &needed);
    EXPECT_EQ((NDIS_STATUS)0x80000005, s);
    EXPECT_EQ(400u, needed);
    EXPECT_EQ(0xCC, b[0]) << "nothing written";
    b = query(OID_DOT11_STATISTICS, 544, &s, &written, &needed);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(544u, written) << "256 + 2 x 144";
    EXPECT_EQ(544u, needed);
    EXPECT_EQ(0x80, b[0]);
    // The header's size stays at 400, the structure with one PHY entry, even though two entries
    // make 544 bytes.
    EXPECT_EQ(400u, (ULONG)(b[2] | b[3] << 8));
    EXPECT_EQ(3u, u64(b, 16)) << "countermeasures of both records";
    EXPECT_EQ(41u, u64(b, 32)) << "unicast transmitted";
    // The unicast block starts at 32 and the multicast block at 144; the received count is the
    // second 64-bit field of a block.
    EXPECT_EQ(42u, u64(b, 144 + 8)) << "multicast received";
    EXPECT_EQ(10u, u64(b, 256)) << "OFDM entry: transmitted";
    EXPECT_EQ(1u, u64(b, 256 + 16)) << "failed";
    EXPECT_EQ(20u, u64(b, 256 + 80)) << "received";
    // The second PHY entry starts at 256 + 144 = 400 and adds up modes 5 and 7: 100 + 1000
    // transmitted.
    EXPECT_EQ(1100u, u64(b, 400)) << "HT entry: both modes";
    EXPECT_EQ(2200u, u64(b, 400 + 80));
    EXPECT_EQ(11u, u64(b, 400 + 136)) << "FCS errors of both";
    // 500 bytes hold the fixed part and one entry but not the second. The needed size is then that
    // of both PHYs, 544, and no longer 400.
    b = query(OID_DOT11_STATISTICS, 500, &s, &written, &needed);
    EXPECT_EQ((NDIS_STATUS)0x80000005, s) << "room for one PHY only";
    EXPECT_EQ(544u, needed);
}

TEST_F(Statistics, LinkSpeedStateAndPortState)
{
    ieee80211_node* bss = port_->Vap->iv_bss;
    ASSERT_NE(nullptr, bss);
    // With no HT rates the speed has to come from the legacy rates. The higher one, 0x6C or 108
    // units of 500 kbit/s, must win over the first entry.
    bss->ni_htrates.rs_nrates = 0;
    bss->ni_rates.rs_nrates = 2;
    bss->ni_rates.rs_rates[0] = 0x82;
    bss->ni_rates.rs_rates[1] = 0x6C;   // 54 Mbit/s
    NDIS_STATUS s;
    ULONG written = 0, needed = 0;
    std::vector<uint8_t> b = query(OID_GEN_LINK_SPEED, 4, &s, &written, &needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s);
    // This query counts in units of 100 bit/s, so 54 Mbit/s is 540000. The link state below gives
    // the same speed in bit/s, for both directions.
    EXPECT_EQ(540000u, Dot11U32(b.data(), 0));
    b = query(OID_GEN_LINK_STATE, 40, &s, &written, &needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(40u, written);
    EXPECT_EQ(1u, Dot11U32(b.data(), 4));
    EXPECT_EQ(2u, Dot11U32(b.data(), 8));
    EXPECT_EQ(54000000u, u64(b, 16));
    EXPECT_EQ(54000000u, u64(b, 24));

    b = query(OID_GEN_PORT_STATE, 48, &s, &written, &needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(48u, written);
    EXPECT_EQ(48u, needed);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 1, 48, 0}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
    for (size_t i = 4; i < 48; i++)
        ASSERT_EQ(0, b[i]) << "a station port: the header only, at " << i;
    b = query(OID_GEN_PORT_STATE, 47, &s, &written, &needed);
    EXPECT_EQ((NDIS_STATUS)0x80000005, s);
    EXPECT_EQ(48u, needed);
}

TEST_F(Statistics, PacketFilterAndMulticastListReadBack)
{
    port_->PacketFilter = 0x0B;
    NDIS_STATUS s;
    ULONG written = 0, needed = 0;
    std::vector<uint8_t> b = query(OID_GEN_CURRENT_PACKET_FILTER, 4, &s, &written, &needed);
    EXPECT_EQ(0x0Bu, Dot11U32(b.data(), 0));
    // With no addresses stored a zero-length buffer is large enough, so this must not be taken for
    // a short one.
    b = query(OID_802_3_MULTICAST_LIST, 0, &s, &written, &needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s) << "an empty list";
    EXPECT_EQ(0u, written);
    // Two addresses of six bytes each make the 12 bytes that the next queries expect.
    a_->MulticastCount = 2;
    std::memset(a_->MulticastList, 0x33, 12);
    // Both multicast OIDs read the same list; one is used for the short buffer, the other for the
    // exact fit.
    b = query(OID_DOT11_MULTICAST_LIST, 11, &s, &written, &needed);
    EXPECT_EQ((NDIS_STATUS)0x80000005, s);
    EXPECT_EQ(12u, needed);
    b = query(OID_802_3_MULTICAST_LIST, 12, &s, &written, &needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(12u, written);
    EXPECT_EQ(0x33, b[11]);
}

TEST_F(Statistics, ReceiveSensitivityListsTheRatesWithFixedBounds)
{
    std::vector<uint8_t> b(128, 0);
    ULONG written = 0, read = 0, needed = 0;
    // PHY ids start at 0, so with two PHYs the id 2 is the first one out of range.
    Dot11PutU32(b.data(), 0, 2);   // = the PHY count
    EXPECT_EQ((NDIS_STATUS)0xC0001114, MpMethodRecvSensitivityList(port_, b.data(), 24, 128, &written, &read, &needed));
    // The id is still out of range here, yet the length status comes back, so the input length is
    // checked before the id.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpMethodRecvSensitivityList(port_, b.data(), 23, 128, &written, &read, &needed));
    EXPECT_EQ(24u, needed);
    Dot11PutU32(b.data(), 0, 0);
    // 36 bytes hold the 12-byte head and two 12-byte entries. The call fails but still fills in
    // what fits, with the total of 8 rates and the needed 12 + 8 x 12 = 108 bytes.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpMethodRecvSensitivityList(port_, b.data(), 24, 36, &written, &read, &needed));
    EXPECT_EQ(2u, Dot11U32(b.data(), 4)) << "room for two";
    EXPECT_EQ(8u, Dot11U32(b.data(), 8));
    EXPECT_EQ(36u, written);
    EXPECT_EQ(108u, needed);
    EXPECT_EQ(0x0C, b[12]) << "6 Mbit/s, the basic bit cleared";
    // The bounds are signed, so the words are cast before they are compared.
    EXPECT_EQ(-200, (LONG)Dot11U32(b.data(), 16));
    EXPECT_EQ(-10, (LONG)Dot11U32(b.data(), 20));
    EXPECT_EQ(0x12, b[24]);
    // The one buffer serves as input and output, so the earlier result is wiped. The zeros also
    // select PHY 0 again.
    b.assign(128, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpMethodRecvSensitivityList(port_, b.data(), 24, 128, &written, &read, &needed));
    EXPECT_EQ(8u, Dot11U32(b.data(), 4));
    // The eighth entry starts at 12 + 7 x 12 = 96, with the rate at its start and the upper bound
    // 8 bytes in.
    EXPECT_EQ(0x6C, b[12 + 7 * 12]);
    EXPECT_EQ(-10, (LONG)Dot11U32(b.data(), 12 + 7 * 12 + 8));
}

TEST_F(Statistics, AChannelListWithoutABssChannelHasNoCurrentIndex)
{
    std::vector<uint8_t> b(256, 0xCC);
    ULONG written = 0, needed = 0;
    // Kept so that the vap gets its own channel back before the test ends.
    ieee80211_chan* const saved = port_->Vap->iv_bsschan;
    port_->Vap->iv_bsschan = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpBuildChannelList(port_, b.data(), 256, &written, &needed));
    const ULONG count = Dot11U32(b.data(), 4);
    // At least two channels are needed, since the second is used as the current one below.
    ASSERT_GT(count, 1u);
    EXPECT_EQ(0xFFFFFFFFu, Dot11U32(b.data(), 0));
    // Eight bytes of head and eight for each channel; the frequency comes first in an entry, 2412
    // MHz for the first channel.
    EXPECT_EQ(count * 8 + 8, written);
    EXPECT_EQ(2412u, (ULONG)(b[8] | b[9] << 8));
    // With the vap on the radio's second channel, its index.
    ieee80211_chan* list[64] = {};
    // Must return as many channels as the built list has, so that list[1] can stand for index 1
    // there.
    ASSERT_EQ((int32_t)count, wlan_get_channel_list((ieee80211_radio*)port_->DeviceHandle, 0, list, 64));
    port_->Vap->iv_bsschan = list[1];
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpBuildChannelList(port_, b.data(), 256, &written, &needed));
    EXPECT_EQ(1u, Dot11U32(b.data(), 0));
    port_->Vap->iv_bsschan = saved;
    // Room for one channel too few. Unlike the rate list above, this reports nothing as written.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpBuildChannelList(port_, b.data(), 8 + 8 * (count - 1), &written, &needed));
    EXPECT_EQ(count * 8 + 8, needed);
    EXPECT_EQ(0u, written);
}

TEST_F(Statistics, RequestCountersByRequestType)
{
    NDIS_OID_REQUEST r{};
    // Three different start values, so a counter that is changed or left alone can be told from
    // the others.
    ULONG written = 1, read = 2, needed = 3;
    r.RequestType = NdisRequestQueryStatistics;
    MpGetRequestCounters(&r, &written, &read, &needed);
    EXPECT_EQ((std::vector<ULONG>{1, 2, 3}), (std::vector<ULONG>{written, read, needed})) << "other types: untouched";
    r.RequestType = NdisRequestQueryInformation;
    r.DATA.QUERY_INFORMATION.BytesWritten = 10;
    r.DATA.QUERY_INFORMATION.BytesNeeded = 11;
    MpGetRequestCounters(&r, &written, &read, &needed);
    // A query has no bytes read, so that counter keeps its start value of 2.
    EXPECT_EQ((std::vector<ULONG>{10, 2, 11}), (std::vector<ULONG>{written, read, needed}));
    // DATA is a union of the request types' fields, so it is cleared lest numbers of the previous
    // type show through.
    r = NDIS_OID_REQUEST{};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.BytesRead = 20;
    r.DATA.SET_INFORMATION.BytesNeeded = 21;
    MpGetRequestCounters(&r, &written, &read, &needed);
    // A set request has no bytes written; the 10 is left from the query before.
    EXPECT_EQ((std::vector<ULONG>{10, 20, 21}), (std::vector<ULONG>{written, read, needed}));
    r = NDIS_OID_REQUEST{};
    r.RequestType = NdisRequestMethod;
    r.DATA.METHOD_INFORMATION.BytesWritten = 30;
    r.DATA.METHOD_INFORMATION.BytesRead = 31;
    r.DATA.METHOD_INFORMATION.BytesNeeded = 32;
    MpGetRequestCounters(&r, &written, &read, &needed);
    // A method request both reads and writes, so all three counters are replaced.
    EXPECT_EQ((std::vector<ULONG>{30, 31, 32}), (std::vector<ULONG>{written, read, needed}));
}

}  // namespace
}  // namespace ndis_test

namespace ndis_test {
namespace {

// The link measurement report's antenna ids come from the device.
TEST_F(OidTest, TheMeasurementAntennaIdsAreTheDevicesAntennas)
{
    // Two different antennas, so swapped getters would be noticed: the first must return the
    // default antenna and the second the current transmit antenna.
    table().default_antenna = 2;
    table().current_tx_antenna = 1;
    EXPECT_EQ(2, HwGetRrmStatA(a_->Hw));
    EXPECT_EQ(1, HwGetRrmStatB(a_->Hw));
}

}  // namespace
}  // namespace ndis_test
