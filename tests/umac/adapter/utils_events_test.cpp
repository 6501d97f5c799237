// Protocol utilities (header sizes, deferred calls, the node-count width
// rule), the vap's transmit/receive event registry and the completion of
// transmitted frames.
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/umac/adapter/txrx_fixture.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/proto/ieee80211_utils.h"

namespace adapter_test {
namespace {

// One row per header layout: the first two frame bytes, and the header length without and with
// rounding up to a multiple of four.
struct HdrSizeCase {
    const char* desc;
    uint8_t fc0;
    uint8_t fc1;
    uint32_t plain;
    uint32_t padded;
};

// The base is 24 bytes; a fourth address adds 6 and a QoS field 2. QoS data with both DS bits set
// (0x03) is therefore 24 + 6 + 2 = 32 and needs no padding, while four addresses alone make 30,
// padded to 32. ACK and CTS have just 10 bytes, padded to 12.
const HdrSizeCase kHdrSizes[] = {
    {"data", 0x08, 0x02, 24, 24},
    {"qos data", 0x88, 0x02, 26, 28},
    {"qos data four addresses", 0x88, 0x03, 32, 32},
    {"data four addresses", 0x08, 0x03, 30, 32},
    {"management", 0x80, 0x00, 24, 24},
    {"ack", 0xD4, 0x00, 10, 12},
    {"cts", 0xC4, 0x00, 10, 12},
    {"rts", 0xB4, 0x00, 16, 16},
    {"ps-poll", 0xA4, 0x00, 16, 16},
};

class HeaderSize : public ::testing::TestWithParam<HdrSizeCase> {};

TEST_P(HeaderSize, PlainAndPaddedByFrameKind)
{
    const HdrSizeCase& c = GetParam();
    // Two bytes are enough, because the length follows from the frame control field alone. Reading
    // further into the header would run past this array.
    uint8_t hdr[2] = {c.fc0, c.fc1};
    ieee80211_radio ic{};
    EXPECT_EQ(c.plain, ieee80211_hdrsize_any(hdr));
    EXPECT_EQ(c.plain, ieee80211_hdrsize_any_padded(&ic, hdr)) << "no padding without the radio flag";
    ic.ic_flags |= IEEE80211_F_DATAPAD;
    EXPECT_EQ(c.padded, ieee80211_hdrsize_any_padded(&ic, hdr));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderSize, ::testing::ValuesIn(kHdrSizes),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "ps-poll" becomes "ps_poll". Descriptions must stay
                             // unique after the replacement.
                             std::string s = info.param.desc;
                             for (char& ch : s)
                                 if (ch == ' ' || ch == '-')
                                     ch = '_';
                             return s;
                         });

class Utilities : public DataPathTest {};

// The callback is a plain function, so its results go into globals, and each test has to reset the
// run count before using it.
int g_deferred_runs = 0;
void* g_deferred_item = nullptr;
void deferred(void* arg, void* item)
{
    // Adding the argument's value instead of 1 shows that the argument arrived as well as that the
    // call ran.
    g_deferred_runs += *static_cast<int*>(arg);
    g_deferred_item = item;
}

TEST_F(Utilities, DeferredCallRunsAtOnceWhileHaltingElseFromAWorkItem)
{
    // The queued call reads this local through its pointer, so the queue must be run before the
    // test returns.
    int one = 1;
    g_deferred_runs = 0;
    kel_fake::frame_deps().halting = true;
    EXPECT_EQ(0, ieee80211_run_or_defer(&bus_, deferred, &one));
    EXPECT_EQ(1, g_deferred_runs) << "synchronous in the caller's context";
    EXPECT_EQ(nullptr, g_deferred_item);

    kel_fake::frame_deps().halting = false;
    EXPECT_EQ(0, ieee80211_run_or_defer(&bus_, deferred, &one));
    EXPECT_EQ(1, g_deferred_runs) << "not yet: queued";
    // Runs the queued work, taking the count from 1 to 2.
    plat::quiesce();
    EXPECT_EQ(2, g_deferred_runs);
}

TEST_F(Utilities, DeferredCallWithoutAWorkItemRunsNothing)
{
    int one = 1;
    g_deferred_runs = 0;
    // Each pass lets a different allocation fail, so both the first step and the undoing of it
    // after the second are covered.
    for (uint64_t n : {1u, 2u}) {   // the work item, then the call's record
        plat::fail_nth_allocation(n);
        EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_run_or_defer(&bus_, deferred, &one)) << n;
        plat::clear_failure_injection();
    }
    // A call left queued by a failed attempt would run here and raise the count.
    plat::quiesce();
    EXPECT_EQ(0, g_deferred_runs);
}

