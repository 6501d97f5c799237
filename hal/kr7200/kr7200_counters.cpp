// Counters, channel load, RIFS, immunity and antenna controls of the kr7200
// family.
#include "hal/kr7200/kr7200_counters.h"

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

// Reads and programs registers directly, keeping what must survive between calls in the
// kel_hal_kr7200 behind the handle. The two channel-load functions work on differences between
// counter readings, and each has its own stored samples, so calling one does not shorten the
// other's interval. RIFS control takes one of two paths chosen by capability: rewriting eleven
// registers, or the delay workaround on two; both use the same saved words and the same enabled
// flag. Immunity and antenna settings also remember their last state, so that the earlier
// thresholds or chain masks can be put back.
constexpr uint32_t REG_TFCNT = 0x80EC;   // transmit frame cycles
constexpr uint32_t REG_RFCNT = 0x80F0;   // receive frame cycles
constexpr uint32_t REG_RCCNT = 0x80F4;   // receive-clear (busy) cycles
constexpr uint32_t REG_CCCNT = 0x80F8;   // all cycles
constexpr uint32_t REG_EXT_BUSY = 0x8328;
constexpr uint32_t REG_MIBC = 0x0040;
constexpr uint32_t MIBC_CLEAR = 1u << 2;
constexpr uint32_t REG_DIAG_SW = 0x8048;
constexpr uint32_t DIAG_RX_CLEAR_CTL = 1u << 28;
constexpr uint32_t DIAG_RX_CLEAR_EXT = 1u << 29;
constexpr uint32_t REG_PPM_TRIGGER = 0x99DC;
constexpr uint32_t REG_PPM_FORCE = 0x9810;
constexpr uint32_t PPM_FORCE = 1u << 12;
// Limits the size of the offset kr7200PpmForce programs, in the units of the signed 12-bit
// register field.
constexpr int32_t PPM_MAX = 320;
constexpr uint32_t NO_ANSWER = 0xFF;
// First value whose product with 100 no longer fits in 32 bits: 42,949,672 x 100 is 4,294,967,200
// and fits, one more does not.
constexpr uint32_t EXT_BUSY_SCALE_LIMIT = 0x028F5C29;

constexpr uint32_t MIB_REGS[KH_MIB_MAC_COUNTERS] = {0x8090, 0x808C, 0x8088, 0x8094, 0x8098};

/* The registers RIFS reception changes, saved before and written back. */
constexpr uint32_t RIFS_REGS[11] = {0x9844, 0x9850, 0x9858, 0x9860, 0x9918, 0x9924,
                                    0x9944, 0x99AC, 0x99BC, 0xA228, 0xA388};
enum RifsReg { R9844, R9850, R9858, R9860, R9918, R9924, R9944, R99AC, R99BC, RA228, RA388 };

inline uint32_t field(uint32_t v, uint32_t shift, uint32_t width, uint32_t value)
{
    // A shift by 32 is undefined for a 32-bit value, so full width takes 0 - 1, which is all ones.
    // For shift 14 and width 7 the mask is 0x1FC000; bits of value beyond the width are cut off
    // and cannot spill into neighbouring fields.
    const uint32_t mask = ((width == 32 ? 0 : (1u << width)) - 1) << shift;
    return (v & ~mask) | ((value << shift) & mask);
}

// Without a current channel this and chan_ht40 are both false, so callers fall through to their
// non-5 GHz, non-HT40 values.
inline bool chan_5ghz(const kel_hal* kh) { return kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_5GHZ); }
inline bool chan_ht40(const kel_hal* kh)
{
    return kh->kh_curchan && (kh->kh_curchan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS));
}

/* Percentage of delta over cycles in 64 bits: delta x 100 overflows 32 bits
   past 42,949,672 cycles. */
inline uint32_t pct(uint32_t delta, uint32_t cycles) { return (uint32_t)((uint64_t)delta * 100 / cycles); }

}  // namespace

