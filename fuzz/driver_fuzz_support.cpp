#include "fuzz/driver_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim_control.h"

namespace kel_fuzz {

namespace {

[[noreturn]] void harness_failed(const char* step)
{
    std::fprintf(stderr, "fuzz harness: %s failed\n", step);
    std::abort();
}

}  // namespace

kelsim::Scenario& driver()
{
    static kelsim::Scenario* s = [] {
        plat::set_verifier_sink([](const std::string& text) {
            std::fprintf(stderr, "platform verifier: %s\n", text.c_str());
            std::abort();
        });
        static plat::World* world = new plat::World();   // for the life of the process
        (void)world;
        auto* made = new kelsim::Scenario(kelsim::ScenarioConfig());
        if (!made->up().ok())
            harness_failed("bring-up");
        if (!made->scan().ok())
            harness_failed("scan");
        if (!made->connect().ok())
            harness_failed("connect");
        made->set_packet_filter();
        return made;
    }();
    return *s;
}

void keep_connected()
{
    kelsim::Scenario& s = driver();
    if (s.ap().associated(s.chip_mac()))
        return;
    s.disconnect();
    s.connect();
    s.set_packet_filter();
}

void settle(int64_t ms) { plat::run_for_ms(ms); }

}  // namespace kel_fuzz
