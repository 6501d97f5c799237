// The Wi-Fi Direct device port's action-frame OIDs: the records they queue
// for the real protocol object (one at a time), the send-complete and
// received-frame indications the operating system sees, the checks of the
// direct path's replies and the contexts a reply may name. The protocol
// object's transmit-status and received-frame events are delivered as its
// machine delivers them; the clock is never run, so the machine itself
// never answers a record handed to it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_role_queries.h"
#include "ndis/p2p/wfd_action.h"
#include "tests/ndis/wfd_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"

namespace ndis_test {
namespace {

// These three codes are the send-completes; a send OID that was accepted ends in one of them, with
// the status inside the buffer.
constexpr NDIS_STATUS kGoNegRequestSent = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS kInvitationRequestSent = (NDIS_STATUS)0x4003001A;
constexpr NDIS_STATUS kProvDiscRequestSent = (NDIS_STATUS)0x4003001E;

// A send-parameter structure of `size` bytes with its elements behind it.
std::vector<UCHAR> params(ULONG size, ULONG ies_at, const std::vector<UCHAR>& ies = {})
{
    // The size goes into one byte, which holds for the sizes used here, all below 256.
    std::vector<UCHAR> b(size, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (UCHAR)size;
    // The offset comes first and the length 4 bytes later. For a 36-byte structure with its field
    // at 28, offset 36 is stored at 28 and the length at 32; without elements the offset still
    // points at the end.
    wfd_put32(b, ies_at, size);
    wfd_put32(b, ies_at + 4, (uint32_t)ies.size());
    b.insert(b.end(), ies.begin(), ies.end());
    return b;
}

// The builders overwrite the last byte with a peer number, so a test can tell its requests apart
// by that byte alone.
const UCHAR kPeer[6] = {0x02, 0x50, 0x6F, 0x9A, 0x00, 0x00};

std::vector<UCHAR> go_neg_request(UCHAR peer, UCHAR token, const std::vector<UCHAR>& ies = {})
{
    std::vector<UCHAR> b = params(36, 28, ies);
    std::memcpy(&b[4], kPeer, 6);
    // Byte 9 is the last of the address at 4 to 9, so this has to follow the copy.
    b[9] = peer;
    b[10] = token;
    wfd_put32(b, 12, 500);
    b[16] = 0x1F;   // intent 15, tie breaker set
    return b;
}
// Invitation and provision discovery requests: the token at 4, the peer at 5.
std::vector<UCHAR> token_first(ULONG size, ULONG ies_at, UCHAR peer, UCHAR token)
{
    std::vector<UCHAR> b = params(size, ies_at);
    b[4] = token;
    std::memcpy(&b[5], kPeer, 6);
    // The address starts one byte later here than in a GO negotiation request, so its last byte is
    // at 10.
    b[10] = peer;
    return b;
}
std::vector<UCHAR> invitation_request(UCHAR peer, UCHAR token) { return token_first(88, 80, peer, token); }
std::vector<UCHAR> prov_disc_request(UCHAR peer, UCHAR token) { return token_first(76, 68, peer, token); }

class WfdActionTest : public WfdPortTest {
protected:
    NDIS_STATUS set_oid(MP_PORT* p, ULONG oid, std::vector<UCHAR>& b)
    {
        // Kept in a member so that a test can read the byte counts after the call; the next call
        // overwrites it.
        request_ = set(oid, b.data(), (ULONG)b.size(), p->PortNumber);
        return MPOidRequest(a_, &request_);
    }
    // The length is passed apart from the vector so that a test can claim fewer bytes than the
    // buffer holds.
    NDIS_STATUS direct(MP_PORT* p, ULONG oid, std::vector<UCHAR>& b, ULONG length)
    {
        request_ = set(oid, b.data(), length, p->PortNumber);
        return MPDirectOidRequest(a_, &request_);
    }
    // The protocol object's transmit-status event for the record in flight.
    static void transmitted(MP_PORT* p, uint32_t status = 0)
    {
        p2p_tx_action_params* r = WfdOf(p)->InFlight;
        // A failed assertion leaves only this helper; the calling test runs on.
        ASSERT_NE(nullptr, r);
        p2p_tx_compl_event ev{};
        ev.type = IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL;
        ev.frame_type = r->frame_type;
        // Completions of these two types use a union arm with a second address for the peer; the
        // others use the plain arm. Both branches read u.req, so the helper suits requests, and
        // the tests complete nothing else with it.
        if (r->frame_type == P2P_TX_PROV_DISC_REQ || r->frame_type == P2P_TX_INVITE_REQ) {
            std::memcpy(ev.u.with_scan_addr.peer_addr, r->u.req.peer_addr, 6);
            std::memcpy(ev.u.with_scan_addr.peer_scan_addr, r->u.req.peer_addr, 6);
            ev.u.with_scan_addr.dialog_token = r->u.req.dialog_token;
            ev.u.with_scan_addr.status = status;
        } else {
            std::memcpy(ev.u.plain.peer_addr, r->u.req.peer_addr, 6);
            ev.u.plain.dialog_token = r->u.req.dialog_token;
            ev.u.plain.status = status;
        }
        // Ties the event to its record. Everything needed from the record is copied before the
        // handler runs, because the handler ends it and may already put the next one in flight; do
        // not use an old InFlight pointer after this call.
        ev.orig = r;
        WfdProtocolEventHandler(p, &ev);
    }
    // A received frame as the protocol object hands it over; the context
    // the operating system got (null for types without one).
    PVOID receive(MP_PORT* p, uint32_t type, UCHAR token, const std::vector<UCHAR>& ies = {})
    {
        // This context dies with the call, so a reply sent later depends on the port keeping one
        // of its own.
        ieee80211_p2p_rx_context context;
        std::memset(&context, 0, sizeof context);
        context.rx_kind = type;
        context.rx_freq = 2437;
        p2p_rx_frame_indication ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME;
        ev.frame_type = type;
        // No elements are passed as a null pointer with length 0.
        const UCHAR* data = ies.empty() ? nullptr : ies.data();
        switch (type) {
        case P2P_TX_GO_NEG_REQ:
        case P2P_TX_GO_NEG_RESP:
            std::memcpy(ev.u.go_neg.ta, kPeer, 6);
            ev.u.go_neg.dialog_token = token;
            ev.u.go_neg.rx_context = &context;
            ev.u.go_neg.ies = data;
            ev.u.go_neg.ie_len = (uint32_t)ies.size();
            break;
        case P2P_TX_GO_NEG_CONF:
            std::memcpy(ev.u.go_neg_conf.ta, kPeer, 6);
            ev.u.go_neg_conf.dialog_token = token;
            ev.u.go_neg_conf.ies = data;
            ev.u.go_neg_conf.ie_len = (uint32_t)ies.size();
            break;
        case P2P_TX_PROV_DISC_REQ:
        case P2P_TX_INVITE_REQ:
            std::memcpy(ev.u.req.ta, kPeer, 6);
            ev.u.req.dialog_token = token;
            ev.u.req.rx_context = &context;
            ev.u.req.ies = data;
            ev.u.req.ie_len = (uint32_t)ies.size();
            break;
        // The provision discovery and invitation responses. Like the confirmation they carry no
        // receive context, which is why receive() returns null for them.
        default:
            std::memcpy(ev.u.resp.ta, kPeer, 6);
            ev.u.resp.dialog_token = token;
            ev.u.resp.ies = data;
            ev.u.resp.ie_len = (uint32_t)ies.size();
            break;
        }
        const size_t before = adapter_->indications().size();
        WfdProtocolEventHandler(p, &ev);
        // Exactly one new indication is expected. Null therefore also means that the frame brought
        // none or several, and tests that need the context assert on it.
        if (adapter_->indications().size() != before + 1)
            return nullptr;
        const std::vector<uint8_t>& b = adapter_->indications().back().buffer;
        // Where the indication holds the context: at 16 behind the GO negotiation header, at 24 in
        // the two requests with a second address. 0 marks a type without one, since offset 0
        // belongs to the structure's header.
        const size_t at = type == P2P_TX_GO_NEG_REQ || type == P2P_TX_GO_NEG_RESP ? 16
                          : type == P2P_TX_PROV_DISC_REQ || type == P2P_TX_INVITE_REQ ? 24
                                                                                      : 0;
        PVOID handed = nullptr;
        if (at && b.size() >= at + sizeof handed)
            std::memcpy(&handed, b.data() + at, sizeof handed);
        return handed;
    }
    // Knows the GO negotiation frames only; for another type the result is empty whatever the
    // record holds.
    static std::vector<UCHAR> record_ies(const p2p_tx_action_params* r)
    {
        const UCHAR* ies = nullptr;
        uint32_t n = 0;
        switch (r->frame_type) {
        case P2P_TX_GO_NEG_REQ: ies = r->u.req.u.go_neg.ies, n = r->u.req.u.go_neg.ies_len; break;
        case P2P_TX_GO_NEG_RESP: ies = r->u.reply.u.go_neg_resp.ies, n = r->u.reply.u.go_neg_resp.ies_len; break;
        case P2P_TX_GO_NEG_CONF: ies = r->u.reply.u.go_neg_conf.ies, n = r->u.reply.u.go_neg_conf.ies_len; break;
        default: break;
        }
        return ies ? std::vector<UCHAR>(ies, ies + n) : std::vector<UCHAR>{};
    }
};

/* ---- the queue ---- */

TEST_F(WfdActionTest, ASecondRequestIsAcceptedAtOnceButHandedOverOnlyAfterTheFirstsSendComplete)
{
    MP_PORT* p = device();
    std::vector<UCHAR> first = go_neg_request(1, 0x11);
    std::vector<UCHAR> second = go_neg_request(2, 0x22);
    adapter_->clear_indications();
    // This status means accepted, with the outcome to follow as an indication; both requests get
    // it, although only one is handed over.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, first));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, second));
    ASSERT_NE(nullptr, WfdOf(p)->InFlight);
    EXPECT_EQ(1, WfdOf(p)->InFlight->u.req.peer_addr[5]) << "the first is with the protocol object";
    ASSERT_NE(nullptr, WfdOf(p)->PendingHead);
    EXPECT_EQ(2, WfdOf(p)->PendingHead->u.req.peer_addr[5]) << "the second waits";
    EXPECT_TRUE(indicated(kGoNegRequestSent).empty());

    // One event does two things: it indicates the first request's result and hands over the
    // second.
    transmitted(p);
    std::vector<host::StatusRecord> done = indicated(kGoNegRequestSent);
    ASSERT_EQ(1u, done.size());
    // 24 bytes is the bare structure, so no elements came back with it.
    ASSERT_EQ(24u, done[0].size);
    // Byte 9 is the last byte of the peer address, the number given to the builder.
    EXPECT_EQ(1, done[0].buffer[9]);
    EXPECT_EQ(0x11, done[0].buffer[10]);
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 12));
    ASSERT_NE(nullptr, WfdOf(p)->InFlight) << "the second handed over after the first's send-complete";
    EXPECT_EQ(2, WfdOf(p)->InFlight->u.req.peer_addr[5]);
    EXPECT_EQ(0x22, WfdOf(p)->InFlight->u.req.dialog_token);
    EXPECT_EQ(nullptr, WfdOf(p)->PendingHead);
}

TEST_F(WfdActionTest, TheRequestRecordCarriesTheParametersAndTheElements)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = go_neg_request(7, 0x42, {0xDD, 0x02, 0xAB, 0xCD});
    // Every field gets a value of its own, so two fields swapped in the record would show up
    // below.
    b[17] = 10;
    b[18] = 20;
    const UCHAR intended[6] = {0x02, 1, 2, 3, 4, 5};
    std::memcpy(&b[19], intended, 6);
    b[25] = 0x08;
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, b));
    const p2p_tx_action_params* r = WfdOf(p)->InFlight;
    ASSERT_NE(nullptr, r);
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_REQ, r->frame_type);
    EXPECT_EQ(prot(p), r->prot);
    EXPECT_EQ(0, std::memcmp(r->u.req.peer_addr, &b[4], 6));
    EXPECT_EQ(0x42, r->u.req.dialog_token);
    EXPECT_EQ(500u, r->u.req.timeout_ms);
    // 0x1F is 15 << 1 | 1: the byte is passed on unsplit, with the tie breaker in bit 0.
    EXPECT_EQ(0x1F, r->u.req.u.go_neg.go_intent) << "intent and tie breaker bit for bit";
    EXPECT_EQ(10, r->u.req.u.go_neg.go_config_timeout);
    EXPECT_EQ(20, r->u.req.u.go_neg.client_config_timeout);
    EXPECT_EQ(0, std::memcmp(r->u.req.u.go_neg.intended_addr, intended, 6));
    EXPECT_EQ(0x08, r->u.req.u.go_neg.group_capab);
    EXPECT_EQ((std::vector<UCHAR>{0xDD, 0x02, 0xAB, 0xCD}), record_ies(r));
    // The elements are a copy in the record's own memory, so a queued record does not lean on the
    // caller's buffer, which may be gone by the time its turn comes.
    EXPECT_EQ((const UCHAR*)(r + 1), r->u.req.u.go_neg.ies) << "the elements live behind the record";
}

