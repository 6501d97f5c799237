// The P2P device on a channel: listen and set-channel requests carried out
// as one-channel scans, the scanner's events turned into CHAN_START and
// CHAN_END, and the device vap's management input filter (probe requests
// answered, probe responses and action frames reported, retransmissions
// dropped).
#include "umac/p2p/ieee80211_p2p_device.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap_param.h"

// Keeps one P2P request running on the scanner and at most one waiting behind it, both held in the
// device record under dev->lock. A start call fills scan_params and the pending_ fields, then
// either starts the scan and copies them to the cur_ fields or leaves them queued. Scanner
// callbacks pass the events that matter to the message queue, whose handler reports the channel's
// start or end and then starts the waiting request. The frame filter reads the same cur_ fields to
// decide whether a probe request arrived while listening and to tag events with a request id.
// Events are delivered upward with the lock released.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define P2P_LISTEN_SCAN_FLAGS                                                                                   \
    (IEEE80211_SCAN_PASSIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ | IEEE80211_SCAN_FORCED |               \
     IEEE80211_SCAN_ADD_BCAST_PROBE)   /* 0xAD */
#define P2P_LISTEN_REST_MS 100
#define P2P_VAP_PARAM_TXSEL 69
#define P2P_MESG_SCAN_EVENT 0
#define P2P_MGMT_BUF_BYTES 2500

// These are first frame control bytes of management frames: type bits zero, subtype number in the
// upper four bits. Action is subtype 13, so 13 << 4 gives 0xD0.
#define FC0_SUBTYPE_PROBE_REQ 0x40
#define FC0_SUBTYPE_PROBE_RESP 0x50
#define FC0_SUBTYPE_BEACON 0x80
#define FC0_SUBTYPE_ACTION 0xD0
// Retry bit in the second frame control byte; the sender sets it when it repeats a frame.
#define FC1_RETRY 0x08
// Frame control 2, duration 2, three addresses of 6 and sequence control 2 make 24 bytes.
#define WLAN_HDR_LEN 24

// Events travel whole through the device's message queue, so growing the event structure past a
// message slot must stop the build.
static_assert(sizeof(struct ieee80211_scan_event) <= P2P_DEVICE_MESGQ_LEN, "a scan event fits a message");

// Both kinds run as a one-channel scan and yield CHAN_START and CHAN_END. They differ in the
// receive filter, where a set-channel request alone does not make the device answer probe
// requests.
static bool listening_type(uint32_t t)
{
    return t == IEEE80211_P2P_REQ_LISTEN || t == IEEE80211_P2P_REQ_SET_CHANNEL;
}

/* ---- requests ---- */

/* Registers the scan handler once while requests exist. */
static void register_scan_handler(struct ieee80211_p2p_device* dev)
{
    // The flag makes repeated calls harmless. It is set only on success, so a failed registration
    // is tried again with the next request.
    if (dev->scan_handler_registered)
        return;
    if (wlan_scan_register_event_handler(dev->vap, ieee80211_p2p_scan_evhandler, dev) == 0)
        dev->scan_handler_registered = 1;
}

static void unregister_scan_handler(struct ieee80211_p2p_device* dev)
{
    if (!dev->scan_handler_registered)
        return;
    // Cleared before the result is known: a failed unregistration is logged but not retried.
    dev->scan_handler_registered = 0;
    const int rc = wlan_scan_unregister_event_handler(dev->vap, ieee80211_p2p_scan_evhandler, dev);
    if (rc != 0)
        P2P_DPRINTF(dev->vap, "%s: wlan_scan_unregister_event_handler failed handler=%p,%p rc=%08X\n", __func__,
                    (void*)ieee80211_p2p_scan_evhandler, (void*)dev, (unsigned)rc);
}

/* The scanner no longer holds the request in progress. */
static bool scan_gone(struct ieee80211_p2p_device* dev)
{
    // Only the return code counts: nonzero means the scanner has no request under scan_id. The
    // details in info are dropped.
    struct ieee80211_scan_request_info info;
    return wlan_scan_get_request_info(dev->vap, dev->scan_id, &info) != 0;
}

