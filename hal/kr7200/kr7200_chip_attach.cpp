// Attach and detach of a kr7200-family chip: power-on reset and wake, the
// revisions and the supported chips, the choices by chip (calibrations,
// noise immunity, register arrays, trigger levels, noise-floor limits),
// the radio check, the calibration image with the customer data and the
// station address, the radio backend; and the detach that also unwinds a
// failed attach.
#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_ani.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_radio.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset.h"
#include "kdl/os/win_nwf/kdl.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_SREV = 0x4020;
constexpr uint32_t SREV_READS = 5;
constexpr uint32_t SREV_SETTLE_US = 20;
constexpr uint32_t REG_PHY_REV = 0x9818;
constexpr uint32_t REG_PHY_ACTIVE = 0x9800;
constexpr uint32_t REG_RADIO_SERIAL = 0x98D8;
constexpr uint32_t REG_RADIO_SHIFT = 0x9880;
constexpr uint32_t REG_RADIO_REV = 0x9C00;
constexpr uint32_t REG_PCIE_WA = 0x4004;
constexpr uint32_t REG_SERDES = 0x4040;
constexpr uint32_t REG_SERDES2 = 0x4044;
constexpr uint32_t REG_HOST_MISC = 0x4014;
constexpr uint32_t REG_PCU_825C = 0x825C;

constexpr uint32_t CUSTOMER_DATA_BYTES = 12;

/* The kr7200's PCI SerDes power-down words, in order, to 0x4040. */
constexpr uint32_t SERDES_POWER_DOWN[] = {0x9248FC00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                          0x00000000, 0x1AAABE40, 0xBE105554, 0x000E1007};

/* Register serialisation: automatic (2) serialises the kr7200 on PCI and a
   kr7220 outside PCI Express. */
void resolve_serialize_mode(kel_hal* kh)
{
    // An explicit 0 or 1 in the configuration stands. Only 2 is replaced, and by a choice that
    // depends on the chip, so the MAC version has to be known by now.
    uint32_t& mode = kh->kh_config.kel_hal_serialize_reg_mode;
    if (mode == 2) {
        const uint32_t mac = kh->kh_mac_version;
        mode = (mac == KR7200_MAC_VOR_PCI || (mac == KR7200_MAC_KR7220 && !kh->kh_chip_flag)) ? 1 : 0;
    }
    kel_hal_debug_print(kh, KH_DBG_RESET, "%s: kel_hal_serialize_reg_mode is %d\n", "kr7200Attach", mode);
}

void choose_calibrations(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t mac = kh->kh_mac_version;
    // Chips below MAC 0x40 get no records, and kh_supported_cals is left as it was. From 0x40 up
    // to the kr7220 the multi-run records apply, from the kr7220 on the single-run ones.
    if (mac < KR7200_MAC_40)
        return;
    const bool multi = mac < KR7200_MAC_KR7220;
    kr->kh_cal_iq.cs_record = multi ? &kr7200_iq_cal_multi : &kr7200_iq_cal_single;
    kr->kh_cal_adc_gain.cs_record = multi ? &kr7200_adc_gain_cal_multi : &kr7200_adc_gain_cal_single;
    kr->kh_cal_adc_dc.cs_record = multi ? &kr7200_adc_dc_cal_multi : &kr7200_adc_dc_cal_single;
    kr->kh_cal_adc_dc_init.cs_record = &kr7200_adc_dc_init_cal;
    kr->kh_supported_cals = KR7200_CAL_ADC_GAIN | KR7200_CAL_ADC_DC | KR7200_CAL_IQ;
    if (mac == KR7200_MAC_KR7240)
        kr->kh_supported_cals &= ~KR7200_CAL_ADC_GAIN;
}

void set_trigger_levels(kel_hal* kh)
{
    const bool small_fifo = kr7200_is_mac(kh, KR7200_MAC_KR7230) || kr7200_is_mac(kh, KR7200_MAC_KR7250);
    kr7200_shared(kh)->kh_tx_trig_level = small_fifo ? 4 : 8;
    // A ceiling given in the configuration is kept; 0 means choose by chip.
    // kr7200FillCapabilityInfo copies the result, so this has to run first.
    uint8_t& ceiling = kh->kh_config.kc_common.kh_max_tx_trig_level;
    if (ceiling == 0)
        ceiling = small_fifo ? 31 : 63;
}

