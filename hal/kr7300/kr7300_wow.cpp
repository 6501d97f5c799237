// kr7300 wake-on-wireless: patterns, arming with the offload handshake and
// the wake-up decoder.
#include <cstring>

#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_nlo.h"
#include "hal/kr7300/kr7300_pcie_phy.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_timers.h"
#include "hal/kr7300/kr7300_wow.h"

using namespace kr7300_reg;
using namespace kr7300_wow_regs;

namespace {

/* wow_feature bits read here. */
constexpr uint32_t WF_OFFLOAD_MODE = 1u << 0;
// Several of these bits turn something off, so a feature word of zero still gives GTK offload,
// rekey wake and access-point-loss wake; build_ctl inverts them.
constexpr uint32_t WF_GTK_OFFLOAD_OFF = 1u << 7;
constexpr uint32_t WF_GTK_REKEY_WAKE_OFF = 1u << 8;
constexpr uint32_t WF_AP_LOSS_WAKE_OFF = 1u << 9;
constexpr uint32_t WF_NO_MAC_SLEEP = 1u << 10;
constexpr uint32_t WF_ONE_NULL = 1u << 12;
constexpr uint32_t WF_L1_FIX_OFF = 1u << 13;
constexpr uint32_t WF_ECO_BIT14 = 1u << 14;
constexpr uint32_t WF_MCI_STAYS = 1u << 15;
constexpr uint32_t WF_PKT_INDICATE = 1u << 16;
constexpr uint32_t WF_EAP_WAKE = 1u << 17;
constexpr uint32_t WF_TCP_SYN_WAKE = 1u << 18;
constexpr uint32_t WF_NO_L1 = 1u << 21;
constexpr uint32_t WF_NO_PME = 1u << 22;
constexpr uint32_t WF_NO_HW_KEEP_ALIVE = 1u << 23;
constexpr uint32_t WF_BT_SLEEP = 1u << 24;
constexpr uint32_t WF_GTK_ERROR_WAKE = 1u << 25;
constexpr uint32_t WF_4WAY_WAKE = 1u << 27;
constexpr uint32_t WF_SW_NULL_OFF = 1u << 28;
constexpr uint32_t WF_DEVID_SWAR = 1u << 29;
constexpr uint32_t WF_KEEP_ALIVE_WAKE = 1u << 30;

/* Offload control word (0xE0F8). */
constexpr uint32_t CTL_INITIAL = 0x40800;
constexpr uint32_t CTL_SW_NULL = 1u << 18;
constexpr uint32_t CTL_DEVID_SWAR = 1u << 16;
constexpr uint32_t CTL_ANI = 1u << 11;
// The NLO level occupies bits 8-10 of the control word; level 3, for example, becomes 0x300.
constexpr uint32_t CTL_NLO_SHIFT = 8;
constexpr uint32_t CTL_NLO_MASK = 7u << CTL_NLO_SHIFT;
constexpr uint32_t CTL_NO_PME = 1u << 4;
constexpr uint32_t CTL_SHORT_MAGIC = 1u << 2;

constexpr uint32_t SWC_OFFLOAD = 1u << 4;
constexpr uint32_t SWC_WDT_PATCH = 1u << 27;
constexpr uint32_t SWC_WDT_EVENT = 1u << 28;
constexpr uint32_t SWC_WDT_ARMED = 1u << 29;
constexpr uint32_t SWC_NLO_CAPABLE = 1u << 30;
constexpr uint32_t SWC_HOST_AWAKE = 1u << 31;

/* Hardware wake status (0x825C) and the events the stored mask keeps. */
constexpr uint32_t ST_ARMED = 1u << 29;
// ST_MAGIC_EN is the enable written at arming, while ST_MAGIC one bit higher is the event that the
// stored mask keeps and wake-up tests.
constexpr uint32_t ST_MAGIC_EN = 1u << 16;
constexpr uint32_t ST_MAGIC = 1u << 17;
constexpr uint32_t ST_ALWAYS = 1u << 18;
constexpr uint32_t ST_KEEP_ALIVE = 1u << 20;
constexpr uint32_t ST_BEACON = 1u << 21;
// One event bit per hardware pattern 0-7, so pattern n reports in bit 8 + n. The second pattern
// register uses the same bits for patterns 8-15.
constexpr uint32_t ST_PATTERNS = 0xFF00;

constexpr uint32_t WAKE_TIMER_PERIOD_US = 30000000;
constexpr uint32_t HANDSHAKE_TRIES = 10;
constexpr uint32_t HANDSHAKE_DEFAULT_US = 3000000;
constexpr uint32_t HANDSHAKE_UNIT_US = 100000;

uint32_t feature(const kel_hal* kh) { return kh->kh_config.kc_common.kc_wow_feature; }
// Masked to three bits so that the level fits the control word field without touching its
// neighbours.
uint32_t nlo_level(const kel_hal* kh) { return kh->kh_config.halNlo & 7; }
// NLO needs both a loaded profile and a non-zero level. An offload wake-up zeroes profile_len on
// capable chips, so the profile has to be loaded again before the next sleep.
bool nlo_armed(const kel_hal* kh) { return kr7300_from_hal(kh)->kh_nlo.profile_len != 0 && nlo_level(kh) != 0; }
// With no current channel this is false, so the gain code below takes its non-2 GHz branch.
bool on_2ghz(const kel_hal* kh) { return kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_2GHZ); }
bool has_cck(const kel_hal* kh) { return kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_CCK); }

