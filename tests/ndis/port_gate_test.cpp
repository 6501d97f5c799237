// The OID permission gate: unlisted OIDs pass, modes and states, the eight
// method OIDs, the minimum lengths, and the table's shape against the
// dispatchers' own length rules.
#include <set>
#include <vector>

#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

// Hands hand-built requests straight to PortValidateOid and compares the status and BytesNeeded it
// gives back. The verdict depends on the port's type, operation mode and state and on the
// request's kind and length, so the tests change one of these at a time on the fixture's port.
// Others walk MpOidPermissionTable itself, trying each suitable row at its exact minimum and one
// byte below, and hold its minimums against the query, set and method tables.
class Gate : public OidTest {};

TEST_F(Gate, AnOidWithoutAnEntryPassesWhateverTheRequest)
{
    UCHAR byte = 0;
    for (ULONG mode : {4u, 8u, 16u, 0x80000000u}) {
        port_->OperationMode = mode;
        for (ULONG type : {0u, 1u, 2u, 12u, 7u}) {
            // The length of 0 and request types such as 7 would not suit a listed OID; passing
            // here shows that without a row neither length, type nor mode is looked at.
            NDIS_OID_REQUEST r = query(0xFF000043, &byte, 0);
            r.RequestType = type;
            EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r)) << mode << "/" << type;
        }
    }
    port_->OperationMode = 4;
}

TEST_F(Gate, AnInitOnlySetIsRefusedInOpAndPassesAgainInInit)
{
    ULONG type = 1;
    // The same request is checked before, during and after OP, so the port state alone accounts
    // for the different results.
    NDIS_OID_REQUEST r = set(0x0E01017F, &type, sizeof type);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r));
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, PortValidateOid(port_, &r));
    // A set allowed in both states passes in OP.
    NDIS_OID_REQUEST key_id = set(0x0E01018A, &type, sizeof type);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &key_id));
    port_->PortState = MP_PORT_STATE_INIT;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r));
}

// A row of the station port's own record: a secondary station shares the
// station's operation mode, not its record, and is refused like any other type.
TEST_F(Gate, AStationPortRowPassesOnlyTheStationPortType)
{
    UCHAR buffer[8] = {};
    NDIS_OID_REQUEST r = query(0xFF00003F, buffer, 4);
    const ULONG saved = port_->PortType;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r));
    for (ULONG type : {MP_PORT_TYPE_SECONDARY_STA, MP_PORT_TYPE_WFD_CLIENT, MP_PORT_TYPE_AP}) {
        // Only the type changes; the operation mode stays the station's, so the refusal can't come
        // from the mode.
        port_->PortType = type;
        EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, PortValidateOid(port_, &r)) << type;
    }
    port_->PortType = saved;
    // The type is the station's again before the mode changes, which shows that this row follows
    // the type in either station mode.
    port_->OperationMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r)) << "the station port in network-monitor mode";
    port_->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
}

struct ModeCase {
    const char* desc;
    ULONG mode;
    ULONG oid;
    NDIS_STATUS status;
};

class GateMode : public OidTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GateMode, TheOperationModeSelectsThePermissionBit)
{
    const ModeCase& c = GetParam();
    port_->OperationMode = c.mode;
    // 512 bytes keep the length check out of the result: the rows expect either success or the
    // state refusal, never a length error.
    UCHAR buffer[512] = {};
    NDIS_OID_REQUEST r = query(c.oid, buffer, sizeof buffer);
    EXPECT_EQ(c.status, PortValidateOid(port_, &r));
    port_->OperationMode = 4;
}

// A status of 0 is NDIS_STATUS_SUCCESS. Several OIDs appear under more than one mode to show that
// each mode is judged by itself: 0x0E01017F is refused at 8 and 16 but passes at 64.
const ModeCase kModeCases[] = {
    {"monitor: operation mode", 0x80000000, 0x0D010308, 0},
    {"monitor: packet filter", 0x80000000, 0x0001010E, 0},
    {"monitor: desired SSIDs", 0x80000000, 0x0E01017C, NDIS_STATUS_INVALID_DEVICE_STATE},
    {"station: desired SSIDs", 4, 0x0E01017C, 0},
    {"station: additional elements", 4, 0x0E030107, NDIS_STATUS_INVALID_DEVICE_STATE},
    {"access point: additional elements", 8, 0x0E030107, 0},
    {"access point: desired BSS type", 8, 0x0E01017F, NDIS_STATUS_INVALID_DEVICE_STATE},
    {"Wi-Fi Direct device: dialog token", 16, 0x0E050111, 0},
    {"Wi-Fi Direct device: desired BSS type", 16, 0x0E01017F, NDIS_STATUS_INVALID_DEVICE_STATE},
    {"Wi-Fi Direct client: desired BSS type", 64, 0x0E01017F, 0},
    {"AMP: operation mode", 255, 0x0D010308, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, GateMode, ::testing::ValuesIn(kModeCases));

TEST_F(Gate, MethodsAreTheEightOidsMeasuredByTheLargerLength)
{
    UCHAR buffer[64] = {};
    NDIS_OID_REQUEST r = method(0x0E01017F, buffer, 8, 8);
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, PortValidateOid(port_, &r)) << "a listed OID outside the eight";
    // The minimum is 12 and only the larger length has to reach it: 0/12 and 12/0 both pass, and
    // 40/3 passes on its 40.
    for (auto [in, out] : {std::pair{0u, 12u}, std::pair{12u, 0u}, std::pair{40u, 3u}}) {
        r = method(0x0E010179, buffer, in, out);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r)) << in << "/" << out;
    }
    // The larger of 11 and 11 is still below 12. BytesNeeded then holds the whole minimum, not the
    // one missing byte.
    r = method(0x0E010179, buffer, 11, 11);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, PortValidateOid(port_, &r));
    EXPECT_EQ(12u, r.DATA.METHOD_INFORMATION.BytesNeeded);
    r = query(0x0D010308, buffer, 8);
    // Type 9 is neither a query, a set nor a method. For a listed OID that is refused, whereas an
    // OID without a row passes with any type tried above.
    r.RequestType = 9;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, PortValidateOid(port_, &r));
}

