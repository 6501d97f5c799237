// The fast channel change: retunes a running chip without a chip reset,
// rewriting only the mode-dependent post-phase arrays when the INI column
// changes; and slot 9, which recomputes the current channel's transmit power.
#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_board.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_reset.h"
#include "hal/kr7300/kr7300_reset_regs.h"
#include "hal/kr7300/kr7300_txpower.h"
#include "hal/kr7300/kr7300_txq.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t BAND_FLAGS = CHANNEL_2GHZ | CHANNEL_5GHZ;
// Bits 4 to 6 and 14 to 18 of the channel flags. A difference in them makes the fast change work
// out the INI column again.
constexpr uint32_t MODE_FLAGS = 0x7C070;

// Shared by the channel change and slot 9, so both apply the stored limit, capped at 63. The
// regulatory maximum is passed doubled: 20 becomes 40. Both callers take 0 as success.
uint32_t set_power(kel_hal* kh, const kel_channel* chan, const kel_hal_chan_entry* entry)
{
    const int32_t limit = kh->kh_power_limit < 63 ? kh->kh_power_limit : 63;
    return kr7300_eeprom_set_transmit_power(kh, &kr7300_from_hal(kh)->kh_image, entry, kel_hal_get_ctl(kh, chan),
                                            kel_hal_get_chan_antenna_max(kh, chan), 2 * entry->max_reg_tx_power,
                                            limit);
}

/* A channel record for an entry (the lookups above take the device layer's record). */
kel_channel as_channel(const kel_hal_chan_entry* e)
{
    // Fields not copied below stay zero, so a lookup that needs another field of the record must
    // have it added here.
    kel_channel c{};
    c.channel = e->channel;
    c.channel_flags = e->channel_flags;
    c.priv_flags = e->priv_flags;
    c.max_reg_tx_power = e->max_reg_tx_power;
    return c;
}

/* The post-phase arrays of mode column m, as the full INI processing writes them. */
void rewrite_post_arrays(kel_hal* kh, const kel_channel* chan, uint32_t m)
{
    // Arrays written with m follow the mode column; those written with a literal 1 use column 1
    // whatever the mode. Keep the sequence in step with the full INI processing, because a later
    // array can overwrite registers set by an earlier one.
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_ini_set* ini = &kr->kh_ini;
    kr7300_write_ini_array(kh, &ini->soc_post, m);
    kr7300_write_ini_array(kh, &ini->mac_post, m);
    kr7300_write_ini_array(kh, &ini->bb_post, m);
    kr7300_write_ini_array(kh, &ini->radio_post, m);
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2)
        kr7300_write_ini_array(kh, &ini->radio_post_extra, m);
    kr7300_write_ini_array(kh, &ini->tx_gain, m);
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kr7300_rx_gain_type_get(kh) == 2) {
        kr7300_write_ini_array(kh, &ini->rx_gain_extra1, 1);
        kr7300_write_ini_array(kh, &ini->rx_gain_extra2, m);
    }
    if ((chan->channel_flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock)
        kr7300_write_ini_array(kh, &ini->addl_modes, m);
    // The same array as in the fast-clock case above, but on these chips it is read from column 1
    // and not by mode.
    if ((kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) || kr7300_is_mac(kh, KR7300_MAC_240))
        kr7300_write_ini_array(kh, &ini->addl_modes, 1);
    if (kr7300_is_mac(kh, KR7300_MAC_300) && !kr->kh_clk_25mhz)
        kr7300_write_ini_array(kh, &ini->addl_modes2, 1);
    if (chan->channel == 2484)
        kr7300_write_ini_array(kh, &ini->cck_filter, 1);
}

}  // namespace

