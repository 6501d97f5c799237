/*
 * Keeps the transmit gain steady as the chip warms up and cools down, and applies the transmit
 * power limit. Initialisation has to come first: it either switches on the chip's own open-loop
 * mode or records the detector values and clears the last correction. Each later compensation
 * compares the measured temperature with the stored starting temperature and writes a correction,
 * to one field per chain or to the detector registers. The state in kel_hal_kr7200 carries these
 * starting values from one call to the next.
 */
#include "hal/kr7200/kr7200_olpc.h"

#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"
#include "kdl/os/win_nwf/kdl.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_TEMPERATURE = 0xA264;     // bits 1-8
constexpr uint32_t REG_DETECTOR = 0xA300;        // + 4 per gain step, bits 12-18
constexpr uint32_t REG_OPEN_LOOP_ENABLE = 0xA27C;
constexpr uint32_t REG_CORRECTION[2] = {0xA398, 0xB398};   // bits 10-15 per chain
constexpr uint16_t MAX_LIMIT = 63;

bool pell(const kel_hal* kh)
{
    return kh->kh_mac_version >= KR7200_MAC_KR7240 &&
           kr7200EepromGetParam(const_cast<kel_hal*>(kh), KR7200_EEP_OL_PWRCTRL) != 0;
}
uint32_t temperature(kel_hal* kh) { return (rd(kh, REG_TEMPERATURE) >> 1) & 0xFF; }

}  // namespace

void kr7200OpenLoopPowerControlInit(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (pell(kh)) {
        // This path takes no detector snapshot, because its compensation writes separate
        // correction fields and leaves the detector registers alone.
        rmw(kh, REG_OPEN_LOOP_ENABLE, 0, 0x80000000);
        analogShiftRegRMW(kh, 0x7898, 0xC000, 14, 2);
        OS_DELAY(100);
        return;
    }
    for (uint32_t i = 0; i < KR7200_OLPC_DETECTORS; i++)
        kr->kh_olpc_detector_init[i] = (uint8_t)((rd(kh, REG_DETECTOR + 4 * i) >> 12) & 0x7F);
    kr->kh_olpc_last_delta = 0;
}

void kr7200OpenLoopPowerControlTempCompensationPell(kel_hal* kh)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const int32_t t = (int32_t)temperature(kh);
    // Zero stands for no temperature, at the start or now; the correction in force is then kept.
    if (!kr->kh_olpc_temp_init || !t)
        return;
    const int32_t slope = (int32_t)kr7200EepromGetParam(kh, KR7200_EEP_TEMPSENSE_SLOPE);
    // A slope of 0 gives no correction instead of a division by zero. From 100 to 120 with slope
    // 40 the result is 20 * 4 / 40 = 2; a result of -2 goes into the six-bit field as 0x3E.
    const int32_t delta = slope ? ((t - kr->kh_olpc_temp_init) * 4) / slope : 0;
    for (uint32_t reg : REG_CORRECTION)
        field(kh, reg, 10, 6, (uint32_t)delta & 0x3F);
}

void kr7200OpenLoopPowerControlTempCompensation(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (pell(kh)) {
        kr7200OpenLoopPowerControlTempCompensationPell(kh);
        return;
    }
    const int32_t t = (int32_t)temperature(kh);
    if (!kr->kh_olpc_temp_init || !t)
        return;
    const int32_t d = t - kr->kh_olpc_temp_init;
    // The added 4 or 5 rounds a rise to the nearest step: in steps of 8, a rise of 3 gives 0, 4
    // gives 1 and 12 gives 2.
    const int32_t delta = kr7200EepromGetParam(kh, KR7200_EEP_DAC_HPWR_5G) ? (d + 4) / 8 : (d + 5) / 10;
    // Saves the register writes of the whole table while the temperature stays within the same
    // step.
    if (delta == kr->kh_olpc_last_delta)
        return;
    kr->kh_olpc_last_delta = delta;
    for (uint32_t i = 1; i < KR7200_OLPC_DETECTORS; i++) {
        // Computed from the snapshot and not from the register, so repeated corrections do not add
        // up. A value that would fall below zero is held at 0: 2 with a delta of 5 gives 0. Entry
        // 0 is not adjusted.
        const int32_t v = (int32_t)kr->kh_olpc_detector_init[i] - delta;
        field(kh, REG_DETECTOR + 4 * i, 12, 7, (uint32_t)(v > 0 ? v : 0) & 0x7F);
    }
}

bool kr7200SetTxPowerLimit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t)
{
    // The comparison is done unsigned before the narrowing, so 0xFFFFFFFF becomes 63 and not -1.
    // The limit is kept even if there is no current channel to apply it to.
    kh->kh_power_limit = (int16_t)(limit < MAX_LIMIT ? limit : MAX_LIMIT);
    kh->kh_power_limit_extra = extra;
    kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return false;
    const kel_channel chan{cur->channel, cur->channel_flags, cur->priv_flags, 0, 0, 0, 0, 0};
    return kr7200SetChannelTxPower(kh, &chan, cur);
}
