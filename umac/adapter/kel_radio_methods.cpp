// The radio's method slots on the device layer: each translates the radio,
// vap, node or channel into the device layer's handles and calls one or more
// device operations; the deciding ones (WME, quiet periods, slot time,
// protection, own-BSS beacons, channel change, power state, block ack, chain
// masks, RIFS, statistics, pause and off-channel control) are spelt out here.
#include <cstring>

#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_amsdu.h"
#include "umac/adapter/kel_cwm.h"
#include "umac/adapter/kel_key.h"
#include "umac/adapter/kel_pwrsave.h"
#include "umac/adapter/kel_tx.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/resmgr/ieee80211_resmgr.h"

#define METHOD_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_DEBUG, __VA_ARGS__)

static kel_net80211_radio* kr_of(ieee80211_node* ni) { return KEL_RADIO(ni->ni_ic); }
static kel_net80211_radio* kr_of(ieee80211_vap* vap) { return KEL_RADIO(vap->iv_ic); }

/* ---- channel translation ------------------------------------------------------- */

uint32_t kel_net80211_chan_flags(const ieee80211_chan* chan)
{
    // Indexed by the value of ieee80211_chan_phymode. An index outside 0 to 15, like an entry of
    // 0, gives no mode bits; the half or quarter bit is still added below.
    static const uint32_t mode_flags[16] = {
        0,       0x140,   0xA0,    0xC0,    0, 0x150, 0xD0, 0x10100,
        0x10080, 0x20100, 0x40100, 0x20080, 0x40080, 0, 0, 0,
    };
    if (!chan || chan == IEEE80211_CHAN_ANYC)
        return 0;
    int mode = ieee80211_chan_phymode(chan);
    uint32_t flags = (mode >= 0 && mode < 16) ? mode_flags[mode] : 0;
    // Half and quarter width exclude each other in the result: if a channel carries both bits,
    // half wins.
    if (chan->ic_flags & IEEE80211_CHAN_HALF)
        flags |= IEEE80211_CHAN_HALF;
    else if (chan->ic_flags & IEEE80211_CHAN_QUARTER)
        flags |= IEEE80211_CHAN_QUARTER;
    return flags;
}

void kel_net80211_to_kel_channel(const ieee80211_chan* chan, kel_channel* out)
{
    // Cleared before the test, so a null or "any" channel leaves frequency 0 in the record.
    // kel_net80211_set_channel relies on that to recognise a bogus channel.
    std::memset(out, 0, sizeof(*out));
    if (!chan || chan == IEEE80211_CHAN_ANYC)
        return;
    out->channel = chan->ic_freq;
    out->channel_flags = kel_net80211_chan_flags(chan);
}

/* ---- WME, quiet periods, slot time, protection ------------------------------------ */

static int kel_net80211_wme_apply_params(ieee80211_radio* ic)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // Each category is written in turn, and the first refusal ends the loop with an error; the
    // categories before it then already run with their new values.
    for (int ac = 0; ac < 4; ac++) {
        const ieee80211_wme_ac_params* p = &ic->ic_wme.wme_cur_chan_params[ac];
        kel_hal_txq_info qi{};
        // The voice category can be forced to an AIFS of 1 by configuration, whatever the
        // parameter set says.
        qi.aifs = (ac == 3 && ic->ic_config.rp_vo_aifsn1) ? 1 : p->wmep_aifsn;
        // The windows arrive as exponents: 4 becomes 2^4 - 1 = 15 and 10 becomes 1023.
        qi.cwmin = (1u << p->wmep_logcwmin) - 1;
        qi.cwmax = (1u << p->wmep_logcwmax) - 1;
        // The limit counts units of 32 microseconds, so 94 becomes a burst of 3008.
        qi.burst_time = (uint32_t)p->wmep_txop_limit * 32;
        qi.ready_time = 0;
        if (KEL_DEV_CALL(kr, txq_update, STATUS_UNSUCCESSFUL, kr->ac_qnum[ac], &qi) != STATUS_SUCCESS)
            return (int)STATUS_UNSUCCESSFUL;
        // The beacon queue follows category 0 and the U-APSD queue category 3, so both must be
        // rewritten whenever the parameters change. Their results are not checked, unlike those of
        // the four data queues.
        if (ac == 0)
            KEL_DEV_CALL(kr, txq_update, STATUS_UNSUCCESSFUL, kr->beacon_qnum, &qi);
        else if (ac == 3)
            KEL_DEV_CALL(kr, txq_update, STATUS_UNSUCCESSFUL, kr->uapsd_qnum, &qi);
    }
    return 0;
}

struct quiet_ie {
    uint32_t count, period, duration, offset;
};

/* A Quiet element (id 40) whose body holds count, period, duration and offset. */
static bool parse_quiet(const uint8_t* ie, quiet_ie* q)
{
    // Byte 1 is the body length. The fields end at byte 7, so a body shorter than 6 bytes would be
    // read past its end.
    if (!ie || ie[1] < 6)
        return false;
    q->count = ie[2];
    q->period = ie[3];
    // Two-byte fields are little-endian: bytes 0x2C 0x01 give 300.
    q->duration = (uint32_t)ie[4] | ((uint32_t)ie[5] << 8);
    q->offset = (uint32_t)ie[6] | ((uint32_t)ie[7] << 8);
    return true;
}

static int kel_net80211_set_quiet_ie(ieee80211_node* ni, const uint8_t* ie)
{
    kel_net80211_radio* kr = kr_of(ni);
    quiet_ie q;
    if (!parse_quiet(ie, &q))
        return (int)STATUS_INVALID_PARAMETER;
    // Period and count are in beacon intervals, duration and offset in time units, so the first
    // two are scaled. With interval 100, period 2, count 1 and offset 10, the device gets a period
    // of 200 and a start of 110.
    uint32_t intval = ni->ni_intval;
    KEL_DEV_CALL(kr, set_quiet, 0u, q.period * intval, q.duration, q.count * intval + q.offset, 1);
    return 0;
}

static int kel_net80211_set_quiet_voe(ieee80211_node* ni, const uint8_t* ie)
{
    kel_net80211_radio* kr = kr_of(ni);
    quiet_ie q;
    // Here a missing element is a request to switch quiet periods off, whereas
    // kel_net80211_set_quiet_ie answers it with an error.
    if (!ie) {
        KEL_DEV_CALL(kr, set_quiet, 0u, 0, 0, 0, 0);
        return 0;
    }
    if (!parse_quiet(ie, &q))
        return (int)STATUS_INVALID_PARAMETER;
    kel_hal* kh = kr->dev->sc_hal;
    // Without a HAL or its timer function the start is computed from 0 instead of from the current
    // time.
    uint32_t tsf = (kh && kh->kh_get_tsf32) ? kh->kh_get_tsf32(kh) : 0;
    uint32_t intval = ni->ni_intval;
    METHOD_PRINT(&kr->radio, "%s: Set Quiet-- period = %d, duration = %d, next start = %d, offset = %d, tbttcount = %d",
                 __func__, q.period, q.duration, tsf, q.offset, q.count);
    // The quiet period in force is switched off before the new one is programmed, and only after
    // the element has parsed, so a malformed one leaves the old setting in place.
    KEL_DEV_CALL(kr, set_quiet, 0u, 0, 0, 0, 0);
    KEL_DEV_CALL(kr, set_quiet, 0u, q.period * intval * 100, q.duration, tsf + (q.count * intval + q.offset) * 1024, 1);
    return 0;
}

static void kel_net80211_updateslot(ieee80211_radio* ic)
{
    const ieee80211_chan* c = ic->ic_curchan;
    // A missing or "any" channel has no width bits and falls through to the choice between 9 and
    // 20.
    uint32_t cflags = (c && c != IEEE80211_CHAN_ANYC) ? c->ic_flags : 0;
    uint32_t slot;
    // Channel width decides before the short-slot flag: quarter and half width channels have slot
    // times of their own, 21 and 13 microseconds, even when short slot is on.
    if (cflags & IEEE80211_CHAN_QUARTER)
        slot = 21;
    else if (cflags & IEEE80211_CHAN_HALF)
        slot = 13;
    else if (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT)
        slot = 9;
    else
        slot = 20;
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), update_slot, slot);
}

