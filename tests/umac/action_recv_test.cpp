// Action frame receive: the common checks, block ack, 20/40 coexistence, HT
// channel width and SM power save, WMM admission, SA Query and the channel
// switch of spectrum management.
#include <cstring>
#include <tuple>
#include <vector>

#include "tests/fakes/fake_frame.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kSta[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x07};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// What the radio's block-ack and SM power-save slots were given.
struct Slots {
    // Filled in call order, so a test can compare the whole sequence of answers and not just the
    // last one.
    std::vector<std::pair<int, int>> ba_status;            // (TID, status)
    std::vector<std::tuple<int, int, int>> smps;            // (smen, dyn, ratechg)
    // Returned by the stub for the radio's ADDBA check. Zero lets the block-ack response go out; 1
    // stands for a radio that declines, and then no response frame is sent.
    uint32_t addba_answer = 0;
    int addba_calls = 0;
    int chwidth_calls = 0;
};
// The radio's slots are plain function pointers, so the lambdas put in them cannot capture the
// fixture and reach its record through this pointer. It is valid from SetUp to TearDown; a slot
// called outside that span would dereference null.
Slots* g_slots = nullptr;

struct LinkRates {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};
// Must be registered with a LinkRates as its context, because the link-rate entry casts its first
// argument back to that type without a check.
const ieee80211_vap_misc_handler_table kRateTable = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = [](void* c, uint32_t rx, uint32_t tx,
                                 wlan_if_t) { ((LinkRates*)c)->seen.push_back({rx, tx}); },
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = nullptr,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// Puts one access point vap and one HT station node on channel 6, replaces the radio's block-ack,
// power-save and width slots with recorders, and hands built frames straight to the receive
// function. Tests judge a frame by its return value, the recorders, the node's fields and the
// frames the fake captured.
class ActionRecv : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
        give_bss_node(ap);
        // The access point's BSSID is its own address. recv() puts this value in address 3 unless
        // told otherwise, so default frames pass the BSS check.
        memcpy(ap->iv_bss->ni_bssid, ap->iv_myaddr, 6);
        // The HT20 channel in the 2.4 GHz band matters to the coexistence test, where channel 3
        // counts as the node's band and channel 36 does not.
        ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11NG_HT20);
        ic()->ic_curchan = ap->iv_bsschan = ap->iv_bss->ni_chan = c;
        // Without the READY flag even a well-formed frame is dropped, as the common-checks test
        // shows by clearing it.
        ap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        // The clone comes with a reference that the fixture holds and TearDown gives back.
        sta = ieee80211_node_clone_bss(ap, kSta);
        ASSERT_NE(nullptr, sta);
        sta->ni_chan = c;
        // The peer starts as an HT station, with the opposite flag cleared so that the two never
        // contradict each other. The ADDBA test takes HT away again to reach the refusal.
        sta->ni_flags = (sta->ni_flags | IEEE80211_NODE_HT) & ~(uint32_t)IEEE80211_NODE_NOHT;
        // Set before the slots below are filled, since their lambdas follow this pointer as soon
        // as they are called.
        g_slots = &slots;
        ic()->ic_ba_set_response_status = [](ieee80211_node*, uint8_t tid, uint16_t st) {
            g_slots->ba_status.push_back({tid, st});
        };
        ic()->ic_addba_requestprocess = [](ieee80211_node*, uint8_t, uint16_t, uint16_t, uint16_t) -> uint32_t {
            g_slots->addba_calls++;
            return g_slots->addba_answer;
        };
        ic()->ic_sm_pwrsave_update = [](ieee80211_node*, int smen, int dyn, int ratechg) {
            g_slots->smps.push_back({smen, dyn, ratechg});
        };
        ic()->ic_chwidth_change = [](ieee80211_node*) { g_slots->chwidth_calls++; };
    }
    void TearDown() override
    {
        // The node is released while the vap and radio it belongs to still exist; the base
        // TearDown has to come last.
        ieee80211_node_unref(sta);
        g_slots = nullptr;
        UmacTest::TearDown();
    }
    // Prepends a 24-byte management header to the body: frame control in bytes 0 and 1, receiver
    // at 4, sender at 10, BSSID at 16, duration and sequence left zero. A null address picks the
    // matching one, and fc1 is the second frame control byte, where 0x40 is the protected bit.
    int32_t recv(const Bytes& body, const uint8_t* a1 = nullptr, uint8_t fc1 = 0, const uint8_t* a3 = nullptr)
    {
        Bytes f(24, 0);
        f[0] = 0xD0;
        f[1] = fc1;
        memcpy(&f[4], a1 ? a1 : ap->iv_myaddr, 6);
        memcpy(&f[10], kSta, 6);
        memcpy(&f[16], a3 ? a3 : ap->iv_bss->ni_bssid, 6);
        f.insert(f.end(), body.begin(), body.end());
        kel_fake::TestFrame t(f);
        // The sender is given as a node, so the receive path works on sta whatever address 2 says.
        // The buffer belongs to t and lasts until this call has returned.
        return ieee80211_recv_action(sta, &t.buf, 0xD0, nullptr);
    }
    // Counts more than short frames: a vap that is not ready and an unknown category or action
    // raise it too, while a frame from another BSS does not.
    uint32_t tooshort() const { return ap->iv_mgmt_rx.stats.is_rx_tooshort; }
    // The action frames sent, from the category on.
    std::vector<Bytes> sent_actions()
    {
        std::vector<Bytes> out;
        // The least size is 26, the 24-byte header plus category and action, so the tests may
        // index the first two bytes of a result without checking its length.
        for (const auto& m : fake().mgt_frames)
            if (m.bytes.size() >= 26 && m.bytes[0] == 0xD0)
                out.emplace_back(m.bytes.begin() + 24, m.bytes.end());
        return out;
    }
    // A WMM action body (dialog 1) with a TSPEC of the user priority, TSID
    // and medium time.
    static Bytes wmm(uint8_t action, uint8_t status, uint8_t up, uint8_t tsid, uint16_t medium)
    {
        // Category 17, then action, dialog token and status, then a vendor element whose length 61
        // covers the 6 bytes from the OUI to the version and the 55-byte TSPEC body.
        Bytes b = {17, action, 1, status, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
        Bytes body(55, 0);
        // The TSID sits in bits 1 to 4 of the first TS Info byte and the priority in bits 3 to 5
        // of the second: TSID 6 gives 0x0C and priority 6 gives 0x30.
        body[0] = (uint8_t)(tsid << 1);
        body[1] = (uint8_t)(up << 3);
        // Medium time is the last field of the body, low byte first. Cutting one byte off the
        // frame therefore cuts this field.
        body[53] = (uint8_t)medium;
        body[54] = (uint8_t)(medium >> 8);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }

    ieee80211_vap* ap = nullptr;
    ieee80211_node* sta = nullptr;
    Slots slots;
};

