// The device object: attach (chip, configuration, flag words, features),
// free, and the device layer's debug print.
#include <cstdio>
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_regdb.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_wow.h"

namespace {

// Handed to the print module as its level in attach_object; categories are switched separately,
// through the mask filled there.
constexpr uint32_t kPrintLevel = 29;
constexpr uint32_t kPrintBufferSize = 256;
constexpr uint32_t kDefaultCalIntervalMs = 2000;
constexpr uint32_t kFullWakeMs = 30000;
// Starting value for the minimum search in attach_rx, so it is also the result when the chip lists
// no interval or only longer ones.
constexpr uint32_t kMinCalIntervalStartMs = 30000;
constexpr uint32_t kC3FallbackMs = 1;
constexpr uint32_t kTsf2 = 1;

// attach_object hands this table to the print module beside a mask it fills by category number, so
// an entry's position is its category: "beacon" is 7 and "fatal" is 31. The null slots keep the
// later names in place; inserting or removing an entry would shift every name after it.
const char* const kel_category_names[32] = {
    "xmit",  "xmit descriptor", "recv",        "recv descriptor", "rate",        "reset",   nullptr,     "beacon",
    "watchdog", "scan",         "green ap",    "HTC wmi",         "intr",        "tx intr", "rx intr",   "beacon proc",
    "calibrate", "keycache",    "state",       "node",            "LED",         nullptr,   nullptr,     "UAPSD",
    "DOTH",  "CWM",             "PPM",         "powersave",       "SWretry",     "aggr memory", "BT coex", "fatal",
};

// Writes the flag both ways, so a false condition clears a bit left set earlier. Because on is a
// bool, callers can pass a masked value such as flowctrl & 2, where any nonzero result counts as
// true. A mask of several bits is set or cleared as a whole.
void set_flag(uint32_t& word, uint32_t bit, bool on)
{
    if (on)
        word |= bit;
    else
        word &= ~bit;
}

// One bit per key slot, eight slots to a byte: slot 35 sets bit 3 of byte 4. It only adds bits,
// and the map starts at zero from the zeroed allocation. The caller must keep slot within the map,
// as nothing is checked here.
void keymap_set(kel_dev* sc, uint32_t slot) { sc->sc_keymap[slot / 8] |= (uint8_t)(1u << (slot % 8)); }

// Print callback of the "KEL" module: the packet log sees every message too.
void kel_print_cb(void* context, const char* format, va_list args)
{
    // The context is the device itself, stored as output_ctx in attach_object, so the module must
    // be unregistered before the device is freed.
    kel_dev* sc = (kel_dev*)context;
    char text[kPrintBufferSize];
    // A longer message is cut to 255 characters plus the terminator, for the packet log and the
    // system print alike.
    std::vsnprintf(text, sizeof text, format, args);
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    // The hook table may be absent, and a table that is present may lack this hook, so both are
    // tested for each message.
    if (hooks && hooks->pktlog_log_text)
        hooks->pktlog_log_text(sc, text, sc->sc_print_ctx);
    // The finished text goes through "%s" because it may itself contain percent signs, which would
    // otherwise be read as conversions with no arguments behind them.
    kdl_os_print("%s", text);
}

// Second half of the periodic calibration: kel_cal_timer_cb queues this work item, and the
// calibration runs here instead of inside the timer callback.
void kel_cal_work_routine(void* context, kel_workitem*) { kel_calibrate((kel_dev*)context); }

// Schedules the calibration work and stays armed.
int kel_cal_timer_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    kel_workitem_schedule(&((kel_dev*)arg)->sc_cal_work);
    // Zero keeps the timer running for the next interval; kel_full_wake_timer_cb returns 1 to end
    // after a single run.
    return 0;
}

// One shot: the full-wake period is over.
int kel_full_wake_timer_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    ((kel_dev*)arg)->sc_full_wake = 0;
    return 1;
}

// Decides whether attach_hal may replace the chip's address with the configured one. The two low
// bits of the first byte settle it: 0x02 passes, 0x00 fails for lacking the local bit, and 0x03
// fails as a group address. An unset, all-zero configuration is therefore ignored and the chip
// keeps its own address.
bool mac_override_usable(const uint8_t* mac)
{
    static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    static const uint8_t ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!std::memcmp(mac, zero, 6) || !std::memcmp(mac, ones, 6))
        return false;
    if (mac[0] & 0x01)  // group address
        return false;
    return (mac[0] & 0x02) != 0;  // locally administered only
}

// Attach, undo and free all ask this same question, so coexistence is detached exactly when it was
// due to be attached. That holds only while the configuration copy and the capability stay the
// same over the device's life.
bool btcoex_configured(kel_dev* sc) { return sc->sc_config.btcoex_enable && kel_dev_hal_cap(sc->sc_hal, 60); }

void release_txqs(kel_dev* sc)
{
    // The setup mask tells which queues exist, so this also works after a queue step that stopped
    // half way. With sc_txqsetup at 0x05, only queues 0 and 2 are released.
    for (uint32_t q = 0; q < KEL_NUM_TX_QUEUES; q++) {
        if (sc->sc_txqsetup & (1u << q))
            kel_txq_release(sc, &sc->sc_txq[q]);
    }
}

void free_wow(kel_dev* sc, kdl_mem_handle* mem) { kel_wow_free(sc, mem); }

void free_internal_timer(kel_internal_timer* timer)
{
    // A timer that was never set up is still zeroed memory and is skipped. That lets the undo path
    // call this without knowing whether the step that creates the timer ran.
    if (!kel_internal_timer_is_initialized(timer))
        return;
    // The cancel comes first so that the timer is no longer pending when its resources are
    // released.
    kel_internal_timer_cancel(timer);
    kel_internal_timer_free(timer);
}

// Attach steps, numbered as attach runs them (a step may run several
// numbers). Undo reverses what the steps up to the one reached built;
// everything it tests is zero until built.
enum attach_step {
    // The values are compared as well as stored: attach_undo tests them with >=, so a new step
    // needs a number that matches its place in kAttachSteps. A step covering several numbers is
    // recorded under its first one.
    STEP_HAL = 7,           // 7, 8: the chip and its addresses
    STEP_DMA = 9,           // 9, 10: enhanced DMA, descriptor and status sizes
    STEP_KEYCACHE = 11,     // 11, 12
    STEP_CHANNELS = 13,     // 13, 14: regulatory domain, country, channel list
    STEP_RATES = 15,        // 15, 16: operating mode and rate tables
    STEP_QUEUES = 17,
    STEP_WOW = 18,          // 18, 19
    STEP_HT = 20,
    STEP_RATE = 21,
    STEP_CAL = 22,
    STEP_SPECTRAL = 23,     // 23, 24: spectral scan, green AP
    STEP_LED = 25,          // 25, 26: LED, PHY on, ciphers
    STEP_TXPOW = 27,
    STEP_RB = 28,
    STEP_ANTENNAS = 29,     // 29-32: addresses, chain masks, diversity
    STEP_RFKILL = 33,       // 33, 34: radio switch, GPIO pin
    STEP_GEN_TIMERS = 35,
    STEP_C3 = 36,
    STEP_BTCOEX = 37,
    STEP_PKTLOG = 38,       // 38, 39: slots, packet log, MAC version
    STEP_LINK = 40,         // 40, 41: PCIe link power save, beacon values
    STEP_SMARTANT = 42,
    STEP_RX = 43,           // 43-45: receive values, calibration intervals
    STEP_SLEEP = 46,
};

