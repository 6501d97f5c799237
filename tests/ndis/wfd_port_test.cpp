// The Wi-Fi Direct device port on the adapter's radio (real protocol layer
// over the recording device layer): creation with and without a device
// address, discover requests as the OID path hands them over, listen state
// and channels, dialog tokens, the protocol object's events and the device
// list of the discover-complete indication and the enumeration query.
#include <cstring>
#include <optional>
#include <vector>

#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_scan.h"
#include "tests/ndis/wfd_fixture.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// The tests pick the completion out of the adapter's recorded indications by this code. As they
// read it, its buffer holds a four-byte header, the status at 4, the entries written at 8, the
// entries counted at 12, the list's offset at 16 and its length at 20.
constexpr NDIS_STATUS kDiscoverComplete = (NDIS_STATUS)0x40030013;

/* ---- creation ---- */

TEST_F(WfdPortTest, AGivenDeviceAddressBecomesTheDeviceVapsAddressAndZeroLetsTheRadioChoose)
{
    // This port comes through the create-MAC path, so it carries an address. The two made below
    // call PortAllocate directly, to pass an all-zero address and then a null one.
    MP_PORT* p = device();
    ASSERT_NE(nullptr, p->Vap);
    EXPECT_EQ(0, std::memcmp(p->Vap->iv_myaddr, address_, 6)) << "the creation record's address at 80";
    // The port and the protocol object must share one vap. Requests enter through the port, while
    // the protocol object's state is kept beside the vap it works on.
    EXPECT_EQ(p->Vap, prot(p)->vap);
    EXPECT_EQ(p, (MP_PORT*)p->Vap->iv_ifp) << "the vap's events reach the port";
    EXPECT_FALSE(WfdIsDiscovering(p));
    EXPECT_FALSE(WfdIsListening(p));

    static const UCHAR zero[6] = {};
    MP_PORT* chosen = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortAllocate(a_, MP_PORT_TYPE_WFD_DEVICE, zero, &chosen));
    ASSERT_NE(nullptr, chosen->Vap);
    EXPECT_NE(0, std::memcmp(chosen->Vap->iv_myaddr, zero, 6)) << "no creation record: the vap picks one";
    // The port is released before the pointer is used again for the null case; otherwise the first
    // one could no longer be terminated.
    PortTerminate(chosen);
    chosen = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PortAllocate(a_, MP_PORT_TYPE_WFD_DEVICE, nullptr, &chosen)) << "no address given";
    ASSERT_NE(nullptr, chosen->Vap);
    EXPECT_NE(0, std::memcmp(chosen->Vap->iv_myaddr, zero, 6));
    PortTerminate(chosen);
}

TEST_F(WfdPortTest, WithoutWiFiDirectTheDevicePortIsResourcesAndLeavesNothing)
{
    // Deferred work is drained before both counts are taken, so that a pending free or allocation
    // does not pass for something the refused creation left behind.
    plat::quiesce();
    const size_t before = plat::outstanding_allocations();
    // The parameter is down only around the creation and is set back before anything is checked,
    // so a failed expectation can't leave the radio in this state for the teardown.
    wlan_set_device_param(radio(), 22, 0);
    MP_PORT* p = nullptr;
    EXPECT_EQ(NDIS_STATUS_RESOURCES, new_port(MP_PORT_TYPE_WFD_DEVICE, &p));
    wlan_set_device_param(radio(), 22, 1);
    EXPECT_EQ(nullptr, p);
    plat::quiesce();
    EXPECT_EQ(before, plat::outstanding_allocations()) << plat::leak_report();
}

/* ---- discover requests ---- */

struct DiscoverCase {
    const char* desc;
    ULONG filters;
    ULONG type;
    // Changes the finished record in place, after the fixture has filled in consistent offsets and
    // lengths; null leaves it as built.
    void (*edit)(std::vector<UCHAR>& b);
    ULONG length_cut;             // bytes taken off the buffer's end
    NDIS_STATUS status;
    ULONG needed;                 // 0: not written
};

