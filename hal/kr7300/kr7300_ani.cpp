// kr7300 adaptive noise immunity.
#include "hal/kr7300/kr7300_ani.h"

#include <cstring>

#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

/* Baseband controls. */
constexpr uint32_t KR_PHY_FIRSTEP = 0x9E10;        // bits 12-17
constexpr uint32_t KR_PHY_FIRSTEP_LOW = 0x9820;    // bits 6-11
constexpr uint32_t KR_PHY_CYCPWR_THR1 = 0x9810;    // bits 1-7
constexpr uint32_t KR_PHY_CYCPWR_THR1_EXT = 0x9830; // bits 9-15
constexpr uint32_t KR_PHY_MRC_CCK = 0x9FD0;        // bits 0-1
constexpr uint32_t KR_PHY_SFCORR_LOW = 0x9828;     // bit 0 weak-signal enable
constexpr uint32_t KR_PHY_SFCORR = 0x9824;
constexpr uint32_t KR_PHY_SFCORR_EXT = 0x982C;
constexpr uint32_t KR_MIBC_FREEZE_CLEAR = 6;
constexpr uint32_t KR_PHY_ERR_SATURATED = 0xC00000;  // bits 22-23 of a PHY error counter
constexpr uint32_t KR_MIB_INTR_BIT1 = 0x2;
// Both limits lie below what the 6- and 7-bit fields can hold (63 and 127), so clamp and not the
// field width bounds the values written.
constexpr uint32_t KR7300_FIRSTEP_MAX = 20;
constexpr uint32_t KR7300_CYCPWR_MAX = 22;
constexpr uint8_t KR7300_CCK_LEVEL_LOW_RSSI_MAX = 6;
constexpr uint8_t KR7300_CCK_MRC_OFF_FROM = 4;

// One bit field of a baseband register. The mask is built as (1 << width) - 1, so width must stay
// below 32.
struct reg_field {
    uint32_t reg, shift, width;
};
const reg_field kFirstep = {KR_PHY_FIRSTEP, 12, 6};
const reg_field kFirstepLow = {KR_PHY_FIRSTEP_LOW, 6, 6};
const reg_field kCycpwrThr1 = {KR_PHY_CYCPWR_THR1, 1, 7};
const reg_field kCycpwrThr1Ext = {KR_PHY_CYCPWR_THR1_EXT, 9, 7};
/* The self-correlation fields of weak-signal detection; off, each holds
   its maximum. */
const reg_field kWeakFields[KR7300_ANI_WEAK_FIELDS] = {
    {KR_PHY_SFCORR_LOW, 14, 7}, {KR_PHY_SFCORR_LOW, 21, 7}, {KR_PHY_SFCORR_LOW, 8, 6},
    {KR_PHY_SFCORR, 17, 7},     {KR_PHY_SFCORR, 24, 7},     {KR_PHY_SFCORR, 0, 5},
    {KR_PHY_SFCORR_EXT, 14, 7}, {KR_PHY_SFCORR_EXT, 21, 7}, {KR_PHY_SFCORR_EXT, 0, 7},
    {KR_PHY_SFCORR_EXT, 7, 7},
};

struct ofdm_level_entry {
    uint8_t spur_level, firstep_level, weak_off;
};
// Indexed by OFDM level. Spur immunity stops rising at 7 and first-step at 8, the last indices of
// the delta tables below; weak-signal detection is given up only at the last level.
const ofdm_level_entry kOfdmLevels[KR7300_ANI_OFDM_MAX + 1] = {
    {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 0}, {4, 3, 0}, {5, 4, 0}, {6, 5, 0}, {7, 6, 0}, {7, 7, 0}, {7, 8, 1},
};
/* CCK level n: first-step level n, MRC off from level 4. */
inline uint8_t cck_firstep(uint8_t level) { return level; }
// The CCK level is also used unscaled as the first-step level, so a CCK level above 8 would have
// its first-step command refused by kr7300_ani_control.
inline uint8_t cck_mrc_off(uint8_t level) { return level >= KR7300_CCK_MRC_OFF_FROM ? 1 : 0; }

// Added to the value read from the chip, not written as it stands: level 2 leaves the first-step
// value as loaded, and in the next table level 3 does the same for cycpwr_thr1.
const int32_t kFirstepDelta[9] = {-4, -2, 0, 2, 4, 6, 8, 10, 12};
const int32_t kCycpwrDelta[8] = {-6, -4, -2, 0, 2, 4, 6, 8};

uint32_t read_field(kel_hal* kh, const reg_field& f) { return (rd(kh, f.reg) >> f.shift) & ((1u << f.width) - 1); }
void write_field(kel_hal* kh, const reg_field& f, uint32_t v) { field(kh, f.reg, f.shift, f.width, v); }

