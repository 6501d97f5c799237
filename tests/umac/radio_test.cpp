// The radio record: protocol attach and detach, feature flags from the
// configuration, the inactivity timer, vap iteration and counting, and the
// device event handlers.
#include <cstring>
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {
namespace {

using kel_fake::umac_call_index;
using kel_fake::umac_calls;

// Does not attach in SetUp(), unlike RadioVaps. Attach reads the configuration and parts of the
// radio record, so each test fills those in first and then calls attach() itself.
class RadioAttach : public UmacTest {};

TEST_F(RadioAttach, UnsupportedCurrentModeBecomesAutoAndCurrentChannelIsTheFirst)
{
    ic()->ic_curmode = IEEE80211_MODE_TURBO_A;   // no turbo channel in the list
    attach();
    EXPECT_EQ(IEEE80211_MODE_AUTO, ic()->ic_curmode);
    // The current channel is the first list entry, whatever mode was asked for.
    EXPECT_EQ(&ic()->ic_channels[0], ic()->ic_curchan);
}

// The counterpart of the fallback to AUTO: the channel list has 11g channels, so attach leaves the
// preset mode alone.
TEST_F(RadioAttach, SupportedCurrentModeIsKept)
{
    ic()->ic_curmode = IEEE80211_MODE_11G;
    attach();
    EXPECT_EQ(IEEE80211_MODE_11G, ic()->ic_curmode);
}

TEST_F(RadioAttach, ModeCapsFollowTheChannelListWithout2GhzHt40WhenItIsOff)
{
    config.rp_ht40_2g = 0;
    attach();
    // One bit for each phy mode, at the position of the mode's number. Modes 11 to 13 are the ones
    // that rp_ht40_2g switches; 4 to 6 have no channel in the fixture's list.
    uint32_t caps = ic()->ic_modecaps;
    for (int mode : {0, 1, 2, 3, 7, 8, 9, 10, 14})
        EXPECT_TRUE(caps & (1u << mode)) << "mode " << mode;
    for (int mode : {4, 5, 6, 11, 12, 13})
        EXPECT_FALSE(caps & (1u << mode)) << "mode " << mode;
}

// The channel list is the same as in the test before, so the three extra bits come from the option
// alone.
TEST_F(RadioAttach, ModeCapsInclude2GhzHt40WhenItIsOn)
{
    config.rp_ht40_2g = 1;
    attach();
    for (int mode : {11, 12, 13})
        EXPECT_TRUE(ic()->ic_modecaps & (1u << mode)) << "mode " << mode;
}

TEST_F(RadioAttach, ModeCapsKeepBitsAboveThePhyModes)
{
    // Bits 15 to 31 lie above the highest mode, 14, and must survive. The turbo bit is a stale one
    // that no channel supports, so attach has to drop it: the mode bits are worked out afresh, not
    // added to.
    ic()->ic_modecaps = 0xFFFF8000u | (1u << IEEE80211_MODE_TURBO_G);
    attach();
    EXPECT_EQ(0xFFFF8000u, ic()->ic_modecaps & 0xFFFF8000u);
    EXPECT_FALSE(ic()->ic_modecaps & (1u << IEEE80211_MODE_TURBO_G));
}

// Rates are in units of 500 kb/s, so 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mb/s, the 802.11b rates.
// The basic mark shares the byte with the rate, which is why the value is masked out before it is
// compared.
TEST_F(RadioAttach, Marks11gBasicRatesOn2And4And11And22Only)
{
    attach();
    const ieee80211_rate_set& g = ic()->ic_sup_rates[IEEE80211_MODE_11G];
    ASSERT_EQ(12, g.rs_nrates);
    for (int i = 0; i < g.rs_nrates; i++) {
        uint8_t rate = g.rs_rates[i] & IEEE80211_RATE_VAL;
        bool basic = (g.rs_rates[i] & IEEE80211_RATE_BASIC) != 0;
        EXPECT_EQ(rate == 2 || rate == 4 || rate == 11 || rate == 22, basic) << "rate " << (int)rate;
    }
    // 11a's supported set is left as the adapter gave it; the half and
    // quarter-rate sets get their basic rates.
    for (int i = 0; i < ic()->ic_sup_rates[IEEE80211_MODE_11A].rs_nrates; i++)
        EXPECT_FALSE(ic()->ic_sup_rates[IEEE80211_MODE_11A].rs_rates[i] & IEEE80211_RATE_BASIC);
    // In the same units 6 is 3 Mb/s, half of 11a's lowest rate, and the 3 in the quarter-rate set
    // is 1.5 Mb/s.
    EXPECT_EQ(6 | IEEE80211_RATE_BASIC, ic()->ic_sup_half_rates.rs_rates[0]);
    EXPECT_EQ(9, ic()->ic_sup_half_rates.rs_rates[1]);
    EXPECT_EQ(3 | IEEE80211_RATE_BASIC, ic()->ic_sup_quarter_rates.rs_rates[0]);
}

TEST_F(RadioAttach, SetsTheProtocolDefaults)
{
    attach();
    EXPECT_EQ(100, ic()->ic_intval);
    EXPECT_EQ(1, ic()->ic_lintval);
    EXPECT_EQ(2000, ic()->ic_listen_time);
    EXPECT_EQ(100, ic()->ic_txpower);
    EXPECT_EQ((uint32_t)IEEE80211_PROT_CTSONLY, ic()->ic_protmode);
    // Three bits have to be set; the mask leaves the other bits out of the check.
    EXPECT_EQ(0x800082u, ic()->ic_flags_ext & 0x800082u);
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_BEACON_UPDATES_IES);
    for (int i = 0; i < IEEE80211_ADDR_LEN; i++)
        EXPECT_EQ(0xff, ic()->ic_broadcast[i]);
    EXPECT_EQ(nullptr, ic()->ic_vaps.tqh_first);
    // Attach fills these hooks with the node module's default functions.
    EXPECT_EQ(ieee80211_node_alloc_default, ic()->ic_node_attach);
    EXPECT_EQ(ieee80211_node_rssi_default, ic()->ic_get_noderssi);
}

// The power-save and scan-time settings come from the registry group's
// bytes the miniport lays out (little-endian, group offsets 128 to 149).
TEST_F(RadioAttach, TakesThePowerSaveAndScanTimeSettingsFromItsGroup)
{
    // The settings are written as raw bytes, not through the members, so a member that moves to
    // another offset makes the test fail.
    uint8_t* g = reinterpret_cast<uint8_t*>(&config);
    // The sizes add up to 4 + 2 + 4 + 12 = 22 bytes, offsets 128 to 149. The last time shows the
    // byte order: 0x2C, 0x01 is 0x012C, or 300.
    const uint8_t settings[] = {0xC8, 0x00, 0x00, 0x00,   // activity check 200 ms
                                0x0A, 0x00,               // pause-notification delay 10 ms
                                1, 1, 1, 1,               // beacon notify, null before flush, no sleep before 4-way, override
                                20, 0, 40, 0, 110, 0, 120, 0, 5, 0, 0x2C, 0x01};
    std::memcpy(g + 128, settings, sizeof settings);
    attach();
    EXPECT_EQ(200u, ic()->ic_ps_activity_check_ms);
    EXPECT_EQ(10, ic()->ic_ps_notif_delay_ms);
    EXPECT_EQ(1, ic()->ic_ps_bcn_notify);
    EXPECT_EQ(1, ic()->ic_ps_null_before_flush);
    EXPECT_EQ(1, ic()->ic_ps_nwsleep_after_4way);
    EXPECT_EQ(1, ic()->ic_scan_time_override);
    const int32_t times[6] = {20, 40, 110, 120, 5, 300};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(times[i], ic()->ic_scan_times[i]) << i;
}

// Each switch from its own byte: neighbours holding opposite values.
TEST_F(RadioAttach, EachPowerSaveAndScanSwitchComesFromItsOwnByte)
{
    uint8_t* g = reinterpret_cast<uint8_t*>(&config);
    // The test above sets all four switches to 1 and would not notice two neighbours being
    // swapped; alternating values do.
    const uint8_t switches[] = {0, 1, 0, 1};   // beacon notify, null before flush, no sleep before 4-way, override
    // The switches start at 134, after the four-byte activity check and the two-byte delay at 128.
    std::memcpy(g + 134, switches, sizeof switches);
    attach();
    EXPECT_EQ(0, ic()->ic_ps_bcn_notify);
    EXPECT_EQ(1, ic()->ic_ps_null_before_flush);
    EXPECT_EQ(0, ic()->ic_ps_nwsleep_after_4way);
    EXPECT_EQ(1, ic()->ic_scan_time_override);
}

// The bits in feature_set must all be on after attach and those in feature_clear all off. A zero
// in flags_ext_set checks nothing, whereas flags_set is compared with bit 30 itself, so a zero
// there demands that the bit is off.
struct FeatureCase {
    const char* desc;
    // Edits the configuration before attach reads it. The table's lambdas capture nothing, so they
    // convert to this plain pointer.
    void (*configure)(ieee80211_reg_params&);
    uint32_t feature_set;
    uint32_t feature_clear;
    uint32_t flags_ext_set;
    uint32_t flags_set;
};

void PrintTo(const FeatureCase& c, std::ostream* os)
{
    *os << c.desc;
}

// The sleep option is tested by bit: 3 has bit 0 and sets the flag, 2 does not. The IBSS extension
// option has an effect only together with HT20 or HT40, so on its own its flag must stay off.
const FeatureCase kFeatureCases[] = {
    {"nothing configured", [](ieee80211_reg_params&) {}, 0,
     IEEE80211_FEAT_HT_WEP_TKIP | IEEE80211_FEAT_KEEP_COUNTRY | IEEE80211_FEAT_SLEEP_KEEP_OPEN |
         IEEE80211_FEAT_IBSS_HT20 | IEEE80211_FEAT_IBSS_HT40 | IEEE80211_FEAT_IBSS_HT_EXT,
     0, 0},
    {"HT with WEP/TKIP", [](ieee80211_reg_params& c) { c.rp_ht_wep_tkip = 1; }, IEEE80211_FEAT_HT_WEP_TKIP, 0, 0, 0},
    {"keep country", [](ieee80211_reg_params& c) { c.rp_keep_country = 1; }, IEEE80211_FEAT_KEEP_COUNTRY, 0, 0, 0},
    {"sleep keeps the device open (bit 0 only)", [](ieee80211_reg_params& c) { c.rp_sleep_keep_open = 3; },
     IEEE80211_FEAT_SLEEP_KEEP_OPEN, 0, 0, 0},
    {"sleep option without bit 0", [](ieee80211_reg_params& c) { c.rp_sleep_keep_open = 2; }, 0,
     IEEE80211_FEAT_SLEEP_KEEP_OPEN, 0, 0},
    {"IBSS HT20 with extension", [](ieee80211_reg_params& c) { c.rp_ibss_ht20 = 1; c.rp_ibss_ht_ext = 1; },
     IEEE80211_FEAT_IBSS_HT20 | IEEE80211_FEAT_IBSS_HT_EXT, IEEE80211_FEAT_IBSS_HT40, 0, 0},
    {"IBSS HT40 (5 GHz HT40 present)", [](ieee80211_reg_params& c) { c.rp_ibss_ht40 = 1; },
     IEEE80211_FEAT_IBSS_HT40, IEEE80211_FEAT_IBSS_HT_EXT, 0, 0},
    {"extension option alone", [](ieee80211_reg_params& c) { c.rp_ibss_ht_ext = 1; }, 0,
     IEEE80211_FEAT_IBSS_HT_EXT, 0, 0},
    {"no Country element", [](ieee80211_reg_params& c) { c.rp_no_country_ie = 1; }, 0, 0,
     IEEE80211_FEXT_NO_COUNTRY_IE, 0},
    {"flag-ext bit 26", [](ieee80211_reg_params& c) { c.rp_ic_flags_ext_bit26 = 1; }, 0, 0, IEEE80211_FEXT_BIT26,
     0},
    {"flag bit 30", [](ieee80211_reg_params& c) { c.rp_ic_flags_bit30 = 1; }, 0, 0, 0, IEEE80211_F_FLAG_BIT30},
};

class RadioFeatureFlags : public UmacTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(RadioFeatureFlags, FollowTheConfiguration)
{
    const FeatureCase& c = GetParam();
    c.configure(config);
    // These bits are on before attach, so the "nothing configured" row proves that attach clears
    // what the configuration does not ask for.
    ic()->ic_feature_flags = IEEE80211_FEAT_HT_WEP_TKIP | IEEE80211_FEAT_KEEP_COUNTRY |
                             IEEE80211_FEAT_SLEEP_KEEP_OPEN;   // attach decides these
    // Preset for the same reason: in each row but the last, attach has to take this bit away.
    ic()->ic_flags = IEEE80211_F_FLAG_BIT30;
    attach();
    EXPECT_EQ(c.feature_set, ic()->ic_feature_flags & c.feature_set) << c.desc;
    EXPECT_EQ(0u, ic()->ic_feature_flags & c.feature_clear) << c.desc;
    EXPECT_EQ(c.flags_ext_set, ic()->ic_flags_ext & c.flags_ext_set) << c.desc;
    EXPECT_EQ(c.flags_set, ic()->ic_flags & IEEE80211_F_FLAG_BIT30) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Config, RadioFeatureFlags, ::testing::ValuesIn(kFeatureCases));

// All three IBSS options are on, yet no flag may appear, because the flags also depend on the HT
// modes found in the channel list.
TEST_F(RadioAttach, IbssHtFlagsNeedTheHtModes)
{
    // Only legacy channels: neither IBSS HT flag may be set.
    ic()->ic_nchans = 0;
    // The channel count was set to zero first, so these two legacy channels make up the whole
    // list.
    kel_fake::add_channel(ic(), 2412, IEEE80211_CHAN_B, 1);
    kel_fake::add_channel(ic(), 2412, IEEE80211_CHAN_PUREG, 1);
    config.rp_ibss_ht20 = 1;
    config.rp_ibss_ht40 = 1;
    config.rp_ibss_ht_ext = 1;
    attach();
    EXPECT_EQ(0u, ic()->ic_feature_flags &
                      (IEEE80211_FEAT_IBSS_HT20 | IEEE80211_FEAT_IBSS_HT40 | IEEE80211_FEAT_IBSS_HT_EXT));
}

// Each of the six settings has a different value, so two swapped members would show up as a wrong
// number.
TEST_F(RadioAttach, HandsTheChannelWidthSettingsOverInOrder)
{
    config.rp_cwm_mode = 1;
    config.rp_cwm_extoffset = 2;
    config.rp_cwm_extprotmode = 3;
    config.rp_cwm_extprotspacing = 4;
    config.rp_cwm_enable = 5;
    config.rp_cwm_extbusythreshold = 6;
    config.rp_ht40_2g = 1;
    config.rp_reg_flags = 0x5A;
    attach();
    std::vector<std::pair<std::string, int>> expect = {
        {"ic_cwm_set_mode", 1},   {"ic_cwm_set_extoffset", 2},        {"ic_cwm_set_extprotmode", 3},
        {"ic_cwm_set_extprotspacing", 4}, {"ic_cwm_set_enable", 5}, {"ic_cwm_set_extbusythreshold", 6},
    };
    // The fake keeps name and value pairs in call order, so one comparison covers the order, the
    // values and any surplus call.
    EXPECT_EQ(expect, fake().cwm_settings);
    EXPECT_EQ(1, ic()->ic_ht40_2g);
    EXPECT_EQ(0x5Au, ic()->ic_reg_flags);
    EXPECT_EQ(0, ic()->ic_addba_mode);
}

// The two options bring in the optional modules, the hotspot and the second TSF timer, so that one
// attach can be checked for everything it creates.
TEST_F(RadioAttach, AttachesTheModulesInOrder)
{
    config.rp_hotspot = 1;
    config.rp_tsf2_timer = 1;
    attach();
    const std::vector<std::string> order = {
        "hwtimer_alloc0", "hwtimer_alloc1",
    };
    // Starts below the first valid index, so a name at position 0 of the log passes; each later
    // name must come after the one before it.
    int last = -1;
    for (const std::string& name : order) {
        int at = umac_call_index(name);
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_NE(nullptr, ic()->ic_scanner);
    ASSERT_NE(nullptr, ic()->ic_resmgr);
    EXPECT_EQ(1, resmgr_handlers(ic()->ic_scanner)) << "the scanner listens to the resource manager";
    EXPECT_EQ(1, resmgr_handlers());
    // The scanner may have other listeners, so the loop counts just the entries whose argument is
    // the resource manager. Exactly one is wanted: none would miss scan events, two would get each
    // event twice.
    int listens = 0;
    for (int i = 0; i < ic()->ic_scanner->ss_num_handlers; i++)
        listens += ic()->ic_scanner->ss_event_args[i] == ic()->ic_resmgr;
    EXPECT_EQ(1, listens) << "the resource manager listens to the scanner";
    EXPECT_NE(nullptr, ic()->ic_tsf_timer[0]);
    EXPECT_NE(nullptr, ic()->ic_tsf_timer[1]);
    // Wi-Fi Direct comes after the TSF timers it needs.
    EXPECT_NE(0u, ic()->ic_caps_ext & IEEE80211_CEXT_P2P);
    EXPECT_NE(0u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P));
    EXPECT_NE(nullptr, ic()->ic_hotspot);
    EXPECT_NE(nullptr, ic()->ic_inact_timer);
    ASSERT_NE(nullptr, ic()->ic_notify_tx_bcn);
    EXPECT_EQ(ic(), ic()->ic_notify_tx_bcn->ic);
    // The five ciphers registered themselves under their ids.
    for (uint32_t id : {IEEE80211_CIPHER_WEP, IEEE80211_CIPHER_TKIP, IEEE80211_CIPHER_AES_CCM,
                        IEEE80211_CIPHER_WPI_SMS4, IEEE80211_CIPHER_NONE})
        EXPECT_EQ(1, ieee80211_crypto_available(ic(), id)) << id;
    // A cipher that no attached module provides must be reported as unavailable.
    EXPECT_EQ(0, ieee80211_crypto_available(ic(), IEEE80211_CIPHER_AES_OCB));
}

// With the default configuration neither optional module may be created, nor may the second timer
// be asked for.
TEST_F(RadioAttach, SecondTsfManagerOnlyWhenConfigured)
{
    attach();
    EXPECT_EQ(0, umac_calls("hwtimer_alloc1"));
    EXPECT_EQ(nullptr, ic()->ic_tsf_timer[1]);
    EXPECT_EQ(nullptr, ic()->ic_hotspot) << "only with the hotspot option";
}

// A module that cannot be created does not stop attach. Its pointer stays null, and detach must
// see that and not free a timer that was never allocated.
TEST_F(RadioAttach, AFailedModuleLeavesItsPointerNull)
{
    fake().hwtimer_fails = true;
    attach();
    EXPECT_EQ(nullptr, ic()->ic_tsf_timer[0]);
    ieee80211_ic_detach(ic());
    // The radio has just been detached here, so the fixture must not count it as attached any
    // more.
    attached_ = false;
    EXPECT_EQ(0, umac_calls("hwtimer_free0"));
}

TEST_F(RadioAttach, DetachTearsDownInOrderAndFreesEverything)
{
    config.rp_hotspot = 1;
    config.rp_tsf2_timer = 1;
    // Taken before attach, so that the equal number at the end covers each allocation made in
    // between, also those behind no pointer checked here.
    size_t before = plat::outstanding_allocations();
    attach();
    EXPECT_GT(plat::outstanding_allocations(), before);
    // Emptied after attach, so the log holds detach's calls alone and can be compared as a whole.
    kel_fake::umac_services().log.clear();
    ieee80211_ic_detach(ic());
    attached_ = false;
    const std::vector<std::string> order = {
        "hwtimer_free0", "hwtimer_free1",
    };
    EXPECT_EQ(order, kel_fake::umac_services().log);
    EXPECT_EQ(nullptr, ic()->ic_resmgr);
    EXPECT_EQ(nullptr, ic()->ic_scanner);
    EXPECT_EQ(nullptr, ic()->ic_inact_timer);
    EXPECT_EQ(nullptr, ic()->ic_hotspot);
    EXPECT_EQ(nullptr, ic()->ic_tsf_timer[0]);
    EXPECT_EQ(nullptr, ic()->ic_notify_tx_bcn);
    // Detach must also empty the cipher table, since its entries belong to modules that are gone.
    for (const ieee80211_cipher_template* cip : ic()->ic_ciphers)
        EXPECT_EQ(nullptr, cip);
    EXPECT_EQ(before, plat::outstanding_allocations());
}

class RadioInactivityTimer : public UmacTest {};

// The scan generation serves as a counter of sweeps, and the keep-alive countdown shows that the
// per-vap hook ran with them.
TEST_F(RadioInactivityTimer, RunsTheSweepEvery15SecondsWhileOpen)
{
    attach();
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    give_bss_node(vap);
    ieee80211_ic_start_inact_timer(ic());

    // the MLME's per-vap hook runs with each sweep: a silent BSS's
    // keep-alive countdown is reloaded after it reached zero
    vap->iv_mlme->im_connection_up = 1;
    // With a sweep every 15 seconds, an interval of 60 reloads the countdown to 60 / 15 = 4, the
    // value expected after the first sweep.
    vap->iv_keepalive_interval = 60;
    // One sweep away from zero, so the first sweep both runs it out and reloads it.
    vap->iv_keepalive_countdown = 1;
    vap->iv_last_bss_rx = 0;

    uint32_t gen = ic()->ic_sta.st_scangen;   // each sweep takes one generation
    // One millisecond short of the period, so nothing may have run yet.
    plat::run_for_ms(14999);
    EXPECT_EQ(gen, ic()->ic_sta.st_scangen);
    EXPECT_EQ(1, vap->iv_keepalive_countdown);
    // Reaches 16000 ms in total: the 15000 ms period plus the full allowed delay.
    plat::run_for_ms(1001);   // coalescable: up to 1000 ms late
    EXPECT_EQ(gen + 1, ic()->ic_sta.st_scangen);
    EXPECT_EQ(4, vap->iv_keepalive_countdown);

    // The timer was started once, so a second sweep shows that it repeats by itself.
    plat::run_for_ms(16000);
    EXPECT_EQ(gen + 2, ic()->ic_sta.st_scangen);

    ieee80211_ic_stop_inact_timer(ic());
    // Four full periods pass without a sweep, so stopping cancels the timer for good and not just
    // its next run.
    plat::run_for_ms(60000);
    EXPECT_EQ(gen + 2, ic()->ic_sta.st_scangen);
}

// ---- vap iteration ------------------------------------------------------------

class RadioVaps : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
    // One call of the iterator's callback, kept in order so that tests can check which vap was
    // marked as the last.
    struct Visit {
        ieee80211_vap* vap;
        int is_last;
    };
    // Callback for wlan_for_each_vap(); the argument is the test's vector of visits.
    static void record(void* arg, wlan_if_t vap, int is_last)
    {
        static_cast<std::vector<Visit>*>(arg)->push_back({vap, is_last});
    }
};

