// The constant template of the 290 operations that attach copies into each
// device object, and the table's own trivial operations. A slot stays null
// until the code that implements it exists; callers test the slot.
#include "lmac/kel_beacon.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_vap_info.h"

namespace {

// Builds the one constant kel_dev_ops value whose filled slots point at the device layer's
// routines, so that callers reach them through the table instead of by name. Three small functions
// here give slots a trivial target: kel_nop does nothing, kel_reserved_read answers 0 and
// kel_return_arg hands its value back. The first two sit in the unnamed namespace, so other units
// can reach them only through their slots, while kel_return_arg is also declared in
// kel_dev_core.h. A slot that the table does not name keeps the null default it has in
// kel_dev_ops.h.
void kel_nop(kel_dev*) {}

// Reserved entries: answer 0.
uint32_t kel_reserved_read(kel_dev*) { return 0; }

}  // namespace

// Serves the identity slot (34). The parameter list has to match that slot's pointer type exactly,
// which is why the device and the third argument stay although neither is read; null is fine for
// both. uintptr_t can carry a number or an address, and either comes back unchanged: 0x1234 gives
// 0x1234, 0 gives 0.
uintptr_t kel_return_arg(kel_dev*, uintptr_t value, void*) { return value; }

// Designated initialisers tie each routine to its slot by name, and the compiler checks every
// pair's signature. C++ wants them in member order, so a new entry goes in at its slot's place:
// .nop (202) has to stand after .uapsd_get_depth (195) and before .tx_node_queued_count (215). A
// slot left out becomes nullptr without any diagnostic, as .get_current_channel (29) does. The
// extern declaration in kel_dev_core.h gives this const object external linkage; without it the
// name would be local to this unit and users elsewhere would not link.
const kel_dev_ops kel_dev_ops_template = {
    .get_device_info = kel_get_device_info,
    .get_caps = kel_get_caps,
    .has_cipher = kel_has_cipher,
    .open = kel_open,
    .stop = kel_stop,

    .vap_attach = kel_vap_attach,
    .vap_detach = kel_vap_detach,
    .vap_config = kel_vap_config,
    .vap_down = kel_vap_down,
    .vap_listen = kel_vap_listen,
    .vap_join = kel_vap_join,
    .vap_up = kel_vap_up,
    .vap_stopping = kel_vap_stopping,

    .node_attach = kel_node_attach,
    .node_detach = kel_node_detach,
    .node_cleanup = kel_node_cleanup,
    .node_set_pwrsave = kel_node_set_pwrsave,
    .node_sched_tx = kel_node_sched_tx,
    .node_teardown = kel_node_teardown,

    .enable_interrupts = kel_enable_interrupts,
    .disable_interrupts = kel_disable_interrupts,
    .intr = kel_intr,
    .mesg_intr = kel_mesg_intr,
    .handle_intr = kel_handle_intr,
    .reset_start = kel_reset_start,
    .reset = kel_reset,
    .reset_end = kel_reset_end,
    .switch_opmode = kel_switch_opmode,

    .set_channel = kel_set_channel,
    .scan_start = kel_scan_start,
    .scan_end = kel_scan_end,
    .identity = kel_return_arg,
    .beacon_sync = kel_beacon_sync,

    .tx_init = kel_tx_init,
    .tx_cleanup = kel_tx_cleanup,
    .tx_get_qnum = kel_tx_get_qnum,
    .txq_update = kel_txq_update,
    .tx_start = kel_tx_start,
    .tx_tasklet = kel_tx_tasklet,
    .tx_flush = kel_tx_flush,
    .txq_depth = kel_txq_depth,
    .txq_aggr_depth = kel_txq_aggr_depth,

    .rx_init = kel_rx_init,
    .rx_cleanup = kel_rx_cleanup,
    .rx_tasklet = kel_rx_tasklet,
    .rx_requeue = kel_rx_requeue,
    .rx_node_stats_update = kel_rx_node_stats_update,

    .tx_aggr_check = kel_tx_aggr_check,
    .set_ampdu_params = kel_set_ampdu_params,
    .set_weptkip_rxdelim = kel_set_weptkip_rxdelim,
    .addba_request_setup = kel_addba_request_setup,
    .addba_response_setup = kel_addba_response_setup,
    .addba_request_process = kel_addba_request_process,
    .addba_response_process = kel_addba_response_process,
    .addba_clear = kel_addba_clear,
    .addba_cancel_timers = kel_addba_cancel_timers,
    .delba_process = kel_delba_process,
    .addba_status = kel_addba_status,
    .aggr_teardown = kel_aggr_teardown,
    .set_addba_response = kel_set_addba_response,
    .clear_addba_response_status = kel_clear_addba_response_status,

    .set_protmode = kel_set_protmode,
    .opmode_init = kel_opmode_init,
    .key_alloc_2pair = kel_key_alloc_2pair,
    .key_alloc_pair = kel_key_alloc_pair,
    .key_alloc_single = kel_key_alloc_single,
    .key_reset = kel_key_reset,
    .keyset = kel_keyset,
    .get_keycache_size = kel_get_keycache_size,

    .get_sw_phystate = kel_get_sw_phystate,
    .get_hw_phystate = kel_get_hw_phystate,
    .set_sw_phystate = kel_set_sw_phystate,
    .radio_enable = kel_radio_enable,
    .radio_disable = kel_radio_disable,
    .pwrsave_awake = kel_pwrsave_awake_op,
    .pwrsave_netsleep = kel_pwrsave_netsleep_op,
    .pwrsave_fullsleep = kel_pwrsave_fullsleep_op,
    .pwrsave_get_state = kel_pwrsave_get_state_op,
    .pwrsave_set_state = kel_pwrsave_set_state_op,

    .notify_device_removal = kel_notify_device_removal,
    .detect_card_present = kel_detect_card_present_op,

    .update_sm_pwrsave = kel_update_sm_pwrsave,

    .module_query_by_chip = kel_module_query_by_chip,
    .node_tid_aggr_flag = kel_node_tid_aggr_flag,
    .set_swretrystate = kel_set_swretrystate,
    .process_uapsd_trigger = kel_process_uapsd_trigger,
    .uapsd_get_depth = kel_uapsd_get_depth,

    .nop = kel_nop,

    .tx_node_queued_count = kel_tx_node_queued_count,
    .fill_radiotap_hdr = kel_fill_radiotap_hdr_op,

    .reserved_230 = kel_reserved_read,
    .reserved_232 = kel_reserved_read,
    .reserved_234 = kel_reserved_read,

    .gen_timer_alloc = kel_gen_timer_alloc,
    .gen_timer_free = kel_gen_timer_free,
    .gen_timer_start = kel_gen_timer_start,
    .gen_timer_stop = kel_gen_timer_stop,

    .reg_notify_tx_bcn = kel_reg_notify_tx_bcn,
    .dereg_notify_tx_bcn = kel_dereg_notify_tx_bcn,
    .reg_vap_info_notify = kel_reg_vap_info_notify,
    .vap_info_update_notify = kel_vap_info_update_notify,
    .dereg_vap_info_notify = kel_dereg_vap_info_notify,
    .vap_info_get = kel_vap_info_get,
    .vap_info_set = kel_vap_info_set,
    .vap_pause_control = kel_vap_pause_control,
    .node_pause_control = kel_node_pause_control,
    .vap_traffic_pause_control = kel_vap_traffic_pause_control,
    .node_get_rate_info = kel_node_get_rate_info,
    .get_noderssi = kel_get_noderssi,
    .get_node_rate_by_type = kel_get_node_rate_by_type,

    .get_hwbeaconproc_active = kel_get_hwbeaconproc_active,
    .get_hwbeaconproc_flag = kel_get_hwbeaconproc_flag,
    .hw_beacon_rssi_threshold_enable = kel_hw_beacon_rssi_threshold_enable,
    .hw_beacon_rssi_threshold_disable = kel_hw_beacon_rssi_threshold_disable,
    .set_beacon_flag = kel_set_beacon_flag,
};
