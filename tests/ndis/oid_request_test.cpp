// The OID request path: adapter-level OIDs before any port, routing and its
// refusals, the role filters ahead of the gate, the NIC-specific command's
// mutex, the internal request queue, completion of pended requests and the
// host's side of requests.
#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/p2p_vsta.h"
#include "umac/radio/ieee80211_radio.h"
#include "tests/ndis/oid_fixture.h"

namespace ndis_test {

namespace {

// The adapter's station attributes: the fixture's adapter has no
// virtual-station feature.
constexpr NDIS_STATUS kPreferredMacAnswer = (NDIS_STATUS)0xC00000BB;

struct RouteCase {
    const char* desc;
    ULONG oid;
    ULONG port_number;
    bool removed;
    NDIS_STATUS status;
};

class Route : public OidTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Route, AdapterOidsComeFirstThenThePortByNumber)
{
    const RouteCase& c = GetParam();
    if (c.removed)
        MpAtomicModifyFlags(a_, MP_ADAPTER_REMOVED, 0);
    ULONG value = 0;
    NDIS_OID_REQUEST r = query(c.oid, &value, sizeof value, c.port_number);
    EXPECT_EQ(c.status, MPOidRequest(a_, &r));
    EXPECT_EQ(0u, mp().count("StaCcxQueryOid")) << "no port saw it";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_REMOVED);
}

const RouteCase kRouteCases[] = {
    // The adapter's own handler answers, whatever the port: as queries,
    // creation and deletion are refused by their checks. After a surprise
    // removal nothing is served, the adapter's own OIDs neither.
    {"create MAC, unknown port", 0x0E040101, 77, false, (NDIS_STATUS)0xC00000BB},
    {"create MAC after removal", 0x0E040101, 77, true, NDIS_STATUS_FAILURE},
    {"delete MAC", 0x0E040102, 5, false, (NDIS_STATUS)0xC00000BB},
    {"preferred MAC", 0x0E040204, 0, false, kPreferredMacAnswer},
    {"preferred MAC after removal", 0x0E040204, 0, true, NDIS_STATUS_FAILURE},
    // The PAL's create and delete from above: refused before anything else.
    {"private adapter OID 1", 0xFF800001, 9, false, (NDIS_STATUS)0xC0010017},
    {"private adapter OID 2", 0xFF800002, 9, true, (NDIS_STATUS)0xC0010017},
    {"other OID, unknown port", 0x0001010D, 77, false, (NDIS_STATUS)0xC023002D},
    {"other OID after removal", 0x0001010D, 0, true, (NDIS_STATUS)0xC0000001},
};
INSTANTIATE_TEST_SUITE_P(Table, Route, ::testing::ValuesIn(kRouteCases));

TEST_F(OidTest, ARequestARoleFilterTakesNeverMeetsTheGate)
{
    // One byte is far below the gate's minimum for the desired BSS type; the
    // virtual station takes the operating system's set and does nothing.
    a_->FeatureF5 = 1;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(port_));
    port_->VirtualStation = 1;
    UCHAR byte = 0;
    NDIS_OID_REQUEST r = set(0x0E01017F, &byte, 1);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MPPortRequest(port_, &r, FALSE));
    EXPECT_EQ(0u, r.DATA.SET_INFORMATION.BytesNeeded) << "the gate never wrote its minimum";
    EXPECT_EQ(nullptr, port_->CurrentOidRequest);

    // A filter that passes it on (the companion's own request) leaves it to the gate.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, MPPortRequest(port_, &r, TRUE));
    EXPECT_EQ(4u, r.DATA.SET_INFORMATION.BytesNeeded);
    port_->VirtualStation = 0;
    P2pVstaFree(port_);
    a_->FeatureF5 = 0;
}

TEST_F(OidTest, AnUnknownRequestTypeIsRefusedAfterTheGate)
{
    ULONG v = 0;
    NDIS_OID_REQUEST r = query(0x0001010E, &v, sizeof v);
    r.RequestType = 5;
    // The gate refuses unknown types of OIDs it lists; an unlisted OID passes it.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, MPPortRequest(port_, &r, FALSE));
    r.DATA.QUERY_INFORMATION.Oid = 0xFF000062;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, MPPortRequest(port_, &r, FALSE));
    EXPECT_TRUE(calls_named("MpQuery").empty());
}

struct MutexCase {
    const char* desc;
    ULONG length;
    ULONG word;
    bool held;
};

class NicCommandMutex : public OidTest, public ::testing::WithParamInterface<MutexCase> {};

