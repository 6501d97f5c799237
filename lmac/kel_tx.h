// The transmit side of the transmit and receive engine: hardware queue
// records, the per-tid and per-access-category records of a node, the
// per-frame transmit control the adapter fills, and the routines of queue
// set-up, the transmit path, rate series and protection, and transmit
// completion. Routines of later units the transmit side calls are declared
// here with their owners' names.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_buf.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct kel_dev_vap;
struct kel_hal_rate_table;
struct _MP_TX_FRAGMENT;

constexpr uint32_t KEL_NUM_TX_QUEUES = 10;
constexpr uint32_t KEL_TXFIFO_DEPTH = 8;         // enhanced-DMA FIFO slots per queue
constexpr uint32_t KEL_NUM_TIDS = 17;            // 16 is the non-QoS tid
constexpr uint32_t KEL_NUM_ACS = 4;
constexpr uint32_t KEL_SEQ_MAX = 4096;
constexpr uint32_t KEL_SEQ_HALF = KEL_SEQ_MAX / 2;  // a window start's past half

/* A hardware transmit queue (also a vap's multicast queue). */
struct kel_txq {
    uint32_t axq_qnum;                  // 0..9
    void* axq_link;                     // legacy: link word of the last descriptor; EDMA mcastq: last descriptor
    LIST_ENTRY axq_q;                   // legacy: buffers handed to the hardware, oldest first
    kdl_os_spinlock axq_lock;           // guards every other field
    uint32_t axq_depth;                 // frames (legacy) or FIFO slots (EDMA) in the hardware
    uint32_t axq_burst_time;            // video and voice queues
    uint32_t axq_type;                  // KH_TXQ_*
    uint8_t axq_aggr_depth;             // aggregates in the hardware
    uint32_t axq_totalqueued;           // frames queued
    uint32_t axq_intrcnt;               // frames since the last interrupt request
    kel_buf* axq_lastbf;                // legacy: last buffer added
    LIST_ENTRY axq_acq;                 // kel_tx_ac records with scheduled tids
    uint32_t axq_flags;                 // KEL_TXQ_F_*
    LIST_ENTRY axq_fifo[KEL_TXFIFO_DEPTH];  // EDMA: the buffers of each FIFO slot
    uint8_t axq_tailindex;              // EDMA: next slot to fill
    uint8_t axq_headindex;              // EDMA: oldest filled slot
};
constexpr uint32_t KEL_TXQ_F_CLEARDEST = 0x1;  // the next data frame clears the destination mask

struct kel_tx_ac;

/* Per-node, per-tid transmit aggregation state. */
struct kel_tx_tid {
    int32_t tidno;
    uint16_t seq_start;
    uint16_t seq_next;                  // next sequence number; the queue's axq_lock
    uint16_t baw_size;
    int32_t baw_head;
    int32_t baw_tail;
    uint32_t sched : 1;
    uint32_t bit1 : 1;
    uint32_t min_depth : 2;
    int32_t paused;
    int32_t cleanup_pending;
    LIST_ENTRY buf_q;                   // frames waiting, oldest first
    LIST_ENTRY tid_qelem;
    kel_node* node;
    kel_tx_ac* ac;
    uint32_t tx_buf[4];                 // outstanding sequence map
    uint32_t flags;                     // KEL_TID_*
    volatile LONG addba_pending;
    kel_internal_timer addba_timer;
    int32_t addba_tries;
    uint16_t addba_status;
    int32_t addba_requested;            // an ADDBA request went out since the last teardown
};
constexpr uint32_t KEL_TID_AGGR_ACTIVE = 0x1;
constexpr uint32_t KEL_TID_AMSDU_OK = 0x2;

/* Per-node, per-access-category scheduling record. */
struct kel_tx_ac {
    uint32_t sched;
    uint32_t qnum;
    uint32_t spare0;
    LIST_ENTRY ac_qelem;
    LIST_ENTRY tid_q;
    uint32_t spare1;
};

