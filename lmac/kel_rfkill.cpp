// The hardware radio switch on a GPIO pin: polled every 2000 ms, or
// watched through the pin's interrupt re-armed for the opposite level after
// every change. The state reaches the NDIS layer through OsSetRadioState.
#include "lmac/kel_dev_core.h"
#include "lmac/kel_settings.h"

namespace {

constexpr uint32_t kPollPeriodMs = 2000;
constexpr uint32_t kDelayCheckUs = 1000000;
constexpr uint32_t kDelayStepMs = 20;
constexpr uint32_t kStallPieceUs = 25;

int poll_timer_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    return kel_rfkill_poll(static_cast<kel_dev*>(arg));
}

uint32_t radio_on_flag(kel_dev* sc) { return (kel_dev_flags(sc) & KEL_F_HW_PHY_ON) ? 1 : 0; }

/* Other flag bits change concurrently; only bit 24 is touched. */
void store_hw_phy_on(kel_dev* sc, uint32_t on)
{
    volatile LONG* word = reinterpret_cast<volatile LONG*>(&sc->sc_flags);
    if (on)
        InterlockedOr(word, (LONG)KEL_F_HW_PHY_ON);
    else
        InterlockedAnd(word, (LONG)~KEL_F_HW_PHY_ON);
}

/* 20 ms: a sleep where the caller may wait, else a busy delay in short pieces. */
void delay_step(void)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        NdisMSleep(kDelayStepMs * 1000);
        return;
    }
    for (uint32_t us = 0; us < kDelayStepMs * 1000; us += kStallPieceUs)
        KeStallExecutionProcessor(kStallPieceUs);
}

}  // namespace

int kel_rfkill_attach(kel_dev* sc)
{
    kel_rfkill* rf = &sc->sc_rfkill;
    kel_hal* kh = sc->sc_hal;
    // The timer record is the only part with state of its own; the rest starts at zero.
    rf->rf_gpio_pin = 0;
    rf->rf_polarity = 0;
    rf->rf_intr_pending = 0;
    uint32_t value = 0;
    if (kel_dev_hal_cap(kh, KH_CAP_RFKILL, 2, &value)) {
        rf->rf_gpio_pin = (uint16_t)(value & 0xFFFF);
        rf->rf_polarity = (uint16_t)(value >> 16);
    }
    rf->rf_use_intr = kel_dev_hal_cap(kh, KH_CAP_RFKILL, 3) ? 1 : 0;
    kh->kh_set_capability(kh, KH_CAP_RFKILL, 1, 1, nullptr);
    kel_internal_timer_init(sc->sc_osdev, &rf->rf_poll_timer, kPollPeriodMs, poll_timer_cb, sc);
    rf->rf_delay_armed = 0;
    return 0;
}

void kel_rfkill_detach(kel_dev* sc)
{
    if (kel_internal_timer_is_initialized(&sc->sc_rfkill.rf_poll_timer))
        kel_internal_timer_free(&sc->sc_rfkill.rf_poll_timer);
}

uint32_t kel_rfkill_is_off(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (!kel_dev_hal_cap(kh, KH_CAP_RFKILL, 1))
        return 0;
    return kh->kh_gpio_get(kh, sc->sc_rfkill.rf_gpio_pin) == sc->sc_rfkill.rf_polarity ? 1 : 0;
}

int kel_rfkill_poll(kel_dev* sc)
{
    if (!(kel_dev_flags(sc) & KEL_F_RFKILL_POLL) || (kel_dev_flags3(sc) & KEL_F3_REMOVED))
        return (int)STATUS_UNSUCCESSFUL;
    if (!sc->sc_rfkill.rf_use_intr) {
        uint32_t on = kel_rfkill_is_off(sc) ? 0 : 1;
        if (on != radio_on_flag(sc)) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Change in hw phy state. New radioOn=%d\n", __func__, (int)on);
            OsSetRadioState(sc, (int)on);
        }
        return 0;
    }
    // Interrupt mode: a short wake keeps the switch logic's interrupt alive.
    kel_ps_wakeup(sc);
    KeStallExecutionProcessor(2);
    kel_ps_restore(sc);
    return 0;
}

uint32_t kel_rfkill_gpio_intr(kel_dev* sc)
{
    kel_rfkill* rf = &sc->sc_rfkill;
    if (!rf->rf_use_intr)
        return 0;
    uint32_t off = kel_rfkill_is_off(sc);
    if ((off ? 0u : 1u) == radio_on_flag(sc))
        return 0;
    kel_hal* kh = sc->sc_hal;
    uint32_t level = kh->kh_gpio_get(kh, rf->rf_gpio_pin);
    uint32_t polarity = rf->rf_polarity;
    kh->kh_gpio_set_intr(kh, rf->rf_gpio_pin, level == polarity ? (polarity ? 0u : 1u) : polarity);
    rf->rf_intr_pending = 1;
    return 1;
}

void kel_rfkill_intr_dpc(kel_dev* sc)
{
    kel_rfkill* rf = &sc->sc_rfkill;
    if (!rf->rf_use_intr || !rf->rf_intr_pending)
        return;
    rf->rf_intr_pending = 0;
    OsSetRadioState(sc, radio_on_flag(sc) ? 0 : 1);
}

void kel_rfkill_poll_control(kel_dev* sc, uint32_t on)
{
    if (!(kel_dev_flags(sc) & KEL_F_RFKILL))
        return;
    volatile LONG* word = reinterpret_cast<volatile LONG*>(&sc->sc_flags);
    if (on) {
        if (kel_dev_flags(sc) & KEL_F_RFKILL_POLL)
            return;
        InterlockedOr(word, (LONG)KEL_F_RFKILL_POLL);
        kel_rfkill_poll(sc);
        // Without its timer (attach could not get one) the switch is polled on request only.
        if (kel_internal_timer_is_initialized(&sc->sc_rfkill.rf_poll_timer))
            kel_internal_timer_start(&sc->sc_rfkill.rf_poll_timer);
    } else if (kel_dev_flags(sc) & KEL_F_RFKILL_POLL) {
        InterlockedAnd(word, (LONG)~KEL_F_RFKILL_POLL);
        if (kel_internal_timer_is_initialized(&sc->sc_rfkill.rf_poll_timer))
            kel_internal_timer_cancel(&sc->sc_rfkill.rf_poll_timer);
    }
}

uint32_t kel_update_hw_phystate(kel_dev* sc)
{
    uint32_t on = kel_rfkill_is_off(sc) ? 0 : 1;
    store_hw_phy_on(sc, on);
    return on;
}

void kel_rfkill_delay_detect(kel_dev* sc)
{
    kel_rfkill* rf = &sc->sc_rfkill;
    uint32_t armed = rf->rf_delay_armed;
    rf->rf_delay_armed = 1;
    if (!armed || rf->rf_use_intr || !radio_on_flag(sc) || !kel_rfkill_is_off(sc))
        return;
    // Recorded on, the pin says off: give a slowly settling switch a second.
    for (uint32_t waited_us = 0; waited_us < kDelayCheckUs;) {
        delay_step();
        waited_us += kDelayStepMs * 1000;
        if (!kel_rfkill_is_off(sc)) {
            kel_debug_print(sc, KEL_DBG_ALWAYS,
                            "%s: Warning: RfKill state has switch to OFF after delay of %d millisec.\n", __func__,
                            (int)(waited_us / 1000));
            return;
        }
    }
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: RfKill state did not changed after delay of %d millisec.\n", __func__,
                    (int)(kDelayCheckUs / 1000));
}
