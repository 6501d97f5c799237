// The station's 802.11r waits ended from two sides at once: the supplicant's
// elements through the NIC-specific extension at PASSIVE, and the wait's own
// expiry on the timer's DPC, the hand-over arriving at every moment around
// the 400 ms.
#include "tests/ndis/ft_fixture.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 24;
constexpr int64_t kLeadUs = 100;     // the hand-over wakes this long before the expiry is due
constexpr ULONG kSpreadUs = 200;     // and then busy-waits up to this long across it
constexpr int64_t kAnswerWindowMs = 300;   // before an unanswered request is sent again

struct HandOver {
    MP_PORT* port = nullptr;
    std::vector<uint8_t> request;
    int64_t wake_100ns = 0;
    ULONG stall_us = 0;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    volatile LONG done = 0;
};

// The supplicant's command as the OID path hands it to the extension.
void hand_over(PVOID context)
{
    auto* h = static_cast<HandOver*>(context);
    const int64_t now = plat::now_100ns();
    if (h->wake_100ns > now)
        NdisMSleep((ULONG)((h->wake_100ns - now) / 10));
    KeStallExecutionProcessor(h->stall_us);
    ULONG written = 0, read = 0, needed = 0;
    const ULONG size = (ULONG)h->request.size();
    h->status = MpNicSpecificExtensionMethod(h->port, h->request.data(), size, size, &written, &read, &needed);
    InterlockedExchange(&h->done, 1);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct WaitCase {
    const char* desc;
    bool association;
    ULONG code;
    size_t lead;                  // the element record's lead bytes
    const char* request;          // what the wait holds back
};

class FtWaitRace : public FtTest, public ::testing::WithParamInterface<WaitCase> {
protected:
    // The attempt held at the wait of the case: the roam to B authenticating,
    // or (the authentication given its elements and answered) reassociating.
    void hold_at_wait(const WaitCase& c)
    {
        StaResetConnection(port_, 0, 1, 1);
        radio()->ic_fast_transition = 0;
        radio()->ic_ft_auth = 0;
        roam_to_b_waiting_for_auth();
        if (!c.association)
            return;
        std::vector<uint8_t> auth = record(0, kMdie);
        ASSERT_TRUE(StaFtSyncWait(port_, FALSE));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetFtAuthIes(port_, auth.data(), (ULONG)auth.size()));
        complete(kAuth, 0);
        svc().mlme_requests.clear();
    }
    // Requests of that type until the given time (a request left unanswered
    // is sent again later).
    size_t sent(const char* type, int64_t until_ms)
    {
        size_t n = 0;
        for (const auto& r : svc().mlme_requests)
            n += r.type == type && r.at_ms <= until_ms;
        return n;
    }
};

TEST_P(FtWaitRace, TheElementsAndTheExpiryEndTheWaitOnceAndTheCommandReturns)
{
    const WaitCase& c = GetParam();
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        hold_at_wait(c);
        if (HasFatalFailure())
            return;
        MP_TIMER* timer = c.association ? ft()->AssocWaitTimer : ft()->AuthWaitTimer;
        volatile LONG* count = c.association ? &ft()->AssocWaitCount : &ft()->AuthWaitCount;
        ASSERT_EQ(1, *count);
        const plat::TimerInfo due = plat::timer_info(timer->NdisTimer);
        ASSERT_TRUE(due.queued);

        HandOver h;
        h.port = port_;
        h.request.assign(24, 0);
        put32(h.request, 0, 1);
        put32(h.request, 4, c.code);
        const std::vector<uint8_t> r = record(c.lead, kMdie);
        h.request.insert(h.request.end(), r.begin(), r.end());
        h.wake_100ns = due.due_100ns - kLeadUs * 10;
        h.stall_us = (ULONG)(round * 37) % kSpreadUs;
        HANDLE thread = nullptr;
        ASSERT_EQ(STATUS_SUCCESS,
                  PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, hand_over, &h));
        plat::run_for_ms(1000);
        ZwClose(thread);

        ASSERT_EQ(1, InterlockedCompareExchange(&h.done, 0, 0)) << "the hand-over never returned";
        EXPECT_EQ(NDIS_STATUS_SUCCESS, h.status);
        EXPECT_EQ(0, *count) << "the wait is over";
        EXPECT_EQ(1u, sent(c.request, due.due_100ns / 10000 + kAnswerWindowMs)) << "held back once, sent once";
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, FtWaitRace,
                         ::testing::Values(WaitCase{"authentication", false, 0xFF100111, 0, "auth"},
                                           WaitCase{"reassociation", true, 0xFF100112, 4, "reassoc"}),
                         [](const auto& i) { return std::string(i.param.desc); });

}  // namespace
}  // namespace ndis_test
