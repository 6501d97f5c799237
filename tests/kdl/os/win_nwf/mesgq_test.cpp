// Message queues: sending, the two delivery paths, drain and destroy.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/os_mesgq.h"
#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;

// Drives a message queue through init, send, drain and destroy, and judges it by what a recording
// handler saw. A send only stores the message and, if the queue was empty, schedules a run; the
// handler runs later, when a test lets the simulated platform go on with pump, quiesce or
// run_until_100ns. MesgqTest owns the queue and the recorder and slips a counter in front of the
// queue's schedule function. The parameterised suites repeat the same checks for timer delivery
// and for work-item modes 0 and 1. Several tests look at the state between send and delivery, so
// they restrict themselves to one processor to keep the run from starting early.
constexpr NTSTATUS kAlreadyScheduled = (NTSTATUS)0xC0232001;

struct Delivery {
    uint16_t type;
    uint16_t length;
    // Kept apart from the bytes, because an empty vector looks the same for a null pointer and for
    // a message of length 0.
    bool data_null;
    std::vector<uint8_t> data;
    KIRQL irql;
    bool holds_guarded_mutex;
    bool holds_second_mutex;
};

// Records every delivery and what the handler holds while it runs.
struct Recorder {
    // The handler reads this queue's mutex on each delivery, so it must point to the queue that is
    // delivering. A test with a queue of its own has to repoint it before sending.
    os_mesgq* queue = nullptr;
    MP_ADAPTER* adapter = nullptr;
    std::vector<Delivery> deliveries;
    // Called last in record_handler, when the delivery is already recorded, so a hook may block,
    // send again or even destroy the queue without losing the record.
    std::function<void(uint16_t type)> during;  // runs inside the handler
    int schedules = 0;
    // Null until init() succeeds; counting_schedule calls through it.
    os_mesgq_schedule_fn real_schedule = nullptr;
};

// The schedule function receives the queue and no context pointer, so counting_schedule finds its
// counter through this global. SetUp sets it and TearDown clears it.
Recorder* g_recorder = nullptr;

void record_handler(void* context, uint16_t type, uint16_t length, void* data)
{
    auto* r = (Recorder*)context;
    Delivery d{type, length, data == nullptr, {}, KeGetCurrentIrql(), false, false};
    // The bytes are copied because the slot goes back to the free list after delivery and a later
    // message may overwrite it.
    if (data)
        d.data.assign((uint8_t*)data, (uint8_t*)data + length);
    // Comparing the owner with the current thread tells "held by this handler" from "held by
    // somebody else"; just testing for an owner would accept both.
    d.holds_guarded_mutex = r->queue->dlv_mutex.Owner == KeGetCurrentThread();
    d.holds_second_mutex = r->adapter->SecondMutex.OwnerThread == KeGetCurrentThread();
    r->deliveries.push_back(d);
    if (r->during)
        r->during(type);
}

// Counts the schedule calls, then schedules as the queue would.
LONG counting_schedule(os_mesgq* queue)
{
    g_recorder->schedules++;
    return g_recorder->real_schedule(queue);
}

class MesgqTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, main_.osdev(), nullptr, nullptr, nullptr);
        bring_up(main_);
        recorder_.queue = &queue_;
        recorder_.adapter = &main_.adapter;
        g_recorder = &recorder_;
        plat::capture_debug_prints(true);
    }
    void TearDown() override
    {
        // After this a call to counting_schedule would dereference null, so sending has to be over
        // by the time a test body ends.
        g_recorder = nullptr;
        KdlTest::TearDown();
    }

    // Creates the queue with the recording handler and hooks the schedule function. A failed init
    // leaves the hook out, since there is no queue to send to.
    NTSTATUS init(uint32_t mesg_len, uint32_t count, uint32_t mode)
    {
        NTSTATUS s = OS_MESGQ_INIT(main_.osdev(), &queue_, mesg_len, count, record_handler, &recorder_, mode, 0);
        if (s == STATUS_SUCCESS) {
            // The original must be saved before it is replaced, or counting_schedule would end up
            // calling itself without end.
            recorder_.real_schedule = queue_.schedule;
            queue_.schedule = counting_schedule;
        }
        return s;
    }

    // Sends the characters without a terminating zero, so "one" has length 3. An empty text still
    // passes a non-null pointer with length 0.
    NTSTATUS send(uint16_t type, const std::string& text)
    {
        return OS_MESGQ_SEND(&queue_, type, (uint16_t)text.size(), text.data());
    }

    // Counts the captured prints that contain the fragment; a print that contains it twice counts
    // once.
    int prints_containing(const std::string& fragment)
    {
        int n = 0;
        for (const plat::DebugPrint& p : plat::debug_prints())
            if (p.text.find(fragment) != std::string::npos)
                n++;
        return n;
    }

    std::vector<uint16_t> delivered_types()
    {
        std::vector<uint16_t> t;
        for (const Delivery& d : recorder_.deliveries)
            t.push_back(d.type);
        return t;
    }

    os_mesgq queue_{};
    Recorder recorder_;
};

// ---- both delivery paths ------------------------------------------------------------

class MesgqModeTest : public MesgqTest, public ::testing::WithParamInterface<uint32_t> {};

// Three slots take messages 1 to 3 and the fourth send finds the free list empty. The later send
// of message 5 shows that delivery gives the slots back.
TEST_P(MesgqModeTest, SendBeyondTheCountFailsWithNoResourcesAndPrints)
{
    // A run on another processor could free a slot between the sends, and then the fourth one
    // would succeed.
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(8, 3, GetParam()));
    EXPECT_EQ(STATUS_SUCCESS, send(1, "a"));
    EXPECT_EQ(STATUS_SUCCESS, send(2, "b"));
    EXPECT_EQ(STATUS_SUCCESS, send(3, "c"));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, send(4, "d"));
    EXPECT_EQ(1, prints_containing("No more message queue buffers !!! \n"));
    // The refused send must not have raised the count to 4.
    EXPECT_EQ(3, queue_.num_queued);

    plat::quiesce();
    EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), delivered_types()) << "the lost message is not delivered";
    EXPECT_EQ(STATUS_SUCCESS, send(5, "e")) << "delivered slots are free again";
    plat::quiesce();
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqModeTest, ThreeSendsAreDeliveredInOrderByOneScheduledRun)
{
    // If a run emptied the queue between two sends, the next send would schedule again and the
    // count below would be 2.
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(8, 4, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(10, "one"));
    ASSERT_EQ(STATUS_SUCCESS, send(11, "two"));
    ASSERT_EQ(STATUS_SUCCESS, send(12, "three"));
    EXPECT_TRUE(recorder_.deliveries.empty()) << "delivery is deferred";
    // The first send finds the queue empty and schedules; the second and third join messages that
    // are already waiting for that run.
    EXPECT_EQ(1, recorder_.schedules);

    plat::quiesce();
    ASSERT_EQ((std::vector<uint16_t>{10, 11, 12}), delivered_types());
    EXPECT_EQ(std::string("two"), std::string(recorder_.deliveries[1].data.begin(), recorder_.deliveries[1].data.end()));
    EXPECT_EQ(5, recorder_.deliveries[2].length);
    EXPECT_EQ(1, recorder_.schedules);
    EXPECT_EQ(0, queue_.num_queued);

    ASSERT_EQ(STATUS_SUCCESS, send(13, "four"));
    EXPECT_EQ(2, recorder_.schedules) << "an empty queue schedules again";
    plat::quiesce();
    EXPECT_EQ(4u, recorder_.deliveries.size());
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqModeTest, MessageSentFromTheHandlerIsPickedUpBySameLoop)
{
    // No limit to one processor is needed here: the second message is sent by the handler itself,
    // so it cannot miss the running loop.
    ASSERT_EQ(STATUS_SUCCESS, init(4, 4, GetParam()));
    recorder_.during = [this](uint16_t type) {
        // Answers type 1 alone. A hook that also sent for type 2 would keep the loop supplied with
        // new messages forever.
        if (type == 1) {
            EXPECT_EQ(STATUS_SUCCESS, send(2, "x"));
        }
    };
    ASSERT_EQ(STATUS_SUCCESS, send(1, ""));
    plat::quiesce();
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), delivered_types());
    EXPECT_EQ(1, recorder_.schedules) << "the running loop took it; nothing was scheduled";
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqModeTest, ZeroSizeQueueCarriesTypesWithNullData)
{
    ASSERT_EQ(STATUS_SUCCESS, init(0, 2, GetParam()));
    // Calls the queue directly because send() would pass the string's non-null data pointer.
    ASSERT_EQ(STATUS_SUCCESS, OS_MESGQ_SEND(&queue_, 7, 0, nullptr));
    plat::quiesce();
    ASSERT_EQ(1u, recorder_.deliveries.size());
    EXPECT_EQ(7, recorder_.deliveries[0].type);
    EXPECT_EQ(0, recorder_.deliveries[0].length);
    EXPECT_TRUE(recorder_.deliveries[0].data_null);
    OS_MESGQ_DESTROY(&queue_);
}