static void kel_net80211_set_protection_mode(ieee80211_radio* ic)
{
    uint32_t mode = 0;
    // The device takes 1 for RTS/CTS and 2 for CTS only. It gets 0 both when protection is not in
    // use and when ic_protmode holds some other value.
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT)
        mode = ic->ic_protmode == IEEE80211_PROT_RTSCTS ? 1 : ic->ic_protmode == IEEE80211_PROT_CTSONLY ? 2 : 0;
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), set_protmode, mode);
}

/* ---- beacons of the own BSS, association set-up ------------------------------------ */

static void kel_net80211_beacon_rx_notify(ieee80211_node* ni)
{
    kel_net80211_radio* kr = kr_of(ni);
    kel_node* an = kel_an_of(ni);
    // -1 stands for "no reading", also when the operation or the device node is missing.
    int8_t rssi = (kr->ops && kr->ops->get_noderssi && an) ? kr->ops->get_noderssi(an, 0xFF, 8) : -1;
    ieee80211_vap* vap = ni->ni_vap;
    // BT-AMP vaps leave before the power update and before the resync below, so they never consume
    // a pending resync.
    if (vap && vap->iv_opmode == IEEE80211_M_BTAMP)
        return;
    // A reading is scaled by 128, so 40 becomes 5120; with no reading the fixed value 295 is
    // passed instead of -128.
    KEL_DEV_CALL_VOID(kr, update_tx_power_by_rssi, rssi == -1 ? 295 : (int32_t)rssi * 128);
    // A one-shot: the flag is set after a channel change in post_channel_change, the first beacon
    // of the own BSS then restarts beacon timing, and clearing it keeps later beacons from doing
    // so again.
    if ((kr->flags & KEL_NET80211_F_BCN_RESYNC) && vap) {
        KEL_DEV_CALL_VOID(kr, beacon_sync, kel_if_id_of(vap));
        kr->flags &= ~KEL_NET80211_F_BCN_RESYNC;
    }
}

void kel_net80211_node_assoc_init(ieee80211_node* ni, int isnew)
{
    kel_net80211_radio* kr = kr_of(ni);
    ieee80211_vap* vap = ni->ni_vap;

    kel_net80211_node_rate_flags(kr, ni, 1);
    KEL_DEV_CALL_VOID(kr, node_teardown, kel_an_of(ni), (uint32_t)isnew, (ni->ni_flags & 0x40) ? 1u : 0u);
    // Only a station newly associated with an access point vap goes on to a key slot. With the WPS
    // parameter set, or on a reassociation, the node keeps the key state it has.
    if (!vap || vap->iv_opmode != IEEE80211_M_HOSTAP || !isnew || wlan_vap_param_get(vap, IEEE80211_PARAM_WPS))
        return;
    // The default key index must be learnt afresh. Until it is, kel_node_setup_station_key returns
    // without a slot when per-station WEP is on.
    ni->ni_maker_defkey = IEEE80211_NODE_DEFKEY_NONE;
    const ieee80211_node* bss = vap->iv_bss;
    if (bss && !(bss->ni_rsn.rsn_authmodeset & (0x8 | 0x20 | 0x40 | 0x100)))
        kel_node_setup_station_key(ni);
}

/* ---- node records --------------------------------------------------------------------- */

static ieee80211_node* kel_net80211_node_attach(ieee80211_station_table* nt, ieee80211_vap* vap, int tmp)
{
    ieee80211_radio* ic = nt->st_ic;
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // The framework's node is embedded in a larger adapter record, so the framework gets a pointer
    // into this allocation. The zero fill matters: only a few of the fields are set below.
    auto* rec = (kel_net80211_node*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(kel_net80211_node), kdl_os_mem_zero_cb);
    if (!rec)
        return nullptr;
    // The device layer gets the record as its upper handle for the node. If it cannot make its own
    // node, the record is freed and the caller sees null.
    kel_node* an = KEL_DEV_CALL(kr, node_attach, (kel_node*)nullptr, kel_if_id_of(vap), rec, (uint32_t)tmp);
    if (!an) {
        OS_FREE(ieee80211_ic_mem(ic), rec);
        return nullptr;
    }
    rec->an = an;
    kel_amsdu_node_attach(kr, &rec->node);
    rec->node.ni_vap = vap;
    return &rec->node;
}

static void kel_net80211_node_detach(ieee80211_node* ni)
{
    kel_net80211_radio* kr = kr_of(ni);
    // The device node is read out first, because the pointer to it lives in the record that
    // default_node_free releases.
    kel_node* an = kel_an_of(ni);
    kel_amsdu_node_detach(kr, ni);
    kr->default_node_free(ni);   // ni is gone from here on
    KEL_DEV_CALL_VOID(kr, node_detach, an);
}

static void kel_net80211_node_cleanup(ieee80211_node* ni)
{
    kel_net80211_radio* kr = kr_of(ni);
    const ieee80211_crypto_key* key = &ni->ni_ucastkey;
    // Only a valid key with an index inside the map can have an entry; without the range test, the
    // read of keyix_node below could run past the array.
    if (key->wk_valid && key->wk_keyix != IEEE80211_KEYIX_NONE && key->wk_keyix < KEL_NET80211_KEYIX_MAX) {
        ieee80211_node* held = nullptr;
        kdl_os_spin_lock(&kr->lock);
        // The slot may have passed to another node in the meantime, so it is emptied only if it
        // still names this one. The map's reference is dropped after the unlock.
        if (kr->keyix_node[key->wk_keyix] == ni) {
            held = ni;
            kr->keyix_node[key->wk_keyix] = nullptr;
        }
        os_spin_unlock(&kr->lock);
        if (held)
            ieee80211_node_unref(held);
    }
    KEL_DEV_CALL(kr, node_cleanup, (kel_node*)nullptr, kel_an_of(ni));
    KEL_DEV_CALL_VOID(kr, set_swretrystate, kel_an_of(ni), 0);
    // The framework's own cleanup, saved by kel_net80211_fill_methods_second, runs last: the steps
    // above still need the node's key and device handle.
    kr->default_node_cleanup(ni);
}

static int8_t kel_net80211_get_noderssi(ieee80211_node* ni, uint8_t chain, uint8_t flags)
{
    kel_net80211_radio* kr = kr_of(ni);
    kel_node* an = kel_an_of(ni);
    if (!an || !kr->ops || !kr->ops->get_noderssi)
        return -1;
    return kr->ops->get_noderssi(an, chain, flags);
}

static uint32_t kel_net80211_get_node_rate_by_type(ieee80211_node* ni, uint8_t type)
{
    kel_net80211_radio* kr = kr_of(ni);
    kel_node* an = kel_an_of(ni);
    if (!an || !kr->ops || !kr->ops->get_node_rate_by_type)
        return 0;
    return kr->ops->get_node_rate_by_type(an, type);
}

/* ---- scan, channel change, power state -------------------------------------------------- */

static void kel_net80211_scan_start(ieee80211_radio* ic)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // While this flag is set, kel_net80211_set_channel skips all beacon synchronisation, since a
    // scan visits channels on which no own BSS runs.
    kr->flags |= KEL_NET80211_F_SCANNING;
    // A resync still pending from an earlier channel change is dropped, or a beacon heard during
    // the scan could restart the beacon timing.
    kr->flags &= ~KEL_NET80211_F_BCN_RESYNC;
    KEL_DEV_CALL_VOID(kr, scan_start);
    kel_cwm_scan_start(kr);
}

static void kel_net80211_scan_end(ieee80211_radio* ic)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // Cleared before the device and channel-width steps, so a channel change they set off is
    // treated as a normal one again.
    kr->flags &= ~KEL_NET80211_F_SCANNING;
    KEL_DEV_CALL_VOID(kr, scan_end);
    kel_cwm_scan_end(kr);
}

static bool multichan_active(ieee80211_radio* ic)
{
    // A radio without a resource manager counts as single-channel.
    return ic->ic_resmgr && ieee80211_resmgr_is_multichan_active(ic->ic_resmgr);
}

struct ready_count {
    uint32_t aps;
};

static void count_ready_ap(void* arg, ieee80211_vap* vap, int)
{
    if (ieee80211_vap_is_ready(vap) &&
        (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP))
        static_cast<ready_count*>(arg)->aps++;
}

