// Restore of the kr7300 calibration image at attach: the order of the
// stores, the compressed-block chain of EEPROM and OTP, the flash copy and
// the built-in templates. Everything read from a store is outside input.
#include <cstring>

#include "hal/kr7300/kr7300_image.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace L = kr7300_image_layout;

/* Store address of data byte 0 of the block whose header starts at address. */
static inline int32_t data_address(int32_t address) { return address - (int32_t)KR7300_BLOCK_HEADER_SIZE; }

// Fills the chip's calibration image from the first store that yields one: EEPROM, then flash,
// then OTP, then a built-in template. Attach sets the source switches and calls the fill, which
// runs the restore and then takes the PAPRD rate masks out of the finished image. EEPROM and OTP
// share one block walk, which goes down from a start address, copying whole images and laying
// patch blocks over what the image already holds. The steps share the calibration source, the
// calibration address and the store origins of the four regulatory-domain bytes. The source must
// be set before a base address is asked for, since that address depends on it.
static uint32_t apply_patches(kel_hal* kh, uint8_t* image, uint32_t image_length, const uint8_t* data,
                              uint32_t data_length, int32_t data_addr, int32_t* origin);

uint32_t kr7300_image_attach(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool early_200 = kh->kh_mac_version == KR7300_MAC_200 && kh->kh_mac_rev <= 2;
    // With the EEPROM switched off on these chips, the search begins at flash and goes on to OTP.
    kr->eeprom_source_enabled = (early_200 || kh->kh_mac_version == KR7300_MAC_300) ? 0 : 1;
    kr->flash_source_enabled = 1;
    kr->otp_source_enabled = 1;
    kr->source_restriction = 0;
    kr->forced_address = 0;
    kh->kh_get_spur_chan = kr7300_spur_channel_none;
    // The template fallback runs last whatever the switches say, so failure here means that no
    // template could be found either.
    return kr7300_image_fill(kh) ? KH_OK : KH_STATUS_RESET_FAILED;
}

bool kr7300_image_fill(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    int32_t result = kr7300_eeprom_restore_internal(kh, kr->kh_image.bytes, KR7300_IMAGE_SIZE);
    const uint8_t* m2 = kr->kh_image.bytes + L::modal_2g;
    const uint8_t* m5 = kr->kh_image.bytes + L::modal_5g;
    kr->kh_paprd_rate_mask[0] = kdl_le32(m2 + L::modal::paprd_rate_mask_ht20);
    kr->kh_paprd_rate_mask[1] = kdl_le32(m2 + L::modal::paprd_rate_mask_ht40);
    kr->kh_paprd_rate_mask[2] = kdl_le32(m5 + L::modal::paprd_rate_mask_ht20);
    kr->kh_paprd_rate_mask[3] = kdl_le32(m5 + L::modal::paprd_rate_mask_ht40);
    // Zero counts as success because the template fallback returns 0.
    return result >= 0;
}

/* The EEPROM words the image's regulatory-domain codes were restored from:
   the diagnostic image write refuses those, and only those. An image from
   another store or a template has none in the EEPROM. */
static void name_domain_words(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kh->kh_regdomain_word_count = 0;
    // Set before the source test, so an empty list for another store is also marked as named.
    kh->kh_regdomain_words_named = 1;
    if (kr->calibration_source != KR7300_CAL_SOURCE_EEPROM)
        return;
    for (int32_t byte : kr->kh_domain_origin) {
        if (byte < 0)
            continue;
        // Two store bytes share one word, so origins 101 and 100 both give word 50, and the search
        // below keeps that word from being listed twice.
        const uint16_t word = (uint16_t)(byte >> 1);
        bool known = false;
        for (uint32_t i = 0; i < kh->kh_regdomain_word_count; i++)
            known = known || kh->kh_regdomain_word[i] == word;
        if (!known && kh->kh_regdomain_word_count < KH_REGDOMAIN_WORDS)
            kh->kh_regdomain_word[kh->kh_regdomain_word_count++] = word;
    }
}

static void set_source(kel_hal_kr7300* kr, uint32_t source, int32_t address)
{
    kr->calibration_source = source;
    kr->calibration_address = address;
}

