// The 7240-type calibration-image layout of the kr7240: fill and check,
// parameter and antenna answers, the board values a reset programs for a
// channel, the power-calibration step (open loop: a power per chain; closed
// loop: the PDADC curve) and the transmit-power step.
#include "hal/kr7200/kr7240_eeprom.h"

#include <initializer_list>

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"

using namespace kr7200_reg;
namespace L = kr7240_layout;

namespace {

// Answers parameter queries from a calibration image held in memory and turns its bytes into
// register settings. Board values are written for a channel first, and the power step then builds
// a table of power per rate, programs the power calibration and writes the rate powers.
// Calibration takes one of two paths, chosen by a flag in the image: a single power per chain, or
// a curve with gain boundaries. The image's minor revision decides whether some fields are read or
// replaced by older defaults. Registers of further chains repeat those of chain 0 at a fixed
// distance.
constexpr int16_t OLD_HT40_INCREMENT = 2;    // images before minor 2
constexpr int16_t MAX_POWER = 63;
constexpr int16_t SINGLE_CHIP_POWER_OFFSET = 10;
constexpr int32_t NO_TABLE_OFFSET = -5;
constexpr int32_t MAX_TABLE_OFFSET = 59;     // a shift of the whole table
constexpr uint32_t REG_GAIN_BOUNDARIES = 0xA26C;
constexpr uint32_t CHAIN_STEP = 0x1000;

/* Fields swapped back after a byte-order swap (the spur frequencies sit at
   odd offsets: their two bytes are exchanged too). */
constexpr uint32_t SWAP16[] = {L::length, L::checksum, L::version, L::regulatoryDomain, L::regulatoryDomain + 2,
                               L::rfSilentWord, L::UNREAD_WORD, L::deviceCapability, L::spurChannels, L::spurChannels + 4,
                               L::spurChannels + 8, L::spurChannels + 12, L::spurChannels + 16};
constexpr uint32_t SWAP32[] = {L::commonAntennaControl, L::chainAntennaControl, L::chainAntennaControl + 4};

/* Strong-signal analog variants 1 and 2 of 0x7808 and 0x785C. */
constexpr uint32_t RSSI_ANALOG[2] = {0x06DB6400, 0x06DB6800};

const kel_hal_kr7200* kr_of(const kel_hal* kh) { return kr7200_from_hal(kh); }
uint8_t u8(const kel_hal* kh, uint32_t off) { return kr_of(kh)->kh_image[off]; }
// The cast through int8_t restores the sign of a stored byte: 0xC2 reads as -62, not 194.
int32_t s8(const kel_hal* kh, uint32_t off) { return (int8_t)u8(kh, off); }
uint16_t u16(const kel_hal* kh, uint32_t off) { return kr7200_image16(kr_of(kh), off); }
// Built from two 16-bit reads, with the half at the lower offset as the low half.
uint32_t u32(const kel_hal* kh, uint32_t off) { return (uint32_t)u16(kh, off) | (uint32_t)u16(kh, off + 2) << 16; }
uint16_t minor(const kel_hal* kh) { return kr7200_image_minor(kr_of(kh)); }
bool open_loop(const kel_hal* kh) { return u8(kh, L::openLoopPowerControl) != 0; }
bool is_2ghz(const kel_hal_chan_entry* c) { return (c->channel_flags & CHANNEL_2GHZ) != 0; }
bool is_ht40(const kel_hal_chan_entry* c) { return (c->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0; }
// Counts the set bits among the lowest three, so mask 5 gives 2 chains.
uint32_t chains_in(uint8_t mask) { return (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u); }

/* The strong-signal tables the RSSI-driven transmit power writes back. */
void strong_signal_tables(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t r = 0; r < 9; r++) {
        const uint32_t v = rd(kh, kr7200_rssi_txpower_regs[r]);
        // Adds 2 to each of the four bytes of the word in one go: 0x10203040 becomes 0x12223242.
        // This works bytewise as long as no byte exceeds 0xFD, where a carry would reach its
        // neighbour. Sets 1 and 2 keep the values just read.
        kr->kh_rssi_txpower_sets[0][r] = v + 0x02020202;
        kr->kh_rssi_txpower_sets[1][r] = v;
        kr->kh_rssi_txpower_sets[2][r] = v;
    }
    // Variant 0 is whatever the register holds now, so the board's bias values must have been
    // written before this runs.
    kr->kh_rssi_analog[0][0] = kr->kh_rssi_analog[0][1] = rd(kh, 0x7808);
    for (uint32_t k = 1; k <= 2; k++)
        kr->kh_rssi_analog[k][0] = kr->kh_rssi_analog[k][1] = RSSI_ANALOG[k - 1];
}

}  // namespace

