// Beacons: slots and TSF offsets, beacon timers, generation on the software
// beacon alert, the beacon events of the deferred routine and hardware
// beacon processing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lmac/kel_dev.h"

/* The station beacon timers handed to kh_set_sta_beacon_timers (times in TU). */
struct kel_beacon_state {
    uint32_t bs_nexttbtt;
    uint32_t bs_nextdtim;
    uint32_t bs_intval;
    uint32_t bs_dtimperiod;         // DTIM period x interval
    uint16_t bs_cfpperiod;
    uint16_t bs_cfpmaxduration;     // 0
    uint32_t bs_cfpnext;
    uint16_t bs_timoffset;          // 0
    uint16_t bs_bmissthreshold;     // beacons
    uint32_t bs_sleepduration;
    uint32_t bs_tsfoor_threshold;   // always 0x4240
};
static_assert(offsetof(kel_beacon_state, bs_cfpperiod) == 16 && offsetof(kel_beacon_state, bs_cfpnext) == 20 &&
                  offsetof(kel_beacon_state, bs_bmissthreshold) == 26 &&
                  offsetof(kel_beacon_state, bs_sleepduration) == 28 && sizeof(kel_beacon_state) == 36,
              "station beacon timers as the hardware layer reads them");

/* kh_beacon_init flags, beside the interval in 1/8 TU. */
constexpr uint32_t KEL_BEACON_ENA = 0x00800000;
constexpr uint32_t KEL_BEACON_RESET_TSF = 0x01000000;
constexpr uint32_t KEL_BEACON_TSFOOR_THRESHOLD = 0x4240;
constexpr uint32_t KEL_INT_HWBEACONPROC = 0x00600000;
constexpr int32_t KEL_BSLOT_FREE = 255;

/* sc_bcn_hang_flags */
constexpr uint32_t KEL_BCN_HANG_CHAN = 1u << 0;
constexpr uint32_t KEL_BCN_HANG_CAP53 = 1u << 1;
constexpr uint32_t KEL_BCN_HANG_BUSY = 1u << 2;
constexpr uint32_t KEL_BCN_HANG_MAC = 1u << 3;
constexpr uint32_t KEL_BCN_HANG_BB_FOUND = 1u << 31;
constexpr uint32_t KEL_BCN_HANG_MAC_FOUND = 1u << 30;

/* sc_bcn_stats */
enum : uint32_t {
    KEL_BCN_STAT_QUEUED,
    KEL_BCN_STAT_NO_FRAME,
    KEL_BCN_STAT_STUCK,
    KEL_BCN_STAT_BB_HANG,
    KEL_BCN_STAT_MAC_HANG,
};

/* Operation 35: beacons of every vap configured again (RESET). */
void kel_beacon_sync(kel_dev* sc, uint32_t if_id);
/* Next TBTT in TU: the first interval boundary at least 5000 us ahead. */
uint32_t kel_beacon_next_tbtt(uint64_t tsf, uint32_t intval);
/* The station timers from the configuration; returns the next TBTT. */
uint32_t kel_beacon_config_sta_timers(kel_dev* sc, const kel_beacon_conf* conf, uint32_t intval, uint64_t tsf);
/* The configuration the protocol layer gives for if_id, or the defaults. */
void kel_beacon_get_conf(kel_dev* sc, uint32_t if_id, kel_beacon_conf* conf);

/* Beacon buffers and generation. */
kel_buf* kel_beacon_generate(kel_dev* sc, uint32_t if_id);
void kel_beacon_setup(kel_dev* sc, kel_dev_vap* avp, kel_buf* bf);
void kel_beaconq_config(kel_dev* sc);
void kel_beacon_start_adhoc(kel_dev* sc, uint32_t if_id);

/* Operations 276..280 and the hardware beacon RSSI. */
uint32_t kel_get_hwbeaconproc_flag(kel_dev* sc);
void kel_hw_beacon_rssi_threshold_enable(kel_dev* sc, uint32_t threshold);
void kel_hw_beacon_rssi_threshold_disable(kel_dev* sc);
void kel_set_beacon_flag(kel_dev* sc);

const char* kel_beacon_config_reason_name(uint32_t reason);
const char* kel_opmode_name(uint32_t opmode);