/* Device lock held. */
static int ieee80211_p2p_start_scan(struct ieee80211_p2p_device* dev, uint32_t type, int32_t priority)
{
    register_scan_handler(dev);
    if (dev->cur_type != IEEE80211_P2P_REQ_NONE) {
        // A listen request whose scan has vanished would otherwise block the device, since its end
        // event may never come. It is overwritten by the new one instead of queueing behind it.
        if (listening_type(dev->cur_type) && scan_gone(dev)) {
            P2P_DPRINTF(dev->vap, "%s: request id %d of type %d is gone from the scanner\n", __func__,
                        dev->cur_req_id, dev->cur_type);
        } else {
            // Setting the type is what marks the slot as taken. The caller has already stored the
            // id, frequency and duration, and the message handler starts the request when the
            // current one ends.
            dev->pending_type = type;
            P2P_DPRINTF(dev->vap, "%s queue the scan request scan_in_progress\n", __func__);
            return 0;
        }
    }
    // Set before the start call and taken back if that fails. The message handler needs the same
    // lock, so it cannot see the type without the id, frequency and duration that follow.
    dev->cur_type = type;
    if (wlan_scan_start(dev->vap, &dev->scan_params, dev->scan_requestor, priority, &dev->scan_id) != 0) {
        dev->cur_type = IEEE80211_P2P_REQ_NONE;
        return -KEL_STATUS_DOT11_MEDIA_IN_USE;
    }
    dev->cur_req_id = dev->pending_req_id;
    dev->cur_freq = dev->pending_freq;
    dev->cur_duration = dev->pending_duration;
    return 0;
}

// Fills the single parameter set of the device and hands it to ieee80211_p2p_start_scan. Returns
// -1 without a vap or when a request of the other type is already waiting.
int ieee80211_p2p_start_listen(struct ieee80211_p2p_device* dev, uint32_t freq, uint32_t req_id, uint32_t duration,
                               uint32_t type, int32_t priority)
{
    wlan_if_t vap = dev->vap;
    if (!vap)
        return -1;
    kdl_os_spin_lock(&dev->lock);
    // There is one waiting slot. With listen id 5 waiting, a new listen id 6 takes its place and
    // id 5 gets no event, while a set-channel request is refused and id 5 stays.
    if (dev->pending_type != IEEE80211_P2P_REQ_NONE) {
        if (dev->pending_type != type) {
            P2P_DPRINTF(vap, "%s unexpected: received scan request while one of type %d is pending\n", __func__,
                        dev->pending_type);
            os_spin_unlock(&dev->lock);
            return -1;
        }
        P2P_DPRINTF(vap, "%s: pending request id %d replaced by id %d\n", __func__, dev->pending_req_id, req_id);
    }
    struct ieee80211_scan_params* p = &dev->scan_params;
    // The defaults must come first, because the lines below override some of the same fields.
    wlan_set_default_scan_params(vap, p, vap->iv_opmode, 0, 1, 0, 0, 0, nullptr, 0);
    p->type = IEEE80211_SCAN_FOREGROUND;
    p->flags = P2P_LISTEN_SCAN_FLAGS;
    // Equal minimum and maximum fix the stay on the channel: a duration of 500 gives 500 for all
    // four limits, whether the scanner treats the channel as active or passive.
    p->min_dwell_time_active = p->max_dwell_time_active = (int32_t)duration;
    p->min_dwell_time_passive = p->max_dwell_time_passive = (int32_t)duration;
    p->min_rest_time = p->max_rest_time = P2P_LISTEN_REST_MS;
    p->repeat_probe_time = 0;
    dev->scan_chan = (uint32_t)wlan_freq_to_chan_number(dev->ic, freq, 0);
    p->num_channels = 1;
    // The parameters keep a pointer to the channel number, and a queued request is started after
    // this function has returned. The number therefore lives in the device record and not on the
    // stack.
    p->chan_list = &dev->scan_chan;
    dev->pending_req_id = req_id;
    dev->pending_freq = freq;
    dev->pending_duration = duration;
    const int rc = ieee80211_p2p_start_scan(dev, type, priority);
    os_spin_unlock(&dev->lock);
    return rc;
}

int wlan_p2p_set_channel(struct ieee80211_p2p_device* dev, int listen, uint32_t freq_mhz, uint32_t req_id,
                         uint32_t duration_ms, int32_t priority)
{
    return ieee80211_p2p_start_listen(dev, freq_mhz, req_id, duration_ms,
                                      listen ? IEEE80211_P2P_REQ_LISTEN : IEEE80211_P2P_REQ_SET_CHANNEL, priority);
}

