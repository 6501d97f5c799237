#include "tests/support/tshark.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

namespace {

constexpr const char* kBadFrameFilter = "'_ws.malformed || _ws.expert.severity >= 0x800000'";

bool all_digits(const std::string& line)
{
    if (line.empty())
        return false;
    for (char c : line)
        if (!std::isdigit((unsigned char)c))
            return false;
    return true;
}

}  // namespace

std::string tshark_bad_frames(const std::string& pcap)
{
    return run_command("tshark -r " + pcap + " -Y " + kBadFrameFilter + " -T fields -e frame.number 2>/dev/null");
}

TsharkAirCheck tshark_air_check(const std::string& pcap, const std::string& level)
{
    // The expert tap sees every frame whatever the display filter passes,
    // and prints its table after the last frame's number.
    char err_path[] = "/tmp/kel_tshark_err_XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd < 0)
        return {tshark_bad_frames(pcap), run_command("tshark -r " + pcap + " -z expert," + level + " -q 2>&1")};
    close(fd);
    const std::string out = run_command("tshark -r " + pcap + " -Y " + kBadFrameFilter +
                                        " -T fields -e frame.number -z expert," + level + " 2>" + err_path);
    TsharkAirCheck r;
    {
        std::ifstream err(err_path, std::ios::binary);
        r.expert.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    }
    std::remove(err_path);
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (!all_digits(out.substr(at, (nl == std::string::npos ? out.size() : nl) - at)))
            break;
        at = end;
    }
    r.bad_frames = out.substr(0, at);
    r.expert += out.substr(at);
    return r;
}

}  // namespace kel_test
