// Every received frame enters the protocol layer here: validation, the
// vap's receive guard, the OS and per-mode input filters, duplicate
// detection, and the dispatch by frame type. Frames are freed on every
// refusal; the counters record why.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

// Takes one frame for one node through ieee80211_rx_vap_frame, which owns the buffer from the call
// on and frees it or hands it on. The vap's iv_rx_guard is held from the first look at vap state
// until the frame has been dispatched. In between come the OS filter, the operating mode's filter
// and the duplicate check, then data goes to ieee80211_rx_data_frame while management and control
// go to their handlers and up to the OS. Frames without a known sender come in through
// ieee80211_rx_all_vaps, which runs them under each vap's BSS node, so a node equal to iv_bss
// stands for an unknown transmitter. Monitor vaps are served apart, by ieee80211_rx_monitor_vaps.
#define RX_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_DEBUG, __VA_ARGS__)

// Accepts null as an empty chain. The link is read and cleared before the buffer is released,
// since the buffer may not be read afterwards.
void ieee80211_wbuf_free_chain(wbuf* buf)
{
    while (buf) {
        wbuf* next = buf->next;
        buf->next = nullptr;
        MpWbufFree(buf);
        buf = next;
    }
}

namespace {

constexpr uint32_t kNode4Addr = 0x800;
constexpr uint32_t kNodePwrSave = 0x10;

// Charges the discard to the group record (1) or the individual record (0), chosen by address 1,
// so the caller must know that address 1 lies inside the frame.
void count_rx_discard(ieee80211_vap* vap, const uint8_t* a1)
{
    vap->iv_dp.stats[ieee80211_is_multicast(a1) ? 1 : 0].c[IEEE80211_DPS_RX_DISCARD]++;
}

/* Bytes a data or management frame must hold for the fields read on it:
   address 3 and the sequence control, address 4 and the QoS control when
   present. Control frames need their own short header. */
uint32_t needed_length(const uint8_t* hdr)
{
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
        return ieee80211_hdrsize_any(hdr);
    return ieee80211_hdrsize(hdr);
}

bool addr_is_broadcast(const ieee80211_radio* ic, const uint8_t* a) { return ieee80211_addr_eq(a, ic->ic_broadcast); }

/* Station input filter: 1 accept, 0 drop. */
int rx_filter_sta(ieee80211_node* ni, wbuf* buf, ieee80211_rx_status* rs, uint32_t dir)
{
    ieee80211_vap* vap = ni->ni_vap;
    const uint8_t* hdr = buf->data;
    const uint8_t type = hdr[0] & IEEE80211_FC0_TYPE_MASK;
    const uint8_t subtype = hdr[0] & IEEE80211_FC0_SUBTYPE_MASK;
    // The address that should hold the BSSID: address 2 when the access point itself is the
    // transmitter or the frame has four addresses, otherwise address 3.
    const uint32_t at = (ni == vap->iv_bss || dir == IEEE80211_FC1_DIR_DSTODS) ? IEEE80211_HDR_ADDR2
                                                                               : IEEE80211_HDR_ADDR3;
    // The length test comes first because control frames pass the earlier check with their own
    // short header. An ACK is 10 bytes, so address 2 at offset 10 would need 16 and the frame is
    // refused without a read.
    if (at + IEEE80211_ADDR_LEN > buf->pktlen || !ieee80211_addr_eq(hdr + at, ni->ni_bssid)) {
        // Beacons and probe responses of other networks still feed the scan table before they are
        // dropped.
        if (type == IEEE80211_FC0_TYPE_MGT &&
            (subtype == IEEE80211_FC0_SUBTYPE_BEACON || subtype == IEEE80211_FC0_SUBTYPE_PROBE_RESP))
            ieee80211_scan_entry_update_from_frame(ni, buf, hdr, subtype, rs);
        count_rx_discard(vap, hdr + IEEE80211_HDR_ADDR1);
        return 0;
    }
    // Accepted, but without counting as a sign of life: a probe request says nothing about the
    // access point, and a vap that is not ready has no beacon count to clear.
    if (!ieee80211_vap_is_ready(vap) ||
        (type == IEEE80211_FC0_TYPE_MGT && subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ))
        return 1;
    // A frame that passed the BSSID test proves the access point is still there, so pending beacon
    // misses are cleared even if no beacon was heard.
    if (vap->iv_bmiss_count > 0) {
        ieee80211_radio* ic = vap->iv_ic;
        if (ic->ic_set_swretrystate && vap->iv_bss)
            ic->ic_set_swretrystate(vap->iv_bss, 1);
        RX_DPRINTF(vap, "clear beacon miss. frm type=%02x, subtype=%02x\n", type, subtype);
        ieee80211_mlme_reset_bmiss(vap);
    }
    if (!ieee80211_is_multicast(hdr + IEEE80211_HDR_ADDR1))
        vap->iv_dp.last_directed_ms = (uint32_t)os_get_timestamp_ms();
    return 1;
}

/* The BSSID position of IBSS and access-point filters, or null for a short
   frame (counted). */
const uint8_t* ibss_bssid(ieee80211_vap* vap, wbuf* buf, uint32_t dir)
{
    const uint8_t* hdr = buf->data;
    // Without a DS bit, data and management frames carry the BSSID in address 3. For the rest
    // address 1 is taken, which in a frame sent towards an access point is the BSSID.
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_CTL && dir == IEEE80211_FC1_DIR_NODS) {
        if (buf->pktlen < IEEE80211_HDR_LEN) {
            count_rx_discard(vap, hdr + IEEE80211_HDR_ADDR1);
            return nullptr;
        }
        return hdr + IEEE80211_HDR_ADDR3;
    }
    return hdr + IEEE80211_HDR_ADDR1;
}

