// Pause, restart, the NDIS and internal resets and the hardware-failure
// removal, under the host.
#include "ndis/extsta/sta_scan.h"
#include <gtest/gtest.h>

#include "ndis/extsta/sta_main.h"
#include "ndis/mp_main.h"
#include "ndis/mp_registry.h"
#include "platform/sim_control.h"
#include "tests/ndis/data_path_fixture.h"
#include "umac/frame/ieee80211_txrx.h"

namespace ndis_test {
namespace {

using PauseReset = DataPathTest;

// A snapshot of the four adapter counters that a pause changes, compared as a whole. A running
// adapter reads {0, 1, 1, 1}: no pause, and each gate held open by a count of one. The first pause
// gives {1, 0, 0, 0}.
struct Gates {
    LONG depth, handoff, mapping, pass;
    bool operator==(const Gates&) const = default;
};
// Aggregate initialisation goes by position, so the order here has to match the fields of Gates.
Gates gates_of(MP_ADAPTER* a) { return {a->PauseCount, a->SendHandoffCount, a->MappingRefCount, a->RecvPassGate}; }

// The depth goes 0, 1, 2, 1, 0, and the gates move only on the steps between 0 and 1. The inner
// pause and restart call the miniport directly, because the host refuses to pause an adapter that
// is already paused.
TEST_F(PauseReset, TwoPausesCloseTheGatesOnce)
{
    up();
    EXPECT_EQ((Gates{0, 1, 1, 1}), gates_of(a_)) << "running";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().pause());
    EXPECT_EQ((Gates{1, 0, 0, 0}), gates_of(a_));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpPauseAdapter(a_, TRUE));
    EXPECT_EQ((Gates{2, 0, 0, 0}), gates_of(a_)) << "the second only deepens the pause";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpRestartAdapter(a_));
    EXPECT_EQ((Gates{1, 0, 0, 0}), gates_of(a_));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().restart());
    EXPECT_EQ((Gates{0, 1, 1, 1}), gates_of(a_));
}

// NDIS pauses only a running adapter and halts only a paused one: the host
// reports a pause of a paused adapter (which reaches no handler: the
// miniport's counts stay as they are) and a halt of a running one (whose
// handler still runs: the miniport pauses itself first).
TEST_F(PauseReset, TheHostReportsAPauseOfAPausedAdapterAndAHaltOfARunningOne)
{
    up();
    expect_reports(true);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().pause());
    EXPECT_FALSE(path().running());
    const Gates paused = gates_of(a_);
    EXPECT_EQ(NDIS_STATUS_FAILURE, path().pause());
    EXPECT_TRUE(reported("host: pause of an adapter that is already paused"));
    EXPECT_EQ(paused, gates_of(a_)) << "the second pause never reached the miniport";
    // Empties the collected reports, so that the check after the restart sees only new ones.
    take_reports();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().restart());
    EXPECT_TRUE(path().running());
    EXPECT_TRUE(take_reports().empty());
    host_->halt(adapter_);
    EXPECT_TRUE(reported("host: halt of an adapter that is not paused"));
    EXPECT_EQ(host::AdapterState::Halted, adapter_->state()) << "the halt handler ran";
    EXPECT_FALSE(path().running()) << "a halted adapter runs no more";
    // The halt has ended this adapter, so the pointer is cleared to keep anything later from using
    // it.
    a_ = nullptr;
    expect_reports(false);
}

