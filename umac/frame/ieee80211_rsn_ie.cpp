// RSN, WPA and WAPI elements: built from a vap's security settings, parsed
// into a settings record with every rejection rule.
#include <string.h>

#include "kdl/os/win_nwf/kdl_assert.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

#define IEEE80211_MSG_ELEMID 21

namespace {

const uint8_t kRsnOui[3] = {0x00, 0x0F, 0xAC};
const uint8_t kWpaOui[3] = {0x00, 0x50, 0xF2};
const uint8_t kCckmOui[3] = {0x00, 0x40, 0x96};
const uint8_t kWapiOui[3] = {0x00, 0x14, 0x72};

/* Auth-mode bits of a settings record. */
constexpr uint32_t kAuthWpa = 0x20;
constexpr uint32_t kAuthRsn = 0x40;
constexpr uint32_t kAuthCckm = 0x80;
constexpr uint32_t kAuthWapi = 0x100;
constexpr uint16_t kCapMfpRequired = 0x40;
constexpr uint16_t kCapMfpCapable = 0x80;
constexpr uint16_t kCapSppAmsdu = 0x0C00;   // SPP A-MSDU capable and required
// The cipher-set bit for the management frame cipher, the one value the RSN parser accepts as a
// group management suite.
constexpr uint32_t kBip = 1u << IEEE80211_CIPHER_IGTK;

// Writes a four-byte suite selector, OUI then type, and returns the position after it. The caller
// answers for the room.
uint8_t* put_suite(uint8_t* p, const uint8_t oui[3], uint8_t type)
{
    memcpy(p, oui, 3);
    p[3] = type;
    return p + 4;
}

// Stores the low byte first whatever the host's byte order, so 0x0102 becomes 02 01. It works on
// unaligned positions too.
uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

bool suite_is(const uint8_t* s, const uint8_t oui[3], uint8_t type)
{
    return memcmp(s, oui, 3) == 0 && s[3] == type;
}

// An empty set gives IEEE80211_CIPHER_NONE, so the builders can call this with 0 when the vap has
// no BSS node.
int lowest_cipher(uint32_t set)
{
    for (int i = 0; i < 32; i++) {
        if (set & (1u << i))
            return i;
    }
    return IEEE80211_CIPHER_NONE;
}

// Accepts a null vap and then prints nothing. The RSN and WPA parsers use their vap only for this
// call, so they can run without one; the WAPI parser reads the vap's flags and cannot. Both values
// are passed on each time, so a format may use one, two or neither.
void reject(wlan_if_t vap, const char* name, const char* fmt, uint32_t a, uint32_t b)
{
    if (vap && ieee80211_vap_msg_on(vap, IEEE80211_MSG_ELEMID)) {
        ieee80211_vap_print(vap, "[%s] discard information element, ", name);
        ieee80211_vap_print(vap, fmt, a, b);
    }
}

/* A cipher suite into the cipher set; the key length where the suite fixes
   it. */
void rsn_cipher(const uint8_t* s, uint32_t* set, uint8_t* keylen)
{
    // A suite with a foreign OUI or an unknown type adds no bit. The parsers rely on this: a
    // unicast list with nothing but such suites leaves the set empty and is rejected there.
    if (memcmp(s, kRsnOui, 3) != 0)
        return;
    switch (s[3]) {
    case 0: *set |= 1u << IEEE80211_CIPHER_NONE; break;
    case 1: *set |= 1u << IEEE80211_CIPHER_WEP; *keylen = 5; break;
    case 2: *set |= 1u << IEEE80211_CIPHER_TKIP; break;
    case 3: *set |= 1u << IEEE80211_CIPHER_AES_OCB; break;
    case 4: *set |= 1u << IEEE80211_CIPHER_AES_CCM; break;
    case 5: *set |= 1u << IEEE80211_CIPHER_WEP; *keylen = 13; break;
    case 6: *set |= kBip; break;
    default: break;
    }
}

void wpa_cipher(const uint8_t* s, uint32_t* set, uint8_t* keylen)
{
    if (memcmp(s, kWpaOui, 3) != 0)
        return;
    switch (s[3]) {
    case 0: *set |= 1u << IEEE80211_CIPHER_NONE; break;
    case 1: *set |= 1u << IEEE80211_CIPHER_WEP; *keylen = 5; break;
    case 2: *set |= 1u << IEEE80211_CIPHER_TKIP; break;
    case 4: *set |= 1u << IEEE80211_CIPHER_AES_CCM; break;
    case 5: *set |= 1u << IEEE80211_CIPHER_WEP; *keylen = 13; break;
    default: break;
    }
}

void rsn_akm(const uint8_t* s, struct ieee80211_security_settings* rsn)
{
    if (suite_is(s, kCckmOui, 0)) {
        rsn->rsn_authmodeset |= kAuthCckm;
        rsn->rsn_akmset |= 0x80;
        return;
    }
    // Types 1 to 6 map to bits 0 to 5, so type 2 sets 0x02 and type 5 sets 0x10. The RSN builder
    // tests the same bits.
    if (memcmp(s, kRsnOui, 3) == 0 && s[3] >= 1 && s[3] <= 6)
        rsn->rsn_akmset |= (uint16_t)(1u << (s[3] - 1));
}

void wpa_akm(const uint8_t* s, struct ieee80211_security_settings* rsn)
{
    if (suite_is(s, kCckmOui, 0)) {
        rsn->rsn_authmodeset |= kAuthCckm;
        rsn->rsn_akmset |= 0x80;
        return;
    }
    // For these two types the number equals its mask, 1 for 0x01 and 2 for 0x02, which is why it
    // can be or-ed in directly.
    if (memcmp(s, kWpaOui, 3) == 0 && (s[3] == 1 || s[3] == 2))
        rsn->rsn_akmset |= s[3];
}

void size_check(uint8_t* ie, const char* fmt)
{
    // The length byte leaves out the id and length bytes, so 2 is added before the comparison.
    uint32_t total = (uint32_t)ie[1] + 2;
    if (total > IEEE80211_SEC_IE_MAX)
        kel_assert_noop(fmt, total, (size_t)IEEE80211_SEC_IE_MAX);
}

}  // namespace

