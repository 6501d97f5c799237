// The beacon-transmitted notification manager: up to four protocol modules
// share the device layer's single beacon-transmitted callback, which the
// manager holds registered while at least one module is.
#include <cstring>

#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

#define NOTIFY_MSG 3   /* debug category (mask 0x8) */

// Returns the new manager without storing it in ic_notify_tx_bcn; the check for an existing one
// reads that field, so it only works once the caller has put the result there. Only ic and the
// lock are set here, so the count and the entries rely on the memory arriving zeroed.
struct ieee80211_notify_tx_bcn_mgr* ieee80211_notify_tx_bcn_attach(wlan_dev_t ic)
{
    if (ic->ic_notify_tx_bcn) {
        IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s : notify_tx_bcn manager already exists \n", __func__);
        return nullptr;
    }
    auto* mgr = (struct ieee80211_notify_tx_bcn_mgr*)OS_MALLOC(
        ieee80211_ic_mem(ic), sizeof(struct ieee80211_notify_tx_bcn_mgr), kdl_os_mem_zero_cb);
    if (!mgr) {
        IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s : notify_tx_bcn manager memory alloction failed\n", __func__);
        return nullptr;
    }
    mgr->ic = ic;
    kdl_os_spin_lock_init(&mgr->lock);
    return mgr;
}

void ieee80211_notify_tx_bcn_detach(struct ieee80211_notify_tx_bcn_mgr* mgr)
{
    if (!mgr)
        return;
    // The radio pointer is taken out first, because ic_notify_tx_bcn is cleared after the
    // manager's memory is gone.
    wlan_dev_t ic = mgr->ic;
    kdl_os_spin_lock_destroy(&mgr->lock);
    OS_FREE(ieee80211_ic_mem(ic), mgr);
    ic->ic_notify_tx_bcn = nullptr;
}

/* An empty radio slot counts as a refusal. */
static int device_register(struct ieee80211_notify_tx_bcn_mgr* mgr)
{
    wlan_dev_t ic = mgr->ic;
    // The manager travels as the callback argument, and ieee80211_notify_tx_bcn_callback casts it
    // back.
    return ic->ic_reg_notify_tx_bcn ? ic->ic_reg_notify_tx_bcn(ic, ieee80211_notify_tx_bcn_callback, mgr) : -1;
}

/* Clears the entry; the last one out takes the device callback away. Caller
   holds the lock. */
static void remove_locked(struct ieee80211_notify_tx_bcn_mgr* mgr, struct ieee80211_tx_bcn_notify* entry)
{
    wlan_dev_t ic = mgr->ic;
    // Zeroing also clears the mgr pointer, so a second removal through the same handle stops at
    // the null check while the slot stays unused.
    memset(entry, 0, sizeof(*entry));
    mgr->count--;
    if (mgr->count != 0)
        return;
    // A missing deregister method is logged as -1. Whatever the device answers, the entry is
    // already gone and the count stays 0.
    int ret = ic->ic_dereg_notify_tx_bcn ? ic->ic_dereg_notify_tx_bcn(ic) : -1;
    if (ret < 0)
        IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s: ERROR: Unabled to deregister callback from KEL. ret=%d\n",
                             __func__, ret);
    else if (ret == 1)
        IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s: Warning: Callback in progress. ret=%d\n", __func__, ret);
}

struct ieee80211_tx_bcn_notify* ieee80211_reg_notify_tx_bcn(struct ieee80211_notify_tx_bcn_mgr* mgr,
                                                            ieee80211_tx_bcn_notify_fn callback, uint32_t id,
                                                            void* arg)
{
    if (!mgr) {
        kel_assert_noop("%s: ERROR: ieee80211_notify_tx_bcn_mgr is NULL.\n", __func__);
        return nullptr;
    }
    wlan_dev_t ic = mgr->ic;
    struct ieee80211_tx_bcn_notify* found = nullptr;

    kdl_os_spin_lock(&mgr->lock);
    if (mgr->count >= IEEE80211_NOTIFY_TX_BCN_MAX) {
        os_spin_unlock(&mgr->lock);
        IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s: ERROR: max. number of notifies registered.\n", __func__);
        return nullptr;
    }
    // An entry marked delete_pending does not match, since it is cleared as soon as its running
    // callback returns; the client gets a fresh slot instead.
    for (auto& e : mgr->entries) {
        if (e.in_use && e.callback == callback && e.id == id && e.arg == arg && e.mgr == mgr && !e.delete_pending) {
            os_spin_unlock(&mgr->lock);
            IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s: already registered.\n", __func__);
            return &e;
        }
    }
    // The count equals the number of entries in use and is below four here, with the lock held
    // throughout, so this search finds a slot and found is not null afterwards.
    for (auto& e : mgr->entries) {
        if (!e.in_use) {
            found = &e;
            break;
        }
    }
    found->in_use = 1;
    found->id = id;
    found->callback = callback;
    found->arg = arg;
    found->mgr = mgr;
    mgr->count++;
    // Only the step from 0 to 1 goes to the device. If it refuses, the entry and the count are put
    // back, so the next registration tries the device again.
    if (mgr->count == 1) {
        int ret = device_register(mgr);
        if (ret != 0) {
            memset(found, 0, sizeof(*found));
            mgr->count--;
            os_spin_unlock(&mgr->lock);
            IEEE80211_IC_DPRINTF(ic, NOTIFY_MSG, "%s: ERROR: Unabled to register callback from KEL. ret=%d\n",
                                 __func__, ret);
            return nullptr;
        }
    }
    os_spin_unlock(&mgr->lock);
    return found;
}

void ieee80211_dereg_notify_tx_bcn(struct ieee80211_tx_bcn_notify* handle)
{
    if (!handle || !handle->mgr)
        return;
    struct ieee80211_notify_tx_bcn_mgr* mgr = handle->mgr;
    kdl_os_spin_lock(&mgr->lock);
    // Checked again under the lock, so that an entry already cleared does not lower the count
    // twice.
    if (handle->in_use) {
        /* Inside its own callback the entry stays until the notifier is done with it. */
        if (handle->in_callback)
            handle->delete_pending = 1;
        else
            remove_locked(mgr, handle);
    }
    os_spin_unlock(&mgr->lock);
}

// Hands one device callback to the clients registered for that id. The lock is dropped around each
// client call, so a client may register or deregister from inside it without waiting on a lock its
// own thread holds.
void ieee80211_notify_tx_bcn_callback(void* arg, uint32_t id, uint32_t value)
{
    auto* mgr = (struct ieee80211_notify_tx_bcn_mgr*)arg;
    kdl_os_spin_lock(&mgr->lock);
    for (auto& e : mgr->entries) {
        if (!e.in_use || e.id != id || e.delete_pending)
            continue;
        // While this is set, ieee80211_dereg_notify_tx_bcn only marks the entry, so the slot is
        // neither zeroed nor reused during the unlocked call.
        e.in_callback = 1;
        ieee80211_tx_bcn_notify_fn fn = e.callback;
        void* cb_arg = e.arg;
        os_spin_unlock(&mgr->lock);
        fn(&e, id, value, cb_arg);
        kdl_os_spin_lock(&mgr->lock);
        e.in_callback = 0;
        // Carries out the removal put off during the call. If this was the only client, the count
        // goes from 1 to 0 and the device callback is dropped here.
        if (e.delete_pending) {
            IEEE80211_IC_DPRINTF(mgr->ic, NOTIFY_MSG, "%s: Warning: Delete request while callback in process\n",
                                 __func__);
            remove_locked(mgr, &e);
        }
    }
    os_spin_unlock(&mgr->lock);
}
