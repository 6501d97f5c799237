// Named synchronisation events: one event per name, created signalled,
// opened again by name, gone with the last handle.
#include "platform/io_event.h"
#include "platform/sim_control.h"
#include "tests/support/platform_fixture.h"

namespace {

using kel_test::PlatformTest;

// The tests open events by name with IoCreateSynchronizationEvent, which returns the event and
// hands out a separate handle for the caller to close. The event pointer is shared between
// openers, so a change made through one is seen through the other. Its life follows the handles:
// it stays while one is open, and a later open of the name makes a new one.
class NamedEventTest : public PlatformTest {};

// RtlInitUnicodeString only points at the text, so it must outlive the result; the literals passed
// here do.
UNICODE_STRING name_of(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

TEST_F(NamedEventTest, ANameOpensTheSameSynchronisationEventUntilItsLastHandleCloses)
{
    UNICODE_STRING a = name_of(u"\\BaseNamedObjects\\Global\\A");
    UNICODE_STRING b = name_of(u"\\BaseNamedObjects\\Global\\B");
    HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
    PKEVENT e1 = IoCreateSynchronizationEvent(&a, &h1);
    ASSERT_NE(nullptr, e1);
    EXPECT_EQ(1, KeReadStateEvent(e1)) << "created signalled";
    KeClearEvent(e1);
    PKEVENT e2 = IoCreateSynchronizationEvent(&a, &h2);
    EXPECT_EQ(e1, e2);
    EXPECT_NE(h1, h2) << "a handle per caller";
    EXPECT_EQ(0, KeReadStateEvent(e2)) << "opening leaves the state alone";
    PKEVENT other = IoCreateSynchronizationEvent(&b, &h3);
    EXPECT_NE(e1, other);

    // A synchronisation event: one waiter per signal, then reset.
    KeSetEvent(e1, 0, FALSE);
    // A zero timeout makes each wait a poll: the first takes the signal, the second finds it reset
    // and times out.
    LARGE_INTEGER none{};
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(e2, Executive, KernelMode, FALSE, &none));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(e2, Executive, KernelMode, FALSE, &none));

    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h1));
    HANDLE h4 = nullptr;
    EXPECT_EQ(e1, IoCreateSynchronizationEvent(&a, &h4)) << "one handle still holds it";
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h2));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h4));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h3));
    HANDLE h5 = nullptr;
    PKEVENT again = IoCreateSynchronizationEvent(&a, &h5);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1, KeReadStateEvent(again)) << "made anew after the last close";
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h5));
}

TEST_F(NamedEventTest, ACreationCanBeMadeToFail)
{
    UNICODE_STRING a = name_of(u"\\BaseNamedObjects\\Global\\A");
    // The failure stays on for this tag until switched off below.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("IoEv"), true);
    HANDLE h = nullptr;
    EXPECT_EQ(nullptr, IoCreateSynchronizationEvent(&a, &h));
    EXPECT_EQ(nullptr, h);
    plat::fail_allocations_with_tag(KEL_POOL_TAG("IoEv"), false);
}

}  // namespace
