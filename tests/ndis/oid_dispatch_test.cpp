// The query, set and method dispatchers: length rules from their tables,
// inline replies, the CCX offers, the inline set branches, the method
// table, and the shape of the tables and the supported-OID list.
#include <algorithm>
#include <set>

#include "ndis/extap/vista_ap.h"
#include "ndis/mp_status.h"
#include "tests/fakes/fake_umac_services.h"
#include "ndis/extsta/sta_services.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {
namespace {

/* ---- query ---------------------------------------------------------------------------------- */

struct QueryCase {
    // Attached only to the reply comparison, so a wrong status or length is reported without it.
    const char* desc;
    ULONG oid;
    ULONG length;
    NDIS_STATUS status;
    // In this table, refused requests expect 0 here, so the reported size goes through needed
    // alone.
    ULONG written;
    // Nonzero only in the rows whose buffer is too short. It need not be the smallest length that
    // passes the first check: 0x0D01033E asks for 16 when given 7 bytes and for 24 when given 23.
    ULONG needed;
    std::vector<UCHAR> reply;   // the buffer's first bytes after the call
};

// Each row runs as its own test on an adapter that OidTest::SetUp has just brought up, so no row
// depends on what an earlier one left behind.
class Query : public OidTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Query, LengthRulesAndInlineReplies)
{
    const QueryCase& c = GetParam();
    // The buffer holds at least 16 bytes whatever length is passed, so comparing up to 8 reply
    // bytes stays inside it even for a length of 0. The 0xAA fill makes a stray write visible.
    std::vector<UCHAR> buffer(std::max<ULONG>(c.length, 16), 0xAA);
    // No row expects 99, so the dispatcher has to store both counts itself, including the zeros of
    // a refused request.
    ULONG written = 99, needed = 99;
    EXPECT_EQ(c.status, MpQueryOidDispatch(port_, c.oid, buffer.data(), c.length, &written, &needed));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(c.needed, needed);
    // The comparison runs over the reply, not the buffer: bytes past the reply's end go unchecked,
    // and an empty reply checks nothing. The frame size row adds a fifth byte, 0xAA, to show that
    // a 4-byte answer does not spill over in a 16-byte buffer.
    EXPECT_TRUE(std::equal(c.reply.begin(), c.reply.end(), buffer.begin())) << c.desc;
}

// Has to stay above the table: objects in one source file are constructed in order of definition,
// and the rows copy this vector while they are being built.
const std::vector<UCHAR> kUntouched(8, 0xAA);

