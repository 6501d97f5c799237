// The wlan_ interface of vaps: creation and deletion (the adapter's slots do
// the device-layer work), the reset sequence, and the vap accessors.
#include "umac/vap/ieee80211_vap_create.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_modules.h"

// Brings vaps up and down on a radio, puts them back to defaults and answers queries about them.
// Device work goes through function pointers of the ic; the code here keeps the order around it. A
// new vap enters the radio's list under ic_lock as the last step of creation, and deletion takes
// it off that list before stopping its BSS. A reset is split into start, reset and end, each
// reading the flags it needs from a request. Functions that take the BSS node through
// ieee80211_vap_get_bss_node_ref release it before they return.
#define IEEE80211_IC_MSG_OFFLOAD 13
#define IEEE80211_IC_MSG_VAP 30
#define IEEE80211_RSSI_REPORT_LEN 8

/* ---- creation and deletion ---------------------------------------------------------- */

wlan_if_t wlan_vap_create(wlan_dev_t ic, int opmode, int p2p_kind, uint32_t flags, const uint8_t* mac)
{
    IEEE80211_IC_DPRINTF(ic, IEEE80211_IC_MSG_VAP, "%s : enter. devhandle=%p, opmode=%s, flags=0x%x\n", __func__,
                         (void*)ic, ieee80211_opmode_to_name((uint32_t)opmode), (unsigned)flags);
    struct ieee80211_vap* vap = ic->ic_vap_create(ic, opmode, p2p_kind, flags, mac);
    if (!vap) {
        kel_assert_noop("%s: failed to create a vap object\n", __func__);
        return nullptr;
    }
    // Pause registration and the resource-manager attach both come before the list append, so code
    // that finds the vap through the radio's list meets one that has been through both.
    ieee80211_vap_pause_register(ic, vap);
    if (ieee80211_resmgr_vattach(ic->ic_resmgr, vap) != 0) {
        /* Without its record in the resource manager the vap could never
           start. Nothing has seen it yet: it goes at once, where a deletion
           would end from a work item nobody waits for. */
        kel_assert_noop("%s: the resource manager could not take the vap\n", __func__);
        ieee80211_vap_set_deleted(vap);
        ieee80211_node_vap_detach_unseen(vap);
        ic->ic_vap_delete(vap);
        return nullptr;
    }

    // The mark is cleared before the append, so a walk of the list cannot meet the new vap still
    // marked as deleted.
    ieee80211_vap_clear_deleted(vap);
    kdl_os_spin_lock(&ic->ic_lock);
    ieee80211_vap_list_append_locked(ic, vap);
    os_spin_unlock(&ic->ic_lock);
    IEEE80211_IC_DPRINTF(ic, IEEE80211_IC_MSG_VAP, "%s : exit. devhandle=%p, opmode=%s, flags=0x%x.\n", __func__,
                         (void*)ic, ieee80211_opmode_to_name((uint32_t)opmode), (unsigned)flags);
    return vap;
}

