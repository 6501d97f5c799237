// The access-point port: allocation and its failures, the start channel
// rules, the default channel, start (at once and later), stop, the forced
// stop and its work item, reset and power, and the "ExtAp" scans.
#include "tests/ndis/ap_fixture.h"

namespace ndis_test {
namespace {

/* ---- allocation ---------------------------------------------------------------------------------- */

TEST_F(ApTest, AllocationLeavesStateMinusOneAndStartGivesIdleWithTheDefaults)
{
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &p));
    EXPECT_EQ(AP_STATE_ALLOCATED, ApPortGetState(p));
    ASSERT_NE(nullptr, p->Vap);
    EXPECT_EQ((uint32_t)IEEE80211_M_HOSTAP, p->Vap->iv_opmode);
    EXPECT_TRUE(p->Vap->iv_flags_ext & 0x40) << "the plain soft AP's mark";
    // The exchange puts 0 back only where 0 already stands, so this reads the count atomically
    // without changing it.
    EXPECT_EQ(0, InterlockedCompareExchange(&a_->ApVapCount, 0, 0)) << "only group owners count";
    // The defaults are read only after PortStart, which takes the port from allocated to idle.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    EXPECT_EQ(100u, wlan_vap_param_get(p->Vap, 0)) << "beacon interval";
    EXPECT_EQ(2346u, wlan_vap_param_get(p->Vap, 8)) << "RTS threshold 2347 stored as 2346";
    // The set holds one bit for each mode, 1 << mode, so 0x40 is bit 6 alone; any second mode left
    // on would fail the comparison.
    EXPECT_EQ(0x40u, p->Vap->iv_rsn.rsn.rsn_authmodeset) << "RSNA";
    EXPECT_EQ(11, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0))) << "the default channel";
    EXPECT_EQ(8u, wlan_vap_get_desired_phymode(p->Vap)) << "11NG_HT20";
    EXPECT_NE(0, ApOf(p)->ScanRequestor) << "the \"ExtAp\" requestor";
    drop_port(p);
}

TEST_F(ApTest, TheVirtualStationRoleGetsAnOpenConfiguration)
{
    MP_PORT* p = start_ap_port();
    p->VirtualStation = 1;
    // The role is set after the port has started, so the configuration has to be reset again for
    // the role to take effect.
    ApResetConfig(p);
    EXPECT_EQ(0x2u, p->Vap->iv_rsn.rsn.rsn_authmodeset) << "open";
    EXPECT_FALSE(p->Vap->iv_flags & IEEE80211_F_PRIVACY) << "no cipher";
    // Cleared before the teardown, so that drop_port works on a plain port again.
    p->VirtualStation = 0;
    drop_port(p);
}

// Every value the reset writes, for the plain soft AP and for the two roles
// that take every station (open, no cipher), on a chip with WEP, TKIP and
// CCMP. Each value is moved away first, so that what is read is the reset's
// own; parameters 20 and 44 read 0 through the parameter interface, so
// their flag bits are read.
struct DefaultConfigCase {
    const char* desc;
    UCHAR vista_ap;
    UCHAR virtual_station;
    ULONG enable;          // configuration group 1, first value
    // Expected state of bit 0x10000000 in iv_flags, which stands in for reading parameter 20.
    bool param20;
    // A bit set of 1 << authentication mode, not a mode number; the cipher sets below are built
    // the same way from cipher numbers.
    uint32_t authmodes;
    // Compared with cipher parameter 3 as a plain number, unlike the bit sets around it.
    int32_t akm;
    uint32_t ucast;
    uint32_t mcast;
    bool privacy;
};

class ApDefaultConfig : public ApTest, public ::testing::WithParamInterface<DefaultConfigCase> {
protected:
    // With all three ciphers on the chip, the CCMP-only sets expected for the plain soft AP show a
    // choice made by the reset, not a lack of other ciphers.
    void shape_chip() override { table().ciphers = {0, 2, 4}; }   // WEP, CCMP, TKIP
};

