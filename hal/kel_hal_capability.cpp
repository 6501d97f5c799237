// Common capability answers, configuration values by id, device information
// and the one-field accessors.
#include "hal/kel_hal_capability.h"

#include <cstring>

// Answers queries about a handle from three sources: the capability words and values in kh_caps,
// the configuration in kh_config, and single fields of the handle. Capability queries go through
// one large switch whose small helpers turn a bit or a value into a status code and, for values,
// an optional result. Configuration ids are looked up in a table of offsets and sizes, so the
// getter and setter share one description of each field. The two halves meet in the feature word
// and halNlo, which gate the offload capabilities, and in capability 70, whose setter updates both
// kh_caps and kh_config. Nothing here takes a lock.
static inline uint32_t cap_bit(uint32_t word, uint32_t bit)
{
    return (word >> bit) & 1 ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
}

// Reports yes even when the value is 0, so the caller has to look at the result; a null result
// asks for the status only.
static inline uint32_t cap_value(uint32_t* result, uint32_t value)
{
    if (result)
        *result = value;
    return KH_CAP_YES;
}

// Unlike cap_value, a zero value means unsupported, but the zero is still written to the result.
static inline uint32_t cap_value_nonzero(uint32_t* result, uint32_t value)
{
    if (result)
        *result = value;
    return value ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
}

/* Capabilities 120-133 also need the offload feature switched on: bit 0 of
   the feature word on, and the capability's own "off" bit clear. */
static uint32_t cap_offload(kel_hal* kh, uint32_t word, uint32_t bit, uint32_t off_bit)
{
    uint32_t feature = kh->kh_config.kc_common.kc_wow_feature;
    // For capability 120 (word 2 bit 28, off bit 1), a feature word of 0x1 gives yes, while 0x3
    // gives no because bit 1 switches it off.
    if (((word >> bit) & 1) && (feature & 1) && !((feature >> off_bit) & 1))
        return KH_CAP_YES;
    return KH_CAP_NOT_SUPPORTED;
}

