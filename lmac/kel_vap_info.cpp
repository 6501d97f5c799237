// Beacon-transmit notification and per-vap information: one registered
// function told of every transmitted beacon, and per vap the beacon TSF
// offset with its override and a listener told when it changes.
#include "lmac/kel_vap_info.h"

#include "lmac/kel_beacon.h"
#include "lmac/kel_dev_core.h"

namespace {

// Holds registered listeners, one for the device and one for each vap, and calls them with no lock
// held. Registering stores the function and its argument under the record's spin lock; a
// notification copies both under that lock, marks a call as running, unlocks and then calls.
// Deregistering clears the function and tells whether a call is still running, in which case the
// argument must stay valid a little longer. The vap records come and go with vap attach and
// detach, and setting a new offset override syncs the beacons before the listener hears of it.
kdl_mem_handle* mem_of(kel_dev* sc) { return sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr; }

kel_notify_tx_bcn_rec* bcn_rec(kel_dev* sc) { return static_cast<kel_notify_tx_bcn_rec*>(sc->sc_notify_tx_bcn); }

kel_dev_vap* valid_vap(kel_dev* sc, uint32_t if_id) { return if_id < KEL_MAX_VAPS ? sc->sc_vaps[if_id] : nullptr; }

/* The vap's record for the registration operations, or null (reported). */
kel_vap_info_rec* reg_rec(kel_dev* sc, uint32_t if_id)
{
    kel_dev_vap* avp = valid_vap(sc, if_id);
    if (!avp) {
        kel_assert_noop("%s: invalid VAP. if_id=%d\n", __func__, (int)if_id);
        return nullptr;
    }
    // A vap can exist without this record, because attach carries on when its allocation fails.
    if (!avp->av_vap_info) {
        kel_assert_noop("%s: avp->av_vap_info is NULL\n", __func__);
        return nullptr;
    }
    return static_cast<kel_vap_info_rec*>(avp->av_vap_info);
}

/* The vap for get and set, or null (reported). */
kel_dev_vap* getset_vap(kel_dev* sc, uint32_t if_id)
{
    // Hands back the vap and not the record, since both offsets are stored in the vap; the record
    // must exist all the same.
    kel_dev_vap* avp = valid_vap(sc, if_id);
    if (!avp) {
        kel_assert_noop("%s: invalid if_id=%d or vap is NULL.\n", __func__, (int)if_id);
        return nullptr;
    }
    if (!avp->av_vap_info) {
        kel_assert_noop("%s: avp->av_vap_info is NULL. vap_if_id=%d\n", __func__, (int)if_id);
        return nullptr;
    }
    return avp;
}

// The caller holds vi_lock. vi_enabled repeats bit 0 of the mask so that a notification can give
// up without locking: mask 3 gives 1, mask 2 gives 0.
void set_event_mask(kel_vap_info_rec* vi, uint32_t mask)
{
    vi->vi_event_mask = mask;
    InterlockedExchange(&vi->vi_enabled, (mask & KEL_VAP_INFO_EVENT_TSF_OFFSET) ? 1 : 0);
}

// An override of 0 means none. With av_tsfadjust at 500, an override of 200 gives 200 and an
// override of 0 gives 500.
uint32_t effective_offset(const kel_dev_vap* avp)
{
    return (uint32_t)(avp->av_tsfadjust_override ? avp->av_tsfadjust_override : avp->av_tsfadjust);
}

}  // namespace

/* ---- beacon-transmit notification ------------------------------------------------ */

void kel_notify_tx_beacon_attach(kel_dev* sc)
{
    auto* nt = (kel_notify_tx_bcn_rec*)OS_MALLOC(mem_of(sc), sizeof(kel_notify_tx_bcn_rec), kdl_os_mem_zero_cb);
    if (!nt) {
        kel_assert_noop("%s: can't alloc module object. Size=%d\n", __func__, (int)sizeof(kel_notify_tx_bcn_rec));
        // The device goes on without the record; the functions below test for null.
        sc->sc_notify_tx_bcn = nullptr;
        return;
    }
    // The lock is ready before the pointer is stored, so whoever finds the record can lock it.
    kdl_os_spin_lock_init(&nt->nt_lock);
    sc->sc_notify_tx_bcn = nt;
}

void kel_notify_tx_beacon_detach(kel_dev* sc)
{
    kel_notify_tx_bcn_rec* nt = bcn_rec(sc);
    // Cleared before the free, so a later call finds null and not freed memory.
    sc->sc_notify_tx_bcn = nullptr;
    if (nt) {
        kdl_os_spin_lock_destroy(&nt->nt_lock);
        OS_FREE(mem_of(sc), nt);
    }
}

