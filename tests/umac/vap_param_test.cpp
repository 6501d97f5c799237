// Vap parameters, the desired-SSID list, the channel list for the operating
// system and the switch request; radio-wide device parameters; the MAC
// access list.
#include <cstring>
#include <string>

#include "tests/umac/umac_fixture.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/vap/ieee80211_acl.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace umac_test {
namespace {

// The cast makes this a negative int. The vap parameter and SSID calls return it as it is, while
// the device parameter and access list calls return its negation, the positive 0x3FFFFFF3. That is
// why later tests compare with -kInvalid.
constexpr int kInvalid = (int)0xC000000D;
// The status for a count or index beyond its bound: 21 SSIDs in one set, a one-entry buffer for
// two stored SSIDs, or an index at or above the entry count.
constexpr int kOverflow = (int)0x80000005;

// Each test starts with the radio attached, so the device parameter tests can use ic() without
// creating a vap. The base fixture is set up before attach() runs.
class VapParamTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
};

/* ---- vap parameters ------------------------------------------------------------------------ */

struct ClampCase {
    uint32_t id;
    uint32_t value;
    // What the get must return after the set: the value itself when it is in range, otherwise the
    // limit it crossed.
    uint32_t stored;
};

// The set returns 0 for a clamped value too, so a caller learns of the change only by reading
// back. For id 0 a 5 becomes 10, 20000 becomes 10000 and 300 stays 300.
TEST_F(VapParamTest, OutOfRangeValuesAreClampedNeverRefused)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    // The order of the id 0 rows matters: 300 comes last and no later row writes id 0, so the
    // interval check after the loop can expect 300.
    const ClampCase cases[] = {
        {0, 5, 10},     {0, 20000, 10000}, {0, 300, 300},   {2, 0, 1},       {2, 20, 15},     {2, 3, 3},
        {9, 100, 256},  {9, 3000, 2346},   {9, 1000, 1000}, {8, 3000, 2346}, {8, 100, 100},   {5, 3, 10},
    };
    for (const ClampCase& c : cases) {
        EXPECT_EQ(0, wlan_vap_param_set(vap, c.id, c.value)) << "id " << c.id << " value " << c.value;
        EXPECT_EQ(c.stored, wlan_vap_param_get(vap, c.id)) << "id " << c.id << " value " << c.value;
    }
    EXPECT_EQ(300, ic()->ic_intval) << "an access point's interval is the radio's";
}

// A request for 10 is accepted with status 0 but reads back as 1, and the BSS node carries 1 as
// well.
TEST_F(VapParamTest, ListenIntervalIsAlwaysOneBeacon)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // The BSS node has to exist before the set, because the test reads the listen interval from
    // the node as well as through the get.
    ieee80211_node* bss = give_bss_node(vap);
    EXPECT_EQ(0, wlan_vap_param_set(vap, 1, 10));
    EXPECT_EQ(1u, wlan_vap_param_get(vap, 1));
    EXPECT_EQ(1, bss->ni_lintval);
}

// Seconds are rounded up to whole rounds of 15, and the get multiplies back. 16 seconds need 2
// rounds and read as 30, while 15 seconds fit exactly in 1.
TEST_F(VapParamTest, InactivityIsSetInSecondsAndKeptInFifteenSecondRounds)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    EXPECT_EQ(0, wlan_vap_param_set(vap, 70, 16));
    EXPECT_EQ(2, vap->iv_inact_auth);
    EXPECT_EQ(30u, wlan_vap_param_get(vap, 70));
    EXPECT_EQ(0, wlan_vap_param_set(vap, 72, 15));
    EXPECT_EQ(1, vap->iv_inact_run);
    // Taken before id 105 is written with a value wider than 16 bits, so that a spill of the extra
    // bit into id 106 would show as a difference.
    uint32_t before = wlan_vap_param_get(vap, 106);
    EXPECT_EQ(0, wlan_vap_param_set(vap, 105, 0x12345));
    EXPECT_EQ(0x2345u, wlan_vap_param_get(vap, 105)) << "16 bits";
    EXPECT_EQ(before, wlan_vap_param_get(vap, 106)) << "the station limit leaves its neighbour";
}

