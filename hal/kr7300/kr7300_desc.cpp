// kr7300 transmit descriptors and the transmit status ring.
#include "hal/kr7300/kr7300_desc.h"

#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_rates.h"
#include "hal/kr7300/kr7300_reg.h"
#include "include/kel_vendor.h"

using namespace kr7300_reg;

// Descriptor fields are built with plain 32-bit stores and no byte swapping, so host order has to
// equal the order the chip reads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor words are little-endian host words");

namespace {

// Words 0-9 hold the tag, the link and the four address and length pairs. Word 10 carries the
// result, so it stays outside the sum.
constexpr uint32_t KR_TXD_CHECKSUM_WORDS = 10;
constexpr uint32_t KR_RATE_FLC_THRESHOLD = 0x80;  // series 0 rates above it need PHY FLC threshold 1

inline uint32_t* words(void* ds) { return static_cast<uint32_t*>(ds); }
inline const uint32_t* words(const void* ds) { return static_cast<const uint32_t*>(ds); }

uint32_t desc_len_words(const kel_hal* kh)
{
    // The length sits in word 0 and so enters the checksum.
    return kr7300_is_morvath_or_tesselin(kh) ? KR_TXD0_LEN_24 : KR_TXD0_LEN_23;
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* Duration (15 bits) and RTS/CTS bit of one series, for its half of word 15 or 16. */
uint32_t series_duration(const kel_hal_11n_rate_series& s)
{
    // A longer duration loses its upper bits and is not capped: 0x8001 without RTS/CTS gives 1.
    return (s.pkt_duration & 0x7FFF) | ((s.rate_flags & KEL_RATESERIES_RTS_CTS) ? 0x8000 : 0);
}

/* The entry at the ring index, or null when no ring is installed. */
volatile uint32_t* current_entry(kel_hal_kr7300* kr)
{
    if (!kr->kh_ts_ring || kr->kh_ts_size == 0)
        return nullptr;
    // The ring is a flat array of words: with 9 words per entry, index 3 starts at word 27.
    return kr->kh_ts_ring + (uint32_t)kr->kh_ts_index * KR7300_TS_WORDS;
}

// This also clears the done bit in word 8, so the slot reads as unwritten until the chip fills it
// again.
void zero_entry(volatile uint32_t* e)
{
    for (uint32_t i = 0; i < KR7300_TS_WORDS; i++)
        e[i] = 0;
}

void raise_trig_level(kel_hal* kh) { kh->kh_update_tx_trig_level(kh, true); }

}  // namespace

uint16_t kr7300_calc_desc_checksum(const void* ds)
{
    const uint32_t* w = words(ds);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < KR_TXD_CHECKSUM_WORDS; i++)
        sum += w[i];
    // Only one fold is made and its carry is dropped: a sum of 0x0001FFFF gives 1 + 0xFFFF =
    // 0x10000, stored as 0.
    return (uint16_t)((sum >> 16) + (sum & 0xFFFF));
}

/* ---- building descriptors --------------------------------------------------------------- */

bool kr7300_fill_tx_desc(kel_hal* kh, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t desc_id,
                         uint32_t qcu, uint32_t key_type, bool first_seg, bool last_seg, const void* ds0)
{
    uint32_t* w = words(ds);
    // Words 0-9 must be final before word 10 is computed. Word 1 is not written here but is summed
    // with its present value; kr7300_set_desc_link redoes the checksum when it changes the link.
    w[0] = (uint32_t)KEL_PCI_VENDOR_ID << KR_TXD0_TAG_SHIFT | KR_TXD0_TX | KR_TXD0_BIT14 |
           qcu << KR_TXD0_QCU_SHIFT | desc_len_words(kh);
    for (uint32_t i = 0; i < 4; i++) {
        w[2 + 2 * i] = buf_addr[i];
        // The length field has 12 bits: 1500 becomes 0x05DC0000, while 0x1000 would leave 0.
        w[3 + 2 * i] = (seg_len[i] << KR_TXD_BUF_LEN_SHIFT) & KR_TXD_BUF_LEN_MASK;
    }
    w[10] = desc_id << KR_TXD10_ID_SHIFT | kr7300_calc_desc_checksum(ds);

    const uint32_t enc = (key_type & 7) << KR_TXD17_ENC_SHIFT;
    // A first segment keeps its frame words and gains at most the more bit. kr7300_set_11n_tx_desc
    // assigns word 12 whole, so calling it after this would lose that bit.
    if (first_seg) {
        if (!last_seg)
            w[12] |= KR_TXD12_MORE;
    } else if (last_seg) {
        w[11] = 0;
        w[12] = 0;
        // The last segment repeats the tries and rates of the first descriptor, so ds0 must be
        // valid on this path. Rates set later reach it through last_ds of
        // kr7300_set_11n_rate_scenario.
        w[13] = words(ds0)[13];
        w[14] = words(ds0)[14];
        w[17] = enc;
    } else {
        w[11] = 0;
        w[12] = KR_TXD12_MORE;
        w[13] = 0;
        w[14] = 0;
        w[17] = enc;
    }
    return true;
}

