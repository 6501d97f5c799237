// CCX radio measurements as the companion sees them: its request (OID
// 0xFFF00004) through the OID path, the scanner's measurement events, and
// the type-4 reports read from the host's status indications.
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/extsta/sta_services.h"
#include "platform/sim_control.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

constexpr ULONG kOid = 0xFFF00004;
// Reports carry RSSI plus this floor, so a received 25 appears as 25 - 95 = -70.
constexpr int16_t kNoiseFloor = -95;
// The histogram tests depend on this value: busy time measured around a weaker signal is counted
// at 20, which falls into bin 3.
constexpr uint32_t kThreshold = 20;

// One request entry: token, type, channel, duration; a beacon entry's mode.
struct Entry {
    uint16_t token;
    uint32_t type;
    uint8_t channel;
    uint16_t duration;
    uint32_t mode = 0;
};

// The request is a 16-bit count followed by the packed entries. A `count` of zero or more replaces
// the true number, so that a test can announce more or fewer entries than it sends.
std::vector<uint8_t> request_of(const std::vector<Entry>& entries, int count = -1)
{
    std::vector<uint8_t> b(2, 0);
    const uint16_t n = (uint16_t)(count < 0 ? entries.size() : (size_t)count);
    std::memcpy(b.data(), &n, 2);
    for (const Entry& e : entries) {
        // Types 3 and 4 take 20 bytes and the others 12, unknown types included. A parser has to
        // know the type before it can find the next entry.
        const bool long_entry = e.type == 3 || e.type == 4;
        std::vector<uint8_t> r(long_entry ? 20 : 12, 0);
        std::memcpy(r.data(), &e.token, 2);
        r[2] = 0xA5;   // the two bytes after the token come back in a refusal
        r[3] = 0x5A;
        std::memcpy(r.data() + 4, &e.type, 4);
        r[8] = e.channel;
        // A beacon entry has its mode at 12 and its duration at 16. The other types have the
        // duration at 10, even the 20-byte type 4.
        if (e.type == 3) {
            std::memcpy(r.data() + 12, &e.mode, 4);
            std::memcpy(r.data() + 16, &e.duration, 2);
        } else {
            std::memcpy(r.data() + 10, &e.duration, 2);
        }
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// The 15-byte refusal of an entry.
std::vector<uint8_t> refusal(uint32_t status, const Entry* e)
{
    // The layout is a record count of 1, the status at 2, the entry's token at 6, its two
    // following bytes at 8, its type at 10 and a last byte left zero. Without an entry, everything
    // after the status stays zero.
    std::vector<uint8_t> r(15, 0);
    r[0] = 1;
    std::memcpy(r.data() + 2, &status, 4);
    if (e) {
        std::memcpy(r.data() + 6, &e->token, 2);
        r[8] = 0xA5;
        r[9] = 0x5A;
        std::memcpy(r.data() + 10, &e->type, 4);
    }
    return r;
}

// The arguments follow the order sent, received, busy, total, and fields not named here are zero.
kel_hal_cycle_counts counts(uint32_t tx, uint32_t rx, uint32_t busy, uint32_t total, uint8_t rx_moving = 0)
{
    kel_hal_cycle_counts c{};
    c.tx_frame_count = tx;
    c.rx_frame_count = rx;
    c.rx_clear_count = busy;
    c.cycle_count = total;
    c.rx_frame_moving = rx_moving;
    return c;
}

// A data frame to the DS of another BSS (address 1 the BSSID).
std::vector<uint8_t> data_frame(uint8_t ta_last, uint8_t fc1 = 0x01)
{
    // Header and body make 32 bytes. Only the last byte of address 2 varies with `ta_last`, so the
    // function can produce 256 different transmitters.
    std::vector<uint8_t> f(24 + 8, 0);
    f[0] = 0x08;
    f[1] = fc1;
    std::memset(f.data() + 4, 0x02, 6);
    const uint8_t ta[6] = {0x02, 0xCC, 0, 0, 0x10, ta_last};
    std::memcpy(f.data() + 10, ta, 6);
    std::memset(f.data() + 16, 0x04, 6);
    return f;
}

// A table row's description as its test name.
const auto case_name = [](const auto& i) {
    // Test names may hold only letters, digits and underscores. Two descriptions that differ just
    // in punctuation would become the same name, so descriptions within one table must stay
    // distinct after the replacement.
    std::string n = i.param.desc;
    for (char& ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
};

// The fixture drives a measurement by hand: issue() sends the request, plat::pump() runs its
// worker, and event() plays the scanner. Time passes when a test runs the clock forward, so
// time-outs can be checked to the millisecond.
class CcxRm : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        StaCcxSetEnabled(port_, 1);
        table().mode_timing_noise = kNoiseFloor;
        table().mode_timing_threshold = kThreshold;
        // The recording device layer leaves the channel numbers to us.
        auto* ic = (ieee80211_radio*)port_->DeviceHandle;
        for (int32_t i = 0; i < ic->ic_nchans; i++)
            ic->ic_channels[i].ic_ieee =
                (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
        // The tests play the scanner's events: the scanner itself keeps the
        // measurement scans queued.
        wlan_scan_scheduler_disable(ic, port_->ScanRequestor, 3600 * 1000);
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // This undoes the hour-long pause from SetUp before the leftover scan is cancelled. The
        // cancel waits, and the pump then runs what is still queued before CCX is turned off.
        wlan_scan_scheduler_enable((ieee80211_radio*)port_->DeviceHandle, port_->ScanRequestor);
        if (port_->Vap)
            wlan_scan_cancel(port_->Vap, rm()->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
        plat::pump();
        StaCcxSetEnabled(port_, 0);
        OidTest::TearDown();
    }
    STA_CCX_RM* rm() { return StaCcxRmOf(port_); }
    // The buffer is taken by value because the request needs writable memory that belongs to this
    // call. The two counts are copied out only when asked for.
    NDIS_STATUS issue(std::vector<uint8_t> b, PULONG read = nullptr, PULONG needed = nullptr)
    {
        NDIS_OID_REQUEST r = set(kOid, b.data(), (ULONG)b.size());
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        if (read)
            *read = r.DATA.SET_INFORMATION.BytesRead;
        if (needed)
            *needed = r.DATA.SET_INFORMATION.BytesNeeded;
        return s;
    }
    // The request accepted and its worker run: the scan is requested.
    void requested(const std::vector<Entry>& entries)
    {
        // A failed ASSERT here ends this helper and not the test that called it, so the test goes
        // on and may fail again further down.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(request_of(entries)));
        plat::pump();
        ASSERT_EQ(1, rm()->Busy) << "the scan is requested";
    }
    void event(uint32_t type, uint32_t reason = IEEE80211_REASON_NONE)
    {
        ieee80211_scan_event e{};
        e.type = type;
        e.reason = reason;
        // The scan's identifier is read when the event is sent, so a test that plays an event
        // after the measurement ended uses whatever the block holds by then.
        e.scan_id = rm()->ScanId;
        StaCcxScanEvent(port_->Vap, &e, port_);
    }
    // START, END and the scan's completion.
    void measure(const std::function<void()>& during = nullptr)
    {
        // The order matters: START opens the capture, `during` runs while it is open, END closes
        // it, and the completion follows as it would for a finished scan.
        event(IEEE80211_SCAN_RADIO_MEASUREMENT_START);
        if (during)
            during();
        event(IEEE80211_SCAN_RADIO_MEASUREMENT_END);
        event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    }
    // The data of every measurement report so far.
    std::vector<std::vector<uint8_t>> reports()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const CcxReport& r : ccx_reports(adapter_->indications()))
            if (r.report_class == KEL_CCX_CLASS_STATUS && r.type == KEL_CCX_RECORD_MEASUREMENT)
                out.push_back(r.data);
        return out;
    }
    void receive(const std::vector<uint8_t>& f, int32_t rssi = 30, uint32_t flags = 0)
    {
        ieee80211_rx_status rs{};
        rs.rs_rssi = rssi;
        rs.rs_flags = flags;
        StaCcxMeasurementReceive(port_, f.data(), (ULONG)f.size(), &rs);
    }
};

/* ---- the request ------------------------------------------------------------------------------------------ */

TEST_F(CcxRm, AShortRequestNeedsFourBytesAndASecondQueuedOneIsRefused)
{
    // Both counts start at 9 so that a value written by the handler can be told from one left
    // untouched.
    ULONG read = 9, needed = 9;
    std::vector<uint8_t> shortb(3, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, issue(shortb, &read, &needed));
    EXPECT_EQ(4u, needed);
    // As the OID path hands them over, before the worker had a chance to run.
    std::vector<uint8_t> b = request_of({{1, 1, 6, 60}});
    KIRQL irql;
    // Raising the level keeps the worker from running on this processor between the two calls, so
    // the second meets a request that is still queued.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NDIS_STATUS first = StaCcxSetOidDispatch(port_, kOid, b.data(), (ULONG)b.size(), &read, &needed);
    // The second call writes to the same variable, so the first count is saved before it.
    const ULONG first_read = read;
    const NDIS_STATUS second = StaCcxSetOidDispatch(port_, kOid, b.data(), (ULONG)b.size(), &read, &needed);
    KeLowerIrql(irql);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, first);
    EXPECT_EQ(b.size(), first_read);
    plat::pump();
    EXPECT_EQ(1, rm()->Busy);
    if (second == NDIS_STATUS_SUCCESS && plat::processors() > 1) {
        // The other processor started the first worker in between: the
        // second one found that measurement running.
        EXPECT_EQ(1u, reports().size());
    } else {
        EXPECT_EQ(NDIS_STATUS_FAILURE, second);
        EXPECT_TRUE(reports().empty());
    }
}

