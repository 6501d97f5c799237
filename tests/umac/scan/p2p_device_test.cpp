// The P2P device on the real scanner: creation (with every step failing in
// turn), the one callback, device types, Wi-Fi Direct at the radio level;
// listen and set-channel requests (queueing, replacing, refusing, cancel and
// stop) with their CHAN_START and CHAN_END; the management input filter
// (probe requests answered or not, action-frame retransmissions dropped,
// a group owner's beacon and probe response entering the scan table).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_p2p_events.h"
#include "tests/umac/beacon_frames.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/radio/ieee80211_device_param.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;
using kel_fake::P2pEvents;

const uint8_t kPeer[6] = {0x02, 0x77, 0, 0, 0, 1};
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Eight bytes in the WPS layout: a big-endian category (7), the OUI with its type, and a
// big-endian sub-category (1). Byte 1 is therefore the category's low byte, which the tests change
// to make other types.
const uint8_t kCat7[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

// Holds one device and the recorder of its events. The device is not made in SetUp, so a test can
// call create() with or without parameters, or call wlan_p2p_create itself; dev stays null in
// tests that keep no device, and TearDown then skips it.
class P2pDevice : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        enable_debug(IEEE80211_MSG_P2P);
        // Reads the channel straight from ic_curchan, so a test decides what the device sees by
        // calling tune() or by setting the pointer to null. Without a real channel the result is
        // null and freq and flags are left unwritten.
        ic()->ic_get_current_channel = [](ieee80211_radio* r, uint16_t* freq, uint32_t* flags) -> ieee80211_chan* {
            ieee80211_chan* c = r->ic_curchan;
            if (!ieee80211_chan_is_real(c))
                return nullptr;
            *freq = c->ic_freq;
            *flags = c->ic_flags;
            return c;
        };
    }
    void TearDown() override
    {
        // The stop comes first, while the device still exists, and the handler is taken off before
        // the delete, so nothing later can reach rec through the device.
        if (dev) {
            wlan_p2p_stop(dev, IEEE80211_SCAN_CANCEL_SYNC);
            wlan_p2p_register_event_handlers(dev, nullptr, nullptr);
            wlan_p2p_delete(dev);
            dev = nullptr;
        }
        // Gives work still queued on the simulated clock time to run before the scan fixture is
        // taken down.
        run(1000);
        ScanTest::TearDown();
    }
    void create(const ieee80211_p2p_create_params* params = nullptr)
    {
        dev = wlan_p2p_create(ic(), params);
        ASSERT_NE(nullptr, dev);
        ASSERT_EQ(0, wlan_p2p_register_event_handlers(dev, &rec, P2pEvents::handler));
    }
    // The radio on the channel of the frequency (as the scanner leaves it).
    void tune(uint32_t freq)
    {
        ieee80211_chan* c = nullptr;
        for (int i = 0; i < ic()->ic_nchans && !c; i++)
            if (ic()->ic_channels[i].ic_freq == freq)
                c = &ic()->ic_channels[i];
        ASSERT_NE(nullptr, c);
        ic()->ic_curchan = c;
    }
    // A management frame to da from the peer: header then body.
    static Bytes mgmt(uint8_t fc0, const uint8_t* da, const Bytes& body, bool retry = false, uint16_t seq = 0x120)
    {
        // The usual 24-byte management header: frame control, a zero duration, then receiver,
        // sender and BSSID. 0x08 in the second byte is the Retry bit.
        Bytes f = {fc0, (uint8_t)(retry ? 0x08 : 0), 0, 0};
        f.insert(f.end(), da, da + 6);
        f.insert(f.end(), kPeer, kPeer + 6);
        f.insert(f.end(), da, da + 6);
        // The sequence control field goes out low byte first. The value is the whole field, with
        // the fragment number in the low four bits, so 0x120 is sequence number 0x12, fragment 0.
        f.push_back((uint8_t)seq);
        f.push_back((uint8_t)(seq >> 8));
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // The wbuf only points at the caller's bytes, so the frame must live through the call. The
    // result is the filter's own: 1 when the frame is consumed, 0 when it goes on to normal
    // processing. The subtype is the high half of the first byte, such as 0x40 for a probe request
    // or 0xD0 for an action frame.
    int input(Bytes& frame)
    {
        wbuf b{};
        b.data = frame.data();
        b.pktlen = (uint16_t)frame.size();
        ieee80211_rx_status rs{};
        rs.rs_rssi = 40;
        const uint32_t subtype = frame[0] & 0xF0;
        return ieee80211_p2p_input_filter_mgmt(dev->vap->iv_bss, &b, subtype, &rs);
    }
    // Counts the sent management frames whose first byte is 0x50, a probe response. The count runs
    // over the whole test, so tests with several rounds compare it with the value taken before a
    // round.
    size_t probe_responses() const
    {
        size_t n = 0;
        for (const auto& f : radio_->mgt_frames)
            n += !f.bytes.empty() && f.bytes[0] == 0x50;
        return n;
    }
    ieee80211_p2p_device* dev = nullptr;
    P2pEvents rec;
};