void set_bits(kel_hal* kh, uint32_t reg, uint32_t bits, bool on) { rmw(kh, reg, bits, on ? bits : 0); }

/* A hardware wake register write, read back as the chip requires. */
void wr_rb(kel_hal* kh, uint32_t reg, uint32_t v)
{
    wr(kh, reg, v);
    rd(kh, reg);
}

// Builds the offload control word from the requested events, the feature word and the wake block.
// It writes no register, and kr7300_wow_enable still edits the result (NLO level, ANI, Tesselin
// 1.1) before storing it.
uint32_t build_ctl(kel_hal* kh, uint32_t ev)
{
    const uint32_t f = feature(kh);
    const kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    // A fixed pattern sets bit 2 and at the same time suppresses the vexa magic event in bit 30.
    const bool fixed = (wow->flags & KR7300_WOW_FLAG_FIXED_PATTERN) != 0;
    // The feature bit has opposite senses: on offload-capable chips it turns the swar on, on the
    // others it turns it off. A zero feature word therefore gives off on the former and on on the
    // latter.
    const bool devid = kr7300_wow_offload_capable(kh) ? (f & WF_DEVID_SWAR) != 0 : !(f & WF_DEVID_SWAR);
    // Each row is a bit number and its condition. Bits 18, 16, 4 and 2 are the ones the CTL_
    // constants name and kr7300_wow_enable tests, so the two must stay in step. Bit 18 also needs
    // timer_wakeup_ms to be zero.
    const struct {
        uint32_t bit;
        bool on;
    } rows[] = {
        {31, !(f & WF_GTK_OFFLOAD_OFF)},
        {30, (ev & KR7300_WOW_EV_VEXA_MAGIC) && !fixed},
        {29, (ev & KR7300_WOW_EV_MAGIC) != 0},
        {28, (ev & KR7300_WOW_EV_VEXA_SWKA) != 0},
        {27, (ev & KR7300_WOW_EV_ARP) != 0},
        {26, (ev & KR7300_WOW_EV_NS) != 0},
        {25, (ev & KR7300_WOW_EV_4WAY) || (f & WF_4WAY_WAKE)},
        {24, (ev & KR7300_WOW_EV_GTK_ERROR) || (f & WF_GTK_ERROR_WAKE)},
        {23, !(f & WF_AP_LOSS_WAKE_OFF)},
        {22, !(f & WF_GTK_REKEY_WAKE_OFF)},
        {21, !(f & WF_L1_FIX_OFF)},
        {20, !(f & WF_MCI_STAYS)},
        {19, (f & WF_BT_SLEEP) != 0},
        {18, !(f & WF_SW_NULL_OFF) && wow->timer_wakeup_ms == 0},
        {16, devid},
        {15, (f & WF_NO_MAC_SLEEP) != 0},
        {14, (f & WF_ONE_NULL) != 0},
        {13, (f & WF_ECO_BIT14) != 0},
        {12, (f & WF_NO_HW_KEEP_ALIVE) != 0},
        {7, (f & WF_PKT_INDICATE) != 0},
        {6, (f & WF_EAP_WAKE) != 0},
        {5, (f & WF_TCP_SYN_WAKE) != 0},
        {4, (f & WF_NO_PME) != 0},
        {3, (f & WF_NO_L1) != 0},
        {2, fixed},
    };
    // Only the ANI bit (0x800) survives from the initial word. Its bit 18 is dropped here so that
    // the table alone decides it.
    uint32_t ctl = CTL_INITIAL & (CTL_ANI | CTL_NLO_MASK);
    for (const auto& r : rows)
        if (r.on)
            ctl |= 1u << r.bit;
    return ctl;
}

/* Tesselin 1.1 watchdog word; also switches the engine's watchdog patch. */
uint32_t build_wdg(kel_hal* kh)
{
    // Only the top four bits go into the word, and bit 30 also drives the patch switch: 0x40000123
    // returns 0x40000000 and turns the patch on.
    const uint32_t wd = kh->kh_config.kc_common.kc_wow_watchdog;
    const uint32_t wdg = wd & 0xF0000000u;
    set_bits(kh, KR_SW_WOW_CONTROL, SWC_WDT_PATCH, (wd & (1u << 30)) != 0);
    return wdg;
}

// Changes receive gain registers for the time asleep, according to how strong the beacons are.
// restore_rx_gains rewrites all the registers touched here, so a register added to one belongs in
// the other as well.
void strong_signal_gains(kel_hal* kh)
{
    const uint32_t cfg = kh->kh_config.kc_common.kc_strong_rssi;
    // The averaged beacon RSSI (x 128) the device layer hands in with each
    // noise-immunity poll.
    const int32_t rssi = (kr7300_from_hal(kh)->kh_ani_stats_in.ns_rssi[0] + 64) >> 7;
    const bool g2 = on_2ghz(kh);
    // The low byte of the setting is the threshold. Above it a single register write is enough and
    // the gain tables stay as they are; at or below it the tables are rewritten.
    if (rssi > (int32_t)(cfg & 0xFF)) {
        wr(kh, 0xA28C, g2 ? 0x55555 : 0x88888);
        return;
    }
    rmw(kh, 0x9E44, 0x00FF0000, 0x001F0000);
    if (g2) {
        for (uint32_t r = 0xA080; r <= 0xA090; r += 4)
            wr(kh, r, 0x1F1F1F1F);
        wr(kh, 0xA094, 0x1D1D1F1F);
    } else {
        for (uint32_t r = 0xB080; r <= 0xB088; r += 4)
            wr(kh, r, 0x1F1F1F1F);
        wr(kh, 0xB08C, 0x1C1E1F1F);
    }
}

