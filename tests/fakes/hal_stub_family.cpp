/*
 * Builds chip handles that answer the common hardware layer from a plain record instead of
 * registers. stub_create allocates the block, gives it a private copy of the process-wide template
 * chip and fills the slots; stub_family_attach logs the call, fails if scripted to, and otherwise
 * adds the attach arguments. Because of the private copy, a later change to the template leaves
 * existing handles alone. The live count rises in stub_create and falls in stub_detach.
 */
#include "tests/fakes/hal_stub_family.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "hal/kel_hal_capability.h"

namespace kel_fake {

namespace {

struct StubBlock {
    kel_hal kh;                    // the handle comes first, as in every family
    StubChip* chip;
};

// Valid only for handles made by stub_create, since the cast relies on kh being the first member
// of the block.
StubBlock* block(kel_hal* kh) { return reinterpret_cast<StubBlock*>(kh); }

// Created on first use; a reset assigns into the same object, so references to it stay valid.
StubFamily* g_family;

void stub_detach(kel_hal* kh)
{
    // Must precede the free below, as the print module lives inside the block.
    kdl_print_module_unregister(nullptr, &kh->kh_print_module);
    delete block(kh)->chip;
    std::free(block(kh));
    stub_family().live--;
}

bool stub_fast_clock(kel_hal* kh) { return stub_chip(kh).fast_clock; }

uint32_t stub_get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    return kel_hal_get_capability(kh, id, sub_id, result);
}

bool stub_set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    return kel_hal_set_capability(kh, id, sub_id, value, status);
}

bool stub_get_diag_state(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                         uint32_t* result_size)
{
    return kel_hal_getdiagstate(kh, request, args, args_size, result, result_size);
}

bool stub_channel_edges(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high)
{
    const kel_hal_caps& c = kh->kh_caps;
    // 5 GHz wins if both band bits are set. The edges come from kh_caps, so a test narrows a band
    // by changing the handle's capabilities.
    if (flags & CHANNEL_5GHZ) {
        *low = c.hc_low_5ghz_chan;
        *high = c.hc_high_5ghz_chan;
        return true;
    }
    if (flags & CHANNEL_2GHZ) {
        *low = c.hc_low_2ghz_chan;
        *high = c.hc_high_2ghz_chan;
        return true;
    }
    return false;
}

uint32_t stub_wireless_modes(kel_hal* kh) { return stub_chip(kh).wireless_modes; }

bool stub_eeprom_read(kel_hal* kh, uint32_t off, uint16_t* data)
{
    StubChip& chip = stub_chip(kh);
    // Logged before the failure check, so failed reads count too: with eeprom_fail_at = 2 the
    // first two reads can succeed and the third has size 3 > 2 and fails.
    chip.eeprom_reads.push_back(off);
    if (chip.eeprom_fail_at >= 0 && static_cast<int64_t>(chip.eeprom_reads.size()) > chip.eeprom_fail_at)
        return false;
    auto it = chip.eeprom.find(off);
    if (it == chip.eeprom.end())
        return false;
    *data = it->second;
    return true;
}

bool stub_eeprom_write(kel_hal* kh, uint32_t off, uint16_t data)
{
    StubChip& chip = stub_chip(kh);
    // A refused write is neither logged nor stored.
    if (!chip.eeprom_write_ok)
        return false;
    chip.eeprom_writes.emplace_back(off, data);
    chip.eeprom[off] = data;
    return true;
}

uint32_t stub_eeprom_image(kel_hal* kh, void** image)
{
    StubChip& chip = stub_chip(kh);
    *image = chip.image.empty() ? nullptr : chip.image.data();
    return (uint32_t)chip.image.size();
}

bool stub_chip_power_limits(kel_hal* kh, kel_channel* chans, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        chans[i].max_tx_power = stub_chip(kh).max_tx_power;
        chans[i].min_tx_power = stub_chip(kh).min_tx_power;
    }
    return true;
}

int16_t stub_nf_adjust(kel_hal* kh, const kel_hal_chan_entry*) { return stub_chip(kh).nf_adjust; }

}  // namespace

StubFamily& stub_family()
{
    if (!g_family)
        g_family = new StubFamily();
    return *g_family;
}

void reset_stub_family()
{
    // Carried over the reset so that handles still attached remain counted; the call also makes
    // sure g_family exists before it is dereferenced.
    unsigned live = stub_family().live;
    *g_family = StubFamily();
    g_family->live = live;
}

StubChip& stub_chip(kel_hal* kh) { return *block(kh)->chip; }

kel_hal* stub_create(uint32_t magic, uint16_t devid, const kel_hal_config_block* config)
{
    // Zeroed memory leaves the slots that are not filled below null.
    StubBlock* b = static_cast<StubBlock*>(std::calloc(1, sizeof(StubBlock)));
    if (!b)
        return nullptr;
    b->chip = new StubChip(stub_family().chip);
    kel_hal* kh = &b->kh;
    kh->kh_detach = stub_detach;
    kh->kh_is_fast_clock_enabled = stub_fast_clock;
    kh->kh_get_capability = stub_get_capability;
    kh->kh_set_capability = stub_set_capability;
    kh->kh_get_diag_state = stub_get_diag_state;
    kh->kh_get_channel_edges = stub_channel_edges;
    kh->kh_get_wireless_modes = stub_wireless_modes;
    kh->kh_eeprom_read = stub_eeprom_read;
    kh->kh_eeprom_write = stub_eeprom_write;
    kh->kh_get_eeprom_image = stub_eeprom_image;
    kh->kh_get_chip_power_limits = stub_chip_power_limits;
    kh->kh_reserved_253 = stub_nf_adjust;

    kh->kh_magic = magic;
    kh->kh_devid = devid;
    kel_hal_config_init(kh, config);
    kh->kh_power_limit = 63;
    // Copied once: changing the chip's wireless_modes later alters the slot's answer but not this
    // capability.
    kh->kh_caps.hc_wireless_modes = b->chip->wireless_modes;
    kh->kh_caps.hc_low_5ghz_chan = 4920;
    kh->kh_caps.hc_high_5ghz_chan = 6100;
    kh->kh_caps.hc_low_2ghz_chan = 2312;
    kh->kh_caps.hc_high_2ghz_chan = 2732;
    stub_family().live++;
    return kh;
}

kel_hal* stub_family_attach(const char* family, uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag,
                            volatile uint32_t* reg_base, uint32_t bus_type, kdl_mem_handle* os_context,
                            const kel_hal_config_block* config, uint32_t* status)
{
    StubFamily& f = stub_family();
    f.calls.push_back({family, devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config});
    if (f.fail_status) {
        if (status)
            *status = f.fail_status;
        return nullptr;
    }
    // Any name other than the first two gets the KR7300 magic.
    uint32_t magic = std::strcmp(family, "kr7100") == 0   ? KH_MAGIC_KR7100
                     : std::strcmp(family, "kr7200") == 0 ? KH_MAGIC_KR7200
                                                          : KH_MAGIC_KR7300;
    kel_hal* kh = stub_create(magic, devid, config);
    if (!kh) {
        if (status)
            *status = KH_STATUS_NO_MEMORY;
        return nullptr;
    }
    kh->kh_osdev = osdev;
    kh->kh_sc = sc;
    kh->kh_st = bus_tag;
    kh->kh_sh = reg_base;
    kh->kh_bus_type = bus_type;
    kh->kh_os_context = os_context;
    if (status)
        *status = KH_OK;
    return kh;
}

}  // namespace kel_fake
