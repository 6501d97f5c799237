// The station's configuration OIDs behind their handlers: the BSS type, the
// excluded addresses and the current BSS, the unreachable threshold and
// the MLME time-out, the roam policy, IBSS parameters, PMKIDs, and the
// association elements that only go to their own BSSID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_station.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace ndis_test {
namespace {

// Lays out the OID's address list: a 4-byte object header, the entry count at 4 and again at 8,
// then six bytes per address from 12. One address ends at 18, so the buffer is padded to 20, the
// structure size given in the header; two addresses take 24 and need no padding.
std::vector<uint8_t> mac_list(std::vector<std::vector<uint8_t>> macs)
{
    std::vector<uint8_t> b(12 + 6 * macs.size(), 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    Dot11PutU32(b.data(), 4, (ULONG)macs.size());
    Dot11PutU32(b.data(), 8, (ULONG)macs.size());
    for (size_t i = 0; i < macs.size(); i++)
        std::copy(macs[i].begin(), macs[i].end(), b.begin() + 12 + 6 * (long)i);
    if (b.size() < 20)
        b.resize(20, 0);
    return b;
}

class StationConfig : public OidTest {
protected:
    ULONG mlme_timeout() { return port_->Vap->iv_mlme->im_default_timeout; }
};

// Type 3 (any) is stored as infrastructure, which the port already has. A pause would take the
// adapter's mutex and overwrite the last acquirer's name, so the planted "before" still being
// there shows that none took place.
TEST_F(StationConfig, AnyBssTypeIsInfrastructureAndAnUnchangedTypeDoesNotPause)
{
    ULONG type = 3, read = 0, needed = 0;
    a_->MutexLastAcquirer.Function = "before";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetDesiredBssType(port_, &type, 4, &read, &needed));
    EXPECT_EQ(STA_BSS_TYPE_INFRASTRUCTURE, StaOf(port_)->Config.DesiredBssType);
    EXPECT_EQ(std::string("before"), a_->MutexLastAcquirer.Function) << "no pause for the same type";
}

TEST_F(StationConfig, OneBroadcastAddressExcludesAll)
{
    ULONG read = 0, needed = 0;
    std::vector<uint8_t> b = mac_list({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetExcludedMacList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(1, StaOf(port_)->Config.ExcludeAll);
    // 12 + 6 = 18: the handler counts the bytes it used, not the padded 20 it was given.
    EXPECT_EQ(18u, read);
    b = mac_list({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 1, 2, 3, 4, 5}});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetExcludedMacList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(0, StaOf(port_)->Config.ExcludeAll) << "only a list of the broadcast address alone";
    EXPECT_EQ(2u, StaOf(port_)->Config.ExcludedMacCount);
    // Five addresses are too many. The refusal must leave the earlier list in place, so the count
    // stays at 2.
    b = mac_list({{1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 0, 0}});
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpSetExcludedMacList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(2u, StaOf(port_)->Config.ExcludedMacCount);
}

TEST_F(StationConfig, ExcludingTheCurrentBssLeavesItAtOnce)
{
    Beacon beacon;
    ieee80211_scan_entry* se = hear(port_->Vap, beacon, 40);
    ASSERT_NE(nullptr, se);
    // The connected state is built by hand, so the reference that goes with CurrentBss is taken by
    // hand too.
    wlan_scan_entry_reference_inc(se, "test", __LINE__);
    STA_PORT* sta = StaOf(port_);
    sta->Conn.CurrentBss = se;
    sta->Conn.ConnState = STA_CS_CONNECTING;
    sta->Conn.AssocState = STA_AS_JOINED;
    const size_t stops = kel_fake::umac_services().stop_bss.size();
    ULONG read = 0, needed = 0;
    std::vector<uint8_t> other(beacon.bssid, beacon.bssid + 6);
    // Flipping the lowest bit of the last byte gives an address that differs in one bit only, so a
    // comparison that skipped the last byte would wrongly leave the BSS.
    other[5] ^= 1;
    std::vector<uint8_t> b = mac_list({other});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetExcludedMacList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(se, sta->Conn.CurrentBss) << "another address leaves it";
    // The current BSSID is second in the list, so a check of the first entry alone would miss it.
    b = mac_list({other, std::vector<uint8_t>(beacon.bssid, beacon.bssid + 6)});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetExcludedMacList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(nullptr, sta->Conn.CurrentBss);
    EXPECT_EQ(STA_CS_IDLE, sta->Conn.ConnState);
    EXPECT_EQ(STA_AS_IDLE, sta->Conn.AssocState);
    EXPECT_EQ(stops + 1, kel_fake::umac_services().stop_bss.size()) << "the BSS stopped";
}

TEST_F(StationConfig, TheUnreachableThresholdSetsTheRoamMarginAndTheMlmeTimeout)
{
    // The roam threshold equals the given value below 6000 ms and is 2000 less from there on: 5999
    // stays 5999, 6000 gives 4000. The MLME time-out is the value kept within 5000 to 30000, so
    // 2000 gives 5000 and 40000 gives 30000.
    struct {
        ULONG ms, roam, mlme;
    } cases[] = {{2000, 2000, 5000}, {5999, 5999, 5999}, {6000, 4000, 6000}, {7000, 5000, 7000},
                 {40000, 38000, 30000}};
    for (const auto& c : cases) {
        ULONG v = c.ms, read = 0, needed = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetUnreachableThreshold(port_, &v, 4, &read, &needed));
        EXPECT_EQ(c.ms, StaOf(port_)->Config.UnreachableThreshold);
        EXPECT_EQ(c.roam, StaOf(port_)->Config.RoamUnreachableThreshold) << c.ms;
        EXPECT_EQ(c.mlme, mlme_timeout()) << c.ms;
    }
}

// The rows run against one port and build on each other: a refused value must leave what the row
// before stored, so 7 keeps 6 and 0xFFFFFFFF keeps 1. Zero is accepted and stored as 3.
TEST_F(StationConfig, TheRoamPolicyTakesOneToSix)
{
    struct {
        ULONG value;
        NDIS_STATUS status;
        ULONG stored;
    } cases[] = {{6, 0, 6}, {7, (NDIS_STATUS)0xC0010015, 6}, {0, 0, 3}, {1, 0, 1}, {0xFFFFFFFF, (NDIS_STATUS)0xC0010015, 1}};
    for (const auto& c : cases) {
        ULONG v = c.value, read = 0, needed = 0;
        EXPECT_EQ(c.status, MpSetStaPrivateMode(port_, &v, 4, &read, &needed)) << c.value;
        EXPECT_EQ(c.stored, StaOf(port_)->RoamPolicy) << c.value;
        std::vector<uint8_t> b(4, 0);
        ULONG written = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryStaPrivateWord(port_, b.data(), 4, &written, &needed));
        EXPECT_EQ(c.stored, Dot11U32(b.data(), 0));
    }
}

