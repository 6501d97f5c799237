// The reset onto a channel (slot 2) on an attached simulated kr7300: the
// full reset's order and results, the guard against a second reset, the
// noise-floor retries, the Bluetooth calibration handshakes, the receive-gain
// cap of the reload window, and the partial reset with its fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_radio.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_analog.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/hal/kr7300/kr7300_attached_fixture.h"

namespace kr7300_test {
namespace {

/* Test arrays standing in for the chip set's placeholders: each row's value
   in column c is (table << 8) | c, so a write tells which table and column
   it came from. Registers in an otherwise unused block. */
constexpr uint32_t kRegBlock = 0x7E000;
// Two rows of five words: a register address, then one value for each of the mode columns 1 to 4.
struct TestArray {
    uint32_t w[2 * 5];
};
// Tables lie 0x40 bytes apart, so their registers never overlap. Table 3, for example, has its
// second row at 0x7E000 + 0xC0 + 4 = 0x7E0C4, with the values 0x301 to 0x304.
TestArray make_array(uint32_t table)
{
    TestArray t{};
    for (uint32_t r = 0; r < 2; r++) {
        t.w[r * 5] = kRegBlock + 0x40 * table + 4 * r;
        for (uint32_t c = 1; c < 5; c++)
            t.w[r * 5 + c] = (table << 8) | c;
    }
    return t;
}

class Kr7300Reset : public Kr7300AttachedTest {
protected:
    /* The register arrays of every phase replaced by test arrays 0-11 in
       phase order (SoC, MAC, baseband, radio of pre, core, post). */
    void use_test_arrays()
    {
        // Needs an attached handle, because it overwrites the array descriptors in kr_->kh_ini;
        // the tests call it after bring_up. The order list fixes the index by which the tests
        // later speak of an array, so 0-3 are pre, 4-7 core and 8-11 post.
        kr7300_ini_set* ini = &kr_->kh_ini;
        kr7300_ini_array* order[12] = {&ini->soc_pre,  &ini->mac_pre,  &ini->bb_pre,  &ini->radio_pre,
                                       &ini->soc_core, &ini->mac_core, &ini->bb_core, &ini->radio_core,
                                       &ini->soc_post, &ini->mac_post, &ini->bb_post, &ini->radio_post};
        for (uint32_t i = 0; i < 12; i++) {
            // The values go into the member arrays_ and not into a local, because the descriptor
            // set next holds a pointer to them that the reset follows later.
            arrays_[i] = make_array(i);
            *order[i] = kr7300_ini_array{arrays_[i].w, 2, 5};
        }
    }
    /* Indexes into the write log of each array's first row (in array
       order), -1 when absent. */
    std::vector<long> array_write_positions()
    {
        // Covers whatever was logged since log_registers, so a test that wants just one reset's
        // writes starts the log right before it.
        const auto w = writes();
        std::vector<long> pos;
        for (uint32_t i = 0; i < 12; i++) {
            long at = -1;
            // The search stops at the first match, so a register written twice counts by its
            // earliest write. Positions are log indexes, and a larger one means a later write.
            for (size_t k = 0; k < w.size(); k++)
                if (w[k].first == arrays_[i].w[0]) {
                    at = (long)k;
                    break;
                }
            pos.push_back(at);
        }
        return pos;
    }
    /* Baseband rows that make the chip ask for transmit IQ (0xA644 bit 31)
       and carrier-leak (0xA2D8 bit 1) calibration, in the last array
       written (the placeholders zero those registers). */
    void use_cal_rows()
    {
        // Static because the descriptor keeps a pointer to the rows after this method returns. The
        // four mode columns are equal, so the calibration request does not depend on the channel's
        // mode.
        static const uint32_t rows[] = {0xA644, 0x80000000, 0x80000000, 0x80000000, 0x80000000,
                                        0xA2D8, 0x2,        0x2,        0x2,        0x2};
        kr_->kh_ini.bus_extra = kr7300_ini_array{rows, 2, 5};
    }
    size_t count_printed(const std::string& fragment) const
    {
        // Counts messages containing the fragment, not occurrences: two in one message count once.
        return (size_t)std::count_if(messages().begin(), messages().end(),
                                     [&](const std::string& m) { return m.find(fragment) != std::string::npos; });
    }
    // Backing store for the descriptors in kh_ini; it has to outlive every reset that runs with
    // the test arrays.
    TestArray arrays_[12];
};

struct FullCase {
    uint16_t mhz;
    uint32_t flags;
    // The mode column the reset is expected to choose: 4 for HT20 at 2 GHz, 2 for HT40 at 5 GHz.
    uint32_t column;
};

class Kr7300FullReset : public Kr7300Reset, public ::testing::WithParamInterface<FullCase> {};

TEST_P(Kr7300FullReset, WritesArraysInPhaseOrderThenCalibratesAndLoadsTheNoiseFloor)
{
    const FullCase& fc = GetParam();
    ASSERT_NE(bring_up(), nullptr);
    use_test_arrays();
    kel_channel c = channel(fc.mhz, fc.flags);
    // Started after the attach, so the positions checked below belong to this reset alone.
    log_registers();
    const uint32_t agc_before = bb().agc_cals();
    // A value no result here uses, so that a status of 0 afterwards must have been written by the
    // reset.
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(printed("kr7300_reset:full reset"));

    const std::vector<long> pos = array_write_positions();
    for (uint32_t i = 0; i < 12; i++) {
        // Asserted first, since -1 for an absent array would make the order check below
        // meaningless.
        ASSERT_GE(pos[i], 0) << "array " << i;
        if (i) {
            EXPECT_GT(pos[i], pos[i - 1]) << "array " << i << " after " << i - 1;
        }
        // The value names both its source table and its column: array 6 on the 2412 MHz channel
        // must leave 0x604.
        EXPECT_EQ(chip().bus().peek(arrays_[i].w[0]), (i << 8) | fc.column) << "array " << i;
    }
    EXPECT_EQ(kr_->kh_ini_mode_index, fc.column);

    kel_hal_chan_entry* e = entry(c);
    EXPECT_EQ(kh()->kh_curchan, e) << "the synthesizer took the channel";
    EXPECT_GT(bb().agc_cals(), agc_before);
    EXPECT_EQ(chip().bus().peek(0x9E1C) & 0x1FF, KR7300_NF_LOADED);
    EXPECT_EQ(chip().bus().peek(0xAE1C) & 0x1FF, KR7300_NF_LOADED);
    EXPECT_EQ(kr_->kh_imr_initialised, 1u);
    EXPECT_FALSE(chip().bus().writes_to(0x00A0).empty()) << "KR_IMR";
    // Each of the ten registers holds a single bit matching its own index, so register 3, at
    // 0x100C, holds 0x8.
    for (uint32_t q = 0; q < 10; q++)
        EXPECT_EQ(chip().bus().peek(0x1000 + 4 * q), 1u << q);
    // The limits are compared by address: the pointer must select one of the two sets inside the
    // handle according to the channel's band.
    EXPECT_EQ(kr_->kh_11n.kh_nf_limits, (fc.flags & CHANNEL_2GHZ) ? &kr_->kh_11n.kh_nf_limits_2g : &kr_->kh_11n.kh_nf_limits_5g);
    EXPECT_EQ(kr_->kh_already_in_reset, 0);
    EXPECT_EQ(kr_->kh_spectral_saved.valid, 1u) << "the spectral scan's baseband values taken";
}

INSTANTIATE_TEST_SUITE_P(Channels, Kr7300FullReset,
                         ::testing::Values(FullCase{2412, kG20, 4}, FullCase{5180, kA40Plus, 2}));

TEST_F(Kr7300Reset, SecondResetOfTheSameHandleWhileOneRunsFailsWithEighteen)
{
    ASSERT_NE(bring_up(), nullptr);
    kel_channel c = channel(2412, kG20);
    // Starts as true, the opposite of what the refused reset must return, so the check cannot pass
    // on the initial value.
    bool inner_result = true;
    uint32_t inner_status = 0;
    bool inner_ran = false;
    /* The inner reset comes in the middle of the outer one's register set-up. */
    sim::Kr7300Chip* ch = &chip();
    // The handler stands in for the normal store, so it pokes the value itself to let the register
    // take it. The poke does not come back to the handler; otherwise this would never end.
    chip().bus().on_write(0x83C8, [&, ch](uint32_t off, uint32_t v) {
        ch->bus().poke(off, v);
        if (!inner_ran) {
            // Set before the nested call, so that a further write to this register, from either
            // reset, does not start another one.
            inner_ran = true;
            // A copy of the channel, because the outer reset is still working with c through its
            // pointer.
            kel_channel other = c;
            inner_result = reset(&other, &inner_status);
        }
    });
    uint32_t status = 99;
    EXPECT_TRUE(reset(&c, &status));
    EXPECT_EQ(status, 0u);
    // If the hooked register were never written, the checks below would be looking at initial
    // values, so the test stops here in that case.
    ASSERT_TRUE(inner_ran);
    EXPECT_FALSE(inner_result);
    EXPECT_EQ(inner_status, KH_STATUS_RESET_BUSY);
    EXPECT_EQ(kr_->kh_already_in_reset, 0) << "the outer reset cleared its own flag";
}

// The busy flag belongs to the handle. One shared by the whole driver would make the second
// adapter's reset fail here.
TEST_F(Kr7300Reset, ResetOfOneAdapterDoesNotRefuseAnotherAdaptersReset)
{
    ASSERT_NE(bring_up(), nullptr);
    /* A second adapter on its own chip. */
    sim::Kr7300Chip other_chip;
    // The second chip gets the same calibration data as the fixture's, wrapped into a store of its
    // own, and must have it before the attach.
    other_chip.eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image_.bytes)}));
    HW_BUS_INFO other_bus{};
    other_bus.RegisterLength = other_chip.bus().size();
    kdl_mem_handle* other_mem = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &other_bus,
                                                      nullptr, nullptr, nullptr, nullptr);
    uint32_t st = 99;
    kel_hal* other = kel_hal_attach(0x30, &other_bus, nullptr, nullptr, other_chip.base(), 0, other_mem, &config_, &st);
    ASSERT_NE(other, nullptr);
    std::vector<kel_channel> list(KH_MAX_CHANNELS);
    uint32_t n = 0, nc = 0;
    uint8_t classes[32];
    // The channel list is built for the new handle before its reset, which is then given a channel
    // from the fixture.
    ASSERT_TRUE(kel_hal_init_channels(other, list.data(), KH_MAX_CHANNELS, &n, classes, 32, &nc, 840, 0xFFFFFFFF,
                                      false, false));

    // Setting the flag by hand stands for a reset in progress without having to interrupt a real
    // one.
    kr_->kh_already_in_reset = 1;  // this adapter's reset is running
    kel_channel c = channel(2412, kG20);
    uint32_t status = 99;
    EXPECT_TRUE(other->kh_reset(other, HAL_M_STA, &c, 0, 3, 3, 0, true, &status, false));
    EXPECT_EQ(status, 0u);
    // The same flag still refuses this adapter, so the success above was not due to the flag
    // having been lost.
    EXPECT_FALSE(reset(&c, &status));
    EXPECT_EQ(status, KH_STATUS_RESET_BUSY);
    EXPECT_EQ(kr_->kh_already_in_reset, 1) << "the running reset's flag is left alone";
    kr_->kh_already_in_reset = 0;

    // The handle goes first, since it was attached with this memory handle; destroying the latter
    // must then report 0.
    other->kh_detach(other);
    EXPECT_EQ(kdl_mem_handle_destroy(other_mem, nullptr), 0);
}

