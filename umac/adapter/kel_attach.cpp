// Adapter attach and detach, open and stop: the device object under the
// radio record, the radio's capability words from the device's, the radio
// methods, and the key-cache clear of the first open.
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_amsdu.h"
#include "umac/adapter/kel_cwm.h"

// Brings a radio up and down in two levels. kel_attach builds the lasting state in a fixed order:
// allocator and print set-up, device object, channel width manager, A-MSDU staging, capability
// words, then the protocol layer; each failure undoes what was done so far, and kel_detach takes
// the whole down. Between the two, kel_net80211_open_once and kel_net80211_stop switch the radio
// on and off, with the interlocked opened flag deciding which caller does the work. Capabilities
// are read through the device's ops table, so nothing that asks for them can run before
// kel_dev_attach has succeeded.
#define ATTACH_PRINT(kr, ...) IEEE80211_IC_DPRINTF(&(kr)->radio, IEEE80211_MSG_DEBUG, __VA_ARGS__)

// Shared by all radios: the first kel_attach clears it and sets up the two frameworks, and
// kel_detach does not set it again.
int kel_adapter_first_attach = 1;

static kdl_os_spinlock kel_alloc_lock;   // the driver-wide allocator's lock
static kdl_os_spinlock kel_print_lock;   // the driver-wide print registry's lock

// The print record of each radio keeps a pointer to this table, so it needs static storage.
static const char* const kel_ic_category_names[32] = {
    "TDLS",   "ACS",     "scan state machine", "scan entry", "WDS",  "action",      "STA roaming", "inactivity",
    "11h",    "IQUE",    "WME",                "ACL",        "WPA/RSN", "dump 802.1x keys", "dump radius packet",
    "802.1x radius client", "802.1x state machine", "802.1x authenticator", "power save", "state", "output", "scan",
    "authentication", "association", "node", "element ID", "rate", "input", "crypto", "dump packet", "debug", "mlme",
};

uint32_t kel_dev_cap(kel_net80211_radio* kr, uint32_t id)
{
    return KEL_DEV_CALL(kr, get_caps, 0u, id);
}

static bool has_cipher(kel_net80211_radio* kr, uint32_t id)
{
    return KEL_DEV_CALL(kr, has_cipher, 0u, id) != 0;
}

// A result of -1 becomes 0xFFFFFFFF through the cast, and that is what the queue number fields
// then hold.
static uint32_t qnum(kel_net80211_radio* kr, uint32_t kind, uint32_t index)
{
    return (uint32_t)KEL_DEV_CALL(kr, tx_get_qnum, -1, kind, index);
}

/* What attach itself set up before a failure: the print module's
   registration and a memory handle it created. */
static void unwind_early(kel_net80211_radio* kr, bool created_mem)
{
    kdl_print_module_unregister(nullptr, &kr->radio.ic_print);
    if (created_mem) {
        kdl_mem_handle_destroy(kr->mem_handle, nullptr);
        kr->mem_handle = nullptr;
    }
}

