// The client's connection protocol on the real scanner and a virtual clock:
// attach and detach, CONNECT_TO in each case (no SSID, known frequency with
// and without the join bits, the scan tables, full and partial scans), the
// owner's frames during and between scans, the pauses between scans, reset,
// the connect time-out, foreign scans, the OS layer's parameters and the
// association-request P2P element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "tests/umac/scan/p2p_client_fixture.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

namespace umac_test {
namespace {

using P2pProtClient = P2pProtClientTest;

// The fixture's SetUp has already attached the module, so these checks read what that attach
// prepared, and the attach made here is the second one on the same client.
TEST_F(P2pProtClient, AttachPreparesTheSearchAndRefusesASecondOne)
{
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0, memcmp(m->country, ic()->ic_country.cc_iso, 2));
    EXPECT_EQ(0x04, m->country[2]);
    // The 17 channels are the 13 of the 2.4 GHz band and four of the 5 GHz band that the wrap test
    // below lists by frequency. The full-scan checks count on this number.
    EXPECT_EQ(17u, m->scan_ctx.num_scan_chans);
    EXPECT_EQ((int)kEnded, wlan_p2p_prot_client_attach(&client, on_complete, this));
    EXPECT_EQ(m, client.prot_client) << "the first module stays";
}

// Walks attach through its failure paths by failing the first allocation, then the second and so
// on, until the failing one lies beyond what attach needs and it succeeds. After a failure the
// client must point to no module and the allocation count must be back at its start.
TEST_F(P2pProtClient, EachFailedAttachStepLeavesNoModule)
{
    wlan_p2p_prot_client_detach(&client);
    ASSERT_EQ(nullptr, client.prot_client);
    // Taken after the detach, so the fixture's own module is not part of the count.
    const size_t before = plat::outstanding_allocations();
    int failures = 0;
    // The limit of 40 just keeps the loop finite; the normal way out is the break at the first
    // attach that succeeds.
    for (uint64_t n = 1; n < 40; n++) {
        plat::fail_nth_allocation(n);
        const int rc = wlan_p2p_prot_client_attach(&client, on_complete, this);
        // Disarmed before anything else runs. In the successful round the chosen allocation has
        // not come yet, and it would otherwise strike some later, unrelated allocation.
        plat::fail_nth_allocation(0);
        if (rc == 0) {
            ASSERT_NE(nullptr, client.prot_client);
            break;
        }
        failures++;
        EXPECT_EQ(nullptr, client.prot_client) << "allocation " << n;
        EXPECT_EQ(before, plat::outstanding_allocations()) << "allocation " << n;
    }
    EXPECT_GE(failures, 3) << "the object, the machine and its queue, the element handle, the timers";
    // The fixture's shortcut still points to the module detached at the top of the test and has to
    // follow the new one before state() or connect() are used.
    m = client.prot_client;
    // The last attach works as a first one.
    connect(6, 0, 0, 0);
    // With no completion the left side is compared with 1, so the check fails cleanly instead of
    // indexing an empty vector.
    EXPECT_EQ(std::vector<uint32_t>({0}), std::vector<uint32_t>({done.empty() ? 1u : done[0].second}));
}

// The group is left out on purpose: join() alone gives no SSID. The request itself is accepted
// with 0, and the failure arrives through the completion callback once the machine has run.
TEST_F(P2pProtClient, WithoutADesiredSsidTheConnectFailsAndStaysIdle)
{
    join(81, 6, 0, 1, 0);
    ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(&client));
    run(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(kFailed, done[0].second);
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0u, client.handler_mask) << "no handler left registered";
    EXPECT_EQ(0u, scan_count());
}

