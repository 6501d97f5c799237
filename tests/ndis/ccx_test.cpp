// The station's CCX layer as its companion sees it: the report framing as
// bytes, the mirror of station indications, the private queries and sets,
// and the framed requests of the NIC-specific extension (tunnelled OIDs
// through the permission gate, CCX sets, IAPP sends only when connected).
#include <cstring>
#include <string>
#include <vector>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/ccx_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Gives one 32-bit word as a four-byte payload, in the byte order ccx_put32 writes.
std::vector<uint8_t> bytes32(uint32_t v)
{
    std::vector<uint8_t> b(4, 0);
    ccx_put32(b, 0, v);
    return b;
}

class Ccx : public OidTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because it provides port_ and adapter_. The list is cleared
        // last, so that tests can index indications from 0 without counting what the bring-up or
        // the enabling raised.
        OidTest::SetUp();
        StaCcxSetEnabled(port_, 1);
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // Undoes what tests change on the port while it still exists. The connection states are
        // set by the IAPP test, and the base TearDown runs last.
        StaCcxSetEnabled(port_, 0);
        conn().ConnState = 0;
        conn().AssocState = 0;
        port_->PortState = MP_PORT_STATE_INIT;
        OidTest::TearDown();
    }
    STA_CONNECTION& conn() { return StaOf(port_)->Conn; }
    STA_CCX* ccx() { return StaCcxOf(port_); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // The companion's request through the OID path, as NDIS hands it over.
    NDIS_STATUS request(std::vector<uint8_t>& b)
    {
        // The same buffer is input and output, so both lengths are its size and answers are read
        // back from b. The request is kept in a member because written() and needed() read its
        // counts after the call.
        request_ = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b.data(), (ULONG)b.size(), (ULONG)b.size());
        return MPOidRequest(a_, &request_);
    }
    ULONG written() const { return request_.DATA.METHOD_INFORMATION.BytesWritten; }
    ULONG needed() const { return request_.DATA.METHOD_INFORMATION.BytesNeeded; }
    NDIS_OID_REQUEST request_{};
};

/* ---- reports ------------------------------------------------------------------------------------------------- */

TEST_F(Ccx, AReportSpacesItsRecordsElevenPlusLengthApartWithZeroGapsAndSpareBytes)
{
    const uint8_t a[3] = {0xA1, 0xA2, 0xA3};
    const uint8_t b[5] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    const STA_CCX_REPORT_RECORD records[2] = {{7, 3, a}, {9, 5, b}};
    ASSERT_TRUE(StaCcxIndicateReport(port_, 2, 2, records));
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& ind = adapter_->indications()[0];
    EXPECT_EQ(0x40010012u, (uint32_t)ind.code);
    // A record takes 8 header bytes, its data and a 3-byte gap, and each record adds one more
    // spare byte at the end. The total is 16 + 12 * 2 + (3 + 5) = 48 bytes, and the first word
    // holds what follows it, 48 - 4 = 44.
    const std::vector<uint8_t> expected = {
        44, 0, 0, 0, KEL_CCX_SIGNATURE[0], KEL_CCX_SIGNATURE[1], KEL_CCX_SIGNATURE[2], KEL_CCX_SIGNATURE[3],
        2, 0, 0, 0, 2, 0, 0, 0,
        7, 0, 0, 0, 3, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0, 0, 0,          // the 3-byte gap
        9, 0, 0, 0, 5, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
        0, 0, 0, 0, 0};                                              // N + 3 spare bytes
    EXPECT_EQ(expected, ind.buffer);
    EXPECT_EQ(expected.size(), ind.size);
    // A count of one with no record array is refused.
    EXPECT_FALSE(StaCcxIndicateReport(port_, 2, 1, nullptr));
}

TEST_F(Ccx, AMirroredIndicationOfNoBytesIsOneRecordIn28Bytes)
{
    StaIndicateStatus(port_, 0x40030009, nullptr, nullptr, 0);
    // The indication itself comes first and its mirror second, hence index 1 below.
    ASSERT_EQ(2u, adapter_->indications().size());
    const auto& mirror = adapter_->indications()[1];
    // The report header and one empty record: 16 + 12 + 0.
    EXPECT_EQ(28u, mirror.size);
    const auto reports = ccx_reports(adapter_->indications());
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(KEL_CCX_CLASS_STATUS, reports[0].report_class);
    EXPECT_EQ(0x40030009u, reports[0].type);
    EXPECT_TRUE(reports[0].data.empty());
}

