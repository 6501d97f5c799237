// Generic hardware timers: a hardware index per timer, start and stop
// through the hardware layer, the timer interrupt dispatched to per-timer
// callbacks, the TSF-jump notice and the re-programming after a reset.
#include "lmac/kel_gen_timer.h"

#include "lmac/kel_dev_core.h"

namespace {

// The 32 five-bit windows at the top of this constant, shifted left by 0 to 31, are all different,
// so the top five bits of a product with a single set bit identify that bit. kel_gen_timer_attach
// and kel_gen_timer_lowest_bit must use the same constant.
constexpr uint32_t kDeBruijn = 0x077CB531u;
constexpr uint32_t kStopped = 0xFFFFFFFFu;
constexpr uint32_t kTsfAdjustTimer = 7;   // the timer the protocol layer's overdue check stands for

kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

// Memory is taken before the hardware index, so an allocation failure leaves no index to hand
// back, and an index failure frees the record again. The timer is only set up here; nothing runs
// until kel_gen_timer_start.
kel_gen_timer* alloc_one(kel_dev* sc, uint32_t tsf_id, kel_gen_timer_fn trigger, kel_gen_timer_fn overflow,
                         kel_gen_timer_fn tsf_changed, void* arg)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    kel_gen_timer* timer = (kel_gen_timer*)OS_MALLOC(mem_of(sc), sizeof(kel_gen_timer), kdl_os_mem_zero_cb);
    if (!timer) {
        kel_assert_noop("%s: can't alloc timer object\n", __func__);
        return nullptr;
    }
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&gt->gt_hw_lock);
    // The signed cast makes a return value with its top bit set negative, so the one range check
    // below rejects it along with indexes past the table.
    int32_t index = (int32_t)kh->kh_alloc_generic_timer(kh, tsf_id);
    os_spin_unlock(&gt->gt_hw_lock);
    if (index < 0 || index >= (int32_t)KEL_NUM_GEN_TIMERS) {
        kel_assert_noop("%s: no hardware generic timer slot available\n", __func__);
        OS_FREE(mem_of(sc), timer);
        return nullptr;
    }
    timer->index = index;
    timer->trigger = trigger;
    timer->overflow = overflow;
    timer->tsf_changed = tsf_changed;
    timer->arg = arg;
    timer->tsf_id = (int32_t)tsf_id;
    timer->active = 0;
    timer->next = kStopped;
    timer->period = kStopped;
    // The record goes into the table last, with every field filled in, because the interrupt path
    // may pick it up as soon as the lock is released.
    kdl_os_spin_lock(&gt->gt_table_lock);
    gt->gt_timers[index] = timer;
    os_spin_unlock(&gt->gt_table_lock);
    return timer;
}

// Calls fn of every timer whose bit is set, lowest first; the table lock is
// held between calls and released around each one.
void dispatch(kel_gen_timer_table* gt, uint32_t mask, bool overflow)
{
    while (mask) {
        // The caller enters with the table lock held and gets it back held. The slot is looked up
        // afresh for each bit because a callback may have freed or allocated timers while the lock
        // was released.
        uint32_t index = kel_gen_timer_lowest_bit(gt->gt_lsb_index, mask);
        // Clears the lowest set bit, so the loop ends after one pass per set bit: 0x0A & 0x09
        // leaves 0x08.
        mask &= mask - 1;
        kel_gen_timer* timer = gt->gt_timers[index];
        if (!timer)
            continue;
        // Callback and argument are copied under the lock, and the record is not touched after the
        // release. A callback can therefore free its own timer, which itself takes the table lock.
        kel_gen_timer_fn fn = overflow ? timer->overflow : timer->trigger;
        void* arg = timer->arg;
        os_spin_unlock(&gt->gt_table_lock);
        if (fn)
            fn(arg);
        kdl_os_spin_lock(&gt->gt_table_lock);
    }
}

}  // namespace

uint32_t kel_gen_timer_lowest_bit(const uint8_t* table, uint32_t mask)
{
    // Keeps only the lowest set bit. For mask 0x0C, b is 4, the product is 0x1DF2D4C4, its top
    // five bits are 3, and table[3] holds 2. A zero mask would also give 0, like bit 0, so callers
    // must test for it first, as dispatch does.
    uint32_t b = mask & (0u - mask);
    return table[(uint32_t)(b * kDeBruijn) >> 27];
}

