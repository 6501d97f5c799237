// The kr7300 calibration-image store as the adapter may hold it: the input
// is the EEPROM's contents (up to 4 KiB); the driver scans it for compressed
// blocks and patch lists and builds the 1088-byte image. Any out-of-bounds
// access, sanitizer report or platform verifier report is a finding.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kr7300/kr7300_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_hal_kr7300* kr = kel_fuzz::kr7300_state();
    sim::Kr7300Chip& chip = kel_fuzz::kr7300_chip();
    // Words low byte first, as the chip stores them (a byte loop would cost
    // more than the scan).
    std::vector<uint16_t>& eeprom = chip.eeprom();
    std::memcpy(eeprom.data(), data, size < 2 * eeprom.size() ? size : 2 * eeprom.size());
    // The word protocol is not what is fuzzed here: no busy reads.
    chip.set_eeprom_read_busy_polls(0);
    kr->eeprom_source_enabled = 1;
    std::vector<uint8_t> image(KR7300_IMAGE_SIZE, 0);
    kr7300_eeprom_restore_internal(&kr->kh, image.data(), (uint32_t)image.size());
    kel_fuzz::kr7300_free(kr);
    return 0;
}
