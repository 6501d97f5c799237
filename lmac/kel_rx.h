// The receive side of the transmit and receive engine: the enhanced-DMA
// receive FIFOs, a node's per-tid reorder record, the receive indication
// record handed to the protocol layer, and the routines of the legacy ring,
// the enhanced-DMA FIFOs and per-frame processing. Routines of later units
// the receive side calls are declared here with their owners' names.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_buf.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_dev_ops;
struct kel_node;

/* One enhanced-DMA receive FIFO (0 high priority, 1 low priority). */
struct kel_rx_fifo {
    wbuf** rxfifo;                      // one slot per hardware entry; null = empty
    uint8_t rxfifoheadindex;            // next slot the chip completes
    uint8_t rxfifotailindex;            // next slot to fill
    uint8_t rxfifodepth;                // buffers in the FIFO
    uint32_t rxfifohwsize;              // slots, a power of two
    LIST_ENTRY rxqueue;                 // completed, not yet processed
    kdl_os_spinlock rxqlock;
};
constexpr uint32_t KEL_RX_QUEUE_HP = 0;
constexpr uint32_t KEL_RX_QUEUE_LP = 1;
constexpr uint32_t KEL_NUM_RX_FIFOS = 2;

/* Singly linked list through bf_next (records waiting for a packet buffer). */
struct kel_buf_slist {
    kel_buf* first;
    kel_buf* last;
};

/* What the device layer tells the protocol layer about a received frame. */
struct kel_rx_ind {
    uint32_t ri_numchains;
    uint64_t ri_tsf;                    // 0 in access-point mode
    int8_t ri_rssi;
    int8_t ri_rssictl[3];
    int8_t ri_rssiextn[3];
    int8_t ri_abs_rssi;                 // rs_rssi - 95
    uint8_t ri_rate;                    // 500 kbit/s units
    uint8_t ri_ratecode;
    uint32_t ri_ratekbps;
    uint32_t ri_flags;                  // KEL_RI_*
};
static_assert(sizeof(kel_rx_ind) == 40, "a 40-byte indication record");

constexpr uint32_t KEL_RI_CRCERR = 0x001;
constexpr uint32_t KEL_RI_MICERR = 0x002;
constexpr uint32_t KEL_RI_DECRYPTERR = 0x004;
constexpr uint32_t KEL_RI_RSSI = 0x008;
constexpr uint32_t KEL_RI_CHAIN_CTL = 0x010;
constexpr uint32_t KEL_RI_CHAIN_EXT = 0x020;
constexpr uint32_t KEL_RI_40 = 0x040;
constexpr uint32_t KEL_RI_LONG_GI = 0x080;
constexpr uint32_t KEL_RI_INDICATE = 0x100;
constexpr uint32_t KEL_RI_HW = 0x200;

constexpr int8_t KEL_RSSI_INVALID = -128;
constexpr int32_t KEL_RSSI_NONE = 295;           // a node average without a sample, 1/128 dB

/* One slot of a receive reorder buffer. */
struct kel_rxbuf_entry {
    wbuf* wbuf_;
    uint64_t rx_time;                   // ms
    kel_rx_ind rx_ind;
};

/* Per-node, per-tid receive reorder state. */
struct kel_rx_tid {
    kel_node* node;
    uint16_t seq_next;
    uint16_t baw_size;
    int32_t baw_head;
    int32_t baw_tail;
    int32_t seq_reset;
    kel_internal_timer timer;
    kel_rxbuf_entry* rxbuf;
    kdl_os_spinlock lock;
    uint16_t dialog_token;
    uint16_t status_code;
    uint16_t ba_params;
    uint16_t ba_timeout;
    uint16_t forced_status;
    int32_t agreement_up;
};

/* Receive filter bits. */
constexpr uint32_t KEL_RX_FILTER_UCAST = 0x00001;
constexpr uint32_t KEL_RX_FILTER_MCAST = 0x00002;
constexpr uint32_t KEL_RX_FILTER_BCAST = 0x00004;
constexpr uint32_t KEL_RX_FILTER_BEACON = 0x00010;
constexpr uint32_t KEL_RX_FILTER_PROM = 0x00020;
constexpr uint32_t KEL_RX_FILTER_PROBEREQ = 0x00080;
constexpr uint32_t KEL_RX_FILTER_PHYERR = 0x00100;
constexpr uint32_t KEL_RX_FILTER_MYBEACON = 0x00200;
constexpr uint32_t KEL_RX_FILTER_PHYRADAR = 0x02000;
constexpr uint32_t KEL_RX_FILTER_PSPOLL = 0x04000;
constexpr uint32_t KEL_RX_FILTER_MCAST_BCAST_ALL = 0x08000;
constexpr uint32_t KEL_RX_FILTER_HWBEACON = 0x20000;

constexpr uint32_t KEL_RX_BUF_SIZE = 3852;       // data bytes of a receive buffer

