// The packet log's ring, its records and the stream the reader sees.
#include "lmac/kel_pktlog.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_rate.h"

namespace {

// Records packet, rate and noise-immunity events in a ring per device and hands them out as a
// continuous stream. pktlog_global_setup publishes the entry points, attach creates the state, and
// the first start allocates the ring and opens the event mask. A logging call passes that mask,
// has ring_write drop old records and store the new header, then fills in the body itself. Receive
// and transmit status records also feed trigger counters that can close the mask. A reader calls
// pktlog_read_header first, which stops logging, and then pktlog_read_buffer.
constexpr uint32_t kHdr = KEL_PKTLOG_HDR_BYTES;
constexpr uint32_t kTxCtrlBody = 76;
constexpr uint32_t kTxStatusBody = 40;
constexpr uint32_t kRxBody = 72;
constexpr uint32_t kAniBody = 24;
constexpr uint32_t kRateFindBody = 13;
constexpr uint32_t kRateUpdateBody = 238;
constexpr uint32_t kRateSlots = 72;
constexpr uint32_t kProtoMinFrame = 52;
constexpr uint32_t kTxCtrlWords = 12;
constexpr uint32_t kTxStatusWords = 10;
constexpr uint32_t kRxStatusWords = 11;
constexpr uint32_t kShortFrame = 24;
constexpr uint32_t kPrintCategory = 32;
constexpr int32_t kTextMax = 0x7FFF;

/* Module-wide trigger counters, shared by every device (updated outside the lock). */
struct triggers {
    uint32_t tput_bytes;
    uint32_t per_total;
    uint32_t per_bad;
} g_trig;

kel_pktlog_state* state_of(kel_dev* sc) { return sc ? static_cast<kel_pktlog_state*>(sc->sc_pktlog) : nullptr; }
// Offsets count from the byte just after the ring structure; pktlog_start_logging allocates
// ring_size bytes there.
uint8_t* space(kel_pktlog_ring* r) { return reinterpret_cast<uint8_t*>(r + 1); }
// Cut to 32 bits, so it wraps after about 49.7 days; the window checks subtract unsigned and stay
// right across a wrap.
uint32_t now_ms() { return (uint32_t)os_get_timestamp_ms(); }

int16_t hdr_length(kel_pktlog_ring* r, int32_t at)
{
    // Copied out because bodies of odd length, such as the 13 bytes of a rate choice, leave later
    // headers unaligned.
    kel_pktlog_rec_hdr h;
    std::memcpy(&h, space(r) + at, sizeof h);
    return h.length;
}

// The header after the record at r: its body may have gone to offset 0.
int32_t advance(kel_pktlog_ring* ring, int32_t s, int32_t r)
{
    const int32_t h = hdr_length(ring, r);
    // Follows the placement ring_write uses. Take a 12-byte header, a ring of 1000 and a record at
    // 900: after a body of 50 the next header is at 962; a body of 100 lies at 0, so the next is
    // at 100; a body of 80 ends at 992, where no header fits, so the next is at 0.
    r = r + (int32_t)kHdr + h > s ? h : r + (int32_t)kHdr + h;
    return s - r < (int32_t)kHdr ? 0 : r;
}

struct reserve_args {
    kel_pktlog_state* pl;
    uint32_t flags;
    uint16_t type;
    int32_t length;
    uint8_t* body;
};

// Drops the oldest records until header and body fit, writes the header and moves both offsets;
// the body bytes are left to the caller. No other writer may be active meanwhile, and it can run
// at interrupt level, so it must not block.
BOOLEAN ring_write(void* ctx)
{
    reserve_args* a = static_cast<reserve_args*>(ctx);
    kel_pktlog_ring* ring = a->pl->ring;
    const int32_t s = a->pl->ring_size;
    const int32_t l = a->length;
    int32_t w = ring->write_offset;
    int32_t r = ring->read_offset;
    // A negative read offset is the only sign of an empty ring. Equal offsets therefore mean a
    // full one, where the oldest record has to give way.
    if (r < 0)
        r = w;
    else if (w <= r && r < w + (int32_t)kHdr)
        r = advance(ring, s, r);
    const kel_pktlog_rec_hdr h = {a->flags, a->type, (int16_t)l, now_ms()};
    std::memcpy(space(ring) + w, &h, sizeof h);
    w += (int32_t)kHdr;
    // Neither a header nor a body is ever split. With 1000 bytes of ring and w at 912, a body of
    // 100 does not fit in the remaining 88. Old records between w and the end are dropped as well,
    // because a reader jumps from this header to offset 0 and would not visit them.
    if (s - w < l) {
        // The body goes to the start; its header stays at the end.
        while (w <= r && r < s)
            r = advance(ring, s, r);
        w = 0;
    }
    while (w <= r && r < w + l)
        r = advance(ring, s, r);
    a->body = space(ring) + w;
    // Keeps the rule that a whole header fits at write_offset, on which the header copy above
    // relies. With 8 bytes left and a 12-byte header, the next record starts at 0.
    ring->write_offset = s - (w + l) < (int32_t)kHdr ? 0 : w + l;
    ring->read_offset = r;
    return TRUE;
}

// Reserves a record of the type in the ring; its body, or null when the
// type is not logged now.
uint8_t* reserve(kel_dev* sc, kel_pktlog_state* pl, uint16_t type, uint32_t gate, uint32_t flags, int32_t length)
{
    if (!pl || !(pl->event_mask & gate) || !pl->ring)
        return nullptr;
    // Puts the revision into bits 4-11 and the version into bits 16-27: revision 2 and version
    // 0x80 add 0x800020.
    flags |= ((uint32_t)sc->sc_mac_rev << 4) & 0xFF0;
    flags |= (sc->sc_mac_version << 16) & 0xFFF0000;
    reserve_args a = {pl, flags, type, length, nullptr};
    // The flag says the caller is already in interrupt context, where waiting for the spin lock
    // could deadlock with the code it interrupted. Other callers take the lock against each other
    // and then synchronize with the interrupt against this path.
    if (flags & KEL_PKTLOG_FLAG_INTR) {
        ring_write(&a);
        return a.body;
    }
    kdl_os_spin_lock(&pl->lock);
    NDIS_HANDLE intr = MpGetInterruptHandle(sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr);
    if (intr)
        NdisMSynchronizeWithInterruptEx(intr, 0, ring_write, &a);
    else
        ring_write(&a);
    os_spin_unlock(&pl->lock);
    return a.body;
}

uint16_t tail(const uint8_t* addr) { return (uint16_t)(addr[4] << 8 | addr[5]); }

// Frame control, sequence and the BSSID, source and destination tails by
// the DS bits, from a header of at least 24 bytes.
void put_addresses(uint8_t* body, const uint8_t* f)
{
    const uint8_t* a1 = f + 4;
    const uint8_t* a2 = f + 10;
    const uint8_t* a3 = f + 16;
    const uint8_t* bssid = a3;
    const uint8_t* src = a2;
    const uint8_t* dst = a1;
    switch (f[1] & 3) {
    case 1:  // to DS
        bssid = a1, src = a2, dst = a3;
        break;
    case 2:  // from DS
        bssid = a2, src = a3, dst = a1;
        break;
    default:
        break;
    }
    kdl_put_le16(body + 0, kdl_le16(f));
    kdl_put_le16(body + 2, kdl_le16(f + 22));
    kdl_put_le16(body + 4, tail(bssid));
    kdl_put_le16(body + 6, tail(src));
    kdl_put_le16(body + 8, tail(dst));
}

kel_hal_desc_info desc_info(kel_dev* sc)
{
    kel_hal_desc_info d{};
    kel_hal* kh = sc->sc_hal;
    if (kh && kh->kh_get_desc_info)
        kh->kh_get_desc_info(kh, &d);
    return d;
}

void copy_words(uint8_t* to, const uint32_t* desc, uint32_t first, uint32_t count, uint32_t max)
{
    if (!desc)
        return;
    // The cap is the room the record has for these words, so a larger count from the hardware
    // layer cannot run past it.
    if (count > max)
        count = max;
    std::memcpy(to, desc + first, 4 * count);
}

void stop_logging(kel_pktlog_state* pl)
{
    // A second stop finds the mask 0 and must not overwrite the saved one, which
    // pktlog_start_logging restores.
    if (pl->event_mask) {
        pl->saved_mask = pl->event_mask;
        pl->event_mask = 0;
    }
}

// Stops the log when traffic falls below the threshold. It is judged only when a packet is logged,
// so a window is longer than trigger_window_ms, perhaps much longer. With the defaults from
// attach, 60000 bytes in 510 ms is below 65536 and stops logging.
void check_tput(kel_pktlog_state* pl)
{
    if (!(pl->options & KEL_PKTLOG_OPT_TPUT))
        return;
    const uint32_t now = now_ms();
    if (now - pl->tput_window_start <= pl->trigger_window_ms)
        return;
    if (g_trig.tput_bytes < pl->tput_threshold) {
        if (pl->device)
            kdl_print_category(&pl->device->sc_print, kPrintCategory,
                               "pktlog stopped: only %d bytes thruput in past %dms\n", (int)g_trig.tput_bytes,
                               (int)(now - pl->tput_window_start));
        stop_logging(pl);
    }
    g_trig.tput_bytes = 0;
    pl->tput_window_start = now;
}

void check_per(kel_pktlog_state* pl)
{
    if (!(pl->options & KEL_PKTLOG_OPT_PER))
        return;
    const uint32_t now = now_ms();
    if (now - pl->per_window_start <= pl->trigger_window_ms)
        return;
    // Compares percentages without dividing, in 64 bits so that the products cannot overflow. At a
    // threshold of 30 and 200 packets, 60 bad ones pass (6000 is not below 6000) and 61 stop the
    // log; a window without packets does not.
    if ((uint64_t)g_trig.per_total * (uint32_t)pl->per_threshold < (uint64_t)g_trig.per_bad * 100) {
        if (pl->device)
            kdl_print_category(&pl->device->sc_print, kPrintCategory,
                               "pktlog stopped: seen %d bad packets out of %d in past %dms\n", (int)g_trig.per_bad,
                               (int)g_trig.per_total, (int)(now - pl->per_window_start));
        stop_logging(pl);
    }
    g_trig.per_total = 0;
    g_trig.per_bad = 0;
    pl->per_window_start = now;
}

uint32_t extra_words(uint32_t flags) { return flags & 0xF; }

// The protocol summary: the protocol layer is asked about the frame; its
// answer is not recorded.
void protocol_summary(kel_dev* sc, kel_pktlog_state* pl, wbuf* buf, const kel_node* an, const uint8_t* hdr,
                      uint32_t len, uint8_t rx_status)
{
    if (!(pl->options & KEL_PKTLOG_OPT_PROTO) || !hdr || len < kProtoMinFrame)
        return;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (cb && cb->pktlog_notify)
        cb->pktlog_notify(sc->sc_ieee, buf, an ? an->an_node : nullptr, hdr, rx_status);
}

// The eight bytes rate control fills: index, rate code, kind, the probing
// flag (a choice) or the retries (an update), error rate, RSSI, the caller's
// byte, the turbo flags.
void rate_notice(const kel_rate_log_record* rec, bool find, uint8_t out[8])
{
    out[0] = (uint8_t)rec->rate_index;
    out[1] = (uint8_t)rec->rate_code;
    out[2] = (uint8_t)rec->kind;
    out[3] = (uint8_t)(find ? rec->probe : rec->retries);
    out[4] = (uint8_t)rec->per;
    out[5] = (uint8_t)rec->rssi;
    out[6] = rec->log_byte;
    out[7] = (uint8_t)rec->turbo_flags;
}

}  // namespace

