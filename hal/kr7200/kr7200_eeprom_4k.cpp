// The 4k calibration-image layout of the kr7230 and kr7250: fill and check,
// parameter and antenna answers, the board values a reset programs for a
// channel, the power-calibration step and the transmit-power step.
#include "hal/kr7200/kr7200_eeprom_4k.h"

#include <initializer_list>

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_reg.h"

using namespace kr7200_reg;
namespace L = kr7200_4k;

namespace {

constexpr uint8_t EMPTY_ATTENUATION = 23;    // images before minor 3
constexpr int16_t OLD_HT40_INCREMENT = 2;    // images before minor 2
// The largest value six bits can hold. The cap is applied before the single-chip offset is added,
// so an entry of 70 becomes 63 and is then written as 73.
constexpr int16_t MAX_POWER = 63;
constexpr int16_t SINGLE_CHIP_POWER_OFFSET = 10;
constexpr uint32_t REG_GAIN_BOUNDARIES = 0xA26C;

/* Fields swapped back after a byte-order swap. */
constexpr uint32_t SWAP16[] = {L::length, L::checksum, L::version, L::regulatoryDomain, L::regulatoryDomain + 2,
                               L::rfSilentWord, L::UNREAD_WORD, L::deviceCapability, L::spurChannels, L::spurChannels + 4,
                               L::spurChannels + 8, L::spurChannels + 12, L::spurChannels + 16};
constexpr uint32_t SWAP32[] = {L::chainAntennaControl, L::commonAntennaControl};

/* Strong-signal power-per-rate tables of states 1 and 2. */
constexpr uint32_t RSSI_TABLE1[9] = {0x1A1A1A1A, 0x0C121A1A, 0x1A1A1A1A, 0x1A1A1A1A, 0x1A1A1A1A,
                                     0x0C12161A, 0x14141414, 0x0A101414, 0x0A0A0A0A};
constexpr uint32_t RSSI_TABLE2[9] = {0x1E1E1E1E, 0x1E1E1E1E, 0x1E1E1E1E, 0x1E1E1E1E, 0x1E1E1E1E,
                                     0x1E1E1E1E, 0x18181818, 0x18181818, 0x18181818};

const kel_hal_kr7200* kr_of(const kel_hal* kh) { return kr7200_from_hal(kh); }
uint8_t u8(const kel_hal* kh, uint32_t off) { return kr_of(kh)->kh_image[off]; }
uint16_t u16(const kel_hal* kh, uint32_t off) { return kr7200_image16(kr_of(kh), off); }
// Joins two 16-bit reads, with the lower offset giving the low half.
uint32_t u32(const kel_hal* kh, uint32_t off) { return (uint32_t)u16(kh, off) | (uint32_t)u16(kh, off + 2) << 16; }
uint16_t minor(const kel_hal* kh) { return kr7200_image_minor(kr_of(kh)); }
uint8_t lo(uint8_t v) { return v & 0xF; }
uint8_t hi(uint8_t v) { return v >> 4; }
bool is_ht40(const kel_hal_chan_entry* c) { return (c->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0; }

/* x repeated in n consecutive 5-bit fields from bit 0. */
uint32_t repeat5(uint32_t x, uint32_t n)
{
    // Each copy is cut to five bits so that it cannot spill into the next field. For x = 3 and n =
    // 2 the result is 3 | 3 << 5 = 99. Six copies fill bits 0 to 29.
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (x & 0x1F) << (5 * i);
    return v;
}

// Rewrites bits 24 to 30 of 0x99AC according to kh_ant_div_control: 0 takes them from the image, 1
// and 2 use fixed patterns, and other values leave them cleared. The inputs are the high nibbles
// of biasE and biasG, whose low nibbles hold bias values.
void antenna_diversity(kel_hal* kh)
{
    const kel_hal_kr7200* kr = kr_of(kh);
    const uint8_t c1 = hi(u8(kh, L::biasE)), c2 = hi(u8(kh, L::biasG));
    const uint32_t s = kr->kh_ant_div_control;
    uint32_t v = rd(kh, 0x99AC) & ~bits(24, 7);
    // With c1 = 5 and c2 = 6, bit 24 is set from c1, c2 sets bits 26 and 27, and c1 sets bit 30,
    // which together give 0x4D000000.
    if (s == 0)
        v |= (c1 & 1u) << 24 | (c2 & 3u) << 25 | ((c2 >> 2) & 3u) << 27 | ((c1 >> 1) & 1u) << 29 |
             ((c1 >> 2) & 1u) << 30;
    else if (s == 1)
        v |= 0x52000000;
    else if (s == 2)
        v |= 0x2C000000;
    wr(kh, 0x99AC, v);
    // Bit 13 comes from the top bit of c1 in state 0 only; in the other states it is written as 0.
    rmw(kh, 0xA208, 1u << 13, s == 0 ? ((c1 >> 3) & 1u) << 13 : 0);
    // Reads the register again so that it works on the value just written. Bits 25 to 28, which
    // state 0 took from c2, are replaced by fixed ones, and bits 9 to 14 are cleared. States 1 and
    // 2 are left out so that their patterns stay.
    if ((kh->kh_caps.hc_word1 & 0x00800000) && s != 1 && s != 2)
        wr(kh, 0x99AC, (rd(kh, 0x99AC) & 0xE1FF81FF) | 0x12000000);
}

// Writes the bias values as 3-bit fields. The kr7250 has room for three ob values and one each of
// db1 and db2, so the other array entries are ignored there; other chips take all fifteen.
void bias_registers(kel_hal* kh, const uint8_t (&ob)[5], const uint8_t (&db1)[5], const uint8_t (&db2)[5])
{
    if (kr7200_is_mac(kh, KR7200_MAC_KR7250)) {
        analogShiftRegRMW(kh, 0x7828, bits(18, 3), 18, ob[0]);
        analogShiftRegRMW(kh, 0x7828, bits(15, 3), 15, ob[1]);
        analogShiftRegRMW(kh, 0x7828, bits(12, 3), 12, ob[2]);
        analogShiftRegRMW(kh, 0x7828, bits(21, 3), 21, db1[0]);
        analogShiftRegRMW(kh, 0x782C, bits(29, 3), 29, db2[0]);
        return;
    }
    // Image nibbles are four bits wide but the fields only three, so the top bit is dropped before
    // it can reach the neighbouring field: 9 becomes 1.
    auto f = [](uint8_t v, uint32_t shift) { return (uint32_t)(v & 7) << shift; };
    // Eight fields fill bits 0 to 23 and the top byte is kept. The db1 values are split: entries 0
    // to 2 go here, while 3 and 4 go to 0x782C.
    kr7200RegWriteAnalogDelay(kh, 0x7828,
                              (rd(kh, 0x7828) & 0xFF000000) | f(ob[0], 21) | f(ob[1], 18) | f(ob[2], 15) |
                                  f(ob[3], 12) | f(ob[4], 9) | f(db1[0], 6) | f(db1[1], 3) | f(db1[2], 0));
    kr7200RegWriteAnalogDelay(kh, 0x782C,
                              (rd(kh, 0x782C) & 0x7FF) | f(db1[3], 29) | f(db1[4], 26) | f(db2[0], 23) |
                                  f(db2[1], 20) | f(db2[2], 17) | f(db2[3], 14) | f(db2[4], 11));
}

/* The strong-signal tables the RSSI-driven transmit power writes back. */
void strong_signal_tables(kel_hal* kh)
{
    // Must run after bias_registers, because it reads back 0x7828 and 0x782C. The two arrays are
    // ordered differently: the registers' current values go to index 2 of the power sets but to
    // index 0 of the analog pairs.
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t r = 0; r < 9; r++) {
        kr->kh_rssi_txpower_sets[0][r] = RSSI_TABLE1[r];
        kr->kh_rssi_txpower_sets[1][r] = RSSI_TABLE2[r];
        kr->kh_rssi_txpower_sets[2][r] = rd(kh, kr7200_rssi_txpower_regs[r]);
    }
    kr->kh_rssi_7838 = rd(kh, 0x7838);
    const uint32_t a = rd(kh, 0x7828), b = rd(kh, 0x782C);
    kr->kh_rssi_analog[0][0] = a;
    kr->kh_rssi_analog[0][1] = b;
    for (uint32_t k = 1; k <= 2; k++) {
        if (kr7200_is_mac(kh, KR7200_MAC_KR7250)) {
            // Puts k in the four 3-bit fields from bit 12 to bit 23 and keeps the rest. For k = 1
            // the inserted bits are 0x249000.
            kr->kh_rssi_analog[k][0] = (a & 0xFF000FFF) | k << 21 | k << 18 | k << 15 | k << 12;
            kr->kh_rssi_analog[k][1] = (b & 0x1FFFFFFF) | k << 29;
        } else {
            kr->kh_rssi_analog[k][0] = a & 0xFF000000;
            // Eight 3-bit copies of k fill the low 24 bits: 0x249249 for k = 1 and 0x492492 for k
            // = 2.
            for (uint32_t i = 0; i < 8; i++)
                kr->kh_rssi_analog[k][0] |= k << (3 * i);
            kr->kh_rssi_analog[k][1] = b & 0xFFF;
            for (uint32_t shift = 11; shift <= 29; shift += 3)
                kr->kh_rssi_analog[k][1] |= k << shift;
        }
    }
}

}  // namespace

