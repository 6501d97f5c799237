// kr7200 transmit descriptors.
#include "hal/kr7200/kr7200_desc.h"

#include <cstring>

#include "hal/kr7200/kr7200_rates.h"

// Fills in transmit descriptors as arrays of 32-bit words, used in host byte order without
// swapping, and turns the status words of finished ones into a kel_tx_status. kr7200Set11nTxDesc
// assigns whole control words, so it has to come before the functions that only add or change bits
// in them, such as the first-segment fill and the aggregate and burst marks.
// kr7200Set11nRateScenario likewise assigns the words for tries, rates and durations, and copies
// them to the frame's last descriptor. kr7200ProcTxDesc and kr7200CalcTxAirtime later combine
// those words with the status.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor words are little-endian host words");

namespace {

/* Word indexes. */
constexpr uint32_t W_LINK = 0, W_DATA = 1, W_CTL0 = 2, W_CTL1 = 3, W_CTL2 = 4, W_CTL3 = 5, W_CTL4 = 6,
                   W_CTL5 = 7, W_CTL6 = 8, W_CTL7 = 9, W_CTL8 = 10, W_CTL9 = 11, W_ST0 = 14;
constexpr uint32_t ST_WORDS = 10;

// Volatile makes the compiler carry out each read and write as written, which the polling of the
// done bit depends on.
inline volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }

inline void set_bits(volatile uint32_t* w, uint32_t set) { *w = *w | set; }
inline void clear_bits(volatile uint32_t* w, uint32_t clear) { *w = *w & ~clear; }

bool mac_0c0_or_140(const kel_hal* kh)
{
    return kr7200_is_mac(kh, KR7200_MAC_KR7230) || kr7200_is_mac(kh, KR7200_MAC_KR7250);
}

// Also clears the done bit in the last status word, so a reused descriptor is not taken for
// finished.
void zero_status(volatile uint32_t* w)
{
    for (uint32_t i = 0; i < ST_WORDS; i++)
        w[W_ST0 + i] = 0;
}

uint32_t series_power(kel_hal* kh, const kel_hal_11n_rate_series& s, uint32_t power)
{
    // The lower of the rate table's power and the caller's limit wins, cut to the 6 bits of the
    // descriptor field.
    const uint32_t rate_power = kr7200GetRatePower(kh, 0, s.rate_index, s.ch_sel);
    return (rate_power < power ? rate_power : power) & 0x3F;
}

}  // namespace

bool kr7200FillTxDesc(kel_hal*, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t, uint32_t,
                      uint32_t, bool first_seg, bool last_seg, const void* ds0)
{
    volatile uint32_t* w = words(ds);
    zero_status(w);
    w[W_DATA] = buf_addr[0];
    // Only the first entry of each array is used, and the length field holds 12 bits, at most 4095
    // bytes. Bit 0x1000 beside it marks that another segment follows.
    const uint32_t len = seg_len[0] & 0xFFF;
    if (first_seg) {
        // The bits are added to what kr7200Set11nTxDesc put in this word. Filling twice without
        // that call in between would mix the two lengths.
        set_bits(&w[W_CTL1], len | (last_seg ? 0 : 0x1000));
        return true;
    }
    w[W_CTL0] = 0;
    if (last_seg) {
        const volatile uint32_t* f = static_cast<const volatile uint32_t*>(ds0);
        w[W_CTL1] = len;
        // Tries and rates are repeated from the first descriptor, because completion looks up the
        // rate code in the descriptor it is given.
        w[W_CTL2] = f[W_CTL2];
        w[W_CTL3] = f[W_CTL3];
    } else {
        w[W_CTL1] = len | 0x1000;
        w[W_CTL2] = 0;
        w[W_CTL3] = 0;
    }
    return true;
}

void kr7200GetDescLinkPtr(kel_hal*, void* ds, uint32_t** link) { *link = static_cast<uint32_t*>(ds) + W_LINK; }