// One row describes a malformed request and the entry that its refusal must name.
struct WalkCase {
    const char* desc;
    std::vector<Entry> entries;
    int count;              // the request's count (-1: the entries')
    size_t cut;             // bytes taken off the end
    int refused_entry;      // index into entries, -1: zero words
};

class CcxRmWalk : public CcxRm, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CcxRmWalk, AnUnusableRequestIsRefusedWithoutAScan)
{
    const WalkCase& c = GetParam();
    // The count is applied while building and the cut afterwards, so a row can damage the header
    // and the tail separately.
    std::vector<uint8_t> b = request_of(c.entries, c.count);
    b.resize(b.size() - c.cut);
    // The OID itself succeeds. The worker finds the problem later, and the companion learns of it
    // from the refusal report.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(b));
    plat::pump();
    const Entry* e = c.refused_entry < 0 ? nullptr : &c.entries[(size_t)c.refused_entry];
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{refusal(2, e)}, reports());
    EXPECT_EQ(0, rm()->Busy);
    // Refusing the request must also release the copy that was made of it and leave the block idle
    // for the next one.
    EXPECT_EQ(nullptr, rm()->Request);
}

// The refusal names the entry at which the walk stopped, if its token and type can be read.
// Cutting 4 bytes from a 20-byte entry leaves 16, enough to name it, while a second entry that was
// never sent gives zero words. Zero durations are found after the walk and name the last entry; a
// wrong count names the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CcxRmWalk,
    ::testing::Values(
        WalkCase{"unknown type stops at that entry", {{1, 1, 6, 60}, {2, 5, 6, 60}}, -1, 0, 1},
        WalkCase{"zero durations", {{1, 1, 6, 0}, {2, 2, 6, 0}}, -1, 0, 1},
        WalkCase{"seventeen entries", std::vector<Entry>(17, Entry{7, 1, 6, 60}), -1, 0, 0},
        WalkCase{"an entry past the request", {{1, 1, 6, 60}, {2, 4, 6, 60}}, -1, 4, 1},
        WalkCase{"a count naming more entries than sent", {{1, 1, 6, 60}}, 2, 0, -1},
        WalkCase{"a count of none", {{1, 1, 6, 60}}, 0, 0, 0}),
    case_name);

