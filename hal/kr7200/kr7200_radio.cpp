// The kr7210 radio backend and the single-chip synthesiser.
#include "hal/kr7200/kr7200_radio.h"

#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7210_rf.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7200_state.h"
#include "kdl/os/win_nwf/kdl.h"

using namespace kr7200_reg;

namespace {

// Fills the handle's radio operations and tunes both kinds of synthesiser. On two-chip members
// kr7210RfAttach allocates a buffer per RF bank, and kr7210SetRfRegs loads the buffers for a
// frequency column, patches the bias bits of bank 6 and writes them out. kr7210SetChannel then
// changes that same bank 6 buffer through kr7210ForceSynthDivider, has kr7210ReduceChainPower
// write an altered copy, and writes the synthesiser word last. The banks therefore have to be
// loaded before tuning, and a reload drops the divider bits. Single-chip members tune through
// kr7220SetChannel, which uses no bank.
constexpr uint32_t REG_SYNTH_KR7210 = 0x98DC;
constexpr uint32_t REG_SYNTH_SINGLE = 0x9874;
constexpr uint32_t REG_CCK_2484 = 0xA204;
constexpr uint32_t CCK_2484_BIT = 1u << 4;
constexpr uint32_t REG_CHAIN_SELECT = 0x98D8;
constexpr uint32_t CHAIN_SELECT_DONE = 0x53;
constexpr uint32_t REG_SYNTH_7868 = 0x7868;

/* Chain positions of the bank 6 bits a fixed antenna turns on. */
constexpr uint32_t CHAIN_POWER_BITS[] = {189, 190, 191, 192, 193, 222, 245, 246, 247};

inline uint32_t rev(uint32_t v, uint32_t n) { return kel_hal_reverse_bits(v, n); }

kel_hal_kr7200* kr_of(kel_hal* kh) { return kr7200_from_hal(kh); }

uint32_t* bank(kel_hal* kh, uint32_t i) { return kr_of(kh)->kh_rf_banks[i]; }

/* Buffer i from column col of its array (nothing when either is missing). */
void fill(kel_hal* kh, uint32_t i, const kr7200IniArray& a, uint32_t col)
{
    uint32_t* b = bank(kh, i);
    if (!b || col >= a.ia_cols)
        return;
    // Values lie row by row: with 3 columns and col 2, row 4 is word 4 * 3 + 2 = 14.
    for (uint32_t r = 0; r < a.ia_rows_count; r++)
        b[r] = a.ia_rows[r * a.ia_cols + col];
}

uint32_t* alloc_words(kel_hal* kh, uint32_t words)
{
    // An empty array still asks for one word, so the attach code can treat a null result as a
    // failed allocation.
    return static_cast<uint32_t*>(OS_MALLOC(kh->kh_os_context, (words ? words : 1) * 4, kdl_os_mem_zero_cb));
}

uint16_t synth_mhz(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    // Both tuners work from the synthesiser centre computed here, not from a frequency read out of
    // the channel entry.
    kr7200ChanCenters c;
    kr7200GetChannelCenters(kh, chan, &c);
    return c.synth_center;
}

}  // namespace

