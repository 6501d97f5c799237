// kr7300 MCI coexistence weights, band switch and statistics: the four WLAN
// weight words per stomp setting, the LNA hand-over that follows the band,
// the scheduler's look-ahead, the observation signals on GPIO pins, and the
// Tesselin statistics counters.
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_gpio.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

namespace {

/* One row of the weight table: the words and the stomp priority it takes
   (KR7300_NO_PRIORITY: none). */
constexpr uint32_t KR7300_NO_PRIORITY = 3;
struct weight_row {
    uint32_t w[4];
    // Must be compared with KR7300_NO_PRIORITY before it is used as an index. Rows that share an
    // index, such as the three for setting 2 and the one for setting 5, take the same configured
    // priority.
    uint32_t priority;   // index into kh_mci.stomp_priority
};
const weight_row kr7300_weights_none = {{0x01017D01, 0x01010101, 0x01010101, 0x01010101}, 0};
const weight_row kr7300_weights_low = {{0x01017D01, 0x41414101, 0x41414101, 0x41414141}, 2};
const weight_row kr7300_weights_stomp_a = {{0x01017D01, 0x013B0101, 0x3B3B0101, 0x3B3B013B}, 1};
const weight_row kr7300_weights_stomp_b = {{0x01017D01, 0x5F5F5F01, 0x5F5F5F01, 0x5F5F5F5F}, 1};
const weight_row kr7300_weights_stomp_low = {{0x01017D01, 0x3B3B3B01, 0x3B3B3B01, 0x3B3B3B3B}, 1};
const weight_row kr7300_weights_all_arch1 = {{0x01017D01, 0x7D7D7D01, 0x7D7D7D01, 0x7D7D7D7D}, KR7300_NO_PRIORITY};
const weight_row kr7300_weights_all = {{0x01017D41, 0x41414101, 0x41414141, 0x41414141}, KR7300_NO_PRIORITY};
const weight_row kr7300_weights_stomp_5 = {{0x01013B3B, 0x3B3B3B01, 0x3B3B3B3B, 0x3B3B3B3B}, 1};
const weight_row kr7300_weights_stomp_6 = {{0xFFFFFF01, 0xFFFFFFFF, 0xFFFFFF01, 0xFFFFFFFF}, KR7300_NO_PRIORITY};

constexpr uint32_t KR7300_OBS_GPIO_PIN = 5;     // follows the stomp setting with configuration bit 3
constexpr uint32_t KR7300_OBS_REG_VALUE = 0x4B;

// Takes a bit number, not a mask: 2 means the bit with value 4.
void set_bit(kel_hal* kh, uint32_t reg, uint32_t bit, bool on) { field(kh, reg, bit, 1, on ? 1 : 0); }
// Replaces one byte and keeps the other three. The shift is in bits: put_byte(0x41414101, 24,
// 0x20) gives 0x20414101.
uint32_t put_byte(uint32_t word, uint32_t shift, uint8_t v) { return (word & ~(0xFFu << shift)) | ((uint32_t)v << shift); }

const weight_row* weights_for(kel_hal* kh, uint32_t stomp)
{
    const uint32_t flags = kr7300_coex_of(kh)->flags;
    // Settings 0 and 3 share one row. A value above 6 has no row and gives nullptr, which the
    // caller must handle.
    switch (stomp) {
    case 0:
    case 3:
        return &kr7300_weights_none;
    case 1:
        return &kr7300_weights_low;
    case 2:
        // The flags are tested in order, so STOMP_LOW_A wins when both are set.
        if (flags & KR7300_COEX_STOMP_LOW_A)
            return &kr7300_weights_stomp_a;
        if (flags & KR7300_COEX_STOMP_LOW_B)
            return &kr7300_weights_stomp_b;
        return &kr7300_weights_stomp_low;
    case 4:
        // The antenna architecture counts on Tesselin alone; other chips take the common row
        // whatever it is.
        return kr7300_is_tesselin(kh) && kr7300_mci_ant_arch(kh) == 1 ? &kr7300_weights_all_arch1
                                                                     : &kr7300_weights_all;
    case 5:
        return &kr7300_weights_stomp_5;
    case 6:
        return &kr7300_weights_stomp_6;
    default:
        return nullptr;
    }
}

/* Observation signal sets: GPIO pins 3, 2, 1, 0 with these selections. */
const uint8_t kr7300_obs_sel[3][4] = {{7, 8, 9, 10}, {11, 12, 13, 14}, {13, 14, 9, 10}};

}  // namespace

