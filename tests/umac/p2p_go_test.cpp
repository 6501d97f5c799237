// The group owner on an access-point vap: creation (what it sets on the vap,
// failures unwinding), its OS callback, parameters, beacon suspension while
// no station is associated, the NoA record it reports; its input filter on
// probe requests, (re)association requests and action frames, its output
// filter on association and probe responses, and the OS's elements.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/umac/p2p_go_fixture.h"
#include "tests/umac/p2p_tshark.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace umac_test {
namespace {

/* ---- creation ------------------------------------------------------------------------------------------ */

TEST_F(GoTest, WithoutWifiDirectOnTheRadioThereIsNoGroupOwner)
{
    // Creation has to return null while the switch is off; it is turned on again so the teardown
    // finds the radio as the fixture left it.
    ieee80211_ic_disable_p2p(ic());
    EXPECT_EQ(nullptr, wlan_p2p_GO_create(ic(), kGoAddr));
    ieee80211_ic_enable_p2p(ic());
}

TEST_F(GoTest, CreationSetsUpTheVapAsAGroupOwner)
{
    struct Row {
        const uint8_t* mac;
        uint32_t flags;
    } rows[] = {{kGoAddr, 0x40}, {nullptr, 0x41}};
    // A null address differs from a given one only in bit 0 of the creation flags, 0x41 against
    // 0x40. Each turn destroys its group owner, so the second creation starts without a vap from
    // the first.
    for (const Row& r : rows) {
        create(r.mac);
        EXPECT_EQ((uint32_t)IEEE80211_M_HOSTAP, vap->iv_opmode);
        EXPECT_EQ(r.flags, vap->iv_create_flags);
        EXPECT_TRUE(vap->iv_flags_ext2 & IEEE80211_FEXT2_RADAR_CHECK) << "parameter 77 (set only)";
        EXPECT_EQ(12u, wlan_vap_param_get(vap, 63));
        EXPECT_EQ(6000u, wlan_vap_param_get(vap, 11));
        EXPECT_TRUE(vap->iv_state_flags & IEEE80211_VAP_P2P) << "can sleep";
        EXPECT_NE(nullptr, go->go_ps);
        EXPECT_EQ(IEEE80211_P2P_GO_MAGIC, go->magic);
        EXPECT_EQ(0xFFFF, go->max_clients);
        EXPECT_EQ(1u, go->scan_via_scheduler);
        EXPECT_EQ(0u, go->reject_legacy_assoc);
        EXPECT_EQ(go, ieee80211_get_filter_context(vap));
        EXPECT_EQ(vap, wlan_p2p_GO_get_vap(go));
        EXPECT_FALSE(ieee80211_p2p_go_has_prot(go));
        destroy();
    }
}

TEST_F(GoTest, AFailingAllocationAnywhereUnwindsOrGoesOnWithoutPowerSave)
{
    // Each allocation of the creation fails once in turn, up to the first
    // creation that needs none of them to fail; the fixture's teardown
    // finds nothing left behind.
    int refused = 0, without_ps = 0;
    // Creation number n has its n-th allocation fail. The loop ends at the first creation that is
    // complete and never got as far as its n-th allocation: if creation needs 40 allocations, that
    // is n = 41.
    for (int n = 1;; n++) {
        // Stops the test if creation never gets through, which would otherwise loop for ever.
        ASSERT_LT(n, 100);
        const uint64_t before = plat::allocation_count();
        plat::fail_nth_allocation((uint64_t)n);
        ieee80211_p2p_go* g = wlan_p2p_GO_create(ic(), kGoAddr);
        // Taken before settle() and the delete, so that only allocations made by the creation
        // itself are counted.
        const bool hit = plat::allocation_count() - before >= (uint64_t)n;
        // Ends the injection, so that neither settle() nor the delete below meets a failure meant
        // for the creation.
        plat::fail_nth_allocation(0);
        settle();
        if (!g) {
            refused++;
            continue;
        }
        // A failure inside power save does not refuse the creation: the group owner exists with
        // go_ps null, cannot sleep, and turns down the CTWindow parameter.
        const bool whole = g->go_ps != nullptr;
        if (!whole) {
            without_ps++;
            EXPECT_FALSE(g->vap->iv_state_flags & IEEE80211_VAP_P2P) << "no power save: cannot sleep";
            EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_go_set_param(g, WLAN_P2P_GO_CTWINDOW, 10));
        }
        wlan_p2p_GO_delete(g);
        settle();
        // Being complete is not enough to stop: an allocation may fail without visible effect, and
        // a later one can still matter. The loop goes on until the failure was not reached either.
        if (whole && !hit)
            break;
    }
    // Both counts must be above zero, or the test could pass without a single failure having taken
    // effect.
    EXPECT_GT(refused, 0);
    EXPECT_GT(without_ps, 0) << "a failure inside power save leaves a group owner without it";
}

