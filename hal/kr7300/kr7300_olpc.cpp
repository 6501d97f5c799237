// kr7300 open-loop power control: each chain's correction, calibration
// temperature and voltage interpolated from the band's piers, and the
// temperature slope, written to the chains' power-control registers.
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_txpower.h"

using namespace kr7300_reg;
namespace L = kr7300_image_layout;

namespace {

// Turns the calibration piers stored in the image into power-control settings for a frequency.
// kr7300_calibration_apply finds the nearest usable pier on each side for each chain, derives
// correction, temperature and voltage, and passes them to kr7300_power_control_override. That
// function writes the corrections of the chains present, switches the control on, and then picks a
// temperature slope from the image and writes it with the chain 0 temperature.
constexpr uint32_t KR_PHY_TPC_11(uint32_t chain) { return 0xA420 + 0x1000 * chain; }  // bits 16-23 correction
constexpr uint32_t KR_PHY_TPC_6(uint32_t chain) { return 0xA40C + 0x1000 * chain; }   // bits 24-25 on
constexpr uint32_t KR_PHY_TPC_19(uint32_t chain) { return 0xA440 + 0x1000 * chain; }  // bits 0-7 slope
constexpr uint32_t KR_PHY_TPC_18 = 0xA43C;                                             // bits 0-7 temperature

/* Piers farther than this from the frequency give nothing. */
constexpr int32_t KR7300_PIER_REACH_MHZ = 1000;
// Far enough from real channels to fail the reach test, as does the lower start value of 0, so a
// missing pier needs no flag of its own.
constexpr uint32_t KR7300_NO_UPPER_PIER = 100000;

struct pier_values {
    int32_t freq;
    int32_t correction, temperature, voltage;
};

// The member pointer selects which value is interpolated, so one helper serves correction,
// temperature and voltage.
int32_t between(int32_t f, const pier_values& lo, const pier_values& hi, int32_t pier_values::*field)
{
    const int32_t xs[2] = {lo.freq, hi.freq};
    const int32_t ys[2] = {lo.*field, hi.*field};
    return kr7300_interpolate(f, xs, ys, 2);
}

}  // namespace

