// Spectral scan control: the block's life, the user's commands, the scan
// programmed for the channel's width, and the channel loading.
#include "lmac/kel_spectral.h"

#include <cstring>

#include "hal/kel_hal_capability.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "lmac/kel_dev_core.h"
#include "platform/shared_field.h"

// Allocates a device's spectral block where the hardware layer reports both capabilities, runs the
// scan through sc_hal, and turns RSSI readings into duty cycles. Commands enter through
// spectral_control; the user and channel-selection starts and stops run under the block's lock and
// then change the activity flag the receive filter tests. spectral_scan_enable lays out the bins
// for the channel width before it calls init_upper_lower_flags and init_chan_loading, which read
// mode_flags. Report processing raises this_scan_spectral_data first and then calls
// spectral_update_chan_loading, which divides by it.
uint32_t kel_spectral_debug_level;

namespace {

constexpr uint32_t kCapFft = 17;
constexpr uint32_t kCapSpectral = 90;
constexpr uint32_t kCapDcBinMask = 107;
constexpr uint32_t kPhyErrFilterBit = 0x2000;
constexpr uint32_t kScanCount = 128;
constexpr uint32_t kMaxDebugShift = 23;   // 256 << 24 no longer fits
constexpr uint32_t kBad = 0xC000000D;  // invalid parameter

// A null device and a device without a block give the same null, so one test in the caller covers
// both.
kel_spectral* block(kel_dev* sc) { return sc ? static_cast<kel_spectral*>(sc->sc_spectral) : nullptr; }


// Has to follow a configuration change: configure_start takes the scan period and the report form
// from this copy, not from the hardware.
void refresh_params(kel_dev* sc, kel_spectral* sp) { sc->sc_hal->kh_get_spectral_params(sc->sc_hal, &sp->params); }

void configure(kel_dev* sc, uint16_t fft_period, uint16_t scan_period, uint16_t scan_count, uint32_t short_report)
{
    kel_hal_spectral_param p;
    std::memset(&p, 0, sizeof p);
    p.fft_period = fft_period;
    p.scan_period = scan_period;
    p.scan_count = scan_count;
    p.short_report = short_report;
    sc->sc_hal->kh_configure_spectral_scan(sc->sc_hal, &p);
}

// The configuration of a scan start: the FFT period follows the scan period.
void configure_start(kel_dev* sc, kel_spectral* sp)
{
    // The count is fixed here, so one set earlier through KEL_SPECTRAL_SET_PARAMS does not outlast
    // a start, while the scan period and the report form carry over.
    configure(sc, sp->params.scan_period, sp->params.scan_period, kScanCount, sp->params.short_report);
    refresh_params(sc, sp);
    // This is the divisor of the duty cycles; while it is 0, spectral_update_chan_loading returns
    // without dividing.
    sp->this_scan_spectral_data = 0;
}

// A 32-bit answer into an output of at least 4 bytes.
uint32_t answer32(uint32_t value, void* out, uint32_t* out_len)
{
    if (!out || !out_len || *out_len < 4)
        return kBad;
    kdl_put_le32(static_cast<uint8_t*>(out), value);
    *out_len = 4;
    return 0;
}

// The receive path's filter reads the activity flags without the lock.
void locked(kel_dev* sc, kel_spectral* sp, void (*action)(kel_dev*), uint32_t* flag, uint32_t value)
{
    // The action runs with the lock held and so must not take sp->lock itself. start_classify_scan
    // does take it, and cannot be passed here.
    kdl_os_spin_lock(&sp->lock);
    action(sc);
    // The flag changes after the action: on a start the scan is programmed before the filter lets
    // reports through.
    InterlockedExchange((volatile LONG*)flag, (LONG)value);
    os_spin_unlock(&sp->lock);
}

// The duty cycles are read without the lock.
void set_duty(int32_t* duty, int32_t value) { InterlockedExchange((volatile LONG*)duty, value); }

}  // namespace

// The pointer leads into the block itself, so it must not be used after spectral_detach has freed
// the block.
kdl_os_spinlock* kel_spectral_lock(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    return sp ? &sp->lock : nullptr;
}

