// tshark as an outside check of the frames the driver builds: whether it is
// installed, and a command's standard output.
#pragma once

#include <string>

namespace kel_test {

bool have_tshark();
// Runs a shell command; its standard output (empty when it cannot start).
std::string run_command(const std::string& cmd);

}  // namespace kel_test