TEST_P(ApDefaultConfig, TheResetWritesEveryDefault)
{
    const DefaultConfigCase& c = GetParam();
    MP_PORT* p = start_ap_port();
    ieee80211_vap* vap = p->Vap;
    // Pairs of parameter number and the value expected after the reset. Parameters 39 and 41 are
    // kept out because their value follows the case's enable.
    const std::pair<uint32_t, uint32_t> params[] = {{32, 0}, {0, 100}, {2, 1}, {8, 2346}, {9, 2346},
                                                    {27, 1}, {15, 0}, {23, 1}, {22, 1}};
    // Picks a start value that differs from the expected one: 200 against 100 for parameter 0, 3
    // against 1 for parameter 2, 500 against 2346 for 8 and 9. The rest are 0 or 1 and are
    // inverted, so 27 starts at 0 and 32 at 1.
    for (const auto& [id, value] : params)
        wlan_vap_param_set(vap, id, id == 0 ? 200 : id == 2 ? 3 : id >= 8 && id <= 9 ? 500 : !value);
    wlan_vap_param_set(vap, 39, !c.enable);
    wlan_vap_param_set(vap, 41, !c.enable);
    vap->iv_state_flags &= ~IEEE80211_VAP_KEEP_BEACON;
    // The bit starts as the opposite of what the case expects: cleared where the reset must set
    // it, set where the reset must clear it.
    vap->iv_flags = c.param20 ? vap->iv_flags & ~0x10000000u : vap->iv_flags | 0x10000000u;
    // 5 is the expected value of no row (they expect 2 or 0), so a reset that skipped this
    // parameter would show.
    wlan_set_rsn_cipher_param(vap, 3, 5);
    // Must be written before ApResetConfig, which carries this value into parameters 39 and 41.
    // The group belongs to the adapter, not to the port, so it is put back to 0 at the end.
    Dot11PutU32(MpGetRegistryGroup(a_, 1), 0, c.enable);
    // The capabilities belong to the radio and outlive this port, so they are saved here and put
    // back after the reset.
    const uint32_t caps = vap->iv_ic->ic_caps;
    vap->iv_ic->ic_caps |= IEEE80211_C_WME;   // parameter 27 needs it
    // The roles are held just for the length of the reset; the reads and the teardown that follow
    // see a plain port.
    p->SoftApRole = c.vista_ap;
    p->VirtualStation = c.virtual_station;
    ApResetConfig(p);
    p->SoftApRole = 0;
    p->VirtualStation = 0;
    vap->iv_ic->ic_caps = caps;
    // From here on EXPECT is used rather than ASSERT: a mismatch does not leave the test, so the
    // registry value is still restored and the port still dropped.
    for (const auto& [id, value] : params)
        EXPECT_EQ(value, wlan_vap_param_get(vap, id)) << "parameter " << id;
    EXPECT_EQ(c.enable, wlan_vap_param_get(vap, 39));
    EXPECT_EQ(c.enable, wlan_vap_param_get(vap, 41));
    EXPECT_TRUE(vap->iv_state_flags & IEEE80211_VAP_KEEP_BEACON) << "parameter 44";
    EXPECT_EQ(c.param20, (vap->iv_flags & 0x10000000u) != 0) << "parameter 20";
    EXPECT_EQ(c.authmodes, vap->iv_rsn.rsn.rsn_authmodeset);
    EXPECT_EQ(c.akm, wlan_get_rsn_cipher_param(vap, 3));
    EXPECT_EQ(c.ucast, vap->iv_rsn.rsn.rsn_ucastcipherset);
    EXPECT_EQ(c.mcast, vap->iv_rsn.rsn.rsn_mcastcipherset);
    // Privacy goes with the unicast cipher: on for the row with CCMP, off for the two rows with an
    // empty unicast set.
    EXPECT_EQ(c.privacy, (vap->iv_flags & IEEE80211_F_PRIVACY) != 0);
    Dot11PutU32(MpGetRegistryGroup(a_, 1), 0, 0);
    drop_port(p);
}

// RSNA with CCMP both ways; the roles open with no unicast cipher (its NONE
// turns privacy off) and a group list of NONE.
const DefaultConfigCase kDefaultConfigCases[] = {
    {"soft_ap", 0, 0, 1, true, 1u << IEEE80211_AUTH_RSNA, 2, 1u << 3, 1u << 3, true},
    {"vista_ap_role", 1, 0, 0, false, 1u << IEEE80211_AUTH_OPEN, 0, 0, 1u << 7, false},
    {"virtual_station", 0, 1, 1, false, 1u << IEEE80211_AUTH_OPEN, 0, 0, 1u << 7, false},
};
// The description becomes part of the test's name, so in this table it must be unique and made of
// letters, digits and underscores. The other tables keep the numbered names, and their
// descriptions may hold spaces.
INSTANTIATE_TEST_SUITE_P(Table, ApDefaultConfig, ::testing::ValuesIn(kDefaultConfigCases),
                         [](const ::testing::TestParamInfo<DefaultConfigCase>& i) { return std::string(i.param.desc); });

// A group owner cannot be made while the radio has Wi-Fi Direct off.
struct NoGroupOwnerCase {
    const char* desc;
    MP_PORT_TYPE type;
};

class ApNoGroupOwner : public ApTest, public ::testing::WithParamInterface<NoGroupOwnerCase> {};

TEST_P(ApNoGroupOwner, IsResourcesAndLeavesNothing)
{
    auto* ic = (wlan_dev_t)port_->Vap->iv_ic;
    // Settles frees still deferred from the set-up. If they ran after the count was taken, the
    // later count would come out lower and could hide a leak.
    plat::quiesce();
    const size_t before = plat::outstanding_allocations();
    wlan_set_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE, 0);
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, new_port(GetParam().type, &p));
    // Wi-Fi Direct is switched on again before the results are looked at, so the radio is back as
    // it was whatever the checks say.
    wlan_set_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE, 1);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, InterlockedCompareExchange(&a_->ApVapCount, 0, 0));
    plat::quiesce();   // deferred frees of the stress mode
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

const NoGroupOwnerCase kNoGroupOwnerCases[] = {
    {"group owner", MP_PORT_TYPE_WFD_GO},
    {"secondary access point", MP_PORT_TYPE_SECONDARY_AP},
};
INSTANTIATE_TEST_SUITE_P(Table, ApNoGroupOwner, ::testing::ValuesIn(kNoGroupOwnerCases));

// Allocations new_port makes for a port of the type (the port dropped again).
class ApAllocations : public ApTest {
public:
    // Measures instead of assuming a number, so the test that uses it keeps working when a port's
    // allocations change.
    uint64_t allocations_of(MP_PORT_TYPE type)
    {
        const uint64_t at = plat::allocation_count();
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
        // Taken before the port is dropped, so that nothing the teardown allocates is counted.
        const uint64_t n = plat::allocation_count() - at;
        // EXPECT above does not leave the method on failure, and ASSERT cannot be used in one that
        // returns a value, so p may still be null here.
        if (p)
            drop_port(p);
        return n;
    }
};