// Neither join bit is asked for, so there is nothing to wait for in the owner's frames: the known
// channel is answer enough and the request completes without a scan.
TEST_F(P2pProtClient, AKnownFrequencyWithoutJoinBitsCompletesAtOnce)
{
    connect(6, 2000, 0, 0);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, done[0].second);
    EXPECT_LE(done[0].first, connect_at + 1);
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0u, client.handler_mask);
    EXPECT_EQ(0u, m->have_connect_to_req);
    // Runs past the connect time-out. A timer left running would reset the module, which would
    // clear the join parameters, so the configuration time still being 2000 below is the proof
    // that it was stopped.
    run(P2P_CLIENT_CONNECT_TIMEOUT_MS + 1000);
    EXPECT_EQ(1u, done.size());
    EXPECT_EQ(2000u, m->join_param.go_config_time) << "the connect timer was stopped: no reset came";
    EXPECT_EQ(0u, scan_count());
}

// Checks the pause after each find-device scan against the owner's configuration time of 2000 ms,
// then the change to full scans once 5000 ms have gone by.
TEST_F(P2pProtClient, TheFindDeviceSearchScansTheOwnersChannelAroundItsConfigurationTime)
{
    connect(6, 2000, 1, 0);
    EXPECT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    EXPECT_EQ(P2P_CLIENT_PROT_EVENT_MASK, client.handler_mask);
    run(8000);
    const auto s = scans();
    ASSERT_GE(s.size(), 6u);
    // Declared outside the loop because its final value is used: it stops at the first scan that
    // ended 5000 ms or later after the request, and the scan after that one must be the first full
    // scan.
    size_t i = 0;
    // Find-device scans of 2437 until 5000 ms after the request, each
    // started after the pause its end time asks for.
    for (; i + 1 < s.size() && s[i].end - connect_at < 5000; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<uint16_t>({2437}), s[i].chans);
        const int64_t e = s[i].end - connect_at;
        // The pause depends on when the scan ended, for a configuration time of 2000. An end at
        // 1200 gives 500, as 1700 is still before 2000; an end at 1700 gives 100, as a 500 ms
        // pause would overshoot; an end at 2100 gives 0, in the 500 ms after the owner should be
        // ready; an end at 3000 gives 100.
        const int64_t want = e + 500 < 2000 ? 500 : e < 2000 ? 100 : e < 2500 ? 0 : 100;
        EXPECT_EQ(want, s[i + 1].start - s[i].end) << "scan ended at " << e;
    }
    // Then the search gives up to full scans of every channel.
    ASSERT_LT(i + 1, s.size());
    EXPECT_EQ(17u, s[i + 1].chans.size());
    EXPECT_EQ(P2P_CLIENT_DO_FULLSCAN, state());
    EXPECT_EQ(0u, m->scan_ctx.find_dev_chan);
    EXPECT_TRUE(done.empty());
}

// A match found while a scan is outstanding must not be reported at once: the scan is cancelled
// first and the completion waits for its end event. The second matching frame falls into that wait
// and must not cause a second completion.
TEST_F(P2pProtClient, BitsMatchedDuringAScanCompleteAtThatScansEnd)
{
    connect(6, 0, 1, 1);
    ASSERT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    ASSERT_EQ(1u, m->scan_ctx.scan_requested);
    // Kept now so that the scan's record and its end event can be matched to this very request
    // later.
    const uint32_t id = m->scan_ctx.request_id;
    // Two beacons in one receive DPC: the second reaches the machine while
    // the completion waits for the cancelled scan's end.
    KIRQL old;
    // At DISPATCH_LEVEL the work item that delivers to the machine cannot run on this processor,
    // so both frames are queued before the first is handled. Without the raise the machine could
    // handle them one by one.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    owner_frame(2, 2);
    owner_frame(2, 2);
    KeLowerIrql(old);
    run(1000);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, done[0].second);
    const auto s = scans();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(id, s[0].id);
    EXPECT_EQ(s[0].end, done[0].first) << "completed at the cancelled scan's end";
    bool end_seen = false;
    // The search covers just the events recorded up to the completion, which is what proves the
    // order. Either a completed or a dequeued event counts as the end of the cancelled scan.
    for (size_t i = 0; i < events_at_done[0]; i++)
        end_seen |= events_[i].scan_id == id && events_[i].requestor == m->scan_requestor &&
                    (events_[i].type == IEEE80211_SCAN_COMPLETED || events_[i].type == IEEE80211_SCAN_DEQUEUED);
    EXPECT_TRUE(end_seen) << "held back until the scan ended";
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    owner_frame(2, 2);
    run(100);
    EXPECT_EQ(1u, done.size()) << "later frames change nothing";
    EXPECT_EQ(0u, client.handler_mask);
}

