// Noise-floor calibration: the measure-then-load cycle of the baseband's
// reference noise floor, the per-channel history of five measurements with
// its clamped medians, and the CW-interference test.
#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

// Measures the noise floor, keeps its history per channel and loads the resulting medians back
// into the baseband. A cycle runs from kr7300_start_nf_cal to kr7300_store_new_nf, which reads the
// result once the hardware is done, and then to kr7300_load_nf. They share the KR_AGC_NF bit,
// which stays set while a measurement or load is pending, and the start time kept in the hardware
// state. Values 0 to 2 and 3 to 5 are two groups for the same three chains, so index % 3 gives the
// chain.
constexpr uint32_t NF_REGS[KH_NF_CHAINS] = {0x9E1C, 0xAE1C, 0xBE1C, 0x9830, 0xA830, 0xB830};
// At 10 us per poll a load gets about 1 ms.
constexpr uint32_t NF_LOAD_POLLS = 100;
constexpr uint32_t NF_STALE_US = 180000000;
constexpr uint32_t NF_WINDOW_US = 90000000;

/* The limits sit in the record both 802.11n families share, so the clamp
   serves a kr7200 handle as well. */
const kel_nf_limits* limits(kel_hal* kh)
{
    const kel_hal_11n_shared* s = kr7200_shared(kh);
    // Falls back to the 2.4 GHz limits while no limits have been selected.
    return s->kh_nf_limits ? s->kh_nf_limits : &s->kh_nf_limits_2g;
}

int16_t cw_threshold(kel_hal* kh)
{
    return (int16_t)(limits(kh)->nominal + kr7200_shared(kh)->kh_nf_interference_delta);
}

/* A 9-bit two's-complement field. */
int16_t nine_bit(uint32_t v)
{
    // Masking drops the neighbouring bits, so callers just shift. 0x1A0 is 416 with the sign bit
    // set, giving 416 - 512 = -96.
    v &= 0x1FF;
    return (int16_t)((v & 0x100) ? (int32_t)v - 512 : (int32_t)v);
}

}  // namespace

// index is not checked and has to be below KH_NF_CHAINS.
uint32_t kr7300_nf_reg(uint32_t index) { return NF_REGS[index]; }

bool kr7300_nf_chain_used(const kel_hal* kh, uint32_t index)
{
    // Indexes 1 and 4 both mean chain 1, so the two groups are kept or skipped together.
    const uint32_t chain = index % 3;
    if ((kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) || kr7300_is_mac(kh, KR7300_MAC_240) ||
        kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        return chain == 0;
    if (kr7300_is_mac(kh, KR7300_MAC_300) || kr7300_is_mac(kh, KR7300_MAC_MORVATH))
        return chain <= 1;
    return true;
}

void kr7300_start_nf_cal(kel_hal* kh)
{
    // A pending operation is not restarted and its start time stays, so kr7300_store_new_nf keeps
    // counting its age from the real start.
    if (rd(kh, KR_PHY_AGC_CONTROL) & KR_AGC_NF) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                            "%s: WARNING: previous operation is not finished!!! SKIP START NF CAL THIS TIME !!! "
                            "***\n",
                            __func__);
        return;
    }
    rmw(kh, KR_PHY_AGC_CONTROL, 0, KR_AGC_NF_MEASURE_A);
    rmw(kh, KR_PHY_AGC_CONTROL, 0, KR_AGC_NF_MEASURE_B);
    // Set last because this bit starts the operation; the two bits before it select measuring
    // instead of loading.
    rmw(kh, KR_PHY_AGC_CONTROL, 0, KR_AGC_NF);
    kr7300_from_hal(kh)->kh_nf_start_tsf = kr7300_get_tsf32(kh);
}

// Entries of unused chains are not written, so the caller has to preset the array.
void kr7300_upload_noise_floor(kel_hal* kh, bool, int16_t* nf)
{
    for (uint32_t c = 0; c < 3; c++) {
        if (!kr7300_nf_chain_used(kh, c))
            continue;
        nf[c] = nine_bit(rd(kh, NF_REGS[c]) >> 20);
        nf[3 + c] = nine_bit(rd(kh, NF_REGS[3 + c]) >> 16);
    }
}

