// The companion's device and frame commands through the NIC-specific
// extension, on the adapter's radio (real protocol layer over the recording
// device layer): action frames with and without a cookie and their
// completions as private events, the companion's data frame, the P2P
// device's remain-on-channel and its stop, the cancel of a private scan,
// and the private scan's waits for a reset.
#include <cstring>
#include <optional>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/p2p/port_roles.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_vap_send.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "tests/ndis/scan_request.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr NDIS_STATUS kNotSupported = NDIS_STATUS_NOT_SUPPORTED;
constexpr NDIS_STATUS kOverflow = NDIS_STATUS_BUFFER_OVERFLOW;
constexpr ULONG kTagQwlA = KEL_POOL_TAG("QwlA");
constexpr uint32_t kCurrentFreq = 2412;    // the radio's channel under SocialChannels

// The first byte 0x02 makes each of these a locally administered unicast address. The other bytes
// differ between the three, so addresses that are swapped or shifted by a byte fail the
// comparison.
const uint8_t kA1[6] = {0x02, 0x11, 0x11, 0x11, 0x11, 0x01};
const uint8_t kA2[6] = {0x02, 0x22, 0x22, 0x22, 0x22, 0x02};
const uint8_t kA3[6] = {0x02, 0x33, 0x33, 0x33, 0x33, 0x03};

