// The roles' set OIDs as the operating system and the PAL send them, through
// the miniport's OID entry: the group owner's start channel and the group
// start parameters against the Wi-Fi Direct device's hint, the Wi-Fi Direct
// records with their header and length rules, the additional elements over
// every Wi-Fi Direct port, listen state and discovery, the BT-AMP records,
// the application elements and the vendor-element watch.
#include <cstring>
#include <optional>
#include <vector>

#include "kdl/os/win_nwf/kdl_os.h"
#include "ndis/extap/ap_main.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/mp_scan.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Writes a field of a record at any offset, aligned or not. The caller keeps off + 4 within the
// vector.
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// An NDIS record: header {0x80, revision, size} and zeros to length.
std::vector<UCHAR> record(ULONG length, USHORT size, UCHAR type = 0x80, UCHAR revision = 1)
{
    // The size in the header is given apart from the length of the buffer, since a record's fixed
    // part may be followed by elements, and a test may want the two to disagree. Below 4 bytes
    // there is no room for a header and only zeros are returned.
    std::vector<UCHAR> b(length, 0);
    if (length >= 4) {
        b[0] = type;
        b[1] = revision;
        b[2] = (UCHAR)size;
        b[3] = (UCHAR)(size >> 8);
    }
    return b;
}

// Two ways lead to the code under test. send() goes through the miniport's OID entry with its
// gates on port and OID, and the counts are then read from the request. Other tests call a handler
// directly with their own counts, to reach a check that a gate would hide or to look at one
// handler alone.
class RoleSets : public ExtraPortsTest {
protected:
    // A Wi-Fi Direct device port needs its listen channel on the radio.
    void SetUp() override
    {
        // The base fixture comes first: it creates the station port whose radio the channels are
        // put on.
        ExtraPortsTest::SetUp();
        channels_.emplace((ieee80211_radio*)port_->DeviceHandle);
    }
    void TearDown() override
    {
        // Let go while the radio they were set up on is still there, which is no longer certain
        // after the base teardown.
        channels_.reset();
        ExtraPortsTest::TearDown();
    }
    // Optional because the radio is known only once SetUp has run, not when the fixture is
    // constructed.
    std::optional<SocialChannels> channels_;
    NDIS_STATUS send(ULONG oid, std::vector<UCHAR>& b, ULONG port_number = 0)
    {
        // The request is kept in a member because read() and needed() take their counts from it
        // after the call. Each send() replaces the counts of the one before.
        request_ = set(oid, b.data(), (ULONG)b.size(), port_number);
        return MPOidRequest(a_, &request_);
    }
    ULONG read() const { return request_.DATA.SET_INFORMATION.BytesRead; }
    ULONG needed() const { return request_.DATA.SET_INFORMATION.BytesNeeded; }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }

    NDIS_OID_REQUEST request_{};
};

/* ---- the group owner's start channel ------------------------------------------------------------------- */

struct GoChannelCase {
    // The hint's age is given in seconds and turned into a timestamp when the test runs, so the
    // table does not depend on the clock.
    const char* desc;
    ULONG hint_channel;
    ULONG hint_age_s;
    bool marked;
    ULONG preferred;              // the radio's preferred group-owner channel
    ULONG expected;               // the start channel stored, 0: none
};

class GroupOwnerChannel : public RoleSets, public ::testing::WithParamInterface<GoChannelCase> {};