static void setup_capabilities(kel_net80211_radio* kr, const ieee80211_reg_params* cfg)
{
    ieee80211_radio* ic = &kr->radio;

    // The words start from zero because the code below mostly ORs bits in; values from an earlier
    // attach would otherwise survive.
    ic->ic_caps = 0;
    ic->ic_caps_ext = 0;
    ic->ic_cryptocaps = 0;
    ic->ic_caps_ext2 = 2;
    if (kel_dev_cap(kr, 1))
        ic->ic_caps_ext |= 0x20;
    // Capability 17 vetoes this bit even when 12 is present, while the next two bits also depend
    // on the configuration's rp_ht_wep_tkip.
    if (kel_dev_cap(kr, 12) && !kel_dev_cap(kr, 17))
        ic->ic_cryptocaps |= 0x1;
    if (kel_dev_cap(kr, 12) && kel_dev_cap(kr, 29) && cfg->rp_ht_wep_tkip)
        ic->ic_cryptocaps |= 0x2;
    if (kel_dev_cap(kr, 33) && cfg->rp_ht_wep_tkip)
        ic->ic_cryptocaps |= 0x4;

    if (cfg->rp_short_preamble)
        ic->ic_caps |= 0x8000;
    ic->ic_caps |= 0x21814700;
    // Not final: the has_cipher(127) branch below can take this bit back, so it has to be set
    // before that branch runs.
    if (kel_dev_cap(kr, 11))
        ic->ic_caps |= IEEE80211_C_WME;

    /* The device numbers its categories 0 BK, 1 BE, 2 VI, 3 VO. */
    static const uint32_t device_category[4] = {1, 0, 2, 3};
    // The table swaps the first two categories: index 0 asks for device category 1 (BE) and index
    // 1 for device category 0 (BK), while 2 and 3 map to themselves. kel_amsdu_should_aggregate
    // reads ac_qnum with the same index.
    for (int ac = 0; ac < 4; ac++)
        kr->ac_qnum[ac] = qnum(kr, 1, device_category[ac]);
    kr->beacon_qnum = qnum(kr, 2, 0);
    kr->uapsd_qnum = qnum(kr, 4, 0);
    if (kel_dev_cap(kr, 21)) {
        ic->ic_caps |= 0x40000000;
        ic->ic_flags_ext |= 0x10;
    }

    if (has_cipher(kr, 0))
        ic->ic_caps |= 0x1;
    if (has_cipher(kr, 1))
        ic->ic_caps |= 0x4;
    if (has_cipher(kr, 2))
        ic->ic_caps |= 0x8;
    if (has_cipher(kr, 3))
        ic->ic_caps |= 0x20;
    // The checks for 6 and 127 count only when 4 is present. With 127 but without device
    // capability 10, WME is withdrawn even though capability 11 had granted it.
    if (has_cipher(kr, 4)) {
        ic->ic_caps |= 0x2;
        if (has_cipher(kr, 6))
            ic->ic_caps |= 0x40000;
        if (has_cipher(kr, 127)) {
            ic->ic_caps |= 0x20000;
            if (kel_dev_cap(kr, 10))
                ic->ic_caps |= 0x10000000;
            else
                ic->ic_caps &= ~(uint32_t)IEEE80211_C_WME;
            if (kel_dev_cap(kr, 8))
                kr->flags |= KEL_NET80211_F_CAP8;
        }
    }
    if (kel_dev_cap(kr, 9))
        kr->flags |= KEL_NET80211_F_CAP9;
    if (kel_dev_cap(kr, 5))
        ic->ic_caps |= 0x2000;
}

static void setup_ht(kel_net80211_radio* kr)
{
    ieee80211_radio* ic = &kr->radio;

    // One stream each way is the default that stays when capability 12 is missing; with it,
    // capabilities 22 and 23 replace both values.
    ic->ic_tx_streams = 1;
    ic->ic_rx_streams = 1;
    ic->ic_htcap = 0;
    ic->ic_htextcap = 0;
    if (kel_dev_cap(kr, 12)) {
        ic->ic_caps |= 0x10;
        ic->ic_htcap = 0x1042;
        if (kel_dev_cap(kr, 13))
            ic->ic_htcap |= 0x20;
        // Added to the base word: with capability 13 and without 26 the result is 0x1042 | 0x20 |
        // 0xC = 0x106E.
        ic->ic_htcap |= kel_dev_cap(kr, 26) ? 0x4 : 0xC;
        ic->ic_htextcap = 6;
        ic->ic_maxampdu = 3;
        ic->ic_mpdudensity = kel_dev_cap(kr, 35) ? 0 : 6;
        ic->ic_flags_ext |= 0x20000;

        uint32_t value = 0;
        if (KEL_DEV_CALL(kr, get_config_param, -1, 36, &value, nullptr) == 0)
            ic->ic_maker_value = (uint8_t)value;
        // The query for 36 may have left its own result in value, so the default is set again
        // here, and once more if the query for 71 fails.
        value = 4000;
        if (KEL_DEV_CALL(kr, get_config_param, -1, 71, &value, nullptr) != 0)
            value = 4000;
        ic->ic_offchan_time = (uint16_t)value;
        ic->ic_rx_streams = (uint8_t)kel_dev_cap(kr, 23);
        ic->ic_tx_streams = (uint8_t)kel_dev_cap(kr, 22);
    }
    if (kel_dev_cap(kr, 15))
        ic->ic_htcap |= 0x80;
    // Only the low two bits of the capability value survive the mask: 1 gives 0x100 and 3 gives
    // 0x300, while 4 would give 0.
    ic->ic_htcap |= (uint16_t)((kel_dev_cap(kr, 14) << 8) & 0x300);
    if (kel_dev_cap(kr, 16))
        ic->ic_htcap |= 0x1;

    // Derived from the finished ic_htcap, so it must come after the block above. For 0x106E both
    // tests hold and ic_htflags becomes 0x3; without capability 12 neither bit was set and it
    // stays 0.
    ic->ic_htflags = 0;
    if (ic->ic_htcap & 0x40)
        ic->ic_htflags |= 0x1;
    if (ic->ic_htcap & 0x20)
        ic->ic_htflags |= 0x2;
    if (kel_dev_cap(kr, 1))
        ic->ic_caps |= 0x2000000;

    // Without capability 30 the limit is 1, with 30 but not 31 it is 2, and with both it is 3.
    ic->ic_max_streams = !kel_dev_cap(kr, 30) ? 1 : !kel_dev_cap(kr, 31) ? 2 : 3;
    ic->ic_flags |= 0x80000;
}