void pktlog_reset_triggers(void) { g_trig = {}; }

// Creates the state with logging off: the zeroed mask and null ring make reserve refuse every
// record until pktlog_start_logging. sc_pktlog is set last, once the lock and trigger defaults are
// ready.
NTSTATUS pktlog_attach(kel_dev* sc)
{
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    kel_pktlog_state* pl = (kel_pktlog_state*)OS_MALLOC(mem, sizeof(kel_pktlog_state), kdl_os_mem_zero_cb);
    if (!pl)
        return STATUS_INSUFFICIENT_RESOURCES;
    pl->ring_size = KEL_PKTLOG_RING_SIZE;
    kdl_os_spin_lock_init(&pl->lock);
    pl->sack_threshold = 3;
    pl->tail_length = 100;
    pl->tput_threshold = 65536;
    pl->per_threshold = 30;
    pl->trigger_window_ms = 500;
    sc->sc_pktlog = pl;
    return STATUS_SUCCESS;
}

void pktlog_detach(kel_dev* sc)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl)
        return;
    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    // With the mask closed, reserve hands out no more space. Logging calls must have ended before
    // detach, since a body pointer dies with the ring.
    pl->event_mask = 0;
    if (pl->ring)
        OS_FREE(mem, pl->ring);
    kdl_os_spin_lock_destroy(&pl->lock);
    OS_FREE(mem, pl);
    sc->sc_pktlog = nullptr;
}

