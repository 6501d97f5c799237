// Coexistence scheme selection: the scheme rows by Bluetooth and WLAN
// state, the corrections applied to the chosen row (traffic-shaping presets,
// MCI tuning, the aggregate-limit cap, enhanced A2DP, basic-rate and
// slave-PAN duty cycles), antenna diversity and PTA on the way, creating
// and stopping scheme objects; and the A2DP scheme on two generic timers.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_gen_timer.h"
#include "lmac/kel_settings.h"
#include "lmac/kel_txrx.h"

namespace {

using row_t = kel_bt_coex_scheme_row;

// Builds a row with the stomp type in the first of four bytes and the rest zero, so
// kel_bt_coex_row_stomp returns exactly the number given here.
constexpr row_t R(uint8_t scheme, uint8_t period, uint8_t duty, uint8_t stomp, uint8_t aggr, uint8_t reserved)
{
    return row_t{scheme, period, duty, {stomp, 0, 0, 0}, aggr, reserved};
}
// Scheme 0 means that nothing runs: kel_bt_coex_switch_scheme skips the corrections and starts no
// scheme for such a row.
constexpr row_t kNone = R(0, 0, 0, 0, 0, 0);

// By ACL count (rows) and SCO (columns), while Bluetooth is on and WLAN connected.
const row_t kAclRows[8][2] = {
    {kNone, R(3, 40, 50, 2, 6, 0)},
    {R(3, 40, 50, 2, 0, 0), R(3, 40, 60, 2, 6, 0)},
    {R(3, 40, 60, 2, 0, 0), R(3, 40, 70, 2, 6, 0)},
    {R(3, 40, 70, 2, 0, 0), R(3, 40, 80, 2, 6, 0)},
    {R(3, 40, 80, 2, 0, 0), R(3, 40, 85, 2, 6, 0)},
    {R(3, 40, 85, 2, 0, 0), R(3, 40, 90, 2, 6, 0)},
    {R(3, 40, 90, 2, 0, 0), R(3, 40, 95, 2, 6, 0)},
    {R(3, 40, 95, 2, 0, 0), R(3, 40, 98, 2, 6, 0)},
};

// By Bluetooth state (rows) and WLAN state (columns: DISCONNECT, CONNECT, SCAN, ASSOC).
const row_t kStateRows[3][4] = {
    {kNone, R(3, 40, 40, 2, 0, 0), R(3, 40, 40, 2, 0, 0), kNone},
    {kNone, kNone, R(3, 40, 60, 2, 0, 0), R(3, 40, 50, 1, 0, 0)},
    {kNone, R(3, 40, 60, 1, 0, 0), R(3, 40, 60, 1, 0, 0), R(3, 40, 50, 1, 0, 0)},
};

// Traffic-shaping presets.
const row_t kTsA2dp11g = R(4, 100, 50, 2, 0, 35);
// Used outside 11g channels: the same 50 percent duty as the 11g preset, on a period of 120
// instead of 100.
const row_t kTsA2dpOther = R(4, 120, 50, 2, 0, 45);
// For a lone ACL or PAN link. The 40 percent duty leaves WLAN 60 of each 100 ms.
const row_t kTsSingleLink = R(4, 100, 40, 2, 0, 35);

constexpr uint32_t kCapMci = 118;
constexpr uint32_t kBeaconReasonReset = 2;
constexpr uint32_t kAllInterfaces = 255;
// Codes for the protocol layer's up-call. They are not interchangeable with the shaping codes on
// the next line: awake is 4 here and 2 there, while doze is 3 in both.
constexpr uint32_t kPauseDoze = 3, kPauseAwake = 4;
constexpr uint32_t kShapingAwake = 2, kShapingDoze = 3;

bool has_mci(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, kCapMci); }

// Without the HAL hook the answer is 0, which the traffic-shaping code reads as shaping being off.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