// The iterator takes a snapshot of at most eight vaps. The ninth is left out without an error, and
// the return value is 8, so a caller cannot count on reaching every vap of a larger radio.
TEST_F(RadioVaps, ForEachVapVisitsTheFirstEightAndMarksTheEighthLast)
{
    std::vector<ieee80211_vap*> vaps;
    for (int i = 0; i < 9; i++) {
        vaps.push_back(create_vap(IEEE80211_M_STA));
        // A vap without a BSS node is not visited, so each one gets a node here.
        give_bss_node(vaps.back());
    }
    std::vector<Visit> visits;
    EXPECT_EQ(8, wlan_for_each_vap(ic(), record, &visits));
    ASSERT_EQ(8u, visits.size());
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(vaps[i], visits[i].vap);
        EXPECT_EQ(i == 7 ? 1 : 0, visits[i].is_last);
    }
    // The snapshot's references are all given back.
    EXPECT_EQ(2, vaps[0]->iv_bss->ni_refcnt);
}

// The deleted vap never enters the snapshot, while the one without a BSS node takes a cell but
// gets no callback. The return value counts cells, hence 3 against two visits. A callback must not
// depend on is_last to finish its work.
TEST_F(RadioVaps, ForEachVapSkipsDeletedVapsAndVapsWithoutBssNode)
{
    ieee80211_vap* a = create_vap(IEEE80211_M_STA);
    ieee80211_vap* deleted = create_vap(IEEE80211_M_STA);
    ieee80211_vap* b = create_vap(IEEE80211_M_STA);
    ieee80211_vap* no_bss = create_vap(IEEE80211_M_STA);
    give_bss_node(a);
    give_bss_node(deleted);
    give_bss_node(b);
    ieee80211_node_vap_detach(no_bss);
    ieee80211_vap_set_deleted(deleted);

    std::vector<Visit> visits;
    // The vap without a BSS node takes the last cell: nobody gets is_last.
    EXPECT_EQ(3, wlan_for_each_vap(ic(), record, &visits));
    ASSERT_EQ(2u, visits.size());
    EXPECT_EQ(a, visits[0].vap);
    EXPECT_EQ(b, visits[1].vap);
    EXPECT_EQ(0, visits[0].is_last);
    EXPECT_EQ(0, visits[1].is_last);
    (void)no_bss;
    // The mark is taken back before the fixture tears the vap down.
    ieee80211_vap_clear_deleted(deleted);
}

