// Smart antenna: per association the receive and transmit antenna pattern.
// A training pass measures the rate on each pattern for 100 ms (a 20 ms
// early check drops a plainly worse one), the best patterns are applied and
// the average receive rate is monitored every 3 s; a drift trains again.
// Beacons rank the patterns per transmitter for when there is too little
// traffic to measure. The receive path, the rate hook, the timers and the
// requests take no lock but the peer list's.
#include "lmac/kel_smartant.h"

#include <cstring>

#include "hal/kel_hal_records.h"
#include "lmac/kel_features.h"

namespace {

// First frame-control byte of an 802.11 header: 0x80 is a beacon (management type, subtype 8), and
// the type sits in bits 2-3, where 0x08 means data.
constexpr uint8_t kFcBeacon = 0x80;
constexpr uint8_t kFcTypeMask = 0x0C;
constexpr uint8_t kFcTypeData = 0x08;
constexpr uint32_t kCapDiversity = 5;
constexpr uint32_t kEnoughSamples = 100;
constexpr uint32_t kJudgeSamples = 3;
constexpr uint8_t kSkipCap = 5;
constexpr uint8_t kMonitorLimitMax = 8;
constexpr uint8_t kCodeTxOnly = 4;
constexpr uint8_t kSwitchAny = 15;

// The device's fixed configuration bytes (mode 15).
enum { kFixedCode, kFixedSecond, kFixedDivOff, kFixedRxSwitch, kFixedTxSwitch };

kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }
kel_smartant* block_of(void* p) { return (kel_smartant*)p; }
const kel_smartant_pattern& pat(const kel_smartant* sa, uint32_t i) { return sa->table->patterns[i]; }
bool stepped(uint8_t code) { return code != 0 && code != 3; }

void set_config(kel_smartant* sa, const kel_ant_comb_config* c)
{
    kel_hal* kh = sa->sc->sc_hal;
    kh->kh_ant_div_comb_set_config(kh, c);
}

// Clears both the driver flag and the HAL capability, so the two agree that diversity is off.
void diversity_off(kel_smartant* sa)
{
    kel_dev* sc = sa->sc;
    kel_dev_word_set(&sc->sc_flags, KEL_F_DIVERSITY, false);
    sc->sc_hal->kh_set_capability(sc->sc_hal, kCapDiversity, 1, 0, nullptr);
}

// Programs receive pattern r with transmit pattern t and records both as current, which decides
// where later beacon strengths and rate samples are credited. A t beyond the transmit patterns
// falls back to best_tx: with four patterns of which two transmit, apply(2, 2) and best_tx 0 gives
// pattern 2's receive switch and pattern 0's transmit switch. Fixed mode returns early, since
// chan_config programs the device there.
void apply(kel_smartant* sa, uint8_t r, uint8_t t)
{
    if (sa->mode == KEL_SMARTANT_MODE_FIXED)
        return;
    if (t >= sa->ntx)
        t = sa->best_tx;
    kel_ant_comb_config c;
    std::memset(&c, 0, sizeof c);
    if (sa->sc->sc_smartant_fixed[kFixedDivOff] || sa->state != KEL_SMARTANT_MONITORING) {
        diversity_off(sa);
        c.div_off = 1;
    }
    c.main_lna_conf = pat(sa, r).cfg_code;
    c.alt_lna_conf = c.main_lna_conf == 1 ? 2 : 1;
    // A switch code of 0 borrows from the reference pattern for receive and from best_tx for
    // transmit, so what such a pattern measures depends on which reference is current.
    c.rx_switch = pat(sa, r).rx_switch ? pat(sa, r).rx_switch : pat(sa, sa->txphase_best).rx_switch;
    c.tx_switch = pat(sa, t).tx_switch ? pat(sa, t).tx_switch : pat(sa, sa->best_tx).tx_switch;
    set_config(sa, &c);
    sa->cur_rx = r;
    sa->cur_tx = t;
}

