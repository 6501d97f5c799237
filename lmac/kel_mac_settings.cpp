// Receive filter, multicast filter, addresses and the MAC's timing settings
// after attach. Settings that need the chip do nothing while the radio is
// off; chip access runs inside a power-save hold except where noted.
#include <cstring>

#include "lmac/kel_beacon.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_settings.h"

namespace {

// Carries single settings between the protocol layer and the hardware layer: receive and multicast
// filters, station addresses, slot time, width mode, timer reads and receive tuning. The typical
// call checks the state flags, takes a power-save hold, makes one hardware-layer call and gives
// the hold back. A few settings are only stored in kel_dev and take effect later, through the
// beacon path or the next chip reset.
constexpr uint16_t kDefaultBeaconIntervalTu = 100;
constexpr uint32_t kNetifAllMulti = 0x4;

// With just one of the two PHY flags set, the radio still counts as off.
bool radio_on(const kel_dev* sc)
{
    return (kel_dev_flags(sc) & (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON)) == (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON);
}

bool valid(const kel_dev* sc) { return !(kel_dev_flags(sc) & KEL_F_INVALID); }

}  // namespace

void kel_set_rxfilter(kel_dev* sc)
{
    // kel_apply_rx_filter takes no hold of its own, so this wrapper supplies it; whoever calls
    // that function directly must already keep the chip awake.
    kel_ps_wakeup(sc);
    kel_apply_rx_filter(sc);
    kel_ps_restore(sc);
}

/* Returns the filter programmed (the hardware layer answers nothing). */
uint32_t kel_apply_rx_filter(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t filter = kel_calc_rx_filter(sc);
    kh->kh_set_rx_filter(kh, filter);
    return filter;
}

void kel_set_mcastlist(kel_dev* sc)
{
    if (!valid(sc) || !radio_on(sc))
        return;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // All ones is the fallback. It stays when the interface flags contain 0x4 or when no filter
    // callback exists, so both words go out as 0xFFFFFFFF.
    uint32_t filter[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t netif = cb && cb->get_netif_flags ? cb->get_netif_flags(sc->sc_ieee) : 0;
    if (!(netif & kNetifAllMulti) && cb && cb->get_mcast_filter)
        cb->get_mcast_filter(sc->sc_ieee, filter);
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kh->kh_set_multicast_filter(kh, filter[0], filter[1]);
    kel_ps_restore(sc);
}

void kel_get_macaddr(kel_dev* sc, uint8_t* mac) { std::memcpy(mac, sc->sc_myaddr, 6); }

void kel_get_hw_macaddr(kel_dev* sc, uint8_t* mac) { std::memcpy(mac, sc->sc_hwaddr, 6); }

// Changes sc_myaddr and leaves sc_hwaddr alone. The stored copy is replaced even when the hardware
// layer refuses and the answer is 0.
uint32_t kel_set_macaddr(kel_dev* sc, const uint8_t* mac)
{
    kel_hal* kh = sc->sc_hal;
    std::memcpy(sc->sc_myaddr, mac, 6);
    return kh->kh_set_mac_address(kh, mac) ? 1 : 0;
}

// Hands out the live record, not a copy: kel_open rewrites it in place, so a kept pointer later
// shows another channel.
kel_channel* kel_get_current_channel(kel_dev* sc) { return valid(sc) ? &sc->sc_curchan : nullptr; }

void kel_update_slot(kel_dev* sc, uint32_t slottime)
{
    // With the radio off the new slot time is dropped, not remembered; sc_slottime keeps its old
    // value.
    if (!radio_on(sc))
        return;
    kel_ps_wakeup(sc);
    sc->sc_slottime = slottime;
    if (sc->sc_opmode == HAL_M_HOSTAP)
        sc->sc_slot_update = 1;  // the beacon path applies it at the next beacon
    else
        kel_setslottime(sc);
    kel_ps_restore(sc);
}

void kel_set_macmode(kel_dev* sc, uint32_t macmode)
{
    if (!radio_on(sc))
        return;
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kh->kh_set_11n_mac2040(kh, macmode);
    kel_ps_restore(sc);
}

// Only stored here; kel_open passes it to the chip reset. kel_set_macmode is the one that writes
// to the chip at once.
void kel_set_ht_macmode(kel_dev* sc, uint32_t value) { sc->sc_ht_macmode = value; }

uint32_t kel_set_proxysta(kel_dev* sc, uint32_t on)
{
    // Reduced to 0 or 1 so that it compares with the flag: 5 while the mode is on counts as no
    // change and causes no reset.
    uint32_t want = on ? 1 : 0;
    if (want == ((kel_dev_flags3(sc) & KEL_F3_PROXYSTA) ? 1u : 0u))
        return 0;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: set proxy sta mode to %d\n", __func__, (int)want);
    kel_dev_word_set(&sc->sc_flags3, KEL_F3_PROXYSTA, want != 0);
    if (valid(sc) && sc->sc_nvaps) {
        // Must be set before the reset sequence starts, since the sequence itself carries no
        // argument that asks for a full reset.
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_FULL_RESET, true);
        kel_reset_start(sc, 0, 0, 0);
        kel_reset(sc);
        kel_reset_end(sc, 0);
    }
    return 0;
}

