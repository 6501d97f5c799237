// The message-interface glue on the table-driven hardware layer: the SCHED
// and GPM buffers, the GPM dispatch out of the ring, the wake and sleep
// causes, the calibration fast reset, the deferred processing and the WLAN
// channel map.
#include <cstring>

#include "lmac/kel_dev.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Each test works through the same path: up() attaches the device, gpm() writes messages into the
// driver's own ring, an interrupt pass handles them, and the helpers then look at the ring, the
// debug prints and the recorded hardware calls.
class Mci : public LmacTest {
protected:
    // Has to run before gpm(), which needs ring to be set. The chip's answer and the configuration
    // are put in place ahead of attach_ok(), because attaching already uses them. A failed ASSERT
    // in here returns from up() alone, not from the calling test.
    void up(bool defer = false)
    {
        coex_wiring(5);
        config_.btcoex.agent = 1;
        config_.mci_int_defer = defer ? 1 : 0;
        config_.debug_mask |= (1u << KEL_DBG_STATE) | (1u << KEL_DBG_RESET);
        cap(118);
        next_chip().mci_answers[0] = 1;  // the interface is up
        plat::capture_debug_prints(true);
        attach_ok();
        if (!sc->sc_mci.gpm_buf.va) {
            ASSERT_EQ(STATUS_SUCCESS, kel_coex_mci_setup(sc));
        }
        // Points into the driver's buffer, so the fixture must not free it, and a write through it
        // is what the driver will read.
        ring = sc->sc_mci.gpm_buf.va;
        // Drops what attaching recorded, so that exact lists such as {0, 3, 7} hold just the
        // test's own operations. The captured debug prints are not cleared here.
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
    }
    // A GPM in ring entry i: type, opcode, bytes from 6.
    void gpm(uint32_t i, uint8_t type, uint8_t opcode, std::vector<uint8_t> body = {})
    {
        uint8_t* e = ring + 16 * i;
        // Replaces the 0xFE fill of an unused entry, so consumed() can turn true again only after
        // the driver has marked the entry.
        std::memset(e, 0, 16);
        e[4] = type;
        e[5] = opcode;
        // Body byte k lands in entry byte 6 + k, so ten bytes fit and further ones are dropped.
        // Index i must stay below 16, since 16 entries of 16 bytes make up the 256-byte ring.
        for (size_t k = 0; k < body.size() && 6 + k < 16; k++)
            e[6 + k] = body[k];
    }
    // One interrupt with the GPM cause and the chip pointing at the entries.
    void gpm_interrupt(std::vector<uint32_t> offsets)
    {
        // These are byte offsets, not entry numbers: entry 1 is 16 and entry 2 is 32.
        hal_chip().gpm_offsets.assign(offsets.begin(), offsets.end());
        // ORed in, so a cause the test has set beforehand is handled in the same pass.
        hal_chip().mci_rx_msg |= 0x100;
        kel_coex_mci_intr_process(sc);
    }
    // Looks at bytes 4 to 7, where type and opcode sit. An entry that gpm() never wrote also
    // counts as consumed, because setup fills the ring with 0xFE, so write the entry first.
    bool consumed(uint32_t i) const
    {
        static const uint8_t fe[4] = {0xFE, 0xFE, 0xFE, 0xFE};
        return std::memcmp(ring + 16 * i + 4, fe, 4) == 0;
    }
    // Searches every captured print for a substring, including those made while attaching, so a
    // fragment should be specific to the event under test.
    bool printed(const std::string& fragment) const
    {
        for (const auto& p : plat::debug_prints())
            if (p.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    // Returns the operation codes in call order, which lets a test prove both what was done and
    // that nothing else was.
    std::vector<uint64_t> mci_ops() const
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : kel_fake::hal_state(sc->sc_hal).only("mci_state"))
            out.push_back(c.a);
        return out;
    }
    // Returns the argument of each call with this operation, so the size of the result is also the
    // number of such calls.
    std::vector<uint64_t> mci_args(uint32_t op) const
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : kel_fake::hal_state(sc->sc_hal).only("mci_state"))
            if (c.a == op)
                out.push_back(c.b);
        return out;
    }
    uint8_t* ring = nullptr;
};