// Sorts a copy in descending order, so the history keeps its order in time. The values -100, -95,
// -90, -110, -98 give -98. For an even length the higher of the two middle values is returned, and
// for length 0 the result is 0.
int16_t kr7300_nf_hist_median(kel_hal* kh, const kel_hal_chan_entry* entry, uint32_t index, uint32_t length)
{
    int16_t sorted[KH_NF_HIST_LEN];
    if (length > KH_NF_HIST_LEN)
        length = KH_NF_HIST_LEN;
    if (length == 0)
        return 0;
    for (uint32_t i = 0; i < length; i++) {
        sorted[i] = entry->nf_history.nf_cal_buffer[i][index];
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "nf_cal_buffer[%d][%d] = %d\n", i, index, sorted[i]);
    }
    for (uint32_t i = 0; i + 1 < length; i++)
        for (uint32_t j = 0; j + 1 < length - i; j++)
            if (sorted[j] < sorted[j + 1]) {
                const int16_t t = sorted[j];
                sorted[j] = sorted[j + 1];
                sorted[j + 1] = t;
            }
    return sorted[(length - 1) / 2];
}

// The two ends are treated differently: a value below min is replaced by nominal, while one above
// max is cut to max. With limits -125 to -95 and nominal -110, -130 becomes -110 and -90 becomes
// -95.
int16_t kr7300_nf_clamp(kel_hal* kh, int16_t value)
{
    const kel_nf_limits* l = limits(kh);
    if (value < l->min)
        return l->nominal;
    if (value > l->max)
        return l->max;
    return value;
}

int16_t kr7300_update_nf_hist_buff(kel_hal* kh, kel_hal_chan_entry* entry, const int16_t* nf, uint32_t length)
{
    if (length > KH_NF_HIST_LEN)
        length = KH_NF_HIST_LEN;
    // Taken before the new values go in and returned to the caller, so the interference test
    // judges the earlier history.
    const int16_t before = kr7300_nf_hist_median(kh, entry, 0, length);
    auto dump = [&](const char* when) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s[%d] %s\n", __func__, __LINE__, when);
        for (uint32_t s = 0; s < length; s++)
            for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
                kel_hal_debug_print(kh, KH_DBG_NF_CAL, "nf_cal_buffer[%d][%d] = %d\n", s, i,
                                    entry->nf_history.nf_cal_buffer[s][i]);
    };
    dump("BEFORE");
    // The index may come from a call with a longer length, so it is brought back into range before
    // it is used.
    if (entry->nf_history.nf_hist_index >= length)
        entry->nf_history.nf_hist_index = 0;
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++) {
        entry->nf_history.nf_cal_buffer[entry->nf_history.nf_hist_index][i] = nf[i];
        // The new value is already in the buffer, so it counts in this median. The history keeps
        // raw values; just the median is clamped.
        entry->nf_history.nf_per_chain[i] = kr7300_nf_clamp(kh, kr7300_nf_hist_median(kh, entry, i, length));
    }
    dump("AFTER");
    // Leaves the index on the next slot to write; kr7300_get_chain_noise_floor relies on this to
    // find the newest one.
    if (++entry->nf_history.nf_hist_index >= length)
        entry->nf_history.nf_hist_index = 0;
    return before;
}

bool kr7300_store_new_nf(kel_hal* kh, kel_hal_chan_entry* entry, bool)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (rd(kh, KR_PHY_AGC_CONTROL) & KR_AGC_NF) {
        const uint32_t now = kr7300_get_tsf32(kh);
        // Unsigned subtraction keeps the age right when the 32-bit timer wraps between start and
        // now.
        const uint32_t d = now - kr->kh_nf_start_tsf;
        // After 100 s the channel is marked as having interference. After 200 s the start time is
        // set to now without marking, so a very old start is not taken as a sign of it.
        if (d > NF_STALE_US) {
            kr->kh_nf_start_tsf = now;
        } else if (d > NF_WINDOW_US) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: NF did not complete in calibration window\n", __func__);
            entry->channel_flags |= CHANNEL_CW_INT;
        }
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s[%d] chan %d\n", __func__, __LINE__, entry->channel);
    int16_t nf[KH_NF_CHAINS] = {};
    kr7300_upload_noise_floor(kh, (entry->channel_flags & CHANNEL_2GHZ) != 0, nf);
    const int16_t m = kr7300_update_nf_hist_buff(kh, entry, nf, KH_NF_HIST_LEN);
    entry->raw_noise_floor = entry->nf_history.nf_per_chain[0];
    entry->channel_flags &= ~CHANNEL_CW_INT;
    // m is the chain 0 median from before this measurement, so a sudden rise does not set the flag
    // in the same call.
    if (m > cw_threshold(kh)) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: NF Cal: CW interferer detected through NF: %d\n", __func__, m);
        entry->channel_flags |= CHANNEL_CW_INT;
    }
    return true;
}