// Changes the transmit side alone: cur_rx is left as it is, so receive samples keep their pattern.
// Unlike apply, a transmit switch of 0 is passed on as it stands.
void apply_tx_only(kel_smartant* sa, uint8_t t)
{
    kel_ant_comb_config c;
    std::memset(&c, 0, sizeof c);
    c.main_lna_conf = kCodeTxOnly;
    c.tx_switch = pat(sa, t).tx_switch;
    set_config(sa, &c);
    sa->cur_tx = t;
}

// Zeroes the flags along with the averages, so KEL_SA_VISITED goes too and a new scan can reach
// the patterns again.
void clear_stats(kel_smartant_stats* s, uint32_t n) { std::memset(s, 0, n * sizeof *s); }

/* ---- peers ---------------------------------------------------------------------------------------- */

void unlink(kel_smartant* sa, kel_smartant_peer* p)
{
    (p->prev ? p->prev->next : sa->head) = p->next;
    (p->next ? p->next->prev : sa->tail) = p->prev;
    p->next = p->prev = nullptr;
}

// Adding at the tail keeps the list ordered by last beacon, oldest at the head; ageing and
// takeover in note_beacon both rely on that order.
void append(kel_smartant* sa, kel_smartant_peer* p)
{
    p->prev = sa->tail;
    p->next = nullptr;
    (sa->tail ? sa->tail->next : sa->head) = p;
    sa->tail = p;
}

// Caller holds the lock.
kel_smartant_peer* find(kel_smartant* sa, const uint8_t* mac)
{
    for (kel_smartant_peer* p = sa->head; p; p = p->next)
        if (std::memcmp(p->mac, mac, 6) == 0)
            return p;
    return nullptr;
}

// Folds one beacon into its transmitter's entry, under the receive pattern applied now. The entry
// is unlinked, updated and appended again, which moves it to the newest end. Aged entries passed
// on the way are freed; the address is compared before the age, so a transmitter heard again after
// a long silence keeps its strengths.
void note_beacon(kel_smartant* sa, const uint8_t* ta, uint8_t strength)
{
    const uint64_t now = os_get_timestamp_ms();
    kdl_os_spin_lock(&sa->lock);
    kel_smartant_peer* found = nullptr;
    for (kel_smartant_peer* p = sa->head; p;) {
        kel_smartant_peer* next = p->next;
        if (std::memcmp(p->mac, ta, 6) == 0) {
            unlink(sa, p);
            found = p;
            break;
        }
        if (now - p->last_seen_ms > KEL_SMARTANT_PEER_AGE_MS) {
            unlink(sa, p);
            OS_FREE(mem_of(sa->sc), p);
            sa->npeers--;
        }
        p = next;
    }
    // Without a match the walk has covered the whole list, so npeers already excludes the expired
    // entries. The oldest entry is wiped, as its strengths belong to another transmitter, and
    // npeers stays as it is because one leaves and one joins.
    if (!found && sa->npeers >= KEL_SMARTANT_MAX_PEERS) {
        found = sa->head;
        unlink(sa, found);
        std::memset(found, 0, sizeof *found);
        std::memcpy(found->mac, ta, 6);
    }
    if (!found) {
        found = (kel_smartant_peer*)OS_MALLOC(mem_of(sa->sc), sizeof(kel_smartant_peer), kdl_os_mem_zero_cb);
        if (!found) {
            os_spin_unlock(&sa->lock);
            return;
        }
        std::memcpy(found->mac, ta, 6);
        sa->npeers++;
    }
    found->last_seen_ms = now;
    uint8_t& s = found->strength[sa->cur_rx];
    // A strength of 0 means not heard yet, so the first beacon sets the value. Later ones average
    // in, halved before adding to stay within 8 bits: 40 followed by 51 gives 20 + 25 = 45.
    s = s == 0 ? strength : (uint8_t)(s / 2 + strength / 2);
    append(sa, found);
    os_spin_unlock(&sa->lock);
}

