// The companion's commands to the group roles, sent as the operating system
// sends them (a method request of the NIC-specific extension's OID, the
// command in the long form, to the port's number) on real ports of each
// type: absences, CTWindow and opportunistic power save of group owners and
// clients, the absence snapshot, the capability query, the secondary access
// point's channel commands, and the loops over every group owner.
#include <array>
#include <cstring>
#include <vector>

#include "ndis/extap/ap_main.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/p2p/p2p_client_port.h"
#include "lmac/kel_dev_ops.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// Length of the long form's head. A command's payload and a query's answer both start at this
// offset in the buffer.
constexpr ULONG kHead = 24;
constexpr ULONG kQuery = 0, kSet = 1;
constexpr NDIS_STATUS kInvalidData = NDIS_STATUS_INVALID_DATA;   // 0xC0010015
constexpr NDIS_STATUS kOverflow = NDIS_STATUS_BUFFER_OVERFLOW;   // 0x80000005
// 100 time units of 1024 microseconds each, 102400 in all.
constexpr ULONG kBeaconUs = 100 * 1024;

// Does no range check: the caller has to know that four bytes lie behind the offset.
uint32_t u32(const std::vector<UCHAR>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
// Overwrites four bytes in place, so the vector must already have its full size.
void put32(std::vector<UCHAR>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
std::vector<UCHAR> words(std::initializer_list<uint32_t> values)
{
    std::vector<UCHAR> b(values.size() * 4);
    size_t off = 0;
    for (uint32_t v : values) {
        put32(b, off, v);
        off += 4;
    }
    return b;
}
// Packed absences: count, start (ms), duration (ms).
std::vector<UCHAR> noa(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    // Five bytes per entry, low byte first: {3, 10, 20} becomes 03 0A 00 14 00. The count is cut
    // to 8 bits, start and duration to 16.
    std::vector<UCHAR> b;
    for (const auto& e : entries)
        b.insert(b.end(), {(UCHAR)e[0], (UCHAR)e[1], (UCHAR)(e[1] >> 8), (UCHAR)e[2], (UCHAR)(e[2] >> 8)});
    return b;
}

// Gives the tests ports of each role and sends commands to them by port number through the
// adapter's request entry. The radio's feature flags and the device's operation table are changed
// for the test and put back after it. The answer stays in buffer_, where done() and needed() read
// the counters of the last command.
class RoleCommands : public ExtraPortsTest {
protected:
    void SetUp() override
    {
        ExtraPortsTest::SetUp();
        saved_features_ = radio()->ic_feature_flags;
        radio()->ic_feature_flags |= IEEE80211_FEAT_P2P;
        // The whole table is copied by value before any entry is replaced, so that one assignment
        // in TearDown brings back all four.
        saved_ops_ = *ops();
        // The device tells a vap its slot and takes its notifications, which
        // a group owner's power save needs (the recording device has neither).
        ops()->vap_info_get = [](kel_dev*, uint32_t, uint32_t, uint32_t* value) {
            *value = 0;
            return (NTSTATUS)0;
        };
        ops()->reg_vap_info_notify = [](kel_dev*, uint32_t, uint32_t, kel_vap_info_notify_fn, void*) {
            return (NTSTATUS)0;
        };
        ops()->vap_info_update_notify = [](kel_dev*, uint32_t, uint32_t) { return (NTSTATUS)0; };
        ops()->dereg_vap_info_notify = [](kel_dev*, uint32_t) { return (NTSTATUS)0; };
    }
    void TearDown() override
    {
        // radio() and ops() both go through port_, so the flags and the table are restored before
        // the base fixture takes the port down.
        radio()->ic_feature_flags = saved_features_;
        a_->FeatureF5 = 0;
        *ops() = saved_ops_;
        ExtraPortsTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // The same radio pointer seen as the structure that holds the device operations; the table
    // returned is the live one, so writes to it take effect at once.
    kel_dev_ops* ops() { return ((kel_net80211_radio*)radio())->ops; }

    // A port of the type with a group owner's beacon interval known, as
    // after its BSS started.
    MP_PORT* role(MP_PORT_TYPE type)
    {
        MP_PORT* p = add_port(type);
        // No BSS is started in these tests, so the beacon interval is written by hand. The group
        // owner object is tested first because a port may come up without one.
        if (p && (type == MP_PORT_TYPE_WFD_GO || type == MP_PORT_TYPE_SECONDARY_AP) && ApOf(p)->GroupOwner)
            ApOf(p)->GroupOwner->go_ps->bintval_us = kBeaconUs;
        return p;
    }

    // One command in the long form to the port's number, with room for an answer.
    NDIS_STATUS command(MP_PORT* port, ULONG direction, ULONG code, const std::vector<UCHAR>& payload, ULONG room = 0)
    {
        ULONG input = 0;
        // Sets input to the bytes the command really supplies, while the full buffer size, room
        // included, is passed as the output length.
        buffer_ = NicLongForm(direction, code, payload, room, &input);
        // request_ points into buffer_, which must therefore stay unchanged until the request
        // returns. Both are members so the head can still be read afterwards.
        request_ = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, buffer_.data(), input, (ULONG)buffer_.size(),
                          port->PortNumber);
        return MPOidRequest(a_, &request_);
    }
    // The counters come back inside the head, the done count at 16 and the needed count at 20.
    // They describe the last command only and are meaningless before the first.
    ULONG done() const { return u32(buffer_, 16); }     // written (query) or read
    ULONG needed() const { return u32(buffer_, 20); }

    std::vector<UCHAR> buffer_;
    NDIS_OID_REQUEST request_{};
    uint32_t saved_features_ = 0;
    kel_dev_ops saved_ops_{};
};

// Usable only on ports that have a group owner object, since nothing is checked on the way to its
// power save state.
ieee80211_p2p_go_ps* owner_ps(MP_PORT* p) { return ApOf(p)->GroupOwner->go_ps; }
ieee80211_p2p_client* client_of(MP_PORT* p) { return P2pClientOf(p)->Client; }

/* ---- absences ------------------------------------------------------------------------------------------------ */

struct NoaCase {
    const char* desc;
    MP_PORT_TYPE type;
    std::vector<UCHAR> payload;
    NDIS_STATUS status;
    ULONG needed;
    // In microseconds, while the payload gives milliseconds: a duration of 20 is expected as
    // 20000. Empty when the role must hold no absence.
    std::vector<uint32_t> durations_us;      // the role's absences after it, in order
};

class RoleAbsences : public RoleCommands, public ::testing::WithParamInterface<NoaCase> {};

// Sends the absences and then reads them back from the role itself, from the group owner's
// requests or from the client's descriptors, so the check does not depend on the snapshot command.
TEST_P(RoleAbsences, TheRoleTakesOneOrTwoAbsences)
{
    const NoaCase& c = GetParam();
    MP_PORT* p = role(c.type);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.status, command(p, kSet, 0xFFA50006, c.payload));
    EXPECT_EQ(c.needed, needed());
    // The whole payload counts as read on success; a refused command reports 0.
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? c.payload.size() : 0u, done());
    std::vector<uint32_t> durations;
    if (c.type == MP_PORT_TYPE_WFD_GO || c.type == MP_PORT_TYPE_SECONDARY_AP) {
        for (uint32_t i = 0; i < owner_ps(p)->num_requests; i++)
            durations.push_back(owner_ps(p)->requests[i].duration);
    } else if (client_of(p)) {
        // Reached only when a client object exists. Without one the list stays empty, which is
        // also what the Wi-Fi Direct client row expects.
        for (uint32_t i = 0; i < client_of(p)->noa.num_descriptors; i++)
            durations.push_back(client_of(p)->noa.descriptors[i].duration);
    }
    EXPECT_EQ(c.durations_us, durations);
}

