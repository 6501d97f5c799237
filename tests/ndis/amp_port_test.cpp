// The BT-AMP port: the object, its vap and defaults, the phy mode and
// channel of a start, the BSS started and stopped on work items, the peers'
// records and the port events their outcomes become, power, the port record
// and the local AMP ASSOC data. Virtual clock; the real protocol layer over
// the recording device layer.
#include <cstring>
#include <vector>

#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/btamp/amp_port.h"
#include "ndis/mp_engines.h"
#include "ndis/p2p/port_roles.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/ndis/bss_frames.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"
#include "umac/proto/ieee80211_proto.h"

namespace ndis_test {
namespace {

// The exact status expected in two places: as the return value when an eighth peer is refused, and
// as both the status and the first data word of the event for a failed attempt.
constexpr NDIS_STATUS kFailure = (NDIS_STATUS)0xC0000001;

// One port event as the callback saw it. The data is copied, so a test can look at it long after
// the event's own buffer has gone.
struct SeenEvent {
    ULONG type;
    NDIS_STATUS status;
    std::vector<uint8_t> data;
};
// Events in the order they were reported. SetUp empties it and running_amp empties it again once
// the BSS is up, so a test that begins with running_amp sees only the events it causes itself.
std::vector<SeenEvent> g_events;

// An event without data is kept with an empty vector; its DataLength is not read then.
void record_event(const AMP_PORT_EVENT* e, MP_ADAPTER*)
{
    const auto* d = (const uint8_t*)e->Data;
    g_events.push_back({e->Type, e->Status, d ? std::vector<uint8_t>(d, d + e->DataLength) : std::vector<uint8_t>{}});
}

// Eight addresses, one more than the seven peers the port holds. The last one therefore serves as
// the peer that must be refused, and as the newcomer after another peer has ended.
const UCHAR kPeers[8][6] = {{0x02, 0xB7, 0, 0, 0, 1}, {0x02, 0xB7, 0, 0, 0, 2}, {0x02, 0xB7, 0, 0, 0, 3},
                            {0x02, 0xB7, 0, 0, 0, 4}, {0x02, 0xB7, 0, 0, 0, 5}, {0x02, 0xB7, 0, 0, 0, 6},
                            {0x02, 0xB7, 0, 0, 0, 7}, {0x02, 0xB7, 0, 0, 0, 8}};

class AmpPortTest : public ApTest {
protected:
    void SetUp() override
    {
        ApTest::SetUp();
        g_events.clear();
        // TearDown clears this callback only after the port is dropped, so events raised while the
        // port goes away still reach g_events.
        MpPalCallbacks(a_)->EventCallback = (PVOID)record_event;
        // The three bytes are the whole country text, with no terminator. Tests of a radio without
        // a country zero them again.
        std::memcpy(radio()->ic_country.cc_iso, "US ", 3);
    }
    void TearDown() override
    {
        // A test that has dropped the port itself leaves amp_ null, which keeps the port from
        // being dropped twice.
        if (amp_)
            drop_amp();
        MpPalCallbacks(a_)->EventCallback = nullptr;
        ApTest::TearDown();
    }

    // Goes through the fixture's station port, so the radio can be reached before an AMP port
    // exists, as SetUp needs.
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->Vap->iv_ic; }

    // An allocated port in the adapter's list as the PAL's port 100.
    MP_PORT* allocate_amp()
    {
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AMP, &p));
        if (!p)
            return nullptr;
        // The port is entered into the adapter by hand: its number, its index, its place in the
        // list and the port count. drop_amp takes the last two back before the port is freed, so
        // the list does not keep a dead pointer.
        p->PortNumber = MP_AMP_PORT_NUMBER;
        p->PortIndex = kApPortIndex;
        a_->PortList[kApPortIndex] = p;
        a_->NumberOfPorts = 2;
        // Set before the port is started, so TearDown also cleans up when a later assertion ends
        // the test early.
        amp_ = p;
        return p;
    }
    // Leaves the port in AMP_STATE_READY, with its defaults applied and no BSS. Tests that need
    // the BSS call start_bss on top of this, or use running_amp.
    MP_PORT* ready_amp()
    {
        MP_PORT* p = allocate_amp();
        if (!p)
            return nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
        PortRelease(p);
        return p;
    }
    // The returned status is that of the request alone. The BSS comes up on a work item during the
    // 100 ms clock run, and its outcome shows in the port state and in AMP_EVENT_BSS_START.
    NDIS_STATUS start_bss(MP_PORT* p, UCHAR channel)
    {
        DOT11_SSID ssid{};
        // Length of the text without its terminator: 4 characters for "AMP-" and 17 for the
        // address part.
        ssid.uSSIDLength = 21;
        std::memcpy(ssid.ucSSID, "AMP-02-4b-45-00-00-01", 21);
        const NDIS_STATUS s = Amp11StartPort(p, &ssid, (const UCHAR*)"US ", channel);
        plat::run_for_ms(100);
        return s;
    }
    // A port whose BSS is up on channel 6.
    MP_PORT* running_amp()
    {
        MP_PORT* p = ready_amp();
        if (!p)
            return nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, start_bss(p, 6));
        EXPECT_EQ(AMP_STATE_STARTED, ApPortGetState(p));
        // Removes the BSS start event, so the tests can compare the whole event list with what
        // they expect.
        g_events.clear();
        return p;
    }
    void drop_amp()
    {
        MP_PORT* p = amp_;
        // Cleared first, so that the port counts as dropped from here on. The order after it
        // matters too: stop, let the queued work run for 300 ms, unlist, then free.
        amp_ = nullptr;
        PortStop(p);
        plat::run_for_ms(300);
        a_->PortList[kApPortIndex] = nullptr;
        a_->NumberOfPorts = 1;
        OidTest::drop_port(p);
    }
    std::vector<ULONG> event_types() const
    {
        std::vector<ULONG> v;
        for (const auto& e : g_events)
            v.push_back(e.type);
        return v;
    }
    // The newest event of a type, or null. The pointer goes into g_events, so it is good only
    // until the next event is recorded or the list is cleared.
    const SeenEvent* last(ULONG type) const
    {
        for (auto it = g_events.rbegin(); it != g_events.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }

    // The port TearDown has to drop; null while there is none or once a test has dropped it.
    MP_PORT* amp_ = nullptr;
};

