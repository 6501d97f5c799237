// Bluetooth coexistence of the kr7200 family over GPIO wiring (two- and
// three-wire schemes), the LNA antenna-combining configuration, the kr7230's
// Bluetooth-driven antenna selection and the strong-signal transmit power
// of the single-chip members. Called under the device layer's serialisation
// of hardware access; no lock of its own.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"

constexpr uint32_t KR7200_BTCOEX_THREE_WIRE = 4;
/* kh_btcoex_flags */
constexpr uint32_t KR7200_BTCOEX_LOW_ACK_POWER = 0x1;
constexpr uint32_t KR7200_BTCOEX_LOW_TX_POWER = 0x2;
constexpr uint32_t KR7200_BTCOEX_ANT_REQUESTED = 0x4;
constexpr uint32_t KR7200_BTCOEX_ANT_ON = 0x8;

void kr7200SetBtCoexInfo(kel_hal* kh, const kel_hal_bt_coex_info* info);
void kr7200BtCoexConfig(kel_hal* kh, const kel_hal_bt_coex_config* config);
void kr7200BtCoexSetQcuThresh(kel_hal* kh, uint32_t value);
void kr7200BtCoexSetWeights(kel_hal* kh, uint32_t value);
void kr7200BtCoexSetBmissThresh(kel_hal* kh, uint32_t value);
void kr7200BtCoexSetParameter(kel_hal* kh, uint32_t type, uint32_t value);
uint32_t kr7200BTCoexEnable(kel_hal* kh);
void kr7200BTCoexDisable(kel_hal* kh);
/* The wiring and the enabled or disabled state again, at the end of a reset
   (scheme not 0). */
void kr7200InitBTCoex(kel_hal* kh);
uint32_t kr7200GetBTActiveGpio(kel_hal* kh, uint32_t unused, uint32_t a, uint32_t b);
uint32_t kr7200GetWlanActiveGpio(kel_hal* kh, uint32_t unused, uint32_t value, uint32_t b);
void kr7200BTCoexAntennaDiversity(kel_hal* kh);
void kr7200AntDivCombGetConfig(kel_hal* kh, kel_ant_comb_config* config);
void kr7200AntDivCombSetConfig(kel_hal* kh, const kel_ant_comb_config* config);
void kr7200ChkRSSIUpdateTxPwr(kel_hal* kh, int32_t rssi);
