// Scan requests: the OID's checks and confirmations, the reset waits, the
// scan-pending flags, the port manager's scan parameters and routing, and
// the station's admission, dwell rules, events, completion and cancel.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/scan_request.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/channel/ieee80211_channel.h"

namespace ndis_test {
namespace {

// Fixture for the scan tests. A request goes through the host's OID path with issue(), the
// scanner's progress is played by event(), which calls the station's handler directly, and the
// outcome is read back with confirms() from the recorded indications. A test that leaves an
// accepted scan behind ends with wlan_scan_cancel.
class ScanTest : public OidTest {
protected:
    void SetUp() override
    {
        // Must come first: the adapter, port and recorder used below are set up by the base
        // fixture.
        OidTest::SetUp();
        // Policy 2 admits the scans these tests start; the admission table shows 0 refusing even a
        // forced request and 1 refusing an unforced one.
        a_->ModeField = 2;
        // Drops what bring-up indicated, so tests can count indications and index them from 0.
        adapter_->clear_indications();
        // The recording device layer leaves the channel numbers to us.
        auto* ic = (ieee80211_radio*)port_->DeviceHandle;
        // The channel lookups compare against ic_ieee, so every channel gets its number from its
        // own frequency and flags, e.g. 2412 MHz becomes 1 and 5180 MHz becomes 36.
        for (int32_t i = 0; i < ic->ic_nchans; i++)
            ic->ic_channels[i].ic_ieee =
                (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
    }

public:   // reached by the tables' lambdas
    MP_ADAPTER* adapter() { return a_; }
    // The length is separate from the buffer so that a test can declare fewer bytes than it holds,
    // as the 59-byte row does. The two byte counts are copied out whatever the status, since
    // refusals are checked on them too.
    NDIS_STATUS issue(std::vector<uint8_t>& b, ULONG length, PULONG read = nullptr, PULONG needed = nullptr)
    {
        NDIS_OID_REQUEST r = set(OID_DOT11_SCAN_REQUEST, b.data(), length);
        // A recognisable mark: the scan state must store it and the confirmation must carry it
        // back as its request id.
        r.RequestId = (PVOID)0x5CA7;
        NDIS_STATUS s = host_->oid_request(adapter_, &r);
        if (read)
            *read = r.DATA.SET_INFORMATION.BytesRead;
        if (needed)
            *needed = r.DATA.SET_INFORMATION.BytesNeeded;
        return s;
    }
    // Takes the buffer by value so that the result of scan_request() can be passed straight in,
    // and declares its full length.
    NDIS_STATUS issue(std::vector<uint8_t> b) { return issue(b, (ULONG)b.size()); }
    // The statuses of the scan confirmations so far.
    std::vector<NDIS_STATUS> confirms()
    {
        // Built afresh from all indications since SetUp, in order, so an empty vector means
        // nothing was confirmed and a one-element vector means exactly one confirmation.
        std::vector<NDIS_STATUS> out;
        for (const auto& i : adapter_->indications())
            if (i.code == NDIS_STATUS_DOT11_SCAN_CONFIRM) {
                // The status is taken from the first four bytes of the indication's buffer, copied
                // out because a byte buffer promises no alignment.
                NDIS_STATUS s;
                std::memcpy(&s, i.buffer.data(), 4);
                out.push_back(s);
            }
        return out;
    }
    // Feeds one scan event to the station without involving the scanner. The scanner's own scan is
    // therefore not ended by a completion sent here, which is why callers cancel it afterwards.
    void event(uint32_t type, uint32_t reason = 0)
    {
        ieee80211_scan_event e{};
        e.type = type;
        e.reason = reason;
        // Read at the time of the call, so the event always belongs to the port's latest scan,
        // also after a request has replaced an earlier one.
        e.scan_id = StaScanState(port_)->PortScanId;
        StaScanEventHandler(port_->Vap, &e, port_);
    }
    STA_SCAN_STATE* scan() { return StaScanState(port_); }
    STA_PORT* sta() { return StaOf(port_); }
    int64_t now_ms() { return plat::now_ms(); }
};

/* ---- the OID's checks ------------------------------------------------------------------------------ */

struct RefusalCase {
    const char* desc;
    // Spoils a valid request. It may replace the whole buffer, but must then set the length as
    // well, because the length and not the vector's size is what gets sent.
    std::function<void(std::vector<uint8_t>&, ULONG&, MP_ADAPTER*)> edit;
    NDIS_STATUS status;
    // Expected BytesRead and BytesNeeded; needed is nonzero only for the request that is too
    // short, which is told the 60 bytes it must have.
    ULONG read, needed;
};

class ScanRefusal : public ScanTest, public ::testing::WithParamInterface<RefusalCase> {};

// A failed request is answered by its status alone: NDIS expects a scan
// confirmation only after a request that succeeded.
TEST_P(ScanRefusal, AnswersTheStatusAndConfirmsNothing)
{
    const RefusalCase& c = GetParam();
    std::vector<uint8_t> b = scan_request();
    ULONG length = (ULONG)b.size();
    // The adapter is passed too, so that a row can change the driver's state instead of the
    // request, as the radio-off row does.
    c.edit(b, length, a_);
    ULONG read = 0xFFFF, needed = 0xFFFF;
    EXPECT_EQ(c.status, issue(b, length, &read, &needed));
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.needed, needed);
    EXPECT_TRUE(confirms().empty());
    // A refusal must also leave no pending mark, or the next request would be turned away as a
    // second scan.
    EXPECT_FALSE(StaIsScanPending(port_));
}

// Apart from the radio-off row, the rows start from a valid request and break its length, a value
// or one of its extents. The wrapping rows matter because a 32-bit sum of offset and size can come
// out small and pass a plain end check.
const RefusalCase kRefusals[] = {
    {"59 bytes", [](auto&, ULONG& len, auto) { len = 59; }, NDIS_STATUS_INVALID_LENGTH, 0, 60},
    {"no SSID", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_SSID_COUNT, 0); }, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"SSID length 33", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_BUFFER, 33); }, NDIS_STATUS_INVALID_DATA,
     0, 0},
    {"BSS type 4", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_BSS_TYPE, 4); }, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
    {"scan type 0x80000004", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_TYPE, 0x80000004); },
     NDIS_STATUS_NOT_SUPPORTED, 0, 0},
    {"radio off", [](auto&, ULONG&, MP_ADAPTER* a) { MpAtomicModifyFlags(a, MP_ADAPTER_RADIO_OFF, 0); },
     NDIS_STATUS_DOT11_POWER_STATE_INVALID, 0, 0},
    {"SSIDs past the end", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_SSID_COUNT, 2); },
     NDIS_STATUS_INVALID_DATA, 0, 0},
    {"SSID offset wrapping", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_SSIDS_OFFSET, 0xFFFFFFF0); },
     NDIS_STATUS_INVALID_DATA, 0, 0},
    {"PHY info past the end", [](auto& b, ULONG&, auto) { scan_put32(b, DOT11_SCAN_PHY_INFO_COUNT, 1); },
     NDIS_STATUS_INVALID_DATA, 0, 0},
    {"IEs wrapping", [](auto& b, ULONG&, auto) {
         // 8 + 0xFFFFFFFC is 0x100000004, which is 4 in 32 bits: a check that adds before
         // comparing would find the IEs well inside the request.
         scan_put32(b, DOT11_SCAN_IES_OFFSET, 8);
         scan_put32(b, DOT11_SCAN_IES_LENGTH, 0xFFFFFFFC);
     }, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"PHY info offset wrapping", [](auto& b, ULONG&, auto) {
         // The offset lies 16 below 2^32, so adding 16 or more to it in 32 bits starts again from
         // zero.
         scan_put32(b, DOT11_SCAN_PHY_INFOS_OFFSET, 0xFFFFFFF0);
         // The default request has no PHY type info; without a count of 1 there would be no entry
         // for the bad offset to matter to.
         scan_put32(b, DOT11_SCAN_PHY_INFO_COUNT, 1);
     }, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"channel list past the end", [](auto& b, ULONG& len, auto) {
         // The default request carries no channel list, so this row builds one that does and
         // replaces both buffer and length.
         ScanRequestSpec s;
         s.channels = {2412, 2437};
         b = scan_request(s);
         len = (ULONG)b.size();
         // Offsets inside a request count from DOT11_SCAN_BUFFER, so that base is added to get a
         // position in the vector.
         const ULONG phy = DOT11_SCAN_BUFFER + MpScanU32(b.data(), DOT11_SCAN_PHY_INFOS_OFFSET);
         // A list as long as the whole request cannot fit, as it starts behind the request's
         // header and the info's own fields.
         scan_put32(b, phy + DOT11_PHY_INFO_LIST_SIZE, len);
         b[phy + DOT11_PHY_INFO_USE_PARAMETERS] = 0;   // the list is not read for the scan
     }, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"channel list size wrapping", [](auto& b, ULONG& len, auto) {
         ScanRequestSpec s;
         s.channels = {2412};
         b = scan_request(s);
         len = (ULONG)b.size();
         const ULONG phy = DOT11_SCAN_BUFFER + MpScanU32(b.data(), DOT11_SCAN_PHY_INFOS_OFFSET);
         // 0xFFFFFFFC is a multiple of 4, so it passes as a whole number of channels; added to a
         // position in 32 bits it gives a value 4 lower, not one past the end.
         scan_put32(b, phy + DOT11_PHY_INFO_LIST_SIZE, 0xFFFFFFFC);
     }, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"IEs past the end", [](auto& b, ULONG& len, auto) { scan_put32(b, DOT11_SCAN_IES_LENGTH, len); },
     NDIS_STATUS_INVALID_DATA, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanRefusal, ::testing::ValuesIn(kRefusals));

