// The BT-AMP port's peer slots driven from a PASSIVE thread and two deferred
// routines at once while the peers' machines tell the port their ends from
// their own context: the thread adds and removes peers and reads the port
// record, the timer's routine counts the slots, the interrupt's routine
// sets a peer's short-range power. Each record ends exactly once and is
// reported once. The stress mode interleaves them on two processors,
// ThreadSanitizer reports what the slot lock does not order. And the port
// state, which the PAL's requests read while the start and stop work items
// set it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/btamp/amp_port.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/p2p/port_roles.h"
#include "platform/shared_field.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 60;
constexpr ULONG kAmpOidPeerRecord = 6;  // the peer removal's address

std::mutex g_lock;
int g_link_downs = 0;

void count_event(const AMP_PORT_EVENT* e, MP_ADAPTER*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (e->Type == AMP_EVENT_PEER_LINK_DOWN)
        g_link_downs++;
}

class AmpConcurrent : public ApTest {
protected:
    // A started BT-AMP port.
    MP_PORT* started_port()
    {
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &p));
        if (!p)
            return nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
        PortRelease(p);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, start_bss(p));
        plat::run_for_ms(100);
        EXPECT_EQ(AMP_STATE_STARTED, ApPortGetState(p));
        return p;
    }
    // Distinct peer addresses, one group per test.
    template <size_t N>
    static void make_peers(UCHAR (&peers)[N][6], UCHAR group)
    {
        for (size_t i = 0; i < N; i++) {
            const UCHAR a[6] = {0x02, 0xB7, 0, 0, group, (UCHAR)i};
            std::memcpy(peers[i], a, 6);
        }
    }
    static NDIS_STATUS start_bss(MP_PORT* p)
    {
        DOT11_SSID ssid{};
        ssid.uSSIDLength = 4;
        std::memcpy(ssid.ucSSID, "AMP-", 4);
        return Amp11StartPort(p, &ssid, (const UCHAR*)"US ", 6);
    }
};

TEST_F(AmpConcurrent, PeersComeAndGoWhileTheSlotsAreReadFromDeferredRoutines)
{
    g_link_downs = 0;
    MpPalCallbacks(a_)->EventCallback = (PVOID)count_event;
    MP_PORT* p = started_port();
    ASSERT_NE(nullptr, p);

    UCHAR peers[7][6];
    make_peers(peers, 1);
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

// The PAL stops and starts the AMP BSS while it reads the port record, from
// its thread and from deferred routines: the stop and start work items set
// the port state on the workers meanwhile. Each record reads a state the
// port was in, and the port ends where its last request left it.
TEST_F(AmpConcurrent, PortStateReadWhileTheStartAndStopWorkItemsSetIt)
{
    MpPalCallbacks(a_)->EventCallback = (PVOID)count_event;
    MP_PORT* p = started_port();
    ASSERT_NE(nullptr, p);
    auto read_record = [&](int) {
        UCHAR record[12 + 7 * 6] = {};
        ULONG written = 0, needed = 0;
        Amp11QueryPort(p, record, sizeof record, &written, &needed);
        const USHORT state = (USHORT)(record[2] | record[3] << 8);
        EXPECT_TRUE(state == MP_PORT_STATE_INIT || state == MP_PORT_STATE_OP) << state;
    };
    int stops = 0, starts = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 4 == 0) {
            stops += Amp11StopPortRequest(p) == NDIS_STATUS_SUCCESS;
        } else if (round % 4 == 2 && ApPortGetState(p) == AMP_STATE_READY) {
            starts += start_bss(p) == NDIS_STATUS_SUCCESS;
        } else {
            read_record(round);
        }
    };
    steps.timer_dpc = read_record;
    steps.interrupt_dpc = read_record;
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(3000);
    EXPECT_GT(stops, 1);
    EXPECT_GT(starts, 0) << "a stop completed while the thread ran";

    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPortRequest(p));
    plat::run_for_ms(3000);
    EXPECT_EQ((ULONG)MP_PORT_STATE_INIT, Amp11PortState(p));
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    MpPalCallbacks(a_)->EventCallback = nullptr;
    drop_port(p);
}

