// Power-save and U-APSD receive handling: the receive callbacks (slots 30
// and 35), the QoS Null and end-of-service-period callbacks (31-34) and the
// per-node pause steps of the pause-control methods.
#include <array>
#include <cstring>
#include <vector>

#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/adapter/kel_adapter_internal.h"
#include "umac/adapter/kel_pwrsave.h"

namespace adapter_test {
namespace {

using Args = std::vector<uint64_t>;

// Bits of the second frame control byte, so they are passed as fc1 and can be ORed: kPm | kRetry
// gives 0x18.
constexpr uint8_t kPm = 0x10;
constexpr uint8_t kRetry = 0x08;
// With this index the receive path finds the node by the transmitter address, which frame() sets
// to sta's address.
constexpr uint16_t kNoKey = 255;

// Gives a test one attached radio with an access point and a U-APSD station on it. Frames built by
// frame() go through the device layer's callback table as if received, and the effect is read from
// the node's flags and counters, the recorded device calls and the recorded TIM changes.
class PowerSaveRx : public AdapterTest {
protected:
    // The order matters: the radio must be attached before a vap can be created on it, and the vap
    // must exist before it can be given nodes.
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
        ap = create_vap(IEEE80211_M_HOSTAP);
        give_bss_node(ap);
        sta = add_node(ap, 1);
        sta->ni_flags |= IEEE80211_NODE_UAPSD;
        // One bit per access category, so 0x0F makes all four delivery-enabled. The TIM test
        // lowers it to 0x07 to leave one category out.
        sta->ni_uapsd = 0x0F;
        sta->ni_uapsd_maxsp = 2;
        for (uint8_t& t : sta->ni_uapsd_trigena)
            t = 1;
        // Replaces the vap's TIM method with the recorder. The list behind it is static and
        // outlives a test, so entries left by an earlier test have to be dropped here.
        ap->iv_set_tim = record_tim;
        tims().clear();
    }
    // Drops the reference taken by add_node() while the radio still exists, then lets the base
    // class take the radio down.
    void TearDown() override
    {
        ieee80211_node_unref(sta);
        AdapterTest::TearDown();
    }

    // A frame header from the station: frame control, sequence control and
    // the QoS control's TID.
    std::array<uint8_t, 26> frame(uint8_t fc0, uint8_t fc1, uint16_t seq = 0x10, uint8_t tid = 0)
    {
        // A three-address header of 24 bytes followed by the two-byte QoS control. Addresses 1 and
        // 3 are the access point and address 2 is the station. For frame types without QoS control
        // the last two bytes have no meaning to the receiver.
        std::array<uint8_t, 26> h{};
        h[0] = fc0;
        h[1] = fc1;
        std::memcpy(&h[4], ap->iv_myaddr, 6);
        std::memcpy(&h[10], sta->ni_macaddr, 6);
        std::memcpy(&h[16], ap->iv_myaddr, 6);
        // Sequence control goes out low byte first: 0x120 becomes 0x20, 0x01. Its low four bits
        // are the fragment number, so 0x120 is sequence number 0x12, fragment 0.
        h[22] = (uint8_t)seq;
        h[23] = (uint8_t)(seq >> 8);
        h[24] = tid;
        return h;
    }
    void hook(const std::array<uint8_t, 26>& h, uint16_t keyix = kNoKey)
    {
        dev().cb->rx_frame_hook(dev().upper, h.data(), keyix, 0);
    }
    // Puts the station to sleep with a frame that is not itself a trigger, then forgets the
    // recorded calls so that later counts start at zero. The node's own statistics are not reset:
    // sleeps is already 1 afterwards.
    void asleep()
    {
        hook(frame(0x48, kPm));   // null data with the power-management bit
        dev().calls.clear();
    }
    // The device layer's pointer for sta, in the integer form in which recorded arguments are
    // kept.
    uint64_t an() const { return (uint64_t)(uintptr_t)KEL_NODE(sta)->an; }

