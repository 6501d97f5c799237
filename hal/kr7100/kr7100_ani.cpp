// kr7100 adaptive noise immunity: per-channel states, false-detection rates
// against the time the receiver listened, and the five knobs (noise
// immunity, spur immunity, OFDM weak-signal detection, CCK weak-signal
// threshold, firstep) moved up on errors and down on quiet air.
#include <cstring>

#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/mp_services.h"

namespace {

constexpr uint32_t REG_MIBC = 0x0040;
constexpr uint32_t REG_FILT_OFDM = 0x8124;
constexpr uint32_t REG_FILT_CCK = 0x8128;
// Counter 1 goes with mask 1 and the OFDM errors, counter 2 with mask 2 and the CCK errors. The
// code below relies on that pairing each time it loads a base or reads a count.
constexpr uint32_t REG_PHYCNT1 = 0x812C;
constexpr uint32_t REG_PHYCNTMASK1 = 0x8130;
constexpr uint32_t REG_PHYCNT2 = 0x8134;
constexpr uint32_t REG_PHYCNTMASK2 = 0x8138;
constexpr uint32_t REG_TFCNT = 0x80EC;
constexpr uint32_t REG_RFCNT = 0x80F0;
constexpr uint32_t REG_CCCNT = 0x80F8;
// Each mask is the bit numbered by the phy error code it selects: 1 << 17 is 0x20000 and 1 << 25
// is 0x2000000. The masks and the PHYERR codes below must change together, or the hardware and
// software counts would cover different errors.
constexpr uint32_t MASK_OFDM = 0x20000;
constexpr uint32_t MASK_CCK = 0x2000000;
// Both bits set is 12582912. A counter preloaded with this value minus the trigger reaches it
// after exactly that many errors: a trigger of 500 gives the base 0xBFFE0C, a trigger of 200 gives
// 0xBFFF38.
constexpr uint32_t COUNTER_MAX = 0xC00000;   // the counters interrupt at bits 22-23
// Set on chips without hardware phy counters, so that errored frames reach the receive path and
// kr7100AniCountPhyError; cleared where the hardware counts.
constexpr uint32_t RX_FILTER_PHYERR = 1u << 8;
constexpr uint32_t CLOCKS_PER_MS = 44000;
constexpr uint8_t PHYERR_OFDM_TIMING = 17;
constexpr uint8_t PHYERR_CCK_TIMING = 25;

constexpr uint32_t ANI_ACTIVE = 1;

/* Defaults of the settings the configuration block does not carry. */
constexpr uint32_t OFDM_TRIG_HIGH = 500, OFDM_TRIG_LOW = 200, CCK_TRIG_HIGH = 200, CCK_TRIG_LOW = 100;
constexpr uint32_t RSSI_THR_HIGH = 40, RSSI_THR_LOW = 7;
// Limits the stepwise raise. kr7100AniControl itself accepts levels up to 7, and a reset without
// restore uses 7.
constexpr uint8_t MAX_SPUR_LEVEL = 2;

kel_hal_kr7100* kr(kel_hal* kh) { return kr7100_from_hal(kh); }

/* The interrupt routine's MIB path changes the noise-immunity state at the
   device level, holding the interrupt's lock; the calibration's poll, the
   receive path's error count and the resets change it at DISPATCH and
   below, so they run under that lock too (directly when no interrupt is
   connected yet, or from the interrupt routine itself). */
struct AniStep {
    kel_hal* kh;
    void (*run)(kel_hal* kh, void* arg);
    void* arg;
};

// Runs with the interrupt's spin lock held at the device's IRQL, so the routines passed through it
// must not wait or touch pageable memory.
BOOLEAN ani_step_sync(NDIS_HANDLE record)
{
    auto* s = (AniStep*)record;
    s->run(s->kh, s->arg);
    return TRUE;
}

void with_interrupt_held(kel_hal* kh, void (*run)(kel_hal*, void*), void* arg)
{
    NDIS_HANDLE intr = nullptr;
    // Above DISPATCH_LEVEL the caller is taken to be the interrupt routine, which already holds
    // the lock. Spin locks are not recursive, so asking for it again there would deadlock; the
    // null handle leads to the direct call instead.
    if (kh->kh_osdev && get_current_irql() <= DISPATCH_LEVEL)
        intr = MpGetInterruptHandle(((HW_BUS_INFO*)kh->kh_osdev)->Adapter);
    if (!intr) {
        run(kh, arg);
        return;
    }
    // The record can live on the stack because the synchronize call returns only after the
    // callback has run. The same holds for the arguments whose addresses the wrappers pass in.
    AniStep s = {kh, run, arg};
    NdisMSynchronizeWithInterruptEx(intr, 0, ani_step_sync, &s);
}

void set_field(kel_hal* kh, uint32_t reg, uint32_t first, uint32_t width, uint32_t value)
{
    // The value is cut to the field's width, which is how negative levels are stored in two's
    // complement: -55 in 8 bits becomes 0xC9. The other bits are kept because fields share
    // registers; 0x9858 holds firstep in bits 12-17 and a noise value in bits 18-25. The width
    // must stay below 32.
    const uint32_t mask = ((1u << width) - 1) << first;
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~mask) | ((value << first) & mask));
}

