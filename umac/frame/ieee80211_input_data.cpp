// Data frames accepted by the receive path: the mode's direction and source
// checks (with the station's receive events), decryption, reassembly, the
// MIC, A-MSDU split, the privacy filters, the conversion to Ethernet form
// and the forwarding between an access point's stations.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

// Carries a data frame from ieee80211_rx_data_frame to the OS port in a fixed order: mode check,
// decryption, reassembly, MIC, optional QoS removal, then the privacy filters and delivery, which
// A-MSDU subframes pass one by one. Each stage that ends a frame also frees it, so a buffer has
// one owner at a time. A node's pending fragment and the key and packet number it arrived with are
// the lasting state. They are guarded by defrag_guard, because flushing and ageing touch them
// outside the receive path. The header length is worked out anew wherever a stage has changed the
// header.
#define RX_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_DEBUG, __VA_ARGS__)

namespace {

constexpr uint32_t kMainWds = 0x1;                 // iv_flags_ext
constexpr uint32_t kMainPassThrough = 0x1000;
constexpr uint32_t kMainDeliver80211 = 0x10000000;
constexpr uint32_t kPrivDropUnencrypted = 0x02000000;   // iv_flags
constexpr uint32_t kPrivNoForward = 0x10000000;
constexpr uint32_t kExtRaw = 0x20000;              // iv_flags_ext2
constexpr uint16_t kEtherEapol = 0x888E;
constexpr uint16_t kEtherAarp = 0x80F3;
constexpr uint16_t kEtherIpx = 0x8137;
// Tries before the guard is given up: 102 tries with a 10 microsecond stall between them wait
// about 1 millisecond at most.
constexpr uint32_t kDefragTries = 102;
// Destination (6), source (6) and a big-endian length (2) in front of each MSDU in an A-MSDU.
constexpr uint32_t kSubframeHdr = 14;
constexpr uint32_t kLlcLen = 8;
constexpr uint32_t kCcmpHdr = 8;
// An LLC/SNAP header as it looks when read as a subframe's destination address.
constexpr uint8_t kRfc1042Da[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t kExtIv = 0x20;

bool deliver_80211(const ieee80211_vap* vap) { return (vap->iv_flags_ext & kMainDeliver80211) != 0; }
bool raw_mode(const ieee80211_vap* vap) { return (ieee80211_vap_flags_ext2(vap) & kExtRaw) != 0; }
bool pass_through_or_raw(const ieee80211_vap* vap) { return (vap->iv_flags_ext & kMainPassThrough) || raw_mode(vap); }

// The mask keeps the index between 0 and 15 whatever the current mode holds.
ieee80211_dp_stats* phy_stats(ieee80211_radio* ic) { return &ic->ic_dp.phy_stats[ic->ic_curmode & 15]; }

void drop(wbuf* buf) { ieee80211_wbuf_free_chain(buf); }

void deliver_event(ieee80211_vap* vap, uint32_t type, const uint8_t* hdr, uint32_t u)
{
    // Events nobody registered for cost only this test. The event lives on the stack and points
    // into the frame, so a handler must copy what it wants to keep.
    if (vap->iv_dp.handler_mask & type) {
        ieee80211_txrx_event ev{type, hdr, u};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
    }
}

/* ---- mode checks: 1 accept, 0 refuse ----------------------------------------------------- */

int check_ibss(ieee80211_node* ni, const uint8_t* hdr, uint32_t dir, ieee80211_dp_stats* rec)
{
    if (dir != IEEE80211_FC1_DIR_NODS) {
        rec->c[IEEE80211_DPS_RX_DISCARD]++;
        return 0;
    }
    (void)hdr;
    // Any ad hoc data frame shows the peer is alive and restarts its count of misses.
    ni->ni_dp.last_heard_ms = (uint32_t)os_get_timestamp_ms();
    ni->ni_dp.missed = 0;
    return 1;
}

// Refusals come before the events, so the handlers never act on a frame of the wrong direction or
// on the station's own echo.
int check_sta(ieee80211_node* ni, wbuf* buf, uint32_t subtype, uint32_t dir, bool group, ieee80211_dp_stats* rec)
{
    ieee80211_vap* vap = ni->ni_vap;
    const uint8_t* hdr = buf->data;
    if (dir == IEEE80211_FC1_DIR_DSTODS && !(vap->iv_flags_ext & kMainWds)) {
        RX_DPRINTF(vap, "%s %s\n", "4-address data", "WDS not enabled");
        vap->iv_dp.rx_4addr_off++;
        rec->c[IEEE80211_DPS_RX_DISCARD]++;
        return 0;
    }
    if (dir != IEEE80211_FC1_DIR_FROMDS && dir != IEEE80211_FC1_DIR_DSTODS) {
        RX_DPRINTF(vap, "invalid dir 0x%x\n", dir);
        vap->iv_dp.rx_baddir++;
        rec->c[IEEE80211_DPS_RX_DISCARD]++;
        return 0;
    }
    const bool four = dir == IEEE80211_FC1_DIR_DSTODS;
    const uint8_t* src = hdr + (four ? IEEE80211_HDR_ADDR4 : IEEE80211_HDR_ADDR3);
    // The access point repeats a station's group frames to the whole BSS, the sender included. The
    // source is address 4 in a four-address frame and address 3 otherwise.
    if (group && ieee80211_addr_eq(src, vap->iv_myaddr)) {
        RX_DPRINTF(vap, "*** multicast echo *** sender address equals own address (%s) \n", os_mac_to_text(src).text);
        RX_DPRINTF(vap, "multicast echo dir 0x%x\n", dir);
        vap->iv_dp.rx_mcast_echo++;
        return 0;
    }
    if (group) {
        // More Data clear on a group frame means the access point has no further buffered group
        // traffic, so a station in power save may go back to sleep.
        if (!(hdr[1] & IEEE80211_FC1_MORE_DATA))
            deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_LAST_MULTICAST, hdr, 0);
    } else {
        deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_UNICAST, hdr, (hdr[1] & IEEE80211_FC1_MORE_DATA) ? 1 : 0);
        if (subtype == IEEE80211_FC0_SUBTYPE_QOS || subtype == IEEE80211_FC0_SUBTYPE_QOS_NULL) {
            // The QoS control follows the addresses: offset 30 with four of them, 24 with three.
            // Its EOSP bit ends the service period.
            const uint8_t qos0 = hdr[four ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN];
            if (qos0 & IEEE80211_QOS_EOSP)
                deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_SP_END, hdr, 0);
        }
    }
    return 1;
}

