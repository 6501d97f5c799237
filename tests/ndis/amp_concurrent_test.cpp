// The BT-AMP port's peer slots driven from a PASSIVE thread and two deferred
// routines at once while the peers' machines tell the port their ends from
// their own context: the thread adds and removes peers and reads the port
// record, the timer's routine counts the slots, the interrupt's routine
// sets a peer's short-range power. Each record ends exactly once and is
// reported once. The stress mode interleaves them on two processors,
// ThreadSanitizer reports what the slot lock does not order.
#include <gtest/gtest.h>

#include <mutex>

#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/btamp/amp_port.h"
#include "ndis/mp_engines.h"
#include "ndis/p2p/port_roles.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 60;

std::mutex g_lock;
int g_link_downs = 0;

void count_event(const AMP_PORT_EVENT* e, MP_ADAPTER*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (e->Type == AMP_EVENT_PEER_LINK_DOWN)
        g_link_downs++;
}

class AmpConcurrent : public ApTest {};

TEST_F(AmpConcurrent, PeersComeAndGoWhileTheSlotsAreReadFromDeferredRoutines)
{
    g_link_downs = 0;
    MpPalCallbacks(a_)->EventCallback = (PVOID)count_event;
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &p));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
    PortRelease(p);
    DOT11_SSID ssid{};
    ssid.uSSIDLength = 4;
    std::memcpy(ssid.ucSSID, "AMP-", 4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11StartPort(p, &ssid, (const UCHAR*)"US ", 6));
    plat::run_for_ms(100);
    ASSERT_EQ(AMP_STATE_STARTED, ApPortGetState(p));

    UCHAR peers[7][6];
    for (int i = 0; i < 7; i++) {
        const UCHAR a[6] = {0x02, 0xB7, 0, 0, 1, (UCHAR)i};
        std::memcpy(peers[i], a, 6);
    }
    int added = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        const UCHAR* peer = peers[(round / 3) % 7];
        switch (round % 3) {
        case 0:
            added += Amp11AddPeer(p, peer, 0) == NDIS_STATUS_SUCCESS;
            break;
        case 1:
            Amp11RemovePeer(p, peer);
            break;
        default: {
            UCHAR record[12 + 7 * 6];
            ULONG written = 0, needed = 0;
            Amp11QueryPort(p, record, sizeof record, &written, &needed);
            EXPECT_LE(written, needed);
            break;
        }
        }
    };
    steps.timer_dpc = [&](int) { EXPECT_LE(Amp11PeerCount(p), AMP_PEER_SLOTS); };
    steps.interrupt_dpc = [&](int round) { Amp11SetShortRangeMode(p, 0, peers[round % 7]); };
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPort(p, AMP_STOP_REQUEST));
    plat::run_for_ms(3000);
    EXPECT_EQ(0u, Amp11PeerCount(p));
    ASSERT_GE(added, 10) << "the peers overlapped the routines";
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_EQ(added, g_link_downs) << "each record ended once and was reported once";
    }
    MpPalCallbacks(a_)->EventCallback = nullptr;
    drop_port(p);
}

}  // namespace
}  // namespace ndis_test