// The count by opmode and wlan_count_vaps() look at active vaps, so the idle station is missing
// from both. wlan_iterate_vaps_by_opmode() counts all six vaps, active or not.
TEST_F(RadioVaps, CountsByOpmodeClass)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* amp = create_vap(IEEE80211_M_BTAMP);
    ieee80211_vap* wds = create_vap(IEEE80211_M_WDS);
    ieee80211_vap* ibss = create_vap(IEEE80211_M_IBSS);
    ieee80211_vap* idle_sta = create_vap(IEEE80211_M_STA);
    for (ieee80211_vap* v : {sta, ap, amp, wds, ibss})
        v->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
    (void)idle_sta;

    EXPECT_EQ(1u, wlan_vap_count_by_opmode(ic(), IEEE80211_M_STA));
    EXPECT_EQ(1u, wlan_vap_count_by_opmode(ic(), IEEE80211_M_IBSS));
    // HOSTAP and BTAMP are one class here, so asking for either gives the access point and the
    // BTAMP vap together.
    EXPECT_EQ(2u, wlan_vap_count_by_opmode(ic(), IEEE80211_M_HOSTAP));
    EXPECT_EQ(2u, wlan_vap_count_by_opmode(ic(), IEEE80211_M_BTAMP));
    // A WDS vap is active, yet a query for its opmode gives 0; it shows up in the total of 5 and
    // in the iterated counts.
    EXPECT_EQ(0u, wlan_vap_count_by_opmode(ic(), IEEE80211_M_WDS));
    EXPECT_EQ(5u, wlan_count_vaps(ic()));

    ieee80211_vap_opmode_count counts{};
    counts.total = 10;   // added to, not cleared
    wlan_iterate_vaps_by_opmode(ic(), &counts);
    // The preset 10 plus six vaps. A caller who wants plain totals has to zero the structure
    // first.
    EXPECT_EQ(16u, counts.total);
    EXPECT_EQ(2u, counts.sta);
    EXPECT_EQ(1u, counts.hostap);
    EXPECT_EQ(1u, counts.btamp);
    EXPECT_EQ(1u, counts.wds);
    EXPECT_EQ(1u, counts.ibss);
    EXPECT_EQ(0u, counts.other);
}

