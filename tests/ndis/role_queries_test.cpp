// The private queries of the Wi-Fi Direct service and the Bluetooth
// high-speed PAL, through the query dispatcher as the companions send them:
// the Wi-Fi Direct rows on the ports' (recording) answers, the radio's
// channel numbers, the captured vendor element, the extra-element switch and
// block, the highest PHY rates, the AMP rows and the vap's RSN element.
#include <cstring>
#include <vector>

#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_role_sets.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Copies the four bytes out instead of casting the pointer, so an offset that is not a multiple of
// four is fine. Nothing checks the range: the caller keeps off + 4 within the vector.
uint32_t get32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The tests speak to the dispatcher through ask() and read the outcome from the return value, from
// the buffer, which is both request and answer, and from the two byte counts. Several tests change
// the adapter or the radio in place, so what they do not put back themselves has to be undone in
// TearDown.
class RoleQueries : public ExtraPortsTest {
protected:
    // The handlers that tests install capture locals of the test body by reference, so the hook is
    // dropped before the base fixture takes the ports down. The radio-off flag goes too: the AMP
    // test ends with it set.
    void TearDown() override
    {
        mp().on_handler = nullptr;
        MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
        ExtraPortsTest::TearDown();
    }
    NDIS_STATUS ask(MP_PORT* port, ULONG oid, std::vector<UCHAR>& b)
    {
        // A value no row answers with here: an expected 0 then proves that the query cleared the
        // count, rather than that nobody touched it.
        written_ = needed_ = 0xEEEE;
        return MpQueryOidDispatch(port, oid, b.data(), (ULONG)b.size(), &written_, &needed_);
    }
    NDIS_STATUS ask(ULONG oid, std::vector<UCHAR>& b) { return ask(port_, oid, b); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }

    // The counts of the last ask() only. A test that compares two queries has to save the first
    // result before it asks again.
    ULONG written_ = 0, needed_ = 0;
};

/* ---- the Wi-Fi Direct rows ------------------------------------------------------------------------------ */

TEST_F(RoleQueries, TheDeviceListIsAByteArrayThatAsksForTheWholeList)
{
    // Set up before the device port is added, since that port needs its listen channel on the
    // radio, and kept in scope for the whole test.
    SocialChannels channels(radio());
    MP_PORT* device = add_port(MP_PORT_TYPE_WFD_DEVICE);
    // The two peers differ only in the last address byte, so their entries in the list have the
    // same size. The arithmetic on the entry size below rests on that.
    for (uint8_t last : {1, 2}) {
        Beacon peer;
        peer.bssid[5] = last;
        ASSERT_NE(nullptr, hear(device->Vap, peer, 30));
    }
    std::vector<UCHAR> whole(1024, 0xCC);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, whole));
    // The header in bytes: type 0x80, revision 1, then the size 16 with its low byte first.
    EXPECT_EQ((std::vector<UCHAR>{0x80, 1, 16, 0}), std::vector<UCHAR>(whole.begin(), whole.begin() + 4));
    // The entries start at byte 12. The size of one is derived from the answer instead of being
    // written down here, and the next check fails if the rest does not divide evenly by two.
    const ULONG one = (written_ - 12) / 2;
    EXPECT_EQ(12 + 2 * one, written_);
    EXPECT_EQ(0u, needed_);

    // Room for the first entry and 10 bytes of the second. The entry that does not fit is left out
    // whole, so written stops at 12 + one, while needed names the size of the full list.
    std::vector<UCHAR> b(12 + one + 10, 0xCC);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, b));
    EXPECT_EQ(12 + one, written_);
    EXPECT_EQ(12 + 2 * one, needed_);

    // One byte less than the 12 in front of the entries. No list can be started, and the size
    // asked for is the 16 of the header, not that of the two peers.
    std::vector<UCHAR> short_one(11, 0);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, short_one));
    EXPECT_EQ(16u, needed_);
}

// A port's answer decides what is reported written.
struct WfdAnswerCase {
    const char* desc;
    ULONG oid;
    bool device;                  // asked on a device port, else on the station port
    ULONG length;
    NDIS_STATUS answer;
    ULONG written;
};

// Runs each row of the table on a fresh fixture, so a port added for one row is not there for the
// next.
class WfdAnswer : public RoleQueries, public ::testing::WithParamInterface<WfdAnswerCase> {};

