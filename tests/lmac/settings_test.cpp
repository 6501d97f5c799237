// The device's settings operations: configuration ids, country and
// regulatory domain, the radio switch, MAC settings, transmit power and
// antennas, statistics and the packet-log hooks, and the pass-through table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "hal/kr7300/kr7300_records.h"
#include "lmac/kel_features.h"
#include "lmac/kel_passthru.h"
#include "lmac/kel_rx.h"
#include "lmac/kel_settings.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Drives an attached device through its sc->sc_ops table and checks the outcome from several
// sides: the status returned, the fields of sc, and the calls recorded by the fake hardware layer,
// OS services and protocol callbacks. A test first puts its capabilities and config_ values in
// place, then calls up(), which attaches and opens the device and empties the call records. Counts
// therefore cover what the test itself caused, unless it clears the records again. Derived
// fixtures add a channel-list print capture, a simulated radio switch and parameter tables. Tests
// that alter flags or counters by hand often put them back at the end, since the same sc is still
// to be torn down.
class SettingsTest : public LmacTest {
protected:
    // Called by the tests themselves and not by the framework, so that capabilities and
    // configuration can be set first. A failing ASSERT here leaves only this function, not the
    // calling test, which would then run on with a device that is not open and with records that
    // were not cleared.
    void up()
    {
        attach_ok();
        ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
        kel_fake::callbacks().calls.clear();
    }
    // Returns the raw status, so a test can expect -1 for a refusal. The operation receives the
    // address of the by-value parameter, which is valid only during the call.
    int32_t set(uint32_t id, uint32_t value) { return sc->sc_ops.set_config_param(sc, id, &value, nullptr); }
    uint32_t get(uint32_t id)
    {
        // The odd start value shows up in the caller's comparison when the operation answers 0
        // without writing. Ids expected to fail are queried through sc_ops directly, because this
        // helper demands status 0.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(0, sc->sc_ops.get_config_param(sc, id, &v, nullptr)) << "id " << id;
        return v;
    }
    // Counts requests made to the OS layer, not resets of the chip; those are recorded in
    // hal_state() under "reset".
    size_t resets() const { return kel_fake::services().count("OsRequestReset"); }
};

/* ---- configuration ids ----------------------------------------------------------------- */

struct ChainCase {
    uint32_t id;
    // Capability number under which the fake hardware layer reports chip_mask.
    uint32_t cap_id;
    uint32_t chip_mask;
    uint32_t value;
    // Mask expected both from the readback and in the field of sc.
    uint32_t stored;
};

// Each row runs as a test of its own with a newly attached device, which lets the chip's mask
// differ from row to row.
class ChainMaskTest : public SettingsTest, public ::testing::WithParamInterface<ChainCase> {};

// Nonzero values are ANDed with the chip's mask: 5 & 3 = 1 and 6 & 3 = 2. Zero needs its own rows,
// since 0 & 7 would give 0 while 7 is expected.
const ChainCase kChainCases[] = {
    {KEL_CFG_TXCHAINMASK, 33, 7, 0, 7},  // 0 takes the chip's full mask
    {KEL_CFG_TXCHAINMASK, 33, 3, 5, 1},  // limited to the chip's chains
    {KEL_CFG_RXCHAINMASK, 34, 7, 0, 7},
    {KEL_CFG_RXCHAINMASK, 34, 3, 6, 2},
};

TEST_P(ChainMaskTest, ChainMaskIdsKeepOnlyTheChipsChains)
{
    const ChainCase& c = GetParam();
    // Set ahead of up() so that the chip's mask is already known when the device attaches.
    cap(c.cap_id, 0, c.chip_mask);
    up();
    EXPECT_EQ(0, set(c.id, c.value));
    EXPECT_EQ(c.stored, get(c.id));
    // Looks at the field itself as well, since a set and a get that agreed on a wrong place would
    // pass the readback alone.
    EXPECT_EQ(c.stored, c.id == KEL_CFG_TXCHAINMASK ? sc->sc_tx_chainmask : sc->sc_rx_chainmask);
}

INSTANTIATE_TEST_SUITE_P(Ids, ChainMaskTest, ::testing::ValuesIn(kChainCases));

// The expected readback needs no column: it is the written value after a 0 and the previous value
// after a -1.
struct LimitCase {
    uint32_t value;
    int32_t result;
};

TEST_F(SettingsTest, PowerLimitIdsTakeOnlyZeroTo63)
{
    up();
    // The order matters: 63 is stored first, so the refused 64 and 0xFFFFFFFF must still read back
    // 63, and 0x80000000 must leave the 0 before it. The two large values are negative as signed
    // numbers, so a signed comparison against 63 alone would let them through.
    const LimitCase cases[] = {{63, 0}, {64, -1}, {0xFFFFFFFF, -1}, {0, 0}, {0x80000000, -1}};
    for (uint32_t id : {KEL_CFG_TXPOWER_LIMIT_2G, KEL_CFG_TXPOWER_LIMIT_5G}) {
        // Gives both ids a known valid limit before the table runs.
        ASSERT_EQ(0, set(id, 20));
        for (const LimitCase& c : cases) {
            // Read again for each row, because accepted rows change what a later refusal has to
            // preserve.
            uint32_t before = get(id);
            EXPECT_EQ(c.result, set(id, c.value)) << "id " << id << " value " << c.value;
            EXPECT_EQ(c.result == 0 ? c.value : before, get(id)) << "id " << id << " value " << c.value;
        }
    }
}

// Both ids act on the single mode in sc->rb_mode, so this is one long sequence: manual on, manual
// off, automatic on, then no detector. A step inserted in the middle changes what the later ones
// find.
TEST_F(SettingsTest, RbModesExcludeEachOtherAndRefuseTheSameModeNumber)
{
    up();
    ASSERT_EQ(1, sc->rb_enabled) << "no capability 39: the detector is attached";
    // Starts from off, whatever attaching left behind, so that the first manual request is not
    // refused for an active mode.
    sc->rb_mode = KEL_RB_MODE_OFF;
    // Returns the first argument of each set_11n_rx_rifs call since up(), oldest first. The
    // records are not cleared in between, so later checks compare the whole history.
    auto rifs = [this] {
        std::vector<uint64_t> v;
        for (const kel_fake::HalCall& c : hal_state().only("set_11n_rx_rifs"))
            v.push_back(c.a);
        return v;
    };
    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 1));
    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 1)) << "1 is compared with the mode number 2";
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "manual mode is on";
    EXPECT_EQ(-1, set(KEL_CFG_RB_MANUAL, 2)) << "the value equals the mode number";
    EXPECT_EQ(1u, get(KEL_CFG_RB_MANUAL));
    EXPECT_EQ((std::vector<uint64_t>{1, 1}), rifs()) << "forced on, twice";
    EXPECT_EQ(2u, sc->sc_stats.rx_rifs_on_count);

    EXPECT_EQ(0, set(KEL_CFG_RB_MANUAL, 0));
    EXPECT_EQ((std::vector<uint64_t>{1, 1, 0}), rifs());
    EXPECT_EQ(1u, sc->sc_stats.rx_rifs_off_count);
    // Automatic detection starts from a clean detector.
    sc->sc_rb.state = kel_rb_detecting;
    // Makes the detector visibly used. With last_seq already 0, the check after the start could
    // not tell a restart from no action.
    sc->sc_rb.last_seq = 300;
    EXPECT_EQ(0, set(KEL_CFG_RB_AUTO, 1));
    EXPECT_EQ(&kel_rb_starting, sc->sc_rb.state) << "restarted";
    EXPECT_EQ(0, sc->sc_rb.last_seq);
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "the second start is refused";
    EXPECT_EQ(-1, set(KEL_CFG_RB_MANUAL, 1)) << "automatic mode is on";
    EXPECT_EQ(1u, get(KEL_CFG_RB_AUTO));
    EXPECT_EQ(3u, rifs().size()) << "automatic mode switches nothing by itself";

    sc->rb_enabled = 0;
    // The mode is put back to off as well, so the refusals that follow can come only from the
    // absent detector and not from automatic mode still being on.
    sc->rb_mode = KEL_RB_MODE_OFF;
    EXPECT_EQ(-1, set(KEL_CFG_RB_AUTO, 1)) << "no detector attached";
    EXPECT_EQ(-1, set(KEL_CFG_RB_MANUAL, 1));
    // Called directly, past the configuration ids, to show that the function itself checks for the
    // detector.
    kel_rb_hal_rx(sc, 1);
    EXPECT_EQ(3u, rifs().size()) << "nothing reaches the chip without a detector";
}

