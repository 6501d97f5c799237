// The Wi-Fi Direct client port on the adapter's radio (real protocol layer
// over the recording device layer): its objects and life cycle, the
// connection machine's events as the operating system hears them, the
// association completion record, the frames it carries, the scan hold after
// a secured owner, the stop's wait and the scan cancel of the P2P ports.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/node/ieee80211_node.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// These six bytes identify the fake owner's scan entry and are handed to each port started here,
// and the disassociation and link quality records are checked for them at offsets 4 and 12.
const uint8_t kOwner[6] = {0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};
constexpr NDIS_STATUS kGroupChannel = NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL;

// Copying the bytes allows any offset, aligned or not. There is no bounds check, so at + 4 must
// not exceed the buffer's size; compare the record's size first where it is in doubt.
ULONG u32(const std::vector<uint8_t>& b, size_t at)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

using Frame = FrameOver;
// The arguments used below are the first frame byte (0x00 for an association request, 0x10 for a
// response), the body length and the fill byte. The 24-byte header comes on top of that length, so
// a body of 20 makes a frame of 44.
constexpr auto mgmt = MgmtFrame;

class ClientPortTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        chan_.ic_freq = 2437;
        chan_.ic_ieee = 6;
        chan_.ic_flags = IEEE80211_CHAN_2GHZ | 0x40;
        owner_ = kel_fake::make_scan_entry(kOwner, &chan_, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'k', 'l'});
        entry_ = owner_.get();
        // The baseline is read before any port exists, so a later difference is a reference that a
        // port took. The tests compare against it instead of assuming a fixed count.
        refs_ = ieee80211_scan_entry_reference_count(entry_);
    }
    void TearDown() override
    {
        for (MP_PORT* p : ports_)
            drop(p);
        // This must come after the ports are dropped, because a port that is still connected holds
        // one reference on the entry. It makes each test of this class a leak check, including
        // those that never look at the count themselves.
        EXPECT_EQ(refs_, ieee80211_scan_entry_reference_count(entry_)) << "every reference on the owner given back";
        OidTest::TearDown();
    }
    // A started client port of the type.
    MP_PORT* start(MP_PORT_TYPE type = MP_PORT_TYPE_WFD_CLIENT)
    {
        MP_PORT* p = started_port(type, kOwner);
        if (p)
            ports_.push_back(p);
        return p;
    }
    // The port leaves the list as well, so a test may drop it early without TearDown stopping the
    // same pointer again.
    void drop(MP_PORT* p)
    {
        PortStop(p);
        drop_port(p);
        ports_.erase(std::remove(ports_.begin(), ports_.end(), p), ports_.end());
    }
    // Calls the port's handler directly with an event built on the stack. The real connection
    // machine takes no part, so a test can produce any order of events without frames or timers.
    // With with_entry false the event carries a null entry, as a reset without a known owner does.
    void event(MP_PORT* p, uint32_t type, uint32_t reason = 0, bool with_entry = true)
    {
        wlan_connection_sm_event e{};
        e.event = type;
        e.reason = reason;
        e.entry = with_entry ? entry_ : nullptr;
        P2pClientHandleStaSmEvent(P2pClientOf(p)->Connection, p, &e);
    }
    // The group operating channel indication is left out by default, so the expected lists need
    // not mention it. Pass false to prove that nothing at all was indicated.
    std::vector<NDIS_STATUS> codes(bool without_group_channel = true)
    {
        std::vector<NDIS_STATUS> out;
        for (const auto& r : adapter_->indications())
            if (!without_group_channel || r.code != kGroupChannel)
                out.push_back(r.code);
        return out;
    }
    // Returns the first record with the code, or null. The pointer leads into the adapter's
    // recorded list, so read it before the indications are cleared.
    const host::StatusRecord* find(NDIS_STATUS code)
    {
        for (const auto& r : adapter_->indications())
            if (r.code == code)
                return &r;
        return nullptr;
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }

    // The scan entry is built with a pointer to this channel. Members are destroyed in reverse
    // order, so declaring it before owner_ keeps it alive for as long as the entry.
    ieee80211_chan chan_{};
    kel_fake::FakeScanEntry owner_;
    ieee80211_scan_entry* entry_ = nullptr;   // built once: a rebuild resets its references
    uint8_t refs_ = 0;
    std::vector<MP_PORT*> ports_;
};

/* ---- objects and life cycle ------------------------------------------------------------------------------ */

