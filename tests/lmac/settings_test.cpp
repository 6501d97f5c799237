// The device's settings operations: configuration ids, country and
// regulatory domain, the radio switch, MAC settings, transmit power and
// antennas, statistics and the packet-log hooks, and the pass-through table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_records.h"
#include "lmac/kel_settings.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

class SettingsTest : public LmacTest {
protected:
    void up()
    {
        attach_ok();
        ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
        kel_fake::callbacks().calls.clear();
    }
    int32_t set(uint32_t id, uint32_t value) { return sc->sc_ops.set_config_param(sc, id, &value, nullptr); }
    uint32_t get(uint32_t id)
    {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(0, sc->sc_ops.get_config_param(sc, id, &v, nullptr)) << "id " << id;
        return v;
    }
    size_t resets() const { return kel_fake::services().count("OsRequestReset"); }
};

/* ---- configuration ids ----------------------------------------------------------------- */

struct ChainCase {
    uint32_t id;
    uint32_t cap_id;
    uint32_t chip_mask;
    uint32_t value;
    uint32_t stored;
};

class ChainMaskTest : public SettingsTest, public ::testing::WithParamInterface<ChainCase> {};

const ChainCase kChainCases[] = {
    {KEL_CFG_TXCHAINMASK, 33, 7, 0, 7},  // 0 takes the chip's full mask
    {KEL_CFG_TXCHAINMASK, 33, 3, 5, 1},  // limited to the chip's chains
    {KEL_CFG_RXCHAINMASK, 34, 7, 0, 7},
    {KEL_CFG_RXCHAINMASK, 34, 3, 6, 2},
};

TEST_P(ChainMaskTest, ChainMaskIdsKeepOnlyTheChipsChains)
{
    const ChainCase& c = GetParam();
    cap(c.cap_id, 0, c.chip_mask);
    up();
    EXPECT_EQ(0, set(c.id, c.value));
    EXPECT_EQ(c.stored, get(c.id));
    EXPECT_EQ(c.stored, c.id == KEL_CFG_TXCHAINMASK ? sc->sc_tx_chainmask : sc->sc_rx_chainmask);
}

INSTANTIATE_TEST_SUITE_P(Ids, ChainMaskTest, ::testing::ValuesIn(kChainCases));

struct LimitCase {
    uint32_t value;
    int32_t result;
};

TEST_F(SettingsTest, PowerLimitIdsTakeOnlyZeroTo63)
{
    up();
    const LimitCase cases[] = {{63, 0}, {64, -1}, {0xFFFFFFFF, -1}, {0, 0}, {0x80000000, -1}};
    for (uint32_t id : {KEL_CFG_TXPOWER_LIMIT_2G, KEL_CFG_TXPOWER_LIMIT_5G}) {
        ASSERT_EQ(0, set(id, 20));
        for (const LimitCase& c : cases) {
            uint32_t before = get(id);
            EXPECT_EQ(c.result, set(id, c.value)) << "id " << id << " value " << c.value;
            EXPECT_EQ(c.result == 0 ? c.value : before, get(id)) << "id " << id << " value " << c.value;
        }
    }
}

TEST_F(SettingsTest, RbModesExcludeEachOtherAndRefuseTheSameModeNumber)
{
    up();
    sc->sc_rb_enabled = 1;
    sc->sc_rb_mode = KEL_RB_MODE_OFF;
    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 1));
    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 1)) << "1 is compared with the mode number 2";
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "manual mode is on";
    EXPECT_EQ(-1, set(KEL_CFG_RB_MANUAL, 2)) << "the value equals the mode number";
    EXPECT_EQ(1u, get(KEL_CFG_RB_MANUAL));
    EXPECT_EQ(2u, kel_fake::services().count("kel_rb_manual_hook:1"));

    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 0));
    EXPECT_EQ(0, set(KEL_CFG_RB_AUTO, 1));
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "the second start is refused";
    EXPECT_EQ(1u, kel_fake::services().count("kel_rb_start"));
    EXPECT_EQ(-1, set(KEL_CFG_RB_MANUAL, 1)) << "automatic mode is on";
    EXPECT_EQ(1u, get(KEL_CFG_RB_AUTO));

    sc->sc_rb_enabled = 0;
    sc->sc_rb_mode = KEL_RB_MODE_OFF;
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "no detector attached";
}

