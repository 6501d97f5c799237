// The transmit and receive engine as the device core sees it: hardware
// queue records and set-up, draining, receive start and stop, the beacon
// queue and beacon configuration, the CF-End queue, PA pre-distortion and
// rate control's life cycle.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct wbuf;
struct kel_rate_ctx;

constexpr uint32_t KEL_NUM_TX_QUEUES = 10;

/* A hardware transmit queue; the transmit engine owns the fields below the
   queue number and lock. */
struct kel_txq {
    uint32_t axq_qnum;        // hardware queue number
    kdl_os_spinlock axq_lock;
    LIST_ENTRY axq_q;         // buffers on the queue; axq_lock
    uint32_t axq_depth;       // frames on the queue; axq_lock
    uint32_t axq_aggr_depth;  // aggregates on the queue; axq_lock
};

/* ---- hardware queues ------------------------------------------------------- */

/* The queue record for a new hardware queue of the type, or null. */
kel_txq* kel_txq_setup(kel_dev* sc, uint32_t qtype, uint32_t subtype);
/* Releases the hardware queue and clears its bit in sc_txqsetup. */
void kel_txq_release(kel_dev* sc, kel_txq* txq);
/* Creates the data, U-APSD and PA pre-distortion queues: 1, or 0 on failure. */
int kel_set_tx(kel_dev* sc);
/* Recomputes the content-after-beacon queue's ready time; 0. */
int kel_cabq_update(kel_dev* sc);
/* The beacon queue's number, or 0xFFFFFFFF when it cannot be set up. */
uint32_t kel_beaconq_setup(kel_dev* sc, kel_hal* kh);
/* Configures the CF-End queue; 0 or a status. */
NTSTATUS kel_cfendq_config(kel_dev* sc);

/* Stops and empties the beacon and data queues (device stop, vap down). */
void kel_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);
/* The same inside a reset, channel change or radio switch-off. */
void kel_reset_draintxq(kel_dev* sc, uint32_t retry, uint32_t timeout_us);

/* Transmit completion on enhanced-DMA chips (replaces operation 44). */
void kel_tx_edma_tasklet(kel_dev* sc);

/* C3 workaround timer callbacks. */
int kel_stub_zero_ap(void* arg);
int kel_c3_war_timeout(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);

/* ---- receive ------------------------------------------------------------------------ */

/* Starts receive: 0 or a status. */
NTSTATUS kel_startrecv(kel_dev* sc);
/* Stops receive DMA; 1 when it stopped cleanly. */
uint32_t kel_stoprecv(kel_dev* sc, uint32_t timeout_us);
/* Hands every completed receive buffer up. */
void kel_flushrecv(kel_dev* sc);

/* Enhanced-DMA receive (replaces operations 48 to 51). */
NTSTATUS kel_rx_edma_init(kel_dev* sc, uint32_t nbufs);
void kel_rx_edma_cleanup(kel_dev* sc);
uint32_t kel_rx_edma_tasklet(kel_dev* sc, uint32_t flush);
void kel_rx_edma_requeue(kel_dev* sc, wbuf* buf);

/* ---- beacons ---------------------------------------------------------------------------- */

constexpr uint32_t KEL_BEACON_CONFIG_VAP_DOWN = 0;
constexpr uint32_t KEL_BEACON_CONFIG_VAP_UP = 1;
constexpr uint32_t KEL_BEACON_CONFIG_RESET = 2;

void kel_beacon_attach(kel_dev* sc);
void kel_beacon_detach(kel_dev* sc);
/* Reprograms the beacon timers for the reason; if_id 255 means every vap. */
void kel_beacon_config(kel_dev* sc, uint32_t reason, uint32_t if_id);

/* ---- PA pre-distortion ------------------------------------------------------------------- */

/* Writes the fitted tables into the chip: 0, or -1 when not enabled. */
int kel_apply_paprd_table(kel_dev* sc);

/* ---- rate control ------------------------------------------------------------------------- */

kel_rate_ctx* kel_rate_ctx_create(kel_hal* kh);
void kel_rate_ctx_destroy(kel_rate_ctx* rc);
/* Builds the legacy tables' code maps; 0. */
int kel_rate_global_setup(void);
/* Tells the protocol layer that a node's rates need set-up again. */
void kel_rate_notify(kel_node* an);