/* After a channel change, on a ready vap running on the new channel. */
static void post_channel_change(void* arg, ieee80211_vap* vap, int)
{
    kel_net80211_radio* kr = static_cast<kel_net80211_radio*>(arg);
    ieee80211_radio* ic = &kr->radio;
    // The channels are compared as pointers, so iv_bsschan must point to the same channel record
    // as ic_curchan; vaps on other channels are left alone.
    if (!ieee80211_vap_is_ready(vap) || vap->iv_bsschan != ic->ic_curchan)
        return;
    // With several vaps, the first one synchronises and usually sets the flag, which keeps the
    // following ones from synchronising again. With multiple channels active, the flag is not set
    // for non-IBSS vaps, so each of them synchronises here.
    if (!(kr->flags & KEL_NET80211_F_BCN_RESYNC))
        KEL_DEV_CALL_VOID(kr, beacon_sync, kel_if_id_of(vap));
    if (vap->iv_opmode != IEEE80211_M_IBSS) {
        // The resync waits for the next beacon heard from the BSS. It is not requested with
        // multiple channels active, in line with kel_net80211_set_channel, which clears the flag
        // in that case.
        if (!multichan_active(ic))
            kr->flags |= KEL_NET80211_F_BCN_RESYNC;
    } else if (vap->iv_bss && vap->iv_bss->ni_tstamp != 0) {
        // An ad hoc vap waits for a beacon only if its BSS node already carries a timestamp; with
        // a zero one there may be no other station to hear.
        kr->flags |= KEL_NET80211_F_BCN_RESYNC;
    }
    METHOD_PRINT(ic, "%s\n", "post_channel_change");
    kel_cwm_vap_post_set_channel(vap);
}

static void run_channel_handlers(void* arg, ieee80211_vap* vap, int)
{
    ieee80211_radio* ic = static_cast<ieee80211_radio*>(arg);
    if (!ieee80211_vap_is_ready(vap))
        return;
    // Handler tables and contexts are parallel arrays with possible gaps, so the loop runs over
    // all places instead of stopping at the first empty one.
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        const ieee80211_vap_misc_handler_table* t = vap->iv_misc_table[i];
        if (t && t->wlan_channel_change)
            t->wlan_channel_change(vap->iv_misc_ctx[i], ic->ic_curchan, vap);
    }
}

int kel_net80211_set_channel(ieee80211_radio* ic)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    kel_channel chan;
    kel_net80211_to_kel_channel(ic->ic_curchan, &chan);
    // The assertion reports a null or "any" channel but does not stop the change; the device is
    // still called and its status goes to the caller.
    if (chan.channel == 0)
        kel_assert_noop("bogus channel %u/0x%x", chan.channel, chan.channel_flags);
    // Cleared before the change, so post_channel_change finds no stale request and synchronises
    // the vaps on the new channel at once.
    if (multichan_active(ic))
        kr->flags &= ~KEL_NET80211_F_BCN_RESYNC;

    // Channel-width state is set up before the device switches channel.
    cwm_init(kr);
    NTSTATUS status = KEL_DEV_CALL(kr, set_channel, STATUS_UNSUCCESSFUL, &chan, 0, 0);
    // The limit belongs to the channel, so it is refreshed on each change; without a real channel
    // the previous value stays.
    if (ic->ic_curchan && ic->ic_curchan != IEEE80211_CHAN_ANYC)
        ic->ic_curchan_maxpower = ic->ic_curchan->ic_maxregpower;

    if (!(kr->flags & KEL_NET80211_F_SCANNING)) {
        // An access point sends its own beacons, so one call with 255 in place of a vap id covers
        // the radio, and only if at least one such vap is ready. Other modes decide vap by vap in
        // post_channel_change.
        if (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_BTAMP) {
            ready_count n{0};
            wlan_for_each_vap(ic, count_ready_ap, &n);
            if (n.aps)
                KEL_DEV_CALL_VOID(kr, beacon_sync, 255);
        } else {
            wlan_for_each_vap(ic, post_channel_change, kr);
        }
    }
    // The registered handlers run during scans too, after the device change and any beacon
    // synchronisation, so they can act on the new channel.
    wlan_for_each_vap(ic, run_channel_handlers, ic);
    /* A refused channel change is the caller's to see. */
    return (int)status;
}

int kel_net80211_set_current_channel(kel_net80211_radio* kr, ieee80211_chan* chan)
{
    ieee80211_radio* ic = &kr->radio;
    // The channel is stored first, because the method takes no channel argument and reads
    // ic_curchan. Going through the slot keeps a replaced method in effect; an empty slot reports
    // 0.
    ic->ic_curchan = chan;
    return ic->ic_set_channel ? ic->ic_set_channel(ic) : 0;
}

int kel_net80211_txq_depth(ieee80211_radio* ic)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // Adds up the four category queues only; frames in the beacon and U-APSD queues are not
    // counted. kel_net80211_pwrsave_set_state uses the sum to decide whether the radio may sleep.
    uint32_t sum = 0;
    for (int ac = 0; ac < 4; ac++)
        sum += KEL_DEV_CALL(kr, txq_depth, 0u, kr->ac_qnum[ac]);
    return (int)sum;
}

static int kel_net80211_txq_depth_ac(ieee80211_radio* ic, int ac)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // The category indexes ac_qnum, so anything outside 0 to 3 is answered with an empty queue.
    if (ac < 0 || ac > 3)
        return 0;
    return (int)KEL_DEV_CALL(kr, txq_depth, 0u, kr->ac_qnum[ac]);
}

static int kel_net80211_pwrsave_set_state(ieee80211_radio* ic, int state)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // Halting and reopening the device waits on its reset mutex. The resource
    // manager sets the state under its spin lock: there the device stays open,
    // as with the stay-open flag, or waking would have to reopen it at
    // dispatch level.
    bool stay_open =
        (ic->ic_feature_flags & IEEE80211_FEAT_SLEEP_KEEP_OPEN) != 0 || KeGetCurrentIrql() != PASSIVE_LEVEL;
    switch (state) {
    case 1:
        // Waking reopens the device before telling it to wake, the reverse of state 2, which stops
        // it before full sleep. Both test the same stay_open condition.
        if (!stay_open)
            kel_net80211_open_once(kr, 0);
        KEL_DEV_CALL_VOID(kr, pwrsave_awake);
        break;
    case 2:
        // A stopped device needs no queue check. One that stays open must not sleep with frames
        // queued: the request is then dropped, the radio stays awake and the caller still gets 0.
        if (!stay_open)
            kel_net80211_stop(kr);
        else if (kel_net80211_txq_depth(ic) != 0)
            return 0;
        KEL_DEV_CALL_VOID(kr, pwrsave_fullsleep);
        break;
    // Network sleep neither stops the device nor looks at the queues.
    case 3:
        KEL_DEV_CALL_VOID(kr, pwrsave_netsleep);
        break;
    default:
        METHOD_PRINT(ic, "%s: wrong power save state %u\n", __func__, (unsigned)state);
        break;
    }
    return 0;
}

/* ---- block ack, SM power save, node scheduling ---------------------------------------------- */

static void kel_net80211_ba_request_setup(ieee80211_node* ni, uint8_t tid, uint16_t* ba_params, uint16_t* ba_timeout,
                                          uint16_t* start_seq, uint16_t buffer_size)
{
    KEL_DEV_CALL_VOID(kr_of(ni), addba_request_setup, kel_an_of(ni), tid, ba_params, ba_timeout, start_seq,
                      buffer_size);
}

static void kel_net80211_ba_response_setup(ieee80211_node* ni, uint8_t tid, uint8_t* token, uint16_t* status,
                                           uint16_t* ba_params, uint16_t* ba_timeout)
{
    KEL_DEV_CALL_VOID(kr_of(ni), addba_response_setup, kel_an_of(ni), tid, token, status, ba_params, ba_timeout);
}

static uint32_t kel_net80211_addba_requestprocess(ieee80211_node* ni, uint8_t token, uint16_t ba_params,
                                                  uint16_t ba_timeout, uint16_t start_seq)
{
    return KEL_DEV_CALL(kr_of(ni), addba_request_process, 0u, kel_an_of(ni), token, ba_params, ba_timeout, start_seq);
}

static void kel_net80211_ba_response_process(ieee80211_node* ni, uint16_t status, uint16_t ba_params)
{
    KEL_DEV_CALL_VOID(kr_of(ni), addba_response_process, kel_an_of(ni), status, ba_params);
}

static void kel_net80211_ba_clear_all(ieee80211_node* ni) { KEL_DEV_CALL_VOID(kr_of(ni), addba_clear, kel_an_of(ni)); }

