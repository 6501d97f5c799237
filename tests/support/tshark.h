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

// The frames tshark_bad_frames names, each as `-T fields -E separator='|'`
// prints its number and then the fields asked (FIELDS: "-e NAME ..."),
// from one run instead of one for the list and one for each frame.
std::vector<std::string> tshark_bad_frame_fields(const std::string& pcap, const std::string& fields);

// How many frames of the capture pass each display filter, as
// `tshark -r PCAP OPTIONS -Y FILTER | wc -l` counts them, from one run (the
// IO statistics over the whole capture). Empty when tshark prints no such
// table (a refused filter) or a filter holds a comma or a quote.
std::vector<unsigned long> tshark_frame_counts(const std::string& pcap, const std::vector<std::string>& filters,
                                               const std::string& options = "");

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
