// Protocol scan requests: a scan type becomes a complete scan record,
// started under the owner's requestor.
#include "umac/p2p/ieee80211_p2p_prot_scan.h"

#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/radio/ieee80211_radio.h"

// Turns a scan type into a filled scan record, starts it, and later recognises the end of a scan
// that was cancelled. ieee80211_p2p_prot_request_scan takes the default parameters, overwrites
// them for the type, lets the caller's hook change the result and starts the scan; partial_slice
// picks the channels of a partial scan. The owner's p2p_prot_scan_ctx carries the state between
// calls: request_id and scan_requested describe the started scan, cancel_scan_id and
// cancel_scan_requested the one whose end is still awaited. A cancel moves the id from the first
// pair to the second, and the matching end event clears the second.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define P2P_SCAN_FLAGS (IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ | IEEE80211_SCAN_FORCED)

// Minimum and maximum dwell get the same value, so each pair is a fixed time and not a range.
static void set_times(struct ieee80211_scan_params* p, int32_t active, int32_t passive, int32_t repeat)
{
    p->min_dwell_time_active = p->max_dwell_time_active = active;
    p->min_dwell_time_passive = p->max_dwell_time_passive = passive;
    p->repeat_probe_time = repeat;
    p->max_offchannel_time = 250;
    p->idle_time = 10;
}

static void partial_slice(struct p2p_prot_scan_ctx* ctx)
{
    uint32_t step = P2P_PARTIAL_SCAN_STEP;
    // A requested step can only shrink the slice: 3 gives 3 channels, while 0 and 12 both give 7.
    if (ctx->partial_scan_num != 0 && ctx->partial_scan_num < step)
        step = ctx->partial_scan_num;
    const uint32_t total = ctx->num_scan_chans < P2P_SCAN_MAX_CHANS ? ctx->num_scan_chans : P2P_SCAN_MAX_CHANS;
    // The index survives between calls, so successive partial scans walk the list. With 17
    // channels and a step of 7 they take entries 0-6, 7-13 and 14-16; the next call finds index 17
    // and starts again at 0. A slice never wraps in the middle.
    if (ctx->partial_scan_index >= total)
        ctx->partial_scan_index = 0;
    uint32_t count = step;
    if (count > total - ctx->partial_scan_index)
        count = total - ctx->partial_scan_index;
    P2P_DPRINTF(ctx->vap, "%s: Scan num_chan=%d, start index=%d,partial num %d,requested num %d\n", __func__,
                total, ctx->partial_scan_index, count, step);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++)
        ctx->chan_list[n++] = ctx->scan_chans[ctx->partial_scan_index++];
    wlan_dev_t ic = ctx->vap->iv_ic;
    // One channel may follow the slice: a client vap adds its operating channel and ignores
    // skip_listen_chan, any other vap adds the listen channel unless told to skip it.
    if (ctx->vap->iv_create_flags & IEEE80211_P2PCLI_VAP)
        ctx->chan_list[n++] = ic->ic_p2p_op_chan;
    else if (!ctx->skip_listen_chan)
        ctx->chan_list[n++] = ic->ic_p2p_listen_chan;
    ctx->scan_params.num_channels = (int32_t)n;
}