// The NT status for an invalid parameter, which the receive path returns for a dropped frame. A
// frame that is consumed without effect returns 0 instead.
constexpr int32_t kDropped = (int32_t)0xC000000D;

TEST_F(ActionRecv, CommonChecksDropForeignShortAndUnready)
{
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9};
    // The body is a valid channel width frame, so address 3 alone causes the drop. The count of 1
    // after the next frame shows that this drop was not counted as too short.
    EXPECT_EQ(kDropped, recv({7, 0, 1}, nullptr, 0, other)) << "another BSS";
    EXPECT_EQ(kDropped, recv({7})) << "one body byte";
    EXPECT_EQ(1u, tooshort());
    ap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
    EXPECT_EQ(kDropped, recv({7, 0, 1}));
    EXPECT_EQ(2u, tooshort());
    // The three frames failed before the point where a received action frame is counted.
    EXPECT_EQ(0u, ap->iv_mgmt_rx.stats.is_rx_action);
}

TEST_F(ActionRecv, BroadcastIsTakenOnlyForChannelSwitch)
{
    // The switch is processed: the announcing node takes the count, the
    // current channel is marked.
    const Bytes csa = {0, 4, 37, 3, 1, 11, 5};
    // The element with identifier 37 and length 3 holds mode 1, channel 11 and count 5; the count
    // is what the node must show next.
    EXPECT_EQ(0, recv(csa, kBroadcast));
    EXPECT_EQ(5, sta->ni_csa_count);
    EXPECT_TRUE(ic()->ic_curchan->ic_flagext & 0x20);
    // A complete ADDBA request with parameters 0x1002, that is TID 0 and buffer 64, so its length
    // cannot be the reason for the drop.
    const Bytes addba = {3, 0, 1, 0x02, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(kDropped, recv(addba, kBroadcast));
    EXPECT_EQ(0, slots.addba_calls);
    const uint8_t other[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0x99};
    // The first switch left its marks on the node, the channel and the radio. They are wiped so
    // that the checks below would notice a second switch being processed.
    sta->ni_csa_count = 0;
    ic()->ic_curchan->ic_flagext &= (uint8_t)~0x20;
    ic()->ic_csa_running = 0;
    EXPECT_EQ(kDropped, recv(csa, other)) << "another station's";
    EXPECT_EQ(0, sta->ni_csa_count);
    EXPECT_FALSE(ic()->ic_curchan->ic_flagext & 0x20);
}

TEST_F(ActionRecv, AddbaFromANonHtStationIsAnsweredWith37UnlessTheAdapterDeclines)
{
    sta->ni_flags &= ~(uint32_t)IEEE80211_NODE_HT;
    // TID 5 (bits 2-5), buffer 64.
    const uint16_t params = (uint16_t)((5 << 2) | (64 << 6));
    // The parameters come to 20 + 4096 = 0x1014, sent as 0x14, 0x10. Before them stands dialog
    // token 9, after them a zero timeout and the starting sequence field 0x0010.
    const Bytes addba = {3, 0, 9, (uint8_t)params, (uint8_t)(params >> 8), 0, 0, 0x10, 0};
    EXPECT_EQ(0, recv(addba));
    // Status 37 is the 802.11 code for a declined request: the station still gets a response, but
    // one that refuses the agreement.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 37}}), slots.ba_status);
    ASSERT_EQ(1u, sent_actions().size());
    EXPECT_EQ(3, sent_actions()[0][0]);
    EXPECT_EQ(1, sent_actions()[0][1]);

    // Stays at 1 for the rest of the test, so from here on no response frame is expected and the
    // checks look at the recorded status.
    slots.addba_answer = 1;
    EXPECT_EQ(0, recv(addba));
    EXPECT_EQ(1u, sent_actions().size()) << "declined: no answer";

    sta->ni_flags |= IEEE80211_NODE_HT;
    // Emptied so that the next two checks see only what the HT peer's requests cause.
    slots.ba_status.clear();
    EXPECT_EQ(0, recv(addba));
    EXPECT_TRUE(slots.ba_status.empty()) << "HT peer, no accept flag";
    // Bit 0 of iv_flags_ext is the accept flag. With it set and an HT peer, the same request is
    // recorded with status 0, success.
    ap->iv_flags_ext |= 0x1;
    EXPECT_EQ(0, recv(addba));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 0}}), slots.ba_status);

    // Eight body bytes where an ADDBA request has nine. The counter at 1 also proves that the four
    // complete requests before it were not counted as short.
    EXPECT_EQ(kDropped, recv({3, 0, 9, 0, 0, 0, 0, 0}));
    EXPECT_EQ(1u, tooshort());
}