TEST_F(StationConfig, IbssParametersRoundTrip)
{
    // The 0xEE filling makes sure that the zero length read back was written by the query and not
    // left from the buffer.
    std::vector<uint8_t> b(16, 0xEE);
    ULONG written = 0, needed = 0, read = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryIbssParams(port_, b.data(), 16, &written, &needed));
    EXPECT_EQ(16u, written) << "no elements";
    EXPECT_EQ(16u, Dot11U32(b.data(), 8));
    EXPECT_EQ(0u, Dot11U32(b.data(), 12));
    // Join-only and two bytes of elements.
    std::vector<uint8_t> set(24, 0);
    set[0] = 0x80, set[1] = 1, set[2] = 16;
    set[4] = 1;
    // The elements are found through an offset (at 8) and a length (at 12). The length counts the
    // element's id and length bytes too, so two data bytes make 4, and 16 + 4 = 20 bytes are read
    // from the 24 given.
    Dot11PutU32(set.data(), 8, 16);
    Dot11PutU32(set.data(), 12, 4);
    set[16] = 221, set[17] = 2, set[18] = 0xAB, set[19] = 0xCD;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetIbssParams(port_, set.data(), 24, &read, &needed));
    EXPECT_EQ(20u, read);
    b.assign(32, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryIbssParams(port_, b.data(), 32, &written, &needed));
    EXPECT_EQ(20u, written);
    EXPECT_EQ(1, b[4]);
    EXPECT_EQ(4u, Dot11U32(b.data(), 12));
    EXPECT_EQ(0xAB, b[18]);
}

