// Device object and attach: chip recognition, key cache, enhanced-DMA slots,
// MAC override, print module, unwinding of every failure, free.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// The key map holds one bit a slot, eight slots to a byte, lowest bit first: slot 35 is bit 3 of
// byte 4.
bool key_reserved(const kel_dev* sc, uint32_t slot) { return (sc->sc_keymap[slot / 8] >> (slot % 8)) & 1; }

// Walks the global registry by name, not through a device's own module, so the failure tests can
// still ask after a failed attach has left them no device. A module without a name is passed over
// before strcmp could read it.
bool kel_module_registered()
{
    for (kdl_print_module* m = kdl_print_default_registry.first; m; m = m->next)
        if (m->name && std::strcmp(m->name, "KEL") == 0)
            return true;
    return false;
}

class AttachTest : public LmacTest {};

TEST_F(AttachTest, Kr7300WithEdmaAndLargeKeyCacheClampsKeysAndReplacesReceiveSlots)
{
    // The chip's answers are set before attach_ok, since attach reads them while it builds the
    // device; a later change would not reach the checks.
    next_chip().magic = KH_MAGIC_KR7300;
    next_chip().keycache_size = 256;
    cap(75);            // enhanced DMA
    cap(1, 127);        // TKIP MIC cipher
    cap(3);             // split keys
    attach_ok();

    EXPECT_EQ(0x19741014u, kel_hal_get_device_info(sc->sc_hal, 0));
    EXPECT_EQ(128u, sc->sc_keymax);
    EXPECT_TRUE(kel_fake::services().asserted("Warning, using only %u entries in %u key cache"));
    // Together with the next check this pins the range: 128 resets of which the last is entry 127,
    // though the chip has 256. It is an ASSERT because back() on an empty list is undefined.
    ASSERT_EQ(128u, hal_state().key_resets.size()) << "only the entries in use are reset";
    EXPECT_EQ(127u, hal_state().key_resets.back());
    for (uint32_t slot = 0; slot < KEL_KEYMAX; slot++) {
        // With split keys the first four slots of each group of 32 are reserved: 0 to 3, 32 to 35,
        // 64 to 67 and so on. Slot 35 leaves remainder 3 and is reserved, slot 36 leaves 4 and is
        // free.
        bool expect = (slot % 32) < 4;
        EXPECT_EQ(expect, key_reserved(sc, slot)) << "key slot " << slot;
    }

    EXPECT_EQ((kel_dev_ops*)sc, ops) << "the operations pointer is the device object itself";
    EXPECT_EQ(&kel_tx_edma_tasklet, sc->sc_ops.tx_tasklet);
    EXPECT_EQ(&kel_rx_edma_init, sc->sc_ops.rx_init);
    EXPECT_EQ(&kel_rx_edma_cleanup, sc->sc_ops.rx_cleanup);
    EXPECT_EQ(&kel_rx_edma_tasklet, sc->sc_ops.rx_tasklet);
    EXPECT_EQ(&kel_rx_edma_requeue, sc->sc_ops.rx_requeue);
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_EDMA);

    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, hal_state().power_mode) << "the chip sleeps until the first open";
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_state);
    // An index of -1 means the call was not seen. Later matches overwrite earlier ones, so the
    // order checked below is that of the last call of each kind.
    long disable = -1, pci = -1, sleep = -1;
    for (size_t i = 0; i < hal_state().calls.size(); i++) {
        const kel_fake::HalCall& c = hal_state().calls[i];
        if (c.slot == "disable")
            disable = (long)i;
        // Only the call with both arguments 1 counts; the same slot called with other arguments
        // must not move the index.
        if (c.slot == "config_pci_power_save" && c.a == 1 && c.b == 1)
            pci = (long)i;
        if (c.slot == "set_power_mode" && c.a == KEL_PM_FULL_SLEEP)
            sleep = (long)i;
    }
    // Testing only the first index against zero is enough: the strict chain then forces the other
    // two above it, so a call that is absent, at -1, fails the check.
    EXPECT_TRUE(disable >= 0 && disable < pci && pci < sleep) << "disable, PCI power save, then full sleep";
}

