// Attach dispatch by PCI device id, completion of the handle after the
// family attach, the configuration copy and the small process-wide hooks.
#include <cstring>

#include "hal/kel_hal.h"
#include "hal/kel_hal_capability.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300.h"
#include "kdl/os/win_nwf/hw_bus_info.h"

/* Process-wide: last registration wins. */
static kel_hal_os_callback_fn kel_hal_os_cb;
// Set through kel_hal_set_ani_notify_hook and shared by all handles; while it is null,
// kel_hal_ani_notify does nothing.
static kel_hal_ani_notify_fn kel_hal_ani_hook;

/* Names of the HAL print categories, by bit number. */
static const char* const kel_hal_category_names[30] = {
    "reset",        "phy IO",         "register IO", "RF parameters", "queue",         "EEPROM dump",
    "EEPROM",       "NF cal",         "calibrate",   "channel",       "interrupt",     "DFS",
    "DMA",          "regulatory",     "TX",          "TX desc",       "RX",            "RX desc",
    "ANI",          "beacon",         "keycache",    "power mgmt",    "malloc",        "force bias",
    "power override", "spur mitigate", "print reg",  "timer",         "BT coex",       "radio retention",
};

// One supported PCI id, the family attach that serves it and, where pass_as is not 0, the id that
// attach is given instead of the probed one.
struct kel_hal_devid_row {
    uint16_t devid;
    uint16_t pass_as;            // 0: unchanged
    kel_hal_family_attach_fn attach;
};

// Scanned from the top by kel_hal_attach, where the first match wins, so a second row for the same
// id would have no effect. An id without a row is refused.
static const kel_hal_devid_row kel_hal_devid_table[] = {
    {0x000B, 0, kr7200Attach},   {0x0023, 0, kr7200Attach},   {0x0024, 0, kr7200Attach},
    {0x0027, 0, kr7200Attach},   {0x0029, 0, kr7200Attach},   {0x002A, 0, kr7200Attach},
    {0x002B, 0, kr7200Attach},   {0x002C, 0, kr7200Attach},   {0x002D, 0, kr7200Attach},
    {0x002E, 0, kr7200Attach},
    {0x0013, 0, kr7100Attach},   {0x001D, 0, kr7100Attach},   {0x1113, 0, kr7100Attach},
    {0xF013, 0, kr7100Attach},
    {0x001A, 0x13, kr7100Attach}, {0x001B, 0x13, kr7100Attach}, {0x001C, 0x13, kr7100Attach},
    {0x1014, 0x13, kr7100Attach}, {0xFF19, 0x13, kr7100Attach},
    {0x0030, 0, kr7300_attach},  {0x0031, 0, kr7300_attach},  {0x0032, 0, kr7300_attach},
    {0x0033, 0, kr7300_attach},  {0x0034, 0, kr7300_attach},  {0x0036, 0, kr7300_attach},
    {0x0037, 0, kr7300_attach},  {0xABCD, 0, kr7300_attach},
};

// Finds the family by device id, lets its attach build the handle, then fills in the parts common
// to all families. It returns null for an unknown id, with *status set if status was given, or
// when the family attach returns null, in which case the status is whatever that attach left
// there.
kel_hal* kel_hal_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                        uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                        uint32_t* status)
{
    const kel_hal_devid_row* row = nullptr;
    for (const kel_hal_devid_row& r : kel_hal_devid_table) {
        if (r.devid == devid) {
            row = &r;
            break;
        }
    }
    if (!row) {
        kel_hal_debug_print(nullptr, KH_DBG_UNMASKABLE, "devid=0x%x not supported.\n", devid);
        if (status)
            *status = KH_STATUS_UNSUPPORTED_DEVID;
        return nullptr;
    }

    // Device 0x1014 has pass_as 0x13, so kr7100Attach is told 0x13; device 0x0030 has 0 there and
    // reaches kr7300_attach as 0x0030.
    kel_hal* kh = row->attach(row->pass_as ? row->pass_as : devid, osdev, sc, bus_tag, reg_base, bus_type,
                              os_context, config, status);
    if (!kh)
        return nullptr;

    /* Diagnostic register requests stay inside the mapped window. */
    if (!kh->kh_reg_window && osdev)
        kh->kh_reg_window = ((HW_BUS_INFO*)osdev)->RegisterLength;

    // These locks are initialised after the family attach has returned, because the handle that
    // holds them does not exist before it.
    kh->kh_init_channels_busy = 0;
    kdl_os_spin_lock_init(&kh->kh_chan_lock);
    kdl_os_spin_lock_init(&kh->kh_hw_lock);

    kdl_print_module* pm = &kh->kh_print_module;
    pm->name = "HAL";
    pm->level = KH_PRINT_LEVEL;
    pm->category_names = kel_hal_category_names;
    pm->output = kel_hal_print_cb;
    pm->output_ctx = kh;
    // Set directly because kel_hal_set_config_param below writes only mask bits 0 to 29.
    kdl_print_mask_set_bit(pm->mask, KH_DBG_UNMASKABLE, true);
    // Turns the configured word into the module's bitmap. A word of 0x5, for example, enables bits
    // 0 and 2, "reset" and "register IO".
    uint32_t mask = kh->kh_config.kc_common.kc_print_mask;
    kel_hal_set_config_param(kh, KH_CONFIG_PRINT_MASK, &mask);
    // Comes last, so the module is registered with its name, output callback and mask already in
    // place.
    kdl_print_module_register(nullptr, pm);
    return kh;
}

