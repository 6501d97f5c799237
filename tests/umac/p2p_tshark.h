// The P2P frame oracle: frames (from their 802.11 header) written to a
// radiotap capture and read back with tshark, the packets it finds
// malformed or with an expert error, and the fields asked for, one line
// per frame ('|' between fields, ',' between repeats).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/air/pcap_writer.h"
#include "tests/support/tshark.h"

namespace umac_test {

inline bool tshark_present() { return kel_test::have_tshark(); }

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
    d.bad = kel_test::tshark_bad_frames(path);
    d.lines = kel_test::run_lines("tshark -r " + path + " -T fields -E separator='|' -E aggregator=',' " + fields +
                                  " 2>/dev/null");
    std::remove(path.c_str());
    return d;
}

}  // namespace umac_test
