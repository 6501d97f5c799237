// The vap: initialisation, late attach, teardown and free, the three handler
// tables and the vap's small accessors.
#include "umac/vap/ieee80211_vap.h"
#include "umac/frame/ieee80211_beacon.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_modules.h"

// Unlisted values give a fixed text and not null, so the result can go straight into a print
// format. The strings are literals and must not be freed.
const char* ieee80211_opmode_to_name(uint32_t opmode)
{
    switch (opmode) {
    case IEEE80211_M_IBSS: return "IEEE80211_M_IBSS";
    case IEEE80211_M_STA: return "IEEE80211_M_STA";
    case IEEE80211_M_WDS: return "IEEE80211_M_WDS";
    case IEEE80211_M_AHDEMO: return "IEEE80211_M_AHDEMO";
    case IEEE80211_M_HOSTAP: return "IEEE80211_M_HOSTAP";
    case IEEE80211_M_MONITOR: return "IEEE80211_M_MONITOR";
    case IEEE80211_M_BTAMP: return "IEEE80211_M_BTAMP";
    case IEEE80211_M_ANY: return "IEEE80211_M_ANY";
    default: return "Unknown ieee80211_opmode";
    }
}

/* Phy modes whose desired channel starts as the first channel of the mode. */
static const uint32_t des_chan_modes[] = {
    IEEE80211_MODE_11A,           IEEE80211_MODE_11B,            IEEE80211_MODE_11G,
    IEEE80211_MODE_11NA_HT20,     IEEE80211_MODE_11NG_HT20,      IEEE80211_MODE_11NA_HT40PLUS,
    IEEE80211_MODE_11NA_HT40MINUS, IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS,
};

