/*
 * Prints chip state for debugging and answers diagnostic requests. kr7300_get_diag_state lets the
 * common handler try first, then serves a register print, through kr7300_print_reg, and the
 * channel list. kr7300_dma_reg_dump is a separate entry that decodes the DMA debug words, noise
 * floors and baseband fields. Neither dump is purely passive: the DMA dump writes the observation
 * and test-control registers, and the register print stores counter values in the HAL state so
 * that the next call can show differences.
 */
#include "hal/kr7300/kr7300_dump.h"

#include "hal/kel_hal_capability.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_DMADBG_0 = 0xE0;
constexpr uint32_t KR_OBS_BUS = 0x58;
constexpr uint32_t KR_PCU_OBSERVE = 0x806C;
constexpr uint32_t KR_CR = 0x0008;
constexpr uint32_t KR_TEST_CONTROL = 0xA360;
constexpr uint32_t KR_TEST_SELECT = 0xA364;

// The width must be below 32, since the mask is built by shifting a 32-bit one.
uint32_t field(uint32_t w, uint32_t shift, uint32_t width) { return (w >> shift) & ((1u << width) - 1); }

/* The noise-floor registers' measured values of the chip's chains (control
   then extension); chains the chip lacks print 0. */
void print_min_cca(kel_hal* kh, const char* band)
{
    int16_t nf[KH_NF_CHAINS] = {};
    kr7300_upload_noise_floor(kh, false, nf);   // the band does not change what is read
    kel_hal_print(kh, "%s", band);
    kel_hal_print(kh, "Min CCA Out:\n");
    kel_hal_print(kh, "\t\tChain 0\t\tChain 1\t\tChain 2\n");
    kel_hal_print(kh, "Control:\t%8d\t%8d\t%8d\n", nf[0], nf[1], nf[2]);
    kel_hal_print(kh, "Extension:\t%8d\t%8d\t%8d\n\n", nf[3], nf[4], nf[5]);
}

void print_nf_history(kel_hal* kh, const kel_hal_chan_entry* e)
{
    for (uint32_t i = 0; i < KH_NF_CHAINS; i++) {
        kel_hal_print(kh, "%s Chain %d NF History:\n", i < 3 ? "Control " : "Extension ", static_cast<int>(i % 3));
        for (uint32_t k = 0; k < KH_NF_HIST_LEN; k++) {
            // The walk starts at nf_hist_index and wraps, so element 0 is the entry at that index
            // and not slot 0 of the buffer.
            const uint32_t slot = (e->nf_history.nf_hist_index + k) % KH_NF_HIST_LEN;
            kel_hal_print(kh, "Element %d: %d\n", static_cast<int>(k), e->nf_history.nf_cal_buffer[slot][i]);
        }
        kel_hal_print(kh, "Last Programmed NF: %d\n\n", e->nf_history.nf_per_chain[i]);
    }
}

void print_field(kel_hal* kh, const char* fmt, uint32_t reg, uint32_t shift, uint32_t width)
{
    const uint32_t v = field(rd(kh, reg), shift, width);
    // The value is passed twice, so fmt needs exactly two conversions, here hex and then decimal.
    kel_hal_print(kh, fmt, v, v);
}

// One row of the test-control probe loop. The message must take a string and then a hex value,
// because the loop passes the function name and the field.
struct Probe {
    uint32_t clear, set;     // 0xA360 bits
    uint32_t selector;       // 0xA364
    uint32_t status;         // register whose bits 0-17 are read
    const char* message;
};
const Probe kProbes[] = {
    {1u << 23, 0, 0x1000, 0x9C20, "%s: Test Control Status [0x1000] 0x9c20[17:0] = 0x%x\n"},
    {1u << 23, 0, 0x1400, 0x9C20, "%s: Test Control Status [0x1400] 0x9c20[17:0] = 0x%x\n"},
    {1u << 23, 0, 0x3C00, 0x9C20, "%s: Test Control Status [0x3C00] 0x9c20[17:0] = 0x%x\n"},
    {(1u << 18) | (1u << 24), 0, 0x5005D, 0xA368, "%s: Test Control Status [0x5005D] 0xa368[17:0] = 0x%x\n"},
    {(1u << 18) | (1u << 24), 0, 0x7005D, 0xA368, "%s: Test Control Status [0x7005D] 0xa368[17:0] = 0x%x\n"},
    {1u << 24, 1u << 18, 0x3005D, 0xA368, "%s: Test Control Status [0x3005D] 0xa368[17:0] = 0x%x\n"},
    {1u << 24, 1u << 18, 0x6005D, 0xA368, "%s: Test Control Status [0x6005D] 0xa368[17:0] = 0x%x\n"},
};

