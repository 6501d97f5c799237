// Aggregation and its neighbours inside the transmit and receive engine:
// block-ack agreements (originator side), A-MPDU formation and the
// block-ack window, the per-queue aggregation scheduler, aggregate
// completion, receive reorder (recipient side), the transmit hold and the
// per-vap transmit pause, the software retry queue and the U-APSD trigger
// service. The device core reaches these through the operations table and
// the declarations of kel_tx.h / kel_rx.h; this header holds what the units
// call among themselves.
#pragma once

#include <cstdint>

#include "lmac/kel_buf.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"

struct kel_dev;
struct kel_node;
struct kel_dev_vap;
struct wbuf;

/* Counters of these units (sc_aggr_stats). */
struct kel_aggr_stats {
    /* block ack */
    uint32_t tid_pauses;
    uint32_t addba_late;            // responses after the timer fired
    uint32_t addba_ignored;         // responses without a request outstanding
    /* scheduler and formation */
    uint32_t sched_nowork;          // passes over an empty access-category list
    uint32_t aggr_frames;           // one-frame "aggregates"
    uint32_t aggr_aggregates;
    uint32_t aggr_subframes;
    uint32_t aggr_bursts;
    uint32_t aggr_out_of_order;     // head frames failed as out of order
    /* completion */
    uint32_t compl_aggregates;
    uint32_t compl_noba;            // aggregates without a block ack
    uint32_t compl_drained;
    uint32_t compl_retries;
    uint32_t compl_drops;
    uint32_t compl_requeues;
    uint32_t compl_cleanups;
    uint32_t bar_sent;
    uint32_t clone_nobuf;
    /* receive reorder */
    uint32_t rx_frames;
    uint32_t rx_drops;              // bad version, decryption error, other address, short
    uint32_t rx_direct;             // delivered without reordering
    uint32_t rx_seq_reset;
    uint32_t rx_old;
    uint32_t rx_dup;
    uint32_t rx_window_moves;
    uint32_t rx_held;
    uint32_t rx_delivered;
    uint32_t rx_bar;
    uint32_t rx_bar_old;
    uint32_t rx_timeouts;
    uint32_t rx_timeout_holes;
    uint32_t rx_timer_stops;
    uint32_t rx_flush_holes;
    /* U-APSD */
    uint32_t uapsd_triggers;
    uint32_t uapsd_nonuapsd_triggers;
    uint32_t uapsd_eosp;
    uint32_t uapsd_delivered;
    uint32_t uapsd_queued;
    uint32_t uapsd_completed;
    uint32_t uapsd_qnull_completed;
    uint32_t uapsd_qnull_sent;
    uint32_t uapsd_qnull_nobuf;
    /* software retry */
    uint32_t swr_first_retries;
    uint32_t swr_dropped;
    /* pause */
    uint32_t pause_aggr_returned;
};

/* ---- constants ------------------------------------------------------------------------ */

constexpr uint32_t KEL_BAW_DEFAULT = 64;          // window of a fresh tid, sequence numbers
constexpr uint32_t KEL_BAW_SLOTS = 128;           // slots of a window map or a reorder buffer
constexpr uint32_t KEL_ADDBA_MAX_TRIES = 10;
constexpr uint32_t KEL_ADDBA_TIMEOUT_MS = 200;
constexpr uint16_t KEL_ADDBA_STATUS_NONE = 1;     // no agreement
constexpr uint16_t KEL_ADDBA_STATUS_DECLINED = 37;
constexpr uint16_t KEL_ADDBA_NO_RESULT = 0xFFFF;
constexpr uint32_t KEL_MAX_SW_RETRIES = 10;       // software retries of a sub-frame

/* Block-ack parameter set. */
constexpr uint16_t KEL_BAPS_AMSDU = 0x0001;
constexpr uint16_t KEL_BAPS_POLICY_IMMEDIATE = 0x0002;
constexpr uint32_t KEL_BAPS_TID_SHIFT = 2;
constexpr uint32_t KEL_BAPS_BUFSZ_SHIFT = 6;
/* DELBA parameter set. */
constexpr uint16_t KEL_DELBA_INITIATOR = 0x0800;
constexpr uint32_t KEL_DELBA_TID_SHIFT = 12;