TEST_F(GoTest, WithoutPowerSaveCtWindowAndOppPsAreRefused)
{
    ieee80211_tsftimer_mgr* saved = ic()->ic_tsf_timer[0];
    // The timer manager is missing only during the creation. It is put back before the first
    // assertion, so even a failing test leaves the radio whole for the teardown.
    ic()->ic_tsf_timer[0] = nullptr;   // no TSF timers: power save cannot attach
    go = wlan_p2p_GO_create(ic(), kGoAddr);
    ic()->ic_tsf_timer[0] = saved;
    ASSERT_NE(nullptr, go);
    // create() is bypassed here, so go and vap have to be filled in by hand for the checks and the
    // fixture.
    vap = go->vap;
    EXPECT_EQ(nullptr, go->go_ps);
    EXPECT_FALSE(vap->iv_state_flags & IEEE80211_VAP_P2P);
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_go_set_param(go, WLAN_P2P_GO_CTWINDOW, 10));
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_go_set_param(go, WLAN_P2P_GO_OPP_PS, 1));
    const ieee80211_p2p_go_os_noa_entry e = {255, 0, 10, 20};
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_GO_set_noa_schedule(go, 1, &e)) << "no absences without it";
}

// These callbacks do nothing because the test only needs two functions with different addresses to
// register.
void other_cb(void*, ieee80211_p2p_event*) {}
void third_cb(void*, ieee80211_p2p_event*) {}

TEST_F(GoTest, OneCallbackAtATime)
{
    create();
    int ctx2 = 0;
    // create() leaves a callback registered, so a different one is refused until that one is
    // removed with a null callback.
    EXPECT_EQ((int)0xC000000D, wlan_p2p_GO_register_event_handlers(go, &ctx2, other_cb));
    // A value other than zero, so the check below shows that registering again resets the request
    // id as well as replacing the context.
    go->event_req_id = 9;
    EXPECT_EQ(0, wlan_p2p_GO_register_event_handlers(go, &ctx2, go->event_cb)) << "the same callback";
    EXPECT_EQ(&ctx2, go->event_ctx);
    EXPECT_EQ(0u, go->event_req_id);
    EXPECT_EQ(0, wlan_p2p_GO_register_event_handlers(go, nullptr, nullptr));
    EXPECT_EQ(0, wlan_p2p_GO_register_event_handlers(go, &ctx2, third_cb)) << "after unregistering";
    // ctx2 is a local variable, so the registration has to be gone before the test returns.
    EXPECT_EQ(0, wlan_p2p_GO_register_event_handlers(go, nullptr, nullptr));
}

TEST_F(GoTest, Parameters)
{
    create();
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_SCAN_VIA_SCHED, 0));
    EXPECT_EQ(0u, go->scan_via_scheduler);
    EXPECT_FALSE(vap->iv_flags_ext & IEEE80211_FEXT_SCAN_VIA_SCHED);
    // Any value other than zero turns the switch on, and the vap's flag follows it. The legacy
    // switch likewise stores 5 as 1.
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_SCAN_VIA_SCHED, 7));
    EXPECT_TRUE(vap->iv_flags_ext & IEEE80211_FEXT_SCAN_VIA_SCHED);
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_REJECT_LEGACY, 5));
    EXPECT_EQ(1u, go->reject_legacy_assoc);
    // Only the low 16 bits are kept, so 0x10003 becomes a limit of 3.
    EXPECT_EQ(0, wlan_p2p_go_set_param(go, WLAN_P2P_GO_MAX_CLIENTS, 0x10003));
    EXPECT_EQ(3, go->max_clients);
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_go_set_param(go, 9, 1)) << "no protocol module";
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_go_set_param_array(go, 13, nullptr, 0));
}

TEST_F(GoTest, SuppressedBeaconsStopOnceAndResumeWithTheFirstStation)
{
    create();
    start_vap();
    // iv_beacon_suspend is a count, not a flag. Suppressing twice must add one suspension only, or
    // the single resume at the first station would leave the beacons stopped.
    EXPECT_EQ(0, wlan_p2p_GO_set_suppress_beacon(go, 1));
    EXPECT_EQ(1, vap->iv_beacon_suspend);
    EXPECT_EQ(0, wlan_p2p_GO_set_suppress_beacon(go, 1));
    EXPECT_EQ(1, vap->iv_beacon_suspend) << "once";
    ieee80211_mlme_event ev{};
    ev.type = IEEE80211_MLME_EVENT_STA_AUTH;
    // The handler looks at the number of associated stations too: an authentication while
    // iv_sta_assoc is 0 does not bring the beacons back.
    ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    EXPECT_EQ(1, vap->iv_beacon_suspend) << "no station yet";
    // No real station joins in this test, so the count is set by hand before the event is
    // delivered; the handler reads it while handling the event.
    vap->iv_sta_assoc = 1;
    ev.type = IEEE80211_MLME_EVENT_STA_JOIN;
    ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    EXPECT_EQ(0, vap->iv_beacon_suspend) << "a station: beacons again";
    EXPECT_TRUE(vap->iv_flags_ext & IEEE80211_FEXT_SCAN_VIA_SCHED);
    vap->iv_sta_assoc = 0;
    ev.type = IEEE80211_MLME_EVENT_STA_LEAVE;
    ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    EXPECT_EQ(1, vap->iv_beacon_suspend);
    EXPECT_FALSE(vap->iv_flags_ext & IEEE80211_FEXT_SCAN_VIA_SCHED);
    const int before = vap->iv_beacon_suspend;
    // Lifting the suppression while no station is associated gives back the one suspension it
    // holds, here from 1 to 0.
    wlan_p2p_GO_set_suppress_beacon(go, 0);
    EXPECT_EQ(before - 1, vap->iv_beacon_suspend);
}

