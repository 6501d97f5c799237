// The discovery the machine runs: the steps of each discovery type, a
// refused step retried until the discovery expires, the pacing of the
// social-channel scans, how a discovery ends (restarted or reported, the
// probe-request elements and desired peers given back), the discoverable
// listen timing, and the mini-find that locates a peer before a frame is
// sent to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"

namespace umac_test {
namespace {

const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Gives each test a running module and the means to drive a discovery record by hand, to build a
// transmit request for the peer and to read a record's filters.
class P2pDisc : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        // Tests below date a request back by up to 9000 ms. Starting at 10000 keeps these unsigned
        // times from wrapping below zero.
        run(10000);   // time stamps away from 0
        create();
    }
    // The record's steps, taken one after the other with the machine held
    // off (the scans and listens it asks for are cancelled at once); 0 ends.
    std::vector<int> steps(p2p_disc_scan_info* info, int max = 40)
    {
        // In OFF the machine does not advance the record itself, so each step comes from the
        // direct call below. The next two lines make the record the current one, as a running
        // discovery would have it.
        ieee80211_sm_force_state(prot->disc_sm, P2P_DISC_OFF, nullptr);
        prot->curr_disc_scan_info = info;
        prot->disc_scan_active = 1;
        std::vector<int> out;
        for (int i = 0; i < max && prot->curr_disc_scan_info; i++) {
            uint8_t next = NO_STATE;
            st_disc_scan_next_step(prot, info->disc_type, &next);
            // A cleared pointer means the discovery has completed. The record may then belong to
            // nobody, so its step is not read any more.
            if (!prot->curr_disc_scan_info) {
                out.push_back(0);
                break;
            }
            out.push_back((int)info->scan_step);
            // The step may have asked for a scan or for a listen; both are cancelled and given 3
            // ms to finish, so that nothing is outstanding when the next step is taken.
            ieee80211_p2p_prot_cancel_scan(&prot->scan_ctx);
            p2p_prot_cancel_set_channel(prot);
            run(3);
        }
        return out;
    }
    p2p_tx_action_params request(uint32_t type, uint32_t timeout = 1000)
    {
        p2p_tx_action_params p{};
        p.frame_type = type;
        p.prot = prot;
        p.u.req.dialog_token = 5;
        memcpy(p.u.req.peer_addr, kPeer, 6);
        p.u.req.timeout_ms = timeout;
        return p;
    }
    // The filters lie filter_offset bytes from the start of the record, so the result is valid
    // only as long as the record is.
    const p2p_device_filter* filters(p2p_disc_scan_info* info)
    {
        return (const p2p_device_filter*)((uint8_t*)info + info->filter_offset);
    }
};

// One discovery's settings and the steps expected from it, in order. The closing 0 stands for the
// completion, not for a step.
struct StepRow {
    const char* name;
    uint32_t disc_type;
    uint32_t listen_state;
    uint32_t dest_freq;
    uint32_t soc_only;
    std::vector<int> want;   // 2 PARTIAL, 3 SOCIAL, 4 LISTEN, 5 FIND_DEV, 0 complete
};

