// kr7200 interrupts on the simulated kr7200: causes into flags (a table),
// what is cleared and what is left unread, the host-interface causes, and
// the masks programmed from a flag word.
#include <gtest/gtest.h>

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Runs the interrupt code on a block from new_state(), not an attached one, so the tests call the
// functions directly and set by hand the capability word and masks they depend on.
class Kr7200IntrTest : public Kr7200Test {
protected:
    void SetUp() override
    {
        Kr7200Test::SetUp();
        // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use kh()
        // without checking it.
        ASSERT_NE(new_state(), nullptr);
        kh()->kh_caps.hc_word2 = 0x20;
        // IER on and all primary causes unmasked: what a test raises is not held back by a mask
        // unless the test programs one itself.
        chip().bus().poke(KR7200_IER, 1);
        chip().bus().poke(KR7200_IMR, 0xFFFFFFFF);
    }
    sim::Kr7200Dma& dma() { return chip().dma(); }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    /* The device layer's interrupt routine: pending test, then translation. */
    bool service(uint32_t* flags)
    {
        // The answer of the pending test is dropped here; tests that care about it call it
        // themselves.
        kr7200IsInterruptPending(kh());
        return kr7200GetPendingInterrupts(kh(), flags, 0, 0, false);
    }
    bool read_isr() const
    {
        // Works from the log, so log_registers() must have been called before the code under test.
        for (const auto& a : chip_->bus().log())
            if (!a.write && a.offset == KR7200_ISR)
                return true;
        return false;
    }
};

TEST_F(Kr7200IntrTest, CausesBecomeFlags)
{
    struct Case {
        const char* what;
        uint32_t rx_mit, tx_mit;
        uint32_t isr, s0, s1, s2, s5;
        uint32_t word2;       // capability flag word 2
        uint32_t flags;       // expected
        uint32_t txqs;        // expected kh_intr_txqs
    };
    // S0 and S1 each carry two queue bitmaps: transmit ok and descriptor in the low and high half
    // of S0, error and end of list in those of S1. Thus 0x4 << 16 in S0 is the descriptor cause of
    // queue 2 and comes out as 0x4 in kh_intr_txqs. The row where mitigation ignores 0x1 expects
    // no flag, yet the interrupt is still claimed and its cause cleared.
    const Case cases[] = {
        {"receive", 0, 0, 0x1, 0, 0, 0, 0, 0x20, HAL_INT_RX, 0},
        {"receive high priority", 0, 0, 0x4, 0, 0, 0, 0, 0x20, HAL_INT_RX | 0x4, 0},
        {"mitigated receive", 1, 0, 0x01000000, 0, 0, 0, 0, 0x20, HAL_INT_RX | HAL_INT_GPIO, 0},
        {"mitigated receive ignores 0x1", 1, 0, 0x1, 0, 0, 0, 0, 0x20, 0, 0},
        {"transmit ok", 0, 0, 0x40, 0x5, 0, 0, 0, 0x20, HAL_INT_TX, 0x5},
        {"descriptor under mitigation", 0, 1, 0x80, 0x4 << 16, 0, 0, 0, 0x20, 0x80, 0x4},
        {"error under mitigation", 0, 1, 0x100, 0, 0x8, 0, 0, 0x20, HAL_INT_TX, 0x8},
        {"end of list", 0, 0, 0x400, 0, 0x200 << 16, 0, 0, 0x20, HAL_INT_TX, 0x200},
        {"mitigated transmit", 0, 1, 0x00080000, 0, 0, 0, 0, 0x20, HAL_INT_TX, 0},
        {"beacon miss and swba pass", 0, 0, 0x50000, 0, 0, 0, 0, 0x20, 0x50000, 0},
        {"TSF out of range", 0, 0, 0, 0, 0, 0x40000000, 0, 0x20, HAL_INT_TSFOOR, 0},
        {"S2 causes", 0, 0, 0, 0, 0, 0x01000000 | 0x04000000 | 0x00400000, 0, 0x20, 0x00200000 | 0x00800000 | 0x10000000, 0},
        {"generic timer", 0, 0, 0x10000000, 0, 0, 0, 0x0180, 0x20, HAL_INT_GENTIMER, 0},
        {"S5 timer cause", 0, 0, 0x1, 0, 0, 0, 0x10, 0, HAL_INT_RX | KR7200_INT_S5_TIMER, 0},
        {"S5 timer ignored with word 2 bit 0x20", 0, 0, 0x1, 0, 0, 0, 0x10, 0x20, HAL_INT_RX, 0},
    };
    for (const Case& c : cases) {
        // Causes, mitigation settings and the queue bitmap are set anew for each row, so no result
        // can come from the row before.
        dma().reset();
        kr()->kh_rx_mitigation = c.rx_mit;
        kr()->kh_tx_mitigation = c.tx_mit;
        kr()->kh_intr_txqs = 0;
        kh()->kh_caps.hc_word2 = c.word2;
        dma().raise(c.isr, c.s0, c.s1, c.s2, c.s5);
        // A marker, so that a row expecting 0 proves the flag word was written.
        uint32_t flags = 0xDEAD;
        log_registers();
        EXPECT_TRUE(service(&flags)) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
        EXPECT_EQ((uint32_t)kr()->kh_intr_txqs, c.txqs) << c.what;
        EXPECT_EQ(dma().isr(), 0u) << c.what << ": every cause written back";
        // The four secondary registers are joined by OR, so the result is 0 only if each of them
        // was cleared.
        EXPECT_EQ(peek(KR7200_ISR_S0) | peek(KR7200_ISR_S1) | peek(KR7200_ISR_S2) | peek(KR7200_ISR_S5), 0u);
    }
}