TEST_F(GoTest, TheNoaRecordOfFourDescriptorsReadsBackWhole)
{
    create();
    ieee80211_p2p_go_noa_record rec;
    // Filled with a pattern first, so the zeros read below must have been written by the refused
    // call.
    memset(&rec, 0x5A, sizeof(rec));
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_GO_get_noa(go, &rec));
    EXPECT_EQ(0u, rec.tsf) << "zero record";
    EXPECT_EQ(0, rec.count);
    ieee80211_p2p_noa_info noa{};
    noa.index = 7;
    // Bit 0 holds opportunistic power save and the bits above it the CTWindow, so (10 << 1) | 1 =
    // 21 reads back as 1 and 10.
    noa.oppps_ctwindow = (10 << 1) | 1;
    noa.num_descriptors = 4;
    // Each descriptor gets its own count, duration and start, so a swapped or repeated one would
    // show. The starts have their top bit set and would show any signed handling.
    for (int i = 0; i < 4; i++)
        noa.descriptors[i] = {(uint8_t)(i + 1 == 4 ? 255 : i + 1), 1000u * (i + 1), 102400, 0xF0000000u + 777u * i};
    // The offset of 2048 is added to each start when the element is built, so the record shows the
    // starts as announced rather than as passed in.
    wlan_p2p_go_update_noa_ie(go, &noa, 2048);
    // A 3-byte attribute header, 2 bytes for index and CTWindow, and four descriptors of 13 bytes:
    // 3 + 2 + 52 = 57.
    EXPECT_EQ(57, go->noa_attr_len);
    // The clock is wider than 32 bits here; the record keeps the low half, 0x23456789.
    fake().tsf64 = 0x123456789ull;
    ASSERT_EQ(0, wlan_p2p_GO_get_noa(go, &rec));
    EXPECT_EQ(0x23456789u, rec.tsf);
    EXPECT_EQ(7, rec.index);
    EXPECT_EQ(1, rec.oppps);
    EXPECT_EQ(10, rec.ctwindow);
    ASSERT_EQ(4, rec.count);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(noa.descriptors[i].count_type, rec.desc[i].count_type) << i;
        EXPECT_EQ(1000u * (i + 1), rec.desc[i].duration) << i;
        EXPECT_EQ(102400u, rec.desc[i].interval) << i;
        EXPECT_EQ(0xF0000000u + 777u * i + 2048u, rec.desc[i].start) << "as announced, with the offset";
    }
}

/* ---- the input filter ---------------------------------------------------------------------------------- */

struct ProbeCase {
    // The rows fill these fields by position, so a new field belongs at the end with a default
    // value.
    const char* name;
    Bytes ies;
    bool devport_addr = false;   // to the P2P device address (first octet differs)
    bool other_channel = false;
    bool hide_ssid = false;
    // Result, events and answers are independent: a request for another SSID is reported but
    // passed on (0, 1, 0), while one on another frequency is consumed without a report (1, 0, 0).
    int result;       // 1 consumed
    int events;       // RX_FRAME events
    int answers;      // probe responses sent
    bool p2p_in_answer = false;
};