// Numbers in the replies are little-endian: {0x1E, 0x06} is 0x061E, major 6 and minor 0x1E = 30,
// and {0x0E, 0x09, 0, 0} is 0x090E = 2318. A short buffer gives 0xC0010014 or
// NDIS_STATUS_BUFFER_OVERFLOW depending on the OID, and 0x0D01033E gives one below 8 bytes and the
// other below 24, so the two statuses cannot be swapped freely.
const QueryCase kQueryCases[] = {
    {"description, 7 bytes", 0x0001010D, 7, (NDIS_STATUS)0xC0010014, 0, 8, kUntouched},
    {"description, 8 bytes", 0x0001010D, 8, 0, 8, 0, {'K', 'e', 'l', 'v', 'o', 'r', 'a', 0}},
    {"inline 4 bytes into 3", 0x00010105, 3, (NDIS_STATUS)0xC0010014, 0, 4, kUntouched},
    {"maximum lookahead", 0x00010105, 4, 0, 4, 0, {220, 0, 0, 0}},
    {"supported list short", OID_GEN_SUPPORTED_LIST, 1331, (NDIS_STATUS)0xC0010014, 0, 1332, kUntouched},
    {"a set-only OID queried", OID_DOT11_SCAN_REQUEST, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, kUntouched},
    {"a method-only OID queried", OID_DOT11_RESET_REQUEST, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, kUntouched},
    {"frame size, larger buffer", 0x00010106, 16, 0, 4, 0, {0x0E, 0x09, 0, 0, 0xAA}},
    {"no-buffer count is 64-bit", 0x00020105, 8, 0, 8, 0, std::vector<UCHAR>(8, 0)},
    {"driver version 6.30", 0x00010110, 2, 0, 2, 0, {0x1E, 0x06}},
    {"unsupported general OID", 0x00010117, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, kUntouched},
    {"short overflow row", 0x0001020E, 47, NDIS_STATUS_BUFFER_OVERFLOW, 0, 48, kUntouched},
    {"query power, 3 bytes", 0xFD010102, 3, (NDIS_STATUS)0xC0010014, 0, 4, kUntouched},
    {"needed other than shortest", 0x0E010187, 15, NDIS_STATUS_BUFFER_OVERFLOW, 0, 20, kUntouched},
    {"antenna list below 8", 0x0D01033E, 7, (NDIS_STATUS)0xC0010014, 0, 16, kUntouched},
    {"antenna list below 24", 0x0D01033E, 23, NDIS_STATUS_BUFFER_OVERFLOW, 0, 24, kUntouched},
    {"domains below 8", 0x0D01033D, 7, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16, kUntouched},
    {"accepted, nothing written", 0xFF400020, 0, 0, 0, 0, {}},
    {"adapter address to an NDIS request", 0xFF600001, 8, NDIS_STATUS_INVALID_OID, 0, 0, kUntouched},
    {"unknown OID", 0x12345678, 16, NDIS_STATUS_INVALID_OID, 0, 0, kUntouched},
};
INSTANTIATE_TEST_SUITE_P(Table, Query, ::testing::ValuesIn(kQueryCases));

// Covers both outcomes of the offer on a station port: 0x12345678 comes back unanswered and is
// refused by the dispatcher, while 0xFFF0001B gets its length check and its value from the CCX
// layer.
TEST_F(OidTest, AnUnknownOidOnAStationPortPassesTheCcxOfferFirst)
{
    // Starting at 9 shows that the refusal clears both counts.
    ULONG v = 0, written = 9, needed = 9;
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpQueryOidDispatch(port_, 0x12345678, &v, 4, &written, &needed));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(0u, needed);
    // An answer of the CCX layer is final: the dispatcher has no row of its own for it.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MpQueryOidDispatch(port_, 0xFFF0001B, &v, 2, &written, &needed));
    // The 2-byte buffer is too short for a ULONG, and the size the CCX layer asks for reaches the
    // caller unchanged.
    EXPECT_EQ(4u, needed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryOidDispatch(port_, 0xFFF0001B, &v, 4, &written, &needed));
    EXPECT_EQ(5u, v);
}

TEST_F(OidTest, OtherPortsAreNotOfferedToTheCcxLayer)
{
    MP_PORT* ap = nullptr;
    // An ASSERT, because the calls below would otherwise run on a null port.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &ap));
    ULONG v = 0, written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpQueryOidDispatch(ap, 0x12345678, &v, 4, &written, &needed));
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpSetOidDispatch(ap, 0xFFF00003, &v, 4, &written, &needed));
    // The set of 0xFFF00003 above must not have reached the station's handler; the status alone
    // would not prove that.
    EXPECT_EQ(0u, mp().count("StaCcxSetAssociationInfo"));
    // Only a refusal is required here, not a particular status; the zero written count below shows
    // that no version was returned.
    EXPECT_NE(NDIS_STATUS_SUCCESS, MpQueryOidDispatch(ap, 0xFFF0001B, &v, 4, &written, &needed));
    EXPECT_EQ(0u, written) << "the CCX layer's version is a station's answer";
    // Terminates the port and then returns its address to the adapter's pool, which new_port took
    // it from.
    drop_port(ap);
}

