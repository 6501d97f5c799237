// kr7300 MCI messages and the GPM ring against the simulated MCI and its
// scripted Bluetooth peer: sending and its refusals, the completion wait,
// ring reads and consumption, the calibration handshake's GPM wait and the
// drain, the coexistence GPMs, send results and the band status.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim_control.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;

// Seeded into the interrupt enable before a waiting send. Being non-zero, it shows whether the
// send puts the old value back after masking with 0.
constexpr uint32_t kIntEnSaved = 0x800007B9;

// Fixture for the send tests. It starts from an enabled interface with Bluetooth awake, so a
// refusal in a test comes from the condition that test sets up.
class Kr7300MciMsg : public Kr7300MciTest {
protected:
    void SetUp() override
    {
        Kr7300MciTest::SetUp();
        combo();
        enable_interface();
        // Set by hand because a send that checks the state is held back while Bluetooth sleeps.
        // Tests that call combo() again must set it again.
        mci()->bt_state = KR7300_BT_AWAKE;
    }
    // Sends a full 16-byte GPM with the state check on (the last argument), so the result depends
    // on bt_state.
    bool send_gpm_of(uint8_t type, bool wait = true)
    {
        // The low byte of word 1 is payload byte 4, the same byte flag_updates() reads as the GPM
        // type.
        uint32_t msg[4] = {0, (uint32_t)type, 0, 0};
        return kr7300_mci_send_message(kh(), KR7300_MCI_GPM, 0, msg, 16, wait, true);
    }
    // (operation, flags) of the update-flags GPMs sent.
    std::vector<std::pair<uint8_t, uint32_t>> flag_updates() const
    {
        // Keeps sending order, so callers can check that a clear went out before a set. The flag
        // word is rebuilt from bytes 7 to 10, low byte first: 0x0E, 0x04, 0, 0 gives 0x40E.
        std::vector<std::pair<uint8_t, uint32_t>> out;
        for (const sim::MciMessage& m : model_->sent_with_header(KR7300_MCI_GPM))
            if (byte_of(m, 4) == KR7300_GPM_COEX && byte_of(m, 5) == KR7300_COEX_BT_UPDATE_FLAGS)
                out.emplace_back(byte_of(m, 6), (uint32_t)byte_of(m, 7) | (uint32_t)byte_of(m, 8) << 8 |
                                                    (uint32_t)byte_of(m, 9) << 16 | (uint32_t)byte_of(m, 10) << 24);
        return out;
    }
};

/* ---- sending ------------------------------------------------------------------------------ */

TEST_F(Kr7300MciMsg, SendOnADisabledOrGoneInterfaceNeverWritesTheCommand)
{
    // The two passes reach the same refusal in different ways: first a control register of 0, then
    // a non-zero one on a chip that no longer responds.
    for (bool dead : {false, true}) {
        chip().bus().poke(KR_MCI_COEX_CTRL, dead ? 4 : 0);
        model().set_dead(dead);
        log_registers();
        // The state check is off here, so bt_state cannot be what stops the send.
        EXPECT_FALSE(kr7300_mci_send_message(kh(), KR7300_MCI_REQ_WAKE, 1, nullptr, 0, true, false)) << dead;
        EXPECT_TRUE(chip().bus().writes_to(KR_MCI_COMMAND0).empty()) << dead;
        EXPECT_TRUE(printed("Not send 0xc0. MCI is not enabled. full_sleep = 0")) << dead;
    }
}

TEST_F(Kr7300MciMsg, StateCheckedSendWhileBluetoothSleepsIsHeldBack)
{
    mci()->bt_state = KR7300_BT_ASLEEP;
    log_registers();
    EXPECT_FALSE(send_gpm_of(KR7300_GPM_COEX));
    EXPECT_TRUE(chip().bus().writes_to(KR_MCI_COMMAND0).empty());
    EXPECT_TRUE(printed("Don't send message(0x80). BT is in sleep state"));
    // Same sleeping peer, but the last argument is false. A wake message has to get through in
    // this state, or Bluetooth could not be woken by it.
    EXPECT_TRUE(kr7300_mci_send_message(kh(), KR7300_MCI_SYS_WAKING, 1, nullptr, 0, true, false))
        << "messages that do not check the state still go";
}

