// Management, control and null frames the protocol layer originates, and
// the common sender that hands them to the device (or to a paused node's
// power-save queue).
#include <stdio.h>
#include <string.h>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

// Builds 802.11 frames in wbufs and sends them through ieee80211_send_mgmt, which hands a frame to
// the driver callback, parks it on a paused node's save queue, or completes it with an error when
// the vap is not started. A typical builder allocates a buffer, writes the header with
// ieee80211_build_mgmt_header (which also uses up one of the node's sequence numbers), adds
// elements in order, sets the length and sends. Variable parts go through a frame_writer whose
// overflow flag sticks, so one test before the length is set decides between sending and freeing.
// Application element buffers belong to the vap and are read under iv_lock. Null, QoS null and
// PS-Poll frames skip the common sender while the vap is force-paused and go straight to the
// node's queue.
#define IEEE80211_MSG_OUTPUT 24

namespace {

/* Frame-control byte 0 (type and subtype) of the frames built here. */
constexpr uint8_t kFcAuth = 0xB0;
constexpr uint8_t kFcDeauth = 0xC0;
constexpr uint8_t kFcDisassoc = 0xA0;
constexpr uint8_t kFcProbeReq = 0x40;
constexpr uint8_t kFcProbeResp = 0x50;
constexpr uint8_t kFcAction = 0xD0;
constexpr uint8_t kFcData = 0x08;
constexpr uint8_t kFcNull = 0x48;
// Bits 2 and 3 of these values hold the type: 0xC8 gives (0xC8 >> 2) & 3 = 2, data, while 0xC4
// gives 1, control, and 0xC0 gives 0, management. The header builder picks the address layout from
// those bits.
constexpr uint8_t kFcQosNull = 0xC8;
constexpr uint8_t kFcPsPoll = 0xA4;
constexpr uint8_t kFcBar = 0x84;
constexpr uint8_t kFcCts = 0xC4;
constexpr uint8_t kFcCfEnd = 0xE4;

const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Bit 7 of the RSN capabilities. send_leave tests it before adding an MMIE to a group-addressed
// frame.
constexpr uint16_t kRsnCapMfpCapable = 0x80;
/* The sequence counter management and non-QoS frames share. */
constexpr int kMgmtSeqTid = 16;
// Serves both as the size asked of the allocator and as the cap in room_of, so the two must stay
// the same value.
constexpr uint32_t kMgmtBufferBytes = IEEE80211_MGMT_FRAME_MAX;
/* Room kept behind the variable parts of a probe request for the vendor
   TPC report. */
constexpr uint32_t kTpcIeBytes = 9;
/* The largest Country element. */
constexpr uint32_t kCountryIeMax = 2 + 255;

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. The returned
// position lets calls be chained field by field.
uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

// The lowest bit of the first octet marks a group address, so broadcast counts as group too.
bool is_group(const uint8_t* a) { return (a[0] & 0x01) != 0; }

struct wbuf* alloc_mgmt(wlan_dev_t ic)
{
    struct wbuf* buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, kMgmtBufferBytes);
    return buf;
}

/* Bytes a builder may write at the buffer's data pointer. */
uint32_t room_of(const struct wbuf* buf)
{
    // The data pointer may sit past the start of the buffer, and that headroom is not available
    // for the frame. If it lies at or beyond buf_size the room is 0 instead of a wrapped unsigned
    // value. The cap holds even when the allocator returned a larger buffer.
    uint32_t used = (uint32_t)(buf->data - buf->buf_start);
    uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    return room < kMgmtBufferBytes ? room : kMgmtBufferBytes;
}

/* The write position and the end of the frame buffer; variable parts are
   appended only when they fit. */
struct frame_writer {
    // Next byte to write. Fixed-size parts move it directly, without asking fits.
    uint8_t* pos;
    // One past the last byte a builder may write, as computed by room_of.
    uint8_t* end;
    // Stays set once a part did not fit, so a later, smaller part is refused as well and the frame
    // is dropped as a whole instead of going out with a piece missing.
    bool overflow;
};

// Tests for room without moving pos. A failed test marks the whole frame as overflowed, so it must
// not be used as a mere query. pos must not be past end, because the difference is taken as
// unsigned.
bool fits(struct frame_writer* w, uint32_t n)
{
    if (w->overflow || (uint32_t)(w->end - w->pos) < n) {
        w->overflow = true;
        return false;
    }
    return true;
}

// The reserve is demanded but not consumed: 20 bytes with a reserve of 9 need 29 free bytes, yet
// pos moves by 20. An empty or null source is skipped without setting overflow.
void append(struct frame_writer* w, const uint8_t* data, uint32_t n, uint32_t reserve = 0)
{
    if (!n || !data || !fits(w, n + reserve))
        return;
    memcpy(w->pos, data, n);
    w->pos += n;
}

// The length is measured first and the elements are written in a second pass, so the list must not
// change in between; callers hold iv_lock. The room test runs even when there are no elements,
// which still proves that the reserve is free.
void append_app_ies(struct frame_writer* w, wlan_if_t vap, uint32_t type, uint32_t reserve = 0)
{
    if (fits(w, ieee80211_app_ies_len(vap, type) + reserve))
        w->pos = ieee80211_add_app_ies(vap, type, w->pos);
}

/* A builder's frame that passed its buffer: not sent. */
int32_t drop_oversized(wlan_if_t vap, struct wbuf* buf)
{
    // Used before ieee80211_send_mgmt has taken a node reference for the buffer, so freeing the
    // wbuf is enough. The sequence number the header used is not given back.
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "%s: frame passes its buffer; not sent\n", __func__);
    MpWbufFree(buf);
    return KEL_STATUS_INVALID_PARAMETER;
}

void set_len(struct wbuf* buf, const uint8_t* end)
{
    // end is one past the last byte written, and the length counts from the data pointer, so
    // headroom is excluded.
    buf->pktlen = (uint16_t)(end - buf->data);
}

// Yields false for a channel that is not real, so callers still write the DS Parameter element
// then, with whatever chan_number gives.
bool is_frequency_hopping(const struct ieee80211_chan* c)
{
    return ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ) && (c->ic_flags & IEEE80211_CHAN_GFSK);
}

// Falls back to 0 when the channel is not real. Two such channels therefore compare as equal in
// ieee80211_send_nulldata.
uint8_t chan_number(const struct ieee80211_chan* c)
{
    return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
}

bool vap_force_paused(wlan_if_t vap)
{
    return (vap->iv_pause_flags & IEEE80211_VAP_FORCE_PAUSED) != 0;
}

// Bypasses ieee80211_send_mgmt: the output filter is not run, no node reference is put in the
// buffer and the power-save pending count is not touched.
void queue_on_node(wlan_if_t vap, struct ieee80211_node* ni, struct wbuf* buf)
{
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "[%s] queue null data frame the vap is in forced pause state\n",
                      ieee80211_mac_str(ni->ni_macaddr).s);
    ieee80211_node_saveq_queue(ni, buf, 0);
}

