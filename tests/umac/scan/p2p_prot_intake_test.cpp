// What enters the machine: the OS layer's discovery requests (the entry,
// the record, acceptance, where the sought peer listens), desired peers and
// their commit on the receive path, the peer cache, the OS layer's
// probe-request elements, the scanner's and P2P device's events; and
// discoverable listening.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/scan/ieee80211_aplist_config.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Path = std::vector<std::string>;

const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Sender address of the hand-built probe response in the desired-peer test. The filter there names
// the same address, because a device is matched by the address it transmits from.
const uint8_t kPeerTa[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x21};
const uint8_t kGo[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};

// Builds a filter whose mask is 1 for a device, 2 for a group owner and 3 for either. The SSID is
// copied without a length check, so callers keep it within the 32 bytes the field holds.
// ssid_is_wildcard stays 0 here, so a 1 seen later in a record was put there by the code under
// test.
p2p_device_filter filter(const uint8_t* addr, uint8_t mask, const std::string& ssid = "")
{
    p2p_device_filter f{};
    memcpy(f.dev_addr, addr, 6);
    f.bitmask = mask;
    f.grp_ssid.len = (uint32_t)ssid.size();
    memcpy(f.grp_ssid.ssid, ssid.data(), ssid.size());
    return f;
}

class P2pIntake : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        run(100000);   // time stamps well away from 0
        create();
        ieee80211_vap_set_started(prot->vap);
    }
    // The request only points at the caller's vector, so f must outlive the call that takes the
    // request and must not grow in between. An empty vector becomes a null pointer with a count of
    // 0.
    p2p_disc_request request(uint32_t type, std::vector<p2p_device_filter>& f, uint32_t timeout = 5000)
    {
        p2p_disc_request r{};
        r.disc_type = type;
        r.timeout = timeout;
        r.filters = f.empty() ? nullptr : f.data();
        r.num_filters = (uint32_t)f.size();
        return r;
    }
    // The record is addressed by byte offsets from its own start, hence the cast to a byte pointer
    // before adding. The result points into the record and dies with it.
    const p2p_ssid* ssid_of(p2p_disc_scan_info* info)
    {
        return (const p2p_ssid*)((uint8_t*)info + info->ssid_offset);
    }
    // The vap's own probe-request elements.
    Bytes vap_probe_ies()
    {
        uint8_t buf[512];
        uint32_t n = 0;
        // EXPECT rather than ASSERT, because a gtest ASSERT returns from the function without a
        // value and so cannot stand in one that returns Bytes.
        EXPECT_EQ(0, wlan_mlme_get_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, buf, &n, sizeof(buf)));
        return Bytes(buf, buf + n);
    }
    // Counts the log lines that contain the text, not its occurrences. The log may already hold
    // earlier lines, so callers take a count first and compare it with a later one.
    size_t logged(const std::string& text)
    {
        size_t n = 0;
        for (const auto& l : fake().debug_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    // For records a test builds itself with prepare_disc_scan_event_info. They are never handed to
    // the machine, so the test has to free them.
    void free_record(p2p_disc_scan_info* info) { OS_FREE(ieee80211_ic_mem(ic()), info); }
};

// ---- the entry and the record ----

struct RecordRow {
    const char* name;
    std::vector<p2p_device_filter> filters;
    // Expected flags. In the rows below stop_when_disc is 0 only with no filter or with a filter
    // for any group owner, as neither search has a definite end. soc_chans_only is 1 only when the
    // single filter is for a device alone.
    uint32_t stop_when_disc, soc_chans_only;
    // The SSID the discovery should probe for. A group's own name is expected only when its filter
    // is the sole one; a device beside it still needs "DIRECT-".
    std::string ssid;
    std::vector<uint32_t> wildcard;   // ssid_is_wildcard of each copied filter
};

// Calls the record builder directly, without the machine, so that the flags, the copied filters
// and the element order can be read before anything acts on them.
TEST_F(P2pIntake, TheRecordOfARequest)
{
    // In the row where the walk ends early, both filters carry "DIRECT-", yet only the first is
    // expected to be marked as wildcard: the any-group-owner filter stops the walk before the
    // second is looked at. Both are still copied, so filter_num is 2.
    const RecordRow rows[] = {
        {"no filter", {}, 0, 0, "DIRECT-", {}},
        {"one device", {filter(kPeer, 1)}, 1, 1, "DIRECT-", {0}},
        {"any group owner", {filter(kGo, 2, "DIRECT-")}, 0, 0, "DIRECT-", {1}},
        {"one named group", {filter(kGo, 2, "DIRECT-ab")}, 1, 0, "DIRECT-ab", {0}},
        {"a device and a group", {filter(kPeer, 1), filter(kGo, 2, "DIRECT-ab")}, 1, 0, "DIRECT-", {0, 0}},
        {"any group owner first ends the walk", {filter(kGo, 2, "DIRECT-"), filter(kPeer, 1, "DIRECT-")}, 0, 0,
         "DIRECT-", {1, 0}},
        {"device or group", {filter(kPeer, 3)}, 1, 0, "DIRECT-", {0}},
    };
    // One complete vendor element: id, length 3 and three bytes of body. Being 5 bytes long, it
    // makes index 5 of the record's elements the place where the P2P element must begin.
    const uint8_t os_ies[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
    // Each row is copied because request() takes its filters by non-const reference while the
    // table is const.
    for (auto r : rows) {
        p2p_disc_request req = request(disc_type_auto, r.filters);
        req.ies = os_ies;
        req.ies_len = sizeof(os_ies);
        p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, &req);
        ASSERT_NE(nullptr, info) << r.name;
        EXPECT_EQ(r.stop_when_disc, info->stop_when_disc) << r.name;
        EXPECT_EQ(r.soc_chans_only, info->soc_chans_only) << r.name;
        EXPECT_EQ(r.ssid, std::string((const char*)ssid_of(info)->ssid, ssid_of(info)->len)) << r.name;
        EXPECT_EQ(r.filters.size(), info->filter_num) << r.name;
        const auto* f = (const p2p_device_filter*)((uint8_t*)info + info->filter_offset);
        for (size_t i = 0; i < r.wildcard.size(); i++)
            EXPECT_EQ(r.wildcard[i], f[i].ssid_is_wildcard) << r.name << " filter " << i;
        EXPECT_EQ(1u, info->has_ies);
        const uint8_t* ies = (uint8_t*)info + info->ie_offset;
        EXPECT_EQ(0, memcmp(ies, os_ies, sizeof(os_ies))) << r.name << ": the OS layer's elements first";
        EXPECT_EQ(0xDD, ies[sizeof(os_ies)]) << r.name << ": then the P2P element";
        // More than 5 + 6 bytes: the OS layer's element, then a P2P element that holds something
        // beyond its 6-byte header of id, length, OUI and type.
        EXPECT_GT(info->ie_len, sizeof(os_ies) + 6) << r.name;
        EXPECT_EQ(5000u, info->time_left);
        free_record(info);
    }
}

// Checks the limits at the entry: two filters and 32 SSID bytes pass, as the record test and the
// last case here show, while three filters or 33 bytes are refused before anything is queued.
TEST_F(P2pIntake, TheEntryRefusesWhatTheRecordCannotHold)
{
    std::vector<p2p_device_filter> three = {filter(kPeer, 1), filter(kPeer, 1), filter(kGo, 2)};
    p2p_disc_request req = request(disc_type_auto, three);
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_disc_scan_request(prot, &req));
    std::vector<p2p_device_filter> long_ssid = {filter(kGo, 2, "DIRECT-")};
    // Only the length is raised, the bytes stay "DIRECT-", so the refusal must come from the
    // length field alone.
    long_ssid[0].grp_ssid.len = 33;
    req = request(disc_type_auto, long_ssid);
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_disc_scan_request(prot, &req));
    long_ssid[0].grp_ssid.len = 32;
    req = request(disc_type_scan_only, long_ssid);
    EXPECT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req)) << "32 bytes fit";
    // An accepted request is merely queued. It becomes the current record when the machine gets to
    // run.
    run(1);
    EXPECT_NE(nullptr, prot->curr_disc_scan_info);
}

