// The WLAN side as coexistence sees it: one summary state from the vap
// table (disconnected, connected, scanning, associating), the association
// stomp bits, the no-agent static scheme, vap up, and the once-a-second
// watchdog that refreshes the vaps' RSSI and the MCI statistics.
#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"

namespace {

constexpr uint32_t kCapMci = 118;
constexpr uint32_t kMorvath = 0x280, kTesselin = 0x2C0;
constexpr uint8_t kOpmodeSta = 1, kOpmodeHostAp = 6, kOpmodeBtAmp = 9;
constexpr uint32_t kChan2G = 0x80;
constexpr uint8_t kNoValue = 0xFF;
// One above the largest answer that lowest_node_rssi accepts, so the first qualifying node
// replaces it.
constexpr int8_t kApNoNode = 80;
// Counted in watchdog runs, not in milliseconds.
constexpr uint32_t kStatsEvery = 5;

bool has_mci(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, kCapMci); }

// Returns 0 when the chip has no MCI hook, so a caller cannot tell a missing hook from an answer
// of 0; the watchdog treats both as a reason to skip the statistics.
uint32_t mci_state(kel_dev* sc, uint32_t op, uint32_t* arg = nullptr)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, arg) : 0;
}

bool combo_chip(kel_dev* sc)
{
    const uint32_t v = kel_hal_get_device_info(sc->sc_hal, 1);
    return v == kMorvath || v == kTesselin;
}

bool tesselin_mci(const kel_bt_coex_info* bt) { return (kel_bt_get(&bt->flags) & (KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2)) != 0; }

// The smallest answer in 1..79 over the vap's nodes; 80 when none qualifies.
int8_t lowest_node_rssi(const kel_bt_coex_vap& v, uint32_t selector)
{
    int8_t lowest = kApNoNode;
    // Bounded by the array size as well as node_num, so a count larger than the table cannot lead
    // past v.node.
    for (uint32_t i = 0; i < v.node_num && i < KEL_BT_COEX_VAP_NODES; i++) {
        // The cast makes a negative answer 128 or more, which then fails the range test. With
        // answers 0xFF, 45, 30 and 90 the 0xFF becomes 0 and is skipped, 90 is out of range, and
        // the result is 30.
        uint8_t r = (uint8_t)kel_get_noderssi((kel_node*)v.node[i], 0xFF, selector);
        if (r == kNoValue)
            r = 0;
        if (r >= 1 && r < 80 && (int8_t)r < lowest)
            lowest = (int8_t)r;
    }
    return lowest;
}

// The configured scheme of the no-agent mode starts on every entry into CONNECT.
void start_static_scheme(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const kel_bt_coex_config& cfg = sc->sc_config.btcoex;
    // A nonzero scheme number means one is running. It has to be stopped before the row below is
    // overwritten, because row is cur_scheme itself and not a copy.
    if (bt->cur_scheme.scheme) {
        kel_bt_coex_stop_scheme(sc);
        kel_pcie_aspm_control(sc, 0);
    }
    bt->coex_active = 1;
    bt->bt_state = KEL_BT_ON;
    kel_bt_coex_scheme_row* row = &bt->cur_scheme;
    row->scheme = cfg.scheme;
    row->bt_period = cfg.period;
    row->bt_dutyCycle = cfg.duty_cycle;
    row->stompType[0] = cfg.stomp_type;
    row->stompType[1] = row->stompType[2] = row->stompType[3] = 0;
    row->aggrLimit = cfg.aggr_limit;
    row->reserved = 0;
    bt->forcedWeight = cfg.weight;
    kel_bt_coex_adjust_aggr_limit(sc, row);
    // aggrLimit counts units of 250 us, so a limit of 8 is printed as 2000us.
    kel_debug_print(sc, KEL_DBG_STATE,
                    "%s: No agent. Start a new scheme %d, bt_period = %dms, bt_dutyCycle = %d, stompType = %d, "
                    "aggrlimit = %dus, forcedWeight = 0x%x\n",
                    __func__, row->scheme, row->bt_period, row->bt_dutyCycle, row->stompType[0], row->aggrLimit * 250,
                    (unsigned)bt->forcedWeight);
    // The row is already filled in when the scheme is created, so a failure has to clear it again
    // and return before bt->scheme is used below.
    if (kel_bt_coex_newscheme(sc, row->scheme) != STATUS_SUCCESS) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Coex new scheme %d failed\n", __func__, row->scheme);
        kel_bt_coex_clear_row(row);
        return;
    }
    bt->scheme->init(sc, bt);
    bt->scheme->resume(sc, bt);
}

}  // namespace

// The table is indexed by the KEL_WLAN_* value, so its order has to follow those constants; 4 and
// above give UNKNOWN.
const char* kel_bt_coex_wlan_state_name(uint32_t state)
{
    static const char* const names[] = {"DISCONNECT", "CONNECT", "SCAN", "ASSOC"};
    return state < 4 ? names[state] : "UNKNOWN";
}