class GoProbe : public GoTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GoProbe, Answered)
{
    const ProbeCase& c = GetParam();
    create();
    start_vap();
    if (c.hide_ssid)
        vap->iv_flags |= IEEE80211_F_HIDESSID;
    // The protocol module's probe-response element, pending until the
    // next P2P probe request.
    const Bytes presp = p2p_ie({0x02, 0x02, 0x00, 0x25, 0x08});
    // The store call is given a heap copy, and this test does not free it afterwards.
    auto* e = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), (uint32_t)presp.size(), nullptr);
    memcpy(e, presp.data(), presp.size());
    ieee80211_p2p_go_store_proberesp_p2p_ie(go, e, (uint32_t)presp.size());
    ieee80211_chan* other = nullptr;
    // The radio moves to 2412 MHz after the vap has started, so the request no longer belongs to
    // the owner's channel. The end of the test puts chan6 back.
    if (c.other_channel) {
        for (int i = 0; i < ic()->ic_nchans && !other; i++)
            if (ic()->ic_channels[i].ic_freq == 2412)
                other = &ic()->ic_channels[i];
        ic()->ic_curchan = other;
    }
    uint8_t da[6];
    memcpy(da, kBcast, 6);
    if (c.devport_addr) {
        memcpy(da, vap->iv_myaddr, 6);
        // The P2P device address differs from the vap's address only in bit 0x02 of the first
        // octet, the locally administered bit.
        da[0] ^= 0x02;
    }
    EXPECT_EQ(c.result, input(mgmt(0x40, da, kPeerA, kBcast, c.ies)));
    EXPECT_EQ((size_t)c.events, events.size());
    if (!events.empty()) {
        EXPECT_EQ(IEEE80211_P2P_EVENT_RX_FRAME, events[0].type);
        EXPECT_EQ(0x40, events[0].rx_frame.subtype);
        EXPECT_EQ(37, events[0].rx_frame.rssi);
        EXPECT_EQ(2437u, events[0].rx_frame.chan_freq);
    }
    const auto out = sent();
    ASSERT_EQ((size_t)c.answers, out.size());
    if (c.answers) {
        EXPECT_EQ(0x50, out[0][0]);
        EXPECT_TRUE(std::equal(kPeerA, kPeerA + 6, out[0].begin() + 4));
        // The elements of a probe response start after the 24-byte header and 12 fixed bytes:
        // timestamp 8, beacon interval 2, capability 2.
        const uint8_t* ies = out[0].data() + 36;
        const uint32_t len = (uint32_t)out[0].size() - 36;
        EXPECT_EQ(c.p2p_in_answer, ieee80211_p2p_ie_present(ies, len) == 1);
        if (c.p2p_in_answer) {
            // Looks for the exact bytes stored above, so an element built from something else
            // would not pass.
            auto it = std::search(out[0].begin(), out[0].end(), presp.begin(), presp.end());
            EXPECT_NE(out[0].end(), it) << "the pending element promoted and sent";
        }
    }
    ic()->ic_curchan = chan6;
}

// An answer takes a matching SSID and an OFDM rate. Without an SSID or rates element the request
// is passed on; with 11b rates only it is consumed in silence. A P2P element in the request
// decides whether the answer carries one. In the last row the rates element claims 32 bytes with
// one present, so it counts as missing.
const ProbeCase kProbeCases[] = {
    {"wildcard, OFDM, no P2P element: answered without one", cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates)}), false,
     false, false, 1, 1, 1, false},
    {"wildcard with a P2P element: answered with the owner's element",
     cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates), p2p_ie()}), false, false, false, 1, 1, 1, true},
    {"the BSS SSID", cat({ssid_ie("DIRECT-xy"), rates_ie(kOfdmRates), p2p_ie()}), false, false, false, 1, 1, 1, true},
    {"another SSID: passed on", cat({ssid_ie("other"), rates_ie(kOfdmRates)}), false, false, false, 0, 1, 0},
    {"11b rates only: no answer", cat({ssid_ie("DIRECT-"), rates_ie(kBRates)}), false, false, false, 1, 1, 0},
    {"no rates: passed on", cat({ssid_ie("DIRECT-")}), false, false, false, 0, 1, 0},
    {"no SSID element: passed on", cat({rates_ie(kOfdmRates)}), false, false, false, 0, 1, 0},
    {"broadcast SSID to a hidden SSID: passed on", cat({ssid_ie(""), rates_ie(kOfdmRates)}), false, false, true, 0,
     1, 0},
    {"another frequency: dropped, no event", cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates)}), false, true, false, 1,
     0, 0},
    {"to the P2P device address", cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates), p2p_ie()}), true, false, false, 1,
     1, 1, true},
    {"the rates element running past the frame: no rates, passed on",
     cat({ssid_ie("DIRECT-"), Bytes{0x01, 0x20, 0x0C}}), false, false, false, 0, 1, 0},
};
// Test names may hold only letters, digits and underscores, so the rows are named by index and not
// by their descriptions.
INSTANTIATE_TEST_SUITE_P(Table, GoProbe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST_F(GoTest, AProbeRequestToAnotherAddressIsNotTheOwners)
{
    create();
    start_vap();
    uint8_t da[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    EXPECT_EQ(0, input(mgmt(0x40, da, kPeerA, kBcast, cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates)}))));
    EXPECT_TRUE(events.empty());
    // With the device-port switch off, the address that the probe table answers with the switch on
    // is a stranger's address too.
    ic()->ic_p2p_devport = 0;
    memcpy(da, vap->iv_myaddr, 6);
    da[0] ^= 0x02;
    EXPECT_EQ(0, input(mgmt(0x40, da, kPeerA, kBcast, cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates)}))))
        << "the device address only with the device-port switch on";
    EXPECT_TRUE(events.empty());
}

