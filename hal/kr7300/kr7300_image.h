// The kr7300 calibration image: its byte layout, the accessors the family
// reads it through, and its restore from the adapter's stores (EEPROM,
// flash, OTP) or a built-in template, with the EEPROM and OTP word access.
//
// The image comes from the adapter: everything read from a store is
// outside input and is bounds-checked before use.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- byte layout (offsets into kr7300_calibration_image) ---------------------- */

namespace kr7300_image_layout {
constexpr uint32_t image_version = 0;
constexpr uint32_t template_id = 1;
constexpr uint32_t mac_address = 2;              // 6 bytes, first byte first
constexpr uint32_t customer_data = 8;            // 20 bytes
constexpr uint32_t regulatory_domain = 28;       // two 16-bit codes
constexpr uint32_t chain_masks = 32;             // bits 7-4 transmit, 3-0 receive
constexpr uint32_t operating_flags = 33;
constexpr uint32_t radio_switch_config = 35;     // bit 0 enable, bit 1 polarity, bits 7-2 GPIO
constexpr uint32_t device_capabilities = 37;     // bits 7-4 transmit queues, 0 = 10
constexpr uint32_t device_kind = 38;
constexpr uint32_t tuning_caps = 40;
constexpr uint32_t feature_flags = 42;
constexpr uint32_t misc_config = 43;
constexpr uint32_t eeprom_write_gpio = 44;
constexpr uint32_t gain_table_types = 48;        // bits 7-4 transmit, 3-0 receive
constexpr uint32_t switching_regulator = 49;     // 32-bit
constexpr uint32_t modal_2g = 53;                // per-band board settings
constexpr uint32_t band_ext_2g = 124;
constexpr uint32_t antenna_diversity_control = 124;
constexpr uint32_t temperature_slope_5g = 128;   // 8 bytes
constexpr uint32_t cal_pier_bins_2g = 138;       // 3 bins
constexpr uint32_t cal_records_2g = 141;         // [chain 3][pier 3] records
constexpr uint32_t target_bins_cck = 195;
constexpr uint32_t target_bins_2g = 197;
constexpr uint32_t target_bins_2g_ht20 = 200;
constexpr uint32_t target_bins_2g_ht40 = 203;
constexpr uint32_t target_cck = 206;
constexpr uint32_t target_2g = 214;
constexpr uint32_t target_2g_ht20 = 226;
constexpr uint32_t target_2g_ht40 = 268;
constexpr uint32_t ctl_index_2g = 310;
constexpr uint32_t ctl_edge_bins_2g = 322;
constexpr uint32_t ctl_edge_power_2g = 370;
constexpr uint32_t modal_5g = 418;
constexpr uint32_t band_ext_5g = 489;
constexpr uint32_t temperature_slope_low = 489;
constexpr uint32_t temperature_slope_high = 490;
constexpr uint32_t attenuation_db_low = 491;     // 3 bytes, per chain
constexpr uint32_t attenuation_margin_low = 494;
constexpr uint32_t attenuation_db_high = 497;
constexpr uint32_t attenuation_margin_high = 500;
constexpr uint32_t cal_pier_bins_5g = 503;       // 8 bins
constexpr uint32_t cal_records_5g = 511;         // [chain 3][pier 8] records
constexpr uint32_t target_bins_5g = 655;
constexpr uint32_t target_bins_5g_ht20 = 663;
constexpr uint32_t target_bins_5g_ht40 = 671;
constexpr uint32_t target_5g = 679;
constexpr uint32_t target_5g_ht20 = 711;
constexpr uint32_t target_5g_ht40 = 823;
constexpr uint32_t ctl_index_5g = 935;
constexpr uint32_t ctl_edge_bins_5g = 944;
constexpr uint32_t ctl_edge_power_5g = 1016;

/* Offsets inside modal_2g / modal_5g. */
namespace modal {
constexpr uint32_t antenna_switch_common = 0;    // 32-bit
constexpr uint32_t antenna_switch_common2 = 4;   // 32-bit
constexpr uint32_t antenna_switch_chain = 8;     // 3 x 16-bit
constexpr uint32_t attenuation_db = 14;          // 3 bytes
constexpr uint32_t attenuation_margin = 17;      // 3 bytes
constexpr uint32_t temperature_slope = 20;
constexpr uint32_t spur_channels = 22;           // 5 bins, 0 ends
constexpr uint32_t xpa_bias_level = 42;
constexpr uint32_t antenna_gain = 46;
constexpr uint32_t xpa_on_delay = 51;
constexpr uint32_t paprd_rate_mask_ht20 = 53;    // 32-bit
constexpr uint32_t paprd_rate_mask_ht40 = 57;    // 32-bit
constexpr uint32_t spdt_switch_setting = 61;     // 16-bit
constexpr uint32_t xlna_bias_strength = 63;
constexpr uint32_t size = 71;
}  // namespace modal

/* A calibration record: 6 bytes per chain and pier. */
namespace cal_record {
constexpr uint32_t power_correction = 0;         // signed
constexpr uint32_t voltage = 1;
constexpr uint32_t temperature = 2;
constexpr uint32_t size = 6;
}  // namespace cal_record

constexpr uint32_t chains = 3;
constexpr uint32_t piers_2g = 3;
constexpr uint32_t piers_5g = 8;
}  // namespace kr7300_image_layout

