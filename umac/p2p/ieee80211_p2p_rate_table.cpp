// The P2P device's fixed rate set: P2P operation excludes the 802.11b
// rates, so the eight OFDM rates (500 kbit/s units); the radio marks its
// basic ones.
#include <cstdint>

extern const uint8_t ieee80211_p2p_rates[8];
const uint8_t ieee80211_p2p_rates[8] = {12, 18, 24, 36, 48, 72, 96, 108};