void kr7300_set_desc_link(kel_hal*, void* ds, uint32_t link)
{
    uint32_t* w = words(ds);
    w[1] = link;
    // The link is part of the sum, so the checksum is redone; the descriptor id in the upper half
    // is kept.
    w[10] = (w[10] & ~KR_TXD10_CHECKSUM) | kr7300_calc_desc_checksum(ds);
}

// A store through this pointer changes word 1 without updating the checksum in word 10, unlike
// kr7300_set_desc_link.
void kr7300_get_desc_link_ptr(kel_hal*, void* ds, uint32_t** link) { *link = &words(ds)[1]; }

void kr7300_clear_tx_desc_status(kel_hal*, void* status_entry)
{
    uint32_t* w = words(status_entry);
    // Word 0 is kept; the done bit in word 8 is among the words cleared.
    for (uint32_t i = 1; i < KR7300_TS_WORDS; i++)
        w[i] = 0;
}

void kr7300_set_clear_dest_mask(kel_hal*, void* ds) { words(ds)[11] |= KR_TXD11_CLR_DEST_MASK; }

void kr7300_tx_req_intr_desc(kel_hal* kh, void*)
{
    kel_hal_debug_print(kh, KH_DBG_TX_DESC, "%s:Desc Interrupt not supported\n", __func__);
}

void kr7300_get_desc_info(kel_hal*, kel_hal_desc_info* info)
{
    *info = kel_hal_desc_info{11, 12, 2, 7, 0, 0, 1, 11};
}

void kr7300_set_11n_tx_desc(kel_hal*, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
                            uint32_t key_ix, uint32_t key_type, uint32_t flags)
{
    uint32_t* w = words(ds);
    // Without the cap a power of 64 would carry into bit 22, the RTS bit.
    const uint32_t power = min_u32(tx_power, KR7300_TX_POWER_MAX);
    const bool key_valid = key_ix != KH_KEY_INDEX_NONE;

    // Words 11, 12 and 17 are assigned whole, which drops earlier RTS/CTS, more, aggregate and
    // RIFS marks. Call this before the functions that add them.
    w[11] = (pkt_len & KR_TXD11_FRAME_LEN) | power << KR_TXD11_POWER_SHIFT |
            ((flags & KH_TXDESC_VMF) ? KR_TXD11_VIRT_MORE_FRAG : 0) |
            ((flags & KH_TXDESC_PASS_20) ? KR_TXD11_BIT23 : 0) |
            ((flags & KH_TXDESC_CLRDMASK) ? KR_TXD11_CLR_DEST_MASK : 0) |
            (key_valid ? KR_TXD11_DEST_IDX_VALID : 0) | ((flags & KH_TXDESC_PASS_400) ? KR_TXD11_BIT14 : 0);
    w[12] = (key_valid ? (key_ix & 0x7F) << KR_TXD12_DEST_IDX_SHIFT : 0) |
            (frame_type & 0xF) << KR_TXD12_FRAME_TYPE_SHIFT | ((flags & KH_TXDESC_NOACK) ? KR_TXD12_NO_ACK : 0) |
            ((flags & KH_TXDESC_PASS_40) ? KR_TXD12_BIT27 : 0) | ((flags & KH_TXDESC_PASS_80) ? KR_TXD12_BIT28 : 0);
    w[17] = (key_type & 7) << KR_TXD17_ENC_SHIFT | ((flags & KH_TXDESC_PASS_10000) ? KR_TXD17_BIT31 : 0);
    w[18] = 0;
    w[19] = KR_TXD19_FIXED;
    // kr7300_set_11n_rate_scenario only ORs power and antenna bits into words 20-22, so they must
    // start from zero.
    for (uint32_t i = 20; i < KR7300_TXD_WORDS; i++)
        w[i] = 0;
}