TEST_F(Mci, SetupSplitsOneBlockIntoTheScheduleAndTheRingFilledWithFe)
{
    coex_wiring(5);
    cap(118);
    attach_ok();
    if (!sc->sc_mci.mci_buf.va) {
        ASSERT_EQ(STATUS_SUCCESS, kel_coex_mci_setup(sc));
    }
    const kel_coex_mci& m = sc->sc_mci;
    EXPECT_EQ(256u, m.mci_buf.length) << "the SCHED half";
    EXPECT_EQ(m.mci_buf.va + 256, m.gpm_buf.va);
    EXPECT_EQ(m.mci_buf.pa + 256, m.gpm_buf.pa);
    EXPECT_EQ(256u, m.gpm_buf.length);
    // 512 bytes cover both 256-byte halves, so the fill is checked across the boundary between
    // them.
    for (uint32_t i = 0; i < 512; i++)
        ASSERT_EQ(0xFE, m.mci_buf.va[i]) << i;
    const auto setup = hal_state().only("mci_setup");
    ASSERT_EQ(1u, setup.size());
    EXPECT_EQ(m.gpm_buf.pa, setup[0].a);
    EXPECT_EQ(16u, setup[0].b) << "entries of 16 bytes";
    EXPECT_EQ(m.mci_buf.pa, setup[0].c) << "SCHED at the block";
}

TEST_F(Mci, AnUnknownCoexOpcodeIsReportedAndConsumed)
{
    up();
    gpm(0, 0x0C, 3);
    gpm_interrupt({0});
    EXPECT_TRUE(printed("(MCI) Unknown GPM COEX message = 0x03"));
    EXPECT_TRUE(consumed(0));
}

TEST_F(Mci, ProfileInfoWithAnIllegalTypePostsNoEvent)
{
    up();
    // The first body byte, entry byte 6, is the profile type. The two messages try 0 and 7, and a
    // handle still at -1 shows that neither took a table slot.
    gpm(0, 0x0C, 5, {0, 4, 1, 1, 0, 0, 10, 0, 0, 0});
    gpm(1, 0x0C, 5, {7, 5, 1, 1, 0, 0, 10, 0, 0, 0});
    gpm_interrupt({0, 16});
    EXPECT_TRUE(printed("Illegal profile type = 0"));
    EXPECT_TRUE(printed("Illegal profile type = 7"));
    EXPECT_EQ(-1, sc->sc_btinfo.mci_profile[0].handle);
    EXPECT_TRUE(consumed(0));
    EXPECT_TRUE(consumed(1));
}

TEST_F(Mci, ProfileInfoAndStatusMessagesReachTheProfileTables)
{
    up();
    // A2DP on link 4, up, role byte 1 (role 0), EDR 0, voice 0, T 0x0102, W 3, A 4.
    gpm(0, 0x0C, 5, {2, 4, 1, 1, 0, 0, 0x02, 0x01, 3, 4});
    gpm(1, 0x0C, 6, {0, 6, 1});  // critical status for link 6
    gpm_interrupt({0, 16});
    const kel_bt_coex_mci_profile& p = sc->sc_btinfo.mci_profile[0];
    EXPECT_EQ((int32_t)KEL_BT_PROFILE_A2DP, p.type);
    EXPECT_EQ(4, p.handle);
    EXPECT_EQ(0, p.state);
    EXPECT_EQ(0, p.role);
    EXPECT_EQ(0, p.edr);
    EXPECT_EQ(0x0102, p.T);
    EXPECT_EQ(3, p.W);
    EXPECT_EQ(4, p.A);
    EXPECT_EQ(4u, sc->sc_btinfo.btBDRHandle) << "a basic-rate A2DP link";
    EXPECT_EQ(1u, sc->sc_btinfo.mgtPending);
    EXPECT_EQ(KEL_BT_MGT, sc->sc_btinfo.bt_state);
}

