// Register-table writer of the kr7200 family and the full-reset table load.
#include "hal/kr7200/kr7200_ini_writer.h"

#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_olpc.h"
#include "hal/kr7200/kr7200_radio.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

// Writes the register tables chosen at attach onto the chip during a full reset, and the settings
// that follow them. kr7200ProcessIni drives the sequence: it turns the channel flags into a table
// column, writes the ADDAC, mode, gain and common tables in a fixed order, then applies overrides,
// transmit power and radio registers, so the later write wins where two name the same register.
// Table rows pass through write_one, which picks the write routine and paces the writes by a
// running count its callers supply.
constexpr uint32_t WRITES_PER_PAUSE = 64;
constexpr uint32_t ANALOG_SETTLE_US = 100;
constexpr uint32_t TX_GAIN_5G_OVERRIDE_ROW = 29;
constexpr uint32_t TX_GAIN_5G_OVERRIDE = 0x8A592480;
constexpr uint32_t ADDAC_VOR_ROW = 31;

inline bool analog(uint32_t reg) { return reg >= KR7200_ANALOG_FIRST && reg <= KR7200_ANALOG_LAST; }

void write_one(kel_hal* kh, uint32_t reg, uint32_t value, uint32_t* count, uint32_t how)
{
    if ((how & KR7200_INI_ANALOG) && analog(reg))
        kr7200RegWriteAnalogDelay(kh, reg, value);
    else
        wr(kh, reg, value);
    // The count runs on across tables: on a kr7220 of revision 1, which has no ADDAC table, the 46
    // mode rows leave it at 46, so the 18th receive-gain row is the 64th write and brings the
    // pause.
    if (++*count % WRITES_PER_PAUSE == 0)
        OS_DELAY(1);
    if ((how & KR7200_INI_PACED) && analog(reg) && kh->kh_mac_version >= KR7200_MAC_KR7220)
        OS_DELAY(ANALOG_SETTLE_US);
}

inline bool kr7220_r1(const kel_hal* kh) { return kh->kh_mac_version == KR7200_MAC_KR7220 && kh->kh_mac_rev >= 1; }

uint32_t param(kel_hal* kh, uint32_t id) { return kr7200EepromGetParam(kh, id); }

}  // namespace

// Refills the copy from the constant table at each call, so adjustments from an earlier reset do
// not pile up. The buffer must hold rows times columns words; without a buffer or rows the result
// is null and kr7200ProcessIni skips the ADDAC writes.
uint32_t* kr7200IniLoadAddacCopy(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kr7200IniArray& t = kr->kh_ini.addac;
    uint32_t* copy = kr->kh_rf_banks[KR7200_BANK_ADDAC];
    if (!copy || !t.ia_rows_count)
        return nullptr;
    for (uint32_t i = 0; i < t.ia_rows_count * t.ia_cols; i++)
        copy[i] = t.ia_rows[i];
    return copy;
}

// Only the bits in 0x701F0 take part, so 0x148 is looked up as 0x140 and gives columns 1 and 1. A
// combination not listed returns false with both outputs untouched.
bool kr7200IniModeIndex(uint32_t channel_flags, uint32_t* modes_index, uint32_t* freq_index)
{
    switch (channel_flags & 0x701F0) {
    case 0x140: case 0x10100:
        *modes_index = 1, *freq_index = 1;
        return true;
    case 0x20100: case 0x40100:
        *modes_index = 2, *freq_index = 1;
        return true;
    case 0x20080: case 0x40080:
        *modes_index = 3, *freq_index = 2;
        return true;
    case 0xA0: case 0xC0: case 0x10080:
        *modes_index = 4, *freq_index = 2;
        return true;
    case 0xD0:
        *modes_index = 5, *freq_index = 2;
        return true;
    default:
        return false;
    }
}

void kr7200IniWrite(kel_hal* kh, const kr7200IniArray* table, uint32_t col, uint32_t* count, uint32_t how)
{
    kr7200IniWriteRows(kh, table->ia_rows, table->ia_rows_count, table->ia_cols, col, count, how);
}

void kr7200IniWriteRows(kel_hal* kh, const uint32_t* rows, uint32_t nrows, uint32_t cols, uint32_t col,
                        uint32_t* count, uint32_t how)
{
    // Column 0 holds the register, so values start at column 1. In a six-column table, row 2 with
    // col 3 takes its register from word 12 and its value from word 15; a column past the table's
    // width writes nothing.
    if (col >= cols)
        return;
    for (uint32_t r = 0; r < nrows; r++)
        write_one(kh, rows[r * cols], rows[r * cols + col], count, how);
}

