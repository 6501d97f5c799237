// The MAC, PHY, channel, filter and power set OIDs through the set
// dispatcher: the packet filter's groups and the resets they cost, the
// multicast list's bounds, the value ranges of the vap parameters, the PHY
// list, the channel by PHY type, the transmit power and multi-domain
// operation while a scan runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

constexpr ULONG kPacketFilter = OID_GEN_CURRENT_PACKET_FILTER, kMulticast8023 = OID_802_3_MULTICAST_LIST;
constexpr ULONG kMulticastDot11 = OID_DOT11_MULTICAST_LIST, kBeacon = OID_DOT11_BEACON_PERIOD;
constexpr ULONG kRts = OID_DOT11_RTS_THRESHOLD, kFrag = OID_DOT11_FRAGMENTATION_THRESHOLD;
constexpr ULONG kShortRetry = OID_DOT11_SHORT_RETRY_LIMIT, kLongRetry = OID_DOT11_LONG_RETRY_LIMIT;
constexpr ULONG kChannel = OID_DOT11_CURRENT_CHANNEL, kFrequency = OID_DOT11_CURRENT_FREQUENCY;
constexpr ULONG kDesiredPhyList = OID_DOT11_DESIRED_PHY_LIST, kMultiDomain = OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED;
constexpr ULONG kPowerLimit = OID_KEL_TX_POWER_LIMIT;

// Sends sets through MpSetOidDispatch and hands back the status together with the read and needed
// byte counts, so one Answer shows both what was decided and what was reported about the buffer.
class MacSets : public OidTest {
protected:
    struct Answer {
        NDIS_STATUS status;
        ULONG read;
        ULONG needed;
    };
    // length may differ from the 4 bytes of the value to try a short buffer; it must not exceed 8,
    // the size of the zeroed buffer behind it.
    Answer set_u32(ULONG oid, ULONG value, ULONG length = 4)
    {
        std::vector<uint8_t> b(8, 0);
        Dot11PutU32(b.data(), 0, value);
        return set_bytes(oid, b.data(), length);
    }
    Answer set_bytes(ULONG oid, void* buffer, ULONG length)
    {
        // The counts start at zero, so a count the dispatcher leaves alone reads as 0.
        Answer a{};
        a.status = MpSetOidDispatch(port_, oid, buffer, length, &a.read, &a.needed);
        return a;
    }
    // Internal resets run on their work item.
    size_t resets()
    {
        // Pending work is run before counting, otherwise a reset still queued would be missed. The
        // result is a running total, so tests compare it with a base taken earlier.
        plat::pump();
        return dev().count("reset_start");
    }
};

TEST_F(MacSets, ARefusedFilterBitLeavesTheFilter)
{
    // A known filter is put in place first, so a refusal that still stored something would show.
    port_->PacketFilter = 0x1;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, set_u32(kPacketFilter, 0x10).status) << "source routing";
    EXPECT_EQ(0x1u, port_->PacketFilter);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, set_u32(kPacketFilter, 0x04000000).status);
    EXPECT_EQ(0x1u, port_->PacketFilter);
    // 0x0B joins the directed (0x1), multicast (0x2) and broadcast (0x8) bits, and is stored as
    // given.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x0B).status);
    EXPECT_EQ(0x0Bu, port_->PacketFilter);
}

TEST_F(MacSets, APromiscuousFilterResetsOnceOnAStationPortAndEveryTimeOnAMonitorPort)
{
    const size_t base = resets();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x20).status);
    EXPECT_EQ(base + 1, resets());
    // PromiscuousPorts is a mask with one bit per port, at the port's index.
    EXPECT_EQ(1u << port_->PortIndex, a_->PromiscuousPorts & (1u << port_->PortIndex));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x20).status);
    EXPECT_EQ(base + 1, resets()) << "unchanged group: no reset";

    port_->OperationMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
    const size_t filters = dev().count("set_rxfilter");
    // The value is the same 0x20 as before, so on a station port this set would cost nothing; the
    // monitor mode alone makes it program the filter and reset again.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x20).status);
    EXPECT_EQ(base + 2, resets());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x20).status);
    EXPECT_EQ(base + 3, resets()) << "a monitor port programs the filter every time";
    EXPECT_EQ(filters + 2, dev().count("set_rxfilter"));
    port_->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    // Dropping the promiscuous bit takes the port out of the adapter's mask.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x1).status);
    EXPECT_EQ(0u, a_->PromiscuousPorts & (1u << port_->PortIndex));
}

