// The hotspot on the default station port over the real protocol layer:
// the companion's element and query action frames through the NIC-specific
// extension, and the responses the protocol layer hands back, indicated to
// the companion.
#include <cstring>
#include <vector>

#include "ndis/hs/hs_main.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "platform/sim_control.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_hotspot.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// Sends hotspot commands through the NIC-specific extension on the station port, then checks what
// reached the radio's hotspot module and what came back as private indications. The fixture makes
// sure the module exists, command() frames a request and calls the extension method, and respond()
// plays the protocol layer by delivering an event to the vap's listeners. A send is what registers
// the port's listener, so a test has to send before a response can be indicated. The port type and
// the hotspot switch are shared state that the teardown puts back.
constexpr ULONG kSetElement = 0xFFB50000;
constexpr ULONG kSendAction = 0xFFB50001;
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr uint32_t kFrequency = 2437;
// Three different addresses, so that swapping any two between the request and the module would
// show.
const UCHAR kA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kA2[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kA3[6] = {0x02, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Gives 0 for a word that does not fit in the buffer instead of reading past the end, so a check
// for 0 also passes when the word is missing.
uint32_t word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A query request: frequency, the three addresses, then a body of the size.
std::vector<UCHAR> action_request(size_t body)
{
    // The frequency and three addresses take 4 + 18 = 22 bytes; bytes 22 and 23 stay zero and fill
    // the head up to 24.
    std::vector<UCHAR> b(24 + body, 0);
    std::memcpy(b.data(), &kFrequency, 4);
    std::memcpy(b.data() + 4, kA1, 6);
    std::memcpy(b.data() + 10, kA2, 6);
    std::memcpy(b.data() + 16, kA3, 6);
    // Counts up from 0x40 so that a shifted or cut body does not compare equal.
    for (size_t i = 0; i < body; i++)
        b[24 + i] = (UCHAR)(0x40 + i);
    return b;
}

class HotspotTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        saved_type_ = port_->PortType;
        // The radio's hotspot module exists only with the switch on at attach;
        // the radio's detach frees it while the switch stays on.
        radio()->ic_config.rp_hotspot = 1;
        // Bring-up with the switch off leaves no module, so one is attached by hand; an existing
        // one is kept, as a second attach would overwrite its pointer.
        if (!radio()->ic_hotspot) {
            ASSERT_EQ(0, ieee80211_hs_attach(&radio()->ic_hotspot, radio(), radio()->ic_osdev));
        }
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        port_->PortType = saved_type_;
        // A test may have turned the switch off. It has to be on again before the base teardown
        // detaches the radio, or the module would not be freed.
        radio()->ic_config.rp_hotspot = 1;
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    ieee80211_hs* module() { return (ieee80211_hs*)radio()->ic_hotspot; }

    // One long-form set command on the station port; the counters back.
    NDIS_STATUS command(ULONG code, const std::vector<UCHAR>& payload)
    {
        // The 24-byte header holds the direction at 0 and the code at 4; the rest starts as zero,
        // and the payload follows at 24. The same buffer is input and output, so its full size is
        // passed for both lengths.
        buffer_.assign(24, 0);
        const ULONG direction = 1;
        std::memcpy(buffer_.data(), &direction, 4);
        std::memcpy(buffer_.data() + 4, &code, 4);
        buffer_.insert(buffer_.end(), payload.begin(), payload.end());
        read_ = written_ = needed_ = 0;
        return MpNicSpecificExtensionMethod(port_, buffer_.data(), (ULONG)buffer_.size(), (ULONG)buffer_.size(),
                                            &written_, &read_, &needed_);
    }
    // The method reports the needed size in the header too, at offset 20 of the buffer it was
    // given.
    ULONG needed_in_header() const { return word(buffer_, 20); }
    size_t listeners_of_port()
    {
        size_t n = 0;
        // Handler and argument must both match, so listeners registered by others are not counted.
        for (const auto& l : port_->Vap->iv_hs_listeners)
            n += l.handler == HsActionComplete && l.arg == port_;
        return n;
    }
    // A received action frame as the protocol layer hands it to its listeners.
    void respond(const std::vector<UCHAR>& frame, uint32_t type = 0, uint32_t subtype = 0xD0)
    {
        ieee80211_hs_event e{};
        e.type = type;
        e.subtype = subtype;
        e.frame_len = (uint32_t)frame.size();
        // The event only borrows the caller's bytes, which are valid for the length of the
        // delivery; a listener that needs them later has to copy.
        e.frame = frame.data();
        ieee80211_hs_deliver_event(port_->Vap, &e);
    }
    std::vector<host::StatusRecord> private_indications()
    {
        return indications_of(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
    }

    std::vector<UCHAR> buffer_;
    ULONG read_ = 0, written_ = 0, needed_ = 0;
    MP_PORT_TYPE saved_type_ = 0;
};

TEST_F(HotspotTest, WithTheSwitchOffBothCommandsSucceedAndDoNothing)
{
    radio()->ic_config.rp_hotspot = 0;
    // Starts from an empty element, so a length of 0 at the end shows that the set command stored
    // nothing.
    port_->Vap->iv_hs_ie.length = 0;
    const ULONG codes[] = {kSetElement, kSendAction};
    for (ULONG code : codes) {
        // The request is well formed for a send, so it is the switch that stops it; the read count
        // of 0 shows that the payload was not taken.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, command(code, action_request(8))) << std::hex << code;
        EXPECT_EQ(0u, read_) << std::hex << code;
    }
    EXPECT_EQ(0u, port_->Vap->iv_hs_ie.length);
    EXPECT_EQ(0u, module()->hs_send_count);
    EXPECT_EQ(0u, listeners_of_port());
}

struct RequestCase {
    const char* desc;
    MP_PORT_TYPE type;
    size_t body;            // bytes after the 24-byte head
    bool whole_head;        // false: the head cut to 23 bytes
    NDIS_STATUS status;
    // The size reported back in the header; 0 where a longer buffer would not help.
    ULONG needed;
    bool sent;
};

class ActionRequests : public HotspotTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ActionRequests, TheRequestIsCheckedBeforeTheModuleSeesIt)
{
    const RequestCase& c = GetParam();
    port_->PortType = c.type;
    std::vector<UCHAR> request = action_request(c.body);
    if (!c.whole_head)
        request.resize(23);
    EXPECT_EQ(c.status, command(kSendAction, request));
    EXPECT_EQ(c.needed, needed_in_header());
    EXPECT_EQ(c.sent ? 1u : 0u, module()->hs_send_count);
    // A successful send counts only the 24-byte head as read, whatever the body's length: a
    // one-byte body also gives 24.
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? 24u : 0u, read_);
    if (c.sent && c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(kFrequency, module()->hs_freq);
        EXPECT_EQ(0, std::memcmp(kA1, module()->hs_a1, 6));
        EXPECT_EQ(0, std::memcmp(kA2, module()->hs_a2, 6));
        EXPECT_EQ(0, std::memcmp(kA3, module()->hs_a3, 6));
        // Stops the test on a wrong length, so the comparison below does not run over bytes the
        // module never got.
        ASSERT_EQ(c.body, module()->hs_payload_len);
        EXPECT_EQ(0, std::memcmp(request.data() + 24, module()->hs_payload, c.body));
    }
}

