// The CCX companion's frames on a running adapter, read back from the host's
// status indications: IAPP frames it sends by command 6 through the
// station's five-packet pool with their transmit status, received IAPP
// frames handed to it and never to the stack, and every frame forwarded to
// it while it asks for all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_iapp.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/data_path_fixture.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// The memcpy lets `at` be any offset without alignment concerns and reads in host byte order.
// Nothing checks the range, so the caller must know that eight bytes exist from `at` on.
uint64_t le64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// A data frame from the AP whose body opens with the IAPP prefix, two
// bytes, the big-endian IAPP length, then `extra` bytes.
std::vector<uint8_t> iapp_frame(const uint8_t* to, uint16_t iapp_length, size_t extra = 8)
{
    // The 24-byte header starts zeroed, so the fields not written below stay zero. With the
    // default `extra` the frame is 24 + 6 + 2 + 2 + 8 = 42 bytes long.
    std::vector<uint8_t> f(24, 0);
    f[0] = 0x08;
    f[1] = 0x02;   // from the DS
    std::memcpy(&f[4], to, 6);
    for (int i = 0; i < 6; i++)
        f[10 + i] = f[16 + i] = (uint8_t)(0xC0 + i);
    f.insert(f.end(), KEL_CCX_IAPP_SNAP, KEL_CCX_IAPP_SNAP + 6);
    f.push_back(0);
    f.push_back(0);
    // The length is written as given and never matched to the bytes that follow, so a test can
    // claim 0x0FFF on a 42-byte frame.
    f.push_back((uint8_t)(iapp_length >> 8));
    f.push_back((uint8_t)iapp_length);
    for (size_t i = 0; i < extra; i++)
        f.push_back((uint8_t)(0x50 + i));
    return f;
}

// Command 6's record: {identifier, 8 unread, frame length, frame}.
std::vector<uint8_t> send_record(uint64_t id, const std::vector<uint8_t>& frame, uint32_t claimed)
{
    // The identifier sits at 0, the length at 16 and the frame from 20 on. `claimed` is separate
    // from the frame's real size so that a test can make the two disagree.
    std::vector<uint8_t> r(20, 0);
    std::memcpy(r.data(), &id, 8);
    ccx_put32(r, 16, claimed);
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

// Each test gets a running adapter whose port is put into the connected state by writing its
// fields directly. Sends stay in held_ until complete_held, which lets a test look at the pool
// while packets are out.
class CcxIapp : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        table().rx_buffer_size = 2048;
        up();
        StaCcxSetEnabled(port0(), 1);
        conn().ConnState = 3;
        conn().AssocState = 11;
        port0()->PacketFilter = 0x1;
        // Whatever bringing the adapter up indicated is dropped here, because reports() counts
        // everything recorded since the last clear.
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // Without an adapter there is no port to reset. Otherwise the values forced by SetUp or by
        // a test are taken back before the base class tears the adapter down.
        if (a_) {
            StaCcxOf(port0())->ReportAllFrames = 0;
            conn().ConnState = 0;
            conn().AssocState = 0;
        }
        DataPathTest::TearDown();
    }
    STA_CONNECTION& conn() { return StaOf(port0())->Conn; }
    STA_CCX_IAPP_POOL* pool() { return StaCcxIappPoolOf(port0()); }
    const uint8_t* own_address() { return wlan_vap_get_macaddr(port0()->Vap); }
    // The companion's command 6 through the OID path, as NDIS hands it over.
    NDIS_STATUS send_iapp(const std::vector<std::vector<uint8_t>>& records)
    {
        // All records travel in one request, so a single call can ask for more frames than the
        // pool holds. The request points into the local buffer and must be finished when
        // MPOidRequest returns.
        std::vector<CcxRecord> r;
        for (const auto& d : records)
            r.push_back({KEL_CCX_SEND_IAPP_FRAME, d});
        std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SEND_IAPP, r);
        NDIS_OID_REQUEST q = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b.data(), (ULONG)b.size(), (ULONG)b.size());
        return MPOidRequest(a_, &q);
    }
    // The whole indication list is scanned on each call and its order is kept. Results therefore
    // accumulate over a test, and an index stays valid as later reports are added.
    std::vector<CcxReport> reports(uint32_t report_class, uint32_t type)
    {
        std::vector<CcxReport> out;
        for (const auto& r : ccx_reports(adapter_->indications()))
            if (r.report_class == report_class && r.type == type)
                out.push_back(r);
        return out;
    }
    // One receive pass delivering the frames through the port's receive entry.
    void receive(const std::vector<std::vector<uint8_t>>& frames, const ieee80211_rx_status& rs)
    {
        // The hook holds references to this call's arguments, so it must be removed before
        // returning; a later receive pass would otherwise use dead references.
        table().on_rx_tasklet = [&] {
            for (const auto& f : frames)
                PortRxIndicate(port0(), rx_frame(f), (PVOID)&rs);
        };
        KIRQL old;
        // The receive handler is run at DISPATCH_LEVEL, the level at which a DPC would call it.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleReceive(a_);
        KeLowerIrql(old);
        table().on_rx_tasklet = nullptr;
    }
};