static void kel_net80211_delba_receive(ieee80211_node* ni, uint16_t delba_params, uint16_t reason)
{
    KEL_DEV_CALL_VOID(kr_of(ni), delba_process, kel_an_of(ni), delba_params, reason);
}

static int kel_net80211_ba_start_session(ieee80211_node* ni, uint8_t tid, uint16_t buffer_size)
{
    kel_net80211_radio* kr = kr_of(ni);
    // The peer must have HT and not be barred from it, and the device must agree for this TID.
    // Otherwise no request is sent and 1 is returned.
    bool ht_usable = (ni->ni_flags & IEEE80211_NODE_HT) && !(ni->ni_flags & IEEE80211_NODE_NOHT);
    if (!ht_usable || !KEL_DEV_CALL(kr, tx_aggr_check, 0u, kel_an_of(ni), tid))
        return 1;
    ieee80211_action_args args{};
    args.category = IEEE80211_ACTION_CAT_BA;
    args.action = IEEE80211_ACTION_BA_ADDBA_REQUEST;
    args.first = tid;
    args.second = buffer_size;
    // 0 means that the request was handed over for sending, not that the peer accepted it; the
    // answer arrives through kel_net80211_ba_response_process.
    ieee80211_send_action(ni, &args, nullptr);
    return 0;
}

static int kel_net80211_ba_teardown_session(ieee80211_node* ni, uint8_t tid, uint8_t initiator, uint16_t reason)
{
    // The device stops aggregating before the DELBA is queued, so that no new aggregate for this
    // TID is started after the peer has been told.
    KEL_DEV_CALL_VOID(kr_of(ni), aggr_teardown, kel_an_of(ni), tid, initiator);
    ieee80211_action_args args{};
    args.category = IEEE80211_ACTION_CAT_BA;
    args.action = IEEE80211_ACTION_BA_DELBA;
    args.first = tid;
    args.second = initiator;
    args.third = reason;
    return ieee80211_send_action(ni, &args, nullptr);
}

static uint16_t kel_net80211_ba_get_status(ieee80211_node* ni, uint8_t dir, uint8_t tid, uint16_t* status)
{
    (void)dir;
    // 0xFFFF is the answer when the device gives no status. The same value is both stored and
    // returned, and a caller that wants only the return value may pass null.
    uint16_t s = KEL_DEV_CALL(kr_of(ni), addba_status, (uint16_t)0xFFFF, kel_an_of(ni), tid);
    if (status)
        *status = s;
    return s;
}

static void kel_net80211_ba_set_response_status(ieee80211_node* ni, uint8_t tid, uint16_t status)
{
    KEL_DEV_CALL_VOID(kr_of(ni), set_addba_response, kel_an_of(ni), tid, status);
}

static void kel_net80211_ba_clear_response_status(ieee80211_node* ni)
{
    KEL_DEV_CALL_VOID(kr_of(ni), clear_addba_response_status, kel_an_of(ni));
}

static void kel_net80211_sm_pwrsave_update(ieee80211_node* ni, int smen, int dyn, int ratechg)
{
    kel_net80211_radio* kr = kr_of(ni);
    // The arguments fold into one mode: a nonzero smen gives 0 and makes dyn irrelevant, otherwise
    // dyn selects 2 and its absence 1.
    uint32_t mode = smen ? 0 : dyn ? 2 : 1;
    METHOD_PRINT(&kr->radio, "%s: smen: %d, dyn: %d, ratechg: %d\n", __func__, smen, dyn, ratechg);
    KEL_DEV_CALL_VOID(kr, update_sm_pwrsave, kel_an_of(ni), mode, (uint32_t)ratechg);
}

static void kel_net80211_node_ps_update(ieee80211_node* ni, int pwrsave, int)
{
    kel_net80211_radio* kr = kr_of(ni);
    METHOD_PRINT(&kr->radio, "%s: pwrsave %d \n", __func__, pwrsave);
    KEL_DEV_CALL_VOID(kr, node_set_pwrsave, kel_an_of(ni), (uint32_t)pwrsave);
}

static int kel_net80211_node_sched_tx(ieee80211_radio* ic, ieee80211_node* ni, int more_data)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), node_sched_tx, 0u, kel_an_of(ni), more_data ? 1u : 0u);
}

static int kel_net80211_node_queued_count(ieee80211_node* ni)
{
    return (int)KEL_DEV_CALL(kr_of(ni), tx_node_queued_count, 0u, kel_an_of(ni));
}

static void kel_net80211_set_weptkip_rxdelim(ieee80211_node* ni, uint8_t rxdelim)
{
    KEL_DEV_CALL_VOID(kr_of(ni), set_weptkip_rxdelim, kel_an_of(ni), rxdelim);
}

// The peer's largest A-MPDU is 2^(13 + exponent) - 1 bytes: 2^13 itself
// would already exceed what an 8 KB peer takes, and 2^16 does not fit the
// device's 16 bits.
static void kel_net80211_set_ampdu_params(ieee80211_node* ni)
{
    // A value of 0 stays 0; subtracting from it would wrap and then be clamped to 0xFFFF, the
    // largest aggregate instead of none. 65536 becomes 65535 and just fits.
    const uint32_t max_len = ni->ni_maxampdu ? ni->ni_maxampdu - 1 : 0;
    KEL_DEV_CALL_VOID(kr_of(ni), set_ampdu_params, kel_an_of(ni), (uint16_t)(max_len > 0xFFFF ? 0xFFFF : max_len),
                      (uint16_t)ni->ni_mpdudensity);
}

static void kel_net80211_set_swretrystate(ieee80211_node* ni, int flag)
{
    KEL_DEV_CALL_VOID(kr_of(ni), set_swretrystate, kel_an_of(ni), (uint32_t)flag);
}

static int kel_net80211_rate_node_query(ieee80211_radio* ic, ieee80211_node* ni, uint32_t a, uint32_t)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), module_query_by_chip, 0u, kel_an_of(ni), a);
}

static void kel_net80211_rate_node_setup(ieee80211_node* ni)
{
    KEL_DEV_CALL(kr_of(ni), rate_node_setup, 0u, kel_an_of(ni));
}

static uint32_t kel_net80211_node_get_txrate(ieee80211_node* ni)
{
    kel_net80211_radio* kr = kr_of(ni);
    if (!kr->ops || !kr->ops->node_get_rate_info)
        return 0;
    // Whole-number division drops the remainder, so a device value of 650 comes back as 6.
    return kr->ops->node_get_rate_info(kr->dev, kel_an_of(ni)) / 100;
}

/* ---- channels, statistics, device values ---------------------------------------------------- */

static int16_t kel_net80211_get_chan_noise(ieee80211_radio* ic, ieee80211_chan* chan)
{
    kel_channel kc;
    kel_net80211_to_kel_channel(chan, &kc);
    return KEL_DEV_CALL(KEL_RADIO(ic), get_chan_noise, (int16_t)0, kc.channel, kc.channel_flags);
}

static int16_t kel_net80211_get_chain_noise_floor(ieee80211_radio* ic, ieee80211_chan* chan, int chain, int)
{
    kel_channel kc;
    // The device fills one value per chain, so the array must have KH_NF_CHAINS entries. The zero
    // fill makes a call that writes nothing read as 0, the same answer a chain number out of range
    // gets.
    int16_t nf[KH_NF_CHAINS] = {};
    kel_net80211_to_kel_channel(chan, &kc);
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), get_chain_noise_floor, nf, kc.channel, kc.channel_flags);
    return (chain >= 0 && chain < (int)KH_NF_CHAINS) ? nf[chain] : 0;
}

void kel_vap_config_record(ieee80211_vap* vap, uint8_t record[12])
{
    // The device reads twelve raw bytes: the two fixed-rate words, one setting byte and three
    // more. The last three are zeroed so that no leftover stack content reaches it.
    std::memcpy(record, &vap->iv_cfg_fixed_rate, 4);
    std::memcpy(record + 4, &vap->iv_cfg_fixed_rate2, 4);
    record[8] = vap->iv_cfg_setting_d;
    record[9] = record[10] = record[11] = 0;
}

static void kel_net80211_vap_config(ieee80211_vap* vap, uint32_t, uint32_t)
{
    uint8_t record[12];
    kel_vap_config_record(vap, record);
    KEL_DEV_CALL(kr_of(vap), vap_config, STATUS_UNSUCCESSFUL, kel_if_id_of(vap), record);
}