// Both ends are included, so {0x0840, 0x0840} prints one register. Addresses in the gaps are not
// read by the range loop.
const kel_hal_reg_range kRanges[] = {
    {0x0008, 0x00B8}, {0x0800, 0x0828}, {0x0840, 0x0840}, {0x0880, 0x0880}, {0x08C0, 0x08E8},
    {0x1F00, 0x1F04}, {0x4000, 0x408C}, {0x5000, 0x503C}, {0x7040, 0x7058}, {0x8000, 0x8098},
    {0x80D4, 0x8200}, {0x8240, 0x97FC}, {0x9800, 0x99F0}, {0x9C10, 0x9CFC}, {0xA200, 0xA26C},
};

}  // namespace

void kr7300_dma_reg_dump(kel_hal* kh)
{
    // The observation bus is set before the debug words are read, and it keeps this value after
    // the dump.
    wr(kh, KR_OBS_BUS, 0x8100);
    kel_hal_print(kh, "Raw DMA Debug values:\n");
    uint32_t d[8];
    for (uint32_t i = 0; i < 8; i++) {
        // Each word is read once and kept, so the decoded states below match the raw values
        // printed here.
        d[i] = rd(kh, KR_DMADBG_0 + 4 * i);
        if (i % 4 == 0)
            kel_hal_print(kh, "\n");
        kel_hal_print(kh, "%d: %08x ", static_cast<int>(i), d[i]);
    }
    kel_hal_print(kh, "\n\n");

    kel_hal_print(kh, "Num QCU: chain_st fsp_ok fsp_st DCU: chain_st\n");
    for (uint32_t i = 0; i < 10; i++) {
        // The fields are packed 8 queues to a word for the QCU state and 6 to a word for the DCU
        // state. Queue 9 takes bits 4-6 and bit 7 of d[1], bits 27-29 of d[2] and, as 9 % 6 = 3,
        // bits 15-19 of d[5].
        const uint32_t qw = i < 8 ? d[0] : d[1];
        const uint32_t qpos = 4 * (i % 8);
        const uint32_t dw = i < 6 ? d[4] : d[5];
        kel_hal_print(kh, "%2d          %2x      %1x     %2x           %2x\n", static_cast<int>(i),
                      field(qw, qpos, 3), field(qw, qpos + 3, 1), field(d[2], 3 * i, 3), field(dw, 5 * (i % 6), 5));
    }
    kel_hal_print(kh, "qcu_stitch state:   %2x    qcu_fetch state:        %2x\n", field(d[3], 18, 4),
                  field(d[3], 22, 4));
    kel_hal_print(kh, "qcu_complete state: %2x    dcu_complete state:     %2x\n", field(d[3], 26, 3),
                  field(d[6], 0, 2));
    kel_hal_print(kh, "dcu_arb state:      %2x    dcu_fp state:           %2x\n", field(d[5], 25, 2),
                  field(d[5], 27, 3));
    kel_hal_print(kh, "chan_idle_dur:     %3d    chan_idle_dur_valid:     %1d\n", field(d[6], 2, 8),
                  field(d[6], 10, 1));
    kel_hal_print(kh, "txfifo_valid_0:      %1d    txfifo_valid_1:          %1d\n", field(d[6], 11, 1),
                  field(d[6], 12, 1));
    kel_hal_print(kh, "txfifo_dcu_num_0:   %2d    txfifo_dcu_num_1:       %2d\n", field(d[6], 13, 4),
                  field(d[6], 17, 4));
    kel_hal_print(kh, "pcu observe 0x%x \n", rd(kh, KR_PCU_OBSERVE));
    kel_hal_print(kh, "KR_CR 0x%x \n", rd(kh, KR_CR));

    print_min_cca(kh, "2G:\n");
    print_min_cca(kh, "5G:\n");
    // The history belongs to a channel entry, so it is skipped while no channel is set.
    if (kh->kh_curchan)
        print_nf_history(kh, kh->kh_curchan);

    print_field(kh, "FIRStep Low = 0x%x (%d)\n", 0x9820, 6, 6);
    print_field(kh, "Total Desired = 0x%x (%d)\n", 0x9E0C, 20, 8);
    print_field(kh, "ADC Desired = 0x%x (%d)\n", 0x9E0C, 0, 8);
    print_field(kh, "FIRStep = 0x%x (%d)\n", 0x9E10, 12, 6);
    print_field(kh, "Coarse High = 0x%x (%d)\n", 0x9E14, 15, 7);
    print_field(kh, "Coarse Low = 0x%x (%d)\n", 0x9E14, 7, 8);
    print_field(kh, "Coarse Power Constant = 0x%x (%d)\n", 0x9E14, 0, 7);
    kel_hal_print(kh, "Enable Cyclic Power Thresh = %d\n", field(rd(kh, 0x9810), 0, 1));
    print_field(kh, "Cyclic Power Thresh = 0x%x (%d)\n", 0x9810, 1, 7);
    print_field(kh, "Cyclic Power Thresh 1A= 0x%x (%d)\n", 0x9810, 16, 7);
    kel_hal_print(kh, "Barker RSSI Thresh Enable = %d\n", field(rd(kh, 0x9FC4), 9, 1));
    print_field(kh, "Barker RSSI Thresh = 0x%x (%d)\n", 0x9FC4, 10, 7);

    /* the test-control register stays as the last probe set it */
    for (const Probe& p : kProbes) {
        // The control bits and the selector are written before the status is read, as they choose
        // what it shows. Clear and set are given per row because the previous row's bits are still
        // in the register.
        rmw(kh, KR_TEST_CONTROL, p.clear, p.set);
        wr(kh, KR_TEST_SELECT, p.selector);
        kel_hal_print(kh, p.message, __func__, field(rd(kh, p.status), 0, 18));
    }
}

