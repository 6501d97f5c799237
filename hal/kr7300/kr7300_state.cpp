// Creation of the kr7300 state block and the register self-test.
#include <cstring>

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_pcie_phy.h"
#include "hal/kr7300/kr7300_state.h"
#include "kdl/os/win_nwf/kdl.h"

/* Registers a diagnostic read must not touch: the read-and-clear copies of
   the primary status and of secondary status 5 (a read clears the causes),
   the EEPROM word window and the OTP word windows (a read starts an access). */
static const kel_hal_reg_range kr7300_diag_unreadable[] = {
    {KR_ISR_RAC, KR_ISR_RAC},
    {KR_ISR_S5_S, KR_ISR_S5_S},
    {KR7300_EEPROM_WINDOW, KR7300_EEPROM_WINDOW + 4 * (KR7300_EEPROM_WORDS - 1)},
    {KR7300_OTP_WLAN_BASE, KR7300_OTP_WLAN_BASE + 4 * (KR7300_OTP_WORDS - 1)},
    {KR7300_OTP_WLAN_BASE_MAC300, KR7300_OTP_WLAN_BASE_MAC300 + 4 * (KR7300_OTP_WORDS - 1)},
    {KR7300_OTP_OTHER_BASE, KR7300_OTP_OTHER_BASE + 4 * (KR7300_OTP_WORDS - 1)},
};

/* The bus type is stored by attach. */
kel_hal_kr7300* kr7300_new_state(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag,
                                 volatile uint32_t* reg_base, uint32_t, kdl_mem_handle* os_context,
                                 const kel_hal_config_block* config, uint32_t* status)
{
    kel_hal* kh = kel_hal_new_handle(__func__, (uint32_t)sizeof(kel_hal_kr7300), &kr7300_hal_template, KR7300_MAGIC,
                                     devid, osdev, sc, bus_tag, reg_base, os_context, config, status);
    if (!kh)
        return nullptr;
    kel_hal_kr7300* kr = kr7300_from_hal(kh);

    kh->kh_diag_unreadable = kr7300_diag_unreadable;
    kh->kh_diag_unreadable_count = sizeof kr7300_diag_unreadable / sizeof kr7300_diag_unreadable[0];
    kh->kh_power_limit = 63;  // capability 15 sub-id 1
    kh->kh_tp_scale = 0;      // capability 15 sub-id 3
    kr->kh_ant_switch_mode = kh->kh_config.antennaSwitch;
    kr->kh_keycache_word = KR7300_KEYCACHE_WORD_DEFAULT;
    kr->kh_slot_time = KR7300_TIMING_UNSET;
    kr->kh_ack_timeout = KR7300_TIMING_UNSET;
    std::memset(kr->kh_bssid_mask, 0xFF, sizeof kr->kh_bssid_mask);
    kr->kh_sm_power_mode = 0;
    std::memcpy(kr->kh_cal_intervals, kr7300_cal_interval_defaults, sizeof kr->kh_cal_intervals);
    kr->kh_wow.gtk_key_index = -1;  // no refreshed group key yet
    return kr;
}

bool kr7300_chip_test(kel_hal* kh)
{
    constexpr uint32_t reg = 0x8000;
    static const uint32_t patterns[] = {0x55555555, 0xAAAAAAAA, 0x66666666, 0x99999999};
    uint32_t saved = KH_REG_READ(kh, reg);

    for (uint32_t i = 0; i < 256 + sizeof patterns / sizeof patterns[0]; i++) {
        uint32_t wr = i < 256 ? (i << 16) | i : patterns[i - 256];
        KH_REG_WRITE(kh, reg, wr);
        uint32_t rd = KH_REG_READ(kh, reg);
        if (rd != wr) {
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                                "%s: address test failed addr: 0x%08x - wr:0x%08x != rd:0x%08x\n", __func__, reg,
                                wr, rd);
            return false;
        }
    }
    KH_REG_WRITE(kh, reg, saved);
    OS_DELAY(100);
    return true;
}

uint32_t kr7300_get_wlan_active_gpio(kel_hal*, uint32_t, uint32_t, uint32_t pin) { return pin; }

/* The word lives in the record both 802.11n families share: the kr7200
   template installs these two as well. */
void kr7300_set_aux_word(kel_hal* kh, uint32_t value) { kr7200_shared(kh)->kh_aux_word = value; }

uint32_t kr7300_get_aux_word(kel_hal* kh) { return kr7200_shared(kh)->kh_aux_word; }
