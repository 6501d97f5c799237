// The kr7300 calibration-image store as the adapter may hold it: the input
// is the EEPROM's contents (up to 4 KiB); the driver scans it for compressed
// blocks and patch lists and builds the 1088-byte image. Any out-of-bounds
// access, sanitizer report or platform verifier report is a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_chip.h"

namespace {

struct Setup {
    Setup()
    {
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        world = new plat::World();
        mem = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_info, nullptr, nullptr,
                                    nullptr, nullptr);
    }
    plat::World* world;
    HW_BUS_INFO bus_info{};
    kdl_mem_handle* mem;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > 4096)
        size = 4096;
    sim::Kr7300ChipConfig config;
    config.mac_version = 0x2C0;
    sim::Kr7300Chip chip(config);
    chip.eeprom_put_bytes(0, std::vector<uint8_t>(data, data + size));
    uint32_t status = 0;
    kel_hal_kr7300* kr =
        kr7300_new_state(config.devid, &setup.bus_info, nullptr, nullptr, chip.base(), 0, setup.mem, nullptr, &status);
    if (!kr)
        return 0;
    kel_hal* kh = &kr->kh;
    kdl_os_spin_lock_init(&kh->kh_chan_lock);
    kdl_os_spin_lock_init(&kh->kh_hw_lock);
    kr7300_hostif_map_select(kh, config.devid);
    kr7300_read_revisions(kh);
    kr->eeprom_source_enabled = 1;
    std::vector<uint8_t> image(KR7300_IMAGE_SIZE, 0);
    kr7300_eeprom_restore_internal(kh, image.data(), (uint32_t)image.size());
    OS_FREE(setup.mem, kr);
    return 0;
}