// Applies the patterns on which this transmitter's beacons were strongest; an unknown address
// changes nothing. Transmit patterns come first in the table, so best_tx stops at the strongest of
// them while best goes on: strengths 30, 45, 60, 20 with ntx 2 give receive pattern 2 and transmit
// pattern 1. A tie keeps the lower index.
void peer_lookup(kel_smartant* sa, const uint8_t* mac)
{
    uint8_t best = 0, best_tx = 0;
    kdl_os_spin_lock(&sa->lock);
    const kel_smartant_peer* p = find(sa, mac);
    if (p) {
        for (uint8_t i = 0; i < sa->npatterns; i++) {
            if (p->strength[i] > p->strength[best]) {
                best = i;
                if (i < sa->ntx)
                    best_tx = i;
            }
        }
    }
    os_spin_unlock(&sa->lock);
    // Once the lock is released the entry may be freed by the receive path, so p is just tested
    // for null here and the result comes from the local copies.
    if (p)
        apply(sa, best, best_tx);
}

/* ---- training and monitoring ------------------------------------------------------------------------ */

void start_monitoring(kel_smartant* sa)
{
    sa->state = KEL_SMARTANT_MONITORING;
    // With fewer than 100 samples in the last period, beacon strengths choose the pattern.
    // Training leaves rx_all untouched and starts from a period with enough samples, so a pattern
    // it has just picked is not overridden here. The test has to come before the clear.
    if (sa->rx_all.samples < kEnoughSamples)
        peer_lookup(sa, sa->bssid);
    clear_stats(&sa->rx_all, 1);
    kel_internal_timer_start(&sa->monitor_timer);
}

void stop_timers(kel_smartant* sa)
{
    kel_internal_timer_cancel(&sa->step_timer);
    kel_internal_timer_cancel(&sa->monitor_timer);
    kel_internal_timer_cancel(&sa->check_timer);
}

// Judges the pattern in training, from the 20 ms timer or on each sample from the third on. With a
// best average of 80000 the limit is 60000: 50000 adds 2 scans to skip and 30000 adds 3, capped at
// 5. No samples at all counts as average 0. A failed pattern gives way to best_rx and rx_done ends
// its sampling, while cur_tx stays so the transmit measurement can go on. The first pattern of a
// scan passes, as best_3q is still 0.
void rx_check(kel_smartant* sa)
{
    kel_internal_timer_cancel(&sa->check_timer);
    const uint8_t i = sa->train_index;
    kel_smartant_stats& s = sa->rx[i];
    if (s.avg >= sa->best_3q)
        return;
    if (!(s.flags & KEL_SA_BAD)) {
        s.flags |= KEL_SA_BAD;
        const uint32_t skip = sa->skip[i] + (s.avg < sa->best_half ? 3u : 2u);
        sa->skip[i] = (uint8_t)(skip > kSkipCap ? kSkipCap : skip);
    }
    apply(sa, sa->best_rx, sa->cur_tx);
    sa->rx_done = 1;
}

// Transmit counterpart of rx_check, driven by the rate hook without a timer. A rate below three
// quarters of the best so far ends sampling for this step and switches the transmit side back to
// best_tx.
void tx_check(kel_smartant* sa)
{
    if (sa->tx[sa->cur_tx].avg >= sa->best_tx_3q)
        return;
    sa->tx_done = 1;
    apply_tx_only(sa, sa->best_tx);
}

// Runs when the scan reaches the first receive-only pattern, with the transmit patterns behind it.
// It picks the reference by receive rate and best_tx by transmit rate.
void evaluate_tx_phase(kel_smartant* sa)
{
    uint8_t best = sa->txphase_best;
    for (uint8_t j = 0; j < sa->ntx; j++)
        if (sa->rx[j].avg > sa->rx[best].avg)
            best = j;
    // Receive-only patterns can borrow the reference's receive switch, so skip counts earned under
    // the old reference no longer hold.
    if (best != sa->txphase_best)
        for (uint8_t j = sa->ntx; j < sa->npatterns; j++)
            sa->skip[j] = 0;
    sa->txphase_best = best;
    sa->skip[best] = 0;
    for (uint8_t j = 0; j < sa->ntx; j++) {
        const kel_smartant_stats& cand = sa->tx[j];
        const kel_smartant_stats& cur = sa->tx[sa->best_tx];
        // A faster candidate needs more than 3 samples unless the current choice has fewer than 3
        // itself. At 3 samples each, the current one stays.
        if (cand.avg > cur.avg && (cand.samples > kJudgeSamples || cur.samples < kJudgeSamples))
            sa->best_tx = j;
    }
}