TEST_P(WfdAnswer, TheRoleAnswersAndTheRowReportsItsBytes)
{
    const WfdAnswerCase& c = GetParam();
    SocialChannels channels(radio());
    MP_PORT* target = c.device ? add_port(MP_PORT_TYPE_WFD_DEVICE) : port_;
    std::vector<UCHAR> b(c.length, 0);
    // The buffer length is the only input that varies, as the content is zeros throughout. A
    // refused query has to report 0 written, not leave the count as it was.
    EXPECT_EQ(c.answer, ask(target, c.oid, b));
    EXPECT_EQ(c.written, written_);
}

// The count reported is that of the answer, not of the buffer: the listen channel writes 6 of 8
// bytes, the peer lookup 15 of 24. The lookup also needs more room on the way in than it fills on
// the way out, so a buffer of exactly 15 is refused. The station port gets 4 and 6 bytes, enough
// for either answer, so those refusals come from the kind of port.
const WfdAnswerCase kWfdAnswerCases[] = {
    {"dialog token", OID_DOT11_WFD_GET_DIALOG_TOKEN, true, 1, NDIS_STATUS_SUCCESS, 1},
    {"dialog token on a station port", OID_DOT11_WFD_GET_DIALOG_TOKEN, false, 4, NDIS_STATUS_INVALID_PARAMETER, 0},
    {"listen channel", OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, true, 8, NDIS_STATUS_SUCCESS, 6},
    {"listen channel on a station port", OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, false, 6, NDIS_STATUS_NOT_SUPPORTED,
     0},
    {"peer lookup of an unknown peer", OID_KEL_WFD_PEER, true, 24, NDIS_STATUS_SUCCESS, 15},
    {"short peer lookup", OID_KEL_WFD_PEER, true, 15, NDIS_STATUS_INVALID_LENGTH, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, WfdAnswer, ::testing::ValuesIn(kWfdAnswerCases));

/* ---- the radio's channel numbers --------------------------------------------------------------------------- */

TEST_F(RoleQueries, ChannelNumbersFollowTheirCountOrAskForEveryChannel)
{
    ieee80211_radio* ic = radio();
    ASSERT_GT(ic->ic_nchans, 1);
    std::vector<UCHAR> expected(256, 0);
    // The reference list comes from the radio's own list call, so the test holds for whatever
    // channels the fixture's radio has.
    const int32_t n = wlan_get_channel_ieee_list(ic, 0, expected.data(), 256);
    ASSERT_GT(n, 0);

    // A four-byte count followed by one byte per channel, here with room for 256 of them.
    std::vector<UCHAR> b(4 + 256, 0xCC);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_CHANNEL_NUMBERS, b));
    EXPECT_EQ((uint32_t)n, get32(b, 0));
    EXPECT_EQ((ULONG)n + 4, written_);
    EXPECT_EQ(0, std::memcmp(b.data() + 4, expected.data(), (size_t)n));

    // Room for the count and no channel. The count is set to 0 in the buffer, yet the bytes
    // written are reported as 0 as well.
    std::vector<UCHAR> count_only(4, 0xCC);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(OID_KEL_CHANNEL_NUMBERS, count_only));
    EXPECT_EQ(0u, get32(count_only, 0));
    // The size asked for is based on ic_nchans, the radio's channel total, while a successful
    // answer reports n, the numbers the list call returned. A caller has to take the count from
    // the answer and not work it out from the size.
    EXPECT_EQ((ULONG)ic->ic_nchans + 4, needed_);
    EXPECT_EQ(0u, written_);

    // Not even the count fits: told what it needs, nothing written.
    std::vector<UCHAR> three(3, 0xCC);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(OID_KEL_CHANNEL_NUMBERS, three));
    EXPECT_EQ((ULONG)ic->ic_nchans + 4, needed_);
    EXPECT_EQ((std::vector<UCHAR>{0xCC, 0xCC, 0xCC}), three);
}

/* ---- the captured vendor element ------------------------------------------------------------------------ */

