// The timer-driven coexistence schemes: the stomp type turned into the
// chip's weight preset, hardware coexistence on and off, the SCO scheme
// locked onto the Bluetooth voice slots through the BT-active line, the
// hardware 3-wire scheme splitting each Bluetooth period into a WLAN and a
// Bluetooth window, and traffic shaping, which adds the power-save
// hand-shake with the access point and learns its lead time.
//
// The period timers run in OS-timer context and the generic-timer callbacks
// in the deferred interrupt routine, maybe on another processor than the
// scheme's pause, resume and free: they take bt_lock as those do, and find
// the scheme again under it. The flag words change by locked operations.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_gen_timer.h"

namespace {

constexpr uint32_t kCapMci = 118;
constexpr uint32_t kWiringMci = 5;
constexpr uint32_t kGpioLow = 0, kGpioOff = 2;
constexpr uint32_t kPauseDoze = 3, kPauseAwake = 4, kShapingOff = 5;
// While no stomp is set, the tick that brings slot_ticks to 52 gives up the slot lock even though
// the line still looks good. Ticks 1 to 51 just check the line.
constexpr uint32_t kSlotTicksMax = 52;
// Traffic is judged once the summed Bluetooth periods reach this many milliseconds. With a 40 ms
// period that is the third tick, at 120, and the sum then restarts from 0 without carrying the
// extra 20.
constexpr uint32_t kWindowMs = 100;
// Indexes into bt->sco_timing, so their order must match the layout of that array.
enum { TM_LOW, TM_HIGH, TM_INTRVL, TM_IDLE, eSCO_delay, last_poll };

bool has_mci(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, kCapMci); }

// A chip layer without the hook reads as 0. Callers take that as nothing to report: stats_renew
// sends no request, aic_poll keeps waiting and the resume path leaves mci_ftp_stomp_cap clear.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

// The request is sent only when the first query answers non-zero. The pause paths pass 1 and the
// free paths pass 6.
void stats_renew(kel_dev* sc, uint32_t how)
{
    if (has_mci(sc) && mci_state(sc, 24))
        mci_state(sc, 37, &how);
}

template <typename T>
T* scheme_of(kel_bt_coex_info* bt, uint32_t type)
{
    // All schemes are built in the same scheme_store, so the type must be checked before the cast.
    // A timer callback that gets null here after taking bt_lock knows its scheme is gone or
    // replaced. The cast also relies on base being the first member of each scheme structure.
    return (bt->scheme && bt->scheme->type == type) ? (T*)bt->scheme : nullptr;
}

// Carries the TSF time at which the PS-poll timer will fire, or 0 once that moment has passed.
void sco_notify(kel_dev* sc, uint32_t tsf)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->btcoex_sco_notify)
        cb->btcoex_sco_notify(sc->sc_ieee, tsf);
}

// The receive-rate history, taken and cleared once per period.
void clear_rate_history(kel_bt_coex_info* bt)
{
    bt->rx_rate_count = 0;
    kel_bt_clear(&bt->flags2, KEL_BTF2_RX_RATE_MASK);
}

// The end of the WLAN window: the AIC calibration's outcome is picked up.
void aic_poll(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!(kel_bt_get(&bt->flags) & aic_cal_pending))
        return;
    // Results other than 2 and 3 leave aic_cal_pending set, so the next window end asks again.
    const uint32_t r = mci_state(sc, 26);
    if (r == 2) {
        kel_bt_clear(&bt->flags, aic_cal_pending);
        kel_bt_set(&bt->flags, aic_on);
        kel_debug_print(sc, KEL_DBG_STATE, "(AIC) aic cal is done. Start AIC\n");
        mci_state(sc, 27);
    } else if (r == 3) {
        kel_bt_clear(&bt->flags, aic_cal_pending);
        kel_debug_print(sc, KEL_DBG_STATE, "(AIC) aic cal error.\n");
    }
}

/* ---- SCO --------------------------------------------------------------------------------------- */

kel_bt_sco_scheme* sco_of(kel_bt_coex_info* bt) { return scheme_of<kel_bt_sco_scheme>(bt, KEL_BT_SCHEME_SCO); }

// Resume hands this to kel_sync_with_intr, while kel_bt_sco_stop_slot calls it directly. Both tick
// counters restart so that a new lock gets its full run, and hw_gpio_armed records that the
// interrupt has to be switched off later.
BOOLEAN kel_bt_sco_arm_gpio(NDIS_HANDLE context)
{
    kel_dev* sc = (kel_dev*)context;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (kel_bt_sco_scheme* s = sco_of(bt)) {
        s->slot_ticks = 0;
        s->overflow_ticks = 0;
        s->base.sco_flags &= ~KEL_BT_SCO_PULSE_SEEN;
    }
    sc->sc_hal->kh_gpio_set_intr(sc->sc_hal, bt->hal_info.bt_active_gpio, kGpioLow);
    bt->hw_gpio_armed = 1;
    return TRUE;
}

