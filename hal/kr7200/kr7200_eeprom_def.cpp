// The default calibration-image layout: fill and check, parameter query,
// antenna configurations, the register-table value fix-up, the MAC 0x40
// ADDAC adjustment and the board values a reset programs for a channel.
#include "hal/kr7200/kr7200_eeprom_def.h"

#include <initializer_list>

#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_radio.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;
namespace L = kr7200EepromDef;
namespace M = kr7200EepromDefModal;

// The order is part of the contract: entry r here matches column r of kh_rssi_txpower_sets, which
// both image layouts fill by walking this list.
const uint32_t kr7200_rssi_txpower_regs[9] = {0x9934, 0x9938, 0xA234, 0xA238, 0xA38C,
                                              0xA390, 0xA3CC, 0xA3D0, 0xA3D4};

namespace {

/* Version word from which the second antenna configuration exists. */
constexpr uint16_t VERSION_ANT_CFG1 = 0x0E0D;
// Bit 7 of a modal header's flags byte. It is tested together with the version word, and per band,
// because each band has its own modal header.
constexpr uint8_t FLAG_ANT_CFG1 = 0x80;

/* Fields swapped back after a byte-order swap: the header's 16-bit words
   and, per modal header, the four antenna-control words and the spurs. */
constexpr uint32_t HEADER_16[] = {L::length, L::checksum, L::version, L::regulatoryDomain,
                                  L::regulatoryDomain + 2, L::rfSilentWord, L::UNREAD_WORD, L::deviceCapability};

constexpr uint16_t PCI_DEVID_FIXUP = 0x29;
constexpr uint32_t REG_FIXUP = 0x7894;

const kel_hal_kr7200* kr_of(const kel_hal* kh) { return kr7200_from_hal(kh); }

uint8_t u8(const kel_hal* kh, uint32_t off) { return kr_of(kh)->kh_image[off]; }
uint16_t u16(const kel_hal* kh, uint32_t off) { return kr7200_image16(kr_of(kh), off); }
uint16_t version(const kel_hal* kh) { return u16(kh, L::version); }
// The low twelve bits of the version word: 0xE013 gives 19. Fields that came with later minors are
// read only after comparing against this number.
uint16_t minor(const kel_hal* kh) { return version(kh) & 0x0FFF; }

bool chan_2ghz(const kel_hal_chan_entry* chan) { return (chan->channel_flags & CHANNEL_2GHZ) != 0; }
uint32_t modal_of(bool is_2ghz) { return is_2ghz ? L::MODAL_2G : L::MODAL_5G; }

uint32_t chain_offset(const kel_hal* kh, uint32_t chain) { return kr7200EepromDefChainOffset(kh, chain); }

/* Every byte of v limited to at most cap. */
uint32_t cap_bytes(uint32_t v, uint32_t cap)
{
    // The bytes are limited one at a time because each register packs four powers. With a cap of
    // 20, 0x1E140A28 becomes 0x14140A14: 30 and 40 drop to 20, while 20 and 10 stay.
    uint32_t out = 0;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t b = (v >> (8 * i)) & 0xFF;
        out |= (b > cap ? cap : b) << (8 * i);
    }
    return out;
}

/* Analog register field through the delayed write. */
void analog_field(kel_hal* kh, uint32_t reg, uint32_t shift, uint32_t width, uint32_t value)
{
    // The mask is applied after the shift, so an oversized value loses its high bits instead of
    // changing the next field: 9 in a 3-bit field is stored as 1.
    const uint32_t mask = bits(shift, width);
    kr7200RegWriteAnalogDelay(kh, reg, (rd(kh, reg) & ~mask) | ((value << shift) & mask));
}

