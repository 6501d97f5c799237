// The P2P virtual station on the adapter's ports (real protocol layer over
// the recording device layer): its record, the companion's switches, the
// operating system's station OIDs answered with a simulated connection, the
// companion's tunnelled requests, the relay of the port's indications and
// the address translations of the receive and send hooks.
#include <gtest/gtest.h>

#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_scan.h"
#include "platform/sim_control.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/vsta_fixture.h"

namespace ndis_test {
namespace {

// The default partner address, standing for whatever station is neither this port nor its access
// point. Its first byte 0x02 has bit 0 clear, so it is a unicast address; kGroup below has that
// bit set and is a multicast one.
const Mac kPeer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// The address that real association completions carry in these tests, as opposed to the presented
// BSSID that the operating system is told about. The translation tests depend on the two being
// different.
const Mac kRealAp = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x07};
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

/* ---- the record ------------------------------------------------------------------------------------ */

TEST_F(VstaTest, ThePresentedBssidIsTheOwnAddressWithBits1EInItsFirstByte)
{
    MP_PORT* p = station();
    const Mac mine = own(p), shown = presented(p);
    // The mask 0x1E is 0001 1110 in binary, so bit 0, the group bit, is not touched and a unicast
    // own address still gives a unicast BSSID. An own first byte of 0x00 or 0x02, for example, is
    // presented as 0x1E.
    EXPECT_EQ(mine[0] | 0x1E, shown[0]);
    EXPECT_EQ(Mac(mine.begin() + 1, mine.end()), Mac(shown.begin() + 1, shown.end()));
    EXPECT_TRUE(P2pVstaIsActive(p));
    EXPECT_EQ(1u, P2pVstaOf(p)->Link.AuthAlgorithm);
    // The pointer is kept to show that a second allocation reports success without replacing the
    // record. A replacement would lose the link state held in it and leave earlier pointers
    // dangling.
    P2P_VSTA* before = P2pVstaOf(p);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(p)) << "an existing record stays";
    EXPECT_EQ(before, P2pVstaOf(p));
}

TEST_F(VstaTest, WithoutTheFeatureOrMemoryThereIsNoRecord)
{
    // A missing feature and a failed allocation give the same status and leave the record pointer
    // null, so a caller can't tell them apart by the result. P2pVstaIsActive must accept a port
    // without a record, as asked here.
    a_->FeatureF5 = 0;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, P2pVstaAllocate(port_));
    EXPECT_EQ(nullptr, port_->VirtualStationRecord);
    EXPECT_FALSE(P2pVstaIsActive(port_));
    a_->FeatureF5 = 1;
    // The feature is switched back on first, so that the refusal that follows can come from the
    // allocation alone. The count 1 picks the next allocation with this tag.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("P2pV"), 1);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, P2pVstaAllocate(port_));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, port_->VirtualStationRecord);
}

TEST_F(VstaTest, APortAllocatedWithTheFeatureHasAnActiveRecordAndFreesIt)
{
    constexpr ULONG kTag = KEL_POOL_TAG("P2pV");
    // Counted relative to the start, because other ports of the fixture may hold records under the
    // same tag. One port must add exactly one allocation and give it back when it is dropped.
    const size_t before = plat::outstanding_allocations_with_tag(kTag);
    MP_PORT* p = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_AP, &p));
    EXPECT_TRUE(P2pVstaIsActive(p));
    EXPECT_EQ(before + 1, plat::outstanding_allocations_with_tag(kTag));
    drop_port(p);
    EXPECT_EQ(before, plat::outstanding_allocations_with_tag(kTag)) << plat::leak_report();
}

/* ---- the companion's switches ---------------------------------------------------------------------- */

struct SwitchCase {
    const char* desc;
    bool second;              // B instead of A
    bool wfd;
    std::vector<uint8_t> payload;
    NDIS_STATUS status;
    // The size told to the caller: 4 for a payload that is too short for the word, and 0 in the
    // other rows, including the one refused for the missing feature.
    ULONG needed;
    ULONG flag;               // the switched flag afterwards
    ULONG soft_ap;            // the AP role flag afterwards (1 before)
};

class VstaSwitch : public VstaTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(VstaSwitch, TheSwitchesStoreTheirWordAndAnyNonZeroOneDropsTheApRole)
{
    const SwitchCase& c = GetParam();
    // The radio reports Wi-Fi Direct through this feature bit, so clearing it is what makes the
    // command refuse with NDIS_STATUS_NOT_SUPPORTED although the payload is well formed.
    if (!c.wfd)
        radio()->ic_feature_flags &= ~IEEE80211_FEAT_P2P;
    port_->SoftApRole = 1;
    // Both flags start at 7, a value that no row writes. A refused command must leave its own flag
    // at 7, and a successful one must leave the other flag at 7, so a write to the wrong field
    // shows up.
    port_->VirtualStation = port_->Secondary = 7;
    std::vector<uint8_t> payload = c.payload;
    // Both counters start at 9, so the zeros expected below have to be written by the command, on
    // its failure paths too.
    ULONG read = 9, needed = 9;
    const auto cmd = c.second ? P2pVstaNicCmdB : P2pVstaNicCmdA;
    EXPECT_EQ(c.status, cmd(port_, payload.data(), (ULONG)payload.size(), &read, &needed));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(c.needed, needed);
    EXPECT_EQ(c.flag, c.second ? port_->Secondary : port_->VirtualStation);
    EXPECT_EQ(7u, c.second ? port_->VirtualStation : port_->Secondary) << "the other flag untouched";
    EXPECT_EQ(c.soft_ap, port_->SoftApRole);
    port_->SoftApRole = port_->Secondary = 0;
}

