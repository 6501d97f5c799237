// The send path: order, queueing, refusals and the frame rules.
#include <gtest/gtest.h>

#include "ndis/mp_main.h"
#include "platform/sim_control.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "tests/ndis/data_path_fixture.h"

namespace ndis_test {
namespace {

using SendPath = DataPathTest;

// Builds n plain data frames with EtherType 0x0800 whose second payload byte is the frame's index,
// so a test can tell from what reached the vap which frame it was. The index restarts at 0 with
// each call and is cut to 8 bits, so it identifies frames only within one call of at most 256.
std::vector<host::SendFrame> frames(int n)
{
    std::vector<host::SendFrame> out;
    for (int i = 0; i < n; i++)
        out.push_back(frame_of(data_frame(0x01, 0x0800, {0x45, (uint8_t)i, 0, 0})));
    return out;
}

// Reads back the index that frames() wrote: 24 bytes of three-address header and 8 of LLC/SNAP put
// the payload at offset 32, and its second byte at 33. A head too short to hold that byte gives
// 0xFF, which shows up as a mismatch instead of a read past the vector.
std::vector<uint8_t> seconds_of(const std::vector<kel_fake::VapSendCall>& calls)
{
    std::vector<uint8_t> out;
    for (const auto& c : calls)
        out.push_back(c.head.size() > 33 ? c.head[33] : 0xFF);
    return out;
}

TEST_F(SendPath, AChainReachesTheVapInOrderAndCompletesOnceWithTheDispatchFlag)
{
    up();
    path().send(frames(3));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), seconds_of(vs().calls));
    EXPECT_EQ(3u, path().outstanding_sends());
    // The vap holds the three buffers until here. Releasing them together with status 0 is what
    // lets one pass gather the three NBLs into a single completion call.
    complete_held(0);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), completed_ids());
    EXPECT_EQ(1u, path().completion_calls()) << "one NdisMSendNetBufferListsComplete per pass";
    for (const auto& c : path().completions()) {
        EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status);
        EXPECT_EQ(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, c.flags);
    }
    EXPECT_EQ(0, port0()->OutstandingSends);
}

// Traffic is shut off to build a queue and then allowed again without draining it, so only the two
// queued NBLs can keep the third off the fast path. Without that check the third would overtake
// them.
TEST_F(SendPath, APortWithQueuedNblsNeverTakesTheFastPath)
{
    up();
    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    path().send(frames(2));
    EXPECT_TRUE(vs().calls.empty());
    EXPECT_EQ(2u, port0()->QueuedSends);
    vs().traffic_allowed = [](ieee80211_vap*) { return 1; };
    path().send(frames(1));   // the third must go behind the two
    EXPECT_TRUE(vs().calls.empty()) << "queued NBLs of the port keep the new one out of the fast path";
    EXPECT_EQ(3u, port0()->QueuedSends);
    MpProcessPendingSendsAtDispatch(a_);
    // The last 0 is the third NBL: it came from a second frames() call, which starts counting at 0
    // again. Overtaking would have put that 0 in front, giving 0, 0, 1.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0}), seconds_of(vs().calls));
    EXPECT_EQ(0u, port0()->QueuedSends);
}