TEST_F(WfdActionTest, AProvisionDiscoveryRequestCarriesTheGroupIdOnlyWhenAskedTo)
{
    MP_PORT* p = device();
    // The group id is filled in both times; the flag at 64 alone decides whether it reaches the
    // record.
    for (UCHAR use : {0, 1}) {
        std::vector<UCHAR> b = prov_disc_request(3, 0x30 + use);
        b[16] = 0x01;
        std::memcpy(&b[20], kPeer, 6);
        wfd_put32(b, 28, 9);
        std::memcpy(&b[32], "DIRECT-xy", 9);
        b[64] = use;
        ASSERT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, b));
        p2p_tx_action_params* r = WfdOf(p)->InFlight;
        ASSERT_NE(nullptr, r);
        const p2p_prov_disc_req_params& pd = r->u.req.u.prov_disc;
        EXPECT_EQ(0x01, pd.group_capab);
        EXPECT_EQ(use, pd.grp_id_given);
        EXPECT_EQ(use ? 9u : 0u, pd.grp_id.ssid_len);
        EXPECT_EQ(use ? 0x02 : 0x00, pd.grp_id.dev_addr[0]) << "left zero unless used";
        // Ends the request so that the next round's goes in flight at once; otherwise it would
        // wait in the queue and InFlight would still show this one. The reference pd must not be
        // used after this.
        transmitted(p);
    }
}