// Wraps kel_hal_attach for callers that hold a bus record and a callback set. The bus record is
// read without a null check, while callbacks and status may be null.
kel_hal* kel_hal_os_attach(uint16_t devid, void* osdev, kel_dev* sc, const kel_hal_bus_record* bus,
                           const kel_hal_config_block* config, kdl_mem_handle* os_context,
                           const kel_hal_os_callbacks* callbacks, uint32_t* status)
{
    uint32_t st = KH_OK;
    // Stored before the attach so that kel_hal_os_callback already works while the family attach
    // runs. Null callbacks clear the previous registration, and the change stays even if the
    // attach then fails.
    kel_hal_os_cb = callbacks ? callbacks->os_callback : nullptr;
    kel_hal* kh = kel_hal_attach(devid, osdev, sc, bus->bus_tag, bus->reg_base, (uint32_t)bus->bus_type,
                                 os_context, config, &st);
    if (status)
        *status = st;
    return kh;
}

// Releases nothing itself; the work is left to the family's kh_detach hook. A null handle or a
// missing hook is ignored.
void kel_hal_detach(kel_hal* kh)
{
    if (kh && kh->kh_detach)
        kh->kh_detach(kh);
}

// Writes defaults first, then overlays the caller's block. With a null block, fields that get no
// default here keep what they held before, which for kel_hal_new_handle is the family template's
// values.
void kel_hal_config_init(kel_hal* kh, const kel_hal_config_block* b)
{
    kel_hal_config* c = &kh->kh_config;
    c->kh_beacon_dma_lead = 512;
    c->kh_beacon_sw_lead = 10240;
    c->kh_beacon_extra_backoff = 0;
    c->kc_cfg3 = 0;
    c->kc_cfg4 = 0;
    c->kc_mac2040_disable = 0;
    c->kc_zero_word = 0;
    c->kc_zero_byte = 0;
    c->kh_tpcEnabled = 1;
    for (auto& pair : c->kc_spur_chans)
        pair[0] = pair[1] = KH_CONFIG_NOT_SET;
    c->kc_wow_timeout = 900;
    if (!b)
        return;

    // Copies the whole shared record at once, including the print mask that kel_hal_attach applies
    // later and the feature word that gates the offload capabilities.
    c->kc_common = b->kc_common;
    c->kel_hal_serialize_reg_mode = b->kc_serialize_reg_mode;
    c->halNlo = b->kc_nlo;
    // Spreads the low four bits into one entry each: option bits 0x5 give 1, 0, 1, 0.
    for (uint32_t i = 0; i < 4; i++)
        c->kc_option[i] = (b->kc_option_bits >> i) & 1;
    c->htEnable = b->kc_ht_enable;
    c->antennaSwitch = b->kc_antenna_switch;
    c->mciConfig = b->kc_mci_config;
    c->halPciePowerSaveEnable = b->kc_pcie_powersave;
    c->halPcieClockReq = b->kc_pcie_clock_req;
    c->halPllPwrSave = b->kc_pll_pwrsave;
}

// Allocates and fills the common part of a handle. block_size must be at least sizeof(kel_hal),
// since the template is copied over that many bytes; a family's own state can follow in the rest
// of the block.
kel_hal* kel_hal_new_handle(const char* caller, uint32_t block_size, const kel_hal* family_template, uint32_t magic,
                            uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                            kdl_mem_handle* os_context, const kel_hal_config_block* config, uint32_t* status)
{
    kel_hal* kh = (kel_hal*)OS_MALLOC(os_context, block_size, kdl_os_mem_zero_cb);
    if (!kh) {
        kel_hal_debug_print(nullptr, KH_DBG_UNMASKABLE, "%s: cannot allocate memory for state block\n", caller);
        if (status)
            *status = KH_STATUS_NO_MEMORY;
        return nullptr;
    }
    // Must precede the assignments below, because the copy overwrites the entire common part,
    // configuration included.
    std::memcpy(kh, family_template, sizeof(kel_hal));
    kh->kh_os_context = os_context;
    kh->kh_osdev = osdev;
    kh->kh_sc = sc;
    kh->kh_st = bus_tag;
    kh->kh_sh = reg_base;
    kh->kh_magic = magic;
    kh->kh_devid = devid;
    kh->kh_flags = 0;
    kel_hal_config_init(kh, config);
    if (!config || config->kc_flash_cal_data == 0)
        kh->kh_flags |= 1;  // no calibration data in flash: skip that store
    if (status)
        *status = KH_OK;
    return kh;
}

// Clears the words that the offload answers in kel_hal_get_capability test, so capabilities 120
// and 126 to 133 report unsupported while the hardware capability bits stay as they are. Calling
// kel_hal_config_init with a block afterwards would load both words again.
void kel_hal_disable_offloads(kel_hal* kh)
{
    kh->kh_config.kc_common.kc_wow_feature = 0;
    kh->kh_config.halNlo = 0;
}

// Passes on kh_sc rather than the handle. With no callback registered the result is 0, which a
// caller cannot tell from a callback that returned 0.
int kel_hal_os_callback(kel_hal* kh, uint32_t a, void* b, uint32_t c)
{
    kel_hal_os_callback_fn cb = kel_hal_os_cb;
    return cb ? cb(kh->kh_sc, a, b, c) : 0;
}

// Replaces any earlier hook; passing null turns notification off.
void kel_hal_set_ani_notify_hook(kel_hal_ani_notify_fn hook) { kel_hal_ani_hook = hook; }

void kel_hal_ani_notify(void* a, void* b, uint16_t c)
{
    kel_hal_ani_notify_fn hook = kel_hal_ani_hook;
    if (hook)
        hook(a, b, c);
}