TEST_F(P2pDisc, StepsOfEachDiscoveryType)
{
    // With three slices most types run three cycles of SOCIAL and PARTIAL. A known frequency puts
    // five FIND_DEV steps in front for scan only, but one before each cycle for find device.
    // Listen state 1 adds a LISTEN after the second cycle, state 2 after each cycle but the last.
    // Find only does six SOCIAL and LISTEN pairs whatever the state.
    const StepRow rows[] = {
        {"scan only towards a known frequency", disc_type_scan_only, 0, 2412, 0, {5, 5, 5, 5, 5, 3, 2, 3, 2, 3, 2, 0}},
        {"scan only", disc_type_scan_only, 0, 0, 0, {3, 2, 3, 2, 3, 2, 0}},
        {"find only, not discoverable", disc_type_find_only, 0, 0, 0, {3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 0}},
        {"find only, auto", disc_type_find_only, 1, 0, 0, {3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 0}},
        {"auto, not discoverable", disc_type_auto, 0, 0, 0, {3, 2, 3, 2, 3, 2, 0}},
        {"auto, listen on odd cycles", disc_type_auto, 1, 0, 0, {3, 2, 3, 2, 4, 3, 2, 0}},
        {"auto, high availability", disc_type_auto, 2, 0, 0, {3, 2, 4, 3, 2, 4, 3, 2, 0}},
        {"auto, devices only", disc_type_auto, 0, 0, 1, {3, 3, 3, 0}},
        {"find device", disc_type_find_dev, 0, 2412, 0, {5, 3, 2, 5, 3, 2, 5, 3, 2, 0}},
        {"find device, high availability", disc_type_find_dev, 2, 2412, 0, {5, 3, 2, 4, 5, 3, 2, 4, 5, 3, 2, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Sixteen channels divide into 7, 7 and 2, which gives the three PARTIAL steps of the
        // rows.
        prot->scan_ctx.num_scan_chans = 16;   // three 7-channel slices
        prot->listen_state = r.listen_state;
        // A restart needs at least 500 ms left, so with 400 the end of the steps is the end of the
        // discovery.
        p2p_disc_scan_info* info = make_disc_scan(prot, r.disc_type, 400);   // too short to restart
        info->dest_freq = r.dest_freq;
        info->soc_chans_only = r.soc_only;
        EXPECT_EQ(r.want, steps(info));
        // A row that ran into the step limit would leave its record current; it is removed so that
        // the next row starts without one.
        if (prot->curr_disc_scan_info)
            p2p_disc_scan_abort(prot);
    }
    // Scan only for devices only repeats SOCIAL until something ends it.
    prot->listen_state = 0;
    p2p_disc_scan_info* info = make_disc_scan(prot, disc_type_scan_only, 60000);
    info->soc_chans_only = 1;
    // Ten steps are asked for and ten come, with no 0 at the end, so the record is still current
    // and has to be aborted by hand.
    EXPECT_EQ(std::vector<int>(10, 3), steps(info, 10));
    p2p_disc_scan_abort(prot);
    // steps() left the machine forced into OFF.
    ieee80211_sm_force_state(prot->disc_sm, P2P_DISC_IDLE, nullptr);
}

// The first SOCIAL scan runs, then the listen step is refused. The machine puts the record back to
// the finished step and tries again every 10 ms, until the 150 ms of the discovery are used up and
// it is aborted.
TEST_F(P2pDisc, ARefusedStepIsRetriedEvery10msUntilTheDiscoveryExpires)
{
    p2p_disc_scan_info* info = make_disc_scan(prot, disc_type_find_only, 150);
    p2p_disc_event_data d{};
    d.u.disc_scan = info;
    ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d));
    run(1);
    ASSERT_EQ(P2P_DISC_DISCSCAN, state());
    ASSERT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL, info->scan_step);
    // The listen step that follows the scan is refused by the P2P device.
    prot->p2p_device->pending_type = IEEE80211_P2P_REQ_SET_CHANNEL;
    // Each attempt to listen advances this id, so it serves as a counter of attempts although none
    // succeeds.
    const uint32_t id0 = prot->scan_ctx.set_chan_req_id;
    int64_t first = -1;
    // Steps by 1 ms to stop right at the first attempt, from which the retries are timed. The
    // bound on the clock prevents an endless loop.
    while (now() < 100000 && prot->scan_ctx.set_chan_req_id == id0)
        run(1);
    first = now();
    ASSERT_NE(id0, prot->scan_ctx.set_chan_req_id) << "the scan ended and the listen was asked for";
    EXPECT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL, info->scan_step) << "put back to the step that had finished";
    run(10);
    // The attempts come 0, 10, 20 and 30 ms after the first refusal: two of them by now and four
    // after the next 20 ms.
    EXPECT_EQ(id0 + 2, prot->scan_ctx.set_chan_req_id);
    run(20);
    EXPECT_EQ(id0 + 4, prot->scan_ctx.set_chan_req_id);
    run(200);
    ASSERT_EQ(1u, disc_done.size());
    EXPECT_EQ(0xC0232001u, disc_done[0]) << "DISC_SCAN_EXPIRE aborts it";
    EXPECT_EQ(P2P_DISC_IDLE, state());
    EXPECT_LT(first, now());
    // The device accepts channel requests again before the fixture takes the module down.
    prot->p2p_device->pending_type = IEEE80211_P2P_REQ_NONE;
}