struct FlushCase {
    const char* desc;
    ULONG oid;
    // Builds the request from a peer number and a token, in that order.
    std::vector<UCHAR> (*build)(UCHAR, UCHAR);
    NDIS_STATUS sent;
    // The structure's size and the offsets of token and status in the send-complete, not in the
    // request.
    ULONG size, token_at, status_at;
    // Set where the send-complete names the peer a second time, at 10 behind the one at 4.
    bool receiver_too;
};

// Default arguments are not part of a function's type, so go_neg_request with its third parameter
// does not fit FlushCase::build.
std::vector<UCHAR> go_neg_plain(UCHAR peer, UCHAR token) { return go_neg_request(peer, token); }

// The order matters: the test queues the rows from first to last and looks for their
// send-completes in the same order.
const FlushCase kFlushCases[] = {
    {"GO negotiation", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_plain, kGoNegRequestSent, 24, 10, 12, false},
    {"invitation", OID_DOT11_WFD_SEND_INVITATION_REQUEST, invitation_request, kInvitationRequestSent, 32, 16, 20,
     true},
    {"provision discovery", OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, prov_disc_request, kProvDiscRequestSent,
     32, 16, 20, true},
};

TEST_F(WfdActionTest, StoppingFailsEveryQueuedRequestWithItsPeerAndTokenButLeavesTheOneInFlight)
{
    MP_PORT* p = device();
    // Takes the place in flight, so that each request from the table has to wait.
    std::vector<UCHAR> head = go_neg_request(9, 0x99);
    ASSERT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, head));
    p2p_tx_action_params* in_flight = WfdOf(p)->InFlight;
    UCHAR n = 0;
    for (const FlushCase& c : kFlushCases) {
        // Peers 0x10 to 0x12 and tokens 0x40 to 0x42, so each send-complete can be matched to its
        // own request.
        std::vector<UCHAR> b = c.build((UCHAR)(0x10 + n), (UCHAR)(0x40 + n));
        ASSERT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, c.oid, b)) << c.desc;
        n++;
    }
    adapter_->clear_indications();
    WfdStop(p);

    const auto& all = adapter_->indications();
    // Not reset between rows: each search goes on where the last one ended, so send-completes in
    // another order than the queue's would fail. The three codes differ, so one record cannot
    // serve two rows.
    size_t at = 0;
    n = 0;
    for (const FlushCase& c : kFlushCases) {
        while (at < all.size() && all[at].code != c.sent)
            at++;
        ASSERT_LT(at, all.size()) << c.desc;
        const std::vector<uint8_t>& b = all[at].buffer;
        ASSERT_EQ(c.size, all[at].size) << c.desc;
        EXPECT_EQ(0x10 + n, b[9]) << c.desc;
        if (c.receiver_too) {
            EXPECT_EQ(0, std::memcmp(b.data() + 4, b.data() + 10, 6)) << c.desc << ": the peer twice";
        }
        EXPECT_EQ(0x40 + n, b[c.token_at]) << c.desc;
        EXPECT_EQ((uint32_t)NDIS_STATUS_FAILURE, wfd_get32(b, c.status_at)) << c.desc;
        // The offset and length of the elements follow the status. For GO negotiation that is
        // status at 12, offset at 16 and length at 20, ending at the size of 24.
        EXPECT_EQ(c.size, wfd_get32(b, c.status_at + 4)) << c.desc << ": elements right behind";
        EXPECT_EQ(0u, wfd_get32(b, c.status_at + 8)) << c.desc;
        n++;
    }
    EXPECT_EQ(3u, all.size()) << "one send-complete per queued request";
    // Stopping must not end this record, because the protocol object still holds it and will name
    // it in its transmit-status event.
    EXPECT_EQ(in_flight, WfdOf(p)->InFlight) << "its own transmit status ends the one in flight";
    EXPECT_EQ(nullptr, WfdOf(p)->PendingHead);
}

