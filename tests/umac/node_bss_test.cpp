// The BSS node: replacement, own-BSS and peer creation, nodes filled from
// scan entries with their security settings, the station join, and IBSS
// joining and merging.
#include <vector>

#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

using kel_fake::add_element;
using kel_fake::add_raw;
using kel_fake::make_scan_entry;
using kel_fake::umac_services;

const uint8_t kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kAp2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};

class NodeBss : public UmacTest {
protected:
    // No vap is created here because the tests need different operating modes; they share the
    // attached radio and its channel 6 in 11g mode.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        g11 = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ASSERT_NE(nullptr, g11);
    }
    // Four rates go into each of the two rate elements, so a node filled from this entry ends up
    // with eight. The top bit marks a basic rate: 0x82 is 0x80 | 2, a basic 1 Mb/s. The default
    // SSID is the one the IBSS fixture below wants, so its entries match unless a test changes
    // them.
    kel_fake::FakeScanEntry entry(const uint8_t* mac, std::initializer_list<uint8_t> ssid = {'k', 'e', 'l'})
    {
        kel_fake::FakeScanEntry se = make_scan_entry(mac, g11, ssid);
        add_element(se, IEEE80211_ELEMID_RATES, {0x82, 0x84, 0x8b, 0x96});
        add_element(se, IEEE80211_ELEMID_XRATES, {12, 18, 24, 36});
        return se;
    }
    ieee80211_chan* g11 = nullptr;
};

// ---- BSS node ---------------------------------------------------------------------

TEST_F(NodeBss, LateAttachGivesAidBitmapsToApIbssAndBtampOnly)
{
    for (uint32_t mode : {IEEE80211_M_HOSTAP, IEEE80211_M_IBSS, IEEE80211_M_BTAMP})
        EXPECT_NE(nullptr, create_vap(mode)->iv_aid_bitmap) << mode;
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(nullptr, sta->iv_aid_bitmap);
    ASSERT_NE(nullptr, sta->iv_bss);   // every vap has a BSS node of its own
    // The BSS node names itself as its BSS node without taking a reference for that, so the vap's
    // reference is the only one.
    EXPECT_EQ(1, sta->iv_bss->ni_refcnt);
    EXPECT_EQ(sta->iv_bss, sta->iv_bss->ni_bss_node);
}

TEST_F(NodeBss, ResetReplacesTheBssNodeKeepingItsState)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    // After the reset this pointer serves for comparison only, because the old BSS node has been
    // freed by then.
    ieee80211_node* old = ap->iv_bss;
    // These four fields get values of their own so that the replacement node must have them copied
    // from the old one.
    old->ni_txpower = 17;
    old->ni_rssi = 40;
    old->ni_maker_caps = 0x3;
    old->ni_intval = 250;
    ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, ap, kAp);
    ieee80211_node_unref(peer);
    // Events from creating the vap and the peer are dropped here, so the single event expected at
    // the end belongs to the reset.
    umac_services().state_events.clear();

    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_reset_bss(ap));
    ieee80211_node* bss = ap->iv_bss;
    EXPECT_NE(old, bss);
    // The replacement stays outside the table and has one reference, the vap's. Own-BSS creation,
    // tested next, ends differently: its node is in the table and has two.
    EXPECT_EQ(nullptr, bss->ni_table);
    EXPECT_EQ(1, bss->ni_refcnt);
    EXPECT_EQ(bss, bss->ni_bss_node);
    EXPECT_EQ(17, bss->ni_txpower);
    EXPECT_EQ(40, bss->ni_rssi);
    EXPECT_EQ(0x3, bss->ni_maker_caps);
    EXPECT_EQ(250, bss->ni_intval);
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, kAp));   // the vap's nodes went
    plat::quiesce();                                                 // the freed notice runs from a work item
    ASSERT_EQ(1u, umac_services().state_events.size());              // and the old BSS node
    EXPECT_EQ(IEEE80211_VAP_EVENT_NODE_FREED, umac_services().state_events[0].second);
}