// Eighteen scans at 160 ms put the last start 17 * 160 = 2720 ms after the first. That leaves at
// most 280 of the 3000 ms, below the 500 a restart needs, so the discovery is reported with 0.
TEST_F(P2pDisc, SocialChannelScansArePacedAt160msAndEndAfter18)
{
    // 3000 ms: the 18 scans leave too little of it for a restart.
    p2p_disc_scan_info* info = make_disc_scan(prot, disc_type_scan_social_channels, 3000);
    std::vector<int64_t> starts;
    size_t seen = 0;
    p2p_disc_event_data d{};
    d.u.disc_scan = info;
    ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d));
    uint32_t last_id = 0;
    for (int t = 0; t < 6000 && disc_done.empty(); t++) {
        // One millisecond at a time, so that each start is noted within 1 ms of when it happened.
        run(1);
        // A changed request id marks a new scan. The current record is tested as well, so an id
        // that changes after the end is not counted.
        if (prot->curr_disc_scan_info && prot->scan_ctx.request_id != last_id) {
            last_id = prot->scan_ctx.request_id;
            starts.push_back(now());
        }
        seen++;
    }
    ASSERT_EQ(1u, disc_done.size());
    EXPECT_EQ(0u, disc_done[0]);
    std::string all;
    for (auto t : starts)
        all += std::to_string(t) + " ";
    ASSERT_EQ(18u, starts.size()) << "18 SOCIAL scans " << all;
    // 159 rather than 160 allows for the 1 ms grain of the sampling.
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_GE(starts[i] - starts[i - 1], 159) << "cycle " << i << " (scans shorter than 155 ms wait)";
    EXPECT_GT(seen, 0u);
}

// How far a discovery has come when it completes, and whether it must start again or be reported
// with the status.
struct EndRow {
    const char* name;
    uint32_t status;
    bool desired;        // stop_when_disc
    bool found;
    int64_t elapsed;
    uint32_t timeout;
    bool restarted;
};

TEST_F(P2pDisc, AFinishedDiscoveryIsRestartedOrReported)
{
    // A successful discovery restarts with 500 ms left but not with 499: 3500 - 3000 against 3499
    // - 3000. Without desired peers 4000 ms spent end it even with 56000 left; with them it still
    // restarts after 9000, until all are found. A failure is reported whatever time is left.
    const EndRow rows[] = {
        {"500 ms left", 0, false, false, 3000, 3500, true},
        {"499 ms left", 0, false, false, 3000, 3499, false},
        {"4000 ms spent", 0, false, false, 4000, 60000, false},
        {"desired peers, long run, 500 left", 0, true, false, 9000, 9500, true},
        {"desired peers, 499 left", 0, true, false, 9000, 9499, false},
        {"desired peers all found", 0, true, true, 100, 9000, false},
        {"failed", 0xC0000001, false, false, 100, 9000, false},
    };
    uint8_t saved_ie[] = {0xDD, 0x04, 0x00, 0x11, 0x22, 0x33};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new module for each row, so no record, element or desired peer of the row before can
        // influence it.
        destroy();
        create();
        disc_done.clear();
        // The discovery replaced the probe-request elements; the saved ones.
        prot->probe_req_ie = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), sizeof(saved_ie), nullptr);
        memcpy(prot->probe_req_ie, saved_ie, sizeof(saved_ie));
        prot->probe_req_ie_len = sizeof(saved_ie);
        // Marks the saved elements as still to be put back; the completion has to clear it.
        prot->delay_probe_req_ie = 1;
        // The vap is left with no probe-request elements, so those read back after the completion
        // can only be the saved ones.
        wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0);

        p2p_device_filter f{};
        memcpy(f.dev_addr, kPeer, 6);
        f.bitmask = P2P_FILTER_DEVICE;
        p2p_disc_request req{};
        req.disc_type = disc_type_find_dev;
        req.timeout = r.timeout;
        if (r.desired) {
            req.filters = &f;
            req.num_filters = 1;
        }
        p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, &req);
        ASSERT_NE(nullptr, info);
        // Dates the request back, which makes the discovery look as old as the row says without
        // running the clock.
        info->req_time_ms = (uint64_t)(now() - r.elapsed);
        info->found = r.found;
        info->dest_freq = 2412;
        if (r.desired)
            ((p2p_device_filter*)((uint8_t*)info + info->filter_offset))->discovered = 1;
        // Stands for the desired peers the discovery had set; the completion must withdraw them
        // and flag the change.
        prot->desired_peer.pend_valid = 1;
        prot->curr_disc_scan_info = info;
        prot->disc_scan_active = 1;
        uint8_t next = NO_STATE;
        // Called directly, outside the machine's own event handling, so that its effects can be
        // checked before any queued event runs.
        st_disc_scan_complete_req(prot, r.status, &next);
        // Empty for a restart too: the record is queued again and becomes current once the machine
        // runs below.
        EXPECT_EQ(nullptr, prot->curr_disc_scan_info);
        EXPECT_EQ(0u, prot->desired_peer.pend_valid) << "desired peers marked to be cleared";
        EXPECT_EQ(1, prot->desired_peer.pend_update);
        EXPECT_EQ(0u, prot->delay_probe_req_ie);
        uint8_t back[32];
        uint32_t back_len = 0;
        ASSERT_EQ(0, wlan_mlme_get_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, back, &back_len, sizeof(back)));
        EXPECT_EQ(Bytes(saved_ie, saved_ie + sizeof(saved_ie)), Bytes(back, back + back_len))
            << "the saved probe-request elements back";
        run(1);
        if (r.restarted) {
            EXPECT_TRUE(disc_done.empty());
            ASSERT_EQ(info, prot->curr_disc_scan_info) << "the same record, again";
            EXPECT_EQ(P2P_DISC_DISCSCAN, state());
            // The restarted discovery gets what remains of the time, not a new full span: 3500 -
            // 3000 = 500.
            EXPECT_EQ(r.timeout - (uint32_t)r.elapsed, info->time_left);
            EXPECT_EQ((uint32_t)disc_type_auto, info->disc_type) << "find_dev starts over as auto";
            EXPECT_EQ(0u, info->dest_freq);
            // The filters were marked as discovered or not in the earlier run; the new one has to
            // look for all of them again.
            if (r.desired) {
                EXPECT_EQ(0u, filters(info)->discovered);
            }
            p2p_disc_scan_abort(prot);
        } else {
            ASSERT_EQ(1u, disc_done.size());
            EXPECT_EQ(r.status, disc_done[0]);
        }
    }
}