// Maps an access category (0 best effort, 1 background, 2 video, 3 voice) to a TID that belongs to
// it, so video gives TID 5.
const uint8_t kTidOfAc[4] = {0, 1, 5, 6};

}  // namespace

/* ---- helpers ------------------------------------------------------------------------ */

struct ieee80211_mac_text ieee80211_mac_str(const uint8_t* mac)
{
    // Returned by value, so several addresses can be formatted in one print call without sharing a
    // static buffer. A pointer to .s taken from the temporary is valid until the end of the full
    // expression.
    struct ieee80211_mac_text text = {"(null)"};
    if (mac)
        snprintf(text.s, sizeof text.s, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
    return text;
}

const uint8_t* ieee80211_node_macaddr(const struct ieee80211_node* ni) { return ni->ni_macaddr; }
uint32_t ieee80211_chan_get_flags(const struct ieee80211_chan* c) { return c->ic_flags; }
int ieee80211_node_is_paused(const struct ieee80211_node* ni) { return (ni->ni_flags & IEEE80211_NODE_PAUSED) != 0; }
// Sets a host-side flag on the buffer. The power management bit in the frame itself is separate
// and is set by the callers.
void ieee80211_wbuf_mark_pwrmgt(struct wbuf* buf) { buf->flags |= WBUF_FLAG_PS_NULL; }
int wbuf_is_pwrmgt_frame(const struct wbuf* buf) { return (buf->flags & WBUF_FLAG_PS_NULL) ? 1 : 0; }

int ieee80211_vap_ht_allowed(wlan_if_t vap)
{
    // Modes 1 to 6 are refused outright. Mode 0 and modes above 6 go on to the cipher and IBSS
    // tests.
    if (vap->iv_cur_mode >= 1 && vap->iv_cur_mode <= 6)
        return 0;
    wlan_dev_t ic = vap->iv_ic;
    uint32_t ucast = vap->iv_rsn.rsn.rsn_ucastcipherset;
    // True when WEP or TKIP is configured without CCM. TKIP alone gives true; TKIP together with
    // CCM gives false, since CCM can then be negotiated.
    bool old_ciphers_only = (ucast & ((1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP))) &&
                            !(ucast & (1u << IEEE80211_CIPHER_AES_CCM));
    // The cipher rule blocks HT when three things meet: the feature flag for HT with WEP or TKIP
    // is off, privacy is on, and the ciphers are old ones only.
    bool a = (ic->ic_feature_flags & IEEE80211_FEAT_HT_WEP_TKIP) || !(vap->iv_flags & IEEE80211_F_PRIVACY) ||
             !old_ciphers_only;
    // Outside IBSS this is true at once. In IBSS one of two switches must allow HT, the feature
    // flag or the runtime flag.
    bool b = vap->iv_opmode != IEEE80211_M_IBSS || (ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT20) ||
             (ieee80211_ic_flags_get(ic) & IEEE80211_F_HT_IBSS);
    return a && b;
}

/* ---- header and common send ------------------------------------------------------------ */

uint8_t* ieee80211_build_mgmt_header(wlan_if_t vap, struct ieee80211_node* ni, uint8_t* frm, uint8_t type,
                                     const uint8_t* sa, const uint8_t* da, const uint8_t* bssid)
{
    // Common 802.11 layout: addresses at 4, 10 and 16, sequence control at 22, body at 24. The
    // return value is where the body starts, and callers must use it because the four-address form
    // moves the body to 30.
    uint8_t* a1 = frm + 4;
    uint8_t* a2 = frm + 10;
    uint8_t* a3 = frm + 16;
    uint8_t* out = frm + 24;
    frm[0] = type;
    frm[1] = 0;
    // Type 2 is data, whose address order depends on the direction through the distribution
    // system. For 0x48, (0x48 >> 2) & 3 = 2 leads to the switch; for 0xC0 the result is 0 and the
    // plain receiver, transmitter, BSSID order is used.
    if (((type >> 2) & 3) != 2) {
        memcpy(a1, da, 6);
        memcpy(a2, sa, 6);
        memcpy(a3, bssid, 6);
    } else {
        switch (vap->iv_opmode) {
        case IEEE80211_M_IBSS:
        case IEEE80211_M_AHDEMO:
            memcpy(a1, da, 6);
            memcpy(a2, sa, 6);
            memcpy(a3, bssid, 6);
            break;
        case IEEE80211_M_STA:
            // To-DS: the access point is the receiver, so the BSSID comes first and the final
            // destination moves to address 3.
            frm[1] = 1;
            memcpy(a1, bssid, 6);
            memcpy(a2, sa, 6);
            memcpy(a3, da, 6);
            break;
        case IEEE80211_M_WDS:
            // To-DS and From-DS together need four addresses. The original source goes behind the
            // sequence control at 24, which pushes the body to 30.
            frm[1] = 3;
            memcpy(a1, bssid, 6);
            memcpy(a2, vap->iv_myaddr, 6);
            memcpy(a3, da, 6);
            memcpy(frm + 24, sa, 6);
            out = frm + 30;
            break;
        case IEEE80211_M_HOSTAP:
            // From-DS: the BSSID is the transmitter and the original source moves to address 3.
            frm[1] = 2;
            memcpy(a1, da, 6);
            memcpy(a2, bssid, 6);
            memcpy(a3, sa, 6);
            break;
        default:
            break;   /* monitor and BT-AMP data frames: no addresses */
        }
    }
    put_le16(frm + 2, 0);
    // Numbers below 256 are skipped, so this counter yields 256 to 4095. At 4095 the field is
    // 0xFFF0; the counter then becomes 4096, its low 12 bits are 0, and the next frame restarts at
    // 256, giving 0x1000.
    uint16_t* counter = &ni->ni_dp.txseqs[kMgmtSeqTid];
    if ((*counter & 0x0FFF) < 256)
        *counter = 256;
    // The low four bits of sequence control are the fragment number, here 0, hence the shift.
    put_le16(frm + 22, (uint16_t)(*counter << 4));
    (*counter)++;   /* past 4095 the low 12 bits fall below 256 again */
    return out;
}

// Takes over the buffer, so a caller must not touch it afterwards. A nonzero force sends past a
// paused node. The status is the driver's when the driver was called and 0 on the other paths, so
// 0 does not prove that the frame went out.
int32_t ieee80211_send_mgmt(wlan_if_t vap, struct ieee80211_node* ni, struct wbuf* buf, int force)
{
    wlan_dev_t ic = vap->iv_ic;
    // The buffer holds its own reference on the node. On the way to the driver the reference
    // travels with the frame; the queueing path below drops it again.
    buf->node = ieee80211_node_addref(ni);
    uint8_t* frm = buf->data;
    // While sleep is forced, outgoing frames carry the power management bit so that they do not
    // announce the station as awake. The excluded range holds probe requests (0x40) and also null
    // frames (0x48), which keep the bit their builder chose.
    if ((vap->iv_flags & IEEE80211_F_PS_FORCE_SLEEP) && (frm[0] < 0x40 || frm[0] > 0x4F)) {
        frm[1] |= IEEE80211_FC1_PWR_MGT;
        ieee80211_wbuf_mark_pwrmgt(buf);
    }
    // The filter sees the frame after the power bit is settled. It can end the send here, before
    // the pending count is raised, so that count stays balanced on this early return.
    if (vap->iv_output_filter && vap->iv_output_filter(buf, ni, buf, force)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "[%s] frame filtered out; do not send\n",
                          ieee80211_mac_str(ni->ni_macaddr).s);
        return 0;
    }
    vap->iv_last_mgmt_tx = os_get_timestamp_ms();
    // Null when the vap has no station power save. Otherwise the pending count is raised here and
    // lowered after the frame is handed on, and a new return between the two would leave it too
    // high.
    struct ieee80211_sta_power* pwr = (struct ieee80211_sta_power*)vap->iv_pwrsave_sta;
    if (pwr)
        ieee80211_sta_power_tx_pending_inc(pwr);
    /* A management frame to the access point with PM=0 tells it the station
       is awake, as a data frame does: station power save wakes for it. */
    if (frm && buf->pktlen >= 10 && (frm[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT &&
        (frm[0] & IEEE80211_FC0_SUBTYPE_MASK) != IEEE80211_FC0_SUBTYPE_PROBE_REQ &&
        !(frm[1] & IEEE80211_FC1_PWR_MGT) && ni == vap->iv_bss && !is_group(frm + 4) &&
        (vap->iv_dp.handler_mask & IEEE80211_VAP_OUTPUT_EVENT_SEND)) {
        // Reached for unicast management frames to the vap's own bss node. The minimum of 10 bytes
        // covers the receiver address at bytes 4 to 9, which the group test reads. Because the
        // forced-sleep bit was set earlier, such a frame does not trigger this event.
        struct ieee80211_txrx_event ev{IEEE80211_VAP_OUTPUT_EVENT_SEND, buf->data, 0};
        ieee80211_vap_txrx_deliver_event(vap, &ev);
    }

    int32_t status = 0;
    // Forced frames and temporary nodes skip the queue; other frames to a paused node wait there.
    if (!force && ieee80211_node_is_paused(ni) && !(ni->ni_flags & IEEE80211_NODE_TEMP)) {
        // A queued frame carries no node reference, so the pointer is cleared before queueing. The
        // reference taken at the top is still held by this function and keeps ni valid through the
        // pause, queue and release calls; it is dropped last.
        buf->node = nullptr;
        ieee80211_node_pause(ni);
        ieee80211_node_saveq_queue(ni, buf, 0);
        ieee80211_node_pause_release(ni);
        ieee80211_node_unref(ni);
    } else if (vap->iv_state_flags & IEEE80211_VAP_STARTED) {
        status = ic->ic_tx_mgt_send(ic, buf);
    } else {
        // Without a started vap the driver is not called. The frame is completed with an error
        // status instead, and since status stays 0 the caller does not learn of it from the return
        // value.
        struct ieee80211_tx_status ts = {IEEE80211_TX_ERROR, 0};
        ieee80211_tx_complete_wbuf(buf, &ts);
    }
    if (pwr)
        ieee80211_sta_power_tx_pending_dec(pwr);
    return status;
}

// Gives the caller a buffer with its header written and *body at the first body byte. The caller
// still has to fill the body, set pktlen and send. On allocation failure the result is null and
// *body is left untouched.
struct wbuf* ieee80211_alloc_mgmt_frame(struct ieee80211_node* ni, uint8_t type, uint8_t** body, int broadcast)
{
    wlan_if_t vap = ni->ni_vap;
    struct wbuf* buf = alloc_mgmt(ni->ni_ic);
    if (!buf)
        return nullptr;
    // A broadcast frame is built as an action frame whatever type says, with broadcast as both
    // destination and BSSID. type takes effect for the unicast form.
    if (broadcast)
        *body = ieee80211_build_mgmt_header(vap, ni, buf->data, kFcAction, vap->iv_myaddr,
                                            kBroadcast, kBroadcast);
    else
        *body = ieee80211_build_mgmt_header(vap, ni, buf->data, type, vap->iv_myaddr, ni->ni_macaddr,
                                            ni->ni_bssid);
    return buf;
}

/* ---- authentication, deauthentication, disassociation ----------------------------------- */

int32_t ieee80211_send_auth_frame(struct ieee80211_node* ni, uint16_t seq, uint16_t status, const uint8_t* challenge,
                                  uint8_t challenge_len)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (!vap || !ic)
        return KEL_STATUS_INVALID_PARAMETER;
    // Fast transition needs both the mobility domain and the feature switch. It affects the
    // algorithm number and whether an RSN element is added below.
    bool ft = ic->ic_mobility_domain && ic->ic_fast_transition;
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    // Algorithm numbers are 0 for open system, 1 for shared key and 2 for fast transition. Shared
    // key is tested first and wins over fast transition when both conditions hold.
    uint16_t alg = 0;
    if ((vap->iv_rsn.rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_SHARED)) &&
        (ni == vap->iv_bss || ni->ni_authmode == IEEE80211_AUTH_SHARED))
        alg = 1;
    else if (ft)
        alg = 2;
    uint8_t* frm = buf->data;
    struct frame_writer w = {nullptr, frm + room_of(buf), false};
    w.pos = ieee80211_build_mgmt_header(vap, ni, frm, kFcAuth, vap->iv_myaddr, ni->ni_macaddr,
                                        ni->ni_bssid);
    w.pos = put_le16(w.pos, alg);
    w.pos = put_le16(w.pos, seq);
    w.pos = put_le16(w.pos, status);
    // The element takes two header bytes plus the text, at most 257 bytes because the length is a
    // uint8_t. Without a challenge the body stops after the six fixed bytes.
    if (challenge && challenge_len) {
        w.pos[0] = IEEE80211_ELEMID_CHALLENGE;
        w.pos[1] = challenge_len;
        memcpy(w.pos + 2, challenge, challenge_len);
        w.pos += 2 + challenge_len;
        // The third message of shared-key authentication returns the challenge encrypted, so the
        // protected bit is set for it and for no other step.
        if (seq == 3)
            frm[1] |= IEEE80211_FC1_PROTECTED;
    }
    // Held across the parse and the copy, so the check for an RSN element and the append see the
    // same application bytes.
    kdl_os_spin_lock(&vap->iv_lock);
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_AUTH];
    /* An RSN element among the supplicant's FT elements (naming its PMK-R0)
       is the one the frame carries, as in the association request; a
       second of our own would come first and hide it. */
    if (ft && app->length && ieee80211_vap_apply_rsn_ie(vap, app->ie, app->length) != 0 &&
        (ni->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA)) && fits(&w, IEEE80211_SEC_IE_MAX))
        w.pos = ieee80211_add_rsn_ie(vap, w.pos);
    append(&w, app->ie, app->length);
    os_spin_unlock(&vap->iv_lock);
    // One test covers both the RSN element and the application elements, and comes after the
    // unlock so that the lock is not held while the frame is freed.
    if (w.overflow)
        return drop_oversized(vap, buf);
    set_len(buf, w.pos);
    return ieee80211_send_mgmt(vap, ni, buf, 0);
}