// Gives 1 when this call made the block. A block already present, a missing capability and a
// failed allocation all give 0. The zeroed memory matters: it means 20 MHz mode, empty counters
// and an expected length of 0, which report processing refuses until spectral_scan_enable has run.
int spectral_attach(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    if (sc->sc_spectral || kh->kh_get_capability(kh, kCapFft, 0, nullptr) != KH_CAP_YES ||
        kh->kh_get_capability(kh, kCapSpectral, 0, nullptr) != KH_CAP_YES)
        return 0;
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    kel_spectral* sp = (kel_spectral*)OS_MALLOC(mem, sizeof(kel_spectral), kdl_os_mem_zero_cb);
    if (!sp)
        return 0;
    kdl_os_spin_lock_init(&sp->lock);
    sp->ctl_threshold = KEL_SPECTRAL_INTERF_RSSI;
    sp->ext_threshold = KEL_SPECTRAL_INTERF_RSSI;
    uint32_t options = 0;
    // Bits 8-9 of the answer are the number of low bits to clear in the DC bin: options 0x200
    // gives 2, and report processing then clears the bin's lowest two bits.
    if (kh->kh_get_capability(kh, kCapDcBinMask, 0, &options) == KH_CAP_YES)
        sc->sc_spectral_dcbin_mask = (uint8_t)((options >> 8) & 3);
    sc->sc_spectral = sp;
    return 1;
}

// The block is unhooked and both activity flags are cleared before the memory goes, so later calls
// find no block. Call it once no report or command is running, as those may still hold the
// pointer.
void spectral_detach(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return;
    sc->sc_spectral = nullptr;
    InterlockedExchange((volatile LONG*)&sc->sc_spectral_scan, 0);
    InterlockedExchange((volatile LONG*)&sc->sc_spectral_chansel, 0);
    OS_FREE(sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr, sp);
}

// Changes one parameter and passes KH_SPECTRAL_KEEP for the other periods and the count. The
// periods and the count are cut to 16 bits.
uint32_t spectral_set_thresholds(kel_dev* sc, uint32_t kind, uint32_t value)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return 0;
    kel_hal_spectral_param p;
    std::memset(&p, 0, sizeof p);
    p.fft_period = p.scan_period = p.scan_count = KH_SPECTRAL_KEEP;
    // This field gets no keep value, so a call of another kind sets it back to 1.
    // KEL_SPECTRAL_SET_PARAMS therefore has to apply the report form last.
    p.short_report = 1;
    switch (kind) {
    case KEL_SPECTRAL_FFT_PERIOD:
        p.fft_period = (uint16_t)value;
        break;
    case KEL_SPECTRAL_SCAN_PERIOD:
        p.scan_period = (uint16_t)value;
        break;
    case KEL_SPECTRAL_SCAN_COUNT:
        p.scan_count = (uint16_t)value;
        break;
    case KEL_SPECTRAL_SHORT_REPORT:
        p.short_report = value ? 1 : 0;
        break;
    // An unknown kind still reaches the hardware with the keep values and a short report of 1, and
    // the call returns 1.
    default:
        break;
    }
    sc->sc_hal->kh_configure_spectral_scan(sc->sc_hal, &p);
    refresh_params(sc, sp);
    return 1;
}

int spectral_scan_enable(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return (int)STATUS_UNSUCCESSFUL;
    kel_hal* kh = sc->sc_hal;
    // Cleared, then set: the chip delivers the PHY-error reports again.
    const uint32_t filter = kh->kh_get_rx_filter(kh);
    kh->kh_set_rx_filter(kh, filter & ~kPhyErrFilterBit);
    kh->kh_set_rx_filter(kh, filter | kPhyErrFilterBit);
    // A scan already running keeps its configuration; the configured periods and count are
    // programmed just when the hardware is idle.
    if (!kh->kh_is_spectral_active(kh)) {
        configure(sc, sc->sc_config.spectral_fft_period, sc->sc_config.spectral_scan_period,
                  sc->sc_config.spectral_scan_count, 1);
        kh->kh_start_spectral_scan(kh);
    }
    refresh_params(sc, sp);

    const uint32_t ctl = sc->sc_curchan.channel;
    uint32_t lower = ctl;
    uint32_t upper = 0;
    // The hook is optional. Without it, or when it returns null, the channel is treated as 20 MHz.
    const kel_hal_chan_entry* ext = kh->kh_get_extension_channel ? kh->kh_get_extension_channel(kh) : nullptr;
    if (ext) {
        sp->ext_chan = *ext;
        sp->num_bins = 128;
        // A report is three bytes longer than its packet, 135 + 3 = 138 here and 60 + 3 = 63
        // below; report processing subtracts the 3 again.
        sp->expected_len = KEL_HT40_FFT_PACKET + 3;
        sp->dc_index = 64;
        sp->mode_flags |= KEL_SPECTRAL_MODE_HT40;
        // With control 5180, an extension at 5200 gives lower 5180 and upper 5200; one at 5160
        // gives lower 5160 and upper 5180. At 20 MHz upper stays 0.
        lower = ext->channel < ctl ? ext->channel : ctl;
        upper = ext->channel < ctl ? ctl : ext->channel;
    } else {
        sp->num_bins = 56;
        sp->expected_len = KEL_HT20_FFT_PACKET + 3;
        sp->dc_index = 28;
        sp->mode_flags &= ~KEL_SPECTRAL_MODE_HT40;
    }
    // These five words are copied in this order into the classifier parameters of a sample
    // message.
    sp->classifier[0] = ext ? 1 : 0;
    sp->classifier[1] = sp->dc_index;
    sp->classifier[2] = 0;
    sp->classifier[3] = upper;
    sp->classifier[4] = lower;
    init_upper_lower_flags(sc);
    init_chan_loading(sc);
    return 0;
}

