// Action frames around a caller-built body: the body limit, the channel
// check, the header's addresses and the forced pause; action frames built
// from an argument record (block ack, 20/40 coexistence, HT, SA Query, WMM)
// and the ADDTS and DELTS senders. Frames go through the
// frame oracle (suite name Mgmt*).
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kBssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// Runs the send path on a started station vap and reads the finished frames, header included, from
// the fake's list. A refusal shows as a status with the list unchanged.
class MgmtAction : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        give_bss_node(vap);
        // Differs from the peer's address, so a frame with addresses 1 and 3 mixed up would fail
        // the comparison.
        memcpy(vap->iv_bss->ni_bssid, kBssid, 6);
        ic()->ic_curchan = vap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        // Sending is refused on a vap without this flag, which one of the tests clears.
        vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    }
    // A vendor-specific action body of the given length.
    static std::vector<uint8_t> body(size_t len)
    {
        // The fixed head takes four bytes, so len must be at least 4. The filler after it lets a
        // comparison find lost or shifted bytes.
        std::vector<uint8_t> b(len, 0x5A);
        const uint8_t head[] = {127, 0x0A, 0x4B, 0x45};
        memcpy(b.data(), head, sizeof(head));
        return b;
    }
    // The null BSSID leaves it to the sender to fill in address 3. A frequency of 0 means whatever
    // channel is current.
    int32_t send(size_t len, uint32_t freq = 0)
    {
        std::vector<uint8_t> b = body(len);
        return wlan_vap_send_action_frame(vap, freq, nullptr, nullptr, kPeer, vap->iv_myaddr, nullptr, b.data(),
                                          (uint32_t)b.size());
    }
    // A reference to the fake's own vector. An element taken from it must not be used after
    // another frame is sent, since growth may move the elements.
    std::vector<kel_fake::MgtFrame>& sent() { return fake().mgt_frames; }

    ieee80211_vap* vap = nullptr;
};

// The body limit is 2475 bytes, but a pool buffer holds only its size less
// the headroom: a longer frame is refused, never written past the buffer.
constexpr size_t kRoom = MP_TX_BUFFER_SIZE - WBUF_POOL_HEADROOM - 24;

TEST_F(MgmtAction, BodyUpToTheBufferIsSentBeyondItAndPast2475Refused)
{
    // The largest body that fits: together with the 24-byte header it fills the buffer exactly.
    ASSERT_EQ(0, send(kRoom));
    ASSERT_EQ(1u, sent().size());
    const std::vector<uint8_t>& f = sent().back().bytes;
    ASSERT_EQ(24u + kRoom, f.size());
    EXPECT_EQ(0xD0, f[0]);
    EXPECT_EQ(0, memcmp(f.data() + 4, kPeer, 6));
    EXPECT_EQ(0, memcmp(f.data() + 10, vap->iv_myaddr, 6));
    EXPECT_EQ(0, memcmp(f.data() + 16, kBssid, 6)) << "no BSSID given: the node's";
    EXPECT_EQ(0, memcmp(f.data() + 24, body(kRoom).data(), kRoom));
    // 0xC000009A is the NT status for insufficient resources. It is returned one byte past the
    // room, at the 2475 limit and beyond it, so callers cannot tell these cases apart.
    EXPECT_EQ((int32_t)0xC000009A, send(kRoom + 1));
    EXPECT_EQ((int32_t)0xC000009A, send(2475));
    EXPECT_EQ((int32_t)0xC000009A, send(2476));
    EXPECT_EQ(1u, sent().size());
}

TEST_F(MgmtAction, FrequencyMustBeTheCurrentOneOrAny)
{
    const uint32_t cur = ic()->ic_curchan->ic_freq;
    // A wrong frequency is refused, not followed: the sender does not change the channel for a
    // frame.
    EXPECT_EQ((int32_t)0xC000000D, send(10, cur + 5));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, send(10, cur));
    EXPECT_EQ(0, send(10, 0));
    EXPECT_EQ(2u, sent().size());
}

