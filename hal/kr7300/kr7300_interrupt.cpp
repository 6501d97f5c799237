// kr7300 interrupts.
#include "hal/kr7300/kr7300_interrupt.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_panic.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_CHIP_GONE = 0xFFFFFFFF;

/* The messages of the pending-interrupt read name the slot's operation. */
const char kPendingFn[] = "kr7300_get_pending_interrupts";

/* Primary status bits. */
constexpr uint32_t KR_ISR_PASS_THROUGH = 0x107D8BE;   // reported under the same value
constexpr uint32_t KR_ISR_RXOK_LP = 0x1;
constexpr uint32_t KR_ISR_RXOK_HP = 0x6;
// The mitigated masks serve both ways: as status bits in service_mac and as enable bits in
// kr7300_set_interrupts.
constexpr uint32_t KR_ISR_RX_MITIGATED = 0x81000000;
constexpr uint32_t KR_ISR_TX_MITIGATED = 0x40080000;
constexpr uint32_t KR_ISR_TX = 0x540;                 // transmit ok, error and end of list
constexpr uint32_t KR_ISR_BCNMISC = 1u << 23;
constexpr uint32_t KR_ISR_GENTMR = 1u << 28;
// Flags whose value equals their register bit go straight from the request into the mask, such as
// HAL_INT_RXLP, HAL_INT_MIB and HAL_INT_SWBA. HAL_INT_RX and HAL_INT_TX are not among them and are
// translated by hand.
constexpr uint32_t KR_IMR_MASK = 0x7D8BE;
constexpr uint32_t KR_IMR_TXOK = 0x40;
constexpr uint32_t KR_IMR_TXERR = 0x100;
constexpr uint32_t KR_IMR_TXEOL = 0x400;
constexpr uint32_t KR_IMR_RX = 0x5;
constexpr uint32_t KR_IMR_RXOK_HP = 0x2;
constexpr uint32_t KR_IMR_GENTMR = 0x10000000;
// Keeps what kr7300_set_interrupts does not manage. The cleared bits are all those of
// kr7300_s2_flags plus bit 28, so a cause no longer requested does not stay enabled.
constexpr uint32_t KR_IMR_S2_KEEP = 0x883EFFFF;
constexpr uint32_t KR_IMR_S5_AUTO_SLEEP = 1u << 4;
/* Beacon-miscellany flag groups that enable the secondary-2 causes. */
constexpr uint32_t KR7300_BCNMISC_FLAGS_A = 0x06E00000;
constexpr uint32_t KR7300_BCNMISC_FLAGS_B = 0x30000000;

constexpr uint32_t KR_HOST_RESET_CONTROL_PULSE = 0x100;

/* MSI vectors of the shortcut path and what each reports. */
struct msi_shortcut {
    uint8_t vector;
    // Written to the primary status, which is write-one-to-clear, so only the causes of this
    // vector are acknowledged.
    uint32_t isr_clear;
    uint32_t flags;
};
// Lets these vectors be served with a single register write and no cause reads. Vector 2, for
// instance, clears 0x81000002 and reports HAL_INT_RXLP; a vector not listed takes the full path in
// pending.
const msi_shortcut kr7300_msi_shortcuts[] = {
    {3, 0x1, HAL_INT_RX},
    {2, 0x81000002, HAL_INT_RXLP},
    {1, 0x40, HAL_INT_TX},
};

/* Secondary status 2 bits and the flags they become (the mask register 0xAC
   uses the same bits). */
struct s2_flag {
    uint32_t s2;
    uint32_t flag;
};
// Read in both directions, by s2_to_flags for status and by flags_to_s2 for the mask, so a new
// pair works for both; its bit must also be cleared by KR_IMR_S2_KEEP.
const s2_flag kr7300_s2_flags[] = {
    {0x01000000, 0x00200000}, {0x20000000, 0x00400000}, {0x04000000, 0x00080000},
    {0x02000000, 0x02000000}, {0x00800000, 0x20000000}, {0x00400000, 0x10000000},
    {0x40000000, HAL_INT_TSFOOR}, {0x00010000, HAL_INT_BB_PANIC},
};


