// Rate control of the 802.11n families: a node's valid rates from its rate
// sets, the four series of each frame (throughput estimate below a ceiling
// that rises by probing), and the update of error rates, signal thresholds
// and the ceiling from each transmit status.
#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"

namespace {

// Error rate by retries (capped at 9), percent.
constexpr uint8_t kPerOfRetries[10] = {0, 25, 50, 75, 80, 83, 85, 87, 88, 90};
// Hardware index -> table index of the HT modes.
constexpr uint8_t kHtMap5[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 32, 34, 36};
// Used by kel_rate_series_to_index for modes 6, 9 and 10, while kHtMap5 serves modes 5, 7 and 8.
// The two agree up to hardware index 15 and split from there: index 16 is table index 16 here and
// 17 in the other, index 31 is 33 here and 36 there. A table entry added or moved in those modes
// needs the matching map changed too.
constexpr uint8_t kHtMap2[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33};

// Error rates under this count as this much in the choice, so small differences between good rates
// don't outweigh a faster user rate.
constexpr uint32_t kPerFloor = 12;
constexpr uint32_t kShortRetryRun = 10;
constexpr uint32_t kLowRateRun = 10;
// Starting from 0, two failures of kFailPer (30, then 60) are enough to pass it.
constexpr uint32_t kPerCeilingDown = 54;
constexpr uint32_t kProbePerMax = 12;
constexpr uint32_t kProbePerReset = 30;
constexpr uint8_t kProbePerAfter = 20;
// Equal to 100 - kPerFloor: the lower neighbour is judged as if it ran at the floor error rate,
// whatever its own record says.
constexpr uint32_t kNextLowerWeight = 88;
constexpr uint32_t kFailPer = 30;
constexpr uint32_t kRetryPer = 12;
constexpr int32_t kCw40RssiPenalty = 3;
constexpr int32_t kRssiSamples = 5;
constexpr uint8_t kAvoidCodes[3] = {0x1A, 0x1B, 0x1E};
constexpr uint32_t kBtAvoidFlags = (1u << 27) | (1u << 28);
constexpr uint32_t kBtAudioStomp = 0x1;

// Bundle passed to the helpers here. set_up fills it with borrowed pointers, and rn or t may be
// null when set_up returns false.
struct ctx11n {
    kel_dev* sc;
    kel_node* an;
    kel_rate_node* rn;
    const kel_rate_table_11n* t;
};

// Does no range check: r must be below the table's rate_count.
const kel_rate_entry_11n& ent(const ctx11n& c, uint32_t r) { return c.t->info[r]; }

bool bt_avoid(kel_dev* sc)
{
    return (sc->sc_btinfo.flags & kBtAvoidFlags) || (sc->sc_btinfo.audio_stomp & kBtAudioStomp);
}

bool avoided_code(uint8_t code)
{
    for (uint8_t c : kAvoidCodes)
        if (code == c)
            return true;
    return false;
}

// An index outside the state array counts as failing completely, which makes its estimated
// throughput 0.
uint32_t per_of(const kel_rate_node* rn, uint32_t r) { return r < KEL_RC_MAX_RATES ? rn->rn_state[r].per : 100; }

// Applies no floor to the error rate, unlike the estimate in kel_rate_find_best.
uint32_t tput(const ctx11n& c, uint32_t r) { return ent(c, r).user_kbps * (100 - per_of(c.rn, r)); }

// Position of a table index in the valid list, -1 when absent.
int32_t position_of(const kel_rate_node* rn, uint32_t r)
{
    for (uint32_t p = 0; p < rn->rn_valid_count && p < KEL_RC_MAX_RATES; p++)
        if (rn->rn_valid_list[p] == r)
            return (int32_t)p;
    return -1;
}

// The next lower valid rate of r, or false.
bool next_lower(const ctx11n& c, uint32_t r, uint8_t* out)
{
    const int32_t p = position_of(c.rn, r);
    // Covers both a rate missing from the list (-1) and the lowest one (0).
    if (p < 1)
        return false;
    const uint8_t l = c.rn->rn_valid_list[p - 1];
    // An avoided neighbour ends the search instead of being skipped, so the caller stays at r even
    // if a usable rate lies further down.
    if (bt_avoid(c.sc) && avoided_code(ent(c, l).rate_code))
        return false;
    *out = l;
    return true;
}

// Goes down one position in the valid list, or as far as next_lower allows with to_bottom. With
// nothing below it returns r itself, so a retry chain that reaches the lowest rate repeats it.
uint8_t kel_rate_step_down(const ctx11n& c, uint8_t r, bool to_bottom)
{
    for (uint32_t n = 0; n < (to_bottom ? KEL_RC_MAX_RATES : 1u); n++) {
        uint8_t l;
        if (!next_lower(c, r, &l))
            break;
        r = l;
    }
    return r;
}

// HT kinds come in threes by stream count: 4-6 are 20 MHz, 7-9 40 MHz, 10-12 20 MHz short GI,
// 13-15 40 MHz short GI. Kind 14 thus gives two streams, 40 MHz and short GI. Kinds below 4 give
// no flag.
uint32_t kind_flags(uint32_t kind)
{
    uint32_t f = 0;
    if (kind == 5 || kind == 8 || kind == 11 || kind == 14)
        f |= KEL_RC_DS;
    if (kind == 6 || kind == 9 || kind == 12 || kind == 15)
        f |= KEL_RC_TS;
    if ((kind >= 7 && kind <= 9) || kind >= 13)
        f |= KEL_RC_CW40;
    if (kind >= 10)
        f |= KEL_RC_SGI;
    return f;
}

bool node_stbc(const kel_rate_node* rn) { return (rn->rn_stream_flags & KEL_RCS_STBC_MASK) != 0; }

void kel_rate_set_series(const ctx11n& c, uint32_t r, uint32_t tries, bool rts, kel_rate_series* s)
{
    const kel_rate_entry_11n& e = ent(c, r);
    uint32_t flags = kind_flags(e.phy) | (rts ? KEL_RC_RTS_CTS : 0);
    // STBC is sent for codes 0x80 to 0x87, MCS 0 to 7, which carry one stream; codes with more
    // streams go without it even on an STBC node.
    if (node_stbc(c.rn) && e.rate_code >= 0x80 && e.rate_code <= 0x87)
        flags |= KEL_RC_STBC;
    // The series carries the hardware index, not the table index. On completion
    // kel_rate_series_to_index turns it and the flags back into a table index, so both must
    // describe the same entry.
    s->rix = e.hw_index;
    s->tries = (uint8_t)tries;
    s->flags = (uint16_t)flags;
    s->max4msframelen = e.max_aggr_len;
}

// Has no upper bound; kel_rate_phy_allowed adds the limit of 15 itself.
bool is_cw40_kind(uint32_t kind) { return (kind >= 7 && kind <= 9) || kind >= 13; }

// Whether any validity field the node's streams select is set.
bool valid_for_node(const kel_rate_node* rn, uint32_t valid)
{
    const uint8_t sf = rn->rn_stream_flags;
    const bool stbc = node_stbc(rn);
    for (uint32_t f = 0; f < 6; f++) {
        if (!((valid >> (4 * f)) & 0xF))
            continue;
        const uint32_t streams = f % 3;
        // Fields 0 to 2 are one, two and three streams without STBC, 3 to 5 the same with it.
        // Field 4 therefore matches a node with the dual flag and a nonzero STBC count.
        const bool wants_stbc = f >= 3;
        const uint8_t sbit = streams == 0 ? KEL_RCS_SINGLE : (streams == 1 ? KEL_RCS_DUAL : KEL_RCS_TRIPLE);
        if ((sf & sbit) && wants_stbc == stbc)
            return true;
    }
    return false;
}

/* ---- the choice ---------------------------------------------------------------------------- */

uint8_t lowest_position(const ctx11n& c)
{
    if (!bt_avoid(c.sc))
        return 0;
    for (uint32_t p = 0; p < c.rn->rn_valid_count; p++)
        if (!avoided_code(ent(c, c.rn->rn_valid_list[p]).rate_code))
            return (uint8_t)p;
    // With every valid rate on the avoid list the lowest is used anyway, so the caller still gets
    // a position in the list.
    return 0;
}

// Picks the rate for a frame's first series: the best estimated throughput among valid rates no
// faster than the ceiling, or the lowest rate on request, and now and then the next rate up as a
// probe. The valid list must not be empty. Besides returning a table index it changes the node:
// aged RSSI, best throughput, ceiling and probe state, which kel_rate_update reads when the status
// arrives.
uint8_t kel_rate_find_best(const ctx11n& c, bool probe_ok, uint32_t* probe, bool use_lowest, uint8_t log_byte)
{
    kel_rate_node* rn = c.rn;
    kel_dev* sc = c.sc;
    *probe = 0;
    const uint32_t now = kel_rate_now_ms();
    int32_t reduction = 0;
    rn->rn_rssi_last_choice = (int8_t)kel_rate_aged_rssi(rn, now, &reduction);

    uint32_t best_tput = 0;
    const uint8_t low = lowest_position(c);
    uint8_t best = rn->rn_valid_list[low];
    // The ceiling is compared by user rate, not by index, because table indexes don't follow speed
    // across phy kinds.
    const uint32_t ceiling_user = ent(c, rn->rn_ceiling).user_kbps;
    for (int32_t p = (int32_t)rn->rn_valid_count - 1; p >= (int32_t)low; p--) {
        const uint8_t r = rn->rn_valid_list[p];
        const kel_rate_entry_11n& e = ent(c, r);
        if (e.user_kbps > ceiling_user)
            continue;
        // Example: 50000 kbit/s at 5 percent counts as 12 percent and gives 50000 * 88 = 4400000,
        // while 60000 at 30 percent gives 60000 * 70 = 4200000, so the slower rate wins.
        const uint32_t per = per_of(rn, r) < kPerFloor ? kPerFloor : per_of(rn, r);
        const uint32_t est = e.user_kbps * (100 - per);
        if (est >= best_tput) {  // walking down: ties go to the lower rate
            best_tput = est;
            best = r;
        }
    }
    rn->rn_best_tput = best_tput;
    uint8_t choice = use_lowest ? rn->rn_valid_list[low] : best;
    // Happens when the lowest usable rate is itself above the ceiling, for instance when avoided
    // codes move the lowest position up. The ceiling follows, so that the probe test below can
    // still match.
    if (ent(c, choice).user_kbps > ceiling_user)
        rn->rn_ceiling = choice;

    // A probe is sent from the ceiling alone, and just while that rate works well; below it the
    // estimate already has room to climb.
    if (probe_ok && choice == rn->rn_ceiling && per_of(rn, choice) <= kProbePerMax) {
        const int32_t p = position_of(rn, choice);
        // Besides a higher valid rate, a probe needs the interval to have passed and at least one
        // first-try success since the last probe. The unsigned subtraction keeps working when the
        // millisecond clock wraps.
        if (p >= 0 && p + 1 < (int32_t)rn->rn_valid_count && now - rn->rn_probe_time > c.t->probe_interval_ms &&
            rn->rn_success_count >= 1) {
            // The ceiling stays where it is; kel_rate_update raises it once the probe gets
            // through. Clearing the success count makes the next probe wait for fresh evidence.
            choice = rn->rn_valid_list[p + 1];
            rn->rn_probe_rate = choice;
            rn->rn_probe_time = now;
            rn->rn_success_count = 0;
            *probe = 1;
        }
    }
    if (rn->rn_table_size && choice > rn->rn_table_size - 1)
        choice = (uint8_t)(rn->rn_table_size - 1);

    // Without a limit each choice is logged; with one, a single choice per arming, since the flag
    // is cleared here.
    if (!sc->sc_rc_log_limit || sc->sc_rc_log_armed) {
        sc->sc_rc_log_armed = 0;
        kel_rate_log_record rec{};
        rec.node = rn;
        rec.rate_index = choice;
        rec.rate_code = ent(c, choice).rate_code;
        rec.rssi = reduction;
        rec.per = per_of(rn, choice);
        rec.rssi_threshold = choice < KEL_RC_MAX_RATES ? rn->rn_state[choice].rssi_thres : 0;
        rec.probe = *probe;
        rec.log_byte = log_byte;
        kel_rate_log_choice(sc, rec);
    }
    if (!*probe)
        rn->rn_tx_rate_kbps = ent(c, choice).rate_kbps;

    // A choice the node's stream flags don't cover is replaced by the first table entry they do
    // cover. If there is none the choice stands.
    if (!valid_for_node(rn, ent(c, choice).valid)) {
        for (int32_t i = 0; i < c.t->rate_count; i++) {
            if (valid_for_node(rn, c.t->info[i].valid)) {
                choice = (uint8_t)i;
                break;
            }
        }
    }
    return choice;
}

// Series of the vap's fixed rates.
void fixed_series(const ctx11n& c, uint32_t codes, uint32_t tries, kel_rate_series* series)
{
    kel_dev* sc = c.sc;
    kel_rate_node* rn = c.rn;
    const kel_hal_rate_table* hrt = sc->sc_currates;
    for (uint32_t i = 0; i < KEL_NUM_RATE_SERIES; i++) {
        kel_rate_series& s = series[i];
        // Byte i belongs to series i: codes 0x8C8D give series 0 the code 0x8D and series 1 the
        // code 0x8C.
        uint8_t code = (uint8_t)(codes >> (8 * i));
        // In the last series codes 0x70 to 0x7F stand for HT codes: 0x73 becomes 0x83.
        if (i == 3 && code >= 0x70 && code <= 0x7F)
            code = (uint8_t)(0x80 | (code & 0x0F));
        s.tries = (uint8_t)(tries >> (8 * i));
        s.flags = 0;
        if (code & 0x80) {
            const uint32_t streams = (rn->rn_flags & KEL_RCF_TS) ? 2 : ((rn->rn_flags & KEL_RCF_DS) ? 1 : 0);
            // The short-GI kind for the node's width and streams: 40 MHz with two streams gives 13
            // + 1 = 14. A table entry with this kind and code must exist for short GI to be used.
            const uint32_t sgi_kind = ((rn->rn_flags & KEL_RCF_CW40) ? KEL_RC_KIND_HT40_1_SGI : KEL_RC_KIND_HT20_1_SGI) + streams;
            bool found = false;
            for (int32_t j = 0; j < c.t->rate_count && !found; j++)
                found = c.t->info[j].rate_code == code && c.t->info[j].phy == sgi_kind;
            // The flag is cleared in the node record, so later series and later frames use the
            // long guard interval as well, until association set-up writes rn_flags anew.
            if (!found)
                rn->rn_flags &= (uint16_t)~KEL_RCF_SGI;  // for good
            // Node flags are copied bit for bit into series flags and tested below under their
            // KEL_RC_ names, so the two sets must keep the same bit values.
            s.flags = (uint16_t)(rn->rn_flags & (KEL_RCF_DS | KEL_RCF_CW40 | KEL_RCF_SGI | KEL_RCF_TS));
            if (node_stbc(rn) && code <= 0x87)
                s.flags |= KEL_RC_STBC;
        }
        uint8_t rix = sc->sc_rixmap[code];
        // A code the current mode doesn't know falls back to the last rate of the hardware table,
        // or to index 0 without a table.
        if (rix == KEL_RC_INDEX_NONE)
            rix = (hrt && hrt->rate_count) ? (uint8_t)(hrt->rate_count - 1) : 0;
        s.rix = rix;
        // Stays 0 when an index below falls outside the table.
        s.max4msframelen = 0;
        if (rix < (uint32_t)c.t->rate_count) {
            const kel_rate_entry_11n& e = ent(c, rix);
            uint32_t at = e.hw_index;
            if ((s.flags & KEL_RC_CW40) && (s.flags & KEL_RC_SGI))
                at = e.cw40sgi_index;
            else if (s.flags & KEL_RC_SGI)
                at = e.sgi_index;
            else if (s.flags & KEL_RC_CW40)
                at = e.cw40_index;
            if (at < (uint32_t)c.t->rate_count)
                s.max4msframelen = ent(c, at).max_aggr_len;
        }
    }
}

/* ---- the update ------------------------------------------------------------------------------------ */

uint32_t rx_frames_accepted(kel_dev* sc) { return sc->sc_stats.ast_rx_mgmt + sc->sc_stats.ast_rx_data; }

// Learns from one series at table index r. Kind 0 means the frame finished here, and just then do
// retries and bad count; kind 1 is a failed frame; kind 2 is a milder miss, a series that ran out
// before a later one delivered or a failed single try. The order matters: the error rate is
// updated first, then the ceiling is judged by it, then the neighbours are aligned, and ageing
// comes last.
void kel_rate_update(const ctx11n& c, uint32_t r, uint32_t kind, uint32_t retries, int32_t rssi, uint32_t frames,
                     uint32_t bad, bool hit, uint8_t log_byte)
{
    kel_dev* sc = c.sc;
    kel_rate_node* rn = c.rn;
    kel_rate_log_record rec{};
    rec.node = rn;
    rec.rate_index = r;
    rec.rate_code = ent(c, r).rate_code;
    rec.kind = kind;
    rec.retries = retries;
    rec.log_byte = log_byte;

    // A short-retry hit is logged but normally teaches nothing about the rate. With the node's
    // tolerance set, the first hit stores the device's count of received frames as a reference,
    // and later hits are learned from once the count has passed it.
    if (hit) {
        bool learn = false;
        if (rn->rn_short_retry_tolerance) {
            const uint32_t count = rx_frames_accepted(sc);
            if (!sc->sc_rc_rxcnt_valid) {
                sc->sc_rc_rxcnt_ref = count;
                sc->sc_rc_rxcnt_valid = 1;
            } else {
                learn = count > sc->sc_rc_rxcnt_ref;
            }
        }
        if (!learn) {
            rec.rssi = rssi;
            kel_rate_log_update(sc, rec);
            return;
        }
    }
    // Done before the value is stored, so the RSSI history and the threshold samples use the
    // reduced figure: 20 becomes 17, and 2 becomes 0 rather than negative.
    if (is_cw40_kind(ent(c, r).phy))
        rssi = rssi < kCw40RssiPenalty ? 0 : rssi - kCw40RssiPenalty;
    rec.rssi = rssi;

    const uint32_t now = kel_rate_now_ms();
    kel_rate_state* st = rn->rn_state;
    bool thres_changed = false;
    if (kind == 0) {
        const uint32_t k = retries > 9 ? 9 : retries;
        uint32_t per = st[r].per;
        // Seven eighths of the old error rate plus one eighth of the new. From 40 with two
        // retries: 40 - 5 + 50 / 8 = 41.
        if (bad == 0)
            per = per - per / 8 + kPerOfRetries[k] / 8;
        else if (frames)
            per = per - per / 8 + ((k * frames + bad) * 100 / (frames * (k + 1))) / 8;
        st[r].per = (uint8_t)(per > 100 ? 100 : per);
        // Shift oldest first, or a sample is lost. kel_rate_aged_rssi takes the median of these
        // three and ages it from the time set below.
        rn->rn_rssi_prev2 = rn->rn_rssi_prev;
        rn->rn_rssi_prev = rn->rn_rssi_ack;
        rn->rn_rssi_ack = (int8_t)rssi;
        rn->rn_rssi_time = now;
        if (rn->rn_probe_rate && r == rn->rn_probe_rate) {
            // A probe succeeds when it needed no retry and at most half of its subframes were bad.
            // Otherwise the ceiling stays, and the pending probe is cleared in both cases.
            if (retries == 0 && bad <= frames / 2) {
                rn->rn_ceiling = (uint8_t)r;
                // Old failures would keep the new ceiling's estimate low, or pull it straight down
                // again below, so a high error rate is brought to 20.
                if (st[r].per > kProbePerReset)
                    st[r].per = kProbePerAfter;
                // Dating the probe back half an interval lets the next one go out after the other
                // half, so a node climbs faster while probes succeed.
                rn->rn_probe_time = now - c.t->probe_interval_ms / 2;
            }
            rn->rn_probe_rate = 0;
        }
        if (retries == 0) {
            // Successes below the ceiling don't count toward the next probe. The count stops at
            // 255 instead of wrapping to 0.
            if (r == rn->rn_ceiling && rn->rn_success_count < 255)
                rn->rn_success_count++;
            int32_t avg;
            // The order of the tests matters: avg is set just when kel_rate_rssi_sample returns
            // true, and a signal under the rate's minimum must not enter the samples. The
            // threshold drops by one when the average is close to or under it.
            if (rssi >= ent(c, r).min_ack_rssi && kel_rate_rssi_sample(rn, r, rssi, kRssiSamples, &avg) &&
                avg < st[r].rssi_thres + 2 && st[r].rssi_thres > ent(c, r).min_ack_rssi) {
                st[r].rssi_thres--;
                thres_changed = true;
            }
        } else {
            // A single retried frame puts off the next probe until another first-try success at
            // the ceiling.
            rn->rn_success_count = 0;
        }
    } else {
        uint32_t per = st[r].per;
        // An outright failure adds 30. The milder kind adds 12 after taking off an eighth: 0 goes
        // to 12, then 23, then 33.
        per = kind == 1 ? per + kFailPer : per - per / 8 + kRetryPer;
        st[r].per = (uint8_t)(per > 100 ? 100 : per);
        if (rn->rn_probe_rate == r)
            rn->rn_probe_rate = 0;
    }

    // A bad rate at or below the ceiling pulls it under the rate.
    uint8_t l;
    if (st[r].per > kPerCeilingDown && r > 0 && ent(c, r).rate_kbps <= ent(c, rn->rn_ceiling).rate_kbps) {
        if (next_lower(c, r, &l))
            rn->rn_ceiling = l;
        // Restarts the full probe interval even if there was no lower rate to fall back to.
        rn->rn_probe_time = now;
    }
    // Drops the ceiling when the lower neighbour promises more. With the neighbour at 40000
    // kbit/s, 40000 * 88 = 3520000 beats 50000 at 30 percent, 3500000.
    if (r == rn->rn_ceiling && next_lower(c, r, &l) && ent(c, l).user_kbps * kNextLowerWeight > tput(c, r))
        rn->rn_ceiling = l;
    if (thres_changed)
        kel_rate_propagate_thresholds(st, c.t->info, (uint32_t)c.t->rate_count, rn->rn_table_size, r);

    // Faster rates fail at least as often as r, slower ones at most as often.
    for (uint32_t j = 0; j + 1 < rn->rn_table_size && j < (uint32_t)c.t->rate_count; j++) {
        // Compared by user rate, as index order is not speed order. With r at 40 percent, a faster
        // rate at 10 rises to 40 and a slower one at 60 falls to 40. Rates of equal speed can just
        // fall.
        if (ent(c, j).user_kbps > ent(c, r).user_kbps) {
            if (st[j].per < st[r].per)
                st[j].per = st[r].per;
        } else if (st[j].per > st[r].per) {
            st[j].per = st[r].per;
        }
    }

    const uint32_t decay = c.t->decay_interval_ms;
    // Lets a rate that once looked poor be tried again at weaker signal: thresholds sink by one
    // per interval, not below their minimum.
    if (now - rn->rn_decay_time >= decay) {
        kel_rate_decay_thresholds(st, c.t->info, (uint32_t)c.t->rate_count);
        rn->rn_decay_time = now;
    }
    if (now - rn->rn_per_decay_time >= decay) {
        // Truncation takes small values down to 0 in the end (7, 6, 5 and so on), which the update
        // above can't do, since per / 8 is 0 below 8.
        for (kel_rate_state& s : rn->rn_state)
            s.per = (uint8_t)(s.per * 7 / 8);
        rn->rn_per_decay_time = now;
    }
    rec.per = st[r].per;
    rec.rssi_threshold = st[r].rssi_thres;
    kel_rate_log_update(sc, rec);
}

/* ---- valid-rate set-up --------------------------------------------------------------------------------- */

uint32_t rateset_count(const uint8_t* set) { return set ? (set[0] > KEL_RC_RATESET_MAX ? KEL_RC_RATESET_MAX : set[0]) : 0; }

// Appends table index r to its kind's list and tracks the highest index, from which the table size
// is derived. A full list or an unknown kind drops the rate.
void collect(kel_rate_node* rn, uint8_t kind, uint8_t r, int32_t* highest)
{
    if (kind >= KEL_RC_NUM_KINDS || rn->rn_kind_count[kind] >= KEL_RC_MAX_RATES)
        return;
    rn->rn_kind_list[kind][rn->rn_kind_count[kind]++] = r;
    if (r > *highest)
        *highest = r;
}

// A limit of 0 means no limit.
bool within(uint32_t kbps, uint32_t limit) { return limit == 0 || kbps <= limit; }

// Rebuilds a node's valid rates: collects matching table entries by phy kind, merges and sorts
// them by rate, prunes doubles and sets the first ceiling. The STBC bits of rn_stream_flags must
// be set beforehand, as they select the validity field and are kept here. Without keep_thres the
// learned error rates and thresholds start over.
void kel_rate_init_valid_rates(kel_dev* sc, const ctx11n& c, uint16_t flags, bool keep_thres,
                               const uint8_t* rates, const uint8_t* htrates, uint32_t lim20, uint32_t lim40)
{
    (void)sc;
    kel_rate_node* rn = c.rn;
    const kel_rate_table_11n* t = c.t;
    const int32_t count = t->rate_count < (int32_t)KEL_RC_MAX_RATES ? t->rate_count : (int32_t)KEL_RC_MAX_RATES;
    rn->rn_table_size = KEL_RC_MAX_RATES;
    rn->rn_turbo_count = 0;
    if (!keep_thres) {
        for (kel_rate_state& s : rn->rn_state)
            s.per = 0;
        for (int32_t i = 0; i < count; i++)
            rn->rn_state[i].rssi_thres = t->info[i].min_ack_rssi;
    }
    std::memset(rn->rn_valid_list, 0, sizeof rn->rn_valid_list);
    std::memset(rn->rn_kind_count, 0, sizeof rn->rn_kind_count);
    rn->rn_valid_count = 0;
    rn->rn_cw40 = (uint8_t)(flags & KEL_RCF_CW40);
    uint8_t streams = KEL_RCS_SINGLE;
    if (flags & KEL_RCF_TS)
        streams = KEL_RCS_TRIPLE;
    else if (flags & KEL_RCF_DS)
        streams = KEL_RCS_DUAL;
    // Exactly one stream bit is set, three streams taking precedence over two.
    rn->rn_stream_flags = (uint8_t)((rn->rn_stream_flags & KEL_RCS_STBC_MASK) | streams);

    int32_t highest = -1;
    const uint32_t nlegacy = rateset_count(rates);
    if (nlegacy == 0) {
        const uint32_t limit = (flags & KEL_RCF_CW40) ? lim40 : lim20;
        for (int32_t i = 0; i < count; i++) {
            const kel_rate_entry_11n& e = t->info[i];
            // Equal to 1, not just bit 0 set: without a rate set, entries that are also valid for
            // HT are left out.
            if (kel_rate_valid_nibble(rn->rn_stream_flags, e.valid) == 1 && kel_rate_phy_allowed(e.phy, flags, false) &&
                within(e.rate_kbps, limit))
                collect(rn, e.phy, (uint8_t)i, &highest);
        }
    } else {
        // An HT node's non-HT rates must be valid at its HT width too, so the HT20 or HT40 bit is
        // required in place of bit 0.
        const uint32_t mode_bit = !(flags & KEL_RCF_HT) ? 0x1 : ((flags & KEL_RCF_CW40) ? 0x4 : 0x2);
        for (uint32_t k = 0; k < nlegacy; k++) {
            // Bit 7 marks a basic rate in an 802.11 rate set and is not part of the rate.
            const uint8_t rate = rates[1 + k] & 0x7F;
            for (int32_t i = 0; i < count; i++) {
                const kel_rate_entry_11n& e = t->info[i];
                if (e.phy <= KEL_RC_KIND_TURBO && (e.dot11 & 0x7F) == rate &&
                    (kel_rate_valid_nibble(rn->rn_stream_flags, e.valid) & mode_bit) == mode_bit &&
                    kel_rate_phy_allowed(e.phy, flags, false))
                    collect(rn, e.phy, (uint8_t)i, &highest);
            }
        }
        if (flags & KEL_RCF_HT) {
            const uint32_t nht = rateset_count(htrates);
            const uint32_t want = (flags & KEL_RCF_CW40) ? 0x4 : 0x2;
            for (uint32_t k = 0; k < nht; k++) {
                const uint8_t mcs = htrates[1 + k] & 0x7F;
                for (int32_t i = 0; i < count; i++) {
                    const kel_rate_entry_11n& e = t->info[i];
                    const uint32_t nib = kel_rate_valid_nibble(rn->rn_stream_flags, e.valid);
                    if (e.phy < KEL_RC_KIND_HT20_1 || (e.dot11 & 0x7F) != mcs || !(nib & want) ||
                        !kel_rate_phy_allowed(e.phy, flags, false))
                        continue;
                    // An entry valid at one width takes that width's cap; one valid at both (6)
                    // takes the cap of the node's own width.
                    const uint32_t limit = nib == 2 ? lim20 : (nib == 4 ? lim40 : ((flags & KEL_RCF_CW40) ? lim40 : lim20));
                    if (within(e.rate_kbps, limit))
                        collect(rn, e.phy, (uint8_t)i, &highest);
                }
            }
        }
    }
    // Highest index plus one; 0 when nothing matched, since highest starts at -1.
    rn->rn_table_size = (uint8_t)(highest + 1);

    uint32_t n = 0;
    for (uint32_t kind = 0; kind < KEL_RC_NUM_KINDS; kind++)
        for (uint32_t j = 0; j < rn->rn_kind_count[kind] && n < KEL_RC_MAX_RATES; j++)
            rn->rn_valid_list[n++] = rn->rn_kind_list[kind][j];
    // By rate, equal rates by index: an insertion sort keeps both orders.
    for (uint32_t i = 1; i < n; i++) {
        // next_lower and the probe step move one position in this list, so its order by rate is
        // what makes a step down slower and a step up faster.
        const uint8_t r = rn->rn_valid_list[i];
        uint32_t j = i;
        while (j > 0) {
            const uint8_t q = rn->rn_valid_list[j - 1];
            const bool after = t->info[q].rate_kbps > t->info[r].rate_kbps ||
                               (t->info[q].rate_kbps == t->info[r].rate_kbps && q > r);
            if (!after)
                break;
            rn->rn_valid_list[j] = q;
            j--;
        }
        rn->rn_valid_list[j] = r;
    }
    // The first ceiling is placed by the count before pruning.
    const uint32_t before_prune = n;
    // Above MCS 20 a long-GI rate gives way to the entry one index higher
    // that the chip sends at the same hardware rate, when that entry follows it.
    for (uint32_t k = 0; n > 0 && k < n - 1;) {
        const uint8_t r = rn->rn_valid_list[k];
        const kel_rate_entry_11n& e = t->info[r];
        const bool drop = e.dot11 > 20 && (e.phy < KEL_RC_KIND_HT20_1_SGI || e.phy > 15) && r + 1 < count &&
                          t->info[r + 1].hw_index == e.hw_index && rn->rn_valid_list[k + 1] == r + 1;
        // After a removal k stays put, because the following entry has moved into its place and
        // needs the same test.
        if (!drop) {
            k++;
            continue;
        }
        std::memmove(&rn->rn_valid_list[k], &rn->rn_valid_list[k + 1], n - k - 1);
        n--;
    }
    rn->rn_valid_count = (uint8_t)n;
    if (n) {
        // From 8 rates on the ceiling starts at the fourth from the top, below that around the
        // middle: 12 rates give position 8, 5 give 3. A single rate gives 1, which the clamp below
        // brings to 0.
        uint32_t pos = before_prune >= 8 ? before_prune - 4 : before_prune - before_prune / 2;
        if (pos >= n)
            pos = n - 1;  // the count before pruning may point past the list
        rn->rn_ceiling = rn->rn_valid_list[pos];
    } else {
        rn->rn_ceiling = 0;
    }
}

// Fills the bundle even when it returns false: kel_rate_findrate_11n still uses the table for a
// node without a record.
bool set_up(kel_dev* sc, kel_node* an, ctx11n* c)
{
    c->sc = sc;
    c->an = an;
    c->rn = an ? (kel_rate_node*)an->an_rc : nullptr;
    c->t = kel_rate_cur_table_11n(sc);
    return c->rn && c->t && c->t->rate_count > 0;
}

}  // namespace

