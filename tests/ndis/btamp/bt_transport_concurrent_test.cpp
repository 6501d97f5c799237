// The transport's open state, cookie and device shared by the Plug and Play
// notifications (PASSIVE) and the PAL's sends from deferred routines: the
// Bluetooth side's device is queried for removal and the removal cancelled
// from a PASSIVE thread while ACL data and events go down from two deferred
// routines. Every request that reaches the driver is whole, none is left
// behind, and the transport ends registered. The stress mode interleaves them
// on two processors, ThreadSanitizer reports what the transport's lock does
// not order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/mp_registry.h"
#include "pal/pal_events.h"
#include "platform/host/host_bt.h"
#include "tests/ndis/btamp/bt_transport_fixture.h"
#include "tests/support/concurrent.h"

namespace {

constexpr int kRounds = 60;

class BtTransportConcurrent : public bt_test::BtTransportTest {};

TEST_F(BtTransportConcurrent, RemovalQueriesWhileDeferredRoutinesSend)
{
    up();

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2)
            bt_->cancel_remove();
        else
            bt_->query_remove();
    };
    steps.timer_dpc = [&](int round) {
        const uint8_t d[] = {0x01, 0x30, 0x01, 0x00, (uint8_t)round};
        pal_get_acl_data_cb()(ctx(), d, sizeof d);
    };
    steps.interrupt_dpc = [&](int round) {
        const uint8_t e[] = {0xFF, 0x01, (uint8_t)round};
        pal_send_hci_event(ctx(), e, sizeof e);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(10);

    EXPECT_TRUE(bt_->registered()) << "the last step cancelled the removal";
    for (const host::BtRequest& r : bt_->requests()) {
        if (r.code == host::kBtAcl || r.code == host::kBtEvent) {
            EXPECT_GE(r.input.size(), 8u) << "cookie and 4 zero bytes before the packet";
        }
    }
    EXPECT_EQ((size_t)kRounds / 2 + 1, bt_->count(host::kBtRegister)) << "once at start, again at each cancel";
    EXPECT_EQ(0u, plat::live_irps());
}

}  // namespace