// Copies the per-chain image values to each chain's registers. The image is indexed by chain
// number, while the register address comes from chain_offset, which can exchange chains 1 and 2,
// so the two must not be derived from each other.
void chain_values(kel_hal* kh, uint32_t modal, bool is_2ghz)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t chains = mac == KR7200_MAC_KR7220 ? 2 : 3;
    for (uint32_t i = 0; i < chains; i++) {
        const uint32_t off = chain_offset(kh, i);
        wr(kh, 0x9960 + off, kr7200_image32(kr_of(kh), modal + M::chainAntennaControl + 4 * i));
        field(kh, 0x9920 + off, 0, 5, u8(kh, modal + M::iqCorrQ + i));
        field(kh, 0x9920 + off, 5, 6, u8(kh, modal + M::iqCorrI + i));
        /* The first kr7200 revision has antenna and IQ registers only on
           chains 1 and 2. */
        if (i > 0 && mac < KR7200_MAC_40 && kh->kh_mac_rev == 0)
            continue;

        // Images before minor 3 hold no usable attenuation, so a fixed value per band stands in.
        uint32_t atten = is_2ghz ? 23 : 44;
        if (minor(kh) >= 3) {
            atten = u8(kh, modal + M::chainAttenuation + i);
            // The kr7220 and later have wider fields and a second attenuation and margin pair.
            // Older chips get only the first pair, in 4 and 5 bits.
            if (mac >= KR7200_MAC_KR7220) {
                field(kh, 0xA20C + off, 12, 5, u8(kh, modal + M::chainMarginB + i));
                field(kh, 0xA20C + off, 0, 6, u8(kh, modal + M::chainAttenuationB + i));
                field(kh, 0xA20C + off, 17, 5, u8(kh, modal + M::chainMarginC + i));
                field(kh, 0xA20C + off, 6, 6, u8(kh, modal + M::chainAttenuationC + i));
            } else {
                field(kh, 0xA20C + off, 10, 4, u8(kh, modal + M::chainMarginB + i));
                field(kh, 0xA20C + off, 0, 5, u8(kh, modal + M::chainAttenuationB + i));
            }
        }
        // The attenuation and margin share 0x9848 on newer chips. On older ones the margin goes to
        // bits 18 to 23 of 0xA20C, above the fields written there before, and is set whatever the
        // image's minor.
        if (mac >= KR7200_MAC_KR7220) {
            field(kh, 0x9848 + off, 7, 7, atten);
            field(kh, 0x9848 + off, 14, 7, u8(kh, modal + M::chainMargin + i));
        } else {
            field(kh, 0x9848 + off, 12, 6, atten);
            field(kh, 0xA20C + off, 18, 6, u8(kh, modal + M::chainMargin + i));
        }
    }
}

// Called for the kr7220 and later. The band decides both the registers and the bit positions of
// the two bias pairs; the fields after them are in the same place for both bands.
void single_chip_analog(kel_hal* kh, uint32_t modal, bool is_2ghz)
{
    const uint8_t flags = u8(kh, modal + M::modalFlags);
    if (is_2ghz) {
        analog_field(kh, 0x7810, 23, 3, u8(kh, modal + M::biasA));
        analog_field(kh, 0x7810, 26, 3, u8(kh, modal + M::biasB));
        analog_field(kh, 0x7834, 23, 3, u8(kh, modal + M::biasA2));
        analog_field(kh, 0x7834, 26, 3, u8(kh, modal + M::biasB2));
    } else {
        analog_field(kh, 0x7818, 16, 3, u8(kh, modal + M::biasA));
        analog_field(kh, 0x7818, 19, 3, u8(kh, modal + M::biasB));
        analog_field(kh, 0x783C, 16, 3, u8(kh, modal + M::biasA2));
        analog_field(kh, 0x783C, 19, 3, u8(kh, modal + M::biasB2));
    }
    analog_field(kh, 0x7894, 30, 2, u8(kh, modal + M::xpaBiasLevel));
    analog_field(kh, 0x7894, 21, 1, (flags >> 5) & 1);
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "ForceXPAon: %d\n", (flags >> 6) & 1);
    field(kh, 0xA3D8, 0, 1, (flags >> 6) & 1);

    // For a station with bit 0 of the setting on, saves three versions of the current rate-power
    // registers: capped at 20, capped at 30, and as read. The sets therefore depend on what the
    // registers hold when this runs.
    if (kh->kh_opmode == HAL_M_STA && (kh->kh_config.kc_common.kc_rssi_tx_power & 1)) {
        kel_hal_kr7200* kr = kr7200_from_hal(kh);
        for (uint32_t r = 0; r < 9; r++) {
            const uint32_t v = rd(kh, kr7200_rssi_txpower_regs[r]);
            kr->kh_rssi_txpower_sets[0][r] = cap_bytes(v, 20);
            kr->kh_rssi_txpower_sets[1][r] = cap_bytes(v, 30);
            kr->kh_rssi_txpower_sets[2][r] = v;
        }
    }
}

}  // namespace

