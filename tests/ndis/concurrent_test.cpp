// The miniport's receive queue and send completions driven from a PASSIVE
// thread, a timer's deferred routine and an interrupt's deferred routine at
// once. The stress mode interleaves them on two processors (the queues are
// marked), ThreadSanitizer reports what their locks do not order.
#include <gtest/gtest.h>

#include <map>

#include "ndis/mp_main.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "platform/shared_field.h"
#include "tests/ndis/data_path_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 30;

class ConcurrentDataPath : public DataPathTest {
protected:
    // A frame for the station's own address whose payload carries the tag.
    std::vector<uint8_t> tagged(int tag)
    {
        std::vector<uint8_t> f = data_frame(0x02, 0x0800, {0x45, (uint8_t)tag, (uint8_t)(tag >> 8), 0});
        std::memcpy(&f[4], wlan_vap_get_macaddr(port0()->Vap), 6);
        return f;
    }
};

// The timer's routine queues frames as a receive indication from below
// does, the interrupt's routine queues frames and indicates in its receive
// pass, and the thread indicates the queues at PASSIVE as a reset does.
TEST_F(ConcurrentDataPath, FramesQueuedByTimerAndInterruptWhileThreadAndInterruptIndicateAreEachIndicatedOnce)
{
    const ULONG buffers = 2 * kRounds + 40;  // never near the low water
    table().rx_buffer_size = 2048;
    mp().on_call = [this](const std::string& name) {
        if (name == "StaAdhocInitialize")
            static_cast<MP_ADAPTER*>(adapter_->context())->Recv.BufferCount = buffers;
    };
    up();
    port0()->PacketFilter = 0x1;
    ASSERT_LE(size_t(2 * kRounds), dev().rx_free.size());
    // Each context's frames are taken from the device before they start.
    std::vector<wbuf*> frames[2];
    for (int who = 0; who < 2; who++)
        for (int i = 0; i < kRounds; i++) {
            const std::vector<uint8_t> bytes = tagged(who * kRounds + i);
            wbuf* b = dev().rx_free.back();
            dev().rx_free.pop_back();
            b->methods->set_pktlen(b, (uint16_t)bytes.size());
            std::memcpy(b->data, bytes.data(), bytes.size());
            frames[who].push_back(b);
        }
    plat::mark_shared_field(a_->RecvQueues, sizeof a_->RecvQueues);
    ieee80211_rx_status rs{};
    int queued[2] = {};
    int next_of_pass = 0;  // the interrupt's receive pass only
    table().on_rx_tasklet = [&] {
        if (next_of_pass < kRounds)
            queued[1] += MpRecvQueueFrame(port0(), frames[1][next_of_pass++], &rs) == NDIS_STATUS_SUCCESS;
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { MpIndicateReceiveQueues(a_, FALSE); };
    steps.timer_dpc = [&](int round) {
        queued[0] += MpRecvQueueFrame(port0(), frames[0][round], &rs) == NDIS_STATUS_SUCCESS;
    };
    steps.interrupt_dpc = [&](int) { MpHandleReceive(a_); };
    kel_test::run_concurrently(steps, kRounds);
    table().on_rx_tasklet = nullptr;
    MpIndicateReceiveQueues(a_, FALSE);

    EXPECT_EQ(kRounds, queued[0]);
    EXPECT_EQ(kRounds, queued[1]);
    std::map<int, int> seen;
    for (const host::ReceiveIndication& r : path().indications())
        if (r.data.size() >= 35)
            seen[r.data[33] | (r.data[34] << 8)]++;
    EXPECT_EQ(size_t(2 * kRounds), seen.size()) << "every frame indicated";
    for (const auto& [tag, times] : seen)
        EXPECT_EQ(1, times) << "frame " << tag;
    path().return_indications();
    EXPECT_EQ(LONG(buffers), a_->Recv.FreeContexts) << "every context back";
}

// The thread sends, the timer's routine has the device release what the
// vap took (the descriptors' completions queue the frames), the
// interrupt's routine runs the transmit-completion pass.
TEST_F(ConcurrentDataPath, FramesReleasedByTimerWhileTheInterruptCompletesSendsAreEachCompletedOnce)
{
    up();
    plat::mark_shared_field(&a_->CompletedSendQueue, sizeof a_->CompletedSendQueue);
    // held_ is filled by the thread's sends and emptied by the timer.
    KSPIN_LOCK held_lock;
    KeInitializeSpinLock(&held_lock);
    std::vector<host::SendFrame> one = {frame_of(data_frame(0x01, 0x0800, {0x45, 0, 0, 0}))};
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        KIRQL old;
        KeAcquireSpinLock(&held_lock, &old);
        path().send(one);
        KeReleaseSpinLock(&held_lock, old);
    };
    steps.timer_dpc = [&](int) {
        std::vector<wbuf*> taken;
        KeAcquireSpinLockAtDpcLevel(&held_lock);
        taken.swap(held_);
        KeReleaseSpinLockFromDpcLevel(&held_lock);
        for (wbuf* b : taken) {
            b->status = 0;
            MpWbufRelease(b);
        }
    };
    steps.interrupt_dpc = [&](int) { MpHandleTxComplete(a_); };
    kel_test::run_concurrently(steps, kRounds);
    complete_held(0);

    std::map<uint32_t, int> seen;
    for (const host::SendCompletion& c : path().completions()) {
        seen[c.id]++;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status) << "frame " << c.id;
    }
    EXPECT_EQ(size_t(kRounds), seen.size()) << "every frame completed";
    for (const auto& [id, times] : seen)
        EXPECT_EQ(1, times) << "frame " << id;
    EXPECT_EQ(0u, path().outstanding_sends());
    EXPECT_EQ(0, port0()->OutstandingSends);
}

}  // namespace
}  // namespace ndis_test
