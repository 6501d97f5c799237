// The radio record: protocol attach and detach, the feature-flag accessors,
// vap iteration and counting, the device event handlers and the radio's
// 15-second inactivity timer.
#include "umac/radio/ieee80211_radio.h"

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"

// Sets up the protocol layer's part of a radio from its registry settings, takes it down again,
// and answers questions about the vaps on it. Attach copies the settings into ic_config, derives
// flags and values from that copy, then creates the timers, tables, scanner and resource manager;
// detach undoes this and is also attach's failure path. The inactivity timer is created by attach
// but first armed by a separate start call, after which its callback keeps re-arming it. ic_lock
// covers the event-handler slots and the vap snapshot of wlan_for_each_vap, whose callbacks run
// after the lock is released.
kdl_mem_handle* ieee80211_ic_mem(struct ieee80211_radio* ic)
{
    /* The OS device record carries the allocator handle; without one the
       default handle serves. */
    return ic->ic_osdev ? ((HW_BUS_INFO*)ic->ic_osdev)->MemoryHandle : nullptr;
}

static void ieee80211_inact_timeout(PVOID system1, PVOID context, PVOID system2, PVOID system3);

// Writes the bit in both directions, so the flag follows the setting whatever ic_feature_flags
// held before.
static inline void feature_assign(struct ieee80211_radio* ic, uint32_t bit, bool on)
{
    if (on)
        ic->ic_feature_flags |= bit;
    else
        ic->ic_feature_flags &= ~bit;
}

/* The power-save and scan-time settings sit in the part of the registry
   group the protocol record leaves to the miniport (offsets in the group). */
static constexpr size_t kRegPsActivityCheck = 128;     /* 32-bit ms */
// Offsets count from the start of the group, not of rp_other. rp_other begins at byte 77, so
// offset 132 is rp_other[55].
static constexpr size_t kRegPsNotifDelay = 132;        /* 16-bit ms */
static constexpr size_t kRegPsBcnNotify = 134;
static constexpr size_t kRegPsNullBeforeFlush = 135;
static constexpr size_t kRegPsNwsleepAfter4way = 136;
static constexpr size_t kRegScanTimeOverride = 137;
static constexpr size_t kRegScanTimes = 138;           /* six 16-bit ms values */
/* Wi-Fi Direct: "KELP2pCertificate" (the byte the adapter also reads as
   rp_p2p_macaddr), "WfdListenChan", "WfdOpChan", "WfdRegClass",
   "WfdForceSetOpChan". */
static constexpr size_t kRegP2pCert = 74;
static constexpr size_t kRegWfdListenChan = 97;
static constexpr size_t kRegWfdOpChan = 98;
static constexpr size_t kRegWfdRegClass = 100;
static constexpr size_t kRegWfdForceSetOpChan = 101;
// Offset 74 lies before rp_other, so it is checked against the named member that shares the byte.
static_assert(offsetof(struct ieee80211_reg_params, rp_p2p_macaddr) == kRegP2pCert, "one byte, two readers");
static_assert(offsetof(struct ieee80211_reg_params, rp_other) <= kRegWfdListenChan, "the settings lie in rp_other");
// The six scan times fill bytes 138 to 149, which must stay below rp_ht_membership at byte 185.
static_assert(offsetof(struct ieee80211_reg_params, rp_other) <= kRegPsActivityCheck &&
                  kRegScanTimes + 12 <= offsetof(struct ieee80211_reg_params, rp_ht_membership),
              "the settings lie in rp_other");