class Discover : public WfdPortTest, public ::testing::WithParamInterface<DiscoverCase> {};

// Each row starts from a well-formed record with four bytes of elements, spoils at most one thing
// and checks the status, the size reported back and the discovering flag. The flag may be up only
// after a success, since a rejected record starts nothing that would later take it down.
TEST_P(Discover, TheRecordIsCheckedBeforeTheProtocolObjectSeesIt)
{
    const DiscoverCase& c = GetParam();
    MP_PORT* p = device();
    std::vector<UCHAR> b = discover(c.type, c.filters, {0xDD, 2, 1, 2});
    if (c.edit)
        c.edit(b);
    // Starts at 0 so that a row expecting 0 proves the call left it alone.
    ULONG needed = 0;
    // Only the length passed is shortened; the vector keeps its full size.
    EXPECT_EQ(c.status, WfdDiscoverRequest(p, b.data(), (ULONG)b.size() - c.length_cut, &needed));
    EXPECT_EQ(c.needed, needed);
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS, WfdIsDiscovering(p) != FALSE);
}

// Sizes follow from 36 + 44 * filters + 4. Two filters end at 124, so a length of 128 - 49 = 79
// asks for 124; one filter with its elements ends at 84, so 83 asks for 84. A buffer that is
// merely short gives INVALID_LENGTH with the size needed. A sum that wraps gives INVALID_DATA:
// elements at 80 with length 0xFFFFFFF0 would end at 64, and 0x0BA2E8BB filters of 44 bytes would
// shrink to 36, both inside the buffer.
const DiscoverCase kDiscoverCases[] = {
    {"two filters", 2, 3, nullptr, 0, NDIS_STATUS_SUCCESS, 0},
    {"three filters", 3, 3, nullptr, 0, NDIS_STATUS_INVALID_DATA, 0},
    {"filters past the buffer", 2, 3, nullptr, 49, NDIS_STATUS_INVALID_LENGTH, 124},
    {"elements past the buffer", 1, 3, nullptr, 1, NDIS_STATUS_INVALID_LENGTH, 84},
    {"elements' offset and length wrap", 1, 3, [](std::vector<UCHAR>& b) { wfd_put32(b, 28, 0xFFFFFFF0u); }, 0,
     NDIS_STATUS_INVALID_DATA, 0},
    {"filter count wraps", 1, 3, [](std::vector<UCHAR>& b) { wfd_put32(b, 20, 0x0BA2E8BBu); }, 0,
     NDIS_STATUS_INVALID_DATA, 0},
    {"the largest filter count whose size fits", 1, 3,
     [](std::vector<UCHAR>& b) {
         // With the filters' offset at 0 the end is the product alone: 0x05D1745D * 44 =
         // 0xFFFFFFFC, the last multiple of 44 that 32 bits hold. It is a valid size, only far
         // larger than the buffer, hence a length error that reports it.
         wfd_put32(b, 16, 0);
         wfd_put32(b, 20, 0x05D1745Du);
     },
     0, NDIS_STATUS_INVALID_LENGTH, 0xFFFFFFFCu},
    {"the next filter count", 1, 3,
     [](std::vector<UCHAR>& b) {
         // One filter more makes 0x100000028, which 32 bits would cut to 40. That would seem to
         // fit the buffer, so the count must be refused as bad data and no size reported.
         wfd_put32(b, 16, 0);
         wfd_put32(b, 20, 0x05D1745Eu);
     },
     0, NDIS_STATUS_INVALID_DATA, 0},
    {"all-zero device id", 1, 3, [](std::vector<UCHAR>& b) { std::memset(b.data() + 36, 0, 6); }, 0,
     NDIS_STATUS_INVALID_DATA, 0},
    {"SSID of 32 bytes", 1, 3, [](std::vector<UCHAR>& b) { wfd_put32(b, 36 + 8, 32); }, 0, NDIS_STATUS_SUCCESS, 0},
    {"SSID of 33 bytes", 1, 3, [](std::vector<UCHAR>& b) { wfd_put32(b, 36 + 8, 33); }, 0, NDIS_STATUS_INVALID_DATA, 0},
    {"type 4", 0, 4, nullptr, 0, NDIS_STATUS_SUCCESS, 0},
    {"type 5", 0, 5, nullptr, 0, NDIS_STATUS_INVALID_DATA, 0},
    {"type 1", 0, 1, nullptr, 0, NDIS_STATUS_SUCCESS, 0},
    {"type 0", 0, 0, nullptr, 0, NDIS_STATUS_INVALID_DATA, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Discover, ::testing::ValuesIn(kDiscoverCases));

// The bitmask is byte 6 of each 44-byte filter. Only the zero one in the first filter is
// rewritten; the second shows that a mask already set is kept.
TEST_F(WfdPortTest, AZeroBitmaskBecomesTheDeviceBitInTheCallersBuffer)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = discover(1, 2);
    b[36 + 6] = 0;
    b[36 + 44 + 6] = 0x0F;
    request_ = set(OID_DOT11_WFD_DISCOVER_REQUEST, b.data(), (ULONG)b.size(), p->PortNumber);
    // On the OID path an accepted discovery is answered with INDICATION_REQUIRED, because its end
    // is told later by the discover-complete indication. WfdDiscoverRequest itself returns plain
    // success for the same thing.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, MPOidRequest(a_, &request_));
    EXPECT_EQ(1, b[36 + 6]);
    EXPECT_EQ(0x0F, b[36 + 44 + 6]);
}