TEST_F(SettingsTest, DebugMaskIdWritesOnlyTheLow32Categories)
{
    up();
    // All ones beforehand, so that bytes the write leaves alone can be told from bytes it sets to
    // zero.
    std::memset(sc->sc_print.mask, 0xFF, sizeof sc->sc_print.mask);
    EXPECT_EQ(0, set(KEL_CFG_DEBUG_MASK, 0x5));
    EXPECT_EQ(0x5u, get(KEL_CFG_DEBUG_MASK));
    // The 32-bit value 0x5 fills the first four bytes, lowest byte first: 05 00 00 00. The upper
    // four keep the 0xFF from the fill.
    const uint8_t expect[8] = {0x05, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(expect, sc->sc_print.mask, 8)) << "categories 32..63 kept";
}

TEST_F(SettingsTest, UnknownIdsAreRefusedAndLeaveTheResult)
{
    up();
    for (uint32_t id : {0u, 27u, 29u, 39u, 63u, 68u, 70u, 72u, 1000u}) {
        // A new marker for each id shows that a refused query leaves the caller's variable alone.
        uint32_t v = 0x1234;
        EXPECT_EQ(-1, sc->sc_ops.get_config_param(sc, id, &v, nullptr)) << id;
        EXPECT_EQ(0x1234u, v) << id;
        EXPECT_EQ(-1, set(id, 1)) << id;
    }
    // The ids for 65 and 66 can be read, as the next test shows, but a write is refused just like
    // one to an unknown id.
    for (uint32_t id : {KEL_CFG_CAP_65, KEL_CFG_CAP_66, KEL_CFG_CAP_109})
        EXPECT_EQ(-1, set(id, 1)) << "read-only id " << id;
}

TEST_F(SettingsTest, ReadOnlyCapabilityIdsAnswerWhateverTheQueryWrote)
{
    // Only capability 66 is given a value here; 65 stays unsupported and serves as the
    // counterexample below.
    cap(66, 0, 0x2A);
    up();
    EXPECT_EQ(0x2Au, get(KEL_CFG_CAP_66));
    // Status 0 is no proof that a value was written, so a caller of these ids has to initialise
    // its variable first.
    uint32_t v = 0x77;
    EXPECT_EQ(0, sc->sc_ops.get_config_param(sc, KEL_CFG_CAP_65, &v, nullptr)) << "the status is not looked at";
    EXPECT_EQ(0x77u, v) << "an unsupported capability writes nothing";
}

TEST_F(SettingsTest, PowerScaleIdAlwaysAsksForAResetAndKeepsWhatTheHardwareLayerTook)
{
    // Makes 2 the current scale, so the first write below repeats it and the second, 3, changes
    // it. Both add a reset request, but only the change adds a set_capability call.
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
    // Selects which of the fake's two notification lists is checked, stbc_changes or ldpc_changes.
    const char* callback;
    // Value the protocol layer should be given, after the written value has been cut to its field.
    uint32_t told;
    uint32_t readback;
};

TEST_F(SettingsTest, CodingIdsStoreTheirBitsAndTellTheProtocolLayer)
{
    up();
    // Each value is cut to the width of its field: receive STBC keeps two bits, so 7 becomes 3;
    // transmit STBC keeps one, so 3 becomes 1; LDPC keeps bit 0, so 2 becomes 0. The cut value is
    // what gets stored and what is reported.
    const NotifyCase cases[] = {
        {KEL_CFG_RX_STBC, 7, "stbc_change", 3, 3},
        {KEL_CFG_TX_STBC, 3, "stbc_change", 1, 1},
        {KEL_CFG_LDPC, 2, "ldpc_change", 0, 0},
        {KEL_CFG_LDPC, 1, "ldpc_change", 1, 1},
    };
    for (const NotifyCase& c : cases) {
        // Emptied for each row, so a size of 1 means exactly one notification from this write.
        kel_fake::callbacks().stbc_changes.clear();
        kel_fake::callbacks().ldpc_changes.clear();
        EXPECT_EQ(0, set(c.id, c.value));
        EXPECT_EQ(c.readback, get(c.id)) << c.id;
        if (std::string(c.callback) == "stbc_change") {
            ASSERT_EQ(1u, kel_fake::callbacks().stbc_changes.size()) << c.id;
            EXPECT_EQ(c.told, kel_fake::callbacks().stbc_changes[0].first);
            // The second member tells the directions apart: 1 for transmit, 0 for receive.
            EXPECT_EQ(c.id == KEL_CFG_TX_STBC ? 1 : 0, kel_fake::callbacks().stbc_changes[0].second);
        } else {
            ASSERT_EQ(1u, kel_fake::callbacks().ldpc_changes.size());
            EXPECT_EQ(c.told, kel_fake::callbacks().ldpc_changes[0]);
        }
    }
    // Shifts bind tighter than the OR, so this is 3 moved to the receive field. Checked after the
    // loop, it also shows that the transmit and LDPC writes left the receive bits in place.
    EXPECT_EQ(1u << KEL_F2_RX_STBC_SHIFT | 2u << KEL_F2_RX_STBC_SHIFT, sc->sc_flags2 & KEL_F2_RX_STBC_MASK);
}

TEST_F(SettingsTest, StoredIdsReadBackTheirFieldWidth)
{
    up();
    // Several values are wider than their field on purpose, so the cut is visible: 0x103 reads
    // back as 0x03, 0x10020 as 0x0020, 0x1FF as 0xFF and 0x105 as 0x05. The first three ids return
    // the full 32 bits.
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
    // 2 is nonzero but has bit 0 clear, so it turns aggregation off; a plain test for nonzero
    // would turn it on.
    EXPECT_EQ(0, set(KEL_CFG_TX_AMPDU, 2));
    EXPECT_FALSE(sc->sc_flags & KEL_F_TX_AGGR) << "bit 0 of the value";
    // Cleared by hand, so that finding it set again proves the write ran the LED setup.
    sc->sc_led_control.flags &= ~KEL_LED_F_GPIO;
    EXPECT_EQ(0, set(KEL_CFG_LED_CONFIG_A, 1));
    EXPECT_TRUE(sc->sc_led_control.flags & KEL_LED_F_GPIO) << "the LED patterns set up again";
    EXPECT_EQ(0, set(KEL_CFG_EXTRA_PARAM_3, 9));
    ASSERT_EQ(1u, hal_state().count("set_extra_param"));
    // The first argument recorded is 3, which goes with the id, and not the written value 9.
    EXPECT_EQ(3u, hal_state().only("set_extra_param")[0].a);
}

