// Service discovery: the GAS Initial Request and Response with the P2P
// vendor ANQP element, sent straight through the action-frame path (not
// the machine's transmits) and never retried.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Builds the two service discovery frames in a heap record and hands them to the action-frame
// path. Both senders follow the same course: alloc_record, fill rec->frame through a bounded
// p2p_buf, patch the length fields once the content is known, then send_record. From send_record
// on, the record belongs to the completion handler, which frees it whether the frame went out or
// not, so a sender must not touch it afterwards. Before that point a sender that fails frees the
// record itself.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

#define P2P_ELEMID_ADV_PROTO 108
#define P2P_ANQP_VENDOR_INFO_ID 0xDDDD
#define P2P_SD_OUI_SUBTYPE 9

// Stores the low byte first and drops anything above 16 bits: 0x0123 becomes 23 01.
static void put_le16_at(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

/* The vendor ANQP element: info id, length, OUI, subtype, update indicator,
   the TLV bytes. */
static void add_anqp(struct p2p_buf* b, uint16_t update_indicator, const struct p2p_buf* tlvs)
{
    p2p_buf_put_le16(b, P2P_ANQP_VENDOR_INFO_ID);
    // The length is not known yet, so its two bytes are reserved and filled in at the end. The
    // reservation yields null when the buffer is full, hence the check before the patch.
    uint8_t* len = p2p_buf_reserve(b, 2);
    // Counting starts behind the length field, so the info id and the length itself are left out.
    // OUI, subtype and update indicator make 6 bytes; 10 bytes of TLVs give a length of 16.
    uint8_t* from = b->cursor;
    p2p_buf_put_be24(b, 0x506F9A);
    p2p_buf_put_u8(b, P2P_SD_OUI_SUBTYPE);
    p2p_buf_put_le16(b, update_indicator);
    p2p_buf_put_data(b, tlvs->start, p2p_buf_len(tlvs));
    if (len)
        put_le16_at(len, (uint32_t)(b->cursor - from));
}

static struct p2p_sd_frame_record* alloc_record(struct ieee80211_p2p_prot* prot)
{
    auto* rec = (struct p2p_sd_frame_record*)OS_MALLOC(ieee80211_ic_mem(prot->ic), sizeof(struct p2p_sd_frame_record),
                                                       nullptr);
    if (!rec)
        return nullptr;
    memset(rec, 0, sizeof(*rec));
    rec->size = sizeof(*rec);
    // The completion handler receives nothing but the record, so it finds its way back to the
    // allocator through this pointer.
    rec->prot = prot;
    return rec;
}

static int send_record(struct ieee80211_p2p_prot* prot, struct p2p_sd_frame_record* rec, const uint8_t* dest)
{
    wlan_if_t vap = prot->vap;
    const int32_t r = ieee80211_vap_send_action_frame(vap, dest, vap->iv_myaddr, nullptr, rec->frame, rec->frame_len,
                                                      p2p_send_sd_action_frame_complete_handler, rec);
    // A refused send is completed here by calling the handler with an error status, which keeps
    // the release of the record in one place. This relies on the send path not calling the handler
    // itself when it returns nonzero.
    if (r != 0) {
        P2P_DPRINTF(vap, "%s: Error=%d from ieee80211_vap_send_action_frame\n", __func__, r);
        struct ieee80211_tx_status ts = {IEEE80211_TX_ERROR, 0};
        p2p_send_sd_action_frame_complete_handler(vap, nullptr, rec, nullptr, nullptr, nullptr, &ts);
    }
    return r;
}

int wlan_p2p_send_sd_request_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest,
                                          const struct p2p_buf* tlvs)
{
    struct p2p_sd_frame_record* rec = alloc_record(prot);
    if (!rec)
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    struct p2p_buf b;
    p2p_buf_init(&b, rec->frame, sizeof(rec->frame));
    p2p_buf_put_u8(&b, 4);
    p2p_buf_put_u8(&b, P2P_GAS_INITIAL_REQUEST);
    p2p_buf_put_u8(&b, 0);
    p2p_buf_put_u8(&b, P2P_ELEMID_ADV_PROTO);
    p2p_buf_put_u8(&b, 2);
    p2p_buf_put_u8(&b, 0);
    p2p_buf_put_u8(&b, 0);
    uint8_t* qlen = p2p_buf_reserve(&b, 2);
    uint8_t* from = b.cursor;
    add_anqp(&b, 0, tlvs);
    // Running out of room shows up only here, since the put calls above are not checked one by
    // one. The test must come before qlen is written, because the reservation may have failed.
    if (!p2p_buf_ok(&b)) {
        OS_FREE(ieee80211_ic_mem(prot->ic), rec);
        return (int)STATUS_INVALID_PARAMETER;
    }
    // With an empty TLV buffer the element still takes 10 bytes (id 2, length 2, body 6), so the
    // query length is 10 and the whole frame 19 bytes.
    put_le16_at(qlen, (uint32_t)(b.cursor - from));
    rec->frame_len = p2p_buf_len(&b);
    return send_record(prot, rec, dest);
}

int wlan_p2p_send_sd_response_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest, uint8_t dialog_token,
                                           uint16_t status, uint16_t comeback_delay, uint16_t update_indicator,
                                           const struct p2p_buf* tlvs)
{
    struct p2p_sd_frame_record* rec = alloc_record(prot);
    if (!rec)
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    struct p2p_buf b;
    p2p_buf_init(&b, rec->frame, sizeof(rec->frame));
    p2p_buf_put_u8(&b, 4);
    p2p_buf_put_u8(&b, P2P_GAS_INITIAL_RESPONSE);
    p2p_buf_put_u8(&b, dialog_token);
    p2p_buf_put_le16(&b, status);
    p2p_buf_put_le16(&b, comeback_delay);
    p2p_buf_put_u8(&b, P2P_ELEMID_ADV_PROTO);
    p2p_buf_put_u8(&b, 2);
    p2p_buf_put_u8(&b, 0x7F);
    p2p_buf_put_u8(&b, 0);
    uint8_t* rlen = p2p_buf_reserve(&b, 2);
    uint8_t* from = b.cursor;
    // A null tlvs leaves the element out altogether: the response length is then 0 and the frame
    // 13 bytes long. An empty but non-null buffer gives a length of 10 instead.
    if (tlvs)
        add_anqp(&b, update_indicator, tlvs);
    if (!p2p_buf_ok(&b)) {
        OS_FREE(ieee80211_ic_mem(prot->ic), rec);
        return (int)STATUS_INVALID_PARAMETER;
    }
    put_le16_at(rlen, (uint32_t)(b.cursor - from));
    rec->frame_len = p2p_buf_len(&b);
    return send_record(prot, rec, dest);
}

void p2p_send_sd_action_frame_complete_handler(wlan_if_t, struct wbuf*, void* arg, const uint8_t*, const uint8_t*,
                                               const uint8_t*, const struct ieee80211_tx_status* ts)
{
    auto* rec = (struct p2p_sd_frame_record*)arg;
    struct ieee80211_p2p_prot* prot = rec->prot;
    // A missing status counts as an error. The flags only decide whether a line is logged; the
    // record is freed in either case.
    const uint32_t flags = ts ? ts->ts_flags : IEEE80211_TX_ERROR;
    if (flags)
        P2P_DPRINTF(prot->vap, "%s: Error, tx_flags %x - sd request action frame\n", __func__, flags);
    OS_FREE(ieee80211_ic_mem(prot->ic), rec);
}
