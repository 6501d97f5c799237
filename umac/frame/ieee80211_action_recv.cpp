// Action frame receive: the common address and length checks, then the
// categories spectrum management, QoS (refused), block ack, public (20/40
// coexistence), radio measurement, HT, SA Query, WNM and WMM.
#include <string.h>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

// Checks a received action frame and hands it to a handler chosen by its category.
// ieee80211_recv_action is the entry: it tests length, BSSID, vap readiness, receiver address and
// protection in that order, so a handler sees just the frames that pass. The handlers check the
// length of their own fields, then change node, vap or radio state, call optional radio callbacks
// or vap hooks, or answer through ieee80211_send_action. A result of 0 means the frame was
// consumed, even if ignored or refused; KEL_STATUS_INVALID_PARAMETER means it was rejected. Short
// and refused frames share one counter.
#define ACT_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_DEBUG, __VA_ARGS__)

namespace {

// Length of the three-address management header. The receiver address sits at byte 4, the BSSID at
// 16, and the body with category and action starts here.
constexpr uint32_t kHdrLen = 24;
constexpr uint32_t kNodeWds = 0x00100000;          /* four-address peer */
constexpr uint32_t kNodeIntolerant = 0x00400000;   /* 40 MHz intolerant or asks for 20 MHz */
constexpr uint32_t kVapBaAccept = 0x1;             /* iv_flags_ext: answer HT peers' ADDBA with success */
// Tested against the second frame control byte, frm[1].
constexpr uint8_t kFc1Protected = 0x40;
constexpr uint32_t kCsaFailMs = 60000;

enum : uint8_t {
    kCatSpectrum = 0,
    kCatQos = 1,
    kCatBa = 3,
    kCatPublic = 4,
    kCatRm = 5,
    kCatHt = 7,
    kCatSaQuery = 8,
    kCatWnm = 10,
    kCatWmm = 17,
};

const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* Categories whose frames management-frame protection covers; the others
   (public, HT, TDLS, self-protected, vendor-specific, ...) travel
   unprotected by design. */
bool robust_category(uint8_t cat)
{
    // Category 17 (WMM) is not in this list, so those frames pass the common check and recv_wmm
    // makes its own protection test for ADDTS responses.
    switch (cat) {
    case 0:     /* spectrum management */
    case 1:     /* QoS */
    case 2:     /* DLS */
    case 3:     /* block ack */
    case 5:     /* radio measurement */
    case 6:     /* fast BSS transition */
    case 8:     /* SA Query */
    case 9:     /* protected dual of public action */
    case 10:    /* WNM */
    case 13:    /* mesh */
    case 14:    /* multihop */
    case 16:    /* DMG */
    case 18:    /* fast session transfer */
    case 19:    /* robust AV streaming */
    case 126:   /* vendor-specific protected */
        return true;
    default:
        return false;
    }
}

/* Under protection a robust frame counts only when it came protected: an
   individually addressed one decrypted (the protected bit stays set on a
   frame that was), a group-addressed one with a valid Management MIC. */
bool robust_frame_acceptable(struct ieee80211_node* ni, const uint8_t* frm, uint32_t len, uint32_t subtype)
{
    wlan_if_t vap = ni->ni_vap;
    const struct ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    // Protection is needed if the node negotiated it or if the vap's hook asks for it for this
    // frame. The hook table and its entry are both optional, hence the chain of null tests.
    const bool required = ieee80211_node_pmf_enabled(vap, ni) ||
                          (hooks && hooks->pmf_required && hooks->pmf_required(vap, ni, frm, subtype));
    if (!required || (frm[1] & kFc1Protected))
        return true;
    // The lowest bit of the first receiver address byte marks a group address. An unprotected
    // individually addressed frame fails here; a group one still has to pass the MIC element
    // check, which needs the end of the frame to find the element.
    const bool group = (frm[4] & 0x01) != 0;
    return group && ieee80211_check_mmie(vap, ni, frm, frm + len);
}

// Counts the frame and gives the rejecting status, so a handler can return this call directly.
int32_t too_short(wlan_if_t vap)
{
    ACT_DPRINTF(vap, "ie too short\n");
    vap->iv_mgmt_rx.stats.is_rx_tooshort++;
    return KEL_STATUS_INVALID_PARAMETER;
}

/* Counted like a too-short frame but consumed. */
int32_t refused(wlan_if_t vap)
{
    vap->iv_mgmt_rx.stats.is_rx_tooshort++;
    return 0;
}

/* Access category of a user priority (TSPEC TS Info byte 1, bits 3-5). */
uint8_t ac_of_up(uint8_t up)
{
    // Indexed by user priority: 0 and 3 give category 0, 1 and 2 give 1, 4 and 5 give 2, 6 and 7
    // give 3.
    static const uint8_t kAc[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    // The mask lets the caller pass TS Info byte 1 shifted right by 3 with higher bits still set:
    // 0xF8 becomes 0x1F, is masked to 7 and gives category 3.
    return kAc[up & 7];
}

/* Access category of a TSID (TS Info byte 0, bits 1-4). */
uint8_t ac_of_tsid(uint8_t tsid)
{
    // TSIDs 0 to 7 map as the same user priorities do in ac_of_up; 8 to 15 all fall to category 3.
    switch (tsid) {
    case 1:
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    case 0:
    case 3:
        return 0;
    default:
        return 3;
    }
}

// The body holds category, action and then the fields of the action. The radio does the block ack
// work through callbacks that may be null; without one the frame is consumed with no effect.
int32_t recv_block_ack(struct ieee80211_node* ni, uint8_t action, const uint8_t* body, uint32_t blen)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    switch (action) {
    case 0: {
        // Nine bytes cover category, action, dialog token, parameters, timeout and starting
        // sequence, which are all read below.
        if (blen < 9)
            return too_short(vap);
        const uint16_t params = kdl_le16(body + 3);
        // The TID is in bits 2 to 5 and the buffer size starts at bit 6. Parameters of 0x1016 give
        // TID 5 and a buffer size of 64.
        const uint8_t tid = (uint8_t)((params >> 2) & 0x0F);
        ACT_DPRINTF(vap, "%s: ADDBA request action mgt frame. TID %d, buffer size %d\n", __func__, tid, params >> 6);
        // The response status is set before the request is processed. A node without usable HT
        // gets a refusal, yet its request still goes on to the callback below. With usable HT and
        // kVapBaAccept clear, no status is set here.
        if (!ieee80211_node_ht_usable(ni)) {
            if (ic->ic_ba_set_response_status)
                ic->ic_ba_set_response_status(ni, tid, IEEE80211_STATUS_REFUSED);
        } else if (vap->iv_flags_ext & kVapBaAccept) {
            if (ic->ic_ba_set_response_status)
                ic->ic_ba_set_response_status(ni, tid, IEEE80211_STATUS_SUCCESS);
        }
        // A missing callback or a nonzero result suppresses the ADDBA response.
        if (!ic->ic_addba_requestprocess ||
            ic->ic_addba_requestprocess(ni, body[2], params, kdl_le16(body + 5), kdl_le16(body + 7)) != 0)
            return 0;
        // Action 1 is the ADDBA response; it carries the TID of the request.
        struct ieee80211_action_args args = {kCatBa, 1, tid, 0, 0};
        ieee80211_send_action(ni, &args, nullptr);
        return 0;
    }
    case 1:
        // Responses and DELBAs are tested against the node's HT flag alone, before the length, so
        // a short one from a non-HT node is ignored without being counted.
        if (!(ni->ni_flags & IEEE80211_NODE_HT)) {
            ACT_DPRINTF(vap, "%s: ADDBA response frame ignored for non-HT association)\n", __func__);
            return 0;
        }
        if (blen < 9)
            return too_short(vap);
        ACT_DPRINTF(vap, "%s: ADDBA response action mgt frame. TID %d, buffer size %d\n", __func__,
                    (kdl_le16(body + 5) >> 2) & 0x0F, kdl_le16(body + 5) >> 6);
        // In a response the status comes at byte 3 and the parameters at byte 5, two bytes later
        // than in a request.
        if (ic->ic_ba_response_process)
            ic->ic_ba_response_process(ni, kdl_le16(body + 3), kdl_le16(body + 5));
        return 0;
    case 2:
        if (!(ni->ni_flags & IEEE80211_NODE_HT)) {
            ACT_DPRINTF(vap, "%s: DELBA frame ignored for non-HT association)\n", __func__);
            return 0;
        }
        if (blen < 6)
            return too_short(vap);
        // The DELBA parameters hold the TID in the top four bits and the initiator flag in bit 11:
        // 0x5800 is TID 5 from the initiator.
        ACT_DPRINTF(vap, "%s: DELBA action mgt frame. TID %d, initiator %d, reason code %d\n", __func__,
                    kdl_le16(body + 2) >> 12, (kdl_le16(body + 2) >> 11) & 1, kdl_le16(body + 4));
        if (ic->ic_delba_receive)
            ic->ic_delba_receive(ni, kdl_le16(body + 2), kdl_le16(body + 4));
        return 0;
    default:
        ACT_DPRINTF(vap, "%s: invalid BA action mgt frame\n", __func__);
        return refused(vap);
    }
}

// Coexistence reports matter just to an access point hearing from an HT node; on other vaps or
// from other nodes public frames are consumed silently.
int32_t recv_public(struct ieee80211_node* ni, uint8_t action, const uint8_t* body, uint32_t blen)
{
    wlan_if_t vap = ni->ni_vap;
    ACT_DPRINTF(vap, "%s: Received Coex Category, action %d\n", __func__, action);
    if (action == 14)
        ACT_DPRINTF(vap, "%s:  Recieved TDLS Discovery Response\n", __func__);
    if (vap->iv_opmode != IEEE80211_M_HOSTAP || !(ni->ni_flags & IEEE80211_NODE_HT))
        return 0;
    if (action != 0) {
        ACT_DPRINTF(vap, "%s: invalid Coex action mgt frame\n", __func__);
        return refused(vap);
    }
    /* The coexistence element (bytes 2-4) and the whole channel report
       behind it must lie in the frame. */
    if (blen < 7 || 7u + body[6] > blen)
        return too_short(vap);
    const uint8_t info = body[4];
    ACT_DPRINTF(vap,
                "%s: Element 0\ninf request = %d\t40 intolerant = %d\t20 width req = %d\tobss exempt req = %d\t"
                "obss exempt grant = %d\n",
                __func__, info & 1, (info >> 1) & 1, (info >> 2) & 1, (info >> 3) & 1, (info >> 4) & 1);
    // The channel report starts at byte 5, so its length byte is body[6]. Mask 0x6 joins the 40
    // MHz intolerant bit and the 20 MHz request bit: info 0x04 sets the flag even when no listed
    // channel matches. A later report with neither cause clears it again.
    if (bss_intol_channel_check(ni, body + 5, blen - 5) || (info & 0x6))
        ni->ni_flags |= kNodeIntolerant;
    else
        ni->ni_flags &= ~kNodeIntolerant;
    // Must follow the flag change, because the radio's width is worked out from its nodes.
    ieee80211_update_chwidth_by_nodes(ni->ni_ic);
    return 0;
}

int32_t recv_ht(struct ieee80211_node* ni, uint8_t action, const uint8_t* body, uint32_t blen)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    // This gate stands before the length checks, so frames from nodes without usable HT are
    // ignored and not counted as short.
    if (!ieee80211_node_ht_usable(ni)) {
        ACT_DPRINTF(vap, "%s: HT action mgt frame ignored for non-HT association)\n", __func__);
        return 0;
    }
    switch (action) {
    case 0: {
        if (blen < 3)
            return too_short(vap);
        // Just the value 1 means the wide setting; other values are taken as 20 MHz.
        const uint32_t width = body[2] == 1 ? 1 : 0;
        const bool changed = width != ni->ni_chwidth;
        ACT_DPRINTF(vap, "%s: HT txchwidth action mgt frame. Width %d (%s)\n", __func__, width,
                    changed ? "new" : "no change");
        // A repeated width stops here, so the radio callback and the link rate notices run on real
        // changes alone.
        if (!changed)
            return 0;
        // Stored before the callback and the rate query, so that both can work from the new width.
        ni->ni_chwidth = width;
        if (ic->ic_chwidth_change)
            ic->ic_chwidth_change(ni);
        uint32_t rx = 0, tx = 0;
        mlme_get_linkrate(ni, &rx, &tx);
        void* ctx[IEEE80211_MAX_MISC_HANDLERS];
        const struct ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
        // The handlers are copied into local arrays and called from there. Empty slots stay null,
        // hence the test on each entry.
        ieee80211_vap_misc_snapshot(vap, ctx, tab);
        for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
            if (tab[i] && tab[i]->wlan_linkrate_notify)
                tab[i]->wlan_linkrate_notify(ctx[i], rx, tx, vap);
        return 0;
    }
    case 1: {
        if (blen < 3)
            return too_short(vap);
        if (vap->iv_opmode != IEEE80211_M_HOSTAP) {
            ACT_DPRINTF(vap, "%s: HT SM pwrsave request ignored for non-AP)\n", __func__);
            return 0;
        }
        // Bit 0 enables SM power save and bit 1 selects dynamic mode.
        const uint8_t ctl = body[2];
        const uint16_t field = ni->ni_htcap & IEEE80211_HTCAP_C_SM_MASK;
        uint8_t update = 0;
        uint16_t want;
        // The wanted capability bits are 0x4 for dynamic, 0x0 for static and 0xC for disabled. A
        // control byte of 0x2, mode without enable, counts as disabled.
        if ((ctl & 0x1) && (ctl & 0x2)) {
            want = 0x4;
            update = 4;
        } else if (ctl & 0x1) {
            want = 0x0;
            update = 2;
        } else {
            want = 0xC;
            update = 1;
        }
        // The stored capability already matches, so no rate update is started.
        if (field == want)
            return 0;
        ni->ni_htcap = (uint16_t)((ni->ni_htcap & ~IEEE80211_HTCAP_C_SM_MASK) | want);
        // Bit 0x8 marks a rate change. Dynamic mode stores 0xC, which ieee80211_update_noderates
        // decodes as smen 0, dyn 1, ratechg 1. The field must be written before that call, which
        // does nothing when it finds 0.
        ni->ni_smps_update = (uint8_t)(update | 0x8);
        ieee80211_update_noderates(ni);
        return 0;
    }
    default:
        ACT_DPRINTF(vap, "%s: invalid HT action mgt frame\n", __func__);
        return refused(vap);
    }
}