TEST_F(ApAllocations, AGroupOwnerWhoseProtocolModuleIsRefusedIsGivenUp)
{
    // The protocol module is the one allocation a group owner's port makes
    // beyond a secondary access point's, and its last: failing it fails the
    // port with nothing left.
    const uint64_t secondary = allocations_of(MP_PORT_TYPE_SECONDARY_AP);
    // Both counts are taken before any failure is armed. If a secondary access point made 9
    // allocations, the group owner would make 10, and failing the 10th would hit the protocol
    // module.
    const uint64_t owner = allocations_of(MP_PORT_TYPE_WFD_GO);
    ASSERT_EQ(secondary + 1, owner);
    plat::quiesce();
    const size_t before = plat::outstanding_allocations();
    // Armed directly before new_port, because the count of allocations to the failing one starts
    // here; anything allocated in between would shift the failure to another place.
    plat::fail_nth_allocation(owner);
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, new_port(MP_PORT_TYPE_WFD_GO, &p));
    // Zero disarms the failure, so the checks and the later teardown allocate normally.
    plat::fail_nth_allocation(0);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, InterlockedCompareExchange(&a_->ApVapCount, 0, 0));
    plat::quiesce();   // deferred frees of the stress mode
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(ApTest, APoolFailureAnywhereInTheAllocationLeavesNothing)
{
    // Each allocation the port makes fails once in turn; the first success
    // ends the walk.
    for (int n = 1;; n++) {
        // Armed anew on each turn. If the port made 5 allocations, turns 1 to 5 would each fail
        // one of them, and turn 6 would succeed because its failure point is not reached.
        plat::fail_nth_allocation((uint64_t)n);
        MP_PORT* p = nullptr;
        const NDIS_STATUS s = new_port(MP_PORT_TYPE_AP, &p);
        // Disarmed before the result is used: on the successful turn the failure is still waiting
        // and would otherwise hit the teardown.
        plat::fail_nth_allocation(0);
        if (s == NDIS_STATUS_SUCCESS) {
            drop_port(p);
            break;
        }
        EXPECT_EQ(NDIS_STATUS_RESOURCES, s) << "allocation " << n;
        // Bounds the walk: should new_port keep failing for some other reason, the test ends at
        // turn 50 instead of looping for ever.
        ASSERT_LT(n, 50);
    }
}

TEST_F(ApTest, AGroupOwnerCountsOneAccessPointVapWhileItLives)
{
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_GO, &p));
    EXPECT_EQ(1, InterlockedCompareExchange(&a_->ApVapCount, 0, 0));
    // Belongs to the port, so it is read only up to drop_port.
    ieee80211_p2p_go* go = ApOf(p)->GroupOwner;
    ASSERT_NE(nullptr, go);
    EXPECT_EQ(go->vap, p->Vap) << "the port's vap is its group owner's";
    EXPECT_NE(nullptr, go->prot_go) << "the protocol module attached";
    EXPECT_EQ(0u, go->scan_via_scheduler) << "the port's scans go straight to the scanner";
    EXPECT_FALSE(p->Vap->iv_flags_ext & 0x40) << "not the plain soft AP's mark";
    drop_port(p);
    // The count must return to 0 with the port; a count left behind would still stand for an
    // access point that is gone.
    EXPECT_EQ(0, InterlockedCompareExchange(&a_->ApVapCount, 0, 0));
}

TEST_F(ApTest, TheGroupOwnerPassThroughsReachTheGroupOwnerOnly)
{
    MP_PORT* ap = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &ap));
    ieee80211_p2p_go_noa_record noa{};
    // What the pass-throughs return on a port without a group owner. They return int, so the
    // unsigned literal is cast to compare equal.
    constexpr int kNone = (int)0xC0000001;
    EXPECT_EQ(kNone, ApGoGetNoa(ap, &noa));
    EXPECT_EQ(kNone, ApGoSetParam(ap, WLAN_P2P_GO_MAX_CLIENTS, 1));
    EXPECT_EQ(kNone, ApGoSetNoaSchedule(ap, 0, nullptr));
    drop_port(ap);

    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_GO, &p));
    EXPECT_EQ(0, ApGoSetParam(p, WLAN_P2P_GO_MAX_CLIENTS, 1));
    // Read from the group owner itself, which shows that the parameter arrived there and was not
    // merely accepted by the port.
    EXPECT_EQ(1u, ApOf(p)->GroupOwner->max_clients);
    EXPECT_EQ((int)P2P_GO_INVALID_PARAM, ApGoGetNoa(p, &noa)) << "no absence announced";
    const ieee80211_p2p_go_os_noa_entry four[4] = {};
    // This is -1, not kNone. The difference proves that the call got past the port's own check and
    // was refused further down.
    EXPECT_EQ((int)0xFFFFFFFF, ApGoSetNoaSchedule(p, 4, four)) << "the group owner's own refusal";
    drop_port(p);
}

/* ---- the start channel ------------------------------------------------------------------------------- */

struct ChannelCase {
    const char* desc;
    uint16_t freq;
    uint8_t ieee;
    uint32_t flags;
    MP_PORT_TYPE type;
    // Written to rp_passive_scan_ok in registry group 3; the table shows that it helps a group
    // owner and not a plain soft AP.
    bool passive_allowed;
    NDIS_STATUS expected;
};

class StartChannel : public ApTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(StartChannel, TheRulesOfTheCheck)
{
    const ChannelCase& c = GetParam();
    MP_PORT* p = start_ap_port(c.type);
    // The channel is a local built from the row, so restore_chan takes it off the port before the
    // port is dropped and the test returns.
    ieee80211_chan chan = make_chan(c.freq, c.ieee, c.flags);
    set_desired_chan(p, &chan);
    // The registry group is shared by the adapter's ports, so the value is cleared again right
    // after the check, whether the row set it or not.
    if (c.passive_allowed)
        ((ieee80211_reg_params*)MpGetRegistryGroup(a_, 3))->rp_passive_scan_ok = 1;
    EXPECT_EQ(c.expected, ApCheckStartChannel(p));
    ((ieee80211_reg_params*)MpGetRegistryGroup(a_, 3))->rp_passive_scan_ok = 0;
    restore_chan(p);
    drop_port(p);
}

