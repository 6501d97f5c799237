// The vap's BSS node: creation and replacement, nodes filled from scan
// entries with their security parameters, and IBSS joining and merging.
//
// The BSS-node pointer changes only under st_lock exclusive; readers take it
// shared. A replaced BSS node is released after the lock.
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_entry.h"

#define BSS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_NODE, __VA_ARGS__)

#define IEEE80211_CAPINFO_IBSS 0x0002
#define IEEE80211_CAPINFO_PRIVACY 0x0010
#define IEEE80211_INTVAL_MIN 10
#define IEEE80211_INTVAL_MAX 10000
#define IEEE80211_SSID_MAX 32
#define IEEE80211_ELEMID_VENDOR 221
#define IEEE80211_WME_QOSINFO_UAPSD 0x80
#define IEEE80211_HTCAP_RXSTBC 0x0300
#define IEEE80211_NODE_SAVEQ_DATA 0
#define IEEE80211_JOIN_SAVEQ_MAX 300
/* Bytes of an HT Capabilities body up to the second byte of its MCS set. */
#define IEEE80211_HTCAP_MCS01_LEN (IEEE80211_HTCAP_MCS_OFFSET + 2)

// TRUE asks NDIS for write access, which shuts out shared readers as well as other writers. The
// lock runs its holder at DISPATCH_LEVEL, so nothing between this and st_unlock may wait or touch
// pageable memory. The LOCK_STATE filled here must be the one handed to st_unlock, which is why
// callers keep it on their own stack.
static inline void st_lock_excl(struct ieee80211_station_table* nt, LOCK_STATE* ls)
{
    NdisAcquireReadWriteLock(&nt->st_lock, TRUE, ls);
}

static inline void st_unlock(struct ieee80211_station_table* nt, LOCK_STATE* ls)
{
    NdisReleaseReadWriteLock(&nt->st_lock, ls);
}

// Decides which operating modes get an association-id bitmap at attach. In other modes
// iv_aid_bitmap is not allocated, so code that uses the bitmap has to allow for a null pointer.
static bool vap_has_aid_bitmap(const struct ieee80211_vap* vap)
{
    return vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP ||
           vap->iv_opmode == IEEE80211_M_IBSS;
}

/* Length of an HT element body the scan entry points at: the length byte
   in front of a standard element's body, or the vendor element's length
   less its OUI and type. */
static uint32_t ht_body_len(const uint8_t* body)
{
    // A vendor element is laid out as id, length, three OUI bytes, type, body, so seen from the
    // body the id sits at -6 and the length at -5. A vendor length of 30 gives a 26-byte body. A
    // length below 4 cannot even cover OUI and type and yields 0, since the unsigned subtraction
    // would otherwise wrap to a huge value.
    if (body[-2] == 0x4C && body[-3] == 0x90 && body[-4] == 0x00 && body[-6] == IEEE80211_ELEMID_VENDOR)
        return body[-5] >= 4 ? body[-5] - 4u : 0;
    return body[-1];
}

// The length is not checked here: callers must bound it before the call. The whole buffer is
// cleared first, so no bytes of a longer earlier SSID stay behind a shorter one, and a length of 0
// leaves ssid unread, so it may then be null.
static void copy_ssid(struct ieee80211_node* ni, const uint8_t* ssid, uint32_t len)
{
    memset(ni->ni_essid, 0, sizeof(ni->ni_essid));
    if (len)
        memcpy(ni->ni_essid, ssid, len);
    ni->ni_esslen = (uint8_t)len;
}

/* ---- association-id bitmap ------------------------------------------------------ */

