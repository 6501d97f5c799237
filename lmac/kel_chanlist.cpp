// What the chip can do on the current channel: the channel list handed to
// the protocol layer, channel to wireless mode, the rate table of each mode
// with the lookup maps of the current one, the transmit-power limit, and a
// few small services (receive time-stamp extension, names, upward notify).
#include <cstdio>
#include <cstring>

#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_os_glue.h"

namespace {

constexpr uint32_t kHalModeHalf = 0x200;
constexpr uint32_t kHalModeQuarter = 0x400;
constexpr uint16_t kLedOnUnknown = 500;
constexpr uint16_t kLedOffUnknown = 130;

// Hardware-layer mode bit of each device wireless mode.
constexpr uint32_t kModeBits[KEL_NUM_WIRELESS_MODES] = {
    KH_MODE_11A,          KH_MODE_11B,           KH_MODE_11G,           KH_MODE_TURBO,
    KH_MODE_108G,         KH_MODE_11NA_HT20,     KH_MODE_11NG_HT20,     KH_MODE_11NA_HT40PLUS,
    KH_MODE_11NA_HT40MINUS, KH_MODE_11NG_HT40PLUS, KH_MODE_11NG_HT40MINUS,
};

// Channel flags that select each mode, tested in this order.
struct chan_mode {
    uint32_t flags;
    uint32_t mode;
};
// The first full match wins, so entries with more bits come before those they contain. Flags 0xD0
// also hold 0xC0, and 0x150 holds 0x140; with the order reversed, modes 4 and 3 would be returned
// as 2 and 0.
constexpr chan_mode kChanModes[] = {
    {0xD0, 4},     {0x150, 3},    {0x140, 0},    {0xC0, 2},     {0xA0, 1},     {0x10100, 5},
    {0x10080, 6},  {0x20100, 7},  {0x40100, 8},  {0x20080, 9},  {0x40080, 10},
};

// LED blink times by 802.11 rate (500 kb/s units).
struct led_blink {
    uint8_t rate;
    uint16_t on_ms;
    uint16_t off_ms;
};
// A rate must match exactly: 108 (54 Mb/s) blinks 40 ms on and 10 ms off, while a rate not listed
// keeps the kLedOnUnknown and kLedOffUnknown defaults that kel_setcurmode writes first.
constexpr led_blink kLedBlink[] = {
    {108, 40, 10},  {96, 44, 11},   {72, 50, 13},   {48, 57, 14},  {36, 67, 16},  {24, 80, 20},  {22, 100, 25},
    {18, 133, 34},  {12, 160, 40},  {10, 200, 50},  {6, 240, 58},  {4, 267, 66},  {2, 400, 100},
};

// Without 11a there is no turbo or 11a-derived mode; without 11g no 108g.
uint32_t trim_modes(uint32_t modes)
{
    if (!(modes & KH_MODE_11A))
        modes &= ~0x242u;
    if (!(modes & KH_MODE_11G))
        modes &= ~0x20u;
    return modes;
}

// The result can be null, so each user here tests it and then the one function pointer it needs.
const kel_dev_callbacks* callbacks(kel_dev* sc) { return sc->sc_ieee_ops; }

}  // namespace

uint32_t kel_mode_to_hal_mode(uint32_t mode) { return mode < KEL_NUM_WIRELESS_MODES ? kModeBits[mode] : 0; }

/* ---- channel list --------------------------------------------------------------- */

NTSTATUS kel_getchannels(kel_dev* sc, uint32_t cc, uint32_t outdoor, uint32_t xchanmode)
{
    return kel_build_channel_list(sc, cc, outdoor, xchanmode, 0, 0);
}

