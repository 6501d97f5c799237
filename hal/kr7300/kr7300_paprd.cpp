// PA pre-distortion training: channel and power checks, trainer and chain
// programming, the transmit gain from the chip's gain table, the curve and
// its retraining rule, table population with its read-back check, and
// enabling. Every register change is a read-modify-write of one field in
// the order the chip expects.
#include "hal/kr7300/kr7300_paprd.h"

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_txpower.h"

using namespace kr7300_reg;
namespace L = kr7300_image_layout;

namespace {

// Trains a correction table per transmit chain and switches its use on or off. Table
// initialisation checks the channel, picks a training power, programs the trainer and caches the
// chip's gain table; gain set-up then forces a gain for one chain, the done check is polled, the
// curve step fits the results, and population writes them back before enabling. These steps hand
// data on through the per-chip state: training power, gain table and index, curve tables,
// small-signal gains and a status byte. Gain set-up and population therefore depend on an earlier
// successful initialisation, and a broken mark left by population makes the next enable request
// fail.
constexpr uint32_t kChainStride = 0x1000;
constexpr uint32_t KR_PAPRD_CTRL0 = 0x98F0;
constexpr uint32_t KR_PAPRD_CTRL1 = 0x98F4;
constexpr uint32_t KR_PAPRD_GAIN = 0x98F8;
constexpr uint32_t KR_PAPRD_SCALE = 0x9900;        // chain 1: 0xA900
constexpr uint32_t KR_PAPRD_TABLE = 0x9920;
constexpr uint32_t KR_PAPRD_RATE_MASK = 0x98E4;    // then 0x98E8, 0x98EC
constexpr uint32_t KR_PAPRD_RESULTS = 0x9B00;
constexpr uint32_t KR_PAPRD_BANK = 0xA370;         // bit 3
constexpr uint32_t KR_TX_GAIN_TABLE = 0xA500;
constexpr uint32_t KR_FORCED_GAIN = 0xA458;
constexpr uint32_t KR_DAC_GAIN = 0xA3F8;
constexpr uint32_t KR_DESIRED_SCALE = 0xA424;
constexpr uint32_t KR_TEMP_SLOPE = 0xA440;
constexpr uint32_t KR_TEMP_CAL = 0xA43C;
constexpr uint32_t KR_TEMP_NOW = 0xA454;
constexpr uint32_t KR_OLPC_DELTA = 0xA420;         // + 0x1000 per chain
constexpr uint32_t KR_CL_MODIFIER = 0xA300;        // + 0x1000 per chain
constexpr uint32_t KR_RETRAIN_GAIN = 0x16048;      // bits 1-4
constexpr uint32_t KR_MAC_2040 = 0x8318;
constexpr uint32_t KR_FORCE_AGC = 0xA364;          // bit 28
constexpr uint32_t KR_THERMAL_SEND = 0x80EC;

/* Trainer registers, offsets from its base. */
constexpr uint32_t TR_CNTL1 = 0, TR_CNTL2 = 4, TR_CNTL3 = 8, TR_CNTL4 = 12, TR_STAT1 = 16, TR_STAT2 = 20,
                   TR_STAT3 = 24;

// Read-back value that table population counts as a failed register access.
constexpr uint32_t kDeadBeef = 0xDEADBEEF;
constexpr uint32_t kScaleValues[8] = {0x39D1C, 0x3692D, 0x3393F, 0x30951, 0x2DD65, 0x2B57B, 0x28D91, 0x269A9};

// Width must stay below 32, since shifting 1u by 32 is undefined. Reading shift 8, width 6 from
// 0x1234 gives 0x12.
uint32_t get(kel_hal* kh, uint32_t reg, uint32_t shift, uint32_t width)
{
    return (rd(kh, reg) >> shift) & ((1u << width) - 1);
}

// Each chain's copy of a register lies 0x1000 above the previous one, so control 0 of chain 2 is
// at 0xB8F0.
uint32_t ctrl0(uint32_t c) { return KR_PAPRD_CTRL0 + kChainStride * c; }
uint32_t ctrl1(uint32_t c) { return KR_PAPRD_CTRL1 + kChainStride * c; }

// Revisions 0 to 2 of this MAC take their own path in several places: a zero second rate mask, no
// chain 1 scale values, and the retraining rule after a curve fit.
bool is_old_200(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2; }
uint8_t tx_mask(const kel_hal* kh) { return kr7300_from_hal(kh)->kh_tx_chainmask; }

bool is_2ghz(const kel_channel* chan) { return (chan->channel_flags & CHANNEL_2GHZ) != 0; }
// The width comes from the MAC register at the moment of the call, not from the channel's flags,
// so the mode must already be programmed before set-up or enabling runs.
bool mac_ht40(kel_hal* kh) { return (rd(kh, KR_MAC_2040) & 1) != 0; }

// Builds the word byte by byte, lowest byte first, so neither alignment nor host byte order
// matters: 78 56 34 12 becomes 0x12345678. The cast on the last byte keeps the shift by 24 out of
// signed arithmetic.
uint32_t image_word(kel_hal* kh, bool two_ghz, bool ht40)
{
    const uint8_t* m = kr7300_from_hal(kh)->kh_image.bytes + (two_ghz ? L::modal_2g : L::modal_5g);
    const uint8_t* p = m + (ht40 ? L::modal::paprd_rate_mask_ht40 : L::modal::paprd_rate_mask_ht20);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/* The 3-bit tolerance of the band and sub-band. */
int32_t paprd_scale(kel_hal* kh, uint16_t freq, bool two_ghz)
{
    // The tolerances are spread over the spare top bits of two words. For 5 GHz, 5700 and up uses
    // bits 25-27 of the HT20 word, 5400 to 5699 uses bits 28-30 of the HT40 word, and lower
    // channels use bits 25-27 of the HT40 word. At 5500, an HT40 word of 0x50000000 gives 5.
    if (two_ghz)
        return (image_word(kh, true, false) >> 25) & 7;
    if (freq >= 5700)
        return (image_word(kh, false, false) >> 25) & 7;
    if (freq >= 5400)
        return (image_word(kh, false, true) >> 28) & 7;
    return (image_word(kh, false, true) >> 25) & 7;
}

// The four cached masks are ordered 2 GHz HT20, 2 GHz HT40, 5 GHz HT20, 5 GHz HT40, so 5 GHz HT40
// is entry 3. Only the low 25 bits are kept, the width of the register fields they go into.
uint32_t rate_mask(kel_hal* kh, bool two_ghz, bool ht40)
{
    return kr7300_from_hal(kh)->kh_paprd_rate_mask[(two_ghz ? 0 : 2) + (ht40 ? 1 : 0)] & 0x1FFFFFF;
}

// The third register takes all ones whatever the mask is; only the first two follow the rates of
// the current band and width.
void write_rate_masks(kel_hal* kh, uint32_t mask)
{
    kr7300_reg::field(kh, KR_PAPRD_RATE_MASK, 0, 25, mask);
    kr7300_reg::field(kh, KR_PAPRD_RATE_MASK + 4, 0, 25, is_old_200(kh) ? 0 : mask);
    kr7300_reg::field(kh, KR_PAPRD_RATE_MASK + 8, 0, 25, 0x1FFFFFF);
}

/* Control 1 bit 0: cleared in set-up; when enabling on Morvath chains 0 and
   1 set it while control 0 bit 1 reads back 1 (left alone otherwise). */
void ctrl1_bit0(kel_hal* kh, uint32_t c, bool enabling)
{
    // Chain 2 does not meet this condition even on Morvath, so its bit is cleared below during
    // enabling too.
    if (enabling && kr7300_is_mac(kh, KR7300_MAC_MORVATH) && c < 2) {
        if (get(kh, ctrl0(c), 1, 1))
            kr7300_reg::field(kh, ctrl1(c), 0, 1, 1);
        return;
    }
    kr7300_reg::field(kh, ctrl1(c), 0, 1, 0);
}

// Leaves bit 0 of control 0 alone. The callers decide that bit afterwards through the chain
// enables, so a chain's other fields are in place before it is switched on.
void program_chains(kel_hal* kh, bool enabling)
{
    for (uint32_t c = 0; c < 3; c++) {
        if (!kr7300_paprd_chain_present(kh, c))
            continue;
        // This has to come before the control 1 bit 0 step, which on Morvath reads this bit back
        // to decide whether to act.
        kr7300_reg::field(kh, ctrl0(c), 1, 1, 1);
        kr7300_reg::field(kh, ctrl1(c), 2, 1, 1);
        kr7300_reg::field(kh, ctrl1(c), 1, 1, 1);
        ctrl1_bit0(kh, c, enabling);
        kr7300_reg::field(kh, ctrl1(c), 9, 8, 0xB5);
        kr7300_reg::field(kh, ctrl1(c), 17, 11, 0x169);
        ctrl1_bit0(kh, c, enabling);
        kr7300_reg::field(kh, ctrl0(c), 27, 5, 3);
    }
}

// Takes 0 or 1. Chains that do not count as present keep whatever enable bit they had.
void set_chain_enables(kel_hal* kh, uint32_t on)
{
    for (uint32_t c = 0; c < 3; c++)
        if (kr7300_paprd_chain_present(kh, c))
            kr7300_reg::field(kh, ctrl0(c), 0, 1, on);
}

/* First gain-table index whose gain index reaches the desired gain (as
   unsigned 32-bit values); 31 when none does. */
uint32_t gain_table_index(const kel_hal_kr7300* kr, int32_t desired)
{
    for (uint32_t i = 0; i < 32; i++)
        if (kr->kh_paprd_gain_index[i] >= static_cast<uint32_t>(desired))
            return i;
    return 31;
}

/* MAC, band -> trainer values. */
struct TrainerValues {
    // The first value is written as the whole of trainer control 2; the other two go into 6-bit
    // fields of control 3. The retraining rule later reads quick_drop as a signed number, so 0x3D
    // means -3 and 0x3A means -6.
    uint32_t init_rx_bb_gain, quick_drop, adc_desired_size;
};
TrainerValues trainer_values(const kel_hal* kh, bool two_ghz)
{
    // Tested first because these two MACs use one set of values for both bands; the band matters
    // only for the rest.
    if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_MORVATH))
        return {0x94, 0x3D, 0x31};
    const bool old_or_300 = is_old_200(kh) || kr7300_is_mac(kh, KR7300_MAC_300);
    if (two_ghz) {
        if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
            return {0x91, 0x3D, 0x36};
        return {0x93, old_or_300 ? 0x3Du : 0x3Au, 0x31};
    }
    return {0x89, (old_or_300 || kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) ? 0x3Du : 0x3Au, 0x36};
}

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

}  // namespace

