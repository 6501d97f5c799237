// The packet log: a per-device ring of typed records (transmit control and
// status, receive, rate control, noise immunity, text) that a user-mode
// tool starts and reads as one byte stream through the miniport's private
// queries. Writers reserve a record in place under the state's lock,
// synchronised with the device interrupt (interrupt-context writers take no
// lock); readers take none: reading the stream head stops logging first.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "lmac/kel_dev.h"

/* Event mask bits: which record kinds are logged. */
constexpr uint32_t KEL_PLEV_TX = 0x01;
constexpr uint32_t KEL_PLEV_RX = 0x02;
constexpr uint32_t KEL_PLEV_RATE_FIND = 0x04;
constexpr uint32_t KEL_PLEV_RATE_UPDATE = 0x08;
constexpr uint32_t KEL_PLEV_ANI = 0x10;
constexpr uint32_t KEL_PLEV_TEXT = 0x20;
constexpr uint32_t KEL_PLEV_ALL = 0x3F;

/* Record types. */
constexpr uint16_t KEL_PLREC_TX_CTRL = 0;
constexpr uint16_t KEL_PLREC_TX_STATUS = 1;
constexpr uint16_t KEL_PLREC_RX = 2;
constexpr uint16_t KEL_PLREC_RATE_FIND = 3;
constexpr uint16_t KEL_PLREC_RATE_UPDATE = 4;
constexpr uint16_t KEL_PLREC_ANI = 5;
constexpr uint16_t KEL_PLREC_TEXT = 6;

constexpr uint32_t KEL_PKTLOG_MAGIC = 7735225;
constexpr uint32_t KEL_PKTLOG_VERSION = 10010;
constexpr int32_t KEL_PKTLOG_RING_SIZE = 0x100000;
constexpr uint32_t KEL_PKTLOG_HDR_BYTES = 12;
constexpr uint32_t KEL_PKTLOG_STREAM_HEAD = 8;
constexpr uint32_t KEL_PKTLOG_FLAG_INTR = 1u << 31;   // written from interrupt context

/* options */
constexpr uint32_t KEL_PKTLOG_OPT_PROTO = 1u << 0;
constexpr uint32_t KEL_PKTLOG_OPT_SACK = 1u << 1;
constexpr uint32_t KEL_PKTLOG_OPT_TPUT = 1u << 2;
constexpr uint32_t KEL_PKTLOG_OPT_PER = 1u << 3;

/* Allocated as ring size + 16 bytes: the record space follows. */
struct kel_pktlog_ring {
    uint32_t magic;
    uint32_t version;
    int32_t read_offset;    // oldest record header; -1 while empty
    int32_t write_offset;   // where the next header goes
};
static_assert(sizeof(kel_pktlog_ring) == 16, "the ring's head is 16 bytes");

struct kel_pktlog_rec_hdr {
    uint32_t flags;
    uint16_t type;
    int16_t length;
    uint32_t timestamp;
};
static_assert(sizeof(kel_pktlog_rec_hdr) == KEL_PKTLOG_HDR_BYTES, "a record header is 12 bytes");

struct kel_pktlog_state {
    kel_pktlog_ring* ring;
    uint32_t event_mask;
    uint32_t saved_mask;
    uint32_t options;
    int32_t ring_size;
    kdl_os_spinlock lock;
    kel_dev* device;
    int32_t sack_threshold;
    int32_t tail_length;
    uint32_t tput_threshold;
    uint32_t pending_tx_bytes;
    int32_t per_threshold;
    uint32_t trigger_window_ms;
    uint32_t tput_window_start;
    uint32_t per_window_start;
};

/* The hardware layer's noise-immunity report. */
struct kel_pktlog_ani_notice {
    uint8_t ani_enabled;
    uint8_t noise_immunity_level;
    uint8_t spur_immunity_level;
    uint8_t ofdm_weak_signal;
    uint8_t cck_weak_signal_threshold;
    uint8_t rssi;
    uint16_t first_step_level;
    uint16_t listen_time;
    uint32_t cycle_count;
    uint32_t ofdm_phy_errors;
    uint32_t cck_phy_errors;
    uint32_t words[6];
};

NTSTATUS pktlog_attach(kel_dev* sc);
void pktlog_detach(kel_dev* sc);
NTSTATUS pktlog_start_logging(kel_dev* sc, uint32_t mask);
NTSTATUS pktlog_read_header(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written);
NTSTATUS pktlog_read_buffer(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written);
void pktlog_log_tx_ctrl(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags);
void pktlog_log_tx_status(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags);
void pktlog_log_rx(kel_dev* sc, const kel_pktlog_rx_notice* n, uint32_t flags);
void pktlog_log_ani(kel_dev* sc, const kel_pktlog_ani_notice* n, uint32_t interrupt_context);
/* 1 when a record was written. */
int pktlog_log_text(kel_dev* sc, const char* text, uint32_t flags);
/* Rate control's choice and update records. */
void pktlog_log_rate_find(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags);
void pktlog_log_rate_update(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags);
/* The hardware layer's noise-immunity notice hook: (device, report, 1 from
   interrupt context). */
void pktlog_ani_notify(void* device, void* report, uint16_t context);

/* The module-wide stop-trigger counters back to zero (a new driver load). */
void pktlog_reset_triggers(void);

/* Driver initialisation: installs the hook tables. 0. */
int pktlog_global_setup(void);