// Compares the raw bytes of the rows, so a difference in one stomp byte or in the reserved field
// also counts as a new scheme.
bool rows_equal(const row_t& a, const row_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit 0x80 must be set together with at least one of 0x10000, 0x20000 and 0x40000; either part
// alone is not enough.
bool chan_ht_2g(uint32_t f)
{
    return (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 || (f & 0x40080) == 0x40080;
}

// SCO adds one link at most, because it is kept as a flag and not as a count.
uint32_t links(const kel_bt_coex_info* bt) { return kel_bt_coex_acl_count(bt) + ((kel_bt_get(&bt->flags) & KEL_BTF_SCO) ? 1 : 0); }

// Switches diversity on when Bluetooth is off and the WLAN state and channel allow it, and off
// again when Bluetooth returns or the connection is lost without CFG2. Expects bt_lock to be held
// and opens it around the antenna call.
void antenna_diversity(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    if (!(kel_bt_get(&bt->flags) & KEL_BTF_ANTDIV_CFG1))
        return;
    const bool bt_off = kel_bt_coex_bt_off(bt) != 0;
    const bool connected = bt->wlan_state == KEL_WLAN_CONNECT;
    const uint32_t cf = sc->sc_curchan.channel_flags;
    if (kel_bt_get(&bt->flags) & KEL_BTF_ANTDIV_ON) {
        if (!bt_off || (!connected && !(kel_bt_get(&bt->flags) & KEL_BTF_ANTDIV_CFG2))) {
            // The flag changes before the lock is opened, so code that runs in between already
            // sees the new state and does not repeat the switch.
            kel_bt_clear(&bt->flags, KEL_BTF_ANTDIV_ON);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Turn off antenna diversity. bt_enable = %d, bt_state = %s, wlan_state = %s\n",
                            __func__, (int)bt->bt_enable, kel_bt_coex_bt_state_name(bt->bt_state),
                            kel_bt_coex_wlan_state_name(bt->wlan_state));
            os_spin_unlock(&bt->bt_lock);
            kel_set_lna_div_use_bt_ant(sc, 0);
            kdl_os_spin_lock(&bt->bt_lock);
            kh->kh_bt_coex_set_parameter(kh, 2, 0);
        }
    } else if (bt_off && (connected || (kel_bt_get(&bt->flags) & KEL_BTF_ANTDIV_CFG2)) &&
               (kel_bt_coex_chan_11g(cf) || chan_ht_2g(cf) || sc->sc_config.btcoex.any_chan_antdiv)) {
        kel_bt_set(&bt->flags, KEL_BTF_ANTDIV_ON);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Turn on antenna diversity. bt_enable = %d, bt_state = %s, wlan_state = %s\n",
                        __func__, (int)bt->bt_enable, kel_bt_coex_bt_state_name(bt->bt_state),
                        kel_bt_coex_wlan_state_name(bt->wlan_state));
        // Turning on sets the HAL parameter before the antenna call; turning off does the two in
        // the reverse order.
        kh->kh_bt_coex_set_parameter(kh, 2, 1);
        os_spin_unlock(&bt->bt_lock);
        kel_set_lna_div_use_bt_ant(sc, 1);
        kdl_os_spin_lock(&bt->bt_lock);
    }
    // While PTA is disabled, parameter 1 mirrors diversity: 0 with it on, 1 with it off.
    if (bt->disablePTA && bt->pta_disabled)
        kh->kh_bt_coex_set_parameter(kh, 1, (kel_bt_get(&bt->flags) & KEL_BTF_ANTDIV_ON) ? 0 : 1);
}

// The WLAN window edges: only for the schemes that shape traffic with the
// access point, and only when the protocol layer takes the up-call.
void window_edge(kel_dev* sc, uint32_t drop_lock, uint32_t shaping, uint32_t code)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // The scheme number comes from cur_scheme, so the row has to be filled in before a window edge
    // is signalled and must not be cleared until the last one is done.
    const uint8_t scheme = bt->cur_scheme.scheme;
    if (!cb || !cb->btcoex_pause_control ||
        (scheme != KEL_BT_SCHEME_A2DP && scheme != KEL_BT_SCHEME_TRAFFIC_SHAPING))
        return;
    mci_state(sc, 34, &shaping);
    // The up-call runs without bt_lock when drop_lock is set. Callers must then look up the scheme
    // again before they use it.
    if (drop_lock)
        os_spin_unlock(&bt->bt_lock);
    cb->btcoex_pause_control(sc->sc_ieee, code);
    if (drop_lock)
        kdl_os_spin_lock(&bt->bt_lock);
}

/* ---- the A2DP scheme ---------------------------------------------------------------------------- */

kel_bt_a2dp_scheme* a2dp_of(kel_bt_coex_info* bt)
{
    // Null when no scheme runs or another type does. The cast relies on the common scheme part
    // sitting at the start of the A2DP object, whose base member kel_bt_a2dp_alloc hands out.
    return (bt->scheme && bt->scheme->type == KEL_BT_SCHEME_A2DP) ? (kel_bt_a2dp_scheme*)bt->scheme : nullptr;
}

