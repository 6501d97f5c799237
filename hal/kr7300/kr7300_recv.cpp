// kr7300 receive.
#include "hal/kr7300/kr7300_recv.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_reg.h"
#include "include/kel_vendor.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

namespace {

// Both the delay between polls and the divisor that turns a timeout into a poll count.
constexpr uint32_t KR_STOP_RX_POLL_US = 100;
constexpr uint32_t KR_DMADBG_WAIT_US = 10000;
constexpr uint32_t KR_RX_ABORT_WAIT_US = 100000;

// Reduces the masked bit to 0 or 1 before narrowing; a plain cast to uint8_t would lose a flag
// such as bit 17.
uint8_t bit(uint32_t word, uint32_t mask) { return (word & mask) ? 1 : 0; }

}  // namespace

/* ---- queues and DMA ------------------------------------------------------------------------ */

uint32_t kr7300_get_rx_dp(kel_hal* kh, uint32_t queue) { return rd(kh, queue == 0 ? KR_RXDP_HP : KR_RXDP_LP); }

// Queue 0 selects the HP pointer and any other number the LP pointer, as in kr7300_get_rx_dp.
void kr7300_set_rx_dp(kel_hal* kh, uint32_t rxdp, uint32_t queue) { wr(kh, queue == 0 ? KR_RXDP_HP : KR_RXDP_LP, rxdp); }

// Writes the whole register, which withdraws the KR_CR_RXD request made by
// kr7300_stop_dma_receive.
void kr7300_enable_receive(kel_hal* kh) { wr(kh, KR_CR, 0); }

bool kr7300_stop_dma_receive(kel_hal* kh, uint32_t timeout_us)
{
    // Zero asks for the default of 10000 us, which at 100 us a step gives 100 polls.
    const uint32_t t = timeout_us ? timeout_us : KR7300_STOP_RX_DEFAULT_US;
    const uint32_t saved_misc = rd(kh, KR_MAC_MISC);
    // The observation select is changed for the KR_DMADBG_7 wait, so the old value is saved first
    // and written back before the only return.
    wr(kh, KR_MAC_MISC, KR_MAC_MISC_DMA_OBS);

    // Running out of time here is only logged; the stop request below is made either way.
    if (!kel_hal_wait(kh, KR_DMADBG_7, KR_DMADBG_7_ACTIVE, 0, KR_DMADBG_WAIT_US))
        kel_hal_debug_print(kh, KH_DBG_DMA, "reg KR_DMADBG_7 is not 0, instead 0x%08x\n", rd(kh, KR_DMADBG_7));

    wr(kh, KR_CR, KR_CR_RXD);
    uint32_t n = t / KR_STOP_RX_POLL_US;
    while (n > 0 && (rd(kh, KR_CR) & KR_CR_RX_ACTIVE)) {
        OS_DELAY(KR_STOP_RX_POLL_US);
        n--;
    }
    // Polls left over mean the loop ended because the active bits cleared, so the remaining count
    // is the result.
    const bool stopped = n != 0;
    if (!stopped)
        kel_hal_debug_print(kh, KH_DBG_DMA, "%s: dma failed to stop in %d ms\nKR_CR=0x%08x\nKR_DIAG_SW=0x%08x\n",
                            __func__, (int)(t / 1000), rd(kh, KR_CR), rd(kh, KR_DIAG_SW));
    wr(kh, KR_MAC_MISC, saved_misc);
    return stopped;
}

// For an abort, true means the receiver went idle and both bits are still set; false means they
// were cleared again. Ending an abort returns true without a wait.
bool kr7300_set_rx_abort(kel_hal* kh, bool abort)
{
    if (!abort) {
        rmw(kh, KR_DIAG_SW, KR_DIAG_RX_DIS | KR_DIAG_RX_ABORT, 0);
        return true;
    }
    rmw(kh, KR_DIAG_SW, 0, KR_DIAG_RX_DIS | KR_DIAG_RX_ABORT);
    // With this setting the abort is only pulsed and reported as failed, so kr7300_reset skips the
    // DMA stop and takes the full reset.
    if (kr7300_from_hal(kh)->kh_rx_abort_nowait == 1) {
        rmw(kh, KR_DIAG_SW, KR_DIAG_RX_DIS | KR_DIAG_RX_ABORT, 0);
        return false;
    }
    if (kel_hal_wait(kh, KR_OBS_BUS_1, KR_OBS_BUS_1_RX_STATE, 0, KR_RX_ABORT_WAIT_US))
        return true;
    // A failed abort is undone, so the caller is not left with a receiver that is disabled without
    // having gone idle.
    rmw(kh, KR_DIAG_SW, KR_DIAG_RX_DIS | KR_DIAG_RX_ABORT, 0);
    kel_hal_debug_print(kh, KH_DBG_RX, "%s: rx failed to go idle in 10 ms RXSM=0x%x\n", __func__,
                        rd(kh, KR_OBS_BUS_1));
    return false;
}

