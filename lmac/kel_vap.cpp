// Device-layer vaps: one record per virtual interface of the protocol layer,
// and the state changes (attach, up, join, listen, down, stopping, detach,
// operating-mode switch) turned into chip programming: current BSSID and
// association id, receive filter, interrupt mask, beacons, calibration
// timer, LED state and the feature hooks.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev_core.h"

namespace {

// Keeps the table of vap records and drives one shared chip from them. A record lives from attach
// to detach; in between, handlers update both the vap's own state (flags, BSSID) and the device's
// state (current BSSID, association id, counts of vaps that are up, interrupt mask). Up starts
// beacons and calibration, stopping takes the beacon buffer back, and down gives up the current
// BSSID and, if asked, quiets the whole chip. Order matters because the ownership tests read the
// counts and flags that the same handlers change. Where a handler wakes the chip, each way out
// must restore it.
constexpr uint32_t kCapStaggered = 20;
constexpr uint32_t kCapHwBeaconProc = 47;
constexpr uint32_t kCapAntDiv2g = 56;
constexpr uint32_t kCapAntDiv5g = 57;
constexpr uint32_t kCapAniInterval = 102;
constexpr uint32_t kCapOlpc = 84;
// The four bytes are equal, so copying the word into the config bytes gives the same result on
// either byte order.
constexpr uint32_t kDefaultRetries = 0x03030303;
constexpr uint32_t kBeaconImask = KEL_INT_SWBA | KEL_INT_BRSSI | KEL_INT_BMISS;
// Written to the chip alone; the software interrupt mask does not take this value.
constexpr uint32_t kRfkillOnlyImask = KEL_INT_GLOBAL | KEL_INT_GPIO;
// For example, 0xC005 is stored as 0x0005.
constexpr uint16_t kAidMask = 0x3FFF;       // the two top bits of an association id are not part of it
constexpr uint32_t kStuckPollUs = 100;
constexpr uint32_t kStuckReportUs = 100000;
static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static const uint8_t kZeroMac[6] = {0, 0, 0, 0, 0, 0};

kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

// An id out of range and an empty slot both give null, so callers need only one check.
kel_dev_vap* vap_of(kel_dev* sc, uint32_t if_id) { return if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr; }

// Returns the error code itself, so a caller can report and leave in one statement. A caller that
// has already woken the chip must restore it first, as detach does.
NTSTATUS invalid_id(kel_dev* sc, const char* who, uint32_t if_id)
{
    kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid interface id %u\n", who, if_id);
    return STATUS_INVALID_PARAMETER;
}

bool btcoex(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_BTCOEX) != 0; }

void post_vap_event(kel_dev* sc, uint32_t event, uint32_t if_id, const kel_channel* chan)
{
    // Without the coexistence flag the event is dropped here, so callers post without testing.
    if (!btcoex(sc))
        return;
    // The channel travels as a 64-bit integer, 0 when null as for down and detach. The event lives
    // on this stack frame, so its address is good only during the call.
    kel_bt_coex_vap_event ev = {(uint64_t)(uintptr_t)chan, if_id};
    kel_bt_coex_event(sc, event, &ev);
}

void led_state(kel_dev* sc, uint32_t state) { kel_led_state_transition_locked(&sc->sc_led_control, state); }

// Writes what the device fields hold at this moment, so sc_curbssid and sc_curaid must be set
// before the call.
void program_associd(kel_dev* sc) { sc->sc_hal->kh_write_associd(sc->sc_hal, sc->sc_curbssid, sc->sc_curaid); }

// The current BSSID belongs to the only station vap that is up, or to an ad
// hoc vap.
bool owns_curbssid(kel_dev* sc, const kel_dev_vap* avp)
{
    // Ad hoc counts as owner whether or not the vap is up, unlike the station case below.
    if (avp->av_opmode == (int32_t)HAL_M_IBSS)
        return true;
    // Reads the station count and the up flag, so down must ask before it changes either.
    return sc->sc_nstavaps == 1 && avp->av_opmode == (int32_t)HAL_M_STA && (avp->av_flags & KEL_AV_UP);
}

