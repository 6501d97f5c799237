// Key installation and the vap's security settings: default, key-mapping
// and per-station keys, reinstallation, deletion, authentication modes and
// cipher sets, lists, and the match of a peer's settings.
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/umac/umac_fixture.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/node/ieee80211_node_modules.h"

namespace umac_test {
namespace {

using kel_fake::cipher_services;
using kel_fake::key_slots;

const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// As the address in a delete, zero bytes select the vap's default key at the given index instead
// of a peer's key.
const uint8_t kZero[6] = {};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Valid for n below 32; a larger shift is undefined in C++.
constexpr uint32_t bit(uint32_t n) { return 1u << n; }

// Each test makes a vap over scripted ciphers and recorded key slots, builds a keyval with kv()
// and passes it to the setters, then reads the outcome from the vap's or node's key record and
// from what the fakes saw. Modes and cipher sets come first, because a key is checked against the
// vap's sets.
class Security : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        kel_fake::use_scripted_ciphers(ic());
        // The capabilities must be in place before a vap is created, since its default mode and
        // cipher sets are derived from them.
        ic()->ic_caps |= kHwCiphers;
        enable_debug(IEEE80211_MSG_CRYPTO);
    }
    // The recording slots are installed per vap, so a vap made without this helper would not show
    // up in key_slots().
    ieee80211_vap* make_vap(uint32_t opmode)
    {
        ieee80211_vap* v = create_vap(opmode);
        kel_fake::install_key_slots(v);
        return v;
    }
    // A keyval over the test's material (32 bytes, byte i = seed + i).
    ieee80211_keyval kv(uint32_t cipher, uint16_t len, uint32_t dir, const uint8_t* mac, uint8_t seed = 0x10)
    {
        // The keyval points at this shared array and holds no copy, so a later kv() call also
        // changes the bytes behind a keyval built earlier.
        for (int i = 0; i < 32; i++)
            material[i] = (uint8_t)(seed + i);
        ieee80211_keyval k{};
        k.kv_cipher = cipher;
        k.kv_direction = dir;
        k.kv_keylen = len;
        k.kv_macaddr = mac;
        k.kv_keydata = material;
        // The material is laid out as a 16-byte key, 8 bytes of transmit MIC key at 16 and 8 of
        // receive MIC key at 24, which fills the 32 bytes exactly.
        k.kv_txmic_offset = 16;
        k.kv_rxmic_offset = 24;
        // The two counters differ so that a test notices if receive and transmit are swapped.
        k.kv_rsc = 100;
        k.kv_tsc = 200;
        return k;
    }
    void set_modes(ieee80211_vap* v, std::vector<uint32_t> modes)
    {
        // A failed ASSERT leaves just this helper; the calling test carries on with the vap's
        // modes as they then are.
        ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_authmodes(v, modes.data(), (uint32_t)modes.size()));
    }
    uint8_t material[32] = {};
};

// ---- authentication modes and cipher sets -------------------------------------------

TEST_F(Security, TwoAuthModesOnAnAccessPointButNotOnAStation)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* sta = make_vap(IEEE80211_M_STA);
    const uint32_t two[] = {IEEE80211_AUTH_WPA, IEEE80211_AUTH_RSNA};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_authmodes(ap, two, 2));
    EXPECT_EQ(bit(5) | bit(6), ap->iv_rsn.rsn.rsn_authmodeset);
    uint32_t before = sta->iv_rsn.rsn.rsn_authmodeset;
    // The station refuses the pair before touching its set, which the comparison with the earlier
    // value shows.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_authmodes(sta, two, 2));
    EXPECT_EQ(before, sta->iv_rsn.rsn.rsn_authmodeset);

    uint32_t out[8] = {};
    // On success the getter returns the number of modes. With too little room it returns an error,
    // but the entries that fitted have already been written.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_authmodes(ap, out, 1));
    EXPECT_EQ(5u, out[0]);   // the first was written
    EXPECT_EQ(2, wlan_get_authmodes(ap, out, 8));
}

TEST_F(Security, AuthModeListEndsAtModeFourAndRefusesZeroAndModesOf32OrMore)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // Mode 4 stands for open and shared together and ends the list, so the RSNA entry after it is
    // not applied and the set is 0x6.
    const uint32_t with4[] = {IEEE80211_AUTH_AUTO, IEEE80211_AUTH_RSNA};
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_authmodes(ap, with4, 2));
    EXPECT_EQ(bit(1) | bit(2), ap->iv_rsn.rsn.rsn_authmodeset);
    EXPECT_EQ(bit(IEEE80211_CIPHER_WEP), ap->iv_rsn.rsn.rsn_ucastcipherset);

    // Modes are applied one at a time: WPA is already in the set when the 0 is refused, and it is
    // not rolled back.
    const uint32_t zero[] = {IEEE80211_AUTH_WPA, 0};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_authmodes(ap, zero, 2));
    EXPECT_EQ(bit(5), ap->iv_rsn.rsn.rsn_authmodeset);   // applied before it stays
    // The set has 32 bits, so these modes have no place in it. The result 0, where the previous
    // call left bit 5, shows that the set is emptied before the list is read.
    for (uint32_t mode : {32u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_authmodes(ap, &mode, 1)) << mode;
        EXPECT_EQ(0u, ap->iv_rsn.rsn.rsn_authmodeset) << mode;
    }
}

// caps_off lists the ciphers taken from the radio before the vap is made; ucast, mcast and keymgmt
// are the sets expected once the mode has been applied.
struct ModeCiphersCase {
    const char* desc;
    uint32_t opmode;
    uint32_t mode;
    uint32_t caps_off;
    uint32_t ucast;
    uint32_t mcast;
    uint32_t keymgmt;
};

// Found by GoogleTest when it prints a parameter, so a failing row is named by its description
// instead of its raw bytes.
void PrintTo(const ModeCiphersCase& c, std::ostream* os) { *os << c.desc; }

