// Rate control: the device-wide context, the per-vap and per-node records,
// the two table layouts (legacy a/b/g and 802.11n), and the entry points the
// transmit engine, the vap and node code and the operations table call. The
// 802.11n choice and update serve the kr7200 and kr7300 families, the legacy
// ones the kr7100 family; the family is told by the hardware layer's magic.
//
// Rate control takes no lock of its own: it runs in its callers' contexts,
// and the vap and node life cycles keep its records alive meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_features.h"
#include "platform/nt_types.h"

struct kel_dev;
struct kel_node;
struct kel_dev_vap;
struct kel_desc;

constexpr uint32_t KEL_RC_NUM_MODES = 12;       // wireless modes 0..11 (11 has no channel)
constexpr uint32_t KEL_RC_MAX_RATES = 72;       // per-node state and 802.11n tables
constexpr uint32_t KEL_RC_LEGACY_RATES = 32;    // legacy tables
constexpr uint32_t KEL_RC_NUM_KINDS = 16;       // phy kinds
constexpr uint32_t KEL_RC_SCHED_BYTES = 48;     // one legacy retry schedule
constexpr uint32_t KEL_RC_RATESET_MAX = 36;     // rates a protocol-layer rate set holds
constexpr uint8_t KEL_RC_INDEX_NONE = 0xFF;

/* Family magics (the hardware layer's device information 0). */
constexpr uint32_t KEL_RC_MAGIC_LEGACY = 0x19541014;
constexpr uint32_t KEL_RC_MAGIC_LEGACY2 = 0x19570405;   // no attach path sets it
constexpr uint32_t KEL_RC_MAGIC_11N_A = 0x19641014;
constexpr uint32_t KEL_RC_MAGIC_11N_B = 0x19741014;

/* Phy kinds: 0-3 non-HT (2 OFDM, 3 turbo), 4-15 HT by streams, width and guard interval. */
constexpr uint8_t KEL_RC_KIND_CCK = 0;
constexpr uint8_t KEL_RC_KIND_OFDM = 2;
constexpr uint8_t KEL_RC_KIND_TURBO = 3;
constexpr uint8_t KEL_RC_KIND_HT20_1 = 4;
constexpr uint8_t KEL_RC_KIND_HT40_1 = 7;
constexpr uint8_t KEL_RC_KIND_HT20_1_SGI = 10;
constexpr uint8_t KEL_RC_KIND_HT40_1_SGI = 13;

/* Rate-control flags of a node (and of rate_node_assoc_setup's capability word). */
constexpr uint16_t KEL_RCF_DS = 0x1;            // two spatial streams
constexpr uint16_t KEL_RCF_CW40 = 0x2;          // 40 MHz
constexpr uint16_t KEL_RCF_SGI = 0x4;
constexpr uint16_t KEL_RCF_HT = 0x8;
constexpr uint16_t KEL_RCF_STBC_SHIFT = 4;      // bits 4-5: STBC stream count
constexpr uint16_t KEL_RCF_TS = 0x200;          // three spatial streams
constexpr uint32_t KEL_RC_CAP_STBC_SHIFT = 6;   // capability word bits 6-7: STBC stream count
constexpr uint32_t KEL_RC_CAP_WIDTH_CAPS = 0x100;   // apply the device's per-width rate caps
/* Stream flags of a node. */
constexpr uint8_t KEL_RCS_SINGLE = 0x1;
constexpr uint8_t KEL_RCS_DUAL = 0x2;
constexpr uint8_t KEL_RCS_TRIPLE = 0x4;
constexpr uint8_t KEL_RCS_STBC_SHIFT = 3;       // bits 3-4
constexpr uint8_t KEL_RCS_STBC_MASK = 0x18;

/* Choice flags of kel_rate_findrate. */
constexpr uint32_t KEL_RC_CHOOSE_PROBE = 0x1;   // a probe may be sent
constexpr uint32_t KEL_RC_CHOOSE_LAST_LOWEST = 0x2;  // the last series goes to the lowest valid rate

/* ---- tables ------------------------------------------------------------------------- */

