// The group owner's power save: the "P2PGOPS" machine following the beacon
// cycle on TSF timers (CTWindow, opportunistic power save, absences from
// the presence schedule, doze with the vap force-paused and the radio in
// network sleep), and its settings: the NoA record it announces, numbered
// by its index, with CTWindow, opportunistic power save and up to four
// absence requests.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

struct ieee80211_p2p_go;
struct ieee80211_tsftimer;
struct ieee80211_tx_bcn_notify;
struct ieee80211_vap_kel_info_entry;

enum p2p_go_ps_state {
    GO_PS_INIT = 0,
    GO_PS_TSF_RESYNC = 1,
    GO_PS_ACTIVE = 2,
    GO_PS_DOZE = 3,
    GO_PS_OPP_PS = 4,
    GO_PS_TX_BCN = 5,
    GO_PS_CTWIN = 6,
    GO_PS_STATE_COUNT = 7,
};

enum p2p_go_ps_event {
    P2P_GO_PS_EVENT_NULL = 0,
    P2P_GO_PS_EVENT_STARTED = 1,
    P2P_GO_PS_EVENT_STOPPED = 2,
    P2P_GO_PS_EVENT_TBTT = 3,
    P2P_GO_PS_EVENT_TX_BCN = 4,
    P2P_GO_PS_EVENT_TSF_CHANGED = 5,
    P2P_GO_PS_EVENT_OPP_PS_OK = 6,
    P2P_GO_PS_EVNET_NOA_FRAME_DONE = 7,
    P2P_GO_PS_EVENT_TIMEOUT_TX_BCN = 8,
    P2P_GO_PS_EVENT_CTWIN_EXPIRE = 9,
    P2P_GO_PS_EVENT_ONESHOT_NOA_SLEEP = 10,
    P2P_GO_PS_EVENT_PERIOD_NOA_SLEEP = 11,
    P2P_GO_PS_EVENT_NOA_WAKE = 12,
    P2P_GO_PS_EVENT_COUNT = 13,
};

#define P2P_GO_PS_TIMER_CTWIN 0
#define P2P_GO_PS_TIMER_TX_BCN 1
#define P2P_GO_PS_TIMER_TBTT 2
#define P2P_GO_PS_NUM_TIMERS 3
#define P2P_GO_PS_TX_BCN_TIMEOUT_US 8000
#define P2P_GO_PS_CONT_REBASE_US 0x7C000000u

struct p2p_go_ps_timer {
    struct ieee80211_tsftimer* timer;
    uint32_t running;
    uint32_t event;
};

struct ieee80211_p2p_go_ps {
    wlan_if_t vap;
    wlan_dev_t ic;
    kdl_mem_handle* mem;
    struct ieee80211_p2p_go* go;
    ieee80211_sm* sm;
    volatile uint32_t ps_running;
    uint32_t vap_up;
    struct ieee80211_p2p_go_schedule* sched;
    uint32_t sched_paused;
    uint32_t tbtt_valid;
    uint32_t curr_tbtt;
    uint32_t bintval_us;
    uint32_t oppps;
    uint32_t oneshot_noa;
    volatile uint32_t in_oppps;
    uint32_t ctwin_on;
    uint32_t ctwin_us;
    volatile uint32_t go_absent;
    struct p2p_go_ps_timer timers[P2P_GO_PS_NUM_TIMERS];
    struct ieee80211_tx_bcn_notify* bcn_notify;
    struct ieee80211_vap_kel_info_entry* info_notify;
    uint32_t tsf_offset;
    kdl_os_spinlock noa_lock;           /* everything below */
    uint32_t noa_pending;
    uint32_t noa_ref;
    struct ieee80211_p2p_noa_info noa;
    uint32_t params_changed;
    uint32_t num_requests;
    struct ieee80211_p2p_go_schedule_req requests[IEEE80211_P2P_GO_MAX_SCHEDULES];
    uint32_t cont_noa;
    uint32_t cont_next_change;
    uint32_t mlme_registered;
    uint32_t vap_handler_registered;
};

struct ieee80211_p2p_go_ps* ieee80211_p2p_go_power_vattach(kdl_mem_handle* mem, struct ieee80211_p2p_go* go);
/* Takes a running machine back to GO_PS_INIT through its exits first. */
void ieee80211_p2p_go_power_vdettach(struct ieee80211_p2p_go_ps* ps);
const char* p2p_go_ps_event_name(uint32_t event);

/* ---- settings ---- */
/* Type 1 CTWindow (TU), 2 opportunistic power save; else 0x3FFFFFF3. */
int ieee80211_p2p_go_power_set_param(struct ieee80211_p2p_go_ps* ps, uint32_t type, uint32_t value);
int wlan_p2p_GO_ps_set_CtWin(struct ieee80211_p2p_go_ps* ps, uint32_t ctwin_tu);
int wlan_p2p_GO_ps_set_Opp_Ps(struct ieee80211_p2p_go_ps* ps, uint32_t on);
/* count 0..4: 0 or 0x3FFFFFF3 (nothing stored). */
int wlan_p2p_GO_ps_set_noa_schedule(struct ieee80211_p2p_go_ps* ps, uint32_t count,
                                    const struct ieee80211_p2p_go_schedule_req* requests);
int p2p_go_ps_get_noa_snapshot(struct ieee80211_p2p_go_ps* ps, struct ieee80211_p2p_noa_info* out,
                               uint32_t* tsf_offset);
void p2p_GO_PS_kel_info_notify(void* ctx, uint32_t mask, uint32_t value, uint32_t second);
void p2p_go_ps_param_changed(struct ieee80211_p2p_go_ps* ps);

/* Internal to the machine and its settings. */
void p2p_go_ps_calc_curr_tbtt(struct ieee80211_p2p_go_ps* ps, uint64_t tsf);
/* NoA lock held; may drop and re-take it. */
void update_continuous_noa(struct ieee80211_p2p_go_ps* ps);
void p2p_go_plumb_new_noa_schedule(struct ieee80211_p2p_go_ps* ps);
