// Operations that only pass a request on to the hardware layer, a common
// hardware-layer routine or a device feature, with small argument
// adaptations. No state of their own.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kel_regdb.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_passthru.h"
#include "lmac/kel_settings.h"

namespace {

// Turns calls on a kel_dev into calls on its LED block, on the function pointers of sc_hal, or on
// spectral and duty-cycle routines, and hands any answer straight back. Wrappers for channel noise
// first build a temporary channel from a frequency and flags, and several others reduce a result
// to 0 or 1. Apart from the PCIe monitor entries, the hardware pointers are called untested, so
// sc_hal must be set up before these operations run. Starting and stopping a spectral scan take
// the spectral lock around the work.
constexpr uint32_t kTxqSelShortRetry = 4;
constexpr uint32_t kTxqSelLongRetry = 5;

// Zeroes the whole channel first, so the fields that have no value here reach the hardware layer
// as 0 rather than as stack contents.
kel_channel chan_of(uint16_t freq, uint32_t flags)
{
    kel_channel c;
    std::memset(&c, 0, sizeof c);
    c.channel = freq;
    c.channel_flags = flags;
    return c;
}


}  // namespace

void kel_led_scan_start_op(kel_dev* sc) { kel_led_scan_start(&sc->sc_led_control); }
void kel_led_scan_end_op(kel_dev* sc) { kel_led_scan_end(&sc->sc_led_control); }
// The last argument is accepted and dropped; only the on value reaches the LED block.
void kel_led_set_custom_op(kel_dev* sc, uint32_t on, uint32_t) { kel_led_custom_set(&sc->sc_led_control, on); }
uint32_t kel_led_get_field_op(kel_dev* sc) { return kel_led_get_field(&sc->sc_led_control); }
uint32_t kel_led_is_idle_op(kel_dev* sc) { return kel_led_is_idle(&sc->sc_led_control); }
void kel_led_control_op(kel_dev* sc) { kel_led_control(&sc->sc_led_control); }
void kel_led_suspend_op(kel_dev* sc) { kel_led_suspend(&sc->sc_led_control); }

void kel_enable_tpc_op(kel_dev* sc) { sc->sc_hal->kh_enable_tpc(sc->sc_hal); }

uint32_t kel_freq_to_ieee_chan_op(kel_dev* sc, uint32_t freq, uint32_t flags)
{
    return (uint32_t)kel_hal_freq_to_ieee_chan(sc->sc_hal, freq, flags);
}

int16_t kel_get_chan_noise_op(kel_dev* sc, uint16_t freq, uint32_t flags)
{
    kel_channel c = chan_of(freq, flags);
    return sc->sc_hal->kh_get_chan_noise(sc->sc_hal, &c);
}

void kel_get_chain_noise_floor_op(kel_dev* sc, int16_t* nf, uint16_t freq, uint32_t flags)
{
    if (!nf)
        return;
    kel_channel c = chan_of(freq, flags);
    sc->sc_hal->kh_get_chain_noise_floor(sc->sc_hal, nf, &c);
}

uint32_t kel_get_5g_band_class_op(uint32_t freq) { return kel_hal_get_5g_band_class(freq); }

NTSTATUS kel_get_customer_data_op(kel_dev* sc, uint8_t* buf, uint32_t length)
{
    if (!buf)
        return STATUS_INVALID_PARAMETER;
    return (NTSTATUS)kel_hal_get_customer_data(sc->sc_hal, buf, length);
}

NTSTATUS kel_get_mode_timing_op(kel_dev* sc, const kel_channel* chan, void* timing)
{
    // Exactly 1 from the hardware layer counts as success. The pointer arrives untyped, so the
    // caller must really pass a kel_hal_mode_timing.
    return kel_hal_get_mode_timing(sc->sc_hal, chan, static_cast<kel_hal_mode_timing*>(timing)) == 1
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
}

uint32_t kel_get_cur_rssi_op(kel_dev* sc) { return sc->sc_hal->kh_get_cur_rssi(sc->sc_hal); }

// Fetches the whole property set of the queue and picks one value from it. With a selector other
// than 4 or 5 *value is not written, so the caller must preset it.
void kel_get_txq_props_op(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t* value)
{
    kel_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    sc->sc_hal->kh_get_tx_queue_props(sc->sc_hal, qnum, &qi);
    if (selector == kTxqSelShortRetry)
        *value = qi.short_retry;
    else if (selector == kTxqSelLongRetry)
        *value = qi.long_retry;
}

void kel_set_txq_props_op(kel_dev* sc, uint32_t qnum, uint32_t selector, uint16_t value)
{
    kel_hal_txq_info qi;
    std::memset(&qi, 0xFF, sizeof qi);  // every field unchanged
    if (selector == kTxqSelShortRetry)
        qi.short_retry = value;
    else if (selector == kTxqSelLongRetry)
        qi.long_retry = value;
    // Sent for an unknown selector too; every field then still carries the unchanged pattern.
    sc->sc_hal->kh_set_tx_queue_props(sc->sc_hal, qnum, &qi);
}