// With a limit of one pending send per vap, port 0's second NBL has to wait while port 2's only
// one still goes out in the same pass. A drain that stopped at the first blocked port would leave
// id 3 waiting behind id 2.
TEST_F(SendPath, AVapAtItsLimitBlocksNoOtherPortAndKeepsItsOrder)
{
    up();
    MP_PORT* second = nullptr;
    UCHAR address[6];
    ASSERT_EQ(NDIS_STATUS_SUCCESS, HwAllocMacAddress(a_->Hw, address));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortAllocate(a_, MP_PORT_TYPE_STA, address, &second));
    // Sends are addressed by port number while the adapter's list is indexed by position, so the
    // two are given different values here: number 2 at index 1.
    second->PortNumber = 2;
    second->PortIndex = 1;
    a_->PortList[1] = second;
    a_->NumberOfPorts = 2;
    a_->Send.PerVapPendingLimit = 1;

    vs().traffic_allowed = [](ieee80211_vap*) { return 0; };
    path().send(frames(2), 0);   // port 0: ids 1, 2
    path().send(frames(1), 2);   // port 2: id 3
    vs().traffic_allowed = [](ieee80211_vap*) { return 1; };
    MpProcessPendingSendsAtDispatch(a_);
    ASSERT_EQ(2u, vs().calls.size()) << "the first of port 0 and the one of port 2";
    EXPECT_EQ(port0()->Vap, vs().calls[0].vap);
    EXPECT_EQ(second->Vap, vs().calls[1].vap);
    EXPECT_EQ(1u, port0()->QueuedSends);
    // Completing ids 1 and 3 brings port 0 below its limit again, and the same pass then hands
    // down id 2. That is why the final completion order is 1, 3, 2 although the ids were given out
    // in the order 1, 2, 3.
    complete_held(0);   // the pass moves port 0's second one on
    ASSERT_EQ(3u, vs().calls.size());
    EXPECT_EQ(1u, vs().calls[2].head[33]);
    complete_held(0);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 2}), completed_ids());

    // The port leaves the adapter's list and count before it is terminated, so the list holds no
    // pointer to a dead port. Its address goes back to the hardware layer last, once the port that
    // used it is gone.
    a_->PortList[1] = nullptr;
    a_->NumberOfPorts = 1;
    PortTerminate(second);
    HwFreeMacAddress(a_->Hw, address);
}

// A busy vap answers 0x103 (STATUS_PENDING), which here means it did not take the frame. The
// descriptor must stay at the head of the queue, because moving on to the next one would reorder
// the port's traffic.
TEST_F(SendPath, PendingFromTheVapLeavesThatDescriptorFirst)
{
    up();
    busy_ = true;
    path().send(frames(2));
    EXPECT_EQ(1u, vs().calls.size()) << "the drain stops at the first 0x103";
    busy_ = false;
    MpProcessPendingSendsAtDispatch(a_);
    // The refused attempt is recorded as a call too, so index 0 appears twice: once for the try
    // that met the busy vap and once for the retry.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 1}), seconds_of(vs().calls)) << "the same frame again, then the next";
}

TEST_F(SendPath, AnNblWithTwoNetBuffersFails)
{
    up();
    auto f = frames(1);
    f[0].second_net_buffer = true;
    path().send(f);
    EXPECT_TRUE(vs().calls.empty());
    tx_pass();
    ASSERT_EQ(1u, path().completions().size());
    EXPECT_EQ(NDIS_STATUS_FAILURE, path().completions()[0].status);
}

