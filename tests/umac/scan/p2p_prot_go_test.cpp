// The group owner's protocol module on an access-point vap created as a
// P2P group owner: attach and detach, parameters, members from MLME events
// and (re)association requests, the probe-response element with Group
// Info, the beacon attributes, the station's association element, device
// discoverability through a member, and the channel-change check. What the
// module hands the group owner is recorded on its way (tests/fakes/fake_p2p_go_elements).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_p2p_go_elements.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;
using kel_fake::p2p_go_elements;

// The tests act on a group owner's protocol module through parameter setters, station events and
// association frames, then check what it handed to the recorder behind stored(). The fixture plays
// the group owner itself: it fills the go struct by hand, and each test attaches the module when
// it needs it. Counters of beacon updates and probe-response stores show whether a change caused a
// rebuild, while group_info() parses the stored element to show whose Device Info it carries. A
// station has to join before its association request, because a request from a non-member adds
// nothing to Group Info.
const uint8_t kGoDev[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const uint8_t kSta[3][6] = {{0x02, 0, 0, 0, 0, 0x11}, {0x02, 0, 0, 0, 0, 0x12}, {0x02, 0, 0, 0, 0, 0x13}};
// The 0x02 in the first octet marks a locally administered address. This one is not joined in any
// test, so it serves as the outsider.
const uint8_t kRequester[6] = {0x02, 0, 0, 0, 0, 0x31};

// A Device Info body of a client with a name of name_len characters and
// sec secondary device types.
Bytes client_info(const uint8_t* addr, size_t name_len = 4, uint8_t sec = 0)
{
    // The size is 21 + 8 * sec + name_len bytes: 25 with the defaults, and 21 + 80 + 32 = 133 for
    // ten secondary types and a 32-character name.
    Bytes b(addr, addr + 6);
    b.insert(b.end(), {0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, sec});
    for (uint8_t i = 0; i < sec; i++)
        b.insert(b.end(), {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, (uint8_t)(i + 1)});
    // The name's high length byte is fixed at 0, so name_len must stay below 256.
    b.insert(b.end(), {0x10, 0x11, 0x00, (uint8_t)name_len});
    for (size_t i = 0; i < name_len; i++)
        b.push_back((uint8_t)('a' + i % 26));
    return b;
}

Bytes p2p_ie_with(uint8_t id, const Bytes& body)
{
    // Unlike the fixture's p2p_attr_ie, this writes both bytes of the attribute length. The
    // element's own length is still one byte, so the limit of 248 body bytes holds; a 133-byte
    // body gives 4 + 3 + 133 = 140.
    Bytes ie = {0xDD, (uint8_t)(4 + 3 + body.size()), 0x50, 0x6F, 0x9A, 0x09, id, (uint8_t)body.size(),
                (uint8_t)(body.size() >> 8)};
    ie.insert(ie.end(), body.begin(), body.end());
    return ie;
}

// Holds the group owner by value, with the vap, locks and element manager it needs. The module is
// left unattached because some tests check the behaviour without it, and buffers the module handed
// over are freed in TearDown.
class P2pGo : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        // The recorder outlives a single test, so counts left by an earlier one are cleared before
        // the new group owner is set up.
        p2p_go_elements().reset();
        // The P2PGO flag matters later: without it the lookup for the station's association
        // element returns -1.
        go_vap = create_vap(IEEE80211_M_HOSTAP, IEEE80211_P2PGO_VAP);
        ASSERT_NE(nullptr, go_vap);
        go.ic = ic();
        go.vap = go_vap;
        // The struct is filled by hand, so its locks have to be ready before a test attaches the
        // module to it.
        kdl_os_spin_lock_init(&go.lock);
        kdl_os_spin_lock_init(&go.presp_lock);
        go.app_ie = wlan_mlme_app_ie_create(go_vap);
        // Links the vap to go. The station's element is requested with nothing but the radio, so
        // the group owner has to be reachable from there.
        ieee80211_set_filter_context(go_vap, &go);
        fake().complete_mgt = true;
    }
    void TearDown() override
    {
        // Some tests detach themselves or do not attach at all. Detaching comes before the buffers
        // and the element manager are freed, since the module works on this same struct.
        if (go.prot_go)
            wlan_p2p_prot_go_detach(&go);
        // What the group owner took over.
        for (uint8_t* p : {go.bcn_p2p_attrs, go.presp_p2p_ie, go.new_presp_p2p_ie})
            if (p)
                OS_FREE(ieee80211_ic_mem(ic()), p);
        if (go.app_ie)
            wlan_mlme_app_ie_delete(go.app_ie);
        p2p_go_elements().reset();
        // The base fixture goes last: the buffers above are returned to the allocator of its
        // radio.
        P2pProtTest::TearDown();
    }
    void attach_module()
    {
        ASSERT_EQ(0, wlan_p2p_prot_go_attach(&go));
        ASSERT_NE(nullptr, go.prot_go);
        EXPECT_EQ(&go, go.prot_go->go);
    }
    // MLME event 2 or 3 for the station.
    void sta_event(uint32_t type, const uint8_t* mac)
    {
        // The node is freed when this helper returns, so the module has to copy the address;
        // keeping the node pointer would leave a member dangling.
        auto ni = std::make_unique<ieee80211_node>();
        memset(ni.get(), 0, sizeof(ieee80211_node));
        memcpy(ni->ni_macaddr, mac, 6);
        ieee80211_mlme_event ev{};
        ev.type = type;
        ev.u.sta.ni = ni.get();
        ieee80211_mlme_deliver_event(go_vap->iv_mlme, &ev);
    }
    // A (re)association request from the station with the elements after
    // fixed bytes of fixed fields (-1: all of them).
    void assoc_request(bool reassoc, const uint8_t* mac, const Bytes& ies, int fixed = -1)
    {
        // The 802.11 header comes to 24 bytes: frame control and duration, three addresses,
        // sequence control.
        Bytes f = {(uint8_t)(reassoc ? 0x20 : 0x00), 0, 0, 0};
        f.insert(f.end(), go_vap->iv_myaddr, go_vap->iv_myaddr + 6);
        f.insert(f.end(), mac, mac + 6);
        f.insert(f.end(), go_vap->iv_myaddr, go_vap->iv_myaddr + 6);
        f.insert(f.end(), {0x10, 0x00});
        // An association request has 4 bytes of fixed fields, a reassociation request 10, as it
        // adds the current AP's address. A smaller count cuts the frame short: 9 for a
        // reassociation gives 24 + 9 = 33 bytes.
        f.insert(f.end(), fixed >= 0 ? (size_t)fixed : reassoc ? 10 : 4, 0);
        f.insert(f.end(), ies.begin(), ies.end());
        // The buffer points into f, which dies with this call, so the indication has to be
        // finished with the frame before it returns.
        wbuf w{};
        w.data = f.data();
        w.pktlen = (uint16_t)f.size();
        if (reassoc)
            IEEE80211_DELIVER_EVENT_MLME(go_vap, mlme_reassoc_indication, mac, 0, &w, nullptr);
        else
            IEEE80211_DELIVER_EVENT_MLME(go_vap, mlme_assoc_indication, mac, 0, &w, nullptr);
    }
    // Returns a live reference, so a test that wants to compare copies the counters into integers
    // before it acts.
    kel_fake::P2pGoElements::Stored& stored() { return p2p_go_elements().of(&go); }
    // The Group Info body of the stored probe-response element(s).
    Bytes group_info()
    {
        ieee80211_p2p_parsed_msg msg{};
        const Bytes& ie = stored().proberesp_ie;
        // A non-fatal check, because gtest's fatal assertions need a function that returns void.
        EXPECT_EQ(0, ieee80211_p2p_parse_ies(ic(), go_vap, ie.data(), (uint32_t)ie.size(), &msg));
        Bytes g;
        // Without a Group Info attribute the result is empty. The bytes are copied before the
        // message is freed, since they may lie in memory it owns.
        if (msg.group_info)
            g.assign(msg.group_info, msg.group_info + msg.group_info_len);
        p2p_free_parsed_ies(&msg);
        return g;
    }

    ieee80211_vap* go_vap = nullptr;
    ieee80211_p2p_go go{};
};