int kel_gen_timer_attach(kel_dev* sc)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    for (kel_gen_timer*& t : gt->gt_timers)
        t = nullptr;
    gt->gt_active_mask = 0;
    kdl_os_spin_lock_init(&gt->gt_table_lock);
    kdl_os_spin_lock_init(&gt->gt_hw_lock);
    // Slot (constant << i) >> 27 receives i, the inverse of the lookup in
    // kel_gen_timer_lowest_bit. The table must be complete before the first dispatch.
    for (uint32_t i = 0; i < 32; i++)
        gt->gt_lsb_index[(uint32_t)(kDeBruijn << i) >> 27] = (uint8_t)i;
    sc->sc_gen_timer_poll_limit = sc->sc_config.gen_timer_poll_limit;
    return 0;
}

// Only the locks go away here; timer records are not freed. Owners must free their timers earlier,
// because kel_gen_timer_free takes both locks.
void kel_gen_timer_detach(kel_dev* sc)
{
    kdl_os_spin_lock_destroy(&sc->sc_gen_timers.gt_table_lock);
    kdl_os_spin_lock_destroy(&sc->sc_gen_timers.gt_hw_lock);
}

kel_gen_timer* kel_gen_timer_alloc(kel_dev* sc, uint32_t tsf, kel_gen_timer_fn trigger, kel_gen_timer_fn overflow,
                                   kel_gen_timer_fn tsf_changed, void* arg)
{
    if (tsf == KEL_GEN_TIMER_TSF2_OR_TSF) {
        // Any failure on TSF2 leads to a second try on the main TSF. The clock actually obtained
        // is kept in tsf_id, so callers should read time through kel_gen_timer_read_tsf instead of
        // assuming one.
        if (kel_gen_timer* timer = alloc_one(sc, KEL_GEN_TIMER_TSF2, trigger, overflow, tsf_changed, arg))
            return timer;
        tsf = KEL_GEN_TIMER_TSF;
    }
    return alloc_one(sc, tsf, trigger, overflow, tsf_changed, arg);
}

void kel_gen_timer_free(kel_dev* sc, kel_gen_timer* timer)
{
    if (!timer)
        return;
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    uint16_t bit = (uint16_t)(1u << timer->index);
    // On an invalid device the hardware layer is not called; only the software mask and table are
    // updated.
    if (!(kel_dev_flags(sc) & KEL_F_INVALID)) {
        kel_hal* kh = sc->sc_hal;
        kdl_os_spin_lock(&gt->gt_hw_lock);
        if (gt->gt_active_mask & bit) {
            kel_assert_noop("%s: timer %d is not stopped!\n", __func__, timer->index);
            // Stopped before the index goes back, so a later owner of the
            // index sees no expiry of this one.
            kh->kh_stop_generic_timer(kh, (uint32_t)timer->index);
        }
        gt->gt_active_mask &= (uint16_t)~bit;
        kh->kh_free_generic_timer(kh, (uint32_t)timer->index);
        os_spin_unlock(&gt->gt_hw_lock);
    } else {
        kdl_os_spin_lock(&gt->gt_hw_lock);
        gt->gt_active_mask &= (uint16_t)~bit;
        os_spin_unlock(&gt->gt_hw_lock);
    }
    kdl_os_spin_lock(&gt->gt_table_lock);
    // The index was given back above, so another allocation may already have put its own timer in
    // this slot. The comparison keeps that newer entry.
    if (gt->gt_timers[timer->index] == timer)
        gt->gt_timers[timer->index] = nullptr;
    os_spin_unlock(&gt->gt_table_lock);
    OS_FREE(mem_of(sc), timer);
}

void kel_gen_timer_start(kel_dev* sc, kel_gen_timer* timer, uint32_t next, uint32_t period)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    uint16_t bit = (uint16_t)(1u << timer->index);
    kdl_os_spin_lock(&gt->gt_hw_lock);
    gt->gt_active_mask |= bit;
    os_spin_unlock(&gt->gt_hw_lock);
    // The replacement, 134217726 us or about 134 seconds, is also what gets stored, so a
    // re-programming after a reset uses the same period.
    if (period == 0)
        period = KEL_GEN_TIMER_DEFAULT_PERIOD;
    timer->next = next;
    timer->period = period;
    timer->active = 1;
    kel_hal* kh = sc->sc_hal;
    // The chip is kept awake around the register access; each wakeup needs its matching restore.
    kel_ps_wakeup(sc);
    kdl_os_spin_lock(&gt->gt_hw_lock);
    kh->kh_start_generic_timer(kh, (uint32_t)timer->index, next, period);
    gt->gt_active_mask |= bit;
    os_spin_unlock(&gt->gt_hw_lock);
    kel_ps_restore(sc);
}

