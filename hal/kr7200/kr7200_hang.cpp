// Hang detection and register dumps of the kr7200 family.
#include "hal/kr7200/kr7200_hang.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

// Decides whether the baseband or the MAC has hung, and prints registers for debugging. Both
// detectors first sample debug registers repeatedly: a value that changes means the hardware is
// still moving, and a frozen one must also match a known signature to count as a hang.
// kr7200GetCapabilityMask must run first, since it stores the kh_hang_mask that enables each
// detector. Matches are tallied in kh_hang_count, entries 0 to 3 for the baseband and 4 to 5 for
// the MAC. The dumps decode the same DMA debug fields that the MAC signatures compare, and the
// counter print keeps its last readings in the HAL state.
constexpr uint32_t REG_CR = 0x0008;
constexpr uint32_t REG_OBS_SELECT = 0x0058;
constexpr uint32_t OBS_DMA = 0x8100;
constexpr uint32_t REG_DMA_DEBUG0 = 0x00E0;   // debug 0-7 at 4-byte steps
constexpr uint32_t REG_PCU_OBS = 0x806C;
constexpr uint32_t REG_PRINT_ALWAYS = 0x80D0;
constexpr uint32_t HANG_READS = 50;           // reads after the first that must all agree

/* Hang-mask bits and the capabilities they come from. */
constexpr uint32_t MASK_BB = 0x7;
constexpr uint32_t MASK_MAC = 0x8;
// The position is the bit number in the hang mask: the first three form MASK_BB and the last is
// MASK_MAC, so reordering the entries would enable the wrong detector.
constexpr uint32_t MASK_CAPS[4] = {54, 52, 68, 69};

// A sample matches when its bits under mask equal value, so value must have no bits outside mask.
// The counter is 1-based and is reduced by one to index kh_hang_count.
struct bb_signature {
    uint32_t value, mask, counter;
};
// At most one entry can match a sample, because the values differ in bits that all four masks
// cover; the order does not matter. For example 0x1E0000FF masked with 0x7E000B00 gives
// 0x1E000000, the first entry.
constexpr bb_signature BB_SIGS[4] = {
    {0x1E000000, 0x7E000B00, 1},
    {0x52000B00, 0x7E000B00, 2},
    {0x18000B00, 0x7E000B00, 3},
    {0x00702400, 0x7E7FFFEF, 4},
};

// The zero fields are not wildcards. The mask constant next to each signature selects the fields
// that are compared, so the two must be changed together.
constexpr kr7200_hang_signature MAC_SIG5 = {6, 1, {0, 0, 0}, 0, 0, 0};
constexpr uint32_t MAC_SIG5_MASK = KR7200_HANG_DCU_CHAIN | KR7200_HANG_DCU_COMPLETE;
constexpr kr7200_hang_signature MAC_SIG6 = {0, 0, {0, 0, 0}, 9, 8, 4};
constexpr uint32_t MAC_SIG6_MASK = KR7200_HANG_QCU_STITCH | KR7200_HANG_QCU_FETCH | KR7200_HANG_QCU_COMPLETE;

/* The cycle counters the counter print compares with its last reading. */
constexpr uint32_t COUNTER_REGS[4] = {0x80EC, 0x80F0, 0x80F4, 0x80F8};
constexpr const char* COUNTER_NAMES[4] = {"KR_TFCNT", "KR_RFCNT", "KR_RCCNT", "KR_CCCNT"};

/* Registers of the full print, bounds inclusive. The key cache
   (0x8800-0x97FF) is left out: no key reaches debug output. */