// One or two whole entries of 5 bytes are accepted. Less than one is an overflow that asks for 5,
// while 7 and 15 bytes are invalid data. The values 0x0102 and 0x0304 have two different bytes
// each, so a swapped byte order would not give 772000 microseconds.
const NoaCase kNoaCases[] = {
    {"10 bytes on a group owner: two schedules", MP_PORT_TYPE_WFD_GO, noa({{3, 10, 20}, {255, 50, 8}}),
     NDIS_STATUS_SUCCESS, 0, {20000, 8000}},
    {"5 bytes on a secondary access point", MP_PORT_TYPE_SECONDARY_AP, noa({{1, 0x0102, 0x0304}}), NDIS_STATUS_SUCCESS,
     0, {0x0304 * 1000}},
    {"10 bytes on a secondary station's client", MP_PORT_TYPE_SECONDARY_STA, noa({{3, 10, 20}, {255, 50, 8}}),
     NDIS_STATUS_SUCCESS, 0, {20000, 8000}},
    {"a Wi-Fi Direct client stores nothing", MP_PORT_TYPE_WFD_CLIENT, noa({{3, 10, 20}}), NDIS_STATUS_SUCCESS, 0, {}},
    {"15 bytes: three entries", MP_PORT_TYPE_WFD_GO, noa({{1, 1, 1}, {1, 2, 2}, {1, 3, 3}}), kInvalidData, 0, {}},
    {"7 bytes: not whole entries", MP_PORT_TYPE_WFD_GO, {1, 10, 0, 20, 0, 9, 9}, kInvalidData, 0, {}},
    {"4 bytes: short of one entry", MP_PORT_TYPE_WFD_GO, {1, 10, 0, 20}, kOverflow, 5, {}},
    {"a station port", MP_PORT_TYPE_STA, noa({{1, 10, 20}}), kInvalidData, 0, {}},
    {"an access point", MP_PORT_TYPE_AP, noa({{1, 10, 20}}), kInvalidData, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, RoleAbsences, ::testing::ValuesIn(kNoaCases));

/* ---- CTWindow and opportunistic power save -------------------------------------------------------------------- */

struct PowerCase {
    const char* desc;
    ULONG code;
    MP_PORT_TYPE type;
    std::vector<UCHAR> payload;
    NDIS_STATUS status;
    ULONG needed;
    int ctwindow;                  // the role's after it; -1: not asked
    int oppps;
};

class RolePowerSettings : public RoleCommands, public ::testing::WithParamInterface<PowerCase> {
protected:
    // Stores the value in the int that the test passed at registration. Other event types are
    // ignored.
    static void on_client_event(ieee80211_p2p_client*, const ieee80211_p2p_client_event* e, void* arg)
    {
        if (e->type == IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS)
            *(int*)arg = (int)e->u.oppps;
    }
};

// Sends one setting and looks for its effect in the role's own state. A client's opportunistic
// power save is watched through an event instead, so its handler has to be registered before the
// command goes out.
TEST_P(RolePowerSettings, TheRoleTakesTheValue)
{
    const PowerCase& c = GetParam();
    MP_PORT* p = role(c.type);
    ASSERT_NE(nullptr, p);
    // Stays at -1 when no event arrives, which differs from both real values, 0 and 1.
    int client_oppps = -1;
    if (c.type == MP_PORT_TYPE_SECONDARY_STA) {
        ASSERT_EQ(0, ieee80211_p2p_client_register_event_handler(client_of(p), on_client_event, &client_oppps,
                                                                 IEEE80211_P2P_CLIENT_EVENT_UPDATE_OPPPS));
    }
    EXPECT_EQ(c.status, command(p, kSet, c.code, c.payload));
    EXPECT_EQ(c.needed, needed());
    // A value the owner refuses still counts as 4 bytes read, because the command took it from the
    // payload before the owner said no. Only a short payload or a wrong port reports 0.
    EXPECT_EQ(c.status == kInvalidData || c.status == kOverflow ? 0u : 4u, done());
    int ctwindow = -1, oppps = -1;
    if (c.type == MP_PORT_TYPE_WFD_GO || c.type == MP_PORT_TYPE_SECONDARY_AP) {
        // One field holds both settings, the power save flag in bit 0 and the CTWindow above it: a
        // window of 10 with the flag clear is stored as 20.
        ctwindow = owner_ps(p)->noa.oppps_ctwindow >> 1;
        oppps = owner_ps(p)->noa.oppps_ctwindow & 1;
    } else if (c.type == MP_PORT_TYPE_SECONDARY_STA) {
        ctwindow = client_of(p)->noa.oppps_ctwindow >> 1;
        oppps = client_oppps;
        // The handler holds the address of a local variable, so it is removed, with the same
        // function and argument, before the test returns.
        ieee80211_p2p_client_unregister_event_handler(client_of(p), on_client_event, &client_oppps);
    }
    if (c.ctwindow >= 0) {
        EXPECT_EQ(c.ctwindow, ctwindow);
    }
    if (c.oppps >= 0) {
        EXPECT_EQ(c.oppps, oppps);
    }
}

// In each row that sets one value for an owner, the other is expected to stay 0, so a command that
// writes over the shared field is noticed.
const PowerCase kPowerCases[] = {
    {"CTWindow of a group owner", 0xFFA50005, MP_PORT_TYPE_WFD_GO, words({10}), NDIS_STATUS_SUCCESS, 0, 10, 0},
    {"CTWindow of a secondary access point", 0xFFA50005, MP_PORT_TYPE_SECONDARY_AP, words({12}), NDIS_STATUS_SUCCESS,
     0, 12, 0},
    {"CTWindow of a client", 0xFFA50005, MP_PORT_TYPE_SECONDARY_STA, words({9}), NDIS_STATUS_SUCCESS, 0, 9, -1},
    // A CTWindow beyond the owner's 127 TU is the owner's refusal.
    {"CTWindow the owner refuses", 0xFFA50005, MP_PORT_TYPE_WFD_GO, words({128}), NDIS_STATUS_FAILURE, 0, 0, 0},
    {"CTWindow of 3 bytes", 0xFFA50005, MP_PORT_TYPE_WFD_GO, {10, 0, 0}, kOverflow, 4, 0, 0},
    {"CTWindow of a Wi-Fi Direct client", 0xFFA50005, MP_PORT_TYPE_WFD_CLIENT, words({10}), kInvalidData, 0, -1, -1},
    {"OppPS of a group owner", 0xFFA50004, MP_PORT_TYPE_WFD_GO, words({1}), NDIS_STATUS_SUCCESS, 0, 0, 1},
    {"OppPS of a secondary access point", 0xFFA50004, MP_PORT_TYPE_SECONDARY_AP, words({1}), NDIS_STATUS_SUCCESS, 0, 0,
     1},
    // The client's own OppPS, raised to its power machine.
    {"OppPS of a client", 0xFFA50004, MP_PORT_TYPE_SECONDARY_STA, words({1}), NDIS_STATUS_SUCCESS, 0, 0, 1},
    {"OppPS of 3 bytes", 0xFFA50004, MP_PORT_TYPE_SECONDARY_STA, {1, 0, 0}, kOverflow, 4, 0, -1},
    {"OppPS of an access point", 0xFFA50004, MP_PORT_TYPE_AP, words({1}), kInvalidData, 0, -1, -1},
    {"OppPS of a station port", 0xFFA50004, MP_PORT_TYPE_STA, words({1}), kInvalidData, 0, -1, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, RolePowerSettings, ::testing::ValuesIn(kPowerCases));

/* ---- the absence snapshot ------------------------------------------------------------------------------------- */

struct SnapshotCase {
    const char* desc;
    MP_PORT_TYPE type;
    // Sent with the absence command tested above; when empty, the query runs on a role that has
    // just been created.
    std::vector<UCHAR> absences;   // set first, when any
    ULONG room;
    NDIS_STATUS status;
    // 8 bytes of head plus 16 per descriptor, so 40 for two absences.
    ULONG size;                    // written, or needed when short
};

class AbsenceSnapshot : public RoleCommands, public ::testing::WithParamInterface<SnapshotCase> {};

// Sets the absences, asks for them back and checks the answer's size, its descriptors and the
// bytes behind it. Too little room must report the full size needed.
TEST_P(AbsenceSnapshot, TheHeadAndTheDescriptorsTheRoleHolds)
{
    const SnapshotCase& c = GetParam();
    MP_PORT* p = role(c.type);
    ASSERT_NE(nullptr, p);
    if (!c.absences.empty()) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, command(p, kSet, 0xFFA50006, c.absences));
    }
    EXPECT_EQ(c.status, command(p, kQuery, 0xFFA50007, {}, c.room));
    if (c.status == kOverflow) {
        EXPECT_EQ(c.size, needed());
        return;
    }
    EXPECT_EQ(c.status == NDIS_STATUS_SUCCESS ? c.size + kHead : 0u, done()) << "written counts the long form's head";
    if (c.status != NDIS_STATUS_SUCCESS)
        return;
    // Byte 7 of the answer holds the number of descriptors. With two of them the size must be 8 +
    // 2 * 16 = 40, and the written counter shows 64.
    const ULONG count = buffer_[kHead + 7];
    ASSERT_EQ(c.size, 8 + 16 * count);
    for (ULONG i = 0; i < count; i++)
        EXPECT_EQ(i == 0 ? 20000u : 8000u, u32(buffer_, kHead + 8 + 16 * i + 4)) << "descriptor " << i << " duration";
    // The room behind the answer has to remain zero: with 72 bytes of room and an answer of 40,
    // the last 32 are compared.
    EXPECT_EQ(std::vector<UCHAR>(buffer_.size() - kHead - c.size, 0),
              std::vector<UCHAR>(buffer_.begin() + kHead + c.size, buffer_.end()))
        << "nothing past the descriptors";
}

