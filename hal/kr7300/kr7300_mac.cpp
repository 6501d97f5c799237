// kr7300 TSF, MAC timing, addresses and counters.
#include "hal/kr7300/kr7300_mac.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_capability.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7300_reg;

namespace {

// Programs the MAC's operating mode, addresses, timing limits, quiet time and RIFS search, and
// turns free-running counters into totals and percentages. Most calls are a register access plus a
// copy in the chip state, which later calls read back. Times pass through one pair of clock
// conversions that depend on the current channel, so a range check and the write after it must see
// the same channel. The percentage calls keep their own baselines in the state and measure from
// the previous call.
constexpr uint32_t KR_STA_ID1_MODE_MASK = 0x30000;
constexpr uint32_t KR_STA_ID1_AP = 0x10000;
constexpr uint32_t KR_STA_ID1_ADHOC = 0x20000;
constexpr uint32_t KR_STA_ID1_KSRCH_MODE = 0x10000000;
constexpr uint32_t KR_CFG = 0x0014;
constexpr uint32_t KR_CFG_AP_ADHOC_INDICATION = 1u << 5;
constexpr uint32_t KR_QUIET1_QUIET_ACK_CTS_ENABLE = 1u << 17;
constexpr uint32_t KR_PHY_RIFS_SRCH = 0x9E38;
constexpr uint32_t KR_PHY_RIFS_SRCH_KEEP = 0xFC00FFFF;
constexpr uint32_t KR_PHY_SEARCH_START_DELAY = 0xA230;
constexpr uint32_t KR_DIAG_RX_CLEAR_CTL = 1u << 28;
constexpr uint32_t KR_DIAG_RX_CLEAR_EXT = 1u << 29;
constexpr uint32_t KR7300_EXT_BUSY_SCALE_LIMIT = 0x28F5C28;  // largest delta whose x100 fits 32 bits
constexpr uint32_t KR7300_TSF_WRITE_POLLS = 10;

/* The five MIB MAC counter registers, in the order of kh_mib_stats. */
const uint32_t kr7300_mib_mac_regs[KH_MIB_MAC_COUNTERS] = {0x8090, 0x808C, 0x8088, 0x8094, 0x8098};

// Without a current channel the answer is false, so the clock conversions then use the plain,
// undoubled rate.
bool current_is_ht40(const kel_hal* kh)
{
    return kh->kh_curchan && (kh->kh_curchan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS));
}

}  // namespace

// The two mode bits are cleared before the new ones are set, since AP and ad-hoc are separate
// values of one field. Station and monitor leave the field zero and do not touch KR_CFG, so its
// indication bit keeps what the last IBSS or AP call wrote.
void kr7300_set_operating_mode(kel_hal* kh, uint32_t opmode)
{
    switch (opmode) {
    case HAL_M_IBSS: {
        uint32_t v = rd(kh, KR_STA_ID1) & ~KR_STA_ID1_MODE_MASK;
        wr(kh, KR_STA_ID1, v | KR_STA_ID1_ADHOC | KR_STA_ID1_KSRCH_MODE);
        rmw(kh, KR_CFG, 0, KR_CFG_AP_ADHOC_INDICATION);
        break;
    }
    case HAL_M_STA:
    case HAL_M_MONITOR: {
        uint32_t v = rd(kh, KR_STA_ID1) & ~KR_STA_ID1_MODE_MASK;
        wr(kh, KR_STA_ID1, v | KR_STA_ID1_KSRCH_MODE);
        break;
    }
    case HAL_M_HOSTAP: {
        uint32_t v = rd(kh, KR_STA_ID1) & ~KR_STA_ID1_MODE_MASK;
        wr(kh, KR_STA_ID1, v | KR_STA_ID1_AP | KR_STA_ID1_KSRCH_MODE);
        rmw(kh, KR_CFG, KR_CFG_AP_ADHOC_INDICATION, 0);
        break;
    }
    default:
        break;
    }
}

// A result of 360 clocks from the common helper becomes 720 on an HT40 channel.
uint32_t kr7300_usec_to_clks(kel_hal* kh, uint32_t usec)
{
    uint32_t clks = kel_hal_usec_to_clks(kh, usec);
    return current_is_ht40(kh) ? clks * 2 : clks;
}

// The halving is an integer division, so an odd count of microseconds loses its half on HT40.
uint32_t kr7300_clks_to_usec(kel_hal* kh, uint32_t clks)
{
    uint32_t usec = kel_hal_clks_to_usec(kh, clks);
    return current_is_ht40(kh) ? usec / 2 : usec;
}