// While a callback is registered a different function is refused, but the same function may come
// back with a new argument, and a null function frees the place. The counter b shows the path: 1
// after cb_a is given &b, 2 after cb_b takes over, and still 2 once nothing is registered.
TEST_F(P2pDevice, OneCallbackAtATime)
{
    dev = wlan_p2p_create(ic(), nullptr);
    ASSERT_NE(nullptr, dev);
    int a = 0, b = 0;
    auto cb_a = [](void* arg, const ieee80211_p2p_event*) { ++*(int*)arg; };
    auto cb_b = [](void* arg, const ieee80211_p2p_event*) { ++*(int*)arg; };
    ASSERT_EQ(0, wlan_p2p_register_event_handlers(dev, &a, cb_a));
    EXPECT_EQ((int)0xC000000D, wlan_p2p_register_event_handlers(dev, &b, cb_b));
    ieee80211_p2p_event ev{};
    ieee80211_p2p_deliver_event(dev, &ev);
    EXPECT_EQ(1, a) << "A kept";
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, wlan_p2p_register_event_handlers(dev, &b, cb_a)) << "the same callback, a new argument";
    ieee80211_p2p_deliver_event(dev, &ev);
    EXPECT_EQ(1, b);
    EXPECT_EQ(0, wlan_p2p_register_event_handlers(dev, nullptr, nullptr));
    EXPECT_EQ(0, wlan_p2p_register_event_handlers(dev, &b, cb_b));
    ieee80211_p2p_deliver_event(dev, &ev);
    EXPECT_EQ(2, b);
    wlan_p2p_register_event_handlers(dev, nullptr, nullptr);
    ieee80211_p2p_deliver_event(dev, &ev);
    EXPECT_EQ(2, b) << "no callback, nothing delivered";
}

TEST_F(P2pDevice, CreationParameters)
{
    ieee80211_p2p_create_params p{};
    memcpy(p.pri_dev_type, kCat7, 8);
    for (int i = 0; i < P2P_MAX_SEC_DEV_TYPES; i++) {
        memcpy(p.sec_dev_types[i], kCat7, 8);
        // Each type gets its own category, 1 to 5, so finding 5 in the last entry shows that the
        // whole list was copied in order.
        p.sec_dev_types[i][1] = (uint8_t)(i + 1);
    }
    memset(p.name, 'n', sizeof(p.name));   // 32 bytes, no terminator
    create(&p);
    EXPECT_EQ(5u, dev->num_sec_dev_types) << "the name is not read as a sixth type";
    EXPECT_EQ(5, dev->sec_dev_types[4][1]);
    // The name field holds 32 bytes with its terminator, so an unterminated 32-byte name keeps its
    // first 31 characters.
    EXPECT_EQ(std::string(31, 'n'), std::string(dev->name));
    EXPECT_EQ(0, memcmp(dev->pri_dev_type, kCat7, 8));
    EXPECT_EQ(IEEE80211_M_HOSTAP, dev->vap->iv_opmode);
    EXPECT_NE(0u, dev->vap->iv_state_flags & IEEE80211_VAP_P2P);
    EXPECT_EQ(dev, ieee80211_get_filter_context(dev->vap));
    EXPECT_EQ(ic(), p2p_get_ic(dev));
    ASSERT_NE(nullptr, dev->vap->iv_bss);
    EXPECT_EQ(7, dev->vap->iv_bss->ni_esslen);
    EXPECT_EQ(0, memcmp(dev->vap->iv_bss->ni_essid, "DIRECT-", 7));
    EXPECT_EQ(12u, wlan_vap_param_get(dev->vap, 63));
    // The P2P rate set on 11g and 11a, not on 11b.
    const ieee80211_rate_set& g = dev->vap->iv_op_rates[IEEE80211_MODE_11G];
    ASSERT_EQ(8, g.rs_nrates);
    for (int i = 0; i < 8; i++)
        EXPECT_LT(11, g.rs_rates[i] & 0x7F) << "no 802.11b rate";
    EXPECT_EQ(8, dev->vap->iv_op_rates[IEEE80211_MODE_11A].rs_nrates);
}

// With null parameters the name is built from the vap's own address, so the expected text can only
// be formed after the creation. No secondary type list exists then, and its pointer stays null
// along with the zero count.
TEST_F(P2pDevice, NameFromTheAddressWithoutParameters)
{
    create();
    char expect[32];
    const uint8_t* a = dev->vap->iv_myaddr;
    snprintf(expect, sizeof(expect), "p2p-%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    EXPECT_STREQ(expect, dev->name);
    EXPECT_EQ(0u, dev->num_sec_dev_types);
    EXPECT_EQ(nullptr, dev->sec_dev_types);
}

TEST_F(P2pDevice, DeviceTypes)
{
    create();
    const uint8_t none[8] = {};
    // An all-zero type is refused as a device's own type, while the same bytes in a probe request
    // match anything, as the matching part below checks.
    EXPECT_EQ((int)0xC000000D, wlan_p2p_set_primary_dev_type(dev, none));
    EXPECT_EQ(0, wlan_p2p_set_primary_dev_type(dev, kCat7));
    uint8_t two[16];
    memcpy(two, kCat7, 8);
    memcpy(two + 8, kCat7, 8);
    // Byte 9 is byte 1 of the second type, making its category 3. The category-only match further
    // down relies on this entry.
    two[9] = 3;
    ASSERT_EQ(0, wlan_p2p_set_secondary_dev_type(dev, 2, two));
    EXPECT_EQ(2u, dev->num_sec_dev_types);
    uint8_t bad[16] = {};
    EXPECT_EQ((int)0xC000000D, wlan_p2p_set_secondary_dev_type(dev, 2, bad));
    EXPECT_EQ(2u, dev->num_sec_dev_types) << "the old list kept";
    EXPECT_EQ(3, dev->sec_dev_types[1][1]);
    // The next allocation fails, and the call must report 0xC000009A with both old entries still
    // in place. The setter therefore may not give up the old list before it has the new one.
    plat::fail_nth_allocation(1);
    EXPECT_EQ((int)0xC000009A, wlan_p2p_set_secondary_dev_type(dev, 1, kCat7));
    plat::clear_failure_injection();
    EXPECT_EQ(2u, dev->num_sec_dev_types);

    // Matching a probe request's requested type.
    const uint8_t cat_only[8] = {0x00, 0x03, 0, 0, 0, 0, 0, 0};
    // Category and sub-category equal the primary type's and only the last OUI byte differs, so a
    // non-zero OUI has to match as well.
    const uint8_t other_oui[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x05, 0x00, 0x01};
    EXPECT_EQ(1, ieee80211_p2p_match_req_dev_type(dev, none));
    EXPECT_EQ(1, ieee80211_p2p_match_req_dev_type(dev, kCat7));
    EXPECT_EQ(1, ieee80211_p2p_match_req_dev_type(dev, cat_only)) << "a secondary type's category";
    EXPECT_EQ(0, ieee80211_p2p_match_req_dev_type(dev, other_oui));
}

TEST_F(P2pDevice, WithoutWifiDirectNothingIsCreated)
{
    ASSERT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE, 0));
    // Comparing the allocation counts shows that the refusal comes before any memory is taken, not
    // after an unwinding.
    const uint64_t before = plat::allocation_count();
    EXPECT_EQ(nullptr, wlan_p2p_create(ic(), nullptr));
    EXPECT_EQ(before, plat::allocation_count()) << "nothing allocated";
    ASSERT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE, 1));
}