struct reg_range {
    uint32_t first, last;
};
// Both bounds must be multiples of 4, as the print loop steps by 4 from the first. 0x80D0 falls in
// a gap because kr7200PrintReg prints it on each call.
constexpr reg_range PRINT_RANGES[] = {
    {0x0008, 0x00B8}, {0x0800, 0x0828}, {0x0840, 0x0840}, {0x0880, 0x0880}, {0x08C0, 0x08E8},
    {0x0A00, 0x0A28}, {0x1F00, 0x1F04}, {0x4000, 0x408C}, {0x5000, 0x503C}, {0x7040, 0x7058},
    {0x8000, 0x8098}, {0x80D4, 0x8200}, {0x8240, 0x87FC}, {0x9800, 0x99F0}, {0x9C10, 0x9CFC},
    {0xA200, 0xA26C},
};

uint32_t dma_debug(kel_hal* kh, uint32_t n) { return rd(kh, REG_DMA_DEBUG0 + 4 * n); }
// Extracts width bits starting at shift; f(v, 18, 4) gives bits 18 to 21. The width must stay
// below 32, where the shift of 1u would be undefined.
uint32_t f(uint32_t v, uint32_t shift, uint32_t width) { return (v >> shift) & ((1u << width) - 1); }

void print_reg(kel_hal* kh, uint32_t reg)
{
    kel_hal_debug_print(kh, KH_DBG_PRINT_REG, "0x%04x 0x%08x\n", reg, rd(kh, reg));
}

// Columns 0 to 2 are the control chains and 3 to 5 the extension chains, both in the fresh
// readings and in the history. The history belongs to the current channel, so without one only the
// fresh readings are printed.
void print_nf(kel_hal* kh)
{
    int16_t nf[KH_NF_CHAINS] = {};
    kr7200UploadNoiseFloor(kh, nf);
    kel_hal_print(kh, "Min CCA Out:\n");
    kel_hal_print(kh, "\t\tChain 0\t\tChain 1\t\tChain 2\n");
    kel_hal_print(kh, "Control:\t%8d\t%8d\t%8d\n", nf[0], nf[1], nf[2]);
    kel_hal_print(kh, "Extension:\t%8d\t%8d\t%8d\n\n", nf[3], nf[4], nf[5]);

    const kel_hal_chan_entry* chan = kh->kh_curchan;
    if (!chan)
        return;
    for (uint32_t col = 0; col < KH_NF_CHAINS; col++) {
        kel_hal_print(kh, "%s Chain %d NF History:\n", col < 3 ? "Control " : "Extension ", (int)(col % 3));
        for (uint32_t e = 0; e < KH_NF_HIST_LEN; e++) {
            // Starts at the slot nf_hist_index points to and wraps, so each slot is printed once
            // and element 0 is not necessarily slot 0.
            const uint32_t slot = (chan->nf_history.nf_hist_index + e) % KH_NF_HIST_LEN;
            kel_hal_print(kh, "Element %d: %d\n", (int)e, chan->nf_history.nf_cal_buffer[slot][col]);
        }
        kel_hal_print(kh, "Last Programmed NF: %d\n\n", chan->nf_history.nf_per_chain[col]);
    }
}

// Passes the value twice, so the format needs exactly two conversions, hexadecimal and then
// decimal. The one-bit enables have a single conversion and go to kel_hal_print directly.
void print_field(kel_hal* kh, const char* format, uint32_t v) { kel_hal_print(kh, format, v, v); }

