// The NIC-specific extension's own command handlers, sent as the operating
// system sends them: a method request of the extension's OID to the
// miniport's OID entry, the command in the long form. The roam command, the
// diagnostic log, the linked port's channel list, the hotspot element, the
// power-save value, the Wi-Fi Direct device query over the ports, the
// soft-AP request, the CCX offer and a soft AP's own queued requests.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_services.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Length of the long form's header. Offsets into buffer_ add it, while room and payload lengths
// leave it out.
constexpr ULONG kHead = 24;

// Copying matters here: the channel list packs its entries 11 bytes apart, so their 32-bit fields
// fall on odd addresses.
uint32_t u32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Sends commands through MPOidRequest, so the request's own counters are checked along with the
// handler's work. Tests may change the radio's settings, the port's type and links, and the
// soft-AP feature; TearDown puts these back.
class NicHandlers : public OidTest {
protected:
    void SetUp() override
    {
        // The base comes first because it provides the port that the next lines read.
        OidTest::SetUp();
        saved_config_ = radio()->ic_config;
        saved_features_ = radio()->ic_feature_flags;
        saved_type_ = port_->PortType;
    }
    void TearDown() override
    {
        // Done here as well as in some test bodies, since a failed ASSERT leaves a body early. It
        // has to precede the base's tear-down, which still finds the port and the radio in use.
        radio()->ic_config = saved_config_;
        radio()->ic_feature_flags = saved_features_;
        port_->PortType = saved_type_;
        port_->P2pDevicePort = nullptr;
        port_->SoftApRole = 0;
        a_->FeatureF5 = 0;
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    void wfd() { radio()->ic_feature_flags |= IEEE80211_FEAT_P2P; }
    // One command through the OID entry: the request's counters kept, the
    // long form's header written back.
    NDIS_STATUS command(ULONG direction, ULONG code, const std::vector<UCHAR>& payload, ULONG room = 0)
    {
        ULONG input = 0;
        // NicLongForm returns a buffer that includes room for the answer and reports the input
        // length apart, so the request can state both.
        buffer_ = NicLongForm(direction, code, payload, room, &input);
        // The request is built on buffer_'s storage. Both are members so that they outlive the
        // call and can be read after it.
        request_ = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, buffer_.data(), input, (ULONG)buffer_.size());
        return MPOidRequest(a_, &request_);
    }
    // These two read the request, not the long form's header, so a test can tell the two reports
    // apart.
    ULONG written() const { return request_.DATA.METHOD_INFORMATION.BytesWritten; }
    ULONG needed() const { return request_.DATA.METHOD_INFORMATION.BytesNeeded; }

    std::vector<UCHAR> buffer_;
    NDIS_OID_REQUEST request_{};
    ieee80211_reg_params saved_config_{};
    uint32_t saved_features_ = 0;
    MP_PORT_TYPE saved_type_ = 0;
};

/* ---- the roam command -------------------------------------------------------------------------------- */

struct RoamCase {
    const char* desc;
    bool hotspot;
    std::vector<UCHAR> payload;
    MP_PORT_TYPE type;
    NDIS_STATUS status;
    ULONG needed;
    UCHAR forced;                 // the station's forced-roam flag after it
};

class RoamCommand : public NicHandlers, public ::testing::WithParamInterface<RoamCase> {};

TEST_P(RoamCommand, OnlyAStationWithHotspotRoamsOnTheCompanionsWord)
{
    const RoamCase& c = GetParam();
    radio()->ic_config.rp_hotspot = c.hotspot;
    port_->PortType = c.type;
    // The start values 7 and 9 are marks. A refused command leaves both, a zero byte changes the
    // flag to 0 and keeps the count, and a nonzero byte sets the flag to 1 and clears the count.
    StaOf(port_)->ForcedRoam = 7;
    port_->Vap->iv_roam_count = 9;
    EXPECT_EQ(c.status, command(0, 0xFFB50003, c.payload));
    EXPECT_EQ(c.needed, needed());
    EXPECT_EQ(0u, written());
    EXPECT_EQ(c.forced, StaOf(port_)->ForcedRoam);
    EXPECT_EQ(c.forced == 1 ? 0 : 9, port_->Vap->iv_roam_count);
}