// Writes the fields in their fixed order: version, group suite, unicast list, key management list,
// capabilities and an optional PMKID. The longest result has two unicast suites, four key
// management suites and one PMKID: 2 + 4 + 2 + 8 + 2 + 16 + 2 + 18 = 54 bytes after the header, if
// a PMKID has 16 bytes.
uint8_t* ieee80211_add_rsn_ie(wlan_if_t vap, uint8_t* frm)
{
    const struct ieee80211_security_settings* mine = &vap->iv_rsn.rsn;
    struct ieee80211_node* bss = vap->iv_bss;
    uint8_t* ie = frm;
    uint8_t* p = frm + 2;
    p = put_le16(p, 1);

    // Indexed by cipher number to give the suite type. Numbers above 7 are clamped to the last
    // entry, which holds 0, so the lookup cannot run past the table.
    static const uint8_t kGroup[8] = {1, 2, 3, 4, 4, 0xFF, 6, 0};
    int group = lowest_cipher(bss ? bss->ni_rsn.rsn_mcastcipherset : 0);
    if (group == IEEE80211_CIPHER_CKIP)
        p = put_suite(p, kCckmOui, 0);
    else if (group == IEEE80211_CIPHER_WEP && mine->rsn_mcast_keylen >= 13)
        p = put_suite(p, kRsnOui, 5);
    else
        p = put_suite(p, kRsnOui, kGroup[group > 7 ? 7 : group]);

    // The number of suites is not known yet, so the place of the count is kept and filled in after
    // the list. The key management list below does the same.
    uint8_t* count = p;
    p += 2;
    uint16_t n = 0;
    if (mine->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_AES_CCM)) {
        p = put_suite(p, kRsnOui, 4);
        n++;
    }
    if (mine->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) {
        p = put_suite(p, kRsnOui, 2);
        n++;
    }
    put_le16(count, n);

    count = p;
    p += 2;
    n = 0;
    uint16_t akm = mine->rsn_akmset;
    // CCKM stands alone: when its bit is set, the other key management suites are left out.
    if (mine->rsn_authmodeset & kAuthCckm) {
        p = put_suite(p, kCckmOui, 0);
        n = 1;
    } else {
        if (akm & 0x01) { p = put_suite(p, kRsnOui, 1); n++; }
        if (akm & 0x02) { p = put_suite(p, kRsnOui, 2); n++; }
        // Suite types 3 and 4 are offered only when the radio has a mobility domain set.
        if (vap->iv_ic->ic_mobility_domain) {
            if (akm & 0x04) { p = put_suite(p, kRsnOui, 3); n++; }
            if (akm & 0x08) { p = put_suite(p, kRsnOui, 4); n++; }
        }
        uint16_t bss_akm = bss ? bss->ni_rsn.rsn_akmset : 0;
        uint16_t bss_caps = bss ? bss->ni_rsn.rsn_caps : 0;
        if (!n) {
            /* Only SHA-256 key management: its own suites. */
            if (akm & 0x10) { p = put_suite(p, kRsnOui, 5); n++; }
            if (akm & 0x20) { p = put_suite(p, kRsnOui, 6); n++; }
        } else {
            // Replaces the last suite written instead of adding one, so the count stays right.
            // With akm 0x22 and the BSS offering 0x20, type 2 is written first and then
            // overwritten by type 6, and n remains 1. If both conditions hold, the second write
            // wins and type 5 is sent.
            if ((bss_akm & 0x20) && (akm & 0x20))
                put_suite(p - 4, kRsnOui, 6);
            if ((bss_akm & 0x10) && (bss_caps & kCapMfpCapable) && (akm & 0x10))
                put_suite(p - 4, kRsnOui, 5);
        }
    }
    put_le16(count, n);

    /* SPP A-MSDU is not implemented: a peer told otherwise would rely on
       A-MSDU flags this driver does not protect. */
    uint16_t caps = (uint16_t)(mine->rsn_caps & ~kCapSppAmsdu);
    // Management frame protection is not announced to a BSS that lacks it, unless this side
    // requires it. Against such a BSS, capabilities of 0x80 become 0, while 0xC0 is sent
    // unchanged.
    if (bss && !(bss->ni_rsn.rsn_caps & kCapMfpCapable) && !(caps & kCapMfpRequired))
        caps &= (uint16_t)~(kCapMfpRequired | kCapMfpCapable);
    p = put_le16(p, caps);

    if (vap->iv_opmode == IEEE80211_M_STA && bss) {
        uint16_t k = vap->iv_rsn.rsn_pmkid_count;
        // Keeps the loop inside the PMKID table even if the stored count is larger.
        if (k > IEEE80211_PMKID_MAX)
            k = IEEE80211_PMKID_MAX;
        for (uint16_t i = 0; i < k; i++) {
            const struct ieee80211_pmkid_entry* e = &vap->iv_rsn.rsn_pmkid[i];
            // The first entry for this BSSID is used and the search ends. Without a match no PMKID
            // count is written either, and the element ends after the capabilities.
            if (memcmp(e->pk_bssid, bss->ni_bssid, IEEE80211_ADDR_LEN) == 0) {
                p = put_le16(p, 1);
                memcpy(p, e->pk_pmkid, IEEE80211_PMKID_LEN);
                p += IEEE80211_PMKID_LEN;
                break;
            }
        }
    }
    ie[0] = IEEE80211_ELEMID_RSN;
    ie[1] = (uint8_t)(p - ie - 2);
    size_check(ie, "RSN IE too big, %u > %zu");
    return p;
}