// A discovery the protocol object refuses never completes: it may not hold
// the station's scans off.
TEST_F(WfdPortTest, ADiscoveryTheProtocolObjectRefusesLeavesTheFlagDown)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = discover(1, 0, {0xDD, 2, 1, 2});
    ULONG needed = 0;
    plat::fail_nth_allocation(3);   // the record, the merged elements, then the object's copy
    EXPECT_EQ(NDIS_STATUS_RESOURCES, WfdDiscoverRequest(p, b.data(), (ULONG)b.size(), &needed));
    plat::fail_nth_allocation(0);
    EXPECT_FALSE(WfdIsDiscovering(p));
    // Now the very first allocation fails, before the protocol object is reached. Both depths of
    // failure must end with the flag down.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, WfdDiscoverRequest(p, b.data(), (ULONG)b.size(), &needed));
    plat::fail_nth_allocation(0);
    EXPECT_FALSE(WfdIsDiscovering(p));
}

// Pairs the type in the host's record with the type and forced mark the protocol object receives.
struct TypeCase {
    const char* desc;
    ULONG oid_type;
    ULONG type;
    ULONG forced;
};

class DiscoverType : public WfdPortTest, public ::testing::WithParamInterface<TypeCase> {};

// Reads the request back from the protocol object's current scan info, then sends the same record
// again while the first discovery is still running.
TEST_P(DiscoverType, ReachesTheProtocolObjectMappedAndASecondIsRefusedWhileItRuns)
{
    const TypeCase& c = GetParam();
    MP_PORT* p = device();
    std::vector<UCHAR> b = discover(c.oid_type, 1);
    b[36 + 6] = 0x0F;
    ULONG needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdDiscoverRequest(p, b.data(), (ULONG)b.size(), &needed));
    // A little time must pass first, so that the protocol object has taken up the request and its
    // current scan info is set.
    plat::run_for_ms(1);
    const p2p_disc_scan_info* info = prot(p)->curr_disc_scan_info;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(c.type, info->disc_type);
    EXPECT_EQ(c.forced, info->forced);
    EXPECT_EQ(1u, info->num_filters);
    // The filters lie in the same block as the info and are found by a byte offset from its start,
    // not by a pointer.
    const auto* filter = (const p2p_device_filter*)((const uint8_t*)info + info->filter_offset);
    EXPECT_EQ(0x0F, filter->bitmask) << "0xF is kept whole";
    // The flag is lowered by hand while the protocol object is still busy. If it is up after the
    // refusal below, the refused call has put it up again and not merely left it as it was.
    InterlockedExchange(&WfdOf(p)->Discovering, 0);
    EXPECT_EQ((NDIS_STATUS)0xC001001D, WfdDiscoverRequest(p, b.data(), (ULONG)b.size(), &needed));
    EXPECT_TRUE(WfdIsDiscovering(p)) << "the running one holds the flag";
    ULONG read = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdStopDiscovery(p, nullptr, 0, &read));
    EXPECT_FALSE(WfdIsDiscovering(p));
    // The recording device layer holds the probe requests sent until told.
    PortStop(p);
    plat::run_for_ms(10);
    // Completed last, after the port has stopped and its pending work has had time to run, so that
    // no held frame is left over for the teardown.
    dev().complete_all_tx();
}

