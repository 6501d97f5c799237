// Attach and detach of a kr7100-family chip: the state block, wake and
// reset, the MAC, baseband and radio revisions, the EEPROM's size, version,
// protection and checksum, the parsed image, the radio backend, the station
// address; and the detach that also unwinds a failed attach.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

// Brings a chip from an unknown state to a usable handle, and takes it down again. kr7100NewState
// fills the state block with software defaults, then kr7100AttachChip runs the hardware steps,
// each relying on the ones before: the MAC revision selects the board type, the radio revision and
// checked image feed the capabilities, and those results select the radio backend. The first
// failing step returns its status without cleaning up; kr7100Detach does that and accepts a partly
// built handle.
constexpr uint32_t REG_SREV = 0x4020;
constexpr uint32_t REG_PCICFG = 0x4010;      // EEPROM size code in bits 3-4
constexpr uint32_t REG_PHY_REV = 0x9818;
constexpr uint32_t REG_PHY_SELECT = 0x9800;  // 7: the 5 GHz radio, 0x4007: the 2 GHz one
constexpr uint32_t REG_RADIO_SERIAL = 0x98D0;
constexpr uint32_t REG_RADIO_SHIFT = 0x9880;
constexpr uint32_t REG_RADIO_REV = 0x9C00;
constexpr uint32_t REG_STA_ID0 = 0x8000;
constexpr uint32_t REG_PHY_TEST = 0x9820;

constexpr uint16_t EE_VERSION = 0xC1;
constexpr uint16_t EE_PROTECT = 0x3F;
constexpr uint16_t EE_PROTECT_PCIE = 0x01;
constexpr uint16_t EE_SIZE_UPPER = 0x1C;
constexpr uint16_t EE_SIZE_LOWER = 0x1B;
constexpr uint16_t EE_REGDOMAIN = 0xBF;
constexpr uint16_t EE_CUSTOMER = 0xB0;
constexpr uint16_t EE_MAC = 0x1D;            // three words, most significant at 0x1F
constexpr uint16_t EE_CHECKSUM_START = 0xC0;
// Counted in words from 0xC0, so the default range ends at word 0x3FF.
constexpr uint32_t EE_CHECKSUM_DEFAULT_LEN = 0x340;
constexpr uint16_t EE_MIN_VERSION = 0x3002;

constexpr uint32_t CUSTOMER_DATA_BYTES = 12;
constexpr int16_t NF_DEFAULT = -85;

/* Supported MAC versions with their revision ranges; the first row of a
   version decides. */
struct mac_row {
    uint8_t version, lo, hi;
};
const mac_row kr7100_macs[] = {{5, 2, 15}, {7, 2, 15}, {10, 0, 15}, {9, 0, 15}, {14, 0, 15}, {15, 0, 15}};

/* Reads 0x4010's side effects through 0x00C0 and 0x00CC (read-and-clear
   copies) and starts key-table accesses at 0x8800: diagnostic reads answer 0
   there. */
const kel_hal_reg_range kr7100_diag_unreadable[] = {
    {0x00C0, 0x00C0},
    {0x00CC, 0x00CC},
    {0x8800, 0x97FC},
};

// Tells only that the MAC may sit on a PCI Express board; kh_isPciExpress, set from the EEPROM
// size code, confirms it. It needs the MAC version and revision to be read already.
bool pcie_board(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return mac == 9 || mac == 14 || (mac == 10 && kh->kh_mac_rev <= 3);
}

/* The 2 GHz radio behind a separate chip: select it, read, select 5 GHz again. */
uint16_t read_2ghz_radio(kel_hal* kh)
{
    KH_REG_WRITE(kh, REG_PHY_SELECT, 0x4007);
    OS_DELAY(2000);
    const uint16_t rev = kr7100GetRadioRev(kh);
    KH_REG_WRITE(kh, REG_PHY_SELECT, 7);
    OS_DELAY(2000);
    return rev;
}