/* ---- PCU -------------------------------------------------------------------------------------- */

void kr7300_start_pcu_receive(kel_hal* kh, bool scanning)
{
    // The counters and the ANI state are prepared before the last step lets the receiver run.
    // Clearing both bits there also ends an abort left by kr7300_set_rx_abort.
    kr7300_enable_mib_counters(kh);
    kr7300_ani_reset(kh, scanning);
    rmw(kh, KR_DIAG_SW, KR_DIAG_RX_DIS | KR_DIAG_RX_ABORT, 0);
}

void kr7300_stop_pcu_receive(kel_hal* kh)
{
    // The reverse of the start order: the receiver is disabled first, then the counters. The abort
    // bit is left as it was.
    rmw(kh, KR_DIAG_SW, 0, KR_DIAG_RX_DIS);
    kr7300_disable_mib_counters(kh);
}

/* ---- filters ------------------------------------------------------------------------------------ */

void kr7300_set_multicast_filter(kel_hal* kh, uint32_t filter_lo, uint32_t filter_hi)
{
    wr(kh, KR_MCAST_FIL0, filter_lo);
    wr(kh, KR_MCAST_FIL1, filter_hi);
}

void kr7300_set_rx_filter(kel_hal* kh, uint32_t bits)
{
    // These two chips get the extra bit even when the caller passes 0.
    if (kr7300_is_morvath_or_tesselin(kh))
        bits |= KR_RX_FILTER_MORVATH_TESSELIN;
    wr(kh, KR_RX_FILTER, bits | KR_RX_FILTER_ALWAYS);
    // The PHY error classes are also selected in a separate mask register: bits 0x2100 ask for
    // both and give 0x20 | 0x2020000 = 0x2020020.
    const uint32_t mask = ((bits & KH_RX_FILTER_PHYRADAR) ? KR_PHY_ERR_MASK_RADAR : 0) |
                          ((bits & KH_RX_FILTER_PHYERR) ? KR_PHY_ERR_MASK_OTHERS : 0);
    wr(kh, KR_PHY_ERR_MASK, mask);
    // The configuration bit follows the mask, set when at least one PHY error class is wanted and
    // cleared otherwise.
    rmw(kh, KR_RXCFG, KR_RXCFG_PHY_ERR, mask ? KR_RXCFG_PHY_ERR : 0);
}

uint32_t kr7300_get_rx_filter(kel_hal* kh)
{
    // The raw register can hold more than was asked for, since kr7300_set_rx_filter adds
    // KR_RX_FILTER_ALWAYS and the chip-specific bit.
    uint32_t bits = rd(kh, KR_RX_FILTER);
    const uint32_t mask = rd(kh, KR_PHY_ERR_MASK);
    if (mask & KR_PHY_ERR_MASK_RADAR)
        bits |= KH_RX_FILTER_PHYRADAR;
    if (mask & KR_PHY_ERR_MASK_OTHERS)
        bits |= KH_RX_FILTER_PHYERR;
    return bits;
}

// Changes one bit in place. A later kr7300_set_rx_filter writes the whole register, so the bit
// lasts only if that caller passes it too.
void kr7300_promisc_mode(kel_hal* kh, bool on) { rmw(kh, KR_RX_FILTER, KH_RX_FILTER_PROM, on ? KH_RX_FILTER_PROM : 0); }

