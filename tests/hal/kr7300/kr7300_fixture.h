// A kr7300 state block on a simulated kr7300: the chip model, an allocator
// handle for the state block, and the block made by kr7300_new_state with
// the host-interface map chosen and the revisions read, as attach does
// before anything else touches the chip. Teardown frees the block and the
// handle; the platform fixture then fails the test on any leak.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "ndis/kel_hw.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/support/platform_fixture.h"

namespace kr7300_test {

class Kr7300Test : public kel_test::PlatformTest {
protected:
    void TearDown() override;

    // Builds the chip and the state block (replacing any earlier pair); fails
    // the test when creation fails.
    kel_hal_kr7300* make(const sim::Kr7300ChipConfig& chip = sim::Kr7300ChipConfig(),
                         const kel_hal_config_block* config = nullptr);
    // make() for a chip of this MAC version and revision, the rest default.
    kel_hal_kr7300* make_mac(uint32_t mac, uint32_t rev = 0);
    // A channel argument of the given frequency and flags.
    static kel_channel chan(uint16_t mhz, uint32_t flags);
    // The state block alone, without a chip (creation tests).
    kel_hal_kr7300* new_state(const kel_hal_config_block* config, uint32_t* status);
    void free_state(kel_hal_kr7300* kr);

    kel_hal* kh() { return &kr_->kh; }
    sim::Kr7300Chip& chip() { return *chip_; }

    // Appends an entry to the handle's channel list (kept sorted: add in
    // ascending frequency order).
    kel_hal_chan_entry* add_channel(uint16_t mhz, uint32_t flags);
    // Logs the driver's register accesses from now on (clearing the log).
    void log_registers();
    // The driver's writes since log_registers, as (offset, value) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> writes() const;
    // Offsets the driver read since log_registers, in order.
    std::vector<uint32_t> reads() const;

    // Shared (DMA) memory, zero-filled, freed at teardown.
    struct Shared {
        void* va;
        uint32_t pa;
        uint32_t len;
        uint32_t* words() const { return static_cast<uint32_t*>(va); }
    };
    Shared shared(uint32_t len);
    // A transmit status ring of count entries installed through slot 37.
    Shared status_ring(uint16_t count);
    // A one-descriptor frame of len bytes for queue q in fresh shared
    // memory, built through the slots; its descriptor's bus address.
    uint32_t one_frame(uint32_t q, uint32_t len, uint16_t id);

    // Routes the handle's "HAL" prints in every category into messages().
    void capture_prints();
    const std::vector<std::string>& messages() const { return messages_; }
    bool printed(const std::string& fragment) const;

    std::unique_ptr<sim::Kr7300Chip> chip_;
    kel_hal_kr7300* kr_ = nullptr;
    kdl_mem_handle* mem_ = nullptr;
    HW_BUS_INFO bus_info_{};

private:
    kdl_mem_handle* mem();
    std::vector<std::string> messages_;
    std::vector<Shared> shared_;
};

}  // namespace kr7300_test