bool kr7210RfAttach(kel_hal* kh, uint32_t* status)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const kr7200_ini_set& ini = kr->kh_ini;
    if (kr7200_is_two_chip(kh)) {
        // The position in this list becomes the kh_rf_banks index, so the order has to match
        // KR7200_BANK0 (0) to KR7200_BANK7 (6). The row counts come from kh_ini, which must be
        // filled in before attach.
        const kr7200IniArray* arrays[] = {&ini.bank0, &ini.bank1, &ini.bank2,   &ini.bank3,
                                          &ini.bank6, &ini.bank6_tpc, &ini.bank7};
        for (uint32_t i = 0; i < 7; i++) {
            kr->kh_rf_banks[i] = alloc_words(kh, arrays[i]->ia_rows_count);
            if (!kr->kh_rf_banks[i]) {
                kel_hal_debug_print(kh, KH_DBG_MALLOC, "%s: cannot allocate RF banks\n", __func__);
                goto fail;
            }
        }
        kr->kh_rf_banks[KR7200_BANK_ADDAC] = alloc_words(kh, ini.addac.ia_rows_count * ini.addac.ia_cols);
        if (!kr->kh_rf_banks[KR7200_BANK_ADDAC]) {
            kel_hal_debug_print(kh, KH_DBG_MALLOC, "%s: cannot allocate kh_addacVor21\n", __func__);
            goto fail;
        }
        // As long as bank 6, because kr7210ReduceChainPower copies that whole bank into it.
        kr->kh_rf_banks[KR7200_BANK6_SCRATCH] = alloc_words(kh, ini.bank6.ia_rows_count);
        if (!kr->kh_rf_banks[KR7200_BANK6_SCRATCH]) {
            kel_hal_debug_print(kh, KH_DBG_MALLOC, "%s: cannot allocate kh_bank6Temp\n", __func__);
            goto fail;
        }
    }
    kr->kh_radio_ops.detach = kr7210RfDetach;
    kr->kh_radio_ops.write_rf_gain_table = kr7210WriteRfGainTable;
    kr->kh_radio_ops.set_channel = kr7200_is_two_chip(kh) ? kr7210SetChannel : kr7220SetChannel;
    kr->kh_radio_ops.set_rf_regs = kr7210SetRfRegs;
    kr->kh_radio_ops.chip_power_limits = kr7210GetChipPowerLimits;
    kr->kh_radio_ops.reduce_chain_power = kr7210ReduceChainPower;
    return true;

fail:
    /* The detach operation is not installed yet: free here. */
    kr7210RfDetach(kh);
    *status = KH_STATUS_NO_MEMORY;
    return false;
}

bool kr7210SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t freq_col)
{
    if (!kr7200_is_two_chip(kh))
        return true;
    kel_hal_kr7200* kr = kr_of(kh);
    const kr7200_ini_set& ini = kr->kh_ini;
    fill(kh, KR7200_BANK0, ini.bank0, 1);
    fill(kh, KR7200_BANK1, ini.bank1, 1);
    fill(kh, KR7200_BANK2, ini.bank2, 1);
    fill(kh, KR7200_BANK3, ini.bank3, freq_col);
    fill(kh, KR7200_BANK6, ini.bank6_tpc, freq_col);
    fill(kh, KR7200_BANK7, ini.bank7, 1);

    uint32_t* b6 = bank(kh, KR7200_BANK6);
    // The fill above overwrote the whole bank, so the bias values go in after it and before the
    // write below. Each is three bits wide, and only the pair for the channel's band is replaced;
    // images with a minor revision under 2 keep the table's own bits.
    if (b6 && kr7200EepromGetParam(kh, KR7200_EEP_MINOR_REV) >= 2) {
        if (chan->channel_flags & CHANNEL_2GHZ) {
            kr7200ModifyRfBits(b6, kr7200EepromGetParam(kh, KR7200_EEP_OB_2), 3, 197, 0);
            kr7200ModifyRfBits(b6, kr7200EepromGetParam(kh, KR7200_EEP_DB_2), 3, 194, 0);
        } else {
            kr7200ModifyRfBits(b6, kr7200EepromGetParam(kh, KR7200_EEP_OB_5), 3, 203, 0);
            kr7200ModifyRfBits(b6, kr7200EepromGetParam(kh, KR7200_EEP_DB_5), 3, 200, 0);
        }
    }

    uint32_t count = 0;
    kr7200IniWriteBuffer(kh, &ini.bank0, bank(kh, KR7200_BANK0), &count);
    kr7200IniWriteBuffer(kh, &ini.bank1, bank(kh, KR7200_BANK1), &count);
    kr7200IniWriteBuffer(kh, &ini.bank2, bank(kh, KR7200_BANK2), &count);
    kr7200IniWriteBuffer(kh, &ini.bank3, bank(kh, KR7200_BANK3), &count);
    kr7200IniWriteBuffer(kh, &ini.bank6_tpc, b6, &count);
    kr7200IniWriteBuffer(kh, &ini.bank7, bank(kh, KR7200_BANK7), &count);
    return true;
}

void kr7210WriteRfGainTable(kel_hal* kh, uint32_t, uint32_t freq_col, uint32_t* count)
{
    kr7200IniWrite(kh, &kr_of(kh)->kh_ini.bb_rfgain, freq_col, count, KR7200_INI_PACED);
}