// Fills a new vap from the radio and its configuration; returns 1, or 0 when a reported attach
// failed. The record must arrive zeroed: iv_state_flags is only OR-ed into, and
// ieee80211_mac_acl_attach would take a stale iv_acl for an existing list.
int ieee80211_vap_init_fields(wlan_dev_t ic, wlan_if_t vap, uint32_t opmode, uint32_t p2p_kind, uint32_t flags)
{
    const struct ieee80211_reg_params* cfg = &ic->ic_config;
    void* osdev = ic->ic_osdev;

    /* 1. Copies of the radio and the creation defaults. */
    vap->iv_ic = ic;
    vap->iv_create_flags = flags;
    vap->iv_flags = ic->ic_flags;
    vap->iv_flags_ext = ic->ic_flags_ext;
    vap->iv_cryptocaps = (uint16_t)(ic->ic_cryptocaps & ~IEEE80211_CRYPTOCAP_BIT6);
    vap->iv_fixed_tx_rate_cfg = 0;
    // The radio's own mode bits are stripped here, so that the switch below can add just the bit
    // of this vap's mode.
    vap->iv_caps = ic->ic_caps & ~(uint32_t)IEEE80211_C_OPMODE;
    vap->iv_dtim_period = 1;
    vap->iv_bmiss_reset = 1;
    // Only a P2P client vap takes its limit from the configuration; other vaps start with 3.
    vap->iv_bmiss_max = (flags & IEEE80211_P2PCLI_VAP) ? cfg->rp_p2p_client_bmiss_max : 3;
    vap->iv_keepalive_interval = 60;
    // Rounds the interval up to units of 15: (60 + 14) / 15 gives 4, while an interval of 61 would
    // give 5.
    vap->iv_keepalive_countdown = (uint16_t)((vap->iv_keepalive_interval + 14) / 15);
    vap->iv_sta_limit = 0xFFFF;
    vap->iv_sta_assoc = 0;
    vap->iv_scan_resume_idx = 0;
    vap->iv_ccmp_sw_unicast_check = 1;
    vap->iv_ft_options = IEEE80211_FT_OPT_ANY_KEYS;
    vap->iv_pause_min_beacons = 2;
    vap->iv_pause_min_idle_ms = 100;
    __atomic_exchange_n(&vap->iv_rx_guard, 0, __ATOMIC_SEQ_CST);
    memset(&vap->iv_counters, 0, sizeof(vap->iv_counters));
    memset(vap->iv_tx_class, 0, sizeof(vap->iv_tx_class));
    kdl_print_mask_set_bit(vap->iv_print.mask, IEEE80211_MSG_ANY, true);

    /* 2. Mode bits. */
    ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_BIT1 | IEEE80211_FEXT2_SPECTRUM_MGMT);
    // Adds the mode's capability bit and takes away the crypto capabilities not used in that mode.
    // A station keeps its crypto capabilities and gets a state flag instead. Modes without a case
    // keep the defaults set above.
    switch (opmode) {
    case IEEE80211_M_IBSS:
        vap->iv_caps |= IEEE80211_C_IBSS;
        vap->iv_cryptocaps &= (uint16_t)~IEEE80211_CRYPTOCAP_BIT3;
        break;
    case IEEE80211_M_STA:
        vap->iv_state_flags |= IEEE80211_VAP_SWBMISS;
        break;
    case IEEE80211_M_WDS:
        vap->iv_caps |= IEEE80211_C_WDS;
        vap->iv_cryptocaps &= (uint16_t)~(IEEE80211_CRYPTOCAP_BIT0 | IEEE80211_CRYPTOCAP_BIT3);
        vap->iv_flags_ext |= IEEE80211_VFEXT_WDS;
        break;
    case IEEE80211_M_AHDEMO:
        vap->iv_caps |= IEEE80211_C_AHDEMO;
        vap->iv_cryptocaps &= (uint16_t)~IEEE80211_CRYPTOCAP_BIT3;
        break;
    case IEEE80211_M_HOSTAP:
        vap->iv_caps |= IEEE80211_C_HOSTAP;
        vap->iv_cryptocaps &= (uint16_t)~(IEEE80211_CRYPTOCAP_BIT0 | IEEE80211_CRYPTOCAP_BIT3);
        break;
    case IEEE80211_M_MONITOR:
        vap->iv_caps |= IEEE80211_C_MONITOR;
        vap->iv_cryptocaps &= (uint16_t)~(IEEE80211_CRYPTOCAP_BIT0 | IEEE80211_CRYPTOCAP_BIT3);
        break;
    default:
        break;
    }

    /* 3. */
    vap->iv_opmode = opmode;
    vap->iv_p2p_kind = p2p_kind;
    kdl_os_spin_lock_init(&vap->iv_lock);
    kdl_os_spin_lock_init(&vap->iv_stats_lock);
    kdl_os_spin_lock_init(&vap->iv_aid_lock);
    kdl_os_spin_lock_init(&vap->iv_mgmt_rx.seen_lock);
    vap->iv_bsschan = ic->ic_curchan;
    // Tests the opmode of the radio, not that of the vap, which may differ.
    if (ic->ic_opmode == IEEE80211_M_STA && (vap->iv_caps & IEEE80211_C_BIT29))
        vap->iv_flags |= IEEE80211_VF_BIT14;

    /* 4. Desired phy mode and channels. */
    vap->iv_des_mode = IEEE80211_MODE_AUTO;
    vap->iv_des_modes = 1u << IEEE80211_MODE_AUTO;
    // Clears the whole array first, since des_chan_modes does not name every mode; the modes left
    // out stay null.
    for (int m = 0; m < IEEE80211_MODE_MAX; m++)
        vap->iv_des_chan[m] = nullptr;
    vap->iv_des_chan[IEEE80211_MODE_AUTO] = IEEE80211_CHAN_ANYC;
    // The table's values index iv_des_chan directly, so a mode added to it must be below
    // IEEE80211_MODE_MAX.
    for (uint32_t mode : des_chan_modes)
        vap->iv_des_chan[mode] = ieee80211_chan_lookup_ieee_mode(ic, 0, mode);

    /* 5. Configuration copies, association ids, WME and U-APSD. */
    vap->iv_cfg_setting_c = cfg->rp_vap_setting_c;
    vap->iv_cfg_setting_a = cfg->rp_vap_setting_a;
    vap->iv_cfg_setting_b = cfg->rp_vap_setting_b;
    vap->iv_cfg_sta_setting = cfg->rp_sta_setting;
    vap->iv_cfg_fixed_rate = cfg->rp_fixed_rate;
    vap->iv_cfg_fixed_rate2 = cfg->rp_fixed_rate2;
    vap->iv_cfg_roam_threshold_a = cfg->rp_roam_threshold_a;
    vap->iv_cfg_roam_threshold_b = cfg->rp_roam_threshold_b;
    vap->iv_cfg_setting_d = cfg->rp_vap_setting_d;
    vap->iv_wme_cfg = cfg->rp_wme;
    vap->iv_max_aid = 128;
    // WME needs both the radio's capability and the configuration. The else branch clears the flag
    // explicitly.
    if ((ic->ic_caps & IEEE80211_C_WME) && cfg->rp_wme)
        ieee80211_vap_wme_on(vap);
    else
        ieee80211_vap_wme_off(vap);
    // One bit for each access category, with background before best effort: voice and best effort
    // alone give 0x1 | 0x8 = 0x9.
    uint8_t uapsd = (uint8_t)((cfg->rp_uapsd_vo ? 0x1 : 0) | (cfg->rp_uapsd_vi ? 0x2 : 0) |
                              (cfg->rp_uapsd_bk ? 0x4 : 0) | (cfg->rp_uapsd_be ? 0x8 : 0));
    ieee80211_set_uapsd_flags(vap, uapsd);

    /* 6. */
    ieee80211_addr_copy(vap->iv_myaddr, ic->ic_myaddr);
    ieee80211_addr_copy(vap->iv_my_hwaddr, ic->ic_my_hwaddr);
    // A null function marks a slot as free, so the event arguments need no clearing here.
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++)
        vap->iv_event_fn[i] = nullptr;

    /* 7. Module attaches. Each runs even after one failed, so that the
       vap's one teardown undoes whatever exists; a failed one fails the
       vap's creation (returns 0). */
    bool failed = false;
    ieee80211_vap_init_rates(vap);
    ieee80211_proto_vattach(vap);
    ieee80211_node_vap_setup(vap);
    // Paired with ieee80211_node_freed_release, the last step of ieee80211_vap_detach_all.
    if (ieee80211_node_freed_reserve(vap) != KEL_STATUS_SUCCESS)
        failed = true;
    ieee80211_crypto_vap_init(vap);
    ieee80211_vap_pause_init(ic, vap);
    // The teardown tests rp_rrm again to decide whether to free this state, so the setting must
    // not change while the vap exists.
    if (cfg->rp_rrm && ieee80211_rrm_state_create(osdev, vap) != 0)
        failed = true;
    ieee80211_power_vattach(vap, 1, cfg->rp_ps_param_a, cfg->rp_ps_param_b, cfg->rp_ps_param_c, cfg->rp_ps_param_d,
                            cfg->rp_ps_param_e, cfg->rp_ps_param_f, cfg->rp_ps_param_g, cfg->rp_ps_param_h);
    if (ieee80211_mlme_vattach(vap) != 0)
        failed = true;

    /* 8. Scan table: the reserved one, or a new one. */
    if (ic->ic_keep_scan_table) {
        // The table moves from the radio to the vap. Slot and keep flag are both cleared, so that
        // no second vap takes the same table and the next one builds its own.
        vap->iv_scan_table = ic->ic_reserved_scan_table;
        ic->ic_reserved_scan_table = nullptr;
        ic->ic_keep_scan_table = 0;
    } else {
        if (ieee80211_scan_table_vattach(vap, &vap->iv_scan_table, osdev) != 0)
            failed = true;
        // A table still in the slot while the keep flag is clear has no vap to go to, so it is
        // released here.
        if (ic->ic_reserved_scan_table) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Memory leak, reserved scan table should be released .\n");
            ieee80211_scan_table_vdetach(vap, &ic->ic_reserved_scan_table, osdev);
            ic->ic_reserved_scan_table = nullptr;
        }
    }

    /* 9. */
    if (ieee80211_candidate_aplist_create(&vap->iv_candidate_aplist, vap, vap->iv_scan_table, ic->ic_scanner,
                                          osdev) != 0)
        failed = true;
    if (ieee80211_aplist_config_create(&vap->iv_aplist_config, ieee80211_ic_mem(ic)) != 0)
        failed = true;
    // A new list starts with the open policy, so the vap admits stations until a policy is set.
    if (ieee80211_mac_acl_attach(vap) != 0)
        failed = true;
    ieee80211_csa_timer_attach(vap);
    return failed ? 0 : 1;
}