// A restriction of 0 tries each enabled store in turn, while 2, 1 and 3 limit the search to
// EEPROM, flash and OTP respectively. A negative result is what lets the next store run. The
// template fallback ignores the restriction.
int32_t kr7300_eeprom_restore_internal(kel_hal* kh, uint8_t* image, uint32_t length)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t only = kr->source_restriction;
    int32_t result = -1;

    if ((only == 0 || only == 2) && kr->eeprom_source_enabled) {
        // The source goes in first because kr7300_image_base_address reads it to decide whether to
        // probe the EEPROM size.
        set_source(kr, KR7300_CAL_SOURCE_EEPROM, 0);
        int32_t address = kr->forced_address ? kr->forced_address : kr7300_image_base_address(kh);
        kr->calibration_address = address;
        result = kr7300_eeprom_restore_internal_address(kh, image, length, address);
        // A second walk from 1023 covers a chain that does not start at the top of the probed
        // size: a 4096-byte part is tried at 4095, then at 1023. A forced address gets no second
        // try, and a first try at 1023 is not repeated.
        if (result < 0 && !kr->forced_address && address != 1023) {
            kr->calibration_address = 1023;
            result = kr7300_eeprom_restore_internal_address(kh, image, length, 1023);
        }
        if (result < 0)
            set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
    }
    if (result < 0 && (only == 0 || only == 1) && kr->flash_source_enabled) {
        set_source(kr, KR7300_CAL_SOURCE_FLASH, 0);
        result = kr7300_image_restore_flash(kh, image, length);
        if (result < 0)
            set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
    }
    if (result < 0 && (only == 0 || only == 3) && kr->otp_source_enabled) {
        // Must precede the base address call: with OTP as the source the EEPROM probe is skipped
        // and the start comes from the calibration area size.
        kr->calibration_source = KR7300_CAL_SOURCE_OTP;
        int32_t address = kr->forced_address ? kr->forced_address : kr7300_image_base_address(kh);
        kr->calibration_address = address;
        result = kr7300_eeprom_restore_internal_address(kh, image, length, address);
        if (result < 0)
            set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
    }
    if (result < 0) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s[%d] No vaid CAL, calling default template\n", __func__,
                            __LINE__);
        result = kr7300_image_restore_template(kh, image, length);
    }
    // Comes last because it needs the final source; origins left by an EEPROM walk that failed are
    // then ignored.
    name_domain_words(kh);
    return result;
}

// The reference is six bits, its top bit taken from bit 7 of the second byte, and the length is
// eleven bits across the second and third. For example 61 92 32 01 (hex) gives code 3, reference 1
// + 32 = 33, length 0x123 = 291, major 2 and minor 1.
void kr7300_block_header_unpack(const uint8_t* b, kr7300_block_header* out)
{
    out->code = b[0] >> 5;
    out->reference = (b[0] & 0x1F) | ((b[1] & 0x80) >> 2);
    out->length = ((uint32_t)(b[1] & 0x7F) << 4) | (b[2] >> 4);
    out->major = b[2] & 0x0F;
    out->minor = b[3];
}

uint16_t kr7300_block_checksum(const uint8_t* data, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum += data[i];
    // Keeps the low 16 bits of the sum: 300 bytes of 0xFF add up to 0x12AD4 and give 0x2AD4. No
    // data gives 0.
    return (uint16_t)sum;
}

/* Every record of a patch list, header and bytes, lies inside the data. */
static bool patch_list_fits(const uint8_t* data, uint32_t length)
{
    uint32_t p = 0;
    while (p < length) {
        // The test for two header bytes comes first, so the unsigned subtraction of 2 cannot wrap.
        // With 5 bytes of data and a first record of count 2, p moves to 4, one byte remains and
        // the list is refused. Whether a record fits the image is checked later, in apply_patches.
        if (length - p < 2 || data[p + 1] > length - p - 2)
            return false;
        p += 2 + data[p + 1];
    }
    return true;
}

static bool header_ends_chain(const uint8_t* h)
{
    return (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) ||
           (h[0] == 0xFF && h[1] == 0xFF && h[2] == 0xFF && h[3] == 0xFF);
}

