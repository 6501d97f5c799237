// Voice and video beside a second channel: the periodic slots of a fresh
// schedule are reshaped so that a vap carrying voice or video never waits
// long for its channel. With one such vap the other's short slots grow to
// the configured length and every neighbour touches; with two, the time is
// cut into alternating pieces whose pattern follows the distance between
// the two vaps' beacon times. Runs inside the computation, under the
// scheduler's lock.
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_kel_info.h"

#define IEEE80211_FEXT2_MEDIA_STREAM 0x10000   /* the vap carries voice or video */
#define VOVI_ONE_MIN_SLOT_US 25600u            /* slots this long keep their length */
#define VOVI_OFFSET_MOD_US 102400u
#define VOVI_AP_TSF_ADJUST_TU 25u              /* an access point's beacons beside a station's */
#define VOVI_BUCKET_TU 20u
#define VOVI_GAP_QUARTERS_US 81920u            /* 80 TU */
#define VOVI_GAP_HALVES_US 40960u              /* 40 TU */
#define VOVI_GAP_DROP_US 30720u                /* 30 TU */
#define VOVI_GAP_CAP_US 137216u
#define VOVI_INFO_TSF_ADJUST 1                 /* effective beacon TSF adjust, TU */
#define VOVI_INFO_TSF_ADJUST_OVERRIDE 2

// The vap's own flag is looked at first; failing that, bit 0 of the radio's ic_ocs_vovi marks unit
// 0 and bit 1 marks unit 3. The scan request has a null vap and so carries nothing.
static bool carries_vovi(wlan_if_t vap)
{
    if (!vap)
        return false;
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_MEDIA_STREAM)
        return true;
    const uint8_t byvap = vap->iv_ic->ic_ocs_vovi;
    return (vap->iv_unit == 0 && (byvap & 0x1)) || (vap->iv_unit == 3 && (byvap & 0x2));
}

static uint32_t info(wlan_if_t vap, uint32_t item)
{
    uint32_t value = 0, extra = 0;
    if (ieee80211_vap_kel_info_get(vap, item, &value, &extra) != 0)
        return 0;
    return value;
}

static void set_tsf_adjust_override(wlan_if_t vap, uint32_t tu)
{
    // Writes only on a change. A failed read counts as 0, so in that case a wanted 0 is not
    // written.
    if (info(vap, VOVI_INFO_TSF_ADJUST_OVERRIDE) != tu)
        ieee80211_vap_kel_info_set(vap, VOVI_INFO_TSF_ADJUST_OVERRIDE, tu, 0);
}

static uint32_t beacon_time(wlan_if_t vap)
{
    return ieee80211_resmgr_vap_next_tbtt(vap) + info(vap, VOVI_INFO_TSF_ADJUST) * 1024u;
}

// Needs call 1 before call 2, and counters that the caller has set to 0, since they are only added
// to here. The offset is written by call 2 alone, and not at all for a request without a vap.
void ieee80211_rm_ocs_get_vovi_parameter(struct ieee80211_resmgr_oc_sched_req* req, int call, int* ap_count,
                                         int* sta_count, uint32_t* offset)
{
    wlan_if_t vap = req->vap;
    if (!vap)
        return;
    struct ieee80211_oc_scheduler* sched = vap->iv_ic->ic_resmgr->rm_oc_scheduler;
    if (carries_vovi(vap)) {
        if (vap->iv_opmode == IEEE80211_M_STA)
            (*sta_count)++;
        else if (vap->iv_opmode == IEEE80211_M_HOSTAP)
            (*ap_count)++;
        else
            IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_RESMGR_MSG, "%s: vap-%d mode %d\n", __func__,
                                 (int)vap->iv_unit, (int)vap->iv_opmode);
    }
    if (call == 1) {
        sched->vovi_first = vap;
        // Drops the access point remembered from an earlier computation before this vap may take
        // its place below.
        sched->vovi_ap = nullptr;
    }
    if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        sched->vovi_ap = vap;
    if (call != 2 || !sched->vovi_first)
        return;
    // Both counts are complete only in call 2. Any other mix puts an access point's override back
    // to 0.
    if (*sta_count == 1 && *ap_count == 1)
        set_tsf_adjust_override(sched->vovi_ap, VOVI_AP_TSF_ADJUST_TU);
    else if (sched->vovi_ap)
        set_tsf_adjust_override(sched->vovi_ap, 0);
    // The signed difference stays right when one of the times has wrapped past 32 bits. Times of
    // 1024000 and 1075200 give 51200 whichever vap came first, which is 50 TU.
    int32_t d = (int32_t)(beacon_time(vap) - beacon_time(sched->vovi_first));
    *offset = (d < 0 ? (uint32_t)-d : (uint32_t)d) % VOVI_OFFSET_MOD_US;
}

