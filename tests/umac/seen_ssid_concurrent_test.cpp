// The vap's SSID table written by the beacon receive path (an interrupt's
// deferred routine) while the NDIS layer looks entries up from a PASSIVE
// thread: a lookup never sees an entry half written. The stress mode
// interleaves them on two processors; ThreadSanitizer reports what the
// table's lock does not order.
#include <cstdio>
#include <cstring>

#include "tests/fakes/fake_frame.h"
#include "tests/support/concurrent.h"
#include "tests/umac/beacon_frames.h"
#include "umac/frame/ieee80211_mgmt_input.h"

namespace umac_test {
namespace {

constexpr int kRounds = 60;

class SeenSsidConcurrent : public BeaconRxTest {};

TEST_F(SeenSsidConcurrent, LookupsWhileBeaconsUpdateTheTableSeeWholeEntries)
{
    ieee80211_node* bss = give_bss_node(vap);
    int found = 0;
    kel_test::ConcurrentSteps steps;
    steps.interrupt_dpc = [&](int round) {
        char ssid[8];
        snprintf(ssid, sizeof(ssid), "net%d", round % 4);
        kel_fake::TestFrame b(BeaconFrame::basic(ssid).bytes(), 0, 0);
        ieee80211_rx_status rs{};
        // One value on every chain: a torn entry shows as two.
        for (int c = 0; c < 3; c++)
            rs.rs_rssictl[c] = (int8_t)(round & 0x7F);
        ieee80211_recv_mgmt(bss, &b.buf, 0x80, &rs);
    };
    steps.passive = [&](int) {
        uint8_t key[32] = {};
        memcpy(key, "net1", 4);
        uint8_t rssi[3] = {};
        uint32_t word = 0;
        if (wlan_vap_seen_ssid_lookup(vap, key, rssi, &word)) {
            found++;
            EXPECT_EQ(rssi[0], rssi[1]);
            EXPECT_EQ(rssi[0], rssi[2]);
        }
    };
    kel_test::run_concurrently(steps, kRounds);
    uint8_t key[32] = {};
    memcpy(key, "net1", 4);
    uint8_t rssi[3] = {};
    uint32_t word = 0;
    ASSERT_EQ(1, wlan_vap_seen_ssid_lookup(vap, key, rssi, &word));
    EXPECT_EQ(rssi[0], rssi[2]);
}

}  // namespace
}  // namespace umac_test
