// The device layer attached on the real kr7300 hardware layer over a
// simulated kr7300 holding a typical calibration image (MAC 0x280 rev 3).
#pragma once

#include <memory>

#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/lmac/dev_attach_fixture.h"

namespace kel_test {

class Kr7300AttachTest : public DevAttachTest {
protected:
    static constexpr uint16_t kDevid = 0x30;

    void SetUp() override
    {
        DevAttachTest::SetUp();
        chip_ = std::make_unique<sim::Kr7300Chip>();
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.u16(28, 0);
        shape_image(image);
        chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
        bring_up(kDevid, chip_->base(), chip_->bus().size());
        hal_config_.kc_ht_enable = 1;
    }
    void drop_chip() override { chip_.reset(); }
    // A test's changes to the typical board's image before the chip holds it.
    virtual void shape_image(sim::Kr7300Image&) {}

    std::unique_ptr<sim::Kr7300Chip> chip_;
};

}  // namespace kel_test