TEST_F(OidTest, AHandlerRowCallsItsHandlerWithThePort)
{
    ULONG v = 0, written = 0, needed = 0;
    // The fake returns the status stored under its name, so getting this value back shows that the
    // dispatcher passes a handler's status on unchanged.
    mp().status["MpQueryDot11MultiDomainCapabilityImplemented"] = (NDIS_STATUS)0xC0232002;
    EXPECT_EQ((NDIS_STATUS)0xC0232002,
              MpQueryOidDispatch(port_, OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, &v, 4, &written, &needed));
    // Asserted first because back() on an empty list is undefined.
    ASSERT_EQ(1u, mp().count("MpQueryDot11MultiDomainCapabilityImplemented"));
    EXPECT_EQ(port_, mp().handler_ports.back());
    // The length is checked before the handler.
    EXPECT_EQ((NDIS_STATUS)0xC0010014,
              MpQueryOidDispatch(port_, OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, &v, 0, &written, &needed));
    // Still 1: the zero-length request was refused without a second call.
    EXPECT_EQ(1u, mp().count("MpQueryDot11MultiDomainCapabilityImplemented"));
}

// Counterpart of the query table's row for 0xFF600001, where the same OID without an internal
// record gets NDIS_STATUS_INVALID_OID.
TEST_F(OidTest, TheAdapterAddressGoesOnlyToInternalRecords)
{
    ULONGLONG address = 0;
    MP_INTERNAL_OID_REQUEST* r = queue_record(port_, 0xFF600001, &address, sizeof address);
    // queue_record builds a set request, so the type has to be changed before the record can pass
    // for a query.
    r->Request.RequestType = NdisRequestQueryInformation;
    ULONG written = 0, needed = 0;
    // This variant also takes the request itself, which lets it tell a queued internal record from
    // a request made by NDIS.
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatchFor(port_, &r->Request, 0xFF600001, &address, 8, &written, &needed));
    EXPECT_EQ(8u, written);
    // The pointer is widened through uintptr_t, so the answer is 8 bytes whatever the pointer
    // size.
    EXPECT_EQ((ULONGLONG)(uintptr_t)a_, address);
    // Unlinked before it is freed, or the port's queue would keep pointing at released memory.
    // Clearing the head is enough because this test queued just one record.
    port_->QueuedRequests = nullptr;
    kdl_os_mem_free_tracked(r);
}