/* A station's four-address frame from outside its BSS: a table node for the
   source address leaves (it moved behind the bridge). Runs only once the
   frame passed decryption, MIC and the privacy filters. */
void sta_four_address_evict(ieee80211_node* ni, const uint8_t* hdr)
{
    ieee80211_vap* vap = ni->ni_vap;
    const ieee80211_node* bss = vap->iv_bss;
    if (bss && ieee80211_addr_eq(hdr + IEEE80211_HDR_ADDR2, bss->ni_bssid))
        return;
    ieee80211_node* old = ieee80211_node_lookup(&vap->iv_ic->ic_sta, hdr + IEEE80211_HDR_ADDR4);
    // The lookup returns a referenced node, so from here on the reference has to be dropped, also
    // when the entry is the station's own address and stays.
    if (!old)
        return;
    if (!ieee80211_addr_eq(old->ni_macaddr, vap->iv_myaddr))
        ieee80211_node_leave(old);
    ieee80211_node_unref(old);
}

int check_wds(ieee80211_vap* vap, uint32_t dir)
{
    if (dir != IEEE80211_FC1_DIR_DSTODS) {
        RX_DPRINTF(vap, "invalid dir 0x%x\n", dir);
        vap->iv_dp.rx_baddir++;
        return 0;
    }
    return 1;
}

int check_hostap(ieee80211_node* ni, const uint8_t* hdr, uint32_t dir)
{
    ieee80211_vap* vap = ni->ni_vap;
    if (dir == IEEE80211_FC1_DIR_DSTODS && !(vap->iv_flags_ext & kMainWds)) {
        RX_DPRINTF(vap, "%s %s\n", "4-address data", "WDS not enabled");
        vap->iv_dp.rx_4addr_off++;
        return 0;
    }
    if (dir != IEEE80211_FC1_DIR_TODS && dir != IEEE80211_FC1_DIR_DSTODS) {
        RX_DPRINTF(vap, "invalid dir 0x%x\n", dir);
        vap->iv_dp.rx_baddir++;
        return 0;
    }
    // The BSS node stands for an unknown sender; a known one needs an association ID. Both are
    // answered through the rate-limited refusal, and the caller frees the frame.
    if (ni == vap->iv_bss || ni->ni_associd == 0) {
        RX_DPRINTF(vap, "%s\n", ni == vap->iv_bss ? "unknown src" : "unassoc src");
        ieee80211_ap_refuse_class3(ni, hdr + IEEE80211_HDR_ADDR2);
        vap->iv_dp.rx_unknown_src++;
        return 0;
    }
    return 1;
}

/* ---- QoS stripping for 802.11 delivery ------------------------------------------------------ */

