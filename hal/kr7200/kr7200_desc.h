// kr7200 transmit descriptors: the 22 hardware words (link, buffer, twelve
// control words, ten status words), the operations that fill them, the
// completion status record and the airtime of a completed frame. None of
// them touches a register; transmit path, no lock, no allocation.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

/* A transmit descriptor's memory: the hardware words, then the status
   record kh_proc_tx_desc fills. The device layer finds that record at the
   descriptor length (capability 77) less its size, so the length decides
   both. */
constexpr uint32_t KR7200_TX_DESC_LEN = 0x98;
constexpr uint32_t KR7200_TX_HW_BYTES = 96;
constexpr uint32_t KR7200_TX_STATUS_OFFSET = KR7200_TX_DESC_LEN - sizeof(kel_tx_status);
static_assert(KR7200_TX_STATUS_OFFSET >= KR7200_TX_HW_BYTES, "the status record follows the hardware words");

/* Frame flags of kh_set_11n_tx_desc. */
constexpr uint32_t KR7200_TXDESC_CLRDMASK = 0x01;
constexpr uint32_t KR7200_TXDESC_NOACK = 0x02;
constexpr uint32_t KR7200_TXDESC_INTREQ = 0x10;
constexpr uint32_t KR7200_TXDESC_VMF = 0x100;
/* Protection flags of the rate scenario. */
constexpr uint32_t KR7200_TXDESC_RTSENA = 0x04;
constexpr uint32_t KR7200_TXDESC_CTSENA = 0x08;

bool kr7200FillTxDesc(kel_hal* kh, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t desc_id,
                      uint32_t qcu, uint32_t key_type, bool first_seg, bool last_seg, const void* ds0);
void kr7200GetDescLinkPtr(kel_hal* kh, void* ds, uint32_t** link);
void kr7200ClearTxDescStatus(kel_hal* kh, void* ds);
void kr7200SetClearDestMask(kel_hal* kh, void* ds);
/* 0 with the status record filled, 15 while the chip owns the descriptor. */
uint32_t kr7200ProcTxDesc(kel_hal* kh, void* ds);
uint32_t kr7200CalcTxAirtime(kel_hal* kh, void* ds, const kel_tx_status* ts);
void kr7200GetDescInfo(kel_hal* kh, kel_hal_desc_info* info);
void kr7200Set11nTxDesc(kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
                        uint32_t key_ix, uint32_t key_type, uint32_t flags);
void kr7200Set11nRateScenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                              uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series, uint32_t nseries,
                              uint32_t flags, uint32_t smart_antenna);
void kr7200Set11nAggrFirst(kel_hal* kh, void* ds, uint32_t aggr_len);
void kr7200Set11nAggrMiddle(kel_hal* kh, void* ds, uint32_t num_delims);
void kr7200Set11nAggrLast(kel_hal* kh, void* ds);
void kr7200Clr11nAggr(kel_hal* kh, void* ds);
void kr7200Set11nRifsBurstMiddle(kel_hal* kh, void* ds);
void kr7200Set11nRifsBurstLast(kel_hal* kh, void* ds);
void kr7200Clr11nRifsBurst(kel_hal* kh, void* ds);
void kr7200Set11nAggrRifsBurst(kel_hal* kh, void* ds);
void kr7200Set11nBurstDuration(kel_hal* kh, void* ds, uint32_t burst_us);
void kr7200Set11nVirtualMoreFrag(kel_hal* kh, void* ds, bool on);