TEST_F(Kr7200IntrTest, GeneratorTimerBitmapsOfTheLastRead)
{
    // The low half of S5 holds the trigger bitmap and the high half the threshold bitmap:
    // 0x00808100 splits into 0x8100 and 0x0080.
    dma().raise(0x10000000, 0, 0, 0, 0x00808100);
    uint32_t flags = 0;
    EXPECT_TRUE(service(&flags));
    EXPECT_EQ(flags, HAL_INT_GENTIMER);
    EXPECT_EQ(kr()->kh_gentimer_trigger, 0x8100u);
    EXPECT_EQ(kr()->kh_gentimer_thresh, 0x80u);
}

TEST_F(Kr7200IntrTest, GpioOfASleepingChipLeavesThePrimaryStatusUnread)
{
    // Register 0x704C at 0 and the RTC shut down present a sleeping chip. The GPIO cause must
    // still be reported, while the receive cause raised next to it has to survive untouched.
    chip().bus().poke(0x704C, 0);
    chip().set_rtc_shut_down();
    dma().raise(0x1);
    dma().raise_gpio(1u << 2);
    log_registers();
    uint32_t flags = 0;
    EXPECT_TRUE(kr7200IsInterruptPending(kh()));
    EXPECT_TRUE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags, HAL_INT_GPIO);
    EXPECT_FALSE(read_isr());
    EXPECT_EQ(dma().isr(), 0x1u) << "still pending for when the chip is awake";
}

TEST_F(Kr7200IntrTest, CompletionTimeoutIsFatalAndResetsTheHostInterface)
{
    dma().raise_sync(0x1000 | 0x40);
    log_registers();
    uint32_t flags = 0;
    EXPECT_TRUE(kr7200IsInterruptPending(kh()));
    EXPECT_TRUE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags, HAL_INT_FATAL);
    // The reset bit is set and then taken away again, in that order; a missing second write would
    // leave the host interface in reset.
    EXPECT_EQ(writes_to(KR7200_HOST_RESET), (std::vector<uint32_t>{0x100, 0}));
    EXPECT_EQ(dma().sync_cause(), 0u) << "both causes cleared, the parity one without a flag";
    EXPECT_FALSE(read_isr()) << "nothing for the MAC";

    /* Synchronous causes outside the host's set neither count nor clear. */
    dma().raise_sync(0x10);
    // 0x10 is not part of 0x23F60, the synchronous set that MasksFromFlags sees enabled; 0x1000
    // and 0x40 above are.
    EXPECT_FALSE(kr7200IsInterruptPending(kh()));
    EXPECT_FALSE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(dma().sync_cause(), 0x10u);
}