// Shared by deauthentication and disassociation, which differ in the subtype byte alone. If
// allocation fails, cb is not installed and the status is the sole notice.
static int32_t send_leave(struct ieee80211_node* ni, uint8_t subtype, uint16_t reason, ieee80211_wbuf_complete_fn cb,
                          void* arg)
{
    wlan_if_t vap = ni->ni_vap;
    // A station that leaves drops its WAPI state first, even if no buffer can be had for the frame
    // afterwards.
    if (vap->iv_opmode == IEEE80211_M_STA && (vap->iv_state_flags & IEEE80211_VAP_WAPI))
        ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_WAPI);
    struct wbuf* buf = alloc_mgmt(ni->ni_ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    uint8_t* p = ieee80211_build_mgmt_header(vap, ni, frm, subtype, vap->iv_myaddr, ni->ni_macaddr, ni->ni_bssid);
    const struct ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    bool protect;
    // The hook can demand protection for this particular frame. If it is absent or declines, the
    // node's own PMF state decides.
    if (hooks && hooks->pmf_required && hooks->pmf_required(vap, ni, frm, subtype))
        protect = true;
    else
        protect = ieee80211_node_pmf_enabled(vap, ni) != 0;
    // Read back from address 1 of the finished header. Unicast frames are protected by encryption,
    // marked by the protected bit; group frames use an MMIE instead and must not carry that bit.
    bool group = is_group(frm + 4);
    if (protect && !group)
        frm[1] |= IEEE80211_FC1_PROTECTED;
    p = put_le16(p, reason);
    if (group && (vap->iv_rsn.rsn.rsn_caps & kRsnCapMfpCapable)) {
        // Passed the frame from its header through the reason code, so those fields must be
        // complete first and nothing may follow the element. A null result leaves p where it was,
        // and the frame goes out without the element.
        uint8_t* after = ieee80211_add_mmie(vap, frm, (uint32_t)(p - frm));
        if (after)
            p = after;
    }
    set_len(buf, p);
    // Must come before the send, because a frame can complete inside ieee80211_send_mgmt, as it
    // does when the vap is not started.
    if (cb)
        ieee80211_wbuf_set_complete_handler(buf, cb, arg);
    return ieee80211_send_mgmt(vap, ni, buf, 0);
}