// Runs after kel_bt_coex_newscheme has set bt->scheme, which is why the lookup is used without a
// null check.
int a2dp_init(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    kel_hal* kh = sc->sc_hal;
    // Makes the duty timer defer its stomp at alternate expiries; without this bit it would apply
    // the stomp each time.
    a->a2dp_flags |= KEL_BT_A2DP_STARTED;
    kh->kh_bt_coex_set_qcu_thresh(kh, (uint32_t)sc->sc_haltype2q[1]);
    kh->kh_bt_coex_set_bmiss_thresh(kh, bt->bmiss_thresh);
    return 0;
}

// Begins with the WLAN window closed and arms the period timer. Its first expiry, one WLAN window
// length from now, opens the window; later ones follow at the full period.
int a2dp_resume(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_debug_print(sc, KEL_DBG_STATE, "%s\n", __func__);
    kel_bt_enable_coex(sc, bt);
    kel_bt_coex_wlan_doze(sc, 1);
    // Looked up after the doze call, which may open the lock and let the scheme be replaced. A
    // null result ends the resume without starting a timer.
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    if (!a)
        return 0;
    kel_gen_timer_start(sc, a->period_timer, kel_gen_timer_read_tsf(sc, a->period_timer) + a->wlan_us, a->period_us);
    bt->period_timer_on = 1;
    return 0;
}

// Stops the timers that are marked as running, then reopens the WLAN window so that traffic is not
// left paused. During detach the up-call is skipped.
int a2dp_pause(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_debug_print(sc, KEL_DBG_STATE, "%s\n", __func__);
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    if (bt->period_timer_on) {
        kel_gen_timer_stop(sc, a->period_timer);
        bt->period_timer_on = 0;
    }
    if (bt->duty_timer_on) {
        kel_gen_timer_stop(sc, a->duty_timer);
        bt->duty_timer_on = 0;
    }
    if (!(kel_bt_get(&bt->flags) & KEL_BTF_DETACHING))
        kel_bt_coex_wlan_awake(sc, 1);
    return 0;
}

// Frees the timers without stopping them, so pause has to come first, as it does in
// kel_bt_coex_stop_scheme. bt->scheme must still point to the object here.
int a2dp_free(kel_dev* sc, kel_bt_coex_info* bt)
{
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    kel_gen_timer_free(sc, a->period_timer);
    kel_gen_timer_free(sc, a->duty_timer);
    a->period_timer = a->duty_timer = nullptr;
    return 0;
}

// The WLAN window opens.
int a2dp_period_timer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    // An expiry may arrive when another scheme, or none, is in place; it then does nothing.
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    if (a) {
        kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
        // The duty timer may still be armed from the previous period and is stopped before it is
        // started anew.
        if (bt->duty_timer_on)
            kel_gen_timer_stop(sc, a->duty_timer);
        // The window closes wlan_us from now. The repeat interval of 20 windows is normally not
        // reached, since the next period expiry restarts the timer first: with a 40 ms period and
        // 60 percent duty it is 320 ms.
        kel_gen_timer_start(sc, a->duty_timer, kel_gen_timer_read_tsf(sc, a->period_timer) + a->wlan_us,
                            20 * a->wlan_us);
        bt->duty_timer_on = 1;
        kel_bt_coex_wlan_awake(sc, 1);
    }
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

// The WLAN window closes: every other expiry applies the stomp type, the
// ones between leave it to the protocol layer's operation 224 type 3.
int a2dp_duty_timer(void* arg)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    if (a)
        kel_bt_coex_wlan_doze(sc, 1);
    // The lock was let go around the up-call: the scheme may have changed.
    if (!a || a2dp_of(bt) != a) {
        os_spin_unlock(&bt->bt_lock);
        return 0;
    }
    if (a->a2dp_flags & KEL_BT_A2DP_STARTED) {
        // First of a pair of expiries: the stomp is only marked as pending.
        // kel_bt_coex_a2dp_stomp_deferred can apply it and clear the mark; otherwise the next
        // expiry gets past this test.
        if (!(a->a2dp_flags & stomp_deferred)) {
            a->a2dp_flags |= stomp_deferred;
            os_spin_unlock(&bt->bt_lock);
            return 0;
        }
        // Counts expiries that found the mark still set. Three of them raise the count to 3, and
        // the fourth resets it and restarts the period timer two window lengths from now.
        if (a->realign_count >= 3) {
            a->realign_count = 0;
            if (bt->period_timer_on)
                kel_gen_timer_stop(sc, a->period_timer);
            kel_gen_timer_start(sc, a->period_timer, kel_gen_timer_read_tsf(sc, a->period_timer) + 2 * a->wlan_us,
                                a->period_us);
            bt->period_timer_on = 1;
        } else {
            a->realign_count++;
        }
        // Clearing the mark makes the next expiry a deferring one again.
        a->a2dp_flags &= (uint8_t)~stomp_deferred;
    }
    kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
    os_spin_unlock(&bt->bt_lock);
    return 0;
}

}  // namespace