// Takes the whole frame and finds the body itself. Four bytes are needed: category, action and the
// 16-bit transaction id.
int32_t recv_sa_query(struct ieee80211_node* ni, uint8_t action, const uint8_t* frm, uint32_t len)
{
    wlan_if_t vap = ni->ni_vap;
    const uint8_t* body = frm + kHdrLen;
    const uint32_t blen = len - kHdrLen;
    if (blen < 4)
        return too_short(vap);
    const uint16_t id = kdl_le16(body + 2);
    ACT_DPRINTF(vap, "Received SA_Query action frame with action 0x%2X id 0x%2X\n", action, id);
    if (action == 0) {
        // The response repeats the id of the request so the peer can match the two. It is sent in
        // any vap role.
        struct ieee80211_action_args args = {kCatSaQuery, 1, id, 0, 0};
        ieee80211_send_action(ni, &args, nullptr);
    } else if (action == 1) {
        /* The peer still holds the association: the unprotected frame
           that started a pending query is ignored. */
        if (vap->iv_opmode == IEEE80211_M_HOSTAP)
            ieee80211_ap_saquery_response(ni, id);
        else
            ieee80211_sta_saquery_response(vap, id);
    }
    return 0;
}

// Gets the full frame because the protection test needs the header. Admission state lives in the
// radio, one time budget per access category.
int32_t recv_wmm(struct ieee80211_node* ni, uint8_t action, const uint8_t* frm, uint32_t len, uint32_t subtype)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    const uint8_t* body = frm + kHdrLen;
    const uint32_t blen = len - kHdrLen;
    // Four bytes of category, action, token and status come first, then a whole TSPEC element.
    // This holds for all actions, including unknown ones.
    if (blen < 4 + IEEE80211_TSPEC_IE_LEN)
        return too_short(vap);
    const uint8_t* tspec = body + 4;
    // TS Info starts at byte 8 of the element, behind its id, length, OUI, type, subtype and
    // version.
    const uint8_t tsinfo0 = tspec[8];
    const uint8_t tsinfo1 = tspec[9];
    struct ieee80211_radio_txrx* rdp = &ic->ic_dp;
    const struct ieee80211_vap_qos_hooks* hooks = ieee80211_vap_qos_hooks_of(vap);
    void* ctx = ieee80211_vap_qos_ctx(vap);
    // When this is true, hooks is known to be non-null, which is why the later tests go straight
    // to its members.
    const bool lifetime = hooks && hooks->msdu_lifetime_enabled && hooks->msdu_lifetime_enabled(ctx);
    switch (action) {
    case 0:
        ACT_DPRINTF(vap, "%s: ADDTS request: TSID %d, UP %d\n", __func__, (tsinfo0 >> 1) & 0x0F, (tsinfo1 >> 3) & 7);
        return 0;
    case 1: {
        // A station refuses an ADDTS response in the clear when the hook demands protection. The
        // hook is called with a null node here, unlike in robust_frame_acceptable.
        if (vap->iv_opmode == IEEE80211_M_STA && hooks && hooks->pmf_required &&
            hooks->pmf_required(vap, nullptr, frm, subtype) && !(frm[1] & kFc1Protected)) {
            ACT_DPRINTF(vap, "%s: QoS action mgt frame is not encrypted\n", __func__);
            return refused(vap);
        }
        const uint8_t ac = ac_of_up((uint8_t)(tsinfo1 >> 3));
        // A nonzero status means the stream was not admitted. With rp_wmm_ac set and no lifetime
        // handling, the earlier admission state is left as it is; otherwise it is cleared.
        if (body[3] != 0) {
            if (ic->ic_config.rp_wmm_ac && !lifetime)
                return 0;
            rdp->admittedtime[ac] = 0;
            rdp->usedtime[ac] = 0;
            ic->ic_ts_admitted = 0;
            if (lifetime && hooks->admission_state)
                hooks->admission_state(ctx, 0);
            if (lifetime && hooks->status_notify)
                hooks->status_notify(ctx, 32);
            return 0;
        }
        ieee80211_store_tspec_ie(vap, tspec);
        ic->ic_ts_admitted = 1;
        // The accounting period restarts together with the used time, so time spent before the
        // admission does not count against the new budget.
        rdp->acct_reset_ms = (uint32_t)os_get_timestamp_ms();
        rdp->usedtime[ac] = 0;
        // Medium time is the last two bytes of the 55-byte TSPEC body, in units of 32
        // microseconds: a value of 100 admits 3200. The largest, 65535, gives 2097120 and fits in
        // 32 bits.
        rdp->admittedtime[ac] = (uint32_t)kdl_le16(tspec + 8 + 53) * 32;
        if (lifetime && hooks->admission_state)
            hooks->admission_state(ctx, 1);
        return 0;
    }
    // DELTS: the stored TSPEC and the admitted flag are dropped for the radio, and the budget of
    // the TSID's access category is zeroed. TS Info byte 0 of 0x0C is TSID 6, hence category 3.
    case 2: {
        memset(ic->ic_tspec, 0, sizeof(ic->ic_tspec));
        ic->ic_ts_admitted = 0;
        const uint8_t ac = ac_of_tsid((uint8_t)((tsinfo0 >> 1) & 0x0F));
        rdp->admittedtime[ac] = 0;
        rdp->usedtime[ac] = 0;
        if (lifetime && hooks->admission_state)
            hooks->admission_state(ctx, 0);
        return 0;
    }
    default:
        ACT_DPRINTF(vap, "%s: invalid WME action mgt frame\n", __func__);
        return refused(vap);
    }
}

}  // namespace

