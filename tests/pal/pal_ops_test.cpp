// The PAL's real operations on the 802.11 side: the private OID requests
// each slot issues into the miniport's internal OID entry (recorded and
// answered as scripted), the callbacks that turn the miniport's completions
// and the AMP port's events into PAL reports, and the transmit frame pool
// with the send, send-completion and receive paths.
#include <cstring>
#include <functional>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/btamp/amp_pal_host.h"
#include "ndis/btamp/amp_pal_ops.h"
#include "ndis/p2p/port_roles.h"
#include "pal/pal_amp_assoc.h"
#include "pal/pal_links.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_pal_oid_path.h"
#include "tests/pal/pal_fixture.h"

namespace {

using kel_fake::pal_oid_path;
using pal_test::Bytes;
using pal_test::cat;
using pal_test::PalTest;

// The last byte of this address also shows in the network name of start_record, which spells the
// local address out in lower-case hex.
const Bytes kLocal = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x77};

Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Growing fills with zeros, which matches request buffers that are zero beyond the fields written.
// A size below the current length would cut bytes off.
Bytes padded(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

class PalOpsTest : public PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        kel_fake::reset_pal_oid_path();
        ASSERT_EQ(0, start_pal());
        // Completions and port events receive only the adapter, so this pointer is their way to
        // the PAL under test.
        adapter_.PalObject = pal_;
        make_ready();
        // Three characters with no terminator. They reappear ahead of the channel number in the
        // BSS start record.
        std::memcpy(ctx()->local_country, "US ", 3);
        link_ = pal_link_alloc(ctx(), 2);
        // An AMP_ASSOC entry starts with a one-byte type and a two-byte length, so its value
        // begins at offset 3. The link's remote_addr points into this buffer and does not own a
        // copy; a test that sets it to null takes the peer's address away.
        std::memcpy(link_->amp_assoc + 3, kPeer.data(), 6);
        link_->remote_addr = link_->amp_assoc + 3;
        // Starting the PAL issues requests of its own. They are dropped here so that a test sees
        // only those of the slot it calls.
        pal_oid_path().requests.clear();
        // Taken after the PAL and the link are allocated, so later differences count only the
        // blocks a test leaves behind.
        base_pal_allocations_ = allocations();
    }
    void TearDown() override
    {
        // What the miniport still owes the PAL: completed, so that nothing
        // is left allocated.
        for (PNDIS_OID_REQUEST r : pal_oid_path().pending)
            Amp11PalOidComplete(r, NDIS_STATUS_FAILURE, &adapter_);
        pal_oid_path().pending.clear();
        PalTest::TearDown();
        kel_fake::reset_pal_oid_path();
    }
    PAL_OPS* ops() { return ctx()->ops; }
    PVOID callback(int slot)
    {
        // The block is addressed by byte offset, so the pointer is copied out instead of being
        // read through a cast.
        PVOID p;
        std::memcpy(&p, adapter_.PalCallbacks + slot * sizeof p, sizeof p);
        return p;
    }
    AMP_HOST* host() { return amp_host(ctx()); }
    const kel_fake::PalOidRecord& last()
    {
        EXPECT_FALSE(pal_oid_path().requests.empty());
        return pal_oid_path().requests.back();
    }
    // The reports the PAL core received once the worker ran.
    std::vector<std::vector<uint8_t>> reports()
    {
        // Clears first, then runs the worker, so the result holds only what was still queued at
        // the call. Calling it a second time for the same reports returns nothing.
        fake().report_records.clear();
        cycles(4);
        return fake().report_records;
    }
    PAL_PHYS_LINK* link_ = nullptr;
    size_t base_pal_allocations_ = 0;
};

/* ---- the request of each slot -------------------------------------------------------------------- */

struct SlotCase {
    const char* name;
    // The slots return FALSE for success and TRUE for failure, which is why the tests below check
    // success with EXPECT_FALSE.
    std::function<BOOLEAN(PalOpsTest&, PAL_CONTEXT*, PAL_PHYS_LINK*)> call;
    // The type is the NDIS request type: 0 queries, 1 sets, and 12, used for the port creation, is
    // a method request.
    ULONG type, oid, port;
    // The whole information buffer as it stood when the request was issued. For a query it is
    // mostly zero, except where the slot passes input, such as the country string or the element
    // header.
    Bytes bytes;
    ULONG output = 0;
};

Bytes start_record(uint8_t channel)
{
    // The length 21 counts the name: "AMP-" is 4 characters and the address with its dashes 17.
    // The name field is 32 bytes wide, so length and field together make 36; the country and
    // channel bring the record to 40.
    Bytes b = cat({le32(21), Bytes{'A', 'M', 'P', '-', '0', '2', '-', '4', 'b', '-', '4', '5', '-', '0', '0', '-',
                                   '0', '0', '-', '0', '1'}});
    b.resize(36);
    return cat({b, {'U', 'S', ' ', channel}});
}