int32_t kr7300_eeprom_restore_internal_address(kel_hal* kh, uint8_t* image, uint32_t length, int32_t start)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint8_t buf[KR7300_BLOCK_BUFFER_SIZE];
    int32_t address = start;
    bool restored = false;
    // Cleared for each walk, so a retry at another address does not inherit origins from the one
    // before.
    for (int32_t& origin : kr->kh_domain_origin)
        origin = -1;

    for (uint32_t it = 0; it < KR7300_BLOCK_SCAN_LIMIT; it++) {
        /* A header needs four bytes at or above address 0. */
        if (address < (int32_t)KR7300_BLOCK_HEADER_SIZE - 1)
            break;
        // Zero-filled, so a read that stores nothing looks like the end of the chain.
        uint8_t header[KR7300_BLOCK_HEADER_SIZE] = {0, 0, 0, 0};
        kr7300_calibration_data_read_down(kh, address, header, KR7300_BLOCK_HEADER_SIZE);
        if (header_ends_chain(header))
            break;

        kr7300_block_header h;
        kr7300_block_header_unpack(header, &h);
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Found block at %x: code=%d ref=%d length=%d major=%d minor=%d\n",
                            __func__, address, (int)h.code, (int)h.reference, (int)h.length, (int)h.major,
                            (int)h.minor);
        // Four header bytes and two checksum bytes surround the data. A block of length 100 at
        // 1023 takes 106 bytes, 1023 down to 918, and the next header is looked for at 917.
        const uint32_t block_size = h.length + 6;

        /* The block must fit the buffer and lie wholly at or above address 0;
           the readers would otherwise leave stale bytes in the buffer. */
        if (h.length > KR7300_BLOCK_MAX_LENGTH || (int64_t)address - (int64_t)block_size + 1 < 0) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: skipping bad block: length %d at %x\n", __func__,
                                (int)h.length, address);
            address -= (int32_t)block_size;
            continue;
        }

        std::memset(buf, 0, block_size);
        kr7300_calibration_data_read_down(kh, address, buf, block_size);
        const uint8_t* data = buf + KR7300_BLOCK_HEADER_SIZE;
        uint16_t sum = kr7300_block_checksum(data, h.length);
        // The checksum follows the data, low byte first, and does not cover the header.
        uint16_t stored = (uint16_t)(data[h.length] | (data[h.length + 1] << 8));
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: checksum %x %x\n", __func__, sum, stored);

        // A block refused here still moves the address on by its size, so later blocks get their
        // turn.
        if (sum != stored) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: skipping block with bad checksum\n", __func__);
        } else if (h.code == KR7300_BLOCK_CODE_IMAGE) {
            // A whole image of another size gives up this walk instead of skipping the block, even
            // if an earlier block already wrote to the image.
            if (h.length != length) {
                kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: EEPROM structure size mismatch memory=%d eeprom=%d\n",
                                    __func__, (int)length, (int)h.length);
                return -1;
            }
            std::memcpy(image, data, length);
            // Data runs downward in the store: with the header at 1023, data byte 0 lies at 1019
            // and image byte n at 1019 - n.
            for (uint32_t k = 0; k < 4; k++)
                kr->kh_domain_origin[k] = data_address(address) - (int32_t)(L::regulatory_domain + k);
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: restored eeprom %d: uncompressed, length %d\n", __func__,
                                (int)it, (int)h.length);
            restored = true;
        } else if (h.code == KR7300_BLOCK_CODE_PATCH && !patch_list_fits(data, h.length)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: skipping bad block: patch records run past its data\n",
                                __func__);
        } else if (h.code == KR7300_BLOCK_CODE_PATCH) {
            const kr7300_calibration_image* base = nullptr;
            // Reference 0 patches the image as earlier blocks left it; any other reference starts
            // again from that template, discarding their work.
            if (h.reference != 0) {
                base = kr7300_template_by_id(h.reference);
                if (!base) {
                    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: cant find reference eeprom struct %d\n", __func__,
                                        (int)h.reference);
                    // The continue skips the step at the loop's end, so the address has to be
                    // moved here.
                    address -= (int32_t)block_size;
                    continue;
                }
                std::memcpy(image, base->bytes, length < KR7300_IMAGE_SIZE ? length : KR7300_IMAGE_SIZE);
                // Template bytes have no place in the store, so origins noted by earlier blocks no
                // longer hold.
                for (int32_t& origin : kr->kh_domain_origin)
                    origin = -1;
            }
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: restore eeprom %d: block, reference %d, length %d\n",
                                __func__, (int)it, (int)h.reference, (int)h.length);
            (void)apply_patches(kh, image, length, data, h.length, data_address(address), kr->kh_domain_origin);
            restored = true;
        } else {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unknown compression code %d\n", __func__, (int)h.code);
        }
        address -= (int32_t)block_size;
    }
    return restored ? address : -1;
}

/* The patch list of a block; with origin, notes the store byte each
   regulatory-domain byte it writes comes from (data byte i lies at
   data_addr - i, the block being stored downward). */
