// The connected adapter paused, restarted and reset (MiniportResetEx), and
// its halt, with their N-th allocation failing: each refused with a status
// or done, data moving again once memory is back; a halt that leaves
// nothing of the adapter behind, after which the driver loads again.
#include <gtest/gtest.h>

#include "tests/lowres/lowres_sweep.h"

namespace {

const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::string connected(lowres::Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    if (!s.up().ok())
        return "the adapter did not come up";
    if (!s.scan().ok() || !s.connect().ok())
        return "the station did not connect";
    s.set_packet_filter();
    return std::string();
}

std::string data_moves(kelsim::Scenario& s)
{
    // A reset may end the association (the OS is told): connect again.
    if (!s.ap().associated(s.chip_mac())) {
        s.disconnect();
        if (!s.scan().ok() || !s.connect().ok())
            return "the station did not connect again";
    }
    const std::vector<uint8_t> body = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'p', 'r', 'h'};
    if (!s.send_to_ap(kWired, body).ok())
        return "a frame to the access point did not go";
    if (!s.receive_from_ap(kWired, body).ok())
        return "a frame from the access point was not indicated";
    return std::string();
}

// Pause, restart, reset: the first refused ends the sequence (which step
// in g_step), as the OS would stop there.
int g_step = 0;

lowres::Outcome pause_restart_reset(lowres::Run& run)
{
    host::DataPath& dp = run.scenario->data_path();
    lowres::Outcome o;
    g_step = 0;
    if (dp.pause() != NDIS_STATUS_SUCCESS) {
        o.failed = true;
        return o;
    }
    g_step = 1;
    if (dp.restart() != NDIS_STATUS_SUCCESS) {
        o.failed = true;
        return o;
    }
    g_step = 2;
    o.failed = dp.reset() != NDIS_STATUS_SUCCESS;
    return o;
}

std::string moves_after(lowres::Run& run) { return data_moves(*run.scenario); }

// What was refused is asked again.
std::string again(lowres::Run& run)
{
    host::DataPath& dp = run.scenario->data_path();
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (g_step == 0)
        status = dp.pause();
    if (status == NDIS_STATUS_SUCCESS && g_step <= 1)
        status = dp.restart();
    if (status == NDIS_STATUS_SUCCESS && g_step == 2)
        status = dp.reset();
    if (status != NDIS_STATUS_SUCCESS)
        return "asked again, step " + std::to_string(g_step) + " failed with " + lowres::hex(status);
    return data_moves(*run.scenario);
}

TEST(LowResources, PauseRestartAndResetFailCleanlyOrWork)
{
    lowres::Phase phase;
    phase.name = "pause-restart-reset";
    phase.prepare = connected;
    phase.operate = pause_restart_reset;
    phase.works = moves_after;
    phase.retry = again;
    lowres::sweep(phase);
}

// The halt (after NDIS's pause) under failures: whatever fails, the adapter
// leaves nothing behind, and the driver loads and works again.
lowres::Outcome halt(lowres::Run& run)
{
    lowres::Outcome o;
    o.problem = lowres::down_and_check(run);
    return o;
}

TEST(LowResources, HaltUnderFailuresLeavesNothingBehind)
{
    lowres::Phase phase;
    phase.name = "halt";
    phase.prepare = connected;
    phase.operate = halt;
    phase.works = lowres::loads_again;
    lowres::sweep(phase);
}

}  // namespace