TEST_F(MacSets, AnAllMulticastChangeProgramsTheListThenResets)
{
    const size_t base = resets();
    dev().calls.clear();
    // 0x4 is the all-multicast bit. It touches only that group, so the multicast list is
    // programmed and the receive filter is left alone.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_u32(kPacketFilter, 0x4).status);
    EXPECT_EQ(1u, dev().count("set_mcastlist"));
    EXPECT_EQ(0u, dev().count("set_rxfilter")) << "the promiscuous group did not change";
    EXPECT_EQ(base + 1, resets());
    // Positions in the call log are compared because the order is part of the rule: the list is
    // programmed first and the reset follows.
    EXPECT_LT(dev().index_of("set_mcastlist"), dev().index_of("reset_start"));
    EXPECT_NE(0u, a_->AllMulticastPorts & (1u << port_->PortIndex));
}

TEST_F(MacSets, TheMulticastListHoldsThirtyTwoAddresses)
{
    // 198 bytes are 33 addresses of 6 bytes, one more than the table's 32 × 6 = 192. The calls
    // below pass different lengths of this one buffer.
    std::vector<uint8_t> list(198);
    for (size_t i = 0; i < list.size(); i++)
        list[i] = (uint8_t)i;
    Answer a = set_bytes(kMulticast8023, list.data(), 192);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status);
    EXPECT_EQ(192u, a.read);
    EXPECT_EQ(32u, a_->MulticastCount);
    EXPECT_EQ(0, std::memcmp(a_->MulticastList, list.data(), 192));
    a = set_bytes(kMulticastDot11, list.data(), 198);
    EXPECT_EQ((NDIS_STATUS)0xC0010009, a.status);
    // For a list that is too long, needed gives the largest length accepted.
    EXPECT_EQ(192u, a.needed);
    // 7 bytes are not a whole number of addresses; needed then gives the size of one address.
    a = set_bytes(kMulticastDot11, list.data(), 7);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, a.status);
    EXPECT_EQ(6u, a.needed);
    EXPECT_EQ(32u, a_->MulticastCount) << "refused lists change nothing";
    // This OID empties the list that the 802.3 OID filled: both work on the same adapter list.
    a = set_bytes(kMulticastDot11, list.data(), 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status) << "an empty list is a list";
    EXPECT_EQ(0u, a_->MulticastCount);
}

struct ValueCase {
    const char* name;
    ULONG oid;
    ULONG value;
    NDIS_STATUS status;
    uint32_t param;   // the vap parameter it sets, or kNone
    // 0 stands for the normal 4 bytes, so only the short-buffer row names a length.
    ULONG length;
};
// Marks rows where only the status is checked, because the value cannot be read back or is
// ignored.
constexpr uint32_t kNone = 0xFFFFFFFF;
// The status these sets give when the length is right but the value is out of range.
constexpr NDIS_STATUS kData = (NDIS_STATUS)0xC0010015;

class MacValues : public MacSets, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(MacValues, RangesOfTheVapParameters)
{
    const ValueCase& c = GetParam();
    // The value is read before the set, so a refusal can be shown to have left it unchanged.
    const uint32_t before = c.param == kNone ? 0 : wlan_vap_param_get(port_->Vap, c.param);
    const Answer a = set_u32(c.oid, c.value, c.length ? c.length : 4);
    EXPECT_EQ(c.status, a.status) << c.name;
    if (c.param == kNone)
        return;
    if (c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(4u, a.read) << c.name;
        EXPECT_EQ(c.value, wlan_vap_param_get(port_->Vap, c.param)) << c.name;
    } else {
        EXPECT_EQ(before, wlan_vap_param_get(port_->Vap, c.param)) << c.name << ": unchanged";
    }
}

// Limits are tried next to each other: 65535 passes and 65536 fails for the beacon period, 256
// passes and 255 fails for fragmentation, 2347 passes and 2348 fails for RTS. The 3-byte row
// carries a valid 100, so it is refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Table, MacValues,
    // A station reads its beacon period from the BSS: the status tells.
    ::testing::Values(ValueCase{"beacon 0", kBeacon, 0, kData, kNone, 0},
                      ValueCase{"beacon 65536", kBeacon, 65536, kData, kNone, 0},
                      ValueCase{"beacon 65535", kBeacon, 65535, NDIS_STATUS_SUCCESS, kNone, 0},
                      ValueCase{"beacon, 3 bytes", kBeacon, 100, (NDIS_STATUS)0xC0010014, kNone, 3},
                      ValueCase{"fragmentation 255", kFrag, 255, kData, 9, 0},
                      ValueCase{"fragmentation 2347", kFrag, 2347, kData, 9, 0},
                      ValueCase{"fragmentation 256", kFrag, 256, NDIS_STATUS_SUCCESS, 9, 0},
                      ValueCase{"RTS 2347", kRts, 2347, NDIS_STATUS_SUCCESS, kNone, 0},
                      ValueCase{"RTS 500", kRts, 500, NDIS_STATUS_SUCCESS, 8, 0},
                      ValueCase{"RTS 2348", kRts, 2348, kData, 8, 0},
                      ValueCase{"short retry, ignored", kShortRetry, 99, NDIS_STATUS_SUCCESS, kNone, 0},
                      ValueCase{"long retry, ignored", kLongRetry, 0, NDIS_STATUS_SUCCESS, kNone, 0}));