TEST_F(WfdActionTest, ARequestTheProtocolObjectRefusesFailsTheOidOrLaterItsSendComplete)
{
    MP_PORT* p = device();
    // Elements that leave no room for the frame's own P2P element.
    const std::vector<UCHAR> huge(2300, 0xDD);
    std::vector<UCHAR> refused = go_neg_request(5, 0x55, huge);
    adapter_->clear_indications();
    // With nothing in flight the record is handed over inside the OID call, so the refusal can be
    // returned directly.
    EXPECT_EQ(NDIS_STATUS_RESOURCES, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, refused));
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
    EXPECT_TRUE(adapter_->indications().empty()) << "the OID's own failure says it all";

    std::vector<UCHAR> first = go_neg_request(1, 0x11);
    ASSERT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, first));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, refused))
        << "queued behind the first, not yet seen by the protocol object";
    // Completes the first and hands over the second, which is refused on the spot. Its OID has
    // long returned, so the failure can only be told by a send-complete; hence two indications
    // from one event.
    transmitted(p);
    std::vector<host::StatusRecord> done = indicated(kGoNegRequestSent);
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 12));
    EXPECT_EQ(5, done[1].buffer[9]);
    EXPECT_EQ((uint32_t)NDIS_STATUS_FAILURE, wfd_get32(done[1].buffer, 12)) << "refused when its turn came";
    // A refused record does not stay in flight, where it would block the queue with no event to
    // come.
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
}

