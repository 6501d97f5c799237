// The adapter's transmit paths: every frame is prepared (encrypted when a key
// applies, its transmit control filled) before the device layer's tx_start
// queues it; every buffer that does not reach the device layer is completed
// as failed here, exactly once.
#include "umac/adapter/kel_tx.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_amsdu.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/proto/ieee80211_utils.h"

// Carries management frames and data frames to the device layer by two entry points that share
// kel_tx_prepare and start. Data first passes through U-APSD marking, A-MSDU aggregation and
// encapsulation, which may yield a chain of fragments sent one by one. The transmit control sits
// in the buffer's own context area and is filled anew for each frame. Preparing and starting never
// complete a buffer; on failure the entry point does so, and after a successful start the buffer
// belongs to the device layer.
#define TX_PRINT(kr, ...) IEEE80211_IC_DPRINTF(&(kr)->radio, IEEE80211_MSG_DEBUG, __VA_ARGS__)

static_assert(sizeof(kel_tx_control) <= WBUF_CONTEXT_BYTES, "the transmit control lives in the context area");

namespace {

constexpr NTSTATUS kTxFailed = STATUS_UNSUCCESSFUL;

/* Device key type by cipher id. */
constexpr uint32_t kKeyTypeByCipher[IEEE80211_CIPHER_MAX] = {1, 3, 2, 2, 4, 1, 0, 0};

void complete_failed(wbuf* buf)
{
    static const ieee80211_tx_status failed = {IEEE80211_TX_ERROR, 0};
    ieee80211_tx_complete_wbuf(buf, &failed);
}

NTSTATUS start(kel_net80211_radio* kr, wbuf* buf, kel_tx_control* txctl)
{
    return KEL_DEV_CALL(kr, tx_start, kTxFailed, buf, txctl);
}

/* Pass-through or raw vaps: the protocol layer does no privacy here. */
bool vap_skips_privacy(const ieee80211_vap* vap)
{
    // For these vaps kel_tx_prepare leaves the key index at all ones and skips encryption, even if
    // the header has the protected bit set.
    return (vap->iv_flags_ext & 0x1000) || (ieee80211_vap_flags_ext2(vap) & 0x20000);
}

/* A disassociation or deauthentication: the link to its receiver ends. */
bool goodbye_subtype(uint8_t fc0)
{
    const uint8_t subtype = fc0 & IEEE80211_FC0_SUBTYPE_MASK;
    // Type and subtype are both compared because the same subtype bits recur under control and
    // data frames.
    return (fc0 & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT &&
           (subtype == IEEE80211_FC0_SUBTYPE_DEAUTH || subtype == IEEE80211_FC0_SUBTYPE_DISASSOC);
}

bool protected_mgmt_subtype(uint8_t fc0)
{
    if ((fc0 & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_MGT)
        return false;
    uint8_t subtype = fc0 & IEEE80211_FC0_SUBTYPE_MASK;
    // These are the management frames that 802.11 protects as robust ones; kel_tx_prepare gives
    // them a second key index.
    return subtype == IEEE80211_FC0_SUBTYPE_DEAUTH || subtype == IEEE80211_FC0_SUBTYPE_DISASSOC ||
           subtype == IEEE80211_FC0_SUBTYPE_ACTION;
}

}  // namespace

// The control shares the buffer's lifetime, so it must not be read once the buffer has been handed
// over or completed.
kel_tx_control* kel_txctl_of(wbuf* buf) { return reinterpret_cast<kel_tx_control*>(buf->context); }

// Maps the first frame control byte to a row of kel_frame_class_table. A reserved type yields
// KEL_FC_COUNT, which is no valid row, so callers must test for it before indexing.
uint32_t kel_frame_class(uint8_t fc0)
{
    uint8_t subtype = fc0 & IEEE80211_FC0_SUBTYPE_MASK;
    switch (fc0 & IEEE80211_FC0_TYPE_MASK) {
    case IEEE80211_FC0_TYPE_MGT:
        switch (subtype) {
        case IEEE80211_FC0_SUBTYPE_BEACON:
            return KEL_FC_BEACON;
        case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
            return KEL_FC_PROBE_RESP;
        case IEEE80211_FC0_SUBTYPE_PROBE_REQ:
            return KEL_FC_PROBE_REQ;
        case IEEE80211_FC0_SUBTYPE_ATIM:
            return KEL_FC_ATIM;
        default:
            return KEL_FC_MGT_OTHER;
        }
    case IEEE80211_FC0_TYPE_CTL:
        if (subtype == IEEE80211_FC0_SUBTYPE_PS_POLL)
            return KEL_FC_PS_POLL;
        return subtype == IEEE80211_FC0_SUBTYPE_BAR ? KEL_FC_BAR : KEL_FC_CTL_OTHER;
    case IEEE80211_FC0_TYPE_DATA:
        // The match is exact, so only plain null data (0x48) lands here. A QoS null frame (0xC8)
        // has the QoS bit set and is classed as QoS data.
        if (subtype == IEEE80211_FC0_SUBTYPE_NODATA)
            return KEL_FC_NULL_DATA;
        return (subtype & IEEE80211_FC0_SUBTYPE_QOS) ? KEL_FC_QOS_DATA : KEL_FC_DATA_OTHER;
    default:
        return KEL_FC_COUNT;
    }
}

// Needs a buffer whose node has a vap. It resets the whole control, so anything a caller adds,
// such as the an pointer, must be set afterwards. A failure may come after the frame was already
// encrypted, and completing it is left to the caller.
NTSTATUS kel_tx_prepare(ieee80211_radio* ic, wbuf* buf, uint16_t nextfraglen, kel_tx_control* txctl)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    auto* ni = static_cast<ieee80211_node*>(buf->node);
    ieee80211_vap* vap = ni->ni_vap;
    *txctl = kel_tx_control{};

    /* Every field read below lies within the frame's own header. */
    if (!buf->data || buf->pktlen < 10 || buf->pktlen < ieee80211_hdrsize_any(buf->data))
        return kTxFailed;
    uint8_t* hdr = buf->data;
    const bool group = ieee80211_is_multicast(hdr + IEEE80211_HDR_ADDR1);
    if (group)
        txctl->flags |= KEL_TXCTL_F_GROUP;
    // The last fragment has no more-fragments bit and is recognised by its nonzero fragment
    // number. This must be known before the key step, where the TKIP MIC length depends on it.
    if ((hdr[1] & IEEE80211_FC1_MORE_FRAG) ||
        (buf->pktlen >= IEEE80211_HDR_LEN && (hdr[IEEE80211_HDR_SEQ] & 0x0F)))
        txctl->flags2 |= KEL_TXCTL_F2_FRAG;

    uint32_t hdrlen = ieee80211_hdrsize(hdr);
    // Taken before encryption, since the cipher's bytes are added by hand below. The subtracted
    // amount is 2 for a 26-byte QoS header, the same 2 that pad it to 28, and 0 for a 24-byte one.
    uint32_t paylen = buf->pktlen - (hdrlen & 3);
    uint32_t keyix = 0xFFFFFFFF;
    uint32_t keytype = 0;

    if (vap_skips_privacy(vap)) {
        keyix = 0xFFFFFFFF;
    } else if (hdr[1] & IEEE80211_FC1_PROTECTED) {
        ieee80211_crypto_key* k = ieee80211_crypto_encap(ni, buf);
        if (!k) {
            TX_PRINT(kr, "%s: ieee80211_crypto_encap failed \n", __func__);
            return kTxFailed;
        }
        // Encapsulation may have moved the start of the frame, so the header pointer is fetched
        // again.
        hdr = buf->data;
        const ieee80211_cipher_template* cip = k->wk_cipher;
        const bool tkip = cip->ic_cipher == IEEE80211_CIPHER_TKIP;
        paylen += cip->ic_header + cip->ic_trailer;
        // No MIC length is added when software makes the MIC, nor for TKIP fragments, because the
        // Michael MIC covers the whole MSDU and not each fragment.
        if (!(k->wk_flags & IEEE80211_KEY_SWMIC) && !(tkip && (txctl->flags2 & KEL_TXCTL_F2_FRAG)))
            paylen += cip->ic_miclen;
        // Cipher ids beyond the table give key type 0 instead of reading past its end.
        keytype = cip->ic_cipher < IEEE80211_CIPHER_MAX ? kKeyTypeByCipher[cip->ic_cipher] : 0;
        // With a mapping key, deauthentication, disassociation and action frames use the key's
        // second index and key type 0. Under TKIP their length also grows by 14.
        if ((k->wk_flags & IEEE80211_KEY_MAPPING) && protected_mgmt_subtype(hdr[0])) {
            keyix = k->wk_keyix2;
            keytype = 0;
            if (tkip) {
                TX_PRINT(kr, "%s: extend MHDR IE\n", __func__);
                paylen += 14;
            }
        } else {
            keyix = k->wk_keyix;
        }
    } else if (ni->ni_ucastkey.wk_cipher && ni->ni_ucastkey.wk_cipher->ic_cipher != IEEE80211_CIPHER_NONE &&
               ni->ni_ucastkey.wk_keyix != IEEE80211_KEYIX_NONE) {
        // An unprotected frame still names the node's key slot if one is assigned, but its key
        // type stays 0 and no cipher length is added.
        keyix = ni->ni_ucastkey.wk_keyix;
    }

    // For a QoS frame of 128 bytes with a 26-byte header, and a cipher with header 8, trailer 0
    // and a hardware MIC of 8: 128 - 2 + 16 = 142, and the final 4 make 146.
    txctl->frmlen = (uint16_t)(paylen + 4);
    txctl->keyix = keyix;
    txctl->keytype = keytype;
    txctl->txpower = ni->ni_txpower;
    txctl->nextfraglen = nextfraglen;

    // Short preamble needs the radio's setting, no overriding 0x200000 flag, and the peer's own
    // support, which is bit 0x20 of the 802.11 capability field.
    if ((ieee80211_ic_flags_get(ic) & 0x40000) && !(ieee80211_ic_flags_get(ic) & 0x200000) && (ni->ni_capinfo & 0x20))
        txctl->flags |= KEL_TXCTL_F_SHORT_PREAMBLE;

    /* The goodbye is not queued behind data that would only follow it. */
    if (!group && goodbye_subtype(hdr[0]))
        txctl->flags2 |= KEL_TXCTL_F2_ENDS_LINK;

    uint32_t cls = kel_frame_class(hdr[0]);
    if (cls == KEL_FC_COUNT) {
        TX_PRINT(kr, "bogus frame type 0x%x (%s)\n", hdr[0], __func__);
        return kTxFailed;
    }
    const uint8_t* row = kel_frame_class_table[cls];
    if (row[KEL_FCC_F2_A])
        txctl->flags2 |= KEL_TXCTL_F2_CLASS_A;
    if (row[KEL_FCC_F2_B])
        txctl->flags2 |= KEL_TXCTL_F2_CLASS_B;
    if (row[KEL_FCC_RATE_10])
        txctl->flags |= 0x10;
    if (row[KEL_FCC_RATE_8])
        txctl->flags |= 0x8;
    if (row[KEL_FCC_RATE_1])
        txctl->flags |= 0x1;
    if (row[KEL_FCC_RATE_4])
        txctl->flags |= KEL_TXCTL_F_FIXED_RATE;
    txctl->atype = row[KEL_FCC_ATYPE];
    // The mask keeps the category within the four queue entries indexed later. QoS data replaces
    // this value with the buffer's priority.
    uint32_t ac = row[KEL_FCC_AC] & 3;

    if (cls == KEL_FC_DATA_OTHER || cls == KEL_FC_QOS_DATA) {
        // Besides fixing the rate, this keeps the frame out of A-MPDU aggregation, as the test at
        // the end of this block requires the flag to be clear.
        if (buf->flags & IEEE80211_WBUF_RATE_OVERRIDE)
            txctl->flags |= KEL_TXCTL_F_FIXED_RATE;
        if (group)
            txctl->mcast_rate = vap->iv_dp.mcast_rate;
        if (cls == KEL_FC_QOS_DATA) {
            ac = buf->priority & 3;
            if (ic->ic_dp.wme_noack[ac])
                txctl->desc_flags |= KEL_TXDESC_NOACK;
        } else {
            buf->priority = 0;
        }
        // LDPC is used only if both ends announce it; the radio's bit is the one
        // kel_net80211_ldpc_change maintains.
        if ((ic->ic_htcap & 0x1) && (ni->ni_htcap & 0x1))
            txctl->desc_flags |= KEL_TXDESC_LDPC;
        if (!group && !(txctl->flags & KEL_TXCTL_F_FIXED_RATE) && (ni->ni_flags & IEEE80211_NODE_HT))
            txctl->flags2 |= KEL_TXCTL_F2_AMPDU;
    }

    if (txctl->flags & KEL_TXCTL_F_FIXED_RATE) {
        // The node's rate applies only on a station vap. If the vap's management rate also applies
        // it is written second and wins.
        if (row[KEL_FCC_NODE_RATE] && vap->iv_opmode == IEEE80211_M_STA && ni->ni_dp.rate_override)
            txctl->fixed_rate = ni->ni_dp.rate_override;
        if (row[KEL_FCC_VAP_RATE] && vap->iv_dp.mgt_rate)
            txctl->fixed_rate = (uint8_t)vap->iv_dp.mgt_rate;
    }

    txctl->qnum = (int32_t)kr->ac_qnum[ac];
    // uapsd_step sets this flag, so here it marks a frame for the U-APSD queue, whatever category
    // was chosen above.
    if (buf->flags & IEEE80211_WBUF_NO_AMSDU) {
        txctl->flags2 |= KEL_TXCTL_F2_UAPSD;
        txctl->qnum = (int32_t)kr->uapsd_qnum;
    }
    txctl->if_id = (int32_t)kel_if_id_of(vap);
    if (vap->iv_dp.ps_sta_count)
        txctl->flags2 |= KEL_TXCTL_F2_MCASTQ;

    // Group frames get no acknowledgement, so they also skip RTS and CTS. For the rest the
    // threshold is compared with the final length, cipher bytes included: at a threshold of 2346,
    // a frame of 2347 uses RTS and one of 2346 does not unless the protection mode asks for it.
    if (group) {
        txctl->desc_flags |= KEL_TXDESC_NOACK;
    } else if (txctl->frmlen > vap->iv_dp.rts_threshold || ic->ic_protmode == IEEE80211_PROT_RTSCTS) {
        txctl->desc_flags |= KEL_TXDESC_RTSENA;
    } else if (ic->ic_protmode == IEEE80211_PROT_CTSONLY) {
        txctl->desc_flags |= KEL_TXDESC_CTSENA;
    }
    if (buf->flags & IEEE80211_WBUF_SMPS)
        txctl->desc_flags |= KEL_TXDESC_CTS_OPTION;
    return STATUS_SUCCESS;
}

int kel_tx_mgt_send(ieee80211_radio* ic, void* frame)
{
    kel_net80211_radio* kr = KEL_RADIO(ic);
    auto* buf = static_cast<wbuf*>(frame);
    kel_tx_control* txctl = kel_txctl_of(buf);
    NTSTATUS status = kel_tx_prepare(ic, buf, 0, txctl);
    if (status == STATUS_SUCCESS) {
        // Set only now because kel_tx_prepare clears the control.
        txctl->an = kel_an_of(static_cast<ieee80211_node*>(buf->node));
        status = start(kr, buf, txctl);
        if (status == STATUS_SUCCESS)
            return 0;
        TX_PRINT(kr, "%s: send mgt frame failed \n", __func__);
    }
    // Failures of preparing and of starting meet here, so the buffer is completed once; the
    // successful path has already returned.
    complete_failed(buf);
    return status;
}

namespace {

/* U-APSD: a frame for a node asleep in U-APSD power save on a
   delivery-enabled category goes to the U-APSD queue. */
void uapsd_step(ieee80211_node* ni, wbuf* buf, uint32_t tim_a, uint32_t tim_b)
{
    const uint32_t ac = buf->priority & 3;
    if (!(ni->ni_flags & 0x80) || !(ni->ni_dp.uapsd_flags & (1u << ac)))
        return;
    // The first flag steers the frame to the U-APSD queue when kel_tx_prepare runs later, so this
    // step must come before it.
    buf->flags |= IEEE80211_WBUF_NO_AMSDU | IEEE80211_WBUF_UAPSD_HELD;
    ni->ni_dp.uapsd_frames++;
    ieee80211_vap* vap = ni->ni_vap;
    // The TIM is raised only if all four categories are delivery-enabled, as with uapsd_flags 0xF.
    // With 0x7 the bit is left alone, since 802.11 then reserves it for traffic of the other
    // categories.
    if ((ni->ni_dp.uapsd_flags & 0xF) == 0xF && vap->iv_dp.set_tim)
        vap->iv_dp.set_tim(ni, 1, tim_a, tim_b);
}

void auto_addba(kel_net80211_radio* kr, ieee80211_node* ni, wbuf* buf)
{
    const uint8_t tid = buf->tid;
    const uint32_t ac = ieee80211_tid_to_ac(tid);
    // No block-ack session is requested for a delivery-enabled category or for a frame with a rate
    // override, which kel_tx_prepare would not mark for A-MPDU anyway.
    if ((ni->ni_dp.uapsd_flags & (1u << ac)) || (buf->flags & IEEE80211_WBUF_RATE_OVERRIDE) ||
        (ni->ni_flags & 0x10))
        return;
    // The device layer decides, per node and TID, whether a request is due now.
    if (!KEL_DEV_CALL(kr, tx_aggr_check, 0u, kel_an_of(ni), tid))
        return;
    ieee80211_action_args args{};
    args.category = IEEE80211_ACTION_CAT_BA;
    args.action = IEEE80211_ACTION_BA_ADDBA_REQUEST;
    args.first = tid;
    args.second = 64;
    args.third = 0;
    ieee80211_send_action(ni, &args, nullptr);
}

}  // namespace

// Sends one data buffer, taking ownership whatever the result. tim_a and tim_b are merely passed
// on to the vap's set_tim callback.
NTSTATUS kel_tx_send(wbuf* buf, uint32_t tim_a, uint32_t tim_b)
{
    auto* ni = static_cast<ieee80211_node*>(buf->node);
    ieee80211_radio* ic = ni->ni_ic;
    kel_net80211_radio* kr = KEL_RADIO(ic);

    uapsd_step(ni, buf, tim_a, tim_b);

    if (ieee80211_node_ht_usable(ni) && KEL_DEV_CALL(kr, node_tid_aggr_flag, 0u, kel_an_of(ni), buf->tid)) {
        // The aggregator may hand back a different buffer, hence the reassignment. Null means
        // there is nothing to send now, which counts as success.
        buf = kel_amsdu_send(buf);
        if (!buf)
            return STATUS_SUCCESS;
    }

    wbuf* chain = ieee80211_encap(ni, buf);
    if (!chain) {
        /* The encapsulation completed every buffer of the chain already. */
        TX_PRINT(kr, "%s: ieee80211_encap failed \n", __func__);
        return kTxFailed;
    }

    // One check serves the whole chain, using the TID of its first buffer.
    if (ieee80211_node_ht_usable(ni) && ic->ic_addba_mode == 0)
        auto_addba(kr, ni, chain);

    for (wbuf* b = chain; b;) {
        // Saved first, because b may no longer be touched once the device layer has accepted it.
        wbuf* next = b->next;
        kel_tx_control* txctl = kel_txctl_of(b);
        // The next fragment's length is read before that fragment is prepared, so it does not yet
        // include any cipher bytes added there.
        NTSTATUS status = kel_tx_prepare(ic, b, next ? next->pktlen : 0, txctl);
        if (status == STATUS_SUCCESS) {
            txctl->an = kel_an_of(static_cast<ieee80211_node*>(b->node));
            // The device layer gets each fragment as a single buffer. If it refuses, the link is
            // restored so that the failure path below can still reach the rest of the chain.
            b->next = nullptr;
            status = start(kr, b, txctl);
            if (status != STATUS_SUCCESS)
                b->next = next;
        }
        if (status != STATUS_SUCCESS) {
            // Completes this fragment and those after it. Earlier fragments already belong to the
            // device layer and are left alone, though the call as a whole reports failure.
            ieee80211_tx_complete_chain_failed(b);
            return kTxFailed;
        }
        b = next;
    }
    return STATUS_SUCCESS;
}
