// The NIC-specific extension's entry: the short and long forms as the
// command handlers see them, the counters written back into the long form,
// the spectral commands' rows (the record to the device's spectral control,
// the full-scan switch), and codes the table here does not carry passed on.
#include <cstring>
#include <vector>

#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/extsta/sta_roam.h"
#include "tests/ndis/bss_frames.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/channel/ieee80211_channel.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/radio/ieee80211_radio.h"

namespace ndis_test {
namespace {

// Copies the bytes because an offset need not be aligned for a 32-bit read. Nothing checks the
// range: off + 4 must lie within the buffer.
uint32_t u32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
// Overwrites four bytes in place and does not grow the buffer, so the caller sizes it first.
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Calls the extension's entry points directly, without an OID request around them. run() leaves
// the whole exchange in buffer_ and the three counters, so a test can compare what was returned
// through the pointers with what was written into the long form.
class NicExtension : public OidTest {
protected:
    // The long form: direction, code, payload.
    static std::vector<UCHAR> long_form(ULONG direction, ULONG code, const std::vector<UCHAR>& payload)
    {
        // The header takes 24 bytes: direction at 0, code at 4, and the words at 16 and 20, which
        // the tests read back as the bytes moved and the bytes needed. The payload therefore
        // starts at offset 24.
        std::vector<UCHAR> b(24, 0);
        put32(b, 0, direction);
        put32(b, 4, code);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    // A spectral record: the command word, then room zero bytes. record(18, 16) is 20 bytes long,
    // 44 once it is in the long form.
    static std::vector<UCHAR> record(uint32_t command, size_t room)
    {
        std::vector<UCHAR> p(4 + room, 0);
        put32(p, 0, command);
        return p;
    }
    std::vector<kel_fake::DevCall> spectral_calls() { return kel_fake::fake_dev().only("spectral_control"); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // Runs one long-form command; the counters as written back.
    NDIS_STATUS run(ULONG direction, ULONG code, const std::vector<UCHAR>& payload, ULONG output_room = 0,
                    MP_PORT* port = nullptr)
    {
        buffer_ = long_form(direction, code, payload);
        // Measured before the buffer grows, so the output room does not count as input: an empty
        // payload with a room of 8 gives 24 bytes in and 32 out.
        const ULONG input = (ULONG)buffer_.size();
        buffer_.resize(buffer_.size() + output_room, 0);
        written_ = read_ = needed_ = 0;
        return MpNicSpecificExtensionMethod(port ? port : port_, buffer_.data(), input, (ULONG)buffer_.size(),
                                            &written_, &read_, &needed_);
    }
    std::vector<UCHAR> buffer_;
    ULONG written_ = 0, read_ = 0, needed_ = 0;
};

// Follows one record both ways. The 44-byte request carries 20 bytes of payload; less the command
// word, 16 are left as the device's input and as its room. The 12 bytes of the answer land at 28,
// which is the header's 24 plus the command word that stays in front.
TEST_F(NicExtension, TheSpectralRecordReachesTheDeviceAndItsAnswerComesBackInPlace)
{
    table().spectral_output = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, record(18, 16));
    // Started at 7 so that the zeros expected below must have been stored by the call.
    ULONG written = 7, read = 7, needed = 7;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    const auto calls = spectral_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<uint64_t>{18, 16, 16}), calls[0].args) << "command, input and room: the record less its word";
    EXPECT_EQ(12u, written) << "as the command reports";
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0u, needed);
    EXPECT_EQ(0, std::memcmp(table().spectral_output.data(), b.data() + 28, 12)) << "over the input";
    // For direction 2 the word at 16 carries the bytes read, not the 12 written, so it is 0 here.
    EXPECT_EQ(0u, u32(b, 16)) << "a method's bytes read into the header";
    EXPECT_EQ(0u, u32(b, 20));
}

// The status planted in the fake device must come back unchanged as the entry's own status, with
// no bytes counted as written.
TEST_F(NicExtension, ARefusedSpectralCommandWritesNothingBack)
{
    table().spectral_answer = 0xC000000D;
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, record(99, 8));
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC000000D,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    EXPECT_EQ(0u, written);
}

// One payload length and its outcome. needed is checked twice, in the counter and in the header,
// and calls tells whether the device was reached.
struct ShortCase {
    const char* desc;
    std::vector<UCHAR> payload;   // after the code
    NDIS_STATUS status;
    uint32_t needed;
    size_t calls;
};

