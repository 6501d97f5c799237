// The periodic calibration: a circular list of calibration records primed
// by the initial calibration, one measurement step per call of slot 7, then
// one turn of the noise-floor cycle; slot 8 re-arms a finished calibration.
#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t IQ_START = 1u << 16;
constexpr uint32_t R_A2C8 = 0xA2C8;

void append(kel_hal_kr7300* kr, kr7300_cal_record* rec)
{
    // The records live inside the state block and are linked in place, so nothing is allocated or
    // freed. Appending one that is already linked would break the ring, hence the emptying of the
    // list before priming.
    rec->state = KR7300_CAL_WAITING;
    rec->next = nullptr;
    if (!kr->kh_cal_list) {
        kr->kh_cal_list = kr->kh_cal_list_last = rec;
    } else {
        kr->kh_cal_list_last->next = rec;
        kr->kh_cal_list_last = rec;
    }
    // Closes the ring: a lone record points to itself, and two records point to each other. Code
    // walking the list must not wait for a null next.
    kr->kh_cal_list_last->next = kr->kh_cal_list;
}

uint32_t chain_count(uint8_t mask) { return (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u); }

}  // namespace

bool kr7300_is_cal_supported(kel_hal* kh, const kel_channel* chan, uint32_t type)
{
    // type must name a single calibration: two bits that are both supported match neither
    // comparison and give false. IQ is refused on channels carrying the full CHANNEL_B flag set.
    const uint32_t t = type & kr7300_from_hal(kh)->kh_supported_cals;
    if (t == KR7300_CAL_IQ)
        return (chan->channel_flags & CHANNEL_B) != CHANNEL_B;
    return t == KR7300_CAL_TEMP;
}

void kr7300_prime_periodic_cals(kel_hal* kh, const kel_channel* chan)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr->kh_cal_list = kr->kh_cal_list_last = kr->kh_cal_list_curr = nullptr;
    if (kr7300_is_cal_supported(kh, chan, KR7300_CAL_IQ)) {
        append(kr, &kr->kh_iq_cal_rec);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: enabling IQ Calibration.\n", __func__);
    }
    if (kr7300_is_cal_supported(kh, chan, KR7300_CAL_TEMP)) {
        append(kr, &kr->kh_temp_cal_rec);
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: enabling Temperature Compensation Calibration.\n", __func__);
    }
    // Just the first record is started. The others stay waiting until kr7300_calibration reaches
    // them after the one before has finished.
    kr->kh_cal_list_curr = kr->kh_cal_list;
    if (kr->kh_cal_list_curr)
        kr7300_reset_calibration(kh, kr->kh_cal_list_curr);
}

void kr7300_setup_calibration(kel_hal* kh, kr7300_cal_record* rec)
{
    if (!rec->desc || rec->desc->type != KR7300_CAL_IQ) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s called with incorrect calibration type.\n", __func__);
        return;
    }
    // The sample length is set before the start bit, so the measurement begins with the right
    // length. The software sums are left alone, which lets kr7300_per_calibration call this again
    // for another round.
    field(kh, KR_PHY_TIMING_CTRL4, 12, 4, rec->desc->log2_len);
    wr(kh, R_A2C8, 0);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: starting IQ Mismatch Calibration\n", __func__);
    rmw(kh, KR_PHY_TIMING_CTRL4, 0, IQ_START);
}

void kr7300_reset_calibration(kel_hal* kh, kr7300_cal_record* rec)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_setup_calibration(kh, rec);
    // Unlike a plain setup, this begins a new calibration: the sums and the sample count return to
    // zero, discarding rounds already collected.
    rec->state = KR7300_CAL_RUNNING;
    for (uint32_t i = 0; i < 3; i++)
        kr->kh_rx_iq_pwr_i[i] = kr->kh_rx_iq_pwr_q[i] = kr->kh_rx_iq_corr[i] = 0;
    kr->kh_cal_samples = 0;
}

void kr7300_per_calibration(kel_hal* kh, kel_hal_chan_entry* entry, uint8_t rx_chainmask, kr7300_cal_record* rec,
                            bool* is_cal_done)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    *is_cal_done = false;
    if (rec->state != KR7300_CAL_RUNNING) {
        // A record that is not running is restarted only if this channel lacks its valid bit. No
        // result is available in this call either way, so is_cal_done stays false.
        if (!(entry->cal_valid & rec->desc->type))
            kr7300_reset_calibration(kh, rec);
        return;
    }
    // The start bit still being set means the measurement is in progress. The function returns at
    // once instead of waiting, and a later call tries again.
    if (rd(kh, KR_PHY_TIMING_CTRL4) & IQ_START)
        return;
    const uint8_t n = (uint8_t)chain_count(rx_chainmask);
    // Results are collected before the next round is started. With samples = 2, the first finished
    // round is collected and restarted; the second is collected, post-processed and marks the
    // channel valid.
    rec->desc->collect(kh, n);
    kr->kh_cal_samples++;
    if (kr->kh_cal_samples < rec->desc->samples) {
        kr7300_setup_calibration(kh, rec);
        return;
    }
    rec->desc->post_process(kh, n);
    entry->cal_valid |= rec->desc->type;
    rec->state = KR7300_CAL_DONE;
    *is_cal_done = true;
}

