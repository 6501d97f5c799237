// Adapter attach, detach, open and stop over the recording device layer.
#include <string>
#include <vector>

#include "tests/support/os_layer.h"
#include "tests/umac/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

using Attach = AdapterTest;

/* ---- capability words ------------------------------------------------------ */

struct CapCase {
    const char* desc;
    // Pairs of capability id and value, the whole of what the device reports in the case.
    std::vector<std::pair<uint32_t, uint32_t>> caps;
    std::vector<uint32_t> ciphers;
    uint32_t ic_caps;
    // The expected HT capability field, in the bit layout of the 802.11n element.
    uint16_t htcap;
    uint8_t streams;
};

// Each word is the base 0x21814700 with bits changed by the case: capability 12 adds 0x10,
// capability 11 adds 0x04000000. The first HT field, 0x104E, is 0x2 for 40 MHz, 0xC for SM power
// save off, 0x40 for short GI at 40 MHz and 0x1000 for DSSS/CCK. With Rx STBC reported as 7, two
// bits are kept, giving 3 << 8 = 0x300.
const CapCase kCapCases[] = {
    {"no HT, no ciphers", {}, {}, 0x21814700, 0, 1},
    {"HT alone: 40 MHz, SGI40, DSSS/CCK, SM power save off", {{12, 1}}, {}, 0x21814710, 0x104E, 1},
    {"HT with SGI20 and SM power save field 1", {{12, 1}, {13, 1}, {26, 1}}, {}, 0x21814710, 0x1066, 1},
    {"no HT keeps Tx STBC, Rx STBC and LDPC", {{15, 1}, {14, 2}, {16, 1}}, {}, 0x21814700, 0x0281, 1},
    {"Rx STBC field masked to two bits", {{14, 7}}, {}, 0x21814700, 0x0300, 1},
    {"WME and the classic ciphers", {{11, 1}}, {0, 1, 2, 3}, 0x2581472D, 0, 1},
    {"WAPI without the clear-key cipher keeps WME", {{11, 1}}, {4}, 0x25814702, 0, 1},
    {"ciphers 4 and 127 without capability 10 clear WME", {{11, 1}}, {4, 127}, 0x21834702, 0, 1},
    {"ciphers 4 and 127 with capability 10", {{11, 1}, {10, 1}}, {4, 127}, 0x35834702, 0, 1},
    {"cipher 6 under cipher 4", {}, {4, 6}, 0x21854702, 0, 1},
    {"capabilities 1, 5 and 21", {{1, 1}, {5, 1}, {21, 1}}, {}, 0x63816700, 0, 1},
    {"two streams", {{30, 1}}, {}, 0x21814700, 0, 2},
    {"three streams", {{30, 1}, {31, 1}}, {}, 0x21814700, 0, 3},
    {"capability 31 alone is one stream", {{31, 1}}, {}, 0x21814700, 0, 1},
};

class AttachCaps : public AdapterTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(AttachCaps, DerivesTheRadioCapabilitiesFromTheDevice)
{
    const CapCase& c = GetParam();
    // Drops the three-chain chip from SetUp; otherwise its HT capabilities would leak into the
    // cases that leave them out.
    table().caps.clear();
    for (auto [id, v] : c.caps)
        table().caps[id] = v;
    table().ciphers = {c.ciphers.begin(), c.ciphers.end()};
    attach_ok();
    EXPECT_EQ(c.ic_caps, ic()->ic_caps) << std::hex << ic()->ic_caps;
    EXPECT_EQ(c.htcap, ic()->ic_htcap) << std::hex << ic()->ic_htcap;
    EXPECT_EQ(c.streams, ic()->ic_max_streams);
    EXPECT_TRUE(ic()->ic_flags & 0x80000);
}