// Assembles a little-endian value of at most 4 bytes, one byte at a time, so neither the alignment
// of the offset nor the host's byte order matters. The bytes F4 01 give 0x01 first, then 0x01F4,
// which is 500. Testing i before decrementing it lets the unsigned index stop after 0.
static uint32_t reg_value(const struct ieee80211_reg_params* cfg, size_t offset, size_t size)
{
    const uint8_t* p = (const uint8_t*)cfg + offset;
    uint32_t v = 0;
    for (size_t i = size; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// cfg must already hold the copied settings; attach passes the radio's own ic_config, so this has
// to follow the memcpy there.
static void apply_registry_settings(struct ieee80211_radio* ic, const struct ieee80211_reg_params* cfg)
{
    ic->ic_ps_activity_check_ms = reg_value(cfg, kRegPsActivityCheck, 4);
    ic->ic_ps_notif_delay_ms = (uint16_t)reg_value(cfg, kRegPsNotifDelay, 2);
    ic->ic_ps_bcn_notify = (uint8_t)reg_value(cfg, kRegPsBcnNotify, 1);
    ic->ic_ps_null_before_flush = (uint8_t)reg_value(cfg, kRegPsNullBeforeFlush, 1);
    ic->ic_ps_nwsleep_after_4way = (uint8_t)reg_value(cfg, kRegPsNwsleepAfter4way, 1);
    ic->ic_scan_time_override = (uint8_t)reg_value(cfg, kRegScanTimeOverride, 1);
    // Reads offsets 138, 140 and so on up to 148. The 16-bit values are widened without sign, so
    // the stored times lie between 0 and 65535.
    for (size_t i = 0; i < 6; i++)
        ic->ic_scan_times[i] = (int32_t)reg_value(cfg, kRegScanTimes + 2 * i, 2);
    ic->ic_p2p_cert = (uint8_t)reg_value(cfg, kRegP2pCert, 1);
    ic->ic_p2p_listen_chan = (uint8_t)reg_value(cfg, kRegWfdListenChan, 1);
    ic->ic_p2p_op_chan = (uint8_t)reg_value(cfg, kRegWfdOpChan, 1);
    ic->ic_p2p_op_reg_class = (uint8_t)reg_value(cfg, kRegWfdRegClass, 1);
    ic->ic_p2p_force_set_op_chan = (uint8_t)reg_value(cfg, kRegWfdForceSetOpChan, 1);
}

// The adapter must have filled ic_modecaps, ic_curmode, ic_opmode and its method slots beforehand,
// since they are read here. Returns 0, or IEEE80211_E_NOMEM after everything already made has been
// detached again.
int ieee80211_ic_attach(struct ieee80211_radio* ic, const struct ieee80211_reg_params* config)
{
    // Points at the radio's own copy, which the memcpy below fills. From then on the caller's
    // config is no longer needed.
    const struct ieee80211_reg_params* cfg = &ic->ic_config;

    memcpy(&ic->ic_config, config, sizeof(ic->ic_config));
    memset(ic->ic_broadcast, 0xff, IEEE80211_ADDR_LEN);
    apply_registry_settings(ic, cfg);
    ic->ic_mobility_domain = cfg->rp_ft != 0;

    ieee80211_chan_list_setup(ic, 0);
    ieee80211_ic_mark_basic_rates(ic);

    // The range test comes first so that the shift never uses a count beyond the mode bits. A mode
    // that is out of range or missing from ic_modecaps becomes AUTO before
    // ieee80211_ic_set_current_mode sees it.
    if (ic->ic_curmode >= IEEE80211_MODE_MAX || !(ic->ic_modecaps & (1u << ic->ic_curmode)))
        ic->ic_curmode = IEEE80211_MODE_AUTO;
    // Gives ic_curchan a valid address from the start, so that it is not null before a channel has
    // been chosen.
    ic->ic_curchan = &ic->ic_channels[0];

    ic->ic_flags_ext |= IEEE80211_FEXT_BIT7;
    feature_assign(ic, IEEE80211_FEAT_HT_WEP_TKIP, cfg->rp_ht_wep_tkip != 0);
    if (cfg->rp_ic_flags_ext_bit26)
        ic->ic_flags_ext |= IEEE80211_FEXT_BIT26;
    if (cfg->rp_no_country_ie)
        ic->ic_flags_ext |= IEEE80211_FEXT_NO_COUNTRY_IE;
    feature_assign(ic, IEEE80211_FEAT_KEEP_COUNTRY, cfg->rp_keep_country != 0);

    ieee80211_ic_set_current_mode(ic, ic->ic_curmode, ic->ic_opmode);

    ic->ic_intval = 100;
    ic->ic_lintval = 1;
    // 20 beacon intervals of 100 TU give 2000 TU, about 2.05 seconds at 1024 us per TU.
    ic->ic_listen_time = (uint16_t)(20 * ic->ic_intval);
    // An empty tail queue: tqh_last holds the address of tqh_first, so the first insertion through
    // it sets the head. Both must be set before a vap is added or the list is walked.
    ic->ic_vaps.tqh_first = nullptr;
    ic->ic_vaps.tqh_last = &ic->ic_vaps.tqh_first;
    ic->ic_txpower = 100;
    ic->ic_flags_ext |= IEEE80211_FEXT_BIT23 | IEEE80211_FEXT_BIT1;

    // Each of these channel-width methods is optional. Where a slot is empty the setting simply
    // stays in ic_config.
    if (ic->ic_cwm_set_mode)
        ic->ic_cwm_set_mode(ic, cfg->rp_cwm_mode);
    if (ic->ic_cwm_set_extoffset)
        ic->ic_cwm_set_extoffset(ic, cfg->rp_cwm_extoffset);
    if (ic->ic_cwm_set_extprotmode)
        ic->ic_cwm_set_extprotmode(ic, cfg->rp_cwm_extprotmode);
    if (ic->ic_cwm_set_extprotspacing)
        ic->ic_cwm_set_extprotspacing(ic, cfg->rp_cwm_extprotspacing);
    if (ic->ic_cwm_set_enable)
        ic->ic_cwm_set_enable(ic, cfg->rp_cwm_enable);
    if (ic->ic_cwm_set_extbusythreshold)
        ic->ic_cwm_set_extbusythreshold(ic, cfg->rp_cwm_extbusythreshold);

    ic->ic_ht40_2g = cfg->rp_ht40_2g;
    ic->ic_reg_flags = cfg->rp_reg_flags;
    // Only bit 0 of the setting counts: 3 turns the feature on, 2 leaves it off.
    feature_assign(ic, IEEE80211_FEAT_SLEEP_KEEP_OPEN, (cfg->rp_sleep_keep_open & 1) != 0);
    ic->ic_addba_mode = 0;

    const uint32_t ht20 = (1u << IEEE80211_MODE_11NA_HT20) | (1u << IEEE80211_MODE_11NG_HT20);
    const uint32_t ht40 = (1u << IEEE80211_MODE_11NA_HT40PLUS) | (1u << IEEE80211_MODE_11NA_HT40MINUS) |
                          (1u << IEEE80211_MODE_11NG_HT40PLUS) | (1u << IEEE80211_MODE_11NG_HT40MINUS);
    // Ad hoc HT20 needs both the setting and an HT20 mode in at least one band. The extension flag
    // depends on this block or the HT40 one below, so rp_ibss_ht_ext has no effect by itself.
    if (cfg->rp_ibss_ht20 && (ic->ic_modecaps & ht20)) {
        ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT20;
        if (cfg->rp_ibss_ht_ext)
            ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT_EXT;
    }
    if (cfg->rp_ibss_ht40 && (ic->ic_modecaps & ht40)) {
        ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT40;
        if (cfg->rp_ibss_ht_ext)
            ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT_EXT;
    }

    /* Not armed until the radio opens. Every module below is made even when
       an earlier one failed, so that one detach undoes whatever exists. */
    bool failed = MpTimerCreateCtx(ic->ic_osdev, &ic->ic_inact_timer, ieee80211_inact_timeout, ic) !=
                  NDIS_STATUS_SUCCESS;

    // ic_flags is changed through the atomic helpers because other contexts update bits of the
    // same word; a plain assignment could lose their changes.
    if (cfg->rp_ic_flags_bit30)
        ieee80211_ic_flags_set(ic, IEEE80211_F_FLAG_BIT30);
    else
        ieee80211_ic_flags_clear(ic, IEEE80211_F_FLAG_BIT30);

    ic->ic_tsf_timer[0] = ieee80211_tsf_timer_attach(ic, 0);
    // Null when the second timer is not configured, which is why detach tests each entry.
    ic->ic_tsf_timer[1] = cfg->rp_tsf2_timer ? ieee80211_tsf_timer_attach(ic, 1) : nullptr;

    ieee80211_p2p_attach(ic);
    ieee80211_crypto_register_all(ic);
    ieee80211_station_table_attach(ic);
    ic->ic_protmode = IEEE80211_PROT_CTSONLY;

    ieee80211_scan_table_ic_attach(ic, &ic->ic_scan_table_state);
    ic->ic_feature_flags |= IEEE80211_FEAT_BEACON_UPDATES_IES;

    // The scanner receives three predicates as function pointers, ieee80211_vaps_no_tx_pending
    // below among them. A failure is only recorded here, and the remaining modules are still
    // attempted.
    if (ieee80211_scan_attach(&ic->ic_scanner, ic, ic->ic_osdev, ieee80211_vap_is_ready, ieee80211_txq_all_empty,
                              ieee80211_vaps_no_tx_pending) != 0)
        failed = true;
    /* The registry group has no members for the resource manager's
       settings yet: their defaults. */
    ic->ic_go_prefer_single = 1;
    ic->ic_resmgr_sync_events = 0;
    ic->ic_resmgr_low_priority = 0;
    ic->ic_full_sleep_when_idle = 1;
    ic->ic_vap_pause_option = 0;
    ic->ic_ocs_node_pause = 0;
    ic->canpause_timeout = 0;
    /* No vap carries voice or video by its number; the other vap keeps 40 of
       every 100 TU beside one that does. */
    ic->ic_ocs_vovi = 0;
    ic->ic_ocs_slot_tu = 40;
    // Created after the settings above are stored, so the resource manager never exists while they
    // are unset.
    ic->ic_resmgr = ieee80211_resmgr_create(ic, 0);
    if (!ic->ic_resmgr)
        failed = true;
    // The attach call runs only when rp_hotspot is set; detach looks at the same setting before it
    // frees ic_hotspot.
    if (cfg->rp_hotspot && ieee80211_hs_attach(&ic->ic_hotspot, ic, ic->ic_osdev) != 0)
        failed = true;
    ic->ic_notify_tx_bcn = ieee80211_notify_tx_bcn_attach(ic);
    if (!ic->ic_notify_tx_bcn)
        failed = true;

    // The second stage of the scanner and the resource manager waits until all modules have been
    // attempted. It runs before the failure test, so detach meets both at the same stage on either
    // path.
    ieee80211_scan_attach_complete(ic->ic_scanner);
    ieee80211_resmgr_create_complete(ic->ic_resmgr);
    if (failed) {
        /* A radio without its scanner, resource manager or timers is no
           radio: undo the lot and let the adapter fail its attach. */
        ieee80211_ic_detach(ic);
        return IEEE80211_E_NOMEM;
    }
    return 0;
}

// Also called by attach on a radio that is only partly built, so any module pointer may still be
// null here. The scanner and the resource manager are first told to prepare, and are deleted only
// after the tables, ciphers and beacon notifier are gone.
void ieee80211_ic_detach(struct ieee80211_radio* ic)
{
    ieee80211_scan_detach_prepare(ic->ic_scanner);
    ieee80211_resmgr_delete_prepare(ic->ic_resmgr);
    // Freed ahead of the station table because the timer's callback works on ic_sta.
    MpTimerFree(&ic->ic_inact_timer);
    ieee80211_scan_table_ic_detach(ic, &ic->ic_scan_table_state);
    ieee80211_station_table_detach(ic);
    ieee80211_crypto_unregister_all(ic);
    ieee80211_notify_tx_bcn_detach(ic->ic_notify_tx_bcn);
    ic->ic_notify_tx_bcn = nullptr;
    ieee80211_resmgr_delete(ic->ic_resmgr);
    ic->ic_resmgr = nullptr;
    ieee80211_scan_detach(&ic->ic_scanner);
    for (int i = 0; i < 2; i++) {
        if (ic->ic_tsf_timer[i]) {
            ieee80211_tsf_timer_detach(ic->ic_tsf_timer[i]);
            ic->ic_tsf_timer[i] = nullptr;
        }
    }
    if (ic->ic_ft_authresp) {
        // The elements must go back through the allocator handle they came from. The length is
        // cleared with the pointer so that the two keep agreeing.
        OS_FREE(ieee80211_ic_mem(ic), ic->ic_ft_authresp);
        ic->ic_ft_authresp = nullptr;
        ic->ic_ft_authresp_len = 0;
    }
    // Reads the copied configuration, so ic_config must keep its rp_hotspot value from attach
    // until here.
    if (ic->ic_config.rp_hotspot && ic->ic_hotspot) {
        OS_FREE(ieee80211_ic_mem(ic), ic->ic_hotspot);
        ic->ic_hotspot = nullptr;
    }
}

// Arms the first expiry 15000 ms from now; the callback arms every later one.
void ieee80211_ic_start_inact_timer(struct ieee80211_radio* ic)
{
    MpTimerSet(&ic->ic_inact_timer, IEEE80211_INACT_WAIT_MS);
}

void ieee80211_ic_stop_inact_timer(struct ieee80211_radio* ic)
{
    MpTimerCancel(&ic->ic_inact_timer);
}

// Fits the one-argument mlme hook to the callback signature of wlan_for_each_vap.
static void inact_opmode_hook(void* arg, wlan_if_t vap, int is_last)
{
    (void)arg;
    (void)is_last;
    ieee80211_mlme_opmode_hook(vap);
}

/* Every 15 s while the radio is open, at DISPATCH. */
static void ieee80211_inact_timeout(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    // The context is the radio that attach handed to MpTimerCreateCtx.
    struct ieee80211_radio* ic = (struct ieee80211_radio*)context;

    ieee80211_timeout_stations(&ic->ic_sta);
    ieee80211_defrag_age_all(ic, IEEE80211_DEFRAG_AGE_MS);
    wlan_for_each_vap(ic, inact_opmode_hook, nullptr);
    // Re-armed as the last step, so the 15 seconds count from the end of this run and the work
    // above is finished before the next wait begins.
    MpTimerSet(&ic->ic_inact_timer, IEEE80211_INACT_WAIT_MS);
}

/* ---- feature-flag accessors ------------------------------------------------ */

void ieee80211_ic_set_ht_wep_tkip(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_HT_WEP_TKIP; }
void ieee80211_ic_clear_ht_wep_tkip(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags &= ~(uint32_t)IEEE80211_FEAT_HT_WEP_TKIP;
}
void ieee80211_ic_set_devparam9(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_DEVPARAM9; }
void ieee80211_ic_clear_devparam9(struct ieee80211_radio* ic) { ic->ic_feature_flags &= ~IEEE80211_FEAT_DEVPARAM9; }
int ieee80211_ic_devparam9(struct ieee80211_radio* ic) { return (ic->ic_feature_flags & IEEE80211_FEAT_DEVPARAM9) != 0; }
void ieee80211_ic_clear_spectrum_mgmt(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags &= ~IEEE80211_FEAT_SPECTRUM_MGMT;
}
void ieee80211_ic_set_ibss_ht20(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT20; }
void ieee80211_ic_set_ibss_ht40(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT40; }
void ieee80211_ic_set_ibss_ht_ext(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT_EXT; }
void ieee80211_ic_set_keep_country(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_KEEP_COUNTRY; }
void ieee80211_ic_clear_keep_country(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags &= ~IEEE80211_FEAT_KEEP_COUNTRY;
}
void ieee80211_ic_enable_p2p(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_P2P; }
void ieee80211_ic_disable_p2p(struct ieee80211_radio* ic) { ic->ic_feature_flags &= ~IEEE80211_FEAT_P2P; }
int ieee80211_ic_p2p_enabled(struct ieee80211_radio* ic) { return (ic->ic_feature_flags & IEEE80211_FEAT_P2P) != 0; }
void ieee80211_ic_set_beacon_updates_ies(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags |= IEEE80211_FEAT_BEACON_UPDATES_IES;
}
void ieee80211_ic_clear_beacon_updates_ies(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags &= ~IEEE80211_FEAT_BEACON_UPDATES_IES;
}
int ieee80211_ic_beacon_updates_ies(struct ieee80211_radio* ic)
{
    // Comparing with 0 yields exactly 0 or 1. The raw bit is 0x400, which would become 0 if a
    // caller stored it in a byte.
    return (ic->ic_feature_flags & IEEE80211_FEAT_BEACON_UPDATES_IES) != 0;
}
void ieee80211_ic_set_csa_chanswitch(struct ieee80211_radio* ic) { ic->ic_feature_flags |= IEEE80211_FEAT_CSA_CHANSWITCH; }
void ieee80211_ic_clear_csa_chanswitch(struct ieee80211_radio* ic)
{
    ic->ic_feature_flags &= ~IEEE80211_FEAT_CSA_CHANSWITCH;
}
int ieee80211_ic_csa_chanswitch(struct ieee80211_radio* ic)
{
    return (ic->ic_feature_flags & IEEE80211_FEAT_CSA_CHANSWITCH) != 0;
}
uint8_t ieee80211_ic_get_curchan_maxpower(struct ieee80211_radio* ic) { return ic->ic_curchan_maxpower; }
void ieee80211_ic_set_curchan_maxpower(struct ieee80211_radio* ic, uint8_t value) { ic->ic_curchan_maxpower = value; }

/* ---- vap iteration and counting ------------------------------------------ */

int wlan_for_each_vap(wlan_dev_t ic, ieee80211_vap_iter_fn fn, void* arg)
{
    struct ieee80211_node* cells[IEEE80211_FOR_EACH_VAP_MAX];
    int n = 0;

    /* The BSS-node reference is a locked atomic add and calls nothing, so it
       is taken with ic_lock held: the walk never continues from a vap that
       may have left the list (and been freed) while the lock was down. */
    kdl_os_spin_lock(&ic->ic_lock);
    // Stops once 8 cells are filled; vaps further down the list are not visited. Deleted vaps are
    // passed over without using up a cell.
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap && n < IEEE80211_FOR_EACH_VAP_MAX;
         vap = vap->iv_list.tqe_next) {
        if (ieee80211_vap_is_deleted(vap))
            continue;
        cells[n++] = ieee80211_vap_get_bss_node_ref(vap);
    }
    os_spin_unlock(&ic->ic_lock);

    for (int i = 0; i < n; i++) {
        struct ieee80211_node* ni = cells[i];
        // A vap without a BSS node leaves a null cell, which gets no callback but still counts in
        // the returned n.
        if (!ni)
            continue;
        // The last argument goes by position in the snapshot: with n = 3 it is 1 only for index 2.
        if (ni->ni_vap)
            fn(arg, ni->ni_vap, i == n - 1);
        // The reference taken under the lock is held until the callback returns, which keeps the
        // node valid while ic_lock is free. Dropping it earlier would let the node go away during
        // the callback.
        ieee80211_node_unref(ni);
    }
    return n;
}

// Counts started vaps only, so the result can be smaller than the length of the list.
uint16_t wlan_count_vaps(wlan_dev_t ic)
{
    uint16_t count = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        if (ieee80211_vap_started(vap))
            count++;
    }
    os_spin_unlock(&ic->ic_lock);
    return count;
}

