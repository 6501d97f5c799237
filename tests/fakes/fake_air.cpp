#include "tests/fakes/fake_air.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "sim/air/pcap_writer.h"

namespace kel_fake {

void air_capture(const std::vector<uint8_t>& frame, uint16_t freq_mhz)
{
    static std::unique_ptr<sim_air::PcapWriter> writer = []() -> std::unique_ptr<sim_air::PcapWriter> {
        const char* path = std::getenv("KEL_AIR_PCAP");
        if (!path || !*path)
            return nullptr;
        auto w = std::make_unique<sim_air::PcapWriter>(path);
        return w->ok() ? std::move(w) : nullptr;
    }();
    static uint64_t seq_us = 0;
    // A protected frame is encrypted by the adapter before it reaches the
    // air; the radio's copy is not an air frame.
    if (!writer || (frame.size() > 1 && (frame[1] & 0x40)))
        return;
    // Management rate of the band: 1 Mbit/s (CCK) at 2.4 GHz, 6 Mbit/s (OFDM) at 5 GHz.
    sim_air::AirInfo info;
    if (freq_mhz) {
        bool five = freq_mhz > 5000;
        info.freq_mhz = freq_mhz;
        info.chan_flags = five ? (0x0100 | 0x0040) : (0x0080 | 0x0020);
        info.rate_500k = five ? 12 : 2;
    }
    info.signal_dbm = -42;
    writer->write(frame, seq_us += 1000, false, false, info);
}

}  // namespace kel_fake