TEST_F(NodeBss, OwnBssTakesTheVapsPrivacyAndSecurity)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ap->iv_flags |= IEEE80211_F_PRIVACY;
    ap->iv_rsn.rsn.rsn_ucastcipherset = 0x8;
    ap->iv_rsn.rsn.rsn_akmset = 0x2;
    // Transmit power is set on the current BSS node and expected on the one in use after the
    // creation, so it has to be carried over. The HT capabilities and the beacon interval come
    // from the radio.
    ap->iv_bss->ni_txpower = 23;
    ic()->ic_htcap = 0x116e;
    ic()->ic_intval = 200;
    const uint8_t ssid[] = {'k', 'e', 'l', 'w', 'i', 'f', 'i'};
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_node_create_own_bss(ap, ssid, sizeof(ssid)));
    ieee80211_node* bss = ap->iv_bss;
    EXPECT_TRUE(ieee80211_addr_eq(ap->iv_myaddr, bss->ni_bssid));
    EXPECT_EQ(7, bss->ni_esslen);
    // 0x10 is the privacy bit alone, which follows from the vap's privacy flag set above.
    EXPECT_EQ(0x10, bss->ni_capinfo);
    EXPECT_EQ(0x8u, bss->ni_rsn.rsn_ucastcipherset);
    EXPECT_EQ(0x2, bss->ni_rsn.rsn_akmset);
    EXPECT_EQ(0x116e, bss->ni_htcap);
    EXPECT_EQ(200, bss->ni_intval);
    EXPECT_EQ(23, bss->ni_txpower);
    EXPECT_EQ(&ic()->ic_sta, bss->ni_table);   // stays in the table
    // One reference is the table's and the other the vap's.
    EXPECT_EQ(2, bss->ni_refcnt);

    // With a peer's address the BSSID is that address, whereas the own BSS uses the vap's. A
    // length of 3 takes just the first three SSID bytes. The BSS node is read from the vap again
    // because the earlier pointer may no longer be current after this call.
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_node_create_peer(ap, kAp, ssid, 3));
    EXPECT_TRUE(ieee80211_addr_eq(kAp, ap->iv_bss->ni_bssid));
    EXPECT_EQ(3, ap->iv_bss->ni_esslen);
}

TEST_F(NodeBss, OwnBssAndPeerSsidsOver32BytesAreRefused)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* bss = ap->iv_bss;
    // The buffer is longer than the largest length passed (40), so the refusals depend on the
    // length check and not on what lies behind the array.
    uint8_t ssid[40] = {};
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_node_create_own_bss(ap, ssid, 33));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_node_create_peer(ap, kAp, ssid, 40));
    // A refused SSID must leave the current BSS node in place. The call after it shows that 32
    // bytes, the longest SSID 802.11 allows, is still accepted.
    EXPECT_EQ(bss, ap->iv_bss);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_node_create_own_bss(ap, ssid, 32));
}

// ---- nodes from scan entries ---------------------------------------------------------------

TEST_F(NodeBss, EntryFillsTheNode)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    kel_fake::FakeScanEntry se = entry(kAp);
    se.capinfo = 0x0421;
    se.erp = 0x4;
    // 5 lies below the smallest interval accepted, so the node is expected to end up with 10.
    se.intval = 5;
    add_element(se, 7, {'D', 'E', ' ', 1, 13, 20});                  // Country
    add_element(se, 221, {0x00, 0x50, 0xF2, 2, 1, 1, 0x80});         // WMM parameter
    add_element(se, 221, {0x0A, 0x4B, 0x45, 4, 0x01});               // the maker's capabilities
    ic()->ic_lintval = 3;
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kAp);
    // Moves the clock on after the allocation, so that ni_last_seen can only match if filling the
    // node stamps it again.
    plat::run_for_ms(1234);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_node_setup_from_entry(ni, se.get()));
    EXPECT_EQ(g11, ni->ni_chan);
    EXPECT_EQ(os_get_timestamp_ms(), ni->ni_last_seen);
    EXPECT_EQ(3, ni->ni_esslen);
    EXPECT_EQ(0x0421, ni->ni_capinfo);
    EXPECT_EQ(0x4, ni->ni_erp);
    EXPECT_EQ(0, memcmp("DE ", ni->ni_country, 3));
    EXPECT_EQ(10, ni->ni_intval);
    EXPECT_EQ(3, ni->ni_lintval);
    EXPECT_EQ(0x6, ni->ni_qos_flags);
    EXPECT_EQ(0x200u, ni->ni_flags);
    // Four rates from each rate element make eight. The lowest keeps its basic-rate bit, which is
    // why ni_minrate is 0x82 and not 2.
    EXPECT_EQ(8, ni->ni_rates.rs_nrates);
    EXPECT_EQ(0x82, ni->ni_minrate);
    ieee80211_node_unref(ni);
}

TEST_F(NodeBss, EntryRefusals)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kAp);
    // Named as a variable, the list keeps its backing array alive for as long as the variable
    // lives. With 34 bytes it exceeds the SSID limit of 32.
    std::initializer_list<uint8_t> long_ssid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
    kel_fake::FakeScanEntry se = entry(kAp, long_ssid);
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, ieee80211_node_setup_from_entry(ni, se.get()));
    // Both a null channel and the "any" placeholder count as no channel. The cast gives the two
    // list elements one common type, which the loop needs to deduce the list.
    for (ieee80211_chan* c : {(ieee80211_chan*)nullptr, IEEE80211_CHAN_ANYC}) {
        kel_fake::FakeScanEntry none = entry(kAp);
        none.channel = c;
        EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, ieee80211_node_setup_from_entry(ni, none.get()));
    }
    ieee80211_node_unref(ni);
}