// Withdraws a waiting listen or set-channel request and cancels the running one. The cancelled
// request stays in cur_type until the scanner's end event is handled, and CHAN_END is reported
// from there.
int ieee80211_p2p_stop_listen(struct ieee80211_p2p_device* dev, uint32_t flags)
{
    kdl_os_spin_lock(&dev->lock);
    // The waiting request goes first. Left in place, it would be started by the message handler as
    // soon as the cancelled scan ended.
    if (listening_type(dev->pending_type)) {
        P2P_DPRINTF(dev->vap, "%s removed pending req req_id %d freq %d duration %d\n", __func__, dev->pending_req_id,
                    dev->pending_freq, dev->pending_duration);
        dev->pending_type = IEEE80211_P2P_REQ_NONE;
    }
    // Decided under the lock, acted on after its release, so the scanner is not called with the
    // device lock held here.
    const bool cancel = listening_type(dev->cur_type);
    os_spin_unlock(&dev->lock);
    if (cancel && wlan_scan_cancel(dev->vap, dev->scan_requestor, IEEE80211_SCAN_ID_VAP_ALL, flags) != 0)
        P2P_DPRINTF(dev->vap, "%s scan cancel failed\n", __func__);
    return 0;
}

int wlan_p2p_cancel_set_channel(struct ieee80211_p2p_device* dev, uint32_t flags)
{
    return ieee80211_p2p_stop_listen(dev, flags);
}

// Full shutdown of requests, whatever their type. The scan handler is removed before the cancel,
// so the end event is not awaited: cur_type is cleared by hand, and no CHAN_END is reported from
// here. The return is 0 even if the cancel fails.
int ieee80211_p2p_stop(struct ieee80211_p2p_device* dev, uint32_t flags)
{
    unregister_scan_handler(dev);
    uint32_t cancel_flags = 0;
    // Only these two values are passed on; anything else is logged and the cancel runs with flags
    // 0.
    if (flags == IEEE80211_SCAN_CANCEL_WAIT || flags == IEEE80211_SCAN_CANCEL_SYNC)
        cancel_flags = flags;
    else
        P2P_DPRINTF(dev->vap, "%s: %d Invalid flags=%08X\n", __func__, __LINE__, flags);
    kdl_os_spin_lock(&dev->lock);
    dev->pending_type = IEEE80211_P2P_REQ_NONE;
    const bool running = dev->cur_type != IEEE80211_P2P_REQ_NONE;
    os_spin_unlock(&dev->lock);
    if (running)
        wlan_scan_cancel(dev->vap, dev->scan_requestor, IEEE80211_SCAN_ID_VAP_ALL, cancel_flags);
    kdl_os_spin_lock(&dev->lock);
    dev->cur_type = IEEE80211_P2P_REQ_NONE;
    os_spin_unlock(&dev->lock);
    // Events queued before the handler was removed must not be handled after the stop, so they are
    // discarded.
    os_mesgq_drain(&dev->mesgq, nullptr);
    return 0;
}

int wlan_p2p_stop(struct ieee80211_p2p_device* dev, uint32_t flags) { return ieee80211_p2p_stop(dev, flags); }

/* ---- scanner events ---- */

static bool ends_request(uint32_t type)
{
    return type == IEEE80211_SCAN_COMPLETED || type == IEEE80211_SCAN_DEQUEUED || type == IEEE80211_SCAN_PREEMPTED;
}

// Runs as the scanner's callback and leaves the request state alone. The state changes and the
// reports happen in ieee80211_p2p_mesgq_event_handler, which receives the queued event.
void ieee80211_p2p_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg)
{
    (void)vap;
    struct ieee80211_p2p_device* dev = (struct ieee80211_p2p_device*)arg;
    const bool mine = event->requestor == dev->scan_requestor && event->scan_id == dev->scan_id;
    // End events are queued whoever owns the scan, because another's end is the occasion to notice
    // that our own request was lost. Channel events matter only for our own scan.
    const bool foreign = event->type == IEEE80211_SCAN_FOREIGN_CHANNEL && mine;
    if (!ends_request(event->type) && !foreign)
        return;
    if (OS_MESGQ_SEND(&dev->mesgq, P2P_MESG_SCAN_EVENT, sizeof(*event), event) != 0)
        P2P_DPRINTF(dev->vap, "%s: message queue send failed\n", __func__);
    if (foreign)
        wlan_vap_param_set(dev->vap, P2P_VAP_PARAM_TXSEL, 0);
}