// With slots of 4 bytes, 5 bytes are refused and exactly 4 still fit. The queue has a single slot,
// so if the refused send had kept it, the second send would fail.
TEST_P(MesgqModeTest, OversizeMessageIsRefusedAndTakesNoSlot)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 1, GetParam()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, send(1, "12345"));
    EXPECT_EQ(0, queue_.num_queued);
    EXPECT_EQ(0, recorder_.schedules);
    EXPECT_EQ(STATUS_SUCCESS, send(2, "1234")) << "the only slot is still free";
    plat::quiesce();
    EXPECT_EQ((std::vector<uint16_t>{2}), delivered_types());
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqModeTest, DrainWithoutCallbackDiscardsAndTheQueueSchedulesAgain)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(4, 3, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    ASSERT_EQ(STATUS_SUCCESS, send(2, "b"));
    // With a null callback the two waiting messages are dropped unseen. A run is already scheduled
    // at this point, and it must find an empty queue.
    os_mesgq_drain(&queue_, nullptr);
    EXPECT_EQ(0, queue_.num_queued);
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());

    // Two of the three slots were in use before the drain, so three sends in a row succeed only if
    // both came back.
    ASSERT_EQ(STATUS_SUCCESS, send(3, "c"));
    ASSERT_EQ(STATUS_SUCCESS, send(4, "d"));
    ASSERT_EQ(STATUS_SUCCESS, send(5, "e")) << "all three slots are free again";
    plat::quiesce();
    EXPECT_EQ((std::vector<uint16_t>{3, 4, 5}), delivered_types());
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqModeTest, DestroyWithPendingMessagesPrintsTheCountAndDiscardsThem)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(4, 3, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    ASSERT_EQ(STATUS_SUCCESS, send(2, "b"));
    OS_MESGQ_DESTROY(&queue_);
    // The same text is expected in timer mode, although it speaks of a work item.
    EXPECT_EQ(1, prints_containing("OS_MESGQ_DESTROY: Freeing WorkItem num_queued=2\n"));
    // Gives a run that was scheduled before the destroy the chance to show up; it must deliver
    // nothing.
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());
    EXPECT_EQ(nullptr, queue_.mesg_buf);
}

INSTANTIATE_TEST_SUITE_P(Modes, MesgqModeTest, ::testing::Values(0u, 1u, OS_MESGQ_DELIVERY_TIMER),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // GoogleTest needs names that are unique and made of letters and
                             // digits, so the modes become WorkItem0, WorkItem1 and Timer.
                             return info.param == OS_MESGQ_DELIVERY_TIMER ? std::string("Timer")
                                                                          : "WorkItem" + std::to_string(info.param);
                         });

// ---- timer delivery -------------------------------------------------------------------

