// Fixture of the scan-service tests: an attached radio whose scanner runs on
// the adapter's worker (its events are delivered at PASSIVE from work
// items), a station vap with a requestor id, a recorder of every scan event,
// and the scanner's state path and delivered events read from its debug
// lines. The resource manager, power save and the probe sender are the
// shared fakes; the clock is virtual.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/umac/umac_fixture.h"
#include "umac/scan/ieee80211_scan_priv.h"

namespace umac_test {

struct ScanEventRec {
    int64_t at_ms;
    uint32_t type;
    uint32_t reason;
    uint32_t scan_id;
    uint16_t requestor;
    uint16_t freq;     // the event's channel
    wlan_if_t vap;
};

class ScanTest : public UmacTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs before the radio attaches (channels may be replaced here).
    virtual void configure_radio() {}

    ieee80211_scanner* scanner() { return ic()->ic_scanner; }
    ieee80211_scan_scheduler* scheduler() { return scanner()->ss_scheduler; }

    // A valid active request of an unconnected station, with the wildcard
    // SSID and broadcast BSSID added, and no repeat of the probes.
    ieee80211_scan_params base_params(std::vector<uint32_t> channels = {});
    // wlan_scan_start for the vap (default: the station vap); the scan id.
    uint32_t start(ieee80211_scan_params& p, int32_t priority = 0, wlan_if_t vap = nullptr);
    // The vap is up on channel ieee (its BSS channel and the radio's).
    void make_ready(wlan_if_t vap, int ieee);
    // Station power save of the vap up and paused (the access point told),
    // its notifications recorded in power_notes_.
    void pause_power_save(wlan_if_t vap);
    void run(int64_t ms) { plat::run_for_ms(ms); }
    int64_t now() { return plat::now_ms(); }

    // Events of one scan id ("" for all), as "NAME" or "NAME/REASON".
    std::vector<std::string> names(uint32_t scan_id, bool with_reason = false);
    std::vector<std::string> all_names(bool with_reason = false);
    // First recorded event of the type for the scan, or null.
    const ScanEventRec* find(uint32_t scan_id, uint32_t type);
    // Its time and reason; a failure (and -1, ~0) when there is none.
    int64_t at(uint32_t scan_id, uint32_t type);
    uint32_t reason(uint32_t scan_id, uint32_t type);
    // Channels (MHz) of the FOREIGN_CHANNEL events of a scan.
    std::vector<uint16_t> visited(uint32_t scan_id);
    // The scanner's states in order, from its debug lines (starts at IDLE).
    std::vector<std::string> states();
    // The scanner events its machine handled, by name, in order.
    std::vector<std::string> delivered();

    static void record_event(wlan_if_t vap, ieee80211_scan_event* event, void* arg);

    ieee80211_vap* vap_ = nullptr;
    uint16_t requestor_ = 0;
    std::deque<ScanEventRec> events_;   // pointers from find() stay valid
    // Called for every event after it is recorded (inside the delivery).
    std::function<void(const ieee80211_scan_event&)> on_event_;
    std::deque<std::vector<uint32_t>> lists_;   // channel lists of base_params
    kel_fake::PowerNotes power_notes_;
};

}  // namespace umac_test
