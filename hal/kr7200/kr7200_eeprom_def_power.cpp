// Transmit power of the default calibration-image layout: the power-detector
// tables of every chain (closed loop from the piers, or the open-loop ramp),
// the per-rate target powers and the power-per-rate registers.
#include <initializer_list>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"

using namespace kr7200_reg;
namespace L = kr7200EepromDef;
namespace M = kr7200EepromDefModal;

namespace {

// Turns the calibration image into transmit-power registers for one channel.
// kr7200EepromDefSetTransmitPower works out the per-rate targets, has
// kr7200EepromDefSetPowerCalTable load a detector table for each chain in the image's transmit
// mask, then caps, offsets and packs the rates into registers. Closed loop builds a table from the
// pier curves; open loop uses a gain index and a simple ramp. Rate powers, the table shift and the
// rate offset count in half dB, while the image's table offset is in dB, hence the factors of 2. A
// failed step ends the set-up before the rate registers are written.
constexpr uint32_t REG_GAIN_BOUNDARIES = 0xA26C;
constexpr uint32_t OPEN_LOOP_BOUNDARIES = 0x0E38E386;  // overlap 6, four boundaries of 56
constexpr int32_t NO_TABLE_OFFSET = -5;
constexpr int32_t MAX_TABLE_OFFSET = 59;               // a shift of 128 entries
constexpr int16_t MAX_POWER = 63;
constexpr uint32_t CHAINS = 3;

bool late_kr7220(const kel_hal* kh)
{
    return kh->kh_mac_version > KR7200_MAC_KR7220 ||
           (kh->kh_mac_version == KR7200_MAC_KR7220 && kh->kh_mac_rev >= 1);
}
// Needs both a late chip and the image setting, so on earlier chips the image setting has no
// effect and closed loop is used.
bool open_loop(kel_hal* kh) { return late_kr7220(kh) && kr7200EepromGetParam(kh, KR7200_EEP_OL_PWRCTRL) != 0; }
bool is_2ghz(const kel_hal_chan_entry* c) { return (c->channel_flags & CHANNEL_2GHZ) != 0; }
bool is_ht40(const kel_hal_chan_entry* c) { return (c->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0; }
// The parameter comes back unsigned; the cast lets a negative offset such as -5 take part in
// signed comparisons and arithmetic.
int32_t table_offset(kel_hal* kh) { return (int32_t)kr7200EepromGetParam(kh, KR7200_EEP_PWR_TABLE_OFFSET); }

// Counts bits 0 to 2 and ignores the rest: mask 5 gives 2 chains, mask 7 gives 3.
uint32_t chains_in(uint8_t mask) { return (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u); }

uint32_t pack(const int16_t* a, const uint8_t (&idx)[4], const int16_t (&drop)[4] = {0, 0, 0, 0})
{
    return kr7200PackRatePowers(a, idx, drop);
}

}  // namespace

// The ramp is 0 below count and 0xFF from there on. The caller passes half of a quarter-dB power,
// so a power of 40 gives 20 zero entries. The registers written here take no chain offset, so each
// call replaces the gain index of the call before.
void kr7200OpenLoopPowerControlGetPdadcs(kel_hal* kh, uint32_t gain_index, uint32_t count, uint8_t* pdadc)
{
    rmw(kh, 0xA270, 0, 3u << 24);
    rmw(kh, 0xB270, 0, 3u << 24);
    rmw(kh, 0xA274, 0x3Fu << 19, (gain_index & 0x3F) << 19);
    for (uint32_t i = 0; i < KR7200_PDADC_ENTRIES; i++)
        pdadc[i] = i < count ? 0 : 0xFF;
}

void kr7200EepromDefOpenLoopPierData(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                     const uint8_t* bins, uint16_t count, uint8_t* power, uint8_t* gain_index)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint16_t lo = 0, hi = 0;
    uint8_t pcdac;
    // On true a single pier supplies both values. Otherwise the power is the truncated mean of the
    // two piers (41 and 44 give 42), while the detector value is taken from the upper pier alone.
    if (kr7200OpenLoopPiers(kh, chan, bins, count, &lo, &hi)) {
        *power = piers[L::PIER_RECORD * lo];
        pcdac = piers[L::PIER_RECORD * lo + 20];
    } else {
        *power = (uint8_t)((piers[L::PIER_RECORD * lo] + piers[L::PIER_RECORD * hi]) / 2);
        pcdac = piers[L::PIER_RECORD * hi + 20];
    }
    uint8_t j = 0;
    // Picks the first detector entry that is not below pcdac, which relies on the entries rising.
    // The bound stops at the last index, so a pcdac above all the entries selects the last one.
    while (j < KR7200_OLPC_DETECTORS - 1 && kr->kh_olpc_detector_init[j] < pcdac)
        j++;
    *gain_index = j;
}