// needed is 1 in every row, even after success. In the last row the status and the effect part
// ways: the command returns failure, yet the flag is 1 and the roam count 0.
const RoamCase kRoamCases[] = {
    {"hotspot off", false, {1}, MP_PORT_TYPE_STA, NDIS_STATUS_FAILURE, 1, 7},
    {"no byte", true, {}, MP_PORT_TYPE_STA, NDIS_STATUS_INVALID_LENGTH, 1, 7},
    {"not a station", true, {1}, MP_PORT_TYPE_AP, NDIS_STATUS_INVALID_DATA, 1, 7},
    {"zero clears the request", true, {0}, MP_PORT_TYPE_STA, NDIS_STATUS_SUCCESS, 1, 0},
    // Not connected: the roam itself fails, the request stays for the next decision.
    {"nonzero roams", true, {1}, MP_PORT_TYPE_STA, NDIS_STATUS_FAILURE, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, RoamCommand, ::testing::ValuesIn(kRoamCases));

/* ---- the diagnostic log --------------------------------------------------------------------------------- */

TEST_F(NicHandlers, TheDiagnosticLogRecordCountsItsHeadAndAskedForMoreStillSucceeds)
{
    auto& t = kel_fake::fake_dev().table;
    // What the fake reports for one read: 4 bytes delivered and 30 needed. The handler reads
    // twice, so the sums below are 8 and 60.
    t.diag_written = 4;
    t.diag_needed = 30;

    // Below the record's 16 bytes.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, command(0, 0xFF500002, {}, 15));
    EXPECT_EQ(16u, needed());
    EXPECT_TRUE(kel_fake::fake_dev().only("pktlog_hook_request_b").empty());

    // The whole log fits: two reads of 4 bytes behind the 12-byte head.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0, 0xFF500002, {}, 40));
    // Here the count leaves out the 24-byte header: 4 + 4 bytes of log and the 12-byte head give
    // 20. The word at offset 4 of the head counts the log alone, 8.
    EXPECT_EQ(8u + 12u, written());
    EXPECT_EQ((std::vector<UCHAR>{0x80, 1, 16, 0}), std::vector<UCHAR>(buffer_.begin() + kHead, buffer_.begin() + kHead + 4));
    EXPECT_EQ(8u, u32(buffer_, kHead + 4));
    const auto reads = kel_fake::fake_dev().only("pktlog_hook_request_b");
    ASSERT_EQ(2u, reads.size());
    // 40 - 12 = 28 bytes are offered first, then 28 - 4 = 24 after the first read has used four.
    EXPECT_EQ(28u, reads[0].args[1]) << "the room behind the head";
    EXPECT_EQ(24u, reads[1].args[1]);

    // The log is larger than the buffer: success, with what the log needs.
    t.diag_answers = {0, 0x80000005};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0, 0xFF500002, {}, 40));
    EXPECT_EQ(60u, u32(buffer_, kHead + 8)) << "both reads' needs";
    EXPECT_EQ(60u + 12u, needed());
    EXPECT_EQ(12u, written());
}

/* ---- the linked port's channel list ------------------------------------------------------------------------ */