// Bits are cipher ids: 0 WEP, 1 TKIP, 3 AES, 4 the WAPI cipher, 7 none. An access point in RSNA
// without AES falls back to TKIP for both sets, while an ad hoc vap has no such fallback and ends
// with empty sets.
const ModeCiphersCase kModeCiphers[] = {
    {"open, WEP available", IEEE80211_M_HOSTAP, 1, 0, bit(0), bit(0) | bit(7), 0x80},
    {"open without WEP", IEEE80211_M_HOSTAP, 1, IEEE80211_C_CIPHER_WEP, bit(7), bit(7), 0x80},
    {"shared", IEEE80211_M_HOSTAP, 2, 0, bit(0), bit(0), 0x80},
    {"WPA with AES", IEEE80211_M_HOSTAP, 5, 0, bit(3), bit(3) | bit(1), 0x40},
    {"RSNA without AES", IEEE80211_M_HOSTAP, 6, IEEE80211_C_CIPHER_AES_CCM, bit(1), bit(1), 0x80},
    {"RSNA station also takes WEP groups", IEEE80211_M_STA, 6, 0, bit(3), bit(3) | bit(1) | bit(0), 0x40},
    {"RSNA IBSS without AES: no TKIP", IEEE80211_M_IBSS, 6, IEEE80211_C_CIPHER_AES_CCM, 0, 0, 0x80},
    {"WAPI", IEEE80211_M_HOSTAP, 8, 0, bit(4), bit(4), 0},
    {"unknown", IEEE80211_M_HOSTAP, 9, 0, 0, 0, 0},
};

class SecurityModeCiphers : public Security, public ::testing::WithParamInterface<ModeCiphersCase> {};

TEST_P(SecurityModeCiphers, CipherSetsFollowTheMode)
{
    const ModeCiphersCase& c = GetParam();
    ic()->ic_caps &= ~c.caps_off;
    ieee80211_vap* vap = make_vap(c.opmode);
    // Called directly with one mode, it replaces the sets the vap got at creation, so the row's
    // values come from this call.
    ieee80211_rsn_ciphers_for_authmode(vap, c.mode);
    EXPECT_EQ(c.ucast, vap->iv_rsn.rsn.rsn_ucastcipherset);
    EXPECT_EQ(c.mcast, vap->iv_rsn.rsn.rsn_mcastcipherset);
    EXPECT_EQ(c.keymgmt, vap->iv_rsn.rsn.rsn_keymgmtset);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecurityModeCiphers, ::testing::ValuesIn(kModeCiphers));

TEST_F(Security, DefaultsFollowTheAvailableCiphers)
{
    // The default mode goes down with the ciphers: RSNA with AES, WAPI for a station left with
    // just that cipher, open when nothing remains. An ad hoc vap without AES goes straight to open
    // although TKIP is still there.
    struct {
        uint32_t opmode;
        uint32_t caps_off;
        uint32_t mode;
        uint16_t akm;
    } cases[] = {
        {IEEE80211_M_HOSTAP, 0, 6, 1},
        {IEEE80211_M_IBSS, 0, 6, 2},
        {IEEE80211_M_IBSS, IEEE80211_C_CIPHER_AES_CCM, 1, 0},
        {IEEE80211_M_STA, IEEE80211_C_CIPHER_AES_CCM | IEEE80211_C_CIPHER_TKIP, 8, 3},
        {IEEE80211_M_STA, IEEE80211_C_CIPHER_AES_CCM | IEEE80211_C_CIPHER_TKIP | IEEE80211_C_CIPHER_WPI_SMS4, 1, 0},
    };
    for (auto& c : cases) {
        // The full set is restored first, because the ciphers removed for one row would otherwise
        // stay missing in the next.
        ic()->ic_caps = (ic()->ic_caps | kHwCiphers) & ~c.caps_off;
        ieee80211_vap* vap = make_vap(c.opmode);
        EXPECT_EQ(bit(c.mode), vap->iv_rsn.rsn.rsn_authmodeset) << c.opmode << " " << c.caps_off;
        EXPECT_EQ(c.akm, vap->iv_rsn.rsn.rsn_akmset);
        // At creation both sets are equal, unlike after setting a mode, where the group set can
        // also take weaker ciphers.
        EXPECT_EQ(vap->iv_rsn.rsn.rsn_ucastcipherset, vap->iv_rsn.rsn.rsn_mcastcipherset);
        EXPECT_EQ(13, vap->iv_rsn.rsn.rsn_ucast_keylen);
        EXPECT_EQ(16, vap->iv_rsn.rsn.rsn_mcast_keylen);
        EXPECT_EQ(c.opmode == IEEE80211_M_STA ? 0x3C : 0, vap->iv_rsn.rsn.rsn_caps);
    }
}

TEST_F(Security, UnicastListOfWepThenNoneKeepsWepAndTurnsPrivacyOff)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    set_modes(ap, {IEEE80211_AUTH_OPEN});
    // NONE ends a unicast list, so TKIP after it is neither applied nor refused, though open
    // system does not allow it.
    const uint32_t list[] = {IEEE80211_CIPHER_WEP, IEEE80211_CIPHER_NONE, IEEE80211_CIPHER_TKIP};
    // Set beforehand so that the clearing by the list with NONE becomes visible.
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_ucast_ciphers(ap, list, 3));
    EXPECT_EQ(bit(IEEE80211_CIPHER_WEP), ap->iv_rsn.rsn.rsn_ucastcipherset);
    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_PRIVACY);

    // Count 1 passes WEP alone; without NONE in the list privacy comes back on.
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_ucast_ciphers(ap, list, 1));
    EXPECT_TRUE(ap->iv_flags & IEEE80211_F_PRIVACY);
    const uint32_t tkip[] = {IEEE80211_CIPHER_WEP, IEEE80211_CIPHER_TKIP};   // not for open system
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_ucast_ciphers(ap, tkip, 2));
    EXPECT_EQ(bit(IEEE80211_CIPHER_WEP), ap->iv_rsn.rsn.rsn_ucastcipherset);   // accepted before it stays
}

