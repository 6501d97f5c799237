// The access point's station handling and OIDs: incoming associations under
// the operating system's decision (answered inside the request-received
// indication, as the OS does), authentication results, departures, MIC
// failures, the relay between stations, the decision OID, the attributes,
// excluded addresses, additional elements, peers and the BSS list.
#include "tests/ndis/ap_fixture.h"

#include "ndis/extap/ap_attributes.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/kel_hw.h"
#include "tests/ndis/bss_frames.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"

namespace ndis_test {
namespace {

// The two addresses differ only in the last byte, so a comparison or copy that stops short of six
// bytes would mix the stations up. The 0x02 in the first byte marks them as locally administered
// unicast addresses.
const UCHAR kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeer2[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
// The cast is needed because the literal does not fit the signed 32-bit NDIS_STATUS.
constexpr NDIS_STATUS kShort = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kMalformed = (NDIS_STATUS)0xC0010015;
const UCHAR kBroadcastAddress[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using Frame = FrameOver;
inline std::vector<uint8_t> mgmt_frame(uint8_t subtype, size_t body, uint8_t fill) { return MgmtFrame(subtype, body, fill); }

// The decision OID's buffer.
std::vector<uint8_t> decision(const UCHAR* peer, bool accept, USHORT reason, ULONG size = 24, UCHAR revision = 1)
{
    // The buffer is laid out by hand: type, revision and size first, the peer at 4, the accept
    // flag at 10 and the reason at 12, low byte first. A size must be at least 14 for these writes
    // to stay inside, and only its low byte is stored, so it must also stay below 256. Reason 17
    // becomes 17 at byte 12 and 0 at byte 13.
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x80;
    b[1] = revision;
    b[2] = (uint8_t)size;
    std::memcpy(b.data() + 4, peer, 6);
    b[10] = accept ? 1 : 0;
    b[12] = (uint8_t)reason;
    b[13] = (uint8_t)(reason >> 8);
    return b;
}

// Holds one reference to each node made by add_station, and records the result of each decision
// made through answer_requests. A test normally ends with drop_port, which empties nodes_.
// TearDown then finds work only when a failed ASSERT left the test early.
class ApStationTest : public ApTest {
protected:
    void TearDown() override
    {
        // The hook goes first because its lambda holds this fixture and a port pointer, and
        // neither may be used once teardown has begun.
        host_adapter().set_indication_hook(nullptr);
        for (ieee80211_node* ni : nodes_)
            ieee80211_node_unref(ni);
        // Cleared so that no later step can release the same references a second time.
        nodes_.clear();
        ApTest::TearDown();
    }

public:
    // The test's node references go before the vap they belong to.
    void drop_port(MP_PORT* p)
    {
        // Each node leaves while the test's reference still keeps it alive; only then is that
        // reference given back. The opposite order could hand a freed node to
        // ieee80211_node_leave.
        for (ieee80211_node* ni : nodes_) {
            ieee80211_node_leave(ni);
            ieee80211_node_unref(ni);
        }
        nodes_.clear();
        ApTest::drop_port(p);
    }
    // A node for the peer in the vap's table, preset to refuse as the
    // protocol layer does before its indication.
    ieee80211_node* add_station(MP_PORT* p, const UCHAR* mac, bool associated = false)
    {
        // The reference that comes with the new node is kept in nodes_ until drop_port or TearDown
        // gives it back.
        ieee80211_node* ni = ieee80211_node_clone_bss(p->Vap, mac);
        EXPECT_NE(nullptr, ni);
        // EXPECT_NE records the failure but does not stop the function, so null has to be kept out
        // of nodes_ here.
        if (!ni)
            return nullptr;
        nodes_.push_back(ni);
        if (associated)
            ieee80211_node_assoc_join(ni);
        // The first value, 1, is the refusal that stands until a decision replaces it. It is the
        // completion status in the row without a decision, and the ni_assocstatus that DecisionOid
        // finds after a refused request. The second value starts at 0.
        wlan_node_set_txparams(p->Vap, mac, 1, 0);
        return ni;
    }
    // The OS's answer to the request-received indication: accept, refuse
    // with a reason, or none.
    void answer_requests(MP_PORT* p, int how, USHORT reason = 0)
    {
        // The lambda runs for each status the adapter indicates and reacts to just one code, so
        // the indications that follow from its own decision pass through without recursion. It
        // captures the port pointer, so p must remain valid while requests can still be indicated.
        // A negative how installs a hook that does nothing.
        host_adapter().set_indication_hook([this, p, how, reason](const host::StatusRecord& r) {
            if (r.code != NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED || how < 0)
                return;
            // The peer is taken from bytes 4 to 9 of the indication itself, so the answer goes to
            // whichever station was indicated. Only how 1 accepts; 0 refuses with the reason.
            std::vector<uint8_t> b = decision(r.buffer.data() + 4, how == 1, reason);
            NDIS_OID_REQUEST d = set(AP_OID_INCOMING_ASSOCIATION_DECISION, b.data(), (ULONG)b.size(), p->PortNumber);
            // A failed EXPECT inside the hook would be hard to place, so the status is kept and
            // the test compares it after the indication has returned.
            decisions_.push_back(ApDirectOidRequest(p, &d));
        });
    }
    const host::StatusRecord& indication(size_t i) { return host_adapter().indications().at(i); }

    // One owned reference per entry, in the order of the add_station calls; DecisionOid relies on
    // the last entry being its peer.
    std::vector<ieee80211_node*> nodes_;
    // Stays empty when the hook gives no answer or when no request is ever indicated.
    std::vector<NDIS_STATUS> decisions_;
};

/* ---- incoming associations ------------------------------------------------------------------------ */

struct AssocCase {
    const char* desc;
    int answer;          // 1 accept, 0 refuse with the reason, -1 no answer
    // Goes into the decision buffer for either answer, but the completion shows it only for a
    // refusal.
    USHORT reason;
    // Any value but 0 means the protocol layer has already refused, so the operating system must
    // not be asked and this value becomes the completion's status.
    USHORT protocol_status;
    bool reassoc;
    ULONG status;        // uStatus of the completion
    // Byte 16 of the completion: 0xFF for a refusal by the protocol layer, 0 in the rows where the
    // operating system was asked.
    UCHAR source;
    // True for the accepted rows, whose completion carries the request, the response and the PHY
    // list behind its fixed part. The other rows expect the bare 64 bytes.
    bool frames;
};

class IncomingAssociation : public ApStationTest, public ::testing::WithParamInterface<AssocCase> {};

// Drives one association through the handler table and checks the whole sequence. The station is
// added first with its preset refusal, the hook may overwrite that during the second indication,
// and the completion reports whatever value stands at the end.
TEST_P(IncomingAssociation, StartedRequestReceivedAndCompletionInOrder)
{
    const AssocCase& c = GetParam();
    MP_PORT* p = start_running_ap();
    add_station(p, kPeer);
    answer_requests(p, c.answer, c.reason);
    // The first frame control byte is 0x00 or 0x20 for a request and 0x10 or 0x30 for its
    // response. Different lengths (30 and 12) and fills (0xA1 and 0xB2) show which frame landed at
    // which offset.
    Frame request(mgmt_frame(c.reassoc ? 0x20 : 0x00, 30, 0xA1));
    Frame response(mgmt_frame(c.reassoc ? 0x30 : 0x10, 12, 0xB2));
    // Starting the access point may have recorded indications of its own; without this the fixed
    // indexes below would be off.
    host_adapter().clear_indications();
    if (c.reassoc)
        ApMlmeHandlers.mlme_reassoc_indication(p, kPeer, c.protocol_status, request.get(), response.get());
    else
        ApMlmeHandlers.mlme_assoc_indication(p, kPeer, c.protocol_status, request.get(), response.get());

    const auto codes = indication_codes();
    // The request-received indication is expected only if the protocol layer let the station
    // through.
    const bool asked = c.protocol_status == 0;
    std::vector<NDIS_STATUS> expected = {NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED};
    if (asked)
        expected.push_back(NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED);
    expected.push_back(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
    ASSERT_EQ(expected, codes);

    const auto& started = indication(0);
    // 4 header bytes and the 6-byte address.
    ASSERT_EQ(10u, started.size);
    EXPECT_EQ(0x80, started.buffer[0]);
    EXPECT_EQ(10, started.buffer[2]);
    EXPECT_EQ(0, std::memcmp(started.buffer.data() + 4, kPeer, 6));
    if (asked) {
        const auto& rr = indication(1);
        // The fixed part takes 20 bytes and the request's 30-byte body follows. Bytes 12 and 16
        // hold that offset and that length.
        ASSERT_EQ(20u + 30, rr.size);
        EXPECT_EQ(20, rr.buffer[2]);
        EXPECT_EQ(c.reassoc ? 1 : 0, rr.buffer[10]);
        EXPECT_EQ(20u, u32(rr.buffer, 12));
        EXPECT_EQ(30u, u32(rr.buffer, 16));
        EXPECT_EQ(0xA1, rr.buffer[20]) << "the request's body";
    }
    // The completion is last in both sequences: index 2 when the operating system was asked, 1
    // when it was not.
    const auto& cmp = indication(codes.size() - 1);
    EXPECT_EQ(0x80, cmp.buffer[0]);
    EXPECT_EQ(1, cmp.buffer[1]);
    EXPECT_EQ(64, cmp.buffer[2]);
    EXPECT_EQ(0, std::memcmp(cmp.buffer.data() + 4, kPeer, 6));
    EXPECT_EQ(c.status, u32(cmp.buffer, 12));
    EXPECT_EQ(c.source, cmp.buffer[16]);
    EXPECT_EQ(c.reassoc ? 1 : 0, cmp.buffer[17]) << "bReAssocReq";
    EXPECT_EQ(c.reassoc ? 1 : 0, cmp.buffer[28]) << "bReAssocResp";
    // The variable parts are packed behind the 64 fixed bytes without gaps: the request at 64 to
    // 93, the response at 94 to 105, the 4-byte PHY list at 106 to 109. Each expected offset is
    // the previous offset plus the previous length.
    if (c.frames) {
        EXPECT_EQ(64u, u32(cmp.buffer, 20));
        EXPECT_EQ(30u, u32(cmp.buffer, 24));
        EXPECT_EQ(94u, u32(cmp.buffer, 32)) << "the response follows the request";
        EXPECT_EQ(12u, u32(cmp.buffer, 36));
        EXPECT_EQ(106u, u32(cmp.buffer, 52)) << "the PHY list follows the response";
        EXPECT_EQ(4u, u32(cmp.buffer, 56));
        EXPECT_EQ(0xA1, cmp.buffer[64]);
        EXPECT_EQ(0xB2, cmp.buffer[94]);
        // The beacon's length is not fixed, so it is taken as the distance from its offset to the
        // end, or 0 if there is no offset. With a beacon, the size check below can hold only if
        // that offset is 110, directly behind the PHY list.
        const ULONG beacon = u32(cmp.buffer, 60) ? (ULONG)cmp.size - u32(cmp.buffer, 60) : 0;
        EXPECT_EQ(68u + 30 + 12 + beacon, cmp.size) << "68 + the lengths";
    } else {
        EXPECT_EQ(64u, cmp.size) << "no frames";
        EXPECT_EQ(0u, u32(cmp.buffer, 20));
    }
    // Exactly one decision must have been sent, and it must have succeeded. When the protocol
    // layer refused, the hook was never triggered and there is nothing to compare.
    if (asked && c.answer >= 0) {
        EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, decisions_);
    }
    drop_port(p);
}

// The row without a decision ends with status 1, the value preset by add_station. The last row has
// an accepting hook installed, yet ends with 12, which shows that the hook was not consulted.
const AssocCase kAssocCases[] = {
    {"accepted", 1, 0, 0, false, 0, 0, true},
    {"reassociation accepted", 1, 0, 0, true, 0, 0, true},
    {"refused by the OS (17)", 0, 17, 0, false, 17, 0, false},
    {"no decision", -1, 0, 0, false, 1, 0, false},
    {"refused by the protocol layer", 1, 0, 12, false, 12, 0xFF, false},
};
INSTANTIATE_TEST_SUITE_P(Table, IncomingAssociation, ::testing::ValuesIn(kAssocCases));

// A group owner indicates an accepted station's completion only once its
// association response has gone out; a response that failed, ran out of
// retries or came back without a status turns the completion into a failure.
struct ResponseSentCase {
    // Used as the test's name, so it may hold only letters, digits and underscores.
    const char* desc;
    // False passes a null transmit status to the completion handler, which has to count as a
    // failure.
    bool with_status;
    uint32_t flags;
    ULONG status;
};
class GroupOwnerCompletion : public ApStationTest, public ::testing::WithParamInterface<ResponseSentCase> {};

// Splits the association in two: the indication call must stop after the request-received status,
// and the response frame's completion handler, called here by hand, must deliver the third.
TEST_P(GroupOwnerCompletion, WaitsForTheResponseAndTakesItsFailure)
{
    const ResponseSentCase& c = GetParam();
    MP_PORT* p = start_running_ap(MP_PORT_TYPE_WFD_GO);
    add_station(p, kPeer);
    answer_requests(p, 1);
    Frame request(mgmt_frame(0x00, 30, 0xA1));
    Frame response(mgmt_frame(0x10, 12, 0xB2));
    host_adapter().clear_indications();
    ApOnAssocIndication(p, kPeer, 0, request.get(), response.get());
    // These two are the started and the request-received indications.
    EXPECT_EQ(2u, indication_codes().size()) << "the completion waits for the response";
    void* arg = nullptr;
    // The handler and its argument were attached to the response frame during ApOnAssocIndication.
    // Calling them stands in for the transmit path reporting that the frame is done.
    ieee80211_wbuf_complete_fn sent = ieee80211_wbuf_get_complete_handler(response.get(), &arg);
    ASSERT_NE(nullptr, sent);
    // Zeroed so that the flags are the only thing that differs between the rows.
    ieee80211_tx_status ts{};
    ts.ts_flags = c.flags;
    sent(p->Vap, response.get(), arg, nullptr, nullptr, nullptr, c.with_status ? &ts : nullptr);
    const auto codes = indication_codes();
    ASSERT_EQ(3u, codes.size());
    EXPECT_EQ(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, codes[2]);
    EXPECT_EQ(c.status, u32(indication(2).buffer, 12));
    // Holds for every row: a completion that fails because of the response still carries the
    // frames, unlike one that was refused by a decision.
    EXPECT_EQ(64u, u32(indication(2).buffer, 20)) << "the frames are in";
    drop_port(p);
}

const ResponseSentCase kResponseSentCases[] = {
    {"sent", true, 0, 0},
    {"failed", true, IEEE80211_TX_ERROR, 1},
    {"out_of_retries", true, IEEE80211_TX_XRETRY, 1},
    {"no_status", false, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, GroupOwnerCompletion, ::testing::ValuesIn(kResponseSentCases),
                         [](const ::testing::TestParamInfo<ResponseSentCase>& i) { return std::string(i.param.desc); });

TEST_F(ApStationTest, TheVirtualStationTakesEveryStation)
{
    MP_PORT* p = start_running_ap();
    add_station(p, kPeer);
    // No hook is installed, so nobody answers the request and the node's preset of 1 would
    // normally refuse it. The acceptance below can therefore come only from this flag.
    p->VirtualStation = 1;
    Frame request(mgmt_frame(0x00, 8, 1));
    host_adapter().clear_indications();
    // There is no response frame in this call, and the completion must still be indicated.
    ApOnAssocIndication(p, kPeer, 0, request.get(), nullptr);
    p->VirtualStation = 0;
    // Index 2 means that the started and request-received indications still come first, even
    // though no outside decision is needed.
    EXPECT_EQ(0u, u32(indication(2).buffer, 12)) << "accepted";
    // add_station preset this value to 1, so 0 shows that it was overwritten.
    EXPECT_EQ(0, wlan_node_get_txparam(p->Vap, kPeer)) << "the node's value cleared";
    drop_port(p);
}

/* ---- authentication, departures, MIC failures ----------------------------------------------------------- */

struct AuthCase {
    // The status that the authentication ended with, followed by what the completion must hold at
    // byte 16 and byte 12.
    USHORT status;
    UCHAR source;
    ULONG result;
};

TEST_F(ApStationTest, AuthenticationFailuresMapToSourceAndStatus)
{
    // No station is added: the failure is reported from the address alone. A station that fails
    // here never sends an association request, so the sequence has no request-received step.
    MP_PORT* p = start_running_ap();
    // 13 and 14 keep their own value with source 1; 12, 17 and 37 share one result with source 0.
    // The value 99 stands for a status without a mapping and gives 0 for both.
    const AuthCase cases[] = {{12, 0, 0xC000009A}, {13, 1, 13}, {14, 1, 14},
                              {17, 0, 0xC000009A}, {37, 0, 0xC000009A}, {99, 0, 0}};
    for (const AuthCase& c : cases) {
        // Cleared in each round so that index 0 is again the started indication and index 1 the
        // completion.
        host_adapter().clear_indications();
        ApMlmeHandlers.mlme_auth_indication(p, kPeer, c.status);
        const std::vector<NDIS_STATUS> expected = {NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED,
                                                   NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION};
        ASSERT_EQ(expected, indication_codes()) << c.status;
        EXPECT_EQ(c.source, indication(1).buffer[16]) << c.status;
        EXPECT_EQ(c.result, u32(indication(1).buffer, 12)) << c.status;
    }
    drop_port(p);
}

TEST_F(ApStationTest, AReauthenticationWhileAssociatedIsADisassociation)
{
    MP_PORT* p = start_running_ap();
    // The same call is made for a station that is only in the table and for one that has joined.
    // Only the association state differs, so that state alone must decide whether anything is
    // indicated.
    add_station(p, kPeer, false);
    host_adapter().clear_indications();
    ApOnAuthIndication(p, kPeer, 0);
    EXPECT_TRUE(indication_codes().empty()) << "not associated: nothing";
    add_station(p, kPeer2, true);
    ApOnAuthIndication(p, kPeer2, 0);
    // Nothing was cleared since the first call, so this also shows that the first station added no
    // indication.
    ASSERT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}, indication_codes());
    EXPECT_EQ(24u, indication(0).size);
    EXPECT_EQ(0, std::memcmp(indication(0).buffer.data() + 4, kPeer2, 6));
    EXPECT_EQ(2u, u32(indication(0).buffer, 12));
    drop_port(p);
}

TEST_F(ApStationTest, DeparturesThroughSlots9And12)
{
    MP_PORT* p = start_running_ap();
    host_adapter().clear_indications();
    // Neither call needs a node for the peer. The deauthentication passes its reason, 3, through
    // unchanged, while the disassociation's reason, 8, is replaced by a fixed value.
    ApMlmeHandlers.mlme_deauth_indication(p, kPeer, 3);
    ApMlmeHandlers.mlme_disassoc_indication(p, kPeer, 8);
    const std::vector<NDIS_STATUS> expected = {NDIS_STATUS_DOT11_DISASSOCIATION, NDIS_STATUS_DOT11_DISASSOCIATION};
    ASSERT_EQ(expected, indication_codes());
    EXPECT_EQ(3u, u32(indication(0).buffer, 12)) << "the station's reason";
    EXPECT_EQ(0x20000u, u32(indication(1).buffer, 12)) << "peer disassociated";
    drop_port(p);
}

TEST_F(ApStationTest, MicFailuresOfDefaultAndPairwiseKeys)
{
    MP_PORT* p = start_running_ap();
    // Only a bare 24-byte header is needed: the sender is read from address 2 at offset 10.
    std::vector<uint8_t> frame(24, 0);
    std::memcpy(frame.data() + 10, kPeer, 6);
    // The fill makes an overlong copy visible: eight bytes taken from offset 10 would bring two
    // 0xA5 bytes into positions 18 and 19 of the indication.
    std::memset(frame.data() + 16, 0xA5, 8);   // address 3 right behind it
    host_adapter().clear_indications();
    // Key 2 must be reported as a default key, with flag 1 at byte 4 and index 2 at byte 8. Key 5
    // must be reported as pairwise, with 0 in both places.
    ApOnMicFailure(p, frame.data(), 2);
    ApOnMicFailure(p, frame.data(), 5);
    ASSERT_EQ(2u, indication_codes().size());
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(NDIS_STATUS_DOT11_TKIPMIC_FAILURE, indication(i).code);
        EXPECT_EQ(20u, indication(i).size);
        EXPECT_EQ(0, std::memcmp(indication(i).buffer.data() + 12, kPeer, 6));
        // The OR is 0 only if both bytes are 0.
        EXPECT_EQ(0, indication(i).buffer[18] | indication(i).buffer[19]) << "only the 6-byte address";
    }
    EXPECT_EQ(1, indication(0).buffer[4]);
    EXPECT_EQ(2u, u32(indication(0).buffer, 8));
    EXPECT_EQ(0, indication(1).buffer[4]);
    EXPECT_EQ(0u, u32(indication(1).buffer, 8));
    drop_port(p);
}

// The operating system sends one peer or, with the broadcast address, every
// associated peer away: each one reached is indicated as disassociated by
// the operating system (reason 7), a station only authenticated is not.
struct DisassociateCase {
    const char* desc;
    bool broadcast;
    size_t associated;   // of kPeer, kPeer2, kPeer3; kUnassociated stays authenticated
    // The expected peers in the order of their indications; the test compares them by position.
    // The pointers refer to arrays with static lifetime.
    std::vector<const UCHAR*> indicated;
};
class DisassociatePeers : public ApStationTest, public ::testing::WithParamInterface<DisassociateCase> {};

const UCHAR kPeer3[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
const UCHAR kUnassociated[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x88};

TEST_P(DisassociatePeers, EachPeerReachedIsIndicated)
{
    const DisassociateCase& c = GetParam();
    MP_PORT* p = start_running_ap();
    const UCHAR* peers[] = {kPeer, kPeer2, kPeer3};
    // The order of joining is also the order in which a broadcast request is expected to report
    // the stations.
    for (size_t i = 0; i < c.associated; i++)
        add_station(p, peers[i], true);
    // Present in every row, so a broadcast request with no associated station still finds a node
    // in the table. It must then succeed without indicating anything.
    add_station(p, kUnassociated, false);
    // A 12-byte request: header, address at 4, and the last two bytes left 0. The indicated reason
    // must be 7 all the same.
    std::vector<uint8_t> b(12, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 12;
    std::memcpy(&b[4], c.broadcast ? kBroadcastAddress : kPeer, 6);
    host_adapter().clear_indications();
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApDisassociatePeer(p, b.data(), 12, &read, &needed));
    EXPECT_EQ(12u, read);
    const auto codes = indication_codes();
    // An ASSERT, because the loop below indexes the expected list by the number of indications
    // received.
    ASSERT_EQ(c.indicated.size(), codes.size());
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(NDIS_STATUS_DOT11_DISASSOCIATION, codes[i]);
        EXPECT_EQ(0, std::memcmp(indication(i).buffer.data() + 4, c.indicated[i], 6)) << i;
        EXPECT_EQ(7u, u32(indication(i).buffer, 12)) << i;
    }
    // The recording device holds the disassociation frames, each with its
    // station, until they are completed.
    dev().complete_all_tx();
    drop_port(p);
}

const DisassociateCase kDisassociateCases[] = {
    {"one_of_three", false, 3, {kPeer}},
    {"every_one_of_none", true, 0, {}},
    {"every_one_of_one", true, 1, {kPeer}},
    {"every_one_of_two", true, 2, {kPeer, kPeer2}},
    {"every_one_of_three", true, 3, {kPeer, kPeer2, kPeer3}},
};
INSTANTIATE_TEST_SUITE_P(Table, DisassociatePeers, ::testing::ValuesIn(kDisassociateCases),
                         [](const ::testing::TestParamInfo<DisassociateCase>& i) { return std::string(i.param.desc); });

// The request's header: type 0x80, revision at least 1, declared size at
// least 12 (both size bytes read), else malformed and nothing sent.
TEST_F(ApStationTest, ADisassociationRequestsHeaderIsChecked)
{
    struct Row {
        UCHAR type, revision, size_lo, size_hi;
        ULONG length;
        NDIS_STATUS status;
    };
    // The row with size bytes 0 and 1 declares 0 + 256, which is at least 12; reading only the low
    // byte would refuse it. Revision 2 passes because 1 is only the minimum. A real length of 11
    // is refused even though the header declares 12.
    const Row rows[] = {
        {0x80, 1, 12, 0, 12, NDIS_STATUS_SUCCESS}, {0x80, 0, 12, 0, 12, kMalformed},
        {0x80, 2, 12, 0, 12, NDIS_STATUS_SUCCESS}, {0x80, 1, 11, 0, 12, kMalformed},
        {0x80, 1, 0, 1, 12, NDIS_STATUS_SUCCESS},  {0x81, 1, 12, 0, 12, kMalformed},
        {0x80, 1, 12, 0, 11, kMalformed},
    };
    MP_PORT* p = start_running_ap();
    for (const Row& r : rows) {
        // The address, 02:00:00:00:00:09, belongs to no station. Naming an unknown peer is still a
        // success, so the status depends on the header alone.
        std::vector<uint8_t> b = {r.type, r.revision, r.size_lo, r.size_hi, 2, 0, 0, 0, 0, 9, 0, 0};
        // Starting at 99 shows that both counters are written, also on failure, where they must
        // come back as 0.
        ULONG read = 99, needed = 99;
        EXPECT_EQ(r.status, ApDisassociatePeer(p, b.data(), r.length, &read, &needed))
            << (int)r.type << " " << (int)r.revision << " " << (int)(r.size_lo | r.size_hi << 8) << " " << r.length;
        EXPECT_EQ(r.status == NDIS_STATUS_SUCCESS ? 12u : 0u, read);
        EXPECT_EQ(0u, needed);
    }
    drop_port(p);
}

// The channel and its HT offset from the companion: above (1) or below (-1)
// takes the 2.4 GHz HT40 mode of that side and a 40 MHz width; any other
// offset leaves the mode and takes 20 MHz.
TEST_F(ApStationTest, AChannelWithAnHtOffsetSetsTheSideAndWidth)
{
    struct Row {
        // Signed, because the side below the channel is given as -1.
        LONG offset;
        uint32_t mode;
        uint8_t extoffset, chwidth;
    };
    // Offsets 0 and 2 give the same result, so 2 covers values outside the known three. Mode 8 in
    // those rows is the mode set before the call, not one that the call chose.
    const Row rows[] = {{1, 11, 2, 2}, {-1, 12, 3, 2}, {0, 8, 1, 0}, {2, 8, 1, 0}};
    MP_PORT* p = start_ap_port();
    for (const Row& r : rows) {
        // Set again in each round; otherwise mode 12 from the second row would still be there and
        // the rows that must leave the mode alone could not be told apart.
        ASSERT_EQ(0, wlan_set_desired_phymode(p->Vap, 8));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetChannelAndHtOffset(p, 6, 1, r.offset));
        EXPECT_EQ(6u, ApOf(p)->PreferredChannel);
        EXPECT_EQ(1u, ApOf(p)->PreferredBand);
        EXPECT_EQ(r.mode, wlan_vap_get_desired_phymode(p->Vap)) << r.offset;
        EXPECT_EQ(r.extoffset, p->Vap->iv_param.extoffset) << r.offset;
        EXPECT_EQ(r.chwidth, p->Vap->iv_param.chwidth) << r.offset;
    }
    drop_port(p);
}

/* ---- relay between stations --------------------------------------------------------------------------------- */

std::vector<uint8_t> data_frame(uint8_t fc0, uint8_t fc1, const UCHAR* a1, const UCHAR* a2, const UCHAR* a3)
{
    // A 24-byte header and 8 body bytes. The low two bits of the second byte give the direction,
    // which decides what the three addresses mean.
    std::vector<uint8_t> f(24 + 8, 0xAA);
    f[0] = fc0;
    f[1] = fc1;
    std::memcpy(f.data() + 4, a1, 6);
    std::memcpy(f.data() + 10, a2, 6);
    std::memcpy(f.data() + 16, a3, 6);
    return f;
}

// Only a plain data frame on its way into the access point and addressed to some other station is
// turned around, in the frame's own buffer. Each refused frame below differs from that in a chosen
// respect.
TEST_F(ApStationTest, AFrameToAnotherStationIsTurnedAroundAndOneToThePortIsNot)
{
    MP_PORT* p = start_running_ap();
    // Gives the port the vap's address, so that one value serves as the BSSID and as the port's
    // own destination address.
    std::memcpy(p->MacAddress, wlan_vap_get_macaddr(p->Vap), 6);
    const UCHAR* bssid = p->MacAddress;
    // 0x08 is a plain data frame and 0x01 marks it as going to the access point: address 1 is the
    // BSSID, address 2 the sender, address 3 the final destination.
    Frame relayed(data_frame(0x08, 0x01, bssid, kPeer, kPeer2));
    // Set to something other than 0 so that the reset by the relay can be seen.
    relayed.counted.buf.exemption = 2;
    EXPECT_TRUE(ApClassifyQueuedFrame(p, relayed.get()));
    // Points into the frame that was passed in, so these checks see the rewritten header. The
    // destination moves from address 3 to 1, the BSSID from 1 to 2 and the sender from 2 to 3.
    const uint8_t* h = relayed.bytes.data();
    EXPECT_EQ(0x02, h[1] & 0x03) << "FromDS";
    EXPECT_EQ(0, std::memcmp(h + 4, kPeer2, 6)) << "address 1: the destination";
    EXPECT_EQ(0, std::memcmp(h + 10, bssid, 6)) << "address 2: the BSSID";
    EXPECT_EQ(0, std::memcmp(h + 16, kPeer, 6)) << "address 3: the source";
    EXPECT_EQ(0, relayed.counted.buf.exemption);

    Frame to_port(data_frame(0x08, 0x01, bssid, kPeer, bssid));
    EXPECT_FALSE(ApClassifyQueuedFrame(p, to_port.get()));
    Frame from_ds(data_frame(0x08, 0x02, kPeer2, bssid, kPeer));
    EXPECT_FALSE(ApClassifyQueuedFrame(p, from_ds.get()));
    // Has the same addresses and direction as the relayed frame; only the first byte, 0x88 for QoS
    // data, differs.
    Frame qos(data_frame(0x88, 0x01, bssid, kPeer, kPeer2));
    EXPECT_FALSE(ApClassifyQueuedFrame(p, qos.get())) << "subtype 0 only";
    // 20 bytes do not hold the 24-byte header with all three addresses.
    Frame shortf(std::vector<uint8_t>(20, 0));
    EXPECT_FALSE(ApClassifyQueuedFrame(p, shortf.get()));
    drop_port(p);
}

/* ---- the decision OID ----------------------------------------------------------------------------------------- */

struct DecisionCase {
    const char* desc;
    MP_PORT_TYPE type;
    // The length passed with the request and also the size declared in the buffer.
    ULONG length;
    UCHAR revision;
    bool running;
    bool known;
    NDIS_STATUS status;
    // A refused request can still count as read: the rows for a wrong revision and for a port that
    // is not running expect the full length here.
    ULONG read;
    ULONG needed;
    // Comes from byte 24 of a revision 2 request, so it is 9 only for the group owner's 28 bytes.
    USHORT second;   // the node's second value afterwards
};

class DecisionOid : public ApStationTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionOid, LengthsRevisionsAndRunState)
{
    const DecisionCase& c = GetParam();
    MP_PORT* p = c.running ? start_running_ap(c.type) : start_ap_port(c.type);
    if (c.known)
        add_station(p, kPeer);
    // The buffer always has at least 28 bytes, so the write to byte 24 stays inside it even when
    // the request passes only 23. decision() stores the allocated size in the header, which is why
    // the declared size is set again below.
    std::vector<uint8_t> b = decision(kPeer, false, 17, std::max<ULONG>(c.length, 28), c.revision);
    b[2] = (uint8_t)c.length;
    b[24] = 9;   // the Wi-Fi Direct status of revision 2
    // For a length of 23 or 24 the 9 at byte 24 lies behind the end of the request and must not
    // reach the node.
    NDIS_OID_REQUEST r = set(AP_OID_INCOMING_ASSOCIATION_DECISION, b.data(), c.length, p->PortNumber);
    EXPECT_EQ(c.status, ApDirectOidRequest(p, &r));
    EXPECT_EQ(c.read, r.DATA.SET_INFORMATION.BytesRead);
    EXPECT_EQ(c.needed, r.DATA.SET_INFORMATION.BytesNeeded);
    if (c.known) {
        ieee80211_node* ni = nodes_.back();
        // After a refused request the 1 preset by add_station must still be there; a successful
        // one replaces it with the reason, 17.
        EXPECT_EQ(c.status == 0 ? 17 : 1, ni->ni_assocstatus) << "the value the association answers with";
        EXPECT_EQ(c.second, ni->ni_peer_value2);
    }
    drop_port(p);
}