// Reads four bytes in the host's byte order. A buffer that ends before offset plus 4 gives 0
// instead of a read past its end, so a truncated event fails against a nonzero expectation and
// does not crash the test.
uint32_t word(const Bytes& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Appends the low byte first whatever the host's order: 2437, which is 0x0985, becomes 85 09 00
// 00.
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

Bytes words(std::initializer_list<uint32_t> list)
{
    Bytes b;
    for (uint32_t w : list)
        put32(b, w);
    return b;
}

// Address 1, 2 and 3 one after the other, as the header and the event carry them.
Bytes three_addresses()
{
    Bytes b;
    for (const uint8_t* a : {kA1, kA2, kA3})
        b.insert(b.end(), a, a + 6);
    return b;
}

// An action command's payload: [cookie,] frequency, the three addresses, the body.
Bytes action(uint32_t freq, size_t body, const uint32_t* cookie = nullptr)
{
    // The head is 4 + 18 = 22 bytes, or 26 with a cookie, and the body starts right behind it. The
    // body runs 0x7F, 0x41, 0x42 and on, cut to a byte, so it passes through 0 at index 192 and a
    // moved byte shows up in the comparison.
    Bytes b;
    if (cookie)
        put32(b, *cookie);
    put32(b, freq);
    const Bytes a = three_addresses();
    b.insert(b.end(), a.begin(), a.end());
    for (size_t i = 0; i < body; i++)
        b.push_back((uint8_t)(i == 0 ? 0x7F : 0x40 + i));
    return b;
}

// Common ground of the command tests. command() wraps a payload in the long form and keeps the
// three counters, device() and extra() supply ports, and the recorded frames and private
// indications show what a command did. The ports and the held scanner are remembered in extra_ and
// held_ because TearDown has to undo them in a fixed order.
class P2pFrameCmdTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        // The base fixture must run first, since radio() reads the handle of the port it provides.
        // The records are cleared last so that a test counts only its own frames and events.
        channels_.emplace(radio());
        a_->ModeField = 2;
        kel_fake::reset_vap_send();
        dev().tx.clear();
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // A scan that is still queued is cancelled, with a wait for its end, before the scheduler
        // is enabled again; in the other order the scan could start in the middle of the teardown.
        if (held_) {
            P2P_PORT_SCAN* s = P2pPortScanBlock(held_);
            wlan_scan_cancel(held_->Vap, s->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
            wlan_scan_scheduler_enable((wlan_dev_t)held_->DeviceHandle, s->Requestor);
        }
        // Frames still in flight are completed while their ports exist, because the completion of
        // an action frame is indicated through a port.
        dev().complete_all_tx();
        for (MP_PORT* p : extra_) {
            PortStop(p);
            drop_port(p);
        }
        if (port_->P2pDevicePort) {
            EXPECT_EQ(NDIS_STATUS_SUCCESS, MpDeleteP2pDevHandler(port_));
        }
        kel_fake::reset_vap_send();
        channels_.reset();
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }

    // One long-form set command on the port; the counters back.
    NDIS_STATUS command(MP_PORT* port, ULONG code, const Bytes& payload)
    {
        // The head is 24 bytes: 1 in byte 0, the code at 4, zeros elsewhere, and the payload from
        // 24. A payload of one word therefore gives 28 bytes, passed as both the input and the
        // output length.
        buffer_.assign(24, 0);
        buffer_[0] = 1;
        std::memcpy(&buffer_[4], &code, 4);
        buffer_.insert(buffer_.end(), payload.begin(), payload.end());
        // Cleared for each command, so a counter that the call leaves alone reads 0 and not the
        // previous command's value.
        read_ = written_ = needed_ = 0;
        return MpNicSpecificExtensionMethod(port, buffer_.data(), (ULONG)buffer_.size(), (ULONG)buffer_.size(),
                                            &written_, &read_, &needed_);
    }
    NDIS_STATUS command(ULONG code, const Bytes& payload) { return command(port_, code, payload); }
    // The P2P device port beside the station port, its vap up to send.
    MP_PORT* device()
    {
        // The command creates the port, and the pointer is then read back from the station port.
        // It stays null when the creation failed, which the callers have to check.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50020, words({1})));
        MP_PORT* p = port_->P2pDevicePort;
        if (p) {
            ieee80211_vap_state_flags_set(p->Vap, IEEE80211_VAP_STARTED);
            // The scanner's channels: the fixture's social ones.
            wlan_scan_update_all_channels(p->Vap);
        }
        // Anything indicated while the port came up is dropped, so that a test can later demand an
        // exact number of events.
        adapter_->clear_indications();
        return p;
    }
    // The P2P device port whose scans the scanner keeps queued: only a
    // cancel ends them.
    MP_PORT* device_holding_scans()
    {
        MP_PORT* p = device();
        // A return of 0 means the scheduler was disabled. Only then is the port noted in held_, so
        // TearDown enables only what was disabled here, and the caller gets null if either step
        // failed.
        if (p && wlan_scan_scheduler_disable((wlan_dev_t)p->DeviceHandle, P2pPortScanBlock(p)->Requestor, 0) == 0)
            held_ = p;
        return held_;
    }
    // A started port of another type, its vap up to send.
    MP_PORT* extra(MP_PORT_TYPE type)
    {
        MP_PORT* p = started_port(type, kA3);
        if (p) {
            // Noted at once, so that TearDown stops and drops the port even when the test leaves
            // early at a failed assertion.
            extra_.push_back(p);
            ieee80211_vap_state_flags_set(p->Vap, IEEE80211_VAP_STARTED);
        }
        adapter_->clear_indications();
        return p;
    }
    std::vector<host::StatusRecord> private_indications()
    {
        return indications_of(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
    }
    // The action frames handed to the device layer since the fixture began.
    std::vector<size_t> actions_sent()
    {
        std::vector<size_t> out;
        // 0xD0 is the first frame control byte of an 802.11 action frame, and 24 bytes is the
        // length of its management header. Indexes are collected because complete_tx() takes a
        // position in the device's list.
        for (size_t i = 0; i < dev().tx.size(); i++)
            if (dev().tx[i].bytes.size() >= 24 && dev().tx[i].bytes[0] == 0xD0)
                out.push_back(i);
        return out;
    }

    std::optional<SocialChannels> channels_;
    std::vector<MP_PORT*> extra_;
    MP_PORT* held_ = nullptr;
    Bytes buffer_;
    ULONG read_ = 0, written_ = 0, needed_ = 0;
};

/* ---- action frames and their completions ----------------------------------------------------------- */

// The completion event as the companion reads it: the head's words and
// bytes, then the frame as it was sent.
void expect_action_event(const host::StatusRecord& r, ULONG code, const uint32_t* cookie, uint8_t success,
                         const Bytes& frame)
{
    // Behind the optional cookie come 18 address bytes and one success byte. For a tagged frame
    // with a 1-byte body the frame is 25 bytes and the head 23, so the word at 12 is 48, the word
    // at 0 is 60, and the event spans 64 bytes.
    const size_t head = (cookie ? 4 : 0) + 19;
    EXPECT_EQ(code, word(r.buffer, 8));
    EXPECT_EQ(head + frame.size(), word(r.buffer, 12));
    EXPECT_EQ(12 + head + frame.size(), word(r.buffer, 0));
    size_t at = 16;
    if (cookie) {
        EXPECT_EQ(*cookie, word(r.buffer, at));
        at += 4;
    }
    // Keeps the iterators below inside the buffer. A failure here returns only from this helper,
    // and the calling test goes on.
    ASSERT_GE(r.buffer.size(), at + 19 + frame.size());
    EXPECT_EQ(three_addresses(), Bytes(r.buffer.begin() + at, r.buffer.begin() + at + 18));
    EXPECT_EQ(success, r.buffer[at + 18]);
    EXPECT_EQ(frame, Bytes(r.buffer.begin() + at + 19, r.buffer.begin() + at + 19 + frame.size()));
}

// One row of the action frame table. The frequency is 0 or the current one when the frame may go
// out, and a nonzero transmit status means the frame was not acknowledged.
struct ActionCase {
    const char* desc;
    ULONG code;
    bool tagged;
    MP_PORT_TYPE carrier;       // 1: the station port; else a port of the type carries it
    bool with_device;           // a P2P device port attached to the station port
    size_t body;                // bytes behind the head
    uint32_t freq;
    uint32_t tx_flags;          // the transmit status of the completion
    NDIS_STATUS status;
    // Bytes of payload reported as needed; nonzero only in the rows refused with an overflow.
    ULONG needed;
};

class ActionFrames : public P2pFrameCmdTest, public ::testing::WithParamInterface<ActionCase> {};

// Sends one action command and follows it to its completion: the command reaches the carrier, the
// frame leaves through the P2P device port if there is one, and the event appears only once the
// device layer completes the frame. A refused command must leave neither a frame nor a cookie
// record.
TEST_P(ActionFrames, GoOutOnTheSendingPortAndComeBackAsItsPrivateEvent)
{
    const ActionCase& k = GetParam();
    MP_PORT* dev_port = k.with_device ? device() : nullptr;
    if (k.with_device) {
        ASSERT_NE(nullptr, dev_port);
    }
    MP_PORT* carrier = k.carrier == MP_PORT_TYPE_STA ? port_ : extra(k.carrier);
    ASSERT_NE(nullptr, carrier);
    MP_PORT* sender = dev_port ? dev_port : carrier;
    // Counted after the ports are up, so that the later comparisons see only what the command
    // itself allocated.
    const size_t before = plat::outstanding_allocations_with_tag(kTagQwlA);
    const uint32_t cookie = 0xC00C1E5;
    const Bytes payload = action(k.freq, k.body, k.tagged ? &cookie : nullptr);

    EXPECT_EQ(k.status, command(carrier, k.code, payload));
    EXPECT_EQ(k.needed, needed_);
    const std::vector<size_t> sent = actions_sent();
    if (k.status != NDIS_STATUS_SUCCESS) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(0u, read_);
        EXPECT_EQ(before, plat::outstanding_allocations_with_tag(kTagQwlA)) << "no cookie record left";
        return;
    }
    // The read counter covers the head alone and not the body: a tagged command with a 30-byte
    // body still reports 26.
    const size_t head = k.tagged ? 26 : 22;
    EXPECT_EQ(head, read_);
    ASSERT_EQ(1u, sent.size());
    const Bytes frame = dev().tx[sent[0]].bytes;
    ASSERT_EQ(24 + k.body, frame.size()) << "the body behind the head, and nothing else";
    EXPECT_EQ(Bytes(payload.end() - k.body, payload.end()), Bytes(frame.begin() + 24, frame.end()));
    EXPECT_EQ(three_addresses(), Bytes(frame.begin() + 4, frame.begin() + 22));
    EXPECT_TRUE(private_indications().empty()) << "nothing before the completion";

    dev().complete_tx(sent[0], k.tx_flags);
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    // The P2P device port does not indicate under its own number. Its events carry the station
    // port's number and the tag P2P_PRIVATE_TAG_B, while a secondary port uses its own number and
    // P2P_PRIVATE_TAG_A.
    const bool device_sends = sender->PortType == MP_PORT_TYPE_P2P_DEVICE;
    EXPECT_EQ(device_sends ? port_->PortNumber : sender->PortNumber, got[0].port);
    EXPECT_EQ(device_sends ? P2P_PRIVATE_TAG_B : P2P_PRIVATE_TAG_A, word(got[0].buffer, 4));
    expect_action_event(got[0], k.tagged ? 0x10010006 : 0x10010005, k.tagged ? &cookie : nullptr,
                        k.tx_flags ? 0 : 1, frame);
    EXPECT_EQ(before, plat::outstanding_allocations_with_tag(kTagQwlA)) << "the cookie record freed";
}

