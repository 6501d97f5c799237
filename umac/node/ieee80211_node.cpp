// Nodes and the radio's node table.
//
// st_lock is a read-write lock: shared for lookups, iteration and every read
// of a vap's BSS-node pointer; exclusive for insertion, removal and BSS-node
// replacement. It is never held across a node's release: removal hands the
// table's reference back to the caller, who drops it after the lock.
// Reference counts change only by locked atomic add.
#include "umac/node/ieee80211_node.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ie.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/rates/ieee80211_rates.h"
#include "platform/shared_field.h"

// Creates, finds, walks and releases the reference-counted records of the peers that a radio's
// vaps talk to. Allocation links a node into the table with one reference for the table and one
// for the caller, and ties it to its vap's BSS node. Lookups hand out a reference the caller must
// drop; removal unlinks the node and drops the table's. The last release ends in the function
// declared here, which frees the node through the radio's slot, then lets go of the BSS node or,
// for a node that was its own, tells the vap. Table attach fills those slots, so it precedes any
// allocation.
static void _ieee80211_free_node(struct ieee80211_node* ni);

/* ---- locks ----------------------------------------------------------------- */

static inline void st_lock_shared(struct ieee80211_station_table* nt, LOCK_STATE* ls)
{
    // The caller's LOCK_STATE carries what the release needs, so the same variable must go to
    // st_unlock. The lock cannot be upgraded: asking for it exclusively while holding it shared
    // would deadlock.
    NdisAcquireReadWriteLock(&nt->st_lock, FALSE, ls);
}

static inline void st_lock_excl(struct ieee80211_station_table* nt, LOCK_STATE* ls)
{
    NdisAcquireReadWriteLock(&nt->st_lock, TRUE, ls);
}

static inline void st_unlock(struct ieee80211_station_table* nt, LOCK_STATE* ls)
{
    NdisReleaseReadWriteLock(&nt->st_lock, ls);
}

static inline bool node_is_temp(const struct ieee80211_node* ni)
{
    return (ni->ni_flags & IEEE80211_NODE_TEMP) != 0;
}

/* Clears an association id in the vap's bitmap; ids beyond the bitmap are
   ignored. */
void ieee80211_node_aid_clear(struct ieee80211_vap* vap, uint16_t associd)
{
    // Id 0 stands for no association, which makes clearing a node that was already cleaned up a
    // no-op.
    if (!vap || !vap->iv_aid_bitmap || associd == 0)
        return;
    // The mask drops the two top bits, which are set in an association id as sent over the air.
    // 0xC025 gives word 1, and its low five bits give bit 5, the same place as id 37.
    uint32_t word = ((uint32_t)associd >> 5) & 0x1FF;
    // Rounded up to whole 32-bit words: a maximum of 33 ids takes two.
    uint32_t words = ((uint32_t)vap->iv_max_aid + 31) >> 5;
    if (word >= words)
        return;
    // Other ids share the word, so the read-modify-write has to be locked.
    kdl_os_spin_lock(&vap->iv_aid_lock);
    vap->iv_aid_bitmap[word] &= ~(1u << (associd & 0x1F));
    os_spin_unlock(&vap->iv_aid_lock);
}

/* Node-debug lines go through the vap's node category. */
#define NODE_DPRINTF(vap, ...)                                 \
    do {                                                       \
        if ((vap) != nullptr)                                  \
            IEEE80211_DPRINTF((vap), IEEE80211_MSG_NODE, __VA_ARGS__); \
    } while (0)

/* ---- table and life cycle ----------------------------------------------------- */

void ieee80211_node_table_init(wlan_dev_t ic, struct ieee80211_station_table* nt, const char* name)
{
    nt->st_ic = ic;
    NdisInitializeReadWriteLock(&nt->st_lock);
    nt->st_nodes.tqh_first = nullptr;
    // In an empty list the tail pointer aims at the head pointer, so an insertion can write
    // through it without treating the first node specially.
    nt->st_nodes.tqh_last = &nt->st_nodes.tqh_first;
    for (int i = 0; i < IEEE80211_NODE_HASHSIZE; i++)
        nt->st_hash[i] = nullptr;
    nt->st_name = name;
    nt->st_scangen = 1;
}

// The allocation and release code calls these slots without a null check. A driver that wants its
// own versions has to replace them after this call.
void ieee80211_station_table_attach(wlan_dev_t ic)
{
    ieee80211_node_table_init(ic, &ic->ic_sta, "station");
    ic->ic_node_attach = ieee80211_node_alloc_default;
    ic->ic_node_detach = ieee80211_node_free_default;
    ic->ic_node_cleanup = ieee80211_node_cleanup_default;
    ic->ic_get_noderssi = ieee80211_node_rssi_default;
}

void ieee80211_station_table_detach(wlan_dev_t ic)
{
    // A null vap matches the nodes of every vap. A node that someone else still references leaves
    // the table now and is freed when that reference goes.
    ieee80211_node_table_reset(&ic->ic_sta, nullptr);
}

// Passes null through, so it can wrap a pointer that may be unset. The caller must already hold a
// reference or the table lock; otherwise the node could be freed before the count rises.
struct ieee80211_node* ieee80211_node_addref(struct ieee80211_node* ni)
{
    if (ni)
        ieee80211_atomic_add(&ni->ni_refcnt, 1);
    return ni;
}

void ieee80211_node_unref(struct ieee80211_node* ni)
{
    // The atomic add yields the new count, so of several concurrent releases just one sees 0 and
    // frees the node.
    if (ni && ieee80211_atomic_add(&ni->ni_refcnt, -1) == 0)
        _ieee80211_free_node(ni);
}