// A reserved call made ready once runs for every queueing without
// allocating, a queueing while one waits adding nothing, and may free
// itself from its function.
struct Reserved {
    // Kept here so that the function can queue or free its own call through its argument.
    ieee80211_reserved_call* call = nullptr;
    int runs = 0;
    bool requeue_in_run = false;   // once
    bool free_in_run = false;
};

void reserved_fn(void* arg, void* item)
{
    auto* r = static_cast<Reserved*>(arg);
    r->runs++;
    // A reserved call passes no work item to its function.
    EXPECT_EQ(nullptr, item);
    if (r->requeue_in_run) {
        // Queued while it runs (the event it delivers comes again): it runs again.
        r->requeue_in_run = false;
        // The flag is cleared before this, otherwise each run would queue another and the queue
        // would never become empty.
        EXPECT_EQ(0, ieee80211_reserved_call_queue(r->call));
    }
    if (r->free_in_run) {
        // The pointer is cleared after the free, so that the test can see it happened and nothing
        // uses the freed call.
        ieee80211_reserved_call_free(r->call);
        r->call = nullptr;
    }
}

TEST_F(Utilities, ReservedCallRunsForEachQueueingWithoutAllocatingAndMayFreeItself)
{
    Reserved r;
    r.call = ieee80211_reserved_call_create(&bus_, reserved_fn, &r);
    ASSERT_NE(nullptr, r.call);
    // Blocked after the call has been made, so a queueing that needs one of these pools would
    // fail. The allocation count compared below covers the other pools too.
    for (ULONG tag : {KEL_POOL_TAG("Qwit"), KEL_POOL_TAG("NdWi"), KEL_POOL_TAG("KelH")})
        plat::fail_allocations_with_tag(tag, true);
    const uint64_t before = plat::allocation_count();
    EXPECT_EQ(0, ieee80211_reserved_call_queue(r.call));
    EXPECT_EQ(0, ieee80211_reserved_call_queue(r.call)) << "a second queueing before it ran";
    EXPECT_EQ(before, plat::allocation_count()) << "queueing allocates nothing";
    plat::quiesce();
    EXPECT_EQ(1, r.runs) << "the two queueings ran it once";
    // One queueing gives two runs, the second from inside the first, so the total goes from 1 to
    // 3.
    r.requeue_in_run = true;
    EXPECT_EQ(0, ieee80211_reserved_call_queue(r.call));
    plat::quiesce();
    EXPECT_EQ(3, r.runs) << "queued again from its own run";
    EXPECT_EQ(0, ieee80211_reserved_call_queue(r.call));
    // Set after the queueing and still in time, since the call does not run until plat::quiesce.
    r.free_in_run = true;
    plat::quiesce();
    plat::clear_failure_injection();
    EXPECT_EQ(4, r.runs) << "queued again once it had run";
    EXPECT_EQ(nullptr, r.call);
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_reserved_call_queue(nullptr)) << "none made";
}

TEST_F(Utilities, ReservedCallThatCannotBeMadeLeavesNothing)
{
    Reserved r;
    const size_t blocks = plat::outstanding_allocations();
    // Three attempts may be more than the creation has allocations. When it succeeds the call is
    // freed and the check skipped, since nothing failed in that pass.
    for (uint64_t n : {1u, 2u, 3u}) {
        plat::fail_nth_allocation(n);
        ieee80211_reserved_call* call = ieee80211_reserved_call_create(&bus_, reserved_fn, &r);
        // Also cancels a failure that was not used up, so that it cannot hit a later allocation.
        plat::clear_failure_injection();
        if (call) {
            ieee80211_reserved_call_free(call);
            continue;
        }
        EXPECT_EQ(blocks, plat::outstanding_allocations()) << n;
    }
}