// The largest duration is 40, so the minimum of 50 applies; in the second request 120 is above it
// and is kept. Neither channel is the first entry's, which shows that the last entry decides.
TEST_F(CcxRm, TheScanDwellsTheLargestDurationAtLeast50TuOnTheLastEntrysChannel)
{
    requested({{1, 1, 1, 20}, {2, 2, 11, 30}, {3, 4, 6, 40}});
    EXPECT_EQ(50, rm()->Duration);
    EXPECT_EQ(6, rm()->Channel);
    EXPECT_EQ(3, rm()->Count);
    EXPECT_TRUE(rm()->TimeoutTimer->Armed);
    // No scan event is played, so the time-out has to free the block before the second request can
    // be accepted.
    plat::run_for_ms(STA_CCX_RM_TIMEOUT_MS + 1);
    ASSERT_EQ(0, rm()->Busy);
    requested({{1, 3, 6, 120}, {2, 1, 1, 70}});
    EXPECT_EQ(120, rm()->Duration) << "a beacon entry's duration is at byte 16";
    EXPECT_EQ(1, rm()->Channel);
}

TEST_F(CcxRm, ARequestWhileOneRunsIsRefusedAndTheRunningOneGoesOn)
{
    // This is the running measurement's load, 0x40 * 256 / 0x100 = 0x40. Finding it in the final
    // report shows that the refused requests did not disturb it.
    table().cycle_counts = {counts(0, 0, 0x40, 0x100)};
    requested({{1, 1, 6, 60}});
    const Entry second{9, 2, 1, 60};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(request_of({second})));
    plat::pump();
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{refusal(2, &second)}, reports());
    adapter_->clear_indications();
    // Nine bytes cannot hold an entry's token and type: refused with zero words.
    std::vector<uint8_t> stub = request_of({second});
    // Two of the nine bytes are the count, which leaves seven, one short of the eight that token
    // and type occupy.
    stub.resize(9);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(stub));
    plat::pump();
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{refusal(2, nullptr)}, reports());
    adapter_->clear_indications();
    measure();
    ASSERT_EQ(1u, reports().size());
    EXPECT_EQ(0x40, reports()[0][2 + 14]);
}