void ieee80211_node_set_bss_channel(struct ieee80211_node* ni)
{
    // Reads the channel through ni_vap, which therefore has to be set before this call.
    struct ieee80211_chan* c = ni->ni_vap->iv_bsschan;

    ni->ni_chan = c;
    if (!ieee80211_chan_is_real(c)) {
        kel_assert_noop("bss channel not setup\n");
        return;   /* no channel, no rate set to take from it */
    }
    ieee80211_node_set_chan_rates(ni, c);
}

void ieee80211_node_reset_keys(wlan_if_t vap, struct ieee80211_node* ni)
{
    // Besides the keys, this puts the node back to not joined, so an ad hoc node stops counting as
    // associated in the iterations below.
    ieee80211_crypto_key_reset(vap, &ni->ni_ucastkey, IEEE80211_KEYIX_NONE);
    ieee80211_crypto_key_reset(vap, &ni->ni_fallbackkey, IEEE80211_KEYIX_NONE);
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_key_reset(vap, &ni->ni_persta_keys[i], IEEE80211_KEYIX_NONE);
    ni->ni_maker_defkey = IEEE80211_NODE_DEFKEY_NONE;
    ni->ni_ibss_state = IEEE80211_IBSS_NOT_JOINED;
}

/* Puts the node at the table's tail and in its hash bucket; the table's
   reference is taken here. Table lock held exclusively. */
static void node_link_locked(struct ieee80211_station_table* nt, struct ieee80211_node* ni)
{
    ni->ni_list.tqe_next = nullptr;
    KEL_SHARED_ACCESS(nt->st_nodes.tqh_last);
    // The back link points at the pointer that leads here, either the previous node's next field
    // or the list head. Unlinking can then rewrite it without knowing which one it is.
    ni->ni_list.tqe_prev = nt->st_nodes.tqh_last;
    KEL_SHARED_ACCESS(nt->st_nodes.tqh_last);
    *nt->st_nodes.tqh_last = ni;
    nt->st_nodes.tqh_last = &ni->ni_list.tqe_next;
    // New nodes go to the front of the bucket, so a lookup meets the most recently linked node of
    // an address first.
    struct ieee80211_node** bucket = &nt->st_hash[IEEE80211_NODE_HASH(ni->ni_macaddr)];
    KEL_SHARED_ACCESS(*bucket);
    ni->ni_hash.le_next = *bucket;
    KEL_SHARED_ACCESS(*bucket);
    if (*bucket)
        (*bucket)->ni_hash.le_prev = &ni->ni_hash.le_next;
    *bucket = ni;
    ni->ni_hash.le_prev = bucket;
    // A non-null ni_table is the mark of membership that the removal and ad hoc code test.
    ni->ni_table = nt;
    ieee80211_node_addref(ni);
}

// Returns a node with two references, the caller's and the table's, or null if memory runs out or
// the vap is being deleted. The caller drops its own with ieee80211_node_unref; the table's goes
// with ieee80211_sta_leave or a table reset.
struct ieee80211_node* ieee80211_alloc_node(struct ieee80211_station_table* nt, wlan_if_t vap,
                                            const uint8_t* macaddr)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_node* ni = ic->ic_node_attach(nt, vap, 0);
    LOCK_STATE ls;

    if (!ni) {
        vap->iv_counters.is_node_alloc_fail++;
        return nullptr;
    }

    memset(ni->ni_counters, 0, sizeof(ni->ni_counters));
    // This first reference is the caller's; linking adds the table's.
    __atomic_store_n(&ni->ni_refcnt, 1, __ATOMIC_SEQ_CST);
    __atomic_exchange_n(&ni->ni_xchg_word, 0, __ATOMIC_SEQ_CST);
    ieee80211_addr_copy(ni->ni_macaddr, macaddr);

    ni->ni_intval = ic->ic_intval;
    ni->ni_txpower = ic->ic_txpower;
    ni->ni_inact_reload = vap->iv_inact_init;
    ni->ni_inact = ni->ni_inact_reload;

    memset(&ni->ni_rsn, 0, sizeof(ni->ni_rsn));
    ni->ni_rsn.rsn_authmodeset = IEEE80211_AUTHMODE_DEFAULT;
    ni->ni_rsn.rsn_ucastcipherset = IEEE80211_CIPHERSET_NONE;
    ni->ni_rsn.rsn_mcastcipherset = IEEE80211_CIPHERSET_NONE;
    ieee80211_node_reset_keys(vap, ni);

    // Modes up to 11NG_HT20 get width 0 and the later ones 1. An unknown mode is logged and the
    // field keeps what the allocator left, which is zero with the default one.
    if (vap->iv_des_mode <= IEEE80211_MODE_11NG_HT20)
        ni->ni_chwidth = 0;
    else if (vap->iv_des_mode < IEEE80211_MODE_MAX)
        ni->ni_chwidth = 1;
    else
        NODE_DPRINTF(vap, "%s: vap design mode[%d] error\n", __func__, (int)vap->iv_des_mode);

    for (int i = 0; i < IEEE80211_SEQ_SLOTS; i++) {
        // Set to all ones because the zero of fresh memory is itself a valid sequence number.
        ni->ni_rxseqs[i] = 0xFFFF;
        ni->ni_rxseqs_dup[i] = 0xFFFF;
    }
    kdl_os_spin_lock_init(&ni->ni_lock);

    st_lock_excl(nt, &ls);
    node_link_locked(nt, ni);
    // The back pointers are filled in after linking but before the unlock. Lookups need the lock,
    // so none can find a node without its vap, radio or BSS node.
    ni->ni_vap = vap;
    // iv_lock is taken inside st_lock here; taking them in the opposite order elsewhere could
    // deadlock.
    kdl_os_spin_lock(&vap->iv_lock);
    vap->iv_node_count++;
    os_spin_unlock(&vap->iv_lock);
    ni->ni_ic = ic;
    /* A peer belongs to the vap's BSS node and holds it; a node made while
       the vap has none stands for the vap's own BSS until it is replaced. */
    ni->ni_bss_node = vap->iv_bss ? ieee80211_node_addref(vap->iv_bss) : ni;
    st_unlock(nt, &ls);

    ieee80211_node_saveq_attach(ni);
    ieee80211_node_set_bss_channel(ni);

    // Tested after linking, so that a deletion which began during the allocation is noticed. The
    // leave drops the table's reference and the unref the caller's, which takes the node away
    // again.
    if (ieee80211_vap_is_deleted(vap)) {
        ieee80211_sta_leave(ni);
        ieee80211_node_unref(ni);
        return nullptr;
    }

    NODE_DPRINTF(vap, "%s: vap=%p, nodecount=%d, ni=%p, ni_bss_node=%p bss_ref=%d \n", __func__, (void*)vap,
                 (int)vap->iv_node_count, (void*)ni, (void*)ni->ni_bss_node,
                 (int)ieee80211_atomic_read(&ni->ni_bss_node->ni_refcnt));
    return ni;
}