/* ---- the object, its vap and defaults ------------------------------------------------------------ */

TEST_F(AmpPortTest, AllocationMakesABtAmpVapAndStartAppliesTheDefaults)
{
    MP_PORT* p = allocate_amp();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(AMP_STATE_ALLOCATED, ApPortGetState(p));
    ASSERT_NE(nullptr, p->Vap);
    EXPECT_EQ((uint32_t)IEEE80211_M_BTAMP, p->Vap->iv_opmode);
    EXPECT_TRUE(p->Vap->iv_flags_ext & 0x40);
    radio()->ic_caps |= IEEE80211_C_WME;
    // Parameter 27 is set to 1 before the start, so that the 0 read back below shows that the
    // start cleared it and not that it was never set.
    wlan_vap_param_set(p->Vap, 27, 1);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
    PortRelease(p);
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    ieee80211_vap* v = p->Vap;
    EXPECT_TRUE(v->iv_flags & 0x10000000) << "parameter 20";
    // The mode set is a bit mask: mode 6 alone is 1 << 6, which is 0x40.
    EXPECT_EQ(0x40u, v->iv_rsn.rsn.rsn_authmodeset) << "authentication {6}";
    EXPECT_EQ(100u, wlan_vap_param_get(v, 0)) << "beacon interval";
    EXPECT_EQ(2u, wlan_vap_param_get(v, 2)) << "DTIM period";
    EXPECT_EQ(0u, wlan_vap_param_get(v, 27)) << "without bit 3 of ampDbgWdmEnable";
    EXPECT_EQ(3u, wlan_vap_get_desired_phymode(v)) << "11G";
    // Channel 11 is the default until a BSS start picks another, and the port returns to it when
    // the BSS stops.
    EXPECT_EQ(11, wlan_chan_ieee_number(wlan_vap_get_channel(v, 0)));
    EXPECT_NE(0, AmpOf(p)->ScanRequestor) << "the \"BTAMP\" requestor";
}

// Nothing above the miniport sets this port's packet filter: the port takes
// the frames a peer addresses to it as data (the PAL's frames) from its
// start, and no management, control or group frame reaches the PAL.
struct AmpFilterCase {
    const char* desc;
    // The two frame control bytes of the 802.11 header. The type sits in bits 2 and 3 of the
    // first: 0x08 is data, 0x80 and 0xD0 are management, 0xD4 is control. 0x03 in the second sets
    // To DS and From DS, the form with four addresses.
    uint8_t fc0, fc1;
    bool to_port;     // address 1 the port's own, else broadcast
    bool accepted;
};
// Lets GoogleTest name a failing case by its description instead of dumping the bytes of the
// struct.
void PrintTo(const AmpFilterCase& c, std::ostream* os) { *os << c.desc; }

class AmpFilter : public AmpPortTest, public ::testing::WithParamInterface<AmpFilterCase> {};

// The frame is only as complete as the filter needs: frame control at 0, address 1 at offset 4,
// address 2 at offset 10, the rest zero.
TEST_P(AmpFilter, TheStartedPortTakesOnlyDataAddressedToIt)
{
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    const AmpFilterCase& c = GetParam();
    std::vector<uint8_t> f(64, 0);
    f[0] = c.fc0;
    f[1] = c.fc1;
    if (c.to_port)
        std::memcpy(&f[4], wlan_vap_get_macaddr(p->Vap), 6);
    else
        std::memset(&f[4], 0xFF, 6);
    std::memcpy(&f[10], kPeers[0], 6);
    wbuf b{};
    b.data = f.data();
    b.pktlen = (uint16_t)f.size();
    EXPECT_EQ(c.accepted, MpRecvFilterAccepts(p, &b) != FALSE);
}