TEST_F(RadioVaps, UnknownOpmodeCountsAsOther)
{
    ieee80211_vap* v = create_vap(IEEE80211_M_STA);
    // Overwritten after creation with a value that none of the named counters covers. It must land
    // in "other" and still be part of the total.
    v->iv_opmode = 4;
    ieee80211_vap_opmode_count counts{};
    wlan_iterate_vaps_by_opmode(ic(), &counts);
    EXPECT_EQ(1u, counts.total);
    EXPECT_EQ(1u, counts.other);
    v->iv_opmode = IEEE80211_M_STA;
}

// The traffic time is the latest over all vaps, here 900 from 500 and 900, and 0 when there are
// none. The pending check answers 1 for "none pending", also with no vap at all, and one busy vap
// is enough to turn it to 0.
TEST_F(RadioVaps, LastTrafficTimeAndPendingTransmits)
{
    EXPECT_EQ(0u, wlan_get_last_traffic_time(ic()));
    EXPECT_EQ(1, ieee80211_vaps_no_tx_pending(ic()));
    ieee80211_vap* a = create_vap(IEEE80211_M_STA);
    ieee80211_vap* b = create_vap(IEEE80211_M_HOSTAP);
    a->iv_last_traffic = 500;
    b->iv_last_traffic = 900;
    EXPECT_EQ(900u, wlan_get_last_traffic_time(ic()));
    EXPECT_EQ(1, ieee80211_vaps_no_tx_pending(ic()));
    b->iv_tx_pending = 1;
    EXPECT_EQ(0, ieee80211_vaps_no_tx_pending(ic()));
    b->iv_tx_pending = 0;
}

