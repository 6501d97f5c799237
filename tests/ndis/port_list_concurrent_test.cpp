// The adapter's port array grown by the PAL's port creations on the
// adapter's OID work item while the OS's requests (PASSIVE) and the send
// path's lookups (a timer's and an interrupt's deferred routines) look ports
// up without the adapter mutex. The stress mode interleaves them on two
// processors, ThreadSanitizer reports what the publication does not order.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ndis/mp_dot11_records.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 40;
constexpr ULONG kAmpPortNumber = 100;

std::atomic<int> g_completed{0};
std::atomic<int> g_failed{0};

class PortListConcurrent : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        g_completed = g_failed = 0;
        MpPalCallbacks(a_)->OidCompleteCallback = [](PNDIS_OID_REQUEST, NDIS_STATUS s, MP_ADAPTER*) {
            if (s != NDIS_STATUS_SUCCESS)
                g_failed++;
            g_completed++;
        };
        // The Wi-Fi Direct attributes hold three of the radio's addresses:
        // given back, the pool has room for every slot of the array.
        HwFreeMacAddress(a_->Hw, a_->WfdDeviceAddress);
        HwFreeMacAddress(a_->Hw, a_->WfdInterfaceAddress[0]);
        HwFreeMacAddress(a_->Hw, a_->WfdInterfaceAddress[1]);
    }
    void TearDown() override
    {
        MpPalCallbacks(a_)->OidCompleteCallback = nullptr;
        OidTest::TearDown();
    }
};

// The PAL creates its BT-AMP port and then station ports until the array is
// full, one request at a time on the work item, while the thread's OS
// queries, the timer's lookups by number and the interrupt's search for the
// BT-AMP port run: every lookup finds the default port, and a port once
// found is found again, under its own number.
TEST_F(PortListConcurrent, PortsAppendedOnTheWorkItemAreFoundWholeByLookupsOnOtherContexts)
{
    constexpr int kCreates = MP_MAX_PORTS - 1;
    std::vector<std::vector<uint8_t>> buffers(kCreates, std::vector<uint8_t>(16, 0));
    std::vector<NDIS_OID_REQUEST> creates(kCreates);
    for (int i = 0; i < kCreates; i++) {
        Dot11PutU32(buffers[i].data(), 0, i == 0 ? 255 : 0);
        creates[i] = method(OID_KEL_AMP_CREATE_MAC, buffers[i].data(), 4, 16);
    }
    int issued = 0, queries_failed = 0, default_missing = 0, amp_seen = 0, amp_lost = 0;
    std::vector<int> seen(kCreates, 0), lost(kCreates, 0), wrong(kCreates, 0);
    // The numbers the created ports carry: 100 for the BT-AMP port, NDIS
    // gives the station ports 1, 2, ... in creation order.
    auto number_of = [](int i) { return i == 0 ? kAmpPortNumber : (ULONG)i; };

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        if (issued < kCreates && g_completed == issued) {
            ASSERT_EQ(NDIS_STATUS_PENDING, MpIssueInternalOidRequest(a_, &creates[issued++]));
        }
        DOT11_CURRENT_OPERATION_MODE mode{};
        NDIS_OID_REQUEST q = query(OID_DOT11_CURRENT_OPERATION_MODE, &mode, sizeof mode);
        queries_failed += MPOidRequest(a_, &q) != NDIS_STATUS_SUCCESS;
    };
    steps.timer_dpc = [&](int) {
        MP_PORT* first = PortFindByNumber(a_, 0);
        default_missing += first != port_;
        for (int i = 0; i < kCreates; i++) {
            MP_PORT* p = PortFindByNumber(a_, number_of(i));
            if (p) {
                seen[i] = 1;
                wrong[i] += p->PortNumber != number_of(i);
            } else {
                lost[i] += seen[i];
            }
        }
    };
    steps.interrupt_dpc = [&](int) {
        MP_PORT* amp = MpFindAmpPort(a_);
        if (amp)
            amp_seen = 1;
        else
            amp_lost += amp_seen;
    };
    kel_test::run_concurrently(steps, kRounds);
    for (int i = 0; i < 100 && g_completed < issued; i++)
        plat::run_for_ms(10);

    EXPECT_EQ(kCreates, issued) << "each creation finishes within a few rounds";
    EXPECT_EQ(issued, g_completed.load());
    EXPECT_EQ(0, g_failed.load());
    EXPECT_EQ(0, queries_failed);
    EXPECT_EQ(0, default_missing);
    EXPECT_EQ(0, amp_lost);
    for (int i = 0; i < kCreates; i++) {
        EXPECT_EQ(0, lost[i]) << i;
        EXPECT_EQ(0, wrong[i]) << i;
    }
    ASSERT_EQ(ULONG(MP_MAX_PORTS), a_->NumberOfPorts);
    for (ULONG i = 0; i < a_->NumberOfPorts; i++) {
        ASSERT_NE(nullptr, a_->PortList[i]) << i;
        EXPECT_EQ(i, a_->PortList[i]->PortIndex);
    }
    for (int i = 0; i < kCreates; i++)
        EXPECT_NE(nullptr, PortFindByNumber(a_, number_of(i))) << i;
    ASSERT_NE(nullptr, MpFindAmpPort(a_));
    EXPECT_EQ(kAmpPortNumber, MpFindAmpPort(a_)->PortNumber);
}