TEST_P(GroupOwnerChannel, AFreshHintWinsThenThePortManagerAndAChannelTheRadioLacksIs11)
{
    const GoChannelCase& c = GetParam();
    MP_PORT* go = add_port(MP_PORT_TYPE_AP);
    // The port is added as a plain access point and only then given the group-owner type. It gets
    // its old type back at the end, before the fixture removes it.
    go->PortType = MP_PORT_TYPE_WFD_GO;
    // The radio's channels by number (2412 is 1, 2437 is 6, 5180 is 36), all active.
    ieee80211_radio* ic = radio();
    // The test renumbers the radio's channels and rewrites the map of active ones, so both are
    // saved and restored.
    std::vector<ieee80211_chan> saved_channels(ic->ic_channels, ic->ic_channels + ic->ic_nchans);
    uint8_t saved_active[32];
    std::memcpy(saved_active, ic->ic_chan_active, 32);
    std::memset(ic->ic_chan_active, 0, 32);
    for (int i = 0; i < ic->ic_nchans; i++) {
        ieee80211_chan& ch = ic->ic_channels[i];
        ch.ic_ieee = (uint8_t)(ch.ic_freq < 5000 ? (ch.ic_freq - 2407) / 5 : (ch.ic_freq - 5000) / 5);
        // One bit per channel number, eight to a byte: channel 36 is bit 4 of byte 4. The map was
        // cleared before the loop, so a number the radio does not have, such as 13, stays unset.
        ic->ic_chan_active[ch.ic_ieee / 8] |= (uint8_t)(1u << (ch.ic_ieee % 8));
    }
    a_->GoChannelHintEnable = 1;
    a_->GoChannelHint = (UCHAR)c.hint_channel;
    a_->GoChannelHintClass = 81;
    // The age is widened before it is multiplied, so the product in milliseconds is worked out in
    // 64 bits. With the lifetime of 60 s set below, a hint of 30 s is fresh and one of 61 s is
    // stale.
    a_->GoChannelHintTimeMs = os_get_timestamp_ms() - (ULONGLONG)c.hint_age_s * 1000;
    radio()->ic_p2p_go_hint_lifetime = 60;
    radio()->ic_p2p_go_pref_chan = (uint8_t)c.preferred;
    // A port marked by group start parameters does not take the hint: the marked row has a fresh
    // hint of 6 and still expects nothing stored.
    ApOf(go)->GroupStartParamsGiven = c.marked;
    // Cleared so that a 0 found afterwards means that the start stored no channel.
    ApOf(go)->PreferredChannel = 0;
    // The start itself runs on; only the channel stored for it is looked at.
    MpStartApRequest(go, nullptr, 0, &request_.DATA.SET_INFORMATION.BytesRead,
                     &request_.DATA.SET_INFORMATION.BytesNeeded);
    EXPECT_EQ(c.expected, ApOf(go)->PreferredChannel);
    if (c.expected) {
        // The band follows from the channel: 1 for numbers below 14 and 0 for those above. It is
        // checked only where a channel was stored.
        EXPECT_EQ(c.expected < 14 ? 1u : 0u, ApOf(go)->PreferredBand);
    }
    a_->GoChannelHintEnable = 0;
    go->PortType = MP_PORT_TYPE_AP;
    std::copy(saved_channels.begin(), saved_channels.end(), ic->ic_channels);
    std::memcpy(ic->ic_chan_active, saved_active, 32);
}