TEST_F(Kr7200IntrTest, AllOnesIsNotThisChipsInterrupt)
{
    dma().raise(0x1);
    // Only the primary status reads as all ones here, the other registers answer normally. The
    // refusal thus comes from the check on that one value, and the flag word must still be set to
    // 0.
    chip().bus().set_read_filter([](uint32_t off, uint32_t v) { return off == KR7200_ISR ? 0xFFFFFFFF : v; });
    uint32_t flags = 0xDEAD;
    EXPECT_FALSE(service(&flags));
    EXPECT_EQ(flags, 0u);
    chip().bus().set_read_filter({});

    /* A vanished chip: every read all ones. */
    chip().bus().set_removed(true);
    EXPECT_FALSE(kr7200IsInterruptPending(kh()));
    // Brought back before teardown, which still works on this chip.
    chip().bus().set_removed(false);
}

TEST_F(Kr7200IntrTest, NothingPendingIsNotThisChips)
{
    uint32_t flags = 0xDEAD;
    EXPECT_FALSE(kr7200IsInterruptPending(kh()));
    EXPECT_FALSE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, false));
    // The flag word is zeroed even when the interrupt is not claimed, so a caller does not see an
    // old value.
    EXPECT_EQ(flags, 0u);
}

TEST_F(Kr7200IntrTest, ClearOnlyClearsTheAsynchronousCause)
{
    dma().raise(0x1);
    dma().raise_gpio(1u << 3);
    log_registers();
    uint32_t flags = 0xDEAD;
    // The last argument asks for clearing alone: the call claims the interrupt but gives no flags,
    // and the receive cause raised above is not even read.
    EXPECT_TRUE(kr7200GetPendingInterrupts(kh(), &flags, 0, 0, true));
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(read_isr());
    EXPECT_TRUE(wrote(KR7200_ASYNC_CAUSE));
    EXPECT_EQ(peek(KR7200_ASYNC_CAUSE) & KR7200_GPIO_CAUSES, 0u);
}

TEST_F(Kr7200IntrTest, MasksFromFlags)
{
    kr()->kh_intr_mask = 0;
    // These masks choose which queue causes HAL_INT_TX turns on. With ok and error set for queue
    // 0, the primary mask gains 0x40 and 0x100; 0x80 and 0x400 stay off because the descriptor and
    // end-of-list masks are empty.
    kr()->kh_tx_ok_mask = 1;
    kr()->kh_tx_err_mask = 1;
    kr()->kh_tx_eol_mask = 0;
    kr()->kh_tx_desc_mask = 0;
    // Old contents for the update to work on: 0x02000000 has to go, while 0x08000000 and bits 0-9
    // must still be there afterwards.
    chip().bus().poke(KR7200_IMR_S2, 0x3FF | 0x08000000 | 0x02000000);
    log_registers();
    // Returns the flag word in force before the call, here the 0 put into kh_intr_mask above.
    EXPECT_EQ(kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX | HAL_INT_TX | HAL_INT_TSFOOR | 0x40000, false), 0u);
    EXPECT_EQ(peek(KR7200_IMR), 0x7u | 0x40 | 0x100 | 0x00800000 | 0x40000);
    EXPECT_EQ(peek(KR7200_IMR_S2), 0x3FFu | 0x08000000 | 0x40000000) << "old S2 causes dropped, bits 0-9 kept";
    // The && also guards the index, since writes_to() is empty if the register was not written. A
    // first write of 0 would be the step that turns old enables off, which is not needed here.
    EXPECT_FALSE(wrote(KR7200_SYNC_ENABLE) && writes_to(KR7200_SYNC_ENABLE)[0] == 0) << "nothing was on before";
    EXPECT_EQ(writes_to(KR7200_IER), std::vector<uint32_t>{1});
    EXPECT_EQ(peek(KR7200_ASYNC_ENABLE), 0x2u);
    EXPECT_EQ(peek(KR7200_SYNC_ENABLE), 0x23F60u);
    EXPECT_EQ(kr7200GetInterrupts(kh()), HAL_INT_GLOBAL | HAL_INT_RX | HAL_INT_TX | HAL_INT_TSFOOR | 0x40000);

    /* Receive mitigation and no capability bit 0x20: the mitigated causes
       and the generic-timer cause with receive; S5 bit 0x10 for flag 0x100. */
    kr()->kh_rx_mitigation = 1;
    kh()->kh_caps.hc_word2 = 0;
    kr7200SetInterrupts(kh(), HAL_INT_RX | KR7200_INT_S5_TIMER, false);
    EXPECT_EQ(peek(KR7200_IMR), 0x81000004u | 0x10000000) << "0x100 is no primary cause";
    EXPECT_EQ(peek(KR7200_IMR_S5) & 0x10, 0x10u);
    // Dropping the flag must clear the S5 bit again, so the S5 mask has to be updated in both
    // directions.
    kr7200SetInterrupts(kh(), HAL_INT_RX, false);
    EXPECT_EQ(peek(KR7200_IMR_S5) & 0x10, 0u);
}