void rx_strip_qos(ieee80211_vap* vap, wbuf* buf, uint32_t hdrlen)
{
    ieee80211_radio* ic = vap->iv_ic;
    uint8_t* hdr = buf->data;
    const uint32_t plain = ieee80211_hdrsize(hdr);
    const bool pads = (ieee80211_ic_flags_get(ic) & IEEE80211_F_DATAPAD) != 0;
    // 0x8C covers the two type bits (0x0C) and the QoS bit (0x80), so this holds for every frame
    // without a QoS control.
    if ((hdr[0] & 0x8C) != (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS)) {
        if (!pads)
            return;
        // Removes only the alignment gap. A 30-byte four-address header is padded to 32, so its 30
        // bytes move up by 2; a 24-byte header has no gap.
        const uint32_t pad = ((plain + 3) & ~3u) - plain;
        if (pad) {
            memmove(hdr + pad, hdr, plain);
            ieee80211_wbuf_pull(buf, (uint16_t)pad);
        }
        return;
    }
    /* A +HTC frame's HT Control field leaves with the QoS control. */
    const uint32_t htc = (hdr[1] & IEEE80211_FC1_ORDER) ? IEEE80211_HTC_LEN : 0;
    // With padding, a 26-byte QoS header takes up 28 bytes: 2 of QoS control and 2 of padding
    // leave together, giving a plain 24-byte header. An HT Control field adds its own length.
    uint32_t strip = (pads && (plain & 3) ? 4 : 2) + htc;
    // Read before the move below overwrites it. The TID lives on in the buffer's priority, as the
    // header will no longer carry it.
    const uint8_t tid = hdr[plain - htc - 2] & IEEE80211_QOS_TID_MASK;
    buf->flags |= IEEE80211_WBUF_QOS;
    buf->priority = tid;
    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    if (hooks && hooks->qos_notify)
        hooks->qos_notify(ieee80211_vap_qos_ctx(vap), 0, tid);
    if (raw_mode(vap))
        strip = 2 + htc;
    if (strip > hdrlen)
        return;
    // Slides the front of the header up over the removed bytes, then drops the stale bytes at the
    // start. The body itself does not move.
    memmove(hdr + strip, hdr, hdrlen - strip);
    hdr = ieee80211_wbuf_pull(buf, (uint16_t)strip);
    // The order bit announces the HT Control field and the QoS bit the QoS control. Left set, they
    // would make ieee80211_hdrsize count bytes that have gone.
    if (hdr && htc)
        hdr[1] &= (uint8_t)~IEEE80211_FC1_ORDER;
    if (hdr && !raw_mode(vap))
        hdr[0] &= (uint8_t)~IEEE80211_FC0_SUBTYPE_QOS;
}

}  // namespace

/* ---- privacy filters ---------------------------------------------------------------------- */

int ieee80211_check_privacy_filters(ieee80211_node* ni, wbuf* buf, int group)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    // Pass-through and raw modes take every frame as it is, without looking at the key or
    // authorisation state.
    if (pass_through_or_raw(vap))
        return 0;
    uint8_t* hdr = buf->data;
    // In 802.11 delivery the padding has already been stripped, so the plain length applies;
    // otherwise the body starts after the padded header.
    const uint32_t hdrlen = deliver_80211(vap) ? ieee80211_hdrsize(hdr) : ieee80211_hdrsize_padded(ic, hdr);
    // The eight LLC bytes are read below, so a shorter frame is refused here.
    if (buf->pktlen < hdrlen + kLlcLen) {
        RX_DPRINTF(vap, "%s: too small packet 0x%x len %u \n", __func__, 0u, (unsigned)buf->pktlen);
        return 1;
    }
    const uint8_t* llc = hdr + hdrlen;
    uint16_t type;
    const bool snap = llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03;
    const bool rfc1042 = snap && llc[3] == 0 && llc[4] == 0 && llc[5] == 0;
    const uint16_t snap_type = kdl_be16(llc + 6);
    if ((rfc1042 && snap_type != kEtherAarp && snap_type != kEtherIpx) ||
        (snap && ((llc[3] == 0x00 && llc[4] == 0x19 && llc[5] == 0x58) ||
                  (llc[3] == 0x00 && llc[4] == 0x40 && llc[5] == 0x96)))) {
        type = snap_type;
    } else {
        const uint16_t n = (uint16_t)(buf->pktlen - hdrlen);
        type = (uint16_t)((n << 8) | (n >> 8));
    }
    if (type == kEtherEapol)
        RX_DPRINTF(vap, "%s: RX EAPOL Frame \n", __func__);

    // The flag is remembered and then cleared, since the body is plain by now and the header may
    // go up in 802.11 form. A second run over the same buffer would take the frame for an
    // unencrypted one.
    const bool encrypted = (hdr[1] & IEEE80211_FC1_PROTECTED) != 0;
    hdr[1] &= (uint8_t)~IEEE80211_FC1_PROTECTED;

    ieee80211_dp_stats* rec = &vap->iv_dp.stats[group ? 1 : 0];
    const uint32_t pkt_type = group ? 1 : 0;
    ieee80211_dp_exemption e;
    // The first entry matching the type and the packet class decides; class 2 matches both
    // individual (0) and group (1) frames. An entry that accepts returns before the authorisation
    // test, which is how a login protocol can get through on a port not yet authorised.
    for (uint32_t i = 0; ieee80211_vap_exemption(vap, i, &e); i++) {
        if (e.ether_type != type || (e.packet_type != pkt_type && e.packet_type != 2))
            continue;
        // Action 0 wants the type in the clear: an encrypted frame of that type is refused.
        if (e.action == 0) {
            if (encrypted) {
                RX_DPRINTF(vap, "%s: packet encrypted ether type 0x%x len %u \n", __func__, type,
                           (unsigned)buf->pktlen);
                return 1;
            }
            return 0;
        }
        // Action 1 lets an individually addressed frame come in the clear only while the node has
        // no usable pairwise key. Once there is one, the frame must be encrypted.
        if (e.action == 1) {
            const ieee80211_crypto_key* k = &ni->ni_ucastkey;
            const bool has_pairwise = k->wk_valid && k->wk_cipher && k->wk_cipher->ic_cipher != IEEE80211_CIPHER_NONE;
            if (encrypted || group || !has_pairwise)
                return 0;
            RX_DPRINTF(vap, "%s: node has a key ether type 0x%x len %u \n", __func__, type, (unsigned)buf->pktlen);
            return 1;
        }
        break;   // other actions: as no entry
    }
    // The frame is encrypted, or clear frames are allowed. It still needs an authorised node,
    // except in the ad hoc mode that imitates an access point.
    if (!(vap->iv_flags & kPrivDropUnencrypted) || encrypted) {
        if (ic->ic_dp.ibss_ap_mode || (ni->ni_flags & IEEE80211_NODE_AUTH))
            return 0;
        RX_DPRINTF(vap, "unauthorized port: ether type 0x%x len %u %s\n", type, (unsigned)buf->pktlen,
                   os_mac_to_text(hdr + IEEE80211_HDR_ADDR2).text);
        vap->iv_dp.rx_unauth_port++;
        return 1;
    }
    rec->c[IEEE80211_DPS_RX_UNENCRYPTED]++;
    rec->c[IEEE80211_DPS_RX_DECRYPT_ERR]++;
    RX_DPRINTF(vap, "%s: ether type 0x%x len %u \n", __func__, type, (unsigned)buf->pktlen);
    return 1;
}

