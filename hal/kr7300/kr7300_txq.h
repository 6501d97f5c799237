// kr7300 transmit queues: allocation by type, each queue's contention and
// scheduling registers, the per-queue interrupt masks, stopping and aborting
// queue DMA, the shared transmit status ring and the FIFO trigger level.
// The device layer serialises set-up, reset and release; the trigger level
// is raised from its transmit-completion work.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Queue control unit (QCU) and DCF control unit (DCU) registers. */
constexpr uint32_t KR_Q_TXDP(uint32_t q) { return 0x0800 + 4 * q; }
constexpr uint32_t KR_Q_STATUS_RING_START = 0x0830;
constexpr uint32_t KR_Q_STATUS_RING_END = 0x0834;
constexpr uint32_t KR_Q_TXE = 0x0840;
constexpr uint32_t KR_Q_TXD = 0x0880;
constexpr uint32_t KR_Q_CBRCFG(uint32_t q) { return 0x08C0 + 4 * q; }
constexpr uint32_t KR_Q_RDYTIMECFG(uint32_t q) { return 0x0900 + 4 * q; }
constexpr uint32_t KR_Q_MISC(uint32_t q) { return 0x09C0 + 4 * q; }
constexpr uint32_t KR_Q_STS(uint32_t q) { return 0x0A00 + 4 * q; }
constexpr uint32_t KR_Q_RDYTIMESHDN = 0x0A40;
constexpr uint32_t KR_Q_DESC_CRCCHK = 0x0A44;
constexpr uint32_t KR_D_LCL_IFS(uint32_t q) { return 0x1040 + 4 * q; }
constexpr uint32_t KR_D_RETRY_LIMIT(uint32_t q) { return 0x1080 + 4 * q; }
constexpr uint32_t KR_D_CHNTIME(uint32_t q) { return 0x10C0 + 4 * q; }
constexpr uint32_t KR_D_MISC(uint32_t q) { return 0x1100 + 4 * q; }
constexpr uint32_t KR_D_GBL_IFS_MISC = 0x10F0;
constexpr uint32_t KR_TXCFG = 0x0030;
constexpr uint32_t KR_IMR_S0 = 0x00A4;             // transmit ok per queue
constexpr uint32_t KR_IMR_S1 = 0x00A8;             // transmit error (0-9), end of list (16-25)

constexpr uint32_t KR_Q_TXD_ALL = 0x3FF;
constexpr uint32_t KR_Q_STS_PEND_FRAMES = 0x3;
constexpr uint32_t KR_Q_RDYTIMECFG_EN = 0x01000000;
constexpr uint32_t KR_TXCFG_FTRIG_SHIFT = 4;       // bits 4-9
constexpr uint32_t KR_TXCFG_FTRIG_MAX = 63;
constexpr uint32_t KR_TXCFG_ADHOC_BEACON_ATIM = 1u << 11;
constexpr uint32_t KR_DIAG_FORCE_CH_IDLE = 1u << 22;   // of KR_DIAG_SW
constexpr uint32_t KR_PCU_MISC_ABORT = 0x01040000;    // bits 18 and 24
constexpr uint32_t KR_D_GBL_IFS_IGNORE_BACKOFF = 1u << 28;
constexpr uint32_t KR_QUIET_ENABLE_VALUE = 0xA0000;   // quiet control written by the queue kill

/* Queue flag bits of kel_hal_txq_info::flags. */
constexpr uint32_t KH_TXQ_TXINT_ENABLE = 0x01;     // transmit-ok and transmit-error interrupts
constexpr uint32_t KH_TXQ_TXDESCINT_ENABLE = 0x02; // no effect on this family
constexpr uint32_t KH_TXQ_TXEOLINT_ENABLE = 0x04;
constexpr uint32_t KH_TXQ_TXURNINT_ENABLE = 0x08;
constexpr uint32_t KH_TXQ_BACKOFF_DISABLE = 0x10;
constexpr uint32_t KH_TXQ_RDYTIME_EXP_POLICY = 0x40;
constexpr uint32_t KH_TXQ_FRAG_BURST_BACKOFF = 0x80;
constexpr uint32_t KH_TXQ_TYPE5 = 5;               // programmed by reset, never set up here

constexpr uint32_t KR7300_TX_QUEUE_NONE = 0xFFFFFFFF;
constexpr uint32_t KR7300_STOP_TX_DEFAULT_US = 4000;

/* Slots 13-22, 24, 25 and 37. */
bool kr7300_update_tx_trig_level(kel_hal* kh, bool increase);
uint16_t kr7300_get_tx_trig_level(kel_hal* kh);
/* The queue number of the type's queue (data: the lowest free of 0-5), or
   KR7300_TX_QUEUE_NONE. Writes no register. */
uint32_t kr7300_setup_tx_queue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props);
bool kr7300_set_tx_queue_props(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props);
bool kr7300_get_tx_queue_props(kel_hal* kh, uint32_t q, kel_hal_txq_info* props);
/* Marks the queue inactive and drops it from the interrupt masks; its
   queue registers are left as they are. */
bool kr7300_release_tx_queue(kel_hal* kh, uint32_t q);
/* Programs the queue's registers from its record; true for an inactive one. */
bool kr7300_reset_tx_queue(kel_hal* kh, uint32_t q);
uint32_t kr7300_get_tx_dp(kel_hal* kh, uint32_t q);
bool kr7300_set_tx_dp(kel_hal* kh, uint32_t q, uint32_t txdp);
uint32_t kr7300_num_tx_pending(kel_hal* kh, uint32_t q);
/* Stops one queue, killing a frame stuck on the air with a quiet period.
   Busy-waits up to twice the time-out; takes kh_hw_lock: PASSIVE or DISPATCH. */
bool kr7300_stop_tx_dma(kel_hal* kh, uint32_t q, uint32_t timeout_us);
/* Stops every queue; false (queues left disabled) when one does not drain. */
bool kr7300_abort_tx_dma(kel_hal* kh);
void kr7300_setup_tx_status_ring(kel_hal* kh, void* ring_va, uint32_t ring_pa, uint16_t count);
/* Empties the status ring and programs its bounds; reset calls it after
   every chip reset. */
void kr7300_reset_tx_status_ring(kel_hal* kh);