// One member, its client info and a type list are set up first, so that detaching has each of
// these to release.
TEST_F(P2pGo, AttachOnceDetachFreesEverything)
{
    attach_module();
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_go_attach(&go)) << "a second attach";
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[0]);
    assoc_request(false, kSta[0], p2p_ie_with(13, client_info(kSta[0])));
    // Taken from the radio's allocator and not freed here: once the setter succeeds the module
    // keeps the buffer itself, and detaching releases it.
    auto* types = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), 16, nullptr);
    memset(types, 0, 16);
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_SECONDARY_DEVICE_TYPES, types, 16));
    wlan_p2p_prot_go_detach(&go);
    EXPECT_EQ(nullptr, go.prot_go);
    wlan_p2p_prot_go_detach(&go);   // nothing attached: only reported
    // Detached: the listeners are gone, the setters refuse.
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[1]);
    EXPECT_EQ((int)P2P_PROT_GO_NOT_HANDLED, wlan_p2p_prot_go_set_param(&go, WLAN_P2P_GO_GROUP_CAPABILITY, 0));
    EXPECT_EQ((int)P2P_PROT_GO_NOT_HANDLED, wlan_p2p_prot_go_set_param_array(&go, 13, (uint8_t*)"x", 1));
    EXPECT_EQ((int)0xC0000001, wlan_p2p_prot_GO_update_probe_resp_ie(nullptr));
    // The fixture's teardown finds no member, client info or type list left.
}