TEST_F(GoTest, NotStartedEverythingPassesOn)
{
    create();
    // The same request as the first row of the probe table, which is consumed and answered once
    // the vap has started.
    EXPECT_EQ(0, input(mgmt(0x40, kBcast, kPeerA, kBcast, cat({ssid_ie("DIRECT-"), rates_ie(kOfdmRates)}))));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(sent().empty());
}

Bytes assoc_body(bool reassoc, bool p2p)
{
    // The capability 0x0421 and a listen interval of 10, both low byte first. A reassociation
    // request adds the 6-byte address of the current access point, so its elements begin at byte
    // 10 instead of 4.
    Bytes b = {0x21, 0x04, 0x0A, 0x00};
    if (reassoc)
        b.insert(b.end(), kGoAddr, kGoAddr + 6);
    Bytes ies = cat({ssid_ie("DIRECT-xy"), rates_ie(kOfdmRates)});
    if (p2p)
        ies = cat({ies, p2p_ie()});
    return cat({b, ies});
}

struct AssocCase {
    const char* name;
    bool reassoc;
    bool p2p;
    bool reject_legacy;
    uint16_t max_clients;
    uint16_t assoc;      // stations associated
    // An id other than 0 marks a station that is already a member; its reassociation passes even
    // when the limit is reached.
    uint16_t aid;        // the requester's association id
    int result;
    int status17;        // responses of status 17 sent
    // The mark expected on the node afterwards: 1 for a request with a P2P element, 0 without. It
    // is set for refused requests too.
    uint8_t p2p_peer;
};

class GoAssoc : public GoTest, public ::testing::WithParamInterface<AssocCase> {};

TEST_P(GoAssoc, Admission)
{
    const AssocCase& c = GetParam();
    create();
    start_vap();
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_REJECT_LEGACY, c.reject_legacy);
    wlan_p2p_go_set_param(go, WLAN_P2P_GO_MAX_CLIENTS, c.max_clients);
    // The limit is compared with this count, which is set by hand because no station really
    // associates. It goes back to 0 at the end so that the teardown does not find stations that
    // never existed.
    vap->iv_sta_assoc = c.assoc;
    ieee80211_node* ni = station(kPeerB, c.aid);
    // Neither 0 nor 1, so either expected value proves that the filter wrote the mark.
    ni->p2p_peer = 7;
    EXPECT_EQ(c.result, input(mgmt(c.reassoc ? 0x20 : 0x00, vap->iv_myaddr, kPeerB, vap->iv_myaddr,
                                   assoc_body(c.reassoc, c.p2p)),
                              ni));
    EXPECT_EQ(c.p2p_peer, ni->p2p_peer);
    const auto out = sent();
    ASSERT_EQ((size_t)c.status17, out.size());
    if (c.status17) {
        EXPECT_EQ(c.reassoc ? 0x30 : 0x10, out[0][0]);
        // The status follows the 24-byte header and the 2-byte capability, low byte first.
        EXPECT_EQ(17, out[0][26] | (out[0][27] << 8));
    }
    EXPECT_TRUE(events.empty()) << "association requests are not reported";
    vap->iv_sta_assoc = 0;
}

