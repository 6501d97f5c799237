// The "P2PPROTDISC" machine driven through its events and timers on the
// virtual clock: rows of (state, event, record) with the actions taken and
// the next state, the timers and their events, pending cancels, cancelled
// ids, the on-channel end decision, the queue's limit, and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"

namespace umac_test {
namespace {

using Path = std::vector<std::string>;

const uint8_t kPeer[6] = {0x02, 0x77, 0, 0, 0, 1};

// Drives the real machine by posting events and setting fields of prot directly. Values set by
// hand, such as num_outstanding_tx, have no transmit behind them, so tests put them back before
// teardown or the next row.
class P2pDiscSm : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        create();
        mark_path();
    }
    // Posts and delivers.
    int post(uint16_t event, const p2p_disc_event_data* d = nullptr)
    {
        int r = p2p_disc_post(prot, event, d);
        run(1);
        return r;
    }
    // Acts as the P2P device. The request id decides whether the machine takes the event as its
    // own, so tests pass set_chan_req_id for a match and another value for a stale one.
    void post_dev(uint16_t event, uint32_t req_id, uint32_t freq = 2437)
    {
        p2p_disc_event_data d{};
        p2p_disc_dev_event ev{event == P2P_DISC_EVENT_ON_CHAN_START ? 0u : 1u, req_id, freq, 0, 100};
        // The device event travels in the union as raw storage, so it is copied in as bytes.
        memcpy(d.u.device, &ev, sizeof(ev));
        post(event, &d);
    }
    // The requestor is the machine's own, which leaves the scan id as the only thing that tells
    // one scan from another.
    void post_scan(uint16_t event, uint32_t scan_id)
    {
        p2p_disc_event_data d{};
        d.u.scan.scan_id = scan_id;
        d.u.scan.requestor = prot->my_scan_requestor;
        post(event, &d);
    }
    // The event carries the request pointer itself. Once it is accepted the machine completes the
    // request, so a test frees one only when it was never handed over or has been taken back.
    void post_tx(uint16_t event, p2p_tx_event_info* tx)
    {
        p2p_disc_event_data d{};
        d.u.tx_info = tx;
        post(event, &d);
    }
    // Stands in for the send's completion. Tests use it where the fake is not set to complete
    // frames by itself.
    void post_tx_complete(uint32_t status, p2p_tx_event_info* tx)
    {
        p2p_disc_event_data d{};
        d.u.tx_complete.status = status;
        d.u.tx_complete.tx_info = tx;
        post(P2P_DISC_EVENT_TX_COMPLETE, &d);
    }
    void post_disc(p2p_disc_scan_info* info)
    {
        p2p_disc_event_data d{};
        d.u.disc_scan = info;
        post(P2P_DISC_EVENT_DISC_SCAN_REQ, &d);
    }
    // IDLE -> PRE_LISTEN through the discoverable-listen timer (the listen
    // request is the stand-in's: it never starts).
    void to_pre_listen()
    {
        // The listen's channel is never granted: PRE_LISTEN holds.
        kel_fake::resmgr_fake().offchan_script.push_back(
            {kel_fake::kResmgrPending, kel_fake::OffchanOutcome::kSilence, 0});
        // The timer event begins a listen only for a discoverable device, and the period gives
        // that listen its length.
        prot->is_discoverable = 1;
        prot->listen_period = 100;
        post(P2P_DISC_EVENT_TMR_DISC_LISTEN);
        ASSERT_EQ(P2P_DISC_PRE_LISTEN, state());
    }
    // The device stays silent after to_pre_listen, so the grant is supplied by hand with the id of
    // the request just made. 2437 MHz is thereby the listen's frequency, which the retry test
    // depends on.
    void to_listen()
    {
        to_pre_listen();
        post_dev(P2P_DISC_EVENT_ON_CHAN_START, prot->scan_ctx.set_chan_req_id, 2437);
        ASSERT_EQ(P2P_DISC_LISTEN, state());
    }
    // IDLE -> PRE_ONCHAN with a transmit request to the peer on 2412 MHz
    // (the P2P device's set-channel goes to the real scanner).
    p2p_tx_event_info* to_pre_onchan(uint32_t type = P2P_TX_PROV_DISC_REQ)
    {
        p2p_tx_event_info* tx = make_tx_request(prot, type, 2412, kPeer);
        mark_path();
        post_tx(P2P_DISC_EVENT_TX_PROV_DISC_REQ, tx);
        const Path p = path();
        EXPECT_TRUE(!p.empty() && p[0] == "PRE_ONCHAN");
        return tx;
    }
    // Debug lines since the test began holding the text.
    size_t logged(const std::string& text, size_t from = 0)
    {
        size_t n = 0;
        const auto& lines = fake().debug_lines;
        for (size_t i = from; i < lines.size(); i++)
            n += lines[i].find(text) != std::string::npos;
        return n;
    }
    // GAS Initial Requests (service discovery) handed to the device.
    size_t gas_requests()
    {
        size_t n = 0;
        for (const auto& f : fake().mgt_frames)
            n += f.bytes.size() > 26 && f.bytes[0] == 0xD0 && f.bytes[24] == 4 && f.bytes[25] == 10;
        return n;
    }
    // P2P public action frames of the subtype handed to the device.
    size_t p2p_actions(uint8_t subtype)
    {
        size_t n = 0;
        for (const auto& f : fake().mgt_frames)
            n += f.bytes.size() > 30 && f.bytes[0] == 0xD0 && f.bytes[24] == 4 && f.bytes[25] == 9 &&
                 f.bytes[26] == 0x50 && f.bytes[27] == 0x6F && f.bytes[28] == 0x9A && f.bytes[29] == 9 &&
                 f.bytes[30] == subtype;
        return n;
    }
};

// ---- P2P_DISC_OFF ----

TEST_F(P2pDiscSm, StartInOffGoesToIdleEvenWithTransmitsCounted)
{
    destroy();
    create(false);
    // Raised before the clock runs, so the count is already there when the machine handles its
    // start. Leaving OFF must not depend on it.
    prot->num_outstanding_tx = 1;
    run(5);
    EXPECT_EQ(P2P_DISC_IDLE, state());
    prot->num_outstanding_tx = 0;
}