// The host gives a completed send's record (NBL, MDLs, buffers) to a later
// send: frames of other shapes one after another come down as they would
// in fresh memory, nothing of the earlier frame or of what the miniport
// wrote into it left behind.
TEST_F(SendPath, AnNblTheHostUsesAgainComesDownAsANewOne)
{
    up();
    // Up to now a completed send's record need not come back. Keeping completed records makes the
    // next send take up the first one's NBL, which the pointer comparison in the loop confirms.
    path().keep_completed_sends(4);
    // This shape sets everything that could leak into a later frame: a data offset of 6, a second
    // MDL and a send context. The plain ARP frame after it has none of these.
    host::SendFrame two = frame_at_offset(data_frame(0x01, 0x0800, {0x45, 7, 0, 0}), 6);
    two.mdls.push_back({0x11, 0x22, 0x33});
    two.exemption = 1;
    const host::SendFrame one = frame_of(data_frame(0x01, 0x0806, {0x45, 9}));
    PNET_BUFFER_LIST first = nullptr;
    // The order goes large, small, large. The middle send shows that the extra MDL, the offset and
    // the context are gone, the last one that they can be set up again in a record that just
    // carried a smaller frame.
    const host::SendFrame* order[] = {&two, &one, &two};
    for (uint32_t i = 0; i < 3; i++) {
        const host::SendFrame& f = *order[i];
        SCOPED_TRACE(i);
        path().send({f});
        // Ids go on counting from 1 even though the NBL behind them is the same, so send i is
        // looked up as i + 1.
        PNET_BUFFER_LIST nbl = path().nbl_of(i + 1);
        ASSERT_NE(nullptr, nbl);
        if (!first)
            first = nbl;
        EXPECT_EQ(first, nbl) << "the record is used again";
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        EXPECT_EQ(nullptr, nb->Next);
        size_t mdls = 0;
        ULONG total = 0;
        for (PMDL m = nb->MdlChain; m; m = m->Next, mdls++) {
            ASSERT_LT(mdls, f.mdls.size());
            EXPECT_EQ(f.mdls[mdls].size(), m->ByteCount);
            EXPECT_EQ(0, std::memcmp(f.mdls[mdls].data(), MmGetSystemAddressForMdlSafe(m, 0), m->ByteCount));
            total += m->ByteCount;
        }
        EXPECT_EQ(f.mdls.size(), mdls);
        EXPECT_EQ(f.data_offset, nb->DataOffset);
        // The data length covers the whole MDL chain less the unused bytes in front. A length left
        // over from the previous frame would differ, as the two shapes have different totals.
        EXPECT_EQ(total - f.data_offset, nb->DataLength);
        EXPECT_EQ(f.exemption >= 0, NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) != nullptr)
            << "a send context only with an exemption";
        ASSERT_EQ(i + 1, vs().calls.size());
        EXPECT_EQ(f.exemption == 1 ? 1u : 0u, vs().calls[i].exemption);
        const std::vector<uint8_t>& data = f.mdls[0];
        // Compares the 32 bytes of header and LLC/SNAP starting at the data offset, so a head
        // copied from the MDL's start would fail for the frame at offset 6.
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + f.data_offset, data.begin() + f.data_offset + 32),
                  std::vector<uint8_t>(vs().calls[i].head.begin(), vs().calls[i].head.begin() + 32));
        // The send must complete before the next turn, because only a completed record can be used
        // again.
        complete_held(0);
        EXPECT_EQ(0u, path().outstanding_sends());
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), completed_ids());
}

// The exemption from encryption each frame takes down: the send context's
// action when there is one; without one, only EAPOL is exempt (while the
// peer has no pairwise key), so a plain frame is never left in the clear.
TEST_F(SendPath, WithoutASendContextOnlyEapolIsExempt)
{
    up();
    // A BT-AMP link's frame (four addresses, the Bluetooth SIG's SNAP
    // header) of the protocol: 3 its EAPOL, 1 its ACL data.
    auto amp = [](uint8_t protocol) {
        std::vector<uint8_t> f = data_frame(0x03, 0);
        const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, protocol};
        // Four addresses make the header 30 bytes long, so the LLC/SNAP header that data_frame
        // wrote is overwritten at offset 30.
        std::copy(snap, snap + 8, f.begin() + 30);
        f.insert(f.end(), {1, 3, 0, 4});
        return f;
    };
    std::vector<uint8_t> qos_eapol = data_frame(0x01, 0x888E, {1, 3, 0, 4});
    // 0x88 turns the frame into QoS data, whose header has two more bytes of QoS control after the
    // 24. The LLC header then starts at 26, and a rule that looked for the EtherType at the plain
    // offset would miss the EAPOL.
    qos_eapol[0] = 0x88;
    qos_eapol.insert(qos_eapol.begin() + 24, {0, 0});
    // Each row pairs a frame and a context action with the exemption the vap must see: 0 encrypt,
    // 1 exempt, 2 exempt only while there is no pairwise key. A context outranks the EAPOL rule,
    // so EAPOL with action 0 gives 0, and an unknown action such as 7 falls back to 0 as well.
    struct {
        const char* desc;
        std::vector<uint8_t> frame;
        int exemption;   // the send context's action, -1 none
        uint32_t expect;
    } cases[] = {
        {"IP, no context", data_frame(0x01, 0x0800, {1, 3, 0, 4}), -1, 0},
        {"EAPOL, no context", data_frame(0x01, 0x888E, {1, 3, 0, 4}), -1, 2},
        {"EAPOL, four addresses, no context", data_frame(0x03, 0x888E, {1, 3, 0, 4}), -1, 2},
        {"EAPOL, QoS, no context", qos_eapol, -1, 2},
        {"BT-AMP security frame, no context", amp(3), -1, 2},
        {"BT-AMP data, no context", amp(1), -1, 0},
        {"IP, never exempt", data_frame(0x01, 0x0800, {1, 3, 0, 4}), 0, 0},
        {"IP, always exempt", data_frame(0x01, 0x0800, {1, 3, 0, 4}), 1, 1},
        {"IP, exempt without a key", data_frame(0x01, 0x0800, {1, 3, 0, 4}), 2, 2},
        {"EAPOL, never exempt", data_frame(0x01, 0x888E, {1, 3, 0, 4}), 0, 0},
        {"IP, unknown action", data_frame(0x01, 0x0800, {1, 3, 0, 4}), 7, 0},
    };
    for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].desc);
        host::SendFrame f = frame_of(cases[i].frame);
        f.exemption = cases[i].exemption;
        path().send({f});
        ASSERT_EQ(i + 1, vs().calls.size());
        EXPECT_EQ(cases[i].expect, vs().calls[i].exemption);
        complete_held(0);
    }
}

