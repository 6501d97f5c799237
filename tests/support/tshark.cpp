#include "tests/support/tshark.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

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

std::vector<std::string> run_lines(const std::string& cmd)
{
    std::vector<std::string> out;
    std::istringstream in(run_command(cmd));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string tshark_bad_frames(const std::string& pcap)
{
    return run_command("tshark -r " + pcap +
                       " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number 2>/dev/null");
}

}  // namespace kel_test
