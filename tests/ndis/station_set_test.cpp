// The station configuration set handlers in front of the station's
// configuration unit: short buffers and their needed sizes, the record
// checks, what each forwards to and the few that act themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/ndis/bss_frames.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_station.h"
#include "ndis/p2p/p2p_client_port.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace ndis_test {
namespace {

// Feeds set handlers of a station port with short, malformed and valid records, and checks the
// status, the bytes read or needed, and the effect on the station's configuration. A table covers
// the rule shared by the handlers: a short buffer reports its needed size and changes nothing.
// Separate tests then cover list and offset checks, port state and port type, scan policy
// switches, and the queries that read the values back. Handlers are called directly with a raw
// byte buffer, and tests move the port's state or type by hand, restoring it when done.
typedef NDIS_STATUS (*SetHandler)(MP_PORT*, PVOID, ULONG, PULONG, PULONG);

struct ShortCase {
    const char* name;
    SetHandler handler;
    ULONG length;          // shorter than the handler takes
    NDIS_STATUS status;
    // The figure differs from the seed of 9 in each row, so an untouched count is noticed.
    ULONG needed;
    ULONG full;            // a length the handler takes (with a valid header)
    NDIS_STATUS taken;     // its answer then (the header bytes are the value where one is read)
};

// One run per handler; the table sits beside the status constants it uses.
class StationSets : public OidTest, public ::testing::WithParamInterface<ShortCase> {};

// Calls the handler twice on one buffer, first too short and then long enough, so that both
// answers come from the same bytes.
TEST_P(StationSets, ShortBuffersAndForwarding)
{
    const ShortCase& c = GetParam();
    std::vector<uint8_t> b(64, 0);
    // One object header serves all rows. Handlers that take a plain number read the same bytes as
    // 0x00280180, which is why the automatic configuration and two private handlers answer invalid
    // data at full length.
    b[0] = 0x80, b[1] = 1, b[2] = 40;
    ULONG read = 9, needed = 9;
    // A copy of the whole configuration, compared after the short call so that a change to any
    // field is noticed, not just the handler's own.
    const STA_CONFIG before = StaOf(port_)->Config;
    EXPECT_EQ(c.status, c.handler(port_, b.data(), c.length, &read, &needed)) << c.name;
    EXPECT_EQ(c.needed, needed) << c.name;
    EXPECT_EQ(0, std::memcmp(&before, &StaOf(port_)->Config, sizeof before)) << c.name << ": nothing changed";
    b[4] = b[8] = 1;   // one entry where a list is asked for
    EXPECT_EQ(c.taken, c.handler(port_, b.data(), c.full, &read, &needed)) << c.name;
}

// Overflow, wrong length and invalid data.
constexpr NDIS_STATUS kOv = (NDIS_STATUS)0x80000005, kLen = (NDIS_STATUS)0xC0010014, kData = (NDIS_STATUS)0xC0010015;
// Short buffers are not refused alike: private 40 and the private mode give the length status,
// private 60 and the other rows the overflow status. For the lists the needed size includes one
// entry, as in 12 + 28 = 40 for the PMKID list.
INSTANTIATE_TEST_SUITE_P(
    Table, StationSets,
    ::testing::Values(ShortCase{"auto config", MpSetAutoConfig, 3, kOv, 4, 4, kData},
                      ShortCase{"excluded MACs", MpSetExcludedMacList, 19, kOv, 20, 20, 0},
                      ShortCase{"unicast use group", MpSetUnicastUseGroup, 0, kOv, 1, 1, 0},
                      ShortCase{"media streaming", MpSetMediaStreaming, 0, kOv, 1, 1, 0},
                      ShortCase{"IBSS parameters", MpSetIbssParams, 15, kOv, 16, 16, 0},
                      ShortCase{"safe mode", MpSetSafeMode, 0, kOv, 1, 1, 0},
                      ShortCase{"safe mode HT", MpSetSafeModeHt, 0, kOv, 1, 1, 0},
                      ShortCase{"hidden network", MpSetHiddenNetwork, 0, kOv, 1, 1, 0},
                      ShortCase{"association parameters", MpSetAssociationParams, 19, kOv, 20, 20, 0},
                      ShortCase{"PMKID list", MpSetPmkidList, 39, kOv, 40, 40, 0},
                      ShortCase{"private mode", MpSetStaPrivateMode, 3, kLen, 4, 4, kData},
                      ShortCase{"private 40", MpSetStaPrivate40, 7, kLen, 8, 8, kData},
                      ShortCase{"private 60", MpSetStaPrivate60, 11, kOv, 12, 12, 0}));

TEST_F(OidTest, ListsAndRecordsCheckTheirSizes)
{
    std::vector<uint8_t> b(64, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 16;
    ULONG read = 0, needed = 0;
    // IBSS elements past the buffer (offset + length without 32-bit wrap).
    const uint32_t offset = 0xFFFFFFF0, length = 0x20;
    // 0xFFFFFFF0 + 0x20 is 0x100000010; cut to 32 bits it would be 0x10 and seem to fit in 64
    // bytes. The true sum does not fit the needed count either, so that is reported as the largest
    // 32-bit value.
    std::memcpy(&b[8], &offset, 4);
    std::memcpy(&b[12], &length, 4);
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpSetIbssParams(port_, b.data(), 64, &read, &needed));
    EXPECT_EQ(0xFFFFFFFFu, needed);
    // A PMKID list needs an entry, and room for all it claims.
    b.assign(64, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 40;
    // The header is valid and the length is enough, but the list claims no entries, which is
    // invalid data and not a short buffer.
    EXPECT_EQ((NDIS_STATUS)0xC0010015, MpSetPmkidList(port_, b.data(), 40, &read, &needed));
    // Two entries need 12 + 2 x 28 = 68 bytes, but 40 are given.
    b[4] = 2;
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpSetPmkidList(port_, b.data(), 40, &read, &needed));
    EXPECT_EQ(68u, needed);
    // A wrong object type stops the call before anything is stored, as the count checked after it
    // shows.
    b[0] = 0x81;
    EXPECT_EQ((NDIS_STATUS)0xC0010015, MpSetExcludedMacList(port_, b.data(), 40, &read, &needed)) << "header type";
    EXPECT_EQ(0u, StaOf(port_)->Config.ExcludedMacCount);
}

TEST_F(OidTest, AssociationParametersReadTheirLengthOr14)
{
    std::vector<uint8_t> b(40, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20;
    ULONG read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetAssociationParams(port_, b.data(), 40, &read, &needed));
    EXPECT_EQ(40u, read);
    // The two words add up to 50, beyond the 40 bytes given. The call then fails for lack of
    // resources and reports 14 bytes read instead of the buffer's length.
    b[12] = 30, b[16] = 20;   // elements past the buffer
    EXPECT_EQ((NDIS_STATUS)0xC000009A, MpSetAssociationParams(port_, b.data(), 40, &read, &needed));
    EXPECT_EQ(14u, read);
    // The bad elements are still in the buffer, yet the answer is now the invalid device state:
    // the port's state is checked before the record's contents.
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ((NDIS_STATUS)0xC0000184, MpSetAssociationParams(port_, b.data(), 40, &read, &needed));
    EXPECT_EQ((NDIS_STATUS)0xC0000184, MpSetHiddenNetwork(port_, b.data(), 1, &read, &needed));
    port_->PortState = MP_PORT_STATE_INIT;
}

TEST_F(OidTest, PrivateStationSwitchesSetTheScanPolicyAndDisconnect)
{
    UCHAR on = 1, off = 0;
    ULONG value = 7, read = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetStaPrivate102(port_, &on, 1, &read, &needed));
    // The switch also steers the adapter's scan policy: 0 while the hold is on, 2 once it is
    // released.
    EXPECT_EQ(0u, a_->ModeField) << "no scans while the hold is on";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetStaPrivate102(port_, &off, 1, &read, &needed));
    EXPECT_EQ(2u, a_->ModeField);
    const MP_PORT_TYPE type = port_->PortType;
    // The handler still answers success on an access point port although the hold is refused, so
    // the unchanged policy is the one sign of the refusal.
    port_->PortType = MP_PORT_TYPE_AP;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetStaPrivate102(port_, &on, 1, &read, &needed));
    EXPECT_EQ(2u, a_->ModeField) << "a refused hold (not on an access point) leaves the policy";
    port_->PortType = type;
    // This one stores the caller's word in the same field as it is, which is why 7 comes back.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetStaPrivate47(port_, &value, 4, &read, &needed));
    EXPECT_EQ(7u, a_->ModeField);
    EXPECT_EQ((NDIS_STATUS)0xC0000184, MpSetStaPrivate103(port_, &on, 1, &read, &needed))
        << "the disconnect it runs refuses a port in INIT";
    // The length is checked before the disconnect is tried, so an empty buffer gets the length
    // status and not the state refusal above.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpSetStaPrivate103(port_, &on, 0, &read, &needed));
    EXPECT_EQ(1u, needed);
}