TEST_F(ScanTest, VendorScanTypeIsAccepted)
{
    ScanRequestSpec s;
    s.scan_type = DOT11_SCAN_TYPE_VENDOR;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request(s)));
    // The vendor type is remembered in the scan state, in contrast to 0x80000004, which the
    // refusal table expects to be rejected.
    EXPECT_TRUE(scan()->VendorScan);
}

// Only port 0 scans: success would promise a scan and its confirmation.
TEST_F(ScanTest, RequestOnAnotherNdisPortIsRefusedWithNothingRead)
{
    std::vector<uint8_t> b = scan_request();
    ULONG read = 0, needed = 0;
    // The single port is renumbered for the call, and the handler is called directly instead of
    // through the host.
    port_->PortNumber = 1;
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, MpSetScanRequest(port_, b.data(), (ULONG)b.size(), &read, &needed));
    // Restored before the checks, so the fixture's later steps see the port under its own number
    // again.
    port_->PortNumber = 0;
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0u, needed);
    EXPECT_TRUE(confirms().empty());
    EXPECT_FALSE(StaIsScanPending(port_));
}

TEST_F(ScanTest, ResetWaitEndsAt500MsThenRetriesEndWithResetInProgressUnconfirmed)
{
    // The second argument of MpAtomicModifyFlags sets bits and the third clears them. The flag
    // stays set during the whole call, so both the wait and the retries run to their end.
    MpAtomicModifyFlags(a_, MP_ADAPTER_RESET_IN_PROGRESS, 0);
    const int64_t before = now_ms();
    EXPECT_EQ(NDIS_STATUS_RESET_IN_PROGRESS, issue(scan_request()));
    // 10 x 50 ms plus 10 x 50 ms is 1000 ms. The exact comparison works because plat's clock moves
    // with the waits, not with the time the test takes to run.
    EXPECT_EQ(1000, now_ms() - before) << "ten 50 ms waits, then ten retries 50 ms apart";
    EXPECT_TRUE(confirms().empty());
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RESET_IN_PROGRESS);
}

/* ---- scan-pending flags ------------------------------------------------------------------------------- */

struct PendingCase {
    // Flag bits in place before the call, with the other bits of the mask cleared.
    LONG before;
    BOOLEAN forced;
    NDIS_STATUS status;
    // Expected bits after the call, given for refusals as well, since a refused call can still
    // change them.
    LONG after;
};

