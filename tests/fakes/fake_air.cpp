#include "tests/fakes/fake_air.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "sim/air/pcap_writer.h"

namespace kel_fake {

void air_capture(const std::vector<uint8_t>& frame)
{
    static std::unique_ptr<sim_air::PcapWriter> writer = []() -> std::unique_ptr<sim_air::PcapWriter> {
        const char* path = std::getenv("KEL_AIR_PCAP");
        if (!path || !*path)
            return nullptr;
        auto w = std::make_unique<sim_air::PcapWriter>(path);
        return w->ok() ? std::move(w) : nullptr;
    }();
    static uint64_t seq_us = 0;
    if (writer)
        writer->write(frame, seq_us += 1000);
}

}  // namespace kel_fake