/* ---- MIB counters --------------------------------------------------------------------------- */

void kr7200UpdateMibMacStats(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // The raw register value is added, not a difference, so the totals hold only if the hardware
    // counters restart from zero between calls.
    for (uint32_t i = 0; i < KH_MIB_MAC_COUNTERS; i++)
        kr->kh_mib_stats[i] += rd(kh, MIB_REGS[i]);
}

void kr7200GetMibMacStats(kel_hal* kh, kel_hal_mib_stats* stats)
{
    // Copies the software totals without touching the hardware; they are as fresh as the last
    // kr7200UpdateMibMacStats.
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t i = 0; i < KH_MIB_MAC_COUNTERS; i++)
        stats->counter[i] = kr->kh_mib_stats[i];
}

void kr7200ClearMibCounters(kel_hal* kh)
{
    const uint32_t v = rd(kh, REG_MIBC);
    // The clear bit is pulsed. Both writes start from the same reading, so the other bits keep
    // their values and the clear bit ends up off even if it was on before.
    wr(kh, REG_MIBC, v | MIBC_CLEAR);
    wr(kh, REG_MIBC, v & ~MIBC_CLEAR);
}

/* ---- cycle counters -------------------------------------------------------------------------- */

void kr7200GetMibCycleCounts(kel_hal* kh, kel_hal_cycle_counts* counts)
{
    counts->tx_frame_count = rd(kh, REG_TFCNT);
    counts->rx_frame_count = rd(kh, REG_RFCNT);
    counts->rx_clear_count = rd(kh, REG_RCCNT);
    counts->cycle_count = rd(kh, REG_CCCNT);
    // The frame counters are read a second time; a value that changed within these few register
    // reads shows the counter is running at this moment.
    const uint32_t tx = rd(kh, REG_TFCNT);
    const uint32_t rx = rd(kh, REG_RFCNT);
    counts->tx_frame_moving = tx != counts->tx_frame_count;
    counts->rx_frame_moving = rx != counts->rx_frame_count;
}

bool kr7200GetMibCycleCountsPct(kel_hal* kh, uint32_t* rx_clear_pct, uint32_t* rx_frame_pct,
                                uint32_t* tx_frame_pct)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t* s = kr->kh_cycle_samples;  // cycles, receive clear, receive frame, transmit frame
    // The counters are read in the same order on each call, which keeps the small delay between
    // the reads about equal in both samples.
    const uint32_t rc = rd(kh, REG_RCCNT);
    const uint32_t rf = rd(kh, REG_RFCNT);
    const uint32_t tf = rd(kh, REG_TFCNT);
    const uint32_t cc = rd(kh, REG_CCCNT);
    bool ok = false;
    // A stored cycle count of 0 stands for "no sample yet". After a wrap the interval cannot be
    // used either, and the three outputs are left as the caller had them.
    if (s[0] == 0 || cc < s[0]) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: cycle counter wrap. ExtBusy = 0\n", __func__);
    } else if (cc != s[0]) {
        // Not zero here, so pct can divide. With 1,000,000 cycles passed and 250,000 of them
        // counted busy, the result is 25.
        const uint32_t cycles = cc - s[0];
        *rx_clear_pct = pct(rc - s[1], cycles);
        *rx_frame_pct = pct(rf - s[2], cycles);
        *tx_frame_pct = pct(tf - s[3], cycles);
        ok = true;
    }
    // Stored on failure too, so that the next call has a fresh starting point and recovers after a
    // wrap.
    s[0] = cc, s[1] = rc, s[2] = rf, s[3] = tf;
    return ok;
}

