// Halt: the teardown's order, what it leaves (before the unload's free-all
// could hide a leak), and that nothing of the adapter runs afterwards.
#include <map>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/mp_interrupt.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/bss_frames.h"
#include "platform/host/host_bt.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

class HaltTest : public MiniportTest {
protected:
    void TearDown() override
    {
        bt_.reset();
        MiniportTest::TearDown();
    }

    // Everything halt has to undo: control device, PAL, send monitor,
    // radio-poll timer, watchdog.
    MP_ADAPTER* full_up()
    {
        mp().set_u32(0, MP_G0_AMP, 1);
        mp().set_u32(0, MP_G0_PAL_ARGUMENT, 1);   // with the AMP value: the control device
        mp().set_u32(0, MP_G0_SEND_MONITOR_ENABLE, 1);
        mp().set_u16(0, MP_G0_SEND_MONITOR_PERIOD, 1);
        mp().set_u32(0, MP_G0_RADIO_POLL_INTERVAL, 5);
        mp().set_u32(0, MP_G0_WATCHDOG_PERIOD, 500);
        // The Bluetooth-side driver the PAL registers with.
        bt_ = std::make_unique<host::BtSide>(u"\\Device\\KELAMPFL", AMP_BT_CLASS_NORMAL);
        bt_->plug();
        MP_ADAPTER* a = bring_up();
        plat::run_for_ms(10);
        return a;
    }

    std::unique_ptr<host::BtSide> bt_;
};

// What the adapter still held when a teardown step ran.
struct Seen {
    bool control_device;
    bool monitor;
    bool radio_timer;
    bool watchdog;
    bool interrupt;
    bool device_stopped;     // HwSetRadioState(0) reached the device
    bool halting;
    bool engines_gone;       // both engines torn down
};

TEST_F(HaltTest, TearsDownInItsTwelveStepsOrder)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = full_up();
    ASSERT_NE(nullptr, a->RadioPollTimer);
    ASSERT_NE(nullptr, a->WatchdogTimer);
    ASSERT_NE(nullptr, a->MonitorThread);
    ASSERT_EQ(1u, host_->control_devices());
    ieee80211_vap* vap = a->PortList[0]->Vap;
    ASSERT_NE(nullptr, hear(vap, Beacon{}, 30));
    auto entries = [vap] {
        int n = 0;
        wlan_scan_table_iterate(vap, [](void* c, ieee80211_scan_entry*) { return ++*(int*)c, 0; }, &n);
        return n;
    };
    int entries_at_pal_free = -1, entries_at_shutdown = -1;
    mp().calls.clear();
    dev().calls.clear();
    std::map<std::string, Seen> seen;
    mp().on_call = [&](const std::string& name) {
        if (name == "transport deregistered")
            entries_at_pal_free = entries();
        seen[name] = Seen{g_MpControlDeviceObject != nullptr, a->MonitorThread != nullptr,
                          a->RadioPollTimer != nullptr,          a->WatchdogTimer != nullptr,
                          a->InterruptHandle != nullptr,         dev().count("rfkill_poll_control") != 0,
                          (a->Flags & MP_ADAPTER_HALTING) != 0,
                          dev().count("rx_cleanup") != 0 && dev().count("tx_cleanup") != 0};
    };
    ASSERT_TRUE(bt_->registered());
    bt_->set_request_hook([&](const host::BtRequest& r) {
        if (r.code == host::kBtDeregister)
            mp().note("transport deregistered");
    });
    host_->set_device_hook([&](const std::u16string&, bool registered) {
        if (!registered)
            mp().note("control device deregistered");
    });
    // The shutdown stops the device first (no keep-link switches set).
    dev().on_call = [&](const std::string& op) {
        if (op == "rfkill_poll_control" && !mp().count("shutdown stops the device")) {
            entries_at_shutdown = entries();
            mp().note("shutdown stops the device");
        }
    };
    halt(adapter_);
    host_->set_device_hook(nullptr);
    mp().on_call = nullptr;
    dev().on_call = nullptr;

    // The station port's stop flushes its BSS list (after the PAL goes,
    // before the device stops); its termination frees its ad hoc work item.
    EXPECT_EQ(1, entries_at_pal_free);
    EXPECT_EQ(0, entries_at_shutdown);
    const std::string shutdown = "shutdown stops the device";
    const std::vector<std::string> order = {"control device deregistered", "transport deregistered", shutdown, "StaAdhocFreeWorkItem"};
    long last = -1;
    for (const auto& name : order) {
        long i = mp().index_of(name);
        EXPECT_GT(i, last) << name;
        last = i;
    }
    EXPECT_TRUE(seen["control device deregistered"].halting) << "the halting flag comes first";
    EXPECT_FALSE(seen["transport deregistered"].control_device);
    EXPECT_TRUE(seen["transport deregistered"].monitor);
    EXPECT_FALSE(seen["Sta11FlushBssList"].monitor);
    EXPECT_TRUE(seen[shutdown].radio_timer);
    EXPECT_TRUE(seen[shutdown].interrupt);
    // The engines go between the shutdown and the port: receive, then send,
    // with the device stopped and the timers and interrupt gone.
    EXPECT_FALSE(seen[shutdown].engines_gone);
    const Seen& term = seen["StaAdhocFreeWorkItem"];
    EXPECT_TRUE(term.engines_gone);
    EXPECT_FALSE(term.radio_timer);
    EXPECT_FALSE(term.watchdog);
    EXPECT_FALSE(term.interrupt);
    EXPECT_LT(dev().index_of("rfkill_poll_control"), dev().index_of("rx_cleanup")) << "the device stops first";
    EXPECT_LT(dev().index_of("rx_cleanup"), dev().index_of("tx_cleanup"));
    EXPECT_EQ(1u, dev().frees) << "the lower layers detached";
}