class ScanPending : public ScanTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(ScanPending, MarksOneScanAtATime)
{
    const PendingCase& c = GetParam();
    // 0x2000, 0x1000 and 0x0800 together: the three bits the table works with. The adapter's other
    // flags are masked out of the comparison.
    constexpr LONG kMask = 0x3800;
    // Sets the row's bits and clears the rest of the mask in one step, so the start state is exact
    // whatever SetUp left.
    MpAtomicModifyFlags(a_, c.before, kMask & ~c.before);
    EXPECT_EQ(c.status, PortCallLocked(a_, c.forced));
    EXPECT_EQ(c.after, a_->Flags & kMask);
    // Must clear all three bits from any of the end states, after refusals as well as successes.
    MpClearPendingScanFlags(a_);
    EXPECT_EQ(0, a_->Flags & kMask);
}

// From idle, an unforced scan leaves 0x2000 | 0x0800 and a forced one 0x2000 | 0x1000. Refusals
// are not all without effect: an unforced call on 0x2000 adds 0x0800, and a forced one on 0x1800
// drops 0x0800, while 0x1000 and 0x0800 alone stay as they were.
const PendingCase kPending[] = {
    {0, FALSE, NDIS_STATUS_SUCCESS, 0x2800},
    {0, TRUE, NDIS_STATUS_SUCCESS, 0x3000},
    {0x2000, FALSE, NDIS_STATUS_DOT11_MEDIA_IN_USE, 0x2800},
    {0x1000, TRUE, NDIS_STATUS_DOT11_MEDIA_IN_USE, 0x1000},
    {0x1800, TRUE, NDIS_STATUS_DOT11_MEDIA_IN_USE, 0x1000},
    {0x0800, TRUE, NDIS_STATUS_DOT11_MEDIA_IN_USE, 0x0800},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanPending, ::testing::ValuesIn(kPending));

/* ---- scan parameters -------------------------------------------------------------------------------------- */

TEST_F(ScanTest, PhyTypeInfoChannelsAreLookedUpByFrequency)
{
    ScanRequestSpec s;
    // Frequencies, as the spec's default channel type is 2; they must come out as channel numbers
    // 1 and 36.
    s.channels = {2412, 5180};
    std::vector<uint8_t> b = scan_request(s);
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortBuildScanParams(port_, &p, b.data(), (ULONG)b.size(), 1, TRUE, nullptr, 0));
    ASSERT_EQ(2, p.Params.num_channels);
    EXPECT_EQ(1u, p.Params.chan_list[0]);
    EXPECT_EQ(36u, p.Params.chan_list[1]);
    // The mark tells PortFreeScanParams that the list belongs to these parameters. The offload
    // tests show the opposite case, a borrowed list that must not be freed.
    EXPECT_TRUE(p.ChannelListAllocated);
    // The request says 3000 and the scanner's parameter is 3, a thousandth of it.
    EXPECT_EQ(3, p.Params.probe_delay);
    PortFreeScanParams(port_, &p);

    // 2400 MHz matches no channel. One unknown entry fails the whole build, even though 2412
    // before it is good.
    s.channels = {2412, 2400};
    b = scan_request(s);
    MP_SCAN_PARAMS q{};
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, PortBuildScanParams(port_, &q, b.data(), (ULONG)b.size(), 1, TRUE, nullptr, 0));
    // The release is called after a failed build too, so it has to cope with parameters that were
    // only partly filled.
    PortFreeScanParams(port_, &q);
}

// Internal requests reach the build without the OID's checks.
struct OutsideCase {
    const char* desc;
    // phy is the position of the PHY type info in the vector, already counted from its start, so
    // that a row can alter the info's own fields.
    std::function<void(std::vector<uint8_t>&, size_t phy)> edit;
};

class PhyInfoOutside : public ScanTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(PhyInfoOutside, FailsTheBuildWithoutAChannelList)
{
    ScanRequestSpec s;
    s.channels = {2412, 5180};
    std::vector<uint8_t> b = scan_request(s);
    // The position is worked out from the intact request before the edit runs, so it stays right
    // for rows that overwrite the offset itself.
    GetParam().edit(b, DOT11_SCAN_BUFFER + MpScanU32(b.data(), DOT11_SCAN_PHY_INFOS_OFFSET));
    MP_SCAN_PARAMS p{};
    // The build reports a bad extent as INVALID_LENGTH, whereas the OID's checks answer
    // INVALID_DATA for the same kind of damage.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH,
              PortBuildScanParams(port_, &p, b.data(), (ULONG)b.size(), 1, TRUE, nullptr, 0));
    // The extent has to be rejected before a list is set up, leaving nothing for the caller to use
    // or free.
    EXPECT_EQ(nullptr, p.Params.chan_list);
    EXPECT_FALSE(p.ChannelListAllocated);
    PortFreeScanParams(port_, &p);
}

// The request lists two channels, 8 bytes, so a size of 12 claims a third one past the end. An
// info offset equal to the request's size lies beyond it by the DOT11_SCAN_BUFFER bytes that
// offsets are counted from.
const OutsideCase kOutside[] = {
    {"info offset past the end", [](auto& b, size_t) { scan_put32(b, DOT11_SCAN_PHY_INFOS_OFFSET, (uint32_t)b.size()); }},
    {"info offset wrapping", [](auto& b, size_t) { scan_put32(b, DOT11_SCAN_PHY_INFOS_OFFSET, 0xFFFFFFF0); }},
    {"list one entry too long", [](auto& b, size_t phy) { scan_put32(b, phy + DOT11_PHY_INFO_LIST_SIZE, 12); }},
    {"list size wrapping", [](auto& b, size_t phy) { scan_put32(b, phy + DOT11_PHY_INFO_LIST_SIZE, 0xFFFFFFFC); }},
};
INSTANTIATE_TEST_SUITE_P(Table, PhyInfoOutside, ::testing::ValuesIn(kOutside));

