// Rate set-up: the radio's rate sets from the device tables, node and vap
// rate flags, and the STBC and LDPC changes.
#include <vector>

#include "hal/kel_hal_txtime.h"
#include "tests/umac/adapter/adapter_fixture.h"
#include "umac/adapter/kel_adapter_internal.h"

namespace adapter_test {
namespace {

// Drives the device-side rate callbacks and checks where their results land: the rate sets and HT
// capabilities in the ic, and the flags word that a recorded rate_node_assoc_setup call carries.
// The tests set capabilities, node fields and channel width first and invoke a callback
// afterwards, because its result is worked out from those values. The chain flag cases skip the
// callbacks and call the flag function directly. Set-up attaches the radio before it keeps the
// callback table and clears the recorded calls, so a test sees its own calls rather than those of
// the attach.
class Rates : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
        dev().calls.clear();
        cb = dev().cb;
    }
    /* A table of n legacy entries (rate 2, 4, ...) followed by ht HT entries (MCS 0, 1, ...). */
    kel_hal_rate_table make_table(uint32_t count, uint32_t legacy, uint32_t ht)
    {
        // The claimed count is separate from the entries filled, so a table can announce more
        // rates than it holds. The loop also stops at KH_MAX_RATES, which keeps a large request
        // inside the array. Legacy entry i has rate 2 * (i + 1), so entry 35 is 72.
        kel_hal_rate_table rt{};
        rt.rate_count = count;
        for (uint32_t i = 0; i < legacy + ht && i < KH_MAX_RATES; i++) {
            rt.info[i].phy = i < legacy ? KH_PHY_OFDM : KH_PHY_HT;
            rt.info[i].dot11_rate = (uint8_t)(i < legacy ? 2 * (i + 1) : i - legacy);
        }
        return rt;
    }
    uint32_t last_assoc_flags()
    {
        // The flags are the third argument of the newest call. With no call at all the result is
        // all ones, so a missing call cannot pass for a node with flags 0.
        auto calls = dev().only("rate_node_assoc_setup");
        return calls.empty() ? 0xFFFFFFFF : (uint32_t)calls.back().args[2];
    }
    const kel_dev_callbacks* cb = nullptr;
};

TEST_F(Rates, AFortyEntryTableFillsThirtySixAndSaysSo)
{
    // The last check looks for a printed message, so the rate debug category has to be on before
    // the callback runs.
    enable_debug(IEEE80211_MSG_RATE);
    kel_hal_rate_table rt = make_table(40, 36, 0);
    cb->rate_setup(kr(), 0, 0, &rt);
    EXPECT_EQ(36, ic()->ic_sup_rates[IEEE80211_MODE_11A].rs_nrates);
    EXPECT_EQ(72, ic()->ic_sup_rates[IEEE80211_MODE_11A].rs_rates[35]);
    EXPECT_TRUE(dev().printed("rate table too small (40 > 36)"));
}

TEST_F(Rates, HtModesSplitLegacyAndHtEntriesInTableOrder)
{
    kel_hal_rate_table rt = make_table(12, 4, 8);
    // Entries 0 to 3 are legacy rates 2 to 8 and entries 4 to 11 are MCS 0 to 7. Each set is
    // therefore numbered from zero again, and HT slot 7 holds 7.
    cb->rate_setup(kr(), 6, 0, &rt);
    const ieee80211_rate_set& legacy = ic()->ic_sup_rates[IEEE80211_MODE_11NG_HT20];
    const ieee80211_rate_set& ht = ic()->ic_sup_ht_rates[IEEE80211_MODE_11NG_HT20];
    EXPECT_EQ((std::vector<uint8_t>{2, 4, 6, 8}), std::vector<uint8_t>(legacy.rs_rates, legacy.rs_rates + legacy.rs_nrates));
    EXPECT_EQ(8, ht.rs_nrates);
    EXPECT_EQ(7, ht.rs_rates[7]);
}

