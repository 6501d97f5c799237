/*
 * Brings up a radio with one station vap for a scan test and turns what the scanner does into
 * lists the test can compare. SetUp registers record_event, which copies incoming scan events into
 * events_. A test builds a request with base_params, queues it with start, moves time on with run,
 * and then searches events_ by scan id. The helpers states and delivered parse the fake's debug
 * lines instead, so they depend on the scan debug mask that SetUp enables.
 */
#include "tests/umac/scan/scan_fixture.h"

#include "umac/proto/ieee80211_proto.h"

#include <cstring>

#include "umac/channel/ieee80211_channel.h"

namespace umac_test {

void ScanTest::SetUp()
{
    UmacTest::SetUp();   // with the worker the scanner's work items run on
    kel_fake::reset_resmgr_fake();
    enable_debug(IEEE80211_MSG_SCAN);
    configure_radio();
    attach();
    // Queue times of 0 would read as "never scanned".
    run(10000);
    vap_ = create_vap(IEEE80211_M_STA);
    ASSERT_EQ(0, wlan_scan_get_requestor_id(vap_, "test", &requestor_));
    ASSERT_EQ(0, wlan_scan_register_event_handler(vap_, record_event, this));
}

// The handler goes before the cancel, so the events of the cancel reach neither events_ nor a
// test's on_event_ callback. The run after it gives the cancelled scan time to end, and the vaps
// go before the radio they belong to.
void ScanTest::TearDown()
{
    if (attached_) {
        power_notes_.detach();
        wlan_scan_unregister_event_handler(vap_, record_event, this);
        wlan_scan_cancel(vap_, requestor_, IEEE80211_SCAN_ID_ALL, 0);
        run(3000);
        EXPECT_EQ(0u, scanner()->ss_state & IEEE80211_SCAN_STATE_IN_PROGRESS) << "a scan still runs";
        // destroy_vap has to take the entry out of vaps_, or this loop would not end.
        while (!vaps_.empty())
            destroy_vap(&vaps_.back()->vap);
        ieee80211_ic_detach(ic());
        attached_ = false;
    }
    UmacTest::TearDown();
}

// The event is stored before on_event_ runs, so a callback already finds it in events_. An event
// without a channel is stored with frequency 0.
void ScanTest::record_event(wlan_if_t vap, ieee80211_scan_event* event, void* arg)
{
    ScanTest* t = static_cast<ScanTest*>(arg);
    t->events_.push_back({plat::now_ms(), event->type, event->reason, event->scan_id, event->requestor,
                          event->chan ? event->chan->ic_freq : (uint16_t)0, vap});
    if (t->on_event_)
        t->on_event_(*event);
}

ieee80211_scan_params ScanTest::base_params(std::vector<uint32_t> channels)
{
    ieee80211_scan_params p;
    wlan_set_default_scan_params(vap_, &p, IEEE80211_M_STA, 1, 0, 0, 0, 0, nullptr, 0);
    p.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
    p.repeat_probe_time = 0;
    if (!channels.empty()) {
        // The request holds only a pointer to the channel numbers, so lists_ owns them for as long
        // as the fixture lives.
        lists_.push_back(std::move(channels));
        p.chan_list = lists_.back().data();
        p.num_channels = (int32_t)lists_.back().size();
    }
    return p;
}

uint32_t ScanTest::start(ieee80211_scan_params& p, int32_t priority, wlan_if_t vap)
{
    // This value comes back when wlan_scan_start succeeds without writing a scan id.
    uint32_t id = 0xDEAD;
    EXPECT_EQ(0, wlan_scan_start(vap ? vap : vap_, &p, requestor_, priority, &id));
    return id;
}

void ScanTest::make_ready(wlan_if_t vap, int ieee)
{
    ieee80211_chan* c = ieee80211_vap_find_chan_ieee(vap, ieee);
    ASSERT_NE(nullptr, c);
    vap->iv_bsschan = c;
    ieee80211_ic_set_current_channel(ic(), c);
    if (!vap->iv_bss)
        give_bss_node(vap);
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    vap->iv_state = IEEE80211_S_RUN;   // a ready vap runs its BSS
}

void ScanTest::pause_power_save(wlan_if_t vap)
{
    kel_fake::vap_event(vap, 0);
    // Attached before the pause is requested, so that its completion is counted below.
    power_notes_.attach(vap);
    ASSERT_EQ(0, ieee80211_sta_power_pause(kel_fake::sta_power(vap), 0));
    run(1);
    kel_fake::complete_null(vap, 0);
    run(1);
    ASSERT_EQ(1, power_notes_.count(POWER_STA_PAUSE_COMPLETE, 0));
}

std::vector<std::string> ScanTest::names(uint32_t scan_id, bool with_reason)
{
    std::vector<std::string> out;
    for (const ScanEventRec& e : events_) {
        if (e.scan_id != scan_id)
            continue;
        std::string n = ieee80211_scan_event_name(e.type);
        if (with_reason)
            n += std::string("/") + ieee80211_scan_reason_name(e.reason);
        out.push_back(n);
    }
    return out;
}

std::vector<std::string> ScanTest::all_names(bool with_reason)
{
    std::vector<std::string> out;
    for (const ScanEventRec& e : events_) {
        std::string n = ieee80211_scan_event_name(e.type);
        if (with_reason)
            n += std::string("/") + ieee80211_scan_reason_name(e.reason);
        out.push_back(n);
    }
    return out;
}

// Gives the first match in order of arrival. The pointer leads into events_, so don't hold it
// while more events may be recorded.
const ScanEventRec* ScanTest::find(uint32_t scan_id, uint32_t type)
{
    for (const ScanEventRec& e : events_) {
        if (e.scan_id == scan_id && e.type == type)
            return &e;
    }
    return nullptr;
}

int64_t ScanTest::at(uint32_t scan_id, uint32_t type)
{
    const ScanEventRec* e = find(scan_id, type);
    if (!e)
        ADD_FAILURE() << "no " << ieee80211_scan_event_name(type) << " for scan " << scan_id;
    return e ? e->at_ms : -1;
}

uint32_t ScanTest::reason(uint32_t scan_id, uint32_t type)
{
    const ScanEventRec* e = find(scan_id, type);
    if (!e)
        ADD_FAILURE() << "no " << ieee80211_scan_event_name(type) << " for scan " << scan_id;
    return e ? e->reason : ~0u;
}

std::vector<uint16_t> ScanTest::visited(uint32_t scan_id)
{
    std::vector<uint16_t> out;
    for (const ScanEventRec& e : events_) {
        if (e.scan_id == scan_id && e.type == IEEE80211_SCAN_FOREIGN_CHANNEL)
            out.push_back(e.freq);
    }
    return out;
}

std::vector<std::string> ScanTest::states()
{
    static const std::string kMark = "HSM: scan: transition ";
    // The log holds only transitions, so the starting state is put in by hand.
    std::vector<std::string> out = {"IDLE"};
    for (const std::string& line : fake().debug_lines) {
        if (line.compare(0, kMark.size(), kMark) != 0)
            continue;
        size_t arrow = line.find("=> ");
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 3);
        // With nothing but blanks, find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // string is erased.
        target.erase(target.find_last_not_of(" \n") + 1);
        out.push_back(target);
    }
    return out;
}

std::vector<std::string> ScanTest::delivered()
{
    static const std::string kMark = " event ";
    std::vector<std::string> out;
    for (const std::string& line : fake().debug_lines) {
        // The space after "scan" tells these lines from the "HSM: scan: transition" ones that
        // states reads.
        if (line.compare(0, 10, "HSM: scan ") != 0)
            continue;
        size_t at = line.find(kMark);
        // If the mark was not found, this search starts at npos and fails too, so the check below
        // can follow both searches. "HSM: scan x event FOO[3]" gives "FOO".
        size_t bracket = line.find('[', at);
        if (at == std::string::npos || bracket == std::string::npos)
            continue;
        out.push_back(line.substr(at + kMark.size(), bracket - at - kMark.size()));
    }
    return out;
}

}  // namespace umac_test
