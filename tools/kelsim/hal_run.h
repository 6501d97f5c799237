// What every hardware-layer run of the runner (--hal) does around its chip:
// verifier reports counted and printed, the adapter's PCI function and OS
// device record on the chip's registers with the allocator handle, the
// attach through the dispatch, the channel list for a country, and the
// teardown that fails the run on memory left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hal/kel_hal.h"
#include "ndis/kel_hw.h"
#include "sim/chip/pci_config.h"

namespace kelsim {

// Runs body (its failures) on a fresh machine, the verifier's reports
// printed and counted; prints the run's last line: 0 done, 1 failed.
int hal_run(const std::function<int()>& body);

class HalRunAdapter {
public:
    // adapter: the miniport handle the platform knows the function by.
    HalRunAdapter(uint16_t devid, volatile uint32_t* base, uint32_t size, NDIS_HANDLE adapter);
    ~HalRunAdapter();
    HalRunAdapter(const HalRunAdapter&) = delete;
    HalRunAdapter& operator=(const HalRunAdapter&) = delete;

    const sim::PciConfig& pci() const { return pci_; }
    NDIS_HANDLE adapter() const { return adapter_; }

    // kel_hal_attach on the chip (a refusal printed and counted).
    kel_hal* attach(kel_hal_config_block* config);
    // The channel list for the country into chans (its count; 0 refused,
    // printed and counted).
    uint32_t channels(kel_hal* kh, uint16_t country, std::vector<kel_channel>* chans, uint32_t* nclasses = nullptr);
    // The entry of the list with this frequency and these band and width
    // flags (null when none, printed and counted).
    kel_channel* find(std::vector<kel_channel>& chans, uint32_t n, uint16_t mhz, uint32_t flags);

    void fail() { failures_++; }
    // The allocator emptied and the adapter gone: the run's failures.
    int teardown();

private:
    uint16_t devid_;
    volatile uint32_t* base_;
    NDIS_HANDLE adapter_;
    sim::PciConfig pci_;
    HW_BUS_INFO bus_{};
    kdl_mem_handle* mem_ = nullptr;
    int failures_ = 0;
    bool torn_down_ = false;
};

}  // namespace kelsim