// No station is associated: the port manager offers nothing, so the radio's
// preferred channel stands (kind 0).
const GoChannelCase kGoChannelCases[] = {
    {"30 s old hint of 6", 6, 30, false, 1, 6},
    {"61 s old hint: the port manager's choice", 6, 61, false, 1, 1},
    {"a channel the radio lacks", 11 + 2, 30, false, 1, 11},
    {"marked by group start parameters", 6, 30, true, 1, 0},
    {"no hint, no preferred channel", 0, 0, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, GroupOwnerChannel, ::testing::ValuesIn(kGoChannelCases));

TEST_F(RoleSets, AStartWithTheRadioOffIsRefusedBeforeTheStateIsLookedAt)
{
    MP_PORT* ap = add_port(MP_PORT_TYPE_AP);
    // Two reasons to refuse are set up at once, a port already running and a radio that is off.
    // The first call shows which one is reported, and the second, with the radio on again, shows
    // that the state alone refuses too.
    ap->PortState = MP_PORT_STATE_OP;
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    std::vector<UCHAR> none;
    ULONG read = 5, needed = 5;
    EXPECT_EQ((NDIS_STATUS)0xC0232002, MpStartApRequest(ap, none.data(), 0, &read, &needed));
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ((NDIS_STATUS)0xC0000184, MpStartApRequest(ap, none.data(), 0, &read, &needed));
    // The port never really started, so the state is put back before the fixture takes it down.
    ap->PortState = MP_PORT_STATE_INIT;
}

struct GroupStartCase {
    const char* desc;
    ULONG asked;
    bool hint_enabled;
    ULONG hint_channel, hint_age_s;
    ULONG channel;
    bool marked;
};

class GroupStart : public RoleSets, public ::testing::WithParamInterface<GroupStartCase> {};

TEST_P(GroupStart, AFreshDifferentHintReplacesTheAskedChannelAndMarksThePort)
{
    const GroupStartCase& c = GetParam();
    MP_PORT* go = add_port(MP_PORT_TYPE_AP);
    go->PortType = MP_PORT_TYPE_WFD_GO;
    // The hint belongs to the adapter and not to the port, so it is set here for the group owner
    // and switched off again at the end, or it would reach a later start.
    a_->GoChannelHintEnable = c.hint_enabled;
    a_->GoChannelHint = (UCHAR)c.hint_channel;
    a_->GoChannelHintClass = 81;
    a_->GoChannelHintTimeMs = os_get_timestamp_ms() - (ULONGLONG)c.hint_age_s * 1000;
    std::vector<UCHAR> b = record(10, 10);
    b[7] = 115;
    // The channel asked for is the byte at offset 8, inside the 10 bytes that the header names as
    // the record's size.
    b[8] = (UCHAR)c.asked;
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetWfdGroupStartParameters(go, b.data(), 10, &read, &needed));
    EXPECT_EQ(10u, read);
    EXPECT_EQ(c.channel, ApOf(go)->PreferredChannel);
    EXPECT_EQ(c.channel < 14 ? 1u : 0u, ApOf(go)->PreferredBand);
    // In these rows the mark goes with the hint being enabled, not with its being used: the stale
    // hint leaves the asked 36 in place and still marks the port, while the disabled one gives the
    // same channel without a mark.
    EXPECT_EQ(c.marked ? 1u : 0u, ApOf(go)->GroupStartParamsGiven);
    a_->GoChannelHintEnable = 0;
    go->PortType = MP_PORT_TYPE_AP;
}

const GroupStartCase kGroupStartCases[] = {
    {"36 with a 10 s hint of 1", 36, true, 1, 10, 1, true},
    {"a 61 s hint is stale", 36, true, 1, 61, 36, true},
    {"hint disabled", 36, false, 1, 10, 36, false},
    {"the hint asked for", 1, true, 1, 10, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Table, GroupStart, ::testing::ValuesIn(kGroupStartCases));

TEST_F(RoleSets, GroupStartParametersNeedTheirHeader)
{
    // The header names 9 bytes where the record takes 10, so it is refused although the buffer
    // itself is long enough.
    std::vector<UCHAR> b = record(10, 9);
    // The count starts at 3, so the 0 expected below has to be written by the handler.
    ULONG read = 3, needed = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpSetWfdGroupStartParameters(port_, b.data(), 10, &read, &needed));
    EXPECT_EQ(0u, read);
}

/* ---- Wi-Fi Direct additional elements over the ports ------------------------------------------------------- */