struct ieee80211_node* ieee80211_vap_get_bss_node_ref(wlan_if_t vap)
{
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    struct ieee80211_node* ni = nullptr;
    LOCK_STATE ls;

    if (ieee80211_vap_is_deleted(vap))
        return nullptr;
    // BSS-node replacement needs the lock exclusively, so the node cannot be swapped out and freed
    // between reading the pointer and raising the count.
    st_lock_shared(nt, &ls);
    if (vap->iv_bss)
        ni = ieee80211_node_addref(vap->iv_bss);
    st_unlock(nt, &ls);
    return ni;
}

int ieee80211_node_remove_bss(wlan_if_t vap)
{
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    LOCK_STATE ls;

    st_lock_shared(nt, &ls);
    // The extra reference keeps the node alive across the leave. iv_bss itself is not cleared
    // here.
    struct ieee80211_node* bss = ieee80211_node_addref(vap->iv_bss);
    st_unlock(nt, &ls);
    if (!bss)
        return 0;
    // 1 if this call took the node out of the table, 0 if it was already out.
    int removed = ieee80211_sta_leave(bss);
    ieee80211_node_unref(bss);
    return removed;
}

// Returns the clone with the caller's reference, or null if the allocation fails.
struct ieee80211_node* ieee80211_node_clone_bss(wlan_if_t vap, const uint8_t* macaddr)
{
    /* The creation links the clone to the BSS node with a reference. */
    struct ieee80211_node* ni = ieee80211_alloc_node(&vap->iv_ic->ic_sta, vap, macaddr);
    if (!ni)
        return nullptr;

    // A node linked to itself was made while the vap had no BSS node, so there is nothing to copy.
    // Going through the clone's own link uses the reference it holds and avoids reading iv_bss
    // without the lock.
    struct ieee80211_node* bss = ni->ni_bss_node != ni ? ni->ni_bss_node : nullptr;
    if (bss) {
        ni->ni_authmode = bss->ni_authmode;
        ni->ni_txpower = bss->ni_txpower;
        ieee80211_addr_copy(ni->ni_bssid, bss->ni_bssid);
        memcpy(&ni->ni_rsn, &bss->ni_rsn, sizeof(ni->ni_rsn));
    }
    return ni;
}

static void node_freed_event(void* arg, void*)
{
    ieee80211_state_event((struct ieee80211_vap*)arg, IEEE80211_VAP_EVENT_NODE_FREED);
}

/* The events whose deferral failed; the last may free the vap, so nothing of
   it is read after that one. */
static void node_freed_pending(void* arg, void*)
{
    struct ieee80211_vap* vap = (struct ieee80211_vap*)arg;
    // The exchange takes the whole count at once: after three failed deferrals a single run sends
    // three events, and a further queued run finds 0 and sends none.
    for (int32_t n = __atomic_exchange_n(&vap->iv_node_freed_pending, 0, __ATOMIC_SEQ_CST); n > 0; n--)
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_NODE_FREED);
}

// Sets the call aside in advance, so that the node-freed event can still be delivered when no work
// item can be had at the time of the free. A failure is reported before it is ever needed.
int32_t ieee80211_node_freed_reserve(wlan_if_t vap)
{
    vap->iv_node_freed_pending = 0;
    vap->iv_node_freed_call = ieee80211_reserved_call_create(vap->iv_ic->ic_osdev, node_freed_pending, vap);
    return vap->iv_node_freed_call ? KEL_STATUS_SUCCESS : KEL_STATUS_INSUFFICIENT_RESOURCES;
}

void ieee80211_node_freed_release(wlan_if_t vap)
{
    // To be released once no node of the vap can be freed any more, since the free path queues
    // this call.
    ieee80211_reserved_call_free(vap->iv_node_freed_call);
    vap->iv_node_freed_call = nullptr;
}