TEST_F(OidTest, FlushAndMediaStreamingGoByPortType)
{
    ULONG read = 0, needed = 0;
    UCHAR on = 1;
    // Puts one entry into the scan table first; without it an empty table after the flush would
    // prove nothing.
    ASSERT_NE(nullptr, hear(port_->Vap, Beacon{}, 30));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpFlushBssList(port_, nullptr, 0, &read, &needed));
    int left = 0;
    // The callback counts entries through its context pointer and returns 0 each time; a count of
    // 0 means the table is empty.
    wlan_scan_table_iterate(port_->Vap, [](void* c, ieee80211_scan_entry*) { return ++*(int*)c, 0; }, &left);
    EXPECT_EQ(0, left) << "the station's scan table flushed";
    MP_PORT* client = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, new_port(MP_PORT_TYPE_WFD_CLIENT, &client));
    client->PortType = MP_PORT_TYPE_WFD_CLIENT;
    // The client port has its own vap, so its table is filled and checked separately from the
    // station's.
    ASSERT_NE(nullptr, hear(client->Vap, Beacon{}, 30));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpFlushBssList(client, nullptr, 0, &read, &needed));
    left = 0;
    wlan_scan_table_iterate(client->Vap, [](void* c, ieee80211_scan_entry*) { return ++*(int*)c, 0; }, &left);
    EXPECT_EQ(0, left) << "the client's scan table flushed";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpSetMediaStreaming(client, &on, 1, &read, &needed));
    EXPECT_EQ(1, P2pClientOf(client)->MediaStreaming) << "the client's media streaming";
    // A type with no flush of its own is an invalid parameter. The real type is put back before
    // the port is dropped.
    client->PortType = 42;
    EXPECT_EQ((NDIS_STATUS)0xC000000D, MpFlushBssList(client, nullptr, 0, &read, &needed));
    client->PortType = MP_PORT_TYPE_WFD_CLIENT;
    drop_port(client);
}

