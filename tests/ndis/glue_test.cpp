// The lower layers' entries into the miniport: the radio switch, the reset
// request, the deferred call at PASSIVE, the bounded formatter; the soft-AP
// slot count; the control device shared by the adapters.
#include <cstring>

#include "lmac/kel_os_glue.h"
#include "ndis/btamp/pal_control_device.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Drives the miniport through its lower-layer entries on a simulated adapter and then reads the
// adapter's flags, the simulated device's call counts and the allocation counts. The entries hand
// their work to work items, so a test lets them run with plat::pump or plat::quiesce before it
// checks the result; a check made earlier sees only what the caller's own context did. The
// formatter and the failures to queue run as tables over parameterized fixtures. The control
// device test adds a second adapter and halts the two in turn.
class GlueTest : public MiniportTest {};

// Each change reaches the PHY-state work item, which indicates the PHY state
// once it ran; the last one leaves the radio off.
TEST_F(GlueTest, TheRadioSwitchIsPassedOnOnlyWhenItChanges)
{
    bring_up();
    kel_dev* sc = dev().dev;
    auto phy_indications = [this] {
        size_t n = 0;
        for (const auto& i : adapter_->indications())
            n += i.code == (NDIS_STATUS)0x4003000B;
        return n;
    };
    // Drops what bring-up indicated, so the counts below cover the switch calls alone.
    adapter_->clear_indications();
    OsSetRadioState(sc, 0);
    plat::pump();
    EXPECT_EQ(0u, phy_indications()) << "off already";
    // 5 and 1 are both nonzero and count as the same "on", so this pair is one change. The five
    // calls 0, 5, 1, 0, 0 thus give two changes: one enable and one disable.
    OsSetRadioState(sc, 5);
    OsSetRadioState(sc, 1);
    // Lets the "on" be indicated before the radio goes off again; the test needs each change to
    // have its own indication.
    plat::pump();
    OsSetRadioState(sc, 0);
    OsSetRadioState(sc, 0);
    plat::pump();
    EXPECT_EQ(2u, phy_indications());
    EXPECT_EQ(1u, dev().count("radio_enable"));
    EXPECT_EQ(1u, dev().count("radio_disable"));
    EXPECT_TRUE(adapter_of(adapter_)->Flags & MP_ADAPTER_RADIO_OFF);
}

TEST_F(GlueTest, TheDeviceLayersResetRequestBecomesAnInternalReset)
{
    bring_up();
    OsRequestReset(dev().dev);
    plat::pump();
    EXPECT_EQ(1u, dev().count("reset_start")) << "the internal reset ran on its work item";
    // Both flags clear means the reset also finished, not just that it started.
    EXPECT_EQ(0, adapter_of(adapter_)->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET));
}

// A reset the device layer asks for from its deferred routine runs later, at
// PASSIVE on the internal reset's work item; a second request while it is
// pending adds nothing.
TEST_F(GlueTest, AResetRequestedAtDispatchRunsLaterFromItsWorkItem)
{
    bring_up();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    OsRequestReset(dev().dev);
    OsRequestReset(dev().dev);
    EXPECT_EQ(0u, dev().count("reset_start")) << "nothing of the reset runs in the caller's context";
    KeLowerIrql(old);
    // The request is already marked as pending here, though no reset step has run; the flag is
    // cleared once the work item is done.
    EXPECT_TRUE(adapter_of(adapter_)->Flags & MP_ADAPTER_INTERNAL_RESET);
    plat::pump();
    EXPECT_EQ(1u, dev().count("reset_start")) << "one reset for both requests";
    EXPECT_EQ(0, adapter_of(adapter_)->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET));
}

// A null text means there is no string to compare: the buffer is absent or has to stay untouched.
struct FormatCase {
    const char* desc;
    bool null_buffer;
    size_t size;
    int length;
    const char* text;
};

class Format : public GlueTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, ReturnsTheLengthInTheBufferAndTerminates)
{
    const FormatCase& c = GetParam();
    char buffer[16];
    // The filler makes a stray write visible: with size 0 not even a terminator may replace the
    // first 'x'.
    std::memset(buffer, 'x', sizeof buffer);
    // The result is the length kept, not the length wanted as with snprintf: "chan 36" has 7
    // characters, but size 5 leaves room for 4 and the terminator, so 4 comes back.
    EXPECT_EQ(c.length, MpFormatString(c.null_buffer ? nullptr : buffer, c.size, "chan %d", 36));
    if (c.text) {
        EXPECT_STREQ(c.text, buffer);
    } else if (!c.null_buffer) {
        EXPECT_EQ('x', buffer[0]) << "nothing written";
    }
}

