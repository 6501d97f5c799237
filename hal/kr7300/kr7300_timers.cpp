// kr7300 beacon timers and generic timers.
#include "hal/kr7300/kr7300_timers.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_txq.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_SLEEP1_VALUE = 0xA080000;
constexpr uint32_t KR_SLEEP2_TIMEOUT_SHIFT = 21;
constexpr uint32_t KR_SLEEP2_TIMEOUT_AUTO = 0x50;
constexpr uint32_t KR_SLEEP2_TIMEOUT_MANUAL = 1;
constexpr uint32_t KR_CAP2_AUTO_SLEEP = 1u << 5;
constexpr uint32_t KR_WAKE_EARLY_TU = 3;           // station timers wake this early
constexpr uint32_t KR_TSF2_START_STALL_US = 50;
constexpr uint32_t KR_TSF2_RESET_POLLS = 1000;
constexpr uint32_t KR_TSF2_RESET_POLL_US = 10;
constexpr uint32_t TU_US = 1024;
constexpr uint32_t EIGHTH_TU_US = 128;

// The public timer calls test this before they shift by the number. KR7300_GEN_TIMER_NONE fails
// it, so the result of a failed allocation can be passed to them and has no effect.
bool valid_timer(uint32_t n) { return n >= KR7300_GEN_TIMER_FIRST && n <= KR7300_GEN_TIMER_LAST; }

/* The mode register and bit of generic timer n. */
void mode_bit(uint32_t n, uint32_t* reg, uint32_t* bit)
{
    // Timer 7 has its bit among the beacon bits of KR_TIMER_MODE; timers 8 to 15 map to bits 0 to
    // 7 of their own register, so timer 10 gives bit 2. The number must already be valid.
    if (n == KR7300_GEN_TIMER_FIRST) {
        *reg = KR_TIMER_MODE;
        *bit = KR_TIMER_MODE_GEN7;
    } else {
        *reg = KR_GEN_TIMER_MODE;
        *bit = 1u << (n - 8);
    }
}

uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }

}  // namespace

/* ---- beacon timers ----------------------------------------------------------------------------- */

void kr7300_beacon_init(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode)
{
    if (opmode == HAL_M_IBSS)
        rmw(kh, KR_TXCFG, 0, KR_TXCFG_ADHOC_BEACON_ATIM);
    // Times arrive in eighths of a TU and the registers take microseconds: 800 becomes 102400,
    // which is 100 TU.
    const uint32_t n = next_beacon * EIGHTH_TU_US;
    wr(kh, KR_NEXT_TBTT, n);
    // The DMA alert and SWBA come ahead of TBTT by the configured leads. All three get the same
    // period below, so these distances hold for later beacons too.
    wr(kh, KR_NEXT_DMA_BEACON_ALERT, n - kh->kh_config.kh_beacon_dma_lead);
    wr(kh, KR_NEXT_SWBA, n - kh->kh_config.kh_beacon_sw_lead);
    const uint32_t p = (period & KR7300_BEACON_PERIOD_MASK) * EIGHTH_TU_US;
    wr(kh, KR_BEACON_PERIOD, p);
    wr(kh, KR_DMA_BEACON_PERIOD, p);
    wr(kh, KR_SWBA_PERIOD, p);
    // The flag is bit 24 of the period word, above the 19-bit period mask, so it never leaks into
    // the period.
    if (period & KR7300_BEACON_RESET_TSF)
        kr7300_reset_tsf(kh);
    rmw_hw_locked(kh, KR_TIMER_MODE, 0, KR_TIMER_MODE_TBTT | KR_TIMER_MODE_DBA | KR_TIMER_MODE_SWBA);
}

