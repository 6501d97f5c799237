// Receive IQ calibration (the periodic calibration's IQ kind) and transmit
// IQ calibration (measured by the hardware during the initial calibration,
// solved, screened for outliers, written and kept per channel). The solve
// works on values the chip wrote: its 32-bit signed arithmetic wraps
// explicitly instead of overflowing.
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

// Register blocks of neighbouring chains lie this far apart, so chain 1's copy of 0x98C0 is at
// 0xA8C0.
constexpr uint32_t CHAIN_STRIDE = 0x1000;
constexpr uint32_t R_98B0 = 0x98B0;
constexpr uint32_t R_A458 = 0xA458;
constexpr uint32_t TXIQ_RUN_US = 100000;
// Fixed-point one: a ratio of 1.0 is held as 32768 all through the transmit solve, and 16384 means
// one half.
constexpr int32_t S = 32768;
// Matches the eight columns of the a and b arrays below. Raising it without widening them would
// write past their ends.
constexpr uint32_t TXIQ_MAX_MEAS = 8;
constexpr uint32_t TX_COEFF_REG[3] = {0xA650, 0xB650, 0xC650};
constexpr uint32_t TX_STATUS_REG[3] = {0xA68C, 0xB68C, 0xC68C};

/* Two's-complement 32-bit operations. */
int32_t w_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
int32_t w_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
int32_t w_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
// INT32_MIN has no positive counterpart and comes back unchanged, so w_abs can still return that
// one negative value.
int32_t w_neg(int32_t a) { return (int32_t)(0u - (uint32_t)a); }
/* Truncating division; the one quotient that does not fit wraps. b != 0. */
int32_t w_div(int32_t a, int32_t b) { return (a == INT32_MIN && b == -1) ? INT32_MIN : a / b; }
int32_t w_abs(int32_t a) { return a < 0 ? w_neg(a) : a; }

// Limits a coefficient to what fits a signed seven-bit field. Reaching 63 or -63 exactly already
// counts as clamped, and the flag is only ever set, so one flag can gather the outcome of several
// calls.
int32_t clamp63(int32_t v, bool* clamped)
{
    if (v >= 63) {
        *clamped = true;
        return 63;
    }
    if (v <= -63) {
        *clamped = true;
        return -63;
    }
    return v;
}

bool weak_signal(kel_hal* kh) { return kr7300_from_hal(kh)->kh_mci.weak_signal != 0; }

// Two measurements share one coefficient register: 0 and 1 use offset 0, 2 and 3 use offset 4, and
// measurement 5 uses offset 8. The chain must be 0 to 2, as the table is indexed without a check.
uint32_t coeff_reg(kel_hal* kh, uint32_t chain, uint32_t meas)
{
    if (chain == 0 && kr7300_is_mac(kh, KR7300_MAC_240))
        return 0xA5D0 + 4 * (meas / 2);
    return TX_COEFF_REG[chain] + 4 * (meas / 2);
}

// An even measurement takes bits 0 to 13 of the shared register and an odd one bits 14 to 27. The
// mask drops anything above the two seven-bit halves.
void write_coeff(kel_hal* kh, uint32_t chain, uint32_t meas, uint32_t coeff)
{
    field(kh, coeff_reg(kh, chain, meas), (meas & 1) ? 14 : 0, 14, coeff & 0x3FFF);
}

// Sign-extends a packed hardware value, taking only the low twelve bits, so callers may pass a
// shifted word without masking it. For example 0xFFF becomes -1.
int32_t twelve_bit(uint32_t v)
{
    v &= 0xFFF;
    return v > 2048 ? (int32_t)v - 4096 : (int32_t)v;
}

// Sign-extends one half of a packed coefficient: 0x76 is 118, which becomes -10.
int32_t seven_bit(uint32_t v)
{
    v &= 0x7F;
    return v > 63 ? (int32_t)v - 128 : (int32_t)v;
}