// A message length in bytes and the number of payload register writes it should cause, which is
// the length divided by four and rounded up: 5 bytes need 2 words.
struct LengthCase {
    uint8_t len;
    size_t words;
};
class Kr7300MciSendLength : public Kr7300MciMsg, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Kr7300MciSendLength, WritesOnePayloadWordPerFourBytesThenTheCommand)
{
    const uint32_t payload[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    log_registers();
    EXPECT_TRUE(kr7300_mci_send_message(kh(), 0x9C, 1, payload, GetParam().len, false, false));
    std::vector<uint32_t> payload_writes;
    // Picks out writes to the four payload registers, 16 bytes from KR_MCI_PAYLOAD0, and keeps
    // their order.
    for (const auto& w : writes())
        if (w.first >= KR_MCI_PAYLOAD0 && w.first < KR_MCI_PAYLOAD0 + 16)
            payload_writes.push_back(w.second);
    // A partly used word is still written whole: length 5 writes 0x11111111 and 0x22222222. Length
    // 0 expects no payload write at all, yet the command is still issued.
    EXPECT_EQ(payload_writes, std::vector<uint32_t>(payload, payload + GetParam().words));
    // The header sits in the low byte, the length from bit 8, and bit 13 is set. For length 5 that
    // is 0x9C + 0x500 + 0x2000 = 0x259C.
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_COMMAND0),
              std::vector<uint32_t>{0x9Cu | ((uint32_t)GetParam().len << 8) | (1u << 13)});
    EXPECT_EQ(writes().back().first, KR_MCI_COMMAND0) << "the command comes last";
    ASSERT_EQ(model().sent().size(), 1u);
    EXPECT_EQ(model().sent()[0].length, GetParam().len);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Kr7300MciSendLength,
                         ::testing::Values(LengthCase{0, 0}, LengthCase{1, 1}, LengthCase{4, 1}, LengthCase{5, 2},
                                           LengthCase{16, 4}));

TEST_F(Kr7300MciMsg, LengthBeyondThePayloadRegistersIsRefused)
{
    const uint32_t payload[8] = {};
    log_registers();
    // 20 bytes would need a fifth word, one more than there are payload registers, so the write
    // would spill into the register behind them.
    EXPECT_FALSE(kr7300_mci_send_message(kh(), KR7300_MCI_GPM, 0, payload, 20, false, false));
    // A non-zero length with no payload is refused too. A null payload is accepted elsewhere in
    // these tests, but with length 0.
    EXPECT_FALSE(kr7300_mci_send_message(kh(), KR7300_MCI_GPM, 0, nullptr, 4, false, false));
    EXPECT_TRUE(writes().empty()) << "0x18AC follows the four payload registers";
}

TEST_F(Kr7300MciMsg, WaitingSendWithoutCompletionFailsAfter500usAndRestoresTheEnable)
{
    // A delay of -1 means the model never reports completion, so the wait has to run out.
    model().set_completion_delay_us(-1);
    chip().bus().poke(KR_MCI_INT_EN, kIntEnSaved);
    log_registers();
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kr7300_mci_send_message(kh(), KR7300_MCI_REQ_WAKE, 1, nullptr, 0, true, false));
    const int64_t spent = plat::now_us() - t0;
    // The lower bound shows the full 500us budget was used; the upper one leaves 20us for register
    // access and would catch a second wait.
    EXPECT_GE(spent, 500);
    EXPECT_LT(spent, 520);
    // Exactly two writes: 0 masks the interrupts during the wait, then the saved value returns.
    // The failure path must restore it as well, or MCI interrupts would stay off after one lost
    // message.
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_INT_EN), (std::vector<uint32_t>{0, kIntEnSaved}));
    EXPECT_EQ(chip().bus().peek(KR_MCI_INT_EN), kIntEnSaved);
    EXPECT_TRUE(printed("Wait for Reg0x00001828 = 0x00000001 timeout."));
    EXPECT_TRUE(printed("ERROR: Send fail: c0"));
}

