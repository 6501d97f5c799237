// kr7100 periodic calibration: the baseband's IQ-mismatch measurement, the
// noise floor read into the channel's history and loaded back filtered, and
// the RF-gain probe requested for the next pass.
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_reset.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

// Runs calibrations that outlast a single call: each pass of kr7100PerCalibration collects what
// the hardware measured since the previous one and starts the next measurement. IQ progress is
// kept in kh_iqCalState (1 while a measurement runs, 2 once a correction is applied), and
// noise-floor readings go through the history in the channel entry. Bit AGC_NF is both the start
// command and the busy flag, for measuring the noise floor as well as for loading it, so the old
// reading has to be fetched before the bit is set again.
constexpr uint32_t REG_PHY_AGC = 0x9860;
constexpr uint32_t REG_PHY_NF = 0x9864;
constexpr uint32_t REG_PHY_TIMING5 = 0x9920;
constexpr uint32_t REG_IQ_POWER_I = 0x9C10;
constexpr uint32_t REG_IQ_POWER_Q = 0x9C14;
constexpr uint32_t REG_IQ_CORR = 0x9C18;

constexpr uint32_t AGC_NF = 1u << 1;
constexpr uint32_t AGC_ENABLE_NF = 1u << 15;
constexpr uint32_t AGC_NO_UPDATE_NF = 1u << 17;
constexpr uint32_t IQ_START = 1u << 16;
constexpr uint32_t IQ_ENABLE = 1u << 11;

constexpr int16_t NF_LOW = -140;
constexpr int16_t NF_HIGH = -62;
constexpr int8_t NF_INVALID_RUN = 5;

void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

bool is_11b(uint32_t flags) { return (flags & 0x701F0) == CHANNEL_B; }

void start_iq(kel_hal* kh)
{
    // The start bit goes out in a second write, after bits 12 to 15 are set. State 1 makes later
    // passes poll that bit until it reads 0.
    rmw(kh, REG_PHY_TIMING5, 0, 0xFu << 12);
    rmw(kh, REG_PHY_TIMING5, 0, IQ_START);
    kr7100_from_hal(kh)->kh_iqCalState = 1;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The finished measurement into the correction, when plausible. */
void finish_iq(kel_hal* kh, kel_hal_chan_entry* e)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    uint32_t power_i = 0, power_q = 0, corr = 0;
    // A zero power means there is no usable result yet, so the measurement is started again and
    // reread, at most ten times.
    for (int i = 0; i < 10; i++) {
        power_i = KH_REG_READ(kh, REG_IQ_POWER_I);
        power_q = KH_REG_READ(kh, REG_IQ_POWER_Q);
        corr = KH_REG_READ(kh, REG_IQ_CORR);
        if (power_i && power_q)
            break;
        rmw(kh, REG_PHY_TIMING5, 0, IQ_START);
    }
    // Each power is halved before the addition so that the sum cannot overflow 32 bits. With both
    // powers at 131072, denom_i and denom_q are 1024.
    const uint32_t denom_i = (power_i / 2 + power_q / 2) / 128;
    const uint32_t denom_q = power_q / 128;
    // This keeps the divisions below from dividing by zero. Such a result is dropped: no register
    // or entry changes, and the state stays at the 0 the caller has set.
    if (denom_i == 0 || denom_q < 2)
        return;
    const int32_t i_coff = clamp((int32_t)(int8_t)(uint8_t)(0u - corr) / (int32_t)denom_i, -32, 31);
    // Equal powers give 128 and so a correction of 0; power_i 140800 against power_q 131072 gives
    // 137 - 128 = 9. The clamp keeps the result within the five signed bits of the register field.
    const int32_t q_coff = clamp((int32_t)(power_i / denom_q) - 128, -16, 15);
    // Both coefficients and the enable bit change in one write, so the baseband does not see a new
    // value paired with an old one.
    rmw(kh, REG_PHY_TIMING5, 0x7FF, ((uint32_t)i_coff & 0x3F) << 5 | ((uint32_t)q_coff & 0x1F) | IQ_ENABLE);
    k->kh_iqCalState = 2;
    e->iq_cal_valid = 1;
    e->i_coff = (int8_t)i_coff;
    e->q_coff = (int8_t)q_coff;
}

}  // namespace

