// Field accessors of the restored kr7300 calibration image and the family's
// interpolation over calibration points.
#include "hal/kr7300/kr7300_image.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace L = kr7300_image_layout;

// Points at the handle's own copy of the image, so the accessors below give meaningful values only
// after the image has been restored.
static inline const uint8_t* img(kel_hal* kh) { return kr7300_from_hal(kh)->kh_image.bytes; }

static inline const uint8_t* modal(kel_hal* kh, bool is_2ghz)
{
    // Both bands' blocks have the same inner layout, so one L::modal offset serves either.
    return img(kh) + (is_2ghz ? L::modal_2g : L::modal_5g);
}

// An unknown id returns 0, the same as a stored zero, so a caller cannot tell the two apart.
uint32_t kr7300_image_param_get(kel_hal* kh, uint32_t param)
{
    const uint8_t* b = img(kh);
    const uint8_t* mac = b + L::mac_address;
    switch (param) {
    case KR7300_PARAM_MAC_45:
        // Address bytes are joined with the first one most significant: 0x12, 0x34 gives 0x1234.
        return (uint32_t)mac[4] * 256 + mac[5];
    case KR7300_PARAM_MAC_23:
        return (uint32_t)mac[2] * 256 + mac[3];
    case KR7300_PARAM_MAC_01:
        return (uint32_t)mac[0] * 256 + mac[1];
    case KR7300_PARAM_REGDMN_0:
        return kdl_le16(b + L::regulatory_domain);
    case KR7300_PARAM_REGDMN_1:
        return kdl_le16(b + L::regulatory_domain + 2);
    case KR7300_PARAM_DEVICE_CAPS:
        return b[L::device_capabilities];
    case KR7300_PARAM_OP_FLAGS:
        return b[L::operating_flags];
    case KR7300_PARAM_RF_SILENT:
        return b[L::radio_switch_config];
    case KR7300_PARAM_TX_CHAINMASK:
        // One byte holds both masks: 0x73 means transmit mask 7 and receive mask 3.
        return b[L::chain_masks] >> 4;
    case KR7300_PARAM_RX_CHAINMASK:
        return b[L::chain_masks] & 15;
    case KR7300_PARAM_FIELD19:
        return 0;
    case KR7300_PARAM_DEVICE_KIND:
        return b[L::device_kind];
    case KR7300_PARAM_DRIVE_STRENGTH:
        return b[L::misc_config] & 1;
    case KR7300_PARAM_INTERNAL_REGULATOR:
        return (b[L::feature_flags] >> 4) & 1;
    case KR7300_PARAM_SWREG:
        return kdl_le32(b + L::switching_regulator);
    case KR7300_PARAM_PAPRD_ENABLED:
        return (b[L::feature_flags] >> 5) & 1;
    case KR7300_PARAM_ANT_DIV_CTL:
        /* Tesselin boards carry no diversity byte of their own. */
        return kr7300_is_mac(kh, KR7300_MAC_TESSELIN) ? 0xC9 : b[L::antenna_diversity_control];
    case KR7300_PARAM_MISC_BIT3:
        return (b[L::misc_config] >> 3) & 1;
    default:
        return 0;
    }
}

// The caller gets the live image, not a copy: a write through the pointer changes what the
// accessors here return.
uint32_t kr7300_get_eeprom_image(kel_hal* kh, void** image)
{
    *image = kr7300_from_hal(kh)->kh_image.bytes;
    return KR7300_IMAGE_SIZE;
}

int32_t kr7300_eeprom_cal_pier_get(kel_hal* kh, bool is_5ghz, uint32_t pier, uint32_t chain, uint16_t* freq,
                                   int16_t* correction, uint8_t* temperature, uint8_t* voltage)
{
    // All index checks come before the first output is written, because the indexes are used
    // directly as offsets into the image.
    if (chain >= L::chains) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Invalid chain index, must be less than %d\n", __func__,
                            (int)L::chains);
        return -1;
    }
    const uint8_t* b = img(kh);
    const uint8_t* rec;
    // Frequency bins are single bytes: at 5 GHz they count 5 MHz steps from 4800, so 76 is 5180
    // MHz; at 2 GHz they count 1 MHz steps from 2300, so 112 is 2412 MHz.
    if (is_5ghz) {
        if (pier >= L::piers_5g) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Invalid 5GHz cal pier index, must be less than %d\n",
                                __func__, (int)L::piers_5g);
            return -1;
        }
        *freq = (uint16_t)(4800 + 5 * b[L::cal_pier_bins_5g + pier]);
        // Records are grouped by chain, then pier: chain 1, pier 2 is record 8 + 2 = 10, at byte
        // 511 + 60 = 571.
        rec = b + L::cal_records_5g + (chain * L::piers_5g + pier) * L::cal_record::size;
    } else {
        if (pier >= L::piers_2g) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Invalid 2GHz cal pier index, must be less than %d\n",
                                __func__, (int)L::piers_2g);
            return -1;
        }
        *freq = (uint16_t)(2300 + b[L::cal_pier_bins_2g + pier]);
        // The same grouping with three piers per chain: chain 2, pier 1 is record 7, at byte 141 +
        // 42 = 183.
        rec = b + L::cal_records_2g + (chain * L::piers_2g + pier) * L::cal_record::size;
    }
    *correction = (int8_t)rec[L::cal_record::power_correction];
    *temperature = rec[L::cal_record::temperature];
    *voltage = rec[L::cal_record::voltage];
    return 0;
}

uint32_t kr7300_antenna_switch_common_get(kel_hal* kh, bool is_2ghz)
{
    return kdl_le32(modal(kh, is_2ghz) + L::modal::antenna_switch_common);
}