// The line interrupt belongs to the device and is switched off even when no SCO scheme is found.
// The timers live in the scheme and need it. Each stop is guarded by its own flag, so a second
// call finds nothing left to stop.
BOOLEAN kel_bt_sco_disarm(NDIS_HANDLE context)
{
    kel_dev* sc = (kel_dev*)context;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_sco_scheme* s = sco_of(bt);
    if (bt->hw_gpio_armed) {
        sc->sc_hal->kh_gpio_set_intr(sc->sc_hal, bt->hal_info.bt_active_gpio, kGpioOff);
        bt->hw_gpio_armed = 0;
    }
    if (!s)
        return TRUE;
    if (bt->period_timer_on) {
        kel_gen_timer_stop(sc, s->slot_timer);
        bt->period_timer_on = 0;
    }
    if (bt->duty_timer_on) {
        kel_gen_timer_stop(sc, s->pspoll_timer);
        bt->duty_timer_on = 0;
    }
    s->base.sco_flags &= ~KEL_BT_SCO_SLOT_LOST;
    return TRUE;
}

// The slot is lost: wait for the next pulse.
void kel_bt_sco_stop_slot(kel_dev* sc, kel_bt_sco_scheme* s)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    s->base.sco_flags |= KEL_BT_SCO_SLOT_LOST;
    // Clearing period_timer_on under bt_lock makes a slot callback that is already waiting for the
    // lock return without acting. The PS-poll timer is left running on purpose of its own flag: it
    // still fires once and reports the window closed.
    if (bt->period_timer_on) {
        kel_gen_timer_stop(sc, s->slot_timer);
        bt->period_timer_on = 0;
    }
    kel_bt_sco_arm_gpio(sc);
}

// Logs the timing table and leaves the threshold setup to the 3-wire routine, which does not
// depend on the scheme type.
int kel_bt_sco_init(kel_dev* sc, kel_bt_coex_info* bt)
{
    const uint16_t* t = bt->sco_timing;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: TM_LOW %d, TM_HIGH %d, TM_INTRVL %d, TM_IDLE %d, eSCO %d, poll %d, ps_poll %d\n",
                    __func__, t[TM_LOW], t[TM_HIGH], t[TM_INTRVL], t[TM_IDLE], t[eSCO_delay], t[last_poll],
                    bt->ps_poll);
    return kel_bt_hw3wire_init(sc, bt);
}

int kel_bt_sco_resume(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_enable_coex(sc, bt);
    kel_bt_sco_scheme* s = sco_of(bt);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->btcoex_pause_control && s && !(s->base.sco_flags & KEL_BT_SCO_IN_RESET)) {
        // Entered with bt_lock held. The up-call runs without it, so the scheme may change
        // meanwhile; s is therefore not used again after the lock is retaken. KEL_BT_SCO_IN_RESET
        // suppresses the up-call here and in the pause path alike.
        os_spin_unlock(&bt->bt_lock);
        cb->btcoex_pause_control(sc->sc_ieee, kPauseDoze);
        kdl_os_spin_lock(&bt->bt_lock);
    }
    kel_sync_with_intr(sc, kel_bt_sco_arm_gpio, sc);
    return 0;
}

int kel_bt_sco_pause(kel_dev* sc, kel_bt_coex_info* bt)
{
    // On detach neither the up-call nor the disarming is done here. kel_bt_sco_free switches off
    // the line interrupt and stops the running timers itself.
    if (kel_bt_get(&bt->flags) & KEL_BTF_DETACHING)
        return 0;
    kel_bt_sco_scheme* s = sco_of(bt);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->btcoex_pause_control && s && !(s->base.sco_flags & KEL_BT_SCO_IN_RESET)) {
        os_spin_unlock(&bt->bt_lock);
        cb->btcoex_pause_control(sc->sc_ieee, kPauseAwake);
        kdl_os_spin_lock(&bt->bt_lock);
    }
    kel_sync_with_intr(sc, kel_bt_sco_disarm, sc);
    return 0;
}

// The SCO scheme must still be the current one, since its timers are used without a null test.
// Each timer is stopped before it is freed, and the flags are cleared so that later code does not
// stop a freed timer.
int kel_bt_sco_free(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_sco_scheme* s = sco_of(bt);
    if (bt->hw_gpio_armed) {
        sc->sc_hal->kh_gpio_set_intr(sc->sc_hal, bt->hal_info.bt_active_gpio, kGpioOff);
        bt->hw_gpio_armed = 0;
    }
    if (bt->period_timer_on) {
        kel_gen_timer_stop(sc, s->slot_timer);
        bt->period_timer_on = 0;
    }
    kel_gen_timer_free(sc, s->slot_timer);
    s->slot_timer = nullptr;
    // The PS-poll timer exists only if ps_poll was set when the scheme was allocated, hence the
    // check of both.
    if (bt->ps_poll && s->pspoll_timer) {
        if (bt->duty_timer_on) {
            kel_gen_timer_stop(sc, s->pspoll_timer);
            bt->duty_timer_on = 0;
        }
        kel_gen_timer_free(sc, s->pspoll_timer);
        s->pspoll_timer = nullptr;
    }
    return 0;
}