class SpectralRecordLength : public NicExtension, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(SpectralRecordLength, TheRecordNeedsTheCommandAndOneWord)
{
    const ShortCase& c = GetParam();
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_CONTROL, c.payload);
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(c.status,
              MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(), &written, &read, &needed));
    EXPECT_EQ(c.needed, needed);
    EXPECT_EQ(c.needed, u32(b, 20)) << "written back into the long form";
    EXPECT_EQ(c.calls, spectral_calls().size());
}

// The limit is 8 bytes, the command word and one more word. Seven bytes fail with a need of 8 and
// no device call; eight pass with a need of 0 and one call. The need counts the payload alone,
// without the 24-byte header.
const ShortCase kShortCases[] = {
    {"no payload", {}, (NDIS_STATUS)0x80000005, 8, 0},
    {"the command only", {22, 0, 0, 0}, (NDIS_STATUS)0x80000005, 8, 0},
    {"7 bytes", {22, 0, 0, 0, 0, 0, 0}, (NDIS_STATUS)0x80000005, 8, 0},
    {"8 bytes", {22, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, SpectralRecordLength, ::testing::ValuesIn(kShortCases));

// The 16-byte buffer is the code and 12 bytes of payload. The payload slides down over the code,
// so the command word 25 ends at offset 0, the device gets 12 - 4 = 8 bytes of input and room, and
// its 4-byte answer starts at offset 4.
TEST_F(NicExtension, TheShortFormMovesThePayloadToTheStartAndTheQueryCountsOnce)
{
    // Through the query dispatcher's entry: one counter for written and read.
    std::vector<UCHAR> b(16, 0);
    put32(b, 0, MP_NIC_CMD_SPECTRAL_CONTROL);
    put32(b, 4, 25);
    put32(b, 8, 0xAAAAAAAA);
    table().spectral_output = {1, 0, 0, 0};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtension(port_, b.data(), (ULONG)b.size(), &written, &needed));
    const auto calls = spectral_calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<uint64_t>{25, 8, 8}), calls[0].args);
    EXPECT_EQ(25u, u32(b, 0)) << "the payload moved to offset 0";
    EXPECT_EQ(1u, u32(b, 4)) << "the answer after the command word";
    EXPECT_EQ(4u, written);
}

// The payload's first byte is the switch. With no payload, or with a first byte of 0, the device
// gets command 31 and nothing else is asked of it; with a first byte of 1 it gets command 30 and a
// scan request follows, whose read count comes back to the caller.
TEST_F(NicExtension, TheFullScanSwitchStartsTheChannelSelectionScanAndScans)
{
    struct Row {
        std::vector<UCHAR> payload;
        uint64_t command;
    };
    // The second row sets the later bytes to 1 to show that they do not turn the switch on.
    const Row rows[] = {{{}, 31}, {{0, 1, 1, 1}, 31}};
    for (const Row& r : rows) {
        // Cleared in each round, since the expected count of one is per command and the fake keeps
        // adding to its list.
        kel_fake::fake_dev().calls.clear();
        std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_SCAN, r.payload);
        ULONG written = 0, read = 0, needed = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(),
                                                                    (ULONG)b.size(), &written, &read, &needed));
        ASSERT_EQ(1u, spectral_calls().size());
        EXPECT_EQ(r.command, spectral_calls()[0].args[0]);
    }
    kel_fake::fake_dev().calls.clear();
    std::vector<UCHAR> b = long_form(2, MP_NIC_CMD_SPECTRAL_SCAN, {1, 0, 0, 0});
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpNicSpecificExtensionMethod(port_, b.data(), (ULONG)b.size(), (ULONG)b.size(),
                                                                &written, &read, &needed))
        << "the scan request passes the scan's checks";
    ASSERT_EQ(1u, spectral_calls().size());
    EXPECT_EQ(30u, spectral_calls()[0].args[0]);
    EXPECT_EQ(60u, read) << "the scan took the request whole";
}

// Three bytes cannot hold the code, so the need is 4. The extension's own code is then tried in
// both forms, as the first word of a short request and at offset 4 of a long one, because
// accepting it in either would let the extension call itself.
TEST_F(NicExtension, ShortInputsAndTheExtensionsOwnCodeAreRefused)
{
    std::vector<UCHAR> b(24, 0);
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MpNicSpecificExtensionMethod(port_, b.data(), 3, 3, &written, &read, &needed));
    EXPECT_EQ(4u, needed) << "the command word";
    put32(b, 0, 0x0D01035C);
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtensionMethod(port_, b.data(), 4, 4, &written, &read, &needed));
    b = long_form(2, 0x0D01035C, {});
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtensionMethod(port_, b.data(), 24, 24, &written, &read, &needed));
    EXPECT_TRUE(calls_named("Sta").empty());
}

