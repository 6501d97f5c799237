// The discovery the "P2PPROTDISC" machine runs: the steps of each
// discovery type and how a discovery ends, is restarted or aborted, the
// timing of discoverable listening, the mini-find that locates a peer
// before a frame is sent to it, and transmits during an on-channel period.
#include "umac/p2p/ieee80211_p2p_prot_disc.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

// A null vap prints nothing, and the format arguments are evaluated only when the P2P message
// class is on, so an argument must not carry a side effect the code depends on. The vap expression
// itself is evaluated more than once.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

#define STATUS_UNSUCCESSFUL_P2P 0xC0000001u
#define STATUS_MEDIA_IN_USE_P2P 0xC0232001u
#define STATUS_NO_MEMORY_P2P 0xC000009Au

// These two limits decide whether a successful discovery runs again: at least 500 ms of its
// timeout must remain, and unless it stops on a found peer, less than 4000 ms may have gone by.
// Both are tested in complete_disc_scan_req_event.
#define DISC_RESTART_MIN_LEFT_MS 500
#define DISC_RESTART_MAX_ELAPSED_MS 4000
#define SOCIAL_CYCLE_MS 160
#define SOCIAL_CYCLE_IDLE_BELOW_MS 155
// The counter starts at 1 and is tested before it is raised, so the scan started at 17 raises it
// to 18 and one discovery makes 18 social scans in all.
#define SOCIAL_SCANS_MAX_CYCLE 17
#define FIND_CYCLES 5
#define PROBE_RESP_IE_BUF 255

static kdl_mem_handle* mem(struct ieee80211_p2p_prot* prot) { return ieee80211_ic_mem(prot->ic); }

static struct p2p_device_filter* filters_of(struct p2p_disc_scan_info* info)
{
    // The offset counts bytes from the start of the record. An offset of 0 means there are no
    // filters and would give the record's own head, so the caller tests filter_offset before it
    // reads through the result.
    return (struct p2p_device_filter*)((uint8_t*)info + info->filter_offset);
}

// Ownership of the record passes on with this call. Whether it is posted or refused, the caller
// must not touch it after the return.
int dispatch_disc_scan_req(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info)
{
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    d.event = P2P_DISC_EVENT_DISC_SCAN_REQ;
    d.u.disc_scan = info;
    if (p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d) != 0) {
        P2P_DPRINTF(prot->vap, "%s: Error: DISC_SCAN_REQ not posted\n", __func__);
        OS_FREE(mem(prot), info);
        return (int)STATUS_NO_MEMORY_P2P;
    }
    return 0;
}

/* ---- steps ---- */

int st_disc_scan_request_scan(struct ieee80211_p2p_prot* prot, uint32_t scan_type, struct p2p_disc_scan_info* info)
{
    (void)info;
    // A nonzero return means no scan was started. st_disc_scan_next_step treats every such status
    // alike, an unsupported type included: it rolls the step back and tries again later.
    switch (scan_type) {
    case P2P_PROT_SCAN_TYPE_FULL:
    case P2P_PROT_SCAN_TYPE_PARTIAL:
    case P2P_PROT_SCAN_TYPE_SOCIAL:
    case P2P_PROT_SCAN_TYPE_FIND_DEV:
        return ieee80211_p2p_prot_request_scan(&prot->scan_ctx, (int)scan_type, nullptr);
    case P2P_PROT_SCAN_TYPE_LISTEN:
        return p2p_prot_request_listen_scan(prot, 0);
    default:
        return (int)STATUS_UNSUCCESSFUL_P2P;
    }
}

static void load_scan_ctx(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info)
{
    // Run only while scan_step is 0, at the first step of a discovery or of a restarted one, so
    // the scans that follow share one setup. probe_ie and scan_ssid point into the record instead
    // of holding copies, so they are good only as long as the record lives.
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    sc->find_dev_chan = info->dest_freq;
    sc->partial_scan_index = 0;
    sc->force_legacy = info->force_legacy != 0;
    sc->probe_ie_len = info->ie_len;
    sc->probe_ie = info->ie_len ? (uint8_t*)info + info->ie_offset : nullptr;
    sc->scan_ssid = info->ssid_offset ? (const struct wlan_ssid_entry*)((uint8_t*)info + info->ssid_offset) : nullptr;
}

/* The step after the one just finished: a scan type, or 0 to complete. A
   0 step with *idle set means an idle wait of the social-channel pacing. */