// Each row asks for some join bits, lets one owner frame arrive and checks whether the search
// completes or goes on in GO_FOUND. A match completes it; an owner that is heard but lacks a
// wanted bit moves it to GO_FOUND.
TEST_F(P2pProtClient, ReceivedFramesDecideTheSearchStep)
{
    struct Row {
        const char* name;
        uint32_t formation, wps;        // join bits
        // In these rows 2 satisfies the wanted bit and 1 means the frame carries it as not yet
        // ready. The 0 for sr stands in rows that do not ask for the wps bit.
        uint32_t gf, sr;                // shown by the frame
        bool between_scans;             // the frame arrives while waiting for the next scan
        uint8_t state_after;
        size_t completions;
    } rows[] = {
        {"matched between scans: done at once", 1, 0, 2, 0, true, P2P_CLIENT_IDLE, 1},
        {"seen, formation not shown: owner found", 1, 0, 1, 0, true, P2P_CLIENT_GO_FOUND, 0},
        {"seen, registrar not ready: owner found", 1, 1, 2, 1, false, P2P_CLIENT_GO_FOUND, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The reset at the end of a row may complete that row's request with kEnded, so the list
        // is emptied before the next request is counted.
        done.clear();
        // A configuration time of 10000 keeps the pause at 500 ms: a first scan ending near 60 ms
        // gives 60 + 500, well below 10000. The frame at 300 ms therefore falls between two scans.
        connect(6, 10000, r.formation, r.wps);
        ASSERT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
        if (r.between_scans) {
            run(300);   // the first scan ended; 500 ms to the next
            ASSERT_EQ(0u, m->scan_ctx.scan_requested);
        }
        owner_frame(r.gf, r.sr);
        run(1);
        EXPECT_EQ(r.state_after, state());
        EXPECT_EQ(r.completions, done.size());
        // Back to IDLE for the next row, since a CONNECT_TO in another state is not handled.
        ASSERT_EQ(kPending, wlan_p2p_prot_client_reset(&client));
        run(300);
    }
}

// Once the owner is heard, scans narrow to its channel. The first four follow one another without
// a pause, to catch the formation bit early, and later ones are spaced out.
TEST_F(P2pProtClient, AFoundOwnerIsScannedAtOnceFourTimesThenSlower)
{
    connect(0, 0, 1, 0);
    ASSERT_EQ(P2P_CLIENT_DO_FULLSCAN, state()) << "an unknown owner that no table knows";
    run(3000);
    auto s = scans();
    ASSERT_GE(s.size(), 1u);
    EXPECT_EQ(17u, s[0].chans.size()) << "a full scan";
    // The owner is heard on channel 6 and shows no group formation.
    hear(cli_vap, kGoDev, "DIRECT-ab", 6);
    const int64_t found_at = now();
    owner_frame(1, 0);
    run(1);
    ASSERT_EQ(P2P_CLIENT_GO_FOUND, state());
    EXPECT_EQ(2437u, m->scan_ctx.find_dev_chan);
    run(12000);
    s = scans();
    size_t first = 0;
    // Skips the full scans begun before the owner was heard, so that n counts from the first scan
    // of GO_FOUND.
    while (first < s.size() && s[first].start < found_at)
        first++;
    // Seventeen scans make 16 pairs of neighbours, so n reaches 16 and the 600 ms pause, which
    // begins at n = 15, is checked at least twice.
    ASSERT_GE(s.size(), first + 17);
    int n = 0;
    for (size_t i = first; i + 1 < s.size(); i++) {
        // A negative end marks a scan that has not ended, so there is no pause to measure after
        // it.
        if (s[i].end < 0)
            break;
        n++;   // scans ended in GO_FOUND
        SCOPED_TRACE(n);
        EXPECT_EQ(std::vector<uint16_t>({2437}), s[i].chans);
        // Scans 1 to 4 are followed at once, scans 5 to 14 after 300 ms and those from 15 on after
        // 600 ms.
        EXPECT_EQ(n <= 4 ? 0 : n < 15 ? 300 : 600, s[i + 1].start - s[i].end);
    }
    EXPECT_TRUE(done.empty());
}

// With the device discoverable and a P2P operating channel set, an unknown owner is not looked for
// by full scans but in slices of two channels, with a pause of 100 ms between them. The position
// in the list carries over from one slice to the next.
TEST_F(P2pProtClient, WhileListeningTheSearchScansTwoChannelsAtATimeAndWraps)
{
    // Replaces just the discoverable field and keeps the other flag bits.
    ic()->ic_p2p_priv_flags = (uint8_t)((ic()->ic_p2p_priv_flags & ~IEEE80211_P2P_DISCOVERABLE_MASK) | 1);
    ic()->ic_p2p_op_chan = 6;
    connect(0, 0, 1, 0);
    ASSERT_EQ(P2P_CLIENT_DO_FULLSCAN, state());
    run(6000);
    const auto s = scans();
    ASSERT_GE(s.size(), 11u);
    // The module's 17 scan channels in the order the slices take them.
    const std::vector<uint16_t> all = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452,
                                       2457, 2462, 2467, 2472, 5180, 5200, 5220, 5240};
    size_t next = 0;
    // Eight slices use 16 channels, the ninth holds 5240 alone and the tenth begins again at 2412.
    // Ten rounds thus cover the short slice and the wrap; the eleventh scan is needed for the
    // pause after the tenth.
    for (size_t i = 0; i + 1 < s.size() && i < 10; i++) {
        SCOPED_TRACE(i);
        std::vector<uint16_t> want;
        for (int k = 0; k < 2 && next < all.size(); k++)
            want.push_back(all[next++]);
        // Added without looking for duplicates: the third slice is 2432 and 2437, so 2437 is
        // expected twice there.
        want.push_back(2437);   // the P2P operating channel, with every partial scan
        // Sorted copies are compared, so the test does not depend on where in the request the
        // operating channel stands.
        std::vector<uint16_t> got = s[i].chans;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got);
        EXPECT_EQ(100, s[i + 1].start - s[i].end);
        if (next == all.size())
            next = 0;   // from the list's start again
    }
}