TEST_F(Rates, HalfAndQuarterKindsAndRefusedKindsAndModes)
{
    kel_hal_rate_table rt = make_table(3, 3, 0);
    // The third argument picks the set: 0 the normal one, 1 half rates, 2 quarter rates.
    cb->rate_setup(kr(), 0, 1, &rt);
    cb->rate_setup(kr(), 0, 2, &rt);
    EXPECT_EQ(3, ic()->ic_sup_half_rates.rs_nrates);
    EXPECT_EQ(3, ic()->ic_sup_quarter_rates.rs_nrates);
    ieee80211_rate_set before = ic()->ic_sup_rates[IEEE80211_MODE_11B];
    // Kind 3 has no set, and mode 12 is one past the twelve device modes (0 to 11). The copy taken
    // before these calls shows that the refused kind leaves the 11b set alone.
    cb->rate_setup(kr(), 1, 3, &rt);
    cb->rate_setup(kr(), 12, 0, &rt);
    EXPECT_EQ(0, std::memcmp(&before, &ic()->ic_sup_rates[IEEE80211_MODE_11B], sizeof(before)));
}

TEST(DeviceModeTable, MapsEachDeviceModeToThePhyModeOfTheSameBandAndWidth)
{
    // The index is the device mode and the value the phy mode. Comparing whole vectors also pins
    // the table at twelve entries, so adding a device mode means extending this list.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 0}),
              std::vector<uint8_t>(kel_devmode_to_phymode, kel_devmode_to_phymode + KEL_NUM_DEVICE_MODES));
}

/* ---- chain flags ---------------------------------------------------------------------- */

struct ChainCase {
    const char* desc;
    uint32_t txmask;
    bool cap30, cap31;
    uint8_t streams;
    uint16_t smps;          // HT capability bits 2-3
    bool vap_smps;          // the vap's SM power save is in force
    uint32_t wapi_limit;    // 0: WAPI off
    uint32_t expect;
};

// In the expected flags 0x1 stands for two chains and 0x200 for three, and they are decided
// separately: mask 7 with both capabilities gives 0x201, and losing capability 30 leaves 0x200.
// Power save field 0 clears both whatever the vap does, while field 1 clears them only when the
// vap has power save in force.
const ChainCase kChainCases[] = {
    {"one chain", 1, true, true, 3, 3, false, 0, 0x0},
    {"two chains, two streams", 3, true, false, 2, 3, false, 0, 0x1},
    {"three chains, three streams", 7, true, true, 3, 3, false, 0, 0x201},
    {"no capability 31: no three-chain flag", 7, true, false, 3, 3, false, 0, 0x1},
    {"no capability 30: no two-chain flag", 7, false, true, 3, 3, false, 0, 0x200},
    {"one-stream node", 7, true, true, 1, 3, false, 0, 0x0},
    {"static SM power save", 7, true, true, 3, 0, false, 0, 0x0},
    {"dynamic SM power save in force on the vap", 7, true, true, 3, 1, true, 0, 0x0},
    {"dynamic SM power save not in force", 7, true, true, 3, 1, false, 0, 0x201},
    {"SM power save field 2 keeps both", 7, true, true, 3, 2, true, 0, 0x201},
    {"WAPI caps the chains at capability 36", 7, true, true, 3, 3, false, 2, 0x1},
    {"invalid chain mask", 0, true, true, 3, 3, false, 0, 0x0},
};

class ChainFlags : public Rates, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainFlags, FromChainsStreamsAndSmPowerSave)
{
    const ChainCase& c = GetParam();
    // These are written after set-up has already attached the radio, so the function under test
    // must work from the table's current values.
    table().caps[25] = c.txmask;
    table().caps[30] = c.cap30;
    table().caps[31] = c.cap31;
    table().caps[36] = c.wapi_limit;
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    if (c.vap_smps)
        vap->iv_state_flags |= IEEE80211_VAP_SMPS;
    // Only a row with a limit turns WAPI on. There mask 7 offers three chains, the limit of 2 cuts
    // them to two, and 0x201 becomes 0x1.
    if (c.wapi_limit)
        vap->iv_state_flags |= IEEE80211_VAP_WAPI;
    ieee80211_node* ni = add_node(vap, 1);
    ni->ni_streams = c.streams;
    // The field sits in bits 2-3, so 3 becomes 0xC and 1 becomes 0x4.
    ni->ni_htcap = (uint16_t)(c.smps << 2);
    EXPECT_EQ(c.expect, kel_net80211_node_ht_flags(kr(), ni, vap));
    ieee80211_node_unref(ni);
}