// Only ready vaps count. HOSTAP and BTAMP form one class, so asking for either returns the sum of
// both: with one ready vap each of STA, HOSTAP and BTAMP, HOSTAP gives 2, STA gives 1 and MONITOR
// gives 0.
uint32_t wlan_vap_count_by_opmode(wlan_dev_t ic, uint32_t opmode)
{
    uint32_t count = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        if (!ieee80211_vap_is_ready(vap))
            continue;
        switch (opmode) {
        case IEEE80211_M_IBSS:
            count += vap->iv_opmode == IEEE80211_M_IBSS;
            break;
        case IEEE80211_M_STA:
            count += vap->iv_opmode == IEEE80211_M_STA;
            break;
        case IEEE80211_M_HOSTAP:
        case IEEE80211_M_BTAMP:
            count += vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP;
            break;
        default:
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
    return count;
}

// Returns the largest iv_last_traffic of all listed vaps, or 0 when the list is empty.
uint64_t wlan_get_last_traffic_time(wlan_dev_t ic)
{
    uint64_t latest = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        if (vap->iv_last_traffic > latest)
            latest = vap->iv_last_traffic;
    }
    os_spin_unlock(&ic->ic_lock);
    return latest;
}

// Adds to counts without clearing it, so the caller must zero it for a fresh tally. Unlike
// wlan_vap_count_by_opmode it takes every listed vap, ready or not, and keeps HOSTAP and BTAMP
// apart.
void wlan_iterate_vaps_by_opmode(wlan_dev_t ic, struct ieee80211_vap_opmode_count* counts)
{
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        counts->total++;
        switch (vap->iv_opmode) {
        case IEEE80211_M_IBSS: counts->ibss++; break;
        case IEEE80211_M_STA: counts->sta++; break;
        case IEEE80211_M_WDS: counts->wds++; break;
        case IEEE80211_M_AHDEMO: counts->ahdemo++; break;
        case IEEE80211_M_HOSTAP: counts->hostap++; break;
        case IEEE80211_M_MONITOR: counts->monitor++; break;
        case IEEE80211_M_BTAMP: counts->btamp++; break;
        // An unlisted mode still lands in a bucket, so the buckets of a zeroed record always add
        // up to total.
        default:
            counts->other++;
            kel_assert_noop("%s vap=%p unknown opmode=%d\n", __func__, (void*)vap, (int)vap->iv_opmode);
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
}

// Returns 0 at the first vap with a transmit outstanding and 1 otherwise; a radio without vaps
// therefore counts as idle.
int ieee80211_vaps_no_tx_pending(wlan_dev_t ic)
{
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        if (ieee80211_atomic_read(&vap->iv_tx_pending) != 0)
            return 0;
    }
    return 1;
}