// The payload is a little-endian 32-bit word that is stored as it comes and not reduced to 0 or 1:
// {2, 0, 0, 0} leaves 2 in the flag. Storing 0 succeeds but keeps SoftApRole at 1, since only a
// non-zero word drops the role. The three-byte payload is refused before anything is stored, so
// flag and role stay at 7 and 1.
const SwitchCase kSwitchCases[] = {
    {"A on", false, true, {1, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, 1, 0},
    {"A off keeps the AP role", false, true, {0, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, 0, 1},
    {"B on", true, true, {2, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, 2, 0},
    {"A short", false, true, {1, 0, 0}, NDIS_STATUS_BUFFER_OVERFLOW, 4, 7, 1},
    {"B without Wi-Fi Direct", true, false, {1, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 0, 7, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, VstaSwitch, ::testing::ValuesIn(kSwitchCases));

/* ---- the simulated connection ---------------------------------------------------------------------- */

struct ConnectCase {
    const char* desc;
    MP_PORT_TYPE type;
    // The NDIS version has the major number in the upper 16 bits and the minor in the lower:
    // 0x6001E is 6.30 (0x1E is 30) and 0x60014 is 6.20. It decides the revision and size expected
    // in the header of the association completion.
    ULONG ndis;
    UCHAR revision;
    USHORT size;
};

class VstaConnect : public VstaTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(VstaConnect, AnOsConnectRequestGetsACompleteSimulatedConnectionToThePresentedBssid)
{
    const ConnectCase& c = GetParam();
    // Set before the port is obtained and the connection made, so that whatever depends on the
    // version sees the one of this row.
    host_->set_ndis_version(c.ndis);
    MP_PORT* p = c.type == MP_PORT_TYPE_STA ? station() : extra(c.type);
    ASSERT_NE(nullptr, p);
    const Mac shown = presented(p);
    // Cleared after the port exists, so that the exact list compared below holds nothing from
    // creating or starting it.
    adapter_->clear_indications();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_connect(p));
    // The order is part of the contract: the association lies inside the connection's start and
    // completion, and the link is reported up after the association has succeeded but before the
    // connection completes. A relayed indication would appear here as
    // NDIS_STATUS_MEDIA_SPECIFIC_INDICATION instead of its own code.
    const std::vector<NDIS_STATUS> expect = {NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                             NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NDIS_STATUS_LINK_STATE,
                                             NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_LINK_QUALITY};
    // An ASSERT and not an EXPECT, because the results of find() below are dereferenced without a
    // null check.
    ASSERT_EQ(expect, codes()) << "told directly, none relayed";
    for (const auto& r : adapter_->indications())
        EXPECT_EQ(p->PortNumber, r.port);

    // The buffers are checked by byte offset. Their first four bytes are the NDIS object header
    // (type, revision and a 16-bit size), so the first field of the structure proper is at offset
    // 4.
    const auto& start = find(NDIS_STATUS_DOT11_CONNECTION_START)->buffer;
    EXPECT_EQ(52u, start.size());
    EXPECT_EQ(1u, u32(start, 4)) << "infrastructure";
    const auto& assoc = find(NDIS_STATUS_DOT11_ASSOCIATION_START)->buffer;
    EXPECT_EQ(56u, assoc.size());
    EXPECT_EQ(shown, Mac(assoc.begin() + 4, assoc.begin() + 10));
    const auto& done = find(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)->buffer;
    // The buffer is 100 bytes under both revisions, while the size in its header is 88 or 96. The
    // PHY list therefore stays at offset 96 with one 4-byte id, which ends at 100. The beacon's
    // offset is that same 100 with a length of 0, so it points at the end and covers nothing.
    ASSERT_EQ(100u, done.size());
    EXPECT_EQ(c.revision, done[1]);
    EXPECT_EQ(c.size, done[2] | done[3] << 8);
    EXPECT_EQ(shown, Mac(done.begin() + 4, done.begin() + 10));
    EXPECT_EQ(0u, u32(done, 12)) << "uStatus";
    EXPECT_EQ(1u, u32(done, 52)) << "open";
    EXPECT_EQ(2u, u32(done, 76)) << "DSInfo";
    EXPECT_EQ(100u, u32(done, 36));
    EXPECT_EQ(0u, u32(done, 40));
    EXPECT_EQ(96u, u32(done, 64));
    EXPECT_EQ(4u, u32(done, 68));
    EXPECT_EQ(0xFFFFFFFFu, u32(done, 96)) << "any PHY";
    const auto& link = find(NDIS_STATUS_LINK_STATE)->buffer;
    ASSERT_EQ(40u, link.size());
    EXPECT_EQ(1u, u32(link, 4)) << "connected";
    EXPECT_EQ(2u, u32(link, 8)) << "full duplex";
    EXPECT_EQ(0u, u32(find(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)->buffer, 4));
    // 19 bytes are a 12-byte head and one packed 7-byte entry: the peer's address at 12 to 17 and
    // the quality at 18.
    const auto& quality = find(NDIS_STATUS_DOT11_LINK_QUALITY)->buffer;
    ASSERT_EQ(19u, quality.size());
    EXPECT_EQ(shown, Mac(quality.begin() + 12, quality.begin() + 18));
    EXPECT_EQ(80, quality[18]);
    EXPECT_EQ(1, P2pVstaOf(p)->Link.Connected);
}

const ConnectCase kConnectCases[] = {
    {"station, NDIS 6.30", MP_PORT_TYPE_STA, 0x6001E, 2, 96},
    {"station, NDIS 6.20", MP_PORT_TYPE_STA, 0x60014, 1, 88},
    {"access point", MP_PORT_TYPE_AP, 0x6001E, 2, 96},
};
INSTANTIATE_TEST_SUITE_P(Table, VstaConnect, ::testing::ValuesIn(kConnectCases));

TEST_F(VstaTest, WithoutMemoryForTheAssociationStartTheConnectionFailsWithStatusOne)
{
    // The port comes first because the record is allocated under the same tag. Armed earlier, the
    // failure could hit the record instead of the association start.
    MP_PORT* p = station();
    adapter_->clear_indications();
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("P2pV"), 1);
    // The raw value 1 is not a named NDIS status. It is the same number that the association
    // completion carries at offset 12 and the connection completion at offset 4, so all three tell
    // one outcome.
    EXPECT_EQ((NDIS_STATUS)1, os_connect(p));
    plat::clear_failure_injection();
    // A failure still closes what was opened: the connection start is answered by a completion,
    // and the link quality follows as on success. The association start is absent since its buffer
    // was the one refused, and no link state is sent.
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_LINK_QUALITY}),
              codes())
        << "no link up for a failed association";
    EXPECT_EQ(0, P2pVstaOf(p)->Link.Connected);
    const auto& done = find(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)->buffer;
    EXPECT_EQ(1u, u32(done, 12));
    EXPECT_EQ(0u, u32(done, 52)) << "no algorithms with a failure";
    EXPECT_EQ(1u, u32(find(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)->buffer, 4));
}