void kr7200ClearTxDescStatus(kel_hal*, void* ds) { zero_status(words(ds)); }

// Sets the same bit as KR7200_TXDESC_CLRDMASK, and must follow kr7200Set11nTxDesc, which would
// overwrite it.
void kr7200SetClearDestMask(kel_hal*, void* ds) { set_bits(&words(ds)[W_CTL0], 0x01000000); }

void kr7200Set11nTxDesc(kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t, uint32_t key_ix,
                        uint32_t key_type, uint32_t flags)
{
    volatile uint32_t* w = words(ds);
    // All ones means no key, so index 0 is a real key.
    const bool key = key_ix != 0xFFFFFFFF;
    w[W_CTL0] = (pkt_len & 0xFFF) | ((flags & KR7200_TXDESC_VMF) ? 0x1000 : 0) | ((flags & 0x400) ? 0x4000 : 0) |
                ((flags & 0x20) ? 0x800000 : 0) | ((flags & KR7200_TXDESC_CLRDMASK) ? 0x1000000 : 0) |
                ((flags & KR7200_TXDESC_INTREQ) ? 0x20000000 : 0) | (key ? 0x40000000 : 0);
    w[W_CTL1] = (key ? (key_ix & 0x7F) << 13 : 0) | ((frame_type & 0xF) << 20) |
                ((flags & KR7200_TXDESC_NOACK) ? 0x1000000 : 0) | ((flags & 0x40) ? 0x8000000 : 0) |
                ((flags & 0x80) ? 0x10000000 : 0);
    // Assigning the whole word also removes an aggregate length or delimiter count left from
    // earlier use.
    w[W_CTL6] = (key_type & 7) << 26;
    // Clears words 10 to 13, stopping just before the first status word, 14. The rate set-up may
    // place series powers in words 11 to 13, so it has to run afterwards.
    if (mac_0c0_or_140(kh))
        for (uint32_t i = W_CTL8; i <= W_CTL9 + 2; i++)
            w[i] = 0;
}