TEST_F(Security, CipherSettersCheckModeAndAvailability)
{
    // Removed before the vap exists, so a cipher the RSNA mode permits can still be refused for
    // lack of support.
    ic()->ic_caps &= ~(uint32_t)IEEE80211_C_CIPHER_TKIP;
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    set_modes(ap, {IEEE80211_AUTH_RSNA});
    const uint32_t wep[] = {IEEE80211_CIPHER_WEP};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_ucast_ciphers(ap, wep, 1));   // RSNA unicast: TKIP/AES
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_mcast_ciphers(ap, wep, 1));             // groups may be WEP
    const uint32_t tkip[] = {IEEE80211_CIPHER_TKIP};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_ucast_ciphers(ap, tkip, 1));  // not available
    // The order matters under open system: NONE is accepted and stays in the set, then AES is
    // refused. In a group list NONE therefore does not end the reading as it does in a unicast
    // list.
    const uint32_t mcast[] = {IEEE80211_CIPHER_NONE, IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_WEP};
    set_modes(ap, {IEEE80211_AUTH_VENDOR});
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_mcast_ciphers(ap, mcast, 3));  // NONE not for mode 7
    set_modes(ap, {IEEE80211_AUTH_OPEN});
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_mcast_ciphers(ap, mcast, 3));  // AES not for open
    EXPECT_EQ(bit(IEEE80211_CIPHER_NONE), ap->iv_rsn.rsn.rsn_mcastcipherset);
    ieee80211_vap* none = make_vap(IEEE80211_M_HOSTAP);
    // Written directly to leave the vap with this one mode, under which even WEP is refused as a
    // group cipher.
    none->iv_rsn.rsn.rsn_authmodeset = bit(IEEE80211_AUTH_OPEN_VARIANT);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_mcast_ciphers(none, wep, 1));  // accepts nothing
}

TEST_F(Security, CipherGettersListInTheirOrders)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // The sets bypass the setters so that a mix no single mode gives can be read back. Unicast
    // ciphers come out by rising id, group ciphers in the fixed order 3, 1, 0, 4, 7.
    ap->iv_rsn.rsn.rsn_ucastcipherset = bit(7) | bit(3) | bit(0);
    ap->iv_rsn.rsn.rsn_mcastcipherset = bit(7) | bit(4) | bit(3) | bit(1) | bit(0);
    uint32_t out[8] = {};
    ASSERT_EQ(3, wlan_get_ucast_ciphers(ap, out, 8));
    EXPECT_EQ((std::vector<uint32_t>{0, 3, 7}), std::vector<uint32_t>(out, out + 3));
    ASSERT_EQ(5, wlan_get_mcast_ciphers(ap, out, 8));
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 0, 4, 7}), std::vector<uint32_t>(out, out + 5));
    // Five ciphers do not fit in four places, and the call reports an error instead of a shortened
    // count.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_mcast_ciphers(ap, out, 4));
}

TEST_F(Security, RsnParametersByType)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // Types 0 to 2 keep just the low byte, so 0x1230 becomes 0x30, while 3 and 4 keep 16 bits, as
    // 0x1233 shows.
    for (uint32_t type = 0; type <= 4; type++)
        EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_rsn_cipher_param(ap, type, 0x1230 + type));
    EXPECT_EQ(0x30, wlan_get_rsn_cipher_param(ap, 0));
    EXPECT_EQ(0x31, wlan_get_rsn_cipher_param(ap, 1));
    EXPECT_EQ(0x32, ap->iv_rsn.rsn.rsn_mgmt_keylen);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_get_rsn_cipher_param(ap, 2));   // set-only
    EXPECT_EQ(0x1233, wlan_get_rsn_cipher_param(ap, 3));
    EXPECT_EQ(0x1234, wlan_get_rsn_cipher_param(ap, 4));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_rsn_cipher_param(ap, 5, 1));
}

// ---- lists ------------------------------------------------------------------------------

TEST_F(Security, PmkidEntriesOffTheDesiredBssidsAreSkipped)
{
    ieee80211_vap* sta = make_vap(IEEE80211_M_STA);
    // The list names the BSSIDs ending in 1 and 3; the PMKIDs below cover 1, 2 and 3 and are
    // marked A0, A1 and A2.
    const uint8_t desired[2][6] = {{0x00, 0x11, 0, 0, 0, 1}, {0x00, 0x11, 0, 0, 0, 3}};
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(sta, 2, desired));
    ieee80211_pmkid_entry list[3] = {};
    for (int i = 0; i < 3; i++) {
        uint8_t b[6] = {0x00, 0x11, 0, 0, 0, (uint8_t)(i + 1)};
        memcpy(list[i].pk_bssid, b, 6);
        list[i].pk_pmkid[0] = (uint8_t)(0xA0 + i);
    }
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_pmkid_list(sta, list, 3));
    // The entry for 2 is dropped without an error and the rest close up, so A2 moves from index 2
    // to index 1.
    EXPECT_EQ(2, sta->iv_rsn.rsn_pmkid_count);
    EXPECT_EQ(0xA0, sta->iv_rsn.rsn_pmkid[0].pk_pmkid[0]);
    EXPECT_EQ(0xA2, sta->iv_rsn.rsn_pmkid[1].pk_pmkid[0]);

    ieee80211_pmkid_entry out[3];
    uint32_t count = 0;
    // With too little room the count still reports the 2 entries needed, so the caller can come
    // back with a larger array.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_pmkid_list(sta, out, &count, 1));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_pmkid_list(sta, out, &count, 3));
    EXPECT_EQ(0xA2, out[1].pk_pmkid[0]);

    // A broadcast address in the desired list admits all BSSIDs, and the same three entries are
    // now kept in full.
    const uint8_t any[1][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(sta, 1, any));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_pmkid_list(sta, list, 3));
    EXPECT_EQ(3, sta->iv_rsn.rsn_pmkid_count);
    // A count of 0 is refused and does not clear the list; neither this nor the four-entry call
    // below changes the three stored.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_set_pmkid_list(sta, list, 0));
    ieee80211_pmkid_entry four[4] = {};
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_set_pmkid_list(sta, four, 4));
    EXPECT_EQ(3, sta->iv_rsn.rsn_pmkid_count);
}

