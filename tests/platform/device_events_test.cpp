// Simulated devices' timed events on the virtual clock: when they run, at
// which level, in which order, and cancelling them.
#include <vector>

#include "platform/ndis_api.h"
#include "platform/sim_control.h"
#include "tests/support/platform_fixture.h"

namespace {

// Each test queues a lambda with plat::schedule_device_event, which takes an absolute time in 100
// ns units, then moves the virtual clock and checks what ran. Nothing runs until run_for_us,
// run_for_ms or quiesce is called. The lambdas that record something capture test locals by
// reference, so they must run or be cancelled before the test body returns.
class DeviceEvents : public kel_test::PlatformTest {};

struct Ran {
    int64_t at_us = -1;
    KIRQL irql = 0xFF;
};

TEST_F(DeviceEvents, RunsAtItsTimeAtTheDeviceLevel)
{
    Ran r;
    const int64_t start = plat::now_us();
    // now_us counts microseconds, hence the factor of 10: a start of 200 gives (200 + 50) * 10 =
    // 2500. Running 49 us stops one short of it.
    plat::schedule_device_event((start + 50) * 10, [&] {
        r.at_us = plat::now_us();
        r.irql = KeGetCurrentIrql();
    });
    plat::run_for_us(49);
    EXPECT_EQ(-1, r.at_us);
    plat::run_for_us(1);
    EXPECT_EQ(start + 50, r.at_us);
    EXPECT_EQ(KEL_SIM_DIRQL, r.irql);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql()) << "the caller's level comes back";
    EXPECT_EQ(0u, plat::pending_device_events());
}

TEST_F(DeviceEvents, DueEventNeverRunsInsideTheSchedulingCall)
{
    bool ran = false;
    // Ten units back is 1 us in the past, so the event is already due when queued.
    plat::schedule_device_event(plat::now_100ns() - 10, [&] { ran = true; });
    EXPECT_FALSE(ran);
    plat::pump();
    EXPECT_FALSE(ran) << "pump runs threads and DPCs, not the clock";
    plat::run_for_us(0);
    EXPECT_TRUE(ran);
}

TEST_F(DeviceEvents, EventsOfOneTimeRunInOrderAndMayScheduleMore)
{
    std::vector<int> order;
    const int64_t due = plat::now_100ns() + 1000;
    plat::schedule_device_event(due, [&] {
        order.push_back(1);
        // Queued from inside a running event, 10 us after it, so it follows the second event of
        // the shared time.
        plat::schedule_device_event(plat::now_100ns() + 100, [&] { order.push_back(3); });
    });
    plat::schedule_device_event(due, [&] { order.push_back(2); });
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST_F(DeviceEvents, CancelledEventNeverRuns)
{
    bool ran = false;
    const uint64_t id = plat::schedule_device_event(plat::now_100ns() + 10, [&] { ran = true; });
    EXPECT_EQ(1u, plat::pending_device_events());
    EXPECT_TRUE(plat::cancel_device_event(id));
    EXPECT_FALSE(plat::cancel_device_event(id));
    plat::run_for_ms(1);
    EXPECT_FALSE(ran);
    const uint64_t done = plat::schedule_device_event(plat::now_100ns(), [] {});
    plat::run_for_us(0);
    EXPECT_FALSE(plat::cancel_device_event(done)) << "already ran";
}

}  // namespace
