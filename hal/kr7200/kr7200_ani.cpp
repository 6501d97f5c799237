// Adaptive noise immunity of the kr7200 family.
#include "hal/kr7200/kr7200_ani.h"

#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_recv.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_MIBC = 0x0040;
constexpr uint32_t MIBC_FREEZE = 0x2;
constexpr uint32_t MIBC_CLEAR = 0x4;
constexpr uint32_t REG_TX_FRAMES = 0x80EC;
constexpr uint32_t REG_RX_FRAMES = 0x80F0;
constexpr uint32_t REG_CYCLES = 0x80F8;
constexpr uint32_t REG_FILT_OFDM = 0x8124;
constexpr uint32_t REG_FILT_CCK = 0x8128;
constexpr uint32_t REG_MIB_INTR = 0x8258;
constexpr uint32_t MIB_INTR_ARMED = 0x2;
constexpr uint32_t OFDM_MASK = 0x20000;
constexpr uint32_t CCK_MASK = 0x2000000;

constexpr uint32_t REG_DESIRED_SIZE = 0x9850;  // bits 20-27 total desired size
constexpr uint32_t REG_FIRSTEP = 0x9858;       // bits 12-17 first step, 18-25 FIR power
constexpr uint32_t REG_AGC = 0x985C;           // bits 7-14 coarse low, 15-21 coarse high
constexpr uint32_t REG_SFCORR = 0x9868;
constexpr uint32_t REG_SFCORR_LOW = 0x986C;    // bit 0 weak-signal detection
constexpr uint32_t REG_SFCORR_EXT = 0x99C0;
constexpr uint32_t REG_CCK_DETECT = 0xA208;    // bits 0-5 weak-signal threshold
constexpr uint32_t REG_TIMING5 = 0x9924;       // bits 1-7 cyclic power threshold

constexpr uint8_t NOISE_MAX = 4, SPUR_MAX = 7, FIRSTEP_MAX = 2;
constexpr uint32_t DEFAULT_PERIOD_MS = 100;
// The poll reads these as errors per second of listening, since it scales them by milliseconds /
// 1000. kr7200ProcessMibIntr compares the same numbers with the plain count since the last
// restart.
constexpr uint32_t OFDM_TRIG_HIGH = 500, OFDM_TRIG_LOW = 200, CCK_TRIG_HIGH = 200, CCK_TRIG_LOW = 100;
// These limits split the beacon RSSI into three bands: up to 7, 8 to 40, and above 40. The
// triggers and kr7200AniLowerImmunity choose their steps by band unless the opmode is access
// point.
constexpr int32_t RSSI_THR_LOW = 7, RSSI_THR_HIGH = 40;
constexpr uint32_t ANI_ENABLED = 1;

/* Fields of OFDM weak-signal detection, with their values off and on. */
struct weak_field {
    uint32_t reg, shift, width, off, on;
};
// Each off value is the largest its field can hold (127 for 7 bits, 63 for 6, 31 for 5). Bit 0 of
// REG_SFCORR_LOW is the switch itself and is written separately by kr7200AniControl.
const weak_field kWeakFields[] = {
    {REG_SFCORR_LOW, 14, 7, 127, 50}, {REG_SFCORR_LOW, 21, 7, 127, 40}, {REG_SFCORR, 17, 7, 127, 77},
    {REG_SFCORR, 24, 7, 127, 64},     {REG_SFCORR, 0, 5, 31, 16},       {REG_SFCORR_LOW, 8, 6, 63, 48},
    {REG_SFCORR_EXT, 14, 7, 127, 50}, {REG_SFCORR_EXT, 21, 7, 127, 40}, {REG_SFCORR_EXT, 0, 7, 127, 77},
    {REG_SFCORR_EXT, 7, 7, 127, 64},
};
// Indexed by the first-step level, so a level must pass level_in_range against FIRSTEP_MAX before
// it is used here.
const uint32_t kFirstep[FIRSTEP_MAX + 1] = {0, 4, 8};

bool ani_on(const kel_hal_kr7200* kr) { return (kr->kh_ani_enable & ANI_ENABLED) != 0; }
bool is_ap(const kel_hal* kh) { return kh->kh_opmode == HAL_M_HOSTAP; }