void program_rx_filter(kel_dev* sc)
{
    // The filter is computed afresh from device state, so up and down call this after they have
    // adjusted the station and access-point counts.
    sc->sc_hal->kh_set_rx_filter(sc->sc_hal, kel_calc_rx_filter(sc));
}

void mask_beacon_causes(kel_dev* sc)
{
    // The software mask changes first and its result goes to the chip, which keeps the two in
    // step.
    sc->sc_hal->kh_set_interrupts(sc->sc_hal, kel_dev_imask_change(sc, kBeaconImask, 0), false);
}

// Restarts the periodic calibration from now: every table entry counts as
// just run and still pending.
void restart_calibration(kel_dev* sc, uint64_t now)
{
    kel_hal* kh = sc->sc_hal;
    sc->sc_cal_long_time = sc->sc_cal_short_time = sc->sc_cal_ani_time = now;
    kel_cal_interval_entry* entries = kel_cal_entries(sc);
    for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++) {
        entries[i].last_run = now;
        // Bits are added to those already pending; nothing pending is lost by a restart.
        sc->sc_cal_pending |= entries[i].cal_types;
    }
    // A running timer keeps its period. Up cancels the timer at its start, so there the code below
    // runs and picks a new period.
    if (kel_internal_timer_is_active(&sc->sc_cal_timer))
        return;
    uint32_t ani = 0;
    // Zero stands for no interval from the chip: it is used both when the flag is off and when the
    // capability query fails.
    if (kel_hal_get_cal_interval_flag(kh) && !kel_dev_hal_cap(kh, kCapAniInterval, 0, &ani))
        ani = 0;
    const uint32_t olpc = kel_dev_hal_cap(kh, kCapOlpc) ? 1 : 0;
    kel_internal_timer_set_period(&sc->sc_cal_timer, kel_cal_interval(sc->sc_cal_done, ani, olpc, sc->sc_cal_min_interval));
    kel_internal_timer_start(&sc->sc_cal_timer);
}

}  // namespace

/* ---- attach, config, detach ----------------------------------------------------------------------- */

