// The AP role on a station port (real access-point port and protocol layer
// over the recording device layer): the record, the companion's internal
// start and the operating system's resets around it, the simulated
// connection and disconnect with the internal requests the disconnect
// queues, the scan and SSID answers, the relay with its own buffer, the
// companion's frame send, and the hooks.
#include <gtest/gtest.h>

// The role's header first: the vap header's algorithm macros would rename
// the miniport's own constants.
#include "ndis/extap/vista_ap.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_vap_send.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/ndis/vsta_fixture.h"

namespace ndis_test {
namespace {

// Both addresses start with 0x02: the group bit is clear and the local bit is set, so they are
// unicast and locally administered. kStation is the peer whose frames the hooks translate, kOther
// a destination they must leave alone.
const Mac kStation = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kOther = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};

// Fixture for a single port in the AP role. A test calls role_port() first, since the other
// helpers all work on port_ap_. Tests that need only part of the role's state write the record's
// fields directly instead of going through a real start.
class VistaApTest : public ApTest {
protected:
    void SetUp() override
    {
        ApTest::SetUp();
        kel_fake::reset_vap_send();
        // The feature goes on before a port is made, because VistaApAllocate refuses a record with
        // NDIS_STATUS_RESOURCES while it is off.
        a_->FeatureF5 = 1;
    }
    void TearDown() override
    {
        if (port_ap_) {
            // A test may end with requests still queued, so the queue is processed while the port
            // exists. The port pointer is null in tests that make and drop their own ports.
            MpProcessDeferredOids(port_ap_, NDIS_STATUS_FAILURE);
            drop_port(port_ap_);
        }
        // The frame-send test installs its own answer in this fake. Resetting it before and after
        // each test keeps that answer from reaching the next one.
        kel_fake::reset_vap_send();
        a_->FeatureF5 = 0;
        ApTest::TearDown();
    }
    // An access-point port that took the role (the companion asked for it).
    MP_PORT* role_port()
    {
        // The request flag is raised before the port is made, since the role and its record are
        // settled during port creation. With the flag and the feature cleared, a new port has
        // SoftApRole 0.
        InterlockedExchange(&a_->SoftApRequest, 1);
        port_ap_ = start_ap_port();
        EXPECT_NE(nullptr, port_ap_);
        if (port_ap_) {
            EXPECT_EQ(1u, port_ap_->SoftApRole);
        }
        return port_ap_;
    }
    // Looks the record up at each call, so it still gives the right one after a test has freed and
    // allocated the record again.
    VISTA_AP* rec() { return VistaApOf(port_ap_); }
    // The companion's start, as the extension's tunnel queues it, run.
    void internal_start()
    {
        set_ssid(port_ap_);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, VistaApQueueStartApRequest(port_ap_));
        // Queueing only stores the request; this call runs it. The start may answer pending, so
        // simulated time has to pass before the state is checked.
        const NDIS_STATUS s = MpProcessDeferredOids(port_ap_, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_PENDING) << std::hex << s;
        plat::run_for_ms(100);
        // A fatal assertion leaves only this helper, not the calling test, so tests go on to check
        // the record's own start flags.
        ASSERT_EQ(AP_STATE_STARTED, ApPortGetState(port_ap_));
    }
    NDIS_STATUS os(NDIS_OID_REQUEST& r)
    {
        // The request carries the port's number, and FALSE marks it as the operating system's own,
        // not one tunnelled by the companion. The role answers several OIDs only in the first
        // case.
        r.PortNumber = port_ap_->PortNumber;
        return MPPortRequest(port_ap_, &r, FALSE);
    }
    Mac own() { return Mac(wlan_vap_get_macaddr(port_ap_->Vap), wlan_vap_get_macaddr(port_ap_->Vap) + 6); }
    Mac presented() { return Mac(rec()->Link.PresentedBssid, rec()->Link.PresentedBssid + 6); }
    std::vector<Relayed> relays()
    {
        std::vector<Relayed> v;
        // The signature is checked as well as the code, so that other media-specific indications
        // are not counted as relays. The order of indication is kept.
        for (const auto& r : host_adapter().indications())
            if (r.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && read_relay(r).signature == VISTA_AP_RELAY_SIGNATURE)
                v.push_back(read_relay(r));
        return v;
    }