TEST_F(Security, PrivacyExemptionListHoldsFour)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ieee80211_privacy_exemption list[5] = {};
    // A mark in the fourth entry shows that the last one is stored and returned too.
    list[3].pe_bytes[11] = 0x77;
    // Starts at 9 so that the 0 of an empty list has to be written; reading an empty list succeeds
    // even with no room.
    uint32_t count = 9;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_privacy_exemption_list(ap, list, &count, 0));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_set_privacy_exemption_list(ap, list, 5));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_privacy_exemption_list(ap, list, 4));
    ieee80211_privacy_exemption out[4] = {};
    // Room for 3 of 4 entries fails, and the count gives the size to retry with.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_privacy_exemption_list(ap, out, &count, 3));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_privacy_exemption_list(ap, out, &count, 4));
    EXPECT_EQ(0x77, out[3].pe_bytes[11]);
}

// ---- peer match --------------------------------------------------------------------------

struct MatchCase {
    const char* desc;
    uint32_t opmode;
    ieee80211_security_settings peer;
    int match;
    // A part of the debug line expected for a mismatch; null where the settings match and no line
    // is looked for.
    const char* reason;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.desc; }

// Fields not passed in stay zero. Note the two similar inputs: akm32 fills the authentication mode
// set and akm16 the key management set, and each has a mismatch message of its own.
ieee80211_security_settings peer(uint32_t akm32, uint32_t ucast, uint32_t mcast, uint16_t akm16)
{
    ieee80211_security_settings s{};
    s.rsn_authmodeset = akm32;
    s.rsn_ucastcipherset = ucast;
    s.rsn_mcastcipherset = mcast;
    s.rsn_akmset = akm16;
    return s;
}

// The vap: modes 5 and 6 (AP) or 6 (IBSS), unicast AES, multicast AES and TKIP, AKM set 0x2.
const MatchCase kMatch[] = {
    {"matching", IEEE80211_M_HOSTAP, peer(bit(6), bit(3), bit(1), 0x2), 1, nullptr},
    {"no common AKM suite", IEEE80211_M_HOSTAP, peer(bit(8), bit(3), bit(1), 0x2), 0, "no matching AKM suite"},
    {"no common pairwise", IEEE80211_M_HOSTAP, peer(bit(6), bit(1), bit(1), 0x2), 0, "no matching pairwise cipher"},
    {"no common group", IEEE80211_M_HOSTAP, peer(bit(6), bit(3), bit(0), 0x2), 0, "no matching group cipher"},
    {"no common key management", IEEE80211_M_HOSTAP, peer(bit(6), bit(3), bit(3), 0x1), 0, "no matching key mgtset"},
    {"peer without key management", IEEE80211_M_HOSTAP, peer(bit(6), bit(3), bit(3), 0), 0, "no matching key mgtset"},
    {"ad hoc: two pairwise", IEEE80211_M_IBSS, peer(bit(6), bit(3) | bit(1), bit(3), 0x2), 0,
     "exactly one pairwise cipher"},
    {"ad hoc: two AKMs", IEEE80211_M_IBSS, peer(bit(6) | bit(5), bit(3), bit(3), 0x2), 0, "exactly one AKM"},
    {"ad hoc: matching", IEEE80211_M_IBSS, peer(bit(6), bit(3), bit(3), 0x2), 1, nullptr},
};

class SecurityMatch : public Security, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(SecurityMatch, PeerSettingsAgainstTheVaps)
{
    const MatchCase& c = GetParam();
    ieee80211_vap* vap = make_vap(c.opmode);
    ieee80211_security_settings* own = &vap->iv_rsn.rsn;
    // Overwrites the defaults from creation so that each row depends on the peer alone. The ad hoc
    // vap gets a single mode, while the access point offers two.
    own->rsn_authmodeset = c.opmode == IEEE80211_M_IBSS ? bit(6) : bit(5) | bit(6);
    own->rsn_ucastcipherset = bit(3);
    own->rsn_mcastcipherset = bit(3) | bit(1);
    own->rsn_akmset = 0x2;
    // Creating the vap may already have printed, so the lines are cleared right before the match
    // and the search sees just its own output.
    fake().debug_lines.clear();
    EXPECT_EQ(c.match, ieee80211_check_rsn_match(vap, &c.peer));
    bool said = false;
    // A null reason stops the expression before find(), which must not be given a null string.
    for (const std::string& l : fake().debug_lines)
        said |= c.reason && l.find(c.reason) != std::string::npos;
    EXPECT_EQ(c.reason != nullptr, said);
}

INSTANTIATE_TEST_SUITE_P(Peers, SecurityMatch, ::testing::ValuesIn(kMatch));

TEST_F(Security, BothKeyManagementSetsEmptyStillMatch)
{
    ieee80211_vap* vap = make_vap(IEEE80211_M_HOSTAP);
    // An empty set on both sides counts as agreement. The same empty peer set fails in the table
    // above, where the vap has 0x2.
    vap->iv_rsn.rsn = peer(bit(6), bit(3), bit(3), 0);
    ieee80211_security_settings p = peer(bit(6), bit(3), bit(3), 0);
    EXPECT_EQ(1, ieee80211_check_rsn_match(vap, &p));
}

// ---- keys ---------------------------------------------------------------------------------

