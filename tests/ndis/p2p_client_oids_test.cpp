// The Wi-Fi Direct client port's settings through their OIDs on the
// adapter's radio: power-saving levels, the excluded addresses (the owner
// among them ends the link), the association-request elements, media
// streaming, the port state and the scans and BSS list of a station-role
// port.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_station.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_client_port.h"
#include "ndis/p2p/port_roles.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// Exercises a client or station-role port's settings, scans and BSS list by building the OS's raw
// byte buffers, calling the OID handler or the port function behind it, and comparing status, byte
// counts and stored state. Most groups are tables run through one parameterized test, with the
// expected values in the rows. ClientOidTest owns the port: start() creates it and TearDown stops
// and drops it, so a test makes one port. BSS-list tests feed beacons to the port's vap first,
// then decode the returned entries by byte offset.
const uint8_t kOwner[6] = {0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};
// Differs from the owner in the last octet only, so excluding it leaves the link up only if all
// six bytes are compared.
const uint8_t kOther[6] = {0x06, 0x6B, 0x65, 0x6C, 0x00, 0x02};

// Copies instead of casting, so the offset needs no alignment. The caller must have sized the
// buffer to at least at + 4 bytes.
void put32(std::vector<uint8_t>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }

class ClientOidTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        table().tx_refuse_all = true;
    }
    void TearDown() override
    {
        if (client_) {
            PortStop(client_);
            drop_port(client_);
        }
        table().tx_refuse_all = false;
        OidTest::TearDown();
    }
    MP_PORT* start(MP_PORT_TYPE type = MP_PORT_TYPE_WFD_CLIENT)
    {
        client_ = started_port(type, kOwner);
        return client_;
    }
    // Connected to the owner with the machine running, as after a join.
    void connect(MP_PORT* p, ieee80211_scan_entry* entry)
    {
        wlan_ssid_entry group{};
        group.len = 9;
        std::memcpy(group.ssid, "DIRECT-kl", 9);
        ASSERT_EQ(0, wlan_set_desired_ssidlist(p->Vap, 1, &group));
        // The machine really runs, but the link up is told to the port by hand below. The port
        // then counts as connected without any frame being exchanged.
        ASSERT_EQ(0, wlan_connection_sm_start(P2pClientOf(p)->Connection));
        wlan_connection_sm_event e{};
        e.event = WLAN_CONNECTION_SM_EVENT_CONNECTION_UP;
        e.entry = entry;
        P2pClientHandleStaSmEvent(P2pClientOf(p)->Connection, p, &e);
        ASSERT_TRUE(P2pClientIsConnected(p));
    }
    // The count goes into both count words and is independent of the addresses given and of the
    // buffer size, so a row can claim more than it carries. Addresses start at 12 and those that
    // do not fit are left out: with room 24 the second ends at 12 + 12 = 24 and is written, the
    // third would end at 30 and is not.
    std::vector<uint8_t> excluded(std::vector<const uint8_t*> macs, ULONG count_field, size_t room)
    {
        std::vector<uint8_t> b(room, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 20;
        put32(b, 4, count_field);
        put32(b, 8, count_field);
        for (size_t i = 0; i < macs.size() && 12 + 6 * (i + 1) <= room; i++)
            std::memcpy(b.data() + 12 + 6 * i, macs[i], 6);
        return b;
    }
    MP_PORT* client_ = nullptr;
};

/* ---- power save ------------------------------------------------------------------------------------------ */

struct LevelCase {
    ULONG level;
    NDIS_STATUS status;
    // The mode expected after the call. For a refused level this is the mode set before it.
    uint32_t mode;
};

class PowerLevels : public ClientOidTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PowerLevels, MapToTheFourPowerSaveModes)
{
    const LevelCase& k = GetParam();
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    // Starts from mode 2 so that a refused level can be seen to change nothing.
    ASSERT_EQ(0, wlan_set_powersave(p->Vap, 2));
    EXPECT_EQ(k.status, P2pClientSetPowerMgmtRequest(p, k.level));
    EXPECT_EQ(k.mode, wlan_get_powersave_mode(p->Vap));
}