/* ---- weights -------------------------------------------------------------------------------- */

void kr7300_mci_bt_coex_choose_weights(kel_hal* kh, uint32_t stomp)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    // Only this copy in memory changes here. The hardware keeps its old weights until
    // kr7300_mci_bt_coex_write_weights_regs runs.
    uint32_t* w = coex->wlan_weights;
    const uint32_t cfg = kr7300_mci_config(kh);
    const bool concur = (mci->flags & KR7300_MCI_FLAG_CONCUR_TX) != 0;
    // Selects the wider priority patch, over three words: concurrent transmit on either chip the
    // patch applies to, or a Morvath whose transmit chain mask is exactly 2.
    const bool a = concur || (kr7300_is_morvath(kh) && kr7300_from_hal(kh)->kh_tx_chainmask == 2);
    // False only for a Tesselin with antenna architecture 1 and no low ACK power. Such a chip
    // keeps the plain table words unless concurrent transmit makes the wider patch apply.
    const bool b = !(kr7300_is_tesselin(kh) && kr7300_mci_ant_arch(kh) == 1) ||
                   (coex->flags & KR7300_COEX_LOW_ACK_POWER);

    const weight_row* row = weights_for(kh, stomp);
    // Zero means no override. A configured priority of 0 therefore also leaves the table words as
    // they are.
    uint8_t p = 0;
    if (row) {
        for (uint32_t i = 0; i < 4; i++)
            w[i] = row->w[i];
        if (row->priority != KR7300_NO_PRIORITY)
            p = mci->stomp_priority[row->priority];
    } else {
        // With no row, the argument itself becomes the weight value for the first two words. The
        // last two keep what an earlier call left there, so the result depends on the previous
        // setting.
        w[0] = stomp;
        w[1] = stomp;
    }
    // The pin goes low for settings 0 and 3 and high for 2. Any other setting leaves it at its
    // last level.
    if (cfg & (1u << 3)) {
        if (stomp == 0 || stomp == 3)
            kr7300_gpio_set(kh, KR7300_OBS_GPIO_PIN, 0);
        else if (stomp == 2)
            kr7300_gpio_set(kh, KR7300_OBS_GPIO_PIN, 1);
    }

    if (p && kr7300_is_morvath_or_tesselin(kh)) {
        // With p = 0x20 and setting 1, the wide patch turns w[1] from 0x41414101 into 0x20414101,
        // w[2] from 0x41414101 into 0x41204101 and w[3] from 0x41414141 into 0x41204120. The
        // narrow patch makes the first of these changes only. This must follow the table copy,
        // which would overwrite it.
        if (a) {
            w[1] = put_byte(w[1], 24, p);
            w[2] = put_byte(w[2], 16, p);
            w[3] = put_byte(put_byte(w[3], 0, p), 16, p);
        } else if (b) {
            w[1] = put_byte(w[1], 24, p);
        }
    }
    if (cfg & KR7300_MCICFG_PRINT_WEIGHTS)
        KR7300_COEX_PRINT(kh, "(MCI) Weights: type = %d %d,0x%08x 0x%08x 0x%08x 0x%08x\n", (int)stomp, (int)concur,
                          w[0], w[1], w[2], w[3]);
}