TEST_F(VstaTest, ATunnelledConnectRequestReachesTheRealHandler)
{
    MP_PORT* p = station();
    adapter_->clear_indications();
    NDIS_OID_REQUEST r = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    // The third argument marks the request as tunnelled by the companion. Such a request bypasses
    // the simulated answers, which is how the companion drives the real station while the
    // operating system sees the simulated one.
    request(p, r, true);
    EXPECT_EQ(0, P2pVstaOf(p)->Link.Connected) << "no simulated connection";
    EXPECT_EQ(nullptr, find(NDIS_STATUS_DOT11_LINK_QUALITY));
    // The loop makes no demand on how many indications the real handler gives. It demands that
    // whatever comes out is wrapped for the companion, so the operating system does not take it
    // for news of its own connection.
    for (const auto& rec : adapter_->indications())
        EXPECT_EQ(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, rec.code) << "the real station's indications are relayed";
}

/* ---- the other answers ------------------------------------------------------------------------------- */

struct AnswerCase {
    const char* desc;
    ULONG type;               // request type
    ULONG oid;
    std::vector<uint8_t> buffer;
    bool inner;
    // In the table, NDIS_STATUS_INVALID_OID goes together with handled being false in each such
    // row. The caller has to look at handled first: with false the request goes on to the real
    // handlers, with true the status is the final answer, even when it is an error such as
    // NDIS_STATUS_NOT_SUPPORTED.
    NDIS_STATUS status;       // 0xC0010017: the real handlers ran (or the gate)
    bool handled;
};

class VstaAnswers : public VstaTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(VstaAnswers, EachRequestIsAnsweredOrPassedOnByType)
{
    const AnswerCase& c = GetParam();
    MP_PORT* p = station();
    std::vector<uint8_t> b = c.buffer;
    NDIS_OID_REQUEST r = query(c.oid, b.empty() ? nullptr : b.data(), (ULONG)b.size());
    r.RequestType = c.type;
    // The request's DATA is a union. The OID, the buffer and the first length lie at the same
    // place for queries, sets and methods, so query() serves for those. The second length of a
    // method lies where a query keeps BytesWritten, so it must be filled in here.
    if (c.type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)b.size();
        r.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)b.size();
    }
    // Starts non-zero, so a filter that returned without writing it would fail the rows that
    // expect the request to be passed on.
    BOOLEAN handled = 7;
    EXPECT_EQ(c.status, P2pVstaOidFilter(p, &r, c.inner ? TRUE : FALSE, &handled));
    EXPECT_EQ(c.handled, handled != FALSE);
    // The desired BSS type is left out because it is the one query of the table that has a value
    // to return. The others succeed with an empty answer, and the caller must go by BytesWritten,
    // not by the status, to know whether its buffer holds anything.
    if (c.handled && c.type == NdisRequestQueryInformation && c.oid != OID_DOT11_DESIRED_BSS_TYPE) {
        EXPECT_EQ(0u, r.DATA.QUERY_INFORMATION.BytesWritten) << "nothing written";
    }
}

// Four bytes are just enough for one ULONG, which is the limit the three-byte BSS type row falls
// short of. It must be defined above the table: both are built at start-up in the order they
// stand, and the rows copy it.
const std::vector<uint8_t> k4(4, 0xEE);
const AnswerCase kAnswerCases[] = {
    {"query, BSS type", NdisRequestQueryInformation, OID_DOT11_DESIRED_BSS_TYPE, k4, false, 0, true},
    {"query, BSS type short", NdisRequestQueryInformation, OID_DOT11_DESIRED_BSS_TYPE, {0, 0, 0},
     false, NDIS_STATUS_BUFFER_OVERFLOW, true},
    {"query, any other", NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, k4, false, 0, true},
    {"statistics, any other", NdisRequestQueryStatistics, OID_GEN_CURRENT_PACKET_FILTER, k4, false, 0, true},
    {"set, PHY id", NdisRequestSetInformation, OID_DOT11_CURRENT_PHY_ID, k4, false, NDIS_STATUS_INVALID_OID, false},
    {"set, packet filter", NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, k4, false, 0, true},
    {"set, any other", NdisRequestSetInformation, OID_DOT11_DISCONNECT_REQUEST, {}, false, 0, true},
    {"method, extension", NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, k4, false, NDIS_STATUS_INVALID_OID,
     false},
    {"method, any other", NdisRequestMethod, OID_DOT11_RESET_REQUEST, k4, false, 0, true},
    {"other request type", 5, OID_GEN_CURRENT_PACKET_FILTER, k4, false, NDIS_STATUS_NOT_SUPPORTED, true},
    {"tunnelled query", NdisRequestQueryInformation, OID_DOT11_DESIRED_BSS_TYPE, k4, true, NDIS_STATUS_INVALID_OID,
     false},
    {"tunnelled set", NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, k4, true, NDIS_STATUS_INVALID_OID,
     false},
};
INSTANTIATE_TEST_SUITE_P(Table, VstaAnswers, ::testing::ValuesIn(kAnswerCases));

