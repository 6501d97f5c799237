// A kr7200-family chip on the simulated kr7200: the chip model (a kr7220
// revision 1 on PCI Express unless a test makes another), an
// allocator handle, a configuration block (image from the EEPROM), the
// family's not-yet-built units reset to their defaults, and the state block
// either made by kr7200NewState with the revisions read (as the power-on
// reset does) or attached whole. Teardown detaches or frees it; the
// allocator handle must then be empty and the platform fixture fails the
// test on any leak.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hal/kr7200/kr7200_state.h"
#include "sim/kr7200/kr7200_cal_image.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7200/kr7200_image_4k.h"
#include "tests/fakes/fake_kr7200.h"
#include "tests/support/platform_fixture.h"

namespace kr7200_test {

class Kr7200Test : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A chip of this configuration, replacing any earlier one (and its block).
    sim::Kr7200Chip& make_chip(const sim::Kr7200ChipConfig& config = sim::Kr7200ChipConfig());
    sim::Kr7200ChipConfig chip_of(uint32_t mac, uint32_t rev, bool pcie = true);
    // The image into the chip's EEPROM (a kr7230 or kr7250 gets the 4k
    // layout's image with this one's header fields and station address).
    void put_image(const sim::Kr7200DefaultImage& image, bool other_order = false);
    void put_image_4k(const sim::Kr7200Image4k& image, bool other_order = false);

    // kr7200NewState on the chip, the revisions read: the block attach
    // works on before it touches anything else.
    kel_hal_kr7200* new_state();
    // A chip of this configuration holding the image, and new_state() on it
    // with the image attached: the image attach's status.
    uint32_t image_state(const sim::Kr7200DefaultImage& image,
                         const sim::Kr7200ChipConfig& config = sim::Kr7200ChipConfig(), bool other_order = false);
    // kr7200Attach on the chip: the handle or null; the status in status_.
    kel_hal* attach(uint16_t devid = 0x23);
    // A chip of the MAC version holding the image, attached (the stand-in
    // layout of the kr7240 answers a station address).
    kel_hal* attach_of(uint32_t mac, uint32_t rev,
                       const sim::Kr7200DefaultImage& image = sim::kr7200_default_image());
    // Slot 1 on the attached handle.
    void detach();

    kel_hal* kh() { return &kr_->kh; }
    kel_hal_kr7200* kr() { return kr_; }
    sim::Kr7200Chip& chip() { return *chip_; }

    // Channel entries of a frequency and flags.
    static kel_hal_chan_entry entry(uint16_t mhz, uint32_t flags);
    static kel_channel chan(uint16_t mhz, uint32_t flags) { return kel_channel{mhz, flags, 0, 0, 0, 0, 0, 0}; }
    // The handle's channel list, sorted as its lookup wants it; none current.
    void set_channels(std::vector<kel_hal_chan_entry> list);
    // The entry of the handle's list the channel names (null: none).
    kel_hal_chan_entry* find(uint16_t mhz, uint32_t flags);

    // Logs the driver's register accesses from now on (clearing the log).
    void log_registers();
    std::vector<std::pair<uint32_t, uint32_t>> writes() const;
    std::vector<uint32_t> writes_to(uint32_t reg) const;
    bool wrote(uint32_t reg) const { return !writes_to(reg).empty(); }

    kdl_mem_handle* mem();

    kel_hal_config_block config_{};
    std::unique_ptr<sim::Kr7200Chip> chip_;
    kel_hal_kr7200* kr_ = nullptr;
    bool attached_ = false;
    uint32_t status_ = 99;

private:
    void release();
    void* miniport_handle_ = nullptr;  // the allocator's context: an OS device record whose first word is null
    kdl_mem_handle* mem_ = nullptr;
};

}  // namespace kr7200_test