/* One rate of a legacy table (68 bytes). */
struct kel_rate_entry_legacy {
    uint8_t valid;              // bit 0
    uint8_t phy;                // 2 OFDM, 3 turbo
    uint16_t rate_kbps;
    uint16_t user_kbps;         // expected throughput
    uint8_t rate_code;
    uint8_t sp_bits;            // short-preamble code bits
    uint8_t dot11;              // 500 kbit/s units, bit 7 ignored
    uint8_t unused9;
    int8_t min_ack_rssi;
    int8_t rssi_step;           // ACK RSSI step to the next rate
    uint8_t unused12[4];
    uint32_t max_frame_len;     // bytes that fit the rate's 4 ms
    uint8_t sched[6][8];        // tries of series 0..3, then their rate codes
};
static_assert(sizeof(kel_rate_entry_legacy) == 68 && offsetof(kel_rate_entry_legacy, max_frame_len) == 16 &&
                  offsetof(kel_rate_entry_legacy, sched) == 20,
              "a legacy rate entry: 20 bytes of rate values, then its 48-byte retry schedule");

/* Retry-schedule groups. */
constexpr uint32_t KEL_RC_SCHED_LONG = 0;
constexpr uint32_t KEL_RC_SCHED_SHORT = 1;
constexpr uint32_t KEL_RC_SCHED_PROBE = 2;      // + 0 or 1 by the preamble

struct kel_rate_table_legacy {
    int32_t rate_count;                         // at most 32
    uint8_t code_map[KEL_RC_LEGACY_RATES];      // rate code -> index, 0xFF none; built at attach
    kel_rate_entry_legacy info[KEL_RC_LEGACY_RATES];
    uint32_t probe_interval_ms;
    uint32_t decay_interval_ms;                 // thresholds; error rates at half of it
    uint8_t turbo_up_index;                     // a non-turbo link asks for turbo above it
    uint8_t turbo_down_index;                   // a turbo link gives turbo up below it
    uint8_t turbo_switch_count;                 // choices needed for either switch
    uint8_t initial_max_index;                  // a node's first ceiling
    uint8_t turbo_count;                        // turbo rates at the top of the table
};

/* One rate of an 802.11n table (32 bytes). */
struct kel_rate_entry_11n {
    uint32_t valid;             // six 4-bit fields (1, 2, 3 streams; the same with STBC): bit 0 non-HT, 1 HT20, 2 HT40
    uint8_t phy;                // KEL_RC_KIND_*
    uint8_t pad5[3];
    uint32_t rate_kbps;
    uint32_t user_kbps;         // expected throughput
    uint8_t rate_code;          // 0x80 + MCS for HT
    uint8_t dot11;              // 500 kbit/s units (non-HT) or the MCS number
    int8_t min_ack_rssi;
    int8_t rssi_step;
    uint8_t hw_index;           // index in the hardware layer's table of the mode (the base form)
    uint8_t cw40_index;         // 40 MHz variant
    uint8_t sgi_index;          // short-GI variant
    uint8_t cw40sgi_index;      // 40 MHz short-GI variant
    uint32_t max_aggr_len;      // bytes
    uint32_t pad28;
};
static_assert(sizeof(kel_rate_entry_11n) == 32 && offsetof(kel_rate_entry_11n, rate_code) == 16 &&
                  offsetof(kel_rate_entry_11n, max_aggr_len) == 24,
              "an 802.11n rate entry is 32 bytes");

struct kel_rate_table_11n {
    int32_t rate_count;                         // at most 72
    const kel_rate_entry_11n* info;
    uint32_t probe_interval_ms;
    uint32_t decay_interval_ms;                 // thresholds and error rates
};

/* The table sets of the data file. */
enum kel_rate_legacy_id : uint32_t { KEL_RT_A, KEL_RT_A_HALF, KEL_RT_A_QUARTER, KEL_RT_B, KEL_RT_G, KEL_RT_X,
                                     KEL_RT_SEVENTH, KEL_RT_LEGACY_COUNT };
enum kel_rate_11n_id : uint32_t { KEL_RT_NA, KEL_RT_NA_HALF, KEL_RT_NA_QUARTER, KEL_RT_NB, KEL_RT_NG, KEL_RT_NT,
                                  KEL_RT_N5, KEL_RT_N2, KEL_RT_11N_COUNT };
extern kel_rate_table_legacy kel_rate_tables_legacy[KEL_RT_LEGACY_COUNT];
extern const kel_rate_table_11n kel_rate_tables_11n[KEL_RT_11N_COUNT];

/* A frame whose short retries reached its queue's limit is a hit. A queue
   left at the hardware's default limit (0) reports no short retries for a
   frame that needed none: that is no hit. */
inline bool kel_rate_short_retry_hit(uint32_t short_retries, uint32_t short_retry_limit)
{
    return short_retries != 0 && short_retries == short_retry_limit;
}

/* ---- records -------------------------------------------------------------------------- */

