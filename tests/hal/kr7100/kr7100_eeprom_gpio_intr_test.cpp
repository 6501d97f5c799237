// kr7100 EEPROM words, GPIO pins and interrupts on the simulated kr7100:
// the read's completion poll and its timeout, the write protection each
// board opens and closes again (after a success, an error and a timeout),
// the pins, the translation of the chip's causes into HAL_INT bits and the
// programming of the masks with the master enable last.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim_control.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;
using C = sim::Kr7100Chip;

/* ---- EEPROM ------------------------------------------------------------------- */

TEST_F(Kr7100Test, EepromReadPollsForCompletionWithinItsTimeout)
{
    new_state();
    // Must come after new_state(), because the print mask it opens belongs to that state.
    capture_prints();
    chip().eeprom()[0x123] = 0xBEEF;
    // The number of status polls that still report busy; 9000 is a slow read that must still
    // succeed.
    for (int64_t busy : {0, 1, 5, 9000}) {
        chip().set_eeprom_read_busy_polls(busy);
        uint16_t v = 0;
        EXPECT_TRUE(kr7100EepromRead(kh(), 0x123, &v)) << busy;
        EXPECT_EQ(v, 0xBEEF);
    }
    log_registers();
    // -1 keeps the chip busy for good, which forces the timeout.
    chip().set_eeprom_read_busy_polls(-1);
    const int64_t t0 = plat::now_100ns();
    // A marker value, to tell an untouched result from one that was written.
    uint16_t v = 0x5555;
    EXPECT_FALSE(kr7100EepromRead(kh(), 0x124, &v));
    // The clock counts units of 100 ns, so dividing by 10 gives microseconds; the wait must last
    // from 100 ms to just under 110 ms.
    const int64_t waited_us = (plat::now_100ns() - t0) / 10;
    EXPECT_GE(waited_us, 100000) << "the whole timeout";
    EXPECT_LT(waited_us, 110000);
    EXPECT_EQ(v, 0x5555) << "nothing written on a timeout";
    EXPECT_TRUE(printed("read failed for entry 0x124"));
    const auto w = writes();
    ASSERT_GE(w.size(), 2u);
    // The address has to be in place before the command that starts the read.
    EXPECT_EQ(w[0], std::make_pair(C::kEepAddr, 0x124u));
    EXPECT_EQ(w[1], std::make_pair(C::kEepCmd, 1u));
}

// One board and the way its EEPROM write protection is opened. kind selects the group of register
// checks in the test below, so a new spelling would fall through to the "none" checks.
struct ProtectionCase {
    const char* desc;
    uint32_t mac;
    bool pcie;
    const char* kind;   // "register", "gpio3", "gpio4", "none"
};
// MAC 9 is listed twice because the bus decides its pin: GPIO 3 on PCI Express, GPIO 4 on PCI.
const ProtectionCase kProtection[] = {
    {"PCI Express MAC 14: 0x4014 saved, 0xFFFF", 14, true, "register"},
    {"PCI Express MAC 9: GPIO 3", 9, true, "gpio3"},
    {"MAC 15: 0x4014", 15, false, "register"},
    {"MAC 7: GPIO 4", 7, false, "gpio4"},
    {"MAC 10: GPIO 4", 10, false, "gpio4"},
    {"MAC 11: GPIO 4", 11, false, "gpio4"},
    {"MAC 9 on PCI: GPIO 4", 9, false, "gpio4"},
    {"MAC 5: no protection", 5, false, "none"},
};

