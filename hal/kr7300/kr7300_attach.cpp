// Attach and detach of a kr7300-family chip: the state block, power-on
// reset and wake, the chip check, the register arrays, the calibration
// image, radio and noise immunity, capabilities, the MAC address and the
// family's defaults; and the receive-gain reload window after attach.
#include <cstdio>

#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_reset.h"
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/kernel_api.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t WA_ADD = 0x24000;
constexpr uint32_t WA_TESSELIN = 0x400000;
// One tenth of a second. reload_thread counts its time in these steps, and a thread that has been
// told to stop notices at the end of the current one, so this also bounds how long
// end_reload_thread waits.
constexpr uint32_t RELOAD_SLEEP_US = 100000;
constexpr KPRIORITY RELOAD_PRIORITY = 16;

/* The adapter behind the OS device record, for the extra system thread. */
MP_ADAPTER* adapter_of(kel_hal* kh)
{
    // Null when the HAL has no OS device record; callers then neither start a reload thread nor
    // wait for one.
    return kh->kh_osdev ? static_cast<HW_BUS_INFO*>(kh->kh_osdev)->Adapter : nullptr;
}

/* Ends the reload thread, if any: the flags first, so its loop stops within
   one sleep, then the wait for it. The thread slot is dropped even when the
   window closed by itself. */
void end_reload_thread(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kr->kh_rx_gain_reload_active || kr->kh_rx_gain_hold) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: free the exist reload rx gain thread! \n", __func__);
        InterlockedExchange(&kr->kh_rx_gain_reload_active, 0);
        InterlockedExchange(&kr->kh_rx_gain_hold, 0);
    }
    if (MP_ADAPTER* adapter = adapter_of(kh))
        MpTerminateThread(adapter);
}

