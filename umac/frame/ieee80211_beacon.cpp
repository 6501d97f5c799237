/*
 * Builds an 802.11 beacon as a template in a transmit buffer and patches it in place for later
 * transmissions. The build lays out header and body and records in the offsets structure where the
 * changeable elements sit. An update rewrites same-size fields at those positions and shifts the
 * frame's tail when the TIM, the channel switch announcement or the application elements change
 * length. Offsets and buffer therefore belong together and have to be passed as the pair that was
 * built. A completed channel switch rebuilds the template, and a copy of the frame can be kept for
 * later queries.
 */
#include "umac/frame/ieee80211_beacon.h"

#include <string.h>

#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_pause.h"

#define BCN_PRINT(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_POWER, __VA_ARGS__)

namespace {

constexpr uint8_t kFcBeacon = 0x80;
constexpr uint16_t kMgmtSeqTid = 16;
constexpr uint8_t kElemTim = 5;
constexpr uint8_t kElemCsa = 37;
constexpr uint32_t kCsaLen = 5;
constexpr uint32_t kTimFixed = 5;           // id, length, DTIM count, DTIM period, bitmap control
constexpr uint32_t kTimBitmapMax = 251;     // the element's length byte holds bitmap + 3
constexpr uint32_t kBeaconMax = IEEE80211_MGMT_FRAME_MAX;
constexpr uint32_t kHtChanFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

// Writes byte by byte, so the field is little-endian at any alignment: 0x0411 becomes 11 04.
// Returns the position behind the field.
uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

// Radio and vap both have to allow it. The answer is read again on each update, so it can differ
// from the one the template was built with.
bool spectrum_on(wlan_if_t vap)
{
    return (vap->iv_ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) &&
           (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_SPECTRUM_MGMT);
}

bool ht_bss(wlan_if_t vap)
{
    const struct ieee80211_chan* c = vap->iv_bsschan;
    return ieee80211_chan_is_real(c) && (c->ic_flags & kHtChanFlags) && ieee80211_vap_ht_allowed(vap);
}

bool wme_ap(wlan_if_t vap)
{
    return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) &&
           (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP);
}

// Derives the bits from the current flags and keeps no state. An access point with privacy and
// short slot set gives 0x0001 | 0x0010 | 0x0400 = 0x0411. The short preamble bit also needs a real
// 2 GHz channel, so the value can change with the channel.
uint16_t capinfo_of(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    const struct ieee80211_chan* bc = vap->iv_bsschan;
    uint16_t cap = (vap->iv_opmode == IEEE80211_M_IBSS && !ic->ic_ibss_ap_mode) ? 0x0002 : 0x0001;
    if (ieee80211_vap_flags_get(vap) & IEEE80211_F_PRIVACY)
        cap |= 0x0010;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) && ieee80211_chan_is_real(bc) &&
        (bc->ic_flags & IEEE80211_CHAN_2GHZ))
        cap |= 0x0020;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT) && !(vap->iv_flags_ext & IEEE80211_FEXT_PUREB))
        cap |= 0x0400;
    if (spectrum_on(vap))
        cap |= 0x0100;
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_RRM)
        cap |= 0x1000;
    return cap;
}

/* The beacon interval and capability fields. */
void write_fixed(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo)
{
    put_le16(bo->bo_intval, ni->ni_intval);
    put_le16(bo->bo_caps, capinfo_of(ni->ni_vap));
}

/* Every position at or after from moves by delta. */
void shift_positions(struct ieee80211_beacon_offsets* bo, const uint8_t* from, int32_t delta)
{
    // A position kept in the offsets structure has to be in this list, or it would still name the
    // old place after a move. Null marks an element the template does not have.
    uint8_t** all[] = {&bo->bo_intval, &bo->bo_caps, &bo->bo_tim, &bo->bo_wme, &bo->bo_tim_trailer,
                       &bo->bo_chanswitch, &bo->bo_maker, &bo->bo_after_maker, &bo->bo_erp, &bo->bo_htinfo,
                       &bo->bo_htinfo_vendor, &bo->bo_appie, &bo->bo_obss, &bo->bo_extcap, &bo->bo_htcap};
    for (uint8_t** p : all) {
        // A position equal to from moves too. A caller inserting at from has to put back the
        // positions meant to stay there, as update_csa does.
        if (*p && *p >= from)
            *p += delta;
    }
}

