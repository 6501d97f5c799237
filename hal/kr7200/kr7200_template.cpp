// The kr7200 method template: the operation in each kel_hal slot for every
// chip of the family. The slots left empty name hardware no chip of the
// family has: a transmit status ring, a GPIO output mask, the wake-on-wireless
// offload engine, PA pre-distortion, baseband-panic and PCIe error monitors,
// green transmit, the Bluetooth message interface and beacon processing in
// hardware. The device layer tests such slots before calling.
#include "hal/ieee80211_return_zero.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7210_rf.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_ani.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_hang.h"
#include "hal/kr7200/kr7200_periph.h"
#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_olpc.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_reset.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "hal/kr7200/kr7200_beacon.h"
#include "hal/kr7200/kr7200_btcoex.h"
#include "hal/kr7200/kr7200_desc.h"
#include "hal/kr7200/kr7200_keycache.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_recv.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7300/kr7300_txq.h"
#include "hal/kr7200/kr7200_state.h"
#include "hal/kr7200/kr7200_spur.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_state.h"

namespace {

/* The family has no LNA diversity on the Bluetooth antenna: nothing to
   change, always done. */
bool lna_div_use_bt_ant(kel_hal*, uint32_t, const kel_channel*) { return true; }

/* The family never disables PHY restarts. */
uint32_t no_phy_restart(kel_hal*, bool) { return 0; }

// Fills the kh_set_high_phy_flc_pwr_thresh slot with a call that returns at once, touching neither
// the handle nor a register. Slots the template does not name are zero-initialised to null and
// must be tested before a call; this one is non-null, so it can be called directly, but its
// presence does not show that the threshold exists. The parameter and return types must match the
// slot's function pointer type exactly, because C++ does not convert between different function
// pointer types.
void no_flc_pwr_thresh(kel_hal*) {}

/* No peak detector, no signal-driven power reduction to report, no
   Bluetooth calibration to wait for on this family. */
uint32_t no_peakdet(kel_hal*) { return 0; }
// The setter half of the pair with no_peakdet, sitting in kh_bt_coex_set_peakdet. The value is
// dropped rather than kept in the state block, so the two slots do not behave like a stored
// setting: after a set of 1, the getter still returns 0, just as it does after a set of 0 or
// before any set. Code that writes and then reads back to confirm the setting will see a mismatch
// for every value but 0.
void no_peakdet_setting(kel_hal*, uint32_t) {}
// The answer is a constant and does not look at the handle. The template does install
// kr7200ChkRSSIUpdateTxPwr in the slot just before this one, and the state block keeps
// strong-signal register sets, but nothing either of them holds reaches this result. Treat false
// as the family's fixed reply, not as a measurement of the present transmit power. A real report
// would need a word in the state block that this function reads.
bool no_rssi_power_reduction(kel_hal*) { return false; }
// Sits in kh_wait_bt_cal_done, where the caller expects to be held until a calibration ends. Here
// there is no polling, no delay and no timeout, so control comes straight back and the call costs
// nothing at any interrupt level. With a void return the caller also learns nothing from it: code
// placed after the call gets no ordering or settling time from this step and must bring its own if
// it needs one.
void no_bt_cal(kel_hal*) {}

/* GPIO causes come with the interrupt flags; nothing to ask for here. */
uint32_t no_gpio_intr(kel_hal*) { return 0; }

/* No wake-on-wireless offload engine on this family. */
void no_swwow_version(kel_hal*, uint32_t*) {}
// Answers the support query for the offload group, and the other stubs around it agree with this
// false: they discard what they are given or return 0. Changing it to true alone would send
// callers into functions that do no work. In particular no_swwow_version never writes through its
// pointer, so a caller's word keeps whatever it held before the call and has to be initialised
// first. Ordinary wake-on-wireless does not depend on this answer; it has its own slots,
// kr7200WowApplyPattern, kr7200WowEnable and kr7200WowWakeUp.
bool no_wow_offload(kel_hal*) { return false; }
// The flag word is not merged into kh_wow_flags, which records the patterns, magic packet,
// keep-alive and beacon-miss triggers that are armed. Calling this before or after kr7200WowEnable
// therefore makes no difference to what wakes the chip, and there is nothing to clear on wake-up.
// Repeated calls with different flags are equally without effect.
void no_wow_offload_flag(kel_hal*, uint32_t) {}
// The buffer is neither read nor kept, so the pointer may be null, the length may be zero, and the
// caller can free or reuse the memory as soon as the call returns. The result does not depend on
// the arguments: a length of 0 and a length of 64 both give 0. Since no input can change it, the
// return value cannot tell a caller whether its data was acceptable. If this ever gains a body,
// the lifetime of the buffer has to be settled then.
uint32_t no_nlo_prep(kel_hal*, const uint8_t*, uint32_t) { return 0; }
// Holds no link to no_nlo_prep: the status is 0 before a preparation, after one and after any
// number of them. A loop that waits for this value to become non-zero would never end on this
// family, so such a wait needs its own limit or should be skipped when the offload query returns
// false.
uint32_t no_nlo_status(kel_hal*) { return 0; }
// Both words are ignored, and as the function is void the caller cannot tell that the request had
// no effect. Like the other stubs here it has internal linkage, so it is reached only through the
// pointer in the template, which kr7200NewState uses as the starting point for each handle. It
// keeps no static data, so several adapters can call it at the same time without a lock. Dropping
// its line from the template would turn the slot null and oblige callers to test it first.
void no_wow_feature(kel_hal*, uint32_t, uint32_t) {}

}  // namespace

