// The send path of data frames: from the OS port to the vap's tx_send
// (node, checks, classification, power-save queue), and the encapsulation
// the adapter runs on every data frame (802.11 header from an Ethernet
// frame, privacy, QoS control, padding, sequence numbers), with the
// building blocks of transmit A-MSDUs.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

#define TX_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_DEBUG, __VA_ARGS__)

namespace {

// The one status this file itself reports for a frame that was not sent. By the time a caller sees
// it, the buffer has been completed or released, so the caller must not touch it again.
constexpr int32_t kTxFailed = KEL_STATUS_UNSUCCESSFUL;
constexpr uint16_t kEtherHdrLen = 14;
constexpr uint16_t kEtherTypeIp = 0x0800;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint16_t kEtherTypeWai = 0x88B4;
constexpr uint16_t kEtherTypeAarp = 0x80F3;
constexpr uint16_t kEtherTypeIpx = 0x8137;
constexpr uint16_t kEtherTypeVlan = 0x8100;
// The numbers don't run in order of precedence: background is 1 but ranks below best effort at 0.
// Code that lowers a category therefore needs a table such as kDown and can't simply subtract one.
constexpr uint32_t kAc_BE = 0, kAc_BK = 1, kAc_VI = 2, kAc_VO = 3;

/* Vap flag bits of the send path. */
constexpr uint32_t kMainWds = 0x1;               // iv_flags_ext: four-address frames allowed
// This bit and the next two are tested in iv_flags_ext, like kMainWds. The other vap bits live in
// iv_flags and iv_flags_ext2, so a constant tested against the wrong word compiles but checks an
// unrelated flag.
constexpr uint32_t kMainPassThrough = 0x1000;
constexpr uint32_t kMainSend80211 = 0x20000000;
constexpr uint32_t kMainWdsPairwiseGroup = 0x40000000;
constexpr uint32_t kPrivacyOn = 0x10;            // iv_flags
constexpr uint32_t kExtPsSta = 0x100;            // iv_flags_ext2
constexpr uint32_t kExt8021q = 0x4000;
constexpr uint32_t kExtRaw = 0x20000;
// This bit and the next are tested in a node's ni_flags, not in a vap flag word.
constexpr uint32_t kNodeUapsd = 0x80;
constexpr uint32_t kNodeWdsPeer = 0x100000;

bool send80211(const ieee80211_vap* vap) { return (vap->iv_flags_ext & kMainSend80211) != 0; }
bool raw_mode(const ieee80211_vap* vap) { return (ieee80211_vap_flags_ext2(vap) & kExtRaw) != 0; }
bool pass_through(const ieee80211_vap* vap) { return (vap->iv_flags_ext & kMainPassThrough) != 0; }

// True only for a station that takes native 802.11 frames and has the 0x4000 extension bit. It
// turns on two things: the move from best effort to background in ieee80211_classify and the type
// rewrite in ieee80211_vap_tx_start.
bool vlan_station(const ieee80211_vap* vap)
{
    return vap->iv_opmode == IEEE80211_M_STA && send80211(vap) && (ieee80211_vap_flags_ext2(vap) & kExt8021q);
}

void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Copies n frame bytes from offset into out; false when the frame is shorter. */
bool read_bytes(wbuf* buf, uint16_t offset, uint16_t n, uint8_t* out)
{
    // The sum is formed in 32 bits, so an offset near 65535 can't wrap and slip under the frame
    // length. A buffer without a copy_out method fails here as a short frame does, and a short
    // copy also counts as failure.
    if ((uint32_t)offset + n > buf->pktlen || !buf->methods || !buf->methods->copy_out)
        return false;
    return buf->methods->copy_out(buf, offset, n, out) == n;
}

// Index 1 counts group frames and index 0 the rest. A frame too short to show its destination is
// counted under 0, because wlan_vap_send leaves group false for it.
void count_discard(ieee80211_vap* vap, bool group) { vap->iv_dp.stats[group ? 1 : 0].c[IEEE80211_DPS_TX_FAIL]++; }

ieee80211_sta_power* sta_power(ieee80211_vap* vap) { return static_cast<ieee80211_sta_power*>(vap->iv_pwrsave_sta); }

void deliver_send_event(ieee80211_vap* vap, wbuf* buf)
{
    // The event is built only when a handler has asked for it. It carries the buffer's data
    // pointer, so it has to be delivered before the buffer is handed on and possibly completed.
    if (vap->iv_dp.handler_mask & IEEE80211_VAP_OUTPUT_EVENT_SEND) {
        ieee80211_txrx_event ev{IEEE80211_VAP_OUTPUT_EVENT_SEND, buf->data, 0};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
    }
}

// A slot whose cipher is the NONE cipher counts as empty. tx_key relies on this to move on from an
// unset pairwise key to the default key.
bool key_installed(const ieee80211_crypto_key* k)
{
    return k->wk_valid && k->wk_cipher && k->wk_cipher->ic_cipher != IEEE80211_CIPHER_NONE;
}

}  // namespace

/* ---- predicates ------------------------------------------------------------------------ */

uint32_t ieee80211_tid_to_ac(uint32_t tid)
{
    // TIDs 6 and 7 fall to the default and are voice, as is any larger number, so an out-of-range
    // TID still yields a valid category index.
    switch (tid) {
    case 0:
    case 3:
        return kAc_BE;
    case 1:
    case 2:
        return kAc_BK;
    case 4:
    case 5:
        return kAc_VI;
    default:
        return kAc_VO;
    }
}

int ieee80211_vap_pm_bit_enabled(wlan_if_t vap) { return (ieee80211_vap_flags_ext2(vap) & kExtPsSta) != 0; }
int ieee80211_vap_extflag_0x4000(wlan_if_t vap) { return (ieee80211_vap_flags_ext2(vap) & kExt8021q) != 0; }
// The HT flag alone is not enough, since NOHT overrides it. Both encapsulation paths use this test
// to decide whether a QoS field is present, so they must go on sharing it.
int ieee80211_node_ht_usable(const ieee80211_node* ni)
{
    return (ni->ni_flags & IEEE80211_NODE_HT) && !(ni->ni_flags & IEEE80211_NODE_NOHT);
}
uint16_t ieee80211_node_get_associd(const ieee80211_node* ni) { return ni->ni_associd; }

