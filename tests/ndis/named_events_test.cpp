// The station port's named events for the offload companion, and the
// companion's private network list (0xFF500010) and match report
// (0xFF500011) through the query dispatcher.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_named_events.h"
#include "platform/io_event.h"
#include "platform/sim_control.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// The names in slot order: the index is also the index into the port's NotificationEvents, so the
// two must stay in step.
const char16_t* const kNames[4] = {
    u"\\BaseNamedObjects\\Global\\3F5283A1-1BC9-45C1-AF55-F6892FB4FEB2",
    u"\\BaseNamedObjects\\Global\\D90DEF6C-70D6-4548-B2C0-51878C3A3464",
    u"\\BaseNamedObjects\\Global\\0DC9537E-1577-43AE-99F1-E149EA091113",
    u"\\BaseNamedObjects\\Global\\63D4CF91-5DA9-4161-90A7-39AA595F578F",
};

// Plays the companion's side: it opens the driver's events by name and keeps each handle, so that
// TearDown can close them before the port goes away.
class NamedEventsTest : public OidTest {
protected:
    // The event a user-mode companion opens by the slot's name.
    PKEVENT open(ULONG slot)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kNames[slot]);
        HANDLE h = nullptr;
        // The call opens the event if the name exists and creates a new one if it does not.
        // Getting a pointer is therefore no proof that the driver made the event; tests compare it
        // with the pointer in the port's slot.
        PKEVENT e = IoCreateSynchronizationEvent(&name, &h);
        if (h)
            opened_.push_back(h);
        return e;
    }
    void TearDown() override
    {
        for (HANDLE h : opened_)
            ZwClose(h);
        OidTest::TearDown();
    }
    std::vector<HANDLE> opened_;
};

TEST_F(NamedEventsTest, FourEventsAreMadeOnceAndStartUnsignalled)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpCreateNamedEvents(port_));
    HANDLE handles[4];
    for (ULONG i = 0; i < 4; i++) {
        handles[i] = port_->NotificationEvents[i].Handle;
        ASSERT_NE(nullptr, handles[i]) << i;
        // The system creates such an event signalled, so it has to be cleared on creation or the
        // companion's first wait would return at once.
        EXPECT_EQ(0, KeReadStateEvent((PKEVENT)port_->NotificationEvents[i].Event)) << i;
        EXPECT_EQ(port_->NotificationEvents[i].Event, open(i)) << "the companion finds it by name";
    }
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpCreateNamedEvents(port_));
    for (ULONG i = 0; i < 4; i++)
        EXPECT_EQ(handles[i], port_->NotificationEvents[i].Handle) << "the second call makes nothing";

    // The station's wake signal reaches the companion's wait.
    PKEVENT wake = open(MP_EVENT_WAKE);
    Sta11SignalWowEvent(port_);
    LARGE_INTEGER none{};
    // With a timeout of zero the wait succeeds only if the event is already signalled. Success
    // also resets it, as it is a synchronization event.
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(wake, Executive, KernelMode, FALSE, &none));
    StaSignalNloNoMatchEvent(port_);
    EXPECT_EQ(1, KeReadStateEvent(open(MP_EVENT_NLO_NO_MATCH)));
}

TEST_F(NamedEventsTest, AnEventThatCouldNotBeMadeStaysEmptyAndUnsignalled)
{
    // Made in the order wake, roam retry, connected, no match: the second fails.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("IoEv"), 2);
    // One failed event does not fail the call: the events after it are still made, and the failed
    // slot keeps a null handle and a null pointer.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpCreateNamedEvents(port_));
    // A count of 0 ends the injected failure, so the second call can fill the empty slot.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("IoEv"), 0);
    EXPECT_EQ(nullptr, port_->NotificationEvents[MP_EVENT_ROAM_RETRY].Handle);
    EXPECT_EQ(nullptr, port_->NotificationEvents[MP_EVENT_ROAM_RETRY].Event);
    EXPECT_NE(nullptr, port_->NotificationEvents[MP_EVENT_WAKE].Handle);
    EXPECT_NE(nullptr, port_->NotificationEvents[MP_EVENT_NLO_NO_MATCH].Handle);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpCreateNamedEvents(port_));
    EXPECT_NE(nullptr, port_->NotificationEvents[MP_EVENT_ROAM_RETRY].Handle) << "the next call makes it";
}

