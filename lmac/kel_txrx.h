// The transmit and receive engine as the device core sees it: the buffer,
// queue and receive records (kel_buf.h, kel_tx.h, kel_rx.h), the beacon
// queue and beacon configuration, the CF-End queue, PA pre-distortion and
// rate control's life cycle.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_rate.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_tx.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct kel_dev_vap;
struct wbuf;

/* ---- special queues ------------------------------------------------------------ */

/* The beacon queue's number, or 0xFFFFFFFF when it cannot be set up. */
uint32_t kel_beaconq_setup(kel_dev* sc, kel_hal* kh);
/* Configures the CF-End queue; 0 or a status. */
NTSTATUS kel_cfendq_config(kel_dev* sc);

/* ---- beacons ---------------------------------------------------------------------------- */


constexpr uint32_t KEL_BEACON_CONFIG_VAP_DOWN = 0;
constexpr uint32_t KEL_BEACON_CONFIG_VAP_UP = 1;
constexpr uint32_t KEL_BEACON_CONFIG_RESET = 2;
constexpr uint32_t KEL_BEACON_CONFIG_OPMODE_SWITCH = 3;

void kel_beacon_attach(kel_dev* sc);
void kel_beacon_detach(kel_dev* sc);
/* Reprograms the beacon timers for the reason; if_id 255 means every vap. */
void kel_beacon_config(kel_dev* sc, uint32_t reason, uint32_t if_id);
/* A beacon buffer for an ad hoc or access-point vap going up: 0 or a status. */
NTSTATUS kel_beacon_alloc(kel_dev* sc, uint32_t if_id);
/* Gives the vap's beacon buffer back to the free list. */
void kel_beacon_return(kel_dev* sc, kel_dev_vap* avp);
/* The RSSI hardware beacon processing measured, dB; its reset. */
int8_t kel_hw_beacon_rssi_get(kel_dev* sc);
void kel_hw_beacon_rssi_reset(kel_dev* sc);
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
/* One training step: 0 or -1. */
int kel_paprd_cal(kel_dev* sc);

/* ---- per-vap information ---------------------------------------------------------------------- */

/* The vap's information record, or null when it cannot be had. */
void* kel_vap_info_attach(kel_dev* sc, kel_dev_vap* avp);
void kel_vap_info_detach(kel_dev* sc, kel_dev_vap* avp);
