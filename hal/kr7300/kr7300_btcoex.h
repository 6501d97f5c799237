// kr7300 wired Bluetooth coexistence: the MAC's coexistence unit driven by
// the Bluetooth chip's active/priority GPIO signals, its mode and weight
// registers, and the coexistence parameters (ACK power, transmit power, LNA
// diversity, concurrent transmission, quiet ACK) the message interface
// shares. The device layer serialises the calls.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Registers of the wired unit. */
constexpr uint32_t KR_BT_COEX_MODE = 0x8170;
constexpr uint32_t KR_BT_COEX_WEIGHT = 0x8174;
constexpr uint32_t KR_BT_COEX_MODE2 = 0x817C;
constexpr uint32_t KR_BT_COEX_WEIGHT2 = 0x81C4;
constexpr uint32_t KR_BT_COEX_BT_WEIGHT0 = 0x83AC;   // 0x83AC-0x83B8
constexpr uint32_t KR_PHY_PEAK_DET_CTRL_1 = 0x9E3C;   // bit 1
constexpr uint32_t KR_BT_COEX_MODE_DISABLED = 0x1C00;
constexpr uint32_t KR_ACK_POWER_DEFAULT = 0x3F3F3F;
constexpr uint32_t KR_QUIET_ACK_CTS_ALLOW = 1u << 17; // of KR_QUIET1 (0x80FC)
constexpr uint32_t KR_HOSTIF_GPIO_OUTPUT_CTRL = 37;   // two bits per pin

/* Parameter ids of slot 192. */
constexpr uint32_t KR7300_COEX_PARAM_LOW_ACK_PWR = 0;
constexpr uint32_t KR7300_COEX_PARAM_LOWER_TX_PWR = 1;
constexpr uint32_t KR7300_COEX_PARAM_LNA_DIV = 2;
constexpr uint32_t KR7300_COEX_PARAM_CONCUR_TX = 3;
constexpr uint32_t KR7300_COEX_PARAM_STOMP_LOW_A = 4;
constexpr uint32_t KR7300_COEX_PARAM_ACK_SENSITIVE = 5;
constexpr uint32_t KR7300_COEX_PARAM_STOMP_LOW_B = 6;

/* Slots 188-194, 197, 198 (190, 193, 194 are replaced on the combo chips). */
void kr7300_bt_coex_config(kel_hal* kh, const kel_hal_bt_coex_config* config);
void kr7300_bt_coex_set_qcu_thresh(kel_hal* kh, uint32_t qnum);
void kr7300_bt_coex_set_weights(kel_hal* kh, uint32_t stomp);
void kr7300_bt_coex_set_bmiss_thresh(kel_hal* kh, uint32_t thresh);
void kr7300_bt_coex_set_parameter(kel_hal* kh, uint32_t type, uint32_t value);
void kr7300_bt_coex_disable(kel_hal* kh);
uint32_t kr7300_bt_coex_enable(kel_hal* kh);
uint32_t kr7300_bt_coex_get_peakdet(kel_hal* kh);
void kr7300_bt_coex_set_peakdet(kel_hal* kh, uint32_t setting);

/* The LNA-diversity step of parameter 2 (MAC 0x240 and 0x2C0). */
void kr7300_bt_coex_apply_lna_div(kel_hal* kh, uint32_t enable);
/* The stored transmit power limit applied again through slot 9, when the
   slot is filled. */
void kr7300_bt_coex_reapply_tx_power(kel_hal* kh);