TEST_F(SettingsTest, DebugMaskIdWritesOnlyTheLow32Categories)
{
    up();
    std::memset(sc->sc_print.mask, 0xFF, sizeof sc->sc_print.mask);
    EXPECT_EQ(0, set(KEL_CFG_DEBUG_MASK, 0x5));
    EXPECT_EQ(0x5u, get(KEL_CFG_DEBUG_MASK));
    const uint8_t expect[8] = {0x05, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(expect, sc->sc_print.mask, 8)) << "categories 32..63 kept";
}

TEST_F(SettingsTest, UnknownIdsAreRefusedAndLeaveTheResult)
{
    up();
    for (uint32_t id : {0u, 27u, 29u, 39u, 63u, 68u, 70u, 72u, 1000u}) {
        uint32_t v = 0x1234;
        EXPECT_EQ(-1, sc->sc_ops.get_config_param(sc, id, &v, nullptr)) << id;
        EXPECT_EQ(0x1234u, v) << id;
        EXPECT_EQ(-1, set(id, 1)) << id;
    }
    for (uint32_t id : {KEL_CFG_CAP_65, KEL_CFG_CAP_66, KEL_CFG_CAP_109})
        EXPECT_EQ(-1, set(id, 1)) << "read-only id " << id;
}

TEST_F(SettingsTest, ReadOnlyCapabilityIdsAnswerWhateverTheQueryWrote)
{
    cap(66, 0, 0x2A);
    up();
    EXPECT_EQ(0x2Au, get(KEL_CFG_CAP_66));
    uint32_t v = 0x77;
    EXPECT_EQ(0, sc->sc_ops.get_config_param(sc, KEL_CFG_CAP_65, &v, nullptr)) << "the status is not looked at";
    EXPECT_EQ(0x77u, v) << "an unsupported capability writes nothing";
}

TEST_F(SettingsTest, PowerScaleIdAlwaysAsksForAResetAndKeepsWhatTheHardwareLayerTook)
{
    cap(KH_CAP_TXPOW, 3, 2);
    up();
    EXPECT_EQ(0, set(KEL_CFG_TXPOWER_SCALE, 2));
    EXPECT_EQ(0u, hal_state().count("set_capability")) << "the current scale is not programmed again";
    EXPECT_EQ(1u, resets()) << "but a reset is still requested";
    EXPECT_EQ(0, set(KEL_CFG_TXPOWER_SCALE, 3));
    EXPECT_EQ(1u, hal_state().count("set_capability"));
    EXPECT_EQ(3u, get(KEL_CFG_TXPOWER_SCALE));
    EXPECT_EQ(2u, resets());
}

struct NotifyCase {
    uint32_t id;
    uint32_t value;
    const char* callback;
    uint32_t told;
    uint32_t readback;
};

TEST_F(SettingsTest, CodingIdsStoreTheirBitsAndTellTheProtocolLayer)
{
    up();
    const NotifyCase cases[] = {
        {KEL_CFG_RX_STBC, 7, "stbc_change", 3, 3},
        {KEL_CFG_TX_STBC, 3, "stbc_change", 1, 1},
        {KEL_CFG_LDPC, 2, "ldpc_change", 0, 0},
        {KEL_CFG_LDPC, 1, "ldpc_change", 1, 1},
    };
    for (const NotifyCase& c : cases) {
        kel_fake::callbacks().stbc_changes.clear();
        kel_fake::callbacks().ldpc_changes.clear();
        EXPECT_EQ(0, set(c.id, c.value));
        EXPECT_EQ(c.readback, get(c.id)) << c.id;
        if (std::string(c.callback) == "stbc_change") {
            ASSERT_EQ(1u, kel_fake::callbacks().stbc_changes.size()) << c.id;
            EXPECT_EQ(c.told, kel_fake::callbacks().stbc_changes[0].first);
            EXPECT_EQ(c.id == KEL_CFG_TX_STBC ? 1 : 0, kel_fake::callbacks().stbc_changes[0].second);
        } else {
            ASSERT_EQ(1u, kel_fake::callbacks().ldpc_changes.size());
            EXPECT_EQ(c.told, kel_fake::callbacks().ldpc_changes[0]);
        }
    }
    EXPECT_EQ(1u << KEL_F2_RX_STBC_SHIFT | 2u << KEL_F2_RX_STBC_SHIFT, sc->sc_flags2 & KEL_F2_RX_STBC_MASK);
}

