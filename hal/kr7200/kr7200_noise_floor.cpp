// Noise floor of the kr7200 family: the measurement started after every
// reset and periodic read, the per-channel history (shared with the kr7300:
// the same five-deep medians and clamp), the load of the clamped medians,
// and the readouts of the device layer.
#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_periph.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7300/kr7300_cal.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_AGC = 0x9860;
constexpr uint32_t AGC_NF = 1u << 1;
constexpr uint32_t AGC_NF_OPT_A = 1u << 15;
constexpr uint32_t AGC_NF_OPT_B = 1u << 17;
constexpr uint32_t REG_PHY_ACTIVE = 0x981C;
constexpr uint32_t REG_RX_CHAINMASK = 0x99A4;
/* control chains 0-2, extension chains 0-2 */
constexpr uint32_t NF_REGS[KH_NF_CHAINS] = {0x9864, 0xA864, 0xB864, 0x99BC, 0xA9BC, 0xB9BC};
constexpr uint32_t NF_LOAD_POLLS = 1000;
constexpr uint32_t NF_LOAD_POLL_US = 10;
constexpr uint32_t NF_LOADED_VALUE = 0x19C;
constexpr uint32_t NF_INTERFERED_US = 90000000;
constexpr uint32_t NF_STALE_US = 180000000;
constexpr uint32_t NF_DEPTH = KH_NF_HIST_LEN;

// The field is two's complement in nine bits, so bit 8 is the sign: 0x19C is 412, and 412 - 512
// gives -100. The bits above the field are dropped first, so callers just shift the register down.
int16_t nine_bit(uint32_t v)
{
    v &= 0x1FF;
    return (int16_t)((v & 0x100) ? (int32_t)v - 512 : (int32_t)v);
}

bool late(const kel_hal* kh) { return kh->kh_mac_version >= KR7200_MAC_KR7220; }
// The readings moved with the KR7220: the control field starts at bit 20 instead of 19, the
// extension field at bit 16 instead of 23. Both stay clear of bits 0-8 of the same registers,
// where kr7200LoadNF writes its values.
uint32_t ctl_shift(const kel_hal* kh) { return late(kh) ? 20 : 19; }
uint32_t ext_shift(const kel_hal* kh) { return late(kh) ? 16 : 23; }

const kel_nf_limits* limits(kel_hal* kh)
{
    const kel_hal_11n_shared* s = kr7200_shared(kh);
    // As long as no band's limits have been selected, the 2.4 GHz set stands in, so callers get a
    // usable pointer either way.
    return s->kh_nf_limits ? s->kh_nf_limits : &s->kh_nf_limits_2g;
}

int32_t interference_level(kel_hal* kh)
{
    return limits(kh)->nominal + kr7200_shared(kh)->kh_nf_interference_delta;
}

bool single_chain(const kel_hal* kh)
{
    return kr7200_is_mac(kh, KR7200_MAC_KR7230) || kr7200_is_mac(kh, KR7200_MAC_KR7250);
}

bool two_chains_at_most(const kel_hal* kh)
{
    return single_chain(kh) || kr7200_is_mac(kh, KR7200_MAC_KR7220) || kr7200_is_mac(kh, KR7200_MAC_KR7240);
}

/* Chains whose registers a load writes. */
uint32_t load_chains(kel_hal* kh)
{
    const uint32_t mask = kr7200GetRxChainMask(kh);
    if (single_chain(kh))
        return 1;
    // Either of the upper mask bits counts as a second chain on these two, so mask 5 gives 2 here
    // but 3 on a three-chain chip.
    if (kr7200_is_mac(kh, KR7200_MAC_KR7220) || kr7200_is_mac(kh, KR7200_MAC_KR7240))
        return (mask & 6) ? 2 : 1;
    // The answer is a count from chain 0 up, not a mask: with mask 5 the registers of chain 1 are
    // loaded as well.
    if (mask & 4)
        return 3;
    return (mask & 2) ? 2 : 1;
}

bool nf_load_done(kel_hal* kh)
{
    // The chip drops AGC_NF itself when it has finished. The wait is bounded at 1000 polls of 10
    // us, about 10 ms, after which the caller has to deal with a load that is still pending.
    for (uint32_t i = 0; i < NF_LOAD_POLLS; i++) {
        if (!(rd(kh, REG_AGC) & AGC_NF))
            return true;
        OS_DELAY(NF_LOAD_POLL_US);
    }
    return false;
}

}  // namespace

uint32_t kr7200GetRxChainMask(kel_hal* kh) { return rd(kh, REG_RX_CHAINMASK) & 7; }