/* ---- failures on the way ------------------------------------------------------------------------------------ */

TEST_F(CcxRm, NoStartWithin5000MsIsRefused)
{
    const Entry e{4, 1, 6, 60};
    requested({e});
    // One millisecond before the limit nothing may be reported. The next two milliseconds carry
    // the clock to 5001 and past it.
    plat::run_for_ms(4999);
    EXPECT_TRUE(reports().empty());
    plat::run_for_ms(2);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{refusal(2, &e)}, reports());
    EXPECT_EQ(0, rm()->Busy);
    // The time-out has already answered this request, so late events must neither add a report nor
    // make the block busy again.
    event(IEEE80211_SCAN_RADIO_MEASUREMENT_START);
    event(IEEE80211_SCAN_RADIO_MEASUREMENT_END);
    EXPECT_EQ(1u, reports().size()) << "a late start finds nothing to measure";
    EXPECT_EQ(0, rm()->Busy);
}

// A row fails either in the start event, in the capture that the start sets up, or in the scan's
// completion afterwards.
struct StartFailure {
    const char* desc;
    std::vector<Entry> entries;
    uint32_t start_reason;
    uint32_t completion;       // the scan's completion reason after the start
};

class CcxRmStartFailure : public CcxRm, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(CcxRmStartFailure, IsRefusedForTheFirstEntryAndFreesTheMeasurement)
{
    const StartFailure& c = GetParam();
    requested(c.entries);
    // No END is played: the scan completes straight after the start, as it would when the
    // measurement is broken off.
    event(IEEE80211_SCAN_RADIO_MEASUREMENT_START, c.start_reason);
    event(IEEE80211_SCAN_COMPLETED, c.completion);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{refusal(2, &c.entries[0])}, reports());
    EXPECT_EQ(0, rm()->Busy);
    // In the rows whose first entry is a frame measurement, capture may already be on when the
    // failure comes. It has to be undone together with its filter reference, or the port would go
    // on taking in foreign frames.
    EXPECT_EQ(0, rm()->BeaconCapture);
    EXPECT_EQ(0, rm()->FrameCapture);
    EXPECT_EQ(0, rm()->FilterRefs);
    EXPECT_FALSE(rm()->TimeoutTimer->Armed);
    // Together with the disarmed timer this shows that the request is answered once, and not again
    // by its time-out.
    plat::run_for_ms(6000);
    EXPECT_EQ(1u, reports().size()) << "nothing more after the time-out's span";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CcxRmStartFailure,
    ::testing::Values(StartFailure{"start cancelled", {{1, 1, 6, 60}}, IEEE80211_REASON_CANCELLED, 2},
                      StartFailure{"beacon mode 2", {{1, 4, 6, 60}, {2, 3, 6, 60, 2}}, 0, 1},
                      StartFailure{"scan cancelled while measuring", {{1, 4, 6, 60}, {2, 2, 6, 60}}, 0,
                                   IEEE80211_REASON_CANCELLED}),
    case_name);