// Many sends outstanding, completed in a scrambled order, each find their
// record; an NBL completed again, or never sent, is reported without the
// host reading it (in sanitizer builds the completed one is freed memory).
TEST_F(SendPath, OutstandingSendsCompleteInAnyOrderAndAStrayCompletionIsReported)
{
    up();
    constexpr int kFrames = 150;
    path().send(frames(kFrames));
    ASSERT_EQ((size_t)kFrames, held_.size());
    ASSERT_EQ((size_t)kFrames, path().outstanding_sends());
    // The NBL pointers are collected while the sends are outstanding, since one of them is needed
    // later as an NBL that has already completed.
    std::vector<PNET_BUFFER_LIST> nbls;
    for (uint32_t id = 1; id <= kFrames; id++)
        nbls.push_back(path().nbl_of(id));
    std::vector<uint32_t> order;
    std::vector<wbuf*> held;
    // Takes the buffers out of the fixture's list, because the test releases each one itself and
    // in its own order.
    held.swap(held_);
    for (uint32_t i = 0; i < kFrames; i++)
        order.push_back(i);
    // A Fisher-Yates shuffle with a fixed formula in place of a random number, so each run
    // completes in the same order. The remainder keeps the partner within 0 to i: for i = 149,
    // 1179944 % 150 = 44, so entries 149 and 44 change places.
    for (uint32_t i = kFrames - 1; i > 0; i--)
        std::swap(order[i], order[(i * 7919u + 13u) % (i + 1)]);
    std::vector<uint32_t> expected;
    for (uint32_t k = 0; k < kFrames; k++) {
        held[order[k]]->status = 0;
        MpWbufRelease(held[order[k]]);
        // One pass per released buffer makes each completion separate. The id list must then
        // follow the shuffle exactly, and the outstanding count must fall by one each time.
        tx_pass();
        expected.push_back(order[k] + 1);
        ASSERT_EQ((size_t)(kFrames - k - 1), path().outstanding_sends());
    }
    EXPECT_EQ(expected, completed_ids());

    expect_reports(true);
    NET_BUFFER_LIST never_sent{};
    for (PNET_BUFFER_LIST stray : {nbls[kFrames / 2], &never_sent}) {
        KIRQL old;
        // The completion call carries the dispatch-level flag, so the IRQL is raised to match it.
        // The report being tested is then about the NBL and not about a wrong flag.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NdisMSendNetBufferListsComplete((NDIS_HANDLE)adapter_, stray, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        KeLowerIrql(old);
        EXPECT_TRUE(reported("was not sent or completed twice"));
    }
    expect_reports(false);
    // The two stray completions are reported but add nothing to the list, which still holds the
    // 150 real ones.
    EXPECT_EQ((size_t)kFrames, path().completions().size());
}

// One reason to refuse a send: the adapter flags to set, the port number to send to and the status
// the NBLs must carry. The unknown-port row sets no flags, so the port alone causes its refusal.
struct RefusalCase {
    const char* desc;
    LONG flags;
    ULONG port;
    NDIS_STATUS status;
};