TEST_F(MgmtAction, NotStartedIsRefusedAndForcePausedIsQueued)
{
    vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
    EXPECT_EQ((int32_t)0xC000000D, send(10));
    vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    vap->iv_pause_flags |= IEEE80211_VAP_FORCE_PAUSED;
    // Success here means accepted, not transmitted; the frame waits in the node's management
    // queue.
    EXPECT_EQ(0, send(10));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(1u, vap->iv_bss->ni_saveq.nsq_mgmt.nsq_len) << "queued on the node";
    vap->iv_pause_flags &= ~IEEE80211_VAP_FORCE_PAUSED;
}

/* ---- frames built from an argument record */

int32_t act(ieee80211_node* ni, uint8_t cat, uint8_t action, uint32_t first = 0, uint32_t second = 0,
            uint32_t third = 0, void* data = nullptr)
{
    // The meaning of the three numbers depends on category and action: for an ADDBA request they
    // start with TID and buffer size, for a DELBA they are TID, initiator and reason. The data
    // pointer serves the categories that need a list or a record.
    ieee80211_action_args a{cat, action, first, second, third};
    return ieee80211_send_action(ni, &a, data);
}

// Reads a little-endian field. The caller must have checked that off + 1 lies within the frame.
uint16_t le16_at(const std::vector<uint8_t>& f, size_t off) { return (uint16_t)(f[off] | (f[off + 1] << 8)); }

TEST_F(MgmtAction, BlockAckFramesCarryTokenParametersAndReason)
{
    // Plays the radio, which supplies the parameters, timeout and starting sequence. For TID 5 and
    // size 64 it gives 4096 + 20 + 2 = 0x1016.
    ic()->ic_ba_request_setup = [](ieee80211_node*, uint8_t tid, uint16_t* params, uint16_t* timeout,
                                   uint16_t* start, uint16_t size) {
        *params = (uint16_t)((size << 6) | (tid << 2) | 0x2);
        *timeout = 0;
        *start = 0x120;
    };
    // The values of a response come from the radio as well, token and status included, so the test
    // can tell them from anything the sender might make up.
    ic()->ic_ba_response_setup = [](ieee80211_node*, uint8_t tid, uint8_t* token, uint16_t* status,
                                    uint16_t* params, uint16_t* timeout) {
        *token = 9;
        *status = 37;
        *params = (uint16_t)((32 << 6) | (tid << 2));
        *timeout = 500;
    };
    ASSERT_EQ(0, act(vap->iv_bss, 3, 0, 5, 64));
    ASSERT_EQ(0, act(vap->iv_bss, 3, 1, 2));
    ASSERT_EQ(0, act(vap->iv_bss, 3, 2, 3, 1, 39));
    ASSERT_EQ(3u, sent().size());
    // References are taken after all three sends, when the list no longer grows.
    const std::vector<uint8_t>& addba = sent()[0].bytes;
    // 24 bytes of header and 9 of body: category, action, token and three 16-bit fields.
    ASSERT_EQ(33u, addba.size());
    EXPECT_EQ(0, memcmp(addba.data() + 4, vap->iv_bss->ni_macaddr, 6));
    EXPECT_EQ(3, addba[24]);
    EXPECT_EQ(0, addba[25]);
    EXPECT_EQ(6, addba[26]) << "dialog token TID + 1";
    EXPECT_EQ((64 << 6) | (5 << 2) | 2, le16_at(addba, 27));
    EXPECT_EQ(0, le16_at(addba, 29));
    EXPECT_EQ(0x120, le16_at(addba, 31));
    const std::vector<uint8_t>& resp = sent()[1].bytes;
    ASSERT_EQ(33u, resp.size());
    EXPECT_EQ(9, resp[26]);
    EXPECT_EQ(37, le16_at(resp, 27));
    // TID 2 was the argument and 32 is the radio's buffer size: 2048 + 8 = 2056.
    EXPECT_EQ((32 << 6) | (2 << 2), le16_at(resp, 29));
    EXPECT_EQ(500, le16_at(resp, 31));
    const std::vector<uint8_t>& delba = sent()[2].bytes;
    ASSERT_EQ(30u, delba.size());
    EXPECT_EQ(2, delba[25]);
    // The TID takes the top four bits and the initiator flag is bit 11: 0x3000 + 0x0800.
    EXPECT_EQ(0x3800, le16_at(delba, 26)) << "TID 3, initiator";
    EXPECT_EQ(39, le16_at(delba, 28));
    EXPECT_EQ(0, delba[1] & 0x40) << "no PMF: not protected";
}