void print_thresholds(kel_hal* kh)
{
    // Each register is read once up front, so fields that share a register come from the same
    // reading.
    const uint32_t r9840 = rd(kh, 0x9840), r9850 = rd(kh, 0x9850), r9858 = rd(kh, 0x9858);
    const uint32_t r985c = rd(kh, 0x985C), r9924 = rd(kh, 0x9924), ra228 = rd(kh, 0xA228);
    print_field(kh, "FIRStep Low = 0x%x (%d)\n", f(r9840, 6, 6));
    print_field(kh, "Total Desired = 0x%x (%d)\n", f(r9850, 20, 8));
    print_field(kh, "ADC Desired = 0x%x (%d)\n", f(r9850, 0, 8));
    print_field(kh, "FIRStep = 0x%x (%d)\n", f(r9858, 12, 6));
    print_field(kh, "Coarse High = 0x%x (%d)\n", f(r985c, 15, 7));
    print_field(kh, "Coarse Low = 0x%x (%d)\n", f(r985c, 7, 8));
    print_field(kh, "Coarse Power Constant = 0x%x (%d)\n", f(r985c, 0, 7));
    kel_hal_print(kh, "Enable Cyclic Power Thresh = %d\n", f(r9924, 0, 1));
    print_field(kh, "Cyclic Power Thresh = 0x%x (%d)\n", f(r9924, 1, 7));
    print_field(kh, "Cyclic Power Thresh 1A= 0x%x (%d)\n", f(r9924, 16, 7));
    kel_hal_print(kh, "Barker RSSI Thresh Enable = %d\n", f(ra228, 9, 1));
    print_field(kh, "Barker RSSI Thresh = 0x%x (%d)\n", f(ra228, 10, 7));
}

}  // namespace

// Sets one bit for each capability that answers KH_CAP_YES: if 54 and 69 do, the mask is 0x9. The
// result is stored in the HAL state even when the caller passes a null mask.
void kr7200GetCapabilityMask(kel_hal* kh, uint32_t* mask)
{
    uint32_t m = 0;
    for (uint32_t b = 0; b < 4; b++)
        if (kr7200GetCapability(kh, MASK_CAPS[b], 0, nullptr) == KH_CAP_YES)
            m |= 1u << b;
    kr7200_from_hal(kh)->kh_hang_mask = m;
    if (mask)
        *mask = m;
}

bool kr7200DetectBbHang(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Any one of the three baseband bits enables the test against all four signatures.
    if (!(kr->kh_hang_mask & MASK_BB))
        return false;
    const uint32_t obs = rd(kh, REG_PCU_OBS);
    // With the first read this makes 51 samples; a single different one ends the test, so a
    // working baseband usually leaves early.
    for (uint32_t i = 0; i < HANG_READS; i++)
        if (rd(kh, REG_PCU_OBS) != obs)
            return false;
    for (const bb_signature& s : BB_SIGS) {
        if ((obs & s.mask) != s.value)
            continue;
        kr->kh_hang_count[s.counter - 1]++;
        kel_hal_debug_print(kh, KH_DBG_DMA, "%s sig1count=%d sig2count=%d sig3count=%d sig4count=%d\n", __func__,
                            (int)kr->kh_hang_count[0], (int)kr->kh_hang_count[1], (int)kr->kh_hang_count[2],
                            (int)kr->kh_hang_count[3]);
        return true;
    }
    // The value was frozen but matches no entry, so it is logged and neither counted nor reported
    // as a hang.
    kel_hal_debug_print(kh, KH_DBG_DMA, "%s Found an unknown BB hang signature! <0x806c>=0x%x\n", __func__, obs);
    return false;
}

// Returns the requested fields that match, not a verdict; a caller that needs a full match must
// compare the result with its mask. The sample is indexed by debug register number, so it must
// hold at least seven words, of which 3 to 6 are read.
uint32_t kr7200CompareHangSignature(kel_hal*, const uint32_t* sample, const kr7200_hang_signature* sig, uint32_t mask)
{
    const uint32_t dbg3 = sample[3], dbg4 = sample[4], dbg5 = sample[5], dbg6 = sample[6];
    uint32_t found = 0;
    // One DCU in the given state is enough to set the bit. The states are 5 bits wide and six fit
    // in a word, so DCU 7 is in bits 5 to 9 of debug 5.
    if (mask & KR7200_HANG_DCU_CHAIN) {
        /* the chain states of DCUs 0-5 in debug 4, 6-9 in debug 5 */
        for (uint32_t i = 0; i < 6; i++)
            if (f(dbg4, 5 * i, 5) == sig->dcu_chain_state)
                found |= KR7200_HANG_DCU_CHAIN;
        for (uint32_t i = 0; i < 4; i++)
            if (f(dbg5, 5 * i, 5) == sig->dcu_chain_state)
                found |= KR7200_HANG_DCU_CHAIN;
    }
    if ((mask & KR7200_HANG_DCU_COMPLETE) && f(dbg6, 0, 2) == sig->dcu_complete_state)
        found |= KR7200_HANG_DCU_COMPLETE;
    // The three QCU fields lie side by side in debug 3: a word of 0x12240000 gives stitch 9, fetch
    // 8 and complete 4, the nonzero values of MAC_SIG6.
    if ((mask & KR7200_HANG_QCU_STITCH) && f(dbg3, 18, 4) == sig->qcu_stitch_state)
        found |= KR7200_HANG_QCU_STITCH;
    if ((mask & KR7200_HANG_QCU_FETCH) && f(dbg3, 22, 4) == sig->qcu_fetch_state)
        found |= KR7200_HANG_QCU_FETCH;
    if ((mask & KR7200_HANG_QCU_COMPLETE) && f(dbg3, 26, 3) == sig->qcu_complete_state)
        found |= KR7200_HANG_QCU_COMPLETE;
    return found;
}