// Writes fixed values rather than saved ones, and picks the table by the current channel, so the
// channel must still be in the band it had at arming.
void restore_rx_gains(kel_hal* kh)
{
    wr(kh, 0xA28C, 0x22222);
    if (on_2ghz(kh)) {
        wr(kh, 0x9E44, 0xFE291E27);
        for (uint32_t r = 0xA080; r <= 0xA08C; r += 4)
            wr(kh, r, 0x29292929);
        wr(kh, 0xA090, 0x22292929);
        wr(kh, 0xA094, 0x1D1D2222);
    } else {
        wr(kh, 0x9E44, 0x62321E27);
        wr(kh, 0xB080, 0x32323232);
        wr(kh, 0xB084, 0x2F2F3232);
        wr(kh, 0xB088, 0x23282A2D);
        wr(kh, 0xB08C, 0x1C1E2123);
    }
}

}  // namespace

// Stores one wake pattern: indexes 0-15 go to the MAC's registers, higher ones to memory for the
// engine. Patterns must be added before kr7300_wow_enable, which starts from the event mask
// collected here, and added again after each wake-up, which clears the masks and the enables.
void kr7300_wow_apply_pattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index,
                              uint32_t length)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    // Raises the pattern limit once the engine can match software patterns. An index at or beyond
    // the limit is dropped silently.
    if (kr7300_wow_offload_capable(kh) && (feature(kh) & WF_OFFLOAD_MODE) && wow->swwow_version >= (2u << 24))
        kh->kh_caps.hc_cap134 = KR7300_SW_PATTERNS + 16;
    if (index >= kh->kh_caps.hc_cap134)
        return;

    if (index >= 16) {
        // A record holds a valid byte, the length, 16 mask bytes and then the pattern from byte
        // 18. Index 18 uses record 2.
        uint8_t* rec = wow->sw_patterns + (index - 16) * KR7300_SW_PATTERN_BYTES;
        // A pattern too long for its record is marked invalid rather than cut short, and the check
        // must precede the copy because the record has a fixed size.
        if (length > KR7300_SW_PATTERN_MAX_LEN) {
            rec[0] = 0;
            return;
        }
        // This flag makes the handshake choose the NLO information path, even when no NLO level is
        // set.
        wow->flags |= KR7300_WOW_FLAG_SW_PATTERNS;
        rec[0] = 1;
        rec[1] = (uint8_t)length;
        std::memcpy(rec + 18, pattern, length);
        std::memcpy(rec + 2, mask, 16);
        KR7300_WOW_PRINT(kh, "%s: add pattern : %d, size: %d bytes, mask: %d bytes\n", __func__, (int)index,
                         (int)length, 16);
        return;
    }

    // Two banks of eight patterns. Index 10 is slot 2 of the second bank: enable bit 2, data at
    // offset 0x200, mask at offset 0x40.
    const bool low = index < 8;
    const uint32_t n = index % 8;
    const uint32_t en_reg = low ? KR_WOW_PATTERN_EN : KR_WOW_PATTERN_EN2;
    // Only the eight enable bits are kept; everything above is written as zero. In the first bank
    // that includes ST_ARMED and ST_MAGIC_EN, another reason to add patterns before arming.
    wr(kh, en_reg, (rd(kh, en_reg) & 0xFF) | (1u << n));

    const uint32_t data = (low ? KR_WOW_PATTERN_DATA : KR_WOW_PATTERN_DATA2) + 0x100 * n;
    // All 256 pattern bytes and 32 mask bytes are read whatever the length says, so the caller's
    // buffers must be that large, padded beyond the real pattern.
    for (uint32_t i = 0; i < 64; i++)
        wr(kh, data + 4 * i,
           pattern[4 * i] | (uint32_t)pattern[4 * i + 1] << 8 | (uint32_t)pattern[4 * i + 2] << 16 |
               (uint32_t)pattern[4 * i + 3] << 24);
    const uint32_t mreg = (low ? KR_WOW_PATTERN_MASK : KR_WOW_PATTERN_MASK2) + 0x20 * n;
    for (uint32_t i = 0; i < 8; i++)
        wr(kh, mreg + 4 * i,
           mask[4 * i] | (uint32_t)mask[4 * i + 1] << 8 | (uint32_t)mask[4 * i + 2] << 16 |
               (uint32_t)mask[4 * i + 3] << 24);

    // Four lengths share a register, the lowest index in the top byte. Index 5 lands in register 1
    // at shift (3 - 1) * 8 = 16.
    const uint32_t shift = (3 - index % 4) * 8;
    rmw(kh, KR_WOW_PATTERN_LEN[index / 4], 0xFFu << shift, (length & 0xFF) << shift);

    // Both masks end up matching the status bits in 8-15: index 5 sets bit 13 of the event mask,
    // and index 10 sets bit 10 of pattern_mask2 because the index already includes the 8.
    if (low)
        wow->event_mask |= 1u << (index + 8);
    else
        wow->pattern_mask2 |= 1u << index;
}