TEST_F(P2pGo, Parameters)
{
    attach_module();
    struct Row {
        uint32_t id, value;
        int want;
        int beacon;   // the beacon attributes were rebuilt
    };
    // The capabilities feed both beacon and probe response, the configuration methods the probe
    // response alone. Ids 11 and 12 are accepted without a rebuild, and id 5 is refused.
    const Row rows[] = {
        {WLAN_P2P_GO_GROUP_CAPABILITY, 0, 0, 1}, {WLAN_P2P_GO_DEVICE_CAPABILITY, 0x25, 0, 1},
        {WLAN_P2P_GO_WPS_CONFIG_METHODS, 0x188, 0, 0}, {11, 7, 0, 0}, {12, 7, 0, 0},
        {5, 1, (int)P2P_PROT_GO_NOT_HANDLED, 0},
    };
    for (const auto& r : rows) {
        // Taken anew for each row, so a row is judged by its own rebuilds and not by those before
        // it.
        const int beacons = stored().beacon_updates;
        const int stores = stored().proberesp_stores;
        EXPECT_EQ(r.want, wlan_p2p_prot_go_set_param(&go, r.id, r.value)) << r.id;
        EXPECT_EQ(beacons + r.beacon, stored().beacon_updates) << r.id;
        // The condition adds 1 or 0: one more store is expected for an accepted id other than 11
        // and 12.
        EXPECT_EQ(stores + (r.want == 0 && r.id != 11 && r.id != 12), stored().proberesp_stores) << r.id;
    }
    EXPECT_EQ(1, go.prot_go->group_capab) << "group capability 0 stores 1";
    EXPECT_EQ(0x25, go.prot_go->dev_capab);
    EXPECT_EQ(0x188, go.prot_go->config_methods);

    // Array parameters copy at most their field; a shorter buffer is refused.
    uint8_t big[48];
    for (int i = 0; i < 48; i++)
        big[i] = (uint8_t)('A' + i % 26);
    // Of 40 bytes offered 32 are kept, and index 32 holds the terminator.
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_DEVICE_NAME, big, 40));
    EXPECT_EQ(32, go.prot_go->device_name_len);
    EXPECT_EQ(0, go.prot_go->device_name[32]);
    // A null buffer clears the name and counts as success, even with a length of 5.
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_DEVICE_NAME, nullptr, 5));
    EXPECT_EQ(0, go.prot_go->device_name_len);
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_PRIMARY_DEVICE_TYPE, big, 12));
    EXPECT_EQ(0, memcmp(go.prot_go->pri_dev_type, big, 8));
    // The refused buffer starts at 'K' where the stored type starts at 'A', so even a partial copy
    // would show in the comparison that follows.
    EXPECT_EQ((int)P2P_PROT_GO_NOT_HANDLED, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_PRIMARY_DEVICE_TYPE,
                                                                              big + 10, 7));
    EXPECT_EQ(0, memcmp(go.prot_go->pri_dev_type, big, 8)) << "nothing copied";
    EXPECT_EQ((int)P2P_PROT_GO_NOT_HANDLED, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_DEVICE_ADDRESS, big, 5));
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, 99, big, 5)) << "an unknown id is ignored";

    // The beacon attributes: Capability alone until a device address is set.
    EXPECT_EQ((Bytes{0x02, 0x02, 0x00, 0x25, 0x01}), stored().beacon_attrs);
    const int beacons = stored().beacon_updates;
    const int stores = stored().proberesp_stores;
    EXPECT_EQ(0, wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_DEVICE_ADDRESS, (uint8_t*)kGoDev, 6));
    EXPECT_EQ(beacons + 1, stored().beacon_updates);
    EXPECT_EQ(stores + 1, stored().proberesp_stores);
    // Attribute 2 holds two bytes, device capability 0x25 and group capability 1; attribute 3
    // follows with the 6-byte device address, 14 bytes in all.
    EXPECT_EQ((Bytes{0x02, 0x02, 0x00, 0x25, 0x01, 0x03, 0x06, 0x00, 0x02, 0, 0, 0, 0, 0x0A}), stored().beacon_attrs);
}