/* ---- country, regulatory domain, quiet -------------------------------------------------- */

class CountryTest : public SettingsTest {
protected:
    // The channel-list builder's own report of what it was asked to build.
    std::string build_report()
    {
        // Gives the first matching print, or an empty string when there is none; the tests take
        // the empty string as proof that no list was built.
        for (const std::string& p : prints_)
            if (p.find("kel_hal_init_channels: cc") != std::string::npos)
                return p;
        return "";
    }
    // Static because the print module stores a plain function pointer; the fixture comes back
    // through ctx.
    static void capture(void* ctx, const char* format, va_list args)
    {
        // Text beyond 255 characters is cut and still terminated, so a search for something late
        // in a longer report would fail.
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        static_cast<CountryTest*>(ctx)->prints_.push_back(text);
    }
    // Needs up() first, since it reaches the print module through sc->sc_hal. The module keeps a
    // pointer to this fixture for its later prints.
    void watch_builder()
    {
        kdl_print_module* m = &sc->sc_hal->kh_print_module;
        // Turns on the regulatory category, so that the builder's report passes the module's mask
        // and gets to capture().
        kdl_print_mask_set_bit(m->mask, KH_DBG_REGULATORY, true);
        m->output = capture;
        m->output_ctx = this;
        // Drops earlier reports; build_report() returns the first match and would otherwise find a
        // build from a previous row.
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
        // Neither 840 nor the 124 passed below, and set again for each row, so an accepted name
        // and a refused one leave different codes behind.
        sc->sc_country_code = 392;
        kel_fake::callbacks().calls.clear();
        // The numeric code 124 disagrees with the name on purpose: the result has to be 840,
        // because a usable name wins over the number.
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
        // Works in both directions: the phrase must be present for USO and absent for the indoor
        // names.
        EXPECT_EQ(c.outdoor, report.find("Enable outdoor") != std::string::npos) << c.name << ": " << report;
        ASSERT_EQ(1u, kel_fake::callbacks().count("setup_channel_list"));
        EXPECT_EQ(0x55u, kel_fake::callbacks().channel_list_args.first) << "the pass-through argument";
        EXPECT_EQ(840u, kel_fake::callbacks().channel_list_args.second) << "and the country code";
    }
}

TEST_F(CountryTest, AnEmptySecondCharacterFallsBackToTheNumericCode)
{
    up();
    // The array holds a terminator where the second letter belongs. Such a name counts as not
    // given, so the numeric argument decides, as it does for a null name.
    const char name[3] = {'Q', 0, 0};  // "Q" alone would find no country
    sc->sc_country_code = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, name, 840, 0));
    EXPECT_EQ(840u, sc->sc_country_code);
    // Reset before the second call, because the first one already left 840 and would hide a call
    // that did nothing.
    sc->sc_country_code = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, nullptr, 840, 0));
    EXPECT_EQ(840u, sc->sc_country_code);
}

TEST_F(CountryTest, AMaskWithout11aNeverOffersTheModesDerivedFromIt)
{
    // Only the basic selection loses 11a; the HT selection below still asks for everything. The HT
    // modes based on 11a must therefore go because of the first mask.
    config_.wmode_sel = KH_MODE_ALL & ~KH_MODE_11A;
    config_.wmode_sel_ht = KH_MODE_ALL;
    up();
    watch_builder();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, "US", 0, 0));
    std::string report = build_report();
    size_t at = report.find("mode 0x");
    ASSERT_NE(std::string::npos, at) << report;
    // Skips the seven characters of "mode 0x" and reads hexadecimal digits up to the first
    // character that is not one.
    uint32_t modes = (uint32_t)std::stoul(report.substr(at + 7), nullptr, 16);
    EXPECT_EQ(0u, modes & (0x1 | 0x2 | 0x40 | 0x200)) << std::hex << modes;
    // Without this, an empty mode mask would pass the check above.
    EXPECT_NE(0u, modes & KH_MODE_11G);
}

TEST_F(CountryTest, CurrentCountryReadsZeroNameWithoutACountryAndAnyEnvironmentWithOne)
{
    up();
    sc->sc_hal->kh_countrycode = 0;
    kel_country_info info;
    // Filled with a nonzero pattern, so the zeros checked below must have been written by the
    // call.
    std::memset(&info, 0x55, sizeof info);
    sc->sc_ops.get_current_country(sc, &info);
    EXPECT_EQ(0, info.country_code);
    EXPECT_EQ(0, info.iso_name[0]);
    EXPECT_EQ(0, info.iso_name[1]);

    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.set_country(sc, "US", 0, 0));
    sc->sc_ops.get_current_country(sc, &info);
    EXPECT_EQ(840, info.country_code);
    // The length of 3 is explicit so that the third character, a space here, is compared and no
    // terminator is relied on.
    EXPECT_EQ(std::string("US "), std::string(info.iso_name, 3));
}

TEST_F(CountryTest, RegulatoryDomainAndQuietGoToTheHardwareLayer)
{
    up();
    // The domain is cut to its low 16 bits: 0x10010 arrives as 0x0010.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_regdomain(sc, 0x10010, 1));
    ASSERT_EQ(1u, hal_state().count("set_regulatory_domain"));
    EXPECT_EQ(0x10u, hal_state().only("set_regulatory_domain")[0].a) << "16 bits";
    EXPECT_EQ(0u, kel_fake::callbacks().count("setup_channel_list")) << "no rebuild in this form";

    // 35 depends on both arguments, so an operation that returned a constant status instead of the
    // layer's answer would fail here.
    EXPECT_EQ(30u + 5u, sc->sc_ops.set_quiet(sc, 30, 5, 7, 1)) << "the hardware layer's result";
    ASSERT_EQ(1u, hal_state().count("set_quiet"));
    EXPECT_EQ(7u, hal_state().only("set_quiet")[0].c);
    EXPECT_EQ(840u, sc->sc_ops.find_countrycode(sc, "US"));
    // An unknown country gives 0 here but 255 from the CTL lookup below, so callers cannot test
    // both results in the same way.
    EXPECT_EQ(0u, sc->sc_ops.find_countrycode(sc, "Q?"));
    EXPECT_EQ(255u, sc->sc_ops.get_ctl_by_country(sc, "Q?", 1));
}

/* ---- radio switch ----------------------------------------------------------------------------- */

class RadioSwitchTest : public SettingsTest {
protected:
    static constexpr uint32_t kPin = 3;
    // Describes the switch through capabilities before up(), and starts the services first when a
    // test needs running timers. The polarity is the pin level that means off.
    void attach_switch(uint32_t polarity, bool intr, bool timers = false)
    {
        if (timers)
            start_services();
        cap(KH_CAP_RFKILL);
        cap(KH_CAP_RFKILL, 1);
        // Packs the pin into the low half and the polarity above it: pin 3 with polarity 1 gives
        // 0x10003, with polarity 0 just 3.
        cap(KH_CAP_RFKILL, 2, kPin | polarity << 16);
        if (intr)
            cap(KH_CAP_RFKILL, 3);
        up();
        // Sets the recorded state to on by hand. Polls and interrupts compare the pin with this
        // flag, so the tests know which level counts as a change.
        sc->sc_flags |= KEL_F_HW_PHY_ON;
    }
    // Changes only the simulated level; the driver notices at its next poll or interrupt call.
    void pin(uint32_t level) { hal_chip().gpio_levels[kPin] = level; }
    // States handed to the OS, oldest first: 0 for off, 1 for on.
    const std::vector<int>& reported() { return kel_fake::services().radio_states; }
};

