// kr7300 MCI link control against the simulated MCI and its Bluetooth peer:
// the attach's MCI defaults, set-up, the reset's register sequence and its
// refusals, preparing the interface, mute and shutdown, the Bluetooth-state
// synchronisation and calibration wait, and the state operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hal/kr7300/kr7300_interrupt.h"
#include "platform/ndis_api.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

/* True when every (register, value) of want appears in have, in order. */
bool in_order(const Writes& want, const Writes& have)
{
    size_t i = 0;
    for (const auto& w : have)
        if (i < want.size() && w == want[i])
            i++;
    return i == want.size();
}

class Kr7300MciLink : public Kr7300MciTest {
protected:
    uint32_t op(uint32_t n, uint32_t* arg = nullptr) { return kh()->kh_mci_state(kh(), n, arg); }
    // Index in the access log of the first write of value to reg (or read
    // of reg when read is set) at or after from; -1 when none.
    long log_index(uint32_t reg, bool read, uint32_t value = 0, size_t from = 0) const
    {
        const auto& log = chip_->bus().log();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].offset == reg && log[i].write == !read && (read || log[i].value == value))
                return (long)i;
        return -1;
    }
};

/* ---- attach defaults and set-up ---------------------------------------------------------------- */

struct ChipCase {
    uint32_t mac;
    uint32_t rev;
    bool combo;
};
class Kr7300MciAttach : public Kr7300MciLink, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(Kr7300MciAttach, ComboChipsTakeTheMciCoexistenceSlotsAndInitialState)
{
    combo(GetParam().mac, GetParam().rev);
    if (!GetParam().combo) {
        EXPECT_EQ(kh()->kh_bt_coex_set_weights, kr7300_hal_template.kh_bt_coex_set_weights);
        EXPECT_EQ(kh()->kh_bt_coex_disable, kr7300_hal_template.kh_bt_coex_disable);
        EXPECT_EQ(kh()->kh_bt_coex_enable, kr7300_hal_template.kh_bt_coex_enable);
        EXPECT_EQ(mci()->flags, 0u);
        return;
    }
    EXPECT_EQ(kh()->kh_bt_coex_set_weights, kr7300_mci_bt_coex_choose_weights);
    EXPECT_EQ(kh()->kh_bt_coex_disable, kr7300_mci_bt_coex_disable);
    EXPECT_EQ(kh()->kh_bt_coex_enable, kr7300_mci_bt_coex_enable);
    EXPECT_EQ(mci()->ready, 0u);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_ASLEEP);
    EXPECT_EQ(mci()->wlan_ver_major, 3);
    EXPECT_EQ(mci()->bt_ver_major, 3);
    EXPECT_EQ(mci()->bt_ver_known, 0u);
    EXPECT_EQ(mci()->wlan_channels_pending, 0u);
    const uint32_t map[4] = {0, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF};
    EXPECT_TRUE(std::equal(map, map + 4, mci()->wlan_channels));
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_BAND_PENDING | KR7300_MCI_FLAG_IS_2G | KR7300_MCI_FLAG_QUERY_DUE |
                                KR7300_MCI_FLAG_UNHALT_DUE);
}

INSTANTIATE_TEST_SUITE_P(Chips, Kr7300MciAttach,
                         ::testing::Values(ChipCase{0x1C0, 3, false}, ChipCase{0x200, 2, false},
                                           ChipCase{0x240, 1, false}, ChipCase{0x300, 0, false},
                                           ChipCase{0x280, 0, true}, ChipCase{0x280, 3, true},
                                           ChipCase{0x2C0, 2, true}));

struct SetupCase {
    uint32_t config;
    uint32_t quiet_ack;
    uint8_t isolation;
};
class Kr7300MciSetup : public Kr7300MciLink, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(Kr7300MciSetup, AntennaArrangementOneGivesQuietAckOffAndIsolation5)
{
    combo(0x280, 3, GetParam().config);
    setup_ring(16);
    EXPECT_EQ(coex()->quiet_ack, GetParam().quiet_ack);
    EXPECT_EQ(coex()->isolation, GetParam().isolation);
    EXPECT_EQ(mci()->sched_va, ring_va_ + 256) << "16 entries of 16 bytes before it";
    EXPECT_EQ(mci()->ready, 1u);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_AWAKE) << "the peer answered the wake request";
}

INSTANTIATE_TEST_SUITE_P(Arrangements, Kr7300MciSetup,
                         ::testing::Values(SetupCase{0x01000000, 0, 5}, SetupCase{0x01800000, 0, 5},
                                           SetupCase{0x00000000, 1, 15}, SetupCase{0x00800000, 0, 15},
                                           SetupCase{0x03000000, 1, 15}));