TEST_P(NicCommandMutex, OnlyTheLockedCommandRunsUnderTheAdapterMutex)
{
    const MutexCase& c = GetParam();
    UCHAR buffer[32] = {};
    std::memcpy(buffer, &c.word, 4);
    // A role's command, in the long form.
    const ULONG code = 0xFFA50004;
    auto* radio = (ieee80211_radio*)port_->DeviceHandle;
    const uint32_t saved_features = radio->ic_feature_flags;
    radio->ic_feature_flags |= IEEE80211_FEAT_P2P;
    std::memcpy(buffer + 4, &code, 4);
    bool held = false;
    mp().on_handler = [&](const std::string& name, MP_PORT*, PVOID, ULONG, PULONG, PULONG) {
        if (name == "P2pNicCmdSetOppPs")
            held = std::string(a_->MutexLastAcquirer.Function ? a_->MutexLastAcquirer.Function : "") ==
                       "MPPortRequest" &&
                   a_->MutexLastAcquirer.Time >= a_->MutexLastReleaser.Time;
        return NDIS_STATUS_SUCCESS;
    };
    a_->MutexLastAcquirer = a_->MutexLastReleaser = MP_MUTEX_OWNER{};
    NDIS_OID_REQUEST r = query(0xFF220000, buffer, c.length);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MPPortRequest(port_, &r, FALSE));
    radio->ic_feature_flags = saved_features;
    EXPECT_EQ(1u, mp().count("P2pNicCmdSetOppPs"));
    EXPECT_EQ(c.held, held);
    EXPECT_EQ(c.held, std::string(a_->MutexLastReleaser.Function ? a_->MutexLastReleaser.Function : "") ==
                          "MPPortRequest");
}

const MutexCase kMutexCases[] = {
    {"23 bytes (short form)", 23, 0xFFA50004, false},
    {"24 bytes, word 1", 24, 1, true},
    {"24 bytes, word 2", 24, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, NicCommandMutex, ::testing::ValuesIn(kMutexCases));

/* ---- internal records ------------------------------------------------------------------ */

struct QueueCase {
    const char* desc;
    NDIS_STATUS first;                 // the status the run starts with
    std::vector<NDIS_STATUS> answers;  // of the three records' handlers
    NDIS_STATUS result;
    std::vector<std::string> ran;
    size_t left;
};

class InternalQueue : public OidTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(InternalQueue, RecordsRunInOrderUntilOneFailsOrPends)
{
    const QueueCase& c = GetParam();
    UCHAR values[3][8] = {};
    // Private OIDs without gate rows, each to its own set handler and the
    // AMP port's step behind it (the activation twice).
    const ULONG oids[3] = {0xFF800006, 0xFF80000B, 0xFF800006};
    const char* names[3] = {"Amp11StopPortRequest", "Amp11SetShortRangeMode", "Amp11StopPortRequest"};
    for (int i = 0; i < 3; i++) {
        queue_record(port_, oids[i], values[i], 8);
        mp().status[names[i]] = c.answers[i];
    }
    const size_t before = plat::outstanding_allocations_with_tag(kKelM);
    EXPECT_EQ(c.result, MpProcessDeferredOids(port_, c.first));
    EXPECT_EQ(c.ran, calls_named("Amp11"));
    EXPECT_EQ(c.left, queued(port_));
    EXPECT_EQ(before - (3 - c.left), plat::outstanding_allocations_with_tag(kKelM)) << "done records are freed";
    while (auto* r = port_->QueuedRequests) {
        port_->QueuedRequests = r->Next;
        kdl_os_mem_free_tracked(r);
    }
}

const QueueCase kQueueCases[] = {
    {"all succeed", 0, {0, 0, 0}, 0, {"Amp11StopPortRequest", "Amp11SetShortRangeMode", "Amp11StopPortRequest"}, 0},
    {"the second fails", 0, {0, (NDIS_STATUS)0xC0000001, 0}, (NDIS_STATUS)0xC0000001,
     {"Amp11StopPortRequest", "Amp11SetShortRangeMode"}, 0},
    {"the second pends", 0, {0, NDIS_STATUS_PENDING, 0}, NDIS_STATUS_PENDING,
     {"Amp11StopPortRequest", "Amp11SetShortRangeMode"}, 2},
    {"a failed first request drops them all", (NDIS_STATUS)0xC000009A, {0, 0, 0}, (NDIS_STATUS)0xC000009A, {}, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, InternalQueue, ::testing::ValuesIn(kQueueCases));

TEST_F(OidTest, CompletingAnInternalRecordRunsTheRestOfTheQueue)
{
    UCHAR v[2][8] = {};
    MP_INTERNAL_OID_REQUEST* head = queue_record(port_, 0xFF80000B, v[0], 8);
    queue_record(port_, 0xFF800006, v[1], 8);
    MpOidRequestComplete(nullptr, a_->MiniportAdapterHandle, &head->Request, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<std::string>{"Amp11StopPortRequest"}, calls_named("Amp11"));
    EXPECT_EQ(0u, queued(port_));
    EXPECT_EQ(0u, adapter_->oid_completions()) << "it served no NDIS request";
}

/* ---- the host's side ---------------------------------------------------------------------- */

TEST_F(OidTest, TheHostGetsTheVendorDescriptionAndSetsTheLookahead)
{
    char text[8] = {};
    NDIS_OID_REQUEST q = query(0x0001010D, text, sizeof text);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &q));
    EXPECT_EQ(8u, q.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(0, std::memcmp(text, "Kelvora", 8));

    ULONG lookahead = 1500;
    NDIS_OID_REQUEST s = set(0x0001010F, &lookahead, sizeof lookahead);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &s));
    EXPECT_EQ(4u, s.DATA.SET_INFORMATION.BytesRead);
    EXPECT_EQ(1500u, a_->CurrentLookahead);
}

