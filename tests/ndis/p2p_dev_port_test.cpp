// The P2P device port on the adapter's radio (real protocol layer over the
// recording device layer): the companion's creation and deletion through
// the NIC-specific extension, the port over its P2P device, the private
// indications on the default port, private scans with the adapter's scan
// permission, their completion events and the scan parameters.
#include <cstring>
#include <optional>
#include <vector>

#include "ndis/mp_adapter.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/p2p/p2p_vsta.h"
#include "ndis/p2p/port_roles.h"
#include "platform/sim_control.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "tests/ndis/scan_request.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// Two refusals share this status: a scan the adapter's permission does not allow, and a scan asked
// for while another one runs.
constexpr NDIS_STATUS kInUse = NDIS_STATUS_DOT11_MEDIA_IN_USE;
// The tests make allocations with this tag fail, both to break the device's creation and to show
// which indications need a pool buffer.
constexpr ULONG kTagQwlA = KEL_POOL_TAG("QwlA");

// Reads 32 bits at a byte offset of any alignment. With fewer than four bytes left it gives 0, so
// a short buffer fails a check for a non-zero word instead of being read past its end.
uint32_t word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Packs 32-bit values back to back as a command payload, each put at the current end of the
// buffer: words({1}) gives four bytes, the payload of a creation.
std::vector<UCHAR> words(std::initializer_list<uint32_t> list)
{
    std::vector<UCHAR> b;
    for (uint32_t w : list)
        scan_put32(b, b.size(), w);
    return b;
}

// Commands go to the fixture's station port, port_, and creation hangs the device port on
// port_->P2pDevicePort. Scan and P2P events are mostly handed straight to the port's handlers, so
// a test decides when each one comes.
class P2pDevPortTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // The channels are put on the radio that the base fixture's port points to, so this has to
        // follow OidTest::SetUp().
        channels_.emplace(radio());
        // Permission 2 lets unforced scans start too; the permission tests set their own value
        // after creation.
        a_->ModeField = 2;
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // A device port the test left behind is deleted while the radio and the adapter still
        // exist. Tests that deleted it themselves, or never got one, skip this.
        if (port_->P2pDevicePort) {
            EXPECT_EQ(NDIS_STATUS_SUCCESS, MpDeleteP2pDevHandler(port_));
        }
        channels_.reset();
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }

    // One long-form command (a set unless told) on the station port; the counters back.
    NDIS_STATUS command(ULONG code, const std::vector<UCHAR>& payload, ULONG direction = 1)
    {
        // The payload starts behind a 24-byte header in which only the direction (offset 0) and
        // the code (offset 4) are set; one payload word makes a command of 28 bytes.
        buffer_.assign(24, 0);
        scan_put32(buffer_, 0, direction);
        scan_put32(buffer_, 4, code);
        buffer_.insert(buffer_.end(), payload.begin(), payload.end());
        // Cleared for each command, so a counter left by an earlier one cannot pass for this one's
        // result.
        read_ = written_ = needed_ = 0;
        // One buffer serves as input and output, with its full size given for both. A query's
        // answer is therefore found in buffer_ after the header, and the payload passed in must be
        // as large as the answer may get.
        return MpNicSpecificExtensionMethod(port_, buffer_.data(), (ULONG)buffer_.size(), (ULONG)buffer_.size(),
                                            &written_, &read_, &needed_);
    }
    MP_PORT* create()
    {
        // A failure is only recorded here and the pointer, possibly null, still goes back, so
        // callers assert on it before using the port.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50020, words({1})));
        return port_->P2pDevicePort;
    }
    // A private scan request: the private id, then the scan request.
    static std::vector<UCHAR> private_scan(uint32_t id, uint32_t scan_type = DOT11_SCAN_TYPE_ACTIVE)
    {
        ScanRequestSpec spec;
        spec.scan_type = scan_type;
        // The id in front shifts each offset within the scan request by 4, which a test that edits
        // the request has to add.
        std::vector<UCHAR> b = words({id});
        std::vector<uint8_t> r = scan_request(spec);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }
    std::vector<host::StatusRecord> private_indications()
    {
        return indications_of(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
    }
    // Plays the scanner: the event carries the scan id now in the port's block, so the handler
    // takes it as its own. A test that needs an event for a scan already over saves the id first
    // and builds the event itself.
    static void scan_event(MP_PORT* p, uint32_t type, uint32_t reason = IEEE80211_REASON_COMPLETED)
    {
        ieee80211_scan_event e{};
        e.type = type;
        e.reason = reason;
        e.scan_id = P2pPortScanBlock(p)->ScanId;
        P2pDevScanEventHandler(p->Vap, &e, p);
    }
    // Ends a test's scan without looking at its completion. The block is then set back to idle by
    // hand, so the port's deletion finds no scan marked as running; it is also called where no
    // scan was started.
    static void cancel(MP_PORT* p)
    {
        P2pDevCancelScan(p);
        P2P_PORT_SCAN* s = P2pPortScanBlock(p);
        s->Flags = 0;
        s->Pending = 0;
    }

    // Optional because it can only be built once SetUp() has a radio, and must be gone before the
    // base fixture tears that radio down.
    std::optional<SocialChannels> channels_;
    std::vector<UCHAR> buffer_;
    ULONG read_ = 0, written_ = 0, needed_ = 0;
};