NTSTATUS kel_vap_attach(kel_dev* sc, uint32_t if_id, void* if_data, uint32_t opmode, uint32_t vap_opmode,
                        uint32_t no_sta_beacons)
{
    kel_hal* kh = sc->sc_hal;
    // A slot must be empty to be attached; a second attach with the same id fails and leaves the
    // first record alone.
    if (if_id >= KEL_MAX_VAPS || sc->sc_vaps[if_id]) {
        kel_assert_noop("%s: Invalid interface id = %u\n", __func__, if_id);
        return STATUS_INVALID_PARAMETER;
    }
    // Two modes come in: opmode is the device's and is checked here, while vap_opmode belongs to
    // this vap and is stored as given.
    switch (opmode) {
    case HAL_M_IBSS:
    case HAL_M_MONITOR:
        break;
    case HAL_M_STA:
    case HAL_M_HOSTAP:
        // The flag is device-wide, so the latest attach decides it for the other vaps too. Only
        // bit 0 of the argument counts: 3 sets the flag, 2 clears it.
        kel_dev_word_set(&sc->sc_flags, KEL_F_NO_STA_BEACONS, (no_sta_beacons & 1) != 0);
        // An access point cannot work without a beacon buffer, so an empty list refuses it before
        // anything is allocated.
        if (opmode == HAL_M_HOSTAP && IsListEmpty(&sc->sc_bbuf))
            return STATUS_INSUFFICIENT_RESOURCES;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Fields not assigned below rely on the zeroing callback, such as av_flags, which up and down
    // test.
    kel_dev_vap* avp = (kel_dev_vap*)OS_MALLOC(mem_of(sc), sizeof(kel_dev_vap), kdl_os_mem_zero_cb);
    if (!avp)
        return STATUS_INSUFFICIENT_RESOURCES;
    avp->av_if_data = if_data;
    avp->av_opmode = (int32_t)vap_opmode;
    avp->av_rc = kel_rate_vap_create(sc->sc_rc, avp);
    // The record is not in the table yet, so freeing it is all the undoing needed.
    if (!avp->av_rc) {
        OS_FREE(mem_of(sc), avp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    avp->av_bslot = -1;
    kel_txq_init(&avp->av_mcastq, 0, HAL_TX_QUEUE_CAB);
    InterlockedExchange(&avp->av_stopping, 0);
    InterlockedExchange(&avp->av_beacon_cabq_use_count, 0);
    if (kel_dev_flags(sc) & KEL_F_CAP20) {
        kel_dev_word_set(&sc->sc_flags, KEL_F_STAGGERED_BEACONS, true);
        kh->kh_set_capability(kh, kCapStaggered, 1, 1, nullptr);
    }
    // Entered only once the rate state and the multicast queue are ready, since from here on a
    // lookup by id finds the record.
    sc->sc_vaps[if_id] = avp;
    sc->sc_nvaps++;
    sc->sc_opmode = opmode;
    // Config bytes 0 to 3 become 0 and bytes 4 to 7 become 3 each, until kel_vap_config replaces
    // the whole array.
    std::memset(avp->av_config, 0, 4);
    const uint32_t retries = kDefaultRetries;
    std::memcpy(avp->av_config + 4, &retries, 4);
    avp->av_vap_info = kel_vap_info_attach(sc, avp);  // its failure leaves the vap without the record
    return STATUS_SUCCESS;
}

NTSTATUS kel_vap_config(kel_dev* sc, uint32_t if_id, const uint8_t* config)
{
    if (if_id >= KEL_MAX_VAPS) {
        kel_assert_noop("%s: Invalid interface id = %u\n", __func__, if_id);
        return STATUS_INVALID_PARAMETER;
    }
    // An empty slot or a null config is not an error: nothing is copied and the result is still
    // success. A non-null config must hold at least as many bytes as av_config.
    kel_dev_vap* avp = sc->sc_vaps[if_id];
    if (avp && config)
        std::memcpy(avp->av_config, config, sizeof avp->av_config);
    return STATUS_SUCCESS;
}

NTSTATUS kel_vap_detach(kel_dev* sc, uint32_t if_id)
{
    // The wakeup comes before the lookup, so the failure path has to restore as well.
    kel_ps_wakeup(sc);
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp) {
        kel_ps_restore(sc);
        return invalid_id(sc, __func__, if_id);
    }
    kel_vap_info_detach(sc, avp);
    // The multicast queue is embedded in the record, so its frames must be completed before the
    // record is freed.
    kel_txq_complete_all(sc, &avp->av_mcastq);
    if (sc->sc_opmode == HAL_M_HOSTAP)
        kel_dev_word_set(&sc->sc_flags, KEL_F_NO_STA_BEACONS, false);
    kel_rate_vap_free((kel_rate_vap*)avp->av_rc);
    avp->av_rc = nullptr;
    post_vap_event(sc, KEL_BT_COEX_EVENT_VAP_DETACH, if_id, nullptr);
    // The slot is emptied before the free, so a later lookup by id gets null and not freed memory.
    sc->sc_vaps[if_id] = nullptr;
    OS_FREE(mem_of(sc), avp);
    sc->sc_nvaps--;
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

/* ---- up, join, listen ---------------------------------------------------------------------------- */

NTSTATUS kel_vap_up(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t aid, uint32_t flags)
{
    kel_hal* kh = sc->sc_hal;
    // Taken once at entry; the calibration times set at the end of up count from this moment.
    const uint64_t now = os_get_timestamp_ms();
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return invalid_id(sc, __func__, if_id);
    NTSTATUS status = STATUS_SUCCESS;

    kel_pwrsave_awake(sc);
    kel_ps_wakeup(sc);
    // Cancelling here also lets restart_calibration find the timer idle later and start it with a
    // fresh period.
    kel_internal_timer_cancel(&sc->sc_cal_timer);
    led_state(sc, KEL_LED_STATE_VAP_UP);
    kel_rate_set_mode_tables(sc, avp, 1);

    const bool sta = avp->av_opmode == (int32_t)HAL_M_STA;
    // The chip has one current BSSID. A vap takes it when no station is up, when it is ad hoc, or
    // when it is the only station up and comes up again. With one station up, a second station
    // leaves it alone and its BSSID goes only into its own record. The count is raised further
    // down, so a vap coming up for the first time is not yet in it here.
    if (sc->sc_nstavaps == 0 || avp->av_opmode == (int32_t)HAL_M_IBSS ||
        (sc->sc_nstavaps == 1 && sta && (avp->av_flags & KEL_AV_UP))) {
        std::memcpy(sc->sc_curbssid, bssid, 6);
        // The association id comes whole; only its two top bits are not part of it.
        sc->sc_curaid = (uint16_t)(aid & kAidMask);
        program_associd(sc);
    }
    std::memcpy(avp->av_bssid, bssid, 6);
    // Only the first four key cache entries are touched, and only those already valid, so no empty
    // entry gains an address.
    if (!sta && (flags & KEL_IF_KEY_BSSID)) {
        for (uint16_t k = 0; k < 4; k++)
            if (kh->kh_is_key_cache_entry_valid(kh, k))
                kh->kh_set_key_cache_entry_mac(kh, k, bssid);
    }

    switch (avp->av_opmode) {
    case HAL_M_IBSS:
    case HAL_M_HOSTAP:
        // The beacon queue is stopped first, so the chip is not sending from it while the vap's
        // beacon buffer is set up.
        kh->kh_stop_tx_dma(kh, sc->sc_bhalq, 0);
        status = kel_beacon_alloc(sc, if_id);
        // Without a beacon buffer the vap is neither counted nor flagged as up; the jump still
        // pairs the wakeup with its restore.
        if (status != STATUS_SUCCESS)
            goto release;
        // The last vap's down left every interrupt off; a beaconing vap
        // (not only ad hoc) needs them back or its beacon alert never comes.
        kh->kh_set_interrupts(kh, kel_dev_imask(sc) | KEL_INT_GLOBAL, false);
        break;
    case HAL_M_STA: {
        kel_dev_word_set(&sc->sc_flags, KEL_F_STA_OPTION, (flags & KEL_IF_STA_OPTION) != 0);
        // Join sets this flag from the configuration. The receive chain mask is chosen again here
        // because the HT bit may differ from the one given at join.
        if (kel_dev_flags2(sc) & KEL_F2_PER_ASSOC_CHAINMASK) {
            sc->sc_cur_rxchainmask = (flags & KEL_IF_HT) ? sc->sc_rx_chainmask : sc->sc_rx_chainmask_legacy;
            kel_dev_word_set(&sc->sc_flags2, KEL_F2_VAP_UP, true);
            // The table is indexed by the mask itself, so a changed mask needs this lookup again.
            sc->sc_rx_chains = sc->sc_chain_table[sc->sc_cur_rxchainmask];
        }
        if (kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV) {
            const bool is5g = (sc->sc_curchan.channel_flags & CHANNEL_5GHZ) != 0;
            const uint32_t value = kel_dev_hal_cap_value(kh, is5g ? kCapAntDiv5g : kCapAntDiv2g);
            // Diversity starts only for a capability value of 2 or more; 0 and 1 leave it off.
            if (value > 1)
                kel_slow_ant_div_start(&sc->sc_antdiv, (uint8_t)value, bssid);
        }
        // The timer and sc_full_wake go together: an already active timer is left running, and a
        // down with bit 0 set cancels it and clears the field.
        if (kel_internal_timer_is_initialized(&sc->sc_full_wake_timer) &&
            !kel_internal_timer_is_active(&sc->sc_full_wake_timer)) {
            kel_internal_timer_start(&sc->sc_full_wake_timer);
            sc->sc_full_wake = 1;
        }
        if (sc->sc_smartant_enable)
            kel_smartant_vap_up(sc->sc_smartant, bssid);
        break;
    }
    default:
        break;
    }
    post_vap_event(sc, KEL_BT_COEX_EVENT_VAP_UP, if_id, &sc->sc_curchan);
    // Down lowers the same count only if KEL_AV_UP is set, so the count and the flag must be
    // changed as a pair.
    if (sta)
        InterlockedIncrement(&sc->sc_nstavaps);
    else if (avp->av_opmode == (int32_t)HAL_M_HOSTAP)
        InterlockedIncrement(&sc->sc_napvaps);
    program_rx_filter(sc);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, if_id);
    avp->av_flags |= KEL_AV_UP;
    if (flags & KEL_IF_HW_ON) {
        // The loop variable is a reference, so the stored readings themselves are overwritten and
        // old signal levels do not carry over.
        for (int32_t& v : sc->sc_ani_rssi.rssi)
            v = KEL_RSSI_NONE;
        sc->sc_ani_rssi.word = 0;
    }
    restart_calibration(sc, now);
    if (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL)
        kel_tx_flush_end_mark(sc);
release:
    kel_ps_restore(sc);
    return status;
}

NTSTATUS kel_vap_join(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t flags)
{
    kel_hal* kh = sc->sc_hal;
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return invalid_id(sc, __func__, if_id);
    kel_rate_set_mode_tables(sc, avp, 0);
    const bool sta = avp->av_opmode == (int32_t)HAL_M_STA;
    // With this bit the chip is reprogrammed for the new network; without it the chip stays as it
    // is, and at most the receive filter is widened.
    if (flags & KEL_IF_HW_ON) {
        kel_pwrsave_awake(sc);
        kel_ps_wakeup(sc);
        kel_internal_timer_cancel(&sc->sc_cal_timer);
        led_state(sc, KEL_LED_STATE_LISTEN);
        program_rx_filter(sc);
        // Same rule as in up but without the ad hoc case: a join must not take the BSSID from
        // another station that is up.
        if (sc->sc_nstavaps == 0 || (sc->sc_nstavaps == 1 && sta && (avp->av_flags & KEL_AV_UP))) {
            std::memcpy(sc->sc_curbssid, bssid, 6);
            // There is no association yet; up stores the real id.
            sc->sc_curaid = 0;
            program_associd(sc);
        }
        kel_dev_word_set(&sc->sc_flags, KEL_F_JOINED, true);
        const bool ht = (flags & KEL_IF_HT) != 0;
        // HT uses the full chain masks, other modes the legacy ones. The chain counts below are
        // looked up from these, so the masks come first.
        sc->sc_cur_txchainmask = ht ? sc->sc_tx_chainmask : sc->sc_tx_chainmask_legacy;
        sc->sc_cur_rxchainmask = ht ? sc->sc_rx_chainmask : sc->sc_rx_chainmask_legacy;
        sc->sc_tx_chains = sc->sc_chain_table[sc->sc_cur_txchainmask];
        sc->sc_rx_chains = sc->sc_chain_table[sc->sc_cur_rxchainmask];
        if (sc->sc_config.per_assoc_chainmask)
            kel_dev_word_set(&sc->sc_flags2, KEL_F2_PER_ASSOC_CHAINMASK, true);
        else
            kel_dev_word_set(&sc->sc_flags2, KEL_F2_PER_ASSOC_CHAINMASK, false);
        sc->sc_burst_enable = sc->sc_config.burst_enable;
        sc->sc_burst_duration = sc->sc_config.burst_duration;
        sc->sc_burst_length_limit = sc->sc_config.burst_length_limit;
        kh->kh_reset_tsf(kh);
        if (kel_dev_hal_cap(kh, kCapHwBeaconProc) && !sc->sc_config.hw_beacon_proc_disable)
            kel_hw_beacon_rssi_reset(sc);
        mask_beacon_causes(sc);
        if (sc->sc_smartant_enable)
            kel_smartant_peer_lookup(sc->sc_smartant, bssid);
        kel_ps_restore(sc);
    } else {
        kel_ps_wakeup(sc);
        const uint32_t cur = kh->kh_get_rx_filter(kh);
        uint32_t next = cur;
        // Another station already holds the current BSSID, so the filter is opened to multicast
        // and broadcast frames for this one instead of changing the BSSID.
        if (sta && !(avp->av_flags & KEL_AV_UP) && sc->sc_nstavaps >= 1) {
            next = kel_calc_rx_filter(sc) | KEL_RX_FILTER_MCAST_BCAST_ALL;
            kh->kh_set_rx_filter(kh, next);
        }
        kel_debug_print(sc, KEL_DBG_STATE,
                        "%s:KEL_IF_HW_ON == 0:cur RX 0x%x,new 0x%x, bssid %02x:%02x:%02x:%02x:%02x:%02x aid 0x%x\n",
                        __func__, cur, next, bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], sc->sc_curaid);
        kel_ps_restore(sc);
    }
    return STATUS_SUCCESS;
}

NTSTATUS kel_vap_listen(kel_dev* sc, uint32_t if_id)
{
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return invalid_id(sc, __func__, if_id);
    kel_pwrsave_awake(sc);
    kel_ps_wakeup(sc);
    kel_internal_timer_cancel(&sc->sc_cal_timer);
    if (kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV)
        kel_slow_ant_div_stop(&sc->sc_antdiv);
    led_state(sc, KEL_LED_STATE_LISTEN);
    kel_rate_set_mode_tables(sc, avp, 0);
    program_rx_filter(sc);
    // The chip gets the broadcast address while sc_curbssid keeps its value, so the two differ
    // until program_associd next runs.
    if (sc->sc_opmode == HAL_M_STA || sc->sc_opmode == HAL_M_IBSS)
        sc->sc_hal->kh_write_associd(sc->sc_hal, kBroadcast, sc->sc_curaid);
    else
        sc->sc_curaid = 0;
    mask_beacon_causes(sc);
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

/* ---- down, stopping, mode switch ----------------------------------------------------------------- */

NTSTATUS kel_vap_down(kel_dev* sc, uint32_t if_id, uint32_t flags)
{
    kel_hal* kh = sc->sc_hal;
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return invalid_id(sc, __func__, if_id);
    kel_pwrsave_awake(sc);
    kel_ps_wakeup(sc);
    // Must come before the count and the flag change below: the ownership test needs this station
    // still counted and still flagged as up.
    if (owns_curbssid(sc, avp)) {
        std::memcpy(sc->sc_curbssid, kZeroMac, 6);
        sc->sc_curaid = 0;
        program_associd(sc);
    }
    // Only a vap that is up was counted, so a repeated down does not lower the counts twice.
    if (avp->av_flags & KEL_AV_UP) {
        if (avp->av_opmode == (int32_t)HAL_M_STA)
            InterlockedDecrement(&sc->sc_nstavaps);
        else if (avp->av_opmode == (int32_t)HAL_M_HOSTAP)
            InterlockedDecrement(&sc->sc_napvaps);
    }
    program_rx_filter(sc);
    avp->av_flags &= (uint8_t)~KEL_AV_UP;
    if (kel_dev_flags3(sc) & KEL_F3_SLOW_ANTDIV)
        kel_slow_ant_div_stop(&sc->sc_antdiv);
    if (sc->sc_smartant_enable)
        kel_smartant_vap_down(sc->sc_smartant);
    led_state(sc, KEL_LED_STATE_VAP_DOWN);
    kel_rate_set_mode_tables(sc, avp, 0);
    post_vap_event(sc, KEL_BT_COEX_EVENT_VAP_DOWN, if_id, nullptr);
    // Bit 0 asks for the whole device to go quiet; without it the timers, interrupts and transmit
    // queues carry on for other vaps.
    if (flags & 1) {
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, true);
        kel_internal_timer_cancel(&sc->sc_cal_timer);
        // The timer may never have been set up, so this is tested before the cancel.
        if (kel_internal_timer_is_initialized(&sc->sc_full_wake_timer)) {
            kel_internal_timer_cancel(&sc->sc_full_wake_timer);
            sc->sc_full_wake = 0;
        }
        // The beacon causes leave the software mask in both cases below; only what the chip is
        // given differs.
        kel_dev_imask_change(sc, kBeaconImask, 0);
        // A radio switch that interrupts must still reach the driver.
        if ((kel_dev_flags(sc) & KEL_F_RFKILL) && sc->sc_rfkill.rf_use_intr)
            kh->kh_set_interrupts(kh, kRfkillOnlyImask, false);
        else
            kh->kh_set_interrupts(kh, kel_dev_imask(sc) & ~KEL_INT_GLOBAL, false);
        // Runs after the timers and interrupts are off.
        kel_draintxq(sc, 0, 0);
    }
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

NTSTATUS kel_vap_stopping(kel_dev* sc, uint32_t if_id)
{
    kel_hal* kh = sc->sc_hal;
    kel_dev_vap* avp = vap_of(sc, if_id);
    if (!avp)
        return invalid_id(sc, __func__, if_id);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_DOWN, if_id);
    // Set before the count is read, so that a count of zero means no earlier pass is left.
    InterlockedExchange(&avp->av_stopping, 1);
    // Beacon generation leaves the vap alone once it sees the flag; wait for
    // the passes already working on it.
    for (uint32_t waited = 0; InterlockedCompareExchange(&avp->av_beacon_cabq_use_count, 0, 0) != 0;
         waited += kStuckPollUs) {
        OS_DELAY(kStuckPollUs);
        // The wait has no time limit, only a report. It first comes when waited is 100100, after
        // 100200 us of delays, and then on each further poll.
        if (waited > kStuckReportUs)
            kel_debug_print(sc, KEL_DBG_STATE, "%s: Rx beacon_cabq_use_count stuck. Investigate!!!\n", __func__);
    }
    // Emptied after the wait, when no beacon pass is still using the queue.
    kel_txq_complete_all(sc, &avp->av_mcastq);
    if (avp->av_opmode == (int32_t)HAL_M_HOSTAP || avp->av_opmode == (int32_t)HAL_M_IBSS) {
        // A removed device has no registers to reach, so only the software side is cleaned up.
        // Otherwise the queue stops before the beacon buffer is returned.
        if (!(kel_dev_flags3(sc) & KEL_F3_REMOVED))
            kh->kh_stop_tx_dma(kh, sc->sc_bhalq, 0);
        kel_beacon_return(sc, avp);
    }
    // Lets beacon generation use the vap again, so it comes last, after the buffer is back.
    InterlockedExchange(&avp->av_stopping, 0);
    return STATUS_SUCCESS;
}

NTSTATUS kel_switch_opmode(kel_dev* sc, uint32_t opmode)
{
    // The same mode causes no beacon change and no chip reset.
    if (opmode == sc->sc_opmode)
        return STATUS_SUCCESS;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: switch opmode from %d to %d\n", __func__, sc->sc_opmode, opmode);
    // Stored first, so the beacon setup and the reset work from the new mode.
    sc->sc_opmode = opmode;
    kel_beacon_config(sc, KEL_BEACON_CONFIG_OPMODE_SWITCH, 255);
    // This is a request, so success does not mean that the reset has finished.
    OsRequestReset(sc);
    return STATUS_SUCCESS;
}