// Second stage, for a vap that ieee80211_vap_init_fields has filled. The kel info is attached even
// when the node attach fails, and the returned status is that of the node attach alone.
int32_t ieee80211_vap_attach_late(wlan_if_t vap)
{
    int32_t status = ieee80211_node_latevattach(vap);
    vap->iv_kel_info = ieee80211_vap_kel_info_attach(vap);
    return status;
}

// Undoes both attach stages. It also serves a vap whose creation failed part way or never reached
// the late stage, so a step added here must cope with its part being absent. iv_ic must be set.
void ieee80211_vap_detach_all(wlan_if_t vap)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    void* osdev = ic->ic_osdev;

    // May be null, when the late attach never ran or its kel info attach gave nothing.
    if (vap->iv_kel_info)
        ieee80211_vap_kel_info_detach(vap->iv_kel_info);
    vap->iv_kel_info = nullptr;
    ieee80211_node_latevdetach(vap);
    ieee80211_proto_vdetach(vap);
    ieee80211_power_vdetach(vap);
    ieee80211_mlme_vdetach(vap);
    ieee80211_vap_pause_detach(ic, vap);
    ieee80211_crypto_vap_detach(vap);
    ieee80211_csa_timer_detach(vap);
    if (ic->ic_config.rp_rrm)
        ieee80211_rrm_state_free(vap);
    ieee80211_beacon_copy_free(vap);
    // Goes before the scan table is handed over or released below, because the candidate list was
    // created on that table.
    ieee80211_candidate_aplist_delete(&vap->iv_candidate_aplist);
    ieee80211_aplist_config_delete(&vap->iv_aplist_config);
    ieee80211_resmgr_vdetach(ic->ic_resmgr, vap);
    // The result is ignored: without a list the detach returns an error code and does nothing
    // else.
    ieee80211_mac_acl_detach(vap);

    /* A table handed back only when the reserved slot is free; a second
       one would otherwise be lost. */
    if (ic->ic_keep_scan_table && ic->ic_reserved_scan_table == nullptr) {
        // Ownership passes to the radio, where the next ieee80211_vap_init_fields picks the table
        // up. The vap's pointer is cleared so that the table has one owner.
        ic->ic_reserved_scan_table = vap->iv_scan_table;
        vap->iv_scan_table = nullptr;
    } else if (vap->iv_scan_table) {
        ieee80211_scan_table_vdetach(vap, &vap->iv_scan_table, osdev);
        vap->iv_scan_table = nullptr;
    }

    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_freekey(vap, &vap->iv_nw_keys[i]);
    ieee80211_node_freed_release(vap);
}

