/*
 * Gives each kr7300 test a driver state block wired to a simulated chip, and cleans up after it.
 * make() creates the chip first, because new_state() takes the register base and device id from
 * it. The allocator handle is created on first use and then serves each state block of the test.
 * Shared-memory helpers record what they allocate so that TearDown() can release it. The register
 * helpers filter one bus log, which covers only what happened since log_registers().
 */
#include "tests/hal/kr7300/kr7300_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "hal/kr7300/kr7300_ini.h"
#include "kdl/os/win_nwf/kdl.h"
#include "tests/support/os_layer.h"

namespace kr7300_test {

kdl_mem_handle* Kr7300Test::mem()
{
    if (!mem_)
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_info_, nullptr, nullptr,
                                     nullptr, nullptr);
    return mem_;
}

kel_hal_kr7300* Kr7300Test::new_state(const kel_hal_config_block* config, uint32_t* status)
{
    // Before make() there is no chip, so creation tests run with a null register base and device
    // id 0x30.
    volatile uint32_t* base = chip_ ? chip_->base() : nullptr;
    uint16_t devid = chip_ ? chip_->config().devid : 0x30;
    return kr7300_new_state(devid, &bus_info_, nullptr, nullptr, base, 0, mem(), config, status);
}

void Kr7300Test::free_state(kel_hal_kr7300* kr) { OS_FREE(mem(), kr); }

kel_hal_kr7300* Kr7300Test::make_mac(uint32_t mac, uint32_t rev)
{
    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = mac;
    cfg.mac_rev = rev;
    return make(cfg);
}

kel_channel Kr7300Test::chan(uint16_t mhz, uint32_t flags)
{
    kel_channel c{};
    c.channel = mhz;
    c.channel_flags = flags;
    return c;
}

kel_hal_kr7300* Kr7300Test::make(const sim::Kr7300ChipConfig& chip, const kel_hal_config_block* config)
{
    if (kr_)
        free_state(kr_);  // a second chip in the same test
    kr_ = nullptr;
    chip_ = std::make_unique<sim::Kr7300Chip>(chip);
    // The odd starting value makes the check below fail if creation never stores a status.
    uint32_t status = 99;
    kr_ = new_state(config, &status);
    EXPECT_NE(kr_, nullptr);
    EXPECT_EQ(status, KH_OK);
    if (kr_) {
        /* What the attach dispatch does for every family's handle. */
        kdl_os_spin_lock_init(&kh()->kh_chan_lock);
        kdl_os_spin_lock_init(&kh()->kh_hw_lock);
        kr7300_hostif_map_select(kh(), chip.devid);
        kr7300_read_revisions(kh());
    }
    return kr_;
}

Kr7300Test::Shared Kr7300Test::shared(uint32_t len)
{
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(&bus_info_, len, FALSE, &va, &pa);
    EXPECT_NE(va, nullptr);
    Shared s{va, (uint32_t)pa.QuadPart, len};
    if (va)
        shared_.push_back(s);
    return s;
}

Kr7300Test::Shared Kr7300Test::status_ring(uint16_t count)
{
    // Each ring entry takes 36 bytes, so a ring of 4 needs 144.
    Shared ring = shared(36u * count);
    kh()->kh_setup_tx_status_ring(kh(), ring.va, ring.pa, count);
    return ring;
}

uint32_t Kr7300Test::one_frame(uint32_t q, uint32_t len, uint16_t id)
{
    // One allocation holds both parts: the descriptor at offset 0 and the payload from offset 96,
    // on the CPU and bus side alike.
    Shared m = shared(96 + len);
    uint8_t* data = static_cast<uint8_t*>(m.va) + 96;
    // The payload pattern depends on id and wraps at 256: with id 250, byte 10 is 4.
    for (uint32_t i = 0; i < len; i++)
        data[i] = (uint8_t)(i + id);
    const uint32_t addr[4] = {m.pa + 96, 0, 0, 0};
    const uint32_t seg[4] = {len, 0, 0, 0};
    kh()->kh_set_11n_tx_desc(kh(), m.va, len + 4, 0, 20, 0xFFFFFFFF, 0, 0);
    kh()->kh_fill_tx_desc(kh(), m.va, addr, seg, id, q, 0, true, true, m.va);
    kh()->kh_set_desc_link(kh(), m.va, 0);
    return m.pa;
}

void Kr7300Test::TearDown()
{
    for (const Shared& s : shared_) {
        NDIS_PHYSICAL_ADDRESS pa{};
        pa.QuadPart = s.pa;
        NdisMFreeSharedMemory(&bus_info_, s.len, FALSE, s.va, pa);
    }
    shared_.clear();
    // The block must go before the handle is destroyed: free_state() calls mem(), which would
    // create a new handle once mem_ is null.
    if (kr_)
        free_state(kr_);
    kr_ = nullptr;
    if (mem_) {
        EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0);
    }
    mem_ = nullptr;
    chip_.reset();
    kel_test::PlatformTest::TearDown();
}

kel_hal_chan_entry* Kr7300Test::add_channel(uint16_t mhz, uint32_t flags)
{
    // The entry lives in the current block's list, so a later make() leaves this pointer dangling.
    kel_hal_chan_entry* e = &kh()->kh_channels[kh()->kh_nchan++];
    *e = kel_hal_chan_entry{};
    e->channel = mhz;
    e->channel_flags = flags;
    return e;
}

void Kr7300Test::log_registers()
{
    chip().bus().clear_log();
    chip().bus().set_logging(true);
}

std::vector<std::pair<uint32_t, uint32_t>> Kr7300Test::writes() const
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const sim::RegisterBus::Access& a : chip_->bus().log())
        if (a.write)
            out.emplace_back(a.offset, a.value);
    return out;
}

std::vector<uint32_t> Kr7300Test::reads() const
{
    std::vector<uint32_t> out;
    for (const sim::RegisterBus::Access& a : chip_->bus().log())
        if (!a.write)
            out.push_back(a.offset);
    return out;
}

void Kr7300Test::capture_prints()
{
    kdl_print_module* pm = &kh()->kh_print_module;
    // Opens all 64 categories, so a test need not know which one a message is printed under.
    for (uint32_t c = 0; c < 64; c++)
        kdl_print_mask_set_bit(pm->mask, c, true);
    kel_test::capture_prints(pm, &messages_);
}

bool Kr7300Test::printed(const std::string& fragment) const
{
    for (const std::string& m : messages_)
        if (m.find(fragment) != std::string::npos)
            return true;
    return false;
}

}  // namespace kr7300_test