NTSTATUS pktlog_start_logging(kel_dev* sc, uint32_t mask)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || pl->event_mask)
        return STATUS_SUCCESS;
    // Resumes after a stop by a reader or a trigger. The earlier mask wins over the argument, and
    // the records already in the ring stay.
    if (pl->saved_mask) {
        pl->event_mask = pl->saved_mask;
        pl->saved_mask = 0;
        return STATUS_SUCCESS;
    }
    pl->event_mask = 0;
    if (!pl->ring) {
        kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
        kel_pktlog_ring* ring =
            (kel_pktlog_ring*)OS_MALLOC(mem, sizeof(kel_pktlog_ring) + (size_t)pl->ring_size, kdl_os_mem_zero_cb);
        if (!ring)
            return STATUS_INSUFFICIENT_RESOURCES;
        ring->magic = KEL_PKTLOG_MAGIC;
        ring->version = KEL_PKTLOG_VERSION;
        ring->read_offset = -1;
        ring->write_offset = 0;
        pl->ring = ring;
    }
    pl->tput_window_start = pl->per_window_start = now_ms();
    // Set last, because a nonzero mask lets reserve use the ring. An argument of 0 selects
    // KEL_PLEV_ALL.
    pl->event_mask = mask ? mask : KEL_PLEV_ALL;
    return STATUS_SUCCESS;
}