TEST_F(RadioSwitchTest, ActiveLowSwitchReadsOffAtLevelZeroAndIsReportedOnce)
{
    // Polarity 0, so level 0 means off and differs from the recorded on state; the first poll
    // therefore has something to report.
    attach_switch(0, false);
    EXPECT_EQ(kPin, sc->sc_rfkill.rf_gpio_pin);
    pin(0);
    sc->sc_ops.rfkill_poll_control(sc, 1);
    EXPECT_EQ(std::vector<int>{0}, reported()) << "the first poll runs at once";
    const size_t reports = kel_fake::services().count("OsSetRadioState");
    EXPECT_EQ(0, kel_rfkill_poll(sc));
    EXPECT_EQ(reports, kel_fake::services().count("OsSetRadioState")) << "the same level twice reports once";
    pin(1);
    EXPECT_EQ(0, kel_rfkill_poll(sc));
    EXPECT_EQ((std::vector<int>{0, 1}), reported());
    EXPECT_EQ(1u, sc->sc_ops.update_hw_phystate(sc));
}

TEST_F(RadioSwitchTest, PollControlStartsOnceAndStopsTheTimer)
{
    attach_switch(1, false, true);
    // With polarity 1 this level means on, as recorded, so the test deals with the polling alone
    // and not with a state change.
    pin(0);
    sc->sc_ops.rfkill_poll_control(sc, 1);
    // Taken after the immediate first poll, so later counts are relative to it.
    size_t reads = hal_state().count("gpio_get");
    sc->sc_ops.rfkill_poll_control(sc, 1);
    EXPECT_EQ(reads, hal_state().count("gpio_get")) << "already polling: no second start";
    EXPECT_TRUE(kel_internal_timer_is_active(&sc->sc_rfkill.rf_poll_timer));
    // Covers the polls due at 2000 and 4000 ms with 100 ms to spare, well before the one at 6000.
    plat::run_for_ms(4100);
    EXPECT_EQ(reads + 2, hal_state().count("gpio_get")) << "one poll per 2000 ms";
    sc->sc_ops.rfkill_poll_control(sc, 0);
    EXPECT_FALSE(sc->sc_flags & KEL_F_RFKILL_POLL);
    EXPECT_FALSE(kel_internal_timer_is_active(&sc->sc_rfkill.rf_poll_timer));
    plat::run_for_ms(4100);
    EXPECT_EQ(reads + 2, hal_state().count("gpio_get"));
    sc->sc_flags3 |= KEL_F3_REMOVED;
    // Set by hand, since polling was stopped above, so that the poll runs into the removal check
    // as it would in mid-operation.
    sc->sc_flags |= KEL_F_RFKILL_POLL;
    EXPECT_EQ((int)STATUS_UNSUCCESSFUL, kel_rfkill_poll(sc)) << "a removed device ends the polling";
    sc->sc_flags &= ~KEL_F_RFKILL_POLL;
}

TEST_F(RadioSwitchTest, InterruptAtTheRecordedLevelIsIgnoredAChangeReArmsForTheOtherLevel)
{
    attach_switch(1, true);
    EXPECT_EQ(1u, sc->sc_rfkill.rf_use_intr);
    pin(0);  // not the polarity: radio on, as recorded
    // A return of 0 means there is nothing for the deferred routine; the interrupt must not be
    // re-armed either.
    EXPECT_EQ(0u, kel_rfkill_gpio_intr(sc));
    EXPECT_EQ(0u, hal_state().count("gpio_set_intr"));

    pin(1);  // switched off
    EXPECT_EQ(1u, kel_rfkill_gpio_intr(sc));
    ASSERT_EQ(1u, hal_state().count("gpio_set_intr"));
    EXPECT_EQ(kPin, hal_state().only("gpio_set_intr")[0].a);
    // With polarity 1 the pin now sits at 1, off, so the change to wait for is the one to 0.
    EXPECT_EQ(0u, hal_state().only("gpio_set_intr")[0].b) << "armed for the level that means on";
    EXPECT_TRUE(reported().empty()) << "the deferred routine reports";
    // The interrupt side only notes the change and the deferred routine passes it on. The second
    // call finds nothing noted and stays silent.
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

    // The wait is measured on the platform's clock in microseconds, hence 1000000 for the 1000 ms
    // named in the message.
    int64_t t0 = plat::now_us();
    kel_rfkill_delay_detect(sc);
    EXPECT_GE(plat::now_us() - t0, 1000000);
    ASSERT_FALSE(plat::debug_prints().empty());
    EXPECT_NE(std::string::npos, plat::debug_prints().back().text.find("did not changed after delay of 1000"));
    EXPECT_TRUE(sc->sc_flags & KEL_F_HW_PHY_ON) << "no state is changed";
}

/* ---- MAC settings ------------------------------------------------------------------------------ */

TEST_F(SettingsTest, AllMulticastProgramsAnOpenFilterWithoutAskingForTheHash)
{
    up();
    // While this flag is set, both filter words are all ones and the protocol layer's hash is not
    // fetched. Once it is cleared, the words come from the callback unchanged.
    kel_fake::callbacks().netif_flags = 0x4;
    sc->sc_ops.set_mcastlist(sc);
    ASSERT_EQ(1u, hal_state().count("set_multicast_filter"));
    EXPECT_EQ(0xFFFFFFFFu, hal_state().only("set_multicast_filter")[0].a);
    EXPECT_EQ(0xFFFFFFFFu, hal_state().only("set_multicast_filter")[0].b);
    EXPECT_EQ(0u, kel_fake::callbacks().count("get_mcast_filter"));

    kel_fake::callbacks().netif_flags = 0;
    kel_fake::callbacks().mcast_filter[0] = 0x11;
    kel_fake::callbacks().mcast_filter[1] = 0x22;
    sc->sc_ops.set_mcastlist(sc);
    ASSERT_EQ(2u, hal_state().count("set_multicast_filter"));
    // Index 1 because the records were not cleared; entry 0 is still the open filter.
    EXPECT_EQ(0x11u, hal_state().only("set_multicast_filter")[1].a);
    EXPECT_EQ(0x22u, hal_state().only("set_multicast_filter")[1].b);

    // The operation checks this flag before it programs anything. It is set again below, ahead of
    // the teardown.
    sc->sc_flags &= ~KEL_F_SW_PHY_ON;
    sc->sc_ops.set_mcastlist(sc);
    EXPECT_EQ(2u, hal_state().count("set_multicast_filter")) << "nothing while the radio is off";
    sc->sc_flags |= KEL_F_SW_PHY_ON;
}

TEST_F(SettingsTest, SlotTimeOfAnAccessPointWaitsForTheBeaconPath)
{
    up();
    sc->sc_opmode = HAL_M_HOSTAP;
    sc->sc_ops.update_slot(sc, 9);
    // In access point mode the new time is stored and marked in sc_slot_update, but not yet
    // programmed. Station mode programs it at once and leaves the mark clear.
    EXPECT_EQ(9u, sc->sc_slottime);
    EXPECT_EQ(1u, sc->sc_slot_update);
    EXPECT_EQ(0u, hal_state().count("set_slot_time"));

    sc->sc_opmode = HAL_M_STA;
    // Cleared by hand, because no beacon path has run here to consume the mark.
    sc->sc_slot_update = 0;
    sc->sc_ops.update_slot(sc, 20);
    EXPECT_EQ(0u, sc->sc_slot_update);
    ASSERT_EQ(1u, hal_state().count("set_slot_time"));
    EXPECT_EQ(20u, hal_state().only("set_slot_time")[0].a);
}