TEST_F(P2pGo, MembersAndTheirDeviceInfo)
{
    attach_module();
    wlan_p2p_prot_go_set_param_array(&go, WLAN_P2P_GO_DEVICE_ADDRESS, (uint8_t*)kGoDev, 6);
    // Counted after the device address is set, because that call stores a probe response too.
    int stores = stored().proberesp_stores;
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[0]);
    EXPECT_EQ(++stores, stored().proberesp_stores);
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[0]);
    EXPECT_EQ(stores, stored().proberesp_stores) << "the same station again: no rebuild";
    ASSERT_NE(nullptr, go.prot_go->members);
    EXPECT_EQ(nullptr, go.prot_go->members->next) << "one member";
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, go_vap->iv_myaddr);
    EXPECT_EQ(stores, stored().proberesp_stores) << "the vap's own address is no member";
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[1]);
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[2]);
    stores += 2;

    // Device Info from (re)association requests; the short and empty ones
    // leave nothing.
    assoc_request(true, kSta[0], {}, 9);    // 33 bytes: too short for a reassociation
    assoc_request(false, kSta[0], {}, 3);   // 27 bytes: too short for an association
    assoc_request(true, kSta[0], {});       // 34 bytes, no elements: no Device Info
    EXPECT_EQ(stores, stored().proberesp_stores);
    // Joins go to the head of the list, so kSta[0], the first to join, is third.
    EXPECT_EQ(nullptr, go.prot_go->members->next->next->client_info);
    assoc_request(true, kSta[0], p2p_ie_with(13, client_info(kSta[0])));
    assoc_request(false, kSta[2], p2p_ie_with(13, client_info(kSta[2], 6)));
    assoc_request(false, kRequester, p2p_ie_with(13, client_info(kRequester)));   // not a member
    // Three requests, three stores: the outsider's request also causes a rebuild, yet its Device
    // Info is missing from the Group Info compared below.
    EXPECT_EQ(stores + 3, stored().proberesp_stores);
    Bytes want = client_info(kSta[2], 6);   // newest first; kSta[1] sent none
    const Bytes first = client_info(kSta[0]);
    want.insert(want.end(), first.begin(), first.end());
    EXPECT_EQ(want, group_info());

    // A later request replaces the client info, shorter or longer.
    assoc_request(false, kSta[2], p2p_ie_with(13, client_info(kSta[2], 2)));
    // The name shrinks from 6 to 2 characters, so the body goes from 27 to 23 bytes and leftovers
    // of the old one would break the comparison.
    want = client_info(kSta[2], 2);
    want.insert(want.end(), first.begin(), first.end());
    EXPECT_EQ(want, group_info());

    // A station leaving takes its info with it.
    sta_event(IEEE80211_MLME_EVENT_STA_LEAVE, kSta[2]);
    // What remains is kSta[0]'s info alone; kSta[1] is still a member but sent none.
    EXPECT_EQ(first, group_info());
    const int before = stored().proberesp_stores;
    sta_event(IEEE80211_MLME_EVENT_STA_LEAVE, kSta[2]);
    EXPECT_EQ(before, stored().proberesp_stores) << "not a member: no rebuild";

    // The station role's element: Capability and P2P Interface with the
    // members in list order.
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    // The function allocates the element and the caller owns it, so it is copied and then returned
    // to the radio's allocator.
    ASSERT_EQ(0, p2p_prot_go_get_p2p_ie_for_sta_assoc_request(ic(), &buf, &len));
    Bytes ie(buf, buf + len);
    OS_FREE(ieee80211_ic_mem(ic()), buf);
    // Length 0x1F is 31: 4 bytes of OUI and type, 5 for Capability, 22 for P2P Interface. The
    // latter's body is 0x13 = 19 bytes: the device address, a count and two members of 6 bytes
    // each.
    Bytes want_ie = {0xDD, 0x1F, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x00, 0x00, 0x10, 0x13, 0x00};
    want_ie.insert(want_ie.end(), kGoDev, kGoDev + 6);
    want_ie.push_back(2);
    want_ie.insert(want_ie.end(), kSta[1], kSta[1] + 6);
    want_ie.insert(want_ie.end(), kSta[0], kSta[0] + 6);
    EXPECT_EQ(want_ie, ie);
}