TEST_F(ActionRecv, SmPowerSaveDynamicUpdatesTheRatesOnce)
{
    // The SM power save mode is held in bits 2 and 3 of the HT capabilities, hence the mask
    // 0x000C. Both bits set means power save is disabled.
    sta->ni_htcap = 0x000C;   // disabled
    // In the control byte bit 0 enables power save and bit 1 selects dynamic mode, so 0x03 is
    // dynamic, 0x01 static and 0x00 off.
    EXPECT_EQ(0, recv({7, 1, 0x03}));
    EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{0, 1, 1}}), slots.smps);
    // The new mode is written back to the node's capabilities, and a repeated frame is compared
    // with it; this is why the second 0x03 causes no update.
    EXPECT_EQ(0x0004, sta->ni_htcap & 0x000C);
    EXPECT_EQ(0, sta->ni_smps_update);
    EXPECT_EQ(0, recv({7, 1, 0x03}));
    EXPECT_EQ(1u, slots.smps.size()) << "no change, no update";
    EXPECT_EQ(0, recv({7, 1, 0x01}));   // static
    EXPECT_EQ(0, recv({7, 1, 0x00}));   // off
    // The first value is 1 when power save is off and 0 when it is on, the reverse of the enable
    // bit in the frame. The second is 1 just for dynamic mode.
    const std::vector<std::tuple<int, int, int>> expect = {{0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    EXPECT_EQ(expect, slots.smps);

    ieee80211_vap* sta_vap = create_vap(IEEE80211_M_STA);
    // Moves the same node under a station vap. The last accepted mode was off, so 0x03 would be a
    // change, and only the vap's mode can explain that no update follows.
    sta->ni_vap = sta_vap;
    sta_vap->iv_state_flags |= IEEE80211_VAP_READY;
    // recv() addresses its frames to the access point's address; the station vap has to own it
    // too, or the frame would be dropped as another station's.
    memcpy(sta_vap->iv_myaddr, ap->iv_myaddr, 6);
    EXPECT_EQ(0, recv({7, 1, 0x03}));
    EXPECT_EQ(3u, slots.smps.size()) << "only an access point takes it";
    // The node came from the access point, so its owner is put back before TearDown releases it.
    sta->ni_vap = ap;
}

TEST_F(ActionRecv, CoexistenceReportOfAChannelInTheNodesBandMarksIntolerance)
{
    struct Case {
        uint8_t channel;
        uint8_t info;
        // Whether bit 0x400000 of the node's flags must be set. It is set by a reported channel in
        // the node's band, or by information bit 0x02 or 0x04 whatever the channel; channel 14
        // does not count as in the band.
        bool intolerant;
    } cases[] = {{3, 0, true}, {36, 0, false}, {14, 0, false}, {36, 0x02, true}, {36, 0x04, true}};
    for (const Case& c : cases) {
        // The bit is cleared for each row, since one left over from the row before would make the
        // next pass or fail wrongly.
        sta->ni_flags &= ~0x400000u;
        // Element 72 carries the information byte. Element 73 has length 2: one byte of operating
        // class, 12, and one channel.
        EXPECT_EQ(0, recv({4, 0, 72, 1, c.info, 73, 2, 12, c.channel})) << (int)c.channel;
        EXPECT_EQ(c.intolerant, (sta->ni_flags & 0x400000u) != 0) << (int)c.channel << " " << (int)c.info;
    }
    // Length 3 announces the class and two channels, but the frame ends after one. The element's
    // length has to be checked against the frame before the list is read.
    EXPECT_EQ(kDropped, recv({4, 0, 72, 1, 0, 73, 3, 12, 3})) << "channel list past the frame";
}

TEST_F(ActionRecv, ChannelWidthChangeTellsTheLinkRateListeners)
{
    LinkRates rates;
    ASSERT_EQ(0, ieee80211_vap_register_misc_handler(ap, &rates, &kRateTable));
    // Starts at the narrow width so that the first frame, whose width byte is 1, is a real change.
    sta->ni_chwidth = 0;
    EXPECT_EQ(0, recv({7, 0, 1}));
    EXPECT_EQ(1u, sta->ni_chwidth);
    // Repeats the width already in force. The radio is told just once, and the listener below also
    // holds a single entry.
    EXPECT_EQ(0, recv({7, 0, 1}));
    EXPECT_EQ(1, slots.chwidth_calls);
    uint32_t rx = 0, tx = 0;
    mlme_get_linkrate(sta, &rx, &tx);   // the rates at the new width
    // The notice must carry rates worked out after ni_chwidth was changed; a notice sent before
    // the change could report those of the old width.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{rx, tx}}), rates.seen);
    EXPECT_EQ(kDropped, recv({7, 0}));
    // The table was registered with a pointer to a local, so it has to be taken out before the
    // test returns.
    ieee80211_vap_unregister_misc_handler(ap, &rates, &kRateTable);
}

TEST_F(ActionRecv, AddtsAcceptedAdmitsMediumTimeRefusedAndDeltsClear)
{
    ieee80211_radio_txrx* dp = &ic()->ic_dp;
    // Action 1 with status 0 is an accepted ADDTS response.
    EXPECT_EQ(0, recv(wmm(1, 0, 6, 6, 100)));
    // Medium time counts units of 32 microseconds, so 100 becomes 3200. Priority 6 is voice, index
    // 3.
    EXPECT_EQ(3200u, dp->admittedtime[3]);
    EXPECT_EQ(1, ic()->ic_ts_admitted);
    EXPECT_EQ(221, ic()->ic_tspec[0][0]) << "TSID 6 in the first slot";
    // A leftover value that admission must reset, so that the new allowance starts with no time
    // used.
    dp->usedtime[0] = 77;
    // Priority and TSID disagree on purpose: TSID 1 would mean background, index 1, yet the time
    // lands at index 0. An accepted response thus picks the category by priority. The time is 10 *
    // 32 = 320.
    EXPECT_EQ(0, recv(wmm(1, 0, 3, 1, 10)));
    EXPECT_EQ(320u, dp->admittedtime[0]) << "UP 3 is best effort";
    EXPECT_EQ(0u, dp->usedtime[0]);
    // The same stream with status 1, a refusal, takes back what the first response admitted.
    EXPECT_EQ(0, recv(wmm(1, 1, 6, 6, 100)));
    EXPECT_EQ(0u, dp->admittedtime[3]);
    EXPECT_EQ(0, ic()->ic_ts_admitted);
    // Action 2 is DELTS. It also empties the stored element, which is checked through its first
    // byte, 221 while a stream is kept.
    EXPECT_EQ(0, recv(wmm(2, 0, 0, 3, 0)));
    EXPECT_EQ(0u, dp->admittedtime[0]) << "TSID 3 is best effort";
    EXPECT_EQ(0, ic()->ic_tspec[0][0]);
    Bytes short_addts = wmm(1, 0, 6, 6, 100);
    // Drops the high byte of the medium time, leaving an element that claims one byte more than
    // the frame holds.
    short_addts.pop_back();
    EXPECT_EQ(kDropped, recv(short_addts));
}

TEST_F(ActionRecv, SaQueryRequestIsEchoedStrayResponseIgnoredClearFrameRefusedUnderPmf)
{
    EXPECT_EQ(0, recv({8, 0, 0x34, 0x12}));
    ASSERT_EQ(1u, sent_actions().size());
    // The answer repeats the two identifier bytes in the order they came and changes just the
    // action from 0 to 1.
    EXPECT_EQ((Bytes{8, 1, 0x34, 0x12}), sent_actions()[0]);

    ieee80211_vap_mgmt_rx* mrx = &ap->iv_mgmt_rx;
    // Nothing is pending yet, so the response has no procedure to end; it is consumed with 0.
    EXPECT_EQ(0, recv({8, 1, 0x34, 0x12}));
    EXPECT_EQ(1u, sent_actions().size()) << "a response is never answered";
    // The response handler goes by the vap's mode. Changing it in place reaches the station branch
    // without building a second vap, and it is set back afterwards.
    ap->iv_opmode = IEEE80211_M_STA;   // the station side's procedure, one per vap
    mrx->saquery_pending = 1;
    // One outstanding identifier, 0x5555. The response with 0x1234 must leave the procedure
    // pending, the one that matches must end it.
    mrx->saquery_nids = 1;
    mrx->saquery_ids[0] = 0x5555;
    EXPECT_EQ(0, recv({8, 1, 0x34, 0x12}));
    EXPECT_EQ(1, mrx->saquery_pending) << "another procedure's identifier";
    EXPECT_EQ(0, recv({8, 1, 0x55, 0x55}));
    EXPECT_EQ(0, mrx->saquery_pending);
    ap->iv_opmode = IEEE80211_M_HOSTAP;

    // An access point's query of the station ends with the station's answer.
    ASSERT_EQ(0, ieee80211_ap_saquery_start(sta, 0));
    ASSERT_EQ(2u, sent_actions().size());
    // A copy, because sent_actions() returns a temporary that is gone after this statement while
    // the identifier is needed below.
    const Bytes query = sent_actions()[1];
    ASSERT_EQ(4u, query.size());
    EXPECT_EQ((Bytes{8, 0}), Bytes(query.begin(), query.begin() + 2));
    // One flipped bit makes an identifier that surely differs from the one just sent, whatever
    // value that was.
    EXPECT_EQ(0, recv({8, 1, (uint8_t)(query[2] ^ 1), query[3]}));
    EXPECT_TRUE(ieee80211_ap_saquery_pending(sta)) << "another identifier";
    EXPECT_EQ(0, mrx->saquery_pending) << "the station side untouched";
    EXPECT_EQ(0, recv({8, 1, query[2], query[3]}));
    EXPECT_FALSE(ieee80211_ap_saquery_pending(sta));

    ap->iv_rsn.rsn.rsn_caps = 0x40;   // protection required, in force with the station
    sta->ni_rsn.rsn_caps = 0x80;
    // Protection is in force only with a pairwise key present; the capabilities set above are not
    // enough by themselves.
    kel_fake::install_fake_key(&sta->ni_ucastkey, 9);
    EXPECT_EQ(kDropped, recv({8, 0, 0x34, 0x12}));
    EXPECT_EQ(0, recv({8, 0, 0x34, 0x12}, nullptr, 0x40)) << "protected";
    // The first echo, the access point's query and the echo of the protected request. The one sent
    // in the clear added nothing.
    EXPECT_EQ(3u, sent_actions().size());
    // Protected, but with one identifier byte of two, so it passes the protection check and fails
    // on length.
    EXPECT_EQ(kDropped, recv({8, 0, 0x34}, nullptr, 0x40));
}

TEST_F(ActionRecv, RefusedCategoriesAreConsumedAndCounted)
{
    // These return 0 and not the drop status: the frame counts as handled even though nothing acts
    // on it.
    EXPECT_EQ(0, recv({1, 0, 0}));    // QoS
    EXPECT_EQ(0, recv({3, 7, 0}));    // unknown block-ack action
    EXPECT_EQ(0, recv({7, 9, 0}));    // unknown HT action
    EXPECT_EQ(0, recv({99, 0, 0}));   // unknown category
    EXPECT_EQ(4u, tooshort());
    EXPECT_EQ(0, recv({10, 1, 0}));   // WNM: nothing done
    EXPECT_EQ(4u, tooshort());
    // All five reached the category switch, including the four that were refused there.
    EXPECT_EQ(5u, ap->iv_mgmt_rx.stats.is_rx_action);
}

}  // namespace
}  // namespace umac_test