int wlan_vap_delete(wlan_if_t vap)
{
    // A null vap, or one without a radio, gives the same 0 as a completed deletion, so the result
    // does not tell a caller whether anything was deleted.
    if (!vap || !vap->iv_ic)
        return 0;
    // Kept in a local because the vap's record may already be freed by the exit trace, which uses
    // this pointer and prints only the vap's address.
    struct ieee80211_radio* ic = vap->iv_ic;

    IEEE80211_IC_DPRINTF(ic, IEEE80211_IC_MSG_VAP, "%s : enter. vaphandle=%p\n", __func__, (void*)vap);
    ieee80211_vap_pause_detach(ic, vap);

    kdl_os_spin_lock(&ic->ic_lock);
    // The membership test and the removal share one hold of ic_lock. If two deletions of a vap
    // overlap, only one finds it listed and goes on to stop and detach it; the other skips both
    // blocks.
    bool listed = ieee80211_vap_in_list(vap) != 0;
    if (listed) {
        ieee80211_vap_list_remove_locked(ic, vap);
        // An empty list after the removal means this was the radio's last vap, so the radio's
        // operation mode falls back to station.
        if (ic->ic_vaps.tqh_first == nullptr)
            ic->ic_opmode = IEEE80211_M_STA;
        ieee80211_vap_set_deleted(vap);
    }
    os_spin_unlock(&ic->ic_lock);

    /* The record is freed once the vap state machine has ended. */
    if (listed) {
        // These steps run after ic_lock is dropped and in this order: the BSS is stopped, then its
        // node removed, then the vap's node state detached. The detach must stay last, as the vap
        // may not outlive it.
        wlan_mlme_stop_bss(vap, IEEE80211_STOP_BSS_DELETE);
        ieee80211_node_remove_bss(vap);
        ieee80211_node_vap_detach(vap);
    }
    IEEE80211_IC_DPRINTF(ic, IEEE80211_IC_MSG_VAP, "%s : exit. vaphandle=%p\n", __func__, (void*)vap);
    return 0;
}

int wlan_vap_alloc_macaddr(wlan_dev_t ic, uint8_t* mac)
{
    return ic->ic_vap_alloc_macaddr(ic, mac);
}

int wlan_vap_free_macaddr(wlan_dev_t ic, const uint8_t* mac)
{
    return ic->ic_vap_free_macaddr(ic, mac);
}

/* ---- reset ------------------------------------------------------------------------------ */

static int no_flush(const struct ieee80211_reset_request* req)
{
    return (req->rr_flags & IEEE80211_RESET_NO_FLUSH) ? 1 : 0;
}

// Clears the vap's own counters on each call. With all set, the radio's per-mode statistics and
// the device's counters go too, which also affects the other vaps of that radio.
static void stats_clear(wlan_if_t vap, bool all)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    memset(vap->iv_stats, 0, sizeof(vap->iv_stats));
    if (!all)
        return;
    memset(ic->ic_mode_stats, 0, sizeof(ic->ic_mode_stats));
    ic->ic_clear_stats(ic);
}

// Returns one vap to its unconfigured state. Both callers stop the BSS first; the cancel then
// comes ahead of the steps that reset the BSS, the AP list configuration and the security
// settings.
static void vap_reset(wlan_if_t vap, const struct ieee80211_reset_request* req)
{
    wlan_mlme_cancel(vap);
    ieee80211_reset_bss(vap);
    ieee80211_aplist_config_init(vap->iv_aplist_config);
    ieee80211_security_reset(vap);
    stats_clear(vap, (req->rr_flags & IEEE80211_RESET_CLEAR_STATS) != 0);
    vap->iv_des_mode = IEEE80211_MODE_AUTO;
    // A mask with one bit per mode number, kept in step with iv_des_mode: only the bit of the
    // automatic mode remains set.
    vap->iv_des_modes = 1u << IEEE80211_MODE_AUTO;
    vap->iv_des_nssid = 0;
    memset(vap->iv_des_ssid, 0, sizeof(vap->iv_des_ssid));
}

int wlan_reset_start(wlan_if_t vap, const struct ieee80211_reset_request* req)
{
    // The vap serves only to find its radio: the start step acts on the radio as a whole.
    struct ieee80211_radio* ic = vap->iv_ic;
    return ic->ic_reset_start(ic, no_flush(req));
}

// Carries the request through the untyped argument of wlan_for_each_vap. It lives on the stack of
// wlan_reset, so a visitor must not keep the pointer.
struct reset_each_ctx {
    const struct ieee80211_reset_request* req;
};

static void reset_each(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct reset_each_ctx* ctx = (struct reset_each_ctx*)arg;
    wlan_mlme_stop_bss(vap, IEEE80211_STOP_BSS_RESET);
    vap_reset(vap, ctx->req);
}