// The request names no channel, as in the full-scan test above, but the scan table has heard the
// owner on channel 11. The search therefore starts on 2462 instead of scanning every channel.
TEST_F(P2pProtClient, ACachedOwnerIsSearchedOnItsChannel)
{
    hear(cli_vap, kGoDev, "DIRECT-ab", 11);
    connect(0, 0, 1, 0);
    EXPECT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    EXPECT_EQ(2462u, m->scan_ctx.find_dev_chan);
    run(200);
    const auto s = scans();
    ASSERT_GE(s.size(), 1u);
    EXPECT_EQ(std::vector<uint16_t>({2462}), s[0].chans);
}

// The second CONNECT_TO returns 0 because it is merely queued; the machine, no longer in IDLE,
// drops it. State, scan type and the first request's time-out must be untouched.
TEST_F(P2pProtClient, ConnectToOutsideIdleIsNotHandled)
{
    connect(6, 10000, 1, 0);
    ASSERT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    run(60000);
    const uint8_t searching = state();
    const uint32_t scanning = m->search_scan_type;
    ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(&client));
    run(1);
    EXPECT_EQ(searching, state());
    EXPECT_EQ(scanning, m->search_scan_type);
    EXPECT_TRUE(done.empty());
    // Goes to 1 ms before the first request's time-out. Had the second request restarted the
    // timer, the completion would come some 60 seconds later and the next step would find nothing.
    run(connect_at + P2P_CLIENT_CONNECT_TIMEOUT_MS - 1 - now());
    EXPECT_TRUE(done.empty());
    run(1);
    ASSERT_EQ(1u, done.size()) << "the first request's time-out, not restarted";
    EXPECT_EQ(kEnded, done[0].second);
}