// The trainer block sits at a different address on one MAC, so trainer registers are reached by
// adding a TR_ offset to this base instead of using a fixed address.
uint32_t kr7300_paprd_trainer_base(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_240) ? 0xA780 : 0xA690; }

bool kr7300_paprd_chain_present(const kel_hal* kh, uint32_t chain)
{
    const uint8_t mask = tx_mask(kh);
    // Chain 0 also counts as present when chain 1 is the only transmitter (mask 2). Its registers
    // are still programmed in that case, and the curve and population steps fill them from chain
    // 1's results. A mask of 4 does not get this treatment.
    if (chain == 0)
        return (mask & 1) || mask == 2;
    return chain <= 2 && ((mask >> chain) & 1);
}

/* ---- enabling ----------------------------------------------------------------------- */

void kr7300_enable_paprd(kel_hal* kh, uint32_t enable, const kel_channel* chan)
{
    // Works in two stages: reasons to refuse turn the request into a disable, and only a surviving
    // request reprograms transmit power, rate masks and chains. Disabling clears the chain enable
    // bits alone; the masks, the written tables and the channel's flags stay as they are.
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool ht40 = mac_ht40(kh);
    const bool two_ghz = is_2ghz(chan);
    if (enable) {
        if (!two_ghz) {
            const uint32_t w = image_word(kh, false, false);
            // For 5 GHz the image can forbid the feature per sub-band through bits 28, 29 and 30
            // of the HT20 word, which is consulted in HT40 mode as well. Channel 5500 tests bit
            // 29, and a set bit means off.
            const uint32_t bit = chan->channel >= 5700 ? 30 : chan->channel >= 5400 ? 29 : 28;
            if ((w >> bit) & 1)
                enable = 0;
        }
        if (kr->kh_paprd_status & KR7300_PAPRD_BROKEN) {
            // The mark is consumed here, so it refuses this one request; a later request is tried
            // again unless population sets the mark anew.
            kr->kh_paprd_status &= static_cast<uint8_t>(~KR7300_PAPRD_BROKEN);
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: PAPRD is in bad state. Don't enable PAPRD\n", __func__);
            enable = 0;
        }
    }
    if (!enable) {
        set_chain_enables(kh, 0);
        return;
    }
    const uint32_t mask = rate_mask(kh, two_ghz, ht40);
    kel_hal_chan_entry* entry = kr7300_check_chan(kh, chan);
    /* the device layer's channel record carries the PAPRD state the Part keeps there */
    kel_channel* writable = const_cast<kel_channel*>(chan);
    // Both marks go on before the transmit power is reprogrammed and are taken back if that fails,
    // so a channel does not stay marked as active after an aborted enable. Without a channel entry
    // the power step is skipped and enabling goes on.
    if (entry)
        entry->cal_flags |= KR7300_CHAN_PAPRD_ACTIVE;
    writable->paprd_state |= KR7300_PAPRD_CHAN_TABLE_WRITTEN;
    if (entry) {
        // Caps the configured limit at the no-limit constant, whichever is smaller.
        const int32_t limit = kh->kh_power_limit < KR7300_POWER_NO_LIMIT ? kh->kh_power_limit : KR7300_POWER_NO_LIMIT;
        if (kr7300_eeprom_set_transmit_power(kh, &kr->kh_image, entry, kel_hal_get_ctl(kh, chan),
                                             kel_hal_get_chan_antenna_max(kh, chan), 2 * entry->max_reg_tx_power,
                                             limit) != 0) {
            entry->cal_flags &= static_cast<uint8_t>(~KR7300_CHAN_PAPRD_ACTIVE);
            writable->paprd_state &= static_cast<uint8_t>(~KR7300_PAPRD_CHAN_TABLE_WRITTEN);
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s[%d] eeprom_set_transmit_power failed ABORT PAPRD\n",
                                __func__, __LINE__);
            // The abort path picks the chains by MAC type, not by the transmit mask: chain 0 on
            // every MAC, chain 1 except on the 240 and old 200, and chain 2 except on Morvath as
            // well.
            kr7300_reg::field(kh, ctrl0(0), 0, 1, 0);
            if (!kr7300_is_mac(kh, KR7300_MAC_240) && !is_old_200(kh)) {
                kr7300_reg::field(kh, ctrl0(1), 0, 1, 0);
                if (!kr7300_is_mac(kh, KR7300_MAC_MORVATH))
                    kr7300_reg::field(kh, ctrl0(2), 0, 1, 0);
            }
            return;
        }
    }
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s 2G %d HT40 %d am_mask 0x%08x\n", __func__, two_ghz, ht40, mask);
    // Order matters: rates and chain fields first, enable bits last, so that no chain is switched
    // on here with its settings half written.
    write_rate_masks(kh, mask);
    program_chains(kh, true);
    set_chain_enables(kh, 1);
}

