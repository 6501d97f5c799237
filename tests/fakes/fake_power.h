// Power save until it is built: the vap's power objects and U-APSD flags,
// the nodes' power-save queues (both logged and counted in the umac
// services record), and a recorder of the station power-save unpause.
#pragma once

#include <cstdint>
#include <vector>

namespace kel_fake {

struct FakePower {
    std::vector<void*> unpaused;       // ieee80211_sta_power_unpause objects, in call order
    std::vector<int64_t> unpause_ms;   // when
    int unpause_status = 0;            // answer of ieee80211_sta_power_unpause
};

FakePower& power_fake();
void reset_power_fake();

}  // namespace kel_fake