struct DefaultFlagsCase {
    uint32_t opmode;
    uint32_t cipher;
    uint32_t dir;
    uint32_t kvflags;
    // The expected wk_flags depend on role as well as direction: direction 0 gives 0x05 on an
    // access point but 0x06 on a station. The one row with a keyval flag is also the one expecting
    // 0x40.
    uint8_t flags;
};

TEST_F(Security, DefaultKeyFlagsByModeDirectionAndCipher)
{
    const DefaultFlagsCase cases[] = {
        {IEEE80211_M_IBSS, IEEE80211_CIPHER_WEP, 2, 0, 0x06},
        {IEEE80211_M_IBSS, IEEE80211_CIPHER_AES_CCM, 2, 0, 0x05},
        {IEEE80211_M_HOSTAP, IEEE80211_CIPHER_WEP, 2, 0, 0x07},
        {IEEE80211_M_HOSTAP, IEEE80211_CIPHER_WEP, 0, 0, 0x05},
        {IEEE80211_M_HOSTAP, IEEE80211_CIPHER_WEP, 1, 1, 0x46},
        {IEEE80211_M_STA, IEEE80211_CIPHER_WEP, 0, 0, 0x06},
    };
    for (const DefaultFlagsCase& c : cases) {
        ieee80211_vap* vap = make_vap(c.opmode);
        // The cipher is put into both sets because the setter refuses a key whose cipher the vap
        // does not list.
        vap->iv_rsn.rsn.rsn_ucastcipherset = bit(c.cipher);
        vap->iv_rsn.rsn.rsn_mcastcipherset = bit(c.cipher);
        // Without an address the key goes to the vap's default keys, here at index 2.
        ieee80211_keyval k = kv(c.cipher, 13, c.dir, nullptr);
        k.kv_flags = c.kvflags;
        ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(vap, 2, &k)) << c.opmode << " " << c.cipher;
        EXPECT_EQ(c.flags, vap->iv_nw_keys[2].wk_flags) << c.opmode << " " << c.cipher << " " << c.dir;
        EXPECT_EQ(1u, vap->iv_nw_keys[2].wk_valid);
    }
}

TEST_F(Security, DefaultKeyRecordTakesMaterialMicKeysAndCounters)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ap->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_TKIP);
    ieee80211_keyval k = kv(IEEE80211_CIPHER_TKIP, 16, 2, kBcast);
    // The record has fixed places, transmit MIC key at 16 and receive MIC key at 24, whatever the
    // keyval's offsets. Byte i of the material is 0x10 + i, so wk_key[16] becomes 0x28 and
    // wk_key[24] becomes 0x20.
    k.kv_txmic_offset = 24;   // swapped on purpose
    k.kv_rxmic_offset = 16;
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_default_key(ap, 0, &k));
    const ieee80211_crypto_key* key = &ap->iv_nw_keys[0];
    EXPECT_EQ(16, key->wk_keylen);
    EXPECT_EQ(0x10, key->wk_key[0]);
    EXPECT_EQ(0x10 + 24, key->wk_key[16]);   // tx MIC from its offset
    EXPECT_EQ(0x10 + 16, key->wk_key[24]);
    EXPECT_EQ(100u, key->wk_keyrsc[16]);
    EXPECT_EQ(200u, key->wk_keytsc);
    const uint8_t no_pn[IEEE80211_WPI_PN_LEN] = {};
    EXPECT_EQ(0, memcmp(no_pn, key->wk_wpi_pn[0], sizeof(no_pn)));   // not a WAPI key

    ap->iv_rsn.rsn.rsn_mcastcipherset |= bit(IEEE80211_CIPHER_WEP);
    // Set by hand to show that installing a key of another cipher clears it.
    ap->iv_state_flags |= IEEE80211_VAP_WAPI;
    ieee80211_keyval w = kv(IEEE80211_CIPHER_WEP, 5, 2, kBcast);
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_default_key(ap, 1, &w));
    // The material has 0x15 at this place, so the 0 proves that no more than the 5 key bytes were
    // taken over.
    EXPECT_EQ(0, ap->iv_nw_keys[1].wk_key[5]);   // the rest of the material zeroed
    EXPECT_EQ(0u, ap->iv_nw_keys[1].wk_keyrsc[0]);   // WEP: no counters
    EXPECT_FALSE(ap->iv_state_flags & IEEE80211_VAP_WAPI);
}

TEST_F(Security, KeyOutsideTheVapsCipherSetsIsRefused)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // The two sets share no cipher, so each refusal below can be traced to one set: a broadcast
    // key is checked against the group set, a peer's key against the unicast set.
    ap->iv_rsn.rsn.rsn_ucastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
    ap->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_TKIP);
    ieee80211_keyval group = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kBcast);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_default_key(ap, 1, &group));   // not a group cipher
    ieee80211_keyval pair = kv(IEEE80211_CIPHER_TKIP, 16, 2, kPeer);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_keymapping_key(ap, &pair));   // not a pairwise one
    ieee80211_keyval wep = kv(IEEE80211_CIPHER_WEP, 5, 2, nullptr);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_default_key(ap, 1, &wep));    // in neither
}

