// The kr7100 receive path as the device layer's receive code sees it:
// descriptor set-up and completion into the status record, the receive
// filter and multicast filter, the PCU receive switch, receive DMA stop, the
// packet-log registers and the capture records of received frames.
#include <cstring>

#include "hal/kel_hal_capture.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

// Runs the receive side: it prepares descriptors, turns finished ones into kel_rx_status records,
// and controls receive DMA, the PCU and the frame filters. A descriptor starts with cleared status
// words; once the hardware sets the done bit, either processing function hands both words to
// parse, which splits them into fields. The capture code reads the same words again, so the
// descriptor must not be set up anew before its capture record is filled. PHY errors found on the
// way feed the ANI counts on chips without counters of their own.
constexpr uint32_t REG_CR = 0x0008;
constexpr uint32_t REG_RXDP = 0x000C;
constexpr uint32_t REG_RX_CFG = 0x0034;
constexpr uint32_t REG_RX_FILTER = 0x803C;
constexpr uint32_t REG_MCAST0 = 0x8040;
constexpr uint32_t REG_MCAST1 = 0x8044;
constexpr uint32_t REG_DIAG_SW = 0x8048;
constexpr uint32_t REG_PHY_ERR = 0x810C;
constexpr uint32_t REG_PKTLOG = 0x8338;

constexpr uint32_t CR_RXE = 0x04;
constexpr uint32_t CR_RXD = 0x20;
constexpr uint32_t DIAG_RX_OFF = 0x20;
constexpr uint32_t STOP_DEFAULT_US = 10000;

/* Descriptor words. */
constexpr uint32_t W_CTL0 = 2, W_CTL1 = 3, W_ST0 = 4, W_ST1 = 5;
constexpr uint32_t CTL1_INTREQ = 1u << 13;
constexpr uint32_t ST1_DONE = 1u << 0;
constexpr uint32_t ST1_OK = 1u << 1;
constexpr uint32_t ST1_CRC = 1u << 2;
constexpr uint32_t ST1_DECRYPT = 1u << 3;
constexpr uint32_t ST1_PHY = 1u << 4;
constexpr uint32_t ST1_MIC = 1u << 5;
constexpr uint32_t ST1_KEY_VALID = 1u << 8;
constexpr uint32_t ST1_KEY_MISS = 1u << 31;
constexpr uint8_t RXERR_KEY_MISS = 0x40;
constexpr uint8_t PHYERR_NOT_COUNTED = 5;

// Volatile because the hardware writes the status words, so each access must really read memory.
volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }

void put64(uint8_t* p, uint64_t v)
{
    for (uint32_t i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Bit 8 says whether bits 9-15 hold an index: 0xB00 gives 5. An index is at most 127, so 255 can
// stand for no key.
uint8_t key_index(uint32_t st1) { return (st1 & ST1_KEY_VALID) ? (uint8_t)((st1 >> 9) & 0x7F) : 255; }

// Returns KH_OK for damaged frames too; callers must look at rs_status. For example, st0 =
// 0x12358064 gives length 100, no further descriptor, rate code 0x0B, RSSI 35 and antenna 1.
uint32_t parse(kel_hal* kh, uint32_t st0, uint32_t st1, kel_rx_status* rs)
{
    rs->rs_datalen = (uint16_t)(st0 & 0xFFF);
    rs->rs_timestamp = (st1 >> 16) & 0x7FFF;
    rs->rs_status = 0;
    rs->rs_phyer = 0;
    // Signed, so 0xF0 becomes -16.
    rs->rs_rssi = (int8_t)((st0 >> 20) & 0xFF);
    rs->rs_keyix = key_index(st1);
    rs->rs_rate = (uint8_t)((st0 >> 15) & 0x1F);
    rs->rs_antenna = (uint8_t)((st0 >> 28) & 0xF);
    rs->rs_more = (uint8_t)((st0 >> 12) & 1);
    // Tested before the OK bit, so a key miss is reported even for a frame received without error.
    if (st1 & ST1_KEY_MISS)
        rs->rs_status |= RXERR_KEY_MISS;
    if (st1 & ST1_OK)
        return KH_OK;
    // Only the first match is reported: a CRC error hides a PHY, decrypt or MIC error in the same
    // word.
    if (st1 & ST1_CRC) {
        rs->rs_status |= KEL_RXERR_CRC;
    } else if (st1 & ST1_PHY) {
        rs->rs_status |= KEL_RXERR_PHY;
        // These are the bits key_index has already read, so rs_keyix means nothing for a frame
        // with a PHY error.
        rs->rs_phyer = (uint8_t)((st1 >> 8) & 0xFF);
        // Counted in software only when the chip has no PHY counters. Processing the same
        // descriptor twice would count its error twice.
        if (!kr7100_from_hal(kh)->kh_hasPhyCounters && rs->rs_phyer != PHYERR_NOT_COUNTED)
            kr7100AniCountPhyError(kh, rs->rs_phyer);
    } else if (st1 & ST1_DECRYPT) {
        rs->rs_status |= KEL_RXERR_DECRYPT;
    } else if (st1 & ST1_MIC) {
        rs->rs_status |= KEL_RXERR_MIC;
    }
    return KH_OK;
}

}  // namespace

uint32_t kr7100GetRxDP(kel_hal* kh, uint32_t) { return KH_REG_READ(kh, REG_RXDP); }

void kr7100SetRxDP(kel_hal* kh, uint32_t rxdp, uint32_t) { KH_REG_WRITE(kh, REG_RXDP, rxdp); }

bool kr7100StopDmaReceive(kel_hal* kh, uint32_t timeout_us)
{
    KH_REG_WRITE(kh, REG_CR, CR_RXD);
    // Success means that the receive-enable bit has gone to 0. A timeout of 0 selects 10000 us.
    if (!kel_hal_wait(kh, REG_CR, CR_RXE, 0, timeout_us ? timeout_us : STOP_DEFAULT_US)) {
        kel_hal_debug_print(kh, KH_DBG_DMA, "%s: dma failed to stop in 10ms\nKR_CR=0x%08x\nKR_DIAG_SW=0x%08x\n",
                            __func__, KH_REG_READ(kh, REG_CR), KH_REG_READ(kh, REG_DIAG_SW));
        return false;
    }
    return true;
}

void kr7100StartPcuReceive(kel_hal* kh, bool)
{
    KH_REG_WRITE(kh, REG_DIAG_SW, KH_REG_READ(kh, REG_DIAG_SW) & ~DIAG_RX_OFF);
    kr7100MibCountersOn(kh);
    kr7100AniReset(kh, true);
}

void kr7100StopPcuReceive(kel_hal* kh)
{
    // Closes the receiver before its counters stop, where the start opens it before they run. DMA
    // is untouched; kr7100StopDmaReceive handles that.
    KH_REG_WRITE(kh, REG_DIAG_SW, KH_REG_READ(kh, REG_DIAG_SW) | DIAG_RX_OFF);
    kr7100MibCountersOff(kh);
}

void kr7100SetMulticastFilter(kel_hal* kh, uint32_t lo, uint32_t hi)
{
    KH_REG_WRITE(kh, REG_MCAST0, lo);
    KH_REG_WRITE(kh, REG_MCAST1, hi);
}

// Bits 8 and 13 have no place in the filter register and are rebuilt from the PHY error mask.
// After setting 0x2105 the registers hold 0x05 and 0x02020020, which read back as 0x2105.
uint32_t kr7100GetRxFilter(kel_hal* kh)
{
    uint32_t bits = KH_REG_READ(kh, REG_RX_FILTER);
    const uint32_t phy = KH_REG_READ(kh, REG_PHY_ERR);
    if (phy & 0x20)
        bits |= 1u << 13;
    if (phy & ((1u << 17) | (1u << 25)))
        bits |= 1u << 8;
    return bits;
}

void kr7100SetRxFilter(kel_hal* kh, uint32_t bits)
{
    KH_REG_WRITE(kh, REG_RX_FILTER, (bits & 0xFF) | ((bits & (1u << 9)) ? 0x10 : 0));
    const uint32_t phy = ((bits & (1u << 13)) ? 0x20 : 0) | ((bits & (1u << 8)) ? 0x02020000 : 0);
    KH_REG_WRITE(kh, REG_PHY_ERR, phy);
    const uint32_t cfg = KH_REG_READ(kh, REG_RX_CFG);
    // Bit 4 follows the PHY error mask: set while any PHY error is let through, cleared otherwise.
    KH_REG_WRITE(kh, REG_RX_CFG, phy ? cfg | 0x10 : cfg & ~0x10u);
}

bool kr7100SetupRxDesc(kel_hal*, void* ds, uint32_t size, uint32_t flags)
{
    volatile uint32_t* w = words(ds);
    w[W_CTL0] = 0;
    // The length field has 12 bits, so a buffer size above 4095 would be cut: 4096 becomes 0.
    w[W_CTL1] = (size & 0xFFF) | ((flags & 0x20) ? CTL1_INTREQ : 0);
    w[W_ST0] = 0;
    // Clears the done bit of the previous use; otherwise a recycled descriptor would look finished
    // at once.
    w[W_ST1] = 0;
    return true;
}

uint32_t kr7100ProcRxDesc(kel_hal* kh, void* ds, uint32_t, void*, uint64_t, kel_rx_status* rs)
{
    volatile uint32_t* w = words(ds);
    // Read once and before the other status word, so that word is fetched only after the done bit
    // has been seen. While the frame is in progress, rs is left untouched.
    const uint32_t st1 = w[W_ST1];
    if (!(st1 & ST1_DONE))
        return KH_STATUS_IN_PROGRESS;
    return parse(kh, w[W_ST0], st1, rs);
}

uint32_t kr7100ProcRxDescFast(kel_hal* kh, void* ds, uint32_t, void*, kel_rx_status* rs, void*)
{
    /* Both status words in one read: the done bit and the words it covers
       come from the same moment. */
    uint64_t both;
    std::memcpy(&both, static_cast<uint8_t*>(ds) + 4 * W_ST0, sizeof both);
    // ST0 is the low half because it comes first in memory on a little-endian host; this needs the
    // two status words to stay adjacent.
    const uint32_t st0 = (uint32_t)both, st1 = (uint32_t)(both >> 32);
    if (!(st1 & ST1_DONE))
        return KH_STATUS_IN_PROGRESS;
    return parse(kh, st0, st1, rs);
}

uint32_t kr7100GetRxKeyIdx(kel_hal*, void* ds, uint8_t* key_ix, uint8_t* status)
{
    const uint32_t st1 = words(ds)[W_ST1];
    if (!(st1 & ST1_DONE))
        return KH_STATUS_IN_PROGRESS;
    *status = 0;
    *key_ix = key_index(st1);
    return KH_OK;
}

void kr7100PromiscMode(kel_hal* kh, bool on)
{
    // Changes bit 5 alone, but kr7100SetRxFilter rewrites the whole register, so a later call
    // without that bit ends promiscuous mode.
    const uint32_t v = KH_REG_READ(kh, REG_RX_FILTER);
    KH_REG_WRITE(kh, REG_RX_FILTER, on ? v | 0x20 : v & ~0x20u);
}

void kr7100ReadPktlogReg(kel_hal* kh, uint32_t* filter, uint32_t* config, uint32_t* phy_mask, uint32_t* pktlog)
{
    *filter = KH_REG_READ(kh, REG_RX_FILTER);
    *config = KH_REG_READ(kh, REG_RX_CFG);
    *phy_mask = KH_REG_READ(kh, REG_PHY_ERR);
    *pktlog = KH_REG_READ(kh, REG_PKTLOG);
}

void kr7100WritePktlogReg(kel_hal* kh, bool enable, uint32_t filter, uint32_t config, uint32_t phy_mask,
                          uint32_t pktlog)
{
    // Disabling writes back the values given, meant to be those kr7100ReadPktlogReg returned
    // earlier. Nothing is saved here, so the caller must keep them; enabling only adds bits to
    // them.
    if (!enable) {
        KH_REG_WRITE(kh, REG_RX_FILTER, filter);
        KH_REG_WRITE(kh, REG_PHY_ERR, phy_mask);
        KH_REG_WRITE(kh, REG_RX_CFG, config);
        KH_REG_WRITE(kh, REG_PKTLOG, pktlog);
        return;
    }
    KH_REG_WRITE(kh, REG_RX_FILTER, filter | 0xFFFF);
    KH_REG_WRITE(kh, REG_PHY_ERR, 0xFFFFFFFF);
    KH_REG_WRITE(kh, REG_RX_CFG, config | 0x10);
    KH_REG_WRITE(kh, REG_PKTLOG, pktlog | 0xFF);
}

void kr7100FillRadiotapHdr(kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi, void* ds,
                           const kel_rx_status*)
{
    // The done bit is not checked, so call this only for a completed descriptor.
    const uint32_t st0 = words(ds)[W_ST0], st1 = words(ds)[W_ST1];
    const bool crc = st1 & ST1_CRC;
    const bool phy = st1 & ST1_PHY;
    const uint8_t rssi = (uint8_t)((st0 >> 20) & 0xFF);
    // This is the clock at the time of the call, not the receive time held in the descriptor.
    const uint64_t tsf = kr7100GetTsf64(kh);
    if (radiotap) {
        uint8_t* r = radiotap->bytes;
        std::memset(r, 0, KH_RADIOTAP_RECORD_LEN);
        put64(r + KH_RT_TSF, tsf);
        r[KH_RT_RSSI] = rssi;
        uint32_t f = 0;
        // Each error bit is tested on its own here, so unlike in parse several can be reported
        // together.
        if (crc) {
            r[KH_RT_FLAGS] = 0x40;
            f |= 0x0001;
        }
        if (phy)
            f |= 0x0200;
        if (st1 & ST1_DECRYPT)
            f |= 0x0400;
        kdl_put_le16(r + KH_RT_RX_FLAGS, f);
    }
    if (!ppi)
        return;
    if (uint8_t* c = ppi->common) {
        const kel_hal_chan_entry* chan = kh->kh_curchan;
        std::memset(c, 0, KH_PPI_COMMON_LEN);
        put64(c, tsf);
        kdl_put_le16(c + 8, (crc ? 0x04 : 0) | (phy ? 0x08 : 0));
        // Without a current channel, frequency and flags are written as 0.
        kdl_put_le16(c + 12, chan ? chan->channel : 0);
        kdl_put_le16(c + 14, chan ? chan->channel_flags & 0xFFFF : 0);
        // Shifts the RSSI down by 96 into a signed byte: 35 becomes -61, stored as 0xC3.
        c[18] = (uint8_t)(rssi - 96);
    }
    // The extension blocks are only zeroed, so a caller's buffer never carries old bytes into the
    // capture.
    if (ppi->mac_ext)
        std::memset(ppi->mac_ext, 0, KH_PPI_MAC_EXT_LEN);
    if (ppi->macphy_ext)
        std::memset(ppi->macphy_ext, 0, KH_PPI_MACPHY_EXT_LEN);
}
