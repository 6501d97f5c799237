// kr7100 addresses and time base: station address, BSSID and its mask,
// association id, the 64-bit TSF, the beacon timers of an access point, an
// ad hoc station and a sleeping station, the MIB and cycle counters, and
// the MAC timing (slot time, ACK timeout, coverage class, quiet time).
#include <cstring>

#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

constexpr uint32_t REG_MIBC = 0x0040;
constexpr uint32_t REG_CFG = 0x0030;         // bit 11: ad hoc beaconing
constexpr uint32_t REG_ISR = 0x0080;
constexpr uint32_t REG_SREV = 0x4020;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t REG_BSS_ID0 = 0x8008;
constexpr uint32_t REG_BSS_ID1 = 0x800C;
// Two 14-bit fields, at bits 0 and 16. kr7100SetAckTimeout changes the low one,
// kr7100SetCoverageClass writes both.
constexpr uint32_t REG_TIME_OUT = 0x8014;
constexpr uint32_t REG_RSSI_THR = 0x8018;
constexpr uint32_t REG_BEACON = 0x8020;
constexpr uint32_t REG_CFP_PERIOD = 0x8024;
// Units differ among the four timers: 0 and 3 count TU, 1 and 2 count eighths of a TU.
constexpr uint32_t REG_TIMER0 = 0x8028;
constexpr uint32_t REG_TIMER1 = 0x802C;
constexpr uint32_t REG_TIMER2 = 0x8030;
constexpr uint32_t REG_TIMER3 = 0x8034;
constexpr uint32_t REG_CFP_DUR = 0x8038;
constexpr uint32_t REG_TSF_L32 = 0x804C;
constexpr uint32_t REG_TSF_U32 = 0x8050;
constexpr uint32_t REG_DEF_ANTENNA = 0x8058;
constexpr uint32_t REG_SLEEP1 = 0x80D4;
constexpr uint32_t REG_SLEEP2 = 0x80D8;
constexpr uint32_t REG_SLEEP3 = 0x80DC;
constexpr uint32_t REG_BSSMSKL = 0x80E0;
constexpr uint32_t REG_BSSMSKU = 0x80E4;
constexpr uint32_t REG_TFCNT = 0x80EC;
constexpr uint32_t REG_RFCNT = 0x80F0;
constexpr uint32_t REG_RCCNT = 0x80F4;
constexpr uint32_t REG_CCCNT = 0x80F8;
constexpr uint32_t REG_QUIET1 = 0x80FC;
constexpr uint32_t REG_QUIET2 = 0x8100;
constexpr uint32_t REG_TSF_THRESH = 0x813C;
constexpr uint32_t REG_SLOT = 0x1070;
constexpr uint32_t REG_EIFS = 0x10B0;
constexpr uint32_t REG_PHY_CCA = 0x9864;
constexpr uint32_t REG_PHY_RSSI = 0x9C1C;

constexpr uint32_t BEACON_ENABLE = 1u << 23;
constexpr uint32_t BEACON_RESET_TSF = 1u << 24;
constexpr uint32_t STA_ID1_PCF = 1u << 20;

/* The five MIB counters in accumulator order. */
constexpr uint32_t MIB_REGS[KH_MIB_MAC_COUNTERS] = {0x8090, 0x808C, 0x8088, 0x8094, 0x8098};

uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }

}  // namespace

void kr7100GetMacAddress(kel_hal* kh, uint8_t* mac) { std::memcpy(mac, kr7100_from_hal(kh)->kh_macAddr, 6); }

// Changes only the copy in the state block; unlike kr7100SetBssIdMask it writes no register.
bool kr7100SetMacAddress(kel_hal* kh, const uint8_t* mac)
{
    std::memcpy(kr7100_from_hal(kh)->kh_macAddr, mac, 6);
    return true;
}

void kr7100GetBssIdMask(kel_hal* kh, uint8_t* mask) { std::memcpy(mask, kr7100_from_hal(kh)->kh_bssidMask, 6); }