// Test names take the index because the descriptions contain spaces and punctuation that gtest
// does not accept. Inserting a case in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Table, AttachCaps, ::testing::ValuesIn(kCapCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Attach, HtSetUpTakesSpacingChainMasksAndFlags)
{
    table().caps[35] = 1;
    // Different values for transmit and receive, so a swap would show. They are masks, not counts:
    // 5 is binary 101, two chains.
    table().caps[22] = 3;
    table().caps[23] = 5;
    attach_ok();
    EXPECT_EQ(0, ic()->ic_mpdudensity);
    EXPECT_EQ(3, ic()->ic_maxampdu);
    EXPECT_EQ(6, ic()->ic_htextcap);
    EXPECT_EQ(3, ic()->ic_tx_streams);
    EXPECT_EQ(5, ic()->ic_rx_streams);
    EXPECT_EQ(0x3u, ic()->ic_htflags) << "short GI allowed at 40 and 20 MHz";
    EXPECT_TRUE(ic()->ic_flags_ext & 0x20000);
}

TEST_F(Attach, WithoutHtTheChainMasksStayOne)
{
    // Capabilities 22 and 23 still report 7, but without capability 12 the masks are not taken
    // from them.
    table().caps.erase(12);
    attach_ok();
    EXPECT_EQ(1, ic()->ic_tx_streams);
    EXPECT_EQ(1, ic()->ic_rx_streams);
    EXPECT_EQ(0u, dev().count("get_config_param"));
}

TEST_F(Attach, QueueNumbersFollowTheProtocolCategoryOrder)
{
    // Keys are queue type and category. Categories 0 and 1 trade places in ac_qnum, hence 6 before
    // 5, and the -1 of a refused queue is stored unsigned as 0xFFFFFFFF.
    table().qnums = {{{1, 0}, 5}, {{1, 1}, 6}, {{1, 2}, 7}, {{1, 3}, 8}, {{2, 0}, 9}, {{4, 0}, -1}};
    attach_ok();
    EXPECT_EQ((std::vector<uint32_t>{6, 5, 7, 8}), std::vector<uint32_t>(kr()->ac_qnum, kr()->ac_qnum + 4));
    EXPECT_EQ(9u, kr()->beacon_qnum);
    EXPECT_EQ(0xFFFFFFFFu, kr()->uapsd_qnum);
}

TEST_F(Attach, OffChannelTimeIs4000WithoutConfigurationValue71)
{
    attach_ok();
    EXPECT_EQ(4000, ic()->ic_offchan_time);
}

TEST_F(Attach, ConfigurationValues71And36AreTaken)
{
    table().config[71] = 3000;
    // Wider than a byte on purpose: only the low eight bits, 0xA5, are kept.
    table().config[36] = 0x1A5;
    attach_ok();
    EXPECT_EQ(3000, ic()->ic_offchan_time);
    EXPECT_EQ(0xA5, ic()->ic_maker_value);
}

TEST_F(Attach, KeyCacheFlagsFromCapabilities8And9)
{
    table().caps[8] = 1;
    table().caps[9] = 1;
    table().ciphers = {4, 127};
    attach_ok();
    // The mask 0xC picks out the two flags, so other bits in the word do not matter.
    EXPECT_EQ(KEL_NET80211_F_CAP8 | KEL_NET80211_F_CAP9, kr()->flags & 0xC);
}

TEST_F(Attach, CipherOptionsNeedTheHtWithWepTkipOption)
{
    table().caps[29] = 1;
    table().caps[33] = 1;
    attach_ok();
    EXPECT_EQ(0x1, ic()->ic_cryptocaps);
    detach();
    // The second attach needs a fresh record, and the detach destroyed the first memory handle. A
    // new one therefore goes into the record, the bus information and mem_, and mem_destroyed_ is
    // cleared so the fixture tracks the new handle.
    std::memset(kr(), 0, sizeof(kel_net80211_radio));
    kr()->mem_handle = mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_, nullptr,
                                                    nullptr, nullptr, nullptr);
    bus_.MemoryHandle = mem_;
    mem_destroyed_ = false;
    proto_.rp_ht_wep_tkip = 1;
    attach_ok();
    // The same capabilities 29 and 33 now add 0x2 and 0x4 to the 0x1 seen without the option.
    EXPECT_EQ(0x7, ic()->ic_cryptocaps);
}