/* ---- creation and deletion ----------------------------------------------------------------------------- */

TEST_F(P2pDevPortTest, TheCommandOnAStationPortCreatesTheDevicePortBesideIt)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(MP_PORT_TYPE_P2P_DEVICE, p->PortType);
    EXPECT_EQ(256u, p->PortNumber);
    EXPECT_EQ(DOT11_OPERATION_MODE_P2P_DEVICE, p->OperationMode);
    EXPECT_EQ(2u, a_->NumberOfPorts);
    // The list slot and the port's own index have to agree: the station port holds slot 0, the new
    // port slot 1.
    EXPECT_EQ(p, a_->PortList[1]);
    EXPECT_EQ(1u, p->PortIndex);
    EXPECT_FALSE(p->Flags & MP_PORT_FLAG_NOT_READY) << "the creation's hold dropped";
    auto* device = (ieee80211_p2p_device*)P2pPortProtocolObject(p);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(device->vap, p->Vap);
    // The port must show the address its vap really uses, not one of its own.
    EXPECT_EQ(0, std::memcmp(p->HardwareAddress, wlan_vap_get_hwaddr(p->Vap), 6));
    EXPECT_NE(0, P2pPortScanBlock(p)->Requestor) << "the \"P2P_DEVICE\" requestor";
    // The count of bytes read covers the payload word only, not the 24-byte header.
    EXPECT_EQ(4u, read_);
}

// What the device port's scans heard is the companion's BSS list.
TEST_F(P2pDevPortTest, TheCompanionReadsWhatTheDevicePortHeardAsItsBssList)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    Beacon beacon;
    beacon.ssid = "DIRECT-kel";
    ASSERT_NE(nullptr, hear(p->Vap, beacon, 30));
    // Direction 2 makes this a query; the 512 zero bytes are the room for the answer.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50027, std::vector<UCHAR>(512, 0), 2));
    const std::vector<uint8_t> list(buffer_.begin() + 24, buffer_.end());
    // An entry is 64 fixed bytes and then the beacon's elements. The 36 taken off are the 24-byte
    // frame header and the 12 bytes of timestamp, interval and capability that come before the
    // elements.
    const ULONG size = 64 + (ULONG)(beacon.bytes().size() - 36);
    EXPECT_EQ(size, word(list, 4));
    // The entry begins after the list's 12-byte header and has its BSSID at offset 16. Its
    // elements start at 64, where 2 more bytes skip the SSID element's id and length.
    EXPECT_EQ(0, std::memcmp(list.data() + 12 + 16, beacon.bssid, 6));
    EXPECT_EQ(0, std::memcmp(list.data() + 12 + 64 + 2, "DIRECT-kel", 10)) << "its elements, the SSID first";
}

TEST_F(P2pDevPortTest, ASecondCreationIsRefusedAndLeavesTheFirstPort)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    // Sent through command() because create() expects success.
    EXPECT_EQ(NDIS_STATUS_RESOURCE_CONFLICT, command(0xFFA50020, words({1})));
    EXPECT_EQ(p, port_->P2pDevicePort);
    EXPECT_EQ(2u, a_->NumberOfPorts);
}

