// Dynamic SM power save: while a station vap is up, each activity-check
// interval samples its data throughput and the BSS node's RSSI; light
// traffic on a strong link announces SM power save to the access point and,
// once the announcement is delivered, drops the radio to one chain; heavy
// traffic or a weak link announces its end and restores every chain.
#include "umac/power/ieee80211_power_smps.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"

// Two callbacks drive a small state machine: a one-shot timer samples the link and may ask to
// enter or leave, and the completion of the announcing action frame confirms or cancels the entry.
// Both go through ieee80211_pwrsave_smps_set_state, which ignores a request that does not fit
// ips_state. The vap's up event starts the timer, a check that sampled arms it again, and down or
// stop ends it. The txrx handler stays registered only from the announcement to its outcome.
#define SMPS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

namespace {

constexpr uint16_t kHtCapSmpsMask = 0x000C;
// The mask covers the two bits of ic_htcap that hold the SM power save mode, and 0x0004 is the
// value 1 in them. Attach enables the feature only for that value: 0x0000, 0x0008 and 0x000C leave
// it disabled.
constexpr uint16_t kHtCapSmpsDynamic = 0x0004;
constexpr uint8_t kModeDynamic = 1;
constexpr uint32_t kEventUp = 0;
constexpr uint32_t kEventDown = 1;
constexpr uint32_t kEventStopped = 4;
// Gap between entering and leaving. With a data threshold of 20 on a strong link, an average of 19
// enters, 20 to 24 asks for nothing and 25 leaves, so traffic near the threshold does not toggle
// the chains.
constexpr uint8_t kHysteresisMbps = 4;
constexpr uint8_t kRssiAllChains = 0xFF;
constexpr uint8_t kRssiFlags = 8;
constexpr int kCtsFlagged = 1;
constexpr uint8_t kFcAction = 0xD0;

uint32_t interval_ms(wlan_if_t vap) { return vap->iv_ic->ic_ps_activity_check_ms; }

// Arms one shot, on the second TSF where attach got a timer there, else on the OS timer. The TSF
// counts microseconds, so an interval of 1000 ms becomes now + 1000000, in 32-bit arithmetic that
// wraps with the counter.
void start_timer(struct ieee80211_pwrsave_smps* smps)
{
    wlan_if_t vap = smps->ips_vap;
    wlan_dev_t ic = vap->iv_ic;
    if (smps->ips_tsf_timer) {
        const uint32_t now = ic->ic_gettsf2_32 ? ic->ic_gettsf2_32(ic) : 0;
        const int rc = ieee80211_tsftimer_start(smps->ips_tsf_timer, now + interval_ms(vap) * 1000u, 0);
        if (rc != 0)
            SMPS_DPRINTF(vap, "%s: tsf timer start failed %d\n", __func__, rc);
    } else {
        MpTimerSet(&smps->ips_timer, interval_ms(vap));
    }
}

void stop_timer(struct ieee80211_pwrsave_smps* smps)
{
    if (smps->ips_tsf_timer) {
        const int rc = ieee80211_tsftimer_stop(smps->ips_tsf_timer);
        if (rc != 0)
            SMPS_DPRINTF(smps->ips_vap, "%s: tsf timer stop failed %d\n", __func__, rc);
    } else {
        MpTimerCancel(&smps->ips_timer);
    }
}

// Common end of both timer callbacks. The timer is armed again only after a check that sampled, so
// a disabled vap or a check returning 0 ends the chain. The up event arms it without looking at
// the enable word, which is why that is tested here.
void expired(struct ieee80211_pwrsave_smps* smps)
{
    if (ieee80211_pwrsave_smps_is_enabled(smps->ips_vap) && ieee80211_pwrsave_smps_check(smps))
        start_timer(smps);
}

void ieee80211_pwrsave_smps_timer(PVOID, PVOID context, PVOID, PVOID)
{
    expired(static_cast<struct ieee80211_pwrsave_smps*>(context));
}

void ieee80211_pwrsave_tsf2_smps_timer(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    expired(static_cast<struct ieee80211_pwrsave_smps*>(ctx));
}

// Carries both the announcement and its end: first tells them apart, 1 or 0, and the mode stays
// dynamic in both. Without a BSS node nothing is sent and the caller is not told.
void ieee80211_pwrsave_smps_send_action(struct ieee80211_pwrsave_smps* smps, uint32_t enable)
{
    struct ieee80211_node* bss = smps->ips_vap->iv_bss;
    if (!bss)
        return;
    struct ieee80211_action_args args = {};
    args.category = IEEE80211_ACTION_CAT_HT;
    args.action = 1;   // SM power save
    args.first = enable;
    args.second = kModeDynamic;
    ieee80211_send_action(bss, &args, nullptr);
}

// smps_off is 0 to drop to one chain and 1 to restore them all. Without a BSS node or the radio's
// callback nothing is done.
void update_chains(wlan_if_t vap, int smps_off)
{
    wlan_dev_t ic = vap->iv_ic;
    if (vap->iv_bss && ic->ic_sm_pwrsave_update)
        ic->ic_sm_pwrsave_update(vap->iv_bss, smps_off, 1, 1);
}

}  // namespace