struct BitCase {
    uint32_t id;
    // A pointer to member, so that one loop can serve flags kept in different words of the vap.
    // The loop applies it with vap->*c.word.
    uint32_t ieee80211_vap::*word;
    uint32_t mask;
    bool inverted;   // the value clears the bit
    bool readable;   // get reports it
};

// Each parameter is written twice, once over a word of zeros and once over a word of ones. The
// first pass shows that no foreign bit gets set, the second that none gets cleared. The value 7
// also shows that any bits above the lowest are reduced to a single flag, since a readable
// parameter then reports 1.
TEST_F(VapParamTest, FlagParametersWriteTheirOwnBitOnly)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    const BitCase cases[] = {
        {31, &ieee80211_vap::iv_flags, IEEE80211_F_PRIVACY, false, true},
        {32, &ieee80211_vap::iv_flags, IEEE80211_F_DROPUNENC, false, true},
        {35, &ieee80211_vap::iv_flags, 0x10000000, true, true},
        {20, &ieee80211_vap::iv_flags, 0x10000000, false, false},
        {41, &ieee80211_vap::iv_flags_ext2, IEEE80211_FEXT2_SPECTRUM_MGMT, false, true},
        {44, &ieee80211_vap::iv_state_flags, 0x100, false, false},
        {76, &ieee80211_vap::iv_flags_ext2, IEEE80211_FEXT2_BSS_TRANSITION, false, true},
    };
    for (const BitCase& c : cases) {
        // A reference into the vap, so the test can preset the whole word directly without going
        // through the setter it is checking.
        uint32_t& word = vap->*c.word;
        word = 0;
        EXPECT_EQ(0, wlan_vap_param_set(vap, c.id, 7));
        // An inverted parameter such as id 35 clears its bit for a nonzero value, so the zeroed
        // word stays 0 although the get still reports 1. Id 20 works on the same bit 0x10000000 in
        // the opposite sense and always reads 0 here.
        EXPECT_EQ(c.inverted ? 0u : c.mask, word) << "id " << c.id;
        EXPECT_EQ(c.readable ? 1u : 0u, wlan_vap_param_get(vap, c.id)) << "id " << c.id;
        word = ~0u;
        EXPECT_EQ(0, wlan_vap_param_set(vap, c.id, 0));
        // Writing 0 must clear just the mask bit of a normal parameter. For an inverted one it
        // sets the bit, which is already set, so the word keeps all its ones.
        EXPECT_EQ(c.inverted ? ~0u : ~c.mask, word) << "id " << c.id;
    }
}

TEST_F(VapParamTest, ValidatedParametersRefuseAndChangeNothing)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    // Id 17 depends on the radio's country setting, so this is switched off first to get the
    // refusal.
    ic()->ic_country_ie_mode = 0;
    EXPECT_EQ(kInvalid, wlan_vap_param_set(ap, 17, 1)) << "no 802.11d";
    EXPECT_EQ(0u, wlan_vap_param_get(ap, 17));
    EXPECT_EQ(kInvalid, wlan_vap_param_set(ap, 28, 1)) << "stations only";
    EXPECT_EQ(kInvalid, wlan_vap_param_set(ap, 59, 1)) << "stations only";
    // Both bits of 0x60 are cleared to provoke the refusal of id 51. Restoring 0x40 alone is then
    // enough for the same call to succeed.
    ic()->ic_htcap &= ~0x60;
    EXPECT_EQ(kInvalid, wlan_vap_param_set(ap, 51, 1)) << "no short guard interval";
    ic()->ic_htcap |= 0x40;
    EXPECT_EQ(0, wlan_vap_param_set(ap, 51, 1));
    // With just the 0x40 capability back, the set turns on the low one of the two flag bits and
    // leaves the other off.
    EXPECT_EQ(0x1u, ic()->ic_htflags & 0x3);
    EXPECT_EQ(0, wlan_vap_param_set(ap, 999, 1)) << "an unknown id is ignored";
    // An unknown id reads as 0, the same answer as a known parameter that is off, so a caller
    // cannot tell the two apart from the value.
    EXPECT_EQ(0u, wlan_vap_param_get(ap, 999));
    EXPECT_EQ(32u, wlan_vap_param_get(ap, 21));
}

