// Per-frame receive processing shared by both bottom halves: the receive
// indication record (time stamp, rate, signal strengths), antenna and
// receive-chain tracking, the antenna features and the hand-over to the
// protocol layer; the per-node statistics operation with the reorder
// hand-off, and the node's receive clean-up.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

// Samples below this are dropped by kel_rssi_average and leave the average as it was; a sample of
// exactly -20 still counts.
constexpr int32_t kRssiMinSample = -20;
constexpr int8_t kAbsRssiOffset = 95;
constexpr uint8_t kFcTypeMask = 0x0C;
constexpr uint8_t kFcTypeMgmt = 0x00;
constexpr uint8_t kFcTypeData = 0x08;
constexpr uint8_t kFcBeacon = 0x80;
constexpr uint8_t kFcSubtypeMask = 0xF0;
constexpr uint8_t kFcSubtypeNull = 0x40;
constexpr uint8_t kFcSubtypeQosNull = 0xC0;
constexpr int32_t kRxIndicateMgmt = 0;
constexpr int32_t kRxIndicateData = 8;
// The switch test is "more than", so the third frame in a row on the other antenna makes it the
// default one.
constexpr uint8_t kAntennaSwitchFrames = 2;

bool valid(int8_t rssi) { return rssi != KEL_RSSI_INVALID; }

// Updates the "all" set and the beacon or non-beacon set of one node average.
void node_rssi(kel_node* an, uint32_t slot, int32_t sample, bool beacon)
{
    kel_rssi_average(&an->an_rssi[KEL_RSSI_GROUP_ALL][slot], sample);
    kel_rssi_average(&an->an_rssi[beacon ? KEL_RSSI_GROUP_BEACON : KEL_RSSI_GROUP_DATA][slot], sample);
}

}  // namespace

// Running average kept at 128 times the sample, a new sample weighing one eighth. KEL_RSSI_NONE
// marks an average without samples, which the first sample fills directly. Example: 40 gives 5120;
// a following 48 gives (6144 + 7 * 5120) >> 3 = 5248, which is 41 after division by 128.
void kel_rssi_average(int32_t* avg, int32_t sample)
{
    if (sample < kRssiMinSample)
        return;
    if (*avg == KEL_RSSI_NONE)
        *avg = sample * 128;
    else
        *avg = (sample * 128 + 7 * *avg) >> 3;
}

// Picks the receive chains worth keeping by comparing signal strengths against a reference, either
// the combined value or chain 1 or 2. The result is the current mask with bits removed, never
// added; 0 means that the reference is too weak to decide. Example: combined 40, chain 1 at 20 and
// a limit of 15 clear bit 0x02, so mask 7 becomes 5.
uint8_t kel_rx_chainmask_eval(kel_dev* sc, const kel_rx_status* rs)
{
    const bool five = (sc->sc_curchan.channel_flags & CHANNEL_5GHZ) != 0;
    const int32_t min = five ? sc->sc_rxchain_min5g : sc->sc_rxchain_min2g;
    const int32_t diff = five ? sc->sc_rxchain_diff5g : sc->sc_rxchain_diff2g;
    const int32_t comb = (uint8_t)rs->rs_rssi;
    const int32_t c1 = (uint8_t)rs->rs_rssi_ctl[1];
    const int32_t c2 = (uint8_t)rs->rs_rssi_ctl[2];
    int32_t ref;
    switch (sc->sc_rxchain_ref) {
    case 0:
        ref = comb;
        break;
    case 1:
        ref = c1;
        break;
    case 2:
        ref = c2;
        break;
    default:
        return sc->sc_cur_rxchainmask;
    }
    if (ref < min)
        return 0;
    uint8_t mask = sc->sc_cur_rxchainmask;
    if (sc->sc_rxchain_ref == 0) {
        if (comb - c1 > diff)
            mask &= (uint8_t)~0x02;
        if (comb - c2 > diff)
            mask &= (uint8_t)~0x04;
    } else if (sc->sc_rxchain_ref == 1) {
        if (c1 - c2 > diff)
            mask &= (uint8_t)~0x04;
    } else if (c2 - c1 > diff) {
        mask &= (uint8_t)~0x02;
    }
    return mask;
}

