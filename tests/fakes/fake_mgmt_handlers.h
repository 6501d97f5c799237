// Recording fakes of the management handlers the receive dispatch hands
// frames to that are built with other units: a station's association
// response and the station MLME's authentication handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ieee80211_node;

namespace kel_fake {

struct MgmtHandlerCall {
    std::string name;        // "assocresp", "auth_sta"
    ieee80211_node* ni;
    uint32_t subtype;        // frame handlers
    uint16_t algo, seq, status;          // authentication handlers
    std::vector<uint8_t> challenge;
    std::vector<uint8_t> ies;            // the station's authentication handler
    std::vector<uint8_t> frame;          // frame handlers: the frame as handed on
};

struct MgmtHandlers {
    std::vector<MgmtHandlerCall> calls;
    int count(const std::string& name) const;
    const MgmtHandlerCall* last(const std::string& name) const;
};

MgmtHandlers& mgmt_handlers();
void reset_mgmt_handlers();

}  // namespace kel_fake
