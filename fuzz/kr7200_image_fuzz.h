// The kr7200 image targets' common run: the input picks a chip and a byte of
// switches, then gives EEPROM word 0 (the magic) and the image words from
// `image_start` (words past the input read as 0); the chip attaches over
// them, the target's own calls run, and the detach must leave nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_chip.h"

namespace kel_fuzz {

/* A chip the target attaches: (revision register, device id). */
struct Kr7200Chip {
    uint32_t srev;
    uint16_t devid;
};

/* configure(config, switches) fills the attach's settings beyond the register
   mode; exercise(kh, switches) runs on an attached chip (opmode STA, spur
   mitigation 2). */
template <size_t N, typename Configure, typename Exercise>
int kr7200_image_run(const uint8_t* data, size_t size, const Kr7200Chip (&chips)[N], uint32_t image_start,
                     Configure configure, Exercise exercise)
{
    static sim::Kr7200Chip* chip = [] {
        machine();
        return new sim::Kr7200Chip();
    }();
    Input in{data, size};
    const Kr7200Chip& which = chips[in.u8() % N];
    const uint8_t switches = in.u8();

    chip->reset();
    chip->set_silicon_revision(which.srev);
    std::vector<uint16_t>& eeprom = chip->eeprom();
    eeprom[0] = in.u16();
    for (uint32_t w = image_start; w < eeprom.size() && !in.empty(); w++)
        eeprom[w] = in.u16();

    kel_hal_config_block config{};
    configure(config, switches);
    config.kc_serialize_reg_mode = 2;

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