/* ---- gap operations on two neighbours ---------------------------------------------------------- */

static struct ieee80211_rm_ocs_timeslot* next_of(struct ieee80211_rm_ocs_schedule* schedule,
                                                 struct ieee80211_rm_ocs_timeslot* slot)
{
    return slot->link.Flink == &schedule->slots ? nullptr : ocs_slot_of(slot->link.Flink);
}

static void release(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_timeslot* slot)
{
    // Unlinked before it is freed, because the free list uses the same link field.
    RemoveEntryList(&slot->link);
    ieee80211_rm_ocs_timeslot_free(sched, slot);
}

void ieee80211_rm_ocs_vovi_cap_gap(struct ieee80211_rm_ocs_timeslot* cur, struct ieee80211_rm_ocs_timeslot* next)
{
    const uint32_t gap = next->start - cur->end;
    if (gap <= VOVI_GAP_CAP_US)
        return;
    // A gap of 200000 us is 62784 over the cap, so each end moves by 31392 and 137216 remain. An
    // odd excess leaves the gap 1 us over.
    const uint32_t half = (gap - VOVI_GAP_CAP_US) / 2;
    cur->end += half;
    next->start -= half;
}

/* Slots of the given length one after the other from cur's end, owners in
   turn from the list: the number placed (stops at the first failure). */
static int fill(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
                struct ieee80211_rm_ocs_timeslot* cur, uint32_t length,
                struct ieee80211_resmgr_oc_sched_req* const* owners, int n)
{
    uint32_t at = cur->end;
    for (int i = 0; i < n; i++) {
        if (!ieee80211_rm_ocs_insert_timeslot(sched, schedule, at, length, owners[i]))
            return i;
        at += length;
    }
    return n;
}

int ieee80211_rm_ocs_vovi_fill_gap_half(struct ieee80211_oc_scheduler* sched,
                                        struct ieee80211_rm_ocs_schedule* schedule,
                                        struct ieee80211_rm_ocs_timeslot* cur, struct ieee80211_rm_ocs_timeslot* next)
{
    // The first new slot goes to next's owner, so that ownership alternates from cur through the
    // new slots to next. The division may leave 1 us free before next.
    struct ieee80211_resmgr_oc_sched_req* owners[] = {next->req, cur->req};
    return fill(sched, schedule, cur, (next->start - cur->end) / 2, owners, 2);
}

int ieee80211_rm_ocs_vovi_fill_gap_quarter(struct ieee80211_oc_scheduler* sched,
                                           struct ieee80211_rm_ocs_schedule* schedule,
                                           struct ieee80211_rm_ocs_timeslot* cur,
                                           struct ieee80211_rm_ocs_timeslot* next)
{
    struct ieee80211_resmgr_oc_sched_req* owners[] = {next->req, cur->req, next->req, cur->req};
    return fill(sched, schedule, cur, (next->start - cur->end) / 4, owners, 4);
}

void ieee80211_rm_ocs_vovi_trim_tail(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
                                     int n)
{
    for (; n > 0 && !IsListEmpty(&schedule->slots); n--)
        release(sched, ocs_slot_of(schedule->slots.Blink));
}

static void meet_in_the_middle(struct ieee80211_rm_ocs_timeslot* cur, struct ieee80211_rm_ocs_timeslot* next)
{
    cur->end += (next->start - cur->end) / 2;
    // Copies the end just moved, so the two slots touch; an odd microsecond goes to next.
    next->start = cur->end;
}

/* ---- the two reshapings ----------------------------------------------------------------------- */