// Both conditions have to hold, and the rows break them one at a time: broadcast data has the
// right type but the wrong address, while management and control frames to the port have the right
// address but the wrong type.
const AmpFilterCase kAmpFilterCases[] = {
    {"a PAL frame (four addresses)", 0x08, 0x03, true, true},
    {"data to the port", 0x08, 0x00, true, true},
    {"broadcast data", 0x08, 0x03, false, false},
    {"a beacon", 0x80, 0x00, false, false},
    {"management to the port", 0xD0, 0x00, true, false},
    {"an acknowledgement to the port", 0xD4, 0x00, true, false},
};
INSTANTIATE_TEST_SUITE_P(Frames, AmpFilter, ::testing::ValuesIn(kAmpFilterCases));

TEST_F(AmpPortTest, BitThreeOfTheDebugSettingKeepsParameter27)
{
    // Must be in place before PortStart, because the start is what clears parameter 27 when bit 3
    // (value 0x8) is absent. The port is otherwise prepared as in the defaults test, and here the
    // 1 survives.
    Dot11PutU32(MpGetRegistryGroup(a_, 0), 44, 0x8);
    MP_PORT* p = allocate_amp();
    ASSERT_NE(nullptr, p);
    radio()->ic_caps |= IEEE80211_C_WME;
    wlan_vap_param_set(p->Vap, 27, 1);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
    PortRelease(p);
    EXPECT_EQ(1u, wlan_vap_param_get(p->Vap, 27));
    Dot11PutU32(MpGetRegistryGroup(a_, 0), 44, 0);
}

/* ---- the phy mode and channel of a start ---------------------------------------------------------------- */

struct PhyCase {
    const char* desc;
    UCHAR channel;
    ULONG ht;
    // One bit per mode number: 1u << 8 takes mode 8 away from the radio.
    uint32_t refused_modes;   // radio mode bits taken away
    uint32_t mode;            // the desired mode after the start
};

class AmpPhy : public AmpPortTest, public ::testing::WithParamInterface<PhyCase> {};

// The modes are taken away after the port is ready and before the BSS start, so it is the start
// itself that has to notice the refusal and go on to the next mode.
TEST_P(AmpPhy, TheStartTriesTheModesInTurnAndStartsTheBss)
{
    const PhyCase& c = GetParam();
    Dot11PutU32(MpGetRegistryGroup(a_, 0), 92, c.ht);
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    radio()->ic_modecaps &= ~c.refused_modes;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, start_bss(p, c.channel));
    EXPECT_EQ(c.mode, wlan_vap_get_desired_phymode(p->Vap));
    EXPECT_EQ(c.channel, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
    EXPECT_EQ(AMP_STATE_STARTED, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_OP, p->PortState);
    // A mode that was refused on the way leaves no event; the PAL sees a single successful start.
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_BSS_START}, event_types());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g_events[0].status);
    Dot11PutU32(MpGetRegistryGroup(a_, 0), 92, 0);
}

// Together the rows fix the order of the attempts. On channel 6 with HT it is mode 8, then 3, then
// 2; without HT it begins at 3. On channel 36 with HT it is 7, then 1; without HT it begins at 1.
// In the third row 8 and 3 are both gone, so the start ends at 2.
const PhyCase kPhyCases[] = {
    {"2.4 GHz with HT", 6, 1, 0, 8},
    {"2.4 GHz, HT20 refused", 6, 1, 1u << 8, 3},
    {"2.4 GHz, HT20 and 11G refused", 6, 1, (1u << 8) | (1u << 3), 2},
    {"2.4 GHz without HT", 6, 0, 0, 3},
    {"5 GHz with HT", 36, 1, 0, 7},
    {"5 GHz without HT", 36, 0, 0, 1},
    {"5 GHz, HT20 refused", 36, 1, 1u << 7, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, AmpPhy, ::testing::ValuesIn(kPhyCases));

TEST_F(AmpPortTest, ARefusedChannelFailsTheStartWithItsStatus)
{
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    // The state is moved to starting by hand, so that finding it ready afterwards proves that the
    // failed start put it back.
    ApPortSetState(p, AMP_STATE_STARTING);
    EXPECT_NE(NDIS_STATUS_SUCCESS, start_bss(p, 13)) << "the radio has no channel 13";
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    EXPECT_TRUE(g_events.empty()) << "no BSS start was queued";
}

/* ---- stop -------------------------------------------------------------------------------------------- */

TEST_F(AmpPortTest, AStopRequestWithTheBssDownReportsEventTwoAtOnce)
{
    // No clock run follows the request, so the event must have been reported inside the call. Its
    // data is the ULONG 2 in little-endian bytes, the same as when a running BSS is stopped.
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPortRequest(p));
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_BSS_STOP}, event_types()) << "before any work item ran";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g_events[0].status);
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0}), g_events[0].data);
}

TEST_F(AmpPortTest, AStopRequestStopsARunningBssOnAWorkItem)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPortRequest(p));
    // Checked before the clock moves: a success from the request means only that the stop was
    // accepted, and the event follows once the work item has run.
    EXPECT_TRUE(g_events.empty()) << "the stop is queued";
    plat::run_for_ms(100);
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_BSS_STOP}, event_types());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g_events[0].status);
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0}), g_events[0].data);
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    EXPECT_EQ(11, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0))) << "the defaults again";
}

/* ---- peers ------------------------------------------------------------------------------------------------ */

