// Vap pause and resume. Two counted pause states nest independently: the
// ordinary pause (for a station through its power-save machine, which
// answers later) and the force pause. A paused vap pauses its nodes; a
// node's frames flow again when its own count returns to 0.
//
// The vap's counters and flags change under iv_lock; event handlers,
// notification tables and node walks run without it.
#include "umac/vap/ieee80211_vap_pause.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_modules.h"

#define PAUSE_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

#define IEEE80211_IC_MSG_STATE 19
#define IEEE80211_NODES_PAUSE_REASON_OC 16

static bool is_sta(const struct ieee80211_vap* vap)
{
    return vap->iv_opmode == IEEE80211_M_STA;
}

static void deliver(wlan_if_t vap, uint32_t type)
{
    struct ieee80211_vap_event ev = {type};
    ieee80211_vap_notify_event_handlers(vap, &ev);
}

/* ---- nodes -------------------------------------------------------------------- */

int ieee80211_node_pause(struct ieee80211_node* ni)
{
    // The count and the flag change together under ni_lock, so a release never sees a raised count
    // without the flag. Each pause adds one, whoever asks, and needs its own release.
    kdl_os_spin_lock(&ni->ni_lock);
    int count = ++ni->ni_pause_count;
    ni->ni_flags |= IEEE80211_NODE_PAUSED;
    os_spin_unlock(&ni->ni_lock);
    return count;
}

int ieee80211_node_pause_release(struct ieee80211_node* ni)
{
    // A null node reports 0, the same answer as a node whose last pause has ended.
    if (!ni)
        return 0;
    // The decision to flush is made under ni_lock but carried out after it is dropped.
    bool flush = false;
    kdl_os_spin_lock(&ni->ni_lock);
    // A surplus release leaves the count at 0 instead of wrapping below it.
    if (ni->ni_pause_count)
        ni->ni_pause_count--;
    int count = ni->ni_pause_count;
    // Testing the flag as well as the count limits the flush to the step from paused to running.
    // With two pauses held, the first release gives 1 and flushes nothing; the second gives 0,
    // clears the flag and flushes. A further release returns 0 without flushing.
    if (count == 0 && (ni->ni_flags & IEEE80211_NODE_PAUSED)) {
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_PAUSED;
        flush = true;
    }
    os_spin_unlock(&ni->ni_lock);
    // The paused flag is already clear here, so the saved frames go out from a node that counts as
    // running.
    if (flush)
        ieee80211_node_saveq_flush(ni);
    return count;
}

static void pause_node(void* arg, struct ieee80211_node* ni)
{
    (void)arg;
    ieee80211_node_pause(ni);
}

static void release_node(void* arg, struct ieee80211_node* ni)
{
    (void)arg;
    ieee80211_node_pause_release(ni);
}

static void pause_vap_nodes(wlan_if_t vap)
{
    ieee80211_vap_for_each_node_mode3(vap, pause_node, nullptr);
}

static void release_vap_nodes(wlan_if_t vap)
{
    ieee80211_vap_for_each_node_mode3(vap, release_node, nullptr);
}

static void pause_bss_node(wlan_if_t vap, bool pause)
{
    // The lookup takes a reference that keeps the node valid while its count changes; it is
    // dropped at the end. Without a BSS node there is nothing to pause.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return;
    if (pause)
        ieee80211_node_pause(bss);
    else
        ieee80211_node_pause_release(bss);
    ieee80211_node_unref(bss);
}

/* A station's traffic is its BSS node's; other vaps pause every node. */
static void pause_traffic(wlan_if_t vap, bool pause)
{
    if (is_sta(vap))
        pause_bss_node(vap, pause);
    else if (pause)
        pause_vap_nodes(vap);
    else
        release_vap_nodes(vap);
}

/* ---- may the vap pause ---------------------------------------------------------- */

