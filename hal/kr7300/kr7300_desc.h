// kr7300 transmit descriptors and the transmit status ring: the two
// hardware formats, the slots that build descriptors (buffers, 802.11n
// frame words, rate series, aggregate and RIFS marks) and the consumption of
// status entries into kel_tx_status. The descriptor functions touch only
// the descriptor handed in; kh_proc_tx_desc advances the shared ring index
// and runs only from the device layer's transmit-completion work.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- transmit descriptor: 24 little-endian words in host memory ---------------- */

constexpr uint32_t KR7300_TXD_WORDS = 24;
struct kr7300_tx_desc {
    uint32_t w[KR7300_TXD_WORDS];
};
static_assert(sizeof(kr7300_tx_desc) == 96, "24 words");

/* word 0 */
constexpr uint32_t KR_TXD0_TAG_SHIFT = 16;
constexpr uint32_t KR_TXD0_TX = 1u << 15;
constexpr uint32_t KR_TXD0_BIT14 = 1u << 14;
constexpr uint32_t KR_TXD0_QCU_SHIFT = 8;
constexpr uint32_t KR_TXD0_LEN_23 = 23;
constexpr uint32_t KR_TXD0_LEN_24 = 24;         // MAC 0x280 and 0x2C0
/* words 3, 5, 7, 9: buffer length */
constexpr uint32_t KR_TXD_BUF_LEN_MASK = 0x0FFF0000;
constexpr uint32_t KR_TXD_BUF_LEN_SHIFT = 16;
/* word 10 */
constexpr uint32_t KR_TXD10_ID_SHIFT = 16;
constexpr uint32_t KR_TXD10_CHECKSUM = 0xFFFF;
/* word 11 */
constexpr uint32_t KR_TXD11_FRAME_LEN = 0xFFF;
constexpr uint32_t KR_TXD11_VIRT_MORE_FRAG = 1u << 12;
constexpr uint32_t KR_TXD11_BIT14 = 1u << 14;
constexpr uint32_t KR_TXD11_POWER_SHIFT = 16;   // bits 16-21
constexpr uint32_t KR_TXD11_POWER_MASK = 0x3Fu << 16;
constexpr uint32_t KR_TXD11_RTS = 1u << 22;
constexpr uint32_t KR_TXD11_BIT23 = 1u << 23;
constexpr uint32_t KR_TXD11_CLR_DEST_MASK = 1u << 24;
constexpr uint32_t KR_TXD11_DEST_IDX_VALID = 1u << 30;
constexpr uint32_t KR_TXD11_CTS = 1u << 31;
/* word 12 */
constexpr uint32_t KR_TXD12_PAPRD_MASK = 0x7u << 9;
constexpr uint32_t KR_TXD12_MORE = 1u << 12;
constexpr uint32_t KR_TXD12_DEST_IDX_SHIFT = 13;  // bits 13-19
constexpr uint32_t KR_TXD12_FRAME_TYPE_SHIFT = 20; // bits 20-23
constexpr uint32_t KR_TXD12_NO_ACK = 1u << 24;
constexpr uint32_t KR_TXD12_BIT27 = 1u << 27;
constexpr uint32_t KR_TXD12_BIT28 = 1u << 28;
constexpr uint32_t KR_TXD12_MORE_AGGR = 1u << 29;
constexpr uint32_t KR_TXD12_IS_AGGR = 1u << 30;
constexpr uint32_t KR_TXD12_MORE_RIFS = 1u << 31;
/* word 13 */
constexpr uint32_t KR_TXD13_BURST_DUR = 0x7FFF;
constexpr uint32_t KR_TXD13_DUR_UPDATE = 1u << 15;
constexpr uint32_t KR_TXD13_TRIES_SHIFT = 16;   // 4 bits per series
/* word 17 */
constexpr uint32_t KR_TXD17_AGGR_LEN = 0xFFFF;
constexpr uint32_t KR_TXD17_PAD_SHIFT = 18;     // bits 18-25
constexpr uint32_t KR_TXD17_PAD_MASK = 0xFFu << 18;
constexpr uint32_t KR_TXD17_ENC_SHIFT = 26;     // bits 26-28
constexpr uint32_t KR_TXD17_BIT31 = 1u << 31;
/* word 18: per series i bits 5i (40 MHz), 5i + 1 (short GI), 5i + 2..4 (chains), 28 + i (STBC) */
constexpr uint32_t KR_TXD18_RTSCTS_RATE_SHIFT = 20;
/* word 19 */
constexpr uint32_t KR_TXD19_FIXED = 0x20000000;
/* words 19-22: antenna byte in bits 16-23; words 20-22: power of series 1-3 in bits 24-29 */
constexpr uint32_t KR_TXD_ANT_SHIFT = 16;
constexpr uint32_t KR_TXD_SERIES_POWER_SHIFT = 24;

constexpr uint32_t KR7300_AGGR_MIN_DELIMS = 60;   // pad delimiters of a first subframe (chip option 23)
constexpr uint32_t KR7300_CHIP_OPTION_MIN_DELIMS = 1u << 23;
constexpr uint32_t KR7300_TX_POWER_MAX = 63;      // half dB, the 6-bit field
constexpr uint32_t KR7300_PER_DESC_POWER_BONUS = 10;

/* Caller flags of kh_set_11n_tx_desc and kh_set_11n_rate_scenario. The
   pass-through ones are placed only; their meaning is the device layer's. */