/* ---- Ethernet conversion and delivery ---------------------------------------------------------- */

wbuf* ieee80211_decap_8023(wlan_if_t vap, wbuf* buf, uint32_t hdrlen)
{
    // At least 24 header bytes guarantee that 14 can be kept back for the Ethernet header. A
    // refused buffer is freed here, so after null the caller must not touch it.
    if (buf->pktlen < hdrlen + kLlcLen || hdrlen < IEEE80211_HDR_LEN) {
        drop(buf);
        return nullptr;
    }
    uint8_t saved[IEEE80211_HDR4_LEN + 4] = {};
    const uint8_t* hdr = buf->data;
    // The addresses are kept aside because the Ethernet header is written over the area they come
    // from.
    memcpy(saved, hdr, hdrlen < sizeof(saved) ? hdrlen : sizeof(saved));
    const uint8_t* llc = hdr + hdrlen;
    const uint16_t snap_type = kdl_be16(llc + 6);
    const bool snap = llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0;
    const bool rfc1042 = snap && llc[5] == 0x00 && snap_type != kEtherAarp && snap_type != kEtherIpx;
    const bool tunnel = snap && llc[5] == 0xF8;
    uint8_t* eh;
    if (rfc1042 || tunnel) {
        // The Ethernet header ends where the LLC/SNAP header ended, using its bytes as room. With
        // a 24-byte header, 24 + 8 - 14 = 18 bytes go and the new header covers bytes 18 to 31,
        // with the payload following directly.
        eh = ieee80211_wbuf_pull(buf, (uint16_t)(hdrlen + kLlcLen - 14));
    } else {
        // A frame without a convertible SNAP header keeps its LLC bytes as payload. With a 24-byte
        // header only 10 bytes go, and the type field holds the payload length instead.
        eh = ieee80211_wbuf_pull(buf, (uint16_t)(hdrlen - 14));
    }
    if (!eh) {
        drop(buf);
        return nullptr;
    }
    const uint16_t type = (rfc1042 || tunnel) ? snap_type : (uint16_t)(buf->pktlen - 14);
    const uint8_t *da, *sa;
    ieee80211_frame_da_sa(saved, &da, &sa);
    uint8_t addrs[12];
    memcpy(addrs, da, 6);
    memcpy(addrs + 6, sa, 6);
    memcpy(eh, addrs, 12);
    eh[12] = (uint8_t)(type >> 8);
    eh[13] = (uint8_t)type;
    (void)vap;
    return buf;
}

void ieee80211_deliver_data(wlan_if_t vap, wbuf* buf, ieee80211_node* ni, ieee80211_rx_status* rs, uint32_t hdrlen,
                            int group, uint32_t subtype)
{
    (void)ni;
    ieee80211_radio* ic = vap->iv_ic;
    const bool ethernet = !deliver_80211(vap);
    if (ethernet) {
        buf = ieee80211_decap_8023(vap, buf, hdrlen);
        if (!buf) {
            RX_DPRINTF(vap, "decap %s %s\n", "", "failed");
            return;
        }
    }
    const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
    // An access point passes traffic between its own stations here, unless forwarding is turned
    // off.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP && !(vap->iv_flags & kPrivNoForward)) {
        if (group) {
            // Group frames go both ways: a copy back to the air and the original up. If no copy
            // can be made, local delivery still takes place.
            wbuf* copy = MpWbufCopy(ic->ic_osdev, buf);
            if (copy) {
                if (ops && ops->rx_forward)
                    ops->rx_forward(ieee80211_vap_os_port(vap), copy);
                else
                    drop(copy);
            }
        } else {
            const uint8_t* da = ethernet ? buf->data : buf->data + IEEE80211_HDR_ADDR3;
            ieee80211_node* dst = ieee80211_node_lookup(&ic->ic_sta, da);
            // Decided in full while the reference is held; after the unref only the boolean is
            // used. The target must be an authorised station of this same vap, and not the BSS
            // node.
            const bool forward = dst && dst->ni_vap == vap && (dst->ni_flags & IEEE80211_NODE_AUTH) &&
                                 dst != vap->iv_bss && ops && ops->rx_forward;
            if (dst)
                ieee80211_node_unref(dst);
            // An individual frame for another station is handed over instead of being delivered,
            // so it does not also go up the local stack.
            if (forward) {
                ops->rx_forward(ieee80211_vap_os_port(vap), buf);
                return;
            }
        }
    }
    if (ops && ops->rx_deliver)
        ops->rx_deliver(ieee80211_vap_os_port(vap), buf, IEEE80211_FC0_TYPE_DATA, subtype, rs);
    else
        drop(buf);
}

