// Channel change, the scan hooks and periodic calibration: a channel set
// quiesces the device like a reset and puts the chip onto the new channel
// (fast when it can); the scan hooks reprogram the receive filter and BSSID
// around a scan; the calibration work item runs whatever calibrations are
// due and sets the next period of its timer.
#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kDbgChannel = 22;
constexpr uint32_t kCapBtMci = 118;
constexpr uint32_t kCapAniInterval = 102;
constexpr uint32_t kCapOlpc = 84;
constexpr uint32_t kLongCalMs = 30000;
constexpr uint32_t kShortCalMs = 2000;
constexpr uint32_t kOlpcMs = 5000;
constexpr uint32_t kRfGainOutOfBounds = 2;
constexpr uint8_t kPaprdCalibrated = 0x01;
constexpr uint8_t kPaprdApplied = 0x02;
constexpr uint8_t kPrivNoSpectral = 0x02;
constexpr uint32_t kFlagsKeepFrames = KEL_F3_MULTICHAN_RUNNING;
static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool btcoex(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_BTCOEX) != 0; }
bool scanning(kel_dev* sc) { return (kel_dev_flags(sc) & KEL_F_SCANNING) != 0; }
// Both the hardware and the software bit have to be on; one alone counts as off.
bool phys_on(kel_dev* sc)
{
    return (kel_dev_flags(sc) & (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON)) == (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON);
}

uint32_t ht_macmode(kel_dev* sc, const kel_channel* chan)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    return (cb && cb->get_ht_macmode) ? cb->get_ht_macmode(sc->sc_ieee, chan) : 0;
}

// The event receives the address of this function's own copy of value, which is valid only during
// the call.
void post_scan_event(kel_dev* sc, uint32_t value)
{
    if (btcoex(sc))
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_SCAN, &value);
}

// "%d.%03d": the up-time in seconds and milliseconds, as the state prints show it.
void split_ms(uint64_t ms, int* sec, int* msec)
{
    *sec = (int)(ms / 1000);
    *msec = (int)(ms % 1000);
}

void program_bssid(kel_dev* sc, const uint8_t* bssid, uint16_t aid)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_write_associd(kh, bssid, aid);
    kel_assert_noop("%s: callee,bssid %02x:%02x:%02x:%02x:%02x:%02x aid 0x%x\n", __func__, bssid[0], bssid[1],
                    bssid[2], bssid[3], bssid[4], bssid[5], aid);
}

// 0 stands for no ANI polling; decide and kel_cal_interval both test for it.
uint32_t ani_interval(kel_dev* sc)
{
    uint32_t value = 0;
    kel_hal* kh = sc->sc_hal;
    if (kel_hal_get_cal_interval_flag(kh) && kel_dev_hal_cap(kh, kCapAniInterval, 0, &value))
        return value;
    return 0;
}

// What the calibration work found due.
struct cal_due {
    // Also passed to the chip's calibration, and it decides whether the noise floor is read
    // afterwards.
    bool long_cal;
    // Set only while calibration is still incomplete.
    bool short_cal;
    // A table entry came due and the chip dropped its old result.
    bool periodic;
    bool ani;
    bool olpc;
    bool forced;    // the chip asked: every table entry is due
};