TEST_F(Kr7200IntrTest, CauseOnlyLeavesIerAndTheMaskAlone)
{
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    const uint32_t imr = peek(KR7200_IMR);
    log_registers();
    // In this mode the 0 passed in does not replace the stored flag word: the call returns the
    // earlier flags and kr7200GetInterrupts() still gives them afterwards. Only the host interface
    // enables go to 0.
    EXPECT_EQ(kr7200SetInterrupts(kh(), 0, true), HAL_INT_GLOBAL | HAL_INT_RX);
    EXPECT_EQ(peek(KR7200_SYNC_ENABLE), 0u);
    EXPECT_EQ(peek(KR7200_ASYNC_ENABLE), 0u);
    EXPECT_FALSE(wrote(KR7200_IER));
    EXPECT_FALSE(wrote(KR7200_IMR));
    EXPECT_EQ(peek(KR7200_IMR), imr);
    EXPECT_EQ(peek(KR7200_IER), 1u);
    EXPECT_EQ(kr7200GetInterrupts(kh()), HAL_INT_GLOBAL | HAL_INT_RX);
}

TEST_F(Kr7200IntrTest, ArmedGpioPinsJoinTheHostInterfaceEnables)
{
    // Pin n becomes bit 18 + n in all four host interface registers, so 0x5 turns into bits 18 and
    // 20.
    kr()->kh_gpio_intr_mask = 0x5;  // pins 0 and 2
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_GPIO, false);
    EXPECT_EQ(peek(KR7200_ASYNC_ENABLE), 0x2u | 0x5 << 18);
    EXPECT_EQ(peek(KR7200_ASYNC_MASK), 0x2u | 0x5 << 18);
    EXPECT_EQ(peek(KR7200_SYNC_ENABLE), 0x23F60u | 0x5 << 18);
    EXPECT_EQ(peek(KR7200_SYNC_MASK), 0x23F60u | 0x5 << 18);
    // The pins are still armed in kh_gpio_intr_mask, but without HAL_INT_GPIO in the flags they
    // must drop out of the enables.
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL, false);
    EXPECT_EQ(peek(KR7200_ASYNC_ENABLE), 0x2u);
}

TEST_F(Kr7200IntrTest, TheLineFollowsTheMasks)
{
    // Undoes the open masks of SetUp(), so that only what kr7200SetInterrupts() enables can raise
    // the line.
    chip().bus().poke(KR7200_IER, 0);
    chip().bus().poke(KR7200_IMR, 0);
    kr7200SetInterrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
    dma().raise(0x40);
    EXPECT_FALSE(dma().line()) << "transmit not enabled";
    EXPECT_FALSE(kr7200IsInterruptPending(kh()));
    dma().raise(0x1);
    EXPECT_TRUE(dma().line());
    uint32_t flags = 0;
    EXPECT_TRUE(service(&flags));
    // The masks decide when the line rises, not what is reported: once receive has raised it, the
    // waiting transmit cause is returned and cleared along with it, and the line falls.
    EXPECT_EQ(flags, HAL_INT_RX | HAL_INT_TX);
    EXPECT_FALSE(dma().line());
}

}  // namespace