// Each trait of the kind needs its own flag: kind 8, 40 MHz with two streams, needs HT, DS and
// CW40. The three-stream flag doesn't stand in for the two-stream one.
bool kel_rate_phy_allowed(uint32_t kind, uint32_t flags, bool ignore_width)
{
    if (kind >= KEL_RC_KIND_HT20_1 && !(flags & KEL_RCF_HT))
        return false;
    if ((kind == 5 || kind == 8 || kind == 11 || kind == 14) && !(flags & KEL_RCF_DS))
        return false;
    if ((kind == 6 || kind == 9 || kind == 12 || kind == 15) && !(flags & KEL_RCF_TS))
        return false;
    if (kind >= KEL_RC_KIND_HT20_1_SGI && kind <= 15 && !(flags & KEL_RCF_SGI))
        return false;
    if (!ignore_width && is_cw40_kind(kind) && kind <= 15 && !(flags & KEL_RCF_CW40))
        return false;
    return true;
}

uint32_t kel_rate_valid_nibble(uint8_t stream_flags, uint32_t valid)
{
    const bool stbc = (stream_flags & KEL_RCS_STBC_MASK) != 0;
    uint32_t field;
    // The single-stream flag is tested first and selects field 0 whether or not STBC is set. For a
    // dual node without STBC, valid 0x060 gives field 1, value 6: HT20 and HT40.
    if (stream_flags & KEL_RCS_SINGLE)
        field = 0;
    else if (stream_flags & KEL_RCS_DUAL)
        field = stbc ? 4 : 1;
    else if (stream_flags & KEL_RCS_TRIPLE)
        field = stbc ? 5 : 2;
    else if (stbc)
        field = 3;
    else
        return 0;
    return (valid >> (4 * field)) & 0xF;
}

