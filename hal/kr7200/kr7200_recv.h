// kr7200 receive: the receive descriptor's nine status words into the
// receive status record, the receive DMA pointer, starting and stopping
// receive DMA and the PCU receiver, the receive filter and PHY-error mask,
// the packet-log register snapshot and the per-frame capture records.
// Descriptor processing runs in the device layer's receive path (DISPATCH,
// no lock, no allocation); the rest under its serialisation.
#pragma once

#include <cstdint>

#include "hal/kel_hal_capture.h"
#include "hal/kr7200/kr7200_state.h"

constexpr uint32_t KR7200_CR = 0x0008;
constexpr uint32_t KR7200_RXDP = 0x000C;
constexpr uint32_t KR7200_RXCFG = 0x0034;
constexpr uint32_t KR7200_RX_FILTER = 0x803C;
constexpr uint32_t KR7200_RX_STATE = 0x806C;
constexpr uint32_t KR7200_PHY_ERR_MASK = 0x810C;
constexpr uint32_t KR7200_PCU_PHY_ERR = 0x8338;

/* Receive filter bits interpreted here. */
constexpr uint32_t KR7200_RX_FILTER_PROM = 0x20;
constexpr uint32_t KR7200_RX_FILTER_PHYERR = 0x100;
constexpr uint32_t KR7200_RX_FILTER_PHYRADAR = 0x2000;
/* Descriptor set-up flag: an interrupt for this descriptor. */
constexpr uint32_t KR7200_RXDESC_INTREQ = 0x20;

/* Byte offset of the receive status record when the caller keeps it in the
   descriptor. */
constexpr uint32_t KR7200_RX_STATUS_OFFSET = 96;

uint32_t kr7200GetRxDP(kel_hal* kh, uint32_t queue);
void kr7200SetRxDP(kel_hal* kh, uint32_t rxdp, uint32_t queue);
bool kr7200StopDmaReceive(kel_hal* kh, uint32_t timeout_us);
void kr7200StartPcuReceive(kel_hal* kh, bool scanning);
void kr7200StopPcuReceive(kel_hal* kh);
uint32_t kr7200GetRxFilter(kel_hal* kh);
void kr7200SetRxFilter(kel_hal* kh, uint32_t bits);
void kr7200PromiscMode(kel_hal* kh, bool on);
bool kr7200SetRxAbort(kel_hal* kh, bool abort);
bool kr7200SetRxSelEvm(kel_hal* kh, bool select_evm, bool query_only);
bool kr7200SetupRxDesc(kel_hal* kh, void* ds, uint32_t size, uint32_t flags);
uint32_t kr7200ProcRxDesc(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, uint64_t tsf, kel_rx_status* rs);
uint32_t kr7200ProcRxDescFast(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, kel_rx_status* rs, void* buf);
uint32_t kr7200GetRxKeyIdx(kel_hal* kh, void* ds, uint8_t* key_ix, uint8_t* status);
void kr7200ReadPktlogReg(kel_hal* kh, uint32_t* filter, uint32_t* rx_config, uint32_t* phy_err_mask,
                         uint32_t* mac_pcu_phy_err);
void kr7200WritePktlogReg(kel_hal* kh, bool enable, uint32_t filter, uint32_t rx_config, uint32_t phy_err_mask,
                          uint32_t mac_pcu_phy_err);
/* The 64-byte record and the PPI fields of a received frame from its
   descriptor's status words and the status record rs (kh_proc_rx_desc's). */
void kr7200FillRadiotapHdr(kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi, void* ds,
                           const kel_rx_status* rs);
