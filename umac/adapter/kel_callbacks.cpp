// The callbacks through which the device layer reports to the protocol layer
// (46 slots): channel list, transmit power, beacon configuration and update,
// beacon and power-save events, transmit completion, receive, rate set-up,
// coexistence pauses and OS notifications. Members built with other units
// are placed here and live there.
#include <cstring>

#include "kdl/os/win_nwf/mp_services.h"
#include "lmac/kel_tx.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_amsdu.h"
#include "umac/adapter/kel_cwm.h"
#include "umac/adapter/kel_pwrsave.h"
#include "umac/adapter/kel_rx.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

// Translates between the device layer and the protocol layer: device events arrive with an opaque
// pointer, are converted to protocol types and passed on, and requests for beacons, frames or
// settings are answered from the radio's and vaps' state. The pointer is the radio record in most
// slots and a node in those that act on one peer. Work for one interface goes through
// vap_by_if_id; work for several goes through wlan_for_each_vap with a small function, and where
// needed an argument record on the caller's stack. The table at the end is what kel_attach hands
// to the device layer.
static kel_net80211_radio* kr_of(void* upper) { return static_cast<kel_net80211_radio*>(upper); }

// Sets one of 64 filter bits per address; different addresses may share a bit, so a set bit does
// not prove a match. A count of 0 leaves both words zero.
void kel_net80211_mcast_hash(const uint8_t (*addrs)[IEEE80211_ADDR_LEN], uint32_t count, uint32_t filter[2])
{
    filter[0] = filter[1] = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* a = addrs[i];
        uint32_t lo = (uint32_t)a[0] | ((uint32_t)a[1] << 8) | ((uint32_t)a[2] << 16);
        uint32_t hi = (uint32_t)a[3] | ((uint32_t)a[4] << 8) | ((uint32_t)a[5] << 16);
        // Folds the eight 6-bit groups of the address into one. For 01:00:5e:00:00:01, lo is
        // 0x5E0001 and folds to 0x36, hi is 0x010000 and folds to 0x10, so h is 0x26, or 38.
        uint32_t h = (lo ^ (lo >> 6) ^ (lo >> 12) ^ (lo >> 18) ^ hi ^ (hi >> 6) ^ (hi >> 12) ^ (hi >> 18)) & 0x3F;
        // The top bit of h picks the word and the low five bits the position: 38 sets bit 6 of
        // filter[1].
        filter[h >> 5] |= 1u << (h & 31);
    }
}

/* The vap with the device interface id, or null. */
static ieee80211_vap* vap_by_if_id(ieee80211_radio* ic, uint32_t if_id)
{
    // Deleted vaps still on the list are skipped, so an id resolves to a live one. The lock covers
    // only the walk, and no reference is taken on the vap returned.
    ieee80211_vap* found = nullptr;
    kdl_os_spin_lock(&ic->ic_lock);
    for (ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap; vap = vap->iv_list.tqe_next) {
        if (!ieee80211_vap_is_deleted(vap) && kel_if_id_of(vap) == if_id) {
            found = vap;
            break;
        }
    }
    os_spin_unlock(&ic->ic_lock);
    return found;
}

/* ---- channel list and transmit power ----------------------------------------------------- */

static void convert_channel(kel_net80211_radio* kr, const kel_channel* d, ieee80211_chan* r)
{
    r->ic_freq = d->channel;
    r->ic_ieee = (uint8_t)KEL_DEV_CALL(kr, freq_to_ieee_chan, 0u, d->channel, d->channel_flags);
    r->ic_flags = d->channel_flags;
    // Assigned, not ORed: a record once marked unavailable loses that mark as soon as a device
    // channel matches it again.
    r->ic_flagext = (uint8_t)(((d->priv_flags & 0x2) ? IEEE80211_CHANEXT_DFS : 0) |
                              ((d->priv_flags & 0x8) ? IEEE80211_CHANEXT_DFS_CLEAR : 0) |
                              ((d->priv_flags & 0x10) ? IEEE80211_CHANEXT_NO_IBSS_START : 0));
    r->ic_maxregpower = (uint8_t)d->max_reg_tx_power;
    // These two limits are divided by four, so 80 becomes 20 and a remainder is cut off; the
    // regulatory limit above is copied undivided.
    r->ic_maxpower = (uint8_t)(d->max_tx_power / 4);
    r->ic_minpower = (uint8_t)(d->min_tx_power / 4);
    r->ic_devval = d->reg_class_id;
}

