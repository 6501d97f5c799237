// kr7300 per-reset register setup.
#include "hal/kr7300/kr7300_reset_regs.h"

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_pcie_phy.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_txq.h"

using namespace kr7300_reg;

namespace {

constexpr uint32_t KR_PHY_GEN_CTRL = 0xA204;
constexpr uint32_t KR_PHY_GEN_BASE = 0x3C0;
constexpr uint32_t KR_PHY_GEN_HT40 = 0x4;
constexpr uint32_t KR_PHY_GEN_EXT_ABOVE = 0x10;
constexpr uint32_t KR_PHY_GEN_WIDE_SPACING = 0x20;
constexpr uint32_t KR_PHY_GEN_CLEARED = 1u << 10;
constexpr uint32_t KR_PHY_RF_MODE = 0xA208;
constexpr uint32_t KR_PHY_FRAME_CTL = 0xA238;
constexpr uint32_t KR_PHY_TIMING3 = 0x9808;       // delta slope
constexpr uint32_t KR_PHY_SGI_DELTA = 0x9C14;     // delta slope, short guard interval
constexpr uint32_t KR_USEC = 0x801C;
constexpr uint32_t KR_D_GBL_IFS_SIFS = 0x1070;
constexpr uint32_t KR_D_GBL_IFS_EIFS = 0x10B0;
constexpr uint32_t KR_PHY_RX_CHAINMASK = 0xA2A0;
constexpr uint32_t KR_PHY_CAL_CHAINMASK = 0xA2C0;
constexpr uint32_t KR_SELF_GEN_MASK = 0x832C;
constexpr uint32_t KR_PHY_ANALOG_SWAP = 0xA34C;
constexpr uint32_t KR_MAC_PCU_MISC = 0x8120;
constexpr uint32_t KR_MAC_PCU_MISC_SEL_EVM = 1u << 27;
constexpr uint32_t KR_PCU_MFP = 0x8344;
constexpr uint32_t KR_AES_MUTE_MASK_1 = 0x8060;
constexpr uint32_t KR_INTR_MSI_MITIGATION = 0x005C;
constexpr uint32_t KR_IMR_S2_TSFOOR = 1u << 23;
constexpr uint32_t KR_MSI_ENABLE_BIT = 0x2000000;
constexpr uint32_t CAP_SELF_GEN_CHAINS = 1u << 26;   // capability word 2
constexpr uint32_t KR7300_CAP_MFP = 70;

/* Half and quarter rate: MAC clock fields and spacings (us). */
struct ifs_row {
    uint32_t low_b, f, e;
    uint32_t sifs, eifs;
};
// Index 0 of each table is for the normal clock and index 1 for the fast 5 GHz clock. The spacings
// are the same in both rows because they are in microseconds and become clocks only when written.
const ifs_row kIfsHalf[2] = {{19, 0x1B0000, 0x5000000, 13, 175}, {21, 0x1DC000, 0x9000000, 13, 175}};
const ifs_row kIfsQuarter[2] = {{9, 0x360000, 0xA000000, 21, 340}, {10, 0x3B8000, 0x11800000, 21, 340}};

// The mantissa's position and width vary by register, while the exponent field is four bits wide
// in both registers this serves.
void set_mantissa_exp(kel_hal* kh, uint32_t coef, uint32_t reg, uint32_t mant_shift, uint32_t mant_width,
                      uint32_t exp_shift)
{
    uint32_t mantissa = 0;
    int32_t exponent = 0;
    kr7200GetMantissaExp(kh, coef, &mantissa, &exponent);
    field(kh, reg, mant_shift, mant_width, mantissa);
    field(kh, reg, exp_shift, 4, (uint32_t)exponent);
}

}  // namespace