TEST_F(NodeBss, BeaconIntervalIsKeptWithin10And10000)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kAp);
    // Input and expected output are paired by index: 5 is raised to 10, 20000 is lowered to 10000,
    // and both limits themselves and 100 pass unchanged. One node serves all five rounds, so every
    // round must overwrite the previous interval.
    const uint16_t in[] = {5, 10, 20000, 10000, 100};
    const uint16_t out[] = {10, 10, 10000, 10000, 100};
    for (size_t i = 0; i < 5; i++) {
        kel_fake::FakeScanEntry se = entry(kAp);
        se.intval = in[i];
        ieee80211_node_setup_from_entry(ni, se.get());
        EXPECT_EQ(out[i], ni->ni_intval) << in[i];
    }
    ieee80211_node_unref(ni);
}

TEST_F(NodeBss, CountryOnlyFromAThreeByteBody)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kAp);
    kel_fake::FakeScanEntry se = entry(kAp);
    add_element(se, 7, {'J', 'P'});
    // The old value makes the difference visible: a country body of two bytes must clear the
    // field, not leave the previous country standing.
    memcpy(ni->ni_country, "XYZ", 3);
    ieee80211_node_setup_from_entry(ni, se.get());
    EXPECT_EQ(0, memcmp("\0\0\0", ni->ni_country, 3));
    ieee80211_node_unref(ni);
}

struct RsnCase {
    const char* desc;
    uint16_t capinfo;
    bool rsn, wpa, wapi;
    // Zero asks for a well-formed element and any other value for a malformed one. The number
    // itself is not compared with anything.
    int rsn_status, wpa_status, wapi_status;
    int32_t result;
    std::vector<std::string> parsed;
    uint32_t ucast;   // afterwards
};

// GoogleTest prints the parameter through this function, found by argument-dependent lookup, so it
// has to stay in the namespace of the struct. Without it a failure would show the raw bytes of the
// case.
void PrintTo(const RsnCase& c, std::ostream* os) { *os << c.desc; }

class NodeBssRsn : public NodeBss, public ::testing::WithParamInterface<RsnCase> {};

TEST_P(NodeBssRsn, SecurityElementsOfTheEntry)
{
    const RsnCase& c = GetParam();
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, sta, kAp);
    kel_fake::FakeScanEntry se = entry(kAp);
    // Well-formed elements (CCMP, TKIP, SMS4) or malformed ones, by the
    // status the case wants of each parser.
    if (c.rsn) {
        if (c.rsn_status == 0)
            add_element(se, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2});
        else
            add_element(se, 48, {2, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4});
    }
    if (c.wpa) {
        // WPA shares element id 221 with other vendor elements, so the leading OUI and type bytes
        // must be right even in the malformed form; that one simply ends after the version.
        if (c.wpa_status == 0)
            add_element(se, 221, {0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0,
                                  0x00, 0x50, 0xF2, 2});
        else
            add_element(se, 221, {0x00, 0x50, 0xF2, 1, 1, 0});
    }
    if (c.wapi) {
        // WAPI is turned on for the vap only in the cases that carry the element; the others run
        // with the vap's flags as created.
        sta->iv_state_flags |= IEEE80211_VAP_WAPI;
        if (c.wapi_status == 0)
            add_element(se, 68, {1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1,
                                 0, 0});
        else
            add_element(se, 68, {1, 0});
    }
    auto& svc = umac_services();
    (void)svc;
    // The function under test is called directly and reads the privacy bit from the node, so the
    // bit has to be set here by hand; ieee80211_node_setup_from_entry would have taken it from the
    // entry.
    ni->ni_capinfo = c.capinfo;
    // A copy from before the call, since a failure must leave the settings untouched byte for
    // byte, including anything a good element had already supplied.
    ieee80211_security_settings before = ni->ni_rsn;
    EXPECT_EQ(c.result, ieee80211_setup_node_rsn(ni, se.get()));
    EXPECT_EQ(c.ucast, ni->ni_rsn.rsn_ucastcipherset);
    if (c.result != KEL_STATUS_SUCCESS) {
        EXPECT_EQ(0, memcmp(&before, &ni->ni_rsn, sizeof(before)));
    }
    // Privacy without any security element means WEP, so the multicast and key management sets
    // must have been filled in as well.
    if (c.capinfo && !c.rsn && !c.wpa && !c.wapi) {
        EXPECT_EQ(0x1u, ni->ni_rsn.rsn_mcastcipherset);
        EXPECT_EQ(0x80u, ni->ni_rsn.rsn_keymgmtset);
    }
    ieee80211_node_unref(ni);
}

