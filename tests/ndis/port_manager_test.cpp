// The port manager: every type through every operation, the hold count and
// the traffic gates, lookup, operation-mode sets and type changes, vap
// deletion and BSS stop waits.
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "tests/fakes/fake_umac_services.h"
#include "platform/host/host_data_path.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// Runs the port functions on ports made by new_port and reads the outcome from the ports' flags
// and fields, the calls recorded by the fakes, the allocation count and the clock. The fixture's
// own port_ stays in the adapter's list; where a test needs a second port there, it links it by
// hand and unlinks it before drop_port. Hooks placed in the shared fakes refer to a test's local
// variables, so they are removed as soon as the call under test returns.
const UCHAR kAddress[6] = {0x02, 0x4B, 0x45, 0, 0, 0x42};

class PortTypes : public OidTest, public ::testing::WithParamInterface<MP_PORT_TYPE> {};

TEST_P(PortTypes, EveryOperationReachesItsTypesStepAndSucceeds)
{
    const MP_PORT_TYPE type = GetParam();
    // A Wi-Fi Direct device needs its listen channel on the radio.
    SocialChannels channels((ieee80211_radio*)port_->DeviceHandle);
    // Work still pending is finished first, and the channels object already exists, so the
    // baseline below holds both. Only what the port itself leaves behind can then make the final
    // count differ.
    plat::quiesce();
    const size_t allocated = plat::outstanding_allocations();
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(type, p->PortType);
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    // A new port starts with one hold and marked not ready. The single PortRelease below takes the
    // count from 1 to 0, and that is what clears the flag.
    EXPECT_EQ(1, p->HoldCount);
    EXPECT_TRUE(p->Flags & MP_PORT_FLAG_NOT_READY);
    // Indexed by the type's number; entry 0 is a filler because types start at 1. Types 8 and 9
    // expect the same modes as types 1 and 2, namely 4 and 8.
    const ULONG modes[] = {0, 4, 8, 16, 64, 32, 255, 256, 4, 8};
    EXPECT_EQ(modes[type], p->OperationMode);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortRelease(p));
    EXPECT_FALSE(p->Flags & MP_PORT_FLAG_NOT_READY);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetStart(p, 0));
    EXPECT_TRUE(p->Flags & MP_PORT_FLAG_RESETTING);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetEnd(p, 0));
    EXPECT_FALSE(p->Flags & MP_PORT_FLAG_RESETTING);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortCancelActivity(p, nullptr, TRUE));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetDevicePower(p, 1, nullptr));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortRestart(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetPowerMode(p, 0));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortOnPowerD0(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortOnSurpriseRemoval(p));
    PortStop(p);
    EXPECT_TRUE(p->Flags & MP_PORT_FLAG_STOPPED);
    // Taken after the stop, so calls recorded beyond this number come from dropping the port and
    // not from the operations above.
    const size_t calls = mp().calls.size();
    drop_port(p);
    plat::quiesce();   // deferred frees of the stress mode
    // The access-point, AMP, Wi-Fi Direct and P2P device and client types end
    // in their own code: nothing of them, their vap or its private record is left.
    if (type == MP_PORT_TYPE_WFD_GO || type == MP_PORT_TYPE_SECONDARY_AP || type == MP_PORT_TYPE_AP ||
        type == MP_PORT_TYPE_AMP || type == MP_PORT_TYPE_WFD_DEVICE || type == MP_PORT_TYPE_WFD_CLIENT ||
        type == MP_PORT_TYPE_SECONDARY_STA || type == MP_PORT_TYPE_P2P_DEVICE)
        EXPECT_EQ(allocated, plat::outstanding_allocations()) << "the port went with its vap\n"
                                                              << plat::leak_report();
    else
        EXPECT_GT(mp().calls.size(), calls) << "the type's terminate step ran";
    EXPECT_TRUE(mp().ports.empty());
}

// The end of a gtest Range is exclusive, so this runs types 1 to 9.
INSTANTIATE_TEST_SUITE_P(Types1To9, PortTypes, ::testing::Range<MP_PORT_TYPE>(1, 10));