bool kr7200DetectMacHang(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (!(kr->kh_hang_mask & MASK_MAC))
        return false;
    // Words outside 3 to 6 stay zero; the array keeps the register numbers as indices for the
    // comparison.
    uint32_t sample[KR7200_HANG_SAMPLE_WORDS] = {};
    for (uint32_t n = 3; n <= 6; n++)
        sample[n] = dma_debug(kh, n);
    // All four registers must hold still across all the rounds; a change in one of them means the
    // MAC is still making progress.
    for (uint32_t i = 0; i < HANG_READS; i++)
        for (uint32_t n = 3; n <= 6; n++)
            if (dma_debug(kh, n) != sample[n])
                return false;

    // Equality with the whole mask demands that every selected field match. The first signature
    // wins, so a sample matching both raises only entry 4.
    if (kr7200CompareHangSignature(kh, sample, &MAC_SIG5, MAC_SIG5_MASK) == MAC_SIG5_MASK)
        kr->kh_hang_count[4]++;
    else if (kr7200CompareHangSignature(kh, sample, &MAC_SIG6, MAC_SIG6_MASK) == MAC_SIG6_MASK)
        kr->kh_hang_count[5]++;
    else {
        kel_hal_debug_print(kh, KH_DBG_DMA,
                            "%s Found an unknown MAC hang signature DMA Debug3=0x%x DMA Debug4=0x%x DMA Debug5=0x%x "
                            "DMA Debug6=0x%x\n",
                            __func__, sample[3], sample[4], sample[5], sample[6]);
        return false;
    }
    kel_hal_debug_print(kh, KH_DBG_DMA, "%s sig5count=%d sig6count=%d ", __func__, (int)kr->kh_hang_count[4],
                        (int)kr->kh_hang_count[5]);
    return true;
}