TEST_F(ScanTest, RestrictedScanTakesOnlyTheCurrentChannel)
{
    ScanRequestSpec s;
    s.restricted = true;
    s.channels = {2412, 5180};
    std::vector<uint8_t> b = scan_request(s);
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortBuildScanParams(port_, &p, b.data(), (ULONG)b.size(), 1, TRUE, nullptr, 0));
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    // Two channels were asked for, but the restriction replaces the list with one entry, the
    // radio's current channel, whether or not the request named it.
    ASSERT_EQ(1, p.Params.num_channels);
    EXPECT_EQ(ic->ic_curchan->ic_ieee, p.Params.chan_list[0]);
    PortFreeScanParams(port_, &p);
}

struct DwellCase {
    const char* desc;
    int32_t priority;
    bool active, connected, adhoc_port;
    // Expected times in milliseconds. The passive and rest values are each checked against both
    // the minimum and the maximum.
    int32_t min_active, max_active, passive, rest, offchannel, idle;
};

class DwellRules : public ScanTest, public ::testing::WithParamInterface<DwellCase> {};

TEST_P(DwellRules, FollowPriorityConnectionAndOtherPorts)
{
    const DwellCase& c = GetParam();
    MP_PORT* other = nullptr;
    if (c.adhoc_port) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_STA, &other));
        // Set directly in the configuration: an independent BSS type on another port is what
        // should make the scan leave pauses although this port is not connected.
        StaOf(other)->Config.DesiredBssType = STA_BSS_TYPE_INDEPENDENT;
        a_->PortList[1] = other;   // as a created MAC would be
        a_->NumberOfPorts = 2;
    }
    MP_SCAN_PARAMS p{};
    // Connected comes before active here, the reverse of the order in DwellCase; both are bools,
    // so the compiler would not notice a swap.
    StaAdjustScanParams(port_, &p, c.priority, c.connected, c.active);
    EXPECT_EQ(c.min_active, p.Params.min_dwell_time_active);
    EXPECT_EQ(c.max_active, p.Params.max_dwell_time_active);
    EXPECT_EQ(c.passive, p.Params.min_dwell_time_passive);
    EXPECT_EQ(c.passive, p.Params.max_dwell_time_passive);
    EXPECT_EQ(c.rest, p.Params.min_rest_time);
    EXPECT_EQ(c.rest, p.Params.max_rest_time);
    EXPECT_EQ(c.offchannel, p.Params.max_offchannel_time);
    EXPECT_EQ(c.idle, p.Params.idle_time);
    // A repeat interval longer than the shortest dwell would mean the repeated probe never goes
    // out on that channel.
    EXPECT_LE(p.Params.repeat_probe_time, p.Params.min_dwell_time_active);
    if (other) {
        // The port leaves the adapter's list before it is dropped, so the list never points at a
        // port that is gone.
        a_->PortList[1] = nullptr;
        a_->NumberOfPorts = 1;
        drop_port(other);
    }
}

// Idle rows have no rest and 500 ms off channel. A connection brings 200 ms rest, 120 ms off
// channel and 50 ms idle time; an ad hoc neighbour brings the same rest and idle time but 250 ms
// off channel. Priority 3 goes back to 500 ms even when connected and shortens the idle time to 30
// ms.
const DwellCase kDwell[] = {
    {"idle active", 1, true, false, false, 50, 50, 110, 0, 500, 0},
    {"idle passive", 1, false, false, false, 110, 110, 110, 0, 500, 0},
    {"connected", 1, true, true, false, 50, 50, 110, 200, 120, 50},
    {"forced, idle", 2, true, false, false, 50, 50, 110, 0, 500, 0},
    {"forced beside an ad hoc port", 2, false, false, true, 50, 50, 110, 200, 250, 50},
    {"priority 3 connected", 3, true, true, false, 50, 50, 110, 200, 500, 30},
};
INSTANTIATE_TEST_SUITE_P(Table, DwellRules, ::testing::ValuesIn(kDwell));

TEST_F(ScanTest, FastScanOnlyAfterAFastConnection)
{
    MP_SCAN_PARAMS p{};
    // Without a fast connection behind it the call fails, and the caller has to use ordinary
    // parameters.
    EXPECT_EQ(NDIS_STATUS_FAILURE, StaSetFastScanParams(port_, &p));
    // Type 2 marks the last connection as a fast one, which both the parameters and the shorter
    // roaming limit depend on.
    StaConnectContext(port_)->LastConnectionType = 2;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaSetFastScanParams(port_, &p));
    EXPECT_EQ(60, p.Params.min_dwell_time_active);
    EXPECT_EQ(60, p.Params.max_dwell_time_active);
    EXPECT_EQ(110, p.Params.max_dwell_time_passive);
    EXPECT_EQ(7000, p.Params.max_scan_time);
    EXPECT_EQ(Sta11DesiredSSIDReceived, p.Params.check_termination_function);
    // No roaming period has been started yet, so there is no limit to have passed.
    EXPECT_EQ(0, Sta11DesiredSSIDReceived(port_));
    // A roaming period past its limit ends it: 5 s after a fast connection.
    plat::run_for_ms(100);
    StaConnectContext(port_)->RoamStartTime = sta_conn::now_ms();
    // One millisecond over the 5 s limit.
    plat::run_for_ms(5001);
    EXPECT_EQ(1, Sta11DesiredSSIDReceived(port_));
    // The elapsed 5001 ms stay the same and only the connection type changes, so the answer turns
    // back to 0 because the limit is now 20 s.
    StaConnectContext(port_)->LastConnectionType = 0;
    EXPECT_EQ(0, Sta11DesiredSSIDReceived(port_)) << "20 s otherwise";
    StaConnectContext(port_)->RoamStartTime = 0;
}

/* ---- station admission, events and completion ----------------------------------------------------------------- */