/* ---- accessors ----------------------------------------------------------------------------------- */

int ieee80211_node_has_flag(const struct ieee80211_node* ni, uint32_t mask)
{
    return (ni->ni_flags & 0xFFFFu & mask) != 0;
}

int ieee80211_pwrsave_smps_is_enabled(wlan_if_t vap) { return vap && vap->iv_smps_enabled == 1; }
void ieee80211_vap_smps_enable(wlan_if_t vap) { vap->iv_smps_enabled = 1; }
void ieee80211_vap_smps_disable(wlan_if_t vap) { vap->iv_smps_enabled = 0; }
int ieee80211_vap_smps_is_disabled(wlan_if_t vap) { return vap && vap->iv_smps_enabled == 0; }
void ieee80211_vap_set_smps_active(wlan_if_t vap) { ieee80211_vap_state_flags_set(vap, IEEE80211_VAP_SMPS); }
void ieee80211_vap_clear_smps_active(wlan_if_t vap) { ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_SMPS); }

/* ---- life ------------------------------------------------------------------------------------------ */

struct ieee80211_pwrsave_smps* ieee80211_pwrsave_smps_attach(wlan_if_t vap, uint8_t dynamic)
{
    wlan_dev_t ic = vap->iv_ic;
    auto* smps = (struct ieee80211_pwrsave_smps*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(struct ieee80211_pwrsave_smps),
                                                           nullptr);
    if (!smps)
        return nullptr;
    memset(smps, 0, sizeof(*smps));
    smps->ips_vap = vap;
    // The second-TSF manager decides the timer kind for the life of the object: without one
    // ips_tsf_timer stays null, and start, stop and detach go by that pointer.
    if (ic->ic_tsf_timer[1]) {
        smps->ips_tsf_timer =
            ieee80211_tsftimer_alloc(ic->ic_tsf_timer[1], 0, ieee80211_pwrsave_tsf2_smps_timer, 0, smps, nullptr);
        if (!smps->ips_tsf_timer) {
            OS_FREE(ieee80211_ic_mem(ic), smps);
            return nullptr;
        }
    } else if (MpTimerCreateCtx(ic->ic_osdev, &smps->ips_timer, ieee80211_pwrsave_smps_timer, smps) !=
               NDIS_STATUS_SUCCESS) {
        OS_FREE(ieee80211_ic_mem(ic), smps);
        return nullptr;
    }
    if (dynamic && (ic->ic_htcap & kHtCapSmpsMask) == kHtCapSmpsDynamic)
        ieee80211_vap_smps_enable(vap);
    else
        ieee80211_vap_smps_disable(vap);
    // The memset left 0 here, which is IEEE80211_SMPS_ANNOUNCING, so OFF must be stored or the
    // first ENTER would be ignored.
    smps->ips_state = IEEE80211_SMPS_OFF;
    smps->ips_running = 0;
    // Registered last, so an up event finds the timer, the enable word and the state in place.
    ieee80211_vap_register_event_handler(vap, ieee80211_pwrsave_smps_vap_event_handler, smps);
    return smps;
}