TEST_F(SettingsTest, ProxyStationResetsOnlyAValidDeviceWithVaps)
{
    up();
    ASSERT_EQ(0u, sc->sc_nvaps);
    // The return value is 0 with and without a reset, so only the flag and the reset count tell
    // the cases apart.
    EXPECT_EQ(0u, sc->sc_ops.set_proxysta(sc, 1));
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_PROXYSTA);
    EXPECT_EQ(0u, hal_state().count("reset")) << "no vap: no reset";

    // Pretends that a vap exists without creating one; the count goes back to 0 at the end of the
    // test.
    sc->sc_nvaps = 1;
    EXPECT_EQ(0u, sc->sc_ops.set_proxysta(sc, 1));
    EXPECT_EQ(0u, hal_state().count("reset")) << "the state already held";
    EXPECT_EQ(0u, sc->sc_ops.set_proxysta(sc, 0));
    EXPECT_FALSE(sc->sc_flags3 & KEL_F3_PROXYSTA);
    EXPECT_EQ(1u, hal_state().count("reset"));
    sc->sc_nvaps = 0;
}

TEST_F(SettingsTest, SmallMacSettingsAnswerAsTheirCallersExpect)
{
    up();
    sc->sc_rx_timeout[0] = 11;
    uint8_t before[4];
    std::memcpy(before, sc->sc_rx_timeout, 4);
    // The operation returns the category it was given, even one it ignores, so the result does not
    // show a refusal. Valid categories are 0 to 3.
    EXPECT_EQ(4, sc->sc_ops.set_rx_timeout_ac(sc, 4, 99));
    EXPECT_EQ(0, std::memcmp(before, sc->sc_rx_timeout, 4)) << "category 4 changes nothing";
    EXPECT_EQ(2, sc->sc_ops.set_rx_timeout_ac(sc, 2, 99));
    EXPECT_EQ(99, sc->sc_rx_timeout[2]);

    ASSERT_EQ(0, sc->sc_nbcnvaps);
    // Different from 100, the answer without a beacon vap, so the source of the interval is
    // visible.
    kel_fake::callbacks().beacon_interval = 300;
    EXPECT_EQ(100, sc->sc_ops.get_beacon_interval(sc)) << "no beacon vap";
    sc->sc_nbcnvaps = 1;
    EXPECT_EQ(300, sc->sc_ops.get_beacon_interval(sc));
    sc->sc_nbcnvaps = 0;

    // Each call answers with the state before it: turning on returns 0, a query returns 1 and
    // ignores its first argument, and turning off still returns 1 although the bit is clear
    // afterwards.
    EXPECT_EQ(0u, sc->sc_ops.monitor_rx_error_filter(sc, 1, 0));
    EXPECT_EQ(1u, sc->sc_ops.monitor_rx_error_filter(sc, 0, 1)) << "a query changes nothing";
    EXPECT_EQ(1u, sc->sc_ops.monitor_rx_error_filter(sc, 0, 0));
    EXPECT_EQ(0u, sc->sc_rx_monitor_flags & 1);

    // In network sleep the answer is -1 with no call to the hardware layer, so -1 means unknown
    // and not a busy value.
    sc->sc_pwrsave_state = KEL_PM_NETWORK_SLEEP;
    EXPECT_EQ(-1, sc->sc_ops.get_ext_busy(sc));
    EXPECT_EQ(0u, hal_state().count("get_11n_ext_busy")) << "a sleeping chip is not touched";
    sc->sc_pwrsave_state = KEL_PM_AWAKE;
}

struct MitigationCase {
    uint32_t flags;
    uint32_t enable;
    // Value the hardware layer should see, which is not always the requested one.
    uint64_t passed;
};

TEST_F(SettingsTest, ReceiveMitigationIsOnlyEverPassedOnA24GhzChannel)
{
    up();
    // On a 5 GHz channel an enable request is turned into 0 and still passed on, so the call count
    // is 1 in all rows; the feature is switched off there, not left as it was.
    const MitigationCase cases[] = {
        {CHANNEL_G | CHANNEL_HT20, 1, 1}, {CHANNEL_B, 1, 1}, {CHANNEL_A | CHANNEL_HT20, 1, 0},
        {CHANNEL_G, 0, 0},
    };
    for (const MitigationCase& c : cases) {
        hal_state().calls.clear();
        // Alters only the channel flags in sc, with no channel change, because the operation
        // decides by them.
        sc->sc_curchan.channel_flags = c.flags;
        sc->sc_ops.set_rx_mitigation_value(sc, c.enable, 5, 4);
        ASSERT_EQ(1u, hal_state().count("set_rx_mitigation_value"));
        EXPECT_EQ(c.passed, hal_state().only("set_rx_mitigation_value")[0].a) << std::hex << c.flags;
    }
}

/* ---- transmit power, antennas, chain masks ------------------------------------------------------- */

TEST_F(SettingsTest, RssiForThePowerReductionIsRoundedToDb)
{
    up();
    // The input is in 1/128 dB: 1344 / 128 = 10.5 rounds up to 11, 1343 falls just short and gives
    // 10, and -1300 / 128 = -10.16 gives -10. The value 295 is passed through unscaled; dividing
    // it would have given 2.
    const std::pair<int32_t, int64_t> cases[] = {{295, 295}, {1344, 11}, {-1280, -10}, {1343, 10}, {-1300, -10}};
    for (auto [in, out] : cases) {
        hal_state().calls.clear();
        sc->sc_ops.update_tx_power_by_rssi(sc, in);
        ASSERT_EQ(1u, hal_state().count("chk_rssi_update_tx_pwr"));
        // The fake records arguments as unsigned 64-bit values, so the cast is needed to compare
        // negative results.
        EXPECT_EQ(out, (int64_t)hal_state().only("chk_rssi_update_tx_pwr")[0].a) << in;
        // The stored copy keeps the unscaled input.
        EXPECT_EQ(in, sc->sc_ani_rssi.rssi[0]);
    }
}

TEST_F(SettingsTest, PowerLimitsAbove63AreRefusedAndKeepTheOldValue)
{
    up();
    // The last argument picks the band: 0 for the 5 GHz limit, 1 for the 2.4 GHz one.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_ht_power_limit(sc, 63, 0));
    EXPECT_EQ(63, sc->sc_txpow_limit_5g);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.set_ht_power_limit(sc, 64, 0));
    EXPECT_EQ(63, sc->sc_txpow_limit_5g);
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_ht_power_limit(sc, 10, 1));
    EXPECT_EQ(10, sc->sc_txpow_limit_2g);

    uint16_t old_limit = sc->sc_txpowlimit;
    // The overall limit of 50 is acceptable on its own, yet the refused 64 must keep it from being
    // stored or programmed: the call takes both values or neither.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.set_txpower_limit2(sc, 64, 50, 1));
    EXPECT_EQ(old_limit, sc->sc_txpowlimit);
    EXPECT_EQ(0u, hal_state().count("set_tx_power_limit"));
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_txpower_limit2(sc, 20, 50, 1));
    EXPECT_EQ(20, sc->sc_txpow_limit_2g);
    EXPECT_EQ(50, sc->sc_txpowlimit);
    EXPECT_GE(hal_state().count("set_tx_power_limit"), 1u) << "recomputed with the new limit";
}