TEST_F(ScanTest, AcceptedScanStartsConfirmsOnCompletionAndReconnects)
{
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    EXPECT_TRUE(confirms().empty());
    // Pending and issued are set, but the port's started flag is not: it waits for the scanner's
    // STARTED event.
    EXPECT_EQ(STA_SCAN_OS_PENDING | STA_SCAN_OS_ISSUED, scan()->Flags & 0x7);
    ASSERT_NE(0u, scan()->PortScanId);
    EXPECT_EQ((PVOID)0x5CA7, scan()->OsScanRequestId);
    event(IEEE80211_SCAN_STARTED);
    EXPECT_TRUE(scan()->Flags & STA_SCAN_PORT_STARTED);
    EXPECT_TRUE(a_->Flags & MP_ADAPTER_SCAN_RUNNING);
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, confirms());
    EXPECT_EQ((PVOID)0x5CA7, adapter_->indications().back().request_id);
    EXPECT_EQ(0u, scan()->Flags & 0xF);
    // The completion leaves the connection decision to be made later. An offload scan's completion
    // must not set this flag, as a later test checks.
    EXPECT_TRUE(scan()->Flags & STA_SCAN_DECISION_DUE);
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_SCAN_RUNNING);
    // The events above were played by hand, so the scan really issued to the scanner is cancelled
    // here.
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

TEST_F(ScanTest, CancelledScanConfirmsSuccessWithoutReconnect)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    event(IEEE80211_SCAN_STARTED);
    // Differs from the completed case only in its reason: the confirmation is still a success, but
    // no reconnect may follow.
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED);
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, confirms());
    // mp() records calls by name, so a count of 0 means the reconnect was not called.
    EXPECT_EQ(0u, mp().count("StaReconnectAfterScan"));
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

TEST_F(ScanTest, SecondRequestWhileOneRunsIsRefusedAndTheFirstKeepsItsFlags)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    EXPECT_EQ(NDIS_STATUS_DOT11_MEDIA_IN_USE, issue(scan_request()));
    EXPECT_TRUE(confirms().empty()) << "neither the refusal nor the running scan confirmed yet";
    // The refusal must not clean up flags that belong to the first scan; otherwise its completion
    // could no longer be confirmed properly.
    EXPECT_TRUE(StaIsScanPending(port_));
    event(IEEE80211_SCAN_STARTED);
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, confirms()) << "only the accepted scan's";
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

struct AdmissionCase {
    const char* desc;
    // Puts the station or adapter into the refusing state. It gets the fixture by reference, which
    // is why ScanTest's accessors are public.
    std::function<void(ScanTest&)> arrange;
    uint32_t scan_type;
    NDIS_STATUS status;
};

class Admission : public ScanTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, RefusesAtOnceWithoutConfirmation)
{
    const AdmissionCase& c = GetParam();
    c.arrange(*this);
    ScanRequestSpec s;
    s.scan_type = c.scan_type;
    const int64_t before = now_ms();
    EXPECT_EQ(c.status, issue(scan_request(s)));
    EXPECT_TRUE(confirms().empty());
    // Neither flag may remain, or a later completion could be taken for this refused request's.
    EXPECT_EQ(0u, scan()->Flags & (STA_SCAN_OS_PENDING | STA_SCAN_OS_ISSUED));
    // The clock has not moved at all: unlike a reset in progress, these states are not waited out.
    EXPECT_EQ(before, now_ms()) << "at once";
}

// The rows are unforced except for policy 0, which refuses a forced request as well. A paused
// adapter is told apart by its own status; the others answer that the medium is in use.
const AdmissionCase kAdmission[] = {
    {"associated without background scanning",
     [](ScanTest& t) {
         t.sta()->Conn.ConnState = STA_CONN_STATE_CONNECTED;
         t.sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
     },
     DOT11_SCAN_TYPE_ACTIVE, NDIS_STATUS_DOT11_MEDIA_IN_USE},
    {"unforced during an urgent periodic scan",
     [](ScanTest& t) {
         t.scan()->Flags |= STA_SCAN_PERIODIC_RUNNING;
         t.scan()->RoamReason = STA_ROAM_REASON_URGENT;
     },
     DOT11_SCAN_TYPE_ACTIVE, NDIS_STATUS_DOT11_MEDIA_IN_USE},
    {"scan policy 0", [](ScanTest& t) { t.adapter()->ModeField = 0; }, DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED,
     NDIS_STATUS_DOT11_MEDIA_IN_USE},
    {"scan policy 1 unforced", [](ScanTest& t) { t.adapter()->ModeField = 1; }, DOT11_SCAN_TYPE_ACTIVE,
     NDIS_STATUS_DOT11_MEDIA_IN_USE},
    {"connection attempt in progress",
     [](ScanTest& t) {
         t.sta()->Conn.ConnState = 2;
         t.sta()->Conn.AssocState = 3;
     },
     DOT11_SCAN_TYPE_ACTIVE, NDIS_STATUS_DOT11_MEDIA_IN_USE},
    {"adapter paused", [](ScanTest& t) { MpAtomicModifyFlags(t.adapter(), MP_ADAPTER_PAUSED, 0); }, DOT11_SCAN_TYPE_ACTIVE,
     NDIS_STATUS_PAUSED},
};
INSTANTIATE_TEST_SUITE_P(Table, Admission, ::testing::ValuesIn(kAdmission));

TEST_F(ScanTest, AssociatedStationScansWithBackgroundScanning)
{
    sta()->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    sta()->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    // The connection state is that of the first admission row; this setting alone turns its
    // refusal into a success.
    sta()->Config.BackgroundScan = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

TEST_F(ScanTest, ForcedRequestCancelsAnUrgentPeriodicScanAndRuns)
{
    // Only the flag is set and no scan stands behind it, so no completion can end the wait and the
    // cancel runs into its time limit.
    scan()->Flags |= STA_SCAN_PERIODIC_RUNNING;
    scan()->RoamReason = STA_ROAM_REASON_URGENT;
    const int64_t before = now_ms();
    ScanRequestSpec s;
    s.scan_type = DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request(s)));
    EXPECT_TRUE(scan()->Flags & STA_SCAN_OS_ISSUED);
    // The 4 ms over the limit leave room for the last step of the wait.
    EXPECT_LE(now_ms() - before, 5004) << "the periodic scan's cancel waits 5 s at most";
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

