// Hotspot action transport: the pending frame, the "HOTSPOT" dwell it asks
// the scanner for, the send when the dwell lands on the frame's frequency,
// and the per-vap listeners.
#include <cstring>
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_hotspot.h"
#include "umac/scan/ieee80211_scan.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The three addresses differ in their second and last bytes, so a frame with address 1, 2 or 3
// swapped fails the comparison in the dwell test.
const uint8_t kDst[6] = {0x02, 0xA1, 0, 0, 0, 1};
const uint8_t kSrc[6] = {0x02, 0xA2, 0, 0, 0, 2};
const uint8_t kBss[6] = {0x02, 0xA3, 0, 0, 0, 3};

// Plays a hotspot send by hand: send() makes the transport keep a frame and ask for a dwell,
// dwell_event() stands in for the scanner reporting it, and sent() reads back what the fake radio
// captured. hs points at the transport's own state, so the tests see its pending frame directly.
class Hotspot : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        // Set ahead of attach(); the assertion that closes SetUp stops a test whose ic_hotspot is
        // null before anything dereferences it.
        config.rp_hotspot = 1;
        attach();
        vap = create_vap(IEEE80211_M_STA);
        give_bss_node(vap);
        vap->iv_state_flags |= IEEE80211_VAP_STARTED;
        hs = static_cast<ieee80211_hs*>(ic()->ic_hotspot);
        ASSERT_NE(nullptr, hs);
    }
    // The payload vector dies on return, so a body seen after a later dwell has to come from the
    // transport's own copy.
    int32_t send(uint32_t len, uint8_t fill = 0x5A, uint32_t freq = 2437)
    {
        Bytes payload(len, fill);
        return wlan_hs_send_action_frame(vap, freq, nullptr, &cookie, kDst, kSrc, kBss, payload.data(), len);
    }
    // Moves the radio to cur_freq before delivering the event, because sent() takes its frequency
    // from ic_curchan. The requestor is the transport's own, while the scan id is left for the
    // caller to vary.
    void dwell_event(uint32_t type, uint32_t scan_id, uint16_t cur_freq)
    {
        ic()->ic_curchan = ieee80211_chan_lookup_freq(ic(), cur_freq, IEEE80211_CHAN_B);
        ieee80211_scan_event ev{type, 0, ic()->ic_curchan, hs->hs_requestor, scan_id};
        ieee80211_hs_scan_evhandler(vap, &ev, hs);
    }
    // What reached the radio, as {frequency it went out on, addresses, body}.
    struct Sent {
        uint32_t freq;
        Bytes a1, a2, a3, body;
    };
    // Keeps frames whose first byte is 0xD0, the frame control of an action frame, and drops those
    // shorter than the 24-byte header. The frequency is read when this is called, not when the
    // frame went out, so call it before the channel changes again.
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        for (const kel_fake::MgtFrame& f : fake().mgt_frames) {
            if (f.bytes.size() < 24 || f.bytes[0] != 0xD0)
                continue;
            const uint8_t* b = f.bytes.data();
            out.push_back({ic()->ic_curchan ? ic()->ic_curchan->ic_freq : 0u, Bytes(b + 4, b + 10), Bytes(b + 10, b + 16),
                           Bytes(b + 16, b + 22), Bytes(b + 24, b + f.bytes.size())});
        }
        return out;
    }

    ieee80211_vap* vap = nullptr;
    ieee80211_hs* hs = nullptr;
    int cookie = 0;
};

TEST_F(Hotspot, FrameAsksForAFiftyMillisecondDwellOnItsChannel)
{
    // 1999 bytes is the longest payload taken, as the next test has 2000 refused. Channel 6 below
    // follows from (2437 - 2407) / 5.
    ASSERT_EQ(0, send(1999));
    EXPECT_EQ(1999u, hs->hs_payload_len);
    EXPECT_EQ(6u, hs->hs_chan);
    EXPECT_EQ(1u, hs->hs_seq);
    EXPECT_STREQ("HOTSPOT", wlan_scan_get_requestor_name(vap, hs->hs_requestor));
    ieee80211_scan_request_info info{};
    ASSERT_EQ(0, wlan_scan_get_request_info(vap, hs->hs_scan_id, &info));
    EXPECT_EQ(3, info.priority);
    EXPECT_EQ(IEEE80211_SCAN_FOREGROUND, info.type);
    EXPECT_EQ(50, info.min_dwell_time_active);
    EXPECT_EQ(50, info.max_dwell_time_passive);
    EXPECT_EQ(100, info.max_rest_time);
    EXPECT_EQ(45, info.flags & 0xFFFF);
}

