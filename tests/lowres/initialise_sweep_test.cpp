// Load and MiniportInitializeEx with their N-th allocation failing: a
// failure status that leaves nothing behind, or an adapter that works.
#include <gtest/gtest.h>

#include "tests/lowres/lowres_sweep.h"

namespace {

lowres::Outcome bring_up(lowres::Run& run)
{
    const kelsim::UpResult up = run.scenario->up();
    lowres::Outcome o;
    if (up.load != STATUS_SUCCESS || up.initialize != NDIS_STATUS_SUCCESS)
        o.failed = true;
    else if (!up.port_ready)
        o.problem = "the initialise succeeded without its station port";
    else if (up.restart != NDIS_STATUS_SUCCESS || up.multicast != NDIS_STATUS_SUCCESS)
        o.failed = true;
    return o;
}

// The driver taken down and loaded again, with memory back.
std::string load_again(lowres::Run& run)
{
    std::string problem = lowres::down_and_check(run);
    if (!problem.empty())
        return problem;
    return lowres::loads_again(run);
}

TEST(LowResources, LoadAndInitialiseFailCleanlyOrWork)
{
    lowres::Phase phase;
    phase.name = "initialise";
    phase.operate = bring_up;
    phase.works = [](lowres::Run& run) { return lowres::scan_sees_ap(*run.scenario); };
    phase.retry = load_again;
    phase.budget = 40;
    lowres::sweep(phase);
}

}  // namespace