// Finds what is due and stamps the times as it goes, so calling it uses up the due work. The long,
// short, ANI and OLPC times move on even if the calibration that follows fails.
cal_due decide(kel_dev* sc, uint64_t now, uint32_t ani)
{
    kel_hal* kh = sc->sc_hal;
    cal_due due = {};
    kel_cal_interval_entry* entries = kel_cal_entries(sc);
    kel_ps_wakeup(sc);
    kel_hal_cal_interval* table = nullptr;
    if (kh->kh_get_cal_intervals(kh, &table, 1)) {
        // The chip asks for everything now.
        due.forced = true;
        for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++)
            sc->sc_cal_pending |= entries[i].cal_types;
    }
    kel_ps_restore(sc);
    if (now - sc->sc_cal_long_time >= kLongCalMs) {
        due.long_cal = true;
        sc->sc_cal_long_time = now;
    }
    // While calibration is incomplete it is retried every two seconds; once complete, the table
    // entries are aged one by one instead.
    if (!sc->sc_cal_done) {
        if (now - sc->sc_cal_short_time >= kShortCalMs) {
            due.short_cal = true;
            sc->sc_cal_short_time = now;
        }
    } else {
        for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++) {
            kel_cal_interval_entry& e = entries[i];
            if (!due.forced && now - e.last_run < e.interval_ms)
                continue;
            // Read again for each entry, so the result of one carries over to the next: after an
            // entry has cleared sc_cal_done, later due entries start from false.
            bool done = sc->sc_cal_done != 0;
            kh->kh_reset_cal_valid(kh, &sc->sc_curchan, &done, e.cal_types);
            sc->sc_cal_done = done ? 1 : 0;
            // If the chip still calls its results valid, nothing needs to run and the entry's
            // period restarts. Otherwise its types become pending, and kel_calibrate stamps
            // last_run once their pending bits change.
            if (sc->sc_cal_done) {
                e.last_run = now;
            } else {
                sc->sc_cal_pending |= e.cal_types;
                due.periodic = true;
            }
        }
    }
    // With ani at 0 the left side stops the test, so ANI does not come due on each pass.
    if (ani && now - sc->sc_cal_ani_time >= ani) {
        due.ani = true;
        sc->sc_cal_ani_time = now;
    }
    if (kel_dev_hal_cap(kh, kCapOlpc) && now - sc->sc_cal_olpc_time >= kOlpcMs) {
        due.olpc = true;
        sc->sc_cal_olpc_time = now;
    }
    return due;
}

// Runs after a successful calibration when PAPRD is enabled. It starts a training run if the
// channel has none, and applies the table once training has finished, which may be several passes
// later. While transmit power is reduced it cancels PAPRD instead.
void paprd_follow_up(kel_dev* sc, bool reset_requested)
{
    kel_hal* kh = sc->sc_hal;
    kel_channel* chan = &sc->sc_curchan;
    if (!kh->kh_is_rssi_tx_power_reduced(kh)) {
        uint32_t apply = 0;
        // Comparing with 0 and exchanging 0 changes nothing; it is an atomic read of the busy
        // flag.
        bool idle = InterlockedCompareExchange(&sc->sc_paprd_busy, 0, 0) == 0;
        if (idle && !scanning(sc) && !(chan->paprd_state & kPaprdCalibrated) && !reset_requested) {
            // A new run: its completions chain the chains' steps, and no
            // other run may start until it ends.
            InterlockedExchange(&sc->sc_paprd_busy, 1);
            sc->sc_paprd_chains_done = 0;
            int rv = kel_paprd_cal(sc);
            kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_paprd_cal retval %d \n", __func__, __LINE__, rv);
            // Unless it ended at once, its completions now own the state.
            idle = InterlockedCompareExchange(&sc->sc_paprd_busy, 0, 0) == 0;
        }
        // Needs a calibrated channel whose table is not yet applied, so a finished table is not
        // loaded again on later passes.
        if (idle && !scanning(sc) && (chan->paprd_state & kPaprdCalibrated) && !(chan->paprd_state & kPaprdApplied)) {
            apply = 1;
            int rv = kel_apply_paprd_table(sc);
            kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_apply_paprd_table retval %d \n", __func__, __LINE__,
                            rv);
        }
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: paprd_enable %d paprd_done %d Apply %d\n", __func__, __LINE__,
                        sc->sc_paprd_enabled, chan->paprd_state & kPaprdCalibrated, apply);
    } else {
        // Clearing the calibrated bit as well as the busy flag lets a new run start once the power
        // reduction ends.
        sc->sc_paprd_train_count = 0;
        chan->paprd_state &= (uint8_t)~kPaprdCalibrated;
        InterlockedExchange(&sc->sc_paprd_busy, 0);
        kh->kh_enable_paprd(kh, 0, chan);
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: disable paprd by green tx.\n", __func__, __LINE__);
    }
}

}  // namespace

/* ---- channel set ---------------------------------------------------------------------------------- */