/* ---- table set-up ------------------------------------------------------------------- */

int32_t kr7300_paprd_setup_single_table(kel_hal* kh, const kel_channel* chan)
{
    // Chooses the training power, then programs the trainer. The power checks only read registers,
    // and they come before the first field write here, so a result of -1 leaves the trainer
    // setting and the stored training power as they were.
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool ht40 = mac_ht40(kh);
    const bool two_ghz = is_2ghz(chan);
    uint8_t target[KR7300_TARGET_POWERS];
    kr7300_set_target_power_from_eeprom(kh, chan->channel, target);
    const int32_t scale = paprd_scale(kh, chan->channel, two_ghz);
    const uint32_t mask = rate_mask(kh, two_ghz, ht40);
    int32_t power;
    if (two_ghz) {
        const uint32_t rate = ht40 ? KR7300_TGT_HT40 : KR7300_TGT_HT20;
        if (is_old_200(kh) || kr7300_is_mac(kh, KR7300_MAC_300) || kr7300_is_morvath_or_tesselin(kh)) {
            // These MACs train 2 above the target power of one fixed rate entry, with no
            // comparison against a register and so no failure.
            power = (ht40 ? target[27] : target[13]) + 2;
        } else if (kr7300_is_mac(kh, KR7300_MAC_240)) {
            power = 25;
        } else {
            // The power in the register must lie within the image tolerance of the target power,
            // otherwise training is refused for this channel.
            power = static_cast<int32_t>(get(kh, 0xA3D0, 0, 6));
            const int32_t d = abs32(target[rate] - power);
            if (d > scale) {
                kel_hal_debug_print(kh, KH_DBG_CALIBRATE,
                                    "%s[%d]: Chan %d paprd failing EEP PWR 0x%08xTGT PWR 0x%08x\n", __func__,
                                    __LINE__, chan->channel, target[rate], static_cast<uint32_t>(power));
                return -1;
            }
            // A close match lowers the training power so that the two gaps add up to 4. With
            // target 30 and register 31, d is 1 and the power becomes 31 - 3 = 28; from a gap of 4
            // upwards it is unchanged.
            if (d <= 4)
                power -= 4 - d;
        }
    } else {
        // Number of set bits in the low three bits of the transmit mask, indexed by that mask.
        static const uint32_t chains[8] = {0, 1, 1, 2, 1, 2, 2, 3};
        const uint32_t rate = ht40 ? 27 : 13;
        power = static_cast<int32_t>(get(kh, ht40 ? 0xA3DC : 0xA3D4, 8, 6));
        const uint8_t tm = tx_mask(kh) & 7;
        int32_t step;
        // More active chains mean a smaller step: 6 for one chain (4 when it is chain 1), 4 for
        // two and 2 for three. An empty mask cannot be trained and fails.
        switch (chains[tm]) {
        case 1: step = tm == 2 ? 4 : 6; break;
        case 2: step = 4; break;
        case 3: step = 2; break;
        default: return -1;
        }
        // The tolerance both shifts the register value and limits the distance, so the accepted
        // targets run from the register value to that value plus twice the tolerance. With 30 and
        // 3, targets 30 to 36 pass.
        power += scale;
        const int32_t d = abs32(target[rate] - power);
        if (d > scale) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s[%d]: Chan %d paprd failing EEP PWR 0x%08x TGT PWR 0x%08x\n",
                                __func__, __LINE__, chan->channel, target[rate], static_cast<uint32_t>(power));
            return -1;
        }
        // Added after the check, so the step does not count against the tolerance. Register 30,
        // tolerance 3 and three chains give 33 + 2 = 35.
        power += step;
    }
    // Gain set-up and population both work from this stored value, so they must follow a set-up
    // for the same channel.
    kr->kh_paprd_training_power = power;
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s 2G %d HT40 %d am_mask 0x%08x\n", __func__, two_ghz, ht40, mask);
    write_rate_masks(kh, mask);
    program_chains(kh, false);
    // Keeps the chains' enable bits off while the trainer is being programmed; the table in use is
    // not applied again until an explicit enable.
    kr7300_enable_paprd(kh, 0, chan);

    const uint32_t B = kr7300_paprd_trainer_base(kh);
    const TrainerValues tv = trainer_values(kh, two_ghz);
    kr7300_reg::field(kh, B + TR_CNTL1, 12, 6, 0x30);
    kr7300_reg::field(kh, B + TR_CNTL1, 11, 1, 1);
    kr7300_reg::field(kh, B + TR_CNTL1, 10, 1, 1);
    kr7300_reg::field(kh, B + TR_CNTL1, 9, 1, 0);
    kr7300_reg::field(kh, B + TR_CNTL1, 8, 1, 0);
    kr7300_reg::field(kh, B + TR_CNTL1, 1, 6, 0x1C);
    // Sets the bit that the register report calls train_enable. The gain calculation, gain set-up
    // and curve step each clear it again.
    kr7300_reg::field(kh, B + TR_CNTL1, 0, 1, 1);
    wr(kh, B + TR_CNTL2, tv.init_rx_bb_gain);
    kr7300_reg::field(kh, B + TR_CNTL3, 24, 4, 4);
    kr7300_reg::field(kh, B + TR_CNTL3, 20, 4, 4);
    kr7300_reg::field(kh, B + TR_CNTL3, 17, 3, 7);
    kr7300_reg::field(kh, B + TR_CNTL3, 12, 5, 1);
    kr7300_reg::field(kh, B + TR_CNTL3, 6, 6, tv.quick_drop);
    kr7300_reg::field(kh, B + TR_CNTL3, 0, 6, tv.adc_desired_size);
    kr7300_reg::field(kh, B + TR_CNTL3, 29, 1, 1);
    kr7300_reg::field(kh, B + TR_CNTL4, 12, 4, 0);
    kr7300_reg::field(kh, B + TR_CNTL4, 0, 12, 0x190);
    kr7300_reg::field(kh, B + TR_CNTL4, 16, 10, 0x64);

    if (kr7300_paprd_chain_present(kh, 0))
        for (uint32_t i = 0; i < 8; i++)
            kr7300_reg::field(kh, KR_PAPRD_SCALE + 4 * i, 0, 18, kScaleValues[i]);
    // Chain 1 has its own copy of the scale registers one stride higher, and this is skipped on
    // the 240, old 200 and Tesselin.
    if (kr7300_paprd_chain_present(kh, 1) && !kr7300_is_mac(kh, KR7300_MAC_240) && !is_old_200(kh) &&
        !kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        for (uint32_t i = 0; i < 8; i++)
            kr7300_reg::field(kh, KR_PAPRD_SCALE + kChainStride + 4 * i, 0, 18, kScaleValues[i]);
    return 0;
}

