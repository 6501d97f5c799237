// Common diagnostic requests (the fallback of every family's slot 57) and
// the register dump. Requests come from user mode through the device layer's
// pass-through, so every argument is checked before it is used: register
// offsets against the mapped window, sizes against the caller's buffer.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"

static bool reg_in_window(const kel_hal* kh, uint32_t reg)
{
    return kh->kh_reg_window >= 4 && (reg & 3) == 0 && reg <= kh->kh_reg_window - 4;
}

static bool range_in_window(const kel_hal* kh, uint32_t first, uint32_t last)
{
    return first <= last && reg_in_window(kh, first) && reg_in_window(kh, last);
}

/* A register read for a diagnostic request: 0 for a register whose read
   would change the chip's state, so that no dump from user mode swallows an
   interrupt cause or starts a store access. */
static uint32_t diag_read(kel_hal* kh, uint32_t reg, const char* name)
{
    for (uint32_t i = 0; i < kh->kh_diag_unreadable_count; i++) {
        const kel_hal_reg_range& r = kh->kh_diag_unreadable[i];
        if (reg >= r.first && reg <= r.last)
            return 0;
    }
    return kel_hal_reg_read(kh, reg, name, __LINE__);
}

static inline uint32_t get32(const void* p, uint32_t index)
{
    uint32_t v;
    memcpy(&v, (const uint8_t*)p + 4 * index, sizeof v);
    return v;
}

static inline uint16_t get16(const void* p, uint32_t index)
{
    uint16_t v;
    memcpy(&v, (const uint8_t*)p + 2 * index, sizeof v);
    return v;
}

uint32_t kel_hal_getregdump(kel_hal* kh, const uint32_t* ranges, uint32_t nranges, void* buf, uint32_t size)
{
    uint8_t* out = (uint8_t*)buf;
    uint32_t left = size;
    for (uint32_t i = 0; i < nranges && left >= 8; i++) {
        uint32_t first = get32(ranges, 2 * i);
        uint32_t last = get32(ranges, 2 * i + 1);
        if (!range_in_window(kh, first, last))
            break;
        uint32_t header = first << 16 | last;
        memcpy(out, &header, 4);
        out += 4;
        left -= 4;
        for (uint32_t reg = first; reg <= last && left >= 4; reg += 4) {
            uint32_t value = diag_read(kh, reg, "kel_hal_getregdump");
            memcpy(out, &value, 4);
            out += 4;
            left -= 4;
        }
    }
    return size - left;
}

/* The image words that hold the regulatory domain change only when the
   configuration says so; a family that has not named them gets no word
   written. */
static bool eeprom_write_allowed(const kel_hal* kh, uint16_t offset)
{
    if (kh->kh_config.kc_common.kc_allow_regdomain_write)
        return true;
    if (!kh->kh_regdomain_words_named)
        return false;
    uint32_t n = kh->kh_regdomain_word_count < KH_REGDOMAIN_WORDS ? kh->kh_regdomain_word_count : KH_REGDOMAIN_WORDS;
    for (uint32_t i = 0; i < n; i++)
        if (kh->kh_regdomain_word[i] == offset)
            return false;
    return true;
}

/* The caller's buffer for an answer of n bytes, or null when it has no room. */
static void* answer_buffer(void** result, const uint32_t* result_size, uint32_t n)
{
    return *result && *result_size >= n ? *result : nullptr;
}

bool kel_hal_getdiagstate(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                          uint32_t* result_size)
{
    if (!result || !result_size)
        return false;
    if (args_size && !args)
        return false;

    switch (request) {
    case KH_DIAG_REVISIONS:
        *result = &kh->kh_devid;
        *result_size = 16;
        return true;

    case KH_DIAG_EEPROM_IMAGE: {
        if (!kh->kh_get_eeprom_image)
            return false;
        void* image = nullptr;
        uint32_t n = kh->kh_get_eeprom_image(kh, &image);
        if (!image)
            return false;
        *result = image;
        *result_size = n;
        return true;
    }

    case KH_DIAG_REG_DUMP: {
        if (args_size == 0 || args_size % 8 || !*result)
            return false;
        uint32_t nranges = args_size / 8;
        for (uint32_t i = 0; i < nranges; i++)
            if (!range_in_window(kh, get32(args, 2 * i), get32(args, 2 * i + 1)))
                return false;
        *result_size = kel_hal_getregdump(kh, (const uint32_t*)args, nranges, *result, *result_size);
        return true;
    }

    case KH_DIAG_EEPROM_READ: {
        void* out = answer_buffer(result, result_size, 2);
        if (args_size != 2 || !out || !kh->kh_eeprom_read)
            return false;
        uint16_t value;
        if (!kh->kh_eeprom_read(kh, get16(args, 0), &value))
            return false;
        memcpy(out, &value, 2);
        *result_size = 2;
        return true;
    }

    case KH_DIAG_EEPROM_WRITE: {
        if (args_size != 4 || !kh->kh_eeprom_write)
            return false;
        uint16_t offset = get16(args, 0);
        if (!eeprom_write_allowed(kh, offset)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: image word 0x%x holds the regulatory domain\n", __func__,
                                offset);
            return false;
        }
        return kh->kh_eeprom_write(kh, offset, get16(args, 1));
    }

    case KH_DIAG_REG_READ: {
        void* out = answer_buffer(result, result_size, 4);
        if (args_size != 4 || !out)
            return false;
        uint32_t reg = get32(args, 0);
        if (!reg_in_window(kh, reg))
            return false;
        uint32_t value = diag_read(kh, reg, "kel_hal_getdiagstate");
        memcpy(out, &value, 4);
        *result_size = 4;
        return true;
    }

    case KH_DIAG_REG_WRITE: {
        if (args_size != 8)
            return false;
        uint32_t reg = get32(args, 0);
        if (!reg_in_window(kh, reg))
            return false;
        kel_hal_reg_write(kh, reg, get32(args, 1));
        return true;
    }

    case KH_DIAG_REG_BASE:
        /* A kernel address is nothing user mode may learn. */
        return false;

    case KH_DIAG_SET_REGDOMAIN:
        if (args_size != 2)
            return false;
        return kel_hal_set_capability(kh, KH_CAP_REG_DMN, 0, get16(args, 0), nullptr);

    case KH_DIAG_GET_REGDOMAIN: {
        void* out = answer_buffer(result, result_size, 2);
        if (!out)
            return false;
        uint32_t rd = 0;
        kel_hal_get_capability(kh, KH_CAP_REG_DMN, 0, &rd);
        uint16_t rd16 = (uint16_t)rd;
        memcpy(out, &rd16, 2);
        *result_size = 2;
        return true;
    }

    default:
        return false;
    }
}