// Mask 5 selects chains 0 and 2. If either the transmit or the receive mask has that value, the
// register blocks of chains 1 and 2 trade places, so chain 2 is reached at 0x1000. Chips older
// than MAC 0x40 at revision 0 keep the plain 0x1000 spacing.
uint32_t kr7200EepromDefChainOffset(const kel_hal* kh, uint32_t chain)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if ((kh->kh_mac_version >= KR7200_MAC_40 || kh->kh_mac_rev >= 1) &&
        (kr->kh_tx_chainmask == 5 || kr->kh_rx_chainmask == 5)) {
        if (chain == 1)
            return 0x2000;
        if (chain == 2)
            return 0x1000;
    }
    return 0x1000 * chain;
}

bool kr7200FillEepromDef(kel_hal* kh) { return kr7200EepromFillWords(kh, L::EEPROM_START, KR7200_IMAGE_WORDS); }

// The sum is taken before the fields are swapped back, and the version is tested afterwards,
// because the version word is itself one of the swapped fields.
uint32_t kr7200CheckEepromDef(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200ImageOrder order;
    if (!kr7200EepromCheckMagic(kh, L::SIZE, &order))
        return KH_STATUS_BAD_CHECKSUM;
    const uint16_t sum = kr7200EepromChecksum(kh, L::SIZE, &order);
    if (order.swapped) {
        for (uint32_t off : HEADER_16)
            kr7200EepromSwap16(kh, off);
        for (uint32_t modal : {L::MODAL_5G, L::MODAL_2G}) {
            // The loop covers four consecutive 32-bit words: one for each of the three chains,
            // then the common one.
            for (uint32_t i = 0; i < 4; i++)
                kr7200EepromSwap32(kh, modal + M::chainAntennaControl + 4 * i);
            for (uint32_t i = 0; i < M::SPURS; i++)
                kr7200EepromSwap16(kh, modal + M::spurChannels + M::SPUR_STRIDE * i);
        }
    }
    if (!kr7200EepromVersionOk(kh, sum))
        return KH_STATUS_BAD_CHECKSUM;

    /* A kr7220 board may name its own 5 GHz external-PA bias. */
    const uint16_t xpa = kh->kh_config.kc_common.kc_xpa_bias_override;
    // Bit 8 marks the override as present, so a bias of 0 can be requested too: 0x103 stores 3.
    // The image byte is changed only after the checksum has been verified.
    if (kr7200_is_mac(kh, KR7200_MAC_KR7220) && (xpa & 0x100))
        kr->kh_image[L::MODAL_5G + M::xpaBiasLevel] = (uint8_t)xpa;
    return KH_OK;
}

// Header parameters go to the shared helper first. Fields that depend on the minor version answer
// 0 on older images, and so does an unknown parameter, so 0 may also mean that the image has no
// such field.
uint32_t kr7200EepromDefGetParam(kel_hal* kh, uint32_t param)
{
    const uint16_t mnr = minor(kh);
    uint32_t header = 0;
    if (kr7200EepromHeaderParam(kh, param, &header))
        return header;
    switch (param) {
    case KR7200_EEP_NFTHRESH_5:
        return u8(kh, L::MODAL_5G + M::chainThreshold);
    case KR7200_EEP_NFTHRESH_2:
        return u8(kh, L::MODAL_2G + M::chainThreshold);
    case KR7200_EEP_OB_5:
        return u8(kh, L::MODAL_5G + M::biasA);
    case KR7200_EEP_DB_5:
        return u8(kh, L::MODAL_5G + M::biasB);
    case KR7200_EEP_OB_2:
        return u8(kh, L::MODAL_2G + M::biasA);
    case KR7200_EEP_DB_2:
        return u8(kh, L::MODAL_2G + M::biasB);
    case KR7200_EEP_MINOR_REV:
        return mnr;
    case KR7200_EEP_TX_MASK:
        return u8(kh, L::txChainMask);
    case KR7200_EEP_RX_MASK:
        return u8(kh, L::rxChainMask);
    case KR7200_EEP_FSTCLK_5G:
        return u8(kh, L::fastClock5G);
    case KR7200_EEP_RXGAIN_TYPE:
        return u8(kh, L::rxGainType);
    case KR7200_EEP_OL_PWRCTRL:
        return mnr >= 19 ? (u8(kh, L::openLoopPowerControl) != 0) : 0;
    case KR7200_EEP_TXGAIN_TYPE:
        return u8(kh, L::txGainType);
    case KR7200_EEP_RC_CHAIN_MASK:
        return mnr >= 19 ? u8(kh, L::auxChainMask) : 0;
    case KR7200_EEP_DAC_HPWR_5G:
        return mnr >= 20 ? u8(kh, L::dacSetting5G) : 0;
    case KR7200_EEP_FRAC_N_5G:
        return mnr >= 22 ? u8(kh, L::fracN5G) : 0;
    case KR7200_EEP_DEV_TYPE:
        return u8(kh, L::deviceType);
    case KR7200_EEP_PWR_TABLE_OFFSET:
        // The byte is signed and is extended before the cast: 0xF6 is -10 and is returned as
        // 0xFFFFFFF6. Before minor 21 the answer is -5, the same as the 4k layout gives.
        return (uint32_t)(mnr >= 21 ? (int32_t)(int8_t)u8(kh, L::powerTableOffset) : -5);
    case KR7200_EEP_DEV_TYPE_BIT4:
        return (u8(kh, L::deviceType) >> 4) & 1;
    default:
        return 0;
    }
}