void kr7300_gain_table_entries(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    for (uint32_t i = 0; i < 32; i++) {
        kr->kh_paprd_gain_table[i] = rd(kh, KR_TX_GAIN_TABLE + 4 * i);
        // The top byte of a gain entry is its gain index, which the search compares with the
        // desired gain; the lower bits hold the settings to force. An entry of 0x1E000000 has
        // index 30.
        kr->kh_paprd_gain_index[i] = kr->kh_paprd_gain_table[i] >> 24;
    }
}

int32_t kr7300_paprd_init_table(kel_hal* kh, const kel_channel* chan)
{
    // This MAC is trained on 2 GHz only, so a 5 GHz channel is refused before anything is touched.
    if (kr7300_is_mac(kh, KR7300_MAC_300) && !is_2ghz(chan))
        return -1;
    // A failed set-up returns before the gain table is read, leaving the previously cached entries
    // in place.
    if (kr7300_paprd_setup_single_table(kh, chan) != 0)
        return -1;
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    for (uint32_t i = 0; i < 32; i++)
        kr->kh_paprd_gain_table[i] = kr->kh_paprd_gain_index[i] = 0;
    kr7300_gain_table_entries(kh);
    return 0;
}

/* ---- transmit gain -------------------------------------------------------------------- */

int32_t kr7300_get_desired_gain_for_chain(kel_hal* kh, uint32_t chain, int32_t target_power)
{
    // Has a side effect besides the calculation: it clears the trainer's enable bit, also when
    // population calls it. The gain itself is the target power corrected for how far temperature
    // and voltage have moved since calibration.
    kr7300_reg::field(kh, kr7300_paprd_trainer_base(kh) + TR_CNTL1, 0, 1, 0);
    const int32_t therm_slope = static_cast<int32_t>(get(kh, KR_TEMP_SLOPE, 0, 8));
    const int32_t volt_slope = static_cast<int32_t>(get(kh, KR_TEMP_SLOPE, 16, 7));
    const int32_t therm_cal = static_cast<int32_t>(get(kh, KR_TEMP_CAL, 0, 8));
    const int32_t volt_cal = static_cast<int32_t>(get(kh, KR_TEMP_CAL, 8, 8));
    const int32_t therm = static_cast<int32_t>(get(kh, KR_TEMP_NOW, 0, 8));
    const int32_t volt = static_cast<int32_t>(get(kh, KR_TEMP_NOW, 8, 8));
    // Adding half the divisor before shifting rounds to the nearest whole step. A slope of 50 and
    // a rise of 10 give (500 + 128) >> 8 = 2; the voltage term does the same with 64 and a shift
    // of 7.
    const int32_t delta_t = (therm_slope * (therm - therm_cal) + 128) >> 8;
    const int32_t delta_v = (volt_slope * (volt - volt_cal) + 64) >> 7;
    int32_t olpc = 0, modifier = 0;
    // On the 240 only chain 0 has these two corrections read; other chains there use zero for
    // both.
    if (chain == 0 || !kr7300_is_mac(kh, KR7300_MAC_240)) {
        // The cast restores the sign of the 8-bit field: 0xFE is -2, which raises the result by 2
        // because the term is subtracted.
        olpc = static_cast<int8_t>(get(kh, KR_OLPC_DELTA + kChainStride * chain, 16, 8));
        modifier = static_cast<int32_t>(get(kh, KR_CL_MODIFIER + kChainStride * chain, 0, 5));
    }
    const int32_t scale = static_cast<int32_t>(get(kh, KR_DESIRED_SCALE, 25, 5));
    // With target 40, olpc -2, temperature 2, voltage 1, scale 5 and modifier 0 this gives 40 + 2
    // - 2 - 1 + 5 + 0 = 44.
    return target_power - olpc - delta_t - delta_v + scale + modifier;
}

