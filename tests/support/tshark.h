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

}  // namespace kel_test