static uint32_t apply_patches(kel_hal* kh, uint8_t* image, uint32_t image_length, const uint8_t* data,
                              uint32_t data_length, int32_t data_addr, int32_t* origin)
{
    int32_t position = 0;
    uint32_t p = 0;
    while (p < data_length) {
        /* A record is at least its two header bytes, then its data bytes,
           all inside the block's data. */
        if (data_length - p < 2) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Bad restore at %d: truncated record\n", __func__, (int)p);
            return 0;
        }
        uint32_t offset = data[p];
        uint32_t count = data[p + 1];
        // Offsets count from the end of the previous record. Records (10, 2) and (3, 1) write
        // image bytes 10 to 11 and then byte 15.
        int32_t spot = position + (int32_t)offset;
        // A record without data just moves the position, which allows gaps beyond the 255 one
        // offset byte can hold: (255, 0) then (45, 4) writes at 300.
        if (count == 0) {
            position = spot;
            p += 2;
            continue;
        }
        if (spot < 0 || (uint32_t)spot + count > image_length || count > data_length - p - 2) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Bad restore at %d: spot=%d offset=%d length=%d\n", __func__,
                                (int)p, (int)spot, (int)offset, (int)count);
            // Records copied before this one stay in the image.
            return 0;
        }
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Restore at %d: spot=%d offset=%d length=%d\n", __func__,
                            (int)p, (int)spot, (int)offset, (int)count);
        std::memcpy(image + spot, data + p + 2, count);
        for (uint32_t k = 0; origin && k < 4; k++) {
            const uint32_t j = L::regulatory_domain + k;
            // Notes just the domain bytes this record covers; a later record over the same byte
            // replaces its origin. With data_addr 1019, p 0 and a spot one below the domain field,
            // its first byte came from 1019 - (0 + 2 + 1) = 1016.
            if (j >= (uint32_t)spot && j < (uint32_t)spot + count)
                origin[k] = data_addr - (int32_t)(p + 2 + (j - (uint32_t)spot));
        }
        position = spot + (int32_t)count;
        p += count + 2;
    }
    return 1;
}

uint32_t kr7300_uncompress_block(kel_hal* kh, uint8_t* image, uint32_t image_length, const uint8_t* data,
                                 uint32_t data_length)
{
    // The null origin turns off the noting of store addresses, so the address of 0 is never used.
    return apply_patches(kh, image, image_length, data, data_length, 0, nullptr);
}

int32_t kr7300_image_restore_flash(kel_hal* kh, uint8_t* image, uint32_t length)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kh->kh_flags & 1)
        return -1;
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "Restoring Cal data from Flash\n");
    if (!kr->flash_image)
        return -1;
    /* Checked before the copy, so a refused flash image leaves the image
       as the earlier stores left it. */
    const uint8_t* src = kr->flash_image + 4096;
    // What passes has 2 as its first byte and neither 0x00 nor 0xFF as its second.
    if (src[0] == 0x00 || src[0] == 0xFF || src[1] == 0x00 || src[1] == 0xFF || src[0] != 2)
        return -1;
    std::memcpy(image, src, length);
    return (int32_t)length;
}

int32_t kr7300_image_restore_template(kel_hal* kh, uint8_t* image, uint32_t length)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t n = length < KR7300_IMAGE_SIZE ? length : KR7300_IMAGE_SIZE;
    const kr7300_calibration_image* t;

    // A template counts as no source, so name_domain_words lists no EEPROM words for it.
    set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
    t = kr7300_template_by_id(kr7300_template_table_current()->default_id);
    if (!t) {
        set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
        t = kr7300_template_by_id(KR7300_TEMPLATE_GENERIC);
    }
    // Runs when neither the default nor the generic id was found, and takes the first template
    // present, counting down from the last index.
    for (int32_t i = (int32_t)KR7300_TEMPLATE_COUNT - 1; !t && i >= 0; i--) {
        set_source(kr, KR7300_CAL_SOURCE_NONE, 0);
        t = kr7300_template_by_index((uint32_t)i);
    }
    if (!t)
        return -1;
    std::memcpy(image, t->bytes, n);
    return 0;
}

uint32_t kr7300_calibration_area_size(kel_hal* kh)
{
    if (kh->kh_mac_version == KR7300_MAC_240 || (kh->kh_mac_version == KR7300_MAC_200 && kh->kh_mac_rev <= 2))
        return 512;
    return 1024;
}

// Each probe reads the last word of a possible size, largest first: word 2047 holds bytes 4094 and
// 4095 of 4096. A failed read or a zero word moves on to the next smaller size, and 0 means none
// answered.
uint32_t kr7300_eeprom_size_probe(kel_hal* kh)
{
    static const struct {
        uint32_t word;
        uint32_t size;
    } probes[] = {{2047, 4096}, {1023, 2048}, {511, 1024}};
    for (const auto& p : probes) {
        uint16_t v;
        if (kr7300_eeprom_read_word(kh, p.word, &v) && v != 0)
            return p.size;
    }
    return 0;
}

// The start is the top byte of the store, as the chain is read downward: a probed size of 2048
// gives 2047. For OTP, or when no probe answers, it is 511 or 1023 by chip.
int32_t kr7300_image_base_address(kel_hal* kh)
{
    if (kr7300_from_hal(kh)->calibration_source != KR7300_CAL_SOURCE_OTP) {
        uint32_t size = kr7300_eeprom_size_probe(kh);
        if (size > 0)
            return (int32_t)size - 1;
    }
    return (int32_t)kr7300_calibration_area_size(kh) - 1;
}