bool kr7200EepromDefSetPowerCalTable(kel_hal* kh, kel_hal_chan_entry* chan, int16_t* index_offset)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint8_t* image = kr->kh_image;
    const bool two = is_2ghz(chan);
    const uint32_t modal = two ? L::MODAL_2G : L::MODAL_5G;
    const int32_t o = table_offset(kh);
    /* The shift of the table must stay within its 128 entries. */
    if (o < NO_TABLE_OFFSET || o > MAX_TABLE_OFFSET) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: power table offset %d out of range\n", __func__, o);
        return false;
    }
    // Two entries per dB above -5: offset -5 gives no shift, 0 gives 10 and 59 gives 128.
    const uint32_t shift = (uint32_t)(2 * (o - NO_TABLE_OFFSET));
    const uint8_t gain_mask = image[modal + M::xpdGainMask];
    // Images before minor 2 take the overlap from the low four bits of the chip's current setting,
    // which is then written back with the new boundaries.
    const uint16_t overlap = kr7200_image_minor(kr) >= 2 ? image[modal + M::pdGainOverlap]
                                                          : (uint16_t)(rd(kh, REG_GAIN_BOUNDARIES) & 0xF);
    const uint8_t* bins = image + (two ? L::PIER_BINS_2G : L::PIER_BINS_5G);
    const uint16_t piers = two ? 4 : 8;
    const bool ol = open_loop(kh);
    if (ol && two)
        kr->kh_olpc_temp_init = image[L::PIER_DATA_2G + 10];

    uint16_t gains[KR7200_PD_GAINS] = {};
    const uint16_t num = kr7200PdGainsFromMask(gain_mask, KR7200_PD_GAINS, gains);
    kr7200WritePdGains(kh, num, gains);

    // The image's chain mask decides which tables are loaded; the reported power level uses
    // kh_tx_chainmask instead.
    const uint8_t chain_mask = image[L::txChainMask];
    for (uint32_t i = 0; i < CHAINS; i++) {
        if (!(chain_mask & (1u << i)))
            continue;
        const uint32_t off = kr7200EepromDefChainOffset(kh, i);
        // A chain's data spans its piers times 40 bytes: 4 x 40 = 160 on 2 GHz and 8 x 40 = 320 on
        // 5 GHz. Chain 1 on 2 GHz thus starts at 1308 + 160 = 1468.
        const uint8_t* data = image + (two ? L::PIER_DATA_2G + 160 * i : L::PIER_DATA_5G + 320 * i);
        uint8_t pdadc[KR7200_PDADC_ENTRIES] = {};
        uint16_t boundaries[KR7200_PD_GAINS] = {};
        if (ol) {
            uint8_t power = 0, index = 0;
            kr7200EepromDefOpenLoopPierData(kh, chan, data, bins, piers, &power, &index);
            kr7200OpenLoopPowerControlGetPdadcs(kh, index, power / 2u, pdadc);
        } else {
            if (num > 2) {
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s:numXpdGain value error\n", __func__);
                return false;
            }
            int16_t min_pwr = 0;
            // A failure on a later chain leaves the tables of the earlier chains already written,
            // so the caller must treat false as an incomplete set-up.
            if (!kr7200EepromDefGetGainBoundariesAndPdadcs(kh, chan, data, bins, piers, overlap, &min_pwr,
                                                           boundaries, pdadc, num)) {
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s:get pdadc failed\n", __func__);
                return false;
            }
        }
        if (late_kr7220(kh)) {
            /* Lowered with a floor of 0, then kept under the overlap. */
            const uint16_t cap = overlap < MAX_POWER ? (uint16_t)(MAX_POWER - overlap) : 0;
            // The boundaries must move with the table, which is shifted by the same amount below.
            // With overlap 6 the cap is 57: at shift 10, a boundary of 60 becomes 50, and one of
            // 70 becomes 60 and is then cut to 57.
            for (uint16_t k = 0; k < num && k < KR7200_PD_GAINS; k++) {
                boundaries[k] = boundaries[k] > shift ? (uint16_t)(boundaries[k] - shift) : 0;
                if (boundaries[k] > cap)
                    boundaries[k] = cap;
            }
        }
        // Chain 0 gets its boundaries on any chip; the other chains need MAC 0x40 or later, or a
        // revision of at least 1.
        if (i == 0 || kh->kh_mac_version >= KR7200_MAC_40 || kh->kh_mac_rev >= 1) {
            const uint32_t v = ol ? OPEN_LOOP_BOUNDARIES
                                  : (overlap & 0xFu) | (boundaries[0] & 0x3Fu) << 4 | (boundaries[1] & 0x3Fu) << 10 |
                                        (boundaries[2] & 0x3Fu) << 16 | (boundaries[3] & 0x3Fu) << 22;
            wr(kh, REG_GAIN_BOUNDARIES + off, v);
        }
        if (late_kr7220(kh))
            kr7200ShiftPdadcTable(pdadc, shift);
        kr7200WritePdadcTable(kh, off, pdadc);
    }
    *index_offset = 0;
    return true;
}