    // Function-local static because record_tim() is installed as a plain function pointer and gets
    // no fixture to write into.
    static std::vector<std::pair<ieee80211_node*, int>>& tims()
    {
        static std::vector<std::pair<ieee80211_node*, int>> t;
        return t;
    }
    static void record_tim(ieee80211_node* ni, int set) { tims().emplace_back(ni, set); }

    ieee80211_vap* ap = nullptr;
    ieee80211_node* sta = nullptr;
};

// The second frame finds the station already asleep, so it is no transition and the sleep counter
// stays at 1.
TEST_F(PowerSaveRx, PowerManagementBitPutsTheStationToSleepOnce)
{
    hook(frame(0x48, kPm));
    hook(frame(0x48, kPm));
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.sleeps);
    // Falling asleep resets the last trigger sequence of the categories to 0xFFFF, which no frame
    // built here carries, so the first trigger of a new sleep cannot be taken for a duplicate.
    for (uint16_t s : sta->ni_uapsd_last_trigseq)
        EXPECT_EQ(0xFFFF, s);
    EXPECT_EQ(0u, dev().count("process_uapsd_trigger"));
}

// Waking uses the same device call as a trigger. The arguments tell them apart: 100 frames and a
// final 1 here, against 2 and a final 0 for a trigger.
TEST_F(PowerSaveRx, WakingReleasesEveryHeldFrame)
{
    asleep();
    hook(frame(0x48, 0));
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.wakes);
    ASSERT_EQ(1u, dev().count("process_uapsd_trigger"));
    EXPECT_EQ((Args{an(), 100, 0, 1}), args_of("process_uapsd_trigger")[0]);
}

// TID 5 belongs to category 2, so the sequence 0x120 is remembered in slot 2. A duplicate needs
// both the retry bit and that same sequence.
TEST_F(PowerSaveRx, TriggerStartsOneServicePeriodAndARetryOfItIsADuplicate)
{
    asleep();
    hook(frame(0x88, kPm, 0x120, 5));
    ASSERT_EQ(1u, dev().count("process_uapsd_trigger"));
    EXPECT_EQ((Args{an(), 2, 2, 0}), args_of("process_uapsd_trigger")[0]);
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SP);
    EXPECT_EQ(0x120, sta->ni_uapsd_last_trigseq[2]);

    // The service period ends; the station repeats the same trigger.
    sta->ni_flags &= ~IEEE80211_NODE_UAPSD_SP;
    // Retry bit and sequence both match, so the duplicate counter rises and the device call count
    // stays at 1. No service period is opened, which lets the next frame through.
    hook(frame(0x88, kPm | kRetry, 0x120, 5));
    EXPECT_EQ(1u, sta->ni_uapsd_stats.dup_triggers);
    EXPECT_EQ(1u, dev().count("process_uapsd_trigger"));
    // A retried frame with a new sequence number is a trigger.
    hook(frame(0x88, kPm | kRetry, 0x130, 5));
    // The first trigger and the one with sequence 0x130 make two. The duplicate in between is not
    // counted here.
    EXPECT_EQ(2u, sta->ni_uapsd_stats.triggers);
}

// The first QoS Null opens a service period that nothing ends, so both later frames arrive inside
// it. Only one of them reaches the ignored counter, because the two entry points test the flag at
// different stages.
TEST_F(PowerSaveRx, TriggerInsideAServicePeriodIsIgnored)
{
    asleep();
    hook(frame(0xC8, kPm, 0x20, 0));
    // The receive hook skips a node in a service period; the split update's
    // trigger test counts it.
    dev().cb->rx_frame_hook(dev().upper, frame(0xC8, kPm, 0x30, 0).data(), kNoKey, 0);
    // The fourth argument selects the test to run: 1 is the trigger test, 0 the sleep test.
    dev().cb->pwrsave_rx_update(dev().upper, frame(0xC8, kPm, 0x30, 0).data(), kNoKey, 1, 0);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.triggers);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.ignored_triggers);
    EXPECT_EQ(1u, dev().count("process_uapsd_trigger"));
}

