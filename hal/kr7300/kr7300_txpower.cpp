// kr7300 transmit power: targets, PA pre-distortion back-off, regulatory
// and CTL limits, power-per-rate registers.
#include "hal/kr7300/kr7300_txpower.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7300_reg;
namespace L = kr7300_image_layout;

namespace {

// Turns the calibration image into the 36 per-rate-group power targets of one channel, in half dB,
// and writes them to the power-per-rate registers. kr7300_eeprom_set_transmit_power drives one
// target array through interpolation, the pre-distortion back-off, the regulatory and CTL limits
// and the register write, then starts the open-loop correction. A snapshot taken between back-off
// and limits shows how far the limits moved each target, which decides the rates that stay in the
// handle's pre-distortion mask. The limits walk the band's CTL modes, whose slices of the array do
// not overlap, so each target is limited by one mode.
constexpr uint32_t KR_POWER_TX_RATE_BASE = 0xA458;
constexpr uint32_t KR_RADIO_TX_GAIN = 0x16044;   // kept for the RSSI-driven reduction
constexpr uint32_t KR_PHY_POWER_TX_SUB = 0xA3E0;

/* A 40 MHz channel's extension-channel modes carry this bit. */
constexpr uint32_t CTL_MODE_EXT = 0x8000;

/* Modes of the band's CTL list: the first few on 20 MHz channels, all on 40 MHz. */
const uint32_t kCtlModes2g[] = {1, 2, 5, 0x8001, 0x8002, 7};
// The order matters: a 20 MHz channel uses only the first two entries, so a mode for 40 MHz
// channels belongs after them. kr7300_ctl_limit_apply holds the full list lengths, 6 and 4, as
// literals that must follow these arrays.
const uint32_t kCtlModes5g[] = {0, 6, 0x8000, 8};
constexpr uint32_t kCtlModes2gHt20 = 3;
constexpr uint32_t kCtlModes5gHt20 = 2;

/* Power scale steps (dB) by kh_tp_scale. */
const int32_t kPowerScaleDb[] = {0, 3, 6, 9, 63};

/* Bluetooth concurrent-transmission caps. */
struct bt_cap_row {
    // Half-dB values compared directly with the targets, so 18 stands for 9 dB.
    uint8_t legacy, ht20, ht40;
};
const bt_cap_row kBtCapMorvath = {18, 20, 16};
const bt_cap_row kBtCapOthers = {19, 20, 16};

/* The lowest isolation (dB) at which the lower-transmit-power rule does nothing. */
constexpr int32_t KR7300_COEX_ISOLATION_FULL = 30;
// These two replace a computed target outright; they are not caps.
constexpr uint8_t KR7300_COEX_LOW_ACK_LEGACY = 19;
constexpr uint8_t KR7300_COEX_LOW_ACK_CCK = 14;

// Decodes the image's one-byte frequencies: 2 GHz bins count single MHz from 2300, so 112 is 2412
// MHz; 5 GHz bins count steps of 5 MHz from 4800, so 76 is 5180 MHz.
inline uint16_t bin_to_mhz(uint8_t bin, bool is_2ghz)
{
    return is_2ghz ? (uint16_t)(2300 + bin) : (uint16_t)(4800 + 5 * bin);
}

// Byte offset of the band's modal section in the image; the L::modal constants are offsets inside
// that section and are added to it.
inline uint32_t modal(bool is_2ghz) { return is_2ghz ? L::modal_2g : L::modal_5g; }

/* Interpolates one column of a target table over its bins. */
uint8_t target_get(kel_hal* kh, uint32_t bins_off, uint32_t table_off, uint32_t nbins, uint32_t ncols,
                   uint32_t col, uint16_t freq, bool is_2ghz)
{
    // A group beyond the table would read a neighbouring row or table, so it yields 0 instead.
    if (col >= ncols)
        return 0;
    const uint8_t* img = kr7300_from_hal(kh)->kh_image.bytes;
    // Room for eight points: nbins must not exceed 8, which a longer pier list in the image layout
    // would break.
    int32_t xs[8], ys[8];
    for (uint32_t i = 0; i < nbins; i++) {
        xs[i] = bin_to_mhz(img[bins_off + i], is_2ghz);
        // The table is stored row by row, one row of ncols groups per frequency bin. With 4
        // columns, bin 1 and group 2 is byte 1 * 4 + 2 = 6.
        ys[i] = img[table_off + i * ncols + col];
    }
    return (uint8_t)kr7300_interpolate(freq, xs, ys, nbins);
}

// Prints four targets per pass, so the target count has to stay a multiple of four; last_end
// closes each group of four.
void log_targets(kel_hal* kh, const uint8_t* t, const char* last_end)
{
    for (uint32_t i = 0; i < KR7300_TARGET_POWERS; i += 4) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: TPC[%02d] 0x%08x ", __func__, i, t[i]);
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: TPC[%02d] 0x%08x ", __func__, i + 1, t[i + 1]);
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: TPC[%02d] 0x%08x ", __func__, i + 2, t[i + 2]);
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: TPC[%02d] 0x%08x %s", __func__, i + 3, t[i + 3], last_end);
    }
}

