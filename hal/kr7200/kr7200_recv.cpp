// kr7200 receive.
#include "hal/kr7200/kr7200_recv.h"

#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7200/kr7200_ani.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_txq.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

// Turns the status words of a receive descriptor into a status record and drives receive DMA, the
// PCU receiver and the receive filter through registers. kr7200SetupRxDesc arms a descriptor by
// clearing its done bit; kr7200ProcRxDesc, or kr7200ProcRxDescFast in front of it, refuses the
// descriptor until that bit is set, then copies the words once and passes the copy to convert.
// kr7200FillRadiotapHdr needs the finished descriptor together with the record made from it. The
// start, stop and abort calls share two bits of DIAG_SW.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor words are little-endian host words");

namespace {

constexpr uint32_t W_CTL1 = 3, W_RS0 = 4;
constexpr uint32_t RS_WORDS = 9;
constexpr uint32_t CR_RXE = 0x4, CR_RXD = 0x20;
constexpr uint32_t DIAG_RX_DISABLE = 0x20;
constexpr uint32_t DIAG_RX_ABORT = 0x02000000;
constexpr uint32_t RX_STATE_BUSY = 0x1F00000;
constexpr uint32_t RX_ABORT_WAIT_US = 100000;
constexpr uint32_t STOP_POLL_US = 100;
constexpr uint32_t STOP_DEFAULT_US = 10000;
constexpr uint32_t PHYERR_RADAR = 0x20;
constexpr uint32_t PHYERR_OTHER = 0x02020000;
constexpr uint32_t RXCFG_PHYERR = 0x10;
constexpr uint32_t PCU_MISC_SEL_EVM = 0x08000000;

/* rs8 bits. */
constexpr uint32_t RS8_DONE = 1u << 0, RS8_OK = 1u << 1, RS8_CRC = 1u << 2, RS8_DECRYPT = 1u << 3,
                   RS8_PHY = 1u << 4, RS8_MIC = 1u << 5, RS8_PRE_DELIM_CRC = 1u << 6, RS8_KEY_VALID = 1u << 8,
                   RS8_MORE_AGGR = 1u << 16, RS8_AGGR = 1u << 17, RS8_POST_DELIM_CRC = 1u << 18,
                   RS8_KEY_MISS = 1u << 31;

inline volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }

void put64(uint8_t* p, uint64_t v)
{
    kdl_put_le32(p, (uint32_t)v);
    kdl_put_le32(p + 4, (uint32_t)(v >> 32));
}

bool old_rate_field(const kel_hal* kh) { return kh->kh_mac_version < KR7200_MAC_40 && kh->kh_mac_rev == 0; }

void read_status(void* ds, uint32_t* rs)
{
    const volatile uint32_t* w = words(ds);
    for (uint32_t i = 0; i < RS_WORDS; i++)
        rs[i] = w[W_RS0 + i];
}