void set_nf_limits(kel_hal* kh)
{
    kel_hal_11n_shared* s = kr7200_shared(kh);
    // The first value of each set is the nominal one, followed by the lower and upper ends around
    // it. The cases below replace these defaults; the kr7230, kr7250 and kr7240 change only the
    // 2.4 GHz set and keep 5 GHz at -100.
    s->kh_nf_limits_2g = {-90, -100, -80};
    s->kh_nf_limits_5g = {-100, -110, -90};
    switch (kh->kh_mac_version) {
    case KR7200_MAC_KR7220:
        s->kh_nf_limits_2g = {-112, -127, -97};
        s->kh_nf_limits_5g = {-112, -122, -102};
        break;
    case KR7200_MAC_KR7230:
        s->kh_nf_limits_2g = {-118, -127, -108};
        break;
    case KR7200_MAC_KR7250:
        s->kh_nf_limits_2g = {-118, -127, -116};
        break;
    case KR7200_MAC_KR7240:
        s->kh_nf_limits_2g = {-120, -127, -110};
        break;
    default:
        break;
    }
    s->kh_nf_interference_delta = 30;
    // Copied after the switch so that the chip's own nominal values are the ones passed on.
    kh->kh_nf_nominal_2ghz = s->kh_nf_limits_2g.nominal;
    kh->kh_nf_nominal_5ghz = s->kh_nf_limits_5g.nominal;
}

}  // namespace

bool kr7200IsMacSupported(uint32_t mac)
{
    // Exact matches only: a version between two known ones is refused here, although range tests
    // such as the one in choose_calibrations would take it.
    switch (mac) {
    case KR7200_MAC_VOR_PCI:
    case KR7200_MAC_VOR:
    case KR7200_MAC_40:
    case KR7200_MAC_KR7220:
    case KR7200_MAC_KR7230:
    case KR7200_MAC_KR7250:
    case KR7200_MAC_KR7240:
        return true;
    default:
        return false;
    }
}

uint32_t kr7200AttachChip(kel_hal* kh)
{
    // The order matters: reset and wake before the other register work, the version check before
    // the choices by chip, the image before everything that reads its parameters. A failing step
    // returns its status and undoes nothing; kr7200Detach does the unwinding.
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kr->kh_rx_mitigation = kh->kh_config.kc_common.kc_rx_intr_mitigation ? 1 : 0;
    kr->kh_tx_mitigation = kh->kh_config.kc_common.kc_tx_intr_mitigation ? 1 : 0;

    if (!kr7200SetResetType(kh, KR7200_RESET_POWER_ON)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: couldn't reset chip\n", "kr7200Attach");
        return KH_STATUS_RESET_FAILED;
    }
    kr7200InitPLL(kh, nullptr);
    if (!kr7200SetPowerMode(kh, KR7200_PM_AWAKE, true)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: couldn't wakeup chip\n", "kr7200Attach");
        return KH_STATUS_RESET_FAILED;
    }
    resolve_serialize_mode(kh);
    if (!kr7200IsMacSupported(kh->kh_mac_version)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: Mac Chip Rev 0x%02x.%x is not supported by this driver\n",
                            "kr7200Attach", kh->kh_mac_version, kh->kh_mac_rev);
        return KH_STATUS_UNSUPPORTED;
    }
    // Cleared before the branch on kh_chip_flag below, so the kr7250 goes to the SerDes call,
    // which returns at once on that chip.
    if (kr7200_is_mac(kh, KR7200_MAC_KR7250))
        kh->kh_chip_flag = 0;
    kh->kh_phy_rev = (uint16_t)rd(kh, REG_PHY_REV);

    choose_calibrations(kh);
    if (kr7200_is_mac(kh, KR7200_MAC_40))
        kr->kh_rifs_enabled = 1;
    kr->kh_ani_function_mask = 0xFFFF;
    if (kh->kh_mac_version >= KR7200_MAC_KR7220)
        kr->kh_ani_function_mask &= ~2u;

    kr7200IniSelect(kh);
    if (kh->kh_chip_flag)
        kr7200ConfigPciPowerSave(kh, 0, 0);
    else
        kr7200PcieSerdesPowerDown(kh);

    const uint32_t status = kr7200HwAttach(kh);
    if (status != KH_OK)
        return status;
    kr7200IniSelectGainTables(kh);
    set_trigger_levels(kh);

    if (!kr7200FillCapabilityInfo(kh)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s:failed kr7200FillCapabilityInfo\n", "kr7200Attach");
        return KH_STATUS_READ_FAILED;
    }
    if (kr7200InitMacAddr(kh) != KH_OK) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: failed initializing mac address\n", "kr7200Attach");
        return KH_STATUS_MAC_ADDR_FAILED;
    }
    kr7200WowSetGpioResetLow(kh);
    rmw(kh, REG_HOST_MISC, 0, 1u << 21);
    wr(kh, REG_PCU_825C, rd(kh, REG_PCU_825C) & 0xFFCAFF00);
    set_nf_limits(kh);
    return KH_OK;
}