// No frame arrives, so the timer alone ends the search: one completion with kEnded at exactly the
// time-out, all handlers gone and no further scan.
TEST_F(P2pProtClient, TheConnectTimeoutResetsTheSearch)
{
    connect(6, 0, 1, 1);
    run(P2P_CLIENT_CONNECT_TIMEOUT_MS - 2);
    EXPECT_TRUE(done.empty());
    EXPECT_NE(P2P_CLIENT_IDLE, state());
    run(2);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(kEnded, done[0].second);
    EXPECT_EQ(connect_at + P2P_CLIENT_CONNECT_TIMEOUT_MS, done[0].first);
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0u, client.handler_mask);
    const size_t n = scan_count();
    run(5000);
    EXPECT_EQ(n, scan_count()) << "no scan after the search ended";
    EXPECT_EQ(0u, m->join_param.in_group_formation) << "the join parameters are given again";
}

// Reset returns pending and is polled through is_reset_complete, which gives 0 once it is done. In
// IDLE there is no request to report; during a search the outstanding one completes with kEnded.
TEST_F(P2pProtClient, ResetEndsAnOutstandingConnectAndReportsWhenDone)
{
    // In IDLE: only the flag.
    EXPECT_EQ(kPending, wlan_p2p_prot_client_reset(&client));
    run(1);
    EXPECT_EQ(0u, wlan_p2p_prot_client_is_reset_complete(&client));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(P2P_CLIENT_IDLE, state());

    connect(6, 0, 1, 0);
    ASSERT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    EXPECT_EQ(kPending, wlan_p2p_prot_client_reset(&client));
    run(1);
    EXPECT_EQ(0u, wlan_p2p_prot_client_is_reset_complete(&client));
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(kEnded, done[0].second);
    EXPECT_EQ(P2P_CLIENT_IDLE, state());
    EXPECT_EQ(0u, m->scan_ctx.scan_requested) << "the outstanding scan is cancelled on the way to IDLE";
    // The nine bytes are the whole SSID. The group is kept, whereas the join parameters are
    // cleared when the connect time-out resets the search.
    EXPECT_EQ(0, memcmp(m->group_id.ssid.ssid, "DIRECT-ab", 9)) << "the group survives a reset";
}

// The pause between scans must be counted from the end of the module's own scan. An end event is
// tested with a foreign requestor and with the right requestor but a foreign scan id, as both have
// to match.
TEST_F(P2pProtClient, ScanEventsOfOthersAreIgnored)
{
    connect(6, 10000, 1, 0);
    run(60);   // the first find-device scan has ended; the next follows 500 ms after it
    auto s = scans();
    ASSERT_EQ(1u, s.size());
    ASSERT_GE(s[0].end, 0);
    // Another requestor's scan ends during the pause.
    ieee80211_scan_params p = base_params({1});
    start(p, 0, cli_vap);
    // And an end event of the module's requestor under another scan id.
    p2p_prot_client_event_data d{};
    d.event = P2P_CLIENT_EVENT_SCAN_END;
    d.u.scan.type = IEEE80211_SCAN_COMPLETED;
    d.u.scan.requestor = m->scan_requestor;
    d.u.scan.scan_id = m->scan_ctx.request_id + 77;
    // Posted straight to the machine, since the scanner would not produce an end event with this
    // id for the module.
    ieee80211_sm_post_event(m->sm, P2P_CLIENT_EVENT_SCAN_END, sizeof(d), &d);
    run(1000);
    s = scans();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(500, s[1].start - s[0].end) << "only the module's own end paces it";
}

