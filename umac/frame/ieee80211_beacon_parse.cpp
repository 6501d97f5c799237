// The beacon and probe response body parser: every element is checked
// against the body before it is read, classified into the record's element
// list, and the phy mode and channel of the BSS are derived from them.
#include <cstring>

#include "include/kel_vendor.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

#define BCN_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_SCAN_PARSE, __VA_ARGS__)

namespace {

// Negative as an int32_t, while kLeaked is positive: a caller that tests only for a negative
// result does not catch the leaked case.
constexpr int32_t kRefused = (int32_t)0xC000000D;
constexpr int32_t kLeaked = 0x3FFFFFF3;
constexpr uint32_t IEEE80211_MSG_SCAN_PARSE = 21;   /* the scan category */

/* Element ids handled by the walk. */
enum : uint8_t {
    EID_SSID = 0, EID_RATES = 1, EID_FHPARMS = 2, EID_DSPARMS = 3, EID_TIM = 5, EID_IBSSPARMS = 6,
    EID_COUNTRY = 7, EID_QBSSLOAD = 11, EID_PWRCNSTR = 32, EID_CSA = 37, EID_QUIET = 40, EID_ERP = 42,
    EID_HTCAP = 45, EID_ERP_OLD = 47, EID_RSN = 48, EID_XRATES = 50, EID_HTCAP_PRE = 51, EID_HTINFO_PRE = 52,
    EID_MDIE = 54, EID_EXTCSA = 60, EID_HTINFO = 61, EID_WAPI = 68, EID_EXTCAP = 127, EID_VENDOR = 221,
};

/* The least body length at which a fixed-offset read of the element stays
   inside it; a shorter element is treated as absent. */
constexpr uint8_t kTimMin = 4, kCsaMin = 3, kExtCsaMin = 4, kQuietMin = 6, kQbssMin = 5, kFhMin = 5;
// Counted from the first body byte, because the htcap and htinfo pointers are stored past the
// element's header.
constexpr uint8_t kHtCapBodyMin = 26, kHtInfoBodyMin = 22;
constexpr uint32_t kRatesMax = 36;

const uint8_t kOuiMs[3] = {0x00, 0x50, 0xF2};
const uint8_t kOuiCisco[3] = {0x00, 0x40, 0x96};
const uint8_t kOui000c43[3] = {0x00, 0x0C, 0x43};
const uint8_t kOuiWfa[3] = {0x50, 0x6F, 0x9A};
const uint8_t kOuiVendorHt[3] = {0x00, 0x90, 0x4C};

bool oui_type(const uint8_t* ie, const uint8_t* oui, uint8_t type, uint8_t min_len)
{
    // The length test has to come first, as it keeps the reads inside the element. The type byte
    // ie[5] is the fourth body byte, so min_len must be at least 4; a caller that goes on to read
    // ie[6] needs at least 5.
    return ie[1] >= min_len && memcmp(ie + 2, oui, 3) == 0 && ie[5] == type;
}

}  // namespace

