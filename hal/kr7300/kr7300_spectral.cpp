/*
 * Runs the baseband's spectral scan and reads the noise floor of the control and extension
 * channels. Configuring or starting a scan first puts radar detection, strong-bin classing and DC
 * offset into a scan-friendly state, and stopping puts back the values held in kh_spectral_saved.
 * The save must therefore run while the registers still hold their normal values, before the first
 * configure or start. The scan parameters live in the chip, and reading them back gives what it
 * actually holds.
 */
#include "hal/kr7300/kr7300_spectral.h"

#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_SPECTRAL = 0xA228;           // bit 0 enable, bit 1 active
constexpr uint32_t KR_SPECTRAL_ENABLE = 1u << 0;
constexpr uint32_t KR_SPECTRAL_ACTIVE = 1u << 1;
constexpr uint32_t KR_SPECTRAL_SHORT = 1u << 28;
constexpr uint32_t KR_RADAR = 0x9834;
constexpr uint32_t KR_RADAR_EXT = 0x983C;          // bit 14
constexpr uint32_t KR_RADAR_PCU = 0x803C;          // bit 13
constexpr uint32_t KR_STRONG_BINS = 0x9838;        // bits 24-26
constexpr uint32_t KR_DC_OFFSET = 0x9804;          // bit 27
constexpr uint32_t KR_RF_MODE = 0xA208;            // bit 8
constexpr uint32_t KR_RX_FILTER_PHY = 0x810C;
constexpr uint32_t KR_AGC_CONTROL = 0xA2C4;        // bit 1: noise-floor calibration running
// The radar bits that a scan changes, and that stopping it restores: bit 31, two six-bit fields
// and the enable in bit 0.
constexpr uint32_t kRadarFields = (1u << 31) | (0x3Fu << 18) | (0x3Fu << 12) | 1u;

// A handle without the hook counts as not using the fast clock.
bool fast_clock(kel_hal* kh) { return kh->kh_is_fast_clock_enabled && kh->kh_is_fast_clock_enabled(kh); }

// Sign-extends a nine-bit two's complement reading: 0x1A0 is 416, and 416 - 512 = -96.
int16_t nf9(uint32_t v) { return static_cast<int16_t>((v & 0x100) ? static_cast<int32_t>(v) - 512 : v); }

// An explicit limits pointer takes precedence over the band. With no current channel the 5 GHz
// limits are used.
const kel_nf_limits* band_limits(kel_hal* kh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kr->kh_11n.kh_nf_limits)
        return kr->kh_11n.kh_nf_limits;
    const bool two_ghz = kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_2GHZ);
    return two_ghz ? &kr->kh_11n.kh_nf_limits_2g : &kr->kh_11n.kh_nf_limits_5g;
}

int16_t channel_nf(kel_hal* kh, uint32_t reg, uint32_t shift)
{
    // While noise-floor calibration runs, the band's nominal value stands in for the register
    // reading.
    if (rd(kh, KR_AGC_CONTROL) & 2)
        return band_limits(kh)->nominal;
    return nf9((rd(kh, reg) >> shift) & 0x1FF);
}

}  // namespace

void kr7300_disable_radar(kel_hal* kh)
{
    // Clears the enable in bit 0 and sets both six-bit fields to their maximum of 63, leaving bits
    // outside kRadarFields alone.
    wr(kh, KR_RADAR, (rd(kh, KR_RADAR) & ~kRadarFields) | (1u << 31) | (0x3Fu << 18) | (0x3Fu << 12));
    rmw(kh, KR_RADAR_EXT, 1u << 14, 0);
    rmw(kh, KR_RADAR_PCU, 0, 1u << 13);
}

void kr7300_classify_strong_bins(kel_hal* kh) { kr7300_reg::field(kh, KR_STRONG_BINS, 24, 3, 1); }

void kr7300_disable_dc_offset(kel_hal* kh) { rmw(kh, KR_DC_OFFSET, 1u << 27, 0); }

void kr7300_enable_cck_detect(kel_hal* kh) { rmw(kh, KR_RF_MODE, 1u << 8, 0); }

// Shared by configure and start, so a scan can be started without being configured first. It
// overwrites the fields that kr7300_spectral_save_baseband records.
void kr7300_spectral_prepare(kel_hal* kh)
{
    kr7300_disable_radar(kh);
    kr7300_classify_strong_bins(kh);
    kr7300_disable_dc_offset(kh);
    if (fast_clock(kh))
        kr7300_enable_cck_detect(kh);
    wr(kh, KR_RX_FILTER_PHY, 0x26);
}

// Calling this after a scan has been prepared would record the scan's own settings, and stopping
// would then restore those.
void kr7300_spectral_save_baseband(kel_hal* kh)
{
    kr7300_spectral_saved& s = kr7300_from_hal(kh)->kh_spectral_saved;
    s.strong_bins = (rd(kh, KR_STRONG_BINS) >> 24) & 7;
    s.dc_offset = (rd(kh, KR_DC_OFFSET) >> 27) & 1;
    s.cck_detect = (rd(kh, KR_RF_MODE) >> 8) & 1;
    s.radar = rd(kh, KR_RADAR);
    s.radar_983c = (rd(kh, KR_RADAR_EXT) >> 14) & 1;
    s.radar_803c = (rd(kh, KR_RADAR_PCU) >> 13) & 1;
    // Tells kr7300_stop_spectral_scan that the radar values are real and may be written back.
    s.valid = 1;
}

