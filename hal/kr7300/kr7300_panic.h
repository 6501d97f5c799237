// kr7300 baseband panic watchdog, the hang checks the device layer polls and
// the card-presence test.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Baseband panic watchdog registers. */
constexpr uint32_t KR_PHY_WATCHDOG_STATUS = 0xA7C0;
constexpr uint32_t KR_PHY_WATCHDOG_CTL_1 = 0xA7C4;
constexpr uint32_t KR_PHY_WATCHDOG_CTL_2 = 0xA7C8;
constexpr uint32_t KR_PHY_GEN_CTRL = 0xA204;
constexpr uint32_t KR_PHY_WATCHDOG_STATUS_CLR = 1u << 3;   // the latched-panic bit
constexpr uint32_t KR7300_BB_PANIC_WATCHDOG_MAX_MS = 10000;
/* The status the report and the radar recovery treat as a known, benign one. */
constexpr uint32_t KR7300_BB_PANIC_RADAR = 0x04000539;
constexpr uint32_t KR7300_BB_PANIC_MAC300_BENIGN = 0x04000409;

/* Arms the watchdog with kh_bb_panic_watchdog_ms (0 disables it). Reset, PASSIVE. */
void kr7300_config_bb_panic_watchdog(kel_hal* kh);
/* Latches the watchdog status into kh_bb_panic_status and acknowledges it.
   The pending-interrupt read, device interrupt level. */
void kr7300_handle_bb_panic(kel_hal* kh);
/* Slot 208: the decoded report through the hardware-layer report print. */
void kr7300_print_bb_panic_info(kel_hal* kh);
/* Slots 159, 160: true when a hang is found; this family's capability mask
   enables neither check. */
bool kr7300_detect_bb_hang(kel_hal* kh);
bool kr7300_detect_mac_hang(kel_hal* kh);
/* Slot 81: true when the card answers with the revision found at attach. */
bool kr7300_detect_card_present(kel_hal* kh);