TEST_F(MacSets, BeaconPeriodOnlyInInit)
{
    // 100 is within the range, so the refusal comes from the port's state alone.
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ((NDIS_STATUS)0xC0000184, set_u32(kBeacon, 100).status);
    port_->PortState = MP_PORT_STATE_INIT;
}

// These tests overwrite the adapter's PHY count and its type and mode tables, so the fixture saves
// them and puts them back.
class PhySets : public MacSets {
protected:
    void SetUp() override
    {
        // The base runs first because it provides the adapter whose tables are saved next.
        MacSets::SetUp();
        saved_count_ = a_->PhyCount;
        std::memcpy(saved_types_, a_->PhyTypes, sizeof saved_types_);
        std::memcpy(saved_modes_, a_->PhyModeOfPhy, sizeof saved_modes_);
        std::memcpy(saved_phys_, a_->PhyOfPhyMode, sizeof saved_phys_);
    }
    void TearDown() override
    {
        // The tables are restored before the base teardown, so it works with the adapter's real
        // PHYs.
        a_->PhyCount = saved_count_;
        std::memcpy(a_->PhyTypes, saved_types_, sizeof saved_types_);
        std::memcpy(a_->PhyModeOfPhy, saved_modes_, sizeof saved_modes_);
        std::memcpy(a_->PhyOfPhyMode, saved_phys_, sizeof saved_phys_);
        MacSets::TearDown();
    }
    // Builds a PHY id list: a 4-byte object header, the number of entries at offset 4, the total
    // at 8 and the ids from 12 on. Two ids make 12 + 2 × 4 = 20 bytes.
    std::vector<uint8_t> phy_list(std::vector<ULONG> ids)
    {
        std::vector<uint8_t> b(12 + 4 * ids.size(), 0);
        b[0] = 0x80, b[1] = 1, b[2] = 16;
        Dot11PutU32(b.data(), 4, (ULONG)ids.size());
        Dot11PutU32(b.data(), 8, (ULONG)ids.size());
        for (size_t i = 0; i < ids.size(); i++)
            Dot11PutU32(b.data(), 12 + 4 * (ULONG)i, ids[i]);
        return b;
    }
    // Reads back what the vap really holds, so a list that was accepted but not applied would be
    // noticed.
    std::vector<uint32_t> desired()
    {
        uint32_t modes[16] = {};
        uint16_t count = 0;
        wlan_get_desired_phymodes(port_->Vap, modes, &count, 16);
        return std::vector<uint32_t>(modes, modes + count);
    }
    ULONG saved_count_ = 0;
    ULONG saved_types_[MP_MAX_PHYS], saved_modes_[MP_MAX_PHYS], saved_phys_[MP_MAX_PHYS];
};

TEST_F(PhySets, TheAnyPhyIdReplacesTheListBeforeIt)
{
    ASSERT_GE(a_->PhyCount, 2u);
    // With a count of 2 the valid ids are 0 and 1, and 2 is the first one past the end.
    a_->PhyCount = 2;
    std::vector<uint8_t> b = phy_list({1, 0xFFFFFFFF});
    Answer a = set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status);
    EXPECT_EQ(20u, a.read);
    // Id 1 came first in the list but leaves no trace: the any id reduces the result to the single
    // mode 0.
    EXPECT_EQ(std::vector<uint32_t>{0}, desired());

    b = phy_list({1});
    a = set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status);
    EXPECT_EQ(std::vector<uint32_t>{a_->PhyModeOfPhy[1]}, desired());
    // Id 0 is valid and comes before the bad id 2, so an implementation that applied ids while
    // walking would change the list and fail the check below.
    b = phy_list({0, 2});
    EXPECT_EQ((NDIS_STATUS)0xC0010019, set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size()).status)
        << "an id past the PHY count";
    EXPECT_EQ(std::vector<uint32_t>{a_->PhyModeOfPhy[1]}, desired()) << "nothing applied";
}