bool kr7100SetBssIdMask(kel_hal* kh, const uint8_t* mask)
{
    std::memcpy(kr7100_from_hal(kh)->kh_bssidMask, mask, 6);
    KH_REG_WRITE(kh, REG_BSSMSKL, kdl_le32(mask));
    // Bytes 4 and 5 fill the low half: mask ff:ff:ff:ff:ff:fe gives 0xFEFF here.
    KH_REG_WRITE(kh, REG_BSSMSKU, (uint32_t)mask[4] | ((uint32_t)mask[5] << 8));
    return true;
}

void kr7100WriteAssocid(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    std::memcpy(k->kh_bssid, bssid, 6);
    k->kh_assocId = assoc_id;
    KH_REG_WRITE(kh, REG_BSS_ID0, kdl_le32(bssid));
    // The mask keeps the low 14 bits of the association id: 0xC001 goes in as 1, without the two
    // top bits an id carries on the air. kh_assocId keeps the full value.
    KH_REG_WRITE(kh, REG_BSS_ID1,
                 ((uint32_t)bssid[4] | ((uint32_t)bssid[5] << 8)) | (((uint32_t)assoc_id << 16) & 0x3FFFFFFF));
}

// Writes no TSF register itself: it selects station mode, then programs the BSSID and id,
// replacing the stored pair.
void kr7100ForceTsfSync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    kr7100SetOperatingMode(kh, HAL_M_STA);
    kr7100WriteAssocid(kh, bssid, assoc_id);
}

// Microseconds, wrapping after about 71.6 minutes; use kr7100GetTsf64 for longer spans.
uint32_t kr7100GetTsf32(kel_hal* kh) { return KH_REG_READ(kh, REG_TSF_L32); }

/* The low word may carry into the high one between the two reads: the high
   word is read again and, when it moved, the pair once more. */
uint64_t kr7100GetTsf64(kel_hal* kh)
{
    uint32_t high = KH_REG_READ(kh, REG_TSF_U32);
    uint32_t low = KH_REG_READ(kh, REG_TSF_L32);
    const uint32_t again = KH_REG_READ(kh, REG_TSF_U32);
    // Say high reads 5, the low word wraps and reads 3, and high now reads 6. Pairing 5 with 3
    // would be 2^32 us behind. One retry is enough, as the next wrap is over an hour away.
    if (again != high) {
        high = again;
        low = KH_REG_READ(kh, REG_TSF_L32);
    }
    return ((uint64_t)high << 32) | low;
}

uint64_t kr7100GetTsf2_64(kel_hal*) { return ~0ull; }

void kr7100ResetTsf(kel_hal* kh)
{
    // Read once and written twice, so both writes carry the same beacon fields.
    const uint32_t v = KH_REG_READ(kh, REG_BEACON) | BEACON_RESET_TSF;
    KH_REG_WRITE(kh, REG_BEACON, v);
    KH_REG_WRITE(kh, REG_BEACON, v);
}

bool kr7100DetectCardPresent(kel_hal* kh)
{
    const uint32_t srev = KH_REG_READ(kh, REG_SREV) & 0xFF;
    // Version in the high nibble, revision in the low: 0x56 is version 5, revision 6. A removed
    // card normally reads as all ones, which fails the match.
    return (srev >> 4) == kh->kh_mac_version && (srev & 0xF) == kh->kh_mac_rev;
}

void kr7100UpdateMibMacStats(kel_hal* kh)
{
    kel_hal_mib_stats& s = kr7100_from_hal(kh)->kh_aniStats.mib;
    // Adds each reading itself, not its difference from an earlier one. The order of MIB_REGS
    // decides which accumulator a register feeds.
    for (uint32_t i = 0; i < KH_MIB_MAC_COUNTERS; i++)
        s.counter[i] += KH_REG_READ(kh, MIB_REGS[i]);
}

// Copies the accumulators without reading the chip, so call kr7100UpdateMibMacStats first for
// current figures.
void kr7100GetMibMacStats(kel_hal* kh, kel_hal_mib_stats* stats) { *stats = kr7100_from_hal(kh)->kh_aniStats.mib; }

