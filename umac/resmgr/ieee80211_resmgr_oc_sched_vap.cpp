// The scheduler requests every vap owns, moved by the vap's transitions
// (start, active, stop) and by its MLME (beacon loss, an accepted
// authentication), and the vap's beacon timing as the scheduler reads it.
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_beacon_interval.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap.h"

/* The five requests of a vap, by index. */
enum {
    VAP_REQ_START = 0,     /* keeps the radio on the vap's channel while it starts */
    VAP_REQ_BEACON = 1,    /* the vap's slot around each of its beacons */
    VAP_REQ_SPARE_ONESHOT = 2,
    VAP_REQ_SPARE_PERIODIC = 3,
    VAP_REQ_MLME = 4,      /* beacon loss and authentication */
};
// In time units of 1024 us this is 20 TU out of every 100 TU.
#define VAP_REQ_BEACON_DURATION_US 20480u
#define VAP_REQ_BEACON_INTERVAL_US 102400u
#define NEXT_TBTT_MIN_LEAD_US 5000u

// Creates the vap's requests but starts none of them; the transitions and the MLME handler do that
// later. One failed allocation does not stop the others.
void ieee80211_resmgr_oc_sched_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                       struct ieee80211_resmgr_vap_priv* priv)
{
    if (!resmgr || !resmgr->rm_oc_scheduler || !priv)
        return;
    priv->rv_chan_share = 100;
    struct ieee80211_resmgr_oc_sched_req** r = priv->rv_sched_req;
    r[VAP_REQ_START] = ieee80211_resmgr_oc_sched_req_alloc(resmgr, vap, 1000, 0, OC_REQ_PRIORITY_HIGH, 0,
                                                           OC_REQ_TYPE_VAP);
    if (r[VAP_REQ_START])
        r[VAP_REQ_START]->urgent = 1;
    r[VAP_REQ_BEACON] = ieee80211_resmgr_oc_sched_req_alloc(resmgr, vap, 10, 102, OC_REQ_PRIORITY_HIGH, 1,
                                                            OC_REQ_TYPE_VAP);
    if (r[VAP_REQ_BEACON]) {
        // Set directly in us, in place of the 10 and 102 passed above. A period of 102000 us would
        // fall 400 us short of 100 TU each round, and the slots would drift away from beacons sent
        // every 100 TU.
        r[VAP_REQ_BEACON]->duration = VAP_REQ_BEACON_DURATION_US;
        r[VAP_REQ_BEACON]->interval = VAP_REQ_BEACON_INTERVAL_US;
    }
    r[VAP_REQ_SPARE_ONESHOT] = ieee80211_resmgr_oc_sched_req_alloc(resmgr, vap, 0, 0, OC_REQ_PRIORITY_LOW, 0,
                                                                   OC_REQ_TYPE_VAP);
    r[VAP_REQ_SPARE_PERIODIC] = ieee80211_resmgr_oc_sched_req_alloc(resmgr, vap, 0, 0, OC_REQ_PRIORITY_LOW, 1,
                                                                    OC_REQ_TYPE_VAP);
    r[VAP_REQ_MLME] = ieee80211_resmgr_oc_sched_req_alloc(resmgr, vap, 1000, 0, OC_REQ_PRIORITY_HIGH, 0,
                                                          OC_REQ_TYPE_VAP);
    if (r[VAP_REQ_MLME])
        r[VAP_REQ_MLME]->urgent = 1;
}

// Stops each request before freeing it, then clears the pointer so that a second call finds
// nothing left to free.
void ieee80211_resmgr_oc_sched_vdetach(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv)
{
    if (!resmgr || !priv)
        return;
    for (int i = 0; i < IEEE80211_RESMGR_VAP_SCHED_REQS; i++) {
        if (!priv->rv_sched_req[i])
            continue;
        ieee80211_resmgr_oc_sched_req_stop(resmgr, priv->rv_sched_req[i]);
        ieee80211_resmgr_oc_sched_req_free(resmgr, priv->rv_sched_req[i]);
        priv->rv_sched_req[i] = nullptr;
    }
}

int32_t ieee80211_resmgr_oc_sched_get_vap_status(struct ieee80211_resmgr* resmgr,
                                                 struct ieee80211_resmgr_vap_priv* priv)
{
    if (!resmgr || !resmgr->rm_oc_scheduler || !priv)
        return 0;
    return priv->rv_chan_share;
}

/* Beacon loss raises the vap's one-second request, its end withdraws it. */
static void ieee80211_rm_ocs_mlme_event_handler(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg)
{
    (void)vap;
    // This is the private area passed at registration, so it has to outlive the registration.
    struct ieee80211_resmgr_vap_priv* priv = (struct ieee80211_resmgr_vap_priv*)arg;
    struct ieee80211_resmgr* resmgr = priv->rv_resmgr;
    if (!resmgr || !resmgr->rm_oc_scheduler)
        return;
    struct ieee80211_resmgr_oc_sched_req* req = priv->rv_sched_req[VAP_REQ_MLME];
    switch (event->type) {
    case IEEE80211_MLME_EVENT_BEACON_MISS:
    // Both events raise the same request, so a later BEACON_MISS_CLEAR also withdraws one that an
    // authentication raised.
    case IEEE80211_MLME_EVENT_STA_AUTH:
        ieee80211_resmgr_oc_sched_start_request(resmgr, req);
        break;
    case IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR:
        ieee80211_resmgr_oc_sched_stop_request(resmgr, req);
        break;
    default:
        break;
    }
}