// Each accepted level is eight times its mode: 0, 8, 16 and 24 give 0, 1, 2 and 3. 12 lies between
// two levels and 25 past the last, and both are refused instead of rounded.
INSTANTIATE_TEST_SUITE_P(Table, PowerLevels,
                         ::testing::Values(LevelCase{0, NDIS_STATUS_SUCCESS, 0}, LevelCase{8, NDIS_STATUS_SUCCESS, 1},
                                           LevelCase{16, NDIS_STATUS_SUCCESS, 2}, LevelCase{24, NDIS_STATUS_SUCCESS, 3},
                                           LevelCase{12, NDIS_STATUS_INVALID_DATA, 2},
                                           LevelCase{25, NDIS_STATUS_INVALID_DATA, 2}));

/* ---- excluded addresses ------------------------------------------------------------------------------------- */

struct ExcludedCase {
    const char* desc;
    std::vector<const uint8_t*> macs;
    // Written into the request's count words and, on success, expected back from both the vap and
    // the query.
    ULONG count;
    size_t room;
    NDIS_STATUS status;
    // Bytes the handler reports as consumed, 0 when it refuses the list.
    ULONG read;
    bool disconnects;
    // The vap's ignore-all setting after the call, checked for refused lists too.
    uint32_t ignore_all;
};

class ExcludedList : public ClientOidTest, public ::testing::WithParamInterface<ExcludedCase> {};

TEST_P(ExcludedList, IsStoredAndEndsTheLinkToAnExcludedOwner)
{
    const ExcludedCase& k = GetParam();
    MP_PORT* p = start();
    ASSERT_NE(nullptr, p);
    ieee80211_chan six{};
    six.ic_freq = 2437;
    six.ic_ieee = 6;
    kel_fake::FakeScanEntry owner = kel_fake::make_scan_entry(kOwner, &six, {'D', 'I', 'R', 'E', 'C', 'T'});
    connect(p, owner.get());
    // Drops what the link up indicated, so the loop below sees only what setting the list caused.
    adapter_->clear_indications();
    std::vector<uint8_t> b = excluded(k.macs, k.count, k.room);
    ULONG read = 0, needed = 0;
    EXPECT_EQ(k.status, MpSetExcludedMacList(p, b.data(), (ULONG)b.size(), &read, &needed));
    EXPECT_EQ(k.read, read);
    EXPECT_EQ(k.disconnects, !P2pClientIsConnected(p));
    bool disassociated = false;
    for (const auto& r : adapter_->indications())
        if (r.code == NDIS_STATUS_DOT11_DISASSOCIATION) {
            disassociated = true;
            ULONG reason = 0;
            // The reason is the 32-bit word at byte 12 of the disassociation indication.
            std::memcpy(&reason, r.buffer.data() + 12, 4);
            EXPECT_EQ(7u, reason);
        }
    EXPECT_EQ(k.disconnects, disassociated);
    if (k.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(k.count, wlan_aplist_get_exc_macaddress_count(p->Vap));
        // Room for exactly four addresses, 12 + 24 = 36 bytes, which is the longest list the table
        // expects to be accepted.
        std::vector<uint8_t> q(12 + 6 * 4, 0);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientQueryExcludedMacList(p, q.data(), (ULONG)q.size()));
        ULONG n = 0;
        std::memcpy(&n, q.data() + 4, 4);
        EXPECT_EQ(k.count, n);
        if (k.count) {
            EXPECT_EQ(0, std::memcmp(q.data() + 12, k.macs[0], 6));
        }
    }
    EXPECT_EQ((int32_t)k.ignore_all, ((ieee80211_aplist_config*)p->Vap->iv_aplist_config)->ignore_all_macaddress);
    // Whatever stays connected goes down with the test.
    wlan_connection_sm_stop(P2pClientOf(p)->Connection, 0);
    // Time runs here, while the local owner entry is still in scope, and not only in TearDown
    // after it has gone.
    plat::run_for_ms(100);
}

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A success consumes 12 + 6 * count bytes, whatever the buffer's size: one address reads 18 of 20,
// four read 36. Five addresses are all present in 42 bytes, so that row is refused for its count
// alone. Three addresses need 30 bytes and get 24, which is an overflow. The broadcast row turns
// on ignore-all yet keeps the existing link.
const ExcludedCase kExcludedCases[] = {
    {"another address", {kOther}, 1, 20, NDIS_STATUS_SUCCESS, 18, false, 0},
    {"the owner among two", {kOther, kOwner}, 2, 24, NDIS_STATUS_SUCCESS, 24, true, 0},
    {"broadcast alone ignores all", {kBroadcast}, 1, 20, NDIS_STATUS_SUCCESS, 18, false, 1},
    {"four entries: the list full", {kOther, kOther, kOther, kOther}, 4, 36, NDIS_STATUS_SUCCESS, 36, false, 0},
    {"five entries", {kOther, kOther, kOther, kOther, kOther}, 5, 42, NDIS_STATUS_INVALID_LENGTH, 0, false, 0},
    {"fewer bytes than entries", {kOther, kOther, kOther}, 3, 24, NDIS_STATUS_BUFFER_OVERFLOW, 0, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ExcludedList, ::testing::ValuesIn(kExcludedCases));

TEST_F(ClientOidTest, AShortExcludedListQueryGivesTheTotalOnly)
{
    MP_PORT* p = start();
    const uint8_t list[2][6] = {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}};
    ASSERT_EQ(0, wlan_aplist_set_exc_macaddress_list(p->Vap, 2, list));
    // Room for the header and one address while two are stored. The answer is not cut to one
    // address: the listed count is 0 and the total 2.
    std::vector<uint8_t> q(12 + 6, 0xEE);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, P2pClientQueryExcludedMacList(p, q.data(), (ULONG)q.size()));
    // Starts at 9 so that the expected 0 has to come from the answer.
    ULONG n = 9, total = 0;
    std::memcpy(&n, q.data() + 4, 4);
    std::memcpy(&total, q.data() + 8, 4);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(2u, total);
}

