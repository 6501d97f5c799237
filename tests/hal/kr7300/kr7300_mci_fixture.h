// A kr7300 combo chip with its MCI model and scripted Bluetooth peer, the
// handle given the combo chips' MCI defaults, and a GPM ring in shared DMA
// memory that the fixture frees at teardown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_mci.h"
#include "sim/kr7300/kr7300_bt_peer.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {

class Kr7300MciTest : public Kr7300Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A chip of this MAC version and revision with MCI support, its MCI
    // model, the MCI configuration word and the attach's MCI defaults.
    void combo(uint32_t mac = 0x280, uint32_t rev = 3, uint32_t mci_config = 0);
    // Allocates a ring of n entries (and a 256-byte schedule buffer behind
    // it) and hands it to kr7300_mci_setup, which resets the interface.
    void setup_ring(uint16_t n = 16);
    void free_ring();
    // The interface on (0x18AC bit 2), as the MCI reset leaves it.
    void enable_interface();

    kr7300_mci_block* mci() { return &kr_->kh_mci; }
    kr7300_coex_block* coex() { return &kr_->kh_coex; }
    sim::Kr7300Mci& model() { return *model_; }
    sim::BtPeer& peer() { return model_->peer(); }

    // Headers of the messages the driver sent, in order.
    std::vector<uint8_t> headers() const;
    // GPMs sent (header 0x80) as (type, opcode) pairs.
    std::vector<std::pair<uint8_t, uint8_t>> gpms() const;
    // Byte i of a captured message.
    static uint8_t byte_of(const sim::MciMessage& m, uint32_t i);
    // The ring entry i as the driver sees it.
    uint8_t* entry(uint32_t i) { return ring_va_ + 16 * i; }
    // Index of the first matching print at or after from; -1 when none.
    long print_index(const std::string& fragment, size_t from = 0) const;

    std::unique_ptr<sim::Kr7300Mci> model_;
    uint8_t* ring_va_ = nullptr;
    uint32_t ring_pa_ = 0;
    uint32_t ring_bytes_ = 0;
};

}  // namespace kr7300_test