// RSN is preferred to WPA: with both good the result is 0x8, and only a bad RSN lets WPA supply
// 0x2. WAPI is handled after them and decides the outcome. Behind a bad RSN a good WAPI gives
// success and 0x10, and a bad WAPI turns a good RSN into a failure, with the set back at 0x80 and
// not at 0x8. Without the privacy bit even a good RSN element changes nothing.
const RsnCase kRsn[] = {
    {"no privacy: nothing", 0, true, false, false, 0, 0, 0, 0, {}, 0x80},
    {"privacy without elements: WEP", 0x10, false, false, false, 0, 0, 0, 0, {}, 0x1},
    {"RSN", 0x10, true, true, false, 0, 0, 0, 0, {"rsn"}, 0x8},
    {"bad RSN, WPA instead", 0x10, true, true, false, 13, 0, 0, 0, {"rsn", "wpa"}, 0x2},
    {"WAPI last, its result wins", 0x10, true, false, true, 13, 0, 0, 0, {"rsn", "wapi"}, 0x10},
    {"bad element", 0x10, false, true, false, 0, 13, 0, KEL_STATUS_INVALID_PARAMETER, {"wpa"}, 0x80},
    {"bad WAPI after a good RSN", 0x10, true, false, true, 0, 0, 13, KEL_STATUS_INVALID_PARAMETER,
     {"rsn", "wapi"}, 0x80},
};

INSTANTIATE_TEST_SUITE_P(Elements, NodeBssRsn, ::testing::ValuesIn(kRsn));

struct HtCase {
    const char* desc;
    uint32_t opmode;
    uint32_t features;
    uint32_t vap_ucast;       // with the vap's privacy
    uint32_t node_flags;      // from the maker's element
    bool parsed;              // HT elements parsed
    uint32_t flags;           // ni_flags bits 0x4000 | 0x1000
};

void PrintTo(const HtCase& c, std::ostream* os) { *os << c.desc; }

// Feature bit 0x1 lets HT be used with WEP or TKIP alone. Cipher set 0x2 then gives 0x5000, or
// only 0x4000 if the peer has the aggregation bit. 0xA is 0x8 | 0x2, so a stronger cipher is
// present and the restriction does not apply. For IBSS, features of 0 mean no HT at all, 0x10
// gives 0x1000, and 0x60 contains the 40 MHz bit 0x20 and gives no flag.
const HtCase kHt[] = {
    {"open station", IEEE80211_M_STA, 0, 0, 0, true, 0},
    {"WEP without HT for WEP/TKIP", IEEE80211_M_STA, 0, 0x1, 0, false, 0x4000},
    {"TKIP-only allowed but not aggregating", IEEE80211_M_STA, 0x1, 0x2, 0, true, 0x5000},
    {"TKIP with an aggregating peer", IEEE80211_M_STA, 0x1, 0x2, 0x2000, true, 0x4000},
    {"TKIP and AES is not WEP/TKIP only", IEEE80211_M_STA, 0, 0xA, 0, true, 0},
    {"IBSS without HT", IEEE80211_M_IBSS, 0, 0, 0, false, 0},
    {"IBSS HT20 only", IEEE80211_M_IBSS, 0x10, 0, 0, true, 0x1000},
    {"IBSS HT40 with the extension", IEEE80211_M_IBSS, 0x60, 0, 0, true, 0},
};

class NodeBssHt : public NodeBss, public ::testing::WithParamInterface<HtCase> {};

TEST_P(NodeBssHt, HtFollowsTheCiphersAndTheRadio)
{
    const HtCase& c = GetParam();
    ic()->ic_feature_flags = c.features;
    ic()->ic_caps_ext2 = 0x2;
    ieee80211_vap* vap = create_vap(c.opmode);
    if (c.vap_ucast) {
        // Privacy and the cipher go together: a case with a cipher set of 0 runs as an open
        // network.
        vap->iv_flags |= IEEE80211_F_PRIVACY;
        vap->iv_rsn.rsn.rsn_ucastcipherset = c.vap_ucast;
    }
    ieee80211_node* ni = ieee80211_alloc_node(&ic()->ic_sta, vap, kAp);
    kel_fake::FakeScanEntry se = entry(kAp);
    // The capability field is little-endian, so its first two bytes 02 00 are the 0x0002 expected
    // in ni_htcap, which is the 40 MHz bit. Where HT is not to be used, the element is ignored and
    // both ni_htcap and ni_htcap_known stay 0.
    add_element(se, 45, {0x02, 0x00, 0x03, 0xff, 0xff});   // 40 MHz capable
    add_element(se, 61, {6, 0x05, 0, 0, 0, 0});
    // The maker's element: capability bit 1 (WEP/TKIP aggregation) when
    // the case's peer has it.
    add_element(se, 221, {0x0A, 0x4B, 0x45, 4, 0x01, 0, (uint8_t)(c.node_flags & 0x2000 ? 0x2 : 0), 0, 0});
    ieee80211_node_setup_from_entry(ni, se.get());
    EXPECT_EQ(c.parsed ? 1 : 0, ni->ni_htcap_known) << "the capability element parsed";
    EXPECT_EQ(c.parsed ? 0x0002 : 0, ni->ni_htcap);
    // 0x5000 is 0x4000 | 0x1000, the two bits the table describes. Other node flags are masked out
    // because filling the node may set them too.
    EXPECT_EQ(c.flags, ni->ni_flags & 0x5000u);
    // The entry offers 40 MHz in every case, so for an IBSS the width depends on the radio's
    // feature bit 0x20 alone.
    if (c.parsed && c.opmode == IEEE80211_M_IBSS) {
        EXPECT_EQ((c.features & 0x20) ? 1u : 0u, ni->ni_chwidth);
    }
    ieee80211_node_unref(ni);
}