uint8_t* ieee80211_add_wpa_ie(wlan_if_t vap, uint8_t* frm)
{
    const struct ieee80211_security_settings* mine = &vap->iv_rsn.rsn;
    struct ieee80211_node* bss = vap->iv_bss;
    uint8_t* ie = frm;
    uint8_t* p = frm + 2;
    // The OUI and type 1 right after the header are what ieee80211_is_wpa_ie looks for.
    p = put_suite(p, kWpaOui, 1);
    p = put_le16(p, 1);

    int group = lowest_cipher(bss ? bss->ni_rsn.rsn_mcastcipherset : 0);
    if (group > 5)
        group = 0;
    static const uint8_t kZero[3] = {0, 0, 0};
    if (group == IEEE80211_CIPHER_WEP && mine->rsn_mcast_keylen >= 13)
        p = put_suite(p, kWpaOui, 5);
    else if (group == 2 || group == 4)
        p = put_suite(p, kZero, 0);
    else {
        static const uint8_t kGroup[6] = {1, 2, 0, 4, 0, 0};
        p = put_suite(p, kWpaOui, kGroup[group]);
    }

    uint8_t* count = p;
    p += 2;
    uint16_t n = 0;
    if (mine->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_AES_CCM)) { p = put_suite(p, kWpaOui, 4); n++; }
    if (mine->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) { p = put_suite(p, kWpaOui, 2); n++; }
    put_le16(count, n);

    count = p;
    p += 2;
    n = 0;
    if (mine->rsn_authmodeset & kAuthCckm) {
        p = put_suite(p, kCckmOui, 0);
        n = 1;
    } else {
        if (mine->rsn_akmset & 0x01) { p = put_suite(p, kWpaOui, 1); n++; }
        if (mine->rsn_akmset & 0x02) { p = put_suite(p, kWpaOui, 2); n++; }
    }
    put_le16(count, n);
    // The capabilities are an optional tail, left out for the values 0 and 1. One unicast and one
    // key management suite then give a length of 4 + 2 + 4 + 2 + 4 + 2 + 4 = 22. The parser reads
    // a missing field as 0.
    if (mine->rsn_caps != 0 && mine->rsn_caps != 1)
        p = put_le16(p, mine->rsn_caps);
    ie[0] = IEEE80211_ELEMID_VENDOR;
    ie[1] = (uint8_t)(p - ie - 2);
    size_check(ie, "WPA IE too big, %u > %zu");
    return p;
}

