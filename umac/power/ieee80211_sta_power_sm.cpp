// The "pwrsav_sta" machine of station power save: when a station may doze,
// the null frames that tell the access point, waking for its traffic
// indication, fetching buffered frames, and the pause other modules ask for
// before the radio leaves the home channel. Chip power is not switched here:
// the machine holds or releases one count of the vap's network sleep.
//
// Every event routine first consumes the TX_DATA guard; most do their
// state's work and then continue into the common handler.
#include <cstring>

#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

#define PS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

// The masks choose which frame events reach ieee80211_sta_power_txrx_event_handler() in a state.
// Taken together they show the bits: 0x01 unicast receive, 0x02 last group frame, 0x10 data
// transmit, 0x20 null completion, 0x80 transmit done.
#define PWRSAVE_TXRX_MASK_PENDING_TX 0x91   /* unicast receive, data transmit, transmit done */
#define PWRSAVE_TXRX_MASK_NULL_SENT 0x30    /* data transmit, null completion */
#define PWRSAVE_TXRX_MASK_SLEEP 0x13        /* unicast and last group receive, data transmit */
// Unicast receive alone: data transmission raises no TX_DATA through the handler while the station
// is forced asleep.
#define PWRSAVE_TXRX_MASK_FORCE_SLEEP 0x1
// TBTT timer limits in microseconds: a TSF offset of 500 or less arms no timer, the timer is set
// 1000 ahead of the beacon, and a beacon less than 5000 away is passed over for the one after it.
// Together they leave at least 4000 between the TSF reading and the programmed time.
#define PWRSAVE_TBTT_MIN_OFFSET_US 500
#define PWRSAVE_TBTT_LEAD_US 1000
#define PWRSAVE_TBTT_MIN_AHEAD_US 5000

// Entries are positional, so a new event needs its name at the matching place. A list that is too
// short compiles and leaves null pointers at its end.
const char* const ieee80211_sta_power_event_names[IEEE80211_PWRSAVE_EVENT_COUNT] = {
    "START",       "STOP",          "FORCE_SLEEP",     "FORCE_AWAKE",     "NO_ACTIVITY",
    "NO_PENDING_TX", "SEND_NULL_SUCCESS", "SEND_NULL_FAIL", "RECV_UCAST",   "TX_DATA",
    "LAST_MCAST",  "TIM",           "DTIM",            "PAUSE",           "UNPAUSE",
    "SEND_KEEP_ALIVE", "PAUSE_TIMEOUT", "PAUSE_NOTIF_TIMEOUT", "EVENT_TBTT", "EVENT_TSF_CHANGED",
    "EVENT_BCN_TIMEOUT", "EVENT_BCN_RECVD", "EVENT_COEX_TRAFFIC_SHAPING",
};

namespace {

typedef struct ieee80211_sta_power sta_power;

sta_power* ctx_pwr(void* ctx) { return (sta_power*)ctx; }

bool has(sta_power* pwr, uint32_t bit) { return (ieee80211_sta_power_flags(pwr) & bit) != 0; }
bool paused(sta_power* pwr) { return has(pwr, IEEE80211_PWRSAVE_PAUSED); }
bool forced(sta_power* pwr) { return has(pwr, IEEE80211_PWRSAVE_FORCE_SLEEP); }
bool shaping(sta_power* pwr) { return has(pwr, IEEE80211_PWRSAVE_SHAPING); }

void change(sta_power* pwr, uint8_t state) { ieee80211_sm_change_state(pwr->ips_sm, state); }

wlan_dev_t radio(sta_power* pwr) { return pwr->ips_vap->iv_ic; }

int txq_depth(sta_power* pwr)
{
    wlan_dev_t ic = radio(pwr);
    // A driver without the callback counts as having empty queues, so a sleep is then announced
    // without passing through PENDING_TX on this test.
    return ic->ic_txq_depth ? ic->ic_txq_depth(ic) : 0;
}

// A count separate from the hardware queue depth; a sleep can be held up by either. It is loaded
// atomically on every test and not modified by the machine's routines here.
int32_t tx_pending(sta_power* pwr) { return __atomic_load_n(&pwr->ips_tx_pending, __ATOMIC_SEQ_CST); }

/* Every event routine's first step: a delivered TX_DATA frees its guard. */
void consume_tx_data(sta_power* pwr, uint16_t event)
{
    if (event != IEEE80211_PWRSAVE_EVENT_TX_DATA)
        return;
    int32_t expected = 1;
    // Swaps 1 for 0 and ignores the result, because a guard that is already 0 can stay as it is.
    __atomic_compare_exchange_n(&pwr->ips_tx_data_pending, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t event_word(uint16_t len, void* data)
{
    uint32_t v = 0;
    // A missing or short payload reads as 0. For the callers that means no more data for
    // RECV_UCAST, no time limit for PAUSE and shaping off for COEX_TRAFFIC_SHAPING. The copy
    // avoids any alignment demand on data.
    if (data && len >= sizeof(v))
        memcpy(&v, data, sizeof(v));
    return v;
}

/* ---- actions ---------------------------------------------------------------------------------- */

/* Wake releases the machine's count of the vap's network sleep; doze takes
   one (a refused enter holds none). */
void ieee80211_sta_power_nwsleep_control(sta_power* pwr, bool wake)
{
    if (wake) {
        // The NWSLEEP flag records whether the count is held, which makes repeated calls harmless:
        // a DTIM followed by a TBTT calls wake twice but exits network sleep once.
        if (has(pwr, IEEE80211_PWRSAVE_NWSLEEP)) {
            ieee80211_power_exit_nwsleep(pwr->ips_vap);
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_NWSLEEP);
        }
    } else if (!has(pwr, IEEE80211_PWRSAVE_NWSLEEP) && ieee80211_power_enter_nwsleep(pwr->ips_vap) == 0) {
        // Set only after a successful enter. After a refusal the flag stays clear, so the next
        // doze tries again and the next wake does not release a count that was not taken.
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_NWSLEEP);
    }
}

void wake(sta_power* pwr) { ieee80211_sta_power_nwsleep_control(pwr, true); }
void doze(sta_power* pwr) { ieee80211_sta_power_nwsleep_control(pwr, false); }

/* The BSS node's frames wait in its power-save queues while it carries the
   machine's pause count. */
void ieee80211_sta_power_pause_data(sta_power* pwr)
{
    uint32_t f = ieee80211_sta_power_flags(pwr);
    // DATA_PAUSE permits holding the node at all, while DATA_PAUSED says that the hold is in
    // place. Testing both keeps the machine's share of the node's pause count at one, however
    // often this is called.
    if (!(f & IEEE80211_PWRSAVE_DATA_PAUSE) || (f & IEEE80211_PWRSAVE_DATA_PAUSED))
        return;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (bss) {
        ieee80211_node_pause(bss);
        ieee80211_node_unref(bss);
    }
    ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_DATA_PAUSED);
}

