// The fake hardware layer's data path: transmit queues and descriptors,
// the legacy transmit chains the "chip" follows through their link words,
// the enhanced-DMA FIFOs and status ring, the receive ring and receive
// FIFOs, and the interrupt causes. Descriptors and buffers are reached
// through the platform's DMA map, as a chip would.
#include <cstring>

#include "hal/kel_hal.h"
#include "platform/dma_map.h"
#include "tests/fakes/fake_lmac_hal.h"

namespace kel_fake {

namespace {

constexpr uint32_t kInProgress = 15;
constexpr uint32_t kBadEntry = 3;
constexpr uint32_t kBadTag = 12;
constexpr uint32_t kRxDescLen = 152;

void rec(kel_hal* kh, const char* slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
    hal_record(kh, slot, a, b, c);
}

uint32_t* words(void* ds) { return (uint32_t*)ds; }

uint32_t* desc_at(uint32_t bus, uint32_t len) { return (uint32_t*)plat::dma_host_pointer(bus, len); }

// The default numbering: data queues from 0 up, the special ones counted
// down from the highest.
uint32_t default_qnum(const HalChip& c, HalState& s, uint32_t type)
{
    switch (type) {
    case HAL_TX_QUEUE_DATA:
        for (uint32_t q = 0; q < c.data_txq_limit && q < 10; q++)
            if (!s.txq_type[q])
                return q;
        return 0xFFFFFFFF;
    case HAL_TX_QUEUE_BEACON:
        return 9;
    case HAL_TX_QUEUE_CAB:
        return 8;
    case HAL_TX_QUEUE_UAPSD:
        return 7;
    case HAL_TX_QUEUE_PAPRD:
        return 6;
    case 6:  // CF-End
        return 5;
    default:
        return 0xFFFFFFFF;
    }
}

/* ---- transmit queues ------------------------------------------------------------------ */

uint32_t setup_tx_queue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* qi)
{
    HalState& s = hal_state(kh);
    auto it = hal_chip(kh).txq_answer.find(type);
    uint32_t q = it != hal_chip(kh).txq_answer.end() ? it->second : default_qnum(hal_chip(kh), s, type);
    rec(kh, "setup_tx_queue", type, qi ? qi->flags : 0, q);
    if (q < 10)
        s.txq_type[q] = type;
    return q;
}

bool release_tx_queue(kel_hal* kh, uint32_t q)
{
    rec(kh, "release_tx_queue", q);
    if (q < 10)
        hal_state(kh).txq_type[q] = 0;
    return true;
}

bool get_tx_queue_props(kel_hal* kh, uint32_t q, kel_hal_txq_info* qi)
{
    rec(kh, "get_tx_queue_props", q);
    std::memset(qi, 0, sizeof *qi);
    qi->short_retry = hal_chip(kh).txq_short_retry;
    return true;
}

bool set_tx_queue_props(kel_hal* kh, uint32_t q, const kel_hal_txq_info* qi)
{
    rec(kh, "set_tx_queue_props", q, qi->ready_time, qi->burst_time);
    hal_state(kh).last_txq_props = *qi;
    return hal_chip(kh).txq_props_ok;
}

bool reset_tx_queue(kel_hal* kh, uint32_t q)
{
    rec(kh, "reset_tx_queue", q);
    return true;
}

bool set_tx_dp(kel_hal* kh, uint32_t q, uint32_t txdp)
{
    rec(kh, "set_tx_dp", q, txdp);
    HalState& s = hal_state(kh);
    if (q >= 10)
        return false;
    if (hal_edma(kh)) {
        if (s.tx_fifo[q].size() >= 8)
            s.fifo_overflow = true;
        s.tx_fifo[q].push_back(txdp);
    } else {
        s.tx_next[q] = txdp;
    }
    return true;
}

bool start_tx_dma(kel_hal* kh, uint32_t q)
{
    rec(kh, "start_tx_dma", q);
    return true;
}

bool stop_tx_dma(kel_hal* kh, uint32_t q, uint32_t timeout_us)
{
    rec(kh, "stop_tx_dma", q, timeout_us);
    auto it = hal_chip(kh).tx_pending.find(q);
    return it == hal_chip(kh).tx_pending.end() || it->second == 0;
}

bool abort_tx_dma(kel_hal* kh)
{
    rec(kh, "abort_tx_dma");
    return true;
}

uint32_t num_tx_pending(kel_hal* kh, uint32_t q)
{
    auto it = hal_chip(kh).tx_pending.find(q);
    return it == hal_chip(kh).tx_pending.end() ? 0 : it->second;
}

uint32_t get_tx_dp(kel_hal* kh, uint32_t q) { return q < 10 ? hal_state(kh).tx_next[q] : 0; }
uint16_t get_tx_trig_level(kel_hal* kh) { return hal_chip(kh).tx_trig_level; }
void set_high_phy_flc_pwr_thresh(kel_hal* kh) { rec(kh, "set_high_phy_flc_pwr_thresh"); }

bool fill_tx_desc(kel_hal* kh, void* ds, const uint32_t* addr, const uint32_t* len, uint32_t, uint32_t q, uint32_t,
                  bool first, bool last, const void* ds0)
{
    rec(kh, "fill_tx_desc", (uint64_t)(uintptr_t)ds, (first ? 1 : 0) | (last ? 2 : 0), (uint64_t)(uintptr_t)ds0);
    uint32_t* w = words(ds);
    for (int i = 0; i < 4; i++) {
        w[kTxdBufAddr + i] = addr[i];
        w[kTxdBufLen + i] = len[i];
    }
    w[kTxdCtl] = (first ? 1u : 0u) | (last ? 2u : 0u) | (q << 8);
    w[kTxdDone] = 0;
    return true;
}

void set_desc_link(kel_hal* kh, void* ds, uint32_t link)
{
    rec(kh, "set_desc_link", (uint64_t)(uintptr_t)ds, link);
    words(ds)[kTxdLink] = link;
}

void get_desc_link_ptr(kel_hal*, void* ds, uint32_t** link) { *link = &words(ds)[kTxdLink]; }

void set_11n_tx_desc(kel_hal* kh, void* ds, uint32_t len, uint32_t type, uint32_t power, uint32_t keyix,
                     uint32_t keytype, uint32_t flags)
{
    rec(kh, "set_11n_tx_desc", len, flags, ((uint64_t)power << 16) | type);
    (void)keyix;
    (void)keytype;
    words(ds)[kTxdFrameLen] = len;
    words(ds)[kTxdFlags] = flags;
}

void set_11n_rate_scenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                           uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series, uint32_t nseries,
                           uint32_t flags, uint32_t)
{
    HalState& s = hal_state(kh);
    rec(kh, "set_11n_rate_scenario", rts_cts_rate, rts_cts_duration, flags);
    if (s.quiet)
        return;
    RateScenario r;
    r.ds = ds;
    r.last_ds = last_ds;
    r.dur_update = dur_update;
    r.rts_cts_rate = rts_cts_rate;
    r.rts_cts_duration = rts_cts_duration;
    for (uint32_t i = 0; i < nseries && i < 4; i++)
        r.series[i] = series[i];
    r.flags = flags;
    s.scenarios.push_back(r);
}