// Deletes the vap through the radio's hook, then tells the device event handlers. They receive the
// interface pointer, since the vap itself can no longer be passed.
void ieee80211_vap_free_record(wlan_if_t vap)
{
    // Both values are copied out first, because the vap must not be read after ic_vap_delete.
    struct ieee80211_radio* ic = vap->iv_ic;
    void* ifp = vap->iv_ifp;

    ic->ic_vap_delete(vap);

    /* The one call-out made with ic_lock held. */
    kdl_os_spin_lock(&ic->ic_lock);
    // The handlers run with ic_lock held, so they must not take that lock themselves. Empty slots,
    // and tables without an event callback, are skipped.
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; i++) {
        const struct ieee80211_device_event_table* table = ic->ic_evhandler_table[i];
        if (table && table->wlan_dev_event)
            table->wlan_dev_event(ic->ic_evhandler_ctx[i], ic, ifp, IEEE80211_DEV_EVENT_VAP_DELETED);
    }
    os_spin_unlock(&ic->ic_lock);
}

/* ---- handler tables --------------------------------------------------------
   A generic pair table: n (context, handler) slots, a slot free when its
   handler is null. Each registration first removes an identical pair. */

template <typename T>
static bool pairs_remove_locked(void** ctx, T** handler, int n, void* context, T* table)
{
    // The caller holds iv_lock. Table and context must both match, so one table may be registered
    // several times with different contexts. Stopping at the first match is enough, as
    // registration keeps a pair from being entered twice.
    for (int i = 0; i < n; i++) {
        if (handler[i] == table && ctx[i] == context) {
            handler[i] = nullptr;
            ctx[i] = nullptr;
            return true;
        }
    }
    return false;
}