/* The device's cycle-count record: four 32-bit counters, then two bytes. */
struct kel_cycle_counts_record {
    // Four aligned words followed by two bytes make 18 bytes of content, but sizeof rounds that up
    // to 20.
    uint32_t counter[4];
    uint8_t moving[2];
};
static_assert(offsetof(kel_cycle_counts_record, moving) == 16, "four counters, then the two bytes");
// Copying this many bytes instead of sizeof keeps the two bytes of tail padding from being written
// past an 18-byte caller buffer.
constexpr size_t KEL_CYCLE_COUNTS_BYTES = 18;

static int kel_net80211_get_mib_cycle_counts(ieee80211_radio* ic, void* out)
{
    // The device writes into a local record first, so the caller's buffer is touched only on
    // success and may also be null.
    kel_cycle_counts_record rec{};
    NTSTATUS r = KEL_DEV_CALL(KEL_RADIO(ic), get_mib_cycle_counts, STATUS_UNSUCCESSFUL,
                              reinterpret_cast<kel_hal_cycle_counts*>(&rec));
    if (r == STATUS_SUCCESS && out)
        std::memcpy(out, &rec, KEL_CYCLE_COUNTS_BYTES);
    return (int)r;
}

static int kel_net80211_get_mib_macstats(ieee80211_radio* ic, void* stats)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // The counters are refreshed before they are read; only the read decides the result.
    KEL_DEV_CALL(kr, update_mib_macstats, STATUS_UNSUCCESSFUL);
    return (int)KEL_DEV_CALL(kr, get_mib_macstats, STATUS_UNSUCCESSFUL, static_cast<kel_hal_mib_stats*>(stats));
}

static void kel_net80211_update_mode_stats(ieee80211_radio* ic, uint32_t mode)
{
    uint32_t index = 0;
    // Searches the device table backwards, from phy mode to device index: 11g, for example, is
    // found at index 2.
    while (index < KEL_NUM_DEVICE_MODES && kel_devmode_to_phymode[index] != mode)
        index++;
    // Two separate limits: index at the end means that no device mode matches, and mode must stay
    // inside ic_mode_stats, which it indexes below.
    if (index == KEL_NUM_DEVICE_MODES || mode >= IEEE80211_MODE_MAX)
        return;
    const kel_dev_mode_stats* rec = KEL_DEV_CALL(KEL_RADIO(ic), get_stats_record, (kel_dev_mode_stats*)nullptr, index);
    if (!rec)
        return;
    // The device's counts are running totals: copied, never added again.
    uint64_t* c = ic->ic_mode_stats[mode].ims_counter;
    c[IEEE80211_MS_TX_FRAMES] = rec->counters[KEL_MS_TX_FRAMES];
    c[IEEE80211_MS_TX_FAILED] = rec->counters[KEL_MS_TX_FAILED];
    // The framework keeps one retry counter, so the device's short and long retries are summed: 3
    // and 2 are reported as 5.
    c[IEEE80211_MS_TX_RETRIES] = rec->counters[KEL_MS_TX_SHORT_RETRIES] + rec->counters[KEL_MS_TX_LONG_RETRIES];
    c[IEEE80211_MS_RX_FRAMES] = rec->counters[KEL_MS_RX_FRAMES];
    c[IEEE80211_MS_RX_MCAST] = rec->counters[KEL_MS_RX_MCAST];
    c[IEEE80211_MS_RX_ERRORS] = rec->counters[KEL_MS_RX_ERRORS];
    c[IEEE80211_MS_RTS_SUCCESS] = rec->counters[KEL_MS_TX_RTS];
    c[IEEE80211_MS_FCS_ERRORS] = rec->counters[KEL_MS_RX_CRC];
}

static int kel_net80211_set_chainmask(ieee80211_radio* ic, uint32_t kind, uint8_t mask)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    switch (kind) {
    case 3:
        // Kinds 3 and 4 go to the device only if the mask differs from the value it reports, which
        // spares it a needless change; kinds 5 and 6 are passed on unconditionally.
        if (mask != kel_dev_cap(kr, 25))
            KEL_DEV_CALL(kr, set_tx_chainmask, (uint8_t)0, mask);
        break;
    case 4:
        if (mask != kel_dev_cap(kr, 24))
            KEL_DEV_CALL(kr, set_rx_chainmask, (uint8_t)0, mask);
        break;
    case 5:
        KEL_DEV_CALL_VOID(kr, set_tx_chainmask_cfg, mask);
        break;
    case 6:
        KEL_DEV_CALL_VOID(kr, set_rx_chainmask_cfg, mask);
        break;
    default:
        break;
    }
    return 0;
}

static void kel_net80211_update_rx_rifs(ieee80211_node* ni, int value)
{
    kel_net80211_radio* kr = kr_of(ni);
    ieee80211_radio* ic = &kr->radio;
    // Returns before the station count is touched, so on such a device the count does not follow
    // associations.
    if (kel_dev_cap(kr, 34))
        return;
    uint32_t enable;
    if (ni->ni_vap && ni->ni_vap->iv_opmode == IEEE80211_M_HOSTAP) {
        // On an access point, value 0 adds a station and any other value removes one, so the calls
        // have to come in matching pairs. RIFS reception is on only while the count is 0: the
        // first station switches it off, and the last one to leave switches it on again.
        if (value == 0)
            ic->ic_assoc_sta_count++;
        else
            ic->ic_assoc_sta_count--;
        enable = ic->ic_assoc_sta_count == 0 ? 1 : 0;
    } else {
        // Outside access point mode there is no count and the value is itself the switch.
        enable = (uint32_t)value;
    }
    KEL_DEV_CALL(kr, set_11n_rx_rifs, 0u, enable);
}

static ieee80211_chan* kel_net80211_get_current_channel(ieee80211_radio* ic, uint16_t* freq, uint32_t* flags)
{
    kel_channel* kc = KEL_DEV_CALL(KEL_RADIO(ic), get_current_channel, (kel_channel*)nullptr);
    // Without a current channel the caller's outputs are left unwritten, so they must not be read
    // when null comes back.
    if (!kc)
        return nullptr;
    if (freq)
        *freq = kc->channel;
    if (flags)
        *flags = kc->channel_flags;
    // The caller gets the framework's own channel entry for this frequency and these flags, not
    // the device's record.
    return ieee80211_chan_lookup_freq(ic, kc->channel, kc->channel_flags);
}

static int kel_net80211_ocs_control(ieee80211_radio* ic, uint32_t kind, void* arg)
{
    kel_dev* sc = kel_dev_of(ic);
    // All kinds take their value through the pointer, so a null one is ignored before it is read.
    if (!arg || !sc)
        return 0;
    uint32_t value = *static_cast<const uint32_t*>(arg);
    uint32_t old = sc->sc_hwbeacon_disable_vapmask;
    switch (kind) {
    // Kinds 0 and 1 set and clear bits in a mask shared by all vaps: from 0x1, kind 0 with value
    // 0x4 gives 0x5, and kind 1 with the same value goes back to 0x1. Beacon processing of the
    // other vaps is not disturbed.
    case 0:
        sc->sc_hwbeacon_disable_vapmask |= value;
        METHOD_PRINT(ic, "%s : vap bit %d :disable hwbeacon %x -> %x \n", __func__, value, old,
                     sc->sc_hwbeacon_disable_vapmask);
        break;
    case 1:
        sc->sc_hwbeacon_disable_vapmask &= ~value;
        METHOD_PRINT(ic, "%s : vap bit%d :enable hwbeacon %x -> %x \n", __func__, value, old,
                     sc->sc_hwbeacon_disable_vapmask);
        break;
    case 2: {
        uint32_t was = (sc->sc_flags3 & KEL_F3_MULTICHAN_RUNNING) ? 1 : 0;
        // Only the value 1 switches the flag on; 0 and anything else switch it off.
        if (value == 1)
            sc->sc_flags3 |= KEL_F3_MULTICHAN_RUNNING;
        else
            sc->sc_flags3 &= ~KEL_F3_MULTICHAN_RUNNING;
        METHOD_PRINT(ic, "%s : sc_multichan_running %d -> %d \n", __func__, was, value == 1 ? 1 : 0);
        break;
    }
    default:
        break;
    }
    return 0;
}