// Chain 0 exists on all chips, and two families have nothing else. Chain 2 is missing on two more,
// and numbers above 2 give false.
bool kr7300_olpc_chain_present(const kel_hal* kh, uint32_t chain)
{
    if (chain == 0)
        return true;
    if (kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        return false;
    if (chain == 2)
        return !kr7300_is_mac(kh, KR7300_MAC_300) && !kr7300_is_mac(kh, KR7300_MAC_MORVATH);
    return chain == 1;
}

uint32_t kr7300_calibration_apply(kel_hal* kh, uint32_t freq)
{
    const bool is_5ghz = freq >= 4000;
    const uint32_t npiers = is_5ghz ? L::piers_5g : L::piers_2g;
    const int32_t f = (int32_t)freq;
    int32_t correction[L::chains] = {}, temperature[L::chains] = {}, voltage[L::chains] = {};

    for (uint32_t chain = 0; chain < L::chains; chain++) {
        pier_values lo{0, 0, 0, 0}, hi{(int32_t)KR7300_NO_UPPER_PIER, 0, 0, 0};
        for (uint32_t p = 0; p < npiers; p++) {
            uint16_t pf = 0;
            int16_t corr = 0;
            uint8_t temp = 0, volt = 0;
            // A pier that cannot be read is skipped and the search goes on with the others.
            if (kr7300_eeprom_cal_pier_get(kh, is_5ghz, p, chain, &pf, &corr, &temp, &volt) != 0)
                continue;
            const pier_values v{pf, corr, temp, volt};
            // Keeps the lowest pier at or above f, and the next test the highest at or below it. A
            // pier exactly at f becomes both, which the equality test below uses to take its
            // values directly.
            if (pf >= f && pf < hi.freq)
                hi = v;
            if (pf <= f && pf > lo.freq)
                lo = v;
        }
        pier_values out{f, 0, 0, 0};
        if (hi.freq == lo.freq) {
            out = lo;
        } else if (f - lo.freq < KR7300_PIER_REACH_MHZ) {
            if (hi.freq - f < KR7300_PIER_REACH_MHZ) {
                out.correction = between(f, lo, hi, &pier_values::correction);
                out.temperature = between(f, lo, hi, &pier_values::temperature);
                out.voltage = between(f, lo, hi, &pier_values::voltage);
            } else {
                out = lo;
            }
        } else if (hi.freq - f < KR7300_PIER_REACH_MHZ) {
            out = hi;
        }
        correction[chain] = out.correction;
        temperature[chain] = out.temperature;
        voltage[chain] = out.voltage;
        kel_hal_debug_print(kh, KH_DBG_POWER_OVERRIDE, "%s: ch=%d f=%d low=%d %d h=%d %d\n", __func__, (int)chain, f,
                            lo.freq, lo.correction, hi.freq, hi.correction);
    }

    // On this chip the chain 0 correction is also kept in the hardware state when bit 0 of
    // kc_rssi_tx_power is set.
    if (kr7300_is_mac(kh, KR7300_MAC_240) && (kh->kh_config.kc_common.kc_rssi_tx_power & 1))
        kr7300_from_hal(kh)->kh_olpc_chain0_correction = (int8_t)correction[0];

    // The voltages are passed along, but the override does not use them.
    kr7300_power_control_override(kh, freq, correction, voltage, temperature);
    kel_hal_debug_print(kh, KH_DBG_POWER_OVERRIDE, "%s: for frequency=%d, calibration correction = %d %d %d\n",
                        __func__, (int)freq, correction[0], correction[1], correction[2]);
    return 0;
}

uint32_t kr7300_power_control_override(kel_hal* kh, uint32_t freq, const int32_t* correction,
                                       const int32_t* /*voltage*/, const int32_t* temperature)
{
    const uint8_t* img = kr7300_from_hal(kh)->kh_image.bytes;
    for (uint32_t chain = 0; chain < L::chains; chain++)
        if (kr7300_olpc_chain_present(kh, chain))
            field(kh, KR_PHY_TPC_11(chain), 16, 8, (uint32_t)correction[chain] & 0xFF);
    // A second loop, so the corrections of all present chains are in place before the first one is
    // switched on.
    for (uint32_t chain = 0; chain < L::chains; chain++)
        if (kr7300_olpc_chain_present(kh, chain))
            rmw(kh, KR_PHY_TPC_6(chain), 0, 3u << 24);

    int32_t slope;
    if (freq < 4000) {
        // The image byte is signed; without the cast a slope of -1 would be read as 255.
        slope = (int8_t)img[L::modal_2g + L::modal::temperature_slope];
    } else if (img[L::misc_config] & (1u << 5)) {
        int32_t xs[L::piers_5g], ys[L::piers_5g];
        for (uint32_t i = 0; i < L::piers_5g; i++) {
            // Pier bins count in steps of 5 MHz from 4800, so bin 76 is 5180 MHz.
            xs[i] = 4800 + 5 * img[L::cal_pier_bins_5g + i];
            ys[i] = img[L::temperature_slope_5g + i];
        }
        // Bit 5 of misc_config selects one slope per pier, and it is tested before the three-point
        // form below.
        slope = kr7300_interpolate((int32_t)freq, xs, ys, L::piers_5g);
    } else if (img[L::temperature_slope_low] != 0) {
        // A non-zero low slope means the image has separate values for the low, middle and high
        // part of the band; otherwise the modal 5 GHz slope serves the whole band.
        const int32_t xs[3] = {5180, 5500, 5785};
        const int32_t ys[3] = {(int8_t)img[L::temperature_slope_low],
                               (int8_t)img[L::modal_5g + L::modal::temperature_slope],
                               (int8_t)img[L::temperature_slope_high]};
        slope = kr7300_interpolate((int32_t)freq, xs, ys, 3);
    } else {
        slope = (int8_t)img[L::modal_5g + L::modal::temperature_slope];
    }
    field(kh, KR_PHY_TPC_19(0), 0, 8, (uint32_t)slope & 0xFF);
    // From revision 2 this chip gets the same slope for chain 1 as well.
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2)
        field(kh, KR_PHY_TPC_19(1), 0, 8, (uint32_t)slope & 0xFF);
    // There is a single temperature field, so the value of chain 0 stands for all chains.
    field(kh, KR_PHY_TPC_18, 0, 8, (uint32_t)temperature[0] & 0xFF);
    return 0;
}