// Keeps two kinds of "no" apart: KH_CAP_NOT_SUPPORTED for an id known here and KH_CAP_NOT_HANDLED
// for one that has no case. Answers that come from a single bit leave *result untouched, so
// callers should read it only for ids that return a value.
uint32_t kel_hal_get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    const kel_hal_caps* c = &kh->kh_caps;
    const uint32_t w1 = c->hc_word1, w2 = c->hc_word2, w3 = c->hc_word3;
    const uint32_t feature = kh->kh_config.kc_common.kc_wow_feature;

    switch (id) {
    case KH_CAP_REG_DMN: return cap_value(result, kh->kh_regdomain);
    case 1: case 2: case 3: case 5: case 20: case 22: case 58: case 59: case 99:
        return KH_CAP_NOT_SUPPORTED;
    case KH_CAP_KEYCACHE_SIZE: return cap_value(result, c->hc_keycache_size);
    case KH_CAP_NUM_TXQUEUES: return cap_value(result, c->kh_num_tx_queues);
    case 9: return cap_bit(w1, 16);
    // Inverted compared with its neighbours: a set bit 15 means the capability is absent.
    case 10: return (w1 >> 15) & 1 ? KH_CAP_NOT_SUPPORTED : KH_CAP_YES;
    case 11: return cap_value(result, c->hc_cap11);
    case 12: return cap_bit(w1, 2);
    case 13: return cap_bit(w1, 3);
    case 14: return cap_bit(w1, 4);
    case KH_CAP_TXPOW:
        switch (sub_id) {
        case 0: return KH_CAP_YES;
        // Goes through a signed type so that a negative limit keeps its sign in 32 bits; -2
        // arrives as 0xFFFFFFFE and the caller has to cast it back.
        case 1: return cap_value(result, (uint32_t)(int32_t)kh->kh_power_limit);
        case 2: return cap_value(result, kh->kh_max_power_level);
        case 3: return cap_value(result, kh->kh_tp_scale);
        case 4: return cap_value(result, kh->kh_power_limit_extra);
        default: return KH_CAP_NOT_SUPPORTED;
        }
    case 18: return cap_bit(w1, 17);
    case 19: return cap_bit(w1, 18);
    case 21: return cap_bit(w1, 8);
    case 23: return cap_bit(w1, 20);
    case 24: return cap_bit(w1, 21);
    case KH_CAP_RFKILL:
        switch (sub_id) {
        case 0: return cap_bit(w1, 28);
        case 1: return kh->kh_rfkill_enabled ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
        case 2: {
            uint32_t word = kh->kh_rfkill_word;
            // Moves bit 1 of the word to bit 16 and bits 2 to 7 to the low six bits; bit 0 is not
            // reported. A word of 0xA becomes 0x10002.
            return cap_value(result, ((word >> 1) & 1) << 16 | ((word >> 2) & 0x3F));
        }
        default: return KH_CAP_NOT_SUPPORTED;
        }
    case 28: return KH_CAP_YES;
    case 29:
        switch (sub_id) {
        case 0: return kh->kh_chip_flag ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
        // Only the exact value 1 counts as on; any other nonzero setting reports unsupported.
        case 1: return kh->kh_config.kc_common.kc_cfg7 == 1 ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
        default: return KH_CAP_NOT_SUPPORTED;
        }
    case 30: return cap_bit(w1, 22);
    case 31: return cap_bit(w1, 26);
    case 32: return cap_bit(w1, 27);
    case 33: return cap_value(result, c->hc_tx_chainmask);
    case 34: return cap_value(result, c->hc_rx_chainmask);
    case 35: return cap_value(result, c->hc_tx_trig_level_max);
    case 36: return cap_value(result, c->hc_num_gpio_pins);
    case 37: return cap_bit(w1, 29);
    case 38: return cap_bit(w1, 30);
    case 39: return cap_bit(w1, 31);
    case 40: return cap_bit(w2, 0);
    case 41: return cap_bit(w2, 1);
    case 42: return cap_value_nonzero(result, c->hc_rts_aggr_limit);
    case KH_CAP_DFS_DOMAIN: return cap_value(result, kh->kh_dfs_domain);
    case 45: case 46: case 47: case 48: case 49: case 50:
        // Ids 45 to 50 map to consecutive bits 2 to 7 of word 2, so the case list and the
        // subtraction must change together.
        return cap_bit(w2, id - 43);
    case KH_CAP_REG_FLAGS: return cap_value(result, c->hc_reg_cap_bits);
    case 55: return cap_bit(w2, 8);
    case 56: case 57: return cap_value(result, 1);
    case 60: return cap_bit(w2, 9);
    case 62: return cap_bit(w2, 11);
    case 63: return cap_bit(w2, 12);
    case 64: return cap_bit(w2, 13);
    case 65: return cap_value(result, c->hc_cap65);
    case 66: return cap_value(result, c->hc_cap66);
    case 70: return cap_value(result, c->hc_cap70);
    case 71: return cap_value(result, kh->kh_cap71_value);
    case 73: return cap_value(result, c->hc_cap73);
    case 74: return cap_value(result, c->hc_cap74);
    case 75: return cap_bit(w2, 15);
    case 76: return cap_value_nonzero(result, c->hc_num_tx_maps);
    case 77: return cap_value_nonzero(result, c->hc_tx_desc_len);
    case 78: return cap_value_nonzero(result, c->hc_tx_status_len);
    case 79: return cap_value_nonzero(result, c->hc_rx_status_len);
    case 80:
        // sub_id indexes the depth array directly, so anything but 0 or 1 is turned away before
        // the access.
        if (sub_id > 1)
            return KH_CAP_NOT_SUPPORTED;
        return cap_value(result, c->hc_rx_fifo_depth[sub_id]);
    case 82: return cap_value(result, c->hc_cap82);
    case 83: return cap_bit(w2, 10);
    case 85: case 86: case 87: case 88: return cap_value(result, 0xFFFFFFFF);
    case 90: return cap_bit(w2, 14);
    // The bit is delivered through the result and the status is yes either way, unlike capability
    // 103, where a clear bit also makes the status unsupported.
    case 91: return cap_value(result, (w2 >> 17) & 1);
    case 93: return cap_bit(w2, 18);
    case 94: return cap_value(result, (w2 >> 19) & 1);
    case 95: return c->hc_cap95 ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    case 96: return cap_bit(w1, 23);
    case 100: return cap_value(result, c->hc_rx_tstamp_bits);
    case 101: return cap_bit(w2, 20);
    case 102: return cap_value(result, c->hc_cal_interval);
    case 103: return cap_value_nonzero(result, (w2 >> 21) & 1);
    case 104: return cap_bit(w2, 22);
    case 105: return cap_bit(w2, 23);
    case 109: return cap_value(result, c->hc_cap109);
    case 114: return cap_value(result, c->hc_cap114);
    case 115: return cap_value(result, c->hc_cap115);
    case 118: return cap_bit(w3, 5);
    case 120: return cap_offload(kh, w2, 28, 1);
    case 121: return cap_bit(w3, 6);
    case 125: return cap_value(result, c->hc_cap125);
    case 126: return cap_offload(kh, w2, 29, 2);
    case 127: return cap_offload(kh, w2, 30, 3);
    case 128: return cap_offload(kh, w2, 31, 4);
    case 129: return cap_offload(kh, w3, 0, 5);
    case 130: return cap_offload(kh, w3, 1, 6);
    case 131: case 132:
        // Ids 131 and 132 test bits 2 and 3 of word 3. They need the main feature bit but, unlike
        // those that use cap_offload, have no "off" bit of their own.
        return ((w3 >> (id - 129)) & 1) && (feature & 1) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    // Gated by the low three bits of halNlo instead of the feature word; any one of them is
    // enough.
    case 133: return ((w3 >> 4) & 1) && (kh->kh_config.halNlo & 7) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    case 134: return cap_value_nonzero(result, c->hc_cap134);
    default: return KH_CAP_NOT_HANDLED;
    }
}