// A frame type and TID with the category index expected from them. TIDs 0 and 3 give 0, 1 and 2
// give 1, 4 and 5 give 2, 6 and 7 give 3.
struct TidCase {
    uint8_t fc0;
    uint8_t tid;
    uint32_t ac;
};
class TriggerCategory : public PowerSaveRx, public ::testing::WithParamInterface<TidCase> {};

TEST_P(TriggerCategory, TidSelectsTheAccessCategory)
{
    asleep();
    hook(frame(GetParam().fc0, kPm, 0x40, GetParam().tid));
    ASSERT_EQ(1u, dev().count("process_uapsd_trigger"));
    // The category is the third argument of the device call.
    EXPECT_EQ(GetParam().ac, args_of("process_uapsd_trigger")[0][2]);
}

INSTANTIATE_TEST_SUITE_P(Tids, TriggerCategory,
                         ::testing::Values(TidCase{0x88, 7, 3}, TidCase{0x88, 3, 0}, TidCase{0x88, 1, 1},
                                           TidCase{0x88, 2, 1}, TidCase{0x88, 4, 2}, TidCase{0xC8, 5, 2},
                                           TidCase{0xC8, 6, 3}, TidCase{0x88, 0, 0}));

// Each case breaks one condition for a trigger: the frame must be QoS data or QoS Null, its
// category trigger-enabled and the station asleep.
struct NoTriggerCase {
    const char* desc;
    uint8_t fc0;
    int trigena;      // trigger-enabled flag of the frame's category
    bool awake;
};
class NoTrigger : public PowerSaveRx, public ::testing::WithParamInterface<NoTriggerCase> {};

TEST_P(NoTrigger, FrameStartsNoServicePeriod)
{
    const NoTriggerCase& c = GetParam();
    // Index 0 because the frame below carries TID 0, which maps to category 0.
    sta->ni_uapsd_trigena[0] = (uint8_t)c.trigena;
    if (!c.awake)
        asleep();
    // An awake station sends with the power-management bit clear. Setting it would put the station
    // to sleep first and so test a different case.
    hook(frame(c.fc0, c.awake ? 0 : kPm, 0x50, 0));
    EXPECT_EQ(0u, dev().count("process_uapsd_trigger")) << c.desc;
    EXPECT_EQ(0u, sta->ni_uapsd_stats.triggers) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoTrigger,
                         ::testing::Values(NoTriggerCase{"plain data", 0x08, 1, false},
                                           NoTriggerCase{"null data", 0x48, 1, false},
                                           NoTriggerCase{"management", 0x80, 1, false},
                                           NoTriggerCase{"category not trigger-enabled", 0x88, 0, false},
                                           NoTriggerCase{"station awake", 0x88, 1, true}));

// Three triggers with different sequence numbers, so none is dropped as a duplicate. The
// service-period flag is cleared by hand before the second and third, since otherwise the receive
// hook would skip the node.
TEST_F(PowerSaveRx, EmptyQueueAfterATriggerClearsTheTimOnlyForAFullyDeliveryEnabledStation)
{
    asleep();
    table().uapsd_depth = 0;
    hook(frame(0x88, kPm, 0x60, 0));
    // With nothing held after the trigger, the TIM bit is cleared once for this station.
    ASSERT_EQ((std::vector<std::pair<ieee80211_node*, int>>{{sta, 0}}), tims());

    tims().clear();
    sta->ni_flags &= ~IEEE80211_NODE_UAPSD_SP;
    sta->ni_uapsd = 0x07;
    hook(frame(0x88, kPm, 0x70, 0));
    EXPECT_TRUE(tims().empty()) << "not every category delivery-enabled";

    sta->ni_flags &= ~IEEE80211_NODE_UAPSD_SP;
    sta->ni_uapsd = 0x0F;
    table().uapsd_depth = 3;
    hook(frame(0x88, kPm, 0x80, 0));
    EXPECT_TRUE(tims().empty()) << "frames still held";
}