TEST_F(MesgqTest, TimerModeDeliversFromZeroDelayTimerAtDispatch)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, OS_MESGQ_DELIVERY_TIMER));
    ASSERT_NE(nullptr, queue_.timer);
    // Read before the send so that the due time can be compared exactly: a delay of 0 ms makes the
    // timer due at this very instant.
    const int64_t sent_at = plat::now_100ns();
    ASSERT_EQ(STATUS_SUCCESS, send(1, "t"));
    plat::TimerInfo info = plat::timer_info(queue_.timer->NdisTimer);
    EXPECT_TRUE(info.queued);
    EXPECT_EQ(sent_at, info.due_100ns) << "armed for 0 ms";

    plat::run_until_100ns(sent_at);  // what falls due now, the clock stays
    ASSERT_EQ(1u, recorder_.deliveries.size());
    EXPECT_EQ(DISPATCH_LEVEL, recorder_.deliveries[0].irql);
    // A guarded mutex may not be acquired at DISPATCH_LEVEL, so the timer path has to deliver
    // without it.
    EXPECT_FALSE(recorder_.deliveries[0].holds_guarded_mutex);
    EXPECT_EQ(sent_at, plat::now_100ns()) << "no time had to pass";
    OS_MESGQ_DESTROY(&queue_);
}

TEST_F(MesgqTest, TimerModeDrainCancelsTheDeliveryTimer)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, OS_MESGQ_DELIVERY_TIMER));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "t"));
    ASSERT_TRUE(plat::timer_info(queue_.timer->NdisTimer).queued);
    // The drain must do more than empty the queue: the timer armed by the send has to be cancelled
    // too, both on the platform side and in the timer's own Armed flag.
    os_mesgq_drain(&queue_, nullptr);
    EXPECT_FALSE(plat::timer_info(queue_.timer->NdisTimer).queued) << "no delivery left to run";
    EXPECT_EQ(0, queue_.timer->Armed);
    OS_MESGQ_DESTROY(&queue_);
}

// The send succeeds because the message gets its slot, even though no timer can fire any more. The
// message stays counted until destroy discards it.
TEST_F(MesgqTest, TimerModeMessagesStayPendingOnceTheTimerServiceIsDown)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, OS_MESGQ_DELIVERY_TIMER));
    MpTimerThreadShutdown(&main_.adapter);
    EXPECT_EQ(STATUS_SUCCESS, send(1, "a"));
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());
    EXPECT_EQ(1, queue_.num_queued);
    OS_MESGQ_DESTROY(&queue_);
}

// ---- work-item delivery -----------------------------------------------------------------

class MesgqWorkItemTest : public MesgqTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MesgqWorkItemTest, DeliversAtPassiveHoldingGuardedMutexAndSecondMutex)
{
    // The pending flag has to be read as 1 after the send, before a worker on another processor
    // can clear it.
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    // The argument handed to the lock functions is the queue's own delivery mutex, which is the
    // one record_handler checks.
    EXPECT_EQ(&queue_.dlv_mutex, queue_.lock_arg);
    ASSERT_EQ(STATUS_SUCCESS, send(1, "w"));
    EXPECT_EQ(1, queue_.work.pending);
    plat::quiesce();
    ASSERT_EQ(1u, recorder_.deliveries.size());
    EXPECT_EQ(PASSIVE_LEVEL, recorder_.deliveries[0].irql);
    EXPECT_TRUE(recorder_.deliveries[0].holds_guarded_mutex);
    EXPECT_TRUE(recorder_.deliveries[0].holds_second_mutex);
    EXPECT_EQ(0, queue_.work.pending);
    EXPECT_EQ(nullptr, queue_.dlv_mutex.Owner) << "released after the handler";
    OS_MESGQ_DESTROY(&queue_);
}