void ieee80211_sta_power_unpause_data(sta_power* pwr)
{
    uint32_t both = IEEE80211_PWRSAVE_DATA_PAUSE | IEEE80211_PWRSAVE_DATA_PAUSED;
    // Needs both bits, so states can call it on entry without knowing whether a hold was taken;
    // without one it does nothing.
    if ((ieee80211_sta_power_flags(pwr) & both) != both)
        return;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (bss) {
        ieee80211_node_pause_release(bss);
        ieee80211_node_unref(bss);
    }
    ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_DATA_PAUSED);
}

/* Frames to the BSS node; a failed send is only logged. */
void send_null(sta_power* pwr, int pm)
{
    // The lookup takes a node reference that must be dropped after the send. With no BSS node
    // there is nobody to tell and the call returns quietly. pm is 1 to announce sleep and 0 to
    // announce being awake.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (!bss)
        return;
    int rc = ieee80211_send_nulldata(bss, pm);
    if (rc != 0)
        PS_DPRINTF(pwr->ips_vap, "%s: null data (PM=%d) not sent: 0x%x\n", __func__, pm, (unsigned)rc);
    ieee80211_node_unref(bss);
}

void send_pspoll(sta_power* pwr)
{
    // One poll asks the access point for one buffered frame, so a longer backlog needs a further
    // call for each frame, driven by the more-data bit of RECV_UCAST.
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(pwr->ips_vap);
    if (!bss)
        return;
    int rc = ieee80211_send_pspoll(bss);
    if (rc != 0)
        PS_DPRINTF(pwr->ips_vap, "%s: PS-Poll not sent: 0x%x\n", __func__, (unsigned)rc);
    ieee80211_node_unref(bss);
}

void txrx_listen(sta_power* pwr, uint32_t mask)
{
    // PENDING_TX, NULL_SENT and SLEEP can follow one another, each registering the same handler
    // and argument with its own mask and no unregister in between. INIT, ACTIVE and PAUSE drop the
    // handler.
    if (ieee80211_vap_txrx_register_handler(pwr->ips_vap, ieee80211_sta_power_txrx_event_handler, pwr, mask) != 0)
        PS_DPRINTF(pwr->ips_vap, "%s: transmit/receive handler table full\n", __func__);
}

void txrx_unlisten(sta_power* pwr)
{
    ieee80211_vap_txrx_unregister_handler(pwr->ips_vap, ieee80211_sta_power_txrx_event_handler, pwr);
}

void timer_start(sta_power* pwr, int timer, uint32_t ms) { ieee80211_sta_power_timer_start(pwr, timer, ms); }
void timer_stop(sta_power* pwr, int timer) { ieee80211_sta_power_timer_stop(pwr, timer); }

/* Where a pause or stop ends: awake with power save on, else off. */
uint8_t on_or_off(sta_power* pwr)
{
    return pwr->ips_mode != 0 ? IEEE80211_PWRSAVE_STATE_ACTIVE : IEEE80211_PWRSAVE_STATE_INIT;
}

/* A sleep to announce: at once, or once the hardware queues drained. */
uint8_t announce_state(bool busy)
{
    return busy ? IEEE80211_PWRSAVE_STATE_PENDING_TX : IEEE80211_PWRSAVE_STATE_NULL_SENT;
}