// Tells only whether the feature is switched on. It does not promise a current channel state, so
// kh_aniCurState needs its own check.
bool active(kel_hal* kh) { return kr(kh)->kh_aniFlags & ANI_ACTIVE; }

int32_t beacon_rssi(const kel_hal_ani_state* st)
{
    // The average is kept in 1/128 steps and rounded to the nearest whole number: 2624 is 20.5 and
    // gives 21, while 2623 gives 20.
    const int32_t a = st->avg_beacon_rssi;
    return a / 128 + (a % 128 >= 64 ? 1 : 0);
}

bool is_11b_or_11g(kel_hal* kh)
{
    const kel_hal_chan_entry* c = kh->kh_curchan;
    // Without a current channel the answer is no, so the low-RSSI branches that ask leave the
    // knobs as they are.
    if (!c)
        return false;
    const uint32_t m = kel_hal_chan_to_mode_index(kh, c);
    return m == 2 || m == 3;
}

void count(bool up, uint32_t& raised, uint32_t& lowered)
{
    // Callers come here only when a level really changes, so the statistics count transitions and
    // not register writes.
    if (up)
        raised++;
    else
        lowered++;
}

bool out_of_range(kel_hal* kh, int32_t level, uint32_t max)
{
    // max is the number of levels, one more than the highest accepted: noise level 5 prints "5 >
    // 5". A negative level prints as a large unsigned number. The fixed false lets the caller
    // return this call directly.
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: level out of range (%u > %u)\n", "kr7100AniControl", (uint32_t)level,
                        max);
    return false;
}

/* Both hardware counters against their bases: the increase goes to the
   statistics. */
void errors_from_counters(kel_hal* kh, kel_hal_ani_state* st, uint32_t c1, uint32_t c2)
{
    kel_hal_ani_stats& s = kr(kh)->kh_aniStats;
    // Errors since the last restart are the counter minus its base; a counter at or below the base
    // counts as 0, so the unsigned subtraction cannot wrap. With base 12582412 and a reading of
    // 12582532 the total is 120.
    const uint32_t ofdm = c1 > st->ofdm_base ? c1 - st->ofdm_base : 0;
    const uint32_t cck = c2 > st->cck_base ? c2 - st->cck_base : 0;
    // Only the part not yet seen goes to the statistics: a total of 120 after an earlier 80 adds
    // 40. Without this, each poll within one window would add the same errors again.
    if (ofdm > st->ofdm_errors)
        s.ofdm_phy_errors += ofdm - st->ofdm_errors;
    if (cck > st->cck_errors)
        s.cck_phy_errors += cck - st->cck_errors;
    st->ofdm_errors = ofdm;
    st->cck_errors = cck;
}

/* Either raise starts with the noise level while it is below 4. */
bool raise_noise(kel_hal* kh, const kel_hal_ani_state* st)
{
    if (st->noise_level >= 4)
        return false;
    // Returning true tells the caller that this trigger has had its step, so other knobs are
    // touched only once the noise level stands at 4.
    kr7100AniControl(kh, HAL_ANI_NOISE_LEVEL, st->noise_level + 1);
    return true;
}

}  // namespace

void kr7100AniInitLevelTables(kel_hal* kh)
{
    // One row per register field, one column per noise level. Columns 0 to 3 are equal in each
    // row, so the fields change only between levels 3 and 4; the steps below that move the stored
    // level and the statistics. The tables must be loaded before the first noise level command.
    static const int32_t tables[KR7100_ANI_TABLES][KR7100_ANI_LEVELS] = {
        {-55, -55, -55, -55, -62},
        {-14, -14, -14, -14, -12},
        {-64, -64, -64, -64, -70},
        {-78, -78, -78, -78, -80},
    };
    std::memcpy(kr(kh)->kh_aniLevelTables, tables, sizeof tables);
}