// The flag is cleared before the loop, so that a message sent once the loop
// has found the queue empty schedules a run of its own instead of being
// taken for the run that is ending.
TEST_P(MesgqWorkItemTest, HandlersRunWithThePendingFlagAlreadyCleared)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    std::vector<LONG> seen;
    recorder_.during = [this, &seen](uint16_t) { seen.push_back((LONG)queue_.work.pending); };
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    ASSERT_EQ(STATUS_SUCCESS, send(2, "b"));
    plat::quiesce();
    // One entry for each of the two messages, and the flag was 0 during both.
    EXPECT_EQ((std::vector<LONG>{0, 0}), seen);
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqWorkItemTest, SchedulingWhileTheWorkItemIsPendingReturnsAlreadyScheduled)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(4, 3, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));  // work item queued, not run yet
    // Despite its name this call schedules the work item. The first send has already set the
    // pending flag, so a second request is turned down instead of queuing the item twice.
    EXPECT_EQ(kAlreadyScheduled, os_mesgq_drain_deferred(&queue_.work, &queue_));

    // A queue emptied by drain schedules again on the next send: the pending
    // run answers, printed with the scheduling message, and delivers it.
    os_mesgq_drain(&queue_, nullptr);
    // Removes the print of the first send, so that the count below covers just the second one.
    plat::clear_debug_prints();
    ASSERT_EQ(STATUS_SUCCESS, send(2, "b"));
    // The status is printed as a signed decimal, so 0xC0232001 appears as -1071439871. The message
    // is not lost by this answer: the run still pending from the first send delivers it.
    EXPECT_EQ(1, prints_containing("schedule_state_machine_low_priority: Scheduling WorkItem rc=" +
                                   std::to_string((int)kAlreadyScheduled) + " queued=1 num_queued=1\n"));
    plat::quiesce();
    EXPECT_EQ((std::vector<uint16_t>{2}), delivered_types());
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqWorkItemTest, RunWithoutThePendingFlagIsReported)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    plat::quiesce();
    plat::clear_debug_prints();
    // The run above has cleared the pending flag, so this direct call stands for a work item that
    // nobody scheduled. It prints STATUS_INVALID_PARAMETER and delivers nothing.
    os_mesgq_handler_low_priority(&queue_, queue_.work.work_item);  // no run was scheduled
    EXPECT_EQ(1, prints_containing("os_mesgq_handler_low_priority: rc=" +
                                   std::to_string((int)STATUS_INVALID_PARAMETER) + "\n"));
    EXPECT_EQ(1u, recorder_.deliveries.size());
    OS_MESGQ_DESTROY(&queue_);
}

TEST_P(MesgqWorkItemTest, WorkerStoppedRefusesTheRunAndLeavesTheFlagClear)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    // Stopped before the send, so that scheduling itself is refused. The sender still sees
    // success, and the failure appears only in the scheduling print.
    MpWorkerThreadShutdown(&main_.adapter);
    EXPECT_EQ(STATUS_SUCCESS, send(1, "a")) << "the message itself is queued";
    EXPECT_EQ(1, prints_containing("schedule_state_machine_low_priority: Scheduling WorkItem rc=" +
                                   std::to_string((int)STATUS_UNSUCCESSFUL)));
    // A flag left at 1 would make the next schedule answer "already scheduled" although no run is
    // coming.
    EXPECT_EQ(0, queue_.work.pending);
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());
    OS_MESGQ_DESTROY(&queue_);
}

// The handler blocks until a helper thread opens the gate; the destroy made
// meanwhile must not return (and free the slots) before the handler is done.
struct BlockingRun {
    // The running handler waits on this; it starts unsignalled and stays open once set.
    KEVENT gate;
    bool handler_entered = false;
    bool handler_left = false;
    int64_t opened_at = 0;
};
// The gate thread is started without a context and finds the run through this pointer.
BlockingRun* g_run = nullptr;

