// Calibrations of the kr7200 family: the records, the initial calibration
// of a full reset and the periodic I/Q and ADC calibrations.
#include "hal/kr7200/kr7200_cal.h"

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_CAL_CTL = 0x9920;     // per chain: bits 12-15 log2 samples, 16 start/busy
constexpr uint32_t CAL_START = 0x10000;
constexpr uint32_t CAL_LOG2_MASK = 0xF000;
constexpr uint32_t CAL_IQ_ENABLE = 0x800;
constexpr uint32_t REG_CAL_MODE = 0x99F0;
constexpr uint32_t REG_ADC_CORR = 0x99B4;   // per chain
constexpr uint32_t ADC_GAIN_ENABLE = 0x40000000;
constexpr uint32_t ADC_DC_ENABLE = 0x80000000;
constexpr uint32_t REG_CAL_RESULT = 0x9C10; // per chain: four words
constexpr uint32_t REG_AGC = 0x9860;
constexpr uint32_t AGC_OFFSET_CAL = 0x1;
constexpr uint32_t AGC_NF = 0x2;
constexpr uint32_t AGC_CAL_ENABLE = 0x10000;
constexpr uint32_t REG_982C = 0x982C;
constexpr uint32_t OFFSET_CAL_US = 100000;
constexpr uint32_t CHAIN_STRIDE = 0x1000;
constexpr uint32_t CHAINS = 3;

/* Accumulator rows. */
constexpr uint32_t IQ_I_PWR = 0, IQ_Q_PWR = 1, IQ_CORR = 2;
// The ADC calibrations read the same result words as the I/Q one but with other meanings, so a row
// of totals makes sense only together with the calibration that filled it.
constexpr uint32_t ODD_I = 0, EVEN_I = 1, ODD_Q = 2, EVEN_Q = 3;

bool is_11b(uint32_t flags) { return (flags & CHANNEL_B) == CHANNEL_B; }

// Adds one finished run to the totals, which therefore sum over the runs. Row 2 of chain 1, for
// example, is read from 0x9C10 + 0x1000 + 8 = 0xAC18.
void kr7200IQCalCollect(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t c = 0; c < CHAINS; c++)
        for (uint32_t r = 0; r < 3; r++)
            kr->kh_cal_total[r][c] += rd(kh, REG_CAL_RESULT + CHAIN_STRIDE * c + 4 * r);
}

void adc_collect(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t c = 0; c < CHAINS; c++)
        for (uint32_t r = 0; r < 4; r++)
            kr->kh_cal_total[r][c] += rd(kh, REG_CAL_RESULT + CHAIN_STRIDE * c + 4 * r);
}

// The ADC gain and DC measurements read the same four words.
void kr7200AdcGainCalCollect(kel_hal* kh) { adc_collect(kh); }
void kr7200AdcDcCalCollect(kel_hal* kh) { adc_collect(kh); }

// Turns the summed powers and correlation into two correction coefficients per chain. With both
// powers at 0x100000 and a correlation of 40960, i_denom is 8192 and the quotient 5, written as 59
// (-5 in six bits); q_coff is 64 - 64 = 0, as equal powers need no gain correction.
void kr7200IQCalibration(kel_hal* kh, uint8_t chains)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t c = 0; c < chains && c < CHAINS; c++) {
        const uint32_t i_pwr = kr->kh_cal_total[IQ_I_PWR][c];
        const uint32_t q_pwr = kr->kh_cal_total[IQ_Q_PWR][c];
        const uint32_t corr = kr->kh_cal_total[IQ_CORR][c];
        /* The correlation is a two's-complement sum; 0x80000000 counts as positive. */
        const bool negative = corr > 0x80000000u;
        const uint32_t magnitude = negative ? 0xFFFFFFFFu - corr + 1 : corr;
        // The powers are halved before they are added, so the sum cannot overflow 32 bits.
        const uint32_t i_denom = (i_pwr / 2 + q_pwr / 2) / 128;
        const uint32_t q_denom = q_pwr / 64;
        // A q_pwr below 64 already makes q_denom 0. Such a chain is skipped and keeps its earlier
        // coefficients.
        if (q_pwr == 0 || i_denom == 0 || q_denom == 0) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: chain %u divisor is 0\n", __func__, c);
            continue;
        }
        int64_t i_coff = (int64_t)((magnitude / i_denom) & 0x3F);
        int64_t q_coff = (int64_t)(i_pwr / q_denom) - 64;
        // 64 minus the value is its negative in six bits; for 0 this gives 64, which the mask
        // below turns back into 0.
        if (!negative)
            i_coff = 64 - i_coff;
        // The field is five bits signed, so the value is held to -16..15 rather than left to wrap
        // and change sign.
        if (q_coff > 15)
            q_coff = 15;
        else if (q_coff < -16)
            q_coff = -16;
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: chain %u iCoff %d qCoff %d\n", __func__, c, (int)i_coff,
                            (int)q_coff);
        rmw(kh, REG_CAL_CTL + CHAIN_STRIDE * c, 0x7FF,
            (((uint32_t)i_coff & 0x3F) << 5) | ((uint32_t)q_coff & 0x1F));
    }
    // The enable bit exists once, in the first chain's register, and is set after the coefficients
    // have been written.
    rmw(kh, REG_CAL_CTL, 0, CAL_IQ_ENABLE);
}