// The size is in bytes while the reader counts 16-bit words, hence the division by 2.
bool kr7240FillEeprom(kel_hal* kh) { return kr7200EepromFillWords(kh, L::EEPROM_START, L::SIZE / 2); }

uint32_t kr7240CheckEeprom(kel_hal* kh)
{
    return kr7200EepromCheckSingleChip(kh, L::SIZE, SWAP16, sizeof SWAP16 / sizeof SWAP16[0], SWAP32,
                                       sizeof SWAP32 / sizeof SWAP32[0]);
}

uint32_t kr7240EepromGetParam(kel_hal* kh, uint32_t param)
{
    uint32_t header = 0;
    // Parameters common to the image header are answered first; the switch only sees those the
    // shared helper did not handle.
    if (kr7200EepromHeaderParam(kh, param, &header))
        return header;
    switch (param) {
    case KR7200_EEP_NFTHRESH_2:
        // Negative values are widened with their sign into the unsigned result: -62 comes back as
        // 0xFFFFFFC2, and the caller must cast it to a signed type.
        return (uint32_t)s8(kh, L::chainThreshold);
    case KR7200_EEP_MINOR_REV:
        return minor(kh);
    case KR7200_EEP_TX_MASK:
        return u8(kh, L::txChainMask);
    case KR7200_EEP_RX_MASK:
        return u8(kh, L::rxChainMask);
    case KR7200_EEP_OL_PWRCTRL:
        return u8(kh, L::openLoopPowerControl);
    case KR7200_EEP_DEV_TYPE:
        return u8(kh, L::deviceType);
    case KR7200_EEP_TEMPSENSE_SLOPE:
        // Images older than the revision that is tested give 0 here, so their byte at this place
        // is not taken for a slope.
        return minor(kh) >= 2 ? (uint32_t)s8(kh, L::tempSlope) : 0;
    case KR7200_EEP_TEMPSENSE_SLOPE_PAL_ON:
        return minor(kh) >= 3 ? (uint32_t)s8(kh, L::tempSlope2) : 0;
    case KR7200_EEP_DEV_TYPE_BIT4:
        return (u8(kh, L::deviceType) >> 4) & 1;
    default:
        return 0;
    }
}

uint32_t kr7240EepromGetAntCfg(kel_hal* kh, const kel_hal_chan_entry*, uint8_t index, uint32_t* config)
{
    // Only configuration 0 is answered. The output pointer may be null, in which case the call
    // just tells whether the index is handled.
    if (index != 0)
        return KH_STATUS_NOT_HANDLED;
    if (config)
        *config = u32(kh, L::commonAntennaControl) & 0xFFFF;
    return KH_OK;
}

bool kr7240EepromSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    uint32_t ant = 0;
    // For any other configured index the antenna register keeps its present value.
    if (kr7240EepromGetAntCfg(kh, chan, kh->kh_config.kc_common.kc_ant_config_index, &ant) == KH_OK)
        wr(kh, 0x9964, ant);
    for (uint32_t c = 0; c < L::CHAINS; c++) {
        // Chain registers lie 0x1000 apart, so 0x9960 of chain 0 becomes 0xA960 for chain 1. The
        // image holds one entry per chain, four bytes wide for the antenna control and one byte
        // wide for the others.
        const uint32_t off = CHAIN_STEP * c;
        wr(kh, 0x9960 + off, u32(kh, L::chainAntennaControl + 4 * c));
        field(kh, 0x9920 + off, 5, 6, u8(kh, L::iqCorrI + c));
        field(kh, 0x9920 + off, 0, 5, u8(kh, L::iqCorrQ + c));
        field(kh, 0xA20C + off, 12, 5, u8(kh, L::chainMarginB + c));
        field(kh, 0xA20C + off, 0, 6, u8(kh, L::chainAttenuationB + c));
        field(kh, 0x9848 + off, 7, 7, u8(kh, L::chainAttenuation + c));
        field(kh, 0x9848 + off, 14, 7, u8(kh, L::chainMargin + c));
    }
    field(kh, 0x9844, 7, 7, u8(kh, is_ht40(chan) ? L::settlingHt40 : L::settling));

    field(kh, 0x9850, 0, 8, u8(kh, L::adcSize));
    const uint32_t ta = u8(kh, L::timingA), tc = u8(kh, L::timingC);
    // Each of the two timings fills two bytes: 0x12 and 0x34 give 0x12123434.
    wr(kh, 0x9834, ta << 24 | ta << 16 | tc << 8 | tc);
    field(kh, 0x9828, 16, 8, u8(kh, L::timingB));
    field(kh, 0x9864, 12, 8, u8(kh, L::threshold));
    field(kh, 0x99B8, 0, 8, u8(kh, L::threshold));

    uint32_t bias = 0;
    for (uint32_t i = 0; i < 6; i++)
        bias |= (uint32_t)(u8(kh, L::analogBias + i) & 7) << (29 - 3 * i);
    // The mask 0x3FFF keeps the low 14 bits, which the packed bias does not touch. Both analog
    // registers receive the same bias.
    for (uint32_t reg : {0x7808u, 0x785Cu})
        kr7200RegWriteAnalogDelay(kh, reg, (rd(kh, reg) & 0x3FFF) | bias);

    field(kh, 0x9824, 0, 8, u8(kh, L::timingD));
    field(kh, 0x9824, 8, 8, u8(kh, L::timingE));
    analogShiftRegRMW(kh, 0x78B4, bits(30, 2), 30, u8(kh, L::xpaBiasLevel));

    // Station mode only, and only if the option bit is set. It comes last because it reads back
    // 0x7808, which was written above.
    if (kh->kh_opmode == HAL_M_STA && (kh->kh_config.kc_common.kc_rssi_tx_power & 1))
        strong_signal_tables(kh);
    return true;
}