// Returns 1 if the report names a channel in the node's band that the radio also has, else 0. ie
// points at the element id and len is what is left of the frame from there.
int bss_intol_channel_check(struct ieee80211_node* ni, const uint8_t* ie, uint32_t len)
{
    wlan_dev_t ic = ni->ni_ic;
    if (len < 2 || ie[1] <= 1)
        return 0;
    // The element length also counts the regulatory class at ie[2]; the channels start at ie[3]. A
    // length of 4 means three channels.
    uint32_t count = (uint32_t)ie[1] - 1;
    // Cuts the list to the bytes present: with len 5 and a count of 3, two channels are read.
    if (3 + count > len)
        count = len > 3 ? len - 3 : 0;
    // Channel numbers below 16 are taken as 2.4 GHz. A node without a real channel counts as not
    // 2.4 GHz.
    const bool node_24 = ieee80211_chan_is_real(ni->ni_chan) && ni->ni_chan->ic_ieee < 16;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t ch = ie[3 + i];
        // Channels of the other band do not affect this node's BSS.
        if ((ch < 16) != node_24)
            continue;
        for (int32_t c = 0; c < ic->ic_nchans; c++) {
            if (ic->ic_channels[c].ic_ieee == ch) {
                ACT_DPRINTF(ni->ni_vap, "%s: Found intolerant channel %d\n", __func__, ch);
                return 1;
            }
        }
    }
    return 0;
}