// The limit is decided ahead of the legacy rule: a legacy station that would be refused in silence
// gets status 17 when the group is full.
const AssocCase kAssocCases[] = {
    {"P2P client admitted", false, true, false, 0xFFFF, 3, 0, 0, 0, 1},
    {"legacy admitted", false, false, false, 0xFFFF, 0, 0, 0, 0, 0},
    {"legacy refused: silence", false, false, true, 0xFFFF, 0, 0, 1, 0, 0},
    {"limit 1 with one associated: status 17", false, true, false, 1, 1, 0, 1, 1, 1},
    {"reassociation at the limit: status 17 as reassociation", true, true, false, 1, 1, 0, 1, 1, 1},
    {"a member's reassociation passes the limit", true, true, false, 1, 1, 5, 0, 0, 1},
    {"legacy refused at the limit: status 17", false, false, true, 1, 1, 0, 1, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, GoAssoc, ::testing::ValuesIn(kAssocCases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// The dialog token is the last byte before the elements: category and action, the three OUI bytes,
// the type, the subtype, then the token.
Bytes public_action(uint8_t subtype, uint8_t token)
{
    return cat({Bytes{0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token}, p2p_ie()});
}

TEST_F(GoTest, PublicActionFramesAreReportedOncePerDialogToken)
{
    create();
    start_vap();
    EXPECT_EQ(0, input(mgmt(0xD0, vap->iv_myaddr, kPeerA, vap->iv_myaddr, public_action(7, 0x31))));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0xD0, events[0].rx_frame.subtype);
    EXPECT_EQ(nullptr, events[0].rx_frame.ie) << "no elements for an action frame";
    // The repeat is still passed on with result 0; only the second report is held back. It is
    // recognised by its token even though the last argument of mgmt() differs.
    EXPECT_EQ(0, input(mgmt(0xD0, vap->iv_myaddr, kPeerA, vap->iv_myaddr, public_action(7, 0x31), 0x201)));
    EXPECT_EQ(1u, events.size()) << "the same token again: no event";
    EXPECT_EQ(0, input(mgmt(0xD0, vap->iv_myaddr, kPeerA, vap->iv_myaddr, public_action(7, 0x32), 0x202)));
    EXPECT_EQ(2u, events.size());
    // Another action frame (a block-ack request) is reported too.
    EXPECT_EQ(0, input(mgmt(0xD0, vap->iv_myaddr, kPeerA, vap->iv_myaddr, Bytes{0x03, 0x00, 0x05}, 0x203)));
    EXPECT_EQ(3u, events.size());
    EXPECT_TRUE(sent().empty());
}

TEST_F(GoTest, ARequestShorterThanItsFixedFieldsIsPassedOn)
{
    create();
    start_vap();
    ieee80211_node* ni = station(kPeerB);
    ni->p2p_peer = 7;
    // Two bytes are less than the 4 fixed bytes of an association request and the 10 of a
    // reassociation request. Both must be passed on before the node's mark is touched, which is
    // why the 7 survives.
    for (uint8_t fc0 : {0x00, 0x20}) {
        EXPECT_EQ(0, input(mgmt(fc0, vap->iv_myaddr, kPeerB, vap->iv_myaddr, Bytes{0x21, 0x04}), ni)) << (int)fc0;
        EXPECT_EQ(7, ni->p2p_peer) << "not looked at";
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.empty());
}

/* ---- the output filter --------------------------------------------------------------------------------- */

// A send buffer holding the frame with exactly tail bytes of room after it.
wbuf* out_buf(ieee80211_radio* ic, const Bytes& f, uint32_t tail)
{
    // The extra 64 bytes are slack; the check below makes sure that the frame and its tail really
    // fit.
    wbuf* b = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, (uint32_t)f.size() + tail + 64);
    EXPECT_NE(nullptr, b);
    EXPECT_GE((uint32_t)b->buf_size, f.size() + tail);
    // Places the frame so that it ends exactly tail bytes before the end of the buffer. With a
    // buffer of 300, a frame of 50 and a tail of 9, data starts at offset 241.
    b->data = b->buf_start + b->buf_size - tail - f.size();
    memcpy(b->data, f.data(), f.size());
    b->pktlen = (uint16_t)f.size();
    return b;
}
Bytes bytes_of(wbuf* b) { return Bytes(b->data, b->data + b->pktlen); }

// An association response from the vap to the node with the status.
Bytes assoc_resp(const uint8_t* da, const uint8_t* go_addr, uint16_t status)
{
    // The status sits low byte first behind the capability, at bytes 26 and 27 of the frame; the
    // association id 1 is sent with its two top bits set, as 0xC001.
    return mgmt(0x10, da, go_addr, go_addr,
                cat({Bytes{0x21, 0x04, (uint8_t)status, (uint8_t)(status >> 8), 0x01, 0xC0}, rates_ie(kOfdmRates)}));
}

// A client's association response: the node's P2P marks, the response's
// status, and what the owner appends (its P2P element).
struct P2pStatusRow {
    const char* name;
    uint8_t p2p_peer;
    // Goes into the node's ni_peer_value2. A value other than 0 takes precedence over the status
    // derived from the response; 0 leaves the choice to the response.
    uint16_t os_status;
    uint16_t status;
    // The exact bytes expected at the end of the frame. A length of 8 covers the OUI and type (4)
    // and one attribute (4): id 0, length 1 in two bytes, then the Wi-Fi Direct status.
    Bytes tail;
};

TEST_F(GoTest, AssociationResponsesToP2pClientsCarryAP2pElementWithTheStatus)
{
    create();
    start_vap();
    const P2pStatusRow rows[] = {
        {"status 0: an empty element", 1, 0, 0, {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09}},
        {"status 5: Status 3", 1, 0, 5, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x03}},
        {"status 12: Status 4", 1, 0, 12, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x04}},
        {"the OS's status wins", 1, 9, 0, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x09}},
        {"a legacy station: nothing", 0, 0, 0, {}},
    };
    ieee80211_node* ni = station(kPeerB, 1);
    for (const P2pStatusRow& r : rows) {
        ni->p2p_peer = r.p2p_peer;
        ni->ni_peer_value2 = r.os_status;
        const Bytes f = assoc_resp(kPeerB, vap->iv_myaddr, r.status);
        wbuf* b = out_buf(ic(), f, 64);
        EXPECT_EQ(0, ieee80211_p2p_go_output_filter(b, ni, b, 0)) << r.name;
        // Comparing the whole frame also shows that the filter only appends and leaves the
        // response's own status as it was.
        EXPECT_EQ(cat({f, r.tail}), bytes_of(b)) << r.name;
        MpWbufFree(b);
    }
}