TEST_F(RoleQueries, TheFirstPortsCaptureIsReadOnce)
{
    std::vector<UCHAR> b(16, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, ask(OID_KEL_VENDOR_IE_WATCH, b)) << "no port holds a record";

    MP_PORT* second = add_port(MP_PORT_TYPE_STA);
    // The record is allocated and filled by hand, which stands in for a received frame. Its length
    // field says how many bytes of data are valid, and 0 means nothing is captured.
    ieee80211_vendor_ie_capture* later = MpAllocVendorIeRecord(second->Vap);
    ASSERT_NE(nullptr, later);
    const UCHAR other[] = {221, 3, 1, 2, 3};
    std::memcpy(later->data, other, sizeof other);
    later->length = sizeof other;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_VENDOR_IE_WATCH, b));
    EXPECT_EQ(5u, written_) << "the only record is the second port's";

    // Allocated after the second port's record, yet it is the one that answers from here on: the
    // order of the ports decides, not the age of the records.
    ieee80211_vendor_ie_capture* first = MpAllocVendorIeRecord(port_->Vap);
    ASSERT_NE(nullptr, first);
    const UCHAR element[] = {221, 5, 0x00, 0x0A, 0x4B, 0x10, 0x20};
    std::memcpy(first->data, element, sizeof element);
    first->length = sizeof element;
    // The element is 7 bytes: id, length and 5 of content. A buffer of 6 must not consume it, or
    // the caller that comes back with the 7 bytes asked for would find nothing.
    std::vector<UCHAR> six(6, 0);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(OID_KEL_VENDOR_IE_WATCH, six));
    EXPECT_EQ(7u, needed_);
    EXPECT_EQ(7u, first->length) << "a short buffer leaves the capture";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_VENDOR_IE_WATCH, b));
    EXPECT_EQ(7u, written_);
    EXPECT_EQ(0, std::memcmp(b.data(), element, sizeof element));
    EXPECT_EQ(0u, first->length) << "consumed";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_VENDOR_IE_WATCH, b));
    EXPECT_EQ(0u, written_) << "the first port's record, empty, still answers";
    // The record was hung on the fixture's own station port, so the test releases it by hand.
    PortFreeVapPrivateRecord(port_);
}

/* ---- the Wi-Fi Direct extra-element switch and block ---------------------------------------------------------- */

TEST_F(RoleQueries, TheExtraElementSwitchIsSetReadOrLeft)
{
    // The first word picks the action and the second carries the value: 1 stores it, 0 reads the
    // kept one back, and anything else, 2 in this test, succeeds without effect.
    std::vector<UCHAR> b(8, 0);
    put32(b, 0, 1);
    put32(b, 4, 0x5A);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_WFD_EXTRA_IE_SWITCH, b));
    EXPECT_EQ(0x5Au, a_->WfdExtraIeSwitch);
    EXPECT_EQ(0u, written_);

    std::vector<UCHAR> read(12, 0);
    // A value different from the stored 0x5A is planted where the answer goes, so the read has to
    // overwrite it to pass.
    put32(read, 4, 0xFFFF);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_WFD_EXTRA_IE_SWITCH, read));
    EXPECT_EQ(0x5Au, get32(read, 4));
    EXPECT_EQ(12u, written_) << "the whole buffer";

    put32(b, 0, 2);
    // The value differs from the stored one, so a store made by mistake would show as 0 instead of
    // 0x5A.
    put32(b, 4, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_WFD_EXTRA_IE_SWITCH, b));
    EXPECT_EQ(0x5Au, a_->WfdExtraIeSwitch) << "another first word does nothing";

    // One byte short of the two words, so the second word cannot be taken whole.
    std::vector<UCHAR> seven(7, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, ask(OID_KEL_WFD_EXTRA_IE_SWITCH, seven));
    EXPECT_EQ(8u, needed_);
    a_->WfdExtraIeSwitch = 0;
}

// A record: {word, frame-type mask, word, data length} and its data.
std::vector<UCHAR> extra_record(uint32_t mask, uint32_t data_length, size_t data_present)
{
    // data_length is what the record claims and data_present what really follows its 16-byte head.
    // Keeping them apart lets a case announce more data than it brings.
    std::vector<UCHAR> r(16 + data_present, 0x33);
    put32(r, 0, 0);
    put32(r, 4, mask);
    put32(r, 8, 0);
    put32(r, 12, data_length);
    return r;
}
std::vector<UCHAR> join(std::vector<UCHAR> a, const std::vector<UCHAR>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The status also tells which block must be kept afterwards: the new one on success, the earlier
// one otherwise.
struct ExtraBlockCase {
    const char* desc;
    std::vector<UCHAR> block;
    NDIS_STATUS status;
};

class ExtraBlock : public RoleQueries, public ::testing::WithParamInterface<ExtraBlockCase> {};

TEST_P(ExtraBlock, OnlyABlockOfWholeRecordsReplacesTheKeptOne)
{
    const ExtraBlockCase& c = GetParam();
    // Each case starts with a valid block of 16 + 4 = 20 bytes already kept, so a refusal can be
    // seen to leave it alone.
    std::vector<UCHAR> kept = extra_record(1, 4, 4);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_WFD_EXTRA_IE, kept));
    std::vector<UCHAR> b = c.block;
    EXPECT_EQ(c.status, ask(OID_KEL_WFD_EXTRA_IE, b));
    // A refused block must leave the earlier one whole, in length and content, so a block has to
    // be checked to its end before the kept one is let go.
    const std::vector<UCHAR>& now = c.status == NDIS_STATUS_SUCCESS ? c.block : kept;
    ASSERT_EQ(now.size(), a_->WfdExtraIeLength);
    // An empty block is a valid request that clears what was kept: the length is 0 and the pointer
    // null, with no zero-sized allocation left over.
    if (now.empty())
        EXPECT_EQ(nullptr, a_->WfdExtraIe);
    else
        EXPECT_EQ(0, std::memcmp(a_->WfdExtraIe, now.data(), now.size()));
    // The halt frees what is kept: the fixture counts leaks.
}