int ieee80211_vap_can_pause(wlan_if_t vap)
{
    // A vap that has not started, or is marked always pausable, skips every threshold below.
    if (!(vap->iv_state_flags & IEEE80211_VAP_STARTED) || (vap->iv_state_flags & IEEE80211_VAP_ALWAYS_PAUSABLE))
        return 1;
    // The beacon counter restarts at 0 when an ordinary pause ends, which spaces a station's
    // pauses. With the default minimum of 2, counts of 0 and 1 refuse and 2 passes.
    if (is_sta(vap) &&
        (uint32_t)ieee80211_atomic_read(&vap->iv_beacons_since_pause) < (uint32_t)vap->iv_pause_min_beacons)
        return 0;
    // Unsigned 32-bit subtraction keeps the idle time right when the millisecond clock wraps. With
    // a last transmit at 4294967246 and the clock now at 50, the result is 100, which just meets
    // the default minimum of 100.
    uint32_t idle = (uint32_t)os_get_timestamp_ms() - (uint32_t)vap->iv_last_tx;
    if (idle < vap->iv_pause_min_idle_ms)
        return 0;
    // A ready P2P client that is force-paused, but not ordinarily paused, must wait while the
    // radio has ic_p2p_cli_ps set.
    if (is_sta(vap) && (vap->iv_create_flags & IEEE80211_P2PCLI_VAP) && ieee80211_vap_is_ready(vap) &&
        !(vap->iv_pause_flags & IEEE80211_VAP_PAUSED) && (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) &&
        vap->iv_ic->ic_p2p_cli_ps) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "%s p2p cli in Doze state,wait ...\n", __func__);
        return 0;
    }
    return 1;
}

/* ---- ordinary pause --------------------------------------------------------------- */

static void pause_complete(wlan_if_t vap, int32_t status)
{
    // ieee80211_vap_pause raised the count and set the flag before this point, so success only has
    // to be announced.
    if (status == 0) {
        deliver(vap, IEEE80211_VAP_EVENT_PAUSED);
        return;
    }
    // Failure takes back the count that the pause added. The BSS node is released after iv_lock is
    // dropped, as node work runs without it.
    bool release_bss = false;
    kdl_os_spin_lock(&vap->iv_lock);
    // The count may already be 0 if ieee80211_vap_pause_reset ran before the power-save machine
    // answered; then only the event remains to be sent.
    if (vap->iv_pause_count) {
        vap->iv_pause_count--;
        // If another caller paused in the meantime, the count goes from 2 to 1 and the vap stays
        // flagged as paused.
        if (vap->iv_pause_count == 0) {
            vap->iv_pause_flags &= (uint8_t)~IEEE80211_VAP_PAUSED;
            __atomic_exchange_n(&vap->iv_beacons_since_pause, 0, __ATOMIC_SEQ_CST);
            release_bss = is_sta(vap) && ieee80211_vap_is_ready(vap);
        }
    }
    os_spin_unlock(&vap->iv_lock);
    if (release_bss)
        pause_bss_node(vap, false);
    deliver(vap, IEEE80211_VAP_EVENT_PAUSE_FAILED);
}

static void unpause_notify(wlan_if_t vap)
{
    // The beacon counter is cleared before the event goes out, so a handler that asks at once
    // whether the vap can pause is measured against the fresh count.
    kdl_os_spin_lock(&vap->iv_lock);
    __atomic_exchange_n(&vap->iv_beacons_since_pause, 0, __ATOMIC_SEQ_CST);
    os_spin_unlock(&vap->iv_lock);
    deliver(vap, IEEE80211_VAP_EVENT_UNPAUSED);
}

/* The station power-save machine's report on a pause or unpause. */
static void sta_power_notify(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* ev, void* arg)
{
    (void)pwr;
    // The argument is the vap that ieee80211_vap_pause_register passed in. Event types other than
    // the two completions are ignored.
    wlan_if_t vap = (wlan_if_t)arg;
    if (ev->type == POWER_STA_PAUSE_COMPLETE)
        pause_complete(vap, ev->status == 0 ? 0 : IEEE80211_E_FAIL);
    else if (ev->type == POWER_STA_UNPAUSE_COMPLETE)
        unpause_notify(vap);
}