TEST_F(P2pDiscSm, OffTakesOnlyScanEndsElementsAndCompletions)
{
    ieee80211_sm_force_state(prot->disc_sm, P2P_DISC_OFF, nullptr);
    // OFF must take no action on any of these, including the timer events that may still arrive
    // late.
    const uint16_t ignored[] = {
        P2P_DISC_EVENT_RESET,           P2P_DISC_EVENT_SHUTDOWN,          P2P_DISC_EVENT_SCAN_START,
        P2P_DISC_EVENT_ON_CHAN_START,   P2P_DISC_EVENT_ON_CHAN_END,       P2P_DISC_EVENT_RX_MGMT,
        P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, P2P_DISC_EVENT_DISC_SCAN_STOP, P2P_DISC_EVENT_TMR_DISC_LISTEN,
        P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH, P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE, P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE,
    };
    // A non-zero listen state gives an event that wrongly applied it something to change:
    // is_discoverable would no longer be 0.
    prot->listen_state = 2;
    for (uint16_t event : ignored) {
        // A record is supplied although it is empty, so the events are ignored because of the
        // state and not refused for want of data.
        p2p_disc_event_data d{};
        post(event, &d);
        EXPECT_EQ(P2P_DISC_OFF, state()) << p2p_disc_event_name(event);
        EXPECT_EQ(0u, prot->is_discoverable) << p2p_disc_event_name(event);
    }
    prot->listen_state = 0;
    // The OS layer's elements are taken over.
    p2p_disc_event_data d{};
    // The buffer comes from the ic's allocator because the machine keeps it. The pointer
    // comparison below shows that it is taken over and not duplicated, so the test must not free
    // it.
    d.u.app_ie.ie = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), 3, nullptr);
    d.u.app_ie.len = 3;
    uint8_t* ie = d.u.app_ie.ie;
    post(P2P_DISC_EVENT_APP_IE_UPDATE, &d);
    EXPECT_EQ(ie, prot->probe_req_ie);
    EXPECT_EQ(3u, prot->probe_req_ie_len);
    // A cancelled scan's end is still recognised.
    prot->scan_ctx.cancel_scan_requested = 1;
    // Id 41 marks a scan whose cancel was requested earlier. Its end has to clear the flag even in
    // OFF, or the cancel would stay pending into the next start.
    prot->scan_ctx.cancel_scan_id = 41;
    post_scan(P2P_DISC_EVENT_SCAN_END, 41);
    EXPECT_EQ(0, prot->scan_ctx.cancel_scan_requested);
    // A late completion completes with its status and is never retried.
    p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_INVITE_REQ, 2412, kPeer);
    prot->num_outstanding_tx = 1;
    // The status is passed on unchanged to the completion. The empty retry_tx_info shows that a
    // failure in OFF is not kept for another attempt.
    post_tx_complete(0x3FFFFFFF, tx);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_INVITE_REQ, 0x3FFFFFFFu), tx_done[0]);
    EXPECT_EQ(nullptr, prot->retry_tx_info);
    EXPECT_EQ(P2P_DISC_OFF, state());
}

// ---- records ----

// Transmit requests, scanner and device events, completions, matched frames,
// discovery requests and element updates are refused without their record;
// the events on either side of those ranges need none.
TEST_F(P2pDiscSm, AnEventThatNeedsItsRecordIsRefusedWithoutOne)
{
    struct Row {
        uint16_t event;
        bool refused;
    };
    // The rows sit on the edges of the event ranges: SHUTDOWN needs no record and TX_GO_NEG_REQ
    // right after it does, so a range check that is off by one shows up here.
    const Row rows[] = {
        {P2P_DISC_EVENT_SHUTDOWN, false},        {P2P_DISC_EVENT_TX_GO_NEG_REQ, true},
        {P2P_DISC_EVENT_TX_PROV_DISC_RESP, true}, {P2P_DISC_EVENT_RX_GO_NEG_REQ, false},
        {P2P_DISC_EVENT_START_CLIENT, false},    {P2P_DISC_EVENT_SCAN_START, true},
        {P2P_DISC_EVENT_RX_MGMT, true},          {P2P_DISC_EVENT_SCAN_INIT, false},
        {P2P_DISC_EVENT_DISC_SCAN_REQ, true},    {P2P_DISC_EVENT_APP_IE_UPDATE, true},
    };
    // OFF logs the same and reads no record it was not given.
    for (uint8_t in : {P2P_DISC_IDLE, P2P_DISC_OFF}) {
        // A new machine is already in IDLE, so only the OFF pass forces a state.
        if (in != state())
            ieee80211_sm_force_state(prot->disc_sm, in, nullptr);
        for (const Row& r : rows) {
            SCOPED_TRACE(p2p_disc_event_name(r.event));
            SCOPED_TRACE(in);
            const size_t from = fake().debug_lines.size();
            mark_path();
            // Posting without a record is accepted by the queue; the refusal happens at delivery,
            // where it is logged and leaves the state alone.
            post(r.event);
            EXPECT_EQ(r.refused ? 1u : 0u, logged("without its data", from));
            EXPECT_EQ(in, state());
            EXPECT_TRUE(path().empty());
        }
    }
    EXPECT_TRUE(tx_done.empty());
    EXPECT_TRUE(disc_done.empty());
}

// ---- discovery requests ----

TEST_F(P2pDiscSm, DiscoveryRequestFromIdleBeginsTheScan)
{
    // Ownership passes to the machine with the post. The test keeps the pointer only to compare it
    // with curr_disc_scan_info.
    p2p_disc_scan_info* info = make_disc_scan(prot, disc_type_auto, 5000);
    post_disc(info);
    EXPECT_EQ(P2P_DISC_DISCSCAN, state());
    EXPECT_EQ(Path({"DISCSCAN"}), path());
    EXPECT_EQ(info, prot->curr_disc_scan_info);
    EXPECT_EQ(1u, prot->disc_scan_active);
    EXPECT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL, info->scan_step) << "SCAN_INIT posted by the entry: first step";
    // A second request while one is current is completed at once.
    post_disc(make_disc_scan(prot, disc_type_auto, 5000));
    ASSERT_EQ(1u, disc_done.size());
    // The late request fails with 0xC0000001 and does not replace the current one. A discovery
    // that is stopped ends with 0xC0232001 instead, so the two cases can be told apart.
    EXPECT_EQ(0xC0000001u, disc_done[0]);
    EXPECT_EQ(info, prot->curr_disc_scan_info);
    EXPECT_EQ(P2P_DISC_DISCSCAN, state());
    // The OS stops it: aborted, back to IDLE.
    post(P2P_DISC_EVENT_DISC_SCAN_STOP);
    EXPECT_EQ(P2P_DISC_IDLE, state());
    EXPECT_EQ(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ(0xC0232001u, disc_done.back());
}

struct ListenDiscRow {
    const char* name;
    bool listening;      // LISTEN, else PRE_LISTEN
    // Set by hand as the number of transmits still out; any value but 0 must keep the listen
    // alive.
    uint32_t outstanding;
    // The expected transitions after the request. An empty path means that the machine did not
    // leave its state at all, not even to come straight back.
    Path path;
    uint8_t final_state;
};