/* Room of the beacon buffer for a frame growing by delta. */
bool fits_growth(const struct wbuf* buf, int32_t delta)
{
    // The limit is the smaller of the space behind buf->data and kBeaconMax, the same bound
    // frame_limit gives the builder. Comparing first keeps the unsigned subtraction from wrapping.
    const uint32_t used = (uint32_t)(buf->data - buf->buf_start);
    const uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    const uint32_t limit = room < kBeaconMax ? room : kBeaconMax;
    // Signed arithmetic lets a shrinking element pass: 300 bytes with delta -4 compares 296. A
    // frame that exactly fills the limit fits.
    return (int64_t)buf->pktlen + delta <= (int64_t)limit;
}

/* Moves the bytes from 'from' to the end of the frame by delta, the
   positions behind with them. */
void move_tail(struct wbuf* buf, struct ieee80211_beacon_offsets* bo, uint8_t* from, int32_t delta)
{
    // The end comes from the old pktlen, so that length is changed last. Room is not tested here:
    // callers ask fits_growth first, and they also adjust the trailer lengths in bo where needed.
    const uint8_t* end = buf->data + buf->pktlen;
    memmove(from + delta, from, (size_t)(end - from));
    shift_positions(bo, from, delta);
    buf->pktlen = (uint16_t)(buf->pktlen + delta);
}