// Runs every board with all three outcomes, 24 writes in all, each on a new chip and state. The
// log of the two GPIO registers then shows how the protection was opened and closed.
TEST_F(Kr7100Test, EepromWriteOpensTheBoardsProtectionAndClosesItWhateverTheOutcome)
{
    enum Outcome { OK, ERROR, TIMEOUT };
    for (const ProtectionCase& c : kProtection) {
        for (Outcome o : {OK, ERROR, TIMEOUT}) {
            SCOPED_TRACE(std::string(c.desc) + " outcome " + std::to_string(o));
            // make_chip() frees the old state, so new_state() must follow before kh() is used
            // again.
            make_chip(chip_of(c.mac, 2, 0x36, c.pcie));
            new_state();
            // A recognisable value, so that restoring the register can be told from clearing it.
            chip().bus().poke(C::kGpioCr, 0x0123);
            // The words are carried over from the chip before, so the result of the previous round
            // has to be wiped.
            chip().eeprom()[0x40] = 0;
            chip().set_eeprom_write_error(o == ERROR);
            chip().set_eeprom_write_busy_polls(o == TIMEOUT ? -1 : 3);
            log_registers();
            const bool ok = kr7100EepromWrite(kh(), 0x40, 0xA5A5);
            EXPECT_EQ(ok, o == OK);
            // After a timeout the content of the word is left open; after an error it must still
            // be 0.
            if (o != TIMEOUT) {
                EXPECT_EQ(chip().eeprom()[0x40], o == OK ? 0xA5A5 : 0);
            }
            const auto cr = writes_to(C::kGpioCr);
            const auto d = writes_to(C::kGpioDo);
            const std::string kind = c.kind;
            if (kind == "register") {
                ASSERT_EQ(cr.size(), 2u);
                EXPECT_EQ(cr[0], 0xFFFFu);
                EXPECT_EQ(cr[1], 0x0123u) << "saved value back";
                EXPECT_TRUE(d.empty());
            } else if (kind == "gpio3" || kind == "gpio4") {
                const uint32_t pin = kind == "gpio3" ? 3 : 4;
                // A single write: the pin becomes an output for the write and is not turned back,
                // as closing only drives it high.
                ASSERT_EQ(cr.size(), 1u);
                // Two direction bits per pin: bits 6-7 for pin 3, bits 8-9 for pin 4.
                EXPECT_EQ((cr[0] >> (2 * pin)) & 3, 3u) << "pin made an output";
                ASSERT_EQ(d.size(), 2u);
                EXPECT_EQ((d[0] >> pin) & 1, 0u) << "driven low for the write";
                EXPECT_EQ((d[1] >> pin) & 1, 1u) << "high again after";
            } else {
                EXPECT_TRUE(cr.empty());
                EXPECT_TRUE(d.empty());
            }
            // A board without protection is left out, since it has nothing to close.
            EXPECT_FALSE(chip().eeprom_write_enabled() && kind != "none") << "closed again";
            if (o == TIMEOUT) {
                // A timeout is not answered with a second command.
                EXPECT_EQ(chip().bus().writes_to(C::kEepCmd).size(), 1u);
            }
        }
    }
}

TEST_F(Kr7100Test, EepromWriteGivesUpAfter15000Tries)
{
    new_state();
    capture_prints();
    chip().set_eeprom_write_busy_polls(-1);
    log_registers();
    EXPECT_FALSE(kr7100EepromWrite(kh(), 0x41, 1));
    uint32_t polls = 0;
    for (const auto& a : chip().bus().log())
        polls += !a.write && a.offset == C::kEepStatus;
    EXPECT_EQ(polls, 15000u);
    EXPECT_TRUE(printed("write timeout for entry 0x41, data 0x1"));
}

TEST_F(Kr7100Test, EepromWriteWithTheProtectionClosedIsRefusedByTheChip)
{
    // A MAC 7 board, whose writes are protected through GPIO 4.
    make_chip(chip_of(7, 3, 0x51));
    new_state();
    EXPECT_TRUE(kr7100EepromWrite(kh(), 0x50, 7));
    EXPECT_EQ(chip().eeprom_writes_accepted(), 1u);
    /* The same command without opening the protection first. */
    kh()->kh_mac_version = 5;  // this board's write believes there is no protection
    // Only the HAL's idea of the MAC has changed; the chip is still the protected board. The
    // command goes out with the protection closed, so the chip counts a refusal and the write
    // returns false.
    EXPECT_FALSE(kr7100EepromWrite(kh(), 0x51, 8));
    EXPECT_EQ(chip().eeprom_writes_refused(), 1u);
}