// The entry can refuse only once a record is current. Two requests sent back to back therefore
// both return 0, and the machine completes the second with a failure status. After the run a third
// is refused at the entry itself, and its caller gets no completion: disc_done holds two items at
// the end, one from the second request and one from the stop.
TEST_F(P2pIntake, ASecondRequestIsRefusedAtTheEntryOrInsideTheMachine)
{
    std::vector<p2p_device_filter> none;
    p2p_disc_request req = request(disc_type_find_only, none);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req)) << "the first is not current yet";
    run(1);
    ASSERT_EQ(1u, disc_done.size());
    EXPECT_EQ(0xC0000001u, disc_done[0]) << "the second completed inside";
    // Kept to show that the refused third request leaves the running discovery's record in place.
    p2p_disc_scan_info* first = prot->curr_disc_scan_info;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ((int)0xC001001D, wlan_p2p_prot_disc_scan_request(prot, &req));
    EXPECT_EQ(first, prot->curr_disc_scan_info);
    // Stopped: the OS layer hears the abort.
    EXPECT_EQ(0, wlan_p2p_prot_disc_scan_stop(prot));
    run(5);
    ASSERT_EQ(2u, disc_done.size());
    EXPECT_EQ(0xC0232001u, disc_done[1]);
    EXPECT_EQ(nullptr, prot->curr_disc_scan_info);
}

