// The rb detector driven from every context that posts to it at once: the
// receive DPC with QoS data skipping every other sequence number, the quiet
// timer's DPC with its timeout, and the receive start at PASSIVE with its
// restart. Each event runs whole under the detector's lock, so the state,
// the gap count and the RIFS switch counts stay coherent and the detector
// still detects afterwards.
#include <cstdint>

#include "lmac/kel_features.h"
#include "lmac/kel_settings.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 60;

class RbConcurrent : public LmacTest {
protected:
    void frame(uint16_t seq)
    {
        uint8_t h[26] = {0x88, 0x02};
        h[22] = (uint8_t)(seq << 4);
        h[23] = (uint8_t)(seq >> 4);
        kel_rb_set_callback(&sc->sc_rb, h);
    }
};

TEST_F(RbConcurrent, FramesTheQuietTimeAndRestartsPostOneEventAtATime)
{
    start_services();
    config_.rb_mode = KEL_RB_MODE_AUTO;
    config_.rb_timeout = 3;
    config_.rb_threshold = 1;
    attach_ok();
    kel_rb* rb = &sc->sc_rb;
    ASSERT_EQ(&kel_rb_starting, rb->state);
    plat::mark_shared_field(&rb->state, sizeof rb->state);
    plat::mark_shared_field(&rb->count, sizeof rb->count);
    plat::mark_shared_field(&sc->sc_stats.rx_rifs_on_count, sizeof sc->sc_stats.rx_rifs_on_count);
    hal_state().quiet = true;

    uint16_t seq = 1;   // the receive DPC's alone
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int) {
        for (int i = 0; i < 4; i++) {
            seq = (uint16_t)((seq + 2) % 4096);
            frame(seq);
        }
    };
    steps.timer_dpc = [&](int) { kel_rb_timer(rb, &rb->timer, nullptr, nullptr); };
    steps.passive = [&](int) { kel_rb_rx_event(sc); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    kdl_os_spin_lock(&rb->lock);
    const kel_rb_state_fn state = rb->state;
    const uint32_t on = sc->sc_stats.rx_rifs_on_count, off = sc->sc_stats.rx_rifs_off_count;
    os_spin_unlock(&rb->lock);
    EXPECT_TRUE(state == &kel_rb_starting || state == &kel_rb_detecting || state == &kel_rb_inrb);
    EXPECT_GT(on, 0u) << "RIFS reception went on";
    EXPECT_LE(off, on) << "every switch-off follows a switch-on";

    // Still a working detector: a restart, then (2, 2) gaps switch RIFS on.
    kel_rb_rx_event(sc);
    EXPECT_EQ(&kel_rb_starting, rb->state);
    frame(100);
    frame(102);
    frame(104);
    EXPECT_EQ(&kel_rb_inrb, rb->state);
    EXPECT_EQ(on + 1, sc->sc_stats.rx_rifs_on_count);
    plat::run_for_ms(10);
    EXPECT_EQ(&kel_rb_starting, rb->state) << "the quiet time";
    EXPECT_EQ(off + 1, sc->sc_stats.rx_rifs_off_count);
    hal_state().quiet = false;
}

}  // namespace
}  // namespace lmac_test