// The sum of a loaded value and a negative delta can fall below zero: 2 - 4 = -2 becomes 0 and
// does not wrap to a large field value.
uint32_t clamp(int32_t v, uint32_t max)
{
    return v < 0 ? 0 : ((uint32_t)v > max ? max : (uint32_t)v);
}

const char* on_off(bool on) { return on ? "on" : "off"; }

bool sta_or_ibss(const kel_hal* kh) { return kh->kh_opmode == HAL_M_STA || kh->kh_opmode == HAL_M_IBSS; }

int chan_mhz(const kel_hal* kh) { return kh->kh_curchan ? kh->kh_curchan->channel : 0; }

/* The beacon RSSI of the last statistics, dB: x128 average rounded by bit 6. */
int32_t stats_rssi(const kel_hal_kr7300* kr)
{
    // Example: 2624 is 20.5 x 128; the shift gives 20, bit 6 is set, and the result is 21.
    const int32_t v = kr->kh_ani_stats_in.ns_rssi[0];
    return (v >> 7) + ((v >> 6) & 1);
}

// Without new statistics the previous ones stay, so stats_rssi goes on with the last known signal.
void copy_stats(kel_hal_kr7300* kr, const kel_hal_node_stats* stats)
{
    if (stats)
        kr->kh_ani_stats_in = *stats;
}

// 300 errors in 500 ms give 600 per second. The product is taken in 64 bits because count x 1000
// passes 32 bits from 4294968 errors on; an empty interval gives 0 instead of a division by zero.
uint32_t errors_per_second(uint32_t count, int32_t listen_ms)
{
    return listen_ms > 0 ? (uint32_t)((uint64_t)count * 1000 / (uint32_t)listen_ms) : 0;
}

// Clearing the record sets chan_mhz to 0, which kr7300_get_ani_channel_index reads as a free
// entry. The high and low triggers are errors per second; rates between them change no level,
// which keeps the levels from swinging back and forth.
void init_state(kr7300_ani_state* st)
{
    std::memset(st, 0, sizeof *st);
    st->ofdm_turn = 1;
    st->ofdm_level = KR7300_ANI_OFDM_DEFAULT;
    st->cck_level = KR7300_ANI_CCK_DEFAULT;
    st->spur_level = KR7300_ANI_SPUR_DEFAULT;
    st->firstep_level = KR7300_ANI_FIRSTEP_DEFAULT;
    st->ofdm_trig_high = 1000;
    st->ofdm_trig_low = 400;
    st->cck_trig_high = 600;
    st->cck_trig_low = 300;
    st->rssi_thr_low = 7;
    st->rssi_thr_high = 40;
}

void zero_phy_error_counters(kel_hal* kh)
{
    wr(kh, KR_PHY_ERR_1, 0);
    wr(kh, KR_PHY_ERR_2, 0);
}

void write_phy_error_masks(kel_hal* kh)
{
    wr(kh, KR_PHY_ERR_MASK_1, KR_PHY_ERR_MASK_1_OFDM);
    wr(kh, KR_PHY_ERR_MASK_2, KR_PHY_ERR_MASK_2_CCK);
}

// Sends the record as it stands now, so callers must store new levels in st before they get here.
// Error rates are worked out from the counts since the last restart.
void notify(kel_hal* kh, const kr7300_ani_state* st)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ani_notify_record rec{};
    rec.ani_enabled = (uint8_t)(kr->kh_ani_flags & KR7300_ANI_ENABLED);
    rec.ofdm_level = st->ofdm_level;
    rec.spur_level = st->spur_level;
    rec.ofdm_weak_off = st->ofdm_weak_off;
    rec.cck_level = st->cck_level;
    rec.firstep_level = st->firstep_level;
    rec.listen_time = (uint16_t)st->listen_time;
    rec.cycles_total = st->cycles_total;
    rec.ofdm_errs_per_s = errors_per_second(st->ofdm_err_count, st->listen_time);
    rec.cck_errs_per_s = errors_per_second(st->cck_err_count, st->listen_time);
    rec.last_rssi = (uint8_t)st->last_rssi;
    kel_hal_ani_notify(kh->kh_sc, &rec, 0);
}

void count(kel_hal* kh, kr7300_ani_counter c) { kr7300_from_hal(kh)->kh_ani_counters[c]++; }

// Switching on puts back the values saved by kr7300_ani_load_ini_paramaters; switching off writes
// each field's maximum, 127 for a 7-bit field. On the chips excluded here only the enable bit
// changes. The registers are written on every call, but the message and counter appear only when
// the state really changes.
void set_weak_signal(kel_hal* kh, kr7300_ani_state* st, bool on)
{
    if (!kr7300_is_morvath_or_tesselin(kh)) {
        for (uint32_t i = 0; i < KR7300_ANI_WEAK_FIELDS; i++)
            write_field(kh, kWeakFields[i], on ? st->ini_weak[i] : (1u << kWeakFields[i].width) - 1);
    }
    field(kh, KR_PHY_SFCORR_LOW, 0, 1, on ? 1 : 0);
    if (st->ofdm_weak_off == (on ? 1 : 0)) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: ofdm weak signal: %s=>%s\n", __func__, chan_mhz(kh),
                            on_off(!on), on_off(on));
        count(kh, on ? KR7300_ANI_WEAK_ON : KR7300_ANI_WEAK_OFF);
    }
    st->ofdm_weak_off = on ? 0 : 1;
}

