// The hardware object's calls for a Bluetooth high-speed link, over the
// recording device layer: the link's activity kept in the object and handed
// to the device's wake-on-wireless rekey flag, the coexistence state kept in
// the object alone (the device has no operation for it), and the
// short-range power read from the device's maximum transmit power.
#include "lmac/kel_dev.h"
#include "ndis/kel_hw_amp.h"
#include "ndis/mp_oid_handlers.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

class HwAmpTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        a_ = bring_up();
        dev().calls.clear();
    }
    MP_ADAPTER* a_ = nullptr;
};

TEST_F(HwAmpTest, ActivityReachesTheDeviceAndCoexistenceStaysInTheHardwareObject)
{
    EXPECT_FALSE(HwIsAmpActive(a_->Hw));
    EXPECT_EQ(0u, HwGetAmpCoexState(a_->Hw));
    HwSetAmpActive(a_->Hw, TRUE);
    HwSetAmpCoexState(a_->Hw, TRUE, FALSE);
    EXPECT_TRUE(HwIsAmpActive(a_->Hw));
    EXPECT_EQ(0x1u, HwGetAmpCoexState(a_->Hw));
    HwSetAmpCoexState(a_->Hw, FALSE, TRUE);
    EXPECT_EQ(0x2u, HwGetAmpCoexState(a_->Hw));
    HwSetAmpActive(a_->Hw, FALSE);
    EXPECT_FALSE(HwIsAmpActive(a_->Hw));

    const std::vector<kel_fake::DevCall> flag = dev().only("set_wow_rekey_flag");
    ASSERT_EQ(2u, flag.size());
    EXPECT_EQ((std::vector<uint64_t>{1}), flag[0].args) << "on";
    EXPECT_EQ((std::vector<uint64_t>{0}), flag[1].args) << "off";
    EXPECT_EQ(2u, dev().calls.size()) << "the coexistence state reaches no device operation";
}

// A device without the operation: the activity is still kept in the object.
TEST_F(HwAmpTest, ActivityIsKeptWithoutTheDevicesRekeyFlag)
{
    dev().dev->sc_ops.set_wow_rekey_flag = nullptr;
    HwSetAmpActive(a_->Hw, TRUE);
    EXPECT_TRUE(HwIsAmpActive(a_->Hw));
    HwSetAmpActive(a_->Hw, FALSE);
    EXPECT_FALSE(HwIsAmpActive(a_->Hw));
    EXPECT_TRUE(dev().calls.empty());
}

struct PowerCase {
    const char* name;
    std::pair<uint32_t, uint32_t> device;   // get_max_txpower (status, value)
    bool absent;
    USHORT power;
};

class HwShortRangePower : public HwAmpTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(HwShortRangePower, IsTheDevicesMaximumTransmitPower)
{
    const PowerCase& c = GetParam();
    table().max_txpower = c.device;
    if (c.absent)
        dev().dev->sc_ops.get_max_txpower = nullptr;
    USHORT power = 0xBEEF;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, HwSetCap15Sub2(a_->Hw, &power));
    EXPECT_EQ(c.power, power);

    // The short-range OID hands that power on when short range is off, and
    // 0 with transmit power control when it is on.
    UCHAR record[7] = {0x02, 0x4B, 0x45, 0, 0, 0x77, 0};
    ULONG read = 0, needed = 0;
    mp().nic_values.clear();
    MpSetAmpShortRange(a_->PortList[0], record, sizeof record, &read, &needed);
    record[6] = 1;
    MpSetAmpShortRange(a_->PortList[0], record, sizeof record, &read, &needed);
    EXPECT_EQ((std::vector<ULONG>{c.power, 0}), mp().nic_values);
}

const PowerCase kPowerCases[] = {
    {"Reported", {0, 34}, false, 34},
    {"NotSupported", {13, 34}, false, 0},
    {"NoOperation", {0, 34}, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Devices, HwShortRangePower, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ndis_test