struct NfRetryCase {
    // How many noise-floor loads in a row the simulated baseband leaves unfinished before one
    // succeeds.
    uint32_t stuck_loads;
    bool result;
    uint32_t rtc_resets;
};

class Kr7300ResetNfRetry : public Kr7300Reset, public ::testing::WithParamInterface<NfRetryCase> {};

TEST_P(Kr7300ResetNfRetry, EachFailedLoadRunsAnRtcResetUntilTheFourth)
{
    const NfRetryCase& r = GetParam();
    ASSERT_NE(bring_up(), nullptr);
    kel_channel c = channel(2412, kG20);
    // Set after bring_up, directly before the reset whose loads are to fail.
    bb().set_stuck_loads(r.stuck_loads);
    uint32_t status = 99;
    EXPECT_EQ(reset(&c, &status), r.result);
    EXPECT_EQ(status, 0u) << "a noise floor that never loads leaves the status 0";
    EXPECT_EQ(count_printed("kr7300_reset: *** Do RTC Reset ***"), r.rtc_resets);
    // The failure message and a false result go together. Callers must look at the result, because
    // the status stays 0 in both cases.
    EXPECT_EQ(printed("Load NF fail for 3 times"), !r.result);
    EXPECT_EQ(kr_->kh_already_in_reset, 0);
}