void kr7200ReadRevisions(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    /* The register settles after a reset: two reads in a row must agree. */
    uint32_t val = 0;
    for (uint32_t i = 0; i < SREV_READS; i++) {
        val = rd(kh, REG_SREV);
        OS_DELAY(SREV_SETTLE_US);
        if (rd(kh, REG_SREV) == val)
            break;
    }
    // The values are decoded once. Later calls still wait for the register to settle but leave the
    // fields alone, so the kh_chip_flag that kr7200AttachChip clears on the kr7250 is not set
    // again here.
    if (kr->kh_revisions_read)
        return;
    kr->kh_revisions_read = 1;
    // A low byte of 0xFF marks the wide layout: 0x000C21FF gives version 0xC0, revision 1 and,
    // with bit 13 set, flag 0. Otherwise the version is bits 4-7 and the revision bits 0-2, so
    // 0xD1 is version 0xD, revision 1. Wide versions are multiples of 0x40 and narrow ones at most
    // 0xF, which lets the range tests tell them apart.
    if ((val & 0xFF) == 0xFF) {
        kh->kh_mac_version = (val & 0xFFFC0000) >> 12;
        kh->kh_mac_rev = (uint16_t)((val >> 8) & 0xF);
        kh->kh_chip_flag = (val & 0x2000) ? 0 : 1;
    } else {
        kh->kh_mac_version = (val >> 4) & 0xF;
        kh->kh_mac_rev = (uint16_t)(val & 7);
        kh->kh_chip_flag = kh->kh_mac_version == KR7200_MAC_VOR ? 1 : 0;
    }
}

uint8_t kr7200GetRadioRev(kel_hal* kh)
{
    wr(kh, REG_RADIO_SERIAL, 0x7058);
    for (uint32_t i = 0; i < 8; i++)
        wr(kh, REG_RADIO_SHIFT, 0x10000);
    const uint32_t b = (rd(kh, REG_RADIO_REV) >> 24) & 0xFF;
    // Swapping the nibbles and then reversing all eight bits amounts to reversing each nibble in
    // place: 0x31 becomes 0x13 and then 0xC8.
    const uint32_t swapped = ((b >> 4) | (b << 4)) & 0xFF;
    return (uint8_t)kel_hal_reverse_bits(swapped, 8);
}

uint32_t kr7200RadioAttach(kel_hal* kh)
{
    wr(kh, REG_PHY_ACTIVE, 7);
    const uint8_t rev = kr7200GetRadioRev(kh);
    switch (rev & 0xF0) {
    case 0x00:
        // A high nibble of 0 is recorded as 0xC0 whatever the low nibble says; the other accepted
        // families keep the byte as read.
        kh->kh_analog_5ghz_rev = 0xC0;
        return KH_OK;
    case 0xC0:
    case 0xD0:
    case 0xE0:
    case 0xF0:
        kh->kh_analog_5ghz_rev = rev;
        return KH_OK;
    default:
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: 5G Radio Chip Rev 0x%02X is not supported by this driver\n",
                            __func__, rev);
        return KH_STATUS_UNSUPPORTED;
    }
}

uint32_t kr7200HwAttach(kel_hal* kh)
{
    // The customer data come from the calibration image, so that is attached first, and the
    // noise-immunity tables are filled before kr7200AniAttach runs. The first failure ends the
    // sequence.
    uint32_t status = kr7200RadioAttach(kh);
    if (status != KH_OK)
        return status;
    status = kr7200EepromAttach(kh);
    if (status != KH_OK)
        return status;
    kr7200CopyCustomerData(kh);
    status = kr7200RfAttach(kh);
    if (status != KH_OK)
        return status;
    kr7200InitNoiseImmunityTables(kh);
    kr7200AniAttach(kh);
    return KH_OK;
}

uint32_t kr7200RfAttach(kel_hal* kh)
{
    uint32_t status = KH_OK;
    if (!kr7210RfAttach(kh, &status)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: RF setup failed, status %u\n", __func__, status);
        // A failure that left status at KH_OK is reported as out of memory, so the caller does not
        // take it for success.
        return status != KH_OK ? status : KH_STATUS_NO_MEMORY;
    }
    return KH_OK;
}