// Flags are only ORed into the record, and several fields are written only for valid readings, so
// the caller must pass an initialised record. The same holds for out_chainmask_changed, which is
// set to 1 on a change and otherwise left alone.
void kel_rx_indicate_frame(kel_dev* sc, kel_buf* bf, kel_rx_status* rs, uint8_t fc0, kel_rx_ind* ind,
                           int* out_chainmask_changed)
{
    wbuf* buf = bf->bf_mpdu;
    const uint8_t* hdr = buf->data;
    kel_dev_stats* st = &sc->sc_stats;

    ind->ri_tsf = sc->sc_opmode == HAL_M_HOSTAP ? 0 : kel_rx_extend_tsf(sc, rs->rs_timestamp);
    const kel_hwmap_entry& rate = sc->sc_hwmap[rs->rs_rate];
    ind->ri_rate = rate.ieeerate;
    ind->ri_ratekbps = rate.rate_kbps;
    ind->ri_ratecode = rs->rs_rate;
    // The rate table holds the narrow-channel, long-guard-interval rate for codes with the top bit
    // set; the fixed-point factors scale it. For 65000 kbps, 133/64 gives 135078 (wide), 591/256
    // gives 150058 (wide, half guard interval) and 71/64 gives 72109 (narrow, half guard
    // interval).
    if (rs->rs_rate & 0x80) {
        if (rs->rs_flags & KEL_RXF_2040) {
            ind->ri_flags |= KEL_RI_40;
            if (rs->rs_flags & KEL_RXF_HALF_GI) {
                ind->ri_ratekbps = (ind->ri_ratekbps * 591) >> 8;
            } else {
                ind->ri_ratekbps = (ind->ri_ratekbps * 133) >> 6;
                ind->ri_flags |= KEL_RI_LONG_GI;
            }
        } else if (rs->rs_flags & KEL_RXF_HALF_GI) {
            ind->ri_ratekbps = (ind->ri_ratekbps * 71) >> 6;
        } else {
            ind->ri_flags |= KEL_RI_LONG_GI;
        }
    }
    // Turns the relative reading into an absolute one: 40 becomes -55.
    if (valid(rs->rs_rssi))
        ind->ri_abs_rssi = (int8_t)(rs->rs_rssi - kAbsRssiOffset);
    bf->bf_status |= KEL_RXBUF_SEEN;
    st->ast_rx_antenna[rs->rs_antenna & 7]++;

    if (!(kel_dev_flags2(sc) & KEL_F2_HT)) {
        ind->ri_rssi = rs->rs_rssi;
        // A subframe with more of its aggregate to follow takes neither branch. Its KEL_RI_RSSI
        // flag is not set here, which keeps kel_rx_node_stats_update from averaging a missing
        // value.
        ind->ri_flags |= KEL_RI_RSSI;
    } else if (rs->rs_more_aggr == 0) {
        ind->ri_numchains = sc->sc_rx_chains;
        if (valid(rs->rs_rssi)) {
            ind->ri_rssi = rs->rs_rssi;
            st->ast_rx_rssi[0] = rs->rs_rssi;
            ind->ri_flags |= KEL_RI_RSSI;
        }
        for (int i = 0; i < 3; i++) {
            if (valid(rs->rs_rssi_ctl[i])) {
                ind->ri_rssictl[i] = rs->rs_rssi_ctl[i];
                // In ast_rx_rssi, index 0 is the combined value, 1 to 3 are the control readings
                // and 4 to 6 the extension readings.
                st->ast_rx_rssi[1 + i] = rs->rs_rssi_ctl[i];
                ind->ri_flags |= KEL_RI_CHAIN_CTL;
            }
        }
        if (rs->rs_flags & KEL_RXF_2040) {
            for (int i = 0; i < 3; i++) {
                if (valid(rs->rs_rssi_ext[i])) {
                    ind->ri_rssiextn[i] = rs->rs_rssi_ext[i];
                    st->ast_rx_rssi[4 + i] = rs->rs_rssi_ext[i];
                    ind->ri_flags |= KEL_RI_CHAIN_EXT;
                }
            }
        }
    }
    if (rs->rs_flags & KEL_RXF_INDICATE)
        ind->ri_flags |= KEL_RI_INDICATE;

    // Counts consecutive frames that arrived on an antenna other than the default; one frame on
    // the default antenna starts the count again.
    if (kel_dev_flags(sc) & KEL_F_DIVERSITY) {
        if (rs->rs_antenna == sc->sc_defant) {
            sc->sc_rxotherant = 0;
        } else if (++sc->sc_rxotherant > kAntennaSwitchFrames) {
            kel_set_def_antenna(sc, rs->rs_antenna);
        }
    }

    st->ast_rx_frames++;
    kel_mode_stats(sc)->counters[KEL_MS_RX_FRAMES]++;
    // The first address starts at byte 4, hence the minimum of 5 bytes; its lowest bit marks a
    // group address.
    if (buf->pktlen >= 5 && (hdr[4] & 0x01))
        kel_mode_stats(sc)->counters[KEL_MS_RX_MCAST]++;
    // The evaluation runs only while both flags are set. A non-zero mask clears both, so it is not
    // repeated until they are set again; a 0 leaves them, and the next frame tries once more.
    if ((kel_dev_flags2(sc) & (KEL_F2_PER_ASSOC_CHAINMASK | KEL_F2_VAP_UP)) ==
        (KEL_F2_PER_ASSOC_CHAINMASK | KEL_F2_VAP_UP)) {
        uint8_t mask = kel_rx_chainmask_eval(sc, rs);
        if (mask) {
            kel_dev_word_set(&sc->sc_flags2, KEL_F2_PER_ASSOC_CHAINMASK | KEL_F2_VAP_UP, false);
            if (mask != sc->sc_cur_rxchainmask) {
                sc->sc_cur_rxchainmask = mask;
                *out_chainmask_changed = 1;
                // The chain count must follow the mask. ri_numchains was filled above, so this
                // frame still reports the count in force before the change.
                sc->sc_rx_chains = sc->sc_chain_table[mask];
            }
        }
    }

    if ((kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV) && fc0 == kFcBeacon && (ind->ri_flags & KEL_RI_RSSI))
        kel_slow_ant_div(&sc->sc_antdiv, hdr, rs);
    // The smart antenna takes precedence: while it is enabled, antenna combining gets no updates.
    if (sc->sc_smartant_enable)
        kel_smartant_rx_update(sc->sc_smartant, hdr, rs, ind->ri_ratekbps);
    else if (kel_dev_flags3(sc) & KEL_F3_ANT_COMB)
        kel_ant_comb_update(&sc->sc_antcomb, rs);

    // Read before the hand-over, since the buffer may no longer be ours once rx_indicate returns.
    // Only this copy is used afterwards.
    const uint16_t pktlen = buf->pktlen;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    int32_t type = cb && cb->rx_indicate ? cb->rx_indicate(sc->sc_ieee, buf, ind, rs->rs_keyix) : -1;
    if (type == kRxIndicateMgmt) {
        st->ast_rx_mgmt++;
    } else if (type == kRxIndicateData) {
        const uint8_t subtype = fc0 & kFcSubtypeMask;
        // Null frames carry no payload, so they neither drive the LED nor count as data traffic.
        if (subtype != kFcSubtypeNull && subtype != kFcSubtypeQosNull) {
            kel_led_report_traffic(&sc->sc_led_control, pktlen);
            st->ast_rx_data++;
            kel_bt_coex_info* bt = &sc->sc_btinfo;
            if (bt->want_data_tsf && bt->data_timer)
                bt->last_data_tsf = kel_gen_timer_read_tsf(sc, bt->data_timer);
        }
    }
}