TEST_F(P2pDevPortTest, ZeroDeletesThePortAndLeavesNothingAllocated)
{
    // Taken before the creation, so the comparison below covers creation and deletion together.
    const size_t before = plat::outstanding_allocations();
    ASSERT_NE(nullptr, create());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50020, words({0})));
    EXPECT_EQ(nullptr, port_->P2pDevicePort);
    EXPECT_EQ(1u, a_->NumberOfPorts);
    EXPECT_EQ(nullptr, a_->PortList[1]);
    // The count is read only after this returns, since a release still outstanding would look like
    // a leak.
    plat::quiesce();
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
    // Without a port to delete: nothing done, success.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50020, words({0})));
    EXPECT_EQ(1u, a_->NumberOfPorts);
}

TEST(P2pDevBuffers, ABufferHandedToThePortGoesBackToItsPool)
{
    // Static because the free method below is a lambda without captures and can reach no local
    // variable. It outlives a run of the test, hence the clear().
    static std::vector<wbuf*> freed;
    freed.clear();
    wbuf_methods methods{};
    methods.free = [](wbuf* b) { freed.push_back(b); };
    wbuf w{};
    w.methods = &methods;
    P2pFreeWbuf(nullptr, &w);
    EXPECT_EQ(std::vector<wbuf*>{&w}, freed);
    P2pFreeWbuf(nullptr, nullptr);
    EXPECT_EQ(1u, freed.size()) << "no buffer, nothing released";
}

TEST_F(P2pDevPortTest, CreationRefusals)
{
    struct Row {
        const char* desc;
        std::vector<UCHAR> payload;
        ULONG ports;              // the adapter's port count at the command
        NDIS_STATUS status;
        // The size reported back: 4 for the short payload, as the command takes one 32-bit word,
        // and 0 where the refusal has nothing to do with length.
        ULONG needed;
    };
    const Row rows[] = {
        {"a seventh port", words({1}), MP_MAX_PORTS, NDIS_STATUS_RESOURCES, 0},
        {"3 bytes", {1, 0, 0}, 1, NDIS_STATUS_BUFFER_OVERFLOW, 4},
    };
    for (const Row& r : rows) {
        const ULONG saved = a_->NumberOfPorts;
        // The count is faked for the command alone and put back before the checks, so that
        // teardown works with the ports that really exist.
        a_->NumberOfPorts = r.ports;
        const NDIS_STATUS status = command(0xFFA50020, r.payload);
        a_->NumberOfPorts = saved;
        EXPECT_EQ(r.status, status) << r.desc;
        EXPECT_EQ(r.needed, needed_) << r.desc;
        EXPECT_EQ(nullptr, port_->P2pDevicePort) << r.desc;
    }
}

TEST_F(P2pDevPortTest, AFailedDeviceCreationUndoesEverything)
{
    const size_t before = plat::outstanding_allocations();
    // The failure is limited to the command, so setup and later checks allocate as usual.
    plat::fail_allocations_with_tag(kTagQwlA, true);
    const NDIS_STATUS status = command(0xFFA50020, words({1}));
    plat::fail_allocations_with_tag(kTagQwlA, false);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, status);
    EXPECT_EQ(nullptr, port_->P2pDevicePort);
    EXPECT_EQ(1u, a_->NumberOfPorts);
    // A compare-exchange of 0 with 0 changes nothing and returns the current value, which makes it
    // an atomic read of the flags.
    EXPECT_FALSE(InterlockedCompareExchange(&a_->Flags, 0, 0) & MP_ADAPTER_INTERNAL_PAUSE) << "the ports restarted";
    plat::quiesce();
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(P2pDevPortTest, TheStopCommandNeedsTheDevicePort)
{
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, command(0xFFA5002A, {})) << "no device port attached";
    ASSERT_NE(nullptr, create());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA5002A, {}));
}

/* ---- private indications ------------------------------------------------------------------------------ */

struct EventCase {
    const char* desc;
    uint32_t type;
    ULONG code;                        // 0: nothing indicated
    std::vector<uint32_t> payload;     // the words before the frame
    // Length of a frame filled with 0xA5 that follows the words; 0 passes a null frame pointer.
    size_t frame_bytes;
};