NTSTATUS kel_build_channel_list(kel_dev* sc, uint32_t cc, uint32_t outdoor, uint32_t xchanmode, uint32_t cb_arg,
                                uint32_t cb_cc)
{
    kel_hal* kh = sc->sc_hal;
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    // Each selection is trimmed before the two are intersected, so a mode survives only if both
    // allow it and both hold the base mode it depends on.
    uint32_t modes = trim_modes(sc->sc_config.wmode_sel) & trim_modes(sc->sc_config.wmode_sel_ht);

    // The table lives only for this call and is freed on both ways out after this point. The
    // callback gets this pointer and a stack array of classes, so it has to copy what it wants to
    // keep.
    kel_channel* chans =
        (kel_channel*)OS_MALLOC(mem, KEL_MAX_CHANNELS * sizeof(kel_channel), kdl_os_mem_zero_cb);
    if (!chans) {
        kel_assert_noop("%s: unable to allocate channel table\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t nchans = 0;
    uint8_t reg_classes[KEL_MAX_REG_CLASSES] = {};
    uint32_t nclasses = 0;
    // Only the low 16 bits of cc reach the hardware layer, and a nonzero outdoor or xchanmode
    // counts as true.
    if (!kel_hal_init_channels(kh, chans, KEL_MAX_CHANNELS, &nchans, reg_classes, KEL_MAX_REG_CLASSES, &nclasses,
                               (uint16_t)cc, modes, outdoor != 0, xchanmode != 0)) {
        uint32_t regdomain = kel_dev_hal_cap_value(kh, KH_CAP_REG_DMN);
        kel_assert_noop("%s: unable to collect channel list from hal; regdomain likely %u country code %u\n",
                        __func__, regdomain, cc);
        OS_FREE(mem, chans);
        return STATUS_INVALID_PARAMETER;
    }
    const kel_dev_callbacks* cb = callbacks(sc);
    // Without a registered callback the list is simply dropped and the function still reports
    // success.
    if (cb && cb->setup_channel_list)
        cb->setup_channel_list(sc->sc_ieee, cb_arg, chans, nchans, reg_classes, nclasses, cb_cc);
    OS_FREE(mem, chans);
    return STATUS_SUCCESS;
}

uint32_t kel_halchan2mode(const kel_channel* chan)
{
    for (const chan_mode& m : kChanModes) {
        // All bits of the entry must be present; extra bits in the channel do not matter. A
        // channel with 0x10080 and also 0x40 therefore ends at the earlier 0xC0 entry as mode 2,
        // not as mode 6.
        if ((chan->channel_flags & m.flags) == m.flags)
            return m.mode;
    }
    kel_assert_noop("%s: cannot map channel to mode; freq %u flags 0x%x\n", __func__, chan->channel,
                    chan->channel_flags);
    // The fallback is a valid index into kModeBits, so callers can use the result without a range
    // check, but only the message tells it from a real mode 1.
    return 1;
}

/* ---- rate tables ------------------------------------------------------------------ */

int kel_rate_setup(kel_dev* sc, uint32_t mode)
{
    kel_hal* kh = sc->sc_hal;
    // This has to come before kModeBits and sc_rates are indexed, as neither access is checked
    // again.
    if (mode >= KEL_NUM_WIRELESS_MODES) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s: invalid mode %u\n", __func__, mode);
        return 0;
    }
    const kel_hal_rate_table* rt = kh->kh_get_rate_table(kh, kModeBits[mode]);
    // A null table is stored as well, so a mode the chip lacks does not keep an older table, and
    // kel_setcurmode later refuses it.
    sc->sc_rates[mode] = rt;
    if (!rt)
        return 0;
    const kel_dev_callbacks* cb = callbacks(sc);
    if (cb && cb->rate_setup)
        cb->rate_setup(sc->sc_ieee, mode, 0, rt);
    return 1;
}

void kel_setup_subrates(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_callbacks* cb = callbacks(sc);
    sc->sc_half_rates = kh->kh_get_rate_table(kh, kHalModeHalf);
    sc->sc_quarter_rates = kh->kh_get_rate_table(kh, kHalModeQuarter);
    // Both tables are reported under mode 0; the third argument tells them apart, 1 for half and 2
    // for quarter, where kel_rate_setup passes 0.
    if (cb && cb->rate_setup) {
        if (sc->sc_half_rates)
            cb->rate_setup(sc->sc_ieee, 0, 1, sc->sc_half_rates);
        if (sc->sc_quarter_rates)
            cb->rate_setup(sc->sc_ieee, 0, 2, sc->sc_quarter_rates);
    }
}

void kel_setcurmode(kel_dev* sc, uint32_t mode)
{
    // 0xFF marks a rate code without an index. The map is emptied first so that codes of the
    // previous mode cannot linger.
    std::memset(sc->sc_rixmap, 0xFF, sizeof sc->sc_rixmap);
    const kel_hal_rate_table* rt = mode < KEL_NUM_WIRELESS_MODES ? sc->sc_rates[mode] : nullptr;
    // This relies on kel_rate_setup having filled sc_rates for the mode. Without a table the
    // hardware map, sc_currates and sc_curmode keep their earlier values.
    if (!rt) {
        kel_assert_noop("no h/w rate set for phy mode %u", mode);
        return;
    }
    // The clamp keeps both loops inside the info array even if the table claims more rates.
    uint32_t count = rt->rate_count < KH_MAX_RATES ? rt->rate_count : KH_MAX_RATES;
    for (uint32_t i = 0; i < count; i++)
        sc->sc_rixmap[rt->info[i].rate_code] = (uint8_t)i;

    std::memset(sc->sc_hwmap, 0, sizeof sc->sc_hwmap);
    for (uint32_t code = 0; code < 256; code++) {
        kel_hwmap_entry& e = sc->sc_hwmap[code];
        uint8_t ix = rt->rate_code_to_index[code];
        // The defaults go in before the lookup can skip the code, so a code the table does not
        // know still has LED times, with both rates left at zero by the memset.
        e.led_on = kLedOnUnknown;
        e.led_off = kLedOffUnknown;
        // The second test matters when the count was clamped: the reverse map may still name an
        // entry past the limit.
        if (ix == KH_RATE_INDEX_NONE || ix >= count)
            continue;
        // The top bit of an 802.11 rate byte flags a basic rate and is no part of the speed. 0x96
        // becomes 22, which then matches the LED entry with 100 ms on and 25 ms off.
        e.ieeerate = rt->info[ix].dot11_rate & 0x7F;
        e.rate_kbps = rt->info[ix].rate_kbps;
        for (const led_blink& b : kLedBlink) {
            if (b.rate == e.ieeerate) {
                e.led_on = b.on_ms;
                e.led_off = b.off_ms;
                break;
            }
        }
    }

    sc->sc_currates = rt;
    sc->sc_curmode = mode;
    // The modes listed are the 11G, 108G and 11NG entries of kModeBits. With the capability they
    // use rate index 4 for protection; without it only mode 2 differs from index 0.
    if (kel_dev_hal_cap(sc->sc_hal, 116))
        sc->sc_protrix = (mode == 2 || mode == 4 || mode == 6 || mode == 9 || mode == 10) ? 4 : 0;
    else
        sc->sc_protrix = mode == 2 ? 1 : 0;
    sc->sc_mgmt_rix = 0;
}

/* ---- transmit power ------------------------------------------------------------------ */

void kel_update_txpow(kel_dev* sc, uint16_t txpowlimit)
{
    kel_hal* kh = sc->sc_hal;
    bool changed = false;

    // The lock is held to the end, so the limits, the hardware writes and the reported values
    // belong together. The update_txpow callback therefore runs with it held.
    kdl_os_spin_lock(&sc->sc_txpow_lock);
    bool is_2ghz = (sc->sc_curchan.channel_flags & CHANNEL_2GHZ) != 0;
    uint16_t limit = is_2ghz ? sc->sc_txpow_limit_2g : sc->sc_txpow_limit_5g;
    int16_t user = is_2ghz ? sc->sc_txpow_user_2g : sc->sc_txpow_user_5g;
    // A nonzero configured limit replaces the limit of either band; zero means no override.
    if (sc->sc_txpow_config)
        limit = sc->sc_txpow_config;

    // A negative user offset forces the base limit to be written on every call. The offset below
    // is then taken from a maximum read under the full limit, not from one that an earlier call
    // already lowered.
    if (limit != sc->sc_curtxpow || user < 0 || sc->sc_txpow_force) {
        kh->kh_set_tx_power_limit(kh, limit, 0, txpowlimit);
        // What the hardware layer reports is kept, not what was asked for. If the two differ, the
        // comparison above fails again next time and the limit is rewritten.
        sc->sc_curtxpow = (uint16_t)kel_dev_hal_cap_value(kh, KH_CAP_TXPOW, 1);
        sc->sc_txpow_force = 0;
        changed = true;
    }
    uint32_t max_power = 0;
    kh->kh_get_capability(kh, KH_CAP_TXPOW, 2, &max_power);
    if (user < 0) {
        // Lowering below nothing is no power at all, not a wrapped maximum.
        int32_t lowered = (int32_t)max_power + user;
        // With a maximum of 40, an offset of -6 sets 34, and -50 gives -10 and sets 0.
        kh->kh_set_tx_power_limit(kh, lowered > 0 ? (uint32_t)lowered : 0u, 0, txpowlimit);
        changed = true;
        kh->kh_get_capability(kh, KH_CAP_TXPOW, 2, &max_power);
    }

    if (changed && sc->sc_paprd_enabled) {
        // A new power needs the pre-distortion table written again.
        uint32_t apply = 0;
        sc->sc_curchan.paprd_state &= (uint8_t)~0x02;
        // The table is written again only outside a scan and only if bit 0x01 says the channel has
        // finished its training; otherwise bit 0x02 just stays clear.
        if (!(kel_dev_flags(sc) & KEL_F_SCANNING) && (sc->sc_curchan.paprd_state & 0x01)) {
            apply = 1;
            int rv = kel_apply_paprd_table(sc);
            kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: kel_apply_paprd_table retval %d \n", __func__, __LINE__,
                            rv);
        }
        kel_debug_print(sc, KEL_DBG_CALIBRATE, "%s[%d]: paprd_enable %d paprd_done %d Apply %d\n", __func__,
                        __LINE__, sc->sc_paprd_enabled, sc->sc_curchan.paprd_state & 0x01, apply);
    }

    const kel_dev_callbacks* cb = callbacks(sc);
    if (cb && cb->update_txpow)
        cb->update_txpow(sc->sc_ieee, sc->sc_curtxpow, max_power);
    os_spin_unlock(&sc->sc_txpow_lock);
}