void kr7300_set_paprd_tx_desc(kel_hal*, void* ds, uint32_t chain)
{
    // Chains 0-2 select bits 9-11. Chain 3 would land on bit 12, the more bit, and the mask
    // removes it.
    words(ds)[12] |= (1u << (9 + (chain & 0x1F))) & KR_TXD12_PAPRD_MASK;
}

void kr7300_set_11n_rate_scenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                                  uint32_t, const kel_hal_11n_rate_series* series, uint32_t nseries, uint32_t flags,
                                  uint32_t smart_antenna)
{
    uint32_t* w = words(ds);
    /* The caps are raised on a copy: the caller's series stay as given, so a
       second call on the same series does not raise them twice. */
    kel_hal_11n_rate_series s[4];
    // All four entries are read whatever nseries says, so the caller's array must have four.
    for (uint32_t i = 0; i < 4; i++)
        s[i] = series[i];

    // The threshold register is read only for this MAC and a high first rate, and written only if
    // its low three bits are not already 1.
    if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN) && s[0].rate > KR_RATE_FLC_THRESHOLD &&
        (rd(kh, KR_PHY_FLC_PWR_THRESH) & 7) != 1)
        kr7300_set_phy_flc_pwr_thresh(kh, 1);

    uint32_t w11 = w[11];
    // RTS wins when both flags are given, and the other bit is cleared so that the two are never
    // set together.
    if (flags & KH_TXDESC_RTSENA)
        w11 = (w11 | KR_TXD11_RTS) & ~KR_TXD11_CTS;
    else if (flags & KH_TXDESC_CTSENA)
        w11 = (w11 | KR_TXD11_CTS) & ~KR_TXD11_RTS;
    else
        w11 &= ~(KR_TXD11_RTS | KR_TXD11_CTS);

    const bool per_desc_power = kh->kh_config.kc_common.kc_txpower_per_desc != 0;
    /* Only the per-descriptor power looks the mode up. */
    const uint32_t mode = per_desc_power ? kel_hal_chan_to_wireless_mode(kh, kh->kh_curchan) : 0;
    if (per_desc_power) {
        // Series at or past nseries keep the cap as given, though their power is still computed
        // below.
        for (uint32_t i = 0; i < nseries && i < 4; i++)
            s[i].tx_power_cap += KR7300_PER_DESC_POWER_BONUS;
        // This replaces the power from kr7300_set_11n_tx_desc: a cap of 30 is raised to 40, and a
        // rate power of 36 then gives 36.
        const uint32_t p = min_u32(kr7300_get_rate_txpower(kh, mode, (uint8_t)s[0].rate_index, (uint8_t)s[0].ch_sel),
                                   s[0].tx_power_cap);
        w11 = (w11 & ~KR_TXD11_POWER_MASK) | ((p << KR_TXD11_POWER_SHIFT) & KR_TXD11_POWER_MASK);
    }
    w[11] = w11;

    // Assigning word 13 clears the burst duration, so kr7300_set_11n_burst_duration has to come
    // after this function.
    w[13] = dur_update ? KR_TXD13_DUR_UPDATE : 0;
    w[14] = 0;
    w[18] = (rts_cts_rate & 0xFF) << KR_TXD18_RTSCTS_RATE_SHIFT;
    // Each series has its own bit positions. Series 1 with 40 MHz and ch_sel 3 puts 0x20 | 0x180 =
    // 0x1A0 into word 18, and its tries go to bits 20-23 of word 13.
    for (uint32_t i = 0; i < 4; i++) {
        w[13] |= (s[i].tries & 0xF) << (KR_TXD13_TRIES_SHIFT + 4 * i);
        w[14] |= (s[i].rate & 0xFF) << (8 * i);
        w[18] |= ((s[i].rate_flags & KEL_RATESERIES_2040) ? 1u : 0) << (5 * i) |
                 ((s[i].rate_flags & KEL_RATESERIES_HALFGI) ? 1u : 0) << (5 * i + 1) |
                 (s[i].ch_sel & 7) << (5 * i + 2) | ((s[i].rate_flags & KEL_RATESERIES_STBC) ? 1u : 0) << (28 + i);
    }
    w[15] = series_duration(s[0]) | series_duration(s[1]) << 16;
    w[16] = series_duration(s[2]) | series_duration(s[3]) << 16;
    w[19] = KR_TXD19_FIXED;

    if (per_desc_power) {
        // Series 0 is skipped because its power is already in word 11; series 1-3 use words 20-22.
        for (uint32_t i = 1; i < 4; i++) {
            const uint32_t p = min_u32(
                kr7300_get_rate_txpower(kh, mode, (uint8_t)s[i].rate_index, (uint8_t)s[i].ch_sel), s[i].tx_power_cap);
            w[19 + i] |= (p & 0x3F) << KR_TXD_SERIES_POWER_SHIFT;
        }
    }
    if (kr7300_is_mac(kh, KR7300_MAC_1C0) && kh->kh_mac_rev == 4 && smart_antenna != KH_ANTENNA_NONE) {
        // Byte i goes to word 19 + i: 0x04030201 puts 01 in word 19 and 04 in word 22.
        for (uint32_t i = 0; i < 4; i++)
            w[19 + i] |= ((smart_antenna >> (8 * i)) & 0xFF) << KR_TXD_ANT_SHIFT;
    }
    if (last_ds) {
        // Only tries and rates are copied; the durations in words 15 and 16 stay with ds alone.
        words(last_ds)[13] = w[13];
        words(last_ds)[14] = w[14];
    }
}