int32_t ieee80211_send_deauth_frame(struct ieee80211_node* ni, uint16_t reason)
{
    return send_leave(ni, kFcDeauth, reason, nullptr, nullptr);
}

int32_t ieee80211_send_deauth_frame_cb(struct ieee80211_node* ni, uint16_t reason, ieee80211_wbuf_complete_fn cb,
                                       void* arg)
{
    return send_leave(ni, kFcDeauth, reason, cb, arg);
}

int32_t ieee80211_send_disassoc_frame(struct ieee80211_node* ni, uint16_t reason, ieee80211_wbuf_complete_fn cb,
                                      void* arg)
{
    return send_leave(ni, kFcDisassoc, reason, cb, arg);
}

int32_t ieee80211_send_disassoc_nocb(struct ieee80211_node* ni, uint16_t reason)
{
    return ieee80211_send_disassoc_frame(ni, reason, nullptr, nullptr);
}

/* ---- probe request and response ---------------------------------------------------------- */

int32_t ieee80211_send_probe_request(struct ieee80211_node* ni, const uint8_t* sa, const uint8_t* da,
                                     const uint8_t* bssid, const uint8_t* ssid, uint32_t ssid_len, const uint8_t* ie,
                                     uint32_t ie_len)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    // A zero length with a null ssid is valid and gives the wildcard SSID. A nonzero length needs
    // a pointer and may not pass the 802.11 maximum.
    if (ssid_len > IEEE80211_SSID_MAXLEN || (ssid_len && !ssid))
        return KEL_STATUS_INVALID_PARAMETER;
    /* A wildcard probe: addresses not given are broadcast. */
    if (!sa)
        sa = vap->iv_myaddr;
    if (!da)
        da = kBroadcast;
    if (!bssid)
        bssid = kBroadcast;
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    struct frame_writer w = {nullptr, frm + room_of(buf), false};
    w.pos = ieee80211_build_mgmt_header(vap, ni, frm, kFcProbeReq, sa, da, bssid);
    w.pos = ieee80211_add_ssid_ie(w.pos, ssid, ssid_len);
    // A mode outside the table falls back to entry 0, which keeps the index in range.
    const struct ieee80211_rate_set* rs = &vap->iv_op_rates[ic->ic_curmode < IEEE80211_MODE_MAX ? ic->ic_curmode : 0];
    /* Supported Rates must not be empty: a mode the vap has no rates for
       (auto, before the first channel change) takes the current channel's. */
    if (rs->rs_nrates == 0 && ieee80211_chan_is_real(ic->ic_curchan)) {
        const int mode = ieee80211_chan_phymode(ic->ic_curchan);
        if (mode >= 0 && mode < IEEE80211_MODE_MAX)
            rs = &vap->iv_op_rates[mode];
    }
    w.pos = ieee80211_add_supp_rates_ie(w.pos, rs);
    w.pos = ieee80211_add_ext_rates_ie(w.pos, rs);
    // This one switch governs both the DS Parameter element here and the TPC report at the end of
    // the frame.
    bool measure = ic->ic_config.rp_rrm != 0;
    if (measure && !is_frequency_hopping(ic->ic_curchan)) {
        *w.pos++ = IEEE80211_ELEMID_DSPARMS;
        *w.pos++ = 1;
        *w.pos++ = chan_number(ic->ic_curchan);
    }
    if ((ic->ic_caps & IEEE80211_C_HTCAP_PROBEREQ) && ieee80211_vap_ht_allowed(vap))
        w.pos = ieee80211_add_htcap_ie(w.pos, ni, kFcProbeReq);
    // The TPC report is written after the overflow test, so the parts before it must leave its 9
    // bytes free. With measure set, a 20-byte ie is accepted when at least 29 bytes remain.
    uint32_t tail = measure ? kTpcIeBytes : 0;
    append(&w, ie, ie_len, tail);
    kdl_os_spin_lock(&vap->iv_lock);
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_PROBEREQ];
    append(&w, app->ie, app->length, tail);
    append_app_ies(&w, vap, IEEE80211_FRAME_TYPE_PROBEREQ, tail);
    if (ic->ic_config.rp_hotspot)
        append(&w, vap->iv_hs_ie.ie, vap->iv_hs_ie.length, tail);
    os_spin_unlock(&vap->iv_lock);
    if (w.overflow)
        return drop_oversized(vap, buf);
    // Written without a room test of its own. append_app_ies has already demanded the tail, and
    // the hotspot append after it did so too if it copied anything.
    if (measure)
        w.pos = ieee80211_add_tpc_vendor_specific(w.pos, ni);
    set_len(buf, w.pos);
    // Forced, so a paused node does not hold the probe back in its queue.
    return ieee80211_send_mgmt(vap, ni, buf, 1);
}