NTSTATUS kel_set_channel(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg)
{
    // A stopped radio keeps its channel: nothing to program.
    if ((kel_dev_flags(sc) & KEL_F_INVALID) || !phys_on(sc))
        return STATUS_SUCCESS;
    // kel_chan_set reads the TSF before anything else, so the chip has to be awake before the call
    // and stay so until it returns.
    kel_ps_wakeup(sc);
    NTSTATUS status = kel_chan_set(sc, chan, tx_stop_arg, rx_stop_arg);
    kel_ps_restore(sc);
    return status;
}

// Runs with sc_chan_set_busy held by kel_chan_set. Traffic is stopped, drained and reset before
// anything is restarted, and sc_curchan changes only after the reset has succeeded.
static NTSTATUS chan_set_locked(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg,
                                uint32_t macmode, bool turbo_toggle)
{
    kel_hal* kh = sc->sc_hal;
    kel_channel* cur = &sc->sc_curchan;
    kel_reset_quiesce(sc, "kel_chan_set", 0);
    kel_assert_noop("Begin chan_set sequence......\n");
    kel_reset_draintxq(sc, (kel_dev_flags3(sc) & kFlagsKeepFrames) ? 1 : 0, tx_stop_arg);
    // Remembered because a fast change is allowed only when receive really stopped.
    const bool rx_stopped = kel_stoprecv(sc, rx_stop_arg) != 0;
    // The configured coverage class applies only to a 5 GHz channel outside a scan; otherwise 0 is
    // programmed.
    if (!scanning(sc) && (chan->channel_flags & CHANNEL_5GHZ))
        kh->kh_set_coverage_class(kh, sc->sc_coverage_class, 0);
    else
        kh->kh_set_coverage_class(kh, 0, 0);
    // KEL_F2_FULL_RESET rules out the fast change. kel_scan_end sets it on chips without MCI, so
    // their first channel set after a scan is a full one.
    const bool fast = rx_stopped && !(kel_dev_flags2(sc) & KEL_F2_FULL_RESET);
    kel_c3_war_stop(sc);
    // A PAPRD run in progress does not survive the reset. If the flag stayed set, paprd_follow_up
    // would see a busy run and start no other.
    InterlockedExchange(&sc->sc_paprd_busy, 0);

    // Only the frequency and flags are copied, so the request starts with an empty PAPRD state and
    // sc_curchan still names the old channel if the reset fails.
    kel_channel next{};
    next.channel = chan->channel;
    next.channel_flags = chan->channel_flags;
    uint32_t hal_status = KH_OK;
    if (!kh->kh_reset(kh, sc->sc_opmode, &next, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                      sc->sc_ht_macmode, fast, &hal_status, scanning(sc))) {
        kel_assert_noop("%s: unable to reset channel %u (%uMhz) flags 0x%x hal status %u\n", "kel_chan_set",
                        (unsigned)kel_hal_freq_to_ieee_chan(kh, chan->channel, chan->channel_flags),
                        chan->channel, chan->channel_flags, hal_status);
        // Interrupts stay masked and kept frames stay kept until the next reset.
        InterlockedExchange(&sc->sc_reset_queue, 0);
        // Done by hand on this path, because kel_reset_release_hold further down is not reached.
        InterlockedDecrement(&sc->sc_hold_reset);
        if (kel_startrecv(sc) != STATUS_SUCCESS)
            kel_assert_noop("%s: unable to restart recv logic\n", "kel_chan_set");
        return STATUS_UNSUCCESSFUL;
    }
    *cur = next;
    // Cleared only after a successful reset. Either flag makes kel_chan_set reprogram an unchanged
    // channel, so after a failure the request stays standing.
    kel_dev_word_set(&sc->sc_flags, KEL_F_JOINED, false);
    kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, false);
    // A full reset is reported on any chip with coexistence, a fast change only on chips with MCI.
    if (btcoex(sc) && (!fast || kel_dev_hal_cap(kh, kCapBtMci)))
        post_scan_event(sc, KEL_BT_COEX_CHANNEL_SET);
    if (sc->sc_smartant_enable)
        kel_smartant_chan_config(sc->sc_smartant, cur);
    kel_reset_release_hold(sc);

    if (kel_startrecv(sc) != STATUS_SUCCESS) {
        kel_assert_noop("%s: unable to restart recv logic\n", "kel_chan_set");
        return STATUS_UNSUCCESSFUL;
    }
    // Works from sc_curchan, which by now holds the new channel.
    kel_chan_change(sc, cur);
    kel_update_txpow(sc, sc->sc_txpowlimit);
    // Turbo switched on the same frequency leaves the network in place, so an access point or IBSS
    // has its beacons configured again here.
    if ((sc->sc_opmode == HAL_M_HOSTAP || sc->sc_opmode == HAL_M_IBSS) && turbo_toggle && !scanning(sc))
        kel_beacon_config(sc, KEL_BEACON_CONFIG_RESET, 255);
    kel_gen_timer_rearm(sc);
    // Interrupts come last, when receive, rates, power and timers are set up again.
    kh->kh_set_interrupts(kh, kel_dev_imask(sc), false);
    return STATUS_SUCCESS;
}

