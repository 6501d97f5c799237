// The Wi-Fi Direct client's power machine "p2p_client_power": it follows the
// group owner's presence (the presence schedule's absences, the owner's
// CTWindow after each of its TBTTs under opportunistic power save) and the
// client's own power-save state (its PM=1 frames' completions), puts the vap
// to sleep while the owner is absent (force pause, network sleep in deep
// power-save modes) and wakes it when the owner is back, holding the BSS node
// while a PM=1 null frame is pending under OppPS and restarting a U-APSD
// service period with a QoS Null when the owner returns.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_p2p_client;
struct ieee80211_p2p_go_schedule;
struct ieee80211_tsftimer;
struct wbuf;

enum p2p_client_power_state {
    P2P_CLI_PS_STOPPED = 0,
    P2P_CLI_PS_GO_PRESENT = 1,
    P2P_CLI_PS_GO_ABSENT = 2,
    P2P_CLI_PS_GO_ABSENT_TBTT = 3,
    P2P_CLI_PS_STATE_COUNT = 4,
};

enum p2p_client_power_event {
    P2P_CLI_PS_EVENT_START = 0,
    P2P_CLI_PS_EVENT_STOP = 1,
    P2P_CLI_PS_EVENT_GO_PRESENT = 2,
    P2P_CLI_PS_EVENT_GO_ABSENT = 3,
    P2P_CLI_PS_EVENT_TBTT = 4,
    P2P_CLI_PS_EVENT_EOF_CTWINDOW = 5,
    P2P_CLI_PS_EVENT_POWER_SAVE = 6,
    P2P_CLI_PS_EVENT_PEND_TX_PS_NULL = 7,
    P2P_CLI_PS_EVENT_TX_PS_NULL_FAIL = 8,
    P2P_CLI_PS_EVENT_COUNT = 9,
};

/* flags */
#define P2P_CLI_PS_IN_PS 0x001              /* our last PM=1 frame completed, no PM=0 frame since */
#define P2P_CLI_PS_STARTED 0x002
#define P2P_CLI_PS_OPPPS 0x004              /* the owner uses opportunistic power save */
#define P2P_CLI_PS_GO_IS_PRESENT 0x008
#define P2P_CLI_PS_UAPSD_SP 0x010           /* a U-APSD service period runs */
#define P2P_CLI_PS_VAP_UP 0x020
#define P2P_CLI_PS_SWBMISS_OFF 0x040        /* software beacon miss held off for a one-shot absence */
#define P2P_CLI_PS_NODE_PAUSED 0x080        /* the BSS node held for a pending PM=1 null frame */
#define P2P_CLI_PS_SLEEPING 0x100

/* TBTT-timer phases. */
#define P2P_CLI_PS_PHASE_TBTT 0
#define P2P_CLI_PS_PHASE_CTWINDOW_END 1

struct ieee80211_p2p_client_power {
    wlan_if_t vap;
    ieee80211_sm* sm;
    struct ieee80211_p2p_client* client;
    struct ieee80211_p2p_go_schedule* schedule;
    MP_TIMER* ctwindow_timer;
    MP_TIMER* ps_null_fail_timer;
    struct ieee80211_tsftimer* tbtt_timer;
    volatile uint32_t ctwindow_ms;
    uint32_t swbmiss_id;
    volatile uint32_t flags;               /* P2P_CLI_PS_; changed only by interlocked OR and AND */
    os_mesgq mesgq;                        /* POWER_SAVE, from the transmit completion */
    volatile uint32_t next_tbtt;           /* local TSF the TBTT timer was last armed for a TBTT */
    volatile uint32_t tbtt_phase;
    volatile LONG nwsleep;                 /* interlocked compare-exchange only */
    kdl_os_spinlock sleep_lock;            /* one sleep or wake at a time: the pause count stays paired */
    uint32_t mesgq_ready;
    uint32_t sched_registered;
    uint32_t client_registered;
    uint32_t txrx_registered;
};

struct ieee80211_p2p_client_power* ieee80211_p2p_client_power_create(void* osdev, struct ieee80211_p2p_client* client,
                                                                     wlan_if_t vap,
                                                                     struct ieee80211_p2p_go_schedule* schedule);
void ieee80211_p2p_client_power_delete(struct ieee80211_p2p_client_power* power);
/* The vap's events, handed on by the client first. */
void ieee80211_p2p_client_power_vap_event_handler(struct ieee80211_p2p_client_power* power, uint32_t event);
/* A data or control frame with the power-management bit on its way out: 0. */
int ieee80211_p2p_client_power_pending_tx_ps_null(struct ieee80211_p2p_client_power* power, struct wbuf* buf);
void ieee80211_p2p_client_power_sm_start(struct ieee80211_p2p_client_power* power);
void ieee80211_p2p_client_power_sm_stop(struct ieee80211_p2p_client_power* power);
/* Arms the TBTT timer for the owner's next TBTT when OppPS holds and the
   client sleeps (or the vap is not up). */
void ieee80211_p2p_client_power_oppps_timer_reset(struct ieee80211_p2p_client_power* power);