TEST_F(Ccx, OnlyAnEnabledLayerMirrorsAndNeverItsOwnReports)
{
    ULONG word = 0x11223344;
    // This is the code the reports themselves are indicated with, so mirroring it would make every
    // report raise another one.
    StaIndicateStatus(port_, 0x40010012, nullptr, &word, 4);
    EXPECT_TRUE(ccx_reports(adapter_->indications()).empty()) << "a report is not mirrored again";
    StaCcxSetEnabled(port_, 0);
    adapter_->clear_indications();
    StaIndicateStatus(port_, 0x40030009, nullptr, &word, 4);
    // With the layer off the indication still goes up; only its mirror is missing.
    EXPECT_EQ(1u, adapter_->indications().size());
    EXPECT_TRUE(ccx_reports(adapter_->indications()).empty());
}

TEST_F(Ccx, AnOsResetIsReportedAsRecordTenOfFourZeroBytes)
{
    StaCcxSendReport(port_);
    const auto reports = ccx_reports(adapter_->indications());
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(KEL_CCX_CLASS_STATUS, reports[0].report_class);
    EXPECT_EQ(KEL_CCX_RECORD_RESET, reports[0].type);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), reports[0].data);
}

/* ---- private queries ------------------------------------------------------------------------------------------- */

struct QueryCase {
    const char* desc;
    ULONG oid;
    ULONG length;
    NDIS_STATUS status;
    ULONG written;
    ULONG needed;
    // In refused rows 0xEE is the buffer's own fill, which shows that the query left it alone.
    std::vector<uint8_t> value;   // the first bytes written
};

class CcxQuery : public Ccx, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(CcxQuery, AnswersItsValueOrTheLengthItNeeds)
{
    const QueryCase& c = GetParam();
    // Eight guard bytes follow the offered length, so a write past the end lands in known 0xEE
    // bytes.
    std::vector<uint8_t> b(c.length + 8, 0xEE);
    // Both counts start at 9, so an expected 0 proves that the query stored it.
    ULONG written = 9, needed = 9;
    EXPECT_EQ(c.status, StaCcxQueryOid(port_, c.oid, b.data(), c.length, &written, &needed));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(c.needed, needed);
    // Compares only as many bytes as the row lists. The customer data row checks 2 of its 34
    // bytes, and an empty value checks none.
    EXPECT_EQ(c.value, std::vector<uint8_t>(b.begin(), b.begin() + c.value.size()));
    EXPECT_EQ(0xEE, b[c.length]) << "nothing past the buffer";
}

// The two strings start with a two-byte length: 10 characters make 12 bytes, so offering 11 is
// refused with a need of 12. Customer data is framed the same way, 2 + 32 = 34. A refused row
// expects 0 bytes written, and a need only where the length was the reason.
const QueryCase kQueryCases[] = {
    {"version number", 0xFFF0001B, 4, 0, 4, 0, {5, 0, 0, 0}},
    {"version number, short", 0xFFF0001B, 3, (NDIS_STATUS)0xC0010014, 0, 4, {0xEE}},
    {"version string", 0xFFF0000B, 12, 0, 12, 0, {10, 0, '1', '0', '.', '0', '.', '0', '.', '2', '7', '4'}},
    {"second version string", 0xFFF00016, 11, (NDIS_STATUS)0xC0010014, 0, 12, {}},
    {"capability", 0xFFF0000D, 8, 0, 8, 0, {3, 0, 0, 0, 5, 0, 0, 0}},
    {"customer data", 0xFFF0000F, 34, 0, 34, 0, {32, 0}},
    {"report-all-frames flag", 0xFFF00018, 1, 0, 1, 0, {0}},
    {"association mode", 0xFFF0001A, 4, 0, 4, 0, {0, 0, 0, 0}},
    {"TSF, not associated", 0xFFF00019, 8, 0, 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"BSS time stamp without a BSS", 0xFFF00017, 8, NDIS_STATUS_FAILURE, 0, 0, {0xEE}},
    {"auto-configuration is not the CCX layer's", 0x0E010178, 4, NDIS_STATUS_INVALID_OID, 0, 0, {0xEE}},
    {"unknown", 0xFFF00001, 64, NDIS_STATUS_INVALID_OID, 0, 0, {0xEE}},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxQuery, ::testing::ValuesIn(kQueryCases));