/* ---- invitation channels ---- */

TEST_F(WfdActionTest, AnInvitationForAChannelOutsideTheListIsRefusedOnlyWhenTheChannelIsSpecified)
{
    MP_PORT* p = device();
    // The device's channel list: class 81, channels 1 and 11 (6 is taken).
    p2p_chan_list& list = prot(p)->chan_list;
    // Replaces the list the device came with, so the cases below depend on these two channels
    // only.
    std::memset(&list, 0, sizeof list);
    list.num_classes = 1;
    list.classes[0].reg_class = 81;
    list.classes[0].num_channels = 2;
    list.classes[0].channel[0] = 1, list.classes[0].channel[1] = 11;
    struct {
        // Channel 6 appears twice, with only the flag changed: refused when specified, accepted
        // when not. 149 belongs to a class the list does not have, and 11 is listed.
        UCHAR reg_class, channel, specified;
        NDIS_STATUS status;
    } cases[] = {
        {81, 6, 1, NDIS_STATUS_INVALID_PARAMETER},
        {124, 149, 1, NDIS_STATUS_INVALID_PARAMETER},
        {81, 6, 0, NDIS_STATUS_INDICATION_REQUIRED},
        {81, 11, 1, NDIS_STATUS_INDICATION_REQUIRED},
    };
    for (const auto& c : cases) {
        std::vector<UCHAR> b = invitation_request(4, 0x44);
        b[18] = 0x03;   // only bit 0 is the invitation type
        b[29] = c.reg_class;
        b[30] = c.channel;
        b[31] = c.specified;
        EXPECT_EQ(c.status, set_oid(p, OID_DOT11_WFD_SEND_INVITATION_REQUEST, b)) << (int)c.channel;
        if (c.status != NDIS_STATUS_INDICATION_REQUIRED) {
            EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
            // A refused invitation left no record, so there is nothing to complete.
            continue;
        }
        ASSERT_NE(nullptr, WfdOf(p)->InFlight);
        const p2p_invit_req_params& inv = WfdOf(p)->InFlight->u.req.u.invit;
        // 0x03 went in and only bit 0 comes out.
        EXPECT_EQ(1, inv.flags);
        EXPECT_EQ(c.specified, inv.use_specified_op_chan);
        // Channel and class are carried even when the flag says they are not specified.
        EXPECT_EQ(c.channel, inv.op_chan);
        EXPECT_EQ(c.reg_class, inv.op_reg_class);
        // Frees the place in flight for the next case.
        transmitted(p);
    }
}

/* ---- vendor elements ---- */

struct VendorCase {
    const char* desc;
    ULONG oid;           // a reply OID answers a received frame of `answers`
    // 0 marks a row that sends a request and needs no received frame.
    ULONG answers;
    // The value given to the switch, 1 or 0.
    ULONG on;
    bool appended;
};

const VendorCase kVendorCases[] = {
    {"request, switch on", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, 0, 1, true},
    {"response, switch on", OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, P2P_TX_GO_NEG_REQ, 1, true},
    {"confirmation, switch on", OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, P2P_TX_GO_NEG_RESP, 1, false},
    {"request, switch off", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, 0, 0, false},
    {"response, switch off", OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, P2P_TX_GO_NEG_REQ, 0, false},
};