TEST_F(RoleSets, AdditionalElementsGoToEveryWiFiDirectPortAndTheLastAnswers)
{
    // A fixed part of 28 bytes with 12 bytes of elements behind it. The fixed part holds offset
    // and length pairs, and the offsets count from the start of the record.
    std::vector<UCHAR> b = record(40, 28);
    put32(b, 4, 28);   // beacon elements at 28, 12 bytes
    put32(b, 8, 12);
    // The station's gate refuses Wi-Fi Direct OIDs: the dispatcher alone
    // meets an adapter without Wi-Fi Direct ports.
    ULONG r = 0, n = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpSetOidDispatch(port_, OID_DOT11_WFD_ADDITIONAL_IE, b.data(), 40, &r, &n));
    // The client port takes the request elements on its vap, the device port
    // in its protocol object.
    MP_PORT* client = add_port(MP_PORT_TYPE_WFD_CLIENT);
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    // Two pairs may name the same bytes: the beacon and the default request elements share the
    // area at 28.
    put32(b, 20, 28);   // and the same as default request elements
    put32(b, 24, 12);
    // Each byte holds its own offset, so a copy taken from the wrong place or with the wrong
    // length would not compare equal.
    for (ULONG i = 28; i < 40; i++)
        b[i] = (UCHAR)i;
    // The request names one port number, yet the client and the device port both have the elements
    // afterwards.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, send(OID_DOT11_WFD_ADDITIONAL_IE, b, 1));
    EXPECT_EQ(40u, read());
    plat::run_for_ms(1);   // the device's request elements go through its machine
    ieee80211_p2p_prot* prot = WfdProtocolOf(device);
    const std::vector<UCHAR> request(b.begin() + 28, b.end());
    EXPECT_EQ(request, std::vector<UCHAR>(prot->probe_req_ie, prot->probe_req_ie + prot->probe_req_ie_len));
    std::vector<uint8_t> stored(64, 0);
    uint32_t got = 0;
    // Kind 0 fetches the probe-request elements of the vap, and the length comes back separately.
    // The vector is then cut to it so that the comparison covers the length as well.
    wlan_mlme_get_appie(client->Vap, 0, stored.data(), &got, (uint32_t)stored.size());
    stored.resize(got);
    EXPECT_EQ(request, stored) << "the client's probe requests";
}

struct AreaCase {
    const char* desc;
    ULONG offset, length;         // the probe-response area
    NDIS_STATUS status;
    ULONG needed;
};

class AdditionalIeAreas : public RoleSets, public ::testing::WithParamInterface<AreaCase> {};

// The handler is called on the device port directly, so the statuses and the size asked for are
// its own.
TEST_P(AdditionalIeAreas, EachAreaEndsInsideTheBufferWithoutWrap)
{
    const AreaCase& c = GetParam();
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    std::vector<UCHAR> b = record(40, 28);
    // Only the probe-response pair, at 12 and 16, is filled in. The other pairs stay at zero,
    // which the handler accepts as no elements.
    put32(b, 12, c.offset);
    put32(b, 16, c.length);
    for (ULONG i = 28; i < 40; i++)
        b[i] = 0xDD;
    ULONG read = 0, needed = 0;
    EXPECT_EQ(c.status, MpSetWfdAdditionalIe(device, b.data(), 40, &read, &needed));
    EXPECT_EQ(c.needed, needed);
    std::vector<uint8_t> stored(64, 0);
    uint32_t n = 0;
    // Kind 2 fetches the probe-response elements. After a refusal the length must be 0, so nothing
    // of a bad area may have been stored.
    wlan_mlme_get_appie(device->Vap, 2, stored.data(), &n, (uint32_t)stored.size());
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? 12u : 0u, n) << "the probe-response elements stored";
}