static uint32_t choose_step(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info, uint32_t disc_type,
                            int* idle)
{
    // A count of zero is taken as one, because n - 1 is unsigned and would wrap.
    const uint32_t n = prot->scan_ctx.num_scan_chans ? prot->scan_ctx.num_scan_chans : 1;
    // Rounds needed for partial scans to cover the whole channel list, rounded up: a list of
    // exactly P2P_PARTIAL_SCAN_STEP channels takes 1 round, one channel more takes 2.
    const int32_t F = (int32_t)((n - 1) / P2P_PARTIAL_SCAN_STEP + 1);
    const uint32_t done = info->scan_step;
    int32_t* cycles = &info->num_find_cycle;
    *idle = 0;
    switch (disc_type) {
    case disc_type_scan_only:
        if (done == 0) {
            // A known frequency is tried first. The counter goes 5, 4, 3, 2, 1 over five FIND_DEV
            // scans, and when it reaches 0 it is reloaded with F for the social and partial
            // rounds.
            if (info->dest_freq) {
                *cycles = FIND_CYCLES;
                return P2P_PROT_SCAN_TYPE_FIND_DEV;
            }
            *cycles = F;
            return P2P_PROT_SCAN_TYPE_SOCIAL;
        }
        if (done == P2P_PROT_SCAN_TYPE_FIND_DEV) {
            if (--*cycles < 1) {
                *cycles = F;
                return P2P_PROT_SCAN_TYPE_SOCIAL;
            }
            return P2P_PROT_SCAN_TYPE_FIND_DEV;
        }
        if (done == P2P_PROT_SCAN_TYPE_SOCIAL)
            return info->soc_chans_only ? P2P_PROT_SCAN_TYPE_SOCIAL : P2P_PROT_SCAN_TYPE_PARTIAL;
        // A round ends with its partial scan, so F = 3 gives social and partial three times and
        // then completion.
        if (done == P2P_PROT_SCAN_TYPE_PARTIAL)
            return --*cycles < 1 ? 0 : P2P_PROT_SCAN_TYPE_SOCIAL;
        break;
    case disc_type_find_only:
        if (done == 0) {
            *cycles = FIND_CYCLES;
            return P2P_PROT_SCAN_TYPE_SOCIAL;
        }
        if (done == P2P_PROT_SCAN_TYPE_SOCIAL)
            return P2P_PROT_SCAN_TYPE_LISTEN;
        if (done == P2P_PROT_SCAN_TYPE_LISTEN) {
            // The counter is tested before it is lowered, so the starting value of 5 gives six
            // pairs of social scan and listen: the first one and one for each value from 5 down to
            // 1.
            if (*cycles < 1)
                return 0;
            --*cycles;
            return P2P_PROT_SCAN_TYPE_SOCIAL;
        }
        break;
    case disc_type_auto:
    case disc_type_find_dev: {
        // The two types share one cycle and differ in the step that opens a round: a social scan
        // for auto, a FIND_DEV scan followed by a social scan for find_dev.
        const uint32_t home =
            disc_type == disc_type_auto ? (uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL : (uint32_t)P2P_PROT_SCAN_TYPE_FIND_DEV;
        if (done == 0) {
            *cycles = F;
            return home;
        }
        if (disc_type == disc_type_find_dev && done == P2P_PROT_SCAN_TYPE_FIND_DEV)
            return P2P_PROT_SCAN_TYPE_SOCIAL;
        // This test must come before the plain social case below. With soc_chans_only set the
        // social scan closes the round, and otherwise the partial scan does.
        if ((done == P2P_PROT_SCAN_TYPE_SOCIAL && info->soc_chans_only) || done == P2P_PROT_SCAN_TYPE_PARTIAL) {
            if (--*cycles < 1)
                return 0;
            // The lowered counter decides whether a listen comes between two rounds. The last
            // round completes above without one, and a listen does not use up a round.
            return should_listen_in_find_cycle(prot, *cycles) ? (uint32_t)P2P_PROT_SCAN_TYPE_LISTEN : home;
        }
        if (done == P2P_PROT_SCAN_TYPE_SOCIAL)
            return P2P_PROT_SCAN_TYPE_PARTIAL;
        if (done == P2P_PROT_SCAN_TYPE_LISTEN)
            return home;
        break;
    }
    case disc_type_scan_social_channels: {
        const uint64_t now = os_get_timestamp_ms();
        if (done == 0) {
            *cycles = 1;
            info->idle_done = 0;
            info->cycle_start_ms = now;
            return P2P_PROT_SCAN_TYPE_SOCIAL;
        }
        // The step may be reached by the pacing timer or by a scan that ended, so a timer still
        // running is stopped before the next cycle is worked out.
        p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_NEXT_CYCLE_START);
        if (*cycles > SOCIAL_SCANS_MAX_CYCLE)
            return 0;
        const uint64_t elapsed = now - info->cycle_start_ms;
        // Cycles are spaced about 160 ms apart. A scan that ended after 40 ms waits another 120
        // ms, while one that took 155 ms or more goes straight on. idle_done keeps the call after
        // the wait from waiting a second time.
        if (!info->idle_done && elapsed < SOCIAL_CYCLE_IDLE_BELOW_MS) {
            info->idle_done = 1;
            p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_NEXT_CYCLE_START, (uint32_t)(SOCIAL_CYCLE_MS - elapsed));
            P2P_DPRINTF(prot->vap, "%s: idle cycle for %d ms\n", __func__, (int)(SOCIAL_CYCLE_MS - elapsed));
            *idle = 1;
            return 0;
        }
        info->cycle_start_ms = now;
        ++*cycles;
        info->idle_done = 0;
        return P2P_PROT_SCAN_TYPE_SOCIAL;
    }
    default:
        break;
    }
    // Reached when the finished step does not belong to the discovery type, or the type is
    // unknown: the same step is repeated, or a social scan starts if nothing has run yet.
    return done ? done : (uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL;
}