TEST_F(OidTest, TheTraceLookupKnowsTheNamedOidsAndTheirFlags)
{
    UCHAR flag = 9;
    // A null name does not mean that nothing was looked up: the flag is still written, here from 9
    // to 1.
    EXPECT_EQ(nullptr, MpOidName(0xFF000003, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_STREQ("OID_GEN_STATISTICS", MpOidName(0x00020106, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_STREQ("OID_GEN_PORT_STATE", MpOidName(0x0001020E, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_STREQ("OID_DOT11_DESIRED_BSS_TYPE", MpOidName(0x0E01017F, &flag));
    EXPECT_EQ(1, flag);
}

TEST(OidTables, QueryRowsAreSortedUniqueAndHandlerRowsHaveHandlers)
{
    std::set<ULONG> seen;
    for (ULONG i = 0; i < MP_QUERY_ENTRY_COUNT; i++) {
        const MP_QUERY_ENTRY& e = MpQueryTable[i];
        if (i) {
            // Strictly less between neighbours proves both the order and the absence of
            // duplicates.
            EXPECT_LT(MpQueryTable[i - 1].Oid, e.Oid);
        }
        // Compared as an equivalence, so it catches a handler row without a function as well as an
        // inline row that carries one.
        EXPECT_EQ(e.Reply == MP_QR_HANDLER, e.Handler != nullptr) << std::hex << e.Oid;
        seen.insert(e.Oid);
    }
    // Pins the table's size: adding or removing a query row means changing this number too.
    EXPECT_EQ(243u, seen.size());
    for (ULONG i = 0; i < MP_SET_ENTRY_COUNT; i++) {
        const MP_SET_ENTRY& e = MpSetTable[i];
        if (i) {
            EXPECT_LT(MpSetTable[i - 1].Oid, e.Oid);
        }
        // These four kinds are served without a function of their own. A new kind that has no
        // handler must be added here, or its rows fail the check below.
        const bool needs_handler = e.Kind != MP_SR_LOOKAHEAD && e.Kind != MP_SR_NOT_SUPPORTED &&
                                   e.Kind != MP_SR_ACCEPT && e.Kind != MP_SR_OPERATION_MODE;
        EXPECT_EQ(needs_handler, e.Handler != nullptr) << std::hex << e.Oid;
    }
}

TEST(OidTables, TheSupportedListHoldsEveryOidTheDispatchersAnswerOnce)
{
    // The eight spare slots let a builder that yields too many OIDs show up as a wrong count
    // instead of as a list that does not fit.
    ULONG list[MP_SUPPORTED_OID_COUNT + 8] = {};
    const ULONG count = MpBuildSupportedOidList(list, MP_SUPPORTED_OID_COUNT + 8);
    ASSERT_EQ(MP_SUPPORTED_OID_COUNT, count);
    EXPECT_EQ(0u, MpBuildSupportedOidList(list, MP_SUPPORTED_OID_COUNT - 1)) << "a list that does not fit";
    // Built again at exactly the right capacity, so the checks below read a complete list and not
    // what the refused call may have left.
    MpBuildSupportedOidList(list, MP_SUPPORTED_OID_COUNT);
    // Together with the strict ascent below, this rules out a zero entry anywhere, such as a slot
    // that was never filled.
    EXPECT_NE(0u, list[0]);
    for (ULONG i = 1; i < count; i++)
        EXPECT_LT(list[i - 1], list[i]) << "sorted, each once";
    std::set<ULONG> listed(list, list + count);
    // 333 OIDs of 4 bytes make 1332, the size the query table expects to be asked for when it
    // offers 1331.
    EXPECT_EQ(333u, count) << "1332 bytes";
    // A query row that only says "not supported", with no set or method row,
    // is no answer: OID_GEN_SUPPORTED_GUIDS and OID_DOT11_MULTI_DOMAIN_CAPABILITY.
    std::set<ULONG> unanswered;
    // Sorts the query rows into two groups: a not-supported row without a set row goes into
    // unanswered, and any other must be listed. An OID that refuses queries but can be set is
    // therefore still listed.
    for (ULONG i = 0; i < MP_QUERY_ENTRY_COUNT; i++) {
        if (MpQueryTable[i].Reply == MP_QR_NOT_SUPPORTED && !MpFindSetEntry(MpQueryTable[i].Oid))
            unanswered.insert(MpQueryTable[i].Oid);
        else
            EXPECT_TRUE(listed.count(MpQueryTable[i].Oid)) << std::hex << MpQueryTable[i].Oid;
    }
    // Compared as a whole set, so a further not-supported row without a set row fails here until
    // it is added to this expectation.
    EXPECT_EQ((std::set<ULONG>{OID_GEN_SUPPORTED_GUIDS, OID_DOT11_MULTI_DOMAIN_CAPABILITY}), unanswered);
    for (ULONG oid : unanswered)
        EXPECT_FALSE(listed.count(oid)) << std::hex << oid;
    // Taken before the dispatchers: the direct path's replies, the AP role's frame send.
    for (ULONG oid : {OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION,
                      OID_DOT11_WFD_SEND_INVITATION_RESPONSE, OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE,
                      OID_KEL_VISTA_AP_SEND_FRAME})
        EXPECT_TRUE(listed.count(oid)) << std::hex << oid;
    // A set row counts as an answer whatever its Kind, MP_SR_NOT_SUPPORTED included.
    for (ULONG i = 0; i < MP_SET_ENTRY_COUNT; i++)
        EXPECT_TRUE(listed.count(MpSetTable[i].Oid)) << std::hex << MpSetTable[i].Oid;
    for (ULONG i = 0; i < MP_METHOD_ENTRY_COUNT; i++)
        EXPECT_TRUE(listed.count(MpMethodTable[i].Oid)) << std::hex << MpMethodTable[i].Oid;
    for (ULONG oid : {OID_DOT11_CREATE_MAC, OID_DOT11_DELETE_MAC, OID_DOT11_PREFERRED_MAC, OID_KEL_AMP_CREATE_MAC,
                      OID_KEL_AMP_DELETE_MAC, OID_KEL_CCX_ASSOCIATION_INFO, OID_KEL_CCX_VERSION_NUMBER})
        EXPECT_TRUE(listed.count(oid)) << std::hex << oid;
    UCHAR flag;
    ULONG named = 0;
    for (ULONG i = 0; i < MP_OID_TRACE_COUNT; i++)
        named += MpOidTraceTable[i].Name != nullptr;
    // A lower bound, so that the loop below cannot pass merely because the trace table has no
    // names.
    EXPECT_GT(named, 170u);
    for (ULONG i = 0; i < MP_OID_TRACE_COUNT; i++)
        if (MpOidTraceTable[i].Name) {
            // Compares pointers, not text: the lookup has to return this very row's string.
            EXPECT_EQ(MpOidTraceTable[i].Name, MpOidName(MpOidTraceTable[i].Oid, &flag));
            EXPECT_TRUE(listed.count(MpOidTraceTable[i].Oid) || unanswered.count(MpOidTraceTable[i].Oid))
                << MpOidTraceTable[i].Name;
        }
}

// What the dispatchers refuse is not listed, and what is listed they do not
// refuse as unknown.
TEST_F(OidTest, TheSupportedListAgreesWithTheDispatchers)
{
    ULONG bytes = 0;
    const ULONG* list = MpGetSupportedOidList(a_, &bytes);
    ASSERT_EQ(MP_SUPPORTED_OID_COUNT * 4, bytes);
    // The size is in bytes, so it is divided by 4 to get the end of the list: 1332 / 4 = 333
    // entries.
    std::set<ULONG> listed(list, list + bytes / 4);
    // Unanswered: public OIDs this driver does not do and gaps among its own.
    for (ULONG oid : {0x00010201u, 0x00010115u, 0x0D010301u, 0x0E01019Cu, 0x0E0101FFu, 0xFD010110u, 0xFF000004u,
                      0xFF500007u, 0xFFA31014u, 0xFFF00001u, 0u}) {
        EXPECT_FALSE(listed.count(oid)) << std::hex << oid;
        // 64 zeroed bytes leave room enough that the refusal should come from the OID and not from
        // a length rule.
        std::vector<UCHAR> b(64);
        ULONG w = 0, r = 0, n = 0;
        // The three dispatchers must agree: an OID that just one of them recognised would have to
        // be on the list.
        EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpQueryOidDispatch(port_, oid, b.data(), 64, &w, &n)) << std::hex << oid;
        EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpSetOidDispatch(port_, oid, b.data(), 64, &r, &n)) << std::hex << oid;
        EXPECT_EQ(NDIS_STATUS_INVALID_OID, MpMethodOidDispatch(port_, oid, b.data(), 64, 64, 0, &w, &r, &n))
            << std::hex << oid;
    }
    // Listed without a query row (set, method, adapter-level or CCX only):
    // not supported, nothing written.
    std::set<ULONG> ccx(MpCcxOids, MpCcxOids + MP_CCX_OID_COUNT);
    ULONG checked = 0;
    for (ULONG oid : listed) {
        // CCX OIDs are skipped because on a station port the CCX layer answers them first;
        // 0xFFF0001B, for one, succeeds.
        if (MpFindQueryEntry(oid) || ccx.count(oid))
            continue;
        std::vector<UCHAR> b(64, 0xAA);
        ULONG w = 9, n = 9;
        EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, MpQueryOidDispatch(port_, oid, b.data(), 64, &w, &n)) << std::hex << oid;
        EXPECT_EQ(0u, w);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0xAA, b[0]);
        checked++;
    }
    // Keeps the loop from passing without having checked anything, should the filter above skip
    // too much.
    EXPECT_GT(checked, 40u);
}

/* ---- set --------------------------------------------------------------------------------------- */

struct SetCase {
    const char* desc;
    ULONG oid;
    ULONG length;
    NDIS_STATUS status;
    ULONG needed;
    // Null demands that no handler of the fake ran at all, which is stricter than not checking.
    const char* handler;   // called, or null
};

class Set : public OidTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Set, LengthRulesAndHandlers)
{
    const SetCase& c = GetParam();
    // The first byte is 1 and the rest are 0, so a handler that reads a ULONG sees the value 1.
    UCHAR buffer[64] = {1};
    ULONG read = 9, needed = 9;
    EXPECT_EQ(c.status, MpSetOidDispatch(port_, c.oid, buffer, c.length, &read, &needed));
    EXPECT_EQ(c.needed, needed);
    if (c.handler)
        EXPECT_EQ(1u, mp().count(c.handler));
    else
        EXPECT_TRUE(mp().handler_ports.empty());
}

// Some sets want an exact length: the packet filter refuses 3 and also 5 bytes, both times asking
// for 4. The unicast cipher given 15 bytes asks for 20, while the key-mapping keys given 15 ask
// for 16, so needed has to be kept per OID.
const SetCase kSetCases[] = {
    {"packet filter, 5 bytes", 0x0001010E, 5, (NDIS_STATUS)0xC0010014, 4, nullptr},
    {"packet filter, 3 bytes", 0x0001010E, 3, (NDIS_STATUS)0xC0010014, 4, nullptr},
    {"packet filter, 4 bytes", 0x0001010E, 4, 0, 0, nullptr},
    {"lookahead, 3 bytes", 0x0001010F, 3, (NDIS_STATUS)0xC0010014, 4, nullptr},
    {"jump-table gap", 0x0E010188, 16, NDIS_STATUS_INVALID_OID, 0, nullptr},
    {"unknown", 0x0E0101FF, 16, NDIS_STATUS_INVALID_OID, 0, nullptr},
    {"key-mapping key, 15 bytes", 0x0E01018C, 15, NDIS_STATUS_INVALID_LENGTH, 16, nullptr},
    {"AMP key-mapping key, 15 bytes", 0xFF80000A, 15, NDIS_STATUS_INVALID_LENGTH, 16, nullptr},
    {"unicast cipher, 15 bytes", 0x0E010187, 15, NDIS_STATUS_INVALID_LENGTH, 20, nullptr},
    {"ADDTS, first value, no record", 0xFF000034, 0, (NDIS_STATUS)0xC0010014, 58, nullptr},
    {"ADDTS, second value, no record", 0xFF000035, 0, (NDIS_STATUS)0xC0010014, 58, nullptr},
    {"country string", 0x0D01034C, 3, NDIS_STATUS_NOT_SUPPORTED, 0, nullptr},
    {"accepted private", 0xFF600002, 0, 0, 0, nullptr},
    {"packed ADDTS without admission control", 0xFF100108, 8, NDIS_STATUS_NOT_SUPPORTED, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, Set, ::testing::ValuesIn(kSetCases));

TEST_F(OidTest, TheLookaheadIsStoredInline)
{
    ULONG value = 1514, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0x0001010F, &value, 4, &read, &needed));
    // The bytes read are reported by the inline branch itself, as no handler is involved.
    EXPECT_EQ(4u, read);
    EXPECT_EQ(1514u, a_->CurrentLookahead);
}