// With this capability the primary status is read through the read-and-clear copy, so the explicit
// clearing writes in service_mac are left out.
inline bool has_rac(const kel_hal* kh) { return (kh->kh_caps.hc_word2 >> 16) & 1; }
inline bool has_auto_sleep(const kel_hal* kh) { return (kh->kh_caps.hc_word2 >> 5) & 1; }
inline bool has_mci(const kel_hal* kh) { return (kh->kh_caps.hc_word3 >> 5) & 1; }

// Bits without a table entry are dropped. For example, 0x41000000 gives 0x00200000 and
// HAL_INT_TSFOOR, together 0x04200000.
uint32_t s2_to_flags(uint32_t s2)
{
    uint32_t flags = 0;
    for (const s2_flag& m : kr7300_s2_flags)
        if (s2 & m.s2)
            flags |= m.flag;
    return flags;
}

/* The secondary-2 mask bits of the flags given. */
uint32_t flags_to_s2(uint32_t flags)
{
    uint32_t s2 = 0;
    for (const s2_flag& m : kr7300_s2_flags)
        if (flags & m.flag)
            s2 |= m.s2;
    return s2;
}

// Writes the MSI control value back with bit 0 set, which both masks of kr7300_msi_mask let
// through. The register is read only while the saved copy is 0; later calls reuse the copy.
void msi_rearm(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kr->kh_msi_saved == 0) {
        const uint32_t control = rd(kh, hostif(kh, KR_HOSTIF_MSI_CONTROL));
        if (control == KR_CHIP_GONE)  // nothing to keep, nobody to re-arm
            return;
        kr->kh_msi_saved = control;
    }
    wr(kh, hostif(kh, KR_HOSTIF_MSI_CONTROL), (kr->kh_msi_saved | 1) & kr7300_msi_mask(kh));
}

/* The MCI event: gathers the raw words for the passive-level hand-over. */
void service_mci(kel_hal* kh, uint32_t* out)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t rx_msg = rd(kh, KR_MCI_RX_MSG_RAW);
    const uint32_t raw = rd(kh, KR_MCI_INTERRUPT_RAW);
    // A dead value in either word makes both unusable. Nothing is gathered or acknowledged, and
    // HAL_INT_MCI is not reported.
    if (rx_msg == KH_REG_DEAD || raw == KH_REG_DEAD) {
        kel_hal_debug_print(kh, KH_DBG_BT_COEX,
                            "(MCI) Get 0xdeadbeef during MCI int processingnew int_raw=0x%08x, new "
                            "rx_msg_raw=0x%08x, int_raw=0x%08x, rx_msg_raw=0x%08x\n",
                            raw, rx_msg, (uint32_t)kr->kh_mci_int_raw, (uint32_t)kr->kh_mci_rx_msg_raw);
        return;
    }
    /* ORed in atomically: the passive-level hand-over exchanges the words. */
    InterlockedOr(&kr->kh_mci_int_raw, (LONG)raw);
    InterlockedOr(&kr->kh_mci_rx_msg_raw, (LONG)rx_msg);
    *out |= HAL_INT_MCI;
    kr->kh_mci_rx_status = rd(kh, KR_MCI_RX_STATUS);
    // The continuation status is refreshed only when message bit 3 arrived; otherwise the previous
    // value stays.
    if (rx_msg & (1u << 3))
        kr->kh_mci_cont_status = rd(kh, KR_MCI_CONT_STATUS);
    // Only the bits that were read are written back, and only after they have been gathered, so a
    // bit that arrives in between is not acknowledged unseen.
    wr(kh, KR_MCI_RX_MSG_RAW, rx_msg);
    wr(kh, KR_MCI_INTERRUPT_RAW, raw);
    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s:KR_INTR_SYNC_MCI\n", kPendingFn);
}

/* The MAC's causes (primary status isr non-zero) into *out; false when the
   chip no longer answers. */