TEST_F(AttachTest, WithoutEdmaOrSplitKeysTheTemplateStandsAndOnlyFourKeySlotsAreReserved)
{
    cap(1, 127);  // split-key capability not reported
    attach_ok();

    // Comparing the whole table catches a replaced slot of either direction; the two checks after
    // it name the legacy routines, so a template that itself held the enhanced-DMA ones would fail
    // too.
    EXPECT_EQ(0, std::memcmp(&sc->sc_ops, &kel_dev_ops_template, sizeof(kel_dev_ops)));
    EXPECT_EQ(&kel_tx_tasklet, sc->sc_ops.tx_tasklet) << "the legacy transmit completion";
    EXPECT_EQ(&kel_rx_init, sc->sc_ops.rx_init) << "and the legacy receive ring";
    EXPECT_FALSE(sc->sc_flags3 & KEL_F3_EDMA);
    for (uint32_t slot = 0; slot < KEL_KEYMAX; slot++)
        EXPECT_EQ(slot < 4, key_reserved(sc, slot)) << "key slot " << slot;
    EXPECT_FALSE(kel_fake::services().asserted("Warning, using only"));
}

TEST_F(AttachTest, KeepsConfigurationUpperHandleAndCallbacks)
{
    config_.txpow = 40;
    // Only two of the four chain masks are configured, the transmit one and the legacy receive
    // one, with different values. The checks below thus tell a configured mask from one filled in
    // with the chip's 7, and show a mix-up between the fields.
    config_.ht_tx_chainmask = 3;
    config_.legacy_rx_chainmask = 1;
    config_.country[0] = 'U';
    config_.country[1] = 'S';
    attach_ok();

    EXPECT_EQ(&upper_, sc->sc_ieee);
    EXPECT_EQ(kel_fake::recording_callbacks(), sc->sc_ieee_ops);
    EXPECT_EQ(&osdev_, sc->sc_osdev);
    EXPECT_EQ(40, sc->sc_txpow_config);
    EXPECT_EQ(63, sc->sc_txpow_limit_2g);
    EXPECT_EQ(63, sc->sc_txpow_limit_5g);
    EXPECT_EQ(3, sc->sc_tx_chainmask) << "configured";
    EXPECT_EQ(7, sc->sc_rx_chainmask) << "the chip's, capability 34";
    EXPECT_EQ(7, sc->sc_tx_chainmask_legacy);
    EXPECT_EQ(1, sc->sc_rx_chainmask_legacy);
    // The letters US become the ISO numeric country code 840. The next test has the same letters
    // and a chip that does report a domain, and there the code stays 0.
    EXPECT_EQ(840u, sc->sc_country_code) << "the chip reports no regulatory domain";
    EXPECT_EQ(64, sc->sc_cachelsz) << "16 words of 4 bytes";
    EXPECT_EQ(HAL_M_STA, sc->sc_opmode);
    EXPECT_EQ(9u, sc->sc_slottime);
    EXPECT_EQ(25, sc->sc_param_33);
    // Compares the masked value with both bits, as a plain test for non-zero would pass with only
    // one of the two flags set.
    EXPECT_TRUE((sc->sc_flags & (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON)) == (KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON));
    EXPECT_EQ(100, sc->sc_rx_timeout[0]);
    EXPECT_EQ(40, sc->sc_rx_timeout[3]);
    for (int32_t q : sc->sc_bslot_vap)
        EXPECT_EQ(255, q);
}

TEST_F(AttachTest, ChipRegulatoryDomainSuppressesTheCountryLookupAndOverrideIsProgrammed)
{
    // The chip now reports a domain of its own, 0x10. The country letters below are set all the
    // same, to show that they are ignored rather than absent.
    cap(KH_CAP_REG_DMN, 0, 0x10);
    config_.regdomain = 0x3A;
    config_.country[0] = 'U';
    config_.country[1] = 'S';
    attach_ok();
    EXPECT_EQ(0u, sc->sc_country_code);
    auto calls = hal_state().only("set_regulatory_domain");
    // Stops the test here if the override was not programmed exactly once, since the next line
    // reads the first record.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0x3Au, calls[0].a);
}

