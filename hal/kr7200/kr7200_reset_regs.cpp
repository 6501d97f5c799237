// Reset-time register programming of the kr7200 family: the channel
// centres, the 20/40 registers and chain masks, the delta slope, the
// operating mode, interrupt masks, user settings, protected management
// frames, DMA sizes and the baseband activation.
#include "hal/kr7200/kr7200_reset_regs.h"

#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"
#include "hal/kr7300/kr7300_mac.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

// Loads registers from the channel, the operating mode and settings kept in the handle. The
// functions do not build on one another, apart from the delta slope, which takes its frequency
// from the channel centres; the caller therefore sets the order in which they run. Many writes
// merge into a register's current content through rmw, which clears the bits of its third argument
// and then sets those of its fourth.
constexpr uint32_t REG_PHY_TURBO = 0x9804;       // 20/40 mode
constexpr uint32_t REG_DELTA_SLOPE = 0x9814;
constexpr uint32_t REG_DELTA_SLOPE_HALF = 0x99D0;
constexpr uint32_t REG_RX_CHAINMASK = 0x99A4;
constexpr uint32_t REG_CAL_CHAINMASK = 0xA39C;
constexpr uint32_t REG_TX_CHAINMASK = 0x832C;
constexpr uint32_t REG_ANALOG_SWAP = 0xA268;
constexpr uint32_t ANALOG_SWAP_ALT_CHAIN = 0x40;
constexpr uint32_t REG_STA_ID1 = 0x8004;
constexpr uint32_t REG_CFG = 0x0014;
constexpr uint32_t REG_IMR = 0x00A0;
constexpr uint32_t REG_MISC_MODE = 0x8120;
constexpr uint32_t REG_DIAG_SW = 0x8048;
constexpr uint32_t REG_PHY_ACTIVE = 0x981C;
constexpr uint32_t REG_RFBUS_DELAY = 0x9914;

// Both channel types carry channel and channel_flags, so one body serves them. The control centre
// stays at the channel's own frequency, while the synthesiser moves 10 MHz towards the extension
// side. At 5180 with CHANNEL_HT40PLUS it is 5190 and the extension centre 5200, or 5205 with
// spacing 1. If both HT40 flags were set, the plus side would win.
template <typename Chan>
void centers_of(kel_hal* kh, const Chan* chan, kr7200ChanCenters* c)
{
    const uint16_t f = chan->channel;
    const uint16_t ext_offset = kr7200_from_hal(kh)->kh_ext_prot_spacing == 1 ? 15 : 10;
    if (chan->channel_flags & CHANNEL_HT40PLUS) {
        c->synth_center = (uint16_t)(f + 10);
        c->ctl_center = (uint16_t)(c->synth_center - 10);
        c->ext_center = (uint16_t)(c->synth_center + ext_offset);
    } else if (chan->channel_flags & CHANNEL_HT40MINUS) {
        c->synth_center = (uint16_t)(f - 10);
        c->ctl_center = (uint16_t)(c->synth_center + 10);
        c->ext_center = (uint16_t)(c->synth_center - ext_offset);
    } else {
        c->synth_center = c->ctl_center = c->ext_center = f;
    }
}

}  // namespace

void kr7200GetChannelCenters(kel_hal* kh, const kel_channel* chan, kr7200ChanCenters* centers)
{
    centers_of(kh, chan, centers);
}

void kr7200GetChannelCenters(kel_hal* kh, const kel_hal_chan_entry* chan, kr7200ChanCenters* centers)
{
    centers_of(kh, chan, centers);
}

void kr7200Set11nRegs(kel_hal* kh, const kel_channel* chan, uint32_t macmode)
{
    // Bit 0x800 is the only one carried over, and only from KR7230 on. The rest is rebuilt, so no
    // width or side bit of the previous channel survives.
    uint32_t v = kh->kh_mac_version >= KR7200_MAC_KR7230 ? rd(kh, REG_PHY_TURBO) & 0x800 : 0;
    const bool ht40 = chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS);
    if (ht40) {
        v |= (chan->channel_flags & CHANNEL_HT40PLUS) ? 0x3D4 : 0x3C4;
        if (kr7200_from_hal(kh)->kh_ext_prot_spacing == 1)
            v |= 0x20;
    } else {
        v |= 0x3C0;
    }
    wr(kh, REG_PHY_TURBO, v);
    kr7300_set_11n_mac2040(kh, macmode);
    wr(kh, 0x64, 0x190000);
    wr(kh, 0x6C, 0xF0000);
}