// Turns a queued scanner event into CHAN_START or CHAN_END and moves the waiting request into the
// running slot. Messages of another type, or too short to hold a scan event, are ignored before
// the data is read.
void ieee80211_p2p_mesgq_event_handler(void* ctx, uint16_t type, uint16_t length, void* data)
{
    struct ieee80211_p2p_device* dev = (struct ieee80211_p2p_device*)ctx;
    if (type != P2P_MESG_SCAN_EVENT || length < sizeof(struct ieee80211_scan_event))
        return;
    const struct ieee80211_scan_event* ev = (const struct ieee80211_scan_event*)data;
    struct ieee80211_p2p_event out;
    memset(&out, 0, sizeof(out));
    bool deliver = false;

    kdl_os_spin_lock(&dev->lock);
    // Checked again under the lock, since scan_id may have changed while the event sat in the
    // queue.
    const bool mine = ev->requestor == dev->scan_requestor && ev->scan_id == dev->scan_id;
    if (ends_request(ev->type)) {
        // Covers a missed end event. If our scan is 7 and the end of scan 9 arrives, the scanner
        // is asked about 7; when it no longer knows it, request 7 is closed as well.
        const bool lost = !mine && listening_type(dev->cur_type) && scan_gone(dev);
        if (mine || lost) {
            if (listening_type(dev->cur_type)) {
                out.type = IEEE80211_P2P_EVENT_CHAN_END;
                out.req_id = dev->cur_req_id;
                out.freq = dev->cur_freq;
                out.duration = dev->cur_duration;
                out.reason = ev->reason == IEEE80211_REASON_COMPLETED   ? IEEE80211_P2P_CHAN_END_COMPLETED
                             : ev->reason == IEEE80211_REASON_CANCELLED ? IEEE80211_P2P_CHAN_END_CANCELLED
                                                                        : IEEE80211_P2P_CHAN_END_OTHER;
                deliver = true;
            } else if ((int32_t)dev->cur_type < 0) {
                P2P_DPRINTF(dev->vap, "%s: Unknown request type %d\n", __func__, (int32_t)dev->cur_type);
            }
            // Freed before delivery, so a receiver that starts a new request from its callback
            // finds the slot empty.
            dev->cur_type = IEEE80211_P2P_REQ_NONE;
        }
        if (deliver) {
            // The receiver may call back into the start and stop functions, which take this lock;
            // delivering with it held would deadlock.
            os_spin_unlock(&dev->lock);
            ieee80211_p2p_deliver_event(dev, &out);
            kdl_os_spin_lock(&dev->lock);
        }
        // Read anew, because the lock was released during delivery and another request may have
        // started meanwhile. The waiting one is then left for the next end event.
        if (dev->cur_type == IEEE80211_P2P_REQ_NONE) {
            if (dev->pending_type != IEEE80211_P2P_REQ_NONE) {
                // The priority given with a queued request is not stored; the deferred start uses
                // 2.
                if (wlan_scan_start(dev->vap, &dev->scan_params, dev->scan_requestor, 2, &dev->scan_id) == 0) {
                    dev->cur_type = dev->pending_type;
                    dev->cur_req_id = dev->pending_req_id;
                    dev->cur_freq = dev->pending_freq;
                    dev->cur_duration = dev->pending_duration;
                    dev->pending_type = IEEE80211_P2P_REQ_NONE;
                } else {
                    P2P_DPRINTF(dev->vap, "%s scan req failed type=%d id=%d\n", __func__, dev->pending_type,
                                dev->pending_req_id);
                }
            } else {
                // Nothing runs and nothing waits, so the scan handler is not needed until the next
                // request registers it again.
                os_spin_unlock(&dev->lock);
                unregister_scan_handler(dev);
                return;
            }
        }
        os_spin_unlock(&dev->lock);
        return;
    }
    // The scanner has reached the requested channel. An event for a request that has ended
    // meanwhile fails the cur_type test and is dropped.
    if (ev->type == IEEE80211_SCAN_FOREIGN_CHANNEL && mine && listening_type(dev->cur_type)) {
        out.type = IEEE80211_P2P_EVENT_CHAN_START;
        out.req_id = dev->cur_req_id;
        out.freq = dev->cur_freq;
        out.duration = dev->cur_duration;
        // For CHAN_START the reason field carries the channel's flags, or 0 when the event names
        // no real channel.
        out.reason = ieee80211_chan_is_real(ev->chan) ? ev->chan->ic_flags : 0;
        os_spin_unlock(&dev->lock);
        ieee80211_p2p_deliver_event(dev, &out);
        return;
    }
    os_spin_unlock(&dev->lock);
}