void open_gate_later(PVOID)
{
    LARGE_INTEGER delay;
    // A negative value is a relative time in units of 100 ns: 5 * 10000 units make 5 ms.
    delay.QuadPart = -5 * 10000;  // 5 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // Stamped before the event is set, because the handler and the waiting destroy may go on at
    // once and the test then reads this time.
    g_run->opened_at = plat::now_100ns();
    KeSetEvent(&g_run->gate, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_P(MesgqWorkItemTest, DestroyWaitsForTheRunningHandler)
{
    BlockingRun run;
    g_run = &run;
    KeInitializeEvent(&run.gate, NotificationEvent, FALSE);
    ASSERT_EQ(STATUS_SUCCESS, init(16, 2, GetParam()));
    recorder_.during = [&run](uint16_t) {
        run.handler_entered = true;
        // Blocking is allowed here because work-item delivery runs at PASSIVE_LEVEL.
        KeWaitForSingleObject(&run.gate, Executive, KernelMode, FALSE, nullptr);
        run.handler_left = true;
    };
    ASSERT_EQ(STATUS_SUCCESS, send(1, "payload"));
    ASSERT_EQ(STATUS_SUCCESS, send(2, "queued behind"));
    // Lets the worker run up to the closed gate. The two asserts that follow make sure the destroy
    // really begins in the middle of a handler.
    plat::pump();
    ASSERT_TRUE(run.handler_entered);
    ASSERT_FALSE(run.handler_left);

    // Started only when the handler is blocked, so the gate opens while the destroy is already
    // waiting.
    PVOID thread = kel_test::start_system_thread(open_gate_later, nullptr);
    ASSERT_NE(nullptr, thread);

    OS_MESGQ_DESTROY(&queue_);
    EXPECT_TRUE(run.handler_left) << "destroy returned while the handler still ran";
    EXPECT_GE(plat::now_100ns(), run.opened_at);
    // Message 2 was queued behind the blocked handler and is discarded, not delivered, once the
    // destroy has begun.
    EXPECT_EQ((std::vector<uint16_t>{1}), delivered_types()) << "the loop stops after the running handler";

    // The thread uses run, which lives on this stack frame, so it has to end before the test
    // returns.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    plat::quiesce();
    g_run = nullptr;
}

// A run handed to NDIS but held up (here by another holder of the adapter's
// second mutex) still refers to the queue: destroy waits until it has come
// and gone, and the late run delivers nothing.
struct MutexHolder {
    MP_ADAPTER* adapter;
    bool holding = false;
    int64_t released_at = 0;
};
// Hands the holder to the thread, which is started without a context.
MutexHolder* g_holder = nullptr;

void hold_second_mutex_for_5ms(PVOID)
{
    KeWaitForSingleObject(&g_holder->adapter->SecondMutex, Executive, KernelMode, FALSE, nullptr);
    // Set only once the wait has returned, so a test that sees it true knows the mutex is taken.
    g_holder->holding = true;
    LARGE_INTEGER delay;
    delay.QuadPart = -5 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // Taken before the release, since the held-up run and then the destroy can continue as soon as
    // the mutex is free. A later stamp could lie after the destroy's return.
    g_holder->released_at = plat::now_100ns();
    // A kernel mutex belongs to the thread that acquired it, so this thread must release it
    // itself.
    KeReleaseMutex(&g_holder->adapter->SecondMutex, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_P(MesgqWorkItemTest, DestroyWaitsForARunAlreadyHandedToNdis)
{
    MutexHolder holder{&main_.adapter};
    g_holder = &holder;
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    // The mutex must be taken before the send; otherwise the run would go through and deliver.
    PVOID thread = kel_test::start_system_thread(hold_second_mutex_for_5ms, nullptr);
    ASSERT_NE(nullptr, thread);
    plat::pump();
    ASSERT_TRUE(holder.holding);

    ASSERT_EQ(STATUS_SUCCESS, send(1, "late"));
    plat::pump();
    ASSERT_EQ(1, queue_.work.pending);
    // The flag is still 1 while the item is linked in no list: the run has left the adapter's work
    // list but has not reached the queue's handler.
    ASSERT_TRUE(IsListEmpty(&queue_.work.work_item->Links)) << "handed to NDIS, waiting for the mutex";

    OS_MESGQ_DESTROY(&queue_);
    EXPECT_GE(plat::now_100ns(), holder.released_at);
    // The stamp starts at 0, so this check proves that the holder released the mutex before the
    // destroy returned and gives the comparison above its meaning.
    EXPECT_NE(0, holder.released_at);
    EXPECT_TRUE(recorder_.deliveries.empty()) << "the late run found the queue going away";

    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    plat::quiesce();
    g_holder = nullptr;
}

TEST_P(MesgqWorkItemTest, DestroyTakesARunStillOnTheWorkListOffIt)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    ASSERT_FALSE(IsListEmpty(&queue_.work.work_item->Links)) << "queued, the worker has not run yet";
    // The simulated clock moves when a thread has to sleep or wait for time to pass, so an
    // unchanged reading shows that the destroy did not have to.
    const int64_t before = plat::now_100ns();
    OS_MESGQ_DESTROY(&queue_);
    EXPECT_EQ(before, plat::now_100ns()) << "nothing to wait for";
    EXPECT_EQ(0u, kdl_test::list_length(&main_.adapter.WorkList));
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());
}

// Timer mode is left out because these tests look at the work item. The instantiation also covers
// the tests of this suite defined further down, as GoogleTest combines them at registration.
INSTANTIATE_TEST_SUITE_P(Modes, MesgqWorkItemTest, ::testing::Values(0u, 1u));

// The destroyer holds the adapter's second mutex (as every work-item handler
// does), so the run handed to NDIS cannot come before the destroy returns and
// the owner frees the queue: the late run must not touch it.
TEST_P(MesgqWorkItemTest, DestroyByAHolderOfTheSecondMutexHandsTheLateRunItsWorkItem)
{
    // Allocated on the heap so that it can be freed while the run is still outstanding. It
    // bypasses init(), so its schedule calls are not counted.
    auto* queue = new os_mesgq{};
    ASSERT_EQ(STATUS_SUCCESS,
              OS_MESGQ_INIT(main_.osdev(), queue, 4, 2, record_handler, &recorder_, GetParam(), 0));
    recorder_.queue = queue;
    KeWaitForSingleObject(&main_.adapter.SecondMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, OS_MESGQ_SEND(queue, 1, 1, "x"));
    plat::pump();
    ASSERT_TRUE(IsListEmpty(&queue->work.work_item->Links)) << "handed to NDIS, waiting for the mutex";

    // This thread owns the mutex the run needs, so waiting for the run here would never end.
    OS_MESGQ_DESTROY(queue);
    // Freed before the mutex is released: the late run starts only after that, when any access to
    // the queue would hit freed memory.
    delete queue;
    KeReleaseMutex(&main_.adapter.SecondMutex, FALSE);
    plat::quiesce();
    EXPECT_TRUE(recorder_.deliveries.empty());
    // The world's teardown reports the work item if the late run left it.
}

TEST_P(MesgqWorkItemTest, DestroyAfterTheStoppingWorkerDroppedTheRunDoesNotWaitForIt)
{
    KEL_ONE_PROCESSOR_ONLY();  // the run must still sit on the work list
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    ASSERT_EQ(1, queue_.work.pending) << "queued on the work list";
    // Drops the run while the message stays queued. The destroy that follows must notice that
    // there is no run left to wait for.
    MpWorkerThreadShutdown(&main_.adapter);  // drops what it had not handed out
    const int64_t before = plat::now_100ns();
    OS_MESGQ_DESTROY(&queue_);
    EXPECT_EQ(before, plat::now_100ns()) << "no run is coming";
    EXPECT_TRUE(recorder_.deliveries.empty());
}

// Destroying from the queue's own handler is the owner's mistake: reported,
// and the loop returns nothing to the freed slots.
TEST_P(MesgqWorkItemTest, DestroyFromItsOwnHandlerIsReportedAsMisuse)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 2, GetParam()));
    recorder_.during = [this](uint16_t) { OS_MESGQ_DESTROY(&queue_); };
    // Has to come before the send, since the handler may run and cause the report right after it.
    expect_reports(true);
    ASSERT_EQ(STATUS_SUCCESS, send(1, "a"));
    // Queued before the handler's destroy begins (on two processors it may
    // already have begun: then refused); either way never delivered.
    const NTSTATUS second = send(2, "b");
    EXPECT_TRUE(second == STATUS_SUCCESS || second == STATUS_INSUFFICIENT_RESOURCES) << second;
    plat::quiesce();
    EXPECT_TRUE(reported("misuse: OS_MESGQ_DESTROY")) << ::testing::PrintToString(take_reports());
    EXPECT_EQ((std::vector<uint16_t>{1}), delivered_types());
}