// Writes the body from frm on, fills bo on the way and returns the position behind the last
// element. It takes iv_lock itself in two separate holds, so it must be entered without that lock.
// The first build and the rebuild after a channel switch both come through here.
uint8_t* build_body(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo, uint8_t* frm, uint8_t* limit)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    const struct ieee80211_chan* bc = vap->iv_bsschan;
    if (!ieee80211_chan_is_real(bc))
        kel_assert_noop("no bss chan");

    memset(frm, 0, 8);
    frm += 8;
    bo->bo_intval = frm;
    frm += 2;
    bo->bo_caps = frm;
    frm += 2;
    write_fixed(ni, bo);

    // The chosen set feeds both the supported and the extended rates element, so the two describe
    // one list.
    struct ieee80211_rate_set* rs = &ni->ni_rates;
    if (vap->iv_flags_ext & IEEE80211_FEXT_PUREB)
        rs = &ic->ic_sup_rates[IEEE80211_MODE_11B];
    else if (ieee80211_vap_flags_get(vap) & IEEE80211_F_PUREB_BASIC)
        ieee80211_rateset_mark_11b_basic(&ni->ni_rates);

    const uint32_t ssid_len = ni->ni_esslen <= IEEE80211_SSID_MAXLEN ? ni->ni_esslen : IEEE80211_SSID_MAXLEN;
    frm = ieee80211_add_ssid_ie(frm, ni->ni_essid, (ieee80211_vap_flags_get(vap) & IEEE80211_F_HIDESSID) ? 0 : ssid_len);
    frm = ieee80211_add_supp_rates_ie(frm, rs);
    // Without a real channel bcf is 0: the DS element is then written with channel 0 and the ERP
    // element is left out.
    const uint32_t bcf = ieee80211_chan_is_real(bc) ? bc->ic_flags : 0;
    if ((bcf & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK)) != (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK)) {
        *frm++ = IEEE80211_ELEMID_DSPARMS;
        *frm++ = 1;
        *frm++ = ieee80211_chan_is_real(bc) ? bc->ic_ieee : 0;
    }
    bo->bo_tim = frm;
    // The TIM starts with DTIM count 0 and a one-byte empty bitmap, hence length 4. For an IBSS
    // bo_tim points at a different element, so update_tim and update_dtim must not run on such a
    // template.
    if (vap->iv_opmode != IEEE80211_M_IBSS) {
        *frm++ = kElemTim;
        *frm++ = 4;
        *frm++ = 0;
        *frm++ = vap->iv_dtim_period;
        *frm++ = 0;
        *frm++ = 0;
        bo->bo_tim_len = 1;
    } else {
        *frm++ = IEEE80211_ELEMID_IBSSPARMS;
        *frm++ = 2;
        frm = put_le16(frm, 0);
        bo->bo_tim_len = 0;
    }
    bo->bo_tim_trailer = frm;
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE)
        frm = ieee80211_add_country_ie(frm, vap);
    if (spectrum_on(vap)) {
        // The constraint is how far the radio's limit lies below the channel maximum: 30 and 24
        // give 6, and a limit at or above the maximum gives 0.
        const uint8_t maxreg = ieee80211_chan_is_real(bc) ? bc->ic_maxregpower : 0;
        *frm++ = IEEE80211_ELEMID_PWRCNSTR;
        *frm++ = 1;
        *frm++ = ic->ic_txpowlimit < maxreg ? (uint8_t)(maxreg - ic->ic_txpowlimit) : 0;
    }
    // Nothing is written for this position yet; update_csa inserts the announcement here.
    bo->bo_chanswitch = frm;
    bo->bo_erp = nullptr;
    if ((bcf & IEEE80211_CHAN_2GHZ) &&
        ((bcf & IEEE80211_CHAN_OFDM) || (bcf & IEEE80211_CHAN_DYN) || (bcf & kHtChanFlags))) {
        bo->bo_erp = frm;
        frm = ieee80211_add_erp_ie(frm, ic);
    }

    kdl_os_spin_lock(&vap->iv_lock);
    // A zero result suppresses both the RSN and the WPA element below, but not WAPI. When both
    // buffers are filled, the result for iv_opt_ie replaces the earlier one.
    int apply = 1;
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON];
    if (app->length)
        apply = ieee80211_vap_apply_rsn_ie(vap, app->ie, app->length);
    if (vap->iv_opt_ie.length)
        apply = ieee80211_vap_apply_rsn_ie(vap, vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
    os_spin_unlock(&vap->iv_lock);
    const uint32_t authmodes = vap->iv_rsn.rsn.rsn_authmodeset;
    if (apply && (authmodes & (1u << IEEE80211_AUTH_RSNA)))
        frm = ieee80211_add_rsn_ie(vap, frm);
    if (authmodes & (1u << IEEE80211_AUTH_WAPI))
        frm = ieee80211_add_wapi_ie(vap, frm);
    frm = ieee80211_add_ext_rates_ie(frm, rs);
    frm = ieee80211_add_rm_enabled_cap_ie(frm, ni);

    // A rebuild reuses bo without zeroing it, and null is what tells the update and
    // shift_positions that the new layout lacks an element.
    bo->bo_htcap = bo->bo_htinfo = bo->bo_obss = bo->bo_extcap = bo->bo_htinfo_vendor = nullptr;
    const bool ht = ht_bss(vap);
    if (ht) {
        bo->bo_htcap = frm;
        frm = ieee80211_add_htcap_ie(frm, ni, kFcBeacon);
        bo->bo_htinfo = frm;
        frm = ieee80211_add_htinfo_ie(frm, ni);
        if (!(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30)) {
            bo->bo_obss = frm;
            frm = ieee80211_add_obss_scan_ie(frm, ni);
        }
        bo->bo_extcap = frm;
        frm = ieee80211_add_extcap_ie(frm, ni);
    }
    if (apply && (authmodes & (1u << IEEE80211_AUTH_WPA)))
        frm = ieee80211_add_wpa_ie(vap, frm);
    bo->bo_wme = nullptr;
    if (wme_ap(vap)) {
        bo->bo_wme = frm;
        frm = ieee80211_add_wme_param_ie(frm, &ic->ic_wme, vap->iv_uapsd_on);
        vap->iv_wme_params_changed = 0;
    }
    if (ht && ic->ic_vendor_ht) {
        frm = ieee80211_add_htcap_vendor_specific(frm, ni, kFcBeacon);
        bo->bo_htinfo_vendor = frm;
        frm = ieee80211_add_htinfo_vendor_specific(frm, ni);
    }
    bo->bo_maker = frm;
    frm = ieee80211_add_maker_caps_ie(frm, ni->ni_maker_caps,
                                      ni->ni_maker_caps ? ni->ni_maker_defkey : IEEE80211_NODE_DEFKEY_NONE);
    if (ic->ic_maker_value16)
        frm = ieee80211_add_maker_ext_ie(frm, ic->ic_maker_value16, ic->ic_maker_value);
    bo->bo_after_maker = frm;

    // The application elements go in whole or not at all.
    bo->bo_appie = frm;
    kdl_os_spin_lock(&vap->iv_lock);
    // Measured under the same hold as the copy, so the length cannot change in between. If the
    // elements do not fit, length 0 is recorded and bo_appie remains the place where
    // update_app_ies can add them later.
    const uint32_t app_len = app->length + ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_BEACON);
    if (app_len <= (uint32_t)(limit - frm)) {
        if (app->length)
            memcpy(frm, app->ie, app->length);
        frm = ieee80211_add_app_ies(vap, IEEE80211_FRAME_TYPE_BEACON, frm + app->length);
        bo->bo_appie_len = (uint16_t)app_len;
    } else {
        bo->bo_appie_len = 0;
    }
    os_spin_unlock(&vap->iv_lock);

    // Both trailer lengths run to the end of the frame, so growth behind their start has to be
    // added to them.
    bo->bo_tim_trailerlen = (uint16_t)(frm - bo->bo_tim_trailer);
    bo->bo_chanswitch_trailerlen = (uint16_t)(frm - bo->bo_chanswitch);
    return frm;
}

