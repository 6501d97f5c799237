// kr7200 interrupts.
#include "hal/kr7200/kr7200_interrupt.h"

#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_txq.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

// Translates the chip's interrupt causes into the device layer's flag word and programs the chip's
// masks from one. The pending test runs first and leaves the host-interface causes in the handle
// with a one-shot mark each; the translation takes them from there and rereads a register only
// when its mark is clear. A non-zero primary status goes through service_mac, which reads the
// secondary registers, records timers and finished queues in the handle and writes the causes
// back. The mask setter keeps the flag word in kh_intr_mask, which tells its next call whether the
// enables have to be switched off first.
constexpr uint32_t CHIP_GONE = 0xFFFFFFFF;
constexpr uint32_t ISR_PASS_THROUGH = 0x0107D8BE;
constexpr uint32_t ISR_RX = 0x5;
constexpr uint32_t ISR_RX_MITIGATED = 0x81000000;
constexpr uint32_t ISR_TX_MITIGATED = 0x40080000;
constexpr uint32_t ISR_TX = 0x5C0;            // ok, descriptor, error, end of list
constexpr uint32_t ISR_TX_NOT_DESC = 0x500;   // error, end of list
constexpr uint32_t ISR_BCNMISC = 0x00800000;  // S2 summary
constexpr uint32_t ISR_GENTMR = 0x10000000;
constexpr uint32_t IMR_PASS_THROUGH = 0x0007D8BE;
constexpr uint32_t IMR_RX = 0x7;
constexpr uint32_t IMR_RX_MITIGATED = 0x81000004;
// The complement, 0x77C00000, is the field rewritten in the S2 mask: the seven bits of the table
// below plus 0x10000000, which no row sets, so that one ends up clear.
constexpr uint32_t IMR_S2_KEEP = 0x883FFFFF;
constexpr uint32_t S5_TIMER = 0x10;
// Two nine-bit groups, bits 7-15 for triggers and bits 23-31 for thresholds.
constexpr uint32_t S5_GENTMR_CAUSES = 0xFF80FF80;
constexpr uint32_t S2_FLAGS_A = 0x06E00000;
constexpr uint32_t S2_FLAGS_B = 0x30000000;
constexpr uint32_t ASYNC_DEFAULT = 0x2;
constexpr uint32_t SYNC_ENABLE_DEFAULT = 0x23F60;
constexpr uint32_t HOST_RESET_PULSE = 0x100;

/* Secondary status 2 bits and their flags; the S2 mask uses the same bits. */
struct s2_flag {
    uint32_t s2;
    uint32_t flag;
};
// Positions differ between the two sides (S2 0x01000000 is flag 0x00200000), so one table serves
// both directions and keeps the mask in step with what is reported.
const s2_flag kr7200_s2_flags[] = {
    {0x01000000, 0x00200000}, {0x20000000, 0x00400000}, {0x04000000, 0x00800000}, {0x02000000, 0x02000000},
    {0x40000000, HAL_INT_TSFOOR}, {0x00400000, 0x10000000}, {0x00800000, 0x20000000},
};

uint32_t s2_to_flags(uint32_t s2)
{
    uint32_t flags = 0;
    for (const s2_flag& m : kr7200_s2_flags)
        if (s2 & m.s2)
            flags |= m.flag;
    return flags;
}

uint32_t flags_to_s2(uint32_t flags)
{
    uint32_t s2 = 0;
    for (const s2_flag& m : kr7200_s2_flags)
        if (flags & m.flag)
            s2 |= m.s2;
    return s2;
}

/* Capability flag word 2 bit 0x20: the generic-timer cause has its own
   primary bit and S5 bit 0x10 means nothing. */
bool has_auto_sleep(const kel_hal* kh) { return kh->kh_caps.hc_word2 & 0x20; }

// A read of all ones means the chip no longer answers; without that test it would look like every
// cause at once.
bool async_wants_mac(uint32_t async) { return async != CHIP_GONE && (async & (KR7200_ASYNC_MAC | KR7200_GPIO_CAUSES)); }