void kr7240EepromGetTxGainIndex(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                const uint8_t* bins, uint16_t count, int8_t* power)
{
    uint16_t lo = 0, hi = 0;
    // One pier is enough when the helper returns true; otherwise the two neighbours are averaged
    // as signed numbers. Powers of 20 and 23 give 21, as the division drops the half.
    if (kr7200OpenLoopPiers(kh, chan, bins, count, &lo, &hi))
        *power = (int8_t)piers[L::PIER_SLOT * lo];
    else
        *power = (int8_t)(((int32_t)(int8_t)piers[L::PIER_SLOT * lo] + (int8_t)piers[L::PIER_SLOT * hi]) / 2);
}

void kr7240EepromOpenLoopPowerControlSetPdadcs(kel_hal* kh, uint8_t power, int16_t chain)
{
    // These two mode fields are set for both register blocks on each call; only the power itself,
    // in bits 23:16, goes to the register of the given chain.
    rmw(kh, 0xA270, 0, 3u << 24);
    rmw(kh, 0xB270, 0, 3u << 24);
    field(kh, chain == 0 ? 0xA398 : 0xB398, 16, 8, power);
}

bool kr7240EepromSetPowerCalTable(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan,
                                  int16_t* index_offset)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint8_t gain_mask = image[L::xpdGainMask];
    // Images before minor 2 have no overlap of their own, so the one already in the register is
    // used. It is read here, before the boundary write below replaces that register.
    const uint16_t overlap =
        minor(kh) >= 2 ? image[L::pdGainOverlap] : (uint16_t)(rd(kh, REG_GAIN_BOUNDARIES) & 0xF);
    const bool ol = open_loop(kh);
    // Calibration data is used for 2 GHz channels only, so any other channel fails before a
    // register is written.
    if (!is_2ghz(chan)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s:pCalBChans is NULL\n", __func__);
        return false;
    }
    /* The shift of the table must stay within its 128 entries. */
    const int32_t t = (int8_t)image[L::powerTableOffset];
    if (t < NO_TABLE_OFFSET || t > MAX_TABLE_OFFSET) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: power table offset %d out of range\n", __func__, t);
        return false;
    }
    // Two table entries per unit of offset, counted from -5, which means no shift: an offset of 0
    // shifts by 10, and the highest allowed, 59, by 128.
    const uint32_t shift = (uint32_t)(2 * (t - NO_TABLE_OFFSET));
    const uint8_t* bins = image + L::PIER_BINS;
    if (ol)
        kr->kh_olpc_temp_init = image[L::OPEN_LOOP_TEMP];

    uint16_t gains[KR7200_PD_GAINS] = {};
    // Turns the gain mask into a list and its length. The same count goes to the gain registers
    // and to the curve builder, so both work with the same gains.
    const uint16_t num = kr7200PdGainsFromMask(gain_mask, KR7200_PD_GAINS, gains);
    kr7200WritePdGains(kh, num, gains);

    const uint8_t chain_mask = image[L::txChainMask];
    for (uint32_t c = 0; c < L::CHAINS; c++) {
        // Chains missing from the image's transmit mask are passed over and keep their registers.
        if (!(chain_mask & (1u << c)))
            continue;
        const uint32_t off = CHAIN_STEP * c;
        const uint8_t* data = image + L::PIER_DATA + L::CHAIN_PIER_BYTES * c;
        uint8_t pdadc[KR7200_PDADC_ENTRIES] = {};
        uint16_t boundaries[KR7200_PD_GAINS] = {};
        if (ol) {
            int8_t power = 0;
            kr7240EepromGetTxGainIndex(kh, chan, data, bins, L::PIERS, &power);
            kr7240EepromOpenLoopPowerControlSetPdadcs(kh, (uint8_t)power, (int16_t)c);
        } else {
            int16_t min_pwr = 0;
            if (!kr7240EepromGetGainBoundariesAndPdadcs(kh, chan, data, bins, L::PIERS, overlap, &min_pwr,
                                                        boundaries, pdadc, num)) {
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s:get pdadc failed\n", __func__);
                return false;
            }
            // The boundaries are written once, from chain 0. The word holds the overlap in bits
            // 3:0 and four 6-bit boundaries starting at bits 4, 10, 16 and 22.
            if (c == 0)
                wr(kh, REG_GAIN_BOUNDARIES,
                   (overlap & 0xFu) | (boundaries[0] & 0x3Fu) << 4 | (boundaries[1] & 0x3Fu) << 10 |
                       (boundaries[2] & 0x3Fu) << 16 | (boundaries[3] & 0x3Fu) << 22);
        }
        kr7200ShiftPdadcTable(pdadc, shift);
        // Only the closed-loop path has a curve to write; open loop has already stored its single
        // power.
        if (!ol)
            kr7200WritePdadcTable(kh, off, pdadc);
    }
    *index_offset = 0;
    return true;
}

