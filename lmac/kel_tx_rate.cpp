// The rate scenario of a frame or aggregate: four rate series with their
// tries, packet durations and transmit chains, the protection frame's rate
// and duration, and the two rate-table lookups of the transmit path.
#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"

namespace {

// Data bits per OFDM symbol of MCS 0..31 at 20 and 40 MHz.
const uint16_t kNdbps[32][2] = {
    {26, 54},     {52, 108},    {78, 162},    {104, 216},   {156, 324},   {208, 432},   {234, 486},   {260, 540},
    {52, 108},    {104, 216},   {156, 324},   {208, 432},   {312, 648},   {416, 864},   {468, 972},   {520, 1080},
    {78, 162},    {156, 324},   {234, 486},   {312, 648},   {468, 972},   {624, 1296},  {702, 1458},  {780, 1620},
    {104, 216},   {208, 432},   {312, 648},   {416, 864},   {624, 1296},  {832, 1728},  {936, 1944},  {1040, 2160},
};

// Bit 7 of a rate code marks an MCS rate, and the low seven bits are then the MCS number; 0x8F is
// MCS 15.
constexpr uint8_t kRateCodeMcs = 0x80;
constexpr uint8_t kCixUnset = 0xFF;
constexpr uint32_t kSmpsStatic = 1;
constexpr uint32_t kSmpsDynamic = 2;
constexpr uint32_t kSmartAntennaNone = 0xFFFFFFFF;
// Bluetooth-coexistence scheme flags that ask for the series adjustment.
constexpr uint32_t kBtSchemeSeriesAdjust = 0x3;

bool short_preamble(const kel_buf* bf) { return (bf->bf_txflags & KEL_TXCTL_F_SHORT_PREAMBLE) != 0; }

uint16_t ack_time(const kel_hal_rate_entry& e, bool sp) { return sp ? e.sp_ack_duration : e.lp_ack_duration; }

// Translates four of the rate-control flags to the hardware's series bits. The stream flags
// KEL_RC_DS and KEL_RC_TS have no bit here; they are read separately, for the chain choice and the
// SM power save test.
uint32_t series_hw_flags(uint16_t f)
{
    uint32_t out = 0;
    if (f & KEL_RC_RTS_CTS)
        out |= KEL_RATESERIES_RTS_CTS;
    if (f & KEL_RC_CW40)
        out |= KEL_RATESERIES_2040;
    if (f & KEL_RC_SGI)
        out |= KEL_RATESERIES_HALFGI;
    if (f & KEL_RC_STBC)
        out |= KEL_RATESERIES_STBC;
    return out;
}

uint32_t chain_select(kel_dev* sc, kel_node* an, const kel_rate_series& rs, uint8_t rate_code)
{
    // A rate that needs fewer chains than are active gets the mask listed for its chain count. A
    // count of zero means no answer and falls through to the current mask.
    uint32_t needed = kel_rate_tx_chains(sc, rs.rix, rs.flags);
    if (needed && sc->sc_tx_chains > needed)
        return kel_tx_chainmask_sel(sc, kel_chain_count_mask[needed % 3], rate_code);
    // This returns the same mask as the last line, but it has to come before the coexistence test:
    // a single-stream rate to a static SM power save peer must skip the Bluetooth adjustment.
    if (an->an_smps == kSmpsStatic && !(rs.flags & (KEL_RC_DS | KEL_RC_TS)))
        return kel_tx_chainmask_sel(sc, sc->sc_cur_txchainmask, rate_code);
    if ((kel_dev_flags3(sc) & KEL_F3_BTCOEX) && (sc->sc_btinfo.audio_stomp & kBtSchemeSeriesAdjust))
        return kel_bt_coex_series_adjust(sc, sc->sc_cur_txchainmask, rate_code);
    // Rate control reporting no chains keeps the current mask.
    return kel_tx_chainmask_sel(sc, sc->sc_cur_txchainmask, rate_code);
}

}  // namespace

