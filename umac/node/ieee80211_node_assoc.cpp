// Stations of access-point, BT-AMP and IBSS vaps: association ids, the
// radio's station counts and the 802.11g slot-time, protection and preamble
// decisions that follow them, temporary nodes, and the 15-second sweep that
// probes and then removes silent stations.
//
// The join and leave bookkeeping runs under the node's spin lock. The sweep
// holds st_lock exclusive while it walks and drops it around every action
// that sends frames or removes nodes, then walks again from the head.
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"

#define ASSOC_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_ASSOC, __VA_ARGS__)

#define IEEE80211_CAPINFO_SHORT_PREAMBLE 0x0020
#define IEEE80211_CAPINFO_SHORT_SLOTTIME 0x0400
#define IEEE80211_HTCAP_GREENFIELD 0x0010
#define IEEE80211_HTCAP_LDPC_RIFS 0x0001
#define IEEE80211_ASSOCID_FLAGS 0xC000
#define IEEE80211_REASON_AUTH_EXPIRE 2
#define IEEE80211_CHAN_HTANY (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)

/* Inactivity values in 15-second sweep rounds. */
#define IEEE80211_INACT_INIT 2
// At 15 seconds a round, a station that joins with 12 and stays silent reaches the probe threshold
// of 6 after about 90 seconds and 0 after about 180.
#define IEEE80211_INACT_AUTH 12
#define IEEE80211_INACT_RUN 20
#define IEEE80211_INACT_PROBE 6

void ieee80211_node_vap_setup(wlan_if_t vap)
{
    vap->iv_inact_init = IEEE80211_INACT_INIT;
    vap->iv_inact_auth = IEEE80211_INACT_AUTH;
    vap->iv_inact_run = IEEE80211_INACT_RUN;
    vap->iv_inact_probe = IEEE80211_INACT_PROBE;
}