void st_disc_scan_next_step(struct ieee80211_p2p_prot* prot, uint32_t disc_type, uint8_t* next_state)
{
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: called but no current scan parameters.\n", __func__);
        return;
    }
    // Must precede the choice below, because choose_step reads only the record and the channel
    // count, while the scan request reads the context loaded here.
    if (info->scan_step == 0)
        load_scan_ctx(prot, info);
    // Both values are kept because choose_step has already changed the counter by the time a scan
    // request can fail.
    const uint32_t finished = info->scan_step;
    const int32_t cycles_before = info->num_find_cycle;
    int idle = 0;
    const uint32_t step = choose_step(prot, info, disc_type, &idle);
    // scan_step still names the finished social scan, so the next call takes the same branch
    // again, this time with idle_done set.
    if (idle)
        return;
    if (step == 0) {
        // Completion may free the record or post it again, so info must not be used past this
        // call. A mini-find that found its peer can name the next state through ns, and otherwise
        // the machine goes idle.
        uint8_t ns = NO_STATE;
        st_disc_scan_complete_req(prot, 0, &ns);
        if (ns == NO_STATE) {
            P2P_DPRINTF(prot->vap, "%s: Disc scan done. Switch back to IDLE state.\n", __func__);
            ns = P2P_DISC_IDLE;
        }
        *next_state = ns;
        return;
    }
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_SCAN);
    // The step is recorded and its progress flags are cleared before the request, so they already
    // describe the new scan when it is made.
    info->scan_step = step;
    info->scan_started = 0;
    info->on_chan_started = 0;
    const int r = st_disc_scan_request_scan(prot, step, info);
    if (r != 0) {
        P2P_DPRINTF(prot->vap, "%s: Warning: st_disc_scan_request_scan(%d) failed (ret=0x%x).  Orig ScanType=%d, "
                    "disc_type=%d, Retry later.\n", __func__, step, r, finished, disc_type);
        // Putting back the finished step and the counter makes the retry choose from the same
        // position. Without this a refused partial scan would count as done and use up a round.
        info->scan_step = finished;
        info->num_find_cycle = cycles_before;
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_SCAN, P2P_DISC_RETRY_SET_MS);
    }
}

/* ---- completion ---- */