INSTANTIATE_TEST_SUITE_P(Peers, NodeBssHt, ::testing::ValuesIn(kHt));

// ---- station join ----------------------------------------------------------------------------

TEST_F(NodeBss, JoinMakesTheEntrysNodeTheBssNode)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    kel_fake::FakeScanEntry se = entry(kAp);
    // The timestamp is little-endian: 01 is the lowest byte, 02 the next and 80 the highest, which
    // gives 0x8000000000000201.
    se.tsf = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
    ic()->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;   // the country step clears it for this AP
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, se.get()));
    ieee80211_node* bss = sta->iv_bss;
    EXPECT_TRUE(ieee80211_addr_eq(kAp, bss->ni_macaddr));
    EXPECT_EQ(0x8000000000000201ull, bss->ni_tstamp);
    EXPECT_EQ(&ic()->ic_sta, bss->ni_table);
    EXPECT_EQ(2, bss->ni_refcnt);   // the table's and the vap's
    EXPECT_EQ(g11, sta->iv_bsschan);
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11G, sta->iv_cur_mode);
    // A joined node has power-save queues with a limit, in contrast to a temporary node, whose
    // limit is 0.
    EXPECT_EQ(300u, bss->ni_saveq.nsq_data.nsq_maxlen);
    EXPECT_FALSE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 107));   // coexistence told (0)
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 132));
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 133));
}

TEST_F(NodeBss, SecondJoinToOneAccessPointRemovesTheFirstNode)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    kel_fake::FakeScanEntry se = entry(kAp);
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, se.get()));
    // The extra reference keeps the first node's memory alive through the second join. Without it
    // the fields could not be read afterwards, and the new node might even get the same address,
    // which would defeat the comparison.
    ieee80211_node* first = ieee80211_node_addref(sta->iv_bss);
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, se.get()));
    EXPECT_NE(first, sta->iv_bss);
    EXPECT_EQ(nullptr, first->ni_table);   // out of the table
    EXPECT_EQ(1, first->ni_refcnt);        // only this test's reference is left
    size_t in_table = 0;
    // Walks the table's list itself, because a lookup returns one node and would not reveal a
    // second one with the same address.
    for (ieee80211_node* n = ic()->ic_sta.st_nodes.tqh_first; n; n = n->ni_list.tqe_next)
        in_table += ieee80211_addr_eq(n->ni_macaddr, kAp);
    EXPECT_EQ(1u, in_table);
    ieee80211_node_unref(first);
}

TEST_F(NodeBss, FailedJoinLeavesTheNodeToAgeOut)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* own = sta->iv_bss;
    kel_fake::FakeScanEntry se = entry(kAp);
    // Without a channel the entry cannot fill a node. The join has already created the node by
    // then, fails, and keeps the vap on its own BSS node.
    se.channel = nullptr;
    EXPECT_EQ(KEL_STATUS_UNSUCCESSFUL, wlan_join_bss_from_scan(sta, se.get()));
    EXPECT_EQ(own, sta->iv_bss);
    ieee80211_node* left = ieee80211_node_lookup(&ic()->ic_sta, kAp);
    ASSERT_NE(nullptr, left);
    // With the lookup's reference dropped, the table's is the only one left, so nothing else keeps
    // the node once the inactivity sweep removes it.
    EXPECT_EQ(2, left->ni_refcnt);   // the table's and the lookup's
    ieee80211_node_unref(left);
}

struct MitigationCase {
    const char* desc;
    bool cisco;
    bool oui_000c43;
    std::vector<uint8_t> htcap;   // body; empty: no element
    // Expected both as the coexistence event and as the receive mitigation value; flag is the
    // separate mitigation flag.
    uint32_t coex;
    uint32_t flag;
};

void PrintTo(const MitigationCase& c, std::ostream* os) { *os << c.desc; }

// The HT body is two capability bytes, one A-MPDU byte and then the MCS set, so MCS byte 1 is the
// fifth byte. 0c 00 03 ff 00 has a zero there and no receive STBC, which gives flag 4. Changing
// the second byte to 01 makes the capabilities 0x010c, with the receive STBC bit 0x100, and the
// flag stays 0. A body of three bytes ends before the MCS set and must not give the flag either.
const MitigationCase kMitigation[] = {
    {"plain", false, false, {}, 0, 0},
    {"00:40:96 type 1", true, false, {}, 5, 0},
    {"00:0C:43 without STBC, MCS byte 1 zero", false, true, {0x0c, 0x00, 0x03, 0xff, 0x00}, 0, 4},
    {"00:0C:43 with receive STBC", false, true, {0x0c, 0x01, 0x03, 0xff, 0x00}, 0, 0},
    {"00:0C:43 with both MCS bytes", false, true, {0x0c, 0x00, 0x03, 0xff, 0xff}, 0, 0},
    {"00:0C:43 without HT", false, true, {}, 0, 0},
    {"00:0C:43 with HT too short for its MCS bytes", false, true, {0x0c, 0x00, 0x03}, 0, 0},
};