TEST_F(Kr7300MciLink, TesselinSetUpLeavesTheConfiguredStatisticsCountersOn)
{
    combo(0x2C0, 2, KR7300_MCICFG_STATS);
    setup_ring(16);
    EXPECT_EQ(chip().bus().peek(KR_MCI_STAT_CTRL) & 0x7F9, 0x7F9u);
}

/* ---- reset -------------------------------------------------------------------------------------- */

TEST_F(Kr7300MciLink, ResetProgramsTheInterfaceInOrder)
{
    combo(0x280, 3);
    setup_ring(16);
    chip().bus().poke(KR_MCI_COMMAND2, 0x80);
    model().clear_sent();
    log_registers();
    kr7300_mci_reset(kh(), true, false, false);
    const Writes want = {
        {KR_MCI_GPM_ADDR, ring_pa_},     {KR_MCI_GPM_LEN, 16},        {KR_MCI_SCHD_TABLE, ring_pa_ + 256},
        {KR_MCI_COEX_CTRL, 0x71B},       {KR_GLB_SWREG_DISCONT, 1},   {KR_MCI_MISC, 0x14},
        {KR_MCI_COEX_CTRL3, 0x3D090},    {KR_MCI_COEX_CTRL, 0x71F},   {KR_MCI_COMMAND2, 0x81},
        {KR_MCI_COMMAND2, 0x80},         {KR_MCI_COMMAND2, 0x82},     {KR_MCI_COMMAND2, 0x80},
        {KR_MCI_MSG_ATTR, 0xE8010000},   {KR_MCI_INT_EN, 0x800007B9},  {KR_MCI_RX_EN, 0x1F3F},
    };
    EXPECT_TRUE(in_order(want, writes()));
    /* The pointer check reads the write pointer between the two pulses. */
    const long first_pulse_end = log_index(KR_MCI_COMMAND2, false, 0x80);
    const long check = log_index(KR_MCI_GPM_LEN, true, 0, first_pulse_end);
    const long second_pulse = log_index(KR_MCI_COMMAND2, false, 0x82);
    EXPECT_GT(check, first_pulse_end);
    EXPECT_LT(check, second_pulse);
    EXPECT_EQ(chip().bus().peek(KR_MCI_TX_CTRL) & 4, 4u) << "WLAN keeps the LNA without a shared arrangement";
    EXPECT_EQ(headers(), (std::vector<uint8_t>{KR7300_MCI_REMOTE_RESET, KR7300_MCI_REQ_WAKE, KR7300_MCI_SYS_WAKING}));
    EXPECT_EQ(mci()->ready, 1u);
}

struct CtrlCase {
    uint32_t mac, rev, config;
    uint32_t ctrl;
    int32_t ctrl2_field;   // 0x1948 bits 19-21 after the reset, -1: not written
};
class Kr7300MciResetCtrl : public Kr7300MciLink, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(Kr7300MciResetCtrl, CoexistenceControlFollowsTheChip)
{
    const CtrlCase& c = GetParam();
    combo(c.mac, c.rev, c.config);
    setup_ring(16);
    log_registers();
    kr7300_mci_reset(kh(), false, false, false);
    ASSERT_FALSE(chip().bus().writes_to(KR_MCI_COEX_CTRL).empty());
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_COEX_CTRL)[0], c.ctrl);
    const std::vector<uint32_t> ctrl2 = chip().bus().writes_to(KR_MCI_COEX_CTRL2);
    if (c.ctrl2_field < 0) {
        for (uint32_t v : ctrl2)
            EXPECT_EQ((v >> 19) & 7, 0u);
    } else {
        ASSERT_FALSE(ctrl2.empty());
        EXPECT_EQ((ctrl2[0] >> 19) & 7, (uint32_t)c.ctrl2_field);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, Kr7300MciResetCtrl,
                         ::testing::Values(CtrlCase{0x280, 3, 0, 0x71B, -1},
                                           CtrlCase{0x280, 0, 0, 0x4000071B, -1},
                                           CtrlCase{0x2C0, 2, 0x01000000, 0x29B, 1},
                                           CtrlCase{0x2C0, 2, 0x02000000, 0x303, 0}));

TEST_F(Kr7300MciLink, ConcurrentTransmitModeOneFollowsTheCoexistenceParameter)
{
    combo(0x280, 3, 1);
    setup_ring(16);
    coex()->flags = KR7300_COEX_CONCUR_TX;
    log_registers();
    kr7300_mci_reset(kh(), false, true, false);
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_CONCUR_TX, 0u);
    EXPECT_TRUE(printed("(MCI) concur_tx_en = 1"));
    for (uint32_t r = 0x18C0; r <= 0x18DC; r += 4)
        EXPECT_EQ(chip().bus().writes_to(r), std::vector<uint32_t>{0x7F7F7F7F}) << std::hex << r;
    EXPECT_EQ((chip().bus().peek(KR_MCI_COEX_CTRL2) >> 11) & 0xFF, 0x7Fu);
}