TEST_F(MgmtAction, RefusedRecordsTakeNoBuffer)
{
    struct Case {
        const char* name;
        uint8_t cat, action;
        int32_t result;
    };
    const Case cases[] = {
        {"QoS", 1, 0, (int32_t)0xC000000D},       {"block ack action 3", 3, 3, (int32_t)0xC000000D},
        {"public action 1", 4, 1, (int32_t)0xC000000D}, {"HT action 2", 7, 2, (int32_t)0xC000000D},
        {"radio measurement", 5, 0, (int32_t)0xC000000D}, {"WMM action 3", 17, 3, 0},
    };
    uint8_t record[IEEE80211_WMM_TSPEC_RECORD] = {};
    for (const Case& c : cases)
        EXPECT_EQ(c.result, act(vap->iv_bss, c.cat, c.action, 0, 0, 0, record)) << c.name;
    EXPECT_TRUE(sent().empty());
}

TEST_F(MgmtAction, CoexistenceReportsLeaveOnlyAStationAndOnlyWhileCoexistenceIsOn)
{
    uint8_t chans[] = {1, 6, 11};
    // The arguments are the request for 20 MHz, the operating class 81 and the number of channels.
    // The first becomes bit 0x04 of the information byte; the length of element 73 is the class
    // byte plus three channels, 4.
    ASSERT_EQ(0, act(vap->iv_bss, 4, 0, 1, 81, 3, chans));
    ASSERT_EQ(1u, sent().size());
    const std::vector<uint8_t> expect = {4, 0, 72, 1, 0x04, 73, 4, 81, 1, 6, 11};
    EXPECT_EQ(expect, std::vector<uint8_t>(sent()[0].bytes.begin() + 24, sent()[0].bytes.end()));
    // With the class byte the element would need length 256, more than its one-byte length field
    // can hold.
    EXPECT_EQ((int32_t)0xC000000D, act(vap->iv_bss, 4, 0, 0, 81, 255, chans)) << "no room for 255 channels";
    // Bit 0x40000000 of the radio's flags turns coexistence off, and the request that succeeded
    // above is now refused.
    ic()->ic_flags |= 0x40000000;
    EXPECT_EQ((int32_t)0xC000000D, act(vap->iv_bss, 4, 0, 1, 81, 3, chans));
    ic()->ic_flags &= ~0x40000000u;

    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* ap_bss = give_bss_node(ap);
    ap->iv_state_flags |= IEEE80211_VAP_STARTED;
    // An access point gets 0 rather than an error, so the frame count is what shows that nothing
    // left.
    EXPECT_EQ(0, act(ap_bss, 4, 0, 1, 81, 3, chans));
    EXPECT_EQ(1u, sent().size()) << "an access point sends no report";
}