// Once per SCO interval while the slot is locked.
int kel_bt_sco_hwtimer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_sco_scheme* s = sco_of(bt);
    // The slot may have been stopped while this callback waited for the lock. Without the
    // period_timer_on test it would start the PS-poll timer again for a lost slot.
    if (!s || !bt->period_timer_on) {
        os_spin_unlock(&bt->bt_lock);
        return 0;
    }
    const uint16_t* t = bt->sco_timing;
    const uint32_t now = kel_gen_timer_read_tsf(sc, s->slot_timer);
    if (bt->ps_poll) {
        if (kel_bt_get(&bt->flags) & KEL_BTF_SCO_STOMP) {
            // A stomp of the voice slots is tolerated for two ticks and removed on the third. No
            // PS-poll is scheduled on ticks that find the stomp set.
            if (++s->stomp_ticks >= 3) {
                kel_bt_coex_sco_stomp(sc, 0);
                s->stomp_ticks = 0;
                kel_debug_print(sc, KEL_DBG_STATE, "%s: Stomp SCO for too long. Remove stomp.\n", __func__);
            }
        } else if (s->pspoll_timer) {
            // The poll is placed last_poll before the next expected tick. With an interval of 3750
            // and last_poll of 1000, it falls 2750 after now, leaving 1000 until the next slot.
            s->pspoll_time = now + t[TM_INTRVL] - t[last_poll];
            if (bt->duty_timer_on)
                kel_gen_timer_stop(sc, s->pspoll_timer);
            // The interval is passed as the repeat period, but kel_bt_sco_pspoll_timer stops the
            // timer at its first firing, so each tick yields one poll.
            kel_gen_timer_start(sc, s->pspoll_timer, s->pspoll_time, t[TM_INTRVL]);
            bt->duty_timer_on = 1;
            sco_notify(sc, s->pspoll_time);
        }
    }
    s->slot_ticks++;
    // Below the tick limit, or during a stomp, the lock is kept as long as the BT-active line
    // reads high. A low line means the slot has moved or ended, and the scheme goes back to
    // waiting for a pulse.
    if (s->slot_ticks < kSlotTicksMax || (kel_bt_get(&bt->flags) & KEL_BTF_SCO_STOMP)) {
        if (!sc->sc_hal->kh_gpio_get(sc->sc_hal, bt->hal_info.bt_active_gpio))
            kel_bt_sco_stop_slot(sc, s);
    } else {
        // The lock is renewed from the line every so often.
        kel_bt_sco_stop_slot(sc, s);
    }
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

int kel_bt_sco_hwtimer_overflow(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_sco_scheme* s = sco_of(bt);
    // The tenth overflow gives up the slot. The count is raised before the stomp flag is tested,
    // so overflows during a stomp add up too, and once the stomp ends the next overflow can drop
    // the slot at once.
    if (s && bt->period_timer_on && ++s->overflow_ticks > 9 && !(kel_bt_get(&bt->flags) & KEL_BTF_SCO_STOMP))
        kel_bt_sco_stop_slot(sc, s);
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

// One shot per slot: the PS-poll window closes.
int kel_bt_sco_pspoll_timer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_sco_scheme* s = sco_of(bt);
    // If a disarm got the lock first, duty_timer_on is already clear and no second notification
    // goes out.
    if (s && bt->duty_timer_on) {
        sco_notify(sc, 0);
        kel_gen_timer_stop(sc, s->pspoll_timer);
        bt->duty_timer_on = 0;
    }
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

/* ---- hardware 3-wire -------------------------------------------------------------------------- */

kel_bt_hw3wire_scheme* hw3wire_of(kel_bt_coex_info* bt)
{
    return scheme_of<kel_bt_hw3wire_scheme>(bt, KEL_BT_SCHEME_HW3WIRE);
}

void always_stomp_note(kel_dev* sc, uint32_t no_stomp_us, uint32_t period_us, const char* fn)
{
    // The two are equal when the Bluetooth duty cycle is 0: the WLAN window fills the whole period
    // and no window-end timer is ever started.
    if (no_stomp_us == period_us)
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Always stomp low priority BT. period = %dus\n", fn, (int)period_us);
}

// Expects the 3-wire scheme to be current already, as h is used untested. The traffic window
// starts afresh, so frames counted before the pause do not sway the first decision.
int kel_bt_hw3wire_resume(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_enable_coex(sc, bt);
    kel_bt_hw3wire_scheme* h = hw3wire_of(bt);
    bt->window_ms = 0;
    kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_RX);
    bt->rx_frames = 0;
    if (has_mci(sc))
        kel_bt_put(&bt->flags, mci_ftp_stomp_cap, mci_state(sc, 22) & 1);
    else
        kel_bt_clear(&bt->flags, mci_ftp_stomp_cap);
    always_stomp_note(sc, h->no_stomp_us, h->period_us, __func__);
    const uint32_t cfg = sc->sc_config.btcoex.rssi_profile;
    // Bit 0 enables profile switching; the upper three bytes are the signed threshold, the 11g
    // profile and the 11n profile. For example 0x0201C401 gives a threshold of -60, 11g profile 1
    // and 11n profile 2. With bit 0 clear the fields keep their earlier values.
    if (cfg & 1) {
        h->rssi_profile_flags |= KEL_BT_RSSI_PROFILE_SWITCHING;
        h->rssiProfileThreshold = (int8_t)(cfg >> 8);
        h->rssiProfile11g = (uint8_t)(cfg >> 16);
        h->rssiProfile11n = (uint8_t)(cfg >> 24);
    }
    kel_internal_timer_start(&h->period_timer);
    return 0;
}