// Two nodes are involved: ni supplies the BSSID and sequence counter for the header, while the
// SSID, rates and beacon interval come from the vap's bss node. da may differ from ni's own
// address.
int32_t ieee80211_send_proberesp(struct ieee80211_node* ni, const uint8_t* da, const uint8_t* extra,
                                 uint32_t extra_len)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_node* bss = vap->iv_bss;
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "%s: Error: unable to alloc wbuf of type WBUF_TX_MGMT.\n",
                          __func__);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    uint8_t* frm = buf->data;
    struct frame_writer w = {nullptr, frm + room_of(buf), false};
    w.pos = ieee80211_build_mgmt_header(vap, ni, frm, kFcProbeResp, vap->iv_myaddr, da,
                                        ni->ni_bssid);
    // The 8-byte timestamp is written as zero, followed by the beacon interval and the
    // capabilities.
    memset(w.pos, 0, 8);
    w.pos += 8;
    w.pos = put_le16(w.pos, bss->ni_intval);

    const struct ieee80211_chan* cur = ic->ic_curchan;
    // Starts with either the IBSS bit or the ESS bit, and an IBSS running in AP mode announces
    // ESS. A network with privacy, short preamble on 2.4 GHz and short slot ends up with 0x0001 +
    // 0x0010 + 0x0020 + 0x0400 = 0x0431.
    uint16_t capinfo = (vap->iv_opmode == IEEE80211_M_IBSS && !ic->ic_ibss_ap_mode) ? 0x0002 : 0x0001;
    if (vap->iv_flags & IEEE80211_F_PRIVACY)
        capinfo |= 0x0010;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) && ieee80211_chan_is_real(cur) &&
        (cur->ic_flags & IEEE80211_CHAN_2GHZ))
        capinfo |= 0x0020;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT)
        capinfo |= 0x0400;
    bool spectrum = (ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) &&
                    (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_SPECTRUM_MGMT);
    if (spectrum)
        capinfo |= 0x0100;
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_RRM)
        capinfo |= 0x1000;
    w.pos = put_le16(w.pos, capinfo);

    // Clamped because the stored length is used as a copy size.
    uint32_t ssid_len = bss->ni_esslen <= IEEE80211_SSID_MAXLEN ? bss->ni_esslen : IEEE80211_SSID_MAXLEN;
    w.pos = ieee80211_add_ssid_ie(w.pos, bss->ni_essid, ssid_len);
    w.pos = ieee80211_add_supp_rates_ie(w.pos, &bss->ni_rates);
    if (!is_frequency_hopping(vap->iv_bsschan)) {
        *w.pos++ = IEEE80211_ELEMID_DSPARMS;
        *w.pos++ = 1;
        *w.pos++ = chan_number(cur);
    }
    if (vap->iv_opmode == IEEE80211_M_IBSS) {
        *w.pos++ = IEEE80211_ELEMID_IBSSPARMS;
        *w.pos++ = 2;
        // The ATIM window is zero, meaning that none is used.
        w.pos = put_le16(w.pos, 0);
    }
    // The element's size is not known before it is written, so the largest possible one, 257
    // bytes, must fit. If it does not, the overflow flag causes the whole response to be dropped.
    if ((ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE) && fits(&w, kCountryIeMax))
        w.pos = ieee80211_add_country_ie(w.pos, vap);
    if (spectrum) {
        // The constraint is how far the local limit lies below the channel's regulatory maximum:
        // 30 with a limit of 24 gives 6. A limit at or above the maximum gives 0, which avoids a
        // wrapped byte.
        const struct ieee80211_chan* bc = vap->iv_bsschan;
        uint8_t maxreg = ieee80211_chan_is_real(bc) ? bc->ic_maxregpower : 0;
        *w.pos++ = IEEE80211_ELEMID_PWRCNSTR;
        *w.pos++ = 1;
        *w.pos++ = maxreg > ic->ic_txpowlimit ? (uint8_t)(maxreg - ic->ic_txpowlimit) : 0;
    }
    // ERP information belongs to 802.11g operation. Besides the two g channel forms, a 2.4 GHz
    // channel with an HT flag counts as well.
    if (ieee80211_chan_is_real(cur) &&
        ((cur->ic_flags & (IEEE80211_CHAN_PUREG | IEEE80211_CHAN_G)) == IEEE80211_CHAN_PUREG ||
         (cur->ic_flags & IEEE80211_CHAN_G) == IEEE80211_CHAN_G ||
         ((cur->ic_flags & IEEE80211_CHAN_2GHZ) &&
          (cur->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))))
        w.pos = ieee80211_add_erp_ie(w.pos, ic);

    kdl_os_spin_lock(&vap->iv_lock);
    // Stays 1 unless a configured element changes it, and nonzero means the RSN or WPA element is
    // generated below. When iv_opt_ie is present its result replaces that of the application
    // buffer.
    int apply = 1;
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_PROBERESP];
    if (app->length)
        apply = ieee80211_vap_apply_rsn_ie(vap, app->ie, app->length);
    if (vap->iv_opt_ie.length)
        apply = ieee80211_vap_apply_rsn_ie(vap, vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
    os_spin_unlock(&vap->iv_lock);
    uint32_t authmodes = vap->iv_rsn.rsn.rsn_authmodeset;
    if (apply && (authmodes & (1u << IEEE80211_AUTH_RSNA)))
        w.pos = ieee80211_add_rsn_ie(vap, w.pos);
    if (authmodes & (1u << IEEE80211_AUTH_WAPI))
        w.pos = ieee80211_add_wapi_ie(vap, w.pos);
    // Uses the same rate set as the Supported Rates element above, so the two together describe
    // one list.
    w.pos = ieee80211_add_ext_rates_ie(w.pos, &bss->ni_rates);
    w.pos = ieee80211_add_rm_enabled_cap_ie(w.pos, ni);

    // Needs an HT flag on the current channel as well as the vap's permission, so a cipher
    // restriction removes the whole HT group of elements.
    bool ht = ieee80211_chan_is_real(cur) &&
              (cur->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) &&
              ieee80211_vap_ht_allowed(vap);
    if (ht) {
        w.pos = ieee80211_add_htcap_ie(w.pos, ni, kFcProbeResp);
        // ic_vendor_ht chooses between this form, written beside the standard elements, and the
        // vendor-specific form added after the WME element.
        if (!ic->ic_vendor_ht)
            w.pos = ieee80211_add_htcap_pre_ana(w.pos, ni, kFcProbeResp);
        w.pos = ieee80211_add_htinfo_ie(w.pos, ni);
        if (!ic->ic_vendor_ht)
            w.pos = ieee80211_add_htinfo_pre_ana(w.pos, ni);
        if (!(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30))
            w.pos = ieee80211_add_obss_scan_ie(w.pos, ni);
        w.pos = ieee80211_add_extcap_ie(w.pos, ni);
    }
    if (apply && (authmodes & (1u << IEEE80211_AUTH_WPA)))
        w.pos = ieee80211_add_wpa_ie(vap, w.pos);
    if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) &&
        (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP))
        w.pos = ieee80211_add_wme_param_ie(w.pos, &ic->ic_wme, vap->iv_uapsd_on);
    if (ht && ic->ic_vendor_ht) {
        w.pos = ieee80211_add_htcap_vendor_specific(w.pos, ni, kFcProbeResp);
        w.pos = ieee80211_add_htinfo_vendor_specific(w.pos, ni);
    }
    // The element is written in both cases. A bss without capabilities advertises 0 together with
    // the marker for no default key.
    if (bss->ni_maker_caps)
        w.pos = ieee80211_add_maker_caps_ie(w.pos, bss->ni_maker_caps, bss->ni_maker_defkey);
    else
        w.pos = ieee80211_add_maker_caps_ie(w.pos, 0, IEEE80211_NODE_DEFKEY_NONE);
    if (ic->ic_maker_value16)
        w.pos = ieee80211_add_maker_ext_ie(w.pos, ic->ic_maker_value16, ic->ic_maker_value);

    // The lock was released while elements were generated, so it is taken again for the copy. app
    // points at the vap's own slot and not at a copy, so the bytes current at this moment are
    // used.
    kdl_os_spin_lock(&vap->iv_lock);
    append(&w, app->ie, app->length);
    append_app_ies(&w, vap, IEEE80211_FRAME_TYPE_PROBERESP);
    os_spin_unlock(&vap->iv_lock);
    // The caller's elements come last and need no lock, since they are not part of the vap.
    append(&w, extra, extra_len);
    if (w.overflow)
        return drop_oversized(vap, buf);
    set_len(buf, w.pos);
    return ieee80211_send_mgmt(vap, ni, buf, 1);
}