void kr7200InitChainMasks(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t rx = kr->kh_11n.kh_single_rx_chain ? 1 : kr->kh_rx_chainmask;
    const uint32_t tx = kr->kh_tx_chainmask;
    // Mask 5 needs the swap bit before the masks are written, hence the fall-through. Any value
    // not listed, such as 0, 4 or 6, leaves both receive registers as they were.
    switch (rx) {
    case 5:
        rmw(kh, REG_ANALOG_SWAP, 0, ANALOG_SWAP_ALT_CHAIN);
        [[fallthrough]];
    case 1: case 2: case 3: case 7:
        wr(kh, REG_RX_CHAINMASK, rx);
        wr(kh, REG_CAL_CHAINMASK, rx);
        break;
    default:
        break;
    }
    wr(kh, REG_TX_CHAINMASK, tx);
    if (tx == 5)
        rmw(kh, REG_ANALOG_SWAP, 0, ANALOG_SWAP_ALT_CHAIN);
    // Stays 0 if the query is skipped, so the test for 7 cannot pass by accident.
    uint32_t txmask = 0;
    if (kr->kh_11n.kh_aux_word && kh->kh_get_capability &&
        kh->kh_get_capability(kh, 33, 0, &txmask) == KH_CAP_YES && txmask == 7)
        rmw(kh, REG_ANALOG_SWAP, 0, ANALOG_SWAP_ALT_CHAIN);
    // Has to come last: it replaces the transmit mask written above, whatever the handle holds.
    if (kr->kh_btcoex_module == 2)
        wr(kh, REG_TX_CHAINMASK, 2);
}

// The coefficient is the clock, scaled by 2^24, over the synthesiser centre, so half and quarter
// rate halve and quarter it. At 2412 MHz and full rate it is 1677721600 / 2412 = 695572, which
// splits into mantissa 21737 and exponent 3.
void kr7200SetDeltaSlope(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    uint32_t clock = 100;
    if (chan->channel_flags & CHANNEL_QUARTER)
        clock = 25;
    else if (chan->channel_flags & CHANNEL_HALF)
        clock = 50;
    kr7200ChanCenters c;
    kr7200GetChannelCenters(kh, chan, &c);
    const uint32_t coef = (uint32_t)(((uint64_t)clock << 24) / c.synth_center);
    uint32_t man = 0;
    int32_t exp = 0;
    kr7200GetMantissaExp(kh, coef, &man, &exp);
    rmw(kh, REG_DELTA_SLOPE, 0xFFFFE000, ((man & 0x7FFF) << 17) | (((uint32_t)exp & 0xF) << 13));
    // The second register takes nine tenths of the coefficient, here 626014, and packs it
    // differently: mantissa from bit 4 and exponent in bits 0 to 3, against bits 17 and 13 above.
    kr7200GetMantissaExp(kh, coef * 9 / 10, &man, &exp);
    rmw(kh, REG_DELTA_SLOPE_HALF, 0x7FFFF, ((man & 0x7FFF) << 4) | ((uint32_t)exp & 0xF));
}

void kr7200SetOperatingMode(kel_hal* kh, uint32_t opmode)
{
    // Both mode bits are cleared first, so station and monitor mode are expressed by leaving them
    // at 0. An unknown mode only costs this read.
    const uint32_t v = rd(kh, REG_STA_ID1) & ~0x30000u;
    switch (opmode) {
    case HAL_M_IBSS:
        wr(kh, REG_STA_ID1, v | 0x20000 | 0x10000000);
        rmw(kh, REG_CFG, 0, 0x20);
        break;
    case HAL_M_STA:
    case HAL_M_MONITOR:
        wr(kh, REG_STA_ID1, v | 0x10000000);
        break;
    case HAL_M_HOSTAP:
        wr(kh, REG_STA_ID1, v | 0x10000 | 0x10000000);
        rmw(kh, REG_CFG, 0x20, 0);
        break;
    default:
        break;
    }
}