TEST_F(SettingsTest, StoredIdsReadBackTheirFieldWidth)
{
    up();
    const std::pair<uint32_t, uint32_t> cases[] = {
        {KEL_CFG_AMPDU_LIMIT, 0x12345}, {KEL_CFG_AMPDU_SUBFRAMES, 17}, {KEL_CFG_BURST_DURATION, 5000},
        {KEL_CFG_PCIE_ASPM, 0x103},    {KEL_CFG_RB_TIMEOUT, 0x10020}, {KEL_CFG_PARAM_33, 0x1FF},
        {KEL_CFG_CHAINMASK_SEL, 0x105},
    };
    for (auto [id, value] : cases) {
        EXPECT_EQ(0, set(id, value));
        uint32_t width = (id == KEL_CFG_PCIE_ASPM || id == KEL_CFG_PARAM_33 || id == KEL_CFG_CHAINMASK_SEL) ? 0xFF
                         : id == KEL_CFG_RB_TIMEOUT                                                       ? 0xFFFF
                                                                                                         : ~0u;
        EXPECT_EQ(value & width, get(id)) << "id " << id;
    }
    EXPECT_EQ(0, set(KEL_CFG_TX_AMPDU, 2));
    EXPECT_FALSE(sc->sc_flags & KEL_F_TX_AGGR) << "bit 0 of the value";
    EXPECT_EQ(0, set(KEL_CFG_LED_CONFIG_A, 1));
    EXPECT_EQ(1u, kel_fake::services().count("kel_led_reconfig"));
    EXPECT_EQ(0, set(KEL_CFG_EXTRA_PARAM_3, 9));
    ASSERT_EQ(1u, hal_state().count("set_extra_param"));
    EXPECT_EQ(3u, hal_state().only("set_extra_param")[0].a);
}

/* ---- country, regulatory domain, quiet -------------------------------------------------- */

class CountryTest : public SettingsTest {
protected:
    // The channel-list builder's own report of what it was asked to build.
    std::string build_report()
    {
        for (const std::string& p : prints_)
            if (p.find("kel_hal_init_channels: cc") != std::string::npos)
                return p;
        return "";
    }
    static void capture(void* ctx, const char* format, va_list args)
    {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        static_cast<CountryTest*>(ctx)->prints_.push_back(text);
    }
    void watch_builder()
    {
        kdl_print_module* m = &sc->sc_hal->kh_print_module;
        kdl_print_mask_set_bit(m->mask, KH_DBG_REGULATORY, true);
        m->output = capture;
        m->output_ctx = this;
        prints_.clear();
    }
    std::vector<std::string> prints_;
};

struct IsoCase {
    const char* name;
    NTSTATUS status;
    bool outdoor;
};

TEST_F(CountryTest, TheThirdCharacterSelectsTheEnvironment)
{
    up();
    const IsoCase cases[] = {
        {"US", STATUS_SUCCESS, false}, {"US ", STATUS_SUCCESS, false}, {"USI", STATUS_SUCCESS, false},
        {"USO", STATUS_SUCCESS, true}, {"USX", STATUS_INVALID_PARAMETER, false},
    };
    for (const IsoCase& c : cases) {
        watch_builder();
        sc->sc_country_code = 392;
        kel_fake::callbacks().calls.clear();
        EXPECT_EQ(c.status, sc->sc_ops.set_country(sc, c.name, 124, 0x55)) << c.name;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(392u, sc->sc_country_code) << "nothing changed";
            EXPECT_EQ(0u, kel_fake::callbacks().count("setup_channel_list"));
            EXPECT_EQ("", build_report());
            continue;
        }
        EXPECT_EQ(840u, sc->sc_country_code) << c.name;
        std::string report = build_report();
        EXPECT_NE(std::string::npos, report.find("cc 840")) << report;
        EXPECT_EQ(c.outdoor, report.find("Enable outdoor") != std::string::npos) << c.name << ": " << report;
        ASSERT_EQ(1u, kel_fake::callbacks().count("setup_channel_list"));
        EXPECT_EQ(0x55u, kel_fake::callbacks().channel_list_args.first) << "the pass-through argument";
        EXPECT_EQ(840u, kel_fake::callbacks().channel_list_args.second) << "and the country code";
    }
}