int32_t ieee80211_node_latevattach(wlan_if_t vap)
{
    if (vap_has_aid_bitmap(vap)) {
        if (vap->iv_max_aid == 0)
            kel_assert_noop("0 max aid");
        // One bit per association id, rounded up to whole 32-bit words: 32 ids give 63 >> 5 = 1
        // word, 33 ids give 64 >> 5 = 2. The cast widens the sum to 32 bits.
        uint32_t words = ((uint32_t)vap->iv_max_aid + 31) >> 5;
        if (words) {
            vap->iv_aid_bitmap = (uint32_t*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), words * sizeof(uint32_t),
                                                      kdl_os_mem_zero_cb);
            if (!vap->iv_aid_bitmap) {
                BSS_DPRINTF(vap, "%s: no memory for AID bitmap!\n", __func__);
                // Keeps the limit in step with the bitmap: with no bitmap there must be no ids to
                // hand out. The BSS node is not created on this path.
                vap->iv_max_aid = 0;
                return KEL_STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    return ieee80211_reset_bss(vap);
}

void ieee80211_node_latevdetach(wlan_if_t vap)
{
    if (!ieee80211_vap_is_deleted(vap))
        kel_assert_noop("vap is not deleted by user");
    if (vap->iv_node_count)
        kel_assert_noop("vap still has nodes");
    if (vap->iv_aid_bitmap) {
        // Clearing the pointer after the free and the limit below makes a second call harmless for
        // the bitmap, because the null test then skips the free.
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), vap->iv_aid_bitmap);
        vap->iv_aid_bitmap = nullptr;
    }
    vap->iv_max_aid = 0;
}

void ieee80211_node_vap_detach(wlan_if_t vap)
{
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    LOCK_STATE ls;

    ieee80211_node_table_reset(nt, vap);
    st_lock_excl(nt, &ls);
    // The pointer is taken and cleared in one exclusive section, so a reader under the shared lock
    // finds either the old BSS node or null. The vap's reference moves to the local variable and
    // is dropped once the lock is released.
    struct ieee80211_node* bss = vap->iv_bss;
    vap->iv_bss = nullptr;
    st_unlock(nt, &ls);
    ieee80211_node_unref(bss);
}

void ieee80211_node_vap_detach_unseen(wlan_if_t vap)
{
    /* A node without a BSS node is released on the spot. */
    if (vap->iv_bss)
        vap->iv_bss->ni_bss_node = nullptr;
    ieee80211_node_vap_detach(vap);
}

/* ---- BSS node --------------------------------------------------------------------- */

/* Installs ni (with the caller's reference) as the vap's BSS node and makes
   it its own BSS node; st_lock exclusive held. Returns the references the
   caller drops after the lock: the previous BSS node and ni's hold on it. */
static void bss_take_locked(struct ieee80211_vap* vap, struct ieee80211_node* ni, struct ieee80211_node** old,
                            struct ieee80211_node** held)
{
    *old = vap->iv_bss;
    *held = ni->ni_bss_node != ni ? ni->ni_bss_node : nullptr;
    // If ni is already the BSS node, old is ni as well: the caller's reference takes the place of
    // the vap's earlier one, and dropping old afterwards keeps the count balanced.
    vap->iv_bss = ni;
    // A node's link to itself carries no reference, or the node could never reach a count of zero.
    // That is why held is null when the link already points to ni, and why no reference is added
    // here.
    ni->ni_bss_node = ni;
}

// Carries over what should survive a change of BSS node. The beacon interval is left out on
// purpose of the callers: ieee80211_reset_bss copies the old one itself, while
// ieee80211_node_create_own_bss uses the radio's.
static void node_copy_bss_state(struct ieee80211_node* to, const struct ieee80211_node* from)
{
    to->ni_maker_caps = from->ni_maker_caps;
    to->ni_txpower = from->ni_txpower;
    to->ni_last_seen = from->ni_last_seen;
    to->ni_rssi = from->ni_rssi;
}