// The step given in reached is the one that failed, and it is undone too since it may have built
// part of its work. If the full-wake timer fails in step 22, the calibration timer, work item,
// rate context, wake-on-wireless memory and queues are released, while the spectral and LED parts
// are left alone. The order runs roughly backwards through attach.
void attach_undo(kel_dev* sc, int reached, kdl_mem_handle* mem)
{
    // The steps before the queues leave nothing to release here; kel_dev_attach detaches the
    // hardware layer itself after this returns.
    if (reached < STEP_QUEUES)
        return;
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    if (reached >= STEP_SMARTANT && sc->sc_smartant_enable)
        kel_smartant_detach(sc);
    if (reached >= STEP_PKTLOG && sc->sc_pktlog && hooks && hooks->pktlog_detach)
        hooks->pktlog_detach(sc);
    if (reached >= STEP_BTCOEX) {
        if (sc->sc_mci.mci_attached)
            kel_coex_mci_detach(sc);
        if (btcoex_configured(sc))
            kel_bt_coex_detach(sc);
    }
    // The generic timer has to go before kel_gen_timer_detach below takes down the facility it was
    // allocated from.
    if (reached >= STEP_C3) {
        if (sc->sc_c3_war_timer)
            kel_gen_timer_free(sc, sc->sc_c3_war_timer);
        sc->sc_c3_war_timer = nullptr;
    }
    // No step test is needed for the internal timers, because free_internal_timer skips one that
    // was not initialized.
    free_internal_timer(&sc->sc_c3_war_fallback);
    if (reached >= STEP_GEN_TIMERS && (sc->sc_flags3 & KEL_F3_GEN_TIMERS))
        kel_gen_timer_detach(sc);
    if (reached >= STEP_RFKILL && (sc->sc_flags & KEL_F_RFKILL))
        kel_rfkill_detach(sc);
    free_internal_timer(&sc->sc_rb.timer);
    if (reached >= STEP_LED)
        kel_led_free(&sc->sc_led_control);
    if (reached >= STEP_SPECTRAL && sc->sc_config.spectral_enable)
        spectral_detach(sc);
    // The calibration timer is released before the work item it schedules, the same order that
    // kel_dev_free keeps.
    free_internal_timer(&sc->sc_full_wake_timer);
    free_internal_timer(&sc->sc_cal_timer);
    // kel_workitem_free has no test of its own here to rely on, so the magic value tells whether
    // the initialization took place. kel_dev_free can omit the test, since a finished attach
    // always has the work item.
    if (sc->sc_cal_work.magic == KEL_WORKITEM_MAGIC)
        kel_workitem_free(&sc->sc_cal_work);
    if (sc->sc_rc)
        kel_rate_ctx_destroy(sc->sc_rc);
    sc->sc_rc = nullptr;
    free_wow(sc, mem);
    release_txqs(sc);
}

// What the steps need of kel_dev_attach's arguments.
struct attach_args {
    uint16_t devid;
    const kel_hal_bus_record* bus;
    HW_BUS_INFO* osdev;
    kdl_mem_handle* mem;
    kdl_mem_handle* hal_arg_a;
    const kel_hal_config_block* hal_arg_b;
};

// 1-6 after the allocation: print module, operations, configuration, and
// every lock before the hardware layer exists.
void attach_object(kel_dev* sc, uint16_t devid, void* upper, const kel_dev_callbacks* callbacks,
                   HW_BUS_INFO* osdev, const kel_dev_config* config)
{
    sc->sc_print.name = "KEL";
    sc->sc_print.level = kPrintLevel;
    sc->sc_print.category_names = kel_category_names;
    sc->sc_print.output = kel_print_cb;
    // kel_print_cb casts this pointer back to the device.
    sc->sc_print.output_ctx = sc;
    // This category is switched on whatever debug_mask says, so the messages of attach and free
    // pass the mask even with an empty configuration.
    kdl_print_mask_set_bit(sc->sc_print.mask, KEL_DBG_ALWAYS, true);
    kdl_print_module_register(nullptr, &sc->sc_print);

    // The device gets its own copy of the operation table, which attach_dma then alters; the
    // shared template must stay as it is for other devices.
    sc->sc_ops = kel_dev_ops_template;
    sc->sc_osdev = osdev;
    sc->sc_ieee = upper;
    sc->sc_ieee_ops = callbacks;
    // Later steps read this copy and not the caller's structure. Without a configuration all its
    // fields stay zero from the allocation, which the steps read as disabled or as "use the chip's
    // value".
    if (config)
        sc->sc_config = *config;
    sc->sc_chain_table = kel_chain_table;
    // While this flag is set, kel_dev_free neither wakes the chip nor touches its LED, so a device
    // that is freed without ever being opened takes the short path.
    sc->sc_flags |= KEL_F_INVALID;

    // Each bit of debug_mask turns on the category of the same number: 0x201 enables categories 0
    // and 9. Bits are only added, so a zero mask leaves the always-on category enabled.
    for (uint32_t c = 0; c < 32; c++) {
        if (sc->sc_config.debug_mask & (1u << c))
            kdl_print_mask_set_bit(sc->sc_print.mask, c, true);
    }
    sc->sc_param_33 = 25;
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: devid 0x%x\n", "kel_dev_attach", devid);
    // The size is counted in 4-byte words, so 16 gives 64 bytes. A missing bus record or a size of
    // zero falls back to 8 words, or 32 bytes, which keeps sc_cachelsz from ever being zero here.
    uint32_t cache_words = osdev && osdev->CacheLineSize ? osdev->CacheLineSize : 8;
    sc->sc_cachelsz = (uint16_t)(4 * cache_words);

    kdl_os_spin_lock_init(&sc->sc_pwrsave_lock);
    kdl_os_spin_lock_init(&sc->sc_txrx_lock);
    kdl_os_spin_lock_init(&sc->sc_intr_lock);
    kdl_os_spin_lock_init(&sc->sc_rxbuflock);
    kdl_os_spin_lock_init(&sc->sc_rxflushlock);
    kdl_os_spin_lock_init(&sc->sc_txbuflock);
    kdl_os_spin_lock_init(&sc->sc_keylock);
    // Empty until the transmit and receive set-up fill them.
    InitializeListHead(&sc->sc_txbuf);
    InitializeListHead(&sc->sc_bbuf);
    InitializeListHead(&sc->sc_rxbuf);
    for (kel_rx_fifo& f : sc->sc_rxfifo)
        InitializeListHead(&f.rxqueue);
    KeInitializeGuardedMutex(&sc->sc_reset_mutex);
    for (kel_txq_held& held : sc->sc_txq_held) {
        kdl_os_spin_lock_init(&held.lock);
        InitializeListHead(&held.list);
    }
    kdl_os_spin_lock_init(&sc->sc_node_lock);
    kdl_os_spin_lock_init(&sc->sc_txpause_lock);
    kdl_os_spin_lock_init(&sc->sc_uapsdirqlock);
    InitializeListHead(&sc->sc_uapsdqnulbf);
    InitializeListHead(&sc->sc_nodes);
}