// Below 24 bytes the size asked for depends on the port type: 24 for the soft AP, 28 for the group
// owner, though the group owner also takes 24 bytes of revision 1. An unknown peer is no error;
// there is simply no node to check.
const DecisionCase kDecisionCases[] = {
    {"soft AP, 24 bytes", MP_PORT_TYPE_AP, 24, 1, true, true, NDIS_STATUS_SUCCESS, 24, 0, 0},
    {"soft AP, 23 bytes", MP_PORT_TYPE_AP, 23, 1, true, true, kShort, 0, 24, 0},
    {"group owner, 28 bytes: revision 2", MP_PORT_TYPE_WFD_GO, 28, 2, true, true, NDIS_STATUS_SUCCESS, 28, 0, 9},
    {"group owner, 24 bytes: revision 1", MP_PORT_TYPE_WFD_GO, 24, 1, true, true, NDIS_STATUS_SUCCESS, 24, 0, 0},
    {"group owner, 23 bytes", MP_PORT_TYPE_WFD_GO, 23, 1, true, true, kShort, 0, 28, 0},
    {"group owner, 28 bytes of revision 1", MP_PORT_TYPE_WFD_GO, 28, 1, true, true, (NDIS_STATUS)0xC0010015, 28, 0, 0},
    {"not running", MP_PORT_TYPE_AP, 24, 1, false, true, (NDIS_STATUS)0xC0000184, 24, 0, 0},
    {"unknown peer", MP_PORT_TYPE_AP, 24, 1, true, false, NDIS_STATUS_SUCCESS, 24, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, DecisionOid, ::testing::ValuesIn(kDecisionCases));

TEST_F(ApStationTest, OnlyTheDecisionSetIsADirectOid)
{
    MP_PORT* p = start_ap_port();
    ULONG v = 0;
    // The right OID with the wrong request type, then the right type with another OID: both must
    // end in the same refusal.
    NDIS_OID_REQUEST q = query(AP_OID_INCOMING_ASSOCIATION_DECISION, &v, 4, p->PortNumber);
    EXPECT_EQ((NDIS_STATUS)0xC00000BB, ApDirectOidRequest(p, &q));
    NDIS_OID_REQUEST s = set(0x0E030105, &v, 4, p->PortNumber);
    EXPECT_EQ((NDIS_STATUS)0xC00000BB, ApDirectOidRequest(p, &s));
    drop_port(p);
}

/* ---- attributes ------------------------------------------------------------------------------------------------- */

TEST_F(ApStationTest, TheAttributesAndEveryAllocationFailureFreeingAll)
{
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attrs{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ApBuildAttributes(a_, &attrs));
    EXPECT_EQ(0x8u, attrs.OpModeCapability);
    // Read as raw bytes, so the check covers the layout that the operating system sees and not
    // just the values behind the field names.
    auto* x = (const uint8_t*)attrs.ExtAPAttributes;
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0x80, x[0]);
    EXPECT_EQ(1, x[1]);
    EXPECT_EQ(80, x[2]);
    auto at = [&](size_t o) { return (ULONG)(x[o] | x[o + 1] << 8 | x[o + 2] << 16 | x[o + 3] << 24); };
    EXPECT_EQ(4u, at(4));
    EXPECT_EQ(1, x[8]);
    EXPECT_EQ(4u, at(12));
    EXPECT_EQ(128u, at(16));
    EXPECT_EQ(4u, at(20)) << "default keys";
    // The expected value depends on the hardware, so it is asked for in the same way at run time.
    EXPECT_EQ(HwIsWepSupported(a_->Hw) ? 13u : 0u, at(24));
    EXPECT_EQ(0u, at(32)) << "no country strings";
    // Each list takes 16 bytes: a count, padding and an 8-byte pointer at offset 8. The lists at
    // 48 and 64 therefore end at 80, the declared size. This layout needs a 64-bit build.
    for (size_t list : {48, 64}) {
        EXPECT_EQ(3u, at(list));
        const uint8_t* pairs = *(const uint8_t* const*)(x + list + 8);
        ASSERT_NE(nullptr, pairs);
        // Three pairs, each of two 32-bit values: 1 with 0, 7 with 2 and 7 with 4. Only the low
        // byte of each value is compared.
        const ULONG expected[6] = {1, 0, 7, 2, 7, 4};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(expected[i], (ULONG)pairs[4 * i]) << list << " " << i;
    }
    ApFreeAttributes(a_, &attrs);
    EXPECT_EQ(nullptr, attrs.ExtAPAttributes);

    // Taken after the first set was freed, so any difference below comes from the failed attempts.
    const size_t before = plat::outstanding_allocations();
    // Fails the first, second and third allocation with this tag in turn. Whatever was allocated
    // before the failing one has to be released, and the caller must not be left with a pointer.
    for (uint64_t n = 1; n <= 3; n++) {
        NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES a{};
        plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("QwlA"), n);
        EXPECT_EQ(NDIS_STATUS_RESOURCES, ApBuildAttributes(a_, &a)) << n;
        plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("QwlA"), 0);
        EXPECT_EQ(nullptr, a.ExtAPAttributes) << n;
        EXPECT_EQ(before, plat::outstanding_allocations()) << n << ": all freed";
    }
}