/* Awake, and the access point is told so (PM=0 null). */
void wake_announced(sta_power* pwr)
{
    // The sleep count is released first because the null needs a radio that is awake to transmit
    // it.
    wake(pwr);
    send_null(pwr, 0);
}

/* Data to send ends a doze, unless a pause holds the station. */
int active_unless_paused(sta_power* pwr)
{
    // Either way the event counts as handled. Under a pause the state stays as it is and the frame
    // has to wait for the unpause.
    if (!paused(pwr))
        change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
    return 1;
}

/* ---- common handler --------------------------------------------------------------------------- */

/* The station has traffic of its own or waiting for it. */
bool unpause_sees_activity(sta_power* pwr)
{
    struct ieee80211_vap* vap = pwr->ips_vap;
    // The cheap test comes first and needs no node reference. With an inactive time of 200, a
    // frame sent 150 ms ago is activity and one sent 300 ms ago leaves the decision to the queues.
    if (os_get_timestamp_ms() - vap->iv_last_tx <= pwr->ips_inactive_time)
        return true;
    bool busy = false;
    struct ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (bss) {
        struct ieee80211_node_saveq_info info;
        ieee80211_node_saveq_get_stats(bss, &info);
        wlan_dev_t ic = radio(pwr);
        // Counts data and management frames held in the node's power-save queues as well as frames
        // already queued for it in the driver; without the driver callback the latter count as
        // none.
        busy = info.data_len || info.mgt_len || (ic->ic_node_queued_count && ic->ic_node_queued_count(bss) != 0);
        ieee80211_node_unref(bss);
    }
    return busy;
}

int ieee80211_sta_power_common_event_handler(sta_power* pwr, uint16_t event, uint16_t len, void* data)
{
    struct ieee80211_vap* vap = pwr->ips_vap;
    wlan_dev_t ic = radio(pwr);
    // Holds the reactions that are the same in several states, mainly keeping the PAUSED,
    // FORCE_SLEEP and SHAPING flags in step. It returns 1 for a handled event and 0 for one it
    // does not know. States often request their own change first and then come here, so a case
    // must tolerate a change already requested.
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_STOP:
        // A stop leaves a pause in place while the vap is still up: neither the state nor PAUSED
        // changes, and only forced sleep and shaping are dropped. Once the vap is down the pause
        // is ended too, with status 3 telling the listeners that it did not end by a normal
        // unpause.
        if (!paused(pwr)) {
            change(pwr, IEEE80211_PWRSAVE_STATE_INIT);
        } else if (!has(pwr, IEEE80211_PWRSAVE_VAP_UP)) {
            ieee80211_sta_power_notify(pwr, POWER_STA_UNPAUSE_COMPLETE, 3);
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_PAUSED);
            change(pwr, IEEE80211_PWRSAVE_STATE_INIT);
            timer_stop(pwr, IEEE80211_PWRSAVE_TIMER_PAUSE);
        }
        if (forced(pwr)) {
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_FORCE_SLEEP);
            ieee80211_vap_clear_ps_force_sleep(vap);
        }
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_SHAPING);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_FORCE_SLEEP:
        // The flag mirrors the vap's own forced-sleep setting, so set and clear calls on the vap
        // stay paired even when the same request arrives twice.
        if (!forced(pwr)) {
            ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_FORCE_SLEEP);
            ieee80211_vap_set_ps_force_sleep(vap);
        }
        return 1;
    case IEEE80211_PWRSAVE_EVENT_FORCE_AWAKE:
        if (forced(pwr)) {
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_FORCE_SLEEP);
            ieee80211_vap_clear_ps_force_sleep(vap);
        }
        return 1;
    case IEEE80211_PWRSAVE_EVENT_PAUSE:
        // A second request during a pause is swallowed, and the time limit of the first one stays
        // in force.
        if (paused(pwr))
            return 1;
        // The low 16 bits are kept, so the limit cannot exceed 65535 ms. A zero or absent payload
        // means a pause without a time limit.
        pwr->ips_pause_timeout = (uint16_t)event_word(len, data);
        ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_PAUSED);
        if (pwr->ips_pause_timeout)
            timer_start(pwr, IEEE80211_PWRSAVE_TIMER_PAUSE, pwr->ips_pause_timeout);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_UNPAUSE:
        if (!paused(pwr))
            return 1;
        // Four things bring the station back awake: traffic, power save switched off, a beacon
        // sync still pending, and missed beacons. If none holds, it goes to SLEEP without a null.
        if (unpause_sees_activity(pwr) || pwr->ips_mode == 0 ||
            (ic->ic_beacon_sync_pending && ic->ic_beacon_sync_pending(ic)) || vap->iv_bmiss_count > 0) {
            wake_announced(pwr);
            change(pwr, on_or_off(pwr));
        } else {
            /* The access point still holds the station asleep. */
            change(pwr, IEEE80211_PWRSAVE_STATE_SLEEP);
        }
        ieee80211_sta_power_notify(pwr, POWER_STA_UNPAUSE_COMPLETE, 0);
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_PAUSED);
        timer_stop(pwr, IEEE80211_PWRSAVE_TIMER_PAUSE);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_PAUSE_TIMEOUT:
        // The pause did not complete in time. The requester gets PAUSE_COMPLETE with status 1, the
        // same result as when the null retries run out, and the station returns to ACTIVE or INIT.
        // A late timeout with no pause held is ignored.
        if (!paused(pwr))
            return 1;
        change(pwr, on_or_off(pwr));
        ieee80211_sta_power_notify(pwr, POWER_STA_PAUSE_COMPLETE, 1);
        ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_PAUSED);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_COEX_TRAFFIC_SHAPING: {
        // Only 1 and 0 act, and only when they change the flag; any other value is accepted
        // without effect.
        uint32_t on = event_word(len, data);
        if (on == 1 && !shaping(pwr))
            ieee80211_sta_power_flag_set(pwr, IEEE80211_PWRSAVE_SHAPING);
        else if (on == 0 && shaping(pwr))
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_SHAPING);
        return 1;
    }
    default:
        return 0;
    }
}