/* Access category of a tid: 0, 3 best effort; 1, 2 background; 4, 5 video; others voice. */
uint32_t kel_tid_to_ac(uint32_t tid);
/* The category record (its queue, its lock) of a node's transmit tid: as
   above, but the non-QoS tid 16 is best effort's. */
uint32_t kel_tx_ac_of_tid(uint32_t tid);

/* ---- transmit control ------------------------------------------------------------ */

/* What the adapter tells the device layer about one frame to send. */
struct kel_tx_control {
    uint32_t keytype;                   // hardware key type, 0 none
    uint16_t frmlen;                    // bytes, with the FCS
    uint16_t tidno;                     // written here: 16 for non-QoS
    uint16_t flags;                     // KEL_TXCTL_F_*
    kel_node* an;
    int32_t if_id;                      // sending vap
    int32_t qnum;                       // destination hardware queue
    uint32_t flags2;                    // KEL_TXCTL_F2_*
    uint32_t atype;                     // hardware packet type; 4 probe response
    uint32_t desc_flags;                // KEL_TXDESC_*
    uint32_t keyix;
    uint16_t txpower;
    uint16_t seqno;                     // written here
    uint8_t fixed_rate;                 // 500 kbit/s units; 0 the minimum rate
    uint32_t mcast_rate;                // kbit/s, group-addressed data
    uint16_t nextfraglen;
    kel_dev* sc;                        // written here
    kel_rate_series rates[KEL_NUM_RATE_SERIES];
    uint32_t eapol;                     // written here
};

/* flags */
constexpr uint16_t KEL_TXCTL_F_DATA = 0x1;
constexpr uint16_t KEL_TXCTL_F_GROUP = 0x2;
constexpr uint16_t KEL_TXCTL_F_FIXED_RATE = 0x4;
constexpr uint16_t KEL_TXCTL_F_BAR = 0x8;
constexpr uint16_t KEL_TXCTL_F_NO_DURATION = 0x10;
constexpr uint16_t KEL_TXCTL_F_AIRTIME = 0x20;
constexpr uint16_t KEL_TXCTL_F_SHORT_PREAMBLE = 0x40;
/* flags2 */
constexpr uint32_t KEL_TXCTL_F2_FRAG = 0x1;
constexpr uint32_t KEL_TXCTL_F2_PASS_CLEANUP = 0x2;
constexpr uint32_t KEL_TXCTL_F2_MCASTQ = 0x8;
constexpr uint32_t KEL_TXCTL_F2_AMPDU = 0x10;
constexpr uint32_t KEL_TXCTL_F2_UAPSD = 0x40;
constexpr uint32_t KEL_TXCTL_F2_SEQ_TAKEN = 0x80;
// A disassociation or deauthentication: the node's link ends with it, so the
// data waiting for the node is failed first and none is taken after it.
constexpr uint32_t KEL_TXCTL_F2_ENDS_LINK = 0x100;
/* desc_flags */
constexpr uint32_t KEL_TXDESC_CLRDMASK = 0x1;
constexpr uint32_t KEL_TXDESC_NOACK = 0x2;
constexpr uint32_t KEL_TXDESC_RTSENA = 0x4;
constexpr uint32_t KEL_TXDESC_CTSENA = 0x8;
constexpr uint32_t KEL_TXDESC_INTREQ = 0x10;
constexpr uint32_t KEL_TXDESC_NO_SEQ = 0x200;

constexpr uint32_t KEL_ATYPE_PROBE_RESP = 4;

/* ---- hardware queues ---------------------------------------------------------------- */