// A head without a body is refused like a cut head, and both report 24 as needed. One byte over
// the longest body passes the port's checks and is turned down by the module, hence a plain
// failure and no needed size.
const RequestCase kRequests[] = {
    {"23 bytes", MP_PORT_TYPE_STA, 0, false, NDIS_STATUS_BUFFER_OVERFLOW, 24, false},
    {"24 bytes, no body", MP_PORT_TYPE_STA, 0, true, NDIS_STATUS_BUFFER_OVERFLOW, 24, false},
    {"an access point's port", MP_PORT_TYPE_AP, 8, true, NDIS_STATUS_NOT_SUPPORTED, 0, false},
    {"a Wi-Fi Direct client's port", MP_PORT_TYPE_WFD_CLIENT, 8, true, NDIS_STATUS_NOT_SUPPORTED, 0, false},
    {"a one-byte body", MP_PORT_TYPE_STA, 1, true, NDIS_STATUS_SUCCESS, 0, true},
    {"the longest body", MP_PORT_TYPE_STA, IEEE80211_HS_MAX_PAYLOAD, true, NDIS_STATUS_SUCCESS, 0, true},
    {"a body the module refuses", MP_PORT_TYPE_STA, IEEE80211_HS_MAX_PAYLOAD + 1, true, NDIS_STATUS_FAILURE, 0,
     false},
};
INSTANTIATE_TEST_SUITE_P(Table, ActionRequests, ::testing::ValuesIn(kRequests));