int32_t ieee80211_reset_bss(wlan_if_t vap)
{
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    struct ieee80211_node *old, *held;
    LOCK_STATE ls;

    BSS_DPRINTF(vap, "%s: entry\n", __func__);
    ieee80211_node_table_reset(nt, vap);
    struct ieee80211_node* ni = ieee80211_alloc_node(nt, vap, vap->iv_myaddr);
    // iv_bss has not been written by this function yet, so a failed allocation installs nothing
    // and the caller only gets the status.
    if (!ni) {
        BSS_DPRINTF(vap, "Failed to create bss node\n");
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    st_lock_excl(nt, &ls);
    bss_take_locked(vap, ni, &old, &held);
    // Takes the table's reference back in the same exclusive section that installs the node, so no
    // other lock holder sees the new BSS node with only half of the change made. The reference is
    // dropped after the unlock.
    struct ieee80211_node* table_ref = ieee80211_node_reclaim(nt, ni);
    st_unlock(nt, &ls);
    ieee80211_node_unref(table_ref);   /* the vap's reference remains */

    // The old node is read before its reference is dropped below; in the opposite order it could
    // already be freed. On the first call for a vap there is no old node and the new one keeps its
    // initial values.
    if (old) {
        node_copy_bss_state(ni, old);
        ni->ni_intval = old->ni_intval;
    }
    ieee80211_node_unref(held);
    ieee80211_node_unref(old);
    BSS_DPRINTF(vap, "%s: exit\n", __func__);
    return KEL_STATUS_SUCCESS;
}

// Consumes the caller's reference, which becomes the vap's. A caller that still needs the node or
// its fields afterwards must hold another reference or copy them beforehand. The swap itself
// cannot fail, so the status is success in every case.
int32_t ieee80211_vap_set_bss_node(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    struct ieee80211_node *old, *held;
    LOCK_STATE ls;

    st_lock_excl(nt, &ls);
    bss_take_locked(vap, ni, &old, &held);
    st_unlock(nt, &ls);
    ieee80211_node_unref(held);
    ieee80211_node_unref(old);
    return KEL_STATUS_SUCCESS;
}

/* A node of the vap's own address with the BSSID and SSID of a BSS the vap
   creates; with the vap's privacy its capability and security settings. */
static struct ieee80211_node* own_bss_node(wlan_if_t vap, const uint8_t* bssid, const uint8_t* ssid, uint32_t len)
{
    struct ieee80211_node* ni = ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, vap->iv_myaddr);
    if (!ni)
        return nullptr;
    ieee80211_addr_copy(ni->ni_bssid, bssid);
    copy_ssid(ni, ssid, len);
    // The security settings are the vap's own configuration, since there is no scan entry to learn
    // them from. Without privacy both the capability bit and ni_rsn stay as the allocation left
    // them.
    if (vap->iv_flags & IEEE80211_F_PRIVACY) {
        ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
        ni->ni_rsn = vap->iv_rsn.rsn;
    }
    return ni;
}

int32_t ieee80211_node_create_own_bss(wlan_if_t vap, const uint8_t* ssid, uint32_t ssid_len)
{
    struct ieee80211_radio* ic = vap->iv_ic;

    if (ssid_len > IEEE80211_SSID_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    struct ieee80211_node* ni = own_bss_node(vap, vap->iv_myaddr, ssid, ssid_len);
    if (!ni)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    ni->ni_intval = ic->ic_intval;
    ni->ni_htcap = ic->ic_htcap;
    // A counted reference keeps the current BSS node alive while its fields are copied, even if
    // another thread replaces it meanwhile. The copy does not touch the interval or HT
    // capabilities set just above.
    struct ieee80211_node* cur = ieee80211_vap_get_bss_node_ref(vap);
    if (cur)
        node_copy_bss_state(ni, cur);
    ieee80211_node_unref(cur);
    return ieee80211_vap_set_bss_node(ni);
}

// Differs from ieee80211_node_create_own_bss in that the BSSID comes from the caller while the
// node address is still the vap's own. Interval, HT capabilities and the previous node's state are
// not filled in here.
int32_t ieee80211_node_create_peer(wlan_if_t vap, const uint8_t* bssid, const uint8_t* ssid, uint32_t ssid_len)
{
    if (ssid_len > IEEE80211_SSID_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    struct ieee80211_node* ni = own_bss_node(vap, bssid, ssid, ssid_len);
    if (!ni)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    return ieee80211_vap_set_bss_node(ni);
}

/* ---- nodes from scan entries --------------------------------------------------------- */

int32_t ieee80211_setup_node_rsn(struct ieee80211_node* ni, struct ieee80211_scan_entry* se)
{
    struct ieee80211_vap* vap = ni->ni_vap;

    // Reads the capability field of the node, not of the entry, so ni_capinfo must be set before
    // the call. An open BSS succeeds at once with ni_rsn untouched.
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY))
        return KEL_STATUS_SUCCESS;
    // The parsers work on a local copy that is written back only on success, so malformed elements
    // leave the node's earlier settings intact.
    struct ieee80211_security_settings rsn = ni->ni_rsn;
    const uint8_t* rsn_ie = ieee80211_scan_entry_rsn_ie(se);
    const uint8_t* wpa_ie = ieee80211_scan_entry_wpa_ie(se);
    const uint8_t* wapi_ie = ieee80211_scan_entry_wapi_ie(se);
    int status = 0;
    if (rsn_ie)
        status = ieee80211_parse_rsn_ie(vap, rsn_ie, &rsn);
    // WPA is the fallback when the RSN element is absent or does not parse. A WPA element that
    // parses replaces the RSN failure status; without a WPA element that failure stands.
    if ((!rsn_ie || status) && wpa_ie)
        status = ieee80211_parse_wpa_ie(vap, wpa_ie, &rsn);
    if (wapi_ie)
        status = ieee80211_parse_wapi_ie(vap, wapi_ie, &rsn);
    if (!rsn_ie && !wpa_ie && !wapi_ie) {
        /* Privacy without security elements: static WEP. */
        rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
        rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_WEP;
        rsn.rsn_keymgmtset = 0x80;
    }
    if (status) {
        BSS_DPRINTF(vap, "%s: invalid security settings for node %s\n", __func__,
                    ieee80211_mac_to_text(ni->ni_macaddr).text);
        return KEL_STATUS_INVALID_PARAMETER;
    }
    ni->ni_rsn = rsn;
    return KEL_STATUS_SUCCESS;
}