TEST_F(Kr7300MciMsg, FailedShortMessageReportsItsHeaderOnly)
{
    model().set_completion_delay_us(-1);
    EXPECT_FALSE(kr7300_mci_send_lna_take(kh(), true));
    // The newline straight after the header is part of the match, so payload bytes printed behind
    // 98 would fail the test.
    EXPECT_TRUE(printed("(MCI) ERROR: Send fail: 98\n")) << "a one-word payload has no bytes 4-6";
}

TEST_F(Kr7300MciMsg, ChipGoingToFullSleepStopsTheBusyWaitAtOnce)
{
    model().set_completion_delay_us(-1);
    // This flag is what the wait sees as the chip entering full sleep. With completion also
    // disabled, an early return can only come from the flag.
    kr_->kh_wow_offload_flag = 1;
    const int64_t t0 = plat::now_us();
    EXPECT_FALSE(kr7300_mci_send_sys_sleeping(kh(), true));
    // Far below the 500us budget, so the wait was abandoned and not merely timed out. The send
    // still reports failure.
    EXPECT_LE(plat::now_us() - t0, 20);
    EXPECT_TRUE(printed("chip enter full sleep, don't busy waiting for BT cal"));
    EXPECT_TRUE(printed("timeout(500), address(1828), bit_position(1)"));
}

TEST_F(Kr7300MciMsg, WaitingSendCompletesWhenTheSentBitRises)
{
    model().set_completion_delay_us(30);
    chip().bus().poke(KR_MCI_INT_EN, kIntEnSaved);
    const int64_t t0 = plat::now_us();
    EXPECT_TRUE(kr7300_mci_send_message(kh(), KR7300_MCI_REQ_WAKE, 1, nullptr, 0, true, false));
    // Completion comes at 30us. Returning before 60us shows the wait ends on the bit and does not
    // sit out its budget.
    EXPECT_LT(plat::now_us() - t0, 60);
    // A sent bit left standing could be taken for the completion of a later message.
    EXPECT_EQ(chip().bus().peek(KR_MCI_INT_RAW) & 1, 0u) << "the completion is acknowledged";
    EXPECT_EQ(chip().bus().peek(KR_MCI_INT_EN), kIntEnSaved);
}

/* ---- send results ------------------------------------------------------------------------- */

enum class Sender { Unhalt, Halt, ChannelMap, FlagsSet, FlagsClear, FlagsRead };
// One send and the state it must leave behind. Each case starts with the channel map pending, so
// map_pending_after is 0 only where a channel map send completed.
struct ResultCase {
    const char* name;
    Sender sender;
    bool completes;
    uint32_t mac_rev;
    uint32_t flags_before;
    uint32_t flags_after;
    uint32_t map_pending_after;
};
class Kr7300MciSendResult : public Kr7300MciMsg, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(Kr7300MciSendResult, OutcomeLandsInTheFlagsItGoverns)
{
    const ResultCase& c = GetParam();
    // Revision 3 keeps the chip from SetUp. Another revision builds a new one, after which the
    // interface and the Bluetooth state must be set up again.
    if (c.mac_rev != 3) {
        combo(0x280, c.mac_rev);
        enable_interface();
        mci()->bt_state = KR7300_BT_AWAKE;
    }
    model().set_completion_delay_us(c.completes ? 10 : -1);
    // Loaded after any rebuild, so that setting up the chip cannot disturb the starting flags.
    mci()->flags = c.flags_before;
    mci()->wlan_channels_pending = 1;
    // Return values are ignored on purpose: callers learn of a lost message through the flags and
    // the pending map, and those are compared below.
    switch (c.sender) {
    case Sender::Unhalt:
        kr7300_mci_send_coex_halt_bt_gpm(kh(), false, true);
        break;
    case Sender::Halt:
        kr7300_mci_send_coex_halt_bt_gpm(kh(), true, true);
        break;
    case Sender::ChannelMap:
        kr7300_mci_send_coex_wlan_channels(kh(), true);
        break;
    case Sender::FlagsSet:
        kr7300_mci_send_coex_bt_flags(kh(), true, KR7300_BT_FLAGS_SET, 0x40E);
        break;
    case Sender::FlagsClear:
        kr7300_mci_send_coex_bt_flags(kh(), true, KR7300_BT_FLAGS_CLEAR, 0x10);
        break;
    case Sender::FlagsRead:
        kr7300_mci_send_coex_bt_flags(kh(), true, KR7300_BT_FLAGS_READ, 0);
        break;
    }
    EXPECT_EQ(mci()->flags, c.flags_after);
    EXPECT_EQ(mci()->wlan_channels_pending, c.map_pending_after);
}