/* ---- GPIO --------------------------------------------------------------------- */

TEST_F(Kr7100Test, GpioPins)
{
    new_state();
    chip().set_gpio_input(0, true);
    chip().set_gpio_input(4, true);
    chip().set_gpio_input(5, true);
    EXPECT_EQ(kr7100GpioGet(kh(), 0), 1u);
    EXPECT_EQ(kr7100GpioGet(kh(), 1), 0u);
    EXPECT_EQ(kr7100GpioGet(kh(), 4), 0u) << "pin 4 is masked off the input register";
    EXPECT_EQ(kr7100GpioGet(kh(), 5), 1u);
    // A pin out of range reads as all ones, which cannot be mistaken for a level of 0 or 1.
    EXPECT_EQ(kr7100GpioGet(kh(), 6), 0xFFFFFFFFu);

    chip().bus().poke(C::kGpioCr, 0xFFFFFFFF);
    EXPECT_TRUE(kr7100GpioCfgInput(kh(), 2));
    // Making pin 2 an input clears its two direction bits, 4 and 5, and no others.
    EXPECT_EQ(chip().bus().peek(C::kGpioCr), 0xFFFFFFCFu);
    chip().bus().poke(C::kGpioCr, 0);
    EXPECT_TRUE(kr7100GpioCfgOutput(kh(), 5, 0));
    // An output has both direction bits set: 3 << 10 for pin 5.
    EXPECT_EQ(chip().bus().peek(C::kGpioCr), 0xC00u);
    log_registers();
    EXPECT_FALSE(kr7100GpioCfgOutput(kh(), 1, 1)) << "output type 1 refused";
    EXPECT_FALSE(kr7100GpioCfgOutputLEDoff(kh(), 1, 2));
    EXPECT_FALSE(kr7100GpioCfgInput(kh(), 6)) << "pins above 5 refused";
    EXPECT_FALSE(kr7100GpioCfgOutput(kh(), 6, 0));
    EXPECT_FALSE(kr7100GpioSet(kh(), 7, 1));
    kr7100GpioSetIntr(kh(), 9, 1);
    EXPECT_TRUE(writes().empty()) << "a refused pin writes nothing";

    // Bits 0 and 5 are set. Raising pin 1 gives 0x23 and lowering pin 5 gives 0x03, with pin 0
    // untouched.
    chip().bus().poke(C::kGpioDo, 0x21);
    EXPECT_TRUE(kr7100GpioSet(kh(), 1, 1));
    EXPECT_TRUE(kr7100GpioSet(kh(), 5, 0));
    EXPECT_EQ(chip().bus().peek(C::kGpioDo), 0x03u);
}

TEST_F(Kr7100Test, GpioInterruptSelectsThePinAndAddsTheGpioCause)
{
    new_state();
    // The pin select, enable and level bits are all set already, so an old selection that is
    // merely ORed with the new one would be caught.
    chip().bus().poke(C::kGpioCr, 0x1F0FF);
    // A mask is in place first, to show that the GPIO cause is added to it and does not replace
    // it.
    kr7100SetInterrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_RX, false);
    kr7100GpioSetIntr(kh(), 3, 1);
    // Pin 3 turns into an input, leaving 0x3F of the directions; with select, enable and level
    // that makes 0x1B03F.
    EXPECT_EQ(chip().bus().peek(C::kGpioCr), (0xFFu & ~0xC0u) | (3u << 12) | 0x8000 | 0x10000);
    EXPECT_EQ(kr7100GetInterrupts(kh()), KR7100_INT_GLOBAL | KR7100_INT_RX | KR7100_INT_GPIO);
    EXPECT_TRUE(chip().bus().peek(C::kImr) & KR7100_INT_GPIO);
    kr7100GpioSetIntr(kh(), 2, 0);
    // Level 0 leaves 0x10000 clear, and pin 2 replaces pin 3 in the select field: 0xA000.
    EXPECT_EQ(chip().bus().peek(C::kGpioCr) & 0x1F000, (2u << 12) | 0x8000);
}