// Follows the filters through their two stages. Acceptance writes pending filters and sets
// pend_update; update_dev_filters, run here by hand in place of the receive path, makes them
// active and clears the mark.
TEST_F(P2pIntake, AcceptedFiltersBecomeDesiredPeers)
{
    // One device: pending filters and the desired BSSID list.
    std::vector<p2p_device_filter> one = {filter(kPeer, 1)};
    p2p_disc_request req = request(disc_type_scan_only, one);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ(1u, prot->desired_peer.pend_valid);
    EXPECT_EQ(1, prot->desired_peer.pend_update);
    EXPECT_EQ(0, prot->desired_peer.active) << "taken in only by the receive path";
    uint8_t list[4][6];
    // Two addresses for one device: broadcast first, then the device itself. The list is readable
    // at acceptance, before the pending filters are active.
    ASSERT_EQ(2u, wlan_aplist_get_desired_bssidlist(prot->vap, list));
    EXPECT_EQ(Bytes(6, 0xFF), Bytes(list[0], list[0] + 6));
    EXPECT_EQ(Bytes(kPeer, kPeer + 6), Bytes(list[1], list[1] + 6));
    update_dev_filters(prot);
    EXPECT_EQ(1, prot->desired_peer.active);
    EXPECT_EQ(0, prot->desired_peer.pend_update);
    EXPECT_EQ(1u, prot->desired_peer.num);
    EXPECT_EQ(0, memcmp(prot->desired_peer.filters[0].dev_addr, kPeer, 6));
    p2p_disc_scan_abort(prot);
    // The end of a discovery is also passed on as a pending update, so the active filters are read
    // only after another commit.
    update_dev_filters(prot);
    EXPECT_EQ(0, prot->desired_peer.active) << "cleared at the end";

    // Any group owner: no desired peers at all.
    std::vector<p2p_device_filter> any_go = {filter(kGo, 2, "DIRECT-")};
    req = request(disc_type_scan_only, any_go);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ(0u, prot->desired_peer.pend_valid);
    EXPECT_EQ(0, prot->desired_peer.pend_update);
    p2p_disc_scan_abort(prot);
}