// Sets out_consumed to 1 when the reorder code has taken the buffer, whatever the result; the
// caller must then leave it alone. With 0 and -1 the buffer is still the caller's.
int32_t kel_rx_node_stats_update(kel_dev* sc, kel_node* an, uint32_t aggr_ok, wbuf* buf, kel_rx_ind* ind,
                                 uint32_t* out_consumed)
{
    const uint8_t* hdr = buf->data;
    const uint32_t len = hdr ? buf->pktlen : 0;
    const uint8_t fc0 = len >= 1 ? hdr[0] : 0;
    if (len >= 1 && (fc0 & kFcTypeMask) == kFcTypeData) {
        const uint32_t kbps = ind->ri_ratekbps;
        // Same one-eighth weighting as kel_rssi_average, with 0 meaning no average yet. The sum is
        // formed in 64 bits so that it cannot wrap. Example: 54000 kbps stores 6912000; a
        // following 6000 gives 6144000, or 48000 kbps.
        an->an_rx_data_rate_avg = an->an_rx_data_rate_avg == 0
                                      ? kbps * 128
                                      : (uint32_t)(((uint64_t)kbps * 128 + 7ull * an->an_rx_data_rate_avg) >> 3);
        an->an_rx_data_rate_last = kbps;
        an->an_rx_data_ratecode_last = ind->ri_ratecode;
    }
    kel_dev_vap* avp = an->an_avp;
    // A station averages only frames whose transmitter address, bytes 10 to 15, is its BSSID, so
    // that other senders do not distort the signal of its access point. In other modes, or without
    // a vap, each frame counts.
    const bool from_bss =
        !avp || avp->av_opmode != HAL_M_STA || (len >= 16 && std::memcmp(hdr + 10, avp->av_bssid, 6) == 0);
    if ((ind->ri_flags & KEL_RI_RSSI) && from_bss) {
        const bool beacon = len >= 1 && (fc0 & kFcTypeMask) == kFcTypeMgmt && fc0 == kFcBeacon;
        node_rssi(an, KEL_RSSI_COMBINED, ind->ri_rssi, beacon);
        if (ind->ri_flags & KEL_RI_CHAIN_CTL)
            for (uint32_t i = 0; i < 3; i++)
                node_rssi(an, KEL_RSSI_CTL0 + i, ind->ri_rssictl[i], beacon);
        if (ind->ri_flags & KEL_RI_CHAIN_EXT)
            for (uint32_t i = 0; i < 3; i++)
                node_rssi(an, KEL_RSSI_EXT0 + i, ind->ri_rssiextn[i], beacon);
    }
    // This has to come last: kel_ampdu_input may free the buffer or pass it on, so the header must
    // not be read after it.
    if (aggr_ok && (kel_dev_flags(sc) & KEL_F_RX_AGGR)) {
        *out_consumed = 1;
        return kel_ampdu_input(sc, an, buf, ind);
    }
    *out_consumed = 0;
    return -1;
}