int ieee80211_vap_pause(wlan_if_t vap, uint32_t timeout_ms)
{
    if (!ieee80211_vap_is_ready(vap)) {
        PAUSE_DPRINTF(vap, "%s: can not pause the vap when it is down \n", __func__);
        return IEEE80211_E_INVAL;
    }
    kdl_os_spin_lock(&vap->iv_lock);
    // Only the step from 0 to 1 does the pausing; later calls just add to the count.
    bool first = ++vap->iv_pause_count == 1;
    if (first)
        vap->iv_pause_flags |= IEEE80211_VAP_PAUSED;
    // The count is copied under the lock so that the message can be printed after unlocking.
    int count = vap->iv_pause_count;
    os_spin_unlock(&vap->iv_lock);
    PAUSE_DPRINTF(vap, "%s: pause count %d \n", __func__, count);

    // This result still leaves the caller holding a count that it must give back. Two pauses
    // return 0 and IEEE80211_E_NOENT; the two unpauses that follow return IEEE80211_E_PENDING and
    // 0.
    if (!first) {
        PAUSE_DPRINTF(vap, "%s: already in paused state \n", __func__);
        return IEEE80211_E_NOENT;
    }
    // Other vaps finish here, with the PAUSED event sent before this function returns. For a
    // station the power-save machine is started and its answer arrives through sta_power_notify; a
    // timeout of 0 becomes 60 ms.
    if (!is_sta(vap)) {
        pause_vap_nodes(vap);
        pause_complete(vap, 0);
    } else if (ieee80211_sta_power_pause((struct ieee80211_sta_power*)vap->iv_pwrsave_sta,
                                         timeout_ms ? timeout_ms : IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS) != 0) {
        // A refused request is rolled back like a late failure. The function still returns 0, so
        // the caller learns the outcome from the PAUSE_FAILED event.
        pause_complete(vap, IEEE80211_E_INVAL);
    }
    return 0;
}

int ieee80211_vap_unpause(wlan_if_t vap)
{
    kdl_os_spin_lock(&vap->iv_lock);
    // An unpause without a matching pause is rejected before the decrement, which keeps the count
    // from going below 0.
    if (vap->iv_pause_count == 0) {
        os_spin_unlock(&vap->iv_lock);
        PAUSE_DPRINTF(vap, "%s: not in paused state \n", __func__);
        return IEEE80211_E_INVAL;
    }
    int count = --vap->iv_pause_count;
    if (count == 0)
        vap->iv_pause_flags &= (uint8_t)~IEEE80211_VAP_PAUSED;
    os_spin_unlock(&vap->iv_lock);
    PAUSE_DPRINTF(vap, "%s: pause count %d \n", __func__, count);
    // Other callers still hold the pause, so neither nodes nor handlers are touched.
    if (count)
        return IEEE80211_E_PENDING;

    // Handlers hear UNPAUSED before the nodes are released and their saved frames flushed.
    if (!is_sta(vap)) {
        unpause_notify(vap);
        release_vap_nodes(vap);
    } else if (ieee80211_sta_power_unpause((struct ieee80211_sta_power*)vap->iv_pwrsave_sta) != 0) {
        // When the power-save machine refuses the request, the event is sent from here so that
        // listeners still get one.
        unpause_notify(vap);
    }
    return 0;
}

void ieee80211_vap_pause_reset(wlan_if_t vap)
{
    // All nested ordinary pauses are dropped at once and no event is sent. An earlier holder that
    // unpauses afterwards gets IEEE80211_E_INVAL. The force pause keeps its own count and flag.
    kdl_os_spin_lock(&vap->iv_lock);
    if (vap->iv_pause_count) {
        vap->iv_pause_count = 0;
        vap->iv_pause_flags &= (uint8_t)~IEEE80211_VAP_PAUSED;
        __atomic_exchange_n(&vap->iv_beacons_since_pause, 0, __ATOMIC_SEQ_CST);
    }
    os_spin_unlock(&vap->iv_lock);
}

/* ---- force pause ------------------------------------------------------------------- */

/* Raises the force count; true for the call that force-paused the vap. */
static bool force_pause_begin(wlan_if_t vap)
{
    kdl_os_spin_lock(&vap->iv_lock);
    // The count rises even when the result is false, so every caller owes one
    // ieee80211_vap_force_unpause.
    int count = ++vap->iv_force_pause_count;
    if (count != 1) {
        os_spin_unlock(&vap->iv_lock);
        return false;
    }
    vap->iv_pause_flags |= IEEE80211_VAP_FORCE_PAUSED;
    os_spin_unlock(&vap->iv_lock);
    PAUSE_DPRINTF(vap, "%s force_count %d\n", __func__, count);
    return true;
}