/* PAPRD rate maps: MCS bit -> target index on 20 and 40 MHz channels. */
uint32_t paprd_target_index(uint32_t mcs_bit, bool ht40)
{
    // One row of eight per spatial stream. Several bits share a target: bits 1, 2 and 3 of each
    // row all map to index 9, so a caller that lowers targets bit by bit must guard against
    // lowering one twice. mcs_bit must be below 24.
    static const uint8_t map20[24] = {8,  9,  9,  9,  10, 11, 12, 13, 8,  9,  9,  9,
                                      14, 15, 16, 17, 8,  9,  9,  9,  18, 19, 20, 21};
    // The HT40 groups lie in the same order 14 places higher, so bit 12 gives target 14 on 20 MHz
    // and 28 on 40 MHz.
    return map20[mcs_bit] + (ht40 ? KR7300_TGT_HT40 - KR7300_TGT_HT20 : 0);
}

/* A target lowered by a back-off that exceeds it stays at 0: the image is
   outside input and must not wrap a target to a high power. */
inline uint8_t lower_by(uint8_t target, uint32_t by) { return target > by ? (uint8_t)(target - by) : 0; }

/* The first and one-past-last target a CTL mode limits; none for the
   extension-channel modes. */
void ctl_mode_range(uint32_t mode, uint32_t* first, uint32_t* end)
{
    *first = *end = 0;
    // An empty range, with first equal to end, makes the caller's limiting loop do nothing for
    // these modes.
    if (mode & CTL_MODE_EXT)
        return;
    switch (mode) {
    case 0:
    // Modes 0 and 2 share the OFDM slice. They stand in different band lists, so one call never
    // handles the slice twice.
    case 2:
        *first = KR7300_TGT_LEGACY, *end = KR7300_TGT_LEGACY + KR7300_LEGACY_GROUPS;
        break;
    case 1:
        *first = KR7300_TGT_CCK, *end = KR7300_TGT_CCK + KR7300_LEGACY_GROUPS;
        break;
    case 5:
    case 6:
        /* HT20 groups 12 and 13 (indices 20, 21) are not CTL-limited */
        *first = KR7300_TGT_HT20, *end = KR7300_TGT_HT20 + 12;
        break;
    case 7:
    case 8:
        *first = KR7300_TGT_HT40, *end = KR7300_TGT_HT40 + KR7300_HT_GROUPS;
        break;
    default:
        break;
    }
}