TEST_F(P2pDevice, RadioWithoutTsfTimerHasNoWifiDirect)
{
    ieee80211_tsftimer_mgr* saved = ic()->ic_tsf_timer[0];
    ic()->ic_tsf_timer[0] = nullptr;
    // The capability bit and the enabled state are cleared first, so that what is read after the
    // attach comes from the attach itself and not from the fixture's earlier one.
    ic()->ic_caps_ext &= ~IEEE80211_CEXT_P2P;
    ieee80211_ic_disable_p2p(ic());
    ieee80211_p2p_attach(ic());
    EXPECT_EQ(0u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE));
    EXPECT_NE(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE, 1)) << "22 := 1 refused";
    EXPECT_EQ(0u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE));
    EXPECT_EQ(nullptr, wlan_p2p_create(ic(), nullptr));
    // With the timer back, a second attach must turn Wi-Fi Direct on again. This also leaves the
    // radio as the fixture built it.
    ic()->ic_tsf_timer[0] = saved;
    ieee80211_p2p_attach(ic());
    EXPECT_EQ(1u, wlan_get_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE));
}

// Each allocation of a creation failing in turn: creation either gives up
// (null) or goes on without it; the fixture's teardown finds nothing left.
TEST_F(P2pDevice, EveryCreationStepFailingUnwinds)
{
    ieee80211_p2p_create_params p{};
    memcpy(p.sec_dev_types[0], kCat7, 8);
    // One creation without failures measures how many allocations there are, and the loop then
    // fails each of them once, from the first to the last.
    const uint64_t a0 = plat::allocation_count();
    ieee80211_p2p_device* d0 = wlan_p2p_create(ic(), &p);
    ASSERT_NE(nullptr, d0);
    const uint64_t total = plat::allocation_count() - a0;
    wlan_p2p_delete(d0);
    run(100);
    int failures = 0;
    for (uint64_t n = 1; n <= total; n++) {
        plat::fail_nth_allocation(n);
        ieee80211_p2p_device* d = wlan_p2p_create(ic(), &p);
        // The injection is cleared before the delete and the clock run, so that a failure still
        // armed cannot hit them.
        plat::clear_failure_injection();
        // A device that came up despite the failed allocation must be deleted here, because dev
        // stays null and TearDown does not know of it.
        if (d)
            wlan_p2p_delete(d);
        else
            failures++;
        // Lets the deletion's queued work finish, so that each round starts from a settled radio.
        run(100);
    }
    EXPECT_GE(failures, 4) << "device, vap, message queue and type list at least, of " << total;
}

// ---- listen ----

TEST_F(P2pDevice, ListenRecordAndEvents)
{
    create();
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2437, 7, 500, 2));
    const ieee80211_scan_params& p = dev->scan_params;
    EXPECT_EQ(0xADu, p.flags);
    // Minimum and maximum dwell, active and passive, all equal the requested 500 ms, so the length
    // of the stay does not depend on how the scanner treats the channel.
    EXPECT_EQ(500, p.min_dwell_time_active);
    EXPECT_EQ(500, p.max_dwell_time_active);
    EXPECT_EQ(500, p.min_dwell_time_passive);
    EXPECT_EQ(500, p.max_dwell_time_passive);
    EXPECT_EQ(100, p.min_rest_time);
    EXPECT_EQ(100, p.max_rest_time);
    EXPECT_EQ(0, p.repeat_probe_time);
    ASSERT_EQ(1, p.num_channels);
    // The list holds the channel number, not the frequency: 2437 MHz is channel 6, from 2407 + 5 *
    // 6.
    EXPECT_EQ(6u, p.chan_list[0]);
    EXPECT_EQ((uint32_t)IEEE80211_P2P_REQ_LISTEN, dev->cur_type);
    run(2000);
    // The recorder writes the request id after the event's name and, for an end, the reason after
    // the slash. Here request 7 ran its full time and ended with reason 0.
    ASSERT_EQ((std::vector<std::string>{"CHAN_START 7", "CHAN_END 7/0"}), rec.names());
    EXPECT_EQ(2437u, rec.events[0].freq);
    EXPECT_EQ(500u, rec.events[0].duration);
    // For a CHAN_START the reason field carries the channel's flags.
    EXPECT_NE(0u, rec.events[0].reason & IEEE80211_CHAN_2GHZ) << "the channel's flags";
    EXPECT_GE(rec.events[1].at_ms - rec.events[0].at_ms, 500);
    EXPECT_EQ(0u, dev->cur_type);
    EXPECT_EQ(0, dev->scan_handler_registered) << "idle: the scan handler goes";
}