TEST_F(MgmtAction, HtAndSaQueryFrames)
{
    // The channel width frame takes its value from the width management fake, not from the
    // argument record, which is why the two identical calls give different bytes.
    fake().cwm_width = 1;
    ASSERT_EQ(0, act(vap->iv_bss, 7, 0));
    fake().cwm_width = 0;
    ASSERT_EQ(0, act(vap->iv_bss, 7, 0));
    // Enabled is bit 0 and dynamic is bit 1 of the control byte, which gives 3.
    ASSERT_EQ(0, act(vap->iv_bss, 7, 1, 1, 1));
    ASSERT_EQ(0, act(vap->iv_bss, 8, 1, 0x1BEEF));
    ASSERT_EQ(4u, sent().size());
    EXPECT_EQ(1, sent()[0].bytes[26]) << "40 MHz";
    EXPECT_EQ(0, sent()[1].bytes[26]);
    EXPECT_EQ(3, sent()[2].bytes[26]) << "enabled, dynamic";
    // The SM power save frame is marked with this buffer flag and the channel width frame is not.
    EXPECT_EQ(IEEE80211_WBUF_ACTION, sent()[2].flags & IEEE80211_WBUF_ACTION);
    EXPECT_EQ(0u, sent()[0].flags & IEEE80211_WBUF_ACTION);
    const std::vector<uint8_t>& q = sent()[3].bytes;
    ASSERT_EQ(28u, q.size());
    EXPECT_EQ(8, q[24]);
    EXPECT_EQ(1, q[25]);
    EXPECT_EQ(0xBEEF, le16_at(q, 26)) << "the low 16 bits";
}

// A stream with nearly all fields nonzero and different, so that a field packed in the wrong place
// changes the bytes. The medium time is nonzero too, which lets the ADDTS test see that it is
// replaced.
ieee80211_wmm_tspec_desc stream(uint8_t tsid)
{
    ieee80211_wmm_tspec_desc d{};
    d.traffic_type = 1;
    d.tsid = tsid;
    d.direction = 3;
    d.access_policy0 = 1;
    d.apsd = 1;
    d.user_priority = 6;
    d.ack_policy = 1;
    d.nominal_msdu_size = 0x80D0;
    d.mean_data_rate = 64000;
    d.min_phy_rate = 6000000;
    d.surplus_bandwidth = 0x2000;
    d.medium_time = 0x0123;
    return d;
}

// Records what the sender asks of the port above the vap. A pointer to it is the context of the
// hooks below.
struct QosHooks {
    int lifetime = 1;
    std::vector<uint32_t> admission;
    std::vector<std::pair<uint8_t, uint32_t>> tspec_asks;   // (TSID, minimum PHY rate)
};

const ieee80211_vap_qos_hooks kHooks = [] {
    ieee80211_vap_qos_hooks h{};
    h.admission_state = [](void* c, uint32_t a) { ((QosHooks*)c)->admission.push_back(a); };
    // Gives the body of a vendor element. The sender puts identifier 221 and the length 4 before
    // it, so the element takes 6 bytes in the frame.
    h.tspec_element = [](void* c, uint8_t tsid, uint32_t rate, uint8_t* out, uint8_t* len) {
        ((QosHooks*)c)->tspec_asks.push_back({tsid, rate});
        const uint8_t v[] = {0x0A, 0x4B, 0x45, 7};
        memcpy(out, v, sizeof(v));
        *len = sizeof(v);
    };
    h.msdu_lifetime_enabled = [](void* c) { return ((QosHooks*)c)->lifetime; };
    return h;
}();