// A permitted request of the row's kind on a station port in INIT.
bool station_request(const MP_OID_PERMISSION& e, ULONG* type)
{
    if (!(e.Flags & MP_OIDP_EXTSTA))
        return false;
    // A row that allows both kinds is tried as a query. A row that allows a set only in OP gives
    // false, since the port is in INIT, and *type is then left unwritten, so the caller must test
    // the result first.
    if (e.Flags & MP_OIDP_QUERY)
        *type = NdisRequestQueryInformation;
    else if (e.Flags & MP_OIDP_SET_INIT)
        *type = NdisRequestSetInformation;
    else
        return false;
    return true;
}

// A set has nothing to overflow, nor has a fixed-length answer: their short
// buffers are length errors; a list's query overflows.
TEST_F(Gate, OneByteShortIsRefusedWithTheMinimumAndExactPasses)
{
    std::vector<UCHAR> buffer(2048);
    unsigned checked = 0;
    for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++) {
        const MP_OID_PERMISSION& e = MpOidPermissionTable[i];
        ULONG type;
        // A minimum of 0 has no length one byte below it, so such rows are left out before the
        // subtraction.
        if (!e.MinLength || !station_request(e, &type))
            continue;
        NDIS_OID_REQUEST r = query(e.Oid, buffer.data(), e.MinLength - 1);
        // The request is built as a query and then retyped. This works for a set because both
        // members of the NDIS union keep the buffer, its length and BytesNeeded at the same
        // places.
        r.RequestType = type;
        const bool overflows = type != NdisRequestSetInformation && (e.Flags2 & MP_OIDP2_VARIABLE_QUERY);
        const NDIS_STATUS short_status = overflows ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
        EXPECT_EQ(short_status, PortValidateOid(port_, &r)) << std::hex << e.Oid;
        EXPECT_EQ(e.MinLength, r.DATA.QUERY_INFORMATION.BytesNeeded) << std::hex << e.Oid;
        r = query(e.Oid, buffer.data(), e.MinLength);
        r.RequestType = type;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortValidateOid(port_, &r)) << std::hex << e.Oid;
        EXPECT_EQ(0u, r.DATA.QUERY_INFORMATION.BytesNeeded) << "written only for the length refusal";
        checked++;
    }
    // Keeps the loop from succeeding by skipping nearly every row: at least 61 must have been
    // tried.
    EXPECT_GT(checked, 60u);
}

// Queries one byte short of the gate's minimum, by the answer's NDIS type:
// a structure or value of fixed size is a length error, a list or array the
// records size may overflow (the caller then asks again with BytesNeeded).
struct ShortQueryCase {
    const char* type;
    ULONG oid;
    NDIS_STATUS status;
};

class GateShortQuery : public Gate, public ::testing::WithParamInterface<ShortQueryCase> {};

TEST_P(GateShortQuery, IsALengthErrorUnlessTheAnswerIsAList)
{
    const ShortQueryCase& c = GetParam();
    // Stays 0 when the table has no row for the OID; the assertion then ends the test before
    // minimum - 1 is formed.
    ULONG minimum = 0;
    for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++)
        if (MpOidPermissionTable[i].Oid == c.oid)
            minimum = MpOidPermissionTable[i].MinLength;
    ASSERT_GT(minimum, 0u) << c.type;
    // The buffer has the full minimum although one byte less is declared, so a write to that last
    // byte would also show in the comparison below.
    std::vector<UCHAR> buffer(minimum, 0xAA);
    NDIS_OID_REQUEST r = query(c.oid, buffer.data(), minimum - 1);
    EXPECT_EQ(c.status, PortValidateOid(port_, &r)) << c.type;
    EXPECT_EQ(minimum, r.DATA.QUERY_INFORMATION.BytesNeeded);
    EXPECT_EQ(std::vector<UCHAR>(minimum, 0xAA), buffer) << "nothing written";
}