constexpr MP_PORT_TYPE kSta = MP_PORT_TYPE_STA;
constexpr MP_PORT_TYPE kSecSta = MP_PORT_TYPE_SECONDARY_STA;
constexpr MP_PORT_TYPE kSecAp = MP_PORT_TYPE_SECONDARY_AP;
constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS;
constexpr NDIS_STATUS kFailed = NDIS_STATUS_FAILURE;

// At least one body byte is required, so a payload of exactly the head is refused and the head's
// size comes back as needed. The tagged command has one code for sending through the device port,
// 0xFFA5002B, and another, 0xFFA50013, for a port that sends itself.
const ActionCase kActions[] = {
    {"22 bytes: no body", 0xFFA50024, false, kSta, true, 0, 0, 0, kOverflow, 22},
    {"23 bytes: a 1-byte body from the device port", 0xFFA50024, false, kSta, true, 1, 0, 0, kOk, 0},
    {"on the current frequency, not acknowledged", 0xFFA50024, false, kSta, true, 40, kCurrentFreq, 1, kOk, 0},
    // The event outgrows the stack's 1024 bytes: built in a pool buffer, the frame whole.
    {"a 1200-byte body", 0xFFA50024, false, kSta, true, 1200, 0, 0, kOk, 0},
    {"another frequency: refused", 0xFFA50024, false, kSta, true, 40, 2437, 0, kFailed, 0},
    {"a station port alone cannot send", 0xFFA50024, false, kSta, false, 1, 0, 0, kNotSupported, 0},
    {"a secondary station sends itself", 0xFFA50024, false, kSecSta, false, 8, 0, 0, kOk, 0},
    {"a secondary access point sends itself", 0xFFA50024, false, kSecAp, false, 8, 0, 0, kOk, 0},
    {"tagged, 26 bytes: no body", 0xFFA5002B, true, kSta, true, 0, 0, 0, kOverflow, 26},
    {"tagged, 27 bytes through the device port", 0xFFA5002B, true, kSta, true, 1, 0, 0, kOk, 0},
    {"tagged, not acknowledged", 0xFFA5002B, true, kSta, true, 30, 0, 2, kOk, 0},
    {"tagged, another frequency: refused", 0xFFA5002B, true, kSta, true, 30, 2462, 0, kFailed, 0},
    {"tagged on a station port", 0xFFA50013, true, kSta, false, 1, 0, 0, kNotSupported, 0},
    {"tagged on a secondary station", 0xFFA50013, true, kSecSta, false, 5, 0, 0, kOk, 0},
    {"tagged on a secondary access point", 0xFFA50013, true, kSecAp, false, 5, 0, 0, kOk, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ActionFrames, ::testing::ValuesIn(kActions));

// Without a record the cookie could not be returned at completion, so the command has to fail
// before any frame reaches the device layer.
TEST_F(P2pFrameCmdTest, ATaggedCommandWithoutMemorySendsNothing)
{
    ASSERT_NE(nullptr, device());
    const uint32_t cookie = 5;
    plat::fail_allocations_with_tag(kTagQwlA, true);
    const NDIS_STATUS status = command(0xFFA5002B, action(0, 4, &cookie));
    // Switched off before the first check, so that a failing expectation cannot leave the
    // allocation failure active for later tests.
    plat::fail_allocations_with_tag(kTagQwlA, false);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, status);
    EXPECT_TRUE(actions_sent().empty());
}