// An NDIS request followed by words that look like the internal tags.
struct LookAlike {
    NDIS_OID_REQUEST request;
    ULONG tags[2] = {kKelM, kKelM};
    PVOID served = nullptr;
};

TEST_F(OidTest, APendedRequestIsCompletedToTheHostOnce)
{
    static LookAlike req;
    static ULONG value;
    req.request = query(OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, &value, sizeof value);
    static MP_PORT* pended_on;
    pended_on = nullptr;
    mp().on_handler = [&](const std::string& name, MP_PORT* p, PVOID, ULONG, PULONG, PULONG) {
        if (name != "MpQueryDot11MultiDomainCapabilityImplemented")
            return NDIS_STATUS_SUCCESS;
        pended_on = p;
        // A work item completes it 200 ms later.
        HANDLE h = nullptr;
        PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                             [](PVOID) {
                                 NdisMSleep(200 * 1000);
                                 MpOidRequestComplete(pended_on, pended_on->MiniportAdapterHandle, &req.request,
                                                      (NDIS_STATUS)0xC0000001);
                                 PsTerminateSystemThread(STATUS_SUCCESS);
                             },
                             nullptr);
        ZwClose(h);
        return NDIS_STATUS_PENDING;
    };
    const int64_t start = plat::now_ms();
    EXPECT_EQ((NDIS_STATUS)0xC0000001, host_->oid_request(adapter_, &req.request));
    EXPECT_GE(plat::now_ms() - start, 200);
    EXPECT_EQ(1u, adapter_->oid_completions()) << "completed to NDIS, not taken for an internal record";
    EXPECT_EQ(&req.request, port_->CurrentOidRequest) << "a pended request stays current";
    port_->CurrentOidRequest = nullptr;
}

TEST_F(OidTest, DirectRequestsPassTheGateAndReachThePortsStep)
{
    UCHAR byte = 0;
    NDIS_OID_REQUEST r = set(0x0E01017F, &byte, 1);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, host_->direct_oid_request(adapter_, &r));
    ULONG type = 1;
    r = set(0x0E01017F, &type, sizeof type);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->direct_oid_request(adapter_, &r)) << "a station's step does nothing";
    port_->PortType = MP_PORT_TYPE_AP;
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, host_->direct_oid_request(adapter_, &r))
        << "an access point's step takes only its incoming-association decision";
    port_->PortType = MP_PORT_TYPE_STA;
    r.PortNumber = 3;
    EXPECT_EQ((NDIS_STATUS)0xC023002D, host_->direct_oid_request(adapter_, &r));
}

// In D3 a direct set follows the ordinary path's rule: refused before its
// step drives the hardware, served again once the adapter is back in D0.
TEST_F(OidTest, DirectSetsAreRefusedInD3LikeOrdinaryOnes)
{
    ULONG type = 1;
    NDIS_OID_REQUEST r = set(0x0E01017F, &type, sizeof type);
    a_->DevicePowerState = 4;
    EXPECT_EQ((NDIS_STATUS)0xC023002F, host_->oid_request(adapter_, &r));
    r = set(0x0E01017F, &type, sizeof type);
    EXPECT_EQ((NDIS_STATUS)0xC023002F, host_->direct_oid_request(adapter_, &r));
    EXPECT_EQ(0u, r.DATA.SET_INFORMATION.BytesRead);
    a_->DevicePowerState = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host_->direct_oid_request(adapter_, &r));
}

TEST_F(OidTest, InternalRequestsAreRefusedWhileHaltingOrRemoved)
{
    ULONG v = 0;
    NDIS_OID_REQUEST r = query(0x0001010E, &v, sizeof v);
    MpAtomicModifyFlags(a_, MP_ADAPTER_REMOVED, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0000001, MpIssueInternalOidRequest(a_, &r));
    MpAtomicModifyFlags(a_, MP_ADAPTER_HALTING, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0010002, MpIssueInternalOidRequest(a_, &r));
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_HALTING | MP_ADAPTER_REMOVED);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpIssueInternalOidRequest(a_, &r));
    EXPECT_EQ(4u, r.DATA.QUERY_INFORMATION.BytesWritten);
}