/* ---- association elements, media streaming, port state ------------------------------------------------------ */

struct AssocIeCase {
    const char* desc;
    // Offset and length are the request's own claims, the offset counted from the start of the
    // structure. The buffer is the real size handed over.
    ULONG offset, length, buffer;
    NDIS_STATUS status;
};

class AssociationElements : public ClientOidTest, public ::testing::WithParamInterface<AssocIeCase> {};

TEST_P(AssociationElements, GoIntoTheRequestOnlyWhenInsideTheBuffer)
{
    const AssocIeCase& k = GetParam();
    MP_PORT* p = start();
    std::vector<uint8_t> b(k.buffer, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 20;
    put32(b, 12, k.offset);
    put32(b, 16, k.length);
    // The copy is always five bytes, so a success row must have length 0 or 5. Refused rows are
    // left without elements because their offsets may point outside the vector.
    if (k.status == NDIS_STATUS_SUCCESS && k.length)
        std::memcpy(b.data() + k.offset, "\xDD\x03\x00\x50\xF2", 5);
    EXPECT_EQ(k.status, P2pClientSetAssociationParams(p, b.data(), k.buffer));
    uint8_t got[32] = {};
    uint32_t n = 0;
    wlan_mlme_get_appie(p->Vap, 3, got, &n, sizeof got);
    // A refused request must leave no elements behind, not even the part that would have fitted.
    EXPECT_EQ(k.status == NDIS_STATUS_SUCCESS ? k.length : 0u, n);
}

// 20 + 5 = 25 just fits and 20 + 6 = 26 is one too many. In 32 bits 0xFFFFFFF0 + 0x20 wraps to
// 0x10, which is below 40, so a check of the plain sum would accept an offset far outside the
// buffer. Length 0 at the very end of the buffer is valid.
INSTANTIATE_TEST_SUITE_P(
    Table, AssociationElements,
    ::testing::Values(AssocIeCase{"inside", 20, 5, 25, NDIS_STATUS_SUCCESS},
                      AssocIeCase{"one byte past", 20, 6, 25, NDIS_STATUS_RESOURCES},
                      AssocIeCase{"wrapping sum", 0xFFFFFFF0, 0x20, 40, NDIS_STATUS_RESOURCES},
                      AssocIeCase{"none", 20, 0, 20, NDIS_STATUS_SUCCESS}));

TEST_F(ClientOidTest, AStationRoleResetClearsTheAssociationElements)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    std::vector<uint8_t> b(25, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 20;
    put32(b, 12, 20);
    put32(b, 16, 5);
    std::memcpy(b.data() + 20, "\xDD\x03\x00\x50\xF2", 5);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pClientSetAssociationParams(p, b.data(), 25));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetStart(p, 0));
    // The elements are looked at only after both halves of the reset, so the test does not fix
    // which half clears them.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PortResetEnd(p, 0));
    uint8_t got[32] = {};
    // A nonzero start shows that the length is written even when there is nothing to return.
    uint32_t n = 9;
    wlan_mlme_get_appie(p->Vap, 3, got, &n, sizeof got);
    EXPECT_EQ(0u, n);
}