// Air time in microseconds of a frame, or of the whole aggregate when KEL_BUFS_AGGR is set. Legacy
// rates go to the HAL, which takes no width or guard interval; MCS rates are worked out here. The
// result is 0 without a rate table, for a rate index out of range or for an MCS above 31.
uint32_t kel_pkt_duration(kel_dev* sc, uint8_t rix, const kel_buf* bf, bool width40, bool half_gi,
                          bool short_pre)
{
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!rt || rix >= KH_MAX_RATES)
        return 0;
    const uint32_t len = (bf->bf_state_flags & KEL_BUFS_AGGR) ? bf->bf_al : bf->bf_frmlen;
    const uint8_t code = rt->info[rix].rate_code;
    if (!(code & kRateCodeMcs))
        return kel_hal_computetxtime(sc->sc_hal, rt, len, rix, short_pre);

    const uint32_t mcs = code & 0x7F;
    if (mcs >= 32)
        return 0;  // no such MCS: the table has 32 rows
    // The 22 extra bits are the 16-bit service field and the 6 tail bits of the OFDM encoding.
    const uint32_t bits = 8 * len + 22;
    const uint32_t ndbps = kNdbps[mcs][width40 ? 1 : 0];
    // A partly filled symbol is sent whole, so the count rounds up: 1500 bytes at MCS 7 and 20 MHz
    // are 12022 bits, and 12022 / 260 gives 47 symbols.
    const uint32_t nsymbols = (bits + ndbps - 1) / ndbps;
    // A symbol lasts 4 us, or 3.6 us with the short guard interval, done in integers as 18/5
    // rounded up. 47 symbols take 188 us or 170 us.
    const uint32_t time = half_gi ? (nsymbols * 18 + 4) / 5 : nsymbols * 4;
    // Eight MCS numbers share a stream count, so bits 3 to 6 give it less one: 0x87 is one stream,
    // 0x88 is two.
    const uint32_t streams = ((code & 0x78) >> 3) + 1;
    // The preamble is counted as 32 us plus 4 us per stream. The 1500-byte example ends at 188 + 4
    // + 32 = 224 us.
    return time + 4 * streams + 32;
}

// On 5 GHz with KEL_F3_CAP110 set, a three-chain mask (7) is cut to two chains (3) for rate codes
// below 0x90, which are the legacy rates and MCS 0 to 15. Three-stream rates start at 0x90 and
// keep the full mask, as do other masks.
uint32_t kel_tx_chainmask_sel(kel_dev* sc, uint32_t chainmask, uint32_t rate_code)
{
    if (!(kel_dev_flags3(sc) & KEL_F3_CAP110) || !(sc->sc_curchan.channel_flags & CHANNEL_5GHZ))
        return chainmask;
    if (chainmask == 7 && rate_code < 0x90)
        return 3;
    return chainmask;
}

// Finds the first row with this 802.11 rate, in units of 500 kbps. The basic-rate bit is masked
// off the table's value but not off the argument, so pass it without that bit. No match also
// returns 0, which a caller can't tell from a hit on row 0.
uint8_t kel_rate_index_by_dot11(const kel_hal_rate_table* rt, uint8_t dot11_rate)
{
    for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++)
        if ((rt->info[i].dot11_rate & 0x7F) == dot11_rate)
            return (uint8_t)i;
    return 0;
}

uint8_t kel_rate_index_by_kbps(const kel_hal_rate_table* rt, uint32_t kbps)
{
    for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++)
        if (rt->info[i].rate_kbps == kbps)
            return (uint8_t)i;
    return 0;
}