// The size is halved because the EEPROM is read in 16-bit words: 376 bytes are 188 words.
bool kr7200FillEeprom4k(kel_hal* kh) { return kr7200EepromFillWords(kh, L::EEPROM_START, L::SIZE / 2); }

// The two tables tell the shared check which offsets hold values wider than a byte. A new field
// read through u16 or u32 needs an entry there, or a swapped image would give it with its parts in
// the wrong order.
uint32_t kr7200CheckEeprom4k(kel_hal* kh)
{
    return kr7200EepromCheckSingleChip(kh, L::SIZE, SWAP16, sizeof SWAP16 / sizeof SWAP16[0], SWAP32,
                                       sizeof SWAP32 / sizeof SWAP32[0]);
}

// Header parameters are answered first by the shared helper, the rest from this layout's bytes. An
// unknown parameter gives 0, which a caller cannot tell from a stored zero.
uint32_t kr7200Eeprom4kGetParam(kel_hal* kh, uint32_t param)
{
    uint32_t header = 0;
    if (kr7200EepromHeaderParam(kh, param, &header))
        return header;
    switch (param) {
    case KR7200_EEP_NFTHRESH_2:
        return u8(kh, L::chainThreshold);
    case KR7200_EEP_OB_2:
        return lo(u8(kh, L::biasA));
    case KR7200_EEP_DB_2:
        return hi(u8(kh, L::biasB));
    case KR7200_EEP_MINOR_REV:
        return minor(kh);
    case KR7200_EEP_TX_MASK:
    case KR7200_EEP_RC_CHAIN_MASK:
        return u8(kh, L::txChainMask);
    case KR7200_EEP_RX_MASK:
        return u8(kh, L::rxChainMask);
    case KR7200_EEP_TXGAIN_TYPE:
        return u8(kh, L::txGainType);
    case KR7200_EEP_DEV_TYPE:
        return u8(kh, L::deviceType);
    // This layout stores no offset, so the answer is fixed. It travels as 0xFFFFFFFB and has to be
    // read back as a signed number.
    case KR7200_EEP_PWR_TABLE_OFFSET:
        return (uint32_t)-5;
    case KR7200_EEP_ANT_DIV_CTL1:
        return u8(kh, L::biasModelVersion);
    case KR7200_EEP_ANT_DIV_CTL2:
        return hi(u8(kh, L::biasE));
    case KR7200_EEP_PAPRD_ENABLED:
        return hi(u8(kh, L::biasG));
    // The byte is shared: its top three bits are the answer here, and its low five bits are the
    // scale used by kr7200Eeprom4kSetBoardValues. A byte of 0x6A gives 3 here and 10 there.
    case KR7200_EEP_MODAL_VER:
        return u8(kh, L::scaleValue) >> 5;
    case KR7200_EEP_DEV_TYPE_BIT4:
        return (u8(kh, L::deviceType) >> 4) & 1;
    default:
        return 0;
    }
}