/* Reached only from the last reference. */
static void _ieee80211_free_node(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    // Falls back on the vap's radio when the node has none of its own. These pointers are copied
    // to locals because the detach below frees the node that holds them.
    struct ieee80211_radio* ic = ni->ni_ic ? ni->ni_ic : (vap ? vap->iv_ic : nullptr);
    struct ieee80211_node* bss = ni->ni_bss_node;

    if (!vap || !bss) {
        /* A node without a vap or a BSS node is still released; only one
           whose radio is unknown cannot be. */
        NODE_DPRINTF(vap, "vap=%p, ni_bss_node=%p \n", (void*)vap, (void*)bss);
        if (!ic)
            return;
        ieee80211_node_aid_clear(vap, ni->ni_associd);
        ic->ic_node_detach(ni);
        if (vap) {
            kdl_os_spin_lock(&vap->iv_lock);
            vap->iv_node_count--;
            os_spin_unlock(&vap->iv_lock);
        }
        return;
    }

    // Does nothing for a node cleaned up by a leave, whose id is 0 by then.
    ieee80211_node_aid_clear(vap, ni->ni_associd);
    if (!node_is_temp(ni))
        NODE_DPRINTF(vap, "station free \n");
    NODE_DPRINTF(vap, "%s: vap=%p, nodecount=%d, ni=%p, ni_bss_node=%p bss_ref=%d \n", "_ieee80211_free_node",
                 (void*)vap, (int)vap->iv_node_count, (void*)ni, (void*)bss,
                 bss == ni ? 0 : (int)ieee80211_atomic_read(&bss->ni_refcnt));

    // Settled before the detach, while ni is still a valid pointer.
    bool own_bss = bss == ni;
    ic->ic_node_detach(ni);   /* ni is gone from here on */

    if (own_bss) {
        // The event may free the vap, so after a successful call nothing of the vap is read.
        // iv_node_count is not lowered on this path.
        if (ieee80211_run_or_defer(ic->ic_osdev, node_freed_event, vap) != 0) {
            /* No work item: the vap's kept call delivers it. */
            __atomic_add_fetch(&vap->iv_node_freed_pending, 1, __ATOMIC_SEQ_CST);
            // The pending count is raised before the queueing, so the call finds it even if it
            // runs at once.
            if (ieee80211_reserved_call_queue(vap->iv_node_freed_call) != 0)
                NODE_DPRINTF(vap, "%s: the node-freed event cannot be delivered\n", __func__);
        }
    } else {
        kdl_os_spin_lock(&vap->iv_lock);
        // Lowered before the BSS node is released: that release may be the last one, and the event
        // it sends may free the vap.
        vap->iv_node_count--;
        os_spin_unlock(&vap->iv_lock);
        ieee80211_node_unref(bss);
    }
}

/* ---- defaults of the radio's node slots --------------------------------------- */

struct ieee80211_node* ieee80211_node_alloc_default(struct ieee80211_station_table* nt, wlan_if_t vap, int tmp)
{
    (void)tmp;
    // The memory comes back zeroed, and the allocation code relies on this for the fields it does
    // not set. Neither the vap nor the tmp argument is used.
    struct ieee80211_node* ni = (struct ieee80211_node*)OS_MALLOC(ieee80211_ic_mem(nt->st_ic),
                                                                  sizeof(struct ieee80211_node),
                                                                  kdl_os_mem_zero_cb);
    if (!ni) {
        kel_assert_noop("Can't create an node\n");
        return nullptr;
    }
    (void)vap;
    return ni;
}

// Clears the pointer after freeing, so a second call on the same field does nothing.
static void free_owned(struct ieee80211_radio* ic, uint8_t** buf)
{
    if (*buf) {
        OS_FREE(ieee80211_ic_mem(ic), *buf);
        *buf = nullptr;
    }
}

void ieee80211_node_free_default(struct ieee80211_node* ni)
{
    struct ieee80211_radio* ic = ni->ni_ic ? ni->ni_ic : ni->ni_vap->iv_ic;
    struct ieee80211_vap* vap = ni->ni_vap;

    // Comes first, while the keys and queues are still in place. A table reset drops nodes without
    // cleaning them, so for those this is the only cleanup; after a leave it finds the association
    // id already zero.
    ic->ic_node_cleanup(ni);
    if (ni->ni_rxfrag) {
        MpWbufFree(ni->ni_rxfrag);
        ni->ni_rxfrag = nullptr;
    }
    free_owned(ic, &ni->ni_challenge);
    free_owned(ic, &ni->ni_security_ie);
    free_owned(ic, &ni->ni_wps_ie);
    free_owned(ic, &ni->ni_maker_ie);
    free_owned(ic, &ni->ni_wme_ie);
    if (vap) {
        ieee80211_crypto_freekey(vap, &ni->ni_ucastkey);
        ieee80211_crypto_freekey(vap, &ni->ni_fallbackkey);
        for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
            ieee80211_crypto_freekey(vap, &ni->ni_persta_keys[i]);
    }
    // Temporary nodes are taken to have no save queue; the cleanup makes the same exception.
    if (!node_is_temp(ni))
        ieee80211_node_saveq_detach(ni);
    OS_FREE(ieee80211_ic_mem(ic), ni);
}