/* ---- received frames ---- */

static bool addr_is_zero(const uint8_t* a)
{
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    return memcmp(a, zero, IEEE80211_ADDR_LEN) == 0;
}

// Returns 0 for a retransmission of the last frame seen from this sender, 1 for anything else.
// Each sender has one table entry, and an all-zero address marks a free one. The caller must have
// checked that the 24-byte header is present.
int ieee80211_check_seq_counter(struct ieee80211_p2p_device* dev, const uint8_t* frame)
{
    const uint8_t* sa = frame + 10;
    // Little endian, fragment number in the low four bits: bytes 30 12 give 0x1230, sequence
    // 0x123, fragment 0. Comparing the whole value keeps fragments of one frame apart.
    const uint16_t seq = (uint16_t)(frame[22] | (frame[23] << 8));
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    struct ieee80211_p2p_seq_entry* match = nullptr;
    struct ieee80211_p2p_seq_entry* free_entry = nullptr;
    for (int i = 0; i < P2P_SEQ_TRACKER_ENTRIES; i++) {
        struct ieee80211_p2p_seq_entry* e = &dev->seq_tracker[i];
        // Entries expire during the search, so a silent sender's slot can be reused at once. The
        // unsigned difference stays right when the millisecond counter wraps.
        if (!addr_is_zero(e->addr) && now - e->timestamp_ms > P2P_SEQ_TRACKER_AGE_MS)
            memset(e, 0, sizeof(*e));
        if (addr_is_zero(e->addr)) {
            // The first free slot is only remembered; the search goes on, because the sender may
            // have an entry further along.
            if (!free_entry)
                free_entry = e;
            continue;
        }
        if (ieee80211_addr_eq(e->addr, sa)) {
            match = e;
            break;
        }
    }
    if (!match) {
        // With the table full the frame is let through: a possible duplicate is preferred to a
        // lost frame.
        if (!free_entry) {
            P2P_DPRINTF(dev->vap, "%s: no room in act frm seq tracker\n", __func__);
            return 1;
        }
        match = free_entry;
        ieee80211_addr_copy(match->addr, sa);
        // Any value other than seq would do. It keeps a sender's first frame from counting as a
        // duplicate even when its retry bit is set; for seq 0 the cast wraps to 0xFFFF.
        match->seq_ctrl = (uint16_t)(seq - 1);
    }
    // Both conditions are needed: an equal number without the retry bit counts as new. A duplicate
    // leaves the timestamp as it was, so repeats do not extend the entry's life.
    if ((frame[1] & FC1_RETRY) && seq == match->seq_ctrl)
        return 0;
    match->seq_ctrl = seq;
    match->timestamp_ms = now;
    return 1;
}

// Matches all eight bytes, or the two category bytes alone when the request leaves the other six
// zero. A request of 00 01 followed by six zeros thus matches every type of category 1.
static bool dev_type_match(const uint8_t* have, const uint8_t* req)
{
    if (memcmp(have, req, WPS_DEV_TYPE_LEN) == 0)
        return true;
    static const uint8_t zero[6] = {};
    return have[0] == req[0] && have[1] == req[1] && memcmp(req + 2, zero, 6) == 0;
}

int ieee80211_p2p_match_req_dev_type(struct ieee80211_p2p_device* dev, const uint8_t* req)
{
    // A zero category means no particular type was asked for, which is also what a zeroed parse
    // result holds.
    if (!req[0] && !req[1])
        return 1;
    int ok = 0;
    kdl_os_spin_lock(&dev->lock);
    // A device whose own primary type is not set yet matches every request. Otherwise the primary
    // type is tried first, then the secondary ones until one fits.
    if (!dev->pri_dev_type[0] && !dev->pri_dev_type[1])
        ok = 1;
    else if (dev_type_match(dev->pri_dev_type, req))
        ok = 1;
    for (uint32_t i = 0; !ok && i < dev->num_sec_dev_types; i++)
        ok = dev_type_match(dev->sec_dev_types[i], req);
    os_spin_unlock(&dev->lock);
    return ok;
}

static uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