// The list has a 12-byte header and 28 bytes per entry. Four entries are refused after the header
// alone (12 bytes read), three are taken whole: 12 + 3 * 28 = 96.
TEST_F(StationConfig, FourPmkidsAreRefusedByTheProtocolLayer)
{
    std::vector<uint8_t> b(12 + 28 * 4, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 40;
    Dot11PutU32(b.data(), 4, 4);
    Dot11PutU32(b.data(), 8, 4);
    ULONG read = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpSetPmkidList(port_, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(12u, read);
    Dot11PutU32(b.data(), 4, 3);
    Dot11PutU32(b.data(), 8, 3);
    // An entry starts with the six-byte BSSID, so the first PMKID begins at 12 + 6 = 18. The query
    // must return the same byte at the same place.
    b[12 + 6] = 0x77;   // the first PMKID's first byte
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetPmkidList(port_, b.data(), 12 + 28 * 3, &read, &needed));
    EXPECT_EQ(96u, read);
    std::vector<uint8_t> q(12 + 28 * 3, 0);
    ULONG written = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryPmkidList(port_, q.data(), (ULONG)q.size(), &written, &needed));
    EXPECT_EQ(3u, Dot11U32(q.data(), 4));
    EXPECT_EQ(0x77, q[12 + 6]);
}

// Elements set through the association parameters are tied to one BSSID, while the private blob
// goes to any BSS. Both are appended by the same call, which returns the number of bytes written.
TEST_F(StationConfig, AssociationElementsGoOnlyToTheirBssid)
{
    std::vector<uint8_t> b(28, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    const UCHAR bssid[6] = {2, 0, 0, 0, 0, 7}, other[6] = {2, 0, 0, 0, 0, 8};
    std::memcpy(&b[4], bssid, 6);
    // The elements start at offset 20 and are 8 long, so they end exactly at the buffer's 28
    // bytes.
    Dot11PutU32(b.data(), 12, 20);
    Dot11PutU32(b.data(), 16, 8);
    for (int i = 0; i < 8; i++)
        b[20 + i] = (uint8_t)(0x40 + i);
    ULONG read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpSetAssociationParams(port_, b.data(), 28, &read, &needed));
    UCHAR out[64] = {};
    EXPECT_EQ(0u, StaAppendConfiguredAssocIes(port_, other, out, sizeof out)) << "another BSS";
    EXPECT_EQ(0u, StaAppendConfiguredAssocIes(port_, nullptr, out, sizeof out));
    ASSERT_EQ(8u, StaAppendConfiguredAssocIes(port_, bssid, out, sizeof out));
    EXPECT_EQ(0x40, out[0]);
    EXPECT_EQ(0u, StaAppendConfiguredAssocIes(port_, bssid, out, 8)) << "only strictly shorter than the room";

    // The private blob follows them, for any BSS.
    std::vector<uint8_t> blob(16, 0);
    // The blob has flags at 0, the data's offset at 4 and its length at 8; its four bytes start at
    // 12 and end with the 16-byte buffer.
    Dot11PutU32(blob.data(), 0, 1);
    Dot11PutU32(blob.data(), 4, 12);
    Dot11PutU32(blob.data(), 8, 4);
    blob[12] = 0x99;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpSetStaPrivate60(port_, blob.data(), 16, &read, &needed));
    // 8 bytes of elements and 4 of the blob make 12, so the blob's first byte lands at out[8]. For
    // the other BSSID only the blob's 4 remain.
    EXPECT_EQ(12u, StaAppendConfiguredAssocIes(port_, bssid, out, sizeof out));
    EXPECT_EQ(0x99, out[8]);
    EXPECT_EQ(4u, StaAppendConfiguredAssocIes(port_, other, out, sizeof out));

    // The reset request drops both (the blob carries flag bit 0).
    Sta11ResetRequest(port_);
    EXPECT_EQ(0u, StaAppendConfiguredAssocIes(port_, bssid, out, sizeof out));
}

// 0xFFFFFFF8 + 0x10 is 0x100000008, which 32 bits cut to 8. That would pass a plain comparison
// with the 28-byte or 16-byte buffer although the data lies far outside, so both handlers must
// check without letting the sum wrap.
TEST_F(StationConfig, DataPastTheBufferIsRefusedWithoutWrap)
{
    std::vector<uint8_t> b(28, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    Dot11PutU32(b.data(), 12, 0xFFFFFFF8);
    Dot11PutU32(b.data(), 16, 0x10);   // offset + length wraps to 8
    ULONG read = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC000009A, MpSetAssociationParams(port_, b.data(), 28, &read, &needed));
    std::vector<uint8_t> blob(16, 0);
    Dot11PutU32(blob.data(), 4, 0xFFFFFFF8);
    Dot11PutU32(blob.data(), 8, 0x10);
    EXPECT_EQ((NDIS_STATUS)0xC000009A, MpSetStaPrivate60(port_, blob.data(), 16, &read, &needed));
}

}  // namespace
}  // namespace ndis_test