int ieee80211_ie_is_wpa(const uint8_t* ie) { return oui_type(ie, kOuiMs, 1, 4); }
int ieee80211_ie_is_wps(const uint8_t* ie) { return oui_type(ie, kOuiMs, 4, 4); }
int ieee80211_ie_is_wps_body(const uint8_t* ie) { return oui_type(ie, kOuiMs, 4, 5); }
// This and the next matcher share OUI and type, and the byte behind the type tells them apart: 0
// for the information form, 1 for the parameter form.
int ieee80211_ie_is_wme_info(const uint8_t* ie) { return oui_type(ie, kOuiMs, 2, 6) && ie[6] == 0; }
int ieee80211_ie_is_wme_param(const uint8_t* ie) { return oui_type(ie, kOuiMs, 2, 5) && ie[6] == 1; }
int ieee80211_ie_is_kel_type1(const uint8_t* ie) { return oui_type(ie, KEL_OUI, 1, 4); }
int ieee80211_ie_is_cisco_type1(const uint8_t* ie) { return oui_type(ie, kOuiCisco, 1, 4); }
int ieee80211_ie_is_oui_000c43(const uint8_t* ie) { return ie[1] >= 3 && memcmp(ie + 2, kOui000c43, 3) == 0; }
int ieee80211_ie_is_kel_type4(const uint8_t* ie) { return oui_type(ie, KEL_OUI, 4, 4); }
int ieee80211_ie_is_cisco_type20(const uint8_t* ie) { return oui_type(ie, kOuiCisco, 0x14, 5); }
int ieee80211_ie_is_p2p(const uint8_t* ie) { return oui_type(ie, kOuiWfa, 9, 4); }
int ieee80211_ie_is_hotspot(const uint8_t* ie) { return oui_type(ie, kOuiWfa, 0x10, 4); }
int ieee80211_ie_is_vendor_htcap(const uint8_t* ie) { return oui_type(ie, kOuiVendorHt, 0x33, 4); }
int ieee80211_ie_is_vendor_htinfo(const uint8_t* ie) { return oui_type(ie, kOuiVendorHt, 0x34, 4); }

// The band comes from the radio's current channel, not from the frame; without a current channel
// the 2.4 GHz rules apply. rates and xrates point at the element id, htcap and htinfo at the
// element body. An HT mode needs both HT elements and the matching bit in ic_modecaps, otherwise
// the result falls back to a narrower or older mode.
uint32_t ieee80211_parse_beacon_phymode(wlan_dev_t ic, const uint8_t* rates, const uint8_t* xrates,
                                        const uint8_t* htcap, const uint8_t* htinfo)
{
    const uint32_t m = ic->ic_modecaps;
    auto has = [m](uint32_t mode) { return (m & (1u << mode)) != 0; };
    const bool w = htcap && (((uint16_t)htcap[0] | ((uint16_t)htcap[1] << 8)) & IEEE80211_HTCAP_C_CHWIDTH40);
    // The low two bits give the side of the second channel: 1 is above, 3 is below. Any other
    // value leads to HT20 even when the 40 MHz capability is set.
    const uint8_t o = htinfo ? (htinfo[1] & 0x3) : 0;
    const ieee80211_chan* cur = ic->ic_curchan;

    if (cur && (cur->ic_flags & IEEE80211_CHAN_5GHZ)) {
        if (!htcap || !htinfo)
            return IEEE80211_MODE_11A;
        if (w && o == 1 && has(IEEE80211_MODE_11NA_HT40PLUS))
            return IEEE80211_MODE_11NA_HT40PLUS;
        if (w && o == 3 && has(IEEE80211_MODE_11NA_HT40MINUS))
            return IEEE80211_MODE_11NA_HT40MINUS;
        return has(IEEE80211_MODE_11NA_HT20) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11A;
    }
    if (htcap && htinfo && has(IEEE80211_MODE_11NG_HT20)) {
        if (w && o == 1 && has(IEEE80211_MODE_11NG_HT40PLUS))
            return IEEE80211_MODE_11NG_HT40PLUS;
        if (w && o == 3 && has(IEEE80211_MODE_11NG_HT40MINUS))
            return IEEE80211_MODE_11NG_HT40MINUS;
        return IEEE80211_MODE_11NG_HT20;
    }
    // An extended rates element counts as a sign of 11g without looking at its rates. Otherwise
    // the basic-rate bit is masked off before each lookup, so 0x8C is tested as 0x0C. With rates
    // null the loop does not run and the result is 11b.
    if (!xrates) {
        bool ofdm = false;
        for (uint32_t i = 0; rates && i < rates[1]; i++)
            ofdm = ofdm || ieee80211_rate_is_ofdm(rates[2 + i] & 0x7F);
        if (!ofdm)
            return IEEE80211_MODE_11B;
    }
    return has(IEEE80211_MODE_11G) ? IEEE80211_MODE_11G : IEEE80211_MODE_11B;
}