// Enters the pair in the lowest free slot, or returns IEEE80211_E_NOMEM when there is none. A pair
// that is registered again may move: with slot 0 free and the pair in slot 1, slot 1 is cleared
// and slot 0 filled.
template <typename T>
static int pairs_register(wlan_if_t vap, void** ctx, T** handler, int n, void* context, T* table)
{
    int status = IEEE80211_E_NOMEM;

    kdl_os_spin_lock(&vap->iv_lock);
    // Done under the same lock hold as the insertion, so no reader sees the pair missing in
    // between. It also frees a slot, so repeating a registration succeeds even in a full table.
    pairs_remove_locked(ctx, handler, n, context, table);
    for (int i = 0; i < n; i++) {
        if (handler[i] == nullptr) {
            handler[i] = table;
            ctx[i] = context;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return status;
}

// Returns 0, or IEEE80211_E_NOENT when the pair is not there. It does not wait for users of an
// earlier snapshot, so the context must stay valid until calls made from such a copy have ended.
template <typename T>
static int pairs_unregister(wlan_if_t vap, void** ctx, T** handler, int n, void* context, T* table)
{
    kdl_os_spin_lock(&vap->iv_lock);
    bool removed = pairs_remove_locked(ctx, handler, n, context, table);
    os_spin_unlock(&vap->iv_lock);
    return removed ? 0 : IEEE80211_E_NOENT;
}

int ieee80211_vap_register_mlme_events(wlan_if_t vap, void* context,
                                       const struct ieee80211_mlme_handler_table* table)
{
    int status = pairs_register(vap, vap->iv_mlme_ctx, vap->iv_mlme_table,
                                IEEE80211_MAX_MLME_HANDLERS, context, table);
    // Printed after pairs_register has released iv_lock, so the lock is not held across the
    // output.
    if (status != 0)
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s mlme evtable is full.\n", __func__);
    return status;
}

int ieee80211_vap_unregister_mlme_events(wlan_if_t vap, void* context,
                                         const struct ieee80211_mlme_handler_table* table)
{
    int status = pairs_unregister(vap, vap->iv_mlme_ctx, vap->iv_mlme_table,
                                  IEEE80211_MAX_MLME_HANDLERS, context, table);
    if (status != 0)
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s The handler is not in the evtable.\n", __func__);
    return status;
}

int wlan_vap_register_mlme_event_handlers(wlan_if_t vap, void* context,
                                          const struct ieee80211_mlme_handler_table* table)
{
    return ieee80211_vap_register_mlme_events(vap, context, table);
}

int wlan_vap_unregister_mlme_event_handlers(wlan_if_t vap, void* context,
                                            const struct ieee80211_mlme_handler_table* table)
{
    return ieee80211_vap_unregister_mlme_events(vap, context, table);
}

// Follows the same rules as the MLME table but prints nothing when full, so the caller has to look
// at the result.
int ieee80211_vap_register_misc_handler(wlan_if_t vap, void* context,
                                        const struct ieee80211_vap_misc_handler_table* table)
{
    return pairs_register(vap, vap->iv_misc_ctx, vap->iv_misc_table, IEEE80211_MAX_MISC_HANDLERS,
                          context, table);
}

int ieee80211_vap_unregister_misc_handler(wlan_if_t vap, void* context,
                                          const struct ieee80211_vap_misc_handler_table* table)
{
    return pairs_unregister(vap, vap->iv_misc_ctx, vap->iv_misc_table, IEEE80211_MAX_MISC_HANDLERS,
                            context, table);
}

int wlan_vap_register_misc_handler(wlan_if_t vap, void* context,
                                   const struct ieee80211_vap_misc_handler_table* table)
{
    return ieee80211_vap_register_misc_handler(vap, context, table);
}

int wlan_vap_unregister_misc_handler(wlan_if_t vap, void* context,
                                     const struct ieee80211_vap_misc_handler_table* table)
{
    return ieee80211_vap_unregister_misc_handler(vap, context, table);
}

// Works like pairs_register on the arrays iv_event_fn and iv_event_arg: an identical pair is
// removed first, then the lowest free slot is taken. Returns IEEE80211_E_NOMEM when no slot is
// free.
int ieee80211_vap_register_event_handler(wlan_if_t vap, ieee80211_vap_event_fn fn, void* arg)
{
    int status = IEEE80211_E_NOMEM;

    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++) {
        // The argument counts as part of the identity, so one function may be entered once for
        // each argument.
        if (vap->iv_event_fn[i] == fn && vap->iv_event_arg[i] == arg) {
            vap->iv_event_fn[i] = nullptr;
            vap->iv_event_arg[i] = nullptr;
            break;
        }
    }
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++) {
        if (vap->iv_event_fn[i] == nullptr) {
            vap->iv_event_fn[i] = fn;
            vap->iv_event_arg[i] = arg;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return status;
}

// Needs the same function and argument as the registration, else it returns IEEE80211_E_NOENT. A
// call that ieee80211_vap_notify_event_handlers has already begun may still be running on return,
// so the argument must outlive it.
int ieee80211_vap_unregister_event_handler(wlan_if_t vap, ieee80211_vap_event_fn fn, void* arg)
{
    int status = IEEE80211_E_NOENT;

    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++) {
        if (vap->iv_event_fn[i] == fn && vap->iv_event_arg[i] == arg) {
            vap->iv_event_fn[i] = nullptr;
            vap->iv_event_arg[i] = nullptr;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return status;
}

// Calls the handlers in slot order, one after another on the caller's thread, all with the same
// event object. A handler therefore sees what earlier ones changed in it.
void ieee80211_vap_notify_event_handlers(wlan_if_t vap, struct ieee80211_vap_event* event)
{
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_FNS; i++) {
        // Function and argument are copied while the lock is held, so they belong to the same
        // registration even if the slot changes during the call.
        ieee80211_vap_event_fn fn = vap->iv_event_fn[i];
        void* arg = vap->iv_event_arg[i];
        if (!fn)
            continue;
        // Dropped for the call, so that a handler can register or unregister, which takes iv_lock.
        // The walk then goes on with the live table: a pair removed from a later slot is not
        // called, and one entered in a slot already passed misses this event.
        os_spin_unlock(&vap->iv_lock);
        fn(vap, event, arg);
        kdl_os_spin_lock(&vap->iv_lock);
    }
    os_spin_unlock(&vap->iv_lock);
}

// Copies the whole table, so that the caller can invoke the handlers without iv_lock. Free slots
// are copied too, as null tables, and the caller must skip them. Both arrays need room for
// IEEE80211_MAX_MISC_HANDLERS entries.
void ieee80211_vap_misc_snapshot(wlan_if_t vap, void* ctx[IEEE80211_MAX_MISC_HANDLERS],
                                 const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS])
{
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        tables[i] = vap->iv_misc_table[i];
        ctx[i] = vap->iv_misc_ctx[i];
    }
    os_spin_unlock(&vap->iv_lock);
}