/* Beacon RSSI of the copied statistics: the x128 average rounded to nearest. */
int32_t beacon_rssi(const kel_hal_kr7200* kr)
{
    const uint32_t r = (uint32_t)kr->kh_ani_node_stats.ns_rssi[0];
    // A remainder of 64 or more rounds up: 2624 is 20.5 x 128, leaves 64, and gives (2624 + 127) /
    // 128 = 21. 2600 leaves 40 and gives 20.
    return (int32_t)((r % 128) >= 64 ? (r + 127) / 128 : r / 128);
}

void copy_stats(kel_hal_kr7200* kr, const kel_hal_node_stats* stats)
{
    // Without new statistics the last copy stays, so later decisions go on using the previous
    // beacon RSSI.
    if (stats)
        kr->kh_ani_node_stats = *stats;
}

void init_state(kr7200AniState* st)
{
    // Zeroing also sets channel to 0, which kr7200GetAniChannelIndex takes as the mark of a free
    // state, and leaves OFDM weak-signal detection recorded as on.
    std::memset(st, 0, sizeof *st);
    // A new state starts at the highest noise and spur levels. A station's first reset on the
    // channel writes them to the chip, and quiet polls then step them down.
    st->noiseImmunityLevel = NOISE_MAX;
    st->spurImmunityLevel = SPUR_MAX;
    st->ofdmTrigHigh = OFDM_TRIG_HIGH;
    st->ofdmTrigLow = OFDM_TRIG_LOW;
    st->cckTrigHigh = CCK_TRIG_HIGH;
    st->cckTrigLow = CCK_TRIG_LOW;
    st->rssiThrLow = RSSI_THR_LOW;
    st->rssiThrHigh = RSSI_THR_HIGH;
    // Starting the count one trigger below the maximum makes the counter reach 0xC00000 after
    // exactly that many errors: 12582912 - 500 = 12582412 for OFDM.
    st->ofdmPhyErrBase = KR7200_PHY_ERR_MAX - OFDM_TRIG_HIGH;
    st->cckPhyErrBase = KR7200_PHY_ERR_MAX - CCK_TRIG_HIGH;
}

void write_masks(kel_hal* kh)
{
    wr(kh, KR7200_PHY_ERR_OFDM_MASK, OFDM_MASK);
    wr(kh, KR7200_PHY_ERR_CCK_MASK, CCK_MASK);
}

// Builds a snapshot of the state after the command has updated it, so the receiver sees the new
// levels. The flag does not decide whether the notification is sent; it is passed along as 0 or 1.
void notify(kel_hal* kh, const kr7200AniState* st, uint32_t flag)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Value initialisation keeps the zero5, zero10 and zero24 fields at 0, as nothing below sets
    // them.
    kr7200AniNotifyRecord rec{};
    rec.ani_enabled = (uint8_t)(kr->kh_ani_enable & ANI_ENABLED);
    rec.noise_level = st->noiseImmunityLevel;
    rec.spur_level = st->spurImmunityLevel;
    rec.ofdm_weak_off = st->ofdmWeakSigDetectOff;
    rec.cck_weak_thr = st->cckWeakSigThreshold;
    rec.firstep_level = st->firstepLevel;
    rec.listen_time = (uint16_t)st->listenTime;
    rec.cycle_count = st->cycleCount;
    rec.ofdm_errors = st->ofdmPhyErrCount;
    rec.cck_errors = st->cckPhyErrCount;
    for (int i = 0; i < 6; i++)
        rec.reserved[i] = st->reserved[i];
    kel_hal_ani_notify(kh->kh_sc, &rec, (uint16_t)(flag != 0));
}

// Guards the table lookups and register fields of kr7200AniControl: a level above max is logged
// and refused before anything is written.
bool level_in_range(kel_hal* kh, uint32_t level, uint32_t max)
{
    if (level <= max)
        return true;
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: level out of range (%u > %u)\n", "kr7200AniControl", level, max + 1);
    return false;
}

/* Counts a step of a level up or down; nothing when it stays. */
void count_step(uint32_t from, uint32_t to, uint32_t* up, uint32_t* down)
{
    // A jump over several levels counts as one step, so 7 to 0 adds one to the down counter.
    if (to > from)
        (*up)++;
    else if (to < from)
        (*down)++;
}

