// kr7300 chip reset control: the RTC reset block (warm, cold and power-on
// resets), the PLL and clock programming, the baseband start, and the
// radio-bus hand-over between the baseband and software. The full reset
// uses kr7300_chip_reset at its start, attach the power-on reset and a PLL
// programming without a channel, the power-mode code the power-on reset to
// wake the chip, the fast channel change and the calibrations the radio-bus
// hand-over. All at PASSIVE on paths the device layer serialises; nothing
// here takes a lock; waits are busy stalls of at most 25 us each.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_state.h"

/* kr7300_set_reset_reg types. */
constexpr uint32_t KR7300_RESET_POWER_ON = 0;
constexpr uint32_t KR7300_RESET_WARM = 1;   // MAC and baseband
constexpr uint32_t KR7300_RESET_COLD = 2;   // also the host interface; the TSF is carried across

/* RTC block registers. */
constexpr uint32_t KR_RTC_RC = 0x7000;           // 1 warm, 3 cold; bits 0-1 read 0 when done
constexpr uint32_t KR_RTC_PLL_CONTROL = 0x7014;
constexpr uint32_t KR_RTC_SLEEP_CLK = 0x7034;    // 2 after every reset and mode change (MCI chips)
constexpr uint32_t KR_RTC_PLL_CONTROL2 = 0x7038;
constexpr uint32_t KR_RTC_CLOCK = 0x703C;
constexpr uint32_t KR_RTC_RESET = 0x7040;        // bit 0: 0 holds the RTC in reset
constexpr uint32_t KR_RTC_DERIVED_CLK = 0x7048;
constexpr uint32_t KR_RTC_FORCE_WAKE = 0x704C;   // bit 0 force wake; 3 before every reset
constexpr uint32_t KR_RTC_STATUS_MASK = 0x3F;
constexpr uint32_t KR_RTC_RESET_TIMEOUT_US = 100000;

/* Baseband. */
constexpr uint32_t KR_PHY_ACTIVE = 0xA20C;
constexpr uint32_t KR_PHY_RFBUS_REQ = 0xA23C;
constexpr uint32_t KR_PHY_RFBUS_GRANT = 0xA240;
constexpr uint32_t KR_PHY_SETTLE = 0xA254;       // bits 0-13: settle time
constexpr uint32_t KR_PHY_RESTART_REG = 0x9E24;  // bit 0: PHY restart enabled

/* Warm reset, wake, regulator (MAC 0x200 revisions 0-2), PLL and RF mode for
   the channel (none: no RF mode). False when a reset or the wake fails;
   nothing after the failing step is done. */
bool kr7300_chip_reset(kel_hal* kh, const kel_channel* chan);
/* Type 0 power-on, 1 warm, 2 cold; false for other types or a failed reset. */
bool kr7300_set_reset_reg(kel_hal* kh, uint32_t type);
/* Warm (1) or cold (2) reset through KR_RTC_RC: false when its bits never
   clear ("RTC stuck in MAC reset"). A cold reset puts the TSF back advanced
   by the time the reset took, measured on the performance counter. */
bool kr7300_set_reset(kel_hal* kh, uint32_t type);
/* RTC reset, wait for the RTC, revisions read again, then a warm reset. */
bool kr7300_set_reset_power_on(kel_hal* kh);
/* PLL and clock registers for the reference clock and the channel's band
   (none: as for a 2 GHz channel). */
void kr7300_init_pll(kel_hal* kh, const kel_channel* chan);
/* Slot 4: wake, cold reset, PLL without a channel. */
bool kr7300_disable(kel_hal* kh);
/* Slot 3: the shared antenna to Bluetooth on the combo chips, warm reset,
   PLL without a channel. */
bool kr7300_phy_disable(kel_hal* kh);
/* Takes the radio bus from the baseband: false when no grant comes within
   100 ms. */
bool kr7300_rfbus_request(kel_hal* kh);
void kr7300_rfbus_release(kel_hal* kh);
/* Slot 97: PHY restart off (disable true) or on; the register read back. */
uint32_t kr7300_disable_phy_restart(kel_hal* kh, bool disable);
/* Baseband on, then the settle time of the channel's modulation plus 100 us. */
void kr7300_init_bb(kel_hal* kh, const kel_channel* chan);