/* A slot not named below is empty on purpose. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const kel_hal kr7200_hal_template = {
    /* Life cycle, reset and channel */
    .kh_get_rate_table = kr7200GetRateTable,
    .kh_detach = kr7200Detach,
    .kh_reset = kr7200Reset,
    .kh_phy_disable = kr7200PhyDisable,
    .kh_disable = kr7200Disable,
    .kh_config_pci_power_save = kr7200ConfigPciPowerSave,
    .kh_set_pcu_config = kr7200SetPcuConfig,
    .kh_calibration = kr7200Calibration,
    .kh_reset_cal_valid = kr7200ResetCalValid,
    .kh_set_tx_power_limit = kr7200SetTxPowerLimit,
    .kh_ant_ctrl_set_lna_div_use_bt_ant = lna_div_use_bt_ant,
    .kh_get_extension_channel = kr7200GetExtensionChannel,
    .kh_is_fast_clock_enabled = kr7200IsFastClockEnabled,

    /* Transmit queues and descriptors */
    .kh_update_tx_trig_level = kr7200UpdateTxTrigLevel,
    .kh_get_tx_trig_level = kr7300_get_tx_trig_level,
    .kh_setup_tx_queue = kr7200SetupTxQueue,
    .kh_set_tx_queue_props = kr7200SetTxQueueProps,
    .kh_get_tx_queue_props = kr7200GetTxQueueProps,
    .kh_release_tx_queue = kr7200ReleaseTxQueue,
    .kh_reset_tx_queue = kr7200ResetTxQueue,
    .kh_get_tx_dp = kr7200GetTxDP,
    .kh_set_tx_dp = kr7100SetTxDP,
    .kh_num_tx_pending = kr7200NumTxPending,
    .kh_start_tx_dma = kr7200StartTxDma,
    .kh_stop_tx_dma = kr7200StopTxDma,
    .kh_abort_tx_dma = kr7200AbortTxDma,
    .kh_fill_tx_desc = kr7200FillTxDesc,
    .kh_set_desc_link = kr7100SetDescLink,
    .kh_get_desc_link_ptr = kr7200GetDescLinkPtr,
    .kh_clear_tx_desc_status = kr7200ClearTxDescStatus,
    .kh_set_clear_dest_mask = kr7200SetClearDestMask,
    .kh_proc_tx_desc = kr7200ProcTxDesc,
    .kh_get_tx_intr_queue = kr7200GetTxIntrQueue,
    .kh_tx_req_intr_desc = kr7100TxReqIntrDesc,
    .kh_calc_tx_airtime = kr7200CalcTxAirtime,

    /* Receive */
    .kh_get_rx_dp = kr7200GetRxDP,
    .kh_set_rx_dp = kr7200SetRxDP,
    .kh_enable_receive = kr7100EnableReceive,
    .kh_stop_dma_receive = kr7200StopDmaReceive,
    .kh_start_pcu_receive = kr7200StartPcuReceive,
    .kh_stop_pcu_receive = kr7200StopPcuReceive,
    .kh_set_multicast_filter = kr7300_set_multicast_filter,
    .kh_get_rx_filter = kr7200GetRxFilter,
    .kh_set_rx_filter = kr7200SetRxFilter,
    .kh_set_rx_sel_evm = kr7200SetRxSelEvm,
    .kh_set_rx_abort = kr7200SetRxAbort,
    .kh_setup_rx_desc = kr7200SetupRxDesc,
    .kh_proc_rx_desc = kr7200ProcRxDesc,
    .kh_get_rx_key_idx = kr7200GetRxKeyIdx,
    .kh_proc_rx_desc_fast = kr7200ProcRxDescFast,
    .kh_ani_kr_poll = kr7200AniKrPoll,
    .kh_process_mib_intr = kr7200ProcessMibIntr,

    /* Capabilities, identity, addresses, LEDs and TSF */
    .kh_get_capability = kr7200GetCapability,
    .kh_set_capability = kr7200SetCapability,
    .kh_get_diag_state = kr7200GetDiagState,
    .kh_get_mac_address = kr7200GetMacAddress,
    .kh_set_mac_address = kr7200SetMacAddress,
    .kh_get_bss_id_mask = kr7200GetBssIdMask,
    .kh_set_bss_id_mask = kr7200SetBssIdMask,
    .kh_set_regulatory_domain = kr7200SetRegulatoryDomain,
    .kh_set_led_state = kr7200SetLedState,
    .kh_set_power_led_state = kr7200SetPowerLedState,
    .kh_set_network_led_state = kr7200SetNetworkLedState,
    .kh_write_associd = kr7200WriteAssocid,
    .kh_force_tsf_sync = kr7200ForceTsfSync,
    .kh_gpio_cfg_input = kr7200GpioCfgInput,
    .kh_gpio_cfg_output = kr7200GpioCfgOutput,
    .kh_gpio_cfg_output_led_off = kr7200GpioCfgOutputLEDoff,
    .kh_gpio_get = kr7200GpioGet,
    .kh_gpio_set = kr7200GpioSet,
    .kh_gpio_get_intr = no_gpio_intr,
    .kh_gpio_set_intr = kr7200GpioSetIntr,
    .kh_get_tsf32 = kr7200GetTsf32,
    .kh_get_tsf64 = kr7200GetTsf64,
    .kh_get_tsf2_32 = kr7200GetTsf2_32,
    .kh_get_tsf2_64 = kr7200GetTsf2_64,
    .kh_reset_tsf = kr7200ResetTsf,
    .kh_detect_card_present = kr7200DetectCardPresent,

    /* Timing, PCU, counters and antennas */
    .kh_update_mib_mac_stats = kr7200UpdateMibMacStats,
    .kh_get_mib_mac_stats = kr7200GetMibMacStats,
    .kh_get_rf_gain = kr7200GetRfGain,
    .kh_get_def_antenna = kr7200GetDefAntenna,
    .kh_set_def_antenna = kr7200SetDefAntenna,
    .kh_set_slot_time = kr7200SetSlotTime,
    .kh_set_ack_timeout = kr7200SetAckTimeout,
    .kh_get_ack_timeout = kr7200GetAckTimeout,
    .kh_set_coverage_class = kel_stub_void_cw,
    .kh_set_quiet = kr7200SetQuiet,
    .kh_set_antenna_switch = kr7200SetAntennaSwitch,
    .kh_get_desc_info = kr7200GetDescInfo,
    .kh_select_ant_config = kr7200SelectAntConfig,
    .kh_enable_tpc = kr7100EnableTpc,
    .kh_olpc_temp_compensation = kr7200OpenLoopPowerControlTempCompensation,

    /* Miscellany */
    .kh_disable_phy_restart = no_phy_restart,
    .kh_enable_keysearch_always = kr7200_enable_keysearch_always,
    .kh_interference_is_present = kr7200InterferenceIsPresent,

    /* Key cache */
    .kh_get_key_cache_size = kr7100GetKeyCacheSize,
    .kh_reset_key_cache_entry = kr7200ResetKeyCacheEntry,
    .kh_is_key_cache_entry_valid = kr7200IsKeyCacheEntryValid,
    .kh_set_key_cache_entry = kr7200SetKeyCacheEntry,
    .kh_set_key_cache_entry_mac = kr7200SetKeyCacheEntryMac,

    /* Power and wake-on-wireless */
    .kh_set_power_mode = kr7200SetPowerMode,
    .kh_set_sm_power_mode = kr7200SetSmPowerMode,
    .kh_wow_apply_pattern = kr7200WowApplyPattern,
    .kh_wow_enable = kr7200WowEnable,
    .kh_wow_wake_up = kr7200WowWakeUp,
    .kh_wowoffload_get_swwow_version = no_swwow_version,
    .kh_wow_offload_supported = no_wow_offload,
    .kh_wow_set_offload_flag = no_wow_offload_flag,
    .kh_nlo_prep = no_nlo_prep,
    .kh_get_nlo_status = no_nlo_status,
    .kh_wow_set_feature = no_wow_feature,
    .kh_get_chan_noise = kel_hal_get_chan_noise,
    .kh_get_chain_noise_floor = kr7200GetChainNoiseFloor,
    .kh_beacon_init = kr7200BeaconInit,
    .kh_set_sta_beacon_timers = kr7200SetStaBeaconTimers,
    .kh_is_interrupt_pending = kr7200IsInterruptPending,
    .kh_get_pending_interrupts = kr7200GetPendingInterrupts,
    .kh_get_interrupts = kr7200GetInterrupts,
    .kh_set_interrupts = kr7200SetInterrupts,
    .kh_set_extra_param = kr7200SetExtraParam,
    .kh_get_extra_param = kr7300_get_extra_param,
    .kh_set_11n_tx_desc = kr7200Set11nTxDesc,
    .kh_set_11n_rate_scenario = kr7200Set11nRateScenario,
    .kh_set_11n_aggr_first = kr7200Set11nAggrFirst,
    .kh_set_11n_aggr_middle = kr7200Set11nAggrMiddle,
    .kh_set_11n_aggr_last = kr7200Set11nAggrLast,
    .kh_clr_11n_aggr = kr7200Clr11nAggr,
    .kh_set_11n_rifs_burst_middle = kr7200Set11nRifsBurstMiddle,
    .kh_clr_11n_rifs_burst = kr7200Clr11nRifsBurst,
    .kh_set_11n_rifs_burst_last = kr7200Set11nRifsBurstLast,
    .kh_set_11n_aggr_rifs_burst = kr7200Set11nAggrRifsBurst,

    /* 802.11n receive and baseband controls */
    .kh_set_11n_rx_rifs = kr7200Set11nRxRifs,
    .kh_detect_bb_hang = kr7200DetectBbHang,
    .kh_detect_mac_hang = kr7200DetectMacHang,
    .kh_set_immunity = kr7200SetImmunity,
    .kh_get_capability_mask = kr7200GetCapabilityMask,
    .kh_set_11n_burst_duration = kr7200Set11nBurstDuration,
    .kh_set_11n_virtual_more_frag = kr7200Set11nVirtualMoreFrag,
    .kh_get_11n_ext_busy = kr7200Get11nExtBusy,
    .kh_set_11n_mac2040 = kr7300_set_11n_mac2040,
    .kh_get_11n_rx_clear = kr7200Get11nRxClear,
    .kh_set_11n_rx_clear = kr7200Set11nRxClear,
    .kh_get_mib_cycle_counts_pct = kr7200GetMibCycleCountsPct,
    .kh_dma_reg_dump = kr7200DmaRegDump,
    .kh_ppm_get_rssi_dump = kr7200PpmGetRssiDump,
    .kh_ppm_arm_trigger = kr7200PpmArmTrigger,
    .kh_ppm_get_trigger = kr7200PpmGetTrigger,
    .kh_ppm_force = kr7200PpmForce,
    .kh_ppm_un_force = kr7200PpmUnForce,
    .kh_ppm_get_force_state = kr7200PpmGetForceState,
    .kh_get_spur_info = kr7200GetSpurInfo,
    .kh_set_spur_info = kr7200SetSpurInfo,
    .kh_get_min_cca_pwr = kr7200GetMinCCAPwr,
    .kh_set_single_rx_chain = kr7200SetSingleRxChain,
    .kh_is_multi_stream = kr7200IsMultiStream,
    .kh_get_mib_cycle_counts = kr7200GetMibCycleCounts,
    .kh_get_vow_stats = kr7200GetVowStats,
    .kh_clear_mib_counters = kr7200ClearMibCounters,
    .kh_get_cca_threshold = kr7200GetCcaThreshold,
    .kh_get_cur_rssi = kr7200GetCurRssi,
    .kh_set_bt_coex_info = kr7200SetBtCoexInfo,
    .kh_bt_coex_config = kr7200BtCoexConfig,
    .kh_bt_coex_set_qcu_thresh = kr7200BtCoexSetQcuThresh,
    .kh_bt_coex_set_weights = kr7200BtCoexSetWeights,
    .kh_bt_coex_set_bmiss_thresh = kr7200BtCoexSetBmissThresh,
    .kh_bt_coex_set_parameter = kr7200BtCoexSetParameter,
    .kh_bt_coex_disable = kr7200BTCoexDisable,
    .kh_bt_coex_enable = kr7200BTCoexEnable,
    .kh_get_bt_active_gpio = kr7200GetBTActiveGpio,
    .kh_get_wlan_active_gpio = kr7200GetWlanActiveGpio,
    .kh_bt_coex_get_peakdet = no_peakdet,
    .kh_bt_coex_set_peakdet = no_peakdet_setting,
    .kh_alloc_generic_timer = kr7200AllocGenericTimer,
    .kh_free_generic_timer = kr7200FreeGenericTimer,
    .kh_start_generic_timer = kr7200StartGenericTimer,
    .kh_stop_generic_timer = kr7200StopGenericTimer,
    .kh_get_gen_timer_interrupts = kr7200GetGenTimerInterrupts,
    .kh_set_aux_word = kr7300_set_aux_word,
    .kh_get_aux_word = kr7300_get_aux_word,
    .kh_ant_div_comb_get_config = kr7200AntDivCombGetConfig,
    .kh_ant_div_comb_set_config = kr7200AntDivCombSetConfig,
    .kh_configure_spectral_scan = kr7200ConfigureSpectralScan,
    .kh_get_spectral_params = kr7200GetSpectralParams,
    .kh_start_spectral_scan = kr7200StartSpectralScan,
    .kh_stop_spectral_scan = kr7200StopSpectralScan,
    .kh_is_spectral_enabled = kr7200IsSpectralEnabled,
    .kh_is_spectral_active = kr7200IsSpectralActive,
    .kh_get_ctl_chan_nf = kr7200GetCtlChanNF,
    .kh_get_ext_chan_nf = kr7200GetExtChanNF,
    .kh_promisc_mode = kr7200PromiscMode,
    .kh_read_pktlog_reg = kr7200ReadPktlogReg,
    .kh_write_pktlog_reg = kr7200WritePktlogReg,
    .kh_set_proxy_sta = kr7200SetProxySTA,
    .kh_get_cal_intervals = kr7200GetCalIntervals,
    .kh_fill_radiotap_hdr = kr7200FillRadiotapHdr,
    .kh_chk_rssi_update_tx_pwr = kr7200ChkRSSIUpdateTxPwr,
    .kh_is_rssi_tx_power_reduced = no_rssi_power_reduction,

    /* The rest */
    .kh_set_high_phy_flc_pwr_thresh = no_flc_pwr_thresh,
    .kh_wait_bt_cal_done = no_bt_cal,
    .kh_check_channel = kr7200CheckChannel,
    .kh_set_hwmfpsupport = kr7200_set_hwmfpsupport,
    .kh_set_rx_mitigation_value = kel_stub_void_b,
    .kh_set_rx_mitigation_flag = kel_stub_void_b,
    .kh_get_channel_edges = kr7200GetChannelEdges,
    .kh_get_wireless_modes = kr7300_get_wireless_modes,

    /* Calibration image */
    .kh_eeprom_read = kr7200EepromRead,
    .kh_eeprom_write = kr7200EepromWrite,
    .kh_get_eeprom_image = kr7200GetEepromImage,
    .kh_get_chip_power_limits = kr7200GetChipPowerLimits,
    .kh_reserved_253 = ieee80211_return_zero,
};