/* ---- the companion's data frame ------------------------------------------------------------------- */

// The record: object header {type, revision, size}, the frame length at 4, the frame from 12.
Bytes frame_record(uint32_t frame_length, size_t frame_bytes, uint8_t type = 0x80, uint8_t revision = 1,
                   uint16_t header_size = 16)
{
    // The claimed frame length and the bytes really present are separate arguments, so a record
    // can claim less or more than it carries. The default type, revision and header size are the
    // ones the command accepts.
    Bytes b(12 + frame_bytes, 0);
    b[0] = type;
    b[1] = revision;
    b[2] = (uint8_t)header_size;
    b[3] = (uint8_t)(header_size >> 8);
    std::memcpy(&b[4], &frame_length, 4);
    for (size_t i = 0; i < frame_bytes; i++)
        b[12 + i] = (uint8_t)(0x60 + i);
    // 0x08 in the first frame control byte makes it a plain 802.11 data frame.
    if (frame_bytes)
        b[12] = 0x08;
    return b;
}

struct DataFrameCase {
    const char* desc;
    Bytes record;
    NDIS_STATUS status;
};

class DataFrames : public P2pFrameCmdTest, public ::testing::WithParamInterface<DataFrameCase> {};

// Sends the record on the station port, with no P2P device port attached, and looks at the buffer
// handed to the vap's send. A refused record must not get that far.
TEST_P(DataFrames, GoOutOnlyWhenTheHeaderIsRightAndTheFrameLiesInsideTheRecord)
{
    const DataFrameCase& k = GetParam();
    // Receives the buffers the fake send takes over. The test then owns them and has to release
    // them at its end.
    std::vector<wbuf*> held;
    kel_fake::vap_send_take_into(&held);
    EXPECT_EQ(k.status, command(0xFFA50001, k.record));
    const auto& calls = kel_fake::vap_send().calls;
    if (k.status != NDIS_STATUS_SUCCESS) {
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(held.empty());
        return;
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(port_->Vap, calls[0].vap);
    // The claimed length decides, not the size of the record: 30 claimed out of 40 bytes sends a
    // 30-byte frame and reports 12 + 30 = 42 bytes read.
    const uint32_t length = word(k.record, 4);
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(length, wbuf_get_pktlen(held[0]));
    EXPECT_EQ(Bytes(k.record.begin() + 12, k.record.begin() + 12 + length),
              Bytes(wbuf_get_data_ptr(held[0]), wbuf_get_data_ptr(held[0]) + length));
    EXPECT_EQ(2u, calls[0].exemption) << "in the clear while no pairwise key is set";
    EXPECT_TRUE(calls[0].flags & WBUF_FLAG_INTERNAL);
    EXPECT_EQ(12 + length, read_);
    for (wbuf* w : held)
        MpWbufRelease(w);
}

// The refused rows start from a good record and spoil one thing each, so a failing row points at
// the check concerned.
const DataFrameCase kDataFrames[] = {
    {"a 40-byte frame", frame_record(40, 40), NDIS_STATUS_SUCCESS},
    {"a frame shorter than the record", frame_record(30, 40), NDIS_STATUS_SUCCESS},
    {"header size 20", frame_record(40, 40, 0x80, 1, 20), NDIS_STATUS_INVALID_DATA},
    {"another object type", frame_record(40, 40, 0x81), NDIS_STATUS_INVALID_DATA},
    {"revision 2", frame_record(40, 40, 0x80, 2), NDIS_STATUS_INVALID_DATA},
    {"a length past the record", frame_record(41, 40), NDIS_STATUS_INVALID_DATA},
    // 12 + 0xFFFFFFF8 wraps to 4: refused, never taken as fitting.
    {"a length that wraps", frame_record(0xFFFFFFF8u, 40), NDIS_STATUS_INVALID_DATA},
    {"shorter than the head", Bytes{0x80, 1, 16, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_DATA},
};
INSTANTIATE_TEST_SUITE_P(Table, DataFrames, ::testing::ValuesIn(kDataFrames));

/* ---- remain-on-channel ----------------------------------------------------------------------------- */

struct ChannelEvent {
    ULONG code;
    std::vector<uint32_t> payload;
    // Milliseconds after start_, or -1 when run() has not noted an arrival for the event.
    int64_t at_ms;
};

class RemainOnChannel : public P2pFrameCmdTest {
protected:
    // Runs the world in 10 ms steps, noting when each private event arrived
    // (ms after start_).
    void run(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += 10) {
            plat::run_for_ms(10);
            // arrivals_ is matched to the private indications by index, so the indications must
            // not be cleared once run() has been used. Events that came in the same step share one
            // time, which can be up to 10 ms late.
            while (arrivals_.size() < private_indications().size())
                arrivals_.push_back(plat::now_ms() - start_);
        }
    }
    std::vector<ChannelEvent> channel_events()
    {
        std::vector<ChannelEvent> out;
        const auto got = private_indications();
        for (size_t i = 0; i < got.size(); i++) {
            const auto& r = got[i];
            ChannelEvent e{word(r.buffer, 8), {}, i < arrivals_.size() ? arrivals_[i] : -1};
            // Collects the whole words of the payload, whose byte length stands at 12: a length of
            // 12 reads offsets 16, 20 and 24.
            for (size_t at = 16; at + 4 <= 16 + word(r.buffer, 12); at += 4)
                e.payload.push_back(word(r.buffer, at));
            out.push_back(e);
        }
        return out;
    }
    int64_t start_ = 0;
    std::vector<int64_t> arrivals_;
};

// The command takes frequency, request id and duration, but the events return frequency, duration
// and id. The end event has one more word before the id, which is not checked here.
TEST_F(RemainOnChannel, ThePeriodsStartAndEndComeBackWithTheRequestId)
{
    ASSERT_NE(nullptr, device());
    start_ = plat::now_ms();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50022, words({2437, 41, 300, 0})));
    EXPECT_EQ(16u, read_);
    run(1000);
    const auto got = channel_events();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x10010002u, got[0].code);
    EXPECT_EQ((std::vector<uint32_t>{2437, 300, 41}), got[0].payload);
    EXPECT_EQ(0x10010003u, got[1].code);
    ASSERT_EQ(4u, got[1].payload.size());
    EXPECT_EQ(2437u, got[1].payload[0]);
    EXPECT_EQ(300u, got[1].payload[1]);
    EXPECT_EQ(41u, got[1].payload[3]);
    EXPECT_GE(got[1].at_ms - got[0].at_ms, 300 - 10) << "the period lasted its duration (seen in 10 ms steps)";
}