TEST_F(Mci, ScoVoiceTypesGiveThePriority)
{
    up();
    const std::pair<uint8_t, uint8_t> cases[] = {{6, 114}, {3, 112}, {7, 116}, {8, 118}, {0, 110}};
    for (const auto& c : cases) {
        // Starts zeroed, so the -1 handle and the state of 1 expected below can only have been
        // written by the parser.
        kel_bt_coex_mci_profile p{};
        uint8_t msg[16] = {};
        // The parser takes a whole ring entry, so indexes count from the entry's start: 6 is the
        // type, 7 the link and 11 the voice type that selects the priority.
        msg[6] = 5;
        msg[7] = 255;
        msg[11] = c.first;
        kel_coex_mci_parse_profile_info(sc, &p, msg);
        EXPECT_EQ(c.second, sc->sc_mci.sco_priority) << int(c.first);
        EXPECT_EQ(-1, p.handle) << "link 255 is none";
        EXPECT_EQ(1, p.state) << "byte 8 not 1: down";
    }
}

TEST_F(Mci, WhileWakingFromWowACalibrationRequestOnlyWakesBluetooth)
{
    up();
    InterlockedExchange(&sc->sc_wake_refs, 1);
    gpm(0, 0, 0);            // BT_CAL_REQ
    gpm(1, 0x0C, 3);         // would be reported
    gpm_interrupt({0, 16});
    InterlockedExchange(&sc->sc_wake_refs, 0);
    // Operation 3 appears once although two offsets were queued: the pass ends at the calibration
    // request and entry 1 is never fetched.
    EXPECT_EQ(std::vector<uint64_t>({0, 3, 7}), mci_ops()) << "enabled, the first GPM, Bluetooth awake";
    EXPECT_FALSE(consumed(0)) << "the request keeps its contents";
    EXPECT_EQ(0, ring[4]);
    EXPECT_FALSE(consumed(1));
    EXPECT_FALSE(printed("Unknown GPM COEX message"));
    EXPECT_EQ(0u, hal_state().count("reset"));
}

TEST_F(Mci, ACalibrationRequestWhileAwakeRunsTheFastReset)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
    sc->sc_imask = 0x80000071;
    hal_state().imask = 0x80000071;  // interrupts on in the chip
    hal_chip().mci_answers[5] = 1;  // Bluetooth awake
    // Neither start value can satisfy the checks below, so they also fail if the reset hook never
    // runs.
    LONG in_reset = -1;
    uint32_t imask_at_reset = 0xFFFF;
    // The reset flag and the interrupt mask are both restored by the time processing returns, so
    // their values during the reset can be seen only from inside it.
    hal_state().on_reset = [&] {
        in_reset = sc->sc_in_reset;
        imask_at_reset = hal_state().imask;
    };
    hal_state().calls.clear();
    hal_state().reset_fast.clear();
    gpm(0, 0, 0);
    gpm_interrupt({0});
    // The hook holds references to locals of this test, so it must be gone before they go out of
    // scope.
    hal_state().on_reset = nullptr;
    EXPECT_EQ(1u, mci_args(8).size()) << "calibration start";
    ASSERT_EQ(1u, hal_state().reset_fast.size());
    EXPECT_TRUE(hal_state().reset_fast[0]) << "a channel change";
    EXPECT_EQ(1, in_reset);
    EXPECT_EQ(0u, imask_at_reset) << "interrupts off during the reset";
    EXPECT_EQ(0, sc->sc_in_reset);
    EXPECT_EQ(0x80000071u, hal_state().imask) << "the mask back";
    EXPECT_TRUE(printed("BT calibration takes"));
    EXPECT_TRUE(consumed(0));
}