/* Results of kel_tx_form_aggr. */
constexpr int KEL_AGGR_DONE = 0;           // tid queue used up
constexpr int KEL_AGGR_BAW_CLOSED = 1;
constexpr int KEL_AGGR_LIMIT = 2;          // frame-count or byte limit
constexpr int KEL_AGGR_8K_LIMITED = 4;     // access-point byte limit: burst of two

/* bf_state_flags bit 3: sent before, still holds its window place. */
constexpr uint32_t KEL_BUFS_RETRIED = 1u << 3;

/* Sequence distance a - b modulo 4096. */
inline uint32_t kel_seq_sub(uint32_t a, uint32_t b) { return (a - b) & (KEL_SEQ_MAX - 1); }
inline uint32_t kel_seq_inc(uint32_t s, uint32_t n = 1) { return (s + n) & (KEL_SEQ_MAX - 1); }
inline int32_t kel_baw_inc(int32_t slot, int32_t n = 1) { return (slot + n) & (int32_t)(KEL_BAW_SLOTS - 1); }

/* ---- transmit hold ------------------------------------------------------------------------ */

/* Waits (10 us steps) until no transmit path runs, then sets sc_tx_hold. */
void kel_tx_hold_start(kel_dev* sc);
void kel_tx_hold_end(kel_dev* sc);

/* ---- block-ack agreements ------------------------------------------------------------------- */

uint32_t kel_tx_aggr_check(kel_dev* sc, kel_node* an, uint8_t tid);
void kel_set_ampdu_params(kel_dev* sc, kel_node* an, uint16_t max_len, uint16_t density);
void kel_set_weptkip_rxdelim(kel_dev* sc, kel_node* an, uint8_t count);
void kel_addba_request_setup(kel_dev* sc, kel_node* an, uint8_t tid, uint16_t* ba_params, uint16_t* ba_timeout,
                             uint16_t* start_seq, uint16_t buffer_size);
void kel_addba_response_process(kel_dev* sc, kel_node* an, uint16_t status, uint16_t ba_params);
void kel_addba_clear(kel_dev* sc, kel_node* an);
void kel_addba_cancel_timers(kel_dev* sc, kel_node* an);
void kel_delba_process(kel_dev* sc, kel_node* an, uint16_t delba_params, uint16_t reason);
uint16_t kel_addba_status(kel_dev* sc, kel_node* an, uint8_t tid);
void kel_aggr_teardown(kel_dev* sc, kel_node* an, uint8_t tid, uint8_t initiator);
uint32_t kel_node_tid_aggr_flag(kel_dev* sc, kel_node* an, uint8_t tid);
/* The ADDBA response timer's callback: 0 re-arms, 1 stops. */
int kel_addba_timer(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);
void kel_tx_vap_pause_tids(kel_dev* sc, kel_node* an, uint8_t tid);
void kel_tx_vap_resume_tids(kel_dev* sc, kel_node* an, uint8_t tid);
/* The queue a tid's frames go to, or null. */
kel_txq* kel_tid_txq(kel_dev* sc, kel_tx_tid* tid);
/* kel_tx_pause_tid / kel_tx_resume_tid (kel_tx.h) take the tid's queue
   lock; these run with it held by the caller. */
void kel_tx_pause_tid_locked(kel_dev* sc, kel_tx_tid* tid);
void kel_tx_resume_tid_locked(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid);
/* Takes one pause off the tid, never below zero. Queue lock held. */
void kel_tx_unpause_locked(kel_tx_tid* tid);
/* Ends an agreement: aggr_active cleared, tries 0, status 1. Queue lock held. */
void kel_tx_tid_end_agreement(kel_tx_tid* tid);

/* ---- formation and window ------------------------------------------------------------------- */

int kel_tx_form_aggr(kel_dev* sc, kel_tx_tid* tid, LIST_ENTRY* bf_q, kel_buf** bf_last, bool burst,
                     uint32_t* prev_frames);
uint16_t kel_tx_aggr_limit(kel_dev* sc, kel_node* an, kel_buf* bf, bool first_series_only, bool* not_aggr);
uint32_t kel_tx_num_delims(kel_dev* sc, kel_buf* first, uint32_t frmlen);
void kel_tx_baw_add(kel_dev* sc, kel_tx_tid* tid, kel_buf* bf);
void kel_tx_baw_update(kel_dev* sc, kel_tx_tid* tid, uint32_t seqno);
uint32_t kel_tx_ctl_rate_airtime(kel_dev* sc, kel_buf* bf);
/* 802.11n data bits per OFDM symbol of an MCS (0..31), 20 or 40 MHz. */
uint32_t kel_ht_bits_per_symbol(uint32_t mcs, bool width40);