// Each comparison with == needs all bits of the mask, so a channel sharing just one bit with PUREG
// or G does not match. An HT channel counts as 11g when it lies in the 2 GHz band.
static bool is_11g_chan(const struct ieee80211_chan* c)
{
    if (!ieee80211_chan_is_real(c))
        return false;
    uint32_t f = c->ic_flags;
    return (f & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG || (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G ||
           ((f & IEEE80211_CHAN_2GHZ) && (f & IEEE80211_CHAN_HTANY));
}

// NOHT overrides HT. Join settles NOHT before it asks and leave asks again, so the HT counts
// balance only if both flags keep their values during the association.
static bool ht_usable(const struct ieee80211_node* ni)
{
    return (ni->ni_flags & IEEE80211_NODE_HT) && !(ni->ni_flags & IEEE80211_NODE_NOHT);
}

static bool chwidth_peer(const struct ieee80211_node* ni)
{
    return (ni->ni_flags & IEEE80211_NODE_HT) && (ni->ni_flags & IEEE80211_NODE_40_INTOLERANT_EVAL);
}

// The answer is a snapshot, since ic_lock is dropped before it is used. While a station vap
// exists, joins and leaves still keep their counts but leave the radio's slot time, protection and
// preamble settings alone.
static bool radio_has_sta_vap(struct ieee80211_radio* ic)
{
    bool found = false;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v && !found; v = v->iv_list.tqe_next)
        found = v->iv_opmode == IEEE80211_M_STA;
    os_spin_unlock(&ic->ic_lock);
    return found;
}

static void mark_vaps_erp_changed(struct ieee80211_radio* ic)
{
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        ieee80211_vap_set_erp_changed(v);
    os_spin_unlock(&ic->ic_lock);
}

/* The radio's station counts: stations of different vaps join and leave
   at once, each under its own vap's locks. The count after the change. */
static uint16_t count_up(struct ieee80211_radio* ic, uint16_t* count)
{
    kdl_os_spin_lock(&ic->ic_sta_count_lock);
    // The new value is read inside the lock, so when two stations join together only one sees 1.
    // The 11g join relies on that to notice the step from no non-ERP station to the first.
    const uint16_t now = ++*count;
    os_spin_unlock(&ic->ic_sta_count_lock);
    return now;
}

/* Down by one unless it is 0 already (false then). */
static bool count_down(struct ieee80211_radio* ic, uint16_t* count, uint16_t* left = nullptr)
{
    kdl_os_spin_lock(&ic->ic_sta_count_lock);
    // Stopping at 0 keeps the 16-bit count from wrapping to 65535, which would hold the radio in
    // its fallback settings.
    const bool was = *count != 0;
    if (was)
        (*count)--;
    // Filled in on the false return too, where it is 0.
    if (left)
        *left = *count;
    os_spin_unlock(&ic->ic_sta_count_lock);
    return was;
}

uint16_t ieee80211_ic_sta_count(struct ieee80211_radio* ic, const uint16_t* count)
{
    kdl_os_spin_lock(&ic->ic_sta_count_lock);
    const uint16_t now = *count;
    os_spin_unlock(&ic->ic_sta_count_lock);
    return now;
}

/* ---- join and leave ------------------------------------------------------------ */

int ieee80211_node_assoc_join(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_radio* ic = ni->ni_ic;

    // Locks nest in the order ni_lock, iv_aid_lock, ic_sta_count_lock. The helpers called below
    // run with ni_lock held and must not take it again.
    kdl_os_spin_lock(&ni->ni_lock);
    // A node that already has an association id keeps it and is not counted twice; a repeated join
    // only restarts its inactivity counter.
    if (!ni->ni_associd) {
        /* Stations of the vap join from their own contexts at once: the id
           is found and claimed, and counted, under the vap's id lock. */
        kdl_os_spin_lock(&vap->iv_aid_lock);
        // Refused before anything is claimed, so there is nothing to undo: the node stays in the
        // table without an id.
        if (vap->iv_sta_assoc >= vap->iv_sta_limit || !vap->iv_aid_bitmap) {
            os_spin_unlock(&vap->iv_aid_lock);
            os_spin_unlock(&ni->ni_lock);
            return -1;
        }
        uint16_t aid;
        // Takes the lowest free id. Id 0 is skipped because it means not associated, and the
        // highest id handed out is iv_max_aid - 1. Id 37, for example, is bit 5 of word 1 (37 >> 5
        // = 1, 37 & 0x1F = 5).
        for (aid = 1; aid < vap->iv_max_aid; aid++) {
            if (!(vap->iv_aid_bitmap[aid >> 5] & (1u << (aid & 0x1F))))
                break;
        }
        if (aid >= vap->iv_max_aid) {
            os_spin_unlock(&vap->iv_aid_lock);
            ASSOC_DPRINTF(vap, "aid (%d) greater than max aid (%d)\n", (int)aid, (int)vap->iv_max_aid);
            // ni_lock has to go first because ieee80211_node_leave takes it itself. ni_associd is
            // still 0 at this point, so the leave lowers no count and just removes the node.
            os_spin_unlock(&ni->ni_lock);
            ieee80211_node_leave(ni);
            return -1;
        }
        vap->iv_aid_bitmap[aid >> 5] |= 1u << (aid & 0x1F);
        vap->iv_sta_assoc++;
        count_up(ic, &ic->ic_assoc_count);
        os_spin_unlock(&vap->iv_aid_lock);
        // The two top bits are set in the stored value, so id 1 becomes 0xC001; IEEE80211_NODE_AID
        // masks them off again.
        ni->ni_associd = (uint16_t)(IEEE80211_ASSOCID_FLAGS | aid);
        if (chwidth_peer(ni))
            ieee80211_update_chwidth_by_nodes(ic);
        // Decided before ht_usable is asked, because NOHT determines whether the station enters
        // the HT counts at all.
        if (ic->ic_flags_ext & IEEE80211_FEXT_HTASSOC)
            ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_NOHT;
        else
            ni->ni_flags |= IEEE80211_NODE_NOHT;
        if (ht_usable(ni)) {
            count_up(ic, &ic->ic_ht_count);
            if (ni->ni_htcap & IEEE80211_HTCAP_GREENFIELD)
                count_up(ic, &ic->ic_ht_greenfield_count);
            if (ni->ni_chwidth == 1)
                count_up(ic, &ic->ic_ht40_count);
        }
        if (is_11g_chan(vap->iv_bsschan))
            ieee80211_node_join_11g(ni);
        // The second argument is 0 for a join and 1 for a leave. This call runs under ni_lock, the
        // one in the leave after its release.
        if ((ni->ni_htcap & IEEE80211_HTCAP_LDPC_RIFS) && ic->ic_update_rx_rifs)
            ic->ic_update_rx_rifs(ni, 0);
    }
    // Also reached by a node that was associated already, so every successful join gives the full
    // number of rounds again.
    ni->ni_inact_reload = vap->iv_inact_auth;
    ni->ni_inact = ni->ni_inact_reload;
    os_spin_unlock(&ni->ni_lock);
    return 0;
}

// Runs under ni_lock and settles two separate matters: slot time from the capability bits, then
// protection and preamble from the rate set. What it counts here, ieee80211_node_leave_11g takes
// back by looking at the same ni_capinfo bit and the ERP flag, so neither may change while the
// station is associated.
void ieee80211_node_join_11g(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_radio* ic = ni->ni_ic;
    struct ieee80211_chan* bss = vap->iv_bsschan;

    if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_BTAMP &&
        vap->iv_opmode != IEEE80211_M_IBSS)
        kel_assert_noop(" node join in invalid opmode ");
    if (!is_11g_chan(bss))
        kel_assert_noop("not in 11g, bss %u:0x%x, curmode %u", ieee80211_chan_is_real(bss) ? bss->ic_freq : 0u,
                        ieee80211_chan_is_real(bss) ? bss->ic_flags : 0u, (unsigned)ic->ic_curmode);
    bool sta_vap = radio_has_sta_vap(ic);

    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        const uint16_t long_slot = count_up(ic, &ic->ic_long_slot_count);
        ASSOC_DPRINTF(vap, "station needs long slot time, count %d", (int)long_slot);
        // A 108G channel keeps its slot time even when a long-slot station joins; the station is
        // counted all the same.
        bool turbo_g = ieee80211_chan_is_real(bss) && (bss->ic_flags & IEEE80211_CHAN_108G) == IEEE80211_CHAN_108G;
        if (!turbo_g && !sta_vap)
            ieee80211_set_shortslot(ic, 0);
    }
    // The ERP flag records that this station was left out of ic_non_erp_count, and the leave reads
    // it to know that there is nothing to take back.
    if (ieee80211_rateset_has_11g_mandatory(ic, &ni->ni_rates)) {
        ni->ni_flags |= IEEE80211_NODE_ERP;
        return;
    }
    const uint16_t non_erp = count_up(ic, &ic->ic_non_erp_count);
    ASSOC_DPRINTF(vap, "station is !ERP, %d non-ERP stations associated", (int)non_erp);
    if (sta_vap)
        return;
    if (ic->ic_protmode != IEEE80211_PROT_NONE) {
        ASSOC_DPRINTF(vap, "%s: enable use of protection\n", __func__);
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEPROT);
        if (ic->ic_set_protection_mode)
            ic->ic_set_protection_mode(ic);
    }
    // Checked even when protection is configured off. The Barker and short-preamble flags change
    // as a pair, here and in the leave.
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
        ASSOC_DPRINTF(vap, "station needs long preamble");
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEBARKER);
        ieee80211_ic_flags_clear(ic, IEEE80211_F_SHPREAMBLE);
    }
    // Only the first non-ERP station changes what the vaps have to announce; later ones find them
    // marked already.
    if (non_erp == 1)
        mark_vaps_erp_changed(ic);
}

