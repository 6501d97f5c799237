// The legacy receive ring while internal resets stop and start receive at
// PASSIVE and the stack returns the buffers it was given at DISPATCH: a
// record whose frame is up the stack when its held descriptor leaves the
// ring comes back with its return, whichever runs first. The stress mode
// interleaves the two on two processors (the ring's list is marked),
// ThreadSanitizer reports what the ring's lock does not order.
#include <deque>

#include "platform/shared_field.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 30;
constexpr uint32_t kRing = 8;

class RxConcurrentTest : public TxRxTest {
protected:
    size_t on_ring()
    {
        size_t n = 0;
        for (LIST_ENTRY* e = sc->sc_rxbuf.Flink; e != &sc->sc_rxbuf; e = e->Flink)
            n++;
        return n;
    }
    // The stack keeps what it is given until the returning context takes it.
    void keep(wbuf* b)
    {
        kdl_os_spin_lock(&kept_lock_);
        kept_.push_back(b);
        os_spin_unlock(&kept_lock_);
    }
    wbuf* take()
    {
        kdl_os_spin_lock(&kept_lock_);
        wbuf* b = nullptr;
        if (!kept_.empty()) {
            b = kept_.front();
            kept_.pop_front();
        }
        os_spin_unlock(&kept_lock_);
        return b;
    }
    void give_back(wbuf* b)
    {
        MpWbufClear(b);
        sc->sc_ops.rx_requeue(sc, b);
    }

    kdl_os_spinlock kept_lock_{};
    std::deque<wbuf*> kept_;
};

TEST_F(RxConcurrentTest, BuffersReturnedAtDispatchAcrossResetsAllComeBackToTheRing)
{
    attach_dev();
    rx_init(kRing);
    kdl_os_spin_lock_init(&kept_lock_);
    kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) { keep(b); };
    open_dev();
    plat::mark_shared_field(&sc->sc_rxbuf, sizeof sc->sc_rxbuf);
    // The fakes' call records are the test's bookkeeping: off while the contexts run.
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;
    int received = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        // The chip fills the next descriptor (the fake chip writes the ring
        // as the ring's lock orders), the deferred routine takes the frame,
        // then a reset stops and starts receive.
        kdl_os_spin_lock(&sc->sc_rxbuflock);
        const bool filled = kel_fake::rx_deliver(sc->sc_hal, data_frame(60), good_rx(60), true);
        os_spin_unlock(&sc->sc_rxbuflock);
        if (filled) {
            sc->sc_ops.rx_tasklet(sc, KEL_RX_FLUSH_DELIVER);
            received++;
        }
        kel_stoprecv(sc, 0);
        kel_startrecv(sc);
    };
    steps.timer_dpc = [&](int) {
        if (wbuf* b = take())
            give_back(b);
    };
    kel_test::run_concurrently(steps, kRounds);
    while (wbuf* b = take())
        give_back(b);
    kel_fake::callbacks().on_rx_indicate = nullptr;

    EXPECT_GT(received, kRounds / 2);
    EXPECT_EQ(size_t(kRing), on_ring()) << "every record back on the ring";
    // The tear-down's clean-up frees every receive buffer.
}

}  // namespace
}  // namespace lmac_test