// Besides filling rs this updates kh_cfend_pending, so each descriptor should pass through it once
// and in receive order.
void convert(kel_hal* kh, const uint32_t* w, kel_rx_status* rs)
{
    const uint32_t rs8 = w[8];
    rs->rs_status = 0;
    rs->rs_flags = 0;
    rs->rs_datalen = (uint16_t)(w[1] & 0xFFF);
    rs->rs_timestamp = w[2];
    // After a post-delimiter CRC error the RSSI bytes are ignored, and -128 marks the combined
    // value and each chain as having no reading.
    if (rs8 & RS8_POST_DELIM_CRC) {
        rs->rs_rssi = -128;
        for (uint32_t c = 0; c < 3; c++)
            rs->rs_rssi_ctl[c] = rs->rs_rssi_ext[c] = -128;
    } else {
        rs->rs_rssi = (int8_t)(w[4] >> 24);
        for (uint32_t c = 0; c < 3; c++) {
            rs->rs_rssi_ctl[c] = (int8_t)(w[0] >> (8 * c));
            rs->rs_rssi_ext[c] = (int8_t)(w[4] >> (8 * c));
        }
    }
    for (uint32_t i = 0; i < 3; i++)
        rs->rs_evm[i] = w[5 + i];
    // 255 stands for no key; a real index cannot reach it because the field has seven bits. For
    // example 0x0B00 has the valid bit 8 set and index 5 in bits 9 to 15.
    rs->rs_keyix = (rs8 & RS8_KEY_VALID) ? (uint8_t)((rs8 >> 9) & 0x7F) : 255;
    rs->rs_rate = old_rate_field(kh) ? (uint8_t)((w[3] >> 2) & 0xFF) : (uint8_t)(w[0] >> 24);
    rs->rs_more = (w[1] >> 12) & 1;
    rs->rs_isaggr = (rs8 & RS8_AGGR) ? 1 : 0;
    rs->rs_more_aggr = (rs8 & RS8_MORE_AGGR) ? 1 : 0;
    rs->rs_antenna = (uint8_t)(w[3] >> 8);
    uint8_t f = 0;
    if (w[3] & 1)
        f |= 0x04;
    if (w[3] & 2)
        f |= 0x08;
    if (rs8 & RS8_PRE_DELIM_CRC)
        f |= 0x10;
    if (rs8 & RS8_POST_DELIM_CRC)
        f |= 0x20;
    if (rs8 & (1u << 30))
        f |= 0x40;
    if (rs8 & (1u << 28))
        f |= 0x80;
    rs->rs_flags = f;

    if (rs8 & RS8_KEY_MISS)
        rs->rs_status |= KEL_RXERR_HW;
    // Error bits count only when the frame is not marked OK, and the first match wins: CRC and
    // decrypt together report CRC alone. The key-miss status above is independent and can
    // accompany any of them.
    if (!(rs8 & RS8_OK)) {
        if (rs8 & RS8_CRC) {
            rs->rs_status |= KEL_RXERR_CRC;
        } else if (rs8 & RS8_PHY) {
            rs->rs_status |= KEL_RXERR_PHY;
            // The code sits in bits 8 to 15, which otherwise hold the key-valid flag and key
            // index, so rs_keyix has no meaning for a PHY error.
            rs->rs_phyer = (uint8_t)(rs8 >> 8);
        } else if (rs8 & RS8_DECRYPT) {
            rs->rs_status |= KEL_RXERR_DECRYPT;
        } else if (rs8 & RS8_MIC) {
            rs->rs_status |= KEL_RXERR_MIC;
        }
    }

    /* Subframes of one aggregate in a row: the receive-aggregate byte
       counts those still to come. */
    if ((rs8 & RS8_AGGR) && !(rs8 & (RS8_CRC | RS8_PHY)))
        kh->kh_cfend_pending = (rs8 & RS8_MORE_AGGR) ? (uint8_t)(kh->kh_cfend_pending + 1) : 0;
    else if (!(rs8 & RS8_AGGR))
        kh->kh_cfend_pending = 0;
}

}  // namespace

uint32_t kr7200GetRxDP(kel_hal* kh, uint32_t) { return rd(kh, KR7200_RXDP); }

void kr7200SetRxDP(kel_hal* kh, uint32_t rxdp, uint32_t) { wr(kh, KR7200_RXDP, rxdp); }

// Requests the stop and polls the enable bit every 100 us. A timeout of 0 means 10000 us, which is
// 100 polls; other values round down, so 250 gives two polls and anything below 100 leaves just
// the check after the loop.
bool kr7200StopDmaReceive(kel_hal* kh, uint32_t timeout_us)
{
    const uint32_t polls = (timeout_us ? timeout_us : STOP_DEFAULT_US) / STOP_POLL_US;
    wr(kh, KR7200_CR, CR_RXD);
    for (uint32_t i = 0; i < polls; i++) {
        if (!(rd(kh, KR7200_CR) & CR_RXE))
            return true;
        OS_DELAY(STOP_POLL_US);
    }
    if (!(rd(kh, KR7200_CR) & CR_RXE))
        return true;
    // kr7200Reset reads this mark and does a full reset even when a fast channel change succeeded;
    // full_reset clears it.
    kr7200_from_hal(kh)->kh_dma_stuck = 1;
    kel_hal_debug_print(kh, KH_DBG_DMA, "%s: dma failed to stop in %u us, CR 0x%x DIAG_SW 0x%x\n", __func__,
                        polls * STOP_POLL_US, rd(kh, KR7200_CR), rd(kh, KR7200_DIAG_SW));
    return false;
}