// With 3 stuck loads, each failure is followed by an RTC reset and the fourth load succeeds. With
// 4, the fourth load fails too and the reset gives up without another RTC reset, so the count
// stays at 3.
INSTANTIATE_TEST_SUITE_P(Loads, Kr7300ResetNfRetry,
                         ::testing::Values(NfRetryCase{0, true, 0}, NfRetryCase{1, true, 1},
                                           NfRetryCase{3, true, 3}, NfRetryCase{4, false, 3}));

struct GrantCase {
    bool peer_answers;
    int64_t max_wait_us;
    const char* message;
};

class Kr7300ResetBtCal : public Kr7300Reset, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(Kr7300ResetBtCal, BluetoothAskingToCalibrateGetsOnlyTheGrant)
{
    const GrantCase& g = GetParam();
    ASSERT_NE(bring_up(), nullptr);
    with_mci();
    peer().script().answer_cal = g.peer_answers;
    // Set by hand after the MCI set-up: this state makes the reset serve Bluetooth's request and
    // return before it does any work on the channel.
    kr_->kh_mci.bt_state = KR7300_BT_CAL_REQUESTED;
    kel_channel c = channel(2437, kG20);
    // These counts are taken after the attach, so the comparisons below concern this reset alone.
    const uint32_t resets = chip().rtc().warm_resets();
    const size_t sent = model().sent().size();
    const int64_t start = plat::now_us();
    uint32_t status = 99;
    EXPECT_TRUE(reset(&c, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_LE(plat::now_us() - start, g.max_wait_us);
    EXPECT_TRUE(printed(g.message));
    // Expected in both rows: even a peer that never reports done is moved out of the requested
    // state, so the next reset is not diverted again by the old request.
    EXPECT_EQ(kr_->kh_mci.bt_state, KR7300_BT_AWAKE);
    EXPECT_EQ(chip().rtc().warm_resets(), resets) << "no chip reset";
    EXPECT_EQ(kh()->kh_curchan, nullptr) << "the channel is not touched";
    const auto msgs = model().sent_with_header(KR7300_MCI_GPM);
    ASSERT_FALSE(msgs.empty());
    // The grant must be the last message of this kind; the cast compares just the low eight bits
    // of the payload entry.
    EXPECT_EQ((uint8_t)msgs.back().payload[1], KR7300_GPM_WLAN_CAL_GRANT);
    EXPECT_GT(model().sent().size(), sent);
    EXPECT_EQ(kr_->kh_already_in_reset, 0);
}

// A silent peer may hold the reset for the 25 ms wait, with 1 ms of margin for the rest of the
// path. A peer that answers must stay within the 25 ms.
INSTANTIATE_TEST_SUITE_P(Peers, Kr7300ResetBtCal,
                         ::testing::Values(GrantCase{true, 25000, "Got BT_CAL_DONE"},
                                           GrantCase{false, 25000 + 1000, "BT cal takes too long"}));

TEST_F(Kr7300Reset, ReloadWindowCapsTheFiveGigahertzReceiveGainRows)
{
    // Set in the configuration before bring_up, which hands it to the attach.
    config_.kc_common.kc_rx_gain_cap_5g = 0x20;
    ASSERT_NE(bring_up(), nullptr);
    // Each row is an address and a single value, hence the width of 2 in the descriptor; there is
    // no mode column to choose.
    static const uint32_t rows[] = {0xA084, 0x3A102A40, 0xB084, 0x3A102A40, 0xB090, 0x10101010};
    kr_->kh_ini.rx_gain = kr7300_ini_array{rows, 3, 2};
    kr_->kh_rx_gain_reload_active = 1;
    kel_channel c = channel(5180, kA20);
    log_registers();
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    kr_->kh_rx_gain_reload_active = 0;
    // Two writes are expected, the row as it stands and then its capped form. With the cap 0x20
    // applied to each byte, 3A, 2A and 40 become 20 while 10 stays, which gives 0x20102020.
    EXPECT_EQ(chip().bus().writes_to(0xB084), (std::vector<uint32_t>{0x3A102A40, 0x20102020}));
    EXPECT_EQ(chip().bus().writes_to(0xA084), (std::vector<uint32_t>{0x3A102A40, 0x3A102A40}))
        << "no 2 GHz cap: written again unchanged";
    // Every byte is already below the cap, yet the row is still written a second time with the
    // same value.
    EXPECT_EQ(chip().bus().writes_to(0xB090), (std::vector<uint32_t>{0x10101010, 0x10101010}));
}

TEST_F(Kr7300Reset, ReceiveGainTypeTwoOnMac300ProgramsTheHostSocGpioThroughThePlatform)
{
    // Nothing passes this object on: it is reachable through the platform for as long as it lives,
    // so it must exist before the reset.
    sim::Kr7300HostSoc soc(0x10);
    soc.regs()[0xB8040000] = 0xFF;
    soc.regs()[0xB804002C] = 0xFFFFFFFF;
    soc.regs()[0xB804006C] = 0;
    // Changes the image before bring_up, so that the attach finds receive-gain type 2 in the
    // chip's stored data.
    image_.u8(48, 0x02);
    sim::Kr7300ChipConfig cc;
    cc.mac_version = 0x300;
    cc.mac_rev = 0;
    ASSERT_NE(bring_up(cc), nullptr);
    kel_channel c = channel(2412, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    // The whole write list is compared, so the order counts and no further write is allowed. From
    // the start values, 0xFF loses bits 0 and 3, the second register changes only in its top and
    // bottom bytes, and the third gains bit 1.
    EXPECT_EQ(soc.writes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                {0xB8040000, 0xF6}, {0xB804002C, 0x2EFFFF2F}, {0xB804006C, 0x2}}));
    EXPECT_TRUE(printed("Apply 40MHz ini settings"));
    EXPECT_EQ(chip().bus().peek(0x9E1C) & 0x1FF, KR7300_NF_LOADED) << "the reset went on to the end";
}

TEST_F(Kr7300Reset, WithoutAHostSocTheGpioStepIsReportedAndTheResetGoesOn)
{
    image_.u8(48, 0x02);
    sim::Kr7300ChipConfig cc;
    cc.mac_version = 0x300;
    cc.mac_rev = 0;
    ASSERT_NE(bring_up(cc), nullptr);
    kel_channel c = channel(2412, kG20);
    uint32_t status = 99;
    EXPECT_TRUE(reset(&c, &status));
    EXPECT_TRUE(printed("no host SoC register 0xb8040000"));
    // The same chip with a host SoC built with 0x10 printed this message in the test above, so the
    // choice depends on the SoC and not on the MAC version.
    EXPECT_FALSE(printed("Apply 40MHz ini settings")) << "no bootstrap word: 25 MHz";
}

struct CapCase {
    uint32_t value, mask, shift, cap, expect;
};

TEST(Kr7300CapRegField, CapsTheFieldOrLeavesTheOutputAlone)
{
    // The field 0x45 is above the cap 0x30 and is replaced. Below the cap (0x50), and also equal
    // to it (0x45), the output must not be written, which the odd start value makes visible.
    const CapCase cases[] = {
        {0x00450000, 0xFF0000, 16, 0x30, 0x00300000},
        {0x00450000, 0xFF0000, 16, 0x50, 0xDEADBEEF},
        {0x12450034, 0xFF0000, 16, 0x45, 0xDEADBEEF},
    };
    for (const CapCase& k : cases) {
        uint32_t out = 0xDEADBEEF;
        kr7300_cap_reg_field(&out, k.value, k.mask, k.shift, k.cap);
        EXPECT_EQ(out, k.expect) << std::hex << k.value << " cap " << k.cap;
    }
    uint32_t out = 0;
    // Unlike the single field, the byte form carries over what is under the cap: the byte 0x10
    // appears in the output although that started at 0.
    kr7300_cap_reg_bytes(&out, 0x3A102A40, 0xFF, 0x20);
    EXPECT_EQ(out, 0x20102020u);
}

/* ---- the Bluetooth calibration handshake of the initial calibration ---------------------- */

TEST_F(Kr7300Reset, CalibrationOnTwoGigahertzSitsBetweenRequestGrantAndDone)
{
    config_.kc_common.kc_cal_reuse = 1;
    ASSERT_NE(bring_up(), nullptr);
    with_mci();
    use_cal_rows();
    kel_channel c = channel(2437, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    // Passing false rules out the partial path, so the same channel goes through a second full
    // reset with its own handshake opportunity.
    ASSERT_TRUE(reset(&c, &status, false));
    const auto gpms = cal_gpms();
    ASSERT_GE(gpms.size(), 2u);
    /* Every request is followed by its done, sequence numbers rising. */
    uint32_t req = 0, done = 0;
    // Sequence numbers start at 0 for requests and dones alike, and each count doubles as the next
    // number expected. Since done may never exceed req, a done ahead of its request fails at once.
    for (const auto& g : gpms) {
        if (g.first == KR7300_GPM_WLAN_CAL_REQ) {
            EXPECT_EQ(g.second, req++);
        }
        if (g.first == KR7300_GPM_WLAN_CAL_DONE) {
            EXPECT_EQ(g.second, done++);
        }
        EXPECT_LE(done, req);
    }
    EXPECT_GE(req, 1u);
    EXPECT_EQ(req, done);
    // The order is read from the printed messages; the carrier-leak message marks the calibration
    // itself, which must lie between the grant and the done.
    const long asked = print_index("Send WLAN_CAL_REQ");
    const long granted = print_index("Got BT_CAL_GRANT");
    const long leak = print_index("Ensure reg 0x9914");
    const long finished = print_index("Send WLAN_CAL_DONE");
    ASSERT_GE(asked, 0);
    EXPECT_LT(asked, granted);
    EXPECT_LT(granted, leak) << "the calibration runs after the grant";
    EXPECT_LT(leak, finished);
    EXPECT_EQ(entry(c)->carrier_leak_saved, 1);
}

TEST_F(Kr7300Reset, BluetoothThatNeverGrantsLeavesNothingKept)
{
    config_.kc_common.kc_cal_reuse = 1;
    ASSERT_NE(bring_up(), nullptr);
    with_mci();
    use_cal_rows();
    kel_channel c = channel(2437, kG20);
    uint32_t status = 99;
    // The first reset runs with a peer that answers, so that Bluetooth is known to be awake. Only
    // then is the peer told to stay silent.
    ASSERT_TRUE(reset(&c, &status));
    ASSERT_GE(print_index("Send WLAN_CAL_REQ"), 0) << "Bluetooth is awake and asked";
    peer().script().answer_cal = false;  // awake, but never grants
    kel_hal_chan_entry* e = entry(c);
    // The first reset may have set these marks; they are cleared so that a 1 afterwards could only
    // come from the calibration without a grant.
    e->tx_iq_saved = 0;
    e->carrier_leak_saved = 0;
    clear_messages();
    // The missing grant does not fail the reset: it still returns true, but no calibration result
    // may be marked as kept.
    ASSERT_TRUE(reset(&c, &status, false));
    EXPECT_TRUE(printed("(MCI) kr7300_init_cal_internal: BT is not responding."));
    EXPECT_EQ(e->tx_iq_saved, 0);
    EXPECT_EQ(e->carrier_leak_saved, 0);
}

/* ---- the partial reset ---------------------------------------------------------------------- */

TEST_F(Kr7300Reset, ChannelsEqualUnderTheKindMaskTakeThePartialPathWithoutRegisterArrays)
{
    ASSERT_NE(bring_up(), nullptr);
    use_test_arrays();
    kel_channel a = channel(2412, kG20), b = channel(2437, kG20);
    uint32_t status = 99;
    // The partial path needs a current channel to change from, so a full reset on the first
    // channel comes before the log starts.
    ASSERT_TRUE(reset(&a, &status));
    const uint32_t warm = chip().rtc().warm_resets();
    log_registers();
    clear_messages();
    ASSERT_TRUE(reset(&b, &status));
    EXPECT_TRUE(printed("kr7300_reset:partial reset"));
    EXPECT_FALSE(printed("kr7300_reset:full reset"));
    EXPECT_EQ(chip().rtc().warm_resets(), warm) << "no chip reset";
    for (long p : array_write_positions())
        EXPECT_EQ(p, -1) << "no register array";
    EXPECT_EQ(kh()->kh_curchan, entry(b));
    EXPECT_EQ(chip().bus().peek(0x9E1C) & 0x1FF, KR7300_NF_LOADED);
}

/* Disable requests left unmatched before a reset (the last vap down, then
   the reset's own): the full reset, which resets the chip, voids them, so
   the one enable after it turns the interrupt enable on; a partial reset
   resets nothing and keeps them. */
TEST_F(Kr7300Reset, OnlyAChipResetVoidsTheDisableRequestsMadeBeforeIt)
{
    constexpr uint32_t kIer = sim::Kr7300Chip::kIer;
    struct Case {
        const char* what;
        uint16_t second_mhz;
        bool full;
    } cases[] = {
        {"full reset", 2412, true},
        {"partial reset", 2437, false},
    };
    ASSERT_NE(bring_up(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kel_channel a = channel(2412, kG20), b = channel(c.second_mhz, kG20);
        uint32_t status = 99;
        ASSERT_TRUE(reset(&a, &status));
        // A call with HAL_INT_GLOBAL counts as an enable, one without it as a disable. The two
        // calls below therefore leave two disables open before the reset.
        kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
        ASSERT_EQ(chip().bus().peek(kIer), 1u);
        kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);
        kh()->kh_set_interrupts(kh(), HAL_INT_RX, false);
        clear_messages();
        ASSERT_TRUE(reset(&b, &status));
        ASSERT_TRUE(printed(c.full ? "kr7300_reset:full reset" : "kr7300_reset:partial reset"));
        log_registers();
        kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
        // If the enable register was not written at all, it counts as still off. Otherwise the
        // last write decides.
        EXPECT_EQ(chip().bus().writes_to(kIer).empty() ? 0u : chip().bus().writes_to(kIer).back(), c.full ? 1u : 0u)
            << "the one enable after the reset";
        kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_RX, false);
        EXPECT_EQ(chip().bus().peek(kIer), 1u) << "a second enable settles every disable";
        // Back at zero in both cases, which also lets the next row begin on the same handle with
        // nothing outstanding.
        EXPECT_EQ(kr_->kh_ier_ref_count, 0);
    }
}

struct FullPathCase {
    const char* what;
    uint16_t second_mhz;
    bool allow;
    int refuse;  // 0 none, 1 radio bus refused, 2 chip in full sleep
};

class Kr7300ResetFullPath : public Kr7300Reset, public ::testing::WithParamInterface<FullPathCase> {};

// Changing from 2412 to 2437 MHz takes the partial path in the test above; each row removes one
// condition for it and must end in a full reset on the new channel.
TEST_P(Kr7300ResetFullPath, TakesTheFullPath)
{
    const FullPathCase& f = GetParam();
    ASSERT_NE(bring_up(), nullptr);
    kel_channel a = channel(2412, kG20), b = channel(f.second_mhz, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&a, &status));
    // The obstacles are put in place after the first reset, which needs a working radio and an
    // awake chip.
    if (f.refuse == 1)
        chip().analog().set_rfbus_grant(false);
    if (f.refuse == 2) {
        ASSERT_TRUE(kh()->kh_set_power_mode(kh(), 1, true));
    }
    clear_messages();
    ASSERT_TRUE(reset(&b, &status, f.allow));
    EXPECT_TRUE(printed("kr7300_reset:full reset"));
    // Also holds for the refused change: a partial attempt that falls back must not announce
    // itself as a partial reset.
    EXPECT_FALSE(printed("partial reset"));
    EXPECT_EQ(kh()->kh_curchan, entry(b));
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300ResetFullPath,
                         ::testing::Values(FullPathCase{"same frequency", 2412, true, 0},
                                           FullPathCase{"not allowed", 2437, false, 0},
                                           FullPathCase{"change refused", 2437, true, 1},
                                           FullPathCase{"full sleep", 2437, true, 2}));

