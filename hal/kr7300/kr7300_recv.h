// kr7300 receive: the 12-word receive status the chip writes at the start of
// each receive buffer and its translation into kel_rx_status, and the
// receive controls (queue pointers, filters, EVM selection, PCU and DMA
// start and stop, the receive abort, the packet-log registers). Status
// decoding touches only the buffer and record handed in; the controls run
// under the device layer's serialisation of reset and receive start/stop.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- receive status: the first 12 little-endian words of a receive buffer ---- */

constexpr uint32_t KR7300_RXS_WORDS = 12;
struct kr7300_rx_status {
    uint32_t w[KR7300_RXS_WORDS];
};
static_assert(sizeof(kr7300_rx_status) == 48, "12 words");

constexpr uint32_t KR_RXS0_KIND = 3u << 14;     // 0 for a receive status
constexpr uint32_t KR_RXS2_DATA_LEN = 0xFFF;
constexpr uint32_t KR_RXS2_MORE = 1u << 12;
constexpr uint32_t KR_RXS4_HALF_GI = 1u << 0;
constexpr uint32_t KR_RXS4_2040 = 1u << 1;
constexpr uint32_t KR_RXS11_DONE = 1u << 0;
constexpr uint32_t KR_RXS11_FRAME_OK = 1u << 1;
constexpr uint32_t KR_RXS11_CRC_ERR = 1u << 2;
constexpr uint32_t KR_RXS11_DECRYPT_CRC_ERR = 1u << 3;
constexpr uint32_t KR_RXS11_PHY_ERR = 1u << 4;
constexpr uint32_t KR_RXS11_MIC_ERR = 1u << 5;
constexpr uint32_t KR_RXS11_BIT6 = 1u << 6;
constexpr uint32_t KR_RXS11_BIT7 = 1u << 7;
constexpr uint32_t KR_RXS11_KEY_IDX_VALID = 1u << 8;
constexpr uint32_t KR_RXS11_MORE_AGGR = 1u << 16;
constexpr uint32_t KR_RXS11_AGGR = 1u << 17;
constexpr uint32_t KR_RXS11_BIT18 = 1u << 18;   // with PHY error 23: not an error
constexpr uint32_t KR_RXS11_BIT28 = 1u << 28;
constexpr uint32_t KR_RXS11_BIT30 = 1u << 30;
constexpr uint32_t KR_RXS11_BIT31 = 1u << 31;
constexpr uint32_t KR7300_PHYERR_23 = 23;

/* Receive registers. */
constexpr uint32_t KR_CR = 0x0008;
constexpr uint32_t KR_CR_RXD = 0x20;            // disables receive DMA
constexpr uint32_t KR_CR_RX_ACTIVE = 0xC;       // bits 2-3
constexpr uint32_t KR_RXCFG = 0x0034;
constexpr uint32_t KR_RXCFG_PHY_ERR = 1u << 4;
constexpr uint32_t KR_MAC_MISC = 0x0058;        // observation select
constexpr uint32_t KR_MAC_MISC_DMA_OBS = 0x8100;
constexpr uint32_t KR_RXDP_HP = 0x0074;
constexpr uint32_t KR_RXDP_LP = 0x0078;
constexpr uint32_t KR_DMADBG_7 = 0x00FC;
constexpr uint32_t KR_DMADBG_7_ACTIVE = 0xF00;  // bits 8-11
constexpr uint32_t KR_RX_FILTER = 0x803C;
constexpr uint32_t KR_MCAST_FIL0 = 0x8040;
constexpr uint32_t KR_MCAST_FIL1 = 0x8044;
constexpr uint32_t KR_DIAG_RX_DIS = 1u << 5;    // of KR_DIAG_SW
constexpr uint32_t KR_DIAG_RX_ABORT = 1u << 25;
constexpr uint32_t KR_OBS_BUS_1 = 0x806C;
constexpr uint32_t KR_OBS_BUS_1_RX_STATE = 0x1F00000;  // bits 20-24
constexpr uint32_t KR_PHY_ERR_MASK = 0x810C;
constexpr uint32_t KR_PHY_ERR_MASK_RADAR = 0x20;
constexpr uint32_t KR_PHY_ERR_MASK_OTHERS = 0x2020000;
constexpr uint32_t KR_PCU_MISC_SEL_EVM = 1u << 27;
constexpr uint32_t KR_MAC_PCU_PHY_ERR = 0x8338;

/* Receive filter bits. */
constexpr uint32_t KH_RX_FILTER_PROM = 0x20;
constexpr uint32_t KH_RX_FILTER_PHYERR = 0x100;
constexpr uint32_t KH_RX_FILTER_PHYRADAR = 0x2000;
constexpr uint32_t KR_RX_FILTER_ALWAYS = 0x1400;       // bits 10 and 12
constexpr uint32_t KR_RX_FILTER_MORVATH_TESSELIN = 0x80000;

constexpr uint32_t KR7300_STOP_RX_DEFAULT_US = 10000;
constexpr uint8_t KR7300_RX_KEYIX_NONE = 255;

/* Slots 38-48, 50-52 and 222-224. */
uint32_t kr7300_get_rx_dp(kel_hal* kh, uint32_t queue);
void kr7300_set_rx_dp(kel_hal* kh, uint32_t rxdp, uint32_t queue);
void kr7300_enable_receive(kel_hal* kh);
/* Busy-waits up to 20 ms; register 0x58 is restored on every path. */
bool kr7300_stop_dma_receive(kel_hal* kh, uint32_t timeout_us);
void kr7300_start_pcu_receive(kel_hal* kh, bool scanning);
void kr7300_stop_pcu_receive(kel_hal* kh);
void kr7300_set_multicast_filter(kel_hal* kh, uint32_t filter_lo, uint32_t filter_hi);
uint32_t kr7300_get_rx_filter(kel_hal* kh);
void kr7300_set_rx_filter(kel_hal* kh, uint32_t bits);
bool kr7300_set_rx_sel_evm(kel_hal* kh, bool select_evm, bool query_only);
/* Busy-waits up to 100 ms for the receive state machine to go idle. */
bool kr7300_set_rx_abort(kel_hal* kh, bool abort);
uint32_t kr7300_proc_rx_desc(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, uint64_t tsf, kel_rx_status* rs);
uint32_t kr7300_get_rx_key_idx(kel_hal* kh, void* ds, uint8_t* key_ix, uint8_t* status);
/* Decodes the status at the start of buf: 0, 15 while the chip has not
   finished with the buffer, 12 for a status without the tag. */
uint32_t kr7300_proc_rx_desc_fast(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, kel_rx_status* rs, void* buf);
void kr7300_promisc_mode(kel_hal* kh, bool on);
void kr7300_read_pktlog_reg(kel_hal* kh, uint32_t* filter, uint32_t* rx_config, uint32_t* phy_err_mask,
                            uint32_t* mac_pcu_phy_err);
void kr7300_write_pktlog_reg(kel_hal* kh, bool enable, uint32_t filter, uint32_t rx_config, uint32_t phy_err_mask,
                             uint32_t mac_pcu_phy_err);