/* WEP, or TKIP without AES-CCM, in a unicast cipher set. */
static bool weptkip_only(uint32_t ucast)
{
    // The two ciphers are treated differently: TKIP together with AES-CCM gives false, because a
    // pairing with AES-CCM is possible, but WEP gives true whatever else is in the set.
    return (ucast & (1u << IEEE80211_CIPHER_WEP)) ||
           ((ucast & (1u << IEEE80211_CIPHER_TKIP)) && !(ucast & (1u << IEEE80211_CIPHER_AES_CCM)));
}

int32_t ieee80211_node_setup_from_entry(struct ieee80211_node* ni, struct ieee80211_scan_entry* se)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_radio* ic = ni->ni_ic;

    /* 1-2: where and what the BSS is. */
    ni->ni_last_seen = os_get_timestamp_ms();
    ni->ni_chan = ieee80211_scan_entry_channel(se);
    // The channel is checked before anything else is taken from the entry. Callers must treat the
    // node as only partly filled after a failure, as the timestamp and channel are already
    // written.
    if (!ieee80211_chan_is_real(ni->ni_chan))
        return KEL_STATUS_UNSUCCESSFUL;
    ieee80211_addr_copy(ni->ni_bssid, ieee80211_scan_entry_bssid(se));
    uint8_t ssid_len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &ssid_len);
    if (ssid_len > IEEE80211_ESSID_LEN + 1)
        return KEL_STATUS_UNSUCCESSFUL;
    copy_ssid(ni, ssid, ssid_len);
    // Has to come before the security step, which tests the privacy bit in this field to decide
    // whether to look at the security elements at all.
    ni->ni_capinfo = ieee80211_scan_entry_capinfo(se);
    ni->ni_erp = ieee80211_scan_entry_erp(se);
    const uint8_t* country = ieee80211_scan_entry_country_ie(se);
    // Byte 1 is the element's length and the body starts at byte 2. A body too short to fill
    // ni_country is not read; the field is cleared instead, so no country of an earlier BSS
    // survives.
    if (country && country[1] >= sizeof(ni->ni_country))
        memcpy(ni->ni_country, country + 2, sizeof(ni->ni_country));
    else
        memset(ni->ni_country, 0, sizeof(ni->ni_country));
    uint16_t intval = ieee80211_scan_entry_beacon_interval(se);
    // Clamps what the BSS announced to 10..10000, so 0 becomes 10 and 20000 becomes 10000. Code
    // that divides by the interval thus never meets a zero from here.
    if (intval < IEEE80211_INTVAL_MIN)
        intval = IEEE80211_INTVAL_MIN;
    if (intval > IEEE80211_INTVAL_MAX)
        intval = IEEE80211_INTVAL_MAX;
    ni->ni_intval = intval;
    ni->ni_lintval = ic->ic_lintval;

    /* 3: QoS and the maker's capabilities. */
    ni->ni_qos_flags = 0;
    // The steps below only OR bits into the flag words, so they must start from zero or bits of an
    // earlier set-up would remain.
    ni->ni_flags = 0;
    ni->ni_htcap = 0;
    ni->ni_maker_caps = 0;
    // The parameter element is preferred and the information element is the substitute. Either one
    // marks the node as QoS capable, even if parsing it fails; only the U-APSD bit depends on a
    // successful parse.
    const uint8_t* wme = ieee80211_scan_entry_wmeparam_ie(se);
    if (!wme)
        wme = ieee80211_scan_entry_wmeinfo_ie(se);
    if (wme) {
        ni->ni_qos_flags |= IEEE80211_NODE_QOS;
        uint8_t qosinfo = 0;
        if (ieee80211_parse_wme_info(vap, wme, &qosinfo) >= 0 && (qosinfo & IEEE80211_WME_QOSINFO_UAPSD))
            ni->ni_qos_flags |= 0x4;
    }
    const uint8_t* maker = ieee80211_scan_entry_kel_ie4(se);
    if (maker)
        ieee80211_parse_maker_caps_ie(ni, maker);

    /* 4: security; its status is the result, the set-up goes on. */
    int32_t status = ieee80211_setup_node_rsn(ni, se);

    /* 5: HT. */
    bool ht = true;
    bool vap_weptkip = (vap->iv_flags & IEEE80211_F_PRIVACY) && weptkip_only(vap->iv_rsn.rsn.rsn_ucastcipherset);
    // Depends on step 4 having filled ni_rsn. Either side is enough to restrict HT: a vap limited
    // to WEP or TKIP is treated like a BSS that is.
    bool bss_weptkip = (ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) && weptkip_only(ni->ni_rsn.rsn_ucastcipherset);
    if (vap_weptkip || bss_weptkip) {
        ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
        // Two levels of restriction: without the radio feature the HT elements are not parsed into
        // the node at all, while with it they are parsed but a node that cannot aggregate under
        // these ciphers is marked NOHT.
        if (!(ic->ic_feature_flags & IEEE80211_FEAT_HT_WEP_TKIP))
            ht = false;
        else if (!ieee80211_node_weptkip_aggr_capable(ni))
            ni->ni_flags |= IEEE80211_NODE_NOHT;
    }
    bool ibss = vap->iv_opmode == IEEE80211_M_IBSS;
    if (ibss && !(ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT20) && !(ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT40))
        ht = false;
    const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
    const uint8_t* htinfo = ieee80211_scan_entry_htinfo_ie(se);
    if (ht) {
        if (htcap)
            ieee80211_parse_htcap(ni, htcap);
        if (htinfo)
            ieee80211_parse_htinfo_ie(ni, htinfo);
        // Must follow the two parsers, since it overrides the channel width they may have set.
        if (ibss && !(ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT40))
            ni->ni_chwidth = 0;
        if (ibss && !(ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT_EXT))
            ni->ni_flags |= IEEE80211_NODE_NOHT;
    }

    /* 6-7: rates. */
    ieee80211_node_setup_rates(ni, ieee80211_scan_entry_rates_ie(se), ieee80211_scan_entry_xrates_ie(se),
                               IEEE80211_F_DOXSECT);
    if (htcap)
        ieee80211_node_setup_ht_rates(ni, htcap, ht_body_len(htcap), IEEE80211_F_DOXSECT);
    if (htinfo)
        ieee80211_node_mark_ht_basic_rates(ni, htinfo, ht_body_len(htinfo));
    ni->ni_minrate = 0;
    // Rates are compared by their masked value, but the whole byte is stored, so flag bits outside
    // the mask are kept. With rates 12, 4, 22 the result goes to 12, then 4, and stays there. An
    // empty rate set leaves 0.
    for (int i = 0; i < ni->ni_rates.rs_nrates; i++) {
        uint8_t r = ni->ni_rates.rs_rates[i];
        if (ni->ni_minrate == 0 || (r & IEEE80211_RATE_VAL) < (ni->ni_minrate & IEEE80211_RATE_VAL))
            ni->ni_minrate = r;
    }
    return status;
}