// The hooks' lambdas capture nothing, so they record into these globals. The contents outlive a
// test, so a test must empty those it checks before it joins.
std::vector<uint32_t> g_mitigation_values, g_mitigation_flags, g_coex;

class NodeBssMitigation : public NodeBss, public ::testing::WithParamInterface<MitigationCase> {};

TEST_P(NodeBssMitigation, VendorElementsSetTheReceiveMitigation)
{
    const MitigationCase& c = GetParam();
    g_mitigation_values.clear();
    g_mitigation_flags.clear();
    g_coex.clear();
    ic()->ic_set_rx_mitigation_value = [](ieee80211_radio*, uint32_t v) { g_mitigation_values.push_back(v); };
    ic()->ic_set_rx_mitigation_flag = [](ieee80211_radio*, uint32_t v) { g_mitigation_flags.push_back(v); };
    ic()->ic_bt_coex_event = [](ieee80211_radio*, ieee80211_vap*, uint32_t e) { g_coex.push_back(e); };
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    kel_fake::FakeScanEntry se = entry(kAp);
    if (c.cisco)
        add_element(se, 221, {0x00, 0x40, 0x96, 1, 0});
    if (c.oui_000c43)
        add_element(se, 221, {0x00, 0x0C, 0x43, 0, 0});
    if (!c.htcap.empty()) {
        // Id, length and body are written out one by one because the body, and with it the length
        // byte, varies with the case.
        se.body.push_back(45);
        se.body.push_back((uint8_t)c.htcap.size());
        se.body.insert(se.body.end(), c.htcap.begin(), c.htcap.end());
        add_element(se, 0, {'k'});   // an element id 0 right behind: a zero "MCS byte" if misread
    }
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, se.get()));
    // Comparing whole vectors also demands exactly one call of each hook per join, even where the
    // value is 0.
    EXPECT_EQ((std::vector<uint32_t>{c.coex}), g_coex);
    EXPECT_EQ((std::vector<uint32_t>{c.coex}), g_mitigation_values);
    EXPECT_EQ((std::vector<uint32_t>{c.flag}), g_mitigation_flags);
}

INSTANTIATE_TEST_SUITE_P(Entries, NodeBssMitigation, ::testing::ValuesIn(kMitigation));

// In the vendor form four bytes, the OUI and a type, come before the HT body and must be taken off
// the length. Nine bytes leave five, enough for MCS byte 1, which is zero and gives flag 4. Eight
// leave four, so that byte is absent and the flag is 0; measured from the start of the element,
// eight would wrongly look like enough.
TEST_F(NodeBss, VendorFormHtCapabilitiesAreMeasuredBehindTheirOui)
{
    g_mitigation_flags.clear();
    ic()->ic_set_rx_mitigation_flag = [](ieee80211_radio*, uint32_t v) { g_mitigation_flags.push_back(v); };
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    kel_fake::FakeScanEntry se = entry(kAp);
    add_element(se, 221, {0x00, 0x0C, 0x43, 0, 0});
    add_element(se, 221, {0x00, 0x90, 0x4C, 0x33, 0x0c, 0x00, 0x03, 0xff, 0x00});
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, se.get()));
    kel_fake::FakeScanEntry short_se = entry(kAp2);
    add_element(short_se, 221, {0x00, 0x0C, 0x43, 0, 0});
    add_element(short_se, 221, {0x00, 0x90, 0x4C, 0x33, 0x0c, 0x00, 0x03, 0xff});   // one MCS byte
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_join_bss_from_scan(sta, short_se.get()));
    EXPECT_EQ((std::vector<uint32_t>{4, 0}), g_mitigation_flags);
}

// ---- IBSS -----------------------------------------------------------------------------------

class NodeIbss : public NodeBss {
protected:
    void SetUp() override
    {
        NodeBss::SetUp();
        ibss = create_vap(IEEE80211_M_IBSS);
        // One wanted SSID, the same as in the entries built by entry(), so that a merge candidate
        // matches by default.
        ibss->iv_des_nssid = 1;
        ibss->iv_des_ssid[0].len = 3;
        memcpy(ibss->iv_des_ssid[0].ssid, "kel", 3);
        // Bit n of this byte array stands for channel n: channel 6 is bit 6 of byte 0 (0x40), and
        // channel 36 is 4 * 8 + 4, so bit 4 of byte 4 (0x10). Channels not set here count as
        // inactive, which the merge test uses with channel 1.
        ic()->ic_chan_active[0] = 0x40;   // channel 6
        ic()->ic_chan_active[4] = 0x10;   // channel 36
    }
    kel_fake::FakeScanEntry ibss_entry(const uint8_t* mac, ieee80211_chan* c)
    {
        kel_fake::FakeScanEntry se = entry(mac);
        se.channel = c;
        // 0x2 is the IBSS capability bit. The infrastructure and privacy bits stay clear until a
        // test adds them.
        se.capinfo = 0x2;
        return se;
    }
    ieee80211_vap* ibss = nullptr;
};