int g_width = 1;
int g_to20 = 0, g_to40 = 0;
int get_width(ieee80211_radio*) { return g_width; }
void to20(ieee80211_radio*) { g_to20++; }
void to40(ieee80211_radio*) { g_to40++; }

TEST_F(Utilities, OneIntolerantStationLeavesFortyAndItsDepartureReturns)
{
    ieee80211_vap* ap = make_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* sta = make_peer(ap, kStaMac, 0x1 | IEEE80211_NODE_HT | IEEE80211_NODE_40_INTOLERANT);
    ic()->ic_cwm_get_width = get_width;
    ic()->ic_cwm_switch_to20 = to20;
    ic()->ic_cwm_switch_to40 = to40;
    g_to20 = g_to40 = 0;
    g_width = 1;
    ieee80211_update_chwidth_by_nodes(ic());
    EXPECT_EQ(1, g_to20);
    // The test plays the part of the switch to 20 MHz itself, because to20 does not change the
    // width reported.
    g_width = 0;
    ieee80211_update_chwidth_by_nodes(ic());
    EXPECT_EQ(0, g_to40) << "the intolerant station is still there";
    // Clearing the association ID is enough for the rule to treat the station as gone; the node
    // itself stays allocated for TearDown.
    sta->ni_associd = 0;
    ieee80211_update_chwidth_by_nodes(ic());
    EXPECT_EQ(1, g_to40);
    // The width still reads 0 and no intolerant station is left, the state that caused a switch a
    // moment ago. With the rule off the count must stay at 1.
    ic()->ic_flags |= IEEE80211_F_NO_CHWIDTH_RULE;
    ieee80211_update_chwidth_by_nodes(ic());
    EXPECT_EQ(1, g_to40) << "rule off";
}

/* ---- events ---------------------------------------------------------------------------- */

struct EventSeen {
    ieee80211_vap* vap;
    uint32_t type;
    uint32_t u;
    // 0 for handler_a and 1 for handler_b, so a record tells which function was called.
    int handler;
};
std::vector<EventSeen> g_events;
// The event's fields are copied out, because the event belongs to the deliverer and may be gone
// when the test looks.
void handler_a(ieee80211_vap* vap, ieee80211_txrx_event* ev, void*) { g_events.push_back({vap, ev->type, ev->u, 0}); }
void handler_b(ieee80211_vap* vap, ieee80211_txrx_event* ev, void*) { g_events.push_back({vap, ev->type, ev->u, 1}); }

class TxRxEvents : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        // The list is global and would otherwise still hold the events of an earlier test.
        g_events.clear();
        make_vap(IEEE80211_M_STA);
    }
};

TEST_F(TxRxEvents, FourSlotsThenNoResourcesAndReRegisteringReplacesTheMask)
{
    // A registration is identified by function and argument together, so five different addresses
    // make five registrations of the same function.
    int args[5];
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(0, ieee80211_vap_txrx_register_handler(vap_, handler_a, &args[i], 0x1));
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_vap_txrx_register_handler(vap_, handler_a, &args[4], 0x1));
    // Succeeds although the four slots are taken, because this pair already has one. Its mask
    // becomes 0x40 instead of 0x41.
    EXPECT_EQ(0, ieee80211_vap_txrx_register_handler(vap_, handler_a, &args[0], 0x40));
    // 0x40 matches the changed slot and not the other three, which still have 0x1. A second entry
    // for the pair would deliver twice.
    ieee80211_txrx_event ev{0x40, nullptr, 0};
    ieee80211_vap_txrx_deliver_event(vap_, &ev);
    EXPECT_EQ(1u, g_events.size()) << "one slot holds the pair, with the new mask";
    // The argument is registered but with the other function, and a match needs both.
    EXPECT_EQ(KEL_STATUS_NOT_FOUND, ieee80211_vap_txrx_unregister_handler(vap_, handler_b, &args[0]));
    EXPECT_EQ(0, ieee80211_vap_txrx_unregister_handler(vap_, handler_a, &args[0]));
    // The mask is the union over the slots in use: 0x41 before the removal, and 0x1 from the three
    // that remain.
    EXPECT_EQ(0x1u, vap_->iv_dp.handler_mask) << "the combined mask loses 0x40";
}

/* ---- completion ------------------------------------------------------------------------- */