void kr7300_mci_bt_coex_write_weights_regs(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    for (uint32_t i = 0; i < 4; i++)
        wr(kh, KR_MCI_WLAN_WEIGHT0 + 4 * i, kr7300_coex_of(kh)->wlan_weights[i]);
    // The power restore happens once: the flag is cleared after the power is reapplied. While
    // concurrent transmit is still on, the flag stays set and a later write of the weights does
    // the restore.
    if (!(mci->flags & KR7300_MCI_FLAG_CONCUR_TX) && (mci->flags & KR7300_MCI_FLAG_PWR_RESTORE)) {
        kr7300_bt_coex_reapply_tx_power(kh);
        mci->flags &= ~KR7300_MCI_FLAG_PWR_RESTORE;
        KR7300_COEX_PRINT(kh, "%s:concur tx power restored, reg 0xa3d0 = %x \n", __func__,
                          rd(kh, KR_PHY_TX_PWR_CTRL));
    }
}

void kr7300_mci_bt_coex_disable(kel_hal* kh)
{
    KR7300_COEX_PRINT(kh, "(MCI) %s: Set weight to stomp none.\n", __func__);
    // The choice must come before the register write, which sends whatever wlan_weights holds. The
    // earlier weights are lost, so a caller that enables again has to choose a setting first or it
    // gets these.
    kr7300_mci_bt_coex_choose_weights(kh, 3);
    kr7300_mci_bt_coex_write_weights_regs(kh);
    kr7300_coex_of(kh)->enabled = 0;
}

uint32_t kr7300_mci_bt_coex_enable(kel_hal* kh)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    // No setting is chosen here; the weights last put into wlan_weights go out unchanged.
    kr7300_mci_bt_coex_write_weights_regs(kh);
    field(kh, KR_QUIET1, 17, 1, coex->quiet_ack);
    wr(kh, KR_ACK_POWER, (coex->flags & KR7300_COEX_LOW_ACK_POWER) ? 0 : KR_ACK_POWER_DEFAULT);
    coex->enabled = 1;
    return 0;
}

/* ---- band switch ------------------------------------------------------------------------------ */

void kr7300_mci_2g5g_switch(kel_hal* kh, bool force)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t cfg = kr7300_mci_config(kh);
    const bool is_2g = (mci->flags & KR7300_MCI_FLAG_IS_2G) != 0;
    const bool osla = !(cfg & KR7300_MCICFG_NO_OSLA);

    // A pending band change takes precedence over force and also sends messages to the other side.
    // With neither, just the Morvath LNA selection at the end is refreshed.
    if (mci->flags & KR7300_MCI_FLAG_BAND_PENDING) {
        if (is_2g) {
            // Entering 2G, the band flags go out before the LNA is handed over. Leaving it, the
            // LNA is taken first and the flags go last.
            kr7300_mci_send_band_flags(kh, true);
            if (kr7300_mci_shares_lna(kh)) {
                KR7300_COEX_PRINT(kh, "(MCI) Send LNA trans\n");
                kr7300_mci_send_lna_transfer(kh, true);
                OS_DELAY(5);
                // Bit 2 is clear only in 2G with a shared LNA. It is cleared after the transfer
                // message and the delay, so the message goes out under the old setting.
                set_bit(kh, KR_MCI_TX_CTRL, 2, false);
            } else {
                set_bit(kh, KR_MCI_TX_CTRL, 2, true);
            }
            if (kr7300_mci_is_new_chip(kh)) {
                set_bit(kh, KR_GLB_SWREG_DISCONT, 1, false);
                // The configuration can keep look-ahead from being turned on, but leaving 2G turns
                // it off regardless.
                if (osla)
                    kr7300_mci_osla_setup(kh, true);
            }
        } else {
            if (kr7300_mci_shares_lna(kh)) {
                KR7300_COEX_PRINT(kh, "(MCI) Send LNA take\n");
                kr7300_mci_send_lna_take(kh, true);
                OS_DELAY(5);
            }
            set_bit(kh, KR_MCI_TX_CTRL, 2, true);
            if (kr7300_mci_is_new_chip(kh)) {
                set_bit(kh, KR_GLB_SWREG_DISCONT, 1, true);
                kr7300_mci_osla_setup(kh, false);
            }
            kr7300_mci_send_band_flags(kh, true);
        }
    } else if (force) {
        // Brings the registers into line with the current band without sending band flags or LNA
        // messages.
        if (is_2g) {
            set_bit(kh, KR_MCI_TX_CTRL, 2, !kr7300_mci_shares_lna(kh));
            set_bit(kh, KR_GLB_SWREG_DISCONT, 1, false);
            if (osla)
                kr7300_mci_osla_setup(kh, true);
        } else {
            set_bit(kh, KR_MCI_TX_CTRL, 2, true);
            set_bit(kh, KR_GLB_SWREG_DISCONT, 1, true);
            kr7300_mci_osla_setup(kh, false);
        }
    }

    if (kr7300_is_morvath(kh)) {
        if (!is_2g) {
            // Outside 2G only the software selection is reset; KR_MORVATH_LNA_SEL keeps its last
            // value.
            mci->lna_sel = 0;
        } else if (cfg & KR7300_MCICFG_MORVATH_LNA) {
            mci->lna_sel = 0;
            wr(kh, KR_MORVATH_LNA_SEL, 3);
        } else {
            mci->lna_sel = 1;
            wr(kh, KR_MORVATH_LNA_SEL, 2);
        }
    }
}