// One request runs and one slot waits. Request 2 takes the slot, request 3 is refused because its
// type differs from the waiting one, and request 4 replaces request 2 because the types agree.
// Requests 2 and 3 leave no event at all, so the final list shows only 1 and 4.
TEST_F(P2pDevice, PendingRequests)
{
    create();
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2412, 1, 300, 2));
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 0, 2437, 2, 300, 3));   // SET_CHANNEL pending
    EXPECT_EQ(-1, wlan_p2p_set_channel(dev, 1, 2462, 3, 300, 2)) << "LISTEN while SET_CHANNEL is pending";
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 0, 2462, 4, 200, 3)) << "the same type replaces";
    EXPECT_EQ(4u, dev->pending_req_id);
    EXPECT_EQ(2462u, dev->pending_freq);
    EXPECT_EQ(200u, dev->pending_duration);
    run(3000);
    ASSERT_EQ((std::vector<std::string>{"CHAN_START 1", "CHAN_END 1/0", "CHAN_START 4", "CHAN_END 4/0"}),
              rec.names());
    EXPECT_GE(rec.events[2].at_ms, rec.events[1].at_ms) << "no CHAN_START before the first one's end";
    EXPECT_EQ(2462u, rec.events[2].freq);
    EXPECT_EQ(200u, rec.events[2].duration);
}

TEST_F(P2pDevice, QueuedRequestStartsAtPriorityTwo)
{
    create();
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2412, 1, 300, 3));
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2437, 2, 300, 4));
    // The scan id changes when the waiting request is handed to the scanner, which makes it the
    // sign to wait for. The steps of 20 ms are short against the 300 ms listen, so the request can
    // still be looked up when the loop ends.
    const uint32_t first = dev->scan_id;
    // Wait for the first one's end; the second is then handed over.
    for (int i = 0; i < 100 && dev->scan_id == first; i++)
        run(20);
    // Tells a real hand-over from a loop that ran out after 2000 ms.
    ASSERT_NE(first, dev->scan_id);
    ieee80211_scan_request_info info;
    ASSERT_EQ(0, wlan_scan_get_request_info(dev->vap, dev->scan_id, &info));
    // The second request gave 4 as its last argument, yet once it has waited it is started at
    // priority 2.
    EXPECT_EQ(2, info.priority);
    run(2000);
    EXPECT_EQ(2u, rec.count(IEEE80211_P2P_EVENT_CHAN_END));
}

TEST_F(P2pDevice, CancelEndsWithReasonOneAndStopWithoutEnd)
{
    create();
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2437, 9, 500, 2));
    // 200 ms into a 500 ms period the listen has started and cannot have ended by itself, so the
    // end that follows comes from the cancel.
    run(200);
    ASSERT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_CHAN_START));
    EXPECT_EQ(0, wlan_p2p_cancel_set_channel(dev, 0));
    run(1000);
    ASSERT_EQ((std::vector<std::string>{"CHAN_START 9", "CHAN_END 9/1"}), rec.names());

    rec.events.clear();
    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2437, 10, 500, 2));
    run(200);
    ASSERT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_CHAN_START));
    const uint32_t scan_id = dev->scan_id;
    EXPECT_EQ(0, wlan_p2p_stop(dev, IEEE80211_SCAN_CANCEL_SYNC));
    run(10);
    ieee80211_scan_request_info info{};
    // The scanner may already have dropped the request, and then the lookup fails and there is
    // nothing to check. If it is still known, it must not be running.
    if (wlan_scan_get_request_info(dev->vap, scan_id, &info) == 0)
        EXPECT_NE(IEEE80211_SCAN_STATUS_RUNNING, info.status) << "the listen is cancelled, not left to run";
    // Well past the 300 ms the period had left, so a late CHAN_END would be recorded by now.
    run(1000);
    EXPECT_EQ((std::vector<std::string>{"CHAN_START 10"}), rec.names()) << "no CHAN_END after a stop";
    EXPECT_EQ(0u, dev->cur_type);
}

// A FOREIGN_CHANNEL event clears the transmit selection only for the device's
// own scan: its requestor and its scan id.
TEST_F(P2pDevice, OnlyItsOwnScansForeignChannelClearsTheTransmitSelection)
{
    create();
    struct Row {
        const char* what;
        bool same_requestor, same_id;
        uint32_t txsel;
    } rows[] = {
        {"its own scan", true, true, 0},
        {"another requestor's scan of the same id", false, true, 7},
        {"another scan of its requestor", true, false, 7},
    };
    // Each foreign row changes just one of the two keys, so neither the requestor nor the scan id
    // alone is enough. The 7 is a marker: zero afterwards means cleared, 7 means left alone.
    for (const Row& r : rows) {
        dev->vap->iv_param.txprep32 = 7;
        ieee80211_scan_event ev{};
        ev.type = IEEE80211_SCAN_FOREIGN_CHANNEL;
        ev.requestor = r.same_requestor ? dev->scan_requestor : (uint16_t)(dev->scan_requestor + 1);
        ev.scan_id = r.same_id ? dev->scan_id : dev->scan_id + 1;
        ieee80211_p2p_scan_evhandler(dev->vap, &ev, dev);
        run(10);
        EXPECT_EQ(r.txsel, dev->vap->iv_param.txprep32) << r.what;
    }
}

// ---- the input filter ----

Bytes p2p_ie(const Bytes& attrs)
{
    // The length byte counts the OUI, its type byte and the attributes: five attribute bytes give
    // 9. It is a single byte, so attributes are limited to 251 bytes.
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x50, 0x6F, 0x9A, 9};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}

