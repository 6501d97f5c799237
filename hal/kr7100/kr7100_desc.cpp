// kr7100 transmit descriptors: the legacy descriptor behind the device
// layer's descriptor calls, four rate series, and completion parsing. No
// register access; transmit path, no lock.
#include <cstdint>

#include "hal/kr7100/kr7100_txq.h"

namespace {

// Word indexes into the descriptor: link, buffer address, four control words, then two status
// words.
constexpr uint32_t W_LINK = 0, W_BUF = 1, W_CTL0 = 2, W_CTL1 = 3, W_CTL2 = 4, W_CTL3 = 5, W_ST0 = 6, W_ST1 = 7;

constexpr uint32_t CTL0_RTS = 1u << 22;
constexpr uint32_t CTL0_VEOL = 1u << 23;
constexpr uint32_t CTL0_CLRDMASK = 1u << 24;
constexpr uint32_t CTL0_INTREQ = 1u << 29;
constexpr uint32_t CTL0_KEYVALID = 1u << 30;
constexpr uint32_t CTL0_CTS = 1u << 31;
constexpr uint32_t CTL1_MORE = 1u << 12;
constexpr uint32_t CTL1_NOACK = 1u << 24;
/* RTS/CTS rate codes the chip sends protection at: OFDM 8-15, CCK 24-30. */
constexpr uint32_t RTS_CTS_RATES = 0x7F00FF00;

// Volatile because the chip shares this memory; each read and write must really happen.
volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }
const volatile uint32_t* words(const void* ds) { return static_cast<const volatile uint32_t*>(ds); }

}  // namespace

// Assigns control words 0 and 1 outright, so it must come before kr7100FillTxDesc and
// kr7100Set11nRateScenario, which add the segment length and the RTS/CTS bits to them.
void kr7100Set11nTxDesc(kel_hal* kh, void* ds, uint32_t pkt_len, uint32_t frame_type, uint32_t tx_power,
                        uint32_t key_ix, uint32_t, uint32_t flags)
{
    volatile uint32_t* w = words(ds);
    // Clamping to 0-63 keeps power within bits 16-21; a larger value would spill into the RTS bit
    // at 22.
    int32_t power = (int32_t)tx_power + kr7100_from_hal(kh)->kh_powerOffset;
    if (power > 63)
        power = 63;
    if (power < 0)
        power = 0;
    w[W_CTL0] = (pkt_len & 0xFFF) | ((uint32_t)power << 16) | ((flags & KR7100_TXDESC_VEOL) ? CTL0_VEOL : 0) |
                ((flags & KR7100_TXDESC_CLRDMASK) ? CTL0_CLRDMASK : 0) |
                ((flags & KR7100_TXDESC_INTREQ) ? CTL0_INTREQ : 0) | (key_ix != 0xFFFFFFFF ? CTL0_KEYVALID : 0);
    // A key index of 0xFFFFFFFF means no key: the index field stays 0 and the key-valid bit above
    // stays clear.
    w[W_CTL1] = (key_ix != 0xFFFFFFFF ? (key_ix & 0x7F) << 13 : 0) | ((frame_type & 0xF) << 20) |
                ((flags & KR7100_TXDESC_NOACK) ? CTL1_NOACK : 0);
}

bool kr7100FillTxDesc(kel_hal*, void* ds, const uint32_t* buf_addr, const uint32_t* seg_len, uint32_t, uint32_t,
                      uint32_t, bool first_seg, bool last_seg, const void* ds0)
{
    volatile uint32_t* w = words(ds);
    w[W_BUF] = buf_addr[0];
    if (first_seg) {
        // The length is ORed in to keep the key, type and no-ack bits, so the length field must
        // still be zero here.
        w[W_CTL1] = w[W_CTL1] | (seg_len[0] & 0xFFF) | (last_seg ? 0 : CTL1_MORE);
    } else {
        const volatile uint32_t* w0 = words(ds0);
        // Later segments inherit only the interrupt request from the first descriptor's control
        // word 0.
        w[W_CTL0] = w0[W_CTL0] & CTL0_INTREQ;
        // The last segment also carries the rate words, which kr7100ProcTxDesc reads from the
        // descriptor it is given; middle segments get zeros.
        if (last_seg) {
            w[W_CTL1] = seg_len[0] & 0xFFF;
            w[W_CTL2] = w0[W_CTL2];
            w[W_CTL3] = w0[W_CTL3];
        } else {
            w[W_CTL1] = (seg_len[0] & 0xFFF) | CTL1_MORE;
            w[W_CTL2] = 0;
            w[W_CTL3] = 0;
        }
    }
    // Clears a done bit left from earlier use, which kr7100ProcTxDesc would take for a completion.
    w[W_ST0] = 0;
    w[W_ST1] = 0;
    return true;
}