// The number of measurements is taken from chain 0's status register, bits 1 to 5, and used for
// every chain. The cap protects the fixed arrays here and the coefficient table of the channel
// entry, since the field itself can hold up to 31.
uint32_t meas_count(kel_hal* kh)
{
    const uint32_t n = (rd(kh, kr7300_tx_iq_status_reg(kh, 0)) >> 1) & 0x1F;
    return n > TXIQ_MAX_MEAS ? TXIQ_MAX_MEAS : n;
}

uint8_t cal_chains(kel_hal* kh) { return kr7300_from_hal(kh)->kh_cal_tx_chainmask; }

// Called after the coefficient registers have been filled, so that the corrections are switched on
// with the new values in place.
void enable_tx_corrections(kel_hal* kh)
{
    rmw(kh, R_98B0, 0, 1u << 31);
    rmw(kh, KR_PHY_IQ_CORR0, 0, 1u << 29);
}

}  // namespace

// The collect function stores the raw readings in the kh_rx_iq fields and the calibration function
// computes from those fields, so collection has to come first.
const kr7300_cal_desc kr7300_iq_cal_desc = {KR7300_CAL_IQ, 1, 10, 0, kr7300_iq_cal_collect, kr7300_iq_calibration};

uint32_t kr7300_tx_iq_status_reg(const kel_hal* kh, uint32_t chain)
{
    if (chain == 0 && kr7300_is_mac(kh, KR7300_MAC_240))
        return 0xA5F0;
    return TX_STATUS_REG[chain];
}

// Each call replaces the stored readings instead of adding to them, so the solve sees the last
// collection only. Under a weak signal nothing is read and the earlier readings stay.
void kr7300_iq_cal_collect(kel_hal* kh, uint8_t chains)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (weak_signal(kh)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "(MCI) Weak signal: Ignore iq_cal_collect\n");
        return;
    }
    // The argument is a number of chains, not a mask as in the transmit code, and it is held to
    // the three chains the register layout covers.
    for (uint32_t i = 0; i < chains && i < 3; i++) {
        const uint32_t base = 0x98C0 + CHAIN_STRIDE * i;
        kr->kh_rx_iq_pwr_i[i] = rd(kh, base);
        kr->kh_rx_iq_pwr_q[i] = rd(kh, base + 4);
        kr->kh_rx_iq_corr[i] = rd(kh, base + 8);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                            "%d: Chn %d Reg Offset(0x%04x)pmi=0x%08x; Reg Offset(0x%04x)pmq=0x%08x; Reg Offset "
                            "(0x%04x)iqcm=0x%08x;\n",
                            kr->kh_cal_samples, i, base, kr->kh_rx_iq_pwr_i[i], base + 4, kr->kh_rx_iq_pwr_q[i],
                            base + 8, kr->kh_rx_iq_corr[i]);
    }
}