int ieee80211_vap_force_pause(wlan_if_t vap)
{
    if (!force_pause_begin(vap))
        return IEEE80211_E_NOENT;
    // Nodes are paused before the device layer. This adds to any ordinary pause: an access point's
    // node that was at 1 goes to 2.
    pause_traffic(vap, true);
    ieee80211_resgmr_lmac_vap_pause_control(vap, 1);
    return 0;
}

int ieee80211_vap_force_unpause(wlan_if_t vap)
{
    kdl_os_spin_lock(&vap->iv_lock);
    if (vap->iv_force_pause_count == 0) {
        os_spin_unlock(&vap->iv_lock);
        return IEEE80211_E_INVAL;
    }
    int count = --vap->iv_force_pause_count;
    if (count) {
        os_spin_unlock(&vap->iv_lock);
        return IEEE80211_E_PENDING;
    }
    PAUSE_DPRINTF(vap, "%s force_count %d \n", __func__, count);
    vap->iv_pause_flags &= (uint8_t)~IEEE80211_VAP_FORCE_PAUSED;
    // The ordinary pause is sampled under the same lock that clears the force flag, so the choice
    // below rests on one consistent state.
    bool paused = (vap->iv_pause_flags & IEEE80211_VAP_PAUSED) != 0;
    os_spin_unlock(&vap->iv_lock);

    // Only the force pause's share of the node counts is given back. An access point's node held
    // by both pauses drops from 2 to 1 and stays paused.
    pause_traffic(vap, false);
    /* The device-layer pause stays while the ordinary pause holds. */
    if (!paused)
        ieee80211_resgmr_lmac_vap_pause_control(vap, 0);
    return 0;
}

static void oc_print(wlan_if_t vap)
{
    // The pending transmit count is only logged; the pause does not wait for it to reach 0.
    IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_IC_MSG_STATE, "%s :  pause %d ,pending %d \n", __func__, 1,
                         (int)ieee80211_atomic_read(&vap->iv_tx_pending));
}

int ieee80211_vap_oc_force_pause_ap(wlan_if_t vap)
{
    // Off-channel pauses share the force count. On a vap that is already force-paused this adds a
    // count and leaves the nodes and the radio alone.
    if (!force_pause_begin(vap))
        return IEEE80211_E_NOENT;
    pause_vap_nodes(vap);
    // The radio's own callback is called directly, with ic_mcc_pause as its last argument, so it
    // must be set before this path is used.
    vap->iv_ic->ic_vap_pause_control(vap->iv_ic, vap, 1, (uint32_t)vap->iv_ic->ic_mcc_pause);
    oc_print(vap);
    return 0;
}

int ieee80211_vap_oc_force_pause_sta(wlan_if_t vap, int nodes)
{
    if (!force_pause_begin(vap))
        return IEEE80211_E_NOENT;
    pause_bss_node(vap, true);
    // With nodes set, the radio is asked to pause the vap's nodes before it pauses the vap itself.
    if (nodes)
        vap->iv_ic->ic_vap_nodes_pause_control(vap->iv_ic, vap, 1, IEEE80211_NODES_PAUSE_REASON_OC);
    vap->iv_ic->ic_vap_pause_control(vap->iv_ic, vap, 1, (uint32_t)vap->iv_ic->ic_mcc_pause);
    oc_print(vap);
    return 0;
}

int ieee80211_vap_pause_data(wlan_if_t vap)
{
    if (!ieee80211_vap_is_ready(vap)) {
        PAUSE_DPRINTF(vap, "%s: can not pause the vap when it is down \n", __func__);
        return IEEE80211_E_INVAL;
    }
    // A data pause changes node counts only: no vap count, flag or event. Calls add up, so two of
    // them on a station raise its BSS node by 2 and need two calls to ieee80211_vap_unpause_data.
    pause_traffic(vap, true);
    return 0;
}

int ieee80211_vap_unpause_data(wlan_if_t vap)
{
    if (!ieee80211_vap_is_ready(vap)) {
        PAUSE_DPRINTF(vap, "%s: can  unpause the vap when it is down \n", __func__);
        return IEEE80211_E_INVAL;
    }
    pause_traffic(vap, false);
    return 0;
}

/* ---- parameters ---------------------------------------------------------------------- */