uint32_t fail(kel_hal* kh, uint32_t status, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The message is formatted here because the print function is handed a finished string; text
// beyond the buffer is cut off. Returning the status lets a caller report and leave in one
// statement.
uint32_t fail(kel_hal* kh, uint32_t status, const char* format, ...)
{
    char text[KH_PRINT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s", text);
    return status;
}

/* Steps 3-4: revisions and EEPROM size. */
uint32_t check_mac_and_eeprom_size(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // The high nibble is the version and the low one the revision: 0xA3 is MAC 10 revision 3,
    // which pcie_board accepts.
    const uint32_t srev = KH_REG_READ(kh, REG_SREV) & 0xFF;
    kh->kh_mac_version = srev >> 4;
    kh->kh_mac_rev = static_cast<uint16_t>(srev & 0xF);
    if (!kr7100IsMacSupported(static_cast<uint8_t>(kh->kh_mac_version), static_cast<uint8_t>(kh->kh_mac_rev)))
        return fail(kh, KH_STATUS_UNSUPPORTED, "%s: Mac Chip Rev 0x%02x.%x is not supported by this driver\n",
                    __func__, kh->kh_mac_version, kh->kh_mac_rev);

    // Code 2 is the 16k part and is always accepted. Code 0 is accepted only where pcie_board
    // allows it, and then marks the handle as PCI Express, which later selects the protection word
    // and the power-save set-up.
    const uint32_t size = (KH_REG_READ(kh, REG_PCICFG) >> 3) & 3;
    switch (size) {
    case 2:
        return KH_OK;
    case 0:
        if (pcie_board(kh)) {
            k->kh_isPciExpress = 1;
            return KH_OK;
        }
        return fail(kh, KH_STATUS_BAD_IMAGE_SIZE, "%s: EEPROM size = %d. Must be %d (16k).\n", __func__, size, 2);
    case 3:
        return fail(kh, KH_STATUS_BAD_IMAGE_SIZE, "%s: unsupported EEPROM size %u (0x%x) found\n", __func__, size,
                    size);
    default:
        return fail(kh, KH_STATUS_BAD_IMAGE_SIZE, "%s: EEPROM size = %d. Must be %d (16k).\n", __func__, size, 2);
    }
}

/* Steps 11-13: the 5 GHz radio. */
uint32_t check_5ghz_radio(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    // kr7100GetRadioRev reads whichever radio is selected, so the 5 GHz one has to be chosen
    // first.
    KH_REG_WRITE(kh, REG_PHY_SELECT, 7);
    uint16_t rev = kr7100GetRadioRev(kh);
    const uint32_t major = rev & 0xF0;
    bool known = major == 0x10 || major == 0x20 || major == 0x30 || major == 0x50 || major == 0x60 || major == 0xA0;
    if (rev == 0) {
        /* No 5 GHz radio answered: the board's radio by its MAC. */
        known = true;
        // This is the only way to a 0x4x revision, since the list above does not accept one that
        // was read. It depends on kh_phy_rev, which kr7100AttachChip reads beforehand.
        if (mac == 5 && kh->kh_mac_rev == 9 && kh->kh_phy_rev == 0x43)
            rev = 0x46;
        else if (mac == 7 || mac == 11)
            rev = 0x51;
        else if (mac == 10 || mac == 9)
            rev = 0x62;
        else if (mac == 14 || mac == 15)
            rev = 0xA2;
        else
            known = false;
    }
    kh->kh_analog_5ghz_rev = rev;
    if (!known)
        return fail(kh, KH_STATUS_UNSUPPORTED, "%s: 5G Radio Chip Rev 0x%02X is not supported by this driver\n",
                    __func__, rev);
    // Revisions 0x30 to 0x34 are refused and 0x35 is accepted, except on MACs 9 and 10, where this
    // test does not apply.
    if (mac != 9 && mac != 10 && (rev & 0xF0) == 0x30 && (rev & 0xF) < 5)
        return fail(kh, KH_STATUS_UNSUPPORTED,
                    "%s: 7120 Rev 1 is not supported by this driver (analog5GhzRev 0x%x)\n", __func__, rev);
    return KH_OK;
}

/* Steps 14-17: version, protection, checksum. */
uint32_t check_image(kel_hal* kh)
{
    kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    uint16_t version;
    if (!kr7100EepromRead(kh, EE_VERSION, &version))
        return fail(kh, KH_STATUS_READ_FAILED, "%s: unable to read EEPROM version\n", __func__);
    if (version < EE_MIN_VERSION)
        return fail(kh, KH_STATUS_BAD_IMAGE_VERSION, "%s: unsupported EEPROM version %u (0x%x)\n", __func__,
                    version, version);
    // The version is stored before parsing because later steps choose word locations and layouts
    // by it.
    ee.version = version;

    uint16_t protect;
    // Confirmed PCI Express boards keep the protection bits in word 0x01, others in word 0x3F.
    const bool pcie = pcie_board(kh) && kr7100_from_hal(kh)->kh_isPciExpress;
    if (!kr7100EepromRead(kh, pcie ? EE_PROTECT_PCIE : EE_PROTECT, &protect))
        return fail(kh, KH_STATUS_READ_FAILED,
                    pcie ? "%s: cannot read EEPROM protection pciebits; read locked?\n"
                         : "%s: cannot read EEPROM protection bits; read locked?\n",
                    __func__);
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "EEPROM protect 0x%x\n", protect);
    kr7100_from_hal(kh)->kh_eeProtect = protect;

    uint16_t upper;
    if (!kr7100EepromRead(kh, EE_SIZE_UPPER, &upper))
        return fail(kh, KH_STATUS_READ_FAILED, "%s: cannot read EEPROM upper size\n", __func__);
    int32_t length = static_cast<int32_t>(EE_CHECKSUM_DEFAULT_LEN);
    // A zero upper word selects the default length. Otherwise the two words give the end of the
    // image, from which the start is subtracted: upper 1 and lower 0x0400 give 0x400 - 0xC0 =
    // 0x340 words, because the low four bits of upper are dropped.
    if (upper != 0) {
        uint16_t lower;
        if (!kr7100EepromRead(kh, EE_SIZE_LOWER, &lower))
            return fail(kh, KH_STATUS_READ_FAILED, "%s: cannot read EEPROM lower size\n", __func__);
        length = static_cast<int32_t>((((uint32_t)upper & 0xFFF0) << 12) | lower) - EE_CHECKSUM_START;
    }
    /* A length the image cannot hold is no image: nothing to sum, nothing
       past the EEPROM's end to read. */
    if (length <= 0)
        return fail(kh, KH_STATUS_BAD_CHECKSUM, "%s: bad EEPROM checksum 0x%x\n", __func__, 0u);
    uint32_t sum = 0;
    // All words of the range are combined by exclusive or, and an intact image yields 0xFFFF.
    for (uint32_t w = EE_CHECKSUM_START; w < EE_CHECKSUM_START + (uint32_t)length; w++) {
        uint16_t word;
        if (!kr7100EepromRead(kh, w, &word))
            return KH_STATUS_READ_FAILED;
        sum ^= word;
    }
    if (sum != 0xFFFF)
        return fail(kh, KH_STATUS_BAD_CHECKSUM, "%s: bad EEPROM checksum 0x%x\n", __func__, sum);
    return KH_OK;
}

/* Step 18: the fields the parser expects preset. */
void preset_image(kel_hal_legacy_eeprom& ee)
{
    ee.a_pier_count = KH_LEGACY_A_PIERS;
    ee.g2_pier_count = KH_LEGACY_G_PIERS;
    const uint16_t b_piers[KH_LEGACY_G_PIERS] = {2412, 2447, 2484};
    const uint16_t g_piers[KH_LEGACY_G_PIERS] = {2312, 2412, 2484};
    std::memcpy(ee.b_piers, b_piers, sizeof b_piers);
    std::memcpy(ee.g_piers, g_piers, sizeof g_piers);
    for (auto& p : ee.raw_a)
        p.pcdac_count = KH_LEGACY_PCDACS;
    for (auto& p : ee.raw_b)
        p.pcdac_count = KH_LEGACY_PCDACS;
    for (auto& p : ee.raw_g)
        p.pcdac_count = KH_LEGACY_PCDACS;
}

/* Step 24: the radio backend by MAC version and radio revision. */
bool radio_attach(kel_hal* kh, uint32_t* status)
{
    const uint32_t mac = kh->kh_mac_version;
    const uint32_t major = kh->kh_analog_5ghz_rev & 0xF0;
    // The MAC version decides first, and the radio revision only for the rest. MAC 5 with radio
    // 0x46 gets the kr7120 backend, MAC 5 with 0x23 the kr7110 one, and MAC 14 with 0xA2 the
    // kr7150 one.
    if (mac == 10 || mac == 9)
        return kr7140RfAttach(kh, status);
    if (mac == 7 || mac == 11)
        return kr7130RfAttach(kh, status);
    if (major < 0x30 || major > 0x60)
        return (mac == 14 || mac == 15) ? kr7150RfAttach(kh, status) : kr7110RfAttach(kh, status);
    return kr7120RfAttach(kh, status);
}

/* Step 26: the station address, most significant word first. */
uint32_t read_mac_address(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // The sum detects blank EEPROMs: it is 0 only if all three words are 0, and 3 * 0xFFFF only if
    // all three are 0xFFFF.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 3; i++) {
        uint16_t word;
        // The words are read from 0x1F down to 0x1D, high byte first, so 0x0203 at 0x1F starts the
        // address with bytes 02 and 03.
        if (!kr7100EepromRead(kh, EE_MAC + 2 - i, &word))
            return fail(kh, KH_STATUS_READ_FAILED, "%s: cannot read EEPROM location %u\n", __func__, i);
        sum += word;
        k->kh_macAddr[2 * i] = static_cast<uint8_t>(word >> 8);
        k->kh_macAddr[2 * i + 1] = static_cast<uint8_t>(word);
    }
    /* A group address can never be a station's own: refused like an empty one. */
    if (sum == 0 || sum == 3 * 0xFFFF || (k->kh_macAddr[0] & 1))
        return fail(kh, KH_STATUS_MAC_ADDR_FAILED, "%s: mac address read failed: %s\n", __func__,
                    kel_hal_mac_to_text(k->kh_macAddr));
    return KH_OK;
}

}  // namespace