void kr7200Set11nRateScenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate, uint32_t,
                              const kel_hal_11n_rate_series* series, uint32_t, uint32_t flags, uint32_t)
{
    volatile uint32_t* w = words(ds);
    const kel_hal_11n_rate_series* s = series;

    // The RTS and CTS bits exclude each other; RTS wins if both flags are given, and without
    // either both bits are cleared.
    if (flags & KR7200_TXDESC_RTSENA)
        w[W_CTL0] = (w[W_CTL0] | 0x400000) & ~0x80000000u;
    else if (flags & KR7200_TXDESC_CTSENA)
        w[W_CTL0] = (w[W_CTL0] | 0x80000000u) & ~0x400000u;
    else
        clear_bits(&w[W_CTL0], 0x80400000);

    /* The per-rate table holds powers 5 dB up from MAC 0x80 on; the series
       powers are compared on the same footing. The caller's array stays as
       it is, so a second set-up of the same frame compares the same values. */
    const bool tpc = kh->kh_config.kh_tpcEnabled != 0;
    uint32_t power[4];
    // A cap of 30 counts as 40 from KR7220 on; if the rate table then says 36, 36 is programmed.
    for (uint32_t i = 0; i < 4; i++)
        power[i] = s[i].tx_power_cap + (kh->kh_mac_version >= KR7200_MAC_KR7220 ? 10 : 0);
    if (tpc)
        w[W_CTL0] = (w[W_CTL0] & ~0x3F0000u) | (series_power(kh, s[0], power[0]) << 16);

    // Four bits of tries per series, starting at bit 16: 4 tries, then 2, then none give
    // 0x00240000. The low 15 bits become 0, so kr7200Set11nBurstDuration has to come after this.
    w[W_CTL2] = (s[0].tries & 0xF) << 16 | (s[1].tries & 0xF) << 20 | (s[2].tries & 0xF) << 24 |
                (s[3].tries & 0xF) << 28 | (dur_update ? 0x8000 : 0);
    w[W_CTL3] = (s[0].rate & 0xFF) | (s[1].rate & 0xFF) << 8 | (s[2].rate & 0xFF) << 16 | (s[3].rate & 0xFF) << 24;
    w[W_CTL4] = (s[0].pkt_duration & 0x7FFF) | ((s[0].rate_flags & 1) ? 0x8000 : 0) |
                (s[1].pkt_duration & 0x7FFF) << 16 | ((s[1].rate_flags & 1) ? 0x80000000u : 0);
    w[W_CTL5] = (s[2].pkt_duration & 0x7FFF) | ((s[2].rate_flags & 1) ? 0x8000 : 0) |
                (s[3].pkt_duration & 0x7FFF) << 16 | ((s[3].rate_flags & 1) ? 0x80000000u : 0);
    uint32_t ctl7 = (rts_cts_rate & 0xFF) << 20;
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t f = s[i].rate_flags;
        // Each series takes five bits: two flags and a 3-bit chain selection. Series 1 with flag
        // 0x2 and selection 3 gives 13, shifted by 5 to 0x1A0. The four groups end at bit 19,
        // below the RTS/CTS rate at bit 20, and flag 0x8 goes to bits 28 to 31.
        ctl7 |= (((f & 0x2) ? 1u : 0) | ((f & 0x4) ? 2u : 0) | (s[i].ch_sel & 7) << 2) << (5 * i);
        ctl7 |= ((f & 0x8) ? 1u : 0) << (28 + i);
    }
    w[W_CTL7] = ctl7;
    // The powers of series 1 to 3 go into words 11 to 13. On the chips left out by this test,
    // kr7200GetDescInfo places the status from word 10 on, so these words are not control words
    // there.
    if (tpc && (kh->kh_mac_version >= KR7200_MAC_40 || kh->kh_mac_rev != 0))
        for (uint32_t i = 1; i < 4; i++)
            w[W_CTL9 + i - 1] = series_power(kh, s[i], power[i]) << 24;

    /* Status processing and the airtime read the frame's last descriptor:
       it gets the tries and rate codes, and the packet durations too, or a
       frame of several descriptors would come back with airtime 0. */
    volatile uint32_t* last = words(last_ds);
    last[W_CTL2] = w[W_CTL2];
    last[W_CTL3] = w[W_CTL3];
    last[W_CTL4] = w[W_CTL4];
    last[W_CTL5] = w[W_CTL5];
}

void kr7200Set11nAggrFirst(kel_hal*, void* ds, uint32_t aggr_len)
{
    volatile uint32_t* w = words(ds);
    // Bit 30 marks a member of an aggregate and bit 29 that more follow.
    set_bits(&w[W_CTL1], 0x60000000);
    w[W_CTL6] = (w[W_CTL6] & ~0xFFFFu) | (aggr_len & 0xFFFF);
}

void kr7200Set11nAggrMiddle(kel_hal*, void* ds, uint32_t num_delims)
{
    volatile uint32_t* w = words(ds);
    set_bits(&w[W_CTL1], 0x60000000);
    // Changes only the delimiter bits 18 to 25, while kr7200Set11nAggrFirst changes only the low
    // 16, so both can be applied to one descriptor in either order.
    w[W_CTL6] = (w[W_CTL6] & ~0x03FC0000u) | (num_delims & 0xFF) << 18;
}

void kr7200Set11nAggrLast(kel_hal*, void* ds)
{
    volatile uint32_t* w = words(ds);
    // Stays a member but with nothing following, hence no delimiters either.
    w[W_CTL1] = (w[W_CTL1] | 0x40000000) & ~0x20000000u;
    clear_bits(&w[W_CTL6], 0x03FC0000);
}

void kr7200Clr11nAggr(kel_hal*, void* ds) { clear_bits(&words(ds)[W_CTL1], 0x60000000); }