// Counterpart of the 11g join, called under ni_lock. Settings are relaxed only when the last
// station needing them has gone: with two long-slot stations, the first leave brings the count to
// 1 and changes nothing, the second brings it to 0 and may restore short slot.
void ieee80211_node_leave_11g(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_radio* ic = ni->ni_ic;

    if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_BTAMP &&
        vap->iv_opmode != IEEE80211_M_IBSS)
        kel_assert_noop(" node leave in invalid opmode ");
    bool sta_vap = radio_has_sta_vap(ic);

    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        uint16_t long_slot;
        if (count_down(ic, &ic->ic_long_slot_count, &long_slot))
            ASSOC_DPRINTF(vap, "long slot time station leaves, count now %d\n", (int)long_slot);
        else
            ASSOC_DPRINTF(vap, "bogus long slot station count %d", (int)long_slot);
        // Short slot returns only if the radio supports it and no station vap is present.
        if (long_slot == 0 && (ic->ic_caps & IEEE80211_C_SHSLOT) && !sta_vap) {
            ASSOC_DPRINTF(vap, "%s: re-enable use of short slot time\n", __func__);
            ieee80211_set_shortslot(ic, 1);
        }
    }
    uint16_t non_erp;
    // The order of the test matters: for an ERP station count_down is not called, and non_erp
    // stays unset but unread. A count already at 0 also ends here, so the restore below follows a
    // real step down.
    if ((ni->ni_flags & IEEE80211_NODE_ERP) || !count_down(ic, &ic->ic_non_erp_count, &non_erp))
        return;
    ASSOC_DPRINTF(vap, "non-ERP station leaves, count now %d", (int)non_erp);
    if (non_erp == 0 && !sta_vap) {
        ieee80211_update_erp_info(vap);
        if (ic->ic_caps & IEEE80211_C_SHPREAMBLE) {
            ASSOC_DPRINTF(vap, "%s: re-enable use of short preamble\n", __func__);
            ieee80211_ic_flags_set(ic, IEEE80211_F_SHPREAMBLE);
            ieee80211_ic_flags_clear(ic, IEEE80211_F_USEBARKER);
        }
        mark_vaps_erp_changed(ic);
    }
}

