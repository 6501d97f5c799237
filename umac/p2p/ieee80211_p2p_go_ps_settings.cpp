// The group owner's power-save settings: CTWindow, opportunistic power save
// and absence requests, each change numbered by the NoA index and
// announced; the start and stop of the machine; continuous absences rebased
// so their 32-bit starts stay comparable; the vap's TSF offset followed.
#include <cstring>

#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Changes the group owner's power-save parameters and passes the result on. The setters work on
// ps->noa under noa_lock, raise the index, take a copy together with the TSF offset, release the
// lock and only then have the attribute rebuilt. A change to opportunistic power save or to the
// absence descriptors also goes through p2p_go_ps_param_changed, which posts start or stop events
// to the state machine. update_continuous_noa moves endless absences forward as the TBTT advances,
// and a new TSF offset has unchanged descriptors announced again.
#define GO_PS_DPRINTF(ps, ...)                                                 \
    do {                                                                       \
        if ((ps)->vap && ieee80211_vap_msg_on((ps)->vap, IEEE80211_MSG_P2P))   \
            ieee80211_vap_print((ps)->vap, __VA_ARGS__);                       \
    } while (0)

// The window shares one byte with the opportunistic power-save flag, which leaves it seven bits,
// 127 at most.
#define GO_PS_CTWIN_MAX_TU 127
#define GO_PS_COUNT_PRODUCT_LIMIT 0x7FFFFFFFu

static uint32_t ctwin_of(const struct ieee80211_p2p_go_ps* ps)
{
    // Bit 0 is the opportunistic power-save flag and bits 1 to 7 are the window in TU: 0x15 is a
    // window of 10 with the flag set.
    return ps->noa.oppps_ctwindow >> 1;
}

/* NoA lock released; the attribute from a copy with the current offset. */
static void rewrite_attr(struct ieee80211_p2p_go_ps* ps, const struct ieee80211_p2p_noa_info* copy, uint32_t offset)
{
    wlan_p2p_go_update_noa_ie(ps->go, copy, offset);
}

int wlan_p2p_GO_ps_set_CtWin(struct ieee80211_p2p_go_ps* ps, uint32_t v)
{
    if (v > GO_PS_CTWIN_MAX_TU) {
        GO_PS_DPRINTF(ps, "%s: Invalid Param=%d\n", __func__, (int)v);
        return (int)P2P_GO_INVALID_PARAM;
    }
    kdl_os_spin_lock(&ps->noa_lock);
    if (v == ctwin_of(ps)) {
        os_spin_unlock(&ps->noa_lock);
        GO_PS_DPRINTF(ps, "%s: no change to CT Window. Curr state=%d\n", __func__, (int)v);
        return 0;
    }
    const uint32_t bi_tu = ps->bintval_us / 1024;
    // The window is limited to the beacon interval. The cut can only lower v, so it still fits
    // seven bits: with an interval of 102400 us, bi_tu is 100 and a request for 120 becomes 100.
    if (v >= bi_tu) {
        GO_PS_DPRINTF(ps, "%s: CT Window bigger than TBTT. Truncate from=%d to=%d\n", __func__, (int)v, (int)bi_tu);
        v = bi_tu;
    }
    ps->noa.index++;
    ps->noa.oppps_ctwindow = (uint8_t)((ps->noa.oppps_ctwindow & 1) | (v << 1));
    ps->params_changed = 1;
    struct ieee80211_p2p_noa_info copy = ps->noa;
    const uint32_t offset = ps->tsf_offset;
    os_spin_unlock(&ps->noa_lock);
    // p2p_go_ps_param_changed is not called here: it looks at the power-save flag and the
    // descriptor count, and neither has changed.
    rewrite_attr(ps, &copy, offset);
    return 0;
}

int wlan_p2p_GO_ps_set_Opp_Ps(struct ieee80211_p2p_go_ps* ps, uint32_t on)
{
    // Reduced to 0 or 1, so a nonzero argument compares equal to a set flag and cannot spill into
    // the window bits.
    const uint8_t f = on != 0;
    kdl_os_spin_lock(&ps->noa_lock);
    if (f == (ps->noa.oppps_ctwindow & 1)) {
        os_spin_unlock(&ps->noa_lock);
        GO_PS_DPRINTF(ps, "%s: no change to Opp Ps. Curr state=%d\n", __func__, f);
        return 0;
    }
    ps->noa.index++;
    ps->noa.oppps_ctwindow = (uint8_t)((ps->noa.oppps_ctwindow & ~1u) | f);
    ps->params_changed = 1;
    struct ieee80211_p2p_noa_info copy = ps->noa;
    const uint32_t offset = ps->tsf_offset;
    os_spin_unlock(&ps->noa_lock);
    // Takes noa_lock itself, so it must run after the release above.
    p2p_go_ps_param_changed(ps);
    rewrite_attr(ps, &copy, offset);
    return 0;
}