// Here the beacon state is in whole TU, unlike the eighths that kr7300_beacon_init takes.
void kr7300_set_sta_beacon_timers(kel_hal* kh, const kel_hal_beacon_state* bs)
{
    const uint32_t intval = bs->bs_intval & 0xFFFF;
    wr(kh, KR_NEXT_TBTT, bs->bs_nexttbtt * TU_US);
    wr(kh, KR_BEACON_PERIOD, intval * TU_US);
    wr(kh, KR_DMA_BEACON_PERIOD, intval * TU_US);
    field(kh, KR_RSSI_THR, 8, 8, bs->bs_bmissthreshold & 0xFF);

    /* Sleeping longer than a beacon interval stretches both periods. */
    const uint32_t beacon_period = max_u32(intval, bs->bs_sleepduration);
    const uint32_t dtim_period = max_u32(bs->bs_dtimperiod, bs->bs_sleepduration);
    // With equal periods each TIM wake is also a DTIM wake, so both start at the next DTIM.
    // Interval 100, DTIM period 300 and sleep 300 give 300 for both; with sleep 0 they are 100 and
    // 300, and the TIM timer starts at the next TBTT.
    const uint32_t next_beacon = beacon_period == dtim_period ? bs->bs_nextdtim : bs->bs_nexttbtt;
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: next DTIM %d\n", __func__, (int)bs->bs_nextdtim);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: next beacon %d\n", __func__, (int)next_beacon);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: beacon period %d\n", __func__, (int)beacon_period);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: DTIM period %d\n", __func__, (int)dtim_period);

    wr(kh, KR_NEXT_DTIM, (bs->bs_nextdtim - KR_WAKE_EARLY_TU) * TU_US);
    wr(kh, KR_NEXT_TIM, (next_beacon - KR_WAKE_EARLY_TU) * TU_US);
    wr(kh, KR_SLEEP1, KR_SLEEP1_VALUE);
    wr(kh, KR_SLEEP2, ((kh->kh_caps.hc_word2 & KR_CAP2_AUTO_SLEEP) ? KR_SLEEP2_TIMEOUT_AUTO : KR_SLEEP2_TIMEOUT_MANUAL)
                          << KR_SLEEP2_TIMEOUT_SHIFT);
    wr(kh, KR_TIM_PERIOD, beacon_period * TU_US);
    wr(kh, KR_DTIM_PERIOD, dtim_period * TU_US);

    // One hold of the lock covers both steps, because generic timer 7 keeps its enable bit in this
    // register as well.
    kdl_os_spin_lock(&kh->kh_hw_lock);
    rmw(kh, KR_TIMER_MODE, KR_TIMER_MODE_DBA | KR_TIMER_MODE_SWBA, 0);
    rmw(kh, KR_TIMER_MODE, 0, KR_TIMER_MODE_TBTT | KR_TIMER_MODE_TIM | KR_TIMER_MODE_DTIM);
    os_spin_unlock(&kh->kh_hw_lock);

    wr(kh, KR_TSFOOR_THRESHOLD, bs->bs_tsfoor_threshold);
}

/* ---- generic timers --------------------------------------------------------------------------- */

void kr7300_start_tsf2(kel_hal* kh)
{
    // Allocation sets the flag before calling here; with it clear, this returns without touching a
    // register.
    if (kr7300_from_hal(kh)->kh_tsf2_started != 1)
        return;
    rmw(kh, KR_TSF2_ENABLE, 0, 1);
    OS_DELAY(KR_TSF2_START_STALL_US);
    rmw(kh, KR_RESET_TSF, 0, KR_TSF2_RESET);
    uint32_t polls = 0;
    while (rd(kh, KR_SLP32_MODE) & KR_TSF2_RESET_BUSY) {
        // A timeout is logged but not returned, and kh_tsf2_started stays 1, so a later call tries
        // again.
        if (++polls >= KR_TSF2_RESET_POLLS) {
            kel_hal_debug_print(kh, KH_DBG_TIMER, "%s: TSF2 reset failed.\n", __func__);
            return;
        }
        OS_DELAY(KR_TSF2_RESET_POLL_US);
    }
}

