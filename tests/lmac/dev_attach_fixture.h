// The device object's attach and free on a real hardware layer over a
// simulated chip, as the miniport brings it up: the OS device record on the
// chip's registers with its PCI function, the allocator handle, the
// configuration records. A test makes its chip, calls bring_up with it,
// then attach(); teardown frees the device and fails the test on anything
// left allocated. A test whose device runs timers and work items starts the
// adapter's services after bring_up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>

#include "lmac/kel_dev.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_interrupt.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace kel_test {

class DevAttachTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        reset_os_layer_globals();
        kel_fake::reset_callbacks();
        kel_fake::reset_services();
        kel_fake::reset_interrupt_handle();
    }

    void TearDown() override
    {
        free_device();
        if (services_) {
            plat::quiesce();
            stop_adapter_services(&adapter_);
            services_ = false;
        }
        if (mem_) {
            EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
            EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0);
            plat::unregister_adapter_device(&handle_storage_);
            kdl_os_mem_free_all();
        }
        mem_ = nullptr;
        reset_os_layer_globals();
        drop_chip();
        PlatformTest::TearDown();
    }

    // Destroys the test's chip (before the machine goes).
    virtual void drop_chip() = 0;

    // The adapter on the chip's registers, as PCI device devid.
    void bring_up(uint16_t devid, volatile uint32_t* base, uint32_t size)
    {
        devid_ = devid;
        pci_ = std::make_unique<sim::PciConfig>(devid);
        adapter_.MiniportAdapterHandle = &handle_storage_;
        osdev_.MiniportAdapterHandle = &handle_storage_;
        osdev_.Adapter = &adapter_;
        osdev_.RegisterBase = (PVOID)base;
        osdev_.RegisterLength = size;
        osdev_.DeviceId = devid;
        plat::register_adapter_device(&handle_storage_, pci_.get(), 1);
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr,
                                     nullptr, nullptr);
        ASSERT_NE(mem_, nullptr);
        osdev_.MemoryHandle = mem_;
        bus_.reg_base = base;
        config_.wmode_sel = KH_MODE_ALL;
        config_.wmode_sel_ht = KH_MODE_ALL;
        baseline_ = plat::outstanding_allocations();
    }

    // The adapter's timer service and worker, as the miniport runs them.
    void start_services()
    {
        start_adapter_services(&adapter_, &handle_storage_);
        services_ = true;
    }

    NTSTATUS attach()
    {
        return kel_dev_attach(devid_, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc_, &ops_, mem_,
                              &config_, &hal_config_);
    }

    void free_device()
    {
        if (sc_)
            kel_dev_free(sc_);
        sc_ = nullptr;
    }

    // The key-cache entries (of count, 32 bytes each from first) whose type
    // word (at type_offset) the log shows written with the clear cipher.
    static std::set<uint32_t> cleared_key_entries(const sim::RegisterBus& bus, uint32_t first, uint32_t count,
                                                  uint32_t type_offset, uint32_t clear)
    {
        std::set<uint32_t> entries;
        for (const sim::RegisterBus::Access& a : bus.log())
            if (a.write && a.offset >= first && a.offset < first + count * 32 &&
                (a.offset - first) % 32 == type_offset && a.value == clear)
                entries.insert((a.offset - first) / 32);
        return entries;
    }

    int handle_storage_ = 0;
    uint16_t devid_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    std::unique_ptr<sim::PciConfig> pci_;
    kdl_mem_handle* mem_ = nullptr;
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;
    kel_dev* sc_ = nullptr;
    kel_dev_ops* ops_ = nullptr;
    size_t baseline_ = 0;
    bool services_ = false;
};

}  // namespace kel_test