TEST_F(AmpPortTest, AnEighthPeerIsRefusedAndAnUnknownPeerIsRemovedWithoutEffect)
{
    // Neither the refused add nor the removal of an unknown peer raises an event. The refusal
    // shows only in the returned status, and the removal succeeds while all seven records stay.
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[i], 0)) << i;
    EXPECT_EQ(7u, Amp11PeerCount(p));
    EXPECT_EQ(kFailure, Amp11AddPeer(p, kPeers[7], 0));
    EXPECT_EQ(7u, Amp11PeerCount(p));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11RemovePeer(p, kPeers[7]));
    EXPECT_EQ(7u, Amp11PeerCount(p));
    EXPECT_TRUE(g_events.empty());
}

TEST_F(AmpPortTest, AConnectedPeerIsReportedWithItsLinkFlag)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[0], 0));
    // The first peer added to an empty port takes slot 0; the tests that look at a record directly
    // rely on this.
    BTAMP_CONN* rec = AmpOf(p)->Slots.records[0];
    ASSERT_NE(nullptr, rec);
    // What the record's machine tells its owner once the peer is authorized.
    const btamp_conn_notification n = {BTAMP_CONN_NOTIFY_AUTHORIZED, 0};
    // The callback is called directly with the record's own arguments, so no real exchange with a
    // peer is needed to reach the connected state.
    rec->callback(rec, rec->peer, rec->callback_arg, &n);
    const SeenEvent* e = last(AMP_EVENT_PEER_LINK);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, e->status);
    ASSERT_EQ(AMP_PEER_LINK_RECORD, e->data.size());
    // Layout of the link event: the status in the first four bytes, the peer's address from byte
    // 4, then the link kind and the flag that says whether there is a link.
    EXPECT_EQ(0u, u32(e->data, 0));
    EXPECT_EQ(0, std::memcmp(e->data.data() + 4, kPeers[0], 6));
    EXPECT_EQ(6u, u32(e->data, AMP_PEER_LINK_KIND_AT));
    EXPECT_EQ(1u, e->data[AMP_PEER_LINK_FLAG_AT]);
    EXPECT_EQ(1u, Amp11PeerCount(p)) << "a connected peer keeps its record";
}

TEST_F(AmpPortTest, ANoticeOfARecordInNoSlotIsIgnored)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[0], 0));
    BTAMP_CONN* rec = AmpOf(p)->Slots.records[0];
    ASSERT_NE(nullptr, rec);
    // A record already taken out of its slot, as after its peer-gone step.
    BTAMP_CONN gone{};
    const btamp_conn_notification connected = {BTAMP_CONN_NOTIFY_AUTHORIZED, 0};
    rec->callback(&gone, kPeers[1], rec->callback_arg, &connected);
    const btamp_conn_notification ended = {BTAMP_CONN_NOTIFY_ENDED, 3};
    rec->callback(&gone, kPeers[1], rec->callback_arg, &ended);
    // Gives a wrongly queued peer-gone step time to run. 2.5 s is well short of the 9 s after
    // which the real peer's own attempt would fail, so any event seen here would come from the
    // notices.
    plat::run_for_ms(2500);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(1u, Amp11PeerCount(p));
}

TEST_F(AmpPortTest, AFailedAttemptTellsCoexistenceAndReportsTheFailure)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[1], 0));
    // Forgets the device calls made by the start and the add, so the single coexistence call found
    // below belongs to the failure.
    dev().calls.clear();
    plat::run_for_ms(12000);   // the waiting side hears nothing from the peer in 9 s
    EXPECT_EQ(0u, Amp11PeerCount(p)) << "the record's slot is free again";
    const auto coex = dev().only("bt_coex_event");
    ASSERT_EQ(1u, coex.size());
    EXPECT_EQ(8u, coex[0].args[0]);
    EXPECT_EQ(2u, coex[0].args[1]);
    // An attempt that runs out of time gives one link event with a failure status and no link-down
    // event. A record that is stopped instead gives a link-down event, as in AmpLinkEnd.
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_PEER_LINK}, event_types());
    EXPECT_EQ(kFailure, g_events[0].status);
    EXPECT_EQ((ULONG)kFailure, u32(g_events[0].data, 0));
    EXPECT_EQ(0, std::memcmp(g_events[0].data.data() + 4, kPeers[1], 6));
    EXPECT_EQ(0u, g_events[0].data[AMP_PEER_LINK_FLAG_AT]) << "no link";
}

// A record's run that ends with a status: the link-down reason the PAL gets.
struct LinkEndCase {
    // Status handed to the record's machine when it is stopped.
    uint32_t status;
    ULONG reason;
};

class AmpLinkEnd : public AmpPortTest, public ::testing::WithParamInterface<LinkEndCase> {};

TEST_P(AmpLinkEnd, TheEndedLinkIsReportedWithItsMappedReason)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[2], 0));
    plat::run_for_ms(10);
    // Stops the record's machine directly rather than through the port, so that every status of
    // the table can be given.
    ASSERT_EQ(0, wlan_btamp_conn_sm_stop(AmpOf(p)->Slots.records[0], GetParam().status));
    plat::run_for_ms(200);   // the peer-gone step stops the BSS
    EXPECT_EQ(0u, Amp11PeerCount(p));
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_PEER_LINK_DOWN}, event_types());
    ASSERT_EQ(AMP_PEER_DOWN_RECORD, g_events[0].data.size());
    EXPECT_EQ(GetParam().reason, u32(g_events[0].data, 0));
    EXPECT_EQ(0, std::memcmp(g_events[0].data.data() + 4, kPeers[2], 6));
}

