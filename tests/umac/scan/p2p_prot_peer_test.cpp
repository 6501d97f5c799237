// Peer search in the radio's scan table: devices and group owners by their
// P2P device address (ages, both addresses, SSIDs, table order and the
// reference taken), listen frequencies, the desired-peer check of received
// beacons and probe responses, and the protocol's channel-list insert.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/beacon_frames.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kDev[6] = {0x02, 0xD0, 0x00, 0x00, 0x00, 0x01};      // the peer's device address
// Differs from kDev only in its first byte. A group owner sends from this address and names kDev
// inside its P2P element, so the two must not be mixed up in a search.
const uint8_t kGoIf[6] = {0x06, 0xD0, 0x00, 0x00, 0x00, 0x01};     // its interface address as GO
const uint8_t kOther[6] = {0x02, 0xD0, 0x00, 0x00, 0x00, 0x02};

// Works on the scan table and the active filters directly, with no discovery running, so each
// check depends only on what the test has let the radio hear.
class P2pPeer : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        run(100000);   // time stamps far from 0
        create();
    }
    // find_p2p_peer; the entry found (its reference dropped again) or null.
    ieee80211_scan_entry* find(const uint8_t* dev, uint8_t mask, const char* ssid = nullptr)
    {
        p2p_ssid s{};
        if (ssid) {
            s.len = (uint32_t)strlen(ssid);
            memcpy(s.ssid, ssid, s.len);
        }
        // Starts as a non-null value that is never followed, so a search that finds nothing but
        // forgets to write null fails the next check.
        ieee80211_scan_entry* se = (ieee80211_scan_entry*)1;
        ieee80211_scan_p2p_info info{};
        int found = find_p2p_peer(prot, dev, mask, ssid ? &s : nullptr, &se, &info);
        EXPECT_EQ(found != 0, se != nullptr);
        if (se) {
            EXPECT_EQ(1u, info.is_p2p);
            EXPECT_EQ(0, memcmp(dev, info.dev_addr, 6));
            // The search hands the caller a reference. It is dropped at once, so the returned
            // pointer serves for comparison with null and must not be held past a table flush.
            ieee80211_scan_entry_reference_dec(se, __func__, __LINE__);
        }
        return se;
    }
    // A frame from ta heard on freq, as check_for_desired_peers reads it.
    int check(const uint8_t* ta, uint32_t freq)
    {
        // Only the 24-byte management header of a beacon, with the transmitter at offset 10 and no
        // elements. Any SSID that counts in the check must therefore come from the scan table's
        // entry.
        Bytes hdr(24, 0);
        hdr[0] = 0x80;
        memcpy(&hdr[10], ta, 6);
        return check_for_desired_peers(prot, hdr.data(), (uint32_t)hdr.size(), freq);
    }
    // Fills the active filters directly, past the pending stage. Copying whole filters also resets
    // their discovered marks to 0, so a test can call this again for a fresh start.
    void desire(std::vector<p2p_device_filter> filters)
    {
        prot->desired_peer.num = (uint32_t)filters.size();
        for (size_t i = 0; i < filters.size(); i++)
            prot->desired_peer.filters[i] = filters[i];
    }
    // Sets ssid_is_wildcard itself, because no request passes through the record builder here to
    // do it.
    static p2p_device_filter filter(const uint8_t* dev, uint8_t mask, const char* ssid = "DIRECT-")
    {
        p2p_device_filter f{};
        memcpy(f.dev_addr, dev, 6);
        f.bitmask = mask;
        f.grp_ssid.len = (uint32_t)strlen(ssid);
        memcpy(f.grp_ssid.ssid, ssid, f.grp_ssid.len);
        f.ssid_is_wildcard = strcmp(ssid, "DIRECT-") == 0;
        return f;
    }
};

// The group owner's entry was sent from kGoIf, yet its info must give kDev; for a plain device the
// two addresses are the same. The channels heard, 6 and 1, come back as 2437 and 2412 MHz.
TEST_F(P2pPeer, EntriesCarryTheDeviceAddress)
{
    ieee80211_scan_entry* go = hear(true, kGoIf, kDev, "DIRECT-xy", 6);
    ieee80211_scan_entry* dev = hear(false, kDev, kDev, "DIRECT-", 1);
    ASSERT_NE(nullptr, go);
    ASSERT_NE(nullptr, dev);
    ieee80211_scan_p2p_info info{};
    ASSERT_EQ(0, ieee80211_scan_entry_p2p_info(go, &info));
    EXPECT_EQ(1u, info.is_p2p);
    EXPECT_EQ(0, memcmp(kDev, info.dev_addr, 6));
    EXPECT_EQ(2437, info.chan->ic_freq);
    ASSERT_EQ(0, ieee80211_scan_entry_p2p_info(dev, &info));
    EXPECT_EQ(0, memcmp(kDev, info.dev_addr, 6));
    EXPECT_EQ(2412, info.chan->ic_freq);
}