    // Null until role_port() sets it. TearDown drops this port only, so a test that makes another
    // must drop that one itself.
    MP_PORT* port_ap_ = nullptr;
};

/* ---- the record -------------------------------------------------------------------------------------- */

TEST_F(VistaApTest, APortThatTookTheRoleHasARecordPresentingItsAddressWithBits0E)
{
    MP_PORT* p = role_port();
    ASSERT_NE(nullptr, rec());
    const Mac mine = own(), shown = presented();
    // The bits are ORed in, not toggled: a first byte of 0x02 becomes 0x0E, where a toggle would
    // give 0x0C. The other five bytes stay as they are.
    EXPECT_EQ(mine[0] | 0x0E, shown[0]);
    EXPECT_EQ(Mac(mine.begin() + 1, mine.end()), Mac(shown.begin() + 1, shown.end()));
    // The port's address may have some of the bits already: the record again
    // from an address with none of them (a port without its vap yet).
    const UCHAR clear[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x01};
    // The record has to go first, since VistaApAllocate leaves an existing one in place and the
    // new address would not be used.
    VistaApFree(p);
    ieee80211_vap* vap = p->Vap;
    UCHAR saved[6];
    std::memcpy(saved, p->CreationAddress, 6);
    std::memcpy(p->CreationAddress, clear, 6);
    // Without a vap the record takes its address from CreationAddress, which is how the test feeds
    // in a first byte of 0x00.
    p->Vap = nullptr;
    const NDIS_STATUS s = VistaApAllocate(p);
    // The vap and the address are put back before the status is asserted, so a failed allocation
    // still leaves TearDown a whole port to drop.
    p->Vap = vap;
    std::memcpy(p->CreationAddress, saved, 6);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ((Mac{0x0E, 0x0A, 0x4B, 0x45, 0x00, 0x01}), presented());
    EXPECT_FALSE(VistaApIsActive(p)) << "not before the simulated connection";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, VistaApAllocate(p)) << "an existing record stays";
}

TEST_F(VistaApTest, WithoutMemoryForTheRecordThePortIsNotMade)
{
    InterlockedExchange(&a_->SoftApRequest, 1);
    const size_t before = plat::outstanding_allocations_with_tag(KEL_POOL_TAG("VtAp"));
    // Fails the first allocation with the record's tag. Port creation must then fail as a whole,
    // give no port back and leave the tag's allocation count where it was.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("VtAp"), 1);
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, new_port(MP_PORT_TYPE_AP, &p));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(before, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("VtAp")));
    a_->FeatureF5 = 0;
    InterlockedExchange(&a_->SoftApRequest, 0);
    MP_PORT* q = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &q));
    EXPECT_EQ(0u, q->SoftApRole);
    // Failure injection is already cleared here, so the same status code now comes from the
    // feature check and not from a lack of memory.
    EXPECT_EQ(NDIS_STATUS_RESOURCES, VistaApAllocate(q)) << "the feature is off";
    drop_port(q);
}

/* ---- start, resets and the disconnect ------------------------------------------------------------------ */

TEST_F(VistaApTest, AnOsResetAfterTheInternalStartSucceedsAndLeavesTheAccessPointRunning)
{
    role_port();
    internal_start();
    EXPECT_EQ(1, rec()->ApStarted);
    EXPECT_EQ(1, rec()->StartedInternally);
    std::vector<uint8_t> b(12, 0);
    // The first word of the 12-byte request is the reset type, little-endian 3. The address and
    // the default-MIB byte stay zero.
    b[0] = 3;
    NDIS_OID_REQUEST r = method(OID_DOT11_RESET_REQUEST, b.data(), 12, 8);
    // The role answers this reset itself because the companion made the start. Were it passed on,
    // the running access point would be reset under the companion.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os(r));
    EXPECT_EQ(AP_STATE_STARTED, ApPortGetState(port_ap_));
    EXPECT_EQ(1, rec()->ApStarted);
}