/* ---- null data, QoS null, PS-Poll --------------------------------------------------------- */

int32_t ieee80211_send_nulldata(struct ieee80211_node* ni, int pwr_save)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    const struct ieee80211_chan* home = vap->iv_bsschan;
    const struct ieee80211_chan* cur = ic->ic_curchan;
    // A null frame is meant for the home channel, so off channel nothing is sent and 0 is
    // returned. The comparison is by channel number, so a difference in flags alone does not stop
    // it.
    if (chan_number(home) != chan_number(cur)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT,
                          "%s[%d] cur chan %d flags 0x%x  is not same as home chan %d flags 0x%x \n", __func__,
                          __LINE__, chan_number(cur), ieee80211_chan_is_real(cur) ? (unsigned)cur->ic_flags : 0u,
                          chan_number(home), ieee80211_chan_is_real(home) ? (unsigned)home->ic_flags : 0u);
        return 0;
    }
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    uint8_t* end = ieee80211_build_mgmt_header(vap, ni, frm, kFcNull, vap->iv_myaddr,
                                               ni->ni_macaddr, ni->ni_bssid);
    // Decides two things: whether pwr_save can set the power bit, and whether the send is forced.
    // In other modes the bit is ignored and a paused node's queue is respected.
    bool sta_or_ibss = vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS;
    if (pwr_save && sta_or_ibss) {
        frm[1] |= IEEE80211_FC1_PWR_MGT;
        ieee80211_wbuf_mark_pwrmgt(buf);
    }
    const struct ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    // Called after the power bit is set, so the hook sees the final frame control bytes.
    if (hooks && hooks->nulldata_notify)
        hooks->nulldata_notify(ieee80211_vap_qos_ctx(vap), (uint32_t)pwr_save, frm, kFcNull);
    set_len(buf, end);
    buf->priority = 0;
    vap->iv_last_mgmt_tx = os_get_timestamp_ms();
    // An active multichannel scheduler overrides the forced pause, so the frame goes to the common
    // sender instead of the node's queue.
    if (!vap_force_paused(vap) || ieee80211_resmgr_is_multichan_active(ic->ic_resmgr))
        return ieee80211_send_mgmt(vap, ni, buf, sta_or_ibss ? 1 : 0);
    queue_on_node(vap, ni, buf);
    return 0;
}

// Fills a buffer the caller has already allocated and does not send it.
void ieee80211_build_qosnull(struct ieee80211_node* ni, struct wbuf* buf, int ac)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    uint8_t* frm = buf->data;
    // Built as plain data and then retyped. Both 0x08 and 0xC8 are data types, so the address
    // order is the same, and the QoS control field goes directly behind the header.
    uint8_t* p = ieee80211_build_mgmt_header(vap, ni, frm, kFcData, vap->iv_myaddr, ni->ni_macaddr,
                                             ni->ni_bssid);
    frm[0] = kFcQosNull;
    if ((vap->iv_flags_ext & IEEE80211_FEXT_QOSNULL_PM) || (vap->iv_flags & IEEE80211_F_PS_FORCE_SLEEP))
        frm[1] |= IEEE80211_FC1_PWR_MGT;
    // The mask keeps the table index within 0 to 3. On an access point ac 2 gives TID 5, the
    // end-of-service-period bit makes it 0x15, and a no-ack policy makes it 0x35.
    uint8_t a = (uint8_t)(ac & 3);
    uint8_t qos = kTidOfAc[a];
    if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_IBSS)
        qos |= 0x10;
    if (ic->ic_wme.wme_chan_params[a].wmep_noack_policy)
        qos |= 0x20;
    p[0] = qos;
    p[1] = 0;
    // The two bytes of QoS control end the frame: 26 bytes with three addresses, 32 in the
    // four-address form.
    set_len(buf, p + 2);
    // Runs last, when the length is final, and receives the bare TID without the added bits.
    if (vap->iv_qosnull_hook)
        vap->iv_qosnull_hook(vap, ni, buf, kTidOfAc[a]);
}

int32_t ieee80211_send_qosnulldata(struct ieee80211_node* ni, int ac)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    // Compares channel pointers where the plain null sender compares numbers, so two entries with
    // the same number but different settings also stop the frame.
    if (ic->ic_curchan != vap->iv_bsschan) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "%s[%d] cur chan %d is not same as home chan %d\n", __func__,
                          __LINE__, chan_number(ic->ic_curchan), chan_number(vap->iv_bsschan));
        return 0;
    }
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    ieee80211_build_qosnull(ni, buf, ac);
    vap->iv_last_mgmt_tx = os_get_timestamp_ms();
    // A forced pause alone decides here; unlike the plain null sender, multichannel operation
    // makes no exception.
    if (!vap_force_paused(vap)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_OUTPUT, "[%s] send qos null data frame \n",
                          ieee80211_mac_str(ni->ni_macaddr).s);
        return ieee80211_send_mgmt(vap, ni, buf, 1);
    }
    queue_on_node(vap, ni, buf);
    return 0;
}

