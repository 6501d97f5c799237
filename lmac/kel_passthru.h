// Operation forms of the pass-through operations (their slot numbers in
// the operations table name them).
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"

void kel_led_scan_start_op(kel_dev* sc);
void kel_led_scan_end_op(kel_dev* sc);
void kel_led_set_custom_op(kel_dev* sc, uint32_t on, uint32_t arg);
void kel_led_suspend_op(kel_dev* sc);
/* Operations 283-285: the LED thread's poll of the device's LED block. */
uint32_t kel_led_get_field_op(kel_dev* sc);
uint32_t kel_led_is_idle_op(kel_dev* sc);
void kel_led_control_op(kel_dev* sc);
void kel_enable_tpc_op(kel_dev* sc);
uint32_t kel_freq_to_ieee_chan_op(kel_dev* sc, uint32_t freq, uint32_t flags);
int16_t kel_get_chan_noise_op(kel_dev* sc, uint16_t freq, uint32_t flags);
/* Nothing without an output buffer. */
void kel_get_chain_noise_floor_op(kel_dev* sc, int16_t* nf, uint16_t freq, uint32_t flags);
uint32_t kel_get_5g_band_class_op(uint32_t freq);
/* STATUS_INVALID_PARAMETER for a null buffer, else the hardware layer's copy result. */
NTSTATUS kel_get_customer_data_op(kel_dev* sc, uint8_t* buf, uint32_t length);
NTSTATUS kel_get_mode_timing_op(kel_dev* sc, const kel_channel* chan, void* timing);
uint32_t kel_get_cur_rssi_op(kel_dev* sc);
/* Selector 4: the queue's short retry limit, 5: its long retry limit. */
void kel_get_txq_props_op(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t* value);
void kel_set_txq_props_op(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t value);
uint8_t kel_dot11_rate_to_rate_code_op(kel_dev* sc, uint8_t dot11_rate);
uint32_t kel_get_cap70_state_op(kel_dev* sc);
void kel_set_hwmfpsupport_op(kel_dev* sc, uint32_t mode);
void kel_set_green_ap_ps_op(kel_dev* sc, uint32_t value);
uint32_t kel_reserved_param_op(kel_dev* sc, uint32_t value);
int16_t kel_get_min_cca_pwr_op(kel_dev* sc);
uint32_t kel_spectral_control_op(kel_dev* sc, uint32_t command, void* in, uint32_t in_len, void* out,
                                 uint32_t* out_len);
/* -1 when the hardware layer has no PCIe error monitor. */
int32_t kel_start_pcie_error_monitor_op(kel_dev* sc, uint32_t mode);
int32_t kel_read_pcie_error_monitor_op(kel_dev* sc, uint8_t* record);
int32_t kel_stop_pcie_error_monitor_op(kel_dev* sc);
uint32_t kel_get_eacs_control_duty_cycle_op(kel_dev* sc);
uint32_t kel_get_eacs_extension_duty_cycle_op(kel_dev* sc);
void kel_start_spectral_scan_op(kel_dev* sc);
void kel_stop_spectral_scan_op(kel_dev* sc);
uint32_t kel_set_11n_rx_rifs_op(kel_dev* sc, uint32_t enable);
uint32_t kel_set_hal_bool_op(kel_dev* sc, uint32_t value);
uint32_t kel_check_channel_op(kel_dev* sc, const kel_channel* chan);

/* Packet-buffer methods through the buffer's per-kind table; an absent
   method does nothing (the mapping then answers bus address 0, a failure). */
void wbuf_call_free(wbuf* buf);
uint32_t wbuf_call_dma_map(void* osdev, wbuf* buf, uint32_t direction, void* context);