// The level indexes a table of nine, and kr7300_ani_control checks it first. Each of the two
// fields starts from its own loaded value: with 14 loaded, level 8 asks for 14 + 12 = 26 and 20 is
// written.
void set_firstep(kel_hal* kh, kr7300_ani_state* st, uint32_t level)
{
    const uint32_t v = clamp((int32_t)st->ini_firstep + kFirstepDelta[level], KR7300_FIRSTEP_MAX);
    const uint32_t v_low = clamp((int32_t)st->ini_firstep_low + kFirstepDelta[level], KR7300_FIRSTEP_MAX);
    write_field(kh, kFirstep, v);
    write_field(kh, kFirstepLow, v_low);
    if (level != st->firstep_level) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: level %d=>%d[def:%d] firstep[level]=%d ini=%d\n", __func__,
                            chan_mhz(kh), st->firstep_level, (int)level, KR7300_ANI_FIRSTEP_DEFAULT, (int)v,
                            st->ini_firstep);
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: level %d=>%d[def:%d] firstep_low[level]=%d ini=%d\n",
                            __func__, chan_mhz(kh), st->firstep_level, (int)level, KR7300_ANI_FIRSTEP_DEFAULT,
                            (int)v_low, st->ini_firstep_low);
        count(kh, level > st->firstep_level ? KR7300_ANI_FIRSTEP_UP : KR7300_ANI_FIRSTEP_DOWN);
    }
    st->firstep_level = (uint8_t)level;
}

// Works like set_firstep with eight levels: with 18 loaded, level 7 asks for 18 + 8 = 26 and 22 is
// written.
void set_spur_immunity(kel_hal* kh, kr7300_ani_state* st, uint32_t level)
{
    const uint32_t v = clamp((int32_t)st->ini_cycpwr_thr1 + kCycpwrDelta[level], KR7300_CYCPWR_MAX);
    const uint32_t v_ext = clamp((int32_t)st->ini_cycpwr_thr1_ext + kCycpwrDelta[level], KR7300_CYCPWR_MAX);
    write_field(kh, kCycpwrThr1, v);
    write_field(kh, kCycpwrThr1Ext, v_ext);
    if (level != st->spur_level) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: level %d=>%d[def:%d] cycpwr_thr1[level]=%d ini=%d\n",
                            __func__, chan_mhz(kh), st->spur_level, (int)level, KR7300_ANI_SPUR_DEFAULT, (int)v,
                            st->ini_cycpwr_thr1);
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: level %d=>%d[def:%d] cycpwr_thr1_ext[level]=%d ini=%d\n",
                            __func__, chan_mhz(kh), st->spur_level, (int)level, KR7300_ANI_SPUR_DEFAULT, (int)v_ext,
                            st->ini_cycpwr_thr1_ext);
        count(kh, level > st->spur_level ? KR7300_ANI_SPUR_UP : KR7300_ANI_SPUR_DOWN);
    }
    st->spur_level = (uint8_t)level;
}

void set_mrc_cck(kel_hal* kh, kr7300_ani_state* st, bool on)
{
    // Two MAC versions keep their register untouched, yet the state below is still updated, so the
    // level logic sees the same record on every chip.
    if (!kr7300_is_mac(kh, KR7300_MAC_240) && !kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        field(kh, KR_PHY_MRC_CCK, 0, 2, on ? 3 : 0);
    if (st->mrc_cck_off == (on ? 1 : 0)) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ** ch %d: MRC CCK: %s=>%s\n", __func__, chan_mhz(kh), on_off(!on),
                            on_off(on));
        count(kh, on ? KR7300_ANI_MRC_ON : KR7300_ANI_MRC_OFF);
    }
    st->mrc_cck_off = on ? 0 : 1;
}

/* The current channel's record, claimed when the channel has none. */
kr7300_ani_state* select_current(kel_hal* kh, uint32_t* is_new)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint32_t fresh = 0;
    kr->kh_curani = &kr->kh_ani_states[kr7300_get_ani_channel_index(kh, kh->kh_curchan, &fresh)];
    if (is_new)
        *is_new = fresh;
    return kr->kh_curani;
}

}  // namespace

// Level changes, restarts and resets ask this first. Besides the enable flag, one MAC version runs
// noise immunity only as a station.
bool kr7300_ani_runs(const kel_hal* kh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (!(kr->kh_ani_flags & KR7300_ANI_ENABLED))
        return false;
    return !kr7300_is_mac(kh, KR7300_MAC_300) || kh->kh_opmode == HAL_M_STA;
}

