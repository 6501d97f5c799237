// The adapter's receive path: the device layer's receive indication finds
// the frame's node (hardware key index first, then the transmitter address),
// lets the device layer's reorder engine take aggregated frames and hands
// the others, with a converted status, to the protocol layer's input.
#include "umac/adapter/kel_rx.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "lmac/kel_rx.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/proto/ieee80211_utils.h"

// Takes each received buffer to exactly one destination: the monitor vaps, the device layer's
// reorder engine, the node's own input, all vaps when no node matches, or release if it is too
// short. Whoever gets the buffer owns it, so nothing here touches it afterwards. Node lookups
// return a counted reference that must be dropped on each path that took one. The status is
// converted afresh from the device's indication at each hand-over.
#define RX_PRINT(kr, ...) IEEE80211_IC_DPRINTF(&(kr)->radio, IEEE80211_MSG_DEBUG, __VA_ARGS__)

namespace {

constexpr uint32_t kMinRxLenDefault = 16;
constexpr uint32_t kFcsLen = 4;
constexpr uint32_t kRxFlagsPassed = 0x207;

kel_net80211_radio* kr_of(void* upper) { return static_cast<kel_net80211_radio*>(upper); }

void convert_status(ieee80211_radio* ic, const kel_rx_ind* ind, ieee80211_rx_status* rs)
{
    *rs = ieee80211_rx_status{};
    rs->rs_numchains = ind->ri_numchains;
    // Only bits 0, 1, 2 and 9 cross to the protocol layer; other device flags stop here.
    rs->rs_flags = ind->ri_flags & kRxFlagsPassed;
    rs->rs_rssi = ind->ri_rssi;
    rs->rs_abs_rssi = ind->ri_abs_rssi;
    rs->rs_ratekbps = ind->ri_ratekbps;
    rs->rs_rate = ind->ri_rate;
    rs->rs_ratecode = ind->ri_ratecode;
    for (int i = 0; i < 3; i++) {
        rs->rs_rssictl[i] = ind->ri_rssictl[i];
        rs->rs_rssiextn[i] = ind->ri_rssiextn[i];
    }
    rs->rs_phymode = ic->ic_curmode;
    // The current channel may be a placeholder, so its frequency is read only when it is real;
    // otherwise 0 is reported.
    rs->rs_freq = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_freq : 0;
    rs->rs_tstamp = ind->ri_tsf;
}

}  // namespace

// Returns the node with a reference the caller must release, or null for an index out of range or
// an empty slot.
ieee80211_node* kel_net80211_node_of_keyix(kel_net80211_radio* kr, uint16_t keyix)
{
    if (keyix >= KEL_NET80211_KEYIX_MAX)
        return nullptr;
    // The slot is read and the reference taken under one hold of the lock, so code that clears the
    // slot under the same lock cannot let the node go in between.
    kdl_os_spin_lock(&kr->lock);
    ieee80211_node* ni = kr->keyix_node[keyix];
    if (ni)
        ieee80211_node_addref(ni);
    os_spin_unlock(&kr->lock);
    return ni;
}

namespace {

void free_frame(wbuf* buf) { ieee80211_wbuf_free_chain(buf); }

int32_t monitor_rx(kel_net80211_radio* kr, wbuf* buf, const kel_rx_ind* ind)
{
    // The shortest frame passed on is 14 bytes. The result is -1 on both branches, even when the
    // frame was delivered.
    if (buf->pktlen > 13) {
        ieee80211_rx_status rs;
        convert_status(&kr->radio, ind, &rs);
        ieee80211_rx_monitor_vaps(&kr->radio, buf, &rs);
    } else {
        RX_PRINT(kr, "%s: runt packet %d\n", __func__, (int)buf->pktlen);
        free_frame(buf);
    }
    return -1;
}

}  // namespace