// Writes a 13-word transmit descriptor and a 24-byte frame into the chip. The addresses come from
// the software copies of the BSSID and own address, so both must be set before arming.
uint32_t kr7300_wow_build_keep_alive_frame(kel_hal* kh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    uint32_t desc[13] = {};
    desc[0] = 0x003F001C;     // 28 bytes with the FCS, power 63
    desc[2] = 0x000F0000;     // 15 tries in series 0
    // The rate code depends on the channel allowing CCK; with no current channel the non-CCK code
    // is used.
    desc[3] = has_cck(kh) ? 0x1B : 0x0B;
    desc[7] = (uint32_t)kr->kh_tx_chainmask << 2;
    for (uint32_t i = 0; i < 13; i++)
        wr(kh, KR_WOW_KA_DESC + 4 * i, desc[i]);

    // Morvath 2.0 and Tesselin take the frame at a different address, and the first word at the
    // usual one is zeroed for them.
    uint32_t body = KR_WOW_KA_BODY;
    if (kr7300_is_morvath20(kh) || kr7300_is_mac(kh, KR7300_MAC_TESSELIN)) {
        wr(kh, KR_WOW_KA_BODY, 0);
        body = KR_WOW_KA_BODY_NEW;
    }
    /* Null data to the access point: To DS, duration 61, BSSID / own / BSSID. */
    uint8_t frame[24] = {0x48, 0x01, 0x3D, 0x00};
    std::memcpy(frame + 4, kr->kh_bssid, 6);
    std::memcpy(frame + 10, kr->kh_macaddr, 6);
    std::memcpy(frame + 16, kr->kh_bssid, 6);
    for (uint32_t i = 0; i < 6; i++)
        wr(kh, body + 4 * i,
           frame[4 * i] | (uint32_t)frame[4 * i + 1] << 8 | (uint32_t)frame[4 * i + 2] << 16 |
               (uint32_t)frame[4 * i + 3] << 24);
    return 1;
}

// The setting counts tenths of a second: 50 gives 5,000,000 us, and 0 selects the 3 s default.
// This is the limit for one try, not for the whole handshake.
uint32_t kr7300_wow_handshake_timeout_us(const kel_hal* kh)
{
    const uint32_t t = kh->kh_config.kc_common.kc_wow_handshake_timeout;
    return t ? t * HANDSHAKE_UNIT_US : HANDSHAKE_DEFAULT_US;
}

// Adjusts the host interface's WA register for sleep. Chips not on PCIe are left alone, and the
// result is 1 either way.
uint32_t kr7300_wow_set_arwr_reg(kel_hal* kh, bool offload)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    if (kr->kh_is_pcie != 1)
        return 1;
    const uint32_t reg = hostif(kh, KR_HOSTIF_WA);
    uint32_t v = rd(kh, reg);
    v = (v & ~(1u << 15)) | (1u << 18) | (1u << 21);
    if (offload) {
        v |= 1u << 13;
        KR7300_WOW_PRINT(kh, "%s: Set KR_WA.13 COLD_RESET_OVERRIDE\n", __func__);
        // Bit 14 is only ever set here, never cleared; the handshake clears it just before
        // calling, so a value left from earlier does not survive.
        if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && !(feature(kh) & WF_ECO_BIT14))
            v |= 1u << 14;
        // Keeps the value for wake-up, which clears bit 16 of the register only if it was not
        // already set in this copy.
        if (kr7300_is_morvath21(kh) && (feature(kh) & WF_NO_L1))
            kr->kh_wow.saved_wa = v;
    }
    wr(kh, reg, v);
    return 1;
}