/* ---- excluded addresses ------------------------------------------------------------------------------------------- */

std::vector<uint8_t> mac_list(ULONG count, const UCHAR* first, ULONG length = 0)
{
    // A length of 0 means just enough for the entries. An explicit length lets a test declare more
    // entries than the buffer holds.
    std::vector<uint8_t> b(length ? length : 12 + 6 * count, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 20;
    Dot11PutU32(b.data(), 4, count);
    // Stops at the end of the buffer whatever the count says. With count 2 and 18 bytes, the first
    // entry ends at 18 and is written; the second would end at 24 and is left out. Each entry gets
    // the same address.
    for (ULONG i = 0; i < count && 12 + 6 * i + 6 <= b.size(); i++)
        std::memcpy(b.data() + 12 + 6 * i, first, 6);
    return b;
}

TEST_F(ApStationTest, ExcludedListsOfFiveOrShortBuffersAreRefused)
{
    MP_PORT* p = start_ap_port();
    ULONG read = 9, needed = 9;
    // All five entries fit into the 42 bytes, so this is refused for the count and not for a short
    // buffer.
    auto five = mac_list(5, kPeer);
    EXPECT_EQ(kShort, ApSetExcludedMacList(p, five.data(), (ULONG)five.size(), &read, &needed));
    auto two_short = mac_list(2, kPeer, 18);
    EXPECT_EQ(kShort, ApSetExcludedMacList(p, two_short.data(), 18, &read, &needed));
    EXPECT_EQ(24u, needed) << "12 + 6 x 2";
    // Neither refused list may leave anything behind.
    EXPECT_EQ(0u, ApOf(p)->ExcludedCount);
    drop_port(p);
}

TEST_F(ApStationTest, OneBroadcastEntryExcludesAllAndTheListReadsBack)
{
    MP_PORT* p = start_running_ap();
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ULONG read = 0, needed = 0;
    // One entry with the broadcast address is the special case that sets ExcludeAll. The 18 bytes
    // read are 12 + 6.
    auto one = mac_list(1, broadcast);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetExcludedMacList(p, one.data(), (ULONG)one.size(), &read, &needed));
    EXPECT_EQ(18u, read);
    EXPECT_EQ(1u, ApOf(p)->ExcludeAll);
    // The second list replaces the first, so the flag set by the broadcast entry must go back to
    // 0.
    auto two = mac_list(2, kPeer);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetExcludedMacList(p, two.data(), (ULONG)two.size(), &read, &needed));
    EXPECT_EQ(0u, ApOf(p)->ExcludeAll) << "a list of two is stored only";
    std::vector<uint8_t> q(20, 0);
    ULONG written = 0;
    // 20 bytes would hold one entry (12 + 6 = 18), but the list is returned whole or not at all: 0
    // entries written at byte 4 and the total of 2 at byte 8.
    EXPECT_EQ((NDIS_STATUS)0x80000005, ApQueryExcludedMacList(p, q.data(), 20, &written, &needed));
    EXPECT_EQ(0u, u32(q, 4));
    EXPECT_EQ(2u, u32(q, 8));
    q.assign(24, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApQueryExcludedMacList(p, q.data(), 24, &written, &needed));
    EXPECT_EQ(24u, written);
    EXPECT_EQ(2u, u32(q, 4));
    // The second entry starts at 12 + 6 = 18.
    EXPECT_EQ(0, std::memcmp(q.data() + 18, kPeer, 6));
    drop_port(p);
}

