// The kr7100 family's answers to the device layer's configuration questions
// and its small configuration operations: capability queries and settings,
// wireless modes and rate tables, the regulatory-domain word, descriptor
// geometry, per-packet power control, the PCU's operating mode, LEDs, the
// antenna switch, the RF-kill switch, the MAC clock set-up and the
// noise-floor adjustment of its radios.
#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_rates.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

/* (threshold MHz, adjustment): the first row below the channel decides. */
struct nf_row {
    // Exclusive lower bound: a channel exactly on the threshold falls through to the next row.
    uint16_t above;
    int16_t adjust;
};
// Rows must stay in descending order, because the first match wins. 5700 MHz fails 5790 and 5730,
// passes 5690 and yields 9; a 2.4 GHz channel reaches the last row and yields 0.
const nf_row nf_adjust_rows[] = {{5790, 11}, {5730, 10}, {5690, 9}, {5660, 8}, {5610, 7}, {5530, 5},
                                 {5450, 4},  {5379, 2},  {5209, 0}, {3000, 1}, {0, 0}};
// The same thresholds with values that fall and then rise again: 5825 MHz gives 6, 5500 gives 0
// and 5180 gives 5.
const nf_row kr7110_nf_rows[] = {{5790, 6}, {5730, 4}, {5690, 3}, {5660, 2}, {5610, 1}, {5530, 0},
                                 {5450, 0}, {5379, 1}, {5209, 3}, {3000, 5}, {0, 0}};

template <size_t N>
int16_t nf_adjust(const nf_row (&rows)[N], uint16_t mhz)
{
    for (const nf_row& r : rows)
        if (mhz > r.above)
            return r.adjust;
    // Reached with these tables only when mhz is 0, since their last row matches anything above
    // zero.
    return 0;
}

}  // namespace

// Sets the flag that capability 16 reports and also writes the register; kr7100SetCapability
// changes the flag alone.
void kr7100EnableTpc(kel_hal* kh)
{
    kh->kh_config.kh_tpcEnabled = 1;
    KH_REG_WRITE(kh, 0x993C, 0x7F);
}

// Reapplies the operating mode already stored in the hal; it does not choose a new one.
void kr7100SetPcuConfig(kel_hal* kh) { kr7100SetOperatingMode(kh, kh->kh_opmode); }

int16_t kr7100GetNfAdjust(kel_hal*, const kel_hal_chan_entry* chan) { return nf_adjust(nf_adjust_rows, chan->channel); }

int16_t kr7110GetNfAdjust(kel_hal*, const kel_hal_chan_entry* chan) { return nf_adjust(kr7110_nf_rows, chan->channel); }

// Kept in software only: no register is written, and kr7100GetAuxWord returns the last value
// stored.
void kr7100SetAuxWord(kel_hal* kh, uint32_t value) { kr7100_from_hal(kh)->kh_auxWord = value; }

uint32_t kr7100GetAuxWord(kel_hal* kh) { return kr7100_from_hal(kh)->kh_auxWord; }

uint32_t kr7100GetWlanActiveGpio(kel_hal*, uint32_t, uint32_t value, uint32_t) { return value; }

/* ---- capability queries and settings ------------------------------------------ */

namespace {

constexpr uint32_t REG_PHY_TST = 0xA208;    // bit 13: capability 5
constexpr uint32_t REG_DIAG_SW = 0x8048;
constexpr uint32_t REG_TPC = 0x80E8;
constexpr uint32_t REG_PCICFG = 0x4010;
constexpr uint32_t REG_DEF_ANTENNA = 0x8058;
constexpr uint32_t REG_ANT_SWITCH_A = 0x9960;
constexpr uint32_t REG_ANT_SWITCH_B = 0x9964;
constexpr uint32_t REG_PHY_SELECT = 0x9800;
constexpr uint32_t REG_SLEEP_CLK = 0x8104;
constexpr uint32_t REG_USEC = 0x801C;

// KH_CAP_OFF is the answer for a feature that is known but switched off; absence is reported
// separately as KH_CAP_NOT_SUPPORTED.
uint32_t yes_if(bool on) { return on ? KH_CAP_YES : KH_CAP_OFF; }

// MAC versions 9 and 14 count unconditionally; version 10 counts only up to revision 3 and with
// the stored PCI Express flag set.
bool pcie_board(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return mac == 9 || mac == 14 || (mac == 10 && kh->kh_mac_rev <= 3 && kr7100_from_hal(kh)->kh_isPciExpress);
}

bool radio_7120_class(kel_hal* kh)
{
    // Dropping the low nibble ignores the minor revision, so 0x30 through 0x6F all match.
    const uint32_t major = kh->kh_analog_5ghz_rev & 0xF0;
    return major >= 0x30 && major <= 0x60;
}

// Clearing happens before setting, so a bit named in both masks ends up set. To replace a
// multi-bit field, clear must cover the whole field, or old bits stay mixed into the new value.
void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    KH_REG_WRITE(kh, reg, (KH_REG_READ(kh, reg) & ~clear) | set);
}

}  // namespace