// Undoes kel_rate_set_series: the mode's map leads to the base entry, and the width and
// guard-interval flags then pick its variant. In mode 6 hardware index 20 is entry 21, and with
// both flags the result is that entry's cw40sgi_index. Modes in neither group use the hardware
// index as it is.
uint8_t kel_rate_series_to_index(kel_dev* sc, const kel_rate_table_11n* t, uint8_t hw, uint16_t flags)
{
    uint32_t r = hw;
    const uint32_t mode = sc->sc_curmode;
    if (mode == 5 || mode == 7 || mode == 8)
        r = hw < 32 ? kHtMap5[hw] : KEL_RC_INDEX_NONE;
    else if (mode == 6 || mode == 9 || mode == 10)
        r = hw < 32 ? kHtMap2[hw] : KEL_RC_INDEX_NONE;
    if (r >= (uint32_t)t->rate_count || r >= KEL_RC_MAX_RATES)
        return KEL_RC_INDEX_NONE;
    const kel_rate_entry_11n& e = t->info[r];
    if ((flags & KEL_RC_CW40) && (flags & KEL_RC_SGI))
        r = e.cw40sgi_index;
    else if (flags & KEL_RC_SGI)
        r = e.sgi_index;
    else if (flags & KEL_RC_CW40)
        r = e.cw40_index;
    // The variant index comes from the table data and is checked again before use as an array
    // index.
    return (r < (uint32_t)t->rate_count && r < KEL_RC_MAX_RATES) ? (uint8_t)r : KEL_RC_INDEX_NONE;
}