// Does nothing and reports success when frequency and flags already match and neither KEL_F_JOINED
// nor KEL_F2_FULL_RESET is set. A change that meets another one in progress fails at once instead
// of waiting.
NTSTATUS kel_chan_set(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg)
{
    kel_hal* kh = sc->sc_hal;
    const uint32_t macmode = ht_macmode(sc, chan);
    const uint32_t tsf_start = kh->kh_get_tsf32(kh);
    kel_channel* cur = &sc->sc_curchan;
    kel_debug_print(sc, kDbgChannel, "%s: %u -> %u, TSF %u\n", __func__, cur->channel, chan->channel, tsf_start);
    kdl_os_print("%s: %u (%u MHz) 0x%x -> %u (%u MHz) 0x%x\n", __func__,
                 (unsigned)kel_hal_freq_to_ieee_chan(kh, cur->channel, cur->channel_flags), cur->channel,
                 cur->channel_flags, (unsigned)kel_hal_freq_to_ieee_chan(kh, chan->channel, chan->channel_flags),
                 chan->channel, chan->channel_flags);
    // Worked out before the change, since chan_set_locked overwrites the current channel. The XOR
    // leaves the bits that differ, so a move to another frequency or an unchanged turbo bit gives
    // false.
    const bool turbo_toggle =
        chan->channel == cur->channel && ((chan->channel_flags ^ cur->channel_flags) & CHANNEL_TURBO) != 0;

    if (chan->channel != cur->channel || chan->channel_flags != cur->channel_flags ||
        (kel_dev_flags(sc) & KEL_F_JOINED) || (kel_dev_flags2(sc) & KEL_F2_FULL_RESET)) {
        // The scanner (a work item) and the resource manager (a timer DPC)
        // can change the channel at once. The second would stop and restart
        // receive under the first's reset, leaving the chip's FIFOs and the
        // ring apart; it is refused as the chip's reset would refuse it.
        if (InterlockedCompareExchange(&sc->sc_chan_set_busy, 1, 0) != 0) {
            kel_debug_print(sc, kDbgChannel, "%s: another channel change is running\n", __func__);
            return STATUS_UNSUCCESSFUL;
        }
        const NTSTATUS status = chan_set_locked(sc, chan, tx_stop_arg, rx_stop_arg, macmode, turbo_toggle);
        // Released before the status is looked at, so a failed change does not block the next one.
        InterlockedExchange(&sc->sc_chan_set_busy, 0);
        if (status != STATUS_SUCCESS)
            return status;
    }
    const uint32_t tsf_end = kh->kh_get_tsf32(kh);
    kel_debug_print(sc, kDbgChannel, "%s: func end. TSF %u, Exec time in tsf %d\n", __func__, tsf_end,
                    (int)(tsf_end - tsf_start));
    return STATUS_SUCCESS;
}

