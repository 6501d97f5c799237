// The transmit and receive engine as the device core sees it: the buffer,
// queue and receive records (kel_buf.h, kel_tx.h, kel_rx.h), the beacon
// queue and beacon configuration, the CF-End queue, PA pre-distortion and
// rate control's life cycle.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct wbuf;
struct kel_rate_ctx;

/* ---- special queues ------------------------------------------------------------ */

/* The beacon queue's number, or 0xFFFFFFFF when it cannot be set up. */
uint32_t kel_beaconq_setup(kel_dev* sc, kel_hal* kh);
/* Configures the CF-End queue; 0 or a status. */
NTSTATUS kel_cfendq_config(kel_dev* sc);

/* ---- beacons ---------------------------------------------------------------------------- */


constexpr uint32_t KEL_BEACON_CONFIG_VAP_DOWN = 0;
constexpr uint32_t KEL_BEACON_CONFIG_VAP_UP = 1;
constexpr uint32_t KEL_BEACON_CONFIG_RESET = 2;

void kel_beacon_attach(kel_dev* sc);
void kel_beacon_detach(kel_dev* sc);
/* Reprograms the beacon timers for the reason; if_id 255 means every vap. */
void kel_beacon_config(kel_dev* sc, uint32_t reason, uint32_t if_id);
/* Deferred-routine beacon work. */
void kel_beacon_tasklet(kel_dev* sc);
void kel_bmiss_tasklet(kel_dev* sc);
void kel_brssi_tasklet(kel_dev* sc);
void kel_bstuck_tasklet(kel_dev* sc);
/* 1 when the hardware stuck-beacon check reports a stuck beacon. */
uint32_t kel_hw_beacon_stuck_check(kel_dev* sc);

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