// The address change comes first, then the vap resets the type asks for, and the radio's own reset
// last. That last step runs for every type and gives the return value.
int wlan_reset(wlan_if_t vap, const struct ieee80211_reset_request* req)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};

    // A null, all-zero or unchanged address is ignored, so the device is told only of a real
    // change.
    if ((req->rr_flags & IEEE80211_RESET_MACADDR) && req->rr_macaddr && !ieee80211_addr_eq(req->rr_macaddr, zero) &&
        !ieee80211_addr_eq(req->rr_macaddr, ic->ic_myaddr)) {
        ieee80211_addr_copy(ic->ic_myaddr, req->rr_macaddr);
        ic->ic_set_macaddr(ic, ic->ic_myaddr);
        ieee80211_addr_copy(vap->iv_myaddr, ic->ic_myaddr);
    }
    // IEEE80211_RESET_TYPE_RADIO matches neither branch, so no vap is stopped and only the radio's
    // reset below runs.
    if (req->rr_type == IEEE80211_RESET_TYPE_VAP) {
        wlan_mlme_stop_bss(vap, IEEE80211_STOP_BSS_RESET);
        vap_reset(vap, req);
    } else if (req->rr_type == IEEE80211_RESET_TYPE_ALL) {
        struct reset_each_ctx ctx = {req};
        wlan_for_each_vap(ic, reset_each, &ctx);
    }
    return ic->ic_reset(ic);
}

int wlan_reset_end(wlan_if_t vap, const struct ieee80211_reset_request* req)
{
    struct ieee80211_radio* ic = vap->iv_ic;

    // The device's end step runs for each request, and its result is what every path returns. The
    // steps after it apply only to a full reset and do not alter that result.
    int result = ic->ic_reset_end(ic, no_flush(req));
    if (!(req->rr_flags & IEEE80211_RESET_FULL))
        return result;
    if (req->rr_type != IEEE80211_RESET_TYPE_VAP)
        kel_assert_noop("invalid reset request\n");
    if ((req->rr_flags & IEEE80211_RESET_MACADDR) && ieee80211_get_country_ie_mode(ic))
        ieee80211_country_reset(ic);
    /* A mode outside the table selects nothing. */
    if (!(req->rr_flags & IEEE80211_RESET_APPLY_MODE) || req->rr_mode >= IEEE80211_MODE_MAX)
        return result;
    vap->iv_des_mode = req->rr_mode;
    // The mode is set before the channel because the channel comes from the vap's table of desired
    // channels, indexed by that mode.
    ieee80211_ic_set_current_mode(ic, vap->iv_des_mode, ic->ic_opmode);
    struct ieee80211_chan* c = vap->iv_des_chan[vap->iv_des_mode];
    if (ieee80211_chan_is_real(c))
        ieee80211_ic_set_current_channel(ic, c);
    // Taken from the radio rather than from c: when the mode has no real desired channel, the
    // radio was not moved and the vap must record the channel it is still on.
    vap->iv_bsschan = ic->ic_curchan;
    return result;
}

/* ---- accessors ----------------------------------------------------------------------------- */

uint32_t wlan_vap_get_create_flags(wlan_if_t vap) { return vap->iv_create_flags; }
int wlan_vap_ready_cb(wlan_if_t vap) { return ieee80211_vap_is_ready(vap); }
uint8_t* wlan_vap_get_macaddr(wlan_if_t vap) { return vap->iv_myaddr; }
// Hands out the pointer without taking a reference, so the caller must not release it with
// ieee80211_node_unref.
struct ieee80211_node* wlan_vap_get_bss_node(wlan_if_t vap) { return vap->iv_bss; }
uint8_t* wlan_vap_get_hwaddr(wlan_if_t vap) { return vap->iv_my_hwaddr; }

