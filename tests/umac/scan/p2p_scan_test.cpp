// The Wi-Fi Direct protocol's scans through the real scanner: the record
// each scan type fills, the partial slices, LISTEN and unknown types,
// cancellation and the recognition of a cancelled scan's end.
#include <gtest/gtest.h>

#include <vector>

#include "tests/umac/scan/scan_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_scan.h"

namespace umac_test {
namespace {

// Each test acts as the owner of ctx: it sets the channel tables and options, makes a request,
// then reads back the filled record, the request id and the outstanding marks.
class P2pProtScan : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        ctx.vap = vap_;
        ctx.scan_requestor = requestor_;
        ctx.social_chans[0] = 1;
        ctx.social_chans[1] = 6;
        ctx.social_chans[2] = 11;
        // The memcpy copies raw bytes, so the element type has to match that of scan_chans and the
        // count has to match num_scan_chans. Sixteen is no multiple of seven, which gives the
        // partial scan a short last slice.
        const uint32_t chans[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 149};
        ctx.num_scan_chans = 16;
        memcpy(ctx.scan_chans, chans, sizeof(chans));
        ctx.find_dev_chan = 2437;
        // The listen and operating channels differ, so a test can tell which of the two was
        // appended to a slice.
        ic()->ic_p2p_listen_chan = 6;
        ic()->ic_p2p_op_chan = 11;
    }
    std::vector<uint32_t> channels() const
    {
        return std::vector<uint32_t>(ctx.scan_params.chan_list,
                                     ctx.scan_params.chan_list + ctx.scan_params.num_channels);
    }
    // Zeroed for each test, so partial_scan_num and skip_listen_chan start at 0, which gives
    // slices of seven channels plus the listen channel.
    p2p_prot_scan_ctx ctx{};
};

struct ScanRecordCase {
    int type;
    int short_dwell, force_legacy;
    uint32_t flags;
    // Each dwell value is checked against both the minimum and the maximum field of the record.
    int32_t active, passive, repeat;
    std::vector<uint32_t> chans;
};

TEST_F(P2pProtScan, EachTypeFillsItsRecord)
{
    // The two FULL rows differ in both options at once: together they add 0x80 to the flags and
    // cut the active dwell from 110 to 20, while the passive dwell stays at 110. The PARTIAL row
    // lists 6 twice, once from its slice and once as the listen channel.
    const ScanRecordCase cases[] = {
        {P2P_PROT_SCAN_TYPE_SOCIAL, 0, 0, 0x2AE, 20, 20, 0, {1, 6, 11}},
        {P2P_PROT_SCAN_TYPE_FIND_DEV, 0, 0, 0x2AE, 40, 110, 20, {2437}},
        {P2P_PROT_SCAN_TYPE_FULL, 0, 0, 0x22E, 110, 110, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 149}},
        {P2P_PROT_SCAN_TYPE_FULL, 1, 1, 0x2AE, 20, 110, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 36, 40, 44, 48, 149}},
        {P2P_PROT_SCAN_TYPE_PARTIAL, 0, 0, 0x22E, 110, 110, 15, {1, 2, 3, 4, 5, 6, 7, 6}},
    };
    for (const ScanRecordCase& c : cases) {
        ctx.short_dwell = c.short_dwell;
        ctx.force_legacy = c.force_legacy;
        // A partial request starts from this index, so it is cleared to make the slice begin at
        // channel 1.
        ctx.partial_scan_index = 0;
        ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, c.type, nullptr)) << c.type;
        const ieee80211_scan_params& p = ctx.scan_params;
        EXPECT_EQ(c.flags, p.flags) << c.type;
        EXPECT_EQ(IEEE80211_SCAN_FOREGROUND, p.type);
        EXPECT_EQ(c.active, p.min_dwell_time_active) << c.type;
        EXPECT_EQ(c.active, p.max_dwell_time_active) << c.type;
        EXPECT_EQ(c.passive, p.min_dwell_time_passive) << c.type;
        EXPECT_EQ(c.passive, p.max_dwell_time_passive) << c.type;
        EXPECT_EQ(c.repeat, p.repeat_probe_time) << c.type;
        EXPECT_EQ(250, p.max_offchannel_time);
        EXPECT_EQ(10, p.idle_time);
        EXPECT_EQ(0, p.multiple_ports_active) << "no other vap is up";
        EXPECT_EQ(50, p.min_rest_time);
        EXPECT_EQ(500, p.max_rest_time);
        EXPECT_EQ(50000, p.max_scan_time);
        EXPECT_EQ(3, p.max_offchan_retries);
        EXPECT_EQ(c.chans, channels()) << c.type;
        EXPECT_EQ(1, ctx.scan_requested);
        struct ieee80211_scan_request_info info;
        EXPECT_EQ(0, wlan_scan_get_request_info(vap_, ctx.request_id, &info)) << "the scanner holds it";
        ASSERT_EQ(0, ieee80211_p2p_prot_cancel_scan(&ctx));
        // The test reports the end itself. The match uses up the cancel mark, so the next row
        // starts without one.
        EXPECT_EQ(1, event_scan_end_from_cancel_scan(&ctx, ctx.request_id));
        run(2000);
    }
}