// Accepts only a few id and sub_id pairs and returns true when the value was stored.
// KH_STATUS_NOT_HANDLED is written only for pairs not recognised here; the refusal of
// KH_CAP_RFKILL sub_id 2 returns false without touching *status.
bool kel_hal_set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    if (id == KH_CAP_TXPOW && sub_id == 3) {
        // Scale steps run from 0 to 4, and larger requests are held at 4: a value of 3 stays 3, 9
        // becomes 4.
        kh->kh_tp_scale = value < 4 ? value : 4;
        return true;
    }
    if (id == KH_CAP_RFKILL && sub_id == 1) {
        // The state is reset only on the change from off to on, so this test must run before the
        // flag is overwritten. Enabling it again while it is on keeps the current state.
        if (!kh->kh_rfkill_enabled && value)
            kh->kh_rfkill_state = 0;
        kh->kh_rfkill_enabled = value != 0;
        return true;
    }
    if (id == KH_CAP_RFKILL && sub_id == 2)
        return false;
    if (id == 70) {
        // The capability getter reads the copy in kh_caps, so both copies are written to keep them
        // equal.
        kh->kh_caps.hc_cap70 = value;
        kh->kh_config.kc_common.kc_hw_mfp = value;
        return true;
    }
    if (status)
        *status = KH_STATUS_NOT_HANDLED;
    return false;
}