NTSTATUS kel_attach(uint16_t devid, const kel_hal_bus_record* bus, kel_net80211_radio* kr, HW_BUS_INFO* osdev,
                    const kel_dev_config* dev_config, const kel_hal_config_block* hal_config,
                    const ieee80211_reg_params* proto_config)
{
    ieee80211_radio* ic = &kr->radio;
    bool created_mem = false;

    if (kel_adapter_first_attach) {
        kel_adapter_first_attach = 0;
        kdl_os_spin_lock_init(&kel_alloc_lock);
        kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, osdev, kdl_os_spin_lock_cb,
                               kdl_os_spin_unlock_cb, &kel_alloc_lock);
        kdl_os_spin_lock_init(&kel_print_lock);
        kdl_print_framework_init(kdl_os_vprint, kdl_os_spin_lock_cb, kdl_os_spin_unlock_cb, &kel_print_lock);
    }

    // A handle supplied beforehand is used as it is; created_mem records which case applied, for
    // unwind_early.
    if (!kr->mem_handle) {
        kdl_os_spin_lock_init(&kr->mem_lock);
        kr->mem_handle = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, osdev,
                                               kdl_os_spin_lock_cb, kdl_os_spin_unlock_cb, &kr->mem_lock, nullptr);
        if (!kr->mem_handle) {
            kdl_os_print("%s[%d]: Allocation of memory handle failed!\n", __func__, __LINE__);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        created_mem = true;
    }

    kr->osdev = osdev;
    if (proto_config->rp_p2p_macaddr == 0)
        kr->macaddr_pool = 1u << 1;

    ic->ic_osdev = osdev;
    ic->ic_print.name = "IEEE80211_IC";
    ic->ic_print.level = 32;
    ic->ic_print.category_names = kel_ic_category_names;
    ic->ic_print.reserved = 0;
    ic->ic_print.next = nullptr;
    kdl_print_mask_set_bit(ic->ic_print.mask, IEEE80211_MSG_ANY, true);
    kdl_print_mask_set_bit(ic->ic_print.mask, IEEE80211_MSG_DEBUG, true);
    kdl_print_module_register(nullptr, &ic->ic_print);
    // These locks must be ready before kel_dev_attach receives the callback table, because some of
    // its functions take ic_lock.
    kdl_os_spin_lock_init(&ic->ic_lock);
    kdl_os_spin_lock_init(&ic->ic_state_lock);
    kdl_os_spin_lock_init(&ic->ic_sta_count_lock);

    NTSTATUS status = kel_dev_attach(devid, bus, kr, &kel_net80211_callbacks, osdev, &kr->dev, &kr->ops,
                                     kr->mem_handle, dev_config, hal_config);
    if (status != STATUS_SUCCESS) {
        kdl_os_print("%s[%d]: Device attach failed!, error[%d]\n", __func__, __LINE__, (int)status);
        kr->dev = nullptr;
        kr->ops = nullptr;
        unwind_early(kr, created_mem);
        return status;
    }

    // Fails before the staging timer exists, so this path has no kel_amsdu_detach, unlike the
    // protocol failure further down.
    if (kel_cwm_attach(kr, proto_config) != 0) {
        /* The manager's negated status would read as success here. */
        status = STATUS_INSUFFICIENT_RESOURCES;
        kdl_os_print("%s[%d]: CWM attach failed!, error[%d]\n", __func__, __LINE__, (int)status);
        kel_dev_free(kr->dev);
        kr->dev = nullptr;
        kr->ops = nullptr;
        unwind_early(kr, created_mem);
        return status;
    }

    // The result is ignored because kel_amsdu_attach has no failing path.
    kel_amsdu_attach(kr);
    setup_capabilities(kr, proto_config);

    kdl_os_spin_lock_init(&kr->lock);
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;   // the Country element is rebuilt

    setup_ht(kr);

    KEL_DEV_CALL_VOID(kr, get_macaddr, ic->ic_myaddr);
    KEL_DEV_CALL_VOID(kr, get_hw_macaddr, ic->ic_my_hwaddr);
    KEL_DEV_CALL_VOID(kr, get_current_country, &ic->ic_country);
    ic->ic_hwmfp_level = KEL_DEV_CALL(kr, get_cap70_state, 0u);
    /* The level the station port restores after each association: the one
       the hardware was configured with. */
    ic->ic_hwmfp_config = ic->ic_hwmfp_level;

    // Methods are filled in two passes around the protocol attach: this one has to be in place
    // when ieee80211_ic_attach runs, the second follows its success.
    kel_net80211_fill_methods_first(kr);
    ic->ic_minrxlen = 16;
    // Everything up to here is set up, so this is the longest unwinding: the width manager and the
    // staging timer go before the device object that they work with.
    if (ieee80211_ic_attach(ic, proto_config) != 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        kdl_os_print("%s[%d]: protocol attach failed\n", __func__, __LINE__);
        kel_cwm_detach(kr);
        kel_amsdu_detach(kr);
        kel_dev_free(kr->dev);
        kr->dev = nullptr;
        kr->ops = nullptr;
        unwind_early(kr, created_mem);
        return status;
    }
    ic->ic_p2p_on_chan_time = dev_config->p2p_on_chan_time;
    kel_net80211_fill_methods_second(kr);
    return STATUS_SUCCESS;
}