// Builds an SSID list of one written entry. The claimed entry count, the real buffer length and
// the header's revision and size are independent, so that a list can contradict itself. The
// default size 48 is the 12-byte head plus one 36-byte entry, a 4-byte length and 32 bytes of
// name.
std::vector<uint8_t> ssid_list(ULONG entries, ULONG length, UCHAR revision = 1, USHORT size = 48)
{
    std::vector<uint8_t> b(length, 0);
    // A buffer too small for the head stays zero, which keeps the writes inside it. In the same
    // way the name is left out below 48 bytes, so a 47-byte list has a valid head but no SSID.
    if (length >= 12) {
        b[0] = 0x80;
        b[1] = revision;
        b[2] = (uint8_t)size;
        b[3] = (uint8_t)(size >> 8);
        std::memcpy(&b[4], &entries, 4);
        std::memcpy(&b[8], &entries, 4);
    }
    if (length >= 48) {
        const ULONG n = 5;
        std::memcpy(&b[12], &n, 4);
        std::memcpy(&b[16], "kelvs", 5);
    }
    return b;
}

struct SsidCase {
    const char* desc;
    std::vector<uint8_t> list;
    NDIS_STATUS status;
    ULONG needed;
    bool stored;
};

class VstaSsid : public VstaTest, public ::testing::WithParamInterface<SsidCase> {};

TEST_P(VstaSsid, TheSsidListMustHoldExactlyOneEntry)
{
    const SsidCase& c = GetParam();
    MP_PORT* p = station();
    std::vector<uint8_t> b = c.list;
    NDIS_OID_REQUEST r = set(OID_DOT11_DESIRED_SSID_LIST, b.data(), (ULONG)b.size());
    EXPECT_EQ(c.status, request(p, r));
    EXPECT_EQ(c.needed, r.DATA.SET_INFORMATION.BytesNeeded);
    // The record starts with an empty SSID, so a length of 0 shows that a refused list was not
    // stored in part. The written name has 5 characters.
    EXPECT_EQ(c.stored ? 5u : 0u, P2pVstaOf(p)->Link.Ssid.uSSIDLength);
    if (c.stored) {
        EXPECT_EQ(48u, r.DATA.SET_INFORMATION.BytesRead);
    }
}

// The needed size is 12 + 36 x entries: 48 for one and 84 for two. Two entries in 48 bytes are an
// overflow, since a larger buffer would hold them; in 84 bytes they fit and are refused for their
// number instead. A size beyond 32 bits is told as 0xFFFFFFFF. A bad head or an empty list is
// invalid data with no needed size, because a larger buffer would not help.
const SsidCase kSsidCases[] = {
    {"one entry", ssid_list(1, 48), NDIS_STATUS_SUCCESS, 48, true},
    {"47 bytes", ssid_list(1, 47), NDIS_STATUS_BUFFER_OVERFLOW, 48, false},
    {"two entries", ssid_list(2, 84), NDIS_STATUS_INVALID_LENGTH, 84, false},
    {"two entries, room for one", ssid_list(2, 48), NDIS_STATUS_BUFFER_OVERFLOW, 84, false},
    // 12 + 36 x 0x071C71C8 wraps to 12 in 32 bits: refused, never taken as fitting.
    {"a count that wraps", ssid_list(0x071C71C8, 48), NDIS_STATUS_BUFFER_OVERFLOW, 0xFFFFFFFF, false},
    {"no entry", ssid_list(0, 48), NDIS_STATUS_INVALID_DATA, 0, false},
    {"revision 2", ssid_list(1, 48, 2), NDIS_STATUS_INVALID_DATA, 0, false},
    {"size 47", ssid_list(1, 48, 1, 47), NDIS_STATUS_INVALID_DATA, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, VstaSsid, ::testing::ValuesIn(kSsidCases));

TEST_F(VstaTest, TheStoredSsidIsTheAssociationStartsAndThePortsOwn)
{
    MP_PORT* p = station();
    std::vector<uint8_t> b = ssid_list(1, 48);
    NDIS_OID_REQUEST r = set(OID_DOT11_DESIRED_SSID_LIST, b.data(), (ULONG)b.size());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, request(p, r));
    std::vector<uint8_t> back(48, 0);
    NDIS_OID_REQUEST q = query(OID_DOT11_DESIRED_SSID_LIST, back.data(), (ULONG)back.size());
    // Asked as a tunnelled request, so the answer comes from the port's own handlers and not from
    // the simulation. That proves the set reached both places: the record and the real station.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, request(p, q, true));
    EXPECT_EQ(0, std::memcmp(back.data() + 12, b.data() + 12, 36)) << "handed on to the port";
    adapter_->clear_indications();
    os_connect(p);
    const auto& assoc = find(NDIS_STATUS_DOT11_ASSOCIATION_START)->buffer;
    // Both structures have their SSID at offset 12, after a head of 12 bytes here and after the
    // header and padded address there, so the same 36 bytes can be compared.
    EXPECT_EQ(0, std::memcmp(assoc.data() + 12, b.data() + 12, 36));
}