void kr7300_set_11n_aggr_first(kel_hal* kh, void* ds, uint32_t aggr_len)
{
    uint32_t* w = words(ds);
    w[12] |= KR_TXD12_MORE_AGGR | KR_TXD12_IS_AGGR;
    const bool new_1c0 = kr7300_is_mac(kh, KR7300_MAC_1C0) && kh->kh_mac_rev >= 4;
    if (!new_1c0 && (kr7300_from_hal(kh)->kh_chip_options & KR7300_CHIP_OPTION_MIN_DELIMS)) {
        /* Each added delimiter counts 4 bytes in the aggregate length. */
        uint32_t pad = (w[17] & KR_TXD17_PAD_MASK) >> KR_TXD17_PAD_SHIFT;
        // A pad count already in the descriptor is topped up to the minimum. With pad 10 and
        // length 3000, 50 delimiters add 200 bytes, giving 3200 and pad 60. On a repeated call the
        // pad is already 60, so the length is then taken as given.
        if (pad < KR7300_AGGR_MIN_DELIMS) {
            aggr_len += (KR7300_AGGR_MIN_DELIMS - pad) * 4;
            pad = KR7300_AGGR_MIN_DELIMS;
        }
        w[17] = (w[17] & ~(KR_TXD17_AGGR_LEN | KR_TXD17_PAD_MASK)) | (aggr_len & KR_TXD17_AGGR_LEN) |
                pad << KR_TXD17_PAD_SHIFT;
    } else {
        w[17] = (w[17] & ~KR_TXD17_AGGR_LEN) | (aggr_len & KR_TXD17_AGGR_LEN);
    }
}

void kr7300_set_11n_aggr_middle(kel_hal*, void* ds, uint32_t num_delims)
{
    uint32_t* w = words(ds);
    w[12] |= KR_TXD12_MORE_AGGR | KR_TXD12_IS_AGGR;
    // The count field has 8 bits, so 256 would be stored as 0. The aggregate length is kept.
    w[17] = (w[17] & ~KR_TXD17_PAD_MASK) | ((num_delims << KR_TXD17_PAD_SHIFT) & KR_TXD17_PAD_MASK);
}

void kr7300_set_11n_aggr_last(kel_hal*, void* ds)
{
    uint32_t* w = words(ds);
    // The last subframe stays marked as part of the aggregate, but nothing follows it, so the more
    // mark and the padding go.
    w[12] = (w[12] | KR_TXD12_IS_AGGR) & ~KR_TXD12_MORE_AGGR;
    w[17] &= ~KR_TXD17_PAD_MASK;
}

