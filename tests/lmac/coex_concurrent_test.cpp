// The coexistence record driven from the three contexts at once: the
// agent's profile and inquiry requests at PASSIVE, pages from a timer's
// deferred routine, and from the interrupt's deferred routine the MCI cause (queued
// to the deferred work item, which runs at PASSIVE under its mutex) with
// adapter-enable events. bt_lock keeps the counts whole; the work item runs
// once per pending interrupt and catches what came meanwhile.
#include "lmac/kel_dev.h"
#include "lmac/kel_gen_timer.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 40;

class CoexConcurrent : public LmacTest {};

TEST_F(CoexConcurrent, EventsFromEveryContextKeepTheCountsAndTheMciWorkSettles)
{
    start_services();
    coex_wiring(5);
    config_.btcoex.agent = 1;
    config_.mci_int_defer = 1;
    cap(118);
    next_chip().mci_answers[0] = 1;
    config_.debug_mask |= 1u << KEL_DBG_STATE;
    plat::capture_debug_prints(true);
    attach_ok();
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    plat::mark_shared_field(&bt->flags, sizeof bt->flags);
    plat::mark_shared_field(&bt->mgtPending, sizeof bt->mgtPending);
    plat::mark_shared_field(&bt->bt_state, sizeof bt->bt_state);
    // The fakes' records are the test's bookkeeping: off while the contexts run.
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        kel_bt_coex_profile_event p = {0, 0, 0, 1, (uint32_t)(100 + round)};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &p);
        uint32_t v = 0;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_INQUIRY, &v);
        v = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_INQUIRY, &v);
        p.state = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &p);
    };
    steps.timer_dpc = [&](int) {
        uint32_t v = 0;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_CONNECT, &v);
        v = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_CONNECT, &v);
    };
    steps.interrupt_dpc = [&](int round) {
        kel_coex_mci_isr(sc);
        uint32_t on = round % 2 ? 0 : 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE, &on);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt)) << "every connect met its disconnect";
    EXPECT_EQ(-1, bt->acl_profile[0].handle) << "the ACL table emptied";
    EXPECT_EQ(0u, bt->mgtPending) << "every inquiry and page start met its end";
    for (const auto& p : plat::debug_prints())
        EXPECT_EQ(std::string::npos, p.text.find("BT state mismatch")) << "a start or end got lost: " << p.text;
    EXPECT_LE(bt->mgt_holdoff, 6u) << "set by the last end, counted down by the watchdog since";
    EXPECT_EQ(KEL_BT_IDLE, bt->bt_state);
    EXPECT_EQ(0u, bt->bt_enable) << "the last adapter event disabled it";
    EXPECT_EQ(0, sc->sc_mci.mci_intr_pending) << "no interrupt left unconsumed";
    EXPECT_EQ(0, sc->sc_mci.mci_work.pending);
    const uint32_t reads = kel_fake::hal_state(sc->sc_hal).mci_intr_reads;
    EXPECT_GE(reads, 2u) << "the queued run and its catch-up pass";
    EXPECT_LE(reads, 2u * kRounds) << "at most two passes per interrupt";
    kel_fake::hal_state(sc->sc_hal).quiet = false;
    kel_fake::services().set.quiet = false;
}