/* ---- TSF ------------------------------------------------------------------ */

uint32_t kr7300_get_tsf32(kel_hal* kh) { return rd(kh, KR_TSF_L32); }

uint64_t kr7300_get_tsf64(kel_hal* kh)
{
    uint64_t high = rd(kh, KR_TSF_U32);
    return (high << 32) | rd(kh, KR_TSF_L32);
}

uint32_t kr7300_get_tsf2_32(kel_hal* kh) { return rd(kh, KR_TSF2_L32); }

uint64_t kr7300_get_tsf2_64(kel_hal* kh)
{
    uint64_t high = rd(kh, KR_TSF2_U32);
    return (high << 32) | rd(kh, KR_TSF2_L32);
}

// Waits for an earlier TSF write to finish before asking for the reset. The tenth busy read ends
// the wait, after nine delays of 10 us, so it costs about 90 us at most; the reset is then
// requested anyway.
void kr7300_reset_tsf(kel_hal* kh)
{
    uint32_t polls = 0;
    while (rd(kh, KR_SLP32_MODE) & KR_SLP32_TSF_WRITE_STATUS) {
        if (++polls == KR7300_TSF_WRITE_POLLS) {
            kel_hal_debug_print(kh, KH_DBG_RESET, "%s: KR_SLP32_TSF_WRITE_STATUS limit exceeded\n", __func__);
            break;
        }
        OS_DELAY(10);
    }
    wr(kh, KR_RESET_TSF, KR_RESET_TSF_ONE_SHOT);
}

/* ---- addresses ------------------------------------------------------------- */

void kr7300_get_mac_address(kel_hal* kh, uint8_t* mac) { std::memcpy(mac, kr7300_from_hal(kh)->kh_macaddr, 6); }

// Changes only the copy in the state; no register is written here.
bool kr7300_set_mac_address(kel_hal* kh, const uint8_t* mac)
{
    std::memcpy(kr7300_from_hal(kh)->kh_macaddr, mac, 6);
    return true;
}

void kr7300_get_bss_id_mask(kel_hal* kh, uint8_t* mask)
{
    std::memcpy(mask, kr7300_from_hal(kh)->kh_bssid_mask, 6);
}

bool kr7300_set_bss_id_mask(kel_hal* kh, const uint8_t* mask)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    std::memcpy(kr->kh_bssid_mask, mask, 6);
    // The first four bytes go to the low register and the last two to the high one, little-endian:
    // FF:FF:FF:FF:FF:FE is written as 0xFFFFFFFF and 0xFEFF.
    wr(kh, KR_BSSMSKL, kdl_le32(kr->kh_bssid_mask));
    wr(kh, KR_BSSMSKU, kdl_le16(kr->kh_bssid_mask + 4));
    return true;
}

void kr7300_write_associd(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    std::memcpy(kr->kh_bssid, bssid, 6);
    kr->kh_assoc_id = assoc_id;
    wr(kh, KR_BSS_ID0, kdl_le32(kr->kh_bssid));
    // Only the low 14 bits of the association ID reach bits 16-29, above the last two BSSID bytes.
    // An ID of 0xC001, with the two top bits set as they are on the air, is written as 1, while
    // the state keeps all 16 bits.
    wr(kh, KR_BSS_ID1, (((uint32_t)assoc_id << 16) & 0x3FFF0000) | kdl_le16(kr->kh_bssid + 4));
}

void kr7300_force_tsf_sync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    kr7300_set_operating_mode(kh, HAL_M_STA);
    kr7300_write_associd(kh, bssid, assoc_id);
}

void kr7300_set_pcu_config(kel_hal* kh) { kr7300_set_operating_mode(kh, kh->kh_opmode); }

/* ---- slot time and ACK time-out ------------------------------------------------ */

bool kr7300_set_slot_time(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The upper limit is the microseconds that 16 bits of clocks can hold, so it is halved on
    // HT40. A refused value leaves the register alone but marks the stored slot time as unset.
    if (us < 9 || us > kr7300_clks_to_usec(kh, 0xFFFF)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad slot time %u\n", __func__, us);
        kr->kh_slot_time = KR7300_TIMING_UNSET;
        return false;
    }
    wr(kh, KR_D_GBL_IFS_SLOT, kr7300_usec_to_clks(kh, us));
    kr->kh_slot_time = us;
    return true;
}