// Bit 0x08 is an unhalt still due and 0x10 the halted mark: a lost unhalt turns 0x10 into 0x18, a
// sent one clears both. A halt sets 0x2C either way but 0x10 only on completion, so a lost halt
// goes from 0x10 to 0x2C. Bit 0x01 is the pending band status, which reads leave alone. In the
// last case, revision 0 does not become pending even though nothing completes.
INSTANTIATE_TEST_SUITE_P(
    Results, Kr7300MciSendResult,
    ::testing::Values(ResultCase{"UnhaltSentClearsDueAndHalted", Sender::Unhalt, true, 3, 0x18, 0x00, 1},
                      ResultCase{"UnhaltLostStaysDue", Sender::Unhalt, false, 3, 0x10, 0x18, 1},
                      ResultCase{"HaltSentMarksHalted", Sender::Halt, true, 3, 0x00, 0x3C, 1},
                      ResultCase{"HaltLostLeavesNotHalted", Sender::Halt, false, 3, 0x10, 0x2C, 1},
                      ResultCase{"ChannelMapSent", Sender::ChannelMap, true, 3, 0, 0, 0},
                      ResultCase{"ChannelMapLostStaysPending", Sender::ChannelMap, false, 3, 0, 0, 1},
                      ResultCase{"SetSentClearsBandPending", Sender::FlagsSet, true, 3, 0x3, 0x2, 1},
                      ResultCase{"ClearLostSetsBandPending", Sender::FlagsClear, false, 3, 0x2, 0x3, 1},
                      ResultCase{"ReadLeavesBandPendingSet", Sender::FlagsRead, true, 3, 0x1, 0x1, 1},
                      ResultCase{"ReadLostLeavesBandPendingClear", Sender::FlagsRead, false, 3, 0x0, 0x0, 1},
                      ResultCase{"MorvathR0SkipsTheBandStatus", Sender::FlagsSet, false, 0, 0x0, 0x0, 1}),
    [](const ::testing::TestParamInfo<ResultCase>& i) { return std::string(i.param.name); });

/* ---- band status ---------------------------------------------------------------------------- */

struct BandCase {
    const char* name;
    bool is_2g;
    uint32_t arch;
    // Expected update-flags GPMs in order, as operation and mask. Operation 2 clears and 1 sets.
    std::vector<std::pair<uint8_t, uint32_t>> sent;
    const char* text;
};
class Kr7300MciBandFlags : public Kr7300MciMsg, public ::testing::WithParamInterface<BandCase> {};

TEST_P(Kr7300MciBandFlags, PendingBandStatusSendsClearThenSet)
{
    const BandCase& c = GetParam();
    // The antenna architecture is taken from the top byte of mciConfig; architecture 3 becomes
    // 0x03000000.
    kh()->kh_config.mciConfig = c.arch << 24;
    mci()->flags = KR7300_MCI_FLAG_BAND_PENDING | (c.is_2g ? KR7300_MCI_FLAG_IS_2G : 0);
    kr7300_mci_send_band_flags(kh(), true);
    // Comparing the whole list also shows that an empty mask sends no message: 5 GHz has nothing
    // to set, and a shared LNA on 2 GHz has nothing to clear.
    EXPECT_EQ(flag_updates(), c.sent);
    EXPECT_TRUE(printed(c.text));
    EXPECT_EQ(mci()->flags & KR7300_MCI_FLAG_BAND_PENDING, 0u) << "sent: no longer pending";
}