// Settles the protection first, then the control rate, then fills the series, and hands the lot to
// the HAL in one call. The protection tests run in order of precedence, each able to override the
// ones before it, so moving one changes which wins. Without a node or a rate table the descriptor
// is left untouched.
void kel_tx_set_rate(kel_dev* sc, kel_buf* bf)
{
    kel_node* an = bf->bf_node;
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!an) {
        kel_assert_noop("an == null");
        return;
    }
    if (!rt)
        return;
    kel_hal* kh = sc->sc_hal;
    const bool sp = short_preamble(bf);
    const bool ht = (kel_dev_flags2(sc) & KEL_F2_HT) != 0;
    const bool is_data = (bf->bf_txflags & KEL_TXCTL_F_DATA) != 0;
    const bool is_aggr = (bf->bf_state_flags & KEL_BUFS_AGGR) != 0;

    uint8_t rix = 0;
    // The search runs backwards to find the last series with tries, the final fallback. Its row
    // supplies the default control rate and the acknowledgement time. If no series has tries, row
    // 0 is used.
    for (int i = KEL_NUM_RATE_SERIES - 1; i >= 0; i--) {
        if (bf->bf_rcs[i].tries) {
            rix = bf->bf_rcs[i].rix;
            break;
        }
    }
    if (rix >= KH_MAX_RATES)
        rix = 0;
    uint32_t prot = bf->bf_flags & (KEL_TXDESC_RTSENA | KEL_TXDESC_CTSENA);
    uint8_t cix = rt->info[rix].control_rate;
    bool isprot = false;
    bool dynamic_smps = false;

    if (prot & KEL_TXDESC_RTSENA) {
        isprot = true;
    } else if (sc->sc_protmode != 0 &&
               (rt->info[rix].phy == KH_PHY_OFDM || rt->info[rix].phy == KH_PHY_HT) &&
               !(bf->bf_flags & KEL_TXDESC_NOACK)) {
        // Protection mode 1 asks for RTS and other nonzero modes for CTS. The control rate then
        // comes from the configured protection rate instead of the frame's own.
        prot = sc->sc_protmode == 1 ? KEL_TXDESC_RTSENA : KEL_TXDESC_CTSENA;
        cix = rt->info[sc->sc_protrix < KH_MAX_RATES ? sc->sc_protrix : 0].control_rate;
        sc->sc_stats.ast_tx_protect++;
        isprot = true;
    }
    if (ht && is_data) {
        // Skipped when protection is already chosen, so a CTS choice made above is not turned into
        // RTS.
        if (!isprot && sc->sc_config.rts_all_data)
            prot = KEL_TXDESC_RTSENA;
        if (an->an_smps == kSmpsDynamic) {
            if (bf->bf_state_flags & KEL_BUFS_BURST2) {
                prot = 0;
            } else {
                // A peer in dynamic SM power save listens on one chain until a frame addressed to
                // it, such as an RTS, wakes the others.
                prot = KEL_TXDESC_RTSENA;
                dynamic_smps = true;
            }
        }
    }
    // Bursting forces RTS for single frames and for aggregates below the length limit, even where
    // the SM power save branch has just cleared it.
    if (sc->sc_burst_enable && (!is_aggr || bf->bf_al < sc->sc_burst_length_limit)) {
        prot = KEL_TXDESC_RTSENA;
        cix = rt->info[sc->sc_protrix < KH_MAX_RATES ? sc->sc_protrix : 0].control_rate;
        isprot = true;
    }
    // Placed after the other choices so that the aggregate limit has the last word on RTS. A CTS
    // request survives it.
    if (is_aggr && bf->bf_al > sc->sc_rtsaggrlimit)
        prot &= ~KEL_TXDESC_RTSENA;

    if (cix == kCixUnset)
        kel_assert_noop("cix not setup");
    // Brings an unset or oversized index back into the table before it is used as a subscript
    // below.
    if (cix >= KH_MAX_RATES)
        cix = (uint8_t)(cix % KH_MAX_RATES);
    uint32_t ctsrate = rt->info[cix].rate_code | (sp ? rt->info[cix].short_preamble : 0);

    if ((kel_dev_flags3(sc) & KEL_F3_BTCOEX) && kel_bt_coex_get_info(sc, 1, nullptr) == 1) {
        uint8_t last = an->an_rx_data_ratecode_last;
        if (last & 0x10)
            last &= (uint8_t)~0x04;
        for (uint32_t i = 0; i < KH_MAX_RATES; i++) {
            if (rt->info[i].rate_code != last)
                continue;
            uint8_t c = rt->info[i].control_rate;
            // With coexistence active, the protection frame's rate may only drop: the control rate
            // of the last received data rate replaces it when it is slower.
            if (c < KH_MAX_RATES && rt->info[c].rate_kbps < rt->info[cix].rate_kbps)
                ctsrate = rt->info[c].rate_code | (sp ? rt->info[c].short_preamble : 0);
            break;
        }
    }

    kel_hal_11n_rate_series series[KEL_NUM_RATE_SERIES];
    std::memset(series, 0, sizeof series);
    const uint16_t power_cap =
        (sc->sc_curchan.channel_flags & CHANNEL_2GHZ) ? sc->sc_txpow_limit_2g : sc->sc_txpow_limit_5g;
    for (uint32_t i = 0; i < KEL_NUM_RATE_SERIES; i++) {
        const kel_rate_series& rs = bf->bf_rcs[i];
        // An unused slot stays zeroed in its place; later series are not moved up.
        if (!rs.tries)
            continue;
        const uint8_t r = rs.rix < KH_MAX_RATES ? rs.rix : 0;
        const uint8_t code = rt->info[r].rate_code;
        series[i].tries = rs.tries;
        series[i].rate = code | (sp ? rt->info[r].short_preamble : 0);
        series[i].pkt_duration =
            kel_pkt_duration(sc, r, bf, (rs.flags & KEL_RC_CW40) != 0, (rs.flags & KEL_RC_SGI) != 0, sp);
        series[i].rate_flags = series_hw_flags(rs.flags);
        if (isprot)
            series[i].rate_flags |= KEL_RATESERIES_RTS_CTS;
        // Only multi-stream series need the peer's other chains awake, so single-stream fallbacks
        // go out without the extra RTS.
        if (dynamic_smps && (rs.flags & (KEL_RC_DS | KEL_RC_TS)))
            series[i].rate_flags |= KEL_RATESERIES_RTS_CTS;
        series[i].rate_index = r;
        series[i].tx_power_cap = bf->bf_txpower ? power_cap : 0;
        series[i].ch_sel = chain_select(sc, an, rs, code);
    }

    uint32_t ctsduration = 0;
    // Outside HT mode the protection duration is computed here: the CTS answer if RTS is used, the
    // frame at series 0, and the acknowledgement if one is expected. In HT mode it is passed as 0.
    if (prot && !ht) {
        const uint8_t r0 = bf->bf_rcs[0].rix < KH_MAX_RATES ? bf->bf_rcs[0].rix : 0;
        if (prot & KEL_TXDESC_RTSENA)
            ctsduration += ack_time(rt->info[cix], sp);
        ctsduration += kel_pkt_duration(sc, r0, bf, false, false, sp);
        if (!(bf->bf_flags & KEL_TXDESC_NOACK))
            ctsduration += ack_time(rt->info[rix], sp);
        // The duration covers the frame at series 0 only, so the fallback series are wiped rather
        // than sent under a reservation made for another rate.
        for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++)
            std::memset(&series[i], 0, sizeof series[i]);
    }

    // An aggregate spans several descriptors, so the HAL gets both ends of the chain. A buffer
    // without a bf_lastbf is its own last one.
    void* last_ds = bf->bf_lastbf ? bf->bf_lastbf->bf_desc : bf->bf_desc;
    kh->kh_set_11n_rate_scenario(kh, bf->bf_desc, last_ds, !(bf->bf_txflags & KEL_TXCTL_F_NO_DURATION), ctsrate,
                                 ctsduration, series, KEL_NUM_RATE_SERIES, prot, kSmartAntennaNone);
    if (sc->sc_burst_enable && prot)
        kh->kh_set_11n_burst_duration(kh, bf->bf_desc, sc->sc_burst_duration);
}