TEST_F(NicExtension, TheCommandQueryCannotNest)
{
    // 0xFF220000 is the private query that carries a command; inside one it
    // would run another command, and with it the adapter mutex again.
    std::vector<UCHAR> b(8, 0);
    put32(b, 0, OID_KEL_NIC_SPECIFIC_COMMAND);
    ULONG written = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpNicSpecificExtension(port_, b.data(), 8, &written, &needed));
    // A query without output room and a method with 24 bytes of it are both tried, so neither the
    // direction nor the sizes open a way round the refusal. The empty call list at the end shows
    // that no handler ran.
    EXPECT_EQ((NDIS_STATUS)0xC000000D, run(0, OID_KEL_NIC_SPECIFIC_COMMAND, std::vector<UCHAR>(24, 0)));
    EXPECT_EQ((NDIS_STATUS)0xC000000D, run(2, OID_KEL_NIC_SPECIFIC_COMMAND, std::vector<UCHAR>(24, 0), 24));
    EXPECT_TRUE(mp().calls.empty());
}

// One command sent under one feature setting. setup changes the radio or the port just before the
// call, and payload is a length: the test sends that many bytes, the first of them 1 and the rest
// 0.
struct GateCase {
    const char* desc;
    ULONG code;
    ULONG payload;                // bytes
    void (*setup)(ieee80211_radio*, MP_PORT*);
    NDIS_STATUS status;
    const char* runs;             // the step the command reaches, null: none of the roles' or station's
};

void nothing(ieee80211_radio*, MP_PORT*) {}
// Clears the bit explicitly instead of relying on the fixture's default, as the radio may start
// with it set.
void no_wfd(ieee80211_radio* r, MP_PORT*) { r->ic_feature_flags &= ~IEEE80211_FEAT_P2P; }
void wfd(ieee80211_radio* r, MP_PORT*) { r->ic_feature_flags |= IEEE80211_FEAT_P2P; }
void ft(ieee80211_radio* r, MP_PORT*) { r->ic_mobility_domain = 1; }
void rrm(ieee80211_radio* r, MP_PORT*) { r->ic_config.rp_rrm = 1; }
void hotspot(ieee80211_radio* r, MP_PORT*) { r->ic_config.rp_hotspot = 1; }
// Links the port to itself, which is enough for a gate that asks for a linked port. The test must
// cut the link again after the call.
void wfd_linked(ieee80211_radio* r, MP_PORT* p)
{
    wfd(r, p);
    p->P2pDevicePort = p;
}

class Gates : public NicExtension, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gates, AFailedGateAnswersWithoutRunningTheCommand)
{
    const GateCase& c = GetParam();
    // Saved before setup and put back straight after the call, ahead of the expectations, so one
    // row's features do not reach the next checks or the tear-down.
    const ieee80211_reg_params saved_config = radio()->ic_config;
    const uint32_t saved_features = radio()->ic_feature_flags;
    const uint8_t saved_md = radio()->ic_mobility_domain;
    c.setup(radio(), port_);
    std::vector<UCHAR> payload(c.payload, 0);
    if (!payload.empty())
        payload[0] = 1;
    const NDIS_STATUS status = run(0, c.code, payload);
    port_->P2pDevicePort = nullptr;
    radio()->ic_config = saved_config;
    radio()->ic_feature_flags = saved_features;
    radio()->ic_mobility_domain = saved_md;
    EXPECT_EQ(c.status, status);
    if (c.runs) {
        EXPECT_EQ(1u, mp().count(c.runs));
    } else {
        // The message may index calls[0] although the list is expected to be empty: gtest
        // evaluates what is streamed only when the expectation fails.
        EXPECT_TRUE(mp().calls.empty()) << mp().calls[0];
    }
}