// A version without a row is refused. MAC 7 needs at least revision 2, while MAC 10 is accepted
// from revision 0.
bool kr7100IsMacSupported(uint8_t version, uint8_t revision)
{
    for (const mac_row& r : kr7100_macs)
        if (r.version == version)
            return revision >= r.lo && revision <= r.hi;
    return false;
}

kel_hal_kr7100* kr7100NewState(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                               uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                               uint32_t* status)
{
    // The handle starts from the family's template. On failure status has been passed to the
    // allocator, and kr7100Attach returns null without setting it.
    kel_hal* kh = kel_hal_new_handle(__func__, (uint32_t)sizeof(kel_hal_kr7100), &kr7100_hal_template,
                                     KH_MAGIC_KR7100, devid, osdev, sc, bus_tag, reg_base, os_context, config, status);
    if (!kh)
        return nullptr;
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kh->kh_bus_type = bus_type;
    // This works on the handle's own configuration: mode 2 is turned into 0 for this family, and
    // other values stay.
    uint32_t& mode = kh->kh_config.kel_hal_serialize_reg_mode;
    if (mode == 2)
        mode = 0;
    kel_hal_debug_print(kh, KH_DBG_RESET, "%s: kel_hal_serialize_reg_mode is %d\n", __func__, mode);

    kh->kh_diag_unreadable = kr7100_diag_unreadable;
    kh->kh_diag_unreadable_count = sizeof kr7100_diag_unreadable / sizeof kr7100_diag_unreadable[0];
    kh->kh_regdomain_word[0] = EE_REGDOMAIN;
    kh->kh_regdomain_word_count = 1;
    kh->kh_regdomain_words_named = 1;

    kh->kh_power_limit = 63;
    kh->kh_tp_scale = 0;
    k->kh_ibssWindow = 0;
    k->kh_antennaSetting = kh->kh_config.antennaSwitch;
    k->kh_iqCalState = 0;
    k->kh_staId1Defaults = KR7100_STA_ID1_DEFAULTS;
    kh->kh_config.kh_tpcEnabled = 0;
    k->kh_tpcRegister = KR7100_TPC_REGISTER_DEFAULT;
    k->kh_slotTime = KR7100_TIMING_UNSET;
    k->kh_ackTimeout = KR7100_TIMING_UNSET;
    std::memset(k->kh_bssidMask, 0xFF, sizeof k->kh_bssidMask);
    k->kh_kcReadBack = 0;
    if (bus_type == 0)
        k->kh_chipFlags |= KR7100_CHIP_OPTION_ZERO;
    return k;
}