/* ---- scheduler -------------------------------------------------------------------------------- */

void kel_tx_queue_tid(kel_txq* txq, kel_tx_tid* tid);
/* Takes an access category off its queue's list, or a category's first tid
   off its list, clearing sched. Queue lock held. */
void kel_tx_ac_unlink(kel_tx_ac* ac);
kel_tx_tid* kel_tx_ac_pop_tid(kel_tx_ac* ac);
/* Serve one tid onto its queue. A list a reset hold refuses goes onto held
   (kel_tx_txqaddbuf_defer): the caller fails it once it lets go of the tid. */
void kel_tx_sched_aggr(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* held);
void kel_tx_sched_normal(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* held);
void kel_tx_sched_mimoburst(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* first, uint32_t nframes,
                            LIST_ENTRY* held);
void kel_tx_tid_drain(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid);
/* Fails the data frames waiting on a node's tids (management frames stay);
   no queue lock held. The caller keeps the node alive. */
void kel_tx_node_drop_data(kel_dev* sc, kel_node* an);
/* Fails a list the queue refused: window members leave the window. Queue lock held. */
void kel_tx_fail_refused(kel_dev* sc, kel_txq* txq, kel_tx_tid* tid, LIST_ENTRY* head);

/* ---- aggregate completion ---------------------------------------------------------------------- */

void kel_tx_send_bar(kel_dev* sc, kel_node* an, kel_tx_tid* tid);
void kel_tx_set_retry(kel_dev* sc, kel_buf* bf);

/* ---- receive reorder ------------------------------------------------------------------------------ */

void kel_addba_response_setup(kel_dev* sc, kel_node* an, uint8_t tid, uint8_t* token, uint16_t* status,
                              uint16_t* ba_params, uint16_t* ba_timeout);
uint32_t kel_addba_request_process(kel_dev* sc, kel_node* an, uint8_t token, uint16_t ba_params,
                                   uint16_t ba_timeout, uint16_t start_seq);
void kel_set_addba_response(kel_dev* sc, kel_node* an, uint8_t tid, uint16_t status);
void kel_clear_addba_response_status(kel_dev* sc, kel_node* an);
/* The receive half of slot 60: agreements marked down, nothing freed. */
void kel_rx_addba_clear(kel_dev* sc, kel_node* an);
int32_t kel_bar_rx(kel_dev* sc, kel_node* an, wbuf* buf);
void kel_rx_flush_tid(kel_dev* sc, kel_rx_tid* rxtid, bool drop);
int kel_rx_timer(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);

/* ---- per-vap pause ------------------------------------------------------------------------------- */

void kel_tx_vap_pause_txqs(kel_dev* sc, kel_dev_vap* avp);
void kel_tx_vap_pause_txq(kel_dev* sc, kel_txq* txq, kel_dev_vap* avp);

/* ---- software retry --------------------------------------------------------------------------------- */

void kel_set_swretrystate(kel_dev* sc, kel_node* an, uint32_t enable);
void kel_tx_retry_rate(kel_dev* sc, LIST_ENTRY* bf_head);
void kel_tx_modify_cleardestmask(kel_dev* sc, kel_txq* txq, LIST_ENTRY* bf_head);

/* ---- U-APSD ---------------------------------------------------------------------------------------------- */

void kel_process_uapsd_trigger(kel_dev* sc, kel_node* an, uint32_t maxdepth, uint32_t ac, uint32_t wake);
uint32_t kel_uapsd_get_depth(kel_node* an);
void kel_uapsd_sendqosnull(kel_dev* sc, kel_node* an, uint32_t ac);
void kel_tx_stage_queue_uapsd(kel_dev* sc, kel_node* an, LIST_ENTRY* bf_head);
void kel_tx_prepend_uapsd_stage_queue(kel_dev* sc, kel_node* an);
void kel_tx_uapsd_stage_cleanup(kel_dev* sc, kel_node* an);
void kel_uapsd_pause(kel_dev* sc);
void kel_uapsd_resume(kel_dev* sc);
uint32_t kel_txq_has_vap_frames(kel_dev* sc, kel_txq* txq, kel_dev_vap* avp);