TEST_F(VistaApTest, TheSimulatedDisconnectQueuesTheResetAndTheOperationModeWithTheMarkers)
{
    role_port();
    internal_start();
    NDIS_OID_REQUEST c = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(c));
    EXPECT_TRUE(VistaApIsActive(port_ap_));
    host_adapter().clear_indications();

    NDIS_OID_REQUEST d = set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0);
    // The filter is called directly here, so the test names the current request itself. Both
    // queued requests must later point back to it through Served.
    port_ap_->CurrentOidRequest = &d;
    BOOLEAN handled = FALSE;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, VistaApOidFilter(port_ap_, &d, FALSE, &handled));
    EXPECT_TRUE(handled);
    port_ap_->CurrentOidRequest = nullptr;
    EXPECT_FALSE(VistaApIsActive(port_ap_));
    // Clearing this mark is what lets the queued reset through later: a reset is swallowed only
    // while the start counts as internal.
    EXPECT_EQ(0, rec()->StartedInternally);
    ASSERT_EQ(1u, host_adapter().indications().size());
    const auto& dis = host_adapter().indications()[0];
    EXPECT_EQ(NDIS_STATUS_DOT11_DISASSOCIATION, dis.code) << "told directly";
    ASSERT_EQ(24u, dis.buffer.size());
    EXPECT_EQ(presented(), Mac(dis.buffer.begin() + 4, dis.buffer.begin() + 10));
    EXPECT_EQ(7u, u32(dis.buffer, 12));

    // Order matters: the reset is at the head of the queue and the operation mode follows it.
    ASSERT_EQ(2u, queued(port_ap_));
    MP_INTERNAL_OID_REQUEST* reset = port_ap_->QueuedRequests;
    MP_INTERNAL_OID_REQUEST* mode = reset->Next;
    for (MP_INTERNAL_OID_REQUEST* q : {reset, mode}) {
        EXPECT_EQ(kKelM, q->Tag[0]);
        EXPECT_EQ(kKelM, q->Tag[1]);
        EXPECT_EQ(port_ap_, q->Port);
        EXPECT_EQ(&d, q->Served) << "the operating system's request completes with them";
        EXPECT_EQ(port_ap_->PortNumber, q->Request.PortNumber);
    }
    EXPECT_EQ((ULONG)NdisRequestMethod, reset->Request.RequestType) << "a method";
    const auto& m = reset->Request.DATA.METHOD_INFORMATION;
    EXPECT_EQ(OID_DOT11_RESET_REQUEST, m.Oid);
    EXPECT_EQ(12u, m.InputBufferLength);
    EXPECT_EQ(8u, m.OutputBufferLength);
    const auto* rb = (const UCHAR*)m.InformationBuffer;
    // The type is at offset 0, the address at 4 to 9 and the default-MIB flag at 10, so 11 of the
    // 12 bytes carry data.
    EXPECT_EQ(3u, Dot11U32(rb, 0)) << "MAC and PHY";
    EXPECT_EQ(own(), Mac(rb + 4, rb + 10));
    EXPECT_EQ(1, rb[10]) << "default MIB";
    EXPECT_EQ((ULONG)NdisRequestSetInformation, mode->Request.RequestType);
    EXPECT_EQ(OID_DOT11_CURRENT_OPERATION_MODE, mode->Request.DATA.SET_INFORMATION.Oid);
    ASSERT_EQ(8u, mode->Request.DATA.SET_INFORMATION.InformationBufferLength);
    EXPECT_EQ(4u, Dot11U32(mode->Request.DATA.SET_INFORMATION.InformationBuffer, 4));

    // Run by the core, the reset now passes to the real handler and the start is forgotten.
    handled = TRUE;
    // TRUE runs the request as an inner one. The variable was set to TRUE beforehand, so the
    // filter has to write FALSE itself to show that it passed the reset on.
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, VistaApOidFilter(port_ap_, &reset->Request, TRUE, &handled));
    EXPECT_FALSE(handled);
    EXPECT_EQ(0, rec()->ApStarted);
}