uint8_t kel_dot11_rate_to_rate_code_op(kel_dev* sc, uint8_t dot11_rate)
{
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!rt)
        return 0;
    for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++) {
        // The top bit marks a basic rate in 802.11 rate octets and is masked off the table entry
        // only: entry 0x8C matches an argument of 0x0C, while an argument of 0x8C can match
        // nothing.
        if ((rt->info[i].dot11_rate & 0x7F) == dot11_rate)
            return rt->info[i].rate_code;
    }
    // 0 stands both for a missing rate table and for a rate the table lacks.
    return 0;
}

uint32_t kel_get_cap70_state_op(kel_dev* sc)
{
    uint32_t v = kel_dev_hal_cap_value(sc->sc_hal, 70);
    // Only the values 0 to 2 are passed on; a capability value of 3 is reported as 0.
    return v <= 2 ? v : 0;
}

void kel_set_hwmfpsupport_op(kel_dev* sc, uint32_t mode) { sc->sc_hal->kh_set_hwmfpsupport(sc->sc_hal, mode); }

void kel_set_green_ap_ps_op(kel_dev* sc, uint32_t value)
{
    if (value && sc->sc_opmode != HAL_M_HOSTAP)
        kel_assert_noop("Cannot enable Green power save when not in HOSTAP mode\n");
}

uint32_t kel_reserved_param_op(kel_dev*, uint32_t) { return 0; }

int16_t kel_get_min_cca_pwr_op(kel_dev* sc) { return sc->sc_hal->kh_get_min_cca_pwr(sc->sc_hal); }

uint32_t kel_spectral_control_op(kel_dev* sc, uint32_t command, void* in, uint32_t in_len, void* out,
                                 uint32_t* out_len)
{
    return spectral_control(sc, command, in, in_len, out, out_len);
}

int32_t kel_start_pcie_error_monitor_op(kel_dev* sc, uint32_t mode)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_start_pcie_error_monitor ? (int32_t)kh->kh_start_pcie_error_monitor(kh, mode) : -1;
}

int32_t kel_read_pcie_error_monitor_op(kel_dev* sc, uint8_t* record)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_read_pcie_error_monitor ? (int32_t)kh->kh_read_pcie_error_monitor(kh, record) : -1;
}

int32_t kel_stop_pcie_error_monitor_op(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    return kh->kh_stop_pcie_error_monitor ? (int32_t)kh->kh_stop_pcie_error_monitor(kh) : -1;
}

uint32_t kel_get_eacs_control_duty_cycle_op(kel_dev* sc) { return get_eacs_control_duty_cycle(sc); }
uint32_t kel_get_eacs_extension_duty_cycle_op(kel_dev* sc) { return get_eacs_extension_duty_cycle(sc); }

// Holds the spectral lock across the start so that it cannot interleave with
// kel_stop_spectral_scan_op; without a lock nothing is started.
void kel_start_spectral_scan_op(kel_dev* sc)
{
    kdl_os_spinlock* lock = kel_spectral_lock(sc);
    if (!lock)
        return;
    kdl_os_spin_lock(lock);
    start_spectral_scan(sc);
    os_spin_unlock(lock);
}

void kel_stop_spectral_scan_op(kel_dev* sc)
{
    kdl_os_spinlock* lock = kel_spectral_lock(sc);
    if (!lock)
        return;
    kdl_os_spin_lock(lock);
    stop_current_scan(sc);
    os_spin_unlock(lock);
}

uint32_t kel_set_11n_rx_rifs_op(kel_dev* sc, uint32_t enable)
{
    // Any nonzero enable, such as 2, is passed on as true.
    return sc->sc_hal->kh_set_11n_rx_rifs(sc->sc_hal, enable != 0) ? 1 : 0;
}

uint32_t kel_set_hal_bool_op(kel_dev* sc, uint32_t value) { return kel_hal_set_bool_option(sc->sc_hal, value); }

uint32_t kel_check_channel_op(kel_dev* sc, const kel_channel* chan)
{
    return sc->sc_hal->kh_check_channel(sc->sc_hal, chan) ? 1 : 0;
}

void wbuf_call_free(wbuf* buf)
{
    // The method table and its entry may be absent, but buf itself must not be null.
    if (buf->methods && buf->methods->free)
        buf->methods->free(buf);
}

uint32_t wbuf_call_dma_map(void* osdev, wbuf* buf, uint32_t direction, void* context)
{
    return (buf->methods && buf->methods->map_single) ? buf->methods->map_single(osdev, buf, direction, context) : 0;
}