void kr7200Set11nRifsBurstMiddle(kel_hal*, void* ds)
{
    volatile uint32_t* w = words(ds);
    // Inside the burst the interrupt request is taken off and the no-ack bit set together with bit
    // 31; kr7200Set11nRifsBurstLast reverses all three.
    clear_bits(&w[W_CTL0], 0x20000000);
    set_bits(&w[W_CTL1], 0x81000000);
}

void kr7200Set11nRifsBurstLast(kel_hal*, void* ds)
{
    volatile uint32_t* w = words(ds);
    set_bits(&w[W_CTL0], 0x20000000);
    clear_bits(&w[W_CTL1], 0x81000000);
}

// Bit 29, the aggregate's "more" bit, goes too, so aggregate marks must be set after this call.
void kr7200Clr11nRifsBurst(kel_hal*, void* ds) { clear_bits(&words(ds)[W_CTL1], 0xA0000000); }

void kr7200Set11nAggrRifsBurst(kel_hal*, void* ds)
{
    volatile uint32_t* w = words(ds);
    clear_bits(&w[W_CTL0], 0x20000000);
    w[W_CTL1] = (w[W_CTL1] | 0x01000000) & ~0x80000000u;
}

void kr7200Set11nBurstDuration(kel_hal*, void* ds, uint32_t burst_us)
{
    volatile uint32_t* w = words(ds);
    // Keeps the tries and the duration-update bit above the 15-bit field.
    w[W_CTL2] = (w[W_CTL2] & ~0x7FFFu) | (burst_us & 0x7FFF);
}

void kr7200Set11nVirtualMoreFrag(kel_hal*, void* ds, bool on)
{
    volatile uint32_t* w = words(ds);
    if (on)
        set_bits(&w[W_CTL0], 0x1000);
    else
        clear_bits(&w[W_CTL0], 0x1000);
}

/* ---- completion ----------------------------------------------------------------------------- */

uint32_t kr7200ProcTxDesc(kel_hal* kh, void* ds)
{
    volatile uint32_t* w = words(ds);
    uint32_t st[ST_WORDS];
    // The word with the done bit is read before the others, which count only once that bit is set.
    // Until then the function returns without changing the decoded status.
    st[9] = w[W_ST0 + 9];
    if (!(st[9] & 1))
        return KH_STATUS_IN_PROGRESS;
    for (uint32_t i = 0; i < ST_WORDS - 1; i++)
        st[i] = w[W_ST0 + i];

    // The result is stored inside the descriptor's own memory, so it has to be used before the
    // descriptor is filled again.
    kel_tx_status* ts = reinterpret_cast<kel_tx_status*>(static_cast<uint8_t*>(ds) + KR7200_TX_STATUS_OFFSET);
    ts->ts_seqno = (uint16_t)((st[9] >> 1) & 0xFFF);
    ts->ts_timestamp = st[2];
    ts->ts_status = 0;
    ts->ts_flags = 0;

    bool raise = false;
    if (st[1] & 0x2)
        ts->ts_status |= KEL_TXERR_XRETRY;
    if (st[1] & 0x8)
        ts->ts_status |= KEL_TXERR_FILT;
    if (st[1] & 0x4) {
        ts->ts_status |= KEL_TXERR_FIFO;
        raise = true;
    }
    if (st[9] & (1u << 17))
        ts->ts_status |= KEL_TXERR_XTXOP;
    if (st[1] & (1u << 19))
        ts->ts_status |= KEL_TXERR_TIMER_EXPIRED;

    if (st[1] & (1u << 18))
        ts->ts_flags |= KEL_TXSTAT_DESC_CFG_ERR;
    if (st[1] & (1u << 17)) {
        ts->ts_flags |= KEL_TXSTAT_DATA_UNDERRUN;
        raise = true;
    }
    if (st[1] & (1u << 16)) {
        ts->ts_flags |= KEL_TXSTAT_DELIM_UNDERRUN;
        raise = true;
    }
    // Without this bit the two bitmap fields keep their old contents; readers must check
    // KEL_TXSTAT_BA first.
    if (st[0] & 0x40000000) {
        ts->ts_flags |= KEL_TXSTAT_BA;
        ts->ts_ba_low = st[3];
        ts->ts_ba_high = st[4];
    }

    const uint32_t final = (st[9] >> 21) & 3;
    ts->ts_tid = (uint8_t)(st[9] >> 28);
    ts->ts_final_series = (uint8_t)final;
    // Picks the byte of the series that was used last: with series 2 and rates 0x0B0C0D0E the code
    // is 0x0C.
    ts->ts_ratecode = (uint8_t)(w[W_CTL3] >> (8 * final));
    // RSSI bytes are signed, so 0xF6 reads as -10.
    ts->ts_rssi = (int8_t)(st[5] >> 24);
    for (uint32_t c = 0; c < 3; c++) {
        ts->ts_rssi_ctl[c] = (int8_t)(st[0] >> (8 * c));
        ts->ts_rssi_ext[c] = (int8_t)(st[5] >> (8 * c));
        ts->ts_evm[c] = st[5 + c];
    }
    ts->ts_short_retries = (uint8_t)((st[1] >> 4) & 0xF);
    ts->ts_long_retries = (uint8_t)((st[1] >> 8) & 0xF);
    ts->ts_virtual_collisions = (uint8_t)((st[1] >> 12) & 0xF);
    ts->ts_antenna = 0;

    /* Each underrun raises the trigger level by one. */
    if (raise) {
        const uint32_t steps = ((st[1] & 0x4) ? 1 : 0) + ((st[1] & (1u << 17)) ? 1 : 0) + ((st[1] & (1u << 16)) ? 1 : 0);
        for (uint32_t i = 0; i < steps; i++)
            kh->kh_update_tx_trig_level(kh, true);
    }
    return 0;
}