/* ---- interrupts --------------------------------------------------------------------- */

TEST_F(Kr7100Test, CausesTranslateIntoHalIntBits)
{
    // isr is the primary cause word and s0 to s2 the secondary ones. tx_pending has a bit per
    // queue, gathered from both halves of a secondary word: S0 0x00020001 is queue 0 below and
    // queue 1 above, so 0x3; S1 0x02000004 gives queues 2 and 9, so 0x204.
    struct Case {
        const char* desc;
        uint32_t isr, s0, s1, s2;
        uint32_t hal;
        uint32_t tx_pending;
    } cases[] = {
        {"receive ok", 1u << 0, 0, 0, 0, KR7100_INT_RX | 1u << 0, 0},
        {"receive error: its own bit too", 1u << 2, 0, 0, 0, KR7100_INT_RX | 1u << 2, 0},
        {"overrun", 1u << 5, 0, 0, 0, KR7100_INT_RXORN, 0},
        {"bit 23 with S2 bit 30: TSF out of range", 1u << 23, 0, 0, 1u << 30, KR7100_INT_TSFOOR, 0},
        {"S2 bits 24, 29, 26, 25", 1u << 23, 0, 0, (1u << 24) | (1u << 29) | (1u << 26) | (1u << 25),
         (1u << 21) | (1u << 22) | (1u << 23) | (1u << 25), 0},
        {"transmit ok and descriptor, S0 0x00020001", 1u << 6, 0x00020001, 0, 0, KR7100_INT_TX | 1u << 7, 0x3},
        {"transmit error and end of list in S1", 1u << 8, 0, 0x02000004, 0, KR7100_INT_TX, 0x204},
        {"fatal", 1u << 19, 0, 0, 0, KR7100_INT_FATAL, 0},
        {"GPIO", 1u << 24, 0, 0, 0, KR7100_INT_GPIO, 0},
        {"bits outside the common mask dropped", 1u << 9, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        // A new state for each case, so that pending queue bits from the case before cannot add to
        // this one.
        new_state();
        chip().raise(c.isr, c.s0, c.s1, c.s2);
        uint32_t out = 0xDEAD;
        // Returns true even when no cause is left after masking, as in the last case, and that
        // cause is cleared as well.
        EXPECT_TRUE(kr7100GetPendingInterrupts(kh(), &out, 0, 0, false));
        EXPECT_EQ(out, c.hal);
        EXPECT_EQ((uint32_t)k()->kh_txIntrPending, c.tx_pending);
        EXPECT_EQ(chip().isr(), 0u) << "handled causes cleared by the write-back";
        EXPECT_EQ(chip().secondary(0), 0u);
        EXPECT_EQ(chip().secondary(1), 0u);
        EXPECT_EQ(chip().secondary(2), 0u);
    }
}

TEST_F(Kr7100Test, ACardThatIsGoneGivesNoCauses)
{
    new_state();
    chip().raise(1u << 0);
    chip().bus().set_removed(true);
    uint32_t out = 0xDEAD;
    // With the card removed the result is false and the causes are set to 0, not left at the
    // marker.
    EXPECT_FALSE(kr7100GetPendingInterrupts(kh(), &out, 0, 0, false));
    EXPECT_EQ(out, 0u);
    chip().bus().set_removed(false);
    log_registers();
    EXPECT_FALSE(kr7100GetPendingInterrupts(kh(), &out, 0, 0, true)) << "the flag: false at once";
    EXPECT_TRUE(chip().bus().log().empty()) << "without touching the chip";
}

TEST_F(Kr7100Test, PendingOnlyWhenTheLineIsUp)
{
    new_state();
    EXPECT_FALSE(kr7100IsInterruptPending(kh()));
    kr7100SetInterrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_RX, false);
    chip().raise(1u << 0);
    EXPECT_TRUE(chip().line());
    EXPECT_TRUE(kr7100IsInterruptPending(kh()));
    uint32_t out;
    // Fetching the causes also clears them in the chip, which is what takes the line down again.
    kr7100GetPendingInterrupts(kh(), &out, 0, 0, false);
    EXPECT_FALSE(kr7100IsInterruptPending(kh()));
}

