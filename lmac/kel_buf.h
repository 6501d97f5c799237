// Transmit and receive buffer records and their descriptor pools: `kel_buf`
// (one record per descriptor set and packet buffer), `kel_descdma` (the
// descriptors of one pool in a single shared-memory block with the record
// chunks), the enhanced-DMA transmit-status ring, and the list helpers the
// transmit and receive engine share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"

struct kel_dev;
struct kel_node;
struct kel_desc;  // a chip family's descriptor; the device layer never looks inside

/* One of a buffer's four rate series (8 bytes). */
struct kel_rate_series {
    uint8_t rix;              // rate index into sc_currates
    uint8_t tries;            // 0: the series is not used
    uint16_t flags;           // KEL_RC_*
    uint32_t max4msframelen;  // length limit, bytes
};
static_assert(sizeof(kel_rate_series) == 8, "a rate series is 8 bytes");

/* Series flags. */
constexpr uint16_t KEL_RC_DS = 0x1;        // two spatial streams
constexpr uint16_t KEL_RC_CW40 = 0x2;      // 40 MHz
constexpr uint16_t KEL_RC_SGI = 0x4;       // half guard interval
constexpr uint16_t KEL_RC_RTS_CTS = 0x10;
constexpr uint16_t KEL_RC_STBC = 0x20;
constexpr uint16_t KEL_RC_TS = 0x200;      // three spatial streams

constexpr uint32_t KEL_MAX_TX_SEGS = 4;    // data segments one record carries
constexpr uint32_t KEL_NUM_RATE_SERIES = 4;

/* A transmit or receive record, bound to its descriptor for life. Records are
   allocated in chunks and sit in exactly one list at a time. */
struct kel_buf {
    LIST_ENTRY bf_list;                 // free list, queue, FIFO slot, tid queue or local list
    kel_buf* bf_lastbf;                 // first buffer of a hand-over: its last buffer
    kel_buf* bf_lastfrm;                // first buffer of a frame: that frame's last buffer
    kel_buf* bf_next;                   // next subframe; receive free list
    kel_buf* bf_ratebf;                 // descriptor rate control reads when bf_rateflag
    wbuf* bf_mpdu;                      // null while the record is free
    void* bf_vdata;                     // start of the 802.11 header
    kel_node* bf_node;
    kel_desc* bf_desc;                  // fixed for the record's life
    uint32_t bf_daddr;                  // bus address of bf_desc
    uint32_t bf_buf_addr[KEL_MAX_TX_SEGS];
    uint32_t bf_buf_len[KEL_MAX_TX_SEGS];
    uint32_t bf_status;                 // KEL_BUF_* / KEL_RXBUF_*
    uint32_t bf_flags;                  // descriptor flags of the transmit control
    uint16_t bf_avail;                  // segment slots still free
    uint16_t bf_txpower;                // 0: no per-series power cap
    /* buffer state: zeroed when taken, copied whole when cloned */
    uint32_t bf_keytype;
    uint16_t bf_frmlen;                 // bytes, with the FCS
    uint16_t bf_tidno;                  // 0..15, 16 for non-QoS
    uint16_t bf_txflags;                // KEL_TXCTL_F_* of the transmit control
    uint16_t bf_al;                     // aggregate length, bytes
    uint32_t bf_nframes;
    uint32_t bf_seqno;
    uint32_t bf_retries;
    kel_rate_series bf_rcs[KEL_NUM_RATE_SERIES];
    uint32_t bf_state_flags;            // KEL_BUFS_*
    uint32_t bf_swretries;
    uint32_t bf_totaltries;
    uint32_t bf_qnum;
    uint32_t bf_rateflag;
    uint32_t bf_keyref;                 // first buffer: 1 + the key slot the frame holds (kel_key_tx_hold), 0 none
    /* end of the buffer state */
    kel_rx_status bf_rx_status;         // legacy receive: status of the last reception
};

/* bf_status, transmit use. */
constexpr uint32_t KEL_BUF_STALE = 0x2;         // the holding descriptor of a legacy queue
constexpr uint32_t KEL_BUF_RETRY = 0x8;         // software retry pending
/* bf_status, receive use. */
constexpr uint32_t KEL_RXBUF_DONE = 0x01;
constexpr uint32_t KEL_RXBUF_STALE = 0x02;
constexpr uint32_t KEL_RXBUF_FREE_PENDING = 0x04;
constexpr uint32_t KEL_RXBUF_DROP = 0x10;
constexpr uint32_t KEL_RXBUF_SEEN = 0x20;

/* bf_state_flags. */
constexpr uint32_t KEL_BUFS_AGGR = 1u << 0;
constexpr uint32_t KEL_BUFS_BA = 1u << 1;          // member of a block-ack session
constexpr uint32_t KEL_BUFS_AMPDU_OK = 1u << 2;  // eligible for aggregation
constexpr uint32_t KEL_BUFS_XRETRY = 1u << 4;
constexpr uint32_t KEL_BUFS_BURST2 = 1u << 5;    // second aggregate of a transmit burst
constexpr uint32_t KEL_BUFS_QOSNULL = 1u << 6;   // U-APSD QoS-null frame of its own pool
constexpr uint32_t KEL_BUFS_PAPRD = 1u << 7;
constexpr uint32_t KEL_BUFS_DRAINED = 1u << 8;
constexpr uint32_t KEL_BUFS_CFEND = 1u << 9;
constexpr uint32_t KEL_BUFS_SWRETRIED = 1u << 10;