TEST_F(Kr7300Reset, FastChangeFromHt20ToHt40RewritesThePostArraysAndCalibrates)
{
    ASSERT_NE(bring_up(), nullptr);
    use_test_arrays();
    kel_channel a = channel(2412, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&a, &status));
    kel_channel b = channel(2412, kG40Plus);
    kel_hal_chan_entry* e = entry(b);
    ASSERT_NE(e, nullptr);
    const uint32_t agc = bb().agc_cals();
    log_registers();
    clear_messages();
    // Called directly, since a reset to the frequency already in use takes the full path and would
    // rewrite the pre and core arrays too.
    ASSERT_TRUE(kr7300_channel_change(kh(), &b, e, 0));
    const std::vector<long> pos = array_write_positions();
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(pos[i], -1) << "pre and core array " << i << " untouched";
    for (uint32_t i = 8; i < 12; i++) {
        ASSERT_GE(pos[i], 0) << "post array " << i;
        // Column 3 is HT40 at 2 GHz, where the first reset used column 4, so array 8 must change
        // from 0x804 to 0x803.
        EXPECT_EQ(chip().bus().peek(arrays_[i].w[0]), (i << 8) | 3u);
    }
    EXPECT_EQ(kr_->kh_ini_mode_index, 3u);
    EXPECT_GT(bb().agc_cals(), agc) << "calibrated again";
    EXPECT_TRUE(printed("(FCS) FCS CAL"));
    EXPECT_EQ(kh()->kh_curchan, e);
}

struct LimitCase {
    uint32_t limit;
    int16_t stored;
};

TEST_F(Kr7300Reset, TransmitPowerLimitIsKeptToSixtyThree)
{
    ASSERT_NE(bring_up(), nullptr);
    // Without a current channel the call fails but still stores the limit, so the 40 is there for
    // later.
    EXPECT_FALSE(kh()->kh_set_tx_power_limit(kh(), 40, 7, 0)) << "no channel yet";
    EXPECT_EQ(kh()->kh_power_limit, 40);
    kel_channel a = channel(2412, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&a, &status));
    // 100 is cut to 63, while 62 and 63 pass unchanged, which places the bound exactly at 63.
    const LimitCase cases[] = {{100, 63}, {62, 62}, {63, 63}};
    for (const LimitCase& l : cases) {
        EXPECT_TRUE(kh()->kh_set_tx_power_limit(kh(), l.limit, 5, 0));
        EXPECT_EQ(kh()->kh_power_limit, l.stored) << l.limit;
        EXPECT_EQ(kh()->kh_power_limit_extra, 5);
    }
}

}  // namespace
}  // namespace kr7300_test