int32_t kel_reg_notify_tx_bcn(kel_dev* sc, kel_notify_tx_bcn_fn fn, void* arg)
{
    kel_notify_tx_bcn_rec* nt = bcn_rec(sc);
    if (!nt) {
        kel_assert_noop("%s: Error: module not init.\n", __func__);
        return -1;
    }
    kdl_os_spin_lock(&nt->nt_lock);
    // A second registration simply replaces the first, unlike the per-vap one, which refuses.
    nt->nt_callback = fn;
    nt->nt_arg = arg;
    InterlockedExchange(&sc->sc_notify_tx_bcn_registered, 1);
    os_spin_unlock(&nt->nt_lock);
    return 0;
}

int32_t kel_dereg_notify_tx_bcn(kel_dev* sc)
{
    kel_notify_tx_bcn_rec* nt = bcn_rec(sc);
    if (!nt) {
        kel_assert_noop("%s: Error: module not init.\n", __func__);
        return -1;
    }
    kdl_os_spin_lock(&nt->nt_lock);
    InterlockedExchange(&sc->sc_notify_tx_bcn_registered, 0);
    nt->nt_callback = nullptr;
    // Read under the lock that a notification holds while it sets this field, so a call that
    // already copied the function shows up here, and no new one can start after the unlock.
    int32_t running = (int32_t)nt->nt_in_callback;
    os_spin_unlock(&nt->nt_lock);
    return running;
}

void kel_notify_tx_bcn(kel_dev* sc)
{
    kel_notify_tx_bcn_rec* nt = bcn_rec(sc);
    if (!nt)
        return;
    kdl_os_spin_lock(&nt->nt_lock);
    // Copied under the lock, so the function and its argument belong to the same registration.
    kel_notify_tx_bcn_fn fn = nt->nt_callback;
    void* arg = nt->nt_arg;
    if (!sc->sc_notify_tx_bcn_registered || !fn) {
        os_spin_unlock(&nt->nt_lock);
        return;
    }
    // Set before the unlock; otherwise a deregistration could slip in between, report 0, and the
    // function would still be called.
    nt->nt_in_callback = 1;
    os_spin_unlock(&nt->nt_lock);
    // Called without the lock, so the function may deregister itself without deadlock; it then
    // gets 1 back, for its own call.
    fn(arg, 0, 0);
    nt->nt_in_callback = 0;
}

/* ---- per-vap information ------------------------------------------------------------ */

void* kel_vap_info_attach(kel_dev* sc, kel_dev_vap* avp)
{
    auto* vi = (kel_vap_info_rec*)OS_MALLOC(mem_of(sc), sizeof(kel_vap_info_rec), kdl_os_mem_zero_cb);
    if (!vi) {
        kel_assert_noop("%s: can't alloc module object. Size=%d\n", __func__, (int)sizeof(kel_vap_info_rec));
        avp->av_vap_info = nullptr;
        return nullptr;
    }
    kdl_os_spin_lock_init(&vi->vi_lock);
    vi->vi_sc = sc;
    avp->av_vap_info = vi;
    return vi;
}

void kel_vap_info_detach(kel_dev* sc, kel_dev_vap* avp)
{
    auto* vi = static_cast<kel_vap_info_rec*>(avp->av_vap_info);
    if (!vi) {
        kel_assert_noop("%s: sc->sc_vap_info is already NULL\n", __func__);
        return;
    }
    // Detached from the vap before it is destroyed, so later lookups see a vap without a record.
    avp->av_vap_info = nullptr;
    kdl_os_spin_lock_destroy(&vi->vi_lock);
    OS_FREE(mem_of(sc), vi);
}

void kel_vap_info_notify(kel_dev*, kel_dev_vap* avp, uint32_t value)
{
    auto* vi = static_cast<kel_vap_info_rec*>(avp->av_vap_info);
    // A cheap way out without the lock. The mask is tested again under the lock, as it may have
    // changed in between.
    if (!vi || vi->vi_enabled != 1)
        return;
    kdl_os_spin_lock(&vi->vi_lock);
    if (!(vi->vi_event_mask & KEL_VAP_INFO_EVENT_TSF_OFFSET) || !vi->vi_callback) {
        os_spin_unlock(&vi->vi_lock);
        return;
    }
    kel_vap_info_notify_fn fn = vi->vi_callback;
    void* arg = vi->vi_arg;
    // A count, so overlapping calls are each seen. It is raised before the unlock, so a
    // deregistration cannot miss this call.
    InterlockedIncrement(&vi->vi_in_callback);
    os_spin_unlock(&vi->vi_lock);
    fn(arg, KEL_VAP_INFO_EVENT_TSF_OFFSET, value, 0);
    InterlockedDecrement(&vi->vi_in_callback);
}