// Statuses 2 and 3 are reported unchanged; the others are translated, for example 4 to 6 and 5 to
// 1. The test of the radio going away depends on the pair {4, 6}.
const LinkEndCase kLinkEndCases[] = {{2, 2}, {3, 3}, {4, 6}, {5, 1}, {6, 8}, {7, 2}};
INSTANTIATE_TEST_SUITE_P(Table, AmpLinkEnd, ::testing::ValuesIn(kLinkEndCases));

// A peer's end with other peers still in their slots, or none left: the
// BSS serves the others, and stops with the last one. Its stop completes at
// once: the ended record's node held the BSS node the stop waits for.
struct PeerEndCase {
    int peers;          // records before the first one ends
    bool bss_stops;
};

class AmpPeerEnd : public AmpPortTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(AmpPeerEnd, TheBssStopsWithTheLastPeerAndAtOnce)
{
    const PeerEndCase& c = GetParam();
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < c.peers; i++)
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[i], 0));
    plat::run_for_ms(10);
    // Confirms that the vap is up before the removal, as otherwise the INIT expected for the last
    // peer would prove nothing.
    ASSERT_EQ(IEEE80211_S_RUN, ieee80211_vap_state_get(p->Vap));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11RemovePeer(p, kPeers[0]));
    plat::run_for_ms(200);   // far below the stop's 2 s limit
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_PEER_LINK_DOWN}, event_types()) << "the peer-gone step ended";
    // With one peer the count drops to 0 and the vap goes to INIT; with two, one record is left
    // and the vap stays in RUN.
    EXPECT_EQ((ULONG)c.peers - 1, Amp11PeerCount(p));
    EXPECT_EQ(c.bss_stops ? IEEE80211_S_INIT : IEEE80211_S_RUN, ieee80211_vap_state_get(p->Vap));
    // In the one-peer case the vap is already down here, and the add must still succeed: losing
    // the last peer stops the BSS without closing the port to new peers.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[7], 0)) << "no BSS stop holds new peers off";
}

const PeerEndCase kPeerEndCases[] = {{1, true}, {2, false}};
INSTANTIATE_TEST_SUITE_P(Table, AmpPeerEnd, ::testing::ValuesIn(kPeerEndCases));

TEST_F(AmpPortTest, TerminateWaitsForAPeerGoneStepStillRunning)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[5], 0));
    plat::run_for_ms(10);
    // The record's end told while its machine still runs (as from another
    // processor): the peer-gone step polls for up to 100 ms.
    BTAMP_CONN* rec = AmpOf(p)->Slots.records[0];
    ASSERT_NE(nullptr, rec);
    const btamp_conn_notification ended = {BTAMP_CONN_NOTIFY_ENDED, 2};
    rec->callback(rec, rec->peer, rec->callback_arg, &ended);
    // 30 ms is inside the 100 ms the step may poll, so it is certain to be pending when the port
    // is dropped.
    plat::run_for_ms(30);
    ASSERT_TRUE(g_events.empty()) << "the step is still waiting";
    // Does the unlisting of drop_amp by hand but leaves out PortStop and its 300 ms clock run, so
    // that drop_port itself meets the pending step. From here on p and rec must not be used.
    amp_ = nullptr;
    a_->PortList[kApPortIndex] = nullptr;
    a_->NumberOfPorts = 1;
    OidTest::drop_port(p);   // the port and its vap go only after the step
    // Time for anything left over to run; a step that ran twice would show as a second event.
    plat::run_for_ms(3000);
    EXPECT_EQ(std::vector<ULONG>{AMP_EVENT_PEER_LINK_DOWN}, event_types());
}

// A port stop ends its peers with a reason of its cause.
struct StopCauseCase {
    ULONG cause;
    ULONG reason;          // reported for the peer
    bool stop_reported;    // event 2 follows
};

class AmpStopCause : public AmpPortTest, public ::testing::WithParamInterface<StopCauseCase> {};

TEST_P(AmpStopCause, EveryPeerEndsBeforeTheBssStops)
{
    const StopCauseCase& c = GetParam();
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[3], 0));
    plat::run_for_ms(10);
    // This form of stop waits: the peers, the state and the events are all checked without running
    // the clock again. Amp11StopPortRequest, by contrast, only queues the stop of a running BSS.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Amp11StopPort(p, c.cause));
    EXPECT_EQ(0u, Amp11PeerCount(p)) << "waited for the record to go";
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    const SeenEvent* down = last(AMP_EVENT_PEER_LINK_DOWN);
    ASSERT_NE(nullptr, down);
    EXPECT_EQ(c.reason, u32(down->data, 0));
    EXPECT_EQ(c.stop_reported, last(AMP_EVENT_BSS_STOP) != nullptr);
}