/* Where each configuration value lives in kh_config. */
struct kel_hal_config_field {
    uint8_t id;
    uint8_t size;     // 1, 2 or 4 bytes
    // Tells the getter whether to sign-extend a 1 or 2 byte value; it plays no part for 4 byte
    // fields or when writing.
    bool is_signed;
    // Counted from the start of kel_hal_config, also for fields inside kc_common, so one base
    // pointer serves every row.
    uint16_t offset;
};

// Signedness is found by casting -1 to the field's type: it stays below 0 for int8_t but becomes
// 255 for uint8_t. Size and sign thus follow the field's declaration without edits to the table.
#define KC_FIELD(id, field) \
    {id, sizeof(kel_hal_config::field), (decltype(kel_hal_config::field))-1 < 0, offsetof(kel_hal_config, field)}
/* The same for a value of the record shared with the device layer's block. */
#define KC_COMMON(id, field)                                                                            \
    {id, sizeof(kel_hal_config_common::field), (decltype(kel_hal_config_common::field))-1 < 0,           \
     (uint16_t)(offsetof(kel_hal_config, kc_common) + offsetof(kel_hal_config_common, field))}

// Ids 16, 34 and 35 have no row, so reading them gives 0 and setting them gives -1. The print mask
// is missing too, because both functions handle it before the lookup.
static const kel_hal_config_field kel_hal_config_fields[] = {
    KC_FIELD(0, kh_beacon_dma_lead), KC_FIELD(1, kh_beacon_sw_lead), KC_FIELD(2, kh_beacon_extra_backoff),
    KC_FIELD(3, kc_cfg3),   KC_FIELD(4, kc_cfg4),   KC_COMMON(5, kc_cfg5),   KC_COMMON(6, kc_cfg6),
    KC_COMMON(7, kc_cfg7),   KC_COMMON(8, kc_cfg8),   KC_COMMON(9, kc_cfg9),   KC_COMMON(10, kc_cfg10),
    KC_COMMON(11, kc_cfg11), KC_COMMON(12, kc_cfg12), KC_COMMON(13, kc_cfg13), KC_COMMON(14, kc_cfg14),
    KC_COMMON(15, kc_cfg15), KC_COMMON(17, kc_cfg17), KC_COMMON(18, kc_cfg18), KC_COMMON(19, kc_cfg19),
    KC_COMMON(20, kc_cfg20), KC_COMMON(21, kc_cfg21), KC_COMMON(22, kc_cfg22), KC_COMMON(23, kc_cfg23),
    KC_COMMON(24, kc_cfg24), KC_COMMON(25, kc_cfg25), KC_COMMON(26, kc_cfg26), KC_COMMON(27, kc_cfg27),
    KC_COMMON(28, kc_cfg28), KC_COMMON(29, kc_cfg29), KC_COMMON(30, kc_cfg30), KC_COMMON(31, kc_cfg31),
    KC_COMMON(32, kc_cfg32), KC_COMMON(33, kc_cfg33), KC_COMMON(36, kc_default_antenna),
};

/* Value 14 is readable only. */
static const uint32_t KH_CONFIG_READ_ONLY = 14;

static const kel_hal_config_field* config_field(uint32_t id)
{
    for (const kel_hal_config_field& f : kel_hal_config_fields)
        if (f.id == id)
            return &f;
    return nullptr;
}

// Returns the number of bytes written to *out, which is 4 whatever the field's own size, or 0 for
// an unknown id, in which case *out is left alone.
uint32_t kel_hal_get_config_param(kel_hal* kh, uint32_t id, uint32_t* out)
{
    if (id == KH_CONFIG_PRINT_MASK) {
        const uint8_t* m = kh->kh_print_module.mask;  // byte n / 8, bit n % 8
        *out = (uint32_t)m[0] | (uint32_t)m[1] << 8 | (uint32_t)m[2] << 16 | (uint32_t)m[3] << 24;
        return 4;
    }
    const kel_hal_config_field* f = config_field(id);
    if (!f)
        return 0;
    const uint8_t* p = (const uint8_t*)&kh->kh_config + f->offset;
    switch (f->size) {
    // A signed byte 0xFE reads as 0xFFFFFFFE and an unsigned one as 0xFE.
    case 1: *out = f->is_signed ? (uint32_t)(int32_t)*(const int8_t*)p : *p; break;
    case 2: *out = f->is_signed ? (uint32_t)(int32_t)*(const int16_t*)p : *(const uint16_t*)p; break;
    default: *out = *(const uint32_t*)p; break;
    }
    return 4;
}

