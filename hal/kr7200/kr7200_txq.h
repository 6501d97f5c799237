// kr7200 transmit queues: the ten QCU/DCU pairs programmed from their
// properties, transmit DMA start, stop and abort, the FIFO trigger level and
// the per-queue transmit interrupt masks; and the two channel queries of the
// same slot group. The device layer serialises queue operations under its
// queue locks and the reset protocol; only the pending-queue bitmap is shared
// with the interrupt path (interlocked).
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

constexpr uint32_t KR7200_TX_QUEUE_NONE = 0xFFFFFFFF;
constexpr uint32_t KR7200_STOP_TX_DEFAULT_US = 4000;

/* Queue flags. */
constexpr uint32_t KR7200_TXQ_TXINT = 0x01;       // tx-ok and tx-error interrupts
constexpr uint32_t KR7200_TXQ_TXDESCINT = 0x02;
constexpr uint32_t KR7200_TXQ_TXEOLINT = 0x04;
constexpr uint32_t KR7200_TXQ_TXURNINT = 0x08;
constexpr uint32_t KR7200_TXQ_BACKOFF_DISABLE = 0x10;
constexpr uint32_t KR7200_TXQ_RDYTIME_EXP = 0x40;
constexpr uint32_t KR7200_TXQ_FRAG_BURST_BACKOFF = 0x80;
constexpr uint32_t HAL_TX_QUEUE_CFEND = 6;  // queue type of the CF-End queue

/* Registers. */
constexpr uint32_t KR7200_TXCFG = 0x0030;
constexpr uint32_t KR7200_IMR_S0 = 0x00A4;
constexpr uint32_t KR7200_IMR_S1 = 0x00A8;
constexpr uint32_t KR7200_IMR_S2 = 0x00AC;
constexpr uint32_t KR7200_Q_TXDP(uint32_t q) { return 0x0800 + 4 * q; }
constexpr uint32_t KR7200_Q_TXE = 0x0840;
constexpr uint32_t KR7200_Q_TXD = 0x0880;
constexpr uint32_t KR7200_Q_CBR(uint32_t q) { return 0x08C0 + 4 * q; }
constexpr uint32_t KR7200_Q_RDYTIMECFG(uint32_t q) { return 0x0900 + 4 * q; }
constexpr uint32_t KR7200_Q_MISC(uint32_t q) { return 0x09C0 + 4 * q; }
constexpr uint32_t KR7200_Q_STS(uint32_t q) { return 0x0A00 + 4 * q; }
constexpr uint32_t KR7200_Q_RDYTIMESHDN = 0x0A40;
constexpr uint32_t KR7200_D_LCL_IFS(uint32_t q) { return 0x1040 + 4 * q; }
constexpr uint32_t KR7200_D_RETRY(uint32_t q) { return 0x1080 + 4 * q; }
constexpr uint32_t KR7200_D_CHNTIME(uint32_t q) { return 0x10C0 + 4 * q; }
constexpr uint32_t KR7200_D_GBL_MISC = 0x10F0;
constexpr uint32_t KR7200_D_MISC(uint32_t q) { return 0x1100 + 4 * q; }
constexpr uint32_t KR7200_DIAG_SW = 0x8048;
constexpr uint32_t KR7200_DIAG_FORCE_CH_IDLE = 0x00400000;
constexpr uint32_t KR7200_TSF_L32 = 0x804C;
constexpr uint32_t KR7200_QUIET1 = 0x8100;
constexpr uint32_t KR7200_QUIET_NEXT = 0x8218;
constexpr uint32_t KR7200_QUIET_PERIOD = 0x8238;
constexpr uint32_t KR7200_TIMER_MODE = 0x8240;
constexpr uint32_t KR7200_TIMER_MODE_QUIET = 0x40;
constexpr uint32_t KR7200_PCU_MISC = 0x8120;

uint32_t kr7200SetupTxQueue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props);
bool kr7200SetTxQueueProps(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props);
bool kr7200GetTxQueueProps(kel_hal* kh, uint32_t q, kel_hal_txq_info* props);
bool kr7200ReleaseTxQueue(kel_hal* kh, uint32_t q);
bool kr7200ResetTxQueue(kel_hal* kh, uint32_t q);
uint32_t kr7200GetTxDP(kel_hal* kh, uint32_t q);
uint32_t kr7200NumTxPending(kel_hal* kh, uint32_t q);
bool kr7200StartTxDma(kel_hal* kh, uint32_t q);
bool kr7200StopTxDma(kel_hal* kh, uint32_t q, uint32_t timeout_us);
bool kr7200AbortTxDma(kel_hal* kh);
bool kr7200UpdateTxTrigLevel(kel_hal* kh, bool increase);
/* In: the queues the caller services; out: those of them with transmit
   interrupts, now taken from the pending set. DISPATCH or PASSIVE. */
void kr7200GetTxIntrQueue(kel_hal* kh, uint32_t* txqs);
kel_hal_chan_entry* kr7200GetExtensionChannel(kel_hal* kh);
bool kr7200IsFastClockEnabled(kel_hal* kh);