// Answers mostly through the return code; of the cases handled here only 26 and 27 store through
// result, which must then be valid. Ids and sub-ids that break out of the switch go to the generic
// kel_hal_get_capability.
uint32_t kr7100GetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    switch (id) {
    case 1:
        switch (sub_id) {
        case 0: case 1: case 2: case 4: case 5: case 127:
            return KH_CAP_YES;
        default:
            return KH_CAP_NOT_SUPPORTED;
        }
    case 2:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return yes_if(k->kh_staId1Defaults & (1u << 27));
        return (k->kh_miscMode & 4) ? 1 : 0;
    case 3:
        return (k->kh_miscMode & 4) ? 1 : 0;
    case 4:
        return yes_if(k->kh_hasPhyCounters);
    // Sub-id 1 reads the live register, so it sees what kr7100SetCapability wrote there, while
    // capabilities 2 and 19 consult the software copy in kh_staId1Defaults.
    case 5:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return yes_if(KH_REG_READ(kh, REG_PHY_TST) & (1u << 13));
        return KH_CAP_NOT_HANDLED;
    case 16:
        if (sub_id == 1)
            return yes_if(kh->kh_config.kh_tpcEnabled);
        return KH_CAP_YES;
    case 17:
        if (sub_id == 0)
            return yes_if(ee.mode_11a_enable);
        if (sub_id == 1)
            return yes_if(ee.mode_11b_enable || ee.mode_11g_enable);
        return KH_CAP_OFF;
    case 19:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return yes_if(k->kh_staId1Defaults & (1u << 31));
        return KH_CAP_NOT_HANDLED;
    // Sub-id 0 asks whether the feature exists, sub-id 1 whether it is on. kr7100SetCapability
    // tests the same existence bit before it changes the setting.
    case 20:
        if (sub_id == 0)
            return (kh->kh_caps.hc_word1 & (1u << 19)) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
        if (sub_id == 1)
            return yes_if(k->kh_miscMode & (1u << 3));
        return KH_CAP_NOT_HANDLED;
    // The cut is version 5 revision 8: 5.7 is not supported, 5.8 and 6.0 are.
    case 22:
        return (kh->kh_mac_version > 5 || (kh->kh_mac_version == 5 && kh->kh_mac_rev >= 8)) ? KH_CAP_YES
                                                                                           : KH_CAP_NOT_SUPPORTED;
    case 25:
        if (sub_id == 3)
            return pcie_board(kh) ? KH_CAP_NOT_SUPPORTED : KH_CAP_YES;
        break;
    // 26 and 27 come from the software copy of the power register, bits 0-5 and 8-13, so they
    // return the value after the offset and clamp were applied.
    case 26:
        *result = k->kh_tpcRegister & 0x3F;
        return KH_CAP_YES;
    case 27:
        *result = (k->kh_tpcRegister >> 8) & 0x3F;
        return KH_CAP_YES;
    default:
        break;
    }
    return kel_hal_get_capability(kh, id, sub_id, result);
}

