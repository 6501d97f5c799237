// The send engine (set-up, scatter-gather mapping in order, segments) and
// send completion, cancel and flush.
#include <gtest/gtest.h>

#include <algorithm>

#include "ndis/extsta/sta_ccx_iapp.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_data_path.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/data_path_fixture.h"

namespace ndis_test {
namespace {

// Fixture for the send tests. The scripted vap records what it is handed, tx_starts keeps each
// start attempt, and tx_started holds the frames the device layer took until a test completes
// them.
class SendEngine : public DataPathTest {
protected:
    // The vap hands every frame to the device layer, which maps it.
    void map_on_send()
    {
        // Returning map_tx's own result lets a mapping failure travel back to the sender as the
        // vap's answer.
        vs().answer = [this](ieee80211_vap*, wbuf* buf) -> int32_t {
            return buf->methods->map_tx(a_->Hw->BusInfo, buf, 0, nullptr);
        };
    }
    // Completes what the device layer took, with the status word.
    void complete_started(uint32_t status)
    {
        // The list is swapped out before the loop, so a frame started while these are being
        // released cannot disturb the iteration and stays in tx_started for a later call.
        std::vector<wbuf*> frames;
        frames.swap(vs().tx_started);
        for (wbuf* b : frames) {
            // The status has to be stored before the release, which gives the frame up for
            // completion. The pass after the loop is what carries the completions to the host.
            b->status = status;
            MpWbufRelease(b);
        }
        tx_pass();
    }
    void TearDown() override
    {
        // Frames still held by the pretend device are completed before the base teardown runs. a_
        // is null when a test never brought the adapter up through the fixture.
        if (a_)
            complete_started(0);
        // The delivery mode belongs to the simulated platform, not to the fixture, so a test that
        // chose Later would otherwise pass it on to the next one.
        plat::sg_set_delivery(plat::SgDelivery::Inside);
        DataPathTest::TearDown();
    }
    // Identifies each start attempt, refused ones included, by reading byte 33 of its first
    // segment through the DMA address. An attempt without segments yields 0.
    std::vector<uint32_t> tx_tx_ids()
    {
        std::vector<uint32_t> ids;
        for (const auto& c : vs().tx_starts) {
            uint8_t b = 0;
            if (!c.segments.empty())
                plat::dma_read((uint32_t)c.segments[0].first + 33, &b, 1);
            ids.push_back(b);
        }
        return ids;
    }
};

// The payload begins at offset 32 of the frame, so n, its second byte, lies at offset 33. That is
// where tx_tx_ids and the head[33] checks look for it.
host::SendFrame numbered(uint8_t n) { return frame_of(data_frame(0x01, 0x0800, {0x45, n, 0, 0})); }

/* ---- set-up ------------------------------------------------------------------------------------- */

struct SetupCase {
    const char* desc;
    ULONG descriptors;
    std::set<uint32_t> failing;       // HwTxInit counts that run out of resources
    std::vector<uint64_t> attempts;   // HwTxInit counts asked
    NDIS_STATUS result;
};

class EngineSetup : public SendEngine, public ::testing::WithParamInterface<SetupCase> {};

// HwTxInit is asked for the descriptor count plus 40. A refusal halves the count and tries again,
// as long as the half is at least 64.
TEST_P(EngineSetup, NoResourcesHalvesTheDescriptorsWhileAtLeast64)
{
    const SetupCase& c = GetParam();
    table().tx_init_fail_counts = c.failing;
    // The count is overwritten from inside initialisation, because the adapter context does not
    // carry the test's value before then and the send engine reads it later in the same call.
    mp().on_call = [&](const std::string& name) {
        if (name == "StaAdhocInitialize")
            static_cast<MP_ADAPTER*>(adapter_->context())->Send.DescriptorCount = c.descriptors;
    };
    ASSERT_EQ(STATUS_SUCCESS, load());
    add();
    EXPECT_EQ(c.result, host_->initialize(adapter_));
    // The hook refers to locals of this body, so it is removed before they go out of scope.
    mp().on_call = nullptr;
    std::vector<uint64_t> asked;
    for (const auto& call : dev().calls)
        if (call.op == "tx_init")
            asked.push_back(call.args[0]);
    EXPECT_EQ(c.attempts, asked);
    EXPECT_TRUE(adapter_->error_log().empty()) << "the device's refusal is not logged";
}

// Starting from 512, the counts 512, 256, 128 and 64 ask for 552, 296, 168 and 104; the next half,
// 32, is below 64 and ends the attempts. Starting from 100, the half is 50, so 140 is the only
// request.
const SetupCase kSetupCases[] = {
    {"512 never fits", 512, {552, 296, 168, 104}, {552, 296, 168, 104}, NDIS_STATUS_RESOURCES},
    {"512 fits at 64", 512, {552, 296, 168}, {552, 296, 168, 104}, NDIS_STATUS_SUCCESS},
    {"100 tries once", 100, {140}, {140}, NDIS_STATUS_RESOURCES},
};
INSTANTIATE_TEST_SUITE_P(Table, EngineSetup, ::testing::ValuesIn(kSetupCases));

TEST_F(SendEngine, AFailed17thBufferFreesTheSixteenAndSkipsTheDevice)
{
    plat::fail_shared_memory_of_size(0x10000);   // no shared blocks: each buffer has its own area
    // With the large blocks refused, each buffer is one allocation, so failing the 17th allocation
    // fails the 17th buffer.
    plat::fail_nth_shared_memory(17);
    up();
    plat::fail_shared_memory_of_size(0);
    std::vector<uint64_t> asked;
    for (const auto& call : dev().calls)
        if (call.op == "tx_init")
            asked.push_back(call.args[0]);
    // A failed buffer halves the count just as a refusal by the device does, so the single request
    // seen is 256 + 40 = 296.
    EXPECT_EQ((std::vector<uint64_t>{256 + 40}), asked) << "the first attempt never reached HwTxInit";
    // Unlike a refusal by HwTxInit, running out of buffer memory leaves one entry in the error
    // log, even though the smaller attempt succeeds.
    ASSERT_EQ(1u, adapter_->error_log().size());
    EXPECT_EQ(0xC0001389u, adapter_->error_log()[0].code);
    // The sixteen areas of the failed attempt are back: the teardown's leak check.
}

/* ---- mapping --------------------------------------------------------------------------------------- */

TEST_F(SendEngine, AListDeliveredInsideTheMappingCallIsSubmittedByIt)
{
    up();
    map_on_send();
    // No completion pass is run before the next check: the send call alone must take the frame
    // through mapping to the device.
    path().send({numbered(1)});
    ASSERT_EQ(1u, vs().tx_starts.size());
    EXPECT_EQ(DISPATCH_LEVEL, vs().tx_starts[0].irql);
    complete_started(0);
    ASSERT_EQ(1u, path().completions().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().completions()[0].status);
    EXPECT_EQ(0u, plat::sg_lists_outstanding()) << "the list is freed at completion";
}

TEST_F(SendEngine, OneMappedBeforeAnEarlierOneWaitsForIt)
{
    up();
    map_on_send();
    plat::sg_set_delivery(plat::SgDelivery::Later);
    path().send({numbered(1), numbered(2)});
    ASSERT_EQ(2u, plat::sg_held());
    // The later list is delivered first. Taking index 1 before index 0 also keeps the remaining
    // index valid.
    plat::sg_deliver(1);
    EXPECT_TRUE(vs().tx_starts.empty()) << "the second waits for the first";
    plat::sg_deliver(0);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), tx_tx_ids());
}