// The BT-AMP port's private method and sets serve only the driver's own
// requests: from above they are refused before any check, port or device
// call; issued internally the same request meets its handler's checks (a
// short buffer, an unknown port). The private queries stay open.
struct PrivateCase {
    const char* desc;
    ULONG type;
    ULONG oid;
    ULONG length;   // a method's output length (input 4)
    ULONG port_number;
    bool open;
    NDIS_STATUS internal;
    ULONG needed;
};

class PrivateOids : public OidTest, public ::testing::WithParamInterface<PrivateCase> {
protected:
    NDIS_OID_REQUEST request(const PrivateCase& c, UCHAR* buffer)
    {
        if (c.type == NdisRequestMethod)
            return method(c.oid, buffer, 4, c.length, c.port_number);
        NDIS_OID_REQUEST r = query(c.oid, buffer, c.length, c.port_number);
        r.RequestType = c.type;
        return r;
    }
    static ULONG needed(const NDIS_OID_REQUEST& r)
    {
        return r.RequestType == NdisRequestMethod ? r.DATA.METHOD_INFORMATION.BytesNeeded
                                                  : r.DATA.QUERY_INFORMATION.BytesNeeded;
    }
};

TEST_P(PrivateOids, OnlyTheDriversOwnRequestsChangeTheAmpPort)
{
    const PrivateCase& c = GetParam();
    UCHAR buffer[64] = {};
    Dot11PutU32(buffer, 0, 255);
    dev().calls.clear();
    NDIS_OID_REQUEST from_above = request(c, buffer);
    const NDIS_STATUS above = host_->oid_request(adapter_, &from_above);
    if (c.open) {
        EXPECT_EQ(c.internal, above);
        EXPECT_EQ(c.needed, needed(from_above));
        return;
    }
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, above);
    EXPECT_EQ(0u, needed(from_above)) << "no handler looked at it";
    EXPECT_TRUE(dev().only("bt_coex_event").empty()) << "nor told the device";

    // A request from above with the driver's tag but not its mark.
    NDIS_OID_REQUEST forged = request(c, buffer);
    Dot11PutU32(forged.MiniportReserved, 8, MP_INTERNAL_REQUEST_TAG);
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, host_->oid_request(adapter_, &forged));

    NDIS_OID_REQUEST inside = request(c, buffer);
    EXPECT_EQ(c.internal, MpIssueInternalOidRequest(a_, &inside));
    EXPECT_EQ(c.needed, needed(inside));
    // Answered at once, the request no longer carries the mark.
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, host_->oid_request(adapter_, &inside));
}

const PrivateCase kPrivateCases[] = {
    {"create port, output short", NdisRequestMethod, 0xFF800001, 15, 0, false, (NDIS_STATUS)0xC0010014, 16},
    {"create port as a set", NdisRequestSetInformation, 0xFF800001, 16, 0, false, (NDIS_STATUS)0xC00000BB, 0},
    {"delete port, short", NdisRequestSetInformation, 0xFF800002, 15, 0, false, (NDIS_STATUS)0xC0010014, 16},
    {"start BSS, short", NdisRequestSetInformation, 0xFF800005, 39, 0, false, NDIS_STATUS_INVALID_LENGTH, 40},
    {"stop BSS, unknown port", NdisRequestSetInformation, 0xFF800006, 4, 9, false, (NDIS_STATUS)0xC023002D, 0},
    {"add peer, short", NdisRequestSetInformation, 0xFF800007, 6, 0, false, NDIS_STATUS_INVALID_LENGTH, 7},
    {"remove peer, short", NdisRequestSetInformation, 0xFF800008, 5, 0, false, NDIS_STATUS_INVALID_LENGTH, 6},
    {"key, short", NdisRequestSetInformation, 0xFF80000A, 15, 0, false, NDIS_STATUS_INVALID_LENGTH, 16},
    {"short range, short", NdisRequestSetInformation, 0xFF80000B, 6, 0, false, NDIS_STATUS_INVALID_LENGTH, 7},
    {"RTS threshold, short", NdisRequestSetInformation, 0xFF80000D, 3, 0, false, (NDIS_STATUS)0xC0010014, 4},
    {"rates", NdisRequestQueryInformation, 0xFF800003, 15, 0, true, (NDIS_STATUS)0xC0010014, 16},
    {"PHY types", NdisRequestQueryInformation, 0xFF800009, 4, 0, true, (NDIS_STATUS)0xC0010014, 8},
    {"AMP port state, none", NdisRequestQueryInformation, 0xFF800100, 12, 0, true, (NDIS_STATUS)0xC0000184, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, PrivateOids, ::testing::ValuesIn(kPrivateCases));

}  // namespace
}  // namespace ndis_test
