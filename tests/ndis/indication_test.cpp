// The station's connection indications: the association completion's two
// revisions with their variable parts, the pairing of starts and
// completions, and the disassociation.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

const uint8_t kBssid[6] = {0x0A, 0x4B, 0x45, 0, 0, 1};

// Copies four bytes instead of casting the pointer, so an offset need not be aligned. There is no
// bounds check: off + 4 must lie within the buffer, and the value is read in the host's byte
// order.
ULONG u32(const std::vector<uint8_t>& b, size_t off)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

class IndicationTest : public OidTest {
protected:
    void SetUp() override
    {
        // The base set-up must run first because the lines below use adapter_. Clearing the
        // indications at the end drops whatever bring-up caused, so the counts in the tests start
        // from zero.
        OidTest::SetUp();
        entry_ = kel_fake::make_scan_entry(kBssid, nullptr, {'k', 'e', 'l'});
        kel_fake::add_element(entry_, 0, {'k', 'e', 'l'});
        adapter_->clear_indications();
    }
    // Filters the recorded indications by status code and keeps their order. The result is a copy
    // made at the time of the call, so indications sent later need a new call.
    std::vector<host::StatusRecord> of(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& i : adapter_->indications())
            if (i.code == code)
                out.push_back(i);
        return out;
    }
    // A saved frame of the given length: a management header, then bytes i.
    void save(UCHAR** where, USHORT* length, USHORT size)
    {
        *where = (UCHAR*)kdl_os_mem_alloc_tracked(port_->MiniportAdapterHandle, size ? size : 1, kKelM,
                                                  NormalPoolPriority, __FILE__, __LINE__, 0);
        // Each byte equals its own offset, so a copied body shows where it was cut: a first byte
        // of 24 means that exactly 24 bytes were skipped.
        for (USHORT i = 0; i < size; i++)
            (*where)[i] = (UCHAR)i;
        *length = size;
    }
    STA_CONNECT_CONTEXT* ctx() { return StaConnectContext(port_); }
    kel_fake::FakeScanEntry entry_;
};

// One NDIS version with the record revision and fixed size expected for it. The size is also the
// offset at which the variable parts begin.
struct RevisionCase {
    ULONG ndis;
    UCHAR revision;
    ULONG size;
};

class AssociationCompletion : public IndicationTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(AssociationCompletion, LaysOutTheRevisionWithPhyListBeaconAndFrames)
{
    const RevisionCase& c = GetParam();
    host_->set_ndis_version(c.ndis);
    // With a 24-byte header, 30 saved bytes leave a request body of 6 and 28 leave a response body
    // of 4.
    save(&ctx()->SavedAssocReq, &ctx()->SavedAssocReqLength, 30);
    save(&ctx()->SavedAssocResp, &ctx()->SavedAssocRespLength, 28);
    // The completion is indicated only after a start, so this call has to come first.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaIndicateAssociationStart(port_, entry_.get()));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_SUCCESS));
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    const auto& b = done[0].buffer;
    const ULONG beacon = (ULONG)entry_.body.size();
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(c.revision, b[1]);
    EXPECT_EQ(c.size, (ULONG)(b[2] | b[3] << 8));
    EXPECT_EQ(0, std::memcmp(b.data() + 4, kBssid, 6));
    // The variable parts follow the fixed record without gaps: PHY list, beacon, request body,
    // response body. For size 96 the list is at 96, the beacon at 100, the request body at 100 +
    // beacon and the response body at 106 + beacon, which ends the record at 110 + beacon.
    EXPECT_EQ(c.size, u32(b, 64)) << "PHY list";
    EXPECT_EQ(4u, u32(b, 68));
    EXPECT_EQ(c.size + 4, u32(b, 36)) << "beacon";
    EXPECT_EQ(beacon, u32(b, 40));
    EXPECT_EQ(0, std::memcmp(b.data() + c.size + 4, entry_.body.data(), beacon));
    EXPECT_EQ(c.size + 4 + beacon, u32(b, 20)) << "request body";
    EXPECT_EQ(6u, u32(b, 24));
    EXPECT_EQ(24, b[u32(b, 20)]) << "the body starts behind the header";
    EXPECT_EQ(c.size + 4 + beacon + 6, u32(b, 28));
    EXPECT_EQ(4u, u32(b, 32));
    EXPECT_EQ(c.size + 4 + beacon + 10, done[0].size);
    EXPECT_EQ(2u, u32(b, 76)) << "DS unknown";
    EXPECT_EQ(nullptr, ctx()->SavedAssocReq) << "the copies are freed";
    EXPECT_EQ(nullptr, ctx()->SavedAssocResp);
}

// Revision 2 is 8 bytes longer than revision 1. The comeback time checked at offset 92 lies in
// that addition, so it needs the newer revision.
const RevisionCase kRevisions[] = {{kNdis630, 2, 96}, {kNdis620, 1, 88}};
INSTANTIATE_TEST_SUITE_P(Table, AssociationCompletion, ::testing::ValuesIn(kRevisions));