TEST_F(Security, OversizedOrMisplacedKeysAreRefusedBeforeTheRecordChanges)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ap->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_TKIP) | bit(IEEE80211_CIPHER_WEP);
    // A copy of the whole record; comparing it after each refusal catches a partly written key as
    // well as a changed flag.
    ieee80211_crypto_key before = ap->iv_nw_keys[1];
    // Each row breaks one limit by the smallest step: 17 bytes for a 16-byte key, an 8-byte MIC
    // key starting at 25 and ending at 33 of 32, and index 4 where the default keys are 0 to 3.
    struct {
        const char* desc;
        uint32_t cipher;
        uint16_t len;
        uint16_t txmic;
        uint16_t keyix;
    } cases[] = {
        {"17-byte TKIP key", IEEE80211_CIPHER_TKIP, 17, 16, 1},
        {"transmit MIC key past the material", IEEE80211_CIPHER_TKIP, 16, 25, 1},
        {"default index 4", IEEE80211_CIPHER_WEP, 5, 16, 4},
        {"cipher id 8", 8, 5, 16, 1},
    };
    for (auto& c : cases) {
        ieee80211_keyval k = kv(c.cipher, c.len, 2, kBcast);
        k.kv_txmic_offset = c.txmic;
        EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_key(ap, c.keyix, &k)) << c.desc;
        EXPECT_EQ(0, memcmp(&before, &ap->iv_nw_keys[1], sizeof(before))) << c.desc;
    }
    // The refusals come before the cipher is attached and before a slot is allocated, so there is
    // nothing to undo.
    EXPECT_EQ(0, cipher_services().script[IEEE80211_CIPHER_TKIP].attaches);
    EXPECT_TRUE(key_slots().allocs.empty());
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_default_keyid(ap, 4));
    EXPECT_EQ(0u, wlan_get_default_keyid(ap));
}

TEST_F(Security, IntegrityGroupKeyGoesToItsOwnPathWithItsIndex)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ieee80211_keyval k = kv(IEEE80211_CIPHER_IGTK, 16, 2, kBcast);
    // Index 5 lies outside the four default keys and is accepted for this cipher because the key
    // has its own record. Slot 1, where 5 would land modulo 4, must stay empty.
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ap, 5, &k));
    EXPECT_EQ(5, ap->iv_igtk.wk_keyix);
    EXPECT_EQ(1u, ap->iv_igtk.wk_valid);
    EXPECT_EQ(0x10, ap->iv_igtk.wk_key[0]);
    EXPECT_FALSE(ap->iv_nw_keys[1].wk_valid);
}

TEST_F(Security, ReinstallingTheSameKeyKeepsItsCountersNewMaterialTakesTheKeyvals)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ap->iv_rsn.rsn.rsn_ucastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
    ieee80211_keyval k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    ASSERT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(ap, &k));
    // The lookup takes a reference that keeps the node and its key record alive; it is given back
    // at the end of the test.
    ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, kPeer);
    ASSERT_NE(nullptr, ni);
    ieee80211_crypto_key* key = &ni->ni_ucastkey;
    // Moved away from the keyval's 200 and 100 so that a kept counter can be told from one that
    // was set again.
    key->wk_keytsc = 5000;   // traffic moved the counters on
    key->wk_keyrsc[0] = 4000;

    // Stands for a partly received fragmented frame. It may be completed under the same key, but a
    // new key has to drop it, since fragments of one frame must not mix keys.
    CountedFrame frag;
    ni->ni_rxfrag = &frag.buf;

    size_t sets = key_slots().sets.size();
    // The keyval again carries counters 100 and 200. Taking them would rewind the transmit counter
    // and repeat packet numbers already used with this key, so the record and its slot are left
    // alone.
    k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);   // a replayed handshake: the same key
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(ap, &k));
    EXPECT_EQ(5000u, key->wk_keytsc);
    EXPECT_EQ(4000u, key->wk_keyrsc[0]);
    EXPECT_EQ(&frag.buf, ni->ni_rxfrag);
    EXPECT_EQ(sets, key_slots().sets.size());

    // The same key given at a receive counter beyond the kept one (the
    // sender went on while this side was away): the counter moves forward,
    // never back, and the transmit counter stays.
    k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    // 6000 is above the kept 4000 and is taken; the 100 of the previous call was below it and was
    // ignored.
    k.kv_rsc = 6000;
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(ap, &k));
    EXPECT_EQ(6000u, key->wk_keyrsc[0]);
    EXPECT_EQ(6000u, key->wk_keyrsc[16]);
    EXPECT_EQ(5000u, key->wk_keytsc);
    EXPECT_EQ(&frag.buf, ni->ni_rxfrag);

    // Another seed changes the material, so this counts as a new key: counters come from the
    // keyval, the waiting fragment is freed and the slot is written once more.
    k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer, 0x40);   // a new key
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(ap, &k));
    EXPECT_EQ(200u, key->wk_keytsc);
    EXPECT_EQ(100u, key->wk_keyrsc[0]);
    EXPECT_EQ(0x40, key->wk_key[0]);
    EXPECT_EQ(nullptr, ni->ni_rxfrag);
    EXPECT_EQ(1, CountedFrame::frees);
    EXPECT_EQ(sets + 1, key_slots().sets.size());
    ieee80211_node_unref(ni);
}

TEST_F(Security, KeyMappingKeyOnAnAccessPointCreatesTheNode)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ap->iv_rsn.rsn.rsn_ucastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
    // A key for a peer must serve both directions. The lookup after the refusal shows that no node
    // was created on the way.
    ieee80211_keyval k = kv(IEEE80211_CIPHER_AES_CCM, 16, 1, kPeer);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_keymapping_key(ap, &k));   // one direction only
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, kPeer));
    k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    k.kv_flags = IEEE80211_KEYVAL_MAPPING | IEEE80211_KEYVAL_PERSISTENT;
    k.kv_keyid = 1;
    // No index together with a peer address selects the key-mapping path; the index inside the
    // keyval is stored on the node separately.
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ap, IEEE80211_KEYIX_NONE, &k));
    ieee80211_node* ni = ieee80211_node_lookup(&ic()->ic_sta, kPeer);
    ASSERT_NE(nullptr, ni);
    EXPECT_EQ(0x4B, ni->ni_ucastkey.wk_flags);
    EXPECT_EQ(1, ni->ni_ucast_keyid);
    EXPECT_EQ(1u, ni->ni_ucastkey.wk_valid);
    EXPECT_EQ(2, ni->ni_refcnt);   // the table's and this lookup's
    // This marks a station's finished unicast key and stays 0 on an access point.
    EXPECT_EQ(0, ap->iv_ucast_key_done);
    ieee80211_node_unref(ni);
}

struct EventSeen {
    std::vector<uint32_t> types;
};

