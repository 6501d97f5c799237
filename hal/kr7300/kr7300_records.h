// Records the kr7300 family exchanges with the device layer through its
// method slots: MIB counters, cycle counts, the selected counters of slot 183
// and the periodic-calibration interval entries.
#pragma once

#include <cstddef>
#include <cstdint>

/* The five MIB MAC counters accumulated by slot 82 and copied out by slot
   83, in the order of registers 0x8090, 0x808C, 0x8088, 0x8094, 0x8098. */
constexpr uint32_t KH_MIB_MAC_COUNTERS = 5;
struct kel_hal_mib_stats {
    uint32_t counter[KH_MIB_MAC_COUNTERS];
};

/* Slot 182: the four cycle counters, then whether the receive- and the
   transmit-frame counters moved while they were read. */
struct kel_hal_cycle_counts {
    uint32_t tx_frame_count;
    uint32_t rx_frame_count;
    uint32_t rx_clear_count;
    uint32_t cycle_count;
    uint8_t rx_frame_moving;
    uint8_t tx_frame_moving;
};
static_assert(offsetof(kel_hal_cycle_counts, rx_frame_moving) == 16, "four counters, then the two flags");

/* Slot 183: selection bit n fills counter n; unselected ones are left. */
constexpr uint32_t KH_VOW_TX_FRAME = 0x01;
constexpr uint32_t KH_VOW_RX_FRAME = 0x02;
constexpr uint32_t KH_VOW_RX_CLEAR = 0x04;
constexpr uint32_t KH_VOW_CYCLES = 0x08;
constexpr uint32_t KH_VOW_EXT_RX_CLEAR = 0x10;
struct kel_hal_vow_stats {
    uint32_t tx_frame_count;
    uint32_t rx_frame_count;
    uint32_t rx_clear_count;
    uint32_t cycle_count;
    uint32_t ext_rx_clear_count;
};

/* One entry of the periodic-calibration table of slot 226. The device layer
   writes the last-run time; the hardware layer owns the table. */
struct kel_hal_cal_interval {
    uint32_t cal_types;     // calibration-type mask
    uint32_t interval_ms;   // period between runs
    uint64_t last_run_ms;   // device layer: time of the last run
};
static_assert(sizeof(kel_hal_cal_interval) == 16, "type mask, interval, 64-bit time");
