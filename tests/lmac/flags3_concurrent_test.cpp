// The device's third flag word, shared between the Bluetooth-side
// transport's rekey flag (set and cleared at PASSIVE from PnP and work-item
// threads) and the enhanced-DMA receive routine's own bit (set and cleared
// at DISPATCH around each run): neither loses the other's change. The stress
// mode interleaves them on two processors (the word is marked),
// ThreadSanitizer reports an access nothing orders.
#include "lmac/kel_dev_core.h"
#include "platform/shared_field.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 31;   // odd: the thread's last round sets the flag

class Flags3ConcurrentTest : public TxRxTest {};

TEST_F(Flags3ConcurrentTest, TheRekeyFlagAndTheReceiveRoutinesBitLoseNoChange)
{
    data_path_up(true);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;
    const uint32_t before = kel_dev_flags3(sc);
    ASSERT_TRUE(before & KEL_F3_EDMA);
    ASSERT_FALSE(before & KEL_F3_WOW_REKEY);
    plat::mark_shared_field(&sc->sc_flags3, sizeof sc->sc_flags3);

    uint32_t rekey_lost = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const uint32_t on = (uint32_t)(round & 1) ^ 1u;
        sc->sc_ops.set_wow_rekey_flag(sc, on);
        if (((kel_dev_flags3(sc) & KEL_F3_WOW_REKEY) != 0) != (on != 0))
            rekey_lost++;
    };
    steps.interrupt_dpc = [&](int) { sc->sc_ops.rx_tasklet(sc, 0); };
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(0u, rekey_lost) << "the receive routine wrote back a stale rekey flag";
    EXPECT_EQ(before | KEL_F3_WOW_REKEY, kel_dev_flags3(sc)) << "the receive routine's bit left clear, the rest kept";
}

}  // namespace
}  // namespace lmac_test