/* IBSS, ad hoc demo and access point: 1 accept, 0 drop. */
int rx_filter_ibss_hostap(ieee80211_node* ni, wbuf* buf, uint32_t dir, bool* keep_rssi)
{
    ieee80211_vap* vap = ni->ni_vap;
    const uint8_t* hdr = buf->data;
    const uint8_t* bssid = ibss_bssid(vap, buf, dir);
    if (!bssid)
        return 0;
    const ieee80211_node* bss = vap->iv_bss;
    const bool own = bss && ieee80211_addr_eq(bssid, bss->ni_bssid);
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA && !own &&
        !addr_is_broadcast(vap->iv_ic, bssid) && (hdr[0] & IEEE80211_FC0_SUBTYPE_MASK) != IEEE80211_FC0_SUBTYPE_QOS) {
        count_rx_discard(vap, hdr + IEEE80211_HDR_ADDR1);
        return 0;
    }
    // A frame of a foreign BSSID must not overwrite the signal strength kept for a peer, so the
    // caller is told to leave ni_rssi alone.
    if ((vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_AHDEMO) &&
        ieee80211_vap_is_ready(vap) && !own)
        *keep_rssi = true;
    return 1;
}

int rx_filter_wds(ieee80211_node* ni, wbuf* buf)
{
    ieee80211_vap* vap = ni->ni_vap;
    const uint8_t* hdr = buf->data;
    // Data on a WDS link needs the four-address header. Management frames and those with the CTS
    // subtype are legitimately shorter and go on to the receiver check.
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_MGT && buf->pktlen < IEEE80211_HDR4_LEN &&
        (hdr[0] & IEEE80211_FC0_SUBTYPE_MASK) != IEEE80211_FC0_SUBTYPE_CTS) {
        vap->iv_dp.rx_wds_short++;
        return 0;
    }
    const uint8_t* a1 = hdr + IEEE80211_HDR_ADDR1;
    const ieee80211_node* bss = vap->iv_bss;
    if (!(bss && ieee80211_addr_eq(a1, bss->ni_bssid)) && !addr_is_broadcast(vap->iv_ic, a1)) {
        RX_DPRINTF(vap, "*** WDS *** WDS ADDR1 %s, BSSID %s\n", os_mac_to_text(a1).text,
                   os_mac_to_text(bss ? bss->ni_bssid : a1).text);
        vap->iv_dp.rx_wds_wrong_ra++;
        return 0;
    }
    return 1;
}