TEST_F(VistaApTest, WithoutMemoryTheQueueingFailsAndNothingIsQueued)
{
    role_port();
    // The first request allocation fails, and the queue must stay empty, with no half-built entry
    // linked into it.
    plat::fail_nth_allocation_with_tag(kKelM, 1);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, VistaApQueueResetRequest(port_ap_));
    plat::clear_failure_injection();
    EXPECT_EQ(0u, queued(port_ap_));
}

/* ---- the other answers ------------------------------------------------------------------------------ */

struct RoleCase {
    const char* desc;
    ULONG type;
    ULONG oid;
    size_t length;
    // True for a request tunnelled by the companion. Such BSS list and packet filter requests pass
    // on to the real handler, while the operating system's own get a simulated answer.
    bool inner;
    // Copied straight into ApStarted without a real start. StartedInternally is not set, so the
    // reset row is passed on.
    bool started;
    NDIS_STATUS status;       // 0xC0010017: passed on
};

class VistaApAnswers : public VistaApTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(VistaApAnswers, EachRequestIsAnsweredOrPassedOn)
{
    const RoleCase& c = GetParam();
    role_port();
    rec()->ApStarted = c.started;
    std::vector<uint8_t> b(c.length, 0);
    // The 47-byte row stays below this limit and is refused for its length. From 48 bytes on, the
    // buffer gets a header with size 48, one entry present and one in total.
    if (c.length >= 48) {
        // A one-entry SSID list when it is one.
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 48;
        b[4] = b[8] = 1;
    }
    NDIS_OID_REQUEST r = query(c.oid, b.empty() ? nullptr : b.data(), (ULONG)b.size());
    r.RequestType = c.type;
    // The query helper has filled the OID and the buffer, which sit at the same place in the
    // method form of the union. Only the two method lengths still have to be set.
    if (c.type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)b.size();
        r.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)b.size();
    }
    // The start value 7 counts as handled, so a filter that passes a request on without writing
    // FALSE fails the check below.
    BOOLEAN handled = 7;
    EXPECT_EQ(c.status, VistaApOidFilter(port_ap_, &r, c.inner ? TRUE : FALSE, &handled));
    EXPECT_EQ(c.status != NDIS_STATUS_INVALID_OID, handled != FALSE);
}

// Neighbouring rows mostly differ in one field, so a changed answer points to its cause: 16 or 11
// bytes, tunnelled or not, started or not. The last row's NDIS_STATUS_NOT_SUPPORTED still counts
// as handled, because only NDIS_STATUS_INVALID_OID means passed on.
const RoleCase kRoleCases[] = {
    {"query BSS list", NdisRequestQueryInformation, OID_DOT11_ENUM_BSS_LIST, 16, false, false, 0},
    {"query BSS list, 11 bytes", NdisRequestQueryInformation, OID_DOT11_ENUM_BSS_LIST, 11, false, false,
     NDIS_STATUS_BUFFER_OVERFLOW},
    {"tunnelled BSS list", NdisRequestQueryInformation, OID_DOT11_ENUM_BSS_LIST, 16, true, false,
     NDIS_STATUS_INVALID_OID},
    {"method BSS list", NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, 16, false, false, 0},
    {"BSS type", NdisRequestQueryInformation, OID_DOT11_DESIRED_BSS_TYPE, 4, false, false, 0},
    {"association list, unconnected", NdisRequestQueryInformation, OID_DOT11_ENUM_ASSOCIATION_INFO, 344, false,
     false, NDIS_STATUS_INVALID_DEVICE_STATE},
    {"other query", NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, 4, false, false,
     NDIS_STATUS_INVALID_OID},
    {"packet filter", NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, 4, false, false, 0},
    {"tunnelled packet filter", NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, 4, true, false,
     NDIS_STATUS_INVALID_OID},
    {"PHY id", NdisRequestSetInformation, OID_DOT11_CURRENT_PHY_ID, 4, false, false, 0},
    {"operation mode", NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, 8, false, false,
     NDIS_STATUS_INVALID_OID},
    {"scan before the start", NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, 60, false, false,
     NDIS_STATUS_INVALID_OID},
    {"scan after it", NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, 60, false, true, 0},
    {"SSID before the start", NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, 48, false, false,
     NDIS_STATUS_INVALID_OID},
    {"SSID after it", NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, 48, false, true, 0},
    {"SSID after it, 47 bytes", NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, 47, false, true,
     NDIS_STATUS_BUFFER_OVERFLOW},
    {"other set", NdisRequestSetInformation, OID_DOT11_ASSOCIATION_PARAMS, 4, false, false, NDIS_STATUS_INVALID_OID},
    {"reset before an internal start", NdisRequestMethod, OID_DOT11_RESET_REQUEST, 12, false, false,
     NDIS_STATUS_INVALID_OID},
    {"other method", NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, 12, false, false, NDIS_STATUS_INVALID_OID},
    {"other request type", 5, OID_GEN_CURRENT_PACKET_FILTER, 4, false, false, NDIS_STATUS_NOT_SUPPORTED},
};
INSTANTIATE_TEST_SUITE_P(Table, VistaApAnswers, ::testing::ValuesIn(kRoleCases));