static uint64_t tsf_from_entry(struct ieee80211_scan_entry* se)
{
    const uint8_t* t = ieee80211_scan_entry_tsf(se);
    uint64_t v = 0;
    // The timestamp is little-endian, so the loop starts at the most significant byte, 7, and
    // shifts down to byte 0. Bytes 01 02 followed by six zeros give 0x0201. Assembling it bytewise
    // also avoids an unaligned 64-bit read.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | t[i];
    return v;
}

int32_t wlan_join_bss_from_scan(wlan_if_t vap, struct ieee80211_scan_entry* se)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_station_table* nt = &ic->ic_sta;
    const uint8_t* mac = ieee80211_scan_entry_macaddr(se);

    // A node already known under this address is made to leave before its successor is allocated,
    // so the two do not stand side by side. The lookup's reference is dropped separately.
    struct ieee80211_node* old = ieee80211_node_lookup(nt, mac);
    if (old) {
        ieee80211_sta_leave(old);
        ieee80211_node_unref(old);
    }
    struct ieee80211_node* ni = ieee80211_alloc_node(nt, vap, mac);
    if (!ni)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    ieee80211_node_saveq_set_maxlen(ni, IEEE80211_NODE_SAVEQ_DATA, IEEE80211_JOIN_SAVEQ_MAX);

    int32_t status = ieee80211_node_setup_from_entry(ni, se);
    if (status != KEL_STATUS_SUCCESS) {
        ieee80211_node_unref(ni);   /* the table's reference ages out */
        return status;
    }
    ni->ni_tstamp = tsf_from_entry(se);
    // Saved before the hand-over: the reference goes to the vap in the next call, and another
    // thread could replace and release the node before its channel is read.
    struct ieee80211_chan* chan = ni->ni_chan;
    ieee80211_vap_set_bss_node(ni);   /* the vap holds it from here on */
    vap->iv_bsschan = chan;
    vap->iv_cur_mode = (uint32_t)ieee80211_chan_phymode(chan);
    ieee80211_update_country_from_ap(vap);

    // The hooks are optional, and they are called with 0 too, so joining a BSS without this
    // element replaces a value set for an earlier one.
    uint32_t coex = ieee80211_scan_entry_cisco_ie_type1(se) ? 5 : 0;
    if (ic->ic_bt_coex_event)
        ic->ic_bt_coex_event(ic, vap, coex);
    if (ic->ic_set_rx_mitigation_value)
        ic->ic_set_rx_mitigation_value(ic, coex);

    uint32_t mitigation = 0;
    const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
    // The length test guards the reads of the first two MCS bytes below; a truncated HT element
    // leaves mitigation at 0.
    if (ieee80211_scan_entry_oui_000c43_ie(se) && htcap && ht_body_len(htcap) >= IEEE80211_HTCAP_MCS01_LEN) {
        uint16_t capinfo = (uint16_t)(htcap[0] | (htcap[1] << 8));
        const uint8_t* mcs = htcap + IEEE80211_HTCAP_MCS_OFFSET;
        // Applies when no receive STBC bit is set and one of the first two MCS bytes is empty.
        // Capability bytes 6E 01 give 0x016E, which has bit 0x0100 of the 0x0300 mask, so
        // mitigation stays 0 whatever the MCS bytes hold.
        if (!(capinfo & IEEE80211_HTCAP_RXSTBC) && (mcs[0] == 0 || mcs[1] == 0))
            mitigation = 4;
    }
    if (ic->ic_set_rx_mitigation_flag)
        ic->ic_set_rx_mitigation_flag(ic, mitigation);
    return KEL_STATUS_SUCCESS;
}