// The station's values come back with their sizes; the preset needed sizes
// stay whatever the outcome.
TEST_F(OidTest, StationValueQueries)
{
    std::vector<uint8_t> b(64, 0);
    ULONG written = 9, needed = 9;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryAutoConfig(port_, b.data(), 4, &written, &needed));
    EXPECT_EQ(3u, Dot11U32(b.data(), 0));
    EXPECT_EQ(4u, needed) << "preset";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryUnreachableThreshold(port_, b.data(), 4, &written, &needed));
    EXPECT_EQ(3000u, Dot11U32(b.data(), 0)) << "the default";
    EXPECT_EQ(4u, needed) << "preset";
    // Written directly into the configuration, which shows that the query reports the stored
    // value.
    StaOf(port_)->Config.PowerSaveMode = 16;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryPowerMgmtRequest(port_, b.data(), 4, &written, &needed));
    EXPECT_EQ(4u, written);
    EXPECT_EQ(16u, Dot11U32(b.data(), 0));
    StaOf(port_)->Config.MediaStreaming = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryMediaStreaming(port_, b.data(), 1, &written, &needed));
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryHiddenNetwork(port_, b.data(), 0, &written, &needed));
    EXPECT_EQ(1u, needed);
    // The handler claims 4 bytes written but fills in none, so the pattern must survive.
    b.assign(64, 0x5A);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryAvailableChannels(port_, b.data(), 4, &written, &needed));
    EXPECT_EQ(4u, written);
    EXPECT_EQ(0x5A, b[0]) << "the caller's bytes as they were";

    // Lists: header and counts, bytes from the entries.
    ULONG read = 0;
    b.assign(64, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 20, b[4] = b[8] = 2;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpSetExcludedMacList(port_, b.data(), 24, &read, &needed));
    b.assign(64, 0);
    b[0] = 0x80, b[1] = 1, b[2] = 40, b[4] = b[8] = 2;
    b[12] = b[40] = 2;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpSetPmkidList(port_, b.data(), 68, &read, &needed));
    b.assign(64, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryExcludedMacList(port_, b.data(), 64, &written, &needed));
    EXPECT_EQ(20, b[2]);
    EXPECT_EQ(24u, written) << "12 + 2 x 6";
    // The 64 bytes could hold the head and one 28-byte entry, but just the 12-byte head with its
    // counts is written when the list does not fit whole.
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryPmkidList(port_, b.data(), 64, &written, &needed));
    EXPECT_EQ(12u, written);
    EXPECT_EQ(68u, needed) << "12 + 2 x 28";
    EXPECT_EQ(40, b[2]);

    // The private station switches: 0 or 1 only.
    UCHAR two = 2, one = 1;
    const UCHAR background = StaOf(port_)->Config.BackgroundScan;
    // Despite their names these two handlers take a value from the buffer and store it; 2 is
    // refused and leaves the stored flag alone.
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, MpQueryStaFlagFirst(port_, &two, 1, &written, &needed));
    EXPECT_EQ(background, StaOf(port_)->Config.BackgroundScan);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryStaFlagSecond(port_, &one, 1, &written, &needed));
    EXPECT_EQ(1, StaOf(port_)->Config.ExternalScanWithOthers);
    b.assign(64, 0x5A);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryStaPrivatePair(port_, b.data(), 8, &written, &needed));
    EXPECT_EQ(0u, Dot11U32(b.data(), 0));
    EXPECT_EQ(0u, Dot11U32(b.data(), 4)) << "the station answers two zeros";
    EXPECT_EQ(8u, needed);
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpQueryStaPrivateWord(port_, b.data(), 3, &written, &needed));
    EXPECT_EQ(4u, needed);
}