void kr7100AniDefaultConfig(kel_hal* kh)
{
    // Has to run before kr7100AniAttach, which copies these values into each channel state.
    // Changing the configuration afterwards does not reach states already filled.
    kel_hal_ani_config& c = kr(kh)->kh_aniConfig;
    c.ofdm_trig_high = OFDM_TRIG_HIGH;
    c.ofdm_trig_low = OFDM_TRIG_LOW;
    c.cck_trig_high = CCK_TRIG_HIGH;
    c.cck_trig_low = CCK_TRIG_LOW;
    c.enable = kh->kh_config.kc_common.kc_ani_enable;
    c.noise_level = 0;
    c.ofdm_weak_enable = 1;
    c.cck_weak_level = 0;
    c.max_spur_level = MAX_SPUR_LEVEL;
    c.firstep_level = 0;
    c.rssi_thr_high = RSSI_THR_HIGH;
    c.rssi_thr_low = RSSI_THR_LOW;
}

void kr7100MibCountersOn(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "Enable mib counters\n");
    // The MAC statistics are brought up to date before any counter register is touched, and the
    // masks that pick the phy errors are written last.
    kr7100UpdateMibMacStats(kh);
    KH_REG_WRITE(kh, REG_FILT_OFDM, 0);
    KH_REG_WRITE(kh, REG_FILT_CCK, 0);
    KH_REG_WRITE(kh, REG_MIBC, 0);
    KH_REG_WRITE(kh, REG_PHYCNTMASK1, MASK_OFDM);
    KH_REG_WRITE(kh, REG_PHYCNTMASK2, MASK_CCK);
}

void kr7100MibCountersOff(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "Disabling MIB counters\n");
    KH_REG_WRITE(kh, REG_MIBC, 2);
    // Sits between the two MIBC writes on purpose: the statistics are collected after the first
    // has taken effect and before the second changes the counters' control again.
    kr7100UpdateMibMacStats(kh);
    KH_REG_WRITE(kh, REG_MIBC, 4);
    KH_REG_WRITE(kh, REG_FILT_OFDM, 0);
    KH_REG_WRITE(kh, REG_FILT_CCK, 0);
}

void kr7100AniAttach(kel_hal* kh)
{
    kel_hal_kr7100* k = kr(kh);
    const kel_hal_ani_config& c = k->kh_aniConfig;
    // Chooses how errors are counted from here on. Revision 5.9 and versions above 5 use the two
    // hardware counters and their interrupt; 5.8, for example, relies on the receive path
    // reporting each error.
    k->kh_hasPhyCounters = kh->kh_mac_version > 5 || (kh->kh_mac_version == 5 && kh->kh_mac_rev == 9);
    // Clearing also marks the states as free, since channel 0 means unused in
    // kr7100AniFindChannelState.
    std::memset(k->kh_aniStates, 0, sizeof k->kh_aniStates);
    for (kel_hal_ani_state& st : k->kh_aniStates) {
        st.max_spur_level = c.max_spur_level;
        st.noise_level = c.noise_level;
        st.spur_level = c.max_spur_level;
        st.firstep_level = c.firstep_level;
        // The polarity turns around here: the configuration says whether detection is enabled, the
        // state says whether it is off.
        st.ofdm_weak_off = !c.ofdm_weak_enable;
        st.cck_weak_thresh = c.cck_weak_level;
        st.ofdm_trig_high = c.ofdm_trig_high;
        st.ofdm_trig_low = c.ofdm_trig_low;
        st.cck_trig_high = c.cck_trig_high;
        st.cck_trig_low = c.cck_trig_low;
        st.rssi_thr_high = c.rssi_thr_high;
        st.rssi_thr_low = c.rssi_thr_low;
    }
    if (k->kh_hasPhyCounters) {
        const uint32_t ofdm_base = COUNTER_MAX - OFDM_TRIG_HIGH, cck_base = COUNTER_MAX - CCK_TRIG_HIGH;
        for (kel_hal_ani_state& st : k->kh_aniStates) {
            st.ofdm_base = ofdm_base;
            st.cck_base = cck_base;
        }
        kel_hal_debug_print(kh, KH_DBG_ANI, "Setting OfdmErrBase = 0x%08x\n", ofdm_base);
        kel_hal_debug_print(kh, KH_DBG_ANI, "Setting cckErrBase = 0x%08x\n", cck_base);
        // The bases go in before the masks are written in kr7100MibCountersOn, so counting starts
        // from the base.
        KH_REG_WRITE(kh, REG_PHYCNT1, ofdm_base);
        KH_REG_WRITE(kh, REG_PHYCNT2, cck_base);
        kr7100MibCountersOn(kh);
    }
    // In milliseconds of listening time: the poll decides nothing until more than 100 ms have
    // gathered, and treats more than five periods, 500 ms, as a full window.
    k->kh_aniPeriod = 100;
    // No channel is current until the first kr7100AniReset with a channel set. Until then
    // kr7100AniControl returns false, and the poll, the error count and the MIB interrupt leave
    // the levels alone.
    k->kh_aniCurState = nullptr;
    if (c.enable)
        k->kh_aniFlags |= ANI_ACTIVE;
    else
        k->kh_aniFlags &= ~ANI_ACTIVE;
}