// The logged words follow from the masks. 0x11dde without 0x10 is 0x11dce, the plain 2 GHz value,
// and 0x11dde without 0x40E is 0x119d0, the 5 GHz value. Architectures 1 and 3 keep bit 0x10, so
// their clear mask is 0.
INSTANTIATE_TEST_SUITE_P(
    Bands, Kr7300MciBandFlags,
    ::testing::Values(BandCase{"TwoGhz", true, 0, {{2, 0x10}, {1, 0x40E}}, "2G (0x00011dce) clr=0x00000010, set=0x0000040e"},
                      BandCase{"TwoGhzSharedLna1", true, 1, {{1, 0x40E}}, "2G (0x00011dde) clr=0x00000000"},
                      BandCase{"TwoGhzSharedLna3", true, 3, {{1, 0x40E}}, "2G (0x00011dde)"},
                      BandCase{"FiveGhz", false, 0, {{2, 0x40E}}, "5G (0x000119d0) clr=0x0000040e, set=0x00000000"}),
    [](const ::testing::TestParamInfo<BandCase>& i) { return std::string(i.param.name); });

TEST_F(Kr7300MciMsg, BandStatusIsSentOnlyWhenPendingAndBluetoothIsUp)
{
    // First call: Bluetooth is awake but nothing is pending. Second call: the status is pending
    // but Bluetooth sleeps. Neither may send.
    mci()->flags = KR7300_MCI_FLAG_IS_2G;
    kr7300_mci_send_band_flags(kh(), true);
    mci()->flags = KR7300_MCI_FLAG_IS_2G | KR7300_MCI_FLAG_BAND_PENDING;
    mci()->bt_state = KR7300_BT_ASLEEP;
    kr7300_mci_send_band_flags(kh(), true);
    EXPECT_TRUE(model().sent().empty());
    EXPECT_FALSE(printed("BT_MCI_FLAGS: 2G")) << "not even tried";
    // The pending bit must survive the skipped attempt, or the status would be lost once Bluetooth
    // wakes.
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_BAND_PENDING, 0u);
}

TEST_F(Kr7300MciMsg, MorvathRevision0DropsThePendingBandStatusWithoutSending)
{
    combo(0x280, 0);
    enable_interface();
    mci()->bt_state = KR7300_BT_AWAKE;
    mci()->flags = KR7300_MCI_FLAG_IS_2G | KR7300_MCI_FLAG_BAND_PENDING;
    kr7300_mci_send_band_flags(kh(), true);
    EXPECT_TRUE(model().sent().empty());
    // Pending is cleared although nothing was sent, while the band bit stays. This revision
    // therefore does not retry the status for ever.
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_IS_2G);
}

TEST_F(Kr7300MciMsg, NotingABandChangeMarksTheStatusPending)
{
    mci()->flags = KR7300_MCI_FLAG_IS_2G;
    kr7300_mci_note_band(kh(), true);
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_IS_2G) << "same band";
    // Leaving 2 GHz drops the band bit and raises pending in one step, so the flags equal
    // BAND_PENDING alone.
    kr7300_mci_note_band(kh(), false);
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_BAND_PENDING);
    EXPECT_TRUE(printed("BT_MCI_FLAGS: changed"));
    // Going back before anything was sent keeps pending set; the two changes do not cancel out.
    kr7300_mci_note_band(kh(), true);
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_BAND_PENDING | KR7300_MCI_FLAG_IS_2G);
    EXPECT_TRUE(printed("BT_MCI_FLAGS: force send"));
}

/* ---- the ring ------------------------------------------------------------------------------- */