struct ListenRow {
    const char* name;
    int others;          // 0 none, 1 an access point up, 2 a station up
    uint32_t state;
    uint16_t period, interval;
};

// The more the radio is needed elsewhere, the shorter the listen: 500 ms when alone, 300 or 400
// beside a station and 175 beside an access point.
TEST_F(P2pDisc, ListenPeriodAndInterval)
{
    const ListenRow rows[] = {
        {"not discoverable", 0, 0, 0, 0},
        {"alone, auto", 0, 1, 500, 1000},
        {"alone, high", 0, 2, 500, 500},
        {"a station up, auto", 2, 1, 300, 1200},
        {"a station up, high", 2, 2, 400, 450},
        {"an access point up, auto", 1, 1, 175, 400},
        {"an access point up, high", 1, 2, 175, 300},
    };
    ieee80211_vap* ap = nullptr;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Both vaps are taken down first, so that a row sees just the one it brings up itself.
        vap_->iv_state_flags &= ~IEEE80211_VAP_READY;
        if (ap)
            ap->iv_state_flags &= ~IEEE80211_VAP_READY;
        if (r.others == 2)
            make_ready(vap_, 6);
        if (r.others == 1) {
            if (!ap)
                ap = create_vap(IEEE80211_M_HOSTAP);
            make_ready(ap, 6);
        }
        prot->listen_state = r.state;
        // Starting from 1 makes the zeros of the row that is not discoverable meaningful: the
        // function has to write them.
        uint16_t period = 1, interval = 1;
        calc_listen_period_n_interval(prot, &period, &interval);
        EXPECT_EQ(r.period, period);
        EXPECT_EQ(r.interval, interval);
    }
}