// The mode follows from the rate code: 0 gives mode 0, 0x87 with its top bit set gives 1, and
// 0x0C, nonzero without that bit, gives 2. The get returns the code unchanged.
TEST_F(VapParamTest, FixedRateSelectsItsModeAndTellsTheAdapter)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {0x87, 1}, {0x0C, 2}};
    for (auto [rate, mode] : cases) {
        EXPECT_EQ(0, wlan_vap_param_set(vap, 10, rate));
        EXPECT_EQ(mode, vap->iv_fixed_rate_mode) << rate;
        EXPECT_EQ(rate, wlan_vap_param_get(vap, 10));
    }
}

/* ---- desired SSIDs ----------------------------------------------------------------------------- */

wlan_ssid_entry ssid(const char* text)
{
    // Zeroed first, because the text is copied without its terminator and the length is carried in
    // len alone. The text must fit the ssid array, since the copy uses its full length.
    wlan_ssid_entry e{};
    e.len = (uint32_t)std::strlen(text);
    std::memcpy(e.ssid, text, e.len);
    return e;
}

// A refused set must leave both the count and the entries of the earlier list. The test stores two
// names first, then tries a list that is too long and one with a bad entry.
TEST_F(VapParamTest, RefusedSsidListsLeaveTheStoredOne)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    wlan_ssid_entry two[2] = {ssid("home"), ssid("office")};
    ASSERT_EQ(0, wlan_set_desired_ssidlist(vap, 2, two));
    ASSERT_EQ(2u, vap->iv_des_nssid);

    // One more than the 20 entries allowed. Each entry is valid by itself, so the count alone
    // causes the refusal.
    wlan_ssid_entry many[21];
    for (wlan_ssid_entry& e : many)
        e = ssid("x");
    EXPECT_EQ(kOverflow, wlan_set_desired_ssidlist(vap, 21, many));
    wlan_ssid_entry bad[2] = {ssid("ok"), ssid("y")};
    // The bad entry comes second on purpose. If entries were stored while being checked, "ok"
    // would already have replaced "home" when the length of 33 is found, and the comparison below
    // would fail.
    bad[1].len = 33;
    EXPECT_EQ(kInvalid, wlan_set_desired_ssidlist(vap, 2, bad)) << "longer than an SSID";
    EXPECT_EQ(2u, vap->iv_des_nssid);
    EXPECT_EQ(std::string("home"), std::string((const char*)vap->iv_des_ssid[0].ssid, vap->iv_des_ssid[0].len));

    wlan_ssid_entry out[2];
    EXPECT_EQ(kOverflow, wlan_get_desired_ssidlist(vap, out, 1));
    // On success the get returns the number of entries. The overflow status is negative, so it
    // cannot be mistaken for a count.
    EXPECT_EQ(2, wlan_get_desired_ssidlist(vap, out, 2));
    EXPECT_EQ(6u, out[1].len);
}

TEST_F(VapParamTest, DesiredSsidByIndexNeverReachesPastTheArray)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    wlan_ssid_entry* e = nullptr;
    EXPECT_EQ(0, wlan_get_desired_ssid(vap, 0, &e)) << "entry 0 even without entries";
    // The caller gets a pointer into the vap's own array and not a copy, so a write through it
    // changes the stored list.
    EXPECT_EQ(&vap->iv_des_ssid[0], e);
    EXPECT_EQ(kOverflow, wlan_get_desired_ssid(vap, 1, &e));
    // The count is set directly to 20 to test the bound: index 19 is the last one accepted and
    // index 20, equal to the count, is refused.
    vap->iv_des_nssid = 20;
    EXPECT_EQ(0, wlan_get_desired_ssid(vap, 19, &e));
    EXPECT_EQ(kOverflow, wlan_get_desired_ssid(vap, 20, &e)) << "20 entries have no index 20";
}