TEST_F(ClientOidTest, MediaStreamingIsStoredAndAnsweredThroughTheOids)
{
    MP_PORT* p = start();
    // Starts at 9 so that the 0 below must be written by the query, which makes it the port's
    // initial setting.
    UCHAR v = 9;
    ULONG done = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientQueryMediaStreaming(p, &v));
    EXPECT_EQ(0, v);
    UCHAR on = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetMediaStreaming(p, &on, 1, &done, &needed));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientQueryMediaStreaming(p, &v));
    EXPECT_EQ(1, v);
}

TEST_F(ClientOidTest, ThePortStateFollowsTheLink)
{
    MP_PORT* p = start();
    std::vector<uint8_t> b(48, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientQueryPortState(p, b.data()));
    EXPECT_EQ(0, b[4]);
    // Sets the field directly, so the answer can only come from the port's own flag: no owner and
    // no running machine stand behind it.
    P2pClientOf(p)->Connected = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pClientQueryPortState(p, b.data()));
    EXPECT_EQ(1, b[4]);
    ULONGLONG rx = 0;
    std::memcpy(&rx, b.data() + 16, 8);
    EXPECT_GT(rx, 0u) << "a connected port's receive speed";
    // Cleared again so that TearDown does not stop a port marked as connected to nobody.
    P2pClientOf(p)->Connected = 0;
}

/* ---- scans of a station-role port ----------------------------------------------------------------------------- */

struct ScanCase {
    const char* desc;
    // Put into the adapter's ModeField for the length of the test.
    ULONG policy;
    bool forced;
    bool refused;
};

class StationRoleScans : public ClientOidTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(StationRoleScans, FollowTheAdaptersScanPolicy)
{
    const ScanCase& k = GetParam();
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    // The setting belongs to the adapter, not the port, so it is put back at the end.
    const ULONG saved = a_->ModeField;
    a_->ModeField = k.policy;
    std::vector<uint8_t> r(DOT11_SCAN_REQUEST_SIZE, 0);
    put32(r, DOT11_SCAN_BSS_TYPE, 1);
    put32(r, DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE | (k.forced ? DOT11_SCAN_TYPE_FORCED : 0));
    const NDIS_STATUS s = P2pClientScanRequest(p, 0, (PVOID)0x1234, r.data(), (ULONG)r.size());
    P2P_PORT_SCAN* scan = P2pPortScanBlock(p);
    if (k.refused) {
        EXPECT_EQ(NDIS_STATUS_DOT11_MEDIA_IN_USE, s);
        EXPECT_EQ(0u, scan->Flags) << "nothing started";
    } else {
        // An accepted request may still fail to start for some other reason. The policy must not
        // be that reason, and the flags must match the outcome: both set on success, neither on
        // failure.
        EXPECT_NE(NDIS_STATUS_DOT11_MEDIA_IN_USE, s);
        EXPECT_EQ(s == NDIS_STATUS_SUCCESS ? (P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING) : 0u,
                  scan->Flags & (P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING));
    }
    PortCancelActivity(p, nullptr, TRUE);
    // Wiped by hand after the cancel, so that TearDown's stop finds no scan recorded on the port.
    scan->Flags = 0;
    scan->Pending = 0;
    a_->ModeField = saved;
}

// Policy 0 refuses even a forced scan, policy 1 lets only forced ones through, and policy 2 takes
// an unforced one as well.
INSTANTIATE_TEST_SUITE_P(Table, StationRoleScans,
                         ::testing::Values(ScanCase{"policy 0 forced", 0, true, true},
                                           ScanCase{"policy 1 unforced", 1, false, true},
                                           ScanCase{"policy 1 forced", 1, true, false},
                                           ScanCase{"policy 2 unforced", 2, false, false}));

