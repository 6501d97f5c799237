// INI processing: the register arrays attach chose, written into a freshly
// reset chip for the channel's mode column, then the family's fixed
// overrides, the 802.11n registers, chain masks and transmit power.
#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_reset_regs.h"
#include "hal/kr7300/kr7300_txpower.h"
#include "platform/kernel_api.h"

using namespace kr7300_reg;

namespace {

// Programs a chip from the tables held in kh_ini, which the select functions must have filled
// beforehand. kr7300_process_ini turns the channel flags into a mode column and passes each table
// to kr7300_write_ini_array, which writes it row by row and skips an empty one. Where tables name
// the same register the later write wins, so the order of the calls is part of the result. The
// receive-gain caps come from the configuration and are applied on Morvath revision 2 and up while
// kh_rx_gain_reload_active is set.
constexpr uint32_t KR_DIAG_SW = 0x8048;
constexpr uint32_t KR_PCU_8344 = 0x8344;
constexpr uint32_t KR_HOSTIF_0014 = 0x0014;
constexpr uint32_t KR_BB_RX_GAIN_CAP_REG = 0x9E44;
constexpr uint32_t INI_PACE_WRITES = 64;

bool morvath_r2_or_later(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2; }

bool reload_window_open(kel_hal* kh) { return kr7300_from_hal(kh)->kh_rx_gain_reload_active != 0; }

// Lets one mode column serve tables of different widths: column 3 stays 3 in a five-column table
// but becomes 1 in a two-column one. Column 0 is not caught and would yield the register address
// as the value, so callers must pass 1 or more.
uint32_t column_or_first(const kr7300_ini_array* a, uint32_t column) { return column < a->cols ? column : 1; }

/* Writes one row, pacing long tables. */
void ini_write(kel_hal* kh, uint32_t reg, uint32_t value, uint32_t* count)
{
    wr(kh, reg, value);
    // The count starts at 0 for each table, so a table of 159 rows pauses after rows 64 and 128,
    // and one with fewer than 64 rows does not pause.
    if (++*count % INI_PACE_WRITES == 0)
        OS_DELAY(1);
}

/* The host system-on-chip's GPIO block around the receive-gain type 2 of
   MAC 0x300: outside this driver's register window, so through the
   platform's host-SoC access; a platform without one gets a message. */
void soc_gpio_for_rx_gain_type2(kel_hal* kh)
{
    // Each new value is (old & keep) | set. The first row clears bits 0 and 3, the second keeps
    // the middle two bytes and replaces the outer ones, and the third only sets bit 1.
    struct {
        uint32_t addr, keep, set;
    } const rows[] = {
        {KR7300_SOC_GPIO_OE, ~0x9u, 0},
        {KR7300_SOC_GPIO_FUNC, 0x00FFFF00u, 0x2E00002F},
        {KR7300_SOC_GPIO_FUNC2, 0xFFFFFFFFu, 0x2},
    };
    for (const auto& r : rows) {
        ULONG v = 0;
        // A failed read skips the write, and the first failure ends the sequence. Rows already
        // written stay written, and the caller is not told.
        if (!HalReadHostSocRegister(r.addr, &v) || !HalWriteHostSocRegister(r.addr, (v & r.keep) | r.set)) {
            kel_hal_debug_print(kh, KH_DBG_RESET, "%s: no host SoC register 0x%08x\n", __func__, r.addr);
            return;
        }
    }
}

}  // namespace

// Writes *out only when the field exceeds the cap, so the caller must have put the value there
// first. With mask 0xFF0000, shift 16 and cap 0x40, 0x00500000 becomes 0x00400000.
void kr7300_cap_reg_field(uint32_t* out, uint32_t value, uint32_t mask, uint32_t shift, uint32_t cap)
{
    if (((value & mask) >> shift) > cap)
        *out = (value & ~mask) | ((cap << shift) & mask);
}