class Refusal : public SendPath, public ::testing::WithParamInterface<RefusalCase> {};

// A refused chain completes inside the send call itself, without a transmit pass, in one
// completion call for both NBLs.
TEST_P(Refusal, TheWholeChainCompletesAtOnceWithTheStatus)
{
    up();
    MpAtomicModifyFlags(a_, GetParam().flags, 0);
    path().send(frames(2), GetParam().port);
    // The flags come off before the checks, so a failed assertion cannot leave the adapter marked
    // as paused or removed for the teardown.
    MpAtomicModifyFlags(a_, 0, GetParam().flags);
    EXPECT_TRUE(vs().calls.empty());
    ASSERT_EQ(2u, path().completions().size());
    EXPECT_EQ(1u, path().completion_calls());
    for (const auto& c : path().completions()) {
        EXPECT_EQ(GetParam().status, c.status);
        EXPECT_EQ(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, c.flags) << "completed at DISPATCH, flagged so";
    }
}

// Where several flags are set, the adapter's own state outranks the reset: paused with a reset
// gives 0xC023002A, not the reset's 0xC001000D. Halting gives the same status as a reset.
const RefusalCase kRefusals[] = {
    {"low power", MP_ADAPTER_LOW_POWER, 0, (NDIS_STATUS)0xC023002F},
    {"paused", MP_ADAPTER_PAUSED, 0, (NDIS_STATUS)0xC023002A},
    {"reset", MP_ADAPTER_RESET_IN_PROGRESS, 0, (NDIS_STATUS)0xC001000D},
    {"removed", MP_ADAPTER_REMOVED, 0, (NDIS_STATUS)0xC0010002},
    {"device failed", MP_ADAPTER_DEVICE_FAILED, 0, (NDIS_STATUS)0xC0010008},
    {"unknown port", 0, 7, (NDIS_STATUS)0xC023002D},
    // An internal reset holds sends only for a running adapter: its end
    // sends nothing while the adapter is paused, halting or in low power,
    // so a send held then would never complete.
    {"paused during an internal reset", MP_ADAPTER_PAUSED | MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET, 0,
     (NDIS_STATUS)0xC023002A},
    {"halting during an internal reset", MP_ADAPTER_HALTING | MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET,
     0, (NDIS_STATUS)0xC001000D},
    {"low power during an internal reset",
     MP_ADAPTER_LOW_POWER | MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET, 0, (NDIS_STATUS)0xC023002F},
};
INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefusals));

TEST_F(SendPath, UnderAnInternalResetNblsWaitForItsEnd)
{
    up();
    MpAtomicModifyFlags(a_, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET, 0);
    path().send(frames(2));
    EXPECT_TRUE(vs().calls.empty());
    EXPECT_TRUE(path().completions().empty()) << "queued, not refused";
    // The flags set by hand come off first, so the reset requested next starts from a running
    // adapter. It runs in the pumped work, and its end drains the two queued NBLs.
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET);
    MpRequestInternalReset(a_);
    plat::pump();
    EXPECT_EQ(2u, vs().calls.size()) << "the internal reset's end sends them";
}

// The mode before the send, the three error counters that count towards the switch, and the mode
// expected after it.
struct CoalescingCase {
    const char* desc;
    uint32_t mode;          // vap parameter 48 before the send
    uint32_t fifo, timer, other;
    uint32_t after;
};

class TxCoalescing : public SendPath, public ::testing::WithParamInterface<CoalescingCase> {};

// The send itself looks at the counters: they are filled in first, one frame goes down, and
// parameter 48 is read back. The sum of the three must reach five, and only mode 1 moves on, to 2.
TEST_P(TxCoalescing, FiveTransmitErrorsSwitchCopyingOn)
{
    up();
    const CoalescingCase& c = GetParam();
    wlan_vap_param_set(port0()->Vap, 48, c.mode);
    table().stats.ast_tx_fifoerr = c.fifo;
    table().stats.ast_tx_timer_exp = c.timer;
    table().stats.ast_tx_other_err = c.other;
    table().stats.ast_tx_xretries = 100;   // the air's failures do not count
    path().send(frames(1));
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(c.after, wlan_vap_param_get(port0()->Vap, 48));
}

