// The antenna records shared between the receive path and the request
// path, driven from both at once: smart antenna's peer list (beacons adding,
// ageing and taking over entries in the interrupt's deferred routine, the
// status query and the lookups walking it at PASSIVE and from a timer), and
// slow antenna diversity (beacons against vap up and down and the
// off-channel suspend and resume). Their locks keep them whole.
#include <cstring>
#include <vector>

#include "lmac/kel_features.h"
#include "lmac/kel_smartant.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 60;

const kel_smartant_pattern kPatterns[] = {{"c0", "a0", 1, 1, 1}, {"c0", "a1", 2, 2, 2}};
const kel_smartant_table kTable = {2, 2, kPatterns};
const uint8_t kBss[6] = {0x02, 0xC0, 0, 0, 0, 1};

class AntennaConcurrent : public LmacTest {};

TEST_F(AntennaConcurrent, BeaconsAndStatusQueriesShareThePeerList)
{
    start_services();
    attach_ok();
    sc->sc_smartant_enable = 1;
    ASSERT_TRUE(kel_smartant_attach_table(sc, &kTable));
    auto* sa = (kel_smartant*)sc->sc_smartant;
    plat::mark_shared_field(&sa->head, sizeof sa->head);
    plat::mark_shared_field(&sa->npeers, sizeof sa->npeers);
    kel_fake::hal_state(sc->sc_hal).quiet = true;

    std::vector<uint8_t> status(KEL_SMARTANT_STATUS_MAX, 0);
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        for (int i = 0; i < 3; i++) {
            uint8_t h[24] = {0x80};
            h[10] = 0x02;
            h[15] = (uint8_t)(round * 3 + i);   // more transmitters than the list holds
            kel_rx_status rs{};
            rs.rs_rssi_ctl[0] = (int8_t)(10 + i);
            kel_smartant_rx_update(sa, h, &rs, 1000);
        }
    };
    steps.passive = [&](int) {
        const uint32_t len = kel_smartant_get_status(sc, status.data());
        EXPECT_LE(len, KEL_SMARTANT_STATUS_MAX);
        EXPECT_EQ(0u, (len - KEL_SMARTANT_STATUS_HEADER) % KEL_SMARTANT_STATUS_PEER);
    };
    steps.timer_dpc = [&](int round) {
        // An address no beacon comes from: the walk, never a new pattern.
        const uint8_t mac[6] = {0x06, 0, 0, 0, 0, (uint8_t)round};
        kel_smartant_peer_lookup(sa, mac);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    kdl_os_spin_lock(&sa->lock);
    uint32_t walked = 0;
    const kel_smartant_peer* last = nullptr;
    for (const kel_smartant_peer* p = sa->head; p; p = p->next) {
        EXPECT_EQ(last, p->prev);
        last = p;
        walked++;
    }
    EXPECT_EQ(last, sa->tail);
    EXPECT_EQ(walked, sa->npeers);
    EXPECT_EQ(KEL_SMARTANT_MAX_PEERS, sa->npeers);
    os_spin_unlock(&sa->lock);
    kel_fake::hal_state(sc->sc_hal).quiet = false;
}

TEST_F(AntennaConcurrent, SlowDiversityBeaconsAgainstVapChangesAndOffChannelSuspends)
{
    start_services();
    config_.slow_antdiv_enable = 1;
    config_.slow_antdiv_threshold = 50;
    config_.slow_antdiv_min_dwell_ms = 0;
    config_.slow_antdiv_settle_ms = 0;
    attach_ok();
    kel_slow_antdiv* d = &sc->sc_antdiv;
    plat::mark_shared_field(&d->cur_antcfg, sizeof d->cur_antcfg);
    plat::mark_shared_field(&d->antdiv_state, sizeof d->antdiv_state);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_slow_ant_div_start(d, 2, kBss);

    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        uint8_t h[24] = {0x80};
        std::memcpy(h + 16, kBss, 6);
        kel_rx_status rs{};
        rs.rs_rssi_ctl[0] = (int8_t)(round % 40);
        rs.rs_rssi_ctl[1] = rs.rs_rssi_ctl[2] = -128;
        kel_fake::hal_set_tsf(sc->sc_hal, (uint64_t)round * 1000 + 1000);
        kel_slow_ant_div(d, h, &rs);
    };
    steps.passive = [&](int round) {
        if (round % 7 == 3)
            kel_slow_ant_div_stop(d);
        if (round % 7 == 4)
            kel_slow_ant_div_start(d, 2, kBss);
    };
    steps.timer_dpc = [&](int round) {
        if (round % 2)
            kel_scan_antdiv_suspend(sc);
        else
            kel_scan_antdiv_resume(sc);
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    kdl_os_spin_lock(&d->lock);
    EXPECT_LT(d->cur_antcfg, 2);
    EXPECT_LT(d->best_antcfg, 2);
    EXPECT_LE(d->antdiv_state, KEL_ANTDIV_SCAN);
    os_spin_unlock(&d->lock);
    kel_fake::hal_state(sc->sc_hal).quiet = false;
}

}  // namespace
}  // namespace lmac_test