uint8_t* ieee80211_add_wapi_ie(wlan_if_t vap, uint8_t* frm)
{
    const struct ieee80211_security_settings* mine = &vap->iv_rsn.rsn;
    uint8_t* ie = frm;
    uint8_t* p = frm + 2;
    p = put_le16(p, 1);
    uint8_t* count = p;
    p += 2;
    uint16_t n = 0;
    if (mine->rsn_akmset & 0x01) { p = put_suite(p, kWapiOui, 1); n++; }
    if (mine->rsn_akmset & 0x02) { p = put_suite(p, kWapiOui, 2); n++; }
    put_le16(count, n);
    // The SMS4 case writes a unicast count of 1, the unicast suite, and then the multicast suite,
    // which has no count of its own. With one key management suite the length is 2 + 2 + 4 + 2 + 4
    // + 4 + 2 = 20, the least that ieee80211_parse_wapi_ie takes; a station adds two more bytes
    // below.
    if (mine->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_WPI_SMS4)) {
        p = put_le16(p, 1);
        p = put_suite(p, kWapiOui, 1);
        p = put_suite(p, kWapiOui, 1);
    } else {
        p = put_le16(p, 0);
    }
    p = put_le16(p, mine->rsn_caps);
    if (vap->iv_opmode == IEEE80211_M_STA)
        p = put_le16(p, 0);
    ie[0] = IEEE80211_ELEMID_WAPI;
    ie[1] = (uint8_t)(p - ie - 2);
    if ((uint32_t)ie[1] + 2 > IEEE80211_SEC_IE_MAX)
        kel_assert_noop("RSN IE too big, %u > %u", (uint32_t)ie[1] + 2, (uint32_t)IEEE80211_SEC_IE_MAX);
    return p;
}