namespace kr7300_image_layout {
static_assert(modal_2g + modal::size == band_ext_2g, "modal_2g is 71 bytes");
static_assert(cal_records_2g + chains * piers_2g * cal_record::size == target_bins_cck, "2 GHz records");
static_assert(ctl_edge_power_2g + 12 * 4 == modal_5g, "2 GHz CTL edges end at modal_5g");
static_assert(modal_5g + modal::size == band_ext_5g, "modal_5g is 71 bytes");
static_assert(cal_records_5g + chains * piers_5g * cal_record::size == target_bins_5g, "5 GHz records");
static_assert(target_5g_ht40 + 8 * 14 == ctl_index_5g, "5 GHz HT40 targets");
static_assert(ctl_edge_power_5g + 9 * 8 == KR7300_IMAGE_SIZE, "the image ends with the 5 GHz CTL edges");
}  // namespace kr7300_image_layout

/* Parameter ids of kr7300_image_param_get. */
constexpr uint32_t KR7300_PARAM_MAC_45 = 2;
constexpr uint32_t KR7300_PARAM_MAC_23 = 3;
constexpr uint32_t KR7300_PARAM_MAC_01 = 4;
constexpr uint32_t KR7300_PARAM_REGDMN_0 = 5;
constexpr uint32_t KR7300_PARAM_REGDMN_1 = 6;
constexpr uint32_t KR7300_PARAM_DEVICE_CAPS = 7;
constexpr uint32_t KR7300_PARAM_OP_FLAGS = 8;
constexpr uint32_t KR7300_PARAM_RF_SILENT = 9;
constexpr uint32_t KR7300_PARAM_TX_CHAINMASK = 15;
constexpr uint32_t KR7300_PARAM_RX_CHAINMASK = 16;
constexpr uint32_t KR7300_PARAM_FIELD19 = 19;
constexpr uint32_t KR7300_PARAM_DEVICE_KIND = 24;
constexpr uint32_t KR7300_PARAM_DRIVE_STRENGTH = 28;
constexpr uint32_t KR7300_PARAM_INTERNAL_REGULATOR = 29;
constexpr uint32_t KR7300_PARAM_SWREG = 30;
constexpr uint32_t KR7300_PARAM_PAPRD_ENABLED = 31;
constexpr uint32_t KR7300_PARAM_ANT_DIV_CTL = 32;
constexpr uint32_t KR7300_PARAM_MISC_BIT3 = 33;

/* The interpolation's answer when no point is given. */
constexpr int32_t KR7300_INTERPOLATE_NONE = (int32_t)0xC0000000;

/* ---- accessors (any level; they read the restored image only) ---------------- */

uint32_t kr7300_image_param_get(kel_hal* kh, uint32_t param);
/* Stores the image's address; returns its size (slot 251). */
uint32_t kr7300_get_eeprom_image(kel_hal* kh, void** image);
/* 0 with the pier's frequency (MHz), correction (sign-extended), temperature
   and voltage; -1 with nothing written for a chain above 2 or a pier beyond
   the band's (2 at 2 GHz, 7 at 5 GHz). */
int32_t kr7300_eeprom_cal_pier_get(kel_hal* kh, bool is_5ghz, uint32_t pier, uint32_t chain, uint16_t* freq,
                                   int16_t* correction, uint8_t* temperature, uint8_t* voltage);

uint32_t kr7300_antenna_switch_common_get(kel_hal* kh, bool is_2ghz);
uint32_t kr7300_antenna_switch_common2_get(kel_hal* kh, bool is_2ghz);
/* 0 for a chain outside 0-2. */
uint16_t kr7300_antenna_switch_chain_get(kel_hal* kh, uint32_t chain, bool is_2ghz);
uint16_t kr7300_spdt_switch_get(kel_hal* kh, bool is_2ghz);
uint8_t kr7300_xpa_bias_level_get(kel_hal* kh, bool is_2ghz);
/* The band's five spur bins (a 0 ends the list). */
const uint8_t* kr7300_spur_bins_get(kel_hal* kh, bool is_2ghz);
/* Per-chain external attenuation and margin at a frequency (MHz): the
   2 GHz value below 4000 MHz; at 5 GHz interpolated over 5180 / 5500 / 5785
   when the low-edge value is non-zero, else the modal_5g value. 0 for a
   chain outside 0-2. */