// Fills the retry chain: the chosen rate first, then a step down per series. Fixed rates of the
// vap bypass the choice. With no tries or no series the caller's array is left untouched.
void kel_rate_findrate_11n(kel_dev* sc, kel_node* an, uint32_t, uint32_t tries, uint32_t nseries,
                           uint32_t choice_flags, uint8_t log_byte, kel_rate_series series[KEL_NUM_RATE_SERIES],
                           uint32_t* probe, uint32_t use_lowest)
{
    *probe = 0;
    if (!tries || !nseries)
        return;
    ctx11n c;
    const bool ready = set_up(sc, an, &c);
    if (ready && an->an_avp && kel_rate_vap_fixed_codes(an->an_avp)) {
        fixed_series(c, kel_rate_vap_fixed_codes(an->an_avp), kel_rate_vap_fixed_tries(an->an_avp), series);
        return;
    }
    std::memset(series, 0, sizeof(kel_rate_series) * KEL_NUM_RATE_SERIES);
    if (!ready || c.rn->rn_valid_count == 0) {
        // A node never set up goes at the table's lowest rate.
        if (c.t && c.t->rate_count > 0) {
            series[0].rix = c.t->info[0].hw_index;
            series[0].max4msframelen = c.t->info[0].max_aggr_len;
        }
        // The other series were cleared above, so the whole try count goes to this one.
        series[0].tries = (uint8_t)tries;
        return;
    }
    kel_rate_node* rn = c.rn;
    const uint8_t rix =
        kel_rate_find_best(c, (choice_flags & KEL_RC_CHOOSE_PROBE) != 0, probe, use_lowest != 0, log_byte);
    // The smart antenna hears of normal choices alone; a probe or a forced lowest rate would
    // misstate the link.
    if (sc->sc_smartant_enable && !*probe && !use_lowest)
        kel_smartant_rate_hook(sc->sc_smartant, c.t->info[rix].rate_kbps);

    // The last series takes the remainder: 11 tries give 2, 2, 2 and 11 - 6 = 5. With a probe the
    // first series has a single try, so the chain is 1, 2, 2, 5.
    const uint32_t per = tries / 4;
    uint8_t rate[KEL_NUM_RATE_SERIES] = {};
    uint32_t next;
    if (!*probe) {
        rate[0] = rix;
        kel_rate_set_series(c, rix, per, false, &series[0]);
        next = 1;
    } else {
        rate[0] = rix;
        // One try limits what a failed probe costs, and kel_rate_tx_complete_11n rates a failed
        // single try more mildly. The second series then steps back down from the probe.
        kel_rate_set_series(c, rix, 1, false, &series[0]);
        rate[1] = kel_rate_step_down(c, rix, false);
        kel_rate_set_series(c, rate[1], per, false, &series[1]);
        next = 2;
    }
    for (uint32_t i = next; i < KEL_NUM_RATE_SERIES; i++) {
        const bool to_bottom = i == 3 && (choice_flags & KEL_RC_CHOOSE_LAST_LOWEST);
        rate[i] = kel_rate_step_down(c, rate[i - 1], to_bottom);
        kel_rate_set_series(c, rate[i], i == 3 ? tries - 3 * per : per, true, &series[i]);
    }
    const uint32_t mode = sc->sc_curmode;
    const kel_rate_entry_11n& chosen = c.t->info[rix];
    // For these low rates in modes 6, 9 and 10 the last series repeats the third one's rate
    // instead of stepping further down; its tries stay as set.
    if ((mode == 6 || mode == 9 || mode == 10) &&
        ((chosen.dot11 == 2 && chosen.phy == KEL_RC_KIND_HT40_1) || (chosen.dot11 == 3 && chosen.phy == KEL_RC_KIND_HT20_1))) {
        series[3].rix = series[2].rix;
        series[3].flags = series[2].flags;
        series[3].max4msframelen = series[2].max4msframelen;
    }
    // After more than 10 short-retry hits in a row the frame gets two tries at the first rate and
    // no fallback, with RTS/CTS. The run is kept by kel_rate_tx_complete_11n.
    if (rn->rn_short_retry_run > kShortRetryRun) {
        series[0].tries = 2;
        for (uint32_t i = 0; i < KEL_NUM_RATE_SERIES; i++) {
            if (i)
                series[i].tries = 0;
            series[i].flags |= KEL_RC_RTS_CTS;
        }
    }
}