TEST_F(SettingsTest, AntennaSelectionSavesTheConfiguredMasksOnceAndAntennaZeroRestoresThem)
{
    up();
    // Four different masks, so that a restore which mixes up two of them is noticed.
    sc->sc_tx_chainmask = 7;
    sc->sc_rx_chainmask = 6;
    sc->sc_tx_chainmask_legacy = 5;
    sc->sc_rx_chainmask_legacy = 4;
    // The masks the fake hands back for the selected antenna; after the call they replace all four
    // configured masks.
    hal_chip().antenna_switch_tx = 1;
    hal_chip().antenna_switch_rx = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_tx_antenna_select(sc, 1));
    EXPECT_EQ(1, sc->sc_tx_chainmask);
    EXPECT_EQ(1, sc->sc_rx_chainmask_legacy);
    hal_chip().antenna_switch_tx = 2;
    hal_chip().antenna_switch_rx = 2;
    // A second selection in a row must not save again: the masks in use are now 1, and saving
    // those would lose 7, 6, 5 and 4.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_tx_antenna_select(sc, 2));
    EXPECT_EQ(2, sc->sc_tx_chainmask_legacy);
    EXPECT_EQ(2u, resets());

    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.set_tx_antenna_select(sc, 0));
    EXPECT_EQ(7, sc->sc_tx_chainmask) << "the masks saved by the first selection";
    EXPECT_EQ(6, sc->sc_rx_chainmask);
    EXPECT_EQ(5, sc->sc_tx_chainmask_legacy);
    EXPECT_EQ(4, sc->sc_rx_chainmask_legacy);
    // A zero here marks that nothing is saved, which lets the next selection save the configured
    // masks again.
    EXPECT_EQ(0, sc->sc_saved_chainmask[0]) << "nothing saved any more";
    EXPECT_EQ(3u, resets());

    hal_chip().antenna_switch_ok = false;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.set_tx_antenna_select(sc, 1));
    EXPECT_EQ(3u, resets()) << "a refusal asks for no reset";
}

TEST_F(SettingsTest, DefaultAntennaCountsOnlyRealSwitchesButAlwaysClearsTheOtherCount)
{
    up();
    // Antenna 1 is already the default, so the first call below is a repeat: it is still
    // programmed and clears sc_rxotherant, but is not counted as a switch.
    sc->sc_defant = 1;
    sc->sc_rxotherant = 2;
    uint32_t switches = sc->sc_stats.ast_ant_switches;
    sc->sc_ops.set_def_antenna(sc, 1);
    EXPECT_EQ(switches, sc->sc_stats.ast_ant_switches);
    EXPECT_EQ(0, sc->sc_rxotherant);
    EXPECT_EQ(1u, hal_state().count("set_def_antenna"));
    sc->sc_ops.set_def_antenna(sc, 2);
    EXPECT_EQ(switches + 1, sc->sc_stats.ast_ant_switches);
    EXPECT_EQ(2u, sc->sc_ops.get_default_antenna(sc));
}

struct LnaDivCase {
    uint8_t lna_div;
    uint8_t ant_share;
    uint32_t flags3;  // antenna-combining bits before the call
    // Argument of the call: 1 turns the diversity on, 0 off.
    uint32_t on;
    uint32_t flags3_after;
    bool told;        // the hardware layer and, when on, the combining block
};

const uint32_t kComb = KEL_F3_ANT_COMB, kCombCfg = KEL_F3_ANT_COMB_CFG;
// Both lna_div and ant_share are needed; with either at 0 there is no hardware call and the flags
// stay. When turning off, kCombCfg decides: without it kComb is removed, with it both bits remain.
const LnaDivCase kLnaDivCases[] = {
    {1, 1, 0, 1, kComb, true},
    {1, 1, kComb, 0, 0, true},                          // off takes the attach-time bit back
    {1, 1, kComb | kCombCfg, 0, kComb | kCombCfg, true},
    {1, 0, 0, 1, 0, false},                             // no antenna sharing
    {0, 1, kComb, 0, kComb, false},                     // no LNA diversity
};

class LnaDivTest : public SettingsTest, public ::testing::WithParamInterface<LnaDivCase> {};

TEST_P(LnaDivTest, BluetoothAntennaDiversityNeedsBothSwitchesAndRunsWithTheChipAwake)
{
    const LnaDivCase& c = GetParam();
    config_.lna_div_enable = c.lna_div;
    config_.bt_ant_share = c.ant_share;
    up();
    // Replaces only the two combining bits and keeps whatever else attaching set.
    sc->sc_flags3 = (sc->sc_flags3 & ~(kComb | kCombCfg)) | c.flags3;
    // Puts the chip to sleep first, so that the wake-up inside the call can be seen. The records
    // are cleared after it to leave out the calls made by going to sleep.
    kel_pwrsave_netsleep(sc);
    hal_state().calls.clear();
    // 7 is a marker: it survives when the combining block is not touched, while a restart sets 95.
    sc->sc_antcomb.eval_count = 7;

    sc->sc_ops.set_lna_div_use_bt_ant(sc, c.on);
    EXPECT_EQ(c.flags3_after, sc->sc_flags3 & (kComb | kCombCfg));
    ASSERT_EQ(c.told ? 1u : 0u, hal_state().count("ant_ctrl_set_lna_div_use_bt_ant"));
    EXPECT_EQ(c.told && c.on ? 95 : 7, sc->sc_antcomb.eval_count) << "LNA combining started afresh";
    if (c.told) {
        const kel_fake::HalCall call = hal_state().only("ant_ctrl_set_lna_div_use_bt_ant")[0];
        EXPECT_EQ(c.on, call.a);
        EXPECT_EQ(2437u, call.b) << "the current channel";
        // The third member holds the power state at the moment of the call, not the one after it.
        EXPECT_EQ(KEL_PM_AWAKE, call.c) << "inside a power-save hold";
    }
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state) << "the hold is released";
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

INSTANTIATE_TEST_SUITE_P(Switches, LnaDivTest, ::testing::ValuesIn(kLnaDivCases));

TEST_F(SettingsTest, ChainMaskOperationsSetTheMaskInUseAndItsChainCount)
{
    up();
    // Returns the mask, not the number of chains: 3 has two bits set, so the count is 2, and 7
    // gives 3 below.
    EXPECT_EQ(3, sc->sc_ops.set_tx_chainmask(sc, 3));
    EXPECT_EQ(3, sc->sc_cur_txchainmask);
    EXPECT_EQ(2, sc->sc_tx_chains);
    sc->sc_ops.set_rx_chainmask_cfg(sc, 7);
    EXPECT_EQ(7, sc->sc_rx_chainmask_legacy);
    EXPECT_EQ(3, sc->sc_rx_chains);
}

/* ---- statistics, diagnostics, packet log ---------------------------------------------------------- */

struct PktlogRecord {
    std::string text;
    uint32_t category;
};
// Global because the hooks are plain functions without a context argument; a test has to clear it
// before use.
std::vector<PktlogRecord> g_pktlog;
int pktlog_text(kel_dev*, const char* text, uint32_t category)
{
    // Copies the text, since the pointer leads to the caller's formatting buffer.
    g_pktlog.push_back({text, category});
    // Nonzero on purpose: the logging operations still return 0 below, so the hook's result is not
    // passed on.
    return 1;
}
// Starts at a value other than 0, so that a mask of 0 must have come from the hook being called.
uint32_t g_start_mask = 0xDEAD;
NTSTATUS pktlog_start(kel_dev*, uint32_t mask)
{
    g_start_mask = mask;
    // An unusual status, to show that the query returns the hook's own answer.
    return 0x105;
}