void kr7100AniDetach(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "Detaching Ani\n");
    if (kr(kh)->kh_hasPhyCounters) {
        // Counting is turned off before the counters are zeroed. Chips without the hardware
        // counters have nothing to undo here.
        kr7100MibCountersOff(kh);
        KH_REG_WRITE(kh, REG_PHYCNT1, 0);
        KH_REG_WRITE(kh, REG_PHYCNT2, 0);
    }
}

uint32_t kr7100AniFindChannelState(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    kel_hal_kr7100* k = kr(kh);
    // Only the channel number is compared; the flags are stored but do not tell states apart, so
    // one number used with different flags shares its levels.
    for (uint32_t i = 0; i < KR7100_ANI_STATES; i++)
        if (k->kh_aniStates[i].channel == chan->channel)
            return i;
    for (uint32_t i = 0; i < KR7100_ANI_STATES; i++) {
        kel_hal_ani_state& st = k->kh_aniStates[i];
        if (st.channel == 0) {
            // A claimed state is not released again, so a channel finds its learned levels when
            // the radio returns to it.
            st.channel = chan->channel;
            st.channel_flags = chan->channel_flags;
            st.priv_flags = chan->priv_flags;
            return i;
        }
    }
    kel_hal_debug_print(kh, KH_DBG_ANI, "No more channel states left. Using channel 0\n");
    // Once the table is full, further channels share state 0 and its levels. The state keeps the
    // number of the channel that claimed it.
    return 0;
}

bool kr7100AniControl(kel_hal* kh, uint32_t cmd, int32_t value)
{
    kel_hal_kr7100* k = kr(kh);
    kel_hal_ani_state* st = k->kh_aniCurState;
    kel_hal_ani_stats& s = k->kh_aniStats;
    // Each knob command needs a current state, because the new level is recorded there next to the
    // register write.
    if (!st)
        return false;
    switch (cmd) {
    case HAL_ANI_NOP:
        return true;
    case HAL_ANI_NOISE_LEVEL: {
        if (value < 0 || value > 4)
            return out_of_range(kh, value, 5);
        const int32_t(&t)[KR7100_ANI_TABLES][KR7100_ANI_LEVELS] = k->kh_aniLevelTables;
        // The fields are written even if the level equals the stored one. ani_reset depends on
        // this: it passes the stored levels back in to load them into the registers, and skipping
        // equal values would leave the hardware unchanged.
        set_field(kh, 0x9850, 20, 8, (uint32_t)t[0][value]);
        set_field(kh, 0x985C, 15, 7, (uint32_t)t[1][value]);
        set_field(kh, 0x985C, 7, 8, (uint32_t)t[2][value]);
        set_field(kh, 0x9858, 18, 8, (uint32_t)t[3][value]);
        if (value != st->noise_level)
            count(value > st->noise_level, s.noise_raised, s.noise_lowered);
        st->noise_level = (uint8_t)value;
        return true;
    }
    case HAL_ANI_OFDM_WEAK_SIGNAL: {
        // Index 0 is detection off, where each threshold takes the largest value its field can
        // hold: 127 in 7 bits, 63 in 6, 31 in 5. Index 1 holds the working thresholds, and bit 0
        // of 0x986C switches detection itself.
        const uint32_t i = value != 0;
        static const uint32_t m1[2] = {127, 50}, m2[2] = {127, 40}, m1x[2] = {127, 77}, m2x[2] = {127, 64},
                              m1xmin[2] = {31, 16}, m2min[2] = {63, 48};
        set_field(kh, 0x986C, 14, 7, m1[i]);
        set_field(kh, 0x986C, 21, 7, m2[i]);
        set_field(kh, 0x9868, 17, 7, m1x[i]);
        set_field(kh, 0x9868, 24, 7, m2x[i]);
        set_field(kh, 0x9868, 0, 5, m1xmin[i]);
        set_field(kh, 0x986C, 8, 6, m2min[i]);
        set_field(kh, 0x986C, 0, 1, i);
        // The stored flag means off while i means on, so "already in this state" is when the flag
        // agrees with i being 0. The registers have been written by this point; only the
        // bookkeeping is skipped.
        if ((st->ofdm_weak_off != 0) == (i == 0))
            return true;
        count(i != 0, s.ofdm_weak_on, s.ofdm_weak_off);
        st->ofdm_weak_off = i == 0;
        return true;
    }
    case HAL_ANI_CCK_WEAK_SIGNAL: {
        const uint32_t high = value != 0;
        // Nonzero input is reduced to 1, which writes 6; zero writes 8.
        set_field(kh, 0xA208, 0, 6, high ? 6 : 8);
        if (st->cck_weak_thresh == high)
            return true;
        count(high != 0, s.cck_high, s.cck_low);
        st->cck_weak_thresh = (uint8_t)high;
        return true;
    }
    case HAL_ANI_FIRSTEP_LEVEL: {
        if (value < 0 || value > 2)
            return out_of_range(kh, value, 3);
        static const uint32_t firstep[3] = {0, 4, 8};
        set_field(kh, 0x9858, 12, 6, firstep[value]);
        if (value != st->firstep_level)
            count(value > st->firstep_level, s.firstep_raised, s.firstep_lowered);
        st->firstep_level = (uint8_t)value;
        return true;
    }
    case HAL_ANI_SPUR_IMMUNITY_LEVEL: {
        if (value < 0 || value > 7)
            return out_of_range(kh, value, 8);
        // Level 0 writes 2, level 2 writes 6 and level 7 writes 16.
        set_field(kh, 0x9924, 1, 7, 2 + 2 * (uint32_t)value);
        if (value != st->spur_level)
            count(value > st->spur_level, s.spur_raised, s.spur_lowered);
        st->spur_level = (uint8_t)value;
        return true;
    }
    default:
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: invalid cmd %u\n", __func__, cmd);
        return false;
    }
}