void complete_disc_scan_req_event(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info, uint32_t status,
                                  uint8_t* next_state)
{
    // Takes the record over from st_disc_scan_complete_req and disposes of it in one of three
    // ways: a mini-find answers its transmit and is freed, a discovery with time left is posted
    // again, and any other is reported and freed.
    clear_desired_peer(prot);
    if (info->minifind) {
        complete_minifind_tx_fr_req_event(prot, info, status, next_state);
        OS_FREE(mem(prot), info);
        return;
    }
    if (prot->delay_probe_req_ie) {
        prot->delay_probe_req_ie = 0;
        P2P_DPRINTF(prot->vap, "%s: restore the default ProbeReq IE\n", __func__);
        wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, prot->probe_req_ie, prot->probe_req_ie_len);
    }
    // A failed status is reported at once. So is a discovery that was to stop on a found peer and
    // did find it. Only the remaining successes are considered for another run.
    if (status == 0 && !(info->stop_when_disc && info->found)) {
        const uint64_t elapsed = os_get_timestamp_ms() - info->req_time_ms;
        if (info->stop_when_disc || elapsed < DISC_RESTART_MAX_ELAPSED_MS) {
            // Adding the margin to elapsed avoids an unsigned subtraction that could wrap. With a
            // timeout of 5000 and 3000 ms gone, 5000 >= 3500 holds and the discovery restarts with
            // 2000 ms left; at 4600 ms, 5000 >= 5100 fails and it is reported.
            if (info->timeout >= elapsed + DISC_RESTART_MIN_LEFT_MS) {
                // The frequency is dropped just below, so a find_dev discovery has no channel left
                // to aim at and goes on as auto.
                if (info->disc_type == disc_type_find_dev)
                    info->disc_type = disc_type_auto;
                info->found = 0;
                info->dest_freq = 0;
                struct p2p_device_filter* f = filters_of(info);
                for (uint32_t i = 0; info->filter_offset && i < info->filter_num; i++)
                    f[i].discovered = 0;
                // timeout and req_time_ms keep their first values, so repeated restarts are all
                // measured against the original request and cannot stretch the total time.
                info->time_left = info->timeout - (uint32_t)elapsed;
                // Step 0 makes st_disc_scan_next_step load the scan context again and set up a new
                // cycle counter.
                info->scan_step = 0;
                P2P_DPRINTF(prot->vap, "%s: restart the discovery, time left=%d\n", __func__, info->time_left);
                dispatch_disc_scan_req(prot, info);
                return;
            }
            if (info->stop_when_disc)
                P2P_DPRINTF(prot->vap, "%s: not sure if desired peer is found but anyway, no time(%d) for retry.\n",
                            __func__, (int)(info->timeout - elapsed));
            else
                P2P_DPRINTF(prot->vap, "%s: Did not spend enough time scanning but anyway, no time(%d) for retry.\n",
                            __func__, (int)(info->timeout - elapsed));
        }
    }
    // The notice lies inside the record, which is freed right after the handler returns, so the
    // handler must not keep the pointer.
    info->compl_event.type = IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL;
    info->compl_event.status = status;
    prot->evhandler(prot->evhandler_arg, &info->compl_event);
    OS_FREE(mem(prot), info);
}

void st_disc_scan_complete_req(struct ieee80211_p2p_prot* prot, uint32_t status, uint8_t* next_state)
{
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE);
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: called but no current scan parameters.\n", __func__);
        return;
    }
    // The record is detached before it is completed. Completion can post it again or free it, and
    // code run from there must not find it as the current discovery.
    prot->curr_disc_scan_info = nullptr;
    prot->disc_scan_active = 0;
    complete_disc_scan_req_event(prot, info, status, next_state);
}

void p2p_disc_scan_abort(struct ieee80211_p2p_prot* prot)
{
    // The flag has to be set before completion, which reads it to fail the transmit without
    // looking for the peer. An expired discovery timer comes through here too, so a mini-find that
    // runs out of time ends the same way.
    if (prot->curr_disc_scan_info && prot->curr_disc_scan_info->minifind)
        prot->curr_disc_scan_info->minifind_aborted = 1;
    uint8_t ns = NO_STATE;
    // The state completion asks for is dropped on purpose: the abort is called from within other
    // handlers, which choose the next state themselves.
    st_disc_scan_complete_req(prot, STATUS_MEDIA_IN_USE_P2P, &ns);
    if (ns != NO_STATE)
        P2P_DPRINTF(prot->vap, "%s: Ignore state change to %s(%d) after calling st_listen_abort_disc_scan().\n",
                    __func__, ieee80211_sm_state_name(prot->disc_sm, ns), ns);
}

void disc_scan_timer_expired(struct ieee80211_p2p_prot* prot)
{
    P2P_DPRINTF(prot->vap, "%s: Timeout while waiting for device discovery to complete. Abort.\n", __func__);
    p2p_disc_scan_abort(prot);
}