struct AgeRow {
    const char* name;
    bool go;
    const char* ssid;
    // How far the clock is moved after the frame was heard, in milliseconds.
    uint32_t age_ms;
    uint8_t mask;
    bool found;
};

// (The scan table keeps no P2P entry without an SSID, so "DIRECT-" is the
// wildcard an entry can carry.)
TEST_F(P2pPeer, OnlyGroupOwnersExpire)
{
    // The rows for a named group sit on either side of 75000 ms. A device entry with "DIRECT-" is
    // still found after 400000 ms, but one with a real SSID expires like a group owner, so the
    // role alone does not decide.
    const AgeRow rows[] = {
        {"GO heard 74999 ms ago", true, "DIRECT-xy", 74999, 2, true},
        {"GO silent 75001 ms", true, "DIRECT-xy", 75001, 2, false},
        {"device with the wildcard SSID, any age", false, "DIRECT-", 400000, 1, true},
        {"device with a real SSID silent 75001 ms", false, "printer", 75001, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Leaves this row's entry as the only one, otherwise an older row could satisfy the
        // search.
        wlan_scan_table_flush(prot->vap);
        ASSERT_NE(nullptr, hear(r.go, r.go ? kGoIf : kDev, kDev, r.ssid, 6));
        run(r.age_ms);
        EXPECT_EQ(r.found, find(kDev, r.mask) != nullptr);
    }
}

struct MaskRow {
    const char* name;
    bool go;
    // The address the frame is sent from. The device address inside it is kDev in every row.
    const uint8_t* ta;
    const char* entry_ssid;
    uint8_t mask;
    // Null places no condition on the SSID.
    const char* wanted_ssid;
    bool found;
};

TEST_F(P2pPeer, SearchMasks)
{
    // Mask 1 needs an entry whose transmitter is the device address itself, so neither kOther nor
    // the group owner's interface address will do. Mask 2 needs a group owner's entry, and a
    // wanted "DIRECT-" matches any group name, as the row with "DIRECT-xy" shows.
    const MaskRow rows[] = {
        {"device from its own address", false, kDev, "DIRECT-", 1, nullptr, true},
        {"device entry from another address", false, kOther, "DIRECT-", 1, nullptr, false},
        {"device entry searched as GO", false, kDev, "DIRECT-", 2, nullptr, false},
        {"device entry searched as GO, SSID given", false, kDev, "DIRECT-", 2, "DIRECT-", false},
        {"GO without SSID wanted", true, kGoIf, "DIRECT-xy", 2, nullptr, true},
        {"GO with its SSID", true, kGoIf, "DIRECT-xy", 2, "DIRECT-xy", true},
        {"GO with another SSID", true, kGoIf, "DIRECT-xy", 2, "DIRECT-ab", false},
        {"GO with the wildcard as SSID", true, kGoIf, "DIRECT-xy", 2, "DIRECT-", true},
        {"GO searched as device (interface address)", true, kGoIf, "DIRECT-xy", 1, nullptr, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        wlan_scan_table_flush(prot->vap);
        ASSERT_NE(nullptr, hear(r.go, r.ta, kDev, r.entry_ssid, 11));
        EXPECT_EQ(r.found, find(kDev, r.mask, r.wanted_ssid) != nullptr);
    }
}

// Returns 0 so that the iteration goes on. The pointers are stored without a reference and stay
// good only while the entries remain in the table.
static int collect(void* arg, ieee80211_scan_entry* se)
{
    ((std::vector<ieee80211_scan_entry*>*)arg)->push_back(se);
    return 0;
}

// Both entries belong to kDev, so either would match. The order is read from the table itself
// rather than assumed from the order in which the frames were heard.
TEST_F(P2pPeer, FirstMatchInTableOrderIsReferenced)
{
    hear(true, kGoIf, kDev, "DIRECT-xy", 6);
    hear(true, kOther, kDev, "DIRECT-zz", 11);
    std::vector<ieee80211_scan_entry*> order;
    wlan_scan_table_iterate(prot->vap, collect, &order);
    ASSERT_EQ(2u, order.size());
    ieee80211_scan_entry* se = nullptr;
    ieee80211_scan_p2p_info info{};
    // Taken before the search, so that the one reference given to the caller, and its later
    // release, can be measured against it.
    const uint8_t refs = ieee80211_scan_entry_reference_count(order[0]);
    ASSERT_EQ(1, find_p2p_peer(prot, kDev, 2, nullptr, &se, &info));
    EXPECT_EQ(order[0], se);
    EXPECT_EQ(refs + 1, ieee80211_scan_entry_reference_count(se)) << "the caller holds one";
    EXPECT_EQ(se->se_chan, info.chan);
    ieee80211_scan_entry_reference_dec(se, __func__, __LINE__);
    // The frequency of a group owner and of a device.
    uint32_t freq = 0;
    // The length is 9, for "DIRECT-zz". This picks the second group owner, heard on channel 11, so
    // the frequency must be 2462 and not the 2437 of the other entry.
    p2p_ssid zz{9, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'}};
    EXPECT_EQ(1, find_p2p_GO_listen_freq(prot, kDev, &zz, &freq));
    EXPECT_EQ(2462u, freq);
    EXPECT_EQ(0, find_p2p_device_listen_freq(prot, kDev, &freq)) << "no entry from the device address";
    hear(false, kDev, kDev, "DIRECT-", 1);
    EXPECT_EQ(1, find_p2p_device_listen_freq(prot, kDev, &freq));
    EXPECT_EQ(2412u, freq);
    // The frequency look-ups use the same search inside, so they have to release the entry they
    // were given before returning.
    EXPECT_EQ(refs, ieee80211_scan_entry_reference_count(order[0])) << "nothing left referenced";
}

// The search needs memory of its own. If that allocation fails it must report nothing found and
// leave a null entry, not a half-made result.
TEST_F(P2pPeer, NoMemoryForTheSearchFindsNothing)
{
    hear(false, kDev, kDev, "DIRECT-", 1);
    plat::fail_nth_allocation(1);
    ieee80211_scan_entry* se = nullptr;
    EXPECT_EQ(0, find_p2p_peer(prot, kDev, 1, nullptr, &se, nullptr));
    // Injection ends before the closing search, which allocates too. That search succeeds, proving
    // the entry was in the table all along.
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, se);
    EXPECT_NE(nullptr, find(kDev, 1));
}

// A group owner's probe response whose Group Info holds the given client
// descriptors (each a length byte and its body).
struct GroupInfoRow {
    const char* name;
    Bytes group_info;
    // Part of the log line expected from the search; the search's result is null in all rows, so
    // only the log tells them apart.
    const char* logged;   // what the second pass reports
};

// Searching for a device finds no entry of its own, so a second pass looks through the client
// lists of group owners. It only reports what it sees: even a listed device is not returned.
TEST_F(P2pPeer, ASecondPassReportsADeviceListedAsAGroupClient)
{
    const uint8_t kGoDev[6] = {0x02, 0xD0, 0x00, 0x00, 0x00, 0x0A};
    const uint8_t kGoIf2[6] = {0x06, 0xD0, 0x00, 0x00, 0x00, 0x0A};
    // Builds one client descriptor: two addresses, capability and config methods, primary type, no
    // secondary types and a one-letter name. That makes 6 + 6 + 3 + 8 + 1 + 5 = 29 bytes, and the
    // length byte put in front brings it to 30.
    auto client = [](const uint8_t* dev) {
        Bytes d(dev, dev + 6);
        d.insert(d.end(), 6, 0x11);   // interface address
        d.insert(d.end(), {0x00, 0x01, 0x88});
        d.insert(d.end(), kP2pCat7, kP2pCat7 + 8);
        d.push_back(0);
        d.insert(d.end(), {0x10, 0x11, 0x00, 0x01, 'c'});
        d.insert(d.begin(), (uint8_t)d.size());
        return d;
    };
    auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes past_end = client(kDev);
    // The array is 30 bytes long, so the length byte becomes 34 while only 29 bytes follow it. The
    // parser must notice before reading past the attribute.
    past_end[0] = (uint8_t)(past_end.size() + 4);   // a length beyond the attribute
    const GroupInfoRow rows[] = {
        {"listed second", joined(client(kOther), client(kDev)), "is a client of the group owner"},
        {"not listed", client(kOther), "Group Info of"},
        {"a descriptor running past the attribute", past_end, "Group Info malformed"},
        {"a descriptor too short for an address", {0x03, 0x02, 0xD0, 0x00}, "Group Info malformed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        wlan_scan_table_flush(prot->vap);
        BeaconFrame f;
        f.subtype = 0x50;
        memcpy(f.ta, kGoIf2, 6);
        memcpy(f.bssid, kGoIf2, 6);
        f.ssid("DIRECT-go").ie(1, {0x8c, 0x12, 0x98, 0x24}).ie(3, {6});
        Bytes info(kGoDev, kGoDev + 6);
        info.insert(info.end(), {0x01, 0x88});
        info.insert(info.end(), kP2pCat7, kP2pCat7 + 8);
        info.push_back(0);
        info.insert(info.end(), {0x10, 0x11, 0x00, 0x02, 'g', 'o'});
        // Attribute lengths are 16 bits with the low byte first. The high byte is a fixed 0, so an
        // attribute built here must stay below 256 bytes.
        Bytes body = {0x0D, (uint8_t)info.size(), 0};
        body.insert(body.end(), info.begin(), info.end());
        body.insert(body.end(), {0x0E, (uint8_t)r.group_info.size(), 0});
        body.insert(body.end(), r.group_info.begin(), r.group_info.end());
        // The element's length byte covers the OUI, the type and both attributes. With two clients
        // that is 4 + 26 + 63 = 93, well within one byte.
        Bytes ie = {0xDD, (uint8_t)(4 + body.size()), 0x50, 0x6F, 0x9A, 0x09};
        ie.insert(ie.end(), body.begin(), body.end());
        f.raw({});
        f.ies.insert(f.ies.end(), ie.begin(), ie.end());
        tune(6);
        frames_.push_back(f.bytes());
        ASSERT_NE(nullptr, ieee80211_scan_table_update(prot->vap, frames_.back().data(),
                                                       (uint32_t)frames_.back().size(), 0x50, 40));
        // Empties the log, so that a matching line must come from this search and not from an
        // earlier row.
        fake().debug_lines.clear();
        EXPECT_EQ(nullptr, find(kDev, 1)) << "a client is reached through its group owner, not found itself";
        bool seen = false;
        for (const auto& l : fake().debug_lines)
            seen = seen || l.find(r.logged) != std::string::npos;
        EXPECT_TRUE(seen) << r.logged;
    }
    // The last row's frame is still in the table. Its broken client list does not keep the group
    // owner from being found by its own device address.
    EXPECT_NE(nullptr, find(kGoDev, 2)) << "the group owner itself is found in the first pass";
}

// check returns 1 only when a frame newly meets a filter and none is left open. The repeated frame
// from kDev returns 0, because its filter is already marked and kOther is still missing.
TEST_F(P2pPeer, TwoDesiredDevicesCompleteOnlyWithTheSecond)
{
    desire({filter(kDev, 1), filter(kOther, 1)});
    EXPECT_EQ(0, check(kDev, 2412)) << "first discovered, second not yet";
    EXPECT_EQ(1u, prot->desired_peer.filters[0].discovered);
    EXPECT_EQ(0, check(kDev, 2412)) << "already discovered";
    EXPECT_EQ(1, check(kOther, 2437));
    EXPECT_EQ(1u, prot->desired_peer.filters[1].discovered);
    desire({filter(kDev, 1)});
    EXPECT_EQ(0, check(kOther, 2412));
    EXPECT_EQ(1, check(kDev, 2412));
}

struct GoRow {
    const char* name;
    uint32_t freq;
    const char* filter_ssid;
    // The transmitter of the frame being checked, as opposed to the one whose entry is in the
    // table.
    const uint8_t* from;
    int result;
};

// The frame must come from the entry's transmitter and on the entry's frequency. Heard on channel
// 6, the group owner counts at 2437 but not at 2412, and the filter's SSID is compared with the
// entry.
TEST_F(P2pPeer, ADesiredGroupOwnerOnlyFromAFrameOnItsEntrysFrequency)
{
    hear(true, kGoIf, kDev, "DIRECT-xy", 6);
    const GoRow rows[] = {
        {"same frequency, same SSID", 2437, "DIRECT-xy", kGoIf, 1},
        {"same frequency, wildcard", 2437, "DIRECT-", kGoIf, 1},
        {"another frequency", 2412, "DIRECT-xy", kGoIf, 0},
        {"another SSID", 2437, "DIRECT-ab", kGoIf, 0},
        {"from another transmitter", 2437, "DIRECT-xy", kOther, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Set anew for each row, or a filter marked as discovered in an earlier row would spoil
        // the result.
        desire({filter(kDev, 2, r.filter_ssid)});
        EXPECT_EQ(r.result, check(r.from, r.freq));
    }
    // A device-only filter is not met by the group owner's frames.
    desire({filter(kDev, 1)});
    EXPECT_EQ(0, check(kGoIf, 2437));
}

// Clearing drops the pending filters and sets pend_update, leaving the active ones for the receive
// path to take down. With nothing pending it must not raise the mark again.
TEST_F(P2pPeer, ClearingMarksTheFiltersForTheReceivePath)
{
    prot->desired_peer.pend_valid = 1;
    prot->desired_peer.active = 1;
    clear_desired_peer(prot);
    EXPECT_EQ(0u, prot->desired_peer.pend_valid);
    EXPECT_EQ(1, prot->desired_peer.pend_update);
    // Stands in for the receive path, which resets the mark when it commits.
    prot->desired_peer.pend_update = 0;
    clear_desired_peer(prot);
    EXPECT_EQ(0, prot->desired_peer.pend_update) << "nothing pending: nothing to clear";
}

// Despite its name the function also inserts: 0 means the channel was added, 1 that it was already
// there and -1 that there is no room. Channels are kept in ascending order whatever order they
// arrive in.
TEST_F(P2pPeer, ChannelListInsertKeepsClassesSorted)
{
    p2p_chan_list l{};
    EXPECT_EQ(0, p2p_prot_chan_list_contains(&l, 81, 11));
    EXPECT_EQ(0, p2p_prot_chan_list_contains(&l, 81, 1));
    EXPECT_EQ(0, p2p_prot_chan_list_contains(&l, 81, 6));
    EXPECT_EQ(1, p2p_prot_chan_list_contains(&l, 81, 6));
    EXPECT_EQ(0, p2p_prot_chan_list_contains(&l, 115, 36));
    ASSERT_EQ(2u, l.num_classes);
    // Four calls were made for class 81, but the repeated channel 6 is stored once.
    EXPECT_EQ(3, l.classes[0].num_channels);
    EXPECT_EQ(Bytes({1, 6, 11}), Bytes(l.classes[0].channel, l.classes[0].channel + 3));
    // A full class.
    p2p_chan_list full{};
    // Fills the class with the even numbers 100 to 138. Channel 101 is then refused for lack of
    // room, while 120, already held, still gives 1. The loop at the end shows that the refusal
    // moved nothing.
    for (uint8_t c = 0; c < 20; c++)
        ASSERT_EQ(0, p2p_prot_chan_list_contains(&full, 124, (uint8_t)(100 + 2 * c)));
    EXPECT_EQ(-1, p2p_prot_chan_list_contains(&full, 124, 101));
    EXPECT_EQ(1, p2p_prot_chan_list_contains(&full, 124, 120));
    EXPECT_EQ(20, full.classes[0].num_channels);
    for (uint8_t c = 0; c < 20; c++)
        EXPECT_EQ(100 + 2 * c, full.classes[0].channel[c]);
    // An eleventh class.
    p2p_chan_list ten{};
    // Classes 110 to 119 use up all ten places, so class 125 is refused as a whole, although a
    // class already held can still take channel 40.
    for (uint8_t k = 0; k < 10; k++)
        ASSERT_EQ(0, p2p_prot_chan_list_contains(&ten, (uint8_t)(110 + k), 36));
    EXPECT_EQ(-1, p2p_prot_chan_list_contains(&ten, 125, 149));
    EXPECT_EQ(0, p2p_prot_chan_list_contains(&ten, 110, 40)) << "a held class still takes channels";
    EXPECT_EQ(10u, ten.num_classes);
}

TEST_F(P2pPeer, StartedMark)
{
    // A null vap is tolerated by both calls: setting does nothing and the query answers 0.
    ieee80211_vap_set_started(nullptr);
    EXPECT_EQ(0, ieee80211_vap_started(nullptr));
    ieee80211_vap_clear_started(prot->vap);
    EXPECT_EQ(0, ieee80211_vap_started(prot->vap));
    ieee80211_vap_set_started(prot->vap);
    EXPECT_EQ(1, ieee80211_vap_started(prot->vap));
}

}  // namespace
}  // namespace umac_test