/* The vaps as the scheduler sees them; debug output only. */
static void ieee80211_vap_iter_dump_info(void* arg, wlan_if_t vap, int is_last)
{
    (void)arg;
    (void)is_last;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_RESMGR_MSG, "%s: vap-%u state %d share %d\n", __func__,
                         (unsigned)vap->iv_unit, priv ? (int)priv->rv_state : -1, priv ? (int)priv->rv_chan_share : 0);
}

// Moves the vap's requests and its MLME listener but does not run the scheduler, which is left to
// the caller. While the scheduler is switched off nothing changes, not even the listener.
void ieee80211_resmgr_oc_sched_vap_transition_priv(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                   struct ieee80211_resmgr_vap_priv* priv, int transition)
{
    struct ieee80211_oc_scheduler* sched = resmgr ? resmgr->rm_oc_scheduler : nullptr;
    if (!sched || !priv || sched->on_off != OC_SCHED_ON)
        return;
    struct ieee80211_resmgr_oc_sched_req** r = priv->rv_sched_req;
    switch (transition) {
    case OC_SCHED_VAP_TRANSITION_START:
        // A failed registration is only logged, and the start request still goes ahead.
        if (wlan_mlme_register_event_handlers(vap, ieee80211_rm_ocs_mlme_event_handler, priv) != 0)
            IEEE80211_IC_DPRINTF(resmgr->rm_ic, IEEE80211_RESMGR_MSG, "%s: no MLME listener\n", __func__);
        /* Restarted, so its time counts again from 0. */
        ieee80211_resmgr_oc_sched_req_stop(resmgr, r[VAP_REQ_START]);
        ieee80211_resmgr_oc_sched_req_start(resmgr, r[VAP_REQ_START]);
        wlan_for_each_vap(resmgr->rm_ic, ieee80211_vap_iter_dump_info, nullptr);
        break;
    case OC_SCHED_VAP_TRANSITION_ACTIVE:
        if (wlan_mlme_register_event_handlers(vap, ieee80211_rm_ocs_mlme_event_handler, priv) != 0)
            IEEE80211_IC_DPRINTF(resmgr->rm_ic, IEEE80211_RESMGR_MSG, "%s: no MLME listener\n", __func__);
        // The periodic beacon slots begin here, not at START; the start request is not stopped at
        // this point.
        ieee80211_resmgr_oc_sched_req_start(resmgr, r[VAP_REQ_BEACON]);
        wlan_for_each_vap(resmgr->rm_ic, ieee80211_vap_iter_dump_info, nullptr);
        break;
    case OC_SCHED_VAP_TRANSITION_STOP:
        // The listener goes first, with the handler and arg it was registered with. Otherwise an
        // event arriving after the loop could raise the MLME request again on a stopped vap.
        wlan_mlme_unregister_event_handlers(vap, ieee80211_rm_ocs_mlme_event_handler, priv);
        for (int i = 0; i < IEEE80211_RESMGR_VAP_SCHED_REQS; i++)
            ieee80211_resmgr_oc_sched_req_stop(resmgr, r[i]);
        break;
    default:
        break;
    }
}

// Applies the transition and then runs the scheduler once, in that order, so that the run sees the
// requests in their new state.
void ieee80211_resmgr_oc_sched_vap_transition(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                              struct ieee80211_resmgr_vap_priv* priv, int transition)
{
    struct ieee80211_oc_scheduler* sched = resmgr ? resmgr->rm_oc_scheduler : nullptr;
    if (!sched || sched->on_off != OC_SCHED_ON)
        return;
    ieee80211_resmgr_oc_sched_vap_transition_priv(resmgr, vap, priv, transition);
    ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_VAP_TRANSITION);
}

// Gives the radio TSF of the vap's next beacon that is not too close. It shifts the radio's clock
// into BSS time, rounds up to a multiple of the beacon interval and shifts the result back. The
// interval must not be 0, because it divides.
uint32_t ieee80211_resmgr_vap_next_tbtt(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    uint32_t direction = 0;
    uint64_t magnitude = 0;
    ieee80211_vap_get_tsf_offset(vap, &direction, &magnitude);

    /* In the BSS's own time the beacons fall on multiples of the interval. */
    uint64_t t = ic->ic_gettsf64(ic);
    t = direction == 1 ? t - magnitude : t + magnitude;
    const uint64_t b = ieee80211_get_beacon_interval_us(vap);
    // The result is always later than t, even when t is itself a multiple. With b = 102400, t =
    // 1000000 gives 1024000, which is 24000 us ahead and is kept; t = 1020000 gives the same
    // beacon only 4000 us ahead, so the next one, 1126400, is taken.
    uint64_t next = (t + b) / b * b;
    if (next - t < NEXT_TBTT_MIN_LEAD_US)
        next += b;
    next = direction == 1 ? next + magnitude : next - magnitude;
    // Only the low 32 bits are kept, so two results have to be compared by their signed
    // difference, which stays right across a wrap.
    return (uint32_t)next;
}