// Builds the answer by hand in the order the standard fixes: header, timestamp, beacon interval,
// capability, then the elements. Returns the send result, or a nonzero status when no buffer could
// be had.
int ieee80211_p2p_send_proberesp(struct ieee80211_node* ni, const uint8_t* da)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_node* bss = vap->iv_bss;
    struct wbuf* buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, P2P_MGMT_BUF_BYTES);
    if (!buf) {
        P2P_DPRINTF(vap, "%s: Error: unable to alloc wbuf of type WBUF_TX_MGMT.\n", __func__);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!ieee80211_addr_eq(bss->ni_bssid, vap->iv_myaddr)) {
        const uint8_t* b = bss->ni_bssid;
        P2P_DPRINTF(vap, "%s: Warning: p2p device BSSID is not my address, bssid = %02x:%02x:%02x:%02x:%02x:%02x.\n",
                    __func__, b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    uint8_t* const start = buf->data;
    // Headroom before the data pointer does not count as space. A 2600-byte buffer with 64 bytes
    // of headroom leaves 2536, which is then capped at 2500.
    uint32_t used = (uint32_t)(buf->data - buf->buf_start);
    uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    if (room > P2P_MGMT_BUF_BYTES)
        room = P2P_MGMT_BUF_BYTES;
    uint8_t* frm = ieee80211_build_mgmt_header(vap, ni, start, FC0_SUBTYPE_PROBE_RESP, vap->iv_myaddr, da,
                                               bss->ni_bssid);
    // The eight timestamp bytes go out of here as zero.
    memset(frm, 0, 8);
    frm += 8;
    frm = put_le16(frm, bss->ni_intval);
    uint16_t freq = 0;
    uint32_t chan_flags = 0;
    struct ieee80211_chan* cur = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, &freq, &chan_flags) : nullptr;
    // Without a real channel the flags count as 0, which leaves out the short preamble bit, the DS
    // parameter element and the ERP element.
    if (!ieee80211_chan_is_real(cur))
        cur = nullptr;
    const uint32_t cflags = cur ? cur->ic_flags : 0;
    // Capability bits of the standard: privacy 0x0010, short preamble 0x0020, spectrum management
    // 0x0100, short slot 0x0400. Privacy with short slot gives 0x0410, sent as 10 04.
    uint16_t capinfo = 0;
    if (vap->iv_flags & IEEE80211_F_PRIVACY)
        capinfo |= 0x0010;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) && (cflags & IEEE80211_CHAN_2GHZ))
        capinfo |= 0x0020;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT)
        capinfo |= 0x0400;
    if ((ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) &&
        (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_SPECTRUM_MGMT))
        capinfo |= 0x0100;
    frm = put_le16(frm, capinfo);
    const uint32_t ssid_len = bss->ni_esslen <= IEEE80211_SSID_MAXLEN ? bss->ni_esslen : IEEE80211_SSID_MAXLEN;
    // Only a warning: the BSS's own SSID is sent even when it is not the wildcard.
    if (ssid_len != P2P_WILDCARD_SSID_LEN || memcmp(bss->ni_essid, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) != 0)
        P2P_DPRINTF(vap, "%s: Warning: the device's SSID is not the P2P wildcard\n", __func__);
    frm = ieee80211_add_ssid_ie(frm, bss->ni_essid, ssid_len);
    // The 11g set is used whatever the current channel. It feeds both rate elements, as the
    // supported rates element holds at most eight rates and the extended one takes the rest.
    const struct ieee80211_rate_set* rs = &vap->iv_op_rates[IEEE80211_MODE_11G];
    frm = ieee80211_add_supp_rates_ie(frm, rs);
    if (cur && (cflags & IEEE80211_CHAN_FHSS) != IEEE80211_CHAN_FHSS) {
        *frm++ = IEEE80211_ELEMID_DSPARMS;
        *frm++ = 1;
        *frm++ = cur->ic_ieee;
    }
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE)
        frm = ieee80211_add_country_ie(frm, vap);
    // ERP information belongs to 2.4 GHz operation. The first two constants are compared as whole
    // masks because they may combine several bits; for the HT widths one bit is enough.
    if ((cflags & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG || (cflags & IEEE80211_CHAN_G) == IEEE80211_CHAN_G ||
        ((cflags & IEEE80211_CHAN_2GHZ) &&
         (cflags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS))))
        frm = ieee80211_add_erp_ie(frm, ic);
    frm = ieee80211_add_ext_rates_ie(frm, rs);
    // The lock spans measuring and copying, so the length tested is that of the elements copied.
    kdl_os_spin_lock(&vap->iv_lock);
    const struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_PROBERESP];
    const uint32_t app_len = app->length + ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_PROBERESP);
    // The elements come from the operating system: only what fits goes in.
    if ((uint32_t)(frm - start) + app_len <= room) {
        if (app->length) {
            memcpy(frm, app->ie, app->length);
            frm += app->length;
        }
        frm = ieee80211_add_app_ies(vap, IEEE80211_FRAME_TYPE_PROBERESP, frm);
    } else {
        P2P_DPRINTF(vap, "%s: application elements of %u bytes do not fit\n", __func__, app_len);
    }
    os_spin_unlock(&vap->iv_lock);
    buf->pktlen = (uint16_t)(frm - start);
    return ieee80211_send_mgmt(vap, ni, buf, 1);
}