/* ---- life cycle ---------------------------------------------------------------------------- */

void kr7300_ani_attach(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    for (uint32_t i = 0; i < KR7300_ANI_STATES; i++)
        init_state(&kr->kh_ani_states[i]);
    std::memset(kr->kh_ani_counters, 0, sizeof kr->kh_ani_counters);
    // With no record selected, kr7300_ani_control and the level functions do nothing until a
    // channel has been chosen by a reset or an ini load.
    kr->kh_curani = nullptr;
    zero_phy_error_counters(kh);
    kr7300_enable_mib_counters(kh);
    kr->kh_ani_period = KR7300_ANI_PERIOD_MS;
    if (kh->kh_config.kc_common.kc_ani_enable)
        kr->kh_ani_flags |= KR7300_ANI_ENABLED;
}

void kr7300_ani_detach(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: Detaching Ani\n", __func__);
    kr7300_disable_mib_counters(kh);
    zero_phy_error_counters(kh);
}

// Entries are claimed in order, so a match is met before the first free entry. Only the frequency
// is compared; the flags stored at claim time let kr7300_ani_reload notice a changed channel mode.
// When the table is full, entry 0 is shared and reported as new, so the reload reads its base
// values again.
uint32_t kr7300_get_ani_channel_index(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t* is_new)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    *is_new = 1;
    for (uint32_t i = 0; i < KR7300_ANI_STATES; i++) {
        kr7300_ani_state* st = &kr->kh_ani_states[i];
        if (st->chan_mhz == chan->channel) {
            *is_new = 0;
            return i;
        }
        if (st->chan_mhz == 0) {
            st->chan_mhz = chan->channel;
            st->chan_flags = chan->channel_flags;
            return i;
        }
    }
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: No more channel states left. Using channel 0\n", __func__);
    return 0;
}

// Must run while the chip holds its initial register values: what is read here becomes the base
// for every later delta, so reading adjusted registers would add the deltas twice. The OFDM and
// CCK levels are kept for kr7300_ani_reset to apply again, while the spur and first-step levels go
// back to the defaults that match the registers.
void kr7300_ani_load_ini_paramaters(kel_hal* kh, kr7300_ani_state* st)
{
    for (uint32_t i = 0; i < KR7300_ANI_WEAK_FIELDS; i++)
        st->ini_weak[i] = (uint16_t)read_field(kh, kWeakFields[i]);
    st->ini_firstep = (uint16_t)read_field(kh, kFirstep);
    st->ini_firstep_low = (uint16_t)read_field(kh, kFirstepLow);
    st->ini_cycpwr_thr1 = (uint16_t)read_field(kh, kCycpwrThr1);
    st->ini_cycpwr_thr1_ext = (uint16_t)read_field(kh, kCycpwrThr1Ext);
    st->spur_level = KR7300_ANI_SPUR_DEFAULT;
    st->firstep_level = KR7300_ANI_FIRSTEP_DEFAULT;
    st->ofdm_weak_off = 0;
    st->mrc_cck_off = 0;
    // Zero makes the next listen-time reading count as the first one, which only stores its
    // baselines.
    st->cycles_total = 0;
}

// Makes the channel's record current as well as printing. Without a channel it returns null and
// leaves is_new unset, so callers must test the pointer first.
static kr7300_ani_state* select_and_print(kel_hal* kh, uint32_t macmode, const char* func, uint32_t* is_new)
{
    if (!kh->kh_curchan)
        return nullptr;
    kr7300_ani_state* st = select_current(kh, is_new);
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ver %d.%d opmode %u chan %d Mhz/0x%x macmode %d\n", func,
                        (int)kh->kh_mac_version, (int)kh->kh_mac_rev, kh->kh_opmode, kh->kh_curchan->channel,
                        kh->kh_curchan->channel_flags, (int)macmode);
    return st;
}

void kr7300_ani_init_defaults(kel_hal* kh, uint32_t macmode)
{
    uint32_t is_new;
    kr7300_ani_state* st = select_and_print(kh, macmode, __func__, &is_new);
    if (st)
        kr7300_ani_load_ini_paramaters(kh, st);
}

void kr7300_ani_reload(kel_hal* kh, uint32_t macmode)
{
    uint32_t is_new;
    kr7300_ani_state* st = select_and_print(kh, macmode, __func__, &is_new);
    if (!st)
        return;
    constexpr uint32_t KR7300_ANI_RELOAD_FLAGS = 0x7C070;
    // A known channel keeps its saved base values unless one of the masked flags differs from
    // those stored with the record; differences in other flags are ignored.
    if (is_new || ((st->chan_flags ^ kh->kh_curchan->channel_flags) & KR7300_ANI_RELOAD_FLAGS))
        kr7300_ani_load_ini_paramaters(kh, st);
    else
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s:don't reload ani INI defaults\n ", __func__);
}

/* ---- commands ---------------------------------------------------------------------------------- */