// The unnamed parameters are ignored, and both output pointers may be null. False is returned only
// for a channel without an entry, before the hardware is touched; a noise-floor timeout still
// returns true.
bool kr7100PerCalibration(kel_hal* kh, kel_channel* chan, uint8_t, bool, bool* is_cal_done, bool,
                          uint32_t* sched_cals)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (is_cal_done)
        *is_cal_done = false;
    kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan->channel, chan->channel_flags);
        return false;
    }
    kel_hal_chan_entry work = *entry;
    kel_channel copy = *chan;
    const uint32_t mac = kh->kh_mac_version;
    // On these MACs a CCK channel is treated as OFDM for the whole pass, which changes what the
    // threshold lookup and the gain-probe test see. The swap is made on copies and undone before
    // they are written back.
    const bool cck_as_ofdm = (mac == 14 || mac == 15) && (work.channel_flags & CHANNEL_CCK);
    if (cck_as_ofdm) {
        work.channel_flags = (work.channel_flags & ~CHANNEL_CCK) | CHANNEL_OFDM;
        copy.channel_flags = (copy.channel_flags & ~CHANNEL_CCK) | CHANNEL_OFDM;
    }
    auto done = [is_cal_done, sched_cals]() {
        if (is_cal_done)
            *is_cal_done = true;
        if (sched_cals)
            *sched_cals = 0;
    };

    // No measurement is running in either state, so the caller is told that it need not wait.
    if (k->kh_iqCalState == 0 || k->kh_iqCalState == 2)
        done();
    if (k->kh_iqCalState == 1 && !(KH_REG_READ(kh, REG_PHY_TIMING5) & IQ_START)) {
        // The state drops to 0 first because finish_iq raises it to 2 only for a plausible result.
        // This function starts a measurement only from state 2, so a rejected one is not repeated
        // from here.
        k->kh_iqCalState = 0;
        done();
        finish_iq(kh, &work);
    } else if (!is_11b(work.channel_flags) && k->kh_iqCalState == 2 && !work.iq_cal_valid) {
        start_iq(kh);
    }

    (void)kr7100GetNf(kh, &work);
    if (kh->kh_curchan)
        kr7100LoadNF(kh, kh->kh_curchan);
    // kr7100LoadNF returns early on a timeout and is skipped without a current channel, so the
    // next measurement is requested here in either case.
    rmw(kh, REG_PHY_AGC, 0, AGC_NF);

    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    const bool probe_chan = (work.channel_flags & CHANNEL_5GHZ) ||
                            ((work.channel_flags & CHANNEL_OFDM) && major >= 3 && major <= 6);
    if (probe_chan && mac != 7 && mac != 9 && mac != 10 && mac != 11 && mac != 15)
        kr7100RequestGainProbe(kh);

    if (cck_as_ofdm) {
        work.channel_flags = (work.channel_flags & ~CHANNEL_OFDM) | CHANNEL_CCK;
        copy.channel_flags = (copy.channel_flags & ~CHANNEL_OFDM) | CHANNEL_CCK;
    }
    *entry = work;
    *chan = copy;
    return true;
}

int16_t kr7100GetNoiseFloor(kel_hal* kh)
{
    // The reading is nine-bit two's complement in bits 19 to 27: 0x1A0 is 416 - 512 = -96.
    const uint32_t v = (KH_REG_READ(kh, REG_PHY_NF) >> 19) & 0x1FF;
    return (int16_t)((v & 0x100) ? (int32_t)v - 0x200 : (int32_t)v);
}

// The threshold is written only when the result is true, so a caller must not use it after false.
bool getNoiseFloorThresh(kel_hal* kh, const kel_hal_chan_entry* entry, int16_t* threshold)
{
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    switch (entry->channel_flags & 0x701E0) {
    case CHANNEL_A: *threshold = kr7100Ee::noiseFloorThresh(ee, 0); return true;
    case CHANNEL_B: *threshold = kr7100Ee::noiseFloorThresh(ee, 1); return true;
    case CHANNEL_G: *threshold = kr7100Ee::noiseFloorThresh(ee, 2); return true;
    default:
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel flags 0x%x\n", __func__,
                            entry->channel_flags);
        return false;
    }
}