// Takes the type out during the call and keeps no pointer to the event.
void record_event(wlan_if_t, ieee80211_vap_event* ev, void* arg)
{
    static_cast<EventSeen*>(arg)->types.push_back(ev->type);
}

TEST_F(Security, StationKeyMappingKeyOnlyForItsBssAndTellsTheHandlers)
{
    ieee80211_vap* sta = make_vap(IEEE80211_M_STA);
    set_modes(sta, {IEEE80211_AUTH_RSNA});
    EventSeen seen;
    ASSERT_EQ(0, ieee80211_vap_register_event_handler(sta, record_event, &seen));
    ieee80211_keyval k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    // The vap's BSS node is not yet the peer, so the key is refused; the same keyval is accepted
    // once the peer's node has become the BSS node.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_keymapping_key(sta, &k));   // a stranger
    ieee80211_node* ap = ieee80211_alloc_node(&ic()->ic_sta, sta, kPeer);
    ieee80211_vap_set_bss_node(ap);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(sta, &k));
    EXPECT_EQ(1, sta->iv_ucast_key_done);
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_UNICAST_KEY}), seen.types);

    set_modes(sta, {IEEE80211_AUTH_OPEN});   // no key management: no event
    // Setting open mode also replaced the cipher sets, so AES is added back to let the key
    // through. What remains different is the mode without key management.
    sta->iv_rsn.rsn.rsn_ucastcipherset |= bit(IEEE80211_CIPHER_AES_CCM);
    // A different seed makes this a new installation, so the missing event is not due to the same
    // key being given again.
    k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer, 0x70);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_set_keymapping_key(sta, &k));
    EXPECT_EQ(1u, seen.types.size());
}

TEST_F(Security, DeletingTheLastPerStationKeyOfAnIbssPeerDeletesItsFallbackKey)
{
    ieee80211_vap* ibss = make_vap(IEEE80211_M_IBSS);
    set_modes(ibss, {IEEE80211_AUTH_RSNA});
    ASSERT_TRUE(ibss->iv_rsn.rsn.rsn_ucastcipherset & bit(IEEE80211_CIPHER_AES_CCM));
    ASSERT_TRUE(ibss->iv_rsn.rsn.rsn_mcastcipherset & bit(IEEE80211_CIPHER_AES_CCM));
    // The node has to exist first, because per-station keys do not create one. The reference from
    // the allocation is given back at the end.
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, ibss, kPeer);
    // Scripts the answer of the slot allocator, so the fallback key can be recognised by slot 40,
    // while the per-station keys keep their own index as wk_keyix.
    key_slots().alloc_answers = {40};

    ieee80211_keyval k1 = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer, 0x21);
    ieee80211_keyval k2 = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer, 0x42);
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ibss, 1, &k1));   // a MAC in IBSS: per-station
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ibss, 2, &k2));
    EXPECT_EQ(0x96, ni->ni_persta_keys[1].wk_flags);
    EXPECT_EQ(1, ni->ni_persta_keys[1].wk_keyix);
    // Installing a per-station key also brings up the fallback key, which has a length but the
    // none cipher.
    EXPECT_EQ(1u, ni->ni_fallbackkey.wk_valid);
    EXPECT_EQ(40, ni->ni_fallbackkey.wk_keyix);   // the fallback key has a slot of its own
    EXPECT_EQ(16, ni->ni_fallbackkey.wk_keylen);
    EXPECT_EQ(&ieee80211_cipher_none, ni->ni_fallbackkey.wk_cipher);

    // The fallback key lives as long as one per-station key is valid: deleting index 1 clears that
    // record alone, deleting index 2 also releases the fallback and its index.
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_del_key(ibss, 1, kPeer));
    EXPECT_EQ(0u, ni->ni_persta_keys[1].wk_valid);
    EXPECT_EQ(0, ni->ni_persta_keys[1].wk_key[0]);
    EXPECT_EQ(1u, ni->ni_fallbackkey.wk_valid);   // key 2 remains
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_del_key(ibss, 2, kPeer));
    EXPECT_EQ(0u, ni->ni_fallbackkey.wk_valid);
    EXPECT_EQ(IEEE80211_KEYIX_NONE, ni->ni_fallbackkey.wk_keyix);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_del_key(ibss, 2, kPeer));   // not installed any more
    // The table's reference and this test's. A lookup reference left behind by one of the set or
    // delete calls would raise the count.
    EXPECT_EQ(2, ni->ni_refcnt);
    ieee80211_node_unref(ni);
}

TEST_F(Security, PerStationKeysOnlyInRsnaWithAesAndForKnownPeers)
{
    ieee80211_vap* ibss = make_vap(IEEE80211_M_IBSS);
    ieee80211_keyval k = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    // The conditions are lifted one by one with the same keyval: first the wrong mode, then a
    // group set without AES, then just the unknown peer, which has a status of its own.
    set_modes(ibss, {IEEE80211_AUTH_WPA});
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_persta_default_key(ibss, 1, &k));
    set_modes(ibss, {IEEE80211_AUTH_RSNA});
    ibss->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_TKIP);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_persta_default_key(ibss, 1, &k));
    ibss->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_AES_CCM);
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, ieee80211_set_persta_default_key(ibss, 1, &k));   // no such node
    // The peer is still unknown here, yet the answer is the invalid-parameter status, so the index
    // is checked before the node is looked up.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_set_persta_default_key(ibss, 4, &k));
}

TEST_F(Security, DeleteRefusals)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // The address and index pick what is deleted: no index with an address means the peer's key, a
    // zero address means a default key, and an index with an address on an ad hoc vap means a
    // per-station key.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_del_key(ap, IEEE80211_KEYIX_NONE, kPeer));   // no node
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_del_key(ap, 4, kZero));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_del_key(ap, 1, kZero));   // not installed
    ieee80211_vap* ibss = make_vap(IEEE80211_M_IBSS);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_del_key(ibss, 1, kPeer));   // no node
}

