// What the frame senders handed to the radio, and an OS port
// for a vap: every frame sent (null data with its power-management bit,
// PS-Poll, management with its bypass argument, data the port was handed) in
// one ordered record; transmit completions with their status as the port
// sees them; the vap's transmit/receive events driven by the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "umac/frame/ieee80211_txrx.h"

namespace kel_fake {

struct SentFrame {
    std::string kind;        // "null", "pspoll", "mgmt" or "data"
    ieee80211_node* node;
    wbuf* buf;               // null for null data and PS-Poll
    int arg;                 // null: the PM bit; mgmt: the node was paused (a frame
                             // for a paused node reaches the radio only when forced)
    uint32_t flags;          // the buffer's flags when it was sent
    int64_t at_ms;
};

struct TxCompletion {
    ieee80211_node* node;
    wbuf* buf;
    uint32_t status;         // ts_flags: 1 error
};

struct FakeFrames {
    std::vector<SentFrame> sent;
    std::vector<TxCompletion> completions;

    // Sent frames of a kind, in order.
    std::vector<SentFrame> of(const std::string& kind) const;
    // "null1", "null0", "pspoll", "mgmt", "data" in send order.
    std::vector<std::string> kinds() const;
};

FakeFrames& frames();
// Records a frame the fake radio's management transmit was handed: null
// data (with its power-management bit, also in the services' null-data
// list), PS-Poll, probe requests (in the services' probe list),
// deauthentications and disassociations (in the data path's lists) and any
// other management frame.
void record_mgt_frame(ieee80211_node* ni, wbuf* buf);
void reset_frames();

// The vap's transmit/receive handlers: an event of the type, its value.
void txrx_event(ieee80211_vap* vap, uint32_t type, uint32_t u = 0);
// The mask the vap's handler slot of (fn, arg) holds, 0 when none.
uint32_t txrx_mask(ieee80211_vap* vap, ieee80211_txrx_event_fn fn, void* arg);
// Registered handlers of a vap.
int txrx_handlers(ieee80211_vap* vap);
// The vap's OS port: data frames it is handed are recorded as "data" and
// completed at once with success; every completion is recorded.
void install_os_port(ieee80211_vap* vap);

}  // namespace kel_fake