// 28 + 12 = 40 ends exactly at the buffer's end and passes. 28 + 13 = 41 is past it, and 41 is the
// size asked for. 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, which would look as if it lay
// inside; this is bad data, with no size asked for, because no larger buffer would help.
const AreaCase kAreaCases[] = {
    {"inside", 28, 12, NDIS_STATUS_SUCCESS, 0},
    {"past the end", 28, 13, NDIS_STATUS_INVALID_LENGTH, 41},
    {"offset and length wrap", 0xFFFFFFF0u, 0x20, NDIS_STATUS_INVALID_DATA, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, AdditionalIeAreas, ::testing::ValuesIn(kAreaCases));

/* ---- group formation ------------------------------------------------------------------------------------------- */

struct FormationCase {
    const char* desc;
    ULONG oid;
    // ies_at is where the record keeps the offset and length of its elements. In each row this
    // pair is the last field, so size is ies_at + 8.
    ULONG size, ies_at;
    UCHAR type;
    ULONG ies_offset, ies_length;
    ULONG length;                 // the buffer
    NDIS_STATUS status;
    ULONG read, needed;
};

class GroupFormation : public RoleSets, public ::testing::WithParamInterface<FormationCase> {};

TEST_P(GroupFormation, TheRecordAndItsElementsLieInTheBuffer)
{
    const FormationCase& c = GetParam();
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    std::vector<UCHAR> b = record(c.length, (USHORT)c.size, c.type);
    // The pair is written only where the buffer has room for it, so a shorter case could be added
    // without writing past the end.
    if (c.length >= c.ies_at + 8) {
        put32(b, c.ies_at, c.ies_offset);
        put32(b, c.ies_at + 4, c.ies_length);
    }
    EXPECT_EQ(c.status, send(c.oid, b, 1));
    EXPECT_EQ(c.read, read());
    EXPECT_EQ(c.needed, needed());
    // A request that passed is still in flight when the call returns, as the status says that an
    // indication will follow. A refused one must leave no trace on the port.
    EXPECT_EQ(c.status == NDIS_STATUS_INDICATION_REQUIRED, WfdOf(device)->InFlight != nullptr)
        << "only a request that passed reaches the protocol object";
}

constexpr ULONG kGoNeg = OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST;
// The three requests share their rules and differ in the size of the fixed part. An offset of 36
// with 5 bytes ends at 41 of 40, and 41 is asked for. 0xFFFFFFFF + 2 wraps to 1 and is refused as
// bad data. The invitation carries no elements: an offset equal to the end of the buffer is fine
// when the length is 0.
const FormationCase kFormationCases[] = {
    {"negotiation", kGoNeg, 36, 28, 0x80, 36, 4, 40, NDIS_STATUS_INDICATION_REQUIRED, 40, 0},
    {"header type 0x81", kGoNeg, 36, 28, 0x81, 36, 4, 40, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"elements past the end", kGoNeg, 36, 28, 0x80, 36, 5, 40, NDIS_STATUS_INVALID_LENGTH, 0, 41},
    {"elements wrap", kGoNeg, 36, 28, 0x80, 0xFFFFFFFFu, 2, 40, NDIS_STATUS_INVALID_DATA, 0, 0},
    {"invitation", OID_DOT11_WFD_SEND_INVITATION_REQUEST, 88, 80, 0x80, 88, 0, 88, NDIS_STATUS_INDICATION_REQUIRED, 88, 0},
    {"provision discovery", OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, 76, 68, 0x80, 76, 2, 78,
     NDIS_STATUS_INDICATION_REQUIRED, 78, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, GroupFormation, ::testing::ValuesIn(kFormationCases));

TEST_F(RoleSets, SecondaryDeviceTypesNeedEveryTypeAndTheirCountMayNotWrap)
{
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    // The count is at offset 4 and the types start at 12, 8 bytes each. The 20 bytes hold one
    // type, and the two announced first need 12 + 2 x 8 = 28.
    std::vector<UCHAR> b = record(20, 12);
    put32(b, 4, 2);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MpSetWfdSecondaryDeviceTypes(device, b.data(), 20, &read, &needed));
    EXPECT_EQ(28u, needed);
    // With the product wrapped to 0 the record would seem to need just 12 bytes and would pass a
    // plain length check, with a count far beyond the buffer.
    put32(b, 4, 0x20000000);   // 8 x the count wraps to 0
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpSetWfdSecondaryDeviceTypes(device, b.data(), 20, &read, &needed));
    put32(b, 4, 1);
    b[12] = 1;   // category 1
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetWfdSecondaryDeviceTypes(device, b.data(), 20, &read, &needed));
    EXPECT_EQ(20u, read);
    EXPECT_EQ(1, WfdProtocolOf(device)->num_sec_dev_types);
}

/* ---- listen state and discovery ------------------------------------------------------------------------------- */

struct ListenCase {
    const char* desc;
    ULONG value;
    NDIS_STATUS status;
    bool listening;
};