void kr7100GetMibCycleCounts(kel_hal* kh, kel_hal_cycle_counts* c)
{
    c->tx_frame_count = KH_REG_READ(kh, REG_TFCNT);
    c->rx_frame_count = KH_REG_READ(kh, REG_RFCNT);
    c->rx_clear_count = KH_REG_READ(kh, REG_RCCNT);
    c->cycle_count = KH_REG_READ(kh, REG_CCCNT);
    // The second reading shows whether a counter is running: 1000 then 1040 transmit counts set
    // tx_frame_moving. The counts returned are those of the first reading.
    const uint32_t tf = KH_REG_READ(kh, REG_TFCNT);
    const uint32_t rf = KH_REG_READ(kh, REG_RFCNT);
    c->rx_frame_moving = rf != c->rx_frame_count;
    c->tx_frame_moving = tf != c->tx_frame_count;
}

void kr7100ClearMibCounters(kel_hal* kh)
{
    const uint32_t v = KH_REG_READ(kh, REG_MIBC);
    KH_REG_WRITE(kh, REG_MIBC, v | 4);
    // Bit 2 ends up clear even if it was set on entry. The software accumulators are not reset.
    KH_REG_WRITE(kh, REG_MIBC, v & ~4u);
}

uint32_t kr7100GetCcaThreshold(kel_hal* kh) { return (KH_REG_READ(kh, REG_PHY_CCA) >> 12) & 0x7F; }

uint32_t kr7100GetCurRssi(kel_hal* kh) { return KH_REG_READ(kh, REG_PHY_RSSI) & 0xFF; }

uint32_t kr7100GetDefAntenna(kel_hal* kh) { return KH_REG_READ(kh, REG_DEF_ANTENNA) & 7; }

// The copy is taken before bit 0x08 is set, so out holds the flags without this call's mark. With
// no current channel out is untouched, and the return is 0 either way.
uint32_t kr7100MarkCurrentChannel(kel_hal* kh, kel_channel* out)
{
    kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return 0;
    out->channel = cur->channel;
    out->channel_flags = cur->channel_flags;
    out->priv_flags = cur->priv_flags;
    out->max_reg_tx_power = cur->max_reg_tx_power;
    cur->priv_flags |= 0x08;
    return 0;
}

void kr7100BeaconInit(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode)
{
    const kel_hal_config& cfg = kh->kh_config;
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    switch (opmode) {
    case HAL_M_STA:
    case HAL_M_MONITOR:
    case 10:
        KH_REG_WRITE(kh, REG_TIMER0, next_beacon >> 3);
        // Constants here, so the configured beacon leads play no part in these modes.
        KH_REG_WRITE(kh, REG_TIMER1, 0xFFFF);
        KH_REG_WRITE(kh, REG_TIMER2, 0x7FFFF);
        break;
    case HAL_M_IBSS:
        KH_REG_WRITE(kh, REG_CFG, KH_REG_READ(kh, REG_CFG) | (1u << 11));
        [[fallthrough]];
    case HAL_M_HOSTAP:
        // The handle's kh_opmode decides, not the opmode argument, so it must be set before this
        // call.
        KH_REG_WRITE(kh, REG_TIMER0, kh->kh_opmode == HAL_M_HOSTAP ? 0 : next_beacon >> 3);
        // next_beacon is in eighths of a TU, 128 us each, so the shift by 7 gives microseconds to
        // subtract the lead in. 800 (100 TU) is 102400 us; a lead of 2048 leaves 100352, or 784,
        // which is 98 TU. The beacon must lie further ahead than the lead.
        KH_REG_WRITE(kh, REG_TIMER1, ((next_beacon << 7) - cfg.kh_beacon_dma_lead) >> 7);
        KH_REG_WRITE(kh, REG_TIMER2, ((next_beacon << 7) - cfg.kh_beacon_sw_lead) >> 7);
        break;
    default:
        break;
    }
    // The window after the beacon is at least 1 TU: 800 with no window set gives 101.
    KH_REG_WRITE(kh, REG_TIMER3, (next_beacon >> 3) + (k->kh_ibssWindow ? k->kh_ibssWindow : 1));
    period &= 0xFFFF | BEACON_ENABLE | BEACON_RESET_TSF;
    // Resetting the TSF makes the channel's saved TSF stale, so it is zeroed. The copy in scratch
    // is discarded; only the mark is wanted.
    if (period & BEACON_RESET_TSF) {
        kel_channel scratch{};
        kr7100MarkCurrentChannel(kh, &scratch);
        if (kh->kh_curchan)
            kh->kh_curchan->tsf_saved = 0;
        KH_REG_WRITE(kh, REG_BEACON, BEACON_RESET_TSF);
    }
    // Comes last, so beaconing is enabled once the timers are loaded. Period 800 with the enable
    // bit gives 0x00800064, 100 TU; the reset bit is left out.
    KH_REG_WRITE(kh, REG_BEACON, ((period & 0xFFFF) >> 3) | (period & BEACON_ENABLE));
}