int ieee80211_p2p_go_power_set_param(struct ieee80211_p2p_go_ps* ps, uint32_t type, uint32_t value)
{
    switch (type) {
    case 1: return wlan_p2p_GO_ps_set_CtWin(ps, value);
    case 2: return wlan_p2p_GO_ps_set_Opp_Ps(ps, value);
    default:
        GO_PS_DPRINTF(ps, "%s: ERROR: invalid param type=%d\n", __func__, (int)type);
        return (int)P2P_GO_INVALID_PARAM;
    }
}

/* NoA lock held. */
void p2p_go_plumb_new_noa_schedule(struct ieee80211_p2p_go_ps* ps)
{
    // Copies all stored requests, so when one is rebased the others are published again as they
    // were. While noa_pending stays set, update_continuous_noa leaves the schedule alone.
    ps->noa.index++;
    for (uint32_t i = 0; i < ps->num_requests; i++) {
        struct ieee80211_p2p_noa_descriptor* d = &ps->noa.descriptors[i];
        d->count_type = ps->requests[i].count;
        d->duration = ps->requests[i].duration;
        d->interval = ps->requests[i].interval;
        d->start_time = ps->requests[i].start;
    }
    ps->noa.num_descriptors = (uint8_t)ps->num_requests;
    ps->noa_pending = 1;
    ps->noa_ref++;
}

int wlan_p2p_GO_ps_set_noa_schedule(struct ieee80211_p2p_go_ps* ps, uint32_t count,
                                    const struct ieee80211_p2p_go_schedule_req* requests)
{
    if (count > IEEE80211_P2P_GO_MAX_SCHEDULES)
        return (int)P2P_GO_INVALID_PARAM;
    // The first rebase time below is counted from curr_tbtt, so a TBTT is worked out first when
    // none is valid.
    if (!ps->tbtt_valid)
        p2p_go_ps_calc_curr_tbtt(ps, ps->ic->ic_gettsf64 ? ps->ic->ic_gettsf64(ps->ic) : 0);
    // All requests are checked before any is stored, so a refused call leaves the current schedule
    // in place.
    for (uint32_t i = 0; i < count; i++) {
        const struct ieee80211_p2p_go_schedule_req* r = &requests[i];
        if (r->type != IEEE80211_P2P_GO_SCHEDULE_ABSENCE) {
            GO_PS_DPRINTF(ps, "%s: Error: can only accept absent schedules. type=%d\n", __func__, (int)r->type);
            return (int)P2P_GO_INVALID_PARAM;
        }
        // A one-shot has no second period, so its interval is not compared. A repeating absence
        // must leave some presence in each period.
        if (r->count != 1 && r->duration >= r->interval) {
            GO_PS_DPRINTF(ps, "%s: Error: one-shot NOA [%d] : duration(0x%x) >= interval (0x%x)\n", __func__, (int)i,
                          r->duration, r->interval);
            return (int)P2P_GO_INVALID_PARAM;
        }
        // Count times interval is the length of the whole request in us: 100 periods of 102400 us
        // give 10240000, below the limit. A continuous request has no end and skips the test.
        if (r->count != IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS &&
            (uint32_t)(r->count * r->interval) >= GO_PS_COUNT_PRODUCT_LIMIT) {
            GO_PS_DPRINTF(ps, "%s: Error: NOA[%d] interval (0x%x) with %d iterations is too large.\n", __func__,
                          (int)i, r->interval, r->count);
            return (int)P2P_GO_INVALID_PARAM;
        }
    }
    kdl_os_spin_lock(&ps->noa_lock);
    ps->num_requests = count;
    ps->cont_noa = 0;
    for (uint32_t i = 0; i < count; i++) {
        ps->requests[i] = requests[i];
        if (requests[i].count == IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS)
            ps->cont_noa = 1;
    }
    if (ps->cont_noa) {
        ps->cont_next_change = ps->curr_tbtt + P2P_GO_PS_CONT_REBASE_US;
        GO_PS_DPRINTF(ps, "%s: Have continuous NOA. next change time=0x%x. Curr TBTT=0x%x\n", __func__,
                      ps->cont_next_change, ps->curr_tbtt);
    }
    p2p_go_plumb_new_noa_schedule(ps);
    struct ieee80211_p2p_noa_info copy = ps->noa;
    const uint32_t offset = ps->tsf_offset;
    os_spin_unlock(&ps->noa_lock);
    p2p_go_ps_param_changed(ps);
    rewrite_attr(ps, &copy, offset);
    wlan_p2p_go_send_noa_action_frame(ps->go, &copy, offset);
    return 0;
}