/* ---- sending ----------------------------------------------------------------------------------------------- */

TEST_F(CcxIapp, SixFramesBackToBackSendFiveAndTheSixthIsDroppedUntilACompletionRecycles)
{
    const uint8_t ap[6] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    std::vector<uint8_t> frame = iapp_frame(ap, 40);
    std::memset(&frame[10], 0x77, 6);   // the companion's address 2 is replaced
    std::vector<std::vector<uint8_t>> records;
    // The identifiers have bits set in the upper half as well, so a status that carried back just
    // 32 bits would fail the comparison below.
    for (uint64_t id = 1; id <= 6; id++)
        records.push_back(send_record(0xA000000000000000ull + id, frame, (uint32_t)frame.size()));
    // The request succeeds although its sixth record is dropped, so the OID status alone does not
    // tell the companion that a frame went out.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, send_iapp(records));

    ASSERT_EQ(5u, vs().calls.size()) << "the pool holds five";
    ASSERT_EQ(5u, held_.size());
    // Apart from address 2, at bytes 10 to 15, the frame must leave unchanged. The port's own
    // address takes the place of the 0x77 bytes.
    std::vector<uint8_t> expected = frame;
    std::memcpy(&expected[10], port0()->MacAddress, 6);
    for (const auto& c : vs().calls)
        EXPECT_EQ(expected, std::vector<uint8_t>(c.head.begin(), c.head.begin() + expected.size()));
    EXPECT_EQ(0u, StaCcxIappPoolFreeCount(pool()));
    EXPECT_TRUE(reports(1, 6).empty()) << "the sixth was dropped without a status";

    // This one call completes all five held sends. Their statuses must come in the order of the
    // records, with identifiers ending in 1 to 5.
    complete_held(0);
    const auto statuses = reports(1, 6);
    ASSERT_EQ(5u, statuses.size());
    for (size_t i = 0; i < statuses.size(); i++) {
        // A status record is 48 bytes: the identifier at 0, the flags at 8 and the retry count at
        // 40.
        ASSERT_EQ(48u, statuses[i].data.size());
        EXPECT_EQ(0xA000000000000001ull + i, le64(statuses[i].data, 0));
        EXPECT_EQ(0u, ccx_u32(statuses[i].data, 8));
    }
    EXPECT_EQ(0u, path().completion_calls()) << "never to NDIS";
    EXPECT_EQ(5u, StaCcxIappPoolFreeCount(pool()));
    // A pooled send has to be taken off the port's outstanding count on completion, just as its
    // packet has to return to the pool.
    EXPECT_EQ(0, port0()->OutstandingSends);

    // The dropped record is sent again unchanged. Its status is then the sixth in the accumulated
    // list, at index 5.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, send_iapp({records[5]}));
    EXPECT_EQ(6u, vs().calls.size()) << "the sixth goes once a packet is back";
    complete_held(0);
    ASSERT_EQ(6u, reports(1, 6).size());
    EXPECT_EQ(0xA000000000000006ull, le64(reports(1, 6)[5].data, 0));
}

// One row gives the retry count handed to the transmit hook and the flags word expected at offset
// 8 of the status.
struct RetryCase {
    const char* desc;
    uint32_t retries;
    uint32_t flags;
};

class CcxIappRetries : public CcxIapp, public ::testing::WithParamInterface<RetryCase> {};