// ---- creation ---------------------------------------------------------------------------

TEST_F(MesgqTest, SynchronousQueueIsRefusedWithNothingAllocated)
{
    // The allocation count is compared before and after, so a buffer left behind by the refused
    // init would show.
    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              OS_MESGQ_INIT(main_.osdev(), &queue_, 4, 4, record_handler, &recorder_, 1, OS_MESGQ_FLAG_SYNC));
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(MesgqTest, SynchronousSendIsNotSupported)
{
    ASSERT_EQ(STATUS_SUCCESS, init(4, 1, 1));
    // The single slot is free, so the refusal is not for want of room, and the count shows that no
    // slot was taken.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, os_mesgq_send_sync(&queue_, 1, 0, nullptr));
    EXPECT_EQ(0, queue_.num_queued);
    OS_MESGQ_DESTROY(&queue_);
}

TEST_F(MesgqTest, SlotsAreLaidOutAlignedAndOnTheFreeListInBufferOrder)
{
    ASSERT_EQ(STATUS_SUCCESS, init(5, 3, 1));
    int n = 0;
    uint8_t* expected = queue_.mesg_buf;
    for (os_mesg* m = queue_.free_head; m; m = m->next, n++) {
        EXPECT_EQ(expected, (uint8_t*)m);
        EXPECT_EQ(0u, (uintptr_t)m % alignof(os_mesg));
        // Rounds header plus 5 bytes up to the alignment. With a header of 16 bytes aligned to 8,
        // for example, (16 + 5 + 7) / 8 * 8 gives 24, so the next header starts aligned.
        expected += (sizeof(os_mesg) + 5 + alignof(os_mesg) - 1) / alignof(os_mesg) * alignof(os_mesg);
    }
    EXPECT_EQ(3, n);
    OS_MESGQ_DESTROY(&queue_);
}