/* Folds the PHY error counters into the state. False (nothing counted):
   a counter was found below its base, so it was reset behind our back;
   both such counters are re-armed. */
bool update_error_counts(kel_hal* kh, kr7200AniState* st, uint32_t ofdm, uint32_t cck)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Both bases are checked before anything is counted, so one counter below its base also holds
    // back the other's errors until a later call.
    if (ofdm < st->ofdmPhyErrBase || cck < st->cckPhyErrBase) {
        if (ofdm < st->ofdmPhyErrBase) {
            wr(kh, KR7200_PHY_ERR_OFDM, st->ofdmPhyErrBase);
            wr(kh, KR7200_PHY_ERR_OFDM_MASK, OFDM_MASK);
        }
        if (cck < st->cckPhyErrBase) {
            wr(kh, KR7200_PHY_ERR_CCK, st->cckPhyErrBase);
            wr(kh, KR7200_PHY_ERR_CCK_MASK, CCK_MASK);
        }
        return false;
    }
    const uint32_t ofdm_count = ofdm - st->ofdmPhyErrBase;
    const uint32_t cck_count = cck - st->cckPhyErrBase;
    // The counts run from the base, while the statistics are running totals, so only the growth is
    // added. With 80 errors already counted and the counter now 120 above its base, the total
    // grows by 40.
    kr->kh_ani_stats.ast_ani_ofdmerrs += ofdm_count - st->ofdmPhyErrCount;
    kr->kh_ani_stats.ast_ani_cckerrs += cck_count - st->cckPhyErrCount;
    st->ofdmPhyErrCount = ofdm_count;
    st->cckPhyErrCount = cck_count;
    return true;
}

uint32_t counter_base(kel_hal* kh, uint32_t trigger, const char* text)
{
    // The subtraction below is unsigned and would wrap for a larger trigger. Base 0 is the lowest
    // start available, so the counter then needs the full 0xC00000 errors to reach its threshold.
    if (trigger > KR7200_PHY_ERR_MAX) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s", text);
        return 0;
    }
    return KR7200_PHY_ERR_MAX - trigger;
}

bool cck_or_2ghz_ofdm(kel_hal* kh)
{
    const uint32_t mode = kel_hal_chan_to_mode_index(kh, kh->kh_curchan);
    return mode == KH_MODE_INDEX_11B || mode == KH_MODE_INDEX_11G;
}

}  // namespace

/* ---- commands -------------------------------------------------------------------------- */

