/*
 * Runs the registered benchmarks, gathers the CPU nanoseconds per item of each run, and prints
 * rate rows and ratio rows from the medians. The reporter collects the samples while Google
 * Benchmark runs, so the tables are built only once the run is over. A row whose benchmark left no
 * sample is dropped, and a table's heading waits for its first row. Separately, a profile window
 * switches perf's sampling on and off through fifos named in the environment.
 */
#include "bench/bench_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace kel_bench {

namespace {

// Keeps the CPU time per item of every run beside the console output.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> ns_per_item;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Aggregate rows such as the mean would count as extra samples, and a run without
            // iterations would divide by zero below.
            if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration)
                continue;
            // Items per second is over the time the benchmark is measured
            // by (real or manual when it says so); the table divides the CPU
            // time by the items.
            double items = (double)r.iterations;
            // Turns the rate back into a count: 2,000,000 items/s over 0.032 s is 64,000 items, so
            // 0.032 s of CPU time gives 500 ns each. Without the counter, an iteration counts as
            // one item.
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0) {
                const double seconds = r.run_name.time_type.empty() ? r.cpu_accumulated_time : r.real_accumulated_time;
                items = it->second.value * seconds;
            }
            benchmark::BenchmarkName name = r.run_name;
            // A name ending in /real_time is stored without that suffix, so a row finds it by the
            // plain name.
            name.time_type.clear();
            ns_per_item[name.str()].push_back(r.cpu_accumulated_time * 1e9 / items);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool median(const std::string& name, double* out) const
    {
        auto it = ns_per_item.find(name);
        if (it == ns_per_item.end() || it->second.empty())
            return false;
        // Sorts a copy because the method is const; samples 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        *out = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        return true;
    }
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Sends a command to perf and waits for its acknowledgement.
void perf_command(const char* command)
{
    // A ctl of -2 means the environment has not been read yet; -1 means there is no usable fifo,
    // and later calls return at once.
    static int ctl = -2, ack = -1;
    if (ctl == -2) {
        const char* c = std::getenv("KEL_PERF_CTL");
        const char* a = std::getenv("KEL_PERF_ACK");
        ctl = c ? open(c, O_WRONLY) : -1;
        ack = a ? open(a, O_RDONLY) : -1;
    }
    if (ctl < 0)
        return;
    if (write(ctl, command, std::strlen(command)) < 0)
        return;
    char reply[16];
    // Blocks until perf answers, so that sampling is on before the timed loop starts.
    if (ack >= 0)
        (void)!read(ack, reply, sizeof reply);
}

}  // namespace

ProfileWindow::ProfileWindow() { perf_command("enable\n"); }
ProfileWindow::~ProfileWindow() { perf_command("disable\n"); }

int run_and_tabulate(int argc, char** argv, const std::vector<Pair>& pairs, const std::vector<Rate>& rates)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool header = false;
    for (const Rate& r : rates) {
        double ns;
        if (!reporter.median(r.name, &ns))
            continue;
        if (!header) {
            std::printf("\n%-40s %10s %12s %-20s %s\n", "data path (CPU time)", "ns/frame", "frames/s", "goal",
                        "verdict");
            header = true;
        }
        const double per_s = 1e9 / ns;
        char goal[32] = "-";
        const char* v = "-";
        // A rate goal takes precedence over max_ns. The goal text replaces only what is printed;
        // the verdict still compares with min_per_second.
        if (r.min_per_second > 0) {
            if (!r.goal_text.empty())
                std::snprintf(goal, sizeof goal, "%s", r.goal_text.c_str());
            else if (r.simulator_included)
                std::snprintf(goal, sizeof goal, ">= %g M/s w/o sim", r.min_per_second / 1e6);
            else
                std::snprintf(goal, sizeof goal, ">= %g M/s", r.min_per_second / 1e6);
            v = per_s >= r.min_per_second ? "met" : r.simulator_included ? "see --profile" : "MISSED";
        } else if (r.max_ns > 0) {
            std::snprintf(goal, sizeof goal, "<= %g ns", r.max_ns);
            v = verdict(ns <= r.max_ns);
        }
        std::printf("%-40s %10.1f %10.3f M %-20s %s\n", r.name.c_str(), ns, per_s / 1e6, goal, v);
    }

    header = false;
    for (const Pair& p : pairs) {
        double a, b;
        if (!reporter.median(p.primitive, &a) || !reporter.median(p.baseline, &b))
            continue;
        if (!header) {
            std::printf("\n%-28s %10s %-28s %10s %8s %-10s %s\n", "primitive (CPU time)", "ns/item", "baseline",
                        "ns/item", "ratio", "goal", "verdict");
            header = true;
        }
        // Above 1 the primitive is the slower one: 600 ns beside 500 ns prints 1.20x and misses a
        // goal of 1.1.
        const double ratio = a / b;
        char goal[32] = "-";
        const char* v = "-";
        if (p.goal > 0) {
            std::snprintf(goal, sizeof goal, "<= %gx", p.goal);
            v = verdict(ratio <= p.goal);
        }
        std::printf("%-28s %10.1f %-28s %10.1f %7.2fx %-10s %s\n", p.primitive.c_str(), a, p.baseline.c_str(), b, ratio,
                    goal, v);
    }
    return 0;
}

}  // namespace kel_bench