// Limits each of the four bytes separately and, unlike kr7300_cap_reg_field, always stores a
// result. With mask 0xFF and cap 0x28, 0x10305020 becomes 0x10282820.
void kr7300_cap_reg_bytes(uint32_t* out, uint32_t value, uint32_t byte_mask, uint32_t cap)
{
    uint32_t v = value;
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t shift = 8 * i;
        if (((v >> shift) & byte_mask) > cap)
            v = (v & ~(byte_mask << shift)) | ((cap & byte_mask) << shift);
    }
    *out = v;
}

void kr7300_write_ini_array(kel_hal* kh, const kr7300_ini_array* a, uint32_t column)
{
    if (!a || !a->table)
        return;
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    column = column_or_first(a, column);
    // The table is recognised by its address inside kh_ini, so passing a copy of bb_post would
    // write it uncapped.
    const bool capped_table =
        a == &kr->kh_ini.bb_post && morvath_r2_or_later(kh) && reload_window_open(kh);
    const kel_hal_config_common& cfg = kh->kh_config.kc_common;
    // Columns 3 and up use the 2 GHz cap and lower ones the 5 GHz cap. A cap of 0 means no limit.
    const uint8_t cap = column >= 3 ? cfg.kc_rx_gain_cap_2g : cfg.kc_rx_gain_cap_5g;
    uint32_t count = 0;
    for (uint32_t r = 0; r < a->rows; r++) {
        // Rows lie end to end with the register first: in a five-column table, row 2 has its
        // register at index 10 and its column 3 value at index 13.
        const uint32_t reg = a->table[r * a->cols];
        uint32_t value = a->table[r * a->cols + column];
        if (capped_table && reg == KR_BB_RX_GAIN_CAP_REG && cap != 0 && column <= 4)
            kr7300_cap_reg_field(&value, value, 0xFF0000, 16, cap);
        ini_write(kh, reg, value, &count);
    }
}

// Rewrites just the eight registers 0xA080 to 0xA09C and the eight from 0xB080 to 0xB09C, with
// each byte limited to the cap of its band. Other rows are skipped, so the full table must have
// been written first. A cap of 0 writes the table value unchanged.
void kr7300_write_capped_gain_array(kel_hal* kh, const kr7300_ini_array* a)
{
    if (!a || !a->table)
        return;
    const uint32_t column = column_or_first(a, 1);
    uint32_t count = 0;
    for (uint32_t r = 0; r < a->rows; r++) {
        const uint32_t reg = a->table[r * a->cols];
        const uint32_t value = a->table[r * a->cols + column];
        uint8_t cap;
        if (reg >= 0xA080 && reg <= 0xA09C)
            cap = kh->kh_config.kc_common.kc_rx_gain_cap_2g;
        else if (reg >= 0xB080 && reg <= 0xB09C)
            cap = kh->kh_config.kc_common.kc_rx_gain_cap_5g;
        else
            continue;
        uint32_t out = value;
        if (cap)
            kr7300_cap_reg_bytes(&out, value, 0xFF, cap);
        ini_write(kh, reg, out, &count);
    }
}

void kr7300_override_ini(kel_hal* kh)
{
    rmw(kh, KR_DIAG_SW, 0, 0x2000020);
    uint32_t set = (1u << 3) | (1u << 17);
    if (kh->kh_config.kc_common.kc_8344_bit7)
        set |= 1u << 7;
    rmw(kh, KR_PCU_8344, 1u << 6, set);
    // The MAC core tables start at 0x0008 and run past 0x0014, so this bit has to be changed after
    // they are written.
    if (!(kh->kh_caps.hc_word1 & (1u << 16)))
        rmw(kh, KR_HOSTIF_0014, 1u << 19, 0);
    kr7300_hwgreentx_set_pal_spare(kh, 1);
}

