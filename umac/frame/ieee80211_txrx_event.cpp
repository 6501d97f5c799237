// The vap's transmit and receive event handlers and the completion of
// transmitted frames: statistics, events, the OS completion, the buffer's
// own completion callback and its release.
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"

/* ---- buffer accessors -------------------------------------------------------------------- */

void ieee80211_wbuf_set_complete_handler(wbuf* buf, ieee80211_wbuf_complete_fn fn, void* arg)
{
    // Callback and argument travel as integers in the first two extra slots; overwriting either
    // before completion changes what gets called.
    buf->extra[0] = (uintptr_t)fn;
    buf->extra[1] = (uintptr_t)arg;
}

ieee80211_wbuf_complete_fn ieee80211_wbuf_get_complete_handler(wbuf* buf, void** arg)
{
    if (arg)
        *arg = (void*)buf->extra[1];
    return (ieee80211_wbuf_complete_fn)buf->extra[0];
}

uint32_t wbuf_get_exemption_type(const wbuf* buf) { return buf->exemption; }
void wbuf_set_exemption_type(wbuf* buf, uint32_t type) { buf->exemption = (uint8_t)type; }

/* ---- the vap's OS port ------------------------------------------------------------------- */

const ieee80211_vap_os_ops* ieee80211_vap_os_ops_of(const ieee80211_vap* vap)
{
    return static_cast<const ieee80211_vap_os_ops*>(vap->iv_os_ctx);
}
// The acquire load pairs with a releasing store: a thread that sees a new handle also sees what
// was written before it was published.
void* ieee80211_vap_os_port(const ieee80211_vap* vap) { return __atomic_load_n(&vap->iv_ifp, __ATOMIC_ACQUIRE); }
const ieee80211_vap_qos_hooks* ieee80211_vap_qos_hooks_of(const ieee80211_vap* vap)
{
    return static_cast<const ieee80211_vap_qos_hooks*>(vap->iv_os_handle2);
}
void* ieee80211_vap_qos_ctx(const ieee80211_vap* vap) { return vap->iv_os_handle; }

bool ieee80211_vap_exemption(const ieee80211_vap* vap, uint32_t i, ieee80211_dp_exemption* out)
{
    const ieee80211_rsn_settings* s = &vap->iv_rsn;
    // The array size bounds the index as well as the stored count, so a count larger than the
    // array cannot lead past its end. On false, out is left untouched.
    if (i >= s->rsn_exempt_count || i >= IEEE80211_PRIVACY_EXEMPT_MAX)
        return false;
    const uint8_t* b = s->rsn_exempt[i].pe_bytes;
    // Built low byte first, so the stored entry needs no alignment: bytes 0x8E, 0x88 give 0x888E.
    out->ether_type = (uint16_t)(b[0] | (b[1] << 8));
    // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24
    // does not fit a signed int.
    out->action = (uint32_t)(b[4] | (b[5] << 8) | (b[6] << 16) | ((uint32_t)b[7] << 24));
    out->packet_type = (uint32_t)(b[8] | (b[9] << 8) | (b[10] << 16) | ((uint32_t)b[11] << 24));
    return true;
}

/* ---- registry ------------------------------------------------------------------------------ */