TEST_F(P2pDiscSm, DiscoveryRequestWhileListeningAbortsTheListenUnlessATransmitWaits)
{
    const ListenDiscRow rows[] = {
        {"pre-listen, no transmit", false, 0, {"IDLE", "DISCSCAN"}, P2P_DISC_DISCSCAN},
        {"listen, no transmit", true, 0, {"IDLE", "DISCSCAN"}, P2P_DISC_DISCSCAN},
        {"pre-listen, a transmit outstanding", false, 1, {}, P2P_DISC_PRE_LISTEN},
        {"listen, a transmit outstanding", true, 1, {}, P2P_DISC_LISTEN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new object per row keeps cancel flags and request ids of one row from deciding the
        // next.
        destroy();
        create();
        if (r.listening)
            to_listen();
        else
            to_pre_listen();
        // Saved before the request is posted, because the check below needs the id of the listen
        // that gets cancelled.
        const uint32_t req = prot->scan_ctx.set_chan_req_id;
        prot->num_outstanding_tx = r.outstanding;
        mark_path();
        p2p_disc_scan_info* info = make_disc_scan(prot, disc_type_find_only, 5000);
        const size_t lines = fake().debug_lines.size();
        post_disc(info);
        EXPECT_EQ(r.path, path());
        EXPECT_EQ(r.final_state, state());
        // With a transmit out the request is kept as the current discovery but not begun. It waits
        // until the transmit has ended.
        EXPECT_EQ(info, prot->curr_disc_scan_info) << "accepted either way";
        if (r.outstanding == 0) {
            // The same flag is set whether the listen was still waiting for its channel or already
            // on it.
            EXPECT_EQ(1u, prot->pre_listen_abort);
            EXPECT_EQ(1u, logged("Pending cancelled set_channel request", lines)) << "the listen request is cancelled";
            EXPECT_EQ(req, prot->scan_ctx.cancel_set_chan_id);
        }
        prot->num_outstanding_tx = 0;
    }
}

// ---- listen-state changes ----

struct ListenStateRow {
    const char* name;
    bool listening;
    uint32_t listen_state;
    uint32_t outstanding;
    uint8_t final_state;
};

// Listen state 0 takes the device off the air as a listener. Without a transmit the machine goes
// to IDLE, and with one it goes straight to PRE_ONCHAN so that the transmit is not held up.
TEST_F(P2pDiscSm, ListenStateZeroLeavesTheListen)
{
    const ListenStateRow rows[] = {
        {"pre-listen, state 0", false, 0, 0, P2P_DISC_IDLE},
        {"listen, state 0", true, 0, 0, P2P_DISC_IDLE},
        {"pre-listen, state 0, a transmit", false, 0, 1, P2P_DISC_PRE_ONCHAN},
        {"listen, state 0, a transmit", true, 0, 1, P2P_DISC_PRE_ONCHAN},
        {"listen, state 2", true, 2, 0, P2P_DISC_LISTEN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        if (r.listening)
            to_listen();
        else
            to_pre_listen();
        prot->num_outstanding_tx = r.outstanding;
        // The frequency PRE_ONCHAN asks for. It belongs to the transmit that the count below only
        // pretends to have.
        prot->dest_freq = 2412;
        // The field is written first and the event then tells the machine to look at it; the event
        // itself carries no value.
        prot->listen_state = r.listen_state;
        post(P2P_DISC_EVENT_LISTEN_ST_DISC_REQ);
        EXPECT_EQ(r.final_state, state());
        EXPECT_EQ(r.listen_state == 0 ? 0u : 1u, prot->is_discoverable);
        prot->num_outstanding_tx = 0;
    }
}

// ---- the end of a transmit while listening ----

struct ListenTxEndRow {
    const char* name;
    bool listening;     // LISTEN, else PRE_LISTEN
    bool expiry;        // the request's expiry, else its completion
    // The count before the end is delivered, so 1 means that this is the last transmit.
    uint32_t outstanding;
    bool pended;        // a discovery waits
    // True only where both conditions hold: the last transmit ended and a discovery is waiting.
    // The other rows each break one of them.
    bool aborts;
};

// The last outstanding transmit's end gives the radio to a waiting
// discovery; with another transmit still out, or nothing waiting, the
// listen goes on.
TEST_F(P2pDiscSm, TheLastTransmitsEndAbortsTheListenOnlyForAWaitingDiscovery)
{
    // Completion and expiry must decide alike, so each combination appears for both, in PRE_LISTEN
    // and in LISTEN.
    const ListenTxEndRow rows[] = {
        {"pre-listen, completion, last, discovery waits", false, false, 1, true, true},
        {"pre-listen, completion, last, nothing waits", false, false, 1, false, false},
        {"pre-listen, completion, another out", false, false, 2, true, false},
        {"pre-listen, expiry, last, discovery waits", false, true, 1, true, true},
        {"pre-listen, expiry, last, nothing waits", false, true, 1, false, false},
        {"pre-listen, expiry, another out", false, true, 2, true, false},
        {"listen, completion, last, discovery waits", true, false, 1, true, true},
        {"listen, completion, last, nothing waits", true, false, 1, false, false},
        {"listen, completion, another out", true, false, 2, true, false},
        {"listen, expiry, last, discovery waits", true, true, 1, true, true},
        {"listen, expiry, last, nothing waits", true, true, 1, false, false},
        {"listen, expiry, another out", true, true, 2, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        if (r.listening)
            to_listen();
        else
            to_pre_listen();
        const uint8_t before = state();
        p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_INVITE_REQ, 2437, kPeer);
        // The request's id and the current id have to agree for its end to count as the current
        // transmit's.
        tx->tx_id = prot->curr_tx_id = 7;
        prot->num_outstanding_tx = r.outstanding;
        if (r.pended)
            prot->curr_disc_scan_info = make_disc_scan(prot, disc_type_auto, 5000);
        mark_path();
        if (r.expiry) {
            // An expiry carries no request and finds it through curr_tx_info, while a completion
            // brings the pointer along.
            prot->curr_tx_info = tx;
            post(P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE);
        } else {
            post_tx_complete(0, tx);
        }
        ASSERT_EQ(1u, tx_done.size());
        EXPECT_EQ(r.outstanding - 1, prot->num_outstanding_tx);
        if (r.aborts) {
            // Only the first transition is fixed here, since the waiting discovery may move the
            // machine on from IDLE in the same run.
            EXPECT_EQ("IDLE", path().at(0));
            EXPECT_EQ(1u, prot->pre_listen_abort);
        } else {
            EXPECT_TRUE(path().empty());
            EXPECT_EQ(before, state());
        }
        prot->num_outstanding_tx = 0;
        p2p_disc_scan_abort(prot);
        // The next row again expects exactly one completion in this list.
        tx_done.clear();
    }
}

// ---- on-channel transmits ----

TEST_F(P2pDiscSm, ATransmitGoesOnChannelAndIsSent)
{
    // A long period keeps the machine in ONCHAN for the rest of the test; the check below shows
    // that the request takes its duration from here.
    ic()->ic_p2p_on_chan_time = 1000;
    p2p_tx_event_info* tx = to_pre_onchan();
    EXPECT_EQ(2412, prot->dest_freq);
    EXPECT_EQ(1u, prot->scan_ctx.set_chan_requested);
    EXPECT_EQ(2412, prot->scan_ctx.on_chan_freq);
    EXPECT_EQ(1000u, prot->scan_ctx.on_chan_duration_ms) << "the radio's on-channel time";
    // The P2P device's CHAN_START comes back through the intake.
    run(300);
    EXPECT_EQ(P2P_DISC_ONCHAN, state());
    EXPECT_EQ(1u, prot->scan_ctx.set_chan_started);
    EXPECT_EQ(1u, p2p_actions(7)) << "the Provision Discovery Request sent";
    EXPECT_EQ(0u, gas_requests());
    // After the send the request is reached only through its completion, so it must no longer be
    // found as the one to transmit.
    EXPECT_EQ(nullptr, prot->curr_tx_info) << "taken by the send";
    // The fake does not complete frames in this test, so the completion is posted by hand, and
    // that ends the request.
    post_tx_complete(0, tx);
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_PROV_DISC_REQ, 0u), tx_done.at(0));
}

