// A recording fake of the radio's 135 method slots, standing where the
// adapter will fill them: every slot records its call and answers a neutral
// value; a few answer from state the test sets. Also small helpers that fill
// a radio's channel list and rate sets as the adapter would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "umac/radio/ieee80211_radio.h"

namespace kel_fake {

// One generic hardware timer as the radio's ic_hwtimer_* slots hand it out.
struct FakeHwTimer {
    int tsf_id = 0;
    ieee80211_hwtimer_fn trigger = nullptr, overflow = nullptr, outofrange = nullptr;
    void* arg = nullptr;
    bool running = false;
    uint32_t next = 0, period = 0;      // the last start
    std::vector<std::pair<char, uint32_t>> ops;  // ('s', next) starts, ('p', 0) stops, in order
};

struct RadioCall {
    int slot;
    std::string name;
};

// A vap pause handed to the device layer (slots 121 ic_vap_lmac_pause_control
// and 123 ic_vap_pause_control).
struct PauseControl {
    int slot;
    ieee80211_vap* vap;
    int pause;
    uint32_t extra;   // slot 123: the multi-channel-pause marker
};

// A management frame handed to ic_tx_mgt_send: its bytes, node and buffer
// flags when it was sent.
struct MgtFrame {
    std::vector<uint8_t> bytes;
    ieee80211_node* node;
    uint32_t flags;
    uint8_t tid;
    int64_t at_ms;
};

// The adapter record around the radio: the radio first, then what the fake
// keeps per radio.
struct FakeRadio {
    ieee80211_radio radio;
    std::vector<RadioCall> calls;
    std::vector<std::pair<std::string, int>> cwm_settings;  // (setter, value) in call order
    std::vector<std::string> debug_lines;
    int set_channel_status = 0;
    int set_channel_calls = 0;
    int vap_deletes = 0;
    uint32_t bt_coex_activity = 0;   // ic_bt_coex_get_info answer to query 1 (Bluetooth active)
    // TSFs the ic_gettsf* slots read (the halves read 0xDEADBEEF when bad).
    uint64_t tsf64 = 0, tsf2_64 = 0;
    bool tsf_bad_hi = false, tsf_bad_lo = false;
    // Generic hardware timers of ic_hwtimer_*: refused when hwtimer_fails.
    bool hwtimer_fails = false;
    std::vector<std::unique_ptr<FakeHwTimer>> hwtimers;
    int hwtimers_freed = 0;
    std::vector<PauseControl> pause_controls;
    std::vector<int> pwrsave_states;  // ic_pwrsave_set_state arguments
    uint32_t beacon_interval = 0;     // ic_get_beacon_interval answer
    int node_queued = 0;             // ic_node_queued_count answer for every node
    std::vector<int> sched_more_data;   // ic_node_sched_tx: the more-data argument of each call
    int beacon_sync_pending = 0;     // ic_beacon_sync_pending answer
    int cwm_width = 0;               // ic_cwm_get_width answer (1: 40 MHz)
    int cwm_extoffset = 0;           // ic_cwm_get_extoffset answer
    std::vector<ieee80211_node*> ampdu_params;   // ic_set_ampdu_params nodes
    // ic_tx_mgt_send keeps every frame and answers tx_mgt_status. With
    // complete_mgt it completes the buffer (as failed when the status is
    // not 0); without, the device swallows it (node reference dropped,
    // buffer freed) and the test raises the completion events itself.
    std::vector<MgtFrame> mgt_frames;
    int tx_mgt_status = 0;
    bool complete_mgt = false;
    // Slot 1 as the adapter's vap creation answers it; unset: refused (null).
    std::function<ieee80211_vap*(ieee80211_radio*, int, int, uint32_t, const uint8_t*)> vap_create;
};

inline FakeRadio* fake_of(ieee80211_radio* ic) { return reinterpret_cast<FakeRadio*>(ic); }

// A radio as the adapter fills it before the protocol attach: zeroed, its
// locks and vap list, station mode, two streams, WME, the maker's address,
// the recording method slots, the default channels and rate sets.
void init_radio(ieee80211_radio* ic, void* osdev);
// Fills every method slot with the recording fake.
void fill_radio_slots(ieee80211_radio* ic);
// Calls recorded for one slot number.
int slot_calls(ieee80211_radio* ic, int slot);
// Sets a TSF (0 primary, 1 second) as the ic_gettsf* slots read it.
void set_tsf(ieee80211_radio* ic, int tsf_id, uint64_t tsf);
// Moves a TSF forward as the hardware would: each started hardware timer of
// that TSF whose start value the low word reached interrupts (its trigger
// runs) until it is stopped or armed at a value not yet reached. The
// interrupts delivered.
int advance_tsf(ieee80211_radio* ic, int tsf_id, uint64_t us);
// (vap, pause) of the device-layer pauses of one of the slots 121 and 123.
std::vector<std::pair<ieee80211_vap*, int>> pause_controls(ieee80211_radio* ic, int slot);
const char* radio_slot_name(int slot);

// Appends a channel as the adapter's channel-list set-up would.
ieee80211_chan* add_channel(ieee80211_radio* ic, uint16_t freq, uint32_t flags, uint8_t ieee, uint8_t flagext = 0);
// 2.4 GHz channels 1..13 as 11b, 11g and HT20 entries, channel 6 also HT40
// plus and minus; 5 GHz channels 36..48 as 11a and HT20 entries, 36 HT40
// plus and 40 HT40 minus.
void add_default_channels(ieee80211_radio* ic);
// Supported legacy rate sets per phy mode, without basic bits.
void fill_rate_sets(ieee80211_radio* ic);
// Appends the vap to the radio's vap list, or takes it out, as the vap
// creation and deletion do (a vap no longer listed is left alone).
void link_vap(ieee80211_radio* ic, ieee80211_vap* vap);
void unlink_vap(ieee80211_radio* ic, ieee80211_vap* vap);

}  // namespace kel_fake
