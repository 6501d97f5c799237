// Recording fakes of the protocol-layer modules the radio, vap and node code
// call but that are built with their own units: scan tables and AP lists,
// MLME, Wi-Fi Direct, TSF timers, frame services, element parsers and the
// frames sent (the scanner's probe requests among them), the vap state
// machine and its event posters, the deferral to passive level (a work item
// of the adapter's worker above PASSIVE), access list and
// the information bridge. TSF timers and the frame senders have fakes of
// their own.
// Each call is logged by name in call order; objects the modules would
// create are tracked allocations (so a missing detach shows as a leak).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/include/ieee80211_defs.h"

namespace kel_fake {

using MacAddr = std::array<uint8_t, IEEE80211_ADDR_LEN>;

// One probe request handed to ieee80211_send_probe_request (absent
// addresses read as zeros).
struct ProbeSent {
    int64_t at_ms;
    ieee80211_node* node;
    wlan_if_t vap;                                          // the node's
    uint8_t source[IEEE80211_ADDR_LEN];
    uint8_t destination[IEEE80211_ADDR_LEN];
    uint8_t bssid[IEEE80211_ADDR_LEN];
    std::string ssid;
    std::vector<uint8_t> ie;
    uint16_t freq;                                          // the radio's current channel
};

struct UmacServices {
    std::vector<std::string> log;                           // call names in order
    std::vector<std::pair<wlan_if_t, int>> state_events;    // events that entered the vap state machine (record_state_event)
    // MLME
    std::vector<std::pair<wlan_if_t, uint32_t>> stop_bss;   // (vap, flags)
    int32_t stop_bss_status = 0;
    // Run inside wlan_mlme_stop_bss and wlan_mlme_pause_bss (the MLME's
    // completion: a vap-event to the vap's port, the record's end on deletion).
    std::function<void(wlan_if_t, uint32_t)> on_stop_bss;
    std::function<void(wlan_if_t)> on_pause_bss;
    std::vector<wlan_if_t> pause_bss;                       // wlan_mlme_pause_bss
    std::vector<wlan_if_t> started_vaps;                    // wlan_mlme_start_vap
    // Radio settings a new station vap takes.
    uint16_t ps_timeout_setting = 0;
    int rrm_enabled = 0;
    int admission_control = 0;
    std::vector<std::pair<std::string, int32_t>> continues; // (which, status)
    std::vector<std::pair<wlan_if_t, uint32_t>> csa_bss;    // (vap, channel number)
    std::vector<std::pair<MacAddr, uint16_t>> deauths;      // (peer, reason); the node is removed
    // AP-list configuration
    std::vector<MacAddr> desired_bssids;                    // of every vap's AP-list configuration
    bool accept_any_bssid = true;
    std::vector<MacAddr> excluded_macs;                     // of every vap's AP-list configuration

    // frame services
    std::vector<std::pair<ieee80211_node*, int>> nulldata;  // (node, power-management bit)
    std::vector<std::pair<ieee80211_node*, int32_t>> csa_completes;
    std::vector<ProbeSent> probes;
    int txq_all_empty = 1;                                  // the fake radio's queues are empty (ic_txq_depth 0)
    std::vector<int64_t> txq_checks_ms;                     // when ic_txq_depth was asked

    // protocol services
    std::vector<int> shortslot;                             // slot time at each ic_updateslot (1 short)
    // station side and management receive, for the action receive path
    int32_t csa_action_status = 0;                          // ieee80211_process_csa_ecsa_ie answer
    std::vector<std::vector<uint8_t>> csa_actions;          // bodies handed to it
    int node_ht40_capable = 1;                              // ieee80211_node_ht40_capable answer
    uint32_t linkrate_rx = 0, linkrate_tx = 0;              // mlme_get_linkrate answers
    std::vector<std::pair<ieee80211_node*, int>> assoc_requests;   // ieee80211_send_assoc (node, reassociation)
    int32_t send_assoc_status = 0;
};

UmacServices& umac_services();
// A vap's iv_smartant_train_control recorder: the machine calls it with every
// event it takes in, which lands in state_events.
int record_state_event(ieee80211_vap* vap, uint32_t event);
// Also resets the resource manager's multi-channel, power-save, TSF-timer and
// frame fakes.
void reset_umac_services();
// Number of logged calls with that name.
int umac_calls(const std::string& name);
// Index of the first logged call with that name, -1 when absent.
int umac_call_index(const std::string& name);

}  // namespace kel_fake