/* ---- A-MSDU split ---------------------------------------------------------------------------- */

int ieee80211_amsdu_split(ieee80211_node* ni, wbuf* buf, ieee80211_rx_status* rs, int group, uint32_t subtype)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_dp_stats* rec = &vap->iv_dp.stats[group ? 1 : 0];
    ieee80211_dp_stats* phy = phy_stats(ic);
    const uint32_t hdrlen = ieee80211_hdrsize_padded(ic, buf->data);
    uint8_t saved[IEEE80211_HDR4_LEN + 4];
    if (hdrlen > sizeof(saved) || buf->pktlen < hdrlen) {
        drop(buf);
        return 8;
    }
    memcpy(saved, buf->data, hdrlen);
    const uint8_t dir = saved[1] & IEEE80211_FC1_DIR_MASK;

    /* The A-MSDU body across the chain: (buffer, offset) of the next byte. */
    uint32_t total = 0;
    for (wbuf* b = buf; b; b = b->next)
        total += b->pktlen;
    uint32_t remaining = total - hdrlen;
    uint32_t pos = hdrlen;   // offset in the whole chain

    // Copies n bytes from offset at of the chain, across buffer borders. With a first buffer of 24
    // bytes, offset 30 is byte 6 of the second. False means the chain ended before n bytes were
    // found.
    auto copy_chain = [&](uint32_t at, uint32_t n, uint8_t* dst) -> bool {
        for (wbuf* b = buf; b && n; b = b->next) {
            if (at >= b->pktlen) {
                at -= b->pktlen;
                continue;
            }
            uint32_t take = b->pktlen - at < n ? b->pktlen - at : n;
            memcpy(dst, b->data + at, take);
            dst += take;
            n -= take;
            at = 0;
        }
        return n == 0;
    };

    // Fewer than 14 + 8 bytes cannot hold a subframe with an LLC header, so a short tail ends the
    // loop.
    while (remaining >= kSubframeHdr + kLlcLen) {
        uint8_t sub[kSubframeHdr];
        if (!copy_chain(pos, kSubframeHdr, sub)) {
            RX_DPRINTF(vap, "A-MSDU: pullup failed, len %u\n", (unsigned)remaining);
            break;
        }
        /* Without SPP A-MSDU the A-MSDU flag is not protected: an attacker
           who set it on a protected MSDU makes its LLC/SNAP header read as
           the first subframe's destination, and what follows as subframes
           of their choosing. Such a frame goes whole. */
        if (pos == hdrlen && (saved[1] & IEEE80211_FC1_PROTECTED) && memcmp(sub, kRfc1042Da, sizeof(kRfc1042Da)) == 0) {
            RX_DPRINTF(vap, "A-MSDU: %s\n", "first subframe addressed to an LLC/SNAP header");
            rec->c[IEEE80211_DPS_RX_DISCARD]++;
            break;
        }
        const uint32_t msdu_len = kdl_be16(sub + 12);
        const uint32_t sublen = msdu_len + kSubframeHdr;
        // Only the last subframe may lack padding. An MSDU of 100 bytes makes a subframe of 114,
        // padded to 116: with 114 remaining it is the last and fits, with 115 the padding is cut
        // short and the split stops.
        if (sublen != remaining && remaining < ((sublen + 3) & ~3u)) {
            RX_DPRINTF(vap, "Short A-MSDU: len %u\n", (unsigned)remaining);
            break;
        }
        if (sublen > remaining) {
            RX_DPRINTF(vap, "Short A-MSDU: len %u\n", (unsigned)remaining);
            break;
        }
        wbuf* out = MpWbufAlloc(ic->ic_osdev, WBUF_RX_COPY, hdrlen + msdu_len);
        if (!out || !out->methods->set_pktlen || out->methods->set_pktlen(out, (uint16_t)(hdrlen + msdu_len)) != 0) {
            if (out)
                MpWbufFree(out);
            RX_DPRINTF(vap, "amsdu %s\n", "A-MSDU no memory");
            break;
        }
        uint8_t* h = out->data;
        memcpy(h, saved, hdrlen);
        const uint8_t* da = sub;
        const uint8_t* sa = sub + 6;
        // The subframe's destination and source go where this direction keeps them, so that later
        // code reading the header finds the MSDU's own addresses. The BSSID or link addresses stay
        // as in the outer header.
        switch (dir) {
        case IEEE80211_FC1_DIR_NODS:
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR1, da);
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR2, sa);
            break;
        case IEEE80211_FC1_DIR_TODS:
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR2, sa);
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR3, da);
            break;
        case IEEE80211_FC1_DIR_FROMDS:
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR1, da);
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR3, sa);
            break;
        default:
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR3, da);
            ieee80211_addr_copy(h + IEEE80211_HDR_ADDR4, sa);
            break;
        }
        out->priority = buf->priority;
        out->flags |= buf->flags & IEEE80211_WBUF_QOS;
        out->node = ni;
        if (!copy_chain(pos + kSubframeHdr, msdu_len, h + hdrlen)) {
            MpWbufFree(out);
            drop(buf);
            return 8;
        }
        phy->c[IEEE80211_PMS_RX_DELIVERED]++;
        if (group)
            phy->c[IEEE80211_PMS_RX_GROUP_DELIVERED]++;
        rec->c[IEEE80211_DPS_RX_DELIVERED]++;
        // Each subframe counts its own header and data; the outer header is added once, after the
        // loop.
        rec->c[IEEE80211_DPS_RX_BYTES] += sublen;
        if (ieee80211_check_privacy_filters(ni, out, group))
            drop(out);
        else
            ieee80211_deliver_data(vap, out, ni, rs, hdrlen, group, subtype);
        if (sublen < remaining) {
            // The next subframe starts on a four-byte boundary of the body: a subframe of 114 with
            // 300 remaining advances by 116 and leaves 184.
            const uint32_t step = (sublen + 3) & ~3u;
            pos += step;
            remaining = step < remaining ? remaining - step : 0;
        } else {
            remaining = 0;
        }
    }
    rec->c[IEEE80211_DPS_RX_BYTES] += hdrlen;
    drop(buf);
    return 8;
}