NTSTATUS pktlog_read_header(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written)
{
    kel_pktlog_state* pl = state_of(sc);
    // No ring yet counts as success with *written untouched, so the caller must preset it.
    if (!pl || !pl->ring)
        return STATUS_SUCCESS;
    if (length < KEL_PKTLOG_STREAM_HEAD) {
        *needed = KEL_PKTLOG_STREAM_HEAD;
        return STATUS_INVALID_PARAMETER;
    }
    // Position 0: the reader wants a ring that no longer changes.
    stop_logging(pl);
    std::memcpy(buf, pl->ring, KEL_PKTLOG_STREAM_HEAD);
    *written = KEL_PKTLOG_STREAM_HEAD;
    return STATUS_SUCCESS;
}

NTSTATUS pktlog_read_buffer(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !pl->ring)
        return STATUS_SUCCESS;
    if (length < (uint32_t)pl->ring_size) {
        *needed = (uint32_t)pl->ring_size;
        return STATUS_INVALID_PARAMETER;
    }
    kel_pktlog_ring* ring = pl->ring;
    const int32_t s = pl->ring_size;
    uint8_t* out = static_cast<uint8_t*>(buf);
    uint32_t n = 0;
    const uint32_t cap = (uint32_t)s;
    // The offsets are read without the lock, so pktlog_read_header must have stopped logging
    // before this call.
    int32_t h = ring->read_offset;
    const int32_t w = ring->write_offset;
    // Each header followed by its body, the wrap removed; from the oldest
    // record until the write offset comes round.
    if (h >= 0) {
        // The end test comes last because a full ring starts with h equal to w; testing first
        // would return nothing.
        do {
            const int32_t l = hdr_length(ring, h);
            if (l < 0 || n + kHdr + (uint32_t)l > cap)
                break;
            std::memcpy(out + n, space(ring) + h, kHdr);
            n += kHdr;
            int32_t body = h + (int32_t)kHdr;
            if (s - body < l)
                body = 0;
            std::memcpy(out + n, space(ring) + body, (size_t)l);
            n += (uint32_t)l;
            h = body + l;
            // The same rule as for write_offset in ring_write; without it h could miss w and the
            // loop its end.
            if (s - h < (int32_t)kHdr)
                h = 0;
        } while (h != w);
    }
    *written = n;
    return STATUS_SUCCESS;
}