bool kr7300_set_rx_sel_evm(kel_hal* kh, bool select_evm, bool query_only)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // The field is stored inverted, 0 for selected. The state before the call is returned for a
    // query and for a change alike.
    const bool was_selected = kr->kh_rx_sel_evm_off == 0;
    if (query_only)
        return was_selected;
    rmw(kh, KR_PCU_MISC, KR_PCU_MISC_SEL_EVM, select_evm ? KR_PCU_MISC_SEL_EVM : 0);
    kr->kh_rx_sel_evm_off = select_evm ? 0 : 1;
    return was_selected;
}

/* ---- packet log ----------------------------------------------------------------------------------- */

void kr7300_read_pktlog_reg(kel_hal* kh, uint32_t* filter, uint32_t* rx_config, uint32_t* phy_err_mask,
                            uint32_t* mac_pcu_phy_err)
{
    *filter = rd(kh, KR_RX_FILTER);
    *rx_config = rd(kh, KR_RXCFG);
    *phy_err_mask = rd(kh, KR_PHY_ERR_MASK);
    *mac_pcu_phy_err = rd(kh, KR_MAC_PCU_PHY_ERR);
    kel_hal_debug_print(kh, KH_DBG_RX,
                        "%s[%d] rxfilter_val 0x%08x , rxcfg_val 0x%08x, phy_err_mask_val 0x%08x "
                        "mac_pcu_phy_err_regval 0x%08x\n",
                        __func__, __LINE__, *filter, *rx_config, *phy_err_mask, *mac_pcu_phy_err);
}

void kr7300_write_pktlog_reg(kel_hal* kh, bool enable, uint32_t filter, uint32_t rx_config, uint32_t phy_err_mask,
                             uint32_t mac_pcu_phy_err)
{
    if (kr7300_is_morvath_or_tesselin(kh))
        filter |= KR_RX_FILTER_MORVATH_TESSELIN;
    // Enabling widens the caller's values rather than replacing them. With enable false they are
    // written as given, apart from the chip-specific filter bit, so values from
    // kr7300_read_pktlog_reg can be put back.
    if (enable) {
        filter |= 0xFFFF;
        phy_err_mask = 0xFFFFFFFF;
        rx_config |= 0x10;
        mac_pcu_phy_err |= 0xFF;
    }
    wr(kh, KR_RX_FILTER, filter);
    wr(kh, KR_PHY_ERR_MASK, phy_err_mask);
    wr(kh, KR_RXCFG, rx_config);
    wr(kh, KR_MAC_PCU_PHY_ERR, mac_pcu_phy_err);
    kel_hal_debug_print(kh, KH_DBG_RX,
                        "%s[%d] ena %d rxfilter_val 0x%08x , rxcfg_val 0x%08x, phy_err_mask_val 0x%08x "
                        "mac_pcu_phy_err_regval 0x%08x\n",
                        __func__, __LINE__, (int)enable, filter, rx_config, phy_err_mask, mac_pcu_phy_err);
}

/* ---- receive status ----------------------------------------------------------------------------------- */

uint32_t kr7300_proc_rx_desc(kel_hal*, void*, uint32_t, void*, uint64_t, kel_rx_status*)
{
    return KH_STATUS_UNSUPPORTED;
}

uint32_t kr7300_get_rx_key_idx(kel_hal*, void*, uint8_t* key_ix, uint8_t* status)
{
    *key_ix = KR7300_RX_KEYIX_NONE;
    *status = 0;
    // The outputs are filled in although the call is unsupported, so a caller that ignores the
    // result finds no key rather than stale data.
    return KH_STATUS_UNSUPPORTED;
}