constexpr NDIS_STATUS kRefused = (NDIS_STATUS)0xC0000001;
constexpr uint32_t k2G = IEEE80211_CHAN_2GHZ;
constexpr uint32_t k5G = 0x100;
constexpr uint32_t kPassive = IEEE80211_CHAN_PASSIVE;
constexpr uint32_t kRadar = ApTest::kRadar;

// Neighbouring rows differ in one thing, which isolates each rule. Number 12 passes when passive
// but is refused when marked for radar, while 11 passes with either mark. Passive 52 needs both
// conditions: a soft AP with the permission is refused, a group owner without it is refused, and a
// group owner with it passes. The four rows from 5170 to 5230 MHz carry no mark, so the refusal
// comes from the channel itself.
const ChannelCase kChannelCases[] = {
    {"channel 1", 2412, 1, k2G, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 6", 2437, 6, k2G, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 11", 2462, 11, k2G, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 11 even passive", 2462, 11, k2G | kPassive, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 12 passive (a listed number)", 2467, 12, k2G | kPassive, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 13", 2472, 13, k2G, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 11 even marked for radar", 2462, 11, k2G | kRadar, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"channel 12 marked for radar: past the plain range", 2467, 12, k2G | kRadar, MP_PORT_TYPE_AP, false, kRefused},
    {"channel 13 marked for radar", 2472, 13, k2G | kRadar, MP_PORT_TYPE_AP, false, kRefused},
    {"channel 36", 5180, 36, k5G, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
    {"5170 MHz", 5170, 34, k5G, MP_PORT_TYPE_AP, false, kRefused},
    {"5190 MHz", 5190, 38, k5G, MP_PORT_TYPE_AP, false, kRefused},
    {"5210 MHz", 5210, 42, k5G, MP_PORT_TYPE_AP, false, kRefused},
    {"5230 MHz", 5230, 46, k5G, MP_PORT_TYPE_AP, false, kRefused},
    {"radar channel 100", 5500, 100, k5G | kRadar, MP_PORT_TYPE_AP, false, kRefused},
    {"passive 52", 5260, 52, k5G | kPassive, MP_PORT_TYPE_AP, false, kRefused},
    {"passive 52 even when allowed for group owners", 5260, 52, k5G | kPassive, MP_PORT_TYPE_AP, true, kRefused},
    {"passive 52 on a group owner allowed", 5260, 52, k5G | kPassive, MP_PORT_TYPE_WFD_GO, true, NDIS_STATUS_SUCCESS},
    {"passive 52 on a group owner not allowed", 5260, 52, k5G | kPassive, MP_PORT_TYPE_WFD_GO, false, kRefused},
    {"passive 36 (a listed number)", 5180, 36, k5G | kPassive, MP_PORT_TYPE_AP, false, NDIS_STATUS_SUCCESS},
};
INSTANTIATE_TEST_SUITE_P(Table, StartChannel, ::testing::ValuesIn(kChannelCases));

TEST_F(ApTest, NoDesiredChannelOrTheAnyChannelIsRefused)
{
    MP_PORT* p = start_ap_port();
    set_desired_chan(p, nullptr);
    EXPECT_EQ(kRefused, ApCheckStartChannel(p));
    // The any-channel value is not null but is no real channel either, so it needs a refusal of
    // its own beside the null one.
    set_desired_chan(p, IEEE80211_CHAN_ANYC);
    EXPECT_EQ(kRefused, ApCheckStartChannel(p));
    // A refused check leaves the port idle, so a start can be tried again.
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    restore_chan(p);
    drop_port(p);
}

TEST_F(ApTest, WithoutAPreferredChannelTheDesiredOneStays)
{
    MP_PORT* p = start_ap_port();
    ieee80211_chan* before = wlan_vap_get_channel(p->Vap, 0);
    // Makes sure that the default is a real channel; otherwise the check would refuse for the
    // reason tested above and say nothing about keeping the channel.
    ASSERT_TRUE(ieee80211_chan_is_real(before));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApCheckStartChannel(p));
    // Compares pointers, so it must be the very same channel entry, not just one with the same
    // number.
    EXPECT_EQ(before, wlan_vap_get_channel(p->Vap, 0));
    drop_port(p);
}