TEST_F(OidTest, AFailedPowerSetIsNotAccepted)
{
    // 5 lies one past D3 (4) in the NDIS device power states, so the handler refuses it; 1, used
    // below, is D0.
    ULONG state = 5, read = 0, needed = 0;
    // The dispatcher replaces the handler's error with 0x00010003. That value is positive, so code
    // testing only the sign of a status, as NT_SUCCESS does, would take it for success; compare
    // with NDIS_STATUS_SUCCESS instead.
    EXPECT_EQ((NDIS_STATUS)0x00010003, MpSetOidDispatch(port_, 0xFD010101, &state, 4, &read, &needed))
        << "the handler's 0xC0010015";
    state = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0xFD010101, &state, 4, &read, &needed));
}

TEST_F(OidTest, PowerRequestsAreSwallowedUnderAutomaticPowerManagement)
{
    ULONG level = 8, read = 0, needed = 0;
    port_->AutoPowerMgmt = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0x0E01017B, &level, 4, &read, &needed));
    // Success is returned although the level of 8 was dropped, so the status alone does not tell a
    // caller whether the mode changed.
    EXPECT_EQ(0u, StaOf(port_)->Config.PowerSaveMode);
    port_->AutoPowerMgmt = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0x0E01017B, &level, 4, &read, &needed));
    EXPECT_EQ(8u, StaOf(port_)->Config.PowerSaveMode) << "the station's power mode";
}