/* ---- discoverable listening ---- */

void calc_listen_period_n_interval(struct ieee80211_p2p_prot* prot, uint16_t* period, uint16_t* interval)
{
    *period = 0;
    *interval = 0;
    // With listening off both results stay 0, so the caller gets a defined answer in every case.
    if (prot->listen_state == 0)
        return;
    struct ieee80211_vap_opmode_count all;
    memset(&all, 0, sizeof(all));
    wlan_iterate_vaps_by_opmode(prot->ic, &all);
    const uint32_t ready_ap = wlan_vap_count_by_opmode(prot->ic, IEEE80211_M_HOSTAP);
    const uint32_t ready_ibss = wlan_vap_count_by_opmode(prot->ic, IEEE80211_M_IBSS);
    const uint32_t ready_sta = wlan_vap_count_by_opmode(prot->ic, IEEE80211_M_STA);
    // The counts over all vaps decide which kind matters, and the per-mode counts supply the
    // number. Stations are looked at only when no access point or IBSS was counted, so the
    // access-point timing wins when both exist.
    uint32_t ap_active = 0, sta_active = 0;
    /* The device vap itself is an access-point vap. */
    if ((all.hostap >= 1 && all.hostap - 1 >= 1) || all.btamp || all.ibss)
        ap_active = ready_ap ? ready_ap : ready_ibss;
    if (ap_active == 0 && all.sta >= 1)
        sta_active = ready_sta;
    // Listen state 2 asks for more listening. As period and interval, an active access point gives
    // 175/300 instead of 175/400, an active station 400/450 instead of 300/1200, and neither of
    // them 500/500 instead of 500/1000.
    const int high = prot->listen_state == 2;
    if (ap_active >= 1) {
        *period = 175;
        *interval = high ? 300 : 400;
    } else if (sta_active == 0) {
        *period = 500;
        *interval = high ? 500 : 1000;
    } else {
        *period = high ? 400 : 300;
        *interval = high ? 450 : 1200;
    }
}

void st_idle_discoverability_listen_timer_event(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    // A listen timer that was already under way can still arrive after discoverability is turned
    // off, and it must not move the machine out of idle.
    if (!prot->is_discoverable) {
        P2P_DPRINTF(prot->vap, "%s: called but is_discoverable is false. Ignored.\n", __func__);
        return;
    }
    *next_state = P2P_DISC_PRE_LISTEN;
}

void st_pre_listen_req_scan(struct ieee80211_p2p_prot* prot)
{
    // A nonzero return is a refusal and arms the retry timer. An accepted request arms the other
    // timer, which bounds the wait for the channel switch.
    if (p2p_prot_request_listen_scan(prot, prot->listen_period))
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
    else
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_SET_CHAN_SWITCH, P2P_DISC_SET_CHAN_SWITCH_MS);
}

int create_and_add_probe_resp_ie(struct ieee80211_p2p_prot* prot)
{
    auto* buf = (uint8_t*)OS_MALLOC(mem(prot), PROBE_RESP_IE_BUF, nullptr);
    if (!buf) {
        P2P_DPRINTF(prot->vap, "%s: Error: OS_MALLOC failed. Size=%d.\n", __func__, PROBE_RESP_IE_BUF);
        return (int)STATUS_NO_MEMORY_P2P;
    }
    uint32_t len = 0;
    int status = p2p_prot_add_probe_resp_ie(prot, buf, PROBE_RESP_IE_BUF, &len);
    // The element is installed only if it was built, so a build error is what the caller gets
    // back. The scratch buffer is freed on both paths.
    if (status == 0)
        status = wlan_mlme_app_ie_set(prot->app_ie, IEEE80211_FRAME_TYPE_PROBERESP, buf, len);
    OS_FREE(mem(prot), buf);
    return status;
}

/* ---- mini-find ---- */