TEST_F(HaltTest, LeavesNothingBeforeTheUnload)
{
    full_up();
    halt(adapter_);
    EXPECT_EQ(host_->allocations_after_load(), adapter_->allocations_after_halt()) << plat::leak_report();
    EXPECT_EQ(0u, adapter_->timers_after_halt());
    EXPECT_EQ(0u, adapter_->mapped_windows());
    EXPECT_EQ(0u, plat::live_threads());
}

TEST_F(HaltTest, NothingOfTheAdapterRunsAfterHalt)
{
    full_up();
    halt(adapter_);
    dev().calls.clear();
    mp().calls.clear();
    plat::raise_interrupt(kLine);
    plat::run_for_ms(20000);
    EXPECT_TRUE(dev().calls.empty());
    EXPECT_TRUE(mp().calls.empty());
}

TEST_F(HaltTest, HaltWaitsForAResetToEnd)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = bring_up();
    MpAtomicModifyFlags(a, MP_ADAPTER_RESET_IN_PROGRESS, 0);
    mp().calls.clear();
    bool stopped_during_reset = false;
    mp().on_call = [&](const std::string& name) {
        if (name == "StaAdhocFreeWorkItem")
            stopped_during_reset |= (a->Flags & MP_ADAPTER_RESET_IN_PROGRESS) != 0;
    };
    // The reset ends 100 ms into the halt.
    HANDLE thread = nullptr;
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID ctx) {
            NdisMSleep(100 * 1000);
            MpAtomicModifyFlags((MP_ADAPTER*)ctx, 0, MP_ADAPTER_RESET_IN_PROGRESS);
        },
        a)));
    ZwClose(thread);
    const int64_t start = plat::now_us();
    halt(adapter_);
    host_->set_device_hook(nullptr);
    mp().on_call = nullptr;
    EXPECT_GE(plat::now_us() - start, 100 * 1000);
    EXPECT_FALSE(stopped_during_reset);
    EXPECT_EQ(1u, mp().count("StaAdhocFreeWorkItem"));
}

}  // namespace
}  // namespace ndis_test