// The structures are taken at their exact size, so the rows try one byte less, one byte more and
// nothing: around 20 for the join parameters and around 44 for the group.
TEST_F(P2pProtClient, JoinAndGroupParametersOfAnotherLengthAreRefused)
{
    group("DIRECT-ab");
    join(81, 6, 1234, 1, 1);
    run(1);
    // Copied after run(1), when the machine has taken over the valid parameters; an earlier copy
    // would hold the state before them.
    const p2p_client_join_param jp_before = m->join_param;
    const p2p_client_group_id gid_before = m->group_id;
    uint8_t buf[64] = {0x55};
    const struct {
        uint32_t id, len;
    } rows[] = {{WLAN_P2P_CLIENT_JOIN_PARAM, 19}, {WLAN_P2P_CLIENT_JOIN_PARAM, 21}, {WLAN_P2P_CLIENT_JOIN_PARAM, 0},
                {WLAN_P2P_CLIENT_GROUP_ID, 43},   {WLAN_P2P_CLIENT_GROUP_ID, 45},   {WLAN_P2P_CLIENT_GROUP_ID, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "id " << r.id << " length " << r.len);
        EXPECT_EQ((int)kInvalidParam, wlan_p2p_prot_client_set_param_array(&client, r.id, buf, r.len));
    }
    // Gives the machine time to deliver anything posted by mistake, without which the comparison
    // would prove nothing.
    run(1);
    EXPECT_EQ(0, memcmp(&jp_before, &m->join_param, sizeof(jp_before))) << "nothing was posted";
    EXPECT_EQ(0, memcmp(&gid_before, &m->group_id, sizeof(gid_before)));
    EXPECT_EQ(1234u, m->join_param.go_config_time);
    // A group whose SSID the vap refuses is not taken either.
    p2p_client_group_id bad{};
    // One more than the 32 bytes an SSID can have. The structure has the right size, so the call
    // returns 0 and the refusal happens later in the machine, which shows as an unchanged group.
    bad.ssid.len = 33;
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_GROUP_ID, (uint8_t*)&bad,
                                                      sizeof(bad)));
    run(1);
    EXPECT_EQ(0, memcmp(&gid_before, &m->group_id, sizeof(gid_before)));
}

// The installed association-request chain of the vap.
std::vector<uint8_t> assoc_chain(wlan_if_t vap)
{
    std::vector<uint8_t> out(ieee80211_app_ies_len(vap, 3));
    // An empty chain is returned as it is, because data() of an empty vector may be null.
    if (!out.empty())
        ieee80211_add_app_ies(vap, 3, out.data());
    return out;
}

TEST_F(P2pProtClient, TheAssociationElementCarriesTheDeviceInformation)
{
    const uint8_t addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_ADDRESS, (uint8_t*)addr, 6));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE, (uint8_t*)pri,
                                                      8));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_CONFIG_METHODS, 0x0188));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_DEVICE_CAPABILITY, 0x25));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_GROUP_CAPABILITY, 0x0B));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)"kel", 3));
    // The length 36 is 4 for the identifier and type, 5 for the capability and 3 + 24 for the
    // device info. Those 24 are address 6, methods 2, primary type 8, count 1 and the name with
    // its 4-byte header, 7. Attribute lengths are little-endian, while the methods and the name's
    // header are big-endian.
    const std::vector<uint8_t> want = {
        0xDD, 36, 0x50, 0x6F, 0x9A, 0x09,                        // P2P element
        0x02, 0x02, 0x00, 0x25, 0x00,                            // capability: group capability 0
        0x0D, 0x18, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,    // device info: address
        0x01, 0x88,                                              // configuration methods
        0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01,          // primary type
        0x00,                                                    // no secondary types
        0x10, 0x11, 0x00, 0x03, 'k', 'e', 'l'};                  // WSC device name
    EXPECT_EQ(want, assoc_chain(cli_vap));
    EXPECT_EQ(0x0B, m->info.group_capab) << "stored only";

    // A null name empties it without a rebuild; the next change shows it.
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, nullptr, 0));
    EXPECT_EQ(want, assoc_chain(cli_vap));
    // The value is the same as before; setting it is what makes the module rebuild the element.
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_CONFIG_METHODS, 0x0188));
    // Just the three name bytes disappear; the 4-byte name header stays with a length of 0.
    EXPECT_EQ(want.size() - 3, assoc_chain(cli_vap).size());

    const struct {
        uint32_t id, len;
    } bad[] = {{WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE, 7}, {WLAN_P2P_CLIENT_DEVICE_ADDRESS, 5}, {99, 8}};
    for (const auto& r : bad)
        EXPECT_EQ((int)kInvalidParam, wlan_p2p_prot_client_set_param_array(&client, r.id, (uint8_t*)pri, r.len));
    EXPECT_EQ((int)kInvalidParam, wlan_p2p_prot_client_set_param(&client, 99, 1));
}