// A set bit in kh_gen_timer_free means the timer is free. The scan takes the lowest one in range
// and ends early once no bit at or above n is set. With mask 0xFC00 a TSF2 request skips 8 and 9,
// returns 10 and leaves 0xF800.
uint32_t kr7300_alloc_generic_timer(kel_hal* kh, uint32_t tsf)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool on_tsf2 = tsf != KR7300_GEN_TIMER_TSF;
    const uint32_t first = on_tsf2 ? 8 : KR7300_GEN_TIMER_FIRST;
    const uint32_t last = on_tsf2 ? KR7300_GEN_TIMER_LAST : KR7300_GEN_TIMER_FIRST;
    for (uint32_t n = first; n <= last && (kr->kh_gen_timer_free >> n); n++) {
        if (!(kr->kh_gen_timer_free & (1u << n)))
            continue;
        kr->kh_gen_timer_free &= (uint16_t)~(1u << n);
        if (on_tsf2 && kr->kh_tsf2_started == 0) {
            kr->kh_tsf2_started = 1;
            kr7300_start_tsf2(kh);
        }
        return n;
    }
    return KR7300_GEN_TIMER_NONE;
}

void kr7300_start_generic_timer(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period)
{
    if (!valid_timer(timer))
        return;
    uint32_t reg, bit;
    mode_bit(timer, &reg, &bit);
    kdl_os_spin_lock(&kh->kh_hw_lock);
    // Next and period are written before the mode bit is set, so the timer is not enabled with
    // values from an earlier use.
    if (timer == KR7300_GEN_TIMER_FIRST) {
        wr(kh, KR_GEN_TIMER7_NEXT, next);
        wr(kh, KR_GEN_TIMER7_PERIOD, period);
    } else {
        wr(kh, KR_GEN_TIMER_NEXT(timer), next);
        wr(kh, KR_GEN_TIMER_PERIOD(timer), period);
    }
    if (kr7300_is_morvath_or_tesselin(kh)) {
        if (timer > KR7300_GEN_TIMER_FIRST)
            rmw(kh, KR_TSF2_SELECT, 0, 1u << timer);
        else
            rmw(kh, KR_TSF2_SELECT, 1u << timer, 0);
    }
    rmw(kh, reg, 0, bit);
    // Each timer has two interrupt bits 16 apart: timer 9 uses bits 9 and 25.
    rmw(kh, KR_IMR_S5, 0, 1u << timer | 1u << (timer + 16));
    os_spin_unlock(&kh->kh_hw_lock);
}

// Undoes the enable, TSF2 select and interrupt bits, but leaves next and period as written; a new
// start overwrites them.
void kr7300_stop_generic_timer(kel_hal* kh, uint32_t timer)
{
    if (!valid_timer(timer))
        return;
    uint32_t reg, bit;
    mode_bit(timer, &reg, &bit);
    kdl_os_spin_lock(&kh->kh_hw_lock);
    rmw(kh, reg, bit, 0);
    if (kr7300_is_morvath_or_tesselin(kh) && timer > KR7300_GEN_TIMER_FIRST)
        rmw(kh, KR_TSF2_SELECT, 1u << timer, 0);
    rmw(kh, KR_IMR_S5, 1u << timer | 1u << (timer + 16), 0);
    os_spin_unlock(&kh->kh_hw_lock);
}

// The timer is stopped before its bit returns to the free mask, so it cannot be handed out while
// running. TSF2 keeps running even when its last timer is freed.
void kr7300_free_generic_timer(kel_hal* kh, uint32_t timer)
{
    kr7300_stop_generic_timer(kh, timer);
    if (valid_timer(timer))
        kr7300_from_hal(kh)->kh_gen_timer_free |= (uint16_t)(1u << timer);
}

// Hands out the values saved in the HAL state without reading a register or clearing them.
void kr7300_get_gen_timer_interrupts(kel_hal* kh, uint32_t* trigger, uint32_t* thresh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    *trigger = kr->kh_gen_timer_trigger;
    *thresh = kr->kh_gen_timer_thresh;
}
