// Rate control of the legacy a/b/g family: a node's valid rates and its
// per-rate retry schedules, the choice among the rates whose signal
// threshold the recent ACK RSSI reaches, the three fall-back series from the
// schedule, dynamic turbo and the default-antenna hint, and the update from
// the chip's descriptor and status.
#include <cstring>

#include "lmac/kel_dev_core.h"

namespace {

// Error rate by retries (capped at 9), percent.
constexpr uint8_t kPerOfRetries[10] = {0, 12, 50, 75, 80, 83, 85, 87, 88, 90};
constexpr uint8_t kFixedTries = 13;
constexpr uint32_t kLongFrame = 800;
// More than this many statuses in a row that hit the short retry limit make
// kel_rate_findrate_legacy turn on RTS/CTS and drop the fall-back series.
constexpr uint32_t kShortRetryRun = 10;
constexpr uint32_t kMaxRetries = 13;
constexpr uint32_t kFailPer = 35;
constexpr uint32_t kProbePerReset = 45;
constexpr uint8_t kProbePerAfter = 20;
constexpr uint32_t kPerCeilingDown = 60;
constexpr uint32_t kTurboPerMax = 21;
constexpr uint8_t kAntennaSuccesses = 3;
constexpr int32_t kRssiSamples = 4;
// Rates as an 802.11 rate set writes them, in units of 500 kbit/s: 12 is 6 Mbit/s and 22 is 11
// Mbit/s.
constexpr uint8_t kRate6M = 12;
constexpr uint8_t kRate9M = 18;
constexpr uint8_t kRate5M5 = 11;
constexpr uint8_t kRate11M = 22;
// Works as a mask only while KEL_RC_LEGACY_RATES is a power of two; with 32 it keeps the five bits
// of a rate code.
constexpr uint32_t kCodeMask = KEL_RC_LEGACY_RATES - 1;

struct ctxl {
    kel_dev* sc;
    kel_node* an;
    kel_rate_node* rn;
    kel_rate_table_legacy* t;
    uint32_t count;             // rate count, at most 32
};

// Fills the context that the helpers share. It returns false for a missing node state, a missing
// table or a table without rates, and the entry points then return at once. With vap_table set, a
// table held by the node's rn_vap takes the place of the device's current one.
bool set_up(kel_dev* sc, kel_node* an, ctxl* c, bool vap_table)
{
    c->sc = sc;
    c->an = an;
    c->rn = an ? (kel_rate_node*)an->an_rc : nullptr;
    c->t = kel_rate_cur_table_legacy(sc);
    if (vap_table && c->rn && c->rn->rn_vap && c->rn->rn_vap->rv_table)
        c->t = (kel_rate_table_legacy*)c->rn->rn_vap->rv_table;
    if (!c->rn || !c->t)
        return false;
    const int32_t n = c->t->rate_count;
    // A negative count becomes 0 and a large one is capped, so loops up to count stay inside the
    // table and inside the 32-bit valid mask.
    c->count = n < 0 ? 0 : (n > (int32_t)KEL_RC_LEGACY_RATES ? KEL_RC_LEGACY_RATES : (uint32_t)n);
    return c->count > 0;
}

// An index past the table's capacity reads row 0, so callers get a usable reference but must check
// the range themselves where it matters.
const kel_rate_entry_legacy& ent(const ctxl& c, uint32_t r) { return c.t->info[r < KEL_RC_LEGACY_RATES ? r : 0]; }

bool turbo_channel(kel_dev* sc) { return (sc->sc_curchan.channel_flags & CHANNEL_TURBO) != 0; }

// The range test has to come first, since shifting a 32-bit value by 32 or more is undefined.
bool valid_index(const kel_rate_node* rn, uint32_t r) { return r < KEL_RC_LEGACY_RATES && (rn->rn_valid_mask & (1u << r)); }

// Turns a table index into its place in rn_valid_list. The rows of rn_sched are ordered by that
// place, not by table index.
int32_t position_of(const kel_rate_node* rn, uint32_t r)
{
    for (uint32_t p = 0; p < rn->rn_valid_count && p < KEL_RC_LEGACY_RATES; p++)
        if (rn->rn_valid_list[p] == r)
            return (int32_t)p;
    return -1;
}

// The next valid index above r (off a turbo channel turbo rates are
// skipped), or -1.
int32_t next_valid_above(const ctxl& c, uint32_t r, bool turbo)
{
    for (uint32_t j = r + 1; j < c.count; j++)
        if (valid_index(c.rn, j) && (turbo || ent(c, j).phy != KEL_RC_KIND_TURBO))
            return (int32_t)j;
    return -1;
}

bool code_matches(const kel_rate_entry_legacy& e, uint8_t code)
{
    // A schedule may name a rate by its plain code or by the code with sp_bits set; both mean the
    // same table row.
    return code == e.rate_code || code == (uint8_t)(e.rate_code | e.sp_bits);
}

// A schedule code that is not among the node's rates at or below the row's
// position falls back to the code before it, as do the codes after it.
void correct_schedules(const ctxl& c)
{
    kel_rate_node* rn = c.rn;
    for (uint32_t p = 0; p < rn->rn_valid_count && p < KEL_RC_LEGACY_RATES; p++) {
        for (uint32_t g = 0; g < 6; g++) {
            // Each position has six groups of eight bytes: tries in bytes 0 to 3, rate codes in
            // bytes 4 to 7, one of each per series.
            uint8_t* row = &rn->rn_sched[p][8 * g];
            int32_t from = (int32_t)p;
            bool lost = false;
            // Byte 4 is not checked; it is what byte 5 falls back to. Each search starts at the
            // position the last one found, so the codes can only stay level or step down. If byte
            // 5 matches position 1 and byte 6 matches nothing, bytes 6 and 7 both take byte 5's
            // code, even if byte 7 named a valid rate.
            for (uint32_t b = 5; b < 8; b++) {
                int32_t found = -1;
                for (int32_t j = from; !lost && j >= 0; j--) {
                    if (code_matches(ent(c, rn->rn_valid_list[j]), row[b])) {
                        found = j;
                        break;
                    }
                }
                if (found < 0) {
                    row[b] = row[b - 1];
                    lost = true;
                } else {
                    from = found;
                }
            }
        }
    }
}

// Picks the table index for the first series. The best expected throughput among the reachable
// rates is limited by the node's ceiling, or raised one step above it as a probe, and then
// adjusted for table size and frame length. It also stores the RSSI and probe state that
// kel_rate_legacy_update reads when the status arrives.
uint8_t kel_rate_legacy_find(const ctxl& c, uint32_t frame_len, bool use_lowest, bool* probe)
{
    kel_dev* sc = c.sc;
    kel_rate_node* rn = c.rn;
    const kel_rate_table_legacy* t = c.t;
    const bool turbo = turbo_channel(sc);
    const uint32_t now = kel_rate_now_ms();
    *probe = false;

    // The turbo rates are taken to be the last turbo_count rows of the table, so off a turbo
    // channel the ceiling stops just before them.
    const int32_t table_ceiling = turbo ? (int32_t)c.count - 1 : (int32_t)c.count - 1 - t->turbo_count;
    int32_t reduction = 0;
    int32_t rssi = kel_rate_aged_rssi(rn, now, &reduction) - (frame_len > kLongFrame ? 1 : 0);
    if (rssi < 0)
        rssi = 0;
    const int32_t vc = rn->rn_valid_count, vt = rn->rn_valid_turbo_count;
    // The window of usable positions. With 12 valid rates of which 4 are turbo, a turbo channel
    // searches positions 8 to 11 and another channel 0 to 7.
    int32_t top = vc - 1, bottom = 0;
    if (vt) {
        if (turbo && vt < vc)
            bottom = vc - vt;
        else if (!turbo)
            top -= vt;
    }
    // The window is empty when there are no valid rates, or only turbo rates off a turbo channel.
    // Index 0 is then the answer and no probe is started.
    if (top < 0 || top < bottom) {
        rn->rn_tx_rate_kbps = ent(c, 0).rate_kbps;
        return 0;
    }
    uint8_t best = rn->rn_valid_list[bottom];
    uint32_t best_tput = 0;
    for (int32_t p = top; p >= bottom; p--) {
        const uint8_t r = rn->rn_valid_list[p];
        // A rate whose threshold lies above the aged RSSI is left out. If that removes them all,
        // best keeps the bottom rate set before the loop.
        if (rn->rn_state[r].rssi_thres > rssi)
            continue;
        // Throughput scaled by the success share: 24000 kbit/s at 50 percent errors gives 1200000
        // and loses to 18000 at 10 percent, which gives 1620000. The subtraction is unsigned, so
        // per must not exceed 100.
        const uint32_t est = ent(c, r).user_kbps * (100u - rn->rn_state[r].per);
        // The walk goes downwards, so on a tie the equal sign hands the choice to the lower rate.
        if (est >= best_tput) {
            best_tput = est;
            best = r;
        }
    }
    uint8_t choice = use_lowest ? rn->rn_valid_list[bottom] : best;
    const int32_t next = next_valid_above(c, choice, turbo);
    rn->rn_log_dturbo = sc->sc_dturbo;
    rn->rn_log_turbo_chan = turbo;
    rn->rn_log_table_size = rn->rn_table_size;
    rn->rn_log_next_valid = (uint8_t)(next < 0 ? 0 : next);
    rn->rn_log_has_next = next >= 0;
    // Recorded before the ceiling and the probe change the choice. The RSSI stored next is the
    // reference from which a later failure raises the rate's threshold.
    rn->rn_log_last_choice = choice;
    rn->rn_rssi_last_choice = (int8_t)rssi;

    // The node's own ceiling, never above the table's (turbo rates only on turbo).
    int32_t ceiling = rn->rn_ceiling_legacy < table_ceiling ? rn->rn_ceiling_legacy : table_ceiling;
    if (ceiling < 0)
        ceiling = 0;
    if (choice > ceiling) {
        choice = (uint8_t)ceiling;
        const int32_t up = next_valid_above(c, (uint32_t)ceiling, turbo);
        // A probe needs more than probe_interval_ms since the last probe time and more than three
        // frames sent without a retry. The unsigned difference stays right when the millisecond
        // clock wraps.
        if (up >= 0 && now - rn->rn_probe_time > t->probe_interval_ms && rn->rn_success_count > 3) {
            choice = (uint8_t)up;
            rn->rn_probe_rate = choice;
            rn->rn_probe_time = now;
            rn->rn_success_count = 0;
            *probe = true;
        }
    }
    if (rn->rn_table_size && choice > rn->rn_table_size - 1)
        choice = (uint8_t)(rn->rn_table_size - 1);

    // Dynamic turbo switches only after turbo_switch_count choices in a row beyond the limit; a
    // single choice on the other side clears the count. With a count of 3, the third successive
    // choice below turbo_down_index asks to leave turbo. The count stops at that value, so it
    // cannot overflow.
    if (sc->sc_dturbo && sc->sc_opmode == HAL_M_HOSTAP) {
        uint8_t wanted;
        const uint8_t need = t->turbo_switch_count;
        if (turbo) {
            wanted = 1;
            if (choice < t->turbo_down_index) {
                if (rn->rn_turbo_count < need)
                    rn->rn_turbo_count++;
            } else {
                rn->rn_turbo_count = 0;
            }
            if (rn->rn_turbo_count >= need)
                wanted = 0;
        } else {
            wanted = 0;
            if (choice > t->turbo_up_index) {
                if (rn->rn_turbo_count < need)
                    rn->rn_turbo_count++;
            } else {
                rn->rn_turbo_count = 0;
            }
            // Going up also needs a turbo-side rate that looks usable: the one at turbo_up_index,
            // or the next valid one above it, must have an error rate under 21 percent. Turbo
            // rates are allowed in this search although the channel is not turbo yet.
            if (rn->rn_turbo_count >= need) {
                int32_t u = t->turbo_up_index;
                if (!valid_index(rn, (uint32_t)u))
                    u = next_valid_above(c, (uint32_t)u, true);
                if (u >= 0 && rn->rn_state[u].per < kTurboPerMax)
                    wanted = 1;
            }
        }
        rn->rn_turbo_wanted = wanted;
        sc->sc_dturbo_wanted = wanted;
    }
    // Walks up from the bottom to the first rate that can carry the frame within its
    // max_frame_len, stopping at the top if none can. The choice changes only when it cannot carry
    // the frame itself.
    if (sc->sc_curchan.priv_flags & CHANNEL_4MS_LIMIT) {
        int32_t i = bottom;
        while (ent(c, rn->rn_valid_list[i]).max_frame_len < frame_len && i < top)
            i++;
        if (ent(c, choice).max_frame_len < frame_len)
            choice = rn->rn_valid_list[i];
    }
    kel_rate_log_record rec{};
    rec.node = rn;
    rec.rate_index = choice;
    rec.rate_code = ent(c, choice).rate_code;
    rec.rssi = reduction;
    rec.probe = *probe;
    rec.turbo_flags = (sc->sc_dturbo ? 1u : 0u) | (turbo ? 2u : 0u);
    kel_rate_log_choice(sc, rec);
    // A probe is a trial, so the node's reported rate stays at the last regular choice.
    if (!*probe)
        rn->rn_tx_rate_kbps = ent(c, choice).rate_kbps;
    return choice;
}

// Learns from one series of a finished frame. Kind 0 is a final series that succeeded, 1 a final
// series that ran out of retries, and 2 an earlier series that gave up. The error rate and
// threshold of r move first; then the ceiling, the neighbouring rates and the timed decay follow
// from the new values.
void kel_rate_legacy_update(const ctxl& c, uint32_t kind, uint32_t r, int32_t retries, int32_t rssi, uint8_t antenna,
                            bool hit)
{
    kel_dev* sc = c.sc;
    kel_rate_node* rn = c.rn;
    const kel_rate_table_legacy* t = c.t;
    kel_rate_state* st = rn->rn_state;
    const bool turbo = turbo_channel(sc);
    kel_rate_log_record rec{};
    rec.node = rn;
    rec.kind = kind;
    rec.retries = (uint32_t)retries;
    rec.rssi = rssi;
    rec.turbo_flags = (sc->sc_dturbo ? 1u : 0u) | (turbo ? 2u : 0u);

    if (!hit && turbo && r < KEL_RC_LEGACY_RATES && r <= t->initial_max_index) {
        // Statuses of a turbo link name the normal rate with the same code.
        uint32_t r2 = r + t->turbo_count;
        if (r2 > KEL_RC_LEGACY_RATES)
            r2 %= KEL_RC_LEGACY_RATES;
        // Takes the row turbo_count further on if it has the same code, otherwise the first later
        // row that does. If there is none, r stays as it was.
        if (r2 >= KEL_RC_LEGACY_RATES || ent(c, r).rate_code == ent(c, r2).rate_code) {
            r = r2;
        } else {
            for (uint32_t j = r2 + 1; j < c.count; j++) {
                if (ent(c, j).rate_code == ent(c, r).rate_code) {
                    r = j;
                    break;
                }
            }
        }
    }
    rec.rate_index = r;
    // These reports are logged but teach nothing. Retries can be negative because the caller
    // subtracts the tries of earlier series from the total.
    if (hit || retries < 0 || retries > (int32_t)kMaxRetries || r >= rn->rn_table_size || r >= c.count) {
        kel_rate_log_update(sc, rec);
        return;
    }
    rec.rate_code = ent(c, r).rate_code;
    const uint32_t now = kel_rate_now_ms();
    const uint8_t old_per = st[r].per;
    const bool ap = sc->sc_opmode == HAL_M_HOSTAP;
    const bool diversity = (kel_dev_flags(sc) & KEL_F_DIVERSITY) != 0;
    bool thres_changed = false;

    if (kind == 0) {
        const uint32_t k = retries > 9 ? 9 : (uint32_t)retries;
        // A running average with weight one eighth: 40 percent and a frame with 2 retries give 40
        // - 5 + 6 = 41. The divisions truncate, so a value below 8 is not lowered by a clean
        // success here; the timed decay further down does that.
        st[r].per = (uint8_t)(st[r].per - st[r].per / 8 + kPerOfRetries[k] / 8);
        if (antenna == rn->rn_last_antenna) {
            if (!ap && diversity && rn->rn_ant_success < kAntennaSuccesses) {
                // The setter is called just once, when the count reaches 3, because the guard
                // above then stops the counting. Antenna 0 is passed as 1 and any other as 2.
                if (++rn->rn_ant_success == kAntennaSuccesses && sc->sc_set_def_antenna)
                    sc->sc_set_def_antenna(sc, antenna ? 2 : 1);
            }
        } else {
            rn->rn_last_antenna = antenna;
            rn->rn_ant_success = 1;
            // A change of antenna is taken up at once if the frame needed exactly two retries and
            // came back at least 2 stronger. This must run before rn_rssi_ack is overwritten
            // below, as it compares with the previous ACK.
            if (!ap && diversity && retries == 2 && rssi >= rn->rn_rssi_ack + 2 && sc->sc_set_def_antenna)
                sc->sc_set_def_antenna(sc, antenna ? 2 : 1);
        }
        rn->rn_rssi_prev2 = rn->rn_rssi_prev;
        rn->rn_rssi_prev = rn->rn_rssi_ack;
        rn->rn_rssi_ack = (int8_t)rssi;
        rn->rn_rssi_time = now;
        // Zero means no probe is pending. That is unambiguous because a probed rate lies above the
        // ceiling and so is never index 0.
        if (rn->rn_probe_rate && rn->rn_probe_rate == r) {
            // A probe that got through with at most one retry raises the ceiling to its rate. An
            // old error rate above 45 is cut to 20 so that it does not keep the rate from being
            // chosen, and the probe time is set back so that the next probe is due after half an
            // interval.
            if (retries < 2) {
                rn->rn_ceiling_legacy = (uint8_t)r;
                if (st[r].per > kProbePerReset)
                    st[r].per = kProbePerAfter;
                rn->rn_probe_time = now - t->probe_interval_ms / 2;
            }
            rn->rn_probe_rate = 0;
        }
        if (retries == 0) {
            if (rn->rn_success_count < 255)
                rn->rn_success_count++;
            int32_t avg;
            if (rssi >= ent(c, r).min_ack_rssi && kel_rate_rssi_sample(rn, r, rssi, kRssiSamples, &avg)) {
                // Lowers the threshold by one when the average shows that the rate works near it,
                // but not below min_ack_rssi. With a threshold of 20, an average of 21 lowers it
                // to 19 and an average of 22 leaves it.
                if (avg < st[r].rssi_thres + 2 && st[r].rssi_thres > ent(c, r).min_ack_rssi)
                    st[r].rssi_thres--;
                thres_changed = true;
            }
        }
    } else {
        if (kind == 1) {
            const uint32_t per = st[r].per + kFailPer;
            // A complete failure adds 35 points, capped at 100, which the throughput estimate
            // relies on.
            st[r].per = (uint8_t)(per > 100 ? 100 : per);
        } else {
            const uint32_t k = retries > 9 ? 9 : (uint32_t)retries;
            // An earlier series that gave up weighs one quarter, twice as much as a success: 40
            // percent and 4 tries give 40 - 10 + 20 = 50.
            st[r].per = (uint8_t)(st[r].per - st[r].per / 4 + kPerOfRetries[k] / 4);
        }
        // A higher rate of the same kind is assumed to do no better than the one that failed, so
        // its error rate is raised to match.
        for (uint32_t j = r + 1; j < rn->rn_table_size && j < c.count; j++)
            if (ent(c, j).phy == ent(c, r).phy && st[j].per < st[r].per)
                st[j].per = st[r].per;
        if (r > 0) {
            const int32_t ref = rn->rn_rssi_ack - 2 > rn->rn_rssi_last_choice ? rn->rn_rssi_ack - 2 : rn->rn_rssi_last_choice;
            int32_t thres = st[r].rssi_thres;
            // The threshold climbs by 4 when far below the reference, jumps to just above it when
            // near, and otherwise rises by 2. With a reference of 30, 20 becomes 24, 29 becomes 32
            // and 35 becomes 37. Index 0 is exempt, since there is nothing lower to fall back to.
            if (thres + 2 < ref)
                thres += 4;
            else if (thres < ref + 2)
                thres = ref + 2;
            else
                thres += 2;
            st[r].rssi_thres = (int8_t)(thres > 127 ? 127 : thres);
        }
        rn->rn_last_failed = (uint8_t)r;
        thres_changed = true;
        // A failure at a regular rate replaces the ACK history with 10/16 of the new threshold,
        // for example 20 for 32. A failed probe leaves the history alone, as it says nothing
        // against the current rate.
        if (rn->rn_probe_rate != r) {
            const int8_t v = (int8_t)(st[r].rssi_thres * 10 / 16);
            rn->rn_rssi_ack = rn->rn_rssi_prev = rn->rn_rssi_prev2 = v;
        }
        rn->rn_probe_rate = 0;
    }

    // Above 60 percent errors, a rate no faster than the ceiling pulls the ceiling down to the
    // fastest valid rate that is slower than it, or to itself if there is none. The comparison is
    // by kbit/s, not by index. Resetting the probe time delays the next probe by a full interval.
    if (st[r].per > kPerCeilingDown && r > 0 && rn->rn_ceiling_legacy < KEL_RC_LEGACY_RATES &&
        ent(c, r).rate_kbps <= ent(c, rn->rn_ceiling_legacy).rate_kbps) {
        uint32_t ceiling = r;
        uint32_t best_kbps = 0;
        for (uint32_t j = 0; j < c.count; j++) {
            const uint32_t kbps = ent(c, j).rate_kbps;
            if (valid_index(rn, j) && kbps < ent(c, r).rate_kbps && kbps > best_kbps) {
                best_kbps = kbps;
                ceiling = j;
            }
        }
        rn->rn_ceiling_legacy = (uint8_t)ceiling;
        rn->rn_probe_time = now;
    }
    if (thres_changed)
        kel_rate_propagate_thresholds(st, t->info, c.count, rn->rn_table_size, r);
    // The counterpart of the spread after a failure: when r improved, lower rates of its kind may
    // not look worse than their upper neighbour. Error rates of 10, 30 and a new 20 become 10, 20,
    // 20.
    if (st[r].per < old_per) {
        for (int32_t j = (int32_t)r - 1; j >= 0 && ent(c, j).phy == ent(c, r).phy; j--)
            if (st[j].per > st[j + 1].per)
                st[j].per = st[j + 1].per;
    }
    if (now - rn->rn_decay_time >= t->decay_interval_ms) {
        kel_rate_decay_thresholds(st, t->info, c.count);
        rn->rn_decay_time = now;
    }
    // Error rates fade by an eighth at twice the pace of the thresholds, 50 becoming 43. This
    // gives rates that are no longer tried a way back into the choice.
    if (now - rn->rn_per_decay_time >= t->decay_interval_ms / 2) {
        for (kel_rate_state& s : rn->rn_state)
            s.per = (uint8_t)(s.per * 7 / 8);
        rn->rn_per_decay_time = now;
    }
    rec.per = st[r].per;
    rec.rssi_threshold = st[r].rssi_thres;
    kel_rate_log_update(sc, rec);
}

}  // namespace