TEST_F(PowerSaveRx, NodeWithoutUapsdOrInAServicePeriodIsLeftAlone)
{
    sta->ni_flags &= ~IEEE80211_NODE_UAPSD;
    hook(frame(0x48, kPm));
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    // U-APSD is switched back on together with the service period, so the second check can fail
    // only on the service-period condition.
    sta->ni_flags |= IEEE80211_NODE_UAPSD | IEEE80211_NODE_UAPSD_SP;
    hook(frame(0x48, kPm));
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
}

// The frames carry sta's address while map slot 9 names the other node. Which of the two falls
// asleep therefore shows which lookup was used.
TEST_F(PowerSaveRx, KeyIndexFindsTheNodeAndIndexesOutsideTheMapFallBackToTheAddress)
{
    ieee80211_node* other = add_node(ap, 2);
    other->ni_flags |= IEEE80211_NODE_UAPSD;
    // The map entry owns a reference of its own, besides the one from add_node(). Both are dropped
    // at the end, and the slot is emptied so that it does not keep a stale pointer for the
    // teardown.
    kr()->keyix_node[9] = ieee80211_node_addref(other);
    hook(frame(0x48, kPm), 9);
    EXPECT_TRUE(other->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    hook(frame(0x48, kPm), 200);   // beyond the map: the transmitter address decides
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    ieee80211_node_unref(kr()->keyix_node[9]);
    kr()->keyix_node[9] = nullptr;
    ieee80211_node_unref(other);
}

// The same frame would both put the station to sleep and, once asleep, act as a trigger. Running
// the two tests separately shows that neither does the other's work.
TEST_F(PowerSaveRx, SplitUpdateRunsOneTestAndSkipsAPausedNode)
{
    dev().cb->pwrsave_rx_update(dev().upper, frame(0x88, kPm, 0x10, 0).data(), kNoKey, 1, 0);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP) << "the trigger test alone";
    dev().cb->pwrsave_rx_update(dev().upper, frame(0x88, kPm, 0x10, 0).data(), kNoKey, 0, 0);
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
    EXPECT_EQ(0u, sta->ni_uapsd_stats.triggers) << "the sleep test alone";

    sta->ni_flags |= IEEE80211_NODE_LMAC_PAUSED;
    // The power-management bit is clear, so this frame would normally wake the station. The pause
    // flag keeps it asleep.
    dev().cb->pwrsave_rx_update(dev().upper, frame(0x88, 0, 0x10, 0).data(), kNoKey, 0, 0);
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SLEEP);
}

// Follows one QoS Null through its life: allocate, fill for a node, report as sent, complete.
// Filling takes a node reference and completing gives it back, so the two calls must be paired.
TEST_F(PowerSaveRx, QosNullBufferCarriesTheFrameAndHoldsTheNode)
{
    wbuf* buf = dev().cb->uapsd_alloc_qosnull(dev().upper);
    ASSERT_NE(nullptr, buf);
    const int32_t refs = sta->ni_refcnt;
    ASSERT_EQ(buf, dev().cb->uapsd_get_qosnull(sta, buf, 3));
    EXPECT_EQ(refs + 1, sta->ni_refcnt);
    EXPECT_EQ(0xC8, buf->data[0]);
    EXPECT_EQ(0, std::memcmp(buf->data + 4, sta->ni_macaddr, 6));
    // Category 3 is sent with TID 6, and the end-of-service-period bit is 0x10: 0x06 | 0x10 =
    // 0x16.
    EXPECT_EQ(0x16, buf->data[24]) << "a voice TID with the end of the service period";

    sta->ni_flags |= IEEE80211_NODE_UAPSD_SP;
    // The last argument is the transmit status: 0 for sent, anything like the 1 below for failed.
    // Both end the service period, since the station must not be left in it, but a failure leaves
    // eosp_sent alone.
    dev().cb->uapsd_frame_out(sta, buf, 0);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SP);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.eosp_sent);
    sta->ni_flags |= IEEE80211_NODE_UAPSD_SP;
    dev().cb->uapsd_frame_out(sta, buf, 1);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SP);
    EXPECT_EQ(1u, sta->ni_uapsd_stats.eosp_sent) << "a failed frame is not counted";

    // Without the end-of-service-period bit the period goes on.
    buf->data[24] = 0x06;
    sta->ni_flags |= IEEE80211_NODE_UAPSD_SP;
    dev().cb->uapsd_frame_out(sta, buf, 0);
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_UAPSD_SP);

    // Releases the node but not the buffer, which the next lines still have to complete.
    dev().cb->uapsd_qosnull_complete(sta, buf);
    EXPECT_EQ(refs, sta->ni_refcnt);
    MpWbufComplete(ic()->ic_osdev, buf);
}

