// The kr7300 radio synthesizer and channel helpers.
#include "hal/kr7300/kr7300_radio.h"

#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kel_hal_txtime.h"

using namespace kr7300_reg;

namespace {

// Turns channel flags and frequencies into the radio's register values. kr7300_radio_attach
// installs kr7300_set_channel and the power-limit filler in the chip state as function pointers.
// kr7300_check_chan validates a caller's channel and yields a list entry of the kind
// kr7300_set_channel takes. Tuning starts from the synthesizer centre and not the channel
// frequency, so a 40 MHz channel is tuned between its two halves. The RF-mode register and the INI
// column are worked out from the flags alone and are not touched by tuning.
constexpr uint32_t KR_PHY_RF_MODE = 0xA208;       // baseband RF mode
constexpr uint32_t KR_PHY_SYNTH_BAND = 0xA340;    // bit 29: synthesizer on 2 GHz
constexpr uint32_t KR_SYNTH_CONTROL = 0x1608C;    // bit 0 (MAC 0x280, 0x2C0) or bit 1 (others)
constexpr uint32_t KR_SYNTH_CHANNEL = 0x16098;    // synthesizer word
constexpr uint32_t KR_SYNTH_LOAD = 1u << 31;      // second write: take the word
constexpr uint32_t KR_SYNTH_WORD_BASE = 1u << 30;
constexpr uint32_t KR_SYNTH_BIT28 = 1u << 28;
constexpr uint32_t KR_SYNTH_QUARTER_ADJUST = 0x88C;
constexpr uint32_t KR_RF_MODE_2GHZ = 0x4;
constexpr uint32_t KR_RF_MODE_FAST_CLOCK = 0x104;
constexpr uint32_t KR_5GHZ_FIRST_MHZ = 4800;

constexpr uint32_t HT40_FLAGS = CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;
constexpr uint32_t HT_FLAGS = CHANNEL_HT20 | HT40_FLAGS;
constexpr uint32_t MODULATION_FLAGS = CHANNEL_OFDM | CHANNEL_CCK | HT_FLAGS;

/* Channel words of MAC 0x200 revisions 0-2 by IEEE channel 1-14. */
const uint32_t kr7300_chan_sel_25mhz[14] = {
    0x0101479E, 0x0101D027, 0x010258AF, 0x0102E138, 0x010369C0, 0x0103F249, 0x01047AD1,
    0x0105035A, 0x01058BE2, 0x0106146B, 0x01069CF3, 0x0107257C, 0x0107AE04, 0x0108F5B2,
};
// Like the 25 MHz table, indexed by channel number minus 1; kr7300_set_channel picks between the
// two by kh_clk_25mhz.
const uint32_t kr7300_chan_sel_40mhz[14] = {
    0x00A0CCBE, 0x00A12213, 0x00A17769, 0x00A1CCBE, 0x00A22213, 0x00A27769, 0x00A2CCBE,
    0x00A32213, 0x00A37769, 0x00A3CCBE, 0x00A42213, 0x00A47769, 0x00A4CCBE, 0x00A5998B,
};

void centers(kel_hal* kh, uint16_t freq, uint32_t flags, kr7300_chan_centers* c)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Only the extension centre depends on this spacing. For 2412 MHz with HT40PLUS the
    // synthesizer gets 2422 and control stays 2412, while the extension is 2432 with offset 10 or
    // 2437 with offset 15.
    const uint16_t ext_offset = kr->kh_ext_prot_spacing ? 15 : 10;
    if (flags & CHANNEL_HT40PLUS) {
        c->synth_center = (uint16_t)(freq + 10);
        c->ctl_center = (uint16_t)(c->synth_center - 10);
        c->ext_center = (uint16_t)(c->synth_center + ext_offset);
    } else if (flags & CHANNEL_HT40MINUS) {
        c->synth_center = (uint16_t)(freq - 10);
        c->ctl_center = (uint16_t)(c->synth_center + 10);
        c->ext_center = (uint16_t)(c->synth_center - ext_offset);
    } else {
        c->synth_center = c->ctl_center = c->ext_center = freq;
    }
}

/* The synthesizer's channel word of an integer/fraction divider: the
   quotient above bit 17, the fraction of ref below it. */
uint32_t divider_word(uint32_t f, uint32_t ref) { return ((f / ref) << 17) | (((f % ref) * 0x20000) / ref); }

}  // namespace

uint32_t kr7300_ini_mode_column(uint32_t channel_flags)
{
    // The masked value must match a case exactly, so a channel with two modulation bits, or both
    // HT40 directions, gets no column. Flags outside the mask have no influence.
    switch (channel_flags & 0x701F0) {
    case 0x140:
    case 0x10100:
        return KR7300_INI_MODE_5G;
    case 0x20100:
    case 0x40100:
        return KR7300_INI_MODE_5G_HT40;
    case 0x20080:
    case 0x40080:
        return KR7300_INI_MODE_2G_HT40;
    case 0xA0:
    case 0xC0:
    case 0x10080:
        return KR7300_INI_MODE_2G;
    case 0xD0:
        return KR7300_INI_MODE_2G_TURBO;
    default:
        return KR7300_INI_MODE_NONE;
    }
}

bool kr7300_radio_attach(kel_hal* kh, uint32_t* status)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr->kh_radio_set_channel = kr7300_set_channel;
    kr->kh_radio_get_chip_power_limits = kr7300_radio_get_chip_power_limits;
    if (status)
        *status = KH_OK;
    return true;
}