bool service_mac(kel_hal* kh, uint32_t isr, uint32_t* out)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool rac = has_rac(kh);
    uint32_t s2_flags = 0;

    // Secondary status 2 is read ahead of the primary copy. Without read-and-clear it is
    // acknowledged here at its source, and its primary bit is left out of the final write.
    if (isr & KR_ISR_BCNMISC) {
        const uint32_t s2 = rd(kh, KR_ISR_S2);
        s2_flags = s2_to_flags(s2);
        if (!rac) {
            wr(kh, KR_ISR_S2, s2);
            isr &= ~KR_ISR_BCNMISC;
        }
    }
    // This read clears the status in the chip, so from here on isr holds the only record of these
    // causes.
    if (rac)
        isr = rd(kh, KR_ISR_RAC);
    if (isr == KR_CHIP_GONE) {
        *out = 0;
        return false;
    }

    *out = isr & KR_ISR_PASS_THROUGH;
    // Mitigated causes count only while mitigation is on. The plain bits below are mapped in any
    // case: bit 0 gives HAL_INT_RX, and bits 1 and 2 give HAL_INT_RXLP.
    if (kr->kh_rx_mitigation_enabled && (isr & KR_ISR_RX_MITIGATED))
        *out |= HAL_INT_RXLP;
    if (kr->kh_intr_config_flag && (isr & KR_ISR_TX_MITIGATED))
        *out |= HAL_INT_TX;
    if (isr & KR_ISR_RXOK_HP)
        *out |= HAL_INT_RXLP;
    if (isr & KR_ISR_RXOK_LP)
        *out |= HAL_INT_RX;
    // Ok, error and end of list all become the one flag HAL_INT_TX. The secondary registers are
    // cleared by writing back what they read.
    if (isr & KR_ISR_TX) {
        *out |= HAL_INT_TX;
        if (!rac) {
            wr(kh, KR_ISR_S0, rd(kh, KR_ISR_S0));
            wr(kh, KR_ISR_S1, rd(kh, KR_ISR_S1));
        }
        isr &= ~KR_ISR_TX;
    }

    // Cleared on each pass so that timers of an earlier interrupt are not seen again.
    kr->kh_gen_timer_trigger = 0;
    kr->kh_gen_timer_thresh = 0;
    if (isr & KR_ISR_GENTMR) {
        const uint32_t s5 = rd(kh, rac ? KR_ISR_S5_S : KR_ISR_S5);
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: GENTIMER, ISR_RAC=0x%x ISR_S2_S=0x%x\n", kPendingFn, isr,
                            s5);
        // Both halves end up in the same positions, bits 7-15. With s5 = 0x01000100, trigger and
        // threshold are each 0x100. A threshold bit alone is stored but does not raise
        // HAL_INT_GENTIMER.
        kr->kh_gen_timer_trigger = s5 & 0xFF80;
        kr->kh_gen_timer_thresh = (s5 & 0xFF800000) >> 16;
        if (kr->kh_gen_timer_trigger)
            *out |= HAL_INT_GENTIMER;
        if (!rac) {
            wr(kh, KR_ISR_S5, s5);
            isr &= ~KR_ISR_GENTMR;
        }
    }
    *out |= s2_flags;
    if (!rac) {
        // Clears the primary bits not already dealt with through a secondary register; the read
        // after it pushes the write out to the chip.
        wr(kh, KR_ISR, isr);
        (void)rd(kh, KR_ISR);
    }
    // Handled after the causes have been collected and acknowledged, since the panic flag arrives
    // through the secondary-2 mapping.
    if (*out & HAL_INT_BB_PANIC)
        kr7300_handle_bb_panic(kh);
    return true;
}

// Serves the host interface causes in s, already filtered by the caller. A completion time-out
// pulses the reset control and is reported as fatal; a local time-out is only logged. The causes
// are cleared last, and the read makes sure the write has reached the chip.
void service_sync(kel_hal* kh, uint32_t s, uint32_t* out)
{
    const bool mac300 = kr7300_is_mac(kh, KR7300_MAC_300);
    if (!mac300 && (s & KR_SYNC_RADM_CPL_TIMEOUT)) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: KR_INTR_SYNC_RADM_CPL_TIMEOUT\n", kPendingFn);
        wr(kh, hostif(kh, KR_HOSTIF_RESET_CONTROL), KR_HOST_RESET_CONTROL_PULSE);
        wr(kh, hostif(kh, KR_HOSTIF_RESET_CONTROL), 0);
        *out |= HAL_INT_FATAL;
    }
    if (s & (mac300 ? KR_SYNC_LOCAL_TIMEOUT_MAC300 : KR_SYNC_LOCAL_TIMEOUT))
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: KR_INTR_SYNC_LOCAL_TIMEOUT\n", kPendingFn);
    if (s & KR_INTR_GPIO_BITS) {
        *out |= HAL_INT_GPIO;
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: KR_INTR_SYNC_GPIO\n", kPendingFn);
    }
    wr(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE_CLR), s);
    (void)rd(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE));
}