int common(sta_power* pwr, uint16_t event, uint16_t len, void* data)
{
    return ieee80211_sta_power_common_event_handler(pwr, event, len, data);
}

/* ---- INIT: power save off or vap down ------------------------------------------------------------ */

void ieee80211_sta_power_state_init_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // With power save off no frame events are needed, and frames must not stay held in the BSS
    // node's queues, so both are undone on entry.
    txrx_unlisten(pwr);
    ieee80211_sta_power_unpause_data(pwr);
}

int ieee80211_sta_power_state_init_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_START:
        change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_FORCE_SLEEP:
    case IEEE80211_PWRSAVE_EVENT_PAUSE:
        // Even with power save off the access point has to be told before the station goes quiet.
        // The break matters: the common handler then records PAUSED or FORCE_SLEEP, which
        // NULL_SENT reads later to choose its target state.
        change(pwr, announce_state(txq_depth(pwr) != 0));
        break;
    case IEEE80211_PWRSAVE_EVENT_TIM:
        // Traffic shaping suppresses the null that would invite the access point to deliver its
        // buffered frames.
        if (shaping(pwr))
            break;
        wake_announced(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_DTIM:
        // Group frames follow a DTIM beacon without being asked for, so being awake is enough and
        // no null is sent.
        wake(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_SEND_KEEP_ALIVE:
        send_null(pwr, 0);
        return 1;
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- ACTIVE: awake, watching for inactivity -------------------------------------------------------- */

void ieee80211_sta_power_state_active_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // PENDING_TX runs the same timer with its own poll period, which is why both states stop it on
    // exit.
    timer_start(pwr, IEEE80211_PWRSAVE_TIMER_ACTIVITY, radio(pwr)->ic_ps_activity_check_ms);
    txrx_unlisten(pwr);
    ieee80211_sta_power_unpause_data(pwr);
}

void ieee80211_sta_power_state_active_exit(void* ctx)
{
    timer_stop(ctx_pwr(ctx), IEEE80211_PWRSAVE_TIMER_ACTIVITY);
}

int ieee80211_sta_power_state_active_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_FORCE_SLEEP:
    case IEEE80211_PWRSAVE_EVENT_NO_ACTIVITY:
        // The node is held before the pending count is read, so that new frames queue up instead
        // of slipping in between the test and the sleep announcement. If frames are still pending,
        // the hold is undone and the station stays awake.
        ieee80211_sta_power_pause_data(pwr);
        if (tx_pending(pwr) != 0) {
            ieee80211_sta_power_unpause_data(pwr);
            // A FORCE_SLEEP that finds frames pending still reaches the common handler and sets
            // its flag. A later NO_ACTIVITY then leads through NULL_SENT to FORCE_SLEEP instead of
            // SLEEP.
            break;
        }
        // With three frames in the hardware queues this chooses PENDING_TX; with none it goes
        // directly to NULL_SENT.
        change(pwr, announce_state(txq_depth(pwr) != 0));
        if (event == IEEE80211_PWRSAVE_EVENT_NO_ACTIVITY)
            return 1;
        break;
    case IEEE80211_PWRSAVE_EVENT_TIM:
        // The access point reports buffered frames although the station is awake, so the PM=0 null
        // corrects its view and lets it deliver.
        if (!shaping(pwr))
            send_null(pwr, 0);
        break;
    case IEEE80211_PWRSAVE_EVENT_PAUSE:
        ieee80211_sta_power_pause_data(pwr);
        // Unlike the inactivity case, a pause is not turned down for pending frames: they count as
        // busy and are waited for in PENDING_TX.
        change(pwr, announce_state(txq_depth(pwr) != 0 || tx_pending(pwr) != 0));
        break;
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- PENDING_TX: waiting for the hardware queues to drain ------------------------------------------- */

void ieee80211_sta_power_state_pending_tx_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    timer_start(pwr, IEEE80211_PWRSAVE_TIMER_ACTIVITY, IEEE80211_PWRSAVE_PENDING_TX_POLL_MS);
    // Transmit-done notices arrive as NO_PENDING_TX, so the drain can be noticed without waiting
    // for the poll timer.
    txrx_listen(pwr, PWRSAVE_TXRX_MASK_PENDING_TX);
}

