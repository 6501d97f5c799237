// A benchmark main that prints, after Google Benchmark's own output, one row
// per primitive: its time per item, its baseline's, their ratio and the goal.
#pragma once

#include <string>
#include <vector>

namespace kel_bench {

struct Pair {
    std::string primitive;   // benchmark name of the primitive
    std::string baseline;    // benchmark name of its plain baseline
    double goal;             // largest ratio aimed at, 0 = none
};

// Runs the registered benchmarks (argc/argv as Google Benchmark takes them)
// and prints the table of the pairs whose both sides ran.
int run_and_tabulate(int argc, char** argv, const std::vector<Pair>& pairs);

}  // namespace kel_bench
