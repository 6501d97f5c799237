// Smart antenna: the block that trains, monitors and applies antenna
// patterns (kel_smartant.cpp) and its constant pattern table
// (kel_smartant_patterns.cpp).
#pragma once

#include <cstdint>

#include "lmac/kel_dev_core.h"

constexpr uint32_t KEL_SMARTANT_MAX_PATTERNS = 12;
// Beacons from any transmitter add peers: the list holds at most this many,
// the oldest entry taken over by a newcomer once it is full.
constexpr uint32_t KEL_SMARTANT_MAX_PEERS = 32;
constexpr uint32_t KEL_SMARTANT_STATUS_HEADER = 24;
constexpr uint32_t KEL_SMARTANT_STATUS_PEER = 18;
constexpr uint32_t KEL_SMARTANT_STATUS_MAX = KEL_SMARTANT_STATUS_HEADER + KEL_SMARTANT_STATUS_PEER * KEL_SMARTANT_MAX_PEERS;
constexpr uint32_t KEL_SMARTANT_PEER_AGE_MS = 300000;

constexpr uint8_t KEL_SMARTANT_MODE_SET = 10;
constexpr uint8_t KEL_SMARTANT_MODE_FIXED = 15;

constexpr uint32_t KEL_SMARTANT_IDLE = 0;
constexpr uint32_t KEL_SMARTANT_MONITORING = 1;
constexpr uint32_t KEL_SMARTANT_TRAINING = 2;

constexpr uint32_t KEL_SMARTANT_STEP_MS = 100;
constexpr uint32_t KEL_SMARTANT_MONITOR_MS = 3000;
constexpr uint32_t KEL_SMARTANT_CHECK_MS = 20;

// Rate statistics flags.
constexpr uint8_t KEL_SA_SKIPPED = 0x1;
constexpr uint8_t KEL_SA_BAD = 0x2;
constexpr uint8_t KEL_SA_VISITED = 0x4;

struct kel_smartant_pattern {
    const char* chain_name;
    const char* antenna_name;
    uint8_t cfg_code;       // main LNA configuration 0-3; 0 and 3 are not stepped through
    uint8_t rx_switch;      // 0: the reference pattern's; 15: any
    uint8_t tx_switch;      // 0: the best transmit pattern's; 15: any
};

struct kel_smartant_table {
    uint8_t count;          // 1-12
    uint8_t tx_count;       // the first tx_count patterns also transmit
    const kel_smartant_pattern* patterns;
};

// The table of this build's antenna array.
extern const kel_smartant_table kel_smartant_default_patterns;

struct kel_smartant_stats {
    uint32_t samples;
    uint32_t avg;
    uint8_t flags;          // KEL_SA_*
};

struct kel_smartant_peer {
    kel_smartant_peer* next;   // towards the newest
    kel_smartant_peer* prev;
    uint64_t last_seen_ms;
    uint8_t mac[6];
    uint8_t strength[KEL_SMARTANT_MAX_PATTERNS];   // per pattern, 0 none
};
static_assert(sizeof(kel_smartant_peer) == 48, "the 48-byte peer entry");

struct kel_smartant {
    kel_dev* sc;
    uint8_t mode;
    uint32_t state;                 // KEL_SMARTANT_IDLE ...
    const kel_smartant_table* table;
    uint8_t npatterns, ntx;
    kel_internal_timer step_timer, monitor_timer, check_timer;
    uint8_t train_index;
    kel_smartant_stats rx[KEL_SMARTANT_MAX_PATTERNS];
    kel_smartant_stats rx_all;
    uint8_t skip[KEL_SMARTANT_MAX_PATTERNS];
    uint8_t cur_rx, best_rx;
    uint32_t best_avg, best_3q, best_half;
    uint8_t txphase_best, prev_txphase_best;
    uint32_t rx_done;
    kel_smartant_stats tx[KEL_SMARTANT_MAX_PATTERNS];
    uint8_t cur_tx, best_tx;
    uint32_t best_tx_avg, best_tx_3q;
    uint32_t tx_done;
    uint8_t monitor_count, monitor_limit;
    uint8_t manual_index;
    uint8_t bssid[6];
    kel_smartant_peer* head;        // oldest
    kel_smartant_peer* tail;        // newest
    uint16_t npeers;
    // The peer list: the receive path adds and frees entries while the
    // status query and the lookups walk it.
    kdl_os_spinlock lock;
};

// The block with a given table (kel_smartant_attach takes this build's).
bool kel_smartant_attach_table(kel_dev* sc, const kel_smartant_table* table);
// Operations 272-274.
uint32_t kel_smartant_get_status(kel_dev* sc, void* status);
void kel_smartant_set_mode(kel_dev* sc, const uint32_t* mode);
void kel_smartant_train(kel_dev* sc, uint32_t start);
// The average update of one sample.
void kel_smartant_sample(kel_smartant_stats* s, uint32_t v);