/* The primary status's causes (isr non-zero) into *out. */
void service_mac(kel_hal* kh, uint32_t isr, uint32_t* out)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t s2_flags = 0;

    // S2 is acknowledged by writing back exactly the bits read, so a cause arriving in between
    // stays pending. The summary bit then leaves isr and is not part of the final primary write.
    if (isr & ISR_BCNMISC) {
        const uint32_t s2 = rd(kh, KR7200_ISR_S2);
        s2_flags = s2_to_flags(s2);
        wr(kh, KR7200_ISR_S2, s2);
        isr &= ~ISR_BCNMISC;
    }

    *out = isr & ISR_PASS_THROUGH;
    if (kr->kh_rx_mitigation ? (isr & ISR_RX_MITIGATED) : (isr & ISR_RX))
        *out |= HAL_INT_RX;
    if (kr->kh_tx_mitigation && (isr & ISR_TX_MITIGATED))
        *out |= HAL_INT_TX;
    if (isr & ISR_TX) {
        // With mitigation on, ok and descriptor bits wait for the mitigation bits, while error and
        // end of list (0x500) are reported at once. The queues are recorded below in either case.
        if (!kr->kh_tx_mitigation || (isr & ISR_TX_NOT_DESC))
            *out |= HAL_INT_TX;
        const uint32_t s0 = rd(kh, KR7200_ISR_S0);
        wr(kh, KR7200_ISR_S0, s0);
        const uint32_t s1 = rd(kh, KR7200_ISR_S1);
        wr(kh, KR7200_ISR_S1, s1);
        isr &= ~ISR_TX;
        // S0 and S1 each carry two ten-bit queue fields, at bits 0-9 and 16-25, folded here into
        // one bit per queue: s0 = 0x00020001 with s1 = 0 gives 0x3, queues 0 and 1.
        const uint32_t queues = (s0 & 0x3FF) | ((s0 >> 16) & 0x3FF) | (s1 & 0x3FF) | ((s1 >> 16) & 0x3FF);
        // ORed in atomically, so queues from an earlier interrupt that nobody has collected yet
        // are kept.
        InterlockedOr(&kr->kh_intr_txqs, (LONG)queues);
    }

    // Cleared on each pass so that timers of an earlier interrupt are not reported again.
    kr->kh_gentimer_trigger = 0;
    kr->kh_gentimer_thresh = 0;
    if ((isr & ISR_GENTMR) || !has_auto_sleep(kh)) {
        const uint32_t s5 = rd(kh, KR7200_ISR_S5);
        if ((isr & ISR_GENTMR) || (s5 & S5_GENTMR_CAUSES)) {
            kr->kh_gentimer_trigger = s5 & 0xFF80;
            // Shifted down to line up with the trigger bits: s5 = 0x01000080 gives trigger 0x80
            // and threshold 0x100. A threshold without a trigger is stored but raises no flag.
            kr->kh_gentimer_thresh = (s5 & 0xFF800000) >> 16;
            if (kr->kh_gentimer_trigger)
                *out |= HAL_INT_GENTIMER;
        }
        if (!has_auto_sleep(kh) && (s5 & S5_TIMER))
            *out |= KR7200_INT_S5_TIMER;
        wr(kh, KR7200_ISR_S5, s5);
        isr &= ~ISR_GENTMR;
    }

    *out |= s2_flags;
    wr(kh, KR7200_ISR, isr);
    (void)rd(kh, KR7200_ISR);
}

}  // namespace

// Reads the asynchronous cause first and returns early when it is enough. Dropping the synchronous
// mark beforehand makes the translation read that register afresh after such an early return.
bool kr7200IsInterruptPending(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr->kh_sync_cause_cached = 0;
    const uint32_t async = rd(kh, KR7200_ASYNC_CAUSE);
    kr->kh_async_cause = async;
    kr->kh_async_cause_cached = 1;
    if (async_wants_mac(async))
        return true;
    const uint32_t sync = rd(kh, KR7200_SYNC_CAUSE);
    kr->kh_sync_cause = sync;
    kr->kh_sync_cause_cached = 1;
    return sync != CHIP_GONE && (sync & KR7200_SYNC_DEFAULT);
}

bool kr7200GetPendingInterrupts(kel_hal* kh, uint32_t* masked, uint32_t, uint8_t, bool clear_only)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);

    uint32_t async;
    // The mark is consumed with the value, so a later call without a new pending test goes back to
    // the register.
    if (kr->kh_async_cause_cached) {
        async = kr->kh_async_cause;
        kr->kh_async_cause_cached = 0;
    } else {
        async = rd(kh, KR7200_ASYNC_CAUSE);
    }

    uint32_t isr = 0;
    // The primary status is read only while the low four bits of the RTC status are 2; otherwise
    // isr stays 0 and only the host-interface causes are handled.
    if (async_wants_mac(async) && !clear_only && (rd(kh, KR7200_RTC_STATUS) & 0xF) == 2)
        isr = rd(kh, KR7200_ISR);

    uint32_t sync;
    if (kr->kh_sync_cause_cached) {
        sync = kr->kh_sync_cause;
        kr->kh_sync_cause_cached = 0;
    } else {
        sync = rd(kh, KR7200_SYNC_CAUSE);
    }
    sync &= KR7200_SYNC_DEFAULT;
    *masked = 0;

    if (isr == 0 && sync == 0 && async == 0)
        return false;
    if (isr == CHIP_GONE)
        return false;
    if (isr)
        service_mac(kh, isr, masked);

    if (async) {
        if (clear_only) {
            wr(kh, KR7200_ASYNC_CAUSE, async);
            (void)rd(kh, KR7200_ASYNC_CAUSE);
        } else if (async & KR7200_GPIO_CAUSES) {
            *masked |= HAL_INT_GPIO;
        }
    }

    // Nothing synchronous is pending, so its register is not written. The result can be true with
    // *masked still 0.
    if (sync == 0)
        return true;
    if (sync & KR7200_SYNC_RADM_CPL_TIMEOUT) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: completion time-out\n", __func__);
        wr(kh, KR7200_HOST_RESET, HOST_RESET_PULSE);
        wr(kh, KR7200_HOST_RESET, 0);
        *masked |= HAL_INT_FATAL;
    }
    if (sync & KR7200_GPIO_CAUSES)
        *masked |= HAL_INT_GPIO;
    // This cause and the two after it are logged and acknowledged but raise no flag.
    if (sync & 0x20)
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: PCI fatal\n", __func__);
    if (sync & 0x40)
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: PCI parity\n", __func__);
    if (sync & 0x2000)
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: local time-out\n", __func__);
    // sync was cut to KR7200_SYNC_DEFAULT above, so causes outside that set are not acknowledged
    // here.
    wr(kh, KR7200_SYNC_CAUSE, sync);
    (void)rd(kh, KR7200_SYNC_CAUSE);
    return true;
}