uint32_t kr7200Get11nExtBusy(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t* s = kr->kh_ext_busy_samples;  // cycles, receive clear, extension busy
    const uint32_t rc = rd(kh, REG_RCCNT);
    const uint32_t eb = rd(kh, REG_EXT_BUSY);
    const uint32_t cc = rd(kh, REG_CCCNT);
    uint32_t busy = NO_ANSWER;
    // One counter that went backwards spoils the whole interval, because the unsigned differences
    // below would become huge.
    if (s[0] != 0 && cc >= s[0] && rc >= s[1] && eb >= s[2]) {
        const uint32_t d_cycle = cc - s[0], d_clear = rc - s[1], d_ext = eb - s[2];
        // From KR7220 on, extension busy is measured against all cycles; before it, only against
        // cycles the receive-clear counter did not count. With 1000 cycles, 400 clear counts and
        // 150 extension counts that gives 15 on the newer chips and 150 of 600, so 25, on the
        // older ones. A reference of 0 leaves NO_ANSWER.
        uint32_t ref = d_cycle;
        if (kh->kh_mac_version < KR7200_MAC_KR7220)
            ref = d_clear < d_cycle ? d_cycle - d_clear : 0;
        if (ref != 0) {
            // Larger counts lose their low 7 bits on both sides before the multiplication, which
            // keeps the ratio nearly the same and the product within 32 bits. A reference below
            // 128 would become 0 there, so that case keeps NO_ANSWER instead of dividing.
            if (d_ext < EXT_BUSY_SCALE_LIMIT)
                busy = d_ext * 100 / ref;
            else if (ref >> 7)
                busy = (d_ext >> 7) * 100 / (ref >> 7);
            if (busy != NO_ANSWER && busy > 100)
                busy = 100;
        }
    }
    s[0] = cc, s[1] = rc, s[2] = eb;
    return busy;
}

void kr7200GetVowStats(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask)
{
    // Only the counters selected in mask are read; the other fields of stats keep the caller's
    // values.
    if (mask & KH_VOW_TX_FRAME)
        stats->tx_frame_count = rd(kh, REG_TFCNT);
    if (mask & KH_VOW_RX_FRAME)
        stats->rx_frame_count = rd(kh, REG_RFCNT);
    if (mask & KH_VOW_RX_CLEAR)
        stats->rx_clear_count = rd(kh, REG_RCCNT);
    if (mask & KH_VOW_CYCLES)
        stats->cycle_count = rd(kh, REG_CCCNT);
    if (mask & KH_VOW_EXT_RX_CLEAR)
        stats->ext_rx_clear_count = rd(kh, REG_EXT_BUSY);
}

/* ---- receive clear, CCA, RSSI ---------------------------------------------------------------------- */

uint32_t kr7200Get11nRxClear(kel_hal* kh) { return (rd(kh, REG_DIAG_SW) & DIAG_RX_CLEAR_CTL) ? 3 : 0; }

void kr7200Set11nRxClear(kel_hal* kh, uint32_t flags)
{
    // Flag bit 0 drives the control bit and bit 1 the extension bit; a flag that is absent clears
    // its bit, so each call sets the complete state.
    rmw(kh, REG_DIAG_SW, DIAG_RX_CLEAR_CTL, (flags & 1) ? DIAG_RX_CLEAR_CTL : 0);
    rmw(kh, REG_DIAG_SW, DIAG_RX_CLEAR_EXT, (flags & 2) ? DIAG_RX_CLEAR_EXT : 0);
}

uint32_t kr7200GetCcaThreshold(kel_hal* kh)
{
    // The threshold starts at bit 12 and is 7 bits wide before KR7220, 8 bits from it on.
    const uint32_t v = rd(kh, 0x9864) >> 12;
    return kh->kh_mac_version < KR7200_MAC_KR7220 ? v & 0x7F : v & 0xFF;
}

uint32_t kr7200GetCurRssi(kel_hal* kh)
{
    return rd(kh, kh->kh_mac_version < KR7200_MAC_KR7220 ? 0x9C1C : 0x9C3C) & 0xFF;
}

/* ---- PPM ------------------------------------------------------------------------------------------ */