void kr7300_tx_force_gain(kel_hal* kh, uint32_t index)
{
    // Entry bits 0-22 are split into fields that each land one bit higher in the register, since
    // bit 0 there is a separate flag. An entry whose low bits are 0x2D sets 0x5A. The mask on the
    // index keeps the read inside the 32 entries.
    const uint32_t e = kr7300_from_hal(kh)->kh_paprd_gain_table[index & 31];
    kr7300_reg::field(kh, KR_FORCED_GAIN, 1, 3, e & 7);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 4, 2, (e >> 3) & 3);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 6, 4, (e >> 5) & 0xF);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 10, 4, (e >> 9) & 0xF);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 14, 4, (e >> 13) & 0xF);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 18, 4, (e >> 17) & 0xF);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 22, 2, (e >> 21) & 3);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 24, 1, 0);
    kr7300_reg::field(kh, KR_FORCED_GAIN, 0, 1, 0);
    kr7300_reg::field(kh, KR_DAC_GAIN, 1, 5, 0);
    kr7300_reg::field(kh, KR_DAC_GAIN, 0, 1, 0);
}

int32_t kr7300_paprd_setup_gain_table(kel_hal* kh, uint32_t chain)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "Run papredistortion single table algorithm:: Training power = %d\n",
                        kr->kh_paprd_training_power / 2);
    // A chain that is absent or out of range returns 0 just like a programmed one, so the result
    // does not tell the caller whether a gain was forced.
    if (chain > 2 || !kr7300_paprd_chain_present(kh, chain))
        return 0;
    const int32_t desired = kr7300_get_desired_gain_for_chain(kh, chain, kr->kh_paprd_training_power);
    // Picks the first entry that meets or exceeds the desired gain: with 44 wanted and indexes 40,
    // 43, 46, the entry at 46 is forced.
    kr7300_tx_force_gain(kh, gain_table_index(kr, desired));
    kr7300_reg::field(kh, kr7300_paprd_trainer_base(kh) + TR_CNTL1, 0, 1, 0);
    return 0;
}