/* ---- IBSS -------------------------------------------------------------------------- */

int ieee80211_ibss_merge_match(wlan_if_t vap, struct ieee80211_scan_entry* se)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_chan* c = ieee80211_scan_entry_channel(se);
    uint16_t capinfo = ieee80211_scan_entry_capinfo(se);
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);

    // The channel is tested first because its number and flags are read right after. The entry
    // must also lie on a channel in the radio's active set.
    if (!ieee80211_chan_is_real(c) || !ieee80211_chan_bit_isset(ic->ic_chan_active, c->ic_ieee))
        return 0;
    if (!(capinfo & IEEE80211_CAPINFO_IBSS) || (c->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START))
        return 0;
    if (!ssid || len == 0 || !ieee80211_vap_match_ssid(vap, ssid, len))
        return 0;
    bool privacy = (capinfo & IEEE80211_CAPINFO_PRIVACY) != 0;
    // Privacy must agree in both directions: a protected vap does not match an open IBSS, nor an
    // open vap a protected one.
    return privacy == ((vap->iv_flags & IEEE80211_F_PRIVACY) != 0);
}

// Returns 1 only when the vap has moved to another BSS. A mismatch, an unchanged BSSID and a
// failed join all give 0, so 0 alone does not mean an error.
int ieee80211_ibss_merge(struct ieee80211_node* ni, struct ieee80211_scan_entry* se)
{
    struct ieee80211_vap* vap = ni->ni_vap;

    // The match is demanded only if ni is its own BSS node; for other nodes control goes straight
    // to the BSSID comparison.
    if (ni->ni_bss_node == ni && !ieee80211_ibss_merge_match(vap, se)) {
        BSS_DPRINTF(vap, "%s: merge failed, capabilities/ssid mismatch\n", __func__);
        vap->iv_counters.is_ibss_merge_fail++;
        return 0;
    }
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    bool same = bss && ieee80211_addr_eq(ni->ni_bssid, bss->ni_bssid);
    ieee80211_node_unref(bss);
    // The entry's sender already shares the vap's BSSID, so there is nothing to join, but the vap
    // is still reported up.
    if (same) {
        ieee80211_vap_event_up(vap);
        return 0;
    }
    BSS_DPRINTF(vap, "ibss merge %s caps=%08X\n", ieee80211_mac_to_text(ni->ni_macaddr).text,
                (unsigned)ni->ni_capinfo);
    ieee80211_mlme_adhoc_merge_prepare(vap);
    if (ieee80211_ibss_join_entry(vap, se) != KEL_STATUS_SUCCESS) {
        kel_assert_noop("%s: failed to merge with bssid: %s\n", __func__, ieee80211_mac_to_text(ni->ni_bssid).text);
        return 0;
    }
    ieee80211_vap_event_up(vap);
    return 1;
}