bool kr7210SetChannel(kel_hal* kh, kel_hal_chan_entry* chan)
{
    const uint32_t f = synth_mhz(kh, chan);
    const bool mac40 = kh->kh_mac_version == KR7200_MAC_40;
    uint32_t chansel, refsel = 0, flag_2g = 0;
    if (f < 4800) {
        uint32_t channel;
        // Two 5 MHz grids cover the low band, one from 2192 and one from 2224. 2412 is on the
        // first: (4824 - 4384) / 10 = 44. 2484 misses it (292 is no multiple of 5) but is on the
        // second: (4968 - 4448) / 10 = 52, with flag_2g set.
        if (f >= 2192 && (f - 2192) % 5 == 0) {
            channel = (2 * f - 4384) / 10;
        } else if (f >= 2224 && (f - 2224) % 5 == 0) {
            channel = (2 * f - 4448) / 10;
            flag_2g = 1;
        } else {
            kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u MHz\n", __func__, f);
            return false;
        }
        // The field takes its bits in reverse order: 44 << 2 is 0xB0, which reversed over eight
        // bits is 0x0D.
        chansel = rev((channel << 2) & 0xFF, 8);
        // Written for each low-band channel, not just 2484, so that leaving 2484 clears the bit
        // again.
        rmw(kh, REG_CCK_2484, CCK_2484_BIT, f == 2484 ? CCK_2484_BIT : 0);
    } else if (f % 20 == 0 && f >= 5120) {
        // All three high-band branches encode (f - 4800) / 5 and differ in refsel, the coarsest
        // grid that fits being tried first. 5180 gives 19 << 2 = 76, the same as 380 / 5.
        // Multiples of 20 below 5120 fall to the 10 MHz branch.
        chansel = rev(((f - 4800) / 20) << 2, 8);
        refsel = rev(mac40 ? 3 : 1, 2);
    } else if (f % 10 == 0) {
        chansel = rev(((f - 4800) / 10) << 1, 8);
        refsel = rev(mac40 ? 2 : 1, 2);
    } else if (f % 5 == 0) {
        chansel = rev((f - 4800) / 5, 8);
        refsel = rev(1, 2);
    } else {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u MHz\n", __func__, f);
        return false;
    }
    // The divider goes first because it edits the bank 6 buffer in place; the chain write then
    // copies that buffer and so carries the divider bits too.
    kr7210ForceSynthDivider(kh, (uint16_t)f);
    kr7210ReduceChainPower(kh, chan);
    wr(kh, REG_SYNTH_KR7210, (chansel << 8) | (refsel << 2) | (flag_2g << 1) | 0x20 | 0x01);
    kh->kh_curchan = chan;
    return true;
}

void kr7210ForceSynthDivider(kel_hal* kh, uint16_t mhz)
{
    const uint32_t mac = kh->kh_mac_version;
    if ((mac != KR7200_MAC_VOR && mac != KR7200_MAC_VOR_PCI) || mhz >= 3000)
        return;
    const kel_hal_config_common& cfg = kh->kh_config.kc_common;
    uint32_t value;
    // The automatic choice takes precedence over a forced value: 2407 gives 0, 2412 gives 1 and
    // 2422 gives 2. A forced value of 0 means no override, and nothing is written.
    if (cfg.kc_synth_div_auto)
        value = mhz < 2412 ? 0 : mhz < 2422 ? 1 : 2;
    else if (cfg.kc_synth_div_force & 7)
        value = cfg.kc_synth_div_force & 7;
    else
        return;
    uint32_t* b6 = bank(kh, KR7200_BANK6);
    if (!b6)
        return;
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "Force rf_pwd_icsyndiv to %1d on %4d (FBA: %1d cfgFB: %1d)\n",
                        (int)value, (int)mhz, (int)cfg.kc_synth_div_auto, (int)cfg.kc_synth_div_force);
    // The three bits are stored reversed, so 1 goes in as 4 while 2 stays 2.
    kr7200ModifyRfBits(b6, rev(value, 3), 3, 181, 3);
    uint32_t count = 0;
    kr7200IniWriteBuffer(kh, &kr_of(kh)->kh_ini.bank6, b6, &count);
}