TEST_F(OidTest, AssociationInfoReportsWhatItWroteNeverPastTheBuffer)
{
    // 16 + 656 + 100 = 772 bytes, chosen so that a third entry would start inside the buffer and
    // run past its end.
    std::vector<uint8_t> b(16 + 328 * 2 + 100, 0);   // two entries and part of a third
    ULONG written = 9, needed = 9;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryAssociationInfo(port_, b.data(), (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(16u, written) << "no association";
    EXPECT_EQ(16u, needed);
    EXPECT_EQ(0x80, b[0]);
    // The header's size is 344, the 16-byte head plus one 328-byte entry, even when no entry
    // follows.
    EXPECT_EQ(344u, (ULONG)(b[2] | b[3] << 8));
    const uint8_t kBssid[6] = {0x02, 0x1B, 0, 0, 0, 0xB5};
    // The ad hoc network's entries: its three joined peers (a peer not
    // joined and the BSS node are no entries).
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INDEPENDENT;
    const uint32_t mode = port_->Vap->iv_opmode;
    // Forced on the vap together with the ad hoc type in the configuration, so that peers are
    // listed without a network being started.
    port_->Vap->iv_opmode = IEEE80211_M_IBSS;
    std::vector<ieee80211_node*> peers;
    for (uint8_t i = 1; i <= 4; i++) {
        const uint8_t mac[6] = {0x02, 0x1B, 0, 0, 0, i};
        ieee80211_node* ni = ieee80211_alloc_node(&((ieee80211_radio*)port_->DeviceHandle)->ic_sta, port_->Vap, mac);
        ASSERT_NE(nullptr, ni);
        // The fourth peer stays outside the network; counting it would make the total 4 instead of
        // 3.
        ni->ni_ibss_state = i <= 3 ? IEEE80211_IBSS_JOINED : IEEE80211_IBSS_NOT_JOINED;
        ni->ni_capinfo = 0x0022;
        std::memcpy(ni->ni_bssid, kBssid, 6);
        peers.push_back(ni);
    }
    // Two whole entries fit, giving 16 + 656 = 672 bytes written, and three would need 16 + 984 =
    // 1000.
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryAssociationInfo(port_, b.data(), (ULONG)b.size(), &written, &needed));
    EXPECT_EQ(16u + 328 * 2, written) << "the two entries written, not the three available";
    EXPECT_EQ(16u + 328 * 3, needed);
    EXPECT_EQ(2u, Dot11U32(b.data(), 4));
    EXPECT_EQ(3u, Dot11U32(b.data(), 8)) << "every peer counted";
    for (int e = 0; e < 2; e++) {
        const uint8_t* entry = b.data() + 16 + 328 * e;
        EXPECT_EQ(0x02, entry[0]);
        EXPECT_EQ(0x1B, entry[1]);
        EXPECT_EQ(0, std::memcmp(entry + 6, kBssid, 6)) << "the BSSID";
        EXPECT_EQ(0x0022, entry[12] | entry[13] << 8) << "the capability";
        EXPECT_EQ(3, entry[14] | entry[15] << 8) << "the listen interval";
        EXPECT_EQ(3u, Dot11U32(entry, 276)) << "associated";
        EXPECT_EQ(0u, Dot11U32(entry, 16)) << "the rest zero";
    }
    // One byte below the head and one entry: the needed size is then that minimum of 344, not the
    // 1000 bytes for the three peers.
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryAssociationInfo(port_, b.data(), 343, &written, &needed));
    EXPECT_EQ(344u, needed);
    // Each peer leaves the network while the test still holds the reference from its allocation,
    // which is dropped after that.
    for (ieee80211_node* ni : peers) {
        ieee80211_sta_leave(ni);
        ieee80211_node_unref(ni);
    }
    port_->Vap->iv_opmode = mode;
    StaOf(port_)->Config.DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryPeerInfo(port_, b.data(), 16, &written, &needed));
    EXPECT_EQ(16u, needed) << "no peer of a station's vap";
}

TEST_F(OidTest, ActivePhyListOnlyInOp)
{
    std::vector<uint8_t> b(64, 0);
    ULONG written = 9, needed = 9;
    EXPECT_EQ((NDIS_STATUS)0xC0000184, MpQueryActivePhyList(port_, b.data(), 64, &written, &needed));
    EXPECT_EQ(0u, b[8]) << "nothing written";
    // The state is set by hand; the list has one id, 12 + 4 = 16 bytes, so the later call with 15
    // is short by a single byte.
    port_->PortState = MP_PORT_STATE_OP;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpQueryActivePhyList(port_, b.data(), 64, &written, &needed));
    EXPECT_EQ(16u, written) << "12 + one PHY id";
    EXPECT_EQ(1u, Dot11U32(b.data(), 8));
    EXPECT_EQ(16, b[2]);
    EXPECT_EQ((NDIS_STATUS)0x80000005, MpQueryActivePhyList(port_, b.data(), 15, &written, &needed));
    EXPECT_EQ(16u, needed);
    port_->PortState = MP_PORT_STATE_INIT;
}

}  // namespace
}  // namespace ndis_test