constexpr NDIS_STATUS kNotSupported = (NDIS_STATUS)0xC00000BB;
// Most rows come in pairs, the gate closed and then open. For 0xFFA50004 with Wi-Fi Direct off the
// answer is 0xC00000BB; with it on, the role's own NDIS_STATUS_INVALID_DATA shows that the command
// got past the gate. The rows marked "answered 0" return success although the command did not run,
// so a caller cannot tell them apart by the status.
const GateCase kGates[] = {
    {"802.11r off", 0xFF100111, 8, nothing, kNotSupported, nullptr},
    {"802.11r on", 0xFF100114, 63, ft, NDIS_STATUS_SUCCESS, nullptr},
    {"802.11k off", 0xFF100210, 4, ft, kNotSupported, nullptr},
    // Past the gate the station answers: a neighbor request without a BSS.
    {"802.11k on", 0xFF100212, 4, rrm, NDIS_STATUS_INVALID_PARAMETER, nullptr},
    {"Wi-Fi Direct off", 0xFFA50004, 4, no_wfd, kNotSupported, nullptr},
    // Past the gate the role answers: a station port has no opportunistic power save.
    {"Wi-Fi Direct on", 0xFFA50004, 0, wfd, NDIS_STATUS_INVALID_DATA, nullptr},
    {"Wi-Fi Direct on, no payload", 0xFFA50001, 0, wfd, kNotSupported, nullptr},
    {"no linked port", 0xFFA50022, 4, wfd, kNotSupported, nullptr},
    // Past the gate the handler answers: 4 bytes are short of its 16.
    {"linked port", 0xFFA50022, 4, wfd_linked, NDIS_STATUS_BUFFER_OVERFLOW, nullptr},
    {"linked port, no payload", 0xFFA50027, 0, wfd_linked, kNotSupported, nullptr},
    {"virtual stations unsupported", 0xFFA50000, 4, nothing, kNotSupported, nullptr},
    {"the radio's Wi-Fi Direct off: answered 0", 0xFFA31015, 4, no_wfd, NDIS_STATUS_SUCCESS, nullptr},
    {"hotspot off: answered 0", 0xFFB50002, 4, wfd, NDIS_STATUS_SUCCESS, nullptr},
    {"diagnostic log without payload: answered 0", 0xFF500002, 0, nothing, NDIS_STATUS_SUCCESS, nullptr},
    {"additional IEs without payload: answered 0", 0xFFA5002F, 0, nothing, NDIS_STATUS_SUCCESS, nullptr},
    // The hotspot action has no gate of its own: it runs and finds no request.
    {"ungated", 0xFFB50001, 0, hotspot, NDIS_STATUS_FAILURE, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, Gates, ::testing::ValuesIn(kGates));

// Four bytes of payload are one short: the need of 5 appears in the counter and at offset 20, and
// the device is not read. With five, the device's bytes replace the payload from offset 24 on and
// count as read, since the direction is 1. A device that refuses gives "not supported" and a read
// count of 0.
TEST_F(NicExtension, ThePcieMonitorRecordNeedsFiveBytes)
{
    EXPECT_EQ((NDIS_STATUS)0x80000005, run(1, 0xFFA3000D, {0, 0, 0, 0}));
    EXPECT_EQ(5u, needed_);
    EXPECT_EQ(5u, u32(buffer_, 20));
    EXPECT_EQ(0u, kel_fake::fake_dev().only("read_pcie_error_monitor").size());

    EXPECT_EQ(NDIS_STATUS_SUCCESS, run(1, 0xFFA3000D, {0, 0, 0, 0, 0}));
    EXPECT_EQ(5u, read_);
    EXPECT_EQ(5u, u32(buffer_, 16));
    EXPECT_EQ((std::vector<UCHAR>{0xE0, 0xE1, 0xE2, 0xE3, 0xE4}), std::vector<UCHAR>(buffer_.begin() + 24, buffer_.end()));

    table().refuse.insert("read_pcie_error_monitor");
    EXPECT_EQ(kNotSupported, run(1, 0xFFA3000D, {0, 0, 0, 0, 0}));
    EXPECT_EQ(0u, read_);
}

TEST_F(NicExtension, ClientPortLoopsAnswerTheirStartValueWithoutClients)
{
    // The feature has to be on for this result to mean anything, as a closed Wi-Fi Direct gate has
    // answers of its own.
    ASSERT_TRUE(ieee80211_ic_p2p_enabled(radio()));
    EXPECT_EQ((NDIS_STATUS)0xC0010015, run(0, 0xFFA31014, {0x80, 1, 6, 0, 0, 0}));
}

// Codes outside the extension's own table are ordinary OIDs, checked by the port before they are
// dispatched. The three cases are a query that is answered, a method that the gate stops, and a
// set that has nothing to set.
TEST_F(NicExtension, TunnelledOidsPassThePortsGateAndCountTheHeader)
{
    // A query the dispatcher answers: the written bytes count the header.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, run(0, OID_DOT11_CURRENT_OPERATION_MODE, {}, 8));
    // The request is 24 bytes in and 32 out. The answer of 8 bytes plus the header gives 32, and
    // the current mode is the answer's second word, at 24 + 4 = 28.
    EXPECT_EQ(8u + 24u, written_);
    EXPECT_EQ(written_, u32(buffer_, 16));
    EXPECT_EQ(DOT11_OPERATION_MODE_EXTENSIBLE_STATION, u32(buffer_, 28));

    // A method the port's gate refuses never reaches the method dispatcher.
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, run(2, OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0, 0, 0, 0, 0}, 8));

    // A set without payload is answered at once.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, run(1, OID_DOT11_CURRENT_OPERATION_MODE, {}));
    EXPECT_EQ(0u, read_);
}

