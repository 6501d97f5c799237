/*
 * Provides a device callback table whose functions log their calls in one shared recorder and
 * answer from values or hooks a test has placed there. Calls arrive through kTable and pass
 * through note, which adds the function's name to the call list unless the recorder is quiet.
 * Hooks and answers have to be set after reset_callbacks, which clears them with the records. The
 * file also makes the QoS null frames handed out on request, with their own mapping methods.
 */
#include "tests/fakes/fake_dev_callbacks.h"

#include <cstring>

#include "lmac/kel_txrx.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "platform/tsan.h"

namespace kel_fake {

// A frame buffer in one allocation: the wbuf, the bytes it points into and their bus address. The
// wbuf's owner field leads back to this record, and bus is 0 while the bytes are not mapped.
struct QosNullBuffer {
    wbuf buf{};
    uint8_t bytes[64] = {};
    uint32_t bus = 0;
};

namespace {

CallbackRecorder& rec() { return callbacks(); }

// The recorder is the tests' bookkeeping, not the driver's: completions may
// come from several deferred routines at once (a frame refused in its
// sender's context while the interrupt's routine completes others), and the
// single simulated machine never runs two of them inside one record.
void note(void* upper, const char* name)
{
    KEL_TSAN_QUIET();
    // This is updated in quiet mode too. Several callbacks pass a node here, so after them the
    // field holds that node and not the upper layer's pointer.
    rec().upper_seen = upper;
    if (!rec().quiet)
        rec().calls.push_back(name);
}

uint32_t get_netif_flags(void* upper)
{
    note(upper, "get_netif_flags");
    return rec().netif_flags;
}

uint32_t get_mcast_filter(void* upper, uint32_t filter[2])
{
    note(upper, "get_mcast_filter");
    filter[0] = rec().mcast_filter[0];
    filter[1] = rec().mcast_filter[1];
    return 0;
}

int32_t get_beacon_config(void* upper, uint8_t, kel_beacon_conf* conf)
{
    note(upper, "get_beacon_config");
    // Without a full configuration only the interval is written, and the other fields keep what
    // the caller had in them.
    if (rec().beacon_conf_set)
        *conf = rec().beacon_conf;
    else
        conf->bc_intval = rec().beacon_interval;
    return 0;
}

wbuf* get_beacon(void* upper, uint8_t if_id, void*, kel_tx_control*)
{
    note(upper, "get_beacon");
    return rec().on_get_beacon ? rec().on_get_beacon(if_id) : nullptr;
}

int32_t update_beacon(void* upper, uint8_t, void** boff, wbuf*, uint32_t mcast)
{
    note(upper, "update_beacon");
    *boff = rec().beacon_offsets;
    rec().update_beacon_mcast.push_back(mcast);
    return rec().update_beacon_answer;
}

void notify_beacon_miss(void* upper) { note(upper, "notify_beacon_miss"); }
void notify_beacon_rssi(void* upper) { note(upper, "notify_beacon_rssi"); }

wbuf* cfend_alloc_frame(void* upper)
{
    note(upper, "cfend_alloc_frame");
    return rec().on_cfend_alloc_frame ? rec().on_cfend_alloc_frame() : nullptr;
}

int32_t gen_timer_tsf_adjust(void* upper, uint32_t*, uint32_t*)
{
    note(upper, "gen_timer_tsf_adjust");
    return rec().tsf_adjust_answer;
}

void notify_pwrsave_intr_a(void* upper) { note(upper, "notify_pwrsave_intr_a"); }
void notify_pwrsave_intr_b(void* upper) { note(upper, "notify_pwrsave_intr_b"); }

void tx_done_notify(void* upper, uint16_t pending, uint32_t)
{
    note(upper, "tx_done_notify");
    KEL_TSAN_QUIET();
    if (!rec().quiet)
        rec().tx_done_notifies.push_back(pending);
}

void tx_complete(void* upper, wbuf* buf, const kel_tx_complete_status* status)
{
    note(upper, "tx_complete");
    {
        KEL_TSAN_QUIET();
        // The total goes up in quiet mode as well, so a long run can check its count without the
        // lists growing.
        rec().tx_completed++;
        if (!rec().quiet)
            rec().tx_completions.push_back({buf, *status});
    }
    // The hook comes after the record because it may release the buffer. The status was copied,
    // but the buffer is kept as a pointer only.
    if (rec().on_tx_complete)
        rec().on_tx_complete(buf);
}

void tx_stats_report(void* node, const uint32_t* stats)
{
    note(node, "tx_stats_report");
    // The words are copied, so stats must point at KEL_TX_STATS_WORDS readable words and may be
    // reused after the call.
    if (!rec().quiet)
        rec().tx_stats.emplace_back(stats, stats + KEL_TX_STATS_WORDS);
}

int32_t rx_indicate(void* upper, wbuf* buf, kel_rx_ind* ind, uint16_t keyix)
{
    note(upper, "rx_indicate");
    rec().rx_indicated++;
    if (!rec().quiet) {
        RxIndication r{buf, *ind, keyix, {}};
        // The bytes are copied now, since the hook below may release the buffer. A buffer without
        // data leaves the recorded frame empty.
        if (buf->data)
            r.frame.assign(buf->data, buf->data + buf->pktlen);
        rec().rx_indications.push_back(r);
    }
    if (rec().on_rx_indicate)
        rec().on_rx_indicate(buf);
    return rec().rx_indicate_result;
}

void rx_frame_hook(void* upper, const uint8_t*, uint16_t keyix, uint32_t selector)
{
    note(upper, "rx_frame_hook");
    if (!rec().quiet)
        rec().frame_hooks.push_back({"rx_frame_hook", keyix, selector});
}

void rx_indicate_edma(void* upper, const uint8_t*, uint16_t keyix, uint8_t extra, uint32_t)
{
    note(upper, "rx_indicate_edma");
    // The extra byte takes the field where rx_frame_hook puts its selector; the name in the record
    // tells which one it is.
    if (!rec().quiet)
        rec().frame_hooks.push_back({"rx_indicate_edma", keyix, extra});
}

void rx_wds_notify(void* upper, const uint8_t*, uint8_t*) { note(upper, "rx_wds_notify"); }

void setup_channel_list(void* upper, uint32_t kind, const kel_channel* chans, uint32_t nchans, const uint8_t* classes,
                        uint32_t nclasses, uint32_t flag)
{
    note(upper, "setup_channel_list");
    rec().channel_list_args = {kind, flag};
    // Assigning replaces the earlier list, so the recorder holds the channels and classes of the
    // latest call only.
    rec().channels.assign(chans, chans + nchans);
    rec().reg_classes.assign(classes, classes + nclasses);
}

void update_txpow(void* upper, uint32_t cur, uint32_t max)
{
    note(upper, "update_txpow");
    rec().txpow_updates.emplace_back(cur, max);
}

uint32_t get_ht_macmode(void* upper, const kel_channel* chan)
{
    note(upper, "get_ht_macmode");
    rec().macmode_channels.push_back(chan);
    return rec().ht_macmode;
}

void rate_setup(void* upper, uint32_t mode, uint32_t kind, const kel_hal_rate_table* rt)
{
    note(upper, "rate_setup");
    rec().rate_setups.push_back({mode, kind, rt});
}

void rate_notify(void* upper, void* node, uint32_t)
{
    note(upper, "rate_notify");
    rec().rate_notified_nodes.push_back(node);
}

void rate_node_update(void* node, uint8_t value)
{
    note(node, "rate_node_update");
    rec().rate_node_updates.emplace_back(node, value);
}

uint32_t btcoex_pause_control(void* upper, uint32_t code)
{
    note(upper, "btcoex_pause_control");
    rec().pause_controls.push_back({code, plat::now_us()});
    return 0;
}

void btcoex_sco_notify(void* upper, uint32_t tsf)
{
    note(upper, "btcoex_sco_notify");
    rec().sco_notifies.push_back(tsf);
}

void rate_vap_update(void* upper, void* vap, uint32_t)
{
    note(upper, "rate_vap_update");
    rec().rate_vap_updates.push_back(vap);
}

uint16_t rate_get_value(void* node)
{
    note(node, "rate_get_value");
    return rec().rate_limit_mbps;
}

void amsdu_flush(void* upper) { note(upper, "amsdu_flush"); }

void os_notify(void* upper, void*, uint32_t) { note(upper, "os_notify"); }

NTSTATUS send_bar(void* node, uint8_t tid, uint16_t seq)
{
    note(node, "send_bar");
    rec().bars.push_back({node, tid, seq});
    // Results are scripted by position. The call has already been added, so the first one has size
    // 1 and takes entry 0; with two results set, the third call and later ones return 0.
    if (rec().bars.size() <= rec().send_bar_results.size())
        return rec().send_bar_results[rec().bars.size() - 1];
    return 0;
}

int32_t rx_deliver(void* node, wbuf* buf, kel_rx_ind* ind)
{
    note(node, "rx_deliver");
    rec().rx_delivered++;
    uint16_t seq = 0;
    // Bytes 22 and 23 hold the 802.11 sequence control field, low byte first, with the fragment
    // number in its low four bits. Bytes 0x30 and 0x12 give 0x1230, and the shift leaves sequence
    // number 0x123. A frame shorter than the 24-byte header is recorded as 0, which a real
    // sequence number can also be.
    if (buf->data && buf->pktlen >= 24)
        seq = (uint16_t)((buf->data[22] | (buf->data[23] << 8)) >> 4);
    if (!rec().quiet)
        rec().deliveries.push_back({node, buf, *ind, seq});
    if (rec().on_rx_deliver)
        rec().on_rx_deliver(buf);
    return rec().rx_deliver_result;
}

uint32_t frame_no_aggr(void* upper, wbuf*)
{
    note(upper, "frame_no_aggr");
    return rec().frame_no_aggr;
}

void uapsd_frame_out(void* node, wbuf* buf, uint32_t txok)
{
    note(node, "uapsd_frame_out");
    rec().uapsd_outs.push_back({node, buf, txok});
}

uint32_t qosnull_map(void*, wbuf* buf, uint32_t, void*)
{
    // The cast holds only for buffers made by uapsd_alloc_qosnull, whose owner is a QosNullBuffer.
    // All 64 bytes are mapped, whatever the packet length.
    auto* q = static_cast<QosNullBuffer*>(buf->owner);
    q->bus = plat::dma_map(q->bytes, sizeof q->bytes, "qos-null");
    return q->bus;
}

void qosnull_unmap(void*, wbuf* buf, uint32_t, uint32_t)
{
    auto* q = static_cast<QosNullBuffer*>(buf->owner);
    // Bus address 0 means not mapped, so an unmap without a map, or a second one, does nothing.
    if (q->bus)
        plat::dma_unmap(q->bus);
    q->bus = 0;
}

// Only the two single-buffer mapping methods are filled in, so a QoS null frame can be mapped and
// unmapped but not resized, copied or freed through its methods.
const wbuf_methods kQosNullMethods = {
    .set_pktlen = nullptr,
    .free = nullptr,
    .release = nullptr,
    .map_tx = nullptr,
    .unmap_tx = nullptr,
    .map_single = qosnull_map,
    .unmap_single = qosnull_unmap,
    .push = nullptr,
    .pull = nullptr,
    .extend_tail = nullptr,
    .trim_tail = nullptr,
    .append = nullptr,
    .copy_out = nullptr,
    .reserved13 = nullptr,
    .post_tx = nullptr,
};

wbuf* uapsd_alloc_qosnull(void* upper)
{
    note(upper, "uapsd_alloc_qosnull");
    CallbackRecorder& r = rec();
    // A negative limit means none. Otherwise it is compared with the frames already in the list,
    // completed ones included: with 2 the third request gets null, with 0 the first does.
    if (r.qosnull_alloc_fail_after >= 0 && (int)r.qosnulls.size() >= r.qosnull_alloc_fail_after)
        return nullptr;
    auto q = std::make_shared<QosNullBuffer>();
    q->buf.methods = &kQosNullMethods;
    q->buf.owner = q.get();
    q->buf.buf_start = q->bytes;
    q->buf.data = q->bytes;
    q->buf.pktlen = 30;
    q->buf.buf_size = sizeof q->bytes;
    q->bytes[0] = 0xC8;  // QoS null
    // This is the second frame control byte with only the From DS bit set, as on a frame from an
    // access point to its station.
    q->bytes[1] = 0x02;
    // The list's shared pointer keeps the frame alive, as the caller gets a plain pointer and
    // owner is one too. Emptying the list or resetting the recorder drops that hold, so the device
    // must be done with the frame by then.
    r.qosnulls.push_back(q);
    return &q->buf;
}

wbuf* uapsd_get_qosnull(void* node, wbuf* buf, uint32_t)
{
    note(node, "uapsd_get_qosnull");
    rec().qosnull_gets.push_back(buf);
    return buf;
}

void uapsd_qosnull_complete(void* node, wbuf* buf)
{
    note(node, "uapsd_qosnull_complete");
    rec().qosnull_completes.push_back(buf);
}

void stbc_change(void* upper, uint32_t value, uint8_t tx)
{
    note(upper, "stbc_change");
    rec().stbc_changes.emplace_back(value, tx);
}

void ldpc_change(void* upper, uint32_t value)
{
    note(upper, "ldpc_change");
    rec().ldpc_changes.push_back(value);
}

uint32_t keep_chip_awake(void* upper)
{
    note(upper, "keep_chip_awake");
    return rec().keep_chip_awake;
}

// Calls are logged under the function's name, which differs from the slot's in one case:
// pwrsave_rx_update is served by rx_indicate_edma and has to be counted under that name.
const kel_dev_callbacks kTable = {
    .get_netif_flags = get_netif_flags,
    .get_mcast_filter = get_mcast_filter,
    .setup_channel_list = setup_channel_list,
    .update_txpow = update_txpow,
    .get_beacon_config = get_beacon_config,
    .get_beacon = get_beacon,
    .update_beacon = update_beacon,
    .notify_beacon_miss = notify_beacon_miss,
    .notify_beacon_rssi = notify_beacon_rssi,
    .notify_pwrsave_intr_a = notify_pwrsave_intr_a,
    .notify_pwrsave_intr_b = notify_pwrsave_intr_b,
    .send_bar = send_bar,
    .tx_done_notify = tx_done_notify,
    .tx_complete = tx_complete,
    .tx_stats_report = tx_stats_report,
    .rx_indicate = rx_indicate,
    .rx_deliver = rx_deliver,
    .get_ht_macmode = get_ht_macmode,
    .rate_setup = rate_setup,
    .rate_node_update = rate_node_update,
    .rate_vap_update = rate_vap_update,
    .rate_notify = rate_notify,
    .amsdu_flush = amsdu_flush,
    .frame_no_aggr = frame_no_aggr,
    .os_notify = os_notify,
    .rx_frame_hook = rx_frame_hook,
    .uapsd_frame_out = uapsd_frame_out,
    .uapsd_alloc_qosnull = uapsd_alloc_qosnull,
    .uapsd_get_qosnull = uapsd_get_qosnull,
    .uapsd_qosnull_complete = uapsd_qosnull_complete,
    .pwrsave_rx_update = rx_indicate_edma,
    .rate_get_value = rate_get_value,
    .btcoex_pause_control = btcoex_pause_control,
    .btcoex_sco_notify = btcoex_sco_notify,
    .cfend_alloc_frame = cfend_alloc_frame,
    .rx_wds_notify = rx_wds_notify,
    .stbc_change = stbc_change,
    .ldpc_change = ldpc_change,
    .keep_chip_awake = keep_chip_awake,
    .gen_timer_tsf_adjust = gen_timer_tsf_adjust,
};

}  // namespace

size_t CallbackRecorder::count(const std::string& name) const
{
    size_t n = 0;
    // Calls made while the recorder was quiet are not in the list and so are not counted.
    for (const std::string& c : calls)
        n += c == name;
    return n;
}

CallbackRecorder& callbacks()
{
    // The recorder is allocated once and never deleted, so a callback that arrives during static
    // destruction at exit still finds it.
    static CallbackRecorder* r = new CallbackRecorder();
    return *r;
}

// The assignment keeps the object in place, so references from callbacks() stay valid while its
// contents, the held QoS null frames among them, are replaced.
void reset_callbacks() { callbacks() = CallbackRecorder(); }

const kel_dev_callbacks* recording_callbacks() { return &kTable; }

}  // namespace kel_fake