TEST_F(ClientPortTest, TheClientPortRunsOnAP2pClientVapWithItsMachineAndProtocol)
{
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    P2P_CLIENT_PORT* c = P2pClientOf(p);
    ASSERT_NE(nullptr, c->Client);
    EXPECT_EQ(wlan_p2p_client_get_vap(c->Client), p->Vap);
    EXPECT_TRUE(p->Vap->iv_create_flags & 0x80) << "a P2P client vap";
    EXPECT_EQ(0, std::memcmp(p->CreationAddress, p->Vap->iv_myaddr, 6)) << "on the port's address";
    EXPECT_NE(nullptr, c->Connection);
    EXPECT_NE(nullptr, c->Client->prot_client) << "type 4 attaches the client protocol";
    EXPECT_NE(nullptr, c->ConnectWorkItem);
    EXPECT_NE(nullptr, c->SpareCompletion);
    EXPECT_NE(0, c->Scan.Requestor) << "the \"P2P_CLIENT\" requestor";
    EXPECT_EQ(1u, wlan_vap_param_get(p->Vap, 68));
    // Code that asks for the port's protocol object gets the client object itself, not the vap or
    // the attached client protocol.
    EXPECT_EQ((PVOID)c->Client, P2pPortProtocolObject(p));
    EXPECT_FALSE(P2pClientIsConnected(p));
}

// Both port types share the same client object, but this one comes without the protocol layer and
// without a connect work item. Code that serves both types must therefore allow for null in these
// two fields.
TEST_F(ClientPortTest, AStationRolePortHasNoClientProtocol)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, P2pClientOf(p)->Client->prot_client);
    EXPECT_EQ(nullptr, P2pClientOf(p)->ConnectWorkItem);
    EXPECT_EQ(0u, wlan_vap_param_get(p->Vap, 68));
}

TEST_F(ClientPortTest, TerminateLeavesNothingAllocatedEvenWhenConnectedWithFrameCopies)
{
    // Counted before the port starts, so the port, its vap and its machine all have to be gone
    // again for the numbers to match.
    const size_t before = plat::outstanding_allocations();
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    Frame req(mgmt(0x00, 40, 0xA1));
    P2pClientOnAssocRequest(p, req.get());
    event(p, WLAN_CONNECTION_SM_EVENT_CONNECTION_UP);
    // The response arrives after the connection is up. The report has already used up the request
    // copy, so this one is still held when the port is dropped and the teardown itself has to free
    // it, along with the owner's reference.
    Frame resp(mgmt(0x10, 30, 0xB2));
    P2pClientOnAssocResponse(p, 0, resp.get());
    drop(p);
    plat::quiesce();
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

/* ---- the connection machine's events ------------------------------------------------------------------- */

struct EventCase {
    const char* desc;
    std::vector<std::pair<uint32_t, uint32_t>> events;   // {event, reason}
    std::vector<NDIS_STATUS> expected;                    // after the first event's indications are cleared
    bool clear_after_first;
    ULONG status_or_reason;                               // the completion's status or the disassociation's reason
};

class ClientEvents : public ClientPortTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ClientEvents, BecomeTheOperatingSystemsIndications)
{
    const EventCase& k = GetParam();
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    adapter_->clear_indications();
    for (size_t i = 0; i < k.events.size(); i++) {
        event(p, k.events[i].first, k.events[i].second);
        // Clears what the first connection up reported, so that the row lists just the effect of
        // the event under test.
        if (i == 0 && k.clear_after_first)
            adapter_->clear_indications();
    }
    EXPECT_EQ(k.expected, codes());
    for (const auto& r : adapter_->indications())
        EXPECT_EQ(2u, r.port) << "on the port's own number";
    // The disassociation record holds the peer address at offset 4 and the reason at offset 12,
    // the two bytes after the address being padding. The completion record keeps its status at
    // offset 4. A disassociation is looked for first, so a row that gives both would have just its
    // reason checked.
    if (const host::StatusRecord* d = find(NDIS_STATUS_DOT11_DISASSOCIATION)) {
        ASSERT_EQ(24u, d->size);
        EXPECT_EQ(0, std::memcmp(d->buffer.data() + 4, kOwner, 6));
        EXPECT_EQ(k.status_or_reason, u32(d->buffer, 12));
    } else if (const host::StatusRecord* c = find(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)) {
        ASSERT_EQ(8u, c->size);
        EXPECT_EQ(k.status_or_reason, u32(c->buffer, 4));
    }
    if (const host::StatusRecord* r = find(NDIS_STATUS_DOT11_ROAMING_START)) {
        ASSERT_EQ(52u, r->size);
        EXPECT_EQ(12u, u32(r->buffer, 48));
    }
    if (const host::StatusRecord* s = find(NDIS_STATUS_DOT11_CONNECTION_START)) {
        ASSERT_EQ(52u, s->size);
        EXPECT_EQ(1u, u32(s->buffer, 4)) << "infrastructure";
    }
}