void set_11n_burst_duration(kel_hal* kh, void*, uint32_t us) { rec(kh, "set_11n_burst_duration", us); }

// Aggregate descriptor slots: recorded with the descriptor and the value.
void set_11n_aggr_first(kel_hal* kh, void* ds, uint32_t len) { rec(kh, "set_11n_aggr_first", (uintptr_t)ds, len); }
void set_11n_aggr_middle(kel_hal* kh, void* ds, uint32_t delims)
{
    rec(kh, "set_11n_aggr_middle", (uintptr_t)ds, delims);
}
void set_11n_aggr_last(kel_hal* kh, void* ds) { rec(kh, "set_11n_aggr_last", (uintptr_t)ds); }
void clr_11n_aggr(kel_hal* kh, void* ds) { rec(kh, "clr_11n_aggr", (uintptr_t)ds); }
void set_11n_virtual_more_frag(kel_hal* kh, void* ds, bool on)
{
    rec(kh, "set_11n_virtual_more_frag", (uintptr_t)ds, on ? 1 : 0);
}
void clear_tx_desc_status(kel_hal* kh, void* ds)
{
    rec(kh, "clear_tx_desc_status", (uintptr_t)ds);
    words(ds)[kTxdDone] = 0;
}
void tx_req_intr_desc(kel_hal* kh, void* ds) { rec(kh, "tx_req_intr_desc", (uintptr_t)ds); }
void set_clear_dest_mask(kel_hal* kh, void* ds) { rec(kh, "set_clear_dest_mask", (uintptr_t)ds); }