void ieee80211_sta_power_state_pending_tx_exit(void* ctx)
{
    timer_stop(ctx_pwr(ctx), IEEE80211_PWRSAVE_TIMER_ACTIVITY);
}

int ieee80211_sta_power_state_pending_tx_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_NO_PENDING_TX:
        // Nothing pending allows the announcement. Otherwise an ordinary doze is abandoned for
        // ACTIVE, while a pause or forced sleep insists and polls again after
        // IEEE80211_PWRSAVE_PENDING_TX_POLL_MS.
        if (tx_pending(pwr) == 0)
            change(pwr, IEEE80211_PWRSAVE_STATE_NULL_SENT);
        else if (!paused(pwr) && !forced(pwr))
            change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
        else
            timer_start(pwr, IEEE80211_PWRSAVE_TIMER_ACTIVITY, IEEE80211_PWRSAVE_PENDING_TX_POLL_MS);
        break;
    case IEEE80211_PWRSAVE_EVENT_RECV_UCAST:
    case IEEE80211_PWRSAVE_EVENT_TX_DATA:
        // New traffic calls off an ordinary doze. Under a pause or forced sleep it is taken note
        // of and ignored, so that the drain can finish.
        if (!paused(pwr) && !forced(pwr))
            change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
        return 1;
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- NULL_SENT: the PM=1 null is on its way ---------------------------------------------------------- */

void ieee80211_sta_power_state_null_sent_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    pwr->ips_null_retry_count = 0;
    // The handler is registered before the null is sent, so that its completion cannot arrive
    // unheard.
    txrx_listen(pwr, PWRSAVE_TXRX_MASK_NULL_SENT);
    send_null(pwr, 1);
}

int ieee80211_sta_power_state_null_sent_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_STOP:
        // The access point may already have heard the PM=1 null, so a stop takes it back with
        // PM=0. Under a pause the announcement is left standing.
        if (!paused(pwr))
            send_null(pwr, 0);
        break;
    case IEEE80211_PWRSAVE_EVENT_SEND_NULL_SUCCESS:
        // A pause takes precedence over forced sleep, and both over an ordinary doze. The flags
        // are read now, not on entry, so a request that arrived while the null was in flight still
        // counts.
        change(pwr, paused(pwr)   ? IEEE80211_PWRSAVE_STATE_PAUSE
                    : forced(pwr) ? IEEE80211_PWRSAVE_STATE_FORCE_SLEEP
                                  : IEEE80211_PWRSAVE_STATE_SLEEP);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_SEND_NULL_FAIL:
        // The limit counts resends, not the first null: with a limit of 2, failures one and two
        // send again and the third gives up, after three nulls in all.
        if (++pwr->ips_null_retry_count <= IEEE80211_PWRSAVE_NULL_RETRIES) {
            send_null(pwr, 1);
            return 1;
        }
        change(pwr, on_or_off(pwr));
        // A waiting pause must be answered on failure too, so its requester gets PAUSE_COMPLETE
        // with status 1 and the flag is released.
        if (paused(pwr)) {
            ieee80211_sta_power_notify(pwr, POWER_STA_PAUSE_COMPLETE, 1);
            ieee80211_sta_power_flag_clear(pwr, IEEE80211_PWRSAVE_PAUSED);
        }
        return 1;
    case IEEE80211_PWRSAVE_EVENT_TX_DATA:
        return active_unless_paused(pwr);
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- SLEEP: network sleep between beacons -------------------------------------------------------------- */

void ieee80211_sta_power_state_sleep_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    txrx_listen(pwr, PWRSAVE_TXRX_MASK_SLEEP);
    // Autowake runs for a maximum sleep time inside the two bounds, ends included; a value outside
    // them, such as 0, starts none.
    if (pwr->ips_sleep_time_max >= IEEE80211_PWRSAVE_AUTOWAKE_MIN_MS &&
        pwr->ips_sleep_time_max <= IEEE80211_PWRSAVE_AUTOWAKE_MAX_MS)
        ieee80211_sta_power_start_autowake(pwr);
    // Arming reads the radio's TSF, so it comes before doze() may let the radio sleep. The beacon
    // events below keep the same order.
    ieee80211_sta_power_arm_tbtt_timer(pwr);
    doze(pwr);
    ieee80211_sta_power_notify(pwr, POWER_STA_SLEEP, 0);
}

void ieee80211_sta_power_state_sleep_exit(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    timer_stop(pwr, IEEE80211_PWRSAVE_TIMER_BCN_TIMEOUT);
    /* A pause keeps the station dozing. */
    if (ieee80211_sm_next_state(pwr->ips_sm) != IEEE80211_PWRSAVE_STATE_PAUSE) {
        wake(pwr);
        ieee80211_sta_power_notify(pwr, POWER_STA_AWAKE, 0);
    }
}