void start_spectral_scan(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return;
    configure_start(sc, sp);
    sc->sc_hal->kh_start_spectral_scan(sc->sc_hal);
}

// Takes the lock itself, so the caller must not hold it, and releases it before the hardware
// starts. Neither activity flag is changed.
void start_classify_scan(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return;
    kdl_os_spin_lock(&sp->lock);
    configure_start(sc, sp);
    os_spin_unlock(&sp->lock);
    sc->sc_hal->kh_start_spectral_scan(sc->sc_hal);
}

void stop_current_scan(kel_dev* sc)
{
    if (block(sc))
        sc->sc_hal->kh_stop_spectral_scan(sc->sc_hal);
}

// On entry out_len holds the room in out, on success of a reading command the bytes written. Input
// is read byte by byte as little-endian, so it needs no alignment.
uint32_t spectral_control(kel_dev* sc, uint32_t command, void* in, uint32_t in_len, void* out, uint32_t* out_len)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return kBad;
    kel_hal* kh = sc->sc_hal;
    const uint8_t* input = static_cast<const uint8_t*>(in);
    switch (command) {
    case KEL_SPECTRAL_SET_PARAMS: {
        if (!input || in_len < sizeof(kel_hal_spectral_param) + 4)
            return kBad;
        // Each call programs the hardware separately, and the &= lets all four run whatever an
        // earlier one returned.
        uint32_t ok = spectral_set_thresholds(sc, KEL_SPECTRAL_SCAN_COUNT, kdl_le16(input + 4));
        ok &= spectral_set_thresholds(sc, KEL_SPECTRAL_FFT_PERIOD, kdl_le16(input + 0));
        ok &= spectral_set_thresholds(sc, KEL_SPECTRAL_SCAN_PERIOD, kdl_le16(input + 2));
        ok &= spectral_set_thresholds(sc, KEL_SPECTRAL_SHORT_REPORT, kdl_le32(input + 8));
        return ok ? 0 : kBad;
    }
    case KEL_SPECTRAL_GET_PARAMS: {
        constexpr uint32_t kRecord = 12;
        if (!out || !out_len || *out_len < kRecord)
            return kBad;
        kel_hal_spectral_param p;
        std::memset(&p, 0, sizeof p);
        kh->kh_get_spectral_params(kh, &p);
        uint8_t* o = static_cast<uint8_t*>(out);
        // The record uses the offsets KEL_SPECTRAL_SET_PARAMS reads: periods at 0 and 2, count at
        // 4, two zero bytes, report form at 8.
        const uint16_t fields[3] = {p.fft_period, p.scan_period, p.scan_count};
        for (int i = 0; i < 3; i++) {
            o[2 * i] = (uint8_t)fields[i];
            o[2 * i + 1] = (uint8_t)(fields[i] >> 8);
        }
        o[6] = o[7] = 0;
        kdl_put_le32(o + 8, p.short_report);
        *out_len = kRecord;
        return 0;
    }
    case KEL_SPECTRAL_USER_START:
        locked(sc, sp, start_spectral_scan, &sc->sc_spectral_scan, 1);
        return 0;
    case KEL_SPECTRAL_USER_STOP:
        locked(sc, sp, stop_current_scan, &sc->sc_spectral_scan, 0);
        return 0;
    case KEL_SPECTRAL_SET_DEBUG: {
        if (!input || in_len < 4)
            return kBad;
        const uint32_t shift = kdl_le32(input);
        if (shift > kMaxDebugShift)
            return kBad;
        // Shift 0 gives 256, shift 3 gives 2048, and the largest, 23, gives 0x80000000.
        kel_spectral_debug_level = 256u << shift;
        return 0;
    }
    case KEL_SPECTRAL_IS_ACTIVE:
        return answer32(kh->kh_is_spectral_active(kh), out, out_len);
    case KEL_SPECTRAL_IS_ENABLED:
        return answer32(kh->kh_is_spectral_enabled(kh), out, out_len);
    case KEL_SPECTRAL_CLASSIFY_START:
        start_classify_scan(sc);
        return 0;
    case KEL_SPECTRAL_CHANSEL_START:
        locked(sc, sp, start_spectral_scan, &sc->sc_spectral_chansel, 1);
        return 0;
    case KEL_SPECTRAL_CHANSEL_STOP:
        locked(sc, sp, stop_current_scan, &sc->sc_spectral_chansel, 0);
        return 0;
    default:
        return kBad;
    }
}