TEST_F(OidTest, ATypeOutsideOneToNineIsRefusedAndTerminateAndStopDoNothing)
{
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortAllocate(a_, 10, kAddress, &p));
    EXPECT_EQ(nullptr, p);
    // Type 10 can't be allocated, so a valid port is made and its type overwritten to reach the
    // other operations with it.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &p));
    p->PortType = 10;
    // Creating the port may have recorded calls; they are cleared so that an empty list at the end
    // speaks only for the operations below.
    mp().calls.clear();
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortStart(p));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortResetStart(p, 0));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortResetEnd(p, 0));
    EXPECT_FALSE(p->Flags & MP_PORT_FLAG_RESETTING) << "the end clears the flag for any type";
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortRelease(p));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortOnSurpriseRemoval(p));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortCancelActivity(p, nullptr, TRUE));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortSetDevicePower(p, 1, nullptr));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortRestart(p));
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortSetPowerMode(p, 1));
    PortStop(p);
    PortTerminate(p);
    EXPECT_TRUE(mp().calls.empty()) << "no type step ran";
    // The real type must be back before the port is dropped: as just shown, PortTerminate does
    // nothing for type 10, and the port would not be torn down.
    p->PortType = MP_PORT_TYPE_AMP;
    drop_port(p);
}

TEST_F(OidTest, AReleaseAboveZeroKeepsTheNotReadyFlagAndTheGatesDropBothWays)
{
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_STA, &p));
    // With two holds the first release leaves 1 and the gates shut; the second reaches 0, opens
    // them and runs the type's release step.
    p->HoldCount = 2;
    // The scans' state of a started port, for its periodic timer.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaInitScanState(p));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaInitPeriodicScan(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortRelease(p));
    EXPECT_TRUE(p->Flags & MP_PORT_FLAG_NOT_READY);
    EXPECT_FALSE(StaScanState(p)->Flags & STA_SCAN_PERIODIC_TIMER) << "the release step waits for 0";

    // The counters are shared by all frames and run on through the test: the shut gate frees the
    // first receive, the open port the second and the resetting port the third, hence 1, 2 and 3
    // below.
    CountedFrame out, in;
    EXPECT_EQ(NDIS_STATUS_FAILURE, PortTransmitFrame(p, &out.buf, 0, 0));
    EXPECT_EQ(1u, out.buf.status & 0x1) << "marked failed";
    EXPECT_EQ(1, CountedFrame::releases);
    // A frame dropped at the gate gives 0, while the open port below gives NDIS_STATUS_FAILURE for
    // the same frame. The free count rises either way, so the result tells how far the frame got.
    EXPECT_EQ(0, PortRxIndicate(p, &in.buf, nullptr));
    EXPECT_EQ(1, CountedFrame::frees);
    // A beacon the CCX companion asks for with every frame.
    UCHAR beacon[24] = {0x80};
    // Without this request a missing report would prove nothing; with it, the same beacon is
    // reported once the port is open.
    StaCcxOf(p)->ReportAllFrames = 1;
    in.buf.data = beacon;
    in.buf.pktlen = sizeof beacon;
    adapter_->clear_indications();
    EXPECT_EQ(0, PortRxMgmtHook(p, &in.buf, nullptr));
    EXPECT_TRUE(ccx_reports(adapter_->indications()).empty()) << "nothing forwarded";
    // Detaching the beacon also gives the next PortRxIndicate its frame without a header.
    in.buf.data = nullptr;
    in.buf.pktlen = 0;

    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortRelease(p));
    EXPECT_FALSE(p->Flags & MP_PORT_FLAG_NOT_READY);
    EXPECT_TRUE(StaScanState(p)->Flags & STA_SCAN_PERIODIC_TIMER) << "the periodic timer runs";
    // Open, the frame reaches the receive path, which drops one without a header.
    EXPECT_EQ(NDIS_STATUS_FAILURE, PortRxIndicate(p, &in.buf, nullptr));
    EXPECT_EQ(2, CountedFrame::frees);
    in.buf.data = beacon;
    in.buf.pktlen = sizeof beacon;
    PortRxMgmtHook(p, &in.buf, nullptr);
    const auto forwarded = ccx_reports(adapter_->indications());
    ASSERT_EQ(2u, forwarded.size()) << "the frame and its receive record";
    EXPECT_EQ(std::vector<uint8_t>(beacon, beacon + sizeof beacon), forwarded[0].data);
    in.buf.data = nullptr;
    in.buf.pktlen = 0;
    // A resetting port drops again.
    p->Flags = p->Flags | MP_PORT_FLAG_RESETTING;
    // The result is 0 again and not a failure, so the frame was dropped at the gate although the
    // hold count is 0.
    EXPECT_EQ(0, PortRxIndicate(p, &in.buf, nullptr));
    EXPECT_EQ(3, CountedFrame::frees);
    drop_port(p);
}

TEST_F(OidTest, FindByNumberSkipsEmptySlots)
{
    MP_PORT* second = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &second));
    second->PortNumber = 5;
    // The count of 3 covers an empty slot 1, so a lookup has to step over a null entry to reach
    // the port in slot 2.
    a_->PortList[2] = second;
    a_->NumberOfPorts = 3;   // slot 1 empty
    EXPECT_EQ(second, PortFindByNumber(a_, 5));
    EXPECT_EQ(port_, PortFindByNumber(a_, 0));
    EXPECT_EQ(nullptr, PortFindByNumber(a_, 7));
    EXPECT_EQ(second, MpFindAmpPort(a_));
    // Unlinked before the drop, so that the adapter's list never points at a port that is gone.
    a_->PortList[2] = nullptr;
    a_->NumberOfPorts = 1;
    drop_port(second);
}