// The two runs cover 400 ms in all, far less than the 2000 ms asked for, so an end event can only
// come from the stop command.
TEST_F(RemainOnChannel, StopListenEndsThePeriodEarly)
{
    ASSERT_NE(nullptr, device());
    start_ = plat::now_ms();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50022, words({2462, 7, 2000, 1})));
    run(200);
    ASSERT_EQ(1u, channel_events().size()) << "the listen period began";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA50023, {}));
    run(200);
    const auto got = channel_events();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x10010003u, got[1].code);
    EXPECT_EQ(7u, got[1].payload.back());
    EXPECT_LT(got[1].at_ms, 1000) << "ended long before its 2000 ms";
}

TEST_F(RemainOnChannel, OnlyTheP2pDevicePortHasAChannelToRemainOn)
{
    struct Row {
        const char* desc;
        ULONG code;
        Bytes payload;
        NDIS_STATUS status;
        ULONG needed;
    };
    // The device port exists here, so the refusals come from the size of the payload or from the
    // port addressed, not from a missing device port.
    ASSERT_NE(nullptr, device());
    const Row rows[] = {
        {"15 bytes", 0xFFA50022, Bytes(15, 0), kOverflow, 16},
        {"on the station port", 0xFFA50011, words({2437, 1, 100, 0}), kNotSupported, 0},
        {"stop on the station port", 0xFFA50012, {}, kNotSupported, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.status, command(r.code, r.payload)) << r.desc;
        EXPECT_EQ(r.needed, needed_) << r.desc;
        EXPECT_EQ(0u, read_) << r.desc;
    }
    // Longer than the 100 ms one row asks for, so a period started by mistake would have shown its
    // events by now.
    plat::run_for_ms(500);
    EXPECT_TRUE(private_indications().empty()) << "no period began";
}