// ---- device event handlers -------------------------------------------------------

class RadioEventHandlers : public UmacTest {};

// The tables are empty because these tests compare their addresses and do not send an event
// through them.
const ieee80211_device_event_table kTables[5] = {};

// A registration is identified by the context and the table together. Repeating one reports
// success but must not use up another of the few slots.
TEST_F(RadioEventHandlers, SamePairTwiceUsesOneSlot)
{
    int ctx = 0;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx, &kTables[0]));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx, &kTables[0]));
    int used = 0;
    for (auto* t : ic()->ic_evhandler_table)
        used += t != nullptr;
    EXPECT_EQ(1, used);
}

// There are four slots. The refused fifth registration must not push out or overwrite an earlier
// pair, so every slot is compared afterwards.
TEST_F(RadioEventHandlers, FifthPairIsRefusedAndTheTableIsUnchanged)
{
    int ctx[5];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx[i], &kTables[i]));
    EXPECT_EQ((int32_t)0xC000009A, wlan_device_register_event_handler(ic(), &ctx[4], &kTables[4]));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(&kTables[i], ic()->ic_evhandler_table[i]);
        EXPECT_EQ(&ctx[i], ic()->ic_evhandler_ctx[i]);
    }
}

// A match on the table alone or on the context alone is refused and leaves the entry in place; the
// exact pair that follows can still be removed.
TEST_F(RadioEventHandlers, UnregisterNeedsTheExactPair)
{
    int ctx = 0, other = 0;
    ASSERT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx, &kTables[0]));
    EXPECT_EQ((int32_t)0xC001001D, ieee80211_ic_unregister_event_handler(ic(), &other, &kTables[0]));
    EXPECT_EQ((int32_t)0xC001001D, ieee80211_ic_unregister_event_handler(ic(), &ctx, &kTables[1]));
    EXPECT_EQ(KEL_STATUS_SUCCESS, ieee80211_ic_unregister_event_handler(ic(), &ctx, &kTables[0]));
    EXPECT_EQ(nullptr, ic()->ic_evhandler_table[0]);
    // A freed slot is used again.
    int ctx2[4];
    // Four new pairs fill all the slots, so this succeeds only if the slot released above is
    // really free.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_device_register_event_handler(ic(), &ctx2[i], &kTables[i]));
}