TEST_F(Security, DefaultKeyIdMarksTheTransmitKey)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    // Shared mode puts WEP into the cipher sets, which the two keys below need.
    set_modes(ap, {IEEE80211_AUTH_SHARED});
    for (uint16_t i : {0, 2}) {
        ieee80211_keyval k = kv(IEEE80211_CIPHER_WEP, 13, 1, nullptr);
        ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ap, i, &k));
    }
    // Both keys were installed with direction 1; choosing index 2 gives the transmit flag to that
    // key and leaves key 0 without it.
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_default_keyid(ap, 2));
    EXPECT_EQ(2u, wlan_get_default_keyid(ap));
    EXPECT_TRUE(ap->iv_nw_keys[2].wk_flags & IEEE80211_KEY_XMIT);
    EXPECT_FALSE(ap->iv_nw_keys[0].wk_flags & IEEE80211_KEY_XMIT);

    ieee80211_vap* ibss = make_vap(IEEE80211_M_IBSS);
    // On an ad hoc vap this value wins when the id is read: setting 3 succeeds, but the getter
    // still returns 1.
    ibss->iv_ibss_keyidx1 = 1;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_default_keyid(ibss, 3));
    EXPECT_EQ(1u, wlan_get_default_keyid(ibss));
}

TEST_F(Security, ReinstallAfterPowerUpSetsEveryInstalledKeyAgain)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    set_modes(ap, {IEEE80211_AUTH_RSNA});
    ap->iv_rsn.rsn.rsn_mcastcipherset |= bit(IEEE80211_CIPHER_AES_CCM);
    ieee80211_keyval g = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kBcast);
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ap, 1, &g));
    // Built after the group key has been installed, because kv() rewrites the material both
    // keyvals point at.
    ieee80211_keyval p = kv(IEEE80211_CIPHER_AES_CCM, 16, 2, kPeer);
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_set_key(ap, IEEE80211_KEYIX_NONE, &p));
    // Forgets the slot writes of the two installations, so what is counted next comes from the
    // reinstall alone.
    key_slots().sets.clear();
    ieee80211_reinstall_node_keys(ap);
    EXPECT_EQ(0u, key_slots().sets.size());   // privacy off: nothing
    // The reinstall depends on this flag. With it on, the vap's default key is written first and
    // the peer's key after it.
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    ieee80211_reinstall_node_keys(ap);
    ASSERT_EQ(2u, key_slots().sets.size());
    EXPECT_EQ(&ap->iv_nw_keys[1], key_slots().sets[0]);
}

TEST_F(Security, SmallQueries)
{
    ieee80211_vap* sta = make_vap(IEEE80211_M_STA);
    EXPECT_EQ(IEEE80211_CIPHER_NONE, wlan_get_bss_cipher(sta));   // own BSS node: nothing negotiated
    // With TKIP and AES both in the unicast set, the answer is TKIP, id 1; the group cipher is
    // read through the second query.
    sta->iv_bss->ni_rsn.rsn_ucastcipherset = bit(3) | bit(1);
    sta->iv_bss->ni_rsn.rsn_mcastcipherset = bit(4);
    EXPECT_EQ(1u, wlan_get_bss_cipher(sta));
    EXPECT_EQ(1u, wlan_get_bss_cipher_wrap(sta));
    EXPECT_EQ(4u, wlan_get_bss_cipher2(sta));

    struct {
        uint32_t set;
        uint8_t forced;
        // One set bit outside the key-managed modes is enough for 0: shared with RSNA fails where
        // RSNA alone passes. The forced value gives 1 whatever the set.
        int expect;
    } mgmt[] = {{0, 0, 0}, {bit(1), 0, 0}, {bit(2) | bit(6), 0, 0}, {bit(6), 0, 1}, {bit(1), 1, 1}};
    for (auto& c : mgmt) {
        sta->iv_rsn.rsn.rsn_authmodeset = c.set;
        sta->iv_rsn.rsn_forced_keymgmt = c.forced;
        EXPECT_EQ(c.expect, wlan_vap_is_key_mgmt_auth(sta)) << c.set;
    }

    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kPeer);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_node_set_authorized(sta, 1, kPeer));
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_node_set_authorized(sta, 0, kPeer));
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_AUTH);
    // No node has the broadcast address, so there is nothing to authorize.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_node_set_authorized(sta, 1, kBcast));
    ieee80211_node_unref(ni);

    wlan_set_hal_bool(sta, 1);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 109));
}

TEST_F(Security, KeyMaterialNeverReachesDebugOutput)
{
    // All categories are opened, here and in the vap's own mask below, so a line with key bytes
    // could not go unnoticed because its category was off.
    enable_debug(IEEE80211_MSG_ANY);
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    for (int c = 0; c < 64; c++)
        kdl_print_mask_set_bit(ap->iv_print.mask, (uint32_t)c, true);
    ap->iv_rsn.rsn.rsn_mcastcipherset = bit(IEEE80211_CIPHER_TKIP);
    ieee80211_keyval k = kv(IEEE80211_CIPHER_TKIP, 16, 2, kBcast, 0xC0);
    // Makes the cipher turn the key down after the record was filled, the point at which a message
    // could include it. The check for non-empty output keeps the search from passing on no lines
    // at all.
    cipher_services().script[IEEE80211_CIPHER_TKIP].setkey_ok = false;   // the rejection prints
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_key(ap, 1, &k));
    ASSERT_FALSE(fake().debug_lines.empty());
    for (const std::string& line : fake().debug_lines) {
        // The material starts C0, C1, C2, so these cover its first byte in hex of either case and
        // in decimal (192), and the next two bytes run together.
        for (const char* needle : {"c0", "C0", "c1c2", "C1C2", "192"})
            EXPECT_EQ(std::string::npos, line.find(needle)) << line;
    }
}

}  // namespace
}  // namespace umac_test