int p2p_go_ps_get_noa_snapshot(struct ieee80211_p2p_go_ps* ps, struct ieee80211_p2p_noa_info* out,
                               uint32_t* tsf_offset)
{
    kdl_os_spin_lock(&ps->noa_lock);
    *out = ps->noa;
    *tsf_offset = ps->tsf_offset;
    os_spin_unlock(&ps->noa_lock);
    return 0;
}

void p2p_go_ps_param_changed(struct ieee80211_p2p_go_ps* ps)
{
    if (!ps->vap_up)
        return;
    kdl_os_spin_lock(&ps->noa_lock);
    const bool needed = (ps->noa.oppps_ctwindow & 1) || ps->noa.num_descriptors != 0;
    os_spin_unlock(&ps->noa_lock);
    const bool running = __atomic_load_n(&ps->ps_running, __ATOMIC_SEQ_CST) != 0;
    // The events only ask the machine to change; ps_running is not written here. Nothing is posted
    // when need and running state agree.
    if (running && !needed) {
        GO_PS_DPRINTF(ps, "%s: disable ps since no one is using it.", __func__);
        ieee80211_sm_post_event(ps->sm, P2P_GO_PS_EVENT_STOPPED, 0, nullptr);
    } else if (!running && needed) {
        GO_PS_DPRINTF(ps, "%s: enable ps.", __func__);
        ieee80211_sm_post_event(ps->sm, P2P_GO_PS_EVENT_STARTED, 0, nullptr);
    }
}

// Called with noa_lock held and returns with it held, but drops it around the attribute rewrite,
// so the caller must not rely on values read before the call.
void update_continuous_noa(struct ieee80211_p2p_go_ps* ps)
{
    if (ps->noa_pending || !ps->cont_noa || !(ps->curr_tbtt > ps->cont_next_change))
        return;
    bool rebased = false;
    for (uint32_t i = 0; i < ps->num_requests; i++) {
        struct ieee80211_p2p_go_schedule_req* r = &ps->requests[i];
        if (r->count != IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS || r->interval == 0)
            continue;
        // Moves the start on by whole periods to the last one begun by the current TBTT, which
        // keeps the phase. With start 1000, interval 300 and TBTT 2050 the remainder is 150 and
        // the new start 1900, three periods later.
        const uint32_t rem = (ps->curr_tbtt - r->start) % r->interval;
        r->start = ps->curr_tbtt - rem;
        ps->cont_next_change = r->start + P2P_GO_PS_CONT_REBASE_US;
        rebased = true;
    }
    // Clearing the flag makes the test at the top return early until a new schedule sets it again.
    if (!rebased) {
        GO_PS_DPRINTF(ps, "%s: Warning: continous NOA unexpectedly missing.\n", __func__);
        ps->cont_noa = 0;
        return;
    }
    p2p_go_plumb_new_noa_schedule(ps);
    struct ieee80211_p2p_noa_info copy = ps->noa;
    const uint32_t offset = ps->tsf_offset;
    os_spin_unlock(&ps->noa_lock);
    rewrite_attr(ps, &copy, offset);
    kdl_os_spin_lock(&ps->noa_lock);
}

void p2p_GO_PS_kel_info_notify(void* ctx, uint32_t mask, uint32_t value, uint32_t)
{
    struct ieee80211_p2p_go_ps* ps = (struct ieee80211_p2p_go_ps*)ctx;
    if (!(mask & 1))
        return;
    // The value arrives in TU and the offset is kept in us: 5 becomes 5120.
    const uint32_t offset = value * 1024;
    if (offset != ps->tsf_offset) {
        kdl_os_spin_lock(&ps->noa_lock);
        const bool has = ps->noa.num_descriptors != 0;
        struct ieee80211_p2p_noa_info copy;
        if (has) {
            // The descriptors stay as they are, but the attribute adds the offset to each start,
            // so the announced times change and need a new index.
            ps->noa.index++;
            copy = ps->noa;
        }
        os_spin_unlock(&ps->noa_lock);
        if (has) {
            GO_PS_DPRINTF(ps, "%s: Updating NOA IE for new TSF Offset=%d\n", __func__, (int)offset);
            // ps->tsf_offset still holds the old value here, so the new one is passed directly.
            rewrite_attr(ps, &copy, offset);
        }
    }
    ps->tsf_offset = offset;
}