TEST_F(ApTest, APreferredChannelOfTheOtherBandConvertsThePhyMode)
{
    MP_PORT* p = start_ap_port();
    ASSERT_EQ(11, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
    ASSERT_EQ(8u, wlan_vap_get_desired_phymode(p->Vap));
    // Channel 36 lies in 5 GHz while the port is in mode 8, a 2.4 GHz mode. The check has to
    // convert the mode first, 8 to 7, before the channel can be set.
    ApSetValuePair(p, 36, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApCheckStartChannel(p));
    EXPECT_EQ(36, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
    EXPECT_EQ(7u, wlan_vap_get_desired_phymode(p->Vap)) << "11NG_HT20 -> 11NA_HT20";
    drop_port(p);
}

TEST_F(ApTest, APreferredChannelTheModeRefusesStepsTheModeDownOnce)
{
    MP_PORT* p = start_ap_port();
    // Each mode keeps its own desired channel: mode 8's is 6, so that only
    // setting 11 again after the step down gives 11.
    ASSERT_EQ(0, wlan_set_desired_phymode(p->Vap, 8));
    ASSERT_EQ(0, wlan_set_channel(p->Vap, 6));
    ASSERT_EQ(0, wlan_set_desired_phymode(p->Vap, 11));   // 11NG_HT40PLUS
    // Channel 1 has room for the second 20 MHz above it, so the port begins with a channel that
    // mode 11 accepts, and the refusal below is due to channel 11 alone.
    ASSERT_EQ(0, wlan_set_channel(p->Vap, 1));
    // Channel 11 has no HT40-above pair in 2.4 GHz: refused in mode 11,
    // accepted once the mode is 8.
    ApSetValuePair(p, 11, 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApCheckStartChannel(p));
    EXPECT_EQ(11, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
    // One step down takes 11 to 8. A second step would have given 3, so this also checks that the
    // stepping stops once the channel is accepted.
    EXPECT_EQ(8u, wlan_vap_get_desired_phymode(p->Vap));
    drop_port(p);
}

/* ---- default channel ------------------------------------------------------------------------------------ */

// On a 5 GHz-only radio the automatic default takes 36, or 161 when 36 is
// refused.
TEST_F(ApTest, TheDefaultElevenInNgHt20OnA5GHzOnlyRadioEndsOn36Or161)
{
    for (const bool refuse_36 : {false, true}) {
        // Each pass gets a port of its own, so the second does not inherit the channel and mode
        // that the first ended with.
        MP_PORT* p = start_ap_port();
        set_default(11, 8);
        only_5ghz(p, true);
        ieee80211_radio* ic = p->Vap->iv_ic;
        // The flag is part of the loop condition, so the pass that allows 36 does not touch the
        // list. More than one entry can carry number 36, one for each mode for example, so the
        // loop marks all matches and does not stop at the first.
        for (int32_t i = 0; refuse_36 && i < ic->ic_nchans; i++)
            if (ic->ic_channels[i].ic_ieee == 36)
                ic->ic_channels[i].ic_flags |= IEEE80211_CHAN_DISALLOWED;
        // Returns 1 when a channel was set and 0 when none could be, not an NDIS status.
        EXPECT_EQ(1u, ApSetDefaultChannel(p));
        EXPECT_EQ(refuse_36 ? 161 : 36, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
        const uint32_t mode = wlan_vap_get_desired_phymode(p->Vap);
        // Both are 5 GHz modes; either is accepted, as the test is about the channel and the
        // change of band.
        EXPECT_TRUE(mode == 7 || mode == 1) << mode;
        // The list belongs to the radio and outlives the port, so the mark is taken off before the
        // next pass.
        for (int32_t i = 0; i < ic->ic_nchans; i++)
            if (ic->ic_channels[i].ic_ieee == 36)
                ic->ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
        only_5ghz(p, false);
        drop_port(p);
    }
}

TEST_F(ApTest, AnExplicitDefaultPairIsSetOrRefused)
{
    MP_PORT* p = start_ap_port();
    // The pair is channel, then mode. Unlike the pair 11 and 8 above, a pair that cannot be set is
    // refused and no other channel is tried.
    set_default(6, 3);
    EXPECT_EQ(1u, ApSetDefaultChannel(p));
    EXPECT_EQ(6, wlan_chan_ieee_number(wlan_vap_get_channel(p->Vap, 0)));
    EXPECT_EQ(3u, wlan_vap_get_desired_phymode(p->Vap));
    set_default(200, 3);
    EXPECT_EQ(0u, ApSetDefaultChannel(p)) << "no channel 200";
    set_default(36, 3);
    EXPECT_EQ(0u, ApSetDefaultChannel(p)) << "36 is no 11G channel";
    drop_port(p);
}

struct PhyModeCase {
    uint32_t from;
    // The two conversions and the step down share one signature, so one loop can run them all.
    NDIS_STATUS (*fn)(MP_PORT*);
    uint32_t to;   // 0: refused with 0xC000000D
};

TEST_F(ApTest, PhyModeConversionsAndTheStepDown)
{
    MP_PORT* p = start_ap_port();
    // The step down ends in each band's basic mode: 11 and 12 go to 8, then 3, and 9 and 10 go to
    // 7, then 1; from 3 and 1 it is refused. A conversion to the band the mode is already in is
    // refused as well, and the HT40 modes keep their direction: 11 pairs with 9 and 12 with 10.
    const PhyModeCase cases[] = {
        {1, ApPhyModeTo2GHz, 3},   {7, ApPhyModeTo2GHz, 8},    {9, ApPhyModeTo2GHz, 11}, {10, ApPhyModeTo2GHz, 12},
        {3, ApPhyModeTo2GHz, 0},   {3, ApPhyModeTo5GHz, 1},    {8, ApPhyModeTo5GHz, 7},  {11, ApPhyModeTo5GHz, 9},
        {12, ApPhyModeTo5GHz, 10}, {1, ApPhyModeTo5GHz, 0},    {7, ApDowngradePhyMode, 1},
        {8, ApDowngradePhyMode, 3}, {9, ApDowngradePhyMode, 7}, {10, ApDowngradePhyMode, 7},
        {11, ApDowngradePhyMode, 8}, {12, ApDowngradePhyMode, 8}, {3, ApDowngradePhyMode, 0},
        {1, ApDowngradePhyMode, 0},
    };
    for (const PhyModeCase& c : cases) {
        // Set afresh for each row, so no row depends on the result of the one before.
        ASSERT_EQ(0, wlan_set_desired_phymode(p->Vap, c.from)) << c.from;
        const NDIS_STATUS s = c.fn(p);
        if (c.to) {
            EXPECT_EQ(NDIS_STATUS_SUCCESS, s) << c.from;
            EXPECT_EQ(c.to, wlan_vap_get_desired_phymode(p->Vap)) << c.from;
        } else {
            EXPECT_EQ((NDIS_STATUS)0xC000000D, s) << c.from;
            // A refusal must leave the mode as it was, since the caller goes on with it.
            EXPECT_EQ(c.from, wlan_vap_get_desired_phymode(p->Vap)) << c.from;
        }
    }
    drop_port(p);
}

/* ---- start and stop -------------------------------------------------------------------------------------- */

TEST_F(ApTest, AStartIndicatesTheFrequencyAndTheLinkAndRuns)
{
    MP_PORT* p = start_ap_port();
    // Drops what bringing the port up indicated, so that index 0 below is the start's own first
    // indication.
    host_adapter().clear_indications();
    const NDIS_STATUS s = start_bss(p);
    // The start may finish at once or wait for the radio's channel; both are right, and in the
    // second case time has to run before the state is read.
    ASSERT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_PENDING) << std::hex << s;
    if (s == NDIS_STATUS_PENDING)
        plat::run_for_ms(100);
    EXPECT_EQ(AP_STATE_STARTED, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_OP, p->PortState);
    const auto codes = indication_codes();
    ASSERT_GE(codes.size(), 2u);
    // The order matters: the host is told the frequency before it is told that the link is up.
    EXPECT_EQ(NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, codes[0]);
    EXPECT_EQ(NDIS_STATUS_LINK_STATE, codes[1]);
    const auto& f = host_adapter().indications()[0];
    // A 4-byte NDIS object header, with type 0x80, revision 1 and a 16-bit size of 12, followed by
    // two 32-bit values; the channel is the second, at offset 8.
    ASSERT_EQ(12u, f.size);
    EXPECT_EQ(0x80, f.buffer[0]);
    EXPECT_EQ(1, f.buffer[1]);
    EXPECT_EQ(12, f.buffer[2]);
    EXPECT_EQ(11u, u32(f.buffer, 8)) << "the channel's number";
    drop_port(p);
}

TEST_F(ApTest, AStartRefusedByTheChannelKeepsThePortIdle)
{
    MP_PORT* p = start_ap_port();
    ieee80211_chan chan = make_chan(5260, 52, k5G | kRadar);
    set_desired_chan(p, &chan);
    // The start runs the channel check first and hands its status back, so the port does not leave
    // idle.
    EXPECT_EQ(kRefused, Ap11StartAp(p));
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    restore_chan(p);
    drop_port(p);
}

// The resource manager's refused grant, given while the start waits for it.
void refused_grant_thread(PVOID context)
{
    auto* port = static_cast<MP_PORT*>(context);
    // Plays the resource manager's answer by calling the continuation directly with an error.
    ieee80211_mlme_create_infra_continue_async(port->Vap, IEEE80211_E_INVAL);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct HeldCase {
    const char* desc;
    bool refused;            // the grant refused before the radio's own answer
    // The final status that the host sees, after any wait, not the pending status inside the
    // driver.
    NDIS_STATUS request_status;
    LONG state;
    size_t indications;      // frequency and link state
};

class HeldStart : public ApTest, public ::testing::WithParamInterface<HeldCase> {};

// OID_DOT11_START_AP_REQUEST from the host: the start waits for the radio's
// channel, the BSS-started event completes the held request.
TEST_P(HeldStart, TheBssStartedEventCompletesTheHeldRequestOnce)
{
    const HeldCase& c = GetParam();
    if (c.refused)
        KEL_ONE_PROCESSOR_ONLY();   // the refusal must come before the radio's own grant
    MP_PORT* p = start_ap_port();
    set_ssid(p);
    if (c.refused) {
        // The thread is made before the request, because oid_request returns only once the request
        // is complete; a refusal sent after it would come too late.
        HANDLE h = nullptr;
        EXPECT_TRUE(NT_SUCCESS(
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, refused_grant_thread, p)));
        // Closes just the handle; the thread runs on and ends itself.
        ZwClose(h);
    }
    host_adapter().clear_indications();
    // Completions add up over the life of the adapter, so the test compares with the count before
    // the request.
    const unsigned before = host_adapter().oid_completions();
    NDIS_OID_REQUEST r = set(0x0E030102, nullptr, 0, kApPortNumber);
    EXPECT_EQ(c.request_status, host_->oid_request(adapter_, &r));
    // Leaves time for a second completion to arrive, which the count below would show.
    plat::run_for_ms(100);
    EXPECT_EQ(before + 1, host_adapter().oid_completions()) << "completed once";
    // The port gives up its pointer when it completes the request; this is why the later event
    // finds nothing to complete.
    EXPECT_EQ(nullptr, p->CurrentOidRequest);
    EXPECT_EQ(c.state, ApPortGetState(p));
    EXPECT_EQ(c.indications, indication_codes().size());
    ApOnBssStarted(p, 0);   // a later event completes nothing
    EXPECT_EQ(before + 1, host_adapter().oid_completions());
    drop_port(p);
}

// Failure also completes the request exactly once: the host gets the error, the port falls back to
// idle, and neither the frequency nor the link is indicated.
const HeldCase kHeldCases[] = {
    {"started", false, NDIS_STATUS_SUCCESS, AP_STATE_STARTED, 2},
    {"failed on its way", true, (NDIS_STATUS)0xC0000001, AP_STATE_IDLE, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, HeldStart, ::testing::ValuesIn(kHeldCases));

TEST_F(ApTest, AStopCancelsScansClearsTheElementsStopsTheBssAndResets)
{
    MP_PORT* p = start_running_ap();
    // A vendor-specific element: identifier 0xDD, length 3, then three bytes. It is set on types 1
    // and 2, the beacon and the response.
    const uint8_t ie[] = {0xDD, 3, 1, 2, 3};
    ASSERT_EQ(0, wlan_mlme_set_appie(p->Vap, 1, ie, sizeof ie));
    ASSERT_EQ(0, wlan_mlme_set_appie(p->Vap, 2, ie, sizeof ie));
    // Moved away from its default of 100, so that reading 100 after the stop proves a reset.
    wlan_vap_param_set(p->Vap, 0, 300);
    host_adapter().clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApStopPort(p));
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    // Starts at a value other than 0, so that the length of 0 must come from the call.
    uint32_t n = 99;
    uint8_t b[16];
    EXPECT_EQ(0, wlan_mlme_get_appie(p->Vap, 1, b, &n, sizeof b));
    EXPECT_EQ(0u, n) << "beacon elements cleared";
    EXPECT_EQ(0, wlan_mlme_get_appie(p->Vap, 2, b, &n, sizeof b));
    EXPECT_EQ(0u, n) << "response elements cleared";
    EXPECT_EQ(100u, wlan_vap_param_get(p->Vap, 0)) << "the defaults again";
    EXPECT_TRUE(indication_codes().empty()) << "a soft AP's stop indicates nothing";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApStopPort(p)) << "idle: nothing to do";
    drop_port(p);
}

TEST_F(ApTest, ASecondaryAccessPointsStopIndicatesStopAp)
{
    MP_PORT* p = start_running_ap(MP_PORT_TYPE_SECONDARY_AP);
    host_adapter().clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, ApStopPort(p));
    // Compares the whole list, so a second or a different indication fails as well.
    ASSERT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_STOP_AP}, indication_codes());
    const auto& r = host_adapter().indications()[0];
    ASSERT_EQ(8u, r.size);
    EXPECT_EQ(0x80, r.buffer[0]);
    EXPECT_EQ(1, r.buffer[1]);
    EXPECT_EQ(8, r.buffer[2]);
    // The reason after the 4-byte header; a forced stop carries 1 here instead.
    EXPECT_EQ(0xFF000000u, u32(r.buffer, 4));
    drop_port(p);
}

