/*
 * Turns the receive status words of one frame and the current channel into little-endian capture
 * records. The entry function looks the channel up once and hands the same words, frequency and
 * flags to the radiotap and the PPI filler, so the two agree on them. A filler zeroes a record
 * before writing at fixed offsets, so whatever it does not set reads as 0. Apart from the words,
 * the values come from the hal state: TSF, receive chain mask and the EVM switch.
 */
#include "hal/kr7300/kr7300_capture.h"

#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_recv.h"
#include "include/kel_vendor.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

namespace {

void put64(uint8_t* p, uint64_t v)
{
    kdl_put_le32(p, static_cast<uint32_t>(v));
    kdl_put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Byte 0 is the lowest: byte_of(0x11223344, 3) is 0x11. i must stay within 0 to 3, since a shift
// by 32 or more is undefined.
uint8_t byte_of(uint32_t w, uint32_t i) { return static_cast<uint8_t>(w >> (8 * i)); }
bool bit(uint32_t w, uint32_t b) { return (w >> b) & 1; }

/* 802.11n flags shared by both PPI extensions. */
uint32_t ppi_n_flags(const uint32_t* w)
{
    uint32_t f = 0;
    if (w[4] & KR_RXS4_2040)
        f |= 0x02;
    if (w[4] & KR_RXS4_HALF_GI)
        f |= 0x04;
    if (w[11] & KR_RXS11_AGGR)
        f |= 0x10;
    if (w[11] & KR_RXS11_MORE_AGGR)
        f |= 0x20;
    // The same status bit makes fill_radiotap replace the per-chain signals with 128; the PPI
    // MAC+PHY extension still takes them from the words.
    if (w[11] & KR_RXS11_BIT18)
        f |= 0x40;
    return f;
}

void fill_radiotap(kel_hal* kh, uint8_t* r, const uint32_t* w, uint16_t freq, uint32_t chan_flags)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    memset(r, 0, KH_RADIOTAP_RECORD_LEN);
    // The TSF is taken while the record is built, not from the status words, so a radiotap and a
    // PPI record of one frame can carry slightly different times.
    put64(r + KH_RT_TSF, kr7300_get_tsf64(kh));
    if (w[11] & KR_RXS11_CRC_ERR)
        r[KH_RT_FLAGS] = 0x40;
    r[KH_RT_RATE] = byte_of(w[1], 3);
    kdl_put_le16(r + KH_RT_FREQ, freq);
    r[KH_RT_RSSI] = byte_of(w[5], 3);

    uint32_t rx = 0;
    rx |= bit(w[11], 2) ? 0x0001 : 0;
    rx |= bit(w[4], 0) ? 0x0002 : 0;
    rx |= bit(w[4], 1) ? 0x0004 : 0;
    rx |= bit(w[4], 2) ? 0x0008 : 0;
    rx |= bit(w[11], 17) ? 0x0010 : 0;
    rx |= bit(w[11], 16) ? 0x0020 : 0;
    rx |= bit(w[2], 12) ? 0x0040 : 0;
    rx |= bit(w[11], 6) ? 0x0080 : 0;
    rx |= bit(w[11], 18) ? 0x0100 : 0;
    rx |= bit(w[11], 4) ? 0x0200 : 0;
    rx |= bit(w[11], 3) ? 0x0400 : 0;
    rx |= bit(w[11], 29) ? 0x0800 : 0;
    // The one flag here that comes from the chip's state and not from the frame. Together the
    // flags reach at most 0x3FFF, so they fit the 16-bit field.
    rx |= kr->kh_rx_sel_evm_off ? 0x1000 : 0;
    rx |= bit(w[4], 3) ? 0x2000 : 0;
    kdl_put_le16(r + KH_RT_RX_FLAGS, rx);

    kdl_put_le32(r + KH_RT_CHAN_FLAGS, chan_flags);
    kdl_put_le16(r + KH_RT_FREQ2, freq);
    r[KH_RT_IEEE_CHAN] = static_cast<uint8_t>(kel_hal_freq_to_ieee_chan(kh, freq, chan_flags));
    r[KH_RT_MAX_POWER] = kh->kh_curchan ? static_cast<uint8_t>(kh->kh_curchan->max_reg_tx_power) : 0;
    r[KH_RT_MCS_FLAGS] = static_cast<uint8_t>((bit(w[4], 1) ? 0x01 : 0) | (bit(w[4], 0) ? 0x04 : 0));
    memcpy(r + KH_RT_OUI, KEL_OUI, 3);
    r[KH_RT_SUBNS] = 0;
    r[KH_RT_VENDOR_LEN] = 28;

    const uint8_t mask = kr->kh_rx_chainmask & 7;
    kdl_put_le16(r + KH_RT_CHAINS, static_cast<uint32_t>(bit(mask, 0) + bit(mask, 1) + bit(mask, 2)));
    uint8_t* ctl = r + KH_RT_RSSI_CTL;
    uint8_t* ext = r + KH_RT_RSSI_EXT;
    uint32_t evm[3] = {};
    // With this bit set the per-chain values are not used: both signal triples become 128 and the
    // EVM words stay 0.
    if (w[11] & KR_RXS11_BIT18) {
        memset(ctl, 128, 3);
        memset(ext, 128, 3);
    } else {
        for (uint32_t i = 0; i < 3; i++) {
            ctl[i] = byte_of(w[1], i);
            ext[i] = byte_of(w[5], i);
            evm[i] = w[6 + i];
        }
        /* present chains first, in chain order; later positions keep their own */
        uint32_t pos = 0;
        // Packing in place works because pos never passes c, so a value is read before its slot
        // can be overwritten. With mask 5, chain 0 stays at position 0, chain 2 is copied to
        // position 1, and position 2 still holds chain 2.
        for (uint32_t c = 0; c < 3; c++) {
            if (!bit(mask, c))
                continue;
            ctl[pos] = ctl[c];
            ext[pos] = ext[c];
            // With EVM selection off, words 6 to 8 keep their own order even when the signals
            // beside them are packed.
            if (!kr->kh_rx_sel_evm_off)
                evm[pos] = evm[c];
            pos++;
        }
    }
    for (uint32_t i = 0; i < 3; i++)
        kdl_put_le32(r + KH_RT_EVM + 4 * i, evm[i]);
    r[KH_RT_DELIMS] = static_cast<uint8_t>((w[2] >> 14) & 0xFF);
    if (w[11] & KR_RXS11_PHY_ERR)
        r[KH_RT_PHY_ERR] = byte_of(w[11], 1);
}

void fill_ppi(kel_hal* kh, const kel_hal_ppi_record* ppi, const uint32_t* w, uint16_t freq, uint32_t chan_flags)
{
    const uint8_t rssi = byte_of(w[5], 3);
    if (ppi->common) {
        uint8_t* c = ppi->common;
        memset(c, 0, KH_PPI_COMMON_LEN);
        put64(c, kr7300_get_tsf64(kh));
        kdl_put_le16(c + 8, ((w[11] & KR_RXS11_CRC_ERR) ? 0x0004 : 0) | ((w[11] & KR_RXS11_PHY_ERR) ? 0x0008 : 0));
        kdl_put_le16(c + 12, freq);
        kdl_put_le16(c + 14, chan_flags & 0xFFFF);
        // Signal relative to a noise floor of -96 dBm, kept as a signed byte: 40 gives -56, stored
        // as 0xC8.
        c[18] = static_cast<uint8_t>(rssi - 96);
    }
    const uint32_t nflags = ppi_n_flags(w);
    const uint8_t delims = static_cast<uint8_t>((w[2] >> 14) & 0xFF);
    if (ppi->mac_ext) {
        uint8_t* m = ppi->mac_ext;
        memset(m, 0, KH_PPI_MAC_EXT_LEN);
        kdl_put_le32(m, nflags);
        m[8] = delims;
    }
    if (ppi->macphy_ext) {
        uint8_t* m = ppi->macphy_ext;
        memset(m, 0, KH_PPI_MACPHY_EXT_LEN);
        kdl_put_le32(m, nflags);
        m[8] = delims;
        m[11] = rssi;
        for (uint32_t i = 0; i < 3; i++) {
            m[12 + i] = byte_of(w[1], i);
            m[16 + i] = byte_of(w[5], i);
            m[24 + 2 * i] = static_cast<uint8_t>(byte_of(w[1], i) - 96);
            m[25 + 2 * i] = 160;   // -96 dBm
            kdl_put_le32(m + 32 + 4 * i, w[6 + i]);
        }
        kdl_put_le16(m + 20, freq);
        kdl_put_le16(m + 22, chan_flags & 0xFFFF);
    }
}

}  // namespace

void kr7300_fill_radiotap_hdr(kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi, void*,
                              const kel_rx_status* rs)
{
    const uint32_t* w = reinterpret_cast<const kr7300_rx_status*>(rs)->w;
    const kel_hal_chan_entry* chan = kh->kh_curchan;
    // Without a current channel the records are still filled, with frequency and flags 0.
    const uint16_t freq = chan ? chan->channel : 0;
    const uint32_t chan_flags = chan ? chan->channel_flags : 0;
    if (radiotap)
        fill_radiotap(kh, radiotap->bytes, w, freq, chan_flags);
    if (ppi)
        fill_ppi(kh, ppi, w, freq, chan_flags);
}
