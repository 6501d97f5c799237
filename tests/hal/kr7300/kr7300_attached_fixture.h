// A kr7300 brought up through the hardware layer's attach dispatch on a
// simulated chip whose EEPROM holds a calibration image, with its channel
// list for a country, optionally the MCI model with its Bluetooth peer and a
// GPM ring in DMA memory. Teardown detaches through slot 1, so the platform
// fixture's leak check covers everything attach and reset allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reset.h"
#include "ndis/mp_adapter.h"
#include "sim/kr7300/kr7300_baseband.h"
#include "sim/kr7300/kr7300_bt_peer.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {

class Kr7300AttachedTest : public Kr7300Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The chip (default device 0x30, MAC 0x280 revision 3) with the image in
    // its EEPROM; attach through kel_hal_attach. Null with the status when
    // attach refuses; the handle becomes kh() otherwise.
    kel_hal* attach(const sim::Kr7300ChipConfig& cc = sim::Kr7300ChipConfig(), uint32_t* status = nullptr);
    // attach() that must succeed, then the channel list for the country.
    kel_hal* bring_up(const sim::Kr7300ChipConfig& cc = sim::Kr7300ChipConfig(), uint16_t country = 840);
    // The MCI model and its peer on the chip, and a ring of n entries given
    // through slot 231 (after attach).
    void with_mci(uint16_t n = 16);
    // Detaches now (teardown does it otherwise).
    void detach();

    // The list's channel of this frequency and flags (a test failure when absent).
    kel_channel channel(uint16_t mhz, uint32_t flags);
    kel_hal_chan_entry* entry(const kel_channel& c);
    // Slot 2 with the usual arguments: station mode, chains 3 and 3.
    bool reset(kel_channel* c, uint32_t* status, bool allow_fast = true, bool scanning = false);

    sim::Kr7300Baseband& bb() { return chip().baseband(); }
    sim::Kr7300Mci& model() { return *model_; }
    sim::BtPeer& peer() { return model_->peer(); }
    // GPMs the driver sent as (type, sequence bytes 8-11).
    std::vector<std::pair<uint8_t, uint32_t>> cal_gpms() const;
    // Index of the first print containing the fragment; -1 when none.
    long print_index(const std::string& fragment) const;

    sim::Kr7300Image image_ = sim::Kr7300Image::typical();
    kel_hal_config_block config_{};
    std::unique_ptr<MP_ADAPTER> adapter_;
    std::unique_ptr<sim::Kr7300Mci> model_;
    std::vector<kel_channel> chans_;
    uint8_t* ring_va_ = nullptr;
    uint32_t ring_pa_ = 0;
    uint32_t ring_bytes_ = 0;
};

/* HT20 and HT40 channel flags of each band. */
constexpr uint32_t kG20 = CHANNEL_2GHZ | CHANNEL_HT20;
constexpr uint32_t kG40Plus = CHANNEL_2GHZ | CHANNEL_HT40PLUS;
constexpr uint32_t kG40Minus = CHANNEL_2GHZ | CHANNEL_HT40MINUS;
constexpr uint32_t kA20 = CHANNEL_5GHZ | CHANNEL_HT20;
constexpr uint32_t kA40Plus = CHANNEL_5GHZ | CHANNEL_HT40PLUS;

}  // namespace kr7300_test