void kel_fill_radiotap_hdr_op(kel_dev* sc, void* radiotap, void* ppi, wbuf* buf)
{
    kel_buf* bf = kel_rx_buf_of(buf);
    // With EDMA the receive status lies at the start of the descriptor itself; otherwise it is
    // kept in the buffer record.
    const kel_rx_status* rs = (kel_dev_flags3(sc) & KEL_F3_EDMA) ? (const kel_rx_status*)bf->bf_desc : &bf->bf_rx_status;
    kel_hal* kh = sc->sc_hal;
    kh->kh_fill_radiotap_hdr(kh, (kel_hal_radiotap_record*)radiotap, (kel_hal_ppi_record*)ppi, bf->bf_desc, rs);
}

void kel_rx_node_free(kel_dev* sc, kel_node* an)
{
    // Comes before the timers are freed, as it cancels them and discards held frames. The loop
    // below checks each timer because kel_rx_node_init sets them up only when receive aggregation
    // is on.
    kel_rx_node_cleanup(sc, an);
    if (!(kel_dev_flags(sc) & KEL_F_RX_AGGR))
        return;
    for (kel_rx_tid& tid : an->an_rx_tid) {
        if (!kel_internal_timer_is_initialized(&tid.timer))
            continue;
        kel_internal_timer_cancel(&tid.timer);
        kel_internal_timer_free(&tid.timer);
    }
}
