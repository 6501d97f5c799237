// The fake hardware layer's TSF, generic timers, beacon timers, hang and
// busy-time answers and PA pre-distortion answers.
#include <cstring>

#include "platform/sim_control.h"
#include "tests/fakes/fake_lmac_hal.h"

namespace kel_fake {

namespace {

void rec(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
    hal_record(kh, slot, a, b, c);
}

// Microseconds since tsf_epoch_us, which install_timer_beacon_slots sets. When the table's TSF
// does not follow the clock this is 0, and both TSFs stand still until something changes their
// base.
uint64_t elapsed(kel_hal* kh)
{
    return hal_chip(kh).tsf_follows_clock ? (uint64_t)(plat::now_us() - hal_state(kh).tsf_epoch_us) : 0;
}

// Replaces either half of a TSF reading with 0xDEADBEEF. With tsf_bad_hi set, 0x0000000100000002
// reads as 0xDEADBEEF00000002. Only the returned value is altered; the stored base stays intact,
// so readings are right again once the flag is cleared.
uint64_t with_failures(kel_hal* kh, uint64_t v)
{
    const HalState& s = hal_state(kh);
    if (s.tsf_bad_hi)
        v = (v & 0xFFFFFFFFull) | (0xDEADBEEFull << 32);
    if (s.tsf_bad_lo)
        v = (v & ~0xFFFFFFFFull) | 0xDEADBEEFull;
    return v;
}

uint64_t get_tsf64(kel_hal* kh) { return with_failures(kh, hal_tsf64(kh)); }
// Takes the low half after the failures are applied, so tsf_bad_lo shows here and tsf_bad_hi does
// not.
uint32_t get_tsf32(kel_hal* kh) { return (uint32_t)get_tsf64(kh); }
uint64_t get_tsf2_64(kel_hal* kh) { return with_failures(kh, hal_chip(kh).tsf2_64 + elapsed(kh)); }
uint32_t get_tsf2_32(kel_hal* kh) { return (uint32_t)get_tsf2_64(kh); }

// TSF 1 draws on timers 8 to 15 and any other value on 0 to 7. The lowest unused one is marked and
// returned; a failure is (uint32_t)-1.
uint32_t alloc_generic_timer(kel_hal* kh, uint32_t tsf)
{
    HalState& s = hal_state(kh);
    rec(kh, "alloc_generic_timer", tsf);
    // A negative answer forces a failure and marks no timer as used. Zero or more just lets the
    // search run; the number itself is not returned.
    if (s.gt_alloc_answer < 0)
        return (uint32_t)s.gt_alloc_answer;
    if (tsf == 1 && !hal_chip(kh).tsf2_timers)
        return (uint32_t)-1;
    // With gt_used at 0x0103, TSF 0 gets timer 2 and TSF 1 gets timer 9.
    uint32_t first = tsf == 1 ? 8 : 0;
    for (uint32_t i = first; i < first + 8; i++)
        if (!(s.gt_used & (1u << i))) {
            s.gt_used |= (uint16_t)(1u << i);
            return i;
        }
    return (uint32_t)-1;
}

// Clears only the used bit. The running bit and the programmed times stay until stop_generic_timer
// or a new start changes them.
void free_generic_timer(kel_hal* kh, uint32_t timer)
{
    rec(kh, "free_generic_timer", timer);
    hal_state(kh).gt_used &= (uint16_t)~(1u << timer);
}

void start_generic_timer(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period)
{
    rec(kh, "start_generic_timer", timer, next, period);
    HalState& s = hal_state(kh);
    s.gt_running |= (uint16_t)(1u << timer);
    s.gt_next[timer & 15] = next;
    s.gt_period[timer & 15] = period;
}

// gt_next and gt_period are kept, so a test can still see what the timer was last started with.
void stop_generic_timer(kel_hal* kh, uint32_t timer)
{
    rec(kh, "stop_generic_timer", timer);
    hal_state(kh).gt_running &= (uint16_t)~(1u << timer);
}

// Reading clears both masks, so each set of pending bits is delivered once.
void get_gen_timer_interrupts(kel_hal* kh, uint32_t* trigger, uint32_t* thresh)
{
    HalState& s = hal_state(kh);
    *trigger = s.gt_trigger;
    *thresh = s.gt_thresh;
    s.gt_trigger = s.gt_thresh = 0;
}

void beacon_init(kel_hal* kh, uint32_t next, uint32_t period, uint32_t opmode)
{
    rec(kh, "beacon_init", next, period, opmode);
}

// Stores a snapshot of the first 36 bytes per call, so bs must be readable that far. Later changes
// to the caller's structure do not affect it.
void set_sta_beacon_timers(kel_hal* kh, const kel_hal_beacon_state* bs)
{
    rec(kh, "set_sta_beacon_timers");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bs);
    hal_state(kh).sta_beacon_timers.emplace_back(p, p + 36);
}

// The three percentages are written even when the answer is false, so a caller that ignores the
// result still sees them.
bool mib_cycle_counts_pct(kel_hal* kh, uint32_t* rx_clear, uint32_t* rx_frame, uint32_t* tx_frame)
{
    const HalState& s = hal_state(kh);
    *rx_clear = s.rx_clear_pct;
    *rx_frame = s.rx_frame_pct;
    *tx_frame = s.tx_frame_pct;
    return s.mib_pct_ok;
}

void set_immunity(kel_hal* kh, bool on) { rec(kh, "set_immunity", on); }
bool detect_bb_hang(kel_hal* kh)
{
    rec(kh, "detect_bb_hang");
    return hal_state(kh).bb_hang;
}
bool detect_mac_hang(kel_hal* kh)
{
    rec(kh, "detect_mac_hang");
    return hal_state(kh).mac_hang;
}
void dma_reg_dump(kel_hal* kh) { rec(kh, "dma_reg_dump"); }

void set_paprd_tx_desc(kel_hal* kh, void*, uint32_t chain) { rec(kh, "set_paprd_tx_desc", chain); }
int32_t paprd_init_table(kel_hal* kh, const kel_channel* chan)
{
    rec(kh, "paprd_init_table", chan ? chan->channel : 0);
    return hal_state(kh).paprd_init_answer;
}
int32_t paprd_setup_gain_table(kel_hal* kh, uint32_t chain)
{
    rec(kh, "paprd_setup_gain_table", chain);
    return 0;
}
// Answers are used up in order, and an empty queue answers 0. With only 1 queued, the first call
// returns 1 and later ones 0.
int32_t paprd_create_curve(kel_hal* kh, const kel_channel*, uint32_t chain)
{
    rec(kh, "paprd_create_curve", chain);
    auto& q = hal_state(kh).paprd_curve_answers;
    if (q.empty())
        return 0;
    int32_t r = q.front();
    q.pop_front();
    return r;
}
// Leaves no record, so repeated polling does not fill the call log.
uint32_t paprd_is_done(kel_hal* kh) { return hal_state(kh).paprd_done_answer; }
void enable_paprd(kel_hal* kh, uint32_t enable, const kel_channel*) { rec(kh, "enable_paprd", enable); }
void populate_paprd_single_table(kel_hal* kh, const kel_channel*, uint32_t chain)
{
    rec(kh, "populate_paprd_single_table", chain);
}
uint32_t paprd_thermal_send(kel_hal* kh) { return hal_state(kh).paprd_thermal_answer; }
void paprd_force_agc_clr(kel_hal* kh, uint32_t opt) { rec(kh, "paprd_force_agc_clr", opt); }
void reset_hw_beacon_proc_crc(kel_hal* kh) { rec(kh, "reset_hw_beacon_proc_crc"); }
uint32_t get_hw_beacon_rssi(kel_hal* kh) { return hal_state(kh).hw_beacon_rssi; }
void reset_hw_beacon_rssi(kel_hal* kh) { rec(kh, "reset_hw_beacon_rssi"); }
void hwgreentx_set_pal_spare(kel_hal* kh, uint32_t value) { rec(kh, "hwgreentx_set_pal_spare", value); }

}  // namespace

