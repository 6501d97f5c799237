// A recorder of the device layer's upward callbacks (kel_dev_callbacks):
// the table the tests hand to kel_dev_attach, with the answers the device
// layer asks for (20/40 MAC mode, keep the chip awake) taken from settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lmac/kel_dev_ops.h"
#include "lmac/kel_rx.h"

namespace kel_fake {

struct RateSetupCall {
    uint32_t mode;
    uint32_t kind;
    const kel_hal_rate_table* table;
};

struct TxCompletion {
    wbuf* buf;
    kel_tx_complete_status status;
};

struct RxIndication {
    wbuf* buf;
    kel_rx_ind ind;
    uint16_t keyix;
    std::vector<uint8_t> frame;     // the bytes from the data pointer, packet length long
};

struct FrameHook {
    const char* name;               // "rx_frame_hook" or "rx_indicate_edma"
    uint16_t keyix;
    uint32_t extra;
};

struct BarRequest {
    void* node;
    uint8_t tid;
    uint16_t seq;
};

struct Delivery {                   // rx_deliver
    void* node;
    wbuf* buf;
    kel_rx_ind ind;
    uint16_t seq;                   // sequence number of the frame's header (0 when too short)
};

struct UapsdOut {                   // uapsd_frame_out
    void* node;
    wbuf* buf;
    uint32_t txok;
};

// A QoS-null buffer uapsd_alloc_qosnull hands out: its bytes are mapped for the device.
struct QosNullBuffer;

struct CallbackRecorder {
    // settings
    uint32_t ht_macmode = 0;
    uint32_t keep_chip_awake = 0;
    bool quiet = false;                         // record nothing but counters (benchmarks)
    uint32_t netif_flags = 0;
    uint32_t mcast_filter[2] = {};
    uint16_t beacon_interval = 100;             // get_beacon_config
    int32_t rx_indicate_result = 8;
    uint16_t rate_limit_mbps = 0;               // rate_get_value
    int32_t rx_deliver_result = 0;
    std::vector<NTSTATUS> send_bar_results;     // answers of send_bar in turn; 0 once used up
    uint32_t frame_no_aggr = 0;                 // frame_no_aggr's answer
    int qosnull_alloc_fail_after = -1;          // uapsd_alloc_qosnull gives null after this many; -1 never
    std::function<void(wbuf*)> on_rx_deliver;   // e.g. hands the buffer back
    // Runs after rx_indicate was recorded (e.g. hands the buffer back).
    std::function<void(wbuf*)> on_rx_indicate;
    std::function<void(wbuf*)> on_tx_complete;
    // records
    std::vector<TxCompletion> tx_completions;
    std::vector<uint16_t> tx_done_notifies;
    std::vector<std::vector<uint32_t>> tx_stats;
    std::vector<RxIndication> rx_indications;
    std::vector<FrameHook> frame_hooks;
    uint64_t tx_completed = 0;
    uint64_t rx_indicated = 0;
    uint64_t rx_delivered = 0;
    // records
    std::vector<std::string> calls;             // callback names in order
    std::vector<kel_channel> channels;          // the last setup_channel_list
    std::vector<uint8_t> reg_classes;
    std::pair<uint32_t, uint32_t> channel_list_args{};       // the last setup_channel_list's first and last values
    std::vector<std::pair<uint32_t, uint8_t>> stbc_changes;  // (value, transmit flag)
    std::vector<uint32_t> ldpc_changes;
    std::vector<RateSetupCall> rate_setups;
    std::vector<std::pair<uint32_t, uint32_t>> txpow_updates;  // (current limit, maximum)
    std::vector<void*> rate_notified_nodes;
    std::vector<std::pair<void*, uint8_t>> rate_node_updates;   // (protocol node, value)
    std::vector<void*> rate_vap_updates;                        // protocol vaps
    std::vector<std::pair<uint32_t, int64_t>> pause_controls;   // btcoex_pause_control (code, virtual us)
    std::vector<uint32_t> sco_notifies;                         // btcoex_sco_notify TSF values
    std::vector<const kel_channel*> macmode_channels;
    void* upper_seen = nullptr;                 // first argument of the last call
    std::vector<BarRequest> bars;
    std::vector<Delivery> deliveries;
    std::vector<UapsdOut> uapsd_outs;
    std::vector<wbuf*> qosnull_gets;            // uapsd_get_qosnull buffers
    std::vector<wbuf*> qosnull_completes;
    std::vector<std::shared_ptr<QosNullBuffer>> qosnulls;  // every buffer handed out
    // beacons, CF-End, generic timers
    bool beacon_conf_set = false;               // get_beacon_config answers beacon_conf (else the interval only)
    kel_beacon_conf beacon_conf{};
    std::function<wbuf*(uint8_t if_id)> on_get_beacon;    // get_beacon; null answers null
    int32_t update_beacon_answer = 0;           // update_beacon: 0 unchanged, 1 length changed, <0 do not send
    uint8_t beacon_offsets[8] = {};             // the element-offset record update_beacon hands out (byte 4 bit 0: DTIM)
    std::vector<uint32_t> update_beacon_mcast;  // the group-frames-pending argument of each update_beacon
    std::function<wbuf*()> on_cfend_alloc_frame;
    int32_t tsf_adjust_answer = 0;              // gen_timer_tsf_adjust

    size_t count(const std::string& name) const;
};

CallbackRecorder& callbacks();
void reset_callbacks();
// The recording table.
const kel_dev_callbacks* recording_callbacks();

}  // namespace kel_fake