/* ---- additional elements, auto-configuration, media streaming ------------------------------------------------------- */

std::vector<uint8_t> additional_ie(ULONG beacon_offset, ULONG beacon_size, ULONG response_offset, ULONG response_size,
                                   size_t length)
{
    // At least 20 bytes are allocated so that the header writes stay inside; a test for a shorter
    // request passes the short length itself.
    std::vector<uint8_t> b(length < 20 ? 20 : length, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 20;
    Dot11PutU32(b.data(), 4, beacon_offset);
    Dot11PutU32(b.data(), 8, beacon_size);
    Dot11PutU32(b.data(), 12, response_offset);
    Dot11PutU32(b.data(), 16, response_size);
    return b;
}

TEST_F(ApStationTest, AdditionalElementsValidatedStoredAndReadBack)
{
    MP_PORT* p = start_ap_port();
    ULONG read = 0, needed = 0;
    auto small = additional_ie(20, 0, 20, 0, 19);
    EXPECT_EQ(kShort, ApSetAdditionalIe(p, small.data(), 19, &read, &needed));
    EXPECT_EQ(20u, needed);
    // 0xFFFFFFF0 + 0x20 wraps around to 0x10 in 32 bits, which would seem to fit into 40 bytes.
    // The sum must be recognised as invalid and not as a short buffer.
    auto overflow = additional_ie(0xFFFFFFF0u, 0x20, 20, 0, 40);
    EXPECT_EQ((NDIS_STATUS)0xC0010015, ApSetAdditionalIe(p, overflow.data(), 40, &read, &needed));
    // The response part ends at 25 + 6 = 31, one byte past the 30 given.
    auto beyond = additional_ie(20, 5, 25, 6, 30);
    EXPECT_EQ(kShort, ApSetAdditionalIe(p, beyond.data(), 30, &read, &needed));
    EXPECT_EQ(31u, needed);
    auto ok = additional_ie(20, 5, 25, 6, 31);
    // Two well-formed elements: identifier 0xDD, the length of what follows, then that many bytes.
    // Their contents differ so that swapped parts would show.
    const uint8_t beacon[5] = {0xDD, 3, 1, 2, 3};
    const uint8_t response[6] = {0xDD, 4, 4, 5, 6, 7};
    std::memcpy(ok.data() + 20, beacon, 5);
    std::memcpy(ok.data() + 25, response, 6);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetAdditionalIe(p, ok.data(), 31, &read, &needed));
    EXPECT_EQ(31u, read);

    std::vector<uint8_t> q(64, 0);
    ULONG written = 0;
    // Room for the 20-byte header but not for both parts, so the full size is asked for.
    EXPECT_EQ(kShort, ApQueryAdditionalIe(p, q.data(), 24, &written, &needed));
    EXPECT_EQ(31u, needed) << "20 + 5 + 6";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApQueryAdditionalIe(p, q.data(), 64, &written, &needed));
    EXPECT_EQ(31u, written);
    // The query packs the parts behind the header in its own right: the beacon part at 20, the
    // response part at 20 + 5 = 25.
    EXPECT_EQ(20u, u32(q, 4));
    EXPECT_EQ(5u, u32(q, 8));
    EXPECT_EQ(25u, u32(q, 12));
    EXPECT_EQ(6u, u32(q, 16));
    EXPECT_EQ(0, std::memcmp(q.data() + 20, beacon, 5));
    EXPECT_EQ(0, std::memcmp(q.data() + 25, response, 6));
    drop_port(p);
}