// Three bodies of 133 bytes make 399, more than the 255 that one element can carry, so the module
// has to split them.
TEST_F(P2pGo, ALongProbeResponseElementContinuesInAFurtherElement)
{
    attach_module();
    for (int i = 0; i < 3; i++) {
        sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[i]);
        assoc_request(false, kSta[i], p2p_ie_with(13, client_info(kSta[i], 32, 10)));
    }
    const Bytes& ie = stored().proberesp_ie;
    // A single element ends at 2 + 255 = 257 bytes, so anything longer proves that there is
    // another one.
    ASSERT_GT(ie.size(), 257u);
    size_t elements = 0;
    // Steps from element to element by the length byte; each piece has to repeat the vendor
    // header, or a parser would not take it for a continuation.
    for (size_t at = 0; at + 2 <= ie.size(); at += 2 + ie[at + 1]) {
        EXPECT_EQ(0xDD, ie[at]);
        EXPECT_EQ(0, memcmp(&ie[at + 2], "\x50\x6F\x9A\x09", 4));
        elements++;
    }
    EXPECT_GE(elements, 2u);
    // A total of 399 means the parser dropped the repeated headers while joining. Comparing with
    // kSta[0] is enough because the three bodies have equal size.
    EXPECT_EQ(3 * client_info(kSta[0], 32, 10).size(), group_info().size()) << "joined again whole";
}

// Flag and module are both required: the first check has the flag without a module, the second a
// module without the flag.
TEST_F(P2pGo, NoGroupOwnerNoElement)
{
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-1, p2p_prot_go_get_p2p_ie_for_sta_assoc_request(ic(), &buf, &len)) << "a group owner without module";
    go_vap->iv_create_flags &= ~IEEE80211_P2PGO_VAP;
    attach_module();
    EXPECT_EQ(-1, p2p_prot_go_get_p2p_ie_for_sta_assoc_request(ic(), &buf, &len)) << "not created as group owner";
    // Put back so that the teardown sees the vap as it was created.
    go_vap->iv_create_flags |= IEEE80211_P2PGO_VAP;
}

