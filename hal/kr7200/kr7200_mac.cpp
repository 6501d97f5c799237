// Addresses, TSF, timing, LEDs, the card-present check, RF kill and PCIe
// power save of the kr7200 family.
#include "hal/kr7200/kr7200_mac.h"

#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_ini.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7200_state.h"
#include "hal/kr7300/kr7300_mac.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7200_reg;

namespace {

// Small register operations that mostly stand alone, joined by the state they keep in the handle.
// The address and timing setters store what they were given there, and the timing ones check the
// range in microseconds before converting to clocks, which double on 40 MHz channels. Reads of the
// 64-bit TSF and the TSF reset need several accesses in a fixed order. PCIe power save is the
// longest path: it may load the SerDes words and then sets or relaxes the workaround register
// according to chip version and power direction.
constexpr uint32_t REG_BSSID_LO = 0x8008;
constexpr uint32_t REG_BSSID_HI = 0x800C;
constexpr uint32_t REG_BSSMSK_LO = 0x80E0;
constexpr uint32_t REG_BSSMSK_HI = 0x80E4;
constexpr uint32_t REG_TSF_L32 = 0x804C;
constexpr uint32_t REG_TSF_U32 = 0x8050;
constexpr uint32_t REG_TSF2_L32 = 0x8390;
constexpr uint32_t REG_SLP32_MODE = 0x8244;
constexpr uint32_t SLP32_TSF_WRITE_STATUS = 1u << 21;
constexpr uint32_t TSF_WRITE_POLLS = 10;
constexpr uint32_t REG_RESET_TSF = 0x8020;
constexpr uint32_t RESET_TSF_ONE_SHOT = 0x01000000;
constexpr uint32_t REG_SLOT = 0x1070;
constexpr uint32_t REG_TIME_OUT = 0x8014;
// Serves both as the largest count accepted and as the mask of the 14-bit field in REG_TIME_OUT.
constexpr uint32_t ACK_TIMEOUT_MAX = 0x3FFF;
constexpr uint32_t SLOT_TIME_MIN = 9;
constexpr uint32_t SLOT_TIME_MAX_CLKS = 0xFFFF;
constexpr uint32_t REG_LED = 0x1F04;
constexpr uint32_t REG_SREV = 0x4020;
constexpr uint32_t REG_PCIE_WA = 0x4004;
constexpr uint32_t REG_HOST_MISC = 0x4014;
constexpr uint32_t HOST_MISC_PCIE_WA_ON = 1u << 19;
constexpr uint32_t REG_SERDES = 0x4040;
constexpr uint32_t REG_SERDES2 = 0x4044;
constexpr uint32_t REG_570C = 0x570C;

/* LED state number to the 0x1F04 bits 10-11 field. */
constexpr uint8_t LED_STATE_FIELD[8] = {0, 2, 2, 2, 2, 1, 1, 0};

/* The two-chip members' SerDes words, then 0 to 0x4044. */
constexpr uint32_t SERDES_TWO_CHIP[] = {0x9248FC00, 0x24924924, 0x28000039, 0x53160824, 0xE5980579,
                                        0x001DEFFF, 0x1AAABE40, 0xBE105554, 0x000E3007};

// False while no channel is set, so clock conversions then use the undoubled value.
inline bool ht40(const kel_hal* kh)
{
    return kh->kh_curchan && (kh->kh_curchan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS));
}

inline bool mac_is(const kel_hal* kh, uint32_t v) { return kh->kh_mac_version == v; }

// Picks the words by chip version and revision. They go one after another into the same register,
// so their sequence must be kept, and 0x4044 is written after the last.
void write_serdes(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    if (mac < KR7200_MAC_KR7220) {
        for (uint32_t v : SERDES_TWO_CHIP)
            wr(kh, REG_SERDES, v);
        wr(kh, REG_SERDES2, 0);
    } else if (mac == KR7200_MAC_KR7220 && kh->kh_mac_rev == 0) {
        // The clock-request setting changes just the sixth word, in its lowest bit.
        const uint32_t words[] = {0x9248FD00, 0x24924924, 0xA8000019, 0x13160820, 0xE5980560,
                                  kh->kh_config.halPcieClockReq ? 0x401DEFFCu : 0x401DEFFDu,
                                  0x1AAABE40, 0xBE105554, 0x00043007};
        for (uint32_t v : words)
            wr(kh, REG_SERDES, v);
        wr(kh, REG_SERDES2, 0);
    } else {
        // The remaining chips take their words from the initialisation table held in the handle.
        uint32_t count = 0;
        kr7200IniWrite(kh, &kr7200_from_hal(kh)->kh_ini.pcie_serdes, 1, &count, 0);
    }
    // Applies to all three branches, so the caller goes on to the workaround register only after
    // the pause.
    OS_DELAY(1000);
}

}  // namespace