/* ---- channel list, channel switch ------------------------------------------------------------------ */

TEST_F(VapParamTest, PlainAndHtRecordsOfOneNumberGiveOneEntryWithJoinedFlags)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Limits the radio's table to the four records written below, whatever attach() put there.
    ic()->ic_nchans = 4;
    ic()->ic_channels[0] = {2412, IEEE80211_CHAN_G, 0, 1, 20, 0, 0, 0};
    ic()->ic_channels[1] = {2412, IEEE80211_CHAN_11NG_HT20, 0, 1, 20, 0, 0, 0};
    ic()->ic_channels[2] = {5180, IEEE80211_CHAN_A, 0, 36, 20, 0, 0, 0};
    // This record has the number 36 of the one above but another frequency and the half-rate flag.
    // Merging by number alone would give two entries instead of three.
    ic()->ic_channels[3] = {4942, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF, 0, 36, 20, 0, 0, 0};
    // The call is given no capacity, so the buffer is sized for the longest list it can return.
    std::vector<ieee80211_chan> out(IEEE80211_SCAN_LIST_MAX);
    uint32_t n = 0;
    EXPECT_EQ(0, wlan_get_channel_scan_list(vap, out.data(), &n));
    ASSERT_EQ(3u, n) << "a half-rate channel is its own entry";
    EXPECT_EQ(2412, out[0].ic_freq);
    // The flags of the first two records are joined with OR in one entry at 2412, while the two
    // records numbered 36 stay apart.
    EXPECT_EQ(IEEE80211_CHAN_G | IEEE80211_CHAN_11NG_HT20, out[0].ic_flags);
    EXPECT_EQ(5180, out[1].ic_freq);
    EXPECT_EQ(4942, out[2].ic_freq);
}

TEST_F(VapParamTest, SwitchToAChannelOfAnotherModeIsNotAnnounced)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(nullptr, ic()->ic_curchan);
    // Cleared beforehand so that the flag, if found set afterwards, could come only from the call.
    // The return value of 0 does not tell whether a switch was announced.
    ic()->ic_flags &= ~IEEE80211_F_CHANSWITCH;
    EXPECT_EQ(0, wlan_set_chanswitch(vap, 200, 3));
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_EQ(0, ic()->ic_chanswitch_ieee);
}

// The 64-bit word is spread over the mask bytes from the lowest up: bit 0 becomes 0x01 in byte 0,
// and bit 63 (7 * 8 + 7) becomes 0x80 in byte 7.
TEST_F(VapParamTest, DebugFlagsReachTheVapAndTheRadio)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    wlan_set_debug_flags(vap, (1ull << 63) | 1);
    EXPECT_EQ(0x01, vap->iv_print.mask[0]);
    EXPECT_EQ(0x80, vap->iv_print.mask[7]);
    EXPECT_EQ(0x80, ic()->ic_print.mask[7]);
    // The later value replaces the earlier one on the radio too, so writing 0 takes the old bits
    // away.
    wlan_set_debug_flags(vap, 0);
    EXPECT_EQ(0, ic()->ic_print.mask[7]);
}

/* ---- device parameters ---------------------------------------------------------------------------- */

int g_chainmask_answer = 0;
// A plain function cannot carry state, so its answer comes from the global that a test sets before
// each call. 0 accepts the mask and 1 refuses it.
int answer_chainmask(ieee80211_radio*, uint32_t, uint8_t) { return g_chainmask_answer; }

TEST_F(VapParamTest, ListenIntervalDeviceParameterConvertsBeaconsToTu)
{
    EXPECT_EQ(20u, wlan_get_device_param(ic(), IEEE80211_DEVICE_LISTEN_INTERVAL)) << "2000 / 100 after attach";
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_LISTEN_INTERVAL, 10));
    // The setter multiplies by the beacon interval of 100, so 10 beacons are stored as 1000; the
    // get divides the same way.
    EXPECT_EQ(1000, ic()->ic_listen_time);
}