Bytes key_record()
{
    // Both 48s equal the bytes from the peer's address to the end of the key: 6 + 2 + 4 + 4 + 4 +
    // 8 + 4 + 16. With the 12 bytes ahead of them the content is 60 bytes long, and padding brings
    // the record to 72.
    Bytes b = cat({{0x80, 1, 16, 0}, le32(48), le32(48), kPeer, {0, 0}, le32(4), le32(3), {0, 0, 28, 0},
                   Bytes(8, 0), le32(16)});
    for (int i = 0; i < 16; i++)
        b.push_back((uint8_t)(0xA0 + i));
    return padded(b, 72);
}

// Each row calls one slot through the PAL's operation table. The lambdas first put the link into
// the state the slot reads, so the expected bytes show which fields it takes and where they go.
const SlotCase kSlotCases[] = {
    {"DeletePort", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { return c->ops->delete_port(c); }, 1,
     0xFF800002, 100, padded(cat({le32(0), le32(100)}), 16)},
    {"Capabilities", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { uint32_t m; return c->ops->get_amp_capabilities(c, &m); },
     0, 0xFF800009, 100, Bytes(60, 0)},
    {"Bandwidth", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { uint32_t k; return c->ops->get_bandwidth(c, &k); }, 0,
     0xFF800003, 100, Bytes(16, 0)},
    {"LocalAssocData",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) {
         // The slot fails on a length byte of 0, so the scripted reply sets it to 1. The expected
         // bytes are still all zero, because the request is recorded before the answer is written
         // into its buffer.
         pal_oid_path().answer = [](PNDIS_OID_REQUEST r) {
             ((uint8_t*)r->DATA.QUERY_INFORMATION.InformationBuffer)[0] = 1;   // the length byte alone
             return NDIS_STATUS_SUCCESS;
         };
         return c->ops->get_local_assoc_data(c);
     },
     0, 0xFF800004, 100, Bytes(250, 0)},
    {"ShortRangeOn",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         // A value of 5 in the link goes out as the single byte 1 behind the peer's address.
         l->short_range = 5;
         return c->ops->set_short_range_mode(c, l);
     },
     1, 0xFF80000B, 100, cat({kPeer, {1}})},
    {"StartBssOnTheLinksChannel",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         // The channel is taken from byte 4 of the link's choice. Without a link, as in the next
         // row, the record carries channel 10.
         l->channel_choice[4] = 6;
         return c->ops->start_bss(c, l);
     },
     1, 0xFF800005, 100, start_record(6)},
    {"StartBssWithoutALink", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { return c->ops->start_bss(c, nullptr); },
     1, 0xFF800005, 100, start_record(10)},
    {"StopBss", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { return c->ops->stop_bss(c); }, 1, 0xFF800006, 100,
     le32(100)},
    {"RegulatoryInfo", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return c->ops->get_regulatory_info(l, "JP "); },
     0, 0xFF80000E, 100, {'J', 'P', ' ', 0, 0}},
    {"RsnElement",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         // Element ID 48 is the RSN element, and 20 is the length of its body; with the two header
         // bytes that makes the 22 bytes sent.
         uint8_t e[22] = {48, 20};
         return c->ops->query_ie(l, e);
     },
     0, 0xFF80000F, 100, padded({48, 20}, 22)},
    {"AddPeerAsInitiatorWaits",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         // The byte after the address is the inverse of the initiator flag: 0 for the side that
         // waits, 1 for the side that joins.
         l->initiator = 1;
         return c->ops->add_peer(c, l);
     },
     1, 0xFF800007, 100, cat({kPeer, {0}})},
    {"AddPeerAsResponderJoins",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         l->initiator = 0;
         return c->ops->add_peer(c, l);
     },
     1, 0xFF800007, 100, cat({kPeer, {1}})},
    {"RemovePeer", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) { return c->ops->remove_peer(c, l); }, 1,
     0xFF800008, 100, kPeer},
    {"RtsBeforeEveryFrame", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { return c->ops->set_link_param(c, 1); }, 1,
     0xFF80000D, 100, le32(0)},
    {"RtsNever", [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK*) { return c->ops->set_link_param(c, 0); }, 1, 0xFF80000D,
     100, le32(2346)},
    {"PairwiseKey",
     [](PalOpsTest&, PAL_CONTEXT* c, PAL_PHYS_LINK* l) {
         // Of the pairwise key material only bytes 32 to 47, the temporal key, may reach the
         // 802.11 side. The 0x11 filler in front and the values from 0xB0 up behind would show a
         // wrong offset or length at once.
         for (int i = 0; i < 64; i++)
             l->ptk[i] = (uint8_t)(i < 32 ? 0x11 : 0xA0 + (i - 32));
         return c->ops->set_key(c, l);
     },
     1, 0xFF80000A, 100, key_record()},
};

class PalSlotTest : public PalOpsTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(PalSlotTest, IssuesItsPrivateOid)
{
    const SlotCase& c = GetParam();
    EXPECT_FALSE(c.call(*this, ctx(), link_));
    // Exactly one request, so a slot that repeats its request or sends an extra one fails here
    // even if the last request is right.
    ASSERT_EQ(1u, pal_oid_path().requests.size());
    const auto& r = last();
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(c.oid, r.oid);
    EXPECT_EQ(c.port, r.port);
    EXPECT_EQ(c.bytes.size(), r.length);
    EXPECT_EQ(c.bytes, r.bytes);
    // A pending request's blocks belong to its completion.
    EXPECT_EQ(c.oid == 0xFF800002 ? 2u : 0u, allocations() - base_pal_allocations_) << "buffer and request freed";
}