NTSTATUS attach_hal(kel_dev* sc, const attach_args* a)
{
    static const kel_hal_os_callbacks hal_callbacks = {kel_pci_read_config_cb};
    uint32_t hal_status = KH_OK;
    kel_hal* kh =
        kel_hal_os_attach(a->devid, a->osdev, sc, a->bus, a->hal_arg_b, a->hal_arg_a, &hal_callbacks, &hal_status);
    // sc_hal stays null on this path, and that is how kel_dev_attach knows there is no hardware
    // layer to detach.
    if (!kh) {
        kel_assert_noop("%s: unable to attach hardware; HAL status %u\n", "kel_dev_attach", hal_status);
        return STATUS_UNSUCCESSFUL;
    }
    sc->sc_hal = kh;
    // The chip's address is read before the override is applied, so sc_hwaddr keeps the original
    // one. attach_antennas reads the address again later into sc_myaddr, after any override.
    kh->kh_get_mac_address(kh, sc->sc_hwaddr);
    if (mac_override_usable(sc->sc_config.macaddr))
        kh->kh_set_mac_address(kh, sc->sc_config.macaddr);
    return STATUS_SUCCESS;
}

// Enhanced DMA replaces the transmit completion and receive operations.
NTSTATUS attach_dma(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    // Passes the device's own operation table, so the replacements take effect through the pointer
    // that kel_dev_attach has already given its caller.
    kel_edma_attach(sc, &sc->sc_ops);
    sc->sc_txdesclen = kel_dev_hal_cap_value(kh, 77);
    sc->sc_txstatuslen = kel_dev_hal_cap_value(kh, 78);
    sc->sc_rxstatuslen = kel_dev_hal_cap_value(kh, 79);
    sc->sc_rtsaggrlimit = kel_dev_hal_cap_value(kh, 42);
    set_flag(sc->sc_flags, KEL_F_MIB, kel_dev_hal_cap(kh, 4));
    return STATUS_SUCCESS;
}

NTSTATUS attach_keycache(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    sc->sc_keymax = kh->kh_get_key_cache_size(kh);
    // The clamp protects the arrays sized by KEL_KEYMAX. Entries of a larger cache beyond the
    // limit are neither reset below nor used.
    if (sc->sc_keymax > KEL_KEYMAX) {
        kel_assert_noop("%s: Warning, using only %u entries in %u key cache\n", "kel_dev_attach", KEL_KEYMAX,
                        sc->sc_keymax);
        sc->sc_keymax = KEL_KEYMAX;
    }
    sc->sc_num_txmaps = kel_dev_hal_cap_value(kh, 76);
    for (uint32_t i = 0; i < sc->sc_keymax; i++)
        kh->kh_reset_key_cache_entry(kh, (uint16_t)i);
    // Reserves slots 0 to 3 in the key map. When both capabilities are present, the first four
    // slots of each further block of 32 are reserved as well, such as 32 to 35; otherwise the loop
    // stops after the first block.
    bool split = kel_dev_hal_cap(kh, 1, 127) && kel_dev_hal_cap(kh, 3);
    for (uint32_t base = 0; base < KEL_KEYMAX; base += 32) {
        if (base && !split)
            break;
        for (uint32_t i = 0; i < 4; i++)
            keymap_set(sc, base + i);
    }
    return STATUS_SUCCESS;
}

NTSTATUS attach_channels(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    // Read before the configured domain is applied, so the country test below sees the chip's own
    // value and not the override.
    uint32_t regdomain = kel_dev_hal_cap_value(kh, KH_CAP_REG_DMN);
    if (cfg->regdomain) {
        uint32_t st = 0;
        kh->kh_set_regulatory_domain(kh, (uint16_t)cfg->regdomain, &st);
    }
    sc->sc_country_code = 0;
    // The configured country counts only when the chip reports domain 0. In every other case the
    // country code stays 0 and the channel list is built without a country from the configuration.
    if (regdomain == 0 && cfg->country[0])
        sc->sc_country_code = kel_hal_find_country_by_iso(cfg->country);
    sc->sc_xchanmode = cfg->xchanmode;

    NTSTATUS status = kel_getchannels(sc, sc->sc_country_code, 0, sc->sc_xchanmode);
    if (status != STATUS_SUCCESS)
        kel_assert_noop("%s[%d]: Failed to get channel information! error[%d]\n", "kel_dev_attach", __LINE__,
                        status);
    return status;
}

NTSTATUS attach_rates(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    sc->sc_opmode = HAL_M_STA;
    uint32_t value = kel_dev_hal_cap_value(kh, 107);
    // Packs two fields of the capability into one word: bit 0 is the inverse of bit 7, and bits 1
    // and 2 are bits 8 and 9. For example, 0x280 has bit 7 set and 2 in bits 8 and 9, giving 4,
    // while 0x100 gives 3.
    sc->sc_cap107_word = ((value & 0x80) ? 0u : 1u) | (((value >> 8) & 3u) << 1);
    for (uint32_t i = 0; i < 4; i++)
        sc->sc_rc_hal_values[i] = kel_dev_hal_cap_value(kh, 85 + i);
    kel_rate_global_setup();
    // Every mode gets its rate table before the sub-rates are set up and a current mode is chosen,
    // as both work on the device the loop has prepared.
    for (uint32_t mode = 0; mode < KEL_NUM_WIRELESS_MODES; mode++)
        kel_rate_setup(sc, mode);
    kel_setup_subrates(sc);
    kel_setcurmode(sc, 0);
    return STATUS_SUCCESS;
}