TEST_F(CountryTest, AnEmptySecondCharacterFallsBackToTheNumericCode)
{
    up();
    const char name[3] = {'Q', 0, 0};  // "Q" alone would find no country
    sc->sc_country_code = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, name, 840, 0));
    EXPECT_EQ(840u, sc->sc_country_code);
    sc->sc_country_code = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, nullptr, 840, 0));
    EXPECT_EQ(840u, sc->sc_country_code);
}

TEST_F(CountryTest, AMaskWithout11aNeverOffersTheModesDerivedFromIt)
{
    config_.wmode_sel = KH_MODE_ALL & ~KH_MODE_11A;
    config_.wmode_sel_ht = KH_MODE_ALL;
    up();
    watch_builder();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, "US", 0, 0));
    std::string report = build_report();
    size_t at = report.find("mode 0x");
    ASSERT_NE(std::string::npos, at) << report;
    uint32_t modes = (uint32_t)std::stoul(report.substr(at + 7), nullptr, 16);
    EXPECT_EQ(0u, modes & (0x1 | 0x2 | 0x40 | 0x200)) << std::hex << modes;
    EXPECT_NE(0u, modes & KH_MODE_11G);
}

TEST_F(CountryTest, CurrentCountryReadsZeroNameWithoutACountryAndAnyEnvironmentWithOne)
{
    up();
    sc->sc_hal->kh_countrycode = 0;
    kel_country_info info;
    std::memset(&info, 0x55, sizeof info);
    sc->sc_ops.get_current_country(sc, &info);
    EXPECT_EQ(0, info.country_code);
    EXPECT_EQ(0, info.iso_name[0]);
    EXPECT_EQ(0, info.iso_name[1]);

    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, "US", 0, 0));
    sc->sc_ops.get_current_country(sc, &info);
    EXPECT_EQ(840, info.country_code);
    EXPECT_EQ(std::string("US "), std::string(info.iso_name, 3));
}

TEST_F(CountryTest, RegulatoryDomainAndQuietGoToTheHardwareLayer)
{
    up();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_regdomain(sc, 0x10010, 1));
    ASSERT_EQ(1u, hal_state().count("set_regulatory_domain"));
    EXPECT_EQ(0x10u, hal_state().only("set_regulatory_domain")[0].a) << "16 bits";
    EXPECT_EQ(0u, kel_fake::callbacks().count("setup_channel_list")) << "no rebuild in this form";

    EXPECT_EQ(30u + 5u, sc->sc_ops.set_quiet(sc, 30, 5, 7, 1)) << "the hardware layer's result";
    ASSERT_EQ(1u, hal_state().count("set_quiet"));
    EXPECT_EQ(7u, hal_state().only("set_quiet")[0].c);
    EXPECT_EQ(840u, sc->sc_ops.find_countrycode(sc, "US"));
    EXPECT_EQ(0u, sc->sc_ops.find_countrycode(sc, "Q?"));
    EXPECT_EQ(255u, sc->sc_ops.get_ctl_by_country(sc, "Q?", 1));
}

/* ---- radio switch ----------------------------------------------------------------------------- */

class RadioSwitchTest : public SettingsTest {
protected:
    static constexpr uint32_t kPin = 3;
    void attach_switch(uint32_t polarity, bool intr, bool timers = false)
    {
        if (timers)
            start_services();
        cap(KH_CAP_RFKILL);
        cap(KH_CAP_RFKILL, 1);
        cap(KH_CAP_RFKILL, 2, kPin | polarity << 16);
        if (intr)
            cap(KH_CAP_RFKILL, 3);
        up();
        sc->sc_flags |= KEL_F_HW_PHY_ON;
    }
    void pin(uint32_t level) { hal_chip().gpio_levels[kPin] = level; }
    const std::vector<int>& reported() { return kel_fake::services().radio_states; }
};