// Turns one status into updates for the series the frame went through, earlier ones first and the
// final one last, then keeps the short-retry run.
void kel_rate_tx_complete_11n(kel_dev* sc, kel_node* an, const kel_tx_status* ts, const kel_rate_series* rcs,
                              uint8_t log_byte, uint32_t nframes, uint32_t nbad, uint32_t short_retry_limit)
{
    ctx11n c;
    if (!set_up(sc, an, &c) || !rcs)
        return;
    kel_rate_node* rn = c.rn;
    kel_hal* kh = sc->sc_hal;
    const uint32_t f = ts->ts_final_series & 3;

    const uint8_t fr = kel_rate_series_to_index(sc, c.t, rcs[f].rix, rcs[f].flags);
    // Codes up to 0x80 are the non-HT rates and MCS 0. This runs before the returns below, so
    // fixed-rate and filtered frames count as well.
    if (fr != KEL_RC_INDEX_NONE && c.t->info[fr].rate_code <= 0x80) {
        if (rn->rn_low_rate_run < 255)
            rn->rn_low_rate_run++;
        if (rn->rn_low_rate_run > kLowRateRun && kh->kh_set_high_phy_flc_pwr_thresh)
            kh->kh_set_high_phy_flc_pwr_thresh(kh);
    } else {
        rn->rn_low_rate_run = 0;
    }
    if ((an->an_avp && kel_rate_vap_fixed_codes(an->an_avp)) || (ts->ts_status & KEL_TXERR_FILT))
        return;
    // An underrun is held against the rate just when the trigger level is already at its maximum
    // and can't be raised to cure it.
    const bool underrun = (ts->ts_flags & (KEL_TXSTAT_DATA_UNDERRUN | KEL_TXSTAT_DELIM_UNDERRUN)) &&
                          kh->kh_get_tx_trig_level && kh->kh_get_tx_trig_level(kh) >= sc->sc_rc->rc_max_trig_level;
    const bool failed = underrun || (ts->ts_status & (KEL_TXERR_XRETRY | KEL_TXERR_FIFO));
    const bool hit = kel_rate_short_retry_hit(ts->ts_short_retries, short_retry_limit);
    const uint32_t retries = underrun ? sc->sc_config.tx_total_tries : ts->ts_long_retries;
    const int32_t rssi = ts->ts_rssi;

    uint32_t kind = failed ? 1 : 0;
    // A lone try at the first series is how a probe looks, so its failure adds 12 to the error
    // rate instead of 30.
    if (f == 0 && rcs[0].tries == 1 && failed)
        kind = 2;
    // The series before the final one used up their tries. If the frame was delivered on series 2,
    // series 0 and 1 are updated with kind 2, then series 2 with kind 0.
    for (uint32_t i = 0; i < f; i++) {
        if (!rcs[i].tries)
            continue;
        if ((rcs[i].flags & KEL_RC_CW40) && !rn->rn_cw40)
            return;  // no longer set up for 40 MHz: the whole status goes
        const uint8_t r = kel_rate_series_to_index(sc, c.t, rcs[i].rix, rcs[i].flags);
        if (r == KEL_RC_INDEX_NONE)
            continue;
        kel_rate_update(c, r, failed ? 1 : 2, rcs[i].tries, rssi, nframes, nframes, hit, log_byte);
    }
    if ((rcs[f].flags & KEL_RC_CW40) && !rn->rn_cw40)
        return;
    if (fr != KEL_RC_INDEX_NONE)
        kel_rate_update(c, fr, kind, retries, rssi, nframes, nbad, hit, log_byte);
    // One status without a hit ends the run. The returns above leave it unchanged.
    rn->rn_short_retry_run = hit ? rn->rn_short_retry_run + 1 : 0;
}