TEST_F(VistaApTest, TheSimulatedConnectionShowsTheOsA54MbitLinkToThePresentedBssid)
{
    role_port();
    host_adapter().clear_indications();
    NDIS_OID_REQUEST c = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(c));
    // The whole list is compared, so a missing, extra or reordered indication fails, and so does a
    // relayed copy.
    const std::vector<NDIS_STATUS> expect = {NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                             NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NDIS_STATUS_LINK_STATE,
                                             NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_LINK_QUALITY};
    EXPECT_EQ(expect, indication_codes()) << "told directly, no relayed copies";
    for (const auto& r : host_adapter().indications())
        if (r.code == NDIS_STATUS_LINK_STATE) {
            ULONG64 speed = 0;
            // The transmit speed is a 64-bit field at offset 16, behind the header, the two state
            // words and the padding. It is in bits per second, so 54 Mbit/s reads 54000000.
            std::memcpy(&speed, r.buffer.data() + 16, 8);
            EXPECT_EQ(54000000u, speed);
        }
    EXPECT_TRUE(VistaApIsActive(port_ap_));
    std::vector<uint8_t> b(344, 0);
    NDIS_OID_REQUEST q = query(OID_DOT11_ENUM_ASSOCIATION_INFO, b.data(), (ULONG)b.size());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(q));
    // The entry begins at offset 16 with the peer's six-byte address, which puts the BSSID at 22
    // to 27.
    EXPECT_EQ(presented(), Mac(b.begin() + 22, b.begin() + 28));
}

TEST_F(VistaApTest, TheScanAfterTheStartIsConfirmedThroughTheRolesSoTheCompanionHearsItToo)
{
    role_port();
    // The role confirms a scan only once the access point counts as started; before that the
    // request passes on.
    rec()->ApStarted = 1;
    std::vector<uint8_t> b(60, 0);
    NDIS_OID_REQUEST r = set(OID_DOT11_SCAN_REQUEST, b.data(), (ULONG)b.size());
    r.RequestId = (PVOID)0x5;
    host_adapter().clear_indications();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(r));
    // The relayed copy comes first and the confirmation second, which is why the request id is
    // read from index 1. That id must be the one the scan request carried.
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, NDIS_STATUS_DOT11_SCAN_CONFIRM}),
              indication_codes());
    EXPECT_EQ((PVOID)0x5, host_adapter().indications()[1].request_id);
    ASSERT_EQ(1u, relays().size());
    EXPECT_EQ((ULONG)NDIS_STATUS_DOT11_SCAN_CONFIRM, relays()[0].code);
}

/* ---- the relay ---------------------------------------------------------------------------------------- */