// Only index 0 exists in this layout, and it yields the full 32-bit word. A null config is
// accepted, which lets a caller ask only whether the configuration exists.
uint32_t kr7200Eeprom4kGetAntCfg(kel_hal* kh, const kel_hal_chan_entry*, uint8_t index, uint32_t* config)
{
    if (index != 0)
        return KH_STATUS_NOT_HANDLED;
    if (config)
        *config = u32(kh, L::commonAntennaControl);
    return KH_OK;
}

/* The ADDAC table of this layout's chips needs no adjustment. */
void kr7200Eeprom4kSetAddac(kel_hal*, const kel_hal_chan_entry*) {}

uint32_t kr7200EepromIniFixupNone(kel_hal*, const uint8_t*, uint32_t, uint32_t value) { return value; }

// Programs registers from the image in an order that matters: later steps read back or overwrite
// what earlier ones wrote. With an emulated image nothing is written and the call still succeeds.
bool kr7200Eeprom4kSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    if (kr_of(kh)->kh_emulated_image)
        return true;
    const uint16_t mnr = minor(kh);
    uint32_t ant = 0;
    if (kr7200Eeprom4kGetAntCfg(kh, chan, 0, &ant) == KH_OK)
        wr(kh, 0x9964, ant);
    wr(kh, 0x9960, u32(kh, L::chainAntennaControl));
    field(kh, 0x9920, 5, 6, u8(kh, L::iqCorrI));
    field(kh, 0x9920, 0, 5, u8(kh, L::iqCorrQ));

    uint8_t attenuation = EMPTY_ATTENUATION;
    if (mnr >= 3) {
        attenuation = u8(kh, L::chainAttenuation);
        // Both register copies, 0x1000 apart, get the same chain 0 values. The four fields sit
        // side by side in bits 0 to 21, so a changed width would overlap a neighbour.
        for (uint32_t reg : {0xA20Cu, 0xB20Cu}) {
            field(kh, reg, 12, 5, u8(kh, L::chainMarginB));
            field(kh, reg, 0, 6, u8(kh, L::chainAttenuationB));
            field(kh, reg, 17, 5, u8(kh, L::chainMarginC));
            field(kh, reg, 6, 6, u8(kh, L::chainAttenuationC));
        }
    }
    for (uint32_t reg : {0x9848u, 0xA848u}) {
        field(kh, reg, 7, 7, attenuation);
        field(kh, reg, 14, 7, u8(kh, L::chainMargin));
    }

    const uint8_t v = u8(kh, L::biasModelVersion);
    if (v >= 3)
        antenna_diversity(kh);
    const uint8_t a = u8(kh, L::biasA), b = u8(kh, L::biasB), c = u8(kh, L::biasC);
    uint8_t ob[5], db1[5], db2[5];
    // From version 2 each of the five entries has its own nibble. Only the low nibbles of biasE
    // and biasG are used, since antenna_diversity reads the high ones from version 3 on.
    if (v >= 2) {
        const uint8_t d = u8(kh, L::biasD), e = u8(kh, L::biasE), f = u8(kh, L::biasF), g = u8(kh, L::biasG),
                      h = u8(kh, L::biasH), i = u8(kh, L::biasI);
        const uint8_t obv[5] = {lo(a), hi(a), lo(d), hi(d), lo(e)};
        const uint8_t db1v[5] = {lo(b), hi(b), lo(f), hi(f), lo(g)};
        const uint8_t db2v[5] = {lo(c), hi(c), lo(h), hi(h), lo(i)};
        for (uint32_t k = 0; k < 5; k++) {
            ob[k] = obv[k];
            db1[k] = db1v[k];
            db2[k] = db2v[k];
        }
    } else if (v == 1) {
        // Version 1 has two values per set: the low nibble serves entry 0 and the high nibble the
        // other four. A biasA of 0x53 gives ob = 3, 5, 5, 5, 5.
        for (uint32_t k = 0; k < 5; k++) {
            ob[k] = k ? hi(a) : lo(a);
            db1[k] = k ? hi(b) : lo(b);
            db2[k] = k ? hi(c) : lo(c);
        }
    } else {
        /* the oldest images carry db2 in the db1 nibble */
        for (uint32_t k = 0; k < 5; k++) {
            ob[k] = lo(a);
            db1[k] = lo(b);
            db2[k] = lo(b);
        }
    }
    bias_registers(kh, ob, db1, db2);

    field(kh, 0x9844, 7, 7, u8(kh, L::settling));
    field(kh, 0x9850, 0, 8, u8(kh, L::adcSize));
    const uint32_t ta = u8(kh, L::timingA), tc = u8(kh, L::timingC);
    // Replaces the whole register, with each timing byte used twice: ta = 0x0E and tc = 0x0C give
    // 0x0E0E0C0C.
    wr(kh, 0x9834, ta << 24 | ta << 16 | tc << 8 | tc);
    field(kh, 0x9828, 16, 8, u8(kh, L::timingB));
    field(kh, 0x9864, 12, 8, u8(kh, L::threshold));
    field(kh, 0x99B8, 0, 8, u8(kh, L::threshold));
    if (mnr >= 2) {
        field(kh, 0x9824, 0, 8, u8(kh, L::timingD));
        field(kh, 0x9824, 8, 8, u8(kh, L::timingE));
    }
    // Overwrites the settling value written above, so it has to come after that write.
    if (mnr >= 3 && is_ht40(chan))
        field(kh, 0x9844, 7, 7, u8(kh, L::settlingHt40));

    // Taken only in station mode with bit 0 of the setting on. It follows bias_registers so that
    // the saved analog words hold this image's bias values.
    if (kh->kh_opmode == HAL_M_STA && (kh->kh_config.kc_common.kc_rssi_tx_power & 1))
        strong_signal_tables(kh);

    // A scale of zero means the registers keep their present contents.
    const uint32_t x = u8(kh, L::scaleValue) & 0x1F;
    if ((kr7200_is_mac(kh, KR7200_MAC_KR7230) || kr7200_is_mac(kh, KR7200_MAC_KR7250)) &&
        u8(kh, L::txGainType) == 0 && x) {
        for (uint32_t reg : {0xA278u, 0xA394u, 0xA3DCu})
            rmw(kh, reg, bits(0, 30), repeat5(x, 6));
        // Sets the fields at bits 0, 5 and 15 but leaves bits 10 to 14 alone, which is why repeat5
        // does not fit. For x = 10 the value is 0x5014A.
        rmw(kh, 0xA27C, bits(0, 10) | bits(15, 5), x | x << 5 | x << 15);
        for (uint32_t reg : {0xA398u, 0xA3E0u})
            rmw(kh, reg, bits(0, 10), repeat5(x, 2));
    }
    return true;
}