constexpr size_t KEL_BUF_STATE_START = offsetof(kel_buf, bf_keytype);
constexpr size_t KEL_BUF_STATE_END = offsetof(kel_buf, bf_keyref) + sizeof(uint32_t);

/* Zeroes the buffer state block. */
void kel_buf_state_clear(kel_buf* bf);
/* Copies the buffer state block. */
void kel_buf_state_copy(kel_buf* dst, const kel_buf* src);

/* One pool: the descriptors in one shared-memory block, the records in
   chunks. All zero while not set up. */
struct kel_descdma {
    const char* dd_name;
    void* dd_desc;                      // virtual address of the descriptor block
    uint32_t dd_desc_paddr;             // its bus address
    uint32_t dd_desc_len;               // its size, bytes
    kel_buf** dd_bufptr;                // null-terminated array of record chunks
};

constexpr uint32_t KEL_RX_DESC_LEN = 152;        // receive descriptors, whatever the chip says for transmit
constexpr uint32_t KEL_DESCDMA_CHUNK = 496;      // records per chunk
constexpr uint32_t KEL_DESCDMA_PAGE = 4096;
constexpr uint32_t KEL_TXS_RING_ENTRIES = 512;

/* A record taken from a list entry. */
inline kel_buf* kel_buf_of(LIST_ENTRY* e) { return CONTAINING_RECORD(e, kel_buf, bf_list); }
inline kel_buf* kel_list_first(LIST_ENTRY* head)
{
    return IsListEmpty(head) ? nullptr : kel_buf_of(head->Flink);
}
inline kel_buf* kel_list_last(LIST_ENTRY* head)
{
    return IsListEmpty(head) ? nullptr : kel_buf_of(head->Blink);
}
/* The record after bf in the list with the head, or null. */
inline kel_buf* kel_list_next(LIST_ENTRY* head, kel_buf* bf)
{
    return bf->bf_list.Flink == head ? nullptr : kel_buf_of(bf->bf_list.Flink);
}
/* Whether bf is one of the list's records. */
inline bool kel_list_contains(LIST_ENTRY* head, const kel_buf* bf)
{
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        if (kel_buf_of(e) == bf)
            return true;
    return false;
}
/* Moves every entry of src to the tail of dst; src ends empty. */
void kel_list_splice_tail(LIST_ENTRY* dst, LIST_ENTRY* src);
/* Moves the entries from the head of src up to and including last to the
   tail of dst. */
void kel_list_cut_to_tail(LIST_ENTRY* dst, LIST_ENTRY* src, kel_buf* last);

/* Builds a pool of nbuf records, each owning ndesc consecutive descriptors,
   and appends every record to head (emptied first). For a transmit pool of
   one segment per record the record count is multiplied by frags_per_msdu.
   0 or STATUS_INSUFFICIENT_RESOURCES; on failure dd is all zero. PASSIVE. */
NTSTATUS kel_descdma_setup(kel_dev* sc, kel_descdma* dd, LIST_ENTRY* head, const char* name, uint32_t nbuf,
                           uint32_t ndesc, bool is_tx, uint32_t frags_per_msdu);
/* Frees the block, empties head (when given), frees the chunks and zeroes dd; 0. PASSIVE. */
int kel_descdma_cleanup(kel_dev* sc, kel_descdma* dd, LIST_ENTRY* head);
/* Whether a descriptor set of set_len bytes at bus address daddr would
   cross a 4 KB page (a set ending exactly at the boundary does not). */
bool kel_descdma_crosses_page(uint32_t daddr, uint32_t set_len);

/* One DMA block of nbuf x sc_txstatuslen bytes for a status ring; 0 or
   STATUS_INSUFFICIENT_RESOURCES. PASSIVE. */
NTSTATUS kel_txstatus_setup(kel_dev* sc, kel_descdma* dd, const char* name, uint32_t nbuf);
void kel_txstatus_cleanup(kel_dev* sc, kel_descdma* dd);
/* Enhanced DMA: the 512-entry ring "txs" handed to the hardware layer; 0
   and nothing else on other chips. PASSIVE. */
NTSTATUS kel_tx_edma_init(kel_dev* sc);
void kel_tx_edma_cleanup(kel_dev* sc);

/* A record made ready for a new frame: status, links, buffer state and
   segments cleared, every segment slot free. */
void kel_txbuf_init(kel_dev* sc, kel_buf* bf);
/* Takes a record from sc_txbuf for transmission, initialised; null when the
   list is empty. Takes sc_txbuflock. */
kel_buf* kel_txbuf_take(kel_dev* sc);
/* Appends a whole list to sc_txbuf under sc_txbuflock. */
void kel_txbuf_return_list(kel_dev* sc, LIST_ENTRY* list);