TEST_F(P2pDiscSm, CertificationSendsAnEmptyServiceDiscoveryFirst)
{
    ic()->ic_p2p_cert = 1;
    ic()->ic_p2p_on_chan_time = 1000;
    fake().complete_mgt = true;   // the service-discovery frame's record goes with its completion
    to_pre_onchan();
    run(300);
    // The extra service-discovery frame is sent ahead of the real one, not in its place, and both
    // go out in the same on-channel period.
    ASSERT_EQ(2u, fake().mgt_frames.size());
    EXPECT_EQ(1u, gas_requests()) << "first";
    EXPECT_EQ(1u, p2p_actions(7));
    EXPECT_EQ(0, memcmp(fake().mgt_frames[0].bytes.data() + 4, kPeer, 6)) << "to the same peer";
    // The fake's own completion ended the request, so nothing has to be posted here.
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_PROV_DISC_REQ, 0u), tx_done.at(0));
    ic()->ic_p2p_cert = 0;
}

struct EndEarlyRow {
    const char* name;
    // Exactly one of this and sent_type is set in a row, and the loop uses it to choose between a
    // received frame and a finished send.
    uint16_t rx_event;     // posted, or 0
    uint32_t sent_type;    // the transmit completes successfully as this type, or 0
    bool ends;
};

// In ONCHAN an answered exchange ends the remain-on-channel period: the
// device's scan is cancelled and its CHAN_END comes back early.
TEST_F(P2pDiscSm, AnsweredExchangesEndTheOnChannelPeriodEarly)
{
    // An exchange is over when its response was received or sent. A request on its way out or
    // coming in still awaits an answer, so the period must run on.
    const EndEarlyRow rows[] = {
        {"Invitation Response received", P2P_DISC_EVENT_RX_INVITE_RESP, 0, true},
        {"Provision Discovery Response received", P2P_DISC_EVENT_RX_PROV_DISC_RESP, 0, true},
        {"Provision Discovery Response sent", 0, P2P_TX_PROV_DISC_RESP, true},
        {"Invitation Response sent", 0, P2P_TX_INVITE_RESP, true},
        {"Invitation Request sent", 0, P2P_TX_INVITE_REQ, false},
        {"GO Negotiation Request received", P2P_DISC_EVENT_RX_GO_NEG_REQ, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        ic()->ic_p2p_on_chan_time = 1000;
        p2p_tx_event_info* tx = to_pre_onchan();
        // Long enough to be granted the channel, while most of the 1000 ms is still to come.
        run(200);
        ASSERT_EQ(P2P_DISC_ONCHAN, state());
        const int64_t started = now();
        // With no transmit counted, the end of the period leads to IDLE, which is how the test
        // sees that the period is over.
        prot->num_outstanding_tx = 0;   // the exchange is over
        if (r.rx_event) {
            post(r.rx_event);
        } else {
            // The request was sent as a Provision Discovery Request. Changing its type before the
            // completion lets each row use the same way into ONCHAN, since the decision rests on
            // the type found at completion.
            tx->params.frame_type = r.sent_type;
            post_tx_complete(0, tx);
        }
        // About 300 ms after the start, so IDLE here can only come from an early end.
        run(100);
        if (r.ends) {
            EXPECT_EQ(P2P_DISC_IDLE, state()) << "CHAN_END well before the 1000 ms";
        } else {
            EXPECT_EQ(P2P_DISC_ONCHAN, state());
            run(1200);
            EXPECT_EQ(P2P_DISC_IDLE, state()) << "at the period's end";
            EXPECT_GE(now() - started, 900);
        }
        // In the receive rows no completion is posted, so the sent request is still the test's to
        // free. In the other rows the completion has disposed of it.
        if (r.rx_event)
            OS_FREE(ieee80211_ic_mem(ic()), tx);
    }
}

// Describes what follows an on-channel end: the first state entered next, and the retry mode left
// behind.
struct EndDecisionRow {
    const char* name;
    uint32_t outstanding;
    uint32_t mode;
    bool pended;
    const char* next;
    uint32_t mode_after;
};

TEST_F(P2pDiscSm, OnChannelEndDecision)
{
    // Only the rows with a transmit outstanding touch the mode. Mode 4 goes to PRE_ONCHAN and
    // leaves 2, mode 2 goes to PRE_LISTEN and leaves 4, so repeated ends alternate between sending
    // and listening.
    const EndDecisionRow rows[] = {
        {"nothing outstanding", 0, 2, false, "IDLE", 2},
        {"a discovery pended", 0, 2, true, "DISCSCAN", 2},
        {"retry mode 4", 1, 4, false, "PRE_ONCHAN", 2},
        {"retry mode 2", 1, 2, false, "PRE_LISTEN", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        to_listen();
        prot->num_outstanding_tx = r.outstanding;
        prot->tx_retry_mode = r.mode;
        prot->dest_freq = 2412;
        if (r.pended)
            prot->curr_disc_scan_info = make_disc_scan(prot, disc_type_auto, 5000);
        mark_path();
        // The end must carry the listen's own id; another id would be ignored and the path would
        // stay empty.
        post_dev(P2P_DISC_EVENT_ON_CHAN_END, prot->scan_ctx.set_chan_req_id);
        ASSERT_FALSE(path().empty());
        EXPECT_EQ(r.next, path()[0]);
        EXPECT_EQ(r.mode_after, prot->tx_retry_mode);
        if (r.pended) {
            EXPECT_EQ(1u, prot->disc_scan_active);
        }
        prot->num_outstanding_tx = 0;
        p2p_disc_scan_abort(prot);
    }
}

// A transmit waiting for its retry is sent on entering a listen on its own
// frequency and left waiting by a listen on another.
TEST_F(P2pDiscSm, AListenOnTheRetrysFrequencySendsIt)
{
    // The listen is granted on 2437 MHz. A retry for that frequency can go out at once, while one
    // for 2412 MHz would miss its peer and has to keep waiting.
    const struct {
        uint16_t freq;
        bool sent;
    } rows[] = {{2437, true}, {2412, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.freq);
        destroy();
        create();
        fake().mgt_frames.clear();
        to_pre_listen();
        p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_PROV_DISC_REQ, r.freq, kPeer);
        // Placed by hand as a request that already failed once, so that entering LISTEN is the
        // only thing that can send it.
        prot->retry_tx_info = tx;
        const size_t from = fake().debug_lines.size();
        post_dev(P2P_DISC_EVENT_ON_CHAN_START, prot->scan_ctx.set_chan_req_id, 2437);
        ASSERT_EQ(P2P_DISC_LISTEN, state());
        run(5);
        EXPECT_EQ(r.sent ? 1u : 0u, logged("Retry the action frame transmit.", from));
        EXPECT_EQ(r.sent ? nullptr : tx, prot->retry_tx_info);
        if (!r.sent) {
            // Taken back from the machine before it is freed, so the teardown does not meet the
            // same pointer again.
            prot->retry_tx_info = nullptr;
            OS_FREE(ieee80211_ic_mem(ic()), tx);
        }
    }
}

TEST_F(P2pDiscSm, RetryTimerWithoutARetryRequestIsIgnored)
{
    to_listen();
    // A timer event may already be queued when its request goes away, so the handler has to cope
    // with finding none.
    post(P2P_DISC_EVENT_TMR_TX_RETRY);
    EXPECT_EQ(1u, logged("no retry frame available. Ignored this event."));
    EXPECT_EQ(P2P_DISC_LISTEN, state());
}

TEST_F(P2pDiscSm, DiscoveryTimeoutInListenLetsTheListenGoOn)
{
    to_listen();
    prot->num_outstanding_tx = 1;   // keeps the discovery pended
    // The 50 ms limit runs from the request even though the discovery never began, so a waiting
    // discovery cannot hang behind a transmit.
    post_disc(make_disc_scan(prot, disc_type_auto, 50));
    ASSERT_EQ(P2P_DISC_LISTEN, state());
    run(60);
    EXPECT_EQ(1u, logged("Timeout while waiting for device discovery to complete. Abort."));
    EXPECT_EQ(0xC0232001u, disc_done.at(0));
    EXPECT_EQ(P2P_DISC_LISTEN, state());
    EXPECT_EQ(1u, prot->scan_ctx.set_chan_requested) << "nothing cancelled";
    prot->num_outstanding_tx = 0;
}

// ---- timers ----

TEST_F(P2pDiscSm, TimerNPostsEvent33PlusN)
{
    // Events are numbered in timer order from 33 on, so timer 7 posts event 40. A timer inserted
    // in the middle shifts both lists and must be added to both.
    for (uint32_t n = 0; n < P2P_DISC_NUM_TIMERS; n++) {
        EXPECT_EQ(P2P_DISC_EVENT_TMR_DISC_LISTEN + n, prot->timers[n].event);
        EXPECT_EQ(n, prot->timers[n].id);
        EXPECT_EQ(prot, prot->timers[n].prot);
    }
    EXPECT_STREQ("DISC_LISTEN", timer_name_by_id(0));
    EXPECT_STREQ("DISC_NEXT_CYCLE_START", timer_name_by_id(7));
    // Each timer's expiry is delivered as its event (seen in the debug
    // lines of the delivery).
    for (uint32_t n = 0; n < P2P_DISC_NUM_TIMERS; n++) {
        const size_t mark = fake().debug_lines.size();
        // The delays are chosen to prove the restart. Timer 7 is set to 27 ms and re-armed after
        // 19; at 38 ms the first arming would have fired but the second has run only 19. Ten more
        // milliseconds make 29, past the new expiry.
        p2p_disc_timer_start(prot, n, 20 + n);
        run(19);
        p2p_disc_timer_start(prot, n, 20 + n);   // re-arming restarts it
        run(19);
        bool early = false;
        for (size_t i = mark; i < fake().debug_lines.size(); i++)
            early |= fake().debug_lines[i].find(p2p_disc_event_name(33 + n)) != std::string::npos;
        EXPECT_FALSE(early) << timer_name_by_id(n);
        run(10);
        bool seen = false;
        for (size_t i = mark; i < fake().debug_lines.size(); i++)
            seen |= fake().debug_lines[i].find(p2p_disc_event_name(33 + n)) != std::string::npos;
        EXPECT_TRUE(seen) << timer_name_by_id(n);
    }
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_LISTEN, 20);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_LISTEN);
    // With the device discoverable a delivered listen event would lead to PRE_LISTEN, so staying
    // in IDLE proves that no event came.
    prot->is_discoverable = 1;
    run(50);
    EXPECT_EQ(P2P_DISC_IDLE, state()) << "a stopped timer posts nothing";
    prot->is_discoverable = 0;
}