/* ---- pause control ----------------------------------------------------------------------------- */

static int kel_net80211_vap_lmac_pause_control(ieee80211_radio* ic, ieee80211_vap* vap, int pause)
{
    // The trace reads the vap, so it is skipped for a null one; the walk below then covers the
    // nodes of every vap.
    if (vap)
        METHOD_PRINT(ic, "%s : vap id %d, pause=(%d, %d), fpause=(%d, %d)\n", __func__, kel_if_id_of(vap),
                     vap->iv_pause_count, vap->iv_pause_flags & 0x1, vap->iv_force_pause_count,
                     (vap->iv_pause_flags >> 1) & 0x1);
    kel_pause_args args{vap, pause, 0};
    ieee80211_for_each_node(ic, pause_control_cb, &args);
    return 0;
}

static int kel_net80211_vap_nodes_pause_control(ieee80211_radio* ic, ieee80211_vap* vap, int pause, uint32_t force)
{
    // Unlike the pause above, this one passes force on, and its callback leaves the node's flags
    // and pause count alone: it only forwards to the device.
    kel_pause_args args{vap, pause, force};
    ieee80211_for_each_node(ic, kel_net80211_node_traffic_pause_cb, &args);
    return 0;
}

static int kel_net80211_vap_pause_control(ieee80211_radio* ic, ieee80211_vap* vap, int pause, uint32_t ocs)
{
    // 255 stands in for the vap id when no vap is given, the same number kel_net80211_set_channel
    // uses for the whole radio.
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), vap_pause_control, vap ? kel_if_id_of(vap) : 255u, (uint32_t)pause, ocs);
    return 0;
}

/* ---- forwards -------------------------------------------------------------------------------------- */

static int kel_net80211_reset_start(ieee80211_radio* ic, int no_flush)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), reset_start, STATUS_UNSUCCESSFUL, (uint32_t)no_flush, 0, 0);
}
static int kel_net80211_reset(ieee80211_radio* ic) { return (int)KEL_DEV_CALL(KEL_RADIO(ic), reset, STATUS_UNSUCCESSFUL); }
static int kel_net80211_reset_end(ieee80211_radio* ic, int flag)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), reset_end, STATUS_UNSUCCESSFUL, (uint32_t)flag);
}
static int kel_net80211_set_macaddr(ieee80211_radio* ic, const uint8_t* mac)
{
    KEL_DEV_CALL(KEL_RADIO(ic), set_macaddr, 0u, mac);
    return 0;
}
static void kel_net80211_get_current_country(ieee80211_radio* ic, void* country)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), get_current_country, country);
}
static int kel_net80211_set_country(ieee80211_radio* ic, const char* iso, uint16_t cc, uint32_t flags)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), set_country, STATUS_UNSUCCESSFUL, iso, cc, flags);
}
static int kel_net80211_set_regdomain(ieee80211_radio* ic, uint32_t rd)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), set_regdomain, STATUS_UNSUCCESSFUL, rd, 1);
}
static uint16_t kel_net80211_find_countrycode(ieee80211_radio* ic, const char* iso)
{
    return KEL_DEV_CALL(KEL_RADIO(ic), find_countrycode, (uint16_t)0, iso);
}
static void kel_net80211_led_scan_start(ieee80211_radio* ic) { KEL_DEV_CALL_VOID(KEL_RADIO(ic), led_scan_start); }
static void kel_net80211_led_scan_end(ieee80211_radio* ic) { KEL_DEV_CALL_VOID(KEL_RADIO(ic), led_scan_end); }
static int kel_net80211_freq_to_ieee(ieee80211_radio* ic, uint32_t freq, uint32_t flags)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), freq_to_ieee_chan, 0u, freq, flags);
}
static void kel_net80211_chwidth_change(ieee80211_node* ni) { kel_cwm_chwidth_change(ni); }
static void kel_net80211_clear_mib_counters(ieee80211_radio* ic) { KEL_DEV_CALL_VOID(KEL_RADIO(ic), clear_mib_counters); }
static uint32_t kel_net80211_gettsf32(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), gettsf32, 0u); }
static uint32_t kel_net80211_gettsf2_32(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), gettsf2_32, 0u); }
static uint64_t kel_net80211_gettsf64(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), gettsf64, (uint64_t)0); }
static uint64_t kel_net80211_gettsf2_64(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), gettsf2_64, (uint64_t)0); }
static void kel_net80211_set_txpower_limit(ieee80211_radio* ic, uint32_t limit, uint16_t value, uint32_t value2)
{
    KEL_DEV_CALL(KEL_RADIO(ic), set_txpower_limit2, STATUS_UNSUCCESSFUL, limit, value, value2);
}
static int kel_net80211_get_5g_band_class(ieee80211_radio* ic, ieee80211_chan* chan)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    // The device takes a bare frequency, so a null or "any" channel must be caught here, before
    // ic_freq is read.
    if (!kr->ops || !kr->ops->get_5g_band_class || !chan || chan == IEEE80211_CHAN_ANYC)
        return 0;
    return (int)kr->ops->get_5g_band_class(chan->ic_freq);
}
static void kel_net80211_apply_rx_filter(ieee80211_radio* ic) { KEL_DEV_CALL(KEL_RADIO(ic), apply_rx_filter, 0u); }
static int kel_net80211_get_customer_data(ieee80211_radio* ic, uint8_t* data, uint32_t len)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_customer_data, STATUS_UNSUCCESSFUL, data, len);
}
static int kel_net80211_get_mode_timing(ieee80211_radio* ic, ieee80211_chan* chan, void* timing)
{
    kel_channel kc;
    kel_net80211_to_kel_channel(chan, &kc);
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_mode_timing, STATUS_UNSUCCESSFUL, &kc, timing);
}
static int kel_net80211_get_cur_rssi(ieee80211_radio* ic) { return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_cur_rssi, 0u); }
static uint32_t kel_net80211_get_caps(ieee80211_radio* ic) { return kel_dev_cap(KEL_RADIO(ic), 27); }