// The checks for a current channel and for idle queues come before the bus request and the
// baseband stop, so a refusal there leaves reception undisturbed. False means the fast change was
// not completed. The function itself only reads kh_curchan and does not move it to the new entry.
bool kr7300_channel_change(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, uint32_t macmode)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return false;
    for (uint32_t q = 0; q < KR7300_NUM_TX_QUEUES; q++) {
        if (kr7300_num_tx_pending(kh, q)) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: Transmit frames pending on queue %d\n", __func__, q);
            return false;
        }
    }
    if (!kr7300_rfbus_request(kh))
        return false;
    // The baseband stays off while the arrays, synthesiser and power are rewritten; kr7300_init_bb
    // near the end turns it on again.
    wr(kh, KR_PHY_ACTIVE, 0);
    OS_DELAY(5);

    const bool same_band = (entry->channel_flags & BAND_FLAGS) == (cur->channel_flags & BAND_FLAGS);
    bool rewritten = false;
    if (!same_band || (entry->channel_flags & MODE_FLAGS) != (cur->channel_flags & MODE_FLAGS)) {
        // The PLL setting can depend on the band: on some chips a 5 GHz channel without the fast
        // clock takes a different control word.
        if (!same_band)
            kr7300_init_pll(kh, chan);
        const uint32_t m = kr7300_ini_mode_column(entry->channel_flags);
        if (m == KR7300_INI_MODE_NONE)
            return false;
        // Different mode flags can still map to the same column, and then the arrays on the chip
        // are already right. kh_ini_mode_index records the column the registers hold, so it must
        // change together with the rewrite.
        if (m != kr->kh_ini_mode_index) {
            rewrite_post_arrays(kh, chan, m);
            kr->kh_ini_mode_index = m;
            rewritten = true;
        }
    }

    kr7300_set_rf_mode(kh, entry);
    kr7300_set_11n_regs(kh, chan, macmode);
    if (!kr7300_set_channel(kh, entry)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: failed to set channel\n", __func__);
        return false;
    }
    kr7300_init_chain_masks(kh, kr->kh_rx_chainmask, kr->kh_tx_chainmask);
    if (set_power(kh, chan, entry) != 0) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: error init'ing transmit power\n", __func__);
        return false;
    }
    // OFDM and HT channels get a slope computed from the entry; the remaining channels get two
    // fixed words.
    if (entry->channel_flags & (CHANNEL_OFDM | CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) {
        kr7300_set_delta_slope(kh, entry);
    } else {
        wr(kh, 0x9808, 0x9C0A9F6B);
        wr(kh, 0x9C14, 0x00046384);
    }
    kr7300_spur_mitigate(kh, chan);
    // Rewritten arrays or a new band call for the whole board settings again. Within the same band
    // and column only the attenuation, which is looked up by frequency, is applied.
    if (!same_band || rewritten)
        kr7300_board_settings_apply(kh, entry);
    else
        kr7300_attenuation_apply(kh, entry->channel);
    if (kr7300_is_morvath_or_tesselin(kh))
        kr7300_ani_reload(kh, macmode);
    else
        kr7300_ani_init_defaults(kh, macmode);
    kr7300_init_user_settings(kh);
    wr(kh, 0xA2A0, kr->kh_rx_chainmask);
    wr(kh, 0xA2C0, kr->kh_rx_chainmask);
    // Baseband on and settled first, bus released after, so the baseband does not get the radio
    // back before it is ready.
    kr7300_init_bb(kh, chan);
    kr7300_rfbus_release(kh);
    // The calibration result is dropped: a failure here does not turn the finished channel change
    // into a false return.
    if (!same_band || rewritten)
        (void)kr7300_init_cal(kh, chan, true);
    return true;
}

bool kr7300_set_tx_power_limit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t)
{
    // Clamped before the cast, so a large request becomes 63 and cannot wrap: 65535 cast directly
    // would be -1. The limit is stored even when there is no channel and false is returned; the
    // next channel change then picks it up.
    kh->kh_power_limit = (int16_t)(limit <= 62 ? limit : 63);
    kh->kh_power_limit_extra = extra;
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return false;
    const kel_channel c = as_channel(cur);
    return set_power(kh, &c, cur) == 0;
}
