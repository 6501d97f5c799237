// The radio retention table: six calibration words per chain reached
// through an indexed access register and a data register, the restore mask
// and the forced restore.
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

// Chain 1's access and data registers lie this far above chain 0's.
constexpr uint32_t RTT_CHAIN_STRIDE = 0x1000;
constexpr uint32_t RTT_ACCESS_START = 1u << 0;
constexpr uint32_t RTT_ACCESS_WRITE = 1u << 1;
constexpr uint32_t RTT_ON = 1u << 0;
constexpr uint32_t RTT_FORCE_RESTORE = 1u << 7;
constexpr uint32_t RTT_ACCESS_US = 100;
constexpr uint32_t RTT_RESTORE_US = 1000;
constexpr uint32_t PKDET_REG[2] = {0x1600C, 0x1640C};

// The fixed limit of 2 holds even if kh_rtt_chains is larger, because PKDET_REG has two entries
// and the table functions handle two chains.
bool chain_ok(kel_hal* kh, uint32_t chain) { return chain < kr7300_from_hal(kh)->kh_rtt_chains && chain < 2; }

// The start bit doubles as the busy flag: the access is done when it reads 0. On timeout the
// callers return KR7300_RTT_ERROR instead of data.
bool wait_access(kel_hal* kh, uint32_t access)
{
    if (kel_hal_wait(kh, access, RTT_ACCESS_START, 0, RTT_ACCESS_US))
        return true;
    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: rtt access not finished\n", __func__);
    return false;
}

// The word's address is written first and the start bit in a second write, with a short delay
// after each. Index 3 writes 0xC, then 0xD.
uint32_t read_entry(kel_hal* kh, uint32_t chain, uint32_t index)
{
    const uint32_t access = KR_RTT_ACCESS0 + chain * RTT_CHAIN_STRIDE;
    const uint32_t a = (index & 7) * 4;
    wr(kh, access, a);
    OS_DELAY(1);
    wr(kh, access, a | RTT_ACCESS_START);
    OS_DELAY(1);
    if (!wait_access(kh, access))
        return KR7300_RTT_ERROR;
    (void)rd(kh, access);
    return rd(kh, KR_RTT_DATA0 + chain * RTT_CHAIN_STRIDE);
}

// Takes the value already shifted right by four and puts it back in place, so the low four bits go
// out as zero: 0x12345678 arrives as 0x1234567 and is written as 0x12345670. The data register
// must be loaded before the access starts.
uint32_t write_entry(kel_hal* kh, uint32_t chain, uint32_t index, uint32_t shifted)
{
    const uint32_t access = KR_RTT_ACCESS0 + chain * RTT_CHAIN_STRIDE;
    const uint32_t a = (index & 7) * 4;
    wr(kh, KR_RTT_DATA0 + chain * RTT_CHAIN_STRIDE, shifted << 4);
    wr(kh, access, a | RTT_ACCESS_WRITE);
    OS_DELAY(1);
    wr(kh, access, a | RTT_ACCESS_WRITE | RTT_ACCESS_START);
    OS_DELAY(1);
    if (!wait_access(kh, access))
        return KR7300_RTT_ERROR;
    // Starting again without the write bit reads the word back, so the caller gets what the table
    // now holds rather than what was sent.
    wr(kh, access, a | RTT_ACCESS_START);
    OS_DELAY(1);
    if (!wait_access(kh, access))
        return KR7300_RTT_ERROR;
    return rd(kh, KR_RTT_DATA0 + chain * RTT_CHAIN_STRIDE);
}

}  // namespace

// Writes the whole register, which also zeroes the restore mask. Call kr7300_rtt_set_mask after
// this, not before.
void kr7300_rtt_enable(kel_hal* kh) { wr(kh, KR_RTT_CTRL, RTT_ON); }

void kr7300_rtt_disable(kel_hal* kh) { wr(kh, KR_RTT_CTRL, 0); }

// The mask sits in bits 1-6, so the enable in bit 0 and the force bit 7 are preserved.
void kr7300_rtt_set_mask(kel_hal* kh, uint32_t mask) { field(kh, KR_RTT_CTRL, 1, 6, mask & 0x3F); }

uint32_t kr7300_rtt_read_table_entry_0(kel_hal* kh, uint32_t index) { return read_entry(kh, 0, index); }
uint32_t kr7300_rtt_read_table_entry_1(kel_hal* kh, uint32_t index) { return read_entry(kh, 1, index); }
// The value is expected already shifted right by four; kr7300_rtt_write_table_entry does that for
// its callers.
uint32_t kr7300_rtt_write_table_entry_0(kel_hal* kh, uint32_t index, uint32_t value)
{
    return write_entry(kh, 0, index, value);
}
uint32_t kr7300_rtt_write_table_entry_1(kel_hal* kh, uint32_t index, uint32_t value)
{
    return write_entry(kh, 1, index, value);
}