int32_t wlan_vap_get_bssid(wlan_if_t vap, uint8_t* bssid)
{
    // The reference holds the node during the copy, and iv_lock keeps the address from changing
    // halfway under code that takes the same lock. Without a BSS node, bssid is left unwritten.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return KEL_STATUS_INVALID_PARAMETER;
    kdl_os_spin_lock(&vap->iv_lock);
    ieee80211_addr_copy(bssid, bss->ni_bssid);
    os_spin_unlock(&vap->iv_lock);
    ieee80211_node_unref(bss);
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_vap_get_tx_pending(wlan_if_t vap) { return ieee80211_atomic_read(&vap->iv_tx_pending); }
void wlan_vap_inc_tx_pending(wlan_if_t vap) { ieee80211_atomic_add(&vap->iv_tx_pending, 1); }
// The count is not clamped at zero, so each decrement must match one earlier increment.
void wlan_vap_dec_tx_pending(wlan_if_t vap) { ieee80211_atomic_add(&vap->iv_tx_pending, -1); }
uint64_t wlan_vap_get_last_bss_rx_time(wlan_if_t vap) { return vap->iv_last_bss_rx; }
uint64_t wlan_vap_get_last_tx_time(wlan_if_t vap) { return vap->iv_last_tx; }
uint64_t wlan_vap_get_last_traffic_time(wlan_if_t vap) { return vap->iv_last_traffic; }
struct ieee80211_scan_table* wlan_vap_get_scan_table(wlan_if_t vap) { return vap->iv_scan_table; }
struct ieee80211_aplist_config* wlan_vap_get_aplist_config(wlan_if_t vap) { return vap->iv_aplist_config; }
struct ieee80211_candidate_aplist* wlan_vap_get_candidate_aplist(wlan_if_t vap) { return vap->iv_candidate_aplist; }

uint16_t wlan_vap_get_bss_intval(wlan_if_t vap)
{
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    // An interval of 0 means that the vap has no BSS node, or that the node itself holds 0. The
    // release below is called in either case.
    uint16_t intval = bss ? bss->ni_intval : 0;
    ieee80211_node_unref(bss);
    return intval;
}

// Returns 0 even when there is no BSS node and the interval was dropped; read it back to know
// whether it took.
int wlan_vap_set_bss_intval(wlan_if_t vap, uint16_t intval)
{
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (bss)
        bss->ni_intval = intval;
    ieee80211_node_unref(bss);
    return 0;
}

uint32_t wlan_vap_get_hwmfp_config(wlan_if_t vap) { return vap->iv_ic->ic_hwmfp_config; }
uint8_t wlan_vap_get_ft_active(wlan_if_t vap) { return vap->iv_ic->ic_ft_active; }
// This and the setters for ft_auth and ts_admitted write to the radio, so a value set through one
// vap is seen through all vaps of that radio.
void wlan_vap_set_ft_active(wlan_if_t vap, uint8_t value) { vap->iv_ic->ic_ft_active = value; }
uint8_t wlan_vap_get_ft_auth(wlan_if_t vap) { return vap->iv_ic->ic_ft_auth; }
void wlan_vap_set_ft_auth(wlan_if_t vap, uint8_t value) { vap->iv_ic->ic_ft_auth = value; }
uint8_t wlan_vap_get_ts_admitted(wlan_if_t vap) { return vap->iv_ic->ic_ts_admitted; }
void wlan_vap_set_ts_admitted(wlan_if_t vap, uint8_t value) { vap->iv_ic->ic_ts_admitted = value; }
// Set by the owner after the creation, when deferred work the creation
// queued may already run: published with a release, read with an acquire.
void wlan_vap_set_os_port(wlan_if_t vap, void* port) { __atomic_store_n(&vap->iv_ifp, port, __ATOMIC_RELEASE); }

int wlan_vap_set_os_ctx(wlan_if_t vap, void* ctx)
{
    vap->iv_os_ctx = ctx;
    return 0;
}

int wlan_vap_set_os_handles(wlan_if_t vap, void* handle, void* handle2)
{
    vap->iv_os_handle = handle;
    vap->iv_os_handle2 = handle2;
    return 0;
}

int32_t wlan_vap_get_bss_node_info(wlan_if_t vap, int8_t* out, uint32_t length)
{
    // wlan_node_get_rssi is not told the length, so this check is what protects the buffer: a
    // length of 7 is refused before anything is written.
    if (length < IEEE80211_RSSI_REPORT_LEN)
        return IEEE80211_E_INVAL;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return IEEE80211_E_FAIL;
    int status = wlan_node_get_rssi(bss, out, 0);
    ieee80211_node_unref(bss);
    return status;
}

int32_t wlan_vap_send_probe_request(wlan_if_t vap, const uint8_t* da, const uint8_t* bssid, const uint8_t* ssid,
                                    uint32_t ssid_len, const uint8_t* ie, uint32_t ie_len)
{
    // The frame is sent through the BSS node with the vap's own address as source, so a vap
    // without that node cannot probe and gets IEEE80211_E_FAIL.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return IEEE80211_E_FAIL;
    int status = ieee80211_send_probe_request(bss, vap->iv_myaddr, da, bssid, ssid, ssid_len, ie, ie_len);
    ieee80211_node_unref(bss);
    return status;
}

int wlan_vap_has_station(wlan_if_t vap)
{
    if (!vap->iv_aid_bitmap)
        return 0;
    int found = 0;
    kdl_os_spin_lock(&vap->iv_aid_lock);
    // Tries AIDs 1 to iv_max_aid - 1 and stops at the first one in use; AID 0 is skipped. The
    // bitmap has 32 AIDs to a word: AID 37 is word 1, bit 5.
    for (uint32_t aid = 1; aid < vap->iv_max_aid && !found; aid++)
        found = (vap->iv_aid_bitmap[aid >> 5] & (1u << (aid & 0x1F))) != 0;
    os_spin_unlock(&vap->iv_aid_lock);
    return found;
}

uint32_t ieee80211_vap_get_auth_algorithm(wlan_if_t vap)
{
    const struct ieee80211_security_settings* rsn = &vap->iv_rsn.rsn;
    uint32_t set = rsn->rsn_authmodeset;
    // The lowest bit set picks the mode, so a set of 0x6 gives mode 1. The empty set is handled
    // apart because __builtin_ctz is undefined for 0.
    uint32_t mode = set ? (uint32_t)__builtin_ctz(set) : IEEE80211_AUTH_OPEN;
    uint16_t akm = rsn->rsn_akmset;
    bool psk = (akm & (0x2 | 0x20)) != 0;
    bool ft = vap->iv_ic->ic_config.rp_ft != 0;

    switch (mode) {
    case IEEE80211_AUTH_OPEN:
    case IEEE80211_AUTH_OPEN_VARIANT:
        return DOT11_AUTH_ALGO_80211_OPEN;
    case IEEE80211_AUTH_SHARED:
        return DOT11_AUTH_ALGO_80211_SHARED_KEY;
    case IEEE80211_AUTH_WPA:
        return psk ? DOT11_AUTH_ALGO_WPA_PSK : DOT11_AUTH_ALGO_WPA;
    case IEEE80211_AUTH_RSNA:
        // The order decides when several bits are set. An akm of 0xA reports RSNA_PSK whatever ft
        // says; 0xC with ft on gives 0x80000008, as 0x8 is tested before 0x4; with ft off it ends
        // as plain RSNA.
        if (psk)
            return DOT11_AUTH_ALGO_RSNA_PSK;
        if (ft && (akm & 0x8))
            return DOT11_AUTH_ALGO_IHV_START | 8;
        if (ft && (akm & 0x4))
            return DOT11_AUTH_ALGO_IHV_START | 7;
        return DOT11_AUTH_ALGO_RSNA;
    case IEEE80211_AUTH_VENDOR:
        return DOT11_AUTH_ALGO_IHV_START | 1;
    default:
        return DOT11_AUTH_ALGO_80211_OPEN;
    }
}

int wlan_vap_is_ihv_auth(wlan_if_t vap)
{
    uint32_t algo = ieee80211_vap_get_auth_algorithm(vap);
    // The vendor mode also yields a value from the IHV range, ending in 1, but it does not count
    // here: only the two values that need rp_ft do.
    return algo == (DOT11_AUTH_ALGO_IHV_START | 7) || algo == (DOT11_AUTH_ALGO_IHV_START | 8);
}

struct ieee80211_vap_stats* ieee80211_vap_stats(wlan_if_t vap, int which)
{
    return &vap->iv_stats[which ? IEEE80211_STATS_MCAST : IEEE80211_STATS_UCAST];
}

struct ieee80211_mode_stats* ieee80211_ic_get_mode_stats(wlan_dev_t ic, uint32_t mode)
{
    if (mode == 0 || mode >= IEEE80211_MODE_MAX)
        kel_assert_noop("Invalid PHY mode\n");
    // Mode 0 is reported above but still gets its record; a mode past the table must leave here,
    // before it is used as an index.
    if (mode >= IEEE80211_MODE_MAX)
        return nullptr;
    if (ic->ic_update_mode_stats)
        ic->ic_update_mode_stats(ic, mode);
    // Points into the radio's live table, not to a copy, so a later refresh or a reset that clears
    // statistics changes what the caller sees.
    return &ic->ic_mode_stats[mode];
}

/* ---- wake-on-wireless ------------------------------------------------------------------- */

static uint32_t wow_cipher_class(uint32_t cipher)
{
    switch (cipher) {
    case IEEE80211_CIPHER_AES_CCM: return 1;
    case IEEE80211_CIPHER_TKIP: return 2;
    case IEEE80211_CIPHER_WEP: return 3;
    default: return 0;
    }
}

static uint32_t key_cipher(const struct ieee80211_crypto_key* key)
{
    // A key with no cipher attached reads as IEEE80211_CIPHER_NONE, which spares callers a test of
    // wk_cipher.
    return key->wk_cipher ? key->wk_cipher->ic_cipher : IEEE80211_CIPHER_NONE;
}

int wlan_vap_set_wow_bss_info(wlan_if_t vap)
{
    struct ieee80211_wow_bss_info info;
    // The callback below runs even without a BSS node. It then receives the vap's address and
    // zeros in the remaining fields.
    memset(&info, 0, sizeof(info));
    ieee80211_addr_copy(info.wb_myaddr, vap->iv_myaddr);

    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (bss) {
        bool qos = (bss->ni_flags & IEEE80211_NODE_QOS) != 0;
        if (qos)
            info.wb_flags |= IEEE80211_WOW_QOS;
        ieee80211_addr_copy(info.wb_bssid, bss->ni_bssid);
        // Index 0 holds the sequence for a QoS BSS and index 16 the one for a BSS without QoS;
        // wlan_update_protocol_offload makes the same choice.
        info.wb_rxseq = bss->ni_rxseqs[qos ? 0 : 16];
        const struct ieee80211_crypto_key* key = nullptr;
        // The node's unicast key comes first. Failing that, the default transmit key is used if
        // its index lies within the table; otherwise the key fields stay zero.
        if (key_cipher(&bss->ni_ucastkey) != IEEE80211_CIPHER_NONE)
            key = &bss->ni_ucastkey;
        else if (vap->iv_def_txkey < IEEE80211_NWEP_KEYS)
            key = &vap->iv_nw_keys[vap->iv_def_txkey];
        if (key) {
            info.wb_keyix = key->wk_keyix;
            info.wb_key_cipher = wow_cipher_class(key_cipher(key));
            info.wb_key_tsc = key->wk_keytsc;
        }
        info.wb_bss_cipher = wow_cipher_class(wlan_get_bss_cipher(vap));
        if (ieee80211_node_pmf_enabled(vap, bss)) {
            const struct ieee80211_crypto_key* igtk = &vap->iv_igtk;
            info.wb_flags |= IEEE80211_WOW_PMF;
            info.wb_igtk_keyix = igtk->wk_keyix;
            memcpy(info.wb_igtk, igtk->wk_key, sizeof(info.wb_igtk));
            for (int i = 0; i < 6; i++)
                info.wb_igtk_ipn[i] = (uint8_t)(igtk->wk_keyrsc[0] >> (8 * i));
        }
    }
    ieee80211_node_unref(bss);
    // The record is on the stack and wiped right after this call, so the callback must copy what
    // it needs before it returns.
    if (vap->iv_wow_get_gtk_info)
        vap->iv_wow_get_gtk_info(vap, &info);
    memset(&info, 0, sizeof(info));   /* it held key material */
    return 0;
}

int wlan_update_protocol_offload(wlan_if_t vap)
{
    struct ieee80211_crypto_key* igtk = &vap->iv_igtk;
    IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_IC_MSG_OFFLOAD, "%s : enter. vaphandle=%p, igtk keyix =%d\n",
                         __func__, (void*)vap, (int)igtk->wk_keyix);
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss || !vap->iv_wow_get_info) {
        ieee80211_node_unref(bss);
        return 0;
    }
    // In these calls the number selects the item and the pointer is the live field of the node or
    // the IGTK, not a copy.
    vap->iv_wow_get_info(vap, 1, &bss->ni_key_replay);
    uint16_t slot = (bss->ni_flags & IEEE80211_NODE_QOS) ? 0 : 16;
    vap->iv_wow_get_info(vap, 2, &bss->ni_rxseqs[slot]);
    if (vap->iv_node_set_tid_pair)
        vap->iv_node_set_tid_pair(vap, bss, bss->ni_rxseqs[slot], slot);
    // The whole IGTK is passed before the test below, so the test sees the state this call leaves.
    // Items 3 and 4 follow only for a valid key whose index is neither 0 nor IEEE80211_KEYIX_NONE.
    vap->iv_wow_get_info(vap, 5, igtk);
    if (igtk->wk_valid && igtk->wk_keyix != 0 && igtk->wk_keyix != IEEE80211_KEYIX_NONE) {
        vap->iv_wow_get_info(vap, 3, &igtk->wk_keyrsc[0]);
        vap->iv_wow_get_info(vap, 4, igtk->wk_key);
        // The key schedule is derived from wk_key, so it is built after item 4 has been given that
        // buffer. The length goes from bytes to bits: 16 becomes 128.
        aes_set_key(igtk->wk_private, igtk->wk_key, (uint32_t)igtk->wk_keylen * 8);
    }
    ieee80211_node_unref(bss);
    return 0;
}
uint32_t wlan_vap_get_opmode(wlan_if_t vap) { return vap->iv_opmode; }

/* The radio's settings a new vap takes, from the registry group copied at
   radio attach ("wmmacEnable", "rrmEnable") and the power-save settings read
   from it ("psntfdelay"). */
int wlan_get_admission_control(wlan_dev_t ic) { return ic->ic_config.rp_wmm_ac; }
// A null vap or one without a radio reads as 0, the same as the switch being off.
int wlan_vap_get_admission_flag(wlan_if_t vap) { return vap && vap->iv_ic ? wlan_get_admission_control(vap->iv_ic) : 0; }
void wlan_vap_set_ext_flag_0x40(wlan_if_t vap) { vap->iv_flags_ext |= IEEE80211_FEXT_SOFTAP; }
int wlan_get_rrm_enabled(wlan_dev_t ic) { return ic->ic_config.rp_rrm; }
uint16_t wlan_get_powersave_timeout_setting(wlan_dev_t ic) { return ic->ic_ps_notif_delay_ms; }