/* true: a duplicate, counted (the caller frees it). */
bool is_duplicate(ieee80211_node* ni, wbuf* buf, uint32_t dir)
{
    ieee80211_radio* ic = ni->ni_ic;
    const uint8_t* hdr = buf->data;
    uint32_t index;
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA) {
        if ((hdr[0] & 0x8C) == (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS)) {
            const uint32_t qos_at = dir == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN : IEEE80211_HDR_LEN;
            // Each TID numbers its frames separately, so each has its own slot; data without QoS
            // shares slot 16 and management slot 17. One common slot would let interleaved streams
            // overwrite each other's last number and hide repeats.
            index = hdr[qos_at] & IEEE80211_QOS_TID_MASK;
            if (ieee80211_tid_to_ac(index) >= 2)
                ieee80211_atomic_add(&ic->ic_dp.voice_video_count, 1);
        } else {
            index = 16;
        }
    } else {
        index = 17;
    }
    // The whole field is compared, fragment number included: bytes 34 12 give 0x1234, sequence
    // 0x123 and fragment 4. Fragment 5 of the same frame is therefore not a duplicate.
    const uint16_t seq = (uint16_t)(hdr[IEEE80211_HDR_SEQ] | (hdr[IEEE80211_HDR_SEQ + 1] << 8));
    const uint8_t* ta = hdr + IEEE80211_HDR_ADDR2;
    // The retry bit, the number and the transmitter must all match. The transmitter matters
    // because the BSS node is shared by all senders it does not know, and two of them may use the
    // same number.
    if ((hdr[1] & IEEE80211_FC1_RETRY) && seq == ni->ni_rxseqs[index] && ieee80211_addr_eq(ta, ni->ni_rxseqs_ta[index])) {
        ieee80211_dp_stats* phy = &ic->ic_dp.phy_stats[ic->ic_curmode & 15];
        phy->c[IEEE80211_PMS_RX_DUP]++;
        // Tells a second or later repeat of the same frame from the first one, for the statistics
        // only.
        if (ni->ni_rxseqs_dup[index] == seq)
            phy->c[IEEE80211_PMS_RX_DUP_REPEATED]++;
        ni->ni_rxseqs_dup[index] = seq;
        return true;
    }
    ni->ni_rxseqs[index] = seq;
    ieee80211_addr_copy(ni->ni_rxseqs_ta[index], ta);
    return false;
}

/* Action categories a station may send before it is associated (public,
   unprotected WNM, self-protected): the others are class 3 frames. */
bool action_is_class1(uint8_t category)
{
    constexpr uint8_t kPublic = 4, kUnprotectedWnm = 11, kSelfProtected = 15;
    return category == kPublic || category == kUnprotectedWnm || category == kSelfProtected;
}

/* An access point's action frame from a station without an association:
   not processed, and an individually addressed one answered. True when
   refused (the caller frees it). */
bool ap_refuses_action(ieee80211_node* ni, wbuf* buf, uint32_t subtype)
{
    constexpr uint32_t kSubtypeActionNoAck = 0xE0;
    ieee80211_vap* vap = ni->ni_vap;
    // Not refused when it is no action frame, when the station is associated, or when the frame
    // ends with its header and so has no category byte to judge.
    if ((subtype != IEEE80211_FC0_SUBTYPE_ACTION && subtype != kSubtypeActionNoAck) ||
        (ni != vap->iv_bss && ni->ni_associd) || buf->pktlen <= IEEE80211_HDR_LEN)
        return false;
    const uint8_t* hdr = buf->data;
    if (action_is_class1(hdr[IEEE80211_HDR_LEN]))
        return false;
    vap->iv_dp.rx_unknown_src++;
    // Group addressed frames and those for another receiver are refused without an answer.
    if (ieee80211_addr_eq(hdr + IEEE80211_HDR_ADDR1, vap->iv_myaddr))
        ieee80211_ap_refuse_class3(ni, hdr + IEEE80211_HDR_ADDR2);
    return true;
}

void deliver_up(ieee80211_vap* vap, wbuf* buf, uint32_t type, uint32_t subtype, ieee80211_rx_status* rs)
{
    // The OS port takes the buffer over; with no port to take it, it is freed here, so the caller
    // is rid of it either way.
    const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
    if (ops && ops->rx_deliver)
        ops->rx_deliver(ieee80211_vap_os_port(vap), buf, type, subtype, rs);
    else
        ieee80211_wbuf_free_chain(buf);
}

}  // namespace