class VendorElements : public WfdActionTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorElements, ARecordOfMask0x60GoesWithGoNegotiationRequestsAndResponsesOnly)
{
    const VendorCase& c = GetParam();
    MP_PORT* p = device();
    // Two records: mask 0x60 with its data, then one for confirmations only.
    std::vector<UCHAR> blob(16 + 3 + 16 + 2, 0);
    wfd_put32(blob, 4, 0x60);
    wfd_put32(blob, 12, 3);
    blob[16] = 0xDD, blob[17] = 0x01, blob[18] = 0x77;
    // The second header starts at 19, right behind the first record's data: records are packed
    // without padding.
    wfd_put32(blob, 19 + 4, 0x400000);
    wfd_put32(blob, 19 + 12, 2);
    blob[35] = 0xDD, blob[36] = 0x00;
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPrivateFFA50031(p, blob.data(), (ULONG)blob.size(), &written, &needed));
    std::vector<UCHAR> on(8, 0);
    wfd_put32(on, 0, 1);
    // The second word carries the row's switch value. The records are stored in every row, so with
    // the switch off it is the switch that keeps them out of the frame.
    wfd_put32(on, 4, c.on);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpQueryPrivateFFA50030(p, on.data(), 8, &written, &needed));

    const std::vector<UCHAR> own = {0xDD, 0x01, 0x11};
    NDIS_STATUS status;
    if (!c.answers) {
        std::vector<UCHAR> b = go_neg_request(1, 1, own);
        status = set_oid(p, c.oid, b);
    } else {
        // A reply has to name a context from the port, so the frame it answers is received first.
        PVOID context = receive(p, c.answers, 0x21);
        ASSERT_NE(nullptr, context);
        const bool response = c.oid == OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE;
        // The two replies differ in size and in where their elements field lies, but both hold the
        // context at 16.
        std::vector<UCHAR> b = response ? params(96, 88, own) : params(88, 80, own);
        std::memcpy(&b[16], &context, sizeof context);
        status = direct(p, c.oid, b, (ULONG)b.size());
    }
    ASSERT_EQ(NDIS_STATUS_INDICATION_REQUIRED, status) << c.desc;
    ASSERT_NE(nullptr, WfdOf(p)->InFlight);
    // The caller's own elements come first and the stored data follows: DD 01 11, then DD 01 77
    // where the row expects it.
    std::vector<UCHAR> expected = own;
    if (c.appended)
        expected.insert(expected.end(), {0xDD, 0x01, 0x77});
    EXPECT_EQ(expected, record_ies(WfdOf(p)->InFlight)) << c.desc;
}
INSTANTIATE_TEST_SUITE_P(Table, VendorElements, ::testing::ValuesIn(kVendorCases));

/* ---- the direct path ---- */

struct ReplyCase {
    const char* desc;
    ULONG oid;
    ULONG size, ies_at;
    uint32_t answers;    // the received frame whose context it names
    uint32_t type;
};

// Each reply is paired with the frame that precedes it in its exchange, so the confirmation
// answers a response and the other three answer requests.
const ReplyCase kReplies[] = {
    {"GO negotiation response", OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, 96, 88, P2P_TX_GO_NEG_REQ,
     P2P_TX_GO_NEG_RESP},
    {"GO negotiation confirmation", OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, 88, 80, P2P_TX_GO_NEG_RESP,
     P2P_TX_GO_NEG_CONF},
    {"invitation response", OID_DOT11_WFD_SEND_INVITATION_RESPONSE, 56, 44, P2P_TX_INVITE_REQ, P2P_TX_INVITE_RESP},
    {"provision discovery response", OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, 40, 28, P2P_TX_PROV_DISC_REQ,
     P2P_TX_PROV_DISC_RESP},
};

class Replies : public WfdActionTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AReplyNamesAContextThePortHandedOutOrIsRefusedWithoutAnIndication)
{
    const ReplyCase& c = GetParam();
    MP_PORT* p = device();
    PVOID context = receive(p, c.answers, 0x5A, {0xDD, 0x00});
    ASSERT_NE(nullptr, context);
    std::vector<UCHAR> b = params(c.size, c.ies_at);
    std::memcpy(&b[4], kPeer, 6);
    b[10] = 0x5A;