TEST_F(SettingsTest, PacketLogHooksForwardOnlyWhenALogIsInstalled)
{
    up();
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_query(sc, 1)) << "no packet log";
    EXPECT_EQ(0u, sc->sc_ops.log_text(sc, 3, "x"));

    // Static storage starts zeroed, so the slots not filled in below are null; calling through one
    // of those has to answer 0.
    static kel_pktlog_hooks hooks;
    hooks.pktlog_log_text = pktlog_text;
    hooks.pktlog_start_logging = pktlog_start;
    kel_pktlog_hook_table = &hooks;
    g_pktlog.clear();
    std::string longer(300, 'a');
    EXPECT_EQ(0u, sc->sc_ops.log_text(sc, 3, "%s!", longer.c_str()));
    ASSERT_EQ(1u, g_pktlog.size());
    // 300 letters and the exclamation mark make 301 characters, of which 255 fit beside the
    // terminator.
    EXPECT_EQ(std::string(255, 'a'), g_pktlog[0].text) << "cut to the 256-byte buffer and terminated";
    EXPECT_EQ(3u, g_pktlog[0].category);
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_text(sc, "t", 0, 9));
    EXPECT_EQ(9u, g_pktlog[1].category);
    EXPECT_EQ(0x105u, sc->sc_ops.pktlog_hook_query(sc, 5));
    EXPECT_EQ(0u, g_start_mask) << "a user's start enables every record kind";
    EXPECT_EQ(0u, sc->sc_ops.pktlog_hook_request_a(sc, nullptr, 0, nullptr, nullptr)) << "absent slot";
    // The table pointer is global, so it is removed here to keep later tests without a packet log.
    kel_pktlog_hook_table = nullptr;
}

TEST_F(SettingsTest, MibReadsRefuseANullBufferWithoutTouchingTheHardwareLayer)
{
    up();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.get_mib_macstats(sc, nullptr));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.get_mib_cycle_counts(sc, nullptr));
    // The counts are unsigned, so a sum of 0 means that neither call was made.
    EXPECT_EQ(0u, hal_state().count("get_mib_mac_stats") + hal_state().count("get_mib_cycle_counts"));
    hal_chip().mib[2] = 77;
    kel_hal_mib_stats stats{};
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.get_mib_macstats(sc, &stats));
    EXPECT_EQ(77u, stats.counter[2]);

    hal_chip().vow[2] = 12;
    hal_chip().vow[3] = 34;
    // An entry that is not asked for; 99 must not turn up in the result.
    hal_chip().vow[0] = 99;
    uint32_t vow[2] = {};
    sc->sc_ops.get_vow_stats(sc, vow);
    EXPECT_EQ(12u, vow[0]);
    EXPECT_EQ(34u, vow[1]);
    // 0x0C has bits 2 and 3 set, which selects entries 2 and 3. They are returned packed from
    // index 0, so entry 2 lands in vow[0].
    EXPECT_EQ(0x0Cu, hal_state().only("get_vow_stats")[0].a);
}

TEST_F(SettingsTest, ClearStatsZeroesOnlyTheModeRecords)
{
    up();
    sc->sc_stats.ast_mode[3].counters[KEL_MS_RX_CRC] = 5;
    // Lies outside the mode records, so it must survive the clear.
    sc->sc_stats.ast_tx_nobuf = 7;
    // The address is compared: the caller gets the live record, not a copy, and will see it go to
    // zero on a clear.
    EXPECT_EQ(&sc->sc_stats.ast_mode[3], sc->sc_ops.get_stats_record(sc, 3));
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.clear_stats(sc));
    EXPECT_EQ(0u, sc->sc_stats.ast_mode[3].counters[KEL_MS_RX_CRC]);
    EXPECT_EQ(7u, sc->sc_stats.ast_tx_nobuf);
}

TEST_F(SettingsTest, FlushMarksCountOnlyStateChanges)
{
    up();
    // Starts with no flush in progress. The flag makes the marks pair up: an end without a start
    // and a second start are ignored, so one pair adds one to each counter.
    sc->sc_flags &= ~KEL_F_FLUSH;
    uint32_t started = sc->sc_stats.ast_flush_marks[0], ended = sc->sc_stats.ast_flush_marks[1];
    sc->sc_ops.tx_flush_end_mark(sc);
    EXPECT_EQ(ended, sc->sc_stats.ast_flush_marks[1]) << "no mark to end";
    sc->sc_ops.tx_flush_start_mark(sc);
    sc->sc_ops.tx_flush_start_mark(sc);
    EXPECT_EQ(started + 1, sc->sc_stats.ast_flush_marks[0]);
    sc->sc_ops.tx_flush_end_mark(sc);
    EXPECT_EQ(ended + 1, sc->sc_stats.ast_flush_marks[1]);
}

TEST_F(SettingsTest, PowerWorkaroundResetsOnlyWithTheLow16BitsOfItsFlag)
{
    up();
    // 0x10000 has no bit in its low half, so the PCI power-save setup runs but the reset does not.
    sc->sc_ops.do_pwrworkaround(sc, 5180, CHANNEL_A, 0, 0x10000);
    EXPECT_EQ(1u, hal_state().count("config_pci_power_save"));
    EXPECT_EQ(0u, hal_state().count("reset"));
    EXPECT_EQ(0u, hal_state().count("set_power_mode"));

    kel_pwrsave_netsleep(sc);
    hal_state().calls.clear();
    // Makes the reset fail, to show that the power state is restored on the error path as well.
    hal_chip().reset_ok = false;
    sc->sc_ops.do_pwrworkaround(sc, 5180, CHANNEL_A, 0, 1);
    ASSERT_EQ(1u, hal_state().count("reset"));
    EXPECT_EQ(5180, hal_state().last_reset_channel.channel);
    EXPECT_TRUE(kel_fake::services().asserted("unable to reset hardware"));
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state) << "restored after a failed reset too";
    hal_chip().reset_ok = true;
}

struct PrintregCase {
    uint32_t type;
    uint32_t flags_before;
    // The fake gives this answer to the MCI state requests of the row.
    uint32_t mci_answer;
    uint32_t flags_after;
    // First arguments of the expected mci_state calls, in order.
    std::vector<uint64_t> mci_requests;
};

TEST_F(SettingsTest, PrintregMovesTheMciFlagsOnlyOnTheAnswersItExpects)
{
    up();
    // Type 3 always sends request 29; only the answer 2 leads to 27 and exchanges pending for
    // ready. Type 2 sets pending in any case but sends 28 only when the interface was ready. Type
    // 1 makes no request and reads a diagnostic state instead.
    const PrintregCase cases[] = {
        {3, KEL_MCI_REQ_PENDING, 1, KEL_MCI_REQ_PENDING, {29}},
        {3, KEL_MCI_REQ_PENDING, 2, KEL_MCI_IF_READY, {29, 27}},
        {2, 0, 0, KEL_MCI_REQ_PENDING, {}},
        {2, KEL_MCI_IF_READY, 0, KEL_MCI_IF_READY | KEL_MCI_REQ_PENDING, {28}},
        {1, 0, 0, KEL_MCI_REQ_PENDING, {}},
    };
    for (const PrintregCase& c : cases) {
        hal_state().calls.clear();
        sc->sc_mci.mci_flags = c.flags_before;
        hal_chip().mci_state_answer = c.mci_answer;
        sc->sc_ops.printreg(sc, c.type);
        EXPECT_EQ(c.flags_after, sc->sc_mci.mci_flags) << "type " << c.type << " answer " << c.mci_answer;
        std::vector<uint64_t> requests;
        for (const kel_fake::HalCall& call : hal_state().only("mci_state"))
            requests.push_back(call.a);
        EXPECT_EQ(c.mci_requests, requests) << "type " << c.type;
        if (c.type == 1) {
            ASSERT_EQ(1u, hal_state().count("get_diag_state"));
            EXPECT_EQ(27u, hal_state().only("get_diag_state")[0].a);
            EXPECT_EQ(0x80000000u, hal_state().only("get_diag_state")[0].b);
        }
    }
}