// The protocol layer, the width manager and the staging timer go while the device object still
// exists, since a staging flush calls into it. The memory handle goes last, and unlike in
// unwind_early it is destroyed even if kel_attach found it already present.
int kel_detach(kel_net80211_radio* kr)
{
    ieee80211_radio* ic = &kr->radio;

    ieee80211_ic_stop_inact_timer(ic);
    ieee80211_ic_detach(ic);
    kdl_print_module_unregister(nullptr, &ic->ic_print);
    kel_cwm_detach(kr);
    kel_amsdu_detach(kr);
    kel_dev_free(kr->dev);
    kr->dev = nullptr;
    kr->ops = nullptr;
    kdl_mem_handle_destroy(kr->mem_handle, nullptr);
    kr->mem_handle = nullptr;
    return 0;
}

int kel_net80211_open(ieee80211_radio* ic, int reset)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    kel_channel chan{};

    // The inactivity timer is started again only after the device has opened, so a failed open
    // leaves it stopped.
    ieee80211_ic_stop_inact_timer(ic);
    kel_net80211_to_kel_channel(ic->ic_curchan, &chan);
    NTSTATUS status = KEL_DEV_CALL(kr, open, STATUS_UNSUCCESSFUL, &chan, (uint32_t)reset);
    if (status != STATUS_SUCCESS)
        return status;

    uint32_t value = 0;
    // Each chain mask keeps its earlier value when its query fails.
    if (KEL_DEV_CALL(kr, get_config_param, -1, 1, &value, nullptr) == 0)
        ic->ic_tx_chainmask = (uint8_t)value;
    if (KEL_DEV_CALL(kr, get_config_param, -1, 2, &value, nullptr) == 0)
        ic->ic_rx_chainmask = (uint8_t)value;
    ic->ic_wapi_tx_streams = (uint8_t)kel_dev_cap(kr, 36);
    ic->ic_wapi_rx_streams = (uint8_t)kel_dev_cap(kr, 37);
    cwm_init(kr);
    ieee80211_ic_start_inact_timer(ic);
    // A null channel and the ANYC marker are not channel records, so neither may be dereferenced
    // for its power limit.
    if (ic->ic_curchan && ic->ic_curchan != IEEE80211_CHAN_ANYC)
        ic->ic_curchan_maxpower = ic->ic_curchan->ic_maxregpower;
    return STATUS_SUCCESS;
}

