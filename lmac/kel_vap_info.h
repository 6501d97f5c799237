// Beacon-transmit notification and per-vap information: the records and
// the device layer's own entry points (the operations are in sc_ops).
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"

/* One per device, pointed to by sc_notify_tx_bcn. */
struct kel_notify_tx_bcn_rec {
    kdl_os_spinlock nt_lock;
    kel_notify_tx_bcn_fn nt_callback;       // null when none
    void* nt_arg;
    uint32_t nt_in_callback;                // 1 while the function runs
};

/* One per vap, pointed to by av_vap_info. */
struct kel_vap_info_rec {
    kdl_os_spinlock vi_lock;
    kel_dev* vi_sc;
    uint32_t vi_event_mask;                 // bit 0: TSF offset changed
    kel_vap_info_notify_fn vi_callback;
    void* vi_arg;
    volatile LONG vi_in_callback;           // running calls
    volatile LONG vi_enabled;               // 1 when bit 0 of the mask is set
};

constexpr uint32_t KEL_VAP_INFO_EVENT_TSF_OFFSET = 1;
constexpr uint32_t KEL_VAP_INFO_TSF_OFFSET = 1;           // effective beacon TSF offset, us
constexpr uint32_t KEL_VAP_INFO_TSF_OFFSET_OVERRIDE = 2;

void kel_notify_tx_beacon_attach(kel_dev* sc);
void kel_notify_tx_beacon_detach(kel_dev* sc);
/* Called by transmit completion when a beacon went out. DISPATCH. */
void kel_notify_tx_bcn(kel_dev* sc);
int32_t kel_reg_notify_tx_bcn(kel_dev* sc, kel_notify_tx_bcn_fn fn, void* arg);
/* 1 when the function runs at this moment, 0, or -1 without the record. */
int32_t kel_dereg_notify_tx_bcn(kel_dev* sc);

/* Tells the vap's listener the new TSF offset. DISPATCH. */
void kel_vap_info_notify(kel_dev* sc, kel_dev_vap* avp, uint32_t value);
NTSTATUS kel_reg_vap_info_notify(kel_dev* sc, uint32_t if_id, uint32_t event_mask, kel_vap_info_notify_fn fn,
                                 void* arg);
NTSTATUS kel_vap_info_update_notify(kel_dev* sc, uint32_t if_id, uint32_t event_mask);
/* 1 when a call of the function still runs, 0, or STATUS_INVALID_PARAMETER. */
NTSTATUS kel_dereg_vap_info_notify(kel_dev* sc, uint32_t if_id);
NTSTATUS kel_vap_info_get(kel_dev* sc, uint32_t if_id, uint32_t type, uint32_t* value);
NTSTATUS kel_vap_info_set(kel_dev* sc, uint32_t if_id, uint32_t type, const uint32_t* value);