// The length and pad count in word 17 stay; only the marks are cleared.
void kr7300_clr_11n_aggr(kel_hal*, void* ds) { words(ds)[12] &= ~(KR_TXD12_MORE_AGGR | KR_TXD12_IS_AGGR); }

void kr7300_set_11n_rifs_burst_middle(kel_hal*, void* ds) { words(ds)[12] |= KR_TXD12_MORE_RIFS | KR_TXD12_NO_ACK; }

// This also removes a no-ack bit that came from KH_TXDESC_NOACK.
void kr7300_set_11n_rifs_burst_last(kel_hal*, void* ds) { words(ds)[12] &= ~(KR_TXD12_MORE_RIFS | KR_TXD12_NO_ACK); }

// Unlike the burst-last function, this leaves the no-ack bit alone and clears the more-aggregate
// mark.
void kr7300_clr_11n_rifs_burst(kel_hal*, void* ds) { words(ds)[12] &= ~(KR_TXD12_MORE_RIFS | KR_TXD12_MORE_AGGR); }

void kr7300_set_11n_aggr_rifs_burst(kel_hal*, void* ds)
{
    uint32_t* w = words(ds);
    w[12] = (w[12] | KR_TXD12_NO_ACK) & ~KR_TXD12_MORE_RIFS;
}

void kr7300_set_11n_burst_duration(kel_hal*, void* ds, uint32_t burst_us)
{
    uint32_t* w = words(ds);
    w[13] = (w[13] & ~KR_TXD13_BURST_DUR) | (burst_us & KR_TXD13_BURST_DUR);
}

void kr7300_set_11n_virtual_more_frag(kel_hal*, void* ds, bool on)
{
    uint32_t* w = words(ds);
    w[11] = on ? (w[11] | KR_TXD11_VIRT_MORE_FRAG) : (w[11] & ~KR_TXD11_VIRT_MORE_FRAG);
}

/* ---- completion -------------------------------------------------------------------------- */

uint32_t kr7300_calc_tx_airtime(kel_hal*, void* ds, const kel_tx_status* ts)
{
    const uint32_t* w = words(ds);
    const uint32_t f = ts->ts_final_series;
    if (f > 3)
        return 0;
    // Even series use the low half of a word and odd ones the high half; the mask drops the
    // RTS/CTS bit. Needs a descriptor filled by kr7300_set_11n_rate_scenario, not just its last_ds
    // copy.
    auto duration = [w](uint32_t i) { return (w[15 + i / 2] >> (16 * (i & 1))) & 0x7FFF; };
    auto tries = [w](uint32_t i) { return (w[13] >> (KR_TXD13_TRIES_SHIFT + 4 * i)) & 0xF; };
    /* The final series counts once, whatever its tries were. */
    const uint32_t once = (ts->ts_long_retries + (ts->ts_flags & KEL_TXSTAT_BA)) != 0 ? 1 : 0;
    uint32_t airtime = once * duration(f);
    // Earlier series count with all their configured tries. With final series 2, tries 2 and 3 and
    // durations 100, 200 and 400, the result is 2 * 100 + 3 * 200 + 400 = 1200, or 800 if the
    // final series does not count.
    for (uint32_t i = 0; i < f; i++)
        airtime += tries(i) * duration(i);
    return airtime;
}

void kr7300_get_tx_rate_code(kel_hal*, void* ds, kel_tx_status* ts)
{
    const uint32_t f = ts->ts_final_series;
    // For a series above 3 the old ts_ratecode is left in place.
    if (f <= 3)
        ts->ts_ratecode = (uint8_t)(words(ds)[14] >> (8 * f));
}

uint32_t kr7300_get_tx_status_done(kel_hal* kh)
{
    volatile uint32_t* e = current_entry(kr7300_from_hal(kh));
    // This only peeks: the index does not move, and a missing ring looks the same as an unfinished
    // entry.
    return (e && (e[8] & KR_TS8_DONE)) ? KH_OK : KH_STATUS_IN_PROGRESS;
}

void kr7300_get_raw_tx_status(kel_hal* kh, uint32_t* raw_status)
{
    volatile uint32_t* e = current_entry(kr7300_from_hal(kh));
    for (uint32_t i = 0; i < KR7300_TS_WORDS; i++)
        raw_status[i] = e ? e[i] : 0;
}