void kr7300_print_reg(kel_hal* kh, uint32_t flags)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // This register is printed whatever the flags are; 0x80D0 falls in a gap of kRanges.
    kel_hal_print(kh, "0x%04x 0x%08x\n", 0x80D0u, rd(kh, 0x80D0));
    if (flags & KR7300_PRINT_REG_COUNTERS) {
        static const uint32_t regs[4] = {KR_TFCNT, KR_RFCNT, KR_RCCNT, KR_CCCNT};
        static const char* const msgs[4] = {"KR_TFCNT Diff= 0x%x\n", "KR_RFCNT Diff= 0x%x\n",
                                            "KR_RCCNT Diff= 0x%x\n", "KR_CCCNT Diff= 0x%x\n"};
        uint32_t now[4];
        for (uint32_t i = 0; i < 4; i++) {
            now[i] = rd(kh, regs[i]);
            // Unsigned subtraction stays right across one counter wrap: from 0xFFFFFFF0 to 0x10
            // prints 0x20.
            kel_hal_print(kh, msgs[i], now[i] - kr->kh_print_reg_counters[i]);
        }
        // The values just printed are saved, not fresh reads, so counts arriving in between show
        // up in the next difference.
        for (uint32_t i = 0; i < 4; i++)
            kr->kh_print_reg_counters[i] = now[i];
        for (uint32_t i = 0; i < 8; i++)
            kel_hal_print(kh, "DMADBG%d = 0x%x\n", static_cast<int>(i), rd(kh, KR_DMADBG_0 + 4 * i));
    }
    if (flags & KR7300_PRINT_REG_RANGES) {
        for (const kel_hal_reg_range& r : kRanges)
            for (uint32_t reg = r.first; reg <= r.last; reg += 4)
                kel_hal_print(kh, "0x%04x 0x%08x\n", reg, rd(kh, reg));
    }
}

bool kr7300_get_diag_state(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                           uint32_t* result_size)
{
    // A request the common handler accepts never reaches the cases below.
    if (kel_hal_getdiagstate(kh, request, args, args_size, result, result_size))
        return true;
    switch (request) {
    case KR7300_DIAG_PRINT_REG: {
        /* the flags word must be there: a shorter argument is not read */
        if (!args || args_size < sizeof(uint32_t))
            return false;
        const uint8_t* a = static_cast<const uint8_t*>(args);
        // The flags are assembled bytewise, lowest byte first, so args needs no alignment: 01 00
        // 00 80 gives 0x80000001. The cast keeps the top byte from being shifted into the sign bit
        // of an int.
        kr7300_print_reg(kh, a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<uint32_t>(a[3]) << 24));
        return true;
    }
    case KR7300_DIAG_CHANNEL_LIST:
        // Both outputs are required. The caller receives a pointer to the HAL's own channel table,
        // not a copy, with the size in bytes of its kh_nchan entries.
        if (!result || !result_size)
            return false;
        *result = kh->kh_channels;
        *result_size = kh->kh_nchan * static_cast<uint32_t>(sizeof(kel_hal_chan_entry));
        return true;
    default:
        return false;
    }
}