uint32_t kr7200AniControl(kel_hal* kh, uint32_t cmd, uint32_t value, uint32_t notify_flag)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    kr7200AniStats& s = kr->kh_ani_stats;
    // A command the function mask excludes becomes 0 here, falls to the default case and returns
    // 0. The trigger and lowering functions rely on that result to move on to their next measure.
    const uint32_t masked = cmd & kr->kh_ani_function_mask;
    // kh_curani stays null from attach until the first kr7200AniReset that gets past its checks,
    // and until then every command is refused.
    if (!st) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: invalid cmd %u\n", __func__, cmd);
        return 0;
    }
    switch (masked) {
    case HAL_ANI_NOISE_IMMUNITY_LEVEL: {
        if (!level_in_range(kh, value, NOISE_MAX))
            return 0;
        // The four settings of a noise level come from tables in the handle, indexed by value, so
        // the range check has to come first.
        field(kh, REG_DESIRED_SIZE, 20, 8, (uint32_t)kr->kh_ni_total_desired[value]);
        field(kh, REG_AGC, 7, 8, (uint32_t)kr->kh_ni_coarse_low[value]);
        field(kh, REG_AGC, 15, 7, (uint32_t)kr->kh_ni_coarse_high[value]);
        field(kh, REG_FIRSTEP, 18, 8, (uint32_t)kr->kh_ni_firpwr[value]);
        count_step(st->noiseImmunityLevel, value, &s.ast_ani_niup, &s.ast_ani_nidown);
        st->noiseImmunityLevel = (uint8_t)value;
        break;
    }
    case HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION: {
        const bool on = value != 0;
        // The fields are written even when the recorded setting already matches. kr7200AniReset
        // depends on this to put a channel's remembered setting back into the chip.
        for (const weak_field& f : kWeakFields)
            field(kh, f.reg, f.shift, f.width, on ? f.on : f.off);
        field(kh, REG_SFCORR_LOW, 0, 1, on ? 1 : 0);
        // The state stores "off", the inverse of on. Equal values therefore mean a change: off = 1
        // with on = 1 switches detection on, while off = 0 with on = 1 was on already and counts
        // nothing.
        if (st->ofdmWeakSigDetectOff != (on ? 1 : 0))
            break;
        if (on)
            s.ast_ani_ofdmon++;
        else
            s.ast_ani_ofdmoff++;
        st->ofdmWeakSigDetectOff = on ? 0 : 1;
        break;
    }
    case HAL_ANI_CCK_WEAK_SIGNAL_THR: {
        const uint8_t on = value != 0 ? 1 : 0;
        // A nonzero value selects the field value 6, zero selects 8. As with the OFDM setting, the
        // register is written before the check for a change, so a repeated command still restores
        // it.
        field(kh, REG_CCK_DETECT, 0, 6, on ? 6 : 8);
        if (st->cckWeakSigThreshold == on)
            break;
        if (on)
            s.ast_ani_cckhigh++;
        else
            s.ast_ani_ccklow++;
        st->cckWeakSigThreshold = on;
        break;
    }
    case HAL_ANI_FIRSTEP_LEVEL:
        if (!level_in_range(kh, value, FIRSTEP_MAX))
            return 0;
        field(kh, REG_FIRSTEP, 12, 6, kFirstep[value]);
        count_step(st->firstepLevel, value, &s.ast_ani_stepup, &s.ast_ani_stepdown);
        st->firstepLevel = (uint8_t)value;
        break;
    case HAL_ANI_SPUR_IMMUNITY_LEVEL:
        if (!level_in_range(kh, value, SPUR_MAX))
            return 0;
        // The threshold grows by 2 per level, from 2 at level 0 to 16 at level 7, well within the
        // 7-bit field.
        field(kh, REG_TIMING5, 1, 7, 2 + 2 * value);
        count_step(st->spurImmunityLevel, value, &s.ast_ani_spurup, &s.ast_ani_spurdown);
        st->spurImmunityLevel = (uint8_t)value;
        break;
    // Changes no setting; a caller gets just the notification and the result 1, provided the
    // function mask lets the bit through.
    case HAL_ANI_PRESENT:
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: invalid cmd %u\n", __func__, cmd);
        return 0;
    }
    notify(kh, st, notify_flag);
    return 1;
}

/* ---- attach, counters, channel states ---------------------------------------------------- */

void kr7200EnableMibCounters(kel_hal* kh)
{
    kr7200UpdateMibMacStats(kh);
    wr(kh, REG_FILT_OFDM, 0);
    wr(kh, REG_FILT_CCK, 0);
    wr(kh, REG_MIBC, 0);
    write_masks(kh);
}

void kr7200DisableMibCounters(kel_hal* kh)
{
    // The counters are frozen before the statistics update and cleared only after it, so the
    // update works on values that hold still and have not been wiped.
    wr(kh, REG_MIBC, MIBC_FREEZE);
    kr7200UpdateMibMacStats(kh);
    wr(kh, REG_MIBC, MIBC_CLEAR);
    wr(kh, REG_FILT_OFDM, 0);
    wr(kh, REG_FILT_CCK, 0);
}

void kr7200AniAttach(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr->kh_ani_hw_phy_counters = 1;
    for (kr7200AniState& st : kr->kh_ani_states)
        init_state(&st);
    // No channel is chosen yet. The poll, the triggers and the restart all test for this null and
    // leave early.
    kr->kh_curani = nullptr;
    // These start values equal the bases init_state stored. They must match, because
    // update_error_counts takes a counter below its base as reset and re-arms it.
    wr(kh, KR7200_PHY_ERR_OFDM, KR7200_PHY_ERR_MAX - OFDM_TRIG_HIGH);
    wr(kh, KR7200_PHY_ERR_CCK, KR7200_PHY_ERR_MAX - CCK_TRIG_HIGH);
    kr7200EnableMibCounters(kh);
    kr->kh_ani_period = DEFAULT_PERIOD_MS;
    // The bit is only ever set here, so a configuration with it off leaves an enable bit already
    // in the handle as it is.
    if (kh->kh_config.kc_common.kc_ani_enable)
        kr->kh_ani_enable |= ANI_ENABLED;
}