NTSTATUS kel_net80211_open_once(kel_net80211_radio* kr, uint8_t reset)
{
    // Only the caller that turns opened from 0 to 1 goes on; a further call gets STATUS_SUCCESS
    // without touching the hardware.
    if (InterlockedCompareExchange(&kr->opened, 1, 0) != 0)
        return STATUS_SUCCESS;
    kel_clear_keycache(kr);
    NTSTATUS status = kel_net80211_open(&kr->radio, reset);
    /* A failed open leaves the radio closed, so the next call tries again. */
    if (status != STATUS_SUCCESS)
        InterlockedExchange(&kr->opened, 0);
    return status;
}

void kel_net80211_stop(kel_net80211_radio* kr)
{
    // The mirror of kel_net80211_open_once: a stop of a closed radio does nothing. As opened is 0
    // afterwards, the next open clears the key cache again.
    if (InterlockedCompareExchange(&kr->opened, 0, 1) != 1)
        return;
    ieee80211_ic_stop_inact_timer(&kr->radio);
    cwm_stop(kr);
    KEL_DEV_CALL(kr, stop, STATUS_UNSUCCESSFUL);
}

// Needs the device object, so it can run only between a successful kel_attach and kel_detach.
void kel_clear_keycache(kel_net80211_radio* kr)
{
    kel_dev* sc = kr->dev;
    kel_hal* kh = sc->sc_hal;

    /* The device layer's power-save hold: the first holder wakes the chip. */
    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // Only a count going from 0 to 1 saves the current state and wakes the chip. If another holder
    // is active it goes from 1 to 2, and the saved state must not be overwritten with the awake
    // one.
    bool first = InterlockedIncrement(&sc->sc_pwrsave_hold) == 1;
    if (first)
        sc->sc_pwrsave_restore = sc->sc_pwrsave_state;
    os_spin_unlock(&sc->sc_pwrsave_lock);
    if (first)
        KEL_DEV_CALL_VOID(kr, pwrsave_set_state, KEL_PM_AWAKE);

    if (kh && kh->kh_reset_key_cache_entry) {
        for (uint32_t i = 0; i < sc->sc_keymax; i++)
            kh->kh_reset_key_cache_entry(kh, (uint16_t)i);
    }

    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // The last holder need not be the first. The state to restore lives in sc and is read under
    // the lock, so whoever brings the count to 0 can put it back.
    bool last = InterlockedDecrement(&sc->sc_pwrsave_hold) == 0;
    uint32_t restore = sc->sc_pwrsave_restore;
    os_spin_unlock(&sc->sc_pwrsave_lock);
    if (last) {
        KEL_DEV_CALL_VOID(kr, pwrsave_set_state, restore);
        // Exchanging 0 for 0 is an atomic read; a count that is not 0 by now is only printed.
        if (InterlockedCompareExchange(&sc->sc_pwrsave_hold, 0, 0) != 0)
            ATTACH_PRINT(kr, "%s: ps count error!\n", __func__);
    }
}
