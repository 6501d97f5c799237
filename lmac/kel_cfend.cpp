// The CF-End queue: when a peer's aggregate ends with a sub-frame that
// failed its CRC, the medium it reserved is given back with a CF-End sent
// on a queue of its own, from one prepared frame and descriptor.
#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_txrx.h"

namespace {

constexpr uint32_t kCapCfend = 91;
constexpr uint32_t kTxqCfend = 6;
constexpr uint32_t kCfendFlags = 0x93;      // clear-destination-mask, no-ack, interrupt request, 0x80
constexpr uint16_t kCfendLen = 16;
// An 802.11 CF-End has two bytes of frame control, two of duration and a six-byte receiver
// address, so the BSSID fills bytes 10 to 15 of the 16.
constexpr uint32_t kBssidOffset = 10;
constexpr uint32_t kMaxPower = 60;
constexpr uint32_t kDurationSlackUs = 500;

// Gives 0 when the capability is absent. Any nonzero value lets the frame be prepared, but
// kel_cfendq_config creates the queue only for the value 1.
uint32_t cap91(kel_dev* sc) { return kel_dev_hal_cap(sc->sc_hal, kCapCfend) ? kel_dev_hal_cap_value(sc->sc_hal, kCapCfend) : 0; }

}  // namespace

// Success does not mean there is a queue: for a capability value other than 1 it returns early
// without creating one, and kel_sendcfend does nothing while sc_cfendq is null.
NTSTATUS kel_cfendq_config(kel_dev* sc)
{
    if (cap91(sc) != 1)
        return STATUS_SUCCESS;
    sc->sc_cfendq = kel_txq_setup(sc, kTxqCfend, 0);
    if (!sc->sc_cfendq) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s unable to setup CFEND queue !\n", __func__);
        return STATUS_UNSUCCESSFUL;
    }
    kel_hal* kh = sc->sc_hal;
    kel_hal_txq_info qi{};
    kh->kh_get_tx_queue_props(kh, sc->sc_cfendq->axq_qnum, &qi);
    kel_txq_update(sc, sc->sc_cfendq->axq_qnum, &qi);
    return STATUS_SUCCESS;
}

NTSTATUS kel_tx_cfend_init(kel_dev* sc)
{
    // Done before the capability test so that the list is a valid empty one even on chips without
    // CF-End support.
    InitializeListHead(&sc->sc_cfendbuf);
    if (!cap91(sc)) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s No support for CFEND\n", __func__);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = kel_descdma_setup(sc, &sc->sc_cfenddma, &sc->sc_cfendbuf, "cfend", 1, 1, true, 1);
    if (status != STATUS_SUCCESS) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s failed to allocate CF-END tx descriptors: %d\n", __func__, status);
        return status;
    }
    kel_buf* bf = kel_list_first(&sc->sc_cfendbuf);
    // Clears the buffer state, so it has to come before the fields that are set below.
    kel_txbuf_init(sc, bf);
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    wbuf* buf = cb && cb->cfend_alloc_frame ? cb->cfend_alloc_frame(sc->sc_ieee) : nullptr;
    if (!buf) {
        kel_debug_print(sc, KEL_DBG_ALWAYS, "%s failed to allocate CF END wbuf\n", __func__);
        kel_tx_cfend_cleanup(sc);
        kel_descdma_cleanup(sc, &sc->sc_cfenddma, &sc->sc_cfendbuf);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The kind marks the frame as the driver's own while it belongs to this record;
    // kel_tx_cfend_cleanup changes it to WBUF_TX_MGMT before freeing it.
    buf->kind = WBUF_TX_INTERNAL;
    bf->bf_mpdu = buf;
    bf->bf_frmlen = kCfendLen;
    bf->bf_lastbf = bf;
    bf->bf_lastfrm = bf;
    bf->bf_flags = kCfendFlags;
    bf->bf_txflags &= (uint16_t)~(KEL_TXCTL_F_DATA | KEL_TXCTL_F_BAR);
    bf->bf_state_flags &= ~(KEL_BUFS_AGGR | KEL_BUFS_BA | KEL_BUFS_CFEND);
    // The frame is mapped once here, and kel_sendcfend reuses this bus address for each send.
    bf->bf_buf_addr[0] = wbuf_map_single(sc->sc_osdev, buf, 0, nullptr);
    bf->bf_vdata = buf->data;
    sc->sc_hal->kh_set_desc_link(sc->sc_hal, bf->bf_desc, 0);
    return STATUS_SUCCESS;
}

void kel_tx_cfend_cleanup(kel_dev* sc)
{
    if (cap91(sc)) {
        kel_buf* bf = kel_list_first(&sc->sc_cfendbuf);
        // The frame is freed only when the record is back in its list and not marked as queued.
        if (bf && !(bf->bf_state_flags & KEL_BUFS_CFEND) && bf->bf_mpdu) {
            RemoveEntryList(&bf->bf_list);
            wbuf* buf = bf->bf_mpdu;
            bf->bf_mpdu = nullptr;
            buf->kind = WBUF_TX_MGMT;
            MpWbufFree(buf);
        }
    }
    // kel_descdma_cleanup zeroes the pool, so the length is 0 on a second call and the block is
    // not freed twice.
    if (sc->sc_cfenddma.dd_desc_len)
        kel_descdma_cleanup(sc, &sc->sc_cfenddma, &sc->sc_cfendbuf);
}

NTSTATUS kel_tx_txqaddbuf_nolock(kel_dev* sc, kel_txq* txq, LIST_ENTRY* head)
{
    // On refusal the list is left untouched, so the caller still owns its records and has to take
    // them back.
    if (!txq || sc->sc_in_reset)
        return (NTSTATUS)-1;
    return _kel_tx_txqaddbuf(sc, txq, head);
}

