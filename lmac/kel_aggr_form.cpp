// A-MPDU formation and the block-ack window: how many frames of a tid fit
// one aggregate (window, sub-frame count, rate control's byte limit, the
// access point's limit toward SM power-save clients), the delimiters after
// each sub-frame, the descriptor chain of the aggregate, and the 128-slot
// window map every aggregation unit shares.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kDelimLen = 4;
constexpr uint32_t kMinSubframe = 252;     // shorter sub-frames are padded with delimiters
constexpr uint32_t kTkipWepDelimsHw = 12;  // key types 2 and 4 with capability 94

// 802.11n data bits per OFDM symbol of one stream, MCS 0..7, 20 and 40 MHz;
// MCS 8..31 are two to four streams of the same modulations.
constexpr uint16_t kBitsPerSymbol1ss[8][2] = {
    {26, 54}, {52, 108}, {78, 162}, {104, 216}, {156, 324}, {208, 432}, {234, 486}, {260, 540},
};

// The map is an array of 32-bit words: slot 70 is bit 6 of word 2.
bool tid_bit(const kel_tx_tid* tid, int32_t slot) { return tid->tx_buf[slot >> 5] & (1u << (slot & 31)); }

void set_bit(kel_tx_tid* tid, int32_t slot) { tid->tx_buf[slot >> 5] |= 1u << (slot & 31); }

void clear_bit(kel_tx_tid* tid, int32_t slot) { tid->tx_buf[slot >> 5] &= ~(1u << (slot & 31)); }

// Whether a head frame outside the window is out of order (a stale
// sequence number) rather than merely ahead of the window.
bool out_of_order(const kel_tx_tid* tid, uint32_t seq)
{
    const uint32_t start = tid->seq_start;
    const uint32_t e = start + tid->baw_size;
    // Window without wrap: start 100 and size 64 give 164, so 90 is stale while 170 is merely
    // ahead. The second test catches numbers from before a wrap: start 10 and seq 4090 are 4080
    // apart, hence stale.
    if (e < KEL_SEQ_MAX)
        return seq < start || seq - start > 4032;
    // Wrapped window: start 4080 and size 64 give 4144, so 48 is the first number past the window,
    // and a frame carrying it is ahead, not stale.
    return seq < start && seq != (e & (KEL_SEQ_MAX - 1));
}

}  // namespace

uint32_t kel_ht_bits_per_symbol(uint32_t mcs, bool width40)
{
    // A result of 0 makes the density minimum in kel_tx_num_delims come out as 0, so no padding is
    // added for it.
    if (mcs >= 32)
        return 0;
    // The low three bits choose the modulation, the rest the streams: MCS 15 at 40 MHz is 540 * 2
    // = 1080.
    return kBitsPerSymbol1ss[mcs & 7][width40 ? 1 : 0] * (mcs / 8 + 1);
}

/* ---- window map ---------------------------------------------------------------------------- */

void kel_tx_baw_add(kel_dev*, kel_tx_tid* tid, kel_buf* bf)
{
    // A retried frame's bit is still set from its first transmission.
    if (bf->bf_state_flags & KEL_BUFS_RETRIED)
        return;
    const uint32_t d = kel_seq_sub(bf->bf_seqno, tid->seq_start);
    const int32_t slot = kel_baw_inc(tid->baw_head, (int32_t)d);
    set_bit(tid, slot);
    // The tail moves only when the frame lies at or beyond it. Head 120, tail 124 and distance 4
    // give slot 124 and tail 125; distance 10 wraps to slot 2 and tail 3. The caller must have
    // checked the distance against baw_size.
    if ((int32_t)d >= kel_baw_inc(tid->baw_tail, -tid->baw_head))
        tid->baw_tail = kel_baw_inc(slot);
}