TEST_F(MesgqTest, SlotCountWhoseSizeWouldWrapIsRefused)
{
    const size_t before = plat::outstanding_allocations();
    // The payload alone is 0xFFFF * 0x10000 = 0xFFFF0000 bytes and just fits in 32 bits. One more
    // byte for each slot reaches 2^32, so adding the slot headers would wrap to a small size.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, init(0xFFFF, 0x10000, 1));
    EXPECT_EQ(before, plat::outstanding_allocations());
}

struct InitFailureCase {
    const char* desc;
    uint32_t mode;
    ULONG failing_tag;  // 0: the slot buffer's allocation fails
};

class MesgqInitFailureTest : public MesgqTest, public ::testing::WithParamInterface<InitFailureCase> {};

// Makes one allocation of the init fail and checks that the ones before it are given back.
TEST_P(MesgqInitFailureTest, FailsWithNoResourcesAndLeavesNothingAllocated)
{
    const InitFailureCase& c = GetParam();
    const size_t before = plat::outstanding_allocations();
    // The slot buffer is the first allocation, so it is failed by its position. Failing the timer
    // or the work item by tag strikes after the buffer exists and so tests its release.
    if (c.failing_tag) {
        plat::fail_allocations_with_tag(c.failing_tag, true);
    } else {
        plat::fail_nth_allocation(1);
    }
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, init(8, 4, c.mode)) << c.desc;
    // Ends the injection before the test's teardown needs memory again.
    plat::clear_failure_injection();
    EXPECT_EQ(before, plat::outstanding_allocations()) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Unwind, MesgqInitFailureTest,
                         ::testing::Values(InitFailureCase{"slots, timer mode", OS_MESGQ_DELIVERY_TIMER, 0},
                                           InitFailureCase{"slots, work-item mode", 1, 0},
                                           InitFailureCase{"delivery timer", OS_MESGQ_DELIVERY_TIMER, KEL_POOL_TAG("Qwim")},
                                           InitFailureCase{"delivery work item", 1, KEL_POOL_TAG("Qwit")}));

}  // namespace