// Covers three outcomes for the sought peer's frequency: taken from the scan table, unknown, and
// taken from the peer cache. An auto request turns into a device search only in the first case.
TEST_F(P2pIntake, AnAutoDiscoveryForAPeerWhoseListenChannelIsKnownLooksOnlyThere)
{
    hear(false, kPeer, kPeer, "DIRECT-", 1);   // a device answers from its device address
    std::vector<p2p_device_filter> one = {filter(kPeer, 1)};
    p2p_disc_request req = request(disc_type_auto, one);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ((uint32_t)disc_type_find_dev, info->disc_type);
    // The device was heard on channel 1, which is 2412 MHz. The device search accepts the entry
    // because its transmitter and device addresses are the same.
    EXPECT_EQ(2412u, info->dest_freq);
    // The record has to be gone before the next request, otherwise the entry would refuse it.
    p2p_disc_scan_abort(prot);
    // Unknown: stays auto.
    std::vector<p2p_device_filter> other = {filter(kGo, 1)};
    req = request(disc_type_auto, other);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ((uint32_t)disc_type_auto, prot->curr_disc_scan_info->disc_type);
    EXPECT_EQ(0u, prot->curr_disc_scan_info->dest_freq);
    p2p_disc_scan_abort(prot);
    // A scan-only discovery for a group the cache knows.
    p2p_prot_update_p2p_cache(prot, nullptr, (const uint8_t*)"DIRECT-cc", 9, 2462);
    // This group was never heard in this test, so the 2462 below can come only from the cache
    // entry. The type stays scan-only and just the frequency is narrowed.
    std::vector<p2p_device_filter> group = {filter(kGo, 2, "DIRECT-cc")};
    req = request(disc_type_scan_only, group);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ((uint32_t)disc_type_scan_only, prot->curr_disc_scan_info->disc_type);
    EXPECT_EQ(2462u, prot->curr_disc_scan_info->dest_freq);
    p2p_disc_scan_abort(prot);
}

// Drives the whole receive path: a probe response enters as a device event, is checked against the
// filters, and a match completes the discovery with status 0. A frame from another address goes
// first, to show that hearing some P2P device is not enough.
TEST_F(P2pIntake, ADesiredPeerHeardEndsTheDiscovery)
{
    std::vector<p2p_device_filter> one = {filter(kPeerTa, 1)};
    p2p_disc_request req = request(disc_type_find_only, one);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    // Another device's probe response: nothing.
    BeaconFrame other;
    other.subtype = 0x50;
    memcpy(other.ta, kGo, 6);
    other.ssid("DIRECT-").ie(3, {6});
    // The event holds a raw pointer into these bytes, so they live in a named vector rather than a
    // temporary.
    const Bytes of = other.bytes();
    ieee80211_p2p_event ev{};
    ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
    ev.rx_frame.subtype = 0x50;
    ev.rx_frame.frame = of.data();
    ev.rx_frame.frame_len = (uint32_t)of.size();
    ev.rx_frame.chan_freq = 2437;
    p2p_prot_device_evhandler(prot, &ev);
    run(2);
    EXPECT_TRUE(disc_done.empty());
    // The desired one's: the discovery completes with success.
    BeaconFrame mine;
    mine.subtype = 0x50;
    memcpy(mine.ta, kPeerTa, 6);
    mine.ssid("DIRECT-").ie(3, {6});
    const Bytes mf = mine.bytes();
    // The event is reused with only the frame and its length replaced; subtype 0x50 and 2437 MHz
    // still apply, so the transmitter address is what decides.
    ev.rx_frame.frame = mf.data();
    ev.rx_frame.frame_len = (uint32_t)mf.size();
    p2p_prot_device_evhandler(prot, &ev);
    run(2);
    ASSERT_EQ(1u, disc_done.size());
    EXPECT_EQ(0u, disc_done[0]);
}

// ---- the peer cache ----