class Completion : public TxRxEvents {
protected:
    // A management or data frame to the AP carrying a node reference.
    wbuf* frame(uint8_t fc0, const Mac& a1 = kApMac, uint32_t priority = 0)
    {
        Hdr h;
        h.fc0 = fc0;
        h.fc1 = 0x01;
        h.a1 = a1;
        h.a2 = kStaMac;
        h.a3 = kApMac;
        // A bare 24-byte header, which is why a success counts 24 bytes. As a stack frame its
        // final completion is recorded by the fake send engine.
        wbuf* b = stack_frame(header_bytes(h));
        // The completion drops this reference, so each frame has to bring its own.
        b->node = ieee80211_node_addref(bss_);
        b->priority = priority;
        return b;
    }
    // Returned by reference, so a test can clear the record of the current mode as well as read
    // it.
    ieee80211_dp_stats& phy() { return ic()->ic_dp.phy_stats[ic()->ic_curmode & 15]; }
    ieee80211_dp_stats& ucast() { return vap_->iv_dp.stats[0]; }
};

TEST_F(Completion, ABeaconRaisesNoEventCountsNothingAndIsReleased)
{
    // 0x60 covers both completion events, so an empty list means that none was raised and not that
    // nobody listened.
    ieee80211_vap_txrx_register_handler(vap_, handler_a, nullptr, 0x60);
    const ieee80211_tx_status ok{0, 0};
    ieee80211_tx_complete_wbuf(frame(0x80), &ok);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(0u, ucast().c[IEEE80211_DPS_TX_OK]);
    EXPECT_EQ(0u, phy().c[IEEE80211_PMS_TX_OK]);
    EXPECT_EQ(1u, port_.completed.size()) << "still reaches the OS completion";
    EXPECT_EQ(1u, kel_fake::wbuf_pool().completions.size()) << "and its owner";
}

struct RetryCase {
    uint32_t retries;
    uint64_t idx4;
    uint64_t idx5;
};

TEST_F(Completion, RetriesCountInThePerModeRecord)
{
    // The counters count frames and not retries: a frame with two retries adds one to each, and a
    // frame with one adds to the first alone.
    const RetryCase cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const RetryCase& c : cases) {
        // Starts every case from zero, so the expected values do not build up from case to case.
        phy() = ieee80211_dp_stats{};
        const ieee80211_tx_status ok{0, c.retries};
        ieee80211_tx_complete_wbuf(frame(0x08), &ok);
        EXPECT_EQ(c.idx4, phy().c[IEEE80211_PMS_TX_RETRY]) << c.retries;
        EXPECT_EQ(c.idx5, phy().c[IEEE80211_PMS_TX_MULTI_RETRY]) << c.retries;
        EXPECT_EQ(1u, phy().c[IEEE80211_PMS_TX_OK]);
        EXPECT_EQ(1u, phy().c[IEEE80211_PMS_TX_OK2]);
    }
}

TEST_F(Completion, AFailedFrameSetsItsCompletionBitAndCountsIndex18)
{
    ieee80211_vap_txrx_register_handler(vap_, handler_a, nullptr, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE);
    // The first member holds the status flags and the second the number of retries.
    const ieee80211_tx_status failed{IEEE80211_TX_ERROR, 0};
    ieee80211_tx_complete_wbuf(frame(0x08), &failed);
    EXPECT_EQ(1u, ucast().c[IEEE80211_DPS_TX_FAIL]);
    EXPECT_EQ(0u, phy().c[IEEE80211_PMS_TX_XRETRY]);
    ASSERT_EQ(1u, kel_fake::wbuf_pool().completions.size());
    EXPECT_EQ(1u, kel_fake::wbuf_pool().completions[0].status & 1);
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(1u, g_events[0].u) << "the event carries the status";

    // Both bits are set here. The excessive-retry bit decides where the failure is counted, so the
    // vap's counter stays at the 1 from the first frame.
    const ieee80211_tx_status xretry{IEEE80211_TX_ERROR | IEEE80211_TX_XRETRY, 0};
    ieee80211_tx_complete_wbuf(frame(0x08), &xretry);
    EXPECT_EQ(1u, phy().c[IEEE80211_PMS_TX_XRETRY]);
    EXPECT_EQ(1u, ucast().c[IEEE80211_DPS_TX_FAIL]) << "the second failure kind counts only in the mode record";
}