// Each call returns the mask that was set before it, so the expected return values depend on the
// order of the calls.
TEST_F(Kr7100Test, MaskProgrammingDisablesFirstAndEnablesLast)
{
    new_state();
    capture_prints();
    log_registers();
    EXPECT_EQ(kr7100SetInterrupts(kh(), KR7100_INT_RX | KR7100_INT_TX, false), 0u);
    EXPECT_TRUE(writes_to(C::kIer).empty()) << "never enabled without HAL_INT_GLOBAL";
    // Bits 0-2 are the receive causes. The transmit interrupt was asked for too, but it adds
    // nothing while the per-queue masks are 0.
    EXPECT_EQ(chip().bus().peek(C::kImr), 0x7u) << "no queue enables a transmit cause";

    k()->kh_txOkMask = 1;
    k()->kh_txEolMask = 2;
    log_registers();
    EXPECT_EQ(kr7100SetInterrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_TX | KR7100_INT_TSFOOR | KR7100_INT_FATAL,
                                  false),
              KR7100_INT_RX | KR7100_INT_TX);
    // Bit 6 comes from the ok mask and bit 10 from the end-of-list mask. Bit 23 stands for the TSF
    // cause, which also needs its own bit 30 in the S2 mask, and bit 19 is the fatal cause.
    EXPECT_EQ(chip().bus().peek(C::kImr), (1u << 6) | (1u << 10) | (1u << 23) | (1u << 19));
    EXPECT_EQ(chip().bus().peek(C::kImrS2) & (1u << 30), 1u << 30);
    auto acc = accesses();
    ASSERT_FALSE(acc.empty());
    // The enable is the last write but not the last access: exactly one access follows it.
    EXPECT_EQ(acc[acc.size() - 2], "w 24=1") << "enable last";
    EXPECT_TRUE(printed("enable IER"));

    log_registers();
    kr7100SetInterrupts(kh(), KR7100_INT_RX, false);
    acc = accesses();
    ASSERT_GE(acc.size(), 2u);
    EXPECT_EQ(acc[0], "w 24=0") << "disable first";
    EXPECT_EQ(chip().bus().peek(C::kIer), 0u);

    log_registers();
    EXPECT_EQ(kr7100SetInterrupts(kh(), KR7100_INT_GLOBAL, true), KR7100_INT_RX) << "the flag only answers";
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7100Test, PerQueueMasksGoToTheSecondaryMasks)
{
    new_state();
    chip().bus().poke(C::kImrS2, 0xFFFFFFFF);
    // Bit 10 is set on purpose: it lies beyond the ten queue bits and must not reach the register.
    k()->kh_txOkMask = 0x401;
    k()->kh_txDescMask = 0x2;
    k()->kh_txErrMask = 0x4;
    k()->kh_txEolMask = 0x8;
    k()->kh_txUrnMask = 0x10;
    kr7100SetTxQInterrupts(kh());
    // Two masks share a register, ok in the low half and descriptor in the high half; error and
    // end of list do the same in the next one.
    EXPECT_EQ(chip().bus().peek(0x00A4), 0x00020001u);
    EXPECT_EQ(chip().bus().peek(0x00A8), 0x00080004u);
    // The underrun mask replaces only the low ten bits: 0xFFFFFC00 | 0x10.
    EXPECT_EQ(chip().bus().peek(0x00AC), 0xFFFFFC10u);
}

}  // namespace