uint8_t* frame_limit(struct wbuf* buf)
{
    const uint32_t used = (uint32_t)(buf->data - buf->buf_start);
    uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    if (room > kBeaconMax)
        room = kBeaconMax;
    return buf->data + room;
}

void build_frame(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo, struct wbuf* buf)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    uint8_t* frm = buf->data;
    // Has to precede the header, because its third address is copied from ni_bssid.
    if (ic->ic_ibss_ap_mode)
        memcpy(ni->ni_bssid, vap->iv_myaddr, IEEE80211_ADDR_LEN);
    frm[0] = kFcBeacon;
    frm[1] = 0;
    put_le16(frm + 2, 0);
    memcpy(frm + 4, ic->ic_broadcast, IEEE80211_ADDR_LEN);
    memcpy(frm + 10, vap->iv_myaddr, IEEE80211_ADDR_LEN);
    memcpy(frm + 16, ni->ni_bssid, IEEE80211_ADDR_LEN);
    put_le16(frm + 22, 0);
    uint8_t* end = build_body(ni, bo, frm + 24, frame_limit(buf));
    buf->pktlen = (uint16_t)(end - buf->data);
}

/* The TIM of an access point; 1 when the element changed its size. */
int update_tim(wlan_if_t vap, struct ieee80211_beacon_offsets* bo, struct wbuf* buf)
{
    uint32_t offset = 0, len = 1;
    const uint8_t* bitmap = vap->iv_tim_bitmap;
    const uint32_t tim_len = bitmap ? vap->iv_tim_len : 0;
    if (vap->iv_ps_pending) {
        uint32_t first = 0;
        while (first < tim_len && first < 128 && !bitmap[first])
            first++;
        if (first >= tim_len || first >= 128) {
            kel_assert_noop("tim bitmap empty!");
        } else {
            // The control byte holds the offset in units of two bytes in bits 1 to 7, so an even
            // byte offset is stored as it is and leaves bit 0 free for group traffic. With bytes 5
            // to 7 set, offset is 4 and len is 7 - 4 + 1 = 4.
            offset = first & ~1u;
            uint32_t last = tim_len - 1;
            while (last > offset && !bitmap[last])
                last--;
            len = last - offset + 1;
            if (len > kTimBitmapMax)
                len = kTimBitmapMax;
        }
    }
    int changed = 0;
    uint8_t* tim = bo->bo_tim;
    if (len != bo->bo_tim_len) {
        const int32_t delta = (int32_t)len - (int32_t)bo->bo_tim_len;
        // Leaving early keeps the old element whole and IEEE80211_F_TIM_CHANGED set, so the next
        // update tries again.
        if (!fits_growth(buf, delta)) {
            BCN_PRINT(vap, "%s: TIM of %u bytes passes the beacon buffer\n", __func__, len);
            return 0;
        }
        uint8_t* trailer = bo->bo_tim_trailer;
        // The bytes behind the bitmap move as a unit, so their position changes but the trailer
        // lengths do not.
        move_tail(buf, bo, trailer, delta);
        bo->bo_tim_len = (uint16_t)len;
        tim[1] = (uint8_t)(len + 3);
        changed = 1;
    }
    // This also clears bit 0, so update_dtim has to run afterwards to set the group traffic bit
    // again.
    tim[4] = (uint8_t)offset;
    for (uint32_t i = 0; i < len; i++)
        tim[kTimFixed + i] = offset + i < tim_len ? bitmap[offset + i] : 0;
    ieee80211_vap_flags_clear(vap, IEEE80211_F_TIM_CHANGED);
    BCN_PRINT(vap, "%s: TIM updated, pending %u, off %u, len %u\n", __func__, vap->iv_ps_pending, offset, len);
    return changed;
}