// Only cause 2 is followed by a BSS stop event. For causes 1 and 8 the PAL hears of the ended peer
// alone, although the BSS goes down just the same.
const StopCauseCase kStopCauseCases[] = {{1, 1, false}, {8, 8, false}, {2, 2, true}};
INSTANTIATE_TEST_SUITE_P(Table, AmpStopCause, ::testing::ValuesIn(kStopCauseCases));

TEST_F(AmpPortTest, TheRadioComingReportsEventSixAndItsGoingEndsThePeers)
{
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[6], 0));
    plat::run_for_ms(10);
    // An argument of 1 tells the port that the radio is there, which is reported and leaves the
    // peers alone; 0 tells it that the radio is gone, which ends them.
    Amp11OnPortNotification(p, 1);
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_RADIO_AVAILABLE}, event_types());
    EXPECT_EQ(1u, Amp11PeerCount(p));
    g_events.clear();
    Amp11OnPortNotification(p, 0);
    plat::run_for_ms(2500);
    EXPECT_EQ(0u, Amp11PeerCount(p));
    // The peer's end is the only event: the radio going away does not report a BSS stop.
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_PEER_LINK_DOWN}, event_types());
    EXPECT_EQ(6u, u32(g_events[0].data, 0)) << "stop reason 4";
}

/* ---- power ------------------------------------------------------------------------------------------------------ */

TEST_F(AmpPortTest, FullPowerReportsPowerUpAndAnyOtherStateStopsTheBss)
{
    // Both power changes take effect within the call, as the clock is not run in between. The stop
    // for the low power state shows as AMP_EVENT_POWER_DOWN only, with no separate BSS stop event.
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetDevicePower(p, 1, nullptr));
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_POWER_UP}, event_types());
    EXPECT_EQ(8u, u32(g_events[0].data, 0));
    EXPECT_EQ(AMP_STATE_STARTED, ApPortGetState(p));
    g_events.clear();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortSetDevicePower(p, 3, nullptr));
    ASSERT_EQ(std::vector<ULONG>{AMP_EVENT_POWER_DOWN}, event_types());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g_events[0].status);
    EXPECT_EQ(8u, u32(g_events[0].data, 0));
    EXPECT_EQ(AMP_STATE_READY, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
}

/* ---- scan parameters (the access-point types' too) ---------------------------------------------------------------------- */

TEST_F(AmpPortTest, ScanParametersTakeOnlyTheSsidsInsideTheRequest)
{
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    // Two SSIDs in the buffer while the count claims five.
    std::vector<UCHAR> r(DOT11_SCAN_BUFFER + 2 * DOT11_SSID_SIZE, 0);
    r[DOT11_SCAN_RESTRICTED] = 1;
    Dot11PutU32(r.data(), DOT11_SCAN_SSIDS_OFFSET, 0);
    Dot11PutU32(r.data(), DOT11_SCAN_SSID_COUNT, 5);
    const char* names[2] = {"AMP-a", "kel"};
    for (int i = 0; i < 2; i++) {
        // Each entry is a ULONG length followed by the text, here without a terminator.
        UCHAR* e = r.data() + DOT11_SCAN_BUFFER + i * DOT11_SSID_SIZE;
        Dot11PutU32(e, 0, (ULONG)std::strlen(names[i]));
        std::memcpy(e + 4, names[i], std::strlen(names[i]));
    }
    MP_SCAN_PARAMS params;
    std::memset(&params, 0, sizeof params);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11BuildScanParams(p, &params, r.data(), (ULONG)r.size(), 1, TRUE, nullptr, 0));
    EXPECT_EQ(1, params.Params.restricted_scan);
    ASSERT_EQ(2, params.Params.num_ssid);
    EXPECT_EQ(5u, params.Params.ssid_list[0].len);
    EXPECT_EQ(0, std::memcmp(params.Params.ssid_list[0].ssid, "AMP-a", 5));
    EXPECT_EQ(0, std::memcmp(params.Params.ssid_list[1].ssid, "kel", 3));
}

/* ---- the port record ------------------------------------------------------------------------------------------------ */

TEST_F(AmpPortTest, ThePortRecordOfARunningPortListsThePeersAsTheyFit)
{
    // On a ready port the record is the 12-byte head alone, with state 1 and channel, RSSI and
    // peer count zero. The 0xEE filling shows which bytes the query leaves alone.
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    std::vector<UCHAR> b(24, 0xEE);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11QueryPort(p, b.data(), 24, &written, &needed));
    EXPECT_EQ(12u, written);
    EXPECT_EQ(12u, needed);
    EXPECT_EQ((std::vector<UCHAR>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE}), std::vector<UCHAR>(b.begin(), b.begin() + 12));

    ASSERT_EQ(NDIS_STATUS_SUCCESS, start_bss(p, 6));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[4], 0));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11AddPeer(p, kPeers[5], 0));
    table().node_rssi = -40;
    // Room for the head and one address, 12 + 6 = 18, while two peers need 12 + 2 * 6 = 24. The
    // query still succeeds: it writes what fits, reports 24 as needed, and the head counts both
    // peers.
    std::vector<UCHAR> r(18, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11QueryPort(p, r.data(), 18, &written, &needed));
    EXPECT_EQ(18u, written);
    EXPECT_EQ(24u, needed);
    // -40 as a 16-bit value is 0xFFD8, stored low byte first as 0xD8, 0xFF.
    EXPECT_EQ((std::vector<UCHAR>{1, 0, 2, 0, 6, 0, 0xD8, 0xFF, 2, 0, 0xEE, 0xEE}),
              std::vector<UCHAR>(r.begin(), r.begin() + 12))
        << "state 2, channel 6, RSSI -40 sign-extended, two peers; bytes 10 and 11 untouched";
    EXPECT_EQ(0, std::memcmp(r.data() + 12, kPeers[4], 6));
    table().node_rssi = -1;
}