/* The queue record for a new hardware queue of the type, or null. */
kel_txq* kel_txq_setup(kel_dev* sc, uint32_t qtype, uint32_t subtype);
/* Releases the hardware queue and clears its bit in sc_txqsetup. */
void kel_txq_release(kel_dev* sc, kel_txq* txq);
/* The data queue of one access category: 1, or 0 on failure. */
int kel_tx_setup_ac(kel_dev* sc, uint32_t ac);
/* Creates the data, U-APSD and PA pre-distortion queues: 1, or 0 on failure. */
int kel_set_tx(kel_dev* sc);
/* Builds every transmit pool (operation 39). PASSIVE. */
NTSTATUS kel_tx_init(kel_dev* sc, uint32_t nbufs);
/* Frees them (operation 40); 0. PASSIVE. */
NTSTATUS kel_tx_cleanup(kel_dev* sc);
/* Queue number of a kind (1 data, 2 beacon, 3 CAB, 4 U-APSD) and category, or -1. */
int32_t kel_tx_get_qnum(kel_dev* sc, uint32_t qtype, uint32_t haltype);
// The data queue of a tid's access category (0 best effort, 1 background,
// 2 video, 3 voice), whose frames it carries; -1 for none.
int32_t kel_tx_ac_qnum(kel_dev* sc, uint32_t ac);
/* 0, or STATUS_UNSUCCESSFUL when the hardware layer refused. */
NTSTATUS kel_txq_update(kel_dev* sc, uint32_t qnum, kel_hal_txq_info* qi);
/* Recomputes the content-after-beacon queue's ready time; 0. */
int kel_cabq_update(kel_dev* sc);
uint32_t kel_txq_depth(kel_dev* sc, uint32_t qnum);
uint32_t kel_txq_aggr_depth(kel_dev* sc, uint32_t qnum);
void kel_set_protmode(kel_dev* sc, uint32_t mode);
/* Buffers waiting on the node's 17 tid queues. */
uint32_t kel_tx_node_queued_count(kel_dev* sc, kel_node* an);
/* Initialises a queue record for queue number qnum and type (also a vap's
   multicast queue). */
void kel_txq_init(kel_txq* txq, uint32_t qnum, uint32_t qtype);

/* ---- transmit path ----------------------------------------------------------------------- */

/* Operation 43: prepare, then map; 0 when the frame is accepted. DISPATCH or below. */
NTSTATUS kel_tx_start(kel_dev* sc, wbuf* buf, kel_tx_control* txctl);
int kel_tx_prepare_frame(kel_dev* sc, wbuf* buf, kel_tx_control* txctl);
/* The frame's mapped segments; the NDIS layer calls it at DISPATCH. 0,
   STATUS_INSUFFICIENT_RESOURCES or STATUS_UNSUCCESSFUL. */
NTSTATUS kel_tx_start_dma(wbuf* buf, const _MP_TX_FRAGMENT* segs, uint32_t nsegs, kel_tx_control* txctl);
/* Appends one frame or aggregate to a hardware queue; the caller holds
   axq_lock. 0 (also when the frames were completed as failed or parked), or
   STATUS_INSUFFICIENT_RESOURCES when all FIFO slots are busy (the caller
   keeps the list). */
NTSTATUS kel_tx_txqaddbuf(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head);
/* The same, but a list a reset hold refuses goes onto refused, its frames
   not yet completed: a failed frame may hold its node's last reference, so
   a caller still holding the frames' tid or category fails them with
   kel_tx_fail_held once it lets go. */
NTSTATUS kel_tx_txqaddbuf_defer(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head, LIST_ENTRY* refused);
/* Completes as failed every list kel_tx_txqaddbuf_defer refused, axq_lock
   released around the completions (held on entry and on return). */
void kel_tx_fail_held(kel_dev* sc, kel_txq* txq, LIST_ENTRY* refused);
/* Legacy append without the software-queue, reset and C3 checks; 0. */
NTSTATUS _kel_tx_txqaddbuf(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head);
/* Appends a list to sc_txq_held of the queue. */
void kel_tx_hold_frames(kel_dev* sc, uint32_t qnum, LIST_ENTRY* head);
/* Appends to a vap's multicast queue; the caller holds its lock. */
void kel_tx_mcastqaddbuf_internal(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head);
/* The same with the vap checks: 0, or 0x3FFFFFF3 when refused. */
int32_t kel_tx_vap_mcastq_add(kel_dev* sc, kel_dev_vap* avp, LIST_ENTRY* head);
/* Sends what waits on an EAPOL frame's tid first. */
void kel_tx_eapol_sched_tid(wbuf* buf, kel_tx_control* txctl);
/* Spins in 10 us steps while sc_tx_hold is set, then counts the caller in sc_tx_inuse. */
void kel_tx_enter(kel_dev* sc);
void kel_tx_leave(kel_dev* sc);