inline bool is_ht40(const kel_hal_chan_entry* chan)
{
    return (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0;
}

// Counts only the low three bits, one per chain: mask 5 (chains 0 and 2) gives 2.
inline uint32_t chain_count(uint32_t mask)
{
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
}

/* The Bluetooth-coexistence adjustment of one limited target. */
void coex_adjust(kel_hal* kh, uint32_t mode, uint8_t* target)
{
    const kr7300_coex_block* coex = kr7300_coex_of(kh);
    const int32_t iso = coex->isolation_cfg;
    // Mode 1, the CCK slice, is exempt from this rule. When the rule applies, the function returns
    // before the concurrent-transmission caps, so a target gets one adjustment or the other, not
    // both.
    if (mode != 1 && (coex->flags & KR7300_COEX_LOWER_TX_POWER) && iso < KR7300_COEX_ISOLATION_FULL) {
        // The missing isolation in dB, doubled to half dB: an isolation of 25 gives a cut of 10,
        // which takes a target of 30 down to 20.
        const uint32_t cut = 2 * (uint32_t)(KR7300_COEX_ISOLATION_FULL - iso);
        // A target smaller than the cut keeps its value, since the subtraction would wrap in 8
        // bits.
        if (*target >= cut)
            *target = (uint8_t)(*target - cut);
        return;
    }
    if (!(coex->flags & KR7300_COEX_CONCUR_TX) || coex->scheme != KR7300_COEX_SCHEME_MCI)
        return;
    const bt_cap_row& caps = kr7300_is_morvath(kh) ? kBtCapMorvath : kBtCapOthers;
    // 0xFF is above any limited target, so modes without a cap, among them those of the 5 GHz
    // list, pass through unchanged.
    uint8_t cap = 0xFF;
    // The legacy cap counts only while chain 0 transmits; the HT caps below do not look at the
    // chain mask.
    if (mode == 2 && (kr7300_from_hal(kh)->kh_tx_chainmask & 1))
        cap = caps.legacy;
    else if (mode == 5)
        cap = caps.ht20;
    else if (mode == 7)
        cap = caps.ht40;
    if (*target > cap)
        *target = cap;
}

}  // namespace

/* ---- targets ------------------------------------------------------------------------ */

uint8_t kr7300_target_power_legacy_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz)
{
    // Each band has its own bin list and its own number of piers, so bins, table and count must be
    // switched together.
    return is_2ghz ? target_get(kh, L::target_bins_2g, L::target_2g, L::piers_2g, 4, group, freq, true)
                   : target_get(kh, L::target_bins_5g, L::target_5g, L::piers_5g, 4, group, freq, false);
}

uint8_t kr7300_target_power_cck_get(kel_hal* kh, uint32_t group, uint16_t freq)
{
    // Passes true for the band whatever freq is, because the CCK bins are in 2 GHz coding; the
    // table has two bins only.
    return target_get(kh, L::target_bins_cck, L::target_cck, 2, 4, group, freq, true);
}

uint8_t kr7300_target_power_ht20_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz)
{
    // Same lookup as for the legacy rates, but with 14 columns to a row.
    return is_2ghz ? target_get(kh, L::target_bins_2g_ht20, L::target_2g_ht20, L::piers_2g, KR7300_HT_GROUPS,
                                group, freq, true)
                   : target_get(kh, L::target_bins_5g_ht20, L::target_5g_ht20, L::piers_5g, KR7300_HT_GROUPS,
                                group, freq, false);
}

uint8_t kr7300_target_power_ht40_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz)
{
    return is_2ghz ? target_get(kh, L::target_bins_2g_ht40, L::target_2g_ht40, L::piers_2g, KR7300_HT_GROUPS,
                                group, freq, true)
                   : target_get(kh, L::target_bins_5g_ht40, L::target_5g_ht40, L::piers_5g, KR7300_HT_GROUPS,
                                group, freq, false);
}

void kr7300_set_target_power_from_eeprom(kel_hal* kh, uint16_t freq, uint8_t* t)
{
    // The band is derived from the frequency here, while the limit code takes it from the channel
    // flags; the two must agree for a channel.
    const bool is_2ghz = freq < 4000;
    for (uint32_t g = 0; g < KR7300_LEGACY_GROUPS; g++) {
        t[KR7300_TGT_LEGACY + g] = kr7300_target_power_legacy_get(kh, g, freq, is_2ghz);
        // Filled on 5 GHz too, so that the whole array is defined; no mode of the 5 GHz CTL list
        // touches this slice.
        t[KR7300_TGT_CCK + g] = kr7300_target_power_cck_get(kh, g, freq);
    }
    for (uint32_t g = 0; g < KR7300_HT_GROUPS; g++) {
        t[KR7300_TGT_HT20 + g] = kr7300_target_power_ht20_get(kh, g, freq, is_2ghz);
        t[KR7300_TGT_HT40 + g] = kr7300_target_power_ht40_get(kh, g, freq, is_2ghz);
    }
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: APPLYING TARGET POWERS\n", __func__);
    log_targets(kh, t, "\n");
}