// Counts above 7 use the last row. One ACL link without SCO gives 50 percent Bluetooth duty; two
// ACL links with SCO give 70 percent and an aggregate limit of 6.
const kel_bt_coex_scheme_row* kel_bt_coex_acl_row(uint32_t acl, uint32_t sco)
{
    return &kAclRows[acl < 8 ? acl : 7][sco ? 1 : 0];
}

// Used when Bluetooth is not on or WLAN is not connected. States beyond the last known ones give
// the empty row instead of an index outside the table.
const kel_bt_coex_scheme_row* kel_bt_coex_state_row(uint32_t bt_state, uint32_t wlan_state)
{
    if (bt_state > KEL_BT_MGT || wlan_state > KEL_WLAN_ASSOC)
        return &kNone;
    return &kStateRows[bt_state][wlan_state];
}

// Both bits of 0xC0 must be set; a channel with just one of them is not taken as 11g.
bool kel_bt_coex_chan_11g(uint32_t chanflags) { return (chanflags & 0xC0) == 0xC0; }

// Joins the four bytes with the first one lowest, so the bytes 2, 0, 0, 0 give 2.
uint32_t kel_bt_coex_row_stomp(const kel_bt_coex_scheme_row* row)
{
    return (uint32_t)row->stompType[0] | (uint32_t)row->stompType[1] << 8 | (uint32_t)row->stompType[2] << 16 |
           (uint32_t)row->stompType[3] << 24;
}

void kel_bt_coex_clear_row(kel_bt_coex_scheme_row* row) { std::memset(row, 0, sizeof *row); }