// Without the 40 MHz feature the join keeps the primary channel 36 but moves to the HT20 channel,
// and the vap, its phy mode and the BSS node must all agree on it. With the feature on, the same
// entry keeps its HT40 channel.
TEST_F(NodeIbss, FortyMegahertzEntryLandsOnHt20WithoutFortyMegahertzIbss)
{
    ieee80211_chan* ht40 = ieee80211_chan_lookup_ieee_mode(ic(), 36, IEEE80211_MODE_11NA_HT40PLUS);
    kel_fake::FakeScanEntry se = ibss_entry(kAp, ht40);
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ibss_join_entry(ibss, se.get()));
    EXPECT_EQ(IEEE80211_CHAN_11NA_HT20, ibss->iv_bsschan->ic_flags);
    EXPECT_EQ(36, ibss->iv_bsschan->ic_ieee);
    EXPECT_EQ((uint32_t)IEEE80211_MODE_11NA_HT20, ibss->iv_cur_mode);
    EXPECT_EQ(ibss->iv_bsschan, ibss->iv_bss->ni_chan);
    // In an IBSS the BSS node describes the local station, so it has the vap's own address while
    // the BSSID comes from the entry.
    EXPECT_TRUE(ieee80211_addr_eq(ibss->iv_myaddr, ibss->iv_bss->ni_macaddr));
    EXPECT_TRUE(ieee80211_addr_eq(kAp, ibss->iv_bss->ni_bssid));

    ic()->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT40;
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ibss_join_entry(ibss, se.get()));
    EXPECT_EQ(ht40, ibss->iv_bsschan);
}

TEST_F(NodeIbss, PrivateIbssNeedsGoodSecurityElements)
{
    ibss->iv_flags |= IEEE80211_F_PRIVACY;
    ieee80211_node* own = ibss->iv_bss;
    kel_fake::FakeScanEntry se = ibss_entry(kAp, g11);
    se.capinfo |= 0x10;
    // The copy is taken after the privacy bit is set and before the malformed element is added, so
    // both entries differ in their security element only.
    kel_fake::FakeScanEntry good = se;
    add_element(se, 48, {1, 0});   // too short
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, ieee80211_ibss_join_entry(ibss, se.get()));
    // The refused join leaves the vap on the BSS node it had.
    EXPECT_EQ(own, ibss->iv_bss);
    add_element(good, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2});
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ibss_join_entry(ibss, good.get()));
    EXPECT_TRUE(ibss->iv_bss->ni_capinfo & 0x10);
}

TEST_F(NodeIbss, MergeMatchNeedsChannelIbssSsidAndPrivacy)
{
    // Every row after the first departs from the matching one in a single property. In the last,
    // 0x12 is the IBSS bit 0x2 plus the privacy bit 0x10, while the vap has no privacy.
    struct {
        const char* desc;
        int ieee;
        uint16_t capinfo;
        uint8_t flagext;
        bool ssid_ok;
        int expect;
    } cases[] = {
        {"match", 6, 0x2, 0, true, 1},
        {"inactive channel", 1, 0x2, 0, true, 0},
        {"not IBSS", 6, 0x0, 0, true, 0},
        {"no IBSS start here", 6, 0x2, IEEE80211_CHANEXT_NO_IBSS_START, true, 0},
        {"other SSID", 6, 0x2, 0, false, 0},
        {"privacy differs", 6, 0x12, 0, true, 0},
    };
    for (auto& c : cases) {
        ieee80211_chan* ch = ieee80211_chan_lookup_ieee_mode(ic(), c.ieee, IEEE80211_MODE_11G);
        // The channel belongs to the radio and is not a copy, so its flags are saved here and put
        // back at the end of each round. The check in between is an EXPECT, which does not return
        // early and skip that.
        uint8_t saved = ch->ic_flagext;
        ch->ic_flagext = c.flagext;
        kel_fake::FakeScanEntry se = ibss_entry(kAp, ch);
        se.capinfo = c.capinfo;
        if (!c.ssid_ok)
            se.ssid = {'x'};
        EXPECT_EQ(c.expect, ieee80211_ibss_merge_match(ibss, se.get())) << c.desc;
        ch->ic_flagext = saved;
    }
}