// A radio that provides no depth callback is reported as empty.
int ieee80211_txq_all_empty(wlan_dev_t ic) { return !ic->ic_txq_depth || ic->ic_txq_depth(ic) == 0 ? 1 : 0; }

/* ---- classification ---------------------------------------------------------------------- */

int ieee80211_classify(ieee80211_node* ni, wbuf* buf)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_radio_txrx* rdp = &ic->ic_dp;

    uint32_t l2_tid = (buf->flags & IEEE80211_WBUF_EAPOL) ? vap->iv_dp.eapol_prio : (MpWbufGetWmmInfo(buf) & 7);
    TX_DPRINTF(vap, "%s: layer2_tid=%d, ip_layer_tid=%d\n", __func__, (int)l2_tid, (int)buf->tid);
    // The numerically larger of the two TIDs wins: a layer 2 value of 0 and an IP layer value of 5
    // give TID 5, which is video.
    uint32_t tid = l2_tid > buf->tid ? l2_tid : buf->tid;
    uint32_t ac = ieee80211_tid_to_ac(tid);

    // A node without QoS has one class of traffic, so both fields are reset to 0. Admission
    // control below is skipped for it as well.
    if (!(ni->ni_flags & IEEE80211_NODE_QOS)) {
        buf->priority = 0;
        buf->tid = 0;
        return 0;
    }
    // Only frames with no user priority of their own are moved, and only out of best effort. TID 1
    // is set along with the category so the two agree.
    if (vlan_station(vap) && MpWbufGetUserPriority(buf) == 0 && ac == kAc_BE) {
        ac = kAc_BK;
        tid = 1;
    }
    if (vap->iv_opmode == IEEE80211_M_STA) {
        const uint32_t orig = ac;
        static const uint32_t kDown[4] = {kAc_BK, kAc_BK, kAc_BE, kAc_VI};
        // Steps down past categories that demand admission while no traffic stream is admitted:
        // voice to video to best effort to background. With admission demanded for voice and video
        // only, a voice frame ends at best effort. Background ends the loop whatever its own
        // setting, so the loop terminates.
        while (ac != kAc_BK && ic->ic_wme.wme_chan_params[ac].wmep_acm && !ic->ic_ts_admitted)
            ac = kDown[ac];
        // Airtime accounting for admitted streams. The budget is checked before the frame is
        // charged, so a frame passes while used time is not above admitted time, and the last one
        // may carry the sum over the limit.
        if (rdp->acct_switch && ic->ic_wme.wme_chan_params[ac].wmep_acm && ic->ic_ts_admitted && rdp->acct_enable) {
            uint32_t now = (uint32_t)os_get_timestamp_ms();
            // Used time is counted in windows of just over 1000 ms, and all categories are cleared
            // together. The unsigned subtraction stays right when the 32-bit millisecond clock
            // wraps.
            if (now - rdp->acct_reset_ms > 1000) {
                memset(rdp->usedtime, 0, sizeof(rdp->usedtime));
                rdp->acct_reset_ms = now;
            }
            if (rdp->usedtime[ac] > rdp->admittedtime[ac]) {
                TX_DPRINTF(vap, "%s: Need to drop the frame: usedtime = %d, admittedtime = %d, ac = %d\n", __func__,
                           (int)rdp->usedtime[ac], (int)rdp->admittedtime[ac], (int)ac);
                return -1;
            }
            rdp->usedtime[ac] += ac == kAc_VO ? rdp->vo_cost_us : ac == kAc_VI ? rdp->vi_cost_us : 200;
        }
        // After a downgrade the old TID would map to the wrong category, so a representative one
        // replaces it: 0, 1, 5 or 6. Without a downgrade the original TID is kept, so TID 4 is not
        // turned into 5.
        if (ac != orig) {
            static const uint8_t kTidOfAc[4] = {0, 1, 5, 6};
            tid = kTidOfAc[ac];
        }
    }
    buf->priority = ac;
    buf->tid = (uint8_t)tid;
    return 0;
}

/* ---- send ----------------------------------------------------------------------------------- */

int32_t ieee80211_vap_tx_start(wlan_if_t vap, wbuf* buf)
{
    if (!ieee80211_vap_is_ready(vap)) {
        static const ieee80211_tx_status failed = {IEEE80211_TX_ERROR, 0};
        ieee80211_tx_complete_wbuf(buf, &failed);
        return kTxFailed;
    }
    vap->iv_last_traffic = os_get_timestamp_ms();
    vap->iv_dp.traffic_bytes += buf->pktlen;
    // Counts the threads currently between here and the matching decrement. An early return added
    // in between would leave the count raised for good.
    ieee80211_atomic_add(&vap->iv_tx_pending, 1);

    if (vlan_station(vap)) {
        uint8_t type[2];
        const ieee80211_node* ni = static_cast<ieee80211_node*>(buf->node);
        const uint16_t inner = ni && (ni->ni_flags & kNodeWdsPeer) ? 40 : 34;
        uint8_t inner_type[2];
        // With a 24-byte header, the six LLC/SNAP bytes put the Ethernet type at 30; the VLAN type
        // and the tag take two bytes each, so the inner type follows at 34. The frame is altered
        // only if both types can be read and its metadata names no VLAN.
        if (read_bytes(buf, 30, 2, type) && kdl_be16(type) == kEtherTypeVlan && MpWbufGetVlanId(buf) == 0 &&
            read_bytes(buf, inner, 2, inner_type)) {
            uint8_t* p = ieee80211_wbuf_peek(buf, 30);
            uint8_t* q = ieee80211_wbuf_peek(buf, 31);
            // Both bytes are located before either is written, so the type field can't be left
            // half replaced.
            if (p && q) {
                *p = inner_type[0];
                *q = inner_type[1];
                MpWbufTrimTail(buf);
            }
        }
    }

    int32_t status;
    const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
    if (ops && ops->tx_send) {
        status = ops->tx_send(ieee80211_vap_os_port(vap), buf);
    } else {
        static const ieee80211_tx_status failed = {IEEE80211_TX_ERROR, 0};
        ieee80211_tx_complete_wbuf(buf, &failed);
        status = kTxFailed;
    }
    // Only the vap is touched from here on, since buf may already have been completed.
    ieee80211_atomic_add(&vap->iv_tx_pending, -1);
    return status;
}