TEST_F(Completion, SuccessCountsBytesVoiceVideoAndTheApTimes)
{
    const ieee80211_tx_status ok{0, 0};
    // Moves the clock on, so the times stored by the completion differ from anything stored during
    // setup.
    plat::run_for_ms(5000);
    ieee80211_tx_complete_wbuf(frame(0x88, kApMac, 3), &ok);
    EXPECT_EQ(1u, ucast().c[IEEE80211_DPS_TX_OK]);
    EXPECT_EQ(24u, ucast().c[IEEE80211_DPS_TX_OK_BYTES]);
    // The first frame was sent with priority 3, the voice category, and raises this count by one.
    EXPECT_EQ(1, ic()->ic_dp.voice_video_count);
    EXPECT_EQ((uint32_t)os_get_timestamp_ms(), vap_->iv_dp.last_ap_frame_ms);
    EXPECT_EQ((uint32_t)os_get_timestamp_ms(), vap_->iv_dp.last_data_ms);
    ieee80211_tx_complete_wbuf(frame(0x08, kBroadcast), &ok);
    EXPECT_EQ(1u, phy().c[IEEE80211_PMS_TX_GROUP_OK]);
    // Group frames have their own record, stats[1], beside the unicast one in stats[0].
    EXPECT_EQ(1u, vap_->iv_dp.stats[1].c[IEEE80211_DPS_TX_OK]);
}

TEST_F(Completion, PowerManagementMarkAndActionFramesGetTheirEvents)
{
    ieee80211_vap_txrx_register_handler(vap_, handler_a, nullptr, 0x60);
    const ieee80211_tx_status ok{0, 0};
    wbuf* ps = frame(0x48);
    // The mark on the buffer selects the power-save event in place of the ordinary one, so this
    // frame adds a single event.
    ps->flags |= IEEE80211_WBUF_PWR_MGT;
    ieee80211_tx_complete_wbuf(ps, &ok);
    wbuf* action = frame(0xD0);
    action->flags |= IEEE80211_WBUF_ACTION;
    ieee80211_tx_complete_wbuf(action, &ok);
    // One event from the null frame and two from the action frame. An ASSERT, because the lines
    // below index the list.
    ASSERT_EQ(3u, g_events.size());
    EXPECT_EQ(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, g_events[0].type);
    EXPECT_EQ(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, g_events[1].type);
    EXPECT_EQ(IEEE80211_VAP_OUTPUT_EVENT_COMPLETE, g_events[2].type) << "an action frame twice";
}

int g_handler_calls = 0;
void complete_handler(ieee80211_vap*, wbuf*, void* arg, const uint8_t* a1, const uint8_t*, const uint8_t*,
                      const ieee80211_tx_status*)
{
    g_handler_calls++;
    // The handler is given the frame's own addresses, and the first is the receiver.
    EXPECT_EQ(0, std::memcmp(a1, kApMac.data(), 6));
    EXPECT_EQ(nullptr, arg);
}

TEST_F(Completion, TheBuffersOwnHandlerRunsForManagementAndNullFramesOnly)
{
    g_handler_calls = 0;
    const ieee80211_tx_status ok{0, 0};
    // An action, a null and a plain data frame. All three carry the handler, but the data frame
    // must not run it, so two calls are expected.
    for (uint8_t fc0 : {(uint8_t)0xD0, (uint8_t)0x48, (uint8_t)0x08}) {
        wbuf* b = frame(fc0);
        ieee80211_wbuf_set_complete_handler(b, complete_handler, nullptr);
        ieee80211_tx_complete_wbuf(b, &ok);
    }
    EXPECT_EQ(2, g_handler_calls);
}

TEST_F(Completion, TransmitDoneNotifyReachesRegisteredVapsOnlyForACountOfZero)
{
    ieee80211_vap_txrx_register_handler(vap_, handler_a, nullptr, IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY);
    // The function hands its argument back. A count of 3 means that frames are still outstanding,
    // so the registered vap hears nothing until it is called with 0.
    EXPECT_EQ(3, ieee80211_for_each_vap_status(ic(), 3));
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(0, ieee80211_for_each_vap_status(ic(), 0));
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY, g_events[0].type);
}

}  // namespace
}  // namespace adapter_test