// The transmit hook stores the retry count in the pooled packet; the
// completion reports it, flagged at the retry limit.
TEST_P(CcxIappRetries, TheTransmitHooksRetryCountReachesTheStatus)
{
    const RetryCase& c = GetParam();
    const uint8_t ap[6] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    const std::vector<uint8_t> frame = iapp_frame(ap, 40);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, send_iapp({send_record(9, frame, (uint32_t)frame.size())}));
    ASSERT_EQ(1u, held_.size());
    ieee80211_tx_status ts{};
    ts.ts_retries = c.retries;
    // The hook must run before the completion, since the completion reports the count that the
    // hook left in the packet. With 12 retries byte 40 is 12 and the flags are 0; with 13 the
    // flags become 1.
    StaCcxTxComplete(port0(), held_[0], &ts);
    complete_held(0);
    const auto statuses = reports(1, 6);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(9u, le64(statuses[0].data, 0));
    EXPECT_EQ(c.flags, ccx_u32(statuses[0].data, 8));
    EXPECT_EQ((uint8_t)c.retries, statuses[0].data[40]);
}

// Twelve and thirteen lie on either side of the limit, so an off-by-one in the comparison fails
// one of the two rows.
const RetryCase kRetryCases[] = {
    {"first try", 0, 0},
    {"twelve retries", 12, 0},
    {"thirteen: the retry limit", 13, 0x1},
};
// Tests are named by row index because the descriptions contain spaces and punctuation, which a
// test name may not have.
INSTANTIATE_TEST_SUITE_P(Table, CcxIappRetries, ::testing::ValuesIn(kRetryCases),
                         [](const auto& i) { return std::to_string(i.index); });

struct RecordCase {
    const char* desc;
    // The delta is added to frame_bytes in 64 bits and then cut to 32. For example 40 - 10 claims
    // 30 bytes, and 40 + 0x7FFFFFFF claims 0x80000027, which a signed comparison would take for a
    // negative length.
    int32_t claimed_delta;    // frame length field minus the frame's bytes in the record
    size_t frame_bytes;
    bool sent;
};

class CcxIappRecord : public CcxIapp, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(CcxIappRecord, TheFrameMustLieInItsRecord)
{
    const RecordCase& c = GetParam();
    // The frame is zeroes but for its first byte, which makes it a data frame, so its length is
    // what decides the outcome.
    std::vector<uint8_t> frame(c.frame_bytes, 0);
    frame[0] = 0x08;
    // A refused frame does not fail the request either; the outcome shows in the calls made and in
    // the pool.
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              send_iapp({send_record(3, frame, (uint32_t)((int64_t)c.frame_bytes + c.claimed_delta))}));
    EXPECT_EQ(c.sent ? 1u : 0u, vs().calls.size());
    // A sent frame is still held here, so four packets are free. A refused one must leave all
    // five, which catches a packet taken before the length check and not given back.
    EXPECT_EQ(c.sent ? 4u : 5u, StaCcxIappPoolFreeCount(pool()));
}