/* ---- addresses ----------------------------------------------------------------------------- */

void kr7200GetMacAddress(kel_hal* kh, uint8_t* mac) { std::memcpy(mac, kr7200_from_hal(kh)->kh_mac_addr, 6); }

// Changes the handle's copy alone; no register is written here.
bool kr7200SetMacAddress(kel_hal* kh, const uint8_t* mac)
{
    std::memcpy(kr7200_from_hal(kh)->kh_mac_addr, mac, 6);
    return true;
}

void kr7200GetBssIdMask(kel_hal* kh, uint8_t* mask) { std::memcpy(mask, kr7200_from_hal(kh)->kh_bssid_mask, 6); }

bool kr7200SetBssIdMask(kel_hal* kh, const uint8_t* mask)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    std::memcpy(kr->kh_bssid_mask, mask, 6);
    // The first four bytes fill the low register and the last two the bottom half of the high one.
    wr(kh, REG_BSSMSK_LO, kdl_le32(kr->kh_bssid_mask));
    wr(kh, REG_BSSMSK_HI, kdl_le16(kr->kh_bssid_mask + 4));
    return true;
}

void kr7200WriteAssocid(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    std::memcpy(kr->kh_bssid, bssid, 6);
    kr->kh_assoc_id = assoc_id;
    wr(kh, REG_BSSID_LO, kdl_le32(kr->kh_bssid));
    // Shares the register between the last two BSSID bytes (bits 0-15) and the association id
    // (bits 16-29). The top two id bits are masked off: 0xC001 is written as 0x0001 in that field.
    wr(kh, REG_BSSID_HI, kdl_le16(kr->kh_bssid + 4) | (((uint32_t)assoc_id << 16) & 0x3FFF0000));
}

void kr7200ForceTsfSync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id)
{
    // The operating mode is set to station before the BSSID and id are written.
    kr7200SetOperatingMode(kh, HAL_M_STA);
    kr7200WriteAssocid(kh, bssid, assoc_id);
}

void kr7200SetPcuConfig(kel_hal* kh) { kr7200SetOperatingMode(kh, kh->kh_opmode); }

/* ---- TSF ------------------------------------------------------------------------------------ */

uint32_t kr7200GetTsf32(kel_hal* kh) { return rd(kh, REG_TSF_L32); }

/* The low word can wrap between the two reads: the high word is read again
   and, when it moved, the pair once more. */
uint64_t kr7200GetTsf64(kel_hal* kh)
{
    uint32_t high = rd(kh, REG_TSF_U32);
    uint32_t low = rd(kh, REG_TSF_L32);
    const uint32_t again = rd(kh, REG_TSF_U32);
    // Say high reads 5, the low word wraps and reads 3, and high then reads 6. Joining 5 with 3
    // would give a time 2^32 too small; taking 6 with a fresh low word avoids that.
    if (again != high) {
        high = again;
        low = rd(kh, REG_TSF_L32);
    }
    return ((uint64_t)high << 32) | low;
}

// All ones is the answer on chips other than the KR7240, so callers must not take it for a time.
uint32_t kr7200GetTsf2_32(kel_hal* kh)
{
    return mac_is(kh, KR7200_MAC_KR7240) ? rd(kh, REG_TSF2_L32) : 0xFFFFFFFF;
}

uint64_t kr7200GetTsf2_64(kel_hal* kh)
{
    if (!mac_is(kh, KR7200_MAC_KR7240))
        return ~0ull;
    const uint64_t high = rd(kh, REG_TSF_U32);
    return (high << 32) | rd(kh, REG_TSF_L32);
}