int kel_bt_hw3wire_pause(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_hw3wire_scheme* h = hw3wire_of(bt);
    stats_renew(sc, 1);
    // The period timer is cancelled first because its callback is what starts the no-stomp timer
    // again.
    kel_internal_timer_cancel(&h->period_timer);
    if (bt->duty_timer_on)
        kel_gen_timer_stop(sc, h->no_stomp_timer);
    bt->duty_timer_on = 0;
    return 0;
}

// Stopping the no-stomp timer and clearing duty_timer_on are the work of kel_bt_hw3wire_pause, so
// that comes before this release.
int kel_bt_hw3wire_free(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_hw3wire_scheme* h = hw3wire_of(bt);
    stats_renew(sc, 6);
    kel_internal_timer_free(&h->period_timer);
    kel_gen_timer_free(sc, h->no_stomp_timer);
    h->no_stomp_timer = nullptr;
    return 0;
}

// Once per Bluetooth period: the window's traffic, then this period's stomp.
int kel_bt_hw3wire_period_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // The chip is kept awake for the whole callback, since it reads the TSF and writes weights.
    // Every return path below must pair this with kel_ps_restore.
    kel_ps_wakeup(sc);
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_hw3wire_scheme* h = hw3wire_of(bt);
    if (!h) {
        os_spin_unlock(&bt->bt_lock);
        kel_ps_restore(sc);
        return 0;
    }
    kel_hal* kh = sc->sc_hal;
    bt->window_ms = (uint16_t)(bt->window_ms + bt->cur_scheme.bt_period);
    if (bt->window_ms >= kWindowMs) {
        const uint32_t rx = bt->rx_frames;
        if (!(kel_bt_get(&bt->flags) & mci_ftp_stomp_cap)) {
            // The two thresholds form a hysteresis: 12 or more received frames in a window turn
            // the forced stomp on, 0 or 1 turn it off, and 2 to 11 leave it as it was. This keeps
            // moderate traffic from toggling it at each window.
            if (kel_bt_coex_chan_11g(sc->sc_curchan.channel_flags) || (bt->activeProfile & KEL_BT_PROFILE_PAN)) {
                if ((kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_RX) && rx < 2) {
                    kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_RX);
                    kel_debug_print(sc, KEL_DBG_STATE, "%s: No Rx traffic. Turn off force stomp = %d\n", __func__,
                                    (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
                } else if (!(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_RX) && rx > 11) {
                    kel_bt_set(&bt->flags2, KEL_BTF2_FORCE_RX);
                    kel_debug_print(sc, KEL_DBG_STATE, "%s: Rx traffic enables force stomp = %d\n", __func__,
                                    (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
                }
            }
        } else if (!(bt->activeProfile & (KEL_BT_PROFILE_PAN | KEL_BT_PROFILE_ACL))) {
            // With neither PAN nor ACL active the special low stomp has no use, so it is undone
            // once; the flag prevents repeated calls into the chip layer.
            if (kel_bt_get(&bt->flags) & ftp_stomp_low_on) {
                kel_bt_clear(&bt->flags, ftp_stomp_low_on);
                kh->kh_bt_coex_set_parameter(kh, 4, 0);
            }
        } else if (rx < 5 && !(kel_bt_get(&bt->flags) & ftp_stomp_low_on)) {
            // Fewer than 5 frames select the special low stomp and more than 5 select the normal
            // one. Exactly 5 changes nothing, which separates the two switching points.
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Use special stomp low for FTP/PAN.\n");
            kh->kh_bt_coex_set_parameter(kh, 4, 1);
            kel_bt_set(&bt->flags, ftp_stomp_low_on);
        } else if (rx > 5 && (kel_bt_get(&bt->flags) & ftp_stomp_low_on)) {
            kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Use normal stomp low for FTP/PAN.\n");
            kh->kh_bt_coex_set_parameter(kh, 4, 0);
            kel_bt_clear(&bt->flags, ftp_stomp_low_on);
        }
        bt->window_ms = 0;
        bt->rx_frames = 0;
        bt->tx_frames = 0;
    }

    // Read before the weights are programmed, so that the time spent on that does not lengthen the
    // WLAN window.
    const uint32_t now = kel_gen_timer_read_tsf(sc, h->no_stomp_timer);
    const uint32_t audio = bt->audio_stomp;
    const bool audio_on = audio & wlanStompAudio;
    // The three intervals are four-bit fields, 0 to 15, and 0 switches the matching rule off. They
    // come from the snapshot in audio, so a ticket changed below first counts in the next period.
    const uint32_t intrvl = (audio >> KEL_BT_STOMP_INTRVL_SHIFT) & 0xF;
    const uint32_t none_intrvl = (audio >> KEL_BT_STOMP_NONE_INTRVL_SHIFT) & 0xF;
    const uint32_t periodical = (audio >> KEL_BT_STOMP_PERIODICAL_SHIFT) & 0xF;
    const uint8_t count = bt->rx_rate_count;
    // Four received rate entries are enough by themselves. With one to three, the history must
    // also hold at least three different rate bits, as kel_bt_coex_rate_drop tests.
    const bool low_rates = count >= 4 || (count > 0 && kel_bt_coex_rate_drop(kel_bt_get(&bt->flags2)));
    // Voice is stomped either for low rates, if the WLAN is weak or an audio ticket is held, or by
    // the periodical rule whatever the rates. With periodical at 5, four quiet periods raise
    // wlanStompAudioNoneCnt to 4, and the fifth period stomps because 4 + 1 reaches 5.
    const bool stomp_sco =
        (low_rates && ((kel_bt_get(&bt->flags) & KEL_BTF_WEAK_WLAN) || (audio_on && (audio & wlanStompAudioTicket)))) ||
        (audio_on && periodical && bt->wlanStompAudioNoneCnt + 1u >= periodical);
    if (stomp_sco) {
        if (audio_on) {
            bt->wlanStompAudioCnt++;
            bt->wlanStompAudioNoneCnt = 0;
            // The ticket allows a run of stomps. With intrvl at 3 it stays set after the first and
            // second stomp and is cleared after the third; with 0 it is cleared after the first.
            kel_bt_put(&bt->audio_stomp, wlanStompAudioTicket, intrvl && bt->wlanStompAudioCnt < intrvl);
        }
        kel_bt_stomp_coex(sc, bt, 6);
        kel_bt_set(&bt->flags2, sco_stomping);
    } else {
        if (audio_on) {
            bt->wlanStompAudioCnt = 0;
            bt->wlanStompAudioNoneCnt++;
            // The ticket comes back after enough quiet periods: with none_intrvl at 4, the fourth
            // period in a row without a stomp grants it for the next one.
            kel_bt_put(&bt->audio_stomp, wlanStompAudioTicket,
                       none_intrvl && bt->wlanStompAudioNoneCnt >= none_intrvl);
        }
        kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
        kel_bt_clear(&bt->flags2, sco_stomping);
    }
    clear_rate_history(bt);

    // If the window fills the period there is no end to signal, and the weights just set stay
    // until the next period timer.
    if (h->no_stomp_us != h->period_us) {
        if (bt->duty_timer_on)
            kel_gen_timer_stop(sc, h->no_stomp_timer);
        // The next period restarts it first: it acts once per period.
        kel_gen_timer_start(sc, h->no_stomp_timer, now + h->no_stomp_us, 16 * h->no_stomp_us);
        bt->duty_timer_on = 1;
    }
    os_spin_unlock(&bt->bt_lock);
    kel_ps_restore(sc);
    return 0;
}

// The WLAN window ends: Bluetooth owns the rest of the period.
int kel_bt_hw3wire_no_stomp_timer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (hw3wire_of(bt)) {
        // sco_stomping carries the period timer's decision over: a period that stomps voice keeps
        // type 6 to its end, while other periods fall back to type 3 here.
        kel_bt_stomp_coex(sc, bt, (kel_bt_get(&bt->flags2) & sco_stomping) ? 6 : 3);
        aic_poll(sc);
    }
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

/* ---- traffic shaping --------------------------------------------------------------------------- */

kel_bt_ts_scheme* ts_of(kel_bt_coex_info* bt)
{
    return scheme_of<kel_bt_ts_scheme>(bt, KEL_BT_SCHEME_TRAFFIC_SHAPING);
}

int kel_bt_ts_resume(kel_dev* sc, kel_bt_coex_info* bt)
{
    // The second argument is 1 where bt_lock is held and 0 where it has been released. The scheme
    // is looked up after this call, not before, because it may go away during the up-call.
    kel_bt_coex_wlan_doze(sc, 1);
    kel_bt_ts_scheme* t = ts_of(bt);
    if (!t)
        return 0;
    kel_bt_enable_coex(sc, bt);
    bt->window_ms = 0;
    bt->rx_frames = 0;
    always_stomp_note(sc, t->no_stomp_us, t->period_us, __func__);
    kel_internal_timer_start(&t->period_timer);
    return 0;
}

int kel_bt_ts_pause(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_ts_scheme* t = ts_of(bt);
    stats_renew(sc, 1);
    kel_internal_timer_cancel(&t->period_timer);
    if (bt->duty_timer_on)
        kel_gen_timer_stop(sc, t->no_stomp_timer);
    bt->duty_timer_on = 0;
    kel_bt_clear(&bt->flags2, KEL_BTF2_PFS_DET_RUNNING);
    // Kept in the device-wide structure so that the learned lead time outlives this scheme;
    // kel_bt_ts_alloc picks it up. It is copied before the up-calls below, after which t is no
    // longer touched.
    if (kel_bt_get(&bt->flags2) & trafficShapingPFSDetEn)
        bt->ts_saved_pfs_period = t->ts_pfs_period_raw;
    if (!(kel_bt_get(&bt->flags) & KEL_BTF_DETACHING))
        kel_bt_coex_wlan_awake(sc, 1);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->btcoex_pause_control) {
        os_spin_unlock(&bt->bt_lock);
        cb->btcoex_pause_control(sc->sc_ieee, kShapingOff);
        kdl_os_spin_lock(&bt->bt_lock);
    }
    return 0;
}

int kel_bt_ts_free(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_ts_scheme* t = ts_of(bt);
    stats_renew(sc, 6);
    kel_internal_timer_free(&t->period_timer);
    kel_gen_timer_free(sc, t->no_stomp_timer);
    t->no_stomp_timer = nullptr;
    return 0;
}

// Once per Bluetooth period: leave power save for the WLAN window and
// announce it again ts_pfs_period before the window ends.
int kel_bt_ts_period_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_ps_wakeup(sc);
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_ts_scheme* t = ts_of(bt);
    if (!t) {
        os_spin_unlock(&bt->bt_lock);
        kel_ps_restore(sc);
        return 0;
    }
    bt->window_ms = (uint16_t)(bt->window_ms + bt->cur_scheme.bt_period);
    if (bt->window_ms >= kWindowMs) {
        // A detection run starts on a window with at least 12 received frames, so that it measures
        // real traffic. The RUNNING test keeps a run in progress from losing its maximum and
        // count.
        if ((kel_bt_get(&bt->flags2) & KEL_BTF2_PFS_DET_ALLOWED) && !(kel_bt_get(&bt->flags2) & KEL_BTF2_PFS_DET_RUNNING) && bt->rx_frames > 11) {
            kel_bt_set(&bt->flags2, KEL_BTF2_PFS_DET_RUNNING);
            t->pfs_det_max_duration = 0;
            t->pfs_det_count = 0;
        }
        bt->window_ms = 0;
        bt->rx_frames = 0;
        bt->tx_frames = 0;
    }
    uint32_t next = kel_gen_timer_read_tsf(sc, t->no_stomp_timer) + t->no_stomp_us;
    const uint8_t count = bt->rx_rate_count;
    // Unlike the 3-wire scheme, eight rate entries are needed here before the count alone is
    // enough, and KEL_BTF2_LOW_RATE_SCO must be set.
    if ((kel_bt_get(&bt->flags2) & KEL_BTF2_LOW_RATE_SCO) && (count > 7 || (count > 0 && kel_bt_coex_rate_drop(kel_bt_get(&bt->flags2))))) {
        kel_bt_stomp_coex(sc, bt, 6);
        kel_bt_set(&bt->flags2, sco_stomping);
    } else {
        kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
        kel_bt_clear(&bt->flags2, sco_stomping);
    }
    clear_rate_history(bt);
    if (t->no_stomp_us != t->period_us) {
        if (bt->duty_timer_on)
            kel_gen_timer_stop(sc, t->no_stomp_timer);
        // One timer serves two events. With a window of 40000 us and a lead of 15000, it fires
        // first at 25000 for the announcement and again at 40000 for the window end. A lead of 0,
        // or one not shorter than the window, drops the announcement and leaves a single firing at
        // the end.
        if (t->ts_pfs_period && t->ts_pfs_period < t->no_stomp_us) {
            // The up-call goes without the lock: the scheme may go meanwhile.
            kel_bt_coex_wlan_awake(sc, 1);
            if (ts_of(bt) != t) {
                os_spin_unlock(&bt->bt_lock);
                kel_ps_restore(sc);
                return 0;
            }
            t->ts_flags |= KEL_BT_TS_ANNOUNCE_NEXT;
            next -= t->ts_pfs_period;
        }
        kel_gen_timer_start(sc, t->no_stomp_timer, next, 16 * t->no_stomp_us);
        bt->duty_timer_on = 1;
    }
    os_spin_unlock(&bt->bt_lock);
    kel_ps_restore(sc);
    return 0;
}