// The elements of a probe request, which has no fixed fields before them: the wildcard SSID
// "DIRECT-", a rate set, a P2P element with the capability attribute and, when req_type is given,
// a WPS element asking for that type. Without ofdm the rates are the four 802.11b ones, which must
// not be answered. The P2P element comes last when there is no req_type, and one test case relies
// on that.
Bytes probe_body(bool ofdm, const uint8_t* req_type = nullptr)
{
    Bytes b = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    if (ofdm)
        b.insert(b.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    else
        b.insert(b.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    const Bytes p = p2p_ie({2, 2, 0, 0x25, 0});
    b.insert(b.end(), p.begin(), p.end());
    if (req_type) {
        // The length 16 is four bytes of OUI and type, four of attribute header (id 0x106A, length
        // 8) and the eight bytes of the device type.
        Bytes w = {0xDD, 16, 0x00, 0x50, 0xF2, 4, 0x10, 0x6A, 0, 8};
        w.insert(w.end(), req_type, req_type + 8);
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

// The probe body with a P2P element of one Device ID attribute added.
Bytes with_device_id(Bytes body, const uint8_t* addr)
{
    // Attribute id 3 with its length of 6, low byte first. It goes into a second P2P element
    // behind the capability one, so the filter has to take attributes from both.
    Bytes attr = {3, 6, 0};
    attr.insert(attr.end(), addr, addr + 6);
    const Bytes p = p2p_ie(attr);
    body.insert(body.end(), p.begin(), p.end());
    return body;
}

const uint8_t kOtherDevice[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Puts the device into a listen on 2437 MHz by writing its request fields, with no scan behind
// them. The filter sees a listening device whose period never runs out, and the tests can change
// single fields to see what an answer depends on.
class P2pFilter : public P2pDevice {
protected:
    void SetUp() override
    {
        P2pDevice::SetUp();
        create();
        dev->vap->iv_state_flags |= IEEE80211_VAP_STARTED;   // as the protocol starts it
        tune(2437);
        dev->cur_type = IEEE80211_P2P_REQ_LISTEN;   // listening there
        dev->cur_freq = 2437;
        dev->cur_req_id = 5;
    }
    void TearDown() override
    {
        // No scan stands behind the listen, so it is cleared before the base TearDown calls the
        // stop, which would otherwise find a request that was never started.
        dev->cur_type = 0;
        dev->vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
        P2pDevice::TearDown();
    }
};

TEST_F(P2pFilter, ProbeRequestsOnTheListenChannel)
{
    // A request without a well-formed P2P element gives neither event nor answer. With one it is
    // reported, but answered only if rates, SSID, requested type and device ID all fit. Two rows
    // alter single bytes: b[8] turns the SSID into "DIRECTx", and the byte fourth from the end is
    // the low length byte of the capability attribute, where 9 reaches past the two bytes left.
    struct Case {
        const char* what;
        Bytes body;
        size_t events, answers;
    } cases[] = {
        {"OFDM rates, wildcard, P2P element", probe_body(true), 1, 1},
        {"11b rates only", probe_body(false), 1, 0},
        {"requested category 7, zero OUI and sub-category", probe_body(true, (const uint8_t*)"\x00\x07\0\0\0\0\0\0"),
         1, 1},
        {"requested category 3", probe_body(true, (const uint8_t*)"\x00\x03\0\0\0\0\0\0"), 1, 0},
        {"not the wildcard", [] { Bytes b = probe_body(true); b[8] = 'x'; return b; }(), 1, 0},
        {"no P2P element", {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-', 1, 1, 0x8C}, 0, 0},
        {"malformed P2P element", [] { Bytes b = probe_body(true); b[b.size() - 4] = 9; return b; }(), 0, 0},
        {"a search for this device", with_device_id(probe_body(true), dev->vap->iv_myaddr), 1, 1},
        {"a search for another device", with_device_id(probe_body(true), kOtherDevice), 1, 0},
    };
    // Makes category 7 the device's own type. No secondary types were given, so category 3 finds
    // no match.
    ASSERT_EQ(0, wlan_p2p_set_primary_dev_type(dev, kCat7));
    for (const Case& c : cases) {
        rec.events.clear();
        const size_t before = probe_responses();
        Bytes f = mgmt(0x40, kBcast, c.body);
        EXPECT_EQ(1, input(f)) << "probe requests are always consumed: " << c.what;
        EXPECT_EQ(c.events, rec.count(IEEE80211_P2P_EVENT_RX_FRAME)) << c.what;
        EXPECT_EQ(c.answers, probe_responses() - before) << c.what;
        if (c.events) {
            // The request id is the one SetUp wrote, which ties the frame to the current listen.
            EXPECT_EQ(5u, rec.events[0].req_id);
            EXPECT_EQ(0x40, rec.events[0].subtype);
            // The event's elements are the frame after its 24-byte header, unchanged.
            EXPECT_EQ(c.body, rec.events[0].ies) << c.what;
            EXPECT_EQ(2437u, rec.events[0].chan_freq);
        }
    }
}

TEST_F(P2pFilter, ProbeResponseCarriesWildcardRatesAndTheInstalledElement)
{
    const Bytes p2p = p2p_ie({2, 2, 0, 0x25, 0, 13, 0, 0});
    ASSERT_EQ(0, wlan_mlme_set_appie(dev->vap, IEEE80211_FRAME_TYPE_PROBERESP, p2p.data(), (uint16_t)p2p.size()));
    Bytes f = mgmt(0x40, kBcast, probe_body(true));
    input(f);
    ASSERT_EQ(1u, probe_responses());
    const Bytes& r = radio_->mgt_frames.back().bytes;
    // Elements start at byte 36: 24 of header, then timestamp (8), beacon interval (2) and
    // capability (2).
    ASSERT_GT(r.size(), 36u);
    EXPECT_EQ(0, memcmp(r.data() + 4, kPeer, 6)) << "to the requester";
    EXPECT_EQ(0, memcmp(r.data() + 10, dev->vap->iv_myaddr, 6));
    const Bytes elems(r.begin() + 36, r.end());
    const Bytes ssid = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    EXPECT_EQ(ssid, Bytes(elems.begin(), elems.begin() + 9));
    EXPECT_EQ(1, elems[9]);
    EXPECT_EQ(8, elems[10]) << "the eight P2P rates";
    EXPECT_EQ(p2p, Bytes(elems.end() - (long)p2p.size(), elems.end())) << "the installed P2P element last";
}

TEST_F(P2pFilter, NotListeningConsumesProbeRequestsSilently)
{
    dev->cur_type = IEEE80211_P2P_REQ_SET_CHANNEL;
    Bytes f = mgmt(0x40, kBcast, probe_body(true));
    EXPECT_EQ(1, input(f));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(0u, probe_responses());
    // Discoverable through the radio's flags: answered again.
    ic()->ic_p2p_priv_flags |= 1;
    EXPECT_EQ(1, input(f));
    EXPECT_EQ(1u, probe_responses());
    // Cleared again so that the last part depends on the listen request alone.
    ic()->ic_p2p_priv_flags = 0;
    rec.events.clear();
    // Another frequency: silent.
    dev->cur_type = IEEE80211_P2P_REQ_LISTEN;
    // The radio is still on 2437, so the listen is for a channel it is not on. The answer count
    // stays at the 1 from before.
    dev->cur_freq = 2412;
    EXPECT_EQ(1, input(f));
    EXPECT_EQ(1u, probe_responses());
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(P2pFilter, ActionRetransmissionsAreDeliveredOnce)
{
    // A public action frame (category 4, action 9) with the P2P OUI and type, then subtype 0 and
    // the dialog token 0x11.
    const Bytes body = {4, 9, 0x50, 0x6F, 0x9A, 9, 0, 0x11};
    const uint8_t* me = dev->vap->iv_myaddr;
    Bytes a = mgmt(0xD0, me, body, false, 0x300);
    Bytes a_retry = mgmt(0xD0, me, body, true, 0x300);
    EXPECT_EQ(0, input(a));
    // The retransmission is kept from the event only: the filter returns 0 for it too, so normal
    // processing still sees it.
    EXPECT_EQ(0, input(a_retry));
    EXPECT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_RX_FRAME)) << "Retry with the same sequence control";
    ASSERT_FALSE(rec.events.empty());
    EXPECT_FALSE(rec.events[0].has_ies) << "an action frame has no element part";

    // Without Retry the sequence check passes twice; a new dialog token too.
    rec.events.clear();
    // Category 127 is not a public action frame. Both copies carry the token 0x22 and both are
    // delivered, so the token tracker does not apply to this kind.
    const Bytes vendor = {127, 0x50, 0x6F, 0x9A, 9, 1, 0x22};
    Bytes v1 = mgmt(0xD0, me, vendor, false, 0x310);
    Bytes v2 = mgmt(0xD0, me, vendor, false, 0x310);
    EXPECT_EQ(0, input(v1));
    EXPECT_EQ(0, input(v2));
    EXPECT_EQ(2u, rec.count(IEEE80211_P2P_EVENT_RX_FRAME)) << "without Retry: two";
    // The same public action frame again (new sequence, same token): dropped by the token tracker.
    rec.events.clear();
    // The new sequence and the missing Retry bit get it past the sequence check, so only the
    // repeated token 0x11 can hold it back.
    Bytes a2 = mgmt(0xD0, me, body, false, 0x320);
    EXPECT_EQ(0, input(a2));
    EXPECT_EQ(0u, rec.count(IEEE80211_P2P_EVENT_RX_FRAME));
    plat::run_for_ms(4100);
    Bytes a3 = mgmt(0xD0, me, body, false, 0x330);
    EXPECT_EQ(0, input(a3));
    EXPECT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_RX_FRAME)) << "after 4 s accepted again";
}

// The sequence tracker on the virtual clock: an entry lives 2000 ms, ten
// senders fill it, an eleventh is accepted without being recorded.
TEST_F(P2pFilter, SequenceTrackerAgeAndRoom)
{
    // Only the header fields the check needs are filled: the sender at byte 10 and the sequence
    // control at bytes 22 and 23, low byte first.
    auto frame = [](const uint8_t* sa, uint16_t seq, bool retry) {
        Bytes f(24, 0);
        f[0] = 0xD0;
        f[1] = retry ? 0x08 : 0;
        memcpy(&f[10], sa, 6);
        f[22] = (uint8_t)seq;
        f[23] = (uint8_t)(seq >> 8);
        return f;
    };
    // 1 means the frame is accepted and 0 that it is a known retransmission.
    auto check = [&](const Bytes& f) { return ieee80211_check_seq_counter(dev, f.data()); };
    const uint8_t a[6] = {0x02, 0x30, 0, 0, 0, 1};
    EXPECT_EQ(1, check(frame(a, 0x100, false)));
    EXPECT_EQ(0, check(frame(a, 0x100, true))) << "its retry";
    EXPECT_EQ(1, check(frame(a, 0x110, true))) << "Retry on a new sequence";
    plat::run_for_ms(2000);
    // Being recognised does not renew the entry: 1 ms later it is forgotten, counted from when the
    // sequence was recorded and not from this check.
    EXPECT_EQ(0, check(frame(a, 0x110, true))) << "2000 ms on: still known";
    plat::run_for_ms(1);
    EXPECT_EQ(1, check(frame(a, 0x110, true))) << "2001 ms on: forgotten";
    // The accepted frame just above was recorded again. This lets that entry expire as well, so
    // all the places are free for the filling below.
    plat::run_for_ms(2001);

    for (uint8_t i = 0; i < P2P_SEQ_TRACKER_ENTRIES; i++) {
        const uint8_t sa[6] = {0x02, 0x40, 0, 0, 0, i};
        EXPECT_EQ(1, check(frame(sa, 0x200, false))) << (int)i;
    }
    for (uint8_t i = 0; i < P2P_SEQ_TRACKER_ENTRIES; i++) {
        const uint8_t sa[6] = {0x02, 0x40, 0, 0, 0, i};
        EXPECT_EQ(0, check(frame(sa, 0x200, true))) << "exactly full, every sender known: " << (int)i;
    }
    const uint8_t extra[6] = {0x02, 0x50, 0, 0, 0, 1};
    EXPECT_EQ(1, check(frame(extra, 0x300, false)));
    // The first frame from this sender found no free place, so its retry looks new. A full tracker
    // lets a duplicate through instead of dropping a frame.
    EXPECT_EQ(1, check(frame(extra, 0x300, true))) << "no room: not recorded";
}

// The capability field of the probe response, one flag at a time.
TEST_F(P2pFilter, ProbeResponseCapability)
{
    struct Row {
        const char* what;
        uint32_t vap_flags, ic_flags;
        uint16_t capinfo;
    } rows[] = {
        {"none", 0, 0, 0x0000},
        {"privacy", IEEE80211_F_PRIVACY, 0, 0x0010},
        {"short preamble on 2.4 GHz", 0, IEEE80211_F_SHPREAMBLE, 0x0020},
        {"short slot", 0, IEEE80211_F_SHSLOT, 0x0400},
    };
    // Only the tested bits are replaced. The other flags of the vap and the radio keep their
    // values through each row and are put back whole at the end.
    const uint32_t mask_vap = IEEE80211_F_PRIVACY, mask_ic = IEEE80211_F_SHPREAMBLE | IEEE80211_F_SHSLOT;
    const uint32_t vap_before = dev->vap->iv_flags, ic_before = ic()->ic_flags;
    for (const Row& r : rows) {
        dev->vap->iv_flags = (vap_before & ~mask_vap) | r.vap_flags;
        ic()->ic_flags = (ic_before & ~mask_ic) | r.ic_flags;
        Bytes f = mgmt(0x40, kBcast, probe_body(true));
        const size_t before = probe_responses();
        input(f);
        ASSERT_EQ(before + 1, probe_responses()) << r.what;
        const Bytes& resp = radio_->mgt_frames.back().bytes;
        ASSERT_GT(resp.size(), 36u);
        // Bytes 34 and 35 are the capability field, low byte first, after the header, timestamp
        // and interval. Short slot, 0x0400, thus shows as 0x04 in byte 35.
        EXPECT_EQ(r.capinfo, resp[34] | (resp[35] << 8)) << r.what;
    }
    dev->vap->iv_flags = vap_before;
    ic()->ic_flags = ic_before;
}

// The ERP element goes with a 2.4 GHz OFDM, dynamic CCK-OFDM or HT channel,
// not with an 11b one.
TEST_F(P2pFilter, ProbeResponseErpByChannelKind)
{
    struct Row {
        const char* what;
        uint32_t flags;
        bool erp;
    } rows[] = {
        {"OFDM", IEEE80211_CHAN_PUREG, true},
        {"dynamic CCK-OFDM", IEEE80211_CHAN_G, true},
        {"HT20", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, true},
        {"CCK", IEEE80211_CHAN_B, false},
    };
    // The flags belong to the radio's own channel entry, not to a copy, so they must be restored
    // after the rows.
    const uint32_t flags_before = ic()->ic_curchan->ic_flags;
    for (const Row& r : rows) {
        ic()->ic_curchan->ic_flags = r.flags;
        Bytes f = mgmt(0x40, kBcast, probe_body(true));
        input(f);
        const Bytes& resp = radio_->mgt_frames.back().bytes;
        bool erp = false;
        // Walks the elements by id and length, each step being two bytes plus the length. The
        // condition makes sure that both header bytes can be read. Id 42 is the ERP element.
        for (size_t i = 36; i + 2 <= resp.size(); i += 2 + resp[i + 1])
            erp = erp || resp[i] == 42;
        EXPECT_EQ(r.erp, erp) << r.what;
    }
    ic()->ic_curchan->ic_flags = flags_before;
}

TEST_F(P2pFilter, FramesForOthersAndWithoutAChannel)
{
    const uint8_t other[6] = {0x02, 0x99, 0, 0, 0, 9};
    Bytes f = mgmt(0xD0, other, {4, 9, 0x50, 0x6F, 0x9A, 9, 0, 1});
    EXPECT_EQ(1, input(f)) << "not for me";
    // Twelve zero bytes are a beacon's fixed fields with no elements behind them.
    Bytes beacon = mgmt(0x80, kBcast, Bytes(12, 0));
    EXPECT_EQ(1, input(beacon)) << "beacons consumed";
    ic()->ic_curchan = nullptr;
    Bytes p = mgmt(0x40, kBcast, probe_body(true));
    EXPECT_EQ(1, input(p)) << "no channel";
    EXPECT_TRUE(rec.events.empty());
    // The channel is restored before the next part, so that the different result for the same
    // frame p comes from the vap not being started.
    tune(2437);
    // Not started: everything but action frames goes on.
    dev->vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
    EXPECT_EQ(0, input(p));
    EXPECT_TRUE(rec.events.empty());
    dev->vap->iv_state_flags |= IEEE80211_VAP_STARTED;
}

// A group owner heard during a search: its beacon (Device ID) and its probe
// response (Device Info) both enter the scan table under its interface
// address, with its device address and the channel heard on, where the peer
// search looks; only the probe response goes on to the protocol (RX_FRAME)
// and to normal processing, the beacon is consumed without an event.
TEST_F(P2pFilter, GroupOwnerBeaconAndProbeResponseEnterTheScanTable)
{
    const uint8_t owner_device[6] = {0x02, 0x77, 0, 0, 0, 1};
    const struct {
        const char* what;
        uint8_t subtype;
        // Each row has its own interface address. Otherwise the lookup for the probe response
        // could find the entry the beacon left.
        uint8_t interface_last;
        int consumed;
        size_t events;
    } rows[] = {
        {"beacon", 0x80, 0x21, 1, 0},
        {"probe response", 0x50, 0x22, 0, 1},
    };
    for (const auto& r : rows) {
        rec.events.clear();
        BeaconFrame f;
        f.subtype = r.subtype;
        f.ta[5] = f.bssid[5] = r.interface_last;
        f.ssid("DIRECT-ab").ie(1, {0x8C, 0x12, 0x98, 0x24}).ie(3, {6});
        Bytes attr(owner_device, owner_device + 6);
        if (r.subtype == 0x50) {   // config methods, primary type, no secondary, name
            // Device Info after the address: config methods 0x0188, the primary type, a count of
            // zero secondary types, and the name as a WPS attribute (id 0x1011, length 2). WPS
            // numbers are big-endian, unlike the P2P attribute lengths.
            attr.insert(attr.end(), {0x01, 0x88});
            attr.insert(attr.end(), kCat7, kCat7 + 8);
            attr.insert(attr.end(), {0, 0x10, 0x11, 0x00, 0x02, 'g', 'o'});
        }
        // The attribute header goes in last because it needs the finished length, which is read
        // before the three bytes are inserted. The beacon gets 3, 6, 0 and the probe response 13,
        // 23, 0, from 6 + 2 + 8 + 1 + 6.
        attr.insert(attr.begin(), {(uint8_t)(r.subtype == 0x80 ? 3 : 13), (uint8_t)attr.size(), 0});
        const Bytes p2p = p2p_ie(attr);
        f.ies.insert(f.ies.end(), p2p.begin(), p2p.end());
        Bytes frame = f.bytes();
        EXPECT_EQ(r.consumed, input(frame)) << r.what;
        EXPECT_EQ(r.events, rec.count(IEEE80211_P2P_EVENT_RX_FRAME)) << r.what;

        ieee80211_scan_p2p_info info{};
        // It captures nothing, so that it can be passed as a plain callback, and the record to
        // fill comes in through arg.
        auto take_info = [](void* arg, ieee80211_scan_entry* se) -> int {
            return ieee80211_scan_entry_p2p_info(se, (ieee80211_scan_p2p_info*)arg) == 0;
        };
        const int entries = wlan_scan_table_iterate_macaddr(dev->vap, f.ta, take_info, &info);
        EXPECT_NE(0, entries) << r.what << ": in the scan table";
        EXPECT_EQ(1u, info.is_p2p) << r.what;
        EXPECT_EQ(0, memcmp(owner_device, info.dev_addr, 6)) << r.what;
        ASSERT_NE(nullptr, info.chan) << r.what;
        EXPECT_EQ(2437, info.chan->ic_freq) << r.what;
    }
}

// The request slots under the device lock from both sides at once: probe
// requests reach the filter from a DISPATCH-level timer every 3 ms while the
// PASSIVE side starts and cancels listen periods. Every period that started
// ends once, and the device is idle afterwards.
struct FilterFeed {
    P2pDevice* test;
    ieee80211_p2p_device* dev;
    Bytes probe;
    int calls = 0;
};

class P2pBothSides : public P2pDevice {
protected:
    // The timer's callback. Each call hands the filter a fresh copy of the probe, so whatever is
    // done to the bytes cannot change the template for the next call.
    static void feed(PVOID, PVOID ctx, PVOID, PVOID)
    {
        auto* f = (FilterFeed*)ctx;
        wbuf b{};
        Bytes copy = f->probe;
        b.data = copy.data();
        b.pktlen = (uint16_t)copy.size();
        ieee80211_rx_status rs{};
        ieee80211_p2p_input_filter_mgmt(f->dev->vap->iv_bss, &b, 0x40, &rs);
        f->calls++;
    }
};

TEST_F(P2pBothSides, ListenRequestsWhileTheFilterRuns)
{
    create();
    // Set by hand, as no protocol starts the vap here. On a vap that is not started the filter
    // would pass the probe requests on without touching the request slots.
    dev->vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    FilterFeed f{this, dev, mgmt(0x40, kBcast, probe_body(true))};
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("P2pt");
    c.TimerFunction = feed;
    c.FunctionContext = &f;
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(&adapter_, &c, &timer));
    LARGE_INTEGER due;
    // A negative due time is relative and counts in 100 ns units, so this is 3 ms from now.
    due.QuadPart = -3 * 10000;
    NdisSetTimerObject(timer, due, 3, &f);
    for (uint32_t i = 0; i < 12; i++) {
        ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, 2437, 100 + i, 60, 2));
        // Waits of 25, 32 and 39 ms in turn place the cancel at different points against the 3 ms
        // timer, and all of them are shorter than the 60 ms period.
        run(25 + 7 * (i % 3));
        wlan_p2p_cancel_set_channel(dev, 0);
        run(15);
    }
    run(1000);
    // The timer's context f lives on this stack. The timer is cancelled, a call already queued
    // gets time to finish, and only then is the timer freed.
    NdisCancelTimerObject(timer);
    run(10);
    NdisFreeTimerObject(timer);
    // The loop takes 564 ms and the run after it 1000 ms, so a 3 ms timer has time for about 520
    // calls.
    EXPECT_GT(f.calls, 100);
    // A request cancelled before its channel was reached ends without having started, so there may
    // be fewer starts than ends. The ends are exact: one for each of the 12 requests.
    EXPECT_LE(rec.count(IEEE80211_P2P_EVENT_CHAN_START), rec.count(IEEE80211_P2P_EVENT_CHAN_END));
    EXPECT_GT(rec.count(IEEE80211_P2P_EVENT_CHAN_START), 0u);
    EXPECT_EQ(12u, rec.count(IEEE80211_P2P_EVENT_CHAN_END));
    EXPECT_EQ(0u, dev->cur_type);
    EXPECT_EQ(0u, dev->pending_type);
    dev->vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
}

}  // namespace
}  // namespace umac_test