// The receiver is released last, once counters and ANI are set up. Clearing both DIAG_SW bits also
// ends an abort left by kr7200SetRxAbort.
void kr7200StartPcuReceive(kel_hal* kh, bool)
{
    kr7200EnableMibCounters(kh);
    kr7200AniReset(kh);
    rmw(kh, KR7200_DIAG_SW, DIAG_RX_ABORT | DIAG_RX_DISABLE, 0);
}

void kr7200StopPcuReceive(kel_hal* kh)
{
    rmw(kh, KR7200_DIAG_SW, 0, DIAG_RX_DISABLE);
    kr7200DisableMibCounters(kh);
}

// The radar and PHY-error bits are derived from the PHY error mask. The result may hold bits the
// caller did not ask for, since kr7200SetRxFilter forces 0x1400 on.
uint32_t kr7200GetRxFilter(kel_hal* kh)
{
    uint32_t bits = rd(kh, KR7200_RX_FILTER);
    const uint32_t mask = rd(kh, KR7200_PHY_ERR_MASK);
    if (mask & PHYERR_RADAR)
        bits |= KR7200_RX_FILTER_PHYRADAR;
    if (mask & PHYERR_OTHER)
        bits |= KR7200_RX_FILTER_PHYERR;
    return bits;
}

// Keeps filter, PHY error mask and the RXCFG bit in step: bits 0x100 gives filter 0x1500 (0x5500
// with the access point bit below), mask 0x02020000 and the RXCFG bit set. The whole filter is
// replaced, so promiscuous mode is lost unless bits contains 0x20.
void kr7200SetRxFilter(kel_hal* kh, uint32_t bits)
{
    uint32_t filter = (bits & 0xFFFF) | 0x1400;
    if (kh->kh_mac_version >= KR7200_MAC_KR7220 && kh->kh_opmode == HAL_M_HOSTAP)
        filter |= 0x4000;
    wr(kh, KR7200_RX_FILTER, filter);
    const uint32_t mask = ((bits & KR7200_RX_FILTER_PHYRADAR) ? PHYERR_RADAR : 0) |
                          ((bits & KR7200_RX_FILTER_PHYERR) ? PHYERR_OTHER : 0);
    wr(kh, KR7200_PHY_ERR_MASK, mask);
    rmw(kh, KR7200_RXCFG, RXCFG_PHYERR, mask ? RXCFG_PHYERR : 0);
}

void kr7200PromiscMode(kel_hal* kh, bool on)
{
    rmw(kh, KR7200_RX_FILTER, on ? 0 : KR7200_RX_FILTER_PROM, on ? KR7200_RX_FILTER_PROM : 0);
}

// After a successful abort the receiver stays blocked until a call with abort false or
// kr7200StartPcuReceive. If the busy field does not reach 0 within 100000 us both bits are taken
// back, so false means that no abort is in force.
bool kr7200SetRxAbort(kel_hal* kh, bool abort)
{
    if (abort) {
        rmw(kh, KR7200_DIAG_SW, 0, DIAG_RX_ABORT | DIAG_RX_DISABLE);
        if (kel_hal_wait(kh, KR7200_RX_STATE, RX_STATE_BUSY, 0, RX_ABORT_WAIT_US))
            return true;
        rmw(kh, KR7200_DIAG_SW, DIAG_RX_ABORT | DIAG_RX_DISABLE, 0);
        kel_hal_debug_print(kh, KH_DBG_RX, "%s: rx failed to go idle in %u us\n", __func__, RX_ABORT_WAIT_US);
        return false;
    }
    rmw(kh, KR7200_DIAG_SW, DIAG_RX_ABORT | DIAG_RX_DISABLE, 0);
    return true;
}

