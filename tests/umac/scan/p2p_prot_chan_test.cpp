// The protocol's channels: its channel list from the radio's channels,
// which channels P2P may use, the operating-channel restriction other
// networks of the radio impose (with and without multi-channel), the channel
// choice of GO Negotiation answers, a peer's Channel List and its country,
// and the listen periods on the own listen channel.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"

namespace umac_test {
namespace {

// Flattens a list into pairs so that EXPECT_EQ compares classes, channels and their order in one
// step. It reads exactly as many entries as the counts claim, so a wrong count shows up as a
// mismatch.
std::vector<std::pair<int, std::vector<int>>> classes_of(const p2p_chan_list& l)
{
    std::vector<std::pair<int, std::vector<int>>> out;
    for (uint64_t c = 0; c < l.num_classes; c++)
        out.push_back({l.classes[c].reg_class,
                       std::vector<int>(l.classes[c].channel, l.classes[c].channel + l.classes[c].num_channels)});
    return out;
}

using Classes = std::vector<std::pair<int, std::vector<int>>>;

// Adds to the base fixture the means to put other networks on the radio, to build channel lists
// from tables and to query the restriction on them.
class P2pChan : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        // Mode 0 stands for no multi-channel and 1 for multi-channel. Setting it before each test
        // keeps a test that switches to 1 from influencing the next one.
        kel_fake::resmgr_fake().mode = 0;
    }
    // A second station vap up on the channel (a network of the radio).
    void network_on(int ieee)
    {
        // The vap is not handed back, so it stays on the radio and repeated calls add up. A test
        // that needs it gone again has to clear its ready flag.
        ieee80211_vap* v = create_vap(IEEE80211_M_STA);
        make_ready(v, ieee);
    }
    struct Restriction {
        int restricted;
        int have_pref;
        uint32_t freq;
        uint8_t cls, chan;
    };
    Restriction restriction(const p2p_chan_list& list)
    {
        // Zeroed first, so an output that the query leaves unwritten reads as 0 rather than as
        // garbage.
        Restriction r{};
        r.restricted = p2p_prot_is_op_chan_restricted(prot, &list, &r.have_pref, &r.freq, &r.cls, &r.chan);
        return r;
    }
    // The inverse of classes_of(): order is kept as given. The counts are not checked against the
    // arrays, so the tables must stay small enough to fit.
    static p2p_chan_list list_of(const Classes& cs)
    {
        p2p_chan_list l{};
        for (const auto& [cls, chans] : cs) {
            p2p_reg_class& rc = l.classes[l.num_classes++];
            rc.reg_class = (uint8_t)cls;
            for (int c : chans)
                rc.channel[rc.num_channels++] = (uint8_t)c;
        }
        return l;
    }
};

TEST_F(P2pChan, TheListComesFromTheRadiosUsableChannels)
{
    create();
    // 1-13, HT40 above and below on 6, 36-48, HT40 above on 36, below on 40:
    // classes in the order they first appear.
    const Classes want = {{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}, {83, {6}}, {84, {6}},
                          {115, {36, 40, 44, 48}},                                {116, {36}}, {117, {40}}};
    // The list is built while the instance is created, which is why the later cases change the
    // channel flags first and then create it anew.
    EXPECT_EQ(want, classes_of(prot->chan_list));
    destroy();

    // Radar channels are left out.
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_ieee >= 36)
            ic()->ic_channels[i].ic_flagext |= IEEE80211_CHANEXT_DFS;
    create();
    EXPECT_EQ(Classes({{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}, {83, {6}}, {84, {6}}}),
              classes_of(prot->chan_list));
    destroy();

    // Only radar channels: an empty list, not the default.
    for (int i = 0; i < ic()->ic_nchans; i++)
        ic()->ic_channels[i].ic_flagext |= IEEE80211_CHANEXT_DFS;
    create();
    // The flags of the previous case are still set; this one extends them to the 2.4 GHz channels,
    // so nothing is left to list.
    EXPECT_EQ(0u, prot->chan_list.num_classes);
}