namespace umac_test {
namespace {

// Robust Action frames once management-frame protection is in force with the
// sender: one row per category, each sent in the clear and protected to an
// individual address, and group-addressed without and with a valid MMIE.
class RobustActions : public ActionRecv {
protected:
    // Adds a station vap with its access point's node to the base set-up, so that the same frames
    // can be sent to both roles.
    void SetUp() override
    {
        ActionRecv::SetUp();
        // A station vap beside the access point, associated with kAp.
        svap = create_vap(IEEE80211_M_STA);
        sbss = give_bss_node(svap);
        // The access point's address is both BSSID and node address, as send() takes address 3
        // from the one and address 2 from the other.
        memcpy(sbss->ni_bssid, kAp, 6);
        memcpy(sbss->ni_macaddr, kAp, 6);
        sbss->ni_chan = ic()->ic_curchan;
        sbss->ni_flags = (sbss->ni_flags | IEEE80211_NODE_HT) & ~(uint32_t)IEEE80211_NODE_NOHT;
        svap->iv_bsschan = ic()->ic_curchan;
        svap->iv_state_flags |= IEEE80211_VAP_STARTED | IEEE80211_VAP_READY;
        uint8_t key[16];
        memset(key, 0x3C, sizeof(key));
        ieee80211_keyval kv{};
        kv.kv_keylen = 16;
        kv.kv_keydata = key;
        kv.kv_rsc = 10;
        // Key index 4 is one of the two IGTK indexes. The station vap checks group frames with
        // this key, and send() signs with the same one.
        ASSERT_EQ(0, ieee80211_set_igtk_key(svap, 4, &kv));
    }
    // Protection agreed with the peer (and required by us); in force once
    // the peer's pairwise key is in.
    static void agree(ieee80211_vap* vap, ieee80211_node* ni, bool keyed)
    {
        // We set both the capable bit 0x80 and the required bit 0x40, the peer just the capable
        // one. Calling this again with the other value of keyed switches protection on or off.
        vap->iv_rsn.rsn.rsn_caps = 0xC0;
        ni->ni_rsn.rsn_caps = 0x80;
        if (keyed)
            kel_fake::install_fake_key(&ni->ni_ucastkey, 9);
        else
            memset(&ni->ni_ucastkey, 0, sizeof(ni->ni_ucastkey));
    }
    // The order matters: send() takes kGroupClear and the values after it as group-addressed, so a
    // new individual form must go before it.
    enum Form { kClear, kProtected, kGroupClear, kGroupMmie, kGroupBadMmie };
    // The frame from the node to the vap in the given form.
    int32_t send(ieee80211_vap* vap, ieee80211_node* ni, const Bytes& body, Form form)
    {
        const bool group = form >= kGroupClear;
        Bytes f(24, 0);
        f[0] = 0xD0;
        f[1] = form == kProtected ? 0x40 : 0;   // a decrypted frame keeps its bit
        memcpy(&f[4], group ? kBroadcast : vap->iv_myaddr, 6);
        memcpy(&f[10], ni->ni_macaddr, 6);
        memcpy(&f[16], ni->ni_bssid, 6);
        f.insert(f.end(), body.begin(), body.end());
        if (form == kGroupMmie || form == kGroupBadMmie) {
            // The sender's MMIE under the same IGTK, at the next IPN.
            const size_t len = f.size();
            // Room for an 18-byte MMIE: identifier, length, 2 bytes of key identifier, 6 of packet
            // number and 8 of MIC. The helper is given the length without it.
            f.resize(len + 18);
            ieee80211_crypto_key* igtk = &vap->iv_igtk;
            const uint64_t rsc = igtk->wk_keyrsc[0];
            // One key object plays both sender and receiver. Starting the transmit counter at the
            // last received number makes the next number just new enough to pass the replay check.
            igtk->wk_keytsc = rsc;
            EXPECT_NE(nullptr, ieee80211_add_mmie(vap, f.data(), (uint32_t)len));
            // Puts back the receive counter as it was before signing, so that the receive path
            // judges the number against the old value.
            igtk->wk_keyrsc[0] = rsc;
            if (form == kGroupBadMmie)
                f.back() ^= 1;
        }
        kel_fake::TestFrame t(f);
        return ieee80211_recv_action(ni, &t.buf, 0xD0, nullptr);
    }
    void TearDown() override
    {
        // The fake keys are wiped before the base class releases the nodes, so that clean-up does
        // not come upon them.
        memset(&sbss->ni_ucastkey, 0, sizeof(sbss->ni_ucastkey));
        memset(&sta->ni_ucastkey, 0, sizeof(sta->ni_ucastkey));
        ActionRecv::TearDown();
    }