TEST_F(P2pIntake, ThePeerCache)
{
    uint32_t freq = 0;
    // The first update fills slot 0 and the second slot 1. The steps below rely on that order when
    // they set the time stamps directly instead of letting time pass.
    p2p_prot_update_p2p_cache(prot, kPeer, nullptr, 0, 2412);
    p2p_prot_update_p2p_cache(prot, nullptr, (const uint8_t*)"DIRECT-aa", 9, 2437);
    const uint64_t now = os_get_timestamp_ms();
    // An entry is good up to and including an age of 60000 ms; one millisecond more and it is no
    // longer found.
    prot->p2p_cache[0].timestamp_ms = now - 60000;
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, kPeer, nullptr, 0, &freq)) << "60000 ms old";
    EXPECT_EQ(2412u, freq);
    prot->p2p_cache[0].timestamp_ms = now - 60001;
    EXPECT_EQ(0, p2p_prot_find_p2p_cache(prot, kPeer, nullptr, 0, &freq)) << "60001 ms old";
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)"DIRECT-aa", 9, &freq));
    EXPECT_EQ(2437u, freq);
    EXPECT_EQ(0, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)"DIRECT-a", 8, &freq)) << "length counts";
    // Both in use, no match: the older goes.
    prot->p2p_cache[0].timestamp_ms = now - 10;
    // Slot 1 is now 20 ms old and slot 0 only 10, so the new address pushes out "DIRECT-aa" and
    // kPeer survives.
    prot->p2p_cache[1].timestamp_ms = now - 20;
    p2p_prot_update_p2p_cache(prot, kGo, nullptr, 0, 5180);
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, kPeer, nullptr, 0, &freq));
    EXPECT_EQ(0, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)"DIRECT-aa", 9, &freq));
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, kGo, nullptr, 0, &freq));
    EXPECT_EQ(5180u, freq);
    // A match is updated in place.
    p2p_prot_update_p2p_cache(prot, kGo, nullptr, 0, 5200);
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, kGo, nullptr, 0, &freq));
    EXPECT_EQ(5200u, freq);
    // Had the second update for kGo taken a new slot, kPeer, the older entry, would have been
    // pushed out.
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, kPeer, nullptr, 0, &freq));
}

// ---- the OS layer's probe-request elements ----