// A refused client hears its refusal through a node made for the answer
// (its own leaves at once): the answer still carries its Wi-Fi Direct
// status, the operating system's or the one the refusal's status gives.
TEST_F(GoTest, ARefusalSentForAClientThatLeavesCarriesItsP2pStatus)
{
    create();
    start_vap();
    const P2pStatusRow rows[] = {
        {"the OS's status", 1, 10, 37, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x0A}},
        {"from the refusal's status", 1, 0, 17, {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x04}},
        {"a legacy station: nothing", 0, 10, 37, {}},
    };
    ieee80211_node* ni = station(kPeerB);
    // sent() hands each frame out once, so this drops whatever was sent earlier and each row below
    // finds only its own refusal.
    sent();
    for (const P2pStatusRow& r : rows) {
        ni->p2p_peer = r.p2p_peer;
        ni->ni_peer_value2 = r.os_status;
        EXPECT_EQ(0, ieee80211_send_assoc_refusal(ni, nullptr, 0, r.status)) << r.name;
        settle();
        const std::vector<Bytes> out = sent();
        ASSERT_EQ(1u, out.size()) << r.name;
        const Bytes& f = out[0];
        ASSERT_GE(f.size(), 28u + r.tail.size()) << r.name;
        EXPECT_EQ(0x10, f[0]) << r.name;
        EXPECT_EQ(0, memcmp(&f[4], kPeerB, 6)) << r.name;
        EXPECT_EQ(r.status, f[26] | f[27] << 8) << r.name;
        // A legacy row has no tail to compare, so the whole frame is searched for the P2P OUI and
        // type instead. For the other rows the element must be the very last bytes of the frame.
        const Bytes wfa_p2p = {0x50, 0x6F, 0x9A, 0x09};
        if (r.tail.empty())
            EXPECT_EQ(f.end(), std::search(f.begin(), f.end(), wfa_p2p.begin(), wfa_p2p.end())) << r.name;
        else
            EXPECT_EQ(r.tail, Bytes(f.end() - (long)r.tail.size(), f.end())) << r.name;
    }
}

TEST_F(GoTest, TheOutputFilterAppendsOnlyWithinTheTailRoom)
{
    create();
    start_vap();
    ieee80211_node* ni = station(kPeerB, 1);
    ni->p2p_peer = 1;
    const Bytes f = assoc_resp(kPeerB, vap->iv_myaddr, 5);
    // Status 5 needs a full element of 10 bytes: 2 for id and length, 8 for the contents. With
    // less room the filter must add nothing, not a shortened element.
    wbuf* b = out_buf(ic(), f, 9);   // one byte short of the 10 it needs
    // The room behind the frame is filled with a pattern, so a write past the frame shows even
    // when pktlen was left alone.
    memset(b->data + f.size(), 0xEE, 9);
    EXPECT_EQ(0, ieee80211_p2p_go_output_filter(b, ni, b, 0));
    EXPECT_EQ(f, bytes_of(b)) << "unchanged";
    EXPECT_EQ(0xEE, b->data[f.size()]) << "nothing written past the frame";
    MpWbufFree(b);
}

TEST_F(GoTest, ProbeResponsesWithAP2pElementGetTheNoa)
{
    create();
    start_vap();
    ieee80211_p2p_noa_info noa{};
    noa.index = 3;
    noa.num_descriptors = 1;
    noa.descriptors[0] = {255, 20000, 102400, 0x1000};
    wlan_p2p_go_update_noa_ie(go, &noa, 0);
    ieee80211_node* ni = station(kPeerA);
    struct Row {
        const char* name;
        Bytes ies;
        // 24 bytes in all: a 6-byte element head (id, length, OUI, type) and an 18-byte NoA
        // attribute, made of a 3-byte header, index and CTWindow (2) and one 13-byte descriptor.
        size_t grows;
    } rows[] = {
        {"with a P2P element: the NoA element appended", cat({ssid_ie("DIRECT-xy"), p2p_ie()}), 6 + 18},
        {"without: unchanged", cat({ssid_ie("DIRECT-xy")}), 0},
    };
    for (const Row& r : rows) {
        // The 12 fixed bytes of a probe response come first: an empty timestamp, the interval 0x64
        // (100) and the capability. The filter has to skip them to find the elements.
        const Bytes f = mgmt(0x50, kPeerA, vap->iv_myaddr, vap->iv_myaddr,
                             cat({Bytes(8, 0), Bytes{0x64, 0x00, 0x21, 0x04}, r.ies}));
        wbuf* b = out_buf(ic(), f, 100);
        ieee80211_p2p_go_output_filter(b, ni, b, 0);
        const Bytes out = bytes_of(b);
        MpWbufFree(b);
        ASSERT_EQ(f.size() + r.grows, out.size()) << r.name;
        if (r.grows) {
            // The element length 22 is 4 for OUI and type plus the attribute's 18; the attribute
            // length 15 is 2 + 13. Then come index 3, CTWindow 0 and the descriptor's count 255.
            EXPECT_EQ((Bytes{0xDD, 22, 0x50, 0x6F, 0x9A, 0x09, 12, 15, 0, 3, 0, 255}),
                      Bytes(out.begin() + (long)f.size(), out.begin() + (long)f.size() + 12));
        }
    }
}