// On success the offset is set to 0, so the caller's later addition changes nothing; on failure it
// is not written. When bit 0 of the transmit chain mask is clear, only the gains are programmed
// and the result is still true.
bool kr7200Eep4kSetPowerCalTable(kel_hal* kh, kel_hal_chan_entry* chan, int16_t* index_offset)
{
    const kel_hal_kr7200* kr = kr_of(kh);
    const uint8_t gain_mask = u8(kh, L::xpdGainMask);
    // Images before minor 2 carry no overlap, so the low four bits already in the register are
    // read and written back.
    const uint16_t overlap =
        minor(kh) >= 2 ? u8(kh, L::pdGainOverlap) : (uint16_t)(rd(kh, REG_GAIN_BOUNDARIES) & 0xF);
    uint16_t gains[KR7200_PD_GAINS] = {};
    const uint16_t num = kr7200PdGainsFromMask(gain_mask, 2, gains);
    // Written before the curve is computed, so a false return leaves the new gains in place.
    kr7200WritePdGains(kh, num, gains);

    if (u8(kh, L::txChainMask) & 1) {
        uint8_t pdadc[KR7200_PDADC_ENTRIES] = {};
        uint16_t boundaries[KR7200_PD_GAINS] = {};
        int16_t min_pwr = 0;
        if (!kr7200Eep4kGetGainBoundariesAndPdadcs(kh, chan, kr->kh_image + L::PIER_DATA, kr->kh_image + L::PIER_BINS,
                                                   L::PIERS, overlap, &min_pwr, boundaries, pdadc, num)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s:get pdadc failed\n", __func__);
            return false;
        }
        // Packs the overlap into bits 0 to 3 and four 6-bit boundaries from bit 4 up; bits 28 to
        // 31 become 0. Overlap 6 with boundaries 20, 40, 63 and 63 gives 0xFFFA146.
        wr(kh, REG_GAIN_BOUNDARIES,
           (overlap & 0xFu) | (boundaries[0] & 0x3Fu) << 4 | (boundaries[1] & 0x3Fu) << 10 |
               (boundaries[2] & 0x3Fu) << 16 | (boundaries[3] & 0x3Fu) << 22);
        kr7200WritePdadcTable(kh, 0, pdadc);
    }
    *index_offset = 0;
    return true;
}