void kr7200IniWriteBuffer(kel_hal* kh, const kr7200IniArray* table, const uint32_t* values, uint32_t* count)
{
    if (!values)
        return;
    for (uint32_t r = 0; r < table->ia_rows_count; r++)
        write_one(kh, table->ia_rows[r * table->ia_cols], values[r], count, 0);
}

void kr7250Write2484Ini(kel_hal* kh, const kel_channel* chan)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t count = 0;
    kr7200IniWrite(kh, chan->channel == 2484 ? &kr->kh_ini.kr7250_2484_cck : &kr->kh_ini.kr7250_2484, 1, &count,
                   KR7200_INI_ANALOG);
}

void kr7200OverrideIni(kel_hal* kh, const kel_channel*)
{
    const uint32_t mac = kh->kh_mac_version;
    rmw(kh, 0x8048, 0, 0x2000020);
    if (mac >= KR7200_MAC_KR7220) {
        uint32_t v = rd(kh, 0x8344);
        // The kr7250 loses bit 6 only, the others bits 6 and 20. Its MAC number, 0x140, is below
        // the kr7240's 0x180, so the next test leaves it out and clears bit 25 on the kr7240.
        v &= mac == KR7200_MAC_KR7250 ? ~(1u << 6) : ~((1u << 6) | (1u << 20));
        if (mac >= KR7200_MAC_KR7240)
            v &= ~(1u << 25);
        wr(kh, 0x8344, v);
    }
    if ((mac >= KR7200_MAC_40 && mac < KR7200_MAC_KR7220) ||
        ((mac == KR7200_MAC_VOR || mac == KR7200_MAC_VOR_PCI) && kh->kh_mac_rev != 0))
        wr(kh, 0xA22C, 0x11);
}

bool kr7200SetChannelTxPower(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan)
{
    const uint16_t limit = kh->kh_power_limit < 63 ? (uint16_t)kh->kh_power_limit : 63;
    if (kr7200EepromSetTransmitPower(kh, kr7200_from_hal(kh)->kh_image, hchan, kel_hal_get_ctl(kh, chan),
                                     (uint16_t)kel_hal_get_chan_antenna_max(kh, chan),
                                     (uint16_t)(2 * hchan->max_reg_tx_power), limit) != KH_OK) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: error init'ing transmit power\n", "kr7200ProcessIni");
        return false;
    }
    return true;
}