TEST_F(MgmtAction, AddtsStoresTheStreamAndDeltsClearsItsCategory)
{
    QosHooks hooks;
    // The two handles go together: the first is the context passed to the hooks, the second the
    // hook table.
    vap->iv_os_handle = &hooks;
    vap->iv_os_handle2 = const_cast<ieee80211_vap_qos_hooks*>(&kHooks);
    uint8_t record[IEEE80211_WMM_TSPEC_RECORD] = {};
    const ieee80211_wmm_tspec_desc d = stream(5);
    // The packed TSPEC body starts 8 bytes into the record, after the space for the element's
    // fixed head.
    ieee80211_wmm_tspec_pack(&d, record + 8);
    // 0x01 for the type, 5 << 1 = 0x0A, 3 << 5 = 0x60 and 0x80 add up to 0xEB.
    EXPECT_EQ(0xEB, record[8]) << "type 1, TSID 5, both directions, access policy bit 0";
    // APSD is 0x04, priority 6 << 3 = 0x30 and the ack policy 1 << 6 = 0x40.
    EXPECT_EQ(0x74, record[9]) << "APSD, priority 6, ack policy 1";
    ASSERT_EQ(0, act(vap->iv_bss, 17, 0, 5, 0, 0, record));
    ASSERT_EQ(1u, sent().size());
    const std::vector<uint8_t>& f = sent()[0].bytes;
    ASSERT_EQ(24u + 4 + 63 + 6, f.size()) << "TSPEC element, then the port's vendor element";
    EXPECT_EQ(17, f[24]);
    EXPECT_EQ(5, f[26]) << "dialog token";
    const std::vector<uint8_t> head = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    EXPECT_EQ(head, std::vector<uint8_t>(f.begin() + 28, f.begin() + 36));
    EXPECT_EQ(0, memcmp(&f[36], record + 8, IEEE80211_WMM_TSPEC_BODY));
    // The whole element of 63 bytes is kept, starting at its identifier and without the four bytes
    // of category, action, token and status.
    EXPECT_EQ(0, memcmp(ic()->ic_tspec[1], &f[28], 63)) << "TSID 5 is kept in the second slot";
    const std::vector<uint8_t> vendor = {221, 4, 0x0A, 0x4B, 0x45, 7};
    EXPECT_EQ(vendor, std::vector<uint8_t>(f.end() - 6, f.end()));
    ASSERT_EQ(1u, hooks.tspec_asks.size());
    EXPECT_EQ(5, hooks.tspec_asks[0].first);
    EXPECT_EQ(6000000u, hooks.tspec_asks[0].second);

    const ieee80211_wmm_tspec_desc six = stream(6);
    ieee80211_wmm_tspec_pack(&six, record + 8);
    ASSERT_EQ(0, act(vap->iv_bss, 17, 0, 6, 0, 0, record));
    EXPECT_EQ(0, memcmp(ic()->ic_tspec[0] + 8, record + 8, IEEE80211_WMM_TSPEC_BODY)) << "TSID 6: first slot";

    ic()->ic_tspec_in_force = 1;
    // Equal values in all four categories make it visible which of them the DELTS clears.
    for (int ac = 0; ac < 4; ac++)
        ic()->ic_dp.admittedtime[ac] = ic()->ic_dp.usedtime[ac] = 1000;
    EXPECT_EQ(0, wlan_send_delts(vap, vap->iv_bss->ni_macaddr, &d));
    ASSERT_EQ(3u, sent().size());
    const std::vector<uint8_t>& delts = sent()[2].bytes;
    // The DELTS is the third frame: action 2, with a dialog token of 0.
    EXPECT_EQ(2, delts[25]);
    EXPECT_EQ(0, delts[26]);
    uint8_t body[IEEE80211_WMM_TSPEC_BODY];
    ieee80211_wmm_tspec_pack(&d, body);
    EXPECT_EQ(0, memcmp(&delts[36], body, sizeof(body)));
    // Both slots of 63 bytes are emptied, also the one of TSID 6, although the DELTS names TSID 5.
    // The admitted time, by contrast, goes for one category alone.
    EXPECT_EQ(std::vector<uint8_t>(126, 0), std::vector<uint8_t>(&ic()->ic_tspec[0][0], &ic()->ic_tspec[0][0] + 126));
    EXPECT_EQ(0, ic()->ic_tspec_in_force);
    EXPECT_EQ(0u, ic()->ic_dp.admittedtime[2]) << "TSID 5: video";
    EXPECT_EQ(0u, ic()->ic_dp.usedtime[2]);
    EXPECT_EQ(1000u, ic()->ic_dp.admittedtime[3]);
    // A single call with 0 over the whole test: the port is told when the stream is removed, and
    // not when the two requests are sent.
    EXPECT_EQ(std::vector<uint32_t>{0}, hooks.admission);
    // The context is a local of this test, so the vap must let go of it before the test returns.
    vap->iv_os_handle = nullptr;
    vap->iv_os_handle2 = nullptr;
}