uint32_t kr7300_get_spectral_params(kel_hal* kh, kel_hal_spectral_param* p)
{
    const uint32_t v = rd(kh, KR_SPECTRAL);
    p->fft_period = static_cast<uint16_t>((v >> 4) & 0xF);
    p->scan_period = static_cast<uint16_t>((v >> 8) & 0xFF);
    p->scan_count = static_cast<uint16_t>((v >> 16) & 0xFFF);
    p->short_report = (v >> 28) & 1;
    return p->short_report;
}

// Parameters equal to KH_SPECTRAL_KEEP leave their register field unchanged. The structure is also
// output: it is refilled from the register at the end.
uint32_t kr7300_configure_spectral_scan(kel_hal* kh, kel_hal_spectral_param* p)
{
    kr7300_spectral_prepare(kh);
    uint32_t v = rd(kh, KR_SPECTRAL);
    if (p->fft_period != KH_SPECTRAL_KEEP)
        v = (v & ~(0xFu << 4)) | ((p->fft_period & 0xFu) << 4);
    if (p->scan_period != KH_SPECTRAL_KEEP)
        v = (v & ~(0xFFu << 8)) | ((p->scan_period & 0xFFu) << 8);
    if (p->scan_count != KH_SPECTRAL_KEEP) {
        v &= ~(0xFFFu << 16);
        // A count of 128 is written as 0, so the caller's scan_count comes back as 0 from the
        // read-back.
        if (p->scan_count != 128)
            v |= (p->scan_count & 0xFFFu) << 16;
    }
    // The short report has no keep value: 1 turns it on and anything else turns it off.
    v = (v & ~KR_SPECTRAL_SHORT) | (p->short_report == 1 ? KR_SPECTRAL_SHORT : 0);
    // Enables the scan block without setting the active bit, which kr7300_start_spectral_scan
    // does.
    wr(kh, KR_SPECTRAL, v | KR_SPECTRAL_ENABLE);
    return kr7300_get_spectral_params(kh, p);
}

uint32_t kr7300_start_spectral_scan(kel_hal* kh)
{
    kr7300_spectral_prepare(kh);
    rmw(kh, KR_SPECTRAL, 0, KR_SPECTRAL_ENABLE | KR_SPECTRAL_ACTIVE);
    return rd(kh, KR_SPECTRAL);
}

uint32_t kr7300_stop_spectral_scan(kel_hal* kh)
{
    const kr7300_spectral_saved& s = kr7300_from_hal(kh)->kh_spectral_saved;
    rmw(kh, KR_SPECTRAL, KR_SPECTRAL_ENABLE | KR_SPECTRAL_ACTIVE, 0);
    // The value is discarded; the read makes the stop reach the chip before the baseband settings
    // change back.
    rd(kh, KR_SPECTRAL);
    kr7300_reg::field(kh, KR_STRONG_BINS, 24, 3, s.strong_bins);
    kr7300_reg::field(kh, KR_DC_OFFSET, 27, 1, s.dc_offset);
    wr(kh, KR_RX_FILTER_PHY, 0);
    // The CCK bit is restored under the same fast-clock condition under which preparing changed
    // it.
    if (fast_clock(kh))
        kr7300_reg::field(kh, KR_RF_MODE, 8, 1, s.cck_detect);
    /* radar detection back as the reset left it, not off until the next one */
    if (s.valid) {
        // Merges the saved radar fields into the current register value, so changes made to its
        // other bits during the scan survive.
        wr(kh, KR_RADAR, (rd(kh, KR_RADAR) & ~kRadarFields) | (s.radar & kRadarFields));
        kr7300_reg::field(kh, KR_RADAR_EXT, 14, 1, s.radar_983c);
        kr7300_reg::field(kh, KR_RADAR_PCU, 13, 1, s.radar_803c);
    }
    return rd(kh, KR_RX_FILTER_PHY);
}

uint32_t kr7300_is_spectral_enabled(kel_hal* kh) { return rd(kh, KR_SPECTRAL) & KR_SPECTRAL_ENABLE; }

// Shifted down to give 0 or 1, since the active flag is bit 1.
uint32_t kr7300_is_spectral_active(kel_hal* kh) { return (rd(kh, KR_SPECTRAL) & KR_SPECTRAL_ACTIVE) >> 1; }

// The control channel's reading is in bits 20-28 of its register, and the extension channel's in
// bits 16-24 of another.
int16_t kr7300_get_ctl_chan_nf(kel_hal* kh) { return channel_nf(kh, 0x9E1C, 20); }

int16_t kr7300_get_ext_chan_nf(kel_hal* kh) { return channel_nf(kh, 0x9830, 16); }
