// The kr7100 method template: the operation in each kel_hal slot for every
// chip of the family, the fixed answers of the slots this family has
// nothing behind, and the slots it leaves empty (the device layer does not
// call them for this family). Slot 253 is filled at attach with the radio's
// noise-floor adjustment.
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_state.h"
#include "hal/kr7100/kr7100_txq.h"
#include "hal/kr7100/kr7210_rf.h"

namespace {

/* Fixed answers, by slot signature. */
kel_hal_chan_entry* no_ext_channel(kel_hal*) { return nullptr; }
// Shared by the yes/no queries on fast clock, interference, baseband and MAC hangs, multi-stream,
// wake-on-wireless offload and RSSI power reduction. A hang poll through these slots therefore
// reports no hang without reading a register. Changing the answer for one slot needs a new
// function, since the others share this one.
bool false0(kel_hal*) { return false; }
// Backs kh_abort_tx_dma: the caller is told the abort succeeded though no queue was touched. The
// operation that acts on transmit DMA is kr7100StopTxDma, in the slot before it.
bool true0(kel_hal*) { return true; }
// Answers kh_get_tx_trig_level with a constant, not a readback, so the result does not follow what
// kr7100UpdateTxTrigLevel does.
uint16_t zero16(kel_hal*) { return 0; }
// Stands behind status reads (GPIO interrupts, NLO, extension-channel busy, PPM, Bluetooth peak
// detect) and also behind two actions, kh_ppm_arm_trigger and kh_bt_coex_enable. For those two the
// 0 comes back with nothing armed or enabled.
uint32_t zero32(kel_hal*) { return 0; }
// The 32-bit read of the second TSF. All ones matches kr7100GetTsf2_64, which returns the same
// pattern in 64 bits, so both widths give one answer; keep the two in step.
uint32_t minus_one32(kel_hal*) { return 0xFFFFFFFF; }
// Answers kh_get_11n_rx_clear. The matching setter is nop_u, so a value written through
// kh_set_11n_rx_clear is dropped and the next read is still 1.
uint32_t one32(kel_hal*) { return 1; }
// Reports success for either setting and leaves the antenna hardware alone; neither the flag nor
// the channel is looked at.
bool true_bt_ant(kel_hal*, uint32_t, const kel_channel*) { return true; }
// Airtime is 0 for every descriptor and status, and neither pointer is dereferenced, so null is
// harmless here. A sum built from this slot stays at 0.
uint32_t no_airtime(kel_hal*, void*, const kel_tx_status*) { return 0; }
// Returns true for both setting and clearing the abort, with no register access. Code that must
// really stop reception has kr7100StopPcuReceive and kr7100StopDmaReceive in the same table.
bool true_rx_abort(kel_hal*, bool) { return true; }
// The pattern buffer is neither read nor kept, so it stays entirely the caller's. The 0 agrees
// with kh_get_nlo_status, which is zero32.
uint32_t no_nlo(kel_hal*, const uint8_t*, uint32_t) { return 0; }
// The read side of the extra parameters: each index gives 0, including indexes out of range,
// because the argument is ignored.
uint32_t zero_index(kel_hal*, uint32_t) { return 0; }
// For kh_set_11n_rx_rifs, where false is the answer whether the caller asks to turn it on or off.
// It differs from false0 only in taking the flag, as the slot's signature demands.
bool false_flag(kel_hal*, bool) { return false; }
// The three output words are left as the caller had them, so they mean nothing after this call;
// the false return is the only result. Raw counts come from kr7100GetMibCycleCounts instead.
bool no_cycle_pct(kel_hal*, uint32_t*, uint32_t*, uint32_t*) { return false; }
// Returns 0 and writes neither the enable word nor the frequency array, so a caller sees its own
// earlier contents there.
uint32_t no_spur_get(kel_hal*, uint32_t*, uint32_t, int16_t*) { return 0; }
// The list passed in is ignored and not stored. Spur handling in this family goes through
// kr7100SetSpurMitigation, which takes its spurs from the calibration image and not from this
// slot.
uint32_t no_spur_set(kel_hal*, uint32_t, uint32_t, const uint16_t*) { return 0; }
// A constant for kh_get_min_cca_pwr, unrelated to the threshold field that kr7100GetCcaThreshold
// reads from the chip.
int16_t zero_cca(kel_hal*) { return 0; }
// All ones in place of a timer index, for any requested index. No timer is ever handed out, which
// is why the start, stop and free slots can be no-operations; a real allocator would need all of
// them replaced together.
uint32_t minus_one_timer(kel_hal*, uint32_t) { return 0xFFFFFFFF; }
// The flag is ignored and 0 returned, so the PHY restart setting stays as it was whichever way the
// caller asks.
uint32_t no_phy_restart(kel_hal*, bool) { return 0; }

/* No operation, by slot signature. */
void nop0(kel_hal*) {}
// The most widely shared stub: power save, 802.11n width, coexistence thresholds, generic timers
// and receive mitigation all land here. Giving one of those slots real behaviour means naming a
// new function in the template, not putting code in this body.
void nop_u(kel_hal*, uint32_t) {}
// Serves key search and kh_set_immunity. The latter has no effect here, while the noise immunity
// slots kh_ani_kr_poll and kh_process_mib_intr have real operations.
void nop_b(kel_hal*, bool) {}
// The receive chain mask is dropped, in line with kh_is_multi_stream answering false.
void nop_u16(kel_hal*, uint16_t) {}
// Takes a selector and a value, for the wake-on-wireless feature and coexistence parameter slots.
// Unknown selectors are accepted as silently as known ones.
void nop_uu(kel_hal*, uint32_t, uint32_t) {}
// Starting a generic timer does nothing, and minus_one_timer has given the caller no index to
// start.
void nop_uuu(kel_hal*, uint32_t, uint32_t, uint32_t) {}
// Used by the aggregate and RIFS slots that take just a descriptor. The descriptor words stay as
// kr7100FillTxDesc and kr7100Set11nTxDesc left them, so a frame is not marked as part of an
// aggregate.
void nop_ds(kel_hal*, void*) {}
// Aggregate length, delimiter count and burst duration are dropped without touching the
// descriptor.
void nop_ds_u(kel_hal*, void*, uint32_t) {}
// The virtual more-fragments flag never reaches the descriptor.
void nop_ds_b(kel_hal*, void*, bool) {}
// The RSSI passed in changes no transmit power, which keeps kh_is_rssi_tx_power_reduced truthful
// in answering false.
void nop_i(kel_hal*, int32_t) {}
// The bool the caller passes is not written, so it must hold a sensible value before the call.
void nop_cal_valid(kel_hal*, kel_channel*, bool*, uint32_t) {}
// Behind the wake-on-wireless version and capability mask queries. The word is not set to 0: a
// caller that starts it at 0 reads 0 afterwards, and one that does not reads its old contents.
void nop_u_ptr(kel_hal*, uint32_t*) {}
// The statistics block is not cleared or filled; its contents after the call are those from before
// it.
void nop_vow(kel_hal*, kel_hal_vow_stats*, uint32_t) {}
// The structure is not copied, so no pointer to it outlives the call.
void nop_coex_info(kel_hal*, const kel_hal_bt_coex_info*) {}
// As with the coexistence information, the configuration is neither read nor kept, and
// kh_bt_coex_enable afterwards returns 0.
void nop_coex_config(kel_hal*, const kel_hal_bt_coex_config*) {}
// Both output words keep their old value. They must start at 0, or stale bits look like timer
// interrupts.
void nop_gen_timer_ints(kel_hal*, uint32_t*, uint32_t*) {}
// The configuration is left unwritten, so a get, change and set sequence works on the caller's own
// initial contents.
void nop_comb_get(kel_hal*, kel_ant_comb_config*) {}
// Accepts a configuration and drops it; a later get does not return it.
void nop_comb_set(kel_hal*, const kel_ant_comb_config*) {}

}  // namespace