// The flag words change under bt_lock from the event handlers and without it
// from the scheme timers and the receive path: no bit may get lost.
TEST_F(CoexConcurrent, FlagBitsChangedWithAndWithoutTheLockAllStay)
{
    start_services();
    coex_wiring(4);
    config_.btcoex.agent = 1;
    attach_ok();
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_internal_timer_cancel(&bt->watchdog_timer);
    RecordingScheme sco(KEL_BT_SCHEME_SCO);
    bt->scheme = &sco.base;
    plat::mark_shared_field(&bt->flags, sizeof bt->flags);
    plat::mark_shared_field(&bt->flags2, sizeof bt->flags2);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;

    kel_test::ConcurrentSteps steps;
    kel_bt_coex_vap_event vap = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &vap);
    kel_channel chan{};
    chan.channel = 2437;
    chan.channel_flags = 0xC0;
    int lost = 0;
    steps.passive = [&](int) {
        // The association stomp bits of flags2 under the lock: a join, then up, then down.
        kel_bt_coex_vap_event ev = {0, 0};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_JOIN, &ev);
        NdisMSleep(50);  // the receive path may run meanwhile
        lost += !(InterlockedOr((volatile LONG*)&bt->flags2, 0) & KEL_BTF2_FORCE_ASSOC);
        ev.value = (uint64_t)(uintptr_t)&chan;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_UP, &ev);
        ev.value = 0;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_DOWN, &ev);
    };
    steps.passive = [&, joins = steps.passive](int round) {
        joins(round);
        // ACL count and the SCO flag under the lock.
        kel_bt_coex_profile_event acl = {0, 0, 0, 1, (uint32_t)(10 + round)};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &acl);
        kel_bt_coex_profile_event sco_link = {1, 0, 0, 1, 99};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &sco_link);
        sco_link.state = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &sco_link);
        acl.state = 1;
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_BT_PROFILE, &acl);
    };
    steps.timer_dpc = [&](int round) {
        // The SCO slot timer raising and dropping the stomp, no lock.
        kel_bt_coex_sco_stomp(sc, round % 2 == 0 ? 1 : 0);
    };
    steps.interrupt_dpc = [&](int round) {
        // The receive path marks failed low rates, no lock.
        kel_rx_status rs{};
        rs.rs_status = 1;
        rs.rs_rate = (uint8_t)(128 + round % 6);
        kel_bt_coex_rx_update(sc, &rs);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt)) << "every connect met its disconnect";
    EXPECT_FALSE(bt->flags & KEL_BTF_SCO);
    EXPECT_FALSE(bt->flags & KEL_BT_REASON_SCO);
    EXPECT_FALSE(bt->flags & KEL_BTF_SCO_STOMP) << "the last stomp change dropped it";
    EXPECT_EQ(KEL_BTF2_RX_RATE_MASK, bt->flags2 & KEL_BTF2_RX_RATE_MASK) << "every failed rate left its bit";
    EXPECT_EQ(0u, bt->flags2 & KEL_BTF2_FORCE_MASK) << "every association's end cleared its stomp bit";
    EXPECT_EQ(0, lost) << "a joining vap's force-stomp bit got lost";
    EXPECT_EQ(KEL_VAP_DOWN, bt->vap[0].state);
    EXPECT_TRUE(bt->flags & btCoexAgent) << "the configuration bits stay";
    bt->scheme = nullptr;
    kel_fake::hal_state(sc->sc_hal).quiet = false;
    kel_fake::services().set.quiet = false;
}

// The 3-wire scheme's period timer (OS-timer context) and its no-stomp
// timer (the deferred interrupt routine) meet the scheme's pause and resume
// around a reset at PASSIVE: the window's counts and the duty timer's state
// stay whole, and the scheme is still running after the last resume.
TEST_F(CoexConcurrent, ThreeWireTimersWhileResetsPauseAndResumeTheScheme)
{
    start_services();
    coex_wiring(4);
    config_.btcoex.agent = 0;
    config_.btcoex.scheme = KEL_BT_SCHEME_HW3WIRE;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    config_.btcoex.stomp_type = 2;
    cap(83);  // generic timers
    attach_ok();
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_internal_timer_cancel(&bt->watchdog_timer);
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    kel_channel c{};
    c.channel = 2437;
    c.channel_flags = 0xC0;
    kel_bt_coex_vap_event up = {(uint64_t)(uintptr_t)&c, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_UP, &up);
    ASSERT_NE(nullptr, bt->scheme);
    ASSERT_EQ(KEL_BT_SCHEME_HW3WIRE, bt->scheme->type);
    auto* h = (kel_bt_hw3wire_scheme*)bt->scheme;
    plat::mark_shared_field(&bt->window_ms, sizeof bt->window_ms);
    plat::mark_shared_field(&bt->duty_timer_on, sizeof bt->duty_timer_on);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        kel_bt_coex_reset_start(sc);
        kel_bt_coex_reset_end(sc);
    };
    // What the period's OS timer and the generic timer's interrupt call.
    steps.timer_dpc = [&](int) { h->period_timer.callback(h->period_timer.arg, &h->period_timer, nullptr, nullptr); };
    steps.interrupt_dpc = [&](int) { h->no_stomp_timer->trigger(h->no_stomp_timer->arg); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(&h->base, bt->scheme);
    EXPECT_TRUE(kel_internal_timer_is_active(&h->period_timer)) << "the last resume started the period again";
    EXPECT_LT(bt->window_ms, 100u) << "the window restarts once it is full";
    kel_fake::hal_state(sc->sc_hal).quiet = false;
    kel_fake::services().set.quiet = false;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_stop_scheme(sc);
    os_spin_unlock(&bt->bt_lock);
    plat::run_for_ms(1);
}

}  // namespace
}  // namespace lmac_test