// The order matters: the cap comes before the reported level, and the level before the table
// offset, so kh_max_power_level holds real power rather than a table position. An emulated image
// returns KH_OK with nothing written.
uint32_t kr7200EepromDefSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                         uint16_t ant_reduction, uint16_t reg_max, uint16_t limit)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (kr->kh_emulated_image)
        return KH_OK;
    const bool two = is_2ghz(chan);
    const bool ht40 = is_ht40(chan);
    const uint32_t modal = two ? L::MODAL_2G : L::MODAL_5G;
    const uint32_t mode = kel_hal_chan_to_wireless_mode(kh, chan);
    // Without an image value the HT40 increase is 2, which is 1 dB.
    const int16_t ht40_inc = kr7200_image_minor(kr) >= 2 ? (int16_t)image[modal + M::ht40PowerIncrease] : 2;

    kr7200RatePowerArray a = {};
    if (!kr7200EepromDefSetPowerPerRateTable(kh, chan, a, ctl, ant_reduction, reg_max, limit, 0)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM,
                            "kr7200EepromSetTransmitPower: unable to set tx power per rate table\n");
        return KH_STATUS_RESET_FAILED;
    }
    int16_t index_offset = 0;
    if (!kr7200EepromDefSetPowerCalTable(kh, chan, &index_offset)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "kr7200EepromSetTransmitPower: unable to set power table\n");
        return KH_STATUS_RESET_FAILED;
    }
    for (int16_t& p : a) {
        p = (int16_t)(p + index_offset);
        if (p > MAX_POWER)
            p = MAX_POWER;
    }

    // Takes the first rate of the widest mode in use: index 24 for HT40, 16 for HT20, 0 for
    // legacy. Two chains add 6 (3 dB) and three add 10 (5 dB), so a capped rate of 63 on three
    // chains reports 73.
    int32_t level = ht40 ? a[24] : (chan->channel_flags & CHANNEL_HT20) ? a[16] : a[0];
    const uint32_t chains = chains_in(kr->kh_tx_chainmask);
    if (chains == 2)
        level += 6;
    else if (chains == 3)
        level += 10;
    kh->kh_max_power_level = (uint16_t)level;

    // Makes the rates relative to the start of the power table: at offset -5 a rate of 40 becomes
    // 50.
    if (kh->kh_mac_version >= KR7200_MAC_KR7220) {
        const int32_t o = table_offset(kh);
        for (int16_t& p : a)
            p = (int16_t)(p - 2 * o);
    }

    const bool ol = open_loop(kh);
    // Open loop drops 1 dB from the rates marked below; rates 15, 33 and 35 keep their full value.
    const int16_t ol_drop = ol ? 2 : 0;
    wr(kh, 0x9934, pack(a, {0, 1, 2, 3}));
    wr(kh, 0x9938, pack(a, {4, 5, 6, 7}));
    if (two) {
        wr(kh, 0xA234, pack(a, {8, 15, 9, 10}, {ol_drop, 0, ol_drop, ol_drop}));
        wr(kh, 0xA238, pack(a, {11, 12, 13, 14}, {ol_drop, ol_drop, ol_drop, ol_drop}));
    }
    wr(kh, 0xA38C, pack(a, {16, 17, 18, 19}));
    wr(kh, 0xA390, pack(a, {20, 21, 22, 23}));
    if (ht40) {
        // Goes in the drop positions with its sign reversed, so that the increase counts as a
        // raise.
        const int16_t up = (int16_t)-ht40_inc;
        wr(kh, 0xA3CC, pack(a, {24, 25, 26, 27}, {up, up, up, up}));
        wr(kh, 0xA3D0, pack(a, {28, 29, 30, 31}, {up, up, up, up}));
        wr(kh, 0xA3D4, pack(a, {32, 33, 34, 35}, {ol_drop, 0, ol_drop, 0}));
    }
    wr(kh, 0xA3C8, (uint32_t)(image[modal + M::threeChainValue] & 0x3F) << 6 |
                       (image[modal + M::twoChainValue] & 0x3F));

    if (kh->kh_config.kh_tpcEnabled) {
        // The rates are worked out afresh for each chain mask, because the array above has already
        // been capped and offset.
        for (uint8_t mask : {1, 5, 7}) {
            kr7200RatePowerArray per_chain = {};
            kr7200EepromDefSetPowerPerRateTable(kh, chan, per_chain, ctl, ant_reduction, reg_max, limit, mask);
            // A fixed 10 half-dB steps, the amount an offset of -5 adds to the rates above.
            if (kh->kh_mac_version >= KR7200_MAC_KR7220)
                for (int16_t& p : per_chain)
                    p = (int16_t)(p + 10);
            const kel_channel c{chan->channel, chan->channel_flags, chan->priv_flags, 0, 0, 0, 0, 0};
            kr7200InitRateTxPower(kh, mode, &c, ht40_inc, per_chain, mask);
        }
        kr7200DumpRatePower(kh, mode);
        wr(kh, 0x993C, 0x40);
    }
    return KH_OK;
}