    // A context the port never handed out (here: a stack address).
    int unknown = 0;
    // The address is a valid one, so the refusal has to come from the port not knowing it, not
    // from its being null.
    PVOID bogus = &unknown;
    std::memcpy(&b[16], &bogus, sizeof bogus);
    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_RESOURCES, direct(p, c.oid, b, (ULONG)b.size()));
    EXPECT_TRUE(adapter_->indications().empty());
    // The refused reply must leave nothing in flight, or the valid one below would only be queued
    // and InFlight would show the wrong record.
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);

    std::memcpy(&b[16], &context, sizeof context);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, direct(p, c.oid, b, (ULONG)b.size()));
    // BytesRead counts the fixed structure; there are no elements here.
    EXPECT_EQ(c.size, request_.DATA.SET_INFORMATION.BytesRead);
    const p2p_tx_action_params* r = WfdOf(p)->InFlight;
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.type, r->frame_type);
    EXPECT_EQ(0x5A, r->u.reply.dialog_token);
    EXPECT_EQ(0, std::memcmp(r->u.reply.peer_addr, kPeer, 6));
    ASSERT_NE(nullptr, r->u.reply.rx_context);
    // The record's context must not be the one handed to the operating system, since each has a
    // lifetime of its own.
    EXPECT_NE(context, (PVOID)r->u.reply.rx_context) << "the record owns a duplicate of its own";
    // The duplicate has the same content: its kind is still that of the frame answered.
    EXPECT_EQ(c.answers, r->u.reply.rx_context->rx_kind);
}

TEST_P(Replies, TheDirectPathChecksTheBufferBeforeAnythingIsQueued)
{
    const ReplyCase& c = GetParam();
    MP_PORT* p = device();
    std::vector<UCHAR> b = params(c.size, c.ies_at, {0xDD, 0x00});
    // Refers to the member that direct() refills, so it shows the counts of the latest call.
    auto& s = request_.DATA.SET_INFORMATION;

    // One byte short of the structure: nothing is read, and BytesNeeded names the structure's size
    // without the elements, whose length cannot be known yet.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, direct(p, c.oid, b, c.size - 1));
    EXPECT_EQ(c.size, s.BytesNeeded);
    EXPECT_EQ(0u, s.BytesRead);

    b[0] = 0x81;
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, direct(p, c.oid, b, (ULONG)b.size()));
    // Once the structure is there in full it counts as read, even when its header is then refused.
    EXPECT_EQ(c.size, s.BytesRead);
    b[0] = 0x80;
    b[1] = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, direct(p, c.oid, b, (ULONG)b.size())) << "revision 0";
    b[1] = 1;
    // The buffer is long enough, but the size the header claims is one too small. Each wrong byte
    // is put back before the next check, so every call fails for one reason.
    b[2] = (UCHAR)(c.size - 1);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, direct(p, c.oid, b, (ULONG)b.size())) << "a smaller size in the header";
    b[2] = (UCHAR)c.size;

    // The header is right now, and the buffer ends one byte before its two elements do.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, direct(p, c.oid, b, (ULONG)b.size() - 1));
    EXPECT_EQ(c.size + 2, s.BytesNeeded) << "the elements' end";
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which a plain comparison of the sum with the buffer
    // length would let through. The answer is invalid data, not a length to retry with.
    wfd_put32(b, c.ies_at, 0xFFFFFFFFu);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, direct(p, c.oid, b, (ULONG)b.size())) << "offset + length wraps";
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);

    // The same OID as a query is turned down.
    request_ = query(c.oid, b.data(), (ULONG)b.size(), p->PortNumber);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, MPDirectOidRequest(a_, &request_)) << "only sets";
}
INSTANTIATE_TEST_SUITE_P(Table, Replies, ::testing::ValuesIn(kReplies));

TEST_F(WfdActionTest, TheDirectPathServesOnlyTheFourReplies)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = go_neg_request(1, 1);
    // A well-formed buffer, so the refusal is about the OID itself: requests belong to the
    // ordinary set path.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, direct(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, b, (ULONG)b.size()));
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
    // A reply sent on the set path is no OID the port serves there.
    std::vector<UCHAR> reply = params(96, 88);
    // Only acceptance is ruled out; the exact status is left open.
    EXPECT_NE(NDIS_STATUS_INDICATION_REQUIRED, set_oid(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, reply));
    EXPECT_EQ(nullptr, WfdOf(p)->InFlight);
}

TEST_F(WfdActionTest, TheSendOidsRefuseOtherPortTypes)
{
    MP_PORT* client = add_port(MP_PORT_TYPE_WFD_CLIENT);
    std::vector<UCHAR> b = go_neg_request(1, 1);
    // The handlers are called directly, without the OID dispatch in front, so it is their own
    // check of the port type that answers.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdSendGoNegotiationRequest(client, b.data()));
    std::vector<UCHAR> inv = invitation_request(1, 1);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdSendInvitationRequest(client, inv.data()));
    std::vector<UCHAR> pd = prov_disc_request(1, 1);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdSendProvisionDiscoveryRequest(client, pd.data()));
    NDIS_OID_REQUEST r = set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, b.data(), (ULONG)b.size());
    // The direct path makes the same check, even for an OID it serves on a device port.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdDirectOidRequest(client, &r));
}

