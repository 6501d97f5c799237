// Spur mitigation of the kr7200 family.
#include "hal/kr7200/kr7200_spur.h"

#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7300/kr7300_cal.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_CAL_CTL = 0x9920;
constexpr uint32_t SPUR_ENABLE_BITS = 0xF0000000;
constexpr uint32_t REG_SPUR_RSSI = 0x994C;
constexpr uint32_t SPUR_RSSI_VALUE = 0x3FFFF28;
constexpr uint32_t REG_SPUR_REG = 0x99A0;
constexpr uint32_t REG_SPUR_SIDE = 0x99C0;
constexpr uint32_t REG_SPUR_SEL = 0xA22C;
constexpr uint32_t SPURS = 5;
constexpr uint32_t BINS = 123;

constexpr uint32_t MASK_SET_A[4] = {0x9980, 0x9984, 0xA3B0, 0xA3B4};
constexpr uint32_t MASK_SET_B[4] = {0x9998, 0x999C, 0x99D4, 0x99D8};

/* One 2-bit field per bin: value << (2 x position). */
uint32_t field(const uint8_t* bins, uint32_t n, uint32_t pos) { return (uint32_t)bins[n] << (2 * pos); }

/* Subcarrier masks, bin values and bin mask registers around b (the spur's
   offset in the units both chips scale it to). */
void write_spur_masks(kel_hal* kh, int32_t b)
{
    int32_t cur = -6000;
    static const int32_t extra[4] = {0, 100, 0, 0};
    for (uint32_t k = 0; k < 4; k++) {
        uint32_t mask = 0;
        for (uint32_t bit = 0; bit < 30; bit++) {
            if (b - 100 < cur && cur < b + 100)
                mask |= 1u << bit;
            cur += 100;
        }
        cur += extra[k];
        wr(kh, MASK_SET_A[k], mask);
        wr(kh, MASK_SET_B[k], mask);
    }

    uint8_t neg[BINS] = {};
    uint8_t pos[BINS] = {};
    cur = 6100;
    for (uint32_t i = 0; i < BINS; i++, cur -= 100) {
        if (!(b - 120 < cur && cur < b + 120))
            continue;
        const int32_t d = cur - b;
        const uint8_t v = (d < 0 ? -d : d) < 75 ? 1 : 0;
        if (cur < 0)
            neg[-cur / 100] = v;
        else
            pos[cur / 100] = v;
    }

    /* Each bin register pair holds one run of bins, two bits a bin; m16,
       m18, ... m24 of 0x9908 fill two fields each and are added below. */
    struct Run {
        uint32_t reg, twin;
        bool negative;
        uint32_t lo, hi;
        bool descending;   // bin lo in the top field used
    };
    static const Run runs[] = {
        {0x9900, 0xA3A0, true, 46, 61, true},  {0x9904, 0xA3A4, true, 31, 45, true},
        {0x9908, 0xA3A8, true, 25, 30, true},  {0x990C, 0xA3AC, true, 0, 15, true},
        {0x9988, 0xA3B8, false, 1, 15, false}, {0x998C, 0xA3BC, false, 16, 30, false},
        {0x9990, 0xA3C0, false, 31, 45, false}, {0x9994, 0xA3C4, false, 46, 61, false},
    };
    for (const Run& r : runs) {
        const uint8_t* bins = r.negative ? neg : pos;
        uint32_t v = 0;
        for (uint32_t n = r.lo; n <= r.hi; n++)
            v |= field(bins, n, r.descending ? r.hi - n : n - r.lo);
        if (r.reg == 0x9908)
            for (uint32_t i = 0; i < 5; i++)
                v |= field(neg, 16 + 2 * i, 15 - 2 * i) | field(neg, 16 + 2 * i, 14 - 2 * i);
        wr(kh, r.reg, v);
        wr(kh, r.twin, v);
    }
}

/* The first of the five spurs (until an empty one) whose offset from the
   channel, as offset_of computes it, lies within -limit..limit. */
template <typename Offset>
bool find_spur(kel_hal* kh, bool is_2ghz, int32_t limit, Offset offset_of, int32_t* offset)
{
    for (uint32_t i = 0; i < SPURS && kh->kh_get_spur_chan; i++) {
        const uint16_t v = kh->kh_get_spur_chan(kh, (uint16_t)i, is_2ghz);
        if (v == KR7200_NO_SPUR)
            return false;
        *offset = offset_of(v);
        if (-limit <= *offset && *offset <= limit)
            return true;
    }
    return false;
}

}  // namespace

void kr7200SpurMitigate(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    int32_t s = 0;
    const int32_t mhz10 = 10 * (int32_t)chan->channel;
    if (!find_spur(kh, is_2ghz, 94, [&](uint16_t v) { return (int32_t)v - mhz10; }, &s))
        return;
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: spur %d (100 kHz) from the centre\n", __func__, s);
    rmw(kh, REG_CAL_CTL, 0, SPUR_ENABLE_BITS);
    wr(kh, REG_SPUR_RSSI, SPUR_RSSI_VALUE);
    const int32_t d = is_2ghz ? 440 : 400;
    wr(kh, REG_SPUR_REG,
       ((((uint32_t)((s * 2048) / d)) & 0x3FF) << 20) | 0x40000000 | (((uint32_t)((s * 524288) / 100)) & 0xFFFFF));
    write_spur_masks(kh, s * 32);
}

void kr7220SpurMitigate(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    const bool ht40 = (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0;
    kr7200ChanCenters centers;
    kr7200GetChannelCenters(kh, chan, &centers);
    const int32_t f = centers.synth_center;
    /* These chips always take the image's spurs. */
    kh->kh_config.kc_spur_enable = 2;
    const int32_t range = ht40 ? 18 : 9;
    int32_t s = 0;
    const int32_t base = is_2ghz ? 2300 : 4900;
    const bool found = find_spur(kh, is_2ghz, range, [&](uint16_t v) { return (int32_t)(v / 10) + base - f; }, &s);
    rmw(kh, REG_SPUR_SEL, 1u << 6, 0);
    if (!found)
        return;
    kel_hal_debug_print(kh, KH_DBG_ANI, "%s: spur %d MHz from the centre\n", __func__, s);
    rmw(kh, REG_CAL_CTL, 0, SPUR_ENABLE_BITS);
    wr(kh, REG_SPUR_RSSI, SPUR_RSSI_VALUE);
    uint32_t side = 0;
    int32_t s2 = s;
    uint32_t delta_phase;
    if (ht40) {
        side = s < 0 ? 1 : 0;
        s2 = s < 0 ? s + 10 : s - 10;
        delta_phase = ((uint32_t)(s * 262144 / 10)) & 0xFFFFF;
    } else {
        delta_phase = ((uint32_t)(s * 524288 / 10)) & 0xFFFFF;
    }
    const int32_t d = is_2ghz ? 44 : 40;
    wr(kh, REG_SPUR_REG, ((((uint32_t)(s2 * 2048 / d)) & 0x3FF) << 20) | 0x40000000 | delta_phase);
    wr(kh, REG_SPUR_SIDE, side << 28);
    write_spur_masks(kh, s * 320);
}

// The configured spur list is kept as the kr7300 keeps it: the shared code.
uint32_t kr7200SetSpurInfo(kel_hal* kh, uint32_t mode, uint32_t count, const uint16_t* values)
{
    return kr7300_set_spur_info(kh, mode, count, values);
}

uint32_t kr7200GetSpurInfo(kel_hal* kh, uint32_t* mode, uint32_t count, int16_t* values)
{
    return kr7300_get_spur_info(kh, mode, count, values);
}