void kr7200AdcGainCalibration(kel_hal* kh, uint8_t chains)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    for (uint32_t c = 0; c < chains && c < CHAINS; c++) {
        const uint32_t odd_i = kr->kh_cal_total[ODD_I][c], even_i = kr->kh_cal_total[EVEN_I][c];
        const uint32_t odd_q = kr->kh_cal_total[ODD_Q][c], even_q = kr->kh_cal_total[EVEN_Q][c];
        // These two are the divisors; a chain with either at zero keeps its old correction.
        if (odd_i == 0 || even_q == 0)
            continue;
        const uint32_t i_gain = (even_i * 32 / odd_i) & 0x3F;
        const uint32_t q_gain = (odd_q * 32 / even_q) & 0x3F;
        const uint32_t reg = REG_ADC_CORR + CHAIN_STRIDE * c;
        wr(kh, reg, (rd(kh, reg) & 0xFFFFF000) | i_gain << 6 | q_gain);
    }
    rmw(kh, REG_ADC_CORR, 0, ADC_GAIN_ENABLE);
}

void kr7200AdcDcCalibration(kel_hal* kh, uint8_t chains)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kr7200CalRecord* rec = kr->kh_cal_list_curr ? kr->kh_cal_list_curr->cs_record : &kr7200_adc_dc_init_cal;
    // Number of samples behind the totals, which must match the record that was measured: 128 * 64
    // = 8192 for the multi-run record, 1024 for the initial one. A difference of 40960 over 8192
    // samples gives an offset of 10.
    const uint32_t count = (1u << (rec->cr_log2_samples + 5)) * rec->cr_runs;
    for (uint32_t c = 0; c < chains && c < CHAINS; c++) {
        /* Differences in 32-bit two's complement, divided as unsigned: with
           these power-of-two counts the masked result is the signed floor. */
        const uint32_t di = kr->kh_cal_total[EVEN_I][c] - kr->kh_cal_total[ODD_I][c];
        const uint32_t dq = kr->kh_cal_total[ODD_Q][c] - kr->kh_cal_total[EVEN_Q][c];
        const uint32_t i_dc = (di * 2 / count) & 0x1FF;
        const uint32_t q_dc = (dq * 2 / count) & 0x1FF;
        const uint32_t reg = REG_ADC_CORR + CHAIN_STRIDE * c;
        // The mask keeps the gain fields in bits 0-11 and the two enable bits at the top, so the
        // gain and DC corrections can share the register.
        wr(kh, reg, (rd(kh, reg) & 0xC0000FFF) | q_dc << 12 | i_dc << 21);
    }
    rmw(kh, REG_ADC_CORR, 0, ADC_DC_ENABLE);
}

uint32_t cal_mode(uint32_t type)
{
    switch (type) {
    case KR7200_CAL_IQ:
        return 0;
    case KR7200_CAL_ADC_GAIN:
        return 1;
    case KR7200_CAL_ADC_DC:
        return 2;
    case KR7200_CAL_ADC_DC_INIT:
        return 3;
    default:
        // Tells kr7200SetupCalibration to leave the mode register alone.
        return 0xFFFFFFFF;
    }
}

uint8_t chain_count(uint8_t mask)
{
    return (uint8_t)((mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1));
}