// Returns KH_OK or the status of the first step that failed. After a failure the caller must run
// kr7100Detach, as kr7100Attach does.
uint32_t kr7100AttachChip(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kel_hal_legacy_eeprom& ee = k->kh_eeImage;

    // The chip has to be awake before its registers are read, so nothing comes ahead of this.
    if (!kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true))
        return fail(kh, KH_STATUS_RESET_FAILED, "%s: couldn't wakeup chip\n", __func__);
    uint32_t st = check_mac_and_eeprom_size(kh);
    if (st != KH_OK)
        return st;
    // No channel has been chosen yet, hence the null. The baseband revision is read only after
    // this reset.
    if (!kr7100ChipReset(kh, nullptr))
        return fail(kh, KH_STATUS_RESET_FAILED, "%s: chip reset failed\n", __func__);
    kh->kh_phy_rev = static_cast<uint16_t>(KH_REG_READ(kh, REG_PHY_REV));

    if (pcie_board(kh) && k->kh_isPciExpress) {
        uint16_t word;
        // A failed read is not fatal here; kh_serdesVariant then keeps its value.
        if (kr7100EepromRead(kh, 2, &word))
            k->kh_serdesVariant = word != 0x40;
        kr7100ConfigPciPowerSave(kh, 0, 0);
    }
    if (!kr7100ChipTest(kh))
        return fail(kh, KH_STATUS_SELFTEST_FAILED, "%s: hardware self-test failed\n", __func__);
    if (kr7100CheckClockOption(kh))
        k->kh_chipFlags |= KR7100_CHIP_ALT_CLOCK;
    else
        k->kh_chipFlags &= ~KR7100_CHIP_ALT_CLOCK;
    if (kh->kh_mac_version > 4)
        KH_REG_WRITE(kh, REG_PCICFG, KH_REG_READ(kh, REG_PCICFG) | (1u << 12));

    // The order matters: with an unsupported radio the image is not examined, and the parser below
    // runs only on an image whose version and checksum have passed.
    if ((st = check_5ghz_radio(kh)) != KH_OK || (st = check_image(kh)) != KH_OK)
        return st;
    // The pier counts and frequencies must be in place before the parser runs.
    preset_image(ee);
    if (!kel_hal_legacy_eeprom_attach(kh, &ee))
        return KH_STATUS_READ_FAILED;
    // Images before 0x5003 get fixed values in these four places on MACs 9 and 10. This follows
    // the parse so that the parser cannot overwrite them.
    if ((kh->kh_mac_version == 9 || kh->kh_mac_version == 10) && ee.version < 0x5003) {
        ee.v5003_pairs[0][0] = 0x8000;
        ee.v5003_pairs[0][1] = 1640;
        ee.v5003_pairs[1][1] = 1200;
        ee.v5003_pairs[2][1] = 0x8000;
    }
    // Only a 5 GHz radio of the 0x10 class is paired with a separate 2 GHz chip, which is looked
    // for only when 11b is enabled and must be of the 0x20 class.
    if (ee.mode_11b_enable && (kh->kh_analog_5ghz_rev & 0xF0) == 0x10) {
        kh->kh_analog_2ghz_rev = read_2ghz_radio(kh);
        if ((kh->kh_analog_2ghz_rev & 0xF0) != 0x20)
            return fail(kh, KH_STATUS_UNSUPPORTED, "%s: 2G Radio Chip Rev 0x%02X is not supported by this driver\n",
                        __func__, kh->kh_analog_2ghz_rev);
    }

    uint16_t domain;
    if (!kr7100EepromRead(kh, EE_REGDOMAIN, &domain))
        return fail(kh, KH_STATUS_READ_FAILED, "%s: cannot read regulator domain from EEPROM\n", __func__);
    // The result is not checked: customer data is optional and does not stop the attach.
    kr7100ReadCustomerData(kh, kh->kh_customer_data);
    ee.regdomain = domain;
    kh->kh_current_rd = domain;

    if (!kr7100FillCapabilityInfo(kh))
        return fail(kh, KH_STATUS_READ_FAILED, "%s:failed kr7100FillCapabilityInfo\n", __func__);
    uint32_t radio_status = KH_OK;
    // The backend has to be filled in before getNfAdjust is copied from it below.
    if (!radio_attach(kh, &radio_status))
        return fail(kh, radio_status, "%s: RF setup failed, status %u\n", __func__, radio_status);

    k->kh_nfDefault = NF_DEFAULT;
    // The pointer refers to a field of the same block, so it stays valid as long as the handle
    // does.
    k->kh_nfPointer = &k->kh_nfDefault;
    /* The channel list seeds each channel's noise-floor history with it. */
    kh->kh_nf_nominal_2ghz = NF_DEFAULT;
    kh->kh_nf_nominal_5ghz = NF_DEFAULT;
    kh->kh_reserved_253 = k->kh_rfBackend.getNfAdjust;
    kr7100InitGainLadder(kh);

    // A bad address fails the attach after the backend has been set up, and kr7100Detach then
    // releases the backend.
    if ((st = read_mac_address(kh)) != KH_OK)
        return st;
    // The level tables and default settings are prepared before kr7100AniAttach sets up the
    // channel states.
    kr7100AniInitLevelTables(kh);
    kr7100AniDefaultConfig(kh);
    kr7100AniAttach(kh);
    return KH_OK;
}