TEST_F(NicHandlers, TheChannelListTellsTheWholeNeedWhenTheActiveChannelsDoNotFit)
{
    wfd();
    // The port is its own linked port, which satisfies the gate; TearDown cuts the link.
    port_->P2pDevicePort = port_;
    std::vector<ieee80211_chan*> active(256);
    const int32_t count = wlan_get_channel_list(radio(), 0, active.data(), 256);
    ASSERT_GT(count, 2) << "the fixture's radio has more channels than two entries hold";

    // 30 bytes: room for two entries.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, command(0, 0xFFA50029, {}, 30));
    // The need is computed from all the radio's channels, not just the active ones the list would
    // hold, so it can exceed what a full answer takes. Ten channels would give 110 + 8 + 24 = 142.
    EXPECT_EQ((ULONG)radio()->ic_nchans * 11 + 8 + kHead, needed());
    EXPECT_EQ(kHead, written()) << "the payload offset, as the companions read it";

    // Exactly the head and the active channels, which shows that the stated need is not the least
    // that works.
    const ULONG room = 8 + 11 * (ULONG)count;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0, 0xFFA50029, {}, room));
    EXPECT_EQ(room + kHead, written());
    const UCHAR* r = buffer_.data() + kHead;
    // Two 16-bit values in one word: the head's 8 bytes in the low half and the 11 bytes of an
    // entry in the high half.
    EXPECT_EQ(8u | 11u << 16, u32(buffer_, kHead));
    EXPECT_EQ((uint32_t)count, u32(buffer_, kHead + 4));
    for (int32_t i = 0; i < count; i++) {
        // An entry is packed without padding: frequency in two bytes at 0, flags in four at 2,
        // channel number in one at 6 and phy mode in four at 7, which makes 11. The order follows
        // wlan_get_channel_list.
        const UCHAR* e = r + 8 + 11 * i;
        EXPECT_EQ(wlan_channel_frequency(active[i]), e[0] | e[1] << 8) << i;
        EXPECT_EQ(ieee80211_chan_get_flags(active[i]), u32(buffer_, kHead + 8 + 11 * i + 2)) << i;
        EXPECT_EQ(wlan_chan_ieee_number(active[i]), e[6]) << i;
        EXPECT_EQ((uint32_t)ieee80211_chan_phymode(active[i]), u32(buffer_, kHead + 8 + 11 * i + 7)) << i;
    }
}

/* ---- the hotspot element ---------------------------------------------------------------------------------- */

struct HotspotCase {
    const char* desc;
    MP_PORT_TYPE type;
    bool hotspot;
    bool set;
};

// Runs the element command for each mix of port type and hotspot setting; set tells whether the
// vap must hold the element afterwards.
class HotspotIe : public NicHandlers, public ::testing::WithParamInterface<HotspotCase> {};

TEST_P(HotspotIe, OnlyAStationWithHotspotTakesTheElement)
{
    const HotspotCase& c = GetParam();
    port_->PortType = c.type;
    radio()->ic_config.rp_hotspot = c.hotspot;
    ieee80211_ie_buf& stored = port_->Vap->iv_hs_ie;
    // Emptied first, so that a length found afterwards comes from this command.
    stored.length = 0;
    const std::vector<UCHAR> element = {221, 3, 0x50, 0x6F, 0x9A};
    // Success is returned even when the element is ignored, so only the stored length tells
    // whether it was taken.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(1, 0xFFB50000, element));
    // An ASSERT, since the comparison below relies on this length. The whole element is kept, its
    // two leading bytes included: 2 + 3 = 5.
    ASSERT_EQ(c.set ? element.size() : 0u, stored.length);
    if (c.set) {
        EXPECT_EQ(element, std::vector<UCHAR>(stored.ie, stored.ie + stored.length));
    }
}

const HotspotCase kHotspotCases[] = {
    {"access point", MP_PORT_TYPE_AP, true, false},
    {"station without hotspot", MP_PORT_TYPE_STA, false, false},
    {"station", MP_PORT_TYPE_STA, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, HotspotIe, ::testing::ValuesIn(kHotspotCases));

/* ---- the power-save value ------------------------------------------------------------------------------------ */

struct PowerCase {
    // role_answer is what the client's power save is made to say, status what the command must
    // return. A refusal is staged by taking the vap's power-save object away.
    const char* desc;
    MP_PORT_TYPE type;
    std::vector<UCHAR> payload;
    NDIS_STATUS role_answer;
    NDIS_STATUS status;
    ULONG word;                   // the adapter's power-save mode word after it (started at 5)
};

class PowerSave : public NicHandlers, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerSave, TheAdapterWordFollowsAnAcceptedValue)
{
    const PowerCase& c = GetParam();
    wfd();
    // A client type is a real client port in the default port's place; its
    // station power save refuses when the vap has none.
    MP_PORT* client = nullptr;
    void* power = nullptr;
    if (c.type == MP_PORT_TYPE_WFD_CLIENT || c.type == MP_PORT_TYPE_SECONDARY_STA) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(c.type, &client));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(client));
        PortRelease(client);
        // The command is addressed to the adapter's default port, so the client takes the first
        // slot while it runs.
        a_->PortList[0] = client;
        // Kept because the refusal row overwrites the pointer; it must be back in the vap before
        // the port is stopped.
        power = client->Vap->iv_pwrsave_sta;
        if (c.role_answer != NDIS_STATUS_SUCCESS)
            client->Vap->iv_pwrsave_sta = nullptr;
    } else {
        // Other types need no port of their own: the fixture's port is relabelled, and TearDown
        // restores its type.
        port_->PortType = c.type;
    }
    // No accepted row ends at 5, so finding 5 afterwards means the word was left alone.
    a_->PowerSaveModeWord = 5;
    EXPECT_EQ(c.status, command(1, 0xFFA5000D, c.payload));
    EXPECT_EQ(c.word, a_->PowerSaveModeWord);
    if (client) {
        client->Vap->iv_pwrsave_sta = power;
        // The fixture's port returns to its slot before the client is stopped and dropped, so the
        // list does not keep a port that is gone.
        a_->PortList[0] = port_;
        PortStop(client);
        drop_port(client);
    }
}