constexpr NDIS_STATUS kStart = NDIS_STATUS_DOT11_CONNECTION_START;
constexpr NDIS_STATUS kDone = NDIS_STATUS_DOT11_CONNECTION_COMPLETION;
constexpr NDIS_STATUS kAssocStart = NDIS_STATUS_DOT11_ASSOCIATION_START;
constexpr NDIS_STATUS kAssocDone = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION;
constexpr NDIS_STATUS kLink = NDIS_STATUS_LINK_STATE;
constexpr NDIS_STATUS kQuality = NDIS_STATUS_DOT11_LINK_QUALITY;
constexpr NDIS_STATUS kDisassoc = NDIS_STATUS_DOT11_DISASSOCIATION;
constexpr uint32_t kUp = WLAN_CONNECTION_SM_EVENT_CONNECTION_UP;
constexpr uint32_t kDown = WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN;
constexpr uint32_t kLost = WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST;
constexpr uint32_t kRoam = WLAN_CONNECTION_SM_EVENT_ROAMED;
constexpr uint32_t kReset = WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET;

// A down event with reason 0 or 1 is a failed attempt: start and completion are reported together,
// with status 1. Reason 2 is a stop, which yields a disassociation with reason 7 if the port was
// connected and nothing if it was not. A loss gives reason 2, and a second loss finds the port no
// longer connected and stays silent. A reset that carries the owner already held repeats the whole
// connect sequence, and TearDown then shows that the entry was not referenced twice.
const EventCase kEventCases[] = {
    {"connect time-out", {{kDown, 0}}, {kStart, kDone}, false, 1},
    {"reconnect time-out", {{kDown, 1}}, {kStart, kDone}, false, 1},
    {"connection up", {{kUp, 0}}, {kStart, kAssocStart, kAssocDone, kDone, kLink, kQuality}, false, 0},
    {"stopped when connected", {{kUp, 0}, {kDown, 2}}, {kDisassoc}, true, 7},
    {"stopped when not connected", {{kDown, 2}}, {}, false, 0},
    {"lost", {{kUp, 0}, {kLost, 0}}, {kDisassoc}, true, 2},
    {"lost twice", {{kUp, 0}, {kLost, 0}, {kLost, 0}}, {kDisassoc}, true, 2},
    {"roam",
     {{kUp, 0}, {kRoam, 0}},
     {NDIS_STATUS_DOT11_ROAMING_START, kAssocStart, kAssocDone, NDIS_STATUS_DOT11_ROAMING_COMPLETION, kLink, kQuality},
     true, 0},
    {"connection reset of the held owner", {{kUp, 0}, {kReset, 0}}, {kStart, kAssocStart, kAssocDone, kDone, kLink, kQuality}, true, 0},
    {"event 3 and 6", {{3, 0}, {6, 0}}, {}, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ClientEvents, ::testing::ValuesIn(kEventCases));

// With a null entry there is no owner to report, yet the port still counts as connected. The later
// stop must therefore produce its disassociation, although no connection start or completion
// preceded it.
TEST_F(ClientPortTest, AConnectionResetWithoutAnEntryReportsNothing)
{
    MP_PORT* p = start();
    adapter_->clear_indications();
    event(p, kReset, 0, false);
    EXPECT_TRUE(codes(false).empty());
    EXPECT_TRUE(P2pClientIsConnected(p));
    event(p, kDown, 2);
    EXPECT_EQ((std::vector<NDIS_STATUS>{kDisassoc}), codes());
}

TEST_F(ClientPortTest, AStationRolePortIndicatesNothingItselfAndHandsTheCompletionToTheVirtualStation)
{
    // The feature is switched on just for the start, where the virtual station becomes active, and
    // is put back at once. The port has to go on working as a virtual station with the flag
    // cleared.
    a_->FeatureF5 = 1;
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    a_->FeatureF5 = 0;
    ASSERT_TRUE(P2pVstaIsActive(p));
    adapter_->clear_indications();
    event(p, kUp);
    event(p, kLost);
    // Only the companion hears of them, as the virtual station's relays.
    std::vector<ULONG> relayed;
    // Each relay wraps the original status code at offset 8. Connection up passes on the
    // association completion alone, without the start, link or quality indications a client port
    // would give, and the loss passes on the disassociation.
    for (const auto& r : adapter_->indications()) {
        ASSERT_EQ(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, r.code);
        relayed.push_back(u32(r.buffer, 8));
    }
    EXPECT_EQ((std::vector<ULONG>{(ULONG)kAssocDone, (ULONG)kDisassoc}), relayed);
}

// The held reference and the connected state go together: up takes one reference, and down must
// give it back, clear the stored BSSID and return the port to its initial state. A missed step
// would leave a stale owner behind for the next connect.
TEST_F(ClientPortTest, ConnectionUpHoldsTheOwnersEntryAndAuthorisesUntilTheLinkGoes)
{
    MP_PORT* p = start();
    event(p, kUp);
    EXPECT_TRUE(P2pClientIsConnected(p));
    EXPECT_EQ(refs_ + 1, ieee80211_scan_entry_reference_count(entry_));
    event(p, kDown, 2);
    EXPECT_FALSE(P2pClientIsConnected(p));
    EXPECT_EQ(refs_, ieee80211_scan_entry_reference_count(entry_));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(P2pClientOf(p)->Bssid, zero, 6));
}