TEST_F(ApStationTest, AutoConfigurationOnlyWhileIdleAndMediaStreamingStored)
{
    MP_PORT* p = start_running_ap();
    // Refused while the access point runs. After ApStopPort the same value is accepted and can be
    // read back.
    EXPECT_EQ((NDIS_STATUS)0xC0000184, ApSetAutoConfig(p, 3));
    ApStopPort(p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetAutoConfig(p, 3));
    ULONG v = 0;
    ApQueryAutoConfig(p, &v);
    EXPECT_EQ(3u, v);
    // Starts at 9 so that the query has to write the value.
    UCHAR m = 9;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApSetMediaStreaming(p, 1));
    ApQueryMediaStreaming(p, &m);
    EXPECT_EQ(1, m);
    drop_port(p);
}

/* ---- peers and the BSS list ------------------------------------------------------------------------------------------- */

TEST_F(ApStationTest, PeerInfoWithRoomForOneOfThree)
{
    MP_PORT* p = start_running_ap();
    const UCHAR peers[3][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 3}};
    for (const auto& mac : peers)
        add_station(p, mac, true);
    // 468 bytes: header, one whole entry and 100 bytes that are too few for a second.
    std::vector<uint8_t> b(16 + 352 + 100, 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(kShort, ApEnumPeerInfo(p, b.data(), (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(1072u, needed) << "16 + 3 x 352";
    // Only whole entries are written, 16 + 352. Byte 4 gives the entries present and byte 8 all
    // there are, so the caller can tell that two are missing.
    EXPECT_EQ(368u, written);
    EXPECT_EQ(1u, u32(b, 4));
    EXPECT_EQ(3u, u32(b, 8));
    // 368 does not fit into one byte, so this also covers the high byte of the size.
    EXPECT_EQ(368u, (ULONG)(b[2] | b[3] << 8));
    EXPECT_EQ(3u, u32(b, 16 + 284)) << "associated";
    EXPECT_NE(0, b[16 + 280] | b[16 + 281]) << "its association id";
    b.assign(1072, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApEnumPeerInfo(p, b.data(), 1072, &written, &needed));
    EXPECT_EQ(1072u, written);
    drop_port(p);
}

// One associated station's entry: capabilities, listen interval, the rates
// with the basic-rate bit cleared and at most 35 of them, its association
// id, the associated state and the power mode from its power-save flag.
// (Only associated stations are listed, so the state is always 3 here.)
struct PeerFieldsCase {
    const char* desc;
    bool power_save;
    uint8_t nrates;
    ULONG power_mode;
    // Differs from nrates only where the limit of 35 applies.
    uint8_t rates_written;
};
class PeerFields : public ApStationTest, public ::testing::WithParamInterface<PeerFieldsCase> {};

TEST_P(PeerFields, OneStationsEntry)
{
    const PeerFieldsCase& c = GetParam();
    MP_PORT* p = start_running_ap();
    ieee80211_node* ni = add_station(p, kPeer, true);
    ASSERT_NE(nullptr, ni);
    // These values have different high and low bytes, so a swapped byte order or a neighbouring
    // field would be noticed.
    ni->ni_capinfo = 0x0431;
    ni->ni_lintval = 0x1234;
    // Kept because the test overwrites the id given at association; it is put back before
    // drop_port makes the node leave.
    const uint16_t aid = ni->ni_associd;
    ni->ni_associd = 0xC123;
    if (c.power_save)
        ni->ni_flags |= IEEE80211_NODE_PWR_MGT;
    else
        ni->ni_flags &= ~IEEE80211_NODE_PWR_MGT;
    // The first counter must turn up twice below, as decryption successes and as receptions, and
    // the second once, as transmissions.
    ni->ni_counters[0] = 0x1111;
    ni->ni_counters[1] = 0x2222;
    ni->ni_rates.rs_nrates = c.nrates;
    // Each rate carries the basic-rate bit 0x80 over the value i + 2. The largest is 37, so
    // clearing the bit gives back exactly i + 2.
    for (uint8_t i = 0; i < c.nrates; i++)
        ni->ni_rates.rs_rates[i] = (uint8_t)(0x80 | (i + 2));
    std::vector<uint8_t> b(16 + 352, 0xEE);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ApEnumPeerInfo(p, b.data(), (ULONG)b.size(), &written, &needed));
    ASSERT_EQ(1u, u32(b, 8));
    const size_t e = 16;
    EXPECT_EQ(0, std::memcmp(b.data() + e, kPeer, 6));
    EXPECT_EQ(0x0431u, (ULONG)(b[e + 6] | b[e + 7] << 8)) << "capabilities";
    EXPECT_EQ(0, b[e + 20]) << "no WPS";
    EXPECT_EQ(0, b[e + 21]);
    EXPECT_EQ(0x1234u, (ULONG)(b[e + 22] | b[e + 23] << 8)) << "listen interval";
    // Looks one place past the limit: with 36 rates the last one, 37, must be dropped and its
    // place must be 0, not the 0xEE fill.
    for (uint8_t i = 0; i < 36; i++)
        EXPECT_EQ(i < c.rates_written ? i + 2 : 0, b[e + 24 + i]) << "rate " << (int)i;
    EXPECT_EQ(0, b[e + 279]);
    EXPECT_EQ(0xC123u, (ULONG)(b[e + 280] | b[e + 281] << 8)) << "association id";
    EXPECT_EQ(0, b[e + 282]);
    EXPECT_EQ(3u, u32(b, e + 284)) << "associated";
    EXPECT_EQ(c.power_mode, u32(b, e + 288));
    // Statistics: decryption successes and failures (0), transmissions and
    // their failures (0), receptions and their failures (0).
    const ULONG stats[] = {0x1111, 0, 0, 0, 0x2222, 0, 0, 0, 0x1111, 0, 0, 0};
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(stats[i], u32(b, e + 304 + 4 * i)) << "statistics word " << i;
    EXPECT_EQ(0, b[e + 303]);
    ni->ni_associd = aid;
    drop_port(p);
}

const PeerFieldsCase kPeerFieldsCases[] = {
    {"awake_35_rates", false, 35, 1, 35},
    {"power_save_8_rates", true, 8, 2, 8},
    {"36_rates_give_35", false, 36, 1, 35},
};
INSTANTIATE_TEST_SUITE_P(Table, PeerFields, ::testing::ValuesIn(kPeerFieldsCases),
                         [](const ::testing::TestParamInfo<PeerFieldsCase>& i) { return std::string(i.param.desc); });

TEST_F(ApStationTest, TheBssListOfARunningAccessPointStartsWithItsOwnBss)
{
    MP_PORT* p = start_ap_port();
    std::vector<uint8_t> b(200, 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApEnumBss(p, b.data(), 200, &written, &needed));
    // 12 is the header alone: a port that is not running has no BSS of its own to list.
    EXPECT_EQ(12u, written) << "idle: scan entries only (none here)";
    ApStopPort(p);
    drop_port(p);
    // A new port is needed because the first one was dropped.
    p = start_running_ap();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApEnumBss(p, b.data(), 200, &written, &needed));
    EXPECT_EQ(12u + 64, written);
    // Counts the bytes of the entries without the 12-byte header.
    EXPECT_EQ(64u, u32(b, 4));
    EXPECT_EQ(0, std::memcmp(b.data() + 12 + 16, wlan_vap_get_macaddr(p->Vap), 6));
    EXPECT_EQ(1u, u32(b, 12 + 24)) << "infrastructure";
    EXPECT_EQ(100u, u32(b, 12 + 28));
    EXPECT_EQ(100u, u32(b, 12 + 32)) << "link quality";
    EXPECT_EQ(1, b[12 + 36]) << "in the regulatory domain";
    EXPECT_EQ(100u, (ULONG)(b[12 + 38] | b[12 + 39] << 8)) << "beacon period";
    drop_port(p);
}

// A heard BSS after the access point's own: its type from the entry's ESS
// bit, its quality by the access point's mapping, and no extension of the
// age limit by a recent full scan.
struct ApBssEntryCase {
    const char* desc;
    uint16_t capinfo;
    // Relative to the noise floor of -95: 30 gives -65 dBm, 0 gives -95, and 90 would give -5 and
    // is held at -10.
    int rssi;
    uint32_t age_ms;
    bool full_scan_10s_ago;
    // When false, the three columns after it are not looked at.
    bool listed;
    ULONG type;
    LONG dbm;
    ULONG quality;
};
class ApBssEntry : public ApStationTest, public ::testing::WithParamInterface<ApBssEntryCase> {};

TEST_P(ApBssEntry, AHeardBssIsListedAfterTheOwnOne)
{
    const ApBssEntryCase& c = GetParam();
    plat::run_for_ms(200000);   // time stamps far from 0
    MP_PORT* p = start_running_ap();
    // The dBm column is calculated from this floor; any other value would make the rows
    // meaningless.
    ASSERT_EQ(-95, HwGetNoiseFloor(p->Hw));
    Beacon bcn;
    bcn.capinfo = c.capinfo;
    // Greater than 255, so both bytes of the beacon period are checked.
    bcn.intval = 300;
    bcn.country("DE");
    ieee80211_scan_entry* se = hear(p->Vap, bcn, c.rssi);
    ASSERT_NE(nullptr, se);
    age(se, c.age_ms);
    ieee80211_scanner* ss = p->Vap->iv_ic->ic_scanner;
    // A full scan 10 s ago must make no difference: the 80000 ms entry still has to be left out.
    ss->ss_last_full_scan_time = c.full_scan_10s_ago ? plat::now_ms() - 10000 : 0;
    const std::vector<uint8_t> frame = bcn.bytes();
    // The frame starts with a 24-byte header and 12 fixed bytes (time stamp, interval,
    // capabilities); the elements are everything after these 36.
    const ULONG ies = (ULONG)frame.size() - 36;
    // Room for the header, both entries and 8 bytes more. The 0xEE fill lets the last loop see
    // whether the unused end was cleared.
    std::vector<uint8_t> b(12 + 64 + 64 + ies + 8, 0xEE);
    ULONG written = 0, needed = 0;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApEnumBss(p, b.data(), (ULONG)b.size(), &written, &needed));
    // Set back at once so that the time stamp does not outlast the call it was meant for.
    ss->ss_last_full_scan_time = 0;
    const ULONG listed = c.listed ? 64 + ies : 0;
    EXPECT_EQ(12 + 64 + listed, written);
    EXPECT_EQ(written, needed);
    EXPECT_EQ(64 + listed, u32(b, 4));
    if (c.listed) {
        const uint8_t* e = b.data() + 12 + 64;
        EXPECT_EQ(MpGetPhyIdForMode(p->Adapter, (ULONG)ieee80211_chan_phymode(ieee80211_scan_entry_channel(se))),
                  u32(b, 12 + 64 + 0));
        EXPECT_EQ((ULONG)ieee80211_scan_entry_channel(se)->ic_freq, u32(b, 12 + 64 + 4));
        EXPECT_EQ(0, std::memcmp(e + 16, bcn.bssid, 6));
        EXPECT_EQ(c.type, u32(b, 12 + 64 + 24));
        EXPECT_EQ(c.dbm, (LONG)u32(b, 12 + 64 + 28));
        EXPECT_EQ(c.quality, u32(b, 12 + 64 + 32));
        EXPECT_EQ(1, e[36]);
        EXPECT_EQ(300, e[38] | e[39] << 8);
        EXPECT_EQ(0, std::memcmp(e + 40, frame.data() + 24, 8)) << "the beacon's time stamp";
        ULONGLONG host = 0;
        std::memcpy(&host, e + 48, 8);
        // System time counts in units of 100 ns, 10000 to the millisecond: an entry 2000 ms old
        // must show a time 20000000 units before now.
        EXPECT_EQ((ULONGLONG)now.QuadPart - (ULONGLONG)c.age_ms * 10000, host);
        EXPECT_EQ(c.capinfo, e[56] | e[57] << 8);
        EXPECT_EQ(ies, u32(b, 12 + 64 + 60));
        EXPECT_EQ(0, std::memcmp(e + 64, frame.data() + 36, ies));
    }
    // For an entry that is not listed, this covers the whole space it would have taken.
    for (size_t at = written; at < b.size(); at++)
        ASSERT_EQ(0, b[at]) << "left over at " << at;
    // The heard entry is removed while the vap still exists.
    wlan_scan_table_flush(p->Vap);
    drop_port(p);
}