uint32_t kel_set_sel_evm(kel_dev* sc, uint32_t select, uint32_t query)
{
    kel_hal* kh = sc->sc_hal;
    if (query)
        return kh->kh_set_rx_sel_evm(kh, select != 0, true) ? 1 : 0;
    kel_ps_wakeup(sc);
    bool rv = kh->kh_set_rx_sel_evm(kh, select != 0, false);
    kel_ps_restore(sc);
    return rv ? 1 : 0;
}

// Generates readers that differ only in width and timer. The value is fetched into a local so that
// the hold can be returned after the read.
#define KEL_TSF_READ(name, type, slot)       \
    type name(kel_dev* sc)                   \
    {                                        \
        kel_hal* kh = sc->sc_hal;            \
        kel_ps_wakeup(sc);                   \
        type v = kh->slot(kh);               \
        kel_ps_restore(sc);                  \
        return v;                            \
    }
KEL_TSF_READ(kel_gettsf32, uint32_t, kh_get_tsf32)
KEL_TSF_READ(kel_gettsf2_32, uint32_t, kh_get_tsf2_32)
KEL_TSF_READ(kel_gettsf64, uint64_t, kh_get_tsf64)
KEL_TSF_READ(kel_gettsf2_64, uint64_t, kh_get_tsf2_64)
#undef KEL_TSF_READ

uint16_t kel_get_beacon_interval(kel_dev* sc)
{
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    // Without a beaconing interface there is no configuration to ask for, so the answer is 100 TU,
    // which is 102.4 ms.
    if (!sc->sc_nbcnvaps || !cb || !cb->get_beacon_config)
        return kDefaultBeaconIntervalTu;
    kel_beacon_conf conf;
    // Zeroed first, so a callback that leaves the interval unset yields 0 and not stack contents.
    std::memset(&conf, 0, sizeof conf);
    cb->get_beacon_config(sc->sc_ieee, (uint8_t)sc->sc_bslot_vap[0], &conf);
    return conf.bc_intval;
}

int32_t kel_get_ext_busy(kel_dev* sc)
{
    // Does not wake the chip for this counter; -1 tells the caller that no reading was possible.
    if (sc->sc_pwrsave_state != KEL_PM_AWAKE)
        return -1;
    kel_hal* kh = sc->sc_hal;
    return (int32_t)kh->kh_get_11n_ext_busy(kh);
}

uint8_t kel_set_rx_timeout_ac(kel_dev* sc, uint8_t ac, uint8_t timeout_ms)
{
    // An index of 4 or more stores nothing, yet is still returned unchanged.
    if (ac < 4)
        sc->sc_rx_timeout[ac] = timeout_ms;
    return ac;
}

/* The hardware layer takes one value: whether mitigation is on; only 2.4 GHz
   channels use it. Returns the flag handed on. */
uint32_t kel_set_rx_mitigation_value(kel_dev* sc, uint32_t enable, uint32_t, uint32_t)
{
    const uint32_t f = sc->sc_curchan.channel_flags;
    // Both parts are needed: flags 0xA0 pass, while 0x80 alone or 0x20 alone give 0.
    const bool is_2ghz = (f & 0x80) && (f & (0x20 | 0x40));
    const uint32_t flag = enable && is_2ghz ? 1 : 0;
    kel_hal* kh = sc->sc_hal;
    kh->kh_set_rx_mitigation_value(kh, flag);
    return flag;
}

void kel_set_rx_mitigation_flag(kel_dev* sc, uint32_t a, uint32_t, uint32_t)
{
    kel_hal* kh = sc->sc_hal;
    // This hardware-layer entry is optional, hence the check.
    if (kh->kh_set_rx_mitigation_flag)
        kh->kh_set_rx_mitigation_flag(kh, a);
}

uint32_t kel_monitor_rx_error_filter(kel_dev* sc, uint32_t value, uint32_t query)
{
    // Only bit 0 belongs to this switch. The previous state is returned for a query and a change
    // alike, so a caller can restore it later.
    uint32_t old = sc->sc_rx_monitor_flags & 1;
    if (!query)
        sc->sc_rx_monitor_flags = (sc->sc_rx_monitor_flags & ~1u) | (value ? 1u : 0u);
    return old;
}