void ieee80211_node_cleanup_default(struct ieee80211_node* ni)
{
    struct ieee80211_vap* vap = ni->ni_vap;

    if (!node_is_temp(ni))
        ieee80211_node_saveq_cleanup(ni);
    if (vap) {
        // The list is written out for four per-station keys. If IEEE80211_NWEP_KEYS grew, the
        // unfilled entries would be null and the loop below would dereference them.
        struct ieee80211_crypto_key* keys[2 + IEEE80211_NWEP_KEYS] = {
            &ni->ni_ucastkey, &ni->ni_fallbackkey, &ni->ni_persta_keys[0],
            &ni->ni_persta_keys[1], &ni->ni_persta_keys[2], &ni->ni_persta_keys[3],
        };
        for (struct ieee80211_crypto_key* k : keys) {
            if (k->wk_valid)
                ieee80211_crypto_delkey(vap, k, ni);
        }
        NODE_DPRINTF(vap, "node_cleanup: vap=%p, nodecount=%d, ni=%p, ni_bss_node=%p bss_ref=%d \n", (void*)vap,
                     (int)vap->iv_node_count, (void*)ni, (void*)ni->ni_bss_node,
                     ni->ni_bss_node ? (int)ieee80211_atomic_read(&ni->ni_bss_node->ni_refcnt) : 0);
    }
    /* Association bookkeeping is the node lock's: another context's leave of
       the same node reads it there. */
    kdl_os_spin_lock(&ni->ni_lock);
    // Taken and zeroed in one hold of the lock, so of two concurrent cleanups one gets the id and
    // the other gets 0. A later cleanup therefore cannot clear an id that has since been given to
    // another station.
    const uint16_t associd = ni->ni_associd;
    ni->ni_associd = 0;
    ni->ni_assoc_time = 0;
    ni->ni_assoc_state = 0;
    os_spin_unlock(&ni->ni_lock);
    if (associd)
        ieee80211_node_aid_clear(vap, associd);
}

int8_t ieee80211_node_rssi_default(struct ieee80211_node* ni, uint8_t chain, uint8_t flags)
{
    (void)chain;
    (void)flags;
    // The chain and the flags are ignored, so each query answers with the same node-wide value.
    return (int8_t)ni->ni_rssi;
}

/* ---- removal ----------------------------------------------------------------- */

/* Unlinks the node from the list and its bucket; st_lock held exclusive. */
static void node_unlink_locked(struct ieee80211_station_table* nt, struct ieee80211_node* ni)
{
    KEL_SHARED_ACCESS(nt->st_nodes.tqh_last);
    // Either the following node inherits the back link or, when the last node goes, the tail
    // pointer moves back to the previous next field.
    if (ni->ni_list.tqe_next)
        ni->ni_list.tqe_next->ni_list.tqe_prev = ni->ni_list.tqe_prev;
    else
        nt->st_nodes.tqh_last = ni->ni_list.tqe_prev;
    KEL_SHARED_ACCESS(nt->st_nodes.tqh_last);
    *ni->ni_list.tqe_prev = ni->ni_list.tqe_next;
    ni->ni_list.tqe_next = nullptr;
    ni->ni_list.tqe_prev = nullptr;

    if (ni->ni_hash.le_next)
        ni->ni_hash.le_next->ni_hash.le_prev = ni->ni_hash.le_prev;
    *ni->ni_hash.le_prev = ni->ni_hash.le_next;
    ni->ni_hash.le_next = nullptr;
    ni->ni_hash.le_prev = nullptr;

    // Marks the node as out of the table, so a second removal finds nothing to hand back.
    ni->ni_table = nullptr;
}

// Needs the lock held exclusively. The returned pointer carries the table's reference, to be
// dropped after the unlock; null means that reference is already gone. A count of 0 is logged and
// the node is unlinked all the same.
struct ieee80211_node* ieee80211_node_reclaim(struct ieee80211_station_table* nt, struct ieee80211_node* ni)
{
    if (!ni || !ni->ni_table)
        return nullptr;
    int32_t refs = ieee80211_atomic_read(&ni->ni_refcnt);
    if (refs == 0)
        NODE_DPRINTF(ni->ni_vap, "%s ,line %u: nide_reclaim called with 0 refcount %d\n", __func__,
                     (unsigned)__LINE__, (int)refs);
    node_unlink_locked(nt, ni);
    return ni;
}

/* The ad hoc vap's neighbours are its nodes in the radio's station table: a
   node of the vap that is out of the table goes back in (the table takes a
   reference); one already there, or a second node for the same address,
   leaves the table as it is. */
void ieee80211_ibss_add_neighbor(wlan_if_t vap, struct ieee80211_node* ni)
{
    if (!vap || !ni || ni->ni_vap != vap)
        return;
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    struct ieee80211_node* same = nullptr;
    LOCK_STATE ls;
    st_lock_excl(nt, &ls);
    // Membership is tested under the exclusive lock, so two callers cannot link the same node
    // twice.
    if (!ni->ni_table) {
        same = ieee80211_node_lookup_locked(nt, ni->ni_macaddr);
        if (!same)
            node_link_locked(nt, ni);
    }
    st_unlock(nt, &ls);
    // The lookup took a reference on the node it found, and it is dropped here, outside the lock.
    // With no match this is a null and does nothing.
    ieee80211_node_unref(same);
}

// The caller needs its own reference, because the node is read before the lock is taken. Of
// several concurrent leaves one gets the table's reference and returns 1; the others return 0 and
// skip the cleanup.
int ieee80211_sta_leave(struct ieee80211_node* ni)
{
    struct ieee80211_radio* ic = ni->ni_ic;
    struct ieee80211_station_table* nt = &ic->ic_sta;
    struct ieee80211_node* table_ref = nullptr;
    LOCK_STATE ls;

    NODE_DPRINTF(ni->ni_vap, "%s: %p \n", __func__, (void*)ni);
    st_lock_excl(nt, &ls);
    if (ni->ni_table) {
        if (ni->ni_table != nt)
            kel_assert_noop("unexpected node table ");
        table_ref = ieee80211_node_reclaim(ni->ni_table, ni);
    }
    st_unlock(nt, &ls);
    if (!table_ref)
        return 0;
    /* Cleaned while the table's reference still keeps the node. */
    ic->ic_node_cleanup(ni);
    ieee80211_node_unref(table_ref);
    return 1;
}

