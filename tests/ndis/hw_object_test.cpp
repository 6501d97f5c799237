// The hardware object over the recording device layer: the queries the
// device layer makes back (multicast hash, receive filter, low power), the
// low-power entry and exit, and the key-mapping size.
#include <cstring>

#include "ndis/kel_hw.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Each test starts from a brought-up adapter with an empty call log, so counts and indexes cover
// only what the test body causes. Queries go through cb() with dev().upper as the handle, the same
// path the device layer takes.
class HwObjectTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        a_ = bring_up();
        // This must follow bring_up(), or device calls made while starting would be counted by the
        // tests.
        dev().calls.clear();
    }
    // The device layer's callback table, as it calls the NDIS layer.
    const kel_dev_callbacks& cb() { return *dev().cb; }
    MP_ADAPTER* a_ = nullptr;
};

TEST_F(HwObjectTest, TheDeviceLayerReachesTheHardwareObjectThroughItsUpperHandle)
{
    EXPECT_EQ((void*)a_->Hw, dev().upper) << "the radio opens the hardware object";
    EXPECT_EQ(cb().get_mcast_filter, &HwGetMulticastHash);
    EXPECT_EQ(cb().get_netif_flags, &HwGetRxFilterFlags);
    EXPECT_EQ(cb().keep_chip_awake, &HwIsLowPowerArmed);
}