int32_t kr7100AniGetListenTime(kel_hal* kh)
{
    kel_hal_kr7100* k = kr(kh);
    kel_hal_ani_state* st = k->kh_aniCurState;
    const uint32_t tx = KH_REG_READ(kh, REG_TFCNT), rx = KH_REG_READ(kh, REG_RFCNT), cc = KH_REG_READ(kh, REG_CCCNT);
    int32_t listen = -1;
    // A zero snapshot means there is no earlier reading, and a cycle count below the snapshot
    // means the counter wrapped or was cleared. At 44000 clocks per millisecond 32 bits wrap after
    // about 97.6 seconds. Both cases yield -1.
    if (st->last_cycles != 0 && st->last_cycles <= cc) {
        // Time spent sending and receiving frames is taken out of the elapsed cycles: 4,400,000
        // cycles less 440,000 sending and 880,000 receiving leave 3,080,000, or 70 ms. Fractions
        // of a millisecond are dropped.
        listen = (int32_t)((cc - st->last_cycles) - (tx - st->last_tx_frame) - (rx - st->last_rx_frame)) /
                 (int32_t)CLOCKS_PER_MS;
    } else {
        k->kh_aniStats.listen_failures++;
    }
    // The snapshots move on even after a failure, so the next call has a fresh reading to measure
    // from.
    st->last_tx_frame = tx;
    st->last_rx_frame = rx;
    st->last_cycles = cc;
    return listen;
}

void kr7100AniRestart(kel_hal* kh)
{
    kel_hal_kr7100* k = kr(kh);
    kel_hal_ani_state* st = k->kh_aniCurState;
    // Starts a new measuring window: listening time, error totals and counter bases go together.
    // Resetting one without the others would set errors against the wrong time. The cycle
    // snapshots stay, so the next listening time still runs from the last reading.
    st->listen_time = 0;
    if (k->kh_hasPhyCounters) {
        // A trigger above 0xC00000 would make the subtraction wrap; the base falls back to 0
        // instead.
        if (st->ofdm_trig_high > COUNTER_MAX) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "OFDM Trigger is too high for hw counters\n");
            st->ofdm_base = 0;
        } else {
            st->ofdm_base = COUNTER_MAX - st->ofdm_trig_high;
        }
        if (st->cck_trig_high > COUNTER_MAX) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "CCK Trigger is too high for hw counters\n");
            st->cck_base = 0;
        } else {
            st->cck_base = COUNTER_MAX - st->cck_trig_high;
        }
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: Writing ofdmbase=%u   cckbase=%u\n", __func__, st->ofdm_base,
                            st->cck_base);
        KH_REG_WRITE(kh, REG_PHYCNT1, st->ofdm_base);
        KH_REG_WRITE(kh, REG_PHYCNT2, st->cck_base);
        KH_REG_WRITE(kh, REG_PHYCNTMASK1, MASK_OFDM);
        KH_REG_WRITE(kh, REG_PHYCNTMASK2, MASK_CCK);
        kr7100UpdateMibMacStats(kh);
    }
    st->ofdm_errors = 0;
    st->cck_errors = 0;
}