bool kr7300_radio_get_chip_power_limits(kel_hal*, kel_channel* chans, uint32_t nchans)
{
    // A null array is accepted: the loop does not run and the call still returns true.
    for (uint32_t i = 0; chans && i < nchans; i++) {
        chans[i].max_tx_power = 63;
        chans[i].min_tx_power = 63;
    }
    return true;
}

kel_hal_chan_entry* kr7300_check_chan(kel_hal* kh, const kel_channel* chan)
{
    if (!kh || !chan)
        return nullptr;
    const uint32_t flags = chan->channel_flags;
    // Equal answers mean neither band or both, and either is refused.
    if (((flags & CHANNEL_2GHZ) != 0) == ((flags & CHANNEL_5GHZ) != 0)) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; not marked as 2GHz or 5GHz\n",
                            __func__, chan->channel, flags);
        return nullptr;
    }
    // A parity test: one modulation bit passes, none or two are refused.
    if ((__builtin_popcount(flags & MODULATION_FLAGS) & 1) == 0) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL,
                            "%s: invalid channel %u/0x%x; not marked as OFDM or CCK or HT20 or HT40PLUS or "
                            "HT40MINUS\n",
                            __func__, chan->channel, flags);
        return nullptr;
    }
    return kel_hal_checkchannel(kh, chan);
}

void kr7300_get_channel_centers(kel_hal* kh, const kel_channel* chan, kr7300_chan_centers* c)
{
    centers(kh, chan->channel, chan->channel_flags, c);
}

void kr7300_get_channel_centers(kel_hal* kh, const kel_hal_chan_entry* chan, kr7300_chan_centers* c)
{
    centers(kh, chan->channel, chan->channel_flags, c);
}

void kr7300_set_rf_mode_flags(kel_hal* kh, uint32_t flags)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint32_t value = 0;
    // The 2 GHz value is used only once kh_rtc_reset_done is 1. A channel matching neither
    // condition writes 0, which clears an earlier mode.
    if (kr->kh_rtc_reset_done == 1 &&
        ((flags & CHANNEL_B) == CHANNEL_B || (flags & 0xD0) == CHANNEL_G ||
         ((flags & CHANNEL_2GHZ) && (flags & HT_FLAGS))))
        value = KR_RF_MODE_2GHZ;
    // Does not depend on the reset flag, only on the band and the fast-clock setting.
    if ((flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock)
        value |= KR_RF_MODE_FAST_CLOCK;
    KH_REG_WRITE(kh, KR_PHY_RF_MODE, value);
}

void kr7300_set_rf_mode(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    if (chan)
        kr7300_set_rf_mode_flags(kh, chan->channel_flags);
}

bool kr7300_set_channel(kel_hal* kh, kel_hal_chan_entry* chan)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_chan_centers c;
    kr7300_get_channel_centers(kh, chan, &c);
    const uint32_t f = c.synth_center;
    const bool clk25 = kr->kh_clk_25mhz != 0;
    const bool is_2ghz = f < KR_5GHZ_FIRST_MHZ;
    uint32_t chan_sel;

    if (!is_2ghz) {
        // Both forms are f divided by a reference with 17 fraction bits. The second equals a
        // reference of 120: 5180 MHz gives 0x565555.
        if (kr7300_is_mac(kh, KR7300_MAC_300) && clk25)
            chan_sel = divider_word(f, 75);
        else
            chan_sel = ((f * 0x8000) / 15) >> 1;
    } else if (kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) {
        // The number is looked up from the synthesizer centre. Leaving here on a failed lookup is
        // harmless to the chip state because no register has been written yet.
        int n = kel_hal_freq_to_ieee_chan(kh, f, chan->channel_flags);
        if (n < 1 || n > 14)
            return false;
        chan_sel = (clk25 ? kr7300_chan_sel_25mhz : kr7300_chan_sel_40mhz)[n - 1];
    } else if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
        // For 2412 MHz: 9648 / 120 is 80 with remainder 48, so the word is (80 << 17) + 52428 =
        // 0xA0CCCC.
        chan_sel = divider_word(4 * f, 120);
    } else if (kr7300_is_mac(kh, KR7300_MAC_300)) {
        chan_sel = divider_word(2 * f, clk25 ? 75 : 120);
    } else {
        // Gives the same value as the 4 * f over 120 form above, written as one division; below
        // 4800 MHz the product fits in 32 bits.
        chan_sel = (f * 0x10000) / 15;
    }

    rmw(kh, KR_PHY_SYNTH_BAND, 1u << 29, is_2ghz ? 1u << 29 : 0);
    if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN) || kr7300_is_mac(kh, KR7300_MAC_MORVATH))
        rmw(kh, KR_SYNTH_CONTROL, 0, 1u << 0);
    else
        rmw(kh, KR_SYNTH_CONTROL, 0, 1u << 1);

    // Bit 31 is kept clear so that the first write does not load. A channel word of 0xA0CCCC
    // becomes 0x2833330 after the shift and 0x42833330 with the base bit.
    uint32_t word = ((chan_sel << 2) & ~(KR_SYNTH_LOAD | KR_SYNTH_BIT28)) | KR_SYNTH_WORD_BASE;
    if (chan->channel_flags & CHANNEL_QUARTER)
        word += KR_SYNTH_QUARTER_ADJUST;
    // The word is written first without the load bit and then again with it, so the synthesizer
    // takes a value that is already in place.
    KH_REG_WRITE(kh, KR_SYNTH_CHANNEL, word);
    KH_REG_WRITE(kh, KR_SYNTH_CHANNEL, word | KR_SYNTH_LOAD);

    // Set last, so a failed call leaves the former channel current. The pointer itself is kept, so
    // the entry must outlive its use as kh_curchan.
    kh->kh_curchan = chan;
    return true;
}