// The top bit of the host's type is the forced mark and is split off: 0x80000002 arrives as type 2
// with forced 1. The low values pass through unchanged except 4, which becomes 5.
const TypeCase kTypeCases[] = {
    {"scan only", 1, 1, 0},
    {"find only, forced", 0x80000002u, 2, 1},
    {"auto", 3, 3, 0},
    {"social channels", 4, 5, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, DiscoverType, ::testing::ValuesIn(kTypeCases));

/* ---- listen state, channels, dialog tokens ---- */

struct ListenCase {
    const char* desc;
    ULONG value;
    NDIS_STATUS status;
    uint32_t state;               // the protocol object's after the call
    bool listening;
};

class Listen : public WfdPortTest, public ::testing::WithParamInterface<ListenCase> {};

// Every row first sets 16, which is state 1, so a rejected value can be told from one that
// switches listening off: after 8 the state is still 1, after 0 it is 0.
TEST_P(Listen, TheDiscoverabilityMapsToTheProtocolsListenState)
{
    const ListenCase& c = GetParam();
    MP_PORT* p = device();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdSetListenState(p, 16));
    EXPECT_EQ(c.status, WfdSetListenState(p, c.value));
    EXPECT_EQ(c.state, prot(p)->listen_state);
    EXPECT_EQ(c.listening, WfdIsListening(p) != FALSE);
}

const ListenCase kListenCases[] = {
    {"not discoverable", 0, NDIS_STATUS_SUCCESS, 0, false},
    {"auto availability", 16, NDIS_STATUS_SUCCESS, 1, true},
    {"high availability", 24, NDIS_STATUS_SUCCESS, 2, true},
    {"8 leaves the state", 8, NDIS_STATUS_INVALID_DATA, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Listen, ::testing::ValuesIn(kListenCases));

// The port is put back to 24 before the second half, because the reset has already turned
// listening off and the power step would otherwise prove nothing.
TEST_F(WfdPortTest, ResetEndAndPowerTurnListenOff)
{
    MP_PORT* p = device();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdSetListenState(p, 24));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdResetEnd(p));
    EXPECT_FALSE(WfdIsListening(p));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdSetListenState(p, 24));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdSetPower(p, 1));
    EXPECT_FALSE(WfdIsListening(p));
    EXPECT_EQ(0u, prot(p)->listen_state);
}

// One listen channel as the host sets it, and the status expected for it.
struct ChannelCase {
    const char* desc;
    UCHAR channel;
    NDIS_STATUS status;
};

class ListenChannel : public WfdPortTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ListenChannel, OnlySocialChannelsAreTaken)
{
    const ChannelCase& c = GetParam();
    MP_PORT* p = device();
    // A known value beforehand shows that a refused channel changes nothing: after 5 or 12 the
    // radio still has 11.
    radio()->ic_p2p_listen_chan = 11;
    // The channel is byte 4 of the six-byte record, behind the four header bytes.
    std::vector<UCHAR> rec = {0x80, 1, 6, 0, c.channel, 0};
    request_ = set(OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, rec.data(), 6, p->PortNumber);
    EXPECT_EQ(c.status, MPOidRequest(a_, &request_));
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? c.channel : 11, radio()->ic_p2p_listen_chan);
}