// Builds a new BSS node under the vap's own address, unlike wlan_join_bss_from_scan, which uses
// the sender's. The BSSID, SSID and timestamp come from the entry.
int32_t ieee80211_ibss_join_entry(wlan_if_t vap, struct ieee80211_scan_entry* se)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    uint16_t capinfo = ieee80211_scan_entry_capinfo(se);

    if (!(capinfo & IEEE80211_CAPINFO_IBSS))
        kel_assert_noop("Can not join non IBSS networks");
    struct ieee80211_chan* c = ieee80211_scan_entry_channel(se);
    if (!ieee80211_chan_is_real(c))
        return KEL_STATUS_UNSUCCESSFUL;
    struct ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, vap, vap->iv_myaddr);
    if (!ni)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;

    /* Without 40 MHz IBSS the same channel number is joined at HT20. */
    if ((c->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) &&
        !(ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT40)) {
        // The band selects the HT20 mode for the lookup: an HT40 channel 36 is looked up as 36 in
        // 11NA_HT20, channel 6 in 11NG_HT20. If the lookup finds nothing, c is unchanged.
        uint32_t mode = (c->ic_flags & IEEE80211_CHAN_5GHZ) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11NG_HT20;
        struct ieee80211_chan* ht20 = ieee80211_chan_lookup_ieee_mode(ic, c->ic_ieee, mode);
        if (ht20)
            c = ht20;
    }
    vap->iv_bsschan = c;
    ieee80211_node_set_bss_channel(ni);
    vap->iv_cur_mode = (uint32_t)ieee80211_chan_phymode(c);
    ieee80211_addr_copy(ni->ni_bssid, ieee80211_scan_entry_bssid(se));
    ni->ni_intval = ieee80211_scan_entry_beacon_interval(se);
    ni->ni_capinfo = capinfo;
    ni->ni_erp = ieee80211_scan_entry_erp(se);
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &len);
    if (len <= IEEE80211_ESSID_LEN + 1)
        copy_ssid(ni, ssid, len);
    ni->ni_tstamp = tsf_from_entry(se);
    ieee80211_node_setup_from_entry(ni, se);
    /* The set-up takes the entry's channel; the BSS runs on the one chosen. */
    ni->ni_chan = c;

    if (vap->iv_flags & IEEE80211_F_PRIVACY) {
        // The set-up above overwrote the capabilities with the entry's, so the vap's privacy is
        // put back and the security settings are derived again. This time the status decides
        // whether the join goes on.
        ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
        int32_t status = ieee80211_setup_node_rsn(ni, se);
        if (status != KEL_STATUS_SUCCESS) {
            ieee80211_node_unref(ni);
            return status;
        }
    }
    return ieee80211_vap_set_bss_node(ni);
}