void kel_tx_baw_update(kel_dev*, kel_tx_tid* tid, uint32_t seqno)
{
    const uint32_t d = kel_seq_sub(seqno, tid->seq_start);
    clear_bit(tid, kel_baw_inc(tid->baw_head, (int32_t)d));
    // Slides over finished places only. With 100 to 102 in flight, finishing 101 moves nothing;
    // finishing 100 then moves the start to 102. seq_start and baw_head must advance together,
    // since slots are computed from their pairing.
    while (tid->baw_head != tid->baw_tail && !tid_bit(tid, tid->baw_head)) {
        tid->seq_start = (uint16_t)kel_seq_inc(tid->seq_start);
        tid->baw_head = kel_baw_inc(tid->baw_head);
    }
}

/* ---- limits -------------------------------------------------------------------------------- */

uint16_t kel_tx_aggr_limit(kel_dev* sc, kel_node* an, kel_buf* bf, bool first_series_only, bool* not_aggr)
{
    // Set from every transmit path at once: interlocked, and only once, so
    // that no other bit of the word is lost to a plain read-modify-write.
    if (!(kel_dev_flags2(sc) & KEL_F2_AGGR_FORMED))
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_AGGR_FORMED, true);
    const uint8_t ac = (uint8_t)kel_tid_to_ac(bf->bf_tidno);
    uint32_t probe = 0;
    // Fills the frame's rate series, which the loop below and the delimiter calculation read.
    kel_rate_findrate(sc, an, 1, 0, sc->sc_config.tx_total_tries, 0x1, ac, bf->bf_rcs, &probe, 0);
    *not_aggr = false;
    uint32_t limit = 0xFFFF;
    const kel_hal_rate_table* rt = sc->sc_currates;
    for (uint32_t i = 0; i < KEL_NUM_RATE_SERIES; i++) {
        const kel_rate_series& rs = bf->bf_rcs[i];
        if (!rs.tries)
            continue;
        // One usable series that is not HT rules out aggregation, since the frame might be sent at
        // that rate.
        if (!rt || rs.rix >= rt->rate_count || rs.rix >= KH_MAX_RATES || rt->info[rs.rix].phy != KH_PHY_HT) {
            *not_aggr = true;
            break;
        }
        // A local copy, so the coexistence hook can change it without touching the rate series.
        uint32_t m = rs.max4msframelen;
        if (kel_dev_flags3(sc) & KEL_F3_BTCOEX)
            kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_AGGR_LIMIT, &m);
        // The smallest limit wins, because any of the series may end up carrying the aggregate.
        if (m < limit)
            limit = m;
        if (first_series_only)
            break;
    }
    // A limit of 0 still lets kel_tx_form_aggr take one frame, so a rate probe goes out alone.
    if (probe || *not_aggr)
        return 0;
    if (sc->sc_max_aggr_len < limit)
        limit = sc->sc_max_aggr_len;
    // A zero length means the peer sets no limit.
    if (an->an_max_ampdu_len && an->an_max_ampdu_len < limit)
        limit = an->an_max_ampdu_len;
    return (uint16_t)limit;
}