// Asks the engine to take over and busy-waits for its acknowledgement: up to ten time-outs, 30 s
// with the default. Returns 1 once acknowledged, 0 on failure or when a request is already
// pending.
uint32_t kr7300_wow_offload_handshake(kel_hal* kh, uint32_t ev)
{
    const kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    const uint32_t hs = rd(kh, KR_SW_WOW_HANDSHAKE);
    const uint32_t timeout = kr7300_wow_handshake_timeout_us(kh);
    // This test comes before the clearing below, so a request in progress keeps its registers.
    if (hs & KR_HANDSHAKE_HOST_REQ)
        return 0;

    // Clearing the handshake and status words first keeps an acknowledgement or wake reason from
    // an earlier sleep from being taken for a new one.
    wr(kh, KR_SW_WOW_HANDSHAKE, 0);
    wr(kh, KR_SW_WOW_WAKE_STATUS, 0);
    wr(kh, KR_SW_WOW_MBOX_CLEAR, 0);
    wr(kh, KR_SW_WOW_MBOX_ALL, 0xFFFFFFFF);
    wr(kh, 0x2C, 0);
    wr(kh, 0x28, 0);

    // The enable bits have the same positions as the status bits that kr7300_wow_wake_up decodes:
    // 0 keep-alive or NLO, 1 beacon miss, 2 pattern, 3 magic packet.
    uint32_t en = 0;
    if (ev & KR7300_WOW_EV_USER_PATTERN)
        en |= 1u << 2;
    if (ev & (KR7300_WOW_EV_MAGIC | KR7300_WOW_EV_VEXA_MAGIC))
        en |= 1u << 3;
    if ((ev & KR7300_WOW_EV_KEEP_ALIVE_FAIL) || (feature(kh) & WF_KEEP_ALIVE_WAKE) || nlo_level(kh))
        en |= 1u << 0;
    if (ev & KR7300_WOW_EV_BEACON_MISS)
        en |= 1u << 1;
    wr(kh, KR_SW_WOW_WAKE_ENABLE, en);

    // Without the engine's capability bit the plain request is used, even if a level or software
    // patterns are set.
    if ((nlo_level(kh) || (wow->flags & KR7300_WOW_FLAG_SW_PATTERNS)) &&
        (rd(kh, KR_SW_WOW_CONTROL) & SWC_NLO_CAPABLE)) {
        kr7300_nlo_offload_info(kh);
    } else {
        wr(kh, 0xFFF8, 0);
        rmw(kh, KR_SW_WOW_HANDSHAKE, KR_HANDSHAKE_ACK, 0);
        rmw(kh, KR_SW_WOW_HANDSHAKE, 0, KR_HANDSHAKE_HOST_REQ);
        rmw(kh, KR_SW_WOW_HANDSHAKE, 0, 1);
    }

    // The request is not sent again between tries; each pass only waits longer for the same
    // acknowledgement.
    for (uint32_t i = 1; i <= HANDSHAKE_TRIES; i++) {
        if (kel_hal_wait(kh, KR_SW_WOW_HANDSHAKE, KR_HANDSHAKE_ACK, KR_HANDSHAKE_ACK, timeout)) {
            rmw(kh, hostif(kh, KR_HOSTIF_WA), 1u << 14, 0);
            kr7300_wow_set_arwr_reg(kh, true);
            // The acknowledgement is cleared only after the WA register is in its sleep state.
            rmw(kh, KR_SW_WOW_HANDSHAKE, KR_HANDSHAKE_ACK, 0);
            KR7300_WOW_PRINT(kh, "%s: WOW offload handshake successful within 30s", __func__);
            return 1;
        }
        KR7300_WOW_PRINT(kh, "%s: WOW offload handshake failed %d", __func__, (int)i);
    }
    KR7300_WOW_PRINT(kh, "%s: WOW offload handshake failed and return 0", __func__);
    return 0;
}