// Accepted values change the word: 1 gives 0, while 3 and 0 give 2. The three rows that fail, by
// refusal, by a missing byte or by port type, leave it at 5.
const PowerCase kPowerCases[] = {
    {"value 1", MP_PORT_TYPE_WFD_CLIENT, {1}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 0},
    {"value 3", MP_PORT_TYPE_WFD_CLIENT, {3}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 2},
    {"value 0, secondary station", MP_PORT_TYPE_SECONDARY_STA, {0}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 2},
    {"refused", MP_PORT_TYPE_WFD_CLIENT, {1}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, 5},
    {"no value", MP_PORT_TYPE_WFD_CLIENT, {}, NDIS_STATUS_SUCCESS, NDIS_STATUS_BUFFER_OVERFLOW, 5},
    {"group owner", MP_PORT_TYPE_WFD_GO, {1}, NDIS_STATUS_SUCCESS, NDIS_STATUS_NOT_SUPPORTED, 5},
};
INSTANTIATE_TEST_SUITE_P(Table, PowerSave, ::testing::ValuesIn(kPowerCases));

// A plain station takes the same path to the word, 3 giving 2 as for a client, without a call to
// the recorded client handler.
TEST_F(NicHandlers, AStationsPowerSaveValueGoesToItsPowerSave)
{
    wfd();
    a_->PowerSaveModeWord = 5;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(1, 0xFFA5000D, {3}));
    EXPECT_EQ(0u, mp().count("P2pClientSetPowerMode"));
    EXPECT_EQ(2u, a_->PowerSaveModeWord);
}

/* ---- the Wi-Fi Direct device query over the ports ------------------------------------------------------------- */