TEST_F(Attach, WifiDirectAddressOptionReservesSlotOne)
{
    attach_ok();
    // A bit mask of address slots: 0x2 is bit 1, so slot zero is still free after the attach.
    EXPECT_EQ(0x2u, kr()->macaddr_pool);
}

TEST_F(Attach, RadioIdentityFromTheDevice)
{
    table().mac[5] = 0x99;
    table().cap70 = 2;
    table().caps[27] = 0x1234;
    attach_ok();
    // Two addresses from separate places in the fake: changing the table's address moves ic_myaddr
    // and leaves ic_my_hwaddr at 0x20.
    EXPECT_EQ(0x99, ic()->ic_myaddr[5]);
    EXPECT_EQ(0x20, ic()->ic_my_hwaddr[5]);
    EXPECT_EQ(840, ic()->ic_country.cc_code);
    EXPECT_EQ(2u, ic()->ic_hwmfp_level);
    EXPECT_EQ(2u, ic()->ic_hwmfp_config) << "the level a station port restores after each association";
    EXPECT_EQ(16u, ic()->ic_minrxlen);
    EXPECT_EQ(0x1234u, ic()->ic_get_caps(ic())) << "the radio's capability query asks id 27";
    EXPECT_EQ(6, ic()->ic_nchans) << "the device's channel list was taken";
}

TEST_F(Attach, RegistersTheRadioPrintModuleWithDebugAndAny)
{
    attach_ok();
    EXPECT_STREQ("IEEE80211_IC", ic()->ic_print.name);
    EXPECT_TRUE(ieee80211_ic_msg_on(ic(), IEEE80211_MSG_ANY));
    EXPECT_TRUE(ieee80211_ic_msg_on(ic(), IEEE80211_MSG_DEBUG));
    EXPECT_FALSE(ieee80211_ic_msg_on(ic(), IEEE80211_MSG_RATE));
    EXPECT_TRUE(kel_test::print_module_registered(&ic()->ic_print));
}

TEST_F(Attach, APreCreatedMemoryHandleIsKept)
{
    attach_ok();
    EXPECT_EQ(mem_, kr()->mem_handle);
}

TEST_F(Attach, CreatesAMemoryHandleWhenTheCallerHasNone)
{
    // detach() sees a handle other than mem_ in the record, so TearDown still destroys the
    // fixture's own.
    kr()->mem_handle = nullptr;
    attach_ok();
    EXPECT_NE(nullptr, kr()->mem_handle);
    EXPECT_NE(mem_, kr()->mem_handle);
}

TEST_F(Attach, NodeDefaultsAreSavedAndReplaced)
{
    attach_ok();
    EXPECT_EQ(ieee80211_node_free_default, kr()->default_node_free);
    EXPECT_EQ(ieee80211_node_cleanup_default, kr()->default_node_cleanup);
    // The default has to be saved before the slot is overwritten, or the adapter would lose it.
    EXPECT_NE(ieee80211_node_free_default, ic()->ic_node_detach);
    EXPECT_EQ(nullptr, ic()->ic_get_vow_stats) << "only with the measurement option";
}

TEST_F(Attach, VowStatisticsMethodWithTheMeasurementOption)
{
    proto_.rp_rrm = 1;
    attach_ok();
    EXPECT_NE(nullptr, ic()->ic_get_vow_stats);
}

TEST_F(Attach, ADeviceAttachFailureReturnsItsStatusAndUnregistersThePrintModule)
{
    // The device's status must come back unchanged, not turned into a general error. As attached_
    // stays false, TearDown does not detach.
    table().attach_status = (NTSTATUS)0xC0000001;
    EXPECT_EQ((NTSTATUS)0xC0000001, attach());
    EXPECT_EQ(nullptr, kr()->dev);
    EXPECT_FALSE(kel_test::print_module_registered(&ic()->ic_print));
}