// Returns whether EVM was selected before the call, so a caller can restore it later. The stored
// flag is inverted, 0 for EVM, and must change together with the PCU_MISC bit because
// kr7200FillRadiotapHdr lays out its record by it.
bool kr7200SetRxSelEvm(kel_hal* kh, bool select_evm, bool query_only)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const bool before = !kr->kh_rx_chain_info;
    if (query_only)
        return before;
    rmw(kh, KR7200_PCU_MISC, select_evm ? 0 : PCU_MISC_SEL_EVM, select_evm ? PCU_MISC_SEL_EVM : 0);
    kr->kh_rx_chain_info = select_evm ? 0 : 1;
    return before;
}

// The size field has 12 bits: 4095 is the largest size that fits, and 4096 would be stored as 0.
bool kr7200SetupRxDesc(kel_hal* kh, void* ds, uint32_t size, uint32_t flags)
{
    volatile uint32_t* w = words(ds);
    w[W_CTL1] = (size & 0xFFF) | ((flags & KR7200_RXDESC_INTREQ) ? 0x2000 : 0);
    // kr7200ProcRxDesc trusts this bit alone, so it must be clear before the chip gets the
    // descriptor again, or the old status would pass for a new frame.
    w[W_RS0 + 8] = w[W_RS0 + 8] & ~RS8_DONE;
    if (!(kh->kh_caps.hc_word2 & 0x20))
        for (uint32_t i = 0; i < 20; i++)
            w[W_RS0 + i] = 0;
    return true;
}

uint32_t kr7200ProcRxDesc(kel_hal* kh, void* ds, uint32_t, void*, uint64_t, kel_rx_status* rs)
{
    // Only rs_status is written on this path; the other fields of rs are valid only after a return
    // of 0.
    if (!(words(ds)[W_RS0 + 8] & RS8_DONE)) {
        rs->rs_status = KEL_RXERR_INCOMPLETE;
        return KH_STATUS_IN_PROGRESS;
    }
    /* The chip may still be writing: work on one copy of the words. */
    uint32_t w[RS_WORDS];
    read_status(ds, w);
    convert(kh, w, rs);
    return 0;
}

uint32_t kr7200ProcRxDescFast(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, kel_rx_status* rs, void*)
{
    /* While the chip still points at this descriptor and the next one is
       not done, the chip may yet complete this one. */
    const bool next_done = next_ds && (words(next_ds)[W_RS0 + 8] & RS8_DONE);
    // A finished next descriptor shows that the chip has moved on and spares the register read.
    // Passing this test is not enough, as kr7200ProcRxDesc still checks the done bit. This early
    // return leaves rs untouched.
    if (!next_done && rd(kh, KR7200_RXDP) == pa)
        return KH_STATUS_IN_PROGRESS;
    return kr7200ProcRxDesc(kh, ds, pa, next_ds, 0, rs);
}

uint32_t kr7200GetRxKeyIdx(kel_hal*, void* ds, uint8_t* key_ix, uint8_t* status)
{
    const uint32_t rs8 = words(ds)[W_RS0 + 8];
    if (!(rs8 & RS8_DONE)) {
        *status = KEL_RXERR_INCOMPLETE;
        return KH_STATUS_IN_PROGRESS;
    }
    *status = 0;
    *key_ix = (rs8 & RS8_KEY_VALID) ? (uint8_t)((rs8 >> 9) & 0x7F) : 255;
    if ((rs8 & RS8_KEY_MISS) || ((rs8 & RS8_OK) && (rs8 & (RS8_CRC | RS8_DECRYPT | RS8_PHY | RS8_MIC))))
        *status = KEL_RXERR_INCOMPLETE;
    return 0;
}

void kr7200ReadPktlogReg(kel_hal* kh, uint32_t* filter, uint32_t* rx_config, uint32_t* phy_err_mask,
                         uint32_t* mac_pcu_phy_err)
{
    *filter = rd(kh, KR7200_RX_FILTER);
    *rx_config = rd(kh, KR7200_RXCFG);
    *phy_err_mask = rd(kh, KR7200_PHY_ERR_MASK);
    *mac_pcu_phy_err = rd(kh, KR7200_PCU_PHY_ERR);
}