TEST_F(P2pGo, ChannelChanges)
{
    ieee80211_chan* ch6 = ieee80211_chan_lookup_ieee_mode(ic(), 6, 0);
    ieee80211_chan* ch14 = ieee80211_chan_lookup_ieee_mode(ic(), 14, 0);
    ASSERT_NE(nullptr, ch6);
    for (uint8_t setting : {0, 1, 2, 3}) {
        ic()->ic_go_prefer_single = setting;
        EXPECT_EQ(setting ? 1 : 0, wlan_p2p_prot_go_support_bss_channel_change(go_vap, ch6)) << (int)setting;
        // Channel 14 may be absent from the radio's list, so its check is skipped when the lookup
        // finds nothing.
        if (ch14) {
            EXPECT_EQ(0, wlan_p2p_prot_go_support_bss_channel_change(go_vap, ch14)) << "no P2P class for 14";
        }
    }
    // A copy, so the radar flag does not reach the radio's own channel table. The rest equals
    // channel 6, which setting 1 accepted above, so the refusal comes from the flag.
    ieee80211_chan radar = *ch6;
    radar.ic_flagext |= IEEE80211_CHANEXT_DFS;
    ic()->ic_go_prefer_single = 1;
    EXPECT_EQ(0, wlan_p2p_prot_go_support_bss_channel_change(go_vap, &radar));
}

// A Device Discoverability Request (certification mode) naming a member
// goes to it as a GO Discoverability Request; the requester then hears
// status 0. The protocol object's device vap receives, the group owner's
// vap sends.
TEST_F(P2pGo, DeviceDiscoverabilityThroughAMember)
{
    create();
    ieee80211_vap_set_started(prot->vap);
    ieee80211_vap_set_started(go_vap);
    attach_module();
    // This station is the one the request names below, so it must be a member before the frame
    // arrives.
    sta_event(IEEE80211_MLME_EVENT_STA_JOIN, kSta[1]);
    ic()->ic_p2p_cert = 1;
    Bytes f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), prot->vap->iv_myaddr, prot->vap->iv_myaddr + 6);
    f.insert(f.end(), kRequester, kRequester + 6);
    f.insert(f.end(), go_vap->iv_myaddr, go_vap->iv_myaddr + 6);
    // After the sequence control comes the public action body: subtype 5 with dialog token 0x5A,
    // which the response has to repeat.
    f.insert(f.end(), {0x10, 0x00, 0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x05, 0x5A});
    const Bytes ie = p2p_ie_with(3, Bytes(kSta[1], kSta[1] + 6));
    f.insert(f.end(), ie.begin(), ie.end());
    ieee80211_p2p_event ev{};
    ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
    ev.rx_frame.subtype = 0xD0;
    ev.rx_frame.frame_len = (uint32_t)f.size();
    ev.rx_frame.frame = f.data();
    // 2437 MHz is channel 6, the listen channel the fixture sets.
    ev.rx_frame.chan_freq = 2437;
    // The event goes straight to the object's handler. It points into f, which stays alive while
    // the frames are sent.
    p2p_prot_device_evhandler(prot, &ev);
    run(5);
    ic()->ic_p2p_cert = 0;
    // Fatal, because the checks below index both frames.
    ASSERT_EQ(2u, fake().mgt_frames.size());
    const Bytes& req = fake().mgt_frames[0].bytes;
    // Bytes 4 to 9 of the header are the receiver, 10 to 15 the transmitter, and the body starts
    // at 24.
    EXPECT_EQ(Bytes(kSta[1], kSta[1] + 6), Bytes(req.begin() + 4, req.begin() + 10)) << "to the member";
    EXPECT_EQ(Bytes(go_vap->iv_myaddr, go_vap->iv_myaddr + 6), Bytes(req.begin() + 10, req.begin() + 16));
    EXPECT_EQ((Bytes{0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x03, 0x00}), Bytes(req.begin() + 24, req.end()));
    const Bytes& resp = fake().mgt_frames[1].bytes;
    EXPECT_EQ(Bytes(kRequester, kRequester + 6), Bytes(resp.begin() + 4, resp.begin() + 10));
    // The response has subtype 6 and token 0x5A. Its element length 8 is 4 bytes of OUI and type,
    // 3 of attribute header and the one status byte, 0.
    EXPECT_EQ((Bytes{0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x06, 0x5A, 0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01,
                     0x00, 0x00}),
              Bytes(resp.begin() + 24, resp.end()))
        << "status 0 with the request's token";
}

}  // namespace
}  // namespace umac_test