/* ---- the reports ---------------------------------------------------------------------------------------------- */

struct LoadCase {
    const char* desc;
    uint32_t busy, total;
    uint8_t load;
};

class CcxRmLoad : public CcxRm, public ::testing::WithParamInterface<LoadCase> {};

// The division rounds down: 0x7FFFFF * 256 / 0x800000 is just under 256 and gives 0xFF. In the
// large row 0x1000000 * 256 no longer fits in 32 bits, yet 0x80 must come out, and a total of zero
// gives 0 instead of a division fault.
TEST_P(CcxRmLoad, ChannelLoadIsBusyTimes256OverTotal)
{
    const LoadCase& c = GetParam();
    table().cycle_counts = {counts(0, 0, c.busy, c.total)};
    requested({{0x1234, 1, 6, 60}});
    measure();
    // After the count the 16-byte record holds a zero status, the token at 4, the type at 8, the
    // duration at 12 and the load at 14. The two bytes behind the token are zero here, unlike in a
    // refusal, which returns the request's own.
    const std::vector<uint8_t> expected = {1, 0,                       // one record
                                           0, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 60, 0, c.load, 0,
                                           0};                         // the spare byte
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{expected}, reports());
    EXPECT_EQ(1u, dev().count("clear_mib_counters")) << "cleared at the start";
}

INSTANTIATE_TEST_SUITE_P(Cases, CcxRmLoad,
                         ::testing::Values(LoadCase{"quarter", 0x40, 0x100, 0x40},
                                           LoadCase{"nearly all", 0x7FFFFF, 0x800000, 0xFF},
                                           LoadCase{"large total", 0x1000000, 0x2000000, 0x80},
                                           LoadCase{"no cycles", 5, 0, 0}),
                         case_name);

struct HistogramCase {
    const char* desc;
    std::vector<uint32_t> bins;
    std::vector<uint32_t> densities;
};

class CcxRmHistogram : public CcxRm, public ::testing::WithParamInterface<HistogramCase> {};

// The bins are scaled in place, so the same array holds cycle counts before the call and densities
// after it.
TEST_P(CcxRmHistogram, BinsBecomeDensitiesOf255)
{
    const HistogramCase& c = GetParam();
    STA_CCX_RM* m = rm();
    for (size_t i = 0; i < 8; i++)
        m->Histogram[i] = c.bins[i];
    // Computing the densities also ends the noise measurement and gives back its filter reference.
    // The test sets up both by hand, as a start would have, so that the count can return to zero.
    m->NoiseActive = 1;
    StaCcxSetFilterFlag(port_);
    StaCcxComputeNoiseHistogram(port_);
    EXPECT_EQ(c.densities, std::vector<uint32_t>(m->Histogram, m->Histogram + 8));
    EXPECT_EQ(0, m->FilterRefs);
}