const ChannelCase kChannelCases[] = {
    {"1", 1, NDIS_STATUS_SUCCESS},
    {"6", 6, NDIS_STATUS_SUCCESS},
    {"11", 11, NDIS_STATUS_SUCCESS},
    {"5", 5, NDIS_STATUS_INVALID_PARAMETER},
    {"12", 12, NDIS_STATUS_INVALID_PARAMETER},
};
INSTANTIATE_TEST_SUITE_P(Table, ListenChannel, ::testing::ValuesIn(kChannelCases));

// The query reports six bytes written but fills in only the channel. The 0xEE pattern shows that
// the header, byte 5 and the two bytes past the record stay as the caller left them.
TEST_F(WfdPortTest, TheListenChannelQueryWritesByteFourOnly)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b(8, 0xEE);
    request_ = query(OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, b.data(), 8, p->PortNumber);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MPOidRequest(a_, &request_));
    EXPECT_EQ(6u, request_.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ((std::vector<UCHAR>{0xEE, 0xEE, 0xEE, 0xEE, prot(p)->listen_chan_num, 0xEE, 0xEE, 0xEE}), b);
}

// The token handed out is the low byte of a wider counter that is advanced first. From 0x1FE it
// goes to 0x1FF, giving 0xFF; 0x200 would give 0 and is skipped, so 0x201 gives 0x01 and 0x202
// gives 0x02.
TEST_F(WfdPortTest, DialogTokensNeverEndInZero)
{
    MP_PORT* p = device();
    prot(p)->dialog_token = 0x1FE;
    std::vector<UCHAR> got;
    for (int i = 0; i < 3; i++) {
        UCHAR token = 0;
        request_ = query(OID_DOT11_WFD_GET_DIALOG_TOKEN, &token, 1, p->PortNumber);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MPOidRequest(a_, &request_));
        EXPECT_EQ(1u, request_.DATA.QUERY_INFORMATION.BytesWritten);
        got.push_back(token);
    }
    EXPECT_EQ((std::vector<UCHAR>{0xFF, 0x01, 0x02}), got);
    UCHAR token = 0;
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, WfdQueryDialogToken(port_, &token)) << "a station port has none";
}

// A valid channel is stored in two places that must agree, the radio and the protocol object, and
// the latter also gets the operating class, 81 for channel 6. A refused channel 12 leaves the
// protocol object's copy at 6.
TEST_F(WfdPortTest, TheOperatingChannelGoesToTheRadioAndTheDevicesCopy)
{
    MP_PORT* p = device();
    UCHAR b[6] = {0, 0, 0, 0, 6, 0};
    ULONG written = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, WfdSetOperatingChannel(p, b, 0, &written));
    EXPECT_EQ(6, radio()->ic_p2p_op_chan);
    EXPECT_EQ(6, prot(p)->op_chan_num);
    EXPECT_EQ(81, prot(p)->op_reg_class);
    b[4] = 12;
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, WfdSetOperatingChannel(p, b, 0, &written));
    EXPECT_EQ(6, prot(p)->op_chan_num);
}

// Device-port requests on another port type are refused before they reach
// a tail the port does not have.
TEST_F(WfdPortTest, DeviceStepsOnOtherPortTypesAreNotSupported)
{
    // The records are well formed, so the refusals below can only come from the port's type.
    std::vector<UCHAR> b = discover(1, 0);
    ULONG needed = 0, read = 0;
    UCHAR rec[6] = {0x80, 1, 6, 0, 6, 0};
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdDiscoverRequest(port_, b.data(), (ULONG)b.size(), &needed));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdSetListenState(port_, 16));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdSetListenChannel(port_, rec));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdQueryListenChannel(port_, rec));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, WfdStopDiscovery(port_, nullptr, 0, &read));
    EXPECT_FALSE(WfdIsDiscovering(port_));
}