int kel_bt_ts_no_stomp_timer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_ts_scheme* t = ts_of(bt);
    if (!t) {
        os_spin_unlock(&bt->bt_lock);
        return 0;
    }
    const bool detecting = (kel_bt_get(&bt->flags2) & KEL_BTF2_PFS_DET_RUNNING) && t->pfs_det_count < KEL_BT_PFS_DET_PERIODS;
    if (t->ts_flags & KEL_BT_TS_ANNOUNCE_NEXT) {
        // The power-save announcement; the window itself ends ts_pfs_period later.
        os_spin_unlock(&bt->bt_lock);
        kel_ps_wakeup(sc);
        kel_bt_coex_wlan_doze(sc, 0);
        kdl_os_spin_lock(&bt->bt_lock);
        // The scheme may have gone meanwhile.
        if (ts_of(bt) != t) {
            os_spin_unlock(&bt->bt_lock);
            kel_ps_restore(sc);
            return 0;
        }
        const uint32_t now = kel_gen_timer_read_tsf(sc, t->no_stomp_timer);
        if (detecting) {
            // Both marks start equal. If pfs_last_rx does not move on before the window ends, the
            // second firing finds no positive span and the period adds nothing to the maximum.
            bt->pfs_seg_start = now;
            bt->pfs_last_rx = now;
        }
        if (t->no_stomp_us != t->period_us) {
            // The same timer is started again for the real window end, counted from now, after the
            // up-call has finished. Clearing the flag below makes that second firing take the
            // other path.
            kel_gen_timer_start(sc, t->no_stomp_timer, now + t->ts_pfs_period, 16 * t->no_stomp_us);
            bt->duty_timer_on = 1;
        }
        t->ts_flags &= (uint8_t)~KEL_BT_TS_ANNOUNCE_NEXT;
        os_spin_unlock(&bt->bt_lock);
        kel_ps_restore(sc);
        return 0;
    }
    if (detecting) {
        const uint32_t start = bt->pfs_seg_start, last = bt->pfs_last_rx;
        // The span runs from the announcement to the last reception, and the longest one of the
        // run is kept. The comparison also prevents an unsigned wrap when last is not later than
        // start.
        if (start < last && last - start > t->pfs_det_max_duration)
            t->pfs_det_max_duration = last - start;
        if (++t->pfs_det_count == KEL_BT_PFS_DET_PERIODS) {
            kel_bt_clear(&bt->flags2, KEL_BTF2_PFS_DET_RUNNING);
            if (t->pfs_det_max_duration) {
                // A measured span cannot count for more than the lead time now in use.
                if (t->pfs_det_max_duration > t->ts_pfs_period)
                    t->pfs_det_max_duration = t->ts_pfs_period;
                const uint32_t raw = t->ts_pfs_period_raw;
                // The raw value moves an eighth of the way towards the measurement. From 16000
                // with a span of 8000 it becomes 16000 - 2000 + 1000 = 15000, and in a 40000 us
                // window the clamp makes that a lead of 20000. A run without any span leaves both
                // values alone.
                t->ts_pfs_period_raw = raw - raw / 8 + t->pfs_det_max_duration / 8;
                t->ts_pfs_period = kel_bt_ts_clamp_pfs_period(t->no_stomp_us, t->ts_pfs_period_raw);
            }
        }
    }
    kel_bt_stomp_coex(sc, bt, (kel_bt_get(&bt->flags2) & sco_stomping) ? 6 : 3);
    aic_poll(sc);
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