class ListenState : public RoleSets, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenState, OnlyTheThreeDiscoverabilityValuesAreTaken)
{
    const ListenCase& c = GetParam();
    // A new port that is not yet listening, so the refused value 8 is seen to leave the state as
    // it was.
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    std::vector<UCHAR> b(4, 0);
    put32(b, 0, c.value);
    // The value is the whole request, without an NDIS header in front.
    EXPECT_EQ(c.status, send(OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, b, 1));
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? 4u : 0u, read()) << "a refused value is not read";
    EXPECT_EQ(c.listening, WfdIsListening(device) != FALSE);
}

const ListenCase kListenCases[] = {
    {"not discoverable", 0, NDIS_STATUS_SUCCESS, false},
    {"automatic", 16, NDIS_STATUS_SUCCESS, true},
    {"high", 24, NDIS_STATUS_SUCCESS, true},
    {"8", 8, NDIS_STATUS_INVALID_PARAMETER, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ListenState, ::testing::ValuesIn(kListenCases));

TEST_F(RoleSets, AnAcceptedDiscoveryAsksForTheIndicationAndARadioOffIsRefused)
{
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    // The discover type is the word at offset 4. The other fields stay at zero, and the same
    // buffer serves all three attempts, so only the type and the radio explain the different
    // answers.
    std::vector<UCHAR> b(36, 0);
    put32(b, 4, 7);   // no such discover type
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, send(OID_DOT11_WFD_DISCOVER_REQUEST, b, 1));
    EXPECT_FALSE(WfdIsDiscovering(device));
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    put32(b, 4, 1);   // scan only
    ULONG bytes_read = 0, needed = 0;
    // Called directly on the handler, with a type that is accepted further down. The refusal is
    // therefore due to the radio alone, and no discovery may have begun.
    EXPECT_EQ((NDIS_STATUS)0xC0232002, MpSetWfdDiscoverRequest(device, b.data(), 36, &bytes_read, &needed));
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
    EXPECT_FALSE(WfdIsDiscovering(device));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, send(OID_DOT11_WFD_DISCOVER_REQUEST, b, 1));
    EXPECT_EQ(36u, read());
    EXPECT_TRUE(WfdIsDiscovering(device));
    // The recording device layer holds the probe requests sent until told.
    PortStop(device);
    // The order matters: the stop comes first, then 10 ms for the port's work to run, and only
    // then are the held frames completed, so that none is still outstanding at teardown.
    plat::run_for_ms(10);
    dev().complete_all_tx();
}

/* ---- BT-AMP ------------------------------------------------------------------------------------------------------- */

struct AmpCase {
    const char* desc;
    ULONG state;
    // Adapter flags that are set for the one call and cleared right after it.
    LONG flags;
    NDIS_STATUS status;
    bool added;
};

class AmpAddPeer : public RoleSets, public ::testing::WithParamInterface<AmpCase> {};

TEST_P(AmpAddPeer, APeerIsAddedOnlyToARunningPortOfAWorkingRadio)
{
    const AmpCase& c = GetParam();
    // The fixture's station port is borrowed and its state field set directly, without starting
    // it, so the old value is put back before anything is checked.
    const ULONG saved = port_->PortState;
    port_->PortState = c.state;
    MpAtomicModifyFlags(a_, c.flags, 0);
    // Six address bytes and one more byte, 7 in all, the exact length of the request.
    std::vector<UCHAR> b = {1, 2, 3, 4, 5, 6, 9};
    ULONG read = 0, needed = 0;
    EXPECT_EQ(c.status, MpSetAmpAddPeer(port_, b.data(), 7, &read, &needed));
    MpAtomicModifyFlags(a_, 0, c.flags);
    port_->PortState = saved;
    EXPECT_EQ(7u, read) << "read before the state is looked at";
    // Whether the peer was added is seen from the calls that reached the port: one on success,
    // none after a refusal.
    EXPECT_EQ(c.added ? 1u : 0u, mp().count("Amp11AddPeer"));
}