/* ---- operation modes ------------------------------------------------------------------------- */

TEST_F(OidTest, TheSameModeOnAPrimaryPortSucceedsWithoutPausing)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host::DataPath::of(adapter_).restart());
    bool paused = false;
    // The flag is sampled during each recorded call and kept once seen, because a pause that had
    // already ended would not show after the return.
    mp().on_call = [&](const std::string&) { paused |= (a_->Flags & MP_ADAPTER_INTERNAL_PAUSE) != 0; };
    // The second field is the operation mode; 4 is the mode the port already has.
    DOT11_CURRENT_OPERATION_MODE mode{0, 4};
    MP_PORT* out = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Port11SetCurrentOperationMode(port_, &out, &mode));
    mp().on_call = nullptr;
    EXPECT_EQ(port_, out);
    EXPECT_FALSE(paused);
    EXPECT_EQ(0, a_->PauseCount);
}

struct ModeCase {
    const char* desc;
    ULONG secondary;
    ULONG mode;
    MP_PORT_TYPE type;
};

class OperationMode : public OidTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OperationMode, TheModeSelectsTheTypeAndTheChangeKeepsThePortsIdentity)
{
    const ModeCase& c = GetParam();
    // A Wi-Fi Direct device needs its listen channel on the radio.
    SocialChannels channels((ieee80211_radio*)port_->DeviceHandle);
    MP_PORT* p = nullptr;
    // Each row starts from an access point, a type that no row ends in, so all of them go through
    // a type change.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &p));
    p->Secondary = c.secondary;
    // The number, index and filter get values of their own, so that a port which merely kept its
    // defaults would be noticed.
    p->PortNumber = 3;
    p->PortIndex = 1;
    p->PacketFilter = 0x2F;
    a_->PortList[1] = p;
    a_->NumberOfPorts = 2;
    ULONG v = 0;
    // One queued and one current request are attached because both must survive the change, and
    // the queued record also holds a pointer back to its port that has to be moved.
    MP_INTERNAL_OID_REQUEST* queued = queue_record(p, 0xFF000047, &v, 4);
    NDIS_OID_REQUEST current{};
    p->CurrentOidRequest = &current;

    ASSERT_EQ(NDIS_STATUS_SUCCESS, host::DataPath::of(adapter_).restart());
    bool paused = false;
    mp().on_call = [&](const std::string&) { paused |= (a_->Flags & MP_ADAPTER_INTERNAL_PAUSE) != 0; };
    // The access point's teardown reaches the device, not the miniport's fakes.
    kel_fake::fake_dev().on_call = mp().on_call;
    DOT11_CURRENT_OPERATION_MODE mode{0, c.mode};
    MP_PORT* out = nullptr;
    NDIS_STATUS s = Port11SetCurrentOperationMode(p, &out, &mode);
    mp().on_call = nullptr;
    kel_fake::fake_dev().on_call = nullptr;
    // From here on the test uses out and no longer p, since a type change hands back a new object.
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.type, out->PortType);
    EXPECT_EQ(3u, out->PortNumber);
    EXPECT_EQ(1u, out->PortIndex);
    EXPECT_EQ(0x2Fu, out->PacketFilter);
    EXPECT_EQ(0, std::memcmp(address_, out->CreationAddress, 6));
    EXPECT_EQ(&current, out->CurrentOidRequest);
    EXPECT_EQ(queued, out->QueuedRequests);
    EXPECT_EQ(out, queued->Port) << "queued requests point at the new object";
    EXPECT_EQ(out, a_->PortList[1]);
    EXPECT_EQ(c.mode, out->OperationMode);
    EXPECT_TRUE(paused) << "the type change runs inside an internal pause";
    // The change must undo its own pause before it returns: flag clear, state running again, pause
    // count back at 0 and no reset left in progress.
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_INTERNAL_PAUSE);
    EXPECT_EQ(MP_ADAPTER_STATE_RUNNING, a_->State);
    EXPECT_EQ(0, a_->PauseCount);
    EXPECT_FALSE(a_->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET));
    if (c.mode == DOT11_OPERATION_MODE_NETWORK_MONITOR) {
        // Started on its own (no BSS); its deletion below still ends.
        ASSERT_NE(nullptr, out->Vap);
        EXPECT_EQ((uint32_t)IEEE80211_S_RUN, out->Vap->iv_state) << "the monitor vap runs";
    }
    (void)s;
    // The current request lives in this frame and the queued record is freed by the test itself,
    // so both are taken off the port before it is dropped.
    out->QueuedRequests = nullptr;
    out->CurrentOidRequest = nullptr;
    kdl_os_mem_free_tracked(queued);
    a_->PortList[1] = nullptr;
    a_->NumberOfPorts = 1;
    drop_port(out);
}