NTSTATUS kel_reg_vap_info_notify(kel_dev* sc, uint32_t if_id, uint32_t event_mask, kel_vap_info_notify_fn fn,
                                 void* arg)
{
    kel_vap_info_rec* vi = reg_rec(sc, if_id);
    if (!vi)
        return STATUS_INVALID_PARAMETER;
    kdl_os_spin_lock(&vi->vi_lock);
    // Either a mask or a function counts as registered. Deregistering clears both, so a listener
    // has to be removed before another can take its place.
    if (vi->vi_event_mask || vi->vi_callback) {
        os_spin_unlock(&vi->vi_lock);
        kel_assert_noop("%s: Error: Already registered.\n", __func__);
        return STATUS_INVALID_PARAMETER;
    }
    vi->vi_callback = fn;
    vi->vi_arg = arg;
    set_event_mask(vi, event_mask);
    os_spin_unlock(&vi->vi_lock);
    return STATUS_SUCCESS;
}

NTSTATUS kel_vap_info_update_notify(kel_dev* sc, uint32_t if_id, uint32_t event_mask)
{
    kel_vap_info_rec* vi = reg_rec(sc, if_id);
    if (!vi)
        return STATUS_INVALID_PARAMETER;
    kdl_os_spin_lock(&vi->vi_lock);
    // Only the mask changes. A mask of 0 silences the listener but keeps its function, and a later
    // update can wake it again.
    set_event_mask(vi, event_mask);
    os_spin_unlock(&vi->vi_lock);
    return STATUS_SUCCESS;
}

NTSTATUS kel_dereg_vap_info_notify(kel_dev* sc, uint32_t if_id)
{
    kel_vap_info_rec* vi = reg_rec(sc, if_id);
    if (!vi)
        return STATUS_INVALID_PARAMETER;
    kdl_os_spin_lock(&vi->vi_lock);
    // With the mask cleared and the function set to null under one lock, no new call starts after
    // the unlock; running calls are only reported, not waited for.
    set_event_mask(vi, 0);
    LONG running = vi->vi_in_callback;
    if (running)
        kel_assert_noop("%s: Note: callback still in progress (%d)\n", __func__, (int)running);
    vi->vi_callback = nullptr;
    os_spin_unlock(&vi->vi_lock);
    // 1 is not a failure code: NT_SUCCESS accepts it, so a caller that is about to free the
    // argument must compare with 0.
    return running ? 1 : 0;
}

NTSTATUS kel_vap_info_get(kel_dev* sc, uint32_t if_id, uint32_t type, uint32_t* value)
{
    kel_dev_vap* avp = getset_vap(sc, if_id);
    if (!avp)
        return STATUS_INVALID_PARAMETER;
    switch (type) {
    // Gives the override when one is set, else the computed offset; the other type gives the raw
    // override, where 0 means none.
    case KEL_VAP_INFO_TSF_OFFSET:
        *value = effective_offset(avp);
        return STATUS_SUCCESS;
    case KEL_VAP_INFO_TSF_OFFSET_OVERRIDE:
        *value = (uint32_t)avp->av_tsfadjust_override;
        return STATUS_SUCCESS;
    default:
        kel_assert_noop("%s: unknown VAP info type=%d\n", __func__, (int)type);
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS kel_vap_info_set(kel_dev* sc, uint32_t if_id, uint32_t type, const uint32_t* value)
{
    kel_dev_vap* avp = getset_vap(sc, if_id);
    if (!avp)
        return STATUS_INVALID_PARAMETER;
    switch (type) {
    // This offset can be read but not set; the override is the way to change what get returns.
    case KEL_VAP_INFO_TSF_OFFSET:
        kel_assert_noop("%s: avp->av_tsfadjust should not be set. vap_if_id=%d\n", __func__, (int)if_id);
        return STATUS_INVALID_PARAMETER;
    case KEL_VAP_INFO_TSF_OFFSET_OVERRIDE:
        // Writing the same value again succeeds without a beacon sync or a notification.
        if (*value != avp->av_tsfadjust_override) {
            avp->av_tsfadjust_override = *value;
            kel_beacon_sync(sc, 255);
            // The listener gets the offset now in effect, not the value written: clearing an
            // override with av_tsfadjust at 500 reports 500.
            kel_vap_info_notify(sc, avp, effective_offset(avp));
        }
        return STATUS_SUCCESS;
    default:
        kel_assert_noop("%s: unknown VAP info type=%d\n", __func__, (int)type);
        return STATUS_INVALID_PARAMETER;
    }
}