// Also serves a failed attach, so each step has to cope with parts that were never set up; that
// includes kr7100AniDetach when kr7100AniAttach did not run. A null handle is ignored, and the
// handle is gone on return.
void kr7100Detach(kel_hal* kh)
{
    if (!kh)
        return;
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // The steps up to kr7100Disable work on the hardware, so the chip is woken first and put to
    // full sleep only after them.
    kr7100SetPowerMode(kh, KR7100_PM_AWAKE, true);
    kr7100AniDetach(kh);
    if (k->kh_rfBackend.detach)
        k->kh_rfBackend.detach(kh);
    kr7100Disable(kh);
    kr7100SetPowerMode(kh, KR7100_PM_FULL_SLEEP, true);
    kel_hal_legacy_eeprom_detach(kh, &k->kh_eeImage);
    // The print module is part of the handle and must be unregistered before the memory is freed.
    kdl_print_module_unregister(nullptr, &kh->kh_print_module);
    OS_FREE(kh->kh_os_context, kh);
}

// Writes test values to one MAC and one baseband register and reads each back at once. Their
// contents are replaced meanwhile, so this belongs to attach, before the chip is in use. The first
// mismatch ends the test.
bool kr7100ChipTest(kel_hal* kh)
{
    static const uint32_t regs[] = {REG_STA_ID0, REG_PHY_TEST};
    static const uint32_t patterns[] = {0x55555555, 0xAAAAAAAA, 0x66666666, 0x99999999};
    for (uint32_t reg : regs) {
        const uint32_t saved = KH_REG_READ(kh, reg);
        for (uint32_t i = 0; i < 256 + 4; i++) {
            // The counter appears in both halves of the word, so 0x12 writes 0x00120012; four
            // alternating bit patterns follow as steps 256 to 259.
            const uint32_t wr = i < 256 ? (i << 16) | i : patterns[i - 256];
            KH_REG_WRITE(kh, reg, wr);
            const uint32_t rd = KH_REG_READ(kh, reg);
            if (rd != wr) {
                kel_hal_debug_print(kh, KH_DBG_UNMASKABLE,
                                    "%s: address test failed addr: 0x%08x - wr:0x%08x != rd:0x%08x\n", __func__, reg,
                                    wr, rd);
                return false;
            }
        }
        KH_REG_WRITE(kh, reg, saved);
    }
    OS_DELAY(100);
    return true;
}

