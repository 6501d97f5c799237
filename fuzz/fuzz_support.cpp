/*
 * Builds the simulated platform under the fuzz targets: a world, an adapter with its threads and
 * memory handle, a chip and the chip's HAL state. Each is made on first use and kept until the
 * process ends, and asking for the HAL state makes the others first. Leak reports and findings
 * abort, so that libFuzzer keeps the input.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_ini.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"

namespace kel_fuzz {

namespace {
plat::World* g_world;  // for the life of the process
}  // namespace

Machine& machine()
{
    static Machine* m = [] {
        // Set before the world is made, so a report raised during the setup below aborts too.
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        g_world = new plat::World();
        auto* made = new Machine();
        MP_ADAPTER* a = &made->adapter;
        a->MiniportAdapterHandle = &made->handle_storage;
        MpGlobalAdapterListInit();
        MpGlobalAdapterListAdd(a);
        KeInitializeMutex(&a->AdapterMutex, 0);
        KeInitializeMutex(&a->SecondMutex, 0);
        kdl_os_spin_lock_init(&a->TimerLock);
        MpTimerThreadInit(a);
        MpWorkerThreadInit(a);
        made->osdev.MiniportAdapterHandle = &made->handle_storage;
        made->osdev.Adapter = a;
        made->osdev.MemoryHandle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb,
                                                         &made->osdev, nullptr, nullptr, nullptr, nullptr);
        return made;
    }();
    return *m;
}

// Entries a lookaside list keeps for reuse are not left behind by an input.
size_t allocations() { return plat::outstanding_allocations() - plat::lookaside_kept_entries(); }

// The count in before must come from allocations() after the one-time setup, or blocks made by
// that setup count as the input's. Any difference aborts, a lower count included.
void check_no_leak(size_t before)
{
    if (allocations() != before) {
        std::fprintf(stderr, "the input left pool blocks behind:\n%s\n", plat::leak_report().c_str());
        std::abort();
    }
}

void finding(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

size_t Input::take(uint8_t* out, size_t n)
{
    // Testing pos first keeps size - pos from wrapping. With size 10, pos 8 and n 4 this copies 2
    // bytes and moves pos to 10; the next call returns 0 and leaves out untouched.
    size_t k = pos < size ? (size - pos < n ? size - pos : n) : 0;
    if (k)
        std::memcpy(out, data + pos, k);
    pos += k;
    return k;
}

sim::Kr7300Chip& kr7300_chip()
{
    machine();
    static sim::Kr7300Chip* chip = [] {
        sim::Kr7300ChipConfig config;
        config.mac_version = 0x2C0;
        config.mac_rev = 2;
        return new sim::Kr7300Chip(config);
    }();
    return *chip;
}

kel_hal_kr7300* kr7300_state()
{
    // Made once; each input starts from a copy of it as it was made, in
    // the same block (a fresh allocation of this size costs more than the
    // input).
    static kel_hal_kr7300* block = nullptr;
    static std::vector<uint8_t> pristine;
    sim::Kr7300Chip& chip = kr7300_chip();
    chip.reset();
    if (!block) {
        uint32_t status = 0;
        block = kr7300_new_state(chip.config().devid, &machine().osdev, nullptr, nullptr, chip.base(), 0,
                                 machine().osdev.MemoryHandle, nullptr, &status);
        if (!block)
            std::abort();
        kel_hal* kh = &block->kh;
        kdl_os_spin_lock_init(&kh->kh_chan_lock);
        kdl_os_spin_lock_init(&kh->kh_hw_lock);
        kh->kh_reg_window = chip.bus().size();
        kr7300_hostif_map_select(kh, chip.config().devid);
        kr7300_read_revisions(kh);
        // Taken after the locks and revisions are set, so a restored state needs neither step
        // again.
        pristine.assign((const uint8_t*)block, (const uint8_t*)block + sizeof(kel_hal_kr7300));
    } else {
        // Pointers into the block stay valid because its address never changes; memory it points
        // to elsewhere is not rolled back.
        std::memcpy((void*)block, pristine.data(), pristine.size());
    }
    return block;
}

// Nothing is released: the next kr7300_state() call reuses the block.
void kr7300_free(kel_hal_kr7300*) {}

}  // namespace kel_fuzz