namespace {

/* iv_lock held. */
void recompute_mask(ieee80211_vap_txrx* dp)
{
    // Rebuilt from the remaining slots, since handlers can share bits: with masks 0x60 and 0x40,
    // removing the second must leave 0x60, not 0x20.
    uint32_t mask = 0;
    for (const ieee80211_txrx_handler& h : dp->handlers)
        if (h.fn)
            mask |= h.mask;
    dp->handler_mask = mask;
}

/* iv_lock held; true when a slot held the pair. */
bool remove_pair(ieee80211_vap_txrx* dp, ieee80211_txrx_event_fn fn, void* arg)
{
    for (ieee80211_txrx_handler& h : dp->handlers) {
        if (h.fn == fn && h.arg == arg) {
            // Clearing the slot comes before the recomputation, which skips slots with a null fn;
            // in the other order the removed bits would stay in the mask.
            h = ieee80211_txrx_handler{};
            recompute_mask(dp);
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t ieee80211_vap_txrx_register_handler(wlan_if_t vap, ieee80211_txrx_event_fn fn, void* arg, uint32_t mask)
{
    ieee80211_vap_txrx* dp = &vap->iv_dp;
    int32_t status = KEL_STATUS_INSUFFICIENT_RESOURCES;
    kdl_os_spin_lock(&vap->iv_lock);
    // Removing the pair first keeps it from occupying two slots, and lets a registered handler
    // change its mask even when all four slots are taken.
    remove_pair(dp, fn, arg);
    for (ieee80211_txrx_handler& h : dp->handlers) {
        if (!h.fn) {
            h.fn = fn;
            h.arg = arg;
            h.mask = mask;
            dp->handler_mask |= mask;
            status = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return status;
}

int32_t ieee80211_vap_txrx_unregister_handler(wlan_if_t vap, ieee80211_txrx_event_fn fn, void* arg)
{
    kdl_os_spin_lock(&vap->iv_lock);
    bool found = remove_pair(&vap->iv_dp, fn, arg);
    os_spin_unlock(&vap->iv_lock);
    return found ? 0 : KEL_STATUS_NOT_FOUND;
}

void ieee80211_vap_txrx_deliver_event(wlan_if_t vap, ieee80211_txrx_event* event)
{
    ieee80211_vap_txrx* dp = &vap->iv_dp;
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_TXRX_HANDLERS; i++) {
        // Copied under the lock, so that fn, arg and mask still belong together after the unlock,
        // even if the slot is rewritten meanwhile.
        ieee80211_txrx_handler h = dp->handlers[i];
        if (!h.fn || !(h.mask & event->type))
            continue;
        // The lock is dropped for the call so that a handler can register or unregister, which
        // takes iv_lock itself. Unregistering does not wait for a call in progress, so arg must
        // stay valid until that call has returned.
        os_spin_unlock(&vap->iv_lock);
        h.fn(vap, event, h.arg);
        kdl_os_spin_lock(&vap->iv_lock);
    }
    os_spin_unlock(&vap->iv_lock);
}

/* ---- completion ------------------------------------------------------------------------------ */

namespace {

void deliver_completion(wlan_if_t vap, uint32_t type, const uint8_t* hdr, uint32_t status)
{
    ieee80211_txrx_event ev{type, hdr, status};
    ieee80211_vap_txrx_deliver_event(vap, &ev);
}

bool vap_uses_8021q_trim(const ieee80211_vap* vap)
{
    return vap->iv_opmode == IEEE80211_M_STA && (vap->iv_flags_ext & 0x20000000) &&
           (ieee80211_vap_flags_ext2(vap) & 0x4000);
}

void release_failed(wbuf* buf)
{
    // The failure bit has to be set before the release, after which the buffer may no longer be
    // touched.
    buf->status |= 1;
    MpWbufRelease(buf);
}

}  // namespace

// The caller's reference must keep ni alive throughout; it is not dropped here. hdr points into
// the buffer, so events, statistics, the OS completion and the buffer's callback all come before
// the final release.
void ieee80211_tx_complete_node(ieee80211_node* ni, wbuf* buf, const ieee80211_tx_status* ts)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_vap_txrx* dp = &vap->iv_dp;
    const uint8_t* hdr = buf->data;
    const bool full_header = hdr && buf->pktlen >= IEEE80211_HDR_LEN;
    // Type and subtype need only the frame control bytes. A shorter buffer gets 0xFF, which no
    // masked type can equal, so it is treated as neither beacon nor management.
    const uint8_t type = hdr && buf->pktlen >= 2 ? (uint8_t)(hdr[0] & IEEE80211_FC0_TYPE_MASK) : 0xFF;
    const uint8_t subtype = hdr && buf->pktlen >= 2 ? (uint8_t)(hdr[0] & IEEE80211_FC0_SUBTYPE_MASK) : 0;
    const uint32_t status = ts->ts_flags;
    const bool beacon = type == IEEE80211_FC0_TYPE_MGT && subtype == IEEE80211_FC0_SUBTYPE_BEACON;

    if (status == 0)
        ni->ni_inact = ni->ni_inact_reload;

    // The mask is read without iv_lock as a cheap early test; delivery checks each slot again
    // under the lock.
    if (!beacon && (dp->handler_mask & (IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL |
                                        IEEE80211_VAP_OUTPUT_EVENT_COMPLETE))) {
        // A frame flagged for power management raises COMPLETE_PS_NULL if some handler asked for
        // it, and otherwise falls back to COMPLETE.
        if ((dp->handler_mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL) && (buf->flags & IEEE80211_WBUF_PWR_MGT))
            deliver_completion(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, hdr, status);
        else if (dp->handler_mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE)
            deliver_completion(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, hdr, status);
        if ((dp->handler_mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE) && (buf->flags & IEEE80211_WBUF_ACTION))
            deliver_completion(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, hdr, status);
    }

    if (!beacon && full_header) {
        const uint8_t* a1 = hdr + IEEE80211_HDR_ADDR1;
        const bool group = ieee80211_is_multicast(a1);
        ieee80211_dp_stats* rec = &dp->stats[group ? 1 : 0];
        // Only the low 32 bits are kept, which wrap after about 49.7 days; ages must be computed
        // by unsigned subtraction.
        uint32_t now = (uint32_t)os_get_timestamp_ms();
        if (status == 0) {
            rec->c[IEEE80211_DPS_TX_OK]++;
            rec->c[IEEE80211_DPS_TX_OK_BYTES] += buf->pktlen;
            // Null frames carry no payload and do not count as data activity.
            if (type == IEEE80211_FC0_TYPE_DATA && !(subtype & IEEE80211_FC0_SUBTYPE_NODATA))
                dp->last_data_ms = now;
        }
        // The mask keeps the index within the 16 phy-mode records.
        ieee80211_dp_stats* phy = &ic->ic_dp.phy_stats[ic->ic_curmode & 15];
        if (status == 0) {
            phy->c[IEEE80211_PMS_TX_OK2]++;
            phy->c[IEEE80211_PMS_TX_OK]++;
            if (group)
                phy->c[IEEE80211_PMS_TX_GROUP_OK]++;
            // One retry counts here only; three retries count here and once more as a multiple
            // retry.
            if (ts->ts_retries > 0)
                phy->c[IEEE80211_PMS_TX_RETRY]++;
            if (ts->ts_retries > 1)
                phy->c[IEEE80211_PMS_TX_MULTI_RETRY]++;
            if ((buf->priority & 3) >= 2)
                ieee80211_atomic_add(&ic->ic_dp.voice_video_count, 1);
            const ieee80211_node* bss = vap->iv_bss;
            if ((vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS) && bss &&
                ieee80211_addr_eq(bss->ni_bssid, a1)) {
                dp->last_ap_frame_ms = now;
                // In a frame sent through an access point, address 3 is the final destination, so
                // a broadcast relayed by it refreshes last_ap_frame_ms but not last_directed_ms.
                if (!ieee80211_addr_eq(hdr + IEEE80211_HDR_ADDR3, ic->ic_broadcast))
                    dp->last_directed_ms = now;
            }
        } else if (status & IEEE80211_TX_XRETRY) {
            // Exhausted retries are counted per phy mode only; other failures go to the vap's
            // unicast or group record.
            phy->c[IEEE80211_PMS_TX_XRETRY]++;
        } else {
            rec->c[IEEE80211_DPS_TX_FAIL]++;
        }
    }

    const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
    // Runs for beacons and short buffers too, so the OS port must check the length itself.
    if (ops && ops->tx_complete)
        ops->tx_complete(ieee80211_vap_os_port(vap), buf, ts);

    void* arg = nullptr;
    ieee80211_wbuf_complete_fn handler = ieee80211_wbuf_get_complete_handler(buf, &arg);
    // The callback receives three addresses from the header, hence the full-length test. Among
    // non-management frames, only those whose subtype is exactly NODATA reach it.
    if (handler && full_header && (type == IEEE80211_FC0_TYPE_MGT || subtype == IEEE80211_FC0_SUBTYPE_NODATA))
        handler(vap, buf, arg, hdr + IEEE80211_HDR_ADDR1, hdr + IEEE80211_HDR_ADDR2, hdr + IEEE80211_HDR_ADDR3, ts);

    if (status != 0)
        buf->status |= 1;
    MpWbufRelease(buf);
}

void ieee80211_tx_complete_wbuf(wbuf* buf, const ieee80211_tx_status* ts)
{
    auto* ni = static_cast<ieee80211_node*>(buf->node);
    if (!ni || !ni->ni_vap) {
        /* Nobody to tell: the owner still gets its buffer back, as failed. */
        release_failed(buf);
        return;
    }
    // The trim is undone first because the completion reads pktlen and shows the buffer to the OS
    // port and the callback.
    if (vap_uses_8021q_trim(ni->ni_vap))
        MpWbufUntrimTail(buf);
    ieee80211_tx_complete_node(ni, buf, ts);
    // Dropped last, since the completion uses the node and its vap; ni was saved because the
    // buffer is already released.
    ieee80211_node_unref(ni);
}

void ieee80211_tx_complete_chain_failed(wbuf* buf)
{
    static const ieee80211_tx_status failed = {IEEE80211_TX_ERROR, 0};
    while (buf) {
        // The link is saved and cut first: completion releases the buffer, so next cannot be read
        // afterwards.
        wbuf* next = buf->next;
        buf->next = nullptr;
        ieee80211_tx_complete_wbuf(buf, &failed);
        buf = next;
    }
}

/* ---- transmit-done notification ---------------------------------------------------------------- */

namespace {

void tx_done_notify(void*, wlan_if_t vap, int)
{
    // This event has a null frame, so a handler must look at the type before reading the header.
    if (vap->iv_dp.handler_mask & IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY) {
        ieee80211_txrx_event ev{IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY, nullptr, 0};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
    }
}

}  // namespace

int ieee80211_for_each_vap_status(wlan_dev_t ic, uint16_t count)
{
    // A non-zero count is returned unchanged and no vap is notified; only 0 starts the walk.
    if (count != 0)
        return count;
    wlan_for_each_vap(ic, tx_done_notify, nullptr);
    return 0;
}
