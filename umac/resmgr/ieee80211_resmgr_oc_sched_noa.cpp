// Notice of absence: from each new schedule, the periodic and one-shot
// absences every registered group owner must announce to its clients, and
// their delivery to the owners' handlers; the one-shot announcement of a
// single-channel off-channel period, and the empty set when the scheduler
// stops. Handlers run with the scheduler's spin lock held at DISPATCH: they
// must not block, nor register or unregister.
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap.h"

// Turns a schedule's slot list into absence descriptors, kept with a valid flag each in the
// private state of every registered vap that has one. The periodic pass must run before the
// one-shot pass, which may move the periodic start forward. The update step then hands whichever
// descriptors are valid to each handler. The single-channel path bypasses that stored state: it
// builds a descriptor on the spot and takes the scheduler lock itself, whereas the other walks
// rely on the caller to keep the handler list stable.
static struct ieee80211_rm_ocs_noa_handler* handler_of(LIST_ENTRY* e)
{
    return CONTAINING_RECORD(e, struct ieee80211_rm_ocs_noa_handler, link);
}

bool ieee80211_rm_ocs_is_noa_vap(struct ieee80211_oc_scheduler* sched, wlan_if_t vap)
{
    for (LIST_ENTRY* e = sched->noa_handlers.Flink; e != &sched->noa_handlers; e = e->Flink)
        if (handler_of(e)->vap == vap)
            return true;
    return false;
}

// A null vap gives false, so callers need not check first.
bool ieee80211_vap_p2p_go_is_set(wlan_if_t vap)
{
    return vap && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_P2P_GO) != 0;
}

// Distance between two 32-bit times in either order. The signed difference keeps it right across a
// wrap: 5 and 0xFFFFFFFB give 10. The times must lie less than 2^31 apart.
static uint32_t abs_diff(uint32_t a, uint32_t b)
{
    int32_t d = (int32_t)(a - b);
    return d < 0 ? (uint32_t)-d : (uint32_t)d;
}

void ieee80211_rm_ocs_compute_notice_of_absence_periodic(struct ieee80211_oc_scheduler* sched,
                                                         struct ieee80211_rm_ocs_schedule* schedule)
{
    for (LIST_ENTRY* h = sched->noa_handlers.Flink; h != &sched->noa_handlers; h = h->Flink) {
        wlan_if_t go = handler_of(h)->vap;
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(go);
        if (!priv)
            continue;
        // Cleared before the search, so an owner whose pattern is not found in this schedule keeps
        // no absence from the previous one.
        memset(&priv->rv_noa_periodic, 0, sizeof(priv->rv_noa_periodic));
        priv->rv_noa_periodic_valid = 0;

        /* A: the owner's slot; B: the first other vap's slot after it;
           E: the end of the last slot before the owner's next one, C. */
        int s = 0;
        uint32_t a = 0, b = 0, c = 0, end = 0;
        bool done = false;
        const struct ieee80211_rm_ocs_timeslot* prev = nullptr;
        for (LIST_ENTRY* e = schedule->slots.Flink; e != &schedule->slots && !done; e = e->Flink) {
            const struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
            const struct ieee80211_resmgr_oc_sched_req* req = slot->req;
            const bool owners = req->periodic && req->vap == go;
            switch (s) {
            case 0:
                // Only a high-priority slot of the owner can open the pattern; the slot that
                // closes it may have any priority.
                if (owners && req->priority == OC_REQ_PRIORITY_HIGH) {
                    a = slot->start;
                    s = 1;
                }
                break;
            case 1:
                // A one-shot slot breaks the regular spacing, so the search starts again from the
                // owner's next slot.
                if (!req->periodic) {
                    s = 0;
                } else if (!owners) {
                    b = slot->start;
                    s = 2;
                }
                break;
            case 2:
                if (!req->periodic) {
                    s = 0;
                } else if (owners) {
                    // prev may belong to a different vap than B, so one absence can span several
                    // vaps' slots. It is never null here, as two slots must have passed to reach
                    // this state.
                    end = prev->end;
                    c = slot->start;
                    done = true;
                }
                break;
            }
            prev = slot;
        }
        if (!done)
            continue;
        // A count of 255 means the absence repeats without end. With the owner at 0-40, others at
        // 40-70 and 70-100 and the owner again at 100, the start is 40, the duration 60 and the
        // interval 100.
        priv->rv_noa_periodic.count = 255;
        priv->rv_noa_periodic.priority = 3;
        priv->rv_noa_periodic.start = ieee80211_rm_ocs_from_sched(sched, b);
        priv->rv_noa_periodic.duration = abs_diff(end, b);
        priv->rv_noa_periodic.interval = abs_diff(c, a);
        priv->rv_noa_periodic_valid = 1;
    }
}