// Records follow each other without padding: in the first case the second head starts at 16 + 3 =
// 19. The data past the end would reach 16 + 9 = 25 of 24 bytes. In the wrapping case the second
// head ends at 36, and 36 + 0xFFFFFFF8 comes to 28 in 32 bits, which looks as if it lay inside the
// buffer. The last case has 4 bytes, too few for a head of 16.
const ExtraBlockCase kExtraBlockCases[] = {
    {"two records", join(extra_record(2, 3, 3), extra_record(8, 0, 0)), NDIS_STATUS_SUCCESS},
    {"empty: nothing kept", {}, NDIS_STATUS_SUCCESS},
    {"data past the end", extra_record(2, 9, 8), NDIS_STATUS_INVALID_PARAMETER},
    {"a head cut short", join(extra_record(2, 0, 0), std::vector<UCHAR>(10, 0)), NDIS_STATUS_INVALID_PARAMETER},
    {"a length that would wrap", join(extra_record(2, 4, 4), extra_record(2, 0xFFFFFFF8u, 0)),
     NDIS_STATUS_INVALID_PARAMETER},
    {"second byte past the buffer", std::vector<UCHAR>{0, 5, 0, 0}, NDIS_STATUS_INVALID_PARAMETER},
};
INSTANTIATE_TEST_SUITE_P(Table, ExtraBlock, ::testing::ValuesIn(kExtraBlockCases));

// This test halts the adapter itself, so it stands on the plain OID fixture and not on the one for
// extra ports.
class ExtraBlockHalt : public OidTest {};

TEST_F(ExtraBlockHalt, TheHaltFreesTheKeptBlock)
{
    std::vector<UCHAR> b = extra_record(4, 8, 8);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatch(port_, OID_KEL_WFD_EXTRA_IE, b.data(), (ULONG)b.size(), &written, &needed));
    ASSERT_NE(nullptr, a_->WfdExtraIe);
    // The adapter's own structure is not read after this. The check that follows uses the counts
    // held by the fixture's host and adapter objects.
    halt(adapter_);
    EXPECT_EQ(host_->allocations_after_load(), adapter_->allocations_after_halt()) << plat::leak_report();
}

/* ---- what the PAL asks of the 802.11 side ------------------------------------------------------------------ */

struct PhyRatesCase {
    const char* desc;
    std::vector<ULONG> phys;
    uint32_t tx, rx;
    uint32_t tx_rate, rx_rate;
};

class PhyRates : public RoleQueries, public ::testing::WithParamInterface<PhyRatesCase> {};

TEST_P(PhyRates, TheHighestRatesFollowThePhysAndStreams)
{
    const PhyRatesCase& c = GetParam();
    // The test overwrites the adapter's PHY table and the radio's stream counts, so both are saved
    // first and put back at the end.
    const ULONG count = a_->PhyCount;
    ULONG types[MP_MAX_PHYS];
    std::memcpy(types, a_->PhyTypes, sizeof types);
    const uint32_t tx = radio()->ic_tx_streams, rx = radio()->ic_rx_streams;
    a_->PhyCount = (ULONG)c.phys.size();
    for (size_t i = 0; i < c.phys.size(); i++)
        a_->PhyTypes[i] = c.phys[i];
    radio()->ic_tx_streams = (uint8_t)c.tx;
    radio()->ic_rx_streams = (uint8_t)c.rx;

    // Filled with 0xCC so that the three bytes behind the last field have to be cleared by the
    // query. The receive streams take a single byte at 12, unlike the three words before it.
    std::vector<UCHAR> b(16, 0xCC);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_AMP_MAX_PHY_RATES, b));
    EXPECT_EQ(16u, written_);
    EXPECT_EQ(c.tx_rate, get32(b, 0));
    EXPECT_EQ(c.tx, get32(b, 4));
    EXPECT_EQ(c.rx_rate, get32(b, 8));
    EXPECT_EQ(c.rx, (uint32_t)b[12]);
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 0}), std::vector<UCHAR>(b.begin() + 13, b.end()));

    // Reached even when a check above fails, because those are EXPECTs, which do not leave the
    // function.
    a_->PhyCount = count;
    std::memcpy(a_->PhyTypes, types, sizeof types);
    radio()->ic_tx_streams = (uint8_t)tx;
    radio()->ic_rx_streams = (uint8_t)rx;
}