struct kel_rate_ctx;
typedef uint32_t (*kel_rate_lookup_fn)(kel_rate_ctx* rc, uint32_t mode, uint32_t index, uint32_t flags,
                                       uint32_t want_code);

/* One per device. */
struct kel_rate_ctx {
    void* rc_tables[KEL_RC_NUM_MODES];          // kel_rate_table_legacy or _11n by the family; null: none
    uint32_t rc_fixed_index;                    // legacy fixed-rate table index, 0 none
    uint32_t rc_magic;
    uint32_t rc_max_trig_level;                 // hardware-layer capability 35
    kel_rate_lookup_fn rc_lookup;               // null without tables
};

/* One per device-layer vap. */
struct kel_rate_vap {
    void* rv_table;                             // the table of the device's current mode
    kel_rate_ctx* rv_ctx;
    kel_dev_vap* rv_avp;
};

/* Per-rate state of a node. */
struct kel_rate_state {
    int8_t rssi_thres;
    uint8_t per;                                // packet error rate, percent
};

/* One per device-layer node. */
struct kel_rate_node {
    kel_rate_state rn_state[KEL_RC_MAX_RATES];
    int8_t rn_rssi_ack;                         // last ACK RSSI
    int8_t rn_rssi_last_choice;                 // after ageing
    int8_t rn_rssi_prev;
    int8_t rn_rssi_prev2;
    int32_t rn_rssi_sample_count;
    uint32_t rn_rssi_sample_rate;
    int32_t rn_rssi_sample_sum;
    uint32_t rn_valid_mask;                     // legacy
    uint8_t rn_table_size;                      // highest valid index + 1
    uint8_t rn_ceiling_legacy;
    uint8_t rn_probe_rate;                      // 0: no probe pending
    uint8_t rn_ant_success;                     // legacy: successes on the same antenna
    uint8_t rn_log_dturbo;
    uint8_t rn_log_turbo_chan;
    uint8_t rn_log_next_valid;
    uint8_t rn_log_has_next;
    uint8_t rn_log_table_size;
    uint8_t rn_log_last_choice;
    uint32_t rn_rssi_time;                      // ms of the last ACK RSSI
    uint32_t rn_decay_time;                     // ms of the last threshold decay
    uint32_t rn_probe_time;
    uint8_t rn_last_failed;                     // legacy
    uint8_t rn_success_count;                   // first-try successes since the last probe
    uint8_t rn_turbo_wanted;                    // legacy
    uint8_t rn_turbo_count;                     // legacy: consecutive choices toward a switch
    uint8_t rn_valid_count;
    uint8_t rn_valid_turbo_count;               // legacy
    uint8_t rn_valid_list[KEL_RC_MAX_RATES];
    uint8_t rn_sched[KEL_RC_LEGACY_RATES][KEL_RC_SCHED_BYTES];  // legacy, one row per valid-list position
    uint32_t rn_per_decay_time;
    uint8_t rn_kind_count[KEL_RC_NUM_KINDS];
    uint8_t rn_kind_list[KEL_RC_NUM_KINDS][KEL_RC_MAX_RATES];
    uint8_t rn_cw40;                            // set up for 40 MHz
    uint8_t rn_ceiling;                         // 802.11n
    uint32_t rn_best_tput;                      // user rate x (100 - error rate) of the last choice
    uint32_t rn_short_retry_run;
    uint8_t rn_short_retry_tolerance;
    uint32_t rn_tx_rate_kbps;                   // rate of the last choice that was not a probe
    uint8_t rn_rateset_pos[KEL_RC_MAX_RATES];   // legacy
    uint16_t rn_flags;                          // KEL_RCF_*
    uint8_t rn_last_antenna;                    // legacy
    uint8_t rn_low_rate_run;
    uint8_t rn_stream_flags;                    // KEL_RCS_*
    kel_rate_ctx* rn_ctx;
    kel_rate_vap* rn_vap;
};

/* ---- life cycle ---------------------------------------------------------------------------- */

/* Tag 'ratM', through the platform's tagged allocation. Null on failure. */
kel_rate_ctx* kel_rate_ctx_create(kel_hal* kh);
void kel_rate_ctx_destroy(kel_rate_ctx* rc);
/* Builds the legacy tables' code maps; 0. */
int kel_rate_global_setup(void);
kel_rate_vap* kel_rate_vap_create(kel_rate_ctx* rc, kel_dev_vap* avp);
void kel_rate_vap_free(kel_rate_vap* rv);
kel_rate_node* kel_rate_node_create(kel_rate_vap* rv);
void kel_rate_node_destroy(kel_rate_node* rn);
/* Sets the node's threshold-decay time to now. */
void kel_rate_node_stamp(kel_node* an);