// Test names may hold only letters, digits and underscores, so the descriptions cannot be used.
// The number is the row counted from zero: case6 is static SM power save.
INSTANTIATE_TEST_SUITE_P(Table, ChainFlags, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

/* ---- node and vap set-up ------------------------------------------------------------------ */

class NodeRates : public Rates {
protected:
    void SetUp() override
    {
        Rates::SetUp();
        vap = create_vap(IEEE80211_M_STA);
        ni = add_node(vap, 1);
        ni->ni_htcap = 0xC;   // SM power save off: no chain limit
    }
    void TearDown() override
    {
        // The reference from add_node is given back while the fixture is still up, so this has to
        // stay ahead of the base TearDown.
        ieee80211_node_unref(ni);
        Rates::TearDown();
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_node* ni = nullptr;
};

TEST_F(NodeRates, AnHtNodeAt40MhzGetsWidthGuardIntervalStbcAndUapsd)
{
    // Both the radio's width and the node's width are 1 here. One transmit chain keeps 0x1 and
    // 0x200 out of the sums below.
    kr()->cwm->cw_width = 1;
    ni->ni_flags |= IEEE80211_NODE_HT | 0x40;
    ni->ni_chwidth = 1;
    ni->ni_htcap |= 0x40 | 0x100;
    table().caps[25] = 1;
    cb->rate_notify(kr(), ni, 1);
    EXPECT_EQ(0x8u | 0x2 | 0x4 | 0x40 | 0x400, last_assoc_flags());
    EXPECT_EQ(0x8 | 0x2 | 0x4 | 0x40 | 0x400, KEL_NODE(ni)->an->an_rate_flags);
    // Only the radio's width changes, yet 0x2 and 0x4 both go: the capability bit 0x40 set above
    // is short guard interval at 40 MHz, which means nothing at 20.
    kr()->cwm->cw_width = 0;
    cb->rate_notify(kr(), ni, 1);
    EXPECT_EQ(0x8u | 0x40 | 0x400, last_assoc_flags()) << "no 40 MHz, and short GI only at 40";
}

TEST_F(NodeRates, AWepOrTkipNodeWithoutTheHtWithWepTkipOptionLosesHt)
{
    ni->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_WEPTKIP;
    ic()->ic_feature_flags &= ~(uint32_t)IEEE80211_FEAT_HT_WEP_TKIP;
    cb->rate_notify(kr(), ni, 1);
    // The mask keeps two flags, HT (0x8) and WEP/TKIP (0x100). Only the second may remain, and the
    // node is marked as barred from HT.
    EXPECT_EQ(0x100u, last_assoc_flags() & 0x108);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_NOHT);
}

TEST_F(NodeRates, WithTheOptionAnAggregatingPeerGetsItsDelimiters)
{
    ni->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_WEPTKIP | IEEE80211_NODE_WEPTKIPAGGR;
    ni->ni_maker_rxdelim = 6;
    ic()->ic_feature_flags |= IEEE80211_FEAT_HT_WEP_TKIP;
    ic()->ic_cryptocaps |= 0x2;
    cb->rate_notify(kr(), ni, 1);
    EXPECT_EQ(0x108u, last_assoc_flags() & 0x108);
    EXPECT_FALSE(ni->ni_flags & IEEE80211_NODE_NOHT);
    ASSERT_EQ(1u, dev().count("set_weptkip_rxdelim"));
    EXPECT_EQ(6u, dev().only("set_weptkip_rxdelim")[0].args[1]);
    // The option and the peer's aggregation flag stay set, so the missing hardware capability
    // alone brings the bar on HT back.
    ic()->ic_cryptocaps &= ~0x2;
    cb->rate_notify(kr(), ni, 1);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_NOHT) << "no hardware support: no aggregation";
}

// The peer's HT Capabilities reach the device as its largest A-MPDU, one
// byte short of the power of two, and its spacing in microseconds.
TEST_F(NodeRates, ThePeersAmpduLimitsReachTheDevice)
{
    const struct {
        uint32_t maxampdu;
        uint8_t density;
        uint32_t len;
    } cases[] = {{8192, 8, 8191}, {16384, 0, 16383}, {65536, 16, 65535}};
    for (const auto& c : cases) {
        ni->ni_maxampdu = c.maxampdu;
        ni->ni_mpdudensity = c.density;
        ic()->ic_set_ampdu_params(ni);
        // The list holds the calls of the earlier rounds too, so each round looks at the last
        // entry.
        const auto calls = dev().only("set_ampdu_params");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ((uintptr_t)KEL_NODE(ni)->an, calls.back().args[0]);
        EXPECT_EQ(c.len, calls.back().args[1]) << c.maxampdu;
        EXPECT_EQ(c.density, calls.back().args[2]);
    }
}