// The reading without the injected failures, which get_tsf64 adds on top.
uint64_t hal_tsf64(kel_hal* kh) { return hal_chip(kh).tsf64 + elapsed(kh); }

// Moves both TSFs by the same difference, which keeps the distance between them. With a base of
// 1000 and 500 elapsed, now is 1500; setting 2000 adds 500 to each base, and the TSF reads 1500 +
// 500 = 2000. Unsigned wraparound makes a step backwards work too.
void hal_set_tsf(kel_hal* kh, uint64_t value)
{
    HalChip& c = hal_chip(kh);
    // Taken from hal_tsf64 rather than get_tsf64, because an injected 0xDEADBEEF half would spoil
    // the difference.
    uint64_t now = hal_tsf64(kh);
    c.tsf2_64 += value - now;
    c.tsf64 += value - now;
}

void install_timer_beacon_slots(kel_hal* kh)
{
    // Starts the elapsed time at zero, so the first readings match the table's values. Installing
    // again restarts it, and a TSF that follows the clock drops back to its base.
    hal_state(kh).tsf_epoch_us = plat::now_us();
    kh->kh_get_tsf64 = get_tsf64;
    kh->kh_get_tsf32 = get_tsf32;
    kh->kh_get_tsf2_64 = get_tsf2_64;
    kh->kh_get_tsf2_32 = get_tsf2_32;
    kh->kh_alloc_generic_timer = alloc_generic_timer;
    kh->kh_free_generic_timer = free_generic_timer;
    kh->kh_start_generic_timer = start_generic_timer;
    kh->kh_stop_generic_timer = stop_generic_timer;
    kh->kh_get_gen_timer_interrupts = get_gen_timer_interrupts;
    kh->kh_beacon_init = beacon_init;
    kh->kh_set_sta_beacon_timers = set_sta_beacon_timers;
    kh->kh_get_mib_cycle_counts_pct = mib_cycle_counts_pct;
    kh->kh_set_immunity = set_immunity;
    kh->kh_detect_bb_hang = detect_bb_hang;
    kh->kh_detect_mac_hang = detect_mac_hang;
    kh->kh_dma_reg_dump = dma_reg_dump;
    kh->kh_set_paprd_tx_desc = set_paprd_tx_desc;
    kh->kh_paprd_init_table = paprd_init_table;
    kh->kh_paprd_setup_gain_table = paprd_setup_gain_table;
    kh->kh_paprd_create_curve = paprd_create_curve;
    kh->kh_paprd_is_done = paprd_is_done;
    kh->kh_enable_paprd = enable_paprd;
    kh->kh_populate_paprd_single_table = populate_paprd_single_table;
    kh->kh_paprd_thermal_send = paprd_thermal_send;
    kh->kh_paprd_force_agc_clr = paprd_force_agc_clr;
    kh->kh_hwgreentx_set_pal_spare = hwgreentx_set_pal_spare;
    kh->kh_reset_hw_beacon_proc_crc = reset_hw_beacon_proc_crc;
    kh->kh_get_hw_beacon_rssi = get_hw_beacon_rssi;
    kh->kh_reset_hw_beacon_rssi = reset_hw_beacon_rssi;
}

}  // namespace kel_fake