// Picks a row, corrects it and replaces the running scheme if the row differs or force is set.
// Call with bt_lock held; the lock can be opened several times on the way, so callers must not
// keep scheme pointers or link state across it.
void kel_bt_coex_switch_scheme(kel_dev* sc, uint32_t force)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const uint32_t cf = sc->sc_curchan.channel_flags;
    const bool is_11g = kel_bt_coex_chan_11g(cf);
    const uint32_t acl = kel_bt_coex_acl_count(bt);
    const bool sco = (kel_bt_get(&bt->flags) & KEL_BTF_SCO) != 0;

    // 1. The candidate.
    row_t cand;
    if (bt->disablePTA && bt->pta_disabled == 1) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: DisablePTA is on. No scheme required.\n", __func__);
        kel_bt_coex_clear_row(&cand);
    } else if (bt->bt_state == KEL_BT_ON && bt->wlan_state == KEL_WLAN_CONNECT) {
        cand = *kel_bt_coex_acl_row(acl, sco);
    } else {
        cand = *kel_bt_coex_state_row(bt->bt_state, bt->wlan_state);
    }

    // 2. Antenna diversity and PTA.
    antenna_diversity(sc);

    // 3. The hardware 3-wire scheme's special low-RSSI profile.
    bool special = false;
    if (bt->scheme && bt->scheme->type == KEL_BT_SCHEME_HW3WIRE && acl == 1) {
        const kel_bt_hw3wire_scheme* h = (const kel_bt_hw3wire_scheme*)bt->scheme;
        const uint8_t both = KEL_BT_RSSI_PROFILE_SWITCHING | KEL_BT_RSSI_PROFILE_SPECIAL;
        if ((h->rssi_profile_flags & both) == both) {
            // Replaces the table's duty cycle with the profile measured for the channel type. The
            // special mark then keeps the BDR addition in step 7 away from it.
            cand.bt_dutyCycle = is_11g ? h->rssiProfile11g : h->rssiProfile11n;
            special = true;
        }
    }

    // 4. Corrections.
    if (cand.scheme) {
        // A preset replaces the whole row, so MCI tuning and the halved 11g period are skipped for
        // it.
        if (kel_bt_coex_traffic_shaping_tuning(sc, &cand)) {
            kel_bt_coex_adjust_aggr_limit(sc, &cand);
        } else {
            // Comes before the aggregate-limit step because it can change period, duty cycle and
            // limit, from which that step computes.
            if (has_mci(sc))
                kel_bt_coex_mci_perform_tuning(sc, &cand);
            if (is_11g)
                cand.bt_period = (uint8_t)(cand.bt_period / 2);
            else
                kel_bt_coex_adjust_aggr_limit(sc, &cand);
        }
        const uint32_t enhance = sc->sc_config.btcoex.enhance_a2dp;
        // The setting is both a switch and a value: a nonzero one becomes the duty cycle in
        // percent. The slave-PAN step below runs later and overrides it.
        if (enhance && (bt->activeProfile & KEL_BT_PROFILE_A2DP) && acl == 1 && !sco)
            cand.bt_dutyCycle = (uint8_t)enhance;
        if (kel_bt_get(&bt->flags) & KEL_BTF_SLAVE_PAN) {
            // Twenty points below the running duty cycle, never below 0.
            const uint8_t running = bt->cur_scheme.bt_dutyCycle;
            cand.bt_dutyCycle = (uint8_t)(running > 20 ? running - 20 : 0);
        }
    }

    // 5. Nothing new.
    if (rows_equal(cand, bt->cur_scheme) && !force)
        return;

    // 6. Stop the running one.
    if (bt->cur_scheme.scheme) {
        // Stopping clears cur_scheme and frees the scheme object, so it must come before the new
        // row is stored.
        kel_bt_coex_stop_scheme(sc);
        kel_pcie_aspm_control(sc, 0);
    }

    // 7. Start the candidate, on 2.4 GHz only.
    if (cand.scheme && bt->wlan_chan >= 2400 && bt->wlan_chan <= 2484) {
        // Stored before the scheme is created because kel_bt_a2dp_alloc takes its period and duty
        // cycle from cur_scheme.
        bt->cur_scheme = cand;
        row_t* cur = &bt->cur_scheme;
        if (bt->btBDRHandle && cur->bt_dutyCycle && !(kel_bt_get(&bt->flags2) & KEL_BTF2_TS_ON)) {
            if (!special) {
                // Computed in 32 bits and capped at 90: a duty of 50 becomes 70, and 80 becomes 90
                // rather than 100.
                const uint32_t duty = cur->bt_dutyCycle + 20u;
                cur->bt_dutyCycle = (uint8_t)(duty > 90 ? 90 : duty);
            }
            kel_debug_print(sc, KEL_DBG_STATE, "%s: BDR device connected. Dutycycle set to %d\n", __func__,
                            cur->bt_dutyCycle);
        }
        kel_debug_print(sc, KEL_DBG_STATE,
                        "%s: Start a new scheme %d, bt_period = %dms, bt_dutyCycle = %d, stompType = %d, aggrlimit = "
                        "%dus, reserved = %d\n",
                        __func__, cur->scheme, cur->bt_period, cur->bt_dutyCycle, (int)kel_bt_coex_row_stomp(cur),
                        cur->aggrLimit * 250, cur->reserved);
        if (kel_bt_coex_newscheme(sc, cur->scheme) != STATUS_SUCCESS) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Coex new scheme %d failed\n", __func__, cur->scheme);
            // With the row cleared, cur_scheme says that nothing runs, so the next call sees a
            // difference and tries again.
            kel_bt_coex_clear_row(cur);
        } else {
            // The order matters for A2DP: init sets the started bit that the duty timer checks,
            // and resume arms the first timer.
            bt->scheme->init(sc, bt);
            bt->scheme->resume(sc, bt);
        }
    } else {
        kel_debug_print(sc, KEL_DBG_STATE,
                        "%s: No new scheme starts. wlan channel:%d, bt_state:%s, wlan_state:%s, scheme:%d\n", __func__,
                        bt->wlan_chan, kel_bt_coex_bt_state_name(bt->bt_state),
                        kel_bt_coex_wlan_state_name(bt->wlan_state), cand.scheme);
    }

    // 8. Coexistence active or not: the beacon timers follow.
    if (bt->bt_state != KEL_BT_IDLE && bt->coex_active == 0) {
        // Changed before the lock is opened, so a call that gets in meanwhile does not configure
        // the beacons a second time.
        bt->coex_active = 1;
        os_spin_unlock(&bt->bt_lock);
        kel_beacon_config(sc, kBeaconReasonReset, kAllInterfaces);
        kdl_os_spin_lock(&bt->bt_lock);
    } else if (bt->bt_state == KEL_BT_IDLE && bt->coex_active == 1) {
        bt->coex_active = 0;
        os_spin_unlock(&bt->bt_lock);
        kel_beacon_config(sc, kBeaconReasonReset, kAllInterfaces);
        kdl_os_spin_lock(&bt->bt_lock);
        // With Bluetooth idle the receive-rate reason has no link behind it any more and is
        // dropped.
        if (kel_bt_get(&bt->flags) & KEL_BT_REASON_RX_RATE)
            kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_RX_RATE_CLEAR);
    }
}