uint32_t proc_tx_desc(kel_hal* kh, void* ds_or_status)
{
    HalState& s = hal_state(kh);
    if (hal_edma(kh)) {
        if (s.tx_ring.empty())
            return kInProgress;
        RingEntry e = s.tx_ring.front();
        s.tx_ring.pop_front();
        if (e.result == kBadEntry)
            return kBadEntry;
        *(kel_tx_status*)ds_or_status = e.ts;
        return 0;
    }
    return words(ds_or_status)[kTxdDone] ? 0 : kInProgress;
}

void get_raw_tx_status(kel_hal* kh, uint32_t*) { rec(kh, "get_raw_tx_status"); }

void get_tx_rate_code(kel_hal* kh, void*, kel_tx_status*) { rec(kh, "get_tx_rate_code"); }

void get_tx_intr_queue(kel_hal* kh, uint32_t* txqs) { *txqs &= hal_chip(kh).tx_intr_queues; }

uint32_t calc_tx_airtime(kel_hal* kh, void*, const kel_tx_status*) { return hal_chip(kh).airtime; }

void setup_tx_status_ring(kel_hal* kh, void* va, uint32_t pa, uint16_t count)
{
    rec(kh, "setup_tx_status_ring", pa, count);
    HalState& s = hal_state(kh);
    s.txs_ring_va = va;
    s.txs_ring_pa = pa;
    s.txs_ring_count = count;
}

/* ---- receive ------------------------------------------------------------------------------ */

void set_rx_dp(kel_hal* kh, uint32_t rxdp, uint32_t q)
{
    rec(kh, "set_rx_dp", rxdp, q);
    HalState& s = hal_state(kh);
    if (hal_edma(kh)) {
        if (q < 2)
            s.rx_fifo[q].push_back(rxdp);
    } else {
        s.rx_next = rxdp;
    }
}

void enable_receive(kel_hal* kh)
{
    rec(kh, "enable_receive");
    hal_state(kh).rx_enabled = true;
}

void start_pcu_receive(kel_hal* kh, bool scanning) { rec(kh, "start_pcu_receive", scanning); }
void stop_pcu_receive(kel_hal* kh) { rec(kh, "stop_pcu_receive"); }

uint32_t get_rx_filter(kel_hal* kh) { return hal_state(kh).rx_filter ? hal_state(kh).rx_filter : hal_chip(kh).rx_filter; }

void set_rx_filter(kel_hal* kh, uint32_t bits)
{
    rec(kh, "set_rx_filter", bits);
    hal_state(kh).rx_filter = bits;
}

void set_multicast_filter(kel_hal* kh, uint32_t lo, uint32_t hi)
{
    rec(kh, "set_multicast_filter", lo, hi);
    hal_state(kh).mcast_filter[0] = lo;
    hal_state(kh).mcast_filter[1] = hi;
}

void set_pcu_config(kel_hal* kh) { rec(kh, "set_pcu_config"); }

bool setup_rx_desc(kel_hal* kh, void* ds, uint32_t size, uint32_t)
{
    rec(kh, "setup_rx_desc", size);
    words(ds)[kRxdDone] = 0;
    return true;
}

uint32_t proc_rx_desc(kel_hal* kh, void* ds, uint32_t, void*, uint64_t, kel_rx_status* rs)
{
    HalState& s = hal_state(kh);
    const bool lagging = s.rx_done_lag > 0;
    if (lagging)
        s.rx_done_lag--;
    if (lagging || !words(ds)[kRxdDone]) {
        rs->rs_status = KEL_RXERR_INCOMPLETE;
        return kInProgress;
    }
    std::memcpy(rs, (uint8_t*)ds + kRxdStatusOffset, sizeof *rs);
    return 0;
}

uint32_t proc_rx_desc_fast(kel_hal*, void*, uint32_t, void*, kel_rx_status* rs, void* buf)
{
    const uint16_t* head = (const uint16_t*)buf;
    if (head[0] == 0 && head[1] == 0)
        return kInProgress;
    if (head[0] != kFakeRxTag)
        return kBadTag;
    std::memcpy(rs, (const uint8_t*)buf + 4, sizeof *rs);
    return 0;
}

uint32_t set_proxy_sta(kel_hal* kh, bool on)
{
    rec(kh, "set_proxy_sta", on);
    return 0;
}

void fill_radiotap_hdr(kel_hal* kh, kel_hal_radiotap_record*, kel_hal_ppi_record*, void* ds, const kel_rx_status* rs)
{
    rec(kh, "fill_radiotap_hdr", (uint64_t)(uintptr_t)ds, (uint64_t)(uintptr_t)rs);
}

/* ---- interrupts ------------------------------------------------------------------------------ */