uint32_t kr7200PpmGetRssiDump(kel_hal* kh)
{
    // When this bit is set, the second and third readings change places. With c0 0x10, a 0x20 and
    // b 0x30 the result is 0x302010, or 0x203010 when swapped.
    const uint32_t swap = rd(kh, 0xA268) & (1u << 6);
    const uint32_t c0 = rd(kh, 0x9CFC) & 0xFF;
    const uint32_t a = rd(kh, 0xACFC) & 0xFF;
    const uint32_t b = rd(kh, 0xBCFC) & 0xFF;
    return c0 | ((swap ? b : a) << 8) | ((swap ? a : b) << 16);
}

uint32_t kr7200PpmArmTrigger(kel_hal* kh)
{
    const uint32_t v = rd(kh, REG_PPM_TRIGGER);
    // Read right before the arming write, so the returned time is not later than the arming.
    const uint32_t tsf = rd(kh, 0x804C);
    wr(kh, REG_PPM_TRIGGER, v | 1);
    return tsf;
}

// Reports 1 when the bit set by kr7200PpmArmTrigger reads back as 0, which is also the answer if
// it was not armed at all.
uint32_t kr7200PpmGetTrigger(kel_hal* kh) { return (rd(kh, REG_PPM_TRIGGER) & 1) ? 0 : 1; }

void kr7200PpmForce(kel_hal* kh)
{
    // A 12-bit two's complement number, split into sign and size so that the limit works on both
    // sides. Raw 0xFF0 is -16 and goes back as 0xFF0; raw 0x800 is -2048, is cut to -320 and goes
    // back as 0xEC0.
    const uint32_t raw = rd(kh, 0x9CF4) & 0xFFF;
    const bool negative = raw & 0x800;
    int32_t magnitude = negative ? (int32_t)(0x1000 - raw) : (int32_t)raw;
    if (magnitude > PPM_MAX) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s Correcting ppm out of range %x\n", __func__, raw);
        magnitude = PPM_MAX;
    }
    const uint32_t value = (uint32_t)(negative ? -magnitude : magnitude) & 0xFFF;
    // Offset and force bit change in a single write, so the chip does not see the force bit with
    // an old offset.
    wr(kh, REG_PPM_FORCE, (rd(kh, REG_PPM_FORCE) & ~0x1FFFu) | PPM_FORCE | value);
}

// The offset stays in the low 12 bits, and kr7200PpmGetForceState still returns it, now without
// bit 12.
void kr7200PpmUnForce(kel_hal* kh) { rmw(kh, REG_PPM_FORCE, PPM_FORCE, 0); }

uint32_t kr7200PpmGetForceState(kel_hal* kh) { return rd(kh, REG_PPM_FORCE) & 0x1FFF; }

/* ---- RIFS ------------------------------------------------------------------------------------------ */