TEST_F(NicHandlers, TheDeviceQueryRunsOnEveryDevicePortAndTheLastAnswers)
{
    wfd();
    SocialChannels channels((ieee80211_radio*)port_->DeviceHandle);
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    // A known start value, so the query without a device port can be seen to change nothing. The
    // byte at offset 4 of the payload is the channel asked for.
    ic->ic_p2p_op_chan = 1;
    // No device port: success, nothing changed.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0, 0xFFA31013, {0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(1, ic->ic_p2p_op_chan);

    MP_PORT* first = nullptr;
    MP_PORT* second = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_DEVICE, &first));
    // new_port leaves the new port's address in address_, and the second port would overwrite it.
    // The copy is put back before the first port is dropped.
    UCHAR first_address[6];
    std::memcpy(first_address, address_, 6);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_P2P_DEVICE, &second));
    // Listed as the adapter's create-MAC request lists them.
    a_->PortList[1] = first;
    a_->PortList[2] = second;
    // The query walks the adapter's port list, so the new ports are reached only once they are
    // entered there and counted.
    a_->NumberOfPorts = 3;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0, 0xFFA31013, {0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(4, ic->ic_p2p_op_chan);
    EXPECT_EQ(4, WfdProtocolOf(first)->op_chan_num) << "the device port's object takes the setting";
    // Channel 12 is refused, and the setting of 4 made by the earlier query must survive the
    // refusal.
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, command(0, 0xFFA31013, {0, 0, 0, 0, 12, 0}));
    EXPECT_EQ(4, ic->ic_p2p_op_chan);

    // Five bytes are the least; six are told only when they fit.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, command(0, 0xFFA31013, {0, 0, 0, 0}));
    EXPECT_EQ(5u, needed());
    ULONG w = 0, n = 0;
    UCHAR five[5] = {0, 0, 0, 0, 6};
    // Called on the port directly with a five-byte buffer: the channel at offset 4 is still within
    // it, and the count is 5 instead of 6.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryWfdDevicePrivate(first, five, 5, &w, &n));
    EXPECT_EQ(5u, w);

    // The same through the query: the ports of the adapter, not the addressed one.
    UCHAR six[6] = {0, 0, 0, 0, 11, 0};
    // The same code sent as a plain query, with no long form around it, so the payload starts at
    // offset 0 and the 6 bytes written include no header.
    NDIS_OID_REQUEST r = query(0xFFA31013, six, sizeof six);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MPOidRequest(a_, &r));
    EXPECT_EQ(6u, r.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(11, WfdProtocolOf(first)->op_chan_num);

    // Unlisted before they are dropped, so the adapter's list holds no pointer to a freed port.
    a_->PortList[1] = a_->PortList[2] = nullptr;
    a_->NumberOfPorts = 1;
    drop_port(second);
    std::memcpy(address_, first_address, 6);
    drop_port(first);
}

/* ---- the soft-AP request ------------------------------------------------------------------------------------------ */

struct SoftApCase {
    // The three conditions a request depends on, and whether the next access-point port must take
    // the role.
    const char* desc;
    ULONG virtual_stations;
    ULONG secondary;
    ULONG code;
    bool role;                    // the next access-point port takes the soft-AP role
};

class SoftApRequest : public NicHandlers, public ::testing::WithParamInterface<SoftApCase> {};

TEST_P(SoftApRequest, AModeQueryThroughTheExtensionMakesTheNextAccessPointTheSoftAp)
{
    const SoftApCase& c = GetParam();
    a_->FeatureF5 = c.virtual_stations;
    port_->Secondary = c.secondary;
    // The status is not checked, because what matters is the mark the query leaves on the adapter
    // for the next port. The secondary flag is set for this call alone.
    command(0, c.code, {}, 8);
    port_->Secondary = 0;
    MP_PORT* ap = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &ap));
    EXPECT_EQ(c.role ? 1u : 0u, ap->SoftApRole);
    EXPECT_EQ(0, a_->SoftApRequest) << "taken by the port, or never set";
    UCHAR first_address[6];
    std::memcpy(first_address, address_, 6);
    // Created while the first still exists, to show that the request was used up and does not
    // spread to later ports.
    MP_PORT* next = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &next));
    EXPECT_EQ(0u, next->SoftApRole) << "one request, one port";
    drop_port(next);
    // address_ belongs to the second port by now, so the first is terminated by hand and its
    // address released from the saved copy.
    PortTerminate(ap);
    HwFreeMacAddress(a_->Hw, first_address);
}

// Each later row changes one condition of the first: the feature is off, the port is secondary, or
// the OID is not the operation mode. Any one of these keeps the next port from taking the role.
const SoftApCase kSoftApCases[] = {
    {"operation mode", 1, 0, OID_DOT11_CURRENT_OPERATION_MODE, true},
    {"without virtual stations", 0, 0, OID_DOT11_CURRENT_OPERATION_MODE, false},
    {"on a secondary port", 1, 1, OID_DOT11_CURRENT_OPERATION_MODE, false},
    {"another OID", 1, 0, OID_DOT11_CURRENT_PHY_ID, false},
};
INSTANTIATE_TEST_SUITE_P(Table, SoftApRequest, ::testing::ValuesIn(kSoftApCases));

/* ---- the CCX offer and the soft AP's own requests ------------------------------------------------------------------ */