const FormatCase kFormatCases[] = {
    {"fits", false, 16, 7, "chan 36"},
    {"cut", false, 5, 4, "chan"},
    {"one byte", false, 1, 0, ""},
    {"size 0", false, 0, 0, nullptr},
    {"null buffer", true, 16, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, Format, ::testing::ValuesIn(kFormatCases));

/* ---- the deferred call ----------------------------------------------------------------------- */

struct Deferred {
    int runs = 0;
    // Starts at a level the routine is not expected to run at, so a call that never happened
    // cannot pass for one at PASSIVE.
    KIRQL irql = HIGH_LEVEL;
};

void deferred(void* context)
{
    auto* d = static_cast<Deferred*>(context);
    d->runs++;
    d->irql = KeGetCurrentIrql();
}

TEST_F(GlueTest, TheDeferredCallRunsOnceAtPassiveAndFreesItsRecord)
{
    MP_ADAPTER* a = bring_up();
    // Taken after bring-up, so that only the deferred call's own record and work item can change
    // the count.
    const size_t before = plat::outstanding_allocations();
    Deferred d;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(0, OsCwmNotify(a->Hw->BusInfo, deferred, &d));
    KeLowerIrql(old);
    // The context lives on this test's stack, so the routine has to be finished before the test
    // returns.
    plat::quiesce();
    EXPECT_EQ(1, d.runs);
    EXPECT_EQ(PASSIVE_LEVEL, d.irql);
    EXPECT_EQ(before, plat::outstanding_allocations());
}

struct QueueFailCase {
    const char* desc;
    ULONG tag;
};

class DeferredFails : public GlueTest, public ::testing::WithParamInterface<QueueFailCase> {};

TEST_P(DeferredFails, NothingRunsAndTheCallerIsToldSo)
{
    MP_ADAPTER* a = bring_up();
    const size_t before = plat::outstanding_allocations();
    Deferred d;
    // The failure is limited to one tag and lifted right after the call, so the teardown's
    // allocations are not affected.
    plat::fail_allocations_with_tag(GetParam().tag, true);
    EXPECT_EQ(1, MpQueueIoWorkItem(a, deferred, &d)) << "the caller keeps and frees its context";
    plat::fail_allocations_with_tag(GetParam().tag, false);
    plat::quiesce();
    EXPECT_EQ(0, d.runs);
    EXPECT_EQ(before, plat::outstanding_allocations());
}

// Each row fails one of the two allocations. The outstanding count must come out the same for
// both, so a record already made may not stay behind when the work item is the one that fails.
const QueueFailCase kQueueFailCases[] = {
    {"no record", KEL_POOL_TAG("MWCM")},
    {"no work item", KEL_POOL_TAG("NdWi")},
};
INSTANTIATE_TEST_SUITE_P(Table, DeferredFails, ::testing::ValuesIn(kQueueFailCases));

/* ---- the soft-AP slot count ------------------------------------------------------------------ */

TEST_F(GlueTest, ReleasingAnApSlotThatIsNotHeldKeepsTheCountAtZero)
{
    MP_ADAPTER* a = bring_up();
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpReleaseApVapSlot(a));
    EXPECT_EQ(0, a->ApVapCount);
    // Traces the count through 0, 1, 2, 1, 0; the third release is refused like the one before the
    // first acquire, and the count stays at 0.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpAcquireApVapSlot(a));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpAcquireApVapSlot(a));
    EXPECT_EQ(2, a->ApVapCount);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpReleaseApVapSlot(a));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpReleaseApVapSlot(a));
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpReleaseApVapSlot(a));
    EXPECT_EQ(0, a->ApVapCount);
}

/* ---- the control device ---------------------------------------------------------------------- */

TEST_F(GlueTest, TheLastAdapterOutRemovesTheControlDevice)
{
    mp().set_u32(0, MP_G0_AMP, 1);
    mp().set_u32(0, MP_G0_PAL_ARGUMENT, 1);   // with the AMP value: the control device
    MP_ADAPTER* first = bring_up();
    host::Adapter* first_host = adapter_;

    // The second adapter gets its own config space, registers and interrupt line. They are locals
    // that the adapter points to, so it is halted before the test ends.
    sim::PciConfig pci2(kDevid);
    pci2.write16(0x04, 0x0002);
    sim::RegisterBus regs2(0x10000);
    host::AdapterSpec s = spec(kLine + 1);
    s.config = &pci2;
    s.registers = &regs2;
    s.register_base = 0xF1000000;
    host::Adapter* second_host = host_->add_adapter(s);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(second_host));
    MP_ADAPTER* second = adapter_of(second_host);

    EXPECT_EQ(1u, host_->control_devices()) << "one device for both";
    auto* ext = (MP_DEV_EXTENSION*)NdisGetDeviceReservedExtension(g_MpControlDeviceObject);
    ASSERT_NE(nullptr, ext);
    EXPECT_EQ(first, ext->First);
    // Last holds the address of the final adapter's link field, not the adapter itself, so it must
    // follow the list's tail when an adapter leaves.
    EXPECT_EQ(&second->DevNext, ext->Last);
    EXPECT_EQ(first, ext->Served) << "the adapter that made the device";
    EXPECT_EQ(&((PAL_OBJECT*)first->PalObject)->context, ext->Pal) << "its PAL's queues";

    // An event queued for the stack goes with the PAL that produced it.
    const uint8_t event[] = {0x4D, 0x01, 0x06};
    MpDevEventDispatch(nullptr, event, sizeof event);
    // Nobody reads the device, so the event stays queued as exactly one entry until its PAL goes.
    ASSERT_EQ(1u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
    host_->halt(first_host);
    EXPECT_EQ(1u, host_->control_devices());
    EXPECT_EQ(second, ext->First);
    EXPECT_EQ(&second->DevNext, ext->Last);
    EXPECT_EQ(second, ext->Served) << "the served adapter moves to the first one left";
    EXPECT_EQ(nullptr, ext->Pal) << "the halted adapter's PAL is no longer attached";
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
    MpDevEventDispatch(nullptr, event, sizeof event);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG)) << "nothing attached: dropped";

    host_->halt(second_host);
    EXPECT_EQ(0u, host_->control_devices());
    // Counts a single removal over both halts: the first one left the device in place for the
    // adapter still running.
    EXPECT_EQ(1u, host_->control_devices_deregistered());
    EXPECT_EQ(nullptr, g_MpControlDeviceObject);
    EXPECT_EQ(nullptr, g_MpControlDeviceHandle);
}

}  // namespace
}  // namespace ndis_test
