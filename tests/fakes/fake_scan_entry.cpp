/*
 * Builds a scan entry from the plain fields and raw body bytes a test fills in. The two append
 * functions grow the body; get() then copies it, rewrites the entry object from the fields and
 * points the element list into that copy. A field or element changed after get() shows only after
 * another get(). The body must keep at least its 12 fixed bytes, because the element pointer and
 * length are computed by stepping over them.
 */
#include "tests/fakes/fake_scan_entry.h"

#include "umac/channel/ieee80211_channel.h"

#include <algorithm>
#include <cstring>

namespace kel_fake {

namespace {

enum { ID_SSID = 0, ID_RATES = 1, ID_TIM = 5, ID_COUNTRY = 7, ID_XRATES = 50, ID_HTCAP = 45, ID_HTINFO = 61,
       ID_RSN = 48, ID_WAPI = 68, ID_VENDOR = 221, ID_QBSSLOAD = 11, ID_PWRCNSTR = 32, ID_CSA = 37, ID_QUIET = 40, ID_ECSA = 60, ID_MDIE = 54 };

// A negative type asks for a match on the three bytes e[2] to e[4] alone, so a length of 3 is
// enough. Otherwise e[5] is compared too and the length must be at least 4; the length is tested
// before those bytes are read.
bool vendor_is(const uint8_t* e, uint8_t a, uint8_t b, uint8_t c, int type)
{
    if (e[0] != ID_VENDOR || e[1] < (type < 0 ? 3 : 4))
        return false;
    return e[2] == a && e[3] == b && e[4] == c && (type < 0 || e[5] == type);
}

// Each member takes the first element that qualifies, walking whole
// elements only.
void classify(uint8_t* body, size_t len, ieee80211_ie_list* l)
{
    size_t off = 12;
    auto first = [](uint8_t*& slot, uint8_t* e) {
        if (!slot)
            slot = e;
    };
    // Held aside until the walk ends, so that an ID_HTCAP element wins even when it comes after
    // the vendor one.
    uint8_t* vendor_htcap = nullptr;
    // The first test makes sure the length byte itself is inside the body before it is read. With
    // 5 bytes left and a length byte of 4, the element would need 6, so the walk ends there and
    // the tail is ignored.
    while (off + 2 <= len && off + 2 + body[off + 1] <= len) {
        uint8_t* e = body + off;
        switch (e[0]) {
        case ID_SSID: first(l->ssid, e); break;
        case ID_RATES: first(l->rates, e); break;
        case ID_TIM: first(l->tim, e); break;
        case ID_COUNTRY: first(l->country, e); break;
        case ID_XRATES: first(l->xrates, e); break;
        case ID_RSN: first(l->rsn, e); break;
        case ID_WAPI: first(l->wapi, e); break;
        case ID_QBSSLOAD: first(l->qbssload, e); break;
        case ID_PWRCNSTR: first(l->pwrcnstr, e); break;
        case ID_CSA: first(l->csa, e); break;
        case ID_QUIET: first(l->quiet, e); break;
        case ID_ECSA: first(l->extcsa, e); break;
        case ID_MDIE: first(l->mdie, e); break;
        case ID_HTCAP: first(l->htcap, e + 2); break;
        case ID_HTINFO: first(l->htinfo, e + 2); break;
        // The branches that read e[6] first ask for a length of 5, which is what puts that byte
        // inside the element. The HT capabilities pointer is e + 6, past id, length and the four
        // bytes just matched.
        case ID_VENDOR:
            if (vendor_is(e, 0x00, 0x50, 0xF2, 1))
                first(l->wpa, e);
            else if (vendor_is(e, 0x00, 0x50, 0xF2, 2) && e[1] >= 5 && e[6] == 0)
                first(l->wmeinfo, e);
            else if (vendor_is(e, 0x00, 0x50, 0xF2, 2) && e[1] >= 5 && e[6] == 1)
                first(l->wmeparam, e);
            else if (vendor_is(e, 0x0A, 0x4B, 0x45, 4))
                first(l->kel_ie4, e);
            else if (vendor_is(e, 0x00, 0x40, 0x96, 1))
                first(l->cisco_ie_type1, e);
            else if (vendor_is(e, 0x00, 0x40, 0x96, 0x14) && e[1] >= 5)
                first(l->cisco_ie_type20, e);
            else if (vendor_is(e, 0x00, 0x0C, 0x43, -1))
                first(l->oui_000c43, e);
            else if (vendor_is(e, 0x00, 0x90, 0x4C, 0x33) && !vendor_htcap)
                vendor_htcap = e + 6;
            break;
        default: break;
        }
        off += 2 + e[1];
    }
    if (!l->htcap)
        l->htcap = vendor_htcap;
}

}  // namespace

ieee80211_scan_entry* FakeScanEntry::get()
{
    // the body as given (its fixed bytes too); the fields below carry the
    // values the accessors answer
    stored_ = std::make_shared<std::vector<uint8_t>>(body);
    std::vector<uint8_t>& b = *stored_;
    if (!built_)
        built_ = std::make_shared<ieee80211_scan_entry>();   // one address for the object's life
    ieee80211_scan_entry* se = built_.get();
    // Clearing first matters on a second call: classify() fills only null slots, so pointers left
    // from the previous copy would otherwise stay in the list.
    memset(se, 0, sizeof(*se));
    std::copy(macaddr.begin(), macaddr.end(), se->se_macaddr);
    std::copy(bssid.begin(), bssid.end(), se->se_bssid);
    se->se_chan = channel;
    // The mode is asked only of a channel that passes the check; for the others the entry reads 0.
    se->se_phymode = ieee80211_chan_is_real(channel) ? (uint32_t)ieee80211_chan_phymode(channel) : 0;
    // an oversize length shows readers a corrupt entry; the bytes stop at 32
    se->se_ssid.len = (uint8_t)std::min<size_t>(ssid.size(), 255);
    std::copy(ssid.begin(), ssid.begin() + std::min<size_t>(ssid.size(), 32), se->se_ssid.ssid);
    se->se_capinfo = capinfo;
    se->se_erp = erp;
    se->se_intval = intval;
    std::copy(tsf.begin(), tsf.end(), se->se_tsf);
    se->se_refcount = 1;
    se->se_avgrssi = IEEE80211_SCAN_AVGRSSI_NONE;
    se->se_subtype = 0x80;
    se->se_beacon_data = b.data();
    se->se_beacon_len = (uint16_t)b.size();
    se->se_ie_data = b.data() + 12;
    // Both lengths leave out the fixed bytes: a body of 40 bytes gives 28.
    se->se_ie_len = se->se_frame_ie_len = (uint16_t)(b.size() - 12);
    classify(b.data(), b.size(), &se->se_ie_list);
    return se;
}

FakeScanEntry make_scan_entry(const uint8_t* mac, ieee80211_chan* chan, std::initializer_list<uint8_t> ssid)
{
    FakeScanEntry se;
    std::copy(mac, mac + 6, se.macaddr.begin());
    se.bssid = se.macaddr;
    se.channel = chan;
    se.ssid.assign(ssid.begin(), ssid.end());
    return se;
}

// The length is stored in one byte, so the body given must not exceed 255 bytes; add_raw() is
// there for elements whose length byte should disagree with their content.
void add_element(FakeScanEntry& se, uint8_t id, std::initializer_list<uint8_t> body)
{
    se.body.push_back(id);
    se.body.push_back((uint8_t)body.size());
    se.body.insert(se.body.end(), body.begin(), body.end());
}

void add_raw(FakeScanEntry& se, std::initializer_list<uint8_t> bytes)
{
    se.body.insert(se.body.end(), bytes.begin(), bytes.end());
}

}  // namespace kel_fake