// Tells a station that it sent something only an associated station may send. Also called from the
// access point's data check. It leaves the received buffer alone, so the caller still has to free
// it.
void ieee80211_ap_refuse_class3(ieee80211_node* ni, const uint8_t* ta)
{
    /* A few answers per window: one per frame would have the access point
       flood the air at its lowest rate for whoever sends it frames. */
    constexpr uint32_t kWindowMs = 100;
    constexpr uint32_t kAnswersPerWindow = 8;
    ieee80211_vap* vap = ni->ni_vap;
    if (!ieee80211_vap_is_ready(vap))
        return;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    // Unsigned subtraction keeps the window right when the millisecond clock wraps. With a window
    // opened at 1000, eight answers may go out up to 1099, a ninth request is ignored, and a
    // request at 1100 opens a new window.
    if (now - vap->iv_dp.class3_window_ms >= kWindowMs) {
        vap->iv_dp.class3_window_ms = now;
        vap->iv_dp.class3_answers = 0;
    }
    if (vap->iv_dp.class3_answers >= kAnswersPerWindow)
        return;
    vap->iv_dp.class3_answers++;
    // A known but unassociated station has its own node and gets a disassociation through it.
    if (ni != vap->iv_bss) {
        ieee80211_send_disassoc_nocb(ni, IEEE80211_REASON_NOT_ASSOCED);
        return;
    }
    /* The BSS node stands for any sender it does not know: the answer goes
       to the transmitter through a node of its own. */
    ieee80211_node* tmp = ieee80211_node_alloc_temp(vap, ta);
    if (tmp) {
        ieee80211_send_deauth_frame(tmp, IEEE80211_REASON_NOT_ASSOCED);
        // Drops the reference from the allocation; the frame has been handed to the sender by
        // then.
        ieee80211_node_unref(tmp);
    }
}