/* ---- cancel of a private scan ---------------------------------------------------------------------- */

Bytes private_scan(uint32_t id)
{
    Bytes b = words({id});
    const Bytes r = scan_request();
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

// One row: a scan is queued under scan_id, then the command under test is sent with its own
// payload. The last two fields are the counters expected from that second command.
struct CancelCase {
    const char* desc;
    uint32_t scan_id;            // the running scan's private id
    ULONG code;
    Bytes payload;
    bool cancelled;
    NDIS_STATUS status;
    ULONG read, needed;
};

class CancelScan : public P2pFrameCmdTest, public ::testing::WithParamInterface<CancelCase> {};

// With the scheduler disabled the queued scan cannot finish by itself, so its end must come from
// the cancel. Rows that cancel nothing leave the scan to TearDown.
TEST_P(CancelScan, CancelsOnlyTheScanOfItsPrivateId)
{
    const CancelCase& k = GetParam();
    MP_PORT* p = device_holding_scans();
    ASSERT_NE(nullptr, p);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(0xFFA5002C, private_scan(k.scan_id)));
    // The scanner's own id differs in kind from the private one and is what the scanner is asked
    // about later, so it is saved before the cancel can clear the scan block.
    const uint32_t id = s->ScanId;
    adapter_->clear_indications();

    EXPECT_EQ(k.status, command(k.code, k.payload));
    EXPECT_EQ(k.read, read_);
    EXPECT_EQ(k.needed, needed_);
    plat::run_for_ms(50);
    ieee80211_scan_request_info info{};
    const auto got = private_indications();
    if (k.cancelled) {
        EXPECT_NE(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "the scanner dropped it";
        ASSERT_EQ(1u, got.size());
        // A scan with a private id ends with an event that carries this id at 16 and a status at
        // 20. A scan started under id 0 ends with the ordinary event code instead.
        EXPECT_EQ(k.scan_id ? 0x10010007u : 0x40030000u, word(got[0].buffer, 8));
        if (k.scan_id) {
            EXPECT_EQ(k.scan_id, word(got[0].buffer, 16));
            EXPECT_EQ(0xC001000Cu, word(got[0].buffer, 20));
        }
        EXPECT_EQ(0u, s->Flags);
    } else {
        EXPECT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info)) << "still queued";
        EXPECT_TRUE(got.empty());
        EXPECT_NE(0u, s->Flags & P2P_SCAN_RUNNING);
    }
}