// The BT-AMP peer and key OIDs reach the device's coexistence with event 8
// and their 32-bit parameter (0 add peer, 2 remove peer, 1 keys) before the
// handler, whatever the handler answers (the key handler refuses an empty
// record).
TEST_F(OidTest, AmpPeerOidsTellTheDeviceCoexistenceFirst)
{
    constexpr NDIS_STATUS kRefused = (NDIS_STATUS)0xC0000184;
    struct {
        // Each length is the shortest its OID accepts; one byte less is refused before the
        // handler's own work, as the PrivateOids table shows with 6, 5 and 15 bytes.
        ULONG oid, length, parameter;
        const char* stand_in;   // the AMP port's step, told to refuse; null: the handler refuses itself
        NDIS_STATUS status;
    } const rows[] = {{0xFF800007, 7, 0, "Amp11AddPeer", kRefused},
                      {0xFF800008, 6, 2, "Amp11RemovePeer", kRefused},
                      {0xFF80000A, 16, 1, nullptr, (NDIS_STATUS)0xC0010015}};
    // A running port: the peer handlers reach the AMP port's steps.
    const ULONG saved_state = port_->PortState;
    port_->PortState = MP_PORT_STATE_OP;
    for (const auto& r : rows) {
        UCHAR buffer[16] = {};
        ULONG read = 0, needed = 0;
        // Both call logs are emptied for each row, so the counts of 1 below belong to this request
        // alone.
        dev().calls.clear();
        mp().calls.clear();
        // The step is made to fail so that the event is shown to go out regardless of the outcome.
        if (r.stand_in)
            mp().status[r.stand_in] = kRefused;
        EXPECT_EQ(r.status, MpSetOidDispatch(port_, r.oid, buffer, r.length, &read, &needed)) << std::hex << r.oid;
        const auto events = dev().only("bt_coex_event");
        // Asserted because events[0] is read next; exactly one also rules out a second event after
        // the handler.
        ASSERT_EQ(1u, events.size()) << std::hex << r.oid;
        EXPECT_EQ(8u, events[0].args[0]) << std::hex << r.oid;
        EXPECT_EQ(r.parameter, events[0].args[1]) << std::hex << r.oid;
        if (r.stand_in) {
            EXPECT_EQ(1u, mp().count(r.stand_in)) << std::hex << r.oid;
        }
    }
    port_->PortState = saved_state;
}