// Enabling widens the given values by turning on the low 16 filter bits and the whole PHY error
// mask. Disabling writes the values as given, so the caller must keep the kr7200ReadPktlogReg
// snapshot it took before enabling.
void kr7200WritePktlogReg(kel_hal* kh, bool enable, uint32_t filter, uint32_t rx_config, uint32_t phy_err_mask,
                          uint32_t mac_pcu_phy_err)
{
    if (enable) {
        wr(kh, KR7200_RX_FILTER, filter | 0xFFFF);
        wr(kh, KR7200_PHY_ERR_MASK, 0xFFFFFFFF);
        wr(kh, KR7200_RXCFG, rx_config | RXCFG_PHYERR);
        wr(kh, KR7200_PCU_PHY_ERR, mac_pcu_phy_err | 0xFF);
    } else {
        wr(kh, KR7200_RX_FILTER, filter);
        wr(kh, KR7200_PHY_ERR_MASK, phy_err_mask);
        wr(kh, KR7200_RXCFG, rx_config);
        wr(kh, KR7200_PCU_PHY_ERR, mac_pcu_phy_err);
    }
}

/* ---- capture records ---------------------------------------------------------------------- */

namespace {

/* Aggregate and PHY record flags. */
uint32_t n_flags(const uint32_t* w)
{
    // This numbering differs from the other flag sets and must not be mixed with them: word 3 bit
    // 1 is 0x02 here, 0x08 in rs_flags and 0x0004 in the radiotap flags.
    uint32_t f = 0;
    if (w[3] & 2)
        f |= 0x02;
    if (w[3] & 1)
        f |= 0x04;
    if (w[8] & RS8_AGGR)
        f |= 0x10;
    if (w[8] & RS8_MORE_AGGR)
        f |= 0x20;
    if (w[8] & RS8_POST_DELIM_CRC)
        f |= 0x40;
    return f;
}

}  // namespace