// One 32-bit word per band holds both configurations, index 0 in the low half and index 1 in the
// high half. From 0x01200110 they are 0x0110 and 0x0120. The config pointer must not be null, and
// it is left untouched when the index is not handled.
uint32_t kr7200EepromDefGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config)
{
    const uint32_t modal = modal_of(chan_2ghz(chan));
    const uint32_t common = kr7200_image32(kr_of(kh), modal + M::commonAntennaControl);
    if (index == 0) {
        *config = common & 0xFFFF;
        return KH_OK;
    }
    if (index == 1 && version(kh) >= VERSION_ANT_CFG1 && (u8(kh, modal + M::modalFlags) & FLAG_ANT_CFG1)) {
        *config = common >> 16;
        return KH_OK;
    }
    return KH_STATUS_NOT_HANDLED;
}

uint8_t kr7200EepromDefGetNumAntConfig(kel_hal* kh, bool is_2ghz)
{
    // The same test as for index 1 in kr7200EepromDefGetAntCfg; the two have to change together,
    // or the count would promise a configuration the query refuses.
    return (version(kh) >= VERSION_ANT_CFG1 && (u8(kh, modal_of(is_2ghz) + M::modalFlags) & FLAG_ANT_CFG1)) ? 2 : 1;
}

// Changes a single bit of a single register on one device ID; other values pass through. It reads
// the image passed in, not the one held by the HAL.
uint32_t kr7200EepromDefIniFixup(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value)
{
    if (kh->kh_devid != PCI_DEVID_FIXUP || reg != REG_FIXUP)
        return value;
    if ((image[L::version] & 0xFF) > 10) {
        const uint32_t pwd = image[L::PWDCLKIND] & 1;
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "PWDCLKIND: %d\n", pwd);
        // Bit 22 is cleared before the image's bit is put in, so the image can turn it off as well
        // as on.
        return (value & ~(1u << 22)) | (pwd << 22);
    }
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "PWDCLKIND Earlier Rev\n");
    return value;
}

// Edits the ADDAC rows in memory and writes no register itself, so it must run before those rows
// are sent to the chip.
void kr7200EepromDefSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (!kr7200_is_mac(kh, KR7200_MAC_40) || minor(kh) < 7 || kr->kh_emulated_image)
        return;
    const bool is_2ghz = chan_2ghz(chan);
    const uint32_t modal = modal_of(is_2ghz);
    uint32_t level = u8(kh, modal + M::xpaBiasLevel);
    // 0xFF says that the level depends on frequency and is found in a list of three words, each
    // with the level in bits 14 and 15 and a frequency bin in the low byte.
    if (level == 0xFF) {
        kr7200ChanCenters c;
        kr7200GetChannelCenters(kh, chan, &c);
        const uint8_t bin = kr7200FreqToFbin(c.synth_center, is_2ghz);
        level = (u16(kh, modal + M::xpaBiasLevelFreq) >> 14) & 3;
        // Takes the last entry whose bin is not above the channel's, so the bins must ascend; a
        // zero word ends the list. With 0x8070 and 0xC0A0 as the second and third entries, bin 130
        // passes 112 and stops at 160, giving level 2.
        for (uint32_t j = 1; j < 3; j++) {
            const uint16_t e = u16(kh, modal + M::xpaBiasLevelFreq + 2 * j);
            if (e == 0 || bin < (e & 0xFF))
                break;
            level = (e >> 14) & 3;
        }
    }
    uint32_t* rows = kr->kh_rf_banks[KR7200_BANK_ADDAC];
    const uint32_t row = is_2ghz ? 7 : 6;
    // Without the rows, or with a table too short for the wanted row, the adjustment is skipped
    // instead of indexing past the end.
    if (!rows || kr->kh_ini.addac.ia_rows_count <= row)
        return;
    uint32_t& v = rows[row * kr->kh_ini.addac.ia_cols + 1];
    // The level replaces bits 3 and 4 of row 7 for 2 GHz, or bits 6 and 7 of row 6 for 5 GHz, in
    // the row's second column.
    v = is_2ghz ? (v & ~bits(3, 2)) | (level << 3) : (v & ~bits(6, 2)) | (level << 6);
}

