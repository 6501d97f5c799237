// A benchmark main that prints, after Google Benchmark's own output, two
// tables in CPU time per item (the median over --benchmark_repetitions):
// the data-path rows, each with its frames per second, its goal and a
// verdict; and the ratio rows, a primitive beside a baseline doing
// comparable work, with the largest ratio aimed at and a verdict.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace kel_bench {

// The whole transmit or receive path's goal, frames per second per core.
constexpr double kPathFramesPerSecond = 1.1e6;

struct Pair {
    std::string primitive;  // benchmark name of the primitive
    std::string baseline;   // benchmark name of its baseline
    double goal;            // largest ratio aimed at, 0 = none
};

struct Rate {
    std::string name;       // benchmark name (items are frames)
    double min_per_second;  // the goal as a rate, 0 = none
    double max_ns = 0;      // or as a time per frame, 0 = none
    std::string goal_text = {};  // the goal as given, when the rate only stands for it
    // The figure includes the simulator's cost, which the goal excludes: a
    // rate at the goal proves it, one below leaves it to a profile
    // (`scripts/bench --profile`) that takes the simulator's share out.
    bool simulator_included = false;
};

// Runs the registered benchmarks (argc/argv as Google Benchmark takes them)
// and prints the tables of the rows whose benchmarks ran. A benchmark
// missing its goal does not change the exit status.
int run_and_tabulate(int argc, char** argv, const std::vector<Pair>& pairs, const std::vector<Rate>& rates = {});

// The timed loop of a benchmark, for a profile of it alone: with
// KEL_PERF_CTL and KEL_PERF_ACK naming the control and acknowledgement
// fifos of `perf record --control fifo:CTL,ACK -D -1`, perf samples only
// while a window is open. Without them it does nothing.
class ProfileWindow {
public:
    ProfileWindow();
    ~ProfileWindow();
    ProfileWindow(const ProfileWindow&) = delete;
    ProfileWindow& operator=(const ProfileWindow&) = delete;
};

// A data-path row with the whole path's goal.
inline Rate path_rate(const std::string& name) { return Rate{name, kPathFramesPerSecond}; }

}  // namespace kel_bench