/* ---- pass-through slots ---------------------------------------------------------------------------- */

TEST_F(SettingsTest, PassThroughSlotsAnswerForTheirCallee)
{
    up();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.get_customer_data(sc, nullptr, 13)) << "slot 189";
    EXPECT_EQ(-1, sc->sc_ops.start_pcie_error_monitor(sc, 0)) << "slot 238 without the monitor";
    EXPECT_EQ(-1, sc->sc_ops.read_pcie_error_monitor(sc, nullptr)) << "slot 239";
    EXPECT_EQ(-1, sc->sc_ops.stop_pcie_error_monitor(sc)) << "slot 240";
    for (uint32_t v : {0u, 1u})
        EXPECT_EQ(0u, sc->sc_ops.set_hal_bool(sc, v)) << "slot 268";
    // 0 and 1 both answer 0 and 2 answers 12, so the argument is not reduced to true or false on
    // the way.
    EXPECT_EQ(12u, sc->sc_ops.set_hal_bool(sc, 2)) << "slot 268";
    EXPECT_EQ(0u, sc->sc_ops.reserved_231(sc, 5));
    EXPECT_EQ(0u, sc->sc_ops.reserved_233(sc, 5));
    EXPECT_EQ(17u, sc->sc_ops.get_5g_band_class(4950)) << "slot 177";

    // The null buffer is tried first, while the count is still 0; the same call with a buffer then
    // has to reach the hardware layer.
    sc->sc_ops.get_chain_noise_floor(sc, nullptr, 2412, CHANNEL_G);
    EXPECT_EQ(0u, hal_state().count("get_chain_noise_floor")) << "slot 169 without a buffer";
    int16_t nf[6] = {};
    sc->sc_ops.get_chain_noise_floor(sc, nf, 2412, CHANNEL_G);
    ASSERT_EQ(1u, hal_state().count("get_chain_noise_floor"));
    EXPECT_EQ(2412u, hal_state().only("get_chain_noise_floor")[0].a);

    // Cleared so that an assertion recorded earlier cannot satisfy the check below.
    kel_fake::services().calls.clear();
    sc->sc_ops.set_green_ap_ps(sc, 1);
    EXPECT_TRUE(kel_fake::services().asserted("Cannot enable Green power save"));

    sc->sc_ops.led_set_custom(sc, 1, 42);
    EXPECT_EQ(3, sc->sc_led_control.custom_mode);
    ASSERT_EQ(1u, hal_state().count("gpio_cfg_output"));
    EXPECT_EQ(3u, hal_state().only("gpio_cfg_output")[0].b) << "the link LED's pin as the power LED output";
    sc->sc_ops.start_spectral_scan(sc);
    EXPECT_EQ(0u, kel_fake::services().count("start_spectral_scan")) << "no spectral block";
}

struct WbufCalls {
    // Static because the wbuf methods are plain functions; it outlives a test, which therefore
    // clears it first.
    static inline std::vector<std::string> log;
    static void free(wbuf* buf) { log.push_back("free " + std::to_string(buf->pktlen)); }
    static uint32_t map(void* osdev, wbuf* buf, uint32_t direction, void* context)
    {
        log.push_back("map " + std::to_string(buf->pktlen) + " dir " + std::to_string(direction) +
                      (osdev && context ? " with osdev and context" : ""));
        // Adds the direction to a base, so the result shows which mapping was made: 0x1001 for
        // direction 1, 0x1000 for 0.
        return 0x1000u + direction;
    }
};

// Uses no fixture, since the buffer calls need no device.
TEST(WbufCallTest, FreeAndDmaMapReachTheBuffersOwnMethodsOrAnswerNothingWithout)
{
    WbufCalls::log.clear();
    wbuf_methods methods{};
    methods.free = WbufCalls::free;
    methods.map_single = WbufCalls::map;
    wbuf buf{};
    buf.methods = &methods;
    buf.pktlen = 7;
    int osdev = 0, context = 0;
    EXPECT_EQ(0x1001u, wbuf_call_dma_map(&osdev, &buf, 1, &context));
    EXPECT_EQ(0x1000u, wbuf_map_single(&osdev, &buf, 0, &context)) << "the receive path maps through it";
    wbuf_call_free(&buf);
    // A single log checks the order of the calls, the buffer, the direction and that both context
    // pointers arrive.
    EXPECT_EQ((std::vector<std::string>{"map 7 dir 1 with osdev and context", "map 7 dir 0 with osdev and context",
                                        "free 7"}),
              WbufCalls::log);

    wbuf_methods none{};
    // Two kinds of absence: no method table, and a table with empty slots. Both must be handled
    // without a call.
    const wbuf_methods* absent[] = {nullptr, &none};
    for (const wbuf_methods* m : absent) {
        buf.methods = m;
        EXPECT_EQ(0u, wbuf_call_dma_map(&osdev, &buf, 1, nullptr)) << "an absent method maps nothing";
        wbuf_call_free(&buf);
    }
    // Still the three entries from above, so the absent methods led to no call.
    EXPECT_EQ(3u, WbufCalls::log.size());
}

TEST_F(SettingsTest, QueueParameterSlotsCarryOnlyTheSelectedRetryLimit)
{
    up();
    // Supplies a real queue number for the calls below; the test stops here rather than go through
    // a null pointer.
    ASSERT_NE(nullptr, sc->sc_cabq);
    const uint32_t q = sc->sc_cabq->axq_qnum;
    sc->sc_ops.set_txq_props(sc, q, 5, 9);
    // A reference into the fake's state, and its name hides the fixture's set() for the rest of
    // the test.
    const kel_hal_txq_info& set = hal_state().last_txq_props;
    // Selector 5 carries the long retry limit. The other fields hold all ones in their own width,
    // 0xFFFF or 0xFFFFFFFF, so that they are left as they are.
    EXPECT_EQ(9, set.long_retry);
    EXPECT_EQ(0xFFFF, set.short_retry) << "every other field means unchanged";
    EXPECT_EQ(0xFFFFFFFFu, set.aifs);
    EXPECT_EQ(0xFFFFFFFFu, set.ready_time);
    uint16_t v = 0;
    sc->sc_ops.get_txq_props(sc, q, 4, &v);
    EXPECT_EQ(hal_chip().txq_short_retry, v);
    // A new marker, because the previous query filled v; selector 6 must leave it, so a caller has
    // to initialise its variable.
    v = 0x55;
    sc->sc_ops.get_txq_props(sc, q, 6, &v);
    EXPECT_EQ(0x55, v) << "other selectors return nothing";
}

}  // namespace
}  // namespace lmac_test