struct StopByCase {
    const char* desc;
    int how;   // 0 reset, 1 power D3, 2 power D0
    bool stops;
};

class StopBy : public ApTest, public ::testing::WithParamInterface<StopByCase> {};

TEST_P(StopBy, ResetAndPowerOtherThanD0Stop)
{
    const StopByCase& c = GetParam();
    MP_PORT* p = start_running_ap();
    // The power states are the NDIS numbers, which start at 1 for D0, so 4 is D3.
    NDIS_STATUS s = c.how == 0 ? ApResetStart(p, 0) : ApSetPower(p, c.how == 1 ? 4 : 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, s);
    EXPECT_EQ(c.stops ? AP_STATE_IDLE : AP_STATE_STARTED, ApPortGetState(p));
    drop_port(p);
}

const StopByCase kStopByCases[] = {
    {"reset", 0, true},
    {"power D3", 1, true},
    {"power D0", 2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, StopBy, ::testing::ValuesIn(kStopByCases));

/* ---- forced stop ------------------------------------------------------------------------------------------------ */

TEST_F(ApTest, AForcedStopTwiceBeforeItsWorkIndicatesStopApOnceThenCanSustain)
{
    MP_PORT* p = start_running_ap();
    host_adapter().clear_indications();
    ApOnForcedStop(p, 2);
    EXPECT_TRUE(indication_codes().empty()) << "only kind 1 acts";
    ApOnForcedStop(p, 1);
    // Arrives while the first stop is still pending, so it must neither indicate again nor lead to
    // a second CAN_SUSTAIN_AP.
    ApOnForcedStop(p, 1);
    // STOP_AP is indicated within the call itself, before time has run; CAN_SUSTAIN_AP follows
    // from the work item.
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_STOP_AP}, indication_codes());
    EXPECT_EQ(1u, u32(host_adapter().indications()[0].buffer, 4)) << "reason: forced";
    plat::run_for_ms(50);
    const std::vector<NDIS_STATUS> expected = {NDIS_STATUS_DOT11_STOP_AP, NDIS_STATUS_DOT11_CAN_SUSTAIN_AP};
    EXPECT_EQ(expected, indication_codes());
    const auto& sustain = host_adapter().indications()[1];
    ASSERT_EQ(8u, sustain.size);
    EXPECT_EQ(0x80, sustain.buffer[0]);
    EXPECT_EQ(1, sustain.buffer[1]) << "revision";
    // The header's size is 16 bits, low byte first, so bytes 8 and 0 give 8.
    EXPECT_EQ(8, sustain.buffer[2] | sustain.buffer[3] << 8);
    EXPECT_EQ(0xFF000000u, u32(sustain.buffer, 4));
    EXPECT_EQ(AP_STATE_IDLE, ApPortGetState(p));
    EXPECT_EQ(MP_PORT_STATE_INIT, p->PortState);
    // The mark must be clear after the work, or later forced stops would be ignored and the
    // teardown would wait for it.
    EXPECT_EQ(0, ApOf(p)->StopPending);
    EXPECT_NE(nullptr, p->Vap->iv_bss) << "the BSS is kept";
    // Once the work ran, another forced stop acts again.
    ApOnForcedStop(p, 1);
    plat::run_for_ms(50);
    // Two indications from each of the two rounds. The port was already idle in the second, so a
    // forced stop does not need a running BSS to indicate.
    EXPECT_EQ(4u, indication_codes().size());
    drop_port(p);
}

