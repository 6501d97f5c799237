// kr7300 board-level services: LEDs, antenna selection and the diversity
// combining settings, the RF-kill input and the Bluetooth-coexistence pin
// set-up that the reset performs, transmit power control, the RSSI-driven
// transmit power reduction and green-transmit mode of MAC 0x240
// (kr7300_antenna.cpp); and LNA diversity with the Bluetooth antenna on
// MAC 0x240 and 0x2C0 (kr7300_lna_div.cpp). The device layer serialises the
// calls with the reset; none takes a lock.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_records.h"
#include "hal/kr7300/kr7300_state.h"

/* LED register: bits 10-11 state pattern, 8-9 network LED, 7 and 9 power LED. */
constexpr uint32_t KR_MAC_LED = 0x1F04;
/* The transmit power control switch of the baseband. */
constexpr uint32_t KR_PHY_TPC_1 = 0xA3F0;

/* Slots 63-65. */
void kr7300_set_led_state(kel_hal* kh, uint32_t state);
void kr7300_set_power_led_state(kel_hal* kh, uint32_t on);
void kr7300_set_network_led_state(kel_hal* kh, uint32_t on);

/* Slots 206, 207: the combining settings in 0x9E28. The set leaves the
   register alone while a fixed antenna (switch modes 1-4) is in force on
   MAC 0x240 and 0x2C0. */
void kr7300_ant_div_comb_get_config(kel_hal* kh, kel_ant_comb_config* config);
void kr7300_ant_div_comb_set_config(kel_hal* kh, const kel_ant_comb_config* config);

/* Slot 94: no stored antenna configurations on this family; always 12. */
uint32_t kr7300_select_ant_config(kel_hal* kh, uint32_t cfg);
/* Slot 92: setting 0 restores the chain masks of the first call, 1 takes
   chain 0, 2 chain 1; a single-chain board only records the setting.
   Always true; *changed 1 when the masks were set. */
bool kr7300_set_antenna_switch(kel_hal* kh, uint32_t setting, const kel_channel* chan, uint8_t* tx_chainmask,
                               uint8_t* rx_chainmask, uint8_t* changed);
/* Slot 95. */
void kr7300_enable_tpc(kel_hal* kh);

/* The reset's: the RF-kill input programmed from the image's pin and polarity. */
void kr7300_enable_rf_kill(kel_hal* kh);
/* Slot 187. */
void kr7300_set_bt_coex_info(kel_hal* kh, const kel_hal_bt_coex_info* info);
/* The reset's: the coexistence pins for the scheme, then enable or disable. */
void kr7300_init_bt_coex(kel_hal* kh);

/* Slots 228-230. The RSSI-driven reduction works on MAC 0x240 only; on the
   other chips the state follows the RSSI but nothing is written. */
void kr7300_chk_rssi_update_tx_pwr(kel_hal* kh, int32_t rssi);
bool kr7300_is_rssi_tx_power_reduced(kel_hal* kh);
void kr7300_hwgreentx_set_pal_spare(kel_hal* kh, uint32_t value);
/* The reset's: the green-transmit control signals (MAC 0x240 in that mode). */
void kr7300_control_signals_for_green_tx_mode(kel_hal* kh);

/* Slot 10: the Bluetooth antenna used (1) or not for LNA diversity on the
   channel. True on chips without LNA diversity (nothing done); false for a
   channel not in the list or an image without diversity settings. */
bool kr7300_ant_ctrl_set_lna_div_use_bt_ant(kel_hal* kh, uint32_t enable, const kel_channel* chan);