// Cases handled here return true and leave status untouched; only the generic fallback receives
// it.
bool kr7100SetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    auto put = [](uint32_t& word, uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; };
    switch (id) {
    // Changes only the stored defaults word; nothing reaches the chip in this call. Case 19 works
    // the same way on bit 31.
    case 2:
        put(k->kh_staId1Defaults, 1u << 27, value != 0);
        return true;
    case 5:
        rmw(kh, REG_PHY_TST, 1u << 13, value ? 1u << 13 : 0);
        return true;
    // The copy in kh_diagReg is updated together with the register so the two agree.
    case 11:
        k->kh_diagReg = value;
        KH_REG_WRITE(kh, REG_DIAG_SW, value);
        return true;
    case 16:
        kh->kh_config.kh_tpcEnabled = value != 0;
        return true;
    case 19:
        put(k->kh_staId1Defaults, 1u << 31, value != 0);
        return true;
    case 20:
        if (kh->kh_caps.hc_word1 & (1u << 19)) {
            put(k->kh_miscMode, 1u << 3, value != 0);
            return true;
        }
        break;
    case 26:
    case 27: {
        // The sum is held as signed so that a result below zero can be caught. With an offset of
        // 6, a value of 60 becomes 66 and is clamped to 63, the largest the six-bit field holds.
        int32_t p = (int32_t)value + k->kh_powerOffset;
        if (p > 63)
            p = 63;
        if (p < 0)
            p = 0;
        // Only the chosen field is replaced; the rest of the word is kept. For id 27 a final power
        // of 20 is stored as 0x1400.
        const uint32_t shift = id == 26 ? 0 : 8;
        k->kh_tpcRegister = (k->kh_tpcRegister & ~(0x3Fu << shift)) | ((uint32_t)p << shift);
        KH_REG_WRITE(kh, REG_TPC, k->kh_tpcRegister);
        return true;
    }
    default:
        break;
    }
    return kel_hal_set_capability(kh, id, sub_id, value, status);
}

bool kr7100GetDiagState(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                        uint32_t* result_size)
{
    return kel_hal_getdiagstate(kh, request, args, args_size, result, result_size);
}

/* ---- modes, rate tables, domain, descriptors --------------------------------------- */

uint32_t kr7100GetWirelessModes(kel_hal* kh)
{
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    uint32_t modes = 0;
    // The turbo disable flags remove only the turbo variants, never the base mode. With no mode
    // enabled in the EEPROM image the result is 0.
    if (ee.mode_11a_enable)
        modes = ee.turbo5_disable ? KH_MODE_11A : KH_MODE_11A | KH_MODE_TURBO | KH_MODE_108A;
    if (ee.mode_11b_enable)
        modes |= KH_MODE_11B;
    if (ee.mode_11g_enable)
        modes |= ee.turbo2_disable ? KH_MODE_11G : KH_MODE_11G | KH_MODE_108G;
    return modes;
}

// Returns a pointer into the hal's own kh_rateTables, so the caller must not free it. An unknown
// mode gives null.
kel_hal_rate_table* kr7100GetRateTable(kel_hal* kh, uint32_t mode)
{
    struct mode_table {
        uint32_t mode;
        kr7100_rate_table_id id;
        const kel_hal_rate_table* fixed;
    };
    static const mode_table tables[] = {
        {KH_MODE_11A, KR7100_RT_11A, &kr7100_rates_11a},
        {KR7100_MODE_11A_HALF, KR7100_RT_HALF, &kr7100_rates_half},
        {KR7100_MODE_11A_QUARTER, KR7100_RT_QUARTER, &kr7100_rates_quarter},
        {KH_MODE_TURBO, KR7100_RT_TURBO, &kr7100_rates_turbo},
        {KH_MODE_11B, KR7100_RT_11B, &kr7100_rates_11b},
        {KH_MODE_11G, KR7100_RT_11G, &kr7100_rates_11g},
        {KH_MODE_108G, KR7100_RT_108G, &kr7100_rates_108g},
        {KR7100_MODE_0100, KR7100_RT_MODE100, &kr7100_rates_mode100},
    };
    // Only plain 11a is redirected. Without a current channel the full-width table is used, and
    // the half flag wins if both width flags are set.
    if (mode == KH_MODE_11A && kh->kh_curchan) {
        /* 11a on a narrow current channel: that width's table. */
        if (kh->kh_curchan->channel_flags & CHANNEL_HALF)
            mode = KR7100_MODE_11A_HALF;
        else if (kh->kh_curchan->channel_flags & CHANNEL_QUARTER)
            mode = KR7100_MODE_11A_QUARTER;
    }
    for (const mode_table& m : tables) {
        if (m.mode != mode)
            continue;
        // The fixed tables are const, so each hal works on its own copy, filled on first use; a
        // rate_count of 0 marks a slot not yet filled. The set-up call below runs on every
        // request, not just the first.
        kel_hal_rate_table* rt = &kr7100_from_hal(kh)->kh_rateTables[m.id];
        if (rt->rate_count == 0)
            *rt = *m.fixed;
        kel_hal_setup_rate_table(kh, rt);
        return rt;
    }
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid mode 0x%x\n", __func__, mode);
    return nullptr;
}