void kel_update_txpow_setting(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (kel_dev_hal_cap_value(kh, KH_CAP_TXPOW, 3) != sc->sc_txpow_setting) {
        kh->kh_set_capability(kh, KH_CAP_TXPOW, 3, sc->sc_txpow_setting, nullptr);
        // The value is read back so that the next comparison is made against what the hardware
        // layer accepted.
        sc->sc_txpow_setting = (uint16_t)kel_dev_hal_cap_value(kh, KH_CAP_TXPOW, 3);
    }
    // The reset is requested even when the setting already matched.
    OsRequestReset(sc);
}

/* ---- spatial-multiplexing power save ------------------------------------------------------ */

void kel_update_sm_pwrsave(kel_dev* sc, kel_node* an, uint32_t mode, uint32_t notify)
{
    kel_hal* kh = sc->sc_hal;
    if (sc->sc_opmode == HAL_M_STA) {
        if (mode == 0) {
            kh->kh_set_sm_power_mode(kh, 0);
        } else if (mode == 1) {
            // Mode 1 makes no power-mode call; it only returns the receive chain mask to the
            // configured one. The chain count is looked up by mask and must change together with
            // it.
            sc->sc_cur_rxchainmask = sc->sc_rx_chainmask;
            sc->sc_rx_chains = sc->sc_chain_table[sc->sc_cur_rxchainmask];
        } else if (mode == 2) {
            kh->kh_set_sm_power_mode(kh, 3);
        }
        if (an) {
            an->an_smps = (uint8_t)mode;
            if (notify)
                kel_rate_notify(an);
        }
    } else if (sc->sc_opmode == HAL_M_HOSTAP && an) {
        // As an access point only the peer's state is recorded, and the chip's own chains and
        // power mode are left alone.
        an->an_smps = (uint8_t)mode;
        kel_debug_print(sc, KEL_DBG_POWER_SAVE, "%s: ancaps %#x\n", __func__, mode);
        if (notify)
            kel_rate_notify(an);
    }
}