uint32_t kr7300_proc_rx_desc_fast(kel_hal*, void*, uint32_t, void*, kel_rx_status* rs, void* buf)
{
    // The chip writes this memory, so volatile makes each read a real load and keeps the done word
    // ahead of the rest.
    const volatile uint32_t* s = static_cast<const volatile uint32_t*>(buf);
    const uint32_t w11 = s[11];
    // Until the done bit is set the other words may be incomplete, so nothing else is read and rs
    // is untouched.
    if (!(w11 & KR_RXS11_DONE))
        return KH_STATUS_IN_PROGRESS;
    // Decoding works on one local snapshot instead of going back to the shared buffer for each
    // field.
    uint32_t w[KR7300_RXS_WORDS];
    for (uint32_t i = 0; i < KR7300_RXS_WORDS; i++)
        w[i] = s[i];
    // The upper half of word 0 must carry the vendor tag; a mismatch returns before rs is written.
    if ((w[0] >> 16) != KEL_PCI_VENDOR_ID)
        return KH_STATUS_NOT_HANDLED;
    if (w[0] & KR_RXS0_KIND)
        return KH_STATUS_IN_PROGRESS;

    // Both are cleared first because the code below only ORs bits in. rs_phyer is not cleared and
    // is written only on the PHY error branch.
    rs->rs_status = 0;
    rs->rs_flags = 0;
    rs->rs_datalen = (uint16_t)(w[2] & KR_RXS2_DATA_LEN);
    rs->rs_timestamp = w[3];
    rs->rs_rssi = (int8_t)(w[5] >> 24);
    // The low three bytes are per-chain signed values, and the top bytes hold the rate and the
    // combined RSSI. Word 1 = 0x8B1E2022 gives rate 0x8B and control values 34, 32 and 30.
    for (uint32_t i = 0; i < 3; i++) {
        rs->rs_rssi_ctl[i] = (int8_t)(w[1] >> (8 * i));
        rs->rs_rssi_ext[i] = (int8_t)(w[5] >> (8 * i));
    }
    // Bit 8 validates the index in bits 9-15: 0x0B00 gives key 5. A PHY error code occupies the
    // same bits, so the index means nothing for such a frame.
    rs->rs_keyix = (w11 & KR_RXS11_KEY_IDX_VALID) ? (uint8_t)((w11 >> 9) & 0x7F) : KR7300_RX_KEYIX_NONE;
    rs->rs_rate = (uint8_t)(w[1] >> 24);
    rs->rs_more = bit(w[2], KR_RXS2_MORE);
    rs->rs_isaggr = bit(w11, KR_RXS11_AGGR);
    rs->rs_more_aggr = bit(w11, KR_RXS11_MORE_AGGR);
    rs->rs_antenna = (uint8_t)((w[4] >> 8) & 7);
    rs->rs_status11_bit7 = bit(w11, KR_RXS11_BIT7);
    if (w[4] & KR_RXS4_HALF_GI)
        rs->rs_flags |= KEL_RXF_HALF_GI;
    if (w[4] & KR_RXS4_2040)
        rs->rs_flags |= KEL_RXF_2040;
    for (uint32_t i = 0; i < 4; i++)
        rs->rs_evm[i] = w[6 + i];
    rs->rs_evm_low16 = w[10] & 0xFFFF;
    if (w11 & KR_RXS11_BIT6)
        rs->rs_flags |= KEL_RXF_STBC;
    if (w11 & KR_RXS11_BIT18)
        rs->rs_flags |= KEL_RXF_TWO_BIT7;
    if (w11 & KR_RXS11_BIT30)
        rs->rs_flags |= KEL_RXF_FIRST_AGGR;
    if (w11 & KR_RXS11_BIT28)
        rs->rs_flags |= KEL_RXF_INDICATE;
    if (w11 & KR_RXS11_BIT31)
        rs->rs_status |= KEL_RXERR_HW;

    // A good frame skips the error bits below, but KEL_RXERR_HW set just above stays in rs_status.
    if (w11 & KR_RXS11_FRAME_OK)
        return KH_OK;
    // Only the first matching error is recorded, in this order. The function still returns KH_OK,
    // so callers must check rs_status to learn that the frame was bad.
    if (w11 & KR_RXS11_CRC_ERR) {
        rs->rs_status |= KEL_RXERR_CRC;
    } else if (w11 & KR_RXS11_PHY_ERR) {
        const uint8_t code = (uint8_t)(w11 >> 8);
        // For example 0x00041711 has PHY error set, code 0x17 = 23 and bit 18, so no error is
        // reported. Without bit 18 the same code is recorded as a PHY error.
        if (code == KR7300_PHYERR_23 && (w11 & KR_RXS11_BIT18)) {
            rs->rs_phyer = 0;
        } else {
            rs->rs_status |= KEL_RXERR_PHY;
            rs->rs_phyer = code;
        }
    } else if (w11 & KR_RXS11_DECRYPT_CRC_ERR) {
        rs->rs_status |= KEL_RXERR_DECRYPT;
    } else if (w11 & KR_RXS11_MIC_ERR) {
        rs->rs_status |= KEL_RXERR_MIC;
    }
    return KH_OK;
}