TEST_F(NicHandlers, AStationsCcxRequestGoesWholeToTheCcxHandler)
{
    // The companion's CCX set of the association mode, framed whole in the OID's buffer.
    auto ccx = [&](ULONG value) {
        // Wraps the value in the CCX framing and sends it as a method whose input and output are
        // the same buffer. There is no 24-byte long form here, so written() counts from the start
        // of the buffer.
        std::vector<UCHAR> v(4, 0);
        put32(v, 0, value);
        buffer_ = ccx_request(KEL_CCX_COMMAND_SET, {{KEL_CCX_TUNNEL_SET, ccx_oid_payload(0xFFF0001A, v)}});
        request_ = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, buffer_.data(), (ULONG)buffer_.size(), (ULONG)buffer_.size());
        return MPOidRequest(a_, &request_);
    };
    StaCcxSetEnabled(port_, 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ccx(1));
    EXPECT_TRUE(StaCcxGetAssociationMode(port_));
    EXPECT_EQ(16u + 16 + 4, written()) << "the framing, the payload header and the value read";
    // The association mode is on at this point, so if the refused request to switch it off took
    // effect, the check after the type is restored would show it.
    port_->PortType = MP_PORT_TYPE_AP;
    EXPECT_NE(NDIS_STATUS_SUCCESS, ccx(0)) << "a station's only: the generic extension refuses it";
    port_->PortType = MP_PORT_TYPE_STA;
    EXPECT_TRUE(StaCcxGetAssociationMode(port_));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ccx(0));
    EXPECT_FALSE(StaCcxGetAssociationMode(port_));
    StaCcxSetEnabled(port_, 0);
}

// One OID sent to a soft-AP port, with or without memory for the queue entry.
struct QueuedCase {
    const char* desc;
    ULONG code;
    ULONG type;               // the queued request's type
    bool fail_allocation;
    NDIS_STATUS status;
};

class SoftApQueued : public NicHandlers, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(SoftApQueued, ASoftApsResetAndStartAreQueuedToIt)
{
    const QueuedCase& c = GetParam();
    port_->SoftApRole = 1;
    // Fails the first allocation carrying the internal request's tag. The injection is cleared
    // right after the command so that later allocations succeed.
    if (c.fail_allocation)
        plat::fail_nth_allocation_with_tag(MP_INTERNAL_REQUEST_TAG, 1);
    EXPECT_EQ(c.status, command(1, c.code, {0, 0, 0, 0}));
    plat::clear_failure_injection();
    // No handler may have run yet: success here means that the request was queued, not that it was
    // carried out.
    EXPECT_TRUE(calls_named("MpSet").empty());
    if (c.fail_allocation) {
        EXPECT_EQ(0u, queued(port_));
    } else {
        // An ASSERT, because the next two lines follow the queue's head pointer.
        ASSERT_EQ(1u, queued(port_));
        EXPECT_EQ(c.type, port_->QueuedRequests->Request.RequestType);
        // Reading the set member is valid for the queued method too, as the OID is the first field
        // of each NDIS request variant.
        EXPECT_EQ(c.code, port_->QueuedRequests->Request.DATA.SET_INFORMATION.Oid);
    }
    // Empties the queue by completing what is left with a failure, so that no queued request
    // remains at tear-down. The role is cleared only after that.
    MpProcessDeferredOids(port_, NDIS_STATUS_FAILURE);
    port_->SoftApRole = 0;
}

// Both are sent as sets, but the reset is queued as a method and the start stays a set. Without
// memory the command fails with NDIS_STATUS_RESOURCES and the queue stays empty.
const QueuedCase kQueuedCases[] = {
    {"reset", OID_DOT11_RESET_REQUEST, NdisRequestMethod, false, NDIS_STATUS_SUCCESS},
    {"reset, no memory", OID_DOT11_RESET_REQUEST, NdisRequestMethod, true, NDIS_STATUS_RESOURCES},
    {"start", OID_DOT11_START_AP_REQUEST, NdisRequestSetInformation, false, NDIS_STATUS_SUCCESS},
    {"start, no memory", OID_DOT11_START_AP_REQUEST, NdisRequestSetInformation, true, NDIS_STATUS_RESOURCES},
};
INSTANTIATE_TEST_SUITE_P(Table, SoftApQueued, ::testing::ValuesIn(kQueuedCases));

}  // namespace
}  // namespace ndis_test