// Undoes the association bookkeeping, then takes the node out through ieee80211_sta_leave and
// returns that call's result. It also serves nodes that never associated, for which only the
// removal matters. The node is read again after the removal, so the caller must hold a reference
// of its own.
int ieee80211_node_leave(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_radio* ic = ni->ni_ic;

    ASSOC_DPRINTF(vap, "station with aid %d leaves (refcnt %u) \n", (int)IEEE80211_NODE_AID(ni),
                  (unsigned)ieee80211_atomic_read(&ni->ni_refcnt));
    if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_WDS &&
        vap->iv_opmode != IEEE80211_M_BTAMP && vap->iv_opmode != IEEE80211_M_IBSS)
        kel_assert_noop("unexpected operating mode %u", (unsigned)vap->iv_opmode);

    bool rifs = false;
    // Stays 0 when there was no association to end, and ieee80211_node_aid_clear does nothing for
    // 0.
    uint16_t associd = 0;
    kdl_os_spin_lock(&ni->ni_lock);
    if (ni->ni_associd && !(ni->ni_flags & IEEE80211_NODE_BTAMP)) {
        /* Taken here, so that a leave of the same node from another context
           (a BSS stop's sweep, a peer's end) finds it gone and counts nothing. */
        associd = ni->ni_associd;
        ni->ni_associd = 0;
        kdl_os_spin_lock(&vap->iv_aid_lock);
        // A vap count already at 0 is left there rather than wrapped; the radio's count has its
        // own guard in count_down.
        const bool counted = vap->iv_sta_assoc != 0;
        if (counted)
            vap->iv_sta_assoc--;
        count_down(ic, &ic->ic_assoc_count);
        os_spin_unlock(&vap->iv_aid_lock);
        if (!counted)
            ASSOC_DPRINTF(vap, "%s: WAR - vap->iv_sta_assoc is %d, leave it unchanged.\n", __func__, 0);
        if (ht_usable(ni)) {
            count_down(ic, &ic->ic_ht_count);
            if (ni->ni_htcap & IEEE80211_HTCAP_GREENFIELD)
                count_down(ic, &ic->ic_ht_greenfield_count);
            if (ni->ni_chwidth == 1)
                count_down(ic, &ic->ic_ht40_count);
        }
        if (is_11g_chan(vap->iv_bsschan))
            ieee80211_node_leave_11g(ni);
        // Remembered under the lock so that the hook can be called once the lock is released.
        rifs = (ni->ni_htcap & IEEE80211_HTCAP_LDPC_RIFS) != 0;
    }
    os_spin_unlock(&ni->ni_lock);
    // The id is freed only after ni_associd was cleared, so a joining station cannot be given an
    // id that this node still carries.
    ieee80211_node_aid_clear(vap, associd);
    if (rifs && ic->ic_update_rx_rifs)
        ic->ic_update_rx_rifs(ni, 1);

    int removed = ieee80211_sta_leave(ni);
    // Comes after the removal, so that an evaluation walking the node table no longer meets this
    // node.
    if (chwidth_peer(ni))
        ieee80211_update_chwidth_by_nodes(ic);
    return removed;
}