// Switches the rate tables to the new channel's mode and then restarts a running spectral scan. A
// missing spectral lock is taken to mean there is no scan to restart.
void kel_chan_change(kel_dev* sc, const kel_channel* chan)
{
    const uint32_t mode = kel_halchan2mode(chan);
    kel_rate_setup(sc, mode);
    kel_setcurmode(sc, mode);
    kdl_os_spinlock* lock = kel_spectral_lock(sc);
    if ((chan->priv_flags & kPrivNoSpectral) || (kel_dev_flags(sc) & KEL_F_NO_STA_BEACONS) || !lock)
        return;
    // Held across both the test and the restart, so the scan state cannot change between them for
    // others using the same lock.
    kdl_os_spin_lock(lock);
    // A running scan follows the channel.
    if ((sc->sc_spectral_scan || sc->sc_spectral_chansel) && spectral_scan_enable(sc) != 0)
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: spectral_scan__enable failed, HW may not be spectral capable \n",
                        __func__);
    os_spin_unlock(lock);
}

/* ---- scan hooks ----------------------------------------------------------------------------------- */

void kel_scan_start(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    // Set before the filter is worked out, because kel_calc_rx_filter is given only the device and
    // has no other way to learn of the scan.
    kel_dev_word_set(&sc->sc_flags, KEL_F_SCANNING, true);
    const uint32_t rfilt = kel_calc_rx_filter(sc);
    kh->kh_set_rx_filter(kh, rfilt);
    // With the broadcast BSSID and association id 0 the chip is not tied to one network during the
    // scan; kel_scan_end puts back sc_curbssid and sc_curaid.
    program_bssid(sc, kBroadcast, 0);
    post_scan_event(sc, KEL_BT_COEX_SCAN_START);
    kel_ps_restore(sc);
    int sec, msec;
    split_ms(os_get_timestamp_ms(), &sec, &msec);
    kel_debug_print(sc, KEL_DBG_STATE, "%d.%03d | %s: RX filter 0x%x aid 0\n", sec, msec, __func__, rfilt);
}

void kel_scan_end(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    // Cleared first for the same reason as in kel_scan_start: the filter below is computed from
    // the device's state.
    kel_dev_word_set(&sc->sc_flags, KEL_F_SCANNING, false);
    // Without the message coexistence interface the chip needs a full reset
    // to leave a scan's channel settings behind.
    if (!kel_dev_hal_cap(kh, kCapBtMci))
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, true);
    const uint32_t rfilt = kel_calc_rx_filter(sc);
    kh->kh_set_rx_filter(kh, rfilt);
    program_bssid(sc, sc->sc_curbssid, sc->sc_curaid);
    post_scan_event(sc, KEL_BT_COEX_SCAN_END);
    kel_ps_restore(sc);
    int sec, msec;
    split_ms(os_get_timestamp_ms(), &sec, &msec);
    kel_debug_print(sc, KEL_DBG_STATE, "%d.%03d | %s: RX filter 0x%x aid 0x%x\n", sec, msec, __func__, rfilt,
                    sc->sc_curaid);
}

/* ---- calibration ----------------------------------------------------------------------------------- */

uint32_t kel_cal_interval(uint32_t cal_done, uint32_t ani_interval, uint32_t olpc, uint32_t min_interval)
{
    // min_interval is the upper limit and the other periods can only shorten it. From 30000 with
    // OLPC, no ANI and calibration incomplete, it goes to 5000 and then 2000; with calibration
    // complete it stays at 5000, and an ANI interval of 100 brings it to 100.
    uint32_t period = min_interval;
    if (olpc && kOlpcMs < period)
        period = kOlpcMs;
    if (ani_interval && ani_interval < period)
        period = ani_interval;
    if (!cal_done && kShortCalMs < period)
        period = kShortCalMs;
    return period;
}