// Works from the modal header of the channel's band. An emulated image leaves the registers alone
// and still returns true.
bool kr7200EepromDefSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (kr->kh_emulated_image)
        return true;
    const bool is_2ghz = chan_2ghz(chan);
    const uint32_t modal = modal_of(is_2ghz);
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t rev = kh->kh_mac_rev;
    const uint16_t mnr = minor(kh);

    uint32_t ant = 0;
    // When the configured index has no antenna configuration, 0x9964 keeps its old value.
    if (kr7200EepromGetAntCfg(kh, chan, kh->kh_config.kc_common.kc_ant_config_index, &ant) == KH_OK)
        wr(kh, 0x9964, ant);

    chain_values(kh, modal, is_2ghz);
    if (mac >= KR7200_MAC_KR7220)
        single_chip_analog(kh, modal, is_2ghz);

    field(kh, 0x9844, 7, 7, u8(kh, modal + M::settling));
    field(kh, 0x9850, 0, 8, u8(kh, modal + M::adcSize));
    if (mac < KR7200_MAC_KR7220)
        field(kh, 0x9850, 8, 8, u8(kh, modal + M::pgaSize));
    const uint32_t ta = u8(kh, modal + M::timingA), tc = u8(kh, modal + M::timingC);
    wr(kh, 0x9834, ta << 24 | ta << 16 | tc << 8 | tc);
    field(kh, 0x9828, 16, 8, u8(kh, modal + M::timingB));
    const uint8_t threshold = u8(kh, modal + M::threshold);
    // The threshold goes to two registers in both cases, but the second register and the field
    // width depend on the chip: 8 bits from the kr7220 on, 7 bits before.
    if (mac >= KR7200_MAC_KR7220) {
        field(kh, 0x9864, 12, 8, threshold);
        field(kh, 0x99B8, 0, 8, threshold);
    } else {
        field(kh, 0x9864, 12, 7, threshold);
        field(kh, 0x99BC, 16, 7, threshold);
    }
    if (mnr >= 2) {
        field(kh, 0x9824, 0, 8, u8(kh, modal + M::timingD));
        field(kh, 0x9824, 8, 8, u8(kh, modal + M::timingE));
    }
    // Replaces the settling value written earlier, so it must stay after that write.
    if (mnr >= 3 && (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)))
        field(kh, 0x9844, 7, 7, u8(kh, modal + M::settlingHt40));

    // One byte feeds two registers: bits 0 and 1 go to 0xA204, bits 2 to 4 to 0x9944. A value of
    // 0x16 splits into 2 and 5.
    const uint8_t misc = u8(kh, modal + M::miscBits);
    if ((mac > KR7200_MAC_KR7220 || (mac == KR7200_MAC_KR7220 && rev >= 1)) && mnr >= 19)
        field(kh, 0xA204, 2, 2, misc & 3);
    if (mac == KR7200_MAC_KR7220 && rev >= 1 && mnr >= 20) {
        uint32_t dac = u8(kh, L::dacSetting);
        // A nonzero 5 GHz setting forces the DAC bit to 0 on 5 GHz channels; 2 GHz channels use
        // the general setting as stored.
        if (!is_2ghz && u8(kh, L::dacSetting5G) != 0)
            dac = 0;
        analogShiftRegRMW(kh, 0x7890, 1u << 18, 18, dac);
        OS_DELAY(100);
        field(kh, 0x9944, 3, 3, (misc >> 2) & 7);
        field(kh, 0xA27C, 10, 5, u8(kh, L::cckSetting));
    }
    return true;
}