bool kr7300_set_ack_timeout(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The field is 14 bits wide and there is no lower limit, so zero is accepted. The limit keeps
    // the mask in the write below from cutting off clocks.
    if (us > kr7300_clks_to_usec(kh, 0x3FFF)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad ack timeout %u\n", __func__, us);
        kr->kh_ack_timeout = KR7300_TIMING_UNSET;
        return false;
    }
    rmw(kh, KR_TIME_OUT, 0x3FFF, kr7300_usec_to_clks(kh, us) & 0x3FFF);
    kr->kh_ack_timeout = us;
    return true;
}

// The register holds clocks, so after a change between HT40 and another width the same contents
// read back as a different number of microseconds.
uint32_t kr7300_get_ack_timeout(kel_hal* kh) { return kr7300_clks_to_usec(kh, rd(kh, KR_TIME_OUT) & 0x3FFF); }

/* ---- quiet time ------------------------------------------------------------------ */

static void quiet_enable(kel_hal* kh, bool on)
{
    // The register is read, changed and written back; without the lock a change made to another of
    // its bits in between would be lost.
    kdl_os_spin_lock(&kh->kh_hw_lock);
    rmw(kh, KR_TIMER_MODE, on ? 0 : KR_TIMER_MODE_QUIET, on ? KR_TIMER_MODE_QUIET : 0);
    os_spin_unlock(&kh->kh_hw_lock);
}

uint32_t kr7300_set_quiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags)
{
    // Only the low 16 flag bits decide: 0x10000 alone still turns quiet time off, and the other
    // arguments are then ignored.
    if ((flags & 0xFFFF) == 0) {
        quiet_enable(kh, false);
        return 0;
    }
    // The start time is counted in units of 1024 us, so the setup is good only if the TSF stays
    // within one unit throughout. A TSF of 76800 is unit 75; if the check after enabling reads 76,
    // everything is written a second time.
    for (int attempt = 0; attempt < 2; attempt++) {
        const uint32_t tsf = kr7300_get_tsf32(kh);
        const uint32_t tu = tsf >> 10;
        if (next_start == 0)
            next_start = tu;
        rmw(kh, KR_QUIET1, 0, KR_QUIET1_QUIET_ACK_CTS_ENABLE);
        wr(kh, KR_QUIET2, duration << 16);
        wr(kh, KR_QUIET_PERIOD, period << 10);
        wr(kh, KR_QUIET_NEXT, next_start);
        quiet_enable(kh, true);
        if ((kr7300_get_tsf32(kh) >> 10) == tu)
            return 0;
        kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: TSF have moved while trying to set quiet time TSF: 0x%08x\n",
                            __func__, tsf);
    }
    return KR7300_QUIET_TSF_MOVED;
}

/* ---- RIFS receive ---------------------------------------------------------------- */

bool kr7300_set_rifs_delay(kel_hal* kh, bool enable)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (!enable) {
        // Saves the registers only on the change from enabled to disabled. A repeated disable
        // would otherwise save the values written below and lose the ones that enabling has to
        // restore.
        if (kr->kh_rifs_enabled == 1) {
            kr->kh_rifs_saved_a230 = rd(kh, KR_PHY_SEARCH_START_DELAY);
            kr->kh_rifs_saved_9e38 = rd(kh, KR_PHY_RIFS_SRCH);
        }
        // Built from the saved value, not a fresh read, with bits 16-25 cleared.
        wr(kh, KR_PHY_RIFS_SRCH, kr->kh_rifs_saved_9e38 & KR_PHY_RIFS_SRCH_KEEP);
        const uint32_t flags = kh->kh_curchan ? kh->kh_curchan->channel_flags : 0;
        const bool is_2ghz = (flags & CHANNEL_2GHZ) != 0;
        uint32_t delay;
        // The HT40 delays are twice the others: 0x268 is 616 against 308, and 0x370 is 880 against
        // 440. No channel counts as 5 GHz without HT40. A repeated disable after a channel change
        // therefore still has work to do.
        if (current_is_ht40(kh))
            delay = is_2ghz ? 0x268 : 0x370;
        else
            delay = is_2ghz ? 0x134 : 0x1B8;
        rmw(kh, KR_PHY_SEARCH_START_DELAY, 0xFFF, delay);
        kr->kh_rifs_enabled = 0;
    } else if (kr->kh_rifs_enabled != 1) {
        // Puts back what the last disable saved. When already enabled this is skipped, because the
        // saved values have been zeroed by then.
        wr(kh, KR_PHY_SEARCH_START_DELAY, kr->kh_rifs_saved_a230);
        wr(kh, KR_PHY_RIFS_SRCH, kr->kh_rifs_saved_9e38);
        kr->kh_rifs_enabled = 1;
        kr->kh_rifs_saved_a230 = 0;
        kr->kh_rifs_saved_9e38 = 0;
    }
    return true;
}

