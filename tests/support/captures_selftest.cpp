// Drives tests/support/captures.cpp for captures_test.sh: each test makes a
// capture named as the tests name theirs; KEL_CAPTURES_SELFTEST_FAIL fails
// the second.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string make_capture(const char* what)
{
    const std::string path = "/tmp/kel_" + std::string(what) + "_" + std::to_string(getpid()) + ".pcap";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fputs("capture", f);
        std::fclose(f);
    }
    std::printf("made %s\n", path.c_str());
    return path;
}

TEST(Captures, APassingTestsCapture)
{
    make_capture("selftest_pass");
    // Another process's, whose pid begins with this one's.
    const std::string neighbour = "/tmp/kel_selftest_neighbour_" + std::to_string(getpid()) + "0.pcap";
    if (std::FILE* f = std::fopen(neighbour.c_str(), "wb"))
        std::fclose(f);
    std::printf("neighbour %s\n", neighbour.c_str());
}

TEST(Captures, APossiblyFailingTestsCapture)
{
    make_capture("selftest_fail");
    EXPECT_EQ(nullptr, std::getenv("KEL_CAPTURES_SELFTEST_FAIL"));
}

}  // namespace