class DeviceEvents : public P2pDevPortTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DeviceEvents, GoUpOnTheDefaultPortUnderTheDeviceTag)
{
    const EventCase& k = GetParam();
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    // Drops whatever the creation indicated, so the count below is this event's alone.
    adapter_->clear_indications();
    std::vector<uint8_t> frame(k.frame_bytes, 0xA5);
    ieee80211_p2p_event e{};
    // All fields are filled whatever the type, so the payload shows which ones the handler picks:
    // a channel start takes freq, duration and req_id, a channel end adds the reason, and a
    // received frame reports its own chan_freq, 2412 rather than 2437.
    e.type = k.type;
    e.freq = 2437;
    e.duration = 120;
    e.reason = 1;
    e.req_id = 77;
    e.rx_frame.chan_freq = 2412;
    e.rx_frame.frame = frame.empty() ? nullptr : frame.data();
    e.rx_frame.frame_len = (uint32_t)frame.size();
    P2pDevEventHandler(p, &e);
    const auto got = private_indications();
    if (!k.code) {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_EQ(1u, got.size());
    const auto& r = got[0];
    EXPECT_EQ(0u, r.port) << "the default port's number, never 256";
    // For the received frame this is 4 * 1 + 40 = 44. The indication is then 64 bytes long, its
    // first word is 56 (the three header words after it plus the data), and the word at 12 is 44.
    const uint32_t data = (uint32_t)(4 * k.payload.size() + frame.size());
    EXPECT_EQ(data + 20, r.size);
    EXPECT_EQ(12 + data, word(r.buffer, 0));
    EXPECT_EQ(P2P_PRIVATE_TAG_B, word(r.buffer, 4));
    EXPECT_EQ(k.code, word(r.buffer, 8));
    EXPECT_EQ(data, word(r.buffer, 12));
    for (size_t i = 0; i < k.payload.size(); i++)
        EXPECT_EQ(k.payload[i], word(r.buffer, 16 + 4 * i)) << i;
    // The frame follows the words directly. The comparison stops at 16 + data, four bytes before
    // the indication's end.
    EXPECT_EQ(frame, std::vector<uint8_t>(r.buffer.begin() + 16 + 4 * k.payload.size(),
                                          r.buffer.begin() + 16 + data));
}

const EventCase kEvents[] = {
    {"channel start", IEEE80211_P2P_EVENT_CHAN_START, 0x10010002, {2437, 120, 77}, 0},
    {"channel end", IEEE80211_P2P_EVENT_CHAN_END, 0x10010003, {2437, 120, 1, 77}, 0},
    {"received frame", IEEE80211_P2P_EVENT_RX_FRAME, 0x10010004, {2412}, 40},
    {"a device found: not the companion's", IEEE80211_P2P_EVENT_DEV_FOUND, 0, {}, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, DeviceEvents, ::testing::ValuesIn(kEvents));

TEST_F(P2pDevPortTest, AnotherPortsIndicationsKeepItsNumberAndTheOrdinaryTag)
{
    const ULONG saved = port_->PortNumber;
    // Any number but 0 would do: it shows that the port's own number is passed on. It is restored
    // before the checks, as a failed assertion would leave the test early.
    port_->PortNumber = 3;
    const UCHAR payload[4] = {1, 2, 3, 4};
    P2pIndicatePrivateEvent(port_, 0x10010007, payload, sizeof payload, nullptr, 0);
    port_->PortNumber = saved;
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(3u, got[0].port);
    EXPECT_EQ(P2P_PRIVATE_TAG_A, word(got[0].buffer, 4));
    EXPECT_EQ(0x10010007u, word(got[0].buffer, 8));
    // The bytes 1, 2, 3, 4 read as one little-endian word.
    EXPECT_EQ(0x04030201u, word(got[0].buffer, 16));
}

TEST_F(P2pDevPortTest, UpTo1024BytesTheIndicationNeedsNoPoolBuffer)
{
    // Without pool memory a pooled indication is dropped, a stacked one goes.
    struct Row {
        ULONG payload;
        size_t indicated;
    };
    // The 20 bytes around the payload count towards the limit: 1004 + 20 = 1024 still fits the
    // stack, 1005 + 20 = 1025 needs the pool.
    const Row rows[] = {{1024 - 20, 1}, {1024 - 20 + 1, 0}};
    for (const Row& r : rows) {
        adapter_->clear_indications();
        std::vector<UCHAR> payload(r.payload, 0x3C);
        plat::fail_allocations_with_tag(kTagQwlA, true);
        P2pIndicatePrivateEvent(port_, 0x10010004, payload.data(), (ULONG)payload.size(), nullptr, 0);
        plat::fail_allocations_with_tag(kTagQwlA, false);
        EXPECT_EQ(r.indicated, private_indications().size()) << r.payload;
    }
    // With memory the larger one goes whole, and its buffer is given back.
    adapter_->clear_indications();
    const size_t before = plat::outstanding_allocations();
    std::vector<UCHAR> payload(1005, 0x3C);
    const UCHAR frame[3] = {7, 8, 9};
    P2pIndicatePrivateEvent(port_, 0x10010004, payload.data(), (ULONG)payload.size(), frame, sizeof frame);
    // Checked right after the call, so the pool buffer must be back by the time the call returns.
    EXPECT_EQ(before, plat::outstanding_allocations());
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1005u + 3 + 20, got[0].size);
    // The frame is appended without padding, even after an odd-sized payload: its third byte lies
    // at 16 + 1005 + 2 = 1023.
    EXPECT_EQ(9, got[0].buffer[16 + 1005 + 2]);
}

/* ---- private scans -------------------------------------------------------------------------------------- */

struct PermissionCase {
    const char* desc;
    ULONG permission;
    bool forced;
    NDIS_STATUS status;
};

class ScanPermission : public P2pDevPortTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(ScanPermission, DecidesWhichPrivateScansStart)
{
    const PermissionCase& k = GetParam();
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    // Set after the creation, replacing the value from SetUp(), so it governs just the scan
    // request below.
    a_->ModeField = k.permission;
    const ULONG type = DOT11_SCAN_TYPE_ACTIVE | (k.forced ? DOT11_SCAN_TYPE_FORCED : 0);
    EXPECT_EQ(k.status, command(0xFFA5002C, private_scan(9, type)));
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    if (k.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING, s->Flags);
        EXPECT_EQ(9u, s->PrivateTag);
        ieee80211_scan_request_info info{};
        // A result of 0 means the scanner knows the id, so the flags in the block are backed by a
        // real request.
        EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, s->ScanId, &info)) << "the scanner has it";
        EXPECT_EQ(64u, read_);
    } else {
        EXPECT_EQ(0u, s->Flags) << "nothing started";
    }
    cancel(p);
}