bool kr7200Set11nRxRifs(kel_hal* kh, bool enable)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // With capability 39 the eleven registers below stay untouched: the request goes to the delay
    // workaround if capability 52 is there, and is refused otherwise.
    if (kr7200GetCapability(kh, 39, 0, nullptr) == KH_CAP_YES) {
        if (kr7200GetCapability(kh, 52, 0, nullptr) == KH_CAP_YES)
            return kr7200SetRifsDelay(kh, enable);
        return false;
    }
    uint32_t* saved = kr->kh_rifs_saved;
    if (enable) {
        // A second enable must stop here, or it would save the already changed registers and lose
        // the originals.
        if (kr->kh_rifs_enabled)
            return true;
        for (uint32_t i = 0; i < 11; i++)
            saved[i] = rd(kh, RIFS_REGS[i]);
        wr(kh, 0x9850, field(saved[R9850], 20, 8, 0xDE));
        wr(kh, 0x9858, field(saved[R9858], 12, 6, 0));
        wr(kh, 0x9860, field(saved[R9860], 3, 3, 3));
        wr(kh, 0x9924, field(saved[R9924], 0, 8, 0x1D));
        wr(kh, 0x9944, field(saved[R9944], 28, 1, 0));
        wr(kh, 0xA388, field(saved[RA388], 26, 1, 1));
        wr(kh, 0x99AC, field(saved[R99AC], 0, 8, 0));
        wr(kh, 0x99BC, field(saved[R99BC], 9, 7, 0x0E));
        // Band and width are taken from the channel current at this moment. While the flag stays
        // set, a later enable returns early and does not choose again, so a channel change needs a
        // disable and enable to get its own values.
        const bool ht40 = chan_ht40(kh);
        if (chan_5ghz(kh)) {
            wr(kh, 0x9844, field(saved[R9844], 0, 14, 0x161E));
            wr(kh, 0xA228, field(saved[RA228], 9, 8, 0));
            wr(kh, 0x9918, ht40 ? 0x78 : 0x3C);
        } else {
            wr(kh, 0x9844, field(saved[R9844], 0, 14, 0x16A0));
            wr(kh, 0xA228, field(saved[RA228], 9, 8, 0x11));
            wr(kh, 0x9918, ht40 ? 0x84 : 0x42);
        }
        rd(kh, 0x99AC);
        kr->kh_rifs_enabled = 1;
    } else if (kr->kh_rifs_enabled) {
        // Reached only with the flag set, so the saved words hold real register contents and not
        // the zeros left by an earlier disable.
        for (uint32_t i = 0; i < 11; i++)
            wr(kh, RIFS_REGS[i], saved[i]);
        rd(kh, 0x99AC);
        for (uint32_t i = 0; i < 11; i++)
            saved[i] = 0;
        kr->kh_rifs_enabled = 0;
    }
    return true;
}

bool kr7200SetRifsDelay(kel_hal* kh, bool enable)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t* saved = kr->kh_rifs_saved;  // 0x9918, 0x99EC
    // Works the other way round from kr7200Set11nRxRifs: here disabling saves and changes the
    // registers, and enabling writes them back. The saved words are therefore in use while the
    // flag is 0.
    if (!enable) {
        if (kr->kh_rifs_enabled == 1) {
            saved[0] = rd(kh, 0x9918);
            saved[1] = rd(kh, 0x99EC);
            wr(kh, 0x99EC, saved[1] & ~0x03FF0000u);
            const bool ht40 = chan_ht40(kh);
            // The HT40 value is twice the other in both bands: 440 and 880 on 5 GHz, 308 and 616
            // elsewhere.
            wr(kh, 0x9918, chan_5ghz(kh) ? (ht40 ? 0x370 : 0x1B8) : (ht40 ? 0x268 : 0x134));
            kr->kh_rifs_enabled = 0;
        }
    } else if (kr->kh_rifs_enabled != 1) {
        // Relies on an earlier disable having filled the saved words.
        wr(kh, 0x9918, saved[0]);
        wr(kh, 0x99EC, saved[1]);
        kr->kh_rifs_enabled = 1;
        saved[0] = saved[1] = 0;
    }
    return true;
}

/* ---- immunity --------------------------------------------------------------------------------------- */