TEST_F(ClientOidTest, ARequestDuringARunningScanIsRefusedAndAForcedOneUpgradesIt)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    P2P_PORT_SCAN* s = P2pPortScanBlock(p);
    ieee80211_scan_params params{};
    wlan_set_default_scan_params(p->Vap, &params, p->Vap->iv_opmode, 1, 0, 0, 0, 0, nullptr, 0);
    uint32_t id = 0;
    // Started at the scanner directly, with the port's block filled in below as if the port had
    // asked. ScanId must be the scanner's id, since that is how the running request can be found
    // and upgraded.
    ASSERT_EQ(0, wlan_scan_start(p->Vap, &params, s->Requestor, 1, &id));
    s->ScanId = id;
    s->Flags = P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING;
    std::vector<uint8_t> r(DOT11_SCAN_REQUEST_SIZE, 0);
    put32(r, DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE);
    // The unforced request comes first because the upgrade is not undone: after the forced one,
    // this check for an unchanged request could not be made.
    EXPECT_EQ(NDIS_STATUS_DOT11_MEDIA_IN_USE, P2pClientScanRequest(p, 0, nullptr, r.data(), (ULONG)r.size()));
    ieee80211_scan_request_info info{};
    ASSERT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    EXPECT_FALSE(info.flags & IEEE80211_SCAN_FORCED);
    put32(r, DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE | DOT11_SCAN_TYPE_FORCED);
    // The caller still gets the refusal. What changes is the request already running, which gains
    // the forced flag.
    EXPECT_EQ(NDIS_STATUS_DOT11_MEDIA_IN_USE, P2pClientScanRequest(p, 0, nullptr, r.data(), (ULONG)r.size()));
    ASSERT_EQ(0, wlan_scan_get_request_info(p->Vap, id, &info));
    EXPECT_TRUE(info.flags & IEEE80211_SCAN_FORCED);
    PortCancelActivity(p, nullptr, TRUE);
    s->Flags = 0;
}

/* ---- the BSS list of a station-role port ------------------------------------------------------------------------- */