/* The PA calibrations belong to the kr7250 and the kr7230 from revision 1. */
bool has_pa_cal(const kel_hal* kh)
{
    return kr7200_is_mac(kh, KR7200_MAC_KR7250) || (kr7200_is_mac(kh, KR7200_MAC_KR7230) && kh->kh_mac_rev >= 1);
}

void reset_strong_signal(kel_hal* kh)
{
    // With the state at 0 the next kr7200ChkRSSIUpdateTxPwr that picks a band writes its registers
    // again, even if the band is the same as before.
    if (kh->kh_config.kc_common.kc_rssi_tx_power & 1)
        kh->kh_rssi_tx_power_state = 0;
}

// Runs the offset calibration in the way the chip needs: the kr7250 and the kr7230 from revision 2
// have routines of their own, and the others use the AGC register directly. The range checks rely
// on the numeric order of the MAC version constants.
bool offset_calibration(kel_hal* kh, const kel_channel* chan)
{
    const uint32_t mac = kh->kh_mac_version;
    if (mac == KR7200_MAC_KR7250)
        return kr7230ClCal(kh, chan);
    if (mac == KR7200_MAC_KR7230 && kh->kh_mac_rev >= 2)
        return kr7230ClCalWAR(kh, chan);
    const bool late = mac >= KR7200_MAC_KR7220;
    const bool toggles_982c = late && mac < KR7200_MAC_KR7240;
    if (toggles_982c)
        rmw(kh, REG_982C, 1u << 15, 0);
    if (late)
        rmw(kh, REG_AGC, 0, AGC_CAL_ENABLE);
    // The hardware clears this bit when it has finished, which is what the wait looks for.
    rmw(kh, REG_AGC, 0, AGC_OFFSET_CAL);
    if (!kel_hal_wait(kh, REG_AGC, AGC_OFFSET_CAL, 0, OFFSET_CAL_US)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: offset calibration failed to complete in 1ms; noisy ??\n",
                            "kr7200InitCal");
        return false;
    }
    if (toggles_982c)
        rmw(kh, REG_982C, 0, 1u << 15);
    if (late)
        rmw(kh, REG_AGC, AGC_CAL_ENABLE, 0);
    return true;
}

}  // namespace

// The multi-run records take 64 runs of 128 samples, and the single-run ones one run of 32768, so
// the single-run ones need fewer register reads but a longer wait for the first result.
const kr7200CalRecord kr7200_iq_cal_multi = {KR7200_CAL_IQ, 64, 2, kr7200IQCalCollect, kr7200IQCalibration};
const kr7200CalRecord kr7200_adc_gain_cal_multi = {KR7200_CAL_ADC_GAIN, 64, 2, kr7200AdcGainCalCollect,
                                                   kr7200AdcGainCalibration};
const kr7200CalRecord kr7200_adc_dc_cal_multi = {KR7200_CAL_ADC_DC, 64, 2, kr7200AdcDcCalCollect,
                                                 kr7200AdcDcCalibration};
const kr7200CalRecord kr7200_iq_cal_single = {KR7200_CAL_IQ, 1, 10, kr7200IQCalCollect, kr7200IQCalibration};
const kr7200CalRecord kr7200_adc_gain_cal_single = {KR7200_CAL_ADC_GAIN, 1, 10, kr7200AdcGainCalCollect,
                                                    kr7200AdcGainCalibration};
const kr7200CalRecord kr7200_adc_dc_cal_single = {KR7200_CAL_ADC_DC, 1, 10, kr7200AdcDcCalCollect,
                                                  kr7200AdcDcCalibration};
const kr7200CalRecord kr7200_adc_dc_init_cal = {KR7200_CAL_ADC_DC_INIT, 1, 5, kr7200AdcDcCalCollect,
                                                kr7200AdcDcCalibration};

bool kr7200IsCalSupported(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t type)
{
    // Types are single bits, tested here against the mask of what the chip supports.
    if (!(type & kr7200_from_hal(kh)->kh_supported_cals))
        return false;
    const uint32_t flags = chan->channel_flags;
    switch (type) {
    case KR7200_CAL_ADC_GAIN:
    case KR7200_CAL_ADC_DC:
        // The ADC calibrations are ruled out on 11b channels and on 2 GHz HT20 channels; the I/Q
        // one only on 11b.
        return !is_11b(flags) && !((flags & CHANNEL_2GHZ) && (flags & CHANNEL_HT20));
    case KR7200_CAL_IQ:
        return !is_11b(flags);
    default:
        return false;
    }
}