void kr7200ResetTsf(kel_hal* kh)
{
    // Waits for an earlier TSF write to finish, up to ten delays. If the status bit is still set
    // at the eleventh read, the time-out is logged and the reset is written all the same.
    uint32_t waits = 0;
    while (rd(kh, REG_SLP32_MODE) & SLP32_TSF_WRITE_STATUS) {
        if (waits == TSF_WRITE_POLLS) {
            kel_hal_debug_print(kh, KH_DBG_RESET, "%s: KR_SLP32_TSF_WRITE_STATUS limit exceeded\n", __func__);
            break;
        }
        OS_DELAY(10);
        waits++;
    }
    wr(kh, REG_RESET_TSF, RESET_TSF_ONE_SHOT);
}

/* ---- timing --------------------------------------------------------------------------------- */

uint32_t kr7200UsecToClksHt40(kel_hal* kh, uint32_t us)
{
    const uint32_t clks = kel_hal_usec_to_clks(kh, us);
    // Twice as many clocks cover the same time at 40 MHz: a result of 396 becomes 792.
    return ht40(kh) ? clks * 2 : clks;
}

bool kr7200SetSlotTime(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // The upper limit is the time that 0xFFFF clocks stand for, so it follows the current clock
    // rate.
    if (us < SLOT_TIME_MIN || us > kr7300_clks_to_usec(kh, SLOT_TIME_MAX_CLKS)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad slot time %u\n", __func__, us);
        // A refused value leaves the register alone but forgets the stored time, so the handle no
        // longer claims a valid setting.
        kr->kh_slot_time = KR7200_TIMING_UNSET;
        return false;
    }
    wr(kh, REG_SLOT, kr7200UsecToClksHt40(kh, us));
    kr->kh_slot_time = us;
    return true;
}

bool kr7200SetAckTimeout(kel_hal* kh, uint32_t us)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (us > kr7300_clks_to_usec(kh, ACK_TIMEOUT_MAX)) {
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: bad ack timeout %u\n", __func__, us);
        kr->kh_ack_timeout = KR7200_TIMING_UNSET;
        return false;
    }
    // Only the low 14 bits are replaced; the rest of the register keeps its content.
    rmw(kh, REG_TIME_OUT, ACK_TIMEOUT_MAX, kr7200UsecToClksHt40(kh, us) & ACK_TIMEOUT_MAX);
    kr->kh_ack_timeout = us;
    return true;
}

uint32_t kr7200GetAckTimeout(kel_hal* kh) { return kr7300_clks_to_usec(kh, rd(kh, REG_TIME_OUT) & ACK_TIMEOUT_MAX); }

uint32_t kr7200SetQuiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags)
{
    // Nothing is masked, so period and next_start must fit in 16 bits or they spill into duration
    // and flags.
    wr(kh, 0x8100, period | (duration << 16));
    wr(kh, 0x80FC, next_start | (flags << 16));
    return 0;
}

uint32_t kr7200SetProxySTA(kel_hal* kh, bool on)
{
    // Bits 1, 6 and 7 are switched together.
    rmw(kh, 0x8300, on ? 0 : 0xC2, on ? 0xC2 : 0);
    return 0;
}

/* ---- LEDs ------------------------------------------------------------------------------------ */

void kr7200SetLedState(kel_hal* kh, uint32_t state)
{
    // The mask keeps the index inside the eight-entry table. State 5 maps to 1 and writes 0x400;
    // state 2 maps to 2 and writes 0x800.
    rmw(kh, REG_LED, 0xC00, (uint32_t)LED_STATE_FIELD[state & 7] << 10);
}

void kr7200SetPowerLedState(kel_hal* kh, uint32_t on)
{
    // Bit 9 is set either way; bit 7 alone tells on from off.
    rmw(kh, REG_LED, (1u << 7) | (1u << 9), on ? (1u << 7) | (1u << 9) : 1u << 9);
}

// Works like the power LED: bit 9 stays set and bit 8 carries the state.
void kr7200SetNetworkLedState(kel_hal* kh, uint32_t on) { rmw(kh, REG_LED, 0x300, on ? 0x300 : 0x200); }

/* ---- the card, RF kill, baseband -------------------------------------------------------------- */