/* ---- scheduler look-ahead and observation ------------------------------------------------------ */

void kr7300_mci_osla_setup(kel_hal* kh, bool enable)
{
    const uint32_t cfg = kr7300_mci_config(kh);
    if (!enable) {
        // Only the enable bit is cleared. The threshold bits stay as they were and are set again
        // on the next enable.
        set_bit(kh, KR_MCI_COEX_CTRL, 5, false);
        KR7300_COEX_PRINT(kh, "(MCI) SCHED one step look ahead: off\n");
        return;
    }
    rmw(kh, KR_MCI_SCHED_CTRL, 0, 3);
    if (kr7300_is_tesselin(kh))
        set_bit(kh, KR_MCI_SCHED_CTRL2, 0, true);
    if (cfg & KR7300_MCICFG_AGGR_THRESH_OFF) {
        set_bit(kh, KR_MCI_COEX_CTRL, 6, false);
        KR7300_COEX_PRINT(kh, "(MCI) SCHED aggr thresh: off\n");
    } else {
        // A three-bit field, so t runs from 0 to 7.
        const uint32_t t = (cfg >> KR7300_MCICFG_AGGR_THRESH_SHIFT) & 7;
        field(kh, KR_MCI_COEX_CTRL, 12, 3, t);
        set_bit(kh, KR_MCI_COEX_CTRL, 6, true);
        /* (t + 1) x 12.5 per cent, in tenths. */
        const uint32_t tenths = (t + 1) * 125;
        KR7300_COEX_PRINT(kh, "(MCI) SCHED aggr thresh: on, thresh=%d (%d.%d%%)\n", (int)t, (int)(tenths / 10),
                          (int)(tenths % 10));
    }
    // Enabled last, once the threshold is in place, so look-ahead does not start with a stale one.
    set_bit(kh, KR_MCI_COEX_CTRL, 5, true);
    KR7300_COEX_PRINT(kh, "(MCI) SCHED one step look ahead: on\n");
}