namespace {

void ani_reset(kel_hal* kh, void* arg)
{
    // restore chooses between the channel's stored levels and the highest setting of each level.
    // The new state is made current before any knob command, since kr7100AniControl records into
    // kh_aniCurState.
    const bool restore = *(const bool*)arg;
    kel_hal_kr7100* k = kr(kh);
    if (!active(kh) || !kh->kh_curchan)
        return;
    kel_hal_ani_state* st = &k->kh_aniStates[kr7100AniFindChannelState(kh, kh->kh_curchan)];
    k->kh_aniCurState = st;
    // Outside station and IBSS mode restore is ignored: noise, spur and firstep go to 0 and are
    // stored as such for this channel, while the two weak-signal settings are left alone.
    if (kh->kh_opmode != HAL_M_STA && kh->kh_opmode != HAL_M_IBSS) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: Reset ANI state opmode %u\n", __func__, kh->kh_opmode);
        k->kh_aniStats.resets_non_sta++;
        kr7100AniControl(kh, HAL_ANI_NOISE_LEVEL, 0);
        kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, 0);
        kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0);
        kr7100AniRestart(kh);
        return;
    }
    if (restore) {
        kr7100AniControl(kh, HAL_ANI_NOISE_LEVEL, st->noise_level);
        kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spur_level);
        kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, !st->ofdm_weak_off);
        kr7100AniControl(kh, HAL_ANI_CCK_WEAK_SIGNAL, st->cck_weak_thresh);
        kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level);
    } else {
        // Starts from the top level of each ranged knob, 4, 7 and 2, and lets kr7100AniLowerLevels
        // bring them down as quiet windows pass.
        kr7100AniControl(kh, HAL_ANI_NOISE_LEVEL, 4);
        kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, 7);
        kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, 1);
        kr7100AniControl(kh, HAL_ANI_CCK_WEAK_SIGNAL, 1);
        kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 2);
    }
    if (k->kh_hasPhyCounters) {
        // Where the hardware counts the errors, errored frames need not be delivered, so the
        // filter bit is cleared while the other filter bits are kept.
        kr7100SetRxFilter(kh, kr7100GetRxFilter(kh) & ~RX_FILTER_PHYERR);
        kr7100AniRestart(kh);
        KH_REG_WRITE(kh, REG_PHYCNTMASK1, MASK_OFDM);
        KH_REG_WRITE(kh, REG_PHYCNTMASK2, MASK_CCK);
    } else {
        // The software totals are cleared before the filter lets errored frames in, so the new
        // window begins at zero.
        kr7100AniRestart(kh);
        kr7100SetRxFilter(kh, kr7100GetRxFilter(kh) | RX_FILTER_PHYERR);
    }
}

}  // namespace

void kr7100AniReset(kel_hal* kh, bool restore) { with_interrupt_held(kh, ani_reset, &restore); }

void kr7100AniRaiseOnOfdmErrors(kel_hal* kh)
{
    // Callers make sure a current state exists, because raise_noise reads it. A call takes one
    // stage of the ladder: noise up to 4, then spur up to its maximum, then the choices by beacon
    // RSSI.
    kel_hal_ani_state* st = kr(kh)->kh_aniCurState;
    if (!active(kh) || raise_noise(kh, st))
        return;
    if (st->spur_level < st->max_spur_level) {
        kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spur_level + 1);
        return;
    }
    // In HOSTAP mode the ladder ends with noise and spur; the beacon RSSI is not consulted.
    if (kh->kh_opmode == HAL_M_HOSTAP)
        return;
    const int32_t r = beacon_rssi(st);
    if (r > (int32_t)st->rssi_thr_high) {
        // Putting spur back to 0 makes the following triggers climb it again before firstep moves.
        // With a maximum of 2 and a steady RSSI of 45, successive triggers give weak-signal
        // detection off with spur 0, spur 1, spur 2, firstep 1, firstep 2, and then no further
        // change.
        if (!st->ofdm_weak_off) {
            kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, 0);
            kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, 0);
            return;
        }
        if (st->firstep_level < 2)
            kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level + 1);
    } else if (r > (int32_t)st->rssi_thr_low) {
        // With the default thresholds this is RSSI 8 to 40. Detection comes back on, and firstep
        // may rise in the same call.
        if (st->ofdm_weak_off)
            kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, 1);
        if (st->firstep_level < 2)
            kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level + 1);
    } else if (is_11b_or_11g(kh)) {
        // At RSSI 7 or less on mode index 2 or 3, detection goes off and firstep drops to 0. On
        // other channels nothing changes at this point.
        if (!st->ofdm_weak_off)
            kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, 0);
        if (st->firstep_level > 0)
            kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0);
    }
}