/* ---- rate series, protection, packet duration ------------------------------------------------ */

void kel_tx_set_rate(kel_dev* sc, kel_buf* bf);
uint32_t kel_pkt_duration(kel_dev* sc, uint8_t rix, const kel_buf* bf, bool width40, bool half_gi,
                          bool short_preamble);
uint32_t kel_tx_chainmask_sel(kel_dev* sc, uint32_t chainmask, uint32_t rate_code);
uint8_t kel_rate_index_by_dot11(const kel_hal_rate_table* rt, uint8_t dot11_rate);
uint8_t kel_rate_index_by_kbps(const kel_hal_rate_table* rt, uint32_t kbps);
/* Chain count -> transmit chain mask (project data; counts of 3 or more modulo 3). */
extern const uint8_t kel_chain_count_mask[3];

/* ---- transmit completion ------------------------------------------------------------------ */

void kel_tx_tasklet(kel_dev* sc);
void kel_tx_edma_tasklet(kel_dev* sc);
void kel_tx_processq(kel_dev* sc, kel_txq* txq);
/* Reports one frame upward and returns its buffers. */
void kel_tx_complete_buf(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head, int txok);
void kel_tx_update_stats(kel_dev* sc, kel_buf* bf, uint32_t qnum, const kel_tx_status* ts);
/* Words of the statistics record handed to tx_stats_report. */
constexpr uint32_t KEL_TX_STATS_WORDS = 12;
/* The status record a legacy chip writes at the end of a transmit descriptor. */
kel_tx_status* kel_desc_txstat(kel_dev* sc, kel_desc* ds);
uint32_t kel_txq_retry_limit(kel_dev* sc, kel_txq* txq);
void kel_txto_tasklet(kel_dev* sc);
/* C3 workaround timer callbacks. */
int kel_stub_zero_ap(void* arg);
int kel_c3_war_timeout(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);

/* ---- drain, flush and stop ---------------------------------------------------------------------- */

/* Stops the beacon queue and every data queue and empties them. retry 0
   drops every frame (marked drained) and flushes the tids; 1 leaves
   aggregate members to the aggregate completion for a later retry.
   kel_draintxq (vap down, device stop) may reset a chip whose queues do not
   stop, at PASSIVE only, and also fails frames kept for a reset that a
   failed channel set left behind; kel_reset_draintxq runs inside the reset
   protocol, which already holds the chip. */
void kel_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);
void kel_reset_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);
void kel_drain_txdataq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);
void kel_reset_drain_txdataq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);
/* Empties one queue. */
void kel_tx_draintxq(kel_dev* sc, kel_txq* txq, uint32_t retry);
void kel_tx_stopdma(kel_dev* sc, kel_txq* txq, uint32_t timeout_us);
void kel_tx_abortalldma(kel_dev* sc);
/* Operation 45: the data queues drained, frames dropped. */
void kel_tx_flush(kel_dev* sc);
/* Completes every frame of a queue record's axq_q as failed (a vap's multicast queue). */
void kel_txq_complete_all(kel_dev* sc, kel_txq* txq);
/* Completes one frame as failed by its kind: an aggregate member through the
   aggregate completion (ts may be null: no status), a block-ack request
   through its completion, anything else directly. No queue lock held. */
void kel_tx_fail_frame(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* bf_head, const kel_tx_status* ts);