NTSTATUS kel_net80211_set_txpower_user_wrap(ieee80211_radio* ic, int16_t limit, uint32_t, uint32_t is_2ghz)
{
    // A missing radio and a device without the operation give the same status, so the caller
    // cannot tell them apart.
    if (!ic)
        return STATUS_NOT_SUPPORTED;
    return KEL_DEV_CALL(KEL_RADIO(ic), set_txpower_user, STATUS_NOT_SUPPORTED, limit, is_2ghz);
}
static int kel_net80211_set_green_ap_ps(ieee80211_radio* ic, uint32_t value)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), set_green_ap_ps, value);
    return 0;
}
// This getter and the four device parameter methods below use operations with reserved numbers:
// 230 reads the value written by set_green_ap_ps, 231 and 232 write and read parameter 11, 233 and
// 234 parameter 12.
static uint32_t kel_net80211_get_green_ap_ps(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), reserved_230, 0u); }
static int kel_net80211_set_device_param11(ieee80211_radio* ic, uint32_t v)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), reserved_231, 0u, v);
}
static uint32_t kel_net80211_get_device_param11(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), reserved_232, 0u); }
static int kel_net80211_set_device_param12(ieee80211_radio* ic, uint32_t v)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), reserved_233, 0u, v);
}
static uint32_t kel_net80211_get_device_param12(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), reserved_234, 0u); }
static int16_t kel_net80211_get_min_cca_pwr(ieee80211_radio* ic) { return KEL_DEV_CALL(KEL_RADIO(ic), get_min_cca_pwr, (int16_t)0); }
static int kel_net80211_get_vow_stats(ieee80211_radio* ic, uint32_t* a, uint32_t* b)
{
    // The device fills a pair at once. The local array lets a caller ask for just one of the two,
    // and its zero fill is what is returned if nothing is written.
    uint32_t stats[2] = {};
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), get_vow_stats, stats);
    if (a)
        *a = stats[0];
    if (b)
        *b = stats[1];
    return 0;
}
static void kel_net80211_clear_stats(ieee80211_radio* ic) { KEL_DEV_CALL(KEL_RADIO(ic), clear_stats, STATUS_UNSUCCESSFUL); }
static void kel_net80211_debug_print(ieee80211_radio* ic, const char* text)
{
    KEL_DEV_CALL(KEL_RADIO(ic), pktlog_hook_text, 0u, text, 0, 0);
}
static int kel_net80211_beacon_sync_pending(ieee80211_radio* ic)
{
    // Reads 1 from a channel change that requested a resync until the next own beacon clears the
    // flag in kel_net80211_beacon_rx_notify, or a scan start or multi-channel operation drops it.
    return (KEL_RADIO(ic)->flags & KEL_NET80211_F_BCN_RESYNC) ? 1 : 0;
}
static void* kel_net80211_hwtimer_alloc(ieee80211_radio* ic, int tsf_id, ieee80211_hwtimer_fn trigger,
                                        ieee80211_hwtimer_fn overflow, ieee80211_hwtimer_fn outofrange, void* arg)
{
    // The framework holds the timer as an untyped handle. Free, start and stop cast it back
    // unchecked, so they must be given only what this call returned.
    return KEL_DEV_CALL(KEL_RADIO(ic), gen_timer_alloc, (kel_gen_timer*)nullptr, (uint32_t)tsf_id, trigger, overflow,
                        outofrange, arg);
}
static void kel_net80211_hwtimer_free(ieee80211_radio* ic, void* timer)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), gen_timer_free, static_cast<kel_gen_timer*>(timer));
}
static void kel_net80211_hwtimer_start(ieee80211_radio* ic, void* timer, uint32_t next_tsf, uint32_t period)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), gen_timer_start, static_cast<kel_gen_timer*>(timer), next_tsf, period);
}
static void kel_net80211_hwtimer_stop(ieee80211_radio* ic, void* timer)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), gen_timer_stop, static_cast<kel_gen_timer*>(timer));
}
static uint32_t kel_net80211_bt_coex_get_info(ieee80211_radio* ic, uint32_t type, void* out)
{
    return KEL_DEV_CALL(KEL_RADIO(ic), bt_coex_get_info, 0u, type, out);
}
static void kel_net80211_bt_coex_event(ieee80211_radio* ic, ieee80211_vap*, uint32_t value)
{
    // The device gets the address of this parameter, which is gone after the return, so it may be
    // read only during the call.
    KEL_DEV_CALL(KEL_RADIO(ic), bt_coex_event, 0u, 18, &value);
}
static int kel_net80211_get_hwmfpsupport(ieee80211_radio* ic) { return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_cap70_state, 0u); }
static void kel_net80211_set_hal_bool(ieee80211_radio* ic, uint32_t v) { KEL_DEV_CALL(KEL_RADIO(ic), set_hal_bool, 0u, v); }
static void kel_net80211_set_hwmfpsupport(ieee80211_radio* ic, int v)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), set_hwmfpsupport, (uint32_t)v);
}
static int kel_net80211_get_ctl_chan_duty_cycle(ieee80211_radio* ic)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_eacs_control_duty_cycle, 0u);
}
static int kel_net80211_get_ext_chan_duty_cycle(ieee80211_radio* ic)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_eacs_extension_duty_cycle, 0u);
}
static int kel_net80211_spectral_start_scan(ieee80211_radio* ic)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), start_spectral_scan);
    return 0;
}
static int kel_net80211_spectral_stop_scan(ieee80211_radio* ic)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), stop_spectral_scan);
    return 0;
}
/* The device's "resume" holds antenna diversity, its "pause" lets it run. */
static void kel_net80211_scan_antdiv_suspend(ieee80211_radio* ic) { KEL_DEV_CALL_VOID(KEL_RADIO(ic), antdiv_resume); }
static void kel_net80211_scan_antdiv_resume(ieee80211_radio* ic) { KEL_DEV_CALL_VOID(KEL_RADIO(ic), antdiv_pause); }
static uint8_t kel_net80211_get_ctl_by_country(ieee80211_radio* ic, const uint8_t* iso, int is_2ghz)
{
    return KEL_DEV_CALL(KEL_RADIO(ic), get_ctl_by_country, (uint8_t)0, reinterpret_cast<const char*>(iso),
                        (uint32_t)is_2ghz);
}
static int kel_net80211_reg_notify_tx_bcn(ieee80211_radio* ic, ieee80211_tx_bcn_fn callback, void* arg)
{
    return KEL_DEV_CALL(KEL_RADIO(ic), reg_notify_tx_bcn, -1, callback, arg);
}
static int kel_net80211_dereg_notify_tx_bcn(ieee80211_radio* ic)
{
    return KEL_DEV_CALL(KEL_RADIO(ic), dereg_notify_tx_bcn, -1);
}
static int kel_net80211_get_hwbeaconproc_active(ieee80211_radio* ic)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_hwbeaconproc_active, 0u);
}
static int kel_net80211_get_hwbeaconproc_flag(ieee80211_radio* ic)
{
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), get_hwbeaconproc_flag, 0u);
}
static void kel_net80211_hw_beacon_rssi_threshold_enable(ieee80211_radio* ic, uint32_t threshold)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), hw_beacon_rssi_threshold_enable, threshold);
}
static void kel_net80211_hw_beacon_rssi_threshold_disable(ieee80211_radio* ic)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), hw_beacon_rssi_threshold_disable);
}
static int kel_net80211_check_channel(ieee80211_radio* ic, ieee80211_chan* chan)
{
    kel_channel kc;
    kel_net80211_to_kel_channel(chan, &kc);
    return (int)KEL_DEV_CALL(KEL_RADIO(ic), check_channel, 0u, &kc);
}
static void kel_net80211_set_rx_mitigation_value(ieee80211_radio* ic, uint32_t v)
{
    // The value is turned into a switch: only 5 means on here, while the flag method below accepts
    // only 4.
    KEL_DEV_CALL(KEL_RADIO(ic), set_rx_mitigation_value, 0u, v == 5 ? 1u : 0u, 0, 0);
}
static void kel_net80211_set_rx_mitigation_flag(ieee80211_radio* ic, uint32_t v)
{
    KEL_DEV_CALL_VOID(KEL_RADIO(ic), set_rx_mitigation_flag, v == 4 ? 1u : 0u, 0, 0);
}
static uint32_t kel_net80211_get_beacon_interval(ieee80211_radio* ic)
{
    // If the device offers no such operation, the answer is 100.
    return KEL_DEV_CALL(KEL_RADIO(ic), get_beacon_interval, (uint16_t)100);
}

/* ---- filling the slots ------------------------------------------------------------------------- */

void kel_net80211_fill_methods_first(kel_net80211_radio* kr)
{
    // Fills the slots that do not depend on earlier contents. Unlike the second step it saves none
    // of the previous pointers, so running it again changes nothing.
    ieee80211_radio* ic = &kr->radio;
    ic->ic_wme_apply_params = kel_net80211_wme_apply_params;
    ic->ic_tx_mgt_send = kel_tx_mgt_send;
    ic->ic_open = kel_net80211_open;
    ic->ic_reset_start = kel_net80211_reset_start;
    ic->ic_reset = kel_net80211_reset;
    ic->ic_reset_end = kel_net80211_reset_end;
    ic->ic_get_current_country = kel_net80211_get_current_country;
    ic->ic_set_country = kel_net80211_set_country;
    ic->ic_set_regdomain = kel_net80211_set_regdomain;
    ic->ic_set_quiet_ie = kel_net80211_set_quiet_ie;
    ic->ic_set_quiet_voe = kel_net80211_set_quiet_voe;
    ic->ic_find_countrycode = kel_net80211_find_countrycode;
    ic->ic_updateslot = kel_net80211_updateslot;
    ic->ic_node_assoc_init = kel_net80211_node_assoc_init;
    ic->ic_beacon_rx_notify = kel_net80211_beacon_rx_notify;
    ic->ic_set_protection_mode = kel_net80211_set_protection_mode;
    ic->ic_txq_depth = kel_net80211_txq_depth;
    ic->ic_txq_depth_ac = kel_net80211_txq_depth_ac;
    ic->ic_chwidth_change = kel_net80211_chwidth_change;
    ic->ic_sm_pwrsave_update = kel_net80211_sm_pwrsave_update;
    ic->ic_vap_config = kel_net80211_vap_config;
    ic->ic_gettsf32 = kel_net80211_gettsf32;
    ic->ic_gettsf2_32 = kel_net80211_gettsf2_32;
    ic->ic_gettsf64 = kel_net80211_gettsf64;
    ic->ic_gettsf2_64 = kel_net80211_gettsf2_64;
    ic->ic_hwtimer_alloc = kel_net80211_hwtimer_alloc;
    ic->ic_hwtimer_free = kel_net80211_hwtimer_free;
    ic->ic_hwtimer_start = kel_net80211_hwtimer_start;
    ic->ic_hwtimer_stop = kel_net80211_hwtimer_stop;
    ic->ic_reg_notify_tx_bcn = kel_net80211_reg_notify_tx_bcn;
    ic->ic_dereg_notify_tx_bcn = kel_net80211_dereg_notify_tx_bcn;
}

