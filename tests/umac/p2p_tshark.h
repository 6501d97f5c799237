// The P2P frame oracle: frames (from their 802.11 header) written to a
// radiotap capture and read back with tshark, the packets it finds
// malformed or with an expert error, and the fields asked for, one line
// per frame ('|' between fields, ',' between repeats).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"

namespace umac_test {

inline bool tshark_present() { return std::system("command -v tshark > /dev/null 2>&1") == 0; }

inline std::string tshark_run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), p))
        out += line;
    pclose(p);
    return out;
}

struct TsharkDecode {
    std::vector<std::string> lines;   // the fields of each frame
    std::string bad;                  // numbers of malformed frames or frames with expert errors
};

inline TsharkDecode tshark_decode(const std::vector<std::vector<uint8_t>>& frames, const std::string& fields,
                                  uint16_t freq = 2437)
{
    const std::string path = "/tmp/kel_p2p_frames_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path);
        uint64_t t = 0;
        sim_air::AirInfo info{12, freq, (uint16_t)((freq < 3000 ? 0x0080 : 0x0100) | 0x0040), -40};
        for (const auto& f : frames)
            w.write(f, t += 1000, false, false, info);
    }
    TsharkDecode d;
    d.bad = tshark_run("tshark -r " + path +
                       " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number 2>/dev/null");
    std::istringstream in(tshark_run("tshark -r " + path + " -T fields -E separator='|' -E aggregator=',' " + fields +
                                     " 2>/dev/null"));
    for (std::string l; std::getline(in, l);)
        d.lines.push_back(l);
    std::remove(path.c_str());
    return d;
}

}  // namespace umac_test