void kr7100SetStaBeaconTimers(kel_hal* kh, const kel_hal_beacon_state* bs)
{
    // Without a contention-free period only the PCF bit is cleared; the period, duration and timer
    // 2 registers keep their old values.
    if (bs->bs_cfpmaxduration) {
        KH_REG_WRITE(kh, REG_STA_ID1, KH_REG_READ(kh, REG_STA_ID1) | STA_ID1_PCF);
        KH_REG_WRITE(kh, REG_CFP_PERIOD, bs->bs_cfpperiod);
        KH_REG_WRITE(kh, REG_CFP_DUR, bs->bs_cfpmaxduration);
        KH_REG_WRITE(kh, REG_TIMER2, bs->bs_cfpnext << 3);
    } else {
        KH_REG_WRITE(kh, REG_STA_ID1, KH_REG_READ(kh, REG_STA_ID1) & ~STA_ID1_PCF);
    }
    // The times in bs are whole TU, unlike the eighths kr7100BeaconInit takes.
    KH_REG_WRITE(kh, REG_TIMER0, bs->bs_nexttbtt);
    // Offset 0 means none. Otherwise 4 is added in a 7-bit field: 60 gives 64, or 0x400000, and
    // 123 is the largest offset that fits.
    const uint32_t tim = bs->bs_timoffset ? (((uint32_t)bs->bs_timoffset + 4) << 16) & 0x7F0000 : 0;
    // Bits 23 and up survive, including beacon enable; interval and TIM offset are replaced.
    KH_REG_WRITE(kh, REG_BEACON, (KH_REG_READ(kh, REG_BEACON) & 0xFF800000) | (bs->bs_intval & 0xFFFF) | tim);
    KH_REG_WRITE(kh, REG_RSSI_THR,
                 (KH_REG_READ(kh, REG_RSSI_THR) & ~0xFF00u) | (((uint32_t)bs->bs_bmissthreshold & 0xFF) << 8));
    KH_REG_WRITE(kh, REG_ISR, 0x40000);

    const uint32_t interval = bs->bs_intval & 0xFFFF;
    // Neither period may be shorter than the sleep duration. Interval 100, DTIM 300 and sleep 100
    // give 100 and 300, waking at the next beacon. Sleep 300 makes both 300, so waking starts at
    // the DTIM and stays on DTIM beacons.
    const uint32_t beacon_period = max_u32(interval, bs->bs_sleepduration);
    const uint32_t dtim_period = max_u32(bs->bs_dtimperiod, bs->bs_sleepduration);
    const uint32_t next_wake = beacon_period == dtim_period ? bs->bs_nextdtim : bs->bs_nexttbtt;
    // Converts to eighths of a TU and wakes 3 TU early: DTIM 300 gives 2376, which is 297 TU.
    KH_REG_WRITE(kh, REG_SLEEP1, ((bs->bs_nextdtim * 8 - 24) & 0x7FFFF) | 0x0A180000);
    KH_REG_WRITE(kh, REG_SLEEP2, ((next_wake * 8 - 24) & 0x7FFFF) | 0x0A000000);
    // Both periods must fit 16 bits; 100 and 300 give 0x012C0064.
    KH_REG_WRITE(kh, REG_SLEEP3, beacon_period | (dtim_period << 16));
    KH_REG_WRITE(kh, REG_TSF_THRESH, bs->bs_tsfoor_threshold);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: next DTIM %d\n", __func__, bs->bs_nextdtim);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: next beacon %d\n", __func__, bs->bs_nexttbtt);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: beacon period %d\n", __func__, beacon_period);
    kel_hal_debug_print(kh, KH_DBG_BEACON, "%s: DTIM period %d\n", __func__, dtim_period);
}