// A reading of 0 stands for "nothing usable" and still enters the history. It lies outside the
// plausible range, so it restarts a pending run of valid readings; otherwise it is one sample in
// the median.
int16_t kr7100GetNf(kel_hal* kh, kel_hal_chan_entry* entry)
{
    int16_t reading = 0;
    if (KH_REG_READ(kh, REG_PHY_AGC) & AGC_NF) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: NF did not complete in calibration window\n", __func__);
    } else {
        reading = kr7100GetNoiseFloor(kh);
        int16_t threshold;
        if (!getNoiseFloorThresh(kh, entry, &threshold)) {
            reading = 0;
        } else if (reading > threshold) {
            kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: noise floor failed detected; detected %u, threshold %u\n",
                                __func__, (uint32_t)(int32_t)reading, (uint32_t)(int32_t)threshold);
            // A floor above the threshold is taken as interference and not as noise. The flag is
            // only ever set here; the reading itself is discarded.
            entry->channel_flags |= CHANNEL_CW_INT;
            reading = 0;
        }
    }
    kr7100NfHistoryUpdate(entry, reading);
    entry->raw_noise_floor = entry->nf_history.nf_per_chain[0];
    return entry->raw_noise_floor;
}

int16_t kr7100NfHistoryMedian(const kel_hal_chan_entry* h)
{
    // The sort works on a copy because the history is a ring whose order tells which sample is
    // overwritten next. Taking the middle value keeps a single outlier from setting the result.
    int16_t v[KH_NF_HIST_LEN];
    for (uint32_t i = 0; i < KH_NF_HIST_LEN; i++)
        v[i] = h->nf_history.nf_cal_buffer[i][0];
    for (uint32_t i = 1; i < KH_NF_HIST_LEN; i++)
        for (uint32_t j = i; j > 0 && v[j - 1] > v[j]; j--) {
            const int16_t t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return v[KH_NF_HIST_LEN / 2];
}

void kr7100NfHistoryUpdate(kel_hal_chan_entry* h, int16_t reading)
{
    // An index outside the ring restarts at 0, which keeps the write inside the buffer.
    const uint32_t ix = h->nf_history.nf_hist_index < KH_NF_HIST_LEN ? h->nf_history.nf_hist_index : 0;
    h->nf_history.nf_cal_buffer[ix][0] = reading;
    h->nf_history.nf_hist_index = (uint8_t)((ix + 1) % KH_NF_HIST_LEN);
    // While nf_invalid_count is positive the median is not used: a plausible reading is taken as
    // it is and lowers the count, and any other puts it back to five and leaves the filtered value
    // alone. From five, readings of -95 count down to 0 and the sixth uses the median.
    if (h->nf_history.nf_invalid_count <= 0) {
        h->nf_history.nf_per_chain[0] = kr7100NfHistoryMedian(h);
    } else if (reading >= NF_LOW && reading <= NF_HIGH) {
        h->nf_history.nf_invalid_count--;
        h->nf_history.nf_per_chain[0] = reading;
    } else {
        h->nf_history.nf_invalid_count = NF_INVALID_RUN;
    }
}

void kr7100LoadNF(kel_hal* kh, const kel_hal_chan_entry* entry)
{
    // The register takes twice the value in nine bits: -95 becomes -190, written as 0x142.
    rmw(kh, REG_PHY_NF, 0x1FF, ((uint32_t)(entry->nf_history.nf_per_chain[0] * 2)) & 0x1FF);
    // Both bits are cleared for the load and set again only after the hardware has dropped AGC_NF.
    rmw(kh, REG_PHY_AGC, AGC_ENABLE_NF | AGC_NO_UPDATE_NF, 0);
    rmw(kh, REG_PHY_AGC, 0, AGC_NF);
    bool loaded = false;
    for (int i = 0; i < 1000; i++) {
        if (!(KH_REG_READ(kh, REG_PHY_AGC) & AGC_NF)) {
            loaded = true;
            break;
        }
        OS_DELAY(10);
    }
    if (!loaded) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL,
                            "%s: *** TIMEOUT while waiting for nf to load: KR_PHY_AGC_CONTROL=0x%x ***\n", __func__,
                            KH_REG_READ(kh, REG_PHY_AGC));
        return;
    }
    // 0x19C is -100 in nine bits, that is -50 in the doubled form used above. It replaces the
    // loaded value before the next measurement, which the last write starts.
    rmw(kh, REG_PHY_NF, 0x1FF, 0x19C);
    rmw(kh, REG_PHY_AGC, 0, AGC_ENABLE_NF);
    rmw(kh, REG_PHY_AGC, 0, AGC_NO_UPDATE_NF);
    rmw(kh, REG_PHY_AGC, 0, AGC_NF);
}