// 2 + 1 + 1 = 4 stays below the threshold and 3 + 1 + 1 = 5 reaches it. In the overflow row the
// sum is 0x200000000, which a 32-bit sum would cut to 0 and so miss. In the last row 27 errors
// leave mode 0 alone.
const CoalescingCase kCoalescingCases[] = {
    {"four errors leave it waiting", 1, 2, 1, 1, 1},
    {"five errors switch it on", 1, 3, 1, 1, 2},
    {"timer expiries alone", 1, 0, 5, 0, 2},
    {"other errors alone", 1, 0, 0, 5, 2},
    {"counters past 32 bits of sum", 1, 0xFFFFFFFF, 0xFFFFFFFF, 2, 2},
    {"off stays off", 0, 9, 9, 9, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, TxCoalescing, ::testing::ValuesIn(kCoalescingCases));

/* ---- frame rules ---------------------------------------------------------------------------------- */

std::vector<uint8_t> eapol_key(uint8_t key_info_high)
{
    // EAPOL header: version, type 3 (Key), length; descriptor type; key information.
    return data_frame(0x01, 0x888E, {0x02, 0x03, 0x00, 0x5F, 0x02, key_info_high, 0x0A});
}

// Key information high byte 3 has the MIC and Secure bits set, byte 1 only the MIC bit. The first
// frame must reach the vap exactly 5 ms after the send on the simulated clock, the second with no
// time passed.
TEST_F(SendPath, ASecureEapolKeyFrameIsHeldTheConfiguredDelay)
{
    up();
    a_->Send.RadioEapolDelay = 1;
    a_->Send.EapolKeyDelayMs = 5;
    plat::record_stalls(true);
    const int64_t t0 = plat::now_us();
    path().send({frame_of(eapol_key(3))});
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(5000, vs().calls[0].at_us - t0);
    EXPECT_TRUE(vs().calls[0].flags & WBUF_FLAG_INTERNAL) << "marked EAPOL";
    for (ULONG s : plat::stalls())
        EXPECT_LE(s, 25u) << "busy-waits of at most 25 us";
    plat::record_stalls(false);

    const int64_t t1 = plat::now_us();
    path().send({frame_of(eapol_key(1))});
    EXPECT_EQ(0, vs().calls[1].at_us - t1) << "no delay without key information high byte 3";
}

struct TidCase {
    const char* desc;
    uint8_t fc1;
    bool ip_in_next_mdl;
    uint8_t tos;
    uint8_t tid;
};

class TidRule : public SendPath, public ::testing::WithParamInterface<TidCase> {};

// The TID is the top three bits of the TOS byte. The IP header is placed either right behind the
// LLC header or at the start of the next MDL, and the rule must find it in both.
TEST_P(TidRule, TheIpPrecedenceGivesTheTid)
{
    up();
    const TidCase& c = GetParam();
    std::vector<uint8_t> ip = {0x45, c.tos, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0};
    host::SendFrame f;
    if (c.ip_in_next_mdl) {
        f.mdls.push_back(data_frame(c.fc1, 0x0800));
        f.mdls.push_back(ip);
    } else {
        f.mdls.push_back(data_frame(c.fc1, 0x0800, ip));
    }
    path().send({f});
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(c.tid, vs().calls[0].tid);
}

// The shift by five gives each result: 0xB8 is 10111000 in binary, so 101 = 5, and likewise 0xE0
// gives 7, 0x40 gives 2 and 0x20 gives 1.
const TidCase kTidCases[] = {
    {"three addresses", 0x01, false, 0xB8, 5},
    {"four addresses", 0x03, false, 0xE0, 7},
    {"IP header in the next MDL", 0x01, true, 0x40, 2},
    {"four addresses, next MDL", 0x03, true, 0x20, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, TidRule, ::testing::ValuesIn(kTidCases));

TEST_F(SendPath, ATidRuleNeverReadsPastTheMdl)
{
    up();
    // Header and LLC only, the data ending there: no IP header to read.
    path().send({frame_of(data_frame(0x01, 0x0800))});
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(0u, vs().calls[0].tid);
}

// With 20 unused bytes in front, a rule reading from the MDL's start would look for the EtherType
// 20 bytes too early. The packet length must leave those bytes out as well.
TEST_F(SendPath, TheFrameRulesReadFromTheDataOffsetIntoTheMdl)
{
    up();
    const auto frame = eapol_key(3);
    path().send({frame_at_offset(frame, 20)});
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(frame, vs().calls[0].head);
    EXPECT_EQ(frame.size(), vs().calls[0].buf->pktlen);
    EXPECT_TRUE(vs().calls[0].flags & WBUF_FLAG_INTERNAL) << "EAPOL seen at the data, not at the MDL's start";
}

struct DhcpCase {
    const char* desc;
    uint8_t fc1;
    size_t address_offset;
};

class DhcpFixup : public SendPath, public ::testing::WithParamInterface<DhcpCase> {};

// The client hardware address is copied from the DHCP message into the 802.11 destination address,
// whose place depends on the DS bits.
TEST_P(DhcpFixup, TheClientAddressGoesIntoTheAddressOfTheDirection)
{
    up();
    a_->Send.DhcpFixup = 1;
    // 240 bytes are the fixed BOOTP part and the magic cookie: the client hardware address lies at
    // 28, the cookie 63 82 53 63 at 236.
    std::vector<uint8_t> dhcp(240, 0);
    const uint8_t chaddr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(&dhcp[28], chaddr, 6);
    dhcp[236] = 0x63, dhcp[237] = 0x82, dhcp[238] = 0x53, dhcp[239] = 0x63;
    host::SendFrame f;
    // Three MDLs: 802.11 and LLC headers, 28 bytes for IP (20) and UDP (8), then the DHCP message.
    // The middle one is all zeros, so the rule finds the message here without a valid IP or UDP
    // header.
    f.mdls = {data_frame(GetParam().fc1, 0x0800), std::vector<uint8_t>(28, 0), dhcp};
    path().send({f});
    ASSERT_EQ(1u, vs().calls.size());
    EXPECT_EQ(0, std::memcmp(chaddr, &vs().calls[0].head[GetParam().address_offset], 6));
}

// The offsets follow from the header: 4 bytes of frame control and duration, then six-byte
// addresses, so address 1 is at 4 and address 3 at 4 + 6 + 6 = 16.
const DhcpCase kDhcpCases[] = {
    {"to the DS: address 3", 0x01, 16},
    {"from the DS: address 1", 0x02, 4},
};
INSTANTIATE_TEST_SUITE_P(Table, DhcpFixup, ::testing::ValuesIn(kDhcpCases));

TEST(SendRules, IpHeaderChecksumGivesTheRfc1071Example)
{
    // RFC 1071's example: the ones' complement sum of these words is DDF2, so
    // the checksum is 220D.
    const uint8_t words[8] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(0x220D, IpHeaderChecksum(words, 8));
    EXPECT_EQ(0x220D, IpHeaderChecksum(words, 8 + 0)) << "an odd last byte would be ignored";
    // A ninth byte must not change the result. Padding it to the word FF00, as the RFC does, would
    // give 230C instead.
    const uint8_t odd[9] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7, 0xFF};
    EXPECT_EQ(0x220D, IpHeaderChecksum(odd, 9));
}

// Elements are an id, a length and that many bytes. The valid list is 4 + 2 = 6 bytes; cut to 5,
// its second element loses the length byte. An empty list passes.
TEST(SendRules, AnElementListMustBeWholeElements)
{
    const uint8_t ok[] = {0x00, 0x02, 'a', 'b', 0xDD, 0x00};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpValidateIeList(ok, 0));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpValidateIeList(ok, sizeof ok));
    EXPECT_EQ(NDIS_STATUS_FAILURE, MpValidateIeList(ok, sizeof ok - 1)) << "one byte short";
    const uint8_t extra[] = {0x00, 0x00, 0x07};
    EXPECT_EQ(NDIS_STATUS_FAILURE, MpValidateIeList(extra, sizeof extra)) << "one byte left over";
}

}  // namespace
}  // namespace ndis_test