// Each row takes the telling case: with 0 even a forced scan is refused, 1 divides forced from
// unforced, and with 2 an unforced one is enough.
const PermissionCase kPermissions[] = {
    {"0: none", 0, true, kInUse},
    {"1: unforced refused", 1, false, kInUse},
    {"1: forced starts", 1, true, NDIS_STATUS_SUCCESS},
    {"2: all", 2, false, NDIS_STATUS_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanPermission, ::testing::ValuesIn(kPermissions));

TEST_F(P2pDevPortTest, AForcedRequestWhileAScanRunsMarksItForcedAndIsRefused)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA5002C, private_scan(5)));
    const uint32_t id = P2pPortScanBlock(p)->ScanId;
    ieee80211_scan_request_info info{};
    // The unforced request goes first, to show that a plain refusal leaves the running scan's
    // flags alone. The forced one after it is refused too, but sets the forced bit on the scan
    // already running.
    EXPECT_EQ(kInUse, command(0xFFA5002C, private_scan(6)));
    ASSERT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    EXPECT_FALSE(info.flags & IEEE80211_SCAN_FORCED);
    EXPECT_EQ(kInUse, command(0xFFA5002C, private_scan(6, DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED)));
    ASSERT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    EXPECT_TRUE(info.flags & IEEE80211_SCAN_FORCED);
    EXPECT_EQ(5u, P2pPortScanBlock(p)->PrivateTag) << "the running scan's id kept";
    cancel(p);
}

TEST_F(P2pDevPortTest, APrivateScanRequestNeeds64BytesAndAValidRequest)
{
    ASSERT_NE(nullptr, create());
    std::vector<UCHAR> b = private_scan(1);
    // One byte short of the minimum. The 64 includes the private id, which leaves 60 for the scan
    // request itself.
    b.resize(63);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, command(0xFFA5002C, b));
    EXPECT_EQ(64u, needed_);
    b = private_scan(1);
    // The 4 steps over the private id to reach the request's SSID count.
    scan_put32(b, 4 + DOT11_SCAN_SSID_COUNT, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, command(0xFFA5002C, b)) << "no SSID";
    // The request sent now is valid, so the refusal can only come from the radio flag. The flag is
    // cleared again before teardown.
    InterlockedOr(&a_->Flags, (LONG)MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(NDIS_STATUS_DOT11_POWER_STATE_INVALID, command(0xFFA5002C, private_scan(1)));
    InterlockedAnd(&a_->Flags, ~(LONG)MP_ADAPTER_RADIO_OFF);
}