// The element's length is one byte, so its body ends at 255. A change that would exceed this must
// leave both the stored information and the installed element as they were.
TEST_F(P2pProtClient, WhatDoesNotFitOneElementIsRefusedAndTheOldElementStays)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(ic());
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)"client", 6));
    auto types = [&](uint32_t n) {
        // Allocated from the interface's memory because an accepted list passes to the module,
        // which frees it later. A refused list stays with the caller.
        auto* b = (uint8_t*)OS_MALLOC(mem, n * 8, nullptr);
        memset(b, (int)n, n * 8);
        return b;
    };
    // 27 secondary types fit with a 6-byte name (element body 255).
    uint8_t* fits = types(27);
    ASSERT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES, fits, 27 * 8));
    const std::vector<uint8_t> installed = assoc_chain(cli_vap);
    // The body is 4 + 5 + 3 + 17 + 27 * 8 + 4 + 6 = 255, and the two header bytes make 257. One
    // more type would give 263.
    ASSERT_EQ(257u, installed.size());
    EXPECT_EQ(255, installed[1]);

    uint8_t* too_many = types(28);
    EXPECT_EQ((int)kInvalidParam,
              wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES, too_many, 28 * 8));
    EXPECT_EQ(installed, assoc_chain(cli_vap));
    // The same pointer, not a copy: after acceptance the test must neither free nor reuse this
    // buffer.
    EXPECT_EQ(fits, m->info.sec_dev_types) << "the module keeps its list";
    EXPECT_EQ(27, m->info.num_sec_dev_types);
    OS_FREE(mem, too_many);   // the caller keeps its list

    // A longer name would not fit either; a name over 32 bytes never does.
    const char* name32 = "0123456789abcdef0123456789abcdef";
    // With 27 types in place a 32-byte name would need a body of 281, so the old name has to
    // survive the refusal too.
    EXPECT_EQ((int)kInvalidParam,
              wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)name32, 32));
    EXPECT_EQ(installed, assoc_chain(cli_vap));
    EXPECT_EQ(6, m->info.device_name_len);
    EXPECT_STREQ("client", m->info.device_name);

    // A smaller list replaces it (the old one freed), and the long name fits then.
    ASSERT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES, types(2), 16));
    EXPECT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)name32, 32));
    const std::vector<uint8_t> with_name32 = assoc_chain(cli_vap);
    EXPECT_EQ(2 + 4 + 5 + 3 + 17 + 16 + 4 + 32, (int)with_name32.size());
    // A name over 32 bytes is refused even where the element would hold it.
    const char* name33 = "0123456789abcdef0123456789abcdefX";
    // With two types the body would be 82, far below 255, so the refusal here comes from the
    // name's own limit.
    EXPECT_EQ((int)kInvalidParam,
              wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)name33, 33));
    EXPECT_EQ(with_name32, assoc_chain(cli_vap));
    EXPECT_EQ(32, m->info.device_name_len);
}

