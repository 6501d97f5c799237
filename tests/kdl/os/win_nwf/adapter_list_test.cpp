// Global adapter list.
#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;
using kdl_test::TestAdapter;

class AdapterListTest : public KdlTest {};

TEST_F(AdapterListTest, LookupByNdisHandleTellsTwoAdaptersApart)
{
    TestAdapter a, b;
    // Set by hand because this test doesn't call bring_up; the lookups below search by this
    // handle.
    a.adapter.MiniportAdapterHandle = a.handle();
    b.adapter.MiniportAdapterHandle = b.handle();
    // Its address is never given to an adapter, so looking it up must miss even while two adapters
    // are listed.
    int never;
    EXPECT_EQ(nullptr, MpGlobalAdapterLookup(a.handle()));
    MpGlobalAdapterListAdd(&a.adapter);
    MpGlobalAdapterListAdd(&b.adapter);
    EXPECT_EQ(&a.adapter, MpGlobalAdapterLookup(a.handle()));
    EXPECT_EQ(&b.adapter, MpGlobalAdapterLookup(b.handle()));
    EXPECT_EQ(nullptr, MpGlobalAdapterLookup(&never));

    MpGlobalAdapterListRemove(&a.adapter);
    EXPECT_EQ(nullptr, MpGlobalAdapterLookup(a.handle()));
    EXPECT_EQ(&b.adapter, MpGlobalAdapterLookup(b.handle()));
    // An unlinked entry points at itself, so no stale pointer to b or the list head is left in it.
    EXPECT_EQ(&a.adapter.AdapterListLink, a.adapter.AdapterListLink.Flink) << "links re-initialised";
    MpGlobalAdapterListRemove(&b.adapter);
    EXPECT_EQ(nullptr, MpGlobalAdapterLookup(b.handle()));
}

TEST_F(AdapterListTest, LookupRunsAtDispatchLevel)
{
    TestAdapter a;
    a.adapter.MiniportAdapterHandle = a.handle();
    MpGlobalAdapterListAdd(&a.adapter);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(&a.adapter, MpGlobalAdapterLookup(a.handle()));
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KeLowerIrql(old);
    // The list links sit inside this local adapter, so it has to come off before the adapter goes
    // out of scope.
    MpGlobalAdapterListRemove(&a.adapter);
}

}  // namespace