ULONG u32at(const std::vector<uint8_t>& b, size_t at)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Bytes of one listed beacon: the 64-byte entry and its elements (all after
// the beacon's 36 fixed bytes).
ULONG listed_size(const Beacon& b) { return 64 + (ULONG)(b.bytes().size() - 36); }

struct BssListCase {
    const char* desc;
    std::vector<uint32_t> ages_ms;   // one equal-sized beacon each
    long full_scan_ago_ms;           // -1: no full scan recorded
    ULONG room_entries;              // buffer: 12 + room_entries entries + room_extra bytes
    long room_extra;
    NDIS_STATUS status;
    // Entries expected in the buffer, which stops at the first one that does not fit.
    ULONG listed;
    // Fresh entries in the table whether or not they fit. Stale ones are not counted.
    ULONG total;
};

class StationRoleBssList : public ClientOidTest, public ::testing::WithParamInterface<BssListCase> {};

TEST_P(StationRoleBssList, ListsTheFreshEntriesThatFitAndSizesThemAll)
{
    const BssListCase& k = GetParam();
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    ieee80211_scanner* scanner = p->Vap->iv_ic->ic_scanner;
    // The entries are aged by up to 85001 ms below, so the clock must be well past that for the
    // earlier times to stay positive.
    plat::run_for_ms(200000);   // time stamps far from 0
    Beacon beacon;
    std::vector<ieee80211_scan_entry*> heard;
    for (size_t i = 0; i < k.ages_ms.size(); i++) {
        // A different last octet makes each beacon an entry of its own, while its length stays the
        // same, so one size serves for the arithmetic below.
        beacon.bssid[5] = (uint8_t)(0x10 + i);
        heard.push_back(hear(p->Vap, beacon, 30));
        ASSERT_NE(nullptr, heard.back());
    }
    // Aged only once all are heard: hearing one sweeps out the stale.
    for (size_t i = 0; i < heard.size(); i++)
        age(heard[i], k.ages_ms[i]);
    // 0 stands for no full scan recorded. Otherwise the stamp is set back from the present by the
    // row's milliseconds.
    scanner->ss_last_full_scan_time = k.full_scan_ago_ms < 0 ? 0 : plat::now_ms() - (uint64_t)k.full_scan_ago_ms;
    const ULONG size = listed_size(beacon);
    // The 0xEE filler tells bytes the call wrote from those it left alone. With two entries and -1
    // extra the buffer is 12 + 2 * size - 1 bytes, so only the first entry fits.
    std::vector<uint8_t> b((size_t)(12 + k.room_entries * size + k.room_extra), 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(k.status, P2pClientEnumBss(p, b.data(), (ULONG)b.size(), &written, &needed));
    scanner->ss_last_full_scan_time = 0;
    // written and needed include the 12 bytes in front of the entries, while the words at 4 and 8
    // count the entries' bytes alone.
    EXPECT_EQ(12 + k.listed * size, written);
    EXPECT_EQ(12 + k.total * size, needed);
    EXPECT_EQ(k.listed * size, u32at(b, 4));
    EXPECT_EQ(k.total * size, u32at(b, 8));
    EXPECT_EQ(0xEE, b[0]) << "the array's header is the caller's";
    // The tail was filled with 0xEE and must come back as zeros, so an entry that did not fit
    // leaves no fragment behind.
    for (size_t at = written; at < b.size(); at++)
        ASSERT_EQ(0, b[at]) << "left over at " << at;
}

// An entry is listed up to and including 75000 ms of age. A full scan 10000 ms ago moves that
// limit to 85000, so entries are not dropped merely because nothing has scanned since. The row
// with 63 bytes is one short of an entry's fixed 64-byte part.
INSTANTIATE_TEST_SUITE_P(
    Table, StationRoleBssList,
    ::testing::Values(BssListCase{"empty table", {}, -1, 0, 0, NDIS_STATUS_SUCCESS, 0, 0},
                      BssListCase{"room for both", {0, 1000}, -1, 2, 0, NDIS_STATUS_SUCCESS, 2, 2},
                      BssListCase{"one byte short of the second", {0, 1000}, -1, 2, -1, NDIS_STATUS_BUFFER_OVERFLOW, 1, 2},
                      BssListCase{"no room for the first", {0}, -1, 0, 63, NDIS_STATUS_BUFFER_OVERFLOW, 0, 1},
                      BssListCase{"75000 ms listed, 75001 not", {75000, 75001}, -1, 2, 0, NDIS_STATUS_SUCCESS, 1, 1},
                      BssListCase{"a full scan 10 s ago keeps 85000 ms", {85000, 85001}, 10000, 2, 0,
                                  NDIS_STATUS_SUCCESS, 1, 1}),
    [](const ::testing::TestParamInfo<BssListCase>& i) { return std::to_string(i.index); });

TEST_F(ClientOidTest, AListedEntryDescribesTheBeaconHeard)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    Beacon beacon;
    beacon.capinfo = 0x0411;
    beacon.intval = 200;
    beacon.country("DE");
    ieee80211_scan_entry* se = hear(p->Vap, beacon, 30);
    ASSERT_NE(nullptr, se);
    age(se, 2000);
    std::vector<uint8_t> b(512, 0);
    ULONG written = 0, needed = 0;
    LARGE_INTEGER before, after;
    // The clock is read on both sides of the call, because the entry's host time is worked out
    // from the current time somewhere in between.
    NdisGetCurrentSystemTime(&before);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pClientEnumBss(p, b.data(), (ULONG)b.size(), &written, &needed));
    NdisGetCurrentSystemTime(&after);
    const std::vector<uint8_t> frame = beacon.bytes();
    // 36 is the 24-byte management header plus the 8-byte time stamp, 2-byte interval and 2-byte
    // capabilities. The elements start right after them.
    const ULONG ies = (ULONG)frame.size() - 36;
    ASSERT_EQ(12 + 64 + ies, written);
    // Offsets from e are within the entry. Those given to u32at() count from the buffer's start
    // and so add 12.
    const uint8_t* e = b.data() + 12;
    EXPECT_EQ(ieee80211_scan_entry_channel(se)->ic_freq, u32at(b, 12 + 4));
    EXPECT_EQ(0, std::memcmp(e + 16, beacon.bssid, 6));
    EXPECT_EQ(1u, u32at(b, 12 + 24)) << "infrastructure";
    EXPECT_EQ(1, e[36]) << "in the regulatory domain";
    EXPECT_EQ(200, e[38] | e[39] << 8);
    EXPECT_EQ(0, std::memcmp(e + 40, frame.data() + 24, 8)) << "the beacon's time stamp";
    ULONGLONG host = 0;
    std::memcpy(&host, e + 48, 8);
    // System time runs in units of 100 ns, 10000 to the millisecond, so an age of 2000 ms is
    // 20000000 units. The host time is when the beacon was heard, not when the list was asked for.
    EXPECT_GE(host, (ULONGLONG)before.QuadPart - 2000 * 10000ull);
    EXPECT_LE(host, (ULONGLONG)after.QuadPart - 2000 * 10000ull);
    EXPECT_EQ(0x0411, e[56] | e[57] << 8);
    EXPECT_EQ(ies, u32at(b, 12 + 60));
    EXPECT_EQ(0, std::memcmp(e + 64, frame.data() + 36, ies));
}