TEST_F(VapParamTest, RefusedDeviceParametersKeepTheirValue)
{
    // A valid 2 is stored first, so that the refused 3 can be seen to leave it in place.
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_PROTECTION_MODE, 2));
    EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), IEEE80211_DEVICE_PROTECTION_MODE, 3));
    EXPECT_EQ(2u, ic()->ic_protmode);
    EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), IEEE80211_DEVICE_CWM_EXTPROTMODE, 3));
    EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), IEEE80211_DEVICE_CWM_EXTPROTSPACING, 2));
    for (int32_t id : {1, 2, 19})
        EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), id, 1)) << id;

    // Without the capability, turning P2P on is refused and it still reads 0. Once the bit is
    // back, the same request succeeds.
    ic()->ic_caps_ext &= ~IEEE80211_CEXT_P2P;
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P, 0)) << "off needs no capability";
    EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P, 1));
    EXPECT_EQ(0u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P));
    ic()->ic_caps_ext |= IEEE80211_CEXT_P2P;
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P, 1));
    EXPECT_EQ(1u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P));

    // Taken after the P2P calls, so the comparison at the end covers just the ids 0, 26 and -1.
    // They are accepted with 0, read as 0 and must leave the flags alone.
    uint32_t flags = ic()->ic_feature_flags;
    for (int32_t id : {0, 26, -1}) {
        EXPECT_EQ(0, wlan_set_device_param(ic(), id, 1)) << id;
        EXPECT_EQ(0u, wlan_get_device_param(ic(), id)) << id;
    }
    EXPECT_EQ(flags, ic()->ic_feature_flags);
}

// The CFG id is a second way to write the transmit mask: 5 written through it reads back through
// the plain id, while the CFG id itself reads 0.
TEST_F(VapParamTest, ChainMaskConfigIdsStoreIntoTheMaskAndReadZero)
{
    ic()->ic_set_chainmask = answer_chainmask;
    g_chainmask_answer = 0;
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_TX_CHAINMASK_CFG, 5));
    EXPECT_EQ(5u, wlan_get_device_param(ic(), IEEE80211_DEVICE_TX_CHAINMASK));
    EXPECT_EQ(0u, wlan_get_device_param(ic(), IEEE80211_DEVICE_TX_CHAINMASK_CFG));
    // From here the radio's hook refuses, and the setter has to turn that into an error without
    // storing the mask.
    g_chainmask_answer = 1;
    EXPECT_EQ(-kInvalid, wlan_set_device_param(ic(), IEEE80211_DEVICE_RX_CHAINMASK, 3));
    EXPECT_NE(3u, wlan_get_device_param(ic(), IEEE80211_DEVICE_RX_CHAINMASK)) << "a refusal keeps the mask";
}

// Counts the hook's calls in a global, since the hook receives the node and no context. The test
// resets it after creating its node, so earlier calls do not count.
int g_ba_clears = 0;
void count_ba_clear(ieee80211_node*) { g_ba_clears++; }

TEST_F(VapParamTest, AddbaModeClearsTheResponseStatusOfEveryNode)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    give_bss_node(vap);
    ic()->ic_ba_clear_response_status = count_ba_clear;
    g_ba_clears = 0;
    // Only the low 8 bits are kept, so 0x101 is stored as 1.
    EXPECT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_ADDBA_MODE, 0x101));
    EXPECT_EQ(1u, wlan_get_device_param(ic(), IEEE80211_DEVICE_ADDBA_MODE)) << "8 bits";
    // A lower bound and not an exact count: the BSS node given above guarantees one node, and the
    // radio may hold others.
    EXPECT_GE(g_ba_clears, 1);
}

/* ---- MAC access list ------------------------------------------------------------------------------------ */