TEST_F(Mci, ACalibrationRequestInAnotherStateIsRefused)
{
    up();
    hal_chip().mci_answers[5] = 0;
    gpm(0, 0, 0);
    gpm_interrupt({0});
    EXPECT_TRUE(printed("(MCI) State mismatches: 0"));
    EXPECT_EQ(0u, hal_state().count("reset"));
}

TEST_F(Mci, TheGrantIsAnsweredWithCalibrationDoneAndDoneIsOnlyChecked)
{
    up();
    gpm(0, 1, 0);  // BT_CAL_GRANT
    gpm_interrupt({0});
    ASSERT_EQ(1u, hal_state().mci_sent.size());
    const std::vector<uint32_t>& m = hal_state().mci_sent[0];
    // After the header 0x80 and the length 16 come four 32-bit words of payload. The second word
    // starts at byte 4, so its value 5 puts 5 in the type byte and 0 in the opcode byte.
    EXPECT_EQ((std::vector<uint32_t>{0x80, 16, 0, 5, 0, 0}), m) << "WLAN_CAL_DONE: byte 4 = 5";
    EXPECT_EQ(2u, hal_state().only("mci_send_message")[0].c) << "no wait, only while Bluetooth is awake";
    hal_chip().mci_answers[5] = 3;
    gpm(1, 2, 0);  // BT_CAL_DONE while calibrating
    gpm_interrupt({16});
    EXPECT_TRUE(printed("(MCI) ERROR ILLEGAL!"));
}

TEST_F(Mci, VersionMessagesAreAnsweredAndStored)
{
    up();
    gpm(0, 0x0C, 0);
    gpm(1, 0x0C, 1, {3, 1});
    gpm(2, 0x0C, 2);
    gpm_interrupt({0, 16, 32});
    EXPECT_EQ(1u, mci_args(14).size()) << "the WLAN version answers the query";
    // The first body byte is the high one: {3, 1} is passed on as 3 * 256 + 1 = 769.
    EXPECT_EQ(std::vector<uint64_t>({3 * 256 + 1}), mci_args(15));
    EXPECT_EQ(std::vector<uint64_t>({0xFFFFFFFF}), mci_args(16)) << "the stored map sent again";
}

TEST_F(Mci, ADebugReportWithAnErrorTagIsFlagged)
{
    up();
    // The tag begins in the opcode byte: 'I' and six body bytes spell INFOXYZ. The last four bytes
    // are the value, low byte first, so 1, 0, 0, 0 prints as 0x00000001.
    gpm(0, 0xFF, 'I', {'N', 'F', 'O', 'X', 'Y', 'Z', 1, 0, 0, 0});
    gpm_interrupt({0});
    EXPECT_TRUE(printed("(MCI) BT_DEBUG: INFOXYZ - 0x00000001"));
    EXPECT_TRUE(printed("(MCI) ERROR: in BT"));
    EXPECT_TRUE(consumed(0));
}

TEST_F(Mci, AnOffsetOutsideTheRingEndsThePassAndResynchronises)
{
    up();
    gpm(0, 0x0C, 3);
    // 256 is the first offset past the 256-byte ring. The valid offset 0 queued behind it must
    // stay unfetched, hence a single operation 3 in the list.
    gpm_interrupt({256, 0});
    EXPECT_EQ(std::vector<uint64_t>({0, 3, 1}), mci_ops()) << "read position resynchronised";
    EXPECT_FALSE(consumed(0)) << "nothing read from outside the ring, nothing after it";
}

TEST_F(Mci, AWakeRequestResetsTheRemoteAndMarksBluetoothAwake)
{
    up();
    // Assigned directly instead of through gpm_interrupt(), so the GPM cause is not raised along
    // with it.
    hal_chip().mci_rx_msg = 0x1000;
    kel_coex_mci_intr_process(sc);
    const auto& sent = hal_state().mci_sent;
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ((std::vector<uint32_t>{0xFF, 16, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF00}), sent[0]);
    EXPECT_EQ((std::vector<uint32_t>{0x70, 0}), sent[1]);
    for (const kel_fake::HalCall& c : hal_state().only("mci_send_message"))
        EXPECT_EQ(1u, c.c) << "waited for, whatever Bluetooth's state";
    EXPECT_EQ(std::vector<uint64_t>({0, 13, 7}), mci_ops());
}