uint32_t kr7200InitMacAddr(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    static const uint32_t params[3] = {KR7200_EEP_MAC_MSW, KR7200_EEP_MAC_MID, KR7200_EEP_MAC_LSW};
    uint8_t mac[6];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 3; i++) {
        // Each word holds two address bytes, high byte first: 0x0203 gives 02 and then 03.
        const uint32_t word = kr7200EepromGetParam(kh, params[i]) & 0xFFFF;
        // Three 16-bit words add up to 0 only when all are zero, and to 0x2FFFD, which is 3 *
        // 0xFFFF, only when all are 0xFFFF, so the sum alone finds both blank addresses.
        sum += word;
        mac[2 * i] = (uint8_t)(word >> 8);
        mac[2 * i + 1] = (uint8_t)word;
    }
    /* A group address names no adapter: refused like the two blank ones. */
    if (sum == 0 || sum == 0x2FFFD || (mac[0] & 1)) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: mac address read failed: %s\n", __func__,
                            kel_hal_mac_to_text(mac));
        return KH_STATUS_MAC_ADDR_FAILED;
    }
    // kh_mac_addr is written only once the address has passed, so a refused one leaves the old
    // value.
    for (uint32_t i = 0; i < 6; i++)
        kr->kh_mac_addr[i] = mac[i];
    return KH_OK;
}

void kr7200InitNoiseImmunityTables(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    static const int32_t total_desired[KR7200_NI_LEVELS] = {-55, -55, -55, -55, -62};
    static const int32_t coarse_high[KR7200_NI_LEVELS] = {-14, -14, -14, -14, -12};
    static const int32_t coarse_low[KR7200_NI_LEVELS] = {-64, -64, -64, -64, -70};
    static const int32_t firpwr[KR7200_NI_LEVELS] = {-78, -78, -78, -78, -80};
    // Levels 0 to 3 share the same values; only level 4 differs, with a desired total of -62
    // against -55.
    for (uint32_t i = 0; i < KR7200_NI_LEVELS; i++) {
        kr->kh_ni_total_desired[i] = total_desired[i];
        kr->kh_ni_coarse_high[i] = coarse_high[i];
        kr->kh_ni_coarse_low[i] = coarse_low[i];
        kr->kh_ni_firpwr[i] = firpwr[i];
    }
}

uint32_t kr7200CopyCustomerData(kel_hal* kh)
{
    const uint8_t* data = kr7200EepromGetCustomerData(kh);
    // With the terminating zero added below, kh_customer_data needs room for 13 bytes.
    for (uint32_t i = 0; i < CUSTOMER_DATA_BYTES; i++)
        kh->kh_customer_data[i] = data[i];
    kh->kh_customer_data[CUSTOMER_DATA_BYTES] = 0;
    return 1;
}

void kr7200PcieSerdesPowerDown(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    // Only revision 1 and later of these two versions take the sequence; other chips return
    // without a write.
    if (!((mac == KR7200_MAC_VOR || mac == KR7200_MAC_VOR_PCI) && kh->kh_mac_rev >= 1))
        return;
    for (uint32_t v : SERDES_POWER_DOWN)
        wr(kh, REG_SERDES, v);
    wr(kh, REG_SERDES2, 0);
}

void kr7200DetachRadioParts(kel_hal* kh)
{
    kr7200AniDetach(kh);
    const kr7200_radio_ops& ops = kr7200_from_hal(kh)->kh_radio_ops;
    // The backend's detach is optional, since a failed attach can get here before kr7200RfAttach
    // has run.
    if (ops.detach)
        ops.detach(kh);
}

void kr7200Detach(kel_hal* kh)
{
    if (!kh)
        return;
    // The chip should be awake for the register access below. A failed wake is only logged, so
    // that the memory is freed all the same.
    if (!kr7200SetPowerMode(kh, KR7200_PM_AWAKE, true))
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: failed to wake up chip\n", __func__);
    const kel_hal_config_common& cfg = kh->kh_config.kc_common;
    if ((cfg.kc_pcie_wa & (1u << 14)) && cfg.kc_pcie_wa_companion)
        rmw(kh, REG_PCIE_WA, 1u << 14, 0);
    kr7200DetachRadioParts(kh);
    // Sleep follows the steps that may still touch the chip. The print module lives inside kh, so
    // it is unregistered before kh is freed, and nothing may use kh afterwards.
    kr7200SetPowerMode(kh, KR7200_PM_FULL_SLEEP, true);
    kdl_print_module_unregister(nullptr, &kh->kh_print_module);
    OS_FREE(kh->kh_os_context, kh);
}