void kr7200StartNFCal(kel_hal* kh)
{
    if (rd(kh, REG_AGC) & AGC_NF) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: previous noise floor measurement not finished\n", __func__);
        rmw(kh, REG_AGC, AGC_NF, 0);
        return;
    }
    // Both option bits are set for a measurement and cleared for a load in kr7200LoadNF; they are
    // what tells the two uses of AGC_NF apart, so they have to be in place before the start bit.
    rmw(kh, REG_AGC, 0, AGC_NF_OPT_A);
    rmw(kh, REG_AGC, 0, AGC_NF_OPT_B);
    rmw(kh, REG_AGC, 0, AGC_NF);
    // kr7200StoreNewNf measures the age of a running measurement from this stamp.
    kr7200_from_hal(kh)->kh_nf_start_tsf = kr7200GetTsf32(kh);
}

// Entries of chains the chip does not have are not written, so the caller must clear the array
// first. Call it with AGC_NF clear; while a measurement runs the fields hold no reading.
void kr7200UploadNoiseFloor(kel_hal* kh, int16_t* nf)
{
    const uint32_t cs = ctl_shift(kh), es = ext_shift(kh);
    nf[0] = nine_bit(rd(kh, NF_REGS[0]) >> cs);
    if (!single_chain(kh))
        nf[1] = nine_bit(rd(kh, NF_REGS[1]) >> cs);
    // The fixed shifts 19 and 23 here and below are those ctl_shift and ext_shift give for chips
    // before the KR7220.
    if (!two_chains_at_most(kh))
        nf[2] = nine_bit(rd(kh, NF_REGS[2]) >> 19);
    nf[3] = nine_bit(rd(kh, NF_REGS[3]) >> es);
    if (!single_chain(kh))
        nf[4] = nine_bit(rd(kh, NF_REGS[4]) >> es);
    if (!two_chains_at_most(kh))
        nf[5] = nine_bit(rd(kh, NF_REGS[5]) >> 23);
}

// The kr7200 keeps its history as the kr7300 does: the shared code.
int16_t kr7200UpdateNFHistBuff(kel_hal* kh, kel_hal_chan_entry* chan, const int16_t* nf, uint32_t depth)
{
    return kr7300_update_nf_hist_buff(kh, chan, nf, depth);
}

int16_t kr7200NFMedian(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t index, uint32_t depth)
{
    return kr7300_nf_hist_median(kh, chan, index, depth);
}

// Returns true when a finished measurement went into the history, false while one is still
// running. In the second case the history stays as it was and only the age of the measurement is
// judged.
bool kr7200StoreNewNf(kel_hal* kh, kel_hal_chan_entry* chan, bool)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (rd(kh, REG_AGC) & AGC_NF) {
        const uint32_t now = kr7200GetTsf32(kh);
        // Unsigned subtraction stays right when the 32-bit TSF wraps: start 0xFFFFFFF0 and now
        // 0x10 give 0x20 us.
        const uint32_t elapsed = now - kr->kh_nf_start_tsf;
        // A measurement pending for more than 90 s marks the channel as interfered. Past 180 s the
        // stamp is taken to be too old to mean anything, and the count starts again from now
        // without touching the flag.
        if (elapsed > NF_STALE_US)
            kr->kh_nf_start_tsf = now;
        else if (elapsed > NF_INTERFERED_US)
            chan->channel_flags |= CHANNEL_CW_INT;
        return false;
    }
    // Zeroed because kr7200UploadNoiseFloor skips the chains this chip lacks.
    int16_t nf[KH_NF_CHAINS] = {};
    kr7200UploadNoiseFloor(kh, nf);
    const int16_t before = kr7200UpdateNFHistBuff(kh, chan, nf, NF_DEPTH);
    // Read after the history update, so that it sees the chain 0 value that belongs to the new
    // reading.
    chan->raw_noise_floor = chan->nf_history.nf_per_chain[0];
    chan->channel_flags &= ~CHANNEL_CW_INT;
    // For these two device IDs a finished reading does not raise the interference flag; a
    // measurement that hangs can still raise it above.
    if (kh->kh_devid == 0xFF1C || kh->kh_devid == 0xFF1D)
        return true;
    // The level is the band's nominal floor plus a margin. With a nominal of -118 and a delta of
    // 10 it is -108, so a floor of -100 sets the flag and one of -110 leaves it cleared.
    if (interference_level(kh) < before) {
        kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: noise floor %d above the interference level\n", __func__, before);
        chan->channel_flags |= CHANNEL_CW_INT;
    }
    return true;
}