struct p2p_disc_scan_info* create_minifind_disc_scan_request(struct ieee80211_p2p_prot* prot, uint32_t event,
                                                             struct p2p_tx_event_info* tx)
{
    // One allocation holds the request and its single filter, which starts right behind the head.
    // Freeing req therefore frees the filter as well.
    const uint32_t size = (uint32_t)(sizeof(struct p2p_disc_request) + sizeof(struct p2p_device_filter));
    auto* req = (struct p2p_disc_request*)OS_MALLOC(mem(prot), size, nullptr);
    if (!req) {
        P2P_DPRINTF(prot->vap, "%s: failed to alloc param buf, size=%d\n", __func__, size);
        return nullptr;
    }
    // Clearing the block leaves the element pointer null and its length 0, so the mini-find brings
    // no elements of its own.
    memset(req, 0, size);
    req->disc_type = disc_type_auto;
    req->forced = 1;
    req->scan_type = 2;
    req->timeout = tx->timeout_ms;
    req->force_legacy = 0;
    req->filters = (struct p2p_device_filter*)(req + 1);
    req->num_filters = 1;
    struct p2p_device_filter* f = req->filters;
    memcpy(f->dev_addr, tx->peer_dev_addr, IEEE80211_ADDR_LEN);
    const struct p2p_group_id_rec* grp = nullptr;
    if (tx->grp_id_given)
        grp = &tx->grp_id;
    else if (p2p_tx_frame_type(tx) == P2P_TX_PROV_DISC_REQ && tx->params.u.req.u.prov_disc.grp_id_given)
        grp = &tx->params.u.req.u.prov_disc.grp_id;
    if (grp) {
        // The length is capped at 32 because it also sets how many bytes are copied into the
        // filter's SSID.
        f->grp_ssid.len = grp->ssid_len <= 32 ? grp->ssid_len : 32;
        memcpy(f->grp_ssid.ssid, grp->ssid, f->grp_ssid.len);
        // A known group narrows the search to its owner under that SSID. Without one, the wildcard
        // SSID is used and the peer is accepted as a device or as a group owner.
        f->bitmask = P2P_FILTER_GO;
    } else {
        f->grp_ssid.len = P2P_WILDCARD_SSID_LEN;
        memcpy(f->grp_ssid.ssid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN);
        f->bitmask = P2P_FILTER_DEVICE | P2P_FILTER_GO;
    }
    struct p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, req);
    OS_FREE(mem(prot), req);
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: failed to prepare event info structure for discovery scan.\n", __func__);
        return nullptr;
    }
    // From here the record carries the transmit, which is not in curr_tx_info while the mini-find
    // runs. Whatever ends the record must also answer the transmit.
    info->minifind = 1;
    info->minifind_tx_info = tx;
    info->minifind_event = event;
    return info;
}

void start_minifind(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx, int go_to_discscan,
                    uint8_t* next_state)
{
    // Only one transmit can be current. The older one is taken out of its slot before it is
    // completed, so nothing reached from the completion can find it and finish it twice.
    if (prot->curr_tx_info) {
        P2P_DPRINTF(prot->vap, "%s: Warning: Two Tx request. Failed the first one (%p) with error.\n", __func__,
                    (void*)prot->curr_tx_info);
        struct p2p_tx_event_info* old = prot->curr_tx_info;
        prot->curr_tx_info = nullptr;
        complete_tx_action_frame_event(prot, old, STATUS_UNSUCCESSFUL_P2P);
    }
    // The old discovery must be ended before the new record is installed, since the abort acts on
    // whatever record is current and would otherwise end the mini-find itself.
    if (prot->curr_disc_scan_info) {
        P2P_DPRINTF(prot->vap, "%s: fails pending discovery scan request since mini-find is starting\n", __func__);
        p2p_disc_scan_abort(prot);
    }
    struct p2p_disc_scan_info* info = create_minifind_disc_scan_request(prot, event, tx);
    if (!info) {
        P2P_DPRINTF(prot->vap, "%s: abort tx request since create_minifind_disc_scan_request() failed.\n", __func__);
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
        return;
    }
    // set_device_filters reads the current record, so the record has to be in place first.
    prot->curr_disc_scan_info = info;
    set_device_filters(prot);
    tx->minifind_start_ms = os_get_timestamp_ms();
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_TX_REQ_EXPIRE, tx->timeout_ms);
    // The scan timer runs out 1 ms before the transmit's own, for example 2999 against 3000, so
    // the mini-find is ended first and its transmit is answered from there. The floor of 1 keeps a
    // timeout of 0 or 1 from giving a zero or wrapped delay.
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE, tx->timeout_ms > 1 ? tx->timeout_ms - 1 : 1);
    P2P_DPRINTF(prot->vap, "%s: Start the mini-find. Timeout is %d\n", __func__, tx->timeout_ms);
    if (go_to_discscan)
        p2p_prot_start_disc_scan(prot, next_state);
    else
        *next_state = P2P_DISC_IDLE;
}