TEST_F(SendEngine, SegmentsSkipTheDataOffsetIntoTheMdl)
{
    up();
    map_on_send();
    const auto frame = data_frame(0x01, 0x0800, {0x45, 9, 0, 0});
    // The frame starts 20 bytes into its MDL. The one segment must begin at the frame's first byte
    // and have the frame's length, so neither the skipped bytes nor an MDL-sized length reaches
    // the device.
    path().send({frame_at_offset(frame, 20)});
    ASSERT_EQ(1u, vs().tx_starts.size());
    const auto& segs = vs().tx_starts[0].segments;
    ASSERT_EQ(1u, segs.size());
    EXPECT_EQ(frame.size(), segs[0].second);
    std::vector<uint8_t> seen(segs[0].second);
    ASSERT_TRUE(plat::dma_read((uint32_t)segs[0].first, seen.data(), seen.size()));
    EXPECT_EQ(frame, seen);
}

TEST_F(SendEngine, NoTransmitBufferKeepsTheDescriptorFirst)
{
    up();
    map_on_send();
    bool full = true;
    vs().tx_start_answer = [&](wbuf*) -> int32_t { return full ? NDIS_STATUS_RESOURCES : 0; };
    path().send({numbered(1), numbered(2)});
    // Sending frame 1 tries it once and is refused. Mapping frame 2 runs the queue again, which
    // starts at frame 1, is refused again and stops there, so 2 is not attempted.
    EXPECT_EQ((std::vector<uint32_t>{1, 1}), tx_tx_ids()) << "the first tried again, the second behind it";
    full = false;
    MpProcessPendingSendsAtDispatch(a_);
    // The two refused attempts stay in the record; the new run adds 1 and then 2, giving 1, 1, 1,
    // 2.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 2}), tx_tx_ids());
}