// Builds the node's rate state from its rate set, where rates[0] is the length, or from the
// table's own valid flags if the set is null or empty. It must run before the first choice, since
// the valid list, schedules, thresholds and ceiling all start here.
void kel_rate_legacy_node_init(kel_dev* sc, kel_node* an, const uint8_t* rates)
{
    ctxl c;
    if (!set_up(sc, an, &c, false))
        return;
    kel_rate_node* rn = c.rn;
    const kel_rate_table_legacy* t = c.t;
    rn->rn_table_size = KEL_RC_MAX_RATES;
    for (uint32_t i = 0; i < c.count; i++) {
        rn->rn_state[i].rssi_thres = t->info[i].min_ack_rssi;
        rn->rn_state[i].per = 0;
    }
    rn->rn_valid_mask = 0;
    std::memset(rn->rn_rateset_pos, 0, sizeof rn->rn_rateset_pos);
    const uint32_t nrates = rates ? (rates[0] > KEL_RC_RATESET_MAX ? KEL_RC_RATESET_MAX : rates[0]) : 0;
    if (nrates == 0) {
        for (uint32_t i = 0; i < c.count; i++)
            if (t->info[i].valid & 1)
                rn->rn_valid_mask |= 1u << i;
    } else {
        bool has11 = false, has22 = false;
        for (uint32_t k = 0; k < nrates; k++) {
            has11 |= (rates[1 + k] & 0x7F) == kRate5M5;
            has22 |= (rates[1 + k] & 0x7F) == kRate11M;
        }
        for (uint32_t k = 0; k < nrates; k++) {
            const uint8_t rate = rates[1 + k] & 0x7F;
            for (uint32_t i = 0; i < c.count; i++) {
                const kel_rate_entry_legacy& e = t->info[i];
                if ((e.dot11 & 0x7F) != rate)
                    continue;
                // OFDM 6 and 9 Mbit/s stand in for the CCK rates a set lacks.
                const bool stand_in = e.phy == KEL_RC_KIND_OFDM &&
                                      ((rate == kRate6M && !has11 && !has22) || (rate == kRate9M && !has22));
                if ((e.valid & 1) || stand_in) {
                    rn->rn_valid_mask |= 1u << i;
                    // Keeps the rate's place in the set, which kel_rate_findrate_legacy reports to
                    // the callback. If the set repeats a rate, the last place wins.
                    rn->rn_rateset_pos[i] = (uint8_t)k;
                }
            }
        }
    }
    uint32_t n = 0, turbo = 0;
    int32_t highest = -1;
    for (uint32_t i = 0; i < c.count; i++) {
        if (!(rn->rn_valid_mask & (1u << i)))
            continue;
        rn->rn_valid_list[n] = (uint8_t)i;
        // The schedule is copied because correct_schedules edits it for this node. It shares
        // position n with the valid list, so both must be filled, and the count set, before that
        // call.
        std::memcpy(rn->rn_sched[n], t->info[i].sched, KEL_RC_SCHED_BYTES);
        turbo += t->info[i].phy == KEL_RC_KIND_TURBO;
        highest = (int32_t)i;
        n++;
    }
    rn->rn_valid_count = (uint8_t)n;
    rn->rn_valid_turbo_count = (uint8_t)(nrates == 0 ? t->turbo_count : turbo);
    correct_schedules(c);
    // With no valid rate this is 0, and kel_rate_legacy_update then drops its reports.
    rn->rn_table_size = (uint8_t)(highest + 1);
    // Starts at the lower of the highest valid rate and initial_max_index; successful probes raise
    // it from there.
    rn->rn_ceiling_legacy = (uint8_t)(highest < t->initial_max_index ? (highest < 0 ? 0 : highest) : t->initial_max_index);
    if (n)
        sc->sc_mgmt_rix = rn->rn_valid_list[0];
    uint8_t value = 0;
    kel_rate_ctx* rc = sc->sc_rc;
    if (rc->rc_fixed_index && rc->rc_fixed_index < sizeof sc->sc_rixmap &&
        sc->sc_rixmap[rc->rc_fixed_index] != KEL_RC_INDEX_NONE)
        value = sc->sc_rixmap[rc->rc_fixed_index];
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->rate_node_update)
        cb->rate_node_update(an->an_node, value);
}