/* ---- reassembly ---------------------------------------------------------------------------------- */

namespace {

// Takes the node's reassembly guard, stalling the processor between tries without sleeping. With
// one try it never stalls. False means the guard is not held and the state must be left alone.
bool defrag_lock(ieee80211_node* ni, uint32_t tries)
{
    for (uint32_t i = 0; i < tries; i++) {
        int32_t idle = 0;
        if (__atomic_compare_exchange_n(&ni->ni_dp.defrag_guard, &idle, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
        if (i + 1 < tries)
            KeStallExecutionProcessor(10);
    }
    return false;
}

void defrag_unlock(ieee80211_node* ni) { __atomic_store_n(&ni->ni_dp.defrag_guard, 0, __ATOMIC_RELEASE); }

uint16_t seqctl_of(const uint8_t* hdr) { return (uint16_t)(hdr[IEEE80211_HDR_SEQ] | (hdr[IEEE80211_HDR_SEQ + 1] << 8)); }

}  // namespace

// Takes the buffer over. Returns a complete frame, which may be the same buffer, or null when the
// fragment was kept or freed; the caller cannot tell these two apart and must drop its pointer in
// both cases.
wbuf* ieee80211_defrag(ieee80211_node* ni, wbuf* buf, uint32_t hdrlen, const ieee80211_crypto_key* key, uint64_t pn)
{
    const uint8_t* hdr = buf->data;
    const uint16_t seqctl = seqctl_of(hdr);
    const uint32_t frag = seqctl & 0xF;
    const bool more = (hdr[1] & IEEE80211_FC1_MORE_FRAG) != 0;
    // The common case needs no guard. An unfragmented frame that finds a fragment pending takes
    // the long way: fragment 0 cannot follow anything, so the pending one is dropped and the new
    // frame comes out whole below.
    if (!more && frag == 0 && !ni->ni_rxfrag)
        return buf;
    if (!ni->ni_table) {
        drop(buf);
        return nullptr;
    }
    if (!defrag_lock(ni, kDefragTries)) {
        /* The reassembly state may not be touched without its guard. */
        drop(buf);
        return nullptr;
    }
    ni->ni_dp.rxfrag_ms = (uint32_t)os_get_timestamp_ms();
    wbuf* pending = ni->ni_rxfrag;
    if (pending) {
        const uint8_t* ph = pending->data;
        const uint16_t pseq = seqctl_of(ph);
        /* A fragment joins only when protected like the first: the same key,
           or both in the clear (a key change drops the pending ones); under
           CCMP its packet number follows the last one's, so fragments
           injected from another frame never complete this one. */
        if ((pseq >> 4) != (seqctl >> 4) || frag != (uint32_t)(pseq & 0xF) + 1 ||
            !ieee80211_addr_eq(ph + IEEE80211_HDR_ADDR1, hdr + IEEE80211_HDR_ADDR1) ||
            !ieee80211_addr_eq(ph + IEEE80211_HDR_ADDR2, hdr + IEEE80211_HDR_ADDR2) ||
            ni->ni_dp.rxfrag_key != key ||
            (pn != IEEE80211_DEFRAG_NO_PN && pn != ni->ni_dp.rxfrag_pn + 1)) {
            drop(pending);
            pending = nullptr;
            ni->ni_rxfrag = nullptr;
        }
    }
    wbuf* result = nullptr;
    if (pending) {
        // Only the first fragment keeps its header. The header of each later one is pulled off so
        // that its body joins directly onto the data before it.
        if (!ieee80211_wbuf_pull(buf, (uint16_t)hdrlen) || !pending->methods->append) {
            drop(buf);
            drop(pending);
            ni->ni_rxfrag = nullptr;
            defrag_unlock(ni);
            return nullptr;
        }
        pending->methods->append(pending, buf);
        ni->ni_dp.rxfrag_pn = pn;
        // The held header takes the latest sequence control, which is what the next fragment is
        // compared with. After 0x1230 and 0x1231 the header says 0x1231, so only 0x1232 can
        // follow.
        pending->data[IEEE80211_HDR_SEQ] = (uint8_t)seqctl;
        pending->data[IEEE80211_HDR_SEQ + 1] = (uint8_t)(seqctl >> 8);
    } else if (frag != 0) {
        drop(buf);
        defrag_unlock(ni);
        return nullptr;
    } else {
        ni->ni_rxfrag = buf;
        ni->ni_dp.rxfrag_key = key;
        ni->ni_dp.rxfrag_pn = pn;
        pending = buf;
    }
    if (!more) {
        // Clears the fragment number, low four bits of the first byte: 0x1231 becomes 0x1230 and
        // the result reads as an unfragmented frame.
        pending->data[IEEE80211_HDR_SEQ] &= 0xF0;
        result = pending;
        ni->ni_rxfrag = nullptr;
        ni->ni_dp.rxfrag_key = nullptr;
    }
    defrag_unlock(ni);
    return result;
}

void ieee80211_defrag_flush(ieee80211_node* ni)
{
    if (!defrag_lock(ni, kDefragTries))
        return;
    // The fragment is detached under the guard and freed after its release, which keeps the
    // guarded section short and leaves nobody a pointer to a freed buffer.
    wbuf* taken = ni->ni_rxfrag;
    ni->ni_rxfrag = nullptr;
    ni->ni_dp.rxfrag_key = nullptr;
    defrag_unlock(ni);
    if (taken)
        drop(taken);
}

namespace {

struct age_walk {
    uint32_t now;
    uint32_t age_ms;
};

void defrag_age_node(void* arg, ieee80211_node* ni)
{
    auto* w = static_cast<age_walk*>(arg);
    // A single try: a busy guard means the node is reassembling right now, and a later walk can
    // look at it again.
    if (!defrag_lock(ni, 1))
        return;
    wbuf* taken = nullptr;
    if (ni->ni_rxfrag && w->now - ni->ni_dp.rxfrag_ms > w->age_ms) {
        taken = ni->ni_rxfrag;
        ni->ni_rxfrag = nullptr;
        ni->ni_dp.rxfrag_key = nullptr;
    }
    defrag_unlock(ni);
    if (taken)
        drop(taken);
}

}  // namespace

void ieee80211_defrag_age_all(wlan_dev_t ic, uint32_t age_ms)
{
    age_walk w{(uint32_t)os_get_timestamp_ms(), age_ms};
    ieee80211_for_each_node(ic, defrag_age_node, &w);
}

/* ---- data frame receive ---------------------------------------------------------------------------- */

void ieee80211_rx_data_frame(ieee80211_node* ni, wbuf* buf, ieee80211_rx_status* rs, uint32_t subtype, uint32_t dir)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    uint8_t* hdr = buf->data;
    // The final destination, not the receiver: address 3 when the frame is on its way into the
    // distribution system. A station's broadcast through its access point therefore counts as
    // group traffic although address 1 is the access point.
    const uint8_t* dest = hdr + ((dir == IEEE80211_FC1_DIR_TODS || dir == IEEE80211_FC1_DIR_DSTODS)
                                     ? IEEE80211_HDR_ADDR3
                                     : IEEE80211_HDR_ADDR1);
    const bool group = ieee80211_is_multicast(dest);
    ieee80211_dp_stats* rec = &vap->iv_dp.stats[group ? 1 : 0];

    // The padded length: the body starts here for decryption, reassembly and the MIC check alike.
    const uint32_t hdrlen = ieee80211_hdrsize_padded(ic, hdr);
    if (buf->pktlen < hdrlen) {
        RX_DPRINTF(vap, "too small len %d ", (int)buf->pktlen);
        rec->c[IEEE80211_DPS_RX_DISCARD]++;
        drop(buf);
        return;
    }
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    vap->iv_last_traffic = os_get_timestamp_ms();
    phy_stats(ic)->c[IEEE80211_PMS_RX_DATA]++;
    vap->iv_dp.traffic_bytes += buf->pktlen;
    // Broadcasts from the distribution system and frames without data do not count as user
    // activity.
    if (!(dir == IEEE80211_FC1_DIR_FROMDS && ieee80211_addr_eq(dest, ic->ic_broadcast)) &&
        !(subtype & IEEE80211_FC0_SUBTYPE_NODATA))
        vap->iv_dp.last_data_ms = now;

    int ok;
    // Refusing here, before decryption and reassembly, keeps frames of the wrong direction or
    // sender away from the key and fragment state.
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
        ok = check_ibss(ni, hdr, dir, rec);
        break;
    case IEEE80211_M_STA:
        ok = check_sta(ni, buf, subtype, dir, group, rec);
        break;
    case IEEE80211_M_WDS:
        ok = check_wds(vap, dir);
        break;
    case IEEE80211_M_HOSTAP:
        ok = check_hostap(ni, hdr, dir);
        break;
    default:
        ok = 1;
        break;
    }
    if (!ok) {
        drop(buf);
        return;
    }

