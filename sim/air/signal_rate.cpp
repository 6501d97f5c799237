/*
 * Turns a signal strength above the noise floor into a bit rate by walking a table of
 * sensitivities.
 */
#include "sim/air/signal_rate.h"

#include "sim/air/air.h"

namespace sim_air {

namespace {

struct Sensitivity {
    uint32_t kbps;
    int dbm;
};

// Fastest first.
constexpr Sensitivity kOfdm[] = {
    {54000, -65}, {48000, -66}, {36000, -70}, {24000, -74}, {18000, -77}, {12000, -79}, {9000, -81}, {6000, -82},
};

}  // namespace

uint32_t rate_for_signal_kbps(int8_t rssi, uint32_t fallback_kbps)
{
    const int dbm = Air::kNoiseFloorDbm + rssi;
    // The first match is the fastest only because of the table's order: -75 dBm misses 24000 (-74)
    // and gets 18000.
    for (const Sensitivity& s : kOfdm)
        if (dbm >= s.dbm)
            return s.kbps;
    return fallback_kbps;
}

}  // namespace sim_air