bool kr7300_ani_control(kel_hal* kh, uint32_t cmd, uint32_t param)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ani_state* st = kr->kh_curani;
    // The word is a permission mask: a command whose bits are cleared in it no longer reaches its
    // case. As an access point off 2 GHz, kr7300_ani_reset leaves only the mode bit, so the level
    // commands have no effect there.
    cmd &= kr->kh_ani_word;
    // The mode command passes without a record but has no case below, so it ends in the default
    // branch before st is used.
    if ((!kh->kh_curchan || !st) && cmd != KR7300_ANI_MODE) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: ignoring cmd 0x%02x - no channel\n", __func__, cmd);
        return false;
    }
    switch (cmd) {
    case KR7300_ANI_PRESENT:
        break;
    case KR7300_ANI_OFDM_WEAK_SIGNAL:
        set_weak_signal(kh, st, param != 0);
        break;
    case KR7300_ANI_FIRSTEP_LEVEL:
        // Keeps the index inside the nine entries of kFirstepDelta; the spur check below does the
        // same for the eight of kCycpwrDelta.
        if (param > 8) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "%s: HAL_ANI_FIRSTEP_LEVEL level out of range (%u > %u)\n",
                                __func__, param, 9u);
            return false;
        }
        set_firstep(kh, st, param);
        break;
    case KR7300_ANI_SPUR_IMMUNITY_LEVEL:
        if (param > 7) {
            kel_hal_debug_print(kh, KH_DBG_ANI, "%s: HAL_ANI_SPUR_IMMUNITY_LEVEL level out of range (%u > %u)\n",
                                __func__, param, 8u);
            return false;
        }
        set_spur_immunity(kh, st, param);
        break;
    case KR7300_ANI_MRC_CCK:
        set_mrc_cck(kh, st, param != 0);
        break;
    default:
        return false;
    }
    // Reached by each accepted command, also when the value was already set and for
    // KR7300_ANI_PRESENT, which writes nothing.
    notify(kh, st);
    return true;
}

// Turns one OFDM level into up to three commands, sending only those whose setting differs from
// the record. A null record or a level past the table is ignored.
void kr7300_ani_set_odfm_noise_immunity_level(kel_hal* kh, uint8_t level)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ani_state* st = kr->kh_curani;
    if (!st || level > KR7300_ANI_OFDM_MAX)
        return;
    const int32_t rssi = stats_rssi(kr);
    st->last_rssi = rssi;
    kel_hal_debug_print(kh, KH_DBG_ANI, "**** %s: ofdmlevel %d=>%d, rssi=%d[lo=%d hi=%d]\n", __func__,
                        st->ofdm_level, level, rssi, st->rssi_thr_low, st->rssi_thr_high);
    // Stored before the commands because each of them reports the record through notify.
    st->ofdm_level = level;
    const ofdm_level_entry& e = kOfdmLevels[level];
    if (st->spur_level != e.spur_level)
        kr7300_ani_control(kh, KR7300_ANI_SPUR_IMMUNITY_LEVEL, e.spur_level);
    // OFDM and CCK share the first-step setting, and the smaller demand must not undo the larger.
    // OFDM level 5 asks for 4; at CCK level 6, which asks for 6, the command is skipped.
    if (st->firstep_level != e.firstep_level && e.firstep_level >= cck_firstep(st->cck_level))
        kr7300_ani_control(kh, KR7300_ANI_FIRSTEP_LEVEL, e.firstep_level);
    // Only a station with a beacon above the high threshold (40 dB by default) may lose
    // weak-signal detection, and then only if the table says so. In any other case detection that
    // is off is switched on again, since weak frames may be the wanted ones.
    if (kh->kh_opmode == HAL_M_STA && rssi > st->rssi_thr_high) {
        if (st->ofdm_weak_off != e.weak_off)
            kr7300_ani_control(kh, KR7300_ANI_OFDM_WEAK_SIGNAL, e.weak_off ? 0 : 1);
    } else if (st->ofdm_weak_off) {
        kr7300_ani_control(kh, KR7300_ANI_OFDM_WEAK_SIGNAL, 1);
    }
}