// Shared by the 3-wire and traffic-shaping creation.
template <typename T>
bool split_period(kel_dev* sc, T* s, kel_internal_timer_fn period_cb, kel_gen_timer_fn no_stomp_cb)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    s->period_us = (uint32_t)bt->cur_scheme.bt_period * 1000u;
    // The WLAN window is what the Bluetooth duty cycle leaves. A 40 ms period at 55 percent gives
    // 45 * 40000 / 100 = 18000 us. The duty cycle must not exceed 100, because the subtraction is
    // unsigned.
    s->no_stomp_us = (100u - bt->cur_scheme.bt_dutyCycle) * s->period_us / 100u;
    if (!kel_internal_timer_init(sc->sc_osdev, &s->period_timer, bt->cur_scheme.bt_period, period_cb, sc))
        return false;
    // The same callback serves expiry and overflow, so a window end noticed late is still handled.
    s->no_stomp_timer = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF2_OR_TSF, no_stomp_cb, no_stomp_cb, nullptr, sc);
    if (!s->no_stomp_timer) {
        // On failure nothing stays allocated: the caller returns null and its free routine is not
        // needed.
        kel_internal_timer_free(&s->period_timer);
        return false;
    }
    return true;
}

}  // namespace

// Maps a requested stomp type to the preset for kh_bt_coex_set_weights, letting the force flags
// raise it. Type 6 and the ultimate force give 6 on MCI wiring and 4 elsewhere. For type 2 a
// non-zero forcedWeight wins over the force flags, and an unknown type falls back to preset 3.
uint32_t kel_bt_stomp_preset(const kel_bt_coex_info* bt, uint32_t t)
{
    const uint32_t f2 = kel_bt_get(&bt->flags2);
    const bool mci = bt->hal_info.bt_coex_config == kWiringMci;
    switch (t) {
    case 1:
        if (f2 & KEL_BTF2_FORCE_ULTIMATE)
            return mci ? 6 : 4;
        return (f2 & KEL_BTF2_FORCE_MASK) ? 4 : 1;
    case 3:
    case 4:
    case 5:
        if (f2 & KEL_BTF2_FORCE_ULTIMATE)
            return mci ? 6 : 4;
        return t;
    case 2:
        if (bt->forcedWeight)
            return bt->forcedWeight;
        return (f2 & KEL_BTF2_FORCE_MASK) ? 5 : 2;
    case 6: return mci ? 6 : 4;
    default: return 3;
    }
}