/* ---- CTL ------------------------------------------------------------------------------- */

int32_t kr7300_ctl_edge_power_get(const kr7300_calibration_image* image, uint16_t freq, uint32_t ctl_index,
                                  bool is_2ghz)
{
    // The bands differ in both entry count and edges per entry, and the edge count is also the row
    // stride used to find the entry's bins and powers.
    const uint32_t nentries = is_2ghz ? KR7300_CTL_ENTRIES_2G : KR7300_CTL_ENTRIES_5G;
    if (ctl_index >= nentries)
        return KR7300_POWER_NO_LIMIT;
    const uint32_t nedges = is_2ghz ? KR7300_CTL_EDGES_2G : KR7300_CTL_EDGES_5G;
    const uint8_t* bins = image->bytes + (is_2ghz ? L::ctl_edge_bins_2g : L::ctl_edge_bins_5g) + ctl_index * nedges;
    const uint8_t* pw = image->bytes + (is_2ghz ? L::ctl_edge_power_2g : L::ctl_edge_power_5g) + ctl_index * nedges;

    // Edges are expected in rising frequency; a bin of 0xFF ends a list that does not fill its
    // row.
    for (uint32_t i = 0; i < nedges && bins[i] != 0xFF; i++) {
        const uint16_t fi = kr7200FbinToFreq(bins[i], is_2ghz);
        // Exactly on an edge, the low six bits are the limit and the two flag bits above them are
        // not consulted.
        if (freq == fi)
            return pw[i] & 0x3F;
        // Between two edges the lower one decides, and only if one of its top two bits is set.
        // With edges at 2412 and 2462, a power byte of 0x5E on the first and a channel at 2437,
        // the flag 0x40 is set and the limit is 0x1E, or 30 half dB.
        if (i > 0 && freq < fi) {
            const uint16_t fprev = kr7200FbinToFreq(bins[i - 1], is_2ghz);
            if (fprev < freq && (pw[i - 1] & 0xC0))
                return pw[i - 1] & 0x3F;
            return KR7300_POWER_NO_LIMIT;
        }
        /* the entry's last edge: the band's last slot or one before an empty bin */
        const bool last = i + 1 == nedges || bins[i + 1] == 0xFF;
        // Above the last edge, a flagged edge still limits on 2 GHz, whereas on 5 GHz nothing
        // does.
        if (last && freq > fi) {
            if (is_2ghz && (pw[i] & 0xC0))
                return pw[i] & 0x3F;
            return KR7300_POWER_NO_LIMIT;
        }
    }
    // Reached for an empty entry and for a frequency below the first edge.
    return KR7300_POWER_NO_LIMIT;
}