// 200 networks announced, 3 present: a list of 3 on the companion's schedule.
TEST_F(NamedEventsTest, ThePrivateListIsInstalledAsTheOffloadWithItsEvents)
{
    // The input is a 4-byte count and entries of 76 bytes. The last 20 bytes are too few for a
    // fourth entry, so they must not be counted as one.
    std::vector<UCHAR> in(4 + 3 * 76 + 20, 0);
    const ULONG count = 200;
    std::memcpy(in.data(), &count, 4);
    for (ULONG i = 0; i < 3; i++) {
        UCHAR* e = in.data() + 4 + 76 * i;
        const ULONG len = 4;
        // An entry starts with the length of the network name, and the name follows at offset 4.
        std::memcpy(e, &len, 4);
        std::memcpy(e + 4, i == 2 ? "net2" : "netx", 4);
    }
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatch(port_, 0xFF500010, in.data(), (ULONG)in.size(), &written, &needed));
    EXPECT_EQ(nullptr, port_->NotificationEvents[MP_EVENT_WAKE].Handle) << "no offload support: nothing done";

    table().wow.offload_supported = 1;
    // A leftover byte from an older report, to show that installing a list clears it.
    port_->NotificationReport[0] = 0x77;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatch(port_, 0xFF500010, in.data(), (ULONG)in.size(), &written, &needed));
    STA_NLO_STATE* nlo = StaNloState(port_);
    ASSERT_NE(nullptr, nlo);
    EXPECT_EQ(3u, nlo->EntryCount);
    // Only the third entry has a different name, so this also checks that entries keep their order
    // and layout.
    EXPECT_EQ(0, std::memcmp(nlo->Entries[2] + 4, "net2", 4));
    EXPECT_EQ((ULONG)STA_NLO_FLAG_MATCH_DRIVEN, nlo->Flags);
    // 30 fast rounds of 60000 ms add up to 1800000 ms, the same as one slow period.
    EXPECT_EQ(60000u, nlo->FastPeriodMs);
    EXPECT_EQ(30u, nlo->FastIterations);
    EXPECT_EQ(1800000u, nlo->SlowPeriodMs);
    EXPECT_EQ(0, port_->NotificationReport[0]) << "the report starts empty";
    for (ULONG i = 0; i < 4; i++)
        EXPECT_NE(nullptr, port_->NotificationEvents[i].Handle) << i;

    // The match report as the station wrote it.
    const ULONG kind = 1, len = 4;
    // Writes the kind at offset 0, the name's length at 8 and the name at 12. Offset 4 is not
    // written here, yet the answer below holds 1 there.
    std::memcpy(port_->NotificationReport, &kind, 4);
    std::memcpy(port_->NotificationReport + 8, &len, 4);
    std::memcpy(port_->NotificationReport + 12, "net2", 4);
    // The fill value makes untouched bytes visible: the zero at offset 555 shows that the answer
    // reaches the end of the buffer.
    std::vector<UCHAR> report(556, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryOidDispatch(port_, 0xFF500011, report.data(), 556, &written, &needed));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(1u, report[0]);
    EXPECT_EQ(1u, report[4]);
    EXPECT_EQ(4u, report[8]);
    EXPECT_EQ(0, std::memcmp(report.data() + 12, "net2", 4));
    EXPECT_EQ(0, report[555]);

    // A list with no networks in it, sent last so that the three installed above do not stay
    // behind.
    std::vector<UCHAR> clear(24, 0);
    clear[0] = 0x80;
    clear[1] = 1;
    clear[2] = 24;
    ULONG read = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, OID_DOT11_OFFLOAD_NETWORK_LIST, clear.data(), 24, &read,
                                                    &needed));
}

// The count is bounded by the table's 128 and by the whole entries the
// buffer holds; the shortest input is the count and one entry.
TEST_F(NamedEventsTest, ThePrivateListTakesAtMostTheTableAndWhatTheBufferHolds)
{
    // Offload support must be on, since without it the query succeeds but installs nothing.
    table().wow.offload_supported = 1;
    // installed is the smallest of the count, the whole entries and 128. For the row {5, 1, 75}
    // the buffer is 4 + 76 + 75 = 155 bytes; after the count 151 remain, which hold one whole
    // entry, so 1 is installed although 5 were announced.
    struct Case {
        ULONG count, entries;
        ULONG extra;
        NDIS_STATUS status;
        ULONG installed;
    } cases[] = {
        {200, 130, 0, NDIS_STATUS_SUCCESS, 128},
        {200, 128, 0, NDIS_STATUS_SUCCESS, 128},
        {127, 130, 0, NDIS_STATUS_SUCCESS, 127},
        {5, 1, 75, NDIS_STATUS_SUCCESS, 1},   // 75 bytes short of a second entry
        {1, 1, 0, NDIS_STATUS_SUCCESS, 1},    // 80 bytes, the shortest
    };
    for (const auto& c : cases) {
        std::vector<UCHAR> in(4 + c.entries * 76 + c.extra, 0);
        std::memcpy(in.data(), &c.count, 4);
        for (ULONG i = 0; i < c.entries; i++) {
            const ULONG len = 1;
            std::memcpy(in.data() + 4 + 76 * i, &len, 4);
            // Each entry gets a name of one letter, so none of them is empty.
            in[4 + 76 * i + 4] = (UCHAR)('a' + i % 26);
        }
        ULONG written = 0, needed = 0;
        EXPECT_EQ(c.status, MpQueryOidDispatch(port_, 0xFF500010, in.data(), (ULONG)in.size(), &written, &needed))
            << c.count << "/" << c.entries;
        STA_NLO_STATE* nlo = StaNloState(port_);
        ASSERT_NE(nullptr, nlo);
        // The cases share one port, so each list must replace the one before: the count falls from
        // 128 to 127 and then to 1.
        EXPECT_EQ(c.installed, nlo->EntryCount) << c.count << "/" << c.entries;
    }
    // One byte less than the 80 that a count and a single entry take, so it is refused although it
    // announces just one network.
    std::vector<UCHAR> shorter(79, 0);
    shorter[0] = 1;
    ULONG written = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC0010014,
              MpQueryOidDispatch(port_, 0xFF500010, shorter.data(), (ULONG)shorter.size(), &written, &needed));
}

}  // namespace
}  // namespace ndis_test
