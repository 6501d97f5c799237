// The AP-list configuration of a vap: defaults, the desired-BSSID and
// excluded-address lists with their capacities, the slot rules.
#include <cstring>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/scan/ieee80211_aplist_config.h"

namespace {

using umac_test::UmacTest;

using Addr = std::array<uint8_t, 6>;
constexpr Addr kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Addr kA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Addr kB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

class ApListConfig : public UmacTest {
protected:
    // The base SetUp and attach() run first because create_vap() builds on the radio they prepare.
    // cfg is borrowed from the vap: tests look through it but must not delete it.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        cfg = vap->iv_aplist_config;
    }
    // Packs the addresses into the contiguous six-byte rows the setter takes, with the count
    // passed separately. The buffer has 16 rows, more than the list's capacity of eight, so an
    // oversized list of nine reaches the setter intact. A list above 16 would overrun the buffer
    // here.
    int32_t set_desired(const std::vector<Addr>& list)
    {
        uint8_t buf[16][6] = {};
        for (size_t i = 0; i < list.size(); i++)
            memcpy(buf[i], list[i].data(), 6);
        return wlan_aplist_set_desired_bssidlist(vap, (uint16_t)list.size(), buf);
    }
    // Reads the list back through the public getter. The returned count sizes the vector, so an
    // empty list compares equal to an empty vector.
    std::vector<Addr> desired()
    {
        uint8_t buf[IEEE80211_DES_BSSID_MAX][6];
        uint32_t n = wlan_aplist_get_desired_bssidlist(vap, buf);
        std::vector<Addr> out(n);
        for (uint32_t i = 0; i < n; i++)
            memcpy(out[i].data(), buf[i], 6);
        return out;
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_aplist_config* cfg = nullptr;
};

TEST_F(ApListConfig, NewVapAcceptsAnyInfrastructureBssWithOffsetSixAndSixSecondBadApTime)
{
    ASSERT_NE(nullptr, cfg);
    EXPECT_EQ(std::vector<Addr>{kAny}, desired());
    EXPECT_EQ(1u, ieee80211_aplist_get_accept_any_bssid(cfg));
    EXPECT_EQ(1, ieee80211_aplist_get_desired_bsstype(cfg));
    EXPECT_EQ(0u, wlan_aplist_get_exc_macaddress_count(vap));
    EXPECT_EQ(0, cfg->ignore_all_macaddress);
    EXPECT_EQ(6, ieee80211_aplist_get_rssi_offset(cfg));
    // The timeout is held in milliseconds, so six seconds reads as 6000.
    EXPECT_EQ(6000u, cfg->bad_ap_timeout);
}

struct DesiredCase {
    const char* name;
    std::vector<Addr> list;
    uint32_t accept_any;
};

class DesiredList : public ApListConfig, public ::testing::WithParamInterface<DesiredCase> {};

TEST_P(DesiredList, BroadcastEntryAnywhereAcceptsAnyBssid)
{
    const DesiredCase& c = GetParam();
    ASSERT_EQ(0, set_desired(c.list));
    EXPECT_EQ(c.list, desired());
    EXPECT_EQ(c.list.size(), wlan_aplist_get_desired_bssid_count(vap));
    EXPECT_EQ(c.accept_any, ieee80211_aplist_get_accept_any_bssid(cfg));
}

// The empty list replaces the broadcast entry a new vap starts with, so the accept-any flag must
// drop to 0 rather than keep its default. Eight entries are the most the list takes, and repeated
// addresses are kept as given.
INSTANTIATE_TEST_SUITE_P(Lists, DesiredList,
                         ::testing::Values(DesiredCase{"one_address", {kA}, 0},
                                           DesiredCase{"address_then_broadcast", {kA, kAny}, 1},
                                           DesiredCase{"empty", {}, 0},
                                           DesiredCase{"eight", {kA, kB, kA, kB, kA, kB, kA, kB}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApListConfig, NineDesiredOrFiveExcludedAreRefusedAndTheOldListsStay)
{
    ASSERT_EQ(0, set_desired({kA}));
    // Nine broadcast entries make a late capacity check visible: had the setter scanned the list
    // before refusing it, the accept-any flag would have turned to 1 although kA is still the
    // stored list.
    EXPECT_EQ(IEEE80211_E_OVERFLOW, set_desired(std::vector<Addr>(9, kAny)));
    EXPECT_EQ(std::vector<Addr>{kA}, desired());
    EXPECT_EQ(0u, ieee80211_aplist_get_accept_any_bssid(cfg)) << "the refused list held the broadcast address";

    const uint8_t four[4][6] = {{1}, {2}, {3}, {4}};
    ASSERT_EQ(0, wlan_aplist_set_exc_macaddress_list(vap, 4, four));
    // Each row sets its first byte to 9 and leaves the rest zero. None matches a stored row, so
    // even a partial copy before the refusal would fail the memcmp below.
    const uint8_t five[5][6] = {{9}, {9}, {9}, {9}, {9}};
    EXPECT_EQ(IEEE80211_E_OVERFLOW, wlan_aplist_set_exc_macaddress_list(vap, 5, five));
    uint8_t out[IEEE80211_EXC_MACADDRESS_MAX][6];
    ASSERT_EQ(4u, wlan_aplist_get_exc_macaddress_list(vap, out));
    EXPECT_EQ(0, memcmp(four, out, sizeof(four)));
}

TEST_F(ApListConfig, IndexEqualToTheCountIsOutsideTheList)
{
    ASSERT_EQ(0, set_desired({kA, kB}));
    const uint8_t* p = nullptr;
    ASSERT_EQ(0, wlan_aplist_get_desired_bssid(vap, 1, &p));
    EXPECT_TRUE(ieee80211_addr_eq(kB.data(), p));
    // With two entries index 1 is the last valid one. Index 2 is still below the capacity of
    // eight, so the refusal shows that the bound is the current count.
    EXPECT_EQ(IEEE80211_E_OVERFLOW, wlan_aplist_get_desired_bssid(vap, 2, &p));

    const uint8_t one[1][6] = {{7, 7, 7, 7, 7, 7}};
    ASSERT_EQ(0, wlan_aplist_set_exc_macaddress_list(vap, 1, one));
    ASSERT_EQ(0, ieee80211_aplist_get_exc_macaddress(cfg, 0, &p));
    EXPECT_EQ(7, p[5]);
    EXPECT_EQ(IEEE80211_E_OVERFLOW, ieee80211_aplist_get_exc_macaddress(cfg, 1, &p));
}

TEST_F(ApListConfig, SettersStoreWithoutRangeTest)
{
    // 7 differs from the default of 1, so the read-back proves that the value was stored as given.
    EXPECT_EQ(0, wlan_aplist_set_desired_bsstype(vap, 7));
    EXPECT_EQ(7, ieee80211_aplist_get_desired_bsstype(cfg));
    EXPECT_EQ(0, wlan_aplist_set_ignore_all_macaddress(vap, 1));
    EXPECT_EQ(1, cfg->ignore_all_macaddress);
}

TEST_F(ApListConfig, SlotRulesAndAllocationFailure)
{
    // The create call gets a copy of the pointer. If it wrote to the occupied slot, only the copy
    // would change and the comparison with cfg would show it.
    ieee80211_aplist_config* slot = cfg;
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_aplist_config_create(&slot, ieee80211_ic_mem(ic()))) << "slot already used";
    EXPECT_EQ(cfg, slot);

    ieee80211_aplist_config* fresh = nullptr;
    // Makes the next allocation fail. The injection is cleared before the second create, which
    // needs a working allocator, and the slot must still be null for that create to be accepted.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(IEEE80211_E_NOMEM, ieee80211_aplist_config_create(&fresh, ieee80211_ic_mem(ic())));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, fresh);

    ASSERT_EQ(0, ieee80211_aplist_config_create(&fresh, ieee80211_ic_mem(ic())));
    // Deleting also nulls the caller's pointer. That is what makes the second delete see an empty
    // slot and return an error instead of freeing twice.
    EXPECT_EQ(0, ieee80211_aplist_config_delete(&fresh));
    EXPECT_EQ(nullptr, fresh);
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_aplist_config_delete(&fresh));
}

}  // namespace