/* ---- MAC address override ----------------------------------------------------------- */

struct MacCase {
    const char* desc;
    uint8_t mac[6];
    // Also selects the address expected in use after attach: the configured one if true, otherwise
    // the chip's permanent one.
    bool programmed;
};

// In the first byte bit 0 marks a group address and bit 1 a locally administered one. 0x03 and
// 0xFF have both bits, so they must be refused for the group bit although the local bit is set;
// 0x00 has neither; 0x02 has the local bit alone and is the one accepted.
const MacCase kMacCases[] = {
    {"all zero", {0, 0, 0, 0, 0, 0}, false},
    {"group address", {0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
    {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    {"globally administered", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
    {"locally administered unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
};

class MacOverrideTest : public LmacTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacOverrideTest, OnlyALocallyAdministeredUnicastAddressIsProgrammed)
{
    const MacCase& c = GetParam();
    std::memcpy(config_.macaddr, c.mac, 6);
    attach_ok();
    EXPECT_EQ(c.programmed ? 1u : 0u, hal_state().count("set_mac_address")) << c.desc;
    const uint8_t permanent[6] = {0x00, 0x03, 0x7F, 0x10, 0x20, 0x30};
    // The permanent address has to survive an accepted override: sc_hwaddr keeps it in every case,
    // and only sc_myaddr changes.
    EXPECT_EQ(0, std::memcmp(sc->sc_hwaddr, permanent, 6)) << "the permanent address is read first";
    EXPECT_EQ(0, std::memcmp(sc->sc_myaddr, c.programmed ? c.mac : permanent, 6)) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Addresses, MacOverrideTest, ::testing::ValuesIn(kMacCases));

/* ---- flags from capabilities and configuration --------------------------------------- */

TEST_F(AttachTest, BssidMaskKeepsOnlyBitsZeroTwoAndThreeOfItsFirstByte)
{
    cap(18);
    attach_ok();
    EXPECT_TRUE(sc->sc_flags & KEL_F_BSSID_MASK);
    // 0x0D is binary 1101, that is bits 0, 2 and 3. The device's copy and the mask the chip holds
    // are checked separately, since one could be right without the other.
    EXPECT_EQ(0x0D, sc->sc_bssidmask[0]);
    EXPECT_EQ(0x0D, hal_chip().bssid_mask[0]);
}

TEST_F(AttachTest, AggregationFollowsConfigurationOnlyWithHtModesAllowed)
{
    config_.tx_aggr = 1;
    config_.rx_aggr = 1;
    config_.max_aggr_len = 65535;
    // Both directions are asked for in the configuration, but the mode mask allows no HT mode.
    // That withholds transmit aggregation only: the receive flag and the configured length limit
    // are kept, as the checks below expect.
    config_.wmode_sel_ht = KH_MODE_11A | KH_MODE_11G;  // no HT mode
    attach_ok();
    EXPECT_FALSE(sc->sc_flags & KEL_F_TX_AGGR);
    EXPECT_TRUE(sc->sc_flags & KEL_F_RX_AGGR);
    EXPECT_EQ(65535u, sc->sc_max_aggr_len);
}

TEST_F(AttachTest, WakeOnWirelessBlocksFollowTheCapabilities)
{
    cap(37);
    // The third argument is the value the capability reports, here the 8 patterns read back from
    // the wake-on-wireless block.
    cap(134, 0, 8);
    cap(126);  // ARP offload
    config_.wow_switch[1] = 1;
    attach_ok();
    ASSERT_NE(nullptr, sc->sc_wow_info);
    EXPECT_EQ(8u, sc->sc_wow_info->hw_cap_num_patterns);
    // The word is compared whole, 192 being 128 + 64, so an additional bit fails the test as much
    // as a missing one.
    EXPECT_EQ(192u, sc->sc_wow_info->option_word3) << "configuration switch 17 set";
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_WOW);
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_OFFLOAD);
    EXPECT_TRUE(sc->sc_flags2 & (1u << 22));
    EXPECT_NE(nullptr, sc->sc_wow_info->offload);
    auto feature = hal_state().only("wow_set_feature");
    ASSERT_EQ(1u, feature.size());
    EXPECT_EQ(2u, feature[0].a);
    EXPECT_EQ(1u, feature[0].b);
}

TEST_F(AttachTest, AFamilyWithoutTheOffloadSwitchSlotStillAttachesWakeOnWireless)
{
    cap(37);
    cap(126);
    // The test above sees wow_set_feature called once. Here the chip's family has no such slot,
    // and attach must go on without the call while still building the block and setting the
    // offload flag.
    next_chip().wow_feature_slot = false;
    attach_ok();
    ASSERT_NE(nullptr, sc->sc_wow_info);
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_OFFLOAD);
}

TEST_F(AttachTest, DebugMaskSwitchesCategoriesAndTheModuleIsKelAtLevel29)
{
    config_.debug_mask = 0x21;
    attach_ok();
    EXPECT_TRUE(print_module_registered(&sc->sc_print));
    EXPECT_STREQ("KEL", sc->sc_print.name);
    EXPECT_EQ(29, sc->sc_print.level);
    // The configured mask 0x21 has bits 0 and 5 set, so it switches on categories 0 and 5 and
    // fills the first mask byte unchanged. Category 32 is bit 0 of byte 4, since 32 / 8 is 4 with
    // no remainder, and it is on without being configured.
    EXPECT_EQ(0x21, sc->sc_print.mask[0]);
    EXPECT_EQ(0x01, sc->sc_print.mask[4]) << "category 32 is always on";
    EXPECT_STREQ("fatal", sc->sc_print.category_names[31]);
}

const char* g_hook_text;
uint32_t g_hook_category;
// The hook table takes a plain function pointer, which cannot capture a test's locals, so the hook
// hands its arguments over through globals.
std::string g_hook_copy;
int text_hook(kel_dev*, const char* text, uint32_t category)
{
    // Copied into a string because the text belongs to the caller and need not outlive the call.
    g_hook_copy = text;
    g_hook_category = category;
    g_hook_text = text;
    return 1;
}

TEST_F(AttachTest, PrintsGoToThePacketLogAndTheKernelDebugPrint)
{
    // Static because the global table pointer is not reset in this test: it still points here once
    // the body has returned and the teardown runs.
    static const kel_pktlog_hooks hooks = {.pktlog_log_text = text_hook};
    kel_pktlog_hook_table = &hooks;
    attach_ok();
    plat::capture_debug_prints(true);
    // Drops whatever attach printed through the hook, so the checks below see only the long text.
    g_hook_copy.clear();
    sc->sc_print_ctx = 0x80000000;
    std::string long_text(400, 'x');
    kel_debug_print(sc, KEL_DBG_ALWAYS, "%s", long_text.c_str());
    // 400 characters go in and 255 come out: the last byte of the buffer holds the terminator. The
    // kernel debug print below must show the same cut text.
    EXPECT_EQ(255u, g_hook_copy.size()) << "formatted into a 256-byte buffer";
    EXPECT_EQ(0x80000000u, g_hook_category) << "the print context goes with the text";
    // This is a snapshot of the prints so far. The last check compares its size with a fresh list,
    // so a print in a category that is off must add nothing.
    auto prints = plat::debug_prints();
    ASSERT_FALSE(prints.empty());
    EXPECT_EQ(std::string(255, 'x'), prints.back().text);
    kel_debug_print(sc, 3, "category 3 is off\n");
    EXPECT_EQ(prints.size(), plat::debug_prints().size());
}

TEST_F(AttachTest, RbDetectorIsAttachedWithoutCapability39AndItsTimerIsReleasedByFree)
{
    // Capability 39 is deliberately not reported here. The allocation tests below report it to do
    // without this detector and its timer.
    config_.rb_mode = 1;
    config_.rb_timeout = 300;
    attach_ok();
    EXPECT_EQ(1, sc->rb_enabled);
    EXPECT_EQ(300, sc->rb_timeout);
    EXPECT_TRUE(kel_internal_timer_is_initialized(&sc->sc_rb.timer));
    // The teardown's leak check covers the timer.
}

TEST_F(AttachTest, OptionalFeaturesAreAttachedAndReleasedByFree)
{
    cap(KH_CAP_RFKILL);  // radio switch
    cap(83);             // generic timers
    cap(60);             // Bluetooth coexistence
    cap(118);            // message coexistence interface
    cap(105);            // antenna combining
    cap(125, 0, 1);      // smart antenna
    config_.btcoex_enable = 1;
    config_.spectral_enable = 1;
    config_.slow_antdiv_enable = 1;
    config_.c3_war_enable = 1;
    config_.c3_war_value = 5;
    // The chip lacks the FFT and spectral capabilities: reported, not fatal.
    attach_ok();

    const kel_fake::ServiceLog& log = kel_fake::services();
    EXPECT_TRUE(log.asserted("SPECTRAL attach failed"));
    EXPECT_TRUE(sc->sc_flags & KEL_F_RFKILL);
    EXPECT_TRUE(kel_internal_timer_is_initialized(&sc->sc_rfkill.rf_poll_timer)) << "freed again by the free";
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_GEN_TIMERS);
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_SLOW_ANTDIV);
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_ANT_COMB);
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_ANT_COMB_CFG);
    EXPECT_EQ(1u, sc->sc_smartant_enable);
    EXPECT_EQ(1, sc->sc_mci.mci_attached);
    EXPECT_EQ(5, sc->sc_c3_war_value);
    EXPECT_NE(nullptr, sc->sc_c3_war_timer) << "a generic timer on the second TSF";
    EXPECT_TRUE(kel_internal_timer_is_initialized(&sc->sc_c3_war_fallback));
    EXPECT_EQ(1u, hal_state().count("alloc_generic_timer"));
    EXPECT_EQ(1u, hal_state().only("alloc_generic_timer")[0].a) << "on the second TSF";
    // These blocks are part of the device object, so there is no pointer to test for null; the
    // back pointer written by their set-up shows that it ran.
    EXPECT_EQ(sc, sc->sc_antdiv.sc) << "slow antenna diversity set up";
    EXPECT_EQ(sc, sc->sc_antcomb.sc) << "LNA combining set up";
    EXPECT_EQ(95, sc->sc_antcomb.eval_count);
    EXPECT_NE(nullptr, sc->sc_smartant) << "the smart-antenna block";
    EXPECT_EQ(sc->sc_hal, sc->sc_led_control.kh) << "the LED block set up";
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_BTCOEX) << "2-wire coexistence attached";
    EXPECT_TRUE(kel_internal_timer_is_initialized(&sc->sc_btinfo.active_check_timer));

    kel_fake::services().calls.clear();
    free_dev();
    // The free took the smart-antenna block with the rest (the leak check).
    // The teardown's leak check covers the coexistence timer and the MCI block.
}