/* ---- the OS's elements ------------------------------------------------------------------------------------ */

TEST_F(GoTest, TheOsElementsSplitIntoP2pAndTheRest)
{
    create();
    start_vap();
    const Bytes p2p = p2p_ie({0x00, 0x01, 0x00, 0x00});
    const Bytes wps = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10};
    const Bytes all = cat({wps, p2p});
    // The same bytes are refused for frame type 1 and accepted for type 2, so it is the type that
    // is turned down and not the contents.
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_GO_set_appie(go, 1, all.data(), (uint32_t)all.size()));
    EXPECT_EQ(0, wlan_p2p_GO_set_appie(go, 2, all.data(), (uint32_t)all.size()));
    ASSERT_NE(nullptr, go->new_presp_p2p_ie);
    // Only the P2P element is kept here; the WPS element in front of it must not appear in the
    // pending copy.
    EXPECT_EQ(p2p, Bytes(go->new_presp_p2p_ie, go->new_presp_p2p_ie + go->new_presp_p2p_ie_len));
    // An overrun in the last element: refused, nothing kept.
    Bytes bad = all;
    // The added element claims 9 bytes with 3 present. The elements ahead of it are well formed,
    // so a parser that stored as it went would have replaced the pending one before it met the
    // overrun.
    bad.insert(bad.end(), {0xDD, 0x09, 0x50, 0x6F, 0x9A});
    uint8_t* before = go->new_presp_p2p_ie;
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, wlan_p2p_GO_set_appie(go, 4, bad.data(), (uint32_t)bad.size()));
    // The pointer is compared as well as the length, so even a new copy with the same contents
    // would be noticed.
    EXPECT_EQ(before, go->new_presp_p2p_ie);
    EXPECT_EQ(p2p.size(), go->new_presp_p2p_ie_len);
    // An association-response element replaces the pending one.
    const Bytes p2p2 = p2p_ie({0x00, 0x01, 0x00, 0x01});
    // Frame type 4 feeds the same pending probe-response element as type 2, and the newer one
    // replaces the older.
    EXPECT_EQ(0, wlan_p2p_GO_set_appie(go, 4, p2p2.data(), (uint32_t)p2p2.size()));
    EXPECT_EQ(p2p2, Bytes(go->new_presp_p2p_ie, go->new_presp_p2p_ie + go->new_presp_p2p_ie_len));
}

TEST_F(GoTest, TheBeaconElementCarriesTheBeaconAttributesAndTheNoa)
{
    create();
    start_vap();
    const Bytes attrs = {0x02, 0x02, 0x00, 0x25, 0x01};
    // The update call is given a heap copy of the attributes, which this test does not free.
    auto* a = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), (uint32_t)attrs.size(), nullptr);
    memcpy(a, attrs.data(), attrs.size());
    EXPECT_EQ(0, wlan_p2p_go_update_p2p_ie(go, a, (uint32_t)attrs.size()));
    uint8_t ie[128];
    // Both builds run while go->lock is held, as one step against changes to the owner's elements.
    // The lock is released before the vap's own element length is asked for.
    kdl_os_spin_lock(&go->lock);
    uint32_t n = ieee80211_p2p_go_build_p2p_ie(go, 1, ie, sizeof(ie));
    // The second element goes into the upper half of the buffer, so neither build can overwrite
    // the other's result before both are compared.
    const uint32_t n2 = ieee80211_p2p_go_build_p2p_ie(go, 2, ie + 64, 64);
    os_spin_unlock(&go->lock);
    // No NoA has been announced in this test, so the beacon element is the 6-byte head and the 5
    // attribute bytes, 11 in all.
    EXPECT_EQ(cat({p2p_ie(attrs)}), Bytes(ie, ie + n));
    EXPECT_EQ((Bytes{0xDD, 4, 0x50, 0x6F, 0x9A, 0x09}), Bytes(ie + 64, ie + 64 + n2)) << "bare probe-response element";
    // The length already registered for beacons has to match what was just built: the update call
    // installs the element on the vap by itself.
    EXPECT_EQ(n, ieee80211_app_ies_len(vap, 1)) << "the beacon's application element";
}

}  // namespace
}  // namespace umac_test