TEST_F(WfdActionTest, AGroupIdWithAnSsidLongerThan32BytesIsRefused)
{
    MP_PORT* p = device();
    std::vector<UCHAR> pd = prov_disc_request(1, 1);
    // Marks the group id as used, so that its length matters.
    pd[64] = 1;
    // 33 is the first length above the 32-byte limit.
    wfd_put32(pd, 28, 33);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, set_oid(p, OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, pd));
    std::vector<UCHAR> inv = invitation_request(1, 1);
    // The largest value stands for a length that would go wrong if it were added to or treated as
    // signed.
    wfd_put32(inv, 40, 0xFFFFFFFFu);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, set_oid(p, OID_DOT11_WFD_SEND_INVITATION_REQUEST, inv));
    // A real context, so that the SSID length is the only thing wrong with the confirmation.
    PVOID context = receive(p, P2P_TX_GO_NEG_RESP, 1);
    std::vector<UCHAR> conf = params(88, 80);
    std::memcpy(&conf[16], &context, sizeof context);
    wfd_put32(conf, 40, 64);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, direct(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, conf,
                                               (ULONG)conf.size()));
    // Exactly 32 is accepted. The same context is named again, so the refusal before did not use
    // it up.
    wfd_put32(conf, 40, 32);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, direct(p, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, conf,
                                                      (ULONG)conf.size()));
}

/* ---- received frames ---- */

struct ReceivedCase {
    const char* desc;
    uint32_t type;
    NDIS_STATUS status;
    // The fixed size, and the offsets of the token and of the elements' offset field; the
    // elements' length follows 4 bytes after that field.
    ULONG size, token_at, ies_field;
};

// Types with a receive context are larger. In a GO negotiation request the context at 16 takes 8
// bytes, the elements field comes at 24 and the structure ends at 32; the confirmation has none,
// so its field is at 12 and its end at 20.
const ReceivedCase kReceived[] = {
    {"GO negotiation request", P2P_TX_GO_NEG_REQ, (NDIS_STATUS)0x40030015, 32, 10, 24},
    {"GO negotiation response", P2P_TX_GO_NEG_RESP, (NDIS_STATUS)0x40030017, 32, 10, 24},
    {"GO negotiation confirmation", P2P_TX_GO_NEG_CONF, (NDIS_STATUS)0x40030019, 20, 10, 12},
    {"provision discovery request", P2P_TX_PROV_DISC_REQ, (NDIS_STATUS)0x4003001F, 40, 16, 32},
    {"provision discovery response", P2P_TX_PROV_DISC_RESP, (NDIS_STATUS)0x40030021, 28, 16, 20},
    {"invitation request", P2P_TX_INVITE_REQ, (NDIS_STATUS)0x4003001B, 40, 16, 32},
    {"invitation response", P2P_TX_INVITE_RESP, (NDIS_STATUS)0x4003001D, 28, 16, 20},
};

class Received : public WfdActionTest, public ::testing::WithParamInterface<ReceivedCase> {};

TEST_P(Received, TheElementsFollowTheStructureOfTheFramesType)
{
    const ReceivedCase& c = GetParam();
    MP_PORT* p = device();
    // Without elements first, then with three bytes, so that both the bare structure and the
    // appended data are checked for each type.
    for (const std::vector<UCHAR>& ies : {std::vector<UCHAR>{}, std::vector<UCHAR>{0xDD, 0x01, 0x42}}) {
        adapter_->clear_indications();
        // The returned context is ignored, since several of these types have none.
        receive(p, c.type, 0x3C, ies);
        std::vector<host::StatusRecord> got = indicated(c.status);
        ASSERT_EQ(1u, got.size()) << c.desc;
        const std::vector<uint8_t>& b = got[0].buffer;
        ASSERT_EQ(c.size + ies.size(), got[0].size) << c.desc;
        EXPECT_EQ(0x80, b[0]);
        // The header's size covers the structure alone and stays the same when elements follow.
        EXPECT_EQ(c.size, (ULONG)(b[2] | b[3] << 8));
        EXPECT_EQ(0, std::memcmp(b.data() + 4, kPeer, 6)) << c.desc;
        EXPECT_EQ(0x3C, b[c.token_at]) << c.desc;
        // The offset names the structure's end even when the length is 0.
        EXPECT_EQ(c.size, wfd_get32(b, c.ies_field)) << c.desc;
        EXPECT_EQ(ies.size(), wfd_get32(b, c.ies_field + 4)) << c.desc;
        EXPECT_TRUE(std::equal(ies.begin(), ies.end(), b.begin() + c.size)) << c.desc;
    }
}
INSTANTIATE_TEST_SUITE_P(Table, Received, ::testing::ValuesIn(kReceived));

}  // namespace
}  // namespace ndis_test