// Steps the count once per call and wraps from 0 to period - 1: with period 3 a fresh template
// goes 2, 1, 0, 2. The group traffic bit is set only when mcast is non-zero and the count is 0 or
// the period is 1; the offset bits are left alone.
void update_dtim(wlan_if_t vap, struct ieee80211_beacon_offsets* bo, int mcast)
{
    uint8_t* tim = bo->bo_tim;
    const uint8_t period = tim[3];
    tim[2] = tim[2] == 0 ? (uint8_t)(period ? period - 1 : 0) : (uint8_t)(tim[2] - 1);
    if (mcast && (tim[2] == 0 || period == 1))
        tim[4] |= 1;
    else
        tim[4] &= (uint8_t)~1u;
    (void)vap;
}

/* The announcement's count-down; 1 when the element was inserted. */
int update_csa(wlan_if_t vap, struct ieee80211_beacon_offsets* bo, struct wbuf* buf)
{
    wlan_dev_t ic = vap->iv_ic;
    int changed = 0;
    // Counts the updates that have handled the announcement. With ic_chanswitch_count 3, the
    // element is inserted showing 3, then shows 2 and 1, and the fourth update finds the two
    // counts equal and completes the switch.
    if (vap->iv_chanchange_count) {
        uint8_t* csa = bo->bo_chanswitch;
        // The id is checked because bo_chanswitch names whatever element follows when the template
        // holds no announcement.
        if (csa[0] == kElemCsa && csa[4])
            csa[4]--;
    } else {
        if (!fits_growth(buf, (int32_t)kCsaLen)) {
            BCN_PRINT(vap, "%s: CSA passes the beacon buffer\n", __func__);
            return 0;
        }
        vap->iv_csa_in_progress = 1;
        // Both addresses are saved because move_tail shifts positions equal to at. The two
        // coincide when neither a country nor a power constraint element was written.
        uint8_t* at = bo->bo_chanswitch;
        uint8_t* tim_trailer = bo->bo_tim_trailer;
        move_tail(buf, bo, at, (int32_t)kCsaLen);
        // The element sits where the trailer began; the TIM trailer still
        // starts where it did.
        bo->bo_chanswitch = at;
        bo->bo_tim_trailer = tim_trailer;
        at[0] = kElemCsa;
        at[1] = 3;
        at[2] = 1;
        at[3] = ic->ic_chanswitch_ieee;
        at[4] = ic->ic_chanswitch_count;
        // The new element lies inside both trailers, so both grow by its five bytes.
        bo->bo_tim_trailerlen = (uint16_t)(bo->bo_tim_trailerlen + kCsaLen);
        bo->bo_chanswitch_trailerlen = (uint16_t)(bo->bo_chanswitch_trailerlen + kCsaLen);
        changed = 1;
    }
    vap->iv_chanchange_count++;
    BCN_PRINT(vap, "%s: CHANSWITCH IE, change in %d \n", __func__, bo->bo_chanswitch[4]);
    return changed;
}