// Drops the table's reference on each node of the vap, or of every vap for null. The lock is
// released around each drop, so the list can change during the walk.
void ieee80211_node_table_reset(struct ieee80211_station_table* nt, wlan_if_t vap)
{
    struct ieee80211_node* held = nullptr;   /* extra reference on the next node */
    LOCK_STATE ls;

    st_lock_excl(nt, &ls);
    struct ieee80211_node* ni = nt->st_nodes.tqh_first;
    while (ni) {
        // Nodes of other vaps are stepped over without releasing the lock, so no extra reference
        // is needed for them.
        if (vap && ni->ni_vap != vap) {
            ni = ni->ni_list.tqe_next;
            continue;
        }
        /* The node that follows is kept referenced while the lock is down,
           so that it cannot be freed under the walk. */
        struct ieee80211_node* next = ieee80211_node_addref(ni->ni_list.tqe_next);
        ieee80211_node_aid_clear(ni->ni_vap, ni->ni_associd);
        struct ieee80211_node* table_ref = ieee80211_node_reclaim(nt, ni);
        st_unlock(nt, &ls);

        ieee80211_node_unref(table_ref);   /* outside the lock */
        // This is the hold taken on the current node one round earlier. With A then B: round one
        // holds B and drops A; round two drops the table's reference on B and then this one.
        ieee80211_node_unref(held);
        held = next;

        st_lock_excl(nt, &ls);
        /* A next node removed meanwhile is off the list: start again. */
        ni = (next && next->ni_table == nt) ? next : nt->st_nodes.tqh_first;
    }
    st_unlock(nt, &ls);
    // Still set when the node after the last removed one belongs to another vap and was merely
    // stepped over.
    ieee80211_node_unref(held);
}

/* ---- lookup --------------------------------------------------------------------- */

struct ieee80211_node* ieee80211_node_lookup_locked(struct ieee80211_station_table* nt, const uint8_t* macaddr)
{
    // Holding the lock shared is enough. The vap is not compared, so if two vaps have a node for
    // one address, the one linked last is found. The result carries a reference.
    for (struct ieee80211_node* ni = nt->st_hash[IEEE80211_NODE_HASH(macaddr)]; ni; ni = ni->ni_hash.le_next) {
        if (ieee80211_addr_eq(ni->ni_macaddr, macaddr))
            return ieee80211_node_addref(ni);
    }
    return nullptr;
}

struct ieee80211_node* ieee80211_node_lookup(struct ieee80211_station_table* nt, const uint8_t* macaddr)
{
    LOCK_STATE ls;
    st_lock_shared(nt, &ls);
    struct ieee80211_node* ni = ieee80211_node_lookup_locked(nt, macaddr);
    st_unlock(nt, &ls);
    return ni;
}

// Fields of the first frame-control byte: the type in bits 2 and 3, the subtype in bits 4 to 7.
// The address offsets count from the start of the frame.
#define IEEE80211_FC0_TYPE_MASK 0x0c
#define IEEE80211_FC0_TYPE_CTL 0x04
#define IEEE80211_FC0_SUBTYPE_MASK 0xf0
#define IEEE80211_FC0_SUBTYPE_BAR 0x80
#define IEEE80211_FC0_SUBTYPE_PS_POLL 0xa0
#define IEEE80211_ADDR1_OFFSET 4
#define IEEE80211_ADDR2_OFFSET 10

/* Control frames other than PS-Poll and Block Ack Request carry no
   transmitter worth keying on: they go by the first address. */