TEST_F(Attach, AWidthManagerFailureFreesTheDeviceAndReportsNoResources)
{
    // The number depends on the order of allocations in the attach; a new one ahead of the width
    // manager shifts it. The record already has a memory handle, so none is counted for that.
    plat::fail_nth_allocation(3);   // device object, its handle, then the width manager
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, attach());
    plat::clear_failure_injection();
    EXPECT_EQ(1u, dev().frees);
    EXPECT_EQ(nullptr, kr()->dev);
    EXPECT_EQ(nullptr, kr()->ops);
    EXPECT_EQ(nullptr, kr()->cwm);
}

// Fails the first allocation, then the second, and so on, until an attach finishes with fewer than
// n allocations. With five allocations, passes 1 to 5 are injected and pass 6 runs undisturbed and
// ends the loop.
TEST_F(Attach, EveryAllocationFailureUnwindsCleanly)
{
    for (uint64_t n = 1;; n++) {
        kel_fake::reset_fake_dev();
        table().caps[12] = 1;
        // Clears what the previous pass left in the record. The reset of the fake device also
        // dropped capability 12, so it is set again to keep the HT path in the attach.
        std::memset(kr(), 0, sizeof(kel_net80211_radio));
        kr()->mem_handle = nullptr;   // attach creates its own
        uint64_t before = plat::allocation_count();
        size_t live = plat::outstanding_allocations();
        plat::fail_nth_allocation(n);
        // Called directly rather than through attach(), so attached_ stays false and TearDown does
        // not detach a radio the loop has already detached.
        NTSTATUS status = kel_attach(kDevid, &hal_bus_, kr(), &bus_, &dev_config_, &hal_config_, &proto_);
        // Worked out before the detach, whose own allocations would otherwise count.
        bool injected = plat::allocation_count() - before >= n;
        plat::clear_failure_injection();
        if (status == STATUS_SUCCESS)
            kel_detach(kr());
        else
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status) << "failure " << n;
        EXPECT_EQ(live, plat::outstanding_allocations()) << "failure " << n << "\n" << plat::leak_report();
        if (!injected)
            break;
    }
}

TEST_F(Attach, DetachReleasesEverythingInReverse)
{
    attach_ok();
    ic()->ic_print.mask[0] = 0xFF;
    detach();
    EXPECT_EQ(1u, dev().frees);
    // The record belongs to the hardware object, not to the attach, so its cleared fields can
    // still be read here.
    EXPECT_EQ(nullptr, kr()->dev);
    EXPECT_EQ(nullptr, kr()->ops);
    EXPECT_EQ(nullptr, kr()->cwm);
    EXPECT_EQ(nullptr, kr()->mem_handle);
    EXPECT_FALSE(kel_internal_timer_is_initialized(&kr()->amsdu_timer)) << "the A-MSDU staging timer is freed";
    EXPECT_FALSE(kel_test::print_module_registered(&ic()->ic_print));
}

/* ---- open and stop ------------------------------------------------------------ */

class Open : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // Four entries keep the expected reset lists short, and a chip that starts in full sleep
        // makes both the wake and the restore show up as recorded states.
        table().keycache_size = 4;
        table().pwrsave_state = KEL_PM_FULL_SLEEP;
        attach_ok();
    }
};

TEST_F(Open, TwoOpenOnceCallsOpenTheDeviceOnce)
{
    EXPECT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    EXPECT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    EXPECT_EQ(1u, dev().count("open"));
    // Still 1 after two calls: a flag, not a count of openers.
    EXPECT_EQ(1, kr()->opened);
}

TEST_F(Open, TheKeyCacheIsClearedInsideThePowerSaveHold)
{
    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3}), dev().key_resets);
    EXPECT_EQ((std::vector<uint32_t>{KEL_PM_AWAKE, KEL_PM_FULL_SLEEP}), dev().pwrsave_states);
    long wake = dev().index_of("pwrsave_set_state");
    long first = dev().index_of("kh_reset_key_cache_entry");
    // The search starts after the wake, since both transitions are recorded under the same
    // operation name.
    long restore = dev().index_of("pwrsave_set_state", wake + 1);
    EXPECT_LT(wake, first);
    // Four resets in a row sit at first to first + 3, so searching from there finds the last one.
    // The whole order is wake, clear, restore, open.
    EXPECT_LT(dev().index_of("kh_reset_key_cache_entry", first + 3), restore);
    EXPECT_LT(restore, dev().index_of("open"));
    EXPECT_EQ(0, kr()->dev->sc_pwrsave_hold);
}