// Reads four series entries every time, so the caller must supply all four.
void kr7100Set11nRateScenario(kel_hal* kh, void* ds, void* last_ds, bool dur_update, uint32_t rts_cts_rate,
                              uint32_t rts_cts_duration, const kel_hal_11n_rate_series* series, uint32_t, uint32_t flags,
                              uint32_t)
{
    volatile uint32_t* w = words(ds);
    uint32_t ctl2 = dur_update ? 0x8000 : 0;
    uint32_t ctl3 = 0;
    for (uint32_t i = 0; i < 4; i++) {
        // Tries take four bits each from bit 16, rates five bits each from bit 0. Series 1 with 4
        // tries at rate 11 adds 0x400000 and 0x160.
        ctl2 |= (series[i].tries & 0xF) << (16 + 4 * i);
        ctl3 |= (series[i].rate & 0x1F) << (5 * i);
    }
    w[W_CTL2] = ctl2;
    w[W_CTL3] = ctl3;
    if (flags & (KR7100_TXDESC_RTSENA | KR7100_TXDESC_CTSENA)) {
        // RTS wins if both flags are given, and setting one bit clears the other.
        if (flags & KR7100_TXDESC_RTSENA)
            w[W_CTL0] = (w[W_CTL0] | CTL0_RTS) & ~CTL0_CTS;
        else
            w[W_CTL0] = (w[W_CTL0] | CTL0_CTS) & ~CTL0_RTS;
        // The range test comes first because shifting by 32 or more is undefined. Rate 12 passes;
        // rate 16 does not.
        if (rts_cts_rate > 31 || !(RTS_CTS_RATES & (1u << rts_cts_rate))) {
            kel_hal_debug_print(kh, KH_DBG_QUEUE, "%s: invalid rts/cts rate 0x%x\n", __func__, rts_cts_rate);
            return;
        }
        ctl2 |= rts_cts_duration & 0x7FFF;
        // Bits 20-24 lie just above the four series rates.
        ctl3 |= (rts_cts_rate & 0x1F) << 20;
        w[W_CTL2] = ctl2;
        w[W_CTL3] = ctl3;
    }
    volatile uint32_t* last = words(last_ds);
    last[W_CTL2] = ctl2;
    last[W_CTL3] = ctl3;
}

void kr7100ClearTxDescStatus(kel_hal*, void* ds)
{
    words(ds)[W_ST0] = 0;
    words(ds)[W_ST1] = 0;
}

// The pointer leads into the descriptor itself, so the caller links descriptors by writing through
// it.
void kr7100GetDescLinkPtr(kel_hal*, void* ds, uint32_t** link) { *link = static_cast<uint32_t*>(ds) + W_LINK; }

void kr7100SetClearDestMask(kel_hal*, void* ds) { words(ds)[W_CTL0] = words(ds)[W_CTL0] | CTL0_CLRDMASK; }

// Until the done bit is set it returns KH_STATUS_IN_PROGRESS and writes nothing.
uint32_t kr7100ProcTxDesc(kel_hal*, void* ds)
{
    const volatile uint32_t* w = words(ds);
    const uint32_t st1 = w[W_ST1];
    if (!(st1 & 1))
        return KH_STATUS_IN_PROGRESS;
    const uint32_t st0 = w[W_ST0];
    const uint32_t ctl2 = w[W_CTL2];
    const uint32_t ctl3 = w[W_CTL3];

    // The parsed result is stored in the descriptor's own memory, at a fixed offset from its
    // start.
    kel_tx_status* ts = reinterpret_cast<kel_tx_status*>(static_cast<uint8_t*>(ds) + KR7100_TX_STATUS_OFFSET);
    ts->ts_seqno = (uint16_t)((st1 >> 1) & 0xFFF);
    ts->ts_timestamp = st0 >> 16;
    ts->ts_status = 0;
    ts->ts_flags = 0;
    // Bit 0 means success, and the error bits are then ignored; on failure several errors may be
    // combined.
    if (!(st0 & 1)) {
        if (st0 & 0x2)
            ts->ts_status |= KEL_TXERR_XRETRY;
        if (st0 & 0x8)
            ts->ts_status |= KEL_TXERR_FIFO;
        if (st0 & 0x4)
            ts->ts_status |= KEL_TXERR_FILT;
    }
    const uint32_t final = (st1 >> 21) & 3;
    ts->ts_final_series = (uint8_t)final;
    ts->ts_ratecode = (uint8_t)((ctl3 >> (5 * final)) & 0x1F);
    // The cast makes the byte signed: 0xF0 becomes -16.
    ts->ts_rssi = (int8_t)((st1 >> 13) & 0xFF);
    ts->ts_short_retries = (uint8_t)((st0 >> 4) & 0xF);
    uint32_t long_retries = (st0 >> 8) & 0xF;
    // Adds the full tries of every series before the final one. With tries of 4 and 3, final
    // series 2 and a count of 1, the total is 8.
    for (uint32_t i = 0; i < final; i++)
        long_retries += (ctl2 >> (16 + 4 * i)) & 0xF;
    ts->ts_long_retries = (uint8_t)long_retries;
    ts->ts_virtual_collisions = (uint8_t)((st0 >> 12) & 0xF);
    ts->ts_antenna = (st1 & (1u << 24)) ? 2 : 1;
    return 0;
}