/* Everything of the pending-interrupt read but the MSI re-arm; *gone when
   the chip answered all ones. */
bool pending(kel_hal* kh, uint32_t* out, uint32_t type, uint8_t vector, bool no_rtc, bool* gone)
{
    // The shortcut writes a MAC register, so it is not taken under no_rtc. It returns before the
    // asynchronous and synchronous causes are looked at.
    if (!no_rtc && type == KR7300_INTR_MSI) {
        for (const msi_shortcut& m : kr7300_msi_shortcuts) {
            if (m.vector == vector) {
                wr(kh, KR_ISR, m.isr_clear);
                *out = m.flags;
                return true;
            }
        }
    }

    /* A chip that is gone answers all ones everywhere: no interrupt of ours. */
    const uint32_t a = rd(kh, hostif(kh, KR_HOSTIF_ASYNC_CAUSE));
    if (a == KR_CHIP_GONE) {
        *gone = true;
        return false;
    }
    uint32_t isr = 0;
    // The primary status is read only when the RTC reports the MAC on (low six bits equal to 2).
    // Otherwise isr stays 0 and only the host interface causes are served.
    if ((a & KR_INTR_ASYNC_SERVICE) && !no_rtc && (rd(kh, KR_RTC_STATUS) & 0x3F) == KR_RTC_STATUS_ON) {
        isr = rd(kh, KR_ISR);
        if (isr == KR_CHIP_GONE) {
            *gone = true;
            return false;
        }
    }
    const uint32_t s_raw = rd(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE));
    if (s_raw == KR_CHIP_GONE) {
        *gone = true;
        return false;
    }
    // Causes outside the default mask and the GPIO bits are ignored and also not cleared, because
    // service_sync writes back only this filtered value.
    const uint32_t s = s_raw & (kr7300_sync_default_mask(kh) | KR_INTR_GPIO_BITS);
    // The unfiltered asynchronous word counts here, so the function can return true while *out is
    // still 0.
    if (!isr && !s && !a)
        return false;

    if (isr && !service_mac(kh, isr, out)) {
        *gone = true;
        return false;
    }

    if (a) {
        // Under no_rtc the asynchronous causes are acknowledged directly at the host interface.
        // GPIO is then reported only through the synchronous cause.
        if (no_rtc) {
            wr(kh, hostif(kh, KR_HOSTIF_ASYNC_CAUSE_CLR), a);
            (void)rd(kh, hostif(kh, KR_HOSTIF_ASYNC_CAUSE));
        } else if (a & KR_INTR_GPIO_BITS) {
            *out |= HAL_INT_GPIO;
        }
        if ((a & KR_INTR_ASYNC_MCI) && has_mci(kh))
            service_mci(kh, out);
    }
    if (s)
        service_sync(kh, s, out);
    return true;
}

}  // namespace

// MAC 300 has its own bit layout, and its 0x5C includes its local time-out bit 0x10. The other two
// values include both bus time-outs and differ only in bit 6.
uint32_t kr7300_sync_default_mask(const kel_hal* kh)
{
    if (kr7300_is_mac(kh, KR7300_MAC_240))
        return 0x23F20;
    if (kr7300_is_mac(kh, KR7300_MAC_300))
        return 0x5C;
    return 0x23F60;
}

// The two masks differ only in bit 11, which the three listed MACs keep.
uint32_t kr7300_msi_mask(const kel_hal* kh)
{
    if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_MORVATH) ||
        kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        return 0xFFA0C9FF;
    return 0xFFA0C1FF;
}

// Looks without acknowledging anything. All ones from either register is not taken as an
// interrupt, so a chip that has gone returns false.
bool kr7300_is_interrupt_pending(kel_hal* kh)
{
    const uint32_t a = rd(kh, hostif(kh, KR_HOSTIF_ASYNC_CAUSE));
    if ((a & KR_INTR_ASYNC_SERVICE) && a != KR_CHIP_GONE)
        return true;
    const uint32_t s = rd(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE));
    return (s & (kr7300_sync_default_mask(kh) | KR_INTR_GPIO_BITS)) && s != KR_CHIP_GONE;
}

