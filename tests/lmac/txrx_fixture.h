// Fixture of the transmit and receive engine's tests: a device on the fake
// hardware layer with its data path (legacy or enhanced DMA), a rate table
// of the tests' own, nodes built as the node code builds them, and test
// frames whose DMA mapping hands made-up segments to kel_tx_start_dma through
// the miniport's MpCallAtDispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lmac/kel_txrx.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {

// Rate-table indexes of the tests' table.
enum : uint8_t {
    kRix6M = 0,    // OFDM 6 Mbit/s, the control rate of everything
    kRix24M = 1,   // OFDM 24 Mbit/s
    kRixMcs7 = 2,  // code 0x87
    kRixMcs15 = 3, // code 0x8F
    kRixMcs16 = 4, // code 0x90
    kRix1M = 5,    // CCK 1 Mbit/s
};

// A frame the tests send: its packet buffer maps to nsegs made-up segments.
struct TestFrame {
    wbuf buf{};
    std::vector<uint8_t> bytes;
    uint32_t nsegs = 1;
    bool map_fails = false;
    int unmaps = 0;
    int post_tx = 0;
};

class TxRxTest : public LmacTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attach with the data-path capabilities (enhanced DMA when edma).
    void attach_dev(bool edma = false);
    void tx_init(uint32_t nbufs = 32);
    void rx_init(uint32_t nbufs = 16);
    // A device with its transmit pools, a node an_ and the best-effort queue.
    void tx_up(bool edma = false);
    // A device that is open on 5180 MHz (after rx_init when receive is wanted).
    void open_dev();
    // An open device with both data paths (the protocol layer handing every
    // received buffer straight back), a node an_ and the best-effort queue.
    void data_path_up(bool edma = false);
    // A unicast data frame to an_ on the best-effort queue, accepted.
    TestFrame* send_data();
    // A node of vap 0 with every list empty and no RSSI sample.
    kel_node* node();
    // A vap in slot if_id with its multicast queue.
    kel_dev_vap* vap(uint32_t if_id = 0);
    // A rate-control record for a node of node() (freed at tear-down).
    kel_rate_node* rate_node(kel_node* an);

    // A frame of len bytes whose 802.11 header starts with fc0, fc1.
    TestFrame* frame(uint16_t len = 100, uint8_t fc0 = 0x08, uint8_t fc1 = 0x01, uint32_t nsegs = 1);
    // A transmit control for a unicast data frame to an on queue q.
    kel_tx_control txctl(kel_node* an, int32_t q = 0, uint16_t flags = KEL_TXCTL_F_DATA);
    NTSTATUS send(TestFrame* f, kel_tx_control* tc);

    size_t free_txbufs();
    // The adapter's timer service runs, so that device-layer timers fire on
    // the virtual clock; call before attach. TearDown stops it after the free.
    void start_timers();
    void stop_timers();
    // The transmit side down as TearDown takes it: queues drained, pools freed.
    void tx_down();
    kel_hal_rate_table rt_{};

    std::vector<std::unique_ptr<kel_node>> nodes_;
    std::vector<std::unique_ptr<kel_dev_vap>> vaps_;
    std::vector<std::unique_ptr<TestFrame>> frames_;
    std::vector<std::unique_ptr<kel_tx_control>> txctls_;
    std::vector<kel_rate_node*> rate_nodes_;
    kel_node* an_ = nullptr;
    int32_t q_ = 0;                 // best-effort queue number
    kel_txq* txq_ = nullptr;
    bool tx_up_ = false;
    bool rx_up_ = false;
    bool timers_up_ = false;
};

// A receive status of a good frame of len bytes.
kel_rx_status good_rx(uint16_t len);
// An 802.11 data frame of len bytes from address 2 02:00:00:00:00:02.
std::vector<uint8_t> data_frame(uint16_t len, uint8_t fc0 = 0x08, uint8_t fc1 = 0x02);

}  // namespace lmac_test