constexpr uint32_t KH_TXDESC_CLRDMASK = 0x01;
constexpr uint32_t KH_TXDESC_NOACK = 0x02;
constexpr uint32_t KH_TXDESC_RTSENA = 0x04;
constexpr uint32_t KH_TXDESC_CTSENA = 0x08;
constexpr uint32_t KH_TXDESC_PASS_20 = 0x20;      // word 11 bit 23
constexpr uint32_t KH_TXDESC_PASS_40 = 0x40;      // word 12 bit 27
constexpr uint32_t KH_TXDESC_PASS_80 = 0x80;      // word 12 bit 28
constexpr uint32_t KH_TXDESC_VMF = 0x100;
constexpr uint32_t KH_TXDESC_PASS_400 = 0x400;    // word 11 bit 14
constexpr uint32_t KH_TXDESC_PASS_10000 = 0x10000; // word 17 bit 31
constexpr uint32_t KH_KEY_INDEX_NONE = 0xFFFFFFFF;
constexpr uint32_t KH_ANTENNA_NONE = 0xFFFFFFFF;

/* ---- transmit status entry: 9 words, written by the chip ------------------------------ */

struct kr7300_tx_status_entry {
    uint32_t w[KR7300_TS_WORDS];
};
static_assert(sizeof(kr7300_tx_status_entry) == 36, "9 words");

constexpr uint32_t KR_TS0_TX = 1u << 15;
constexpr uint32_t KR_TS2_BA_VALID = 1u << 30;
constexpr uint32_t KR_TS3_EXCESSIVE_RETRIES = 1u << 1;
constexpr uint32_t KR_TS3_FIFO_UNDERRUN = 1u << 2;
constexpr uint32_t KR_TS3_FILTERED = 1u << 3;
constexpr uint32_t KR_TS3_BIT16 = 1u << 16;     // ts_flags 0x10, raises the trigger level
constexpr uint32_t KR_TS3_BIT17 = 1u << 17;     // ts_flags 0x08, raises the trigger level
constexpr uint32_t KR_TS3_DESC_CFG_ERR = 1u << 18;
constexpr uint32_t KR_TS3_TIMER_EXPIRED = 1u << 19;
constexpr uint32_t KR_TS8_DONE = 1u << 0;
constexpr uint32_t KR_TS8_TXOP_EXCEEDED = 1u << 17;

/* Checksum of descriptor words 0-9: their 32-bit sum with one end-around
   fold of the upper half into the lower. */
uint16_t kr7300_calc_desc_checksum(const void* ds);

/* Slots 26-33, 35, 36, 93, 138, 139, 146, 149-157, 163, 164. */
bool kr7300_fill_tx_desc(kel_hal* kh, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t desc_id,
                         uint32_t qcu, uint32_t key_type, bool first_seg, bool last_seg, const void* ds0);
void kr7300_set_desc_link(kel_hal* kh, void* ds, uint32_t link);
void kr7300_get_desc_link_ptr(kel_hal* kh, void* ds, uint32_t** link);
void kr7300_clear_tx_desc_status(kel_hal* kh, void* status_entry);
void kr7300_set_clear_dest_mask(kel_hal* kh, void* ds);
/* Consumes the entry at the ring index into the kel_tx_status: 0, or 15
   while the chip has not written it, or 3 for an entry without the tag
   (consumed and cleared). */
uint32_t kr7300_proc_tx_desc(kel_hal* kh, void* ts);
void kr7300_get_raw_tx_status(kel_hal* kh, uint32_t* raw_status);
void kr7300_get_tx_rate_code(kel_hal* kh, void* ds, kel_tx_status* ts);
void kr7300_tx_req_intr_desc(kel_hal* kh, void* ds);
uint32_t kr7300_calc_tx_airtime(kel_hal* kh, void* ds, const kel_tx_status* ts);
void kr7300_get_desc_info(kel_hal* kh, kel_hal_desc_info* info);
void kr7300_set_11n_tx_desc(kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
                            uint32_t key_ix, uint32_t key_type, uint32_t flags);
void kr7300_set_paprd_tx_desc(kel_hal* kh, void* ds, uint32_t chain);
uint32_t kr7300_get_tx_status_done(kel_hal* kh);
void kr7300_set_11n_rate_scenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                                  uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series,
                                  uint32_t nseries, uint32_t flags, uint32_t smart_antenna);
void kr7300_set_11n_aggr_first(kel_hal* kh, void* ds, uint32_t aggr_len);
void kr7300_set_11n_aggr_middle(kel_hal* kh, void* ds, uint32_t num_delims);
void kr7300_set_11n_aggr_last(kel_hal* kh, void* ds);
void kr7300_clr_11n_aggr(kel_hal* kh, void* ds);
void kr7300_set_11n_rifs_burst_middle(kel_hal* kh, void* ds);
void kr7300_clr_11n_rifs_burst(kel_hal* kh, void* ds);
void kr7300_set_11n_rifs_burst_last(kel_hal* kh, void* ds);
void kr7300_set_11n_aggr_rifs_burst(kel_hal* kh, void* ds);
void kr7300_set_11n_burst_duration(kel_hal* kh, void* ds, uint32_t burst_us);
void kr7300_set_11n_virtual_more_frag(kel_hal* kh, void* ds, bool on);