NTSTATUS attach_queues(kel_dev* sc, const attach_args*)
{
    sc->sc_bhalq = kel_beaconq_setup(sc, sc->sc_hal);
    // The beacon queue is returned as a number, so failure is all ones and not zero, which is a
    // usable queue. The CAB queue below is returned as a pointer and fails with null.
    if (sc->sc_bhalq == 0xFFFFFFFF) {
        kel_assert_noop("%s: unable to setup a beacon xmit queue!\n", "kel_dev_attach");
        return STATUS_UNSUCCESSFUL;
    }
    sc->sc_cabq = kel_txq_setup(sc, HAL_TX_QUEUE_CAB, 0);
    if (!sc->sc_cabq) {
        kel_assert_noop("%s: unable to setup CAB xmit queue!\n", "kel_dev_attach");
        return STATUS_UNSUCCESSFUL;
    }
    sc->sc_cabq_readytime = 80;
    kel_cabq_update(sc);
    NTSTATUS status = kel_cfendq_config(sc);
    if (status != STATUS_SUCCESS)
        return status;
    // -1 stands for "no queue", because 0 is a real queue number. The table is filled with it
    // before kel_set_tx sets up the data queues.
    for (int32_t& q : sc->sc_haltype2q)
        q = -1;
    // Transmit values the engine reads per frame; the configuration keeps
    // the attach-time copies that a join reloads.
    sc->sc_txintrperiod = sc->sc_config.tx_intr_period;
    sc->sc_burst_enable = sc->sc_config.burst_enable;
    sc->sc_burst_duration = sc->sc_config.burst_duration;
    sc->sc_burst_length_limit = sc->sc_config.burst_length_limit;
    if (!kel_set_tx(sc)) {
        kel_assert_noop("%s[%d]: Failed to set Tx h/w queue\n", "kel_dev_attach", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

kel_wow_offload_info* alloc_offload(kdl_mem_handle* mem)
{
    return (kel_wow_offload_info*)OS_MALLOC(mem, sizeof(kel_wow_offload_info), kdl_os_mem_zero_cb);
}

// Wake-on-wireless and its offloads, network-list offload.
NTSTATUS attach_wow(kel_dev* sc, const attach_args* a)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    // Without this capability no wake-on-wireless record is allocated and sc_wow_info stays null,
    // which the network-list part further down has to allow for.
    if (kel_dev_hal_cap(kh, 37)) {
        sc->sc_flags2 |= KEL_F2_WOW;
        kel_wow_info* wow = (kel_wow_info*)OS_MALLOC(a->mem, sizeof(kel_wow_info), kdl_os_mem_zero_cb);
        if (!wow) {
            kel_assert_noop("%s[%d]: Allocation of WoW information failed!\n", "kel_dev_attach", __LINE__);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Stored in the device before anything else can fail, so that free_wow finds and releases
        // it if the offload allocation fails.
        sc->sc_wow_info = wow;
        set_flag(sc->sc_flags2, KEL_F2_WOW_CFG18, cfg->wow_switch[2] & 1);
        set_flag(sc->sc_flags2, KEL_F2_WOW_CFG17, cfg->wow_switch[1] & 1);
        wow->hw_cap_num_patterns = kel_dev_hal_cap_value(kh, 134);
        wow->option_word3 = (sc->sc_flags2 & KEL_F2_WOW_CFG17) ? 192 : 224;
        // The order of this list fixes the flag bits: capability 120 controls bit 21, 126 bit 22,
        // and so on up to 130 for bit 26. Reordering it would attach the flags to the wrong
        // capabilities.
        static const uint32_t offload_caps[6] = {120, 126, 127, 128, 129, 130};
        for (uint32_t i = 0; i < 6; i++)
            set_flag(sc->sc_flags2, 1u << (21 + i), kel_dev_hal_cap(kh, offload_caps[i]));
        // A summary flag, set when at least one of the KEL_F2_OFFLOAD_BITS is set. It must follow
        // the loop, and it decides both the chip's feature switch and whether the offload record
        // is allocated.
        set_flag(sc->sc_flags2, KEL_F2_OFFLOAD, sc->sc_flags2 & KEL_F2_OFFLOAD_BITS);
        set_flag(sc->sc_flags2, KEL_F2_CAP131, kel_dev_hal_cap(kh, 131));
        set_flag(sc->sc_flags2, KEL_F2_CAP132, kel_dev_hal_cap(kh, 132));
        if (kh->kh_wow_set_feature)  // a family without the offload switch leaves the slot empty
            kh->kh_wow_set_feature(kh, 2, (sc->sc_flags2 & KEL_F2_OFFLOAD) ? 1 : 0);
        if (sc->sc_flags2 & KEL_F2_OFFLOAD) {
            wow->offload = alloc_offload(a->mem);
            if (!wow->offload)
                return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    sc->sc_flags2 &= ~KEL_F2_WOW_SLEEP;
    set_flag(sc->sc_flags2, KEL_F2_NLO, kel_dev_hal_cap(kh, 133));
    // Network-list offload uses the same offload record. With KEL_F2_OFFLOAD set the record
    // already exists, and allocating again would lose the first one, so this branch covers only
    // the remaining case. If the wake-on-wireless record is missing, attach fails here.
    if ((sc->sc_flags2 & KEL_F2_NLO) && !(sc->sc_flags2 & KEL_F2_OFFLOAD)) {
        if (!sc->sc_wow_info) {
            kel_assert_noop("%s[%d]: Allocation of WoW information failed!\n", "kel_dev_attach", __LINE__);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        sc->sc_wow_info->offload = alloc_offload(a->mem);
        if (!sc->sc_wow_info->offload)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS attach_ht(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    set_flag(sc->sc_flags2, KEL_F2_HT, kel_dev_hal_cap(kh, 30));
    set_flag(sc->sc_flags2, KEL_F2_CAP96, kel_dev_hal_cap(kh, 96) && !cfg->cap96_disable);
    // With STBC disabled by configuration, its flags keep the zero they had from the allocation,
    // whatever the chip supports; LDPC below works the same way.
    if (cfg->stbc_enable) {
        set_flag(sc->sc_flags2, KEL_F2_TX_STBC, kel_dev_hal_cap_value(kh, 59) & 1);
        // The receive side is a two-bit field, not a single flag, so the old bits are masked out
        // before the new ones go in. A capability value of 2 stores 2 shifted up by
        // KEL_F2_RX_STBC_SHIFT.
        sc->sc_flags2 = (sc->sc_flags2 & ~KEL_F2_RX_STBC_MASK) |
                        ((kel_dev_hal_cap_value(kh, 58) & 3) << KEL_F2_RX_STBC_SHIFT);
    }
    if (cfg->ldpc_enable)
        set_flag(sc->sc_flags3, KEL_F3_LDPC, kel_dev_hal_cap_value(kh, 99) & 1);
    set_flag(sc->sc_flags3, KEL_F3_CAP101, kel_dev_hal_cap(kh, 101));
    return STATUS_SUCCESS;
}

// Rate control. Its failure must read as a failure to every caller, so it
// returns STATUS_UNSUCCESSFUL itself, not its negation.
NTSTATUS attach_rate_control(kel_dev* sc, const attach_args*)
{
    sc->sc_set_def_antenna = kel_set_def_antenna;
    sc->sc_rc = kel_rate_ctx_create(sc->sc_hal);
    if (!sc->sc_rc) {
        kel_assert_noop("%s[%d]: Rate attach failed!\n", "kel_dev_attach", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Calibration work and timers; a device without them would never
// calibrate, so their failure fails attach.
NTSTATUS attach_calibration(kel_dev* sc, const attach_args* a)
{
    uint32_t interval = kDefaultCalIntervalMs;
    uint32_t value = 0;
    // The chip's interval replaces the default of 2000 ms only when the capability query succeeds.
    if (kel_dev_hal_cap(sc->sc_hal, 102, 0, &value))
        interval = value;
    // The return conventions differ: the work item reports success with 0, the timers with true.
    // Evaluation stops at the first failure and leaves the later objects zeroed, so attach_undo
    // releases just those that were set up.
    if (kel_workitem_init(a->osdev, &sc->sc_cal_work, kel_cal_work_routine, sc) != 0 ||
        !kel_internal_timer_init(a->osdev, &sc->sc_cal_timer, interval, kel_cal_timer_cb, sc) ||
        !kel_internal_timer_init(a->osdev, &sc->sc_full_wake_timer, kFullWakeMs, kel_full_wake_timer_cb, sc))
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

// Spectral scan (a failure is reported and ignored), green AP.
NTSTATUS attach_spectral(kel_dev* sc, const attach_args*)
{
    if (sc->sc_config.spectral_enable && !spectral_attach(sc))
        kel_assert_noop("%s SPECTRAL attach failed, HW may not be spectral capable\n", "kel_dev_attach");
    sc->sc_green_ap = nullptr;
    // The green AP lock is initialized only on multi-stream chips, so code that takes it must be
    // limited to the same chips.
    if (sc->sc_hal->kh_is_multi_stream(sc->sc_hal))
        kdl_os_spin_lock_init(&sc->sc_green_ap_lock);
    return STATUS_SUCCESS;
}

NTSTATUS attach_led(kel_dev* sc, const attach_args* a)
{
    kel_hal* kh = sc->sc_hal;
    // The last argument is inverted: it is 1 when capability 29 is absent and 0 when it is
    // present.
    kel_led_init(sc, a->osdev, kh, &sc->sc_led_control, &sc->sc_config.led, kel_dev_hal_cap(kh, 29) ? 0 : 1);
    sc->sc_flags |= KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
    if (kel_dev_hal_cap(kh, 1, 4))
        kh->kh_set_capability(kh, 2, 0, 1, nullptr);
    set_flag(sc->sc_flags, KEL_F_CIPHER5, kel_dev_hal_cap(kh, 1, 5));
    if (kel_dev_hal_cap(kh, 19))
        kh->kh_set_capability(kh, 19, 1, 1, nullptr);
    set_flag(sc->sc_flags, KEL_F_CAP16, kel_dev_hal_cap(kh, 16));
    return STATUS_SUCCESS;
}

NTSTATUS attach_txpow(kel_dev* sc, const attach_args*)
{
    sc->sc_txpow_limit_2g = 63;
    sc->sc_txpow_limit_5g = 63;
    kdl_os_spin_lock_init(&sc->sc_txpow_lock);
    sc->sc_txpow_config = sc->sc_config.txpow;
    return STATUS_SUCCESS;
}

// 802.11n aggregation and the rb detector.
NTSTATUS attach_aggregation(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    // Without HT nothing below runs: the aggregation flags stay clear, and the rb timer is never
    // created, which free_internal_timer copes with. The flag comes from attach_ht, so that step
    // has to run first.
    if (!(sc->sc_flags2 & KEL_F2_HT))
        return STATUS_SUCCESS;
    sc->sc_max_aggr_len = cfg->max_aggr_len;
    sc->sc_max_aggr_subframes = cfg->max_aggr_subframes;
    // Transmit aggregation needs the switch and at least one of bits 11 to 16 in wmode_sel_ht. A
    // selection of 0x800 is enough, while 0x400 leaves aggregation off.
    set_flag(sc->sc_flags, KEL_F_TX_AGGR, cfg->tx_aggr && (cfg->wmode_sel_ht & 0x1F800));
    set_flag(sc->sc_flags, KEL_F_RX_AGGR, cfg->rx_aggr);
    set_flag(sc->sc_flags2, KEL_F2_AMSDU_IN_AMPDU, cfg->amsdu_in_ampdu);
    if (kel_dev_hal_cap(kh, 40)) {
        set_flag(sc->sc_flags2, KEL_F2_CAP40, cfg->cap40_enable);
        sc->sc_cap40_value = cfg->cap40_value;
    }
    // The detector is attached only where the chip lacks capability 39. Its settings are stored
    // before kel_rb_attach is called.
    if (!kel_dev_hal_cap(kh, 39)) {
        sc->rb_mode = cfg->rb_mode;
        sc->rb_timeout = cfg->rb_timeout;
        sc->rb_threshold = cfg->rb_threshold;
        sc->rb_enabled = 1;
        kel_rb_attach(sc);
    }
    return STATUS_SUCCESS;
}

// Addresses, chain masks, diversity.
NTSTATUS attach_antennas(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    set_flag(sc->sc_flags, KEL_F_BSSID_MASK, kel_dev_hal_cap(kh, 18));
    set_flag(sc->sc_flags, KEL_F_CAP20, kel_dev_hal_cap(kh, 20));
    uint8_t chip_tx = (uint8_t)kel_dev_hal_cap_value(kh, 33);
    uint8_t chip_rx = (uint8_t)kel_dev_hal_cap_value(kh, 34);
    // A configured mask wins whenever it is nonzero; zero means the chip's own mask. With a chip
    // mask of 7, a setting of 3 gives 3 and a setting of 0 gives 7. The legacy masks fall back
    // separately and do not follow the HT setting.
    sc->sc_tx_chainmask = cfg->ht_tx_chainmask ? cfg->ht_tx_chainmask : chip_tx;
    sc->sc_rx_chainmask = cfg->ht_rx_chainmask ? cfg->ht_rx_chainmask : chip_rx;
    sc->sc_tx_chainmask_legacy = cfg->legacy_tx_chainmask ? cfg->legacy_tx_chainmask : chip_tx;
    sc->sc_rx_chainmask_legacy = cfg->legacy_rx_chainmask ? cfg->legacy_rx_chainmask : chip_rx;
    sc->sc_rxchain_ref = cfg->rx_config[0];
    sc->sc_rxchain_min5g = cfg->rx_config[1];
    sc->sc_rxchain_min2g = cfg->rx_config[2];
    sc->sc_rxchain_diff5g = cfg->rx_config[3];
    sc->sc_rxchain_diff2g = cfg->rx_config[4];
    set_flag(sc->sc_flags3, KEL_F3_CAP110, kel_dev_hal_cap_value(kh, 110) & 1);
    // Flags and chip are set together in both branches, so software never believes diversity is on
    // while the chip has it off.
    if (kel_dev_hal_cap(kh, 5)) {
        sc->sc_flags |= KEL_F_DIVERSITY_SUPP | KEL_F_DIVERSITY;
        kh->kh_set_capability(kh, 5, 1, 1, nullptr);
    } else {
        sc->sc_flags &= ~(KEL_F_DIVERSITY_SUPP | KEL_F_DIVERSITY);
        kh->kh_set_capability(kh, 5, 1, 0, nullptr);
    }
    sc->sc_defant = (uint8_t)kh->kh_get_def_antenna(kh);
    set_flag(sc->sc_flags, KEL_F_CAP9, kel_dev_hal_cap(kh, 9));
    kh->kh_get_mac_address(kh, sc->sc_myaddr);
    if (sc->sc_flags & KEL_F_BSSID_MASK) {
        kh->kh_get_bss_id_mask(kh, sc->sc_bssidmask);
        // Keeps only bits 0, 2 and 3 of the first byte, so 0xFF becomes 0x0D. The altered mask is
        // written back to make the chip and sc_bssidmask agree.
        sc->sc_bssidmask[0] &= 0x0D;
        kh->kh_set_bss_id_mask(kh, sc->sc_bssidmask);
    }
    return STATUS_SUCCESS;
}

// Radio switch and the configured GPIO pin.
NTSTATUS attach_rfkill(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    if (kel_dev_hal_cap(kh, KH_CAP_RFKILL) && !cfg->rfkill_disable) {
        // The flag records that the attach was made; both attach_undo and kel_dev_free test it
        // before detaching.
        sc->sc_flags |= KEL_F_RFKILL;
        kel_rfkill_attach(sc);
    }
    sc->sc_flags3 &= ~(KEL_F3_GPIO_INTR | KEL_F3_GPIO_SEEN);
    // Pin 0 means that no pin is configured, so it cannot be selected here. gpio_force lets a
    // configured pin be used without capability 63.
    if (cfg->gpio_pin && (kel_dev_hal_cap(kh, 63) || cfg->gpio_force)) {
        kh->kh_gpio_cfg_input(kh, cfg->gpio_pin);
        kh->kh_gpio_set_intr(kh, cfg->gpio_pin, 0);
        sc->sc_flags3 |= KEL_F3_GPIO_INTR;
    }
    return STATUS_SUCCESS;
}

// Power save without receive abort, generic timers.
NTSTATUS attach_gen_timers(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    set_flag(sc->sc_flags, KEL_F_PS_NO_RX_ABORT, kel_dev_hal_cap(kh, 48));
    sc->sc_flags &= ~KEL_F_NETSLEEP_WAKE;
    sc->sc_gen_timer_poll_limit = sc->sc_config.gen_timer_poll_limit;
    // KEL_F3_GEN_TIMERS is read by attach_c3_war, which allocates a generic timer, and by the
    // release paths, so this step must stay ahead of that one.
    if (kel_dev_hal_cap(kh, 83)) {
        sc->sc_flags3 |= KEL_F3_GEN_TIMERS;
        kel_gen_timer_attach(sc);
    } else {
        sc->sc_flags3 &= ~KEL_F3_GEN_TIMERS;
    }
    return STATUS_SUCCESS;
}

NTSTATUS attach_c3_war(kel_dev* sc, const attach_args* a)
{
    sc->sc_c3_war_timer = nullptr;
    if (!sc->sc_config.c3_war_enable)
        return STATUS_SUCCESS;
    sc->sc_c3_war_value = sc->sc_config.c3_war_value;
    // The fallback timer is created whenever the switch is on. The generic timer below also needs
    // a nonzero value and generic timer support, so sc_c3_war_timer may remain null on a device
    // where the switch is on.
    if (!kel_internal_timer_init(a->osdev, &sc->sc_c3_war_fallback, kC3FallbackMs, kel_c3_war_timeout, sc))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (sc->sc_c3_war_value && (sc->sc_flags3 & KEL_F3_GEN_TIMERS)) {
        sc->sc_c3_war_timer = kel_gen_timer_alloc(sc, kTsf2, kel_stub_zero_ap, kel_stub_zero_ap, nullptr, sc);
        sc->sc_c3_war_running = 0;
        InterlockedExchange(&sc->sc_c3_war_outstanding, 0);
        sc->sc_c3_war_trigger[0] = sc->sc_c3_war_trigger[1] = 0;
        kdl_os_spin_lock_init(&sc->sc_c3_war_lock);
    }
    return STATUS_SUCCESS;
}

// Bluetooth coexistence and the MCI deferred work.
NTSTATUS attach_btcoex(kel_dev* sc, const attach_args*)
{
    if (btcoex_configured(sc))
        kel_bt_coex_attach(sc);
    sc->sc_mci.mci_int_defer = sc->sc_config.mci_int_defer;
    if (kel_dev_hal_cap(sc->sc_hal, 118))
        kel_coex_mci_defer_setup(sc);
    return STATUS_SUCCESS;
}

// Slots, packet log, MAC version.
NTSTATUS attach_pktlog(kel_dev* sc, const attach_args*)
{
    sc->sc_slottime = 9;
    for (int32_t& slot : sc->sc_bslot_vap)
        slot = 255;
    // The result is not looked at; the release paths go by sc_pktlog to see whether there is a
    // packet log to detach.
    if (kel_pktlog_hook_table && kel_pktlog_hook_table->pktlog_attach)
        kel_pktlog_hook_table->pktlog_attach(sc);
    sc->sc_mac_version = kel_hal_get_device_info(sc->sc_hal, 1);
    sc->sc_mac_rev = (uint16_t)kel_hal_get_device_info(sc->sc_hal, 2);
    return STATUS_SUCCESS;
}

// Flag word bit 10, PCIe link power save, wake-on-wireless switches and
// the beacon code's values.
NTSTATUS attach_link(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    // Needs a nonzero configured value and a chip that lacks capability 30 or has transmit
    // aggregation off. With both present the flag and value stay zero. The aggregation flag is set
    // in attach_aggregation, so this cannot move ahead of it.
    if (cfg->flags2_bit10_value && (!kel_dev_hal_cap(kh, 30) || !(sc->sc_flags & KEL_F_TX_AGGR))) {
        sc->sc_flags2 |= KEL_F2_BIT10;
        sc->sc_flags2_bit10_value = cfg->flags2_bit10_value;
    }
    sc->sc_aspm_mode = cfg->pcie_aspm_mode;
    sc->sc_aspm_bits = cfg->pcie_aspm_bits;
    sc->sc_pcie_lcr_offset = (uint8_t)kel_dev_hal_cap_value(kh, 112);
    // Despite its name, sc_wowenable is a flag bit of sc_flags2 and not a field of the device.
    set_flag(sc->sc_flags2, sc_wowenable, cfg->wow_switch[0] & 1);
    set_flag(sc->sc_flags2, KEL_F2_WOW_CFG19, cfg->wow_switch[3] & 1);
    sc->sc_beacon_value = cfg->beacon_value;
    kh->kh_get_capability_mask(kh, &sc->sc_beacon_capmask);
    return STATUS_SUCCESS;
}

// Slow antenna diversity, antenna combining, smart antenna.
NTSTATUS attach_smart_antenna(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_config* cfg = &sc->sc_config;
    set_flag(sc->sc_flags3, KEL_F3_SLOW_ANTDIV, cfg->slow_antdiv_enable);
    if (sc->sc_flags3 & KEL_F3_SLOW_ANTDIV)
        kel_slow_ant_div_init(&sc->sc_antdiv, sc, cfg->slow_antdiv_threshold, cfg->slow_antdiv_min_dwell_ms,
                              cfg->slow_antdiv_settle_ms);
    if (kel_dev_hal_cap(kh, 105)) {
        sc->sc_flags3 |= KEL_F3_ANT_COMB;
        kel_ant_comb_init(&sc->sc_antcomb, sc);
    } else {
        sc->sc_flags3 &= ~KEL_F3_ANT_COMB;
    }
    set_flag(sc->sc_flags3, KEL_F3_ANT_COMB_CFG, sc->sc_flags3 & KEL_F3_ANT_COMB);
    sc->sc_smartant_enable = kel_dev_hal_cap_value(kh, 125);
    // A nonzero setting replaces the chip's value. Zero does not turn the feature off; it leaves
    // the capability in charge.
    if (cfg->smartant_enable)
        sc->sc_smartant_enable = cfg->smartant_enable;
    // Clearing the value after a failed attach keeps attach_undo and kel_dev_free from detaching
    // something that was never attached.
    if (sc->sc_smartant_enable && !kel_smartant_attach(sc))
        sc->sc_smartant_enable = 0;
    return STATUS_SUCCESS;
}

// Receive time-outs, flow control, watchdog, calibration intervals.
NTSTATUS attach_rx(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    sc->sc_rx_timeout[0] = 100;
    sc->sc_rx_timeout[1] = 100;
    sc->sc_rx_timeout[2] = 100;
    sc->sc_rx_timeout[3] = 40;
    std::memset(&sc->sc_mib_storm, 0, sizeof sc->sc_mib_storm);
    set_flag(sc->sc_flags3, KEL_F3_OSNETIF_FLOWCNTRL, sc->sc_config.flowctrl & 1);
    set_flag(sc->sc_flags3, KEL_F3_ETHFLOWMAC, sc->sc_config.flowctrl & 2);
    kel_debug_print(sc, KEL_DBG_XMIT, "%s sc->sc_osnetif_flowcntrl %d sc->sc_ethflowmac_enable %d\n",
                    "kel_dev_attach", (sc->sc_flags3 & KEL_F3_OSNETIF_FLOWCNTRL) ? 1 : 0,
                    (sc->sc_flags3 & KEL_F3_ETHFLOWMAC) ? 1 : 0);
    set_flag(sc->sc_flags3, KEL_F3_BB_WATCHDOG, kel_dev_hal_cap(kh, 92));
    sc->sc_reset_internal = 0;

    kel_hal_cal_interval* list = nullptr;
    uint32_t n = kh->kh_get_cal_intervals(kh, &list, 0);
    sc->sc_cal_intervals = list;
    // The count is trusted only when a list came back, so the loop below never reads through a
    // null list.
    sc->sc_cal_interval_count = list ? n : 0;
    sc->sc_cal_min_interval = kMinCalIntervalStartMs;
    const kel_cal_interval_entry* entries = kel_cal_entries(sc);
    // Finds the shortest interval, never above the 30000 ms start. Entries of 60000 and 1200 give
    // 1200, and an empty list gives 30000.
    for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++) {
        if (entries[i].interval_ms < sc->sc_cal_min_interval)
            sc->sc_cal_min_interval = entries[i].interval_ms;
    }
    // Preset to zero, so the flag ends up clear if the query does not write a value.
    uint32_t value = 0;
    kel_hal_get_config_param(kh, 14, &value);
    set_flag(sc->sc_flags3, KEL_F3_PS_MASK_INTR, value != 0);
    return STATUS_SUCCESS;
}

// The chip sleeps until the first open.
NTSTATUS attach_sleep(kel_dev* sc, const attach_args*)
{
    kel_hal* kh = sc->sc_hal;
    // This step always reports success and is the last in the table. It is therefore never undone
    // by attach_undo, which is why the beacon detach appears only in kel_dev_free.
    kh->kh_disable(kh);
    kh->kh_config_pci_power_save(kh, 1, 1);
    kel_pwrsave_fullsleep(sc);
    kel_beacon_attach(sc);
    return STATUS_SUCCESS;
}

struct attach_step_entry {
    attach_step step;
    NTSTATUS (*run)(kel_dev* sc, const attach_args* a);
};

// kel_dev_attach runs these in order; the first failure stops it.
const attach_step_entry kAttachSteps[] = {
    {STEP_HAL, attach_hal},
    {STEP_DMA, attach_dma},
    {STEP_KEYCACHE, attach_keycache},
    {STEP_CHANNELS, attach_channels},
    {STEP_RATES, attach_rates},
    {STEP_QUEUES, attach_queues},
    {STEP_WOW, attach_wow},
    {STEP_HT, attach_ht},
    {STEP_RATE, attach_rate_control},
    {STEP_CAL, attach_calibration},
    {STEP_SPECTRAL, attach_spectral},
    {STEP_LED, attach_led},
    {STEP_TXPOW, attach_txpow},
    {STEP_RB, attach_aggregation},
    {STEP_ANTENNAS, attach_antennas},
    {STEP_RFKILL, attach_rfkill},
    {STEP_GEN_TIMERS, attach_gen_timers},
    {STEP_C3, attach_c3_war},
    {STEP_BTCOEX, attach_btcoex},
    {STEP_PKTLOG, attach_pktlog},
    {STEP_LINK, attach_link},
    {STEP_SMARTANT, attach_smart_antenna},
    {STEP_RX, attach_rx},
    {STEP_SLEEP, attach_sleep},
};

}  // namespace

// Chain mask -> number of chains it selects (the bits set).
#define KEL_B2(n) n, n + 1, n + 1, n + 2
// Each macro level adds two index bits and repeats the level below with 0, 1, 1 and 2 more bits
// counted, making 4, 16 and 64 entries; four of the largest fill all 256. Mask 7 lies in KEL_B2(0
// + 1) at position 3, which gives 1 + 2 = 3. The missing parentheses around n do no harm because
// only additions are involved.
#define KEL_B4(n) KEL_B2(n), KEL_B2(n + 1), KEL_B2(n + 1), KEL_B2(n + 2)
#define KEL_B6(n) KEL_B4(n), KEL_B4(n + 1), KEL_B4(n + 1), KEL_B4(n + 2)
const uint8_t kel_chain_table[256] = {KEL_B6(0), KEL_B6(1), KEL_B6(1), KEL_B6(2)};
#undef KEL_B6
#undef KEL_B4
#undef KEL_B2

// On success the caller owns the device and gives it back with kel_dev_free. The operation table
// returned lies inside the device, so that pointer dies with it. On failure everything built so
// far is released, both outputs are null, and the status of the failing step is returned.
NTSTATUS kel_dev_attach(uint16_t devid, const kel_hal_bus_record* bus, void* upper,
                        const kel_dev_callbacks* callbacks, HW_BUS_INFO* osdev, kel_dev** out_dev,
                        kel_dev_ops** out_ops, kdl_mem_handle* hal_arg_a, const kel_dev_config* config,
                        const kel_hal_config_block* hal_arg_b)
{
    kdl_mem_handle* mem = osdev ? osdev->MemoryHandle : nullptr;
    const attach_args args = {devid, bus, osdev, mem, hal_arg_a, hal_arg_b};
    NTSTATUS status = STATUS_SUCCESS;
    int reached = 0;

    *out_dev = nullptr;
    *out_ops = nullptr;

    // The zero fill matters beyond convenience: the undo path and many steps read untouched fields
    // as "not built" or "off".
    kel_dev* sc = (kel_dev*)OS_MALLOC(mem, sizeof(kel_dev), kdl_os_mem_zero_cb);
    if (!sc) {
        kel_assert_noop("%s: Unable to allocate device object.\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out_dev = sc;
    attach_object(sc, devid, upper, callbacks, osdev, config);
    *out_ops = &sc->sc_ops;

    for (const attach_step_entry& step : kAttachSteps) {
        // Recorded before the step runs, so a step that fails half way is included in the undo.
        reached = step.step;
        status = step.run(sc, &args);
        if (status != STATUS_SUCCESS)
            goto fail_undo;
    }
    return STATUS_SUCCESS;

fail_undo:
    attach_undo(sc, reached, mem);
    // Null when attach_hal itself failed. The detach comes after attach_undo, since the detach
    // calls made there may still need the chip.
    if (sc->sc_hal)
        kel_hal_detach(sc->sc_hal);
    sc->sc_hal = nullptr;
    // The registered module structure lies inside the device, so it has to be withdrawn before the
    // memory is released.
    kdl_print_module_unregister(nullptr, &sc->sc_print);
    OS_FREE(mem, sc);
    *out_dev = nullptr;
    *out_ops = nullptr;
    return status;
}

// Releases a device whose attach succeeded; a failed attach cleans up after itself. The chip is
// woken and stopped first, then the parts are detached, then the hardware layer, and last the
// print module and the memory. The pointer is invalid afterwards, and so is the operation table
// the caller received.
void kel_dev_free(kel_dev* sc)
{
    // Taken out before the teardown because OS_FREE at the end needs it; it must be the same
    // handle that attach allocated with.
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    kel_hal* kh = sc->sc_hal;
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;

    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s\n", __func__);
    if (!(sc->sc_flags & KEL_F_INVALID)) {
        kel_pwrsave_awake(sc);
        kel_led_disable(&sc->sc_led_control);
    }
    kel_stop_locked(sc);
    // The flag is read again and not remembered from above, so a change made while stopping is
    // taken into account.
    if (!(sc->sc_flags & KEL_F_INVALID))
        kh->kh_set_power_mode(kh, KEL_PM_AWAKE, true);

    if (sc->sc_smartant_enable)
        kel_smartant_detach(sc);
    free_wow(sc, mem);
    if (sc->sc_config.spectral_enable)
        spectral_detach(sc);
    if (sc->sc_rc)
        kel_rate_ctx_destroy(sc->sc_rc);
    sc->sc_rc = nullptr;
    release_txqs(sc);
    if (sc->sc_flags & KEL_F_RFKILL)
        kel_rfkill_detach(sc);
    // Freed while the generic timer facility still exists; kel_gen_timer_detach follows a few
    // lines later.
    if (sc->sc_c3_war_timer)
        kel_gen_timer_free(sc, sc->sc_c3_war_timer);
    sc->sc_c3_war_timer = nullptr;
    if (sc->sc_config.c3_war_enable)
        free_internal_timer(&sc->sc_c3_war_fallback);
    if (sc->sc_flags3 & KEL_F3_GEN_TIMERS)
        kel_gen_timer_detach(sc);
    if (btcoex_configured(sc))
        kel_bt_coex_detach(sc);
    if (sc->sc_mci.mci_attached)
        kel_coex_mci_detach(sc);

    if (sc->sc_pktlog && hooks && hooks->pktlog_detach)
        hooks->pktlog_detach(sc);

    // The timer schedules the work: it goes first, or a last run could
    // schedule the work item after it was freed.
    free_internal_timer(&sc->sc_cal_timer);
    kel_workitem_free(&sc->sc_cal_work);
    free_internal_timer(&sc->sc_full_wake_timer);
    // The rb detector's quiet timer is the device's to release.
    free_internal_timer(&sc->sc_rb.timer);
    kel_led_free(&sc->sc_led_control);
    kel_beacon_detach(sc);
    // Comes after the detach calls above because they work on a device whose sc_hal is still set;
    // btcoex_configured, for one, queries the chip's capabilities through it.
    kel_hal_detach(kh);
    sc->sc_hal = nullptr;
    kdl_print_module_unregister(nullptr, &sc->sc_print);
    OS_FREE(mem, sc);
}