// A periodic scan the scanner really runs on the station's requestor: its
// cancel ends the wait, and the confirm belongs to the request's own scan.
TEST_F(ScanTest, ForcedRequestEndsTheRunningPeriodicScanAndIsConfirmedAtItsOwnCompletion)
{
    MP_SCAN_PARAMS p{};
    wlan_set_default_scan_params(port_->Vap, &p.Params, port_->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    // Started directly at the scanner, on the requestor the station uses for its own scans, so
    // that the station's cancel finds it there.
    ASSERT_EQ(0, wlan_scan_start(port_->Vap, &p.Params, scan()->ExtStaRequestor, 1, &scan()->PortScanId));
    // Kept because the request's own scan will overwrite PortScanId.
    const uint32_t periodic = scan()->PortScanId;
    // The scan bypassed the station's code, so the state that marks it as the station's own urgent
    // periodic scan is filled in by hand.
    scan()->PortScanInProgress = 1;
    scan()->Flags |= STA_SCAN_PERIODIC_RUNNING | STA_SCAN_PERIODIC_OWN;
    scan()->RoamReason = STA_ROAM_REASON_URGENT;
    const int64_t before = now_ms();
    ScanRequestSpec s;
    s.scan_type = DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request(s)));
    EXPECT_LT(now_ms() - before, 100) << "the periodic scan's end ends the wait";
    ieee80211_scan_request_info info{};
    // A nonzero result means that the scanner no longer knows this id.
    EXPECT_NE(0, wlan_scan_get_request_info(port_->Vap, periodic, &info)) << "the periodic scan is gone";
    EXPECT_FALSE(scan()->Flags & (STA_SCAN_PERIODIC_RUNNING | STA_SCAN_PERIODIC_OWN));
    EXPECT_EQ(STA_SCAN_OS_PENDING | STA_SCAN_OS_ISSUED, scan()->Flags & 0x3);
    // The confirmation must hang on the new scan's id; with the old one, the periodic scan's end
    // could be confirmed as the request's.
    EXPECT_NE(periodic, scan()->PortScanId);
    EXPECT_TRUE(confirms().empty()) << "nothing is confirmed before the request's scan ends";
    event(IEEE80211_SCAN_STARTED);
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, confirms());
    EXPECT_EQ((PVOID)0x5CA7, adapter_->indications().back().request_id);
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    plat::quiesce();
}

TEST_F(ScanTest, CancelPortScansGivesUpAfterFiveSeconds)
{
    MpTimerCancel(&scan()->PeriodicTimer);   // its expiry would end the evaluation
    // As no scan runs behind the flag, nothing will clear it and the cancel has to give up by
    // itself.
    scan()->Flags |= STA_SCAN_PERIODIC_RUNNING;
    const int64_t before = now_ms();
    StaCancelPortScans(port_, STA_CANCEL_PERIODIC);
    const int64_t waited = now_ms() - before;
    EXPECT_GE(waited, 5000);
    EXPECT_LE(waited, 5004);
    // With the flag gone the second cancel, asked for two kinds at once, must return without the
    // clock moving.
    scan()->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
    const int64_t again = now_ms();
    StaCancelPortScans(port_, STA_CANCEL_PERIODIC | STA_CANCEL_OS);
    EXPECT_EQ(again, now_ms()) << "nothing running: at once";
}

TEST_F(ScanTest, StopMarksScansStoppedAndAbortsAPausedConnectionScan)
{
    MpAtomicModifyFlags(a_, MP_ADAPTER_PAUSED, 0);
    // A connection attempt held up by the paused adapter: stopping the scans has to end it, as no
    // scan will come to carry it on.
    sta()->Conn.ConnState = 2;
    StaStopScans(port_, nullptr, TRUE);
    EXPECT_TRUE(scan()->Flags & STA_SCAN_STOPPED);
    EXPECT_EQ(0u, sta()->Conn.ConnState);
    ASSERT_EQ(2u, adapter_->indications().size()) << "connection start and completion";
    EXPECT_EQ(NDIS_STATUS_DOT11_CONNECTION_START, adapter_->indications()[0].code);
    EXPECT_EQ(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, adapter_->indications()[1].code);
    // The completion's status sits 4 bytes into its buffer.
    EXPECT_EQ(5u, MpScanU32(adapter_->indications()[1].buffer.data(), 4));
    // Pause flag and connection state are put back so that the fixture is taken down from an
    // ordinary state.
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_PAUSED);
    sta()->Conn.ConnState = 0;
}

struct RearmCase {
    const char* desc;
    ULONG conn_state;
    // Whether the device table says that the hardware processes beacons.
    uint32_t hw_active;
    bool armed;
};

class ScanCompletionRearm : public ScanTest, public ::testing::WithParamInterface<RearmCase> {};