// A frame for a peer missing from the scan table starts a discovery that carries the request with
// it. A negotiation request accepts the peer as a device or as an owner of any DIRECT- group; a
// request that names a group accepts its owner with that exact SSID.
TEST_F(P2pDisc, AMiniFindLooksForThePeerAsDeviceOrAsGroupOwner)
{
    // No scan entry: the request waits for a mini-find of its own.
    p2p_tx_action_params gon = request(P2P_TX_GO_NEG_REQ);
    // The 0 says the request was accepted; its outcome comes later through the transmit
    // completion.
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &gon));
    run(1);
    ASSERT_EQ(P2P_DISC_DISCSCAN, state());
    p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1u, info->minifind);
    EXPECT_EQ((uint32_t)disc_type_auto, info->disc_type);
    EXPECT_EQ(1u, info->forced);
    EXPECT_EQ(2u, info->scan_type);
    EXPECT_EQ(1000u, info->timeout);
    ASSERT_EQ(1u, info->filter_num);
    EXPECT_EQ(0, memcmp(filters(info)->dev_addr, kPeer, 6));
    EXPECT_EQ(P2P_FILTER_DEVICE | P2P_FILTER_GO, filters(info)->bitmask);
    EXPECT_EQ(std::string("DIRECT-"), std::string((const char*)filters(info)->grp_ssid.ssid, filters(info)->grp_ssid.len));
    EXPECT_EQ(0u, info->minifind_tx_info->dest_freq);
    ASSERT_EQ(1u, prot->desired_peer.pend_valid) << "its filter the pending desired peer";
    EXPECT_EQ(0, memcmp(prot->desired_peer.pend_filters[0].dev_addr, kPeer, 6));
    // Ends the waiting request early. It must be reported as failed on the transmit side, and not
    // as a discovery.
    complete_outstanding_tx_req(prot);
    run(10);
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_GO_NEG_REQ, 0xC0000001u), tx_done.at(0));
    EXPECT_TRUE(disc_done.empty()) << "a mini-find is not the OS layer's discovery";

    // A Provision Discovery Request to a group: the group owner with its SSID.
    p2p_tx_action_params pd = request(P2P_TX_PROV_DISC_REQ);
    // Naming the group is what narrows the filter from device or owner to owner alone.
    pd.u.req.u.prov_disc.grp_id_given = 1;
    memcpy(pd.u.req.u.prov_disc.grp_id.dev_addr, kPeer, 6);
    pd.u.req.u.prov_disc.grp_id.ssid_len = 9;
    memcpy(pd.u.req.u.prov_disc.grp_id.ssid, "DIRECT-pe", 9);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &pd));
    run(1);
    info = prot->curr_disc_scan_info;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(P2P_FILTER_GO, filters(info)->bitmask);
    EXPECT_EQ(std::string("DIRECT-pe"),
              std::string((const char*)filters(info)->grp_ssid.ssid, filters(info)->grp_ssid.len));
    complete_outstanding_tx_req(prot);
    run(10);
}

struct FoundRow {
    const char* name;
    bool device_entry;   // the peer heard as a device
    bool go_entry;       // the peer heard as group owner of "DIRECT-pe"
    bool grp_id;         // the request names the group
    uint32_t type;
    bool found;
};