// What counts is whether the size can vary, not whether the record holds an array: DOT11_RATE_SET
// has a count but a fixed array, so it is a length error, while DOT11_STATISTICS ends in one
// record per PHY and may overflow.
const ShortQueryCase kShortQueries[] = {
    {"NDIS_LINK_STATE", OID_GEN_LINK_STATE, NDIS_STATUS_INVALID_LENGTH},
    {"NDIS_STATISTICS_INFO", OID_GEN_STATISTICS, NDIS_STATUS_INVALID_LENGTH},
    {"NDIS_PM_CAPABILITIES", OID_PM_CURRENT_CAPABILITIES, NDIS_STATUS_INVALID_LENGTH},
    {"ULONG frequency", OID_DOT11_CURRENT_FREQUENCY, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_BSS_TYPE", OID_DOT11_DESIRED_BSS_TYPE, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_CURRENT_OPERATION_MODE", OID_DOT11_CURRENT_OPERATION_MODE, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_RATE_SET", OID_DOT11_OPERATIONAL_RATE_SET, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_SUPPORTED_DATA_RATES_VALUE_V2", OID_DOT11_SUPPORTED_DATA_RATES_VALUE, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_DATA_RATE_MAPPING_TABLE", OID_DOT11_DATA_RATE_MAPPING_TABLE, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_EXTSTA_CAPABILITY", OID_DOT11_EXTSTA_CAPABILITY, NDIS_STATUS_INVALID_LENGTH},
    {"DOT11_SSID_LIST", OID_DOT11_DESIRED_SSID_LIST, NDIS_STATUS_BUFFER_OVERFLOW},
    {"DOT11_CIPHER_ALGORITHM_LIST", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, NDIS_STATUS_BUFFER_OVERFLOW},
    {"DOT11_SUPPORTED_ANTENNA_LIST", OID_DOT11_SUPPORTED_TX_ANTENNA, NDIS_STATUS_BUFFER_OVERFLOW},
    {"DOT11_ASSOCIATION_INFO_LIST", OID_DOT11_ENUM_ASSOCIATION_INFO, NDIS_STATUS_BUFFER_OVERFLOW},
    {"DOT11_PMKID_LIST", OID_DOT11_PMKID_LIST, NDIS_STATUS_BUFFER_OVERFLOW},
    {"DOT11_STATISTICS with its PHY counters", OID_DOT11_STATISTICS, NDIS_STATUS_BUFFER_OVERFLOW},
};
INSTANTIATE_TEST_SUITE_P(Table, GateShortQuery, ::testing::ValuesIn(kShortQueries));

// The gate runs on MinLength alone, so a row below a dispatcher's own shortest length would let
// through a request that the dispatcher finds too short.
TEST(GateTable, UniqueRowsNoneBelowTheDispatchers)
{
    std::set<ULONG> seen;
    for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++) {
        const MP_OID_PERMISSION& e = MpOidPermissionTable[i];
        EXPECT_TRUE(seen.insert(e.Oid).second) << std::hex << e.Oid << " twice";
        if (const MP_QUERY_ENTRY* q = MpFindQueryEntry(e.Oid); q && (e.Flags & MP_OIDP_QUERY)) {
            EXPECT_GE(e.MinLength, q->Shortest) << std::hex << e.Oid << " below the query dispatcher";
        }
        // One MinLength serves both queries and sets, so a row that permits both must satisfy both
        // dispatchers. A kind the row does not permit is not compared.
        if (const MP_SET_ENTRY* s = MpFindSetEntry(e.Oid); s && (e.Flags & (MP_OIDP_SET_INIT | MP_OIDP_SET_OP))) {
            EXPECT_GE(e.MinLength, s->Shortest) << std::hex << e.Oid << " below the set dispatcher";
        }
        for (ULONG m = 0; m < MP_METHOD_ENTRY_COUNT; m++)
            if (MpMethodTable[m].Oid == e.Oid) {
                // The row has a single minimum for a method's two lengths, so it is held against
                // the shortest input and the shortest output alike.
                EXPECT_GE(e.MinLength, MpMethodTable[m].InputShortest) << std::hex << e.Oid;
                EXPECT_GE(e.MinLength, MpMethodTable[m].OutputShortest) << std::hex << e.Oid;
            }
    }
    EXPECT_EQ(MP_OID_PERMISSION_COUNT, seen.size());
    // The operation-mode and reset OIDs on every mode.
    for (ULONG oid : {0x0D010308u, 0x0D010310u}) {
        for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++)
            if (MpOidPermissionTable[i].Oid == oid) {
                // All five bits of the mask must be set; the three low bits are masked out and may
                // differ. Flags2 has to be exactly 1.
                EXPECT_EQ(0xF8, MpOidPermissionTable[i].Flags & 0xF8) << std::hex << oid;
                EXPECT_EQ(1, MpOidPermissionTable[i].Flags2) << std::hex << oid;
            }
    }
}

}  // namespace
}  // namespace ndis_test