TEST_F(P2pDiscSm, NoChannelWithinFiveSecondsResets)
{
    p2p_tx_event_info* waiting = make_tx_request(prot, P2P_TX_GO_NEG_REQ, 2412, kPeer);
    to_pre_listen();
    // The waiting retry is the request that the reset must find and complete; the count of 1 below
    // belongs to it.
    prot->retry_tx_info = waiting;   // a transmit waiting for its retry
    prot->num_outstanding_tx = 1;
    const int64_t t0 = now();
    // The timer started inside to_pre_listen, which had already run 1 ms. This brings it to about
    // 4991 ms, and the next 20 ms carry it past 5000.
    run(4990);
    EXPECT_EQ(P2P_DISC_PRE_LISTEN, state());
    run(20);
    EXPECT_EQ(P2P_DISC_IDLE, state());
    ASSERT_EQ(1u, tx_done.size()) << "the outstanding request completed";
    EXPECT_EQ(0xC0000001u, tx_done[0].second);
    EXPECT_EQ(1u, prot->pre_listen_abort);
    // The reset leaves all ones here. An aborted listen, as in the discovery-request test, keeps
    // the id of its request instead.
    EXPECT_EQ((uint32_t)-1, prot->scan_ctx.cancel_set_chan_id);
    EXPECT_GE(now() - t0, 5000);
}

TEST_F(P2pDiscSm, ARefusedListenRequestIsRetriedEvery10ms)
{
    // The P2P device refuses a listen while a request of another kind waits.
    prot->p2p_device->pending_type = IEEE80211_P2P_REQ_SET_CHANNEL;
    const uint32_t id0 = prot->scan_ctx.set_chan_req_id;
    // Each attempt takes a new request id, refused or not, so the distance from the starting id
    // counts the attempts.
    auto requests = [&] { return prot->scan_ctx.set_chan_req_id - id0; };
    prot->is_discoverable = 1;
    p2p_disc_post(prot, P2P_DISC_EVENT_TMR_DISC_LISTEN, nullptr);
    run(1);
    ASSERT_EQ(P2P_DISC_PRE_LISTEN, state());
    EXPECT_EQ(1u, requests());
    // The first attempt was made within the first millisecond, so its retry is due near 11. At 8
    // ms there is still one attempt, and at 12 ms there are two.
    run(7);
    EXPECT_EQ(1u, requests());
    run(4);
    EXPECT_EQ(2u, requests());
    // The device can accept again, so the attempt near 21 ms succeeds and must be the last.
    prot->p2p_device->pending_type = IEEE80211_P2P_REQ_NONE;
    run(10);
    EXPECT_EQ(3u, requests());
    EXPECT_EQ(1u, prot->scan_ctx.set_chan_requested);
    run(100);
    EXPECT_EQ(3u, requests()) << "accepted: no more retries";
}