bool kr7300_get_pending_interrupts(kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi_vector, bool no_rtc)
{
    uint32_t out = 0;
    bool gone = false;
    const bool found = pending(kh, &out, type, msi_vector, no_rtc, &gone);
    // Re-armed after every MSI, including one where nothing was found, because otherwise no
    // further message might come. A chip that is gone is left alone.
    if (type == KR7300_INTR_MSI && !gone)
        msi_rearm(kh);
    if (masked)
        *masked = found ? out : 0;
    return found;
}

uint32_t kr7300_get_interrupts(kel_hal* kh) { return kr7300_from_hal(kh)->kh_intr_mask; }

// Works in three stages: switch the hardware off if it was globally on, program the masks, then
// switch on if requested and no disable is outstanding. Under no_rtc the middle stage is skipped,
// so the count, the MAC masks and kh_intr_mask stay unchanged. Returns the previous flags so that
// a caller can restore them.
uint32_t kr7300_set_interrupts(kel_hal* kh, uint32_t ints, bool no_rtc)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t old = kr->kh_intr_mask;
    const bool msi = kh->kh_config.kc_common.kc_msi != 0;
    uint32_t vectors = 0;

    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: 0x%x => 0x%x\n", __func__, old, ints);

    // Each disable is read back so that it has taken effect before the masks change below.
    if (old & HAL_INT_GLOBAL) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: disable IER\n", __func__);
        if (msi) {
            wr(kh, hostif(kh, KR_HOSTIF_MSI_VECTOR_ENABLE), 0);
            (void)rd(kh, hostif(kh, KR_HOSTIF_MSI_VECTOR_ENABLE));
        }
        if (!no_rtc) {
            wr(kh, KR_IER, 0);
            (void)rd(kh, KR_IER);
        }
        wr(kh, hostif(kh, KR_HOSTIF_SYNC_ENABLE), 0);
        (void)rd(kh, hostif(kh, KR_HOSTIF_SYNC_ENABLE));
        wr(kh, hostif(kh, KR_HOSTIF_ASYNC_ENABLE), 0);
        (void)rd(kh, hostif(kh, KR_HOSTIF_ASYNC_ENABLE));
    }

    if (!no_rtc) {
        if (ints & HAL_INT_GLOBAL) {
            kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: Request HAL_INT_GLOBAL ENABLED\n", __func__);
            // The count holds the disables not yet undone, and an enable never takes it below 0.
            // After two disables the first enable lowers it from 2 to 1 and the hardware stays
            // off; the second reaches 0 and the last stage switches it on.
            if (kr->kh_ier_ref_count == 0)
                kel_hal_debug_print(kh, KH_DBG_INTERRUPT,
                                    "%s: WARNING: kh_ier_ref_count is 0 and attempting to enable IER\n", __func__);
            if (kr->kh_ier_ref_count > 0)
                InterlockedDecrement(&kr->kh_ier_ref_count);
        } else {
            kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: Request HAL_INT_GLOBAL DISABLED\n", __func__);
            InterlockedIncrement(&kr->kh_ier_ref_count);
        }
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: kh_ier_ref_count = %d\n", __func__,
                            (int)kr->kh_ier_ref_count);

        uint32_t mask = ints & KR_IMR_MASK;
        uint32_t s2 = 0;
        if (ints & HAL_INT_TX) {
            // With kh_intr_config_flag set, the mitigated causes replace the plain transmit-ok
            // cause. The error and end-of-list causes follow their own masks in either mode.
            if (kr->kh_intr_config_flag)
                mask |= KR_ISR_TX_MITIGATED;
            else if (ReadAcquire((volatile LONG*)&kr->kh_txok_interrupt_mask))
                mask |= KR_IMR_TXOK;
            vectors |= 1;
            if (ReadAcquire((volatile LONG*)&kr->kh_txerr_interrupt_mask))
                mask |= KR_IMR_TXERR;
            if (ReadAcquire((volatile LONG*)&kr->kh_txeol_interrupt_mask))
                mask |= KR_IMR_TXEOL;
        }
        if (ints & HAL_INT_RX) {
            mask |= KR_IMR_RX;
            if (kr->kh_rx_mitigation_enabled) {
                // This bit can have come in through KR_IMR_MASK when HAL_INT_RXLP was requested,
                // so it has to be removed explicitly under mitigation.
                mask &= ~KR_IMR_RXOK_HP;
                mask |= KR_ISR_RX_MITIGATED;
            } else {
                mask |= KR_IMR_RXOK_HP;
            }
            vectors |= 6;
            if (!has_auto_sleep(kh))
                mask |= KR_IMR_GENTMR;
        }
        if (ints & (KR7300_BCNMISC_FLAGS_A | KR7300_BCNMISC_FLAGS_B)) {
            mask |= KR_ISR_BCNMISC;
            s2 |= flags_to_s2(ints & (KR7300_BCNMISC_FLAGS_A | KR7300_BCNMISC_FLAGS_B));
        }
        // The panic flag belongs to neither beacon-miscellany group, so its secondary bit is added
        // separately.
        if (ints & HAL_INT_BB_PANIC)
            s2 |= flags_to_s2(HAL_INT_BB_PANIC);
        if (ints & HAL_INT_GENTIMER) {
            kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: enabling gen timer\n", __func__);
            mask |= KR_IMR_GENTMR;
        }

        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: new IMR 0x%x\n", __func__, mask);
        wr(kh, KR_IMR, mask);
        wr(kh, KR_IMR_S2, (rd(kh, KR_IMR_S2) & KR_IMR_S2_KEEP) | s2);
        kr->kh_intr_mask = ints;
        if (!has_auto_sleep(kh)) {
            const uint32_t v = rd(kh, KR_IMR_S5);
            wr(kh, KR_IMR_S5, (ints & HAL_INT_AUTO_SLEEP) ? v | KR_IMR_S5_AUTO_SLEEP : v & ~KR_IMR_S5_AUTO_SLEEP);
        }
    }

    // The count is tested even under no_rtc, where this call did not change it, so disables still
    // outstanding keep the host interface off too.
    if ((ints & HAL_INT_GLOBAL) && kr->kh_ier_ref_count == 0) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: enable IER\n", __func__);
        if (!no_rtc)
            wr(kh, KR_IER, 1);
        const uint32_t async = KR_INTR_ASYNC_MAC | ((ints & HAL_INT_MCI) ? KR_INTR_ASYNC_MCI : 0);
        wr(kh, hostif(kh, KR_HOSTIF_ASYNC_ENABLE), async);
        wr(kh, hostif(kh, KR_HOSTIF_ASYNC_MASK), async);
        if (msi) {
            wr(kh, hostif(kh, KR_HOSTIF_MSI_VECTOR_ENABLE), vectors);
            wr(kh, hostif(kh, KR_HOSTIF_MSI_VECTOR2), vectors);
            wr(kh, hostif(kh, KR_HOSTIF_MSI_CONTROL), (kr->kh_msi_saved | 1) & kr7300_msi_mask(kh));
        }
        uint32_t sync = kr7300_sync_default_mask(kh);
        // Moves pin 0 to bit 18, the first GPIO cause bit. Pin 3, mask 0x8, becomes 0x200000.
        if (ints & HAL_INT_GPIO)
            sync |= kr->kh_gpio_intr_mask << 18;
        wr(kh, hostif(kh, KR_HOSTIF_SYNC_ENABLE), sync);
        wr(kh, hostif(kh, KR_HOSTIF_SYNC_MASK), sync);
        /* The MAC registers stay untouched under no-RTC, even for this trace. */
        if (!no_rtc)
            kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "KR_IMR 0x%x IER 0x%x\n", rd(kh, KR_IMR), rd(kh, KR_IER));
    }
    return old;
}

uint32_t kr7300_get_extra_param(kel_hal*, uint32_t) { return 0; }

// Each word is exchanged with 0 in one atomic step, which pairs with the atomic OR in service_mci:
// a bit is handed over once or stays for the next call. The two words are taken separately, and
// one whose pointer is null is still emptied.
void kr7300_mci_take_interrupt_words(kel_hal* kh, uint32_t* raw_intr, uint32_t* rx_msg_intr)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t raw = (uint32_t)InterlockedExchange(&kr->kh_mci_int_raw, 0);
    const uint32_t rx_msg = (uint32_t)InterlockedExchange(&kr->kh_mci_rx_msg_raw, 0);
    if (raw_intr)
        *raw_intr = raw;
    if (rx_msg_intr)
        *rx_msg_intr = rx_msg;
}