void kr7200AniDetach(kel_hal* kh)
{
    // The flag is set by kr7200AniAttach, so a handle that never got that far causes no register
    // writes.
    if (!kr7200_from_hal(kh)->kh_ani_hw_phy_counters)
        return;
    kr7200DisableMibCounters(kh);
    wr(kh, KR7200_PHY_ERR_OFDM, 0);
    wr(kh, KR7200_PHY_ERR_CCK, 0);
}

uint32_t kr7200GetAniChannelIndex(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t free_index = KR7200_ANI_STATES;
    for (uint32_t i = 0; i < KR7200_ANI_STATES; i++) {
        const kr7200AniState& st = kr->kh_ani_states[i];
        // Only the frequency is compared. Entries with the same frequency but different flags
        // share one state, which keeps the flags of the first to claim it.
        if (st.channel == chan->channel)
            return i;
        // The first free slot is remembered but the scan goes on, since a later slot may already
        // belong to this frequency.
        if (st.channel == 0 && free_index == KR7200_ANI_STATES)
            free_index = i;
    }
    // With all slots taken, state 0 is shared: it keeps its own channel number and its levels
    // carry over to the new frequency.
    if (free_index == KR7200_ANI_STATES) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "No more channel states left. Using channel 0\n");
        return 0;
    }
    kr->kh_ani_states[free_index].channel = chan->channel;
    kr->kh_ani_states[free_index].channel_flags = chan->channel_flags;
    return free_index;
}

/* ---- measurement window ------------------------------------------------------------------ */

void kr7200AniRestart(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    if (!ani_on(kr) || !st)
        return;
    st->listenTime = 0;
    if (kr->kh_ani_hw_phy_counters) {
        // The bases are recomputed each time because kr7200AniReset may have changed the triggers.
        // The stored base and the register must receive the same value, or the next count would be
        // off by the difference.
        st->ofdmPhyErrBase = counter_base(kh, st->ofdmTrigHigh, "OFDM Trigger is too high for hw counters\n");
        st->cckPhyErrBase = counter_base(kh, st->cckTrigHigh, "CCK Trigger is too high for hw counters\n");
        wr(kh, KR7200_PHY_ERR_OFDM, st->ofdmPhyErrBase);
        wr(kh, KR7200_PHY_ERR_CCK, st->cckPhyErrBase);
        write_masks(kh);
        kr7200UpdateMibMacStats(kh);
    }
    st->ofdmPhyErrCount = 0;
    st->cckPhyErrCount = 0;
}

int32_t kr7200AniGetListenTime(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    const uint32_t tx = rd(kh, REG_TX_FRAMES);
    const uint32_t rx = rd(kh, REG_RX_FRAMES);
    const uint32_t cycles = rd(kh, REG_CYCLES);
    int32_t listen = 0;
    const uint32_t clock = kel_hal_get_mac_clock(kh);
    // No time can be derived without an earlier snapshot, after the cycle counter has wrapped, or
    // with a zero clock, which would also be a division by zero. The interval then counts as 0 ms.
    if (st->cycleCount == 0 || st->cycleCount > cycles || clock == 0) {
        kr->kh_ani_stats.ast_ani_lzero++;
    } else {
        // Despite its name this holds the cycles spent neither receiving nor transmitting. With a
        // clock of 40, 4,000,000 cycles less 1,000,000 receive and 600,000 transmit leave
        // 2,400,000, and 2,400,000 / 40,000 gives 60 ms.
        const int32_t busy = (int32_t)((cycles - st->cycleCount) - (rx - st->rxFrameCount) - (tx - st->txFrameCount));
        listen = busy / (int32_t)(clock * 1000);
    }
    // The snapshot is renewed even when the interval was rejected, so the next call has a fresh
    // starting point.
    st->txFrameCount = tx;
    st->rxFrameCount = rx;
    st->cycleCount = cycles;
    return listen;
}

/* ---- reset ------------------------------------------------------------------------------- */