TEST_F(OidTest, ThePrivateRadioSwitchMarksASwitchOffByRequest)
{
    // With the hardware switch off the software switch answers at once.
    table().hw_phystate = 0;
    ULONG read = 0, needed = 0;
    // Off comes first, so that the second pass shows the mark being cleared. The mark is the
    // inverse of the value: 0 sets RadioOffByRequest to 1, and 1 sets it back to 0.
    for (UCHAR value : {0, 1}) {
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0xFF500016, &value, 1, &read, &needed));
        EXPECT_EQ(value == 0 ? 1u : 0u, port_->RadioOffByRequest);
        EXPECT_EQ(value, table().sw_phystate);
    }
}

TEST_F(OidTest, ACcxSetAnswerOnAStationPortIsFinal)
{
    ULONG v = 1, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0xFFF0001A, &v, 4, &read, &needed));
    EXPECT_EQ(4u, read);
    EXPECT_TRUE(StaCcxGetAssociationMode(port_));
    // Switched back off so that the mode is seen to follow the value, not just to be set by any
    // request.
    v = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetOidDispatch(port_, 0xFFF0001A, &v, 4, &read, &needed));
    EXPECT_FALSE(StaCcxGetAssociationMode(port_));
}

/* ---- method ------------------------------------------------------------------------------------- */