void ieee80211_pwrsave_smps_detach(struct ieee80211_pwrsave_smps* smps)
{
    if (!smps)
        return;
    wlan_if_t vap = smps->ips_vap;
    // The handlers go first, so that vap events and completions no longer lead to the object when
    // its timer and memory are released.
    ieee80211_vap_txrx_unregister_handler(vap, ieee80211_pwrsave_smps_txrx_event_handler, smps);
    ieee80211_vap_unregister_event_handler(vap, ieee80211_pwrsave_smps_vap_event_handler, smps);
    if (smps->ips_tsf_timer)
        ieee80211_tsftimer_free(smps->ips_tsf_timer, 1);
    else
        MpTimerFree(&smps->ips_timer);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), smps);
}

void ieee80211_pwrsave_smps_vap_event_handler(wlan_if_t, struct ieee80211_vap_event* event, void* arg)
{
    auto* smps = static_cast<struct ieee80211_pwrsave_smps*>(arg);
    switch (event->type) {
    case kEventUp:
        if (!smps->ips_running) {
            smps->ips_running = 1;
            start_timer(smps);
        }
        break;
    case kEventDown:
    case kEventStopped:
        // Clearing ips_running also makes a late check return 0 and the txrx handler drop
        // completions.
        stop_timer(smps);
        smps->ips_running = 0;
        break;
    default: break;
    }
}

/* ---- sampling and decision --------------------------------------------------------------------------- */

int ieee80211_pwrsave_smps_check(struct ieee80211_pwrsave_smps* smps)
{
    wlan_if_t vap = smps->ips_vap;
    struct ieee80211_node* bss = vap->iv_bss;
    if (!smps->ips_running || !(vap->iv_state_flags & IEEE80211_VAP_READY) || vap->iv_opmode != IEEE80211_M_STA ||
        !bss || !ieee80211_node_has_flag(bss, IEEE80211_NODE_HT))
        return 0;
    const uint32_t ms = interval_ms(vap);
    // Bytes * 8 / (ms * 1000) is Mbit/s, hence the divisor ms * 125: 1250000 bytes in 1000 ms give
    // 10. An interval of 0 yields a sample of 0 instead of a division by zero.
    const uint16_t sample = ms ? (uint16_t)(vap->iv_tx_bytes / (ms * 125u)) : 0;
    vap->iv_tx_bytes = 0;
    wlan_dev_t ic = vap->iv_ic;
    const int8_t rssi = ic->ic_get_noderssi ? ic->ic_get_noderssi(bss, kRssiAllChains, kRssiFlags) : 0;
    smps->ips_samples[smps->ips_sample_index] = sample;
    // Ring of the last five samples. Slots not yet filled are 0 from attach, so a first sample of
    // 10 averages to 2.
    smps->ips_sample_index = (uint8_t)((smps->ips_sample_index + 1) % IEEE80211_SMPS_SAMPLES);
    uint16_t sum = 0;
    for (uint16_t s : smps->ips_samples)
        sum = (uint16_t)(sum + s);
    const uint16_t avg = (uint16_t)(sum / IEEE80211_SMPS_SAMPLES);
    const int rssi_threshold = vap->iv_cfg_roam_threshold_a;
    const uint16_t data_threshold = vap->iv_cfg_roam_threshold_b;
    // An average of 0 enters whatever the RSSI is; the division truncates, so samples summing to 4
    // count as none too. With traffic, both conditions must hold to enter, while one is enough to
    // leave.
    if (avg == 0 || (avg < data_threshold && rssi > rssi_threshold))
        ieee80211_pwrsave_smps_set_state(smps, IEEE80211_SMPS_ENTER);
    else if (avg > data_threshold + kHysteresisMbps || rssi < rssi_threshold)
        ieee80211_pwrsave_smps_set_state(smps, IEEE80211_SMPS_LEAVE);
    return 1;
}

