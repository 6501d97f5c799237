// The kr7300 calibration stores at byte level: EEPROM words behind the
// 0x2000 window, the two OTP banks, and the byte readers the block scan uses.
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_image.h"
#include "kdl/os/win_nwf/kdl.h"

namespace L = kr7300_image_layout;

// Each 16-bit word takes a 4-byte register slot: word 3 is at 0x2000 + 12 = 0x200C, and the last
// one, 2047, at 0x3FFC, just below 0x4000.
static inline uint32_t eeprom_reg(uint32_t offset) { return KR7300_EEPROM_WINDOW + 4 * offset; }

// The window read only triggers the access and its value is dropped; the data comes from the low
// 16 bits of the status register once busy bits 16 and 18 are clear. On false, *data is left as it
// was.
bool kr7300_eeprom_read_word(kel_hal* kh, uint32_t offset, uint16_t* data)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    /* Beyond the window lie the host-interface registers. */
    if (offset >= KR7300_EEPROM_WORDS)
        return false;
    const uint32_t status_reg = kr7300_hostif(kr, KR_HOSTIF_EEPROM_STATUS_DATA);
    (void)KH_REG_READ(kh, eeprom_reg(offset));  // the read starts the access
    if (!kel_hal_wait(kh, status_reg, KR7300_EEPROM_READ_BUSY, 0, KR7300_EEPROM_READ_TIMEOUT_US))
        return false;
    *data = (uint16_t)(KH_REG_READ(kh, status_reg) & 0xFFFF);
    return true;
}

/* Read-modify-write of one field of a host-interface register. */
static void hostif_field(kel_hal* kh, uint32_t role, uint32_t shift, uint32_t mask, uint32_t value)
{
    // The role is translated through the handle's register map, so the same call works on the PCI
    // Express and system-on-chip layouts.
    uint32_t reg = kr7300_hostif(kr7300_from_hal(kh), role);
    uint32_t v = KH_REG_READ(kh, reg);
    // The value is cut to the mask before the shift, so an oversized one cannot spill into a
    // neighbouring pin's field.
    KH_REG_WRITE(kh, reg, (v & ~(mask << shift)) | ((value & mask) << shift));
}

// The enable pin is set up and pulled low, the word is written, the busy bits are polled and the
// pin goes high again. True means that the busy bits cleared in time; the word is not read back
// for comparison.
bool kr7300_eeprom_write(kel_hal* kh, uint32_t offset, uint16_t data)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint32_t gpio = kr->kh_image.bytes[L::eeprom_write_gpio];
    // The GPIO number comes from the calibration image, which is outside input. Both checks run
    // before the first register access, so a refused write changes no pin.
    if (offset >= KR7300_EEPROM_WORDS || gpio > KR7300_EEPROM_GPIO_MAX) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: refused: word %u, write-enable GPIO %u\n", __func__,
                            offset, gpio);
        return false;
    }

    /* The write-enable GPIO as a plain output, driven low (active low). */
    uint32_t mux_role = gpio < 6    ? KR_HOSTIF_GPIO_OUT_MUX1
                        : gpio < 12 ? KR_HOSTIF_GPIO_OUT_MUX2
                                    : KR_HOSTIF_GPIO_OUT_MUX3;
    // Six pins share one multiplexer register, five bits each: GPIO 16 uses the third register,
    // field 4, so its shift is 20.
    uint32_t mux_field = gpio < 6 ? gpio : gpio < 12 ? gpio - 6 : gpio - 12;
    hostif_field(kh, mux_role, 5 * mux_field, 0x1F, 0);
    OS_DELAY(KR7300_EEPROM_GPIO_SETTLE_US);
    // Direction takes two bits per pin, so pins 0-15 fill the first register and pin 16 starts the
    // second at bit 0.
    if (gpio < 16)
        hostif_field(kh, KR_HOSTIF_GPIO_OE, 2 * gpio, 3, 3);
    else
        hostif_field(kh, KR_HOSTIF_GPIO_OE2, 0, 3, 3);
    OS_DELAY(KR7300_EEPROM_GPIO_SETTLE_US);
    hostif_field(kh, KR_HOSTIF_GPIO_OUT, gpio, 1, 0);
    OS_DELAY(KR7300_EEPROM_GPIO_SETTLE_US);

    KH_REG_WRITE(kh, eeprom_reg(offset), data);

    const uint32_t status_reg = kr7300_hostif(kr, KR_HOSTIF_EEPROM_STATUS_DATA);
    bool done = false;
    // The limit is a number of register reads, not a time; there is no delay between polls.
    for (uint32_t i = 0; i < KR7300_EEPROM_WRITE_POLLS; i++) {
        if ((KH_REG_READ(kh, status_reg) & KR7300_EEPROM_WRITE_BUSY) == 0) {
            done = true;
            break;
        }
    }
    // The pin goes high after a time-out as well, so a failed write does not leave the EEPROM
    // write-enabled.
    hostif_field(kh, KR_HOSTIF_GPIO_OUT, gpio, 1, 1);
    return done;
}