TEST_P(ScanCompletionRearm, ReArmsTheBeaconRssiThresholdWhileConnected)
{
    const RearmCase& c = GetParam();
    table().hwbeaconproc_active = c.hw_active;
    sta()->Conn.ConnState = c.conn_state;
    // Without background scanning the connected rows could be refused before a scan starts.
    sta()->Config.BackgroundScan = 1;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    event(IEEE80211_SCAN_STARTED);
    // Forgets the calls made up to here, so the count below covers the completion alone.
    dev().calls.clear();
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(c.armed ? 1u : 0u, dev().count("hw_beacon_rssi_threshold_enable"));
    table().hwbeaconproc_active = 0;
    sta()->Conn.ConnState = 0;
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

// Both conditions are needed: each of the two negative rows takes one of them away.
const RearmCase kRearm[] = {
    {"connected, hardware beacon processing", STA_CONN_STATE_CONNECTED, 1, true},
    {"connected, software beacon processing", STA_CONN_STATE_CONNECTED, 0, false},
    {"still connecting", 2, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanCompletionRearm, ::testing::ValuesIn(kRearm));

/* ---- the network-list offload's share of the station's scans ------------------------------------------------- */

// A station with an offload state: entries named "net0", "net1", ... and a
// channel list; detached again before the port goes.
class OffloadScan : public ScanTest {
protected:
    void SetUp() override
    {
        // The port whose offload state is replaced below comes from here.
        ScanTest::SetUp();
        nlo_ = std::make_unique<STA_NLO_STATE>();
        // Zero bytes throughout mean no scan id, no match pending and no entry matched, which the
        // tests then change one by one.
        std::memset(nlo_.get(), 0, sizeof(STA_NLO_STATE));
        nlo_->EntryCount = 3;
        for (ULONG i = 0; i < nlo_->EntryCount; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "net%u", (unsigned)i);
            const ULONG len = (ULONG)std::strlen(name);
            // An entry is raw bytes: a 4-byte length, then the name without a terminator at its
            // own offset.
            std::memcpy(nlo_->Entries[i] + STA_NLO_ENTRY_SSID_LENGTH, &len, 4);
            std::memcpy(nlo_->Entries[i] + STA_NLO_ENTRY_SSID, name, len);
        }
        const uint32_t channels[] = {1, 6, 36};
        std::memcpy(nlo_->Channels, channels, sizeof channels);
        nlo_->ChannelCount = 3;
        nlo_->Active = 1;
        // The port's own state is kept aside, as the test's replacement is owned by the fixture
        // and must not be left with the port.
        own_ = sta()->NloState;
        sta()->NloState = nlo_.get();
    }
    void TearDown() override
    {
        // Before the base TearDown, so the port is taken down with its own state and not with
        // nlo_.
        sta()->NloState = own_;
        ScanTest::TearDown();
    }
    // The counterpart of event(): it carries the offload's scan id, by which the handler tells the
    // two kinds of scan apart.
    void offload_event(uint32_t type, uint32_t reason = 0)
    {
        ieee80211_scan_event e{};
        e.type = type;
        e.reason = reason;
        e.scan_id = nlo_->ScanId;
        StaScanEventHandler(port_->Vap, &e, port_);
    }
    std::unique_ptr<STA_NLO_STATE> nlo_;
    PVOID own_ = nullptr;   // the port's own offload state, put back before the port goes
};

struct OffloadDwellCase {
    const char* desc;
    bool active;
    ULONG flags;
    // Whether the offload's channels and dwell times are expected to replace the request's.
    bool narrowed;
    bool match_termination;
};

class OffloadDwell : public OffloadScan, public ::testing::WithParamInterface<OffloadDwellCase> {};

TEST_P(OffloadDwell, ActiveListNarrowsTheScanToItsChannels)
{
    const OffloadDwellCase& c = GetParam();
    nlo_->Active = c.active;
    nlo_->Flags = c.flags;
    ScanRequestSpec spec;
    // Two channels against the offload's three, so the count alone shows which list was taken.
    spec.channels = {2412, 2437};
    std::vector<uint8_t> request = scan_request(spec);
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortBuildScanParams(port_, &p, request.data(), (ULONG)request.size(), 2, TRUE,
                                                       nullptr, 0));
    if (c.narrowed) {
        // Compares addresses: the parameters borrow the offload's array and do not copy it, so it
        // has to outlive the scan.
        EXPECT_EQ(nlo_->Channels, p.Params.chan_list);
        EXPECT_EQ(3, p.Params.num_channels);
        EXPECT_FALSE(p.ChannelListAllocated) << "the offload's list is never freed by the scan";
        EXPECT_EQ(20, p.Params.min_dwell_time_active);
        EXPECT_EQ(20, p.Params.max_dwell_time_active);
        EXPECT_EQ(120, p.Params.min_dwell_time_passive);
        EXPECT_EQ(120, p.Params.max_dwell_time_passive);
        EXPECT_LE(p.Params.repeat_probe_time, 20);
    } else {
        EXPECT_NE(nlo_->Channels, p.Params.chan_list);
        EXPECT_EQ(2, p.Params.num_channels) << "the request's own channels";
        EXPECT_NE(120, p.Params.max_dwell_time_passive);
    }
    EXPECT_EQ(c.match_termination, p.Params.check_termination_function == StaNloMatchTermination);
    // Called for borrowed lists too; the mark checked above is what keeps it from freeing the
    // offload's array.
    PortFreeScanParams(port_, &p);
    EXPECT_EQ(6u, nlo_->Channels[1]) << "the offload's list survives the parameters' release";
}