struct FullSleepCase {
    uint32_t arch;
    bool lna_take;
};
class Kr7300MciResetFullSleep : public Kr7300MciLink, public ::testing::WithParamInterface<FullSleepCase> {};

TEST_P(Kr7300MciResetFullSleep, MutesBluetoothBeforeThePointerCheck)
{
    combo(0x280, 3, GetParam().arch << 24);
    setup_ring(16);
    log_registers();
    kr7300_mci_reset(kh(), false, true, true);
    const long length = log_index(KR_MCI_GPM_LEN, false, 16);
    const long check = log_index(KR_MCI_GPM_LEN, true, 0, length);
    const long take = log_index(KR_MCI_COMMAND0, false, 0x98 | (1 << 8) | (1 << 13));
    const long sleeping = log_index(KR_MCI_COMMAND0, false, 0xA0 | (1 << 13));
    ASSERT_GE(sleeping, 0);
    EXPECT_LT(sleeping, check);
    EXPECT_EQ(take >= 0, GetParam().lna_take);
    if (GetParam().lna_take) {
        EXPECT_LT(take, sleeping);
    }
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_MSG_ATTR).front(), 0xFFFF0000u) << "muted first";
}

INSTANTIATE_TEST_SUITE_P(Arrangements, Kr7300MciResetFullSleep,
                         ::testing::Values(FullSleepCase{0, false}, FullSleepCase{1, true}, FullSleepCase{3, true},
                                           FullSleepCase{2, false}));

TEST_F(Kr7300MciLink, ResetWithoutBuffersOrOnAGoneChipWritesNothing)
{
    combo();
    log_registers();
    kr7300_mci_reset(kh(), true, true, false);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(mci()->ready, 0u);
    EXPECT_TRUE(printed("GPM and SCHEDULE buffers not allocated"));

    setup_ring(16);
    mci()->ready = 7;
    model().set_dead(true);
    log_registers();
    kr7300_mci_reset(kh(), true, true, false);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(mci()->ready, 7u);
    EXPECT_TRUE(printed("### It's deadbeef, quit mcireset()"));
}

TEST_F(Kr7300MciLink, ResetLoadsAFinishedAntennaIsolationTableAgain)
{
    combo();
    setup_ring(16);
    mci()->aic_state = 2;
    for (uint32_t i = 0; i < KR7300_AIC_BT_CHANNELS; i++)
        mci()->aic_results[i] = 0x10000 + i;
    log_registers();
    kr7300_mci_reset(kh(), false, true, false);
    EXPECT_TRUE(chip().bus().writes_to(0xB7F4).empty()) << "no table loaded before one was marked on";

    mci()->aic_normal = 1;
    log_registers();
    kr7300_mci_reset(kh(), false, true, false);
    const auto table = chip().bus().writes_to(0xB7F4);
    ASSERT_EQ(table.size(), KR7300_AIC_BT_CHANNELS);
    for (uint32_t i = 0; i < KR7300_AIC_BT_CHANNELS; i++)
        EXPECT_EQ(table[i], 0x10000 + i);
    EXPECT_EQ(chip().bus().writes_to(0xB6B0), std::vector<uint32_t>{0x81});
}

/* ---- preparing the interface ------------------------------------------------------------------------- */

struct PrepCase {
    const char* name;
    uint32_t mac_rev;
    uint32_t arch;
    uint32_t flags;
    bool answer_lna;
    std::vector<uint8_t> headers;
    const char* printed;   // or null
    const char* absent;    // or null
};
class Kr7300MciPrep : public Kr7300MciLink, public ::testing::WithParamInterface<PrepCase> {};

TEST_P(Kr7300MciPrep, WakesBluetoothAndHandsTheSharedLnaOver)
{
    const PrepCase& c = GetParam();
    combo(0x280, c.mac_rev, c.arch << 24);
    setup_ring(16);
    model().clear_sent();
    peer().script().answer_lna = c.answer_lna;
    mci()->flags = c.flags;
    const size_t mark = messages().size();
    kr7300_mci_prep_interface(kh());
    EXPECT_EQ(headers(), c.headers);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_AWAKE);
    if (c.printed) {
        EXPECT_GE(print_index(c.printed, mark), 0);
    }
    if (c.absent) {
        EXPECT_LT(print_index(c.absent, mark), 0);
    }
}

const uint8_t RR = KR7300_MCI_REMOTE_RESET, RW = KR7300_MCI_REQ_WAKE, SW = KR7300_MCI_SYS_WAKING,
              LT = KR7300_MCI_LNA_TRANS;