TEST_F(AttachTest, OpenStopsARunningC3WorkaroundTimer)
{
    cap(83);
    config_.c3_war_enable = 1;
    config_.c3_war_value = 5;
    attach_ok();
    // The test starts the timer and raises the running flag itself, so that open meets a timer
    // already running. Open must do both halves: stop the timer in the hardware layer, once, and
    // clear the flag.
    kel_gen_timer_start(sc, sc->sc_c3_war_timer, 1000, 5);
    sc->sc_c3_war_running = 1;
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    EXPECT_EQ(0, sc->sc_c3_war_running);
    EXPECT_EQ(1u, hal_state().count("stop_generic_timer"));
    EXPECT_TRUE(kel_fake::services().asserted("sc_c3_war_timer is stopped!!"));
}

TEST_F(AttachTest, CalibrationIntervalsGiveTheSmallestInterval)
{
    // The smallest interval, 1200, stands between two larger ones, so code that simply kept the
    // first or the last entry would fail.
    next_chip().cal_intervals = {{0x1, 60000, 0}, {0x2, 1200, 0}, {0x4, 30000, 0}};
    cap(102, 0, 500);
    attach_ok();
    EXPECT_EQ(3u, sc->sc_cal_interval_count);
    EXPECT_EQ(1200u, sc->sc_cal_min_interval);
    EXPECT_EQ(500u, sc->sc_cal_timer.period) << "the calibration interval of capability 102";
    EXPECT_EQ(30000u, sc->sc_full_wake_timer.period);
}