void kr7200FillRadiotapHdr(kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi, void* ds,
                           const kel_rx_status* rs)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t w[RS_WORDS];
    read_status(ds, w);
    const kel_hal_chan_entry* chan = kh->kh_curchan;
    const uint16_t freq = chan ? chan->channel : 0;
    const uint32_t chan_flags = chan ? chan->channel_flags : 0;
    const uint8_t delims = (uint8_t)((w[1] >> 14) & 0xFF);
    const uint8_t combined = (uint8_t)(w[4] >> 24);
    const bool crc = (w[8] & RS8_CRC) != 0;
    const bool phy = (w[8] & RS8_PHY) != 0;
    // This is the clock at the time the record is built, not the receive timestamp in status word
    // 2.
    const uint64_t tsf = kr7200GetTsf64(kh);

    if (radiotap) {
        uint8_t* r = radiotap->bytes;
        std::memset(r, 0, KH_RADIOTAP_RECORD_LEN);
        put64(r + KH_RT_TSF, tsf);
        r[KH_RT_FLAGS] = crc ? 0x40 : 0;
        r[KH_RT_RATE] = rs->rs_rate;
        kdl_put_le16(r + KH_RT_FREQ, freq);
        r[KH_RT_RSSI] = combined;
        uint32_t f = 0;
        if (crc)
            f |= 0x0001;
        if (w[3] & 1)
            f |= 0x0002;
        if (w[3] & 2)
            f |= 0x0004;
        if (w[3] & 4)
            f |= 0x0008;
        if (w[8] & RS8_AGGR)
            f |= 0x0010;
        if (w[8] & RS8_MORE_AGGR)
            f |= 0x0020;
        if (w[1] & 0x1000)
            f |= 0x0040;
        if (w[8] & RS8_PRE_DELIM_CRC)
            f |= 0x0080;
        if (w[8] & RS8_POST_DELIM_CRC)
            f |= 0x0100;
        if (phy)
            f |= 0x0200;
        if (w[8] & RS8_DECRYPT)
            f |= 0x0400;
        if (w[8] & (1u << 29))
            f |= 0x0800;
        if (kr->kh_rx_chain_info)
            f |= 0x1000;
        if (w[3] & 8)
            f |= 0x2000;
        kdl_put_le16(r + KH_RT_RX_FLAGS, f);
        kdl_put_le32(r + KH_RT_CHAN_FLAGS, chan_flags);
        kdl_put_le16(r + KH_RT_FREQ2, freq);
        r[KH_RT_IEEE_CHAN] = chan ? (uint8_t)kel_hal_freq_to_ieee_chan(kh, freq, chan_flags) : 0;
        r[KH_RT_MAX_POWER] = chan ? (uint8_t)chan->max_reg_tx_power : 0;
        r[KH_RT_MCS_FLAGS] = (uint8_t)(((w[3] & 1) ? 0x04 : 0) | ((w[3] & 2) ? 0x01 : 0));
        r[31] = 0;
        r[32] = 3;
        r[33] = 0x7F;
        r[34] = 0;
        r[35] = 0x1C;
        kdl_put_le32(r + 36, 0);
        /* Active chains first, in chain order. */
        uint32_t slot = 0;
        // Inactive chains are squeezed out: mask 5 puts chain 0 in slot 0 and chain 2 in slot 1,
        // and slot ends at 2, the chain count stored below.
        for (uint32_t c = 0; c < 3; c++) {
            if (!(kr->kh_rx_chainmask & (1u << c)))
                continue;
            r[KH_RT_RSSI_CTL + slot] = (uint8_t)rs->rs_rssi_ctl[c];
            r[KH_RT_RSSI_EXT + slot] = (uint8_t)rs->rs_rssi_ext[c];
            if (!kr->kh_rx_chain_info)
                kdl_put_le32(r + KH_RT_EVM + 4 * slot, rs->rs_evm[c]);
            slot++;
        }
        // With EVM not selected the words are not treated as one per chain, so all three are
        // copied whatever the chain mask is.
        if (kr->kh_rx_chain_info)
            for (uint32_t c = 0; c < 3; c++)
                kdl_put_le32(r + KH_RT_EVM + 4 * c, rs->rs_evm[c]);
        kdl_put_le16(r + KH_RT_CHAINS, slot);
        r[KH_RT_DELIMS] = delims;
        if (phy)
            r[KH_RT_PHY_ERR] = rs->rs_phyer;
    }

    // Without the common header the two extensions are skipped as well.
    if (!ppi || !ppi->common)
        return;
    uint8_t* c = ppi->common;
    std::memset(c, 0, KH_PPI_COMMON_LEN);
    put64(c, tsf);
    kdl_put_le16(c + 8, (crc ? 0x4 : 0) | (phy ? 0x8 : 0));
    if (chan) {
        kdl_put_le16(c + 12, freq);
        kdl_put_le16(c + 14, chan_flags & 0xFFFF);
    }
    // Gives a signed level above a floor of -96: a reading of 50 becomes -46, stored as 0xD2.
    c[18] = (uint8_t)(combined - 96);

    if (uint8_t* m = ppi->mac_ext) {
        std::memset(m, 0, KH_PPI_MAC_EXT_LEN);
        kdl_put_le32(m, n_flags(w));
        m[8] = delims;
    }
    if (uint8_t* p = ppi->macphy_ext) {
        std::memset(p, 0, KH_PPI_MACPHY_EXT_LEN);
        kdl_put_le32(p, n_flags(w));
        p[8] = delims;
        p[11] = combined;
        for (uint32_t i = 0; i < 3; i++) {
            p[12 + i] = (uint8_t)(w[0] >> (8 * i));
            p[16 + i] = (uint8_t)(w[4] >> (8 * i));
            p[24 + 2 * i] = (uint8_t)((uint8_t)(w[0] >> (8 * i)) - 96);
            p[25 + 2 * i] = 0xA0;
            kdl_put_le32(p + 32 + 4 * i, w[5 + i]);
        }
        kdl_put_le16(p + 20, freq);
        kdl_put_le16(p + 22, chan_flags & 0xFFFF);
    }
}