// Works in three ways. Kinds 1 and 3 only allow or forbid known frequencies. Otherwise a set flag,
// except with kind 2, updates the existing records in place, and all remaining cases replace the
// list. The last two end by setting the country name.
static void kel_net80211_setup_channel_list(void* upper, uint32_t kind, const kel_channel* chans, uint32_t nchans,
                                            const uint8_t* reg_classes, uint32_t nclasses, uint32_t flag)
{
    kel_net80211_radio* kr = kr_of(upper);
    ieee80211_radio* ic = &kr->radio;
    int32_t nrec = ic->ic_nchans;
    // A count outside the array's bounds is treated as an empty list, so the loops below stay
    // within ic_channels.
    if (nrec < 0 || nrec > IEEE80211_CHAN_MAX)
        nrec = 0;

    if (kind == 1 || kind == 3) {
        for (uint32_t i = 0; i < nchans; i++) {
            // The inner loop does not stop at the first hit, because several records can share a
            // frequency and differ in their flags.
            for (int32_t j = 0; j < nrec; j++) {
                if (ic->ic_channels[j].ic_freq != chans[i].channel)
                    continue;
                if (kind == 1)
                    ic->ic_channels[j].ic_flags &= ~(uint32_t)IEEE80211_CHAN_DISALLOWED;
                else
                    ic->ic_channels[j].ic_flags |= IEEE80211_CHAN_DISALLOWED;
            }
        }
        return;
    }
    if (flag && kind != 2) {
        for (int32_t j = 0; j < nrec; j++) {
            ieee80211_chan* r = &ic->ic_channels[j];
            const kel_channel* match = nullptr;
            for (uint32_t i = 0; i < nchans && !match; i++) {
                // The passive bit is masked out of the comparison, so a channel that merely
                // changed between passive and active scanning still matches its record and gets
                // the new flags.
                if (chans[i].channel == r->ic_freq &&
                    ((chans[i].channel_flags ^ r->ic_flags) & ~(uint32_t)IEEE80211_CHAN_PASSIVE) == 0)
                    match = &chans[i];
            }
            // A record without a match is marked but not removed, so the other records keep their
            // places and ic_nchans stays the same.
            if (match)
                convert_channel(kr, match, r);
            else
                r->ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
        }
    } else {
        // Channels beyond the array's size are dropped, and ic_nchans gets the reduced count.
        if (nchans > IEEE80211_CHAN_MAX)
            nchans = IEEE80211_CHAN_MAX;
        for (uint32_t i = 0; i < nchans; i++)
            convert_channel(kr, &chans[i], &ic->ic_channels[i]);
        ic->ic_nchans = (int32_t)nchans;
    }
    ieee80211_set_country_isoname(ic, reg_classes, nclasses);
}

static NTSTATUS kel_net80211_apply_country(void* upper, void* iso_name, void* cc, void* flags, void*)
{
    // The country code and flags travel as integers inside pointer arguments; they are cut to 16
    // and 32 bits and not dereferenced.
    return wlan_set_country(&kr_of(upper)->radio, static_cast<const char*>(iso_name), (uint16_t)(uintptr_t)cc,
                            (uint32_t)(uintptr_t)flags);
}

struct txpow_arg {
    uint16_t value;
};

static void set_bss_txpower(void* arg, ieee80211_vap* vap, int)
{
    // A vap without a BSS node has nowhere to keep the power and is skipped.
    if (vap->iv_bss)
        vap->iv_bss->ni_txpower = static_cast<txpow_arg*>(arg)->value;
}

// value_a becomes the radio's own power and value_b that of each vap's BSS node, from which
// kel_net80211_get_beacon later takes the beacon's power. Both are cut to 16 bits.
static void kel_net80211_update_txpow(void* upper, uint32_t value_a, uint32_t value_b)
{
    ieee80211_radio* ic = &kr_of(upper)->radio;
    ic->ic_txpower = (uint16_t)value_a;
    txpow_arg arg{(uint16_t)value_b};
    wlan_for_each_vap(ic, set_bss_txpower, &arg);
}

/* ---- beacons ---------------------------------------------------------------------------------- */

struct beacon_conf_arg {
    ieee80211_radio* ic;
    // An interface id, or 255 to choose by operating mode as well.
    uint32_t if_id;
    kel_beacon_conf* conf;
};