// The MLME counterpart, with the same rules: IEEE80211_MAX_MLME_HANDLERS entries in each array,
// null for a free slot.
void ieee80211_vap_mlme_snapshot(wlan_if_t vap, void* ctx[IEEE80211_MAX_MLME_HANDLERS],
                                 const struct ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS])
{
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MAX_MLME_HANDLERS; i++) {
        tables[i] = vap->iv_mlme_table[i];
        ctx[i] = vap->iv_mlme_ctx[i];
    }
    os_spin_unlock(&vap->iv_lock);
}

/* ---- small accessors -------------------------------------------------------- */

int ieee80211_vap_match_ssid(wlan_if_t vap, const uint8_t* ssid, uint32_t len)
{
    // The count is capped at the array size, so a larger iv_des_nssid cannot lead the loop past
    // the last entry.
    uint32_t n = vap->iv_des_nssid < IEEE80211_MAX_DES_SSID ? vap->iv_des_nssid : IEEE80211_MAX_DES_SSID;
    for (uint32_t i = 0; i < n; i++) {
        const struct wlan_ssid_entry* e = &vap->iv_des_ssid[i];
        // The length is checked against the buffer before the bytes are compared. Two zero-length
        // names match, as there is nothing to compare.
        if (e->len == len && len <= sizeof(e->ssid) && memcmp(e->ssid, ssid, len) == 0)
            return 1;
    }
    return 0;
}