// One pass of the calibration work. Whatever happens, it ends by setting the timer's next period,
// so a pass with nothing due still leads to another.
void kel_calibrate(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const uint64_t now = os_get_timestamp_ms();
    const uint32_t ani = ani_interval(sc);
    cal_due due = {};
    // During a scan or wake-on-wireless sleep nothing is marked due. The times are not touched
    // either, so overdue work is picked up by the first pass afterwards.
    if (!scanning(sc) && !(kel_dev_flags2(sc) & KEL_F2_WOW_SLEEP))
        due = decide(sc, now, ani);

    if (due.long_cal || due.short_cal || due.periodic || due.ani || due.olpc) {
        kel_ps_wakeup(sc);
        if (due.ani)
            kh->kh_ani_kr_poll(kh, (kel_hal_node_stats*)&sc->sc_ani_rssi, &sc->sc_curchan);
        if (due.olpc)
            kh->kh_olpc_temp_compensation(kh);
        if (due.long_cal || due.short_cal || due.periodic) {
            bool reset_requested = false;
            sc->sc_stats.ast_per_cal++;
            // The reset is only requested here and the calibration below still runs.
            // reset_requested keeps paprd_follow_up from starting a training run that the reset
            // would cut short.
            if (kh->kh_get_rf_gain(kh) == kRfGainOutOfBounds) {
                kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s: RFgain out of bounds, resetting device.\n", __func__);
                sc->sc_stats.ast_per_rfgain++;
                sc->sc_curchan.paprd_state &= (uint8_t)~kPaprdCalibrated;
                OsRequestReset(sc);
                reset_requested = true;
            }
            // kh_calibration gets a pointer to sc_cal_pending, so the old value is needed to see
            // which types it dealt with.
            const uint32_t pending_before = sc->sc_cal_pending;
            // Stays false if the calibration fails, which clears sc_cal_done and keeps the next
            // period at two seconds or less.
            bool done = false;
            int sec, msec;
            split_ms(now, &sec, &msec);
            if (!kh->kh_calibration(kh, &sc->sc_curchan, sc->sc_cur_rxchainmask, due.long_cal, &done, scanning(sc),
                                    &sc->sc_cal_pending)) {
                kel_debug_print(sc, KEL_DBG_ALWAYS, "%d.%03d | %s: calibration of channel %u/%x failed\n", sec, msec,
                                __func__, sc->sc_curchan.channel, sc->sc_curchan.channel_flags);
                sc->sc_stats.ast_per_calfail++;
            } else {
                kel_cal_interval_entry* entries = kel_cal_entries(sc);
                for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++) {
                    const uint32_t types = entries[i].cal_types;
                    // Stamps an entry when at least one of its pending bits changed. With types
                    // 0x6, pending 0x6 before and 0x2 after, the XOR gives 0x4 and the entry is
                    // stamped; if pending stayed 0x6, it would keep its old time.
                    if ((pending_before & types) && ((pending_before ^ sc->sc_cal_pending) & types))
                        entries[i].last_run = now;
                }
                if (due.long_cal)
                    sc->sc_noise_floor = kh->kh_get_chan_noise(kh, &sc->sc_curchan);
                if (sc->sc_paprd_enabled)
                    paprd_follow_up(sc, reset_requested);
                kel_debug_print(sc, KEL_DBG_CALIBRATE, "%d.%03d | %s: channel %u/%x noise_floor=%d\n", sec, msec,
                                __func__, sc->sc_curchan.channel, sc->sc_curchan.channel_flags, sc->sc_noise_floor);
            }
            sc->sc_cal_done = done ? 1 : 0;
            // kel_chan_set compares the flags as a whole, so a leftover bit would make the same
            // channel look like a different one and cause a needless reset.
            sc->sc_curchan.channel_flags &= ~CHANNEL_CW_INT;
        }
        kel_ps_restore(sc);
    }
    // Comes after sc_cal_done is updated, so the result of this pass decides whether the short
    // period applies.
    kel_internal_timer_set_period(&sc->sc_cal_timer, kel_cal_interval(sc->sc_cal_done, ani,
                                                                      kel_dev_hal_cap(kh, kCapOlpc) ? 1 : 0,
                                                                      sc->sc_cal_min_interval));
}

// With the radio off it returns without touching the chip or sc_slot_update, so the mark for an
// update stays as it was.
void kel_setslottime(kel_dev* sc)
{
    if (!phys_on(sc))
        return;
    kel_ps_wakeup(sc);
    sc->sc_hal->kh_set_slot_time(sc->sc_hal, sc->sc_slottime);
    sc->sc_slot_update = 0;
    kel_ps_restore(sc);
}