struct PendingRow {
    const char* name;
    // Which kind of cancel is still open. Both must hold back the next request in the same way.
    bool cancelled_scan;   // else a cancelled set-channel
    bool discscan;         // else PRE_LISTEN
    // Shows what happens when the delayed request is itself refused, after the waits have been
    // used up.
    bool refused = false;  // the device refuses the listen request
};

TEST_F(P2pDiscSm, APendingCancelDelaysTheRequestByThreeWaits)
{
    const PendingRow rows[] = {
        {"set-channel, pre-listen", false, false},
        {"scan, pre-listen", true, false},
        {"set-channel, discovery", false, true},
        {"scan, discovery", true, true},
        {"set-channel, pre-listen, the request refused", false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        if (r.cancelled_scan) {
            prot->scan_ctx.cancel_scan_requested = 1;
            // Nothing in the test ever ends request 900, so the wait can finish only by running
            // out.
            prot->scan_ctx.cancel_scan_id = 900;
        } else {
            prot->scan_ctx.cancel_set_chan_pending = 1;
            prot->scan_ctx.cancel_set_chan_id = 900;
        }
        const uint32_t id0 = prot->scan_ctx.set_chan_req_id;
        p2p_disc_scan_info* info = nullptr;
        // The discovery's first step, or the listen's set-channel request.
        auto requests = [&]() -> uint32_t {
            // A discovery has no request count, so a first step that is set counts as one request.
            // The lambda reads info by reference and may be called only after the discovery below
            // has been made.
            return r.discscan ? info->scan_step != 0 : prot->scan_ctx.set_chan_req_id - id0;
        };
        if (r.discscan) {
            p2p_disc_event_data d{};
            d.u.disc_scan = info = make_disc_scan(prot, disc_type_auto, 5000);
            p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d);
        } else {
            prot->is_discoverable = 1;
            p2p_disc_post(prot, P2P_DISC_EVENT_TMR_DISC_LISTEN, nullptr);
        }
        run(1);
        EXPECT_EQ(3u, prot->scan_ctx.pending_cancel_retries);
        // With 10 ms waits, two are over by 26 ms and the third ends near 31. The next run, to 36
        // ms, therefore sees the request made.
        run(25);
        EXPECT_EQ(0u, requests()) << "still waiting after two";
        if (r.refused)
            prot->p2p_device->pending_type = IEEE80211_P2P_REQ_SET_CHANNEL;
        run(10);
        EXPECT_EQ(1u, requests()) << "issued anyway after the third";
        if (r.refused) {
            run(10);
            // The refusal near 31 ms is followed by a plain retry near 41. Were the three waits
            // started again, the second attempt would come much later.
            EXPECT_EQ(2u, requests()) << "no waits left: asked again at the next retry";
            prot->p2p_device->pending_type = IEEE80211_P2P_REQ_NONE;
        }
        if (r.discscan)
            p2p_disc_scan_abort(prot);
    }
}

TEST_F(P2pDiscSm, TheEndOfACancelledRequestIsSwallowedOnce)
{
    to_listen();
    const uint32_t mine = prot->scan_ctx.set_chan_req_id;
    prot->scan_ctx.cancel_set_chan_pending = 1;
    // The cancelled request is the one before the current, as after a listen that was replaced.
    // Both ends can still arrive, and only the id tells them apart.
    prot->scan_ctx.cancel_set_chan_id = mine - 1;
    // This end belongs to the cancelled request: it clears the pending flag and must not end the
    // running listen.
    post_dev(P2P_DISC_EVENT_ON_CHAN_END, mine - 1);
    EXPECT_EQ(P2P_DISC_LISTEN, state());
    EXPECT_EQ(0u, prot->scan_ctx.cancel_set_chan_pending);
    EXPECT_EQ(1u, prot->scan_ctx.set_chan_requested) << "the own request untouched";
    post_dev(P2P_DISC_EVENT_ON_CHAN_END, mine - 1);
    EXPECT_EQ(P2P_DISC_LISTEN, state()) << "an id matching nothing is ignored";
    // The same event with the current id does end the listen, so the earlier ones were told apart
    // by id alone.
    post_dev(P2P_DISC_EVENT_ON_CHAN_END, mine);
    EXPECT_EQ(P2P_DISC_IDLE, state());

    // A cancelled scan's SCAN_END in DISCSCAN does not step the discovery.
    post_disc(make_disc_scan(prot, disc_type_auto, 5000));
    ASSERT_EQ(P2P_DISC_DISCSCAN, state());
    // Made-up ids: 70 is the running scan and 69 the cancelled one before it.
    prot->scan_ctx.request_id = 70;
    prot->scan_ctx.cancel_scan_requested = 1;
    prot->scan_ctx.cancel_scan_id = 69;
    ASSERT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL, prot->curr_disc_scan_info->scan_step);
    // Were this end taken for the running scan's, the discovery would skip from SOCIAL to PARTIAL
    // without its first scan having finished.
    post_scan(P2P_DISC_EVENT_SCAN_END, 69);
    EXPECT_EQ(0, prot->scan_ctx.cancel_scan_requested);
    EXPECT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_SOCIAL, prot->curr_disc_scan_info->scan_step);
    prot->scan_ctx.request_id = 70;
    post_scan(P2P_DISC_EVENT_SCAN_END, 70);
    EXPECT_EQ((uint32_t)P2P_PROT_SCAN_TYPE_PARTIAL, prot->curr_disc_scan_info->scan_step)
        << "the own scan's end steps it";
    p2p_disc_scan_abort(prot);
}

// A matched frame in DISCSCAN that leaves neither a discovery nor a transmit
// returns the machine to IDLE; one that leaves a transmit waiting does not.
TEST_F(P2pDiscSm, AFrameMatchedDuringADiscoveryIdlesOnlyWhenNothingIsLeft)
{
    const struct {
        const char* name;
        bool transmit;
        uint8_t final_state;
    } rows[] = {{"nothing left", false, P2P_DISC_IDLE}, {"a transmit waits", true, P2P_DISC_DISCSCAN}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        post_disc(make_disc_scan(prot, disc_type_auto, 5000));
        ASSERT_EQ(P2P_DISC_DISCSCAN, state());
        // The abort drops the discovery but leaves the state, so the machine sits in DISCSCAN with
        // nothing to scan for. That is the situation a matched frame has to resolve.
        p2p_disc_scan_abort(prot);
        ASSERT_EQ(nullptr, prot->curr_disc_scan_info);
        p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_INVITE_REQ, 2412, kPeer);
        // A waiting transmit is recognised by this pointer; the outstanding count stays 0 in both
        // rows.
        if (r.transmit)
            prot->curr_tx_info = tx;
        p2p_disc_event_data d{};
        post(P2P_DISC_EVENT_RX_MGMT, &d);
        EXPECT_EQ(r.final_state, state());
        // The request was only lent to the machine, so the pointer is cleared before the test
        // frees it.
        prot->curr_tx_info = nullptr;
        OS_FREE(ieee80211_ic_mem(ic()), tx);
    }
}