// Maps the scheme number to its allocator and publishes the object in bt->scheme. An unknown
// number fails in the same way as an allocator that returns null, and bt->scheme is then left as
// it was.
NTSTATUS kel_bt_coex_newscheme(kel_dev* sc, uint32_t scheme)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_coex_scheme* s = nullptr;
    switch (scheme) {
    case KEL_BT_SCHEME_SCO: s = kel_bt_sco_alloc(sc); break;
    case KEL_BT_SCHEME_A2DP: s = kel_bt_a2dp_alloc(sc); break;
    case KEL_BT_SCHEME_HW3WIRE: s = kel_bt_hw3wire_alloc(sc); break;
    case KEL_BT_SCHEME_TRAFFIC_SHAPING: s = kel_bt_ts_alloc(sc); break;
    default: break;
    }
    if (!s) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Unable to create a new coex scheme %d\n", __func__, (int)scheme);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bt->scheme = s;
    return STATUS_SUCCESS;
}

void kel_bt_coex_stop_scheme(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!bt->cur_scheme.scheme)
        return;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: Stop current scheme %d\n", __func__, bt->cur_scheme.scheme);
    // Pause must run while cur_scheme is still filled, because the A2DP pause signals the window
    // edge by that scheme number.
    if (bt->scheme)
        bt->scheme->pause(sc, bt);
    kel_bt_disable_coex(sc);
    kel_bt_coex_clear_row(&bt->cur_scheme);
    // Read again because pause may have opened the lock. The pointer is cleared after free, which
    // for A2DP finds its object through bt->scheme.
    if (kel_bt_coex_scheme* s = bt->scheme) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: free scheme\n", __func__);
        s->free(sc, bt);
        bt->scheme = nullptr;
    }
}

// Returns 1 when a preset has replaced the row and 0 when the row is unchanged. It also brings the
// shaping mode and flags into line with that choice, except when an early return is taken.
uint32_t kel_bt_coex_traffic_shaping_tuning(kel_dev* sc, kel_bt_coex_scheme_row* row)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // Cleared up front so that each return without a preset leaves it at 0; it becomes 1 at the
    // end.
    kh->kh_bt_coex_set_parameter(kh, 6, 0);
    if (!(kel_bt_get(&bt->flags) & (KEL_BTF_MORVATH | KEL_BTF_TESSELIN_1)) || bt->wlan_state != KEL_WLAN_CONNECT)
        return 0;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: ProfileNum = %d, activeProfile = 0x%x\n", __func__, (int)links(bt),
                    (unsigned)bt->activeProfile);
    const row_t* preset = nullptr;
    bool a2dp = false, pfs = false;
    // This case is tested first and does not depend on trafficShapingEn, which is required for the
    // A2DP presets only.
    if (links(bt) == 1 && (bt->activeProfile & (KEL_BT_PROFILE_ACL | KEL_BT_PROFILE_PAN)) && bt->vap_up_count == 1 &&
        !bt->amp_vap_up) {
        preset = &kTsSingleLink;
        pfs = (kel_bt_get(&bt->flags2) & trafficShapingPFSDetEn) && bt->upper_value != 5;
    } else {
        if (!(kel_bt_get(&bt->flags2) & trafficShapingEn))
            return 0;
        if ((kel_bt_get(&bt->flags) & KEL_BTF_TESSELIN_1) && (bt->activeProfile & KEL_BT_PROFILE_A2DP)) {
            preset = kel_bt_coex_chan_11g(sc->sc_curchan.channel_flags) ? &kTsA2dp11g : &kTsA2dpOther;
            a2dp = true;
            pfs = (kel_bt_get(&bt->flags2) & trafficShapingPFSDetEn) != 0;
        }
    }
    const uint32_t mode = mci_state(sc, 35);
    // Writes the mode only to turn shaping on from 0 or off from 1. Other values read back are
    // left alone.
    if ((mode == 0 && preset) || (mode == 1 && !preset)) {
        uint32_t next = preset ? 1 : 0;
        kel_bt_put(&bt->flags2, KEL_BTF2_TS_ON, next != 0);
        mci_state(sc, 34, &next);
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) trafficShaping = %d\n", (int)next);
    }
    if (!preset)
        return 0;
    kel_bt_put(&bt->flags2, KEL_BTF2_LOW_RATE_SCO, a2dp);
    kel_bt_put(&bt->flags2, KEL_BTF2_PFS_DET_ALLOWED, pfs);
    *row = *preset;
    kh->kh_bt_coex_set_parameter(kh, 6, 1);
    return 1;
}