// Handles a vap coming up. The event's value field carries a channel pointer, which may be null,
// and if_id is checked before it indexes the vap table.
void kel_bt_coex_vap_up(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (ev->if_id >= KEL_BT_COEX_MAX_VAPS) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid if_id = %d\n", __func__, (int)ev->if_id);
        return;
    }
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    const kel_channel* chan = (const kel_channel*)(uintptr_t)ev->value;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_vap* v = &bt->vap[ev->if_id];
    // Tested under bt_lock so that the check and the change to UP are one step. A second up event
    // for the same vap ends here and leaves its channel as it was.
    if (v->state == KEL_VAP_DELETED || v->state == KEL_VAP_UP) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Incorrect vap state %d\n", __func__, v->state);
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    v->state = KEL_VAP_UP;
    // The channel's values are copied rather than its pointer, so the table does not depend on how
    // long the caller's channel object lives. Without a channel both become 0, and the vap is not
    // counted as 2 GHz.
    v->chan = chan ? chan->channel : 0;
    v->chanflags = chan ? chan->channel_flags : 0;
    if ((kel_bt_get(&bt->flags2) & trafficShapingPFSDetEn) && v->opmode == kOpmodeSta)
        bt->ts_saved_pfs_period = 0;
    if ((sc->sc_config.btcoex.peakdet & 1) && combo_chip(sc) && tesselin_mci(bt))
        kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_PENDING);
    // Has to follow the writes to v, because it rebuilds the counts, the 2 GHz list and the
    // summary state from the table. It runs with bt_lock held here.
    kel_bt_coex_wlan_state_update(sc, 0);
    if (has_mci(sc) && (kel_bt_get(&bt->flags) & btCoexAgent)) {
        kel_coex_mci_update_wlan_channels(sc);
        mci_state(sc, 17);
    }
    os_spin_unlock(&bt->bt_lock);
}

// Recomputes the summary state from the whole vap table. A joining vap outranks a scan, a scan
// outranks a vap that is up, and with none of these the state is DISCONNECT. The force argument
// matters only in agent mode, where it is passed on to kel_bt_coex_switch_scheme.
void kel_bt_coex_wlan_state_update(kel_dev* sc, uint32_t force)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    // Kept because wlan_state is overwritten below, while the static scheme at the end reacts only
    // to a change of state.
    const uint32_t old_state = bt->wlan_state;
    bt->up2g_count = 0;
    bt->vap_up_count = 0;
    bt->amp_vap_up = 0;
    bool joining = false, connected = false;
    for (uint32_t i = 0; i < KEL_BT_COEX_MAX_VAPS; i++) {
        const kel_bt_coex_vap& v = bt->vap[i];
        if (v.state == KEL_VAP_JOIN) {
            joining = true;
        } else if (v.state == KEL_VAP_UP) {
            connected = true;
            bt->vap_up_count++;
            // The list holds four indices. A further 2 GHz vap is left out of it but still counts
            // in vap_up_count.
            if ((v.chanflags & kChan2G) && bt->up2g_count < 4)
                bt->up2g_list[bt->up2g_count++] = (uint8_t)i;
            if (v.opmode == kOpmodeBtAmp)
                bt->amp_vap_up = 1;
        }
    }
    if (has_mci(sc)) {
        const bool links = kel_bt_coex_acl_count(bt) || (kel_bt_get(&bt->flags) & KEL_BTF_SCO);
        // One vap up and no Bluetooth link gives 0; one vap up with an ACL or SCO link, or two
        // vaps up with no link, gives 1.
        uint32_t busy = (bt->vap_up_count >= 2 || links) ? 1 : 0;
        mci_state(sc, 38, &busy);
    }

    if (joining) {
        bt->wlan_state = KEL_WLAN_ASSOC;
        // The configured ultimate stomp applies whatever Bluetooth is doing. The milder
        // association stomp is held back while SCO or a HID profile is active, and then neither
        // bit is set.
        if (kel_bt_get(&bt->flags2) & assocUtilimateStomp) {
            kel_bt_set(&bt->flags2, KEL_BTF2_FORCE_ULTIMATE);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Association enables utilimate stomp = %d\n", __func__,
                            (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
        } else if (!(kel_bt_get(&bt->flags) & KEL_BTF_SCO) && !(bt->activeProfile & KEL_BT_PROFILE_HID)) {
            kel_bt_set(&bt->flags2, KEL_BTF2_FORCE_ASSOC);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Association enables force stomp = %d\n", __func__,
                            (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
        }
    } else {
        if (bt->wlan_scanState == KEL_BT_COEX_SCANNING) {
            bt->wlan_state = KEL_WLAN_SCAN;
        } else if (connected) {
            // KEL_BTF2_PEAKDET_READ latches the result, so the peak detector setting is read on
            // the first connected pass and not again while that bit stays set.
            if ((sc->sc_config.btcoex.peakdet & 1) && combo_chip(sc) && !(kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_READ)) {
                const bool enabled = tesselin_mci(bt) || (kh->kh_bt_coex_get_peakdet(kh) & 1);
                kel_bt_put(&bt->flags2, KEL_BTF2_PEAKDET_ENABLED, enabled);
                kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON | KEL_BTF2_PEAKDET_READ);
            }
            kel_bt_put(&bt->flags2, KEL_BTF2_CHAN_IN_VAPS, kel_bt_coex_chan_in_up_vaps(sc) != 0);
            bt->wlan_state = KEL_WLAN_CONNECT;
        } else {
            bt->wlan_state = KEL_WLAN_DISCONNECT;
        }
        // Reached on any update with no vap joining, so the stomp ends whether the association
        // succeeded or failed.
        const uint32_t flags2 = kel_bt_get(&bt->flags2);
        if (flags2 & KEL_BTF2_FORCE_ULTIMATE) {
            kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_ULTIMATE);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Association end disables utilimate stomp = %d\n", __func__,
                            (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
        } else if (flags2 & KEL_BTF2_FORCE_ASSOC) {
            kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_ASSOC);
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Association end disables force stomp = %d\n", __func__,
                            (int)(kel_bt_get(&bt->flags2) & KEL_BTF2_FORCE_MASK));
        }
    }

    if (kel_bt_get(&bt->flags) & btCoexAgent) {
        kel_bt_coex_switch_scheme(sc, force);
        return;
    }
    // Works on edges, unlike agent mode above, which calls kel_bt_coex_switch_scheme on every
    // update. SCAN and ASSOC leave a running scheme alone, but going CONNECT, SCAN, CONNECT counts
    // as a new entry and restarts it.
    if (bt->wlan_state == KEL_WLAN_CONNECT && old_state != KEL_WLAN_CONNECT) {
        start_static_scheme(sc);
    } else if (bt->wlan_state == KEL_WLAN_DISCONNECT && old_state != KEL_WLAN_DISCONNECT) {
        kel_bt_coex_stop_scheme(sc);
        kel_pcie_aspm_control(sc, 0);
    }
}