// ---- mini-finds ----

TEST_F(P2pDiscSm, AMiniFindStartedDuringADiscoveryIsLeftForIdleToBegin)
{
    post_disc(make_disc_scan(prot, disc_type_auto, 5000));
    ASSERT_EQ(P2P_DISC_DISCSCAN, state());
    mark_path();
    // The last argument asks for a mini-find, a discovery that first looks for the peer. The
    // frequency is 0 because the peer's channel is not known yet.
    p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_GO_NEG_REQ, 0, kPeer, true);
    post_tx(P2P_DISC_EVENT_TX_INVITE_REQ, tx);
    // The running discovery is ended on the way through IDLE, and IDLE begins the mini-find that
    // it finds waiting. Beginning it inside DISCSCAN would let the end of the old discovery take
    // the new one with it.
    EXPECT_EQ(Path({"IDLE", "DISCSCAN"}), path());
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ(1u, prot->curr_disc_scan_info->minifind) << "the mini-find runs";
    EXPECT_EQ(tx, prot->curr_disc_scan_info->minifind_tx_info);
    EXPECT_EQ(std::vector<uint32_t>({0xC0232001u}), disc_done) << "only the OS discovery ended";
    EXPECT_TRUE(tx_done.empty()) << "the transmit was not failed";
    // The mini-find still holds the transmit, so completing the transmit releases both before
    // teardown.
    complete_outstanding_tx_req(prot);
}

TEST_F(P2pDiscSm, AMiniFindFromIdleGoesStraightToDiscovery)
{
    p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_GO_NEG_REQ, 0, kPeer, true);
    post_tx(P2P_DISC_EVENT_TX_GO_NEG_REQ, tx);
    EXPECT_EQ(P2P_DISC_DISCSCAN, state());
    ASSERT_NE(nullptr, prot->curr_disc_scan_info);
    EXPECT_EQ(1u, prot->curr_disc_scan_info->minifind);
    EXPECT_EQ(1u, prot->disc_scan_active) << "begun at once";
    complete_outstanding_tx_req(prot);
}

TEST_F(P2pDiscSm, ARefusedGoNegotiationRequestChangesNothing)
{
    // A station network up on 6, no multi-channel, a list without 6.
    make_ready(vap_, 6);
    prot->chan_list.num_classes = 1;
    // One entry for class 81 with channel 1 alone. The station's channel 6 is missing from it, and
    // that is why the negotiation is refused.
    prot->chan_list.classes[0] = {81, {1}, 1};
    post_tx(P2P_DISC_EVENT_TX_GO_NEG_REQ, make_tx_request(prot, P2P_TX_GO_NEG_REQ, 2412, kPeer));
    EXPECT_EQ(P2P_DISC_IDLE, state());
    EXPECT_EQ(0xC0232001u, tx_done.at(0).second);
    // The refusal comes before the request is counted, so its completion must not bring the count
    // down either.
    EXPECT_EQ(0u, prot->num_outstanding_tx) << "never accepted";
    // Other types are not checked.
    mark_path();
    p2p_tx_event_info* tx = make_tx_request(prot, P2P_TX_INVITE_REQ, 2412, kPeer);
    post_tx(P2P_DISC_EVENT_TX_INVITE_REQ, tx);
    EXPECT_EQ("PRE_ONCHAN", path().at(0));
    // If the request has not been sent yet, the machine still has it and completes it. If the send
    // has taken it, only a completion event can end it.
    if (prot->curr_tx_info)
        complete_outstanding_tx_req(prot);
    else
        post_tx_complete(0, tx);
}

// ---- the queue ----

TEST_F(P2pDiscSm, ASeventhPostWithSixQueuedIsRefusedAndItsDataReleased)
{
    // Nothing runs between these posts, so the events stay queued and fill it up.
    for (int i = 0; i < P2P_DISC_EVENT_QUEUE_DEPTH; i++)
        ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_SCAN_START, nullptr)) << i;
    EXPECT_EQ((int)0xC000009A, p2p_disc_post(prot, P2P_DISC_EVENT_SCAN_START, nullptr));
    // Measured before the two calls that allocate data for their events. Whatever they allocate
    // must be gone again once they are refused.
    const size_t held = plat::outstanding_allocations();
    const uint8_t ie[] = {0xDD, 0x03, 0x50, 0x6F, 0x9A};
    EXPECT_EQ((int)0xC000009A, wlan_p2p_prot_set_appie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie, sizeof(ie)));
    // The request is made inside the call, after the measurement, so the balance holds only if the
    // dispatcher releases it when the post fails.
    EXPECT_EQ((int)0xC000009A, dispatch_disc_scan_req(prot, make_disc_scan(prot, disc_type_auto, 100)));
    EXPECT_EQ(held, plat::outstanding_allocations()) << "the refused posts' data released";
    run(5);
    EXPECT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_SCAN_START, nullptr)) << "room again once delivered";
}

// A sent request is held only by its completion; one that finds the queue
// full is completed at once (acknowledged: sent; otherwise the refused-send
// failure, no retry), not left for an expiry that cannot find it.
TEST_F(P2pDiscSm, ATransmitCompletionThatFindsTheQueueFullCompletesAtOnce)
{
    struct Row {
        const char* name;
        // The flags of the transmit status given to the completion handler; 0 means acknowledged.
        uint32_t ts_flags;
        uint32_t status;
    };
    const Row rows[] = {
        {"acknowledged", 0, 0u},
        {"not acknowledged", IEEE80211_TX_ERROR | IEEE80211_TX_XRETRY, 0xC0000001u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        destroy();
        create();
        tx_done.clear();
        fake().mgt_frames.clear();
        ic()->ic_p2p_on_chan_time = 1000;
        p2p_tx_event_info* tx = to_pre_onchan();
        run(300);
        ASSERT_EQ(P2P_DISC_ONCHAN, state());
        ASSERT_EQ(1u, p2p_actions(7)) << "sent; the send holds the request";
        // The queue is filled without running the clock, so the completion that follows cannot be
        // posted.
        for (int i = 0; i < P2P_DISC_EVENT_QUEUE_DEPTH; i++)
            ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_SCAN_START, nullptr)) << i;
        ieee80211_tx_status ts{};
        ts.ts_flags = r.ts_flags;
        // Called directly as the send's completion, with the request as its context. There is no
        // room for the event, so the handler itself has to finish the request.
        p2p_prot_action_frame_complete_handler(prot->vap, nullptr, tx, nullptr, nullptr, nullptr, &ts);
        ASSERT_EQ(1u, tx_done.size()) << "completed before the queue drains";
        EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_PROV_DISC_REQ, r.status), tx_done[0]);
        EXPECT_EQ(0u, prot->num_outstanding_tx);
        // The id is cleared as well, so that nothing arriving later can take this request for the
        // current one.
        EXPECT_EQ(0u, prot->curr_tx_id);
        run(1500);   // the queue drains and the period ends; the expiry was stopped
        EXPECT_EQ(1u, tx_done.size()) << "once";
        EXPECT_EQ(1u, p2p_actions(7)) << "no retry";
    }
}