TEST_F(AttachTest, WithoutCalibrationIntervalsTheSmallestStaysAt30Seconds)
{
    attach_ok();
    // With no interval to compare, the minimum is 30000 milliseconds. Capability 102 is not
    // reported either, so the calibration timer has a period of 2000 instead of the 500 seen
    // above.
    EXPECT_EQ(30000u, sc->sc_cal_min_interval);
    EXPECT_EQ(2000u, sc->sc_cal_timer.period);
}

/* ---- failure unwinding ----------------------------------------------------------------- */

struct FailCase {
    const char* desc;
    // A lambda without captures converts to this pointer. The cases change the global fake, not
    // the fixture passed in, and run after the test's own capabilities are set and before attach.
    void (*inject)(LmacTest& t);
    NTSTATUS status;
    bool queues_built;  // the failure comes after the hardware queues exist
};

struct FailureTest : LmacTest, ::testing::WithParamInterface<FailCase> {
    using LmacTest::next_chip;
};

// A queue answer of 0xFFFFFFFF makes the chip refuse that queue. The first four cases fail before
// the hardware queues count as built; the last three fail after, and for those the test also
// checks that attach does not release them itself.
const FailCase kFailCases[] = {
    {"hardware layer refuses the chip", [](LmacTest&) { kel_fake::fake_hal().chip.attach_status = 3; },
     STATUS_UNSUCCESSFUL, false},
    {"no channel list for the image's domain", [](LmacTest&) { kel_fake::fake_hal().chip.regdomain = 0x0FFF; },
     STATUS_INVALID_PARAMETER, false},
    {"no beacon queue",
     [](LmacTest&) { kel_fake::fake_hal().chip.txq_answer[HAL_TX_QUEUE_BEACON] = 0xFFFFFFFF; },
     STATUS_UNSUCCESSFUL, false},
    {"no content-after-beacon queue",
     [](LmacTest&) { kel_fake::fake_hal().chip.txq_answer[HAL_TX_QUEUE_CAB] = 0xFFFFFFFF; },
     STATUS_UNSUCCESSFUL, false},
    {"CF-End queue refused",
     [](LmacTest&) {
         // This case needs two settings, the capability reported and the queue refused, where the
         // others need one.
         kel_fake::fake_hal().chip.caps[{91, 0}] = {KH_CAP_YES, 1};
         kel_fake::fake_hal().chip.txq_answer[6] = 0xFFFFFFFF;
     },
     STATUS_UNSUCCESSFUL, true},
    {"data queues refused", [](LmacTest&) { kel_fake::fake_hal().chip.txq_answer[HAL_TX_QUEUE_DATA] = 0xFFFFFFFF; },
     STATUS_UNSUCCESSFUL, true},
    {"rate control refused", [](LmacTest&) { plat::fail_allocations_with_tag(KEL_POOL_TAG("ratM"), true); },
     STATUS_UNSUCCESSFUL, true},
};