// Computes the per-rate powers, programs the calibration curve, then adjusts and writes the
// powers. If either of the first two steps fails, the function returns before the rate powers are
// written.
uint32_t kr7200Eeprom4kSetTransmitPower(kel_hal* kh, const uint8_t*, kel_hal_chan_entry* chan, uint16_t ctl,
                                        uint16_t ant_reduction, uint16_t reg_max, uint16_t limit)
{
    if (kr_of(kh)->kh_emulated_image)
        return KH_OK;
    const bool ht40 = is_ht40(chan);
    const uint32_t mode = kel_hal_chan_to_wireless_mode(kh, chan);
    const int16_t ht40_inc = minor(kh) >= 2 ? (int16_t)u8(kh, L::ht40PowerIncrease) : OLD_HT40_INCREMENT;

    kr7200RatePowerArray a = {};
    if (!kr7200Eep4kSetPowerPerRateTable(kh, chan, a, ctl, ant_reduction, reg_max, limit, 0)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to set tx power per rate table\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    int16_t index_offset = 0;
    if (!kr7200Eep4kSetPowerCalTable(kh, chan, &index_offset)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to set power table\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    for (int16_t& p : a) {
        p = (int16_t)(p + index_offset);
        if (p > MAX_POWER)
            p = MAX_POWER;
    }
    // Recorded after the cap but before the single-chip offset, so the reported level does not
    // include the extra 10. The entry follows the channel width: 24 for HT40, 16 for HT20,
    // otherwise 0.
    kh->kh_max_power_level = ht40 ? a[24] : (chan->channel_flags & CHANNEL_HT20) ? a[16] : a[0];
    if (kh->kh_mac_version > 0x7F)
        for (int16_t& p : a)
            p = (int16_t)(p + SINGLE_CHIP_POWER_OFFSET);

    kr7200WriteSingleChipRatePowers(kh, a, true, ht40, ht40_inc);

    if (kh->kh_config.kh_tpcEnabled) {
        kr7200RatePowerArray per_chain = {};
        // Computed afresh with a last argument of 1 instead of reusing the first array, which by
        // now already carries the cap and perhaps the offset.
        kr7200Eep4kSetPowerPerRateTable(kh, chan, per_chain, ctl, ant_reduction, reg_max, limit, 1);
        for (int16_t& p : per_chain)
            p = (int16_t)(p + SINGLE_CHIP_POWER_OFFSET);
        const kel_channel c{chan->channel, chan->channel_flags, chan->priv_flags, 0, 0, 0, 0, 0};
        kr7200InitRateTxPower(kh, mode, &c, ht40_inc, per_chain, 1);
        wr(kh, 0x993C, 0x40);
    }
    return KH_OK;
}