void kr7200InitInterruptMasks(kel_hal* kh, uint32_t opmode)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t mask = KR7200_IMR_BASE | (kr->kh_rx_mitigation ? KR7200_IMR_RX_MITIGATED : KR7200_IMR_RX) |
                    (kr->kh_tx_mitigation ? KR7200_IMR_TX_MITIGATED : KR7200_IMR_TX);
    if (opmode == HAL_M_HOSTAP)
        mask |= KR7200_IMR_HOSTAP;
    // The handle keeps the same value as the register, so the two must change together. Without
    // mitigation the mask is 0x800965, and 0x801965 for HAL_M_HOSTAP.
    kr->kh_intr_mask = mask;
    wr(kh, REG_IMR, mask);
    rmw(kh, 0xAC, 0, 0x800000);
    wr(kh, 0x4028, 0xFFFFFFFF);
    wr(kh, 0x402C, 0x23F60);
    wr(kh, 0x4034, 0);
}

void kr7200InitUserSettings(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (kr->kh_misc_mode)
        rmw(kh, REG_MISC_MODE, 0, kr->kh_misc_mode);
    // Runs after the saved mode bits are set, so bit 0x8000000 ends up clear even if kh_misc_mode
    // contains it.
    if (kr->kh_rx_chain_info)
        rmw(kh, REG_MISC_MODE, 0x8000000, 0);
    if (kr->kh_slot_time != KR7200_TIMING_UNSET)
        kr7200SetSlotTime(kh, kr->kh_slot_time);
    if (kr->kh_ack_timeout != KR7200_TIMING_UNSET)
        kr7200SetAckTimeout(kh, kr->kh_ack_timeout);
    if (kh->kh_caps.hc_cap11)
        rmw(kh, REG_DIAG_SW, 0, kh->kh_caps.hc_cap11);
}

void kr7200InitMFP(kel_hal* kh)
{
    if (kh->kh_mac_version < KR7200_MAC_40)
        return;
    // The query's result is not checked; if it leaves mode alone, 0 selects neither branch and
    // nothing is written.
    uint32_t mode = 0;
    kel_hal_get_capability(kh, 70, 0, &mode);
    if (mode == 2) {
        wr(kh, 0x8060, (rd(kh, 0x8060) & 0xFFFF) | 0xC7FF0000);
        rmw(kh, 0x8344, 0x4, 0x2);
        rmw(kh, 0x8344, 0xFF00, (kh->kh_mfp_support ? 0x10u : 0xFFu) << 8);
    } else if (mode == 1) {
        rmw(kh, 0x8344, 0x2, 0x4);
    }
}

void kr7200SetDma(kel_hal* kh)
{
    rmw(kh, 0x4024, 0, 4);
    rmw(kh, 0x30, 0x7, 5);
    // The trigger level goes into bits 4 to 9, so level 8 is written as 0x80. Only six bits fit,
    // and the mask keeps a larger level out of the neighbouring fields.
    rmw(kh, 0x30, 0x3F0, ((uint32_t)kr7200_shared(kh)->kh_tx_trig_level & 0x3F) << 4);
    rmw(kh, 0x34, 0x7, 5);
    wr(kh, 0x8114, 0x200);
    if (kh->kh_mac_version == KR7200_MAC_KR7230)
        wr(kh, 0x8340, 0x380);
    else if (kh->kh_mac_version != KR7200_MAC_KR7250)
        wr(kh, 0x8340, 0x700);
}

void kr7200InitBB(kel_hal* kh, const kel_channel* chan)
{
    // The low 14 bits give the wait, scaled by the channel's modulation: a reading of 1000 becomes
    // 181 with CHANNEL_CCK and 100 otherwise. The fixed 100 added below keeps a minimum wait even
    // for a reading of 0.
    uint32_t d = rd(kh, REG_RFBUS_DELAY) & 0x3FFF;
    d = (chan->channel_flags & CHANNEL_CCK) ? d * 4 / 22 : d / 10;
    wr(kh, REG_PHY_ACTIVE, 1);
    OS_DELAY(d + 100);
}

bool kr7200IsMultiStream(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return mac != KR7200_MAC_KR7230 && mac != KR7200_MAC_KR7250;
}