TEST_F(NicExtension, TheBssListThroughTheExtensionIsNeverShort)
{
    // The station's list with one network: its companions take what fits,
    // and never a total or a need.
    auto* ic = (ieee80211_radio*)port_->DeviceHandle;
    // Derives each channel's number from its frequency and flags before the beacon is heard.
    for (int32_t i = 0; i < ic->ic_nchans; i++)
        ic->ic_channels[i].ic_ieee =
            (uint8_t)ieee80211_freq_to_chan_number(ic, ic->ic_channels[i].ic_freq, ic->ic_channels[i].ic_flags);
    ieee80211_scan_entry* se = hear(port_->Vap, Beacon{}, 30);
    ASSERT_NE(nullptr, se);
    // The size of one listed network: the fixed part and the information elements that came with
    // its beacon.
    const ULONG entry = STA_BSS_ENTRY_FIXED + ieee80211_scan_entry_ie_data_len(se);
    struct Row {
        ULONG room;
        NDIS_STATUS status;
        ULONG total;              // at payload offset 8
        ULONG needed;
    };
    // The list has a 12-byte head. With room for 16 bytes the entry does not fit, yet the call
    // succeeds and tells the entry's size as the total and 12 + entry + 24 as the need, the last
    // 24 being the extension's header. With 12 bytes the figures are the same under a warning
    // status. Once head and entry fit with 8 bytes to spare, both figures are 0.
    const Row rows[] = {
        {16, NDIS_STATUS_SUCCESS, entry, 12 + entry + 24},
        {12, (NDIS_STATUS)0x80000005, entry, 12 + entry + 24},
        {12 + entry + 8, NDIS_STATUS_SUCCESS, 0, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.status, run(2, OID_DOT11_ENUM_BSS_LIST, {}, row.room)) << row.room;
        EXPECT_EQ(row.total, u32(buffer_, 24 + 8)) << row.room;
        EXPECT_EQ(row.needed, needed_) << row.room;
    }
    // Drops the network heard above so that it does not outlast the test.
    wlan_scan_table_flush(port_->Vap);
}

TEST_F(NicExtension, TheGateOfAnOrdinaryPortSeesTunnelledOids)
{
    // The BSS list is no network monitor's OID: refused before the method
    // dispatcher would list it.
    const ULONG saved = port_->OperationMode;
    // The same request succeeds on a station port in the test above; here only the mode differs.
    // It is put back before the expectation runs.
    port_->OperationMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
    const NDIS_STATUS status = run(2, OID_DOT11_ENUM_BSS_LIST, {}, 64);
    port_->OperationMode = saved;
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, status);
}

TEST_F(NicExtension, ASoftApFiltersRefusalKeepsItsBytesNeeded)
{
    // The AP role answers a tunnelled association list itself: a short
    // buffer gets its need, the extension's header on top.
    a_->FeatureF5 = 1;
    InterlockedExchange(&a_->SoftApRequest, 1);
    MP_PORT* ap = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &ap));
    EXPECT_EQ(1u, ap->SoftApRole);
    const NDIS_STATUS status = run(0, OID_DOT11_ENUM_ASSOCIATION_INFO, {}, 4, ap);
    // The port goes before the checks, which need only the status, the counters and buffer_.
    drop_port(ap);
    a_->FeatureF5 = 0;
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, status);
    EXPECT_EQ(344u + 24u, needed_) << "the filter's need and the header";
    EXPECT_EQ(needed_, u32(buffer_, 20));
}

