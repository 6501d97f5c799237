// The channel-width manager: on an HT40 channel it runs the MAC at 20 or
// 20/40 MHz, watches the extension channel every 2 s in dynamic 20/40 mode
// and moves the MAC and the PHY between the widths, telling the peers and
// rate control. Transitions run at PASSIVE in OS work items.
#pragma once

#include <cstdint>

#include "umac/adapter/kel_adapter.h"

enum cwm_state : uint32_t {
    CWM_STATE_EXT_CLEAR = 0,
    CWM_STATE_EXT_BUSY = 1,
    CWM_STATE_EXT_UNAVAILABLE = 2,
    CWM_STATE_MAX = 3,
};

enum cwm_event : uint32_t {
    CWM_EVENT_TXTIMEOUT = 0,
    CWM_EVENT_EXTCHCLEAR = 1,
    CWM_EVENT_EXTCHBUSY = 2,
    CWM_EVENT_EXTCHSTOP = 3,
    CWM_EVENT_EXTCHRESUME = 4,
    CWM_EVENT_DESTCW20 = 5,
    CWM_EVENT_DESTCW40 = 6,
    CWM_EVENT_MAX = 7,
};

/* cw_mode */
constexpr uint32_t CWM_MODE20 = 0;
constexpr uint32_t CWM_MODE2040 = 1;        // dynamic 20/40
constexpr uint32_t CWM_MODE40 = 2;          // static 20/40
constexpr uint32_t CWM_MODE_OTHER = 3;

constexpr uint32_t CWM_TIMER_PERIOD_MS = 2000;
constexpr uint32_t CWM_HOLD_MS = 9999;      // a state held longer than this counts as held

struct cwm_context {
    HW_BUS_INFO* osdev;
    kel_net80211_radio* kr;
    uint32_t cw_mode;
    int8_t cw_extoffset;                    // 1 above, -1 below, 0 none
    uint8_t cw_ht40_permitted;              // 0 once a station's peer went to 20 MHz
    uint32_t cw_extprotmode;
    uint32_t cw_extprotspacing;
    uint32_t cw_enable;                     // dynamic mode allowed
    uint32_t cw_extbusythreshold;           // percent
    uint32_t cw_width;                      // 0 20 MHz, 1 40 MHz
    kel_internal_timer ac_timer;            // cwm_timer, every 2000 ms while started
    uint32_t ac_timer_prevstate;
    uint32_t ac_timer_statetime;            // ms
    uint32_t ac_extbusy;                    // the last busy percentage
    kdl_os_spinlock ac_lock;                // mode, offset, width, hardware state
    uint32_t ac_running;
    uint32_t ac_state;                      // cwm_state
    struct {
        uint32_t ht_macmode;                // the MAC runs at 20/40
        uint32_t ht_extprotspacing;
    } ac_hwstate;
};

/* Mode index of an operating mode: access point 1, station 0, others 2. */
uint32_t kel_cwm_opmode_index(uint32_t opmode);

/* Life cycle: 0, or 0x3FFFFF66 when the context cannot be created. The
   attach installs the 16 width methods of the radio. */
int kel_cwm_attach(kel_net80211_radio* kr, const ieee80211_reg_params* cfg);
void kel_cwm_detach(kel_net80211_radio* kr);

void cwm_init(kel_net80211_radio* kr);
void cwm_start(kel_net80211_radio* kr);
void cwm_stop(kel_net80211_radio* kr);
void cwm_join(kel_net80211_radio* kr);
void cwm_switch_to20(kel_net80211_radio* kr);
void cwm_switch_to40(kel_net80211_radio* kr);

/* Hooks of the adapter and the NDIS layer. */
void kel_cwm_scan_start(kel_net80211_radio* kr);
void kel_cwm_scan_end(kel_net80211_radio* kr);
void kel_cwm_radio_disable(kel_net80211_radio* kr);
void kel_cwm_radio_enable(kel_net80211_radio* kr);
void kel_cwm_vap_notify(ieee80211_vap* vap);
void kel_cwm_vap_join(ieee80211_vap* vap);
void kel_cwm_vap_post_set_channel(ieee80211_vap* vap);
void kel_cwm_chwidth_change(ieee80211_node* ni);
void kel_cwm_extchan_busy(kel_net80211_radio* kr);
void kel_cwm_extchan_clear(kel_net80211_radio* kr);
uint32_t kel_cwm_is_mac40(kel_net80211_radio* kr);
uint32_t kel_cwm_ht40allowed(kel_net80211_radio* kr);

/* The state machine's step for one event (PASSIVE). */
void cwm_statetransition(cwm_context* cwm, uint32_t event, ieee80211_node* arg);
/* The timer's sample: 1 stops the timer. */
int cwm_timer(cwm_context* cwm);
/* Rate-control set-up of a node after a width change. */
void kel_cwm_node_rate_setup(kel_net80211_radio* kr, ieee80211_node* ni);