void kr7100AniRaiseOnCckErrors(kel_hal* kh)
{
    kel_hal_ani_state* st = kr(kh)->kh_aniCurState;
    if (!active(kh) || raise_noise(kh, st))
        return;
    // The CCK ladder has no spur stage: after the noise level only firstep is left, and HOSTAP
    // mode stops before it.
    if (kh->kh_opmode == HAL_M_HOSTAP)
        return;
    if (beacon_rssi(st) > (int32_t)st->rssi_thr_low) {
        if (st->firstep_level < 2)
            kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level + 1);
    } else if (is_11b_or_11g(kh) && st->firstep_level > 0) {
        kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0);
    }
}

void kr7100AniLowerLevels(kel_hal* kh)
{
    kel_hal_ani_state* st = kr(kh)->kh_aniCurState;
    // Undoes at most one step per call, so a quiet channel relaxes gradually. At RSSI 20 with
    // detection on, firstep 1, spur 2 and noise 4, successive calls give firstep 0, spur 1, spur
    // 0, then noise 3.
    const int32_t r = beacon_rssi(st);
    if (r > (int32_t)st->rssi_thr_high) {
        /* straight to the last step */
    } else if (r > (int32_t)st->rssi_thr_low) {
        if (st->ofdm_weak_off) {
            kr7100AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL, 1);
            return;
        }
        if (st->firstep_level > 0) {
            kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level - 1);
            return;
        }
    } else if (st->firstep_level > 0) {
        kr7100AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstep_level - 1);
        return;
    }
    // Spur comes down to 0 before noise is touched, the reverse of the order in which they are
    // raised.
    if (st->spur_level > 0)
        kr7100AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spur_level - 1);
    else if (st->noise_level > 0)
        kr7100AniControl(kh, HAL_ANI_NOISE_LEVEL, st->noise_level - 1);
}

namespace {

void ani_count_phy_error(kel_hal* kh, void* arg)
{
    const uint8_t phy_error = *(const uint8_t*)arg;
    kel_hal_kr7100* k = kr(kh);
    kel_hal_ani_state* st = k->kh_aniCurState;
    if (!st)
        return;
    if (phy_error == PHYERR_OFDM_TIMING) {
        st->ofdm_errors++;
        k->kh_aniStats.ofdm_phy_errors++;
        // A plain count since the last restart, not a rate: with a trigger of 500 the 501st error
        // raises a level. The restart then opens a new window, so the errors after it do not raise
        // again at once.
        if (st->ofdm_errors > st->ofdm_trig_high) {
            kr7100AniRaiseOnOfdmErrors(kh);
            kr7100AniRestart(kh);
        }
    } else if (phy_error == PHYERR_CCK_TIMING) {
        st->cck_errors++;
        k->kh_aniStats.cck_phy_errors++;
        if (st->cck_errors > st->cck_trig_high) {
            kr7100AniRaiseOnCckErrors(kh);
            kr7100AniRestart(kh);
        }
    }
}

void ani_poll(kel_hal* kh, void* arg)
{
    const kel_hal_node_stats* stats = (const kel_hal_node_stats*)arg;
    kel_hal_kr7100* k = kr(kh);
    if (!active(kh)) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "<=No ANI\n");
        return;
    }
    kel_hal_ani_state* st = k->kh_aniCurState;
    if (!st)
        return;
    // Without node statistics the RSSI counts as 0, which selects the lowest branch in the raise
    // and lower routines.
    st->avg_beacon_rssi = stats ? stats->ns_rssi[0] : 0;
    // Chips without the counters skip this block; their totals have already been built up by
    // kr7100AniCountPhyError.
    if (k->kh_hasPhyCounters) {
        kr7100UpdateMibMacStats(kh);
        const uint32_t c1 = KH_REG_READ(kh, REG_PHYCNT1), c2 = KH_REG_READ(kh, REG_PHYCNT2);
        if (c1 < st->ofdm_base || c2 < st->cck_base) {
            /* Reset behind our back: bases again, no decision on this poll. */
            if (c1 < st->ofdm_base) {
                kel_hal_debug_print(kh, KH_DBG_ANI, "%s: phyCnt1 0x%x, resetting counter value to 0x%x\n",
                                    __func__, c1, st->ofdm_base);
                KH_REG_WRITE(kh, REG_PHYCNT1, st->ofdm_base);
                KH_REG_WRITE(kh, REG_PHYCNTMASK1, MASK_OFDM);
            }
            if (c2 < st->cck_base) {
                kel_hal_debug_print(kh, KH_DBG_ANI, "%s: phyCnt2 0x%x, resetting counter value to 0x%x\n",
                                    __func__, c2, st->cck_base);
                KH_REG_WRITE(kh, REG_PHYCNT2, st->cck_base);
                KH_REG_WRITE(kh, REG_PHYCNTMASK2, MASK_CCK);
            }
            // Leaves before the listening time is read, so the next poll's interval reaches back
            // over this one.
            return;
        }
        errors_from_counters(kh, st, c1, c2);
    }
    const int32_t listen = kr7100AniGetListenTime(kh);
    if (listen < 0) {
        k->kh_aniStats.negative_listen++;
        // Errors without a valid listening time cannot be turned into a rate, so the window is
        // thrown away.
        kr7100AniRestart(kh);
        return;
    }
    st->listen_time += (uint32_t)listen;
    // Widened to 64 bits so that multiplying by a trigger cannot overflow.
    const uint64_t l = st->listen_time;
    if (l > 5ull * k->kh_aniPeriod) {
        // A window of 600 ms at the default low rates allows 120 OFDM and 60 CCK errors. Both must
        // hold before a level is lowered; the window restarts either way.
        if (l * st->ofdm_trig_low / 1000 >= st->ofdm_errors && l * st->cck_trig_low / 1000 >= st->cck_errors)
            kr7100AniLowerLevels(kh);
        kr7100AniRestart(kh);
    } else if (l <= k->kh_aniPeriod) {
        // Too little time for a rate: listening time and errors are kept and the next poll adds to
        // them.
        return;
    } else if (l * st->ofdm_trig_high / 1000 < st->ofdm_errors) {
        // Between one and five periods a high rate acts at once: after 300 ms at 500 per second
        // the limit is 150, so 151 errors raise a level. OFDM is tested first, and CCK is looked
        // at only if OFDM stays within its limit.
        kr7100AniRaiseOnOfdmErrors(kh);
        kr7100AniRestart(kh);
    } else if (l * st->cck_trig_high / 1000 < st->cck_errors) {
        kr7100AniRaiseOnCckErrors(kh);
        kr7100AniRestart(kh);
    }
}

