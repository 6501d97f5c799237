// One off-channel schedule computation at dispatch level: two vaps on two
// channels with their beacon slots (the station's beacons half an interval
// after the group owner's), a scan period, the owner's absence handler
// registered, so the periodic placement, the gap split, the one-shot
// placement after the owner's slot, the merge and both absence walks all
// run. Baseline: a walk of a 512-entry list (the slot pool's size). The
// figure is the time per computation.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bench_table.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr uint64_t kTbtt = 10000ull * 102400;

int adjust_get(ieee80211_vap*, uint32_t item, uint32_t* a, uint32_t* b)
{
    if (item != 1)
        return -1;
    *a = 0;
    *b = 0;
    return 0;
}

void absent(void* arg, ieee80211_resmgr_noa_schedule*, uint8_t count)
{
    *static_cast<int*>(arg) += count;
}

// A vap of the radio, listed, with its resource-manager record, on a
// channel with a 100-TU beacon interval.
ieee80211_vap* vap_on(ieee80211_radio* ic, uint32_t opmode, int channel, uint64_t behind_us)
{
    auto* vap = (ieee80211_vap*)std::calloc(1, sizeof(ieee80211_vap));
    if (ieee80211_vap_init_fields(ic, vap, opmode, 0, 0) != 1)
        std::abort();
    vap->iv_list.tqe_next = nullptr;
    vap->iv_list.tqe_prev = ic->ic_vaps.tqh_last;
    *ic->ic_vaps.tqh_last = vap;
    ic->ic_vaps.tqh_last = &vap->iv_list.tqe_next;
    ieee80211_vap_attach_late(vap);
    vap->iv_bss = ieee80211_alloc_node(&ic->ic_sta, vap, vap->iv_myaddr);
    if (!vap->iv_bss || ieee80211_resmgr_vattach(ic->ic_resmgr, vap) != 0)
        std::abort();
    vap->iv_bss->ni_intval = 100;
    vap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic, (uint8_t)channel, IEEE80211_MODE_11G);
    vap->iv_vap_info_get = adjust_get;
    vap->iv_tsf_offset.direction = behind_us ? 1 : 0;
    vap->iv_tsf_offset.offset = behind_us;
    return vap;
}

struct Setup {
    ieee80211_oc_scheduler* sched;
    int absences = 0;
    LIST_ENTRY list;
    ieee80211_rm_ocs_timeslot entries[OC_SCHED_NUM_TIMESLOTS];
    Setup()
    {
        ieee80211_radio* ic = kel_fuzz::protocol().vap->iv_ic;
        ieee80211_resmgr* rm = ic->ic_resmgr;
        sched = rm->rm_oc_scheduler;
        if (!sched)
            std::abort();
        ieee80211_vap* go = vap_on(ic, IEEE80211_M_HOSTAP, 1, 0);
        ieee80211_vap* sta = vap_on(ic, IEEE80211_M_STA, 6, 51200);
        go->iv_flags_ext2 |= IEEE80211_FEXT2_P2P_GO;
        ieee80211_resmgr_register_noa_event_handler(rm, go, absent, &absences);
        auto* pg = (ieee80211_resmgr_vap_priv*)go->iv_resmgr_priv;
        auto* ps = (ieee80211_resmgr_vap_priv*)sta->iv_resmgr_priv;
        ieee80211_resmgr_oc_sched_req_start(rm, pg->rv_sched_req[1]);
        ieee80211_resmgr_oc_sched_req_start(rm, ps->rv_sched_req[1]);
        ieee80211_resmgr_oc_sched_req_start(rm, rm->rm_scan_req);
        kel_fuzz::protocol().radio->tsf64 = kTbtt - 40000;
        InitializeListHead(&list);
        for (uint32_t i = 0; i < OC_SCHED_NUM_TIMESLOTS; i++) {
            entries[i].start = i * 1000;
            entries[i].end = i * 1000 + 500;
            InsertTailList(&list, &entries[i].link);
        }
    }
};

Setup& setup()
{
    static Setup* s = new Setup();
    return *s;
}

void BM_ScheduleComputation(benchmark::State& state)
{
    Setup& s = setup();
    size_t slots = 0;
    for (auto _ : state) {
        s.sched->base_tsf = uint32_t(kTbtt - 40000);
        kdl_os_spin_lock(&s.sched->lock);
        int status = ieee80211_rm_ocs_calc_schedule(s.sched, 0);
        os_spin_unlock(&s.sched->lock);
        if (status != 0)
            state.SkipWithError("computation failed");
    }
    for (LIST_ENTRY* e = s.sched->schedules[0].slots.Flink; e != &s.sched->schedules[0].slots; e = e->Flink)
        slots++;
    state.counters["slots"] = (double)slots;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleComputation);

void BM_ListWalk512(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        uint32_t total = 0;
        for (LIST_ENTRY* e = s.list.Flink; e != &s.list; e = e->Flink) {
            ieee80211_rm_ocs_timeslot* t = ocs_slot_of(e);
            total += t->end - t->start;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListWalk512);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_ScheduleComputation", "BM_ListWalk512", 0}});
}
