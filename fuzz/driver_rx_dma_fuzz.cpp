// Any receive status and frame bytes from the simulated kr7300's receive
// DMA, through the whole driver (interrupt, the receive FIFOs and their
// status parsing, the device layer's checks, the protocol layer) up to the
// host's receive indication. The input: a byte choosing the queue (bit 0:
// low priority) and whether the status words are taken as given (bit 1) or
// made plausible first (the done bit, the chip's vendor id, a length that
// fits); then the twelve status words (48 bytes, all of them the input's,
// the length in word 2 included); then the frame bytes. Several records may
// follow one another. Each input runs under the leak check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "sim/kr7300/kr7300_dma.h"

namespace {

constexpr size_t kMaxBytes = 1600 - 48;
constexpr uint32_t kVendorWord = 0x4B45u << 16;   // the chip maker's id in status word 0

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelsim::Scenario& s = kel_fuzz::driver();
    kel_fuzz::keep_connected();
    kel_fuzz::leak_checked([&] {
        kel_fuzz::Input in{data, size};
        for (int records = 0; records < 8 && !in.empty(); records++) {
            const uint8_t how = in.u8();
            uint32_t status[12];
            for (uint32_t& w : status)
                w = in.u32();
            const uint16_t n = (uint16_t)(in.u16() % (kMaxBytes + 1));
            std::vector<uint8_t> bytes(n);
            bytes.resize(in.take(bytes.data(), n));
            if (!(how & 2)) {
                status[0] = (status[0] & 0xFFFF) | kVendorWord;
                status[2] = (status[2] & ~0xFFFu) | (uint32_t)bytes.size();
                status[11] |= 1u;
            }
            s.chip().dma().inject_rx_raw(how & 1, status, bytes);
            kel_fuzz::settle(1);
        }
        kel_fuzz::settle(2);
        kel_fuzz::keep_connected();
    });
    return 0;
}