// The three banks differ only in their addresses; the access is the same for each: read the word's
// slot, poll the status, fetch the data register. The word index is not checked here. The byte
// reader below keeps it to 0-255 through its 1024-byte limit.
bool kr7300_otp_read(kel_hal* kh, uint32_t word, uint32_t* value, bool wlan_otp)
{
    uint32_t base, status_reg, data_reg;
    if (!wlan_otp) {
        base = KR7300_OTP_OTHER_BASE;
        status_reg = KR7300_OTP_OTHER_STATUS;
        data_reg = KR7300_OTP_OTHER_DATA;
    } else if (kh->kh_mac_version == KR7300_MAC_300) {
        base = KR7300_OTP_WLAN_BASE_MAC300;
        status_reg = KR7300_OTP_WLAN_STATUS_MAC300;
        data_reg = KR7300_OTP_WLAN_DATA_MAC300;
    } else {
        base = KR7300_OTP_WLAN_BASE;
        status_reg = KR7300_OTP_WLAN_STATUS;
        data_reg = KR7300_OTP_WLAN_DATA;
    }

    (void)KH_REG_READ(kh, base + 4 * word);  // the read starts the access
    int32_t count = KR7300_OTP_POLLS;
    bool done;
    do {
        // The three status bits are compared as one number: only 4 ends the wait, while 5 or 6
        // keeps polling although bit 2 is set.
        done = (KH_REG_READ(kh, status_reg) & 7) == KR7300_OTP_STATUS_DONE;
        count--;
    } while (count > 0 && !done);
    if (count == 0) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Timed out during OTP Status0 validation\n", __func__);
        return false;
    }
    *value = KH_REG_READ(kh, data_reg);
    return true;
}

bool kr7300_calibration_data_read_flash(kel_hal*, int32_t, uint8_t*, uint32_t)
{
    return false;  // flash is only ever read whole
}

bool kr7300_calibration_data_read_eeprom(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count)
{
    // The sum is taken in 64 bits so that a large count cannot wrap past the limit: address 16380
    // with count 4 passes, with count 5 it fails. The limit is wider than the register window:
    // byte 4096 is word 2048, which kr7300_eeprom_read_word refuses.
    if (address < 0 || (uint64_t)address + count > KR7300_EEPROM_READ_LIMIT)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t a = (uint32_t)address + i;
        uint16_t word;
        // The word read goes through the handle's pointer, and a null pointer counts as a failed
        // read. Bytes stored before a failure stay in the buffer.
        if (!kh->kh_eeprom_read || !kh->kh_eeprom_read(kh, a >> 1, &word)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Unable to read eeprom region \n", __func__);
            return false;
        }
        // The even address is the low half of the word: byte 5 is the high half of word 2.
        buffer[i] = (uint8_t)((a & 1) ? word >> 8 : word);
    }
    return true;
}

bool kr7300_calibration_data_read_otp(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count, bool wlan_otp)
{
    if (address < 0 || (uint64_t)address + count > KR7300_OTP_READ_LIMIT)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t a = (uint32_t)address + i;
        uint32_t word;
        if (!kr7300_otp_read(kh, a >> 2, &word, wlan_otp)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Unable to read otp region \n", __func__);
            return false;
        }
        // Bytes count from the low end of the 32-bit word: byte 7 is in word 1, shifted down by
        // 24. Each byte costs a full OTP access, even when its neighbour came from the same word.
        buffer[i] = (uint8_t)(word >> (8 * (a & 3)));
    }
    return true;
}

bool kr7300_calibration_data_read(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count)
{
    switch (kr7300_from_hal(kh)->calibration_source) {
    case KR7300_CAL_SOURCE_FLASH:
        return kr7300_calibration_data_read_flash(kh, address, buffer, count);
    case KR7300_CAL_SOURCE_EEPROM:
        return kr7300_calibration_data_read_eeprom(kh, address, buffer, count);
    case KR7300_CAL_SOURCE_OTP:
        // As a calibration source, OTP means the WLAN bank; the other bank is reached only by
        // passing false to the OTP reader directly.
        return kr7300_calibration_data_read_otp(kh, address, buffer, count, true);
    default:
        return false;
    }
}

bool kr7300_calibration_data_read_down(kel_hal* kh, int32_t address, uint8_t* buffer, uint32_t count)
{
    // The readers run upward, so going down takes one call per byte: address 1023 with count 3
    // stores bytes 1023, 1022 and 1021 in that order. An address that falls below 0 is refused by
    // the readers and its buffer byte stays unchanged.
    for (uint32_t i = 0; i < count; i++)
        (void)kr7300_calibration_data_read(kh, address - (int32_t)i, &buffer[i], 1);
    return true;
}