// An id that matches no scan still succeeds and counts its 4 bytes as read. A payload shorter than
// the id is answered with an invalid length, not with an overflow.
const CancelCase kCancels[] = {
    {"the same id", 9, 0xFFA5002D, words({9}), true, NDIS_STATUS_SUCCESS, 4, 0},
    {"another id: nothing cancelled, no failure", 9, 0xFFA5002D, words({8}), false, NDIS_STATUS_SUCCESS, 4, 0},
    {"3 bytes", 9, 0xFFA5002D, Bytes{9, 0, 0}, false, NDIS_STATUS_INVALID_LENGTH, 0, 4},
    {"no payload", 9, 0xFFA5002D, {}, false, NDIS_STATUS_INVALID_LENGTH, 0, 4},
    {"a scan without private id, cancelled by id 0", 0, 0xFFA5002D, words({0}), true, NDIS_STATUS_SUCCESS, 4, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, CancelScan, ::testing::ValuesIn(kCancels));

/* ---- the private scan's waits for a reset ---------------------------------------------------------- */

struct ResetCase {
    const char* desc;
    LONG flag;          // the reset's adapter flag
    int64_t lasts_ms;   // until it is cleared
    ULONG code;
    NDIS_STATUS status;
    int64_t gives_up_ms;   // failing rows: when the last refusal came
};

class ScanInReset : public P2pFrameCmdTest, public ::testing::WithParamInterface<ResetCase> {};

// The command blocks while it waits, so a second thread has to end the reset. The simulated clock
// then shows whether the command waited for that end or gave up at the expected time.
TEST_P(ScanInReset, WaitsInSteps)
{
    const ResetCase& k = GetParam();
    MP_PORT* p = device_holding_scans();
    ASSERT_NE(nullptr, p);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    // Lives on the test's stack and is read by the thread, so the test must not return before the
    // thread has cleared the flag.
    struct Reset {
        MP_ADAPTER* a;
        LONG flag;
        int64_t ms;
    } reset{a_, k.flag, k.lasts_ms};
    MpAtomicModifyFlags(a_, k.flag, 0);
    HANDLE thread = nullptr;
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID ctx) {
            auto* r = (Reset*)ctx;
            // NdisMSleep counts in microseconds, so 200 ms is passed as 200000.
            NdisMSleep((ULONG)(r->ms * 1000));
            MpAtomicModifyFlags(r->a, 0, r->flag);
        },
        &reset)));
    ZwClose(thread);
    const int64_t start = plat::now_ms();
    const Bytes payload = k.code == 0xFFA50026 ? scan_request() : private_scan(3);
    EXPECT_EQ(k.status, command(k.code, payload));
    const int64_t took = plat::now_ms() - start;
    if (k.status == NDIS_STATUS_SUCCESS) {
        EXPECT_GE(took, k.lasts_ms) << "started after the reset";
        EXPECT_LT(took, k.lasts_ms + 100) << "in 50 ms steps";
        EXPECT_NE(0u, s->Flags & P2P_SCAN_RUNNING);
        EXPECT_EQ(k.code == 0xFFA50026 ? 0u : 3u, s->PrivateTag);
    } else {
        // Ten requests have nine gaps between them, 450 ms. With the reset flag set, ten waits of
        // 50 ms come first, which makes 500 + 450 = 950 ms.
        EXPECT_EQ(k.gives_up_ms, took) << "ten tries 50 ms apart";
        EXPECT_LT(took, k.lasts_ms) << "gave up before the reset ended";
        EXPECT_EQ(0u, s->Flags);
    }
    plat::run_for_ms(k.lasts_ms);   // the reset ends before the fixture goes
}