    /* Group frames are never fragmented: a fragment would join nothing the
       sender could have meant, so it is not delivered whole either. */
    if (group && ((hdr[1] & IEEE80211_FC1_MORE_FRAG) || (seqctl_of(hdr) & 0xF))) {
        RX_DPRINTF(vap, "%s\n", "fragmented group frame");
        rec->c[IEEE80211_DPS_RX_DISCARD]++;
        drop(buf);
        return;
    }

    ieee80211_crypto_key* key = nullptr;
    uint64_t pn = IEEE80211_DEFRAG_NO_PN;
    if (!pass_through_or_raw(vap) && (hdr[1] & IEEE80211_FC1_PROTECTED)) {
        /* The packet number, read before decryption strips its header; it
           counts only when the key turns out to be CCMP. */
        const uint8_t* iv = hdr + hdrlen;
        const bool ext_iv = buf->pktlen >= hdrlen + kCcmpHdr && (iv[3] & kExtIv);
        const uint64_t frame_pn = (uint64_t)iv[0] | ((uint64_t)iv[1] << 8) | ((uint64_t)iv[4] << 16) |
                                  ((uint64_t)iv[5] << 24) | ((uint64_t)iv[6] << 32) | ((uint64_t)iv[7] << 40);
        key = ieee80211_crypto_decap(ni, buf, (int)hdrlen, rs);
        if (!key) {
            rec->c[IEEE80211_DPS_RX_DECRYPT_ERR]++;
            RX_DPRINTF(vap, "%s %s\n", "key is", " null");
            drop(buf);
            return;
        }
        rec->c[IEEE80211_DPS_RX_DECRYPTED]++;
        // Read again because decryption may have moved the start of the frame; the same goes for
        // the reload after reassembly.
        hdr = buf->data;
        if (ext_iv && key->wk_cipher && key->wk_cipher->ic_cipher == IEEE80211_CIPHER_AES_CCM)
            pn = frame_pn;
    }
    if (!pass_through_or_raw(vap) && !group) {
        // Group frames skip this, as fragmented ones were refused above. The key goes along so
        // that all fragments of a frame are held to the same protection; null stands for a clear
        // one.
        buf = ieee80211_defrag(ni, buf, hdrlen, key, pn);
        if (!buf) {
            RX_DPRINTF(vap, "%s %s\n", "defarg", "failed");
            return;
        }
        hdr = buf->data;
    }
    // Taken before the QoS control may be stripped below, as the A-MSDU bit would be gone
    // afterwards.
    const bool amsdu = subtype == IEEE80211_FC0_SUBTYPE_QOS &&
                       (hdr[dir == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN] &
                        IEEE80211_QOS_AMSDU);
    // Comes after reassembly because a TKIP MIC covers the whole MSDU and not the single fragment.
    if (key && !ieee80211_crypto_demic_rx(key, buf, (int)hdrlen, rs)) {
        RX_DPRINTF(vap, "%s\n", "demic error");
        RX_DPRINTF(vap, "%s %s\n", "demic", "failed");
        drop(buf);
        return;
    }
    uint32_t deliver_hdrlen = hdrlen;
    if (deliver_80211(vap)) {
        rx_strip_qos(vap, buf, hdrlen);
        hdr = buf->data;
        // Stripping changed the header, so delivery needs the new, unpadded length.
        deliver_hdrlen = ieee80211_hdrsize(hdr);
    }
    // A null frame has no payload to deliver; its work was done by the events and the activity
    // update.
    if (subtype == IEEE80211_FC0_SUBTYPE_NODATA) {
        drop(buf);
        return;
    }
    // The filters are not run on the aggregate: the split applies them to each subframe, whose own
    // LLC header and addresses count.
    if (amsdu) {
        ieee80211_amsdu_split(ni, buf, rs, group, subtype);
        return;
    }
    if (ieee80211_check_privacy_filters(ni, buf, group)) {
        RX_DPRINTF(vap, "%s %s\n", "privacy filter check", "failed");
        drop(buf);
        return;
    }
    // Must come before delivery, which turns the 802.11 header holding addresses 2 and 4 into an
    // Ethernet one and gives the buffer away.
    if (vap->iv_opmode == IEEE80211_M_STA && dir == IEEE80211_FC1_DIR_DSTODS)
        sta_four_address_evict(ni, buf->data);
    ieee80211_dp_stats* phy = phy_stats(ic);
    phy->c[IEEE80211_PMS_RX_DELIVERED]++;
    if (group)
        phy->c[IEEE80211_PMS_RX_GROUP_DELIVERED]++;
    rec->c[IEEE80211_DPS_RX_DELIVERED]++;
    rec->c[IEEE80211_DPS_RX_BYTES] += buf->pktlen;
    ieee80211_deliver_data(vap, buf, ni, rs, deliver_hdrlen, group, subtype);
}