int32_t kr7300_attenuation_db_get(kel_hal* kh, uint32_t chain, uint32_t freq);
int32_t kr7300_attenuation_margin_get(kel_hal* kh, uint32_t chain, uint32_t freq);

/* Address of the image at offset 28 (the regulatory domain codes). */
const uint8_t* kr7300_image_base_header_get(kel_hal* kh);
uint32_t kr7300_rx_gain_type_get(kel_hal* kh);
uint32_t kr7300_tx_gain_type_get(kel_hal* kh);
/* -1 none, else the thermometer 0-2. */
int32_t kr7300_thermometer_select_get(kel_hal* kh);
uint8_t kr7300_tuning_caps_param_get(kel_hal* kh);

/* The handle's spur-channel query on this family: no spur (0x8000). */
uint16_t kr7300_spur_channel_none(kel_hal* kh, uint16_t index, bool is_2ghz);
/* No stored antenna configurations: always 12. */
uint32_t kr7300_ant_config_get(kel_hal* kh, uint32_t cfg);

/* Interpolates y at x over count (x, y) points (not necessarily sorted),
   rounding half away from zero; the nearest point's y outside the points;
   KR7300_INTERPOLATE_NONE without points. */
int32_t kr7300_interpolate(int32_t x, const int32_t* xs, const int32_t* ys, uint32_t count);

/* ---- restore (PASSIVE, at attach) ---------------------------------------------- */

/* Chooses the stores to try, installs the spur-channel query and fills the
   image: 0, or 3 when no store and no template gave one. */
uint32_t kr7300_image_attach(kel_hal* kh);
/* Restores the image, then copies its four PAPRD rate masks into the
   working masks whatever the result. True when filled. */
bool kr7300_image_fill(kel_hal* kh);
/* EEPROM, flash, OTP, then the templates: non-negative when filled. */
int32_t kr7300_eeprom_restore_internal(kel_hal* kh, uint8_t* image, uint32_t length);
/* The block scan of the current store from start downward: the address at
   which it stopped when at least one block was restored, else -1. */
int32_t kr7300_eeprom_restore_internal_address(kel_hal* kh, uint8_t* image, uint32_t length, int32_t start);
/* Applies a patch list: 1 when every record applied, 0 at a bad record
   (the records before it stay applied). */
uint32_t kr7300_uncompress_block(kel_hal* kh, uint8_t* image, uint32_t image_length, const uint8_t* data,
                                 uint32_t data_length);
/* length, or -1 when flash is off, absent or holds no version-2 image. */
int32_t kr7300_image_restore_flash(kel_hal* kh, uint8_t* image, uint32_t length);
/* 0 when a template was copied, -1 when none exists. */
int32_t kr7300_image_restore_template(kel_hal* kh, uint8_t* image, uint32_t length);

/* The compressed-block header. */
struct kr7300_block_header {
    uint32_t code;       // 0 whole image, 3 patch list
    uint32_t reference;  // template id for code 3; 0 patches the current image
    uint32_t length;     // data bytes
    uint32_t major;
    uint32_t minor;
};
constexpr uint32_t KR7300_BLOCK_CODE_IMAGE = 0;
constexpr uint32_t KR7300_BLOCK_CODE_PATCH = 3;
constexpr uint32_t KR7300_BLOCK_HEADER_SIZE = 4;
constexpr uint32_t KR7300_BLOCK_BUFFER_SIZE = 2048;
constexpr uint32_t KR7300_BLOCK_MAX_LENGTH = KR7300_BLOCK_BUFFER_SIZE - 6;  // 2042
constexpr uint32_t KR7300_BLOCK_SCAN_LIMIT = 100;

void kr7300_block_header_unpack(const uint8_t* header, kr7300_block_header* out);
uint16_t kr7300_block_checksum(const uint8_t* data, uint32_t length);

/* ---- built-in templates ---------------------------------------------------------- */

constexpr uint32_t KR7300_TEMPLATE_COUNT = 10;
constexpr uint8_t KR7300_TEMPLATE_GENERIC = 2;

/* Complete images a board may fall back on, by index (an entry may be
   empty), and the configured default identifier. */
struct kr7300_template_table {
    uint8_t default_id;
    const kr7300_calibration_image* entries[KR7300_TEMPLATE_COUNT];
};