/* ---- temporary nodes ----------------------------------------------------------------- */

struct ieee80211_node* ieee80211_node_alloc_temp(wlan_if_t vap, const uint8_t* macaddr)
{
    struct ieee80211_radio* ic = vap->iv_ic;

    // A vap being deleted gets no new nodes; this refusal is not counted as an allocation failure.
    if (ieee80211_vap_is_deleted(vap))
        return nullptr;
    struct ieee80211_node* ni = ic->ic_node_attach(&ic->ic_sta, vap, 1);
    if (!ni) {
        vap->iv_counters.is_node_alloc_fail++;
        return nullptr;
    }
    kdl_os_spin_lock_init(&ni->ni_lock);
    // A plain assignment, so any other flag is cleared as well.
    ni->ni_flags = IEEE80211_NODE_TEMP;
    // This single reference belongs to the caller, who ends the node's life with
    // ieee80211_node_unref. No table holds another one.
    __atomic_store_n(&ni->ni_refcnt, 1, __ATOMIC_SEQ_CST);
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_node_count++;
    os_spin_unlock(&vap->iv_lock);
    // The reference is kept in the node. It can be null when the vap has no BSS node, hence the
    // test before the BSSID is copied.
    ni->ni_bss_node = ieee80211_vap_get_bss_node_ref(vap);
    ni->ni_vap = vap;
    ni->ni_ic = ic;
    ni->ni_table = nullptr;
    ieee80211_addr_copy(ni->ni_macaddr, macaddr);
    ni->ni_intval = ic->ic_intval;
    ieee80211_node_set_bss_channel(ni);
    ni->ni_txpower = ic->ic_txpower;
    ieee80211_node_reset_keys(vap, ni);
    // Without the width hook the node starts at 0, which is 20 MHz.
    ni->ni_chwidth = ic->ic_cwm_get_width ? (uint32_t)ic->ic_cwm_get_width(ic) : 0;
    if (ni->ni_bss_node)
        ieee80211_addr_copy(ni->ni_bssid, ni->ni_bss_node->ni_bssid);
    return ni;
}

/* ---- inactivity --------------------------------------------------------------------- */

struct saveq_age_ctx {
    uint32_t count;
    // Each entry holds a reference, so the nodes stay valid after the iteration has ended.
    struct ieee80211_node* nodes[IEEE80211_NODE_ITER_MAX];
};

// Associated nodes beyond the 128th are passed over in this round: with 130 of them, the last two
// visited keep their queues unaged until a later sweep reaches them.
static void collect_associated(void* arg, struct ieee80211_node* ni)
{
    struct saveq_age_ctx* ctx = (struct saveq_age_ctx*)arg;
    if (ni->ni_associd && ctx->count < IEEE80211_NODE_ITER_MAX)
        ctx->nodes[ctx->count++] = ieee80211_node_addref(ni);
}

// Works in two passes: the iteration only collects references, and the ageing runs afterwards,
// outside the iteration callback. Each reference is dropped as soon as its node is done.
void ieee80211_node_saveq_age_all(struct ieee80211_station_table* nt)
{
    struct saveq_age_ctx ctx;
    ctx.count = 0;
    ieee80211_for_each_node(nt->st_ic, collect_associated, &ctx);
    for (uint32_t i = 0; i < ctx.count; i++) {
        ieee80211_node_saveq_age(ctx.nodes[i]);
        ieee80211_node_unref(ctx.nodes[i]);
    }
}