// Called once per vap, and fills the record only for a chosen vap with a BSS node. If several are
// chosen the last one visited wins; if none is, the caller's record stays as it was.
static void fill_beacon_conf(void* arg, ieee80211_vap* vap, int)
{
    auto* a = static_cast<beacon_conf_arg*>(arg);
    bool chosen = kel_if_id_of(vap) == a->if_id;
    // With 255 a vap is also chosen when its mode equals the radio's; on a HOSTAP radio a BTAMP
    // vap counts as well.
    if (a->if_id == 255)
        chosen = chosen || vap->iv_opmode == a->ic->ic_opmode ||
                 (a->ic->ic_opmode == IEEE80211_M_HOSTAP && vap->iv_opmode == IEEE80211_M_BTAMP);
    const ieee80211_node* bss = vap->iv_bss;
    if (!chosen || !bss)
        return;
    kel_beacon_conf* c = a->conf;
    c->bc_intval = bss->ni_intval;
    // A listen interval of 0 is reported as 1, so the device does not get a zero interval.
    c->bc_listen_intval = bss->ni_lintval ? bss->ni_lintval : 1;
    c->bc_dtim_period = bss->ni_dtim_period;
    c->bc_bmiss_time = a->ic->ic_listen_time;
    c->bc_dtim_count = bss->ni_dtim_count;
    c->bc_tstamp = bss->ni_tstamp;
}

static int32_t kel_net80211_get_beacon_config(void* upper, uint8_t if_id, kel_beacon_conf* conf)
{
    ieee80211_radio* ic = &kr_of(upper)->radio;
    beacon_conf_arg arg{ic, if_id, conf};
    return wlan_for_each_vap(ic, fill_beacon_conf, &arg);
}

static int32_t kel_net80211_update_beacon(void* upper, uint8_t if_id, void** boff, wbuf* buf, uint32_t mcast)
{
    ieee80211_vap* vap = vap_by_if_id(&kr_of(upper)->radio, if_id);
    if (!vap || !vap->iv_bss)
        return STATUS_INVALID_PARAMETER;
    kel_net80211_vap* kv = KEL_VAP(vap);
    // Uses the layout that kel_net80211_get_beacon stored in the vap, so a beacon must have been
    // built for this vap before.
    int r = ieee80211_beacon_update(vap->iv_bss, &kv->av_boff, buf, (int)mcast);
    // The caller gets the address of the vap's own layout record, not a copy, so it is valid only
    // as long as the vap.
    if (r == 0 && boff)
        *boff = &kv->av_boff;
    return r;
}

/* Builds the beacon of the vap with the device id into the vap's layout
   record; the transmit control gets the BSS node's power, the preamble and
   the management rate. */
static wbuf* kel_net80211_get_beacon(void* upper, uint8_t if_id, void* boff, kel_tx_control* txctl)
{
    ieee80211_radio* ic = &kr_of(upper)->radio;
    ieee80211_vap* vap = vap_by_if_id(ic, if_id);
    // An unknown id or a vap without a BSS node gives null, as does a failed allocation, so the
    // caller has to handle null.
    if (!vap || !vap->iv_bss)
        return nullptr;
    kel_net80211_vap* kv = KEL_VAP(vap);
    wbuf* buf = ieee80211_beacon_alloc(vap->iv_bss, &kv->av_boff);
    if (!buf)
        return nullptr;
    if (boff)
        memcpy(boff, &kv->av_boff, 1);
    if (txctl) {
        txctl->txpower = vap->iv_bss->ni_txpower;
        const uint32_t f = ieee80211_ic_flags_get(ic);
        // The barker flag overrides the short preamble flag. The bit is ORed in, so the other
        // transmit flags the caller has set remain.
        if ((f & IEEE80211_F_SHPREAMBLE) && !(f & IEEE80211_F_USEBARKER))
            txctl->flags |= KEL_TXCTL_F_SHORT_PREAMBLE;
        txctl->fixed_rate = (uint8_t)vap->iv_dp.mgt_rate;
    }
    return buf;
}

static void kel_net80211_notify_beacon_miss(void* upper) { ieee80211_beacon_miss(&kr_of(upper)->radio); }
static void kel_net80211_notify_beacon_rssi(void* upper) { ieee80211_notify_beacon_rssi(&kr_of(upper)->radio); }

static void post_tim(void*, ieee80211_vap* vap, int)
{
    // Only a ready station vap gets the event; the other vaps are passed over without an error.
    if (vap->iv_opmode == IEEE80211_M_STA && ieee80211_vap_is_ready(vap))
        ieee80211_sta_power_event_tim(vap->iv_pwrsave_sta);
}

static void post_dtim(void*, ieee80211_vap* vap, int)
{
    if (vap->iv_opmode == IEEE80211_M_STA && ieee80211_vap_is_ready(vap))
        ieee80211_sta_power_event_dtim(vap->iv_pwrsave_sta);
}