// Consumes the buffer whatever the outcome. Returns -1 for a malformed frame, otherwise the frame
// type, which is also returned for frames that were dropped, so it does not mean the frame was
// delivered.
int ieee80211_rx_vap_frame(ieee80211_node* ni, wbuf* buf, ieee80211_rx_status* rs)
{
    ieee80211_vap* vap = ni->ni_vap;
    ieee80211_radio* ic = ni->ni_ic;
    const uint32_t minlen = ic->ic_minrxlen;
    if (buf->pktlen < minlen)
        kel_assert_noop("frame length too short: %u", (unsigned)buf->pktlen);
    buf->node = ni;
    // The order matters: two bytes must exist before the frame control is read, and only then can
    // the header length be worked out from it. Later code reads addresses, sequence and QoS fields
    // relying on this check.
    if (buf->pktlen < minlen || buf->pktlen < 2 || !buf->data || (buf->data[0] & IEEE80211_FC0_VERSION_MASK) ||
        buf->pktlen < needed_length(buf->data)) {
        ieee80211_wbuf_free_chain(buf);
        return -1;
    }
    uint8_t* hdr = buf->data;
    const uint32_t type = hdr[0] & IEEE80211_FC0_TYPE_MASK;
    const uint32_t subtype = hdr[0] & IEEE80211_FC0_SUBTYPE_MASK;
    uint32_t dir = hdr[1] & IEEE80211_FC1_DIR_MASK;

    // In this mode peers send as if to an access point: BSSID, source, destination. Clearing the
    // DS bits and swapping addresses 1 and 3 gives the ad hoc order destination, source, BSSID, so
    // the checks further on see an ordinary ad hoc frame. The local direction has to change with
    // it.
    if (vap->iv_opmode == IEEE80211_M_IBSS && type == IEEE80211_FC0_TYPE_DATA && ic->ic_dp.ibss_ap_mode &&
        dir == IEEE80211_FC1_DIR_TODS) {
        hdr[1] &= (uint8_t)~IEEE80211_FC1_DIR_MASK;
        uint8_t tmp[IEEE80211_ADDR_LEN];
        ieee80211_addr_copy(tmp, hdr + IEEE80211_HDR_ADDR1);
        ieee80211_addr_copy(hdr + IEEE80211_HDR_ADDR1, hdr + IEEE80211_HDR_ADDR3);
        ieee80211_addr_copy(hdr + IEEE80211_HDR_ADDR3, tmp);
        dir = IEEE80211_FC1_DIR_NODS;
    }

    int32_t idle = 0;
    // A second frame for the same vap is dropped, not queued or waited for, while the first is
    // being processed. Acquire here pairs with the release store at the end.
    if (!__atomic_compare_exchange_n(&vap->iv_rx_guard, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        ieee80211_wbuf_free_chain(buf);
        return (int)type;
    }

    // The one-pass loop lets each refusal leave by break and still reach the guard's release. A
    // return from inside would leave the guard set, and the vap would drop every later frame.
    do {
        if (!ieee80211_vap_started(vap)) {
            // A vap that is not started still shows management frames sent to its own address to
            // the hook. The result is ignored and the buffer freed here, so the hook must not keep
            // it.
            if (vap->iv_dp.input_mgmt_filter && type == IEEE80211_FC0_TYPE_MGT &&
                ieee80211_addr_eq(hdr + IEEE80211_HDR_ADDR1, vap->iv_myaddr))
                vap->iv_dp.input_mgmt_filter(ni, buf, subtype, rs);
            RX_DPRINTF(vap, "vap in not active, %s \n", "discard the frame");
            ieee80211_wbuf_free_chain(buf);
            break;
        }
        if (dir == IEEE80211_FC1_DIR_DSTODS)
            ni->ni_flags |= kNode4Addr;
        const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
        // A nonzero answer refuses the frame. It is freed here, so the filter must not free it.
        if (ops && ops->rx_filter && ops->rx_filter(ieee80211_vap_os_port(vap), buf, type, subtype, rs)) {
            ieee80211_wbuf_free_chain(buf);
            break;
        }

        // Off the home channel during a scan, the mode filter, the signal update and the duplicate
        // check are skipped, so frames of other networks can reach the management handler. Data is
        // still filtered when the radio is on this vap's channel.
        const bool filtering = (ieee80211_scanner_state(ic) & IEEE80211_SCAN_STATE_ON_HOME) ||
                               (type == IEEE80211_FC0_TYPE_DATA && vap->iv_bsschan == ic->ic_curchan);
        if (filtering) {
            bool keep_rssi = false;
            int accept;
            switch (vap->iv_opmode) {
            case IEEE80211_M_STA:
                accept = rx_filter_sta(ni, buf, rs, dir);
                break;
            case IEEE80211_M_IBSS:
            case IEEE80211_M_AHDEMO:
            case IEEE80211_M_HOSTAP:
                accept = rx_filter_ibss_hostap(ni, buf, dir, &keep_rssi);
                break;
            case IEEE80211_M_WDS:
                accept = rx_filter_wds(ni, buf);
                break;
            case IEEE80211_M_BTAMP:
                accept = 1;
                break;
            default:
                accept = 0;
                break;
            }
            if (!accept) {
                ieee80211_wbuf_free_chain(buf);
                break;
            }
            if (!keep_rssi)
                ni->ni_rssi = (uint8_t)rs->rs_rssi;
            if ((type == IEEE80211_FC0_TYPE_DATA || type == IEEE80211_FC0_TYPE_MGT) &&
                (type | subtype) != (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS_NULL) &&
                is_duplicate(ni, buf, dir)) {
                ieee80211_wbuf_free_chain(buf);
                break;
            }
        }

        /* A (re)association request's bit counts once the request has
           ended the station's previous association (its receive handler). */
        const bool mgt_own_pm = type == IEEE80211_FC0_TYPE_MGT &&
                                (subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ ||
                                 subtype == IEEE80211_FC0_SUBTYPE_ASSOC_REQ ||
                                 subtype == IEEE80211_FC0_SUBTYPE_REASSOC_REQ);
        if (vap->iv_opmode == IEEE80211_M_HOSTAP && ni != vap->iv_bss && !mgt_own_pm) {
            const int pm = (hdr[1] & IEEE80211_FC1_PWR_MGT) ? 1 : 0;
            // The hook runs only when the power management bit differs from the state held for the
            // node, so a run of frames with the same bit counts as one change.
            if (pm != ((ni->ni_flags & kNodePwrSave) ? 1 : 0))
                ieee80211_ap_ps_count_hook(ni, pm);
        }

        switch (type) {
        case IEEE80211_FC0_TYPE_DATA:
            if (!ieee80211_vap_is_ready(vap)) {
                ieee80211_wbuf_free_chain(buf);
                break;
            }
            ni->ni_inact = ni->ni_inact_reload;
            ieee80211_rx_data_frame(ni, buf, rs, subtype, dir);
            break;
        case IEEE80211_FC0_TYPE_MGT:
            if (vap->iv_opmode == IEEE80211_M_HOSTAP && ap_refuses_action(ni, buf, subtype)) {
                ieee80211_wbuf_free_chain(buf);
                break;
            }
            // Traffic from the peer restarts its inactivity countdown, but a probe request does
            // not: a station that is merely scanning would otherwise never age out.
            if (subtype != IEEE80211_FC0_SUBTYPE_PROBE_REQ)
                ni->ni_inact = ni->ni_inact_reload;
            // The hook can claim a frame with a nonzero result and so keep it from the protocol
            // handler. Neither may free the buffer, because it is passed up afterwards in both
            // cases.
            if (!(vap->iv_dp.input_mgmt_filter && vap->iv_dp.input_mgmt_filter(ni, buf, subtype, rs)))
                ieee80211_recv_mgmt(ni, buf, subtype, rs);
            deliver_up(vap, buf, IEEE80211_FC0_TYPE_MGT, subtype, rs);
            break;
        case IEEE80211_FC0_TYPE_CTL:
            vap->iv_dp.rx_ctl++;
            ieee80211_recv_ctl(ni, buf, subtype, rs);
            deliver_up(vap, buf, IEEE80211_FC0_TYPE_CTL, subtype, rs);
            break;
        default:
            ieee80211_wbuf_free_chain(buf);
            break;
        }
    } while (false);

    __atomic_store_n(&vap->iv_rx_guard, 0, __ATOMIC_RELEASE);
    return (int)type;
}

/* ---- frames without a node ------------------------------------------------------------ */

namespace {

// Shared by the calls of one walk. frame_taken records whether the original buffer was handed
// over, which decides who frees it.
struct all_vaps_walk {
    wbuf* frame;
    ieee80211_rx_status* rs;
    int result;
    bool frame_taken;
};

void rx_vap_iter(void* arg, wlan_if_t vap, int is_last)
{
    auto* w = static_cast<all_vaps_walk*>(arg);
    if (vap->iv_opmode == IEEE80211_M_MONITOR)
        return;
    if (!ieee80211_vap_started(vap) && !vap->iv_dp.input_mgmt_filter)
        return;
    // ieee80211_rx_vap_frame consumes its buffer, so earlier vaps get a copy and only the last
    // gets the original. If a copy cannot be made, that vap misses the frame and the walk goes on.
    wbuf* frame = is_last ? w->frame : MpWbufCopy(vap->iv_ic->ic_osdev, w->frame);
    if (!frame)
        return;
    if (is_last)
        w->frame_taken = true;
    w->result = ieee80211_rx_vap_frame(vap->iv_bss, frame, w->rs);
}

struct monitor_walk {
    wbuf* frame;
    ieee80211_rx_status* rs;
    bool frame_taken;
};

void monitor_iter(void* arg, wlan_if_t vap, int)
{
    auto* w = static_cast<monitor_walk*>(arg);
    // The first ready monitor vap takes the original; no copies are made for others.
    if (w->frame_taken || vap->iv_opmode != IEEE80211_M_MONITOR || !ieee80211_vap_is_ready(vap))
        return;
    wbuf* buf = w->frame;
    ieee80211_radio* ic = vap->iv_ic;
    if (buf->pktlen >= 2 && buf->pktlen >= ieee80211_hdrsize_any_padded(ic, buf->data)) {
        const uint32_t plain = ieee80211_hdrsize_any(buf->data);
        const uint32_t padded = ieee80211_hdrsize_any_padded(ic, buf->data);
        if (padded > plain) {
            // Closes the alignment gap between header and body. With a 26-byte header padded to
            // 28, the 26 bytes move up by 2 and the 2 stale bytes in front are pulled off.
            memmove(buf->data + (padded - plain), buf->data, plain);
            ieee80211_wbuf_pull(buf, (uint16_t)(padded - plain));
        }
    }
    w->frame_taken = true;
    const ieee80211_vap_os_ops* ops = ieee80211_vap_os_ops_of(vap);
    if (ops && ops->rx_monitor)
        ops->rx_monitor(ieee80211_vap_os_port(vap), buf, w->rs);
    else
        ieee80211_wbuf_free_chain(buf);
}

}  // namespace

int ieee80211_rx_all_vaps(wlan_dev_t ic, wbuf* buf, ieee80211_rx_status* rs)
{
    all_vaps_walk w{buf, rs, -1, false};
    wlan_for_each_vap(ic, rx_vap_iter, &w);
    // Reached with the original still here when the last vap was skipped, or when there was none.
    // The result is then that of the last vap that ran, or -1.
    if (!w.frame_taken)
        ieee80211_wbuf_free_chain(buf);
    return w.result;
}

int ieee80211_rx_monitor_vaps(wlan_dev_t ic, wbuf* buf, ieee80211_rx_status* rs)
{
    monitor_walk w{buf, rs, false};
    wlan_for_each_vap(ic, monitor_iter, &w);
    if (!w.frame_taken)
        ieee80211_wbuf_free_chain(buf);
    return 0;
}
