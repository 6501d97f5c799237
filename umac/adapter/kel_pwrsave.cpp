/*
 * Tracks the sleep state of U-APSD stations from the headers of received frames and opens and
 * closes their service periods. The receive callbacks find the sending node and run the sleep step
 * or the trigger step on it. An accepted trigger sets the service-period flag and has the device
 * layer release held frames; kel_net80211_uapsd_eosp_done clears the flag once the frame that ends
 * the period completes. All of this state sits in ni_flags, which the pause callback also changes,
 * so pausing a node ends its open period.
 */
#include "umac/adapter/kel_pwrsave.h"

#include "umac/adapter/kel_adapter_internal.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/proto/ieee80211_utils.h"

#define PS_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_DEBUG, __VA_ARGS__)

namespace {

constexpr uint16_t kNoTrigger = 0xFFFF;
constexpr uint32_t kMaxSpAll = 100;      // a service period without a frame limit
constexpr uint32_t kQosNullBytes = 26;
constexpr uint8_t kFcQosData = 0x88;
constexpr uint8_t kFcQosNull = 0xC8;
constexpr uint8_t kQosEosp = 0x10;
constexpr size_t kQosCtlOffset = 24;
constexpr size_t kSeqCtlOffset = 22;

kel_net80211_radio* kr_of(void* upper) { return static_cast<kel_net80211_radio*>(upper); }

/* Access category of a TID as U-APSD counts them. */
uint32_t uapsd_ac_of_tid(uint8_t tid)
{
    // Only the low four bits count. TID 5, for example, gives category 2; TIDs 6 and 7 and the
    // values 8 to 15 all give 3.
    switch (tid & 0xF) {
    case 0:
    case 3:
        return 0;
    case 1:
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    default:
        return 3;
    }
}

bool is_trigger_frame(const uint8_t* hdr)
{
    // Needs the data type with the QoS bit set. First bytes 0x88 (QoS data) and 0xC8 (QoS null)
    // pass, while 0xE8 is QoS data type too but lies outside both ranges.
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_DATA || !(hdr[0] & 0x80))
        return false;
    return (hdr[0] >= 0x80 && hdr[0] <= 0x8F) || (hdr[0] & 0xF0) == 0xC0;
}

uint16_t seq_ctl(const uint8_t* hdr) { return (uint16_t)(hdr[kSeqCtlOffset] | (hdr[kSeqCtlOffset + 1] << 8)); }

/* The node the frame came from, referenced: by the key index first, then by
   the transmitter address. */
ieee80211_node* rx_node(kel_net80211_radio* kr, const uint8_t* hdr, uint16_t keyix, bool table_locked)
{
    ieee80211_node* ni = kel_net80211_node_of_keyix(kr, keyix);
    if (ni)
        return ni;
    // The locked variant is for a caller that already holds the station table's lock; taking it
    // again here would deadlock.
    return table_locked ? ieee80211_node_lookup_rx_locked(&kr->radio, hdr) : ieee80211_node_lookup_rx(&kr->radio, hdr);
}

void sleep_wake_step(kel_net80211_radio* kr, ieee80211_node* ni, const uint8_t* hdr)
{
    const bool pm = (hdr[1] & IEEE80211_FC1_PWR_MGT) != 0;
    const bool asleep = (ni->ni_flags & IEEE80211_NODE_UAPSD_SLEEP) != 0;
    if (pm == asleep)
        return;
    if (pm) {
        // The old sequence numbers are forgotten, so the first trigger of a new sleep cannot be
        // mistaken for a repeat of one from the last sleep.
        for (uint16_t& s : ni->ni_uapsd_last_trigseq)
            s = kNoTrigger;
        ni->ni_uapsd_stats.sleeps++;
        ni->ni_flags |= IEEE80211_NODE_UAPSD_SLEEP;
        return;
    }
    ni->ni_uapsd_stats.wakes++;
    ni->ni_flags &= ~IEEE80211_NODE_UAPSD_SLEEP;
    // Frames held for the sleeper go out now.
    KEL_DEV_CALL_VOID(kr, process_uapsd_trigger, kel_an_of(ni), kMaxSpAll, 0u, 1u);
}