/* ---- per frame and per status ------------------------------------------------------------------ */

/* Fills the four series of a frame. */
void kel_rate_findrate(kel_dev* sc, kel_node* an, uint32_t short_preamble, uint32_t frame_len, uint32_t tries,
                       uint32_t choice_flags, uint8_t log_byte, kel_rate_series series[KEL_NUM_RATE_SERIES],
                       uint32_t* probe, uint32_t use_lowest);
/* Learns from one status. ds is the frame's (or its rate buffer's) last
   descriptor on legacy-descriptor chips, null on status-ring chips. */
void kel_rate_tx_complete(kel_dev* sc, kel_node* an, const kel_desc* ds, const kel_tx_status* ts,
                          const kel_rate_series* rcs, uint8_t log_byte, uint32_t nframes, uint32_t nbad,
                          uint32_t short_retry_limit);
/* Transmit chains one series needs. */
uint32_t kel_rate_tx_chains(kel_dev* sc, uint8_t rix, uint16_t series_flags);
/* Tells the protocol layer that a node's rates need set-up again. */
void kel_rate_notify(kel_node* an);

/* ---- table selection, association set-up, queries -------------------------------------------- */

void kel_rate_set_mode_tables(kel_dev* sc, kel_dev_vap* avp, uint32_t notify);
/* Valid rates of a node from its rate sets (count byte, then the rates);
   setup 0 does nothing. 0. */
uint32_t kel_rate_node_assoc(kel_dev* sc, kel_node* an, uint32_t setup, uint32_t capflags, const void* rates,
                             const void* htrates);
/* The node's highest usable transmit rate, kbit/s; 0 without a valid rate. */
uint32_t kel_rate_node_max_rate(kel_dev* sc, kel_node* an);
/* The node's error rate at a rate, percent; 100 without table or record. */
uint32_t kel_rate_node_query_per(kel_dev* sc, kel_node* an, uint32_t rate_kbps);
/* Rate code (low 7 bits) of a rate in Mbit/s in the current hardware table, or -1. */
int32_t kel_rate_code_of_mbps(kel_dev* sc, uint32_t mbps);
/* Rate (Mbit/s) or code of the last aggregate's first series. */
uint32_t kel_rate_last_aggr_rate(kel_dev* sc, uint32_t mode, uint32_t want_code);

/* Operation forms (slots 171..174, 187, 203, 204, 216). */
uint32_t kel_rate_get_maxindex(kel_dev* sc, kel_node* an);
uint32_t kel_rate_node_setup(kel_dev* sc, kel_node* an);
uint32_t kel_rate_node_assoc_setup(kel_dev* sc, kel_node* an, uint32_t setup, uint32_t capflags, const void* rates,
                                   const void* htrates);
void kel_rate_select_mode_tables(kel_dev* sc, uint32_t if_id, uint32_t notify);
uint32_t kel_rate_select_mode_tables_vap(kel_dev* sc, uint32_t if_id, uint32_t notify);
uint32_t kel_module_query_by_chip(kel_dev* sc, kel_node* an, uint32_t rate_kbps);
uint32_t kel_rate_hal_hook(kel_dev* sc, uint32_t mode, uint32_t want_code);
int32_t kel_rate_index_of_mbps(kel_dev* sc, uint32_t mbps);

/* ---- shared by the two families (kel_rate.cpp) ------------------------------------------------- */

/* The table of the device's current mode, by family; null when there is none. */
const kel_rate_table_11n* kel_rate_cur_table_11n(kel_dev* sc);
kel_rate_table_legacy* kel_rate_cur_table_legacy(kel_dev* sc);
bool kel_rate_family_11n(uint32_t magic);
uint32_t kel_rate_now_ms(void);
/* Median of the last three ACK RSSIs minus the ageing reduction, at least 0;
   *reduction takes the reduction. */
int32_t kel_rate_aged_rssi(const kel_rate_node* rn, uint32_t now, int32_t* reduction);
/* Adds a first-try ACK RSSI to rate r's samples (another rate's are
   dropped first); after `samples` of them answers true with their average
   (sum + 2) / 4 in *avg and starts over. */