INSTANTIATE_TEST_SUITE_P(
    Cases, Kr7300MciPrep,
    ::testing::Values(
        PrepCase{"TwoGhzSharedLnaAwaitsTheReply", 3, 1, KR7300_MCI_FLAG_IS_2G, true, {RR, RW, SW, LT},
                 "WLAN has control over the LNA & BT obeys it", nullptr},
        PrepCase{"UnansweredTransferIsReported", 3, 3, KR7300_MCI_FLAG_IS_2G, false, {RR, RW, SW, LT},
                 "BT did not respond to LNA_TRANS!", nullptr},
        PrepCase{"PendingBandUpdateSkipsTheReply", 3, 1, KR7300_MCI_FLAG_IS_2G | KR7300_MCI_FLAG_BAND_PENDING,
                 false, {RR, RW, SW, LT}, nullptr, "LNA_TRANS!"},
        PrepCase{"FiveGhzKeepsTheLna", 3, 1, 0, true, {RR, RW, SW}, nullptr, "LNA_TRANS to BT"},
        PrepCase{"NoSharedLnaKeepsIt", 3, 2, KR7300_MCI_FLAG_IS_2G, true, {RR, RW, SW}, nullptr, "LNA_TRANS to BT"},
        PrepCase{"MorvathR0AlwaysTransfersAndResetsAgain", 0, 0, 0, true, {RR, RW, SW, LT, RR},
                 "Another remote_reset to deassert clk_req.", nullptr}),
    [](const ::testing::TestParamInfo<PrepCase>& i) { return std::string(i.param.name); });

TEST_F(Kr7300MciLink, SilentPeerLeavesBluetoothAsleepAndStateCheckedMessagesHeldBack)
{
    combo();
    peer().script().silent = true;
    setup_ring(16);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_ASLEEP);
    EXPECT_FALSE(printed("Saw SYS_WAKING"));
    model().clear_sent();

    uint32_t map[4] = {0, 0x1234FFFF, 0xFFFFFFFF, 0x7FFFFFFF};
    op(KR7300_MCI_STATE_SEND_WLAN_CHANNELS, map);
    op(KR7300_MCI_STATE_SEND_VERSION_QUERY);
    op(KR7300_MCI_STATE_SEND_STATUS_QUERY);
    EXPECT_TRUE(model().sent().empty());
    EXPECT_EQ(mci()->wlan_channels_pending, 1u) << "kept for later";

    peer().script().silent = false;
    op(KR7300_MCI_STATE_SET_BT_AWAKE);
    EXPECT_EQ(gpms(), (std::vector<std::pair<uint8_t, uint8_t>>{{KR7300_GPM_COEX, KR7300_COEX_VERSION_QUERY},
                                                                {KR7300_GPM_COEX, KR7300_COEX_WLAN_CHANNELS},
                                                                {KR7300_GPM_COEX, KR7300_COEX_HALT_BT_GPM},
                                                                {KR7300_GPM_COEX, KR7300_COEX_BT_UPDATE_FLAGS},
                                                                {KR7300_GPM_COEX, KR7300_COEX_BT_UPDATE_FLAGS}}))
        << "version query, the held map, the due UNHALT, then the pending band status";
    EXPECT_EQ(mci()->wlan_channels_pending, 0u);
    EXPECT_EQ(mci()->flags & (KR7300_MCI_FLAG_UNHALT_DUE | KR7300_MCI_FLAG_BAND_PENDING), 0u);
}

/* ---- mute, shutdown, detach, interrupts ---------------------------------------------------------------- */

TEST_F(Kr7300MciLink, ShutdownTellsBluetoothWlanLeftAndTurnsTheInterfaceOff)
{
    combo(0x280, 3, 1u << 24);
    setup_ring(16);
    model().clear_sent();
    mci()->flags = KR7300_MCI_FLAG_IS_2G;
    kr7300_mci_shutdown(kh());
    const std::vector<sim::MciMessage> sent = model().sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header, KR7300_MCI_LNA_TAKE);
    EXPECT_EQ(sent[1].header, KR7300_MCI_SYS_SLEEPING);
    EXPECT_EQ(byte_of(sent[2], 5), KR7300_COEX_BT_UPDATE_FLAGS);
    EXPECT_EQ(byte_of(sent[2], 6), KR7300_BT_FLAGS_CLEAR) << "as on 5 GHz";
    EXPECT_EQ(mci()->flags, KR7300_MCI_FLAG_IS_2G) << "the band bit comes back, the status went out";
    EXPECT_EQ(mci()->ready, 0u);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_ASLEEP);
    EXPECT_EQ(chip().bus().peek(KR_MCI_COEX_CTRL) & 4, 0u);
    EXPECT_EQ(chip().bus().peek(KR_MCI_INT_EN), 0u);
    EXPECT_EQ(chip().bus().peek(KR_MCI_RX_EN), 0u);
}