void ani_mib_interrupt(kel_hal* kh, void* arg)
{
    const kel_hal_node_stats* stats = (const kel_hal_node_stats*)arg;
    kel_hal_kr7100* k = kr(kh);
    kel_hal_debug_print(kh, KH_DBG_ANI, "Processing Mib Intr\n");
    KH_REG_WRITE(kh, REG_FILT_OFDM, 0);
    KH_REG_WRITE(kh, REG_FILT_CCK, 0);
    kr7100UpdateMibMacStats(kh);
    if (stats)
        k->kh_aniStats.last_node_stats = *stats;
    const uint32_t c1 = KH_REG_READ(kh, REG_PHYCNT1), c2 = KH_REG_READ(kh, REG_PHYCNT2);
    // Goes on if at least one counter has both bits 22 and 23 set. Otherwise the interrupt had
    // another cause, and the current window keeps running.
    if ((c1 & COUNTER_MAX) != COUNTER_MAX && (c2 & COUNTER_MAX) != COUNTER_MAX)
        return;
    kel_hal_ani_state* st = k->kh_aniCurState;
    if (!st)
        return;
    errors_from_counters(kh, st, c1, c2);
    // The two tests are independent, so one interrupt can raise on OFDM and on CCK errors. The
    // raise routines check for themselves that the feature is on.
    if (st->ofdm_errors > st->ofdm_trig_high)
        kr7100AniRaiseOnOfdmErrors(kh);
    if (st->cck_errors > st->cck_trig_high)
        kr7100AniRaiseOnCckErrors(kh);
    // Loads the bases again, which takes the counters back below the bits that interrupt.
    kr7100AniRestart(kh);
}

}  // namespace

void kr7100AniCountPhyError(kel_hal* kh, uint8_t phy_error)
{
    with_interrupt_held(kh, ani_count_phy_error, &phy_error);
}

void kr7100AniKrPoll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel*)
{
    // The channel argument is ignored; the poll works on the state chosen by the last reset. stats
    // may be null, and otherwise has to be resident memory because it is read with the interrupt's
    // lock held.
    with_interrupt_held(kh, ani_poll, stats);
}

void kr7100ProcessMibIntr(kel_hal* kh, kel_hal_node_stats* stats)
{
    // Called from the interrupt routine this runs directly, since the IRQL is then above
    // DISPATCH_LEVEL; from lower levels it takes the lock first.
    with_interrupt_held(kh, ani_mib_interrupt, stats);
}