TEST_F(ClientOidTest, AnIndependentBssIsListedAsInfrastructureToo)
{
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    Beacon beacon;
    // The IBSS bit without the ESS bit, as an ad hoc network's beacon carries it. The entry's type
    // still reads 1, and only the capabilities word tells the two kinds apart.
    beacon.capinfo = 0x0002;
    ASSERT_NE(nullptr, hear(p->Vap, beacon, 30));
    std::vector<uint8_t> b(512, 0);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pClientEnumBss(p, b.data(), (ULONG)b.size(), &written, &needed));
    ASSERT_EQ(12 + listed_size(beacon), written);
    EXPECT_EQ(1u, u32at(b, 12 + 24));
    EXPECT_EQ(0x0002, b[12 + 56] | b[12 + 57] << 8) << "the capabilities as heard";
}

struct RssiCase {
    uint8_t rssi;      // above the noise floor
    // Expected signal strength: the noise floor plus rssi, held at -10 at most.
    LONG dbm;
    // Expected link quality: rssi itself, at most 100, and not derived from the clamped dBm value.
    ULONG quality;
};

class StationRoleBssRssi : public ClientOidTest, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(StationRoleBssRssi, IsClampedAndItsQualityCappedAt100)
{
    const RssiCase& k = GetParam();
    MP_PORT* p = start(MP_PORT_TYPE_SECONDARY_STA);
    // The dBm column of the table is only right for this noise floor, so it is checked first.
    ASSERT_EQ(-95, HwGetNoiseFloor(p->Hw));
    ieee80211_scan_entry* se = hear(p->Vap, Beacon{}, 30);
    ASSERT_NE(nullptr, se);
    // The stored average is 128 times the signal value: 40 is kept as 5120 and must come back as
    // 40.
    se->se_avgrssi = (uint32_t)k.rssi * 128;
    std::vector<uint8_t> b(512, 0);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pClientEnumBss(p, b.data(), (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(k.dbm, (LONG)u32at(b, 12 + 28));
    EXPECT_EQ(k.quality, u32at(b, 12 + 32));
}

// 40 gives -95 + 40 = -55 dBm. 85 reaches -10 exactly, and 90 would give -5 but stays at -10 while
// its quality is still 90. 100 and 101 sit on either side of the quality cap.
INSTANTIATE_TEST_SUITE_P(Table, StationRoleBssRssi,
                         ::testing::Values(RssiCase{0, -95, 0}, RssiCase{40, -55, 40}, RssiCase{85, -10, 85},
                                           RssiCase{90, -10, 90}, RssiCase{100, -10, 100}, RssiCase{101, -10, 100},
                                           RssiCase{255, -10, 100}));

// The OS's BSS-list request on the client and station-role ports lists
// what the port's vap heard, behind the byte array's header.
class ClientPortBssListRequest : public ClientOidTest, public ::testing::WithParamInterface<MP_PORT_TYPE> {};

TEST_P(ClientPortBssListRequest, ListsTheBeaconsTheVapHeard)
{
    MP_PORT* p = start(GetParam());
    Beacon beacon;
    beacon.ssid = "DIRECT-kl";
    ASSERT_NE(nullptr, hear(p->Vap, beacon, 30));
    // Filled with 0xEE so that the header checked below must come from this path.
    // P2pClientEnumBss() leaves those first four bytes untouched.
    std::vector<uint8_t> b(512, 0xEE);
    ULONG written = 0, read = 0, needed = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpMethodEnumBssList(p, b.data(), 0, (ULONG)b.size(), &written, &read, &needed));
    const ULONG size = listed_size(beacon);
    EXPECT_EQ(12 + size, written);
    EXPECT_EQ(12 + size, needed);
    // The header states a length of 16, yet the entries begin at byte 12, straight after the two
    // size words.
    EXPECT_EQ((std::vector<uint8_t>{NDIS_OBJECT_TYPE_DEFAULT, 1, 16, 0}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
    EXPECT_EQ(size, u32at(b, 4));
    EXPECT_EQ(size, u32at(b, 8));
    EXPECT_EQ(0, std::memcmp(b.data() + 12 + 16, beacon.bssid, 6));
}

INSTANTIATE_TEST_SUITE_P(Table, ClientPortBssListRequest,
                         ::testing::Values(MP_PORT_TYPE_WFD_CLIENT, MP_PORT_TYPE_SECONDARY_STA));

}  // namespace
}  // namespace ndis_test