void complete_minifind_tx_fr_req_event(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info,
                                       uint32_t status, uint8_t* next_state)
{
    struct p2p_tx_event_info* tx = info->minifind_tx_info;
    // With no transmit attached there is nobody to answer. The record itself is freed by the
    // caller on every path of this function.
    if (!tx)
        return;
    if (info->minifind_aborted) {
        P2P_DPRINTF(prot->vap, "%s: Discovery scan for mini-find aborted.\n", __func__);
        info->minifind_tx_info = nullptr;
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
        return;
    }
    // A failed scan does not settle the matter, since the peer may have been heard before the
    // failure. Only the abort flag skips the lookup.
    if (status)
        P2P_DPRINTF(prot->vap, "%s: mini-find status=0x%x. Still try to find peer\n", __func__, status);
    const struct p2p_group_id_rec* grp = nullptr;
    if (p2p_tx_frame_type(tx) == P2P_TX_PROV_DISC_REQ && tx->params.u.req.u.prov_disc.grp_id_given)
        grp = &tx->params.u.req.u.prov_disc.grp_id;
    else if (tx->grp_id_given)
        grp = &tx->grp_id;
    struct p2p_ssid ssid;
    memset(&ssid, 0, sizeof(ssid));
    if (grp) {
        ssid.len = grp->ssid_len <= 32 ? grp->ssid_len : 32;
        memcpy(ssid.ssid, grp->ssid, ssid.len);
    }
    struct ieee80211_scan_entry* entry = nullptr;
    struct ieee80211_scan_p2p_info pinfo;
    memset(&pinfo, 0, sizeof(pinfo));
    // With a group the peer is sought as the owner of that SSID, and otherwise as a device under
    // any SSID.
    int found = find_p2p_peer(prot, tx->peer_dev_addr, grp ? P2P_FILTER_GO : P2P_FILTER_DEVICE, grp ? &ssid : nullptr,
                              &entry, &pinfo);
    // A provision discovery request can also go to the peer as a device, so a missing group owner
    // gets a second lookup without the SSID.
    if (!found && grp && p2p_tx_frame_type(tx) == P2P_TX_PROV_DISC_REQ)
        found = find_p2p_peer(prot, tx->peer_dev_addr, P2P_FILTER_DEVICE, nullptr, &entry, &pinfo);
    if (found && entry) {
        // A frequency of 0 is passed when the entry's P2P information names no channel. The entry
        // is used by this call, so its reference is released only afterwards.
        post_minifind_start_tx_action(prot, info, entry, pinfo.chan ? pinfo.chan->ic_freq : 0, next_state);
        ieee80211_scan_entry_reference_dec(entry, __func__, __LINE__);
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: Even after mini-find, cannot find peer " MAC_FMT ". Failed this tx. "
                "num_outstanding_tx=%d\n", __func__, MAC_ARGS(tx->peer_dev_addr), prot->num_outstanding_tx);
    info->minifind_tx_info = nullptr;
    complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
}

/* ---- transmits during an on-channel period ---- */

void st_listen_n_onchan_proc_tx_action_fr_event(struct ieee80211_p2p_prot* prot, uint32_t event,
                                                struct p2p_disc_event_data* data, uint8_t* next_state)
{
    struct p2p_tx_event_info* tx = data->u.tx_info;
    // There is one retry slot, so a frame waiting in it is finished before the new one is handled.
    // It is reported as sent when the new frame is a GO_NEG_CONF and as failed otherwise.
    if (prot->retry_tx_info) {
        p2p_disc_timer_stop(prot, P2P_DISC_TIMER_TX_RETRY);
        struct p2p_tx_event_info* old = prot->retry_tx_info;
        prot->retry_tx_info = nullptr;
        const uint32_t st = event == P2P_DISC_EVENT_TX_GO_NEG_CONF ? 0 : STATUS_UNSUCCESSFUL_P2P;
        P2P_DPRINTF(prot->vap, "%s: Warning: New Tx request but pending retry frame. Completed the first one (%p) "
                    "with status=0x%x.\n", __func__, (void*)old, st);
        complete_tx_action_frame_event(prot, old, st);
    }
    // The peer's channel is not known yet, so the frame goes into a mini-find. The 0 makes
    // start_minifind leave for idle instead of starting the scan from this state.
    if (tx->needs_minifind) {
        start_minifind(prot, event, tx, 0, next_state);
        return;
    }
    // The frame can go out in the present on-channel period, so the state is left alone. A setup
    // error is passed on as the transmit's own status.
    if (p2p_prot_can_tx_action_frame(prot, tx)) {
        const int r = setup_tx_action_frame_request(prot, event, tx);
        if (r) {
            complete_tx_action_frame_event(prot, tx, (uint32_t)r);
            return;
        }
        p2p_prot_send_action_frame(prot, tx);
        return;
    }
    // The frame cannot be sent in this period. A running discovery is ended first, and
    // proc_event_tx_frame then takes the transmit and chooses the next state.
    if (prot->disc_scan_active)
        p2p_disc_scan_abort(prot);
    proc_event_tx_frame(prot, event, tx, next_state);
}