void kel_sendcfend(kel_dev* sc, const uint8_t* bssid)
{
    if (!sc->sc_cfendq)
        return;
    // The single record leaves this list while it is being sent, so a second request before its
    // completion finds the list empty and is dropped.
    kel_buf* bf = kel_list_first(&sc->sc_cfendbuf);
    if (!bf) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s CFEND buffer seems NULL, last free has some bug \n", __func__);
        return;
    }
    if (bf->bf_state_flags & KEL_BUFS_CFEND) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s CF-End packet is in CFEND queue", __func__);
        return;
    }
    kel_hal* kh = sc->sc_hal;
    LIST_ENTRY list;
    InitializeListHead(&list);
    RemoveEntryList(&bf->bf_list);
    InsertTailList(&list, &bf->bf_list);
    bf->bf_node = nullptr;
    const uint8_t rate = sc->sc_currates->info[sc->sc_mgmt_rix].rate_code;
    wbuf* buf = bf->bf_mpdu;
    if (buf->data && buf->pktlen >= kCfendLen)
        for (uint32_t i = 0; i < 6; i++)
            buf->data[kBssidOffset + i] = bssid[i];
    // Rounded up to a multiple of four: 16 stays 16 and 17 becomes 20. The descriptor's frame
    // length below is instead the packet length plus 4 for the FCS, so 16 gives 20.
    bf->bf_buf_len[0] = (buf->pktlen + 3u) & ~3u;
    uint32_t power = sc->sc_curtxpow < kMaxPower ? sc->sc_curtxpow : kMaxPower;
    kh->kh_set_11n_tx_desc(kh, bf->bf_desc, buf->pktlen + 4u, 0, power, 0xFFFFFFFFu, 0, bf->bf_flags);
    kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, sc->sc_cfendq->axq_qnum, 0, true, true,
                        bf->bf_desc);
    kel_hal_11n_rate_series series[KEL_NUM_RATE_SERIES] = {};
    // Just the first series is used, with a single try; the other three keep zero tries.
    series[0].tries = 1;
    series[0].rate = rate;
    series[0].ch_sel = kel_tx_chainmask_sel(sc, sc->sc_cur_txchainmask, rate);
    kh->kh_set_11n_rate_scenario(kh, bf->bf_desc, bf->bf_desc, false, 0, 0, series, KEL_NUM_RATE_SERIES, 0,
                                 0xFFFFFFFFu);
    // Set before the hand-over. If it were set afterwards, a quick completion would clear it first
    // and the leftover mark would block later sends.
    bf->bf_state_flags |= KEL_BUFS_CFEND;
    sc->sc_cfend_sent++;
    // After a refusal the record is still in the local list on this stack, so completion is run by
    // hand to put it back in sc_cfendbuf.
    if (kel_tx_txqaddbuf_nolock(sc, sc->sc_cfendq, &list) != STATUS_SUCCESS)
        kel_tx_cfend_complete(sc, bf, &list);
}

void kel_cfend_check(kel_dev* sc, const kel_rx_status* rs, uint32_t result, kel_buf* bf, const uint8_t* bssid)
{
    kel_hal* kh = sc->sc_hal;
    if (!cap91(sc) || !bf)
        return;
    // Read ahead of the other tests because reading also clears it; otherwise a flag from one
    // aggregate could be taken for the next.
    uint8_t good = kel_hal_get_and_clear_flag(kh);
    if (result || !good || !rs->rs_isaggr || rs->rs_more_aggr || !(rs->rs_status & KEL_RXERR_CRC))
        return;
    bf->bf_status |= KEL_RXBUF_SEEN;
    wbuf* buf = bf->bf_mpdu;
    const uint8_t* head = buf ? buf->buf_start : nullptr;
    // Bytes 2 and 3 hold the 802.11 duration, low byte first. A zero high byte means less than 256
    // us, which is not worth a CF-End.
    if (!head || buf->buf_size < 4 || head[3] == 0)
        return;
    const uint32_t duration = (uint32_t)head[2] | ((uint32_t)head[3] << 8);
    // The unsigned subtraction gives the right elapsed time even when the 32-bit TSF wraps. With
    // bytes 0x2C and 0x01 the duration is 300, so the CF-End goes out while less than 800 us have
    // passed since the timestamp.
    if (duration + kDurationSlackUs > kh->kh_get_tsf32(kh) - rs->rs_timestamp)
        kel_sendcfend(sc, bssid);
}

// Serves both a finished transmission and a refused hand-over. The record returns to sc_cfendbuf
// only if it is in the given list, and until then no further CF-End can be sent.
void kel_tx_cfend_complete(kel_dev* sc, kel_buf* bf, LIST_ENTRY* head)
{
    if (!bf) {
        kel_debug_print(sc, KEL_DBG_XMIT, "%s CFEND buffer is NULL \n", __func__);
        return;
    }
    kel_debug_print(sc, KEL_DBG_XMIT, "%s freeing cfend buffer bf %p, wbuf %p n", __func__, (void*)bf,
                    (void*)bf->bf_mpdu);
    bf->bf_state_flags &= ~KEL_BUFS_CFEND;
    kel_pktlog_note_tx(sc, bf, bf, nullptr, false);
    kel_pktlog_note_tx(sc, bf, bf, nullptr, true);
    if (kel_list_contains(head, bf))
        kel_list_cut_to_tail(&sc->sc_cfendbuf, head, bf);
}
