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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;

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

// One MLME station request ("join", "auth", "assoc", "reassoc").
struct MlmeRequest {
    std::string type;
    int64_t at_ms;
    ieee80211_scan_entry* entry;                            // join
    MacAddr prev_bssid;                                     // reassoc
    uint32_t timeout_ms;
};

struct UmacServices {
    std::vector<std::string> log;                           // call names in order
    std::vector<std::pair<wlan_if_t, int>> state_events;    // events that entered the vap state machine (record_state_event)
    // MLME: the BSS stops and pauses asked for (recorded by wrapping, where
    // tests/fakes/fake_mlme_script.cpp is linked, before the real ones run).
    std::vector<std::pair<wlan_if_t, uint32_t>> stop_bss;   // (vap, flags)
    std::vector<wlan_if_t> pause_bss;                       // wlan_mlme_pause_bss
    // Run by the wrapper before each real wlan_mlme_stop_bss.
    std::function<void(wlan_if_t, uint32_t)> on_stop_bss;
    // Radio settings a new station vap takes.
    uint16_t ps_timeout_setting = 0;
    int rrm_enabled = 0;
    int admission_control = 0;
    std::vector<std::pair<MacAddr, uint16_t>> deauths;      // (peer, reason), every wlan_mlme_deauth_request(_with_callback)
    // While script_mlme is set, the MLME station requests and the
    // disassociation request are scripted (tests/fakes/fake_mlme_script.cpp):
    // requests are recorded; each started one is pending in the vap's MLME
    // object until a test completes it (mlme_complete), its time-out or the
    // MLME's cancel ends it.
    bool script_mlme = false;
    // Only the disassociation requests scripted (the other requests real).
    bool script_disassoc = false;
    std::vector<MlmeRequest> mlme_requests;
    int32_t mlme_start_status = 0;                          // what the requests answer
    // Not empty: a started (re)association request sends this frame at once,
    // handing it to the MLME handlers' request-sent slot inside the call, as
    // the protocol layer does.
    std::vector<uint8_t> assoc_request_frame;
    // While script_adhoc is set, the ad hoc join and BSS start are scripted
    // (tests/fakes/fake_mlme_script.cpp) and recorded as "join_adhoc" and
    // "start_bss": a join answers adhoc_join_result and, when it is 0, takes
    // the next status of adhoc_join_statuses as its completion (slot 1)
    // inside the call (none left: the test completes it); a start answers
    // adhoc_start_result, and when that is 0x3FDCDFFF completes with
    // adhoc_start_status inside the call.
    bool script_adhoc = false;
    int32_t adhoc_join_result = 0;
    std::vector<int32_t> adhoc_join_statuses;
    int32_t adhoc_start_result = 0x3FDCDFFF;
    int32_t adhoc_start_status = 0;
    // The beacon-miss decisions asked for: (origin, vap, at ms).
    struct BeaconMiss {
        void* origin;
        wlan_if_t vap;
        int64_t at_ms;
    };
    std::vector<BeaconMiss> beacon_misses;
    std::vector<uint16_t> power_posts;                      // station power-save events, while script_mlme
    // The candidate list, while script_candidates is set
    // (tests/fakes/fake_candidate_script.cpp): every build lists these
    // entries (taking a reference on each, dropped by the free).
    bool script_candidates = false;
    std::vector<ieee80211_scan_entry*> candidates;
    uint32_t candidate_count = 0;
    struct CandidateBuild {
        int high_cost_check;
        ieee80211_scan_entry* current_ap;
        uint32_t max_age_ms;
    };
    std::vector<CandidateBuild> candidate_builds;
    // The disassociations asked for (peer, reason), the answer and the last
    // completion to raise.
    std::vector<std::pair<MacAddr, uint32_t>> disassocs;
    int32_t disassoc_status = 0;
    ieee80211_wbuf_complete_fn disassoc_callback = nullptr; // the last one's completion
    void* disassoc_arg = nullptr;

    // frame services
    std::vector<std::pair<ieee80211_node*, int>> nulldata;  // (node, power-management bit)
    std::vector<ProbeSent> probes;
    int txq_all_empty = 1;                                  // the fake radio's queues are empty (ic_txq_depth 0)
    std::vector<int64_t> txq_checks_ms;                     // when ic_txq_depth was asked

    // protocol services
    std::vector<int> shortslot;                             // slot time at each ic_updateslot (1 short)
    // station side and management receive, for the action receive path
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
// Ends the pending MLME request: the completion slot (0 join, 1 ad hoc join, 2
// authentication, 4 association, 5 reassociation) of every MLME handler
// table registered with the vap, with the status.
void mlme_complete(wlan_if_t vap, int slot, int32_t status);
// The peer's deauthentication (slot 9) or disassociation (slot 12).
void mlme_indicate(wlan_if_t vap, int slot, const uint8_t* mac, uint16_t reason);
// Beacon-miss indication (5) or internal-reset request (7) of every
// miscellaneous handler table of the vap.
void misc_indicate(wlan_if_t vap, int slot);
// Number of logged calls with that name.
int umac_calls(const std::string& name);
// Index of the first logged call with that name, -1 when absent.
int umac_call_index(const std::string& name);

}  // namespace kel_fake