bool kr7300_load_nf(kel_hal* kh, kel_hal_chan_entry* entry, bool)
{
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (kr7300_nf_chain_used(kh, i))
            rmw(kh, NF_REGS[i], 0x1FF, ((uint32_t)(entry->nf_history.nf_per_chain[i] * 2)) & 0x1FF);
    // With both measure bits clear, setting KR_AGC_NF loads the values just written instead of
    // measuring.
    rmw(kh, KR_PHY_AGC_CONTROL, KR_AGC_NF_MEASURE_A, 0);
    rmw(kh, KR_PHY_AGC_CONTROL, KR_AGC_NF_MEASURE_B, 0);
    rmw(kh, KR_PHY_AGC_CONTROL, 0, KR_AGC_NF);

    uint32_t polls = 0;
    while ((rd(kh, KR_PHY_AGC_CONTROL) & KR_AGC_NF) && polls < NF_LOAD_POLLS) {
        OS_DELAY(10);
        polls++;
    }
    // Read again after the loop, so a load that finishes during the last delay still counts as
    // done.
    const uint32_t agc = rd(kh, KR_PHY_AGC_CONTROL);
    if (agc & KR_AGC_NF) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                            "%s: *** TIMEOUT while waiting for nf to load: KR_PHY_AGC_CONTROL=0x%x ***\n", __func__,
                            agc);
        // Without recovery KR_AGC_NF stays set, and kr7300_start_nf_cal will skip until the
        // hardware clears it.
        if (kh->kh_config.kc_common.kc_nf_recovery == 0)
            return false;
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: *** Do RTC Reset ***\n", __func__);
        rmw(kh, KR_PHY_AGC_CONTROL, KR_AGC_NF, 0);
        wr(kh, 0x7040, 0);
        OS_DELAY(1000);
        wr(kh, 0x7040, 1);
        return false;
    }
    // Done after the load has finished, since changing the field earlier could replace the medians
    // before the baseband takes them.
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (kr7300_nf_chain_used(kh, i))
            field(kh, NF_REGS[i], 0, 9, KR7300_NF_LOADED);
    return true;
}

void kr7300_get_chain_noise_floor(kel_hal* kh, int16_t* nf, const kel_channel* chan)
{
    const kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        nf[i] = 0;
    if (!entry)
        return;
    // Steps back from the next slot to the newest one, wrapping from 0 to the last.
    const uint32_t r = entry->nf_history.nf_hist_index == 0 ? KH_NF_HIST_LEN - 1 : entry->nf_history.nf_hist_index - 1u;
    const uint32_t rx = kr7300_from_hal(kh)->kh_rx_chainmask;
    // Repeats the receive mask for the second group: a mask of 3 becomes 0x1B, indexes 0, 1, 3 and
    // 4.
    const uint32_t mask = rx | (rx << 3);
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (mask & (1u << i))
            nf[i] = entry->nf_history.nf_cal_buffer[r][i];
}

int16_t kr7300_get_min_cca_pwr(kel_hal* kh)
{
    // The register holds no finished result while the bit is set, so a value 30 above the
    // interference threshold is returned.
    if (rd(kh, KR_PHY_AGC_CONTROL) & KR_AGC_NF)
        return (int16_t)(cw_threshold(kh) + 30);
    return nine_bit(rd(kh, NF_REGS[0]) >> 20);
}

bool kr7300_interference_is_present(kel_hal* kh)
{
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return false;
    // One chain 0 value above the threshold is enough, unlike kr7300_store_new_nf, which compares
    // the median.
    for (uint32_t s = 0; s < KH_NF_HIST_LEN; s++)
        if (cur->nf_history.nf_cal_buffer[s][0] > cw_threshold(kh))
            return true;
    return false;
}