// Most rows add up to 255 after rounding, but eight equal bins do not: 5 * 255 / 40 gives 31 each,
// 248 in all, and stays so. In the large row the sum 0x20000 / 255 is 514, and 0x10000 / 514 gives
// 127 twice; the one missing goes to the first bin.
INSTANTIATE_TEST_SUITE_P(
    Cases, CcxRmHistogram,
    ::testing::Values(
        HistogramCase{"eight equal bins stop at once", {5, 5, 5, 5, 5, 5, 5, 5}, {31, 31, 31, 31, 31, 31, 31, 31}},
        HistogramCase{"one bin", {0, 0, 9, 0, 0, 0, 0, 0}, {0, 0, 255, 0, 0, 0, 0, 0}},
        HistogramCase{"thirds", {1, 2, 0, 0, 0, 0, 0, 0}, {85, 170, 0, 0, 0, 0, 0, 0}},
        HistogramCase{"largest remainders first", {2, 1, 1, 0, 0, 0, 0, 0}, {128, 64, 63, 0, 0, 0, 0, 0}},
        HistogramCase{"above 0xFE00 divides by sum / 255", {0x10000, 0x10000, 0, 0, 0, 0, 0, 0},
                      {128, 127, 0, 0, 0, 0, 0, 0}},
        HistogramCase{"empty", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}),
    case_name);

TEST_F(CcxRm, ANoiseHistogramBinsTheIdleCyclesByTheRssiAroundThem)
{
    // Start: RSSI 10, valid. End: 1000 idle cycles, 200 busy of which 50 sent,
    // RSSI 30 above the threshold: idle to the start's bin, the rest to the end's.
    table().cycle_counts = {counts(0, 0, 0, 0), counts(50, 10, 200, 1200)};
    // The two readings are used in turn, the first at START and the second at END, and so are the
    // two cycle counts above.
    table().cur_rssi = {10, 30};
    requested({{7, 2, 6, 60}});
    measure();
    ASSERT_EQ(1u, reports().size());
    const std::vector<uint8_t> r = reports()[0];
    ASSERT_EQ(2u + 24 + 1, r.size());
    // bin(x) = (x - 95 + 92) / 5: RSSI 10 -> 1, RSSI 30 -> 5; 1000 and 150 of 1150.
    const std::vector<uint8_t> densities(r.begin() + 2 + 14, r.begin() + 2 + 22);
    // 1000 * 255 / 1150 is 221 and 150 * 255 / 1150 is 33, which makes 254. The missing one goes
    // to the larger bin, hence 222.
    EXPECT_EQ((std::vector<uint8_t>{0, 222, 0, 0, 0, 33, 0, 0}), densities);
    EXPECT_EQ(0, rm()->FilterRefs) << "the receive filter flag is released";
}

// A request that cannot be copied is refused; nothing is queued.
TEST_F(CcxRm, ARequestThatCannotBeCopiedIsRefused)
{
    std::vector<uint8_t> b = request_of({{1, 1, 6, 60}});
    ULONG read = 0, needed = 0;
    // The first allocation with this tag succeeds and the second fails. The injection is cleared
    // right after the call so that later allocations work again.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("RtlS"), 2);
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaCcxRadioMeasurementRequest(port_, b.data(), (ULONG)b.size(), &read, &needed));
    plat::clear_failure_injection();
    // A caller must not be told that bytes were read when the request was not taken, and no worker
    // may be left marked as queued.
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0, rm()->WorkQueued);
}

// Idle cycles around an RSSI far below the noise floor fall in the lowest bin.
TEST_F(CcxRm, ANoiseHistogramPutsSignalsBelowItsRangeInTheLowestBin)
{
    table().cycle_counts = {counts(0, 0, 0, 0), counts(50, 10, 200, 1200)};
    // The table holds unsigned values, so -40 is stored as its 32-bit pattern and must be read
    // back as signed. The cycle counts are those of the previous histogram test, so the split is
    // again 222 to 33 and only the bins move.
    table().cur_rssi = {(uint32_t)-40, (uint32_t)-40};
    requested({{7, 2, 6, 60}});
    measure();
    ASSERT_EQ(1u, reports().size());
    const std::vector<uint8_t> r = reports()[0];
    ASSERT_EQ(2u + 24 + 1, r.size());
    // bin(-40) = (-40 - 95 + 92) / 5 < 0 -> 0; the rest at the threshold 20 -> 3.
    const std::vector<uint8_t> densities(r.begin() + 2 + 14, r.begin() + 2 + 22);
    EXPECT_EQ((std::vector<uint8_t>{222, 0, 0, 33, 0, 0, 0, 0}), densities);
}