// 40 bytes of room is exactly enough for two descriptors and 39 is refused. A group owner port
// takes absences but does not answer this query.
const SnapshotCase kSnapshotCases[] = {
    {"a client with two absences", MP_PORT_TYPE_SECONDARY_STA, noa({{3, 10, 20}, {255, 50, 8}}), 72,
     NDIS_STATUS_SUCCESS, 40},
    {"a client without absences", MP_PORT_TYPE_SECONDARY_STA, {}, 72, NDIS_STATUS_SUCCESS, 8},
    {"a secondary access point with two absences", MP_PORT_TYPE_SECONDARY_AP, noa({{3, 10, 20}, {255, 50, 8}}), 40,
     NDIS_STATUS_SUCCESS, 40},
    {"a secondary access point announcing none", MP_PORT_TYPE_SECONDARY_AP, {}, 72, NDIS_STATUS_SUCCESS, 8},
    {"one byte short", MP_PORT_TYPE_SECONDARY_AP, noa({{3, 10, 20}, {255, 50, 8}}), 39, kOverflow, 40},
    {"a head only, no room", MP_PORT_TYPE_SECONDARY_STA, {}, 7, kOverflow, 8},
    {"a group owner port", MP_PORT_TYPE_WFD_GO, {}, 72, kInvalidData, 0},
    {"a Wi-Fi Direct client", MP_PORT_TYPE_WFD_CLIENT, {}, 72, kInvalidData, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, AbsenceSnapshot, ::testing::ValuesIn(kSnapshotCases));

/* ---- the capability query ------------------------------------------------------------------------------------- */

struct CapabilityCase {
    const char* desc;
    ULONG virtual_stations;
    bool p2p;
    ULONG room;
    NDIS_STATUS status;
    ULONG value;                   // written, or needed when short
};

class CapabilityQuery : public RoleCommands, public ::testing::WithParamInterface<CapabilityCase> {};

// The answer is 2 with virtual stations present and 3 when the radio also has the P2P feature.
// TearDown restores both inputs, so the rows do not affect each other.
TEST_P(CapabilityQuery, TwoPlusOneForThePeerToPeerFeatures)
{
    const CapabilityCase& c = GetParam();
    a_->FeatureF5 = c.virtual_stations;
    // SetUp switches the feature on, so only the row without it has to change the flags.
    if (!c.p2p)
        radio()->ic_feature_flags &= ~IEEE80211_FEAT_P2P;
    EXPECT_EQ(c.status, command(port_, kQuery, 0xFFA50000, {}, c.room));
    if (c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(c.value, u32(buffer_, kHead));
        EXPECT_EQ(4u + kHead, done());
    } else if (c.status == kOverflow) {
        EXPECT_EQ(c.value, needed());
    }
}

const CapabilityCase kCapabilityCases[] = {
    {"peer-to-peer on", 1, true, 4, NDIS_STATUS_SUCCESS, 3},
    {"peer-to-peer off", 1, false, 4, NDIS_STATUS_SUCCESS, 2},
    {"3 bytes of room", 1, true, 3, kOverflow, 4},
    {"no virtual stations", 0, true, 4, NDIS_STATUS_NOT_SUPPORTED, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, CapabilityQuery, ::testing::ValuesIn(kCapabilityCases));

/* ---- the secondary access point's channel --------------------------------------------------------------------- */

struct ChannelCase {
    const char* desc;
    ULONG code;
    MP_PORT_TYPE type;
    std::vector<UCHAR> payload;
    NDIS_STATUS status;
    ULONG needed;
    ULONG channel, band;           // the port's preferred ones after it
    // Expected value 0 is not a setting: it tells the test to compare with the value read before
    // the command.
    ULONG extoffset;               // the vap's secondary channel after it: 2 above, 3 below, 1 none; 0 as it was
};

class SecondaryApChannel : public RoleCommands, public ::testing::WithParamInterface<ChannelCase> {};

// Compares the port's preferred channel and the vap's secondary channel after the command. Refused
// commands must leave the preferred channel and band at 0 and the secondary channel as it was.
TEST_P(SecondaryApChannel, TheSecondaryAccessPointKeepsItsPreferredChannel)
{
    const ChannelCase& c = GetParam();
    MP_PORT* p = role(c.type);
    ASSERT_NE(nullptr, p);
    const ULONG extoffset_before = p->Vap->iv_param.extoffset;
    EXPECT_EQ(c.status, command(p, kSet, c.code, c.payload));
    EXPECT_EQ(c.needed, needed());
    // The station roles have no access point state to read, so for them only the status and the
    // needed count are checked.
    if (c.type != MP_PORT_TYPE_SECONDARY_AP && c.type != MP_PORT_TYPE_WFD_GO && c.type != MP_PORT_TYPE_AP)
        return;
    EXPECT_EQ(c.channel, ApOf(p)->PreferredChannel);
    EXPECT_EQ(c.band, ApOf(p)->PreferredBand);
    EXPECT_EQ(c.extoffset ? c.extoffset : extoffset_before, p->Vap->iv_param.extoffset);
    if (c.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(12u, done());
    }
}

// Both commands take three words, 12 bytes. The triple turns its third word 1, 0xFFFFFFFF or 0
// into the offsets 2, 3 or 1; the pair is sent a 1 there too, but the secondary channel must not
// move.
const ChannelCase kChannelCases[] = {
    {"pair: channel and band", 0xFFA5000E, MP_PORT_TYPE_SECONDARY_AP, words({6, 1, 1}), NDIS_STATUS_SUCCESS, 0, 6, 1,
     0},
    {"pair of 8 bytes", 0xFFA5000E, MP_PORT_TYPE_SECONDARY_AP, words({6, 1}), kOverflow, 12, 0, 0, 0},
    {"pair on a group owner", 0xFFA5000E, MP_PORT_TYPE_WFD_GO, words({6, 1, 0}), kInvalidData, 0, 0, 0, 0},
    {"triple above", 0xFFA50015, MP_PORT_TYPE_SECONDARY_AP, words({3, 1, 1}), NDIS_STATUS_SUCCESS, 0, 3, 1, 2},
    {"triple below", 0xFFA50015, MP_PORT_TYPE_SECONDARY_AP, words({9, 1, 0xFFFFFFFF}), NDIS_STATUS_SUCCESS, 0, 9, 1,
     3},
    {"triple without HT40", 0xFFA50015, MP_PORT_TYPE_SECONDARY_AP, words({11, 1, 0}), NDIS_STATUS_SUCCESS, 0, 11, 1,
     1},
    {"triple of 11 bytes", 0xFFA50015, MP_PORT_TYPE_SECONDARY_AP, {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, kOverflow, 12, 0,
     0, 0},
    {"triple on an access point", 0xFFA50015, MP_PORT_TYPE_AP, words({3, 1, 1}), kInvalidData, 0, 0, 0, 0},
    {"triple on a station role", 0xFFA50015, MP_PORT_TYPE_SECONDARY_STA, words({3, 1, 1}), kInvalidData, 0, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, SecondaryApChannel, ::testing::ValuesIn(kChannelCases));

/* ---- the loops over the group owners -------------------------------------------------------------------------- */

struct LoopCase {
    const char* desc;
    ULONG code;
    std::vector<UCHAR> payload;
    // The status of the whole command, which can be a success even though an earlier port refused.
    NDIS_STATUS status;            // the last port reached answers
    bool secondary_ap_reached;
};

class GroupOwnerLoops : public RoleCommands, public ::testing::WithParamInterface<LoopCase> {};

// Slot 1 a group owner that refuses (its owner object out of reach), slot 2
// a secondary access point, slot 3 a secondary station: each command runs on
// every port of its types, and the last one's answer stands.
TEST_P(GroupOwnerLoops, EachPortOfTheTypesAndTheLastAnswers)
{
    const LoopCase& c = GetParam();
    MP_PORT* refusing = role(MP_PORT_TYPE_WFD_GO);
    MP_PORT* secondary = role(MP_PORT_TYPE_SECONDARY_AP);
    MP_PORT* station = role(MP_PORT_TYPE_SECONDARY_STA);
    ASSERT_TRUE(refusing && secondary && station);
    ieee80211_p2p_go* owner = ApOf(refusing)->GroupOwner;
    // Taking the owner object away makes this port refuse. It is put back right after the command,
    // before any check can end the test, because the checks below and the teardown need it.
    ApOf(refusing)->GroupOwner = nullptr;
    const NDIS_STATUS status = command(port_, kSet, c.code, c.payload);
    ApOf(refusing)->GroupOwner = owner;
    EXPECT_EQ(c.status, status);
    const ieee80211_p2p_go_ps* ps = owner_ps(secondary);
    // The secondary access point starts with no absence request and a zero settings field, so
    // anything nonzero shows that the loop reached it.
    const bool changed = ps->num_requests || ps->noa.oppps_ctwindow;
    EXPECT_EQ(c.secondary_ap_reached, changed);
    EXPECT_EQ(0, client_of(station)->noa.num_descriptors);
    EXPECT_EQ(0, client_of(station)->noa.oppps_ctwindow);
    EXPECT_EQ(0, owner_ps(refusing)->noa.oppps_ctwindow + owner_ps(refusing)->num_requests);
}

// The absence loop ends on the secondary access point, whose success replaces the first port's
// refusal. The two power loops visit group owners only, so the refusing port is also the last and
// its failure is the answer.
const LoopCase kLoopCases[] = {
    {"absences: group owners and secondary access points", 0xFFA31015, noa({{1, 10, 20}}), NDIS_STATUS_SUCCESS, true},
    {"opportunistic power save: group owners", 0xFFA31017, words({1}), NDIS_STATUS_FAILURE, false},
    {"CTWindow: group owners", 0xFFA31018, words({10}), NDIS_STATUS_FAILURE, false},
};
INSTANTIATE_TEST_SUITE_P(Table, GroupOwnerLoops, ::testing::ValuesIn(kLoopCases));

TEST_F(RoleCommands, NoLoopSeesTheFirstSlot)
{
    MP_PORT* owner = role(MP_PORT_TYPE_WFD_GO);
    ASSERT_NE(nullptr, owner);
    // Moves the group owner to slot 0, which the loop does not visit. The list is swapped back
    // before the checks so that the teardown finds each port in its own slot.
    std::swap(a_->PortList[0], a_->PortList[1]);
    const NDIS_STATUS status = command(owner, kSet, 0xFFA31018, words({10}));
    std::swap(a_->PortList[0], a_->PortList[1]);
    EXPECT_EQ(kInvalidData, status) << "no group owner in slots 1 to 5";
    EXPECT_EQ(0, owner_ps(owner)->noa.oppps_ctwindow);
}

// A secondary station is not among the types of the absence loop. With no matching port there is
// no answer to pass on, so the command itself reports invalid data and the station's client keeps
// no absence.
TEST_F(RoleCommands, ALoopWithoutItsPortsAnswersInvalidData)
{
    MP_PORT* station = role(MP_PORT_TYPE_SECONDARY_STA);
    ASSERT_NE(nullptr, station);
    EXPECT_EQ(kInvalidData, command(port_, kSet, 0xFFA31015, noa({{1, 10, 20}})));
    EXPECT_EQ(0, client_of(station)->noa.num_descriptors);
}

}  // namespace
}  // namespace ndis_test