// Turns the stored powers and correlation into two seven-bit coefficients per chain. With both
// powers at 65536 and a correlation of 2560, i_den is 256 and q_den is 1024. That gives i_coff 10,
// stored negated as 0x76, and q_coff 64 - 64 = 0, meaning no gain difference to correct.
void kr7300_iq_calibration(kel_hal* kh, uint8_t chains)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (weak_signal(kh)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "(MCI) Weak signal: Ignore iq_cal_calibration\n");
        return;
    }
    bool failed = false;
    for (uint32_t i = 0; i < chains && i < 3; i++) {
        uint32_t corr = kr->kh_rx_iq_corr[i];
        const uint32_t pi = kr->kh_rx_iq_pwr_i[i], pq = kr->kh_rx_iq_pwr_q[i];
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Starting IQ Cal and Correction for Chain %d\n", i);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Orignal: Chn %diq_corr_meas = 0x%08x\n", i, corr);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Chn %d pwr_meas_i = 0x%08x\n", i, pi);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Chn %d pwr_meas_q = 0x%08x\n", i, pq);
        bool negative = false;
        // The correlation is a signed number read as unsigned. Its magnitude is divided and the
        // sign kept aside: 0xFFFFFF00 becomes 256 with negative set.
        if (corr > 0x80000000u) {
            corr = 0u - corr;
            negative = true;
        }
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "iq_corr_neg is 0x%08x\n", negative);
        // Each power is halved before the addition so that the sum cannot overflow 32 bits.
        const uint32_t i_den = (pi / 2 + pq / 2) / 256;
        const uint32_t q_den = pq / 64;
        // Powers too small to divide by leave this chain's coefficients as they were. The loop
        // goes on with the next chain, and the enable bit after it is still set.
        if (i_den == 0 || q_den == 0)
            continue;
        int32_t i_coff = (int32_t)(corr / i_den);
        // The ratio of the two powers is in 64ths, and subtracting 64 leaves the deviation from
        // equal. A pi one quarter above pq gives 80 - 64 = 16.
        int32_t q_coff = w_sub((int32_t)(pi / q_den), 64);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Chn %d i_coff = 0x%08x\n", i, i_coff);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Chn %d q_coff = 0x%08x\n", i, q_coff);
        i_coff = clamp63(i_coff, &failed);
        // The coefficient carries the opposite sign of the measured correlation. Negating after
        // the clamp keeps it within -63 to 63.
        if (!negative)
            i_coff = -i_coff;
        q_coff = clamp63(q_coff, &failed);
        const uint32_t ic = (uint32_t)i_coff & 0x7F, qc = (uint32_t)q_coff & 0x7F;
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Chn %d : i_coff = 0x%x  q_coff = 0x%x\n", i, ic, qc);
        const uint32_t reg = KR_PHY_IQ_CORR0 + CHAIN_STRIDE * i;
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Register offset (0x%04x) before update = 0x%x\n", reg,
                            rd(kh, reg));
        // On this chip a clamped coefficient ends the whole update. Chains handled earlier keep
        // their new values, while this one, the later ones and the enable bit are left alone.
        // Other chips go on with the clamped value.
        if (failed && kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                                "%s:WARNING!!IQ calibration fails, no IQ update at this time!! \n", __func__);
            return;
        }
        field(kh, reg, 7, 7, ic);
        field(kh, reg, 0, 7, qc);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                            "Register offset (0x%04x) QI COFF (bitfields 0x%08x) after update = 0x%x\n", reg, 0x3F80,
                            rd(kh, reg));
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                            "Register offset (0x%04x) QQ COFF (bitfields 0x%08x) after update = 0x%x\n", reg, 0x7F,
                            rd(kh, reg));
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "IQ Cal and Correction done for Chain %d\n", i);
    }
    // Set once, after the loop, in the first chain's register only, when the coefficients are
    // already in place.
    rmw(kh, KR_PHY_IQ_CORR0, 0, 1u << 14);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                        "IQ Cal and Correction (offset 0x%04x) enabled (bit position 0x%08x). New Value 0x%08x\n",
                        KR_PHY_IQ_CORR0, 1u << 14, rd(kh, KR_PHY_IQ_CORR0));
}

// Starts the measurement by setting bit 0 of the start register and waits for the chip to clear it
// again, for at most TXIQ_RUN_US. The results are not read here: kr7300_tx_iq_cal_post_proc
// fetches them, and they mean something only after this has returned true.
bool kr7300_tx_iq_cal_hw_run(kel_hal* kh)
{
    if (rd(kh, R_A458) & 1)
        rmw(kh, R_A458, 1, 0);
    const uint32_t start = kr7300_is_mac(kh, KR7300_MAC_240) ? KR_PHY_TXIQ_START_240 : KR_PHY_TXIQ_START;
    rmw(kh, start, 0, 1);
    if (!kel_hal_wait(kh, start, 1, 0, TXIQ_RUN_US)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Tx IQ Cal is never completed.\n", __func__);
        return false;
    }
    return true;
}

// Estimates the length of the vector (x, y) without a square root, as 31/32 of the larger side
// plus 3/8 of the smaller. For 300 and 400 that is 400 + 37 + 75 - 12 = 500. The order of the
// arguments does not matter, and two zeros give zero, which callers must test before dividing.
int32_t kr7300_approx_magnitude(kel_hal*, int32_t x, int32_t y)
{
    const int32_t a = w_abs(x), b = w_abs(y);
    if (b < a)
        return w_sub(w_add(w_add(a, b / 8), b / 4), a / 32);
    return w_sub(w_add(w_add(b, a / 8), a / 4), b / 32);
}

