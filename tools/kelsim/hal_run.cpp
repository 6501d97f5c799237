/*
 * Carries a hardware-layer run from set-up to exit status. hal_run brackets the caller's body with
 * a verifier sink and a simulated World. HalRunAdapter ties the registers, the PCI function and
 * the allocator together, and attach, channels and find work on top of that. Their refusals only
 * add to failures_, which reaches the exit status if the body returns what teardown gives back.
 */
#include "tools/kelsim/hal_run.h"

#include <cstdio>
#include <string>

#include "hal/kel_hal_channels.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"

namespace kelsim {

int hal_run(const std::function<int()>& body)
{
    // Static storage lets the sink count without a capture; clearing it on each call keeps one
    // run's reports out of the next.
    static int reports;
    reports = 0;
    plat::set_verifier_sink([](const std::string& text) {
        reports++;
        std::printf("  VERIFIER: %s\n", text.c_str());
    });
    int failures = 0;
    {
        plat::World world;
        failures = body();
    }
    // The sink outlives the World's scope, so a report raised while the machine is being destroyed
    // still counts.
    plat::set_verifier_sink(nullptr);
    if (reports)
        std::printf("kelsim: %d verifier report(s)\n", reports);
    std::printf("kelsim: %s\n", failures || reports ? "FAILED" : "done");
    return failures || reports ? 1 : 0;
}

HalRunAdapter::HalRunAdapter(uint16_t devid, volatile uint32_t* base, uint32_t size, NDIS_HANDLE adapter)
    : devid_(devid), base_(base), adapter_(adapter), pci_(devid)
{
    plat::register_adapter_device(adapter_, &pci_, 1);
    bus_.MiniportAdapterHandle = adapter_;
    bus_.RegisterBase = (PVOID)base;
    bus_.RegisterLength = size;
    bus_.VendorId = pci_.vendor_id();
    bus_.DeviceId = pci_.device_id();
    mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr, nullptr, nullptr,
                                 nullptr);
    // The allocator is created with the address of bus_, so its handle can be stored there only
    // afterwards.
    bus_.MemoryHandle = mem_;
}

HalRunAdapter::~HalRunAdapter()
{
    if (!torn_down_)
        teardown();
}

kel_hal* HalRunAdapter::attach(kel_hal_config_block* config)
{
    uint32_t status = 0;
    kel_hal* kh = kel_hal_attach(devid_, &bus_, nullptr, nullptr, base_, 0, mem_, config, &status);
    if (!kh) {
        std::printf("hardware layer: attach refused, status %u\n", status);
        failures_++;
    }
    return kh;
}

uint32_t HalRunAdapter::channels(kel_hal* kh, uint16_t country, std::vector<kel_channel>* chans, uint32_t* nclasses)
{
    chans->assign(256, kel_channel{});
    uint32_t n = 0, classes_n = 0;
    uint8_t classes[32];
    if (!kel_hal_init_channels(kh, chans->data(), (uint32_t)chans->size(), &n, classes, sizeof classes, &classes_n,
                               country, 0xFFFFFFFF, false, false)) {
        std::printf("channel list: country %u refused\n", country);
        failures_++;
        return 0;
    }
    if (nclasses)
        *nclasses = classes_n;
    return n;
}

kel_channel* HalRunAdapter::find(std::vector<kel_channel>& chans, uint32_t n, uint16_t mhz, uint32_t flags)
{
    for (uint32_t i = 0; i < n && i < chans.size(); i++)
        if (chans[i].channel == mhz && (chans[i].channel_flags & CHANNEL_ALL) == flags)
            return &chans[i];
    std::printf("reset: %u MHz (flags 0x%x) is not in the channel list\n", mhz, flags);
    failures_++;
    return nullptr;
}

int HalRunAdapter::teardown()
{
    if (torn_down_)
        return failures_;
    // Set before the work, so the destructor or a second call does not destroy the allocator
    // handle twice.
    torn_down_ = true;
    // Nothing here detaches a kel_hal that attach returned; the caller must do so first, or its
    // memory shows up as a leak.
    if (kdl_mem_handle_destroy(mem_, nullptr) != 0) {
        std::printf("teardown: the hardware layer's allocator still holds memory\n");
        failures_++;
    }
    plat::unregister_adapter_device(adapter_);
    const size_t left = plat::outstanding_allocations();
    std::printf("teardown: %zu pool block(s) outstanding\n", left);
    if (left)
        failures_++;
    return failures_;
}

}  // namespace kelsim