void kr7300_ani_set_cck_noise_immunity_level(kel_hal* kh, uint8_t level)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ani_state* st = kr->kh_curani;
    if (!st || level > KR7300_ANI_CCK_MAX)
        return;
    const int32_t rssi = stats_rssi(kr);
    st->last_rssi = rssi;
    kel_hal_debug_print(kh, KH_DBG_ANI, "**** %s: ccklevel %d=>%d, rssi=%d[lo=%d hi=%d]\n", __func__,
                        st->cck_level, level, rssi, st->rssi_thr_low, st->rssi_thr_high);
    // A station with a weak beacon (7 dB or less by default) is held at level 6, so a request for
    // 8 at 5 dB stores 6. The cap comes before the level is stored, so record and chip agree.
    if (kh->kh_opmode == HAL_M_STA && rssi <= st->rssi_thr_low && level > KR7300_CCK_LEVEL_LOW_RSSI_MAX)
        level = KR7300_CCK_LEVEL_LOW_RSSI_MAX;
    st->cck_level = level;
    // The same sharing seen from the CCK side: the first-step level changes only if CCK asks for
    // at least as much as the current OFDM level.
    if (st->firstep_level != cck_firstep(level) && cck_firstep(level) >= kOfdmLevels[st->ofdm_level].firstep_level)
        kr7300_ani_control(kh, KR7300_ANI_FIRSTEP_LEVEL, cck_firstep(level));
    // The command's parameter means on, the record holds off, hence the inversion.
    if (st->mrc_cck_off != cck_mrc_off(level))
        kr7300_ani_control(kh, KR7300_ANI_MRC_CCK, cck_mrc_off(level) ? 0 : 1);
}

void kr7300_ani_ofdm_err_trigger(kel_hal* kh)
{
    kr7300_ani_state* st = kr7300_from_hal(kh)->kh_curani;
    // One step per trigger, stopping at the top level, so a noisy channel climbs over several
    // intervals rather than in one jump.
    if (kr7300_ani_runs(kh) && st && st->ofdm_level < KR7300_ANI_OFDM_MAX)
        kr7300_ani_set_odfm_noise_immunity_level(kh, st->ofdm_level + 1);
}

void kr7300_ani_cck_err_trigger(kel_hal* kh)
{
    kr7300_ani_state* st = kr7300_from_hal(kh)->kh_curani;
    if (kr7300_ani_runs(kh) && st && st->cck_level < KR7300_ANI_CCK_MAX)
        kr7300_ani_set_cck_noise_immunity_level(kh, st->cck_level + 1);
}

// Lowers one of the two levels by one step. OFDM goes first on its turn or when CCK is already at
// 0; otherwise CCK goes, also when it is OFDM's turn but OFDM is at 0. With both at 0 nothing
// happens.
void kr7300_ani_lower_immunity(kel_hal* kh)
{
    kr7300_ani_state* st = kr7300_from_hal(kh)->kh_curani;
    if (!st)
        return;
    if (st->ofdm_level > 0 && (st->ofdm_turn || st->cck_level == 0))
        kr7300_ani_set_odfm_noise_immunity_level(kh, st->ofdm_level - 1);
    else if (st->cck_level > 0)
        kr7300_ani_set_cck_noise_immunity_level(kh, st->cck_level - 1);
}

/* ---- channel change, restart, listen time ---------------------------------------------------- */

void kr7300_ani_reset(kel_hal* kh, bool scanning)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (!kr7300_ani_runs(kh) || !kh->kh_curchan)
        return;
    kr7300_ani_state* st = select_current(kh, nullptr);
    count(kh, KR7300_ANI_RESETS);

    if (kh->kh_opmode == HAL_M_HOSTAP)
        kr->kh_ani_word = (kh->kh_curchan->channel_flags & CHANNEL_2GHZ) ? KR7300_ANI_WORD_HOSTAP_2GHZ : 0;
    // Set after the access-point assignment, which would otherwise drop the bit.
    kr->kh_ani_word |= KR7300_ANI_MODE;

    if (!scanning && sta_or_ibss(kh)) {
        kel_hal_debug_print(kh, KH_DBG_ANI,
                            "%s: Restore history: opmode %u chan %d Mhz/0x%x is_scanning=%d restore=%d ofdm:%d "
                            "cck:%d\n",
                            __func__, kh->kh_opmode, kh->kh_curchan->channel, kh->kh_curchan->channel_flags,
                            (int)scanning, (int)st->must_restore, st->ofdm_level, st->cck_level);
        // The same level is passed in on purpose: after an ini load the spur and first-step
        // settings are at their defaults, and the level functions send the commands that bring the
        // chip back to the channel's levels.
        kr7300_ani_set_odfm_noise_immunity_level(kh, st->ofdm_level);
        kr7300_ani_set_cck_noise_immunity_level(kh, st->cck_level);
        st->must_restore = 0;
    } else if (st->ofdm_level != KR7300_ANI_OFDM_DEFAULT || st->cck_level != KR7300_ANI_CCK_DEFAULT) {
        kel_hal_debug_print(kh, KH_DBG_ANI,
                            "%s: Restore defaults: opmode %u chan %d Mhz/0x%x is_scanning=%d restore=%d ofdm:%d "
                            "cck:%d\n",
                            __func__, kh->kh_opmode, kh->kh_curchan->channel, kh->kh_curchan->channel_flags,
                            (int)scanning, (int)st->must_restore, st->ofdm_level, st->cck_level);
        if (!sta_or_ibss(kh)) {
            kr7300_ani_set_odfm_noise_immunity_level(kh, KR7300_ANI_OFDM_DEFAULT);
            kr7300_ani_set_cck_noise_immunity_level(kh, KR7300_ANI_CCK_DEFAULT);
        } else {
            /* Scanning: the defaults go to the chip, the channel keeps its levels. */
            kr7300_ani_control(kh, KR7300_ANI_SPUR_IMMUNITY_LEVEL, KR7300_ANI_SPUR_DEFAULT);
            kr7300_ani_control(kh, KR7300_ANI_FIRSTEP_LEVEL, KR7300_ANI_FIRSTEP_DEFAULT);
            kr7300_ani_control(kh, KR7300_ANI_OFDM_WEAK_SIGNAL, 1);
            kr7300_ani_control(kh, KR7300_ANI_MRC_CCK, 1);
            // Tells kr7300_ani_kr_poll to call this function again with scanning false, which
            // applies the levels kept in the record.
            st->must_restore = 1;
        }
    }
    kr7300_ani_restart(kh);
    write_phy_error_masks(kh);
}