TEST_F(P2pChan, AFailedChannelQueryGivesClass81Channels1To11)
{
    create();
    // Armed only after create(), so that the query fails and not the setup. The list from create()
    // reached channel 13, so ending at 11 proves that it was replaced.
    plat::fail_nth_allocation(1);   // the room for the query's answer
    p2p_prot_get_chan_list(prot);
    plat::fail_nth_allocation(0);
    EXPECT_EQ(Classes({{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}), classes_of(prot->chan_list));
}

// One channel and the expected verdict; flags and flagext go unchanged into the channel's two flag
// words.
struct UsableRow {
    const char* name;
    uint8_t ieee;
    uint32_t flags;
    uint8_t flagext;
    int passive_allowed;
    int usable;
};

TEST_F(P2pChan, ChannelUsability)
{
    // A radar channel is refused even when passive ones are allowed. The passive flag alone rules
    // out 52 unless the caller allows passive channels, but it does not rule out 36 or 13.
    const UsableRow rows[] = {
        {"plain 2.4 GHz", 6, IEEE80211_CHAN_2GHZ, 0, 0, 1},
        {"radar", 52, IEEE80211_CHAN_5GHZ, IEEE80211_CHANEXT_DFS, 1, 0},
        {"passive 52", 52, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_PASSIVE, 0, 0, 0},
        {"passive 52, passive allowed", 52, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_PASSIVE, 0, 1, 1},
        {"passive 36", 36, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_PASSIVE, 0, 0, 1},
        {"passive 13", 13, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_PASSIVE, 0, 0, 1},
        {"passive radar 36", 36, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_PASSIVE, IEEE80211_CHANEXT_DFS, 1, 0},
    };
    for (const auto& r : rows) {
        ieee80211_chan c{};
        // Centre frequency from the channel number: 6 gives 2407 + 30 = 2437, 52 gives 5000 + 260
        // = 5260. The 2.4 GHz formula does not hold for channel 14, which no row uses.
        c.ic_freq = r.ieee < 15 ? (uint16_t)(2407 + 5 * r.ieee) : (uint16_t)(5000 + 5 * r.ieee);
        c.ic_ieee = r.ieee;
        c.ic_flags = r.flags;
        c.ic_flagext = r.flagext;
        EXPECT_EQ(r.usable, p2p_channel_is_usable(&c, r.passive_allowed)) << r.name;
    }
}

TEST_F(P2pChan, OperatingChannelRestriction)
{
    create();
    const p2p_chan_list with6 = list_of({{81, {1, 6, 11}}});
    const p2p_chan_list without6 = list_of({{81, {1, 11}}});
    // The protocol's own vap exists by now, yet it does not count as a network that restricts the
    // channel.
    Restriction r = restriction(with6);
    EXPECT_EQ(0, r.restricted) << "no other network";
    EXPECT_EQ(0u, r.freq);

    // One station network on 6, no multi-channel.
    network_on(6);
    r = restriction(with6);
    EXPECT_EQ(1, r.restricted);
    EXPECT_EQ(0, r.have_pref);
    EXPECT_EQ(2437u, r.freq);
    EXPECT_EQ(81, r.cls);
    EXPECT_EQ(6, r.chan);
    // Restricted with frequency 0 means that P2P is tied to a channel the list cannot offer, so no
    // channel is left to agree on.
    r = restriction(without6);
    EXPECT_EQ(1, r.restricted);
    EXPECT_EQ(0u, r.freq) << "no compatible frequency";
    EXPECT_EQ(0, r.chan);

    // Multi-channel, one network on a channel the list lacks: preferred,
    // frequency 0, its class and channel.
    kel_fake::resmgr_fake().mode = 1;
    // Frequency 0 has a second meaning here: unrestricted, with a preference outside the list.
    // Class and channel still name 81/6, whereas the restricted case above gives channel 0, so a
    // caller must look at all the outputs together.
    r = restriction(without6);
    EXPECT_EQ(0, r.restricted);
    EXPECT_EQ(1, r.have_pref);
    EXPECT_EQ(0u, r.freq);
    EXPECT_EQ(81, r.cls);
    EXPECT_EQ(6, r.chan);
    r = restriction(with6);
    EXPECT_EQ(0, r.restricted);
    EXPECT_EQ(2437u, r.freq);

    // Two networks: restricted, the first listed one that the list has.
    network_on(11);
    // Networks are now on 6 and 11. The list {1, 11} lacks 6, so the choice falls on 11, which is
    // 2407 + 55 = 2462 MHz.
    r = restriction(without6);
    EXPECT_EQ(1, r.restricted);
    EXPECT_EQ(0, r.have_pref);
    EXPECT_EQ(2462u, r.freq);
    EXPECT_EQ(11, r.chan);
    // Neither 6 nor 11 is in the list, so the restriction stands without a frequency or class,
    // even with multi-channel.
    r = restriction(list_of({{81, {1}}}));
    EXPECT_EQ(1, r.restricted);
    EXPECT_EQ(0u, r.freq);
    EXPECT_EQ(0, r.cls);
}

// One negotiation answer: the state of the reply before the call, what the peer sent, the radio's
// situation, and the expected result. The rows fill it by position, so a new field must be added
// to every row.
struct GonRow {
    const char* name;
    int response;          // 1 Response, 0 Confirmation
    // Status already in the reply before the channel check; a failure such as 9 must survive it.
    uint32_t status;
    bool we_are_go;
    bool rx_valid;
    bool peer_list;        // the peer sent a (valid) channel list
    Classes peer;          // its list
    bool peer_op;          // the peer named an operating channel
    uint8_t peer_op_class, peer_op_chan;
    int network;           // a station network of the radio on this channel, or 0
    bool force_op;         // "WfdForceSetOpChan"
    uint32_t want_status;
    // As empty stands for the own list, a row cannot express that an empty list is expected.
    Classes want_list;     // empty: the own list
    uint8_t want_class, want_chan;
};

TEST_F(P2pChan, GoNegotiationAnswerChannels)
{
    const Classes own = {{81, {1, 6, 11}}, {115, {36, 40}}};
    // The GO rows show the order of choice: a network's channel, then the own one, then the
    // peer's, then the first common one. With the own channel 11 and a peer offering {1, 6} and
    // naming 6, the result is 6. The intersection follows the order of the own list, so a peer
    // listing class 115 before 81 still yields 81/1.
    const GonRow rows[] = {
        {"invalid request: status 4, own list and channel", 1, 0, true, false, true, {{81, {1, 6}}}, false, 0, 0, 0,
         false, 4, {}, 81, 11},
        {"no peer list: status 7", 1, 0, true, true, false, {}, false, 0, 0, 0, false, 7, {}, 81, 11},
        {"empty intersection: status 7", 1, 0, true, true, true, {{81, {2, 3}}}, false, 0, 0, 0, false, 7, {}, 81, 11},
        {"failed by the OS: kept, own list", 1, 9, false, true, true, {{81, {6}}}, false, 0, 0, 0, false, 9, {}, 81,
         11},
        {"GO: own channel in the intersection", 1, 0, true, true, true, {{81, {1, 6, 11}}}, false, 0, 0, 0, false, 0,
         {{81, {1, 6, 11}}}, 81, 11},
        {"GO: the peer's channel", 1, 0, true, true, true, {{81, {1, 6}}}, true, 81, 6, 0, false, 0, {{81, {1, 6}}},
         81, 6},
        {"GO: first of the intersection", 1, 0, true, true, true, {{115, {40}}, {81, {1}}}, false, 0, 0, 0, false, 0,
         {{81, {1}}, {115, {40}}}, 81, 1},
        {"GO: forced by a network on 6", 1, 0, true, true, true, {{81, {1, 6, 11}}}, false, 0, 0, 6, false, 0,
         {{81, {6}}}, 81, 6},
        {"GO: forced channel outside the intersection: status 7", 1, 0, true, true, true, {{81, {1, 11}}}, false, 0,
         0, 6, false, 7, {}, 81, 11},
        {"GO: WfdForceSetOpChan keeps the own channel", 1, 0, true, true, true, {{81, {1, 6, 11}}}, true, 81, 6, 0,
         true, 0, {{81, {1, 6, 11}}}, 81, 11},
        {"client Response: own list, no channel", 1, 0, false, true, true, {{81, {6}}}, false, 0, 0, 0, false, 0, {},
         0, 0},
        {"client Confirmation: the peer's channel", 0, 0, false, true, true, {{81, {6, 11}}}, true, 81, 11, 0, false,
         0, {{81, {6, 11}}}, 81, 11},
        {"client Confirmation without the peer's channel: invalid", 0, 0, false, true, true, {{81, {6}}}, false, 0, 0,
         0, false, 4, {}, 81, 11},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // On the first row nothing has been created yet, so destroy() has to cope with that.
        destroy();
        // Station vaps of earlier rows remain on the radio. Without clearing their ready flag, the
        // network on 6 would keep forcing that channel in the rows that follow.
        for (ieee80211_vap* v = ic()->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
            v->iv_state_flags &= ~IEEE80211_VAP_READY;
        create();
        // Must follow create(), which fills the list from the radio's channels and would overwrite
        // this one.
        prot->chan_list = list_of(own);
        prot->op_reg_class = 81;
        prot->op_chan_num = 11;
        // Lives in the radio's state and outlasts the instance, so each row writes it, false
        // included.
        ic()->ic_p2p_force_set_op_chan = r.force_op;
        if (r.network)
            network_on(r.network);
        p2p_tx_event_info* tx = make_tx_request(prot, r.response ? P2P_TX_GO_NEG_RESP : P2P_TX_GO_NEG_CONF, 2437,
                                                nullptr);
        // Response and Confirmation keep their fields in separate structures; only the one
        // matching the row is filled in and read back.
        auto& rp = tx->params.u.reply.u.go_neg_resp;
        auto& cp = tx->params.u.reply.u.go_neg_conf;
        (r.response ? rp.status : cp.status) = r.status;
        (r.response ? rp.we_are_GO : cp.we_are_GO) = r.we_are_go;
        (r.response ? rp.rx_frame_valid : cp.rx_frame_valid) = r.rx_valid;
        (r.response ? rp.peer_op_chan_given : cp.peer_op_chan_given) = r.peer_op;
        p2p_op_chan_rec& po = r.response ? rp.peer_op_chan : cp.peer_op_chan;
        po.reg_class = r.peer_op_class;
        po.channel = r.peer_op_chan;
        if (r.peer_list) {
            tx->peer_chan_list_valid = 1;
            tx->peer_chan_list = list_of(r.peer);
            // The check works from a ready-made intersection, so this comes after both lists are
            // set. A peer offering {2, 3} shares nothing with {1, 6, 11} and leaves it empty,
            // which leads to status 7.
            p2p_chan_list_intersect(&prot->chan_list, &tx->peer_chan_list, &tx->intersect_chan_list);
        }
        int changed = 0;
        const p2p_chan_list* list = nullptr;
        // No row expects 0xEE, so an output left unwritten fails the test. The client Response row
        // thereby proves that 0/0 is actually stored.
        uint8_t cls = 0xEE, chan = 0xEE;
        p2p_prot_check_and_set_chan_info(prot, tx, r.response, &changed, &list, &cls, &chan);
        const uint32_t status = r.response ? rp.status : cp.status;
        EXPECT_EQ(r.want_status, status);
        // The changed flag must be set exactly when the status differs from the one passed in: 0
        // to 7 sets it, a kept 9 does not.
        EXPECT_EQ(r.status != r.want_status, changed != 0);
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(r.want_list.empty() ? own : r.want_list, classes_of(*list));
        EXPECT_EQ(r.want_class, cls);
        EXPECT_EQ(r.want_chan, chan);
        // The request belongs to the test. It is freed only after the comparisons, since the
        // returned list may lie inside it.
        OS_FREE(ieee80211_ic_mem(ic()), tx);
    }
}

// A peer's country string and how its channel list is expected to be received.
struct CountryRow {
    const char* name;
    uint8_t country[3];
    int valid_frame;       // frame_valid after
    int has_list;
};

TEST_F(P2pChan, APeersChannelListAndItsCountry)
{
    create();
    prot->country[0] = 'X';
    prot->country[1] = 'X';
    // Only a foreign country whose third byte is 0x20 costs the peer its list. The frame itself
    // stays valid, so the two flags are checked separately.
    const CountryRow rows[] = {
        {"same country", {'X', 'X', 0x20}, 1, 1},
        {"another country, global classes", {'U', 'S', 0x04}, 1, 1},
        {"another country ending 0x20", {'U', 'S', 0x20}, 1, 0},
    };
    for (const auto& r : rows) {
        // Three country bytes, then class 81, a count of 2, and channels 1 and 6.
        const uint8_t body[] = {r.country[0], r.country[1], r.country[2], 81, 2, 1, 6};
        ieee80211_p2p_rx_context ctx{};
        ctx.frame_valid = 1;
        ctx.msg.channel_list = body;
        ctx.msg.channel_list_len = sizeof(body);
        proc_channel_list_attrib(prot, &ctx);
        EXPECT_EQ(r.valid_frame, (int)ctx.frame_valid) << r.name;
        EXPECT_EQ(r.has_list, (int)ctx.has_chan_list) << r.name;
        // The channels are parsed even when the list is not accepted, so has_chan_list, not the
        // content, tells whether the list may be used.
        EXPECT_EQ(Classes({{81, {1, 6}}}), classes_of(ctx.chan_list)) << r.name;
    }
    // A class claiming more channels than the attribute holds: the frame is invalid.
    const uint8_t bad[] = {'X', 'X', 0x04, 81, 5, 1, 6};
    ieee80211_p2p_rx_context ctx{};
    ctx.frame_valid = 1;
    // Preset to 1 so that the check below shows the flag being cleared, not merely left at 0.
    ctx.has_chan_list = 1;
    ctx.msg.channel_list = bad;
    ctx.msg.channel_list_len = sizeof(bad);
    proc_channel_list_attrib(prot, &ctx);
    EXPECT_EQ(0u, ctx.frame_valid);
    EXPECT_EQ(0u, ctx.has_chan_list);
}

TEST_F(P2pChan, RandomListenPeriodsAre102_204Or307ms)
{
    create();
    std::set<uint32_t> seen;
    // Enough draws to meet all three values: if they are equally likely, one given value stays
    // away with a chance of (2/3)^60, about 3 in 10^11.
    for (int i = 0; i < 60; i++) {
        // Duration 0 asks for a random period.
        ASSERT_EQ(0, p2p_prot_request_listen_scan(prot, 0));
        EXPECT_EQ(2437, prot->scan_ctx.on_chan_freq) << "the own listen channel";
        seen.insert(prot->scan_ctx.on_chan_duration_ms);
        // Each period is cancelled and given time to wind down before the next request, so the
        // draws do not overlap.
        p2p_prot_cancel_set_channel(prot);
        run(2);
    }
    // These are 100, 200 and 300 time units of 1.024 ms, that is 102.4, 204.8 and 307.2 ms with
    // the fraction dropped.
    EXPECT_EQ(std::set<uint32_t>({102, 204, 307}), seen);
    ASSERT_EQ(0, p2p_prot_request_listen_scan(prot, 150));
    EXPECT_EQ(150u, prot->scan_ctx.on_chan_duration_ms) << "a given duration is kept";
    p2p_prot_cancel_set_channel(prot);
    run(5);
}

TEST_F(P2pChan, EachListenRebuildsTheProbeResponseElement)
{
    create();
    // Asks for the length first, then has the elements written into a buffer of that size. The
    // bytes become a string built from iterators, so zero bytes do not cut the search short.
    auto probe_resp_ie = [&] {
        std::vector<uint8_t> out(ieee80211_app_ies_len(prot->vap, IEEE80211_FRAME_TYPE_PROBERESP));
        ieee80211_add_app_ies(prot->vap, IEEE80211_FRAME_TYPE_PROBERESP, out.data());
        return std::string(out.begin(), out.end());
    };
    uint8_t name[] = "first";
    // The length 5 leaves out the terminating zero.
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 5));
    ASSERT_EQ(0, p2p_prot_request_listen_scan(prot, 100));
    EXPECT_NE(std::string::npos, probe_resp_ie().find("first"));
    p2p_prot_cancel_set_channel(prot);
    run(5);
    uint8_t name2[] = "second";
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name2, 6));
    // Setting the name only stores it; the element on the vap keeps the old one until the next
    // listen request builds it again.
    EXPECT_NE(std::string::npos, probe_resp_ie().find("first")) << "not before the next period";
    ASSERT_EQ(0, p2p_prot_request_listen_scan(prot, 100));
    EXPECT_NE(std::string::npos, probe_resp_ie().find("second"));
    p2p_prot_cancel_set_channel(prot);
    run(5);
}

TEST_F(P2pChan, CancellingWithNothingOutstandingChangesNothing)
{
    create();
    // A copy by value, so the later comparison is against the state before the cancel.
    const p2p_prot_scan_ctx before = prot->scan_ctx;
    p2p_prot_cancel_set_channel(prot);
    EXPECT_EQ(before.cancel_set_chan_pending, prot->scan_ctx.cancel_set_chan_pending);
    EXPECT_EQ(before.cancel_set_chan_id, prot->scan_ctx.cancel_set_chan_id);
    ASSERT_EQ(0, p2p_prot_request_listen_scan(prot, 100));
    p2p_prot_cancel_set_channel(prot);
    // Checked before run() lets any completion through: the cancel at once records the id of the
    // outstanding request, marks itself pending and withdraws the requested flag.
    EXPECT_EQ(1u, prot->scan_ctx.cancel_set_chan_pending);
    EXPECT_EQ(prot->scan_ctx.set_chan_req_id, prot->scan_ctx.cancel_set_chan_id);
    EXPECT_EQ(0u, prot->scan_ctx.set_chan_requested);
    run(5);
}

}  // namespace
}  // namespace umac_test