// The first interrupt is passed on as a TIM event and the second as a DTIM event, to every ready
// station vap of the radio.
static void kel_net80211_pwrsave_intr_a(void* upper) { wlan_for_each_vap(&kr_of(upper)->radio, post_tim, nullptr); }
static void kel_net80211_pwrsave_intr_b(void* upper) { wlan_for_each_vap(&kr_of(upper)->radio, post_dtim, nullptr); }

/* ---- transmit ----------------------------------------------------------------------------------- */

static NTSTATUS kel_net80211_send_bar(void* upper_node, uint8_t tid, uint16_t seq)
{
    // The pointer here is the node registered for the peer, not the radio record, so kr_of must
    // not be used on it.
    return ieee80211_send_block_ack_req(static_cast<ieee80211_node*>(upper_node), tid, seq);
}

static void kel_net80211_tx_done_notify(void* upper, uint16_t pending, uint32_t)
{
    ieee80211_for_each_vap_status(&kr_of(upper)->radio, pending);
}

static void kel_net80211_tx_complete(void*, wbuf* buf, const kel_tx_complete_status* status)
{
    // Starts zeroed, so only the two flags translated below can be set. A frame can carry both,
    // and other device flags are dropped.
    ieee80211_tx_status ts{};
    if (status->flags & KEL_TXC_FAILED)
        ts.ts_flags |= IEEE80211_TX_ERROR;
    if (status->flags & KEL_TXC_XRETRY)
        ts.ts_flags |= IEEE80211_TX_XRETRY;
    ts.ts_retries = status->retries;
    ieee80211_tx_complete_wbuf(buf, &ts);
}

// The answer comes from the channel width manager's present state; the channel argument plays no
// part.
static uint32_t kel_net80211_get_ht_macmode(void* upper, const kel_channel*) { return kel_cwm_is_mac40(kr_of(upper)); }

// Gives exactly 0 or 1 rather than the masked bit, and 0 for a null buffer.
static uint32_t kel_net80211_frame_no_aggr(void*, wbuf* buf) { return buf ? ((buf->flags & 0x80000) ? 1 : 0) : 0; }

// Shares the path of the staging timer, so a flush asked for by the device sends the staged
// A-MSDUs instead of dropping them.
static void kel_net80211_amsdu_flush(void* upper) { kel_net80211_amsdu_timer_cb(upper); }

static wbuf* kel_net80211_cfend_alloc(void* upper) { return ieee80211_build_cfend_frame(&kr_of(upper)->radio); }

// Serves as the completion of a QoS null frame: it drops one node reference and leaves the buffer
// alone.
static void kel_net80211_node_release(void* upper_node, wbuf*) { ieee80211_node_unref(static_cast<ieee80211_node*>(upper_node)); }

/* ---- unplaced members ------------------------------------------------------------------------------ */

static void kel_net80211_ext_chan_busy(void* upper) { kel_cwm_extchan_busy(kr_of(upper)); }
static void kel_net80211_ext_chan_clear(void* upper) { kel_cwm_extchan_clear(kr_of(upper)); }

static void kel_net80211_vap_event_by_id(void* upper, uint8_t if_id, uint32_t event)
{
    // An event for an id that no longer resolves is dropped, as the interface can be gone by the
    // time the device reports it.
    ieee80211_vap* vap = vap_by_if_id(&kr_of(upper)->radio, if_id);
    if (vap)
        ieee80211_state_event(vap, (int)event);
}

/* ---- coexistence, OS notification, TSF timers ------------------------------------------------------- */

struct sta_find {
    ieee80211_vap* first;
    uint32_t count;
};

// Runs for each vap; the first ready station in list order is the one that
// kel_net80211_pwrsave_event acts on.
static void find_ready_sta(void* arg, ieee80211_vap* vap, int)
{
    auto* f = static_cast<sta_find*>(arg);
    if (vap->iv_opmode != IEEE80211_M_STA || !ieee80211_vap_is_ready(vap))
        return;
    if (!f->first)
        f->first = vap;
    f->count++;
}

// Returns 0 when the event was handled and 1 when it was not: no ready station, one that has not
// started, or an unknown kind.
static uint32_t kel_net80211_pwrsave_event(void* upper, uint32_t kind)
{
    sta_find f{nullptr, 0};
    wlan_for_each_vap(&kr_of(upper)->radio, find_ready_sta, &f);
    ieee80211_vap* vap = f.first;
    if (!vap || !ieee80211_vap_started(vap))
        return 1;
    switch (kind) {
    // Kind 3 turns traffic shaping on before it sends the null frame, kind 4 only sends one with
    // the opposite argument, and kind 5 only turns shaping off. A missing BSS node skips the
    // frame, but the result is still 0.
    case 3:
        wlan_set_coex_traffic_shaping(vap, 1);
        if (vap->iv_bss)
            ieee80211_send_nulldata(vap->iv_bss, 1);
        return 0;
    case 4:
        if (vap->iv_bss)
            ieee80211_send_nulldata(vap->iv_bss, 0);
        return 0;
    case 5:
        wlan_set_coex_traffic_shaping(vap, 0);
        return 0;
    default:
        return 1;
    }
}