TEST_F(CcxRm, AFrameMeasurementKeepsTheFirst104TransmittersWithTheirRssiAndCounts)
{
    requested({{5, 4, 6, 60}});
    uint8_t own[6] = {};
    // The station's own BSSID is needed to build a frame that the measurement must ignore.
    ASSERT_EQ(0, wlan_vap_get_bssid(port_->Vap, own));
    measure([&] {
        EXPECT_EQ(1, rm()->FilterRefs);
        EXPECT_TRUE(port_->PacketFilter & 0x20) << "the receive filter takes every frame";
        // Neither a frame of the station's own BSS nor a control frame is counted.
        std::vector<uint8_t> mine = data_frame(0xEE);
        std::memcpy(mine.data() + 4, own, 6);
        receive(mine);
        std::vector<uint8_t> control = data_frame(0xEF);
        control[0] = 0x84;
        receive(control);
        EXPECT_EQ(0, rm()->Captured[2]);
        // These are 110 transmitters, numbered 0 to 109, for a table of 104. Numbers 104 to 109
        // find it full and are dropped.
        for (int i = 0; i < 110; i++)
            receive(data_frame((uint8_t)i), 30);
        // With the frame from the loop above, transmitter 0 has sent 301 frames, more than the
        // one-byte count can hold. It must stop at 255 and not wrap round.
        for (int i = 0; i < 300; i++)
            receive(data_frame(0), 25);
        // Counting this frame would show as a 2 in the second row, where 1 is expected.
        receive(data_frame(1), 40, 0x1);   // an errored frame is not counted
    });
    ASSERT_EQ(1u, reports().size());
    const std::vector<uint8_t> r = reports()[0];
    // The record is a 20-byte head with the number of rows at offset 16, then 14 bytes a row: 2 +
    // 20 + 1456 + 1 = 1479 bytes.
    ASSERT_EQ(2u + 20 + 14 * 104 + 1, r.size());
    uint32_t m = 0;
    std::memcpy(&m, r.data() + 2 + 16, 4);
    EXPECT_EQ(104u, m);
    // A row holds the transmitter at 0, the BSSID at 6, the RSSI at 12 and the frame count at 13.
    // Rows stay in the order in which the transmitters were first heard.
    const uint8_t* first = r.data() + 2 + 20;
    EXPECT_EQ(0x00, first[5]);
    EXPECT_EQ(std::vector<uint8_t>(6, 0x02), std::vector<uint8_t>(first + 6, first + 12)) << "to the DS: address 1";
    // The sum -70 is reported as a signed byte, so the report carries 0xBA.
    EXPECT_EQ((uint8_t)(int8_t)(25 + kNoiseFloor), first[12]) << "the last RSSI before the count saturated";
    EXPECT_EQ(255, first[13]);
    const uint8_t* second = first + 14;
    EXPECT_EQ(1, second[13]);
    EXPECT_EQ(103, r[2 + 20 + 14 * 103 + 5]) << "the 105th transmitter is not kept";
    // Filter, capture flag and counter must all be back at rest, or the next measurement would
    // begin with rows left from this one.
    EXPECT_EQ(0, rm()->FilterRefs);
    EXPECT_FALSE(port_->PacketFilter & 0x20);
    EXPECT_EQ(0, rm()->FrameCapture);
    EXPECT_EQ(0, rm()->Captured[2]) << "the foreign-frame count starts again";
}