void trigger_step(kel_net80211_radio* kr, ieee80211_node* ni, const uint8_t* hdr)
{
    if (!is_trigger_frame(hdr))
        return;
    const uint32_t ac = uapsd_ac_of_tid(hdr[kQosCtlOffset]);
    if (!(ni->ni_flags & IEEE80211_NODE_UAPSD_SLEEP) || !ni->ni_uapsd_trigena[ac])
        return;
    const uint16_t seq = seq_ctl(hdr);
    // Both conditions are needed: a retry with another number is a trigger whose first copy was
    // lost, and must still be answered.
    if ((hdr[1] & IEEE80211_FC1_RETRY) && seq == ni->ni_uapsd_last_trigseq[ac]) {
        ni->ni_uapsd_stats.dup_triggers++;
        return;
    }
    // A trigger inside a running service period is counted but does not start a second one.
    if (ni->ni_flags & IEEE80211_NODE_UAPSD_SP) {
        ni->ni_uapsd_stats.ignored_triggers++;
        return;
    }
    ni->ni_uapsd_stats.triggers++;
    // Set before the device call: the period's last frame may complete early, and a flag set
    // afterwards would undo the clearing in kel_net80211_uapsd_eosp_done.
    ni->ni_flags |= IEEE80211_NODE_UAPSD_SP;
    ni->ni_uapsd_last_trigseq[ac] = seq;
    kel_node* an = kel_an_of(ni);
    KEL_DEV_CALL_VOID(kr, process_uapsd_trigger, an, (uint32_t)ni->ni_uapsd_maxsp, ac, 0u);
    // Nothing left in the U-APSD queue: a station delivery-enabled on every
    // category has no reason to find its TIM bit set.
    const uint32_t held = kr->ops && kr->ops->uapsd_get_depth ? kr->ops->uapsd_get_depth(an) : 1u;
    ieee80211_vap* vap = ni->ni_vap;
    if (held == 0 && vap->iv_set_tim && (ni->ni_uapsd & 0xF) == 0xF)
        vap->iv_set_tim(ni, 0);
}

bool vap_matches(const kel_pause_args* a, ieee80211_node* ni) { return !a->vap || ni->ni_vap == a->vap; }

}  // namespace

void kel_net80211_uapsd_rx_trigger(void* upper, const uint8_t* hdr, uint16_t keyix, uint32_t selector)
{
    kel_net80211_radio* kr = kr_of(upper);
    ieee80211_node* ni = rx_node(kr, hdr, keyix, selector != 0);
    if (!ni)
        return;
    if ((ni->ni_flags & IEEE80211_NODE_UAPSD) && !(ni->ni_flags & IEEE80211_NODE_UAPSD_SP)) {
        const uint32_t before = ni->ni_flags & IEEE80211_NODE_UAPSD_SLEEP;
        sleep_wake_step(kr, ni, hdr);
        // A frame that changed the sleep state is no trigger.
        if ((ni->ni_flags & IEEE80211_NODE_UAPSD_SLEEP) == before)
            trigger_step(kr, ni, hdr);
    }
    ieee80211_node_unref(ni);
}

void kel_net80211_pwrsave_rx_update(void* upper, const uint8_t* hdr, uint16_t keyix, uint8_t status, uint32_t)
{
    kel_net80211_radio* kr = kr_of(upper);
    ieee80211_node* ni = rx_node(kr, hdr, keyix, false);
    if (!ni)
        return;
    if ((ni->ni_flags & IEEE80211_NODE_UAPSD) && !(ni->ni_flags & IEEE80211_NODE_LMAC_PAUSED)) {
        // A nonzero status marks the frame for the trigger step, zero for the sleep step; unlike
        // kel_net80211_uapsd_rx_trigger, one call never runs both.
        if (status)
            trigger_step(kr, ni, hdr);
        else
            sleep_wake_step(kr, ni, hdr);
    }
    ieee80211_node_unref(ni);
}

