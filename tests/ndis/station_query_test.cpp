// The station attributes and their pair lists, and the query handlers of the
// station, security and PHY attribute OIDs: counts and bytes, short buffers,
// the answers that depend on the NDIS version, the PHY type and the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_attributes.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oid_station.h"
#include "ndis/port_oids.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// Checks query handlers on a port brought up by the fixture, along two paths: call() runs a
// handler directly with a chosen length, and query_oid() sends a request through the host so that
// dispatch and its length checks take part. Both return the same status and two counts. The tests
// steer the answers by writing adapter, port, radio and vap fields by hand, then read the reply as
// raw bytes at fixed offsets. Much of that state is shared with teardown, so tests that bend the
// PHY tables or the BSS channel put the old values back. The parameterised suites build on the
// same fixture, one table row per run.
constexpr uint32_t kWep = 0, kAes = 2, kTkip = 4, kWapi = 6;
// A partial answer: the handlers below that give it still fill in needed, and the list handlers
// also write their counts.
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;

// The member order matters, because call() and query_oid() fill this by position: status, then
// written, then needed.
struct Got {
    NDIS_STATUS status;
    ULONG written, needed;
};

// Holds the common starting state: one adapter in a_, its first port in port_, and a cipher table
// of WEP, TKIP and AES.
class StationQueries : public OidTest {
protected:
    void SetUp() override
    {
        // Names MiniportTest rather than the direct base, so that the cipher table can be filled
        // before bring_up() runs here.
        MiniportTest::SetUp();
        // Bring-up sees five cipher values; the narrower set for the tests is put in place after
        // it.
        table().ciphers = {kWep, 1, kAes, 3, kTkip};
        a_ = bring_up();
        port_ = a_->PortList[0];
        // The pair counts expected below (21 and 27, or 5 and 5 for ad hoc) rest on this set, so
        // changing it here shifts several tests.
        table().ciphers = {kWep, kTkip, kAes};
        // Drops the calls recorded during bring-up, so that a later count() covers the test's own
        // requests.
        mp().calls.clear();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // Templated so that any handler with the port, buffer, length and two count pointers fits. The
    // length is separate from the vector's size, which lets a test claim a shorter buffer than it
    // owns.
    template <typename H>
    Got call(H handler, std::vector<uint8_t>& b, ULONG length)
    {
        // 99 is a marker: a count the handler leaves alone comes back as 99, so an expected 0
        // proves that the handler stored it.
        ULONG written = 99, needed = 99;
        const NDIS_STATUS s = handler(port_, b.data(), length, &written, &needed);
        return {s, written, needed};
    }
    // The length sent is the vector's full size, so a short buffer is tested by passing a shorter
    // vector.
    Got query_oid(ULONG oid, std::vector<uint8_t>& b)
    {
        NDIS_OID_REQUEST r = query(oid, b.data(), (ULONG)b.size());
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        return {s, r.DATA.QUERY_INFORMATION.BytesWritten, r.DATA.QUERY_INFORMATION.BytesNeeded};
    }
    // The offset is in bytes, not words. In a list reply with an object header, 4 is the entries
    // present, 8 the total and 12 the first entry.
    static ULONG u32(const std::vector<uint8_t>& b, size_t off) { return Dot11U32(b.data(), (ULONG)off); }
};

/* ---- pair lists and attributes --------------------------------------------------------------------- */

struct PairCase {
    std::set<uint32_t> ciphers;
    bool ft;
    ULONG bss_type;
    // Expected totals for the unicast and the multicast list of the same cipher set.
    ULONG unicast, multicast;
};

class PairCounts : public StationQueries, public ::testing::WithParamInterface<PairCase> {};

// A pair reply is a 12-byte head followed by 8-byte entries, the authentication algorithm first
// and the cipher 4 bytes later. With 21 pairs the reply is 12 + 8 x 21 = 180 bytes.
TEST_P(PairCounts, FollowTheCiphersTheBssTypeAndFastTransition)
{
    const PairCase& c = GetParam();
    table().ciphers = c.ciphers;
    radio()->ic_mobility_domain = c.ft;
    // Written straight into the station's configuration, so the list is seen to follow this field
    // at query time; 1 is infrastructure and 2 is ad hoc.
    StaOf(port_)->Config.DesiredBssType = c.bss_type;
    // Room for 40 pairs, more than the largest row's 31, so that both counts agree and no row
    // overflows.
    std::vector<uint8_t> b(12 + 8 * 40, 0);
    Got g = query_oid(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(c.unicast, u32(b, 4));
    EXPECT_EQ(c.unicast, u32(b, 8));
    EXPECT_EQ(12 + 8 * c.unicast, g.written);
    EXPECT_EQ(1u, u32(b, 12)) << "open first";
    EXPECT_EQ(0u, u32(b, 16)) << "with no cipher";
    bool shared = false;
    // Scans the first word of each entry for algorithm 2, shared key authentication.
    for (ULONG i = 0; i < u32(b, 4); i++)
        shared |= u32(b, 12 + 8 * i) == 2;
    // Shared key needs WEP among the ciphers and an infrastructure network. The ad hoc rows have
    // WEP too and must still come out without it.
    EXPECT_EQ(c.ciphers.count(kWep) && c.bss_type == 1, shared);
    g = query_oid(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(c.multicast, u32(b, 8));
    // Puts infrastructure back, the type the port had after bring-up.
    StaOf(port_)->Config.DesiredBssType = 1;
}

const std::set<uint32_t> kAll = {kWep, kTkip, kAes};
// Fast transition adds four pairs to each infrastructure list (21 to 25, 27 to 31) and nothing to
// the ad hoc ones. The last two rows drop WEP, and there the multicast list becomes shorter than
// the unicast one.
INSTANTIATE_TEST_SUITE_P(Table, PairCounts,
                         ::testing::Values(PairCase{kAll, false, 1, 21, 27}, PairCase{kAll, true, 1, 25, 31},
                                           PairCase{kAll, false, 2, 5, 5}, PairCase{kAll, true, 2, 5, 5},
                                           PairCase{{kTkip, kAes}, false, 1, 15, 11},
                                           PairCase{{kAes, kWapi}, false, 1, 9, 7}));

// Twelve bytes hold the head and no entry, so the reply has 0 entries present, 21 in total, and
// asks for 12 + 168 = 180 bytes.
TEST_F(StationQueries, AShortPairQueryGivesTheTotalOnly)
{
    std::vector<uint8_t> b(12, 0);
    const Got g = call(MpQueryUnicastPairs, b, 12);
    EXPECT_EQ(kOverflow, g.status);
    EXPECT_EQ(0u, u32(b, 4));
    EXPECT_EQ(21u, u32(b, 8));
    EXPECT_EQ(12u, g.written);
    EXPECT_EQ(12u + 8 * 21, g.needed);
}

// Both rounds use the same adapter and change just the host's version, so the attributes must be
// built afresh and freed within the round.
TEST_F(StationQueries, ExtStaAttributesByNdisVersion)
{
    for (ULONG version : {kNdis620, kNdis630}) {
        host_->set_ndis_version(version);
        table().caps[38] = 1;
        // Zeroed so that the pointers start out null before the builders fill them.
        NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attrs{};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, StaBuildAttributes(a_, &attrs));
        const auto* x = (const STA_EXTSTA_ATTRIBUTES*)attrs.ExtStaAttributes;
        ASSERT_NE(nullptr, x);
        const bool v630 = version == kNdis630;
        EXPECT_EQ(v630 ? 3 : 1, x->Header.Revision);
        EXPECT_EQ(152, x->Header.Size) << "152 bytes in both revisions";
        EXPECT_EQ(20u, x->uScanSSIDListSize);
        EXPECT_EQ(4u, x->uDefaultKeyTableSize);
        EXPECT_EQ(13u, x->uWEPKeyValueMaxLength);
        EXPECT_EQ(1, x->bSafeModeImplemented);
        // The same four totals as the pair table's rows for WEP, TKIP and AES without fast
        // transition: one build carries the infrastructure and the ad hoc lists together.
        EXPECT_EQ(21u, x->uInfraNumSupportedUcastAlgoPairs);
        EXPECT_EQ(27u, x->uInfraNumSupportedMcastAlgoPairs);
        EXPECT_EQ(5u, x->uAdhocNumSupportedUcastAlgoPairs);
        EXPECT_EQ(5u, x->uAdhocNumSupportedMcastAlgoPairs);
        ASSERT_NE(nullptr, x->pInfraSupportedUcastAlgoPairs);
        EXPECT_EQ(7u, x->pInfraSupportedUcastAlgoPairs[20].AuthAlgoId) << "RSNA-PSK with CCMP last";
        // From here the fields follow the revision: at NDIS 6.20 they must read zero, although the
        // structure has room for them.
        EXPECT_EQ(v630 ? 1 : 0, x->bAutoPowerSaveMode);
        EXPECT_EQ(v630 ? 128u : 0u, x->uMaxNetworkOffloadListSize);
        EXPECT_EQ(v630 ? 1 : 0, x->bMFPCapable);
        EXPECT_EQ(v630 ? 4u : 0u, x->uInfraNumSupportedMcastMgmtAlgoPairs);
        // The pair lists depend on this field, and one build produces lists for both network
        // types, so it must end with the type it started with.
        EXPECT_EQ(STA_BSS_TYPE_INFRASTRUCTURE, StaOf(port_)->Config.DesiredBssType) << "restored";
        StaFreeAttributes(a_, &attrs);
        EXPECT_EQ(nullptr, attrs.ExtStaAttributes);

        // Reuses attrs after the station part was freed; the two builders fill different pointers
        // and have their own free functions.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, MpBuildVWifiAttributes(a_, &attrs));
        // Read as raw bytes: the outer header's size is at 2, the number of combinations at 4, and
        // the first combination starts at 8 with its own header, which puts its revision at 9 and
        // its size at 10.
        const auto* v = (const UCHAR*)attrs.VWiFiAttributes;
        EXPECT_EQ(24, v[2]);
        EXPECT_EQ(1u, Dot11U32(v, 4));
        EXPECT_EQ(v630 ? 3 : 2, v[9]) << "the combination's revision";
        EXPECT_EQ(v630 ? 24 : 20, v[10]);
        EXPECT_EQ(1u, Dot11U32(v, 12)) << "infrastructure";
        EXPECT_EQ(1u, Dot11U32(v, 20)) << "soft AP";
        MpFreeVWifiAttributes(a_, &attrs);
    }
}

// A build that runs out of memory half way keeps its record attached, which makes the free
// function the caller's duty on failure as well as on success.
TEST_F(StationQueries, AFailedListLeavesTheBuiltOnesToTheFree)
{
    // Lets two allocations with this tag succeed and fails the third, so there is something built
    // to clean up.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("RtlS"), 3);
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attrs{};
    EXPECT_EQ(NDIS_STATUS_RESOURCES, StaBuildAttributes(a_, &attrs));
    ASSERT_NE(nullptr, attrs.ExtStaAttributes);
    // The failing path must put the network type back too, or the station would go on with the ad
    // hoc type.
    EXPECT_EQ(STA_BSS_TYPE_INFRASTRUCTURE, StaOf(port_)->Config.DesiredBssType);
    StaFreeAttributes(a_, &attrs);   // the teardown finds no leak
}

TEST_F(StationQueries, CapabilityAndRateMapping)
{
    std::vector<uint8_t> b(512, 0);
    Got g = query_oid(OID_DOT11_EXTSTA_CAPABILITY, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(44u, g.written);
    EXPECT_EQ(44, b[2]);
    // The key mapping table size comes from the hardware layer, so the test asks there instead of
    // fixing a number.
    EXPECT_EQ(HwGetKeyMappingTableSize(a_->Hw), u32(b, 24));
    EXPECT_EQ(3u, u32(b, 36));
    g = query_oid(OID_DOT11_DATA_RATE_MAPPING_TABLE, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    // 76 bytes are an 8-byte head and 17 entries of 4 bytes, which agrees with the count checked
    // next.
    EXPECT_EQ(76u, g.written);
    EXPECT_EQ(17u, u32(b, 4));
    // The last entry has index 16 and starts at 8 + 64 = 72; its first byte is 108, which is 54
    // Mbit/s in units of 500 kbit/s.
    EXPECT_EQ(108, b[8 + 4 * 16]);
}

/* ---- security and station values ----------------------------------------------------------------------- */

TEST_F(StationQueries, ShortBuffersAskTheirOwnFigures)
{
    // The handlers share no common rule for short buffers, so each figure is checked by itself; do
    // not fold them into one helper without keeping the differences.
    std::vector<uint8_t> b(64, 0);
    Got g = call(MpQueryUnicastCiphers, b, 12);
    EXPECT_EQ(kOverflow, g.status);
    EXPECT_EQ(20u, g.needed) << "the unicast cipher list asks for 20";
    g = call(MpQueryMulticastCiphers, b, 12);
    EXPECT_EQ(16u, g.needed) << "its multicast twin 16";
    // This list has an 8-byte head and 8-byte entries, so seven domains take 8 + 56 = 64 bytes.
    // Below the head, at 7 bytes, the handler asks for just one entry, 16 bytes.
    g = call(MpQueryRegDomainsSupport, b, 40);
    EXPECT_EQ(kOverflow, g.status);
    EXPECT_EQ(64u, g.needed);
    g = call(MpQueryRegDomainsSupport, b, 7);
    EXPECT_EQ(16u, g.needed);
    g = call(MpQueryRegDomainsSupport, b, 64);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(0x40u, u32(b, 60)) << "MKK last";
    // Sixteen bytes could hold the head and one 8-byte entry, yet the count is 0: the antennas are
    // listed in full or not at all. Two of them need 8 + 16 = 24 bytes.
    g = call(MpQuerySupportedTxAntenna, b, 16);
    EXPECT_EQ(kOverflow, g.status);
    EXPECT_EQ(0u, u32(b, 0));
    EXPECT_EQ(2u, u32(b, 4));
    EXPECT_EQ(24u, g.needed);
    g = call(MpQueryDiversitySelectionRx, b, 16);
    EXPECT_EQ(1u, u32(b, 0)) << "the diversity list counts its capacity";
    // With 24 bytes both entries fit. The second starts at 16 with its antenna number, and its
    // flag byte follows at 20.
    g = call(MpQuerySupportedRxAntenna, b, 24);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(2u, u32(b, 16));
    EXPECT_EQ(1, b[20]);
}

// Unlike the antenna list, this one fills what fits: 12 bytes hold the 8-byte head and one 4-byte
// type, while three types would need 20.
TEST_F(StationQueries, ThreePhysInTwelveBytes)
{
    // Set by hand so that the total is known whatever PHYs the adapter came up with.
    a_->PhyCount = 3;
    std::vector<uint8_t> b(12, 0);
    const Got g = call(MpQuerySupportedPhyTypes, b, 12);
    EXPECT_EQ(kOverflow, g.status);
    EXPECT_EQ(1u, u32(b, 0));
    EXPECT_EQ(3u, u32(b, 4));
    EXPECT_EQ(a_->PhyTypes[0], u32(b, 8));
    EXPECT_EQ(12u, g.written);
    EXPECT_EQ(20u, g.needed);
}

TEST_F(StationQueries, OperationModesByNdisVersion)
{
    struct {
        ULONG version;
        ULONG soft_ap;
        ULONG modes;
    } const rows[] = {{kNdis630, 0, 0x8000007C}, {kNdis620, 0, 0x8000000C}, {kNdis61, 0, 0x80000004},
                      {kNdis61, 1, 0x8000000C}};
    std::vector<uint8_t> b(24, 0);
    for (const auto& r : rows) {
        host_->set_ndis_version(r.version);
        port_->SoftApRole = r.soft_ap;
        const Got g = call(MpQueryOperationModeCapability, b, 24);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
        EXPECT_EQ(r.modes, u32(b, 20)) << std::hex << r.version;
        EXPECT_EQ(512u, u32(b, 16));
    }
    port_->SoftApRole = 0;
}

// The channel number and the frequency exclude each other: the PHY type decides which query is
// answered and which is refused as invalid data.
TEST_F(StationQueries, ChannelAndFrequencyFollowThePhyType)
{
    // The handlers reach a PHY type in two steps: the vap's desired mode picks a PHY index in
    // PhyOfPhyMode, and that index picks an entry of PhyTypes. Both steps are pinned below.
    const uint32_t mode = wlan_vap_get_desired_phymode(port_->Vap);
    // The mode indexes an array of MP_MAX_PHYS entries, so the test stops here before reading or
    // writing outside it.
    ASSERT_LT(mode, MP_MAX_PHYS);
    const ULONG phy = 0;
    const ULONG saved_phy = a_->PhyOfPhyMode[mode];
    a_->PhyOfPhyMode[mode] = phy;   // the desired mode served by PHY 0
    const ULONG saved = a_->PhyTypes[phy];
    std::vector<uint8_t> b(4, 0);
    a_->PhyTypes[phy] = 4;   // OFDM only
    EXPECT_EQ((NDIS_STATUS)0xC0010015, call(MpQueryCurrentChannel, b, 4).status);
    // Checks merely that the refusal is gone; the status itself may depend on the vap's current
    // channel, which this test does not set.
    EXPECT_NE((NDIS_STATUS)0xC0010015, call(MpQueryCurrentFrequency, b, 4).status) << "the frequency is answered";
    a_->PhyTypes[phy] = 6;   // ERP
    EXPECT_NE((NDIS_STATUS)0xC0010015, call(MpQueryCurrentChannel, b, 4).status);
    EXPECT_EQ((NDIS_STATUS)0xC0010015, call(MpQueryCurrentFrequency, b, 4).status);
    EXPECT_EQ(phy, MpGetDesiredPhyIndex(port_));
    a_->PhyTypes[phy] = saved;
    a_->PhyOfPhyMode[mode] = saved_phy;
}

// With any PHY desired the channel queries follow the PHY serving the BSS
// channel: an 802.11g channel is answered by number, an 802.11a one by
// frequency only; no BSS channel keeps the refusal. Four bytes are reported
// with every status.
TEST_F(StationQueries, WithAnyPhyDesiredTheBssChannelsPhyDecides)
{
    const uint32_t mode = wlan_vap_get_desired_phymode(port_->Vap);
    ASSERT_LT(mode, MP_MAX_PHYS);
    // The slots of the 11g and 11a modes are overwritten below. If the desired mode were one of
    // them, its "any" marker would be lost and the test would check the fixed-PHY path instead.
    ASSERT_NE(IEEE80211_MODE_11G, mode);
    ASSERT_NE(IEEE80211_MODE_11A, mode);
    ASSERT_GE(a_->PhyCount, 2u);
    const ULONG saved_desired = a_->PhyOfPhyMode[mode];
    const ULONG saved_g = a_->PhyOfPhyMode[IEEE80211_MODE_11G], saved_a = a_->PhyOfPhyMode[IEEE80211_MODE_11A];
    const ULONG saved_types[2] = {a_->PhyTypes[0], a_->PhyTypes[1]};
    // Kept because the rows point iv_bsschan at channels on this test's stack, which must not
    // outlive it.
    ieee80211_chan* saved_bss = port_->Vap->iv_bsschan;
    a_->PhyOfPhyMode[mode] = 0xFFFFFFFF;   // "any"
    a_->PhyOfPhyMode[IEEE80211_MODE_11G] = 0;
    a_->PhyTypes[0] = 6;   // ERP
    a_->PhyOfPhyMode[IEEE80211_MODE_11A] = 1;
    a_->PhyTypes[1] = 4;   // OFDM
    ieee80211_chan g{}, five{};
    g.ic_freq = 2437;
    g.ic_flags = IEEE80211_CHAN_G;
    g.ic_ieee = 6;
    five.ic_freq = 5180;
    five.ic_flags = IEEE80211_CHAN_A;
    five.ic_ieee = 36;
    struct {
        ieee80211_chan* bss;
        NDIS_STATUS channel, frequency;
        ULONG value;
    } const rows[] = {
        {&g, NDIS_STATUS_SUCCESS, (NDIS_STATUS)0xC0010015, 6},
        {&five, (NDIS_STATUS)0xC0010015, NDIS_STATUS_SUCCESS, 36},
        {IEEE80211_CHAN_ANYC, (NDIS_STATUS)0xC0010015, (NDIS_STATUS)0xC0010015, 0},
    };
    for (const auto& r : rows) {
        port_->Vap->iv_bsschan = r.bss;
        // A new zeroed buffer per row and per query, so that one row's answer cannot pass for the
        // next one's.
        std::vector<uint8_t> b(4, 0);
        Got c = call(MpQueryCurrentChannel, b, 4);
        EXPECT_EQ(r.channel, c.status) << r.value;
        EXPECT_EQ(4u, c.written);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(r.value, u32(b, 0));
        }
        std::vector<uint8_t> f(4, 0);
        Got q = call(MpQueryCurrentFrequency, f, 4);
        EXPECT_EQ(r.frequency, q.status) << r.value;
        if (q.status == NDIS_STATUS_SUCCESS) {
            // For the 802.11a channel the frequency query yields 36, the channel number, and not
            // the 5180 stored in ic_freq.
            EXPECT_EQ(r.value, u32(f, 0));
        }
    }
    port_->Vap->iv_bsschan = saved_bss;
    a_->PhyOfPhyMode[mode] = saved_desired;
    a_->PhyOfPhyMode[IEEE80211_MODE_11G] = saved_g;
    a_->PhyOfPhyMode[IEEE80211_MODE_11A] = saved_a;
    a_->PhyTypes[0] = saved_types[0];
    a_->PhyTypes[1] = saved_types[1];
}

TEST_F(StationQueries, TheCountryWaitsForARunningScan)
{
    std::vector<uint8_t> b(4, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0010004, call(MpQueryCountryString, b, 4).status) << "no 802.11d";
    radio()->ic_country_ie_mode = 1;
    // The old setting is read through vap parameter 17, while the change and the restore go
    // straight to the radio's field.
    const uint32_t saved = wlan_vap_param_get(port_->Vap, 17);
    radio()->ic_11d_setting = 1;
    // Flags is a shared word, so this bit alone is raised and later cleared with interlocked
    // operations, which leaves the other bits as they were.
    InterlockedOr(&a_->Flags, (LONG)(MP_ADAPTER_SCAN_RUNNING));
    Got g = call(MpQueryCountryString, b, 4);
    // The media-in-use status. The needed size of 3, the length of a country string, is reported
    // even though the query is refused.
    EXPECT_EQ((NDIS_STATUS)0xC0232001, g.status);
    EXPECT_EQ(3u, g.needed);
    InterlockedAnd(&a_->Flags, ~(LONG)(MP_ADAPTER_SCAN_RUNNING));
    g = call(MpQueryCountryString, b, 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(3u, g.written);
    radio()->ic_11d_setting = saved;
    radio()->ic_country_ie_mode = 0;
}

TEST_F(StationQueries, SafeModeIsReadInInitOnly)
{
    std::vector<uint8_t> b(4, 0);
    // The state is forced rather than reached by a real start. The refusal is the invalid device
    // state status, and the needed byte count is still given.
    port_->PortState = MP_PORT_STATE_OP;
    Got g = call(MpQuerySafeMode, b, 1);
    EXPECT_EQ((NDIS_STATUS)0xC0000184, g.status);
    EXPECT_EQ(1u, g.needed);
    port_->PortState = MP_PORT_STATE_INIT;
    // Vap parameter 18 backs the answer; setting it to 1 shows that the byte is read from there
    // and is not a constant.
    wlan_vap_param_set(port_->Vap, 18, 1);
    g = call(MpQuerySafeMode, b, 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(1, b[0]);
    wlan_vap_param_set(port_->Vap, 18, 0);
}

// This handler takes its input from the same buffer a query would fill: a 4-byte mode, here set
// through its lowest byte.
TEST_F(StationQueries, PmfModeIsCheckedThenKeptInTheRegistry)
{
    std::vector<uint8_t> b(4, 0);
    b[0] = 3;
    Got g = call(MpQuerySetPmfMode, b, 4);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, g.status) << "mode 3 is no mode";
    EXPECT_EQ(0u, g.written);
    EXPECT_EQ(0u, g.needed) << "the length was right";
    EXPECT_EQ(nullptr, adapter_->parameter(u"PMFstatus")) << "nothing stored";
    b[0] = 2;
    g = call(MpQuerySetPmfMode, b, 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    // The accepted mode lands among the adapter's parameters under this name, and the earlier null
    // check shows that a refused mode gets no entry.
    const host::Parameter* p = adapter_->parameter(u"PMFstatus");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2u, p->integer);
    b[0] = 2;
    // The parameter handler fails in two ways: one byte ends in the general failure status, while
    // no byte at all is a length error.
    EXPECT_EQ((NDIS_STATUS)0xC0000001, call(MpQuerySetPmfParam, b, 1).status);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, call(MpQuerySetPmfParam, b, 0).status);
}

TEST_F(StationQueries, SecurityValuesComeBackThroughTheirQueries)
{
    // An algorithm list as the system sends it: type 0x80, revision 1, size 16, then one entry
    // present, one in total, and algorithm 7 at offset 12.
    std::vector<uint8_t> b = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
    NDIS_OID_REQUEST r = set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, b.data(), 16);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &r));
    // Cleared and enlarged, so that the bytes just sent cannot be mistaken for the reply.
    b.assign(64, 0);
    Got g = query_oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(16u, g.written);
    EXPECT_EQ(1u, u32(b, 4));
    EXPECT_EQ(7u, u32(b, 12)) << "RSNA-PSK as set";
    g = query_oid(OID_DOT11_DESIRED_BSS_TYPE, b);
    EXPECT_EQ(1u, u32(b, 0));
    g = query_oid(OID_DOT11_QOS_PARAMS, b);
    EXPECT_EQ(6u, g.written);
    // Starts at 9 so that the expected 0 must come from the handler.
    std::vector<uint8_t> one(1, 9);
    g = query_oid(OID_DOT11_EXCLUDE_UNENCRYPTED, one);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(0, one[0]);
    g = query_oid(OID_DOT11_PRIVACY_EXEMPTION_LIST, b);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(12u, g.written) << "no exemption";
    // The header's size stays 20 although 12 bytes are written: it gives the size of the record
    // type, not of this reply.
    EXPECT_EQ(20, b[2]);
}

}  // namespace
}  // namespace ndis_test