bool is_interrupt_pending(kel_hal* kh) { return hal_state(kh).intr_pending; }

bool get_pending_interrupts(kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi, bool no_rtc)
{
    HalState& s = hal_state(kh);
    rec(kh, "get_pending_interrupts", type, msi, no_rtc);
    *masked = s.causes;
    s.causes = 0;
    s.intr_pending = false;
    return true;
}

bool update_tx_trig_level(kel_hal* kh, bool increase)
{
    rec(kh, "update_tx_trig_level", increase);
    return true;
}

void process_mib_intr(kel_hal* kh, kel_hal_node_stats*) { rec(kh, "process_mib_intr"); }
void set_hw_beacon_rssi_threshold(kel_hal* kh, uint32_t t) { rec(kh, "set_hw_beacon_rssi_threshold", t); }
uint32_t gpio_get_intr(kel_hal* kh) { return hal_chip(kh).gpio_intr; }
void print_bb_panic_info(kel_hal* kh) { rec(kh, "print_bb_panic_info"); }
bool handle_radar_bb_panic(kel_hal* kh) { return hal_chip(kh).bb_panic_handled; }
void set_rx_abort_nowait(kel_hal* kh, uint32_t value) { rec(kh, "set_rx_abort_nowait", value); }
uint32_t get_tsf32(kel_hal* kh) { return (uint32_t)hal_chip(kh).tsf64; }

}  // namespace

bool hal_edma(kel_hal* kh)
{
    auto it = hal_chip(kh).caps.find({75, 0});
    return it != hal_chip(kh).caps.end() && it->second.first == KH_CAP_YES;
}

void install_data_path_slots(kel_hal* kh)
{
    kh->kh_update_tx_trig_level = update_tx_trig_level;
    kh->kh_setup_tx_queue = setup_tx_queue;
    kh->kh_set_tx_queue_props = set_tx_queue_props;
    kh->kh_get_tx_queue_props = get_tx_queue_props;
    kh->kh_release_tx_queue = release_tx_queue;
    kh->kh_reset_tx_queue = reset_tx_queue;
    kh->kh_set_tx_dp = set_tx_dp;
    kh->kh_start_tx_dma = start_tx_dma;
    kh->kh_stop_tx_dma = stop_tx_dma;
    kh->kh_abort_tx_dma = abort_tx_dma;
    kh->kh_num_tx_pending = num_tx_pending;
    kh->kh_get_tx_dp = get_tx_dp;
    kh->kh_get_tx_trig_level = get_tx_trig_level;
    kh->kh_set_high_phy_flc_pwr_thresh = set_high_phy_flc_pwr_thresh;
    kh->kh_fill_tx_desc = fill_tx_desc;
    kh->kh_set_desc_link = set_desc_link;
    kh->kh_get_desc_link_ptr = get_desc_link_ptr;
    kh->kh_proc_tx_desc = proc_tx_desc;
    kh->kh_get_raw_tx_status = get_raw_tx_status;
    kh->kh_get_tx_rate_code = get_tx_rate_code;
    kh->kh_get_tx_intr_queue = get_tx_intr_queue;
    kh->kh_calc_tx_airtime = calc_tx_airtime;
    kh->kh_setup_tx_status_ring = setup_tx_status_ring;
    kh->kh_set_rx_dp = set_rx_dp;
    kh->kh_enable_receive = enable_receive;
    kh->kh_start_pcu_receive = start_pcu_receive;
    kh->kh_stop_pcu_receive = stop_pcu_receive;
    kh->kh_set_multicast_filter = set_multicast_filter;
    kh->kh_get_rx_filter = get_rx_filter;
    kh->kh_set_rx_filter = set_rx_filter;
    kh->kh_setup_rx_desc = setup_rx_desc;
    kh->kh_proc_rx_desc = proc_rx_desc;
    kh->kh_proc_rx_desc_fast = proc_rx_desc_fast;
    kh->kh_set_pcu_config = set_pcu_config;
    kh->kh_get_tsf32 = get_tsf32;
    kh->kh_is_interrupt_pending = is_interrupt_pending;
    kh->kh_get_pending_interrupts = get_pending_interrupts;
    kh->kh_process_mib_intr = process_mib_intr;
    kh->kh_set_hw_beacon_rssi_threshold = set_hw_beacon_rssi_threshold;
    kh->kh_gpio_get_intr = gpio_get_intr;
    kh->kh_print_bb_panic_info = print_bb_panic_info;
    kh->kh_handle_radar_bb_panic = handle_radar_bb_panic;
    kh->kh_set_rx_abort_nowait = set_rx_abort_nowait;
    kh->kh_set_11n_tx_desc = set_11n_tx_desc;
    kh->kh_set_11n_rate_scenario = set_11n_rate_scenario;
    kh->kh_set_11n_burst_duration = set_11n_burst_duration;
    kh->kh_set_11n_aggr_first = set_11n_aggr_first;
    kh->kh_set_11n_aggr_middle = set_11n_aggr_middle;
    kh->kh_set_11n_aggr_last = set_11n_aggr_last;
    kh->kh_clr_11n_aggr = clr_11n_aggr;
    kh->kh_set_11n_virtual_more_frag = set_11n_virtual_more_frag;
    kh->kh_clear_tx_desc_status = clear_tx_desc_status;
    kh->kh_tx_req_intr_desc = tx_req_intr_desc;
    kh->kh_set_clear_dest_mask = set_clear_dest_mask;
    kh->kh_set_proxy_sta = set_proxy_sta;
    kh->kh_fill_radiotap_hdr = fill_radiotap_hdr;
}