uint32_t kr7300_antenna_switch_common2_get(kel_hal* kh, bool is_2ghz)
{
    return kdl_le32(modal(kh, is_2ghz) + L::modal::antenna_switch_common2);
}

uint16_t kr7300_antenna_switch_chain_get(kel_hal* kh, uint32_t chain, bool is_2ghz)
{
    // A chain of 3 would read the attenuation bytes that follow the three 16-bit settings.
    if (chain >= L::chains)
        return 0;
    return kdl_le16(modal(kh, is_2ghz) + L::modal::antenna_switch_chain + 2 * chain);
}

uint16_t kr7300_spdt_switch_get(kel_hal* kh, bool is_2ghz)
{
    return kdl_le16(modal(kh, is_2ghz) + L::modal::spdt_switch_setting);
}

uint8_t kr7300_xpa_bias_level_get(kel_hal* kh, bool is_2ghz)
{
    return modal(kh, is_2ghz)[L::modal::xpa_bias_level];
}

const uint8_t* kr7300_spur_bins_get(kel_hal* kh, bool is_2ghz) { return modal(kh, is_2ghz) + L::modal::spur_channels; }

/* The 5 GHz value of a per-chain field: the modal value alone, or the
   interpolation through the band edges when the low edge carries one. */
static int32_t per_chain_at(kel_hal* kh, uint32_t chain, uint32_t freq, uint32_t modal_field, uint32_t low_field,
                            uint32_t high_field)
{
    if (chain >= L::chains)
        return 0;
    // The frequency alone picks the band, and the edge fields exist for 5 GHz only.
    if (freq < 4000)
        return modal(kh, true)[modal_field + chain];
    const uint8_t* b = img(kh);
    int32_t mid = modal(kh, false)[modal_field + chain];
    int32_t low = b[low_field + chain];
    // Only the low edge is tested. Once it is non-zero, the high edge is used as it stands, even
    // when it is 0.
    if (low == 0)
        return mid;
    const int32_t xs[3] = {5180, 5500, 5785};
    const int32_t ys[3] = {low, mid, b[high_field + chain]};
    // With 10 at the low edge and 20 in the middle, 5340 MHz lies halfway and gives 15. Below 5180
    // or above 5785 the edge value holds.
    return kr7300_interpolate((int32_t)freq, xs, ys, 3);
}

int32_t kr7300_attenuation_db_get(kel_hal* kh, uint32_t chain, uint32_t freq)
{
    return per_chain_at(kh, chain, freq, L::modal::attenuation_db, L::attenuation_db_low, L::attenuation_db_high);
}

int32_t kr7300_attenuation_margin_get(kel_hal* kh, uint32_t chain, uint32_t freq)
{
    return per_chain_at(kh, chain, freq, L::modal::attenuation_margin, L::attenuation_margin_low,
                        L::attenuation_margin_high);
}

const uint8_t* kr7300_image_base_header_get(kel_hal* kh) { return img(kh) + L::regulatory_domain; }

uint32_t kr7300_rx_gain_type_get(kel_hal* kh) { return img(kh)[L::gain_table_types] & 0xF; }

uint32_t kr7300_tx_gain_type_get(kel_hal* kh) { return img(kh)[L::gain_table_types] >> 4; }

// The two-bit field is stored one higher than the thermometer number: 0 becomes -1 for none, 3
// becomes thermometer 2.
int32_t kr7300_thermometer_select_get(kel_hal* kh) { return (int32_t)((img(kh)[L::misc_config] >> 1) & 3) - 1; }

uint8_t kr7300_tuning_caps_param_get(kel_hal* kh) { return img(kh)[L::tuning_caps]; }

uint16_t kr7300_spur_channel_none(kel_hal*, uint16_t, bool) { return 0x8000; }

uint32_t kr7300_ant_config_get(kel_hal*, uint32_t) { return KH_STATUS_NOT_HANDLED; }

// One pass finds the closest point at or below x and the closest at or above it, so the points
// need no sorting. The strict comparisons make the first of several points with equal x win.
int32_t kr7300_interpolate(int32_t x, const int32_t* xs, const int32_t* ys, uint32_t count)
{
    int32_t lo = -1, up = -1;
    for (uint32_t i = 0; i < count; i++) {
        if (xs[i] <= x && (lo < 0 || xs[i] > xs[lo]))
            lo = (int32_t)i;
        if (xs[i] >= x && (up < 0 || xs[i] < xs[up]))
            up = (int32_t)i;
    }
    // When x hits a point exactly, both searches end on the same x. This test then skips the
    // division by zero, and the point's own y is returned below.
    if (lo >= 0 && up >= 0 && xs[lo] != xs[up]) {
        // The slope term is computed doubled, in 64 bits so that the products fit, and halved
        // again with its remainder added. From (0, 0) to (4, 10) at x = 1 the exact value is 2.5:
        // r is 5, and 2 + 1 gives 3. With -10 instead, r is -5 and the result -3.
        int64_t r = 2 * ((int64_t)ys[up] - ys[lo]) * ((int64_t)x - xs[lo]) / ((int64_t)xs[up] - xs[lo]);
        /* A half step rounds away from zero. */
        return (int32_t)(ys[lo] + r / 2 + r % 2);
    }
    // Past the last point only lo is set and before the first only up, so the value stays flat
    // outside the points.
    if (lo >= 0)
        return ys[lo];
    if (up >= 0)
        return ys[up];
    // Any point is at or below x or at or above it, so this is reached only when count is 0.
    return KR7300_INTERPOLATE_NONE;
}