// Holds the receive-gain window open for the configured seconds and touches no register itself. It
// works through kh_rx_gain_hold: while that is set, kr7300_ant_ctrl_apply writes 0 to the antenna
// switch field of chain 1.
void reload_thread(PVOID context)
{
    kel_hal* kh = static_cast<kel_hal*>(context);
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    KeSetPriorityThread(KeGetCurrentThread(), RELOAD_PRIORITY);
    InterlockedExchange(&kr->kh_rx_gain_reload_active, 1);
    InterlockedExchange(&kr->kh_rx_gain_hold, 1);
    // Ten sleeps make a second: a setting of 5 gives 50 rounds, about 5 s.
    const uint32_t loops = kh->kh_config.kc_common.kc_rx_gain_reload_s * 10;
    for (uint32_t i = 0; i < loops; i++) {
        if (!kr->kh_rx_gain_reload_active)
            break;
        NdisMSleep(RELOAD_SLEEP_US);
    }
    // Both ways out of the loop pass here, so the hold is lifted whether the time ran out or
    // end_reload_thread cleared the flag.
    InterlockedExchange(&kr->kh_rx_gain_reload_active, 0);
    InterlockedExchange(&kr->kh_rx_gain_hold, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void set_nf_limits(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Only the high nibble counts: 0x10 to 0x1F select the low ceilings, -95 for 2 GHz and -100
    // for 5 GHz, while 0x00 or 0x20 leaves -60 for both bands.
    const bool low_max = (kr7300_image_param_get(kh, KR7300_PARAM_REGDMN_0) & 0xF0) == 0x10;
    const int16_t max2 = low_max ? -95 : -60, max5 = low_max ? -100 : -60;
    if (kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) {
        kr->kh_11n.kh_nf_limits_2g = {-118, -125, max2};
        kr->kh_11n.kh_nf_limits_5g = {-115, -125, max5};
    } else if (kr7300_is_morvath_or_tesselin(kh)) {
        kr->kh_11n.kh_nf_limits_2g = {-127, -127, max2};
        kr->kh_11n.kh_nf_limits_5g = {-127, -127, max5};
    } else {
        kr->kh_11n.kh_nf_limits_2g = {-110, -125, max2};
        kr->kh_11n.kh_nf_limits_5g = {-115, -125, max5};
    }
    // Copied from the limits just chosen, so this has to follow the branches above.
    kh->kh_nf_nominal_2ghz = kr->kh_11n.kh_nf_limits_2g.nominal;
    kh->kh_nf_nominal_5ghz = kr->kh_11n.kh_nf_limits_5g.nominal;
    kr->kh_11n.kh_nf_interference_delta = 30;
}

}  // namespace

// MAC 0x1C0 needs revision 3 or later; the other listed versions pass at any revision, and an
// unlisted one makes kr7300_attach_chip return KH_STATUS_UNSUPPORTED.
bool kr7300_is_mac_supported(uint32_t mac_version, uint32_t mac_rev)
{
    switch (mac_version) {
    case KR7300_MAC_1C0:
        return mac_rev >= 3;
    case KR7300_MAC_200:
    case KR7300_MAC_240:
    case KR7300_MAC_MORVATH:
    case KR7300_MAC_TESSELIN:
    case KR7300_MAC_300:
        return true;
    default:
        return false;
    }
}

// Brings the chip up in dependent steps: power-on reset, PLL, wake, version check, register
// arrays, then kr7300_hw_attach for image and radio, and after that whatever needs the image. A
// failing step returns its status at once and undoes nothing here. kr7300_attach then calls
// kr7300_detach, which therefore has to cope with a state block that is only partly set up.
uint32_t kr7300_attach_chip(kel_hal* kh, uint16_t devid, uint32_t bus_type)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kdl_os_spin_lock_init(&kh->kh_chan_lock);
    kdl_os_spin_lock_init(&kh->kh_hw_lock);
    // The host interface map depends on the device id, so it is chosen before the first hostif
    // lookup, the WA read below.
    kr7300_hostif_map_select(kh, devid);
    kh->kh_bus_type = bus_type;
    kr->kh_rx_mitigation_enabled = 1;
    kr->kh_intr_config_flag = kh->kh_config.kc_common.kc_tx_intr_mitigation != 0;
    // Read before the power-on reset. On Tesselin the saved value gets one more bit and is written
    // back once the reset has succeeded.
    kr->kh_wa_saved = rd(kh, hostif(kh, KR_HOSTIF_WA)) + WA_ADD;

    if (!kr7300_set_reset_reg(kh, KR7300_RESET_POWER_ON)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: couldn't reset chip\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    if (kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
        kr->kh_wa_saved |= WA_TESSELIN;
        wr(kh, hostif(kh, KR_HOSTIF_WA), kr->kh_wa_saved);
        if (kh->kh_mac_rev < 2)
            kel_hal_disable_offloads(kh);
    }
    // Revisions 0 to 2 lose halNlo whatever the configuration asked for.
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev < 3) {
        kh->kh_config.halNlo = 0;
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: Set halNlo to 0 for !KR_SREV_MORVATH_21_OR_LATER chips\n",
                            __func__);
    }
    kr7300_mci_attach_defaults(kh);
    kr->kh_wow.mcast_shadow[0] = 0;
    kr->kh_wow.mcast_shadow[1] = 0;
    if (kr7300_is_mac(kh, KR7300_MAC_300)) {
        ULONG boot = 0;
        (void)HalReadHostSocRegister(KR7300_SOC_BOOTSTRAP, &boot);
        // Bit 4 set means 40 MHz, clear means 25 MHz. The status of the read is not looked at, so
        // a read that leaves boot at 0 counts as 25 MHz.
        kr->kh_clk_25mhz = (boot & 0x10) ? 0 : 1;
        kel_hal_debug_print(kh, KH_DBG_RESET, kr->kh_clk_25mhz ? "Bootstrap clock 25MHz\n" : "Bootstrap clock 40MHz\n");
    }
    kr7300_init_pll(kh, nullptr);
    if (!kr7300_set_power_mode(kh, KR7300_PM_AWAKE, true)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: couldn't wakeup chip\n", __func__);
        return KH_STATUS_RESET_FAILED;
    }
    kh->kh_config.kel_hal_serialize_reg_mode = 0;
    kel_hal_debug_print(kh, KH_DBG_RESET, "%s: kel_hal_serialize_reg_mode is %d\n", __func__,
                        kh->kh_config.kel_hal_serialize_reg_mode);
    // An unsupported chip has already been reset and woken by now, but its register arrays are not
    // selected and its image is not loaded.
    if (!kr7300_is_mac_supported(kh->kh_mac_version, kh->kh_mac_rev)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: Mac Chip Rev 0x%02x.%x is not supported by this driver\n",
                            __func__, kh->kh_mac_version, kh->kh_mac_rev);
        return KH_STATUS_UNSUPPORTED;
    }

    kh->kh_phy_rev = (uint16_t)rd(kh, 0x9818);
    kr->kh_iq_cal_rec.desc = &kr7300_iq_cal_desc;
    kr->kh_supported_cals = KR7300_CAL_IQ;
    kr->kh_ani_word = 0xFFFF;
    kr->kh_rifs_enabled = 1;
    kel_hal_debug_print(kh, KH_DBG_RESET, "%s: This Mac Chip Rev 0x%02x.%x is \n", __func__, kh->kh_mac_version,
                        kh->kh_mac_rev);
    kr7300_ini_select(kh);
    kr->kh_chip_options = rd(kh, 0x40D8);
    if (kr->kh_is_pcie)
        kr7300_config_pci_power_save(kh, 0, 0);

    // Must precede the steps below: kr7300_init_mac_addr, for one, takes the address from
    // kh_image.bytes, which is loaded in here.
    uint32_t status = kr7300_hw_attach(kh);
    if (status != KH_OK)
        return status;
    kr7300_tx_gain_table_select(kh);
    kr7300_rx_gain_table_select(kh);
    if (!kr7300_fill_capability_info(kh)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s:failed kr7300_fill_capability_info\n", __func__);
        return KH_STATUS_READ_FAILED;
    }
    status = kr7300_init_mac_addr(kh);
    if (status != KH_OK) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: failed initializing mac address\n", __func__);
        return status;
    }

    kr->kh_reg_0x60_val = 0xFFF;
    // The third argument of rmw names the bits to clear and the fourth those to set, so this sets
    // one bit and clears none.
    rmw(kh, hostif(kh, KR_HOSTIF_PM_CONTROL), 0, 0x200000);
    // Clears bits 0-7 and bits 16, 18, 20 and 21, and keeps the rest.
    wr(kh, 0x825C, rd(kh, 0x825C) & 0xFFCAFF00);
    rmw(kh, 0x8370, 0xFF, 0);
    kr->kh_11n.kh_tx_trig_level = 8;
    set_nf_limits(kh);
    kr->kh_bb_panic_watchdog_ms = (kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2) ? 85 : 25;
    // Needs the chip revision, the capability bit and the configuration bit together. The
    // capability word is the reason this stands after kr7300_fill_capability_info.
    const bool rtt = kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2 &&
                     (kh->kh_caps.hc_word3 & (1u << 6)) && (kh->kh_config.kc_common.kc_rtt & 1);
    kr->kh_rtt_chains = rtt ? 2 : 0;
    kr->kh_rtt_flags = rtt ? 1 : 0;
    // A setting of 0 seconds means no reload window. A thread left from before is ended first, so
    // that two never drive the same flags.
    if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2 && kh->kh_config.kc_common.kc_rx_gain_reload_s) {
        end_reload_thread(kh);
        // A thread that does not start is no attach failure: both flags stay 0 and chain 1 keeps
        // its normal antenna switch value.
        if (kh->kh_osdev && adapter_of(kh) && MpCreateThread(kh->kh_osdev, reload_thread, kh) != STATUS_SUCCESS)
            kel_hal_debug_print(kh, KH_DBG_RESET, "%s: reload rx gain thread not started\n", __func__);
    }
    kr->kh_cal_flags = 1;
    // Compares version numbers by size, so it relies on the numeric order of the KR7300_MAC
    // constants.
    if (kh->kh_mac_version >= KR7300_MAC_240)
        kr->kh_cal_flags |= 2;
    return KH_OK;
}