class Kr7300MciRing : public Kr7300MciTest {
protected:
    // A short ring makes wrapping cheap to reach. Entries are 16 bytes, so offsets are index times
    // 16 and run from 0 to 112.
    static constexpr uint16_t kEntries = 8;
    void SetUp() override
    {
        Kr7300MciTest::SetUp();
        combo();
        setup_ring(kEntries);
        // Drops whatever the setup sent, because later tests compare the complete list of sent
        // GPMs.
        model().clear_sent();
    }
    uint32_t op(uint32_t n, uint32_t* arg = nullptr) { return kh()->kh_mci_state(kh(), n, arg); }
    // A coexistence GPM with an opcode the driver ignores.
    void deliver(uint8_t type = KR7300_GPM_COEX, uint8_t opcode = 9, const std::vector<uint8_t>& body = {})
    {
        peer().send_gpm(type, opcode, body);
    }
    // A consumed entry has bytes 4 to 7, the word beginning with the GPM type, overwritten with
    // 0xFE. This keeps an old message from being read again after the ring wraps.
    bool consumed(uint32_t i)
    {
        for (uint32_t b = 4; b < 8; b++)
            if (entry(i)[b] != 0xFE)
                return false;
        return true;
    }
};

TEST_F(Kr7300MciRing, LastWrittenEntryFollowsTheWritePointerAndWrapsAtZero)
{
    // The last written entry is the one before the write pointer. Pointer 5 gives entry 4, offset
    // 64; pointer 0 steps back to entry 7, offset 112.
    model().set_write_pointer(0);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_GPM_OFFSET), (kEntries - 1) * 16u);
    model().set_write_pointer(5);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_GPM_OFFSET), 4 * 16u);
    model().set_write_pointer(kEntries + 3);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_GPM_OFFSET), (kEntries - 1) * 16u) << "out of range reads as 0";
    EXPECT_TRUE(printed("GPM offset out of range."));
}

TEST_F(Kr7300MciRing, AWritePointerEqualToTheRingLengthReadsAsZero)
{
    // Valid pointers are 0 to 7, so 8 is the first value out of range, the edge an off-by-one
    // check would let through.
    model().set_write_pointer(kEntries);
    op(KR7300_MCI_STATE_INIT_GPM_OFFSET);
    // Starts at a value the driver would not store, so the 0 checked below must have been written
    // by the call.
    uint32_t more = 7;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), KR7300_GPM_NONE)
        << "the pointer reads as 0, where the cached index starts: nothing new";
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_GPM_OFFSET), (kEntries - 1) * 16u);
    EXPECT_TRUE(printed("GPM offset out of range."));
}

TEST_F(Kr7300MciRing, StoppedRingFetchesNothing)
{
    deliver();
    // Unlike other out-of-range values, 0xFFFF is not read as 0. It marks a stopped ring, so even
    // the last-entry query returns KR7300_GPM_NONE instead of offset 112.
    model().set_write_pointer(0xFFFF);
    uint32_t more = 7;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), KR7300_GPM_NONE);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_GPM_OFFSET), KR7300_GPM_NONE);
    // A zero time-out normally drains the ring; here it must leave the delivered entry untouched.
    EXPECT_EQ(kr7300_mci_await_gpm(kh(), 0, 0, 0), 0);
    EXPECT_EQ(entry(0)[4], KR7300_GPM_COEX) << "nothing consumed";
    EXPECT_TRUE(printed("GPM ptr invalid @ptr=65535"));
}

TEST_F(Kr7300MciRing, EntriesComeOneAtATimeWithTheMoreFlag)
{
    deliver();
    deliver();
    uint32_t more = 0;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), 0u);
    // The more flag speaks of entries after the one just returned: 1 while the second waits, 0
    // once it has been handed out.
    EXPECT_EQ(more, 1u);
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), 16u);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), KR7300_GPM_NONE);
    EXPECT_TRUE(printed("GPM message not available"));
}