bool kr7100SetSlotTime(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // The upper bound keeps the clock count within 16 bits. On failure the register keeps its old
    // slot, but kh_slotTime becomes unset.
    if (us < 6 || us > kel_hal_clks_to_usec(kh, 0xFFFF)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad slot time %u\n", __func__, us);
        k->kh_slotTime = KR7100_TIMING_UNSET;
        return false;
    }
    KH_REG_WRITE(kh, REG_SLOT, kel_hal_usec_to_clks(kh, us));
    k->kh_slotTime = static_cast<int32_t>(us);
    return true;
}

bool kr7100SetAckTimeout(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (us > kel_hal_clks_to_usec(kh, 0x3FFF)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad ack timeout %u\n", __func__, us);
        k->kh_ackTimeout = KR7100_TIMING_UNSET;
        return false;
    }
    const uint32_t v = KH_REG_READ(kh, REG_TIME_OUT);
    KH_REG_WRITE(kh, REG_TIME_OUT, (v & ~0x3FFFu) | (kel_hal_usec_to_clks(kh, us) & 0x3FFF));
    k->kh_ackTimeout = static_cast<int32_t>(us);
    return true;
}

// Reads the register, not kh_ackTimeout, so it also reflects a timeout set by
// kr7100SetCoverageClass.
uint32_t kr7100GetAckTimeout(kel_hal* kh) { return kel_hal_clks_to_usec(kh, KH_REG_READ(kh, REG_TIME_OUT) & 0x3FFF); }

void kr7100SetCoverageClass(kel_hal* kh, uint8_t coverage_class, uint32_t now)
{
    kr7100_from_hal(kh)->kh_coverageClass = coverage_class;
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    // The class is already stored by now; a zero now, class 0 or no channel leaves the registers
    // alone.
    if (!now || !coverage_class || !cur)
        return;
    const uint32_t band = cur->channel_flags & (CHANNEL_5GHZ | CHANNEL_OFDM | CHANNEL_HT20 | CHANNEL_HT40PLUS |
                                                CHANNEL_HT40MINUS);
    if (band != CHANNEL_A && band != (CHANNEL_5GHZ | CHANNEL_HT20) && band != (CHANNEL_5GHZ | CHANNEL_HT40PLUS) &&
        band != (CHANNEL_5GHZ | CHANNEL_HT40MINUS))
        return;
    const uint32_t c = kel_hal_get_mac_clock(kh);
    // Each class step adds 3 us to the slot and 6 us to EIFS. At 40 clocks per us, class 2 on a
    // full-width channel gives 6 * 40 + 360 = 600 clocks (15 us) and 12 * 40 + 3680 = 4160 (104
    // us).
    const uint32_t s = 3u * coverage_class, e = 6u * coverage_class;
    uint32_t slot, eifs;
    if (cur->channel_flags & CHANNEL_HALF) {
        slot = s * (c / 2) + 260;
        eifs = e * (c / 2) + 3500;
    } else if (cur->channel_flags & CHANNEL_QUARTER) {
        slot = s * (c / 4) + 210;
        eifs = e * (c / 4) + 3400;
    } else {
        slot = s * c + 360;
        eifs = e * c + 3680;
    }
    KH_REG_WRITE(kh, REG_SLOT, slot);
    KH_REG_WRITE(kh, REG_EIFS, eifs);
    // Class 2 at 40 clocks gives 1240, written to both timeout fields. kh_slotTime and
    // kh_ackTimeout are not updated.
    const uint32_t t = (s * c + 1000) & 0x3FFF;
    KH_REG_WRITE(kh, REG_TIME_OUT, t | (t << 16));
}

uint32_t kr7100SetQuiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags)
{
    // Period and duration go in before the word carrying the flags. Period and next_start must fit
    // 16 bits, or they spill into the upper half.
    KH_REG_WRITE(kh, REG_QUIET2, period | (duration << 16));
    KH_REG_WRITE(kh, REG_QUIET1, next_start | (flags << 16));
    return 0;
}