TEST_F(NodeIbss, MergeRefusesMismatchComesUpOnTheSameBssidAndJoinsAnother)
{
    ieee80211_node* own = ibss->iv_bss;
    kel_fake::FakeScanEntry bad = ibss_entry(kAp, g11);
    bad.ssid = {'x'};
    // A return of 0 covers both a refused merge and one into the BSS already joined. The failure
    // counter tells them apart here, and the event sent tells them apart further down.
    EXPECT_EQ(0, ieee80211_ibss_merge(own, bad.get()));
    EXPECT_EQ(1u, ibss->iv_counters.is_ibss_merge_fail);

    kel_fake::FakeScanEntry se = ibss_entry(kAp, g11);
    umac_services().state_events.clear();
    EXPECT_EQ(0, ieee80211_ibss_merge(own, se.get()));   // already in that BSS: up again
    ASSERT_EQ(1u, umac_services().state_events.size());
    EXPECT_EQ(5, umac_services().state_events[0].second);

    ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, ibss, kAp2);
    memcpy(peer->ni_bssid, kAp2, 6);
    umac_services().state_events.clear();
    // Peer state and connection are set by hand so that the merge's preparation has something to
    // undo.
    peer->ni_ibss_state = IEEE80211_IBSS_JOINED;
    ibss->iv_mlme->im_connection_up = 1;
    EXPECT_EQ(1, ieee80211_ibss_merge(peer, se.get()));
    EXPECT_EQ(IEEE80211_IBSS_NOT_JOINED, peer->ni_ibss_state) << "the merge's preparation: the peer left";
    EXPECT_TRUE(ieee80211_addr_eq(kAp, ibss->iv_bss->ni_bssid));
    // Only the last event is checked, because leaving the old BSS may send others before the new
    // one comes up.
    EXPECT_EQ(5, umac_services().state_events.back().second);
    ieee80211_node_unref(peer);
}

TEST_F(NodeIbss, BeaconOfAPeerWithoutANodeCreatesAnAuthorizedOne)
{
    kel_fake::FakeScanEntry se = ibss_entry(kAp2, g11);
    ieee80211_node* peer = ieee80211_ibss_node_from_entry(ibss->iv_bss, se.get());
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(ieee80211_addr_eq(kAp2, peer->ni_macaddr));
    EXPECT_EQ(ibss->iv_bss, peer->ni_bss_node);
    EXPECT_TRUE(peer->ni_flags & IEEE80211_NODE_AUTH);
    ieee80211_node* same = ieee80211_ibss_node_from_entry(peer, se.get());   // not the BSS node: itself
    EXPECT_EQ(peer, same);
    // One reference is the table's and two came from the two calls: the function returns a
    // reference even when it hands back the node it was given, so each result needs its own unref.
    EXPECT_EQ(3, peer->ni_refcnt);
    ieee80211_node_unref(same);
    ieee80211_node_unref(peer);

    // Without a channel the new peer cannot be filled in. The lookup shows that it is taken out of
    // the table again, unlike the node of a failed station join, which stays there.
    kel_fake::FakeScanEntry bad = ibss_entry(kAp, nullptr);
    EXPECT_EQ(nullptr, ieee80211_ibss_node_from_entry(ibss->iv_bss, bad.get()));
    EXPECT_EQ(nullptr, ieee80211_node_lookup(&ic()->ic_sta, kAp));
}

TEST_F(NodeIbss, RecreatedBssNodeTakesThePeersBss)
{
    ieee80211_node* peer = ieee80211_alloc_node(&ic()->ic_sta, ibss, kAp2);
    peer->ni_chan = g11;
    memcpy(peer->ni_bssid, kAp, 6);
    // Interval, capabilities, timestamp and ciphers get values of their own, so that each one
    // found on the new BSS node must have come from this peer.
    peer->ni_intval = 300;
    peer->ni_capinfo = 0x22;
    peer->ni_esslen = 3;
    memcpy(peer->ni_essid, "kel", 3);
    peer->ni_tstamp = 99;
    peer->ni_rsn.rsn_ucastcipherset = 0x8;
    ibss->iv_flags |= IEEE80211_F_PRIVACY;
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ibss_recreate_bss_node(ibss, peer));
    ieee80211_node* bss = ibss->iv_bss;
    // The peer has left the table, and the reference from its allocation is what still allows this
    // read; it is dropped at the end.
    EXPECT_EQ(nullptr, peer->ni_table);
    EXPECT_TRUE(ieee80211_addr_eq(ibss->iv_myaddr, bss->ni_macaddr));
    EXPECT_TRUE(ieee80211_addr_eq(kAp, bss->ni_bssid));
    EXPECT_EQ(g11, ibss->iv_bsschan);
    EXPECT_EQ(300, bss->ni_intval);
    // The peer's 0x22 plus the privacy bit 0x10, which comes from the vap's privacy flag, makes
    // 0x32.
    EXPECT_EQ(0x32, bss->ni_capinfo);
    EXPECT_EQ(99u, bss->ni_tstamp);
    EXPECT_EQ(0x8u, bss->ni_rsn.rsn_ucastcipherset);
    ieee80211_node_unref(peer);
}

}  // namespace
}  // namespace umac_test