void kel_net80211_fill_methods_second(kel_net80211_radio* kr)
{
    ieee80211_radio* ic = &kr->radio;

    ic->ic_vap_create = kel_vap_create;
    ic->ic_vap_delete = kel_vap_delete;
    ic->ic_vap_alloc_macaddr = kel_vap_alloc_macaddr;
    ic->ic_vap_free_macaddr = kel_vap_free_macaddr;
    ic->ic_node_attach = kel_net80211_node_attach;
    // The framework's defaults must already be in place, and each is saved before its slot is
    // overwritten. Running this step twice would save the adapter's own function instead, and
    // kel_net80211_node_detach would then call itself without end.
    kr->default_node_free = ic->ic_node_detach;
    ic->ic_node_detach = kel_net80211_node_detach;
    ic->ic_get_noderssi = kel_net80211_get_noderssi;
    ic->ic_get_node_rate_by_type = kel_net80211_get_node_rate_by_type;
    ic->ic_node_ps_update = kel_net80211_node_ps_update;
    ic->ic_node_sched_tx = kel_net80211_node_sched_tx;
    ic->ic_node_queued_count = kel_net80211_node_queued_count;
    // Same order as for detach: kel_net80211_node_cleanup ends by calling the saved function.
    kr->default_node_cleanup = ic->ic_node_cleanup;
    ic->ic_node_cleanup = kel_net80211_node_cleanup;

    ic->ic_set_macaddr = kel_net80211_set_macaddr;
    ic->ic_scan_start = kel_net80211_scan_start;
    ic->ic_scan_end = kel_net80211_scan_end;
    ic->ic_led_scan_start = kel_net80211_led_scan_start;
    ic->ic_led_scan_end = kel_net80211_led_scan_end;
    // kel_net80211_set_current_channel calls through this slot and reports 0 without touching the
    // device as long as it is empty.
    ic->ic_set_channel = kel_net80211_set_channel;
    ic->ic_pwrsave_set_state = kel_net80211_pwrsave_set_state;
    ic->ic_freq_to_ieee = kel_net80211_freq_to_ieee;
    ic->ic_set_ampdu_params = kel_net80211_set_ampdu_params;
    ic->ic_set_weptkip_rxdelim = kel_net80211_set_weptkip_rxdelim;
    ic->ic_ba_request_setup = kel_net80211_ba_request_setup;
    ic->ic_ba_response_setup = kel_net80211_ba_response_setup;
    ic->ic_addba_requestprocess = kel_net80211_addba_requestprocess;
    ic->ic_ba_response_process = kel_net80211_ba_response_process;
    ic->ic_ba_clear_all = kel_net80211_ba_clear_all;
    ic->ic_delba_receive = kel_net80211_delba_receive;
    ic->ic_ba_start_session = kel_net80211_ba_start_session;
    ic->ic_ba_teardown_session = kel_net80211_ba_teardown_session;
    ic->ic_ba_get_status = kel_net80211_ba_get_status;
    ic->ic_ba_set_response_status = kel_net80211_ba_set_response_status;
    ic->ic_ba_clear_response_status = kel_net80211_ba_clear_response_status;
    ic->ic_get_chan_noise = kel_net80211_get_chan_noise;
    ic->ic_get_chain_noise_floor = kel_net80211_get_chain_noise_floor;
    ic->ic_get_mib_cycle_counts = kel_net80211_get_mib_cycle_counts;
    ic->ic_clear_mib_counters = kel_net80211_clear_mib_counters;
    ic->ic_get_mib_macstats = kel_net80211_get_mib_macstats;
    ic->ic_rate_node_query = kel_net80211_rate_node_query;
    ic->ic_set_txpower_limit = kel_net80211_set_txpower_limit;
    ic->ic_get_5g_band_class = kel_net80211_get_5g_band_class;
    ic->ic_rate_node_setup = kel_net80211_rate_node_setup;
    ic->ic_apply_rx_filter = kel_net80211_apply_rx_filter;
    ic->ic_get_customer_data = kel_net80211_get_customer_data;
    ic->ic_get_mode_timing = kel_net80211_get_mode_timing;
    ic->ic_get_cur_rssi = kel_net80211_get_cur_rssi;
    ic->ic_set_swretrystate = kel_net80211_set_swretrystate;
    ic->ic_get_caps = kel_net80211_get_caps;
    ic->ic_set_green_ap_ps = kel_net80211_set_green_ap_ps;
    ic->ic_get_green_ap_ps = kel_net80211_get_green_ap_ps;
    ic->ic_set_device_param11 = kel_net80211_set_device_param11;
    ic->ic_get_device_param11 = kel_net80211_get_device_param11;
    ic->ic_set_device_param12 = kel_net80211_set_device_param12;
    ic->ic_get_device_param12 = kel_net80211_get_device_param12;
    ic->ic_get_min_cca_pwr = kel_net80211_get_min_cca_pwr;
    // Set only with this option on; otherwise the slot keeps what it held before, so callers have
    // to test it.
    if (ic->ic_config.rp_rrm)
        ic->ic_get_vow_stats = kel_net80211_get_vow_stats;
    ic->ic_update_mode_stats = kel_net80211_update_mode_stats;
    ic->ic_clear_stats = kel_net80211_clear_stats;
    ic->ic_debug_print = kel_net80211_debug_print;
    ic->ic_set_chainmask = kel_net80211_set_chainmask;
    ic->ic_beacon_sync_pending = kel_net80211_beacon_sync_pending;
    ic->ic_bt_coex_get_info = kel_net80211_bt_coex_get_info;
    ic->ic_bt_coex_event = kel_net80211_bt_coex_event;
    ic->ic_get_hwmfpsupport = kel_net80211_get_hwmfpsupport;
    ic->ic_set_hal_bool = kel_net80211_set_hal_bool;
    ic->ic_set_hwmfpsupport = kel_net80211_set_hwmfpsupport;
    ic->ic_node_get_txrate = kel_net80211_node_get_txrate;
    ic->ic_get_ctl_chan_duty_cycle = kel_net80211_get_ctl_chan_duty_cycle;
    ic->ic_get_ext_chan_duty_cycle = kel_net80211_get_ext_chan_duty_cycle;
    ic->ic_spectral_start_scan = kel_net80211_spectral_start_scan;
    ic->ic_spectral_stop_scan = kel_net80211_spectral_stop_scan;
    ic->ic_scan_antdiv_suspend = kel_net80211_scan_antdiv_suspend;
    ic->ic_scan_antdiv_resume = kel_net80211_scan_antdiv_resume;
    ic->ic_get_ctl_by_country = kel_net80211_get_ctl_by_country;
    ic->ic_vap_lmac_pause_control = kel_net80211_vap_lmac_pause_control;
    ic->ic_vap_nodes_pause_control = kel_net80211_vap_nodes_pause_control;
    ic->ic_vap_pause_control = kel_net80211_vap_pause_control;
    ic->ic_update_rx_rifs = kel_net80211_update_rx_rifs;
    ic->ic_get_hwbeaconproc_active = kel_net80211_get_hwbeaconproc_active;
    ic->ic_get_hwbeaconproc_flag = kel_net80211_get_hwbeaconproc_flag;
    ic->ic_hw_beacon_rssi_threshold_enable = kel_net80211_hw_beacon_rssi_threshold_enable;
    ic->ic_hw_beacon_rssi_threshold_disable = kel_net80211_hw_beacon_rssi_threshold_disable;
    ic->ic_get_current_channel = kel_net80211_get_current_channel;
    ic->ic_ocs_control = kel_net80211_ocs_control;
    ic->ic_check_channel = kel_net80211_check_channel;
    ic->ic_set_rx_mitigation_value = kel_net80211_set_rx_mitigation_value;
    ic->ic_set_rx_mitigation_flag = kel_net80211_set_rx_mitigation_flag;
    ic->ic_get_beacon_interval = kel_net80211_get_beacon_interval;
}