TEST_P(FailureTest, LeavesNullOutPointersNoPrintModuleAndNothingAllocated)
{
    const FailCase& c = GetParam();
    cap(37);   // wake-on-wireless blocks exist before the later failures
    cap(120);
    c.inject(*this);
    // The pointers start out non-null so that the null checks below prove attach wrote them;
    // starting from null, they would pass even if attach left them alone.
    sc = (kel_dev*)0x1;
    ops = (kel_dev_ops*)0x1;
    NTSTATUS status = attach();
    // Injection ends before the first check, so that neither the checks nor the teardown run with
    // allocations failing.
    plat::clear_failure_injection();
    EXPECT_EQ(c.status, status) << c.desc;
    EXPECT_TRUE(status < 0) << "a failure reads as a failure";
    EXPECT_EQ(nullptr, sc);
    EXPECT_EQ(nullptr, ops);
    EXPECT_FALSE(kel_module_registered());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    EXPECT_EQ(0u, kel_fake::fake_hal().live);
    const kel_fake::ServiceLog& log = kel_fake::services();
    if (c.queues_built) {
        // Shows that queues were really set up; without it, the count of zero releases below would
        // hold just as well for a failure that came too early.
        EXPECT_GE(log.count("hal:setup_tx_queue"), 1u);
        EXPECT_EQ(0u, log.count("hal:release_tx_queue"))
            << "a device not yet opened leaves its queues to the hardware layer's detach";
    }
}