TEST_F(AmpPortTest, TheRegulatoryGroupsOfTheCountryGoToBytesThreeAndFour)
{
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    table().ctl_by_country["DE"] = {48, 49};
    // The buffer goes both ways: the country text is read from the first three bytes and the two
    // groups are written behind it.
    UCHAR b[5] = {'D', 'E', ' ', 0, 0};
    ULONG length = sizeof b;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11GetRegulatoryInfo(p, b, &length));
    EXPECT_EQ(5u, length);
    EXPECT_EQ(48, b[3]);
    EXPECT_EQ(49, b[4]);
    table().ctl_by_country.clear();
}

/* ---- the local AMP ASSOC data ---------------------------------------------------------------------------------------- */

class AmpAssoc : public AmpPortTest {
protected:
    // Asks with a buffer of exactly the given room and checks both the status and the length
    // handed back. On overflow that length is the room needed. The buffer is filled with 0xEE, so
    // callers can tell written bytes from untouched ones.
    std::vector<UCHAR> ask(MP_PORT* p, ULONG room, NDIS_STATUS expected, ULONG expected_length)
    {
        std::vector<UCHAR> b(room, 0xEE);
        ULONG length = room;
        EXPECT_EQ(expected, Amp11GetLocalAssocData(p, b.data(), &length));
        EXPECT_EQ(expected_length, length);
        return b;
    }
};

TEST_F(AmpAssoc, WithoutACountryOnChannel13OnlyTheLengthByteIsWritten)
{
    // Channel 13 for the radio's current channel.
    ieee80211_radio* ic = radio();
    // The made channel is added behind the fixture's own, and the count is lowered again at the
    // end; ic_curchan has to be put back as well, since it points at that entry.
    ieee80211_chan& c13 = ic->ic_channels[ic->ic_nchans++];
    c13 = make_chan(2472, 13, 0xC0);
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    std::memset(ic->ic_country.cc_iso, 0, 3);
    ieee80211_chan* saved = ic->ic_curchan;
    ic->ic_curchan = &c13;
    const auto b = ask(p, 250, NDIS_STATUS_SUCCESS, 1);
    // A length byte of 1 counts only itself: no country text and no channel follows.
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(0xEE, b[1]);
    ic->ic_curchan = saved;
    ic->ic_nchans--;
}

// A port with a running BSS offers only its own channel, here 6, and not the list of the full
// form. Twelve bytes are refused and the thirteen reported then suffice.
TEST_F(AmpAssoc, TheSingleChannelFormNeedsThirteenBytes)
{
    table().ctl_by_country["US"] = {16, 16};
    MP_PORT* p = running_amp();
    ASSERT_NE(nullptr, p);
    ask(p, 12, NDIS_STATUS_BUFFER_OVERFLOW, 13);
    const auto b = ask(p, 13, NDIS_STATUS_SUCCESS, 13);
    // After the country text come triplets: {201, 12, 0} opens class 12 and {6, 1, 0} is a run of
    // one channel from channel 6.
    EXPECT_EQ((std::vector<UCHAR>{4, 'U', 'S', ' ', 201, 12, 0, 6, 1, 0}), std::vector<UCHAR>(b.begin(), b.begin() + 10));
    table().ctl_by_country.clear();
}

// The full form while the radio is idle, on the fixture's channels: 1-11,
// 36-48, 52, 100 and 149-161 (US classes 12, 1, 2, 4 and 3).
struct FullCase {
    const char* desc;
    bool country;
    std::pair<uint8_t, uint8_t> groups;   // 2.4 and 5 GHz
    std::vector<uint32_t> unusable;       // MHz
    // The room the call asks for and the length it reports, which in these rows is more than the
    // bytes it writes.
    ULONG reported;
    std::vector<UCHAR> bytes;
};

class AmpFullForm : public AmpAssoc, public ::testing::WithParamInterface<FullCase> {};

TEST_P(AmpFullForm, OffersTheUsableChannelsInRunsPerClass)
{
    const FullCase& c = GetParam();
    if (c.country)
        table().ctl_by_country["US"] = c.groups;
    else
        std::memset(radio()->ic_country.cc_iso, 0, 3);
    table().unusable_channels.insert(c.unusable.begin(), c.unusable.end());
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    // One byte less than the reported length must be refused with that same length, so the
    // reported value is the true minimum.
    ask(p, c.reported - 1, NDIS_STATUS_BUFFER_OVERFLOW, c.reported);
    const auto b = ask(p, c.reported, NDIS_STATUS_SUCCESS, c.reported);
    EXPECT_EQ(c.bytes, std::vector<UCHAR>(b.begin(), b.begin() + c.bytes.size()));
    EXPECT_EQ(0xEE, b[c.bytes.size()]) << "nothing written past the length byte's count";
    table().ctl_by_country.clear();
    table().unusable_channels.clear();
}