/* ---- channel loading ---------------------------------------------------------------------- */

void init_upper_lower_flags(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return;
    const bool ht40 = (sp->mode_flags & KEL_SPECTRAL_MODE_HT40) != 0;
    // Control 5180 with extension 5200 makes the lower half control and the upper extension;
    // extension 5160 swaps them. At 20 MHz the lower half is control and the upper has no role.
    const bool ext_below = ht40 && sp->ext_chan.channel < sc->sc_curchan.channel;
    sp->lower_is_ctl = !ext_below;
    sp->lower_is_ext = ext_below;
    sp->upper_is_ctl = ext_below;
    sp->upper_is_ext = ht40 && !ext_below;
}

void init_chan_loading(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    if (!sp)
        return;
    // Compares with the channel of the previous call, so ctl_chan_freq may be updated only at the
    // end.
    if (sc->sc_curchan.channel != sp->ctl_chan_freq)
        sp->this_scan_spectral_data = 0;
    if (sp->mode_flags & KEL_SPECTRAL_MODE_HT40) {
        sp->ext_interf_count = 0;
        set_duty(&sp->ext_duty_cycle, 0);
    }
    sp->ctl_interf_count = 0;
    set_duty(&sp->ctl_duty_cycle, 0);
    sp->ctl_chan_freq = sc->sc_curchan.channel;
}

// The duty cycle is the whole percentage of reports above the threshold: 3 of 8 gives 300 / 8 =
// 37. The comparison is strict, so at the threshold of 32 an RSSI of 32 does not count and 33
// does.
void spectral_update_chan_loading(kel_dev* sc, int8_t ctl_rssi, int8_t ext_rssi)
{
    kel_spectral* sp = block(sc);
    if (!sp || sp->this_scan_spectral_data <= 0)
        return;
    if (sp->mode_flags & KEL_SPECTRAL_MODE_HT40) {
        if (ext_rssi > sp->ext_threshold)
            sp->ext_interf_count++;
        set_duty(&sp->ext_duty_cycle, sp->ext_interf_count * 100 / sp->this_scan_spectral_data);
    }
    if (ctl_rssi > sp->ctl_threshold) {
        const int32_t count = sp->ctl_interf_count;
        KEL_SHARED_ACCESS(sp->ctl_interf_count);
        sp->ctl_interf_count = count + 1;
    }
    set_duty(&sp->ctl_duty_cycle, sp->ctl_interf_count * 100 / sp->this_scan_spectral_data);
}

uint32_t get_eacs_control_duty_cycle(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    return sp ? (uint32_t)ReadAcquire((volatile LONG*)&sp->ctl_duty_cycle) : 0;
}

// Updates reach this value only in 40 MHz mode.
uint32_t get_eacs_extension_duty_cycle(kel_dev* sc)
{
    kel_spectral* sp = block(sc);
    return sp ? (uint32_t)ReadAcquire((volatile LONG*)&sp->ext_duty_cycle) : 0;
}