TEST_F(Ccx, TheSecurityCountersSitWhereTheCompanionReadsThem)
{
    // Counter n holds n * 10, so each word of the answer tells which counter it came from.
    for (ULONG n = 1; n <= STA_CCX_MFP_COUNTERS; n++)
        ccx()->Mfp.Counters[n - 1] = (LONG)(n * 10);
    ieee80211_vap_stats& s = port_->Vap->iv_stats[IEEE80211_STATS_UCAST];
    // A copy, while s is a reference into the vap, so assigning it back after the query restores
    // the live statistics.
    const ieee80211_vap_stats saved = s;
    s.ivs_rx_tkip_icv = 101;
    s.ivs_rx_tkip_mic = 102;
    s.ivs_rx_tkip_replay = 103;
    s.ivs_rx_ccmp_replay = 0x100000109ull;   // the low 32 bits
    s.ivs_rx_ccmp_mic = 110;
    std::vector<uint8_t> b(68, 0xEE);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaCcxQueryOid(port_, 0xFFF0000A, b.data(), 68, &written, &needed));
    s = saved;
    EXPECT_EQ(68u, written);
    std::vector<uint32_t> words(17);
    std::memcpy(words.data(), b.data(), 68);
    // Word 0 is the cipher, 1 to 3 the TKIP counts, 4 to 8 the counters 1, 2, 5, 4 and 7, 9 and 10
    // the CCMP counts, 11 to 13 the counters 6, 3 and 8, and the last three are zero. The counters
    // are thus not in array order, and the 64-bit replay count 0x100000109 arrives as 0x109.
    const std::vector<uint32_t> expected = {StaGetUnicastCipher(port_), 101, 102, 103, 10, 20, 50, 40, 70, 0x109, 110,
                                            60, 30, 80, 0, 0, 0};
    EXPECT_EQ(expected, words);
    ULONG short_needed = 0;
    // One byte short refuses the whole block and reports its full size.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, StaCcxQueryOid(port_, 0xFFF0000A, b.data(), 67, &written, &short_needed));
    EXPECT_EQ(68u, short_needed);
}

TEST_F(Ccx, TheChannelListIsACountAndOneByteAChannel)
{
    // Three channels of the desired mode, active by their numbers.
    ieee80211_radio* ic = radio();
    // Only the first ic_nchans entries are saved. The loop below overwrites three, so the restore
    // relies on the radio having at least three channels.
    std::vector<ieee80211_chan> saved(ic->ic_channels, ic->ic_channels + ic->ic_nchans);
    const int32_t saved_count = ic->ic_nchans;
    uint8_t saved_active[32];
    std::memcpy(saved_active, ic->ic_chan_active, sizeof saved_active);
    const uint32_t mode = port_->Vap->iv_des_mode;
    port_->Vap->iv_des_mode = 0;   // any mode
    ic->ic_nchans = 3;
    const uint8_t numbers[3] = {1, 6, 11};
    for (int i = 0; i < 3; i++) {
        ic->ic_channels[i].ic_ieee = numbers[i];
        // Channels 1, 6 and 11 become 2412, 2437 and 2462.
        ic->ic_channels[i].ic_freq = (uint16_t)(2407 + 5 * numbers[i]);
        // The active map has one bit per channel number: channel 11 is bit 3 of byte 1.
        ic->ic_chan_active[numbers[i] / 8] |= (uint8_t)(1u << (numbers[i] % 8));
    }
    std::vector<uint8_t> b(40, 0xEE);
    ULONG written = 0, needed = 0;
    const NDIS_STATUS s = StaCcxQueryOid(port_, 0xFFF00015, b.data(), 40, &written, &needed);
    ULONG short_written = 0;
    // The second query gets its own part of the buffer, so the first answer is intact when it is
    // checked below. Five bytes would hold the count and three channels, yet they are refused
    // because the query asks for count + 3.
    const NDIS_STATUS short_status = StaCcxQueryOid(port_, 0xFFF00015, b.data() + 8, 5, &short_written, &needed);
    // The radio is restored before the first assertion, since a failing ASSERT leaves the test at
    // once.
    std::memcpy(ic->ic_channels, saved.data(), saved.size() * sizeof saved[0]);
    ic->ic_nchans = saved_count;
    std::memcpy(ic->ic_chan_active, saved_active, sizeof saved_active);
    port_->Vap->iv_des_mode = mode;

    ASSERT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ((std::vector<uint8_t>{3, 0, 1, 6, 11}), std::vector<uint8_t>(b.begin(), b.begin() + 5));
    EXPECT_EQ(6u, written);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, short_status);
    EXPECT_EQ(6u, needed) << "count + 3";
}