// True does not prove that anything was programmed: it is also the answer when the first
// capability is not a plain yes. False comes from the second capability check.
bool kr7300_set_11n_rx_rifs(kel_hal* kh, bool enable)
{
    if (kel_hal_get_capability(kh, 39, 0, nullptr) != KH_CAP_YES)
        return true;
    if (kr7300_get_capability(kh, 108, 0, nullptr) == KH_CAP_NOT_SUPPORTED)
        return false;
    return kr7300_set_rifs_delay(kh, enable);
}

/* ---- 802.11n MAC --------------------------------------------------------------- */

void kr7300_set_11n_mac2040(kel_hal* kh, uint32_t mode)
{
    // Any mode other than 1 writes 0, and the configuration switch overrides a request for 1.
    wr(kh, KR_2040_MODE, (mode == 1 && kh->kh_config.kc_mac2040_disable == 0) ? 1 : 0);
}

void kr7300_set_11n_rx_clear(kel_hal* kh, uint32_t flags)
{
    // Flag bit 0 drives register bit 28 and flag bit 1 bit 29; a flag left out clears its bit.
    rmw(kh, KR_DIAG_SW, KR_DIAG_RX_CLEAR_CTL, (flags & 1) ? KR_DIAG_RX_CLEAR_CTL : 0);
    rmw(kh, KR_DIAG_SW, KR_DIAG_RX_CLEAR_EXT, (flags & 2) ? KR_DIAG_RX_CLEAR_EXT : 0);
}

uint32_t kr7300_get_11n_rx_clear(kel_hal* kh) { return (rd(kh, KR_DIAG_SW) & KR_DIAG_RX_CLEAR_CTL) ? 3 : 0; }

uint32_t kr7300_get_11n_ext_busy(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t rx_clear = rd(kh, KR_RCCNT);
    const uint32_t ext_rx_clear = rd(kh, KR_EXT_RCCNT);
    const uint32_t cycles = rd(kh, KR_CCCNT);
    uint32_t busy;

    // A zero baseline means no earlier sample, and a counter below its baseline has wrapped or
    // been cleared. Neither gives a usable difference, so the answer is unknown and the new sample
    // becomes the baseline.
    if (kr->kh_ext_busy_cycles == 0 || kr->kh_ext_busy_cycles > cycles || kr->kh_ext_busy_rx_clear > rx_clear ||
        kr->kh_ext_busy_ext_rx_clear > ext_rx_clear) {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: cycle counter wrap. ExtBusy = 0\n", __func__);
        busy = KR7300_EXT_BUSY_UNKNOWN;
    } else {
        const uint32_t dc = cycles - kr->kh_ext_busy_cycles;
        const uint32_t de = ext_rx_clear - kr->kh_ext_busy_ext_rx_clear;
        // Equal cycle counts would divide by zero. Small differences are scaled directly; large
        // ones lose seven bits on both sides first, so that the product fits 32 bits. For 50000000
        // busy out of 80000000 cycles that is 390625 * 100 / 625000, or 62.
        if (dc == 0)
            busy = KR7300_EXT_BUSY_UNKNOWN;
        else if (de <= KR7300_EXT_BUSY_SCALE_LIMIT)
            busy = de * 100 / dc;
        else if ((dc >> 7) == 0)
            busy = KR7300_EXT_BUSY_UNKNOWN;
        else
            busy = (de >> 7) * 100 / (dc >> 7);
        // The counters are read one after another, not at one instant, so a fully busy period can
        // come out slightly above 100.
        if (busy != KR7300_EXT_BUSY_UNKNOWN && busy > 100)
            busy = 100;
    }
    // Stored on every path, so an unusable sample spoils one answer and not the next.
    kr->kh_ext_busy_cycles = cycles;
    kr->kh_ext_busy_rx_clear = rx_clear;
    kr->kh_ext_busy_ext_rx_clear = ext_rx_clear;
    return busy;
}