static bool is_group_addr(const uint8_t* a)
{
    return (a[0] & 0x01) != 0;
}

// Decides what the device vap does with a management frame. Discarded frames and probe requests
// return 1; probe responses and action frames return 0, repeated action frames included. It also
// returns 0, before reading the frame, when no device is attached or the vap is not started,
// except that action frames pass the second test.
int ieee80211_p2p_input_filter_mgmt(struct ieee80211_node* ni, struct wbuf* frame, uint32_t subtype,
                                    void* rx_status)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_p2p_device* dev = (struct ieee80211_p2p_device*)ieee80211_get_filter_context(vap);
    struct ieee80211_rx_status* rs = (struct ieee80211_rx_status*)rx_status;
    if (!dev)
        return 0;
    if (!ieee80211_vap_started(vap) && subtype != FC0_SUBTYPE_ACTION)
        return 0;
    const uint8_t* f = wbuf_get_data_ptr(frame);
    const uint32_t len = wbuf_get_pktlen(frame);
    // The address and sequence fields read below lie inside these 24 bytes.
    if (len < WLAN_HDR_LEN)
        return 1;
    const uint16_t seq = (uint16_t)(f[22] | (f[23] << 8));
    uint16_t freq = 0;
    uint32_t chan_flags = 0;
    struct ieee80211_chan* cur = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, &freq, &chan_flags) : nullptr;
    if (!ieee80211_chan_is_real(cur)) {
        P2P_DPRINTF(vap,
                    "%s DA[%s]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], Not for me - DISCARDING- we can't "
                    "get channel information!!\n",
                    __func__, ieee80211_mac_str(f + 4).s, 0u, subtype, seq);
        return 1;
    }
    // The channel record replaces whatever the callback wrote, so the event and the listen test
    // use the same frequency.
    freq = cur->ic_freq;
    chan_flags = cur->ic_flags;
    if (!ieee80211_addr_eq(f + 4, vap->iv_myaddr) && !is_group_addr(f + 4)) {
        P2P_DPRINTF(vap, "%s DA[%s]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], Not for me - DISCARDING !!\n",
                    __func__, ieee80211_mac_str(f + 4).s, freq, subtype, seq);
        return 1;
    }
    const uint8_t* ies = nullptr;
    uint32_t ie_len = 0;
    // Action frames have no element list at a fixed place, so their event carries a null ie and
    // length 0. For the others, elements starting at offset 36 of a 100-byte frame give 64.
    if (subtype != FC0_SUBTYPE_ACTION) {
        ies = ieee80211_get_mgmt_body(f, len, (uint8_t)subtype);
        if (!ies) {
            P2P_DPRINTF(vap, "%s SA[%s]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], No IE - DISCARDING !!\n",
                        __func__, ieee80211_mac_str(f + 10).s, freq, subtype, seq);
            return 1;
        }
        ie_len = (uint32_t)(f + len - ies);
    }
    if (subtype == FC0_SUBTYPE_PROBE_RESP || subtype == FC0_SUBTYPE_BEACON)
        ieee80211_scan_entry_update_from_frame(ni, frame, f, subtype, rs);

    struct ieee80211_p2p_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
    ev.rx_frame.subtype = (uint16_t)subtype;
    ev.rx_frame.frame_len = len;
    // The frame, element and source address pointers refer to the received buffer, so they are
    // good only as long as it is.
    ev.rx_frame.frame = f;
    ev.rx_frame.ie_len = ie_len;
    ev.rx_frame.ie = ies;
    ev.rx_frame.src_addr = f + 10;
    ev.rx_frame.rssi = rs ? rs->rs_rssi : 0;
    ev.rx_frame.chan_freq = freq;
    ev.rx_frame.chan_flags = chan_flags;
    ev.rx_frame.wbuf = frame;

    switch (subtype) {
    case FC0_SUBTYPE_PROBE_REQ: {
        kdl_os_spin_lock(&dev->lock);
        // Listening needs the current frequency to equal that of the latest started request, plus
        // either a running listen request or a discoverable bit on the radio. cur_freq keeps its
        // value after a request ends, so the second case still has something to compare.
        const bool listening = freq == dev->cur_freq && (dev->cur_type == IEEE80211_P2P_REQ_LISTEN ||
                                                         (ic->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK));
        ev.req_id = dev->cur_req_id;
        os_spin_unlock(&dev->lock);
        if (!listening)
            return 1;
        struct ieee80211_p2p_parsed_msg msg;
        memset(&msg, 0, sizeof(msg));
        if (ieee80211_p2p_parse_ies(ic, vap, ies, ie_len, &msg) != 0)
            return 1;
        // A probe request without P2P attributes comes from an ordinary station and is neither
        // reported nor answered.
        if (!msg.p2p_attributes) {
            p2p_free_parsed_ies(&msg);
            return 1;
        }
        bool answer = true;
        struct ieee80211_rate_set rates;
        rates.rs_nrates = msg.rates[0];
        memcpy(rates.rs_rates, msg.rates + 1, msg.rates[0]);
        // An empty rate list is sorted out first, so the 11b test further down has rates to judge.
        if (msg.rates[0] == 0) {
            P2P_DPRINTF(vap, "%s: Not able to get rates from probe request to filter 11b devices\n", __func__);
            answer = false;
        } else if (!(msg.flags & P2P_PARSED_WILDCARD_SSID)) {
            P2P_DPRINTF(vap, "%s: Probe Req does not have P2P Wildcard SSID\n", __func__);
            answer = false;
        } else if (ieee80211_rateset_is_11b_only(&rates)) {
            P2P_DPRINTF(vap, "%s: no reply to PROBE_RESP since 11b rates only\n", __func__);
            answer = false;
        } else if (!ieee80211_p2p_match_req_dev_type(dev, msg.wps_req_dev_type)) {
            const uint8_t* t = msg.wps_req_dev_type;
            P2P_DPRINTF(vap,
                        "%s reject PROBE_REQ since req dev type mismatched. cat=%x %x, subcat=%x %x, oui=%x %x %x "
                        "%x\n",
                        __func__, t[0], t[1], t[6], t[7], t[2], t[3], t[4], t[5]);
            answer = false;
        } else if (msg.device_id && memcmp(msg.device_id, vap->iv_myaddr, IEEE80211_ADDR_LEN) != 0) {
            /* A search for one device: only that device answers. */
            P2P_DPRINTF(vap, "%s: Device ID doesn't match\n", __func__);
            answer = false;
        }
        // Reported even when no answer is due: the tests above govern only the probe response. The
        // parsed message is released after both steps.
        ieee80211_p2p_deliver_event(dev, &ev);
        if (answer) {
            P2P_DPRINTF(vap, "%s Reply to PROBE_REQ with Probe Response.\n", __func__);
            if (ieee80211_p2p_send_proberesp(ni, f + 10) != 0)
                kel_assert_noop("%s: probe response not sent\n", __func__);
        }
        p2p_free_parsed_ies(&msg);
        return 1;
    }
    case FC0_SUBTYPE_PROBE_RESP:
        kdl_os_spin_lock(&dev->lock);
        ev.req_id = dev->cur_req_id;
        os_spin_unlock(&dev->lock);
        ieee80211_p2p_deliver_event(dev, &ev);
        return 0;
    case FC0_SUBTYPE_ACTION: {
        // Retransmissions stop here, before the dialog token tracker sees them.
        if (!ieee80211_check_seq_counter(dev, f))
            return 0;
        uint8_t p2p_subtype = 0, token = 0;
        // The token test applies only to frames recognised as P2P action frames. Other action
        // frames skip it and are reported.
        if (ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, f, len, &p2p_subtype, &token) &&
            !ieee80211_check_p2p_dialog_token(vap, &dev->dialog_tracker, f, p2p_subtype, token))
            return 0;
        kdl_os_spin_lock(&dev->lock);
        ev.req_id = dev->cur_req_id;
        os_spin_unlock(&dev->lock);
        ieee80211_p2p_deliver_event(dev, &ev);
        return 0;
    }
    default:
        // Beacons end here too: they have updated the scan table above but raise no event.
        return 1;
    }
}