// A channel without the half or quarter flag leaves the registers as they are. If both flags are
// set, the half-rate table wins.
void kr7300_set_ifs_timing(kel_hal* kh, const kel_channel* chan)
{
    const uint32_t flags = chan->channel_flags;
    if (!(flags & (CHANNEL_HALF | CHANNEL_QUARTER)))
        return;
    // The fast row needs both a 5 GHz channel and the configured fast clock, so a 2 GHz narrow
    // channel uses the normal row even with fast clock configured.
    const bool fast = (flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock;
    const ifs_row& r = ((flags & CHANNEL_HALF) ? kIfsHalf : kIfsQuarter)[fast ? 1 : 0];
    // Bits 8-13 and 29-31 of the register are kept and the rest comes from the row. Half rate on
    // the normal clock gives 19 | 0x1B0000 | 0x5000000 = 0x51B0013 plus the kept bits.
    wr(kh, KR_USEC, r.low_b | (rd(kh, KR_USEC) & 0xE0003F00) | r.f | r.e);
    wr(kh, KR_D_GBL_IFS_SIFS, kr7300_usec_to_clks(kh, r.sifs));
    wr(kh, KR_D_GBL_IFS_EIFS, kr7300_usec_to_clks(kh, r.eifs));
}

// Builds the 20/40 mode word from the channel flags, adds the narrow-channel setup if needed, and
// leaves the MAC side to kr7300_set_11n_mac2040, which takes macmode rather than the channel.
void kr7300_set_11n_regs(kel_hal* kh, const kel_channel* chan, uint32_t macmode)
{
    const uint32_t flags = chan->channel_flags;
    // HT40PLUS with extension spacing 1 gives 0x3C0 | 0x4 | 0x10 | 0x20 = 0x3F4, and HT40MINUS
    // with another spacing gives 0x3C4. A 20 MHz channel adds just the base bits.
    uint32_t v = KR_PHY_GEN_BASE;
    if (flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) {
        v |= KR_PHY_GEN_HT40;
        if (flags & CHANNEL_HT40PLUS)
            v |= KR_PHY_GEN_EXT_ABOVE;
        if (kr7300_from_hal(kh)->kh_ext_prot_spacing == 1)
            v |= KR_PHY_GEN_WIDE_SPACING;
    }
    // Bit 10 is masked after the OR, so it ends up clear whatever the register held.
    wr(kh, KR_PHY_GEN_CTRL, (rd(kh, KR_PHY_GEN_CTRL) | v) & ~KR_PHY_GEN_CLEARED);

    if (flags & (CHANNEL_HALF | CHANNEL_QUARTER)) {
        rmw(kh, KR_PHY_RF_MODE, 0, (flags & CHANNEL_HALF) ? 0x20 : 0x40);
        kr7300_set_ifs_timing(kh, chan);
        field(kh, KR_PHY_FRAME_CTL, 0, 2, 3);
    }
    kr7300_set_11n_mac2040(kh, macmode);
    wr(kh, 0x0064, 0x190000);
    wr(kh, 0x006C, 0xF0000);
}

// The coefficient scales with the channel's rate and inversely with the synthesizer centre, then
// goes out as mantissa and exponent for both guard intervals. The centre must not be zero, since
// it is the divisor.
void kr7300_set_delta_slope(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    uint32_t coef = 0x64000000;
    if (chan->channel_flags & CHANNEL_HALF)
        coef = 0x32000000;
    else if (chan->channel_flags & CHANNEL_QUARTER)
        coef = 0x19000000;
    kr7300_chan_centers centers;
    kr7300_get_channel_centers(kh, chan, &centers);
    // The division truncates. At full rate with a centre of 5180, 0x64000000 / 5180 gives 323884.
    coef /= centers.synth_center;
    set_mantissa_exp(kh, coef, KR_PHY_TIMING3, 17, 15, 13);
    // A short-guard OFDM symbol lasts 3.6 us against 4 us, hence nine tenths: 323884 becomes
    // 291495. Multiplying before dividing keeps the precision, and the divided coefficient is
    // small enough not to overflow.
    set_mantissa_exp(kh, coef * 9 / 10, KR_PHY_SGI_DELTA, 4, 15, 0);
}

void kr7300_init_chain_masks(kel_hal* kh, uint32_t rx, uint32_t tx)
{
    // This comes before the test for mask 5, so a forced single receive chain also drops the
    // receive side's reason to swap.
    if (kr7300_from_hal(kh)->kh_11n.kh_single_rx_chain)
        rx = 1;
    // Mask 5 is chains 0 and 2 without chain 1. The swap bit is set before the receive masks are
    // written; the transmit mask is tested for the same pattern at the end, and setting the bit
    // twice does no harm.
    if (rx == 5)
        rmw(kh, KR_PHY_ANALOG_SWAP, 0, 1u << 6);
    wr(kh, KR_PHY_RX_CHAINMASK, rx);
    wr(kh, KR_PHY_CAL_CHAINMASK, rx);
    // With the capability, a three-chain transmit mask of 7 is cut to 3 for self-generated frames.
    // Other masks pass unchanged, so 5 stays 5.
    wr(kh, KR_SELF_GEN_MASK, ((kh->kh_caps.hc_word2 & CAP_SELF_GEN_CHAINS) && tx == 7) ? 3 : tx);
    if (tx == 5)
        rmw(kh, KR_PHY_ANALOG_SWAP, 0, 1u << 6);
}

// Mitigation swaps the plain receive and transmit interrupt bits for other ones, so the mask must
// be rebuilt when either setting changes.
void kr7300_init_interrupt_masks(kel_hal* kh, uint32_t opmode)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool rx_mit = kr->kh_rx_mitigation_enabled != 0;
    const bool tx_mit = kr->kh_intr_config_flag != 0;
    // Without mitigation and outside HOSTAP the mask is 0x800924 | 0x3 | 0x40 = 0x800967. With
    // both mitigations in HOSTAP it is 0xC1881925.
    uint32_t m = 0x800924;
    m |= rx_mit ? 0x81000001 : 0x3;
    m |= tx_mit ? 0x40080000 : 0x40;
    if (opmode == HAL_M_HOSTAP)
        m |= 0x1000;
    // The state block's copy and KR_IMR get the same value and have to stay in step.
    kr->kh_intr_mask = m;
    wr(kh, KR_IMR, m);
    rmw(kh, KR_IMR_S2, 0, KR_IMR_S2_TSFOOR);

    if (kh->kh_config.kc_common.kc_msi) {
        // This computes and stores the MSI control value; the control register itself is read here
        // but not written.
        kr->kh_msi_saved = (rd(kh, hostif(kh, KR_HOSTIF_MSI_CONTROL)) | KR_MSI_ENABLE_BIT) & kr7300_msi_mask(kh);
        wr(kh, KR_INTR_MSI_MITIGATION, (rx_mit ? 6 : 0) | (tx_mit ? 0x18 : 0));
    }

    // Old causes are acknowledged before the enable mask is written, so that a stale one is not
    // reported as new.
    wr(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE), 0xFFFFFFFF);
    wr(kh, hostif(kh, KR_HOSTIF_SYNC_ENABLE), kr7300_sync_default_mask(kh));
    wr(kh, hostif(kh, KR_HOSTIF_SYNC_MASK), 0);
    // These are role numbers that hostif() turns into register addresses, not addresses
    // themselves.
    static const uint32_t kMsiRoles[] = {53, 50, 49, 51};
    for (uint32_t role : kMsiRoles)
        wr(kh, hostif(kh, role), 0);
}