int pktlog_log_text(kel_dev* sc, const char* text, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!text || !pl)
        return 0;
    // Cut to the header's signed length, and so that a wrapped body can
    // never reach its own header.
    size_t len = std::strlen(text);
    // A body wraps only if its header lies beyond ring_size less a header less len, which this
    // limit keeps at or above len. With a ring of 1000 and a 12-byte header the limit is 494: such
    // a text wraps only for a header beyond 494, and its bytes 0 to 493 end before it.
    const size_t room = pl->ring_size > (int32_t)kHdr ? ((size_t)pl->ring_size - kHdr) / 2 : 0;
    if (len > (size_t)kTextMax)
        len = kTextMax;
    if (len > room)
        len = room;
    uint8_t* body = reserve(sc, pl, KEL_PLREC_TEXT, KEL_PLEV_TEXT, flags & ~0xFu, (int32_t)len);
    if (!body)
        return 0;
    std::memcpy(body, text, len);
    return 1;
}

void pktlog_log_rx(kel_dev* sc, const kel_pktlog_rx_notice* n, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !(pl->event_mask & KEL_PLEV_RX))
        return;
    const uint32_t extra = extra_words(flags);
    // The low four flag bits count extra 32-bit words, up to 15, and n->extra must hold that many.
    // The upper half of the flags is cleared because reserve puts the hardware version there.
    uint8_t* body = reserve(sc, pl, KEL_PLREC_RX, KEL_PLEV_RX, flags & 0xFFFF, (int32_t)(kRxBody + 4 * extra));
    if (!body)
        return;
    pl->device = sc;
    // Reserved space still holds bytes of older records, so anything not written below must be
    // cleared.
    std::memset(body, 0, kRxBody);
    const uint8_t* f = n->frame;
    const uint32_t len = f ? n->frame_len : 0;
    if (len > kShortFrame) {
        put_addresses(body, f);
    } else if (len >= 2 && (f[0] & 0x0C) == 0x04) {
        // A short control frame: its frame control and the addresses it has.
        kdl_put_le16(body + 0, kdl_le16(f));
        // A 10-byte ACK has only a receiver, stored as the destination; a 16-byte RTS has a
        // transmitter as well.
        if (len >= 16)
            kdl_put_le16(body + 6, tail(f + 10));
        if (len >= 10)
            kdl_put_le16(body + 8, tail(f + 4));
    } else {
        kdl_put_le16(body + 0, 0xFFFF);
    }
    const kel_hal_desc_info d = desc_info(sc);
    copy_words(body + 12, n->desc, d.rx_status_first, d.rx_status_words, kRxStatusWords);
    std::memcpy(body + kRxBody, n->extra, 4 * extra);
    protocol_summary(sc, pl, nullptr, nullptr, f, len, n->rs ? n->rs->rs_status : 0);

    // A frame without a status counts as bad. Only good frames add to the throughput, but each one
    // adds to the packet total.
    const bool good = n->rs && n->rs->rs_status == 0;
    if (good)
        g_trig.tput_bytes += len;
    g_trig.per_total++;
    if (!good)
        g_trig.per_bad++;
    check_tput(pl);
    check_per(pl);
}

void pktlog_log_tx_ctrl(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !(pl->event_mask & KEL_PLEV_TX))
        return;
    const uint32_t extra = extra_words(flags);
    uint8_t* body = reserve(sc, pl, KEL_PLREC_TX_CTRL, KEL_PLEV_TX, flags & 0xFFFF, (int32_t)(kTxCtrlBody + 4 * extra));
    if (!body)
        return;
    // The extra words start at 60, right after the 12 descriptor words (12 + 48), so the last 16
    // bytes of the record stay zero.
    std::memset(body, 0, kTxCtrlBody + 4 * extra);
    const uint8_t* f = n->buf ? static_cast<const uint8_t*>(n->buf->bf_vdata) : nullptr;
    if (f)
        put_addresses(body, f);
    const kel_hal_desc_info d = desc_info(sc);
    copy_words(body + 12, n->first_desc, d.tx_ctl_first, d.tx_ctl_words, kTxCtrlWords);
    std::memcpy(body + 60, n->extra, 4 * extra);
    if (n->buf) {
        // Held until pktlog_log_tx_status, which credits the bytes to the throughput only after a
        // good transmission and clears them either way.
        pl->pending_tx_bytes += n->buf->bf_frmlen;
        protocol_summary(sc, pl, n->buf->bf_mpdu, n->buf->bf_node, f, n->buf->bf_frmlen, 0);
    }
}