// Picks the winner of the scan and sets how long it is trusted. An unchanged result doubles
// monitor_limit, 1, 2, 4, up to 8 periods of 3 s, while a change drops it back to 1. Skipped
// patterns still have the average 0 from start_training and cannot win. Clearing the winner's skip
// count gets it measured again next time.
void kel_smartant_scan_end(kel_smartant* sa)
{
    uint8_t best = sa->best_rx;
    for (uint8_t j = 0; j < sa->npatterns; j++)
        if (sa->rx[j].avg > sa->rx[best].avg)
            best = j;
    if (best == sa->best_rx && sa->txphase_best == sa->prev_txphase_best) {
        const uint32_t limit = sa->monitor_limit * 2u;
        sa->monitor_limit = (uint8_t)(limit > kMonitorLimitMax ? kMonitorLimitMax : limit);
    } else {
        sa->monitor_limit = 1;
        sa->best_rx = best;
        sa->prev_txphase_best = sa->txphase_best;
    }
    sa->skip[sa->best_rx] = 0;
    apply(sa, sa->best_rx, sa->best_tx);
    start_monitoring(sa);
}

// Yields the reference pattern first, then the unvisited ones in ascending order, and npatterns
// when none is left. With reference 1 and four patterns the order is 1, 0, 2, 3; if skip[0] is 2,
// this scan goes 1, 2, 3 and leaves the count at 1.
uint8_t next_pattern(kel_smartant* sa)
{
    for (;;) {
        uint8_t i = sa->txphase_best;
        if (sa->rx[i].flags & KEL_SA_VISITED) {
            i = 0;
            while (i < sa->npatterns && (sa->rx[i].flags & KEL_SA_VISITED))
                i++;
        }
        if (i >= sa->npatterns)
            return i;
        sa->rx[i].flags |= KEL_SA_VISITED;
        // Has to come before the skip test, because it may clear the skip count of this very
        // pattern.
        if (i == sa->ntx)
            evaluate_tx_phase(sa);
        if (i < KEL_SMARTANT_MAX_PATTERNS && sa->skip[i]) {
            sa->skip[i]--;
            sa->rx[i].flags |= KEL_SA_SKIPPED;
            continue;
        }
        return i;
    }
}

// One step of the scan: settles the pattern just measured, then applies the next and arms the 100
// ms and 20 ms timers, or ends the scan.
void training_step(kel_smartant* sa)
{
    kel_internal_timer_cancel(&sa->step_timer);
    kel_internal_timer_cancel(&sa->check_timer);
    const uint8_t i = next_pattern(sa);
    // Getting the reference pattern back marks the first step, when there is no measured pattern
    // to settle and train_index can still hold npatterns from the previous scan.
    if (i != sa->txphase_best) {
        const uint8_t prev = sa->train_index;
        const uint32_t avg = sa->rx[prev].avg;
        if (avg > sa->best_avg) {
            sa->best_avg = avg;
            // Three quarters taken as a half plus a quarter, which cannot overflow as 3 * avg
            // could.
            sa->best_3q = avg / 2 + avg / 4;
            sa->best_half = avg / 2;
        }
        if (prev < sa->ntx && sa->tx[prev].avg > sa->best_tx_avg) {
            sa->best_tx_avg = sa->tx[prev].avg;
            sa->best_tx_3q = sa->best_tx_avg / 2 + sa->best_tx_avg / 4;
        }
    }
    sa->train_index = i;
    sa->rx_done = sa->tx_done = 0;
    if (i >= sa->npatterns) {
        kel_smartant_scan_end(sa);
        return;
    }
    apply(sa, i, i);
    kel_internal_timer_start(&sa->step_timer);
    kel_internal_timer_start(&sa->check_timer);
}