uint32_t kel_tx_num_delims(kel_dev* sc, kel_buf* first, uint32_t frmlen)
{
    kel_node* an = first->bf_node;
    uint32_t k = 0;
    if (!(sc->sc_cap107_word & 1)) {
        // Rounded up to whole delimiters: a frame of 100 bytes needs (252 - 100 + 3) / 4 = 38.
        if (frmlen < kMinSubframe)
            k = (kMinSubframe - frmlen + kDelimLen - 1) / kDelimLen;
        switch (first->bf_keytype) {
        case 1:
        case 3:
            if (an)
                k += an->an_weptkip_rxdelim;
            break;
        case 2:
        case 4:
            if (kel_dev_hal_cap_value(sc->sc_hal, 94))
                k += kTkipWepDelimsHw;
            break;
        default:
            break;
        }
    }
    // Zero density means the peer needs no minimum spacing.
    if (!an || !an->an_mpdu_density)
        return k;
    // The whole aggregate is sent at the first sub-frame's rates, so the spacing is computed from
    // them.
    const kel_rate_series& rs = first->bf_rcs[0];
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!rt || rs.rix >= rt->rate_count || rs.rix >= KH_MAX_RATES)
        return k;
    const uint32_t code = rt->info[rs.rix].rate_code;
    const uint32_t density = an->an_mpdu_density;
    // The bytes that take at least the density (and at least one symbol) on
    // the air, rounded up: a symbol lasts 4 us, 3.6 us with the half guard
    // interval. The sub-frame's own delimiter and its pad count toward the
    // start-to-start distance.
    const uint32_t sym_tenths = (rs.flags & KEL_RC_SGI) ? 36 : 40;
    const uint32_t tenths = density * 10 > sym_tenths ? density * 10 : sym_tenths;
    const uint32_t bits = kel_ht_bits_per_symbol(code & 0x7F, rs.flags & KEL_RC_CW40);
    // Example: density 16 us, MCS 15, 40 MHz and full guard interval give 160 * 1080 / 320 = 540
    // bytes. A frame of 100 bytes spans 104, so (540 - 104) / 4 = 109 delimiters are needed.
    const uint32_t min_len = (tenths * bits + 8 * sym_tenths - 1) / (8 * sym_tenths);
    const uint32_t span = frmlen + kDelimLen + (kDelimLen - (frmlen + kDelimLen) % kDelimLen) % kDelimLen;
    if (span < min_len) {
        const uint32_t dk = (min_len - span + kDelimLen - 1) / kDelimLen;
        // The larger count is used, not the sum, because delimiters already required also add to
        // the distance.
        if (dk > k)
            k = dk;
    }
    return k;
}

uint32_t kel_tx_ctl_rate_airtime(kel_dev* sc, kel_buf* bf)
{
    const kel_hal_rate_table* rt = sc->sc_currates;
    const uint8_t rix = bf->bf_rcs[0].rix;
    // The fallback is the longest of the three times, as is the result for an unlisted control
    // rate.
    if (!rt || rix >= KH_MAX_RATES)
        return 68;
    const uint8_t ctl = rt->info[rix].control_rate;
    const uint8_t code = ctl < KH_MAX_RATES ? rt->info[ctl].rate_code : 0;
    return code == 0x09 ? 32 : code == 0x0A ? 44 : 68;
}

/* ---- formation ----------------------------------------------------------------------------- */