// Separates the transmit mismatch from the receive mismatch. The transmit pair comes from the
// differences between the two reference rows, and the receive pair is what remains of the first
// row once the transmit share is taken off. All values are in units of S. The out array is filled
// only on success, in the order transmit magnitude, transmit phase, receive magnitude, receive
// phase.
bool kr7300_solve_iq_cal(kel_hal* kh, const int32_t* f, const int32_t* ref, int32_t* out)
{
    const int32_t f1 = f[0], f3 = f[1], f2 = f[2], f4 = f[3];
    const int32_t m00 = ref[0], c00 = ref[1], m10 = ref[2], c10 = ref[3];
    const int32_t dy = w_sub(f3, f4), dx = w_sub(f1, f2);
    // This is (dy² + dx²) / S: the shifts by 3 divide each square by 64 and the final one by 512,
    // together 32768. Shifting first keeps the squares small. With dy at 32768 and dx at 0 the
    // result is 32768. It is also zero when the two points merely lie close together, as with both
    // differences at 100.
    const int32_t den = w_add(w_mul(dy >> 3, dy >> 3), w_mul(dx >> 3, dx >> 3)) >> 9;
    if (den == 0) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Divide by 0(%d).\n", __func__, __LINE__);
        return false;
    }
    // Both factors of each product are in units of S and den has one S divided out, so the
    // quotient is in units of S again.
    const int32_t mag_tx = w_div(w_add(w_mul(dy, w_sub(m00, m10)), w_mul(dx, w_sub(c00, c10))), den);
    const int32_t phase_tx = w_div(w_add(w_mul(dx, w_sub(m10, m00)), w_mul(dy, w_sub(c00, c10))), den);
    out[0] = mag_tx;
    out[1] = phase_tx;
    out[2] = w_sub(m00, w_div(w_add(w_mul(f3, mag_tx), w_mul(f1, phase_tx)), S));
    out[3] = w_add(c00, w_div(w_sub(w_mul(f1, mag_tx), w_mul(f3, phase_tx)), S));
    return true;
}