uint32_t kr7300_rtt_read_table_entry(kel_hal* kh, uint32_t chain, uint32_t index)
{
    // The index is checked here because the low-level access masks it with 7 and would accept 6
    // and 7.
    if (index >= KR7300_RTT_WORDS || !chain_ok(kh, chain))
        return KR7300_RTT_ERROR;
    return chain == 0 ? kr7300_rtt_read_table_entry_0(kh, index) : kr7300_rtt_read_table_entry_1(kh, index);
}

uint32_t kr7300_rtt_write_table_entry(kel_hal* kh, uint32_t chain, uint32_t index, uint32_t value)
{
    if (index >= KR7300_RTT_WORDS || !chain_ok(kh, chain))
        return KR7300_RTT_ERROR;
    return chain == 0 ? kr7300_rtt_write_table_entry_0(kh, index, value >> 4)
                      : kr7300_rtt_write_table_entry_1(kh, index, value >> 4);
}

// Writes zero to the six words. An invalid chain is skipped, and the result is 0 either way.
uint32_t kr7300_rtt_clear_table(kel_hal* kh, uint32_t chain)
{
    if (chain_ok(kh, chain))
        for (uint32_t i = 0; i < KR7300_RTT_WORDS; i++)
            kr7300_rtt_write_table_entry(kh, chain, i, 0);
    return 0;
}

// Hardware clears the force bit when a restore ends. An earlier restore still running after the
// timeout makes this return false without starting a new one.
bool kr7300_rtt_force_restore(kel_hal* kh)
{
    if (!kel_hal_wait(kh, KR_RTT_CTRL, RTT_FORCE_RESTORE, 0, RTT_RESTORE_US)) {
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "(RTT) %s: last restore not finished\n", __func__);
        return false;
    }
    rmw(kh, KR_RTT_CTRL, 0, RTT_FORCE_RESTORE);
    const bool done = kel_hal_wait(kh, KR_RTT_CTRL, RTT_FORCE_RESTORE, 0, RTT_RESTORE_US) != 0;
    kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION,
                        done ? "(RTT) %s: restore finished\n" : "(RTT) %s: restore not finished\n", __func__);
    return done;
}

// Copies at most six words, so the buffer must hold the smaller of count and six. An invalid chain
// leaves it untouched. The peak-detector patch applies to word 5 alone, and therefore needs a
// count of at least six.
uint32_t kr7300_rtt_read_table(kel_hal* kh, uint32_t chain, uint32_t* words, uint32_t count,
                               const kel_hal_chan_entry* entry)
{
    if (!chain_ok(kh, chain))
        return 0;
    const uint32_t n = count < KR7300_RTT_WORDS ? count : KR7300_RTT_WORDS;
    for (uint32_t i = 0; i < n; i++) {
        words[i] = kr7300_rtt_read_table_entry(kh, chain, i);
        if (i != 5 || !entry || !(entry->cal_flags & 1))
            continue;
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "\n%s: table[5] = 0x%x, chain=%d\n", __func__, words[5],
                            chain);
        const uint32_t pk = rd(kh, PKDET_REG[chain]);
        // Bit 31 of the chain's peak-detector register decides whether the saved offset replaces
        // the bits read from the table.
        if (!(pk >> 31))
            continue;
        const uint32_t c = entry->pkdet_offset[chain];
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "\n%s: now is in the RTT read, chain=%d\n", __func__, chain);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "\n%s: now is in the RTT read, caldac=0x%x, agc %x\n",
                            __func__, c, pk >> 31);
        // The offset's low five bits go to bits 11-15 and its bit 5 to bit 9; bit 10 is kept. An
        // offset of 0x2B gives 0x5800 | 0x200 = 0x5A00.
        words[5] = (words[5] & ~0xFA00u) | ((c & 0x1F) << 11) | (((c >> 5) & 1) << 9);
        kel_hal_debug_print(kh, KH_DBG_RADIO_RETENTION, "\n%s: table[5] = 0x%x, chain=%d\n", __func__, words[5],
                            chain);
    }
    return 0;
}

// The words are full table values as kr7300_rtt_read_table delivers them; the shift happens
// further down. Entries past the sixth are ignored.
uint32_t kr7300_rtt_write_table(kel_hal* kh, uint32_t chain, const uint32_t* words, uint32_t count)
{
    if (!chain_ok(kh, chain))
        return 0;
    const uint32_t n = count < KR7300_RTT_WORDS ? count : KR7300_RTT_WORDS;
    for (uint32_t i = 0; i < n; i++)
        kr7300_rtt_write_table_entry(kh, chain, i, words[i]);
    return 0;
}