void kel_gen_timer_stop(kel_dev* sc, kel_gen_timer* timer)
{
    // Stopping a null or already stopped timer does nothing, so repeated stops are harmless to the
    // mask and the power-save count.
    if (!timer || !timer->active)
        return;
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kdl_os_spin_lock(&gt->gt_hw_lock);
    kh->kh_stop_generic_timer(kh, (uint32_t)timer->index);
    // The bit is cleared in the same locked section as the hardware stop. The interrupt path reads
    // the mask after the pending causes, so an expiry it read before this stop is dropped if the
    // mask is already clear.
    gt->gt_active_mask &= (uint16_t)~(1u << timer->index);
    os_spin_unlock(&gt->gt_hw_lock);
    kel_ps_restore(sc);
    timer->active = 0;
    timer->next = kStopped;
    timer->period = kStopped;
}

uint32_t kel_gen_timer_read_tsf(kel_dev* sc, kel_gen_timer* timer)
{
    kel_hal* kh = sc->sc_hal;
    return timer->tsf_id == (int32_t)KEL_GEN_TIMER_TSF2 ? kh->kh_get_tsf2_32(kh) : kh->kh_get_tsf32(kh);
}

void kel_gen_timer_isr(kel_dev* sc)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    kel_hal* kh = sc->sc_hal;
    uint32_t trigger = 0, thresh = 0;
    kel_ps_wakeup(sc);
    kh->kh_get_gen_timer_interrupts(kh, &trigger, &thresh);
    kel_ps_restore(sc);
    // Start and stop change the mask under the hardware lock from PASSIVE.
    kdl_os_spin_lock(&gt->gt_hw_lock);
    const uint32_t active = gt->gt_active_mask;
    os_spin_unlock(&gt->gt_hw_lock);
    thresh &= active;
    // A timer reporting both conditions gets only its overflow callback. With active 0x8C, thresh
    // 0x08 and trigger 0x8C, trigger becomes 0x84.
    trigger &= active & ~thresh;
    // When timer 7 has no trigger of its own, the protocol layer may report it overdue, and its
    // trigger callback runs without a hardware expiry. The bit bypasses the active mask; dispatch
    // skips it if the slot is empty.
    if (!(trigger & (1u << kTsfAdjustTimer)) && sc->sc_ieee_ops && sc->sc_ieee_ops->gen_timer_tsf_adjust) {
        uint32_t lo = 0, hi = 0;
        if (sc->sc_ieee_ops->gen_timer_tsf_adjust(sc->sc_ieee, &lo, &hi))
            trigger |= 1u << kTsfAdjustTimer;
    }
    kdl_os_spin_lock(&gt->gt_table_lock);
    dispatch(gt, thresh, true);
    dispatch(gt, trigger, false);
    os_spin_unlock(&gt->gt_table_lock);
}

void kel_gen_timer_tsf_changed(kel_dev* sc)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    kdl_os_spin_lock(&gt->gt_table_lock);
    for (uint32_t i = 0; i < KEL_NUM_GEN_TIMERS; i++) {
        kel_gen_timer* timer = gt->gt_timers[i];
        if (!timer || !timer->tsf_changed)
            continue;
        kel_gen_timer_fn fn = timer->tsf_changed;
        void* arg = timer->arg;
        os_spin_unlock(&gt->gt_table_lock);
        fn(arg);
        kdl_os_spin_lock(&gt->gt_table_lock);
    }
    os_spin_unlock(&gt->gt_table_lock);
}

void kel_gen_timer_rearm(kel_dev* sc)
{
    kel_gen_timer_table* gt = &sc->sc_gen_timers;
    kel_hal* kh = sc->sc_hal;
    kdl_os_spin_lock(&gt->gt_table_lock);
    for (uint32_t i = 0; i < KEL_NUM_GEN_TIMERS; i++) {
        kel_gen_timer* timer = gt->gt_timers[i];
        if (!timer || timer->active != 1)
            continue;
        // The hardware lock nests inside the table lock here, the only place that holds both. New
        // code must not take them in the opposite order, or two processors could deadlock.
        kdl_os_spin_lock(&gt->gt_hw_lock);
        // Programs the values saved by kel_gen_timer_start, including a substituted default
        // period.
        kh->kh_start_generic_timer(kh, i, timer->next, timer->period);
        gt->gt_active_mask |= (uint16_t)(1u << i);
        os_spin_unlock(&gt->gt_hw_lock);
    }
    os_spin_unlock(&gt->gt_table_lock);
}