TEST_F(VistaApTest, RelaysUpTo236DataBytesUseTheRecordsBufferLongerOnesAnAllocation)
{
    role_port();
    struct Row {
        ULONG length;
        bool fail_allocation;
        bool relayed;
    };
    // With 236 bytes the relay succeeds although allocation is set to fail, so it cannot have
    // needed one. With 237 it is lost when allocation fails and made when it works. An empty
    // payload is still relayed.
    const Row rows[] = {{236, true, true}, {237, true, false}, {237, false, true}, {0, true, true}};
    for (const Row& row : rows) {
        std::vector<uint8_t> data(row.length, 0x3C);
        host_adapter().clear_indications();
        if (row.fail_allocation)
            plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("VtAp"), 1);
        EXPECT_FALSE(VistaApIndicateStatus(port_ap_, NDIS_STATUS_DOT11_DISASSOCIATION, (PVOID)0x9, data.data(),
                                           row.length))
            << "the port indicates it too";
        // The 236-byte row never uses up its injected failure. Left armed, it would hit the later
        // row that expects its allocation to succeed.
        plat::clear_failure_injection();
        const auto r = relays();
        ASSERT_EQ(row.relayed ? 1u : 0u, r.size()) << row.length;
        if (!row.relayed)
            continue;
        // For 236 data bytes the indication is 256 bytes long and its follow field says 248; for
        // 237 they are 257 and 249.
        EXPECT_EQ(row.length + 20, host_adapter().indications()[0].size);
        EXPECT_EQ((PVOID)0x9, host_adapter().indications()[0].request_id);
        EXPECT_EQ(row.length + 12, r[0].follow);
        EXPECT_EQ((ULONG)NDIS_STATUS_DOT11_DISASSOCIATION, r[0].code);
        EXPECT_EQ(data, r[0].data);
    }
}

TEST_F(VistaApTest, ThePortsIndicationsReachTheOsAndACopyTheCompanion)
{
    role_port();
    host_adapter().clear_indications();
    ULONG word = 5;
    // This goes through the port's general indication path. The role relays its copy first and
    // returns FALSE, so the port then indicates the original as well.
    MpIndicateStatus(port_ap_, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, &word, 4);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, NDIS_STATUS_DOT11_DISASSOCIATION}),
              indication_codes());
}

/* ---- the companion's frame send ---------------------------------------------------------------------------- */