// Resets the measurements but keeps best_rx, best_tx and the skip counts: the earlier winners are
// what a failing pattern falls back to during the scan.
void start_training(kel_smartant* sa)
{
    if (sa->state == KEL_SMARTANT_IDLE || sa->mode == KEL_SMARTANT_MODE_FIXED)
        return;
    kel_internal_timer_cancel(&sa->monitor_timer);
    clear_stats(sa->rx, KEL_SMARTANT_MAX_PATTERNS);
    clear_stats(sa->tx, KEL_SMARTANT_MAX_PATTERNS);
    sa->state = KEL_SMARTANT_TRAINING;
    sa->monitor_count = 0;
    sa->rx_done = sa->tx_done = 0;
    sa->best_avg = sa->best_3q = sa->best_half = 0;
    sa->best_tx_avg = sa->best_tx_3q = 0;
    training_step(sa);
}

// A timer routine that starts its own timer again answers 0, so that the
// timer stays armed once the routine returns.
int step_timer_fn(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_smartant* sa = block_of(arg);
    // While the device scans, the measurement is given up and monitoring takes over; a later
    // monitor period can start training afresh.
    if (kel_dev_flags(sa->sc) & KEL_F_SCANNING)
        start_monitoring(sa);
    else
        training_step(sa);
    return sa->state == KEL_SMARTANT_TRAINING ? 0 : 1;
}

int check_timer_fn(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_smartant* sa = block_of(arg);
    if (!sa->rx_done)
        rx_check(sa);
    return 1;
}

// Steady means within 15 percent of the trained average: for 60000 that is 51000 to 69000. A
// steady rate holds off training until monitor_count reaches monitor_limit, so limit 8 means about
// 24 s. Too few samples hold it off regardless, since a scan could not measure anything useful.
int monitor_timer_fn(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_smartant* sa = block_of(arg);
    sa->monitor_count++;
    const uint32_t avg = sa->rx_all.avg;
    const bool steady = sa->best_avg && (uint64_t)avg * 100 >= (uint64_t)sa->best_avg * 85 &&
                        (uint64_t)avg * 100 <= (uint64_t)sa->best_avg * 115;
    if ((steady && sa->monitor_count < sa->monitor_limit) || sa->rx_all.samples < kEnoughSamples) {
        // Skip counts therefore carry over only between trainings with no extended monitoring in
        // between.
        std::memset(sa->skip, 0, sizeof sa->skip);
        start_monitoring(sa);
    } else {
        start_training(sa);
    }
    return sa->state == KEL_SMARTANT_MONITORING ? 0 : 1;
}

// Stops the timers before going idle. The peer list and the best patterns survive for the next
// vap_up.
void vap_down(kel_smartant* sa)
{
    if (sa->mode == KEL_SMARTANT_MODE_FIXED || sa->state == KEL_SMARTANT_IDLE)
        return;
    stop_timers(sa);
    sa->state = KEL_SMARTANT_IDLE;
}

// Leaves idle for monitoring, starting on the pattern the beacons favour. The lookup is made here
// as well because rx_all may still hold 100 or more samples from the last association, in which
// case start_monitoring would not make it.
void vap_up(kel_smartant* sa, const uint8_t* bssid)
{
    if (sa->mode == KEL_SMARTANT_MODE_FIXED || sa->state != KEL_SMARTANT_IDLE)
        return;
    // Internal callers pass sa->bssid itself, and memcpy must not be given overlapping buffers.
    if (bssid != sa->bssid)
        std::memcpy(sa->bssid, bssid, 6);
    peer_lookup(sa, sa->bssid);
    start_monitoring(sa);
}

// Programs the patterns again for the current state: the fixed bytes, the best pair while
// monitoring, or the pair under test while training. Idle leaves the device alone.
void chan_config(kel_smartant* sa)
{
    if (sa->mode == KEL_SMARTANT_MODE_FIXED) {
        const uint8_t* fixed = sa->sc->sc_smartant_fixed;
        kel_ant_comb_config c;
        std::memset(&c, 0, sizeof c);
        c.main_lna_conf = fixed[kFixedCode];
        c.alt_lna_conf = fixed[kFixedSecond];
        c.div_off = fixed[kFixedDivOff];
        c.rx_switch = fixed[kFixedRxSwitch];
        c.tx_switch = fixed[kFixedTxSwitch];
        if (c.div_off)
            diversity_off(sa);
        set_config(sa, &c);
    } else if (sa->state == KEL_SMARTANT_MONITORING) {
        apply(sa, sa->best_rx, sa->best_tx);
    } else if (sa->state == KEL_SMARTANT_TRAINING) {
        apply(sa, sa->cur_rx, sa->cur_tx);
    }
}