TEST_F(HotspotTest, AResponseIsIndicatedWithItsKindAndTheFrame)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(kSendAction, action_request(10)));
    const std::vector<UCHAR> frame = {0xD0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
    respond(frame, 0, 0xE0);
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    const auto& r = got[0];
    EXPECT_EQ(port_->PortNumber, r.port);
    EXPECT_EQ(nullptr, r.request_id);
    // With the 11-byte frame the payload length is 4 + 11 = 15, the whole indication 35 bytes and
    // its first word 27, which is the total less the first 8 bytes. The subtype sits at 16 and the
    // frame starts at 20.
    ASSERT_EQ(4u + frame.size() + 20, r.size);
    EXPECT_EQ(4u + frame.size() + 12, word(r.buffer, 0));
    EXPECT_EQ(HS_RELAY_SIGNATURE, word(r.buffer, 4));
    EXPECT_EQ(0x10010008u, word(r.buffer, 8));
    EXPECT_EQ(4u + frame.size(), word(r.buffer, 12));
    EXPECT_EQ(0xE0u, word(r.buffer, 16));
    EXPECT_EQ(frame, std::vector<UCHAR>(r.buffer.begin() + 20, r.buffer.begin() + 20 + frame.size()));

    // An event with another status is not a response.
    adapter_->clear_indications();
    respond(frame, 1);
    EXPECT_TRUE(private_indications().empty());
}

TEST_F(HotspotTest, ALargeResponseIsIndicatedFromAnAllocation)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, command(kSendAction, action_request(10)));
    // Up to 1024 bytes of payload (the frame + 4 + 20) go from the stack:
    // without pool memory only the larger one is lost.
    struct Row {
        size_t frame;
        size_t indicated;
    };
    // 1000 + 24 is exactly 1024 and still fits on the stack; 1001 + 24 is 1025, needs the pool and
    // is lost while the pool fails.
    const Row rows[] = {{1000, 1}, {1001, 0}};
    for (const Row& row : rows) {
        adapter_->clear_indications();
        plat::fail_allocations_with_tag(kTagKelM, true);
        respond(std::vector<UCHAR>(row.frame, 0x5A));
        plat::fail_allocations_with_tag(kTagKelM, false);
        EXPECT_EQ(row.indicated, private_indications().size()) << row.frame;
    }
    // A response with a 1000-byte body behind its 24-byte header goes whole,
    // and its buffer is given back.
    adapter_->clear_indications();
    const size_t before = plat::outstanding_allocations();
    std::vector<UCHAR> frame(24 + 1000, 0x5A);
    // A last byte unlike the others shows that the copy reached the frame's end, at 20 + 1023 in
    // the indication.
    frame.back() = 0xA5;
    respond(frame);
    EXPECT_EQ(before, plat::outstanding_allocations()) << "the payload's buffer given back";
    const auto got = private_indications();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1024u + 24, got[0].size);
    EXPECT_EQ(0x10010008u, word(got[0].buffer, 8));
    EXPECT_EQ(4u + 1024, word(got[0].buffer, 12));
    EXPECT_EQ(0xA5, got[0].buffer[20 + 1023]);
}

TEST_F(HotspotTest, EverySendKeepsOneIndicationPerResponse)
{
    // Repeated sends must not add the port's listener again: a second entry would indicate the
    // same response twice.
    for (int send = 1; send <= 3; send++) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, command(kSendAction, action_request(4))) << send;
        EXPECT_EQ(1u, listeners_of_port()) << send;
        adapter_->clear_indications();
        respond({0xD0, 0, 0, 0, (UCHAR)send});
        EXPECT_EQ(1u, private_indications().size()) << send;
    }
}

TEST_F(HotspotTest, AFullListenerTableStillSendsTheFrame)
{
    // Static because the lambda has to be free of captures to convert to a plain handler pointer.
    static int others;
    auto other = [](ieee80211_vap*, const ieee80211_hs_event*, void*) { others++; };
    // Takes every slot, which leaves none for the listener that the send wants to register.
    for (int i = 0; i < IEEE80211_HS_MAX_LISTENERS; i++)
        ASSERT_EQ(0, wlan_hs_register_event_handler(port_->Vap, nullptr, other));
    // Missing the listener does not fail the command: the frame goes out, but the port is not
    // registered to hear the answer.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, command(kSendAction, action_request(4)));
    EXPECT_EQ(1u, module()->hs_send_count);
    EXPECT_EQ(0u, listeners_of_port());
    // Clears the slots by hand, since the test registered these handlers itself and does not
    // unregister them.
    for (auto& l : port_->Vap->iv_hs_listeners)
        l = {};
}

TEST_F(HotspotTest, AnElementThatCannotBeStoredIsRefused)
{
    port_->Vap->iv_hs_ie.length = 0;
    std::vector<UCHAR> element(4096, 0xDD);
    // Armed right before the call so that the next counted allocation, the one that fails, falls
    // inside it; 0 turns the failure off again.
    plat::fail_nth_allocation(1);
    const NDIS_STATUS status = HsSetHotspotIe(port_, element.data(), (ULONG)element.size());
    plat::fail_nth_allocation(0);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, status);
    // A failed store must not leave a length behind that claims an element is there.
    EXPECT_EQ(0u, port_->Vap->iv_hs_ie.length);
}

}  // namespace
}  // namespace ndis_test