/* ---- pause control ---------------------------------------------------------------------------- */

TEST_F(PowerSaveRx, PauseMarksTheNodeEndsItsServicePeriodAndForwards)
{
    // Start inside a service period, so that the pause has one to end.
    sta->ni_flags |= IEEE80211_NODE_UAPSD_SP;
    ASSERT_EQ(0, ic()->ic_vap_lmac_pause_control(ic(), ap, 1));
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_LMAC_PAUSED);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_UAPSD_SP);
    EXPECT_EQ(1, sta->ni_lmac_pause_count);
    bool forwarded = false;
    // The access point's other nodes may be forwarded too, so the loop looks for one matching call
    // instead of comparing the whole list.
    for (const Args& a : args_of("node_pause_control"))
        forwarded |= a == Args{an(), 1};
    EXPECT_TRUE(forwarded);

    ic()->ic_vap_lmac_pause_control(ic(), ap, 0);
    EXPECT_FALSE(sta->ni_flags & IEEE80211_NODE_LMAC_PAUSED);
    EXPECT_EQ(0, sta->ni_lmac_pause_count);
}

// An unmatched resume must not push the pause count below zero or reach the device, or a later
// pause would be out of balance.
TEST_F(PowerSaveRx, ResumeWithoutAPauseIsIgnored)
{
    // Debug output has to be on before the call, or the message checked at the end would not be
    // printed.
    enable_debug(IEEE80211_MSG_DEBUG);
    ic()->ic_vap_lmac_pause_control(ic(), ap, 0);
    EXPECT_EQ(0u, dev().count("node_pause_control"));
    EXPECT_EQ(0, sta->ni_lmac_pause_count);
    EXPECT_TRUE(dev().printed("[Ignore][unpause]"));
}

// Two access points with a station each. The filter vap is the first one, so the second one's
// station must appear in neither the flags nor the recorded calls.
TEST_F(PowerSaveRx, PauseStepsReachOnlyTheFilterVapsNodes)
{
    ieee80211_vap* other = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(nullptr, other);
    give_bss_node(other);
    ieee80211_node* stranger = add_node(other, 9);
    ic()->ic_vap_lmac_pause_control(ic(), ap, 1);
    // The trailing 1 and 7 are passed through to the device behind the node pointer, giving {an,
    // 1, 7}.
    ic()->ic_vap_nodes_pause_control(ic(), ap, 1, 7);
    EXPECT_TRUE(sta->ni_flags & IEEE80211_NODE_LMAC_PAUSED);
    EXPECT_FALSE(stranger->ni_flags & IEEE80211_NODE_LMAC_PAUSED);
    const uint64_t stranger_an = (uint64_t)(uintptr_t)KEL_NODE(stranger)->an;
    for (const Args& a : args_of("node_pause_control"))
        EXPECT_NE(stranger_an, a[0]);
    bool traffic = false;
    for (const Args& a : args_of("vap_traffic_pause_control")) {
        EXPECT_NE(stranger_an, a[0]);
        traffic |= a == Args{an(), 1, 7};
    }
    EXPECT_TRUE(traffic);

    // No filter: every node.
    ic()->ic_vap_lmac_pause_control(ic(), nullptr, 1);
    EXPECT_TRUE(stranger->ni_flags & IEEE80211_NODE_LMAC_PAUSED);
    // Pauses nest: one came through the filter and one without it, so two resumes are needed
    // before this node runs again.
    EXPECT_EQ(2, sta->ni_lmac_pause_count);
    ieee80211_node_unref(stranger);
}

}  // namespace
}  // namespace adapter_test