struct CompletionCase {
    const char* desc;
    uint32_t private_id;          // 0: an OID's scan
    std::vector<uint32_t> events; // scan events before the end
    uint32_t end;                 // the ending event
    uint32_t reason;
    ULONG code;
    // The private id and then the status, or the status alone for a scan without an id.
    std::vector<uint32_t> payload;
};

class ScanCompletion : public P2pDevPortTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(ScanCompletion, EndsTheScanWithItsPrivateEvent)
{
    const CompletionCase& k = GetParam();
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA5002C, private_scan(k.private_id)));
    // Saved while the scan is running, for the late event sent at the end.
    const uint32_t id = P2pPortScanBlock(p)->ScanId;
    for (uint32_t e : k.events)
        scan_event(p, e);
    // Sends are held only if the last event was a start. With no events, or with a pre-emption
    // after the start, the flag has to be clear before the end arrives.
    const bool on = !k.events.empty() && k.events.back() == IEEE80211_SCAN_STARTED;
    EXPECT_EQ(on, (InterlockedCompareExchange(&a_->Flags, 0, 0) & MP_ADAPTER_SCAN_RUNNING) != 0)
        << "the adapter holds its sends while a started scan is away";
    adapter_->clear_indications();
    scan_event(p, k.end, k.reason);
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].port);
    EXPECT_EQ(k.code, word(got[0].buffer, 8));
    EXPECT_EQ(4 * k.payload.size(), word(got[0].buffer, 12));
    for (size_t i = 0; i < k.payload.size(); i++)
        EXPECT_EQ(k.payload[i], word(got[0].buffer, 16 + 4 * i)) << i;
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    EXPECT_EQ(0u, s->Flags);
    EXPECT_EQ(0u, s->PrivateTag);
    EXPECT_EQ(0u, s->Pending);
    EXPECT_FALSE(InterlockedCompareExchange(&a_->Flags, 0, 0) & MP_ADAPTER_SCAN_RUNNING) << "sends resumed";
    // A second end of the same scan is not the port's any more.
    adapter_->clear_indications();
    // Built by hand with the saved id, because scan_event() would use whatever id the block holds
    // by now.
    ieee80211_scan_event e{};
    e.type = IEEE80211_SCAN_COMPLETED;
    e.scan_id = id;
    P2pDevScanEventHandler(p->Vap, &e, p);
    EXPECT_TRUE(private_indications().empty());
    // The events went straight to the handler, so the scanner itself still has the request and
    // must drop it before the port is deleted.
    wlan_scan_cancel(p->Vap, s->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

// A scan dequeued before it began still owes its requester an end, reported like a cancelled one.
// A pre-emption is no end, so that row sees its single indication at the completion.
const CompletionCase kCompletions[] = {
    {"cancelled", 4, {IEEE80211_SCAN_STARTED}, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, 0x10010007,
     {4, 0xC001000C}},
    {"finished", 4, {IEEE80211_SCAN_STARTED}, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 0x10010007,
     {4, 0}},
    {"dequeued before it began", 4, {}, IEEE80211_SCAN_DEQUEUED, IEEE80211_REASON_CANCELLED, 0x10010007,
     {4, 0xC001000C}},
    {"pre-empted, then finished", 4, {IEEE80211_SCAN_STARTED, IEEE80211_SCAN_PREEMPTED}, IEEE80211_SCAN_COMPLETED,
     IEEE80211_REASON_COMPLETED, 0x10010007, {4, 0}},
    {"without a private id", 0, {IEEE80211_SCAN_STARTED}, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED,
     0x40030000, {0}},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanCompletion, ::testing::ValuesIn(kCompletions));

// A TKIP MIC failure on the device's vap names the key index only for the
// four default keys (0-3); a pairwise key's failure carries index 0.
TEST_F(P2pDevPortTest, AMicFailureNamesTheKeyOnlyForTheFourDefaultKeys)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    a_->FeatureF5 = 1;   // the virtual station relays the port's indications
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(p));
    // Keys 3 and 4 lie on either side of the limit: 3 is reported as a default key with its index,
    // 4 as no default key with index 0.
    const struct {
        uint32_t key;
        UCHAR default_key;
        ULONG index;
    } rows[] = {{3, 1, 3}, {4, 0, 0}};
    // A bare 24-byte 802.11 header. The transmitter's address sits at offset 10, and setting its
    // first and last byte makes it differ from the other, all-zero addresses.
    std::vector<uint8_t> frame(24, 0);
    frame[10] = 0x02;
    frame[15] = 0x09;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        adapter_->clear_indications();
        ieee80211_notify_michael_failure(p->Vap, frame.data(), r.key);
        ASSERT_EQ(1u, adapter_->indications().size());
        const std::vector<uint8_t>& b = adapter_->indications()[0].buffer;
        // After the 16-byte header come 18 bytes, the last six of them the transmitter's address
        // at offset 12; the check guards the reads below.
        ASSERT_GE(b.size(), 16u + 18u);
        EXPECT_EQ((ULONG)NDIS_STATUS_DOT11_TKIPMIC_FAILURE, word(b, 8)) << "relayed";
        EXPECT_EQ(r.default_key, b[16 + 4]);
        EXPECT_EQ(r.index, word(b, 16 + 8));
        EXPECT_EQ(0, std::memcmp(b.data() + 16 + 12, frame.data() + 10, 6)) << "the transmitter";
    }
    // The virtual station is freed while its port still exists, ahead of the deletion in
    // TearDown().
    P2pVstaFree(p);
    a_->FeatureF5 = 0;
}