const uint8_t kMacA[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x25};
const uint8_t kMacB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x25};  // same last byte: same bucket
const uint8_t kMacC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x26};

TEST_F(VapParamTest, AddressesOfOneBucketAreToldApartAndAddedOnce)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kMacA));
    // A duplicate is refused with a status of its own and not passed over silently. Detaching a
    // list that is already gone gives the same status.
    EXPECT_EQ(-(int)0xC001001D, ieee80211_mac_acl_add(ap, kMacA));
    ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, IEEE80211_MACCMD_POLICY_ALLOW));
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacA));
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacB)) << "same bucket, other address";
    ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kMacB));
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacB));
    // The command changes the policy but keeps the entries, so the same two addresses that were
    // admitted are now refused, and the unlisted one is admitted.
    ASSERT_EQ(0, ieee80211_mac_acl_command(ap, IEEE80211_MACCMD_POLICY_DENY));
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacA));
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacB));
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacC));
}

struct PolicyCase {
    int policy;
    // The answer for an address that is not listed. Policy 1 refuses it, as an allow list without
    // entries admits nobody, while policies 0 and 2 let it in.
    int admits;
};

TEST_F(VapParamTest, EmptyListAdmitsByPolicy)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    const PolicyCase cases[] = {{0, 1}, {1, 0}, {2, 1}};
    for (const PolicyCase& c : cases) {
        ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, c.policy));
        EXPECT_EQ(c.admits, ieee80211_mac_acl_check(ap, kMacA)) << "policy " << c.policy;
    }
    EXPECT_EQ(-(int)0xC000000D, ieee80211_mac_acl_set_policy(ap, 3));
    // Unlike the policy value 3 above, an unknown command is not an error: it returns 0.
    EXPECT_EQ(0, ieee80211_mac_acl_command(ap, 7)) << "an unknown command does nothing";
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacA)) << "policy 2 kept";
}

TEST_F(VapParamTest, DetachedListAdmitsAndTheNextAddStartsOpen)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    // The allow policy with just one other address listed would refuse kMacA. Its admission after
    // the detach therefore shows that policy and entries are both gone.
    ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, IEEE80211_MACCMD_POLICY_ALLOW));
    ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kMacC));
    EXPECT_EQ(0, ieee80211_mac_acl_command(ap, IEEE80211_MACCMD_DETACH));
    EXPECT_EQ(nullptr, ap->iv_acl);
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacA));
    EXPECT_EQ(-(int)0xC001001D, ieee80211_mac_acl_detach(ap));
    // Without a list, flush and detach both fail but with different statuses, whereas a check
    // simply admits and an add creates a new list.
    EXPECT_EQ(-(int)0xC000000D, ieee80211_mac_acl_flush(ap));
    ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kMacA));
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacB)) << "a recreated list is open";
}

TEST_F(VapParamTest, WpsBypassesOnlyTheAllowList)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_EQ(0, ieee80211_mac_acl_add(ap, kMacA));
    ASSERT_EQ(0, wlan_vap_param_set(ap, 15, 1));
    ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, IEEE80211_MACCMD_POLICY_DENY));
    // WPS is on here, yet the deny list still applies. The bypass works for addresses absent from
    // an allow list.
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacA)) << "excluded stations stay out during WPS";
    ASSERT_EQ(0, ieee80211_mac_acl_set_policy(ap, IEEE80211_MACCMD_POLICY_ALLOW));
    EXPECT_EQ(1, ieee80211_mac_acl_check(ap, kMacC)) << "an enrollee not yet listed";
    // WPS goes off before the flush. While it is on, the allow list would admit anyone, and the
    // last check could not show that the entry was removed.
    ASSERT_EQ(0, wlan_vap_param_set(ap, 15, 0));
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacC));
    EXPECT_EQ(0, ieee80211_mac_acl_flush(ap));
    // The flush removes the entries but keeps the allow policy, so the formerly listed address is
    // now refused.
    EXPECT_EQ(0, ieee80211_mac_acl_check(ap, kMacA)) << "flushed";
}

}  // namespace
}  // namespace umac_test