void kr7200DmaRegDump(kel_hal* kh)
{
    // Selects the DMA observation source before the debug registers are read; the selection is
    // still in place when the function returns.
    wr(kh, REG_OBS_SELECT, OBS_DMA);
    uint32_t dbg[8];
    kel_hal_print(kh, "Raw DMA Debug values:\n");
    for (uint32_t n = 0; n < 8; n++) {
        dbg[n] = dma_debug(kh, n);
        if (n % 4 == 0)
            kel_hal_print(kh, "\n");
        kel_hal_print(kh, "%d: %08x ", (int)n, dbg[n]);
    }
    kel_hal_print(kh, "\n\n");

    kel_hal_print(kh, "Num QCU: chain_st fsp_ok fsp_st DCU: chain_st\n");
    for (uint32_t q = 0; q < 10; q++) {
        // Each QCU takes 4 bits, eight to a word: the chain state in the low 3 and fsp_ok in the
        // top one. QCU 9 is therefore in bits 4 to 7 of debug 1. The fsp state has its own 3 bits
        // per QCU in debug 2.
        const uint32_t qword = q < 8 ? dbg[0] : dbg[1];
        const uint32_t qshift = 4 * (q < 8 ? q : q - 8);
        const uint32_t dcu = q < 6 ? f(dbg[4], 5 * q, 5) : f(dbg[5], 5 * (q - 6), 5);
        kel_hal_print(kh, "%2d          %2x      %1x     %2x           %2x\n", (int)q, f(qword, qshift, 3),
                      f(qword, qshift + 3, 1), f(dbg[2], 3 * q, 3), dcu);
    }
    // These are the fields the MAC signatures test, so a dump can be checked against them by eye.
    kel_hal_print(kh, "qcu_stitch state:   %2x    qcu_fetch state:        %2x\n", f(dbg[3], 18, 4), f(dbg[3], 22, 4));
    kel_hal_print(kh, "qcu_complete state: %2x    dcu_complete state:     %2x\n", f(dbg[3], 26, 3), f(dbg[6], 0, 2));
    kel_hal_print(kh, "dcu_arb state:      %2x    dcu_fp state:           %2x\n", f(dbg[5], 25, 2), f(dbg[5], 27, 3));
    kel_hal_print(kh, "chan_idle_dur:     %3d    chan_idle_dur_valid:     %1d\n", f(dbg[6], 2, 8), f(dbg[6], 10, 1));
    kel_hal_print(kh, "txfifo_valid_0:      %1d    txfifo_valid_1:          %1d\n", f(dbg[6], 11, 1),
                  f(dbg[6], 12, 1));
    kel_hal_print(kh, "txfifo_dcu_num_0:   %2d    txfifo_dcu_num_1:       %2d\n", f(dbg[6], 13, 4),
                  f(dbg[6], 17, 4));
    kel_hal_print(kh, "pcu observe 0x%x \n", rd(kh, REG_PCU_OBS));
    kel_hal_print(kh, "KR_CR 0x%x \n", rd(kh, REG_CR));
    print_nf(kh);
    print_thresholds(kh);
}

bool kr7200GetDiagState(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                        uint32_t* result_size)
{
    // The common handler goes first, and only a request it declines is tried as a register print.
    // That print goes to the debug output and leaves result and result_size untouched here.
    if (kel_hal_getdiagstate(kh, request, args, args_size, result, result_size))
        return true;
    /* the flags word must be there to be read */
    if (request != KR7200_DIAG_PRINT_REG || !args || args_size < sizeof(uint32_t))
        return false;
    uint32_t flags;
    // Copied bytewise because args carries no promise of alignment for a 32-bit read.
    memcpy(&flags, args, sizeof flags);
    kr7200PrintReg(kh, flags);
    return true;
}

void kr7200PrintReg(kel_hal* kh, uint32_t flags)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    print_reg(kh, REG_PRINT_ALWAYS);
    if (flags & KR7200_PRINT_REG_COUNTERS) {
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t v = rd(kh, COUNTER_REGS[i]);
            // Unsigned subtraction stays right across one wrap of the counter: 0x10 after
            // 0xFFFFFFF0 gives 0x20.
            kel_hal_debug_print(kh, KH_DBG_PRINT_REG, "%s Diff= 0x%x\n", COUNTER_NAMES[i],
                                v - kr->kh_printreg_samples[i]);
            // Saved only when counters are requested, so the difference spans the time since the
            // last counter print, not since the last call.
            kr->kh_printreg_samples[i] = v;
        }
        for (uint32_t n = 0; n < 8; n++)
            kel_hal_debug_print(kh, KH_DBG_PRINT_REG, "DMADBG%d = 0x%x\n", (int)n, dma_debug(kh, n));
    }
    if (flags & KR7200_PRINT_REG_RANGES)
        for (const reg_range& r : PRINT_RANGES)
            for (uint32_t reg = r.first; reg <= r.last; reg += 4)
                print_reg(kh, reg);
}