int ieee80211_p2p_prot_request_scan(struct p2p_prot_scan_ctx* ctx, int type, p2p_prot_scan_adjust_fn adjust)
{
    if (type == P2P_PROT_SCAN_TYPE_LISTEN)
        return 0;
    // Unknown types are turned away before the context is touched, which is also why the default
    // label of the switch below can only mean FIND_DEV.
    if (type != P2P_PROT_SCAN_TYPE_FULL && type != P2P_PROT_SCAN_TYPE_PARTIAL && type != P2P_PROT_SCAN_TYPE_SOCIAL &&
        type != P2P_PROT_SCAN_TYPE_FIND_DEV)
        return KEL_STATUS_UNSUCCESSFUL;
    wlan_if_t vap = ctx->vap;
    struct ieee80211_scan_params* p = &ctx->scan_params;
    wlan_set_default_scan_params(vap, p, vap->iv_opmode, 1, 1, 0, 0, ctx->scan_ssid ? 1 : 0, ctx->scan_ssid, 0);
    // Only the pointer goes into the record, so the owner must keep probe_ie valid while the
    // record is in use. A zero length leaves the defaults in place.
    if (ctx->probe_ie_len) {
        p->ie_len = (int32_t)ctx->probe_ie_len;
        p->ie_data = ctx->probe_ie;
    }
    p->chan_list = ctx->chan_list;
    const int other_vaps = ieee80211_scan_other_vaps_active(vap->iv_ic, vap);
    switch (type) {
    case P2P_PROT_SCAN_TYPE_FULL:
    case P2P_PROT_SCAN_TYPE_PARTIAL:
        p->flags = P2P_SCAN_FLAGS | (ctx->force_legacy ? IEEE80211_SCAN_ADD_BCAST_PROBE : 0) | IEEE80211_SCAN_BURST;
        set_times(p, ctx->short_dwell ? 20 : 110, 110, 15);
        p->multiple_ports_active = other_vaps;
        if (type == P2P_PROT_SCAN_TYPE_FULL) {
            const uint32_t n = ctx->num_scan_chans < P2P_SCAN_MAX_CHANS ? ctx->num_scan_chans : P2P_SCAN_MAX_CHANS;
            memcpy(ctx->chan_list, ctx->scan_chans, n * sizeof(uint32_t));
            p->num_channels = (int32_t)n;
            P2P_DPRINTF(vap, "%s: full scan num_chan=%d\n", __func__, n);
        } else {
            partial_slice(ctx);
        }
        break;
    case P2P_PROT_SCAN_TYPE_SOCIAL:
        p->flags = P2P_SCAN_FLAGS | IEEE80211_SCAN_ADD_BCAST_PROBE | IEEE80211_SCAN_BURST;
        set_times(p, 20, 20, 0);
        p->multiple_ports_active = other_vaps;
        memcpy(ctx->chan_list, ctx->social_chans, sizeof(ctx->social_chans));
        p->num_channels = P2P_SOCIAL_CHANNELS;
        break;
    default:   /* FIND_DEV */
        p->flags = P2P_SCAN_FLAGS | IEEE80211_SCAN_ADD_BCAST_PROBE | IEEE80211_SCAN_BURST;
        set_times(p, 40, 110, 20);
        p->multiple_ports_active = 0;
        ctx->chan_list[0] = ctx->find_dev_chan;
        p->num_channels = 1;
        break;
    }
    p->type = IEEE80211_SCAN_FOREGROUND;
    if (ctx->cancel_scan_requested)
        P2P_DPRINTF(vap, "%s: note: last cancel_scan_requested(id=%d) is not completed yet.\n", __func__,
                    ctx->cancel_scan_id);
    if (ctx->scan_requested)
        P2P_DPRINTF(vap, "%s: Error: should not have pending scan request here.\n", __func__);
    // Cleared before the start and set again only after success, so a failed start leaves nothing
    // for the cancel routine to act on.
    ctx->scan_requested = 0;
    int32_t priority = 2;
    // The hook runs last, so what it writes to the record or the priority overrides the values
    // chosen for the type.
    if (adjust)
        adjust(p, type, &priority);
    const int rc = wlan_scan_start(vap, p, ctx->scan_requestor, priority, &ctx->request_id);
    if (rc != 0) {
        if (type == P2P_PROT_SCAN_TYPE_FIND_DEV)
            P2P_DPRINTF(vap, "%s find device scan req failed\n", __func__);
        else
            P2P_DPRINTF(vap, "%s social scan req failed\n", __func__);
        return rc;
    }
    ctx->scan_requested = 1;
    if (type == P2P_PROT_SCAN_TYPE_SOCIAL)
        P2P_DPRINTF(vap, "%s P2P_PROT_SCAN_TYPE_SOCIAL: wlan_scan_start OK. returned request_id=%d\n", __func__,
                    ctx->request_id);
    else if (type == P2P_PROT_SCAN_TYPE_FIND_DEV)
        P2P_DPRINTF(vap, "%s P2P_PROT_SCAN_TYPE_FIND_DEV: wlan_scan_start OK. returned request_id=%d\n", __func__,
                    ctx->request_id);
    else
        P2P_DPRINTF(vap, "%s P2P_PROT_SCAN_TYPE_FULL: wlan_scan_start OK. returned request_id=%d\n", __func__,
                    ctx->request_id);
    return 0;
}

int ieee80211_p2p_prot_cancel_scan(struct p2p_prot_scan_ctx* ctx)
{
    if (!ctx->scan_requested)
        return 0;
    const int rc = wlan_scan_cancel(ctx->vap, ctx->scan_requestor, ctx->request_id, 0);
    if (rc != 0)
        P2P_DPRINTF(ctx->vap, "%s: warning: wlan_scan_cancel() returns 0x%x.\n", __func__, rc);
    if (ctx->cancel_scan_requested)
        P2P_DPRINTF(ctx->vap, "%s: note: last cancel_scan_requested(id=%d) is not completed yet.\n", __func__,
                    ctx->cancel_scan_id);
    // The bookkeeping moves on even when the scanner reported an error; the caller learns of that
    // through rc. Only one cancelled id is remembered, the latest.
    ctx->cancel_scan_requested = 1;
    ctx->cancel_scan_id = ctx->request_id;
    ctx->scan_requested = 0;
    return rc;
}

int event_scan_end_from_cancel_scan(struct p2p_prot_scan_ctx* ctx, uint32_t scan_id)
{
    // With id 12 cancelled, an end for 11 returns 0 and keeps waiting, the end for 12 returns 1,
    // and a second end for 12 returns 0.
    if (!ctx->cancel_scan_requested || scan_id != ctx->cancel_scan_id)
        return 0;
    ctx->cancel_scan_requested = 0;
    P2P_DPRINTF(ctx->vap, "%s: Got CHAN_END for previously cancelled scan  id=%d\n", __func__, scan_id);
    return 1;
}