/* The application elements; 1 when their length changed. */
int update_app_ies(wlan_if_t vap, struct ieee80211_beacon_offsets* bo, struct wbuf* buf)
{
    // The caller holds iv_lock, so the length measured here still applies when the bytes are
    // copied below.
    struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON];
    const uint32_t new_len = app->length + ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_BEACON);
    const int32_t delta = (int32_t)new_len - (int32_t)bo->bo_appie_len;
    int changed = 0;
    if (delta) {
        // On refusal the old elements stay and iv_app_ie_changed remains set for another attempt.
        if (!fits_growth(buf, delta)) {
            BCN_PRINT(vap, "%s: application elements pass the beacon buffer\n", __func__);
            return 0;
        }
        // The application elements close the frame: only the length moves.
        buf->pktlen = (uint16_t)(buf->pktlen + delta);
        bo->bo_tim_trailerlen = (uint16_t)(bo->bo_tim_trailerlen + delta);
        bo->bo_chanswitch_trailerlen = (uint16_t)(bo->bo_chanswitch_trailerlen + delta);
        bo->bo_appie_len = (uint16_t)new_len;
        changed = 1;
    }
    if (app->length)
        memcpy(bo->bo_appie, app->ie, app->length);
    ieee80211_add_app_ies(vap, IEEE80211_FRAME_TYPE_BEACON, bo->bo_appie + app->length);
    vap->iv_app_ie_changed = 0;
    return changed;
}

/* The announced switch is due: the vap moves to the target channel and
   the template is built anew. 1, or 0 when the channel is unknown. */
int finish_chanswitch(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo, struct wbuf* buf)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    vap->iv_chanchange_count = 0;
    BCN_PRINT(vap, "%s: reinit beacon\n", __func__);
    const struct ieee80211_chan* cur = vap->iv_bsschan;
    struct ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic, ic->ic_chanswitch_ieee,
                                                               ieee80211_chan_is_real(cur)
                                                                   ? (uint32_t)ieee80211_chan_phymode(cur)
                                                                   : 0u);
    if (!c) {
        BCN_PRINT(vap, "%s: find channel failure\n", __func__);
        return 0;
    }
    // Set before the rebuild, which reads iv_bsschan for the capabilities and the
    // channel-dependent elements. build_body writes no announcement, so the rebuild also removes
    // it.
    vap->iv_bsschan = c;
    build_frame(ni, bo, buf);
    vap->iv_csa_in_progress = 0;
    ieee80211_ic_flags_clear(ic, IEEE80211_F_CHANSWITCH);
    if (ic->ic_curchan != c)
        ieee80211_ic_set_current_channel(ic, c);
    return 1;
}

}  // namespace