void kr7200SetImmunity(kel_hal* kh, bool on)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (kr->kh_immunity_state == (on ? 1u : 0u))
        return;
    kr->kh_immunity_state = on ? 1 : 0;
    static constexpr uint32_t MAXIMA[6] = {127, 127, 127, 127, 31, 63};
    // Switching off needs kh_immunity_saved filled beforehand, in the same order as MAXIMA, whose
    // entries are the largest values of fields 7, 5 and 6 bits wide.
    const uint32_t* t = on ? MAXIMA : kr->kh_immunity_saved;
    /* first low, second low, first, second, count, low count */
    uint32_t r986c = rd(kh, 0x986C), r9868 = rd(kh, 0x9868), r99c0 = rd(kh, 0x99C0);
    // The first four thresholds each go into two registers, once in 0x986C or 0x9868 and once in
    // 0x99C0, and the pairs must stay equal. Changes collect in the local copies so that each
    // register is written once.
    r986c = field(r986c, 14, 7, t[0]);
    r99c0 = field(r99c0, 14, 7, t[0]);
    r986c = field(r986c, 21, 7, t[1]);
    r99c0 = field(r99c0, 21, 7, t[1]);
    r9868 = field(r9868, 17, 7, t[2]);
    r99c0 = field(r99c0, 0, 7, t[2]);
    r9868 = field(r9868, 24, 7, t[3]);
    r99c0 = field(r99c0, 7, 7, t[3]);
    r9868 = field(r9868, 0, 5, t[4]);
    r986c = field(r986c, 8, 6, t[5]);
    // This enable bit runs opposite to immunity: cleared when on, set when off.
    r986c = field(r986c, 0, 1, on ? 0 : 1);
    wr(kh, 0x986C, r986c);
    wr(kh, 0x99C0, r99c0);
    wr(kh, 0x9868, r9868);
}

/* ---- antennas --------------------------------------------------------------------------------------- */

uint32_t kr7200GetDefAntenna(kel_hal* kh) { return rd(kh, 0x8058) & 7; }

bool kr7200SetAntennaSwitch(kel_hal* kh, uint32_t setting, const kel_channel*, uint8_t* tx_chainmask,
                            uint8_t* rx_chainmask, uint8_t* changed)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t mac = kh->kh_mac_version;
    // Other chips only note the setting; masks and changed are not touched.
    if (mac != KR7200_MAC_KR7220 && mac != KR7200_MAC_KR7240) {
        kr->kh_ant_div_control = setting;
        return true;
    }
    uint8_t* saved = kr->kh_saved_chain_masks;
    // Saved once, at the first call, because later calls may pass masks that setting 1 or 2 has
    // already narrowed. Masks 3 and 3 become 1 and 1 under setting 1, and setting 0 brings back 3
    // and 3.
    if (!kr->kh_saved_chain_masks_valid) {
        saved[0] = *tx_chainmask;
        saved[1] = *rx_chainmask;
        kr->kh_saved_chain_masks_valid = 1;
    }
    switch (setting) {
    case 0:
        *tx_chainmask = saved[0];
        *rx_chainmask = saved[1];
        break;
    case 1:
        *tx_chainmask = 1;
        *rx_chainmask = 1;
        break;
    case 2:
        *rx_chainmask = 2;
        // The transmit mask moves to 2 only when the capability mask is above 2, such as 3;
        // otherwise it keeps the caller's value.
        if (kh->kh_caps.hc_tx_chainmask > 2)
            *tx_chainmask = 2;
        break;
    default:
        // Leaves before changed is set. Nothing here writes 0 to changed, so the caller must
        // initialise it.
        return true;
    }
    *changed = 1;
    return true;
}

uint32_t kr7200SelectAntConfig(kel_hal* kh, uint32_t index)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kel_hal_chan_entry* chan = kh->kh_curchan;
    if (!chan)
        return KH_CAP_NOT_HANDLED;
    const bool is_2ghz = chan->channel_flags & CHANNEL_2GHZ;
    const uint32_t count = is_2ghz ? kr->kh_num_ant_cfg_2ghz : kr->kh_num_ant_cfg_5ghz;
    uint32_t value = 0;
    // The range check comes first, so the EEPROM is not asked for an index the band lacks. On
    // failure the register keeps the earlier selection.
    if (index >= count || kr7200EepromGetAntCfg(kh, chan, (uint8_t)index, &value) != KH_OK)
        return KH_CAP_NOT_HANDLED;
    wr(kh, 0x9964, value);
    return KH_OK;
}

uint32_t kr7200GetRfGain(kel_hal*) { return 0; }

void kr7200SetExtraParam(kel_hal*, uint32_t, uint32_t) {}
