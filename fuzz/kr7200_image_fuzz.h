// The kr7200 image targets' common run: the input picks a chip (its bit 7:
// the harness makes the image's checksum fit, so that the attach's parsers
// behind the checksum see most inputs) and a byte of switches, then gives
// EEPROM word 0 (the magic) and the image words from the layout's start
// (words past the input read as 0); the chip attaches over them, the
// target's own calls run, and the detach must leave nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_chip.h"

namespace kel_fuzz {

/* A chip the target attaches: (revision register, device id). */
struct Kr7200Chip {
    uint32_t srev;
    uint16_t devid;
};

/* Where a layout's image lies: its first EEPROM word, its size in bytes and
   the offset of its checksum word. */
struct Kr7200Layout {
    uint32_t start;
    uint32_t bytes;
    uint32_t checksum;
};

/* Makes the checksum word fit as the attach checks it: the words the length
   field covers (at most the layout's size), as the driver holds them after
   the byte order the magic word names, XOR to 0xFFFF. A length that does
   not reach the checksum word leaves the image as it is. */
inline void kr7200_fit_checksum(std::vector<uint16_t>& eeprom, const Kr7200Layout& layout, bool swapped)
{
    auto swap = [](uint16_t v) { return (uint16_t)(v << 8 | v >> 8); };
    // The length field reads the same in either order once swapped back.
    const uint32_t length = eeprom[layout.start];
    const uint32_t words = (length < layout.bytes ? length : layout.bytes) / 2;
    const uint32_t at = layout.checksum / 2;
    if (words <= at || layout.start + words > eeprom.size())
        return;
    uint16_t sum = 0;
    for (uint32_t w = 0; w < words; w++)
        if (w != at)
            sum ^= swapped ? swap(eeprom[layout.start + w]) : eeprom[layout.start + w];
    const uint16_t fit = (uint16_t)(sum ^ 0xFFFF);
    eeprom[layout.start + at] = swapped ? swap(fit) : fit;
}

/* configure(config, switches) fills the attach's settings beyond the register
   mode; exercise(kh, switches) runs on an attached chip (opmode STA, spur
   mitigation 2). */
template <size_t N, typename Configure, typename Exercise>
int kr7200_image_run(const uint8_t* data, size_t size, const Kr7200Chip (&chips)[N], const Kr7200Layout& layout,
                     Configure configure, Exercise exercise)
{
    static sim::Kr7200Chip* chip = [] {
        machine();
        return new sim::Kr7200Chip();
    }();
    Input in{data, size};
    const uint8_t pick = in.u8();
    const Kr7200Chip& which = chips[(pick & 0x7F) % N];
    const uint8_t switches = in.u8();

    kel_hal_config_block config{};
    configure(config, switches);
    config.kc_serialize_reg_mode = 2;

    chip->reset();
    chip->set_silicon_revision(which.srev);
    std::vector<uint16_t>& eeprom = chip->eeprom();
    eeprom[0] = in.u16();
    for (uint32_t w = layout.start; w < eeprom.size() && !in.empty(); w++)
        eeprom[w] = in.u16();
    if (pick & 0x80) {
        // Only an image from the EEPROM is taken in the other byte order.
        const bool swapped = (config.kc_common.kc_image_source & 1) && eeprom[0] != KR7200_EEPROM_MAGIC &&
                             (uint16_t)(eeprom[0] << 8 | eeprom[0] >> 8) == KR7200_EEPROM_MAGIC;
        kr7200_fit_checksum(eeprom, layout, swapped);
    }

    const size_t before = allocations();
    uint32_t status = 0;
    kel_hal* kh = kr7200Attach(which.devid, nullptr, nullptr, nullptr, chip->base(), 0, machine().osdev.MemoryHandle,
                               &config, &status);
    if (kh) {
        kh->kh_config.kc_spur_enable = 2;
        kh->kh_opmode = HAL_M_STA;
        exercise(kh, switches);
        kh->kh_detach(kh);
    }
    check_no_leak(before);
    return 0;
}

}  // namespace kel_fuzz