// Reading the rows: 4 bytes of head, then triplets, where 201 opens a class and the others give a
// first channel and a run length. {36, 4, 0} stands for 36, 40, 44 and 48. With channel 40 (5200
// MHz) unusable it splits into {36, 1, 0} and {44, 2, 0}; without channel 6 (2437 MHz) 1-11
// becomes {1, 5, 0} and {7, 5, 0}. Two more triplets raise the first byte from 34 to 40.
const FullCase kFullCases[] = {
    {"US: 5 GHz first, each class's run in one triplet", true, {16, 16}, {}, 85,
     {34, 'U', 'S', ' ', 201, 1, 0, 36, 4, 0, 201, 2, 0, 52, 1, 0, 201, 4, 0, 100, 1, 0, 201, 3, 0, 149, 4, 0,
      201, 12, 0, 1, 11, 0}},
    {"no country: channels 1-11 of class 254 only", false, {0, 0}, {}, 43,
     {10, 'X', 'X', 'X', 201, 254, 0, 1, 11, 0}},
    {"unusable channels 6 and 40 split their runs", true, {16, 16}, {2437, 5200}, 79,
     {40, 'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 44, 2, 0, 201, 2, 0, 52, 1, 0, 201, 4, 0, 100, 1, 0, 201, 3, 0,
      149, 4, 0, 201, 12, 0, 1, 5, 0, 7, 5, 0}},
    {"a 5 GHz group without classes: 2.4 GHz only", true, {16, 0}, {}, 43,
     {10, 'U', 'S', ' ', 201, 12, 0, 1, 11, 0}},
    {"a 2.4 GHz group the PAL has no classes for: 5 GHz only", true, {7, 16}, {}, 85,
     {28, 'U', 'S', ' ', 201, 1, 0, 36, 4, 0, 201, 2, 0, 52, 1, 0, 201, 4, 0, 100, 1, 0, 201, 3, 0, 149, 4, 0}},
};
INSTANTIATE_TEST_SUITE_P(Table, AmpFullForm, ::testing::ValuesIn(kFullCases));

TEST_F(AmpAssoc, BusyChannelsComeLastInTheirBand)
{
    table().ctl_by_country["US"] = {16, 16};
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    // Two BSSs on channel 1 and one on 11, heard by the station's vap on
    // the radio's channel.
    ieee80211_radio* ic = radio();
    ieee80211_chan* saved = ic->ic_curchan;
    Beacon first, second, third;
    first.channel = 1;
    second.channel = 1;
    // A different address makes this a second BSS; with the same one, channel 1 would not count as
    // busier than channel 11.
    second.bssid[5] = 2;
    third.channel = 11;
    third.bssid[5] = 3;
    ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 1, 3);
    ASSERT_NE(nullptr, hear(port_->Vap, first, 30));
    ASSERT_NE(nullptr, hear(port_->Vap, second, 30));
    ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 11, 3);
    ASSERT_NE(nullptr, hear(port_->Vap, third, 30));
    ic->ic_curchan = saved;
    const auto b = ask(p, 250, NDIS_STATUS_SUCCESS, 85);
    // The 2.4 GHz part begins at byte 28, after the head of 4 bytes and four 5 GHz classes of two
    // triplets each, 4 + 4 * 6. Its four triplets end at 40, which is also the value of the length
    // byte.
    const std::vector<UCHAR> band24(b.begin() + 28, b.begin() + 40);
    EXPECT_EQ((std::vector<UCHAR>{201, 12, 0, 2, 9, 0, 11, 1, 0, 1, 1, 0}), band24)
        << "2-10 idle, then 11 (one BSS), then 1 (two)";
    EXPECT_EQ(40, b[0]);
    table().ctl_by_country.clear();
}

TEST_F(AmpAssoc, AFullListHoldsAtMost64Channels)
{
    table().ctl_by_country["US"] = {16, 16};
    // 70 made 2.4 GHz channel numbers (15-84) besides the fixture's.
    ieee80211_radio* ic = radio();
    const int32_t saved = ic->ic_nchans;
    // All 70 share one frequency and differ only in channel number, so with the fixture's 21
    // channels 91 are on offer.
    for (uint8_t n = 0; n < 70; n++)
        ic->ic_channels[ic->ic_nchans++] = make_chan(2412, (uint8_t)(15 + n), 0xC0);
    MP_PORT* p = ready_amp();
    ASSERT_NE(nullptr, p);
    std::vector<UCHAR> b(400, 0);
    ULONG length = 400;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Amp11GetLocalAssocData(p, b.data(), &length));
    ULONG channels = 0;
    // Adds up the run lengths, stepping over the triplets that open a class. Testing for 201 is
    // enough, because no channel on this radio has that number.
    for (ULONG at = 4; at + 3 <= b[0]; at += 3)
        if (b[at] != 201)
            channels += b[at + 1];
    EXPECT_EQ(64u, channels);
    ic->ic_nchans = saved;
    table().ctl_by_country.clear();
}

}  // namespace
}  // namespace ndis_test