TEST_F(Kr7300MciRing, ReservedEntryIsSkippedAndTheLastOneReportsNoMore)
{
    deliver();
    deliver();
    // Marks the first entry as already used. The fetch must step over it and return entry 1 at
    // offset 16, with nothing left behind it.
    entry(0)[4] = KR7300_GPM_RESERVED;
    uint32_t more = 7;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), 16u);
    EXPECT_EQ(more, 0u);
    EXPECT_TRUE(printed("Skip RSVD GPM"));
    EXPECT_FALSE(kr7300_mci_gpm_entry_valid(kh(), 0));
    EXPECT_TRUE(kr7300_mci_gpm_entry_valid(kh(), 1));
    EXPECT_FALSE(kr7300_mci_gpm_entry_valid(kh(), -1));
    EXPECT_FALSE(kr7300_mci_gpm_entry_valid(kh(), kEntries));
}

TEST_F(Kr7300MciRing, ReadsWrapAtTheRingLength)
{
    for (uint32_t i = 0; i < kEntries - 1; i++)
        deliver();
    // Draining seven entries moves the read index to 7. The next two deliveries then land in
    // entries 7 and 0, on both sides of the wrap.
    kr7300_mci_await_gpm(kh(), 0, 0, 0);
    deliver();
    deliver();
    uint32_t more = 0;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), (kEntries - 1) * 16u);
    EXPECT_EQ(op(KR7300_MCI_STATE_NEXT_GPM_OFFSET, &more), 0u);
    EXPECT_EQ(more, 0u);
}

TEST_F(Kr7300MciRing, PointerCheckMismatchRestartsAtZeroAndAsksForAQuery)
{
    mci()->flags = 0;
    deliver();
    deliver();
    deliver();
    // Three deliveries put the write pointer at 3 while the cached index is still 0. The check
    // returns the pointer but leaves the index at 0, and raises flags so that lost state is asked
    // for again.
    EXPECT_EQ(op(KR7300_MCI_STATE_CHECK_GPM_OFFSET), 3u);
    EXPECT_EQ(mci()->gpm_idx, 0u);
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_QUERY_DUE | KR7300_MCI_FLAG_FLUSH);
    // Initialising adopts the write pointer as the read index, so the three entries already in the
    // ring will not be fetched.
    EXPECT_EQ(op(KR7300_MCI_STATE_INIT_GPM_OFFSET), 3u);
    EXPECT_EQ(mci()->gpm_idx, 3u);
}

/* ---- waiting for a GPM ------------------------------------------------------------------------- */

TEST_F(Kr7300MciRing, BluetoothAskingToCalibrateFirstIsGrantedThenTheGrantIsAwaited)
{
    peer().script().cal_req_first = true;
    ASSERT_EQ(mci()->bt_state, KR7300_BT_AWAKE);
    ASSERT_TRUE(kr7300_mci_send_cal_gpm(kh(), KR7300_GPM_WLAN_CAL_REQ, 7, true));
    // One wait covers the whole exchange: it answers the peer's request with a grant, waits for
    // the peer's calibration to finish, then goes on to the grant first asked for.
    EXPECT_GT(kr7300_mci_await_gpm(kh(), KR7300_GPM_BT_CAL_GRANT, 0, 50000), 0);

    EXPECT_EQ(gpms(), (std::vector<std::pair<uint8_t, uint8_t>>{{KR7300_GPM_WLAN_CAL_REQ, 0},
                                                                {KR7300_GPM_WLAN_CAL_GRANT, 0}}));
    // Each search starts from the previous hit, so the comparisons below check the order of the
    // steps and not just their presence.
    const long req = print_index("Rcv BT_CAL_REQ. Send WLAN_CAL_GRANT.");
    const long wait_done = print_index("Now wait for BT_CAL_DONE.", req);
    const long done = print_index("Rcv BT_CAL_DONE. Now Wait BT_CAL_GRANT", wait_done);
    const long grant = print_index("BT_CAL_GRANT seq=7, req_count=1", done);
    EXPECT_GE(req, 0);
    EXPECT_GT(wait_done, req);
    EXPECT_GT(done, wait_done);
    EXPECT_GT(grant, done);
    // The peer's request, done and grant fill entries 0 to 2, and the wait must consume them all.
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_TRUE(consumed(i)) << i;
}