// Arms the chip in a fixed order: MAC wake events, wake timer, MCI shutdown, then either plain MAC
// sleep or the engine's words followed by the handshake. Patterns, NLO profile and timer_wakeup_ms
// must already be in place. Zero events skip the event set-up but still put the chip into wake
// mode.
bool kr7300_wow_enable(kel_hal* kh, uint32_t ev, uint32_t timer_s, bool clear_bssid, bool offload)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_wow_block* wow = &kr->kh_wow;
    uint32_t ctl = CTL_INITIAL;
    uint32_t wdg = 0;

    if (kr7300_is_morvath_or_tesselin(kh))
        set_bits(kh, KR_SW_WOW_CONTROL, SWC_OFFLOAD, offload);
    // Starts from the pattern bits kr7300_wow_apply_pattern collected; the events chosen below are
    // added and the sum is stored for wake-up to filter the status with.
    uint32_t m = wow->event_mask;

    const uint32_t pm = hostif(kh, KR_HOSTIF_PM_CONTROL);
    const uint32_t pmv = rd(kh, pm);
    // The two writes differ only in bit 21, which is raised and then returned to its earlier
    // state, while bits 15, 22 and 28 stay set.
    wr(kh, pm, pmv | 0x10608000);
    wr(kh, pm, pmv | 0x10408000);

    if (ev) {
        wr_rb(kh, KR_WOW_PATTERN_EN, rd(kh, KR_WOW_PATTERN_EN) | ST_ARMED);
        wr_rb(kh, 0x8260, 0x00080922);
        wr_rb(kh, 0x8274, (ev & KR7300_WOW_EV_BEACON_MISS) ? 0x40000000 : 0xFFFFFFFF);
        wr_rb(kh, 0x8278, 32 * kh->kh_config.kc_wow_timeout);
        wr_rb(kh, 0x8288, 4000);
        kr7300_wow_build_keep_alive_frame(kh);

        // Bit 1 is set when keep-alive failure is not a wanted event. With offload it is cleared
        // regardless and bit 0 is set instead.
        uint32_t v = rd(kh, 0x827C) & ~1u;
        if (ev & KR7300_WOW_EV_KEEP_ALIVE_FAIL) {
            v &= ~2u;
            m |= ST_KEEP_ALIVE;
        } else {
            v |= 2u;
        }
        if (offload)
            wr(kh, 0x827C, (v & ~2u) | 1u);
        else
            wr_rb(kh, 0x827C, v);

        wr_rb(kh, 0x8018, (rd(kh, 0x8018) & ~0xFF00u) | (1u << 13));

        const bool bmiss = (ev & KR7300_WOW_EV_BEACON_MISS) != 0;
        wr_rb(kh, 0x8270, (rd(kh, 0x8270) & ~1u) | (bmiss ? 1u : 0));
        if (bmiss)
            m |= ST_BEACON;

        v = rd(kh, KR_WOW_PATTERN_EN);
        if (ev & (KR7300_WOW_EV_MAGIC | KR7300_WOW_EV_VEXA_MAGIC)) {
            v |= ST_MAGIC_EN;
            m |= ST_MAGIC;
        } else {
            v &= ~ST_MAGIC_EN;
        }
        // ST_ALWAYS is set whatever the events are. Wake-up masks it out of the status, so it
        // never counts as a reason.
        wr_rb(kh, KR_WOW_PATTERN_EN, v | ST_ALWAYS);

        kr7300_wow_set_feature(kh, 1, nlo_armed(kh) ? 1 : 0);
        if (offload) {
            // Replaces the initial word. When no events are given this is skipped, and
            // CTL_INITIAL, with its software null bit set, stays in force.
            ctl = build_ctl(kh, ev);
            if (kr7300_is_tesselin11(kh)) {
                wr(kh, KR_WOW_TIMER_WAKEUP, 0);
                wr(kh, 0xF048, 0);
                wr(kh, 0xF04C, 0);
                // Tesselin 1.1 never gets bit 2, even when a fixed pattern asked for it.
                ctl &= ~CTL_SHORT_MAGIC;
                wdg = build_wdg(kh);
            }
        }
        kr7300_wow_set_feature(kh, 5, 0);
    }

    wr(kh, 0x8368, 0x0000FFFF);
    rmw(kh, pm, 1u << 19, (1u << 15) | (1u << 22) | (0xFu << 24));

    if (timer_s) {
        const uint32_t tsf = rd(kh, 0x804C);
        // The target is in microseconds of the 32-bit timer and may wrap along with it. timer_s
        // must not exceed 4294 for the product to fit in 32 bits.
        wr(kh, 0x821C, tsf + timer_s * 1000000u);
        wr(kh, 0x823C, WAKE_TIMER_PERIOD_US);
        rmw_hw_locked(kh, 0x8240, 0, 1u << 7);
        rmw(kh, 0xB8, 0, 1u << 7);
        rmw(kh, 0xA0, 0, 1u << 28);
        if (clear_bssid) {
            wr(kh, 0x8008, 0);
            wr(kh, 0x800C, 0);
        }
    }

    // The bit is left alone only when the engine is in use and its software null bit is set; in
    // the other cases it is cleared.
    if (!(offload && (ctl & CTL_SW_NULL)))
        rmw(kh, 0x8004, 1u << 29, 0);
    wow->event_mask = m;

    // Wake-up repeats this very test before resetting MCI, so the feature word must not change
    // during sleep.
    if (kr7300_has_mci(kh) && !(feature(kh) & WF_MCI_STAYS))
        kr7300_mci_shutdown(kh);
    wr_rb(kh, 0x18C08, rd(kh, 0x18C08) | (1u << 13));

    // Without the engine the MAC alone watches for events. Clearing engine_armed makes wake-up
    // read the MAC's status, and no chip register is written here after the sleep mode is set.
    if (!offload) {
        kr7300_wow_set_arwr_reg(kh, false);
        if (kr7300_has_mci(kh))
            wr(kh, 0x7034, 2);
        rmw(kh, 0x83D0, 1u << 5, 0);
        kr7300_set_power_mode_wow_sleep(kh);
        wow->engine_armed = 0;
        wow->in_wow = 1;
        return true;
    }

    rmw(kh, 0x704C, 0, 1);
    // Bits 8-15 of the RSSI setting are added to 2, so a zero field gives the same value as plain
    // sleep. Bit 31 of that setting enables the gain change below.
    if (kr7300_has_mci(kh))
        wr(kh, 0x7034, ((kh->kh_config.kc_common.kc_strong_rssi >> 8) & 0xFF) + 2);
    if (kr7300_is_morvath20(kh) && (kh->kh_config.kc_common.kc_strong_rssi & (1u << 31)))
        strong_signal_gains(kh);

    // Puts the level into the control word, but a timer wake-up takes it out again, so the two are
    // not active together there. The ANI bit stays only if feature_ap is non-zero.
    if (nlo_armed(kh)) {
        ctl = (ctl & ~CTL_NLO_MASK) | (nlo_level(kh) << CTL_NLO_SHIFT);
        if (kr->kh_nlo.feature_ap == 0)
            ctl &= ~CTL_ANI;
        kr7300_NLO_ctrl_PAPRD(kh, 0);
        rmw(kh, 0x98DC, 1u << 14, 0);
        if (wow->timer_wakeup_ms)
            ctl &= ~CTL_NLO_MASK;
    } else {
        ctl &= ~CTL_NLO_MASK;
    }

    // These words, the null settings and the parameters are all written before the handshake,
    // since that is the point where the engine is asked to take over.
    wr(kh, KR_WOW_TIMER_WAKEUP, wow->timer_wakeup_ms);
    wr(kh, KR_WOW_OFFLOAD_CTL, ctl);
    wr(kh, KR_WOW_EXT_STATUS, 0);
    if (kr7300_is_tesselin11(kh))
        wr(kh, KR_WOW_WATCHDOG_CTL, wdg);

    if (ctl & CTL_SW_NULL)
        wr(kh, 0xE0F4, 0x000403E8);
    if (ctl & CTL_DEVID_SWAR)
        kr7300_wowoffload_download_devid_swar(kh);
    wr(kh, 0xF02C, (ctl & CTL_NO_PME) ? 0x07C25001 : 0);
    wr(kh, 0xF030, (ctl & CTL_NO_PME) ? 0xFFC25001 : 0);
    kr7300_wow_offload_download_params(kh);

    if (kr7300_is_morvath_or_tesselin(kh)) {
        // Wake-up looks at this same bit of 0x83A0 and starts the second TSF again when it finds
        // it clear.
        if (rd(kh, 0x83D8) == 0)
            rmw(kh, 0x83A0, 1, 0);
    } else if (kr7300_is_mac(kh, KR7300_MAC_240)) {
        if ((rd(kh, 0x81C0) & 0xFF) == 0)
            rmw(kh, 0x83A0, 1, 0);
    }

    wow->nlo_status = 0;
    if (kr7300_is_morvath21(kh)) {
        const uint32_t r = hostif(kh, 31);
        wr(kh, r, ~rd(kh, r) | 2u);
    }

    kr7300_wow_offload_handshake(kh, ev);
    wow->engine_armed = 1;
    wow->in_wow = 1;
    return true;
}