// On success the caller owns a reference in both cases, to ni itself or to a new peer, and must
// drop it. Null means that the peer could not be allocated or set up.
struct ieee80211_node* ieee80211_ibss_node_from_entry(struct ieee80211_node* ni, struct ieee80211_scan_entry* se)
{
    struct ieee80211_vap* vap = ni->ni_vap;

    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    bool is_bss = bss == ni;
    ieee80211_node_unref(bss);
    // A node other than the BSS node already stands for a peer and is returned as it is. The BSS
    // node stands for the vap itself, so the sender needs a node of its own.
    if (!is_bss)
        return ieee80211_node_addref(ni);

    /* The creation links the peer to the BSS node. */
    struct ieee80211_node* peer =
        ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, ieee80211_scan_entry_macaddr(se));
    if (!peer)
        return nullptr;
    if (ieee80211_node_setup_from_entry(peer, se) != KEL_STATUS_SUCCESS) {
        // Leaving comes before the release: dropping only the local reference would keep a
        // half-configured peer reachable through the table.
        ieee80211_sta_leave(peer);
        ieee80211_node_unref(peer);
        return nullptr;
    }
    // Only a peer that is still in the node table is authorized; one that has left it meanwhile is
    // returned without that step.
    if (peer->ni_table)
        ieee80211_node_set_authorized(peer);
    return peer;
}

// Makes the vap the holder of the BSS that ni described, under the vap's own address. ni is still
// read after it has left, so the caller's reference must last for the whole call. If the
// allocation fails, ni has left all the same.
int32_t ieee80211_ibss_recreate_bss_node(wlan_if_t vap, struct ieee80211_node* ni)
{
    ieee80211_sta_leave(ni);
    struct ieee80211_node* bss = ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, vap->iv_myaddr);
    if (!bss)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    bss->ni_chan = ni->ni_chan;
    vap->iv_bsschan = ni->ni_chan;
    vap->iv_cur_mode = (uint32_t)ieee80211_chan_phymode(ni->ni_chan);
    ieee80211_addr_copy(bss->ni_bssid, ni->ni_bssid);
    bss->ni_intval = ni->ni_intval;
    bss->ni_capinfo = ni->ni_capinfo;
    bss->ni_erp = ni->ni_erp;
    copy_ssid(bss, ni->ni_essid, ni->ni_esslen);
    bss->ni_tstamp = ni->ni_tstamp;
    if (vap->iv_flags & IEEE80211_F_PRIVACY) {
        bss->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
        // The security settings are copied from ni rather than parsed again, as no scan entry is
        // at hand here.
        bss->ni_rsn = ni->ni_rsn;
    }
    return ieee80211_vap_set_bss_node(bss);
}