// Hardware counters and their copies in the record must be zeroed together: the poll adds the
// difference of the two to the totals, and an old copy against a zeroed counter would wrap to a
// huge value.
void kr7300_ani_restart(kel_hal* kh)
{
    kr7300_ani_state* st = kr7300_from_hal(kh)->kh_curani;
    if (!kr7300_ani_runs(kh) || !st)
        return;
    st->listen_time = 0;
    zero_phy_error_counters(kh);
    write_phy_error_masks(kh);
    kr7300_update_mib_mac_stats(kh);
    st->ofdm_err_count = 0;
    st->cck_err_count = 0;
}

// Milliseconds since the last call in which neither of the two other counters advanced. If the
// total grew by 4840000 cycles and the others by 440000 together, a clock of 44 gives 4400000 /
// 44000 = 100 ms.
int32_t kr7300_ani_get_listen_time(kel_hal* kh)
{
    kr7300_ani_state* st = kr7300_from_hal(kh)->kh_curani;
    if (!st)
        return 0;
    const uint32_t a = rd(kh, KR_TFCNT);
    const uint32_t b = rd(kh, KR_RFCNT);
    const uint32_t total = rd(kh, KR_CCCNT);
    int32_t listen = 0;
    // A first reading or a cycle counter that went backward gives no usable difference. The result
    // is then 0, which the poll treats as a bad interval, while the baselines below are stored for
    // the next call.
    if (st->cycles_total != 0 && st->cycles_total <= total) {
        const int32_t cycles = (int32_t)((total - st->cycles_total) - (b - st->cycles_b) - (a - st->cycles_a));
        const int32_t per_ms = (int32_t)(kel_hal_get_mac_clock(kh) & 0xFF) * 1000;
        // A clock reading of 0 gives 0 ms instead of a division by zero.
        listen = per_ms ? cycles / per_ms : 0;
    } else {
        count(kh, KR7300_ANI_CYCLE_RESTARTS);
    }
    st->cycles_a = a;
    st->cycles_b = b;
    st->cycles_total = total;
    return listen;
}

/* ---- poll and MIB interrupt ------------------------------------------------------------------- */