int ieee80211_sta_power_state_sleep_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_STOP:
        wake_announced(pwr);
        break;
    case IEEE80211_PWRSAVE_EVENT_TX_DATA:
        return active_unless_paused(pwr);
    case IEEE80211_PWRSAVE_EVENT_LAST_MCAST:
        // The last group frame after a DTIM has arrived, so the doze that the DTIM interrupted is
        // taken up again.
        doze(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_TIM:
        // With PS-Poll the station stays in power save and fetches frames singly. Otherwise it
        // announces itself awake and the access point sends them all.
        if (has(pwr, IEEE80211_PWRSAVE_PSPOLL)) {
            change(pwr, IEEE80211_PWRSAVE_STATE_PSPOLL);
        } else {
            wake_announced(pwr);
            change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
        }
        return 1;
    case IEEE80211_PWRSAVE_EVENT_DTIM:
    case IEEE80211_PWRSAVE_EVENT_TBTT:
        // Wakes without leaving SLEEP, so the access point still sees the station asleep. After a
        // DTIM the doze returns with LAST_MCAST, after a TBTT with BCN_RECVD or BCN_TIMEOUT.
        wake(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_PAUSE:
        change(pwr, IEEE80211_PWRSAVE_STATE_PAUSE);
        break;
    case IEEE80211_PWRSAVE_EVENT_SEND_KEEP_ALIVE:
        // The PM=1 null of NULL_SENT serves as the keep-alive: it shows the station is present,
        // keeps it marked asleep, and on success leads back to SLEEP. The exit routine wakes the
        // radio for it.
        change(pwr, IEEE80211_PWRSAVE_STATE_NULL_SENT);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_TSF_CHANGED:
        // A changed TSF moves the beacon times. The station stays awake for a beacon only where
        // the driver offers the beacon notice.
        if (radio(pwr)->ic_ps_bcn_notify)
            wake(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT:
        // The expected beacon did not come; rather than stay awake for it, the station aims at the
        // next one.
        ieee80211_sta_power_arm_tbtt_timer(pwr);
        doze(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_BCN_RECVD:
        ieee80211_sta_power_arm_tbtt_timer(pwr);
        doze(pwr);
        timer_stop(pwr, IEEE80211_PWRSAVE_TIMER_BCN_TIMEOUT);
        return 1;
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- PSPOLL: fetching buffered frames one at a time ---------------------------------------------------- */

void ieee80211_sta_power_state_pspoll_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    txrx_listen(pwr, PWRSAVE_TXRX_MASK_SLEEP);
    // The poll needs an awake radio. Coming from SLEEP the count was already released by the exit
    // routine, and this call then does nothing.
    wake(pwr);
    send_pspoll(pwr);
}

int ieee80211_sta_power_state_pspoll_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_STOP:
        wake_announced(pwr);
        break;
    case IEEE80211_PWRSAVE_EVENT_RECV_UCAST:
        // The payload is the more-data bit. With three frames buffered the bits read 1, 1, 0: the
        // entry poll fetches the first, two polls here fetch the others, and the final 0 returns
        // to SLEEP. Without MOREDATA_PSPOLL the first 1 ends polling and the station goes ACTIVE.
        if (event_word(len, data) == 0) {
            change(pwr, IEEE80211_PWRSAVE_STATE_SLEEP);
        } else if (has(pwr, IEEE80211_PWRSAVE_MOREDATA_PSPOLL)) {
            send_pspoll(pwr);
        } else {
            wake_announced(pwr);
            change(pwr, IEEE80211_PWRSAVE_STATE_ACTIVE);
        }
        return 1;
    case IEEE80211_PWRSAVE_EVENT_TX_DATA:
        return active_unless_paused(pwr);
    case IEEE80211_PWRSAVE_EVENT_TIM:
        // The access point still shows buffered traffic, so it is asked again; this also recovers
        // from a poll or answer that was lost.
        send_pspoll(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_PAUSE:
        // The access point already believes the station asleep, so no new null is needed before
        // pausing.
        change(pwr, IEEE80211_PWRSAVE_STATE_PAUSE);
        break;
    default:
        break;
    }
    return common(pwr, event, len, data);
}

/* ---- PAUSE and its sub-states: the access point buffers for the station --------------------------------- */

void ieee80211_sta_power_state_pause_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // The time limit covers getting into the pause, not its length, so it ends here.
    if (pwr->ips_pause_timeout)
        timer_stop(pwr, IEEE80211_PWRSAVE_TIMER_PAUSE);
    txrx_unlisten(pwr);
}

void ieee80211_sta_power_state_pause_exit(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // Going to SLEEP carries the sleep count over; any other state expects the radio awake.
    if (ieee80211_sm_next_state(pwr->ips_sm) != IEEE80211_PWRSAVE_STATE_SLEEP)
        wake(pwr);
}

int ieee80211_sta_power_state_pause_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    // Reached when the active sub-state returned 0. Only these two events can end a pause from
    // here; everything else, traffic included, is left unhandled.
    if (event == IEEE80211_PWRSAVE_EVENT_STOP || event == IEEE80211_PWRSAVE_EVENT_UNPAUSE)
        return common(pwr, event, len, data);
    return 0;
}

void ieee80211_sta_power_state_pause_init_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // The first sub-state puts off the completion notice by ips_pause_notif_delay. If the pause
    // ends earlier, the exit routine stops the timer and that notice is not given.
    timer_start(pwr, IEEE80211_PWRSAVE_TIMER_PAUSE_NOTIF, pwr->ips_pause_notif_delay);
}