void pktlog_log_tx_status(kel_dev* sc, const kel_pktlog_tx_notice* n, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !(pl->event_mask & KEL_PLEV_TX))
        return;
    const uint32_t extra = extra_words(flags);
    uint8_t* body =
        reserve(sc, pl, KEL_PLREC_TX_STATUS, KEL_PLEV_TX, flags & 0xFFFF, (int32_t)(kTxStatusBody + 4 * extra));
    if (!body)
        return;
    pl->device = sc;
    std::memset(body, 0, kTxStatusBody);
    const kel_hal_desc_info d = desc_info(sc);
    copy_words(body, n->last_desc, d.tx_status_first, d.tx_status_words, kTxStatusWords);
    std::memcpy(body + kTxStatusBody, n->extra, 4 * extra);

    const bool good = n->ts && n->ts->ts_status == 0;
    if (good)
        g_trig.tput_bytes += pl->pending_tx_bytes;
    pl->pending_tx_bytes = 0;
    if (n->ts) {
        // Counts failed tries: the retries in the final series plus all tries of the series before
        // it. With final series 1, 4 tries in series 0 and 2 long retries, a is 6; a single frame
        // that then succeeds adds 7 to the total and 6 to the bad count.
        uint32_t a = (uint32_t)n->ts->ts_short_retries + n->ts->ts_long_retries;
        if (n->buf)
            for (uint32_t i = 0; i < n->ts->ts_final_series && i < KEL_NUM_RATE_SERIES; i++)
                a += n->buf->bf_rcs[i].tries;
        const uint32_t k = n->buf ? n->buf->bf_nframes : 0;
        if (k < 2) {
            g_trig.per_total += a;
            g_trig.per_bad += a;
            if (good)
                g_trig.per_total++;
        } else {
            // For an aggregate each failed try costs all k subframes. With k 10, a 1 and 3 bad
            // subframes in a good transmission, the total grows by 20 and the bad count by 13.
            g_trig.per_total += a * k;
            g_trig.per_bad += a * k;
            if (good) {
                g_trig.per_total += k;
                g_trig.per_bad += (uint32_t)(n->bad_subframes > 0 ? n->bad_subframes : 0);
            }
        }
    }
    check_tput(pl);
    check_per(pl);
}

void pktlog_log_ani(kel_dev* sc, const kel_pktlog_ani_notice* n, uint32_t interrupt_context)
{
    kel_pktlog_state* pl = state_of(sc);
    // Only the value 1 means interrupt context; it makes reserve skip the spin lock.
    const uint32_t flags = interrupt_context == 1 ? KEL_PKTLOG_FLAG_INTR : 0;
    uint8_t* body = reserve(sc, pl, KEL_PLREC_ANI, KEL_PLEV_ANI, flags, (int32_t)kAniBody);
    if (!body)
        return;
    std::memset(body, 0, kAniBody);
    body[0] = n->ani_enabled;
    body[1] = n->noise_immunity_level;
    body[2] = n->spur_immunity_level;
    body[3] = n->ofdm_weak_signal ? 1 : 0;
    body[4] = n->cck_weak_signal_threshold;
    body[5] = n->rssi;
    kdl_put_le16(body + 6, n->first_step_level);
    kdl_put_le16(body + 8, n->listen_time);
    std::memcpy(body + 12, &n->cycle_count, 4);
    std::memcpy(body + 16, &n->ofdm_phy_errors, 4);
    std::memcpy(body + 20, &n->cck_phy_errors, 4);
}

void pktlog_log_rate_find(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !(pl->event_mask & KEL_PLEV_RATE_FIND) || !rec)
        return;
    const uint32_t extra = extra_words(flags);
    uint8_t* body =
        reserve(sc, pl, KEL_PLREC_RATE_FIND, KEL_PLEV_RATE_FIND, flags & 0xFFFF, (int32_t)(kRateFindBody + 4 * extra));
    if (!body)
        return;
    std::memset(body, 0, kRateFindBody + 4 * extra);
    uint8_t nb[8];
    rate_notice(rec, true, nb);
    const kel_rate_node* rn = static_cast<const kel_rate_node*>(rec->node);
    body[0] = nb[0];
    body[1] = nb[1];
    body[5] = nb[2];
    body[7] = nb[3];
    body[8] = nb[4];
    body[9] = nb[5];
    body[12] = nb[6];
    if (rn) {
        body[2] = (uint8_t)rn->rn_rssi_ack;
        body[3] = (uint8_t)rn->rn_rssi_prev;
        body[4] = (uint8_t)rn->rn_rssi_prev2;
        body[6] = nb[3] ? rn->rn_probe_rate : 0;
        body[10] = rn->rn_table_size;
        body[11] = rn->rn_ceiling;
    }
}