// The order of the PHYs does not matter: HT decides both as {4, 7} and as {7, 4}. Streams count
// for HT alone, as OFDM with two streams stays at 54. The two directions are worked out
// separately: one stream out gives 130 and two in give 300 in the same answer.
const PhyRatesCase kPhyRatesCases[] = {
    {"DSSS and HR-DSSS only", {2, 5}, 1, 1, 11, 11},
    {"ERP", {5, 6}, 1, 1, 54, 54},
    {"OFDM", {4}, 2, 2, 54, 54},
    {"HT, one stream out, two in", {4, 7}, 1, 2, 130, 300},
    {"HT, three streams", {7, 4}, 3, 3, 450, 450},
};
INSTANTIATE_TEST_SUITE_P(Table, PhyRates, ::testing::ValuesIn(kPhyRatesCases));

TEST_F(RoleQueries, TheAmpRowsAnswerOnTheAmpPortWithItsLengths)
{
    MP_PORT* amp = add_port(MP_PORT_TYPE_AMP);
    ULONG handed = 0;
    ULONG answer_length = 0;
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;
    // The locals are captured by reference, so each step below changes the port's next answer by
    // assigning to them, without installing a new handler.
    mp().on_handler = [&](const std::string&, MP_PORT*, PVOID, ULONG length, PULONG size, PULONG) {
        handed = length;
        if (size)
            *size = answer_length;
        return answer;
    };
    std::vector<UCHAR> b(20, 0);

    // Local association data: its length back as written or needed.
    answer_length = 9;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(amp, OID_KEL_AMP_LOCAL_ASSOC, b));
    // The port is handed the length of the whole buffer and decides by itself what fits.
    EXPECT_EQ(20u, handed);
    EXPECT_EQ(9u, written_);
    EXPECT_EQ(0u, needed_);
    answer = NDIS_STATUS_BUFFER_OVERFLOW;
    // The port reports through one count. The row files it by status: as written on success, where
    // needed becomes 0, and as needed on overflow, where written becomes 0.
    answer_length = 33;
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(amp, OID_KEL_AMP_LOCAL_ASSOC, b));
    EXPECT_EQ(0u, written_);
    EXPECT_EQ(33u, needed_);

    // Regulatory information: country in, class and channel at 3 and 4.
    answer = NDIS_STATUS_SUCCESS;
    answer_length = 5;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(amp, OID_KEL_AMP_REGULATORY_INFO, b));
    EXPECT_EQ(5u, written_);
    // Emptied here, so that the later checks on the port's calls cover only what is asked from
    // this point on.
    mp().calls.clear();
    std::vector<UCHAR> four(4, 0);
    // The answer takes 5 bytes, and the row refuses 4 before the port is called.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(amp, OID_KEL_AMP_REGULATORY_INFO, four));
    EXPECT_EQ(5u, needed_);
    EXPECT_TRUE(calls_named("Amp11").empty()) << "the port would write past four bytes";

    // Other ports: success, nothing asked.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_AMP_LOCAL_ASSOC, b));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_AMP_REGULATORY_INFO, b));
    EXPECT_EQ(0u, written_);
    EXPECT_TRUE(calls_named("Amp11").empty());

    // The radio off refuses the association data whatever the port.
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    // The AMP port would have answered and the station port would have returned success without
    // asking. Both get the same refusal, so the radio is looked at before the kind of port.
    EXPECT_EQ((NDIS_STATUS)0xC0232002, ask(amp, OID_KEL_AMP_LOCAL_ASSOC, b));
    EXPECT_EQ((NDIS_STATUS)0xC0232002, ask(OID_KEL_AMP_LOCAL_ASSOC, b));
    EXPECT_TRUE(calls_named("Amp11").empty());
}