uint32_t kr7300_proc_tx_desc(kel_hal* kh, void* status)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_tx_status* ts = static_cast<kel_tx_status*>(status);
    volatile uint32_t* e = current_entry(kr);
    if (!e || !(e[8] & KR_TS8_DONE))
        return KH_STATUS_IN_PROGRESS;
    // The mask wraps the index only if the ring size is a power of two: with size 512, 511 goes to
    // 0. Advancing before the tag check means a bad entry cannot block the ring.
    kr->kh_ts_index = (uint16_t)((kr->kh_ts_index + 1) & (kr->kh_ts_size - 1));

    uint32_t w[KR7300_TS_WORDS];
    // Decoding works on this copy, and e still points at the consumed entry for clearing.
    for (uint32_t i = 0; i < KR7300_TS_WORDS; i++)
        w[i] = e[i];
    if ((w[0] >> 16) != KEL_PCI_VENDOR_ID || !(w[0] & KR_TS0_TX)) {
        kel_hal_debug_print(kh, KH_DBG_TX, "%s: Tx Descriptor error %x\n", __func__, w[0]);
        zero_entry(e);
        return KH_STATUS_RESET_FAILED;
    }

    ts->ts_queue_id = (uint8_t)((w[0] >> 8) & 0xF);
    ts->ts_desc_id = (uint16_t)(w[1] >> 16);
    ts->ts_timestamp = w[4];
    ts->ts_seqno = (uint16_t)((w[8] >> 1) & 0xFFF);
    // Two bits keep the series within 0-3, the range the airtime and rate code functions accept.
    ts->ts_final_series = (uint8_t)((w[8] >> 21) & 3);
    ts->ts_rssi = (int8_t)(w[7] >> 24);
    ts->ts_short_retries = (uint8_t)((w[3] >> 4) & 0xF);
    ts->ts_long_retries = (uint8_t)((w[3] >> 8) & 0xF);
    ts->ts_virtual_collisions = (uint8_t)((w[3] >> 12) & 0xF);
    ts->ts_antenna = 0;
    for (uint32_t i = 0; i < 3; i++) {
        // The casts make the bytes signed: 0xF6 becomes -10.
        ts->ts_rssi_ctl[i] = (int8_t)(w[2] >> (8 * i));
        ts->ts_rssi_ext[i] = (int8_t)(w[7] >> (8 * i));
    }
    ts->ts_tid = (uint8_t)(w[8] >> 28);

    ts->ts_status = 0;
    ts->ts_flags = 0;
    if (w[3] & KR_TS3_EXCESSIVE_RETRIES)
        ts->ts_status |= KEL_TXERR_XRETRY;
    if (w[3] & KR_TS3_FILTERED)
        ts->ts_status |= KEL_TXERR_FILT;
    // Several error bits may be set in one entry, and each of the three underrun bits calls the
    // trigger level hook by itself.
    if (w[3] & KR_TS3_FIFO_UNDERRUN) {
        ts->ts_status |= KEL_TXERR_FIFO;
        raise_trig_level(kh);
    }
    if (w[8] & KR_TS8_TXOP_EXCEEDED)
        ts->ts_status |= KEL_TXERR_XTXOP;
    if (w[3] & KR_TS3_TIMER_EXPIRED)
        ts->ts_status |= KEL_TXERR_TIMER_EXPIRED;
    // Without this bit ts_ba_low and ts_ba_high keep their old contents, so readers must check
    // KEL_TXSTAT_BA first.
    if (w[2] & KR_TS2_BA_VALID) {
        ts->ts_flags |= KEL_TXSTAT_BA;
        ts->ts_ba_low = w[5];
        ts->ts_ba_high = w[6];
    }
    if (w[3] & KR_TS3_DESC_CFG_ERR)
        ts->ts_flags |= KEL_TXSTAT_DESC_CFG_ERR;
    if (w[3] & KR_TS3_BIT17) {
        ts->ts_flags |= KEL_TXSTAT_DATA_UNDERRUN;
        raise_trig_level(kh);
    }
    if (w[3] & KR_TS3_BIT16) {
        ts->ts_flags |= KEL_TXSTAT_DELIM_UNDERRUN;
        raise_trig_level(kh);
    }
    // Clearing comes last, so a stale done bit is not taken for a new completion when the index
    // returns to this slot.
    zero_entry(e);
    return KH_OK;
}