bool kr7300_calibration(kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool do_nf, bool* is_cal_done,
                        bool scanning, uint32_t* sched_cals)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    *is_cal_done = true;
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    // An unmapped channel is the one case that returns false, and is_cal_done is left true then.
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__, chan->channel,
                            chan->channel_flags);
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Entering, Doing NF Cal = %d\n", __func__, do_nf);
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Chain 0 Rx IQ Cal Correction 0x%08x\n", __func__,
                        rd(kh, KR_PHY_IQ_CORR0));
    // These MACs skip the chain 1 and chain 2 reads. The choice affects the debug output only, not
    // the calibration.
    const bool one_chain = (kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) ||
                           kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN);
    if (!one_chain) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Chain 1 Rx IQ Cal Correction 0x%08x\n", __func__,
                            rd(kh, KR_PHY_IQ_CORR0 + 0x1000));
        if (!kr7300_is_mac(kh, KR7300_MAC_300) && !kr7300_is_mac(kh, KR7300_MAC_MORVATH))
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Chain 2 Rx IQ Cal Correction 0x%08x\n", __func__,
                                rd(kh, KR_PHY_IQ_CORR0 + 0x2000));
    }

    kr7300_cal_record* cur = kr->kh_cal_list_curr;
    if (cur && sched_cals && (cur->desc->type & *sched_cals) &&
        (cur->state == KR7300_CAL_WAITING || cur->state == KR7300_CAL_RUNNING)) {
        kr7300_per_calibration(kh, entry, rx_chainmask, cur, is_cal_done);
        if (*is_cal_done) {
            // The ring moves on to the next record. If that one is waiting it starts now and
            // is_cal_done goes back to false; a lone record comes back to itself, already done,
            // and ends the round.
            kr->kh_cal_list_curr = cur->next;
            kr7300_cal_record* next = kr->kh_cal_list_curr;
            if (next && next->state == KR7300_CAL_WAITING) {
                *is_cal_done = false;
                kr7300_reset_calibration(kh, next);
            } else {
                *sched_cals &= ~KR7300_CAL_IQ;
            }
        }
    }
    if (!do_nf)
        return true;

    const bool ok = kr7300_store_new_nf(kh, entry, scanning);
    // The interference flag is handed over to the caller's channel and then cleared in the entry,
    // so one detection is reported once.
    if (entry->channel_flags & CHANNEL_CW_INT)
        chan->channel_flags |= CHANNEL_CW_INT;
    entry->channel_flags &= ~CHANNEL_CW_INT;
    // The noise floor is loaded and a new measurement started only when the store succeeded and a
    // current channel exists.
    if (ok && kh->kh_curchan) {
        kr7300_load_nf(kh, kh->kh_curchan, scanning);
        kr7300_start_nf_cal(kh);
    }
    return true;
}

void kr7300_reset_cal_valid(kel_hal* kh, kel_channel* chan, bool* is_cal_done, uint32_t cal_types)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    kr7300_cal_record* cur = kr->kh_cal_list_curr;
    *is_cal_done = true;
    // is_cal_done stays true on the early returns, telling the caller that nothing was re-armed.
    if (!cur)
        return;
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, chan->channel_flags);
        return;
    }
    if (cal_types & KR7300_CAL_IQ) {
        if (cur->state != KR7300_CAL_DONE) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Calibration state incorrect, %d\n", __func__, cur->state);
            return;
        }
        if (!kr7300_is_cal_supported(kh, chan, cur->desc->type))
            return;
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Resetting Cal %d state for channel %u/0x%x\n", __func__,
                            cur->desc->type, chan->channel, chan->channel_flags);
        // Both changes are needed: the waiting state lets kr7300_calibration pick the record up
        // again, and the cleared valid bit makes kr7300_per_calibration restart it instead of
        // returning.
        entry->cal_valid &= ~cur->desc->type;
        cur->state = KR7300_CAL_WAITING;
    }
    *is_cal_done = false;
}