// Only marks the vap; unlinking is done by ieee80211_vap_list_remove_locked.
void ieee80211_vap_set_deleted(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_DELETED);
}

void ieee80211_vap_clear_deleted(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_DELETED);
}

// Goes by the deleted flag, not by the links, so a vap that was never appended also gives 1. Null
// gives 0.
int ieee80211_vap_in_list(wlan_if_t vap)
{
    return vap && !(ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_DELETED);
}

// Appends at the tail without a walk: tqh_last is the address of the last vap's next pointer, or
// of the list head when the list is empty. The caller holds the lock that guards the list.
void ieee80211_vap_list_append_locked(wlan_dev_t ic, wlan_if_t vap)
{
    vap->iv_list.tqe_next = nullptr;
    vap->iv_list.tqe_prev = ic->ic_vaps.tqh_last;
    *ic->ic_vaps.tqh_last = vap;
    ic->ic_vaps.tqh_last = &vap->iv_list.tqe_next;
}

// The vap must be on the list, because tqe_prev is written through without a test and is null
// after an earlier removal. The caller holds the list's lock.
void ieee80211_vap_list_remove_locked(wlan_dev_t ic, wlan_if_t vap)
{
    // Either the following vap or the list's tail takes over the back pointer. Without the tail
    // update the next append would write into the removed vap.
    if (vap->iv_list.tqe_next)
        vap->iv_list.tqe_next->iv_list.tqe_prev = vap->iv_list.tqe_prev;
    else
        ic->ic_vaps.tqh_last = vap->iv_list.tqe_prev;
    *vap->iv_list.tqe_prev = vap->iv_list.tqe_next;
    vap->iv_list.tqe_next = nullptr;
    vap->iv_list.tqe_prev = nullptr;
}

// Sets the same flag that ieee80211_vap_init_fields gives to station vaps, without looking at the
// vap's opmode.
void ieee80211_vap_set_sta_flag(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_SWBMISS);
}

void ieee80211_vap_set_flagext2_bit1(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_BIT1);
}

void ieee80211_vap_wme_on(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_WME);
}

void ieee80211_vap_wme_off(wlan_if_t vap)
{
    if (vap)
        ieee80211_vap_flags_ext2_clear(vap, IEEE80211_FEXT2_WME);
}

// Gives 1 when at least one of the bits is present, not when all are: caps 0x2 with bits 0x6 gives
// 1. To require several, ask for each one separately.
int ieee80211_ic_has_cap(wlan_dev_t ic, uint32_t bits)
{
    return (ic->ic_caps & bits) != 0;
}

// A configured rate wins over the band's default, and without a real channel the rate is 0. The
// result is stored and not tracked, so call this again after iv_bsschan or iv_fixed_tx_rate_cfg
// changes.
void ieee80211_vap_update_fixed_tx_rate(wlan_if_t vap)
{
    struct ieee80211_chan* c = vap->iv_bsschan;

    if (vap->iv_fixed_tx_rate_cfg)
        vap->iv_fixed_tx_rate = vap->iv_fixed_tx_rate_cfg;
    else if (ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ))
        vap->iv_fixed_tx_rate = 11000;
    else if (ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_5GHZ))
        vap->iv_fixed_tx_rate = 6000;
    else
        vap->iv_fixed_tx_rate = 0;
}

void* ieee80211_vap_get_resmgr_priv(wlan_if_t vap)
{
    return vap ? vap->iv_resmgr_priv : nullptr;
}

// Unlike the getter this does not accept a null vap. The old pointer is overwritten without being
// freed.
void ieee80211_vap_set_resmgr_priv(wlan_if_t vap, void* priv)
{
    vap->iv_resmgr_priv = priv;
}

int ieee80211_vap_is_ready(wlan_if_t vap)
{
    return vap && (ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_READY) != 0;
}

// Not the plain opposite of ieee80211_vap_in_list: for a null vap both return 0.
int ieee80211_vap_is_deleted(wlan_if_t vap)
{
    return vap && (ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_DELETED) != 0;
}

// Reads the flag at this moment without taking iv_lock here, so the answer may be out of date by
// the time the caller uses it.
int ieee80211_vap_started(wlan_if_t vap)
{
    return vap && (ieee80211_vap_state_flags_get(vap) & IEEE80211_VAP_STARTED) != 0;
}