// The three rows with a flag use a running port, so the flag alone explains the refusal. Each flag
// has a status of its own, which tells a caller why the peer was not taken.
const AmpCase kAmpCases[] = {
    {"INIT", MP_PORT_STATE_INIT, 0, NDIS_STATUS_INVALID_DEVICE_STATE, false},
    {"halting", MP_PORT_STATE_OP, (LONG)MP_ADAPTER_HALTING, NDIS_STATUS_DOT11_MEDIA_IN_USE, false},
    {"hardware failure", MP_PORT_STATE_OP, (LONG)MP_ADAPTER_HARDWARE_FAILURE, NDIS_STATUS_HARD_ERRORS, false},
    {"radio off", MP_PORT_STATE_OP, (LONG)MP_ADAPTER_RADIO_OFF, (NDIS_STATUS)0xC0232002, false},
    {"running", MP_PORT_STATE_OP, 0, NDIS_STATUS_SUCCESS, true},
};
INSTANTIATE_TEST_SUITE_P(Table, AmpAddPeer, ::testing::ValuesIn(kAmpCases));

TEST_F(RoleSets, AnAmpPeerNeedsItsSevenBytes)
{
    // One byte short. Unlike a refusal for the port's state, this one reports nothing as read.
    std::vector<UCHAR> b(6, 0);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MpSetAmpAddPeer(port_, b.data(), 6, &read, &needed));
    EXPECT_EQ(7u, needed);
    EXPECT_EQ(0u, read);
}

/* ---- application elements and the vendor-element watch ----------------------------------------------------------- */

TEST_F(RoleSets, ApplicationElementsMustLieInTheBuffer)
{
    // Frame kind 1, 4 element bytes: a 12-byte buffer holds them, 11 does not.
    std::vector<UCHAR> b = {0, 0, 0, 0, 0, 0, 1, 4, 221, 2, 0x00, 0x0A};
    ULONG read = 0, needed = 0;
    // The header takes 8 bytes and its last byte announces 4 more, so 12 are needed. The buffer
    // really has 12, and only the length passed in is shortened.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MpSetAppIePrivate(port_, b.data(), 11, &read, &needed));
    EXPECT_EQ(12u, needed);
    // Seven bytes do not reach the length byte at offset 7, so the number of elements is unknown
    // and just the header's 8 bytes are asked for.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MpSetAppIePrivate(port_, b.data(), 7, &read, &needed));
    EXPECT_EQ(8u, needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetAppIePrivate(port_, b.data(), 12, &read, &needed));
    EXPECT_EQ(12u, read) << "the header and the elements it announces";
    EXPECT_NE(nullptr, port_->AppIeHandle);
}

TEST_F(RoleSets, TheVendorWatchArmsTheVapsRecordWhichGoesWithThePort)
{
    // A port of its own, not the fixture's, because the test ends by dropping it to see the record
    // go.
    MP_PORT* station = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_STA, &station));
    std::vector<UCHAR> b = {0x00, 0x0A, 0x4B};
    ULONG read = 0, needed = 0;
    // Too short for the 3 bytes to watch for. The call still allocates the record before it
    // refuses, but leaves it unarmed, as the next checks show.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MpSetVendorIeWatch(station, b.data(), 2, &read, &needed));
    EXPECT_EQ(3u, needed);
    ieee80211_vendor_ie_capture* r = MpGetVendorIeRecord(station->Vap);
    ASSERT_NE(nullptr, r) << "allocated on first use";
    EXPECT_EQ(0u, r->armed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetVendorIeWatch(station, b.data(), 3, &read, &needed));
    EXPECT_EQ(3u, read);
    EXPECT_EQ(1u, r->armed);
    EXPECT_EQ(0, std::memcmp(r->oui, b.data(), 3));
    // Asking for a record again gives back the armed one. A second allocation would lose the watch
    // and leave the first record without an owner.
    EXPECT_EQ(r, MpAllocVendorIeRecord(station->Vap)) << "one record per vap";
    drop_port(station);   // a record left behind shows as a leak
}

}  // namespace
}  // namespace ndis_test