void kr7300_init_mfp(kel_hal* kh)
{
    // Starting from 0 means a query that leaves the variable alone selects the QOSDATA case, which
    // touches no register.
    uint32_t mode = 0;
    kel_hal_get_capability(kh, KR7300_CAP_MFP, 0, &mode);
    switch (mode) {
    case 0:
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s forced to use QOSDATA\n", __func__);
        break;
    case 1:
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s using passthru\n", __func__);
        // Bits 1 and 2 are opposites: passthru clears bit 1 and sets bit 2, and hardware crypto
        // does the reverse. Both are written in one step so neither mode inherits the other's bit.
        rmw(kh, KR_PCU_MFP, 1u << 1, 1u << 2);
        break;
    case 2:
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s using HW crypto\n", __func__);
        field(kh, KR_AES_MUTE_MASK_1, 16, 16, 0xC7FF);
        rmw(kh, KR_PCU_MFP, 1u << 2, 1u << 1);
        field(kh, KR_PCU_MFP, 8, 8, kh->kh_mfp_support ? 0x10 : 0xFF);
        break;
    default:
        break;
    }
}

// A zero, or KR7300_TIMING_UNSET for the two timings, means nothing was stored, and the register
// keeps its present value.
void kr7300_init_user_settings(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_RESET, "--AP %s khp->kh_misc_mode 0x%x\n", __func__, kr->kh_misc_mode);
    if (kr->kh_misc_mode)
        rmw(kh, KR_MAC_PCU_MISC, 0, kr->kh_misc_mode);
    // This must follow the misc-mode write, which could set the same bit again; in this order the
    // request to switch it off wins.
    if (kr->kh_rx_sel_evm_off)
        rmw(kh, KR_MAC_PCU_MISC, KR_MAC_PCU_MISC_SEL_EVM, 0);
    if (kr->kh_slot_time != KR7300_TIMING_UNSET)
        kr7300_set_slot_time(kh, kr->kh_slot_time);
    if (kr->kh_ack_timeout != KR7300_TIMING_UNSET)
        kr7300_set_ack_timeout(kh, kr->kh_ack_timeout);
    if (kh->kh_caps.hc_cap11)
        rmw(kh, KR_DIAG_SW, 0, kh->kh_caps.hc_cap11);
    if (kr->kh_hw_beacon_rssi_threshold)
        kr7300_set_hw_beacon_rssi_threshold(kh, kr->kh_hw_beacon_rssi_threshold);
}

// kh_opmode must already hold the new mode, because the HOSTAP-specific word depends on it and
// there is no opmode parameter.
void kr7300_set_dma(kel_hal* kh)
{
    field(kh, 0x0030, 0, 3, 5);
    field(kh, 0x0034, 0, 3, 5);
    wr(kh, 0x8114, 0x200);
    wr(kh, 0x8340, 0x700);
    if (kh->kh_opmode == HAL_M_HOSTAP)
        wr(kh, 0x83A8, 0x100021);
    kr7300_reset_tx_status_ring(kh);
    field(kh, 0x0018, 0, 4, 1);
    field(kh, 0x0018, 8, 6, 1);
    // Zero stands for no override and leaves register 0x60 alone.
    const uint16_t v60 = kr7300_from_hal(kh)->kh_reg_0x60_val;
    if (v60)
        wr(kh, 0x0060, v60);
}