// With the secondary mark, modes 4 and 8 select the secondary types. Network monitor and the
// unknown 0x1234 both end as the station type, yet the port is still expected to hold the
// requested mode value.
const ModeCase kModeCases[] = {
    {"secondary station", 1, 4, MP_PORT_TYPE_SECONDARY_STA},
    {"secondary access point", 1, 8, MP_PORT_TYPE_SECONDARY_AP},
    {"network monitor", 0, 0x80000000, MP_PORT_TYPE_STA},
    {"unknown mode", 0, 0x1234, MP_PORT_TYPE_STA},
    {"Wi-Fi Direct device", 0, 16, MP_PORT_TYPE_WFD_DEVICE},
};
INSTANTIATE_TEST_SUITE_P(Table, OperationMode, ::testing::ValuesIn(kModeCases));

/* ---- waits ---------------------------------------------------------------------------------------- */

TEST_F(OidTest, ALateVapDeletionIsWaitedForAndReported)
{
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_STA, &p));
    expect_reports(true);
    // Read before the node is held, so the measured time covers the whole 25 s.
    const int64_t start = plat::now_ms();
    // The vap ends with its BSS node: held 25 s past the deletion.
    kel_fake::release_node_later(ieee80211_node_addref(p->Vap->iv_bss), 25000);
    drop_port(p);
    EXPECT_GE(plat::now_ms() - start, 25000) << "the port outlives its vap's deletion";
    auto reports = take_reports();
    // The node is held for 25 s, which spans the 10 s mark more than once, yet a single report is
    // expected: the wait reports once and then goes on until the vap is gone.
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("still running after 10 s"));
    expect_reports(false);
}

TEST_F(OidTest, ABssStopWaitsForTheVapEventOrTwoSeconds)
{
    KEL_ONE_PROCESSOR_ONLY();
    // The stop ends once the vap state machine let go of the old BSS node:
    // the radio's event 2 reaches the port at once.
    int64_t start = plat::now_ms();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortStopBss(port_, 4, TRUE));
    // Far below the 2 s limit, so it was the event that ended the wait and not the timeout.
    EXPECT_LT(plat::now_ms() - start, 100);
    ASSERT_EQ(1u, kel_fake::umac_services().stop_bss.size());
    // The second argument of PortStopBss reaches the lower layer unchanged.
    EXPECT_EQ(4u, kel_fake::umac_services().stop_bss[0].second);
    // The expectation is cleared whether the event or the time limit ends the wait; a leftover
    // would let a later event match a wait that is over.
    EXPECT_EQ(MP_VAP_EVENT_NONE, port_->ExpectedVapEvent);
    // A station's pause only stops its beacon-miss timer; no event ends the
    // wait.
    start = plat::now_ms();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortPauseBssAndWait(port_));
    // Running into the time limit still returns success, so the elapsed time is the only sign that
    // no event came.
    EXPECT_GE(plat::now_ms() - start, 2000);
    EXPECT_EQ(1u, kel_fake::umac_services().pause_bss.size());
    EXPECT_EQ(MP_VAP_EVENT_NONE, port_->ExpectedVapEvent);
    // An event the port does not wait for leaves it alone.
    // The link lost while a join runs ends the connection as cancelled.
    StaOf(port_)->Conn.ConnState = 2;
    StaOf(port_)->Conn.AssocState = 3;
    // Together with the two states above this sets up by hand a join whose start has already been
    // indicated, without running a real connection.
    StaConnectContext(port_)->ConnStartIndicated = 1;
    adapter_->clear_indications();
    PortOnVapEvent(nullptr, nullptr, port_, MP_VAP_EVENT_LINK_LOST);
    ASSERT_EQ(1u, adapter_->indications().size());
    EXPECT_EQ(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, adapter_->indications()[0].code);
    // The completion record begins with the 4-byte NDIS object header, so its status is read at
    // offset 4; 5 is the cancelled status.
    EXPECT_EQ(5u, *(const ULONG*)(adapter_->indications()[0].buffer.data() + 4));
    // The states were set by hand, so they are put back to 0 before the fixture takes its port
    // down.
    StaOf(port_)->Conn.ConnState = 0;
    StaOf(port_)->Conn.AssocState = 0;
}

}  // namespace
}  // namespace ndis_test