std::vector<uint8_t> send_record(ULONG frame_length, size_t frame_bytes, USHORT header_size = 16)
{
    // The stated frame length is kept apart from the bytes really present, so a row can claim more
    // or less than it holds. At least one frame byte is needed, since offset 12 is written at the
    // end.
    std::vector<uint8_t> b(12 + frame_bytes, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (uint8_t)header_size;
    std::memcpy(&b[4], &frame_length, 4);
    for (size_t i = 0; i < frame_bytes; i++)
        b[12 + i] = (uint8_t)(0x40 + i);
    b[12] = 0x08;
    return b;
}

// One send request and its expected status; started goes into ApStarted, as in the table of
// answers.
struct SendCase {
    const char* desc;
    std::vector<uint8_t> record;
    bool started;
    NDIS_STATUS status;
};

class VistaApSendFrame : public VistaApTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(VistaApSendFrame, TheCompanionsFrameIsSentOnlyWhenItsLengthFitsTheBuffer)
{
    const SendCase& c = GetParam();
    role_port();
    rec()->ApStarted = c.started;
    std::vector<kel_fake::VapSendCall> sent;
    // The send path hands the buffer over, so the fake must release it before reporting success.
    kel_fake::vap_send().answer = [](ieee80211_vap*, wbuf* buf) -> int32_t {
        MpWbufRelease(buf);
        return 0;
    };
    std::vector<uint8_t> b = c.record;
    NDIS_OID_REQUEST r = set(OID_KEL_VISTA_AP_SEND_FRAME, b.data(), (ULONG)b.size());
    EXPECT_EQ(c.status, os(r));
    const auto& calls = kel_fake::vap_send().calls;
    if (c.status != NDIS_STATUS_SUCCESS) {
        // A refused request must be stopped before anything reaches the vap's send.
        EXPECT_TRUE(calls.empty());
        return;
    }
    ASSERT_EQ(1u, calls.size());
    const ULONG length = Dot11U32(b.data(), 4);
    // The stated length decides how much is sent: 24 with 30 bytes present gives 24. The fake's
    // copy is compared up to 64 bytes.
    ASSERT_EQ(std::min<size_t>(length, 64), calls[0].head.size());
    EXPECT_TRUE(std::equal(calls[0].head.begin(), calls[0].head.end(), b.begin() + 12));
    EXPECT_EQ(2u, calls[0].exemption) << "in the clear until a pairwise key is in place";
    EXPECT_TRUE(calls[0].flags & WBUF_FLAG_INTERNAL);
}

// The head takes 12 bytes, so a 30-byte frame makes a 42-byte buffer. A stated 24 needs 36 and
// fits; a stated 31 needs 43 and is refused.
const SendCase kSendCases[] = {
    {"30-byte frame", send_record(30, 30), true, NDIS_STATUS_SUCCESS},
    {"shorter than the buffer", send_record(24, 30), true, NDIS_STATUS_SUCCESS},
    {"not started", send_record(30, 30), false, NDIS_STATUS_FAILURE},
    {"header size 20", send_record(30, 30, 20), true, NDIS_STATUS_INVALID_DATA},
    {"length past the buffer", send_record(31, 30), true, NDIS_STATUS_INVALID_DATA},
    // 12 + 0xFFFFFFF8 wraps to 4: refused, never taken as fitting.
    {"length that wraps", send_record(0xFFFFFFF8u, 30), true, NDIS_STATUS_INVALID_DATA},
    {"shorter than the head", std::vector<uint8_t>{0x80, 1, 16, 0, 0, 0}, true, NDIS_STATUS_INVALID_DATA},
};
INSTANTIATE_TEST_SUITE_P(Table, VistaApSendFrame, ::testing::ValuesIn(kSendCases));

/* ---- the hooks ----------------------------------------------------------------------------------------------- */

TEST_F(VistaApTest, TheHooksTranslateBetweenTheTwoViews)
{
    role_port();
    NDIS_OID_REQUEST c = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(c));
    const Mac mine = own(), shown = presented();
    // A station's frame to the access point, as the operating system's station sees it.
    NblOver in(vsta_frame(0x01, mine, kStation, mine, 0x0800));
    PNET_BUFFER_LIST chain = &in.nbl;
    ULONG count = 1;
    // The frame is rewritten in place, in the caller's bytes. The direction bits change from 0x01
    // to 0x02, the presented address becomes the transmitter and the station moves to the third
    // address. The count stays 1, as nothing is taken off the chain.
    VistaApReceive(port_ap_, &chain, &count, 0);
    EXPECT_EQ(vsta_frame(0x02, mine, shown, kStation, 0x0800), in.bytes);
    EXPECT_EQ(1u, count);
    // One for another station passes as it is.
    NblOver through(vsta_frame(0x01, mine, kStation, kOther, 0x0800));
    chain = &through.nbl;
    // Only the third address differs from the first frame, so the destination alone decides that
    // this one is left untouched.
    VistaApReceive(port_ap_, &chain, &count, 0);
    EXPECT_EQ(vsta_frame(0x01, mine, kStation, kOther, 0x0800), through.bytes);
    // The operating system's frame to the presented access point, as the access point sends it.
    NblOver out(vsta_frame(0x01, shown, mine, kStation, 0x0800));
    // The reverse direction: the destination station moves from the third address to the first,
    // and the port's own address fills the other two in place of the presented one.
    VistaApSend(port_ap_, &out.nbl);
    EXPECT_EQ(vsta_frame(0x02, kStation, mine, mine, 0x0800), out.bytes);
}

TEST_F(VistaApTest, ADisconnectionStopsTheHooksAtTheCore)
{
    role_port();
    NDIS_OID_REQUEST c = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os(c));
    EXPECT_TRUE(VistaApIsActive(port_ap_));
    // Clears the flag directly instead of sending a disconnect request, which shows that Connected
    // alone is enough to make the role inactive.
    InterlockedExchange(&rec()->Link.Connected, 0);
    EXPECT_FALSE(VistaApIsActive(port_ap_)) << "the core calls the hooks only while active";
}

}  // namespace
}  // namespace ndis_test
