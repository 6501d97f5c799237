// kr7100 board values from the calibration image.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_spur.h"

namespace {

// Programs the baseband registers for one channel from the parsed calibration image.
// kr7100SetBoardValues reduces the channel flags to a mode index m and a band index b, fetches
// each value through the kr7100Ee accessors, and writes it through rmw and field, which keep the
// neighbouring bits. It relies on attach having filled kh_eeImage and the chip revisions. An
// unknown mode is refused before a register is touched.
void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

void field(kel_hal* kh, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value)
{
    // The value is cut to the field's width, so a signed value passed as two's complement fits: -3
    // in five bits at shift 0 becomes 0x1D.
    const uint32_t mask = ((1u << bits) - 1) << shift;
    rmw(kh, reg, mask, (value << shift) & mask);
}

/* Chips outside the kr7120 radio class and the later MACs. */
bool group3(const kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t major = kh->kh_analog_5ghz_rev & 0xF0;
    return mac != 7 && mac != 9 && mac != 10 && mac != 11 && !(major >= 0x30 && major <= 0x60);
}

}  // namespace

bool kr7100SetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    const uint32_t mode = chan->channel_flags & 0x701F0;
    uint32_t m;
    switch (mode) {
    case CHANNEL_A:
    case CHANNEL_108A:
        m = 0;
        break;
    case CHANNEL_B:
        m = 1;
        break;
    case CHANNEL_G:
    case CHANNEL_108G:
        m = 2;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel flags 0x%x\n", __func__, chan->channel_flags);
        return false;
    }
    const uint32_t b = (chan->channel_flags & CHANNEL_2GHZ) ? 1 : 0;
    const bool turbo = (chan->channel_flags & CHANNEL_TURBO) != 0;

    if (m == 0 && group3(kh) && k->kh_gainLadder.cur_step)
        field(kh, 0x9944, 3, 3, k->kh_gainLadder.cur_step->param[0]);
    KH_REG_WRITE(kh, 0x9910, (KH_REG_READ(kh, 0x9910) & 0xFFFFFC06) | ((uint32_t)kr7100Ee::bv9910(ee, m) << 4) | 1);
    kel_channel c{};
    c.channel = chan->channel;
    c.channel_flags = chan->channel_flags;
    kr7100SetAntennaSwitch(kh, k->kh_antennaSetting, &c, nullptr, nullptr, nullptr);
    // The signed threshold goes in as nine-bit two's complement with bit 9 set beside it: -62
    // gives 0x1C2, written as 0x3C2.
    KH_REG_WRITE(kh, 0x9968, ((uint32_t)(int32_t)kr7100Ee::noiseFloorThresh(ee, m) & 0x1FF) | 0x200);

    uint32_t v9844, v9850lo, v9850hi, v9848, va20c;
    // Images before 0x5000 use the ordinary values even on a turbo channel.
    if (ee.version >= 0x5000 && turbo) {
        v9844 = kr7100Ee::bvTurbo9844(ee, b);
        v9850lo = kr7100Ee::bvTurbo9850lo(ee, b);
        v9850hi = kr7100Ee::bvTurbo9850hi(ee, b);
        v9848 = kr7100Ee::bvTurbo9848(ee, b);
        va20c = kr7100Ee::bvTurboA20c(ee, b);
    } else {
        v9844 = kr7100Ee::bv9844(ee, m);
        v9850lo = kr7100Ee::bv9850lo(ee, m);
        v9850hi = kr7100Ee::bv9850hi(ee, b);
        v9848 = kr7100Ee::bv9848(ee, b);
        va20c = kr7100Ee::bvA20c(ee, b);
    }
    field(kh, 0x9844, 7, 7, v9844);
    field(kh, 0x9850, 0, 8, v9850lo);
    field(kh, 0x9850, 8, 8, v9850hi);
    field(kh, 0x9848, 12, 6, v9848);

    const uint32_t hi = kr7100Ee::bv9834hi(ee, m) & 0xFF, lo = kr7100Ee::bv9834lo(ee, m) & 0xFF;
    // Each value fills two bytes: hi 0x0E and lo 0x0C give 0x0E0E0C0C.
    KH_REG_WRITE(kh, 0x9834, hi << 24 | hi << 16 | lo << 8 | lo);
    field(kh, 0x9828, 8, 8, kr7100Ee::bv9828(ee, m));
    field(kh, 0x9864, 12, 7, kr7100Ee::bv9864(ee, m));

    uint32_t t = 2;
    if (ee.version > 0x3002 && kr7100NearSpurBoundary(kh, chan))
        t = kr7100Ee::bv9924(ee, m) + 2u;
    field(kh, 0x9924, 1, 7, t);

    uint32_t i, q;
    // A pair measured by kr7100PerCalibration wins over the image's defaults, so a channel change
    // keeps an earlier result.
    if (chan->iq_cal_valid) {
        i = (uint32_t)(int32_t)chan->i_coff;
        q = (uint32_t)(int32_t)chan->q_coff;
    } else {
        i = kr7100Ee::iqCalDefaultI(ee, b);
        q = kr7100Ee::iqCalDefaultQ(ee, b);
    }
    field(kh, 0x9920, 5, 6, i);
    field(kh, 0x9920, 0, 5, q);
    // Bit 11 turns the correction on, so it is set after both coefficients are in place.
    rmw(kh, 0x9920, 0, 1u << 11);

    if (ee.version > 0x4000 && (mode != CHANNEL_108G || ee.version >= 0x5000))
        field(kh, 0xA20C, 18, 6, va20c);
    if (ee.version > 0x5000)
        KH_REG_WRITE(kh, 0x99E0, 0);
    return true;
}
