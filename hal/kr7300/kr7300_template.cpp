// The kr7300 method template: the operation in each kel_hal slot for every
// chip of the family. A slot whose operation is not part of this build is
// left empty; the device layer tests family-shared slots before calling.
#include "hal/ieee80211_return_zero.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_capture.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_desc.h"
#include "hal/kr7300/kr7300_dump.h"
#include "hal/kr7300/kr7300_gpio.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_nlo.h"
#include "hal/kr7300/kr7300_panic.h"
#include "hal/kr7300/kr7300_paprd.h"
#include "hal/kr7300/kr7300_pcie_phy.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_rates.h"
#include "hal/kr7300/kr7300_spectral.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7300/kr7300_reset.h"
#include "hal/kr7300/kr7300_state.h"
#include "hal/kr7300/kr7300_timers.h"
#include "hal/kr7300/kr7300_txq.h"
#include "hal/kr7300/kr7300_wow.h"

/* A slot not named below is empty on purpose. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const kel_hal kr7300_hal_template = {
    /* Life cycle, reset and channel */
    .kh_get_rate_table = kr7300_get_rate_table,
    .kh_detach = kr7300_detach,
    .kh_reset = kr7300_reset,
    .kh_phy_disable = kr7300_phy_disable,
    .kh_disable = kr7300_disable,
    .kh_config_pci_power_save = kr7300_config_pci_power_save,
    .kh_set_pcu_config = kr7300_set_pcu_config,
    .kh_calibration = kr7300_calibration,
    .kh_reset_cal_valid = kr7300_reset_cal_valid,
    .kh_set_tx_power_limit = kr7300_set_tx_power_limit,
    .kh_ant_ctrl_set_lna_div_use_bt_ant = kr7300_ant_ctrl_set_lna_div_use_bt_ant,
    .kh_get_extension_channel = kr7300_get_extension_channel,
    .kh_is_fast_clock_enabled = kr7300_is_fast_clock_enabled,

    /* Transmit queues and descriptors */
    .kh_update_tx_trig_level = kr7300_update_tx_trig_level,
    .kh_get_tx_trig_level = kr7300_get_tx_trig_level,
    .kh_setup_tx_queue = kr7300_setup_tx_queue,
    .kh_set_tx_queue_props = kr7300_set_tx_queue_props,
    .kh_get_tx_queue_props = kr7300_get_tx_queue_props,
    .kh_release_tx_queue = kr7300_release_tx_queue,
    .kh_reset_tx_queue = kr7300_reset_tx_queue,
    .kh_get_tx_dp = kr7300_get_tx_dp,
    .kh_set_tx_dp = kr7300_set_tx_dp,
    .kh_num_tx_pending = kr7300_num_tx_pending,
    .kh_start_tx_dma = kel_stub_one_b,
    .kh_stop_tx_dma = kr7300_stop_tx_dma,
    .kh_abort_tx_dma = kr7300_abort_tx_dma,
    .kh_fill_tx_desc = kr7300_fill_tx_desc,
    .kh_set_desc_link = kr7300_set_desc_link,
    .kh_get_desc_link_ptr = kr7300_get_desc_link_ptr,
    .kh_clear_tx_desc_status = kr7300_clear_tx_desc_status,
    .kh_set_clear_dest_mask = kr7300_set_clear_dest_mask,
    .kh_proc_tx_desc = kr7300_proc_tx_desc,
    .kh_get_raw_tx_status = kr7300_get_raw_tx_status,
    .kh_get_tx_rate_code = kr7300_get_tx_rate_code,
    .kh_tx_req_intr_desc = kr7300_tx_req_intr_desc,
    .kh_calc_tx_airtime = kr7300_calc_tx_airtime,
    .kh_setup_tx_status_ring = kr7300_setup_tx_status_ring,

    /* Receive */
    .kh_get_rx_dp = kr7300_get_rx_dp,
    .kh_set_rx_dp = kr7300_set_rx_dp,
    .kh_enable_receive = kr7300_enable_receive,
    .kh_stop_dma_receive = kr7300_stop_dma_receive,
    .kh_start_pcu_receive = kr7300_start_pcu_receive,
    .kh_stop_pcu_receive = kr7300_stop_pcu_receive,
    .kh_set_multicast_filter = kr7300_set_multicast_filter,
    .kh_get_rx_filter = kr7300_get_rx_filter,
    .kh_set_rx_filter = kr7300_set_rx_filter,
    .kh_set_rx_sel_evm = kr7300_set_rx_sel_evm,
    .kh_set_rx_abort = kr7300_set_rx_abort,
    .kh_proc_rx_desc = kr7300_proc_rx_desc,
    .kh_get_rx_key_idx = kr7300_get_rx_key_idx,
    .kh_proc_rx_desc_fast = kr7300_proc_rx_desc_fast,

    /* Noise immunity, capabilities, diagnostics */
    .kh_ani_kr_poll = kr7300_ani_kr_poll,
    .kh_process_mib_intr = kr7300_process_mib_intr,
    .kh_get_capability = kr7300_get_capability,
    .kh_set_capability = kr7300_set_capability,
    .kh_get_diag_state = kr7300_get_diag_state,

    /* Addresses, regulatory, LEDs, association */
    .kh_get_mac_address = kr7300_get_mac_address,
    .kh_set_mac_address = kr7300_set_mac_address,
    .kh_get_bss_id_mask = kr7300_get_bss_id_mask,
    .kh_set_bss_id_mask = kr7300_set_bss_id_mask,
    .kh_set_regulatory_domain = kr7200SetRegulatoryDomain,
    .kh_set_led_state = kr7300_set_led_state,
    .kh_set_power_led_state = kr7300_set_power_led_state,
    .kh_set_network_led_state = kr7300_set_network_led_state,
    .kh_write_associd = kr7300_write_associd,
    .kh_force_tsf_sync = kr7300_force_tsf_sync,

    /* GPIO */
    .kh_gpio_cfg_input = kr7300_gpio_cfg_input,
    .kh_gpio_cfg_output = kr7300_gpio_cfg_output,
    .kh_gpio_cfg_output_led_off = kr7300_gpio_cfg_output_led_off,
    .kh_gpio_get = kr7300_gpio_get,
    .kh_gpio_set = kr7300_gpio_set,
    .kh_gpio_get_intr = kr7300_gpio_get_intr,
    .kh_gpio_set_intr = kr7300_gpio_set_intr,
    .kh_gpio_get_mask = kr7300_gpio_get_mask,

    /* TSF and MAC miscellany */
    .kh_get_tsf32 = kr7300_get_tsf32,
    .kh_get_tsf64 = kr7300_get_tsf64,
    .kh_get_tsf2_32 = kr7300_get_tsf2_32,
    .kh_get_tsf2_64 = kr7300_get_tsf2_64,
    .kh_reset_tsf = kr7300_reset_tsf,
    .kh_detect_card_present = kr7300_detect_card_present,
    .kh_update_mib_mac_stats = kr7300_update_mib_mac_stats,
    .kh_get_mib_mac_stats = kr7300_get_mib_mac_stats,
    .kh_get_rf_gain = kel_stub_zero_a,
    .kh_get_def_antenna = kr7300_get_def_antenna,
    .kh_set_def_antenna = kr7200SetDefAntenna,
    .kh_set_slot_time = kr7300_set_slot_time,
    .kh_set_ack_timeout = kr7300_set_ack_timeout,
    .kh_get_ack_timeout = kr7300_get_ack_timeout,
    .kh_set_coverage_class = kel_stub_void_cw,
    .kh_set_quiet = kr7300_set_quiet,
    .kh_set_antenna_switch = kr7300_set_antenna_switch,
    .kh_get_desc_info = kr7300_get_desc_info,
    .kh_select_ant_config = kr7300_select_ant_config,
    .kh_enable_tpc = kr7300_enable_tpc,
    .kh_disable_phy_restart = kr7300_disable_phy_restart,
    .kh_enable_keysearch_always = kr7300_enable_keysearch_always,
    .kh_interference_is_present = kr7300_interference_is_present,

    /* Key cache */
    .kh_get_key_cache_size = kr7100GetKeyCacheSize,
    .kh_reset_key_cache_entry = kr7300_reset_key_cache_entry,
    .kh_is_key_cache_entry_valid = kr7300_is_key_cache_entry_valid,
    .kh_set_key_cache_entry = kr7300_set_key_cache_entry,
    .kh_set_key_cache_entry_mac = kr7300_set_key_cache_entry_mac,

    /* Power */
    .kh_set_power_mode = kr7300_set_power_mode,
    .kh_set_sm_power_mode = kr7300_set_sm_power_mode,

    /* Wake-on-wireless and its offloads */
    .kh_wow_apply_pattern = kr7300_wow_apply_pattern,
    .kh_wow_enable = kr7300_wow_enable,
    .kh_wow_wake_up = kr7300_wow_wake_up,
    .kh_wowoffload_prep = kr7300_wowoffload_prep,
    .kh_wowoffload_post = kr7300_wowoffload_post,
    .kh_wowoffload_download_rekey_data = kr7300_wowoffload_download_rekey_data,
    .kh_wowoffload_retrieve_data = kr7300_wowoffload_retrieve_data,
    .kh_wowoffload_get_refreshed_gtk_info = kr7300_wowoffload_get_refreshed_gtk_info,
    .kh_wowoffload_bt_patched = kr7300_wowoffload_bt_patched,
    .kh_wowoffload_get_swwow_version = kr7300_wowoffload_get_swwow_version,
    .kh_wowoffload_download_vexa_magic = kr7300_wowoffload_download_vexa_magic,
    .kh_wowoffload_download_fixed_pattern = kr7300_wowoffload_download_fixed_pattern,
    .kh_wowoffload_download_vexa_swka = kr7300_wowoffload_download_vexa_swka,
    .kh_wowoffload_download_arp_info = kr7300_wowoffload_download_arp_info,
    .kh_wowoffload_download_ns_info = kr7300_wowoffload_download_ns_info,
    .kh_wowoffload_download_timer_wakeup_interval = kr7300_wowoffload_download_timer_wakeup_interval,
    .kh_wow_offload_supported = kr7300_wow_offload_supported,
    .kh_wow_set_offload_flag = kr7300_wow_set_offload_flag,
    .kh_nlo_prep = kr7300_nlo_prep,
    .kh_get_nlo_status = kr7300_get_nlo_status,
    .kh_wow_set_feature = kr7300_wow_set_feature,

    /* Noise floor, beacons, interrupts */
    .kh_get_chan_noise = kel_hal_get_chan_noise,
    .kh_get_chain_noise_floor = kr7300_get_chain_noise_floor,
    .kh_beacon_init = kr7300_beacon_init,
    .kh_set_sta_beacon_timers = kr7300_set_sta_beacon_timers,
    .kh_is_interrupt_pending = kr7300_is_interrupt_pending,
    .kh_get_pending_interrupts = kr7300_get_pending_interrupts,
    .kh_get_interrupts = kr7300_get_interrupts,
    .kh_set_interrupts = kr7300_set_interrupts,
    .kh_set_extra_param = kel_stub_void_c,
    .kh_get_extra_param = kr7300_get_extra_param,

    /* 802.11n descriptor fields */
    .kh_set_11n_tx_desc = kr7300_set_11n_tx_desc,
    .kh_set_paprd_tx_desc = kr7300_set_paprd_tx_desc,
    .kh_paprd_init_table = kr7300_paprd_init_table,
    .kh_paprd_setup_gain_table = kr7300_paprd_setup_gain_table,
    .kh_paprd_create_curve = kr7300_paprd_create_curve,
    .kh_paprd_is_done = kr7300_paprd_is_done,
    .kh_enable_paprd = kr7300_enable_paprd,
    .kh_populate_paprd_single_table = kr7300_populate_paprd_single_table,
    .kh_get_tx_status_done = kr7300_get_tx_status_done,
    .kh_paprd_thermal_send = kr7300_paprd_thermal_send,
    .kh_paprd_force_agc_clr = kr7300_paprd_force_agc_clr,
    .kh_set_11n_rate_scenario = kr7300_set_11n_rate_scenario,
    .kh_set_11n_aggr_first = kr7300_set_11n_aggr_first,
    .kh_set_11n_aggr_middle = kr7300_set_11n_aggr_middle,
    .kh_set_11n_aggr_last = kr7300_set_11n_aggr_last,
    .kh_clr_11n_aggr = kr7300_clr_11n_aggr,
    .kh_set_11n_rifs_burst_middle = kr7300_set_11n_rifs_burst_middle,
    .kh_clr_11n_rifs_burst = kr7300_clr_11n_rifs_burst,
    .kh_set_11n_rifs_burst_last = kr7300_set_11n_rifs_burst_last,
    .kh_set_11n_aggr_rifs_burst = kr7300_set_11n_aggr_rifs_burst,
    .kh_set_11n_rx_rifs = kr7300_set_11n_rx_rifs,

    /* Hang detection and 802.11n MAC */
    .kh_detect_bb_hang = kr7300_detect_bb_hang,
    .kh_detect_mac_hang = kr7300_detect_mac_hang,
    .kh_set_immunity = kr7300_set_immunity,
    .kh_get_capability_mask = kr7300_get_capability_mask,
    .kh_set_11n_burst_duration = kr7300_set_11n_burst_duration,
    .kh_set_11n_virtual_more_frag = kr7300_set_11n_virtual_more_frag,
    .kh_get_11n_ext_busy = kr7300_get_11n_ext_busy,
    .kh_set_11n_mac2040 = kr7300_set_11n_mac2040,
    .kh_get_11n_rx_clear = kr7300_get_11n_rx_clear,
    .kh_set_11n_rx_clear = kr7300_set_11n_rx_clear,
    .kh_get_mib_cycle_counts_pct = kr7300_get_mib_cycle_counts_pct,
    .kh_dma_reg_dump = kr7300_dma_reg_dump,

    /* Dumps, PPM, spur, chains, counters */
    .kh_ppm_get_rssi_dump = kr7300_ppm_get_rssi_dump,
    .kh_ppm_arm_trigger = kr7300_ppm_arm_trigger,
    .kh_ppm_get_trigger = kr7300_ppm_get_trigger,
    .kh_ppm_force = kr7300_ppm_force,
    .kh_ppm_un_force = kr7300_ppm_un_force,
    .kh_ppm_get_force_state = kr7300_ppm_get_force_state,
    .kh_get_spur_info = kr7300_get_spur_info,
    .kh_set_spur_info = kr7300_set_spur_info,
    .kh_get_min_cca_pwr = kr7300_get_min_cca_pwr,
    .kh_set_single_rx_chain = kr7200SetSingleRxChain,
    .kh_is_multi_stream = kel_stub_one_a,
    .kh_get_mib_cycle_counts = kr7300_get_mib_cycle_counts,
    .kh_get_vow_stats = kr7300_get_vow_stats,
    .kh_clear_mib_counters = kr7300_clear_mib_counters,
    .kh_get_cca_threshold = kr7300_get_cca_threshold,
    .kh_get_cur_rssi = kr7300_get_cur_rssi,

    /* Bluetooth coexistence (190, 193, 194: MCI versions on the combo chips) */
    .kh_set_bt_coex_info = kr7300_set_bt_coex_info,
    .kh_bt_coex_config = kr7300_bt_coex_config,
    .kh_bt_coex_set_qcu_thresh = kr7300_bt_coex_set_qcu_thresh,
    .kh_bt_coex_set_weights = kr7300_bt_coex_set_weights,
    .kh_bt_coex_set_bmiss_thresh = kr7300_bt_coex_set_bmiss_thresh,
    .kh_bt_coex_set_parameter = kr7300_bt_coex_set_parameter,
    .kh_bt_coex_disable = kr7300_bt_coex_disable,
    .kh_bt_coex_enable = kr7300_bt_coex_enable,
    .kh_get_bt_active_gpio = kel_stub_zero_b,
    .kh_get_wlan_active_gpio = kr7300_get_wlan_active_gpio,
    .kh_bt_coex_get_peakdet = kr7300_bt_coex_get_peakdet,
    .kh_bt_coex_set_peakdet = kr7300_bt_coex_set_peakdet,

    /* Generic timers and miscellany */
    .kh_alloc_generic_timer = kr7300_alloc_generic_timer,
    .kh_free_generic_timer = kr7300_free_generic_timer,
    .kh_start_generic_timer = kr7300_start_generic_timer,
    .kh_stop_generic_timer = kr7300_stop_generic_timer,
    .kh_get_gen_timer_interrupts = kr7300_get_gen_timer_interrupts,
    .kh_set_aux_word = kr7300_set_aux_word,
    .kh_get_aux_word = kr7300_get_aux_word,
    .kh_ant_div_comb_get_config = kr7300_ant_div_comb_get_config,
    .kh_ant_div_comb_set_config = kr7300_ant_div_comb_set_config,
    .kh_print_bb_panic_info = kr7300_print_bb_panic_info,
    .kh_handle_radar_bb_panic = kr7300_handle_radar_bb_panic,
    .kh_set_rx_abort_nowait = kr7300_set_rx_abort_nowait,
    .kh_start_pcie_error_monitor = kr7300_start_pcie_error_monitor,
    .kh_read_pcie_error_monitor = kr7300_read_pcie_error_monitor,
    .kh_stop_pcie_error_monitor = kr7300_stop_pcie_error_monitor,

    /* Spectral scan */
    .kh_configure_spectral_scan = kr7300_configure_spectral_scan,
    .kh_get_spectral_params = kr7300_get_spectral_params,
    .kh_start_spectral_scan = kr7300_start_spectral_scan,
    .kh_stop_spectral_scan = kr7300_stop_spectral_scan,
    .kh_is_spectral_enabled = kr7300_is_spectral_enabled,
    .kh_is_spectral_active = kr7300_is_spectral_active,
    .kh_get_ctl_chan_nf = kr7300_get_ctl_chan_nf,
    .kh_get_ext_chan_nf = kr7300_get_ext_chan_nf,

    /* Miscellany and coexistence interface */
    .kh_promisc_mode = kr7300_promisc_mode,
    .kh_read_pktlog_reg = kr7300_read_pktlog_reg,
    .kh_write_pktlog_reg = kr7300_write_pktlog_reg,
    .kh_set_proxy_sta = kr7300_set_proxy_sta,
    .kh_get_cal_intervals = kr7300_get_cal_intervals,
    .kh_fill_radiotap_hdr = kr7300_fill_radiotap_hdr,
    .kh_chk_rssi_update_tx_pwr = kr7300_chk_rssi_update_tx_pwr,
    .kh_is_rssi_tx_power_reduced = kr7300_is_rssi_tx_power_reduced,
    .kh_hwgreentx_set_pal_spare = kr7300_hwgreentx_set_pal_spare,
    .kh_mci_setup = kr7300_mci_setup,
    .kh_mci_send_message = kr7300_mci_send_message,
    .kh_mci_get_interrupt = kr7300_mci_get_interrupt,
    .kh_mci_state = kr7300_mci_state,
    .kh_mci_detach = kr7300_mci_detach,

    /* Beacon processing in hardware and the rest */
    .kh_reset_hw_beacon_proc_crc = kr7300_reset_hw_beacon_proc_crc,
    .kh_get_hw_beacon_rssi = kr7300_get_hw_beacon_rssi,
    .kh_set_hw_beacon_rssi_threshold = kr7300_set_hw_beacon_rssi_threshold,
    .kh_reset_hw_beacon_rssi = kr7300_reset_hw_beacon_rssi,
    .kh_set_hw_beacon_proc = kr7300_set_hw_beacon_proc,
    .kh_set_high_phy_flc_pwr_thresh = kr7300_set_high_phy_flc_pwr_thresh,
    .kh_wait_bt_cal_done = kr7300_wait_bt_cal_done,
    .kh_check_channel = kr7200CheckChannel,
    .kh_set_hwmfpsupport = kr7300_set_hwmfpsupport,
    .kh_set_rx_mitigation_value = kr7300_set_rx_mitigation_value,
    .kh_set_rx_mitigation_flag = kr7300_set_rx_mitigation_flag,
    .kh_get_channel_edges = kr7200GetChannelEdges,
    .kh_get_wireless_modes = kr7300_get_wireless_modes,
    .kh_eeprom_read = kr7300_eeprom_read_word,
    .kh_eeprom_write = kr7300_eeprom_write,
    .kh_get_eeprom_image = kr7300_get_eeprom_image,
    .kh_get_chip_power_limits = kr7300_get_chip_power_limits,
    .kh_reserved_253 = ieee80211_return_zero,
};