// The pattern a frame came in on: the last one whose codes match the
// receive status; npatterns when none does.
uint8_t pattern_heard(const kel_smartant* sa, uint8_t lna, uint8_t antsel)
{
    uint8_t found = sa->npatterns;
    const uint8_t ref = pat(sa, sa->txphase_best).rx_switch;
    // Taken from the pattern being received on, so that pattern passes the transmit test itself
    // and others pass with the same code or 15.
    const uint8_t cur_tx = pat(sa, sa->cur_rx).tx_switch;
    for (uint8_t i = 0; i < sa->npatterns; i++) {
        const kel_smartant_pattern& p = pat(sa, i);
        const uint8_t rx = p.rx_switch ? p.rx_switch : ref;
        if (p.cfg_code == lna && (rx == antsel || rx == 0 || rx == kSwitchAny) &&
            (p.tx_switch == cur_tx || p.tx_switch == kSwitchAny))
            found = i;
    }
    return found;
}

}  // namespace

// Moving average with weight one eighth: 80000 followed by 40000 gives 80000 - 10000 + 5000 =
// 75000. An average of 0 counts as empty and takes the sample whole.
void kel_smartant_sample(kel_smartant_stats* s, uint32_t v)
{
    s->samples++;
    if (s->avg == 0)
        s->avg = v;
    else
        s->avg = s->avg - s->avg / 8 + (uint32_t)((int32_t)v / 8);
}

// Finds the highest value, the first one on a tie, and sums how far the others lie below it: -60,
// -50, -55 gives index 1 and spread 10 + 0 + 5 = 15. Empty input leaves both outputs untouched,
// and either output may be null.
void kel_ant_peak_index(const int8_t* values, uint32_t count, uint8_t* index, uint16_t* spread)
{
    if (!values || count == 0)
        return;
    uint32_t best = 0;
    for (uint32_t i = 1; i < count; i++)
        if (values[i] > values[best])
            best = i;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; i++)
        sum += (uint32_t)(values[best] - values[i]);
    if (index)
        *index = (uint8_t)best;
    if (spread)
        *spread = (uint16_t)sum;
}

bool kel_smartant_attach_table(kel_dev* sc, const kel_smartant_table* table)
{
    auto* sa = (kel_smartant*)OS_MALLOC(mem_of(sc), sizeof(kel_smartant), kdl_os_mem_zero_cb);
    if (!sa)
        return false;
    if (table->count > KEL_SMARTANT_MAX_PATTERNS) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "Smart antenna attach failed, can't attach patternMaxCount[%d] > max[%d]\n",
                        (int)table->count, (int)KEL_SMARTANT_MAX_PATTERNS);
        OS_FREE(mem_of(sc), sa);
        return false;
    }
    sa->sc = sc;
    // Kept by pointer, so the table has to outlive the block.
    sa->table = table;
    sa->npatterns = table->count;
    sa->ntx = table->tx_count <= table->count ? table->tx_count : table->count;
    sa->mode = (uint8_t)sc->sc_smartant_enable;
    sa->monitor_limit = 1;
    kdl_os_spin_lock_init(&sa->lock);
    kel_internal_timer_init(sc->sc_osdev, &sa->step_timer, KEL_SMARTANT_STEP_MS, step_timer_fn, sa);
    kel_internal_timer_init(sc->sc_osdev, &sa->monitor_timer, KEL_SMARTANT_MONITOR_MS, monitor_timer_fn, sa);
    kel_internal_timer_init(sc->sc_osdev, &sa->check_timer, KEL_SMARTANT_CHECK_MS, check_timer_fn, sa);
    // Published last, once the lock and the timers are ready. The zeroed allocation already means
    // idle with an empty peer list.
    sc->sc_smartant = sa;
    return true;
}