// Capability bit 0x0001 gives type 1, and 0x0002 without it gives type 2. The age limit includes
// 75000 ms, and one millisecond more drops the entry.
const ApBssEntryCase kApBssEntryCases[] = {
    {"ESS", 0x0011, 30, 2000, false, true, 1, -65, 70},
    {"independent", 0x0002, 0, 0, false, true, 2, -95, 10},
    {"strong: dBm clamped, quality capped", 0x0001, 90, 0, false, true, 1, -10, 100},
    {"75000 ms old", 0x0001, 30, 75000, false, true, 1, -65, 70},
    {"75001 ms old", 0x0001, 30, 75001, false, false, 0, 0, 0},
    {"80000 ms old, a full scan 10 s ago", 0x0001, 30, 80000, true, false, 0, 0, 0},
};
// The descriptions contain spaces and punctuation, which test names may not, so the index is used
// instead.
INSTANTIATE_TEST_SUITE_P(Table, ApBssEntry, ::testing::ValuesIn(kApBssEntryCases),
                         [](const ::testing::TestParamInfo<ApBssEntryCase>& i) { return std::to_string(i.index); });

TEST(ApMappings, LinkQualityAndTheClampedRssi)
{
    // The quality is twice the value plus 10, held at 100: 44 gives 98, 45 reaches 100 and -5
    // reaches 0.
    const std::pair<LONG, ULONG> quality[] = {{45, 100}, {44, 98}, {0, 10}, {-4, 2}, {-5, 0}};
    for (const auto& q : quality)
        EXPECT_EQ(q.second, ApRssiToLinkQuality(q.first)) << q.first;
    // The range is -200 to -10, both ends included; the values just outside move to the nearer
    // end.
    const std::pair<LONG, LONG> dbm[] = {{-9, -10}, {-10, -10}, {-60, -60}, {-200, -200}, {-201, -200}};
    for (const auto& d : dbm)
        EXPECT_EQ(d.second, ClampRssiDbm(d.first)) << d.first;
    // With both bits set, 0x8 wins over 0x2. A bit without a mapping gives 0.
    EXPECT_EQ(4u, ApCipherToDot11(0x8 | 0x2));
    EXPECT_EQ(2u, ApCipherToDot11(0x2));
    EXPECT_EQ(0x101u, ApCipherToDot11(0x1));
    EXPECT_EQ(0u, ApCipherToDot11(0x80));
    EXPECT_EQ(1u, ApAuthToDot11(0x2, 0));
    EXPECT_EQ(2u, ApAuthToDot11(0x4, 0));
    // For 0x40 the second argument decides between 7 and 6. With no bits set at all, the result is
    // 1, the same as for 0x2.
    EXPECT_EQ(3u, ApAuthToDot11(0x20, 0x2));
    EXPECT_EQ(7u, ApAuthToDot11(0x40, 0x2));
    EXPECT_EQ(6u, ApAuthToDot11(0x40, 0x1));
    EXPECT_EQ(6u, ApAuthToDot11(0x80, 0));
    EXPECT_EQ(1u, ApAuthToDot11(0, 0));
}

}  // namespace
}  // namespace ndis_test