uint32_t kr7300_paprd_is_done(kel_hal* kh)
{
    // Reads the status once and does not wait; the caller has to repeat the call and set its own
    // time limit.
    const uint32_t status = rd(kh, kr7300_paprd_trainer_base(kh) + TR_STAT1);
    uint32_t done = status & 1;
    if (!kr7300_is_mac(kh, KR7300_MAC_240) && !kr7300_is_mac(kh, KR7300_MAC_MORVATH)) {
        const uint32_t agc2_pwr = (status >> 9) & 0xFF;
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s AGC2_PWR=0x%2x Training done=0x%2x\n", __func__, agc2_pwr, done);
        // On these chips the done bit counts only when the measured power is above 0xE0. A status
        // of 0x1C001 holds exactly 0xE0 and reports not done, while 0x1C201 holds 0xE1 and reports
        // done.
        if (agc2_pwr <= 0xE0)
            done = 0;
    }
    return done;
}

/* ---- curve ------------------------------------------------------------------------------ */

int32_t kr7300_create_pa_curve(kel_hal* kh, uint32_t* table, int32_t* gain, int32_t* pa_in)
{
    uint32_t lower[KR7300_PAPRD_TRAIN_WORDS], upper[KR7300_PAPRD_TRAIN_WORDS];
    kr7300_paprd_debug_print(kh);
    // Both halves of the results appear at the same addresses, and this bit selects which one. It
    // must change before each read loop, or the two arrays would hold the same half. It is left at
    // 1 afterwards.
    kr7300_reg::field(kh, KR_PAPRD_BANK, 3, 1, 0);
    for (uint32_t i = 0; i < KR7300_PAPRD_TRAIN_WORDS; i++)
        lower[i] = rd(kh, KR_PAPRD_RESULTS + 4 * i);
    kr7300_reg::field(kh, KR_PAPRD_BANK, 3, 1, 1);
    for (uint32_t i = 0; i < KR7300_PAPRD_TRAIN_WORDS; i++)
        upper[i] = rd(kh, KR_PAPRD_RESULTS + 4 * i);
    const int32_t status = kr7300_paprd_curve_fit(lower, upper, table, gain, pa_in) ? 0 : -2;
    // Cleared whether or not the fit worked, so a failed curve does not leave the trainer enabled.
    kr7300_reg::field(kh, kr7300_paprd_trainer_base(kh) + TR_CNTL1, 0, 1, 0);
    return status;
}

int32_t kr7300_paprd_create_curve(kel_hal* kh, const kel_channel*, uint32_t chain)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Tests the real transmit mask, unlike the presence check. With mask 2, a call for chain 0
    // returns 0 at once and chain 0's data comes from the copy made during chain 1's call.
    if (chain > 2 || !((tx_mask(kh) >> chain) & 1))
        return 0;
    int32_t gain = 0;
    int32_t pa_in[KR7300_PAPRD_TABLE];
    const int32_t status = kr7300_create_pa_curve(kh, kr->kh_paprd_table[chain], &gain, pa_in);
    if (status != 0) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "ERROR:: paprd failed with error code = %d\n", status);
        return -1;
    }
    kr->kh_paprd_small_signal_gain[chain] = static_cast<uint16_t>(gain);
    // Chain 1 is the only transmitter here, so its curve and gain are duplicated into chain 0,
    // which the presence check also counts.
    if (tx_mask(kh) == 2) {
        kr->kh_paprd_small_signal_gain[0] = static_cast<uint16_t>(gain);
        for (uint32_t i = 0; i < KR7300_PAPRD_TABLE; i++)
            kr->kh_paprd_table[0][i] = kr->kh_paprd_table[chain][i];
    }
    if (kr7300_is_mac(kh, KR7300_MAC_240) || is_old_200(kh))
        return kr7300_paprd_retrain_pain(kh, pa_in) ? 15 : 0;
    return 0;
}