namespace {

/* A vendor element: the first classifier that matches. */
void classify_vendor(ieee80211_radio* ic, uint8_t* ie, ieee80211_ie_list* l)
{
    // The first vendor element is kept here whatever its kind. In the chain below the order
    // matters, since an element goes only to the first matcher that accepts it, and
    // ieee80211_ie_is_oui_000c43 accepts any type under its OUI. A repeated kind replaces the
    // earlier pointer, except for the vendor HT forms, which fill only an empty slot.
    if (!l->vendor)
        l->vendor = ie;
    if (ieee80211_ie_is_wpa(ie)) {
        l->wpa = ie;
    } else if (ieee80211_ie_is_wps(ie)) {
        l->wps = ie;
        if (ieee80211_ie_is_wps_body(ie))
            l->wps_body = ie;
    } else if (ieee80211_ie_is_wme_param(ie)) {
        l->wmeparam = ie;
    } else if (ieee80211_ie_is_wme_info(ie)) {
        l->wmeinfo = ie;
    } else if (ieee80211_ie_is_kel_type1(ie)) {
        l->kel_ie1 = ie;
    } else if (ieee80211_ie_is_cisco_type1(ie)) {
        l->cisco_ie_type1 = ie;
    } else if (ieee80211_ie_is_oui_000c43(ie)) {
        l->oui_000c43 = ie;
    } else if (ieee80211_ie_is_kel_type4(ie)) {
        l->kel_ie4 = ie;
    } else if (ieee80211_ie_is_cisco_type20(ie)) {
        l->cisco_ie_type20 = ie;
    } else if (ieee80211_ie_is_p2p(ie)) {
        l->p2p = ie;
    } else if (ic->ic_config.rp_hotspot && ieee80211_ie_is_hotspot(ie)) {
        l->hotspot = ie;
    } else if (ic->ic_vendor_ht) {
        /* the body sits behind the OUI and the type byte */
        if (ieee80211_ie_is_vendor_htcap(ie) && !l->htcap && ie[1] - 4 >= kHtCapBodyMin)
            l->htcap = ie + 6;
        else if (ieee80211_ie_is_vendor_htinfo(ie) && !l->htinfo && ie[1] - 4 >= kHtInfoBodyMin)
            l->htinfo = ie + 6;
    }
}

/* Channel `ieee` in the variant of the BSS's phy mode, at the half or
   quarter width of `chan`; null when the radio has no such channel. */
ieee80211_chan* chan_in_bss_mode(ieee80211_radio* ic, const ieee80211_chan* chan, int ieee, uint32_t phymode)
{
    // The lookup takes width flags and phy mode combined in one argument; other flags of chan are
    // dropped.
    const uint32_t width = chan->ic_flags & (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);
    return ieee80211_chan_lookup_ieee_mode(ic, ieee, width | phymode);
}

}  // namespace