// Adjusts the row by the number and kind of links. The first matching branch wins, so the special
// cases for one and two links must stay ahead of the general ones.
void kel_bt_coex_mci_perform_tuning(kel_dev* sc, kel_bt_coex_scheme_row* row)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!(kel_bt_get(&bt->flags) & KEL_BTF_MCI_TUNING))
        return;
    const uint32_t n = links(bt);
    const uint32_t active = bt->activeProfile;
    kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: ProfileNum = %d, active = 0x%x, flag = 0x%x\n", __func__, (int)n,
                    (unsigned)active, (unsigned)kel_bt_get(&bt->flags));
    // With a single link the table's first entry is that link, which is why the T of entry 0 can
    // be tested below.
    const bool only_sco = n == 1 && (kel_bt_get(&bt->flags) & KEL_BTF_SCO);
    if (only_sco && bt->mci_profile[0].T == 12) {
        // Limits count in units of 250 us, so 8 allows 2000 us and the 6 used below 1500 us.
        row->aggrLimit = 8;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Single eSCO. Aggrlimit(%d) = %dus\n", row->aggrLimit,
                        row->aggrLimit * 250);
    } else if (only_sco && bt->mci_profile[0].T == 6) {
        row->aggrLimit = 6;
        row->bt_dutyCycle = 30;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Single SCO. Aggrlimit(%d) = %dus, dutycycle = %d\n", row->aggrLimit,
                        row->aggrLimit * 250, row->bt_dutyCycle);
    } else if (n == 1 && (active & (KEL_BT_PROFILE_ACL | KEL_BT_PROFILE_PAN))) {
        // Of a 53 ms period Bluetooth gets 35 percent, which leaves WLAN about 34 ms.
        row->bt_period = 53;
        row->bt_dutyCycle = 35;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Single FTP/PAN. Period = %d ms, dutycycle = %d\n", row->bt_period,
                        row->bt_dutyCycle);
    } else if (n == 1 && active == KEL_BT_PROFILE_HID) {
        row->aggrLimit = 6;
        row->bt_dutyCycle = 30;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) Single HID. Aggrlimit(%d) = %dus, dutycycle = %d\n", row->aggrLimit,
                        row->aggrLimit * 250, row->bt_dutyCycle);
    } else if (n == 2 && active == KEL_BT_PROFILE_HID) {
        row->aggrLimit = 6;
        row->bt_dutyCycle = 30;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) 2 HIDs. Aggrlimit(%d) = %dus, dutycycle = %d\n", row->aggrLimit,
                        row->aggrLimit * 250, row->bt_dutyCycle);
    } else if (n == 2 && (active & KEL_BT_PROFILE_A2DP)) {
        // Has to come before the general two-link branch, which would otherwise lower the limit to
        // 6; here the row is kept as it is.
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) A2DP + XXX, use normal aggrlimit(%d) = %dus, dutycycle = %d\n",
                        row->aggrLimit, row->aggrLimit * 250, row->bt_dutyCycle);
    } else if (n == 2) {
        row->aggrLimit = 6;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) 2 profiles. Aggrlimit(%d) = %dus, dutycycle = %d\n", row->aggrLimit,
                        row->aggrLimit * 250, row->bt_dutyCycle);
    } else if (n > 2) {
        row->aggrLimit = 4;
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) 3 or more profiles. Aggrlimit(%d) = %dus, dutycycle = %d\n",
                        row->aggrLimit, row->aggrLimit * 250, row->bt_dutyCycle);
    }
    if (bt->coex_active == 1 && (kel_bt_get(&bt->flags) & (KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2)))
        kel_bt_coex_audio_stomp_tuning(sc);
}