uint32_t kr7300_ctl_limit_apply(kel_hal* kh, const kr7300_calibration_image* image,
                                const kel_hal_chan_entry* chan, uint8_t* targets, uint32_t cfg_ctl,
                                int32_t twice_antenna_reduction, int32_t twice_max_regulatory_power,
                                int32_t power_limit, uint32_t chainmask)
{
    const uint32_t mask = chainmask ? chainmask : kr7300_from_hal(kh)->kh_tx_chainmask;
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    const bool ht40 = is_ht40(chan);
    kr7300_chan_centers centers;
    kr7300_get_channel_centers(kh, chan, &centers);

    // The gain byte is signed, so the cast must stay: 0xFE means -2, not 254.
    const int32_t gain = (int8_t)image->bytes[modal(is_2ghz) + L::modal::antenna_gain];
    // Only an antenna gain above the allowed maximum counts, and it is negative then: a maximum of
    // 6 and a gain of 10 lower the regulatory limit by 4. Spare antenna margin never raises the
    // limit.
    const int32_t surplus = twice_antenna_reduction - gain < 0 ? twice_antenna_reduction - gain : 0;
    int32_t allowed = twice_max_regulatory_power + surplus;
    const uint32_t k = kh->kh_tp_scale;
    // The table is in dB and the limit in half dB, hence the factor 2. Index 0 and values beyond
    // the table leave the limit alone.
    if (k != 0 && k < sizeof(kPowerScaleDb) / sizeof(kPowerScaleDb[0]))
        allowed -= 2 * kPowerScaleDb[k];
    int32_t scaled = power_limit < allowed ? power_limit : allowed;
    // The limit covers all chains together, so each chain gets less: 3 dB off for two, 4.5 dB off
    // for three. A limit of 36 becomes 30 on two chains.
    const uint32_t chains = chain_count(mask);
    if (chains == 2)
        scaled -= 6;
    else if (chains == 3)
        scaled -= 9;
    // A reduction can exceed the limit; the clamp keeps the later cast to 8 bits from turning a
    // negative limit into a high power.
    if (scaled < 0)
        scaled = 0;

    const uint32_t* modes = is_2ghz ? kCtlModes2g : kCtlModes5g;
    const uint32_t nmodes = is_2ghz ? (ht40 ? 6 : kCtlModes2gHt20) : (ht40 ? 4 : kCtlModes5gHt20);
    const uint32_t nentries = is_2ghz ? KR7300_CTL_ENTRIES_2G : KR7300_CTL_ENTRIES_5G;
    const uint8_t* ctl = image->bytes + (is_2ghz ? L::ctl_index_2g : L::ctl_index_5g);
    const kr7300_coex_block* coex = kr7300_coex_of(kh);
    const bool coex_on = coex->scheme == KR7300_COEX_SCHEME_3WIRE || coex->scheme == KR7300_COEX_SCHEME_MCI;

    for (uint32_t m = 0; m < nmodes; m++) {
        const uint32_t mode = modes[m];
        // 20 MHz modes are checked at the control channel's centre, HT40 modes at the centre of
        // the whole channel and extension modes at the extension channel's centre.
        uint16_t freq = centers.ctl_center;
        if (mode == 7 || mode == 8)
            freq = centers.synth_center;
        else if (mode & CTL_MODE_EXT)
            freq = centers.ext_center;
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "LOOP-Mode ctl_mode %d < %d, is_ht40_ctl_mode %d, EXT_ADDITIVE %d\n",
                            (int)m, (int)nmodes, (int)(mode == 7 || mode == 8), (int)((mode & CTL_MODE_EXT) != 0));

        int32_t edge = KR7300_POWER_NO_LIMIT;
        // The code sought is the regulatory group in the high bits with the mode in the low four:
        // cfg_ctl 0x10 and mode 5 give 0x15.
        const uint32_t want = (cfg_ctl & 0xFFF0) | (mode & 0xF);
        // A zero code ends the image's list early.
        for (uint32_t i = 0; i < nentries && ctl[i] != 0; i++) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM,
                                "  LOOP-Ctlidx %d: cfg_ctl 0x%2.2x p_ctl_mode 0x%2.2x ctl_index 0x%2.2x chan %d "
                                "chanctl 0x%x\n",
                                (int)i, cfg_ctl, mode, ctl[i], freq, want);
            // The second comparison can hold only when cfg_ctl carries group 0xF0. Then 0xF5
            // matches an entry 0x35, because the entry's own group is overwritten before
            // comparing.
            if (want != ctl[i] && want != ((ctl[i] & 0xFu) | KR7300_CTL_ALL_GROUPS))
                continue;
            // With edges disabled a match still counts, but it yields 63, so only the scaled
            // regulatory limit remains.
            const int32_t c = kh->kh_config.kc_common.kc_ctl_edge_disable
                                  ? KR7300_POWER_NO_LIMIT
                                  : kr7300_ctl_edge_power_get(image, freq, i, is_2ghz);
            kel_hal_debug_print(kh, KH_DBG_EEPROM,
                                "    MATCH-EE_IDX %d: ch %d is2 %d 2xMinEdge %d chainmask %d chains %d\n", (int)i,
                                freq, (int)is_2ghz, (int)c, mask, chains);
            // For group 0xF0 the search runs on to find the lowest edge; for a specific group the
            // first match settles it.
            if ((cfg_ctl & 0xFFF0) == KR7300_CTL_ALL_GROUPS) {
                if (c < edge)
                    edge = c;
            } else {
                edge = c;
                break;
            }
        }
        // Lies between 0 and 63: edges are six bits wide and scaled was clamped at zero. The cast
        // below therefore loses nothing.
        const int32_t limit = edge < scaled ? edge : scaled;
        kel_hal_debug_print(kh, KH_DBG_EEPROM,
                            "    SEL-Min ctl_mode %d p_ctl_mode %d 2xMaxEdge %d sP %d min_ctl_pwr %d\n", (int)m,
                            mode, (int)edge, (int)scaled, (int)limit);

        uint32_t first, end;
        ctl_mode_range(mode, &first, &end);
        for (uint32_t i = first; i < end; i++) {
            if (targets[i] > limit)
                targets[i] = (uint8_t)limit;
            // Works on the target after limiting. The slices of a band's modes do not overlap, so
            // the coexistence cut is taken once per target.
            if (coex_on)
                coex_adjust(kh, mode, &targets[i]);
        }
        // The low-acknowledge values are stored after the loop above, which would otherwise cap or
        // cut them again.
        if (!coex_on || !(coex->flags & KR7300_COEX_LOW_ACK_POWER))
            continue;
        const bool arch1 = kr7300_mci_state(kh, KR7300_MCI_STATE_IS_TESSELIN_ARCH1, nullptr) != 0;
        // Only 2 GHz channels get here with mode 2 or 1, as the 5 GHz list contains neither. OFDM
        // group 0 is always overwritten, the CCK groups only when arch1 holds.
        if (mode == 2)
            targets[KR7300_TGT_LEGACY] = arch1 ? KR7300_COEX_LOW_ACK_LEGACY : 0;
        else if (mode == 1 && arch1)
            for (uint32_t i = KR7300_TGT_CCK; i < KR7300_TGT_CCK + KR7300_LEGACY_GROUPS; i++)
                targets[i] = KR7300_COEX_LOW_ACK_CCK;
    }
    return 1;
}

