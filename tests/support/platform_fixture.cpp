#include "tests/support/platform_fixture.h"

namespace kel_test {

void PlatformTest::SetUp()
{
    plat::clear_verifier_reports();
    plat::set_verifier_sink([this](const std::string& text) {
        if (expecting_)
            collected_.push_back(text);
        else
            ADD_FAILURE() << "platform verifier: " << text;
    });
    world_ = std::make_unique<plat::World>(world_options());
}

void PlatformTest::TearDown()
{
    expecting_ = false;
    world_.reset();
    plat::set_verifier_sink(nullptr);
}

void PlatformTest::expect_reports(bool on) { expecting_ = on; }

std::vector<std::string> PlatformTest::take_reports()
{
    std::vector<std::string> out;
    out.swap(collected_);
    return out;
}

bool PlatformTest::reported(const std::string& fragment)
{
    for (const std::string& r : collected_)
        if (r.find(fragment) != std::string::npos)
            return true;
    return false;
}

}  // namespace kel_test
