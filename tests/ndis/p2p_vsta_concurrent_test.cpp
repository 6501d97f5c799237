// The virtual station's record driven from the OID path and the data path
// at once: a PASSIVE thread asks for the simulated connection and the
// association list as the OID path does, the timer's deferred routine
// relays the port's real association completions (up on one of two access
// points, then down), the interrupt's deferred routine runs the send and
// receive hooks over frames to and from the presented access point. The
// stress mode interleaves them on two processors; ThreadSanitizer reports
// what the record's lock does not order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "tests/ndis/vsta_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;
const Mac kApA = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x0A};
const Mac kApB = {0x00, 0x0A, 0x4B, 0x45, 0xBB, 0x0B};
const Mac kServer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(VstaTest, TheRealLinkAndTheConnectionMeetTheHooksOnlyWholeUnderTheRecordsLock)
{
    MP_PORT* p = station();
    const Mac mine = own(p), shown = presented(p);
    int torn = 0, connects = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round == kRounds / 4) {
            NDIS_OID_REQUEST r = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
            if (request(p, r) == NDIS_STATUS_SUCCESS)
                connects++;
        }
        std::vector<uint8_t> list(344, 0);
        NDIS_OID_REQUEST q = query(OID_DOT11_ENUM_ASSOCIATION_INFO, list.data(), (ULONG)list.size());
        request(p, q);
    };
    steps.timer_dpc = [&](int round) {
        // Up on A, down, up on B, down, ...
        const Mac& ap = (round / 2) % 2 ? kApB : kApA;
        std::vector<uint8_t> b = assoc_completion(round % 2 ? 1 : 0, ap);
        P2pVstaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    };
    steps.interrupt_dpc = [&](int) {
        NblOver out(vsta_frame(0x01, shown, mine, kServer, 0x0800));
        P2pVstaSend(p, &out.nbl);
        const Mac a1(out.bytes.begin() + 4, out.bytes.begin() + 10);
        if (a1 != shown && a1 != kApA && a1 != kApB)
            torn++;
        NblOver in(vsta_frame(0x02, mine, kApA, kServer, 0x0800));
        PNET_BUFFER_LIST chain = &in.nbl;
        ULONG count = 1;
        // Taken out only before the connection; then kept, its transmitter shown or real.
        if (InterlockedCompareExchange(&P2pVstaOf(p)->Link.Connected, 0, 0) == 0)
            return;
        P2pVstaReceive(p, &chain, &count, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        const Mac a2(in.bytes.begin() + 10, in.bytes.begin() + 16);
        if (count != 1 || (a2 != shown && a2 != kApA))
            torn++;
    };
    kel_test::run_concurrently(steps, kRounds);
    EXPECT_EQ(1, connects);
    EXPECT_EQ(0, torn) << "a BSSID is read whole, never half of each";
    EXPECT_EQ(1, P2pVstaOf(p)->Link.Connected);
    EXPECT_EQ(0, P2pVstaOf(p)->RealLinkUp) << "the last completion took the link down";
}

}  // namespace
}  // namespace ndis_test