/* ---- the association completion ------------------------------------------------------------------------- */

struct RevisionCase {
    ULONG ndis;
    UCHAR revision;
    USHORT size;
};

class CompletionRevision : public ClientPortTest, public ::testing::WithParamInterface<RevisionCase> {};

// The record is a fixed header, then the PHY list, the beacon body, the request body and the
// response body, with an offset and length pair for each. Revision 1 ends at 88 but its list still
// starts at 96, which leaves an 8-byte gap, so the variable data lies at the same place in both
// revisions.
TEST_P(CompletionRevision, CarriesTheFramesBehindTheOneEntryPhyListAt96)
{
    const RevisionCase& k = GetParam();
    // Set before the port starts, so that its start and its report both run under the same
    // version.
    host_->set_ndis_version(k.ndis);
    MP_PORT* p = start();
    // The stored frame body of the owner's beacon: 12 fixed bytes and an SSID element.
    Frame req(mgmt(0x00, 40, 0xA1));
    Frame resp(mgmt(0x10, 30, 0xB2));
    P2pClientOnAssocRequest(p, req.get());
    P2pClientOnAssocResponse(p, 0, resp.get());
    adapter_->clear_indications();
    event(p, kUp);
    const host::StatusRecord* r = find(kAssocDone);
    ASSERT_NE(nullptr, r);
    const auto& b = r->buffer;
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(k.revision, b[1]);
    EXPECT_EQ(k.size, (USHORT)(b[2] | b[3] << 8));
    EXPECT_EQ(0u, u32(b, 12)) << "success";
    EXPECT_EQ(96u, u32(b, 64)) << "PHY list offset in both revisions";
    EXPECT_EQ(4u, u32(b, 68));
    EXPECT_EQ(2u, u32(b, 76)) << "DS info";
    // With the 9-character SSID the body is 12 + 2 + 9 = 23 bytes. The beacon then starts at 100,
    // the request at 123 and the response at 163, and the record ends at 193. The 4 bytes from 96
    // to 99 are the single PHY entry.
    const ULONG beacon = (ULONG)owner_.body.size();
    EXPECT_EQ(100u, u32(b, 36));
    EXPECT_EQ(beacon, u32(b, 40));
    EXPECT_EQ(100 + beacon, u32(b, 20)) << "request body after the beacon";
    // The frames are reported without their 24-byte header: the request is 64 bytes long as a
    // frame and 40 in the record.
    EXPECT_EQ(40u, u32(b, 24));
    EXPECT_EQ(100 + beacon + 40, u32(b, 28));
    EXPECT_EQ(30u, u32(b, 32));
    ASSERT_EQ(100 + beacon + 70, r->size);
    EXPECT_EQ(0xA1, b[100 + beacon]);
    // The last byte of the response, which is also the last of the record. It would differ if the
    // copy were cut short or shifted.
    EXPECT_EQ(0xB2, b[100 + beacon + 40 + 29]);
    EXPECT_EQ(nullptr, P2pClientOf(p)->AssocReq) << "copies go with every report";
    EXPECT_EQ(nullptr, P2pClientOf(p)->AssocResp);
}