uint32_t kel_rate_node_assoc_11n(kel_dev* sc, kel_node* an, uint32_t capflags, const uint8_t* rates,
                                 const uint8_t* htrates)
{
    ctx11n c;
    if (!set_up(sc, an, &c))
        return 0;
    kel_rate_node* rn = c.rn;
    const uint32_t stbc = (capflags >> KEL_RC_CAP_STBC_SHIFT) & 3;
    // The STBC count moves from capability bits 6-7 to flag bits 4-5: 0x40 gives a count of 1,
    // stored as 0x10.
    rn->rn_flags = (uint16_t)((capflags & (KEL_RCF_DS | KEL_RCF_CW40 | KEL_RCF_SGI | KEL_RCF_HT | KEL_RCF_TS)) |
                              (stbc << KEL_RCF_STBC_SHIFT));
    // STBC needs a second transmit chain, so a chain mask of 1 turns it off for sending, though
    // rn_flags keeps the count. This must come before kel_rate_init_valid_rates, which selects
    // validity fields by these bits.
    const bool tx_stbc = (kel_dev_flags2(sc) & KEL_F2_TX_STBC) && sc->sc_tx_chainmask != 1;
    rn->rn_stream_flags = (uint8_t)((rn->rn_stream_flags & ~KEL_RCS_STBC_MASK) | (tx_stbc ? stbc << KEL_RCS_STBC_SHIFT : 0));

    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    const uint32_t mbps = (cb && cb->rate_get_value) ? cb->rate_get_value(an->an_node) : 0;
    // From Mbit/s to kbit/s: 54 becomes 54000, and 0 or a missing callback means no limit.
    const uint32_t limit = mbps ? mbps * 1000 : 0xFFFFFFFF;
    uint32_t lim20 = limit, lim40 = limit;
    if (capflags & KEL_RC_CAP_WIDTH_CAPS) {
        lim20 = limit < sc->sc_rc_hal_values[0] ? limit : sc->sc_rc_hal_values[0];
        lim40 = limit < sc->sc_rc_hal_values[1] ? limit : sc->sc_rc_hal_values[1];
    }
    kel_rate_init_valid_rates(sc, c, rn->rn_flags, false, rates, htrates, lim20, lim40);
    // Called last, when the valid list and the ceiling are already in place.
    if (cb && cb->rate_node_update)
        cb->rate_node_update(an->an_node, 0);
    return 0;
}
