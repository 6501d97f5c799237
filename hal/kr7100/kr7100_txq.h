// kr7100 transmit queues and descriptors: the ten QCU/DCU pairs programmed
// from their properties, transmit DMA start and stop (with a quiet-period
// kill of a stuck last frame), the FIFO trigger level, and the legacy
// descriptor with four rate series behind the device layer's descriptor
// calls. Queue set-up runs in the device layer's control path under its
// locks; the descriptor calls touch no register.
#pragma once

#include <cstdint>

#include "hal/kr7100/kr7100_state.h"

constexpr uint32_t KR7100_TX_QUEUE_NONE = 0xFFFFFFFF;
constexpr uint32_t KR7100_STOP_TX_DEFAULT_US = 4000;

/* Queue flags (word 3 of the queue state). */
constexpr uint32_t KR7100_TXQ_TXINT = 0x01;       // tx-ok and tx-error interrupts
constexpr uint32_t KR7100_TXQ_TXDESCINT = 0x02;
constexpr uint32_t KR7100_TXQ_TXEOLINT = 0x04;
constexpr uint32_t KR7100_TXQ_TXURNINT = 0x08;
constexpr uint32_t KR7100_TXQ_BACKOFF_DISABLE = 0x10;
constexpr uint32_t KR7100_TXQ_RDYTIME_EXP = 0x40;
constexpr uint32_t KR7100_TXQ_FRAG_BURST_BACKOFF = 0x80;

/* Transmit descriptor memory: eight hardware words within 24, then the
   status record kh_proc_tx_desc fills, found by the device layer at the
   descriptor length (capability 77) less its size. */
constexpr uint32_t KR7100_TX_DESC_LEN = 152;
constexpr uint32_t KR7100_TX_HW_BYTES = 96;
constexpr uint32_t KR7100_TX_STATUS_OFFSET = KR7100_TX_DESC_LEN - sizeof(kel_tx_status);
static_assert(KR7100_TX_STATUS_OFFSET >= KR7100_TX_HW_BYTES, "the status record follows the hardware words");

/* Frame flags of kh_set_11n_tx_desc and the rate scenario. */
constexpr uint32_t KR7100_TXDESC_CLRDMASK = 0x01;
constexpr uint32_t KR7100_TXDESC_NOACK = 0x02;
constexpr uint32_t KR7100_TXDESC_RTSENA = 0x04;
constexpr uint32_t KR7100_TXDESC_CTSENA = 0x08;
constexpr uint32_t KR7100_TXDESC_INTREQ = 0x10;
constexpr uint32_t KR7100_TXDESC_VEOL = 0x20;

uint32_t kr7100SetupTxQueue(kel_hal* kh, uint32_t type, const kel_hal_txq_info* props);
bool kr7100SetTxQueueProps(kel_hal* kh, uint32_t q, const kel_hal_txq_info* props);
bool kr7100GetTxQueueProps(kel_hal* kh, uint32_t q, kel_hal_txq_info* props);
bool kr7100ReleaseTxQueue(kel_hal* kh, uint32_t q);
bool kr7100ResetTxQueue(kel_hal* kh, uint32_t q);
uint32_t kr7100GetTxDP(kel_hal* kh, uint32_t q);
uint32_t kr7100NumTxPending(kel_hal* kh, uint32_t q);
bool kr7100StartTxDma(kel_hal* kh, uint32_t q);
/* Puts kr7100StartTxDma into slot 23 (the reset does, every time). */
void kr7100SelectStartTxDma(kel_hal* kh, uint32_t which);
/* False when the queue did not drain within the timeout (0: 4000 us), even
   when the quiet-period kill emptied it afterwards. */
bool kr7100StopTxDma(kel_hal* kh, uint32_t q, uint32_t timeout_us);
bool kr7100UpdateTxTrigLevel(kel_hal* kh, bool increase);
/* In: the queues the caller services; out: those with transmit interrupts,
   now taken from the pending set. */
void kr7100GetTxIntrQueue(kel_hal* kh, uint32_t* txqs);

void kr7100Set11nTxDesc(kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
                        uint32_t key_ix, uint32_t key_type, uint32_t flags);
bool kr7100FillTxDesc(kel_hal* kh, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t desc_id,
                      uint32_t qcu, uint32_t key_type, bool first_seg, bool last_seg, const void* ds0);
void kr7100Set11nRateScenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                              uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series, uint32_t nseries,
                              uint32_t flags, uint32_t smart_antenna);
void kr7100ClearTxDescStatus(kel_hal* kh, void* ds);
void kr7100GetDescLinkPtr(kel_hal* kh, void* ds, uint32_t** link);
void kr7100SetClearDestMask(kel_hal* kh, void* ds);
/* 0 with the status record filled, 15 while the chip owns the descriptor. */
uint32_t kr7100ProcTxDesc(kel_hal* kh, void* ds);