/* ---- registers ---------------------------------------------------------------------- */

void kr7300_power_per_rate_write(kel_hal* kh, const uint8_t* t)
{
    // Packs four targets into one register, six bits to a byte, first argument on top. Targets 0
    // to 3 of 30, 28, 26 and 24 are written to 0xA3C4 as 0x181A1C1E.
    auto lanes = [t](uint32_t b3, uint32_t b2, uint32_t b1, uint32_t b0) {
        return ((t[b3] & 0x3Fu) << 24) | ((t[b2] & 0x3Fu) << 16) | ((t[b1] & 0x3Fu) << 8) | (t[b0] & 0x3Fu);
    };
    wr(kh, KR_POWER_TX_RATE_BASE, 0);
    wr(kh, 0xA3C0, lanes(0, 0, 0, 0));
    wr(kh, 0xA3C4, lanes(3, 2, 1, 0));
    // Repeats the first CCK target in three bytes and leaves bits 8 to 15 zero, a shape the lanes
    // helper cannot produce.
    wr(kh, 0xA3C8, ((t[4] & 0x3Fu) << 24) | ((t[4] & 0x3Fu) << 16) | (t[4] & 0x3Fu));
    wr(kh, 0xA3CC, lanes(7, 6, 5, 4));
    wr(kh, 0xA3D0, lanes(11, 10, 9, 8));
    wr(kh, 0xA3D4, lanes(15, 14, 13, 12));
    wr(kh, 0xA3E4, lanes(19, 18, 17, 16));
    // Holds the last two groups of both HT widths, which is why the indices jump from 21 to 34.
    wr(kh, 0xA3E8, lanes(35, 34, 21, 20));
    wr(kh, 0xA3D8, lanes(25, 24, 23, 22));
    wr(kh, 0xA3DC, lanes(29, 28, 27, 26));
    wr(kh, 0xA3EC, lanes(33, 32, 31, 30));
}

