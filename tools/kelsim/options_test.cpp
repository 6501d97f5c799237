// The runner's options, as a new user gives them: each bad value refused
// before anything runs (status 2, the option named on standard error with
// the values it takes, nothing on standard output, no file left in the
// directory it ran in); --help anywhere prints the help; and the runs the
// refusals must not stop still run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> left;   // files the run left in its directory
};

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// kelsim with the arguments in a fresh directory of its own.
Outcome run(const std::vector<std::string>& args)
{
    static int n = 0;
    const fs::path dir = fs::temp_directory_path() / ("kelsim_options_" + std::to_string(getpid()) + "_" +
                                                      std::to_string(n++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path out = dir.string() + ".out", err = dir.string() + ".err";
    std::vector<char*> argv;
    std::string program = KELSIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    Outcome r;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(out);
    r.err = read_file(err);
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        r.left.push_back(e.path().filename().string());
    fs::remove_all(dir);
    fs::remove(out);
    fs::remove(err);
    return r;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + (a.empty() ? std::string("\"\"") : a);
    return s;
}

// A refusal: the arguments, the option the message names, and what else it
// must say (the values the option takes, the reason), "" for nothing more.
struct Refusal {
    std::vector<std::string> args;
    const char* option;
    const char* says;
};

const Refusal kRefusals[] = {
    // Values out of range or not numbers; an option without its value.
    {{"--ap-channel", "15"}, "--ap-channel", "not in the channel list"},
    {{"--ap-channel", "166"}, "--ap-channel", "1-165"},
    {{"--ap-channel", "0"}, "--ap-channel", "1-165"},
    {{"--ap-channel", "37"}, "--ap-channel", "not in the channel list"},
    {{"--ap-channel", "abc"}, "--ap-channel", "not a decimal number"},
    {{"--ap-channel", "-3"}, "--ap-channel", "not a decimal number"},
    {{"--ap-channel"}, "--ap-channel", "needs a value"},
    {{"--hal", "--channel", "99"}, "--channel", "2412-5825"},
    {{"--hal", "--channel", "2412x"}, "--channel", "not a decimal number"},
    {{"--hal", "--mac-rev", "16"}, "--mac-rev", "0-15"},
    {{"--hal", "--country", "1000"}, "--country", "0-999"},
    {{"--hal", "--width", "ht80"}, "--width", "ht20, ht40+ or ht40-"},
    {{"--bogus"}, "--bogus", "unknown option"},
    // Options of the other kind of run.
    {{"--hal", "--ap-channel", "36"}, "--ap-channel", "whole-driver run"},
    {{"--wpa2", "a passphrase", "--hal"}, "--wpa2", "whole-driver run"},
    {{"--amp-pals", "--hal"}, "--amp-pals", "takes only --pcap"},
    {{"--amp-pals", "--ap-channel", "6"}, "--amp-pals", "takes only --pcap"},
    {{"--amp-pals", "--wpa2", "a passphrase"}, "--amp-pals", "takes only --pcap"},
    // The passphrase: 8-63 ASCII characters, each 32-126.
    {{"--wpa2"}, "--wpa2", "needs a passphrase"},
    {{"--wpa2", "short"}, "--wpa2", "8 to 63 ASCII characters (32-126)"},
    {{"--wpa2", "0123456789012345678901234567890123456789012345678901234567890123"}, "--wpa2", "this one has 64"},
    {{"--wpa2", "kelwifi\tpassphrase"}, "--wpa2", "character 8 is 0x09"},
    {{"--wpa2", "kelwifi passphrase\x7F"}, "--wpa2", "character 19 is 0x7F"},
    {{"--wpa2", "kelwifi p\xC3\xA4ssphrase"}, "--wpa2", "character 10 is 0xC3"},
    {{"--devid", "0x13", "--wpa2", "pass\x01word"}, "--wpa2", "character 5 is 0x01"},
    // A capture that cannot be written, on each family's run.
    {{"--pcap", ""}, "--pcap", "empty"},
    {{"--pcap", "/nonexistent-dir/air.pcap"}, "--pcap", "cannot write"},
    {{"--hal", "--pcap", "/nonexistent-dir/air.pcap"}, "--pcap", "cannot write"},
    {{"--devid", "0x13", "--pcap", "/nonexistent-dir/air.pcap"}, "--pcap", "cannot write"},
    {{"--devid", "0x24", "--pcap", "/nonexistent-dir/air.pcap"}, "--pcap", "cannot write"},
    // The hardware-layer runs of the kr7200 and kr7100 are off the air: a
    // capture they would not write is refused, as are options they ignore.
    {{"--hal", "--devid", "0x24", "--pcap", "air.pcap"}, "--pcap", "does not put the chip on the air"},
    {{"--hal", "--devid", "0x13", "--pcap", "air.pcap"}, "--pcap", "does not put the chip on the air"},
    {{"--hal", "--devid", "0x24", "--regdomain", "0x10"}, "--regdomain", "only the kr7300"},
    {{"--hal", "--devid", "0x24", "--run-ms", "500"}, "--run-ms", "fixed steps"},
    // A channel the chip's list for the driver's default country lacks:
    // 12-14 and 144 there, 5 GHz on a 2 GHz-only kr7200 board.
    {{"--ap-channel", "14"}, "--ap-channel", "1 2 3 4 5 6 7 8 9 10 11 36"},
    {{"--ap-channel", "12"}, "--ap-channel", "not in the channel list"},
    {{"--ap-channel", "144"}, "--ap-channel", "not in the channel list"},
    {{"--devid", "0x13", "--ap-channel", "14"}, "--ap-channel", "not in the channel list"},
    {{"--devid", "0x24", "--mac-version", "0xC0", "--ap-channel", "36"}, "--ap-channel", "a kr7200 runs"},
    // The hardware-layer run's channel against the chip's list for the
    // country, with the frequencies it has for the width.
    {{"--hal", "--channel", "2413"}, "--channel", "with ht20: 2412 2417"},
    {{"--hal", "--channel", "2413", "--pcap", "air.pcap"}, "--channel", "not in the channel list"},
    {{"--hal", "--channel", "2472", "--width", "ht40+"}, "--channel", "with ht40+: 2412 2417 2422 2427 2432 2437 2442 5180"},
    {{"--hal", "--channel", "2462", "--width", "ht40+"}, "--width", "at 2462 MHz: ht20 ht40-"},
    {{"--hal", "--country", "392", "--channel", "5825"}, "--channel", "for country 392"},
    {{"--hal", "--devid", "0x24", "--channel", "2413"}, "--channel", "kr7200"},
    {{"--hal", "--devid", "0x24", "--mac-version", "0xC0", "--channel", "5180"}, "--channel", "2412"},
    {{"--hal", "--devid", "0x13", "--channel", "2413"}, "--channel", "takes: 2412"},
    {{"--hal", "--devid", "0x13", "--mac-version", "7", "--channel", "5180"}, "--channel", "2462 MHz"},
    // Countries and image domains against the regulatory table.
    {{"--hal", "--country", "998"}, "--country", "it takes 0 8 12"},
    {{"--hal", "--devid", "0x24", "--country", "998"}, "--country", "not a country of the driver's regulatory table"},
    {{"--hal", "--devid", "0x13", "--country", "998"}, "--country", "not a country of the driver's regulatory table"},
    {{"--hal", "--regdomain", "0x10"}, "--regdomain", "with 0x10 --country takes 0 170"},
    {{"--hal", "--regdomain", "0x7777"}, "--regdomain", "a domain pair 0x0 0x3"},
    // Identities the family's attach refuses, with the versions it takes;
    // a refused capture not left behind.
    {{"--devid", "0x24", "--mac-version", "0x999"}, "--mac-version", "takes MAC versions 0xC 0xD 0x40 0x80 0xC0 0x140 0x180"},
    {{"--devid", "0x24", "--mac-version", "0x999", "--pcap", "air.pcap"}, "--mac-version", "status 13"},
    {{"--hal", "--devid", "0x24", "--mac-version", "0x14"}, "--mac-version", "0x180"},
    {{"--hal", "--mac-version", "0x123"}, "--mac-version", "0x1C0 (revisions 3-15) 0x200"},
    {{"--hal", "--mac-version", "0x1C0", "--mac-rev", "1"}, "--mac-rev", "0x1C0 (revisions 3-15)"},
    {{"--devid", "0x13", "--mac-version", "3"}, "--mac-version", "takes MAC versions 5"},
    {{"--devid", "0x13", "--hal", "--mac-version", "5", "--mac-rev", "1"}, "--mac-rev", "5 (revisions 2-15)"},
    // Device ids: one the driver does not take names those it takes.
    {{"--devid", "0x9999"}, "--devid", "kr7300 0x0030"},
    {{"--devid", "0x9999"}, "--devid", "kr7100 0x0013 0x001D"},
    {{"--hal", "--devid", "0x99"}, "--devid", "kr7200 0x000B"},
    // Hexadecimal where a decimal value is meant, and an option given twice.
    {{"--ap-channel", "0x6"}, "--ap-channel", "not a decimal number"},
    {{"--hal", "--country", "0x348"}, "--country", "not a decimal number"},
    {{"--hal", "--mac-rev", "0x3"}, "--mac-rev", "not a decimal number"},
    {{"--devid", "0x13", "--hal", "--channel", "0x96C"}, "--channel", "not a decimal number"},
    {{"--ap-channel", "6", "--ap-channel", "11"}, "--ap-channel", "more than once"},
    {{"--hal", "--channel", "2412", "--channel", "2437"}, "--channel", "more than once"},
    {{"--pcap", "a.pcap", "--pcap", "b.pcap"}, "--pcap", "more than once"},
    {{"--devid", "0x13", "--mac-version", "5", "--mac-version", "7"}, "--mac-version", "more than once"},
    // What a kr7100 lacks, with the reason and what the family runs.
    {{"--devid", "0x13", "--hal", "--width", "ht20"}, "--width", "no HT"},
    {{"--devid", "0x13", "--hal", "--width", "ht20"}, "--width", "a kr7100 runs the whole driver"},
    {{"--devid", "0x13", "--amp-pals"}, "--amp-pals", "message interface"},
    {{"--devid", "0x13", "--wpa2", "short"}, "--wpa2", "8 to 63"},
    {{"--devid", "0x13", "--hal", "--wpa2", "a passphrase"}, "--wpa2", "whole-driver run"},
    // 5 GHz on the 2.4 GHz radios (kr7130, kr7150).
    {{"--devid", "0x13", "--mac-version", "7", "--ap-channel", "36"}, "--ap-channel", "a kr7100 runs"},
    {{"--devid", "0x13", "--mac-version", "15", "--ap-channel", "36"}, "--ap-channel", "a kr7100 runs"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << joined(r.args); }

class RunnerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunnerRefuses, BeforeItRunsNamingTheOptionAndWhatItTakes)
{
    const Refusal& r = GetParam();
    const Outcome got = run(r.args);
    const std::string what = joined(r.args);
    EXPECT_EQ(2, got.status) << what << "\n" << got.err;
    EXPECT_NE(std::string::npos, got.err.find(r.option)) << what << ": the message does not name " << r.option << ":\n"
                                                         << got.err;
    EXPECT_NE(std::string::npos, got.err.find(r.says)) << what << ": the message does not say \"" << r.says << "\":\n"
                                                       << got.err;
    EXPECT_NE(std::string::npos, got.err.find("kelsim --help lists the options")) << what;
    EXPECT_EQ("", got.out) << what << ": ran before refusing";
    EXPECT_TRUE(got.left.empty()) << what << ": left " << got.left.front();
}

INSTANTIATE_TEST_SUITE_P(Options, RunnerRefuses, ::testing::ValuesIn(kRefusals));

TEST(RunnerHelp, PrintsTheIdsTheFamiliesAndWhatEachRunsWithAnyOtherOptions)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--hal", "--help"}, {"--devid", "0x13", "--hal", "-h"}, {"--bogus", "--help"},
             {"--ap-channel", "99", "--help"}}) {
        const Outcome got = run(args);
        EXPECT_EQ(0, got.status) << joined(args);
        EXPECT_EQ("", got.err) << joined(args);
        EXPECT_NE(std::string::npos, got.out.find("usage: kelsim")) << joined(args);
    }
    const std::string out = run({"--help"}).out;
    EXPECT_NE(std::string::npos, out.find("--ap-channel"));
    EXPECT_NE(std::string::npos, out.find("links no stand-in"));
    // Every PCI device id the attach dispatch takes, on its family's line,
    // and what each family runs.
    for (const char* family : {"kr7300 0x0030 0x0031 0x0032 0x0033 0x0034 0x0036 0x0037 0xABCD  (",
                               "kr7200 0x000B 0x0023 0x0024 0x0027 0x0029 0x002A 0x002B 0x002C 0x002D 0x002E  (",
                               "kr7100 0x0013 0x001D 0x1113 0xF013 0x001A 0x001B 0x001C 0x1014 0xFF19  ("})
        EXPECT_NE(std::string::npos, out.find(std::string("\n  ") + family)) << family;
    for (const char* family : {"kr7300", "kr7200", "kr7100"})
        EXPECT_NE(std::string::npos, out.find(std::string("\n  ") + family + ": the whole driver")) << family;
}