TEST_F(Mci, SleepAndWakeIndicationsFollowTheChipsView)
{
    up();
    // In both halves answers 5 and 11 disagree, so each indication has a change to record:
    // operation 6 in the first, operation 7 in the second.
    hal_chip().mci_answers[5] = 1;
    hal_chip().mci_answers[11] = 0;
    hal_chip().mci_rx_msg = 0x400;
    kel_coex_mci_intr_process(sc);
    EXPECT_EQ(1u, mci_args(6).size()) << "asleep";
    hal_chip().mci_answers[5] = 0;
    hal_chip().mci_answers[11] = 1;
    hal_chip().mci_rx_msg = 0x800;
    kel_coex_mci_intr_process(sc);
    EXPECT_EQ(1u, mci_args(7).size()) << "awake";
}

TEST_F(Mci, InterruptsDuringWakeOnWirelessOnlyResynchronise)
{
    up();
    sc->sc_wow_state |= 1;
    gpm(0, 0x0C, 3);
    gpm_interrupt({0});
    // Cleared before sc_wow_running is set, so the second half proves that this flag alone is
    // enough to hold the messages back.
    sc->sc_wow_state &= ~1u;
    EXPECT_EQ(std::vector<uint64_t>({0, 1}), mci_ops());
    EXPECT_FALSE(consumed(0));
    InterlockedExchange(&sc->sc_wow_running, 1);
    hal_chip().mci_rx_msg = 0x100;
    kel_coex_mci_intr_process(sc);
    InterlockedExchange(&sc->sc_wow_running, 0);
    // The record was not cleared in between, so the list shows both passes, each 0 then 1 and
    // neither fetching a GPM.
    EXPECT_EQ(std::vector<uint64_t>({0, 1, 0, 1}), mci_ops());
}

TEST_F(Mci, ABrokenReceivePathConsumesTheGpmsUnreadAndPostsTheNoOp)
{
    up();
    gpm(0, 0x0C, 3);
    hal_chip().mci_int = 0x8;
    gpm_interrupt({0});
    EXPECT_TRUE(printed("(MCI) MCI RX broken, skip GPM messages"));
    EXPECT_EQ(1u, mci_args(21).size());
    EXPECT_TRUE(consumed(0));
    EXPECT_FALSE(printed("Unknown GPM COEX message"));
    EXPECT_TRUE(printed("(MCI) BT_NOOP"));
}

TEST_F(Mci, DeferredProcessingQueuesOnceAndCatchesWhatCameMeanwhile)
{
    start_services();
    up(true);
    KIRQL old;
    // The work item runs at PASSIVE, so raising the level keeps it from starting between the two
    // calls. Both interrupts are then pending before the first pass, which makes the count below
    // predictable.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    kel_coex_mci_isr(sc);
    kel_coex_mci_isr(sc);
    KeLowerIrql(old);
    EXPECT_EQ(0u, hal_state().count("mci_get_interrupt")) << "nothing at the interrupt's level";
    plat::quiesce();
    EXPECT_EQ(2u, hal_state().count("mci_get_interrupt")) << "the queued run and the catch-up pass";
    EXPECT_EQ(0, sc->sc_mci.mci_intr_pending);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    kel_coex_mci_isr(sc);
    KeLowerIrql(old);
    plat::quiesce();
    // The count is cumulative: this lone interrupt added two passes to the earlier two, so passes
    // do not map one to one to interrupts.
    EXPECT_EQ(4u, hal_state().count("mci_get_interrupt")) << "a later interrupt queues again";
}

/* ---- the channel map ---------------------------------------------------------------------------- */