// Peers are added on the PAL's thread while the BSS stops and starts (the
// stop's work item waits for the records on their way in, under the slot
// lock) and the PAL's private OIDs, from deferred routines, check the port
// state the work items set. A record is begun only on a BSS that is not
// going, every one placed ends once, and the port ends where its last
// request left it.
TEST_F(AmpConcurrent, PeersAddedWhileTheBssStopsAndTheOidsCheckThePortState)
{
    g_link_downs = 0;
    MpPalCallbacks(a_)->EventCallback = (PVOID)count_event;
    MP_PORT* p = started_port();
    ASSERT_NE(nullptr, p);
    AMP_PORT* amp = AmpOf(p);
    plat::mark_shared_field(&amp->PeersComing, sizeof amp->PeersComing);
    UCHAR peers[3][6];
    make_peers(peers, 2);
    const UCHAR stranger[kAmpOidPeerRecord] = {0x02, 0xB7, 0, 0, 3, 0};
    int added = 0, stops = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        switch (round % 6) {
        case 0:
        case 1:
        case 2: added += Amp11AddPeer(p, peers[round % 3], 0) == NDIS_STATUS_SUCCESS; break;
        case 3: stops += Amp11StopPortRequest(p) == NDIS_STATUS_SUCCESS; break;
        default:
            if (ApPortGetState(p) == AMP_STATE_READY)
                start_bss(p);
        }
    };
    auto oids = [&](int) {
        ULONG read = 0, needed = 0;
        const NDIS_STATUS s = MpSetAmpRemovePeer(p, (PVOID)stranger, sizeof stranger, &read, &needed);
        EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_INVALID_DEVICE_STATE) << std::hex << s;
    };
    steps.timer_dpc = oids;
    steps.interrupt_dpc = oids;
    kel_test::run_concurrently(steps, kRounds);
    plat::run_for_ms(3000);

    EXPECT_GT(added, 0);
    EXPECT_GT(stops, 1);
    EXPECT_EQ(0, amp->PeersComing);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPortRequest(p));
    plat::run_for_ms(3000);
    EXPECT_EQ(0u, Amp11PeerCount(p));
    EXPECT_EQ((ULONG)MP_PORT_STATE_INIT, Amp11PortState(p));
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_EQ(added, g_link_downs) << "each record ended once and was reported once";
    }
    MpPalCallbacks(a_)->EventCallback = nullptr;
    drop_port(p);
}

// The radio's notification stops every record from a deferred routine while
// the PAL's thread adds peers and the tools' query, from the interrupt's
// routine, copies the peers' addresses: the stop walks the slots the adds
// fill and the peer-gone steps empty, the query reads them, all under the
// slot lock.
TEST_F(AmpConcurrent, RadioGoneStopsRecordsWhilePeersAreAddedAndThePortIsQueried)
{
    g_link_downs = 0;
    MpPalCallbacks(a_)->EventCallback = (PVOID)count_event;
    MP_PORT* p = started_port();
    ASSERT_NE(nullptr, p);
    UCHAR peers[7][6];
    make_peers(peers, 4);
    int added = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { added += Amp11AddPeer(p, peers[round % 7], 0) == NDIS_STATUS_SUCCESS; };
    steps.timer_dpc = [&](int round) {
        if (round % 3 == 2)
            Amp11OnPortNotification(p, 0);
    };
    steps.interrupt_dpc = [&](int) {
        UCHAR record[12 + 7 * 6];
        ULONG written = 0, needed = 0;
        Amp11QueryPort(p, record, sizeof record, &written, &needed);
        EXPECT_LE(written, needed);
        EXPECT_LE(needed, 12u + 7 * 6);
    };
    kel_test::run_concurrently(steps, kRounds);

    Amp11OnPortNotification(p, 0);
    plat::run_for_ms(3000);
    EXPECT_EQ(0u, Amp11PeerCount(p));
    EXPECT_GT(added, 0);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_EQ(added, g_link_downs) << "each record ended once and was reported once";
    }
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPort(p, AMP_STOP_REQUEST));
    MpPalCallbacks(a_)->EventCallback = nullptr;
    drop_port(p);
}

}  // namespace
}  // namespace ndis_test