TEST_F(NodeRates, AStationVapsBssNodeTakesHtAndItsChainFlags)
{
    ieee80211_node* bss = give_bss_node(vap);
    bss->ni_flags |= IEEE80211_NODE_HT;
    bss->ni_streams = 3;
    bss->ni_htcap = 0xC;
    bss->ni_chwidth = 1;
    kr()->cwm->cw_width = 1;
    // No guard interval flag is expected, since 0xC holds only the power save field. The chain
    // flags 0x201 rest on the fixture's default capabilities.
    cb->rate_vap_update(kr(), vap, 0);
    EXPECT_EQ(0x8u | 0x201 | 0x2, last_assoc_flags());
}

TEST_F(Rates, AnAccessPointRedoesItsStationsAndTakesItsChannelsWidth)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_node* bss = give_bss_node(ap);
    // The test gives the BSS node no width of its own, so the 0x2 expected at the end has to come
    // from this HT40 channel.
    ap->iv_bsschan = chan(2437, kChanNgHt40Plus);
    ieee80211_node* sta = add_node(ap, 9);
    sta->ni_associd = 0xC000 | 1;
    kr()->cwm->cw_width = 1;
    dev().calls.clear();
    cb->rate_vap_update(kr(), ap, 0);
    auto calls = dev().only("rate_node_assoc_setup");
    // Released before the ASSERT, which leaves the function when it fails and would skip the
    // release.
    ieee80211_node_unref(sta);
    ASSERT_EQ(2u, calls.size());
    // Order matters here: the associated station is redone first and the BSS node last.
    EXPECT_EQ((uint64_t)(uintptr_t)KEL_NODE(sta)->an, calls[0].args[0]);
    EXPECT_EQ((uint64_t)(uintptr_t)KEL_NODE(bss)->an, calls[1].args[0]);
    EXPECT_EQ(0x8u | 0x200 | 0x1 | 0x2, (uint32_t)calls[1].args[2]);
}

/* ---- STBC and LDPC ---------------------------------------------------------------------------- */

TEST_F(Rates, ReceiveStbcComesFromHardwareCapability58)
{
    ic()->ic_htcap = 0x1042;
    cb->stbc_change(kr(), 1, 0);
    EXPECT_EQ(0x1042, ic()->ic_htcap) << "capability 58 unanswered: no bits";
    // The value 2 is a stream count that goes into bits 8-9 of the HT capabilities: 2 << 8 is
    // 0x200, and 0x1042 becomes 0x1242.
    table().hal_caps[58] = {KH_CAP_YES, 2};
    cb->stbc_change(kr(), 1, 0);
    EXPECT_EQ(0x1242, ic()->ic_htcap);
    // The last argument picks the direction. With 1 the transmit bit 0x80 is added, and the later
    // call with 0, 0 clears only the receive bits: 0x12C2 less 0x200 is 0x10C2.
    cb->stbc_change(kr(), 1, 1);
    EXPECT_EQ(0x12C2, ic()->ic_htcap);
    cb->stbc_change(kr(), 0, 0);
    EXPECT_EQ(0x10C2, ic()->ic_htcap);
}

TEST_F(Rates, LdpcNeedsHardwareCapability99)
{
    ic()->ic_htcap = 0;
    cb->ldpc_change(kr(), 1);
    EXPECT_EQ(0, ic()->ic_htcap);
    // The same request as before now succeeds, setting bit 0, so the capability alone made the
    // difference.
    table().hal_caps[99] = {KH_CAP_YES, 1};
    cb->ldpc_change(kr(), 1);
    EXPECT_EQ(1, ic()->ic_htcap);
    cb->ldpc_change(kr(), 0);
    EXPECT_EQ(0, ic()->ic_htcap);
}

}  // namespace
}  // namespace adapter_test