// Unpacks one measurement, checks it, normalises it, solves it and packs the outcome: coeff[0] for
// transmit, coeff[1] for receive. On false the contents of coeff must not be used, as the first
// may already be written.
bool kr7300_calc_iq_corr(kel_hal* kh, uint32_t chain, const uint32_t* w, int32_t* coeff)
{
    // The six words are three pairs of 32 and 16 bits, each pair holding four twelve-bit values.
    // The third value of a pair straddles the words: 0x45 in the top byte of w[0] and 1 in the low
    // four bits of w[1] make 0x145.
    const int32_t m00 = twelve_bit(w[0]), p00 = twelve_bit(w[0] >> 12);
    const int32_t c00 = twelve_bit((w[0] >> 24) | ((w[1] & 0xF) << 8)), m01 = twelve_bit(w[1] >> 4);
    const int32_t p01 = (int32_t)(w[2] & 0xFFF), c01 = twelve_bit(w[2] >> 12);
    const int32_t m10 = twelve_bit((w[2] >> 24) | ((w[3] & 0xF) << 8)), p10 = twelve_bit(w[3] >> 4);
    const int32_t c10 = twelve_bit(w[4]), m11 = twelve_bit(w[4] >> 12);
    const int32_t p11 = twelve_bit((w[4] >> 24) | ((w[5] & 0xF) << 8)), c11 = twelve_bit(w[5] >> 4);

    if (p00 == 0 || p01 == 0 || p10 == 0 || p11 == 0) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Divide by 0(%d):\na0_d0=%d\na0_d1=%d\na2_d0=%d\na1_d1=%d\n",
                            __func__, __LINE__, p00, p01, p10, p11);
        return false;
    }
    // Each p value has to exceed the m and c values measured with it, so the ratios formed below
    // stay under 1.0. The first must also lie between 1024 and 2047.
    if (p00 < 1024 || p00 > 2047 || p10 < 0 || p11 < 0 || p00 <= m00 || p00 <= c00 || p01 <= m01 ||
        p01 <= c01 || p10 <= m10 || p10 <= c10 || p11 <= m11 || p11 <= c11)
        return false;

    // Expresses x as a fraction of p in units of S: 512 over 1024 becomes 16384.
    auto norm = [](int32_t x, int32_t p) { return w_div(w_mul(x, S), p); };
    const int32_t nm00 = norm(m00, p00), nc00 = norm(c00, p00), nm01 = norm(m01, p01), nc01 = norm(c01, p01);
    const int32_t nm10 = norm(m10, p10), nc10 = norm(c10, p10), nm11 = norm(m11, p11), nc11 = norm(c11, p11);
    // Multiplies by eight in effect. The factor cancels in the division by the magnitude below and
    // serves to keep more digits in that estimate.
    auto eight = [](int32_t d) { return w_mul(d, 256) / 32; };
    int32_t f1 = eight(w_sub(nm00, nm01)), f3 = eight(w_sub(nc01, nc00));
    int32_t f2 = eight(w_sub(nm10, nm11)), f4 = eight(w_sub(nc11, nc10));
    const int32_t mag1 = kr7300_approx_magnitude(kh, f3, f1), mag2 = kr7300_approx_magnitude(kh, f4, f2);
    // A zero magnitude means both differences of that pair vanished, so there is no direction to
    // normalise.
    if (mag1 == 0 || mag2 == 0) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Divide by 0(%d): mag1=%d, mag2=%d\n", __func__, __LINE__, mag1,
                            mag2);
        return false;
    }
    // Scales each pair to a length of about S. A pair of 300 and 400 has magnitude 500 and becomes
    // 19660 and 26214.
    f1 = w_div(w_mul(f1, S), mag1);
    f3 = w_div(w_mul(f3, S), mag1);
    f2 = w_div(w_mul(f2, S), mag2);
    f4 = w_div(w_mul(f4, S), mag2);

    // The order f1, f3, f2, f4 is the one kr7300_solve_iq_cal unpacks, so the two must change
    // together.
    const int32_t fs[4] = {f1, f3, f2, f4};
    const int32_t refs[4] = {nm00, nc00, nm10, nc10};
    int32_t res[4];
    if (!kr7300_solve_iq_cal(kh, fs, refs, res)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Call to kr7300_solve_iq_cal failed.\n", __func__);
        return false;
    }
    const int32_t mag_tx = res[0], phase_tx = res[1], mag_rx = res[2], phase_rx = res[3];
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: chain %d: mag mismatch=%d phase mismatch=%d\n", __func__, chain,
                        mag_tx / S, phase_tx / S);

    bool clamped = false;
    if (mag_tx == S) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Divide by 0(%d): mag_tx=%d, res_scale=%d\n", __func__,
                            __LINE__, mag_tx, S);
        return false;
    }
    // Gain correction m / (1 - m) in units of S, which is why a mag_tx equal to S is refused
    // above. A mag_tx of 1638, about 5 percent, gives 1724, and the next line turns that into 6
    // steps of 1/128.
    int32_t mag_corr = w_div(w_mul(mag_tx, S), w_sub(S, mag_tx));
    int32_t q = w_div(w_mul(mag_corr, 128), S);
    // The phase is negated and counted in steps of 1/256, so 1280 becomes -10.
    int32_t i = w_div(w_mul(w_neg(phase_tx), 256), S);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: tx chain %d: mag corr=%d  phase corr=%d\n", __func__, chain, q, i);
    q = clamp63(q, &clamped);
    i = clamp63(i, &clamped);
    // The magnitude part sits above the phase part: 6 and 10 pack to 778.
    coeff[0] = q * 128 + i;
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: tx chain %d: iq corr coeff=%x\n", __func__, chain, coeff[0]);

    // The receive correction divides by S + mag_rx, so this value has to be refused. The false
    // also discards the transmit result above, because the caller stops on it.
    if (mag_rx == -S) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Divide by 0(%d): mag_rx=%d, res_scale=%d\n", __func__,
                            __LINE__, mag_rx, S);
        return false;
    }
    mag_corr = w_div(w_mul(w_neg(mag_rx), S), w_add(S, mag_rx));
    q = w_div(w_mul(mag_corr, 128), S);
    i = w_div(w_mul(w_neg(phase_rx), 256), S);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: rx chain %d: mag corr=%d  phase corr=%d\n", __func__, chain, q, i);
    q = clamp63(q, &clamped);
    i = clamp63(i, &clamped);
    coeff[1] = q * 128 + i;
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: rx chain %d: iq corr coeff=%x\n", __func__, chain, coeff[1]);
    return true;
}