void ieee80211_rm_ocs_compute_notice_of_absence_oneshot(struct ieee80211_oc_scheduler* sched,
                                                        struct ieee80211_rm_ocs_schedule* schedule)
{
    for (LIST_ENTRY* h = sched->noa_handlers.Flink; h != &sched->noa_handlers; h = h->Flink) {
        wlan_if_t go = handler_of(h)->vap;
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(go);
        if (!priv)
            continue;
        memset(&priv->rv_noa_oneshot, 0, sizeof(priv->rv_noa_oneshot));
        priv->rv_noa_oneshot_valid = 0;

        bool first_own = true;
        for (LIST_ENTRY* e = schedule->slots.Flink; e != &schedule->slots; e = e->Flink) {
            const struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
            const struct ieee80211_resmgr_oc_sched_req* req = slot->req;
            if (req->periodic)
                continue;
            wlan_if_t v = req->vap;
            // A request with no vap or of another type counts as away from the owner's channel. So
            // does another vap's request unless both channels are known and share a frequency.
            const bool elsewhere = !v || req->type != OC_REQ_TYPE_VAP ||
                                   (v != go && !(v->iv_bsschan && go->iv_bsschan &&
                                                 ieee80211_resmgr_chan_same_freq(v->iv_bsschan, go->iv_bsschan)));
            if (elsewhere) {
                priv->rv_noa_oneshot.count = 1;
                priv->rv_noa_oneshot.priority = 1;
                priv->rv_noa_oneshot.start = ieee80211_rm_ocs_from_sched(sched, slot->start);
                priv->rv_noa_oneshot.duration = slot->end - slot->start;
                priv->rv_noa_oneshot.interval = 0;
                priv->rv_noa_oneshot_valid = 1;
                // Only the earliest such slot is announced; later ones are left out of this
                // schedule's result.
                break;
            }
            /* Time the owner spends on its own channel: its periodic
               absences resume in step after it. */
            struct ieee80211_resmgr_noa_schedule* p = &priv->rv_noa_periodic;
            // A cleared periodic descriptor has zero start and interval, so this test skips it and
            // also guards the division below.
            if (first_own && p->start && p->interval) {
                const uint32_t slot_end = ieee80211_rm_ocs_from_sched(sched, slot->end);
                // The signed test copes with clock wrap and leaves a start that is already later
                // alone. Otherwise the start moves by whole intervals, to at most the slot's end:
                // start 1000, interval 100 and end 1250 give 1200.
                if ((int32_t)(slot_end - p->start) > 0)
                    p->start += p->interval * ((slot_end - p->start) / p->interval);
            }
            first_own = false;
        }
    }
}

void ieee80211_rm_ocs_update_notice_of_absence(struct ieee80211_oc_scheduler* sched)
{
    for (LIST_ENTRY* h = sched->noa_handlers.Flink; h != &sched->noa_handlers; h = h->Flink) {
        struct ieee80211_rm_ocs_noa_handler* entry = handler_of(h);
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(entry->vap);
        // Lives on the stack, so the pointer is good only during the handler call. Only the first
        // n entries are filled, periodic before one-shot.
        struct ieee80211_resmgr_noa_schedule out[2];
        uint8_t n = 0;
        if (priv && priv->rv_noa_periodic_valid)
            out[n++] = priv->rv_noa_periodic;
        if (priv && priv->rv_noa_oneshot_valid)
            out[n++] = priv->rv_noa_oneshot;
        // Called even when n is 0, so that an owner with nothing to announce is told so.
        entry->handler(entry->arg, out, n);
    }
}

void ieee80211_rm_ocs_clear_notice_of_absence(struct ieee80211_oc_scheduler* sched)
{
    for (LIST_ENTRY* h = sched->noa_handlers.Flink; h != &sched->noa_handlers; h = h->Flink)
        handler_of(h)->handler(handler_of(h)->arg, nullptr, 0);
}

// Returns 1 if at least one handler was called, not how many, and 0 otherwise. Just one descriptor
// is built, so count must not exceed 1.
int ieee80211_rm_send_noa_for_active_go(struct ieee80211_resmgr* resmgr, int count)
{
    struct ieee80211_oc_scheduler* sched = resmgr ? resmgr->rm_oc_scheduler : nullptr;
    // With several channels active, absences come from the computed schedule instead.
    if (!sched || ieee80211_resmgr_is_multichan_active(resmgr))
        return 0;
    wlan_dev_t ic = resmgr->rm_ic;
    int called = 0;
    /* The handler list changes at PASSIVE as group owners come and go. */
    kdl_os_spin_lock(&sched->lock);
    for (LIST_ENTRY* h = sched->noa_handlers.Flink; h != &sched->noa_handlers; h = h->Flink) {
        struct ieee80211_rm_ocs_noa_handler* entry = handler_of(h);
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(entry->vap);
        if (!ieee80211_vap_p2p_go_is_set(entry->vap) || !priv || priv->rv_state != VAP_ACTIVE)
            continue;
        struct ieee80211_resmgr_noa_schedule noa;
        memset(&noa, 0, sizeof(noa));
        noa.count = 1;
        noa.priority = 1;
        noa.start = ic->ic_gettsf32(ic);
        // The estimate plus a margin of 20, scaled by 1000 to the microseconds of the TSF start:
        // an estimate of 100 gives 120000.
        noa.duration = (resmgr->rm_offchan_estimate + 20) * 1000;
        noa.interval = 0;
        entry->handler(entry->arg, &noa, (uint8_t)count);
        called = 1;
    }
    os_spin_unlock(&sched->lock);
    return called;
}