INSTANTIATE_TEST_SUITE_P(Slots, PalSlotTest, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalOpsTest, CreatePortPendsOnceAndIsNotAskedAgain)
{
    // Port number 0 means that no AMP port exists yet. With a number set, create_port refuses and
    // sends nothing, as the second half checks.
    ctx()->amp_port = 0;
    EXPECT_FALSE(ops()->create_port(ctx())) << "pending is success";
    ASSERT_EQ(1u, pal_oid_path().requests.size());
    const auto& r = last();
    EXPECT_EQ(12u, r.type);
    EXPECT_EQ(0xFF800001u, r.oid);
    EXPECT_EQ(0u, r.port);
    // The method request uses one buffer for both directions: 4 bytes go in and up to 16 come
    // back. The recorded bytes therefore span 16, with only the first four filled.
    EXPECT_EQ(4u, r.length);
    EXPECT_EQ(16u, r.output);
    EXPECT_EQ(padded(le32(255), 16), r.bytes);
    EXPECT_EQ(2u, allocations() - base_pal_allocations_) << "buffer and request belong to the completion";

    ctx()->amp_port = 100;
    EXPECT_TRUE(ops()->create_port(ctx()));
    EXPECT_EQ(1u, pal_oid_path().requests.size()) << "nothing sent again";
}

TEST_F(PalOpsTest, AnswersOtherThanPendingFailCreateAndDelete)
{
    ctx()->amp_port = 0;
    // For these two slots only a pending answer counts as success, because the result is delivered
    // by the completion. An immediate NDIS success is reported as failure, and the slot frees both
    // blocks itself since no completion will follow.
    pal_oid_path().answer = [](PNDIS_OID_REQUEST) { return NDIS_STATUS_SUCCESS; };
    EXPECT_TRUE(ops()->create_port(ctx()));
    ctx()->amp_port = 100;
    EXPECT_TRUE(ops()->delete_port(ctx()));
    EXPECT_EQ(2u, pal_oid_path().requests.size());
    EXPECT_EQ(0u, allocations() - base_pal_allocations_);
}

TEST_F(PalOpsTest, RefusedRequestIsAFailure)
{
    // Two different error codes give the same result: the slot returns TRUE, and buffer and
    // request are freed before it returns.
    for (NDIS_STATUS refusal : {(NDIS_STATUS)0xC0010002, (NDIS_STATUS)0xC0000001}) {
        pal_oid_path().answer = [refusal](PNDIS_OID_REQUEST) { return refusal; };
        EXPECT_TRUE(ops()->stop_bss(ctx()));
        EXPECT_TRUE(ops()->add_peer(ctx(), link_));
    }
    EXPECT_EQ(0u, allocations() - base_pal_allocations_);
}

TEST_F(PalOpsTest, SlotsWithoutWhatTheyNeedSendNothing)
{
    uint8_t not_rsn[22] = {221, 20};
    EXPECT_TRUE(ops()->query_ie(link_, not_rsn));
    // The link itself is still valid; only the address is missing. Each of the four slots below
    // puts the address into its record and must give up before building a request.
    link_->remote_addr = nullptr;
    EXPECT_TRUE(ops()->set_short_range_mode(ctx(), link_));
    EXPECT_TRUE(ops()->add_peer(ctx(), link_));
    EXPECT_TRUE(ops()->remove_peer(ctx(), link_));
    EXPECT_TRUE(ops()->set_key(ctx(), link_));
    EXPECT_TRUE(ops()->add_peer(ctx(), nullptr));
    EXPECT_TRUE(pal_oid_path().requests.empty());
    // These slots do no work and report success, so a caller can't tell them from a slot that sent
    // its request.
    EXPECT_FALSE(ops()->nop5(ctx()));
    EXPECT_FALSE(ops()->nop19(ctx()));
    EXPECT_FALSE(ops()->stub12(ctx(), link_)) << "the low byte cleared: always false";
}

/* ---- what the slots read back -------------------------------------------------------------------- */

struct CapsCase {
    std::vector<uint32_t> types;
    // The full 32-bit value is written to the reply. The row with 0x103 shows that only the low
    // byte is used: 0x03 gives three types.
    uint32_t count;   // the returned count's low byte
    uint32_t mask;
};