bool kel_smartant_attach(kel_dev* sc) { return kel_smartant_attach_table(sc, &kel_smartant_default_patterns); }

void kel_smartant_detach(kel_dev* sc)
{
    kel_smartant* sa = block_of(sc->sc_smartant);
    if (!sa)
        return;
    // The timer routines take the block as their argument, so they are stopped and released before
    // any of its memory goes.
    stop_timers(sa);
    kel_internal_timer_free(&sa->step_timer);
    kel_internal_timer_free(&sa->monitor_timer);
    kel_internal_timer_free(&sa->check_timer);
    for (kel_smartant_peer* p = sa->head; p;) {
        kel_smartant_peer* next = p->next;
        OS_FREE(mem_of(sc), p);
        p = next;
    }
    sc->sc_smartant = nullptr;
    OS_FREE(mem_of(sc), sa);
}

void kel_smartant_chan_config(void* smartant, const kel_channel*) { chan_config(block_of(smartant)); }

void kel_smartant_peer_lookup(void* smartant, const uint8_t* mac) { peer_lookup(block_of(smartant), mac); }

void kel_smartant_vap_up(void* smartant, const uint8_t* bssid) { vap_up(block_of(smartant), bssid); }

void kel_smartant_vap_down(void* smartant) { vap_down(block_of(smartant)); }

void kel_smartant_rx_update(void* smartant, const uint8_t* hdr, const kel_rx_status* rs, uint32_t rate_kbps)
{
    kel_smartant* sa = block_of(smartant);
    // Beacons are noted ahead of the idle and fixed-mode exits, so ranking goes on without an
    // association. Offset 10 is the transmitter address of the header.
    if (hdr[0] == kFcBeacon && stepped(pat(sa, sa->cur_rx).cfg_code))
        note_beacon(sa, hdr + 10, (uint8_t)rs->rs_rssi_ctl[0]);
    const uint8_t lna = (uint8_t)rs->rs_rssi_ctl[2];
    // Bits 4-5 and 2-3 must name the same LNA or the frame cannot be credited to one pattern: 0x14
    // passes as 1 and 1, 0x24 is dropped as 2 and 1. Frames with more of their aggregate to come
    // are left out too, so an aggregate counts once.
    if (sa->state == KEL_SMARTANT_IDLE || sa->mode == KEL_SMARTANT_MODE_FIXED || ((lna >> 4) & 3) != ((lna >> 2) & 3) ||
        rs->rs_more_aggr)
        return;
    const bool data = (hdr[0] & kFcTypeMask) == kFcTypeData;
    if (sa->state == KEL_SMARTANT_TRAINING) {
        const uint8_t i = pattern_heard(sa, (lna >> 4) & 3, rs->rs_antenna & 0xF);
        // At the end of a scan train_index equals npatterns, which is also the answer for no
        // match; the bound keeps a table of 12 patterns from reaching rx[12].
        if (i == sa->train_index && !sa->rx_done && data && i < KEL_SMARTANT_MAX_PATTERNS) {
            kel_smartant_sample(&sa->rx[i], rate_kbps);
            if (sa->rx[i].samples >= kJudgeSamples)
                rx_check(sa);
        }
    } else if (data) {
        kel_smartant_sample(&sa->rx_all, rate_kbps);
    }
}

void kel_smartant_rate_hook(void* smartant, uint32_t rate_kbps)
{
    kel_smartant* sa = block_of(smartant);
    // While receive-only patterns are measured cur_tx is a valid transmit pattern, so train_index
    // is tested as well to keep those rates out of its average.
    if (sa->state != KEL_SMARTANT_TRAINING || sa->cur_tx >= sa->ntx || sa->train_index >= sa->ntx || sa->tx_done)
        return;
    kel_smartant_sample(&sa->tx[sa->cur_tx], rate_kbps);
    if (sa->tx[sa->cur_tx].samples >= kJudgeSamples)
        tx_check(sa);
}