// Runs on a chip that is already awake and stops at the first failure with that step's status.
// Noise immunity comes last, so after an earlier failure kr7300_detach calls kr7300_ani_detach
// without a matching attach.
uint32_t kr7300_hw_attach(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (!kr7300_chip_test(kh)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: hardware self-test failed\n", "kr7300_hw_attach");
        return KH_STATUS_SELFTEST_FAILED;
    }
    uint32_t status = kr7300_image_attach(kh);
    if (status != KH_OK)
        return status;
    /* The serial number: the image's MAC address in hexadecimal, the one
       identity every board's image carries. */
    const uint8_t* mac = kr->kh_image.bytes + kr7300_image_layout::mac_address;
    // Each call writes two digits and a terminator, which the next call overwrites: byte 0x0A
    // becomes "0A". Six bytes fill 12 characters, so kh_serial needs room for 13.
    for (uint32_t i = 0; i < 6; i++)
        std::snprintf(kr->kh_serial + 2 * i, 3, "%02X", mac[i]);
    kr->kh_serial[KR7300_SERIAL_LEN] = 0;
    if (!kr7300_radio_attach(kh, &status) || status != KH_OK) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: RF setup failed, status %u\n", __func__, status);
        // The radio attach can report failure while status still reads KH_OK; the substitute code
        // keeps the caller from taking that for success.
        return status != KH_OK ? status : KH_STATUS_RESET_FAILED;
    }
    kr7300_ani_attach(kh);
    return KH_OK;
}