INSTANTIATE_TEST_SUITE_P(Ndis, CompletionRevision,
                         ::testing::Values(RevisionCase{0x60014, 1, 88}, RevisionCase{0x6001E, 2, 96}));

// The header is 24 bytes, so 23 is the longest frame that is still too short. Taking the header
// off such a length would go below zero, so the report gives length 0 for both frames and ends
// right after the beacon.
TEST_F(ClientPortTest, FrameCopiesShorterThanTheHeaderCountAsAbsent)
{
    MP_PORT* p = start();
    Frame req(std::vector<uint8_t>(10, 0xA1));
    Frame resp(std::vector<uint8_t>(23, 0xB2));
    P2pClientOnAssocRequest(p, req.get());
    P2pClientOnAssocResponse(p, 0, resp.get());
    adapter_->clear_indications();
    event(p, kUp);
    const host::StatusRecord* r = find(kAssocDone);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, u32(r->buffer, 24));
    EXPECT_EQ(0u, u32(r->buffer, 32));
    EXPECT_EQ(100 + owner_.body.size(), r->size);
}

TEST_F(ClientPortTest, AFailedResponseIsNotKeptAndANewRequestReplacesTheOld)
{
    MP_PORT* p = start();
    Frame first(mgmt(0x00, 10, 0x11));
    Frame second(mgmt(0x00, 20, 0x22));
    Frame refused(mgmt(0x10, 30, 0x33));
    P2pClientOnAssocRequest(p, first.get());
    P2pClientOnAssocRequest(p, second.get());
    // Any status other than 0 means the owner refused, and such a response must not turn up in a
    // later completion report.
    P2pClientOnAssocResponse(p, 17, refused.get());
    // The stored length includes the header: 24 + 20 = 44 for the second request, where the first
    // would have left 34. No connection up follows, so the request copy is still held here and
    // goes with the port.
    EXPECT_EQ(44u, P2pClientOf(p)->AssocReqLength);
    EXPECT_EQ(nullptr, P2pClientOf(p)->AssocResp);
}

TEST_F(ClientPortTest, LinkQualityIsTheOwnersRssiAtMost100)
{
    MP_PORT* p = start();
    for (uint8_t rssi : {40, 100, 127}) {
        // The entry keeps its average RSSI scaled by 128, so 40 is stored as 5120. The report
        // scales it back and caps it: 127 becomes 100, while 100 itself passes unchanged.
        entry_->se_avgrssi = rssi * 128;
        adapter_->clear_indications();
        event(p, kUp);
        const host::StatusRecord* q = find(kQuality);
        ASSERT_NE(nullptr, q);
        // An 8-byte head gives the count and the place of the list, then a list offset of 12 leads
        // to one entry of a 6-byte address and a quality byte: 12 + 6 + 1 = 19.
        ASSERT_EQ(19u, q->size);
        EXPECT_EQ(1u, u32(q->buffer, 4));
        EXPECT_EQ(12u, u32(q->buffer, 8));
        EXPECT_EQ(0, std::memcmp(q->buffer.data() + 12, kOwner, 6));
        EXPECT_EQ(rssi > 100 ? 100 : rssi, q->buffer[18]) << (int)rssi;
        // Ends the connection, so that the next round starts unconnected and the reference on the
        // owner is given back.
        event(p, kDown, 2);
    }
}

TEST_F(ClientPortTest, ASecuredOwnerHoldsScansOff1000MsAfterTheReport)
{
    MP_PORT* p = start();
    ieee80211_scan_scheduler* ssc = radio()->ic_scanner->ss_scheduler;
    event(p, kUp);
    EXPECT_EQ(1, ssc->ssc_enabled) << "an open owner holds nothing";
    event(p, kDown, 2);
    // The added element is what makes the owner count as secured. It must wait until the port is
    // down, because get() rebuilds the entry and resets its count, which would lose a reference
    // still held. entry_ is not assigned again, so the rebuilt entry has to stay at the same
    // address.
    kel_fake::add_element(owner_, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                                       0, 0});
    owner_.get();   // the element in; no reference is held now
    event(p, kUp);
    EXPECT_EQ(0, ssc->ssc_enabled);
    // The hold is taken in the name of the port's own scan requestor, which tells it apart from a
    // hold by another user of the scheduler.
    EXPECT_EQ(P2pClientOf(p)->Scan.Requestor, ssc->ssc_suspend_requestor);
    EXPECT_EQ(1000u, ssc->ssc_suspend_duration);
    // One millisecond past the hold. The scheduler has to enable itself again by its timer, since
    // no event is sent to the port in between.
    plat::run_for_ms(1001);
    EXPECT_EQ(1, ssc->ssc_enabled) << "the hold ends";
    event(p, kDown, 2);
}