TEST_F(Kr7300MciRing, ASilentPeerTimesTheWaitOut)
{
    peer().script().silent = true;
    const int64_t t0 = plat::now_us();
    EXPECT_EQ(kr7300_mci_await_gpm(kh(), KR7300_GPM_BT_CAL_DONE, 0, 25000), 0);
    EXPECT_GE(plat::now_us() - t0, 25000);
    EXPECT_LT(plat::now_us() - t0, 25100);
    // A mismatch of 0 tells a silent peer from one that sent GPMs of another type.
    EXPECT_TRUE(printed("GPM receiving timeout, mismatch = 0"));
}

TEST_F(Kr7300MciRing, CoexistenceGpmMetWhileWaitingIsHandledAndCounted)
{
    // The body bytes are the major and minor version, 4 and 2. This entry lies ahead of the grant,
    // so the wait must process it and carry on.
    deliver(KR7300_GPM_COEX, KR7300_COEX_VERSION_RESPONSE, {4, 2});
    peer().send_cal_gpm(KR7300_GPM_BT_CAL_GRANT, 9, 2, 100);
    EXPECT_GT(kr7300_mci_await_gpm(kh(), KR7300_GPM_BT_CAL_GRANT, 0, 50000), 0);
    EXPECT_EQ(mci()->bt_ver_known, 1u);
    EXPECT_EQ(mci()->bt_ver_major, 4);
    EXPECT_EQ(mci()->bt_ver_minor, 2);
    EXPECT_TRUE(printed("GPM subtype not match 0xc"));
    EXPECT_TRUE(printed("BT_CAL_GRANT seq=9, req_count=2"));
    EXPECT_TRUE(consumed(0));
    EXPECT_TRUE(consumed(1));
}

TEST_F(Kr7300MciRing, TimeOutZeroOnlyDrainsHandlingCoexistenceGpms)
{
    // Cleared so that the query flag checked below can only come from the drain.
    mci()->flags = 0;
    deliver(KR7300_GPM_COEX, KR7300_COEX_VERSION_QUERY);
    deliver(KR7300_GPM_COEX, KR7300_COEX_STATUS_QUERY, {1});
    // The seventh body byte, 5, is the sequence number shown in the log line.
    deliver(KR7300_GPM_COEX, KR7300_COEX_BT_STATUS_UPDATE, {0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
    deliver(KR7300_GPM_BT_CAL_DONE);
    const int64_t t0 = plat::now_us();
    // Returns 0 because no grant was found, although all four entries were handled, including the
    // calibration done nobody was waiting for.
    EXPECT_EQ(kr7300_mci_await_gpm(kh(), KR7300_GPM_BT_CAL_GRANT, 0, 0), 0);
    EXPECT_LT(plat::now_us() - t0, 100) << "the version response and channel map waits only";
    EXPECT_EQ(gpms(), (std::vector<std::pair<uint8_t, uint8_t>>{{KR7300_GPM_COEX, KR7300_COEX_VERSION_RESPONSE},
                                                                {KR7300_GPM_COEX, KR7300_COEX_WLAN_CHANNELS}}));
    // The status update gets no reply. It is dropped, and a fresh query is marked as due instead.
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_QUERY_DUE, 0u);
    EXPECT_TRUE(printed("BT_Status_Update SEQ=5 (drop&query)"));
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_TRUE(consumed(i)) << i;
}

TEST_F(Kr7300MciRing, DrainStopsAfter101Entries)
{
    // Large enough to hold 120 entries without wrapping, so each delivery keeps its own slot and
    // can be counted.
    setup_ring(128);
    for (int i = 0; i < 120; i++)
        deliver();
    kr7300_mci_await_gpm(kh(), 0, 0, 0);
    uint32_t handled = 0;
    for (uint32_t i = 0; i < 120; i++)
        handled += consumed(i) ? 1 : 0;
    // The cap keeps a peer that keeps sending from holding the drain for ever. Here 19 of the 120
    // entries stay unread.
    EXPECT_EQ(handled, 101u);
    size_t discards = 0;
    for (const std::string& m : messages())
        discards += m.find("discard remaining GPM") != std::string::npos ? 1 : 0;
    EXPECT_EQ(discards, 101u);
}

}  // namespace
