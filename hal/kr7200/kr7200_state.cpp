// Creation of the kr7200 state block, and the small queries attach sets up:
// the periodic-calibration list and the chip power limits.
#include <cstring>

#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

/* A read of the EEPROM window starts an EEPROM access: diagnostic reads
   answer 0 there. */
const kel_hal_reg_range kr7200_diag_unreadable[] = {
    {KR7200_EEPROM_WINDOW, KR7200_EEPROM_WINDOW + 4 * (KR7200_EEPROM_WINDOW_WORDS - 1)},
};

/* The periodic calibrations the device layer schedules, one entry of the
   types the family calibrates; the period is this driver's choice. */
const kel_hal_cal_interval kr7200_cal_interval_defaults[KR7200_CAL_INTERVALS] = {
    {KR7200_CAL_ADC_GAIN | KR7200_CAL_ADC_DC | KR7200_CAL_IQ, 30000, 0},
};

}  // namespace

kel_hal_kr7200* kr7200NewState(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                               uint32_t, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                               uint32_t* status)
{
    kel_hal* kh = kel_hal_new_handle(__func__, (uint32_t)sizeof(kel_hal_kr7200), &kr7200_hal_template, KR7200_MAGIC,
                                     devid, osdev, sc, bus_tag, reg_base, os_context, config, status);
    if (!kh)
        return nullptr;
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (devid == KR7200_DEVID_EARLY)
        kh->kh_mac_version = KR7200_MAC_EARLY;
    kh->kh_eeprom_read = kr7200EepromRead;
    kh->kh_eeprom_write = kr7200EepromWrite;
    kh->kh_diag_unreadable = kr7200_diag_unreadable;
    kh->kh_diag_unreadable_count = sizeof kr7200_diag_unreadable / sizeof kr7200_diag_unreadable[0];

    kh->kh_power_limit = 63;
    kr->kh_sta_id1_defaults = KR7200_STA_ID1_DEFAULTS;
    kr->kh_ant_div_control = kh->kh_config.kc_common.kc_ant_div_control;
    kr->kh_ant_switch_swap = kh->kh_config.kc_common.kc_ant_switch_swap;
    kr->kh_slot_time = KR7200_TIMING_UNSET;
    kr->kh_ack_timeout = KR7200_TIMING_UNSET;
    std::memset(kr->kh_bssid_mask, 0xFF, sizeof kr->kh_bssid_mask);
    std::memcpy(kr->kh_cal_intervals, kr7200_cal_interval_defaults, sizeof kr->kh_cal_intervals);
    return kr;
}

uint32_t kr7200GetCalIntervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query)
{
    if (list)
        *list = kr7200_from_hal(kh)->kh_cal_intervals;
    return query == 0 ? KR7200_CAL_INTERVALS : 0;
}

bool kr7200GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    const kr7200_radio_ops& ops = kr7200_from_hal(kh)->kh_radio_ops;
    return ops.chip_power_limits ? ops.chip_power_limits(kh, chans, nchans) : false;
}