TEST_F(P2pIntake, ProbeRequestElementsWaitForTheEndOfADiscoveryWithItsOwn)
{
    // Follows three element sets. The base set goes to the vap, is taken off while a discovery
    // brings its own, and a newer set arriving meanwhile is only stored in probe_req_ie until the
    // discovery ends.
    const uint8_t base[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
    ASSERT_EQ(0, p2p_prot_set_probe_req_appie(prot, base, sizeof(base)));
    run(1);
    EXPECT_EQ(Bytes(base, base + sizeof(base)), vap_probe_ies());
    const uint8_t own[] = {0xDD, 0x04, 0x00, 0x50, 0xF2, 0x07};
    std::vector<p2p_device_filter> none;
    p2p_disc_request req = request(disc_type_find_only, none);
    req.ies = own;
    req.ies_len = sizeof(own);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(1);
    EXPECT_TRUE(vap_probe_ies().empty()) << "the discovery's own elements replace them";
    // Two elements of 5 and 4 bytes. The differing length makes it plain below whether the old set
    // or the new one was given back.
    const uint8_t newer[] = {0xDD, 0x03, 0x00, 0x50, 0xF2, 0xDD, 0x02, 0x11, 0x22};
    ASSERT_EQ(0, p2p_prot_set_probe_req_appie(prot, newer, sizeof(newer)));
    run(1);
    EXPECT_TRUE(vap_probe_ies().empty()) << "held back while the discovery runs";
    EXPECT_EQ(Bytes(newer, newer + sizeof(newer)), Bytes(prot->probe_req_ie, prot->probe_req_ie + prot->probe_req_ie_len));
    p2p_disc_scan_abort(prot);
    // No run is needed here: the abort itself puts the stored elements back on the vap.
    EXPECT_EQ(Bytes(newer, newer + sizeof(newer)), vap_probe_ies()) << "given back at its end";
    // Null with length 0 clears the elements, which also drops the stored copy, so probe_req_ie
    // ends up null.
    ASSERT_EQ(0, p2p_prot_set_probe_req_appie(prot, nullptr, 0));
    run(1);
    EXPECT_TRUE(vap_probe_ies().empty());
    EXPECT_EQ(nullptr, prot->probe_req_ie);
}

// ---- events ----

TEST_F(P2pIntake, OnlyTheProtocolsOwnScannerEventsArePosted)
{
    // A baseline, because the log may already hold such lines from the set-up.
    const size_t starts = logged("event SCAN_START");
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_STARTED;
    // Any requestor id but the protocol's own will do. The sum is an int, hence the cast back to
    // 16 bits.
    ev.requestor = (uint16_t)(prot->my_scan_requestor + 1);
    p2p_prot_scan_evhandler(prot->vap, &ev, prot);
    run(1);
    EXPECT_EQ(starts, logged("event SCAN_START"));
    ev.type = 4;   // a channel event: ignored
    ev.requestor = prot->my_scan_requestor;
    p2p_prot_scan_evhandler(prot->vap, &ev, prot);
    ev.type = IEEE80211_SCAN_STARTED;
    // Both events are delivered before one run, and the count must rise by exactly one.
    p2p_prot_scan_evhandler(prot->vap, &ev, prot);
    run(1);
    EXPECT_EQ(starts + 1, logged("event SCAN_START"));
}

// Plants a held transmit and the discoverable flag by hand, without going through the machine,
// then stops the protocol. The transmit must be completed with a failure status so that its sender
// is not left waiting, and the machine must come back to IDLE, not OFF.
TEST_F(P2pIntake, ResetCompletesHeldTransmitsAndStopsListening)
{
    p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_INVITE_REQ, 2412, kPeer);
    prot->curr_tx_info = tx;
    // Kept in step with the planted transmit, as the machine would have counted it.
    prot->num_outstanding_tx = 1;
    prot->is_discoverable = 1;
    EXPECT_EQ(0, wlan_p2p_prot_stop(prot, 0));
    run(5);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_INVITE_REQ, 0xC0000001u), tx_done[0]);
    EXPECT_EQ(0u, prot->is_discoverable);
    EXPECT_EQ(P2P_DISC_IDLE, state());
}

// The entry does not look at the machine's state, so it returns 0 even when the state is OFF.
// Having been told 0, the caller expects a completion, and the machine has to supply it and
// release the record.
TEST_F(P2pIntake, ADiscoveryArrivingOnceTheObjectIsOffIsCompleted)
{
    ieee80211_sm_force_state(prot->disc_sm, P2P_DISC_OFF, nullptr);
    std::vector<p2p_device_filter> none;
    p2p_disc_request req = request(disc_type_find_only, none);
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(prot, &req));
    run(2);
    ASSERT_EQ(1u, disc_done.size());
    EXPECT_EQ(0xC0000001u, disc_done[0]);
    EXPECT_EQ(nullptr, prot->curr_disc_scan_info);
    // The record is gone: the fixture's teardown finds nothing left.
}

// ---- discoverable listening ----

struct ListenRow {
    const char* name;
    uint32_t state;
    bool station_up;
    // Expected listen time and cycle length in milliseconds, read back from prot after the state
    // is set.
    uint16_t period, interval;
    int first_listen_ms;   // when the machine leaves IDLE for the listen
};