TEST_F(PalOpsTest, CapabilitiesFromThePhyTypes)
{
    // Types 4 and 6 together give 0x5 and type 7 adds 0x8, hence 0xD. Types 1, 2 and 5 add
    // nothing. In the row {7, 4} with count 1 only the 7 is read, so the result is 0x8.
    const CapsCase cases[] = {
        {{4, 6, 7}, 3, 0xD}, {{1, 2, 5}, 3, 0}, {{7, 4}, 1, 0x8}, {{4, 6, 7}, 0x103, 0xD}, {{}, 0, 0},
        // A count above what the buffer holds reads only the buffer.
        {{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6}, 200, 0x5},
    };
    for (const CapsCase& c : cases) {
        pal_oid_path().answer = [&](PNDIS_OID_REQUEST r) {
            auto* b = (uint8_t*)r->DATA.QUERY_INFORMATION.InformationBuffer;
            kdl_put_le32(b, c.count);
            kdl_put_le32(b + 4, (uint32_t)c.types.size());
            // The reply is 60 bytes with an 8-byte head, which leaves room for 13 types. The last
            // row fills precisely those, with the 6 in the final place, so the expected 0x5 proves
            // the last entry is read although the count claims 200.
            for (size_t i = 0; i < c.types.size() && 8 + 4 * i + 4 <= 60; i++)
                kdl_put_le32(b + 8 + 4 * i, c.types[i]);
            return NDIS_STATUS_SUCCESS;
        };
        // Starts with bits set that no case expects, so a slot that succeeds without writing the
        // result is noticed.
        uint32_t mask = 0xFFFF;
        EXPECT_FALSE(ops()->get_amp_capabilities(ctx(), &mask));
        EXPECT_EQ(c.mask, mask) << c.count;
    }
}

TEST_F(PalOpsTest, BandwidthIsTheSmallerRateInKbits)
{
    pal_oid_path().answer = [](PNDIS_OID_REQUEST r) {
        auto* b = (uint8_t*)r->DATA.QUERY_INFORMATION.InformationBuffer;
        // The two rates lie at offsets 0 and 8. Of 300 and 54 the smaller is taken and multiplied
        // by 1000, giving 54000.
        kdl_put_le32(b, 300);
        kdl_put_le32(b + 8, 54);
        return NDIS_STATUS_SUCCESS;
    };
    uint32_t kbps = 0;
    EXPECT_FALSE(ops()->get_bandwidth(ctx(), &kbps));
    EXPECT_EQ(54000u, kbps);
}

TEST_F(PalOpsTest, LocalAssocDataRebuildsTheLocalAmpAssoc)
{
    // The first byte counts the whole reply including itself: 13 here, so 12 bytes of country and
    // channel data are stored as the entry's value.
    Bytes reply = {13, 'U', 'S', ' ', 201, 12, 0, 6, 1, 0, 1, 11, 0};
    // Captures the reply by reference, so the loop below changes the answer by rewriting the
    // vector, without installing a new function.
    pal_oid_path().answer = [&](PNDIS_OID_REQUEST r) {
        std::memcpy(r->DATA.QUERY_INFORMATION.InformationBuffer, reply.data(), reply.size());
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_FALSE(ops()->get_local_assoc_data(ctx()));
    PAL_PHYS_LINK* local = ctx()->amp_info.local_link;
    PAL_TLV t;
    // Type 2 is the entry of the preferred channel list. Finding it through the stored length also
    // checks that the rebuilt AMP_ASSOC is still well formed.
    ASSERT_TRUE(pal_tlv_find(local->amp_assoc, 2, &t, local->amp_assoc_length));
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), Bytes(t.value, t.value + t.length));

    // A length byte of 249 or more (or 0): nothing stored, and a failure.
    const Bytes before(local->amp_assoc, local->amp_assoc + local->amp_assoc_length);
    for (uint8_t big : {249, 250, 255, 0}) {
        // Fills all 250 bytes of the query buffer and no more, since the scripted answer copies
        // the full vector into it.
        reply.assign(250, 0x33);
        reply[0] = big;
        EXPECT_TRUE(ops()->get_local_assoc_data(ctx()));
        EXPECT_EQ(before, Bytes(local->amp_assoc, local->amp_assoc + local->amp_assoc_length)) << (int)big;
    }
}

TEST_F(PalOpsTest, RegulatoryGroupsStoredInTheLink)
{
    pal_oid_path().answer = [](PNDIS_OID_REQUEST r) {
        auto* b = (uint8_t*)r->DATA.QUERY_INFORMATION.InformationBuffer;
        // The first three bytes of the buffer hold the country string passed in; the two groups
        // come back right behind it, 2.4 GHz first.
        b[3] = 16;
        b[4] = 17;
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_FALSE(ops()->get_regulatory_info(link_, "US "));
    EXPECT_EQ(16, link_->reg_group_24);
    EXPECT_EQ(17, link_->reg_group_5);
}

/* ---- completions and port events ----------------------------------------------------------------- */

TEST_F(PalOpsTest, PortCreatedIsReportedOnlyWithItsWholeReply)
{
    // The reply needs all 16 bytes. With 15 written the completion still frees its blocks but
    // posts no report, even though the request's status is success.
    for (UINT written : {16u, 15u}) {
        // The first pass reports port 100 to the PAL. Without the reset to 0 the second
        // create_port would refuse to send.
        ctx()->amp_port = 0;
        ASSERT_FALSE(ops()->create_port(ctx()));
        // Taken off the pending list before it is completed, because the completion frees the
        // request. TearDown completes whatever is left in the list and would otherwise touch it a
        // second time.
        PNDIS_OID_REQUEST r = pal_oid_path().pending.back();
        pal_oid_path().pending.pop_back();
        auto* b = (uint8_t*)r->DATA.METHOD_INFORMATION.InformationBuffer;
        const Bytes reply = cat({le32(7), le32(100), kLocal, {0, 0}});
        std::memcpy(b, reply.data(), reply.size());
        r->DATA.METHOD_INFORMATION.BytesWritten = written;
        Amp11PalOidComplete(r, NDIS_STATUS_SUCCESS, &adapter_);
        // The baseline plus one queued message when the reply is whole; exactly the baseline when
        // it is short.
        EXPECT_EQ(base_pal_allocations_ + (written == 16 ? 1 : 0), allocations())
            << "request and buffer freed; the report queued";
        const auto got = reports();
        if (written != 16) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0, got[0][0]);
        EXPECT_EQ(0, got[0][1]);
        // Report records have a common layout: code at 0, failure flag at 1, port number at 4,
        // reason at 8, address at 10, and from offset 20 a copy of the raw data.
        EXPECT_EQ(100u, kdl_le32(got[0].data() + 4));
        EXPECT_EQ(kLocal, Bytes(got[0].begin() + 10, got[0].begin() + 16));
        EXPECT_EQ(reply, Bytes(got[0].begin() + 20, got[0].begin() + 36));
    }
}