    ieee80211_vap* svap = nullptr;
    ieee80211_node* sbss = nullptr;
    static constexpr uint8_t kAp[6] = {0x00, 0x0A, 0x4B, 0x00, 0x00, 0xA1};
};

struct RobustCase {
    const char* name;
    Bytes body;
    // True if the frame must be dropped when it comes in the clear while protection is in force.
    bool robust;
};
// The bodies are long enough to be accepted, so a drop can come only from protection. Categories
// without a handler fit in too, because they are consumed with 0 once past that check.
const RobustCase kRobustCases[] = {
    {"spectrum management: channel switch", {0, 4, 37, 3, 1, 11, 5}, true},
    {"QoS", {1, 0, 0}, true},
    {"DLS", {2, 0, 0}, true},
    {"block ack: ADDBA request", {3, 0, 9, 0x14, 0x10, 0, 0, 0x10, 0}, true},
    {"radio measurement", {5, 0, 1, 0, 0}, true},
    {"fast BSS transition", {6, 1, 0}, true},
    {"SA Query request", {8, 0, 0x34, 0x12}, true},
    {"protected dual of public action", {9, 0, 0}, true},
    {"WNM", {10, 1, 0}, true},
    {"vendor-specific protected", {126, 0x0A, 0x4B, 0x45, 0}, true},
    {"public: 20/40 coexistence", {4, 0, 72, 1, 0, 73, 2, 12, 3}, false},
    {"HT: channel width", {7, 0, 1}, false},
    {"vendor-specific", {127, 0x0A, 0x4B, 0x45, 0}, false},
};

TEST_F(RobustActions, UnprotectedRobustFramesAreDroppedOnceProtectionIsInForce)
{
    struct Side {
        const char* name;
        ieee80211_vap* vap;
        ieee80211_node* ni;
    };
    const Side sides[] = {{"access point", ap, sta}, {"station", svap, sbss}};
    for (const Side& side : sides) {
        for (const RobustCase& c : kRobustCases) {
            SCOPED_TRACE(std::string(side.name) + ": " + c.name);
            agree(side.vap, side.ni, true);
            // Runs with the key in place; a category that is not robust is still taken here.
            EXPECT_EQ(c.robust ? kDropped : 0, send(side.vap, side.ni, c.body, kClear)) << "in the clear";
            EXPECT_EQ(0, send(side.vap, side.ni, c.body, kProtected)) << "protected";
            // Both sides still advertise protection, but without the pairwise key it is not in
            // force and even robust frames pass in the clear.
            agree(side.vap, side.ni, false);
            EXPECT_EQ(0, send(side.vap, side.ni, c.body, kClear)) << "in the clear before the pairwise key";
        }
    }
}

TEST_F(RobustActions, ADroppedFrameHasNoEffect)
{
    agree(ap, sta, true);
    const Bytes addba = {3, 0, 9, 0x14, 0x10, 0, 0, 0x10, 0};
    // With the accept flag set, nothing but the missing protection keeps this ADDBA from taking
    // effect. The protected copy below, which reaches the radio and is answered, proves it.
    ap->iv_flags_ext |= 0x1;
    EXPECT_EQ(kDropped, send(ap, sta, addba, kClear));
    EXPECT_EQ(0, slots.addba_calls);
    EXPECT_TRUE(slots.ba_status.empty());
    EXPECT_TRUE(sent_actions().empty()) << "an unprotected ADDBA is not answered";
    EXPECT_EQ(0, send(ap, sta, addba, kProtected));
    EXPECT_EQ(1, slots.addba_calls);
    ASSERT_EQ(1u, sent_actions().size());

    // The HT category is not robust: its frames act in the clear.
    sta->ni_chwidth = 0;
    EXPECT_EQ(0, send(ap, sta, {7, 0, 1}, kClear));
    EXPECT_EQ(1u, sta->ni_chwidth);
}

TEST_F(RobustActions, AGroupChannelSwitchNeedsAValidMmieUnderProtection)
{
    const Bytes csa = {0, 4, 37, 3, 1, 11, 5};
    // The rows pair a form with the state of protection. In force, a group frame needs a valid
    // MMIE and an individual one the protected bit; not in force, a bare group frame is enough.
    struct {
        Form form;
        bool in_force;
        int32_t result;
    } rows[] = {
        {kGroupClear, true, kDropped},   {kGroupBadMmie, true, kDropped}, {kGroupMmie, true, 0},
        {kClear, true, kDropped},        {kProtected, true, 0},           {kGroupClear, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "form " << r.form << " in force " << r.in_force);
        agree(svap, sbss, r.in_force);
        // Wiped before each row, or a switch taken earlier would look like one taken now.
        sbss->ni_csa_count = 0;
        ic()->ic_curchan->ic_flagext &= (uint8_t)~0x20;
        ic()->ic_csa_running = 0;
        EXPECT_EQ(r.result, send(svap, sbss, csa, r.form));
        EXPECT_EQ(r.result == 0 ? 5 : 0, sbss->ni_csa_count) << "the switch taken or not";
    }
    // Other categories are taken only individually addressed, protected or not.
    agree(svap, sbss, true);
    // A valid MMIE does not help here: ADDBA is refused because of its group address.
    EXPECT_EQ(kDropped, send(svap, sbss, {3, 0, 9, 0x14, 0x10, 0, 0, 0x10, 0}, kGroupMmie));
    // HT frames need no protection, so this drop too comes from the address alone.
    EXPECT_EQ(kDropped, send(svap, sbss, {7, 0, 1}, kGroupClear));
}

}  // namespace
}  // namespace umac_test
