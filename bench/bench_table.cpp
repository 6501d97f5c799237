#include "bench/bench_table.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace kel_bench {

namespace {

// Keeps the time per item of every run beside the console output.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_item;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            auto it = r.counters.find("items_per_second");
            double ns;
            if (it != r.counters.end() && it->second.value > 0)
                ns = 1e9 / it->second.value;
            else
                ns = r.real_accumulated_time * 1e9 / (double)r.iterations;
            std::string name = r.benchmark_name();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.erase(name.size() - suffix.size());
            ns_per_item[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int run_and_tabulate(int argc, char** argv, const std::vector<Pair>& pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-28s %12s %-26s %12s %9s %6s\n", "primitive", "ns/item", "baseline", "ns/item", "ratio", "goal");
    for (const Pair& p : pairs) {
        auto a = reporter.ns_per_item.find(p.primitive);
        auto b = reporter.ns_per_item.find(p.baseline);
        if (a == reporter.ns_per_item.end() || b == reporter.ns_per_item.end())
            continue;
        double ratio = a->second / b->second;
        char goal[16] = "-";
        if (p.goal > 0)
            std::snprintf(goal, sizeof goal, "%s%.0fx", ratio <= p.goal ? "<=" : "> ", p.goal);
        std::printf("%-28s %12.1f %-26s %12.1f %8.1fx %6s\n", p.primitive.c_str(), a->second, p.baseline.c_str(),
                    b->second, ratio, goal);
    }
    return 0;
}

}  // namespace kel_bench