uint32_t ieee80211_vap_get_pause_param(wlan_if_t vap, uint32_t param)
{
    // An unknown parameter reads as 0, which cannot be told from a threshold that is set to 0.
    switch (param) {
    case IEEE80211_VAP_PARAM_PAUSE_MIN_BEACONS: return vap->iv_pause_min_beacons;
    case IEEE80211_VAP_PARAM_PAUSE_MIN_IDLE_MS: return vap->iv_pause_min_idle_ms;
    default: return 0;
    }
}

void ieee80211_vap_set_pause_param(wlan_if_t vap, uint32_t param, uint32_t value)
{
    // Thresholds keep the low 16 bits of the value, so the usable range is 0 to 65535. Other
    // parameters are ignored.
    if (param == IEEE80211_VAP_PARAM_PAUSE_MIN_BEACONS)
        vap->iv_pause_min_beacons = (uint16_t)value;
    else if (param == IEEE80211_VAP_PARAM_PAUSE_MIN_IDLE_MS)
        vap->iv_pause_min_idle_ms = (uint16_t)value;
}

/* ---- notification tables and the BSS resume --------------------------------------------- */

static void misc_entry0(wlan_if_t vap, struct ieee80211_chan* chan)
{
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];
    // Handlers are called from a local copy of the tables, so the loop does not depend on the
    // vap's own list while they run.
    ieee80211_vap_misc_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        if (tables[i] && tables[i]->wlan_channel_change)
            tables[i]->wlan_channel_change(ctx[i], chan, vap);
    }
}

void ieee80211_vap_notify_misc_handlers(wlan_if_t vap, uint32_t ieee)
{
    // The null channel means that handlers are told of a change without being told the new
    // channel.
    misc_entry0(vap, nullptr);
    if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        wlan_mlme_csa_bss(vap, ieee);
}

int32_t ieee80211_vap_pause_notify_handlers(wlan_if_t vap, int flag)
{
    misc_entry0(vap, nullptr);
    if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        return wlan_mlme_stop_bss(vap, flag ? IEEE80211_STOP_BSS_RESMGR : IEEE80211_STOP_BSS_RESMGR_NOFLAG);
    return 0;
}

int32_t ieee80211_vap_resume_bss(wlan_if_t vap)
{
    struct ieee80211_radio* ic = vap->iv_ic;

    if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        struct ieee80211_chan* c = vap->iv_bsschan;
        // The channel is dereferenced only when this is true; otherwise the code below treats it
        // as having no flags.
        bool real = ieee80211_chan_is_real(c);
        if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_RADAR_CHECK) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME,
                              "%s: Check new chan for DFS. Chan=%d,freq=%d,flags=0x%x,ic_flagext=0x%x.\n", __func__,
                              real ? c->ic_ieee : 0, real ? c->ic_freq : 0, real ? (unsigned)c->ic_flags : 0u,
                              real ? (unsigned)c->ic_flagext : 0u);
            // On a DFS channel the BSS is not brought back. The vap is stopped and reset, the
            // ap-stopped handlers are told, and the reset's status is returned without the
            // channel-change notification.
            if (real && (c->ic_flagext & IEEE80211_CHANEXT_DFS)) {
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s: New Chan is DFS. Stop AP.\n", __func__);
                ieee80211_vap_event_stop(vap, 1);
                int32_t status = ieee80211_reset_bss(vap);
                void* ctx[IEEE80211_MAX_MISC_HANDLERS];
                const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];
                ieee80211_vap_misc_snapshot(vap, ctx, tables);
                for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
                    if (tables[i] && tables[i]->wlan_ap_stopped)
                        tables[i]->wlan_ap_stopped(ctx[i], 1, vap);
                }
                return status;
            }
        }
        // The BSS is built from the first desired SSID, so at least one must be configured.
        if (vap->iv_des_nssid == 0)
            return KEL_STATUS_INVALID_PARAMETER;
        // A mode of 0 is left alone. Any other value is worked out again from the new channel: 2
        // for HT40 plus, 3 for HT40 minus, 1 for neither or for no real channel.
        if (vap->iv_ht40_offset_mode) {
            if (real && (c->ic_flags & IEEE80211_CHAN_HT40PLUS))
                vap->iv_ht40_offset_mode = 2;
            else if (real && (c->ic_flags & IEEE80211_CHAN_HT40MINUS))
                vap->iv_ht40_offset_mode = 3;
            else
                vap->iv_ht40_offset_mode = 1;
        }
        const struct wlan_ssid_entry* ssid = &vap->iv_des_ssid[0];
        // A stored length larger than the SSID array is cut to the array's size, so the copy never
        // reads past it.
        uint32_t len = ssid->len <= sizeof(ssid->ssid) ? ssid->len : (uint32_t)sizeof(ssid->ssid);
        int32_t status = ieee80211_node_create_own_bss(vap, ssid->ssid, len);
        // Failure leaves before the start and up events and before the handlers hear of the
        // channel.
        if (status != KEL_STATUS_SUCCESS)
            return status;
        // The new BSS node gets its channel before the vap is started and brought up.
        struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
        if (bss)
            ieee80211_node_set_bss_channel(bss);
        ieee80211_node_unref(bss);
        ieee80211_vap_event_start(vap);
        ieee80211_vap_event_up(vap);
    }
    // This is reached by vaps of every mode, and passes the radio's current channel, not the vap's
    // BSS channel.
    misc_entry0(vap, ic->ic_curchan);
    return 0;
}