// The match-driven flag counts only together with an active list: the inactive row has it set and
// still gets no match termination.
const OffloadDwellCase kOffloadDwell[] = {
    {"inactive list", false, STA_NLO_FLAG_MATCH_DRIVEN, false, false},
    {"active list", true, 0, true, false},
    {"active, match-driven", true, STA_NLO_FLAG_MATCH_DRIVEN, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, OffloadDwell, ::testing::ValuesIn(kOffloadDwell));

TEST_F(OffloadScan, OffloadScanEventsGoToTheOffloadAndTheAdapterFlags)
{
    // A made-up id, enough for the handler to recognise the offload's events without a scan in the
    // scanner.
    nlo_->ScanId = 0x77;
    // An arbitrary nonzero value that would change if the completion were handled as some other
    // requestor's scan.
    scan()->PeriodicTicks = 5;
    // Cleared first so that the check at the end shows whether the events set it.
    scan()->Flags &= ~STA_SCAN_DECISION_DUE;
    offload_event(IEEE80211_SCAN_STARTED);
    EXPECT_TRUE(a_->Flags & MP_ADAPTER_SCAN_RUNNING) << "marked pending";
    offload_event(IEEE80211_SCAN_PREEMPTED);
    EXPECT_FALSE(a_->Flags & MP_ADAPTER_SCAN_RUNNING);
    offload_event(IEEE80211_SCAN_RESTARTED);
    EXPECT_TRUE(a_->Flags & MP_ADAPTER_SCAN_RUNNING);
    offload_event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(0u, nlo_->ScanId) << "the offload's completion ran";
    EXPECT_EQ(5u, scan()->PeriodicTicks) << "not taken for another requestor's scan";
    EXPECT_TRUE(confirms().empty());
    EXPECT_EQ(0u, scan()->Flags & (STA_SCAN_PORT_STARTED | STA_SCAN_DECISION_DUE));
    MpClearPendingScanFlags(a_);
}

struct MatchReportCase {
    const char* desc;
    bool pending;
    std::vector<int> matched;      // entry indexes marked matched
    // With several matched entries the lowest index is reported: 1 for the row marking 2 and 1.
    int reported;                  // entry index in the report, -1 none
    bool no_match_event;
};

class OffloadMatchReport : public OffloadScan, public ::testing::WithParamInterface<MatchReportCase> {};

TEST_P(OffloadMatchReport, PortScanCompletionReportsTheFirstMatchedEntry)
{
    const MatchReportCase& c = GetParam();
    nlo_->MatchPending = c.pending;
    for (int i : c.matched)
        nlo_->MatchedEntries[i] = 1;
    // With the report zeroed, a kind of 0 afterwards means that none was written.
    std::memset(port_->NotificationReport, 0, sizeof port_->NotificationReport);
    table().wow.offload_supported = 1;
    nlo_->Flags = STA_NLO_FLAG_MATCH_DRIVEN;
    KEVENT wow_event, no_match_event;
    KeInitializeEvent(&wow_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&no_match_event, SynchronizationEvent, FALSE);
    // Slot 1 is the wake event and slot 3 the no-match event. Both are synchronization events, so
    // the checks use KeReadStateEvent, which does not reset them.
    port_->NotificationEvents[1] = {(HANDLE)&wow_event, &wow_event};
    port_->NotificationEvents[3] = {(HANDLE)&no_match_event, &no_match_event};
    // An ordinary port scan, not the offload's own: its completion must deliver the pending match
    // as well.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, issue(scan_request()));
    event(IEEE80211_SCAN_STARTED);
    event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED);
    const UCHAR* r = port_->NotificationReport;
    if (c.reported >= 0) {
        char name[8];
        std::snprintf(name, sizeof name, "net%d", c.reported);
        EXPECT_EQ(1u, MpScanU32(r, STA_NOTIFY_REPORT_KIND));
        ASSERT_EQ(4u, MpScanU32(r, STA_NOTIFY_SSID_LENGTH));
        EXPECT_EQ(0, std::memcmp(name, r + STA_NOTIFY_SSID, 4));
        EXPECT_EQ(1, KeReadStateEvent(&wow_event)) << "the wake event signalled";
        EXPECT_EQ(0, nlo_->MatchPending) << "cleared once reported";
    } else {
        EXPECT_EQ(0u, MpScanU32(r, STA_NOTIFY_REPORT_KIND));
        EXPECT_EQ(0, KeReadStateEvent(&wow_event));
        // With nothing reported, the pending mark stays as the row set it, so a match can still be
        // reported later.
        EXPECT_EQ(c.pending, nlo_->MatchPending != 0);
    }
    EXPECT_EQ(c.no_match_event ? 1 : 0, KeReadStateEvent(&no_match_event));
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, confirms()) << "the scan is confirmed all the same";
    wlan_scan_cancel(port_->Vap, scan()->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    // The events live on this function's stack, so the port must not keep pointers to them after
    // it returns.
    port_->NotificationEvents[1] = port_->NotificationEvents[3] = {nullptr, nullptr};
}

// The no-match event needs a pending match without a matched entry. An entry marked while nothing
// is pending signals neither event and leaves the report empty.
const MatchReportCase kMatchReports[] = {
    {"second entry matched", true, {1}, 1, false},
    {"first of two matched", true, {2, 1}, 1, false},
    {"pending without a match", true, {}, -1, true},
    {"matched but nothing pending", false, {0}, -1, false},
};
INSTANTIATE_TEST_SUITE_P(Table, OffloadMatchReport, ::testing::ValuesIn(kMatchReports));

TEST_F(OffloadScan, CancelStopsTheOffloadScanOnItsOwnRequestor)
{
    // The offload scans under a requestor id of its own, so cancelling the station's requestor
    // would not reach its scan.
    ASSERT_EQ(0, wlan_scan_get_requestor_id(port_->Vap, "ExtStaProfile", &nlo_->Requestor));
    MP_SCAN_PARAMS p{};
    wlan_set_default_scan_params(port_->Vap, &p.Params, port_->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(0, wlan_scan_start(port_->Vap, &p.Params, nlo_->Requestor, 2, &nlo_->ScanId));
    ieee80211_scan_request_info info{};
    ASSERT_EQ(0, wlan_scan_get_request_info(port_->Vap, nlo_->ScanId, &info));
    scan()->Flags |= STA_SCAN_NLO_RUNNING;
    // The scan is running and flagged, but a cancel for the periodic and OS kinds must leave it
    // alone.
    StaCancelPortScans(port_, STA_CANCEL_PERIODIC | STA_CANCEL_OS);
    EXPECT_EQ(0, wlan_scan_get_request_info(port_->Vap, nlo_->ScanId, &info)) << "not one of these kinds";
    const int64_t before = now_ms();
    StaCancelPortScans(port_, STA_CANCEL_OFFLOAD);
    EXPECT_LT(now_ms() - before, 100) << "the offload's completion ends the wait";
    EXPECT_EQ(0u, nlo_->ScanId) << "the offload's completion ran";
    EXPECT_FALSE(scan()->Flags & STA_SCAN_NLO_RUNNING);
    plat::quiesce();
    // The id was obtained for this test and is given back once its scan has ended.
    wlan_scan_clear_requestor_id(port_->Vap, nlo_->Requestor);
}

TEST_F(OffloadScan, StopMarksTheOffloadStoppedAndCancelsItsTimer)
{
    // A real timer is needed to see it leave the queue; its callback is empty because it is not
    // meant to fire.
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpTimerCreate(a_->MiniportAdapterHandle, &nlo_->Timer, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr));
    ASSERT_EQ(1, MpTimerSet(&nlo_->Timer, 1000));
    StaStopScans(port_, nullptr, TRUE);
    EXPECT_TRUE(scan()->Flags & STA_SCAN_NLO_STOPPED);
    EXPECT_FALSE(plat::timer_info(nlo_->Timer->NdisTimer).queued);
    MpTimerFree(&nlo_->Timer);
    // Both marks are cleared so that the second stop is judged by what it sets itself.
    scan()->Flags &= ~(STA_SCAN_NLO_STOPPED | STA_SCAN_STOPPED);
    nlo_->Active = 0;
    StaStopScans(port_, nullptr, FALSE);
    EXPECT_FALSE(scan()->Flags & STA_SCAN_NLO_STOPPED) << "only an active offload is stopped";
}

}  // namespace
}  // namespace ndis_test