// Returns null when no buffer can be had; bo is then untouched and no reference is taken. On
// success the buffer carries its own reference on ni in buf->node.
struct wbuf* ieee80211_beacon_alloc(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo)
{
    wlan_if_t vap = ni->ni_vap;
    BCN_PRINT(vap, "%s: ni %x,count %d  entry\n", __func__, (uint32_t)(uintptr_t)ni, (int)ni->ni_refcnt);
    struct wbuf* buf = MpWbufAlloc(ni->ni_ic->ic_osdev, WBUF_TX_BEACON, kBeaconMax);
    if (!buf)
        return nullptr;
    memset(bo, 0, sizeof(*bo));
    build_frame(ni, bo, buf);
    if (vap->iv_state_flags & IEEE80211_VAP_KEEP_BEACON)
        store_beacon_frame(vap, buf);
    buf->node = ieee80211_node_addref(ni);
    BCN_PRINT(vap, "%s: ni %x,count %d  exit\n", __func__, (uint32_t)(uintptr_t)ni, (int)ni->ni_refcnt);
    return buf;
}

// Brings the template up to date for the next beacon. -1 means do not send, 1 that the template
// was rebuilt or an element was inserted or resized, and 0 otherwise, also when the switch target
// is unknown. Elements rewritten at their kept position must have the length they were built with,
// because nothing behind them is moved.
int ieee80211_beacon_update(struct ieee80211_node* ni, struct ieee80211_beacon_offsets* bo, struct wbuf* buf, int mcast)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    // Unsigned subtraction survives the wrap of the millisecond clock: from 0xFFFFF000 to
    // 0x00007000 gives 0x8000, or 32768, which is past the 30000 limit.
    bool refresh = now - vap->iv_beacon_refresh_ms >= IEEE80211_BEACON_REFRESH_MS;

    if (vap->iv_beacon_suspend) {
        BCN_PRINT(vap, "%s: skip Tx beacon during to suspend.\n", __func__);
        return -1;
    }
    // A forced pause holds the vap's traffic, not its beacons: a group
    // owner dozing between its beacons still beacons at each TBTT.
    if (vap->iv_pause_flags & IEEE80211_VAP_PAUSED) {
        BCN_PRINT(vap, "%s: Unable to send beacon, since Vap-%d is paused\n", __func__, vap->iv_unit);
        return -1;
    }

    uint16_t* seq = &ni->ni_dp.txseqs[kMgmtSeqTid];
    // Numbers below 256 are skipped: after 4095 the low twelve bits are 0 and the counter restarts
    // at 256. The field's low four bits hold the fragment number, so 256 is stored as 0x1000.
    if ((*seq & 0x0FFF) < 256)
        *seq = 256;
    put_le16(buf->data + 22, (uint16_t)((*seq & 0x0FFF) << 4));
    (*seq)++;

    int result = 0;
    // Comes before the element updates, because a rebuild replaces the positions they use.
    if (spectrum_on(vap) && vap->iv_csa_in_progress && vap->iv_chanchange_count == ic->ic_chanswitch_count) {
        if (!finish_chanswitch(ni, bo, buf))
            return 0;
        result = 1;
        refresh = true;
    }

    write_fixed(ni, bo);
    if (vap->iv_opmode == IEEE80211_M_HOSTAP && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) &&
        vap->iv_wme_params_changed && bo->bo_wme) {
        ieee80211_add_wme_param_ie(bo->bo_wme, &ic->ic_wme, vap->iv_uapsd_on);
        vap->iv_wme_params_changed = 0;
        refresh = true;
    }
    // The positions are tested besides ht_bss, since HT may have become allowed after a template
    // without these elements was built. The + 2 skips id and length.
    if (ht_bss(vap) && bo->bo_htinfo && bo->bo_htcap) {
        ieee80211_update_htinfo_opmode(bo->bo_htinfo + 2, ni);
        ieee80211_add_htcap_ie(bo->bo_htcap, ni, kFcBeacon);
        if (bo->bo_obss && !(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30))
            ieee80211_add_obss_scan_ie(bo->bo_obss, ni);
        if (ic->ic_vendor_ht && bo->bo_htinfo_vendor)
            ieee80211_add_htinfo_vendor_specific(bo->bo_htinfo_vendor, ni);
    }

    if (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_IBSS) {
        if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
            /* The power-save queues set TIM bits and the changed flag under
               the vap lock: the bitmap is copied and the flag cleared in one
               hold of it, so that a bit set meanwhile waits for the next
               update rather than being lost. */
            kdl_os_spin_lock(&vap->iv_lock);
            if (ieee80211_vap_flags_get(vap) & IEEE80211_F_TIM_CHANGED)
                result |= update_tim(vap, bo, buf);
            os_spin_unlock(&vap->iv_lock);
            update_dtim(vap, bo, mcast);
        }
        if (spectrum_on(vap) && (ieee80211_ic_flags_get(ic) & IEEE80211_F_CHANSWITCH))
            result |= update_csa(vap, bo, buf);
    }
    if ((vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP) &&
        (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_ERP_CHANGED) && bo->bo_erp) {
        ieee80211_add_erp_ie(bo->bo_erp, ic);
        ieee80211_vap_flags_ext2_clear(vap, IEEE80211_FEXT2_ERP_CHANGED);
    }
    kdl_os_spin_lock(&vap->iv_lock);
    if (vap->iv_app_ie_changed) {
        result |= update_app_ies(vap, bo, buf);
        refresh = true;
    }
    os_spin_unlock(&vap->iv_lock);

    // Comes last so that the copy contains the changes made above.
    if (refresh && (vap->iv_state_flags & IEEE80211_VAP_KEEP_BEACON)) {
        store_beacon_frame(vap, buf);
        vap->iv_beacon_refresh_ms = now;
    }
    return result;
}