// The short way in for a frame whose node is known: no classification, no association checks and
// no power-save queue, so priority and tid must already be set. The buffer gets a node reference
// of its own, and the caller keeps the one it holds.
int32_t ieee80211_vap_send_frame(wlan_if_t vap, ieee80211_node* ni, wbuf* buf)
{
    deliver_send_event(vap, buf);
    buf->node = ieee80211_node_addref(ni);
    return ieee80211_vap_tx_start(vap, buf);
}

// Entry point for frames from the OS port. The node lookup yields a reference with three possible
// ends: it goes with the buffer when the frame is sent, is dropped after the frame has been
// queued, or is dropped at the drop label. The function consumes buf in every case.
int32_t wlan_vap_send(wlan_if_t vap, wbuf* buf)
{
    uint8_t dest[IEEE80211_ADDR_LEN] = {};
    bool is_data = true;
    ieee80211_node* ni = nullptr;
    bool known = false;

    if (send80211(vap)) {
        /* The frame control and the first address in one copy: each copy
           maps the frame's memory again. */
        uint8_t head[IEEE80211_HDR_ADDR1 + IEEE80211_ADDR_LEN];
        known = read_bytes(buf, 0, sizeof head, head);
        if (known)
            std::memcpy(dest, head + IEEE80211_HDR_ADDR1, IEEE80211_ADDR_LEN);
        is_data = known && (head[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA;
    } else {
        // An Ethernet frame starts with its destination, so six bytes are enough to find the node.
        // The length is still checked against the full 14-byte header that ieee80211_encap_8023
        // will read.
        known = read_bytes(buf, 0, IEEE80211_ADDR_LEN, dest) && buf->pktlen >= kEtherHdrLen;
    }
    const bool group = known && ieee80211_is_multicast(dest);
    if (!known) {
        TX_DPRINTF(vap, "%s: discard, frame of %u bytes without a header\n", __func__, (unsigned)buf->pktlen);
        goto drop;
    }

    /* Station and WDS vaps send everything through their BSS node, whatever
       the destination. */
    ni = vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_WDS ? ieee80211_vap_get_bss_node_ref(vap)
                                                                              : ieee80211_node_for_rx(vap, dest);
    if (!ni) {
        TX_DPRINTF(vap, "%s: could not send packet, NI equal to NULL for %s\n", __func__, os_mac_to_text(dest).text);
        goto drop;
    }
    if (ieee80211_classify(ni, buf) != 0) {
        TX_DPRINTF(vap, "%s: discard, classification failure (%s)\n", __func__, os_mac_to_text(dest).text);
        goto drop;
    }
    if (is_data) {
        // ieee80211_vap_tx_start tests this too, but only for frames sent at once. Testing here
        // also keeps data for an inactive vap out of the power-save queue and counts it as a
        // discard.
        if (!ieee80211_vap_is_ready(vap)) {
            TX_DPRINTF(vap, "%s: ignore data packet, vap is not active\n", __func__);
            goto drop;
        }
        // The BSS node is excused from having an association id, except on a WDS vap, where that
        // node stands for the peer and must be associated. IBSS peers are not checked, because an
        // ad hoc network has no association.
        if (ni->ni_associd == 0 && vap->iv_opmode != IEEE80211_M_IBSS &&
            (ni != vap->iv_bss || vap->iv_opmode == IEEE80211_M_WDS)) {
            TX_DPRINTF(vap, "%s: could not send packet, DA (%s) is not yet associated\n", __func__,
                       os_mac_to_text(dest).text);
            goto drop;
        }
        // EAPOL frames pass before the node is authorized, because they carry the very handshake
        // that leads to authorization.
        if (!(ni->ni_flags & IEEE80211_NODE_AUTH) && ni != vap->iv_bss && !(buf->flags & IEEE80211_WBUF_EAPOL)) {
            TX_DPRINTF(vap, "%s: could not send packet, DA (%s) is not yet authorized\n", __func__,
                       os_mac_to_text(dest).text);
            goto drop;
        }
        if (buf->flags & IEEE80211_WBUF_EAPOL)
            TX_DPRINTF(vap, "%s: TX EAPOL Frame \n", __func__);
    }

    {
        // The block around this code keeps its initialized variables out of the scope of the drop
        // label; C++ does not allow the gotos above to jump past them. From here on the frame no
        // longer goes to drop.
        buf->node = ni;
        ieee80211_wbuf_set_complete_handler(buf, nullptr, nullptr);
        if (vap->iv_state_flags & IEEE80211_VAP_SMPS)
            buf->flags |= IEEE80211_WBUF_SMPS;
        // Raised before the frame is sent or queued and lowered once that is done, so both
        // branches below must run on to the decrement.
        ieee80211_sta_power_tx_pending_inc(sta_power(vap));
        deliver_send_event(vap, buf);

        int32_t result = 0;
        const uint32_t ac = buf->priority & 3;
        // Sent at once if the node is not paused, is temporary, or has U-APSD on for this
        // category, tested as one bit per category: video, number 2, is bit value 4. Any other
        // frame waits in the node's save queue.
        if (((ni->ni_flags & kNodeUapsd) && (ni->ni_dp.uapsd_flags & (1u << ac))) ||
            !(ni->ni_flags & IEEE80211_NODE_PAUSED) || (ni->ni_flags & IEEE80211_NODE_TEMP)) {
            kdl_os_spin_lock(&vap->iv_stats_lock);
            // The length is read before ieee80211_vap_tx_start, which may complete the buffer.
            vap->iv_tx_bytes += buf->pktlen;
            vap->iv_tx_frames++;
            os_spin_unlock(&vap->iv_stats_lock);
            result = ieee80211_vap_tx_start(vap, buf);
        } else {
            // The pause is held while the frame is queued and released before the reference is
            // dropped, so the node stays valid throughout. buf->node is cleared first, as the
            // queued frame does not carry this function's reference. The caller gets 0, the
            // initial value of result.
            ieee80211_node_pause(ni);
            TX_DPRINTF(vap, "%s: could not send packet, STA (%s) powersave %d paused %d\n", __func__,
                       os_mac_to_text(ni->ni_macaddr).text, (ni->ni_flags & 0x10) ? 1 : 0,
                       (ni->ni_flags & IEEE80211_NODE_PAUSED) ? 1 : 0);
            buf->node = nullptr;
            ieee80211_node_saveq_queue(ni, buf, is_data ? 8 : 0);
            ieee80211_node_pause_release(ni);
            ieee80211_node_unref(ni);
        }
        ieee80211_sta_power_tx_pending_dec(sta_power(vap));
        return result;
    }

drop:
    // Shared exit for refused frames. ni is null if the frame was refused before or by the node
    // lookup; otherwise it holds the lookup's reference. buf->node is cleared so that the release
    // doesn't see a node whose reference is given back here.
    count_discard(vap, group);
    if (ni)
        ieee80211_node_unref(ni);
    buf->node = nullptr;
    buf->status |= 1;
    MpWbufRelease(buf);
    return kTxFailed;
}

/* ---- encapsulation ----------------------------------------------------------------------------- */

namespace {

uint32_t vap_authmode_set(const ieee80211_vap* vap) { return vap->iv_rsn.rsn.rsn_authmodeset; }

/* The next sequence number of a TID counter: taken atomically, so frames
   encapsulated at once on several processors never share one. Non-QoS
   frames (entry 16) use 256-4095 only. */
uint16_t take_seq(ieee80211_node* ni, uint32_t tid)
{
    uint16_t* counter = &ni->ni_dp.txseqs[tid];
    uint16_t old = __atomic_load_n(counter, __ATOMIC_RELAXED);
    uint16_t seq;
    do {
        seq = old;
        if (tid == IEEE80211_TID_SIZE - 1 && (seq & 0xFFF) < 256)
            seq = (uint16_t)((seq & ~0xFFF) | 256);
    } while (!__atomic_compare_exchange_n(counter, &old, (uint16_t)(seq + 1), false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return (uint16_t)(seq & 0xFFF);
}

struct encap_failed {};

// Gives the encapsulation functions their failure rule: a null return means the frame has already
// been completed as failed, so the caller must not complete it again.
wbuf* fail_chain(wbuf* buf)
{
    ieee80211_tx_complete_chain_failed(buf);
    return nullptr;
}

wbuf* encap_80211(ieee80211_node* ni, wbuf* buf, bool padded_already);

}  // namespace

// The result may be a different buffer from the one passed in, because the path can replace it
// with a copy. Callers must go on with the returned pointer.
wbuf* ieee80211_encap(ieee80211_node* ni, wbuf* buf)
{
    ieee80211_vap* vap = ni->ni_vap;
    if (!send80211(vap))
        return ieee80211_encap_8023(ni, buf);
    return ieee80211_encap_80211(ni, buf);
}

// Replaces the Ethernet header with an 802.11 header, QoS field and padding included, then passes
// the frame to encap_80211 for privacy, the TID and the sequence number. The Ethernet header is
// read into a local copy first, because the new header is written over it.
wbuf* ieee80211_encap_8023(ieee80211_node* ni, wbuf* buf)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    uint8_t eh[kEtherHdrLen];
    if (!read_bytes(buf, 0, kEtherHdrLen, eh)) {
        kel_assert_noop("no ethernet header!");
        return fail_chain(buf);
    }
    const uint8_t* da = eh;
    const uint8_t* sa = eh + 6;
    const uint16_t type = kdl_be16(eh + 12);

    // The same test as in encap_80211. The 26 bytes already contain the two-byte QoS field, which
    // is filled in later.
    const bool qos = ieee80211_node_ht_usable(ni) || (ni->ni_flags & IEEE80211_NODE_QOS);
    uint32_t hdrlen = qos ? 26 : 24;
    // Four addresses are needed where the original sender or final receiver would otherwise be
    // lost: a station forwarding for another source address, an access point sending to a WDS
    // peer, and any WDS vap.
    const bool four = (vap->iv_opmode == IEEE80211_M_STA && !ieee80211_addr_eq(sa, vap->iv_myaddr) &&
                       (vap->iv_flags_ext & kMainWds)) ||
                      (vap->iv_opmode == IEEE80211_M_HOSTAP && (ni->ni_flags & kNodeWdsPeer)) ||
                      vap->iv_opmode == IEEE80211_M_WDS;
    if (four)
        hdrlen += 6;
    // Rounds up to a multiple of four: 26 becomes 28, 30 becomes 32, and 24 and 32 stay as they
    // are.
    const uint32_t padded = (ieee80211_ic_flags_get(ic) & IEEE80211_F_DATAPAD) ? (hdrlen + 3) & ~3u : hdrlen;

    uint8_t fc1;
    // Other modes are refused before the push, so their frames are completed with the Ethernet
    // header intact.
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
    case IEEE80211_M_STA:
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_WDS:
        break;
    default:
        return fail_chain(buf);
    }

    uint8_t* hdr;
    // A-MSDUs carry LLC headers inside their subframes, and a type field below 0x600 is a length,
    // with the LLC header already in the body. Neither gets another one.
    const bool bare = (buf->flags & IEEE80211_WBUF_AMSDU) || type < 0x600;
    // The Ethernet header's 14 bytes are reused. With LLC, the growth is padded + 8 - 14: a padded
    // header of 28 pushes 22 bytes, and 22 + 14 = 36 holds the header and the 8 LLC bytes, ending
    // just where the payload begins.
    hdr = ieee80211_wbuf_push(buf, (uint16_t)(bare ? padded - kEtherHdrLen : padded - 6));
    if (!hdr) {
        TX_DPRINTF(vap, "%s:  %s::wbuf_push failed \n", __func__, __func__);
        return fail_chain(buf);
    }
    if (!bare) {
        static const uint8_t kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
        uint8_t* llc = hdr + padded;
        memcpy(llc, kRfc1042, sizeof(kRfc1042));
        // These two protocols use the bridge-tunnel prefix 00-00-F8 in place of the RFC 1042 one.
        if (type == kEtherTypeAarp || type == kEtherTypeIpx)
            llc[5] = 0xF8;
        put_be16(llc + 6, type);
    }
    // Zeroes the QoS field and padding too, as well as any address left unset below, such as the
    // third one in ad hoc mode without a BSS node.
    memset(hdr, 0, padded);
    hdr[0] = IEEE80211_FC0_TYPE_DATA | (qos ? IEEE80211_FC0_SUBTYPE_QOS : 0);
    const ieee80211_node* bss = vap->iv_bss;
    uint8_t* a1 = hdr + IEEE80211_HDR_ADDR1;
    uint8_t* a2 = hdr + IEEE80211_HDR_ADDR2;
    uint8_t* a3 = hdr + IEEE80211_HDR_ADDR3;
    if (four) {
        fc1 = IEEE80211_FC1_DIR_DSTODS;
        ieee80211_addr_copy(a1, ni->ni_macaddr);
        ieee80211_addr_copy(a2, vap->iv_myaddr);
        ieee80211_addr_copy(a3, da);
        ieee80211_addr_copy(hdr + IEEE80211_HDR_ADDR4, sa);
    } else if (vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_AHDEMO) {
        fc1 = IEEE80211_FC1_DIR_NODS;
        ieee80211_addr_copy(a1, da);
        ieee80211_addr_copy(a2, sa);
        if (bss)
            ieee80211_addr_copy(a3, bss->ni_bssid);
    } else if (vap->iv_opmode == IEEE80211_M_STA) {
        // A station talks to its BSS node through the access point and to any other node directly,
        // which clears both direction bits.
        fc1 = ni == bss ? IEEE80211_FC1_DIR_TODS : IEEE80211_FC1_DIR_NODS;
        ieee80211_addr_copy(a1, ni->ni_macaddr);
        ieee80211_addr_copy(a2, sa);
        ieee80211_addr_copy(a3, ieee80211_addr_eq(da, ni->ni_macaddr) && bss ? bss->ni_bssid : da);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        // Set here because encap_80211 skips the more-data bit for headers built by this function.
        // Of the Ethernet frames, only an access point's three-address ones therefore carry it.
        fc1 = IEEE80211_FC1_DIR_FROMDS | ((buf->flags & IEEE80211_WBUF_MORE_DATA) ? IEEE80211_FC1_MORE_DATA : 0);
        ieee80211_addr_copy(a1, da);
        ieee80211_addr_copy(a2, ni->ni_bssid);
        ieee80211_addr_copy(a3, sa);
    } else {
        return fail_chain(buf);   // a WDS vap always takes the four-address form
    }
    hdr[1] = fc1;

    // With one of the two mode bits set, EAPOL goes in clear until a pairwise key is installed and
    // is encrypted after that, so a first handshake can run and a later one is protected.
    // Otherwise EAPOL is exempt altogether.
    if (type == kEtherTypeEapol)
        buf->exemption = (vap_authmode_set(vap) & (0x20 | 0x40)) ? IEEE80211_EXEMPT_NO_PAIRWISE : IEEE80211_EXEMPT_ALWAYS;
    else if (type == kEtherTypeWai)
        buf->exemption = IEEE80211_EXEMPT_ALWAYS;
    else
        buf->exemption = IEEE80211_EXEMPT_NONE;
    return encap_80211(ni, buf, true);
}

wbuf* ieee80211_encap_80211(ieee80211_node* ni, wbuf* buf) { return encap_80211(ni, buf, false); }

namespace {

/* WPA or RSN: individually addressed frames go under pairwise keys. */
bool key_mapping_port(const ieee80211_vap* vap)
{
    return (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_HOSTAP) &&
           (vap_authmode_set(vap) & ((1u << IEEE80211_AUTH_WPA) | (1u << IEEE80211_AUTH_RSNA)));
}

/* The key encap_80211 protects a data frame with, or null. */
const ieee80211_crypto_key* tx_key(ieee80211_node* ni, bool group, bool* pairwise)
{
    ieee80211_vap* vap = ni->ni_vap;
    *pairwise = false;
    // Stations try the pairwise key even for group destinations. Other vaps do so for individually
    // addressed frames only, unless a WDS vap has the pairwise-group bit. With no pairwise key,
    // the default key is the fallback, and *pairwise tells the caller which one it got.
    if (vap->iv_opmode == IEEE80211_M_STA || !group ||
        (vap->iv_opmode == IEEE80211_M_WDS && (vap->iv_flags_ext & kMainWdsPairwiseGroup))) {
        if (key_installed(&ni->ni_ucastkey)) {
            *pairwise = true;
            return &ni->ni_ucastkey;
        }
    }
    if (vap->iv_def_txkey < IEEE80211_NWEP_KEYS && key_installed(&vap->iv_nw_keys[vap->iv_def_txkey]))
        return &vap->iv_nw_keys[vap->iv_def_txkey];
    return nullptr;
}

/* What sealing a protected frame asks of its buffer, for either key the
   device path may seal it with (it picks the pairwise or the default key by
   the receiver): room in front for the cipher header, and whether a key
   seals in software, which writes the whole frame and behind its end. */
uint32_t seal_room(ieee80211_node* ni, bool* in_software)
{
    // The larger of the two cipher headers is returned. in_software is only ever set to true here,
    // so the caller must start it at false.
    ieee80211_vap* vap = ni->ni_vap;
    const ieee80211_crypto_key* keys[2] = {
        &ni->ni_ucastkey, vap->iv_def_txkey < IEEE80211_NWEP_KEYS ? &vap->iv_nw_keys[vap->iv_def_txkey] : nullptr};
    uint32_t room = 0;
    for (const ieee80211_crypto_key* k : keys) {
        if (!k || !key_installed(k))
            continue;
        if (k->wk_cipher->ic_header > room)
            room = k->wk_cipher->ic_header;
        if (k->wk_flags & IEEE80211_KEY_SWCRYPT)
            *in_software = true;
    }
    return room;
}

/* The frame whose header the transmit path may write through its data
   pointer: the operating system's own buffer when its first MDL holds the
   header (span bytes) with the room in front that the prepends take,
   otherwise a copy of the driver's own, as for every frame written whole
   (the copy is released with the original). Null, the frame completed as
   failed, when no copy can be had. */
wbuf* writable_header(ieee80211_node* ni, wbuf* buf, uint32_t front, uint32_t span, bool whole)
{
    if (buf->kind != WBUF_TX_DATA || (!whole && MpWbufInOnePiece(buf, (uint16_t)front, (uint16_t)span)))
        return buf;
    wbuf* copy = ieee80211_tx_coalescing(ni, buf);
    // ieee80211_tx_coalescing returns the original when it can't copy. Its other caller can live
    // with that, but here the original has just been found unfit for writing, so the frame fails.
    return copy != buf ? copy : fail_chain(buf);
}

/* padded_already: the header comes from ieee80211_encap_8023 with its QoS
   field and padding in place, so nothing is inserted behind it. */
wbuf* encap_80211(ieee80211_node* ni, wbuf* buf, bool padded_already)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;

    // When ic_reg_flags is 2, the frame is copied up front, unless it is a copy already or of the
    // NBL kind. If no copy can be made, work goes on with the original.
    if (!(buf->flags & IEEE80211_WBUF_COALESCED) && ic->ic_reg_flags == 2 && buf->kind != WBUF_TX_NBL)
        buf = ieee80211_tx_coalescing(ni, buf);

    /* Everything is decided on a copy of the header's start, read across
       the buffer's MDLs; nothing is written before the header is known to
       lie where it can be. */
    uint8_t head[IEEE80211_HDR_ADDR1 + IEEE80211_ADDR_LEN];
    if (!buf->data || buf->pktlen < IEEE80211_HDR_LEN || !read_bytes(buf, 0, sizeof head, head))
        return fail_chain(buf);
    const uint8_t type = head[0] & IEEE80211_FC0_TYPE_MASK;
    const uint8_t dir = head[1] & IEEE80211_FC1_DIR_MASK;
    uint32_t hdrlen = dir == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN;
    if (hdrlen > buf->pktlen)
        return fail_chain(buf);
    // Both lengths are saved before anything is inserted, for the byte counter at the end.
    const uint32_t len_at_start = buf->pktlen;
    const uint32_t hdrlen_at_start = hdrlen;
    const bool is_data = type == IEEE80211_FC0_TYPE_DATA;
    // In this mode, ad hoc data frames are sent as if from an access point; the addresses are
    // swapped to match further down.
    const bool ibss_to_fromds = is_data && dir == IEEE80211_FC1_DIR_NODS && ic->ic_dp.ibss_ap_mode;
    const bool group = ieee80211_is_multicast(head + IEEE80211_HDR_ADDR1);

    const bool privacy = is_data && !pass_through(vap) && !raw_mode(vap) && (vap->iv_flags & kPrivacyOn);
    bool encrypt = false;
    if (privacy) {
        bool pairwise;
        const ieee80211_crypto_key* key = tx_key(ni, group, &pairwise);
        switch (buf->exemption) {
        case IEEE80211_EXEMPT_ALWAYS:
            encrypt = false;
            break;
        // Encrypts only if tx_key found a pairwise key. A default key alone leaves such a frame in
        // clear.
        case IEEE80211_EXEMPT_NO_PAIRWISE:
            encrypt = pairwise;
            break;
        default:
            encrypt = true;
            break;
        }
        // A frame that must be encrypted but has no key is failed, not sent in clear.
        if (encrypt && !key)
            return fail_chain(buf);
        /* A port of key-mapping keys seals what goes to one peer with that
           peer's pairwise key and nothing else: between a (re)association
           and the end of its handshake such a frame is not sent at all,
           never in the clear nor under the group key. */
        if (encrypt && !pairwise && key_mapping_port(vap) && (vap->iv_opmode == IEEE80211_M_STA || !group))
            return fail_chain(buf);
    }

    /* Bit 7 of a management frame's byte 0 belongs to its subtype. */
    uint32_t insert = 0;
    bool qos = false;
    // hdrlen counts only what the frame already holds and insert counts what is still to be added.
    // A QoS field that is present goes into the first, a missing one into the second.
    if (is_data && (head[0] & IEEE80211_FC0_SUBTYPE_QOS)) {
        hdrlen += 2;
        qos = true;
    } else if (is_data && ((ni->ni_flags & IEEE80211_NODE_QOS) || ieee80211_node_ht_usable(ni))) {
        insert = 2;
        qos = true;
    } else if (is_data && send80211(vap) && dir == IEEE80211_FC1_DIR_DSTODS) {
        insert = 2;
    }
    if (hdrlen > buf->pktlen)
        return fail_chain(buf);
    const bool as_sent = pass_through(vap) && !raw_mode(vap);
    // Pads the header as it will be, QoS field included. A 24-byte header that gains a QoS field
    // gives 28 - 24 = 4 bytes, two for the field and two of padding; one that arrives with its
    // field, 26 bytes long, gets just the 2 of padding.
    if (!padded_already && !as_sent && (ieee80211_ic_flags_get(ic) & IEEE80211_F_DATAPAD))
        insert = ((hdrlen + insert + 3) & ~3u) - hdrlen;
    if (padded_already || as_sent)
        insert = 0;

    bool sealed_in_software = false;
    const uint32_t seal_front = encrypt ? seal_room(ni, &sealed_in_software) : 0;
    // Room is requested for the inserted bytes and the cipher header together, since both are
    // prepended to the same piece of memory.
    buf = writable_header(ni, buf, insert + seal_front, hdrlen, !is_data || sealed_in_software);
    if (!buf)
        return nullptr;
    // Taken only now, because buf may have become a copy.
    uint8_t* hdr = buf->data;

    if (!padded_already && (buf->flags & IEEE80211_WBUF_MORE_DATA))
        hdr[1] |= IEEE80211_FC1_MORE_DATA;
    // An ad hoc header holds receiver, sender, BSSID; the from-DS form is receiver, BSSID, sender.
    // Swapping the last two addresses converts one into the other, and the first stays, so group
    // remains valid.
    if (ibss_to_fromds) {
        hdr[1] = (uint8_t)((hdr[1] & 0xFC) | IEEE80211_FC1_DIR_FROMDS);
        uint8_t tmp[IEEE80211_ADDR_LEN];
        ieee80211_addr_copy(tmp, hdr + IEEE80211_HDR_ADDR2);
        ieee80211_addr_copy(hdr + IEEE80211_HDR_ADDR2, hdr + IEEE80211_HDR_ADDR3);
        ieee80211_addr_copy(hdr + IEEE80211_HDR_ADDR3, tmp);
    }
    if (privacy) {
        // The bit is cleared as well as set, because a native 802.11 frame may arrive with it
        // already on.
        if (encrypt)
            hdr[1] |= IEEE80211_FC1_PROTECTED;
        else
            hdr[1] &= (uint8_t)~IEEE80211_FC1_PROTECTED;
    }

    if (as_sent)
        return buf;

    // Opens a gap between header and body: the header moves to the new front and the bytes behind
    // it are zeroed. With 24 and 4, the header fills bytes 0-23 and the gap 24-27. The old and new
    // positions overlap, hence memmove.
    if (insert > 0) {
        uint8_t* front = ieee80211_wbuf_push(buf, (uint16_t)insert);
        if (!front)
            return fail_chain(buf);
        memmove(front, front + insert, hdrlen);
        memset(front + hdrlen, 0, insert);
        hdr = front;
    }
    // A newly inserted QoS field is not yet in hdrlen, while one that arrived with the frame is.
    // The subtype bit still tells them apart, so this must come before the bit is set below.
    // Afterwards, hdrlen - 2 is the field's offset in both cases.
    if (qos && !(hdr[0] & IEEE80211_FC0_SUBTYPE_QOS))
        hdrlen += 2;

    const ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    void* qctx = ieee80211_vap_qos_ctx(vap);
    if (qos) {
        uint32_t tid = buf->tid;
        if (tid > 16) {
            TX_DPRINTF(vap, "%s, tid is %d, greater than IEEE80211_TID_SIZE.\n", __func__, (int)tid);
            tid %= IEEE80211_TID_SIZE;
        }
        // Expired frames are dropped before a sequence number is taken, so they leave no gap in
        // the TID's numbering.
        if (!raw_mode(vap) && hooks && hooks->msdu_lifetime_enabled && hooks->msdu_lifetime_enabled(qctx) &&
            hooks->msdu_lifetime_ok && hooks->msdu_lifetime_ok(qctx, tid) == 0) {
            TX_DPRINTF(vap, "%s, MSDU Lifetime Exceed discard QOS traffic\n", __func__);
            return fail_chain(buf);
        }
        uint8_t* qc = hdr + hdrlen - 2;
        qc[0] = (uint8_t)(tid & IEEE80211_QOS_TID_MASK);
        if (ic->ic_dp.wme_noack[buf->priority & 3])
            qc[0] |= IEEE80211_QOS_ACKPOLICY_NOACK;
        if (buf->flags & IEEE80211_WBUF_AMSDU)
            qc[0] |= IEEE80211_QOS_AMSDU;
        qc[1] = 0;
        hdr[0] |= IEEE80211_FC0_SUBTYPE_QOS;
        uint16_t seq = take_seq(ni, tid);
        // The number fills the upper 12 bits of a little-endian field whose low four bits, the
        // fragment number, stay 0: 0x123 is written as 0x30, 0x12.
        hdr[IEEE80211_HDR_SEQ] = (uint8_t)(seq << 4);
        hdr[IEEE80211_HDR_SEQ + 1] = (uint8_t)(seq >> 4);
        if (!raw_mode(vap) && hooks && hooks->qos_notify)
            hooks->qos_notify(qctx, 1, tid);
    } else if (!raw_mode(vap)) {
        // Data without QoS and management frames share the last counter. In raw mode a frame
        // without QoS keeps the sequence number it came with.
        uint16_t seq = take_seq(ni, IEEE80211_TID_SIZE - 1);
        hdr[IEEE80211_HDR_SEQ] = (uint8_t)(seq << 4);
        hdr[IEEE80211_HDR_SEQ + 1] = (uint8_t)(seq >> 4);
    }
    if (raw_mode(vap))
        return buf;

    // Group frames don't carry the power-management bit. The buffer flag is set together with the
    // header bit so that the two agree.
    if (vap->iv_opmode == IEEE80211_M_STA && (ieee80211_vap_flags_ext2(vap) & kExtPsSta) && !group) {
        hdr[1] |= IEEE80211_FC1_PWR_MGT;
        buf->flags |= IEEE80211_WBUF_PWR_MGT;
    }
    ni->ni_dp.tx_data++;
    if (group)
        ni->ni_dp.tx_mcast++;
    else
        ni->ni_dp.tx_ucast++;
    // Counts payload without the header and the 8 LLC bytes: a frame that arrives with 1532 bytes
    // and a 24-byte header adds 1500. The comparison keeps the unsigned subtraction from wrapping
    // on short frames.
    if (len_at_start > hdrlen_at_start + 8)
        ni->ni_dp.tx_bytes += len_at_start - hdrlen_at_start - 8;
    return buf;
}

}  // namespace

// Copies the frame into a buffer of the driver's own. On failure it returns the original, so a
// caller that needs the copy must compare pointers. The node pointer is copied without taking
// another reference here.
wbuf* ieee80211_tx_coalescing(ieee80211_node* ni, wbuf* buf)
{
    ieee80211_vap* vap = ni->ni_vap;
    wbuf* copy = MpWbufClone(vap->iv_ic->ic_osdev, buf);
    if (!copy) {
        TX_DPRINTF(vap, "%s: coalescing failed, stick with the old wbuf.\n", __func__);
        return buf;
    }
    copy->priority = buf->priority;
    copy->exemption = buf->exemption;
    copy->node = buf->node;
    /* The sequence number and the frame's marks go with the copy too. */
    copy->tid = buf->tid;
    // The trimmed-tail mark describes the original buffer and isn't passed on. The COALESCED mark
    // stops encap_80211 from copying the frame a second time.
    copy->flags |= (buf->flags & ~WBUF_FLAG_TAIL_TRIMMED) | IEEE80211_WBUF_COALESCED;
    return copy;
}

/* ---- A-MSDU building blocks ----------------------------------------------------------------------- */

int ieee80211_tx_frame_exempt(wlan_if_t vap, wbuf* buf)
{
    if (buf->flags & (IEEE80211_WBUF_NO_AMSDU | IEEE80211_WBUF_MORE_DATA))
        return 1;
    uint8_t b[2];
    uint8_t proto;
    if (send80211(vap)) {
        uint8_t fc[2];
        uint8_t a1;
        if (!read_bytes(buf, 0, 2, fc) || !read_bytes(buf, IEEE80211_HDR_ADDR1, 1, &a1))
            return 1;
        if ((fc[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_DATA || (a1 & 1))
            return 1;
        const uint16_t proto_at = (fc[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS ? 47 : 41;
        if (!read_bytes(buf, 30, 2, b) || kdl_be16(b) != kEtherTypeIp || !read_bytes(buf, proto_at, 1, &proto))
            return 1;
        return proto == 6 ? 0 : 1;
    }
    // The IP header starts at byte 14 and its protocol field is 9 bytes in, at 23, where 6 means
    // TCP.
    if (!read_bytes(buf, 12, 2, b) || kdl_be16(b) != kEtherTypeIp || !read_bytes(buf, kEtherHdrLen + 9, 1, &proto))
        return 1;
    return proto == 6 ? 0 : 1;
}

namespace {

/* Appends n bytes at the A-MSDU's tail: where they start, or null when the
   buffer has not the room. */
uint8_t* grow(wbuf* amsdu, uint32_t n)
{
    const uint32_t old = amsdu->pktlen;
    // The total must also fit in 16 bits, not just in the tail room.
    if (ieee80211_wbuf_tailroom(amsdu) < n || n > 0xFFFFu - old ||
        ieee80211_wbuf_extend_tail(amsdu, (uint16_t)n) != 0)
        return nullptr;
    return amsdu->data + old;
}

/* Copies the frame's bytes from offset on and zero-fills up to n bytes. */
bool copy_payload(wbuf* frame, uint32_t offset, uint8_t* dst, uint32_t n)
{
    // For a 50-byte frame with offset 14 and n = 48, 36 bytes are copied and 12 zeroed. A frame
    // with more than n bytes left is refused, not cut short.
    uint32_t have = frame->pktlen > offset ? frame->pktlen - offset : 0;
    if (have > n)
        return false;
    if (have && frame->methods->copy_out(frame, (uint16_t)offset, (uint16_t)have, dst) != have)
        return false;
    memset(dst + have, 0, n - have);
    return true;
}

int add_subframe_8023(wbuf* amsdu, wbuf* frame, uint32_t len, int first)
{
    uint8_t eh[kEtherHdrLen];
    if (!read_bytes(frame, 0, kEtherHdrLen, eh) || len < frame->pktlen || len < kEtherHdrLen)
        return 1;
    // A subframe takes len + 8 bytes, since its own 14-byte header replaces the Ethernet one and 8
    // LLC bytes are added. With len 60, that is 14 + 8 + 46 = 68, and the length field holds 60 -
    // 6 = 54. The first call also puts an outer Ethernet header in front, which
    // ieee80211_encap_8023 later turns into the 802.11 header.
    uint8_t* p = grow(amsdu, (first ? kEtherHdrLen : 0) + len + 8);
    if (!p)
        return 1;
    if (first) {
        memcpy(p, eh, kEtherHdrLen);
        p += kEtherHdrLen;
    }
    memcpy(p, eh, 12);
    put_be16(p + 12, (uint16_t)(len - 6));
    static const uint8_t kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    memcpy(p + 14, kRfc1042, sizeof(kRfc1042));
    memcpy(p + 20, eh + 12, 2);
    return copy_payload(frame, kEtherHdrLen, p + 22, len - kEtherHdrLen) ? 0 : 1;
}

int add_subframe_80211(wbuf* amsdu, wbuf* frame, uint32_t len, int first)
{
    uint8_t hdr[IEEE80211_HDR4_LEN];
    if (!read_bytes(frame, 0, IEEE80211_HDR_LEN, hdr))
        return 1;
    const uint8_t dir = hdr[1] & IEEE80211_FC1_DIR_MASK;
    const uint32_t hdrlen = dir == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN;
    // The header is read again at its full length, now that the direction bits have shown whether
    // there is a fourth address.
    if (!read_bytes(frame, 0, (uint16_t)hdrlen, hdr) || len < frame->pktlen || len < hdrlen)
        return 1;
    const uint32_t pad = first || amsdu->pktlen < hdrlen ? 0 : (amsdu->pktlen - hdrlen) % 4;
    uint8_t* p = grow(amsdu, (first ? hdrlen : pad) + 14 + (len - hdrlen));
    if (!p)
        return 1;
    if (first) {
        memcpy(p, hdr, hdrlen);
        p += hdrlen;
    } else {
        memset(p, 0, pad);
        p += pad;
    }
    const uint8_t *da, *sa;
    ieee80211_frame_da_sa(hdr, &da, &sa);
    ieee80211_addr_copy(p, da);
    ieee80211_addr_copy(p + 6, sa);
    // No LLC header is added, unlike in the Ethernet form, because an 802.11 body already starts
    // with one. With a 24-byte header and len 1524, the field holds 1500.
    put_be16(p + 12, (uint16_t)(len - hdrlen));
    return copy_payload(frame, hdrlen, p + 14, len - hdrlen) ? 0 : 1;
}

}  // namespace

// Appends one frame to the A-MSDU in the format the vap uses and returns 0 on success, 1 on
// failure. len must be at least the frame's own length; the bytes beyond its end are zero-filled.
// first must be nonzero for the frame that opens the A-MSDU, because its header becomes the outer
// one.
int ieee80211_wbuf_copy_hdr(wlan_if_t vap, wbuf* amsdu, wbuf* frame, uint32_t len, int first)
{
    return send80211(vap) ? add_subframe_80211(amsdu, frame, len, first) : add_subframe_8023(amsdu, frame, len, first);
}
