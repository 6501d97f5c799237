// The rate a sender's rate control settles on for a receiver that measures
// its frames at an RSSI (dB above the air's noise floor): the fastest OFDM
// rate whose minimum input sensitivity (IEEE 802.11, OFDM PHY, 20 MHz) the
// signal reaches, as if loss had long since driven the choice there.
#pragma once

#include <cstdint>

namespace sim_air {

// kbit/s; fallback_kbps when the signal carries not even 6 Mbit/s.
uint32_t rate_for_signal_kbps(int8_t rssi, uint32_t fallback_kbps);

}  // namespace sim_air