// Fills the scan table, creates the mini-find and completes it without running a scan, so the
// table's entries alone decide whether the request goes on to PRE_ONCHAN or fails.
TEST_F(P2pDisc, WhatTheMiniFindFindsDecidesTheRequest)
{
    // The owner's interface address, different from its device address kPeer. A request that finds
    // the owner must be readdressed to it.
    const uint8_t kGoIf[6] = {0x06, 0x00, 0x00, 0x00, 0x00, 0x01};
    const FoundRow rows[] = {
        {"nothing heard", false, false, false, P2P_TX_GO_NEG_REQ, false},
        {"heard as device", true, false, false, P2P_TX_GO_NEG_REQ, true},
        {"group owner asked, device heard: not found", true, false, true, P2P_TX_INVITE_REQ, false},
        {"group owner heard", false, true, true, P2P_TX_PROV_DISC_REQ, true},
        {"PD Request to a group, only the device heard: looked for again", true, false, true, P2P_TX_PROV_DISC_REQ,
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        // The scan table belongs to the vap and outlives the module, so what a previous row heard
        // has to be removed.
        wlan_scan_table_flush(vap_);
        create();
        tx_done.clear();
        if (r.device_entry)
            hear(false, kPeer, kPeer, "DIRECT-", 1);
        if (r.go_entry)
            hear(true, kGoIf, kPeer, "DIRECT-pe", 11);
        p2p_tx_event_info* tx = make_tx_request(prot, r.type, 0, kPeer, true);
        tx->timeout_ms = 1000;
        if (r.grp_id) {
            tx->grp_id_given = r.type == P2P_TX_PROV_DISC_REQ;
            // A Provision Discovery Request carries the group in its own parameters, an invitation
            // in the transmit record. The copy further down makes the record hold it in both
            // cases.
            auto& g = r.type == P2P_TX_PROV_DISC_REQ ? tx->params.u.req.u.prov_disc.grp_id : tx->grp_id;
            tx->params.u.req.u.prov_disc.grp_id_given = r.type == P2P_TX_PROV_DISC_REQ;
            g.ssid_len = 9;
            memcpy(g.ssid, "DIRECT-pe", 9);
            memcpy(g.dev_addr, kPeer, 6);
            tx->grp_id = g;
            tx->grp_id_given = 1;
        }
        p2p_disc_scan_info* info = create_minifind_disc_scan_request(prot, P2P_DISC_EVENT_TX_GO_NEG_REQ + 0, tx);
        ASSERT_NE(nullptr, info);
        // Starting now means none of the 1000 ms has been used.
        tx->minifind_start_ms = (uint64_t)now();
        uint8_t next = NO_STATE;
        complete_minifind_tx_fr_req_event(prot, info, 0, &next);
        // The completion leaves the discovery record to its caller. The transmit record is not
        // freed here: it has become the current one or has been completed.
        OS_FREE(ieee80211_ic_mem(ic()), info);
        if (r.found) {
            EXPECT_TRUE(tx_done.empty());
            EXPECT_EQ(P2P_DISC_PRE_ONCHAN, next);
            ASSERT_EQ(tx, prot->curr_tx_info);
            // An owner entry was heard on channel 11, which is 2462, and a device entry on channel
            // 1, which is 2412. In the last row the device's channel and address are used although
            // a group was named.
            EXPECT_EQ(r.go_entry ? 2462 : 2412, tx->dest_freq);
            EXPECT_EQ(0, memcmp(tx->peer_addr, r.go_entry ? kGoIf : kPeer, 6));
            EXPECT_EQ(0u, tx->needs_minifind);
            complete_outstanding_tx_req(prot);
        } else {
            ASSERT_EQ(1u, tx_done.size());
            EXPECT_EQ(0xC0000001u, tx_done[0].second);
        }
    }
}

// The time spent searching is taken from the request's 1000 ms: 300 spent leave 700. With 1000 or
// 5000 spent nothing is left, and the result is held at 1 instead of becoming zero or wrapping.
TEST_F(P2pDisc, AFoundPeerGetsTheTimeLeft)
{
    hear(false, kPeer, kPeer, "DIRECT-", 6);
    const int64_t spent[] = {300, 1000, 5000};
    const uint32_t want[] = {700, 1, 1};
    for (int i = 0; i < 3; i++) {
        tx_done.clear();
        p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_GO_NEG_REQ, 0, kPeer, true);
        tx->timeout_ms = 1000;
        p2p_disc_scan_info* info = create_minifind_disc_scan_request(prot, P2P_DISC_EVENT_TX_GO_NEG_REQ, tx);
        ASSERT_NE(nullptr, info);
        tx->minifind_start_ms = (uint64_t)(now() - spent[i]);
        uint8_t next = NO_STATE;
        complete_minifind_tx_fr_req_event(prot, info, 0, &next);
        OS_FREE(ieee80211_ic_mem(ic()), info);
        ASSERT_EQ(tx, prot->curr_tx_info) << spent[i];
        EXPECT_EQ(want[i], tx->timeout_ms) << spent[i];
        EXPECT_EQ(2437, tx->dest_freq);
        complete_outstanding_tx_req(prot);
    }
}

// The peer is put into the scan table before the abort, yet the request still fails: an aborted
// search does not consult the table. The completion is there right after the call, with no run in
// between.
TEST_F(P2pDisc, AnAbortedMiniFindFailsItsRequest)
{
    p2p_tx_action_params gon = request(P2P_TX_GO_NEG_REQ);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &gon));
    run(1);
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    hear(false, kPeer, kPeer, "DIRECT-", 1);   // heard, but the search never runs
    p2p_disc_scan_abort(prot);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(0xC0000001u, tx_done[0].second);
    EXPECT_TRUE(disc_done.empty());
    EXPECT_EQ(nullptr, prot->curr_tx_info);
    // Goes past the request's 1000 ms, when an expiry that was still armed could complete it a
    // second time.
    run(1200);
    EXPECT_EQ(1u, tx_done.size()) << "completed once; TX_REQ_EXPIRE finds nothing";
}

// The request's own 400 ms limit the search as well. Nothing is reported after 398 ms, the failure
// has come by 403, and another 500 ms bring no second completion.
TEST_F(P2pDisc, AMiniFindTimesOutAndFailsTheRequest)
{
    p2p_tx_action_params gon = request(P2P_TX_GO_NEG_REQ, 400);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &gon));
    run(398);
    EXPECT_TRUE(tx_done.empty());
    run(5);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(0xC0000001u, tx_done[0].second);
    EXPECT_EQ(nullptr, prot->curr_disc_scan_info);
    run(500);
    EXPECT_EQ(1u, tx_done.size());
}

}  // namespace
}  // namespace umac_test