// The refusals do not stop what the chips take: the whole driver names
// statuses beside their values and gives signal strengths in dBm; a kr7100
// runs WPA2-PSK to the end; a passphrase at either bound of its length
// and of its characters runs; a channel the list has runs, its capture kept.
TEST(RunnerRuns, WhatTheChipsAndTheCountryTake)
{
    const Outcome driver = run({});
    EXPECT_EQ(0, driver.status) << driver.err;
    EXPECT_NE(std::string::npos, driver.out.find("restart: status 0x0 (success)"));
    EXPECT_NE(std::string::npos, driver.out.find("0xC023002A (paused)"));
    const size_t completion = driver.out.find("connection completion");
    ASSERT_NE(std::string::npos, completion);
    EXPECT_NE(std::string::npos, driver.out.find("status 0x0 (success)", completion));
    std::istringstream lines(driver.out);
    for (std::string line; std::getline(lines, line);) {
        for (size_t at = line.find("RSSI"); at != std::string::npos; at = line.find("RSSI", at + 4)) {
            const std::string rest = line.substr(at, 16);
            EXPECT_EQ(0u, rest.rfind("RSSI -", 0)) << line;
            EXPECT_NE(std::string::npos, rest.find(" dBm")) << line;
        }
    }

    const Outcome kr7100 = run({"--devid", "0x13", "--wpa2", "kelwifi passphrase"});
    EXPECT_EQ(0, kr7100.status) << kr7100.err;
    const size_t handshake = kr7100.out.find("handshake:");
    ASSERT_NE(std::string::npos, handshake) << kr7100.out;
    EXPECT_NE(std::string::npos, kr7100.out.find("2 key(s) installed", handshake));
    EXPECT_NE(std::string::npos, kr7100.out.find("kelsim: done"));

    // 63 characters, the last two 126 and 32.
    const std::string longest = std::string(61, 'k') + "~ ";
    ASSERT_EQ(63u, longest.size());
    const Outcome wpa2 = run({"--devid", "0x13", "--wpa2", longest});
    EXPECT_EQ(0, wpa2.status) << wpa2.err;

    const Outcome hal = run({"--hal", "--brief", "--channel", "2462", "--width", "ht40-", "--pcap", "air.pcap"});
    EXPECT_EQ(0, hal.status) << hal.err;
    EXPECT_EQ(std::vector<std::string>{"air.pcap"}, hal.left);
}

}  // namespace