void ieee80211_pwrsave_smps_set_state(struct ieee80211_pwrsave_smps* smps, uint32_t request)
{
    wlan_if_t vap = smps->ips_vap;
    if (ieee80211_vap_smps_is_disabled(vap))
        return;
    switch (request) {
    case IEEE80211_SMPS_ENTER:
        // ENTER can come with each quiet sample; only one that finds the state OFF sends a frame.
        if (smps->ips_state != IEEE80211_SMPS_OFF)
            return;
        // Listening and announcing before the frame goes: its completion may come at once.
        ieee80211_vap_txrx_register_handler(vap, ieee80211_pwrsave_smps_txrx_event_handler, smps,
                                            IEEE80211_VAP_OUTPUT_EVENT_COMPLETE);
        smps->ips_state = IEEE80211_SMPS_ANNOUNCING;
        ieee80211_pwrsave_smps_send_action(smps, 1);
        break;
    case IEEE80211_SMPS_LEAVE:
        // Also taken while the announcement is still under way: the handler is removed, and a
        // completion arriving later finds the state OFF and changes nothing.
        if (smps->ips_state == IEEE80211_SMPS_OFF)
            return;
        ieee80211_pwrsave_smps_send_action(smps, 0);
        ieee80211_vap_clear_smps_active(vap);
        update_chains(vap, 1);
        smps->ips_state = IEEE80211_SMPS_OFF;
        ieee80211_vap_txrx_unregister_handler(vap, ieee80211_pwrsave_smps_txrx_event_handler, smps);
        break;
    case IEEE80211_SMPS_DELIVERED:
        // Only a pending announcement may drop the chains: until the access point has the frame it
        // may still send several spatial streams, which one chain cannot receive.
        if (smps->ips_state != IEEE80211_SMPS_ANNOUNCING)
            return;
        ieee80211_vap_set_smps_active(vap);
        ieee80211_vap_txrx_unregister_handler(vap, ieee80211_pwrsave_smps_txrx_event_handler, smps);
        update_chains(vap, 0);
        if (vap->iv_bss)
            ieee80211_send_single_mgmt(vap->iv_bss, kCtsFlagged);
        smps->ips_state = IEEE80211_SMPS_ON;
        break;
    case IEEE80211_SMPS_FAILED:
        if (smps->ips_state == IEEE80211_SMPS_ON) {
            ieee80211_pwrsave_smps_send_action(smps, 0);
        } else if (smps->ips_state == IEEE80211_SMPS_ANNOUNCING) {
            smps->ips_state = IEEE80211_SMPS_OFF;
            ieee80211_vap_txrx_unregister_handler(vap, ieee80211_pwrsave_smps_txrx_event_handler, smps);
        }
        break;
    default: break;
    }
}

void ieee80211_pwrsave_smps_txrx_event_handler(wlan_if_t, struct ieee80211_txrx_event* event, void* arg)
{
    auto* smps = static_cast<struct ieee80211_pwrsave_smps*>(arg);
    // Every completion reaches the handler; only an action frame's can be the announcement's.
    if (!smps->ips_running || event->type != IEEE80211_VAP_OUTPUT_EVENT_COMPLETE || !event->frame ||
        event->frame[0] != kFcAction)
        return;
    ieee80211_pwrsave_smps_set_state(smps, event->u == 0 ? IEEE80211_SMPS_DELIVERED : IEEE80211_SMPS_FAILED);
}