// The timer callback only queues the work item; the lock, the chip access and the RSSI refresh are
// left to kel_bt_watchdog_defer.
int kel_bt_watchdog_timer(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_dev* sc = (kel_dev*)arg;
    kel_workitem_schedule(&sc->sc_btinfo.watchdog_work);
    return 0;
}

void kel_bt_watchdog_defer(void* context, kel_workitem*)
{
    kel_dev* sc = (kel_dev*)context;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    bt->watchdog_ticks++;
    // The handlers set the holdoff under bt_lock: counted down under it too.
    kdl_os_spin_lock(&bt->bt_lock);
    if (bt->mgt_holdoff)
        bt->mgt_holdoff--;
    os_spin_unlock(&bt->bt_lock);

    // The tick was counted above, so the first request falls on tick 5 and the next on tick 10. It
    // also needs a nonzero answer to operation 24 and a current scheme.
    if (has_mci(sc) && mci_state(sc, 24) && bt->scheme && bt->watchdog_ticks % kStatsEvery == 0) {
        kel_ps_wakeup(sc);
        uint32_t renew = 1;
        mci_state(sc, 37, &renew);
        kel_ps_restore(sc);
    }

    for (uint32_t i = 0; i < KEL_BT_COEX_MAX_VAPS; i++) {
        kel_bt_coex_vap& v = bt->vap[i];
        // A vap that is not up keeps its last RSSI value.
        if (v.state != KEL_VAP_UP)
            continue;
        // An access point has many peers, so its weakest qualifying node stands for the vap; 80 is
        // stored when none qualifies.
        if (v.opmode == kOpmodeHostAp) {
            v.rssi = lowest_node_rssi(v, 1);
        } else if (v.opmode == kOpmodeBtAmp) {
            // Tested before v.node[0] is read below; with no node the old RSSI stays.
            v.rssi = lowest_node_rssi(v, 8);
        } else if (v.node_num == 0) {
            kel_debug_print(sc, KEL_DBG_STATE, "%s: vap %d: Invalid node#, state = %s, opmode = %s\n", __func__,
                            (int)i, kel_bt_coex_vap_state_name(v.state), kel_bt_coex_opmode_name(v.opmode));
        } else {
            const uint8_t r = (uint8_t)kel_get_noderssi((kel_node*)v.node[0], 0xFF, 8);
            v.rssi = (int8_t)(r == kNoValue ? 0 : r);
        }
    }
    // Called once after the loop, so it sees the values of all vaps from the same pass.
    kel_bt_coex_rssi_update(sc, nullptr);
}