TEST_F(PalOpsTest, PortDeletedIsReportedWithItsFailure)
{
    ASSERT_FALSE(ops()->delete_port(ctx()));
    PNDIS_OID_REQUEST r = pal_oid_path().pending.back();
    pal_oid_path().pending.pop_back();
    // A failed deletion is still reported, with the same code 1 and the failure flag set, so the
    // PAL core learns that its request is over.
    Amp11PalOidComplete(r, NDIS_STATUS_FAILURE, &adapter_);
    const auto got = reports();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1, got[0][0]);
    EXPECT_EQ(1, got[0][1]);
}

struct EventCase {
    const char* name;
    ULONG type;
    NDIS_STATUS status;
    Bytes data;
    int code;           // -1: nothing posted
    uint8_t failed;
    uint16_t reason;
    uint8_t link_flag;
};

// A failed BSS start or stop gets its own code, 4 or 6, while a failed peer attempt keeps code 13
// and only sets the flag. Peer records must be complete: 20 bytes for a result, 12 for a loss. One
// row of each kind is shorter and posts nothing. A reason of 3 is passed on, whereas 9 becomes 0.
const EventCase kEventCases[] = {
    {"BssStarted", 1, 0, {}, 3, 0, 0, 0},
    {"BssStartFailed", 1, (NDIS_STATUS)0xC0000001, {}, 4, 1, 0, 0},
    {"BssStopped", 2, 0, le32(2), 5, 0, 0, 0},
    {"BssStopFailed", 2, (NDIS_STATUS)0xC0000184, le32(2), 6, 1, 0, 0},
    {"PeerConnected", 3, 0, cat({le32(0), kPeer, {0, 0}, le32(6), {1, 0, 0, 0}}), 13, 0, 0, 1},
    {"PeerAttemptFailed", 3, (NDIS_STATUS)0xC0000001, cat({le32(0xC0000001), kPeer, {0, 0}, le32(6), {0, 0, 0, 0}}), 13, 1, 0, 0},
    {"PeerRecordOf16Bytes", 3, 0, cat({le32(0), kPeer, {0, 0}, le32(6)}), -1, 0, 0, 0},
    {"PeerDown", 4, 0, cat({le32(3), kPeer, {0, 0}}), 12, 0, 3, 0},
    {"PeerDownReason9", 4, 0, cat({le32(9), kPeer, {0, 0}}), 12, 0, 0, 0},
    {"PeerDownRecordOf11Bytes", 4, 0, cat({le32(3), kPeer, {0}}), -1, 0, 0, 0},
    {"PowerDown", 5, 0, le32(8), 26, 0, 0, 0},
    {"RadioAvailable", 6, 0, {}, 16, 0, 0, 0},
    {"RadioUnavailable", 7, 0, {}, 25, 0, 0, 0},
    {"PowerUp", 8, 0, le32(8), 27, 0, 0, 0},
    {"UnknownEvent", 9, 0, {}, -1, 0, 0, 0},
};