// Returns 0 on success and -1 for an unknown or read-only id, with nothing stored in that case.
int kel_hal_set_config_param(kel_hal* kh, uint32_t id, const uint32_t* value)
{
    if (id == KH_CONFIG_PRINT_MASK) {
        // Covers the 30 named categories. Bits 30 and 31 of the value are ignored and keep their
        // state in the mask, although the getter reports them.
        for (uint32_t n = 0; n < 30; n++)
            kdl_print_mask_set_bit(kh->kh_print_module.mask, n, (*value >> n) & 1);
        return 0;
    }
    const kel_hal_config_field* f = config_field(id);
    if (!f || id == KH_CONFIG_READ_ONLY)
        return -1;
    uint8_t* p = (uint8_t*)&kh->kh_config + f->offset;
    switch (f->size) {
    // Narrow fields keep only the low bits: 0x1FF written to a one byte field is stored as 0xFF.
    case 1: *p = (uint8_t)*value; break;
    case 2: *(uint16_t*)p = (uint16_t)*value; break;
    default: *(uint32_t*)p = *value; break;
    }
    return 0;
}

// An unknown type prints a message and returns 0, which a known field may also hold, so the return
// value alone does not prove the type was valid.
uint32_t kel_hal_get_device_info(kel_hal* kh, uint32_t type)
{
    switch (type) {
    case 0: return kh->kh_magic;
    case 1: return kh->kh_mac_version;
    case 2: return kh->kh_mac_rev;
    case 3: return kh->kh_phy_rev;
    case 4: return kh->kh_analog_5ghz_rev;
    case 5: return kh->kh_analog_2ghz_rev;
    default:
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: Unknown type %d\n", __func__, (int)type);
        return 0;
    }
}

// For a length from 1 to KH_CUSTOMER_DATA_LEN - 1 it copies that many bytes from the start and
// returns how many were left out. Any other length, 0 included, copies the full
// KH_CUSTOMER_DATA_LEN bytes and returns 0, so the buffer must have room for all of them.
uint32_t kel_hal_get_customer_data(kel_hal* kh, uint8_t* buf, uint32_t length)
{
    if (length >= 1 && length <= KH_CUSTOMER_DATA_LEN - 1) {
        memcpy(buf, kh->kh_customer_data, length);
        return KH_CUSTOMER_DATA_LEN - length;
    }
    memcpy(buf, kh->kh_customer_data, KH_CUSTOMER_DATA_LEN);
    return 0;
}

uint32_t kel_hal_get_mfp_support(kel_hal* kh) { return kh->kh_mfp_support; }

// Sets the value that kel_hal_get_mfp_support returns. Anything above 1 is refused with a status
// code and the old value stays.
uint32_t kel_hal_set_bool_option(kel_hal* kh, uint32_t value)
{
    if (value > 1)
        return KH_STATUS_NOT_HANDLED;
    kh->kh_mfp_support = value;
    return 0;
}

// Reading consumes the flag: a second call returns 0 unless it was set again in between.
uint8_t kel_hal_get_and_clear_flag(kel_hal* kh)
{
    uint8_t was = kh->kh_cfend_pending;
    kh->kh_cfend_pending = 0;
    return was;
}

// Reads the same field as configuration id 22, so a value set through kel_hal_set_config_param
// shows up here.
uint32_t kel_hal_get_cal_interval_flag(kel_hal* kh) { return kh->kh_config.kc_common.kc_cfg22; }