/* The driver's built-in table. */
extern const kr7300_template_table kr7300_builtin_templates;
/* Installs the table the lookups use (a board integration carrying its own
   templates; the built-in one after null); returns the previous. PASSIVE,
   before any attach. */
const kr7300_template_table* kr7300_template_table_install(const kr7300_template_table* table);
/* The table the lookups use. */
const kr7300_template_table* kr7300_template_table_current(void);

const kr7300_calibration_image* kr7300_template_by_id(uint32_t id);
const kr7300_calibration_image* kr7300_template_by_index(uint32_t index);
uint32_t kr7300_template_count(void);
uint32_t kr7300_image_size(void);

/* ---- the stores -------------------------------------------------------------------- */

constexpr uint32_t KR7300_EEPROM_WINDOW = 0x2000;       // word w at 0x2000 + 4 w
constexpr uint32_t KR7300_EEPROM_WORDS = 2048;          // the window ends at the host interface (0x4000)
constexpr uint32_t KR7300_EEPROM_READ_BUSY = 0x50000;   // status bits 16 and 18
constexpr uint32_t KR7300_EEPROM_WRITE_BUSY = 0xF0000;  // status bits 16-19
constexpr uint32_t KR7300_EEPROM_READ_TIMEOUT_US = 100000;
constexpr uint32_t KR7300_EEPROM_WRITE_POLLS = 50000;
constexpr uint32_t KR7300_EEPROM_GPIO_SETTLE_US = 100;
constexpr uint32_t KR7300_EEPROM_GPIO_MAX = 16;
constexpr uint32_t KR7300_EEPROM_READ_LIMIT = 16384;    // byte addresses the EEPROM reader accepts
constexpr uint32_t KR7300_OTP_READ_LIMIT = 1024;        // byte addresses the OTP reader accepts
constexpr uint32_t KR7300_OTP_WORDS = KR7300_OTP_READ_LIMIT / 4;
constexpr uint32_t KR7300_OTP_WLAN_BASE = 0x14000;      // word w at base + 4 w; status and data registers
constexpr uint32_t KR7300_OTP_WLAN_STATUS = 0x15F18;    // follow the window
constexpr uint32_t KR7300_OTP_WLAN_DATA = 0x15F1C;
constexpr uint32_t KR7300_OTP_WLAN_BASE_MAC300 = 0x30000;
constexpr uint32_t KR7300_OTP_WLAN_STATUS_MAC300 = 0x31018;
constexpr uint32_t KR7300_OTP_WLAN_DATA_MAC300 = 0x3101C;
constexpr uint32_t KR7300_OTP_OTHER_BASE = 0x64000;
constexpr uint32_t KR7300_OTP_OTHER_STATUS = 0x65F18;
constexpr uint32_t KR7300_OTP_OTHER_DATA = 0x65F1C;
constexpr uint32_t KR7300_OTP_POLLS = 1000;
constexpr uint32_t KR7300_OTP_STATUS_DONE = 4;          // status bits 2-0

/* Scan start of the current store: the EEPROM's top byte, else the top of
   the calibration area. */
int32_t kr7300_image_base_address(kel_hal* kh);
/* 4096, 2048, 1024 bytes, or 0 when no EEPROM answers. */
uint32_t kr7300_eeprom_size_probe(kel_hal* kh);
/* 512 on MAC 0x240 and 0x200 revisions 0-2, else 1024. */
uint32_t kr7300_calibration_area_size(kel_hal* kh);

bool kr7300_calibration_data_read(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count);
/* Reads count bytes downward (byte i from address - i); always true, a byte
   whose read fails is left as it was. */
bool kr7300_calibration_data_read_down(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count);
bool kr7300_calibration_data_read_flash(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count);
bool kr7300_calibration_data_read_eeprom(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count);
bool kr7300_calibration_data_read_otp(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count,
                                      bool wlan_otp);

/* EEPROM word read (slot 249): false on a busy time-out or a word outside
   the EEPROM window. Any level the register access allows; busy-waits. */
bool kr7300_eeprom_read_word(kel_hal* kh, uint32_t offset, uint16_t* data);
/* EEPROM word write (slot 250): 1 written, 0 timed out or refused (a word
   outside the window, a write-enable GPIO above 16). PASSIVE; busy-waits. */
bool kr7300_eeprom_write(kel_hal* kh, uint32_t offset, uint16_t data);
/* OTP word read of the WLAN bank or the other bank: false on time-out. */
bool kr7300_otp_read(kel_hal* kh, uint32_t word, uint32_t* value, bool wlan_otp);