bool kr7200DetectCardPresent(kel_hal* kh)
{
    uint32_t v = rd(kh, REG_SREV);
    uint32_t version, rev;
    // A low byte of 0xFF selects the wider layout, with the version in bits 18-31 and the revision
    // in bits 8-11: 0x000C02FF gives version 0xC0, revision 2. Otherwise both sit in the low byte,
    // and 0xD2 gives version 0xD, revision 2.
    if ((v & 0xFF) == 0xFF) {
        v = rd(kh, REG_SREV);
        version = (v & 0xFFFC0000) >> 12;
        rev = (v >> 8) & 0xF;
    } else {
        version = (v >> 4) & 0xF;
        rev = v & 0x7;
    }
    // An absent card reads all ones, which decodes to version 0xFFFC0 and revision 0xF and so
    // fails against the values of a real chip.
    return version == kh->kh_mac_version && rev == kh->kh_mac_rev;
}

void kr7200EnableRfKill(kel_hal* kh)
{
    // Each pin owns two bits in 0x404C, so for pin 3 the bits cleared below are 0xC0.
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    rmw(kh, 0x4054, 0, 1u << 15);
    rmw(kh, 0x405C, 0xF0, 0);
    /* The RF-silent pin as an input: its two output-enable bits clear. */
    rmw(kh, 0x404C, 3u << (2 * kr->kh_rfsilent_gpio), 0);
    rmw(kh, 0x9800, 0, 1u << 13);
}

void kr7200DeactivateBaseband(kel_hal* kh) { wr(kh, 0x981C, 0); }

/* ---- PCIe power save ------------------------------------------------------------------------- */

void kr7200ConfigPciPowerSave(kel_hal* kh, uint32_t restore, uint32_t power_off)
{
    if (!kh->kh_chip_flag)
        return;
    const uint32_t mac = kh->kh_mac_version;
    const bool kr7230e = kr7200IsKr7230E20(kh);
    const uint32_t reg_570c = kh->kh_config.kc_common.kc_reg_570c;
    // Replaces the second byte with 0x6F and keeps the others: 0x12345678 becomes 0x12346F78. It
    // comes before the power-save test, so a setting of 2 does not skip it.
    if (kr7230e && reg_570c)
        wr(kh, REG_570C, (reg_570c & ~0xFF00u) | 0x6F00);
    if (kh->kh_config.halPciePowerSaveEnable == 2)
        return;
    // A non-zero restore skips the SerDes load and its delay.
    if (restore == 0)
        write_serdes(kh);

    const uint32_t configured = kh->kh_config.kc_common.kc_pcie_wa;
    if (power_off == 0) {
        // Bit 14 is held back while powered and comes in on the power-off path, if it was
        // configured.
        uint32_t wa = configured & ~(1u << 14);
        // Zero means nothing was configured, and a default by chip version takes over. For a
        // KR7240 that is 0x004A050B, which the next step turns into 0x004A05CB.
        if (!configured)
            wa = (mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7250 || mac == KR7200_MAC_KR7240) ? 0x004A050B
                 : mac == KR7200_MAC_KR7220                                                           ? 0x0040073B
                                                                                                      : 0x0000073F;
        if (mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7240)
            wa |= 0xC0;
        if (kr7230e)
            wa |= 1u << 23;
        wr(kh, REG_PCIE_WA, wa);
        // Switched on after the value is in place, so the workaround does not start with the old
        // one.
        rmw(kh, REG_HOST_MISC, 0, HOST_MISC_PCIE_WA_ON);
    } else {
        // The reverse order of power-up: the workaround is switched off before its value changes.
        rmw(kh, REG_HOST_MISC, HOST_MISC_PCIE_WA_ON, 0);
        // Starts from what the register holds now, not from the configured value, so bits not
        // named below survive.
        uint32_t wa = rd(kh, REG_PCIE_WA);
        if (configured & (1u << 14))
            wa |= 1u << 14;
        if (mac == KR7200_MAC_KR7220 || mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7240)
            wa &= ~0xC0u;
        if (mac == KR7200_MAC_KR7220)
            wa |= 1u << 22;
        if (kr7230e)
            wa |= 1u << 23;
        wr(kh, REG_PCIE_WA, wa);
    }
}