TEST_F(VstaTest, TheAssociationListNeeds344BytesAndAConnection)
{
    MP_PORT* p = station();
    // The port is not connected yet, but a buffer one byte short is still answered with the
    // overflow. The length is checked before the connection, so a caller can learn the size at any
    // time.
    std::vector<uint8_t> b(343, 0);
    NDIS_OID_REQUEST r = query(OID_DOT11_ENUM_ASSOCIATION_INFO, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, request(p, r));
    EXPECT_EQ(344u, r.DATA.QUERY_INFORMATION.BytesNeeded);
    b.assign(344, 0xEE);
    r = query(OID_DOT11_ENUM_ASSOCIATION_INFO, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_INVALID_DEVICE_STATE, request(p, r));
    os_connect(p);
    // Refilled with 0xEE so that the fields checked below must have been written by this request,
    // not left from the one before.
    b.assign(344, 0xEE);
    r = query(OID_DOT11_ENUM_ASSOCIATION_INFO, b.data(), (ULONG)b.size());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, request(p, r));
    EXPECT_EQ(344u, r.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(344u, r.DATA.QUERY_INFORMATION.BytesNeeded);
    EXPECT_EQ(0x80, b[0]);
    // 344 bytes are a 16-byte head, padded from 12 so that the 8-byte time in the entry is
    // aligned, and one entry of 328 bytes. The offsets below are written as 16 plus the place
    // inside the entry.
    EXPECT_EQ(344, b[2] | b[3] << 8);
    EXPECT_EQ(1u, u32(b, 4));
    EXPECT_EQ(1u, u32(b, 8));
    const Mac shown = presented(p);
    EXPECT_EQ(shown, Mac(b.begin() + 16, b.begin() + 22)) << "peer";
    EXPECT_EQ(shown, Mac(b.begin() + 22, b.begin() + 28)) << "BSSID";
    EXPECT_EQ(3, b[16 + 14]) << "listen interval";
    EXPECT_EQ(1, b[16 + 272]) << "association id";
    EXPECT_EQ(3u, u32(b, 16 + 276)) << "associated";
    ULONGLONG up = 0;
    std::memcpy(&up, b.data() + 16 + 288, 8);
    // The up-time field carries the record's ConnectTimeMs unchanged, so it is compared with the
    // stored value and no clock has to be read.
    EXPECT_EQ(P2pVstaOf(p)->Link.ConnectTimeMs, up);
}