void kr7210ReduceChainPower(kel_hal* kh, kel_hal_chan_entry*)
{
    kel_hal_kr7200* kr = kr_of(kh);
    // The swap flag exchanges the two select values: control 1 selects 0x51 normally and 0x50 when
    // swapped, control 2 the opposite. With another control value no register is touched.
    const bool swap = kr->kh_ant_switch_swap & 1;
    uint32_t select;
    if (kr->kh_ant_div_control == 1)
        select = swap ? 0x50 : 0x51;
    else if (kr->kh_ant_div_control == 2)
        select = swap ? 0x51 : 0x50;
    else
        return;
    uint32_t* b6 = bank(kh, KR7200_BANK6);
    uint32_t* scratch = bank(kh, KR7200_BANK6_SCRATCH);
    if (!b6 || !scratch)
        return;
    const kr7200IniArray& a = kr->kh_ini.bank6;
    // The bits are set in a copy, so the bank 6 buffer keeps its normal values for later writes.
    for (uint32_t r = 0; r < a.ia_rows_count; r++)
        scratch[r] = b6[r];
    wr(kh, REG_CHAIN_SELECT, select);
    for (uint32_t pos : CHAIN_POWER_BITS)
        kr7200ModifyRfBits(scratch, 1, 1, pos, 0);
    uint32_t count = 0;
    kr7200IniWriteBuffer(kh, &a, scratch, &count);
    // Ends the selection begun above; the bank write has to stay between the two.
    wr(kh, REG_CHAIN_SELECT, CHAIN_SELECT_DONE);
}

bool kr7220SetChannel(kel_hal* kh, kel_hal_chan_entry* chan)
{
    const uint32_t f = synth_mhz(kh, chan);
    // The top two bits of the register are not part of the tuning word and are carried over.
    const uint32_t keep = rd(kh, REG_SYNTH_SINGLE) & 0xC0000000;
    uint32_t mode_2g, frac, refsel, chansel;
    if (f < 4800) {
        mode_2g = 1, frac = 1, refsel = 0;
        // f / 15 with 16 fraction bits, rounded down: 2412 / 15 = 160.8 gives 0xA0CCCC. The
        // product stays within 32 bits for f below 4800.
        chansel = (f * 0x10000) / 15;
        const bool kr7240_r1 = kh->kh_mac_version == KR7200_MAC_KR7240 && kh->kh_mac_rev >= 1;
        if (!kr7240_r1) {
            rmw(kh, REG_CCK_2484, CCK_2484_BIT, f == 2484 ? CCK_2484_BIT : 0);
        } else {
            const kr7200_ini_set& ini = kr_of(kh)->kh_ini;
            uint32_t count = 0;
            kr7200IniWrite(kh, f == 2484 ? &ini.kr7240_2484_cck : &ini.kr7240_2484, 1, &count, KR7200_INI_PACED);
        }
    } else {
        mode_2g = 0;
        // Fractional tuning is used when the image asks for it, and also for a frequency that is
        // no multiple of 10, which the integer branch cannot express.
        if (kr7200EepromGetParam(kh, KR7200_EEP_FRAC_N_5G) || (f % 20 != 0 && f % 10 != 0)) {
            refsel = 0, frac = 1;
            // Half the low-band scale, so this is f / 30 with 16 fraction bits.
            chansel = (f * 0x8000) / 15;
            analogShiftRegRMW(kh, REG_SYNTH_7868, 0xF8000000, 27, 1);
        } else {
            frac = 0;
            refsel = f % 20 == 0 ? 3 : 2;
            // The divisor follows refsel: 3 gives f / 20 (5180 becomes 259), 2 gives f / 10 (5190
            // becomes 519).
            const uint32_t n = (f * (24u >> refsel)) / 60;
            // The low nine bits of n go to bits 17-25 and the bits above them start at bit 10: 519
            // (0x207) becomes 0xE0000 | 0x400.
            chansel = ((n & 0x1FF) << 17) | ((n & ~0x1FFu) << 1);
        }
    }
    wr(kh, REG_SYNTH_SINGLE, keep | (mode_2g << 29) | (frac << 28) | (refsel << 26) | chansel);
    kh->kh_curchan = chan;
    return true;
}