struct MethodCase {
    const char* desc;
    ULONG oid;
    ULONG input;
    ULONG output;
    bool wow;
    NDIS_STATUS status;
    // Tells which side was short: for the reset request 12 refers to the input and 8 to the
    // output.
    ULONG needed;
    const char* handler;
};

class Method : public OidTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(Method, LengthRulesAndHandlers)
{
    const MethodCase& c = GetParam();
    // Bit 20 of the wake capabilities decides whether the protocol offload read is supported, so
    // it is set or cleared for each row before the call.
    table().wow.caps = c.wow ? 1u << 20 : 0;
    // All zeros, which is what makes the full-length reset requests in the table requests of type
    // 0. 256 bytes cover the longest input, 240.
    UCHAR buffer[256] = {};
    ULONG written = 9, read = 9, needed = 9;
    EXPECT_EQ(c.status,
              MpMethodOidDispatch(port_, c.oid, buffer, c.input, c.output, 0, &written, &read, &needed));
    EXPECT_EQ(c.needed, needed);
    // Unlike in the set test, a null handler leaves the calls unchecked here.
    if (c.handler) {
        EXPECT_EQ(1u, mp().count(c.handler));
    }
}

// The reset request with 4 bytes in and 7 out asks for 8, not 12, which fixes the order of its
// checks: output before input. Protocol offload read gives the same NDIS_STATUS_NOT_SUPPORTED for
// missing wake support and for nothing stored, so a caller cannot tell the two apart.
const MethodCase kMethodCases[] = {
    {"a set OID as a method", 0x0D01031B, 4, 4, false, NDIS_STATUS_INVALID_OID, 0, nullptr},
    {"protocol offload read, 239", 0xFD01010E, 239, 0, true, (NDIS_STATUS)0xC0010016, 240, nullptr},
    {"protocol offload read without wake support", 0xFD01010E, 240, 0, false, NDIS_STATUS_NOT_SUPPORTED, 0,
     nullptr},
    {"protocol offload read, none stored", 0xFD01010E, 240, 0, true, NDIS_STATUS_NOT_SUPPORTED, 0, nullptr},
    {"reset request, short input", 0x0D010310, 11, 8, false, (NDIS_STATUS)0xC0010014, 12, nullptr},
    {"reset request, short output", 0x0D010310, 12, 7, false, (NDIS_STATUS)0xC0010014, 8, nullptr},
    {"reset request, both short: the output first", 0x0D010310, 4, 7, false, (NDIS_STATUS)0xC0010014, 8, nullptr},
    {"reset request of type 0", 0x0D010310, 12, 8, false, (NDIS_STATUS)0xC0010015, 0, nullptr},
    {"private reset request of type 0", 0xFF80000C, 12, 8, false, (NDIS_STATUS)0xC0010015, 0, nullptr},
    {"BSS list, short output", 0x0E010179, 0, 11, false, NDIS_STATUS_BUFFER_OVERFLOW, 12, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, Method, ::testing::ValuesIn(kMethodCases));

}  // namespace
}  // namespace ndis_test