/* ---- small services ---------------------------------------------------------------------- */

uint64_t kel_rx_extend_tsf(kel_dev* sc, uint32_t rstamp)
{
    kel_hal* kh = sc->sc_hal;
    // 15 bits is the assumed stamp width when the capability query fails.
    uint32_t bits = 15;
    uint32_t value = 0;
    if (kel_dev_hal_cap(kh, 100, 0, &value))
        bits = value;
    uint64_t mask, wrap;
    // A stamp has at most 32 bits, so wider reports are treated as 32, which also keeps the shift
    // in range.
    if (bits < 32) {
        mask = (1ull << bits) - 1;
        wrap = 1ull << bits;
    } else {
        mask = 0xFFFFFFFFull;
        wrap = 1ull << 32;
    }
    // The TSF is read after the stamp was taken, and only one wrap can be detected, so a 15-bit
    // stamp must be less than 32768 us old. With TSF 0x18005 and stamp 0x7FF0, the low part 0x0005
    // is smaller, one wrap is taken off, and the result is 0x17FF0.
    uint64_t tsf = kh->kh_get_tsf64(kh);
    // The stamp was taken before the TSF's low bits last wrapped.
    if ((tsf & mask) < (rstamp & mask))
        tsf -= wrap;
    return (tsf & ~mask) | (rstamp & mask);
}

const char* kel_hal_opmode_name(uint32_t opmode)
{
    switch (opmode) {
    case HAL_M_IBSS:
        return "HAL_M_IBSS";
    case HAL_M_STA:
        return "HAL_M_STA";
    case HAL_M_HOSTAP:
        return "HAL_M_HOSTAP";
    case HAL_M_MONITOR:
        return "HAL_M_MONITOR";
    default:
        return "Unknown hal_opmode";
    }
}

const char* kel_mac_to_string(const uint8_t* mac)
{
    // Room for 17 characters and the terminator. Two calls within one print statement would show
    // the same address twice, as both return this buffer.
    static char text[18];  // shared: not reentrant
    if (!mac)
        return "(null)";
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

void kel_notify_upper(kel_dev* sc, void* a, uint32_t b)
{
    const kel_dev_callbacks* cb = callbacks(sc);
    if (cb && cb->os_notify)
        cb->os_notify(sc->sc_ieee, a, b);
}

uint32_t kel_osnetif_flowcntrl_enabled(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL) ? 1 : 0; }