/* ---- resource-manager notification and registrations ------------------------------------- */

static void resmgr_notify(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_notification* n, void* arg)
{
    (void)resmgr;
    wlan_if_t vap = (wlan_if_t)arg;
    // Each vap registers this handler for itself, so notifications about other vaps are dropped.
    if (n->vap != vap)
        return;
    if (n->type == VAP_START_COMPLETE) {
        // Any start failure is reduced to IEEE80211_E_INVAL, then handed to the MLME step that was
        // waiting for the operating mode in use.
        int32_t status = n->status ? IEEE80211_E_INVAL : 0;
        switch (vap->iv_opmode) {
        case IEEE80211_M_IBSS: ieee80211_mlme_adhoc_continue(vap, status); break;
        case IEEE80211_M_STA: ieee80211_mlme_join_infra_continue(vap, status); break;
        case IEEE80211_M_HOSTAP:
        case IEEE80211_M_BTAMP: ieee80211_mlme_create_infra_continue_async(vap, status); break;
        default: break;
        }
    } else if (n->type == CHAN_SWITCH_COMPLETE) {
        struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
        // The channel switch status is passed on unchanged, and only if a BSS node exists.
        if (bss)
            ieee80211_csa_complete(bss, n->status);
        ieee80211_node_unref(bss);
    }
}

void ieee80211_vap_pause_init(wlan_dev_t ic, wlan_if_t vap)
{
    ieee80211_resmgr_register_notification_handler(ic->ic_resmgr, resmgr_notify, vap);
    // Defaults: 100 ms without transmission and, for a station, 2 beacons before a pause is
    // allowed.
    vap->iv_pause_min_idle_ms = 100;
    vap->iv_pause_min_beacons = 2;
    kdl_os_spin_lock_init(&vap->iv_stats_lock);
    vap->iv_tx_bytes = 0;
    vap->iv_tx_frames = 0;
    vap->iv_pause_counter_a = 0;
    vap->iv_pause_counter_b = 0;
    // Only the ordinary pause starts from a cleared state here; the force count and flag are not
    // touched.
    vap->iv_pause_flags &= (uint8_t)~IEEE80211_VAP_PAUSED;
    vap->iv_pause_count = 0;
    __atomic_exchange_n(&vap->iv_beacons_since_pause, 0, __ATOMIC_SEQ_CST);
}

void ieee80211_vap_pause_register(wlan_dev_t ic, wlan_if_t vap)
{
    (void)ic;
    // The power-save object must already be attached to the vap, since its pointer is read here.
    ieee80211_sta_power_register_notify((struct ieee80211_sta_power*)vap->iv_pwrsave_sta, sta_power_notify, vap);
}

void ieee80211_vap_pause_detach(wlan_dev_t ic, wlan_if_t vap)
{
    // Both handlers are removed with the same function and vap they were registered with, while
    // the vap is still valid.
    ieee80211_resmgr_unregister_notification_handler(ic->ic_resmgr, resmgr_notify, vap);
    ieee80211_sta_power_unregister_notify((struct ieee80211_sta_power*)vap->iv_pwrsave_sta, sta_power_notify, vap);
}