// Fills the caller's buffer, which needs room for KEL_SMARTANT_STATUS_MAX (600) bytes, and returns
// the length used. Peers start at offset 22, 18 bytes each: two peers occupy 22 to 57 and the
// length is 60. Without a block the header is all zero; in fixed mode just the first word is set.
uint32_t kel_smartant_get_status(kel_dev* sc, void* status)
{
    auto* out = (uint8_t*)status;
    std::memset(out, 0, KEL_SMARTANT_STATUS_HEADER);
    kel_smartant* sa = block_of(sc->sc_smartant);
    if (!sa)
        return KEL_SMARTANT_STATUS_HEADER;
    auto put32 = [out](uint32_t at, uint32_t v) { std::memcpy(out + at, &v, 4); };
    put32(0, 1);
    if (sa->mode == KEL_SMARTANT_MODE_FIXED)
        return KEL_SMARTANT_STATUS_HEADER;
    put32(4, sa->state != KEL_SMARTANT_IDLE ? 1 : 0);
    put32(8, sa->txphase_best);
    std::memcpy(out + 16, sa->bssid, 6);
    kdl_os_spin_lock(&sa->lock);
    uint32_t n = 0;
    for (const kel_smartant_peer* p = sa->head; p && n < KEL_SMARTANT_MAX_PEERS; p = p->next, n++) {
        uint8_t* e = out + 22 + KEL_SMARTANT_STATUS_PEER * n;
        std::memcpy(e, p->mac, 6);
        std::memcpy(e + 6, p->strength, KEL_SMARTANT_MAX_PATTERNS);
    }
    os_spin_unlock(&sa->lock);
    put32(12, n);
    // The record's length counts two bytes past the last peer.
    out[22 + KEL_SMARTANT_STATUS_PEER * n] = out[23 + KEL_SMARTANT_STATUS_PEER * n] = 0;
    return KEL_SMARTANT_STATUS_HEADER + KEL_SMARTANT_STATUS_PEER * n;
}

// Mode 15 reads three more words after the mode, so the caller must supply four. Values other than
// 10 and 15 are ignored.
void kel_smartant_set_mode(kel_dev* sc, const uint32_t* mode)
{
    kel_smartant* sa = block_of(sc->sc_smartant);
    if (!sa)
        return;
    if (mode[0] == KEL_SMARTANT_MODE_SET) {
        sa->mode = KEL_SMARTANT_MODE_SET;
        vap_up(sa, sa->bssid);
    } else if (mode[0] == KEL_SMARTANT_MODE_FIXED) {
        // Stopped before the mode changes: a fixed block keeps no timers
        // and, idle, comes back with the next mode 10.
        vap_down(sa);
        sa->mode = KEL_SMARTANT_MODE_FIXED;
        sc->sc_smartant_fixed[kFixedCode] = (uint8_t)mode[1];
        sc->sc_smartant_fixed[kFixedRxSwitch] = (uint8_t)mode[2];
        sc->sc_smartant_fixed[kFixedTxSwitch] = (uint8_t)mode[3];
        chan_config(sa);
    }
}

// A nonzero start halts the automatic cycle and moves one pattern on by hand, so beacons get
// ranked on each in turn; zero resumes through vap_up, which applies the ranking. More than 100
// data samples make the manual step unnecessary.
void kel_smartant_train(kel_dev* sc, uint32_t start)
{
    kel_smartant* sa = block_of(sc->sc_smartant);
    if (!sc->sc_smartant_enable || !sa)
        return;
    if (!start) {
        vap_up(sa, sa->bssid);
        return;
    }
    if (sa->rx_all.samples > kEnoughSamples)
        return;
    vap_down(sa);
    // Looks for the next pattern with code 1 or 2, and the bound ends the search after one full
    // round if the table has none.
    for (uint8_t n = 0; n < sa->npatterns; n++) {
        sa->manual_index = (uint8_t)((sa->manual_index + 1) % sa->npatterns);
        if (stepped(pat(sa, sa->manual_index).cfg_code))
            break;
    }
    apply(sa, sa->manual_index, sa->manual_index);
}