// Asking for the current domain succeeds even when the protect bit is set. Otherwise a domain can
// be set only while the current one is 0: after 0 becomes 0x10, a request for 0x30 is refused.
// Only the hal's field changes, and status may be null.
bool kr7100SetRegulatoryDomain(kel_hal* kh, uint16_t regdomain, uint32_t* status)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (regdomain == kh->kh_current_rd)
        return true;
    if (k->kh_eeProtect & 0x80) {
        if (status)
            *status = 11;
        return false;
    }
    if (kh->kh_current_rd == 0) {
        kh->kh_current_rd = regdomain;
        return true;
    }
    if (status)
        *status = KH_STATUS_RESET_FAILED;
    return false;
}

// The values are positional, so they depend on the field order of kel_hal_desc_info.
void kr7100GetDescInfo(kel_hal*, kel_hal_desc_info* info) { *info = kel_hal_desc_info{2, 4, 6, 2, 2, 2, 4, 2}; }

uint32_t kr7100SelectAntConfig(kel_hal*, uint32_t) { return KH_STATUS_NOT_HANDLED; }

uint32_t kr7100SetProxySta(kel_hal*, bool) { return KH_CAP_NOT_SUPPORTED; }

/* ---- LEDs, antennas, RF kill, clock ------------------------------------------------ */

void kr7100SetLedState(kel_hal* kh, uint32_t state)
{
    static const uint32_t led[7] = {0, 1, 1, 1, 1, 2, 2};
    // Ignoring larger states also keeps the index inside the seven-entry table.
    if (state > 6)
        return;
    rmw(kh, REG_PCICFG, 3u << 5, led[state] << 5);
}

// Bit 19 is set either way and bit 18 carries on or off. kr7100SetPowerLedState sets bit 19 too
// and uses bit 17 for its own state.
void kr7100SetNetworkLedState(kel_hal* kh, uint32_t on) { rmw(kh, REG_PCICFG, 3u << 18, (on ? 3u : 2u) << 18); }

void kr7100SetPowerLedState(kel_hal* kh, uint32_t on)
{
    rmw(kh, REG_PCICFG, (1u << 19) | (1u << 17), (1u << 19) | (on ? 1u << 17 : 0));
}

// Flags and setting are both checked before anything is stored or written, so a false return
// leaves the registers and kh_antennaSetting as they were.
bool kr7100SetAntennaSwitch(kel_hal* kh, uint32_t setting, const kel_channel* chan, uint8_t*, uint8_t*, uint8_t*)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    uint32_t flags = chan->channel_flags;
    // On these MACs a CCK channel is looked up as OFDM. Only the local copy of the flags changes,
    // not the caller's channel.
    if ((kh->kh_mac_version == 14 || kh->kh_mac_version == 15) && (flags & CHANNEL_CCK))
        flags = (flags & ~CHANNEL_CCK) | CHANNEL_OFDM;
    uint32_t mode;
    // The mask drops unrelated flag bits so that the remaining ones can be compared for an exact
    // match.
    switch (flags & 0x701E0) {
    case CHANNEL_B:
        mode = 1;
        break;
    case CHANNEL_G:
        mode = 2;
        break;
    case CHANNEL_A:
        mode = 0;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel flags 0x%x\n", __func__, flags);
        return false;
    }
    // Each mode has ten entries, five per register, placed at bits 0, 6, 12, 18 and 24. They are
    // not masked, so each must fit six bits or it spills into its neighbour. The cast keeps the
    // 24-bit shift out of signed arithmetic.
    const uint16_t* x = k->kh_eeImage.ant_ctl[mode];
    uint32_t a = x[0] | (x[1] << 6) | (x[2] << 12) | (x[3] << 18) | ((uint32_t)x[4] << 24);
    uint32_t b = x[5] | (x[6] << 6) | (x[7] << 12) | (x[8] << 18) | ((uint32_t)x[9] << 24);
    // Setting 0 keeps the two words distinct; 1 and 2 load both registers with the first or the
    // second word.
    switch (setting) {
    case 0:
        break;
    case 1:
        b = a;
        break;
    case 2:
        a = b;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: bad antenna setting %u\n", __func__, setting);
        return false;
    }
    k->kh_antennaSetting = setting;
    KH_REG_WRITE(kh, REG_ANT_SWITCH_A, a);
    KH_REG_WRITE(kh, REG_ANT_SWITCH_B, b);
    return true;
}

