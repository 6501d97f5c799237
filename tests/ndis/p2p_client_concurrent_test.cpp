// The Wi-Fi Direct client port's connection fields driven from a PASSIVE
// thread and two deferred routines at once: the interrupt's routine brings
// the connection machine's events (up, lost), the timer's routine the vap's
// association frames, the thread asks for the association information and
// the port state as the OID path does. And a station-role port's scans: the
// thread asks for private scans, the interrupt's routine brings the
// scanner's start and pre-emption, the timer's routine the end. The stress
// mode interleaves them on two processors, ThreadSanitizer reports what the
// port and scan locks do not order.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/port_roles.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "tests/ndis/p2p_scan_steps.h"
#include "tests/ndis/scan_request.h"
#include "tests/support/concurrent.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/node/ieee80211_node.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;
const uint8_t kOwner[6] = {0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};

TEST_F(OidTest, TheClientsLinkEventsFramesAndQueriesMeetOnlyUnderThePortLock)
{
    MP_PORT* p = started_port(MP_PORT_TYPE_WFD_CLIENT, kOwner);
    ASSERT_NE(nullptr, p);
    ieee80211_chan six{};
    six.ic_freq = 2437;
    six.ic_ieee = 6;
    kel_fake::FakeScanEntry owner = kel_fake::make_scan_entry(kOwner, &six, {'D', 'I', 'R', 'E', 'C', 'T'});
    ieee80211_scan_entry* entry = owner.get();
    const uint8_t refs = ieee80211_scan_entry_reference_count(entry);
    adapter_->clear_indications();

    FrameOver request(MgmtFrame(0x00, 30, 0xA1));
    FrameOver response(MgmtFrame(0x10, 20, 0xB2));
    int ups = 0, answers = 0, wrong = 0;
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        wlan_connection_sm_event e{};
        e.event = round % 2 ? WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST : WLAN_CONNECTION_SM_EVENT_CONNECTION_UP;
        e.entry = entry;
        P2pClientHandleStaSmEvent(P2pClientOf(p)->Connection, p, &e);
        if (round % 2 == 0)
            ups++;
    };
    steps.timer_dpc = [&](int round) {
        if (round % 2)
            P2pClientOnAssocResponse(p, 0, response.get());
        else
            P2pClientOnAssocRequest(p, request.get());
    };
    steps.passive = [&](int) {
        std::vector<uint8_t> list(16 + 328, 0);
        P2pClient11EnumerateAssociationInfo(p, list.data(), (ULONG)list.size());
        ULONG n = 0;
        std::memcpy(&n, list.data() + 4, 4);
        if (n) {
            answers++;
            if (std::memcmp(list.data() + 16, kOwner, 6) != 0)
                wrong++;
        }
        std::vector<uint8_t> state(48, 0);
        P2pClientQueryPortState(p, state.data());
    };
    kel_test::run_concurrently(steps, kRounds);

    int disassociations = 0, completions = 0;
    for (const auto& r : adapter_->indications()) {
        disassociations += r.code == NDIS_STATUS_DOT11_DISASSOCIATION;
        completions += r.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION;
    }
    EXPECT_EQ(ups, completions) << "one association completion per link up";
    EXPECT_EQ(kRounds / 2, disassociations) << "every loss after an up is told once";
    EXPECT_EQ(0, wrong) << "the association information names the owner";
    EXPECT_FALSE(P2pClientIsConnected(p));
    EXPECT_EQ(refs, ieee80211_scan_entry_reference_count(entry)) << "every reference on the owner given back";
    PortStop(p);
    drop_port(p);
}

// The sends are held only while the port's scan has the radio: a hold
// with no started scan behind it stays until some later scan ends.
bool sends_held_without_a_scan(MP_PORT* p, P2P_PORT_SCAN* s)
{
    kdl_os_spin_lock(&s->Lock);
    const bool stale = (InterlockedCompareExchange(&p->Adapter->Flags, 0, 0) & MP_ADAPTER_SCAN_RUNNING) &&
                       !(s->Flags & P2P_SCAN_STARTED);
    os_spin_unlock(&s->Lock);
    return stale;
}

TEST_F(OidTest, AStationRolePortsScanStartsAndEndsLeaveTheSendsFlowing)
{
    SocialChannels channels((ieee80211_radio*)port_->DeviceHandle);
    a_->ModeField = 2;
    MP_PORT* p = started_port(MP_PORT_TYPE_SECONDARY_STA);
    ASSERT_NE(nullptr, p);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    adapter_->clear_indications();

    // The scanner keeps the requests queued: the events are the test's.
    auto* ic = (wlan_dev_t)p->DeviceHandle;
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic, s->Requestor, 0));
    std::set<uint32_t> started;
    int stale_holds = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        stale_holds += sends_held_without_a_scan(p, s);
        const uint32_t tag = (uint32_t)round + 1;
        std::vector<uint8_t> r = scan_request();
        if (P2pClientScanRequest(p, tag, nullptr, r.data(), (ULONG)r.size()) == NDIS_STATUS_SUCCESS)
            started.insert(tag);
    };
    add_scanner_steps(steps, p, s, P2pClientScanEventHandler);
    kel_test::run_concurrently(steps, kRounds);
    end_pending_scan(p, s, P2pClientScanEventHandler);

    const std::multiset<uint32_t> ended = private_scan_ends(adapter_->indications());
    EXPECT_FALSE(started.empty());
    EXPECT_EQ(0, stale_holds) << "a scan's end slipped between another's start and its hold of the sends";
    EXPECT_EQ(std::multiset<uint32_t>(started.begin(), started.end()), ended)
        << "every private scan that started ends once, with its own tag";
    EXPECT_EQ(0u, s->Flags);
    EXPECT_FALSE(InterlockedCompareExchange(&a_->Flags, 0, 0) & MP_ADAPTER_SCAN_RUNNING) << "sends resumed";
    wlan_scan_cancel(p->Vap, s->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    wlan_scan_scheduler_enable(ic, s->Requestor);
    PortStop(p);
    drop_port(p);
}

}  // namespace
}  // namespace ndis_test
