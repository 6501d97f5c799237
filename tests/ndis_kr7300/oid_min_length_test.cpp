// The OID tables' minimum lengths against what the handlers read, over
// every query and set row, as the operating system sends them through the
// host: one byte short is refused with a length status and the bytes
// needed (never FAILURE or a bad parameter), and exactly the minimum, in a buffer that ends where
// its allocation ends, is read and written inside it (a sanitizer report
// otherwise). A row's minimum is the larger of its dispatcher row's and its
// permission row's; each row goes to a port of a type its permission row
// admits.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_tables.h"
#include "ndis/port_main.h"
#include "tests/ndis_kr7300/oid_ports.h"
#include "tests/support/scenario_fixture.h"

namespace {

using namespace oid_ports;

const MP_OID_PERMISSION* permission_of(ULONG oid)
{
    for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++)
        if (MpOidPermissionTable[i].Oid == oid)
            return &MpOidPermissionTable[i];
    return nullptr;
}

// A kind of port the permission row admits (any without a row).
Kind kind_for(const MP_OID_PERMISSION* p)
{
    if (!p || (p->Flags2 & MP_OIDP2_STATION_PORT) || (p->Flags & (MP_OIDP_EXTSTA | MP_OIDP_MONITOR)))
        return kStation;
    if (p->Flags & MP_OIDP_WFD_DEVICE)
        return kDevice;
    if (p->Flags & MP_OIDP_WFD_GO)
        return kGroupOwner;
    if (p->Flags2 & MP_OIDP2_WFD_CLIENT)
        return kClient;
    return kAccessPoint;
}

struct Row {
    ULONG oid;
    ULONG type;
    ULONG shortest;            // the dispatcher row's
};

class OidMinimumLength : public kel_test::ScenarioTest {
protected:
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
};

TEST_F(OidMinimumLength, EveryRowRefusesOneByteShortAndReadsNoFurtherThanItsMinimum)
{
    std::vector<Row> rows;
    for (const MP_QUERY_ENTRY& e : MpQueryTable)
        rows.push_back({e.Oid, NdisRequestQueryInformation, e.Shortest});
    for (const MP_SET_ENTRY& e : MpSetTable)
        rows.push_back({e.Oid, NdisRequestSetInformation, e.Shortest});

    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    long ports[6] = {};
    for (Kind k : {kStation, kAccessPoint, kDevice, kGroupOwner, kClient}) {
        ports[__builtin_ctz(k)] = make_port(*scenario_, k);
        ASSERT_GE(ports[__builtin_ctz(k)], 0) << k;
    }

    std::vector<std::string> faults;
    unsigned checked = 0;
    for (const Row& row : rows) {
        const MP_OID_PERMISSION* p = permission_of(row.oid);
        ULONG minimum = row.shortest;
        if (p) {
            // The ports are fresh: a set must be allowed in INIT.
            const UCHAR allows = row.type == NdisRequestQueryInformation ? MP_OIDP_QUERY : MP_OIDP_SET_INIT;
            if (!(p->Flags & allows))
                continue;   // refused whatever the length
            minimum = std::max(minimum, p->MinLength);
        }
        const ULONG port = (ULONG)ports[__builtin_ctz(kind_for(p))];
        const Answer exact = issue(*scenario_, row.type, port, row.oid, minimum);
        if (exact.status == NDIS_STATUS_INVALID_OID)
            continue;   // the driver's own requests only
        checked++;
        if (minimum == 0)
            continue;
        const Answer shorter = issue(*scenario_, row.type, port, row.oid, minimum - 1);
        // Refused as too short, nothing taken, with the bytes needed; an OID
        // the row does not serve at all may answer so instead.
        const bool unserved = shorter.status == NDIS_STATUS_NOT_SUPPORTED || shorter.status == NDIS_STATUS_INVALID_OID ||
                              shorter.status == kGateRefusal;
        const bool refused = length_refusal(shorter.status) ? shorter.needed > minimum - 1 : unserved;
        if (!refused || shorter.done != 0) {
            char text[128];
            std::snprintf(text, sizeof text, "%08X type %u, %u bytes: 0x%08X, needed %u, done %u", row.oid, row.type,
                          minimum - 1, (unsigned)shorter.status, shorter.needed, shorter.done);
            faults.push_back(text);
        }
    }
    EXPECT_TRUE(faults.empty()) << "one byte short of the minimum not refused:\n" << ::testing::PrintToString(faults);
    EXPECT_GT(checked, 300u);
    EXPECT_TRUE(scenario_->down().ok());
}

// The private channel lists grow with the channel list: a buffer one byte
// short of the whole list (1,419 and 955 bytes on this adapter) is refused
// with the bytes the whole list needs, as the minimum's refusal is, and the
// same length in the reply's third word.
TEST_F(OidMinimumLength, AChannelListOneByteShortOfTheWholeListAsksForTheWhole)
{
    const struct {
        ULONG oid;
        ULONG count_at;   // the channel count's offset in the reply
        ULONG entry;      // bytes per channel
    } rows[] = {{OID_KEL_CHANNEL_LIST, 12, 12}, {OID_KEL_CHANNEL_LIST_SHORT, 16, 8}};
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.oid);
        std::vector<uint8_t> reply(4096);
        ULONG whole = 0;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, row.oid, reply, &whole));
        const ULONG count = reply[row.count_at] | reply[row.count_at + 1] << 8;
        ASSERT_GT(count, 100u) << "both bands' channels";
        ASSERT_EQ(row.count_at + 4 + row.entry * count, whole);
        const Probe p = probe(*scenario_, NdisRequestQueryInformation, 0, row.oid, whole - 1);
        const Answer& shorter = p.answer;
        EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, shorter.status);
        EXPECT_EQ(whole, shorter.needed);
        EXPECT_EQ(0u, shorter.done);
        EXPECT_EQ(whole - 12, (ULONG)(p.after[8] | p.after[9] << 8 | p.after[10] << 16 | (ULONG)p.after[11] << 24));
        // Asked again with what it needs, the whole list.
        const Answer again = issue(*scenario_, NdisRequestQueryInformation, 0, row.oid, shorter.needed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, again.status);
        EXPECT_EQ(whole, again.done);
    }
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