// After a detach each entry has to cope with a null module: the requests give kEnded, the
// parameter calls kInvalidParam, and the reset poll says there is nothing to wait for.
TEST_F(P2pProtClient, WithoutAModuleTheEntriesRefuse)
{
    wlan_p2p_prot_client_detach(&client);
    EXPECT_EQ(nullptr, client.prot_client);
    EXPECT_EQ(0u, client.handler_mask);
    EXPECT_EQ((int)kEnded, wlan_p2p_prot_client_connect_to(&client));
    EXPECT_EQ(kEnded, wlan_p2p_prot_client_reset(&client));
    EXPECT_EQ(0u, wlan_p2p_prot_client_is_reset_complete(&client));
    EXPECT_EQ((int)kInvalidParam, wlan_p2p_prot_client_set_param(&client, WLAN_P2P_CLIENT_CONFIG_METHODS, 1));
    uint8_t b[20] = {};
    EXPECT_EQ((int)kInvalidParam, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_JOIN_PARAM, b, 20));
    wlan_p2p_prot_client_detach(&client);   // nothing to do
}

TEST_F(P2pProtClient, DetachDuringASearchLeavesNothingBehind)
{
    // A first search leaves the scanner's own records behind.
    connect(6, 0, 1, 0);
    wlan_p2p_prot_client_reset(&client);
    run(100);
    done.clear();
    wlan_p2p_prot_client_detach(&client);
    // Lets what the first search started come to rest, so that the count taken next is a steady
    // one.
    run(3000);
    const size_t before = plat::outstanding_allocations();
    ASSERT_EQ(0, wlan_p2p_prot_client_attach(&client, on_complete, this));
    m = client.prot_client;
    // Handed to the module by the call below; the final allocation count shows that detach frees
    // it.
    uint8_t* list = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), 16, nullptr);
    ASSERT_EQ(0, wlan_p2p_prot_client_set_param_array(&client, WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES, list, 16));
    connect(6, 0, 1, 0);
    ASSERT_EQ(P2P_CLIENT_FIND_GO_OPCHAN, state());
    wlan_p2p_prot_client_detach(&client);
    EXPECT_EQ(nullptr, client.prot_client);
    EXPECT_EQ(0u, client.handler_mask);
    // Runs past the connect time-out. A timer that survived the detach would fire in this span and
    // call the completion for a module that is gone.
    run(P2P_CLIENT_CONNECT_TIMEOUT_MS + 1000);
    EXPECT_TRUE(done.empty()) << "no timer of the module fires";
    EXPECT_EQ(before, plat::outstanding_allocations()) << "the module, its timers, machine and list are gone";
}

// The OS layer's CONNECT_TO still waits in the machine's queue when the
// module is detached (its delivery held behind the adapter's second mutex,
// which the detaching caller owns, as an OID handler does): the queue's work
// item and the module's timers go with the module, and nothing of it runs.
TEST_F(P2pProtClient, DetachWithAConnectQueuedLeavesNothingBehind)
{
    wlan_p2p_prot_client_detach(&client);
    run(3000);
    const size_t before = plat::outstanding_allocations();
    ASSERT_EQ(0, wlan_p2p_prot_client_attach(&client, on_complete, this));
    m = client.prot_client;
    group();
    join(81, 6, 0, 1, 0);
    // Lets the group and join parameters be delivered before the mutex is taken, so that the
    // connect is what waits in the queue.
    run(1);
    // A null time-out waits without limit. From here on the machine's delivery cannot proceed
    // until this thread releases the mutex.
    KeWaitForSingleObject(&adapter_.SecondMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(&client));
    run(1);
    EXPECT_EQ(P2P_CLIENT_IDLE, state()) << "the connect is still queued";
    wlan_p2p_prot_client_detach(&client);
    // Released after the detach, because releasing it earlier would let the queued connect run.
    KeReleaseMutex(&adapter_.SecondMutex, FALSE);
    EXPECT_EQ(nullptr, client.prot_client);
    run(P2P_CLIENT_CONNECT_TIMEOUT_MS + 1000);
    EXPECT_TRUE(done.empty()) << "the queued connect never ran";
    EXPECT_EQ(0u, client.handler_mask);
    EXPECT_EQ(before, plat::outstanding_allocations()) << "the module, its queue's work item and its timers are gone";
}

}  // namespace
}  // namespace umac_test