void ieee80211_sta_power_state_pause_init_exit(void* ctx)
{
    timer_stop(ctx_pwr(ctx), IEEE80211_PWRSAVE_TIMER_PAUSE_NOTIF);
}

int ieee80211_sta_power_state_pause_init_event(void* ctx, uint16_t event, uint16_t, void*)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    if (event == IEEE80211_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT) {
        change(pwr, IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY);
        return 1;
    }
    return 0;
}

void ieee80211_sta_power_state_pause_notif_delay_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    // Status 0 marks success. The doze after it is the first one when the pause came through
    // NULL_SENT, and changes nothing when it came from SLEEP with the count still held.
    ieee80211_sta_power_notify(pwr, POWER_STA_PAUSE_COMPLETE, 0);
    doze(pwr);
}

void ieee80211_sta_power_state_pause_notif_delay_exit(void* ctx)
{
    // Makes the next state look at traffic that came up during the pause: SLEEP answers TX_DATA by
    // going ACTIVE once PAUSED is cleared, while INIT and ACTIVE merely free the guard.
    ieee80211_sta_power_post_tx_data(ctx_pwr(ctx));
}

/* Everything goes to PAUSE. */
int ieee80211_sta_power_state_pause_notif_delay_event(void* ctx, uint16_t event, uint16_t, void*)
{
    consume_tx_data(ctx_pwr(ctx), event);
    return 0;
}

/* ---- FORCE_SLEEP: announced asleep on the operating system's demand -------------------------------------- */

void ieee80211_sta_power_state_force_sleep_entry(void* ctx)
{
    sta_power* pwr = ctx_pwr(ctx);
    txrx_listen(pwr, PWRSAVE_TXRX_MASK_FORCE_SLEEP);
    // Ends the hold that ACTIVE placed on the BSS node before the announcement. This state takes
    // no sleep count of its own.
    ieee80211_sta_power_unpause_data(pwr);
}

int ieee80211_sta_power_state_force_sleep_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    sta_power* pwr = ctx_pwr(ctx);
    consume_tx_data(pwr, event);
    bool pspoll = has(pwr, IEEE80211_PWRSAVE_PSPOLL);
    switch (event) {
    case IEEE80211_PWRSAVE_EVENT_STOP:
    case IEEE80211_PWRSAVE_EVENT_FORCE_AWAKE:
        // The null tells the access point first; the common handler then clears the forced-sleep
        // flag and the vap's setting.
        send_null(pwr, 0);
        change(pwr, on_or_off(pwr));
        return common(pwr, event, len, data);
    case IEEE80211_PWRSAVE_EVENT_RECV_UCAST:
        // Polls on only if PS-Poll is in use, more data is signalled and MOREDATA_PSPOLL allows
        // it. The state does not change whatever arrives.
        if (pspoll && event_word(len, data) == 1 && has(pwr, IEEE80211_PWRSAVE_MOREDATA_PSPOLL))
            send_pspoll(pwr);
        return 1;
    case IEEE80211_PWRSAVE_EVENT_TIM:
        // Without PS-Poll the indication is swallowed and the frames stay at the access point
        // until the station is released.
        if (pspoll)
            send_pspoll(pwr);
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// Each row gives the state, its parent, its initial sub-state, whether it has sub-states, its
// name, and the entry, exit and event routines. PAUSE is the one parent and starts in PAUSE_INIT;
// events its children return 0 for go on to it. A null exit means there is nothing to undo.
const ieee80211_sm_state_desc ieee80211_sta_power_states[IEEE80211_PWRSAVE_STATE_COUNT] = {
    {IEEE80211_PWRSAVE_STATE_INIT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "INIT",
     ieee80211_sta_power_state_init_entry, nullptr, ieee80211_sta_power_state_init_event},
    {IEEE80211_PWRSAVE_STATE_ACTIVE, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "ACTIVE",
     ieee80211_sta_power_state_active_entry, ieee80211_sta_power_state_active_exit,
     ieee80211_sta_power_state_active_event},
    {IEEE80211_PWRSAVE_STATE_PENDING_TX, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "PENDING_TX",
     ieee80211_sta_power_state_pending_tx_entry, ieee80211_sta_power_state_pending_tx_exit,
     ieee80211_sta_power_state_pending_tx_event},
    {IEEE80211_PWRSAVE_STATE_NULL_SENT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "NULL_SENT",
     ieee80211_sta_power_state_null_sent_entry, nullptr, ieee80211_sta_power_state_null_sent_event},
    {IEEE80211_PWRSAVE_STATE_SLEEP, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "SLEEP",
     ieee80211_sta_power_state_sleep_entry, ieee80211_sta_power_state_sleep_exit,
     ieee80211_sta_power_state_sleep_event},
    {IEEE80211_PWRSAVE_STATE_PSPOLL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "PSPOLL",
     ieee80211_sta_power_state_pspoll_entry, nullptr, ieee80211_sta_power_state_pspoll_event},
    {IEEE80211_PWRSAVE_STATE_PAUSE, IEEE80211_HSM_STATE_NONE, IEEE80211_PWRSAVE_STATE_PAUSE_INIT, 1, "PAUSE",
     ieee80211_sta_power_state_pause_entry, ieee80211_sta_power_state_pause_exit,
     ieee80211_sta_power_state_pause_event},
    {IEEE80211_PWRSAVE_STATE_PAUSE_INIT, IEEE80211_PWRSAVE_STATE_PAUSE, IEEE80211_HSM_STATE_NONE, 0, "PAUSE_INIT",
     ieee80211_sta_power_state_pause_init_entry, ieee80211_sta_power_state_pause_init_exit,
     ieee80211_sta_power_state_pause_init_event},
    {IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, IEEE80211_PWRSAVE_STATE_PAUSE, IEEE80211_HSM_STATE_NONE, 0,
     "PAUSE_NOTIF_DELAY", ieee80211_sta_power_state_pause_notif_delay_entry,
     ieee80211_sta_power_state_pause_notif_delay_exit, ieee80211_sta_power_state_pause_notif_delay_event},
    {IEEE80211_PWRSAVE_STATE_FORCE_SLEEP, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "FORCE_SLEEP",
     ieee80211_sta_power_state_force_sleep_entry, nullptr, ieee80211_sta_power_state_force_sleep_event},
};

/* ---- transmit/receive events -------------------------------------------------------------------------- */

void ieee80211_sta_power_txrx_event_handler(struct ieee80211_vap* vap, struct ieee80211_txrx_event* event, void* arg)
{
    (void)vap;
    sta_power* pwr = (sta_power*)arg;
    switch (event->type) {
    case IEEE80211_VAP_INPUT_EVENT_UNICAST: {
        // Masked to one bit because the receivers compare the value with 0 and 1.
        uint32_t more = event->u & 1;
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_RECV_UCAST, sizeof(more), &more);
        break;
    }
    case IEEE80211_VAP_INPUT_EVENT_LAST_MULTICAST:
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_LAST_MCAST, 0, nullptr);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_SEND:
        // Transmissions take the guarded route instead of a plain post; the guard is freed when
        // the event is consumed.
        ieee80211_sta_power_post_tx_data(pwr);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY:
        ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_NO_PENDING_TX, 0, nullptr);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL:
        // Success is posted at once, while a failure first waits out a short timer, which keeps
        // the retries from following one another without a gap.
        if (event->u == 0)
            ieee80211_sta_power_post(pwr, IEEE80211_PWRSAVE_EVENT_SEND_NULL_SUCCESS, 0, nullptr);
        else
            ieee80211_sta_power_timer_start(pwr, IEEE80211_PWRSAVE_TIMER_ASYNC_NULL,
                                            IEEE80211_PWRSAVE_NULL_FAIL_DELAY_MS);
        break;
    default:
        break;
    }
}