static void kel_net80211_os_notify(void* upper, void* value, uint32_t value2)
{
    ieee80211_radio* ic = &kr_of(upper)->radio;
    // The lock is held over the call as well as the lookup, so the handler table cannot be
    // exchanged by a holder of ic_lock while its function runs. The handler must therefore not
    // take ic_lock itself.
    kdl_os_spin_lock(&ic->ic_lock);
    const ieee80211_os_handler_table* t = ic->ic_os_handlers;
    // Both the table and its entry are optional; without either the notification is dropped.
    if (t && t->os_notify)
        t->os_notify(ic->ic_osdev, value, value2);
    os_spin_unlock(&ic->ic_lock);
}

static int32_t kel_net80211_gen_timer_tsf_adjust(void* upper, uint32_t* trigger, uint32_t* thresh)
{
    return ieee80211_tsftimer_check_overdue(&kr_of(upper)->radio, trigger, thresh);
}

/* ---- the table --------------------------------------------------------------------------------------- */

/* Slots 15, 24, 36 and 38 stay empty by design. */
const kel_dev_callbacks kel_net80211_callbacks = {
    .get_netif_flags = HwGetRxFilterFlags,
    .get_mcast_filter = HwGetMulticastHash,
    .setup_channel_list = kel_net80211_setup_channel_list,
    .ext_chan_busy = kel_net80211_ext_chan_busy,
    .update_txpow = kel_net80211_update_txpow,
    .get_beacon_config = kel_net80211_get_beacon_config,
    .get_beacon = kel_net80211_get_beacon,
    .update_beacon = kel_net80211_update_beacon,
    .notify_beacon_miss = kel_net80211_notify_beacon_miss,
    .notify_beacon_rssi = kel_net80211_notify_beacon_rssi,
    .notify_pwrsave_intr_a = kel_net80211_pwrsave_intr_a,
    .notify_pwrsave_intr_b = kel_net80211_pwrsave_intr_b,
    .send_bar = kel_net80211_send_bar,
    .tx_done_notify = kel_net80211_tx_done_notify,
    .tx_complete = kel_net80211_tx_complete,
    .tx_stats_report = nullptr,
    .rx_indicate = kel_net80211_rx,
    .rx_deliver = kel_net80211_rx_deliver,
    .get_ht_macmode = kel_net80211_get_ht_macmode,
    .ext_chan_clear = kel_net80211_ext_chan_clear,
    .vap_event_by_id = kel_net80211_vap_event_by_id,
    .apply_country = kel_net80211_apply_country,
    .reserved_22 = nullptr,
    .rate_setup = kel_net80211_rate_setup,
    .rate_node_update = nullptr,
    .rate_vap_update = kel_net80211_vap_rate_update,
    .rate_notify = kel_net80211_node_rate_flags,
    .amsdu_flush = kel_net80211_amsdu_flush,
    .frame_no_aggr = kel_net80211_frame_no_aggr,
    .os_notify = kel_net80211_os_notify,
    .rx_frame_hook = kel_net80211_uapsd_rx_trigger,
    .uapsd_frame_out = kel_net80211_uapsd_eosp_done,
    .uapsd_alloc_qosnull = kel_net80211_uapsd_alloc_qosnull,
    .uapsd_get_qosnull = kel_net80211_uapsd_get_qosnull,
    .uapsd_qosnull_complete = kel_net80211_node_release,
    .pwrsave_rx_update = kel_net80211_pwrsave_rx_update,
    .rate_get_value = nullptr,
    .btcoex_pause_control = kel_net80211_pwrsave_event,
    .btcoex_sco_notify = nullptr,
    .cfend_alloc_frame = kel_net80211_cfend_alloc,
    .rx_payload_position = kel_net80211_rx_payload_position,
    .rx_wds_notify = kel_net80211_node_macaddr_for_tx,
    .stbc_change = kel_net80211_stbc_change,
    .ldpc_change = kel_net80211_ldpc_change,
    .keep_chip_awake = HwIsLowPowerArmed,
    .gen_timer_tsf_adjust = kel_net80211_gen_timer_tsf_adjust,
};
