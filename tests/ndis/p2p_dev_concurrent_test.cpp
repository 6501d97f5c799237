// The P2P device port's scan block driven from a PASSIVE thread and two
// deferred routines at once: the thread asks for private scans as the
// companion's command does, the interrupt's routine brings the scanner's
// start and pre-emption of the port's scan, the timer's routine its end.
// The stress mode interleaves them on two processors, ThreadSanitizer
// reports what the scan lock does not order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/port_roles.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "tests/ndis/p2p_scan_steps.h"
#include "tests/ndis/scan_request.h"
#include "tests/support/concurrent.h"
#include "umac/scan/ieee80211_scan.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;

class DevicePortScans : public OidTest {
protected:
    void TearDown() override
    {
        channels_.reset();  // the radio goes with the fixture
        OidTest::TearDown();
    }
    // A started P2P device port whose scans the scanner keeps queued: the
    // events are the test's. The thread's step asks for private scans as the
    // companion's command does.
    void start_port()
    {
        channels_.emplace((ieee80211_radio*)port_->DeviceHandle);
        a_->ModeField = 2;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_P2P_DEVICE, &p_));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(p_));
        PortRelease(p_);
        p_->PortNumber = P2P_DEVICE_PORT_NUMBER;
        s_ = P2pPortScanBlock(p_);
        adapter_->clear_indications();
        ASSERT_EQ(0, wlan_scan_scheduler_disable((wlan_dev_t)p_->DeviceHandle, s_->Requestor, 0));
        steps_.passive = [this](int round) {
            std::vector<uint8_t> b(4, 0);
            const uint32_t id = (uint32_t)round + 1;
            std::memcpy(b.data(), &id, 4);
            std::vector<uint8_t> r = scan_request();
            b.insert(b.end(), r.begin(), r.end());
            ULONG read = 0, needed = 0;
            if (WfdOidScanRequest(p_, b.data(), (ULONG)b.size(), &read, &needed) == NDIS_STATUS_SUCCESS)
                started_.insert(id);
        };
        add_scanner_steps(steps_, p_, s_, P2pDevScanEventHandler);
    }
    // Runs the steps, ends the scan left pending and checks that every scan
    // that started ended once with its own id and left nothing behind.
    void run_and_check()
    {
        kel_test::run_concurrently(steps_, kRounds);
        end_pending_scan(p_, s_, P2pDevScanEventHandler);
        const std::multiset<uint32_t> ended = private_scan_ends(adapter_->indications());
        EXPECT_FALSE(started_.empty());
        EXPECT_EQ(std::multiset<uint32_t>(started_.begin(), started_.end()), ended)
            << "every private scan that started ends once, with its own id";
        EXPECT_EQ(0u, s_->Flags);
        EXPECT_FALSE(InterlockedCompareExchange(&a_->Flags, 0, 0) & MP_ADAPTER_SCAN_RUNNING) << "sends resumed";
        wlan_scan_cancel(p_->Vap, s_->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
        wlan_scan_scheduler_enable((wlan_dev_t)p_->DeviceHandle, s_->Requestor);
        PortStop(p_);
        drop_port(p_);
        channels_.reset();
    }
    std::optional<SocialChannels> channels_;
    MP_PORT* p_ = nullptr;
    P2P_PORT_SCAN* s_ = nullptr;
    std::set<uint32_t> started_;
    kel_test::ConcurrentSteps steps_;
};

TEST_F(DevicePortScans, TheDevicePortsScanRequestsAndScanEventsMeetOnlyUnderTheScanLock)
{
    ASSERT_NO_FATAL_FAILURE(start_port());
    run_and_check();
}

// The scanner's events reach every requestor's handler, the other
// requestors' scans among them, with no lock of the port's: the interrupt's
// routine brings another requestor's scan start before each start of the
// port's own, while the thread's scan starts store their ids. The port's
// flags follow its own scans only.
TEST_F(DevicePortScans, OtherScansEventsWhileTheDevicePortStartsItsScansTouchNothingOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start_port());
    const std::function<void(int)> own_scan_start = steps_.interrupt_dpc;
    steps_.interrupt_dpc = [this, own_scan_start](int round) {
        p2p_deliver_scan_event(p_, P2pDevScanEventHandler, IEEE80211_SCAN_STARTED, 0x00F00000u + (uint32_t)round);
        own_scan_start(round);
    };
    run_and_check();
}

}  // namespace
}  // namespace ndis_test