TEST_F(RadioAttach, FeatureAccessorsSetClearAndTest)
{
    struct Accessor {
        void (*set)(ieee80211_radio*);
        void (*clear)(ieee80211_radio*);
        int (*test)(ieee80211_radio*);
        // The one bit of ic_feature_flags that the three functions of a row share.
        uint32_t bit;
    };
    const Accessor accessors[] = {
        {ieee80211_ic_set_devparam9, ieee80211_ic_clear_devparam9, ieee80211_ic_devparam9, 0x4},
        {ieee80211_ic_set_beacon_updates_ies, ieee80211_ic_clear_beacon_updates_ies,
         ieee80211_ic_beacon_updates_ies, 0x400},
        {ieee80211_ic_set_csa_chanswitch, ieee80211_ic_clear_csa_chanswitch, ieee80211_ic_csa_chanswitch, 0x800},
    };
    for (const Accessor& a : accessors) {
        // Starting from zero, the comparison with the whole word also shows that the setter
        // touches no other bit.
        ic()->ic_feature_flags = 0;
        a.set(ic());
        EXPECT_EQ(a.bit, ic()->ic_feature_flags);
        EXPECT_EQ(1, a.test(ic()));
        a.clear(ic());
        EXPECT_EQ(0u, ic()->ic_feature_flags);
        EXPECT_EQ(0, a.test(ic()));
    }
    // Three bits for the three clearing calls below. The word ends at zero only if each call
    // removes its own bit.
    ic()->ic_feature_flags = 0x100 | 0x80 | 0x8;
    EXPECT_EQ(1, ieee80211_ic_p2p_enabled(ic()));
    ieee80211_ic_disable_p2p(ic());
    ieee80211_ic_clear_keep_country(ic());
    ieee80211_ic_clear_spectrum_mgmt(ic());
    EXPECT_EQ(0u, ic()->ic_feature_flags);
    ieee80211_ic_set_ht_wep_tkip(ic());
    ieee80211_ic_set_ibss_ht20(ic());
    ieee80211_ic_set_ibss_ht40(ic());
    ieee80211_ic_set_ibss_ht_ext(ic());
    ieee80211_ic_set_keep_country(ic());
    // Five setters give five bits: 0x80 + 0x40 + 0x20 + 0x10 + 0x01 = 0xF1.
    EXPECT_EQ(0xF1u, ic()->ic_feature_flags);
    ieee80211_ic_set_curchan_maxpower(ic(), 23);
    EXPECT_EQ(23, ieee80211_ic_get_curchan_maxpower(ic()));
}

// The fake tells the radio's methods apart by slot number, and tests such as the WME ones use
// those numbers. A method added or removed in the middle shifts the later names, which the checks
// at 40, 109 and 134 notice.
TEST(RadioSlots, FakeFillsAll135SlotsInOrder)
{
    EXPECT_STREQ("ic_wme_apply_params", kel_fake::radio_slot_name(0));
    EXPECT_STREQ("ic_addba_requestprocess", kel_fake::radio_slot_name(40));
    EXPECT_STREQ("ic_set_hal_bool", kel_fake::radio_slot_name(109));
    EXPECT_STREQ("ic_get_beacon_interval", kel_fake::radio_slot_name(134));
    // Slot 134 is therefore the last one; a change in the number of methods stops the build here.
    static_assert(IEEE80211_RADIO_NUM_METHODS == 135);
}

}  // namespace
}  // namespace umac_test
