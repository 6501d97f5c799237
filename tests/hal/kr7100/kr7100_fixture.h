// A kr7100-family chip on the simulated kr7100: the chip model (MAC 5
// revision 6 with a kr7120-class radio unless a test makes another), an
// allocator handle, a configuration block, the family's not-yet-built units
// reset to their defaults, and the state block either made by kr7100NewState
// (with the revisions set as attach would) or attached whole. Teardown
// detaches or frees it; the allocator handle must then be empty and the
// platform fixture fails the test on any leak.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "sim/kr7100/kr7100_cal_image.h"
#include "sim/kr7100/kr7100_chip.h"
#include "tests/support/platform_fixture.h"

namespace kr7100_test {

class Kr7100Test : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A chip of this configuration, replacing any earlier one (and its block).
    sim::Kr7100Chip& make_chip(const sim::Kr7100ChipConfig& config = sim::Kr7100ChipConfig());
    static sim::Kr7100ChipConfig chip_of(uint32_t mac, uint32_t rev, uint8_t radio = 0x36, bool pcie = false);
    // The image into the chip's EEPROM.
    void put_image(const sim::Kr7100Image& image);

    // kr7100NewState on the chip with the MAC revision of its configuration
    // and the chip awake: the block the register services work on.
    kel_hal_kr7100* new_state();
    // kr7100Attach on the chip: the handle or null; the status in status_.
    kel_hal* attach(uint16_t devid = 0x13);
    // Slot 1 on the attached handle.
    void detach();

    kel_hal* kh() { return &k_->kh; }
    kel_hal_kr7100* k() { return k_; }
    sim::Kr7100Chip& chip() { return *chip_; }

    // Logs the driver's register accesses from now on (clearing the log).
    void log_registers();
    std::vector<std::pair<uint32_t, uint32_t>> writes() const;
    std::vector<uint32_t> writes_to(uint32_t reg) const;
    // Register accesses in order as "w 4014=ffff" / "r 4014".
    std::vector<std::string> accesses() const;
    // Messages printed through the handle (all categories on) and without one.
    bool printed(const std::string& text) const;
    void capture_prints();

    kdl_mem_handle* mem();

    kel_hal_config_block config_{};
    std::unique_ptr<sim::Kr7100Chip> chip_;
    kel_hal_kr7100* k_ = nullptr;
    bool attached_ = false;
    uint32_t status_ = 99;
    std::vector<std::string> messages_;

    void release();
    kdl_mem_handle* mem_ = nullptr;

private:
    void* miniport_handle_ = nullptr;
};

}  // namespace kr7100_test