TEST_F(SendEngine, MoreThan64ElementsFailTheFrameWithoutOverrun)
{
    up();
    map_on_send();
    host::SendFrame f;
    // One MDL for the frame and 64 of a single byte make 65 elements, one more than the limit.
    f.mdls.push_back(data_frame(0x01, 0x0800));
    for (int i = 0; i < 64; i++)
        f.mdls.push_back({(uint8_t)i});
    path().send({f});
    EXPECT_TRUE(vs().tx_starts.empty());
    // The failed frame is reported through the completion pass, so that has to run before the
    // completions are examined.
    tx_pass();
    ASSERT_EQ(1u, path().completions().size());
    EXPECT_EQ(NDIS_STATUS_FAILURE, path().completions()[0].status);
}

// The device layer may complete a frame before its transmit start returns
// (its completion runs on another processor): the frame completes once.
TEST_F(SendEngine, AFrameCompletedBeforeTheDeviceCallReturnsCompletesOnce)
{
    up();
    map_on_send();
    // Releases the frame inside the start call, so the send path gets control back when the frame
    // is no longer its own to touch.
    vs().tx_start_answer = [](wbuf* b) -> int32_t {
        b->status = 0;
        MpWbufRelease(b);
        return 0;
    };
    path().send({numbered(1), numbered(2)});
    // The recorder still lists both frames; left there, the teardown would release them a second
    // time.
    vs().tx_started.clear();   // already completed
    tx_pass();
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), completed_ids());
    for (const auto& c : path().completions())
        EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status);
}

// The transmit-completion pass (which runs the mapping and ready queues) in
// a loop on one processor while the other sends: a frame bound or mapped
// while the other side holds a queue's runner is still handed down, once.
struct PassLoop {
    MP_ADAPTER* adapter;
    // Set by the test with an interlocked exchange and read with acquire semantics by the thread,
    // which leaves its loop on the first non-zero value.
    volatile LONG stop;
};

// Each pass runs at DISPATCH_LEVEL, and the IRQL is lowered between passes. The short stall leaves
// gaps, so the sender meets the pass at varying points.
void run_completion_passes(PVOID context)
{
    auto* loop = (PassLoop*)context;
    while (!ReadAcquire(&loop->stop)) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleTxComplete(loop->adapter);
        KeLowerIrql(old);
        KeStallExecutionProcessor(1);
    }
}

TEST_F(SendEngine, AFrameSentBesideTheCompletionPassIsHandedDownOnce)
{
    up();
    map_on_send();
    for (uint8_t i = 0; i < 100; i++) {
        PassLoop loop{a_, 0};
        PVOID thread = kel_test::start_system_thread(run_completion_passes, &loop);
        ASSERT_NE(nullptr, thread);
        path().send({numbered(i)});
        InterlockedExchange(&loop.stop, 1);
        // loop lives on this iteration's stack, so the thread must have ended before it goes out
        // of scope. Waiting also lets a hand-down begun by the thread finish before the count is
        // checked.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        // tx_starts grows across the iterations, so exactly i + 1 entries rules out both a lost
        // frame and one handed down twice.
        ASSERT_EQ(i + 1u, vs().tx_starts.size()) << "frame " << (int)i << " reached the device";
        complete_started(0);
    }
    EXPECT_EQ(100u, path().completions().size());
}

/* ---- completion, cancel, flush ----------------------------------------------------------------------- */

TEST_F(SendEngine, ThreeNblsOfOneCancelIdAmidOthersAreAbortedAndTheOthersKeepTheirOrder)
{
    up();
    // With traffic disallowed the frames stay in the port's queue, where cancel can find them.
    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    std::vector<host::SendFrame> fs;
    PVOID id = (PVOID)0x5A;
    for (uint8_t i = 1; i <= 6; i++) {
        fs.push_back(numbered(i));
        // Frames 2, 4 and 6 carry the id, so cancelling has to unlink entries from between others
        // and also the tail.
        if (i % 2 == 0)
            fs.back().cancel_id = id;
    }
    path().send(fs);
    path().cancel(id);
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 6}), completed_ids());
    EXPECT_EQ(3u, path().completion_calls()) << "each on its own";
    for (const auto& c : path().completions())
        EXPECT_EQ((NDIS_STATUS)0xC001000C, c.status);
    EXPECT_EQ(3u, port0()->QueuedSends);
    path().cancel((PVOID)0x77);
    EXPECT_EQ(3u, path().completions().size()) << "an unknown id cancels nothing";
    vs().traffic_allowed = [](ieee80211_vap*) { return 1; };
    MpProcessPendingSendsAtDispatch(a_);
    // map_on_send is not used here, so the survivors are seen as the vap receives them, in the
    // order 1, 3, 5.
    ASSERT_EQ(3u, vs().calls.size());
    EXPECT_EQ(1u, vs().calls[0].head[33]);
    EXPECT_EQ(3u, vs().calls[1].head[33]);
    EXPECT_EQ(5u, vs().calls[2].head[33]);
}