void kr7200AniReset(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (!ani_on(kr) || !kh->kh_curchan)
        return;
    // The current state must be chosen first: every kr7200AniControl call below works on
    // kh_curani.
    kr->kh_curani = &kr->kh_ani_states[kr7200GetAniChannelIndex(kh, kh->kh_curchan)];
    kr7200AniState* st = kr->kh_curani;

    // Modes other than station and IBSS do not resume the channel's remembered levels; they
    // command every setting to 0.
    if (kh->kh_opmode != HAL_M_STA && kh->kh_opmode != HAL_M_IBSS) {
        kr->kh_ani_stats.ast_ani_reset++;
        // An access point adjusts only first step and spur immunity at 2 GHz and nothing at 5 GHz.
        // The commands below that the mask excludes are refused, so their settings and recorded
        // levels stay as they were.
        if (is_ap(kh))
            kr->kh_ani_function_mask =
                (kh->kh_curchan->channel_flags & CHANNEL_2GHZ) ? HAL_ANI_FIRSTEP_LEVEL | HAL_ANI_SPUR_IMMUNITY_LEVEL : 0;
        kr7200AniControl(kh, HAL_ANI_NOISE_IMMUNITY_LEVEL, 0, 0);
        kr7200AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, 0, 0);
        kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0, 0);
        kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0, 0);
        kr7200AniControl(kh, HAL_ANI_CCK_WEAK_SIGNAL_THR, 0, 0);
        kr7200SetRxFilter(kh, kr7200GetRxFilter(kh) | KR7200_RX_FILTER_PHYERR);
        if (is_ap(kh)) {
            /* A trigger the configuration leaves at 0 keeps its default. */
            const kel_hal_config_common& c = kh->kh_config.kc_common;
            if (c.kc_ani_ofdm_trig_high)
                st->ofdmTrigHigh = c.kc_ani_ofdm_trig_high;
            if (c.kc_ani_ofdm_trig_low)
                st->ofdmTrigLow = c.kc_ani_ofdm_trig_low;
            if (c.kc_ani_cck_trig_high)
                st->cckTrigHigh = c.kc_ani_cck_trig_high;
            if (c.kc_ani_cck_trig_low)
                st->cckTrigLow = c.kc_ani_cck_trig_low;
        }
        // The restart must follow the trigger changes, since it derives the counter bases from
        // them.
        kr7200AniRestart(kh);
        return;
    }

    // Station and IBSS take up the channel's remembered levels again. Each command repeats the
    // recorded value, so the registers are written but no up or down step is counted. Settings
    // recorded as 0 are not written.
    if (st->noiseImmunityLevel)
        kr7200AniControl(kh, HAL_ANI_NOISE_IMMUNITY_LEVEL, st->noiseImmunityLevel, 0);
    if (st->spurImmunityLevel)
        kr7200AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spurImmunityLevel, 0);
    // The value 0 means detection off, which is what a set ofdmWeakSigDetectOff records.
    if (st->ofdmWeakSigDetectOff)
        kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0, 0);
    if (st->cckWeakSigThreshold)
        kr7200AniControl(kh, HAL_ANI_CCK_WEAK_SIGNAL_THR, st->cckWeakSigThreshold, 0);
    if (st->firstepLevel)
        kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel, 0);
    // When the hardware counts PHY errors, the receive filter need not pass them up, so its bit is
    // cleared. Without the counters the bit is set instead.
    if (kr->kh_ani_hw_phy_counters) {
        kr7200SetRxFilter(kh, kr7200GetRxFilter(kh) & ~KR7200_RX_FILTER_PHYERR);
        kr7200AniRestart(kh);
        write_masks(kh);
    } else {
        kr7200AniRestart(kh);
        kr7200SetRxFilter(kh, kr7200GetRxFilter(kh) | KR7200_RX_FILTER_PHYERR);
    }
}

/* ---- decisions --------------------------------------------------------------------------- */