class PalEventTest : public PalOpsTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PalEventTest, PortEventBecomesAReport)
{
    const EventCase& c = GetParam();
    Bytes data = c.data;
    // An event without data passes a null pointer with length 0, so the callback must not read the
    // data before checking its length.
    AMP_PORT_EVENT e{100, c.type, c.status, 0, (ULONG)data.size(), data.empty() ? nullptr : data.data()};
    ((void (*)(const AMP_PORT_EVENT*, MP_ADAPTER*))callback(1))(&e, &adapter_);
    const auto got = reports();
    if (c.code < 0) {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_EQ(1u, got.size());
    const Bytes& r = got[0];
    EXPECT_EQ(c.code, r[0]);
    EXPECT_EQ(c.failed, r[1]);
    EXPECT_EQ(100u, kdl_le32(r.data() + 4));
    EXPECT_EQ(c.reason, kdl_le16(r.data() + 8));
    // Only the two peer events carry an address, so the address, link flag and raw copy are
    // checked for them alone.
    if (c.type == 3 || c.type == 4) {
        EXPECT_EQ(kPeer, Bytes(r.begin() + 10, r.begin() + 16));
        EXPECT_EQ(c.link_flag, r[16]);
        EXPECT_EQ(c.data, Bytes(r.begin() + 20, r.begin() + 20 + c.data.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Events, PalEventTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PalOpsTest, AmpPortEventsReachThePalThroughTheAdapter)
{
    MP_PORT port{};
    port.Adapter = &adapter_;
    port.PortNumber = 100;
    // A reason of 2 in four bytes, then the peer's address. The last two of the 12 bytes are left
    // to zero initialisation and must still be counted, as a shorter record is ignored.
    uint8_t down[12] = {2, 0, 0, 0, 0x02, 0x4B, 0x45, 0x00, 0x00, 0x77};
    Amp11IndicatePalEvent(&port, 4, nullptr, down, sizeof down);
    // The status is passed as a pointer-sized argument. It has to arrive as a failure, turning the
    // BSS start event into code 4 instead of 3.
    Amp11IndicatePalEvent(&port, 1, (PVOID)(uintptr_t)0xC0000001, nullptr, 0);
    Amp11IndicatePalEvent(&port, 6, nullptr, nullptr, 0);
    const auto got = reports();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(12, got[0][0]);
    EXPECT_EQ(2, kdl_le16(got[0].data() + 8));
    EXPECT_EQ(kPeer, Bytes(got[0].begin() + 10, got[0].begin() + 16));
    EXPECT_EQ(4, got[1][0]) << "the status travels";
    EXPECT_EQ(16, got[2][0]);
}

TEST_F(PalOpsTest, CallbackBlockInTheAdaptersOrder)
{
    // The other tests fetch callbacks by these indices, and the adapter's side casts each entry to
    // the type its position implies, so the order is fixed.
    EXPECT_EQ((PVOID)Amp11PalOidComplete, callback(0));
    EXPECT_EQ((PVOID)Amp11PalEventCallback, callback(1));
    EXPECT_EQ((PVOID)Amp11PalSendComplete, callback(2));
    EXPECT_EQ((PVOID)Amp11PalReceive, callback(3));
    for (PNDIS_OID_REQUEST r : pal_oid_path().pending)
        Amp11PalOidComplete(r, NDIS_STATUS_FAILURE, &adapter_);
    pal_oid_path().pending.clear();
    free_pal();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(nullptr, callback(i)) << "cleared by the detach";
}

/* ---- the transmit frame pool and the data path -------------------------------------------------- */

struct TxStatus {
    uint32_t cookie;
    uint8_t status;
};
// The callbacks are plain function pointers with no argument for user data, so they record into
// globals. These outlive a test, and SetUp clears them.
std::vector<TxStatus> g_tx_status;
std::vector<Bytes> g_rx;
std::vector<const uint8_t*> g_rx_at;

uint32_t record_tx_status(PAL_CONTEXT*, uint32_t cookie, uint8_t status)
{
    g_tx_status.push_back({cookie, status});
    return 0;
}

uint32_t record_rx(PAL_CONTEXT*, uint8_t* frame, uint16_t length)
{
    // The bytes are copied, because the frame goes back to its owner after the call. The address
    // is kept as well, only to be compared and not read through later.
    g_rx.emplace_back(frame, frame + length);
    g_rx_at.push_back(frame);
    return 0;
}

class PalFramesTest : public PalOpsTest {
protected:
    void SetUp() override
    {
        PalOpsTest::SetUp();
        g_tx_status.clear();
        g_rx.clear();
        g_rx_at.clear();
        ASSERT_FALSE(ops()->set_tx_status_callback(ctx(), record_tx_status));
        ASSERT_FALSE(ops()->set_rx_callback(ctx(), record_rx));
    }
    PAL_TX_DESC desc(uint32_t cookie, uint16_t length, uint8_t priority = 0)
    {
        // Frame and packet start as null; alloc_tx_frame fills them in. Tests of a failed
        // allocation rely on that to see that they were left empty.
        PAL_TX_DESC d{};
        d.context = ctx();
        d.link = link_;
        d.cookie = cookie;
        d.length = length;
        d.priority = priority;
        return d;
    }
};

TEST_F(PalFramesTest, FrameGoesOutAndComesBackToThePool)
{
    const AMP_TX_POOL& pool = host()->pool;
    ASSERT_EQ(72u, pool.free_count);
    PAL_TX_DESC d = desc(0x80000102, 100, 6);
    ASSERT_EQ(0, ops()->alloc_tx_frame(ctx(), &d));
    ASSERT_NE(nullptr, d.frame);
    ASSERT_NE(nullptr, d.packet);
    EXPECT_EQ(1u, pool.busy_count);
    std::memset(d.frame, 0x5A, 100);   // the whole frame is writable
    auto* nbl = (PNET_BUFFER_LIST)d.packet;
    EXPECT_EQ(100u, NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(nbl)));
    // This step copies the descriptor into the frame list's context area. The send completion
    // receives only the frame list and gets the cookie back from there.
    EXPECT_FALSE(ops()->finish_tx_frame(ctx(), &d));
    EXPECT_EQ(0, std::memcmp(nbl->Context, &d, sizeof d)) << "the descriptor in the context area";
    EXPECT_FALSE(ops()->send_nbl(ctx(), &d));
    ASSERT_EQ(1u, pal_oid_path().sent.size());
    EXPECT_EQ(nbl, pal_oid_path().sent[0].nbls);
    EXPECT_EQ(100u, pal_oid_path().sent[0].port);
    EXPECT_EQ(0u, pal_oid_path().sent[0].flags);
    // The priority sits in the low three bits of the frame list's 802.1Q information.
    EXPECT_EQ(6u, pal_oid_path().sent[0].ieee8021q & 7);

    nbl->Status = (NDIS_STATUS)0xC0000301;   // low byte 1
    ((MP_AMP_SEND_COMPLETE_CALLBACK)callback(2))(nbl, 0);
    ASSERT_EQ(1u, g_tx_status.size());
    EXPECT_EQ(0x80000102u, g_tx_status[0].cookie);
    // Here the status handed up equals the low byte of 0xC0000301. Statuses whose low byte is zero
    // are covered by the next test.
    EXPECT_EQ(0x01, g_tx_status[0].status);
    EXPECT_EQ(72u, pool.free_count);
    EXPECT_EQ(0u, pool.busy_count);
    EXPECT_EQ(0u, NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(nbl))) << "its data start given back";
}

// The PAL is told of a failure for every status but success, a status
// whose low byte is zero included.
TEST_F(PalFramesTest, SendCompletionFailedForEveryStatusButSuccess)
{
    const struct {
        NDIS_STATUS status;
        bool failed;
    } cases[] = {
        {NDIS_STATUS_SUCCESS, false},
        {NDIS_STATUS_FAILURE, true},
        {(NDIS_STATUS)0xC0230100, true},   // low power state
        {(NDIS_STATUS)0xC0000200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        g_tx_status.clear();
        PAL_TX_DESC d = desc(0x0102, 60);
        ASSERT_EQ(0, ops()->alloc_tx_frame(ctx(), &d));
        ASSERT_FALSE(ops()->finish_tx_frame(ctx(), &d));
        auto* nbl = (PNET_BUFFER_LIST)d.packet;
        // The frame is never sent: the status is set and the completion called directly, which is
        // enough because the descriptor is already in the context area.
        nbl->Status = c.status;
        ((MP_AMP_SEND_COMPLETE_CALLBACK)callback(2))(nbl, 0);
        ASSERT_EQ(1u, g_tx_status.size());
        EXPECT_EQ(0x0102u, g_tx_status[0].cookie);
        // Compares only zero against non-zero, since the exact value reported for a status ending
        // in 00 is not fixed here.
        EXPECT_EQ(c.failed, g_tx_status[0].status != 0);
    }
    EXPECT_EQ(72u, host()->pool.free_count);
}

TEST_F(PalFramesTest, All72BusyThenNoFrame)
{
    std::vector<PAL_TX_DESC> held;
    for (int i = 0; i < 72; i++) {
        held.push_back(desc(i, 60));
        // The pointer into the vector is used only during the call. Later push_back calls may move
        // the descriptors, which does no harm as the pool hands out the frame and packet and not
        // the descriptor.
        ASSERT_EQ(0, ops()->alloc_tx_frame(ctx(), &held.back())) << i;
    }
    PAL_TX_DESC more = desc(99, 60);
    EXPECT_EQ((NTSTATUS)0xC000009A, ops()->alloc_tx_frame(ctx(), &more));
    EXPECT_EQ(nullptr, more.frame);

    // A frame list that is not busy changes nothing.
    PAL_TX_DESC stranger = desc(5, 60);
    // Points at something that is no frame list at all. The release has to look for it in the busy
    // list by address, and finding nothing it still reports success.
    stranger.packet = &stranger;
    EXPECT_FALSE(ops()->release_tx_frame(ctx(), &stranger));
    EXPECT_EQ(72u, host()->pool.busy_count);
    EXPECT_EQ(0u, host()->pool.free_count);

    // Takes a frame from the middle of the busy list, not its first or last one.
    EXPECT_FALSE(ops()->release_tx_frame(ctx(), &held[3]));
    EXPECT_EQ(71u, host()->pool.busy_count);
    EXPECT_EQ(1u, host()->pool.free_count);
    EXPECT_EQ(0, ops()->alloc_tx_frame(ctx(), &more)) << "the released frame serves again";
}

TEST_F(PalFramesTest, FrameThatCannotBeMappedGoesToTheFailedList)
{
    plat::fail_mdl_mappings(true);
    PAL_TX_DESC d = desc(1, 60);
    EXPECT_EQ((NTSTATUS)0xC000009A, ops()->alloc_tx_frame(ctx(), &d));
    // Restored before the checks, so a failed check can't leave mapping broken for the tests that
    // follow.
    plat::fail_mdl_mappings(false);
    EXPECT_EQ(nullptr, d.frame);
    EXPECT_EQ(nullptr, d.packet);
    // The frame leaves the free list for good instead of going back: 1 failed and 71 free still
    // add up to 72.
    EXPECT_EQ(1u, host()->pool.failed_count);
    EXPECT_EQ(71u, host()->pool.free_count);
}

TEST_F(PalFramesTest, PoolNotBuiltAnswersItsOwnStatus)
{
    AMP_TX_POOL& pool = host()->pool;
    pool.initialised = 0;
    PAL_TX_DESC d = desc(1, 60);
    EXPECT_EQ((NTSTATUS)0xC0010008, ops()->alloc_tx_frame(ctx(), &d));
    EXPECT_EQ((NTSTATUS)0xC0010008, amp_tx_frame_release(&pool, nullptr));
    // Set back so that the tear-down finds the pool as built and not as one that was never set up.
    pool.initialised = 1;
}

// A received frame list over the given buffer sizes, filled with a count.
struct RxFrame {
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    PNET_BUFFER_LIST nbl = nullptr;
    NDIS_HANDLE pool = nullptr;
    std::vector<PMDL> mdls;
    RxFrame(std::vector<ULONG> sizes)
    {
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 1;
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = KEL_POOL_TAG("TRxp");
        pool = NdisAllocateNetBufferListPool(nullptr, &p);
        PMDL head = nullptr, *link = &head;
        // The counter runs on across buffers, so byte i of the whole frame is i modulo 256
        // wherever the buffer borders fall. A gap or repeat in the gathering would show.
        ULONG total = 0, n = 0;
        for (ULONG size : sizes) {
            buffers.emplace_back(new uint8_t[size]);
            for (ULONG i = 0; i < size; i++)
                buffers.back()[i] = (uint8_t)(n++);
            *link = NdisAllocateMdl(nullptr, buffers.back().get(), size);
            mdls.push_back(*link);
            // Points at the Next field of the descriptor just added, so the following one is
            // chained behind it without a special case for the first.
            link = &(*link)->Next;
            total += size;
        }
        nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, head, 0, total);
    }
    ~RxFrame()
    {
        // The frame list refers to the MDL chain and comes from the pool, so it goes first and the
        // pool last.
        NdisFreeNetBufferList(nbl);
        for (PMDL m : mdls)
            NdisFreeMdl(m);
        NdisFreeNetBufferListPool(pool);
    }
};

TEST_F(PalFramesTest, ReceivedFramesReachThePalAndGoBackAtOnce)
{
    RxFrame big({1000, 1000, 1000});
    RxFrame one({300});
    big.nbl->Next = one.nbl;
    ((MP_AMP_RECEIVE_CALLBACK)callback(3))(big.nbl, 100, 2, 0, &adapter_);
    ASSERT_EQ(2u, g_rx.size());
    // The frame has 3000 bytes in three buffers and is cut at 1604: the first buffer whole and 604
    // bytes of the second.
    EXPECT_EQ(1604u, g_rx[0].size()) << "at most the gather buffer";
    for (size_t i = 0; i < g_rx[0].size(); i++)
        ASSERT_EQ((uint8_t)i, g_rx[0][i]) << i;
    EXPECT_EQ(300u, g_rx[1].size());
    EXPECT_EQ(one.buffers[0].get(), g_rx_at[1]) << "a one-buffer frame in place";
    // The chain is returned in one call with its first list, so two frames make one entry.
    ASSERT_EQ(1u, pal_oid_path().returned.size());
    EXPECT_EQ(big.nbl, pal_oid_path().returned[0].first);
    big.nbl->Next = nullptr;

    // With the resources flag the lists stay with the caller.
    ((MP_AMP_RECEIVE_CALLBACK)callback(3))(one.nbl, 100, 1, 2, &adapter_);
    // The frame is still handed up, making three in all, but the number of returns stays at one.
    EXPECT_EQ(3u, g_rx.size());
    EXPECT_EQ(1u, pal_oid_path().returned.size());
}

TEST_F(PalFramesTest, UnmappableBufferEndsTheGathering)
{
    // Two buffers are needed here, since a frame in a single buffer is handed up in place and
    // would not go through the gathering.
    RxFrame frame({100, 100});
    plat::fail_mdl_mappings(true);
    ((MP_AMP_RECEIVE_CALLBACK)callback(3))(frame.nbl, 100, 1, 0, &adapter_);
    plat::fail_mdl_mappings(false);
    EXPECT_TRUE(g_rx.empty()) << "nothing gathered, nothing handed up";
    // The list goes back to its owner even though the PAL got no data from it; otherwise the
    // miniport would wait for it forever.
    EXPECT_EQ(1u, pal_oid_path().returned.size());
}

TEST_F(PalFramesTest, CallbacksOfTheDataPathNeedAFunction)
{
    EXPECT_TRUE(ops()->set_rx_callback(ctx(), nullptr));
    EXPECT_TRUE(ops()->set_tx_status_callback(ctx(), nullptr));
}

}  // namespace