bool kel_rate_rssi_sample(kel_rate_node* rn, uint32_t r, int32_t rssi, int32_t samples, int32_t* avg);
/* The vap's fixed-rate codes and tries (series 0 in the low byte). */
uint32_t kel_rate_vap_fixed_codes(const kel_dev_vap* avp);
uint32_t kel_rate_vap_fixed_tries(const kel_dev_vap* avp);
void kel_rate_log_choice(kel_dev* sc, const kel_rate_log_record& rec);
void kel_rate_log_update(kel_dev* sc, const kel_rate_log_record& rec);

/* ---- 802.11n families (kel_rate_11n.cpp) ---------------------------------------------------------- */

void kel_rate_findrate_11n(kel_dev* sc, kel_node* an, uint32_t frame_len, uint32_t tries, uint32_t nseries,
                           uint32_t choice_flags, uint8_t log_byte, kel_rate_series series[KEL_NUM_RATE_SERIES],
                           uint32_t* probe, uint32_t use_lowest);
void kel_rate_tx_complete_11n(kel_dev* sc, kel_node* an, const kel_tx_status* ts, const kel_rate_series* rcs,
                              uint8_t log_byte, uint32_t nframes, uint32_t nbad, uint32_t short_retry_limit);
uint32_t kel_rate_node_assoc_11n(kel_dev* sc, kel_node* an, uint32_t capflags, const uint8_t* rates,
                                 const uint8_t* htrates);
/* Whether a phy kind is allowed by rate-control flags. */
bool kel_rate_phy_allowed(uint32_t kind, uint32_t flags, bool ignore_width);
/* The validity field of an entry that the node's stream flags select. */
uint32_t kel_rate_valid_nibble(uint8_t stream_flags, uint32_t valid);
/* Table index of a series (hardware index, flags) in the current mode; 0xFF when none. */
uint8_t kel_rate_series_to_index(kel_dev* sc, const kel_rate_table_11n* rt, uint8_t hw_index, uint16_t flags);

/* ---- legacy families (kel_rate_legacy.cpp) ----------------------------------------------------------- */

void kel_rate_findrate_legacy(kel_dev* sc, kel_node* an, uint32_t short_preamble, uint32_t frame_len,
                              kel_rate_series series[KEL_NUM_RATE_SERIES], uint32_t use_lowest);
void kel_rate_tx_complete_legacy(kel_dev* sc, kel_node* an, const kel_desc* ds, const kel_tx_status* ts,
                                 uint32_t short_retry_limit);
void kel_rate_legacy_node_init(kel_dev* sc, kel_node* an, const uint8_t* rates);

/* The legacy family's transmit descriptor words rate control reads on completion. */
constexpr uint32_t KEL_LEGACY_DESC_CTL2 = 4;    // tries of series 0..3 at bits 16, 20, 24, 28
constexpr uint32_t KEL_LEGACY_DESC_CTL3 = 5;    // rate codes of series 0..3 at bits 0, 5, 10, 15
constexpr uint32_t KEL_LEGACY_DESC_STATUS1 = 7; // bits 21-22: the series the frame finished on

/* ---- threshold helpers of both families ---------------------------------------------------------- */

/* After a threshold change at r: going up within r's phy kind each
   threshold is at least the one below plus that rate's step; going down
   each is at most the one above minus its step, and at least its minimum. */
template <class Entry>
void kel_rate_propagate_thresholds(kel_rate_state* st, const Entry* info, uint32_t count, uint32_t table_size,
                                   uint32_t r)
{
    const uint8_t kind = info[r].phy;
    for (uint32_t j = r; j + 1 < table_size && j + 1 < count && info[j + 1].phy == kind; j++) {
        const int32_t want = st[j].rssi_thres + info[j].rssi_step;
        if (st[j + 1].rssi_thres < want)
            st[j + 1].rssi_thres = (int8_t)(want > 127 ? 127 : want);
    }
    for (int32_t j = (int32_t)r - 1; j >= 0 && info[j].phy == kind; j--) {
        const int32_t step = info[j].rssi_step;
        if (st[j + 1].rssi_thres < st[j].rssi_thres + step) {
            int32_t v = st[j + 1].rssi_thres < step ? 0 : st[j + 1].rssi_thres - step;
            if (v < info[j].min_ack_rssi)
                v = info[j].min_ack_rssi;
            st[j].rssi_thres = (int8_t)v;
        }
    }
}

/* Thresholds above their minimum drop by one. */
template <class Entry>
void kel_rate_decay_thresholds(kel_rate_state* st, const Entry* info, uint32_t count)
{
    for (uint32_t j = 0; j < count && j < KEL_RC_MAX_RATES; j++)
        if (st[j].rssi_thres > info[j].min_ack_rssi)
            st[j].rssi_thres--;
}