// Reads the measurements of each active chain, solves them and passes all of them on for screening
// together. The first failure returns before any coefficient register or the channel entry has
// been touched, so the previous correction stays.
void kr7300_tx_iq_cal_post_proc(kel_hal* kh, kel_hal_chan_entry* entry, bool reusable)
{
    int32_t a[3][8] = {}, b[3][8] = {};
    const uint32_t n = meas_count(kh);
    for (uint32_t c = 0; c < 3; c++) {
        if (!(cal_chains(kh) & (1u << c)))
            continue;
        const uint32_t base = KR_PHY_TXIQ_RESULT0 + CHAIN_STRIDE * c;
        for (uint32_t j = 0; j < n; j++) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Doing Tx IQ Cal for chain %d.\n", __func__, c);
            if (rd(kh, kr7300_tx_iq_status_reg(kh, c)) & 1) {
                kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Tx IQ Cal failed for chain %d.\n", __func__, c);
                return;
            }
            uint32_t words[6];
            for (uint32_t k = 0; k < 3; k++) {
                // Every measurement occupies three consecutive registers: measurement 1, word 2 is
                // at base + 20.
                const uint32_t reg = base + 4 * (3 * j + k);
                // One address yields two different words depending on the bank bit. With the bit
                // clear it gives the full 32-bit word, with the bit set the 16-bit one, so each
                // read must directly follow its own switch.
                rmw(kh, KR_PHY_TXIQ_BANK, 1u << 3, 0);
                words[2 * k] = rd(kh, reg);
                rmw(kh, KR_PHY_TXIQ_BANK, 0, 1u << 3);
                words[2 * k + 1] = rd(kh, reg) & 0xFFFF;
                kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: IQ RES[%d]=0x%x IQ_RES[%d]=0x%x\n", __func__, 2 * k,
                                    words[2 * k], 2 * k + 1, words[2 * k + 1]);
            }
            int32_t coeff[2];
            if (!kr7300_calc_iq_corr(kh, c, words, coeff)) {
                kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Failed in calculation of IQ correction.\n", __func__);
                return;
            }
            // The low seven bits are the phase part and go to a, the next seven are the magnitude
            // part and go to b.
            a[c][j] = seven_bit((uint32_t)coeff[0]);
            b[c][j] = seven_bit((uint32_t)coeff[0] >> 7);
        }
    }
    kr7300_tx_iq_cal_outlier_detection(kh, a, b, entry, reusable);
}