bool kr7300_get_mib_cycle_counts_pct(kel_hal* kh, uint32_t* rx_clear_pct, uint32_t* rx_frame_pct,
                                     uint32_t* tx_frame_pct)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t rx_clear = rd(kh, KR_RCCNT);
    const uint32_t rx_frame = rd(kh, KR_RFCNT);
    const uint32_t tx_frame = rd(kh, KR_TFCNT);
    const uint32_t cycles = rd(kh, KR_CCCNT);
    bool produced = false;

    // The outputs are written only when the cycle count has advanced from a nonzero baseline.
    // Otherwise they keep the caller's contents and the result is false, so check it before using
    // them. A rise of 11000000 over 44000000 cycles gives 25.
    if (kr->kh_pct_cycles != 0 && kr->kh_pct_cycles <= cycles) {
        if (cycles != kr->kh_pct_cycles) {
            /* 64-bit products: a second of cycles times 100 no longer fits 32 bits. */
            const uint64_t dc = cycles - kr->kh_pct_cycles;
            *rx_clear_pct = (uint32_t)((uint64_t)(rx_clear - kr->kh_pct_rx_clear) * 100 / dc);
            *rx_frame_pct = (uint32_t)((uint64_t)(rx_frame - kr->kh_pct_rx_frame) * 100 / dc);
            *tx_frame_pct = (uint32_t)((uint64_t)(tx_frame - kr->kh_pct_tx_frame) * 100 / dc);
            produced = true;
        }
    } else {
        kel_hal_debug_print(kh, KH_DBG_ANI, "%s: cycle counter wrap. ExtBusy = 0\n", __func__);
    }
    kr->kh_pct_cycles = cycles;
    kr->kh_pct_rx_clear = rx_clear;
    kr->kh_pct_rx_frame = rx_frame;
    kr->kh_pct_tx_frame = tx_frame;
    return produced;
}

/* ---- counters ------------------------------------------------------------------- */

void kr7300_update_mib_mac_stats(kel_hal* kh)
{
    // Each register value is added whole, not as a difference from the last read, so the totals
    // are right only if the counters start again after being read.
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    for (uint32_t i = 0; i < KH_MIB_MAC_COUNTERS; i++)
        kr->kh_mib_stats[i] += rd(kh, kr7300_mib_mac_regs[i]);
}

void kr7300_get_mib_mac_stats(kel_hal* kh, kel_hal_mib_stats* stats)
{
    // Copies the totals without reading the hardware; call kr7300_update_mib_mac_stats first for
    // current numbers.
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    for (uint32_t i = 0; i < KH_MIB_MAC_COUNTERS; i++)
        stats->counter[i] = kr->kh_mib_stats[i];
}

uint32_t kr7300_get_def_antenna(kel_hal* kh) { return rd(kh, KR_DEF_ANTENNA) & 7; }

void kr7300_get_mib_cycle_counts(kel_hal* kh, kel_hal_cycle_counts* counts)
{
    counts->tx_frame_count = rd(kh, KR_TFCNT);
    counts->rx_frame_count = rd(kh, KR_RFCNT);
    counts->rx_clear_count = rd(kh, KR_RCCNT);
    counts->cycle_count = rd(kh, KR_CCCNT);
    // The frame counters are read a second time after the others; a changed value shows that
    // frames were passing during the sample.
    const uint32_t tx_again = rd(kh, KR_TFCNT);
    const uint32_t rx_again = rd(kh, KR_RFCNT);
    counts->rx_frame_moving = rx_again != counts->rx_frame_count;
    counts->tx_frame_moving = tx_again != counts->tx_frame_count;
}

void kr7300_get_vow_stats(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask)
{
    // Fields whose mask bit is clear are not written, so the caller's old contents remain there.
    if (mask & KH_VOW_TX_FRAME)
        stats->tx_frame_count = rd(kh, KR_TFCNT);
    if (mask & KH_VOW_RX_FRAME)
        stats->rx_frame_count = rd(kh, KR_RFCNT);
    if (mask & KH_VOW_RX_CLEAR)
        stats->rx_clear_count = rd(kh, KR_RCCNT);
    if (mask & KH_VOW_CYCLES)
        stats->cycle_count = rd(kh, KR_CCCNT);
    if (mask & KH_VOW_EXT_RX_CLEAR)
        stats->ext_rx_clear_count = rd(kh, KR_EXT_RCCNT);
}

void kr7300_clear_mib_counters(kel_hal* kh)
{
    // Pulses the clear bit and keeps the other control bits. The second write takes the bit out
    // even if it was already set when read.
    const uint32_t v = rd(kh, KR_MIBC);
    wr(kh, KR_MIBC, v | KR_MIBC_CLEAR);
    wr(kh, KR_MIBC, v & ~KR_MIBC_CLEAR);
}

// The threshold is the seven bits 12-18.
uint32_t kr7300_get_cca_threshold(kel_hal* kh) { return (rd(kh, KR_PHY_CCA) >> 12) & 0x7F; }

uint32_t kr7300_get_cur_rssi(kel_hal* kh) { return rd(kh, KR_PHY_CUR_RSSI) & 0xFF; }