// Fills the series for one frame. If the context cannot be set up, the series stay as the caller
// passed them; with a fixed rate, only the first series gets a rate and tries.
void kel_rate_findrate_legacy(kel_dev* sc, kel_node* an, uint32_t short_preamble, uint32_t frame_len,
                              kel_rate_series series[KEL_NUM_RATE_SERIES], uint32_t use_lowest)
{
    ctxl c;
    if (!set_up(sc, an, &c, true))
        return;
    kel_rate_node* rn = c.rn;
    kel_rate_ctx* rc = sc->sc_rc;
    if (rc->rc_fixed_index) {
        series[0].rix = (uint8_t)rc->rc_fixed_index;
        series[0].tries = kFixedTries;
    } else {
        bool probe = false;
        const uint8_t best = kel_rate_legacy_find(c, frame_len, use_lowest != 0, &probe);
        series[0].rix = best;
        const int32_t pos = position_of(rn, best);
        const uint32_t p = pos < 0 ? rn->rn_valid_count : (uint32_t)pos;
        uint32_t g = short_preamble ? KEL_RC_SCHED_SHORT : KEL_RC_SCHED_LONG;
        // The probe rate stays set until a status clears it, so frames queued in the meantime use
        // the probe schedule too.
        if (rn->rn_probe_rate)
            g += KEL_RC_SCHED_PROBE;
        static const uint8_t kNoRow[8] = {};
        const uint8_t* row = p < KEL_RC_LEGACY_RATES ? &rn->rn_sched[p][8 * g] : kNoRow;
        series[0].tries = row[0];
        for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++) {
            const uint8_t ix = c.t->code_map[row[4 + i] & kCodeMask];
            series[i].tries = row[i];
            series[i].rix = ix == KEL_RC_INDEX_NONE ? 0 : ix;
        }
        if (sc->sc_curchan.priv_flags & CHANNEL_4MS_LIMIT) {
            uint32_t prev = 0;
            for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES && series[i].tries; i++) {
                // A fall-back rate too slow for the frame length takes the rate of the last series
                // that fits, starting from series 0. The loop ends at the first series without
                // tries.
                if (ent(c, series[i].rix).max_frame_len < frame_len)
                    series[i].rix = series[prev].rix;
                else
                    prev = i;
            }
        }
    }
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Must come before the turbo shift below, because rn_rateset_pos is indexed by the table index
    // that the shift changes.
    if (cb && cb->rate_node_update)
        cb->rate_node_update(an->an_node, rn->rn_rateset_pos[series[0].rix < KEL_RC_MAX_RATES ? series[0].rix : 0]);
    if (turbo_channel(sc)) {
        const int32_t normal = c.t->rate_count - c.t->turbo_count;
        // Turbo rates are renumbered from zero: with 8 normal rates, index 9 becomes 1.
        if (normal > 0 && series[0].rix >= normal)
            series[0].rix = (uint8_t)(series[0].rix - normal);
        if (sc->sc_curchan.channel_flags & CHANNEL_2GHZ) {
            for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++) {
                const uint8_t r = series[i].rix;
                // Series that would go below the table stop at its lowest rate.
                series[i].rix = r < 5 ? (uint8_t)(r >= 4 ? r - 4 : 0) : (uint8_t)(r - 5);
            }
        }
    }
    // Applies to fixed rates as well: after a long run of short-retry hits, one protected series
    // is left and the others get no tries.
    if (rn->rn_short_retry_run > kShortRetryRun) {
        series[0].flags |= KEL_RC_RTS_CTS;
        for (uint32_t i = 1; i < KEL_NUM_RATE_SERIES; i++) {
            series[i].rix = 0;
            series[i].tries = 0;
        }
    }
}