void st_listen_n_onchan_proc_tx_complete(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* data)
{
    struct p2p_tx_event_info* tx = data->u.tx_complete.tx_info;
    const uint32_t status = data->u.tx_complete.status;
    if (status == 0) {
        P2P_DPRINTF(prot->vap, "%s: tx completed successfully\n", __func__);
        complete_tx_action_frame_event(prot, tx, 0);
        return;
    }
    // A newer transmit has taken over the current id, so this failed one is not retried. Success
    // is handled above without this test, because a sent frame counts whatever its id.
    if (tx->tx_id != prot->curr_tx_id) {
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
        return;
    }
    if (prot->num_tx_frame_retries > 0) {
        // A retry is used up only when the radio is on the frame's channel: 3 left becomes 2 and
        // the timer is armed. On another channel the frame is parked with its count unchanged and
        // no timer.
        if (tx->dest_freq == prot->scan_ctx.on_chan_freq) {
            prot->num_tx_frame_retries--;
            prot->retry_tx_info = tx;
            p2p_disc_timer_start(prot, P2P_DISC_TIMER_TX_RETRY, P2P_DISC_TX_RETRY_MS);
        } else {
            P2P_DPRINTF(prot->vap, "%s: Retry tx but listen freq (%d) != tx freq (%d). Do later.\n", __func__,
                        prot->scan_ctx.on_chan_freq, tx->dest_freq);
            prot->retry_tx_info = tx;
        }
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: Error retstatus: already at Max retry. Fail this tx.\n", __func__);
    complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
}

void st_listen_n_onchan_proc_tx_retry_event(struct ieee80211_p2p_prot* prot)
{
    struct p2p_tx_event_info* tx = prot->retry_tx_info;
    if (!tx) {
        P2P_DPRINTF(prot->vap, "%s: Note: no retry frame available. Ignored this event.\n", __func__);
        return;
    }
    // The slot is emptied before sending, because a send that fails comes back through the
    // completion handler, which may put the same frame there again.
    prot->retry_tx_info = nullptr;
    if (tx->tx_id == prot->curr_tx_id) {
        P2P_DPRINTF(prot->vap, "%s: Retry the action frame transmit.\n", __func__);
        p2p_prot_send_action_frame(prot, tx);
    } else {
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
    }
}

void complete_outstanding_tx_req(struct ieee80211_p2p_prot* prot)
{
    // A transmit may be held in three places: the retry slot, the current slot or a mini-find
    // record. Each is emptied in turn, and each slot is cleared before its frame is completed.
    if (prot->retry_tx_info) {
        struct p2p_tx_event_info* tx = prot->retry_tx_info;
        prot->retry_tx_info = nullptr;
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
    }
    if (prot->curr_tx_info) {
        struct p2p_tx_event_info* tx = prot->curr_tx_info;
        prot->curr_tx_info = nullptr;
        complete_tx_action_frame_event(prot, tx, STATUS_UNSUCCESSFUL_P2P);
    }
    // Only a mini-find is aborted, as its record holds a transmit. An ordinary discovery keeps
    // running.
    if (prot->curr_disc_scan_info && prot->curr_disc_scan_info->minifind)
        p2p_disc_scan_abort(prot);
    // With the id cleared, a failed completion that arrives later for a frame with a nonzero id no
    // longer matches, so it is completed as failed and not queued for retry.
    prot->curr_tx_id = 0;
}
