// The control device's two queues filled by the PAL from two deferred
// routines (HCI events from the timer's, ACL data from the interrupt's)
// while the stack reads them from a PASSIVE thread through the device: each
// entry is read once, in the order queued, and nothing is lost. The stress
// mode interleaves them on two processors, ThreadSanitizer reports what the
// queue locks do not order.
#include <gtest/gtest.h>

#include <cstring>

#include "ndis/btamp/pal_control_device.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_registry.h"
#include "pal/pal_events.h"
#include "platform/host/host_bt_stack.h"
#include "tests/fakes/fake_pal.h"
#include "tests/ndis/ndis_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 80;

class ControlDeviceConcurrent : public MiniportTest {
protected:
    void TearDown() override
    {
        stack_.reset();
        MiniportTest::TearDown();
        kel_fake::reset_pal_fake();
    }
    std::unique_ptr<host::BtStack> stack_;
};

// Sequence number of a read entry: the last two bytes.
int sequence_of(const host::IoReply& r)
{
    return r.output[r.information - 2] | r.output[r.information - 1] << 8;
}

TEST_F(ControlDeviceConcurrent, QueuesFilledFromDeferredRoutinesWhileTheStackReads)
{
    kel_fake::reset_pal_fake();
    mp().set_u32(0, MP_G0_AMP, 1);
    mp().set_u32(0, MP_G0_PAL_ARGUMENT, 1);
    MP_ADAPTER* a = bring_up();
    plat::run_for_ms(10);
    PAL_CONTEXT* pal = &((PAL_OBJECT*)a->PalObject)->context;
    stack_ = std::make_unique<host::BtStack>(*host_);
    ASSERT_EQ(STATUS_SUCCESS, stack_->open());

    int last_event = -1, last_data = -1, events_read = 0, data_read = 0;
    auto take = [&](ULONG code, int* last, int* count) {
        const host::IoReply r = stack_->control(code, {}, code == MP_DEV_IOCTL_HCI_EVENT ? 260 : 1800);
        EXPECT_EQ(STATUS_SUCCESS, r.status);
        if (!r.information)
            return false;
        const int seq = sequence_of(r);
        EXPECT_EQ(*last + 1, seq) << "in order, once each";
        *last = seq;
        ++*count;
        return true;
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2)
            take(MP_DEV_IOCTL_HCI_EVENT, &last_event, &events_read);
        else
            take(MP_DEV_IOCTL_ACL_DATA, &last_data, &data_read);
    };
    steps.timer_dpc = [&](int round) {
        const uint8_t e[] = {0xFF, 0x02, (uint8_t)round, (uint8_t)(round >> 8)};
        pal_send_hci_event(pal, e, sizeof e);
    };
    steps.interrupt_dpc = [&](int round) {
        const uint8_t d[] = {0x01, 0x30, 0x02, 0x00, (uint8_t)round, (uint8_t)(round >> 8)};
        pal_get_acl_data_cb()(pal, d, sizeof d);
    };
    kel_test::run_concurrently(steps, kRounds);

    while (take(MP_DEV_IOCTL_HCI_EVENT, &last_event, &events_read)) {
    }
    while (take(MP_DEV_IOCTL_ACL_DATA, &last_data, &data_read)) {
    }
    EXPECT_EQ(kRounds, events_read);
    EXPECT_EQ(kRounds, data_read);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
}

}  // namespace
}  // namespace ndis_test