int32_t kel_net80211_rx(void* upper, wbuf* buf, kel_rx_ind* ind, uint16_t keyix)
{
    kel_net80211_radio* kr = kr_of(upper);
    ieee80211_radio* ic = &kr->radio;

    // This comes before the trim, so monitor vaps receive the frame with its check sequence still
    // attached.
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        return monitor_rx(kr, buf, ind);

    // With ic_minrxlen at 0 the minimum is 16 + 4 = 20 bytes. A frame of 20 keeps 16 after the
    // trim, just enough to reach the end of the transmitter address that the lookup needs.
    const uint32_t minlen = (ic->ic_minrxlen ? ic->ic_minrxlen : kMinRxLenDefault) + kFcsLen;
    if (buf->pktlen < minlen) {
        RX_PRINT(kr, "%s: short packet %d\n", __func__, (int)buf->pktlen);
        free_frame(buf);
        return -1;
    }
    ieee80211_wbuf_trim_tail(buf, kFcsLen);
    if (kr->dev && (kr->dev->sc_config.debug_mask & 0x4))
        ieee80211_dump_pkt(ic, buf->data, buf->pktlen, ind->ri_rate, ind->ri_rssi);

    ieee80211_node* ni = kel_net80211_node_of_keyix(kr, keyix);
    if (!ni)
        ni = ieee80211_node_lookup_rx(ic, buf->data);
    // No reference is held on this path, so it returns without an unref.
    if (!ni) {
        ieee80211_rx_status rs;
        convert_status(ic, ind, &rs);
        return ieee80211_rx_all_vaps(ic, buf, &rs);
    }

    // Stays 0 when the device layer has no handler, so the frame is then delivered below. A value
    // of 1 means the device layer has taken the buffer and it must not be used again.
    uint32_t consumed = 0;
    const uint32_t aggr_ok = ieee80211_node_ht_usable(ni) ? 1 : 0;
    if (kr->ops && kr->ops->rx_node_stats_update)
        kr->ops->rx_node_stats_update(kr->dev, kel_an_of(ni), aggr_ok, buf, ind, &consumed);
    int32_t result = 0;
    if (consumed != 1)
        result = kel_net80211_rx_deliver(ni, buf, ind);
    // Releases the reference from whichever lookup succeeded, and only after delivery has finished
    // with the node.
    ieee80211_node_unref(ni);
    return result;
}

int32_t kel_net80211_rx_deliver(void* upper_node, wbuf* buf, kel_rx_ind* ind)
{
    auto* ni = static_cast<ieee80211_node*>(upper_node);
    ieee80211_rx_status rs;
    convert_status(ni->ni_ic, ind, &rs);
    return ieee80211_rx_vap_frame(ni, buf, &rs);
}

uint8_t* kel_net80211_rx_payload_position(void* upper, wbuf* buf, void* upper_node, const uint8_t* hdr,
                                          uint16_t keyix)
{
    kel_net80211_radio* kr = kr_of(upper);
    auto* ni = static_cast<ieee80211_node*>(upper_node);
    // Kept apart from ni so that only a reference taken here is released; a node passed in remains
    // the caller's.
    ieee80211_node* held = nullptr;
    if (!ni) {
        held = kel_net80211_node_of_keyix(kr, keyix);
        ni = held;
    }
    uint8_t* result = nullptr;
    // Frames other than data, or without a node, yield null.
    if (ni && (hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA) {
        uint32_t offset = ieee80211_hdrsize_padded(&kr->radio, hdr);
        const ieee80211_crypto_key* k = &ni->ni_ucastkey;
        if (k->wk_cipher && k->wk_cipher->ic_cipher != IEEE80211_CIPHER_NONE)
            offset += k->wk_cipher->ic_header;
        // Without a buffer the frame is taken to lie contiguously from hdr.
        if (!buf) {
            result = const_cast<uint8_t*>(hdr) + offset;
        } else {
            for (wbuf* seg = buf; seg; seg = seg->next) {
                // Eight bytes must follow the offset within one segment. For offset 36 and a first
                // segment of 30 bytes, the test fails, the offset becomes 6, and the next segment
                // needs at least 14.
                if (seg->pktlen >= offset + 8) {
                    result = seg->data + offset;
                    break;
                }
                offset = offset > seg->pktlen ? offset - seg->pktlen : 0;
            }
        }
    }
    if (held)
        ieee80211_node_unref(held);
    return result;
}

void kel_net80211_node_macaddr_for_tx(void* upper, const uint8_t* hdr, uint8_t* addr)
{
    ieee80211_node* ni = ieee80211_node_lookup_rx(&kr_of(upper)->radio, hdr);
    // addr is left untouched when no node matches, so the caller must give it a value beforehand.
    if (!ni)
        return;
    ieee80211_addr_copy(addr, ni->ni_bssid);
    ieee80211_node_unref(ni);
}