// Judges the curve by its last input amplitude and by how many entries sit at the maximum, then
// moves the gain g and the quick drop q. A low last value asks for more gain, a saturated one for
// an adjustment that depends on the MAC. Returns 1 when new settings were written.
uint32_t kr7300_paprd_retrain_pain(kel_hal* kh, const int32_t* pa_in)
{
    const uint32_t B = kr7300_paprd_trainer_base(kh);
    const int32_t g0 = static_cast<int32_t>(get(kh, KR_RETRAIN_GAIN, 1, 4));
    const uint32_t qf = get(kh, B + TR_CNTL3, 6, 6);
    // The 6-bit field is read as a negative number unless it is zero: 0x3D is 61 - 64 = -3.
    const int32_t q0 = qf ? static_cast<int32_t>(qf) - 64 : 0;
    int32_t n = 0;
    for (uint32_t i = 0; i < KR7300_PAPRD_TABLE; i++)
        n += pa_in[i] == KR7300_PAPRD_AMP_MAX;
    const int32_t p = pa_in[KR7300_PAPRD_TABLE - 1];
    int32_t g = g0, q = q0;
    if (kr7300_is_mac(kh, KR7300_MAC_240)) {
        if (p < 800) {
            // A last value of 700 adds 375 / 150 = 2 to the gain and 500 adds 575 / 150 = 3. Only
            // when the gain passes its cap of 7 and the value is below 600 does q move up by one,
            // never beyond 0.
            g += (1075 - p) / 150;
            if (g > 7) {
                g = 7;
                if (p < 600 && ++q > 0)
                    q = 0;
            }
        } else if (p == KR7300_PAPRD_AMP_MAX) {
            // Every three saturated entries count as one step, up to two: seven entries give k =
            // 2. Starting from q = -3 and g = 5 the result is q = -1 and g = 6.
            const int32_t k = n / 3 < 2 ? n / 3 : 2;
            q += k;
            g += k / 2;
            if (g > 7)
                g = 7;
            // When q runs past 0 it stops there and the gain gives way instead: q = -1, g = 5 and
            // k = 2 end as q = 0 and g = 5 + 1 - 2 = 4.
            if (q > 0) {
                q = 0;
                g -= k;
                if (g < 0)
                    g = 0;
            }
        }
    } else if (is_old_200(kh)) {
        if (p < 1000) {
            // The shortfall is applied twice for up to three steps: 750 gives d = 2 and g + 4.
            // Beyond that it is applied once, plus one, with q lowered: 600 gives d = 4, g + 5 and
            // q - 1. The caps 6 and -4 follow.
            const int32_t d = (1000 - p) / 100;
            g += d;
            if (d > 3) {
                q -= 1;
                g += 1;
            } else {
                g += d;
            }
            if (g > 6)
                g = 6;
            if (q < -4)
                q = -4;
        } else if (p == KR7300_PAPRD_AMP_MAX && n > 3) {
            // With more than three saturated entries both settings move: eight entries lower g by
            // 2 and raise q by 1, but not above -2. One to three entries cost a single gain step,
            // below.
            q += 1;
            g -= n / 4;
            if (g < 0)
                g = 0;
            if (q > -2)
                q = -2;
        } else if (p == KR7300_PAPRD_AMP_MAX) {
            if (--g < 0)
                g = 0;
        }
    }
    // Settings held at their limits compare equal as well, so a curve that cannot be improved
    // further is accepted instead of asking for training forever.
    if (g == g0 && q == q0)
        return 0;
    kr7300_reg::field(kh, KR_RETRAIN_GAIN, 1, 4, static_cast<uint32_t>(g));
    // The mask stores the negative value back in its 6-bit form, for example -2 as 0x3E.
    kr7300_reg::field(kh, B + TR_CNTL3, 6, 6, static_cast<uint32_t>(q) & 0x3F);
    return 1;
}

/* ---- population -------------------------------------------------------------------------- */

void kr7300_populate_paprd_single_table(kel_hal* kh, const kel_channel* chan, uint32_t chain)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (chain > 2)
        return;
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s[%d]: channel %d paprd_done %d write %d\n", __func__, __LINE__,
                        chan->channel, chan->paprd_state & KR7300_PAPRD_CHAN_DONE,
                        (chan->paprd_state & KR7300_PAPRD_CHAN_TABLE_WRITTEN) >> 1);
    const bool mac240 = kr7300_is_mac(kh, KR7300_MAC_240);
    uint32_t dead = 0;
    // On the 240 just chain 0 has its table written; a call for another chain skips to the control
    // fields.
    if (chain == 0 || !mac240) {
        const uint32_t base = KR_PAPRD_TABLE + kChainStride * chain;
        for (uint32_t i = 0; i < KR7300_PAPRD_TABLE; i++) {
            const uint32_t reg = base + 4 * i;
            wr(kh, reg, kr->kh_paprd_table[chain][i]);
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: reg 0x%x = 0x%08x\n", __func__, reg,
                                kr->kh_paprd_table[chain][i]);
            if (rd(kh, reg) != kDeadBeef)
                continue;
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Reg0x%x = 0xdeadbeef\n", __func__, reg);
            dead++;
            // One failed read-back prompts a probe of the first four table words of chains 0 and
            // 1, and bad ones add to the count. This separates a stray failure, which counts
            // little, from a chip that has stopped answering, which quickly passes the limit of 4.
            for (uint32_t r = 0x9920; r <= 0x992C; r += 4)
                dead += rd(kh, r) == kDeadBeef;
            for (uint32_t r = 0xA920; r <= 0xA92C; r += 4)
                dead += rd(kh, r) == kDeadBeef;
        }
    }
    if (dead > 4) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Get %d 0xdeadbeef. Mark PAPRD as broken.\n", __func__,
                            static_cast<int>(dead));
        // Writing is not undone; the mark makes the next enable request refuse to use the table.
        kr->kh_paprd_status |= KR7300_PAPRD_BROKEN;
    }
    if (chain == 0 || !(mac240 || is_old_200(kh) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN))) {
        const uint32_t reg = KR_PAPRD_GAIN + kChainStride * chain;
        kr7300_reg::field(kh, reg, 0, 10, kr->kh_paprd_small_signal_gain[chain]);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s[%d] reg %08x small_signal_gain 0x%08x\n", __func__, __LINE__,
                            reg, rd(kh, reg));
    }
    // Worked out again at this point because temperature and voltage may have moved since the gain
    // was forced for training.
    const int32_t desired = kr7300_get_desired_gain_for_chain(kh, chain, kr->kh_paprd_training_power);
    const uint32_t k = gain_table_index(kr, desired);
    // How far the chosen entry overshoots the request. Training power 40, desired gain 44 and
    // index 46 give 2, and 42 goes into the 6-bit field below.
    const int32_t diff = static_cast<int32_t>(kr->kh_paprd_gain_index[k]) - desired;
    // With chain 1 as sole transmitter, chain 0 takes over the field from chain 1's register, so
    // chain 1 must be populated first or an older value is copied.
    if (chain == 0 && tx_mask(kh) == 2)
        kr7300_reg::field(kh, ctrl1(0), 3, 6, get(kh, ctrl1(1), 3, 6));
    else
        kr7300_reg::field(kh, ctrl1(chain), 3, 6, static_cast<uint32_t>(diff + kr->kh_paprd_training_power) & 0x3F);
}