// Starts one run without touching the totals, so it also serves for the second and later runs.
// Sample count and mode have to be set before the start bit.
void kr7200SetupCalibration(kel_hal* kh, kr7200CalState* cal)
{
    const kr7200CalRecord* rec = cal->cs_record;
    rmw(kh, REG_CAL_CTL, CAL_LOG2_MASK, (rec->cr_log2_samples << 12) & CAL_LOG2_MASK);
    const uint32_t mode = cal_mode(rec->cr_type);
    if (mode != 0xFFFFFFFF)
        wr(kh, REG_CAL_MODE, mode);
    rmw(kh, REG_CAL_CTL, 0, CAL_START);
}

void kr7200StartCalMeasurement(kel_hal* kh, kr7200CalState* cal)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr7200SetupCalibration(kh, cal);
    cal->cs_state = KR7200_CAL_RUNNING;
    // Clearing after the start does no harm, because the totals are software sums that change only
    // when a finished run is collected.
    for (auto& row : kr->kh_cal_total)
        for (uint32_t& v : row)
            v = 0;
    kr->kh_cal_samples = 0;
}

// Advances one calibration by at most one step per call and never waits for the hardware. The
// calls start it, find it busy, collect a run and start the next, and after the last run compute
// the correction and set done.
void kr7200PerCalibration(kel_hal* kh, kel_hal_chan_entry* chan, uint8_t rx_chainmask, kr7200CalState* cal,
                          bool* done)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    *done = false;
    const kr7200CalRecord* rec = cal->cs_record;
    if (cal->cs_state != KR7200_CAL_RUNNING) {
        if (!(chan->cal_valid & rec->cr_type))
            kr7200StartCalMeasurement(kh, cal);
        return;
    }
    // The start bit doubles as the busy flag; while it is set, the next call looks again.
    if (rd(kh, REG_CAL_CTL) & CAL_START)
        return;
    rec->cr_collect(kh);
    kr->kh_cal_samples++;
    if (kr->kh_cal_samples < rec->cr_runs) {
        kr7200SetupCalibration(kh, cal);
        return;
    }
    // Corrections are computed before the type is marked valid on the channel.
    rec->cr_post_process(kh, chain_count(rx_chainmask));
    chan->cal_valid |= rec->cr_type;
    cal->cs_state = KR7200_CAL_DONE;
    *done = true;
}

bool kr7200InitCal(kel_hal* kh, const kel_channel* chan)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry)
        return false;
    if (!offset_calibration(kh, chan))
        return false;

    const uint32_t mac = kh->kh_mac_version;
    if (mac == KR7200_MAC_KR7250)
        kr7250PACal(kh, chan, true);
    else if (mac == KR7200_MAC_KR7230 && kh->kh_mac_rev >= 1)
        kr7230PACal(kh, chan, true);
    if (has_pa_cal(kh) || mac == KR7200_MAC_KR7240)
        reset_strong_signal(kh);

    // The noise floor measurement starts only after the offset and PA calibrations, which use the
    // receiver settings themselves, and its start time is kept.
    rmw(kh, REG_AGC, 0, AGC_NF);
    kr->kh_nf_start_tsf = kr7200GetTsf32(kh);

    kr->kh_cal_list = kr->kh_cal_list_last = kr->kh_cal_list_curr = nullptr;
    if (mac >= KR7200_MAC_40) {
        // Builds a ring in this fixed order from the calibrations that have a record and suit the
        // channel. It is rebuilt at each call, since the channel may have changed.
        kr7200CalState* const order[] = {&kr->kh_cal_adc_gain, &kr->kh_cal_adc_dc, &kr->kh_cal_iq};
        for (kr7200CalState* cal : order) {
            if (!cal->cs_record || !kr7200IsCalSupported(kh, entry, cal->cs_record->cr_type))
                continue;
            cal->cs_state = KR7200_CAL_WAITING;
            if (!kr->kh_cal_list) {
                kr->kh_cal_list = kr->kh_cal_list_last = cal;
                // A lone entry points to itself, so kr7200Calibration can follow cs_next without a
                // null check.
                cal->cs_next = cal;
            } else {
                kr->kh_cal_list_last->cs_next = cal;
                kr->kh_cal_list_last = cal;
                cal->cs_next = kr->kh_cal_list;
            }
        }
        kr->kh_cal_list_curr = kr->kh_cal_list;
        // Only the first is started; the others wait until kr7200Calibration reaches them.
        if (kr->kh_cal_list_curr)
            kr7200StartCalMeasurement(kh, kr->kh_cal_list_curr);
    }
    // Results from before the reset no longer count, so waiting calibrations will be measured
    // afresh.
    entry->cal_valid = 0;
    return true;
}