void pktlog_log_rate_update(kel_dev* sc, const kel_rate_log_record* rec, uint32_t flags)
{
    kel_pktlog_state* pl = state_of(sc);
    if (!pl || !(pl->event_mask & KEL_PLEV_RATE_UPDATE) || !rec)
        return;
    const uint32_t extra = extra_words(flags);
    uint8_t* body = reserve(sc, pl, KEL_PLREC_RATE_UPDATE, KEL_PLEV_RATE_UPDATE, flags & 0xFFFF,
                            (int32_t)(kRateUpdateBody + 4 * extra));
    if (!body)
        return;
    std::memset(body, 0, kRateUpdateBody + 4 * extra);
    uint8_t nb[8];
    rate_notice(rec, false, nb);
    const kel_rate_node* rn = static_cast<const kel_rate_node*>(rec->node);
    body[0] = nb[2];
    body[1] = nb[3];
    body[2] = nb[6];
    body[3] = nb[4];
    body[4] = nb[5];
    body[11] = nb[1];
    body[12] = nb[0];
    body[14] = nb[7];
    if (rn) {
        body[5] = (uint8_t)rn->rn_rssi_ack;
        body[6] = (uint8_t)rn->rn_rssi_last_choice;
        body[7] = (uint8_t)rn->rn_rssi_prev;
        body[8] = (uint8_t)rn->rn_rssi_prev2;
        body[9] = rn->rn_probe_rate;
        body[10] = rn->rn_ceiling;
        for (uint32_t i = 0; i < kRateSlots && i < KEL_RC_MAX_RATES; i++) {
            // Thresholds fill bytes 17-88 and error rates 89-160, so slot 3 is at 20 and 92. Slots
            // from KEL_RC_MAX_RATES on stay zero.
            body[17 + i] = (uint8_t)rn->rn_state[i].rssi_thres;
            body[89 + i] = rn->rn_state[i].per;
        }
    }
}

// The hardware layer's report: flags and levels in bytes 0-4, the first
// step at 6, the listen time at 8, cycle and error counts at 12, 16 and 20,
// the RSSI at 24, six extra words from 28.
void pktlog_ani_notify(void* device, void* report, uint16_t context)
{
    const uint8_t* r = static_cast<const uint8_t*>(report);
    if (!device || !r)
        return;
    kel_pktlog_ani_notice n{};
    n.ani_enabled = r[0];
    n.noise_immunity_level = r[1];
    n.spur_immunity_level = r[2];
    n.ofdm_weak_signal = r[3];
    n.cck_weak_signal_threshold = r[4];
    // Copied bytewise because the untyped report promises no alignment. The report must be
    // readable up to byte 24; the extra words after it are not used.
    std::memcpy(&n.first_step_level, r + 6, 2);
    std::memcpy(&n.listen_time, r + 8, 2);
    std::memcpy(&n.cycle_count, r + 12, 4);
    std::memcpy(&n.ofdm_phy_errors, r + 16, 4);
    std::memcpy(&n.cck_phy_errors, r + 20, 4);
    n.rssi = r[24];
    pktlog_log_ani(static_cast<kel_dev*>(device), &n, context);
}

namespace {

constexpr kel_pktlog_rate_hooks kRateHooks = {pktlog_log_rate_find, pktlog_log_rate_update};

// Filled by position, so the order must match the structure. The transmit pair and the two readers
// share signatures, and swapping either pair would still compile; the same holds for kRateHooks.
constexpr kel_pktlog_hooks kHooks = {
    pktlog_attach,      pktlog_detach,        pktlog_log_tx_ctrl, pktlog_log_tx_status, pktlog_log_rx,
    pktlog_log_text,    pktlog_start_logging, pktlog_read_header, pktlog_read_buffer,
};

}  // namespace

// Here rather than with the device so that the miniport's set-up links the
// log alone (its tests run on recording device operations).
const kel_pktlog_hooks* kel_pktlog_hook_table;

int pktlog_global_setup(void)
{
    // The tables are constants with static lifetime, so the published pointers stay valid while
    // the module is loaded.
    kel_pktlog_hook_table = &kHooks;
    kel_pktlog_rate_hook_table = &kRateHooks;
    kel_hal_set_ani_notify_hook(pktlog_ani_notify);
    return 0;
}
