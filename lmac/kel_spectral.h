// Spectral analysis: the per-device spectral block, the scan control behind
// the user's commands, the turning of the chip's FFT reports (PHY errors)
// into sample messages sent up in batches, and the channel loading the
// channel selection reads as duty cycles.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_spectral.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "lmac/kel_features.h"

/* mode flags */
constexpr uint32_t KEL_SPECTRAL_MODE_HT40 = 1u << 2;

/* spectral_control commands */
constexpr uint32_t KEL_SPECTRAL_SET_PARAMS = 17;
constexpr uint32_t KEL_SPECTRAL_GET_PARAMS = 18;
constexpr uint32_t KEL_SPECTRAL_USER_START = 22;
constexpr uint32_t KEL_SPECTRAL_USER_STOP = 23;
constexpr uint32_t KEL_SPECTRAL_SET_DEBUG = 24;
constexpr uint32_t KEL_SPECTRAL_IS_ACTIVE = 25;
constexpr uint32_t KEL_SPECTRAL_IS_ENABLED = 26;
constexpr uint32_t KEL_SPECTRAL_CLASSIFY_START = 27;
constexpr uint32_t KEL_SPECTRAL_CHANSEL_START = 30;
constexpr uint32_t KEL_SPECTRAL_CHANSEL_STOP = 31;

/* spectral_set_thresholds kinds */
constexpr uint32_t KEL_SPECTRAL_FFT_PERIOD = 1;
constexpr uint32_t KEL_SPECTRAL_SCAN_PERIOD = 2;
constexpr uint32_t KEL_SPECTRAL_SCAN_COUNT = 3;
constexpr uint32_t KEL_SPECTRAL_SHORT_REPORT = 4;

/* The FFT reports and samples. The packets are byte records. */
struct HT20_FFT_PACKET {
    uint8_t bins[56];        // DC bin 28
    uint8_t magnitude[3];
    uint8_t max_exp;         // bits 0-2
};
struct HT40_FFT_PACKET {
    uint8_t lower_bins[64];
    uint8_t upper_bins[64];  // DC bin 64
    uint8_t lower_magnitude[3];
    uint8_t upper_magnitude[3];
    uint8_t max_exp;         // bits 0-2
};
constexpr uint32_t KEL_HT20_FFT_PACKET = sizeof(HT20_FFT_PACKET);
constexpr uint32_t KEL_HT40_FFT_PACKET = sizeof(HT40_FFT_PACKET);
static_assert(KEL_HT20_FFT_PACKET == 60 && KEL_HT40_FFT_PACKET == 135, "FFT packet sizes");
/* SPECTRAL_SAMP_MSG: the sample record, 236 bytes, its field offsets (little-endian, packed). */
namespace SPECTRAL_SAMP_MSG {
constexpr uint32_t BYTES = 236;
constexpr uint32_t freq = 0;
constexpr uint32_t duty_cycle = 2;
constexpr uint32_t datalen = 5;
constexpr uint32_t rssi = 7;
constexpr uint32_t rssi_byte = 9;
constexpr uint32_t rssi_upper = 10;
constexpr uint32_t rssi_lower = 11;
constexpr uint32_t max_scale = 12;
constexpr uint32_t bwinfo = 13;
constexpr uint32_t tstamp = 15;
constexpr uint32_t max_index = 19;
constexpr uint32_t max_mag = 21;
constexpr uint32_t last_tstamp = 24;
constexpr uint32_t max_index_upper = 28;
constexpr uint32_t max_index_lower = 30;
constexpr uint32_t nb_upper = 32;
constexpr uint32_t nb_lower = 33;
constexpr uint32_t classifier_params = 34;
constexpr uint32_t pwr_count = 54;
constexpr uint32_t bin_pwr_data = 56;
static_assert(bin_pwr_data + 128 + 52 == BYTES, "the bins and 52 zero bytes end the record");
}  // namespace SPECTRAL_SAMP_MSG
constexpr uint32_t KEL_SPECTRAL_BWINFO_FFT = 0x10;
constexpr uint32_t KEL_SPECTRAL_BATCH_SLOTS = 100;
constexpr uint32_t KEL_SPECTRAL_BATCH_BYTES = 2 + KEL_SPECTRAL_BATCH_SLOTS * SPECTRAL_SAMP_MSG::BYTES;
static_assert(KEL_SPECTRAL_BATCH_BYTES == 23602, "a batch is 23602 bytes");
constexpr uint64_t KEL_SPECTRAL_FLUSH_100NS = 3000000;   // 0.3 s
constexpr int32_t KEL_SPECTRAL_INTERF_RSSI = 32;

/* One device's spectral block, allocated zeroed at attach. */
struct kel_spectral {
    kdl_os_spinlock lock;           // scan start and stop against report processing
    uint32_t mode_flags;            // KEL_SPECTRAL_MODE_*
    uint32_t num_bins;              // 56 or 128
    uint32_t expected_len;          // report length: 63 or 138
    uint32_t dc_index;              // 28 or 64
    kel_hal_spectral_param params;  // the hardware layer's, refreshed after every change
    uint32_t classifier[5];         // 40 MHz flag, DC bin, 0, upper and lower channel frequency
    kel_hal_chan_entry ext_chan;    // the extension channel of a 40 MHz channel
    /* channel loading */
    uint32_t ctl_chan_freq;
    int8_t ctl_threshold;
    int8_t ext_threshold;
    int32_t ctl_interf_count;
    int32_t ext_interf_count;
    int32_t ctl_duty_cycle;
    int32_t ext_duty_cycle;
    int32_t this_scan_spectral_data;
    uint32_t upper_is_ctl;
    uint32_t upper_is_ext;
    uint32_t lower_is_ctl;
    uint32_t lower_is_ext;
    /* report processing */
    uint32_t last_tstamp;           // time stamp of this device's previous sample
};

/* Module-wide: gates diagnostic messages only. */
extern uint32_t kel_spectral_debug_level;

/* 1, or 0 without a block. */
uint32_t spectral_set_thresholds(kel_dev* sc, uint32_t kind, uint32_t value);
void start_classify_scan(kel_dev* sc);

/* Channel roles of the FFT halves and the channel-loading statistics. */
void init_upper_lower_flags(kel_dev* sc);
void init_chan_loading(kel_dev* sc);
void spectral_update_chan_loading(kel_dev* sc, int8_t ctl_rssi, int8_t ext_rssi);

/* What the analysis of one FFT packet gives. */
struct kel_fft_result {
    uint32_t max_mag;             // overall (40 MHz) or the channel's (20 MHz)
    uint32_t max_index;           // overall: 40 MHz 0-127
    uint32_t lower_max_mag;
    uint32_t upper_max_mag;
    uint32_t lower_max_index;     // 40 MHz: raw 6-bit; 20 MHz: corrected
    uint32_t upper_max_index;
    uint32_t nb_lower;
    uint32_t nb_upper;
    uint32_t lower_bitmap_weight;
    uint32_t upper_bitmap_weight;
    int8_t rssi_lower;            // adjusted corrected RSSI of each half
    int8_t rssi_upper;
};
void process_fft_ht20_packet(const uint8_t* packet, int8_t rssi_lower, kel_fft_result* out);
void process_fft_ht40_packet(const uint8_t* packet, int8_t rssi_lower, int8_t rssi_upper, kel_fft_result* out);