TEST_F(P2pDiscSm, DeletionForcesOffAndDiscardsTheQueueWithItsData)
{
    to_pre_listen();
    prot->num_outstanding_tx = 0;
    // Armed timers and queued events, some carrying data.
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_TX_RETRY, 30);
    p2p_disc_event_data d{};
    d.u.tx_info = make_tx_request(prot, P2P_TX_INVITE_REQ, 2412, kPeer);
    ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_TX_INVITE_REQ, &d));
    d.u.disc_scan = make_disc_scan(prot, disc_type_auto, 100);
    ASSERT_EQ(0, p2p_disc_post(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, &d));
    const uint8_t ie[] = {0xDD, 0x03, 0x50, 0x6F, 0x9A};
    ASSERT_EQ(0, wlan_p2p_prot_set_appie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie, sizeof(ie)));
    // The clock has not run since the posts, so all three events are still queued with their data,
    // and deletion has to release each of them.
    wlan_p2p_prot_delete(prot);
    // The object is gone; clearing the pointer keeps the fixture from using it again.
    prot = nullptr;
    EXPECT_TRUE(tx_done.empty()) << "SHUTDOWN never delivered";
    // Longer than the five-second channel limit armed by the pre-listen as well as the 30 ms
    // retry.
    run(6000);   // no timer of the object fires (the sanitizer would see it)
    EXPECT_TRUE(tx_done.empty());
    EXPECT_TRUE(fake().mgt_frames.empty()) << "the queued request never built or sent";
}

TEST_F(P2pDiscSm, ShutdownDeliveredResetsInPlace)
{
    p2p_disc_event_data d{};
    d.u.tx_info = make_tx_request(prot, P2P_TX_PROV_DISC_REQ, 2412, kPeer);
    p2p_disc_post(prot, P2P_DISC_EVENT_TX_PROV_DISC_REQ, &d);
    // Queued right behind the transmit, so one run delivers both and the shutdown meets a request
    // that has just entered PRE_ONCHAN.
    p2p_disc_post(prot, P2P_DISC_EVENT_SHUTDOWN, nullptr);
    run(1);
    // The work is undone but the state stays, with the abort flag recording that the channel
    // request was dropped.
    EXPECT_EQ(P2P_DISC_PRE_ONCHAN, state()) << "SHUTDOWN never changes state";
    EXPECT_EQ(1u, prot->pre_onchan_abort);
    EXPECT_EQ(0u, prot->scan_ctx.set_chan_requested);
    EXPECT_EQ(0xC0000001u, tx_done.at(0).second);
}

TEST_F(P2pDiscSm, StopResetsEveryStateToIdle)
{
    to_listen();
    ic()->ic_p2p_priv_flags = 3;
    EXPECT_EQ(0, wlan_p2p_prot_stop(prot, IEEE80211_SCAN_CANCEL_SYNC));
    // Checked before the clock runs: stop clears the two low flag bits itself, while the reset to
    // IDLE needs the queued event to be delivered.
    EXPECT_EQ(0, ic()->ic_p2p_priv_flags & 3);
    run(5);
    EXPECT_EQ(P2P_DISC_IDLE, state());
    EXPECT_EQ(0u, prot->curr_tx_id);
    EXPECT_EQ(0u, prot->is_discoverable);
}

// ---- both sides at once ----

struct DpcSide {
    ieee80211_p2p_prot* prot;
    // The callback raises this only after it has stored its token and delivered its event, so a
    // count of n means that the first n tokens are complete.
    std::atomic<int> n{0};
    // The callback stops at 100 draws, which keeps the index inside the array.
    uint8_t tokens[128];
};

// A DISPATCH-level timer draws dialog tokens and feeds scanner events through
// the intake while the OS side changes the listen state, draws tokens and
// renames the device: every token is drawn once, the machine takes every
// event, the parameters end as last set.
TEST_F(P2pDiscSm, TokensAndPostsFromBothSidesAtOnce)
{
    DpcSide side;
    side.prot = prot;
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("P2pt");
    c.TimerFunction = [](PVOID, PVOID ctx, PVOID, PVOID) {
        auto* s = (DpcSide*)ctx;
        const int i = s->n.load();
        // The timer is periodic and goes on firing after the last draw; those calls must do
        // nothing.
        if (i >= 100)
            return;
        s->tokens[i] = wlan_p2p_prot_gen_dialog_token(s->prot);
        ieee80211_scan_event ev{};
        ev.type = IEEE80211_SCAN_STARTED;
        ev.requestor = s->prot->my_scan_requestor;
        ev.scan_id = 1000 + (uint32_t)i;
        // Goes in through the scanner's own entry point, so the post comes from the timer's level
        // while the test's thread is posting as well.
        p2p_prot_scan_evhandler(s->prot->vap, &ev, s->prot);
        s->n.store(i + 1);
    };
    c.FunctionContext = &side;
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(&adapter_, &c, &timer));
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, so this is 2 ms, the same as the
    // period below.
    due.QuadPart = -2 * 10000;
    NdisSetTimerObject(timer, due, 2, &side);
    std::vector<uint8_t> mine;
    uint8_t name[] = "kelwifi-0";
    // The 100 rounds of 2 ms keep pace with the timer's period, so both sides draw and post during
    // the same stretch.
    for (uint32_t i = 0; i < 100; i++) {
        mine.push_back(wlan_p2p_prot_gen_dialog_token(prot));
        EXPECT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, i % 3));
        // Only the last character changes. Round 99 writes 9, which is the name expected at the
        // end.
        name[8] = (uint8_t)('0' + i % 10);
        EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 9));
        run(2);
    }
    // Gives the timer time to reach its 100 draws in case it fell behind, and lets the queue
    // drain.
    run(300);
    // Cancelled first, then 10 ms for a callback already under way, and only then freed. The
    // callback uses side, which lives on this stack.
    NdisCancelTimerObject(timer);
    run(10);
    NdisFreeTimerObject(timer);
    ASSERT_EQ(100, side.n.load());
    // Both sides together draw 200 tokens, fewer than the 255 non-zero values, so a repeat can
    // only come from two draws colliding and not from the counter wrapping.
    std::vector<int> seen(256, 0);
    for (uint8_t t : mine)
        seen[t]++;
    for (int i = 0; i < 100; i++)
        seen[side.tokens[i]]++;
    EXPECT_EQ(0, seen[0]) << "never 0";
    for (int t = 1; t < 256; t++)
        EXPECT_LE(seen[t], 1) << "token " << t << " drawn twice";
    EXPECT_EQ(0u, prot->listen_state) << "the last listen state set (99 % 3)";
    EXPECT_STREQ("kelwifi-9", prot->device_name);
    // The last listen state was 0 and the scanner events belong to scans the machine never asked
    // for, so neither may leave it outside IDLE.
    EXPECT_EQ(P2P_DISC_IDLE, state());
}

}  // namespace
}  // namespace umac_test