/* ---- small services --------------------------------------------------------------------- */

uint32_t kr7300_paprd_thermal_send(kel_hal* kh) { return is_old_200(kh) ? rd(kh, KR_THERMAL_SEND) : 1; }

void kr7300_paprd_force_agc_clr(kel_hal* kh, uint32_t opt)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: opt % d\n", __func__, static_cast<int>(opt));
    if (opt) {
        const bool set = get(kh, KR_FORCE_AGC, 28, 1) != 0;
        if (set) {
            kr->kh_paprd_status |= KR7300_PAPRD_AGC_CLR_FORCED;
        } else {
            kr->kh_paprd_status &= static_cast<uint8_t>(~KR7300_PAPRD_AGC_CLR_FORCED);
            kr7300_reg::field(kh, KR_FORCE_AGC, 28, 1, 1);
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: SET force AGC clear\n", __func__);
        }
        return;
    }
    if (kr->kh_paprd_status & KR7300_PAPRD_AGC_CLR_FORCED) {
        kr7300_reg::field(kh, KR_FORCE_AGC, 28, 1, 0);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: clear force AGC clear\n", __func__);
    }
}

void kr7300_paprd_debug_print(kel_hal* kh)
{
    // Reads the trainer registers up front and prints from those copies, so the lines for one
    // register agree with each other. It changes nothing on the chip, and the curve step calls it
    // before reading results.
    const uint32_t B = kr7300_paprd_trainer_base(kh);
    const uint32_t c1 = rd(kh, B + TR_CNTL1), c2 = rd(kh, B + TR_CNTL2), c3 = rd(kh, B + TR_CNTL3),
                   c4 = rd(kh, B + TR_CNTL4);
    const uint32_t s1 = rd(kh, B + TR_STAT1), s2 = rd(kh, B + TR_STAT2), s3 = rd(kh, B + TR_STAT3);
    auto f = [](uint32_t w, uint32_t shift, uint32_t width) { return (w >> shift) & ((1u << width) - 1); };
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_lb_skip=0x%x\n", f(c1, 12, 6));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_lb_enable=0x%x\n", f(c1, 11, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_tx_gain_force=0x%x\n", f(c1, 10, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_rx_bb_gain_force=0x%x\n", f(c1, 9, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_iqcorr_enable=0x%x\n", f(c1, 8, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_agc2_settling=0x%x\n", f(c1, 1, 6));
    kel_hal_print(kh, "BB_paprd_trainer_cntl1.cf_paprd_train_enable=0x%x\n", f(c1, 0, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl2.cf_paprd_init_rx_bb_gain=0x%x\n", c2);
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_bbtxmix_disable=0x%x\n", f(c3, 29, 1));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_fine_corr_len=0x%x\n", f(c3, 24, 4));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_coarse_corr_len=0x%x\n", f(c3, 20, 4));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_num_corr_stages=0x%x\n", f(c3, 17, 3));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_min_loopback_del=0x%x\n", f(c3, 12, 5));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_quick_drop=0x%x\n", f(c3, 6, 6));
    kel_hal_print(kh, "BB_paprd_trainer_cntl3.cf_paprd_adc_desired_size=0x%x\n", f(c3, 0, 6));
    kel_hal_print(kh, "BB_paprd_trainer_cntl4.cf_paprd_safety_delta=0x%x\n", f(c4, 12, 4));
    kel_hal_print(kh, "BB_paprd_trainer_cntl4.cf_paprd_min_corr=0x%x\n", f(c4, 0, 12));
    kel_hal_print(kh, "BB_paprd_trainer_stat1=0x%x\n", s1);
    kel_hal_print(kh, "BB_paprd_trainer_stat2=0x%x\n", s2);
    kel_hal_print(kh, "BB_paprd_trainer_stat3=0x%x\n", s3);
    const uint32_t dac = rd(kh, KR_DAC_GAIN);
    kel_hal_print(kh, "dac_gain_forced=0x%x forced_dac_gain=0x%x\n", f(dac, 0, 1), f(dac, 1, 5));
    // Lists all three chains without checking the transmit mask, so a line can show a chain that
    // is not in use.
    for (uint32_t c = 0; c < 3; c++)
        kel_hal_print(kh, "paprd_enable_%d=0x%x\n", static_cast<int>(c), get(kh, ctrl0(c), 0, 1));
    // The same field positions that forcing a gain fills, which lets the printout be compared with
    // the cached gain entry.
    const uint32_t g = rd(kh, KR_FORCED_GAIN);
    kel_hal_print(kh, "txbb1dbgain=0x%x txbb6dbgain=0x%x txmxrgain=0x%x\n", f(g, 1, 3), f(g, 4, 2), f(g, 6, 4));
    kel_hal_print(kh, "padrvgn_a=0x%x padrvgn_b=0x%x padrvgn_c=0x%x padrvgn_d=0x%x\n", f(g, 10, 4), f(g, 14, 4),
                  f(g, 18, 4), f(g, 22, 2));
}