// Two creators test for a free slot before they take the adapter mutex: the
// PAL's creation on the work item finds the array one short of full and
// waits for the mutex, and meanwhile the Wi-Fi Direct device's creation
// (under the mutex the OS path holds) takes the last slot. The PAL's is
// refused with nothing written past the array.
TEST_F(PortListConcurrent, ACreationThatFoundTheLastSlotTakenMeanwhileIsRefused)
{
    constexpr int kBefore = MP_MAX_PORTS - 2;   // with port 0: one slot short of full
    std::vector<std::vector<uint8_t>> buffers(kBefore + 1, std::vector<uint8_t>(16, 0));
    std::vector<NDIS_OID_REQUEST> creates(kBefore + 1);
    for (int i = 0; i <= kBefore; i++) {
        Dot11PutU32(buffers[i].data(), 0, i == 0 ? 255 : 0);   // the BT-AMP port first, then stations
        creates[i] = method(OID_KEL_AMP_CREATE_MAC, buffers[i].data(), 4, 16);
    }
    for (int i = 0; i < kBefore; i++) {
        ASSERT_EQ(NDIS_STATUS_PENDING, MpIssueInternalOidRequest(a_, &creates[i]));
        for (int t = 0; t < 100 && g_completed <= i; t++)
            plat::run_for_ms(10);
    }
    ASSERT_EQ(kBefore, g_completed.load());
    ASSERT_EQ(0, g_failed.load());
    ASSERT_EQ(ULONG(MP_MAX_PORTS - 1), MpPortCount(a_));

    MpAcquireAdapterMutex(a_, __func__, __LINE__);
    ASSERT_EQ(NDIS_STATUS_PENDING, MpIssueInternalOidRequest(a_, &creates[kBefore]));
    plat::run_for_ms(10);
    EXPECT_EQ(kBefore, g_completed.load()) << "the PAL's creation waits for the mutex";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpCreateP2pDevHandler(port_));
    MpReleaseAdapterMutex(a_, __func__, __LINE__);
    for (int t = 0; t < 100 && g_completed <= kBefore; t++)
        plat::run_for_ms(10);

    EXPECT_EQ(kBefore + 1, g_completed.load());
    EXPECT_EQ(1, g_failed.load()) << "the PAL's creation is refused";
    EXPECT_EQ(ULONG(MP_MAX_PORTS), MpPortCount(a_));
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
        ASSERT_NE(nullptr, a_->PortList[i]) << i;
        EXPECT_EQ(i, a_->PortList[i]->PortIndex);
    }
    EXPECT_EQ(port_->P2pDevicePort, a_->PortList[MP_MAX_PORTS - 1]);
}

}  // namespace
}  // namespace ndis_test
