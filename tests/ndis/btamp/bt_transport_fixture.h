// Fixture of the transport's tests: the PAL host object on the recording
// 802.11 side (tests/pal/pal_fixture.h) with "ampEnable", the default
// "ampFilterName" and the hardware object, and the host as the
// Bluetooth-side driver once plugged.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/mp_registry.h"
#include "pal/pal_events.h"
#include "platform/host/host_bt.h"
#include "tests/pal/pal_fixture.h"

namespace bt_test {

using host::BtSide;

constexpr ULONG kRequestTag = KEL_POOL_TAG("BTRq");
const std::u16string kDefaultDevice = u"\\Device\\KELAMPFL";
// HCI Read_Local_Version_Information: answered with a Command Complete.
const std::vector<uint8_t> kReadVersion = {0x01, 0x10, 0x00};

class BtTransportTest : public pal_test::PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        reg_ = std::make_unique<MP_REG_INFO>();
        std::memset(reg_.get(), 0, sizeof(MP_REG_INFO));
        adapter_.RegInfo = reg_.get();
        adapter_.AmpValue = 1;   // "ampEnable"
        adapter_.Hw = hw_.get();
        set_name("KELAMPFL", 0);
    }

    void TearDown() override
    {
        if (pal_)
            free_pal();
        bt_.reset();
        EXPECT_EQ(0u, plat::pnp_notifications()) << "every notification unregistered";
        EXPECT_EQ(0u, plat::open_file_objects()) << "every device released";
        PalTest::TearDown();
    }

    // "ampFilterName" (40 bytes, as many of the text as fit) and "ampGUID".
    void set_name(const std::string& name, uint8_t guid)
    {
        UCHAR* g0 = MpGetRegistryGroup(&adapter_, 0);
        std::memset(g0 + PAL_G0_FILTER_NAME, 0, PAL_DEVICE_NAME_SIZE);
        std::memcpy(g0 + PAL_G0_FILTER_NAME, name.data(), std::min<size_t>(name.size(), PAL_DEVICE_NAME_SIZE));
        g0[PAL_G0_GUID] = guid;
    }

    BtSide& plug(const std::u16string& device = kDefaultDevice, const GUID& cls = AMP_BT_CLASS_NORMAL)
    {
        bt_ = std::make_unique<BtSide>(device, cls);
        bt_->plug();
        return *bt_;
    }

    // The PAL up and answering commands, registered with the driver.
    void up()
    {
        plug();
        ASSERT_EQ(0, start_pal());
        make_ready();
        ASSERT_TRUE(bt_->registered());
    }

    // Sends an HCI event as the PAL does.
    void event(std::vector<uint8_t> packet) { pal_send_hci_event(ctx(), packet.data(), (uint32_t)packet.size()); }
    void acl(const std::vector<uint8_t>& packet) { pal_get_acl_data_cb()(ctx(), packet.data(), (uint16_t)packet.size()); }

    std::unique_ptr<MP_REG_INFO> reg_;
    std::unique_ptr<BtSide> bt_;
};

}  // namespace bt_test