/* Every registered MLME table learns that the station was dropped. */
static void mlme_departure(struct ieee80211_vap* vap, const uint8_t* mac)
{
    const struct ieee80211_mlme_handler_table* tables[IEEE80211_MAX_MLME_HANDLERS];
    void* ctx[IEEE80211_MAX_MLME_HANDLERS];

    // Works on a copy of the handler slots, so the indications are not delivered from the live
    // table. Slots may be empty and a table may lack this handler, so both are tested.
    ieee80211_vap_mlme_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MLME_HANDLERS; i++) {
        if (tables[i] && tables[i]->mlme_deauth_indication)
            tables[i]->mlme_deauth_indication(ctx[i], mac, IEEE80211_REASON_AUTH_EXPIRE);
    }
}

// One sweep round. Each station's counter drops by one; low counters of associated stations bring
// a probe, and 0 brings removal.
void ieee80211_timeout_stations(struct ieee80211_station_table* nt)
{
    LOCK_STATE ls;

    ieee80211_node_saveq_age_all(nt);
    // The value before the increment marks the nodes handled in this sweep. If st_scangen is 7,
    // nodes are stamped 7 and the next sweep uses 8, so all of them are due again.
    uint32_t gen = nt->st_scangen++;

// Once st_lock has been dropped the list may have changed and the next link can no longer be
// trusted, so the walk begins again at the head and skips stamped nodes.
restart:
    NdisAcquireReadWriteLock(&nt->st_lock, TRUE, &ls);
    for (struct ieee80211_node* ni = nt->st_nodes.tqh_first; ni; ni = ni->ni_list.tqe_next) {
        if (ni->ni_scangen == gen)
            continue;
        struct ieee80211_vap* vap = ni->ni_vap;
        // A vap's own BSS node merely counts down; it is neither probed nor removed here.
        if (vap && ni == vap->iv_bss) {
            if (ni->ni_inact)
                ni->ni_inact--;
            continue;
        }
        // Stamped before any action drops the lock. Otherwise the restarted walk would count the
        // same station down again and probe it repeatedly within one sweep.
        ni->ni_scangen = gen;
        if (ni->ni_inact)
            ni->ni_inact--;

        // With the default threshold, counters 6 down to 1 bring one null frame per sweep.
        // Stations without an association are not probed and simply run out.
        if (ni->ni_associd && ni->ni_inact > 0 && vap && ni->ni_inact <= vap->iv_inact_probe) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "probe station due to inactivity, inact %u \n",
                              (unsigned)ni->ni_inact);
            // Taken while st_lock still protects the node, because it could be removed and freed
            // as soon as the lock is released.
            ieee80211_node_addref(ni);
            NdisReleaseReadWriteLock(&nt->st_lock, &ls);
            ieee80211_send_nulldata(ni, 0);
            ieee80211_node_unref(ni);
            goto restart;
        }
        if (ni->ni_inact > 0 || !vap)
            continue;

        IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "station timed out due to inactivity (refcnt %u) associd %d\n",
                          (unsigned)ieee80211_atomic_read(&ni->ni_refcnt), (int)IEEE80211_NODE_AID(ni));
        vap->iv_counters.is_node_timeout++;
        ieee80211_node_addref(ni);
        NdisReleaseReadWriteLock(&nt->st_lock, &ls);
        // An associated station is ended through the MLME deauthentication request. Without an
        // association, station and IBSS vaps just drop the node, while other modes go through the
        // full leave and then tell the MLME handlers directly.
        if (ni->ni_associd) {
            wlan_mlme_deauth_request(vap, ni->ni_macaddr, IEEE80211_REASON_AUTH_EXPIRE);
        } else if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS) {
            ieee80211_sta_leave(ni);
        } else {
            ieee80211_node_leave(ni);
            // The address is read from a node that has already left the table; the reference taken
            // above keeps it valid until the unref below.
            mlme_departure(vap, ni->ni_macaddr);
        }
        ieee80211_node_unref(ni);
        goto restart;
    }
    NdisReleaseReadWriteLock(&nt->st_lock, &ls);
}