TEST_F(RadioSwitchTest, ActiveLowSwitchReadsOffAtLevelZeroAndIsReportedOnce)
{
    attach_switch(0, false);
    EXPECT_EQ(kPin, sc->sc_rfkill.rf_gpio_pin);
    pin(0);
    sc->sc_ops.rfkill_poll_control(sc, 1);
    EXPECT_EQ(std::vector<int>{0}, reported()) << "the first poll runs at once";
    EXPECT_EQ(0, kel_rfkill_poll(sc));
    EXPECT_EQ(std::vector<int>{0}, reported()) << "the same level twice reports once";
    pin(1);
    EXPECT_EQ(0, kel_rfkill_poll(sc));
    EXPECT_EQ((std::vector<int>{0, 1}), reported());
    EXPECT_EQ(1u, sc->sc_ops.update_hw_phystate(sc));
}

TEST_F(RadioSwitchTest, PollControlStartsOnceAndStopsTheTimer)
{
    attach_switch(1, false, true);
    pin(0);
    sc->sc_ops.rfkill_poll_control(sc, 1);
    size_t reads = hal_state().count("gpio_get");
    sc->sc_ops.rfkill_poll_control(sc, 1);
    EXPECT_EQ(reads, hal_state().count("gpio_get")) << "already polling: no second start";
    EXPECT_TRUE(kel_internal_timer_is_active(&sc->sc_rfkill.rf_poll_timer));
    plat::run_for_ms(4100);
    EXPECT_EQ(reads + 2, hal_state().count("gpio_get")) << "one poll per 2000 ms";
    sc->sc_ops.rfkill_poll_control(sc, 0);
    EXPECT_FALSE(sc->sc_flags & KEL_F_RFKILL_POLL);
    EXPECT_FALSE(kel_internal_timer_is_active(&sc->sc_rfkill.rf_poll_timer));
    plat::run_for_ms(4100);
    EXPECT_EQ(reads + 2, hal_state().count("gpio_get"));
    sc->sc_flags3 |= KEL_F3_REMOVED;
    sc->sc_flags |= KEL_F_RFKILL_POLL;
    EXPECT_EQ((int)STATUS_UNSUCCESSFUL, kel_rfkill_poll(sc)) << "a removed device ends the polling";
    sc->sc_flags &= ~KEL_F_RFKILL_POLL;
}

TEST_F(RadioSwitchTest, InterruptAtTheRecordedLevelIsIgnoredAChangeReArmsForTheOtherLevel)
{
    attach_switch(1, true);
    EXPECT_EQ(1u, sc->sc_rfkill.rf_use_intr);
    pin(0);  // not the polarity: radio on, as recorded
    EXPECT_EQ(0u, kel_rfkill_gpio_intr(sc));
    EXPECT_EQ(0u, hal_state().count("gpio_set_intr"));

    pin(1);  // switched off
    EXPECT_EQ(1u, kel_rfkill_gpio_intr(sc));
    ASSERT_EQ(1u, hal_state().count("gpio_set_intr"));
    EXPECT_EQ(kPin, hal_state().only("gpio_set_intr")[0].a);
    EXPECT_EQ(0u, hal_state().only("gpio_set_intr")[0].b) << "armed for the level that means on";
    EXPECT_TRUE(reported().empty()) << "the deferred routine reports";
    kel_rfkill_intr_dpc(sc);
    EXPECT_EQ(std::vector<int>{0}, reported());
    kel_rfkill_intr_dpc(sc);
    EXPECT_EQ(std::vector<int>{0}, reported()) << "once per interrupt";
}

TEST_F(RadioSwitchTest, StartUpCheckArmsFirstThenWaitsASecondForTheSwitch)
{
    attach_switch(1, false);
    pin(1);  // reads off while the recorded state says on
    plat::capture_debug_prints(true);
    kel_rfkill_delay_detect(sc);
    EXPECT_EQ(1u, sc->sc_rfkill.rf_delay_armed);
    EXPECT_TRUE(plat::debug_prints().empty()) << "the first call only arms the check";

    int64_t t0 = plat::now_us();
    kel_rfkill_delay_detect(sc);
    EXPECT_GE(plat::now_us() - t0, 1000000);
    ASSERT_FALSE(plat::debug_prints().empty());
    EXPECT_NE(std::string::npos, plat::debug_prints().back().text.find("did not changed after delay of 1000"));
    EXPECT_TRUE(sc->sc_flags & KEL_F_HW_PHY_ON) << "no state is changed";
}

}  // namespace
}  // namespace lmac_test