// Rewrites the caller's element in place, using its current length as the room available. An
// element with another id is left alone and counts as success.
int32_t ieee80211_fill_rsn_ie(wlan_if_t vap, uint8_t* ie)
{
    if (ie[0] != IEEE80211_ELEMID_RSN)
        return KEL_STATUS_SUCCESS;
    if (ie[1] < 20)
        return KEL_STATUS_BUFFER_OVERFLOW;
    /* Built aside: the vap's element may be longer than the caller's. */
    uint8_t tmp[256];
    uint8_t* end = ieee80211_add_rsn_ie(vap, tmp);
    uint32_t len = (uint32_t)(end - tmp);
    // Compares whole sizes, headers included. An element of length 20 offers 22 bytes, enough for
    // one unicast and one key management suite; a 16-byte PMKID with its count would need 40 and
    // is refused, leaving the caller's bytes untouched. A shorter result also brings its own
    // smaller length byte.
    if (len > (uint32_t)ie[1] + 2)
        return KEL_STATUS_BUFFER_OVERFLOW;
    memcpy(ie, tmp, len);
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_fill_rsn_ie(wlan_if_t vap, uint8_t* ie)
{
    return ieee80211_fill_rsn_ie(vap, ie);
}

// Walks the element with p while len counts the bytes left, and checks len before each read. The
// caller must make sure that the ie[1] bytes after the header are readable. On rejection the
// record may be partly filled and must not be used.
int ieee80211_parse_rsn_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn)
{
    memset(rsn, 0, sizeof(*rsn));
    rsn->rsn_authmodeset = kAuthRsn;
    uint8_t len = ie[1];
    const uint8_t* p = ie + 2;
    // Ten bytes cover the version, the group suite and the two list counts: 2 + 4 + 2 + 2.
    if (len < 10) {
        reject(vap, "RSN", "too short, len %u", len, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    if (kdl_le16(p) != 1) {
        reject(vap, "RSN", "bad version %u", kdl_le16(p), 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    rsn_cipher(p + 2, &rsn->rsn_mcastcipherset, &rsn->rsn_mcast_keylen);
    p += 6;
    len = (uint8_t)(len - 6);
    uint32_t n = kdl_le16(p);
    p += 2;
    len = (uint8_t)(len - 2);
    // The extra 2 reserves the key management count that follows the list, so it can be read later
    // without another test. For a length of 20, 12 bytes remain here; one suite needs 6, and 8 are
    // left after the loop.
    if (len < 4 * n + 2) {
        reject(vap, "RSN", "ucast cipher data too short; len %u, n %u", len, n);
        return IEEE80211_REASON_IE_INVALID;
    }
    for (uint32_t i = 0; i < n; i++, p += 4, len = (uint8_t)(len - 4))
        rsn_cipher(p, &rsn->rsn_ucastcipherset, &rsn->rsn_ucast_keylen);
    if (!rsn->rsn_ucastcipherset) {
        reject(vap, "RSN", "ucast cipher set empty", 0, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    uint32_t m = kdl_le16(p);
    p += 2;
    len = (uint8_t)(len - 2);
    if (len < 4 * m) {
        reject(vap, "RSN", "key mgmt alg data too short; len %u, n %u", len, m);
        return IEEE80211_REASON_IE_INVALID;
    }
    for (uint32_t i = 0; i < m; i++, p += 4, len = (uint8_t)(len - 4))
        rsn_akm(p, rsn);
    // Everything from here on is optional, and an element that ends early is still accepted. A
    // single leftover byte is ignored.
    if (len > 1) {
        rsn->rsn_caps = kdl_le16(p);
        p += 2;
        len = (uint8_t)(len - 2);
        // Either protection bit selects this cipher by default; a group management suite further
        // on is checked and takes its place.
        if (rsn->rsn_caps & (kCapMfpRequired | kCapMfpCapable))
            rsn->rsn_keymgmtset = kBip;
    }
    if (len > 1) {
        uint32_t k = kdl_le16(p);
        // At least two bytes remain here, so the subtraction cannot go negative. The PMKIDs are
        // stepped over and not stored: one of them takes 18 bytes with its count.
        if ((uint32_t)(len - 2) < 16 * k) {
            reject(vap, "RSN", "key mgmt OMKID data too short; len %u, n %u", len, k);
            return IEEE80211_REASON_IE_INVALID;
        }
        p += 2 + 16 * k;
        len = (uint8_t)(len - 16 * k - 2);
    }
    // Fewer than four bytes cannot hold a suite, so the default chosen from the capabilities
    // stands.
    if (len <= 3)
        return 0;
    // Cleared before the suite is read, so a rejected one does not leave the default behind. The
    // suite goes into a separate set that must equal kBip exactly, which turns away other ciphers
    // and foreign OUIs alike.
    rsn->rsn_keymgmtset = 0;
    uint32_t mgmt = 0;
    rsn_cipher(p, &mgmt, &rsn->rsn_mgmt_keylen);
    if (mgmt == kBip) {
        rsn->rsn_keymgmtset = kBip;
        return 0;
    }
    reject(vap, "RSN", "invalid multicast/group management frame cipher; len %u, n %u", len, 0);
    return IEEE80211_REASON_IE_INVALID;
}

int ieee80211_is_wpa_ie(const uint8_t* ie)
{
    // The length test comes before the OUI and type are read, as a vendor element may be shorter
    // than four bytes.
    return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && memcmp(ie + 2, kWpaOui, 3) == 0 && ie[5] == 1;
}

// Does not check the element id or the OUI itself, so callers should ask ieee80211_is_wpa_ie
// first, as ieee80211_vap_apply_rsn_ie does.
int ieee80211_parse_wpa_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn)
{
    memset(rsn, 0, sizeof(*rsn));
    rsn->rsn_authmodeset = kAuthWpa;
    uint8_t len = ie[1];
    if (len < 14) {
        reject(vap, "WPA", "too short, len %u", len, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    if (kdl_le16(ie + 6) != 1) {
        reject(vap, "WPA", "bad version %u", kdl_le16(ie + 6), 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    wpa_cipher(ie + 8, &rsn->rsn_mcastcipherset, &rsn->rsn_mcast_keylen);
    const uint8_t* p = ie + 12;
    // The 12 bytes taken off are OUI and type, version, group suite and the unicast count: 4 + 2 +
    // 4 + 2. The count is thus already paid for when it is read below, and len is not reduced for
    // it again.
    len = (uint8_t)(len - 12);
    uint32_t n = kdl_le16(p);
    p += 2;
    if (len < 4 * n + 2) {
        reject(vap, "WPA", "ucast cipher data too short; len %u, n %u", len, n);
        return IEEE80211_REASON_IE_INVALID;
    }
    for (uint32_t i = 0; i < n; i++, p += 4, len = (uint8_t)(len - 4))
        wpa_cipher(p, &rsn->rsn_ucastcipherset, &rsn->rsn_ucast_keylen);
    if (!rsn->rsn_ucastcipherset) {
        reject(vap, "WPA", "ucast cipher set empty", 0, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    uint32_t m = kdl_le16(p);
    p += 2;
    len = (uint8_t)(len - 2);
    if (len < 4 * m) {
        reject(vap, "WPA", "key mgmt alg data too short; len %u, n %u", len, m);
        return IEEE80211_REASON_IE_INVALID;
    }
    for (uint32_t i = 0; i < m; i++, p += 4, len = (uint8_t)(len - 4))
        wpa_akm(p, rsn);
    if (len >= 2)
        rsn->rsn_caps = kdl_le16(p);
    return 0;
}

int ieee80211_parse_wapi_ie(wlan_if_t vap, const uint8_t* ie, struct ieee80211_security_settings* rsn)
{
    memset(rsn, 0, sizeof(*rsn));
    rsn->rsn_authmodeset = kAuthWapi;
    // Checked before the element is looked at: a vap not set up for WAPI refuses even a
    // well-formed one.
    if (!(vap->iv_state_flags & IEEE80211_VAP_WAPI)) {
        reject(vap, "WAPI", "vap not WAPI, flags 0x%x", vap->iv_state_flags, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    uint8_t len = ie[1];
    if (len < 20) {
        reject(vap, "WAPI", "too short, len %u", len, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    if (kdl_le16(ie + 2) != 1) {
        reject(vap, "WAPI", "bad version %u", kdl_le16(ie + 2), 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    uint32_t n = kdl_le16(ie + 4);
    const uint8_t* p = ie + 6;
    // Takes off the version and the key management count. For the minimum length of 20 this leaves
    // 16, enough for one suite and the parts after it.
    len = (uint8_t)(len - 4);
    if (len < 4 * n) {
        reject(vap, "WAPI", "key mgmt alg data too short; len %u, n %u", len, n);
        return IEEE80211_REASON_IE_INVALID;
    }
    uint16_t akm = 0;
    for (uint32_t i = 0; i < n; i++, p += 4, len = (uint8_t)(len - 4)) {
        if (memcmp(p, kWapiOui, 3) == 0 && (p[3] == 1 || p[3] == 2))
            akm |= p[3];
    }
    // Unknown suites in the list are skipped, but at least one of type 1 or 2 must be present.
    if (!akm) {
        reject(vap, "WAPI", "no acceptable key mgmt alg", 0, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    rsn->rsn_akmset = (uint16_t)(akm & 3);
    // The suite loop may have used up all the bytes, so the unicast count needs its own test.
    if (len < 2) {
        reject(vap, "WAPI", "ucast cipher data too short; len %u, n %u", len, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    n = kdl_le16(p);
    p += 2;
    len = (uint8_t)(len - 2);
    /* The unicast suites and the multicast suite after them. */
    if (len < 4 * n + 4) {
        reject(vap, "WAPI", "ucast cipher data too short; len %u, n %u", len, n);
        return IEEE80211_REASON_IE_INVALID;
    }
    bool known = false;
    for (uint32_t i = 0; i < n; i++, p += 4, len = (uint8_t)(len - 4)) {
        if (memcmp(p, kWapiOui, 3) == 0 && (p[3] == 0 || p[3] == 1))
            known = true;
    }
    if (!known) {
        reject(vap, "WAPI", "ucast cipher set empty", 0, 0);
        return IEEE80211_REASON_IE_INVALID;
    }
    rsn->rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WPI_SMS4;
    rsn->rsn_ucast_keylen = 16;
    if (!suite_is(p, kWapiOui, 1)) {
        // Computed for the message alone; the element is rejected whatever the value.
        uint32_t got = suite_is(p, kWapiOui, 0) ? IEEE80211_CIPHER_NONE : 0xFF;
        reject(vap, "WAPI", "mcast cipher mismatch; got %u, expected %u", got, IEEE80211_CIPHER_WPI_SMS4);
        return IEEE80211_REASON_IE_INVALID;
    }
    rsn->rsn_mcastcipherset = 1u << IEEE80211_CIPHER_WPI_SMS4;
    rsn->rsn_mcast_keylen = 16;
    p += 4;
    len = (uint8_t)(len - 4);
    if (len > 2)
        rsn->rsn_caps = kdl_le16(p);
    return 0;
}

// Walks a run of elements and stops at the first RSN or WPA element that parses. A rejected one is
// passed over, so a later one can still be taken. Returns 0 if one was taken and 1 if the run
// ended, or an element ran past the buffer, before that.
int ieee80211_vap_apply_rsn_ie(wlan_if_t vap, const uint8_t* buf, uint32_t len)
{
    while (len >= 2) {
        uint32_t ie_len = (uint32_t)buf[1] + 2;
        if (ie_len > len)
            break;
        struct ieee80211_security_settings s;
        bool taken = false;
        if (buf[0] == IEEE80211_ELEMID_VENDOR && ieee80211_is_wpa_ie(buf))
            taken = ieee80211_parse_wpa_ie(vap, buf, &s) == 0;
        else if (buf[0] == IEEE80211_ELEMID_RSN)
            taken = ieee80211_parse_rsn_ie(vap, buf, &s) == 0;
        if (taken) {
            uint32_t u = vap->iv_rsn.rsn.rsn_ucastcipherset;
            // Settings already in the vap are replaced only if their unicast set is empty or
            // includes the no-cipher bit. Otherwise they stay, and the result is still 0.
            if (!u || (u & IEEE80211_CIPHERSET_NONE))
                vap->iv_rsn.rsn = s;
            return 0;
        }
        buf += ie_len;
        len -= ie_len;
    }
    return 1;
}