wbuf* kel_net80211_uapsd_alloc_qosnull(void* upper)
{
    return MpWbufAlloc(kr_of(upper)->radio.ic_osdev, WBUF_TX_MGMT, kQosNullBytes);
}

wbuf* kel_net80211_uapsd_get_qosnull(void* upper_node, wbuf* buf, uint32_t ac)
{
    ieee80211_node* ni = static_cast<ieee80211_node*>(upper_node);
    ieee80211_build_qosnull(ni, buf, (int)ac);
    // The buffer holds the node until slot 34 lets it go.
    ieee80211_node_addref(ni);
    return buf;
}

void kel_net80211_uapsd_eosp_done(void* upper_node, wbuf* buf, uint32_t error)
{
    ieee80211_node* ni = static_cast<ieee80211_node*>(upper_node);
    // The QoS control byte at offset 24 is read below, so the frame must be at least 25 bytes
    // long.
    if (!ni || !buf || buf->pktlen <= kQosCtlOffset)
        return;
    const uint8_t* frame = buf->data;
    if ((frame[0] != kFcQosData && frame[0] != kFcQosNull) || !(frame[kQosCtlOffset] & kQosEosp))
        return;
    // The period ends even when sending failed, or later triggers would all be ignored; only the
    // statistic depends on success.
    ni->ni_flags &= ~IEEE80211_NODE_UAPSD_SP;
    if (!error)
        ni->ni_uapsd_stats.eosp_sent++;
}

void pause_control_cb(void* args, ieee80211_node* ni)
{
    const kel_pause_args* a = static_cast<const kel_pause_args*>(args);
    if (!vap_matches(a, ni))
        return;
    ieee80211_radio* ic = ni->ni_ic;
    if (a->pause) {
        ni->ni_flags |= IEEE80211_NODE_LMAC_PAUSED;
        ni->ni_lmac_pause_count++;
        if (ni->ni_flags & IEEE80211_NODE_UAPSD)
            ni->ni_flags &= ~IEEE80211_NODE_UAPSD_SP;
    } else {
        // An unpause without a matching pause is dropped before the count or the device is
        // touched, so the count cannot go below zero.
        if (ni->ni_lmac_pause_count < 1) {
            PS_PRINT(ic, "%s: [Ignore][unpause] mac addr %s, ni_flags=0x%x, lmac_pause_count=%d\n", __func__,
                     ieee80211_mac_str(ni->ni_macaddr).s, ni->ni_flags, (int)ni->ni_lmac_pause_count);
            return;
        }
        ni->ni_flags &= ~IEEE80211_NODE_LMAC_PAUSED;
        ni->ni_lmac_pause_count--;
    }
    kel_net80211_radio* kr = KEL_RADIO(ic);
    KEL_DEV_CALL_VOID(kr, node_pause_control, kel_an_of(ni), (uint32_t)a->pause);
    PS_PRINT(ic, "%s ni 0x%x mac addr %s pause %d, lmac_pause_count=%d\n", __func__, (uint32_t)(uintptr_t)ni,
             ieee80211_mac_str(ni->ni_macaddr).s, a->pause, (int)ni->ni_lmac_pause_count);
}

void kel_net80211_node_traffic_pause_cb(void* args, ieee80211_node* ni)
{
    const kel_pause_args* a = static_cast<const kel_pause_args*>(args);
    if (!vap_matches(a, ni))
        return;
    kel_net80211_radio* kr = KEL_RADIO(ni->ni_ic);
    (void)KEL_DEV_CALL(kr, vap_traffic_pause_control, 0, kel_an_of(ni), (uint32_t)a->pause, a->force);
}