uint32_t kr7200CalcTxAirtime(kel_hal*, void* ds, const kel_tx_status* ts)
{
    volatile uint32_t* w = words(ds);
    const uint32_t d[4] = {w[W_CTL4] & 0x7FFF, (w[W_CTL4] >> 16) & 0x7FFF, w[W_CTL5] & 0x7FFF,
                           (w[W_CTL5] >> 16) & 0x7FFF};
    const uint32_t ctl2 = w[W_CTL2];
    // Taken from the live status word, so this must run before the status is cleared for reuse.
    const uint32_t k = (w[W_ST0 + 9] >> 21) & 3;
    const uint32_t x = (ts->ts_long_retries + (ts->ts_flags & KEL_TXSTAT_BA)) != 0 ? 1 : 0;
    // Series before the final one count with all their programmed tries; the final one counts
    // once, and only after a long retry or a block ack. With tries 4 and 2, durations 100 and 150
    // and final series 1, that is 4 x 100 + 150 = 550.
    uint32_t airtime = d[k] * x;
    for (uint32_t i = 0; i < k; i++)
        airtime += ((ctl2 >> (16 + 4 * i)) & 0xF) * d[i];
    return airtime;
}

void kr7200GetDescInfo(kel_hal* kh, kel_hal_desc_info* info)
{
    // The exact opposite of the test for the extra power words in kr7200Set11nRateScenario; the
    // two must change together. Status follows directly after control: words 2 to 9 then 10, or 2
    // to 13 then 14.
    const bool old = kh->kh_mac_version < KR7200_MAC_40 && kh->kh_mac_rev == 0;
    info->tx_ctl_first = 2;
    info->tx_ctl_words = old ? 8 : 12;
    info->tx_status_first = old ? 10 : 14;
    info->tx_status_words = 10;
    info->rx_ctl_first = 3;
    info->rx_ctl_words = 1;
    info->rx_status_first = 4;
    info->rx_status_words = 9;
}