int kel_tx_form_aggr(kel_dev* sc, kel_tx_tid* tid, LIST_ENTRY* bf_q, kel_buf** bf_last, bool burst,
                     uint32_t* prev_frames)
{
    kel_hal* kh = sc->sc_hal;
    kel_txq* txq = kel_tid_txq(sc, tid);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Large windows are halved, so one aggregate cannot fill them: 64 allows 32 frames and 128
    // allows 64, while 16 allows all 16.
    const uint32_t h = tid->baw_size < KEL_BAW_DEFAULT ? tid->baw_size : tid->baw_size / 2u;
    const uint32_t max_frames = h < sc->sc_max_aggr_subframes ? h : sc->sc_max_aggr_subframes;
    uint32_t n = 0, al = 0, bpad = 0, extra = 0;
    uint16_t limit = 0;
    bool multi_stream = false;
    kel_buf* first = nullptr;
    kel_buf* prev = nullptr;
    int status = KEL_AGGR_DONE;

    *bf_last = nullptr;
    if (burst) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s:forming aggregate for burst\n", __func__);
        extra = sc->sc_rtsaggrlimit;
    }
    if (IsListEmpty(&tid->buf_q)) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s:null bf_first.\n", __func__);
        return KEL_AGGR_DONE;
    }
    // The head is read afresh on each pass; a break leaves the frame on the tid's queue for a
    // later aggregate.
    while (kel_buf* bf = kel_list_first(&tid->buf_q)) {
        kel_buf* lastfrm = bf->bf_lastfrm ? bf->bf_lastfrm : bf;
        if (kel_seq_sub(bf->bf_seqno, tid->seq_start) >= tid->baw_size) {
            if (!first && out_of_order(tid, bf->bf_seqno)) {
                LIST_ENTRY one;
                InitializeListHead(&one);
                kel_list_cut_to_tail(&one, &tid->buf_q, lastfrm);
                sc->sc_aggr_stats.aggr_out_of_order++;
                // The completion runs without the queue lock, so the caller must expect the lock
                // to be dropped here and the queue to change meanwhile.
                if (txq)
                    os_spin_unlock(&txq->axq_lock);
                kel_tx_complete_buf(sc, bf, &one, 0);
                if (txq)
                    kdl_os_spin_lock(&txq->axq_lock);
                continue;
            }
            status = KEL_AGGR_BAW_CLOSED;
            break;
        }
        // Rate lookup happens for the first frame only; its limit then governs the whole
        // aggregate.
        if (!first && n == 0 && !limit) {
            bool not_aggr = false;
            limit = kel_tx_aggr_limit(sc, tid->node, bf, burst, &not_aggr);
            sc->sc_aggr_last_rix = bf->bf_rcs[0].rix;
            sc->sc_aggr_last_flags = (uint8_t)bf->bf_rcs[0].flags;
            multi_stream = bf->bf_rcs[0].flags & (KEL_RC_DS | KEL_RC_TS);
        }
        const uint32_t len = bf->bf_frmlen + kDelimLen;
        kel_node* an = first ? first->bf_node : bf->bf_node;
        if (sc->sc_opmode == HAL_M_HOSTAP && !burst && multi_stream && an && an->an_smps == 2 && n > 0 &&
            sc->sc_rtsaggrlimit < al + bpad + len) {
            // The count is passed back through prev_frames, so that the next aggregate of the
            // burst counts these frames toward max_frames.
            status = KEL_AGGR_8K_LIMITED;
            *prev_frames = n;
            kel_debug_print(sc, KEL_DBG_XMIT, "%s AGGR_8K_LIMITED %d frames  al %d bpad %d al_delta %d\n", __func__,
                            (int)n, (int)al, (int)bpad, (int)len);
            break;
        }
        // The first frame is exempt, otherwise a limit of 0 would block the tid for good.
        if (n > 0 && limit < al + bpad + extra + len) {
            status = KEL_AGGR_LIMIT;
            break;
        }
        if (*prev_frames + n >= max_frames) {
            status = KEL_AGGR_LIMIT;
            break;
        }
        // The previous sub-frame's padding is added only once another follows, so the last one's
        // is never counted. Two frames of 1502 bytes without extra delimiters make 1506 + 2 + 1506
        // = 3014.
        al += bpad + len;
        uint32_t delims = kel_tx_num_delims(sc, first ? first : bf, bf->bf_frmlen);
        // The protocol layer may ask for at least two delimiters for this peer.
        if (cb && cb->frame_no_aggr && cb->frame_no_aggr(sc->sc_ieee, bf->bf_mpdu) && delims < 2)
            delims = 2;
        bpad = kDelimLen * delims + ((kDelimLen - (len % kDelimLen)) % kDelimLen);

        bf->bf_next = nullptr;
        // Each frame first ends the chain; the link is replaced below if another frame joins.
        kh->kh_set_desc_link(kh, lastfrm->bf_desc, 0);
        LIST_ENTRY frm;
        InitializeListHead(&frm);
        kel_list_cut_to_tail(&frm, &tid->buf_q, lastfrm);
        // The window check above guarantees that the distance is within baw_size.
        kel_tx_baw_add(sc, tid, bf);
        for (LIST_ENTRY* e = frm.Flink; e != &frm; e = e->Flink)
            kh->kh_set_11n_aggr_middle(kh, kel_buf_of(e)->bf_desc, delims);
        kel_list_splice_tail(bf_q, &frm);

        n++;
        if (prev) {
            prev->bf_next = bf;
            kh->kh_set_desc_link(kh, (prev->bf_lastfrm ? prev->bf_lastfrm : prev)->bf_desc, bf->bf_daddr);
        }
        if (!first)
            first = bf;
        prev = bf;
    }
    if (first) {
        // Total length and frame count are kept on the first buffer only; when no frame was taken,
        // bf_last comes back null.
        first->bf_al = (uint16_t)al;
        first->bf_nframes = n;
    }
    *bf_last = prev;
    return status;
}