/* Flush modes of the bottom halves. */
constexpr uint32_t KEL_RX_FLUSH_DELIVER = 0;
constexpr uint32_t KEL_RX_FLUSH_DISCARD = 1;
constexpr uint32_t KEL_RX_FLUSH_FORCE = 2;

/* ---- legacy ring ------------------------------------------------------------------------ */

NTSTATUS kel_rx_init(kel_dev* sc, uint32_t nbufs);
void kel_rx_cleanup(kel_dev* sc);
uint32_t kel_rx_tasklet(kel_dev* sc, uint32_t flush);
void kel_rx_requeue(kel_dev* sc, wbuf* buf);
void kel_opmode_init(kel_dev* sc);
/* Starts receive: 0 or a status. */
NTSTATUS kel_startrecv(kel_dev* sc);
/* Stops receive DMA; 1 when it stopped cleanly. */
uint32_t kel_stoprecv(kel_dev* sc, uint32_t timeout_us);
/* Discards every completed frame. */
void kel_flushrecv(kel_dev* sc);
uint32_t kel_calc_rx_filter(kel_dev* sc);
void kel_rx_buf_link(kel_dev* sc, kel_buf* bf, bool rxenable);
void kel_allocRxbufsForFreeList(kel_dev* sc);
/* The record that owns a receive packet buffer (first pointer of its context). */
kel_buf* kel_rx_buf_of(wbuf* buf);
void wbuf_set_pktlen(wbuf* buf, uint16_t len);
uint32_t wbuf_map_single(void* osdev, wbuf* buf, uint32_t direction, void* context);

/* ---- enhanced-DMA FIFOs ------------------------------------------------------------------- */

void kel_edma_attach(kel_dev* sc, kel_dev_ops* ops);
NTSTATUS kel_rx_edma_init(kel_dev* sc, uint32_t nbufs);
void kel_rx_edma_cleanup(kel_dev* sc);
uint32_t kel_rx_edma_tasklet(kel_dev* sc, uint32_t flush);
void kel_rx_edma_requeue(kel_dev* sc, wbuf* buf);
NTSTATUS kel_edma_startrecv(kel_dev* sc);
uint32_t kel_edma_stoprecv(kel_dev* sc, uint32_t timeout_us);
/* Receive part of the interrupt classification. Device level. */
void kel_rx_edma_intr(kel_dev* sc, uint32_t status, int* out_sched);
/* Harvests one FIFO. Device level, or synchronised with the interrupt. */
void kel_rx_intr(kel_dev* sc, uint32_t qtype);
void kel_rx_handler(kel_dev* sc, uint32_t flush, uint32_t qtype);
void kel_rx_addbuffer(kel_dev* sc, uint32_t qtype, uint32_t count);
void kel_rx_fifo_push(kel_dev* sc, kel_buf* bf, uint32_t qtype);
void kel_rx_removebuffer(kel_dev* sc, uint32_t qtype);
void kel_rx_removebuffer_all(kel_dev* sc);
void kel_rx_fill_fifos(kel_dev* sc);
NTSTATUS kel_rx_fifo_setup(kel_dev* sc, uint32_t qtype);
void kel_edmaAllocRxbufsForFreeList(kel_dev* sc);
/* Drains both FIFOs synchronised with the interrupt (reset and stop). */
void kel_rx_edma_drain(kel_dev* sc);

/* ---- per-frame processing --------------------------------------------------------------------- */

void kel_rx_indicate_frame(kel_dev* sc, kel_buf* bf, kel_rx_status* rs, uint8_t fc0, kel_rx_ind* ind,
                           int* out_chainmask_changed);
uint8_t kel_rx_chainmask_eval(kel_dev* sc, const kel_rx_status* rs);
/* Operation 52. */
int32_t kel_rx_node_stats_update(kel_dev* sc, kel_node* an, uint32_t aggr_ok, wbuf* buf, kel_rx_ind* ind,
                                 uint32_t* out_consumed);
/* Operation 222. */
void kel_fill_radiotap_hdr_op(kel_dev* sc, void* radiotap, void* ppi, wbuf* buf);
void kel_rx_node_free(kel_dev* sc, kel_node* an);
/* Updates a 1/128 dB average with a sample; samples below -20 are ignored. */
void kel_rssi_average(int32_t* avg, int32_t sample);

/* ---- later units the receive side calls ---------------------------------------------------------- */

/* Receive reorder. */
int32_t kel_ampdu_input(kel_dev* sc, kel_node* an, wbuf* buf, kel_rx_ind* ind);
void kel_rx_node_init(kel_dev* sc, kel_node* an);
void kel_rx_node_cleanup(kel_dev* sc, kel_node* an);
void kel_rx_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t tid);
/* CF-End after an errored last subframe. */
void kel_cfend_check(kel_dev* sc, const kel_rx_status* rs, uint32_t result, kel_buf* bf, const uint8_t* bssid);
