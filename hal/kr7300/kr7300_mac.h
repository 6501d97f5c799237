// kr7300 TSF, MAC timing, addresses and counters: the small register
// services the device layer uses around association, beaconing and channel
// statistics. The device layer serialises these calls; only the quiet-time
// enable bit is changed under kh_hw_lock, which the beacon timers share.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Registers of this area. */
constexpr uint32_t KR_STA_ID1 = 0x8004;          // bits 16-17 operating mode
constexpr uint32_t KR_BSS_ID0 = 0x8008;
constexpr uint32_t KR_BSS_ID1 = 0x800C;
constexpr uint32_t KR_TIME_OUT = 0x8014;         // bits 0-13 ACK time-out, clocks
constexpr uint32_t KR_RESET_TSF = 0x8020;
constexpr uint32_t KR_RESET_TSF_ONE_SHOT = 0x01000000;
constexpr uint32_t KR_TSF_L32 = 0x804C;
constexpr uint32_t KR_TSF_U32 = 0x8050;
constexpr uint32_t KR_TSF2_L32 = 0x83D0;
constexpr uint32_t KR_TSF2_U32 = 0x83D4;
constexpr uint32_t KR_SLP32_MODE = 0x8244;
constexpr uint32_t KR_SLP32_TSF_WRITE_STATUS = 1u << 21;
constexpr uint32_t KR_BSSMSKL = 0x80E0;
constexpr uint32_t KR_BSSMSKU = 0x80E4;
constexpr uint32_t KR_D_GBL_IFS_SLOT = 0x1070;
constexpr uint32_t KR_MIBC = 0x40;
constexpr uint32_t KR_MIBC_CLEAR = 1u << 2;
constexpr uint32_t KR_TFCNT = 0x80EC;            // transmit frames
constexpr uint32_t KR_RFCNT = 0x80F0;            // receive frames
constexpr uint32_t KR_RCCNT = 0x80F4;            // receive clear
constexpr uint32_t KR_CCCNT = 0x80F8;            // cycles
constexpr uint32_t KR_EXT_RCCNT = 0x8328;        // extension receive clear
constexpr uint32_t KR_DIAG_SW = 0x8048;          // bits 28, 29 receive-clear control
constexpr uint32_t KR_2040_MODE = 0x8318;
constexpr uint32_t KR_DEF_ANTENNA = 0x8058;
constexpr uint32_t KR_PHY_CCA = 0x9E1C;
constexpr uint32_t KR_PHY_CUR_RSSI = 0xCF84;
constexpr uint32_t KR_QUIET1 = 0x80FC;           // bit 17 quiet acknowledge/CTS allow
constexpr uint32_t KR_QUIET2 = 0x8100;           // bits 16-31 duration
constexpr uint32_t KR_QUIET_NEXT = 0x8218;       // next start, time units
constexpr uint32_t KR_QUIET_PERIOD = 0x8238;     // period << 10
constexpr uint32_t KR_TIMER_MODE = 0x8240;       // bit 6 quiet time on; kh_hw_lock
constexpr uint32_t KR_TIMER_MODE_QUIET = 1u << 6;
constexpr uint32_t KR_PCU_MISC = 0x8120;         // 18/24 transmit abort, 27 EVM select, 28 key search always

/* kr7300_set_quiet: the TSF crossed a time unit on both tries. */
constexpr uint32_t KR7300_QUIET_TSF_MOVED = 3;

/* The extension-busy answer when no percentage can be given. */
constexpr uint32_t KR7300_EXT_BUSY_UNKNOWN = 255;

/* The MAC programmed for an operating mode (HAL_M_*); other values do nothing. */
void kr7300_set_operating_mode(kel_hal* kh, uint32_t opmode);

/* Microseconds <-> MAC clocks at the current channel, doubled / halved on
   HT40. The clocks-to-microseconds direction is shared with kr7200. */
uint32_t kr7300_usec_to_clks(kel_hal* kh, uint32_t usec);
uint32_t kr7300_clks_to_usec(kel_hal* kh, uint32_t clks);

/* Slots 76-80. */
uint32_t kr7300_get_tsf32(kel_hal* kh);
uint64_t kr7300_get_tsf64(kel_hal* kh);
uint32_t kr7300_get_tsf2_32(kel_hal* kh);
uint64_t kr7300_get_tsf2_64(kel_hal* kh);
void kr7300_reset_tsf(kel_hal* kh);

/* Slots 58-61, 66, 67, 6. */
void kr7300_get_mac_address(kel_hal* kh, uint8_t* mac);
bool kr7300_set_mac_address(kel_hal* kh, const uint8_t* mac);
void kr7300_get_bss_id_mask(kel_hal* kh, uint8_t* mask);
bool kr7300_set_bss_id_mask(kel_hal* kh, const uint8_t* mask);
void kr7300_write_associd(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
void kr7300_force_tsf_sync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
void kr7300_set_pcu_config(kel_hal* kh);

/* Slots 87-89: false (value left unset) outside the register's range. */
bool kr7300_set_slot_time(kel_hal* kh, uint32_t us);
bool kr7300_set_ack_timeout(kel_hal* kh, uint32_t us);
uint32_t kr7300_get_ack_timeout(kel_hal* kh);

/* Slot 91: 0, or 3 when the TSF moved into another time unit on both tries.
   Takes kh_hw_lock: PASSIVE or DISPATCH. */
uint32_t kr7300_set_quiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags);

/* Slot 158 and the RIFS receive delay that reset and the key cache also set. */
bool kr7300_set_11n_rx_rifs(kel_hal* kh, bool enable);
bool kr7300_set_rifs_delay(kel_hal* kh, bool enable);

/* Slots 165-169. */
uint32_t kr7300_get_11n_ext_busy(kel_hal* kh);
void kr7300_set_11n_mac2040(kel_hal* kh, uint32_t mode);
uint32_t kr7300_get_11n_rx_clear(kel_hal* kh);
void kr7300_set_11n_rx_clear(kel_hal* kh, uint32_t flags);
bool kr7300_get_mib_cycle_counts_pct(kel_hal* kh, uint32_t* rx_clear_pct, uint32_t* rx_frame_pct,
                                     uint32_t* tx_frame_pct);

/* Slots 82, 83, 85, 182-186. */
void kr7300_update_mib_mac_stats(kel_hal* kh);
void kr7300_get_mib_mac_stats(kel_hal* kh, kel_hal_mib_stats* stats);
uint32_t kr7300_get_def_antenna(kel_hal* kh);
void kr7300_get_mib_cycle_counts(kel_hal* kh, kel_hal_cycle_counts* counts);
void kr7300_get_vow_stats(kel_hal* kh, kel_hal_vow_stats* stats, uint32_t mask);
void kr7300_clear_mib_counters(kel_hal* kh);
uint32_t kr7300_get_cca_threshold(kel_hal* kh);
uint32_t kr7300_get_cur_rssi(kel_hal* kh);