// Splits a frame's status into one update per series used. The earlier series go first as failures
// and the final one last, so a success writes its RSSI after those failures have reset the
// history.
void kel_rate_tx_complete_legacy(kel_dev* sc, kel_node* an, const kel_desc* ds, const kel_tx_status* ts,
                                 uint32_t short_retry_limit)
{
    ctxl c;
    if (!set_up(sc, an, &c, true))
        return;
    // A final code the 5-bit map cannot hold names no rate.
    if (ts->ts_ratecode >= KEL_RC_LEGACY_RATES)
        return;
    const uint8_t final_ix = c.t->code_map[ts->ts_ratecode];
    if (final_ix == KEL_RC_INDEX_NONE)
        return;
    const bool hit = kel_rate_short_retry_hit(ts->ts_short_retries, short_retry_limit);
    const uint32_t* w = (const uint32_t*)ds;
    int32_t sum = 0;
    if (ts->ts_final_series != 0) {
        const uint32_t tried = (w[KEL_LEGACY_DESC_STATUS1] >> 21) & 3;
        for (uint32_t i = 0; i < tried; i++) {
            // Codes are packed five bits apart from bit 0 and tries four bits apart from bit 16,
            // so series 1 has its code in bits 5 to 9 and its tries in bits 20 to 23.
            const uint8_t code = (uint8_t)((w[KEL_LEGACY_DESC_CTL3] >> (5 * i)) & kCodeMask);
            const int32_t tries = (int32_t)((w[KEL_LEGACY_DESC_CTL2] >> (16 + 4 * i)) & 0xF);
            const uint8_t ix = c.t->code_map[code];
            if (ix != KEL_RC_INDEX_NONE)
                kel_rate_legacy_update(c, 2, ix, tries, ts->ts_rssi, ts->ts_antenna, hit);
            // Counted even when the code names no rate, since the tries are still part of the
            // total. With 6 long retries and 4 tries in series 0, the final series is charged with
            // 2.
            sum += tries;
        }
    }
    kel_rate_legacy_update(c, (ts->ts_status & KEL_TXERR_XRETRY) ? 1 : 0, final_ix, (int32_t)ts->ts_long_retries - sum,
                  ts->ts_rssi, ts->ts_antenna, hit);
    // Counts statuses in a row; one without a hit starts over at 0. Statuses that returned earlier
    // leave the run unchanged.
    c.rn->rn_short_retry_run = hit ? c.rn->rn_short_retry_run + 1 : 0;
}
