// Recording fakes of the protocol-layer modules the radio, vap and node code
// call but that are built with their own units: scan tables and AP lists,
// MLME, Wi-Fi Direct, TSF timers, frame services (with the scanner's probe
// requests), the vap state machine, pause state, access list, the
// information bridge, the BSS-node and association units, the crypto
// framework with the NONE cipher.
// Each call is logged by name in call order; objects the modules would
// create are tracked allocations (so a missing detach shows as a leak).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "umac/include/ieee80211_defs.h"

namespace kel_fake {

// One probe request handed to wlan_vap_send_probe_request.
struct ProbeSent {
    int64_t at_ms;
    wlan_if_t vap;
    uint8_t destination[IEEE80211_ADDR_LEN];
    uint8_t bssid[IEEE80211_ADDR_LEN];
    std::string ssid;
    std::vector<uint8_t> ie;
    uint16_t freq;                                          // the radio's current channel
};

struct UmacServices {
    std::vector<std::string> log;                           // call names in order
    std::vector<std::pair<wlan_if_t, int>> state_events;    // ieee80211_state_event
    std::vector<std::pair<int, int>> chanswitches;          // wlan_set_chanswitch (ieee, count)
    uint8_t last_uapsd_flags = 0xFF;
    int32_t latevattach_status = 0;
    bool tsf_attach_fails = false;
    int saveq_attached = 0;
    int saveq_detached = 0;
    int keys_deleted = 0;
    int keys_freed = 0;
    std::vector<std::array<uint8_t, IEEE80211_ADDR_LEN>> desired_bssids;  // of every vap's AP-list configuration
    int txq_all_empty = 1;                                  // the fake radio's queues are empty (ic_txq_depth 0)
    std::vector<int64_t> txq_checks_ms;                     // when ic_txq_depth was asked
    std::vector<ProbeSent> probes;
};

UmacServices& umac_services();
// Also resets the resource-manager and power-save fakes.
void reset_umac_services();
// Number of logged calls with that name.
int umac_calls(const std::string& name);
// Index of the first logged call with that name, -1 when absent.
int umac_call_index(const std::string& name);

}  // namespace kel_fake