TEST_F(CcxRm, ABeaconMeasurementForwardsBeaconsAndProbeResponsesOnlyWhileItRuns)
{
    std::vector<uint8_t> beacon(36, 0);
    beacon[0] = 0x80;
    std::vector<uint8_t> probe_response = beacon;
    probe_response[0] = 0x50;
    // The frames the companion was handed, and their receive records.
    auto forwarded = [&](uint32_t type) {
        std::vector<std::vector<uint8_t>> out;
        for (const CcxReport& r : ccx_reports(adapter_->indications()))
            if (r.report_class == KEL_CCX_CLASS_FRAME && r.type == type)
                out.push_back(r.data);
        return out;
    };
    requested({{3, 3, 6, 60, 1}});
    // The scan is requested but has not started, so this beacon must not be forwarded.
    receive(beacon);
    EXPECT_EQ(0u, forwarded(KEL_CCX_RECORD_FRAME).size());
    measure([&] {
        EXPECT_EQ(1u, dev().count("scan_start"));
        receive(beacon);
        receive(probe_response);
        EXPECT_EQ((std::vector<std::vector<uint8_t>>{beacon, probe_response}), forwarded(KEL_CCX_RECORD_FRAME));
    });
    EXPECT_EQ(1u, dev().count("scan_end"));
    // The measurement has ended. The total must stay at the two frames received while it ran.
    receive(beacon);
    EXPECT_EQ(2u, forwarded(KEL_CCX_RECORD_FRAME).size());
    const auto contexts = forwarded(KEL_CCX_RECORD_RX_CONTEXT);
    ASSERT_EQ(2u, contexts.size());
    DOT11_EXTSTA_RECV_CONTEXT r;
    std::memcpy(&r, contexts[0].data(), sizeof r);
    EXPECT_EQ(30 + kNoiseFloor, r.lRSSI) << "the signal over the measured noise floor";
    // A beacon measurement's record carries no results of its own, just token 3, type 3 and
    // duration 60, because the frames were already forwarded one by one.
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 60, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{expected}, reports());
}

TEST_F(CcxRm, RecordsFollowTheRequestOrderWithTheirSizes)
{
    table().cycle_counts = {counts(0, 0, 0x80, 0x100)};
    requested({{1, 4, 6, 60}, {2, 1, 6, 60}, {3, 2, 6, 60}, {4, 3, 6, 60}});
    measure([&] { receive(data_frame(9)); });
    // The frame record grows by 14 for the one transmitter heard, and the whole comes to 2 + 34 +
    // 16 + 24 + 16 + 1 = 93 bytes.
    ASSERT_EQ(1u, reports().size());
    const std::vector<uint8_t> r = reports()[0];
    ASSERT_EQ(2u + (20 + 14) + 16 + 24 + 16 + 1, r.size());
    EXPECT_EQ(4, r[0]);
    size_t at = 2;
    for (uint32_t type : {4u, 1u, 2u, 3u}) {
        uint32_t t = 0;
        std::memcpy(&t, r.data() + at + 8, 4);
        EXPECT_EQ(type, t);
        // The step depends on the type just read, as records carry no length. The 34 holds only
        // because a single transmitter was heard.
        at += type == 4 ? 34 : type == 2 ? 24 : 16;
    }
    // The channel load is in the second record, behind the 34 bytes of the first: 0x80 * 256 /
    // 0x100 = 0x80.
    EXPECT_EQ(0x80, r[2 + 34 + 14]);
}

TEST_F(CcxRm, RepeatedEntriesShareOneCaptureAndOneFilterReference)
{
    // Each type but channel load appears twice. A start that took a reference or opened a scan for
    // each entry would leave something behind, since the end releases once.
    requested({{1, 4, 6, 60}, {2, 3, 6, 60}, {3, 2, 6, 60}, {4, 4, 6, 60}, {5, 3, 6, 60, 1}, {6, 2, 6, 60}});
    measure([&] {
        // Beacon capture takes no filter reference, so the two beacon entries do not raise this
        // count.
        EXPECT_EQ(2, rm()->FilterRefs) << "one for the frames, one for the noise";
        EXPECT_EQ(1u, dev().count("scan_start"));
    });
    EXPECT_EQ(0, rm()->FilterRefs);
    EXPECT_EQ(1u, dev().count("scan_end"));
    ASSERT_EQ(1u, reports().size());
    // Every entry still gets its own record although the capture is shared. No frame was received,
    // so both frame records are the bare 20 bytes.
    EXPECT_EQ(2u + 20 + 16 + 24 + 20 + 16 + 24 + 1, reports()[0].size());
}

}  // namespace
}  // namespace ndis_test