TEST_F(SendEngine, TheAlwaysSuccessSwitchReportsAFailedFrameAsSent)
{
    up();
    a_->Send.AlwaysSuccess = 1;
    path().send({numbered(1)});
    // Sampled after the send and before the completion, which shows that FramesSent goes up when
    // the frame completes.
    const ULONGLONG sent = a_->Send.FramesSent;
    complete_held(0x1);
    ASSERT_EQ(1u, path().completions().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().completions()[0].status);
    EXPECT_EQ(sent + 1, a_->Send.FramesSent);
    // With the switch off, the same device status must come out as a failure, so the success above
    // was the switch's doing.
    a_->Send.AlwaysSuccess = 0;
    path().send({numbered(2)});
    complete_held(0x1);
    EXPECT_EQ(NDIS_STATUS_FAILURE, path().completions()[1].status);
}

TEST_F(SendEngine, AFlushAfterSurpriseRemovalCompletesWithClosing)
{
    up();
    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    path().send({numbered(1), numbered(2)});
    ASSERT_EQ(2u, port0()->QueuedSends);
    path().surprise_remove();
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), completed_ids());
    for (const auto& c : path().completions())
        EXPECT_EQ((NDIS_STATUS)0xC0010002, c.status);
    EXPECT_EQ(0u, port0()->QueuedSends);
    // Queued frames count as outstanding from the time they are accepted, so the flush has to
    // bring both counters to zero.
    EXPECT_EQ(0, port0()->OutstandingSends);
    path().send({numbered(3)});
    EXPECT_EQ((NDIS_STATUS)0xC0010002, status_of(3)) << "later sends are refused";
}

/* ---- the station's IAPP pool ------------------------------------------------------------------------ */

// A packet taken from the station's IAPP pool with the companion's
// identifier and the retry count the transmit hook stored.
struct PooledPacket {
    // Nothing here returns the packet: once taken, it goes back to the pool only through the
    // driver's send completion.
    PNET_BUFFER_LIST nbl;
    PooledPacket(MP_PORT* port, uint64_t id, uint8_t retries)
        : nbl(StaCcxIappPoolGet(StaCcxIappPoolOf(port)))
    {
        nbl->ProtocolReserved[0] = (PVOID)(uintptr_t)id;
        nbl->ProtocolReserved[1] = (PVOID)(uintptr_t)retries;
    }
};

// The packets on the port's free list, in list order.
std::vector<PNET_BUFFER_LIST> free_packets(MP_PORT* port)
{
    std::vector<PNET_BUFFER_LIST> out;
    for (PNET_BUFFER_LIST n = StaCcxIappPoolOf(port)->FreeList; n; n = n->Next)
        out.push_back(n);
    return out;
}

bool in_pool(MP_PORT* port, PNET_BUFFER_LIST nbl)
{
    const auto f = free_packets(port);
    return std::find(f.begin(), f.end(), nbl) != f.end();
}

// Reads eight bytes, least significant first, by starting at at + 7 and shifting down to at. The
// caller makes sure that b reaches that far.
uint64_t le64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[at + i];
    return v;
}

struct IappCase {
    const char* desc;
    uint8_t retries;
    NDIS_STATUS reason;
    uint32_t flags;
};

class IappCompletion : public SendEngine, public ::testing::WithParamInterface<IappCase> {};