TEST_F(Kr7300MciLink, DetachTurnsTheInterfaceOffAndMasks)
{
    combo();
    setup_ring(16);
    log_registers();
    kh()->kh_mci_detach(kh());
    EXPECT_EQ(writes(), (Writes{{KR_MCI_COEX_CTRL, 0}, {KR_MCI_INT_EN, 0}, {KR_MCI_RX_EN, 0}}));
}

TEST_F(Kr7300MciLink, GetInterruptHandsOverTheGatheredWordsOnce)
{
    combo();
    kr_->kh_mci_int_raw = 0x101;
    kr_->kh_mci_rx_msg_raw = 0x900;
    uint32_t raw = 0, rx = 0;
    EXPECT_EQ(kh()->kh_mci_get_interrupt(kh(), &raw, &rx), 0u);
    EXPECT_EQ(raw, 0x101u);
    EXPECT_EQ(rx, 0x900u);
    kh()->kh_mci_get_interrupt(kh(), &raw, &rx);
    EXPECT_EQ(raw | rx, 0u);
}

TEST_F(Kr7300MciLink, BluetoothWakeRequestReachesTheInterruptRoutineAndTheHandOver)
{
    combo();
    kr7300_mci_unmask_interrupts(kh());
    peer().request_wake();
    uint32_t flags = 0;
    kh()->kh_get_pending_interrupts(kh(), &flags, KR7300_INTR_LINE, 0, false);
    EXPECT_EQ(flags & HAL_INT_MCI, HAL_INT_MCI);
    uint32_t raw = 0, rx = 0;
    kh()->kh_mci_get_interrupt(kh(), &raw, &rx);
    EXPECT_EQ(rx, KR_MCI_RX_REQ_WAKE);
    EXPECT_EQ(chip().bus().peek(KR_MCI_RX_RAW), 0u) << "acknowledged by the interrupt routine";
}

TEST_F(Kr7300MciLink, CheckIntNeedsEveryBitOfTheMask)
{
    combo();
    model().raise_rx(0x1000);
    EXPECT_TRUE(kr7300_mci_check_int(kh(), 0x1000));
    EXPECT_FALSE(kr7300_mci_check_int(kh(), 0x1001));
}

/* ---- Bluetooth state --------------------------------------------------------------------------------- */

TEST_F(Kr7300MciLink, SynchronisationTakesTheRemoteStateAndCatchesUp)
{
    combo();
    setup_ring(16);
    model().clear_sent();
    mci()->bt_state = KR7300_BT_ASLEEP;
    mci()->wlan_channels_pending = 1;
    mci()->flags |= KR7300_MCI_FLAG_UNHALT_DUE;
    kr7300_mci_sync_bt_state(kh());
    EXPECT_TRUE(printed("BT state mismatches. old: 0, new: 1"));
    EXPECT_EQ(mci()->bt_state, KR7300_BT_AWAKE);
    EXPECT_EQ(gpms(), (std::vector<std::pair<uint8_t, uint8_t>>{{KR7300_GPM_COEX, KR7300_COEX_WLAN_CHANNELS},
                                                                {KR7300_GPM_COEX, KR7300_COEX_HALT_BT_GPM}}));

    peer().sleep(true);
    kr7300_mci_sync_bt_state(kh());
    EXPECT_EQ(mci()->bt_state, KR7300_BT_ASLEEP);
}

TEST_F(Kr7300MciLink, CalibrationWaitGivesUpAfter25msWithTheStateUnchanged)
{
    combo();
    mci()->bt_state = KR7300_BT_CAL_REQUESTED;
    const int64_t t0 = plat::now_us();
    kh()->kh_wait_bt_cal_done(kh());
    EXPECT_GE(plat::now_us() - t0, 25000);
    EXPECT_LT(plat::now_us() - t0, 25100);
    EXPECT_EQ(mci()->bt_state, KR7300_BT_CAL_REQUESTED);
    EXPECT_TRUE(printed("Need check state change failed !!!"));
}

void wake_bt(PVOID, PVOID context, PVOID, PVOID)
{
    static_cast<kr7300_mci_block*>(context)->bt_state = KR7300_BT_AWAKE;
}

TEST_F(Kr7300MciLink, CalibrationWaitEndsWhenAnotherContextReportsBluetoothAwake)
{
    combo(0x2C0, 2);
    mci()->bt_state = KR7300_BT_CALIBRATING;
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.TimerFunction = wake_bt;
    c.FunctionContext = mci();
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(&bus_info_, &c, &timer), NDIS_STATUS_SUCCESS);
    LARGE_INTEGER due;
    due.QuadPart = -5000 * 10;  // 5 ms
    NdisSetTimerObject(timer, due, 0, nullptr);
    const int64_t t0 = plat::now_us();
    kh()->kh_wait_bt_cal_done(kh());
    const int64_t spent = plat::now_us() - t0;
    NdisFreeTimerObject(timer);
    EXPECT_GE(spent, 5000);
    EXPECT_LT(spent, 5100);
    EXPECT_TRUE(printed("Wait BT Awake, timeout(2"));
}