void kr7300_mci_observation_set_up(kel_hal* kh)
{
    const uint32_t cfg = kr7300_mci_config(kh);
    uint32_t set;
    // The lowest of bits 2, 3 and 4 that is set decides. With none set, the function returns
    // before it touches any pin or register.
    if (cfg & (1u << 2))
        set = 0;
    else if (cfg & (1u << 3))
        set = 1;
    else if (cfg & (1u << 4))
        set = 2;
    else
        return;
    // Table columns run from pin 3 down to pin 0: set 1 puts selection 11 on pin 3 and 14 on pin
    // 0.
    for (uint32_t i = 0; i < 4; i++)
        kr7300_gpio_cfg_output(kh, 3 - i, kr7300_obs_sel[set][i]);
    // This extra pin is the one kr7300_mci_bt_coex_choose_weights drives by hand, so it must be an
    // output.
    if (set == 1)
        kr7300_gpio_cfg_output(kh, KR7300_OBS_GPIO_PIN, 0);

    set_bit(kh, hostif(kh, KR_HOSTIF_GPIO_IN_MUX), 17, true);
    if (kr7300_mci_is_new_chip(kh)) {
        set_bit(kh, KR_GLB_SWREG_DISCONT, 18, true);
        set_bit(kh, KR_GLB_SWREG_DISCONT, 17, false);
        rmw(kh, KR_GLB_GPIO_CONTROL, 0, 0x2F);
    }
    set_bit(kh, KR_MCI_COEX_CTRL2, 23, false);
    set_bit(kh, KR_MCI_COEX_CTRL2, 24, true);
    wr(kh, hostif(kh, KR_HOSTIF_OBS), KR7300_OBS_REG_VALUE);
    rmw(kh, KR_DIAG_SW, 0, (3u << 18) | (1u << 27));
    field(kh, KR_MCI_OBS_MAC, 12, 3, 2);
    field(kh, KR_MCI_OBS_MAC, 15, 3, 3);
    field(kh, KR_MCI_OBS_PHY, 29, 3, 7);
}

/* ---- statistics (Tesselin) ----------------------------------------------------------------------- */

void kr7300_mci_stat_init(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Counting is switched off before the software totals are zeroed. The hardware counters are
    // not cleared here.
    set_bit(kh, KR_MCI_STAT_CTRL, 0, false);
    for (uint32_t i = 0; i < KR7300_MCI_STAT_COUNTERS; i++) {
        mci->stats_last[i] = 0;
        mci->stats_acc[i] = 0;
    }
}

void kr7300_mci_stat_setup(kel_hal* kh)
{
    if (kr7300_mci_config(kh) & KR7300_MCICFG_STATS)
        rmw(kh, KR_MCI_STAT_CTRL, 0, 1u | (0xFFu << 3));
    else
        set_bit(kh, KR_MCI_STAT_CTRL, 0, false);
}

int32_t kr7300_mci_stat_renew_counter(kel_hal* kh, uint32_t flags)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    // Bit 0 or 1 collects the hardware counts and bit 2 clears the software copies. With both
    // requested, the collected counts are cleared too, so the caller sees zeros.
    if (flags & 3) {
        const uint32_t ctrl = rd(kh, KR_MCI_STAT_CTRL);
        // A dead register read ends the call before anything is written or added. The clearing
        // asked for by bit 2 is skipped as well, so the old totals survive.
        if (ctrl == KH_REG_DEAD)
            return -1;
        // Control bit 2 stays set through the reads and the pulse on bit 1, and is released last.
        wr(kh, KR_MCI_STAT_CTRL, ctrl | 4);
        for (uint32_t i = 0; i < KR7300_MCI_STAT_COUNTERS; i++)
            mci->stats_last[i] = rd(kh, KR_MCI_STAT_COUNTER0 + 4 * i);
        set_bit(kh, KR_MCI_STAT_CTRL, 1, true);
        set_bit(kh, KR_MCI_STAT_CTRL, 1, false);
        set_bit(kh, KR_MCI_STAT_CTRL, 2, false);
        // Raw readings are added, so the totals rely on the pulse above to restart the counters;
        // otherwise earlier counts would be added again. Readings of 10 and then 4 leave
        // stats_last at 4 and stats_acc at 14.
        for (uint32_t i = 0; i < KR7300_MCI_STAT_COUNTERS; i++)
            mci->stats_acc[i] += mci->stats_last[i];
    }
    if (flags & 4) {
        for (uint32_t i = 0; i < KR7300_MCI_STAT_COUNTERS; i++) {
            mci->stats_last[i] = 0;
            mci->stats_acc[i] = 0;
        }
    }
    return 0;
}
