/*
 * Runs one phase of a test again and again, each time in a fresh simulated world with one chosen
 * allocation failing, and reports what went wrong. The sweep first runs the phase with no failure
 * armed to count its allocation points, then picks points and hands each to the function that runs
 * a single one. That function prepares the phase, arms the failure, operates, checks that things
 * work or can be retried, and takes the driver down to look for leaked blocks. The run object
 * carries the scenario, its configuration and the starting allocation count between these steps,
 * and a global text names the point in progress should the process die.
 */
#include "tests/lowres/lowres_sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kdl/os/win_nwf/kdl.h"
#include "platform/dma_map.h"
#include "platform/random.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"

#ifdef KEL_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace lowres {

namespace {

// The point running now, for a crash's or a hang's last words.
char g_point[256];

// Called from a signal handler or the sanitizer's death callback. The point's name goes out first
// through plain write, which is allowed in a signal handler and needs no buffer or heap, so it is
// printed even if the fuller report below cannot finish. An empty g_point means that no point is
// running and nothing is said.
void say_point()
{
    if (!g_point[0])
        return;
    const char head[] = "\nlowres: died at ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, g_point, std::strlen(g_point));
    (void)!write(2, "\n", 1);
    // Best effort: naming the call site symbolises, which a dying process may not manage.
    if (plat::world_exists())
        for (const plat::FailedAllocation& f : plat::failed_allocations())
            std::fprintf(stderr, "lowres: the failed allocation: tag %s at %s\n", f.tag_text.c_str(), f.site.c_str());
}

void on_abort(int sig)
{
    say_point();
    // The default action is put back before the signal is raised again, so the process still ends
    // by the original signal instead of entering this handler once more.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_last_words()
{
    // Every point calls this, but the handlers belong to the whole process, so they are set once.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::signal(SIGABRT, on_abort);
    std::signal(SIGSEGV, on_abort);
#ifdef KEL_SANITIZED
    __sanitizer_set_death_callback(say_point);
#endif
}

const char* kind_name(Kind k) { return k == Kind::Pool ? "pool" : "shared"; }

// An unset or empty variable gives the fallback. Text that does not begin with a number parses as
// 0, so KEL_LOWRES_FULL=yes leaves the full sweep off.
uint64_t env_u64(const char* name, uint64_t otherwise)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

// Whether the allocation's innermost caller is the host, the runner or the
// simulation rather than the driver.
bool operating_systems_own(const std::string& site)
{
    // Only the first frame counts. From "f at (sim/x.cpp:1) <- g at (y.cpp:2)" the text kept is "
    // at (sim/x.cpp:1)", which matches "(sim/"; an owner's path further up the call chain does not
    // match.
    const size_t at = site.find(" at ");
    const size_t end = site.find(" <- ");
    const std::string first = site.substr(at == std::string::npos ? 0 : at, end == std::string::npos ? std::string::npos : end - at);
    for (const char* owner : {"(platform/host/", "(tools/kelsim/", "(sim/", "(tests/"})
        if (first.find(owner) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// With n = 0 nothing is armed, and the run serves to count allocation points and to show that the
// phase works by itself. An empty problem in the result means the point passed.
PointResult run_point(const Phase& phase, Kind kind, uint64_t n)
{
    install_last_words();
    std::snprintf(g_point, sizeof g_point, "phase %s, %s allocation %llu", phase.name.c_str(), kind_name(kind),
                  (unsigned long long)n);
    PointResult result;
    std::vector<std::string> reports;
    plat::clear_verifier_reports();
    // The sink holds a reference to the local vector, so it must be removed before this function
    // returns. That happens after the world's block closes, so reports made while the world is
    // torn down are still collected.
    plat::set_verifier_sink([&reports](const std::string& text) { reports.push_back(text); });
    std::string problem;
    {
        plat::World world;
        plat::use_test_random(0, "lowres." + phase.name + "." + kind_name(kind) + "." + std::to_string(n));
        kel_test::reset_os_layer_globals();
        Run run;
        run.config = phase.config;
        // Taken before the scenario exists, so the comparison after the scenario is destroyed
        // covers everything it allocated.
        run.baseline = plat::outstanding_allocations();
        run.scenario = std::make_unique<kelsim::Scenario>(run.config);
        problem = phase.prepare ? phase.prepare(run) : std::string();
        if (!problem.empty()) {
            problem = "the run up to the phase failed: " + problem;
        } else {
            // Counting starts after prepare, so the points cover the phase's operation alone and
            // not the bring-up before it.
            const uint64_t pool_start = plat::allocation_count();
            const uint64_t shared_start = plat::shared_memory_count();
            if (n != 0 && kind == Kind::Pool)
                plat::fail_nth_allocation(n);
            if (n != 0 && kind == Kind::Shared)
                plat::fail_nth_shared_memory(n);
            const Outcome outcome = phase.operate(run);
            // Injection ends before works, retry and the take-down run, so those are judged with
            // memory available again.
            plat::clear_failure_injection();
            plat::fail_nth_shared_memory(0);
            result.pool_points = plat::allocation_count() - pool_start;
            result.shared_points = plat::shared_memory_count() - shared_start;
            const std::vector<plat::FailedAllocation> failed = plat::failed_allocations();
            result.fired = !failed.empty();
            if (result.fired)
                result.site = "tag " + failed.back().tag_text + " at " + failed.back().site;
            // A contradiction found by the phase itself comes first. Otherwise a reported failure
            // is acceptable only with a point armed and leads to retry, while a reported success
            // must prove itself through works.
            if (!outcome.problem.empty())
                problem = outcome.problem;
            else if (outcome.failed && n == 0)
                problem = "the operation failed without a failed allocation";
            else if (outcome.failed)
                problem = phase.retry ? phase.retry(run) : std::string();
            else
                problem = phase.works ? phase.works(run) : std::string();
            if (!problem.empty())
                problem = (outcome.failed ? "after a failure: " : "after a success: ") + problem;
        }
        // Runs even when prepare failed, and while the scenario still exists, so that a phase can
        // drop objects tied to it, as the group owner phase does with its client.
        if (phase.finish)
            phase.finish(run);
        const std::string down = down_and_check(run);
        // The take-down is done in any case, but its complaint is kept only if nothing failed
        // earlier, so the first cause is the one reported.
        if (problem.empty())
            problem = down;
        if (phase.after_down)
            phase.after_down(run);
        run.scenario.reset();
        if (problem.empty() && plat::outstanding_allocations() != run.baseline)
            problem = "left behind at unload:\n" + plat::leak_report();
        plat::use_system_random();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
    }
    plat::set_verifier_sink(nullptr);
    // Cleared only after the world is gone, so a crash during teardown is still named.
    g_point[0] = 0;
    // Verifier reports are added to any earlier problem, and one alone is enough to make the point
    // fail.
    for (const std::string& r : reports)
        problem += (problem.empty() ? "" : "\n") + std::string("platform verifier: ") + r;
    result.problem = problem;
    return result;
}

// Both leak checks compare with the pool count after load. For an initialised adapter the count is
// the one after the halt and before the unload, while for a failed initialise it is read before
// the take-down starts. With 40 blocks after load and 43 later, 3 are reported. If there is no
// adapter, only the take-down itself runs.
std::string down_and_check(Run& run)
{
    kelsim::Scenario& s = *run.scenario;
    host::Adapter* adapter = s.adapters() ? s.adapter() : nullptr;
    const bool initialised = adapter && adapter->state() == host::AdapterState::Initialized;
    // A failed initialise is never halted: what it left is left now.
    const bool failed_init = adapter && adapter->state() == host::AdapterState::Failed;
    const size_t after_failed_init = plat::outstanding_allocations();
    const size_t after_load = s.host().allocations_after_load();
    // The host's threads that play the protocol returning received frames
    // are the operating system's: ended, with what they held returned, so
    // that only the adapters' blocks are counted.
    for (size_t i = 0; i < s.adapters(); i++) {
        if (s.adapter(i) && s.adapter(i)->state() == host::AdapterState::Initialized) {
            host::DataPath& dp = s.data_path(i);
            dp.return_after(-1);
            dp.return_indications();
        }
    }
    const kelsim::DownResult down = s.down();
    std::string problem;
    if (initialised && !down.ok())
        problem = "the pause or halt went wrong";
    // The signed casts let a count below the one after load show as a negative number instead of a
    // huge one.
    if (problem.empty() && initialised && down.allocations_before_unload != after_load)
        problem = "the halt left " + std::to_string((long long)down.allocations_before_unload - (long long)after_load) +
                  " pool block(s) of the adapter behind:\n" + plat::leak_report();
    if (problem.empty() && failed_init && after_failed_init != after_load)
        problem = "the failed initialise left " + std::to_string((long long)after_failed_init - (long long)after_load) +
                  " pool block(s) behind:\n" + plat::leak_report();
    return problem;
}

// The driver must already be down, as load_again sees to through down_and_check. The run's
// scenario is replaced, so references into the old one must not be used afterwards; the baseline
// stays valid because it predates both.
std::string loads_again(Run& run)
{
    run.scenario.reset();
    if (plat::outstanding_allocations() != run.baseline)
        return "the unload left behind:\n" + plat::leak_report();
    kdl_os_mem_free_all();
    kel_test::reset_os_layer_globals();
    run.scenario = std::make_unique<kelsim::Scenario>(run.config);
    if (!run.scenario->up().ok())
        return "the next load and initialise failed";
    return scan_sees_ap(*run.scenario);
}

std::string hex(NDIS_STATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

// The start index is normally run.mark, the number of indications before the operation. With 5
// records and a start of 3, the last two codes are listed; a start at or past the end gives
// "none".
std::string indications_since(kelsim::Scenario& s, size_t from, size_t adapter)
{
    std::string out;
    const std::vector<host::StatusRecord>& all = s.adapter(adapter)->indications();
    for (size_t i = from; i < all.size(); i++) {
        char code[16];
        std::snprintf(code, sizeof code, "%s%08X", out.empty() ? "" : " ", (unsigned)all[i].code);
        out += code;
    }
    return out.empty() ? "none" : out;
}

std::string scan_sees_ap(kelsim::Scenario& s)
{
    const kelsim::ScanResult scan = s.scan();
    if (!scan.ok())
        return "a scan did not list the access point (scan " + std::to_string(scan.request) + ", " +
               std::to_string(scan.confirms.size()) + " confirms, " + std::to_string(scan.ap_entries) + " entries)";
    return std::string();
}

void sweep(const Phase& phase)
{
    // One point alone, to replay it.
    if (const char* only = std::getenv("KEL_LOWRES_POINT")) {
        const std::string text(only);
        // For "connect:shared:3" the colons are at 7 and 14, which gives the phase "connect", the
        // kind "shared" and N = 3. A kind other than "shared" is taken as pool.
        const size_t a = text.find(':'), b = text.find(':', a == std::string::npos ? 0 : a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "KEL_LOWRES_POINT is phase:pool|shared:N";
            return;
        }
        if (text.substr(0, a) != phase.name)
            GTEST_SKIP() << "another phase is replayed";
        const Kind kind = text.substr(a + 1, b - a - 1) == "shared" ? Kind::Shared : Kind::Pool;
        const PointResult r = run_point(phase, kind, std::strtoull(text.c_str() + b + 1, nullptr, 10));
        std::printf("lowres: %s: %s\n", text.c_str(), r.fired ? r.site.c_str() : "nothing failed");
        EXPECT_EQ("", r.problem) << text << " (" << r.site << ")";
        return;
    }

    const PointResult clean = run_point(phase, Kind::Pool, 0);
    // A failed assertion leaves the sweep here, since the points are chosen from the counts of
    // this run.
    ASSERT_EQ("", clean.problem) << "phase " << phase.name << " without failures";
    ASSERT_GT(clean.pool_points, 0u);

    const bool full = env_u64("KEL_LOWRES_FULL", 0) != 0;
    const uint64_t seed = env_u64("KEL_LOWRES_SEED", (uint64_t)std::time(nullptr) / 86400);
    const uint64_t budget = phase.budget ? phase.budget : 1;
    // Rounded up so that the pool points stay within the budget: 100 points with a budget of 40
    // give a stride of 3, and an offset of 2 then sweeps 3, 6 and so on to 99, which is 33 points.
    // A phase without a budget gets one pool point.
    const uint64_t stride = full ? 1 : (clean.pool_points + budget - 1) / budget;
    // The offset follows the seed: each day's run sweeps another residue.
    const uint64_t offset = stride > 1 ? (seed * 2654435761u + std::hash<std::string>()(phase.name)) % stride : 0;
    std::vector<std::pair<Kind, uint64_t>> points;
    for (uint64_t n = 1 + offset; n <= clean.pool_points; n += stride)
        points.emplace_back(Kind::Pool, n);
    // Shared-memory points are all swept, whatever the budget or stride.
    for (uint64_t n = 1; n <= clean.shared_points; n++)
        points.emplace_back(Kind::Shared, n);
    std::printf("lowres: phase %s: %llu pool and %llu shared-memory allocation points; sweeping %zu (pool stride %llu, "
                "offset %llu; KEL_LOWRES_SEED=%llu replays, KEL_LOWRES_FULL=1 sweeps all)\n",
                phase.name.c_str(), (unsigned long long)clean.pool_points, (unsigned long long)clean.shared_points,
                points.size(), (unsigned long long)stride, (unsigned long long)offset, (unsigned long long)seed);
    // Flushed now because a crash in a point would lose text still buffered.
    std::fflush(stdout);

    size_t failures = 0;
    for (const auto& [kind, n] : points) {
        // Named before it runs: a crash or a hang ends the process.
        std::fprintf(stderr, "lowres: %s:%s:%llu\n", phase.name.c_str(), kind_name(kind), (unsigned long long)n);
        const PointResult r = run_point(phase, kind, n);
        if (!r.fired) {
            // The operation took another path than the clean run (a retry
            // inside it, a timer's work) and ended before this point.
            continue;
        }
        if (operating_systems_own(r.site)) {
            // The host's allocation: the operating system's to fail.
            continue;
        }
        if (!r.problem.empty()) {
            failures++;
            // This failure does not end the test, so the remaining points still run.
            ADD_FAILURE() << "phase " << phase.name << ", " << kind_name(kind) << " allocation " << n << " (" << r.site
                          << "; KEL_LOWRES_POINT=" << phase.name << ":" << kind_name(kind) << ":" << n
                          << " replays it): " << r.problem;
        }
    }
    std::printf("lowres: phase %s: %zu point(s) swept, %zu failing\n", phase.name.c_str(), points.size(), failures);
}

}  // namespace lowres