uint32_t kr7300_process_ini(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, uint32_t macmode)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ini_set* ini = &kr->kh_ini;
    const uint32_t m = kr7300_ini_mode_column(chan->channel_flags);
    // Leaves before any register is touched when the channel has no mode column.
    if (m == KR7300_INI_MODE_NONE)
        return KH_STATUS_NOT_HANDLED;

    // All blocks finish one phase before the next begins, in the order SoC, MAC, baseband, radio.
    // Slots without a table are skipped by kr7300_write_ini_array.
    const kr7300_ini_array* phases[3][4] = {
        {&ini->soc_pre, &ini->mac_pre, &ini->bb_pre, &ini->radio_pre},
        {&ini->soc_core, &ini->mac_core, &ini->bb_core, &ini->radio_core},
        {&ini->soc_post, &ini->mac_post, &ini->bb_post, &ini->radio_post},
    };
    for (uint32_t p = 0; p < 3; p++) {
        for (const kr7300_ini_array* a : phases[p])
            kr7300_write_ini_array(kh, a, m);
        if (p == 2 && morvath_r2_or_later(kh))
            kr7300_write_ini_array(kh, &ini->radio_post_extra, m);
    }

    kr7300_write_ini_array(kh, &ini->rx_gain, 1);
    const uint32_t rx_gain_type = kr7300_rx_gain_type_get(kh);
    if (morvath_r2_or_later(kh)) {
        // A second pass over the gain table just written, replacing the capped registers only.
        if (reload_window_open(kh))
            kr7300_write_capped_gain_array(kh, &ini->rx_gain);
        if (rx_gain_type == 2) {
            kr7300_write_ini_array(kh, &ini->rx_gain_extra1, 1);
            kr7300_write_ini_array(kh, &ini->rx_gain_extra2, m);
        }
        // Type 3 shares only the third extra table with type 2.
        if (rx_gain_type == 2 || rx_gain_type == 3)
            kr7300_write_ini_array(kh, &ini->rx_gain_extra3, m);
    }
    if (kr7300_is_mac(kh, KR7300_MAC_300) && rx_gain_type == 2)
        soc_gpio_for_rx_gain_type2(kh);
    kr7300_write_ini_array(kh, &ini->tx_gain, m);

    if ((chan->channel_flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: Fast clock enabled, use special ini values\n", __func__);
        kr7300_write_ini_array(kh, &ini->addl_modes, m);
    }
    if ((kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) || kr7300_is_mac(kh, KR7300_MAC_240)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: use xtal ini for KH7300(kh)->clk_25mhz: %d\n", __func__,
                            kr->kh_clk_25mhz);
        kr7300_write_ini_array(kh, &ini->addl_modes, 1);
    }
    if (kr7300_is_mac(kh, KR7300_MAC_300) && !kr->kh_clk_25mhz) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: Apply 40MHz ini settings\n", __func__);
        kr7300_write_ini_array(kh, &ini->addl_modes2, 1);
    }
    // The filter registers 0xA398 to 0xA3A0 lie inside the range of the receive gain table, so
    // writing them before it would lose them.
    if (chan->channel == 2484)
        kr7300_write_ini_array(kh, &ini->cck_filter, 1);
    if (kr7300_is_morvath_or_tesselin(kh))
        kr7300_write_ini_array(kh, &ini->bus_extra, 1);

    kr7300_override_ini(kh);
    kr7300_set_11n_regs(kh, chan, macmode);
    kr7300_init_chain_masks(kh, kr->kh_rx_chainmask, kr->kh_tx_chainmask);

    // Limits above 63 are cut to 63, so 100 becomes 63 and 30 stays 30.
    const int32_t limit = kh->kh_power_limit < 63 ? kh->kh_power_limit : 63;
    if (kr7300_eeprom_set_transmit_power(kh, &kr->kh_image, entry, kel_hal_get_ctl(kh, chan),
                                         kel_hal_get_chan_antenna_max(kh, chan), 2 * entry->max_reg_tx_power,
                                         limit) != 0) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s: error init'ing transmit power\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    // Recorded only on success. After a power failure the registers are already changed, but this
    // index still holds its earlier value.
    kr->kh_ini_mode_index = m;
    return KH_OK;
}