uint32_t kr7200EepromKr7240SetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan,
                                            uint16_t ctl, uint16_t ant_reduction, uint16_t reg_max, uint16_t limit)
{
    const kel_hal_kr7200* kr = kr_of(kh);
    // An emulated image reports success without programming any power.
    if (kr->kh_emulated_image)
        return KH_OK;
    const bool ht40 = is_ht40(chan);
    const uint32_t mode = kel_hal_chan_to_wireless_mode(kh, chan);
    const int16_t ht40_inc = minor(kh) >= 2 ? (int16_t)image[L::ht40PowerIncrease] : OLD_HT40_INCREMENT;

    kr7200RatePowerArray a = {};
    // The rate table comes first, as a failure here leaves the calibration registers untouched.
    if (!kr7240EepromSetPowerPerRateTable(kh, chan, a, ctl, ant_reduction, reg_max, limit, 0)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to set tx power per rate table\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    int16_t index_offset = 0;
    if (!kr7240EepromSetPowerCalTable(kh, image, chan, &index_offset)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to set power table\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    for (int16_t& p : a) {
        p = (int16_t)(p + index_offset);
        // The cap applies before the fixed offset is added, so the highest value written is 73: a
        // power of 70 becomes 63 and then 73, while 40 becomes 50.
        if (p > MAX_POWER)
            p = MAX_POWER;
        p = (int16_t)(p + SINGLE_CHIP_POWER_OFFSET);
    }
    // In open loop the HT40 increase is passed as 0, so it is not applied to the rate powers.
    kr7200WriteSingleChipRatePowers(kh, a, is_2ghz(chan), ht40, open_loop(kh) ? 0 : ht40_inc);

    // The reported level is taken from one entry that stands for the channel width: 24 for HT40,
    // 16 for HT20 and 0 otherwise.
    const int16_t level = ht40 ? a[24] : (chan->channel_flags & CHANNEL_HT20) ? a[16] : a[0];
    const uint32_t chains = chains_in(kr->kh_tx_chainmask);
    // The offset is removed again, as it serves only the registers. Powers count in half dB, so
    // two chains add 6 (3 dB) and three add 10 (about 4.8 dB): an entry of 50 with two chains
    // gives 46.
    kh->kh_max_power_level =
        (uint16_t)(level - SINGLE_CHIP_POWER_OFFSET + (chains == 2 ? 6 : chains == 3 ? 10 : 0));

    if (kh->kh_config.kh_tpcEnabled) {
        const kel_channel c{chan->channel, chan->channel_flags, chan->priv_flags, 0, 0, 0, 0, 0};
        // Per-packet power control needs tables of its own, one for chain 0 alone and one for
        // chains 0 and 2. They are built afresh with the chain mask given, carry the same fixed
        // offset and go to the rate power setup, not to the registers written above.
        for (uint8_t mask : {(uint8_t)1, (uint8_t)5}) {
            kr7200RatePowerArray per_chain = {};
            kr7240EepromSetPowerPerRateTable(kh, chan, per_chain, ctl, ant_reduction, reg_max, limit, mask);
            for (int16_t& p : per_chain)
                p = (int16_t)(p + SINGLE_CHIP_POWER_OFFSET);
            kr7200InitRateTxPower(kh, mode, &c, ht40_inc, per_chain, mask);
        }
        wr(kh, 0x993C, 0x40);
    }
    return KH_OK;
}