uint32_t kr7200GetInterrupts(kel_hal* kh) { return kr7200_from_hal(kh)->kh_intr_mask; }

// Works in three steps: enables off if the previous word had HAL_INT_GLOBAL, masks rewritten,
// enables on if the new word has it. The masks therefore change while the chip cannot interrupt.
// With cause_only the stored word stays as it was.
uint32_t kr7200SetInterrupts(kel_hal* kh, uint32_t ints, bool cause_only)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t previous = kr->kh_intr_mask;

    if (previous & HAL_INT_GLOBAL) {
        if (!cause_only) {
            wr(kh, KR7200_IER, 0);
            (void)rd(kh, KR7200_IER);
        }
        wr(kh, KR7200_SYNC_ENABLE, 0);
        (void)rd(kh, KR7200_SYNC_ENABLE);
        wr(kh, KR7200_ASYNC_ENABLE, 0);
        (void)rd(kh, KR7200_ASYNC_ENABLE);
    }

    if (!cause_only) {
        uint32_t mask = ints & IMR_PASS_THROUGH;
        if (ints & HAL_INT_TX) {
            if (kr->kh_tx_mitigation) {
                mask |= ISR_TX_MITIGATED;
            } else {
                // A status bit is unmasked when at least one queue asked for it. Mitigation
                // replaces the ok and descriptor bits, but error and end of list keep their own
                // bits, matching service_mac.
                if (kr->kh_tx_ok_mask)
                    mask |= 0x40;
                if (kr->kh_tx_desc_mask)
                    mask |= 0x80;
            }
            if (kr->kh_tx_err_mask)
                mask |= 0x100;
            if (kr->kh_tx_eol_mask)
                mask |= 0x400;
        }
        if (ints & HAL_INT_RX) {
            mask |= kr->kh_rx_mitigation ? IMR_RX_MITIGATED : IMR_RX;
            if (!has_auto_sleep(kh))
                mask |= ISR_GENTMR;
        }
        uint32_t s2 = 0;
        if (ints & (S2_FLAGS_A | S2_FLAGS_B)) {
            mask |= ISR_BCNMISC;
            s2 = flags_to_s2(ints);
        }
        if (ints & HAL_INT_GENTIMER)
            mask |= ISR_GENTMR;
        wr(kh, KR7200_IMR, mask);
        (void)rd(kh, KR7200_IMR);
        rmw(kh, KR7200_IMR_S2, ~IMR_S2_KEEP, s2);
        kr->kh_intr_mask = ints;
        if (!has_auto_sleep(kh))
            rmw(kh, KR7200_IMR_S5, S5_TIMER, (ints & KR7200_INT_S5_TIMER) ? S5_TIMER : 0);
    }

    if (ints & HAL_INT_GLOBAL) {
        if (!cause_only) {
            wr(kh, KR7200_IER, 1);
            (void)rd(kh, KR7200_IER);
        }
        // Moves pin 0 to bit 18, where KR7200_GPIO_CAUSES starts: a pin mask of 0x8 becomes
        // 0x00200000.
        const uint32_t gpio = (ints & HAL_INT_GPIO) ? kr->kh_gpio_intr_mask << 18 : 0;
        wr(kh, KR7200_ASYNC_ENABLE, ASYNC_DEFAULT | gpio);
        wr(kh, KR7200_ASYNC_MASK, ASYNC_DEFAULT | gpio);
        wr(kh, KR7200_SYNC_ENABLE, SYNC_ENABLE_DEFAULT | gpio);
        wr(kh, KR7200_SYNC_MASK, SYNC_ENABLE_DEFAULT | gpio);
    }
    return previous;
}