/* ---- state operations ----------------------------------------------------------------------------------- */

TEST_F(Kr7300MciLink, ReceiveRecoveryWithin100msOfTheLastIsIgnored)
{
    combo();
    setup_ring(16);
    chip().set_tsf(1000000);
    model().clear_sent();
    op(KR7300_MCI_STATE_RECOVER_RX);
    EXPECT_TRUE(printed("(MCI) hal RECOVER_RX"));
    EXPECT_EQ(headers().front(), KR7300_MCI_REMOTE_RESET) << "the interface was prepared again";
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_QUERY_DUE, 0u);
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_FLUSH, 0u);

    model().clear_sent();
    chip().set_tsf(1050000);
    op(KR7300_MCI_STATE_RECOVER_RX);
    EXPECT_TRUE(printed("ignore RECOVER_RX, recovery_tsf32_diff 50 ms"));
    EXPECT_TRUE(model().sent().empty());

    chip().set_tsf(1100500);
    op(KR7300_MCI_STATE_RECOVER_RX);
    EXPECT_FALSE(model().sent().empty()) << "more than 100 ms after the last recovery";
}

TEST_F(Kr7300MciLink, ChannelMapThatDiffersOnlyInItsHeaderBytesIsNotSent)
{
    combo();
    setup_ring(16);
    model().clear_sent();
    uint32_t same[4] = {0xAAAAAAAA, 0xFFFF0C04, 0xFFFFFFFF, 0x7FFFFFFF};
    op(KR7300_MCI_STATE_SEND_WLAN_CHANNELS, same);
    EXPECT_TRUE(model().sent().empty());
    EXPECT_EQ(mci()->wlan_channels[0], 0u) << "nothing stored either";

    uint32_t other[4] = {0, 0x1234FFFF, 0xFFFFFFFF, 0x7FFFFFFF};
    op(KR7300_MCI_STATE_SEND_WLAN_CHANNELS, other);
    ASSERT_EQ(model().sent().size(), 1u);
    const sim::MciMessage& m = model().sent()[0];
    EXPECT_EQ(byte_of(m, 4), KR7300_GPM_COEX);
    EXPECT_EQ(byte_of(m, 5), KR7300_COEX_WLAN_CHANNELS);
    EXPECT_EQ(byte_of(m, 6), 0x34);
    EXPECT_EQ(byte_of(m, 7), 0x12);
    EXPECT_EQ(mci()->wlan_channels[1], 0x1234FFFFu) << "bytes 4-5 back to 0xFF after the send";

    op(KR7300_MCI_STATE_SEND_WLAN_CHANNELS, nullptr);
    EXPECT_EQ(model().sent().size(), 2u) << "without an argument the stored map goes again";
}

struct FlushCase {
    uint32_t flags;
    uint32_t result;
};
class Kr7300MciFlush : public Kr7300MciLink, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Kr7300MciFlush, FlushIsDueOnlyWithoutAPendingUnhalt)
{
    combo();
    mci()->flags = GetParam().flags;
    EXPECT_EQ(op(KR7300_MCI_STATE_NEED_FLUSH_BT_INFO), GetParam().result);
    uint32_t set = 1;
    op(KR7300_MCI_STATE_NEED_FLUSH_BT_INFO, &set);
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_FLUSH, 0u);
    uint32_t clear = 0;
    op(KR7300_MCI_STATE_NEED_FLUSH_BT_INFO, &clear);
    EXPECT_EQ(mci()->flags & KR7300_MCI_FLAG_FLUSH, 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, Kr7300MciFlush,
                         ::testing::Values(FlushCase{0x20, 1}, FlushCase{0x28, 0}, FlushCase{0x08, 0},
                                           FlushCase{0x00, 0}));

TEST_F(Kr7300MciLink, RemoteSleepFollowsTheReceiveStatus)
{
    combo();
    peer().sleep(true);
    EXPECT_EQ(op(KR7300_MCI_STATE_REMOTE_SLEEP), 0u);
    peer().sleep(false);
    EXPECT_EQ(op(KR7300_MCI_STATE_REMOTE_SLEEP), 1u);
    chip().bus().poke(KR_MCI_RX_STAT, 0x0300);
    EXPECT_EQ(op(KR7300_MCI_STATE_LAST_SCHD_MSG_OFFSET), 48u);
}

TEST_F(Kr7300MciLink, CalibrationReuseReadsTheWordTheArgumentPointsTo)
{
    combo();
    uint32_t v = 1;
    op(KR7300_MCI_STATE_CAL_REUSE, &v);
    EXPECT_EQ(mci()->cal_reuse, 1u);
    v = 0;
    op(KR7300_MCI_STATE_CAL_REUSE, &v);
    EXPECT_EQ(mci()->cal_reuse, 0u) << "a pointer to 0 is not a true value";
    mci()->cal_reuse = 1;
    op(KR7300_MCI_STATE_CAL_REUSE, nullptr);
    EXPECT_EQ(mci()->cal_reuse, 0u);
}