/* ---- later units the transmit side calls ---------------------------------------------------- */
/* Software retry. */
bool kel_tx_swretry_eligible(kel_dev* sc, kel_buf* bf);
kel_buf* kel_tx_clone_buf(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head, kel_buf* bf);
int kel_tx_mpdu_resend(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head);
void kel_tx_flush_node_sxmitq(kel_dev* sc, kel_node* an);
void kel_tx_drain_sxmitq(kel_dev* sc, kel_node* an);
/* Block-ack agreements: per-node tid records and their life cycle, pauses. */
void kel_tx_node_init(kel_dev* sc, kel_node* an);
void kel_tx_node_cleanup(kel_dev* sc, kel_node* an);
void kel_tx_node_free(kel_dev* sc, kel_node* an);
void kel_tx_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t tid);
void kel_tx_node_pause(kel_dev* sc, kel_node* an);
void kel_tx_node_resume(kel_dev* sc, kel_node* an);
void kel_tx_pause_tid(kel_dev* sc, kel_tx_tid* tid);
void kel_tx_resume_tid(kel_dev* sc, kel_tx_tid* tid);
/* Aggregation scheduler. */
void kel_txq_schedule(kel_dev* sc, kel_txq* txq);
/* Empties every tid scheduled on the queue; the caller holds axq_lock. */
void kel_txq_drain_tids(kel_dev* sc, kel_txq* txq);
/* Power-save poll service: 1 when a frame went to the hardware. */
uint32_t kel_tx_node_sched(kel_dev* sc, kel_node* an, uint32_t more_data);
NTSTATUS kel_tx_enqueue_aggr(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* bf_head,
                             kel_tx_control* txctl);
NTSTATUS kel_tx_enqueue_normal(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* bf_head,
                               kel_tx_control* txctl);
void kel_tx_sched_tid_now(kel_dev* sc, kel_tx_tid* tid);
void kel_tx_complete_resume_tid(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head, int txok);
/* Aggregate completion. */
void kel_tx_complete_aggr_rifs(kel_dev* sc, kel_txq* txq, kel_buf* bf, LIST_ENTRY* bf_head,
                               const kel_tx_status* ts, int txok);
uint32_t kel_tx_num_badfrms(kel_dev* sc, kel_buf* bf, const kel_tx_status* ts, int txok);
/* CF-End and PA pre-distortion frames. */
NTSTATUS kel_tx_cfend_init(kel_dev* sc);
void kel_tx_cfend_cleanup(kel_dev* sc);
void kel_tx_cfend_complete(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head);
/* Sends the CF-End frame with the BSSID when the buffer is free. */
void kel_sendcfend(kel_dev* sc, const uint8_t* bssid);
/* Appends a prepared chain to a legacy queue without its lock: 0, or -1
   without the queue or during a reset preparation. */
NTSTATUS kel_tx_txqaddbuf_nolock(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head);
NTSTATUS kel_tx_paprd_init(kel_dev* sc);
void kel_tx_paprd_cleanup(kel_dev* sc);
void kel_tx_paprd_complete(kel_dev* sc, kel_buf* bf, LIST_ENTRY* bf_head);
/* Sends one training frame on the chain: 0 or -1. */
int kel_sendpaprd_single(kel_dev* sc, uint8_t rate, uint32_t chain);
/* U-APSD. */
NTSTATUS kel_tx_uapsd_init(kel_dev* sc);
void kel_tx_uapsd_cleanup(kel_dev* sc);
void kel_tx_queue_uapsd(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head, kel_tx_control* txctl);
void kel_tx_uapsd_complete(kel_dev* sc, kel_node* an, kel_buf* bf, LIST_ENTRY* bf_head, int txok);
void kel_tx_uapsdqnulbf_complete(kel_dev* sc, kel_buf* bf, bool lock_held);
void kel_tx_uapsd_draintxq(kel_dev* sc);
void kel_tx_uapsd_node_cleanup(kel_dev* sc, kel_node* an);
/* Per-vap transmit pause (avp null: every vap). */
void kel_tx_vap_pause(kel_dev* sc, kel_dev_vap* avp, uint32_t pause);
/* Beacon-transmit notification. */
void kel_notify_tx_bcn(kel_dev* sc);
/* Flow-control marks. */
void kel_tx_flush_end_mark(kel_dev* sc);