TEST_F(ApTest, TerminateWaitsForAPendingForcedStop)
{
    MP_PORT* p = start_running_ap();
    ApOnForcedStop(p, 1);
    // Removes the STOP_AP that the call has already indicated, so what is left can come only from
    // the work item.
    host_adapter().clear_indications();
    drop_port(p);   // the work item runs during the wait
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CAN_SUSTAIN_AP}, indication_codes());
}

// A forced stop whose work never ends holds the teardown 100 polls of
// 10 ms, then the port goes anyway.
TEST_F(ApTest, TerminateGivesUpOnAStuckForcedStopAfterOneSecond)
{
    MP_PORT* p = start_ap_port();
    const uint64_t t0 = plat::now_us();
    drop_port(p);
    // The time of an ordinary teardown, taken off below so that just the extra wait is measured.
    const uint64_t plain = plat::now_us() - t0;
    p = start_ap_port();
    // No work item is queued behind the mark, so nothing will clear it and the wait runs to its
    // limit.
    InterlockedExchange(&ApOf(p)->StopPending, 1);   // as if its work item were held
    const uint64_t t1 = plat::now_us();
    drop_port(p);

    // 100 polls of 10 ms are 1,000,000 microseconds. The exact comparison works because both ports
    // are brought to the same state and time is the test platform's own.
    EXPECT_EQ(plain + 1000 * 1000, plat::now_us() - t1);
}