void kel_bt_stomp_coex(kel_dev* sc, kel_bt_coex_info* info, uint32_t stomp_type)
{
    kel_hal* kh = sc->sc_hal;
    // The window-end callbacks do not hold the chip awake here themselves, so this pair does. In
    // the period timers it simply nests inside theirs.
    kel_ps_wakeup(sc);
    kh->kh_bt_coex_set_weights(kh, kel_bt_stomp_preset(info, stomp_type));
    kh->kh_bt_coex_enable(kh);
    kel_ps_restore(sc);
}

void kel_bt_enable_coex(kel_dev* sc, kel_bt_coex_info* info)
{
    kel_hal* kh = sc->sc_hal;
    // Starts from preset 3, the one also used after a WLAN window; the first period timer then
    // applies the scheme's own stomp.
    kh->kh_bt_coex_set_weights(kh, 3);
    if (info->bt_state != KEL_BT_IDLE)
        kel_pcie_aspm_control(sc, 1);
    kh->kh_bt_coex_enable(kh);
}

void kel_bt_disable_coex(kel_dev* sc) { sc->sc_hal->kh_bt_coex_disable(sc->sc_hal); }

// Serves as init for the 3-wire and traffic-shaping schemes and as the last step of the SCO one,
// so a change here reaches all three.
int kel_bt_hw3wire_init(kel_dev* sc, kel_bt_coex_info* info)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_bt_coex_set_qcu_thresh(kh, (uint32_t)sc->sc_haltype2q[1]);
    kh->kh_bt_coex_set_bmiss_thresh(kh, info->bmiss_thresh);
    return 0;
}