// The rows sit on the bounds: 2346 bytes pass and 2347 do not. Address 2 ends at byte 15, so a
// frame needs 16 bytes before it can be replaced, and 15 are refused.
const RecordCase kRecordCases[] = {
    {"the whole record", 0, 40, true},
    {"shorter than the record", -10, 40, true},
    {"one byte past the record", 1, 40, false},
    {"a length with its top bit set", 0x7FFFFFFF, 40, false},
    {"the longest frame", 0, 2346, true},
    {"longer than a frame may be", 0, 2347, false},
    {"too short for address 2", 0, 15, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxIappRecord, ::testing::ValuesIn(kRecordCases),
                         [](const auto& i) { return std::to_string(i.index); });

/* ---- receiving --------------------------------------------------------------------------------------------- */

struct ReceiveCase {
    const char* desc;
    uint16_t iapp_length;
    int snap_byte;            // index of a prefix byte to change, -1 none
    size_t cut_to;            // frame length (0: whole)
    bool iapp;
};

class CcxIappReceive : public CcxIapp, public ::testing::WithParamInterface<ReceiveCase> {};

// Each row ends in exactly one place: with the companion as a frame and a context record, or with
// the stack as an ordinary indication.
TEST_P(CcxIappReceive, AnIappFrameGoesToTheCompanionAndNeverToTheStack)
{
    const ReceiveCase& c = GetParam();
    std::vector<uint8_t> f = iapp_frame(own_address(), c.iapp_length);
    // One flipped bit in byte 0 or byte 5 of the prefix must be enough for a mismatch, so the
    // comparison has to cover both ends of the prefix.
    if (c.snap_byte >= 0)
        f[24 + c.snap_byte] ^= 0x01;
    // The cut removes trailing bytes and leaves the length field alone, so the 36-byte row still
    // claims 40.
    if (c.cut_to)
        f.resize(c.cut_to);
    ieee80211_rx_status rs{};
    rs.rs_abs_rssi = -61;
    rs.rs_ratekbps = 24000;
    rs.rs_freq = 2437;
    receive({f}, rs);

    const auto frames = reports(2, 1);
    const auto contexts = reports(2, 5);
    if (!c.iapp) {
        EXPECT_TRUE(frames.empty());
        ASSERT_EQ(1u, path().indications().size()) << "an ordinary frame for the stack";
        // A frame that fails the IAPP check must reach the stack with its bytes intact.
        EXPECT_EQ(f, path().indications()[0].data);
        return;
    }
    EXPECT_TRUE(path().indications().empty()) << "never to the stack";
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(f, frames[0].data);
    ASSERT_EQ(1u, contexts.size());
    ASSERT_EQ(48u, contexts[0].data.size());
    DOT11_EXTSTA_RECV_CONTEXT ctx;
    std::memcpy(&ctx, contexts[0].data.data(), 48);
    EXPECT_EQ(48, ctx.Header.Size) << "the context the receive path built";
    EXPECT_EQ(-61, ctx.lRSSI);
    // The rate is counted in units of 500 kbps: 24000 / 500 = 48.
    EXPECT_EQ(48, ctx.ucDataRate);
    EXPECT_EQ(2437u, ctx.uChCenterFrequency);
    // The context went back: the next ordinary frame is indicated.
    std::vector<uint8_t> plain = iapp_frame(own_address(), 40);
    // The flipped prefix bit turns this into an ordinary frame. The stack had received nothing
    // before it, so exactly one indication is expected.
    plain[24] ^= 0x01;
    receive({plain}, rs);
    EXPECT_EQ(1u, path().indications().size());
}

// The accepted frame must have at least 36 bytes, two more than the header, prefix and length
// field take. The length rows show 0x0FFF passing while bit 12 or bit 15 refuses the frame, as in
// 0x8028, which is 40 with the top bit set.
const ReceiveCase kReceiveCases[] = {
    {"an IAPP frame", 40, -1, 0, true},
    {"the largest IAPP length", 0x0FFF, -1, 0, true},
    {"36 bytes", 40, -1, 36, true},
    {"35 bytes", 40, -1, 35, false},
    {"length bit 12 set", 0x1000, -1, 0, false},
    {"length top bit set", 0x8028, -1, 0, false},
    {"another first prefix byte", 40, 0, 0, false},
    {"another last prefix byte", 40, 5, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxIappReceive, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& i) { return std::to_string(i.index); });

/* ---- every frame ------------------------------------------------------------------------------------------- */

TEST_F(CcxIapp, ForwardingAllFramesReportsEachReceivedFrameWithARecordOfItsOwn)
{
    uint8_t on = 1;
    ULONG read = 0, needed = 0;
    // The flag is turned on through the OID handler, because that path also resets the frame
    // counters, as the end of the test relies on.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port0(), 0xFFF00018, &on, 1, &read, &needed));
    std::vector<uint8_t> beacon(40, 0x5A);
    beacon[0] = 0x80;
    std::vector<uint8_t> data(2400, 0x3C);   // cut to 2346 in the copy
    data[0] = 0x08;
    ieee80211_rx_status rs{};
    rs.rs_rssi = 30;
    rs.rs_ratekbps = 11000;
    rs.rs_freq = 2412;
    rs.rs_tstamp = 0x0102030405060708ull;
    rs.rs_phymode = 2;
    // The PHY number differs from the mode that indexes the table, so reporting the mode itself
    // would fail the uPhyId check.
    a_->PhyOfPhyMode[2] = 4;
    for (const auto* f : {&beacon, &data}) {
        CountedFrame in;
        // The buffer borrows the vector's memory, so the vectors must outlive the hook call.
        in.buf.data = (uint8_t*)f->data();
        in.buf.pktlen = (uint16_t)f->size();
        EXPECT_EQ(0, StaCcxReceiveHook(port0(), &in.buf, &rs));
    }
    const auto frames = reports(2, 2);
    const auto records = reports(2, 5);
    ASSERT_EQ(2u, frames.size());
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(beacon, frames[0].data);
    // The last 54 of the 2400 bytes are cut off in the copy.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 2346), frames[1].data);
    DOT11_EXTSTA_RECV_CONTEXT r;
    std::memcpy(&r, records[0].data.data(), 48);
    EXPECT_EQ(0x80, r.Header.Type);
    EXPECT_EQ(48, r.Header.Size);
    EXPECT_EQ(4u, r.uReceiveFlags) << "raw with time stamp";
    EXPECT_EQ(4u, r.uPhyId);
    EXPECT_EQ(2412u, r.uChCenterFrequency);
    // With no measured noise floor, -96 is used in its place, which gives 30 - 96 = -66.
    EXPECT_EQ(30 - 96, r.lRSSI) << "no noise floor measured";
    EXPECT_EQ(22, r.ucDataRate);
    EXPECT_EQ(0x0102030405060708ull, r.ullTimestamp);
    STA_CCX* ccx = StaCcxOf(port0());
    EXPECT_EQ(1, ccx->FrameCounters[3]) << "management";
    EXPECT_EQ(1, ccx->FrameCounters[2]) << "other";
    // The flag is already on. Setting it to the same value must still clear the counters.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port0(), 0xFFF00018, &on, 1, &read, &needed));
    EXPECT_EQ(0, ccx->FrameCounters[3]) << "setting the flag clears the counters";
}

TEST_F(CcxIapp, ForwardingAllFramesReportsTransmittedPacketsAndFrames)
{
    // The send is left uncompleted so that the same held packet can go through the hook twice,
    // first with forwarding off and then with it on.
    path().send({frame_of(data_frame(0x01, 0x0800, {0x45, 1, 2, 3}))});
    ASSERT_EQ(1u, held_.size());
    ieee80211_tx_status ts{};
    ts.ts_retries = 13;
    StaCcxTxComplete(port0(), held_[0], &ts);
    EXPECT_TRUE(ccx_reports(adapter_->indications()).empty()) << "nothing unless asked";

    // The flag is written directly, which leaves the counters alone; FrameCounters[0] at 1 shows
    // that the call made with forwarding off was not counted.
    StaCcxOf(port0())->ReportAllFrames = 1;
    StaCcxTxComplete(port0(), held_[0], &ts);
    const auto copies = reports(3, 2);
    const auto records = reports(3, 6);
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(data_frame(0x01, 0x0800, {0x45, 1, 2, 3}), copies[0].data);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(48u, records[0].data.size());
    EXPECT_EQ(13, records[0].data[40]);
    EXPECT_EQ(0x1u, ccx_u32(records[0].data, 8)) << "at the retry limit";
    EXPECT_EQ(1, StaCcxOf(port0())->FrameCounters[0]);

    // A management frame of the send engine's pool goes out as it is.
    std::vector<uint8_t> probe(30, 0x11);
    probe[0] = 0x40;
    CountedFrame mgmt;
    mgmt.buf.kind = WBUF_TX_MGMT;
    mgmt.buf.data = probe.data();
    mgmt.buf.pktlen = (uint16_t)probe.size();
    // The same transmit status, with its 13 retries, is passed again. For this kind of buffer the
    // report moves to class 2 and its status record stays all zero.
    StaCcxTxComplete(port0(), &mgmt.buf, &ts);
    ASSERT_EQ(1u, reports(2, 2).size());
    EXPECT_EQ(probe, reports(2, 2)[0].data);
    ASSERT_EQ(1u, reports(2, 6).size());
    EXPECT_EQ(std::vector<uint8_t>(48, 0), reports(2, 6)[0].data);
    EXPECT_EQ(1, StaCcxOf(port0())->FrameCounters[1]);
}

}  // namespace
}  // namespace ndis_test