void ieee80211_rm_ocs_adjust_vovi_one(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule)
{
    const uint32_t wanted = (uint32_t)sched->owner->rm_ic->ic_ocs_slot_tu * 1024u;
    LIST_ENTRY* head = &schedule->slots;
    // Slots that carry voice or video are skipped, but their ends still move when a neighbour is
    // handled.
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        struct ieee80211_rm_ocs_timeslot* s = ocs_slot_of(e);
        if (carries_vovi(s->req->vap))
            continue;
        struct ieee80211_rm_ocs_timeslot* prev = e->Blink == head ? nullptr : ocs_slot_of(e->Blink);
        struct ieee80211_rm_ocs_timeslot* next = next_of(schedule, s);
        const uint32_t length = s->end - s->start;
        /* A configured length below the slot's own leaves it as it is. */
        if (length < VOVI_ONE_MIN_SLOT_US && wanted > length) {
            // With ic_ocs_slot_tu at 40, wanted is 40960 and a 20480 us slot lacks 20480. It grows
            // at its end if no slot follows or the gap there is large enough; otherwise the whole
            // amount is added at its front.
            const uint32_t extra = wanted - length;
            if (!next || next->start - s->end >= extra)
                s->end += extra;
            else
                s->start -= extra;
        }
        // Done for slots of unchanged length too: it closes the gap on each side, and cuts prev
        // back where the slot has just grown into it.
        if (prev)
            prev->end = s->start;
        if (next)
            next->start = s->end;
    }
}

void ieee80211_rm_ocs_adjust_vovi_two(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
                                      uint32_t offset_tu)
{
    // Distances of 0 to 99 TU give buckets 0 to 4. In a 100 TU interval, 30 TU one way round is 70
    // TU the other, so buckets 1 and 3 share a case, as do 0 and 4.
    const uint32_t bucket = offset_tu / VOVI_BUCKET_TU;
    int c = 0;
    struct ieee80211_rm_ocs_timeslot* cur =
        IsListEmpty(&schedule->slots) ? nullptr : ocs_slot_of(schedule->slots.Flink);
    while (cur) {
        // Counts each slot reached as cur; the filled ones are added below, so that c matches the
        // list's length when the tail is trimmed.
        c++;
        struct ieee80211_rm_ocs_timeslot* next = next_of(schedule, cur);
        if (!next)
            break;
        const uint32_t gap = next->start - cur->end;
        switch (bucket) {
        case 0:
        case 4:
            if (gap < VOVI_GAP_QUARTERS_US) {
                // The whole span is cut into four equal parts. With cur at 0 to 20480 and next at
                // 81920 to 102400, q is 25600: cur ends at 25600, next starts at 76800, and two
                // new slots of 25600 us fill the middle.
                const uint32_t q = (next->end - cur->start) / 4;
                cur->end = cur->start + q;
                next->start = next->end - q;
                c += ieee80211_rm_ocs_vovi_fill_gap_half(sched, schedule, cur, next);
            } else {
                c += ieee80211_rm_ocs_vovi_fill_gap_quarter(sched, schedule, cur, next);
            }
            break;
        case 1:
        case 3:
            // From 40 TU on, two new slots get at least 20 TU each. They are not added to c,
            // because these buckets are not trimmed.
            if (gap < VOVI_GAP_HALVES_US)
                meet_in_the_middle(cur, next);
            else
                ieee80211_rm_ocs_vovi_fill_gap_half(sched, schedule, cur, next);
            break;
        default: {
            if (gap < VOVI_GAP_DROP_US) {
                meet_in_the_middle(cur, next);
                break;
            }
            // Next and the slot after it make way for four longer slots. With 20 TU slots 50 TU
            // apart, cur ends at 20480, the slots at 51200 and 102400 go, and the 133120 us up to
            // 153600 are refilled in pieces of 33280. Each following slot is looked up before the
            // release, which unlinks the slot it is found from.
            struct ieee80211_rm_ocs_timeslot* after = next_of(schedule, next);
            release(sched, next);
            if (after) {
                next = next_of(schedule, after);
                release(sched, after);
            } else {
                next = nullptr;
            }
            if (next) {
                ieee80211_rm_ocs_vovi_cap_gap(cur, next);
                c += ieee80211_rm_ocs_vovi_fill_gap_quarter(sched, schedule, cur, next);
            }
            break;
        }
        }
        // Steps over the slots just filled in, so they are not paired again.
        cur = next;
    }
    // Leaves a multiple of 8 slots, or of 6 for bucket 2: with c at 13, the last 5 go and 8 stay.
    if (bucket == 0 || bucket == 4)
        ieee80211_rm_ocs_vovi_trim_tail(sched, schedule, c % 8);
    else if (bucket == 2)
        ieee80211_rm_ocs_vovi_trim_tail(sched, schedule, c % 6);
}

void ieee80211_rm_ocs_adjust_for_vovi(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
                                      int count, uint32_t offset)
{
    // A count other than 1 or 2 leaves the schedule as it was.
    if (count == 1)
        ieee80211_rm_ocs_adjust_vovi_one(sched, schedule);
    else if (count == 2)
        ieee80211_rm_ocs_adjust_vovi_two(sched, schedule, offset / 1024u);
}