TEST_F(P2pIntake, DiscoverableListeningStartsOnItsSchedule)
{
    // The first listen comes at the interval less the period: 500 - 500 = 0, 1200 - 300 = 900 and
    // 1000 - 500 = 500 ms. State 1 therefore gets a different schedule when a station network
    // shares the radio.
    const ListenRow rows[] = {
        {"state 2 alone", 2, false, 500, 500, 0},
        {"state 1 with a station network", 1, true, 300, 1200, 900},
        {"state 1 alone", 1, false, 500, 1000, 500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, or the last row would inherit the station network of the one
        // before it.
        vap_->iv_state_flags &= ~IEEE80211_VAP_READY;
        if (r.station_up)
            make_ready(vap_, 6);
        // Set before the parameter, so that the first state in the path is the one entered for the
        // listen.
        mark_path();
        ASSERT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, r.state));
        run(1);
        EXPECT_EQ(1u, prot->is_discoverable);
        EXPECT_EQ(r.period, prot->listen_period);
        EXPECT_EQ(r.interval, prot->listen_interval);
        EXPECT_EQ(r.state == 1 ? 1 : 2, ic()->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK);
        if (r.first_listen_ms > 2) {
            // One millisecond has already run. For 900 this stops at 896, still IDLE, and the 10
            // ms that follow reach 906, past the start of the listen.
            run((uint32_t)r.first_listen_ms - 5);
            EXPECT_EQ(P2P_DISC_IDLE, state()) << "not before the interval less the period";
            run(10);
        } else {
            run(2);
        }
        const Path p = path();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ("PRE_LISTEN", p[0]);
        // Off again: only the radio's bits change when nothing listens.
        ASSERT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 0));
        // Longer than the longest listen in the table, 500 ms, so one in progress has ended before
        // IDLE is checked.
        run(600);
        EXPECT_EQ(0u, prot->is_discoverable);
        EXPECT_EQ(0, ic()->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK);
        EXPECT_EQ(P2P_DISC_IDLE, state());
    }
    vap_->iv_state_flags &= ~IEEE80211_VAP_READY;
    // State 0 while not discoverable: the bits only.
    ic()->ic_p2p_priv_flags = 0x43;
    // 0x43 has both discoverable bits set and one unrelated bit. The result 0x40 shows that only
    // the bits under the mask are cleared, and the unchanged count that no stop of a listen was
    // attempted.
    const size_t stops = logged("Stop listening");
    p2p_discoverability_listen_timer_param_changed(prot);
    EXPECT_EQ(0x40, ic()->ic_p2p_priv_flags);
    EXPECT_EQ(stops, logged("Stop listening"));
}

// Setting the channel on the radio alone changes nothing in the protocol object; the next
// LISTEN_STATE parameter takes it over. The test then checks the number, the channel the listen
// really uses and the element sent in probe requests.
TEST_F(P2pIntake, AChangedListenChannelIsListenedOnAndAnnounced)
{
    ASSERT_EQ(6, prot->listen_chan_num);
    ASSERT_EQ(0, wlan_p2p_prot_set_listen_channel(ic(), 1));
    EXPECT_EQ(6, prot->listen_chan_num) << "taken up when listening is set";
    ASSERT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 1));
    run(1);
    EXPECT_EQ(1, prot->listen_chan_num);
    ASSERT_NE(nullptr, prot->listen_chan);
    EXPECT_EQ(2412, prot->listen_chan->ic_freq);
    // By the schedule of state 1 alone, the first listen starts at 500 ms and lasts 500, so 600 ms
    // falls inside it.
    run(600);
    EXPECT_EQ(2412, prot->scan_ctx.on_chan_freq) << "the listen goes to channel 1";
    // The probe requests' element announces channel 1.
    uint8_t buf[255];
    uint32_t len = 0;
    p2p_disc_request none{};
    ASSERT_EQ(0, p2p_prot_add_probe_req_ie(prot, &none, buf, sizeof(buf), &len));
    ieee80211_p2p_parsed_msg msg{};
    ASSERT_EQ(0, ieee80211_p2p_parse_ies(ic(), prot->vap, buf, len, &msg));
    ASSERT_NE(nullptr, msg.listen_channel);
    // The attribute starts with a 3-byte country string, followed by the operating class and the
    // channel number. Class 81 covers channel 1 in the 2.4 GHz band.
    EXPECT_EQ(81, msg.listen_channel[3]);
    EXPECT_EQ(1, msg.listen_channel[4]);
    p2p_free_parsed_ies(&msg);
    // Listening is switched off and given time to end, so that the fixture is not torn down in the
    // middle of a listen.
    ASSERT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 0));
    run(600);
}

}  // namespace
}  // namespace umac_test