/* ---- TBTT timer ----------------------------------------------------------------------------------------- */

bool ieee80211_sta_power_next_tbtt(struct ieee80211_sta_power* pwr, uint32_t direction, uint64_t offset,
                                   uint32_t* next)
{
    wlan_dev_t ic = radio(pwr);
    uint64_t bi = ieee80211_p2p_client_beacon_interval_us(pwr->ips_vap);
    // An unknown interval would otherwise be a division by zero in the rounding below.
    if (bi == 0)
        return false;
    uint64_t t = ic->ic_gettsf64 ? ic->ic_gettsf64(ic) : 0;
    // A nonzero direction means the local TSF runs ahead of the BSS's by offset, zero that it runs
    // behind.
    t = direction ? t - offset : t + offset;   /* the BSS's TSF */
    // Rounds up to the next multiple of the interval, strictly later than t. With bi 102400 and t
    // 305000: 407400 less its remainder 100200 gives 307200. A t of exactly 307200 gives 409600.
    uint64_t tbtt = (t + bi) - ((t + bi) % bi);
    // In that example 307200 is only 2200 away, too close to prepare for, so the beacon at 409600
    // is used.
    if (tbtt - t < PWRSAVE_TBTT_MIN_AHEAD_US)
        tbtt += bi;
    // Back to the local clock: with direction 1 and offset 20000, 409600 becomes 429600. The
    // caller gets the low 32 bits.
    tbtt = direction ? tbtt + offset : tbtt - offset;
    *next = (uint32_t)tbtt;
    return true;
}

void ieee80211_sta_power_arm_tbtt_timer(struct ieee80211_sta_power* pwr)
{
    uint32_t direction = 0;
    uint64_t offset = 0;
    ieee80211_vap_get_tsf_offset(pwr->ips_vap, &direction, &offset);
    // Also covers the case where both values keep their zero defaults.
    if (offset <= PWRSAVE_TBTT_MIN_OFFSET_US)
        return;
    uint32_t tbtt;
    if (!ieee80211_sta_power_next_tbtt(pwr, direction, offset, &tbtt))
        return;
    // Set early so that the station is awake when the beacon is due: a TBTT of 429600 programs
    // 428600. A failed start is logged and the caller carries on.
    int rc = ieee80211_tsftimer_start(pwr->ips_tbtt_timer, tbtt - PWRSAVE_TBTT_LEAD_US, 0);
    if (rc != 0)
        PS_DPRINTF(pwr->ips_vap, "%s: TBTT timer not started: %d\n", __func__, rc);
}
