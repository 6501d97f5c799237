// The kr7100 radios' register tables and bank layouts.
//
// The radios' initialisation values are the chip maker's and are not part of
// this source tree: each table is a placeholder of the shape the radio needs
// (rows and columns), its registers as far as they are known (the modes
// tables' registers, the common tables' first and last registers, the
// baseband-gain block 0x9A00-0x9AFC, the bank data register), every value
// the index of the column it sits in (modes index 1-5, frequency index 1-2),
// so that a column chosen wrong shows. Replacing a placeholder with the real
// rows changes nothing else.
#include "hal/kr7100/kr7100_radio.h"

namespace {

template <uint32_t N>
struct modes_rows {
    kr7100_ini_modes r[N];
};
template <uint32_t N>
struct pair_rows {
    kr7100_ini_pair r[N];
};
struct gain_rows {
    kr7100_ini_gain r[KR7100_BB_GAIN_ROWS];
};

constexpr uint32_t COMMON_FIRST = 0x1230;
constexpr uint32_t COMMON_FILL = 0x9B00;    // the unknown middle rows run through 0x9B00-0x9BFC

template <uint32_t N>
constexpr modes_rows<N> modes(const uint32_t (&regs)[N])
{
    modes_rows<N> t{};
    for (uint32_t i = 0; i < N; i++) {
        t.r[i].reg = regs[i];
        for (uint32_t c = 0; c < KR7100_MODES; c++)
            t.r[i].val[c] = c + 1;
    }
    return t;
}

template <uint32_t N>
constexpr pair_rows<N> common(uint32_t last)
{
    pair_rows<N> t{};
    t.r[0] = {COMMON_FIRST, 0};
    for (uint32_t i = 1; i + 1 < N; i++)
        t.r[i] = {COMMON_FILL + 4 * ((i - 1) % 64), 0};
    t.r[N - 1] = {last, 0};
    return t;
}

constexpr gain_rows gains()
{
    gain_rows t{};
    for (uint32_t i = 0; i < KR7100_BB_GAIN_ROWS; i++)
        t.r[i] = {0x9A00 + 4 * i, {1, 2}};
    return t;
}

/* A bank of n words: the data register, then the bank's own for the last. */
template <uint32_t N>
constexpr modes_rows<N> bank(uint32_t number)
{
    modes_rows<N> t{};
    for (uint32_t i = 0; i < N; i++) {
        t.r[i].reg = i + 1 < N ? KR7100_RF_BANK_DATA : kr7100RfBankLastReg(number);
        for (uint32_t c = 0; c < KR7100_MODES; c++)
            t.r[i].val[c] = number == 1 ? 1 : c + 1;
    }
    return t;
}

/* kr7150 on MAC 15 shifts bank 6 through a second register column. */
template <uint32_t N>
constexpr modes_rows<N> bank6_alt()
{
    modes_rows<N> t = bank<N>(6);
    t.r[N - 1].reg = 0x98D4;
    return t;
}

constexpr uint32_t kModes7110[] = {0x0030, 0x801C, 0x9828, 0x9834, 0x9838, 0x9844, 0x9848,
                                   0x9850, 0x9858, 0x985C, 0x9914, 0x9944, 0xA20C, 0xA21C};
constexpr uint32_t kModes7120[] = {0x0030, 0x801C, 0x9828, 0x9834, 0x9838, 0x9844, 0x9848, 0x9850,
                                   0x9858, 0x985C, 0x9860, 0x9864, 0xA204, 0xA208, 0xA20C, 0xA21C};
constexpr uint32_t kModes7140[] = {0x0030, 0x801C, 0x9828, 0x9834, 0x9838, 0x9844, 0x9848, 0x9850,
                                   0x9858, 0x985C, 0x9860, 0x9864, 0xA204, 0xA208, 0xA20C, 0xA21C,
                                   0xA300, 0xA304, 0xA308, 0xA30C, 0xA310, 0xA314, 0xA318, 0xA31C,
                                   0xA320, 0xA324, 0xA328, 0xA32C, 0xA330, 0xA334};
constexpr uint32_t kModes7150[] = {0x0030, 0x801C, 0x9804, 0x9828, 0x9834, 0x9838, 0x9844, 0x9848,
                                   0x9850, 0x9858, 0x985C, 0x9860, 0x9864, 0x9914, 0xA204, 0xA208,
                                   0xA20C, 0xA21C, 0xA324, 0xA328, 0xA32C, 0xA330, 0xA334};

constexpr auto modes7110 = modes(kModes7110);
constexpr auto modes7120 = modes(kModes7120);
constexpr auto modes7140 = modes(kModes7140);
constexpr auto modes7150 = modes(kModes7150);
static_assert(sizeof kModes7110 / 4 == 14 && sizeof kModes7120 / 4 == 16 && sizeof kModes7140 / 4 == 30 &&
              sizeof kModes7150 / 4 == 23);

constexpr auto common7110 = common<74>(0xA23C);
constexpr auto common7120 = common<71>(0xA23C);
constexpr auto common7130 = common<141>(0xA384);
constexpr auto common7140 = common<129>(0xA384);
constexpr auto common7150 = common<77>(0xA384);
constexpr auto bb_gain = gains();

/* Banks: kr7110 0/1/2/3/6/7 = 17/1/1/1/17/8; the others 1/2/3 of one word,
   6 and 7 by radio. */
constexpr auto b0_7110 = bank<17>(0);
constexpr auto b1 = bank<1>(1);
constexpr auto b2 = bank<1>(2);
constexpr auto b3 = bank<1>(3);
constexpr auto b6_7110 = bank<17>(6);
constexpr auto b7_7110 = bank<8>(7);
constexpr auto b6_7120 = bank<40>(6);
constexpr auto b7_7120 = bank<13>(7);
constexpr auto b6_7130 = bank<27>(6);
constexpr auto b6_7140 = bank<37>(6);
constexpr auto b6_7150 = bank<30>(6);
constexpr auto b6_7150_alt = bank6_alt<30>();
constexpr auto b7_3 = bank<3>(7);

constexpr uint32_t N = 0;
#define ROWS(t) (sizeof(t.r) / sizeof(t.r[0]))

const kr7100_radio_ini kRadios[KR7100_RADIOS] = {
    {"kr7110", modes7110.r, ROWS(modes7110), common7110.r, ROWS(common7110), bb_gain.r, 45,
     {0, 17, 18, 19, N, N, 20, 37}, {17, 1, 1, 1, N, N, 17, 8},
     {b0_7110.r, b1.r, b2.r, b3.r, nullptr, nullptr, b6_7110.r, b7_7110.r}, nullptr, 64, 0},
    {"kr7120", modes7120.r, ROWS(modes7120), common7120.r, ROWS(common7120), bb_gain.r, 56,
     {N, 0, 1, 2, N, N, 3, 43}, {N, 1, 1, 1, N, N, 40, 13},
     {nullptr, b1.r, b2.r, b3.r, nullptr, nullptr, b6_7120.r, b7_7120.r}, nullptr, 64, 896},
    {"kr7130", modes7120.r, ROWS(modes7120), common7130.r, ROWS(common7130), bb_gain.r, 33,
     {N, 0, 1, 2, N, N, 3, 30}, {N, 1, 1, 1, N, N, 27, 3},
     {nullptr, b1.r, b2.r, b3.r, nullptr, nullptr, b6_7130.r, b7_3.r}, nullptr, 128, 1536},
    {"kr7140", modes7140.r, ROWS(modes7140), common7140.r, ROWS(common7140), bb_gain.r, 43,
     {N, 0, 1, 2, N, N, 3, 40}, {N, 1, 1, 1, N, N, 37, 3},
     {nullptr, b1.r, b2.r, b3.r, nullptr, nullptr, b6_7140.r, b7_3.r}, nullptr, 128, 1536},
    {"kr7150", modes7150.r, ROWS(modes7150), common7150.r, ROWS(common7150), bb_gain.r, 36,
     {N, 0, 1, 2, N, N, 3, 33}, {N, 1, 1, 1, N, N, 30, 3},
     {nullptr, b1.r, b2.r, b3.r, nullptr, nullptr, b6_7150.r, b7_3.r}, b6_7150_alt.r, 128, 1536},
};
#undef ROWS

}  // namespace

const kr7100_radio_ini* kr7100RadioIni(uint32_t radio) { return radio < KR7100_RADIOS ? &kRadios[radio] : nullptr; }