// Passes a pending power save change to the radio and clears it; without a pending change the call
// does nothing, so it may be repeated.
void ieee80211_update_noderates(struct ieee80211_node* ni)
{
    const uint8_t pending = ni->ni_smps_update;
    if (!pending)
        return;
    const int smen = pending & 0x1;
    // Bit 0x1 wins over 0x4. The static value 0xA has neither, so smen and dyn are both 0 and just
    // ratechg is 1.
    const int dyn = !(pending & 0x1) && (pending & 0x4);
    const int ratechg = (pending & 0x8) != 0;
    ACT_DPRINTF(ni->ni_vap, "%s: updating rates: smen %d dyn %d ratechg %d \n", __func__, smen, dyn, ratechg);
    if (ni->ni_ic->ic_sm_pwrsave_update)
        ni->ni_ic->ic_sm_pwrsave_update(ni, smen, dyn, ratechg);
    // Cleared even when the radio has no callback.
    ni->ni_smps_update = 0;
}

void ieee80211_recv_wnm_action(wlan_if_t, struct ieee80211_node*, uint8_t, const uint8_t*, uint32_t) {}

int32_t ieee80211_recv_action(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                              struct ieee80211_rx_status* rs)
{
    (void)rs;
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    const uint8_t* frm = wbuf->data;
    const uint32_t len = wbuf->pktlen;
    // Has to come before any address is read from the header.
    if (len < kHdrLen)
        return too_short(vap);
    // The third address must be the node's BSSID; four-address peers are exempt.
    if (memcmp(frm + 16, ni->ni_bssid, IEEE80211_ADDR_LEN) != 0 && !(ni->ni_flags & kNodeWds)) {
        ACT_DPRINTF(vap, "action frame not in same BSS\n");
        return KEL_STATUS_INVALID_PARAMETER;
    }
    if (!ieee80211_vap_is_ready(vap)) {
        vap->iv_mgmt_rx.stats.is_rx_tooshort++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    const uint8_t* body = frm + kHdrLen;
    const uint32_t blen = len - kHdrLen;
    if (blen < 2)
        return too_short(vap);
    const uint8_t cat = body[0];
    const uint8_t action = body[1];
    // Counted before the receiver and protection checks, so frames they reject are in this count
    // too.
    vap->iv_mgmt_rx.stats.is_rx_action++;
    ACT_DPRINTF(vap, "%s: action mgt frame (cat %d, act %d)\n", __func__, cat, action);
    // The frame must be addressed to this vap. The one exception is broadcast spectrum management
    // with action 1 or 4, so a broadcast SA Query, for example, is rejected.
    if (memcmp(frm + 4, vap->iv_myaddr, IEEE80211_ADDR_LEN) != 0) {
        const bool csa_broadcast = memcmp(frm + 4, kBroadcast, IEEE80211_ADDR_LEN) == 0 && cat == kCatSpectrum &&
                                   (action == 1 || action == 4);
        if (!csa_broadcast)
            return KEL_STATUS_INVALID_PARAMETER;
    }
    // Must precede the dispatch, or an unprotected frame could change block ack or SA Query state
    // on a protected link.
    if (robust_category(cat) && !robust_frame_acceptable(ni, frm, len, subtype)) {
        ACT_DPRINTF(vap, "%s: robust action frame (cat %d) is not protected\n", __func__, cat);
        return KEL_STATUS_INVALID_PARAMETER;
    }

    switch (cat) {
    case kCatSpectrum:
        // A nonzero result from the element parser passes the event to the MLME with kCsaFailMs.
        // Other spectrum actions are consumed without effect.
        if (action == 4 && ieee80211_process_csa_ecsa_ie(ni, body, blen) != 0)
            ieee80211_mlme_recv_csa(ni, kCsaFailMs);
        return 0;
    case kCatQos:
        ACT_DPRINTF(vap, "%s: QoS action mgt frames not supported\n", __func__);
        return refused(vap);
    case kCatBa:
        return recv_block_ack(ni, action, body, blen);
    case kCatPublic:
        return recv_public(ni, action, body, blen);
    case kCatRm:
        // With rp_rrm off, radio measurement frames are consumed unread.
        if (ic->ic_config.rp_rrm)
            ieee80211_rrm_recv_action(vap, ni, action, body, blen);
        return 0;
    case kCatHt:
        return recv_ht(ni, action, body, blen);
    case kCatSaQuery:
        return recv_sa_query(ni, action, frm, len);
    case kCatWnm:
        ieee80211_recv_wnm_action(vap, ni, action, body, blen);
        return 0;
    case kCatWmm:
        return recv_wmm(ni, action, frm, len, subtype);
    default:
        ACT_DPRINTF(vap, "%s: action mgt frame has invalid category %d\n", __func__, cat);
        return refused(vap);
    }
}