TEST_F(WfdPortTest, ALegacyScanOnADevicePortIsRefusedLikeTheRadioOff)
{
    MP_PORT* p = device();
    // Creating the port may already have made calls to the recording layer; clearing them makes
    // the count below speak for the scan request alone.
    mp().calls.clear();
    UCHAR scan[64] = {};
    EXPECT_EQ((NDIS_STATUS)0xC0232002, PortScanRequest(p, 0, nullptr, scan, sizeof scan, 0));
    EXPECT_EQ(0u, mp().count("P2pDevScanRequest"));
}

/* ---- the protocol object's events ---- */

TEST_F(WfdPortTest, TheSettledOperatingChannelIsTheGroupOwnersFreshHint)
{
    MP_PORT* p = device();
    p2p_op_chan_event ev{IEEE80211_P2P_PROT_EVENT_OP_CHAN_SELECTED, 115, 44};
    WfdProtocolEventHandler(p, &ev);
    EXPECT_EQ(115, a_->GoChannelHintClass);
    EXPECT_EQ(44, a_->GoChannelHint);
    EXPECT_EQ((ULONGLONG)plat::now_ms(), a_->GoChannelHintTimeMs);
}

/* ---- the device list ---- */

TEST_F(WfdPortTest, AnEmptyTableCompletesDiscoveryWithTheBareStructure)
{
    MP_PORT* p = device();
    std::vector<UCHAR> b = discover(1, 0);
    ULONG needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, WfdDiscoverRequest(p, b.data(), (ULONG)b.size(), &needed));
    // Cleared after the request, so the single indication found below is the one caused by the
    // completion event.
    adapter_->clear_indications();
    discovery_ends(p);
    const auto done = indicated(kDiscoverComplete);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(24u, done[0].size);
    // The header's last two bytes are the structure's size, 24, low byte first.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 1, 24, 0}), std::vector<uint8_t>(done[0].buffer.begin(),
                                                                           done[0].buffer.begin() + 4));
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 4)) << "status";
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 8));
    EXPECT_EQ(p->PortNumber, done[0].port);
    // The completion event, not the host's request, takes the flag down.
    EXPECT_FALSE(WfdIsDiscovering(p));
}

// A peer is put in the table first, so that there is a list to allocate for. When that allocation
// fails the host must still get its completion, or it would wait for the discovery forever; it
// comes as the bare 24 bytes with the error in the status field.
TEST_F(WfdPortTest, ADiscoveryCompleteWithoutMemoryStillCompletesWithResources)
{
    MP_PORT* p = device();
    ASSERT_NE(nullptr, peer(p, 1));
    adapter_->clear_indications();
    plat::fail_allocations_with_tag(KEL_POOL_TAG("QwlA"), true);
    discovery_ends(p);
    plat::fail_allocations_with_tag(KEL_POOL_TAG("QwlA"), false);
    const auto done = indicated(kDiscoverComplete);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(24u, done[0].size);
    EXPECT_EQ((uint32_t)NDIS_STATUS_RESOURCES, wfd_get32(done[0].buffer, 4));
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 8));
}

// An entry's age when the discovery completes and the number of devices then expected in the list.
struct AgeCase {
    const char* desc;
    uint32_t age_ms;
    ULONG listed;
};

class DeviceAge : public WfdPortTest, public ::testing::WithParamInterface<AgeCase> {};

// The limit is inclusive: an entry of exactly 75000 ms is listed, one of 75001 ms is not. Leaving
// out an old entry is no error, so the status is 0 either way.
TEST_P(DeviceAge, EntriesOlderThan75SecondsAreLeftOut)
{
    const AgeCase& c = GetParam();
    MP_PORT* p = device();
    ASSERT_NE(nullptr, peer(p, 1, c.age_ms));
    adapter_->clear_indications();
    discovery_ends(p);
    const auto done = indicated(kDiscoverComplete);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, wfd_get32(done[0].buffer, 4));
    EXPECT_EQ(c.listed, wfd_get32(done[0].buffer, 8));
    EXPECT_EQ(c.listed, wfd_get32(done[0].buffer, 12));
    // With a device listed, the list's offset is checked, 36; with none, the whole indication must
    // be the bare 24 bytes.
    EXPECT_EQ(c.listed ? 36u : 24u, c.listed ? wfd_get32(done[0].buffer, 16) : done[0].size);
}