void kr7100SetDefAntenna(kel_hal* kh, uint32_t antenna) { KH_REG_WRITE(kh, REG_DEF_ANTENNA, antenna & 7); }

void kr7100EnableRfKill(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // Bits 2-7 hold the pin and bit 1 the polarity: a word of 0x16 means pin 5, polarity 1.
    const uint32_t pin = (kh->kh_rfkill_word >> 2) & 0x3F;
    const uint32_t polarity = (kh->kh_rfkill_word >> 1) & 1;
    kh->kh_gpio_cfg_input(kh, pin);
    rmw(kh, REG_PHY_SELECT, 0, 1u << 13);
    // The first call waits for the configured polarity. The flag is not cleared here, so later
    // calls take the path below.
    if (!k->kh_rfKillArmed) {
        k->kh_rfKillArmed = 1;
        kh->kh_gpio_set_intr(kh, pin, polarity);
        return;
    }
    /* Armed before: wait for the level the pin is not at now. */
    const uint32_t level = kh->kh_gpio_get(kh, pin);
    // With polarity 1, a pin now at 1 is armed for 0, and a pin at 0 is armed for 1. Arming for
    // the present level would signal no change.
    kh->kh_gpio_set_intr(kh, pin, level != polarity ? polarity : !polarity);
}

void kr7100SetupClock(kel_hal* kh, uint32_t)
{
    rmw(kh, REG_PCICFG, (3u << 24) | (1u << 1), 0);
    KH_REG_WRITE(kh, REG_SLEEP_CLK, 1);
    KH_REG_WRITE(kh, 0x9870, 0x1F);
    KH_REG_WRITE(kh, 0x9874, 0x7F);
    uint32_t v9878;
    // MAC version 15 picks by regulatory domain, after the stored word has been translated; other
    // versions pick by a chip flag.
    if (kh->kh_mac_version == 15) {
        const uint16_t rd = kel_hal_regdomain_of_country(kh, kh->kh_current_rd);
        const bool low = rd == 0x07 || rd == 0x08 || (rd >= 0x30 && rd <= 0x39) || rd == 0x3C || rd == 0x68;
        v9878 = low ? 2 : 10;
    } else {
        v9878 = (kr7100_from_hal(kh)->kh_chipFlags & KR7100_CHIP_ALT_CLOCK) ? 50 : 14;
    }
    KH_REG_WRITE(kh, 0x9878, v9878);
    KH_REG_WRITE(kh, 0x99F0, 12);
    KH_REG_WRITE(kh, 0x99F4, 0xFF);
    // Version 15 shares the value 20 with the 7120-class radios, but the register below tests the
    // radio alone.
    KH_REG_WRITE(kh, 0x99F8, (radio_7120_class(kh) || kh->kh_mac_version == 15) ? 20 : 24);
    rmw(kh, REG_USEC, 0x7Fu << 7, (radio_7120_class(kh) ? 39u : 31u) << 7);
}

// Does nothing, so the values written by kr7100SetupClock stay in place.
void kr7100RestoreClock(kel_hal*, uint32_t) {}
