// Reading frames back with tshark: whether it is installed, and a command's
// standard output.
#pragma once

#include <string>

namespace kel_test {

bool have_tshark();
// Runs the shell command and returns what it printed on standard output.
std::string run_command(const std::string& cmd);

}  // namespace kel_test