const AgeCase kAgeCases[] = {
    {"fresh", 0, 1},
    {"75000 ms", 75000, 1},
    {"75001 ms", 75001, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, DeviceAge, ::testing::ValuesIn(kAgeCases));

// The last address byte runs from 1 to 130, which makes 130 separate table entries. The list is
// capped at 128, yet the counted field still tells the host that there were more.
TEST_F(WfdPortTest, ADiscoveryOf130PeersIsSizedForTheFirst128AndStillSucceeds)
{
    MP_PORT* p = device();
    ULONG one = 0;
    for (int i = 1; i <= 130; i++) {
        ieee80211_scan_entry* se = peer(p, (uint8_t)i);
        ASSERT_NE(nullptr, se);
        if (i == 1) {
            uint16_t len = 0;
            wlan_scan_specific_frame_ie_len(se, 0x80, &len);
            // An entry is 96 fixed bytes plus its elements. All the peers send the same kind of
            // beacon and no probe response, so the first one's size holds for each of them.
            one = 96 + len;
        }
    }
    adapter_->clear_indications();
    discovery_ends(p);
    const auto done = indicated(kDiscoverComplete);
    ASSERT_EQ(1u, done.size());
    const auto& b = done[0].buffer;
    EXPECT_EQ(0u, wfd_get32(b, 4)) << "status 0 though two entries did not fit";
    EXPECT_EQ(128u, wfd_get32(b, 8)) << "entries written";
    EXPECT_EQ(130u, wfd_get32(b, 12)) << "entries counted";
    EXPECT_EQ(36u, wfd_get32(b, 16));
    EXPECT_EQ(128 * one, wfd_get32(b, 20));
    // The list begins at 36, so the total is that offset plus 128 entries.
    EXPECT_EQ(128 * one + 36, done[0].size);
}

// Uses a peer heard by both beacon and probe response, so that both element blocks and both time
// stamps are filled in. Offsets in the checks count from the start of the entry, which follows the
// 12-byte list header.
TEST_F(WfdPortTest, EntryBytesFollowTheDeviceEntryLayout)
{
    MP_PORT* p = device();
    ieee80211_scan_entry* se = peer(p, 7, 0, true, 30);
    ASSERT_NE(nullptr, se);
    age(se, 20);
    uint16_t beacon = 0, probe = 0;
    ASSERT_EQ(0, wlan_scan_specific_frame_ie_len(se, 0x80, &beacon));
    ASSERT_EQ(0, wlan_scan_specific_frame_ie_len(se, 0x50, &probe));
    // The fixture builds the probe response from the beacon plus one five-byte vendor element. The
    // differing lengths keep the two blocks from being mistaken for each other.
    ASSERT_EQ(beacon + 5u, probe);
    // Exactly the size of the header and one entry, so the query must succeed without a spare
    // byte; the 0xEE filling exposes fields that are never written.
    std::vector<UCHAR> b(12 + 96 + beacon + probe, 0xEE);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 16;
    wfd_put32(b, 4, 0);
    wfd_put32(b, 8, 0);
    request_ = query(OID_DOT11_WFD_ENUM_DEVICE_LIST, b.data(), (ULONG)b.size(), p->PortNumber);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MPOidRequest(a_, &request_));
    EXPECT_EQ(b.size(), request_.DATA.QUERY_INFORMATION.BytesWritten);
    const std::vector<uint8_t> e(b.begin() + 12, b.end());
    const uint8_t bssid[6] = {0x0A, 0x4B, 0x45, 0, 0, 7};
    struct Field {
        const char* name;
        size_t at;
        uint32_t value;
    };
    // The element blocks follow the 96 fixed bytes back to back: the beacon's at 96, the probe
    // response's at 96 plus the beacon's length. The RSSI is signed, -95 + 30 = -65, and compared
    // as its 32-bit pattern.
    const Field fields[] = {
        {"PHY id", 0, MpGetPhyIdForMode(a_, (ULONG)ieee80211_chan_phymode(ieee80211_scan_entry_channel(se)))},
        {"centre frequency", 4, ieee80211_scan_entry_channel(se)->ic_freq},
        {"BSS type", 24, 1},
        {"RSSI (noise floor + 30)", 36, (uint32_t)(-95 + 30)},
        {"link quality", 40, 30},
        {"beacon period", 44, 100},
        {"capability", 72, 1},
        {"beacon elements at", 76, 96},
        {"beacon elements", 80, beacon},
        {"probe-response elements at", 84, 96u + beacon},
        {"probe-response elements", 88, probe},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.value, wfd_get32(e, f.at)) << f.name;
    EXPECT_EQ(0, std::memcmp(e.data() + 16, bssid, 6));
    EXPECT_EQ(0, std::memcmp(e.data() + 28, bssid, 6)) << "transmitter address";
    EXPECT_EQ(0, std::memcmp(e.data() + 48, ieee80211_scan_entry_tsf(se), 8));
    // The stamp is 64 bits wide, so both halves are joined before the test for zero.
    EXPECT_NE(0u, wfd_get32(e, 56) | wfd_get32(e, 60)) << "a beacon: its host time stamp";
    EXPECT_NE(0u, wfd_get32(e, 64) | wfd_get32(e, 68)) << "a probe response: its host time stamp";
    // The vendor element occurs only in the probe response, so finding it at the very end proves
    // that this block comes last and is copied whole.
    EXPECT_EQ((std::vector<uint8_t>{0xDD, 3, 0x00, 0x50, 0xF2}), std::vector<uint8_t>(e.end() - 5, e.end()));
}