int tx_complete_frames(kel_hal* kh, uint32_t q, int n, const kel_tx_status& ts)
{
    HalState& s = hal_state(kh);
    int done = 0;
    while (done < n && q < 10) {
        uint32_t next = s.tx_next[q];
        if (!next && s.tx_last[q]) {
            // Stopped at the end of a chain: a link written since is followed.
            uint32_t* last = desc_at(s.tx_last[q], kFakeTxDescLen);
            next = last ? last[kTxdLink] : 0;
        }
        if (!next)
            break;
        uint32_t bus = next;
        uint32_t* ds = nullptr;
        for (;;) {
            ds = desc_at(bus, kFakeTxDescLen);
            if (!ds)
                return done;
            if (ds[kTxdCtl] & 2)
                break;
            if (!ds[kTxdLink])
                return done;  // a frame whose last segment is not linked yet
            bus = ds[kTxdLink];
        }
        std::memcpy((uint8_t*)ds + kFakeTxDescLen - sizeof(kel_tx_status), &ts, sizeof ts);
        ds[kTxdDone] = 1;
        s.tx_last[q] = bus;
        s.tx_next[q] = ds[kTxdLink];
        done++;
    }
    return done;
}

void tx_ring_push(kel_hal* kh, uint32_t result, const kel_tx_status& ts)
{
    HalState& s = hal_state(kh);
    if (result == 0 && ts.ts_queue_id < 10 && !s.tx_fifo[ts.ts_queue_id].empty())
        s.tx_fifo[ts.ts_queue_id].pop_front();
    s.tx_ring.push_back({result, ts});
}

bool rx_deliver(kel_hal* kh, const std::vector<uint8_t>& frame, const kel_rx_status& rs, bool done)
{
    HalState& s = hal_state(kh);
    uint32_t bus = s.rx_next;
    if (!bus && s.rx_last) {
        uint32_t* last = desc_at(s.rx_last, kRxDescLen);
        bus = last ? last[0] : 0;
    }
    if (!bus)
        return false;
    uint32_t* ds = desc_at(bus, kRxDescLen);
    if (!ds)
        return false;
    if (!frame.empty() && !plat::dma_write(ds[1], frame.data(), frame.size()))
        return false;
    std::memcpy((uint8_t*)ds + kRxdStatusOffset, &rs, sizeof rs);
    ds[kRxdDone] = done ? 1 : 0;
    s.rx_last = bus;
    s.rx_next = ds[0];
    return true;
}

bool rx_fifo_deliver(kel_hal* kh, uint32_t q, const std::vector<uint8_t>& frame, const kel_rx_status& rs,
                     bool good_tag)
{
    HalState& s = hal_state(kh);
    if (q >= 2 || s.rx_fifo[q].empty())
        return false;
    uint32_t bus = s.rx_fifo[q].front();
    s.rx_fifo[q].pop_front();
    uint8_t block[kFakeRxStatusLen] = {};
    const uint16_t tag = good_tag ? kFakeRxTag : (uint16_t)0xDEAD;
    const uint16_t one = 1;
    std::memcpy(block, &tag, 2);
    std::memcpy(block + 2, &one, 2);
    std::memcpy(block + 4, &rs, sizeof rs);
    if (!plat::dma_write(bus, block, sizeof block))
        return false;
    return frame.empty() || plat::dma_write(bus + kFakeRxStatusLen, frame.data(), frame.size());
}

}  // namespace kel_fake