// Sets up the two things a pause must deal with, a send still held in the driver and a received
// frame still held by the system, then watches the pause block on the second and flush the first.
TEST_F(PauseReset, PauseWaitsForIndicatedNblsAndCompletesPendingSends)
{
    table().rx_buffer_size = 2048;
    up();
    // Filter bit 0x8 accepts broadcast packets, which is why the received frame below gets an
    // all-ones address.
    port0()->PacketFilter = 0x8;
    // Answering 0 holds the frame back, so a send is still pending when the pause begins.
    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    path().send({frame_of(data_frame(0x01, 0x0800))});
    table().on_rx_tasklet = [&] {
        // Stands in for the hardware: takes a buffer off the device's free list, sets its length
        // and copies the frame in before handing it to the port.
        wbuf* b = dev().rx_free.back();
        dev().rx_free.pop_back();
        std::vector<uint8_t> f = data_frame(0x02, 0x0800);
        // Offset 4 is the first address of an 802.11 header, after two bytes of frame control and
        // two of duration.
        std::memset(&f[4], 0xFF, 6);
        b->methods->set_pktlen(b, (uint16_t)f.size());
        std::memcpy(b->data, f.data(), f.size());
        ieee80211_rx_status rs{};
        PortRxIndicate(port0(), b, &rs);
    };
    // The receive handler is called at DISPATCH_LEVEL, the level at which a miniport's receive DPC
    // runs.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpHandleReceive(a_);
    KeLowerIrql(old);
    ASSERT_EQ(1u, path().held_indications());

    bool paused = false;
    struct Ctx {
        host::DataPath* path;
        bool* done;
    } ctx{&path(), &paused};
    HANDLE thread = nullptr;
    // The pause does not return while an NBL is out, so it needs a thread of its own; on this one,
    // return_indications() would never be reached. The thread uses `ctx` and `paused` from this
    // stack frame, so it has to finish before the test does.
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                [](PVOID p) {
                                                    auto* c = static_cast<Ctx*>(p);
                                                    c->path->pause();
                                                    *c->done = true;
                                                },
                                                &ctx)));
    // Closes only the handle; the thread keeps running.
    ZwClose(thread);
    plat::run_for_ms(50);
    EXPECT_FALSE(paused) << "an indicated NBL is still with the system";
    path().return_indications();
    plat::run_for_ms(1);
    EXPECT_TRUE(paused);
    ASSERT_EQ(1u, path().completions().size());
    EXPECT_EQ((NDIS_STATUS)0xC023002A, path().completions()[0].status) << "flushed as paused";
}

TEST_F(PauseReset, RestartIndicatesThePhyStateOnEveryPort)
{
    a_ = bring_up();
    // Drops the indications made during bring-up, so that the single one counted below comes from
    // the restart.
    adapter_->clear_indications();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path().restart());
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& s = adapter_->indications()[0];
    EXPECT_EQ((NDIS_STATUS)0x4003000B, s.code);
    EXPECT_EQ(0u, s.port);
    ASSERT_EQ(12u, s.buffer.size());
    DOT11_PHY_STATE_PARAMETERS p;
    std::memcpy(&p, s.buffer.data(), sizeof p);
    // 0xFFFFFFFF is the id that stands for any PHY, so one indication covers them all.
    EXPECT_EQ(0xFFFFFFFFu, p.uPhyId);
    EXPECT_EQ(MP_ADAPTER_STATE_RUNNING, a_->State);
}

TEST_F(PauseReset, AnNdisResetPendsAndCompletesOnItsWorkItem)
{
    up();
    mp().calls.clear();
    // Cleared by hand so that finding it set again later proves that the ports' reset end ran.
    // WithTheRadioOffNoPortStepsRun uses the same flag for the opposite result.
    StaScanState(port0())->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    // Starts as TRUE so that FALSE afterwards can only be the handler's own answer.
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(NDIS_STATUS_PENDING, host_->characteristics().ResetHandlerEx(a_, &addressing));
    EXPECT_FALSE(addressing);
    // No time has been run since the first call, so its work item is still waiting and the second
    // request is refused.
    EXPECT_EQ((NDIS_STATUS)0xC001000D, host_->characteristics().ResetHandlerEx(a_, &addressing))
        << "one reset at a time";
    plat::run_for_ms(1);
    ASSERT_EQ(1u, path().reset_completions().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().reset_completions()[0].status);
    EXPECT_FALSE(path().reset_completions()[0].addressing_reset);
    EXPECT_EQ(1u, dev().count("reset_start"));
    EXPECT_TRUE(StaScanState(port0())->Flags & STA_SCAN_PERIODIC_TIMER) << "the ports' reset end";
    EXPECT_EQ(0, a_->Flags & MP_ADAPTER_RESET_IN_PROGRESS);
    EXPECT_EQ((Gates{0, 1, 1, 1}), gates_of(a_));
}