static const uint8_t* rx_lookup_key(const uint8_t* frame)
{
    uint8_t fc0 = frame[0];
    uint8_t subtype = fc0 & IEEE80211_FC0_SUBTYPE_MASK;
    // An acknowledgement (0xD4) ends after its first address, so offset 10 would lie past it.
    // PS-Poll (0xA4) goes by the second address. A beacon (0x80) has the same subtype bits as a
    // Block Ack Request, and the type test tells them apart.
    if ((fc0 & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL && subtype != IEEE80211_FC0_SUBTYPE_PS_POLL &&
        subtype != IEEE80211_FC0_SUBTYPE_BAR)
        return frame + IEEE80211_ADDR1_OFFSET;
    return frame + IEEE80211_ADDR2_OFFSET;
}

struct ieee80211_node* ieee80211_node_lookup_rx_locked(wlan_dev_t ic, const uint8_t* frame)
{
    // For callers that already hold the table lock; the variant below takes it itself.
    return ieee80211_node_lookup_locked(&ic->ic_sta, rx_lookup_key(frame));
}

struct ieee80211_node* ieee80211_node_lookup_rx(wlan_dev_t ic, const uint8_t* frame)
{
    return ieee80211_node_lookup(&ic->ic_sta, rx_lookup_key(frame));
}

struct ieee80211_node* ieee80211_node_for_rx(wlan_if_t vap, const uint8_t* addr)
{
    struct ieee80211_station_table* nt = &vap->iv_ic->ic_sta;
    struct ieee80211_node* ni = nullptr;
    LOCK_STATE ls;

    st_lock_shared(nt, &ls);
    // Read and referenced under one hold of the lock, so a replacement cannot free the node in
    // between.
    struct ieee80211_node* bss = vap->iv_bss;
    if (!bss) {
        ni = nullptr;
    } else if (vap->iv_opmode == IEEE80211_M_STA) {
        /* A station hears only its BSS: any other sender gets no node. */
        if (ieee80211_addr_eq(addr, bss->ni_macaddr))
            ni = ieee80211_node_addref(bss);
    } else if (vap->iv_opmode == IEEE80211_M_WDS) {
        // The address is not looked at: whatever arrives is credited to the BSS node.
        ni = ieee80211_node_addref(bss);
    } else if (!ieee80211_is_multicast(addr)) {
        // Searches the whole radio's table, so an unknown sender gives null.
        ni = ieee80211_node_lookup_locked(nt, addr);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP && ieee80211_vap_assoc_count(vap) == 0) {
        // With no associated station there is nobody to credit a group-addressed frame to; it is
        // counted and gets no node.
        vap->iv_counters.is_rx_nonode_mcast++;
    } else {
        ni = ieee80211_node_addref(bss);
    }
    st_unlock(nt, &ls);
    return ni;
}

/* ---- iteration ------------------------------------------------------------------- */

void ieee80211_for_each_node(wlan_dev_t ic, ieee80211_node_iter_fn fn, void* arg)
{
    struct ieee80211_station_table* nt = &ic->ic_sta;
    LOCK_STATE ls;

    // The callback runs with the lock held shared, so it must not add or remove nodes or do
    // anything else that takes the lock exclusively.
    st_lock_shared(nt, &ls);
    for (struct ieee80211_node* ni = nt->st_nodes.tqh_first; ni; ni = ni->ni_list.tqe_next) {
        ieee80211_node_addref(ni);
        fn(arg, ni);
        /* The table's reference remains: this never releases the node. */
        ieee80211_node_unref(ni);
    }
    st_unlock(nt, &ls);
}

// Snapshot of the matching nodes, collected under the table lock and used after it is released. It
// lives on the caller's stack, so IEEE80211_NODE_ITER_MAX also sets the stack use.
struct node_iter_ctx {
    struct ieee80211_vap* vap;
    uint32_t kind;
    // Matches found, which may exceed the number of nodes stored.
    uint32_t count;
    struct ieee80211_node* nodes[IEEE80211_NODE_ITER_MAX];
};

static void ieee80211_vap_node_filter(void* arg, struct ieee80211_node* ni)
{
    struct node_iter_ctx* ctx = (struct node_iter_ctx*)arg;
    struct ieee80211_vap* vap = ctx->vap;
    uint32_t opmode = vap->iv_opmode;

    if (ni->ni_vap != vap)
        return;
    // In these modes the BSS node stands for the vap itself and is no peer. For a station it is
    // the access point, so it stays in.
    if ((opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_IBSS || opmode == IEEE80211_M_BTAMP) &&
        ni == vap->iv_bss)
        return;
    if (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_IBSS) {
        bool associated = opmode == IEEE80211_M_HOSTAP ? ni->ni_associd != 0
                                                        : ni->ni_ibss_state == IEEE80211_IBSS_JOINED;
        // The two tests together keep a node whose state is among the requested kinds; a kind of 0
        // keeps none. In other modes the kind has no effect.
        if (!(ctx->kind & IEEE80211_NODE_ITER_UNASSOC) && !associated)
            return;
        if (!(ctx->kind & IEEE80211_NODE_ITER_ASSOC) && associated)
            return;
    }
    // Past the array's end a match is counted but takes no reference, as nobody would drop it.
    if (ctx->count < IEEE80211_NODE_ITER_MAX)
        ctx->nodes[ctx->count] = ieee80211_node_addref(ni);
    ctx->count++;
}

// Returns the number of matches, not of callbacks: with three more matches than
// IEEE80211_NODE_ITER_MAX, the last three are counted but not visited. A null callback just
// counts.
uint32_t ieee80211_vap_iterate_nodes(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg, uint32_t kind)
{
    struct node_iter_ctx ctx;
    ctx.vap = vap;
    ctx.kind = kind;
    ctx.count = 0;

    ieee80211_for_each_node(vap->iv_ic, ieee80211_vap_node_filter, &ctx);

    /* The callbacks run outside st_lock, on referenced nodes. */
    uint32_t stored = ctx.count < IEEE80211_NODE_ITER_MAX ? ctx.count : IEEE80211_NODE_ITER_MAX;
    // A node may have left the table since the snapshot; the reference still keeps its memory
    // valid for the callback.
    for (uint32_t i = 0; i < stored; i++) {
        if (fn)
            fn(arg, ctx.nodes[i]);
        ieee80211_node_unref(ctx.nodes[i]);
    }
    return ctx.count;
}

uint32_t ieee80211_vap_for_each_node(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg)
{
    return ieee80211_vap_iterate_nodes(vap, fn, arg, IEEE80211_NODE_ITER_ASSOC);
}

uint32_t ieee80211_vap_for_each_node_mode3(wlan_if_t vap, ieee80211_node_iter_fn fn, void* arg)
{
    return ieee80211_vap_iterate_nodes(vap, fn, arg, IEEE80211_NODE_ITER_ASSOC | IEEE80211_NODE_ITER_UNASSOC);
}

/* ---- authorization ------------------------------------------------------------------ */

void ieee80211_node_set_authorized(struct ieee80211_node* ni)
{
    ni->ni_flags |= IEEE80211_NODE_AUTH;
    // The new limit applies from the next reload, and a running count above it is cut down at
    // once. A count of 10 with a limit of 5 becomes 5, while 3 stays 3.
    ni->ni_inact_reload = ni->ni_vap->iv_inact_run;
    if (ni->ni_inact > ni->ni_inact_reload)
        ni->ni_inact = ni->ni_inact_reload;
}

void ieee80211_node_unauthorize(struct ieee80211_node* ni)
{
    ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_AUTH;
    // Same rule as for authorizing, with the limit for a station that has yet to authenticate: the
    // count can shrink here but not grow.
    ni->ni_inact_reload = ni->ni_vap->iv_inact_auth;
    if (ni->ni_inact > ni->ni_inact_reload)
        ni->ni_inact = ni->ni_inact_reload;
}

/* ---- the wlan_node_ interface -------------------------------------------------------- */

static struct ieee80211_node* vap_lookup(wlan_if_t vap, const uint8_t* mac)
{
    // The table belongs to the radio, so the node found may be of another vap. The caller drops
    // the reference.
    return ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
}

int wlan_node_set_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t bits)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    // The flags change by read-modify-write, so the lock keeps two concurrent changes from losing
    // one another's bits.
    kdl_os_spin_lock(&ni->ni_lock);
    ni->ni_ext_flags |= bits;
    os_spin_unlock(&ni->ni_lock);
    ieee80211_node_unref(ni);
    return 0;
}