void kr7300_ani_kr_poll(kel_hal* kh, kel_hal_node_stats* stats, const kel_channel*)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    copy_stats(kr, stats);
    kr7300_ani_state* st = kr->kh_curani;
    if (!st) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: can't poll - no ANI not initialized for this channel\n", __func__);
        return;
    }
    // The chip still has the scan defaults, so this poll only puts the channel's levels back and
    // judges no error rate.
    if (st->must_restore) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: must restore - calling kr7300_ani_restart\n", __func__);
        kr7300_ani_reset(kh, false);
        return;
    }
    const int32_t t = kr7300_ani_get_listen_time(kh);
    if (t <= 0) {
        count(kh, KR7300_ANI_BAD_LISTEN_TIMES);
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: listen_time=%d - calling kr7300_ani_restart\n", __func__, (int)t);
        kr7300_ani_restart(kh);
        return;
    }
    st->listen_time += t;
    kr7300_update_mib_mac_stats(kh);
    const uint32_t ofdm = rd(kh, KR_PHY_ERR_1);
    const uint32_t cck = rd(kh, KR_PHY_ERR_2);
    // The hardware counters run on between polls, so only the growth since the last poll goes into
    // the running totals.
    kr->kh_ani_counters[KR7300_ANI_OFDM_ERRORS] += ofdm - st->ofdm_err_count;
    kr->kh_ani_counters[KR7300_ANI_CCK_ERRORS] += cck - st->cck_err_count;
    st->ofdm_err_count = ofdm;
    st->cck_err_count = cck;
    // Totals and listen time are kept up even when immunity control does not run; only the level
    // decisions are skipped.
    if (!kr7300_ani_runs(kh))
        return;

    const int32_t listen = st->listen_time;
    const uint32_t o = errors_per_second(ofdm, listen);
    const uint32_t c = errors_per_second(cck, listen);
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: listen_time=%d OFDM:%d errs=%d/s CCK:%d errs=%d/s ofdm_turn=%d\n",
                        __func__, (int)listen, (int)ofdm, (int)o, (int)cck, (int)c, (int)st->ofdm_turn);
    const int32_t period = (int32_t)kr->kh_ani_period;
    if (listen <= 5 * period) {
        if (listen <= period)
            return;
        // If both rates are too high, ofdm_turn decides which one is treated. 600 OFDM errors in
        // 500 ms are 1200 per second, above the default 1000; the raise clears the turn, so CCK
        // comes first next time if it is still too high.
        if (o > st->ofdm_trig_high && (c <= st->cck_trig_high || st->ofdm_turn)) {
            kel_hal_debug_print(kh, KH_DBG_ANI,
                                "%s: 2 listen_time=%d OFDM:%d errs=%d/s(>%d) -> kr7300_ani_ofdm_err_trigger\n",
                                __func__, (int)listen, (int)ofdm, (int)o, (int)st->ofdm_trig_high);
            kr7300_ani_ofdm_err_trigger(kh);
            kr7300_ani_restart(kh);
            st->ofdm_turn = 0;
        } else if (c > st->cck_trig_high) {
            kel_hal_debug_print(kh, KH_DBG_ANI,
                                "%s: 3 listen_time=%d CCK:%d errs=%d/s(>%d) -> kr7300_ani_cck_err_trigger\n", __func__,
                                (int)listen, (int)cck, (int)c, (int)st->cck_trig_high);
            kr7300_ani_cck_err_trigger(kh);
            kr7300_ani_restart(kh);
            st->ofdm_turn = 1;
        }
        return;
    }
    // Both rates must be low before immunity is given up. Passing the turn on makes the next quiet
    // interval try the other level. A high rate first seen this late raises nothing; the counts
    // just start again.
    if (o <= st->ofdm_trig_low && c <= st->cck_trig_low) {
        kel_hal_debug_print(kh, KH_DBG_ANI,
                            "%s: 1. listen_time=%d OFDM:%d errs=%d/s(<%d)  CCK:%d errs=%d/s(<%d) -> "
                            "kr7300_ani_lower_immunity\n",
                            __func__, (int)listen, (int)ofdm, (int)o, (int)st->ofdm_trig_low, (int)cck, (int)c,
                            (int)st->cck_trig_low);
        kr7300_ani_lower_immunity(kh);
        st->ofdm_turn = !st->ofdm_turn;
    }
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: 1 listen_time=%d ofdm=%d/s cck=%d/s - calling kr7300_ani_restart\n",
                        __func__, (int)listen, (int)o, (int)c);
    kr7300_ani_restart(kh);
}

// Handles counter interrupts between polls. The filter counters are zeroed on every call, while
// the error counters are left for the poll unless they are nearly full.
void kr7300_process_mib_intr(kel_hal* kh, kel_hal_node_stats* stats)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    wr(kh, KR_FILT_OFDM, 0);
    wr(kh, KR_FILT_CCK, 0);
    if (!(rd(kh, KR_MIB_INTR_STATUS) & KR_MIB_INTR_BIT1))
        wr(kh, KR_MIB_INTR_STATUS, 1);
    kr7300_update_mib_mac_stats(kh);
    copy_stats(kr, stats);
    if (!kr7300_ani_runs(kh)) {
        // With no poll decisions to restart them, the error counters are zeroed here.
        zero_phy_error_counters(kh);
        return;
    }
    const uint32_t ofdm = rd(kh, KR_PHY_ERR_1);
    const uint32_t cck = rd(kh, KR_PHY_ERR_2);
    // Both top bits must be set, a count of at least 0xC00000. The restart drops the interval
    // before the counter can overflow and spoil the poll's difference.
    if ((ofdm & KR_PHY_ERR_SATURATED) == KR_PHY_ERR_SATURATED || (cck & KR_PHY_ERR_SATURATED) == KR_PHY_ERR_SATURATED)
        kr7300_ani_restart(kh);
}

/* ---- MIB counters ------------------------------------------------------------------------------------ */

void kr7300_enable_mib_counters(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: Enable MIB counters\n", __func__);
    kr7300_update_mib_mac_stats(kh);
    wr(kh, KR_FILT_OFDM, 0);
    wr(kh, KR_FILT_CCK, 0);
    // Undoes the value that kr7300_disable_mib_counters writes to the same register, so counting
    // resumes.
    wr(kh, KR_MIBC, 0);
    write_phy_error_masks(kh);
}

void kr7300_disable_mib_counters(kel_hal* kh)
{
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: Disabling MIB counters\n", __func__);
    wr(kh, KR_MIBC, KR_MIBC_FREEZE_CLEAR);
    kr7300_update_mib_mac_stats(kh);
    wr(kh, KR_FILT_OFDM, 0);
    wr(kh, KR_FILT_CCK, 0);
}
