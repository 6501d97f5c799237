// The PA pre-distortion curve fit: binned trainer sums to a 24-entry
// amplitude and phase table. The trainer's words come from the chip, so every
// product and sum wraps explicitly at 32 bits and every shift count is
// checked before it is used: bad words make the fit fail, never misbehave.
#include <climits>

#include "hal/kr7300/kr7300_paprd.h"

namespace {

constexpr int32_t N = KR7300_PAPRD_TABLE;

// Values above INT_MAX become their two's complement negatives. add, sub and mul compute in
// uint32_t first because signed overflow would be undefined.
int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
int32_t add(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t mul(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
/* Truncating division; the caller guarantees b != 0. INT_MIN / -1 wraps to INT_MIN. */
int32_t div(int32_t a, int32_t b) { return (a == INT_MIN && b == -1) ? INT_MIN : a / b; }
int32_t pow2(int32_t e) { return wrap(1u << e); }
/* a / 2^e, truncating toward zero (e in 0..30). */
int32_t div_pow2(int32_t a, int32_t e) { return div(a, pow2(e)); }

// A count outside 0..31 would make a 32-bit shift undefined. A count of 31 passes, and pow2 then
// gives INT_MIN, which is still a nonzero divisor.
bool shift_ok(int32_t s) { return s >= 0 && s <= 31; }

// Gives the shift that brings a magnitude down to 11 bits: 5000 has its top bit at index 12, so
// the shift is 2 and 1250 remains. Values up to 2047 get shift 0.
int32_t scale(int32_t v) { return kr7300_paprd_scale_shift(kr7300_paprd_msb_index(v), 10); }

/* The amplitude or phase exponents of steps 15 and 19. */
struct Exponents {
    int32_t o1, r1, o2, r2;
    bool valid() const { return shift_ok(o1) && shift_ok(r1) && shift_ok(o2) && shift_ok(r2); }
};

// Splits a total shift so it can be spread over the five factors of x^5 or the three of x^3, with
// the remainder taken last: o5 = 23 gives o1 = 4 and r1 = 3. A negative total leaves a negative
// part, which valid() rejects.
Exponents exponents(int32_t o5, int32_t o3)
{
    Exponents e;
    e.o1 = o5 / 5;
    e.r1 = o5 - 5 * e.o1;
    e.o2 = o3 / 3;
    e.r2 = o3 - 3 * e.o2;
    return e;
}

/* a scaled three times by 2^Q / y, rounding as the trainer's tables expect. */
int32_t cube_ratio(int32_t a, int32_t q, int32_t y)
{
    // Dividing in each round keeps the intermediates smaller than one product with 2^(3q). With a
    // = 10, q = 8, y = 100 the rounds give 26, 67 and 172. y must not be 0.
    for (int r = 0; r < 3; r++)
        a = div(add(mul(a, pow2(q)), y), y);
    return a;
}

}  // namespace

int32_t kr7300_paprd_msb_index(int32_t v)
{
    /* Counted on the bit pattern: |INT_MIN| stays negative and must still end. */
    uint32_t u = static_cast<uint32_t>(v);
    int32_t n = 0;
    while ((u >>= 1) != 0)
        n++;
    return n;
}

int32_t kr7300_paprd_max_of(const int32_t* values, uint32_t n)
{
    // Starting at 0 means an array with nothing positive yields 0. INT_MIN, which kr7300_paprd_abs
    // returns unchanged, is passed over too.
    int32_t m = 0;
    for (uint32_t i = 0; i < n; i++)
        if (values[i] > m)
            m = values[i];
    return m;
}

int32_t kr7300_paprd_scale_shift(int32_t e, int32_t limit) { return e > limit ? e - 10 : 0; }

void kr7300_paprd_fit_window(int32_t n, int32_t* s0, int32_t* m)
{
    *s0 = n > 15 ? 7 : n >> 1;
    *m = n - *s0;
}

int32_t kr7300_paprd_abs(int32_t v) { return v >= 0 ? v : wrap(0u - static_cast<uint32_t>(v)); }

uint32_t kr7300_paprd_curve_fit(const uint32_t* L, const uint32_t* U, uint32_t* pa_table, int32_t* gain,
                                int32_t* pa_in_out)
{
    int32_t x_est[N] = {}, y_est[N] = {}, theta[N] = {}, y[N] = {}, x_tilde[N] = {};
    int32_t xt[N] = {}, ys[N] = {}, b1[N] = {}, b2[N] = {}, absv[N] = {};
    int32_t pa_in[N] = {}, phase[N] = {};

    /* 1. binning */
    int32_t v = 0;
    for (uint32_t j = 0; j < KR7300_PAPRD_BINS; j++) {
        const uint32_t count = L[j] & 0xFFFF;
        // A bin needs at least 17 samples to count, which also rules out a zero divisor below.
        if (count <= 16)
            continue;
        // sum_x has 27 bits, 16 from the lower bank and 11 from the upper, so the shift by 5 still
        // fits in 32. A sum of 3200 over 100 samples gives 102500 / 100 = 1025, then 1057 >> 5 =
        // 33.
        const uint32_t sum_x = (L[j] >> 16) | ((U[j] & 0x7FF) << 16);
        const uint32_t sum_y = ((L[j + 23] & 0xFFFF) << 5) | ((U[j] >> 11) & 0x1F);
        const uint32_t sum_theta = (L[j + 23] >> 16) | ((U[j + 23] & 0x7FF) << 16);
        x_est[j + 1] = wrap((((sum_x << 5) + count) / count + 32) >> 5);
        y_est[j + 1] = add(wrap((((sum_y << 5) + count) / count + 32) >> 5), add(mul(32, v), 16));
        // sum_theta is a 27-bit two's complement number: from 2^26 up it is negative, so 0x7FFFFFF
        // means -1. theta keeps a factor of 32 that the phase exponents take out later.
        if (sum_theta < (1u << 26)) {
            theta[j + 1] = wrap((32 * sum_theta + count) / count);
        } else {
            const int32_t s = wrap(sum_theta) - (1 << 27);
            theta[j + 1] = div(add(mul(32, s), static_cast<int32_t>(count)), static_cast<int32_t>(count));
        }
        v++;
    }
    const int32_t n = v;

    /* 2. phase reference */
    int32_t avg = 0;
    for (int k = 1; k <= 5; k++)
        avg = add(avg, theta[k]);
    avg /= 5;
    for (int k = 0; k <= 5; k++)
        theta[k] = avg;
    for (int k = 0; k <= n; k++)
        theta[k] = sub(theta[k], avg);

    /* 3-5. small-signal gain and intercept */
    x_est[0] = 0;
    y_est[0] = 0;
    // The slope is taken between entries 3 and 6 in units of 1/256: a rise of 96 over 96 gives
    // (24576 + 96) / 96 = 257. Both dx and G are divisors, so zero ends the fit.
    const int32_t dx = sub(x_est[6], x_est[3]);
    if (dx == 0)
        return 0;
    const int32_t G = div(add(mul(sub(y_est[6], y_est[3]), 256), dx), dx);
    if (G == 0)
        return 0;
    const int32_t c = add(div(add(mul(G, sub(x_est[0], x_est[3])), 256), 256), y_est[3]);
    for (int k = 0; k <= n; k++)
        y[k] = sub(y_est[k], c);

    /* 6-7. the linear part below the fit window, and the residual */
    for (int k = 0; k <= 3; k++) {
        // The first four points are replaced by the ideal line, which makes their residual exactly
        // 0. This must come after the slope and intercept, which need the measured x_est[3].
        y[k] = 32 * k;
        x_est[k] = div(add(mul(256, y[k]), G), G);
    }
    for (int k = 0; k <= n; k++)
        x_tilde[k] = sub(x_est[k], div(add(mul(256, y[k]), G), G));

    /* 8. precision */
    if (y[n] == 0)
        return 0;
    // A larger residual at the last point selects fewer fraction bits, leaving cube_ratio more
    // headroom: y = 700 with a residual of 200 gives r = 1 and Q = 9, a residual of 800 gives r =
    // 2 and Q = 8.
    const int32_t r = div(add(x_tilde[n], y[n]), y[n]);
    const int32_t Q = r == 0 ? 10 : r == 1 ? 9 : 8;

    /* 9-10. the fit window */
    int32_t s0, m;
    kr7300_paprd_fit_window(n, &s0, &m);
    const int32_t w = m + 1 < N - s0 ? m + 1 : N - s0;  // window entries
    int32_t S2 = 0, S4 = 0;
    for (int k = 0; k < w; k++) {
        const int32_t yi = y[s0 + k];
        if (yi == 0)
            return 0;
        // The residual is modelled as alpha * y^5 + beta * y^3. Dividing by y^3 leaves a straight
        // line in y^2, so xt is fitted against ys, which is y^2 / 64.
        xt[k] = cube_ratio(x_tilde[s0 + k], Q, yi);
        ys[k] = div(add(mul(yi, yi), 64), 64);
        S2 = add(S2, ys[k]);
        S4 = add(S4, mul(ys[k], ys[k]));
    }

    /* 11-13. normal equations */
    for (int k = 0; k < w; k++) {
        // b1 holds the least-squares weights for the slope (alpha), b2 those for the intercept
        // (beta). Both share the determinant computed below.
        b1[k] = sub(mul(ys[k], m + 1), S2);
        b2[k] = sub(S4, mul(S2, ys[k]));
    }
    auto max_abs_scale = [&](const int32_t* a) {
        for (int k = 0; k < w; k++)
            absv[k] = kr7300_paprd_abs(a[k]);
        return scale(kr7300_paprd_max_of(absv, static_cast<uint32_t>(w)));
    };
    const int32_t e_x = max_abs_scale(xt);
    const int32_t e_b1 = max_abs_scale(b1);
    const int32_t e_b2 = max_abs_scale(b2);
    int32_t A1 = 0, A2 = 0;
    for (int k = 0; k < w; k++) {
        xt[k] = div_pow2(xt[k], e_x);
        b1[k] = div_pow2(b1[k], e_b1);
        b2[k] = div_pow2(b2[k], e_b2);
        A1 = add(A1, mul(b1[k], xt[k]));
        A2 = add(A2, mul(b2[k], xt[k]));
    }

    /* 14. determinant */
    int32_t det = mul(sub(mul(S4 / 8, m + 1), mul(S2 / 8, S2)), 8);
    const int32_t e_d = scale(kr7300_paprd_abs(det));
    det = div_pow2(det, e_d);
    if (det == 0)
        return 0;

    /* 15-16. amplitude curve */
    int32_t e_1 = scale(kr7300_paprd_abs(A1)), e_2 = scale(kr7300_paprd_abs(A2));
    int32_t beta = div(mul(div_pow2(A2, e_2), 1024), det);
    int32_t alpha = div(mul(div_pow2(A1, e_1), 1024), det);
    // Collects the powers of two to be undone: 3 * Q from cube_ratio and e_d from the determinant
    // count up, shifts already taken from the sums count down. The 10 added below cancels the
    // factor 1024.
    const int32_t base = 3 * Q - e_x + e_d;
    Exponents ex = exponents(base - e_b1 - e_1 + 10, base - e_b2 - e_2 + 10);
    if (!ex.valid())
        return 0;
    for (int J = 0; J < N; J++) {
        const int32_t x = 32 * J;
        // The extra shift by 6 matches the division by 64 in ys. Spreading the rest over the
        // multiplications holds the running product down.
        int32_t t = (mul(alpha, x) >> 6) >> ex.o1;
        for (int r4 = 0; r4 < 4; r4++)
            t = mul(t, x) >> ex.o1;
        t >>= ex.r1;
        int32_t u = mul(beta, x) >> ex.o2;
        for (int r2 = 0; r2 < 2; r2++)
            u = mul(u, x) >> ex.o2;
        u >>= ex.r2;
        pa_in[J] = add(add(t, u), div(mul(256, x), G));
    }

    /* 17-18. monotonic repair, left to right, then the clip */
    for (int J = 1; J <= N - 2; J++)
        if (pa_in[J + 1] < pa_in[J])
            pa_in[J + 1] = sub(mul(2, pa_in[J]), pa_in[J - 1]);
    for (int J = 0; J < N; J++)
        if (pa_in[J] > KR7300_PAPRD_AMP_MAX)
            pa_in[J] = KR7300_PAPRD_AMP_MAX;

    /* 19. phase coefficients over the same window */
    A1 = A2 = 0;
    // The weights and determinant depend on y alone, so the phase fit reuses them in their scaled
    // form.
    for (int k = 0; k < w; k++) {
        const int32_t a = cube_ratio(theta[s0 + k], Q, y[s0 + k]);
        A1 = add(A1, mul(b1[k], a));
        A2 = add(A2, mul(b2[k], a));
    }
    e_1 = scale(kr7300_paprd_abs(A1));
    e_2 = scale(kr7300_paprd_abs(A2));
    beta = div(mul(div_pow2(A2, e_2), 1024), det);
    alpha = div(mul(div_pow2(A1, e_1), 1024), det);
    ex = exponents(base - e_b1 - e_1 + 15, base - e_b2 - e_2 + 15);
    if (!ex.valid())
        return 0;

    /* 20-21. phase curve; the sign of alpha picks the rounding of both terms */
    const int32_t d1 = pow2(ex.o1), d2 = pow2(ex.o2);
    const int32_t sign = alpha > 0 ? -1 : 1;
    for (int J = 0; J < N; J++) {
        const int32_t x = 32 * J;
        int32_t t = div(add(sub(mul(alpha, x), 64) >> 6, mul(sign, d1)), d1);
        int32_t u = div(add(mul(beta, x), mul(sign, d2)), d2);
        for (int r4 = 0; r4 < 4; r4++)
            t = div(mul(t, x), d1);
        t = div_pow2(t, ex.r1);
        for (int r2 = 0; r2 < 2; r2++)
            u = div(mul(u, x), d2);
        u = div_pow2(u, ex.r2);
        const int32_t p = add(t, u);
        phase[J] = p > KR7300_PAPRD_PHASE_MAX ? KR7300_PAPRD_PHASE_MAX
                   : p < -KR7300_PAPRD_PHASE_MAX ? -KR7300_PAPRD_PHASE_MAX
                                                  : p;
    }
    for (int J = 0; J <= 3; J++)
        phase[J] = 0;
    // Entry 4 bridges the zeroed start and the fitted curve at about half of entry 5: 21 gives 23
    // >> 1 = 11.
    phase[4] = (phase[5] + 2) >> 1;

    /* 22. outputs */
    for (int J = 0; J < N; J++) {
        pa_table[J] = kr7300_paprd_table_word(pa_in[J], phase[J]);
        pa_in_out[J] = pa_in[J];
    }
    *gain = G;
    return 1;
}
