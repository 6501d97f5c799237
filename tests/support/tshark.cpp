#include "tests/support/tshark.h"

#include <cstdio>
#include <cstdlib>

namespace kel_test {

bool have_tshark() { return std::system("command -v tshark > /dev/null 2>&1") == 0; }

std::string run_command(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (std::fgets(line, sizeof(line), p))
        out += line;
    pclose(p);
    return out;
}

}  // namespace kel_test