/* ---- sets ------------------------------------------------------------------------------------------------------- */

TEST_F(Ccx, TheFlagSetsReadTheirBytesAndRefuseShortBuffers)
{
    UCHAR on = 1;
    ULONG read = 0, needed = 0;
    // A non-zero count beforehand makes the reset by the flag set visible.
    ccx()->FrameCounters[2] = 7;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port_, 0xFFF00018, &on, 1, &read, &needed));
    EXPECT_EQ(1u, read);
    EXPECT_EQ(1, ccx()->ReportAllFrames);
    EXPECT_EQ(0, ccx()->FrameCounters[2]) << "reporting all frames counts afresh";
    EXPECT_EQ((NDIS_STATUS)0xC0010014, StaCcxSetOidDispatch(port_, 0xFFF00018, &on, 0, &read, &needed));
    EXPECT_EQ(1u, needed);
    // The low byte of 0x100 is zero, so a set that looked at one byte only would read the mode as
    // off.
    ULONG mode = 0x100;
    EXPECT_EQ((NDIS_STATUS)0xC0010014, StaCcxSetOidDispatch(port_, 0xFFF0001A, &mode, 3, &read, &needed));
    EXPECT_EQ(4u, needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, StaCcxSetOidDispatch(port_, 0xFFF0001A, &mode, 4, &read, &needed));
    EXPECT_TRUE(StaCcxGetAssociationMode(port_)) << "any non-zero word";
    // The version number can be queried but not set.
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, StaCcxSetOidDispatch(port_, 0xFFF0001B, &mode, 4, &read, &needed));
}

/* ---- the companion's framed requests --------------------------------------------------------------------------------- */

struct HeaderCase {
    const char* desc;
    int length_delta;         // added to the first word
    uint8_t signature_byte;   // xor into the signature's last byte
    // When given, the length word is rewritten to match this size, so the row tests the size
    // alone.
    size_t size;              // the buffer's length (0: the request's own)
    bool ccx;
};

class CcxHeader : public Ccx, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(CcxHeader, OnlyAnExactLengthAndTheSignatureMakeACcxRequest)
{
    const HeaderCase& c = GetParam();
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SET, {});
    // The first word counts the bytes after itself. A delta of -1 wraps in unsigned arithmetic and
    // so subtracts one.
    ccx_put32(b, 0, ccx_u32(b, 0) + c.length_delta);
    // The signature fills bytes 4 to 7; xor with 0 leaves it as it is.
    b[7] ^= c.signature_byte;
    const ULONG length = c.size ? (ULONG)c.size : (ULONG)b.size();
    if (c.size)
        ccx_put32(b, 0, length - 4);
    EXPECT_EQ(c.ccx, StaCcxCheckVendorHeader(b.data(), length) == TRUE);
}

// Eight bytes are the least that hold the length and the signature. With seven the length word is
// consistent, 7 - 4 = 3, but the signature is cut off.
const HeaderCase kHeaderCases[] = {
    {"a request", 0, 0, 0, true},
    {"the length one too long", 1, 0, 0, false},
    {"the length one too short", -1, 0, 0, false},
    {"another signature", 0, 0x80, 0, false},
    {"eight bytes", 0, 0, 8, true},
    {"seven bytes", 0, 0, 7, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxHeader, ::testing::ValuesIn(kHeaderCases));

TEST_F(Ccx, ACcxRequestOfEightBytesAsksForItsHeader)
{
    // Eight bytes with a matching length word, 8 - 4 = 4, pass the vendor header check, so the
    // refusal comes from the next step, which needs the full 16-byte header.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SET, {});
    b.resize(8);
    ccx_put32(b, 0, 4);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, request(b));
    EXPECT_EQ(16u, needed());
}