TEST_F(PauseReset, AResetAfterAHardwareFailureAsksForRemoval)
{
    up();
    // The second argument holds the bits to set and the third the bits to clear. With the failure
    // flag set the reset ends before the hardware is touched: one removal request and no
    // "reset_start".
    MpAtomicModifyFlags(a_, MP_ADAPTER_HARDWARE_FAILURE, 0);
    EXPECT_EQ((NDIS_STATUS)0x80010004, path().reset());
    EXPECT_EQ(1u, adapter_->removal_requests());
    EXPECT_EQ(0u, dev().count("reset_start"));
    // Takes back both flags, the one set above and the one the removal request left, so that the
    // teardown meets an ordinary adapter.
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_HARDWARE_FAILURE | MP_ADAPTER_REMOVAL_REQUESTED);
}

// A reset has a hardware part and a port part, and with the radio off only the first runs. The
// reset as a whole still reports success.
TEST_F(PauseReset, WithTheRadioOffNoPortStepsRun)
{
    up();
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    mp().calls.clear();
    StaScanState(port0())->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().reset());
    EXPECT_EQ(1u, dev().count("reset_start")) << "the hardware is reset";
    EXPECT_FALSE(StaScanState(port0())->Flags & STA_SCAN_PERIODIC_TIMER) << "no port reset end";
    EXPECT_FALSE(port0()->Flags & MP_PORT_FLAG_RESETTING) << "no port reset start either";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
}

TEST_F(PauseReset, TheSixthFailedResetInARowRemovesTheAdapterOnce)
{
    table().reset_end_answer = STATUS_UNSUCCESSFUL;
    up();
    // Five failures in a row stay below the limit and leave neither a removal request nor a log
    // entry; the sixth produces one of each.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(NDIS_STATUS_FAILURE, path().reset()) << i;
    EXPECT_EQ(0u, adapter_->removal_requests());
    EXPECT_TRUE(adapter_->error_log().empty());
    EXPECT_EQ(NDIS_STATUS_FAILURE, path().reset());
    EXPECT_EQ(1u, adapter_->removal_requests());
    ASSERT_EQ(1u, adapter_->error_log().size());
    EXPECT_EQ(0xC000138Au, adapter_->error_log()[0].code);
    EXPECT_EQ((std::vector<ULONG>{113}), adapter_->error_log()[0].values);
    // A seventh failure is also past the limit, but a removal has already been requested and must
    // not be asked for again.
    path().reset();
    EXPECT_EQ(1u, adapter_->removal_requests()) << "once";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_REMOVAL_REQUESTED);
}

// The count covers consecutive failures only. One failure raises it to 1; the next reset ends in a
// status with warning severity, which is reported as success and takes the count back to 0.
TEST_F(PauseReset, SoftErrorsReportSuccessAndClearTheFailures)
{
    table().reset_end_answer = STATUS_UNSUCCESSFUL;
    up();
    path().reset();
    EXPECT_EQ(1u, a_->ResetFailures);
    table().reset_end_answer = (NTSTATUS)0x80010003;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, path().reset());
    EXPECT_EQ(0u, a_->ResetFailures);
}

/* ---- shutdown -------------------------------------------------------------------------------------- */