// Replaces stray measurements by an average, then writes the coefficients to the chip and to the
// channel entry. The arrays are changed in place, and only chains in the calibration mask are
// handled, the same ones the caller filled.
void kr7300_tx_iq_cal_outlier_detection(kel_hal* kh, int32_t a[3][8], int32_t b[3][8], kel_hal_chan_entry* entry,
                                        bool reusable)
{
    const uint32_t n = meas_count(kh);
    for (uint32_t c = 0; c < 3; c++) {
        if (!(cal_chains(kh) & (1u << c)))
            continue;
        int32_t* A = a[c];
        int32_t* B = b[c];
        // A single measurement has nothing to be compared with, and the division by n - 1 below
        // needs at least two.
        if (n > 1) {
            // The start values are the ends of the seven-bit range. If no value beats them, index
            // 0 is still right, and among equal values the first is kept.
            int32_t max_a = -64, min_a = 63, max_b = -64, min_b = 63;
            uint32_t max_a_i = 0, min_a_i = 0, max_b_i = 0, min_b_i = 0;
            for (uint32_t j = 0; j < n; j++) {
                if (A[j] > max_a) {
                    max_a = A[j];
                    max_a_i = j;
                }
                if (A[j] < min_a) {
                    min_a = A[j];
                    min_a_i = j;
                }
                if (B[j] > max_b) {
                    max_b = B[j];
                    max_b_i = j;
                }
                if (B[j] < min_b) {
                    min_b = B[j];
                    min_b_i = j;
                }
            }
            auto iabs = [](int32_t v) { return v < 0 ? -v : v; };
            int32_t sum_a = 0, sum_b = 0;
            for (uint32_t j = 0; j < n; j++) {
                // Leaves out the value of largest magnitude, hence the division by n - 1. For 2,
                // 3, 4 and 20 the sum is 9 and the average 3.
                if (iabs(A[j]) < iabs(max_a) || iabs(A[j]) < iabs(min_a))
                    sum_a += A[j];
                if (iabs(B[j]) < iabs(max_b) || iabs(B[j]) < iabs(min_b))
                    sum_b += B[j];
            }
            const int32_t avg_a = sum_a / (int32_t)(n - 1), avg_b = sum_b / (int32_t)(n - 1);
            if (iabs(max_a - min_a) > 11) {
                // The extreme farther from the average is the outlier, and a tie picks the
                // minimum. In the example 20 is 17 away and 2 only 1, so 20 becomes 3. Both parts
                // are replaced, as they come from the same measurement.
                const uint32_t o = iabs(max_a - avg_a) > iabs(min_a - avg_a) ? max_a_i : min_a_i;
                A[o] = avg_a;
                B[o] = avg_b;
            }
            // Uses the extremes and averages found before the first replacement, so up to two
            // measurements of a chain can be replaced.
            if (iabs(max_b - min_b) > 10) {
                const uint32_t o = iabs(max_b - avg_b) > iabs(min_b - avg_b) ? max_b_i : min_b_i;
                A[o] = avg_a;
                B[o] = avg_b;
            }
        }
        for (uint32_t j = 0; j < n; j++) {
            const uint32_t coeff = (((uint32_t)B[j] << 7) & 0x3F80) | ((uint32_t)A[j] & 0x7F);
            write_coeff(kh, c, j, coeff);
            // The entry is indexed by measurement and then chain, the reverse of a and b.
            entry->tx_iq_coeff[j][c] = (int32_t)coeff;
        }
        entry->tx_iq_count[c] = n;
    }
    enable_tx_corrections(kh);
    // The entry's coefficients are filled in either case. This flag alone marks them as kept for
    // later use.
    if (reusable) {
        entry->tx_iq_saved = 1;
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(FCS) TXIQCAL saved - %d\n", entry->channel);
    }
}

// Puts a channel's stored coefficients back without a new measurement. It does not look at
// tx_iq_saved, so the caller has to know that the entry was filled. The stored values are already
// packed and need no further conversion.
void kr7300_tx_iq_cal_apply(kel_hal* kh, const kel_hal_chan_entry* entry)
{
    for (uint32_t c = 0; c < 3; c++) {
        if (!(cal_chains(kh) & (1u << c)))
            continue;
        // The stored count is capped again, so an entry with a larger number cannot lead to reads
        // past its coefficients.
        const uint32_t n = entry->tx_iq_count[c] > TXIQ_MAX_MEAS ? TXIQ_MAX_MEAS : entry->tx_iq_count[c];
        for (uint32_t j = 0; j < n; j++)
            write_coeff(kh, c, j, (uint32_t)entry->tx_iq_coeff[j][c]);
    }
    enable_tx_corrections(kh);
}