struct MapCase {
    const char* desc;
    std::vector<std::pair<uint16_t, uint32_t>> vaps;  // MHz, channel flags
    // Counted in Bluetooth channels 0 to 78, where channel k lies at 2402 + k MHz. 2437 MHz is
    // therefore 35, and the range 18 to 52 is 17 channels to either side.
    std::vector<std::pair<int, int>> cleared;          // inclusive ranges of cleared channels
    bool ht40;
};

class MciMap : public Mci, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MciMap, TheMapLeavesBluetoothTheChannelsAwayFromTheUpVaps)
{
    const MapCase& c = GetParam();
    up();
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    bt->up2g_count = (uint8_t)c.vaps.size();
    for (size_t i = 0; i < c.vaps.size(); i++) {
        // Fills the vap table directly instead of sending vap events. up2g_list holds indexes into
        // bt->vap, here simply 0, 1 and so on, and up2g_count says how many are valid.
        bt->vap[i].chan = c.vaps[i].first;
        bt->vap[i].chanflags = c.vaps[i].second;
        bt->up2g_list[i] = (uint8_t)i;
    }
    // The channel update is called with bt_lock held, so the test takes the lock around it.
    kdl_os_spin_lock(&bt->bt_lock);
    kel_coex_mci_update_wlan_channels(sc);
    os_spin_unlock(&bt->bt_lock);
    const auto sent = hal_state().only("mci_state");
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(16u, sent.back().a);
    // Left uninitialised, so the zero checks on bytes 0 to 5 and on bit 79 depend on the map
    // function writing them.
    uint8_t map[16];
    kel_coex_mci_channel_map(bt, map);
    uint32_t left = 0;
    for (int k = 0; k < 79; k++) {
        bool clear = false;
        for (auto r : c.cleared)
            clear |= k >= r.first && k <= r.second;
        // The bits start at byte 6, lowest bit first: channel 35 is bit 3 of byte 10.
        const bool bit = (map[6 + k / 8] >> (k % 8)) & 1;
        EXPECT_EQ(!clear, bit) << "channel " << k;
        // Counts the free channels from the map itself and compares them with the printed number.
        // For ch6_ht20, 35 of 79 are cleared and 44 remain.
        left += bit;
    }
    EXPECT_EQ(0, map[15] & 0x80) << "bit 79 is no channel";
    EXPECT_EQ(0, map[0] | map[1] | map[2] | map[3] | map[4] | map[5]);
    EXPECT_EQ(c.ht40, (bt->flags2 & wlan_ht40_2g) != 0);
    EXPECT_TRUE(printed(c.vaps.empty() ? "unmask all for BT"
                                       : "Num of available BT channels is " + std::to_string(left)));
}

// Ranges are clipped to 0 and 78: ch13 is channel 70, and 70 - 17 gives 53 to 78. A 40 MHz vap
// also covers its second channel, so ch1_ht40plus spans 10 and 30 and ends at 47. With two
// different channels the margin is 14, giving 0 to 24 and 46 to 74, and ht40 is expected false.
// Each desc becomes part of a test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MciMap,
    ::testing::Values(MapCase{"none", {}, {}, false},
                      MapCase{"ch6_ht20", {{2437, CHANNEL_G | CHANNEL_HT20}}, {{18, 52}}, false},
                      MapCase{"ch1_ht40plus", {{2412, CHANNEL_G | CHANNEL_HT40PLUS}}, {{0, 47}}, true},
                      MapCase{"ch13_ht40minus", {{2472, CHANNEL_G | CHANNEL_HT40MINUS}}, {{33, 78}}, true},
                      MapCase{"ch1_and_ch11", {{2412, CHANNEL_G}, {2462, CHANNEL_G | CHANNEL_HT40PLUS}},
                              {{0, 24}, {46, 74}}, false},
                      MapCase{"same_channel_twice", {{2437, CHANNEL_G}, {2437, CHANNEL_G}}, {{18, 52}}, false},
                      MapCase{"ch13", {{2472, CHANNEL_G}}, {{53, 78}}, false}),
    [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.desc); });

}  // namespace
}  // namespace lmac_test