TEST_F(P2pProtScan, PartialScanWalksTheChannelsInSlicesWithTheListenChannel)
{
    std::vector<std::vector<uint32_t>> slices;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_PARTIAL, nullptr));
        // Copied at once, because the next request refills ctx.scan_params.
        slices.push_back(channels());
        ieee80211_p2p_prot_cancel_scan(&ctx);
        run(2000);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 6}), slices[0]);
    EXPECT_EQ((std::vector<uint32_t>{8, 9, 10, 11, 36, 40, 44, 6}), slices[1]);
    EXPECT_EQ((std::vector<uint32_t>{48, 149, 6}), slices[2]);
    // The index goes 0, 7, 14, 16 and stays at the channel count instead of wrapping.
    EXPECT_EQ(16u, ctx.partial_scan_index) << "the owner resets the index";
    // A smaller step, no listen channel; a client vap adds the operating channel.
    ctx.partial_scan_index = 0;
    ctx.partial_scan_num = 3;
    ctx.skip_listen_chan = 1;
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_PARTIAL, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), channels());
    ieee80211_p2p_prot_cancel_scan(&ctx);
    run(2000);
    // The index stands at 3 after the last slice, so 4, 5 and 6 follow. The operating channel 11
    // is appended even though skip_listen_chan is set.
    vap_->iv_create_flags |= IEEE80211_P2PCLI_VAP;
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_PARTIAL, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 6, 11}), channels());
    vap_->iv_create_flags &= ~IEEE80211_P2PCLI_VAP;
}

TEST_F(P2pProtScan, ListenAndUnknownTypesStartNothing)
{
    // LISTEN returns 0 just as a started scan does, so the return value alone doesn't prove that a
    // scan is outstanding; scan_requested does.
    EXPECT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_LISTEN, nullptr));
    EXPECT_EQ((int)0xC0000001, ieee80211_p2p_prot_request_scan(&ctx, 6, nullptr));
    EXPECT_EQ((int)0xC0000001, ieee80211_p2p_prot_request_scan(&ctx, 0, nullptr));
    EXPECT_EQ(0, ctx.scan_requested);
    run(500);
    EXPECT_TRUE(all_names().empty());
    // Cancelling with nothing outstanding succeeds but sets no cancel mark, so no later scan end
    // can be taken for a cancelled one.
    EXPECT_EQ(0, ieee80211_p2p_prot_cancel_scan(&ctx)) << "nothing to cancel";
    EXPECT_EQ(0, ctx.cancel_scan_requested);
}

TEST_F(P2pProtScan, AdjustSeesTheRecordAndSetsThePriority)
{
    // Static locals can be used without a capture, which keeps the lambda convertible to a plain
    // function pointer.
    static int seen_type;
    static int32_t seen_priority;
    auto adjust = [](ieee80211_scan_params* p, int type, int32_t* priority) {
        seen_type = type;
        seen_priority = *priority;
        p->max_offchannel_time = 100;
        *priority = 4;
    };
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_SOCIAL, adjust));
    EXPECT_EQ(P2P_PROT_SCAN_TYPE_SOCIAL, seen_type);
    EXPECT_EQ(2, seen_priority);
    struct ieee80211_scan_request_info info;
    // Reading the request back from the scanner shows that the callback ran before the scan was
    // handed over: 100 replaces the usual 250 and priority 4 replaces 2.
    ASSERT_EQ(0, wlan_scan_get_request_info(vap_, ctx.request_id, &info));
    EXPECT_EQ(4, info.priority);
    EXPECT_EQ(100, info.max_offchannel_time);
}

TEST_F(P2pProtScan, SocialScanVisitsTheSocialChannelsAndCompletes)
{
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr));
    run(3000);
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437, 2462}), visited(ctx.request_id));
    EXPECT_NE(nullptr, find(ctx.request_id, IEEE80211_SCAN_COMPLETED));
}

TEST_F(P2pProtScan, CancelledScanEndIsRecognisedOnce)
{
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_FULL, nullptr));
    const uint32_t id = ctx.request_id;
    // Sixteen channels with a dwell of 110 take far longer than this, so the cancel arrives in the
    // middle of the scan.
    run(150);
    ASSERT_EQ(0, ieee80211_p2p_prot_cancel_scan(&ctx));
    EXPECT_EQ(0, ctx.scan_requested);
    EXPECT_EQ(1, ctx.cancel_scan_requested);
    run(2000);
    ASSERT_NE(nullptr, find(id, IEEE80211_SCAN_COMPLETED));
    // A cancelled scan also ends with COMPLETED; the reason is what sets it apart from one that
    // ran to its end.
    EXPECT_EQ((uint32_t)IEEE80211_REASON_CANCELLED, reason(id, IEEE80211_SCAN_COMPLETED));
    // The order of these three calls matters: a foreign id must leave the mark in place, the right
    // id then matches and uses it up, and a repeat finds nothing.
    EXPECT_EQ(0, event_scan_end_from_cancel_scan(&ctx, id + 1)) << "another scan's end";
    EXPECT_EQ(1, event_scan_end_from_cancel_scan(&ctx, id));
    EXPECT_EQ(0, event_scan_end_from_cancel_scan(&ctx, id)) << "a second end with the same id";
}

TEST_F(P2pProtScan, ScannerRefusalIsReturnedAndNothingIsOutstanding)
{
    ctx.scan_requested = 1;   // a stale mark is only reported and cleared
    // The callback runs after the record is filled, so it can slip in a priority that the scanner
    // rejects. The scanner's error comes back unchanged.
    auto bad_priority = [](ieee80211_scan_params*, int, int32_t* priority) { *priority = 99; };
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_p2p_prot_request_scan(&ctx, P2P_PROT_SCAN_TYPE_FIND_DEV, bad_priority));
    EXPECT_EQ(0, ctx.scan_requested);
    run(500);
    EXPECT_TRUE(all_names().empty());
}

}  // namespace
}  // namespace umac_test
