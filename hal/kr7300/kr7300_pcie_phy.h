// kr7300 PCIe, PHY and receive services: PCIe power save and the PCIe error
// monitor, receive interrupt mitigation, hardware MFP, proxy station,
// hardware beacon processing, PPM tracking, the immunity switch, the
// calibration-interval table and the chip power limits. Called by the
// device layer with its own serialisation, and by attach and reset.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* The periodic-calibration table a new state block starts from. */
extern const kel_hal_cal_interval kr7300_cal_interval_defaults[KR7300_CAL_INTERVALS];

/* Slot 5; attach and the wake from wake-on-wireless call it with (0, 0). */
void kr7300_config_pci_power_save(kel_hal* kh, uint32_t restore, uint32_t power_off);

/* Slots 211-213: 0 each. The record is five bytes. */
uint32_t kr7300_start_pcie_error_monitor(kel_hal* kh, uint32_t flag);
uint32_t kr7300_read_pcie_error_monitor(kel_hal* kh, uint8_t* record);
uint32_t kr7300_stop_pcie_error_monitor(kel_hal* kh);

/* Slots 245, 246, 210. */
void kr7300_set_rx_mitigation_value(kel_hal* kh, uint32_t value);
void kr7300_set_rx_mitigation_flag(kel_hal* kh, uint32_t value);
void kr7300_set_rx_abort_nowait(kel_hal* kh, uint32_t value);

/* Slots 244 (mode 0 QoS data, 1 pass-through, 2 hardware crypto) and 225. */
void kr7300_set_hwmfpsupport(kel_hal* kh, uint32_t mode);
uint32_t kr7300_set_proxy_sta(kel_hal* kh, bool on);

/* Slots 236-240: hardware beacon processing. */
void kr7300_set_hw_beacon_proc(kel_hal* kh, bool on);
void kr7300_reset_hw_beacon_proc_crc(kel_hal* kh);
void kr7300_set_hw_beacon_rssi_threshold(kel_hal* kh, uint32_t threshold);
void kr7300_reset_hw_beacon_rssi(kel_hal* kh);
uint32_t kr7300_get_hw_beacon_rssi(kel_hal* kh);

/* Slots 171-176: PPM (frequency offset) tracking. */
uint32_t kr7300_ppm_arm_trigger(kel_hal* kh);
uint32_t kr7300_ppm_get_trigger(kel_hal* kh);
void kr7300_ppm_force(kel_hal* kh);
void kr7300_ppm_un_force(kel_hal* kh);
uint32_t kr7300_ppm_get_force_state(kel_hal* kh);
uint32_t kr7300_ppm_get_rssi_dump(kel_hal* kh);
/* The forcing of slot 174; returns the 12-bit offset written to 0x9804. */
uint32_t kr7300_ppm_force_offset(kel_hal* kh);

/* Slot 161: writes only when the state changes. */
void kr7300_set_immunity(kel_hal* kh, bool on);

/* Slot 226: *list = the handle's table; query 0 answers its entry count,
   query 1 whether the receive IQ correction needs a calibration now. */
uint32_t kr7300_get_cal_intervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query);

/* Slot 252: the radio's chip-power-limit filler; false before radio attach. */
bool kr7300_get_chip_power_limits(kel_hal* kh, kel_channel* chans, uint32_t nchans);

/* Reset: register 0xA20C := 0. */
void kr7300_phy_a20c_clear(kel_hal* kh);