/* ---- "ExtAp" scans ------------------------------------------------------------------------------------------------ */

struct ScanEndCase {
    const char* desc;
    uint32_t reason;
    // Adapter flags set just while the end event is handled.
    LONG adapter_flags;
    ULONG confirm;
};

class ExtApScanEnd : public ApTest, public ::testing::WithParamInterface<ScanEndCase> {};

TEST_P(ExtApScanEnd, TheConfirmCarriesCancelledOnlyUnderTheDot11Reset)
{
    const ScanEndCase& c = GetParam();
    MP_PORT* p = start_ap_port();
    AP_PORT* ap = ApOf(p);
    USHORT requestor = 0;
    uint32_t* slot = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ApGetScanRequestor(p, &requestor, &slot));
    EXPECT_EQ(ap->ScanRequestor, requestor);
    // The slot is the port's own ScanId, so whoever starts the scan stores the identifier where
    // the event handler compares it.
    ASSERT_EQ(&ap->ScanId, slot);
    *slot = 77;
    // No real scan is started; the pending mark, the identifier and the handle are filled in by
    // hand to look like one under way.
    ap->ScanPending = 1;
    int handle = 0;
    // Only the address counts: it is the token that must come back as the confirmation's request
    // identifier.
    ap->ScanRequestHandle = &handle;
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_STARTED;
    // One more than the stored 77, so the handler must drop the event although the port and the
    // requestor match.
    ev.scan_id = 78;
    ApScanEventHandler(p->Vap, &ev, p);
    EXPECT_EQ(0u, ap->ScanFlags) << "another scan's event";
    ev.scan_id = 77;
    ApScanEventHandler(p->Vap, &ev, p);
    EXPECT_EQ(AP_SCAN_RUNNING, ap->ScanFlags);
    host_adapter().clear_indications();
    // The second argument sets bits and the third clears them; the call after the event swaps the
    // two to undo this one.
    MpAtomicModifyFlags(a_, c.adapter_flags, 0);
    ev.type = IEEE80211_SCAN_COMPLETED;
    ev.reason = c.reason;
    ApScanEventHandler(p->Vap, &ev, p);
    MpAtomicModifyFlags(a_, 0, c.adapter_flags);
    ASSERT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_SCAN_CONFIRM}, indication_codes());
    const auto& r = host_adapter().indications()[0];
    EXPECT_EQ(&handle, r.request_id);
    EXPECT_EQ(c.confirm, u32(r.buffer, 0));
    // The end of a scan clears all four fields; one left over would make the port look busy or
    // match a later event to a finished scan.
    EXPECT_EQ(0u, ap->ScanPending);
    EXPECT_EQ(0u, ap->ScanId);
    EXPECT_EQ(nullptr, ap->ScanRequestHandle);
    EXPECT_EQ(0u, ap->ScanFlags);
    drop_port(p);
}

// The two conditions are crossed: only cancelled together with flag 0x40 gives the error, while a
// plain cancel is confirmed with 0 like a completed scan.
const ScanEndCase kScanEndCases[] = {
    {"completed", IEEE80211_REASON_COMPLETED, 0, 0},
    {"cancelled", IEEE80211_REASON_CANCELLED, 0, 0},
    {"cancelled under flag 0x40", IEEE80211_REASON_CANCELLED, 0x40, 0xC001000C},
    {"completed under flag 0x40", IEEE80211_REASON_COMPLETED, 0x40, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ExtApScanEnd, ::testing::ValuesIn(kScanEndCases));

// A client or group owner port runs no scan: a scan request there is
// refused with the status of the types that do not scan, and no scan
// confirmation promises one.
TEST_F(ApTest, AScanRequestOnAClientOrGroupOwnerPortIsRefusedWithNoConfirmation)
{
    for (MP_PORT_TYPE type : {MP_PORT_TYPE_WFD_GO, MP_PORT_TYPE_WFD_CLIENT}) {
        MP_PORT* p = nullptr;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
        // Counts are compared instead of clearing the list, so confirmations from before the
        // request do not matter.
        const size_t confirms = indications_of(NDIS_STATUS_DOT11_SCAN_CONFIRM).size();
        UCHAR scan[64] = {};
        EXPECT_EQ((NDIS_STATUS)0xC0232002, PortScanRequest(p, 0, nullptr, scan, sizeof scan, 0)) << "type " << type;
        EXPECT_EQ(confirms, indications_of(NDIS_STATUS_DOT11_SCAN_CONFIRM).size()) << "type " << type;
        drop_port(p);
    }
}

}  // namespace
}  // namespace ndis_test