uint32_t kr7200ProcessIni(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan, uint32_t macmode)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kr7200_ini_set& ini = kr->kh_ini;
    const uint32_t mac = kh->kh_mac_version;
    uint32_t modes = 0, freq = 0;
    if (!kr7200IniModeIndex(chan->channel_flags, &modes, &freq)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, chan->channel_flags);
        return KH_STATUS_NOT_HANDLED;
    }
    uint32_t count = 0;

    wr(kh, 0x9800, 7);

    wr(kh, 0x9830, 1);
    // The copy is loaded before the layout adjusts it, as loading afterwards would wipe the
    // adjustment.
    uint32_t* addac = kr7200IniLoadAddacCopy(kh);
    kr7200EepromSetAddac(kh, hchan);
    if (addac) {
        // Clears the value of row 31, word 31 * 2 + 1 = 63, in the working copy, so the constant
        // table stays intact.
        if (mac < KR7200_MAC_40 && kh->kh_mac_rev < 2 && ini.addac.ia_rows_count > ADDAC_VOR_ROW)
            addac[ADDAC_VOR_ROW * ini.addac.ia_cols + 1] = 0;
        kr7200IniWriteRows(kh, addac, ini.addac.ia_rows_count, ini.addac.ia_cols, 1, &count, KR7200_INI_PACED);
    }
    wr(kh, 0x9830, 0);

    const bool fixup = kh->kh_devid == 0x0029 && (kh->kh_config.kc_common.kc_ini_fixup & 1);
    for (uint32_t r = 0; r < ini.modes.ia_rows_count; r++) {
        // The row is indexed without a width check and modes reaches 5, so a mode table needs six
        // columns.
        const uint32_t* row = &ini.modes.ia_rows[r * ini.modes.ia_cols];
        uint32_t v = row[modes];
        if (fixup)
            v = kr7200EepromIniFixup(kh, kr->kh_image, row[0], v);
        write_one(kh, row[0], v, &count, KR7200_INI_ANALOG);
    }

    const bool late = kr7220_r1(kh) || mac >= KR7200_MAC_KR7240;
    if (late)
        kr7200IniWrite(kh, &ini.rx_gain, modes, &count, KR7200_INI_PACED);
    if (late || (mac == KR7200_MAC_KR7230 && kh->kh_mac_rev >= 2)) {
        kr7200IniWrite(kh, &ini.tx_gain, modes, &count, KR7200_INI_PACED);
        // Written after the table so that it replaces the value of row 29; in the kr7220's table
        // that row names 0xA274 + 4 * 29 = 0xA2E8.
        if (kh->kh_config.kc_common.kc_tx_gain_5g_override && (modes == 1 || modes == 2) &&
            ini.tx_gain.ia_rows_count > TX_GAIN_5G_OVERRIDE_ROW)
            wr(kh, ini.tx_gain.ia_rows[TX_GAIN_5G_OVERRIDE_ROW * ini.tx_gain.ia_cols], TX_GAIN_5G_OVERRIDE);
    }
    if (mac == KR7200_MAC_KR7250 && kh->kh_mac_rev == 0)
        kr7200IniWrite(kh, &ini.kr7250_rev0_modes, modes, &count, KR7200_INI_PACED);

    kr7200IniWrite(kh, &ini.common, 1, &count, KR7200_INI_ANALOG);

    if (mac == KR7200_MAC_KR7250) {
        kr7250Write2484Ini(kh, chan);
        kr7200IniWrite(kh, param(kh, KR7200_EEP_TXGAIN_TYPE) == 1 ? &ini.kr7250_tx_gain_type1 : &ini.kr7250_tx_gain,
                       modes, &count, KR7200_INI_PACED);
    }

    if (kr->kh_radio_ops.write_rf_gain_table)
        kr->kh_radio_ops.write_rf_gain_table(kh, modes, freq, &count);

    if (kr7220_r1(kh) && (chan->channel_flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock &&
        (kr7200_image_minor(kr) < 17 || param(kh, KR7200_EEP_FSTCLK_5G)))
        kr7200IniWrite(kh, &ini.fast_clock, modes, &count, KR7200_INI_PACED);

    kr7200OverrideIni(kh, chan);
    kr7200Set11nRegs(kh, chan, macmode);
    kr7200InitChainMasks(kh);

    if (late && param(kh, KR7200_EEP_OL_PWRCTRL)) {
        kr7200OpenLoopPowerControlInit(kh);
        kr7200OpenLoopPowerControlTempCompensation(kh);
    }

    // A failure from here on returns with the tables already written, so the chip is left part-way
    // through its reset.
    if (!kr7200SetChannelTxPower(kh, chan, hchan))
        return KH_STATUS_RESET_FAILED;
    if (!kr->kh_radio_ops.set_rf_regs || !kr->kh_radio_ops.set_rf_regs(kh, hchan, freq)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: kr7210SetRfRegs failed\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    return KH_OK;
}

// Works in pieces that end at an eight-bit boundary of the chain and leaves the other byte lanes
// alone. With value 6, nbits 3, first_bit 7 and column 1, the reversed bits are 3 and the start is
// position 6 of word 0: two ones go to bits 14-15 there, then the last bit, a 0, goes to bit 8 of
// word 1. The column must be 0-3 to stay within the 32-bit word.
void kr7200ModifyRfBits(uint32_t* bank, uint32_t value, uint32_t nbits, uint32_t first_bit, uint32_t column)
{
    if (nbits == 0 || first_bit == 0)
        return;
    uint32_t bits = kel_hal_reverse_bits(value, nbits);
    uint32_t p = first_bit - 1;
    uint32_t word = p / 8;
    uint32_t pos = p % 8;
    const uint32_t lane = column * 8;
    uint32_t left = nbits;
    while (left) {
        const uint32_t n = left < 8 - pos ? left : 8 - pos;
        const uint32_t mask = ((1u << n) - 1) << (pos + lane);
        bank[word] = (bank[word] & ~mask) | (((bits & ((1u << n) - 1)) << (pos + lane)) & mask);
        bits >>= n;
        left -= n;
        pos = 0;
        word++;
    }
}