TEST_F(Hotspot, PayloadOverTheLimitIsRefusedAndTheStoredFrameKept)
{
    ASSERT_EQ(0, send(10, 0x11));
    // The fill byte differs from the first send, so hs_payload[0] still reading 0x11 shows that
    // the refused payload was not copied in.
    EXPECT_EQ(-1, send(2000, 0x22));
    EXPECT_EQ(10u, hs->hs_payload_len);
    EXPECT_EQ(0x11, hs->hs_payload[0]);
    EXPECT_EQ(1u, hs->hs_send_count);
}

TEST_F(Hotspot, DwellOnTheFramesFrequencySendsIt)
{
    ASSERT_EQ(0, send(3, 0x7E));
    dwell_event(IEEE80211_SCAN_FOREIGN_CHANNEL, hs->hs_scan_id, 2437);
    ASSERT_EQ(1u, sent().size());
    EXPECT_EQ(2437u, sent()[0].freq);
    EXPECT_EQ(Bytes(kDst, kDst + 6), sent()[0].a1);
    EXPECT_EQ(Bytes(kSrc, kSrc + 6), sent()[0].a2);
    EXPECT_EQ(Bytes(kBss, kBss + 6), sent()[0].a3);
    EXPECT_EQ((Bytes{0x7E, 0x7E, 0x7E}), sent()[0].body);
}

struct DwellCase {
    const char* desc;
    uint32_t type;
    bool other_scan;
    uint16_t cur_freq;
};
// Each case changes one thing in the event that does send (foreign channel, stored scan id, 2437
// MHz), so each condition is tested apart from the others.
class HotspotDwell : public Hotspot, public ::testing::WithParamInterface<DwellCase> {};

TEST_P(HotspotDwell, SendsNothing)
{
    ASSERT_EQ(0, send(3));
    dwell_event(GetParam().type, hs->hs_scan_id + (GetParam().other_scan ? 1 : 0), GetParam().cur_freq);
    EXPECT_TRUE(sent().empty()) << GetParam().desc;
}

INSTANTIATE_TEST_SUITE_P(Events, HotspotDwell,
                         ::testing::Values(DwellCase{"another frequency", IEEE80211_SCAN_FOREIGN_CHANNEL, false, 2412},
                                           DwellCase{"another scan", IEEE80211_SCAN_FOREIGN_CHANNEL, true, 2437},
                                           DwellCase{"not a foreign channel", IEEE80211_SCAN_HOME_CHANNEL, false,
                                                     2437}));

std::vector<std::pair<const ieee80211_hs_event*, void*>>& heard()
{
    static std::vector<std::pair<const ieee80211_hs_event*, void*>> h;
    return h;
}
void listener(wlan_if_t, const ieee80211_hs_event* ev, void* arg) { heard().emplace_back(ev, arg); }

TEST_F(Hotspot, FourListenersHearEveryActionFrameAndAFifthIsRefused)
{
    // The list is a function static that outlives a test, so earlier entries have to go before the
    // count is checked.
    heard().clear();
    int args[5];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, wlan_hs_register_event_handler(vap, &args[i], listener));
    EXPECT_EQ(KEL_STATUS_INSUFFICIENT_RESOURCES, wlan_hs_register_event_handler(vap, &args[4], listener));
    ieee80211_hs_event ev{0, 0xD0, 40, {}, nullptr, nullptr};
    ieee80211_hs_deliver_event(vap, &ev);
    ASSERT_EQ(4u, heard().size());
    // Delivery runs in the order of registration, and each listener gets back the pointer it
    // registered with.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(&ev, heard()[i].first);
        EXPECT_EQ(&args[i], heard()[i].second);
    }
}

}  // namespace
}  // namespace umac_test