uint32_t kel_bt_ts_clamp_pfs_period(uint32_t no_stomp_us, uint32_t raw_us)
{
    // Adds a 5000 us margin, then keeps the lead between 15000 and the window less 10000. In a
    // 40000 us window, raw 5000 gives 15000, raw 16000 gives 21000 and raw 30000 gives 30000.
    // Windows of 10000 or less skip both limits; the period timer then checks the lead against the
    // window itself.
    const uint32_t v = raw_us + 5000;
    if (no_stomp_us > 10000 && v > no_stomp_us - 10000)
        return no_stomp_us - 10000;
    if (no_stomp_us > 15000 && v < 15000)
        return 15000;
    return v;
}

uint32_t kel_bt_coex_rate_drop(uint32_t flags2)
{
    const uint32_t r = (flags2 & KEL_BTF2_RX_RATE_MASK) >> KEL_BTF2_RX_RATE_SHIFT;
    // Each step strips the lowest set bit, so the result is non-zero exactly when three or more
    // rate bits are set: 1011 becomes 1010 and then 1000, while 0110 ends at 0. An empty mask also
    // gives 0.
    const uint32_t a = r & (r - 1);
    return a & (a - 1);
}

// Builds the scheme in the shared scheme_store, wiping whatever was there, so the previous scheme
// must have been freed first. bt->scheme is not set here, and until it points to this scheme the
// callbacks find none and return.
kel_bt_coex_scheme* kel_bt_sco_alloc(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_sco_scheme* s = (kel_bt_sco_scheme*)bt->scheme_store;
    std::memset(s, 0, sizeof *s);
    s->base.init = kel_bt_sco_init;
    s->base.resume = kel_bt_sco_resume;
    s->base.pause = kel_bt_sco_pause;
    s->base.free = kel_bt_sco_free;
    s->base.type = KEL_BT_SCHEME_SCO;
    s->slot_timer = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF2_OR_TSF, kel_bt_sco_hwtimer, kel_bt_sco_hwtimer_overflow,
                                        nullptr, sc);
    if (!s->slot_timer)
        return nullptr;
    if (bt->ps_poll) {
        s->pspoll_timer = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF2_OR_TSF, kel_bt_sco_pspoll_timer,
                                              kel_bt_sco_pspoll_timer, nullptr, sc);
        if (!s->pspoll_timer) {
            // The slot timer is released as well, so a null return leaves no timer behind.
            kel_gen_timer_free(sc, s->slot_timer);
            s->slot_timer = nullptr;
            return nullptr;
        }
    }
    return &s->base;
}

kel_bt_coex_scheme* kel_bt_hw3wire_alloc(kel_dev* sc)
{
    kel_bt_hw3wire_scheme* h = (kel_bt_hw3wire_scheme*)sc->sc_btinfo.scheme_store;
    std::memset(h, 0, sizeof *h);
    h->base.init = kel_bt_hw3wire_init;
    h->base.resume = kel_bt_hw3wire_resume;
    h->base.pause = kel_bt_hw3wire_pause;
    h->base.free = kel_bt_hw3wire_free;
    h->base.type = KEL_BT_SCHEME_HW3WIRE;
    return split_period(sc, h, kel_bt_hw3wire_period_timer, kel_bt_hw3wire_no_stomp_timer) ? &h->base : nullptr;
}

kel_bt_coex_scheme* kel_bt_ts_alloc(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_ts_scheme* t = (kel_bt_ts_scheme*)bt->scheme_store;
    std::memset(t, 0, sizeof *t);
    t->base.init = kel_bt_hw3wire_init;
    t->base.resume = kel_bt_ts_resume;
    t->base.pause = kel_bt_ts_pause;
    t->base.free = kel_bt_ts_free;
    t->base.type = KEL_BT_SCHEME_TRAFFIC_SHAPING;
    // Computed here because the clamp below needs the window length; split_period later works out
    // the same two values again.
    t->period_us = (uint32_t)bt->cur_scheme.bt_period * 1000u;
    t->no_stomp_us = (100u - bt->cur_scheme.bt_dutyCycle) * t->period_us / 100u;
    if ((kel_bt_get(&bt->flags2) & KEL_BTF2_PFS_DET_ALLOWED) && bt->ts_saved_pfs_period) {
        t->ts_pfs_period_raw = bt->ts_saved_pfs_period;
        t->ts_pfs_period = kel_bt_ts_clamp_pfs_period(t->no_stomp_us, t->ts_pfs_period_raw);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Restore from saved data! ts_pfs_period %d us, ts_pfs_period_raw %d us\n",
                        __func__, (int)t->ts_pfs_period, (int)t->ts_pfs_period_raw);
    } else {
        // Without a saved value the lead time comes from the scheme row, in milliseconds, and is
        // used as it stands, without the clamp.
        t->ts_pfs_period = t->ts_pfs_period_raw = (uint32_t)bt->cur_scheme.reserved * 1000u;
    }
    t->ts_flags &= (uint8_t)~KEL_BT_TS_ANNOUNCE_NEXT;
    // This flag lives outside scheme_store, so the memset does not reach it. Left set, it would
    // let the new scheme continue a detection run that it never started.
    kel_bt_clear(&bt->flags2, KEL_BTF2_PFS_DET_RUNNING);
    return split_period(sc, t, kel_bt_ts_period_timer, kel_bt_ts_no_stomp_timer) ? &t->base : nullptr;
}