TEST_F(Kr7300MciLink, EnabledNeedsSupportReadinessAndALiveControlRegister)
{
    combo();
    setup_ring(16);
    EXPECT_EQ(op(KR7300_MCI_STATE_ENABLE), 4u);
    model().set_dead(true);
    EXPECT_EQ(op(KR7300_MCI_STATE_ENABLE), 0u);
    model().set_dead(false);
    chip().bus().poke(KR_MCI_COEX_CTRL, 0xFFFFFFFF);
    EXPECT_EQ(op(KR7300_MCI_STATE_ENABLE), 0u);
    chip().bus().poke(KR_MCI_COEX_CTRL, 4);
    mci()->ready = 0;
    EXPECT_EQ(op(KR7300_MCI_STATE_ENABLE), 0u);
    mci()->ready = 1;
    kh()->kh_caps.hc_word3 = 0;
    EXPECT_EQ(op(KR7300_MCI_STATE_ENABLE), 0u);
}

struct AnswerCase {
    uint32_t op;
    uint32_t mac;
    uint32_t config;
    uint32_t result;
};
class Kr7300MciAnswers : public Kr7300MciLink, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Kr7300MciAnswers, ConfigurationAndChipQueries)
{
    combo(GetParam().mac, 2, GetParam().config);
    EXPECT_EQ(op(GetParam().op), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, Kr7300MciAnswers,
    ::testing::Values(AnswerCase{22, 0x280, 0, 1}, AnswerCase{22, 0x280, 1u << 7, 0}, AnswerCase{23, 0x280, 0, 1},
                      AnswerCase{23, 0x280, 1u << 14, 0}, AnswerCase{24, 0x280, 1u << 29, 1},
                      AnswerCase{24, 0x280, 0, 0}, AnswerCase{25, 0x280, 1, 1}, AnswerCase{25, 0x280, 2, 0},
                      AnswerCase{30, 0x280, 0, 1}, AnswerCase{30, 0x2C0, 0, 0},
                      AnswerCase{31, 0x2C0, 1u << 24, 1}, AnswerCase{31, 0x280, 1u << 24, 0},
                      AnswerCase{32, 0x2C0, 2u << 24, 1}, AnswerCase{32, 0x2C0, 1u << 24, 0}));

// The second TSF's low word (0x83D0) is a running clock: the mode switch
// leaves it alone, so TSF2 keeps the time the virtual clock gives it (a
// read-modify-write of bit 22 moved it by 2^22 microseconds).
TEST_F(Kr7300MciLink, ModeWordSwitchesTheTwoRegisterBitsOnlyInModeOneAndLeavesTsf2Alone)
{
    combo();
    auto bits = [&] { return ((chip().bus().peek(0x8344) >> 26) & 1) + ((chip().bus().peek(0x8004) >> 18) & 1); };
    chip().set_tsf2(0x1000);
    const int64_t offset = (int64_t)chip().tsf2() - plat::now_us();
    log_registers();
    uint32_t v = 1;
    op(KR7300_MCI_STATE_SET_MODE, &v);
    EXPECT_EQ(op(KR7300_MCI_STATE_GET_MODE), 1u);
    EXPECT_TRUE(writes().empty()) << "mode 1 alone changes nothing";
    v = 3;
    op(KR7300_MCI_STATE_SET_MODE, &v);
    EXPECT_EQ(bits(), 2u);
    EXPECT_EQ((int64_t)chip().tsf2() - plat::now_us(), offset) << "TSF2 not moved";
    v = 2;
    op(KR7300_MCI_STATE_SET_MODE, &v);
    EXPECT_EQ(bits(), 0u);
    v = 3;
    op(KR7300_MCI_STATE_SET_MODE, &v);
    v = 0;
    op(KR7300_MCI_STATE_SET_MODE, &v);
    EXPECT_EQ(op(KR7300_MCI_STATE_GET_MODE), 0u);
    EXPECT_EQ(bits(), 0u) << "outside mode 1 the bits are cleared";
    EXPECT_TRUE(chip().bus().writes_to(0x83D0).empty());
    EXPECT_EQ((int64_t)chip().tsf2() - plat::now_us(), offset) << "TSF2 not moved";
}

TEST_F(Kr7300MciLink, SmallSettersStoreTheirArgument)
{
    combo();
    uint32_t prio = 0x00332211;
    op(KR7300_MCI_STATE_SET_CONCUR_TX_PRI, &prio);
    EXPECT_EQ(mci()->stomp_priority[0], 0x11);
    EXPECT_EQ(mci()->stomp_priority[1], 0x22);
    EXPECT_EQ(mci()->stomp_priority[2], 0x33);
    uint32_t version = 0x0402;
    op(KR7300_MCI_STATE_SET_BT_COEX_VERSION, &version);
    EXPECT_EQ(mci()->bt_ver_major, 4);
    EXPECT_EQ(mci()->bt_ver_minor, 2);
    EXPECT_EQ(mci()->bt_ver_known, 1u);
    op(KR7300_MCI_STATE_SET_BT_COEX_VERSION, nullptr);
    EXPECT_TRUE(printed("Set BT Coex version with NULL data"));
    uint32_t weak = 9;
    op(KR7300_MCI_STATE_WEAK_SIGNAL, &weak);
    EXPECT_EQ(mci()->weak_signal, 1u);
    op(KR7300_MCI_STATE_WEAK_SIGNAL, nullptr);
    EXPECT_EQ(mci()->weak_signal, 1u) << "an argument is required";
    for (uint32_t s : {8u, 9u, 6u}) {
        op(s);
        EXPECT_EQ(op(KR7300_MCI_STATE_BT), s == 8 ? 2u : s == 9 ? 3u : 0u);
    }
}

TEST_F(Kr7300MciLink, AntennaIsolationOperationsReachTheCalibration)
{
    combo();
    capture_prints();
    EXPECT_EQ(op(KR7300_MCI_STATE_AIC_CAL), 1u) << "a step from idle starts the calibration";
    EXPECT_EQ(mci()->aic_state, 1);
    EXPECT_EQ(op(KR7300_MCI_STATE_AIC_START), 0u);
    EXPECT_TRUE(printed("(MCI) AIC is disabled or not caled."));
    EXPECT_EQ(op(KR7300_MCI_STATE_AIC_CAL_SINGLE), 3u) << "no target channels configured";
    EXPECT_TRUE(printed("(AIC) Min cal channel is 0"));
    mci()->aic_state = 2;
    EXPECT_EQ(op(KR7300_MCI_STATE_AIC_CAL_RESET), 0u);
    EXPECT_EQ(mci()->aic_state, 0);
}

TEST_F(Kr7300MciLink, BluetoothDebugQueryAsksForStatusAndFlags)
{
    combo();
    setup_ring(16);
    model().clear_sent();
    uint32_t zero = 0, one = 1;
    op(KR7300_MCI_STATE_QUERY_BT_DEBUG, &zero);
    EXPECT_TRUE(model().sent().empty());
    op(KR7300_MCI_STATE_QUERY_BT_DEBUG, &one);
    ASSERT_EQ(model().sent().size(), 2u);
    EXPECT_EQ(byte_of(model().sent()[0], 5), KR7300_COEX_STATUS_QUERY);
    EXPECT_EQ(byte_of(model().sent()[0], 6), 4);
    EXPECT_EQ(byte_of(model().sent()[1], 5), KR7300_COEX_BT_UPDATE_FLAGS);
    EXPECT_EQ(byte_of(model().sent()[1], 6), KR7300_BT_FLAGS_READ);
}

TEST_F(Kr7300MciLink, StatusQueryTypeIsOneOnMorvathRevision0)
{
    for (uint32_t rev : {0u, 3u}) {
        combo(0x280, rev);
        setup_ring(16);
        model().clear_sent();
        mci()->flags = KR7300_MCI_FLAG_QUERY_DUE;
        op(KR7300_MCI_STATE_SEND_STATUS_QUERY);
        ASSERT_EQ(model().sent().size(), 1u);
        EXPECT_EQ(byte_of(model().sent()[0], 6), rev == 0 ? 1 : 2);
        EXPECT_EQ(mci()->flags & KR7300_MCI_FLAG_QUERY_DUE, 0u);
    }
}

TEST_F(Kr7300MciLink, WakeRequestPulseMarksTheBandStatusAndRedoesTheObservation)
{
    combo(0x280, 3, 1u << 2);
    mci()->flags = 0;
    log_registers();
    op(KR7300_MCI_STATE_RESET_REQ_WAKE);
    EXPECT_EQ(chip().bus().writes_to(KR_MCI_COMMAND2), (std::vector<uint32_t>{0x400, 0}));
    EXPECT_NE(mci()->flags & KR7300_MCI_FLAG_BAND_PENDING, 0u);
    EXPECT_TRUE(printed("Reconfigure observation"));
    EXPECT_EQ(chip().bus().peek(KR_GLB_GPIO_CONTROL) & 0x2F, 0x2Fu);

    combo(0x280, 0, 1u << 2);
    log_registers();
    op(KR7300_MCI_STATE_RESET_REQ_WAKE);
    EXPECT_TRUE(chip().bus().writes_to(KR_MCI_COMMAND2).empty()) << "no wake-request pulse on Morvath 1.0";
}

}  // namespace