TEST_F(P2pDevPortTest, StopCancelsTheRunningScan)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA5002C, private_scan(3)));
    const uint32_t id = P2pPortScanBlock(p)->ScanId;
    adapter_->clear_indications();
    // D0 leaves it running; another state stops the port.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetDevicePower(p, 1, nullptr));
    ieee80211_scan_request_info info{};
    EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    // 4 is D3. The test delivers no scan event here, so the indication checked below comes from
    // the stop itself.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetDevicePower(p, 4, nullptr));
    EXPECT_NE(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "cancelled";
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size()) << "the scan's end reported";
    EXPECT_EQ(0x10010007u, word(got[0].buffer, 8));
    // Offset 20 is the second payload word, the status; the private id is at 16.
    EXPECT_EQ(0xC001000Cu, word(got[0].buffer, 20));
    EXPECT_EQ(0u, P2pPortScanBlock(p)->Flags);
}

TEST_F(P2pDevPortTest, AnOsScanOnADefaultPortOfTheTypeIsAScanWithoutPrivateId)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    std::vector<uint8_t> r = scan_request();
    ULONG read = 0, needed = 0;
    // The port poses as the default port for this one call, and the request goes in without an id
    // in front. The real number is back before anything is checked.
    p->PortNumber = 0;
    const NDIS_STATUS status = MpSetScanRequest(p, r.data(), (ULONG)r.size(), &read, &needed);
    p->PortNumber = P2P_DEVICE_PORT_NUMBER;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, status);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    EXPECT_EQ(P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING, s->Flags);
    EXPECT_EQ(0u, s->PrivateTag);
    ieee80211_scan_request_info info{};
    EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, s->ScanId, &info));
    cancel(p);
}

/* ---- scan parameters ------------------------------------------------------------------------------------ */

struct ParamCase {
    const char* desc;
    uint32_t scan_type;
    // Handed to the builder unchanged. The rows use 2 and 3, and the dwell they expect does not
    // depend on it.
    int32_t level;
    bool many_channels;
    bool other_port_active;
    int32_t min_active;
};