TEST_F(VstaTest, TheBssListIsEmptyOnAStationAndTheAccessPointsOnAnApPort)
{
    MP_PORT* p = station();
    // The needed size and the written size differ on purpose of the layout: the structure is 16
    // bytes with its one-byte array and padding, but an empty list writes just the 12 bytes before
    // the array. 16 is also the size in the header.
    std::vector<uint8_t> b(11, 0);
    NDIS_OID_REQUEST r = query(OID_DOT11_ENUM_BSS_LIST, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, request(p, r));
    EXPECT_EQ(16u, r.DATA.QUERY_INFORMATION.BytesNeeded);
    b.assign(64, 0xEE);
    r = query(OID_DOT11_ENUM_BSS_LIST, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(p, r));
    EXPECT_EQ(12u, r.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(0u, u32(b, 4));
    EXPECT_EQ(16, b[2]);

    // An AP port lists what its own list holds: nothing for a stopped one, but
    // through its own listing (the byte array's counts, 12 more for the head).
    MP_PORT* ap = extra(MP_PORT_TYPE_AP);
    b.assign(64, 0xEE);
    // Sent as a method request with no input and 64 bytes of output, so the counts come back in
    // METHOD_INFORMATION. They are compared with the list's own fields, bytes present at offset 4
    // and bytes in total at offset 8, which holds whatever the list contains.
    r = method(OID_DOT11_ENUM_BSS_LIST, b.data(), 0, (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(ap, r));
    EXPECT_EQ(12u + u32(b, 4), r.DATA.METHOD_INFORMATION.BytesWritten);
    EXPECT_EQ(12u + u32(b, 8), r.DATA.METHOD_INFORMATION.BytesNeeded);
}

TEST_F(VstaTest, AStationRolePortListsItsClientsBssListUnderThePresentedHeader)
{
    MP_PORT* p = extra(MP_PORT_TYPE_SECONDARY_STA);
    ASSERT_NE(nullptr, p);
    Beacon heard;
    ASSERT_NE(nullptr, hear(p->Vap, heard, 30));
    // The 36 bytes taken off are the beacon's 24-byte management header and its 12 bytes of fixed
    // fields (timestamp, interval, capability). What remains are the information elements, which
    // follow the entry's 64-byte head. The buffer is then made to fit exactly.
    const ULONG entry = 64 + (ULONG)(heard.bytes().size() - 36);
    std::vector<uint8_t> b(12 + entry, 0xEE);
    NDIS_OID_REQUEST r = query(OID_DOT11_ENUM_BSS_LIST, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(p, r));
    EXPECT_EQ(12u + entry, r.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(12u + entry, r.DATA.QUERY_INFORMATION.BytesNeeded);
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(16, b[2]);
    EXPECT_EQ(entry, u32(b, 4));
    // The BSSID lies 16 bytes into the entry, and the entry starts after the list's 12-byte head.
    EXPECT_EQ(0, std::memcmp(&b[12 + 16], heard.bssid, 6));
    // Room for the head only: the list's size is still told.
    b.assign(12, 0);
    r = query(OID_DOT11_ENUM_BSS_LIST, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, request(p, r));
    EXPECT_EQ(12u, r.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(12u + entry, r.DATA.QUERY_INFORMATION.BytesNeeded);
}

TEST_F(VstaTest, TheSimulatedScanConfirmsAtOnceUnlessTheRadioIsOff)
{
    MP_PORT* p = station();
    std::vector<uint8_t> b(59, 0);
    NDIS_OID_REQUEST r = set(OID_DOT11_SCAN_REQUEST, b.data(), (ULONG)b.size());
    // The id is what lets the operating system match the confirmation to its request, so the
    // indication must bring back this value.
    r.RequestId = (PVOID)0x77;
    adapter_->clear_indications();
    // The filter is called directly, with the first byte of the request buffer receiving its
    // handled flag; the buffer is filled afresh before it is used again. 59 bytes is one short of
    // the accepted length, and the refusal must not produce a confirmation.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, P2pVstaOidFilter(p, &r, FALSE, (PBOOLEAN)&b[0]));
    EXPECT_EQ(59u, r.DATA.SET_INFORMATION.BytesRead);
    EXPECT_TRUE(adapter_->indications().empty());
    b.assign(60, 0);
    r = set(OID_DOT11_SCAN_REQUEST, b.data(), (ULONG)b.size());
    r.RequestId = (PVOID)0x77;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, request(p, r));
    EXPECT_EQ(60u, r.DATA.SET_INFORMATION.BytesRead);
    // The confirmation is already there when the request returns: no scan runs and no time has to
    // pass. Its first word is the scan's status, 0 for success.
    ASSERT_EQ(1u, adapter_->indications().size());
    EXPECT_EQ(NDIS_STATUS_DOT11_SCAN_CONFIRM, adapter_->indications()[0].code) << "not relayed";
    EXPECT_EQ((PVOID)0x77, adapter_->indications()[0].request_id);
    EXPECT_EQ(0u, u32(adapter_->indications()[0].buffer, 0));
    InterlockedOr(&a_->Flags, (LONG)MP_ADAPTER_RADIO_OFF);
    r = set(OID_DOT11_SCAN_REQUEST, b.data(), (ULONG)b.size());
    EXPECT_EQ(NDIS_STATUS_DOT11_POWER_STATE_INVALID, request(p, r));
    // The flag belongs to the whole adapter and not to this port, so it is taken back before the
    // test ends.
    InterlockedAnd(&a_->Flags, ~(LONG)MP_ADAPTER_RADIO_OFF);
}

/* ---- the relay ------------------------------------------------------------------------------------------ */

TEST_F(VstaTest, EveryIndicationOfThePortIsRelayedToTheCompanionInstead)
{
    MP_PORT* p = station();
    adapter_->clear_indications();
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
    MpIndicateStatus(p, NDIS_STATUS_DOT11_DISASSOCIATION, (PVOID)0x31, (PVOID)data.data(), (ULONG)data.size());
    ASSERT_EQ(1u, adapter_->indications().size());
    const auto& r = adapter_->indications()[0];
    EXPECT_EQ(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, r.code);
    EXPECT_EQ((PVOID)0x31, r.request_id);
    // The relay puts 20 bytes before the data. The follow field counts what comes after the first
    // 8 of them: for the 7 data bytes here the indication is 27 bytes long and follow is 19, which
    // is the signature and code part of 12 bytes plus the data.
    EXPECT_EQ(data.size() + 20, r.size);
    const Relayed relayed = read_relay(r);
    EXPECT_EQ(data.size() + 12, relayed.follow);
    EXPECT_EQ(P2P_VSTA_RELAY_SIGNATURE, relayed.signature);
    EXPECT_EQ((ULONG)NDIS_STATUS_DOT11_DISASSOCIATION, relayed.code);
    EXPECT_EQ(data, relayed.data);

    // An inactive record leaves the indication to the port.
    P2pVstaOf(p)->Link.Active = 0;
    // The record still exists at this point; clearing Link.Active is enough to end the relay, and
    // the indication goes out under its own code again.
    adapter_->clear_indications();
    MpIndicateStatus(p, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, (PVOID)data.data(), (ULONG)data.size());
    ASSERT_EQ(1u, adapter_->indications().size());
    EXPECT_EQ(NDIS_STATUS_DOT11_DISASSOCIATION, adapter_->indications()[0].code);
}

TEST_F(VstaTest, ARealAssociationCompletionIsRelayedNotIndicatedAndSetsTheRealBssid)
{
    MP_PORT* p = station();
    adapter_->clear_indications();
    std::vector<uint8_t> b = assoc_completion(0, kRealAp);
    // Given to the station's own indication routine, not to the relay directly, so the test covers
    // the path a real completion takes. The record reads the status and the address from it before
    // the companion gets the unchanged bytes.
    StaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    EXPECT_EQ(nullptr, find(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)) << "not indicated";
    const auto relayed = relays(P2P_VSTA_RELAY_SIGNATURE);
    ASSERT_EQ(1u, relayed.size());
    EXPECT_EQ((ULONG)NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, relayed[0].code);
    EXPECT_EQ(b, relayed[0].data);
    EXPECT_EQ(1, P2pVstaOf(p)->RealLinkUp);
    EXPECT_EQ(kRealAp, Mac(P2pVstaOf(p)->RealBssid, P2pVstaOf(p)->RealBssid + 6));

    // A failed one takes the real link down; one under 96 bytes changes nothing.
    b = assoc_completion(1, kPeer);
    StaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    EXPECT_EQ(0, P2pVstaOf(p)->RealLinkUp);
    // A successful completion of 95 bytes is one short of the 96-byte structure. If it were read
    // all the same, its status 0 would bring the real link up again, which the check for 0 would
    // catch.
    b = assoc_completion(0, kPeer, 95);
    StaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    EXPECT_EQ(0, P2pVstaOf(p)->RealLinkUp);
    // The indications were cleared once at the start, so the three are the success, the failure
    // and the short one. Length and status matter to the record but not to the relay.
    EXPECT_EQ(3u, relays(P2P_VSTA_RELAY_SIGNATURE).size()) << "each one relayed";
}

TEST_F(VstaTest, AnAccessPointsAssociationCompletionIsDropped)
{
    MP_PORT* ap = extra(MP_PORT_TYPE_AP);
    adapter_->clear_indications();
    std::vector<uint8_t> b = assoc_completion(0, kPeer);
    // TRUE means the indication has been taken and the caller must not send it on. Here it is
    // neither relayed nor indicated, and the record's real link stays down, so for an access point
    // it simply ends.
    EXPECT_TRUE(P2pVstaIndicateStatus(ap, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(),
                                      (ULONG)b.size()));
    EXPECT_TRUE(adapter_->indications().empty());
    EXPECT_EQ(0, P2pVstaOf(ap)->RealLinkUp);
}

/* ---- address translation ---------------------------------------------------------------------------------- */

// Addresses by role in a case row.
enum Who { kOwn, kShown, kReal, kOther, kBcast, kGrp };

// A row gives the frame before and after the hook. Bit 0 of fc1 is To DS and bit 1 is From DS;
// these bits decide what the three addresses mean, so a hook that turns the direction round has to
// move the addresses as well.
struct HookCase {
    const char* desc;
    bool ap;                   // an AP port, else the station
    bool send;                 // the send hook, else the receive hook
    bool real_up;
    uint8_t fc1;
    Who a1, a2, a3;
    int ether_type;
    size_t cut;                // the frame's length when cut short (0: whole)
    uint8_t fc1_after;
    Who b1, b2, b3;            // the addresses afterwards
};

class VstaHooks : public VstaTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(VstaHooks, TheHooksRewriteAddressesOfDataFramesOnly)
{
    const HookCase& c = GetParam();
    MP_PORT* p = c.ap ? extra(MP_PORT_TYPE_AP) : station();
    ASSERT_NE(nullptr, p);
    os_connect(p);
    // The real link is brought up by the same completion that a real association would give, which
    // also stores kRealAp in the record. Without it the station's hooks have no address to
    // translate to or from.
    if (c.real_up) {
        std::vector<uint8_t> b = assoc_completion(0, kRealAp);
        P2pVstaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    }
    const Mac mine = own(p), shown = presented(p);
    auto mac = [&](Who w) -> Mac {
        switch (w) {
        case kOwn: return mine;
        case kShown: return shown;
        case kReal: return kRealAp;
        case kBcast: return kBroadcast;
        case kGrp: return kGroup;
        default: return kPeer;
        }
    };
    std::vector<uint8_t> f = vsta_frame(c.fc1, mac(c.a1), mac(c.a2), mac(c.a3), c.ether_type);
    if (c.cut)
        f.resize(c.cut);
    // The expected frame is built by the same helper and cut to the same length, so the comparison
    // covers the whole frame: apart from fc1 and the three addresses, nothing may change.
    std::vector<uint8_t> expect = vsta_frame(c.fc1_after, mac(c.b1), mac(c.b2), mac(c.b3), c.ether_type);
    if (c.cut)
        expect.resize(c.cut);
    NblOver n(f);
    if (c.send) {
        P2pVstaSend(p, &n.nbl);
    } else {
        // The receive hook gets the chain and its count by pointer and could take frames out of
        // it. The rows here are frames that must stay, so both are checked as well as the bytes.
        PNET_BUFFER_LIST chain = &n.nbl;
        ULONG count = 1;
        P2pVstaReceive(p, &chain, &count, 0);
        EXPECT_EQ(&n.nbl, chain) << "kept in the chain";
        EXPECT_EQ(1u, count);
    }
    EXPECT_EQ(expect, n.bytes);
}

// An AP port turns the direction round. Received To DS as (own, sender, own) becomes From DS as
// (own, shown, sender); sent To DS as (shown, own, target) becomes From DS as (target, own, own).
// Just the DS bits change: 0x41 becomes 0x42 with its protected bit kept. A station keeps fc1 and
// swaps one address: the second from real to shown on receive, the first from shown to real on
// send. Frames under the 24-byte header are left alone.
const HookCase kHookCases[] = {
    // The AP port's receive hook: a station's frame to the access point as the station sees it.
    {"ap rx to me", true, false, false, 0x01, kOwn, kOther, kOwn, 0x0800, 0,
     0x02, kOwn, kShown, kOther},
    {"ap rx broadcast", true, false, false, 0x01, kOwn, kOther, kBcast, 0x0800, 0, 0x02, kBcast, kShown, kOther},
    {"ap rx group", true, false, false, 0x41, kOwn, kOther, kGrp, -1, 0, 0x42, kGrp, kShown, kOther},
    {"ap rx for another station", true, false, false, 0x01, kOwn, kOther, kReal, 0x0800, 0, 0x01, kOwn, kOther, kReal},
    {"ap rx not to the AP", true, false, false, 0x01, kOther, kOther, kOwn, 0x0800, 0, 0x01, kOther, kOther, kOwn},
    {"ap rx from the DS", true, false, false, 0x02, kOwn, kOther, kOwn, 0x0800, 0, 0x02, kOwn, kOther, kOwn},
    {"ap rx 23 bytes", true, false, false, 0x01, kOwn, kOther, kOwn, -1, 23, 0x01, kOwn, kOther, kOwn},
    {"ap rx header only", true, false, false, 0x01, kOwn, kOther, kOwn, -1, 24, 0x02, kOwn, kShown, kOther},
    // The AP port's send hook: the operating system's station frame becomes the access point's.
    {"ap tx to the shown AP", true, true, false, 0x01, kShown, kOwn, kOther, 0x0800, 0, 0x02, kOther, kOwn, kOwn},
    {"ap tx to another", true, true, false, 0x01, kOther, kOwn, kOther, 0x0800, 0, 0x01, kOther, kOwn, kOther},
    {"ap tx not from me", true, true, false, 0x01, kShown, kOther, kOther, 0x0800, 0, 0x01, kShown, kOther, kOther},
    {"ap tx 23 bytes", true, true, false, 0x01, kShown, kOwn, kOther, -1, 23, 0x01, kShown, kOwn, kOther},
    // The station's hooks: the real access point behind the presented one.
    {"sta rx from the real AP", false, false, true, 0x02, kOwn, kReal, kOther, 0x0800, 0, 0x02, kOwn, kShown, kOther},
    {"sta rx from another AP", false, false, true, 0x02, kOwn, kOther, kOther, 0x0800, 0, 0x02, kOwn, kOther, kOther},
    {"sta rx group EAPOL", false, false, true, 0x02, kGrp, kReal, kOther, 0x888E, 0, 0x02, kGrp, kShown, kOther},
    {"sta rx real link down", false, false, false, 0x02, kOwn, kReal, kOther, 0x0800, 0, 0x02, kOwn, kReal, kOther},
    {"sta rx 23 bytes", false, false, true, 0x02, kOwn, kReal, kOther, -1, 23, 0x02, kOwn, kReal, kOther},
    {"sta tx to the shown AP", false, true, true, 0x01, kShown, kOwn, kOther, 0x0800, 0, 0x01, kReal, kOwn, kOther},
    {"sta tx real link down", false, true, false, 0x01, kShown, kOwn, kOther, 0x0800, 0, 0x01, kShown, kOwn, kOther},
    {"sta tx to another", false, true, true, 0x01, kOther, kOwn, kOther, 0x0800, 0, 0x01, kOther, kOwn, kOther},
    {"sta tx from the DS", false, true, true, 0x02, kShown, kOwn, kOther, 0x0800, 0, 0x02, kShown, kOwn, kOther},
};
INSTANTIATE_TEST_SUITE_P(Table, VstaHooks, ::testing::ValuesIn(kHookCases));

struct VerdictCase {
    const char* desc;
    // In the table fc0 is 0x08 for data, 0x88 for QoS data and 0x00 for management. The frame type
    // is checked as well as the direction, as the management row has the same addresses and DS
    // bits as an accepted one.
    uint8_t fc0, fc1;
    bool a1_own, a3_own;
    int ether_type;
    size_t cut;
    P2P_FRAME_VERDICT verdict;
};

class ApViewVerdict : public VstaTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ApViewVerdict, OnlyAUnicastFrameToTheAccessPointCarryingEapolIsTheCompanions)
{
    const VerdictCase& c = GetParam();
    // The function under test takes the frame and the record's link part, not the port, so a
    // station's record serves here although the view is that of an access point.
    MP_PORT* p = station();
    const Mac mine = own(p);
    std::vector<uint8_t> f =
        vsta_frame(c.fc1, c.a1_own ? mine : kPeer, kPeer, c.a3_own ? mine : kPeer, c.ether_type, c.fc0);
    if (c.cut)
        f.resize(c.cut);
    EXPECT_EQ(c.verdict, P2pApViewReceive(f.data(), (ULONG)f.size(), &P2pVstaOf(p)->Link));
}

// The EtherType ends the 8-byte LLC/SNAP header after the 24-byte MAC header, so 32 bytes are the
// least that can show EAPOL; with 31 the frame is rewritten like other data. A QoS frame has 2
// more header bytes, which moves the limit to 34. Frames that are passed are not for this access
// point: another destination, both DS bits, a management frame or less than a full header.
const VerdictCase kVerdictCases[] = {
    {"EAPOL to me", 0x08, 0x01, true, true, 0x888E, 0, P2P_FRAME_EAPOL},
    {"IP to me", 0x08, 0x01, true, true, 0x0800, 0, P2P_FRAME_REWRITTEN},
    {"EAPOL, 31 bytes", 0x08, 0x01, true, true, 0x888E, 31, P2P_FRAME_REWRITTEN},
    {"EAPOL, 32 bytes", 0x08, 0x01, true, true, 0x888E, 32, P2P_FRAME_EAPOL},
    {"EAPOL for another", 0x08, 0x01, true, false, 0x888E, 0, P2P_FRAME_PASS},
    {"EAPOL, both DS bits", 0x08, 0x03, true, true, 0x888E, 0, P2P_FRAME_PASS},
    {"management frame", 0x00, 0x01, true, true, 0x888E, 0, P2P_FRAME_PASS},
    {"23 bytes", 0x08, 0x01, true, true, -1, 23, P2P_FRAME_PASS},
    {"QoS EAPOL to me", 0x88, 0x01, true, true, 0x888E, 0, P2P_FRAME_EAPOL},
    {"QoS IP to me", 0x88, 0x01, true, true, 0x0800, 0, P2P_FRAME_REWRITTEN},
    {"QoS EAPOL, 33 bytes", 0x88, 0x01, true, true, 0x888E, 33, P2P_FRAME_REWRITTEN},
    {"QoS EAPOL, 34 bytes", 0x88, 0x01, true, true, 0x888E, 34, P2P_FRAME_EAPOL},
};
INSTANTIATE_TEST_SUITE_P(Table, ApViewVerdict, ::testing::ValuesIn(kVerdictCases));

TEST_F(VstaTest, AMappingFailureStopsTheHooksUntouched)
{
    MP_PORT* p = station();
    os_connect(p);
    std::vector<uint8_t> b = assoc_completion(0, kRealAp);
    P2pVstaIndicateStatus(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    // A frame that the send hook would rewrite: To DS, addressed to the presented BSSID, with the
    // real link up. Otherwise unchanged bytes would prove nothing about the failed mapping.
    const std::vector<uint8_t> f = vsta_frame(0x01, presented(p), own(p), kPeer, 0x0800);
    NblOver n(f);
    plat::fail_mdl_mappings(true);
    P2pVstaSend(p, &n.nbl);
    plat::fail_mdl_mappings(false);
    EXPECT_EQ(f, n.bytes);
    // The same buffer is sent again once mapping works. The first address, at bytes 4 to 9, now
    // becomes the real access point's, so the failure has left no lasting state behind.
    P2pVstaSend(p, &n.nbl);
    EXPECT_EQ(kRealAp, Mac(n.bytes.begin() + 4, n.bytes.begin() + 10)) << "mapped again";
}

}  // namespace
}  // namespace ndis_test