TEST_F(IndicationTest, RefusalThirtyCarriesTheComebackTime)
{
    port_->Vap->iv_assoc_comeback_time = 1234;
    StaIndicateAssociationStart(port_, entry_.get());
    StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_RESPONSE_STATUS + 30);
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    // The status is a base plus the refusal code: 0x30000 + 30 = 0x3001E.
    EXPECT_EQ(0x3001Eu, u32(done[0].buffer, 12));
    EXPECT_EQ(1234u, u32(done[0].buffer, 92));
    EXPECT_EQ(0u, u32(done[0].buffer, 52)) << "the algorithm goes with success only";
}

TEST_F(IndicationTest, FramesShorterThanTheHeaderCountAsNotSaved)
{
    // 10 is well below the 24-byte header, and 23 is the edge, one byte short of it.
    save(&ctx()->SavedAssocReq, &ctx()->SavedAssocReqLength, 10);
    save(&ctx()->SavedAssocResp, &ctx()->SavedAssocRespLength, 23);
    StaIndicateAssociationStart(port_, entry_.get());
    StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_SUCCESS);
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    // These are the offset and length of the request body, then of the response body. With all
    // four zero the record ends right after the beacon.
    for (size_t off : {20u, 24u, 28u, 32u})
        EXPECT_EQ(0u, u32(done[0].buffer, off)) << off;
    EXPECT_EQ(96u + 4 + entry_.body.size(), done[0].size);
}

TEST_F(IndicationTest, NoAssociationCompletionWithoutAStart)
{
    // No start is pending here, so the completion is dropped, whatever its status.
    StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_SYSTEM_ERROR);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).empty());
    StaIndicateAssociationStart(port_, entry_.get());
    StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_SUCCESS);
    StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_SUCCESS);
    EXPECT_EQ(1u, of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).size()) << "one completion per start";
    auto start = of(NDIS_STATUS_DOT11_ASSOCIATION_START);
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(56u, start[0].size);
}

TEST_F(IndicationTest, FailedAllocationIndicatesTheReducedRecordFromTheFallbackBuffer)
{
    StaIndicateAssociationStart(port_, entry_.get());
    // Armed only after the start, so that the completion alone meets the failure.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("RtlS"), true);
    // The call reports the shortage and still sends a record: the bare 96 bytes, with the status
    // kept and the beacon offset zero.
    EXPECT_EQ(NDIS_STATUS_RESOURCES, StaIndicateAssociationCompletion(port_, entry_.get(), STA_ASSOC_CANCELLED));
    plat::fail_allocations_with_tag(KEL_POOL_TAG("RtlS"), false);
    auto done = of(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(96u, done[0].size);
    EXPECT_EQ(5u, u32(done[0].buffer, 12));
    EXPECT_EQ(0u, u32(done[0].buffer, 36));
}

TEST_F(IndicationTest, ConnectionStartOnceAndCompletionOnlyAfterIt)
{
    StaIndicateConnectionCompletion(port_, 0);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty());
    StaIndicateConnectionStart(port_);
    // The first call has already set the phase, so this one must not indicate again.
    StaIndicateConnectionStart(port_);
    auto start = of(NDIS_STATUS_DOT11_CONNECTION_START);
    ASSERT_EQ(1u, start.size()) << "no second connection start";
    EXPECT_EQ(52u, start[0].size);
    EXPECT_EQ(StaOf(port_)->Config.DesiredBssType, u32(start[0].buffer, 4));
    EXPECT_EQ(1, a_->ConnectionPhase);
    StaIndicateConnectionCompletion(port_, 6);
    auto done = of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(6u, u32(done[0].buffer, 4));
}

TEST_F(IndicationTest, NoConnectionCompletionAfterAPauseBetween)
{
    StaIndicateConnectionStart(port_);
    InterlockedOr(&a_->ConnectionPhase, 2);   // the pause handler's mark
    StaIndicateConnectionCompletion(port_, 0);
    EXPECT_TRUE(of(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty());
    // The start left 1 and the pause mark made it 3. The completion indicates nothing but still
    // returns the phase to 0, so the mark does not outlast this connection attempt.
    EXPECT_EQ(0, a_->ConnectionPhase);
    EXPECT_FALSE(StaConnectionStartIndicated(port_));
}

TEST_F(IndicationTest, DisassociationCarriesPeerAndStatus)
{
    StaIndicateDisassociation(port_, kBssid, STA_ASSOC_PEER_DEAUTHENTICATED + 7);
    auto d = of(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(24u, d[0].size);
    EXPECT_EQ(0, std::memcmp(d[0].buffer.data() + 4, kBssid, 6));
    // Again a base plus a code: 0x10000 + 7 = 0x10007.
    EXPECT_EQ(0x10007u, u32(d[0].buffer, 12));
}

}  // namespace
}  // namespace ndis_test