INSTANTIATE_TEST_SUITE_P(InjectionPoints, FailureTest, ::testing::ValuesIn(kFailCases));

TEST_F(AttachTest, RateControlFailureReturnsAnErrorStatusNotItsNegation)
{
    plat::fail_allocations_with_tag(KEL_POOL_TAG("ratM"), true);
    NTSTATUS status = attach();
    plat::clear_failure_injection();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    // STATUS_UNSUCCESSFUL is 0xC0000001 and its negation is 0x3FFFFFFF. That value is positive, so
    // a caller testing for a negative status would take the failure for a success.
    EXPECT_NE((NTSTATUS)0x3FFFFFFF, status);
    EXPECT_TRUE(kel_fake::services().asserted("Rate attach failed!"));
}

TEST_F(AttachTest, EveryAllocationFailureUnwindsCompletely)
{
    cap(37);   // wake-on-wireless and offload blocks
    cap(120);
    cap(39);   // no rb detector: every allocation of attach is then required
    // A first, successful attach measures how many allocations there are; the loop below then
    // repeats the attach, failing the first, the second and so on up to that number. This relies
    // on attach allocating the same way each time.
    uint64_t before = plat::allocation_count();
    attach_ok();
    uint64_t allocations = plat::allocation_count() - before;
    free_dev();
    ASSERT_GE(allocations, 8u) << "object, handle, channel table, wake-on-wireless, offload, rate control, "
                                  "work item, timers";
    // Every round is compared with this baseline, so a leak from the measuring attach must stop
    // the test here instead of being blamed on each injected failure.
    ASSERT_EQ(baseline_, plat::outstanding_allocations());

    unsigned optional = 0;
    for (uint64_t n = 1; n <= allocations; n++) {
        kel_fake::reset_services();
        kel_fake::reset_callbacks();
        // Armed after the resets and right before attach, so that n counts attach's own
        // allocations and nothing else uses up the failure.
        plat::fail_nth_allocation(n);
        sc = (kel_dev*)0x1;
        ops = (kel_dev_ops*)0x1;
        NTSTATUS status = attach();
        plat::clear_failure_injection();
        if (status == STATUS_SUCCESS) {
            // Only the beacon-transmit notification record may be missing.
            EXPECT_EQ(nullptr, sc->sc_notify_tx_bcn) << "allocation " << n;
            optional++;
            free_dev();
        } else {
            // Two statuses are accepted, as a failed allocation may be reported as such or come
            // back as the general failure of the step that needed it.
            EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL)
                << "allocation " << n << " status 0x" << std::hex << status;
            EXPECT_EQ(nullptr, sc) << "allocation " << n;
            EXPECT_EQ(nullptr, ops) << "allocation " << n;
            EXPECT_FALSE(kel_module_registered()) << "allocation " << n;
        }
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << "allocation " << n << "\n" << plat::leak_report();
        EXPECT_EQ(0u, kel_fake::fake_hal().live) << "allocation " << n;
        sc = nullptr;
    }
    // Exactly one allocation may be done without. The count changes if a required allocation comes
    // to be ignored, or if the notification record becomes required.
    EXPECT_EQ(1u, optional);
}