TEST_F(Open, AnotherHolderKeepsTheChipAwakeThroughTheClear)
{
    kr()->dev->sc_pwrsave_hold = 1;
    kel_clear_keycache(kr());
    // With the hold already at 1 the clear neither wakes the chip nor puts it back to sleep, and
    // it returns the hold to 1 instead of 0.
    EXPECT_TRUE(dev().pwrsave_states.empty());
    EXPECT_EQ(4u, dev().key_resets.size());
    EXPECT_EQ(1, kr()->dev->sc_pwrsave_hold);
}

TEST_F(Open, AFailedOpenLeavesTheRadioClosedForTheNextTry)
{
    table().refuse.insert("open");
    EXPECT_EQ(STATUS_UNSUCCESSFUL, kel_net80211_open_once(kr(), 0));
    EXPECT_EQ(0, kr()->opened);
    table().refuse.clear();
    EXPECT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    // The refused call is recorded too, so two shows that the second try reached the device.
    EXPECT_EQ(2u, dev().count("open"));
    EXPECT_EQ(1, kr()->opened);
}

TEST_F(Open, OpenStartsTheDeviceOnTheCurrentChannelAndTakesItsValues)
{
    ic()->ic_curchan = chan(2437, kChanNgHt40Minus);
    // Differs from the 20 that SetUp gives each channel, so the maximum power checked below must
    // come from the current channel's record.
    ic()->ic_curchan->ic_maxregpower = 17;
    table().config[1] = 3;
    table().config[2] = 5;
    table().caps[36] = 1;
    table().caps[37] = 2;
    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 1));
    auto open = dev().only("open");
    ASSERT_EQ(1u, open.size());
    // Frequency and flags of the current channel, then the second argument of the open call passed
    // through.
    EXPECT_EQ((std::vector<uint64_t>{2437, 0x40080, 1}), open[0].args);
    EXPECT_EQ(3, ic()->ic_tx_chainmask);
    EXPECT_EQ(5, ic()->ic_rx_chainmask);
    EXPECT_EQ(1, ic()->ic_wapi_tx_streams);
    EXPECT_EQ(2, ic()->ic_wapi_rx_streams);
    EXPECT_EQ(17, ic()->ic_curchan_maxpower);
    // HT40 minus places the extension channel below the primary one, hence -1.
    EXPECT_EQ(-1, kr()->cwm->cw_extoffset) << "the width manager took the channel";
}

TEST_F(Open, MissingConfigurationValuesLeaveTheChainMasks)
{
    // The configuration table has no entry 1 here, so the failed read must leave this value alone
    // instead of storing zero.
    ic()->ic_tx_chainmask = 7;
    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    EXPECT_EQ(7, ic()->ic_tx_chainmask);
}

TEST_F(Open, StopOnAClosedRadioDoesNothing)
{
    kel_net80211_stop(kr());
    EXPECT_EQ(0u, dev().count("stop"));
    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    kel_net80211_stop(kr());
    // Finds the radio closed by the stop before it and must not reach the device again.
    kel_net80211_stop(kr());
    EXPECT_EQ(1u, dev().count("stop"));
    EXPECT_EQ(0, kr()->opened);
}

TEST_F(Open, TheHousekeepingTimerRunsOnlyWhileOpen)
{
    ASSERT_EQ(STATUS_SUCCESS, kel_net80211_open_once(kr(), 0));
    const uint32_t gen = ic()->ic_sta.st_scangen;   // each sweep takes one generation
    plat::run_for_ms(15000);
    EXPECT_EQ(gen + 1, ic()->ic_sta.st_scangen);
    kel_net80211_stop(kr());
    // Twice the 15-second period, so a timer still armed after the stop would have swept again.
    plat::run_for_ms(30000);
    EXPECT_EQ(gen + 1, ic()->ic_sta.st_scangen);
}

}  // namespace
}  // namespace adapter_test