TEST_F(Ccx, ATunnelledQueryAnswersInItsPayload)
{
    // The record starts at 16 with its type, its length is at 20 and its payload at 24. Within the
    // payload the bytes written are at 4, the need at 8, the buffer length at 12 and the data at
    // 16.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_TUNNEL,
                                         {{KEL_CCX_TUNNEL_QUERY, ccx_oid_payload(0xFFF0001B, {0, 0, 0, 0})}});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(b));
    EXPECT_EQ(4u, ccx_u32(b, 24 + 4)) << "the dispatcher's bytes written";
    EXPECT_EQ(5u, ccx_u32(b, 24 + 16));
    // Request header, record header, payload header and data: 44 bytes, the whole request.
    EXPECT_EQ(16u + 8 + 16 + 4, written());
    EXPECT_EQ(0u, needed());
}

TEST_F(Ccx, AShortTunnelledQueryLeavesItsNeedWithBothHeaders)
{
    // The version number takes four bytes and the payload offers two.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_TUNNEL,
                                         {{KEL_CCX_TUNNEL_QUERY, ccx_oid_payload(0xFFF0001B, {0, 0})}});
    EXPECT_EQ((NDIS_STATUS)0xC0010014, request(b));
    EXPECT_EQ(4u, ccx_u32(b, 24 + 8)) << "the need in the payload";
    // The value's 4 bytes plus the 16-byte payload header and the 16-byte request header. The
    // record's own 8 bytes are not counted.
    EXPECT_EQ(4u + 16 + 16, needed());
}

struct BadRecordCase {
    const char* desc;
    uint32_t type;
    uint32_t record_delta;   // added to the record's own length
    uint32_t buffer_delta;   // added to the payload's buffer length
    ULONG needed;
};

class CcxBadRecord : public Ccx, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(CcxBadRecord, ARecordOrBufferPastTheRequestIsRefusedWithItsHeaderNeeded)
{
    const BadRecordCase& c = GetParam();
    // The request is valid until the deltas are applied, and it would turn the association mode
    // on, so the mode shows whether a refused record still had an effect.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_TUNNEL, {{c.type, ccx_oid_payload(0xFFF0001A, bytes32(1))}});
    // The record is 16 + 4 = 20 bytes long and ends the request, so one more byte runs past it.
    ccx_put32(b, 20, ccx_u32(b, 20) + c.record_delta);
    // The buffer length is 4. The huge delta makes it 0xFFFFFFF4, which wraps to 4 in 32 bits once
    // the 16-byte header is added, so a check on that sum would let it through.
    ccx_put32(b, 24 + 12, ccx_u32(b, 24 + 12) + c.buffer_delta);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, request(b));
    EXPECT_EQ(c.needed, needed());
    EXPECT_FALSE(StaCcxGetAssociationMode(port_)) << "nothing set";
}

// A set needs a 16-byte payload header and a method 24. The 20-byte record is therefore too short
// as a method even with both deltas at zero, and the need is 24 + 16.
const BadRecordCase kBadRecordCases[] = {
    {"a set record past the request", KEL_CCX_TUNNEL_SET, 1, 0, 16 + 16},
    {"a set buffer past its record", KEL_CCX_TUNNEL_SET, 0, 1, 16 + 16},
    {"a huge set buffer", KEL_CCX_TUNNEL_SET, 0, 0xFFFFFFF0u, 16 + 16},
    {"a method record short of its header", KEL_CCX_TUNNEL_METHOD, 0, 0, 24 + 16},
};
INSTANTIATE_TEST_SUITE_P(Table, CcxBadRecord, ::testing::ValuesIn(kBadRecordCases));

TEST_F(Ccx, ATunnelledOidPassesThePermissionGate)
{
    // Desired SSIDs: a station's query the gate refuses in monitor mode.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_TUNNEL,
                                         {{KEL_CCX_TUNNEL_QUERY, ccx_oid_payload(0x0E01017C, std::vector<uint8_t>(64))}});
    const ULONG mode = port_->OperationMode;
    port_->OperationMode = 0x80000000;
    const NDIS_STATUS s = request(b);
    // The mode goes back before the checks, and the same buffer is then sent again, so the mode is
    // what made the difference.
    port_->OperationMode = mode;
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, s);
    EXPECT_EQ(0u, ccx_u32(b, 24 + 4)) << "nothing written";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(b)) << "a station's answer";
}

