// The captures a test process writes to /tmp (kel_<what>_<pid>.pcap, or
// kel_<what>_<pid>_<more>.pcap): removed when the test that made them passes,
// kept and named when it fails, so a run leaves only what a failure needs.
// Linked into every test executable; it registers itself before main.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kDir = "/tmp/";

// This process's captures now in /tmp.
std::set<std::string> captures_of_this_process()
{
    std::set<std::string> out;
    const std::string pid = "_" + std::to_string(getpid());
    DIR* d = opendir(kDir);
    if (!d)
        return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 9 || name.compare(0, 4, "kel_") != 0 || name.compare(name.size() - 5, 5, ".pcap") != 0)
            continue;
        // The pid stands as a whole field: followed by the extension or by
        // another field, so that pid 12 does not take pid 123's files.
        for (size_t at = name.find(pid); at != std::string::npos; at = name.find(pid, at + 1)) {
            const char after = name[at + pid.size()];
            if (after == '.' || after == '_') {
                out.insert(kDir + name);
                break;
            }
        }
    }
    closedir(d);
    return out;
}

class CaptureCleanup : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { before_ = captures_of_this_process(); }

    // What the test made is the test's; what was there before it belongs to
    // a failed earlier test or to the suite, left to the end of the run.
    void OnTestEnd(const testing::TestInfo& info) override
    {
        for (const std::string& path : captures_of_this_process())
            if (!before_.count(path))
                keep_or_remove(path, info.result()->Failed());
    }

    void OnTestProgramEnd(const testing::UnitTest& unit) override
    {
        for (const std::string& path : captures_of_this_process())
            keep_or_remove(path, unit.Failed());
    }

    void keep_or_remove(const std::string& path, bool keep)
    {
        if (!keep) {
            std::remove(path.c_str());
            return;
        }
        if (!kept_.insert(path).second)
            return;
        struct stat st {};
        stat(path.c_str(), &st);
        std::printf("capture kept for the failure: %s (%lld bytes)\n", path.c_str(), (long long)st.st_size);
    }

    std::set<std::string> before_;
    std::set<std::string> kept_;
};

[[maybe_unused]] const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CaptureCleanup);
    return true;
}();

}  // namespace