/* A slot not named below is empty on purpose: the family has no such
   hardware, or (slot 253) the attach installs the radio's operation. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const kel_hal kr7100_hal_template = {
    /* Life cycle, reset and channel */
    .kh_get_rate_table = kr7100GetRateTable,
    .kh_detach = kr7100Detach,
    .kh_reset = kr7100Reset,
    .kh_phy_disable = kr7100PhyDisable,
    .kh_disable = kr7100Disable,
    .kh_config_pci_power_save = kr7100ConfigPciPowerSave,
    .kh_set_pcu_config = kr7100SetPcuConfig,
    .kh_calibration = kr7100PerCalibration,
    .kh_reset_cal_valid = nop_cal_valid,
    .kh_set_tx_power_limit = kr7100SetTxPowerLimit,
    .kh_ant_ctrl_set_lna_div_use_bt_ant = true_bt_ant,
    .kh_get_extension_channel = no_ext_channel,
    .kh_is_fast_clock_enabled = false0,

    /* Transmit queues and descriptors */
    .kh_update_tx_trig_level = kr7100UpdateTxTrigLevel,
    .kh_get_tx_trig_level = zero16,
    .kh_setup_tx_queue = kr7100SetupTxQueue,
    .kh_set_tx_queue_props = kr7100SetTxQueueProps,
    .kh_get_tx_queue_props = kr7100GetTxQueueProps,
    .kh_release_tx_queue = kr7100ReleaseTxQueue,
    .kh_reset_tx_queue = kr7100ResetTxQueue,
    .kh_get_tx_dp = kr7100GetTxDP,
    .kh_set_tx_dp = kr7100SetTxDP,
    .kh_num_tx_pending = kr7100NumTxPending,
    .kh_start_tx_dma = kr7100StartTxDma,
    .kh_stop_tx_dma = kr7100StopTxDma,
    .kh_abort_tx_dma = true0,
    .kh_fill_tx_desc = kr7100FillTxDesc,
    .kh_set_desc_link = kr7100SetDescLink,
    .kh_get_desc_link_ptr = kr7100GetDescLinkPtr,
    .kh_clear_tx_desc_status = kr7100ClearTxDescStatus,
    .kh_set_clear_dest_mask = kr7100SetClearDestMask,
    .kh_proc_tx_desc = kr7100ProcTxDesc,
    .kh_get_tx_intr_queue = kr7100GetTxIntrQueue,
    .kh_tx_req_intr_desc = kr7100TxReqIntrDesc,
    .kh_calc_tx_airtime = no_airtime,

    /* Receive */
    .kh_get_rx_dp = kr7100GetRxDP,
    .kh_set_rx_dp = kr7100SetRxDP,
    .kh_enable_receive = kr7100EnableReceive,
    .kh_stop_dma_receive = kr7100StopDmaReceive,
    .kh_start_pcu_receive = kr7100StartPcuReceive,
    .kh_stop_pcu_receive = kr7100StopPcuReceive,
    .kh_set_multicast_filter = kr7100SetMulticastFilter,
    .kh_get_rx_filter = kr7100GetRxFilter,
    .kh_set_rx_filter = kr7100SetRxFilter,
    .kh_set_rx_abort = true_rx_abort,
    .kh_setup_rx_desc = kr7100SetupRxDesc,
    .kh_proc_rx_desc = kr7100ProcRxDesc,
    .kh_get_rx_key_idx = kr7100GetRxKeyIdx,
    .kh_proc_rx_desc_fast = kr7100ProcRxDescFast,

    /* Noise immunity, capabilities, diagnostics */
    .kh_ani_kr_poll = kr7100AniKrPoll,
    .kh_process_mib_intr = kr7100ProcessMibIntr,
    .kh_get_capability = kr7100GetCapability,
    .kh_set_capability = kr7100SetCapability,
    .kh_get_diag_state = kr7100GetDiagState,

    /* Addresses, regulatory, LEDs, association */
    .kh_get_mac_address = kr7100GetMacAddress,
    .kh_set_mac_address = kr7100SetMacAddress,
    .kh_get_bss_id_mask = kr7100GetBssIdMask,
    .kh_set_bss_id_mask = kr7100SetBssIdMask,
    .kh_set_regulatory_domain = kr7100SetRegulatoryDomain,
    .kh_set_led_state = kr7100SetLedState,
    .kh_set_power_led_state = kr7100SetPowerLedState,
    .kh_set_network_led_state = kr7100SetNetworkLedState,
    .kh_write_associd = kr7100WriteAssocid,
    .kh_force_tsf_sync = kr7100ForceTsfSync,

    /* GPIO */
    .kh_gpio_cfg_input = kr7100GpioCfgInput,
    .kh_gpio_cfg_output = kr7100GpioCfgOutput,
    .kh_gpio_cfg_output_led_off = kr7100GpioCfgOutputLEDoff,
    .kh_gpio_get = kr7100GpioGet,
    .kh_gpio_set = kr7100GpioSet,
    .kh_gpio_get_intr = zero32,
    .kh_gpio_set_intr = kr7100GpioSetIntr,

    /* TSF and MAC miscellany */
    .kh_get_tsf32 = kr7100GetTsf32,
    .kh_get_tsf64 = kr7100GetTsf64,
    .kh_get_tsf2_32 = minus_one32,
    .kh_get_tsf2_64 = kr7100GetTsf2_64,
    .kh_reset_tsf = kr7100ResetTsf,
    .kh_detect_card_present = kr7100DetectCardPresent,
    .kh_update_mib_mac_stats = kr7100UpdateMibMacStats,
    .kh_get_mib_mac_stats = kr7100GetMibMacStats,
    .kh_get_rf_gain = kr7100GetRfgain,
    .kh_get_def_antenna = kr7100GetDefAntenna,
    .kh_set_def_antenna = kr7100SetDefAntenna,
    .kh_set_slot_time = kr7100SetSlotTime,
    .kh_set_ack_timeout = kr7100SetAckTimeout,
    .kh_get_ack_timeout = kr7100GetAckTimeout,
    .kh_set_coverage_class = kr7100SetCoverageClass,
    .kh_set_quiet = kr7100SetQuiet,
    .kh_set_antenna_switch = kr7100SetAntennaSwitch,
    .kh_get_desc_info = kr7100GetDescInfo,
    .kh_select_ant_config = kr7100SelectAntConfig,

    /* Antennas, power control, PHY restart, key search */
    .kh_enable_tpc = kr7100EnableTpc,
    .kh_disable_phy_restart = no_phy_restart,
    .kh_enable_keysearch_always = nop_b,
    .kh_interference_is_present = false0,

    /* Key cache */
    .kh_get_key_cache_size = kr7100GetKeyCacheSize,
    .kh_reset_key_cache_entry = kr7100ResetKeyCacheEntry,
    .kh_is_key_cache_entry_valid = kr7100IsKeyCacheEntryValid,
    .kh_set_key_cache_entry = kr7100SetKeyCacheEntry,
    .kh_set_key_cache_entry_mac = kr7100SetKeyCacheEntryMac,

    /* Power and wake-on-wireless */
    .kh_set_power_mode = kr7100SetPowerMode,
    .kh_set_sm_power_mode = nop_u,
    .kh_wow_apply_pattern = kr7100WowApplyPattern,
    .kh_wow_enable = kr7100WowEnable,
    .kh_wow_wake_up = kr7100WowWakeUp,
    .kh_wowoffload_get_swwow_version = nop_u_ptr,
    .kh_wow_offload_supported = false0,
    .kh_wow_set_offload_flag = nop_u,
    .kh_nlo_prep = no_nlo,
    .kh_get_nlo_status = zero32,
    .kh_wow_set_feature = nop_uu,

    /* Noise floor, beacons, interrupts */
    .kh_get_chan_noise = kel_hal_get_chan_noise,
    .kh_get_chain_noise_floor = kr7100GetChainNoiseFloor,
    .kh_beacon_init = kr7100BeaconInit,
    .kh_set_sta_beacon_timers = kr7100SetStaBeaconTimers,
    .kh_is_interrupt_pending = kr7100IsInterruptPending,
    .kh_get_pending_interrupts = kr7100GetPendingInterrupts,
    .kh_get_interrupts = kr7100GetInterrupts,
    .kh_set_interrupts = kr7100SetInterrupts,
    .kh_set_extra_param = kel_stub_void_c,
    .kh_get_extra_param = zero_index,

    /* 802.11n descriptor fields */
    .kh_set_11n_tx_desc = kr7100Set11nTxDesc,
    .kh_set_11n_rate_scenario = kr7100Set11nRateScenario,
    .kh_set_11n_aggr_first = nop_ds_u,
    .kh_set_11n_aggr_middle = nop_ds_u,
    .kh_set_11n_aggr_last = nop_ds,
    .kh_clr_11n_aggr = nop_ds,
    .kh_set_11n_rifs_burst_middle = nop_ds,
    .kh_clr_11n_rifs_burst = nop_ds,
    .kh_set_11n_rifs_burst_last = nop_ds,
    .kh_set_11n_aggr_rifs_burst = nop_ds,
    .kh_set_11n_rx_rifs = false_flag,

    /* Hang detection and 802.11n MAC */
    .kh_detect_bb_hang = false0,
    .kh_detect_mac_hang = false0,
    .kh_set_immunity = nop_b,
    .kh_get_capability_mask = nop_u_ptr,
    .kh_set_11n_burst_duration = nop_ds_u,
    .kh_set_11n_virtual_more_frag = nop_ds_b,
    .kh_get_11n_ext_busy = zero32,
    .kh_set_11n_mac2040 = nop_u,
    .kh_get_11n_rx_clear = one32,
    .kh_set_11n_rx_clear = nop_u,
    .kh_get_mib_cycle_counts_pct = no_cycle_pct,

    /* Dumps, PPM, spur, chains, counters */
    .kh_dma_reg_dump = nop0,
    .kh_ppm_get_rssi_dump = zero32,
    .kh_ppm_arm_trigger = zero32,
    .kh_ppm_get_trigger = zero32,
    .kh_ppm_force = nop0,
    .kh_ppm_un_force = nop0,
    .kh_ppm_get_force_state = zero32,
    .kh_get_spur_info = no_spur_get,
    .kh_set_spur_info = no_spur_set,
    .kh_get_min_cca_pwr = zero_cca,
    .kh_set_single_rx_chain = nop_u16,
    .kh_is_multi_stream = false0,
    .kh_get_mib_cycle_counts = kr7100GetMibCycleCounts,
    .kh_get_vow_stats = nop_vow,
    .kh_clear_mib_counters = kr7100ClearMibCounters,
    .kh_get_cca_threshold = kr7100GetCcaThreshold,
    .kh_get_cur_rssi = kr7100GetCurRssi,

    /* Bluetooth coexistence */
    .kh_set_bt_coex_info = nop_coex_info,
    .kh_bt_coex_config = nop_coex_config,
    .kh_bt_coex_set_qcu_thresh = nop_u,
    .kh_bt_coex_set_weights = nop_u,
    .kh_bt_coex_set_bmiss_thresh = nop_u,
    .kh_bt_coex_set_parameter = nop_uu,
    .kh_bt_coex_disable = nop0,
    .kh_bt_coex_enable = zero32,
    .kh_get_bt_active_gpio = kel_stub_zero_b,
    .kh_get_wlan_active_gpio = kr7100GetWlanActiveGpio,
    .kh_bt_coex_get_peakdet = zero32,
    .kh_bt_coex_set_peakdet = nop_u,

    /* Generic timers and miscellany */
    .kh_alloc_generic_timer = minus_one_timer,
    .kh_free_generic_timer = nop_u,
    .kh_start_generic_timer = nop_uuu,
    .kh_stop_generic_timer = nop_u,
    .kh_get_gen_timer_interrupts = nop_gen_timer_ints,
    .kh_set_aux_word = kr7100SetAuxWord,
    .kh_get_aux_word = kr7100GetAuxWord,
    .kh_ant_div_comb_get_config = nop_comb_get,
    .kh_ant_div_comb_set_config = nop_comb_set,

    /* Miscellany */
    .kh_promisc_mode = kr7100PromiscMode,
    .kh_read_pktlog_reg = kr7100ReadPktlogReg,
    .kh_write_pktlog_reg = kr7100WritePktlogReg,
    .kh_set_proxy_sta = kr7100SetProxySta,
    .kh_get_cal_intervals = kr7100GetCalIntervals,
    .kh_fill_radiotap_hdr = kr7100FillRadiotapHdr,
    .kh_chk_rssi_update_tx_pwr = nop_i,
    .kh_is_rssi_tx_power_reduced = false0,

    /* The rest */
    .kh_set_high_phy_flc_pwr_thresh = nop0,
    .kh_wait_bt_cal_done = nop0,
    .kh_check_channel = kr7100CheckChannel,
    .kh_set_rx_mitigation_value = nop_u,
    .kh_set_rx_mitigation_flag = nop_u,
    .kh_get_channel_edges = kr7100GetChannelEdges,
    .kh_get_wireless_modes = kr7100GetWirelessModes,
    .kh_eeprom_read = kr7100EepromRead,
    .kh_eeprom_write = kr7100EepromWrite,
    .kh_get_chip_power_limits = kr7100GetChipPowerLimits,
};