TEST_F(MgmtAction, TrafficStreamCategoriesByTsid)
{
    // Pairs of TSID and category index, where 0 is best effort, 1 background, 2 video and 3 voice.
    // The order is not numeric: 0 and 3 share best effort, while 1 and 2 are background.
    const std::pair<uint8_t, int> cases[] = {{0, 0}, {3, 0}, {1, 1}, {2, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}};
    for (const auto& c : cases) {
        // Refilled for each pair, since the DELTS before has cleared one entry.
        for (int ac = 0; ac < 4; ac++)
            ic()->ic_dp.admittedtime[ac] = 1000;
        const ieee80211_wmm_tspec_desc d = stream(c.first);
        ASSERT_EQ(0, wlan_send_delts(vap, vap->iv_bss->ni_macaddr, &d));
        for (int ac = 0; ac < 4; ac++)
            EXPECT_EQ(ac == c.second ? 0u : 1000u, ic()->ic_dp.admittedtime[ac]) << (int)c.first << " " << ac;
    }
}

TEST_F(MgmtAction, DeltsWithoutANodeForThePeerIsRefused)
{
    // The access point has its own BSS node but none for kPeer. Both senders look the peer up
    // first and refuse before a frame is built.
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    give_bss_node(ap);
    const ieee80211_wmm_tspec_desc d = stream(1);
    EXPECT_EQ((int32_t)0xC000000D, wlan_send_delts(ap, kPeer, &d));
    EXPECT_EQ((int32_t)0xC000000D, wlan_send_addts(ap, kPeer, &d));
    EXPECT_TRUE(sent().empty());
}

TEST_F(MgmtAction, AddtsRequestCarriesTheStreamWithMediumTimeZero)
{
    ieee80211_wmm_tspec_desc d = stream(5);
    d.medium_time = 0x1234;
    // The two bytes differ, 0x01 and 0x20, so a swapped byte order would show in the checks at
    // offsets 51 and 52.
    d.surplus_bandwidth = 0x2001;
    EXPECT_EQ(0, wlan_send_addts(vap, vap->iv_bss->ni_macaddr, &d));
    ASSERT_EQ(1u, sent().size());
    const std::vector<uint8_t>& f = sent()[0].bytes;
    // No hook table is set in this test, so the frame ends with the TSPEC element: 24 + 4 + 63 =
    // 91 bytes.
    ASSERT_EQ(24u + 4 + 63, f.size());
    EXPECT_EQ(17, f[24]);
    EXPECT_EQ(0, f[25]) << "ADDTS request";
    const std::vector<uint8_t> head = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    EXPECT_EQ(head, std::vector<uint8_t>(f.begin() + 28, f.begin() + 36));
    // The expected body is the caller's stream with just the medium time cleared. The other fields
    // must pass through unchanged.
    d.medium_time = 0;
    uint8_t body[IEEE80211_WMM_TSPEC_BODY];
    ieee80211_wmm_tspec_pack(&d, body);
    EXPECT_EQ(0, memcmp(&f[36], body, sizeof(body)));
    EXPECT_EQ(0x01, f[36 + 51]) << "surplus bandwidth allowance";
    EXPECT_EQ(0x20, f[36 + 52]);
    EXPECT_EQ(0, f[36 + 53]) << "medium time";
    EXPECT_EQ(0, f[36 + 54]);
    // The stored copy matches the element as sent, so it holds the zero medium time and not the
    // caller's 0x1234.
    EXPECT_EQ(0, memcmp(ic()->ic_tspec[1], &f[28], 63)) << "the stream is kept in its slot";
}

}  // namespace
}  // namespace umac_test