TEST_F(HwObjectTest, MulticastHashOfTheAllHostsGroupIsWordOneBitSix)
{
    // Word 1 bit 6 is bit 38 of the 64-bit filter (1 * 32 + 6). Both words start as all ones, so
    // the result also shows that the query clears them before setting a bit.
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    std::memcpy(a_->MulticastList[0], group, 6);
    a_->MulticastCount = 1;
    uint32_t filter[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(1u, cb().get_mcast_filter(dev().upper, filter));
    EXPECT_EQ(0u, filter[0]);
    EXPECT_EQ(1u << 6, filter[1]);

    // An empty list must still write both words; returning early would leave the caller with its
    // old filter.
    a_->MulticastCount = 0;
    filter[0] = filter[1] = 0xFFFFFFFF;
    EXPECT_EQ(0u, cb().get_mcast_filter(dev().upper, filter));
    EXPECT_EQ(0u, filter[0]);
    EXPECT_EQ(0u, filter[1]);
}

TEST_F(HwObjectTest, AnOversizedMulticastCountReadsOnlyTheList)
{
    // The count is larger than the array, and the answer is capped at MP_MAX_MCAST_LIST, which is
    // what keeps the hash loop inside the list.
    a_->MulticastCount = 1000;
    uint32_t filter[2];
    EXPECT_EQ((uint32_t)MP_MAX_MCAST_LIST, cb().get_mcast_filter(dev().upper, filter));
    a_->MulticastCount = 0;
}

struct FilterCase {
    const char* desc;
    ULONG promiscuous;
    ULONG all_multicast;
    uint32_t flags;
};

class RxFilter : public HwObjectTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(RxFilter, FlagsFollowThePortsFilters)
{
    a_->PromiscuousPorts = GetParam().promiscuous;
    a_->AllMulticastPorts = GetParam().all_multicast;
    EXPECT_EQ(GetParam().flags, cb().get_netif_flags(dev().upper));
    a_->PromiscuousPorts = a_->AllMulticastPorts = 0;
}

// Bit 0x1 is present in every row. A nonzero promiscuous mask adds 0x2 and a nonzero all-multicast
// mask adds 0x4, whichever port's bit is set, so both together give 0x1 | 0x2 | 0x4 = 0x7.
const FilterCase kFilterCases[] = {
    {"none", 0, 0, 0x1},
    {"a promiscuous port", 0x2, 0, 0x3},
    {"an all-multicast port", 0, 0x1, 0x5},
    {"both", 0x1, 0x4, 0x7},
};
INSTANTIATE_TEST_SUITE_P(Table, RxFilter, ::testing::ValuesIn(kFilterCases));

struct RadioCase {
    const char* desc;
    BOOLEAN wake_requested;
    uint32_t wow_offload;       // the device's wake offload
    LONG offload_flags;         // HW_OFFLOAD_* armed before
    bool armed;                 // low power armed (chip kept for wake) after
    uint32_t wow_feature;       // value of feature 3
};

class RadioState : public HwObjectTest, public ::testing::WithParamInterface<RadioCase> {};

TEST_P(RadioState, ArmsWakeOnlyWhenSomethingMustWakeTheHost)
{
    const RadioCase& c = GetParam();
    KEL_HW* hw = a_->Hw;
    table().wow_offload_enabled = c.wow_offload;
    hw->OffloadFlags = c.offload_flags;
    // Preset so that the check below sees the call clear it.
    hw->Resumed = 1;
    HwSetRadioState(hw, c.wake_requested);
    EXPECT_EQ(c.armed ? 1 : 0, hw->LowPowerArmed);
    EXPECT_EQ(c.armed ? 1u : 0u, dev().count("set_wow_enable"));
    EXPECT_EQ(c.armed ? 0u : 1u, dev().count("rfkill_poll_control")) << "polling stops with the radio";
    EXPECT_EQ(c.armed ? 0u : 1u, dev().count("stop")) << "the device is stopped when nothing is armed";
    ASSERT_FALSE(dev().wow_features.empty());
    // Only the last write to feature 3 counts; earlier writes during the call are allowed.
    EXPECT_EQ(std::make_pair(3u, c.wow_feature), dev().wow_features.back());
    EXPECT_EQ(0, hw->Resumed);
    // The ternary covers the whole "or". The last row shows why both terms are needed: low power
    // is not armed, yet the armed list offload alone keeps the chip awake.
    EXPECT_EQ(c.armed || (c.offload_flags & HW_OFFLOAD_NLO_ARMED) ? 1u : 0u, cb().keep_chip_awake(dev().upper));
    hw->OffloadFlags = 0;
    hw->LowPowerArmed = 0;
}

// Without a wake request, an armed list offload or timer decides and the device's offload is
// ignored (row three). With a request, the device's offload arms wake and the list offload alone
// does not (row six). Feature 3 is 1 only in row four.
const RadioCase kRadioCases[] = {
    {"off with the network-list offload armed", FALSE, 0, HW_OFFLOAD_NLO_ARMED, true, 0},
    {"off with the wake timer armed", FALSE, 0, HW_OFFLOAD_WAKE_TIMER_ARMED, true, 0},
    {"off with nothing armed", FALSE, 1, 0, false, 0},
    {"wake requested with the device's offload", TRUE, 1, 0, true, 1},
    {"wake requested without offload or timer", TRUE, 0, 0, false, 0},
    {"wake requested with only the list offload", TRUE, 0, HW_OFFLOAD_NLO_ARMED, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, RadioState, ::testing::ValuesIn(kRadioCases));

TEST_F(HwObjectTest, RestoreFromArmedWakesStopsAndReopensTheDevice)
{
    KEL_HW* hw = a_->Hw;
    hw->OffloadFlags = HW_OFFLOAD_NLO_ARMED;
    HwSetRadioState(hw, FALSE);
    ASSERT_EQ(1, hw->LowPowerArmed);
    dev().calls.clear();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwRestoreRadioState(hw, 0));
    long wake = dev().index_of("wow_wakeup");
    long stop = dev().index_of("stop");
    long open = dev().index_of("open");
    // Checking the first index is enough: stop must be greater than wake and open greater than
    // stop, so neither can be a negative "not found".
    ASSERT_GE(wake, 0);
    EXPECT_LT(wake, stop);
    EXPECT_LT(stop, open) << "a first open after the stop";
    EXPECT_EQ(0, hw->LowPowerArmed);
    EXPECT_EQ(1, hw->Resumed);
    EXPECT_EQ(0, hw->OffloadFlags);
    EXPECT_EQ(1u, dev().only("rfkill_poll_control").at(0).args.at(0)) << "polling back on";
}

struct KeyCacheCase {
    uint32_t entries;
    ULONG size;
};

class KeyMapping : public HwObjectTest, public ::testing::WithParamInterface<KeyCacheCase> {};

TEST_P(KeyMapping, SizeIsAQuarterOfTheCacheLessFourAndNeverWraps)
{
    table().keycache_size = GetParam().entries;
    EXPECT_EQ(GetParam().size, HwGetKeyMappingTableSize(a_->Hw));
}

// 128 / 4 - 4 = 28 and 20 / 4 - 4 = 1. For 8 entries the result would be 2 - 4, which wraps in an
// unsigned ULONG, so anything at or below 16 entries gives 0.
const KeyCacheCase kKeyCacheCases[] = {{128, 28}, {20, 1}, {16, 0}, {8, 0}, {0, 0}};
INSTANTIATE_TEST_SUITE_P(Table, KeyMapping, ::testing::ValuesIn(kKeyCacheCases));

}  // namespace
}  // namespace ndis_test