// Takes the chip back from sleep and returns the wake reasons ORed together, zero if none was
// found. Reasons are gathered before the wake enables are cleared, and the stored masks go last
// because the MAC status is filtered with them.
uint32_t kr7300_wow_wake_up(kel_hal* kh, bool offload)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_wow_block* wow = &kr->kh_wow;
    const uint32_t f = feature(kh);
    uint32_t r = 0;

    if (offload) {
        rmw(kh, KR_SW_WOW_CONTROL, 0, SWC_HOST_AWAKE);
        // Morvath revision 2 has its offload bit cleared on waking; the others have it set.
        if (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev == 2) {
            rmw(kh, KR_SW_WOW_CONTROL, SWC_OFFLOAD, 0);
        } else {
            rmw(kh, KR_SW_WOW_CONTROL, 0, SWC_OFFLOAD);
            if (kr7300_wow_offload_capable(kh) && (f & WF_NO_L1) && !(wow->saved_wa & (1u << 16)))
                rmw(kh, hostif(kh, KR_HOSTIF_WA), 1u << 16, 0);
        }
        rmw(kh, KR_SW_WOW_CONTROL, 1, 0);
    }

    // Undoes the shutdown made at arming, under the same condition.
    if (kr7300_has_mci(kh) && !(f & WF_MCI_STAYS)) {
        kr->kh_mci.flags |= KR7300_MCI_FLAG_BAND_PENDING;
        kr7300_mci_reset(kh, false, false, false);
    }
    if (kr7300_has_mci(kh))
        wr(kh, 0x7034, 2);

    if (offload) {
        if (kr7300_is_tesselin11(kh)) {
            rmw(kh, KR_SW_WOW_CONTROL, SWC_WDT_ARMED, 0);
            // A watchdog event has no reason of its own: it is cleared, logged and reported as a
            // keep-alive wake.
            if (rd(kh, KR_SW_WOW_CONTROL) & SWC_WDT_EVENT) {
                rmw(kh, KR_SW_WOW_CONTROL, SWC_WDT_EVENT, 0);
                KR7300_WOW_PRINT(kh, "(WOW) WDT Happened!!!\n");
                r |= KR7300_WOW_WAKE_KEEP_ALIVE;
            }
        }
        const uint32_t s = rd(kh, KR_SW_WOW_WAKE_STATUS);
        if (s) {
            if (s & (1u << 3))
                r |= KR7300_WOW_WAKE_MAGIC;
            if (s & (1u << 2))
                r |= KR7300_WOW_WAKE_PATTERN;
            // Keep-alive and NLO share this bit. A non-zero NLO status means NLO, which is then
            // reported through the extended status, so keep-alive is claimed only when it is zero.
            if (s & (1u << 0)) {
                wow->nlo_status = rd(kh, KR_WOW_NLO_STATUS);
                if (wow->nlo_status == 0)
                    r |= KR7300_WOW_WAKE_KEEP_ALIVE;
            }
            if (s & (1u << 1))
                r |= KR7300_WOW_WAKE_BEACON;
        }

        // An index of 0xFFFFFFFF reads as -1 and means that the engine did no rekey during sleep.
        wow->gtk_key_index = (int32_t)rd(kh, KR_WOW_GTK_INDEX);
        if (wow->gtk_key_index != -1) {
            for (uint32_t i = 0; i < 8; i++) {
                const uint32_t w = rd(kh, KR_WOW_GTK_DATA + 4 * i);
                // Unpacks the lowest byte first: 0x44332211 is stored as 11 22 33 44 (hex). Eight
                // words fill 32 key bytes.
                for (uint32_t b = 0; b < 4; b++)
                    wow->gtk_key[4 * i + b] = (uint8_t)(w >> (8 * b));
            }
        } else {
            /* No new key: a key of an earlier wake-up not handed out goes. */
            std::memset(wow->gtk_key, 0, sizeof wow->gtk_key);
        }

        const uint32_t x = rd(kh, KR_WOW_EXT_STATUS);
        if (x) {
            const struct {
                uint32_t bit;
                uint32_t reason;
            } ext[] = {{5, KR7300_WOW_WAKE_NLO},       {6, KR7300_WOW_WAKE_AP_LOST},
                       {0, KR7300_WOW_WAKE_GTK_ERROR}, {3, KR7300_WOW_WAKE_4WAY},
                       {7, KR7300_WOW_WAKE_GTK_REKEY}, {4, KR7300_WOW_WAKE_VEXA_MAGIC}};
            for (const auto& e : ext)
                if (x & (1u << e.bit))
                    r |= e.reason;
        }

        // These reasons, in bits 8-13, are only logged; they add nothing to the returned value.
        const uint32_t aux = rd(kh, KR_WOW_AUX_REASONS);
        static const char* const aux_names[] = {"beacon miss", "deauthentication", "disassociation",
                                                "GTK calculation error", "GTK send error",
                                                "802.1X EAPOL request identity"};
        for (uint32_t i = 0; i < 6; i++)
            if (aux & (1u << (8 + i)))
                KR7300_WOW_PRINT(kh, "(WOW) %s: wake reason: %s\n", __func__, aux_names[i]);

        wr(kh, KR_SW_WOW_WAKE_STATUS, 0);
        wr(kh, KR_SW_WOW_WAKE_ENABLE, 0);
        wr(kh, KR_SW_WOW_HANDSHAKE, 0);

        // The NLO profile and the wake timer last for one sleep only and must be set again before
        // the next.
        if (kr7300_wow_offload_capable(kh)) {
            for (uint32_t reg = 0xFFF0; reg <= 0xFFFC; reg += 4)
                wr(kh, reg, 0);
            kr->kh_nlo.profile_len = 0;
            wr(kh, KR_WOW_TIMER_WAKEUP, 0);
            wow->timer_wakeup_ms = 0;
            kr7300_NLO_ctrl_PAPRD(kh, 1);
        }
        if (kr7300_is_morvath20(kh))
            restore_rx_gains(kh);
        // The software patterns are dropped as well, so the next handshake does not announce stale
        // ones.
        wow->flags &= ~KR7300_WOW_FLAG_SW_PATTERNS;
        std::memset(wow->sw_patterns, 0, sizeof wow->sw_patterns);
    }

    // In offload mode the engine reports what woke the chip; a chip armed
    // without the engine (no offload given at arming) has only the MAC's
    // own status to tell it.
    if (!(f & WF_OFFLOAD_MODE) || !wow->engine_armed) {
        // The constant keeps the pattern bits 8-15, magic 17, keep-alive 20 and beacon 21. The
        // stored mask then removes events that were not asked for at arming.
        const uint32_t st = rd(kh, KR_WOW_PATTERN_EN) & 0x0032FF00 & wow->event_mask;
        if (st) {
            if (st & ST_MAGIC)
                r |= KR7300_WOW_WAKE_MAGIC;
            if (st & ST_PATTERNS)
                r |= KR7300_WOW_WAKE_PATTERN;
            if (st & ST_KEEP_ALIVE)
                r |= KR7300_WOW_WAKE_KEEP_ALIVE;
            if (st & ST_BEACON)
                r |= KR7300_WOW_WAKE_BEACON;
        }
        if (rd(kh, KR_WOW_PATTERN_EN2) & 0xFF00 & wow->pattern_mask2)
            r |= KR7300_WOW_WAKE_PATTERN;
    }

    const uint32_t pm = hostif(kh, KR_HOSTIF_PM_CONTROL);
    // Clears the four bits 24-27 that arming set.
    wr(kh, pm, (rd(kh, pm) & 0xF0FFFFFF) | 0x00200000);
    // Clears the eight pattern enables, ST_MAGIC_EN, ST_ALWAYS and bits 20 and 21, while status
    // bits 8-15 and 17 are written back as read.
    wr(kh, KR_WOW_PATTERN_EN, rd(kh, KR_WOW_PATTERN_EN) & 0xFFCAFF00);
    wr(kh, KR_WOW_PATTERN_EN2, rd(kh, KR_WOW_PATTERN_EN2) & 0xFFFFFF00);
    wr(kh, 0x8018, (rd(kh, 0x8018) & 0xFFFF00FF) | 0x700);

    if (kr->kh_is_pcie == 1)
        kr7300_config_pci_power_save(kh, 0, 0);
    // Restarts the second TSF only on the chip families where arming may have stopped it, and only
    // if it is not running.
    if (kr7300_is_morvath_or_tesselin(kh) || kr7300_is_mac(kh, KR7300_MAC_240)) {
        if (!(rd(kh, 0x83A0) & 1))
            kr7300_start_tsf2(kh);
    }

    // An empty mask lets the next arming start without patterns left over from this one.
    wow->event_mask = 0;
    wow->pattern_mask2 = 0;
    wow->engine_armed = 0;
    return r;
}

bool kr7300_wow_offload_supported(kel_hal* kh) { return kr7300_wow_offload_capable(kh); }

// The value is kept only on Morvath and Tesselin; on other chips the flag is forced to zero,
// whatever the caller passes.
void kr7300_wow_set_offload_flag(kel_hal* kh, uint32_t value)
{
    kr7300_from_hal(kh)->kh_wow_offload_flag = kr7300_is_morvath_or_tesselin(kh) ? value : 0;
}