void kr7200AniOfdmErrTrigger(kel_hal* kh, uint32_t flag)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    if (!ani_on(kr) || !st)
        return;
    // One call normally takes one step, trying noise immunity first. At the top level, or when the
    // function mask refuses the command, control falls through to spur immunity and then to the
    // choice by mode and signal strength.
    if (st->noiseImmunityLevel < NOISE_MAX &&
        kr7200AniControl(kh, HAL_ANI_NOISE_IMMUNITY_LEVEL, st->noiseImmunityLevel + 1u, flag))
        return;
    if (st->spurImmunityLevel < SPUR_MAX &&
        kr7200AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spurImmunityLevel + 1u, flag))
        return;
    if (is_ap(kh)) {
        if (st->firstepLevel < FIRSTEP_MAX)
            kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel + 1u, flag);
        return;
    }
    const int32_t rssi = beacon_rssi(kr);
    if (rssi > st->rssiThrHigh) {
        // With a strong beacon the receiver can do without weak-signal detection. Switching it off
        // resets spur immunity to 0, giving later calls room to raise it again before the first
        // step is touched.
        if (!st->ofdmWeakSigDetectOff && kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0, flag)) {
            kr7200AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, 0, flag);
            return;
        }
        if (st->firstepLevel < FIRSTEP_MAX)
            kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel + 1u, flag);
        return;
    }
    // At medium strength, 8 to 40 with the default limits, weak-signal detection is kept on, and
    // the first step is the one setting left to raise.
    if (rssi > st->rssiThrLow) {
        if (st->ofdmWeakSigDetectOff)
            kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1, flag);
        if (st->firstepLevel < FIRSTEP_MAX)
            kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel + 1u, flag);
        return;
    }
    // With a weak beacon only the 11b and 11g modes react: detection goes off and the first step
    // returns to 0. In other modes the call changes nothing further.
    if (cck_or_2ghz_ofdm(kh)) {
        if (!st->ofdmWeakSigDetectOff)
            kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 0, flag);
        if (st->firstepLevel > 0)
            kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0, flag);
    }
}

void kr7200AniCckErrTrigger(kel_hal* kh, uint32_t flag)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    if (!ani_on(kr) || !st)
        return;
    // CCK errors raise noise immunity first, as OFDM errors do, but never touch spur immunity or
    // weak-signal detection.
    if (st->noiseImmunityLevel < NOISE_MAX &&
        kr7200AniControl(kh, HAL_ANI_NOISE_IMMUNITY_LEVEL, st->noiseImmunityLevel + 1u, flag))
        return;
    if (is_ap(kh) || beacon_rssi(kr) > st->rssiThrLow) {
        if (st->firstepLevel < FIRSTEP_MAX)
            kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel + 1u, flag);
        return;
    }
    // At or below the low limit the first step is dropped to 0 rather than raised, and only in the
    // 11b and 11g modes.
    if (cck_or_2ghz_ofdm(kh) && st->firstepLevel > 0)
        kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, 0, flag);
}

// Undoes at most one step per call, roughly in the reverse order of the triggers: weak-signal
// detection and first step, then spur, then noise immunity. A refused command falls through to the
// next candidate.
void kr7200AniLowerImmunity(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200AniState* st = kr->kh_curani;
    if (!st)
        return;
    if (is_ap(kh)) {
        if (st->firstepLevel > 0 && kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel - 1u, 0))
            return;
    } else {
        const int32_t rssi = beacon_rssi(kr);
        // Above the high limit neither branch applies, so detection stays as it is and the spur
        // level is the first to come down.
        if (rssi > st->rssiThrLow && rssi <= st->rssiThrHigh) {
            if (st->ofdmWeakSigDetectOff && kr7200AniControl(kh, HAL_ANI_OFDM_WEAK_SIGNAL_DETECTION, 1, 0))
                return;
            if (st->firstepLevel > 0 && kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel - 1u, 0))
                return;
        } else if (rssi <= st->rssiThrLow) {
            if (st->firstepLevel > 0 && kr7200AniControl(kh, HAL_ANI_FIRSTEP_LEVEL, st->firstepLevel - 1u, 0))
                return;
        }
    }
    if (st->spurImmunityLevel > 0 && kr7200AniControl(kh, HAL_ANI_SPUR_IMMUNITY_LEVEL, st->spurImmunityLevel - 1u, 0))
        return;
    if (st->noiseImmunityLevel > 0)
        kr7200AniControl(kh, HAL_ANI_NOISE_IMMUNITY_LEVEL, st->noiseImmunityLevel - 1u, 0);
}

/* ---- the two entry points ---------------------------------------------------------------- */