/* ---- device event handlers -------------------------------------------------- */

/* Clears the slot holding exactly (table, context); ic_lock held. */
static bool evhandler_remove_locked(wlan_dev_t ic, void* context, const struct ieee80211_device_event_table* table)
{
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; i++) {
        // Both parts must match, since one table may be registered with several contexts. Stopping
        // at the first match is enough because registration never leaves a pair in two slots.
        if (ic->ic_evhandler_table[i] == table && ic->ic_evhandler_ctx[i] == context) {
            ic->ic_evhandler_table[i] = nullptr;
            ic->ic_evhandler_ctx[i] = nullptr;
            return true;
        }
    }
    return false;
}

int32_t wlan_device_register_event_handler(wlan_dev_t ic, void* context,
                                           const struct ieee80211_device_event_table* table)
{
    // Stays in force unless a free slot turns up, so a fifth distinct pair is refused.
    int32_t status = KEL_STATUS_INSUFFICIENT_RESOURCES;

    kdl_os_spin_lock(&ic->ic_lock);
    // Removing the pair first keeps a repeated registration from filling two slots. It also lets a
    // known pair register again while all four slots are taken, since its own slot is freed before
    // the search.
    evhandler_remove_locked(ic, context, table);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; i++) {
        // A null table marks a free slot, so a registered table must not be null. Only the pointer
        // is stored, and the table has to stay valid until it is unregistered.
        if (ic->ic_evhandler_table[i] == nullptr) {
            ic->ic_evhandler_table[i] = table;
            ic->ic_evhandler_ctx[i] = context;
            status = KEL_STATUS_SUCCESS;
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
    return status;
}

// Needs the same context and table as the registration; any other combination changes nothing and
// returns KEL_STATUS_NOT_FOUND.
int32_t ieee80211_ic_unregister_event_handler(wlan_dev_t ic, void* context,
                                              const struct ieee80211_device_event_table* table)
{
    kdl_os_spin_lock(&ic->ic_lock);
    bool removed = evhandler_remove_locked(ic, context, table);
    os_spin_unlock(&ic->ic_lock);
    return removed ? KEL_STATUS_SUCCESS : KEL_STATUS_NOT_FOUND;
}