class ScanParams : public P2pDevPortTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ScanParams, TuneTheDwellsToTheChannelsAndTheOtherPorts)
{
    const ParamCase& k = GetParam();
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    // Eight 5 GHz channels beside the eleven of 2.4 GHz.
    const int32_t nchans = radio()->ic_nchans;
    if (k.many_channels) {
        for (int i = 0; i < 8; i++) {
            ieee80211_chan& c = radio()->ic_channels[nchans + i];
            c = ieee80211_chan{};
            // Runs from 5180 MHz, channel 36, to 5180 + 20 * 7 = 5320 MHz, channel 64.
            c.ic_freq = (uint16_t)(5180 + 20 * i);
            c.ic_ieee = (uint8_t)(36 + 4 * i);
            c.ic_flags = 0x140;
            c.ic_maxregpower = 20;
        }
        radio()->ic_nchans = nchans + 8;
    }
    // Follows each change of the channel count, here and after the restore, so the scanner works
    // from the channels the radio has at that moment.
    wlan_scan_update_all_channels(p->Vap);
    // The stack's own defaults, kept to show that the rest time is left alone when no other port
    // is active.
    ieee80211_scan_params defaults{};
    wlan_set_default_scan_params(p->Vap, &defaults, p->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    const ULONG state = port_->PortState;
    // The station port plays the other port: operating in some rows, merely initialised in the
    // rest.
    port_->PortState = k.other_port_active ? MP_PORT_STATE_OP : MP_PORT_STATE_INIT;
    ScanRequestSpec spec;
    spec.scan_type = k.scan_type;
    // A vendor element with a one-byte body: id, length and 0x42. That is why three bytes are
    // expected back, with 0x42 at index 2.
    spec.ies = {0xDD, 1, 0x42};
    std::vector<uint8_t> r = scan_request(spec);
    r[DOT11_SCAN_USE_REQUEST_IE] = 1;
    MP_SCAN_PARAMS params{};
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              P2pDevBuildScanParams(p, &params, r.data(), (ULONG)r.size(), k.level, TRUE, nullptr, 0));
    port_->PortState = state;
    radio()->ic_nchans = nchans;
    wlan_scan_update_all_channels(p->Vap);
    const ieee80211_scan_params& s = params.Params;
    EXPECT_EQ(k.min_active, s.min_dwell_time_active);
    EXPECT_EQ(110, s.min_dwell_time_passive);
    EXPECT_EQ(k.other_port_active ? 200 : defaults.min_rest_time, s.min_rest_time);
    EXPECT_EQ(k.other_port_active ? 1 : 0, s.multiple_ports_active);
    EXPECT_EQ(500, s.max_offchannel_time);
    EXPECT_TRUE(s.flags & IEEE80211_SCAN_BURST);
    // Raising a minimum must not leave it above its maximum, so each pair is checked.
    EXPECT_GE(s.max_dwell_time_active, s.min_dwell_time_active);
    EXPECT_GE(s.max_dwell_time_passive, s.min_dwell_time_passive);
    EXPECT_GE(s.max_rest_time, s.min_rest_time);
    EXPECT_EQ(20, s.repeat_probe_time);
    EXPECT_EQ(1, s.num_ssid);
    ASSERT_EQ(3, s.ie_len) << "the request's elements copied";
    EXPECT_EQ(0x42, s.ie_data[2]);
    // Comes last, after the copied elements have been read.
    PortFreeScanParams(p, &params);
}

// The short 50 dwell needs an active or auto scan and the long channel list (11 + 8 = 19). A
// passive scan, or 11 channels, keeps 110. Forcing the scan or having another port active does not
// change it.
const ParamCase kParams[] = {
    {"active, 19 channels", DOT11_SCAN_TYPE_ACTIVE, 2, true, false, 50},
    {"auto, 19 channels, another port", DOT11_SCAN_TYPE_AUTO, 2, true, true, 50},
    {"passive, 19 channels", DOT11_SCAN_TYPE_PASSIVE, 2, true, false, 110},
    {"active, 11 channels", DOT11_SCAN_TYPE_ACTIVE, 2, false, false, 110},
    {"forced active, level 3, another port", DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED, 3, true, true, 50},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanParams, ::testing::ValuesIn(kParams));

TEST_F(P2pDevPortTest, TheScanRequestorIsTheScanBlocksOnTheP2pPortsOnly)
{
    MP_PORT* p = create();
    ASSERT_NE(nullptr, p);
    USHORT requestor = 0;
    uint32_t* slot = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortGetScanRequestor(p, &requestor, &slot, 0));
    EXPECT_EQ(P2pPortScanBlock(p)->Requestor, requestor);
    // The slot is the address of the block's own ScanId, so an id stored through it lands where
    // the port's event handling looks for it.
    EXPECT_EQ(&P2pPortScanBlock(p)->ScanId, slot);
}

}  // namespace
}  // namespace ndis_test