TEST_F(AttachTest, EveryAllocationFailureWithTheOptionalFeaturesUnwindsCompletely)
{
    cap(37);
    cap(133);             // network-list offload: the offload block without offload features
    cap(KH_CAP_RFKILL);
    cap(83);
    cap(60);
    cap(118);
    cap(39);  // no rb detector
    config_.btcoex_enable = 1;
    config_.c3_war_enable = 1;
    config_.c3_war_value = 5;
    uint64_t before = plat::allocation_count();
    attach_ok();
    uint64_t allocations = plat::allocation_count() - before;
    free_dev();

    unsigned failed = 0;
    // Works like the loop in the test above, but more allocations may fail here without failing
    // attach, so it counts the failed attaches instead of the successes.
    for (uint64_t n = 1; n <= allocations; n++) {
        kel_fake::reset_services();
        plat::fail_nth_allocation(n);
        NTSTATUS status = attach();
        plat::clear_failure_injection();
        if (status == STATUS_SUCCESS) {
            // Only the C3 generic timer, the beacon-transmit notification
            // record, the radio switch's poll timer or the coexistence
            // detector's timer may be missing: the device runs without them.
            EXPECT_TRUE(!sc->sc_c3_war_timer || !sc->sc_notify_tx_bcn ||
                        !kel_internal_timer_is_initialized(&sc->sc_rfkill.rf_poll_timer) ||
                        !kel_internal_timer_is_initialized(&sc->sc_btinfo.active_check_timer))
                << "allocation " << n;
            free_dev();
        } else {
            failed++;
            EXPECT_EQ(nullptr, sc) << "allocation " << n;
            EXPECT_EQ(nullptr, ops) << "allocation " << n;
            EXPECT_FALSE(kel_module_registered()) << "allocation " << n;
        }
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << "allocation " << n << "\n" << plat::leak_report();
        EXPECT_EQ(0u, kel_fake::fake_hal().live) << "allocation " << n;
    }
    // The six that attach survives are one for the C3 timer, one for the notification record, two
    // for the poll timer and two for the detector timer. Were there 20 allocations in all, 14 of
    // them would have to fail the attach.
    EXPECT_EQ(allocations - 6, failed) << "the poll timer and the detector timer take two allocations each";
}

TEST_F(AttachTest, FreeOfAnOpenedDeviceQuiescesWakesTheChipAndReleasesInOrder)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    kel_fake::services().calls.clear();
    // The service log is emptied above, but the chip's call list keeps the calls of attach and
    // open, so the place where the free begins is noted instead.
    size_t mark = hal_state().calls.size();
    free_dev();

    // After the free the calls are read from the record kept of the detached chip, not through
    // hal_state(). It still holds the earlier calls, so the search starts at mark.
    const std::vector<kel_fake::HalCall>& calls = kel_fake::fake_hal().detached_calls;
    long phy_off = -1, awake = -1;
    for (size_t i = mark; i < calls.size(); i++) {
        // Keeps the first PHY stop, whereas the wake below keeps the last match, so the check asks
        // that the final wake come after the PHY was first stopped.
        if (calls[i].slot == "phy_disable" && phy_off < 0)
            phy_off = (long)i;
        if (calls[i].slot == "set_power_mode" && calls[i].a == KEL_PM_AWAKE && calls[i].b == 1)
            awake = (long)i;
    }
    EXPECT_GE(phy_off, 0) << "the quiescing core stopped the PHY";
    EXPECT_GT(awake, phy_off) << "then the chip is left awake for the detach";

    const kel_fake::ServiceLog& log = kel_fake::services();
    // The drain stops the beacon queue first.
    EXPECT_GE(log.index_of("hal:set_led_state"), 0) << "the LEDs are disabled";
    // The LED call was found at index 0 or later, so these two strict comparisons also require the
    // DMA stop and the queue release to be present: a missing call, at -1, would break the chain.
    EXPECT_LT(log.index_of("hal:set_led_state"), log.index_of("hal:stop_tx_dma"));
    EXPECT_LT(log.index_of("hal:stop_tx_dma"), log.index_of("hal:release_tx_queue"));
    // Four and three make seven. An opened device gives its queues back itself, unlike one whose
    // attach failed, where the failure test expects no release at all.
    EXPECT_EQ(7u, log.count("hal:release_tx_queue"))
        << "four data queues, the content-after-beacon, U-APSD and PA pre-distortion queues";
}

}  // namespace
}  // namespace lmac_test