/* ---- the whole programming --------------------------------------------------------- */

uint32_t kr7300_eeprom_set_transmit_power(kel_hal* kh, const kr7300_calibration_image* image,
                                          const kel_hal_chan_entry* chan, uint32_t cfg_ctl,
                                          int32_t twice_antenna_reduction, int32_t twice_max_regulatory_power,
                                          int32_t power_limit)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint16_t freq = chan->channel;
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    const bool ht40 = is_ht40(chan);
    kel_hal_debug_print(kh, KH_DBG_EEPROM,
                        "%s[%d] +++chan %d,cfgctl 0x%04x  twice_antenna_reduction 0x%04x, "
                        "twice_max_regulatory_power 0x%04x power_limit 0x%04x\n",
                        __func__, __LINE__, freq, cfg_ctl, (uint32_t)twice_antenna_reduction,
                        (uint32_t)twice_max_regulatory_power, (uint32_t)power_limit);

    uint8_t targets[KR7300_TARGET_POWERS];
    // The targets are read from the handle's own image, while the back-off and the limits below
    // use the image argument.
    kr7300_set_target_power_from_eeprom(kh, freq, targets);

    const bool paprd = kr7300_image_param_get(kh, KR7300_PARAM_PAPRD_ENABLED) != 0;
    uint32_t* working = nullptr;
    uint32_t rate_mask = 0;
    uint32_t scale = 0;
    uint8_t reference[KR7300_TARGET_POWERS];
    if (paprd) {
        const uint8_t* m2 = image->bytes + L::modal_2g;
        const uint8_t* m5 = image->bytes + L::modal_5g;
        const uint8_t* mb = is_2ghz ? m2 : m5;
        // Loaded afresh from the image on each call, so rates dropped for an earlier channel or
        // limit are candidates again.
        rate_mask = kdl_le32(mb + (ht40 ? L::modal::paprd_rate_mask_ht40 : L::modal::paprd_rate_mask_ht20));
        // Four masks, by band and width: 0 and 1 for 2 GHz at 20 and 40 MHz, 2 and 3 for 5 GHz.
        working = &kr->kh_paprd_rate_mask[(is_2ghz ? 0 : 2) + (ht40 ? 1 : 0)];
        // The rate masks use bits 0 to 23 for the rates, and three-bit back-offs (0 to 7 half dB)
        // sit above them. On 5 GHz the sub-band picks the field: from 5700 MHz the HT20 word,
        // below that two fields of the HT40 word split at 5400 MHz.
        if (is_2ghz)
            scale = (kdl_le32(m2 + L::modal::paprd_rate_mask_ht20) >> 25) & 7;
        else if (freq >= 5700)
            scale = (kdl_le32(m5 + L::modal::paprd_rate_mask_ht20) >> 25) & 7;
        else if (freq >= 5400)
            scale = (kdl_le32(m5 + L::modal::paprd_rate_mask_ht40) >> 28) & 7;
        else
            scale = (kdl_le32(m5 + L::modal::paprd_rate_mask_ht40) >> 25) & 7;
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s[%d] paprd_scale_factor %d\n", __func__, __LINE__, (int)scale);

        if (chan->cal_flags & KR7300_CHAN_PAPRD_ACTIVE) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s[%d]: PAPRD Done No TGT PWR Scaling\n", __func__, __LINE__);
        } else if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_MORVATH)) {
            const uint32_t n =
                kr7300_is_mac(kh, KR7300_MAC_240) ? KR7300_PAPRD_SCALE_ENTRIES_240 : KR7300_PAPRD_SCALE_ENTRIES;
            for (uint32_t i = 0; i < n; i++) {
                const kr7300_paprd_scale_entry& e = kr7300_paprd_scale_table[i];
                // Guards the array against a table index out of range.
                if (e.index >= KR7300_TARGET_POWERS)
                    continue;
                targets[e.index] = lower_by(targets[e.index], e.reduction);
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s[%d]: Chan %d Scale down target_power_val_t2[%d] = 0x%04x\n",
                                    __func__, __LINE__, freq, e.index, targets[e.index]);
            }
        } else {
            // Needs 64 bits because target indices reach 35. Without it, target 9 would be lowered
            // once for each mask bit that maps to it.
            uint64_t lowered = 0;  // by target index: each is lowered once
            for (uint32_t bit = 0; bit < 24; bit++) {
                if (!(rate_mask & (1u << bit)))
                    continue;
                const uint32_t idx = paprd_target_index(bit, ht40);
                if (lowered & (1ull << idx))
                    continue;
                lowered |= 1ull << idx;
                targets[idx] = lower_by(targets[idx], scale);
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s[%d]: Chan %d Scale down target_power_val_t2[%d] = 0x%04x\n",
                                    __func__, __LINE__, freq, idx, targets[idx]);
            }
        }
        // Taken after the back-off, so the later comparison measures only what the limits and
        // coexistence changed.
        for (uint32_t i = 0; i < KR7300_TARGET_POWERS; i++)
            reference[i] = targets[i];
    }

    // Chain mask 0 selects the handle's transmit chains.
    kr7300_ctl_limit_apply(kh, image, chan, targets, cfg_ctl, twice_antenna_reduction, twice_max_regulatory_power,
                           power_limit, 0);
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Chan %d Before tmp_paprd_rate_mask = 0x%08x\n", __func__, freq,
                        rate_mask);
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: APPLIED REGULATORY LIMITS\n", __func__);
    log_targets(kh, targets, "\n\n");

    if (paprd) {
        for (uint32_t i = 0; i < KR7300_TARGET_POWERS; i++) {
            const uint32_t bit = 1u << (i % 32);
            // Signed, because the low-acknowledge values can also raise a target above its
            // reference.
            const int32_t diff = (int32_t)reference[i] - (int32_t)targets[i];
            // A rate stays in the mask while its target moved by no more than the back-off. With
            // scale 2, a move from 30 to 27 is 3 and clears the bit, while 30 to 28 keeps it.
            if (!(rate_mask & bit) || (diff < 0 ? -diff : diff) <= (int32_t)scale)
                continue;
            rate_mask &= ~bit;
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: EEP TPC[%02d] 0x%08x Curr TPC[%02d] 0x%08x mask = 0x%08x\n",
                                __func__, i, reference[i], i, targets[i], rate_mask);
        }
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Chan %d After tmp_paprd_rate_mask = 0x%08x\n", __func__, freq,
                            rate_mask);
        *working = rate_mask;
    }

    kr7300_power_per_rate_write(kh, targets);

    // Two chips keep a copy of the final targets and three registers for the RSSI-driven
    // reduction. It has to follow the limits, so that the copy holds what was really programmed.
    if ((kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_MORVATH)) &&
        ((kh->kh_config.kc_common.kc_rssi_tx_power & 1) || (kh->kh_caps.hc_word2 & (1u << 21)))) {
        for (uint32_t i = 0; i < KR7300_TARGET_POWERS; i++)
            kr->kh_default_targets[i] = targets[i];
        kr->kh_saved_radio_16044 = rd(kh, KR_RADIO_TX_GAIN);
        kr->kh_saved_ack_power = rd(kh, KR_ACK_POWER);
        kr->kh_saved_a3e0 = rd(kh, KR_PHY_POWER_TX_SUB);
    }

    // The first group of the widest mode the channel allows stands for the channel's maximum.
    uint32_t level = ht40 ? targets[KR7300_TGT_HT40]
                          : (chan->channel_flags & CHANNEL_HT20) ? targets[KR7300_TGT_HT20] : targets[KR7300_TGT_LEGACY];
    // Converts the per-chain target to the sum over the chains: 30 on two chains is reported as
    // 36.
    const uint32_t chains = chain_count(kr->kh_tx_chainmask);
    if (chains == 2)
        level += 6;
    else if (chains == 3)
        level += 10;
    kh->kh_max_power_level = (uint16_t)level;

    // Runs last and adds the per-chain corrections from the calibration piers for this frequency.
    kr7300_calibration_apply(kh, freq);
    return 0;
}
