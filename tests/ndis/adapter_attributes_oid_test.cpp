// The adapter's extended-station attributes by OID (0x0E040204) through the
// host: the record with its pointer fields (kernel addresses) zeroed, the
// four pair lists behind it back to back; a buffer of any other size gets
// the total and nothing written; refused without the virtual-station
// feature.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_attributes.h"
#include "ndis/mp_oid_ids.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// Asks the OID through the host and holds the answer against a record that StaBuildAttributes
// makes directly for the same adapter, so the expected size, counts and lists come from the
// builder and not from fixed numbers. Wrong lengths are tried before the exact one, then the bytes
// behind the record are compared list by list. The second test switches the feature off and
// expects a refusal.
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kNotSupported = (NDIS_STATUS)0xC00000BB;

class AdapterAttributes : public OidTest {
protected:
    // The length is given apart from the vector, so a caller can claim fewer bytes than it holds.
    // Both byte counts are handed back whatever the status, since the failing queries are judged
    // by them too.
    NDIS_STATUS ask(std::vector<uint8_t>& b, ULONG length, ULONG* written, ULONG* needed)
    {
        NDIS_OID_REQUEST r = query(OID_DOT11_PREFERRED_MAC, b.data(), length);
        const NDIS_STATUS s = host_->oid_request(adapter_, &r);
        *written = r.DATA.QUERY_INFORMATION.BytesWritten;
        *needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        return s;
    }
};

TEST_F(AdapterAttributes, TheRecordComesWithoutItsPointersAndThePairListsBehindIt)
{
    // Must be set before the query: with 0 the same OID is refused, as the last test shows.
    a_->FeatureF5 = 1;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES built;
    std::memset(&built, 0, sizeof built);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaBuildAttributes(a_, &built));
    const auto* x = (const STA_EXTSTA_ATTRIBUTES*)built.ExtStaAttributes;
    const struct {
        ULONG count;
        const STA_AUTH_CIPHER_PAIR* pairs;
    } lists[] = {{x->uInfraNumSupportedUcastAlgoPairs, x->pInfraSupportedUcastAlgoPairs},
                 {x->uInfraNumSupportedMcastAlgoPairs, x->pInfraSupportedMcastAlgoPairs},
                 {x->uAdhocNumSupportedUcastAlgoPairs, x->pAdhocSupportedUcastAlgoPairs},
                 {x->uAdhocNumSupportedMcastAlgoPairs, x->pAdhocSupportedMcastAlgoPairs}};
    ULONG total = sizeof(STA_EXTSTA_ATTRIBUTES);
    // Each pair takes 8 bytes: counts of 2, 3, 1 and 1 would add 56 to the record's size.
    for (const auto& l : lists)
        total += 8 * l.count;
    ASSERT_GT(total, sizeof(STA_EXTSTA_ATTRIBUTES)) << "the station has pairs to list";

    ULONG written = 0, needed = 0;
    for (ULONG length : {0u, total - 1, total + 1}) {
        // The vector holds total + 1 bytes for each claimed length, so a write beyond a short
        // claim shows up as a changed 0xEE instead of running off the end.
        std::vector<uint8_t> b(total + 1, 0xEE);
        EXPECT_EQ(kOverflow, ask(b, length, &written, &needed)) << length;
        EXPECT_EQ(total, needed) << length;
        EXPECT_EQ(0u, written) << length;
        EXPECT_EQ(std::vector<uint8_t>(total + 1, 0xEE), b) << length << ": nothing written";
    }

    std::vector<uint8_t> b(total, 0xEE);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, ask(b, total, &written, &needed));
    EXPECT_EQ(total, written);
    STA_EXTSTA_ATTRIBUTES got;
    std::memcpy(&got, b.data(), sizeof got);
    EXPECT_EQ(nullptr, got.pSupportedCountryOrRegionStrings);
    EXPECT_EQ(nullptr, got.pInfraSupportedUcastAlgoPairs);
    EXPECT_EQ(nullptr, got.pInfraSupportedMcastAlgoPairs);
    EXPECT_EQ(nullptr, got.pAdhocSupportedUcastAlgoPairs);
    EXPECT_EQ(nullptr, got.pAdhocSupportedMcastAlgoPairs);
    EXPECT_EQ(nullptr, got.pInfraSupportedMcastMgmtAlgoPairs);
    // The values beside the pointers as built.
    EXPECT_EQ(x->uScanSSIDListSize, got.uScanSSIDListSize);
    EXPECT_EQ(x->uPMKIDCacheSize, got.uPMKIDCacheSize);
    EXPECT_EQ(x->uInfraNumSupportedUcastAlgoPairs, got.uInfraNumSupportedUcastAlgoPairs);
    EXPECT_EQ(x->uAdhocNumSupportedMcastAlgoPairs, got.uAdhocNumSupportedMcastAlgoPairs);
    EXPECT_EQ(x->bMFPCapable, got.bMFPCapable);
    // The lists have no offsets in the record: a reader finds each by adding up the counts before
    // it, in this order. An empty list moves nothing, so the next starts at the same place.
    size_t at = sizeof(STA_EXTSTA_ATTRIBUTES);
    for (const auto& l : lists) {
        EXPECT_EQ(0, std::memcmp(b.data() + at, l.pairs, 8 * l.count)) << "the list at " << at;
        at += 8 * l.count;
    }
    // Comes last because x and the lists point to what built refers to, and the comparisons above
    // still read them.
    StaFreeAttributes(a_, &built);
}

TEST_F(AdapterAttributes, WithoutTheVirtualStationFeatureTheOidIsNotSupported)
{
    a_->FeatureF5 = 0;
    std::vector<uint8_t> b(1024, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(kNotSupported, ask(b, (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(0u, written);
}

}  // namespace
}  // namespace ndis_test