TEST_F(PhySets, MoreThanSixteenPhyIdsAreRefusedBeforeTheWalk)
{
    // All ids are 0, a valid PHY, so only the length of the list can be the reason for a refusal.
    std::vector<ULONG> ids(17, 0);
    std::vector<uint8_t> b = phy_list(ids);
    const Answer a = set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size());
    EXPECT_EQ(kData, a.status);
    EXPECT_EQ(0u, a.read);
    // 16 passes the first count check and is refused later with a different status; the two
    // statuses tell which layer said no.
    ids.resize(16);
    b = phy_list(ids);
    EXPECT_EQ((NDIS_STATUS)0xC0010019, set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size()).status)
        << "walked; the protocol layer takes 15";
    ids.resize(15);
    b = phy_list(ids);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set_bytes(kDesiredPhyList, b.data(), (ULONG)b.size()).status);
}

TEST_F(PhySets, TheChannelFollowsThePhyType)
{
    const uint32_t mode = wlan_vap_get_desired_phymode(port_->Vap);
    // The mode is used as an index into PhyOfPhyMode, so it must be within the table.
    ASSERT_LT(mode, MP_MAX_PHYS);
    // Points the vap's current mode at PHY 0, so the type written to PhyTypes[0] decides between
    // channel and frequency.
    a_->PhyOfPhyMode[mode] = 0;
    a_->PhyTypes[0] = 4;   // OFDM
    Answer a = set_u32(kChannel, 6);
    EXPECT_EQ(kData, a.status);
    EXPECT_EQ(4u, a.read);
    // Past the PHY check the vap's channel answers (this radio has none to give).
    a = set_u32(kFrequency, 36);
    EXPECT_EQ((NDIS_STATUS)0xC000000D, a.status) << "a frequency on an OFDM PHY reaches the vap";
    // The roles now swap: on ERP the channel gets through to the vap and the frequency is refused
    // by the PHY check.
    a_->PhyTypes[0] = 6;   // ERP
    EXPECT_EQ((NDIS_STATUS)0xC000000D, set_u32(kChannel, 6).status);
    EXPECT_EQ(kData, set_u32(kFrequency, 36).status);
    // Channel 6 got past the PHY check just above, so the new status can only come from the radio
    // flag.
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0232002, set_u32(kChannel, 6).status) << "radio off";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
}

TEST_F(MacSets, ThePowerLimitGoesInHalfDecibels)
{
    // The record is a mode followed by a limit. 50 is the largest limit accepted and reaches the
    // device doubled, as 100.
    ULONG record[2] = {1, 50};
    Answer a = set_bytes(kPowerLimit, record, 8);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, a.status);
    ASSERT_EQ(1u, dev().count("set_txpower_limit2"));
    EXPECT_EQ((std::vector<uint64_t>{100, 0, 1}), dev().only("set_txpower_limit2")[0].args);
    record[1] = 51;
    EXPECT_EQ(kData, set_bytes(kPowerLimit, record, 8).status);
    // The limit 10 is in range here, so it is the mode that causes the refusal.
    record[0] = 2, record[1] = 10;
    EXPECT_EQ(kData, set_bytes(kPowerLimit, record, 8).status) << "mode 2";
    // Neither refused record reached the device; the one call is the first.
    EXPECT_EQ(1u, dev().count("set_txpower_limit2"));
    a = set_bytes(kPowerLimit, record, 7);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, a.status);
    EXPECT_EQ(8u, a.needed);
}

TEST_F(MacSets, MultiDomainWhileScanningIsNotAppliedAndSaysMediumInUse)
{
    UCHAR on = 1;
    const uint32_t before = wlan_vap_param_get(port_->Vap, 17);
    // The flag alone stands for a running scan, and it is cleared right after the set so the later
    // calls see an idle adapter.
    MpAtomicModifyFlags(a_, MP_ADAPTER_SCAN_RUNNING, 0);
    Answer a = set_bytes(kMultiDomain, &on, 1);
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_SCAN_RUNNING);
    EXPECT_EQ((NDIS_STATUS)0xC0232001, a.status);
    // The byte is reported as read even though the value was not applied.
    EXPECT_EQ(1u, a.read);
    EXPECT_EQ(before, wlan_vap_param_get(port_->Vap, 17)) << "not applied while scanning";
    a = set_bytes(kMultiDomain, &on, 1);
    EXPECT_NE((NDIS_STATUS)0xC0232001, a.status) << "applied when no scan runs";
    a = set_bytes(kMultiDomain, &on, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, a.status);
    EXPECT_EQ(1u, a.needed);
}

}  // namespace
}  // namespace ndis_test