/* ---- connect and stop --------------------------------------------------------------------------------- */

TEST_F(ClientPortTest, AStopStillConnectedAfterTwoSecondsAnswersMediaInUse)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    P2P_CLIENT_PORT* c = P2pClientOf(p);
    wlan_ssid_entry group{};
    group.len = 9;
    std::memcpy(group.ssid, "DIRECT-kl", 9);
    ASSERT_EQ(0, wlan_set_desired_ssidlist(p->Vap, 1, &group));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pClientConnect(p));
    EXPECT_TRUE(wlan_connection_sm_is_running(c->Connection));
    // The port never hears its machine go down.
    wlan_connection_sm_set_event_handler(c->Connection, nullptr, nullptr);
    InterlockedExchange(&c->Connected, 1);
    const int64_t at = plat::now_ms();
    EXPECT_EQ(NDIS_STATUS_DOT11_MEDIA_IN_USE, P2pClientStopConnection(p));
    EXPECT_GE(plat::now_ms() - at, 2000);
    EXPECT_LT(plat::now_ms() - at, 2200);
    InterlockedExchange(&c->Connected, 0);
    // With the flag cleared and the handler back, the second stop finds nothing to wait for and
    // succeeds. The port is then in order for TearDown.
    wlan_connection_sm_set_event_handler(c->Connection, p, P2pClientHandleStaSmEvent);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientStopConnection(p)) << "neither connected nor running";
}

TEST_F(ClientPortTest, AConnectWithoutAnyDesiredSsidOrBssidFails)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    // An empty BSSID list, together with an SSID list this test never sets, leaves the machine no
    // target. The connect must fail before the machine starts, or a later stop would have to wait
    // for it.
    ASSERT_EQ(0, wlan_aplist_set_desired_bssidlist(p->Vap, 0, nullptr));
    EXPECT_EQ(NDIS_STATUS_FAILURE, P2pClientConnect(p));
    EXPECT_FALSE(wlan_connection_sm_is_running(P2pClientOf(p)->Connection));
}

/* ---- the P2P ports' scan cancel ------------------------------------------------------------------------- */

TEST_F(ClientPortTest, CancelActivityCancelsTheRequestedScanOrRefusesAnotherTag)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    ASSERT_NE(nullptr, s);
    ieee80211_scan_params params{};
    wlan_set_default_scan_params(p->Vap, &params, p->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    uint32_t id = 0;
    ASSERT_EQ(0, wlan_scan_start(p->Vap, &params, s->Requestor, 1, &id));
    // The scan was started on the vap directly, so the port's scan block is filled in by hand to
    // make it look like a request of the port. The id says which scan to cancel and the tag says
    // whose request it is.
    s->ScanId = id;
    s->PrivateTag = 7;
    s->Flags = P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING;
    ULONG other = 8, tag = 7;
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, PortCancelActivity(p, &other, TRUE));
    ieee80211_scan_request_info info{};
    EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "another tag leaves the scan";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortCancelActivity(p, &tag, TRUE));
    // The query returns 0 while the scan is known, so a nonzero answer shows that it is gone.
    EXPECT_NE(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "the tagged scan is cancelled";
    s->Flags = 0;
    s->PrivateTag = 0;
}

TEST_F(ClientPortTest, CancelActivityWithoutARequestedScanLeavesTheVapsScans)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    ieee80211_scan_params params{};
    wlan_set_default_scan_params(p->Vap, &params, p->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    uint32_t id = 0;
    ASSERT_EQ(0, wlan_scan_start(p->Vap, &params, s->Requestor, 1, &id));
    // No request is flagged, so the cancel succeeds without touching the scan. Both calls in this
    // test return the same status, which is why the scan itself has to be queried after each.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortCancelActivity(p, nullptr, TRUE));
    ieee80211_scan_request_info info{};
    EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    // Now a request is flagged, but ScanId was never set to this scan. A null tag names no single
    // request, so the cancel reaches the scan through its vap and not through the stored id.
    s->Flags = P2P_SCAN_REQUESTED;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortCancelActivity(p, nullptr, TRUE));
    EXPECT_NE(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "every scan of the vap";
    s->Flags = 0;
}

}  // namespace
}  // namespace ndis_test