// Reads the version straight from the EEPROM because attach calls this before check_image has
// stored it. A failed read counts as no, as do an image before 0x5004 and any option word other
// than 1.
bool kr7100CheckClockOption(kel_hal* kh)
{
    if (kh->kh_mac_version != 14)
        return false;
    uint16_t version, option;
    return kr7100EepromRead(kh, EE_VERSION, &version) && version >= 0x5004 && kr7100EepromRead(kh, 11, &option) &&
           option == 1;
}

uint8_t kr7100GetRadioRev(kel_hal* kh)
{
    KH_REG_WRITE(kh, REG_RADIO_SERIAL, 0x1C16);
    // The eight writes clock the revision out of the radio, and it then stands in the top byte of
    // the result register.
    for (int i = 0; i < 8; i++)
        KH_REG_WRITE(kh, REG_RADIO_SHIFT, 0x10000);
    const uint32_t raw = (KH_REG_READ(kh, REG_RADIO_REV) >> 24) & 0xFF;
    // Swapping the nibbles and then reversing all eight bits reverses the bits inside each nibble:
    // raw 0xCA becomes 0xAC and then 0x35.
    const uint32_t swapped = ((raw & 0xF) << 4) | (raw >> 4);
    return static_cast<uint8_t>(kel_hal_reverse_bits(swapped, 8));
}