// Walks the elements once, validates the required ones, then derives phy mode and channel. The
// record stores pointers into body rather than copies, so it must not outlive that buffer. Its
// contents count only when 0 is returned, because a refusal can come after part of it is filled.
int32_t ieee80211_parse_beacon(wlan_if_t vap, uint8_t* body, const uint8_t* hdr, uint32_t len, uint32_t subtype,
                               scan_entry_parameters* p)
{
    (void)hdr;
    (void)subtype;
    if (!vap || !vap->iv_ic)
        return kRefused;
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_mgmt_rx_stats* st = &vap->iv_mgmt_rx.stats;
    // Has to precede the reads of timestamp, interval and capabilities, which lie in front of the
    // elements.
    if (len < IEEE80211_BCN_IE_OFF) {
        BCN_DPRINTF(vap, "ie too short\n");
        st->is_rx_tooshort++;
        return kRefused;
    }
    memset(p, 0, sizeof(*p));
    p->tsf = body + IEEE80211_BCN_TSF_OFF;
    p->intval = (uint16_t)(body[IEEE80211_BCN_INTVAL_OFF] | (body[IEEE80211_BCN_INTVAL_OFF + 1] << 8));
    p->capinfo = (uint16_t)(body[IEEE80211_BCN_CAPINFO_OFF] | (body[IEEE80211_BCN_CAPINFO_OFF + 1] << 8));
    p->chan = ic->ic_curchan;
    uint32_t chan_num = ic->ic_curchan ? ic->ic_curchan->ic_ieee : 0;
    if (p->intval < 10 || p->intval > 10000) {
        BCN_DPRINTF(vap, "%s: invalid beacon interval (%u)\n", "beacon", p->intval);
        return kRefused;
    }
    p->erp = 1;

    ieee80211_ie_list* l = &p->ie_list;
    uint8_t* frm = body + IEEE80211_BCN_IE_OFF;
    uint8_t* const efrm = body + len;
    // A single byte left at the end cannot hold id and length and is ignored.
    while (efrm - frm >= 2) {
        uint8_t* ie = frm;
        const uint8_t id = ie[0], elen = ie[1];
        // The 2 accounts for id and length: with 10 bytes left, a length of 8 is accepted and 9
        // refuses the whole frame.
        if (elen > efrm - frm - 2)
            return kRefused;
        frm += 2 + elen;
        // Skipping empty elements guarantees that ie[2] exists for the cases that read it without
        // a length check. It also means that an SSID element of length 0 leaves ssid null.
        if (elen == 0)
            continue;
        switch (id) {
        case EID_SSID: l->ssid = ie; break;
        case EID_RATES: l->rates = ie; break;
        case EID_COUNTRY: l->country = ie; break;
        case EID_PWRCNSTR: l->pwrcnstr = ie; break;
        case EID_RSN: l->rsn = ie; break;
        case EID_XRATES: l->xrates = ie; break;
        case EID_WAPI: l->wapi = ie; break;
        case EID_TIM:
            if (elen >= kTimMin) {
                l->tim = ie;
                // Drops the group traffic bit and keeps the offset in units of two bytes: a
                // control byte of 0x05 gives 2, which is bitmap byte 4.
                p->timoff = (uint8_t)((ie[4] >> 1) & 0x7F);
            }
            break;
        case EID_QBSSLOAD:
            if (elen >= kQbssMin)
                l->qbssload = ie;
            break;
        case EID_CSA:
            if (elen >= kCsaMin)
                l->csa = ie;
            break;
        case EID_QUIET:
            if (elen >= kQuietMin)
                l->quiet = ie;
            break;
        case EID_EXTCSA:
            if (elen >= kExtCsaMin)
                l->extcsa = ie;
            break;
        case EID_FHPARMS:
            if (ic->ic_phytype == 1 && elen >= kFhMin) {
                p->fhdwell = (uint16_t)(ie[2] | (ie[3] << 8));
                p->fhindex = ie[6];
                // Combines set and pattern into one channel number, 80 per set: set 1 with pattern
                // 5 gives 5, set 2 with pattern 5 gives 85.
                const uint32_t ieee = (uint32_t)ie[4] * 80 + ie[5] - 80;
                p->chan = ieee80211_chan_lookup_freq(ic, ieee80211_chan_number_to_mhz(ieee, IEEE80211_CHAN_FHSS),
                                                     IEEE80211_CHAN_FHSS);
            }
            break;
        case EID_DSPARMS:
            if (ic->ic_phytype != 1)
                chan_num = ie[2];
            break;
        case EID_ERP: p->erp = ie[2]; break;
        case EID_HTCAP:
            if (elen >= kHtCapBodyMin)
                l->htcap = ie + 2;
            break;
        case EID_HTCAP_PRE:
            // Fills the slot only when it is empty, while EID_HTCAP overwrites it, so the standard
            // element wins in either order.
            if (elen >= kHtCapBodyMin && !l->htcap)
                l->htcap = ie + 2;
            break;
        case EID_HTINFO:
            if (elen >= kHtInfoBodyMin) {
                l->htinfo = ie + 2;
                // The first body byte is the primary channel. It shares chan_num with the DS
                // element, so the later of the two in the frame decides; EID_HTINFO_PRE leaves the
                // number alone.
                chan_num = ie[2];
            }
            break;
        case EID_HTINFO_PRE:
            if (elen >= kHtInfoBodyMin && !l->htinfo)
                l->htinfo = ie + 2;
            break;
        case EID_MDIE:
            if (ic->ic_mobility_domain)
                l->mdie = ie;
            break;
        case EID_VENDOR: classify_vendor(ic, ie, l); break;
        case EID_IBSSPARMS:
        case EID_ERP_OLD:
        case EID_EXTCAP:
        case 133:
        case 150:
            break;
        default: BCN_DPRINTF(vap, "%s: id %u, len %u\n", "unhandled", id, elen); break;
        }
    }

    // The rates element is mandatory, whereas a missing SSID or extended rates element is accepted
    // and only a present one is checked for length.
    if (!l->rates) {
        BCN_DPRINTF(vap, "no scan_entry_parameters->ie_list.rates\n");
        st->is_rx_elem_missing++;
        return kRefused;
    }
    if (l->rates[1] > kRatesMax) {
        BCN_DPRINTF(vap, "bad scan_entry_parameters->ie_list.rates len %d\n", l->rates[1]);
        st->is_rx_elem_toobig++;
        return kRefused;
    }
    if (l->ssid && l->ssid[1] > IEEE80211_SSID_MAXLEN) {
        BCN_DPRINTF(vap, "bad scan_entry_parameters->ie_list.ssid len %d\n", l->ssid[1]);
        st->is_rx_elem_toobig++;
        return kRefused;
    }
    if (l->xrates && l->xrates[1] > kRatesMax) {
        BCN_DPRINTF(vap, "bad scan_entry_parameters->ie_list.xrates len %d\n", l->xrates[1]);
        st->is_rx_elem_toobig++;
        return kRefused;
    }
    // Has to wait for the end of the walk, since the elements it weighs may come in any order.
    p->phymode = ieee80211_parse_beacon_phymode(ic, l->rates, l->xrates, l->htcap, l->htinfo);

    if (ic->ic_chan_from_frame != 1 || chan_num == 0) {
        /* The current channel, in the variant of the BSS's phy mode: an
           entry taken on the 11b variant would never match its 11g BSS. */
        ieee80211_chan* c = p->chan ? chan_in_bss_mode(ic, p->chan, p->chan->ic_ieee, p->phymode) : nullptr;
        if (c)
            p->chan = c;
        return 0;
    }
    // A neighbouring channel's beacon can be heard here: tuned to 6, the frame may name 1. With
    // ind_vap set it is reported as leaked; otherwise it is only flagged and the channel is looked
    // up below.
    if (p->chan && chan_num != p->chan->ic_ieee) {
        if (vap->iv_mgmt_rx.ind_vap) {
            BCN_DPRINTF(vap, "%s: ignore leaked beacons when ind vap is set\n", __func__);
            return kLeaked;
        }
        p->chan_mismatch = 1;
    }
    if (!p->chan) {
        BCN_DPRINTF(vap, "%s: scan_entry_parameters->chan is NULL\n", __func__);
        return kRefused;
    }
    // If the radio lacks the channel, a mismatched frame still returns 0 but with chan null, so
    // callers have to test it. Without a mismatch the current channel is used instead.
    ieee80211_chan* c = chan_in_bss_mode(ic, p->chan, (int)chan_num, p->phymode);
    if (c)
        p->chan = c;
    else
        p->chan = p->chan_mismatch ? nullptr : ic->ic_curchan;
    return 0;
}