TEST_F(Ccx, ACcxSetTakesTheFirstRecordToTheCcxTable)
{
    // The two records set different things, so the test can tell which of them was applied.
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SET, {{KEL_CCX_TUNNEL_SET, ccx_oid_payload(0xFFF0001A, bytes32(1))},
                                                               {KEL_CCX_TUNNEL_SET, ccx_oid_payload(0xFFF00018, {1})}});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(b));
    EXPECT_TRUE(StaCcxGetAssociationMode(port_));
    EXPECT_EQ(0, ccx()->ReportAllFrames) << "the first record only";
    EXPECT_EQ(4u, ccx_u32(b, 24 + 4)) << "bytes read in the payload";
    // Request header, payload header and data; unlike the tunnelled query's count, this one leaves
    // out the 8-byte record header.
    EXPECT_EQ(16u + 16 + 4, written());
}

TEST_F(Ccx, IappFramesGoOutOnlyWhenConnected)
{
    // A 20-byte header whose word at 16 gives the length of the 24 frame bytes after it.
    std::vector<uint8_t> frame(20 + 24, 0);
    ccx_put32(frame, 16, 24);
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SEND_IAPP, {{1, frame}, {3, frame}, {1, frame}});
    // Counts over all indications since SetUp. The list is not cleared between the two requests,
    // so the first must add none for the second count to be its own.
    auto statuses = [this] {
        size_t n = 0;
        for (const auto& r : ccx_reports(adapter_->indications()))
            n += r.report_class == KEL_CCX_CLASS_STATUS && r.type == KEL_CCX_RECORD_TX_STATUS;
        return n;
    };
    // Without a connection the whole request is refused before any frame is tried, so no transmit
    // status appears.
    EXPECT_EQ((NDIS_STATUS)0xC0010011, request(b));
    EXPECT_EQ(0u, statuses());
    // The send needs a connected station, and these two states together satisfy it. TearDown puts
    // both back to 0.
    conn().ConnState = 3;
    conn().AssocState = 11;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(b));
    // The paused adapter refuses them: each comes back with its status.
    EXPECT_EQ(2u, statuses()) << "the records of type 1";
}

TEST_F(Ccx, ADisabledLayerTakesNoRequestAndAnUnknownCommandFails)
{
    std::vector<uint8_t> b = ccx_request(KEL_CCX_COMMAND_SET, {{KEL_CCX_TUNNEL_SET, ccx_oid_payload(0xFFF0001A, bytes32(1))}});
    StaCcxSetEnabled(port_, 0);
    // A disabled layer still answers with success, but reports only the 16 header bytes and does
    // not apply the record.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(b));
    EXPECT_EQ(16u, written());
    EXPECT_FALSE(StaCcxGetAssociationMode(port_));
    StaCcxSetEnabled(port_, 1);
    // The layer is on again and the header is well formed, so the failure comes from the command
    // number.
    std::vector<uint8_t> other = ccx_request(3, {});
    EXPECT_EQ(NDIS_STATUS_FAILURE, request(other));
}

/* ---- "ccxEnable" ----------------------------------------------------------------------------------------------------- */

class CcxRegistry : public MiniportTest {
protected:
    // Stops after add(), so that each test can set its parameters before bring_up() starts the
    // port.
    void SetUp() override
    {
        MiniportTest::SetUp();
        add();
    }
};

TEST_F(CcxRegistry, CcxEnableSwitchesTheLayerWhenThePortStarts)
{
    // Has to come before bring_up(), since the port takes the setting when it starts.
    adapter_->set_parameter(u"ccxEnable", 1);
    MP_ADAPTER* a = bring_up();
    ASSERT_NE(nullptr, StaCcxOf(a->PortList[0]));
    EXPECT_EQ(1, StaCcxOf(a->PortList[0])->Enabled);
}

TEST_F(CcxRegistry, WithoutCcxEnableTheLayerIsOff)
{
    MP_ADAPTER* a = bring_up();
    // The layer's state exists even when it is off, so callers tell the two cases apart by Enabled
    // and not by a null pointer.
    ASSERT_NE(nullptr, StaCcxOf(a->PortList[0]));
    EXPECT_EQ(0, StaCcxOf(a->PortList[0])->Enabled);
}

}  // namespace
}  // namespace ndis_test