TEST_F(RoleQueries, ThePortRecordComesFromTheAmpPortWhicheverPortIsAsked)
{
    std::vector<UCHAR> b(24, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, ask(OID_KEL_AMP_PORT_INFO, b)) << "no AMP port";
    MP_PORT* amp = add_port(MP_PORT_TYPE_AMP);
    mp().handler_ports.clear();
    // Both counts are set on a success, which shows that the row passes them on as the port gave
    // them.
    mp().on_handler = [&](const std::string&, MP_PORT*, PVOID, ULONG, PULONG written, PULONG needed) {
        *written = 18;
        *needed = 24;
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_AMP_PORT_INFO, b));
    // The station port was asked, but the handler ran once and on the AMP port.
    EXPECT_EQ(std::vector<MP_PORT*>{amp}, mp().handler_ports);
    EXPECT_EQ(18u, written_);
    EXPECT_EQ(24u, needed_);
    std::vector<UCHAR> nine(9, 0);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, ask(OID_KEL_AMP_PORT_INFO, nine));
    // The handler would have said 24, so the 10 comes from the row's own length check.
    EXPECT_EQ(10u, needed_) << "the record's fixed part";
}

TEST_F(RoleQueries, TheSupportedPhyTypesAnswerAsTheNativeQuery)
{
    // Both buffers start as zeros and are compared whole, so a stray byte behind the answer would
    // show as well.
    std::vector<UCHAR> mine(64, 0), native(64, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_KEL_AMP_SUPPORTED_PHY_TYPES, mine));
    const ULONG w = written_;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(OID_DOT11_SUPPORTED_PHY_TYPES, native));
    EXPECT_EQ(written_, w);
    EXPECT_EQ(native, mine);
    EXPECT_EQ(a_->PhyCount, get32(mine, 0));
}

/* ---- the vap's RSN element --------------------------------------------------------------------------------- */

struct RsnCase {
    const char* desc;
    // The bytes the caller puts in front: the element id, then the room it offers for the content.
    std::vector<UCHAR> head;
    ULONG length;
    NDIS_STATUS status;
    ULONG written, needed;
    bool built;
};

class RsnElement : public RoleQueries, public ::testing::WithParamInterface<RsnCase> {};

TEST_P(RsnElement, IsBuiltOnlyIntoTheRoomItsHeaderClaimsInsideTheBuffer)
{
    const RsnCase& c = GetParam();
    std::vector<UCHAR> b(c.length, 0xCC);
    // The shorter of the two lengths is copied, so a case may use a buffer smaller than its head.
    std::memcpy(b.data(), c.head.data(), std::min(c.head.size(), b.size()));
    // A copy of the request, to show that a refusal or another element id leaves each byte as it
    // was.
    const std::vector<UCHAR> before = b;
    EXPECT_EQ(c.status, ask(OID_KEL_AMP_RSN_IE, b));
    EXPECT_EQ(c.written, written_);
    EXPECT_EQ(c.needed, needed_);
    if (!c.built) {
        EXPECT_EQ(before, b);
        return;
    }
    EXPECT_EQ(48, b[0]);
    EXPECT_GE(b[1], 12) << "version, group suite and two counts at least";
    EXPECT_EQ(1, b[2]) << "version 1";
}

// The room counts the bytes behind the two of the header. With 30 the element may reach 2 + 30 =
// 32, just the buffer; with 40 it would reach 42, which is the size asked for. A room of 19 is
// below the least of 20, though the buffer itself is large enough, and 32 is reported. Without a
// room byte the least is asked for: 2 + 20 = 22. Another id succeeds with the whole buffer counted
// as written.
const RsnCase kRsnCases[] = {
    {"another element is left", {221, 30}, 32, NDIS_STATUS_SUCCESS, 32, 0, false},
    {"room below 20", {48, 19}, 32, NDIS_STATUS_BUFFER_OVERFLOW, 0, 32, false},
    {"room past the buffer", {48, 40}, 32, NDIS_STATUS_BUFFER_OVERFLOW, 0, 42, false},
    {"no room byte", {48}, 1, NDIS_STATUS_BUFFER_OVERFLOW, 0, 22, false},
    {"room inside the buffer", {48, 30}, 32, NDIS_STATUS_SUCCESS, 32, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Table, RsnElement, ::testing::ValuesIn(kRsnCases));

}  // namespace
}  // namespace ndis_test