struct ShutdownCase {
    const char* desc;
    uint16_t wake, pme;       // the two keep-link switches
    bool connected;           // a connected station port
    // No row sets this together with arms_wake. When both are false, the shutdown leaves the
    // device as it is.
    bool stops_device;
    bool arms_wake;
    // Defaults, so that the rows which arm nothing can leave out the last two values.
    bool device_offload = true;   // the device has wake offload on
    bool link_kept = false;       // the D3 after the arming leaves the device up
};

class Shutdown : public PauseReset, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(Shutdown, StopsTheDeviceOrArmsWakeOnAConnectedStation)
{
    const ShutdownCase& c = GetParam();
    // The switches are written before up(), since the adapter is initialised there.
    mp().set_u16(4, MP_G4_KEEP_LINK_WAKE, c.wake);
    mp().set_u16(4, MP_G4_KEEP_LINK_PME, c.pme);
    up();
    STA_PORT* sta = StaOf(port0());
    if (c.connected) {
        // The two states are forced instead of going through an association, and are set back to 0
        // after the shutdown.
        sta->Conn.ConnState = STA_CONN_STATE_CONNECTED;
        sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    }
    // The wake-up record must reach the device's wake words before it goes to D3.
    table().wow_offload_enabled = c.device_offload ? 1 : 0;
    ULONG state_at_arming = 0;
    // Notes the power state at the moment of the arming call. After MPShutdown returns it already
    // reads 4 (D3), so the order of arming and power-down could not be checked any more.
    dev().on_call = [&](const std::string& name) {
        if (name == "wow_set_enable_word")
            state_at_arming = a_->DevicePowerState;
    };
    dev().calls.clear();
    MPShutdown(a_, NdisShutdownPowerOff);
    // The callback refers to a local of this test, so it is removed as soon as the shutdown is
    // over.
    dev().on_call = nullptr;
    sta->Conn.ConnState = 0;
    sta->Conn.AssocState = 0;

    // Stopped at once, or by the D3 that follows the arming unless the armed
    // wake keeps the link on the chip.
    EXPECT_EQ(c.stops_device || (c.arms_wake && !c.link_kept) ? 1u : 0u, dev().count("rfkill_poll_control"));
    if (c.arms_wake && !c.device_offload) {
        EXPECT_EQ(0u, dev().count("wow_set_enable_word")) << "nothing to arm";
        EXPECT_EQ(4u, a_->DevicePowerState) << "D3 all the same";
    } else if (c.arms_wake) {
        // The record {0x80, 1, 8} with bitmap patterns and magic packet.
        const auto words = dev().only("wow_set_enable_word");
        ASSERT_EQ(1u, words.size());
        EXPECT_EQ(0xBu, words[0].args[0]) << "bitmap patterns and magic packet";
        ASSERT_EQ(1u, dev().count("wow_set_timing"));
        EXPECT_EQ(3u, dev().only("wow_set_timing")[0].args[0]);
        EXPECT_EQ(1u, state_at_arming) << "armed in D0";
        EXPECT_EQ(4u, a_->DevicePowerState) << "then D3";
    } else {
        EXPECT_EQ(0u, dev().count("wow_set_enable_word"));
        EXPECT_EQ(0u, dev().count("wow_set_timing"));
        EXPECT_EQ(1u, a_->DevicePowerState);
    }
}

// Both switches and a connected station are needed before wake is armed. The last two rows differ
// in the device's offload: with it the link is kept and the stop is not counted, without it
// nothing is armed and the D3 transition stops the device.
const ShutdownCase kShutdownCases[] = {
    {"no switches", 0, 0, true, true, false},
    {"only the first", 1, 0, true, true, false},
    {"only the second", 0, 1, true, true, false},
    {"both, no connected station: nothing", 1, 1, false, false, false},
    {"both, connected station: the chip keeps the link", 1, 1, true, false, true, true, true},
    {"both, connected station, no wake offload in the device", 1, 1, true, false, true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Shutdown, ::testing::ValuesIn(kShutdownCases));

}  // namespace
}  // namespace ndis_test