TEST_F(NicExtension, ARolePortRefusesTunnelledOidsWhileTheAdapterIsRemoved)
{
    port_->SoftApRole = 1;
    // The role and the flag are set for this one call and undone before the check, so that later
    // steps find the adapter present again. With neither set, the same query succeeds in the
    // tunnelled-OID test above.
    InterlockedOr(&a_->Flags, (LONG)MP_ADAPTER_REMOVED);
    const NDIS_STATUS status = run(0, OID_DOT11_CURRENT_OPERATION_MODE, {}, 8);
    InterlockedAnd(&a_->Flags, ~(LONG)MP_ADAPTER_REMOVED);
    port_->SoftApRole = 0;
    EXPECT_EQ(NDIS_STATUS_FAILURE, status);
}

// A raw request with its two lengths, and what the handler must see of it: in is the payload
// length and payload_at the place. direction repeats the request's first word for the check of the
// written-back header.
struct FormCase {
    const char* desc;
    std::vector<UCHAR> request;
    ULONG input, output;
    ULONG direction, in;
    long payload_at;              // offset in the request, -1: null
};

class Forms : public NicExtension, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Forms, CommandsGoOnParsed)
{
    // A role's command: its payload and input length as sent, its bytes read
    // and needed back into the long form.
    const FormCase& c = GetParam();
    const uint32_t saved_features = radio()->ic_feature_flags;
    // Wi-Fi Direct must be on, or the gate would answer before the handler is reached.
    radio()->ic_feature_flags |= IEEE80211_FEAT_P2P;
    std::vector<UCHAR> b = c.request;
    // Grown to the larger of the two lengths, since the entry may touch both. It must not grow
    // again, because the payload pointer is compared with b.data() below.
    b.resize(std::max<size_t>(b.size(), std::max(c.input, c.output)), 0);
    ULONG seen_in = 0;
    // A start value that is neither null nor inside the buffer, so an expected null payload must
    // really have been passed by the call.
    PVOID seen_payload = (PVOID)1;
    mp().on_handler = [&](const std::string&, MP_PORT*, PVOID payload, ULONG in, PULONG read, PULONG needed) {
        seen_in = in;
        seen_payload = payload;
        *read = 5;
        *needed = 6;
        return NDIS_STATUS_SUCCESS;
    };
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              MpNicSpecificExtensionMethod(port_, b.data(), c.input, c.output, &written, &read, &needed));
    radio()->ic_feature_flags = saved_features;
    ASSERT_EQ(1u, mp().count("P2pNicCmdSetOppPs"));
    EXPECT_EQ(c.in, seen_in);
    EXPECT_EQ(c.payload_at < 0 ? nullptr : (PVOID)(b.data() + c.payload_at), seen_payload);
    // Requests under 24 bytes have no header to write back into. In a query the word at 16 takes
    // the bytes written, 0 here because the handler reports none; for the other directions it
    // takes the 5 bytes read.
    if (c.input >= 24) {
        EXPECT_EQ(c.direction == 0 ? 0u : 5u, u32(b, 16)) << "written for a query, read otherwise";
        EXPECT_EQ(6u, u32(b, 20));
    }
}

// The direction decides which length counts. The query of 24 in and 40 out hands on 40 - 24 = 16
// bytes, the set of 32 in hands on 8, and the method of 28 in hands on 4. An empty query gets a
// null payload, an empty method a pointer to the start. An unknown direction hands on the whole
// buffer, all 30 bytes. The code 0xFFA50004 is stored low byte first.
const FormCase kForms[] = {
    {"4 bytes: the code, no payload", {0x04, 0x00, 0xA5, 0xFF}, 4, 4, 0, 0, 0},
    {"short form, 8 bytes", {0x04, 0x00, 0xA5, 0xFF, 9, 9, 9, 9}, 8, 8, 0, 4, 0},
    {"long query of 24: null payload", {0, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 24, 24, 0, 0, -1},
    {"long query, output larger", {0, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 24, 40, 0, 16, 24},
    {"long set", {1, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 32, 24, 1, 8, 24},
    {"long method", {2, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 28, 24, 2, 4, 24},
    {"long method, no payload", {2, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 24, 24, 2, 0, 0},
    {"long, direction 7", {7, 0, 0, 0, 0x04, 0x00, 0xA5, 0xFF}, 30, 30, 7, 30, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Forms, ::testing::ValuesIn(kForms));

}  // namespace
}  // namespace ndis_test