int wlan_node_clear_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t bits)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    kdl_os_spin_lock(&ni->ni_lock);
    ni->ni_ext_flags &= ~bits;
    os_spin_unlock(&ni->ni_lock);
    ieee80211_node_unref(ni);
    return 0;
}

int wlan_node_get_ext_flags(wlan_if_t vap, const uint8_t* mac, uint32_t* out)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    kdl_os_spin_lock(&ni->ni_lock);
    *out = ni->ni_ext_flags;
    os_spin_unlock(&ni->ni_lock);
    ieee80211_node_unref(ni);
    return 0;
}

int wlan_node_set_txparams(wlan_if_t vap, const uint8_t* mac, uint16_t first, uint16_t second)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    ni->ni_assocstatus = first;   /* the verdict the (re)association answers with */
    ni->ni_peer_value2 = second;
    ieee80211_node_unref(ni);
    return 0;
}

// A status set through wlan_node_set_txparams has 16 bits, so it cannot be mistaken for the error
// returned for an unknown station.
int wlan_node_get_txparam(wlan_if_t vap, const uint8_t* mac)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    int value = ni->ni_assocstatus;
    ieee80211_node_unref(ni);
    return value;
}

void wlan_node_set_txpower(wlan_if_t vap, uint16_t value, const uint8_t* mac)
{
    struct ieee80211_node* ni = vap_lookup(vap, mac);
    // An unknown station is ignored without a report, since the function returns nothing.
    if (!ni)
        return;
    ieee80211_node_set_txpower(ni, value);
    ieee80211_node_unref(ni);
}

// This getter and the two after it take a node the caller already references, and neither lock it
// nor change its count.
struct ieee80211_chan* wlan_node_get_chan(wlan_node_t ni)
{
    return ni->ni_chan;
}

uint16_t wlan_node_get_capinfo(wlan_node_t ni)
{
    return ni->ni_capinfo;
}

int wlan_node_has_cap(wlan_node_t ni, uint16_t mask)
{
    // Tests ni_flags rather than ni_capinfo. Any one bit of the mask is enough, and flags above
    // the low 16 bits cannot be asked for.
    return (ni->ni_flags & mask) != 0;
}

int wlan_node_get_rssi(wlan_node_t ni, int8_t out[8], int type)
{
    static const uint8_t codes[] = {0x02, 0x01, 0x08, 0x10};
    struct ieee80211_radio* ic = ni->ni_ic;
    // A type outside 0 to 3 is not refused; it queries with code 0.
    uint8_t code = (type >= 0 && type < 4) ? codes[type] : 0;

    out[1] = (int8_t)(type == 0 ? ic->ic_tx_chainmask : ic->ic_rx_chainmask);
    out[0] = ic->ic_get_noderssi(ni, 0xFF, code);
    for (uint8_t chain = 0; chain < 3; chain++) {
        // Slots 2 to 4 hold the three chains, and slots 5 to 7 the same chains asked with 0x04
        // added. For type 1, chain 2 goes to out[4] with code 0x01 and to out[7] with 0x05.
        out[2 + chain] = ic->ic_get_noderssi(ni, chain, code);
        out[5 + chain] = ic->ic_get_noderssi(ni, chain, (uint8_t)(code | 0x04));
    }
    return 0;
}

/* ---- tests and small helpers --------------------------------------------------------- */

int ieee80211_ic_extcap_test(wlan_dev_t ic, uint32_t mask)
{
    // True as soon as one bit of the mask is set.
    return (ic->ic_caps_ext2 & mask) != 0;
}

int ieee80211_node_weptkip_aggr_capable(struct ieee80211_node* ni)
{
    // Needs both sides: the node's flag and the radio's own extended capability.
    return (ni->ni_flags & IEEE80211_NODE_WEPTKIPAGGR) && ieee80211_ic_extcap_test(ni->ni_ic, 0x2);
}

int ieee80211_node_ht40_capable(struct ieee80211_node* ni)
{
    // A 40 MHz link takes both ends, so the peer's HT capabilities and the radio's must each have
    // the bit.
    return (ni->ni_htcap & IEEE80211_HTCAP_C_CHWIDTH40) && (ni->ni_ic->ic_htcap & IEEE80211_HTCAP_C_CHWIDTH40);
}

int ieee80211_ic_flagext_bit0(wlan_dev_t ic) { return (ic->ic_feature_flags & 0x1) != 0; }
int ieee80211_ic_flagext_bit4(wlan_dev_t ic) { return (ic->ic_feature_flags & 0x10) != 0; }
int ieee80211_ic_flagext_bit6(wlan_dev_t ic) { return (ic->ic_feature_flags & 0x40) != 0; }

void ieee80211_node_set_txpower(struct ieee80211_node* ni, uint16_t value)
{
    // Replaces the value copied from the radio, or from the BSS node, when the node was made.
    ni->ni_txpower = value;
}

os_mac_text ieee80211_mac_to_text(const uint8_t* mac)
{
    return os_mac_to_text(mac);
}