// Puts the per-channel medians into the chip: write the fields, request the load, wait for its
// end, then overwrite the fields. Needs the medians in chan->nf_history to be up to date.
void kr7200LoadNF(kel_hal* kh, const kel_hal_chan_entry* chan, bool)
{
    const uint32_t chains = load_chains(kh);
    // Index i and i + 3 are the control and extension register of the same chain, so with two
    // chains the entries 0, 1, 3 and 4 are written. The field counts in halves: -100 is stored as
    // -200, which is 0x138 in nine bits.
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (i % 3 < chains)
            rmw(kh, NF_REGS[i], 0x1FF, ((uint32_t)(chan->nf_history.nf_per_chain[i] * 2)) & 0x1FF);
    rmw(kh, REG_AGC, AGC_NF_OPT_A | AGC_NF_OPT_B, 0);
    rmw(kh, REG_AGC, 0, AGC_NF);
    if (!nf_load_done(kh)) {
        if (!kr7200_is_mac(kh, KR7200_MAC_KR7230)) {
            kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: noise floor load did not end\n", __func__);
            return;
        }
        /* The kr7230 gets one more try with the baseband restarted. */
        rmw(kh, REG_AGC, AGC_NF, 0);
        // The request is withdrawn before the baseband goes off and made again once it is back on;
        // the medians written above are still the ones to be loaded.
        wr(kh, REG_PHY_ACTIVE, 0);
        OS_DELAY(10);
        wr(kh, REG_PHY_ACTIVE, 1);
        rmw(kh, REG_AGC, 0, AGC_NF);
        if (!nf_load_done(kh)) {
            kel_hal_debug_print(kh, KH_DBG_NF_CAL, "%s: noise floor load did not end after the restart\n", __func__);
            return;
        }
    }
    // Reached after a completed load. On a timeout the function has returned earlier, so the
    // medians are not overwritten while the chip may still be taking them.
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (i % 3 < chains)
            rmw(kh, NF_REGS[i], 0x1FF, NF_LOADED_VALUE);
}

void kr7200GetChainNoiseFloor(kel_hal* kh, int16_t* nf, const kel_channel* chan)
{
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        nf[i] = 0;
    const kel_hal_chan_entry* entry = kel_hal_checkchannel(kh, chan);
    if (!entry)
        return;
    // nf_hist_index names the slot to be filled next, so the newest reading lies one before it:
    // index 3 means slot 2, and index 0 wraps to the last slot.
    const uint32_t slot = entry->nf_history.nf_hist_index ? entry->nf_history.nf_hist_index - 1u : NF_DEPTH - 1;
    if (slot >= NF_DEPTH)
        return;
    const uint32_t mask = kr7200GetRxChainMask(kh);
    // One mask bit covers both the control and the extension entry of a chain. Chains that are
    // switched off keep the 0 set at the top.
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++)
        if (mask & (1u << (i % 3)))
            nf[i] = entry->nf_history.nf_cal_buffer[slot][i];
}

bool kr7200InterferenceIsPresent(kel_hal* kh)
{
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return false;
    // Looks at chain 0's control readings, and a single high one anywhere in the history is
    // enough. This keeps reporting interference until that reading has been pushed out, unlike the
    // flag of kr7200StoreNewNf, which follows the latest update.
    for (uint32_t s = 0; s < NF_DEPTH; s++)
        if (cur->nf_history.nf_cal_buffer[s][0] > interference_level(kh))
            return true;
    return false;
}

int16_t kr7200GetMinCCAPwr(kel_hal* kh)
{
    // With no reading available the answer is deliberately high, 30 above the interference level,
    // and so cannot be mistaken for a quiet channel.
    if (rd(kh, REG_AGC) & AGC_NF)
        return (int16_t)(interference_level(kh) + 30);
    return nine_bit(rd(kh, NF_REGS[0]) >> ctl_shift(kh));
}

/* While a measurement runs the fields hold no reading: the band's nominal value. */
int16_t kr7200GetCtlChanNF(kel_hal* kh)
{
    if (rd(kh, REG_AGC) & AGC_NF)
        return limits(kh)->nominal;
    return nine_bit(rd(kh, NF_REGS[0]) >> ctl_shift(kh));
}

int16_t kr7200GetExtChanNF(kel_hal* kh)
{
    if (rd(kh, REG_AGC) & AGC_NF)
        return limits(kh)->nominal;
    // Entry 3 is the extension register of chain 0.
    return nine_bit(rd(kh, NF_REGS[3]) >> ext_shift(kh));
}