// A 700 ms reset outlives the first 500 ms of waiting and is then met by the repeated requests,
// the fifth of which falls at 700 ms. The 802.11 reset flag skips the first wait, so its requests
// start at 0 ms and the last is refused at 450 ms.
const ResetCase kResets[] = {
    {"a 200 ms reset", MP_ADAPTER_RESET_IN_PROGRESS, 200, 0xFFA5002C, NDIS_STATUS_SUCCESS, 0},
    {"a 200 ms reset, the scan without private id", MP_ADAPTER_RESET_IN_PROGRESS, 200, 0xFFA50026,
     NDIS_STATUS_SUCCESS, 0},
    // The scan's own retries outlast the first 500 ms of waiting.
    {"a 700 ms reset", MP_ADAPTER_RESET_IN_PROGRESS, 700, 0xFFA5002C, NDIS_STATUS_SUCCESS, 0},
    // Ten 50 ms waits while the reset flag stays, then ten requests 50 ms apart.
    {"a reset past 1.2 s", MP_ADAPTER_RESET_IN_PROGRESS, 1200, 0xFFA5002C, NDIS_STATUS_RESET_IN_PROGRESS, 950},
    {"a 300 ms 802.11 reset: the scan retried", MP_ADAPTER_DOT11_RESET, 300, 0xFFA5002C, NDIS_STATUS_SUCCESS, 0},
    {"an 802.11 reset past 500 ms", MP_ADAPTER_DOT11_RESET, 800, 0xFFA5002C, NDIS_STATUS_RESET_IN_PROGRESS, 450},
};
INSTANTIATE_TEST_SUITE_P(Table, ScanInReset, ::testing::ValuesIn(kResets));

}  // namespace
}  // namespace ndis_test
