// The low-resources sweep: an operation of the whole driver, driven through
// the host only, run again in a fresh simulated machine with its N-th
// allocation failing, for every N the operation reaches (or a stride of
// them that changes from run to run). Each point must end in a failure
// status told to the operating system or in a success that works; a
// failure must leave the driver able to do it again once memory is back;
// and nothing may crash, hang, be used after its free, or be left behind at
// halt and unload.
//
// Environment: KEL_LOWRES_FULL=1 sweeps every point; KEL_LOWRES_SEED=S
// replays a run's choice of points (each run prints its seed);
// KEL_LOWRES_POINT=phase:kind:N runs one point (kind "pool" or "shared").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/kelsim/scenario.h"

namespace lowres {

// One run of a phase: its scenario (a retry may replace it) and what the
// phase's steps keep between them.
struct Run {
    kelsim::ScenarioConfig config;
    std::unique_ptr<kelsim::Scenario> scenario;
    size_t baseline = 0;   // pool blocks before the first scenario
    size_t mark = 0;       // indications before the swept operation
};

// What the swept operation came to.
struct Outcome {
    bool failed = false;    // the operating system was told of a failure
    std::string problem;    // neither that nor a success: what was wrong
};

struct Phase {
    std::string name;
    kelsim::ScenarioConfig config;
    // Brings the run to where the swept operation starts, without failures;
    // empty, or what went wrong.
    std::function<std::string(Run&)> prepare;
    // The swept operation.
    std::function<Outcome(Run&)> operate;
    // After a success: that it works. After a failure: that a retry with
    // memory back works. Empty, or what failed.
    std::function<std::string(Run&)> works;
    std::function<std::string(Run&)> retry;
    // Lets go of what the phase's steps made beside the scenario, before
    // the adapter is halted (optional).
    std::function<void(Run&)> finish;
    // And what must outlive the halt, once the driver is unloaded (optional).
    std::function<void(Run&)> after_down;
    // Points a run of the CI sweeps at most of the pool's (a stride over
    // them); the shared-memory points are few and always all swept.
    size_t budget = 24;
};

enum class Kind { Pool, Shared };

struct PointResult {
    bool fired = false;           // the failure was injected
    uint64_t pool_points = 0;     // allocations the operation asked for (a run without failure)
    uint64_t shared_points = 0;
    std::string site;             // the failed allocation's tag and call site
    std::string problem;          // empty when the point passed
};

// One point in its own machine; n == 0 runs the operation without failure.
PointResult run_point(const Phase& phase, Kind kind, uint64_t n);

// The phase's sweep: a run without failure to count its points, then the
// points chosen; each failing point is a test failure naming it.
void sweep(const Phase& phase);

// Steps the phases share.
std::string scan_sees_ap(kelsim::Scenario& s);
// A status in hex.
std::string hex(NDIS_STATUS status);
// The status codes adapter s indicated from indication `from` on, in hex.
std::string indications_since(kelsim::Scenario& s, size_t from, size_t adapter = 0);
// Halts (after the pause) and checks that the adapter freed at its halt what
// it allocated since the load, then unloads.
std::string down_and_check(Run& run);
// Once the driver is unloaded: nothing of it left; then a fresh machine's
// load and initialise, and a scan that lists the access point.
std::string loads_again(Run& run);

}  // namespace lowres
