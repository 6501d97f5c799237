// Reading frames back with tshark: whether it is installed, and a command's
// standard output.
#pragma once

#include <string>
#include <vector>

namespace kel_test {

bool have_tshark();
// Runs the shell command and returns what it printed on standard output.
std::string run_command(const std::string& cmd);
// The command's standard output, line by line.
std::vector<std::string> run_lines(const std::string& cmd);
// The numbers of the frames in the capture that tshark finds malformed or
// marks with an expert error, one a line; empty when all decode cleanly.
std::string tshark_bad_frames(const std::string& pcap);

// Both questions a clean capture answers, from one tshark run (most of a run
// is tshark's start-up): bad_frames as tshark_bad_frames gives them, and
// expert as `tshark -r PCAP -z expert,LEVEL -q 2>&1` prints it (the expert
// table of that level, after what tshark said on standard error).
struct TsharkAirCheck {
    std::string bad_frames;
    std::string expert;
};
TsharkAirCheck tshark_air_check(const std::string& pcap, const std::string& level = "error");

}  // namespace kel_test