// Caps the aggregate length at half the WLAN window when that window is 4 ms or shorter.
void kel_bt_coex_adjust_aggr_limit(kel_dev* sc, kel_bt_coex_scheme_row* row)
{
    // The WLAN share in whole milliseconds, rounded down: period 40 and duty 95 give 2.
    const uint32_t w = (uint32_t)row->bt_period * (100u - row->bt_dutyCycle) / 100u;
    if (w > 4)
        return;
    // A limit of 0 means none is set and is replaced. For a 2 ms window the cap is 4 units, or
    // 1000 us: a limit of 6 drops to 4, while 3 is kept.
    if (row->aggrLimit && row->aggrLimit <= 2 * w)
        return;
    row->aggrLimit = (uint8_t)(2 * w);
    kel_debug_print(sc, KEL_DBG_STATE, "%s: btPeriod = %dms, btDutyCycle = %d, adjust aggrLimit to %dus.\n", __func__,
                    row->bt_period, row->bt_dutyCycle, row->aggrLimit * 250);
}

// Returns nonzero while the SCO stomp is in force. Turning it on works only with a running SCO
// scheme that has not lost its slot; turning it off restores the stomp type of the current row.
uint32_t kel_bt_coex_sco_stomp(kel_dev* sc, uint32_t on)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (on) {
        const kel_bt_coex_scheme* s = bt->scheme;
        if (s && s->type == KEL_BT_SCHEME_SCO && !(s->sco_flags & KEL_BT_SCO_SLOT_LOST)) {
            kel_bt_stomp_coex(sc, bt, 1);
            kel_bt_set(&bt->flags, KEL_BTF_SCO_STOMP);
        } else {
            kel_bt_clear(&bt->flags, KEL_BTF_SCO_STOMP);
        }
    } else {
        kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
        kel_bt_clear(&bt->flags, KEL_BTF_SCO_STOMP);
    }
    return kel_bt_get(&bt->flags) & KEL_BTF_SCO_STOMP;
}

// Applies the stomp that the duty timer left pending and clears the mark, so that the timer's next
// expiry defers again. Does nothing unless the scheme is started and the mark is set.
void kel_bt_coex_a2dp_stomp_deferred(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_a2dp_scheme* a = a2dp_of(bt);
    const uint8_t both = KEL_BT_A2DP_STARTED | stomp_deferred;
    if (!a || (a->a2dp_flags & both) != both)
        return;
    kel_bt_stomp_coex(sc, bt, kel_bt_coex_row_stomp(&bt->cur_scheme));
    a->a2dp_flags &= (uint8_t)~stomp_deferred;
}

void kel_bt_coex_hw3wire_rssi_profile_clear(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (bt->scheme && bt->scheme->type == KEL_BT_SCHEME_HW3WIRE)
        ((kel_bt_hw3wire_scheme*)bt->scheme)->rssi_profile_flags &= (uint8_t)~0x1;
}

void kel_bt_coex_wlan_awake(kel_dev* sc, uint32_t drop_lock) { window_edge(sc, drop_lock, kShapingAwake, kPauseAwake); }

void kel_bt_coex_wlan_doze(kel_dev* sc, uint32_t drop_lock) { window_edge(sc, drop_lock, kShapingDoze, kPauseDoze); }

// Prepares the object in bt->scheme_store rather than on the heap, so a second scheme must not be
// created while one is in use there. Returns null if a timer cannot be had.
kel_bt_coex_scheme* kel_bt_a2dp_alloc(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_bt_a2dp_scheme* a = (kel_bt_a2dp_scheme*)bt->scheme_store;
    // Also resets the flags and the realign count left from an earlier use of the store.
    std::memset(a, 0, sizeof *a);
    a->base.init = a2dp_init;
    a->base.resume = a2dp_resume;
    a->base.pause = a2dp_pause;
    a->base.free = a2dp_free;
    a->base.type = KEL_BT_SCHEME_A2DP;
    const uint32_t period = bt->cur_scheme.bt_period, duty = bt->cur_scheme.bt_dutyCycle;
    a->period_timer = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF2_OR_TSF, a2dp_period_timer, a2dp_period_timer, nullptr, sc);
    if (!a->period_timer)
        return nullptr;
    a->duty_timer = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF2_OR_TSF, a2dp_duty_timer, a2dp_duty_timer, nullptr, sc);
    if (!a->duty_timer) {
        // Nothing of a failed creation stays behind.
        kel_gen_timer_free(sc, a->period_timer);
        a->period_timer = nullptr;
        return nullptr;
    }
    // Percent times milliseconds times 10 gives microseconds: period 40 and duty 60 give 40 * 40 *
    // 10 = 16000 us of WLAN time in a period of 40000 us.
    a->wlan_us = (100 - duty) * period * 10;
    a->period_us = period * 1000;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: New Period = %dus, New Duty Cycle = %dus\n", __func__, (int)a->period_us,
                    (int)a->wlan_us);
    return &a->base;
}