void store_beacon_frame(wlan_if_t vap, struct wbuf* buf)
{
    // An oversized frame leaves an earlier copy and the scan entry as they were.
    if (buf->pktlen > IEEE80211_BEACON_COPY_MAX)
        return;
    if (!vap->iv_beacon_copy) {
        // Allocated once at full size, so later frames that pass the check above fit as well.
        vap->iv_beacon_copy =
            (uint8_t*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), IEEE80211_BEACON_COPY_MAX, kdl_os_mem_zero_cb);
        if (!vap->iv_beacon_copy) {
            BCN_PRINT(vap, "%s: Unable to alloc beacon copy buf. Size=%d\n", __func__, IEEE80211_BEACON_COPY_MAX);
            return;
        }
    }
    memcpy(vap->iv_beacon_copy, buf->data, buf->pktlen);
    vap->iv_beacon_copy_len = buf->pktlen;
    if (vap->iv_bss) {
        struct ieee80211_rx_status rs;
        memset(&rs, 0, sizeof(rs));
        ieee80211_scan_entry_update_from_frame(vap->iv_bss, buf, buf->data, kFcBeacon, &rs);
    }
}

int32_t wlan_get_stored_beacon(wlan_if_t vap, uint32_t size, uint32_t* len, uint8_t* buffer)
{
    if (vap->iv_opmode != IEEE80211_M_HOSTAP || !vap->iv_beacon_copy || !vap->iv_beacon_copy_len) {
        *len = 0;
        return -KEL_STATUS_UNSUCCESSFUL;
    }
    *len = vap->iv_beacon_copy_len;
    // The length is already reported and buffer is not written: with a copy of 300 bytes and size
    // 200, the caller learns 300 and can ask again.
    if (size < vap->iv_beacon_copy_len)
        return IEEE80211_E_NOMEM;
    memcpy(buffer, vap->iv_beacon_copy, vap->iv_beacon_copy_len);
    return 0;
}

// Calls nest and have to be paired, because ieee80211_beacon_update refuses to send while the
// counter is non-zero.
void ieee80211_mlme_beacon_suspend_adjust(wlan_if_t vap, int up)
{
    if (up)
        vap->iv_beacon_suspend++;
    else
        vap->iv_beacon_suspend--;
}

void ieee80211_beacon_copy_free(wlan_if_t vap)
{
    // Clearing pointer and length makes later queries report no copy and lets store_beacon_frame
    // allocate again.
    if (vap->iv_beacon_copy) {
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), vap->iv_beacon_copy);
        vap->iv_beacon_copy = nullptr;
    }
    vap->iv_beacon_copy_len = 0;
}