// The area must hold 12 bytes and is filled low byte first. A failed read stops here and leaves
// the remaining bytes as they were.
void kr7100ReadCustomerData(kel_hal* kh, uint8_t* area)
{
    for (uint32_t i = 0; i < CUSTOMER_DATA_BYTES / 2; i++) {
        uint16_t word;
        if (!kr7100EepromRead(kh, EE_CUSTOMER + i, &word))
            return;
        area[2 * i] = static_cast<uint8_t>(word);
        area[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    // A last byte of 0xFF marks text stored backwards. Five swaps reverse the first 11 bytes, with
    // byte 5 staying in the middle, and the marker becomes a terminating zero.
    if (area[11] == 0xFF) {
        for (uint32_t i = 0; i < 11 / 2; i++) {
            const uint8_t t = area[i];
            area[i] = area[10 - i];
            area[10 - i] = t;
        }
        area[11] = 0;
    }
}

bool kr7100GetChannelEdges(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high)
{
    // The 5 GHz flag is tested first and does not depend on 11a being enabled; the 2 GHz range
    // needs 11b or 11g. When the result is false, low and high are left unset.
    if (flags & CHANNEL_5GHZ) {
        *low = 4915;
        *high = 6100;
        return true;
    }
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    if (ee.mode_11b_enable || ee.mode_11g_enable) {
        *low = 2312;
        *high = 2732;
        return true;
    }
    return false;
}

bool kr7100GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    const kr7100_rf_backend& rf = kr7100_from_hal(kh)->kh_rfBackend;
    // A backend without this entry makes the call return false.
    return rf.getChipPowerLimits ? rf.getChipPowerLimits(kh, chans, nchans) : false;
}

// There are no intervals to hand out, so the count is 0 and the list pointer is cleared if one was
// given.
uint32_t kr7100GetCalIntervals(kel_hal*, kel_hal_cal_interval** list, uint32_t)
{
    if (list)
        *list = nullptr;
    return 0;
}

void kr7100GetChainNoiseFloor(kel_hal* kh, int16_t* nf, const kel_channel* chan)
{
    // Only the first chain has a value. The array needs KH_NF_CHAINS elements, and the others are
    // zeroed so that callers do not read stale numbers.
    nf[0] = kel_hal_get_chan_noise(kh, chan);
    for (uint32_t i = 1; i < KH_NF_CHAINS; i++)
        nf[i] = 0;
}

bool kr7100CheckChannel(kel_hal* kh, const kel_channel* chan) { return kel_hal_checkchannel(kh, chan) != nullptr; }