// A signal of 120 above the noise floor runs into both limits: link quality stops at 100, and -95
// + 120 = 25 is brought down to -10.
TEST_F(WfdPortTest, LinkQualityStopsAt100AndTheRssiIsClamped)
{
    MP_PORT* p = device();
    ASSERT_NE(nullptr, peer(p, 9, 0, false, 120));
    std::vector<UCHAR> b(1024, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 16;
    request_ = query(OID_DOT11_WFD_ENUM_DEVICE_LIST, b.data(), (ULONG)b.size(), p->PortNumber);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MPOidRequest(a_, &request_));
    const std::vector<uint8_t> e(b.begin() + 12, b.end());
    EXPECT_EQ(100u, wfd_get32(e, 40));
    EXPECT_EQ((uint32_t)-10, wfd_get32(e, 36)) << "-95 + 120 is above the clamp";
}

TEST_F(WfdPortTest, TheEnumerationTellsTheWholeListWhenItDoesNotFit)
{
    MP_PORT* p = device();
    ASSERT_NE(nullptr, peer(p, 1));
    ASSERT_NE(nullptr, peer(p, 2));
    // Both entries through the BSS list of the port.
    std::vector<UCHAR> all(1024, 0);
    ULONG written = 0, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              MpMethodEnumBssList(p, all.data(), 0, (ULONG)all.size(), &written, &read, &needed));
    // Both peers differ only in their address, so their entries are equally long and half of what
    // follows the 12-byte header is one entry.
    const ULONG one = (written - 12) / 2;
    EXPECT_GT(one, 96u);
    EXPECT_EQ(12 + 2 * one, written);
    // Room for one and a half.
    std::vector<UCHAR> b(12 + one + one / 2, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 16;
    request_ = query(OID_DOT11_WFD_ENUM_DEVICE_LIST, b.data(), (ULONG)b.size(), p->PortNumber);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MPOidRequest(a_, &request_));
    EXPECT_EQ(12 + one, request_.DATA.QUERY_INFORMATION.BytesWritten);
    EXPECT_EQ(12 + 2 * one, request_.DATA.QUERY_INFORMATION.BytesNeeded);
}

}  // namespace
}  // namespace ndis_test