void kr7200AniKrPoll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel*)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    copy_stats(kr, stats);
    kr7200AniState* st = kr->kh_curani;
    if (!st)
        return;  // no reset has chosen a channel state yet
    const int32_t listen = kr7200AniGetListenTime(kh);
    // Receive and transmit counts that grew by more than the cycle counter give a negative time.
    // The window cannot be trusted then, so it is dropped and a new one begins.
    if (listen < 0) {
        kr->kh_ani_stats.ast_ani_lneg++;
        kr7200AniRestart(kh);
        return;
    }
    st->listenTime += (uint32_t)listen;
    if (kr->kh_ani_hw_phy_counters) {
        kr7200UpdateMibMacStats(kh);
        const uint32_t ofdm = rd(kh, KR7200_PHY_ERR_OFDM);
        const uint32_t cck = rd(kh, KR7200_PHY_ERR_CCK);
        // The counters have just been re-armed, so this poll makes no decision; the listening time
        // gathered so far is kept.
        if (!update_error_counts(kh, st, ofdm, cck))
            return;
    }
    // Statistics and error totals are updated above even with adaptation disabled; only the
    // decisions are skipped.
    if (!ani_on(kr))
        return;
    const uint32_t lt = st->listenTime;
    // A long window, over 500 ms at the default period, is the only place where immunity is
    // lowered. It ends in a restart whatever the outcome.
    if (lt > 5 * kr->kh_ani_period) {
        // Both rates must be low. After 600 ms the default limits are 600 x 200 / 1000 = 120 OFDM
        // errors and 600 x 100 / 1000 = 60 CCK errors.
        if (st->ofdmPhyErrCount <= lt * st->ofdmTrigLow / 1000 && st->cckPhyErrCount <= lt * st->cckTrigLow / 1000)
            kr7200AniLowerImmunity(kh);
        kr7200AniRestart(kh);
    } else if (lt > kr->kh_ani_period) {
        // Raising needs only one period. At 150 ms the default OFDM limit is 150 x 500 / 1000 =
        // 75, so the 76th error triggers. With neither rate exceeded the window is not restarted
        // and keeps growing towards the long check.
        if (st->ofdmPhyErrCount > lt * st->ofdmTrigHigh / 1000) {
            kr7200AniOfdmErrTrigger(kh, 0);
            kr7200AniRestart(kh);
        } else if (st->cckPhyErrCount > lt * st->cckTrigHigh / 1000) {
            // CCK is examined only when OFDM stayed within its limit, so a poll runs at most one
            // of the two triggers.
            kr7200AniCckErrTrigger(kh, 0);
            kr7200AniRestart(kh);
        }
    }
}

void kr7200ProcessMibIntr(kel_hal* kh, kel_hal_node_stats* stats)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    wr(kh, REG_FILT_OFDM, 0);
    wr(kh, REG_FILT_CCK, 0);
    if (!(rd(kh, REG_MIB_INTR) & MIB_INTR_ARMED))
        wr(kh, REG_MIB_INTR, 1);
    kr7200UpdateMibMacStats(kh);
    // The statistics are copied before any trigger runs, because the triggers pick their step from
    // the beacon RSSI in that copy.
    copy_stats(kr, stats);
    kr7200AniState* st = kr->kh_curani;
    if (!ani_on(kr) || !st)
        return;
    const uint32_t ofdm = rd(kh, KR7200_PHY_ERR_OFDM);
    const uint32_t cck = rd(kh, KR7200_PHY_ERR_CCK);
    // Work is left only if at least one counter has both bits 22 and 23 set, meaning it has
    // counted a full trigger's worth since it was armed.
    if ((ofdm & KR7200_PHY_ERR_MAX) != KR7200_PHY_ERR_MAX && (cck & KR7200_PHY_ERR_MAX) != KR7200_PHY_ERR_MAX)
        return;
    if (!update_error_counts(kh, st, ofdm, cck))
        return;
    // Unlike the poll, this compares plain counts without regard to listening time, and both
    // triggers may run in one call.
    if (st->ofdmPhyErrCount > st->ofdmTrigHigh)
        kr7200AniOfdmErrTrigger(kh, 1);
    if (st->cckPhyErrCount > st->cckTrigHigh)
        kr7200AniCckErrTrigger(kh, 1);
    // Re-arming moves the counters back below the threshold; otherwise the next call would find
    // the same bits still set.
    kr7200AniRestart(kh);
}