uint32_t kr7300_init_mac_addr(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const uint8_t* mac = kr->kh_image.bytes + kr7300_image_layout::mac_address;
    uint32_t sum = 0;
    // Adds the address as three big-endian 16-bit words. Six zero bytes give 0 and six 0xFF bytes
    // give 3 * 0xFFFF = 0x2FFFD; these are the smallest and largest possible sums, so no other
    // address can produce them.
    for (uint32_t i = 0; i < 3; i++)
        sum += ((uint32_t)mac[2 * i] << 8) | mac[2 * i + 1];
    /* A group address can name no adapter: refused like the two blank ones. */
    if (sum == 0 || sum == 0x2FFFD || (mac[0] & 1)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: mac address read failed: %s\n", __func__,
                            kel_hal_mac_to_text(mac));
        return KH_STATUS_MAC_ADDR_FAILED;
    }
    // Copied after the checks, so a refused address leaves kh_macaddr as it was.
    for (uint32_t i = 0; i < 6; i++)
        kr->kh_macaddr[i] = mac[i];
    return KH_OK;
}

// Serves both the normal detach and the clean-up after a failed attach. It frees the state block,
// so the caller must not use kh afterwards.
void kr7300_detach(kel_hal* kh)
{
    if (!kh) {
        kel_hal_debug_print(nullptr, KH_DBG_UNMASKABLE, "%s: error!kh can not be null!\n", __func__);
        return;
    }
    // A chip that will not wake is only logged; the teardown goes on so that the thread and the
    // memory are still released.
    if (!kr7300_set_power_mode(kh, KR7300_PM_AWAKE, true))
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: failed to wake up chip\n", __func__);
    // The thread holds kh as its context and reads the flags through it, so it has to be gone
    // before the block is freed.
    end_reload_thread(kh);
    kr7300_ani_detach(kh);
    kr7300_set_power_mode(kh, KR7300_PM_FULL_SLEEP, true);
    // kh_print_module lies inside the block, hence unregistered before the free.
    kdl_print_module_unregister(nullptr, &kh->kh_print_module);
    OS_FREE(kh->kh_os_context, kh);
}