TEST_P(IappCompletion, ReportsTheTransmitStatusAndReturnsToThePool)
{
    up();
    const IappCase& c = GetParam();
    PooledPacket p(port0(), 0x1122334455667788ull, c.retries);
    ASSERT_EQ(4u, free_packets(port0()).size());
    // Completing the packet directly bypasses the send path, so the test supplies what completion
    // relies on: the owning port in Scratch and one outstanding send, which completion takes back
    // to 0.
    p.nbl->Scratch = port0();
    InterlockedIncrement(&port0()->OutstandingSends);
    MpSendCompleteNbls(p.nbl, 0, c.reason);

    EXPECT_EQ(0u, path().completion_calls()) << "never to NDIS";
    const auto reports = ccx_reports(adapter_->indications());
    ASSERT_EQ(1u, reports.size());
    const auto& r = reports[0];
    EXPECT_EQ(1u, r.report_class);
    EXPECT_EQ(6u, r.type);
    ASSERT_EQ(48u, r.data.size());
    EXPECT_EQ(0x1122334455667788ull, le64(r.data, 0));
    // The flags are a little-endian 32-bit value at offset 8, after the eight-byte identifier; the
    // retry count is the byte at offset 40.
    EXPECT_EQ(c.flags, (uint32_t)(r.data[8] | r.data[9] << 8 | r.data[10] << 16 | r.data[11] << 24));
    EXPECT_EQ(c.retries, r.data[40]);
    EXPECT_EQ(5u, free_packets(port0()).size());
    EXPECT_TRUE(in_pool(port0(), p.nbl));
    EXPECT_EQ(nullptr, p.nbl->ProtocolReserved[0]) << "identifier cleared for the next use";
    EXPECT_EQ(nullptr, p.nbl->ProtocolReserved[1]);
    EXPECT_EQ(0, port0()->OutstandingSends);
}

// The flags combine two independent findings. A retry count of 13 sets 0x1, while 12 does not;
// reason 5 sets 0x2 and the other failures set 0x4. Thirteen retries with reason 2 therefore give
// 0x1 | 0x4 = 0x5.
const IappCase kIappCases[] = {
    {"sent", 0, NDIS_STATUS_SUCCESS, 0},
    {"twelve retries", 12, NDIS_STATUS_SUCCESS, 0},
    {"the retry limit reached", 13, NDIS_STATUS_SUCCESS, 0x1},
    {"reason 5", 0, 5, 0x2},
    {"failed transmission", 0, 2, 0x4},
    {"flushed while paused", 0, (NDIS_STATUS)0xC023002A, 0x4},
    {"limit and failure", 13, 2, 0x5},
};
INSTANTIATE_TEST_SUITE_P(Table, IappCompletion, ::testing::ValuesIn(kIappCases));

TEST_F(SendEngine, AFlushGivesNdisItsOwnThenRecyclesEveryPooledPacket)
{
    up();
    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    PooledPacket p1(port0(), 1, 0), p2(port0(), 2, 0);
    // Host frames and pooled packets alternate in the queue, so the flush has to sort a mixed
    // chain into those for NDIS and those for the pool.
    path().send({numbered(1)});
    MPSendNetBufferLists(a_, p1.nbl, 0, 0);
    path().send({numbered(2)});
    MPSendNetBufferLists(a_, p2.nbl, 0, 0);
    ASSERT_EQ(4u, port0()->QueuedSends);
    ASSERT_EQ(3u, free_packets(port0()).size());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().pause());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), completed_ids());
    // The two host frames go back chained in a single call, unlike cancelled frames, which are
    // completed one by one.
    EXPECT_EQ(1u, path().completion_calls());
    EXPECT_EQ(5u, free_packets(port0()).size());
    EXPECT_TRUE(in_pool(port0(), p1.nbl) && in_pool(port0(), p2.nbl))
        << "two pooled packets of one port both come back";
    EXPECT_EQ(2u, ccx_reports(adapter_->indications()).size());
    EXPECT_EQ(0, port0()->OutstandingSends);
}

TEST_F(SendEngine, ARefusedPooledPacketGoesBackToItsPool)
{
    up();
    // The port is paused before anything is sent, so both packets are refused on entry and never
    // queued.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().pause());
    PooledPacket p(port0(), 7, 0);
    MPSendNetBufferLists(a_, p.nbl, 0, 0);
    path().send({numbered(1)});
    EXPECT_EQ((NDIS_STATUS)0xC023002A, status_of(1)) << "the host's own frame is refused to NDIS";
    // The single call is for the host's frame; the pooled packet was refused first and must not
    // have added one.
    EXPECT_EQ(1u, path().completion_calls());
    EXPECT_TRUE(in_pool(port0(), p.nbl));
    ASSERT_EQ(1u, ccx_reports(adapter_->indications()).size());
    EXPECT_EQ(0x4, ccx_reports(adapter_->indications())[0].data[8]) << "not sent";
    EXPECT_EQ(0, port0()->OutstandingSends);
}

}  // namespace
}  // namespace ndis_test