bool kr7200Calibration(kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool long_cal, bool* is_cal_done,
                       bool, uint32_t* sched_cals)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, chan->channel_flags);
        return false;
    }
    // Stays true when there is nothing to calibrate or the current entry has already finished.
    bool done = true;
    kr7200CalState* cur = kr->kh_cal_list_curr;
    if (cur && (cur->cs_state == KR7200_CAL_WAITING || cur->cs_state == KR7200_CAL_RUNNING)) {
        kr7200PerCalibration(kh, entry, rx_chainmask, cur, &done);
        if (done) {
            // Moves on around the ring. In a ring of gain, DC and I/Q, finishing gain starts DC
            // and reports not done; finishing I/Q comes back to gain, which is done, so the whole
            // round is complete.
            kr->kh_cal_list_curr = cur = cur->cs_next;
            if (cur->cs_state == KR7200_CAL_WAITING) {
                done = false;
                kr7200StartCalMeasurement(kh, cur);
            } else if (sched_cals) {
                *sched_cals = 0;
            }
        }
    }
    if (is_cal_done)
        *is_cal_done = done;
    // Short calibration calls end here; the PA and noise floor work belongs to the long ones.
    if (!long_cal)
        return true;

    const uint32_t mac = kh->kh_mac_version;
    const bool kr7230_pa = mac == KR7200_MAC_KR7230 && kh->kh_mac_rev >= 1 &&
                           !kh->kh_config.kc_common.kc_kr7230_no_pa_recal;
    if (mac == KR7200_MAC_KR7250 || kr7230_pa) {
        // Counts the long calibrations still to be passed over: with 3, the PA calibration runs on
        // the fourth.
        if (kr->kh_pa_cal_skip) {
            kr->kh_pa_cal_skip--;
        } else {
            if (mac == KR7200_MAC_KR7250)
                kr7250PACal(kh, chan, false);
            else
                kr7230PACal(kh, chan, false);
            reset_strong_signal(kh);
        }
    }

    const bool stored = kr7200StoreNewNf(kh, entry, false);
    // The interference mark is moved to the caller's channel rather than copied, so one detection
    // is reported once.
    if (entry->channel_flags & CHANNEL_CW_INT) {
        chan->channel_flags |= CHANNEL_CW_INT;
        entry->channel_flags &= ~CHANNEL_CW_INT;
    }
    // A new measurement starts only after the last one has been stored; otherwise the one started
    // earlier is left alone.
    if (stored) {
        if (kh->kh_curchan)
            kr7200LoadNF(kh, kh->kh_curchan, false);
        kr7200StartNFCal(kh);
    }
    return true;
}

void kr7200ResetCalValid(kel_hal* kh, kel_channel* chan, bool* is_cal_done, uint32_t)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Reported as done unless a calibration is really put back in line below, so the early returns
    // need no further work.
    if (is_cal_done)
        *is_cal_done = true;
    kr7200CalState* cur = kr->kh_cal_list_curr;
    if (kh->kh_mac_version < KR7200_MAC_40 || !cur)
        return;
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry)
        return;
    // Only a finished calibration may be set waiting again; one still running would lose its place
    // in the sequence.
    if (cur->cs_state != KR7200_CAL_DONE) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Calibration state incorrect, %d\n", __func__,
                            cur->cs_state);
        return;
    }
    const uint32_t type = cur->cs_record->cr_type;
    if (!kr7200IsCalSupported(kh, entry, type))
        return;
    // Both marks must change, because kr7200PerCalibration starts a waiting calibration only if
    // its type is not valid on the channel. One entry is renewed per call, and when it finishes
    // the ring moves on to the next.
    entry->cal_valid &= ~type;
    cur->cs_state = KR7200_CAL_WAITING;
    if (is_cal_done)
        *is_cal_done = false;
}