namespace ndis_test {
namespace {

// The answers that depend on the port's PHY type, one row per handler and type.
struct PhyCase {
    const char* name;
    // Handlers are called directly, so the request path's own length checks play no part in these
    // rows.
    NDIS_STATUS (*handler)(MP_PORT*, PVOID, ULONG, PULONG, PULONG);
    ULONG length;
    ULONG type;
    NDIS_STATUS status;
    // Checked on refusals too, where it is not the same for all handlers.
    ULONG written;
    ULONG value;   // the first 4 bytes (or the byte) on success
};

class PhyAnswers : public StationQueries, public ::testing::WithParamInterface<PhyCase> {};

// Makes PHY 0 serve the desired mode and gives it the row's type, then calls the handler once.
TEST_P(PhyAnswers, FollowTheDesiredPhyType)
{
    const PhyCase& c = GetParam();
    const uint32_t mode = wlan_vap_get_desired_phymode(port_->Vap);
    ASSERT_LT(mode, MP_MAX_PHYS);
    const ULONG saved_phy = a_->PhyOfPhyMode[mode], saved_type = a_->PhyTypes[0];
    a_->PhyOfPhyMode[mode] = 0;
    a_->PhyTypes[0] = c.type;
    // The handler is told c.length, but at least 4 bytes stand behind it, even for the one-byte
    // rows.
    std::vector<uint8_t> b(c.length < 4 ? 4 : c.length, 0);
    const Got g = call(c.handler, b, c.length);
    // The tables go back before the checks, so a failing row leaves nothing changed on the
    // adapter.
    a_->PhyOfPhyMode[mode] = saved_phy;
    a_->PhyTypes[0] = saved_type;
    EXPECT_EQ(c.status, g.status) << c.name << " type " << c.type;
    EXPECT_EQ(c.written, g.written) << c.name;
    if (c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(c.value, c.length == 1 ? b[0] : u32(b, 0)) << c.name;
    }
}

// Two different refusals: kNs is the not-supported status, kBad the invalid data status. Which one
// applies depends on the handler, not on the PHY type.
constexpr NDIS_STATUS kNs = (NDIS_STATUS)0xC00000BB, kBad = (NDIS_STATUS)0xC0010015;
// The 4-byte handlers report 4 bytes written even when they refuse, whereas the one-byte handlers
// and the frequency list report 0. The energy threshold of -65 travels as an unsigned word,
// 0xFFFFFFBF.
INSTANTIATE_TEST_SUITE_P(
    Table, PhyAnswers,
    ::testing::Values(PhyCase{"cca", MpQueryCcaMode, 4, 4, 0, 4, 4}, PhyCase{"cca", MpQueryCcaMode, 4, 7, kNs, 4, 0},
                      PhyCase{"current cca", MpQueryCurrentCcaMode, 4, 4, 0, 4, 4},
                      PhyCase{"current cca", MpQueryCurrentCcaMode, 4, 7, kNs, 4, 0},
                      PhyCase{"ed", MpQueryEdThreshold, 4, 6, 0, 4, (ULONG)-65},
                      PhyCase{"ed", MpQueryEdThreshold, 4, 4, kNs, 4, 0},
                      PhyCase{"bands", MpQueryFrequencyBands, 4, 4, 0, 4, 7},
                      PhyCase{"bands", MpQueryFrequencyBands, 4, 6, kBad, 4, 0},
                      PhyCase{"pbcc", MpQueryPbccOption, 1, 5, 0, 1, 0}, PhyCase{"pbcc", MpQueryPbccOption, 1, 4, kNs, 0, 0},
                      PhyCase{"erp", MpQueryErpOption, 1, 6, 0, 1, 0}, PhyCase{"erp", MpQueryErpOption, 1, 5, kNs, 0, 0},
                      PhyCase{"short slot", MpQueryShortSlotEnabled, 1, 7, kNs, 0, 0},
                      PhyCase{"ofdm list", MpQueryOfdmFrequencyList, 12, 6, kBad, 0, 0}));

TEST_F(StationQueries, OfdmFrequenciesAreListedOnce)
{
    const uint32_t mode = wlan_vap_get_desired_phymode(port_->Vap);
    ASSERT_LT(mode, MP_MAX_PHYS);
    const ULONG saved_phy = a_->PhyOfPhyMode[mode], saved_type = a_->PhyTypes[0];
    a_->PhyOfPhyMode[mode] = 0;
    a_->PhyTypes[0] = 4;
    ieee80211_radio* ic = radio();
    // The radio's channel table may hold several entries with the same frequency, so the expected
    // number is that of distinct frequencies, not ic_nchans.
    std::set<uint16_t> distinct;
    for (int32_t i = 0; i < ic->ic_nchans; i++)
        distinct.insert(ic->ic_channels[i].ic_freq);
    // An 8-byte head and room for 300 frequencies. This list has no object header: the entries
    // present are at 0 and the total at 4.
    std::vector<uint8_t> b(8 + 4 * 300, 0);
    Got g = call(MpQueryOfdmFrequencyList, b, (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(distinct.size(), u32(b, 4));
    EXPECT_EQ(distinct.size(), u32(b, 0));
    // A set drops repeats, so its size equals the reported count just when no frequency is listed
    // twice.
    std::set<ULONG> listed;
    for (ULONG i = 0; i < u32(b, 0); i++)
        listed.insert(u32(b, 8 + 4 * i));
    EXPECT_EQ(distinct.size(), listed.size()) << "each frequency once";
    // Room for the head and one frequency: the list is filled in part, and needed still covers the
    // whole of it.
    g = call(MpQueryOfdmFrequencyList, b, 12);
    EXPECT_EQ(1u, u32(b, 0));
    EXPECT_EQ(12u, g.written);
    EXPECT_EQ(distinct.size() * 4 + 8, g.needed);
    a_->PhyOfPhyMode[mode] = saved_phy;
    a_->PhyTypes[0] = saved_type;
}

TEST_F(StationQueries, DesiredPhyListWritesNoMoreThanTheBufferHolds)
{
    uint32_t modes[MP_MAX_PHYS];
    uint16_t count = 0;
    ASSERT_EQ(0, wlan_get_supported_phymodes(radio(), modes, &count, MP_MAX_PHYS));
    ASSERT_GE(count, 2u);
    // Makes all supported modes desired, so the list has at least two entries and the 16-byte call
    // below must cut it.
    ASSERT_EQ(0, wlan_set_desired_phymodes(port_->Vap, modes, count));
    std::vector<uint8_t> b(12 + 4 * 15, 0xEE);
    Got g = call(MpQueryDesiredPhyList, b, (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(count, u32(b, 8));
    EXPECT_EQ(count * 4u + 12, g.written);
    // The reply holds PHY ids, not modes, so the lowest mode is translated through PhyOfPhyMode
    // before comparing.
    EXPECT_EQ(a_->PhyOfPhyMode[*std::min_element(modes, modes + count)], u32(b, 12)) << "as PHY ids, lowest mode first";
    // Twenty bytes are owned but 16 announced: the head and one id fit, and the last four keep
    // 0xEE unless the handler writes too far.
    std::vector<uint8_t> small(16 + 4, 0xEE);
    g = call(MpQueryDesiredPhyList, small, 16);
    EXPECT_EQ((NDIS_STATUS)0x80000005, g.status);
    EXPECT_EQ(1u, u32(small, 4));
    EXPECT_EQ(0xEE, small[16]) << "nothing past the buffer";
    EXPECT_EQ(16u, g.written);
    EXPECT_EQ(count * 4u + 12, g.needed);
}

TEST_F(StationQueries, FixedAndParameterAnswers)
{
    std::vector<uint8_t> b(512, 0);
    Got g = call(MpQuerySupportedDataRates, b, 510);
    EXPECT_EQ(510u, g.written) << "both 255-byte arrays";
    EXPECT_EQ(0, std::memcmp(&b[0], &b[255], 255)) << "receive rates as transmit rates";
    // One byte short is a length error here and not an overflow, because this answer has one fixed
    // size and no useful part.
    g = call(MpQuerySupportedDataRates, b, 509);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, g.status);
    EXPECT_EQ(510u, g.needed);
    g = call(MpQueryOperationalRateSet, b, 132);
    EXPECT_EQ(132u, g.written);
    for (ULONG i = 0; i < u32(b, 0); i++)
        EXPECT_EQ(0, b[4 + i] & 0x80) << "no basic-rate bit";
    g = call(MpQuerySupportedCountryStrings, b, 12);
    EXPECT_EQ((NDIS_STATUS)0xC00000BB, g.status);
    // The refusal still leaves a filled header behind, with the size 16 in its low byte.
    EXPECT_EQ(16, b[2]);
    g = call(MpQueryCurrentOperationMode, b, 8);
    EXPECT_EQ(port_->OperationMode, u32(b, 4));
    g = call(MpQueryStationId, b, 6);
    EXPECT_EQ(0, std::memcmp(b.data(), port_->Vap->iv_myaddr, 6));
    // The threshold is set as vap parameter 8 and must come back unchanged through the query.
    wlan_vap_param_set(port_->Vap, 8, 1000);
    g = call(MpQueryRtsThreshold, b, 4);
    EXPECT_EQ(1000u, u32(b, 0));
    g = call(MpQueryMultiDomainEnabled, b, 0);
    EXPECT_EQ((NDIS_STATUS)0x80000005, g.status);
    EXPECT_EQ(1u, g.needed);
    g = call(MpQuerySupportedPowerLevels, b, 36);
    // One 4-byte count followed by one 4-byte word per power level.
    EXPECT_EQ(a_->PowerLevelCount * 4 + 4, g.written);
}

// The rows with a fixed or adapter answer reach their own handlers through
// the request path: the value, the bytes written, and the short buffer's
// status with the row's size.
struct FixedRow {
    const char* desc;
    // The size is both the exact number of bytes written and the figure asked for when the buffer
    // is short.
    ULONG oid, size, value;
};
const FixedRow kFixedRows[] = {
    {"no optional capability", OID_DOT11_OPTIONAL_CAPABILITY, 8, 0},
    {"no current optional capability", OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, 8, 0},
    {"not CF-pollable", OID_DOT11_CF_POLLABLE, 4, 0},
    {"short retry limit", OID_DOT11_SHORT_RETRY_LIMIT, 4, 13},
    {"long retry limit", OID_DOT11_LONG_RETRY_LIMIT, 4, 13},
    {"transmit lifetime", OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, 4, 512},
    {"receive lifetime", OID_DOT11_MAX_RECEIVE_LIFETIME, 4, 512},
    {"temperature type", OID_DOT11_TEMP_TYPE, 4, 1},
    {"the adapter's power level", OID_DOT11_CURRENT_TX_POWER_LEVEL, 4, 3},
};

TEST_F(StationQueries, FixedRowsAnswerThroughTheirHandlers)
{
    // Gives the last row a known value; that answer is read from the adapter and is not a
    // constant.
    a_->CurrentPowerLevel = 3;
    for (const FixedRow& row : kFixedRows) {
        SCOPED_TRACE(row.desc);
        std::vector<uint8_t> b(row.size, 0xEE);
        Got g = query_oid(row.oid, b);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
        EXPECT_EQ(row.size, g.written);
        EXPECT_EQ(row.value, u32(b, 0));
        // The last word is checked as well: in a 4-byte row it is the value itself, in an 8-byte
        // row the second word, which must have replaced the 0xEE filling with zero.
        EXPECT_EQ(row.size == 8 ? 0u : row.value, u32(b, row.size - 4)) << "every byte written";
        // One byte less than the row's size must be refused with the length status and the full
        // size as needed.
        std::vector<uint8_t> small(row.size - 1, 0);
        g = query_oid(row.oid, small);
        EXPECT_EQ((NDIS_STATUS)0xC0010014, g.status);
        EXPECT_EQ(row.size, g.needed);
    }
}

// What the station excluded comes back, counted against the room given.
TEST_F(StationQueries, ExcludedAddressesComeBackThroughTheirQuery)
{
    // A list head and two 6-byte addresses; the words at 4 and 8 both say two entries.
    std::vector<uint8_t> set(DOT11_LIST_HEAD + 12, 0);
    Dot11PutU32(set.data(), 4, 2);
    Dot11PutU32(set.data(), 8, 2);
    const uint8_t macs[12] = {0x02, 1, 2, 3, 4, 5, 0x02, 6, 7, 8, 9, 10};
    std::memcpy(&set[DOT11_LIST_HEAD], macs, sizeof macs);
    ULONG read = 0;
    // Stored through the station's configuration unit directly, so what follows tests the query
    // alone.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11SetExcludedMACAddressList(port_, set.data(), &read));

    std::vector<uint8_t> b(64, 0);
    // The 8 bytes after the head could take one address, but none is written: this list is given
    // whole or just as counts.
    Got g = call(MpQueryExcludedMacList, b, 20);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, g.status) << "room for one";
    EXPECT_EQ(0u, u32(b, 4));
    EXPECT_EQ(2u, u32(b, 8));
    EXPECT_EQ(DOT11_LIST_HEAD + 12, g.needed);
    g = call(MpQueryExcludedMacList, b, 64);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(2u, u32(b, 4));
    EXPECT_EQ(DOT11_LIST_HEAD + 12, g.written);
    EXPECT_EQ(0, std::memcmp(&b[DOT11_LIST_HEAD], macs, sizeof macs));
}

}  // namespace
}  // namespace ndis_test

namespace ndis_test {
namespace {

// Whether 802.11d is implemented follows the radio's country-element mode
// (radio feature 2) alone, whatever the enabled value says; the byte's
// length is checked before the handler.
TEST_F(StationQueries, MultiDomainImplementedFollowsTheRadio)
{
    struct Case {
        uint8_t country_ie_mode;
        uint32_t enabled;  // vap parameter 17
        UCHAR want;
    };
    // The two mixed rows are the ones that matter: they would fail if the answer were taken from
    // the enabled value.
    for (const Case& c : {Case{1, 0, 1}, Case{1, 1, 1}, Case{0, 1, 0}, Case{0, 0, 0}}) {
        radio()->ic_country_ie_mode = c.country_ie_mode;
        wlan_vap_param_set(port_->Vap, 17, c.enabled);
        std::vector<uint8_t> b(4, 0xEE);
        const Got g = query_oid(OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, b);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
        EXPECT_EQ(1u, g.written);
        EXPECT_EQ(c.want, b[0]) << "mode " << int(c.country_ie_mode) << " enabled " << c.enabled;
        EXPECT_EQ(0xEE, b[1]) << "one byte only";
    }
    // An empty buffer is refused with the length status here, whereas the enabled query called
    // directly above answers an empty buffer with an overflow.
    std::vector<uint8_t> none;
    const Got g = query_oid(OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, none);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, g.status) << "a fixed-length answer";
    EXPECT_EQ(1u, g.needed);
    EXPECT_EQ(0u, mp().count("MpQueryDot11MultiDomainCapabilityImplemented")) << "the driver's own handler answered";
}

}  // namespace
}  // namespace ndis_test