int32_t ieee80211_send_pspoll(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    struct wbuf* buf = alloc_mgmt(ni->ni_ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    // PS-Poll is a 16-byte control frame without sequence control, so its header is written by
    // hand and no sequence number is used.
    frm[0] = kFcPsPoll;
    frm[1] = IEEE80211_FC1_PWR_MGT;
    // The duration field carries the association ID with its top two bits set, so ID 5 is stored
    // as 0xC005.
    put_le16(frm + 2, (uint16_t)(ni->ni_associd | 0xC000));
    memcpy(frm + 4, ni->ni_bssid, 6);
    memcpy(frm + 10, vap->iv_myaddr, 6);
    ieee80211_wbuf_mark_pwrmgt(buf);
    buf->pktlen = 16;
    vap->iv_last_mgmt_tx = os_get_timestamp_ms();
    if (!vap_force_paused(vap))
        return ieee80211_send_mgmt(vap, ni, buf, 1);
    queue_on_node(vap, ni, buf);
    return 0;
}

/* ---- control frames ---------------------------------------------------------------------- */

int ieee80211_send_block_ack_req(struct ieee80211_node* ni, uint8_t tid, uint16_t seq)
{
    wlan_if_t vap = ni->ni_vap;
    struct wbuf* buf = alloc_mgmt(ni->ni_ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    // Clears the duration field and other bytes not set below, since the header builder is not
    // used here.
    memset(frm, 0, 20);
    frm[0] = kFcBar;
    memcpy(frm + 4, ni->ni_macaddr, 6);
    memcpy(frm + 10, vap->iv_myaddr, 6);
    // The TID sits in the top four bits and 0x4 selects the compressed bitmap: TID 5 gives 0x5004.
    // The starting sequence number is shifted past the fragment bits, so 100 becomes 0x0640.
    put_le16(frm + 16, (uint16_t)(((tid & 0xF) << 12) | 0x4));
    put_le16(frm + 18, (uint16_t)(seq << 4));
    buf->pktlen = 20;
    buf->tid = tid;
    // Not forced, so for a paused node the request waits in the queue.
    return ieee80211_send_mgmt(vap, ni, buf, 0);
}

int32_t ieee80211_send_cts(struct ieee80211_node* ni, int option)
{
    wlan_if_t vap = ni->ni_vap;
    struct wbuf* buf = alloc_mgmt(ni->ni_ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* frm = buf->data;
    // A CTS is just frame control, duration and receiver address, 10 bytes in all, and the
    // duration is left at zero.
    memset(frm, 0, 10);
    frm[0] = kFcCts;
    memcpy(frm + 4, ni->ni_macaddr, 6);
    buf->pktlen = 10;
    // Exactly 1 sets the buffer flag; another option value has no effect.
    if (option == 1)
        buf->flags |= IEEE80211_WBUF_CTS_OPTION;
    return ieee80211_send_mgmt(vap, ni, buf, 1);
}

// Returns the frame to the caller instead of sending it. It needs neither a vap nor a node, and
// its 16-byte buffer is exactly the size of the frame. Null means that allocation failed.
struct wbuf* ieee80211_build_cfend_frame(wlan_dev_t ic)
{
    struct wbuf* buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_INTERNAL, 16);
    if (!buf)
        return nullptr;
    uint8_t* frm = buf->data;
    frm[0] = kFcCfEnd;
    frm[1] = 0;
    put_le16(frm + 2, 0);
    memcpy(frm + 4, kBroadcast, 6);
    memcpy(frm + 10, ic->ic_myaddr, 6);
    buf->pktlen = 16;
    return buf;
}

/* ---- station (re)association request --------------------------------------------------- */

namespace {

constexpr uint8_t kFcAssocReq = 0x00;
constexpr uint8_t kFcReassocReq = 0x20;
constexpr uint32_t kChanHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
// A stored TSPEC slot is 63 bytes. The first 8 are the element's own header, so 55 bytes of body
// are passed on when it is copied into a request.
constexpr uint32_t kTspecSlotBytes = 63;
constexpr uint32_t kTspecBodyOffset = 8;
constexpr uint32_t kAuthModeCckm = 0x80;

/* Offers the association-request element sources to the security
   pre-check in order; 1 when none of them holds a security element. */
int assoc_apply_security(wlan_if_t vap)
{
    // A result from iv_opt_ie replaces that of the application buffer. The list is then walked
    // only while apply is nonzero, so the first entry that clears it ends the search.
    int apply = 1;
    kdl_os_spin_lock(&vap->iv_lock);
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_ASSOCREQ];
    if (app->length)
        apply = ieee80211_vap_apply_rsn_ie(vap, app->ie, app->length);
    if (vap->iv_opt_ie.length)
        apply = ieee80211_vap_apply_rsn_ie(vap, vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
    for (struct ieee80211_app_ie_entry* e = vap->iv_app_ie_list[IEEE80211_FRAME_TYPE_ASSOCREQ].head; e && apply;
         e = e->next)
        apply = ieee80211_vap_apply_rsn_ie(vap, e->buf, e->length);
    os_spin_unlock(&vap->iv_lock);
    return apply;
}

bool slot_holds_wme_tspec(const uint8_t* slot)
{
    // The element ID is tested first, so a slot that holds no vendor element is not given to the
    // TSPEC parser.
    return slot[0] == IEEE80211_ELEMID_VENDOR && ieee80211_is_wme_tspec_ie(slot);
}

}  // namespace

// When reassoc is nonzero, cur_ap must point to the 6-byte address of the current access point, as
// it is copied without a null test. For a first association it is not read.
int32_t ieee80211_send_assoc(struct ieee80211_node* ni, int reassoc, const uint8_t* cur_ap)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct wbuf* buf = alloc_mgmt(ic);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    const uint8_t fc = reassoc ? kFcReassocReq : kFcAssocReq;
    uint8_t* frm = buf->data;
    struct frame_writer w = {nullptr, frm + room_of(buf), false};
    w.pos = ieee80211_build_mgmt_header(vap, ni, frm, fc, vap->iv_myaddr, ni->ni_macaddr, ni->ni_bssid);

    const struct ieee80211_chan* cur = ic->ic_curchan;
    const bool measure = ic->ic_config.rp_rrm && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_RRM);
    const bool spectrum = (ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) &&
                          (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_SPECTRUM_MGMT);
    uint16_t capinfo = vap->iv_opmode == IEEE80211_M_IBSS ? 0x0002 : 0x0001;
    if (vap->iv_flags & IEEE80211_F_PRIVACY)
        capinfo |= 0x0010;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) && ieee80211_chan_is_real(cur) &&
        (cur->ic_flags & IEEE80211_CHAN_2GHZ))
        capinfo |= 0x0020;
    // Short slot is claimed when the access point advertised it and it is enabled locally; either
    // one alone is not enough.
    if ((ni->ni_capinfo & 0x0400) && (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT))
        capinfo |= 0x0400;
    if (spectrum)
        capinfo |= 0x0100;
    if (measure)
        capinfo |= 0x1000;
    w.pos = put_le16(w.pos, capinfo);
    w.pos = put_le16(w.pos, ic->ic_lintval);
    if (reassoc) {
        memcpy(w.pos, cur_ap, IEEE80211_ADDR_LEN);
        w.pos += IEEE80211_ADDR_LEN;
    }
    uint32_t ssid_len = ni->ni_esslen <= IEEE80211_SSID_MAXLEN ? ni->ni_esslen : IEEE80211_SSID_MAXLEN;
    w.pos = ieee80211_add_ssid_ie(w.pos, ni->ni_essid, ssid_len);
    w.pos = ieee80211_add_supp_rates_ie(w.pos, &ni->ni_rates);
    // With spectrum management the power capability comes together with the supported channels.
    // Otherwise the radio's measurement switch alone adds the power capability, while the RM
    // capabilities further down need the vap's flag too.
    if (spectrum)
        w.pos = ieee80211_add_pwrcap_supp_chan_ie(w.pos, vap);
    else if (ic->ic_config.rp_rrm)
        w.pos = ieee80211_add_power_cap_ie(w.pos, vap);
    if (measure)
        w.pos = ieee80211_add_rm_enabled_cap_ie(w.pos, ni);

    // Has to run before the security elements are generated, because its result decides whether
    // the RSN, WPA and CCKM parts are written here or left to the configured elements.
    const int apply = assoc_apply_security(vap);
    const uint32_t authmodes = vap->iv_rsn.rsn.rsn_authmodeset;
    if (apply && (authmodes & (1u << IEEE80211_AUTH_RSNA)))
        w.pos = ieee80211_add_rsn_ie(vap, w.pos);
    if (authmodes & (1u << IEEE80211_AUTH_WAPI))
        w.pos = ieee80211_add_wapi_ie(vap, w.pos);
    w.pos = ieee80211_add_ext_rates_ie(w.pos, &ni->ni_rates);

    // The TSPEC state survives only a reassociation with the option enabled; in the other cases it
    // is cleared.
    if (!ic->ic_ts_option || !reassoc)
        ic->ic_tspec_in_force = 0;
    // WME elements need the vap's setting and the node's QoS bit. A no-HT association also
    // suppresses them unless the override is set.
    if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) && (ni->ni_qos_flags & 0x2) &&
        (!vap->iv_noht_assoc || vap->iv_ht_override)) {
        w.pos = ieee80211_add_wme_info_ie(w.pos, ni, WME_INFO_OUI_SUBTYPE, nullptr, 0);
        for (int i = 0; i < 2; i++) {
            const uint8_t* slot = ic->ic_tspec[i];
            if (!slot_holds_wme_tspec(slot))
                continue;
            // Skips the slot's 8 header bytes, because the element writer is given the TSPEC
            // subtype and the body separately.
            w.pos = ieee80211_add_wme_info_ie(w.pos, ni, WME_TSPEC_OUI_SUBTYPE, slot + kTspecBodyOffset,
                                              kTspecSlotBytes - kTspecBodyOffset);
        }
    }

    // The override cancels the withholding. When it applies, the HT elements and the maker
    // extension element are both left out.
    const bool withheld = ic->ic_ht_withhold && vap->iv_noht_assoc && !vap->iv_ht_override;
    const bool ht = (ni->ni_flags & IEEE80211_NODE_HT) && ieee80211_chan_is_real(cur) &&
                    (cur->ic_flags & kChanHtFlags) && ieee80211_vap_ht_allowed(vap) && !withheld;
    if (ht) {
        // fc is passed along so that the element builders know whether this is an association or a
        // reassociation request.
        w.pos = ieee80211_add_htcap_ie(w.pos, ni, fc);
        if (ic->ic_vendor_ht)
            w.pos = ieee80211_add_htcap_vendor_specific(w.pos, ni, fc);
        else
            w.pos = ieee80211_add_htcap_pre_ana(w.pos, ni, fc);
        w.pos = ieee80211_add_extcap_ie(w.pos, ni);
    }
    if (ic->ic_config.rp_hotspot)
        w.pos = ieee80211_add_hs_vendor_specific(w.pos, ni);
    if ((ni->ni_flags & IEEE80211_NODE_MAKER) && ic->ic_maker_value16 && !withheld) {
        // Collects features bit by bit: 0x2 and the extra byte need 40 MHz on both sides, 0x1
        // needs the node's flag and the local bit, 0x4 needs the local bit alone. With a local
        // value of 0x5, the node's flag and 40 MHz on both sides, the result is 0x7.
        uint16_t value = 0;
        uint8_t byte = 0;
        if ((ni->ni_htcap & IEEE80211_HTCAP_C_CHWIDTH40) && (ic->ic_htcap & IEEE80211_HTCAP_C_CHWIDTH40)) {
            value |= 0x2;
            byte = ic->ic_maker_value;
        }
        if ((ni->ni_flags & IEEE80211_NODE_MAKER_CAP0) && (ic->ic_maker_value16 & 0x1))
            value |= 0x1;
        if (ic->ic_maker_value16 & 0x4)
            value |= 0x4;
        w.pos = ieee80211_add_maker_ext_ie(w.pos, value, byte);
    }
    if (apply) {
        if (authmodes & (1u << IEEE80211_AUTH_WPA))
            w.pos = ieee80211_add_wpa_ie(vap, w.pos);
        // For CCKM the node's authentication modes choose the element, with RSN preferred over WPA
        // when both are set.
        if (authmodes & kAuthModeCckm) {
            if (ni->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA))
                w.pos = ieee80211_add_rsn_ie(vap, w.pos);
            else if (ni->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_WPA))
                w.pos = ieee80211_add_wpa_ie(vap, w.pos);
        }
    }

    // The configured elements that assoc_apply_security examined are now copied as they are, after
    // the generated ones. All of these copies happen under one hold of the lock.
    kdl_os_spin_lock(&vap->iv_lock);
    append(&w, vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_ASSOCREQ];
    append(&w, app->ie, app->length);
    append_app_ies(&w, vap, IEEE80211_FRAME_TYPE_ASSOCREQ);
    os_spin_unlock(&vap->iv_lock);
    if (w.overflow)
        return drop_oversized(vap, buf);
    set_len(buf, w.pos);
    // Delivered before the send, while the buffer still belongs to this function and its length is
    // final.
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_req_tx, buf, vap);
    return ieee80211_send_mgmt(vap, ni, buf, 0);
}
